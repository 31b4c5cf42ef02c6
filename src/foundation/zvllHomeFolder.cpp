#include "zvllHomeFolder.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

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

namespace {

std::mutex gNoticeLock;
TzvString gNotice;

// The sub path with "/" separators and no leading ones.
TzvString normalisedSubFolder(const TzvString& subFolder) {
  TzvString sub = subFolder;
  for (auto& c : sub)
    if (c == u'\\') c = u'/';
  while (!sub.empty() && sub.front() == u'/')
    sub.erase(0, 1);
  return withoutTrailingDelimiter(sub);
}

// The level a non-default /SERVICENAME adds, with its leading delimiter; empty for none.
TzvString serviceLevel() {
  TzvString serviceName;
  if (zvFindCmdLineParam(u"SERVICENAME", serviceName) && !serviceName.empty() &&
      !zvSameTextAscii(serviceName, zvDefaultServiceName))
    return serviceFolderName(serviceName);
  return TzvString();
}

bool folderExists(const TzvString& aFolder) {
  std::error_code ec;
  return std::filesystem::is_directory(zvStringToUtf8(aFolder), ec);
}

// Whether a new home is not in use yet: it does not exist, or it holds nothing but the first level of the earlier
// layout (the service base holds the earlier homes below it).
bool homeUnused(const TzvString& aFolder, const TzvString& aSub) {
  if (!folderExists(aFolder)) return true;
  const std::string first = zvStringToUtf8(aSub.substr(0, aSub.find(u'/')));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(zvStringToUtf8(aFolder), ec))
    if (first.empty() || entry.path().filename() != first) return false;
  return !ec;
}

} // namespace

TzvString zvAppHomeDirectory(const TzvString& subFolder) {
  TzvString config;
  if (zvFindCmdLineParam(u"CONFIG", config)) {
    TzvString folder = config;
    if (folder.front() != u'/') folder = zvExecutableFolder() + folder;
    folder = withoutTrailingDelimiter(folder);
    forceFolder(folder);
    return withTrailingDelimiter(folder);
  }

  const bool service = zvRunningAsService();
  TzvString base = service ? TzvString(zvServiceDataFolder) : zvUtf8ToString(zvplUserDataFolder());
  const bool known = !base.empty();
  if (!known) base = zvExecutableFolder(); // no home folder known: keep the files beside the executable
  base = withTrailingDelimiter(base);
  const TzvString sub = normalisedSubFolder(subFolder);
  const TzvString level = serviceLevel();
  auto withLevel = [&](TzvString aFolder) {
    aFolder = withTrailingDelimiter(aFolder);
    return level.empty() ? aFolder : withTrailingDelimiter(aFolder + level);
  };

  // The fixed place: the service's data folder itself, or the user's data folder's product folder.
  TzvString folder = base;
  if (!(service && known)) folder += sub == zvServerHomeSubFolder ? TzvString(zvServerHomeFolderName) : sub;
  folder = withLevel(folder);
  if (homeUnused(folder, sub)) {
    // A home of the earlier layout (below the sub path, one level named after the executable's folder) is used
    // where it is, once the new place does not exist yet.
    const TzvString old = withLevel(withTrailingDelimiter(sub.empty() ? base : base + sub) +
                                    zvPathEncode(zvExecutableFolder()));
    if (old != folder && folderExists(old)) {
      std::lock_guard<std::mutex> guard(gNoticeLock);
      gNotice = u"Using the existing home folder " + old + u" (a new home would be " + folder + u")";
      return old;
    }
  }
  forceFolder(withoutTrailingDelimiter(folder));
  return folder;
}

TzvString zvAppHomeNotice() {
  std::lock_guard<std::mutex> guard(gNoticeLock);
  return gNotice;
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
