// Measuring children of a benchmark program: a workload run alone in a fresh process of the same program, so that
// its peak resident memory (VmHWM, which starts afresh at exec; the rusage of a forked child would also count the
// parent's pages it held between fork and exec) is its own. The parent runs the program filtered to one benchmark
// with an environment variable set; the child reports on descriptor 3.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// True in a measuring child started with aVariable set.
inline bool zvBenchIsChild(const char* aVariable) {
  const char* value = std::getenv(aVariable);
  return value != nullptr && std::string(value) == "1";
}

// This process's peak resident memory in bytes (VmHWM), -1 when unknown.
inline long long zvBenchPeakBytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
  std::fclose(status);
  return kb < 0 ? -1 : kb * 1024;
}

// A child's report on descriptor 3: aText as one line.
inline void zvBenchReport(const std::string& aText) {
  const std::string text = aText + "\n";
  if (::write(3, text.data(), text.size()) < 0) std::perror("peak report");
}

// A child's report: its peak resident memory in bytes, then aExtra (numbers the parent shows as counters) on the
// same line.
inline void zvBenchReportPeak(const std::string& aExtra = {}) {
  const long long peak = zvBenchPeakBytes();
  if (peak >= 0) zvBenchReport(std::to_string(peak) + aExtra);
}

// Runs this program filtered to aFilter as a measuring child (aVariable set to "1") and reads the numbers of its
// report; false (the state skipped with an error) when it failed.
inline bool zvBenchRunChild(benchmark::State& aState, const char* aVariable, const std::string& aFilter,
                            std::vector<double>& aValues) {
  const std::string filter = "--benchmark_filter=" + aFilter;
  int report[2];
  if (::pipe(report) != 0) {
    aState.SkipWithError("no pipe for the measuring child");
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::dup2(report[1], 3);
    ::setenv(aVariable, "1", 1);
    ::execl("/proc/self/exe", "zv_bench_child", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(report[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      text.empty()) {
    aState.SkipWithError("the measuring child failed");
    return false;
  }
  aValues.clear();
  const char* p = text.c_str();
  for (char* end = nullptr;; p = end) {
    const double v = std::strtod(p, &end);
    if (end == p) break;
    aValues.push_back(v);
  }
  return !aValues.empty();
}
