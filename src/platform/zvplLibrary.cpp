/*
 * Resolves a configured path to its canonical form, checks the file and then its folder, and only
 * after that hands the canonical path to dlopen. The check answers with a text: an empty one means
 * passed, and the loader passes any other text on as its error. Handle and path are filled only
 * once dlopen has succeeded, so a failed load leaves them empty and symbol lookups on that result
 * give nullptr.
 */
#include "zvplLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace {

bool zvplLibraryWritableByOthers(const struct stat& aStat) {
  return (aStat.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

} // namespace

std::string zvplCheckLibraryPath(const std::string& aPath, std::string& aCanonical) {
  aCanonical.clear();
  if (aPath.empty()) return "No library path is configured";
  if (aPath.front() != '/') return "The library path is not absolute: " + aPath;
  char resolved[PATH_MAX];
  if (::realpath(aPath.c_str(), resolved) == nullptr) return "The library was not found: " + aPath;
  const std::string canonical = resolved;
  struct stat file {};
  if (::stat(canonical.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
    return "The library path does not name a file: " + aPath;
  if (zvplLibraryWritableByOthers(file)) return "The library may be written by group or others: " + canonical;
  // The last slash splits off the folder: "/opt/x/a.so" gives "/opt/x", while "/a.so" has its
  // slash at 0, where the substring would be empty, so "/" is used.
  const size_t slash = canonical.find_last_of('/');
  const std::string folder = slash == 0 ? std::string("/") : canonical.substr(0, slash);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return "The library's folder cannot be read: " + folder;
  if (zvplLibraryWritableByOthers(dir))
    return "The library's folder may be written by group or others: " + folder;
  aCanonical = canonical;
  return {};
}

bool zvplLoadLibrary(const std::string& aPath, TzvplLibrary& aLibrary, std::string& aError) {
  aLibrary = TzvplLibrary{};
  std::string canonical;
  aError = zvplCheckLibraryPath(aPath, canonical);
  if (!aError.empty()) return false;
  ::dlerror();
  void* handle = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror clears its message, so it is fetched once and kept.
    const char* why = ::dlerror();
    aError = "The library could not be loaded: " + canonical + (why != nullptr ? std::string(": ") + why : "");
    return false;
  }
  aLibrary.Handle = handle;
  aLibrary.Path = canonical;
  return true;
}

void* zvplLibrarySymbol(const TzvplLibrary& aLibrary, const char* aName) {
  if (aLibrary.Handle == nullptr || aName == nullptr) return nullptr;
  ::dlerror();
  return ::dlsym(aLibrary.Handle, aName);
}
