// Runs SQL behaviour files (sqllogictest form) on the in-process target: zv_sql_logic [--deadline <ms>] <file>...
// Each file gets a fresh database; the run stops at the first difference and prints its file, line, SQL, what was
// expected and what came (exit code 1). CTest runs one process per group of files.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "zvsqlLogicEmbedded.h"

int main(int argc, char** argv) {
  uint32_t deadline = 60000;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--deadline" && i + 1 < argc)
      deadline = static_cast<uint32_t>(std::stoul(argv[++i]));
    else
      files.push_back(arg);
  }
  if (files.empty()) {
    std::cerr << "usage: zv_sql_logic [--deadline <ms>] <file>...\n";
    return 2;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "zv_sql_logic.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "cannot make a temporary folder\n";
    return 2;
  }
  zvSqlLogicStartLayers();
  int status = 0;
  {
    TzvSqlLogicEmbeddedTarget target(pattern, 10000);
    for (const std::string& file : files) {
      if (auto failure = zvSqlLogicRunFile(file, target, deadline)) {
        std::cerr << failure->Text() << "\n";
        status = 1;
        break;
      }
    }
  }
  zvSqlLogicStopLayers();
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  if (status == 0) std::cout << files.size() << " files passed\n";
  return status;
}
