// Starts the shared-memory peer program (tests/programs/zvSharedMemoryPeer) as a child process with posix_spawn (no
// code runs after a fork in the threaded test process), reads its first line and kills it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

class TzvSharedMemoryPeerProcess {
public:
  TzvSharedMemoryPeerProcess() = default;
  TzvSharedMemoryPeerProcess(const TzvSharedMemoryPeerProcess&) = delete;
  TzvSharedMemoryPeerProcess& operator=(const TzvSharedMemoryPeerProcess&) = delete;
  ~TzvSharedMemoryPeerProcess() { Kill(); }

  // Starts the peer with aArgs; aInherit (when not negative) becomes the child's descriptor 3.
  bool Start(const std::vector<std::string>& aArgs, int aInherit = -1) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (aInherit >= 0) posix_spawn_file_actions_adddup2(&actions, aInherit, 3);
    std::vector<std::string> args{ZV_SHARED_MEMORY_PEER};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&fPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fOut = out[0];
    if (rc != 0) fPid = -1;
    return rc == 0;
  }

  // The first line the peer prints, waiting up to 10 s; empty when none came.
  std::string Line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fOut, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fOut, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return std::string();
  }

  void Kill() {
    if (fPid > 0) {
      kill(fPid, SIGKILL);
      int status = 0;
      waitpid(fPid, &status, 0);
      fPid = -1;
    }
    if (fOut >= 0) close(fOut);
    fOut = -1;
  }

private:
  pid_t fPid = -1;
  int fOut = -1;
};
