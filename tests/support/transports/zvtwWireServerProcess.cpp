/*
 * Runs a server program as a child process, reads its standard output through a pipe and stops it
 * again. Start and StartServer both begin with Stop, fork and exec the program, then poll the pipe
 * until the output shows that the server is ready. Start learns the port from the child's first
 * line, while StartServer settles the port beforehand and hands it over in a settings file. Once
 * the child runs, a failed start leaves its reason in fError and goes through Stop, which ends the
 * child and resets fPid, fOutput and fPort.
 */
#include "zvtwWireServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// The steady clock keeps deadlines right when the system time is changed during a wait.
int64_t zvWireProcessNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for the child until the deadline; true when it ended (status in aStatus).
bool zvWireProcessWait(pid_t aPid, int64_t aDeadline, int& aStatus) {
  for (;;) {
    // WNOHANG returns 0 at once while the child still runs, so the loop can look at the deadline
    // between the 10 ms sleeps.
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
  // execv finds the end of the arguments by this null pointer. The other entries point into
  // aProgram and aArguments, which outlive the call.
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    fError = "fork failed";
    return false;
  }
  if (pid == 0) {
    // The copy made by dup2 does not inherit O_CLOEXEC, so standard output stays open across the
    // exec while both original pipe ends close.
    dup2(pipeFds[1], STDOUT_FILENO);
    execv(aProgram.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(127);
  }
  // With the parent's write end still open, read would never report the end of the output, and a
  // child that died early would be noticed only at the deadline.
  close(pipeFds[1]);
  fPid = pid;
  fOutput = pipeFds[0];
  // The first line is the port.
  const int64_t deadline = zvWireProcessNowMs() + aDeadlineMs;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const int64_t left = deadline - zvWireProcessNowMs();
    pollfd p{fOutput, POLLIN, 0};
    // A negative time-out would make poll wait forever, so a passed deadline counts as rc 0
    // without a call.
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
    // strtol stops at the newline: "40123\n" gives 40123, and a line without a leading number
    // gives 0, which the range check refuses.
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

// Returns the child's wait status, or -1 when there was no child or it had to be killed. fError is
// left alone, so a failed start can call this and keep its message.
int TzvWireServerProcess::Stop(int aDeadlineMs) {
  int status = -1;
  if (fPid > 0) {
    kill(fPid, SIGTERM);
    int s = 0;
    if (zvWireProcessWait(fPid, zvWireProcessNowMs() + aDeadlineMs, s)) {
      status = s;
    } else {
      kill(fPid, SIGKILL);
      // This wait only reaps the killed child; its status is dropped so that a forced end does not
      // pass for a normal one.
      zvWireProcessWait(fPid, zvWireProcessNowMs() + 10000, s);
    }
    fPid = -1;
  }
  if (fOutput >= 0) {
    close(fOutput);
    fOutput = -1;
  }
  fPort = 0;
  fAdminPassword.assign(fAdminPassword.size(), '\0');
  fAdminPassword.clear();
  return status;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. Returns
// 0 on failure.
uint16_t zvWireFreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool TzvWireServerProcess::StartServer(const std::string& aProgram, const std::string& aHome,
                                       const std::vector<std::string>& aEngineLines, int aDeadlineMs) {
  Stop();
  fError.clear();
  std::error_code ec;
  std::filesystem::create_directories(aHome + "/xdg", ec);
  if (ec) {
    fError = "could not make " + aHome + ": " + ec.message();
    return false;
  }
  // A restart on the home folder listens where the first start did: its settings file names the port.
  const std::string settings = aHome + "/zvServer.zvdbworksettings";
  uint16_t port = 0;
  {
    std::ifstream in(settings);
    for (std::string line; port == 0 && std::getline(in, line);)
      if (line.rfind("Port_Value=", 0) == 0) {
        // The prefix "Port_Value=" has 11 characters, so the number starts at offset 11.
        const long value = std::strtol(line.c_str() + 11, nullptr, 10);
        if (value > 0 && value <= 65535) port = static_cast<uint16_t>(value);
      }
  }
  if (port == 0) port = zvWireFreeLoopbackPort();
  if (port == 0) {
    fError = "no free port";
    return false;
  }
  // An existing settings file is kept as it is, so aEngineLines count only at the first start on a
  // home folder.
  if (!std::filesystem::exists(settings, ec)) {
    std::ofstream out(settings);
    out << "[TCPIPv4Transport]\nActive_Value=1\nListenAddresses_Value=127.0.0.1\nPort_Value=" << port
        << "\nRespondToBroadcasts_Value=0\n";
    // Log-ins are not what the wire tests and benchmarks measure: the password wrap's work factor is lowered.
    out << "[SecurityMonitor]\nPasswordWrapIterations_Value=1000\n";
    if (!aEngineLines.empty()) {
      out << "[ServerEngine]\n";
      for (const std::string& line : aEngineLines) out << line << "\n";
    }
    // Flushing here brings a write error to light while it can still be reported; the destructor
    // would swallow it.
    if (!out.flush()) {
      fError = "could not write " + settings;
      return false;
    }
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    fError = "pipe failed";
    return false;
  }
  // Everything the child needs is made before the fork: only async-signal-safe calls run in it.
  const std::string config = "/CONFIG:" + aHome;
  std::vector<char*> argv = {const_cast<char*>(aProgram.c_str()), const_cast<char*>("/INTERACTIVE"),
                             const_cast<char*>(config.c_str()), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    // Never taken for a start by systemd; nothing lands in the user's data folder.
    if (v.rfind("INVOCATION_ID=", 0) == 0 || v.rfind("NOTIFY_SOCKET=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("XDG_DATA_HOME=" + aHome + "/xdg");
  // The pointers are taken only after env is complete, because a growing vector moves its strings
  // and could leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (devNull >= 0) close(devNull);
    fError = "fork failed";
    return false;
  }
  if (pid == 0) {
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    dup2(pipeFds[1], STDOUT_FILENO);
    execve(aProgram.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (devNull >= 0) close(devNull);
  close(pipeFds[1]);
  fPid = pid;
  fOutput = pipeFds[0];
  // The listening line of the port, then the line that tells how to stop the server: the start-up is done.
  const std::string listening = "Listening on TCP/IPv4 127.0.0.1:" + std::to_string(port) + "\n";
  const int64_t deadline = zvWireProcessNowMs() + aDeadlineMs;
  std::string output;
  // The whole output is searched each time, since a read may end in the middle of a line. The
  // newline that ends the listening text keeps port 4012 from matching a line for 40123.
  while (output.find(listening) == std::string::npos || output.find("Stop the server with") == std::string::npos) {
    const int64_t left = deadline - zvWireProcessNowMs();
    pollfd p{fOutput, POLLIN, 0};
    const int rc = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      fError = "not listening on port " + std::to_string(port) + " within the deadline: " + output;
      break;
    }
    char buf[512];
    const ssize_t n = read(fOutput, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fError = "the server ended before it listened: " + output;
      break;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  if (!fError.empty()) {
    Stop(10000);
    return false;
  }
  fPort = port;
  // Without this file the password stays empty, as Stop left it, and the start still succeeds.
  std::ifstream password(aHome + "/$SYSTEM/initial-admin-password");
  std::getline(password, fAdminPassword);
  return true;
}

// A server ended by a signal fails WIFEXITED, a failed exec fails on its code 127, and the -1 from
// Stop fails the first test.
bool zvWireServerExitedCleanly(int aStatus) {
  return aStatus >= 0 && WIFEXITED(aStatus) && WEXITSTATUS(aStatus) == 0;
}
