/*
 * Answers where the program and its user keep their files, asking /proc, the environment and the
 * password database on each call rather than caching. The data folder is built on the home folder,
 * and folder creation climbs to missing parents by recursion. The one shared state is the override
 * of the executable's folder, guarded by a mutex so that it can change while other threads ask. A
 * failed lookup of the executable's path or of the home folder comes back as an empty string.
 */
#include "zvplHomeFolder.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex gExeMutex;
std::string gExeFolderOverride;

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::vector<std::string> zvplCommandLineParams() {
  std::vector<std::string> result;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return result;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    // Empty parameters are kept: "prog\0\0b\0" yields "" and "b".
    if (!first) result.emplace_back(all, start, end - start);
    first = false;
    start = end + 1;
  }
  return result;
}

std::string zvplExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete and is read again with twice the room.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string zvplExecutableFolder() {
  {
    std::lock_guard<std::mutex> lock(gExeMutex);
    if (!gExeFolderOverride.empty()) return gExeFolderOverride;
  }
  std::string path = zvplExecutablePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

void zvplSetExecutableFolderOverride(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gExeMutex);
  gExeFolderOverride = folder;
  if (!gExeFolderOverride.empty() && gExeFolderOverride.back() != '/') gExeFolderOverride += '/';
}

std::string zvplUserHomeFolder() {
  const char* home = ::getenv("HOME");
  std::string result;
  if (home != nullptr && home[0] == '/') {
    result = home;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr)
      result = found->pw_dir;
  }
  // The size test keeps the root folder "/" from becoming empty.
  while (result.size() > 1 && result.back() == '/')
    result.pop_back();
  return result;
}

std::string zvplUserDataFolder() {
  // Relative values of XDG_DATA_HOME are invalid by the base-directory rules and are ignored.
  const char* xdg = ::getenv("XDG_DATA_HOME");
  std::string result;
  if (xdg != nullptr && xdg[0] == '/') {
    result = xdg;
  } else {
    std::string home = zvplUserHomeFolder();
    if (home.empty()) return std::string();
    result = home + "/.local/share";
  }
  while (result.size() > 1 && result.back() == '/')
    result.pop_back();
  return result;
}

bool zvplForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (isDirectory(path)) return true;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  size_t slash = p.rfind('/');
  // For "/a/b/c" this makes sure of "/a/b" first, which in turn makes sure of "/a"; the recursion
  // ends at an existing folder or at a name without a parent left to create.
  if (slash != std::string::npos && slash > 0 && !zvplForceDirectories(p.substr(0, slash))) return false;
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  // Another process may have created it in the meantime.
  return errno == EEXIST && isDirectory(p);
}
