/*
 * Makes a uniquely named folder for a test, deletes it with the object, and reads a folder's files
 * into a map for comparison. The constructor joins BaseFolder, the prefix and a random suffix into
 * fPath, which the destructor later removes.
 */
#include "zvTestTempFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

std::string TzvTestTempFolder::BaseFolder() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && env[0] != '\0' ? env : "/tmp";
  // "/var/tmp//" becomes "/var/tmp", but a lone "/" is kept, which is why the constructor tests
  // for a slash before adding one.
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  return base;
}

TzvTestTempFolder::TzvTestTempFolder(std::string_view aPrefix) {
  if (aPrefix.find('/') != std::string_view::npos) throw std::invalid_argument("temporary folder prefix holds a '/'");
  std::string pattern = BaseFolder();
  if (pattern.back() != '/') pattern += '/';
  pattern += aPrefix;
  pattern += "XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary folder from " + pattern + ": " + std::strerror(errno));
  fPath.assign(buffer.data());
  fPath += '/';
}

TzvTestTempFolder::~TzvTestTempFolder() {
  // remove_all does not follow symbolic links, so a link a test left inside never takes its target with it.
  std::error_code ignored;
  // The error_code overload reports failure without a filesystem exception, which must not leave a
  // destructor.
  std::filesystem::remove_all(fPath, ignored);
}

std::map<std::string, std::string> zvTestFolderFiles(const std::string& aFolder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}
