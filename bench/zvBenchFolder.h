// A data folder of a benchmark's own under the temporary folder, removed with its files.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

class TzvBenchFolder {
public:
  explicit TzvBenchFolder(const char* aPrefix)
      : fPath(std::filesystem::temp_directory_path() / (std::string(aPrefix) + std::to_string(::getpid()))) {
    std::filesystem::remove_all(fPath);
    std::filesystem::create_directories(fPath);
  }
  ~TzvBenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  TzvBenchFolder(const TzvBenchFolder&) = delete;
  TzvBenchFolder& operator=(const TzvBenchFolder&) = delete;
  // The folder's path, ending in '/'.
  std::string Path() const { return fPath.string() + "/"; }

private:
  std::filesystem::path fPath;
};
