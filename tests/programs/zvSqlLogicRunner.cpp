// Runs SQL behaviour files (sqllogictest form): zv_sql_logic [--deadline <ms>] [--wire <zvServer>] <file>...
// Without --wire on the in-process target; with it over loopback TCP against the given server executable, started
// once for the files of the run, and only the files marked for the wire ("# target: wire"; the others are skipped).
// Each file gets a fresh database (and over the wire a log-in of its own); the run stops at the first difference
// and prints its file, line, SQL, what was expected and what came (exit code 1). CTest runs one process per group of
// files. Files marked "# needs: security monitor" run in process on a secure engine with a security monitor, logged in
// as "Administrator".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zvsqlLogicEmbedded.h"
#include "zvsqlLogicWire.h"

namespace {
bool MarkedForWire(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return zvSqlLogicMarkedForWire(text.str());
}
// A file marked "# needs: security monitor" runs in process with a security monitor.
bool NeedsSecurityMonitor(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "# needs: security monitor") return true;
  }
  return false;
}
} // namespace

int main(int argc, char** argv) {
  uint32_t deadline = 60000;
  std::string server;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--deadline" && i + 1 < argc)
      deadline = static_cast<uint32_t>(std::stoul(argv[++i]));
    else if (arg == "--wire" && i + 1 < argc)
      server = argv[++i];
    else
      files.push_back(arg);
  }
  if (files.empty()) {
    std::cerr << "usage: zv_sql_logic [--deadline <ms>] [--wire <zvServer>] <file>...\n";
    return 2;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "zv_sql_logic.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "cannot make a temporary folder\n";
    return 2;
  }
  zvSqlLogicStartLayers();
  int status = 0;
  size_t ran = 0;
  {
    std::unique_ptr<TzvSqlLogicTarget> target;
    TzvSqlLogicWireTarget* wireTarget = nullptr;
    if (server.empty())
      target = std::make_unique<TzvSqlLogicEmbeddedTarget>(pattern, 10000);
    else {
      auto wire = std::make_unique<TzvSqlLogicWireTarget>(server, pattern, 10000);
      // A server start costs seconds under the sanitizers: the files of one run share it.
      wire->KeepServerBetweenFiles();
      wireTarget = wire.get();
      target = std::move(wire);
    }
    for (const std::string& file : files) {
      if (!server.empty() && !MarkedForWire(file)) continue;
      if (server.empty())
        static_cast<TzvSqlLogicEmbeddedTarget&>(*target).SetSecurityMonitor(NeedsSecurityMonitor(file));
      ++ran;
      if (auto failure = zvSqlLogicRunFile(file, *target, deadline)) {
        std::cerr << failure->Text() << "\n";
        status = 1;
        break;
      }
    }
    // A server that ends with a sanitizer's report, a crash or a hang fails the run even when every file passed.
    if (wireTarget != nullptr)
      if (const std::string failure = wireTarget->Finish(); !failure.empty()) {
        std::cerr << failure << "\n";
        status = 1;
      }
  }
  zvSqlLogicStopLayers();
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  if (status == 0) std::cout << ran << " files passed" << (server.empty() ? "" : " over the wire") << "\n";
  return status;
}
