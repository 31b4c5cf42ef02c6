#include "zvllHomeFolder.h"

#include <atomic>

#include "zvllCommandLine.h"
#include "zvplHomeFolder.h"

namespace {

std::atomic<bool> gRunningAsService{false};

TzvString withTrailingDelimiter(TzvString s) {
  if (s.empty() || s.back() != u'/') s += u'/';
  return s;
}

TzvString withoutTrailingDelimiter(TzvString s) {
  while (s.size() > 1 && s.back() == u'/')
    s.pop_back();
  return s;
}

// Creates the folder or raises the general exception naming it.
void forceFolder(const TzvString& folder) {
  if (!zvplForceDirectories(zvStringToUtf8(folder))) throw Exception(u"Could not create App Home Directory: " + folder);
}

bool mustEscape(char16_t c) {
  if (c < 0x20 || c >= 0x20AC) return true;
  switch (c) {
  case u' ':
  case u'#':
  case u'%':
  case u'*':
  case u'+':
  case u'/':
  case u':':
  case u'<':
  case u'>':
  case u'[':
  case u'\\':
  case u']':
    return true;
  default:
    return false;
  }
}

// The service name comes from the command line and is one folder level below the home folder: zvPathEncode
// escapes its separators, and a name of dots only ("." or "..") has its dots escaped too, so that it never names the
// home folder itself or one above it.
TzvString serviceFolderName(const TzvString& name) {
  TzvString encoded = zvPathEncode(name);
  if (encoded.find_first_not_of(u'.') != TzvString::npos) return encoded;
  TzvString dots;
  for (size_t i = 0; i < encoded.size(); ++i)
    dots += u"%2E";
  return dots;
}

} // namespace

void zvSetRunningAsService(bool asService) {
  gRunningAsService.store(asService);
}
bool zvRunningAsService() {
  return gRunningAsService.load();
}

TzvString zvExecutableFolder() {
  return zvUtf8ToString(zvplExecutableFolder());
}

TzvString zvPathEncode(const TzvString& path) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  TzvString result;
  result.reserve(path.size());
  for (char16_t c : path) {
    if (!mustEscape(c)) {
      result += c;
      continue;
    }
    result += u'%';
    if (c > 0xFF) {
      // Codes above 0xFF take as many digits as they need (three or four).
      if (c > 0xFFF) result += digits[(c >> 12) & 0xF];
      result += digits[(c >> 8) & 0xF];
    }
    result += digits[(c >> 4) & 0xF];
    result += digits[c & 0xF];
  }
  return result;
}

TzvString zvAppHomeDirectory(const TzvString& subFolder) {
  TzvString config;
  if (zvFindCmdLineParam(u"CONFIG", config)) {
    TzvString folder = config;
    if (folder.front() != u'/') folder = zvExecutableFolder() + folder;
    folder = withoutTrailingDelimiter(folder);
    forceFolder(folder);
    return withTrailingDelimiter(folder);
  }

  TzvString base = zvRunningAsService() ? TzvString(zvServiceDataFolder) : zvUtf8ToString(zvplUserDataFolder());
  if (base.empty()) base = zvExecutableFolder(); // no home folder known: keep the files beside the executable
  TzvString folder = withTrailingDelimiter(base);
  TzvString sub = subFolder;
  for (auto& c : sub)
    if (c == u'\\') c = u'/';
  while (!sub.empty() && sub.front() == u'/')
    sub.erase(0, 1);
  if (!sub.empty()) folder = withTrailingDelimiter(folder + sub);
  folder += zvPathEncode(zvExecutableFolder());
  forceFolder(folder);

  TzvString serviceName;
  if (zvFindCmdLineParam(u"SERVICENAME", serviceName) && !serviceName.empty() &&
      !zvSameTextAscii(serviceName, zvDefaultServiceName)) {
    folder = withTrailingDelimiter(folder) + serviceFolderName(serviceName);
    forceFolder(folder);
  }
  return withTrailingDelimiter(folder);
}

TzvString zvGetCSIDLShellFolder(int32_t folderId) {
  std::string folder;
  switch (folderId & 0xFF) {
  case zvCSIDL_PERSONAL:
    folder = zvplUserHomeFolder();
    break;
  case zvCSIDL_APPDATA:
  case zvCSIDL_LOCAL_APPDATA:
    folder = zvplUserDataFolder();
    break;
  case zvCSIDL_COMMON_APPDATA:
    folder = "/var/lib";
    break;
  default:
    return TzvString();
  }
  if (folder.empty() || !zvplForceDirectories(folder)) return TzvString();
  TzvString result = zvUtf8ToString(folder);
  return withTrailingDelimiter(result);
}
