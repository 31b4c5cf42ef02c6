#include "zvtwWireServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

int64_t zvWireProcessNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for the child until the deadline; true when it ended (status in aStatus).
bool zvWireProcessWait(pid_t aPid, int64_t aDeadline, int& aStatus) {
  for (;;) {
    const pid_t r = waitpid(aPid, &aStatus, WNOHANG);
    if (r == aPid) return true;
    if (r < 0 && errno != EINTR) return true; // not our child any more
    if (zvWireProcessNowMs() >= aDeadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

TzvWireServerProcess::~TzvWireServerProcess() {
  Stop();
}

bool TzvWireServerProcess::Start(const std::string& aProgram, const std::vector<std::string>& aArguments,
                                 int aDeadlineMs) {
  Stop();
  fError.clear();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    fError = "pipe failed";
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(aProgram.c_str()));
  for (const std::string& a : aArguments)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    fError = "fork failed";
    return false;
  }
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    execv(aProgram.c_str(), argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  fPid = pid;
  fOutput = pipeFds[0];
  // The first line is the port.
  const int64_t deadline = zvWireProcessNowMs() + aDeadlineMs;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const int64_t left = deadline - zvWireProcessNowMs();
    pollfd p{fOutput, POLLIN, 0};
    const int rc = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      fError = "no port within the deadline";
      break;
    }
    char buf[64];
    const ssize_t n = read(fOutput, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fError = "the server ended before it printed its port";
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  if (fError.empty()) {
    const long port = std::strtol(line.c_str(), nullptr, 10);
    if (port > 0 && port <= 65535)
      fPort = static_cast<uint16_t>(port);
    else
      fError = "not a port: " + line.substr(0, line.find('\n'));
  }
  if (!fError.empty()) {
    Stop(5000);
    return false;
  }
  return true;
}

int TzvWireServerProcess::Stop(int aDeadlineMs) {
  int status = -1;
  if (fPid > 0) {
    kill(fPid, SIGTERM);
    int s = 0;
    if (zvWireProcessWait(fPid, zvWireProcessNowMs() + aDeadlineMs, s)) {
      status = s;
    } else {
      kill(fPid, SIGKILL);
      zvWireProcessWait(fPid, zvWireProcessNowMs() + 10000, s);
    }
    fPid = -1;
  }
  if (fOutput >= 0) {
    close(fOutput);
    fOutput = -1;
  }
  fPort = 0;
  return status;
}

bool zvWireServerExitedCleanly(int aStatus) {
  return aStatus >= 0 && WIFEXITED(aStatus) && WEXITSTATUS(aStatus) == 0;
}
