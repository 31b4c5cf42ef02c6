// Replays every stored failing input of fuzz/regressions/<target>/ through the target's entry point, in the
// ordinary sanitizer build: a fault that comes back crashes or trips a sanitizer here as it did in the fuzzer.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "zvFuzzTarget.h"

std::vector<TzvFuzzTargetInfo>& zvFuzzTargets();

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <regressions folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::set<std::string> known;
  size_t replayed = 0;
  for (const TzvFuzzTargetInfo& target : zvFuzzTargets()) {
    known.insert(target.Name);
    const fs::path folder = root / target.Name;
    if (!fs::is_directory(folder)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "%s: %s (%zu bytes)\n", target.Name, file.filename().c_str(), bytes.size());
      zvFuzzRun(target.Entry, bytes.data(), bytes.size());
      ++replayed;
    }
  }
  // A folder without a target would silently replay nothing.
  int result = 0;
  if (fs::is_directory(root))
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.is_directory() && known.count(entry.path().filename().string()) == 0) {
        std::fprintf(stderr, "no fuzz target named %s\n", entry.path().filename().c_str());
        result = 1;
      }
  std::printf("replayed %zu inputs of %zu targets\n", replayed, known.size());
  return result;
}
