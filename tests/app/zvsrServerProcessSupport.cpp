/*
 * Runs the server program as a child process for tests and observes it from outside. A private
 * temporary folder holds the settings homes, and the child's output files and working directory go
 * there too. Start spawns the child, the waiting methods poll with deadlines, and the destructor
 * kills a child that has not been reaped. The child's pid and wait status are shared by these
 * methods: a negative status means "not yet reaped", which decides whether waiting or killing
 * still applies. Loopback port helpers and a datagram socket collecting notification lines
 * complete the set.
 */
#include "zvsrServerProcessSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zvllSysUtils.h"

extern char** environ;

#ifndef ZV_SERVER_PROGRAM
#error "ZV_SERVER_PROGRAM names the zvServer program of the build"
#endif
#ifndef ZV_SERVER_TEST_FOLDER
#error "ZV_SERVER_TEST_FOLDER names the folder under the build folder for the children's private folders"
#endif

namespace {

// The steady clock keeps the deadlines right when the wall clock is changed.
uint64_t zvsptNowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

} // namespace

std::string zvsptReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the bytes as little-endian pairs, so 41 00 becomes 0x0041, "A". An odd last byte is
// dropped.
std::string zvsptUtf16File(const std::string& aPath) {
  const std::string bytes = zvsptReadFile(aPath);
  TzvString text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
  return zvStringToUtf8(text);
}

// The port in the address stays 0, so the kernel picks an unused one and getsockname reveals it.
// Returns 0 if either call fails.
uint16_t zvsptFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Unlike zvsptFreePort, keeps its socket open and listening, so the port stays occupied until
// Close. Port is set only if every call succeeds.
TzvsptPortBlocker::TzvsptPortBlocker() {
  Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(Fd, 1) == 0 &&
      ::getsockname(Fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    Port = ntohs(addr.sin_port);
}

void TzvsptPortBlocker::Close() {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

TzvsptFolder::TzvsptFolder() {
  std::filesystem::create_directories(ZV_SERVER_TEST_FOLDER);
  // mkdtemp overwrites the six X characters in place, so t holds the real folder name afterwards.
  std::string t = std::string(ZV_SERVER_TEST_FOLDER) + "/zvServerXXXXXX";
  if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
  fPath = t;
}

TzvsptFolder::~TzvsptFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(fPath, ec);
}

std::string TzvsptFolder::Home(const std::string& aName, uint16_t aPort) {
  const std::string home = fPath + "/" + aName;
  std::filesystem::create_directories(home);
  const std::string work = home + "/zvServer.zvdbworksettings";
  // An existing settings file is kept, so a second call with the same name ignores its port. Port
  // 0 writes Active_Value=0 with Port_Value=1.
  if (!std::filesystem::exists(work))
    std::ofstream(work) << "[TCPIPv4Transport]\nActive_Value=" << (aPort != 0 ? 1 : 0)
                        << "\nListenAddresses_Value=127.0.0.1\nPort_Value=" << (aPort != 0 ? aPort : 1)
                        << "\nRespondToBroadcasts_Value=0\n"
                        << "[SecurityMonitor]\nPasswordWrapIterations_Value=1000\n"; // fast log-ins in tests
  return home;
}

TzvsptChild::TzvsptChild(const TzvsptFolder& aFolder) : fFolder(aFolder.Path()) {
  static int counter = 0;
  const std::string stem = fFolder + "/child" + std::to_string(++counter) + "_" + std::to_string(::getpid());
  fOut = stem + ".out";
  fErr = stem + ".err";
}

TzvsptChild::~TzvsptChild() {
  if (fPid > 0 && fStatus < 0) Kill();
}

bool TzvsptChild::Start(const std::vector<std::string>& aArgs) {
  std::vector<std::string> env;
  // These four variables must not be inherited: the service manager's would tie the child to the
  // test runner's own unit, and the XDG folders are replaced below. A test can still supply its
  // own through Env.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("INVOCATION_ID=", 0) == 0 || v.rfind("NOTIFY_SOCKET=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0 ||
        v.rfind("XDG_RUNTIME_DIR=", 0) == 0)
      continue;
    env.push_back(v);
  }
  // Nothing of a child lands in the user's data folder, nor its local sockets in the user's runtime folder (or in
  // /run when there is none).
  env.push_back("XDG_DATA_HOME=" + fFolder + "/xdg");
  env.push_back("XDG_RUNTIME_DIR=" + fFolder + "/run");
  for (const std::string& e : Env)
    env.push_back(e);
  // envp and argv only point into the strings of env and args, so neither vector may change before
  // the spawn.
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {ZV_SERVER_PROGRAM};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, fOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, fErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The exec follows this directory change, so a relative program path would be resolved against
  // the private folder.
  posix_spawn_file_actions_addchdir_np(&actions, fFolder.c_str());
  const int rc = ::posix_spawn(&fPid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Real wait statuses are not negative, so -1 can mark a child still to be reaped.
  fStatus = -1;
  return rc == 0;
}

bool TzvsptChild::WaitForOutput(const std::string& aText, int aMs) {
  const uint64_t end = zvsptNowMs() + static_cast<uint64_t>(aMs);
  while (zvsptNowMs() < end) {
    if (Out().find(aText) != std::string::npos) return true;
    int status = 0;
    if (fStatus < 0 && ::waitpid(fPid, &status, WNOHANG) == fPid) {
      // A child can be reaped only once, so the status is kept for Wait. The output is read again
      // because the text may have arrived between the last read and the exit.
      fStatus = status;
      return Out().find(aText) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL (9) gives 137. A child that
// outlives the deadline is killed and gives -1.
int TzvsptChild::Wait(int aMs) {
  const uint64_t end = zvsptNowMs() + static_cast<uint64_t>(aMs);
  while (fStatus < 0) {
    int status = 0;
    const pid_t r = ::waitpid(fPid, &status, WNOHANG);
    if (r == fPid) {
      fStatus = status;
      break;
    }
    if (zvsptNowMs() >= end) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(fStatus)) return WEXITSTATUS(fStatus);
  if (WIFSIGNALED(fStatus)) return 128 + WTERMSIG(fStatus);
  return -1;
}

int TzvsptChild::Stop(int aSignal, bool aTwice, int aMs) {
  ::kill(fPid, aSignal);
  if (aTwice) {
    // Identical pending signals merge into one; the pause gives the first time to be delivered.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(fPid, aSignal);
  }
  return Wait(aMs);
}

void TzvsptChild::Kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (fPid <= 0 || fStatus >= 0) return;
  ::kill(fPid, SIGKILL);
  int status = 0;
  if (::waitpid(fPid, &status, 0) == fPid) fStatus = status;
}

std::string TzvsptChild::Out() const { return zvsptReadFile(fOut); }
std::string TzvsptChild::Err() const { return zvsptReadFile(fErr); }

TzvsptNotifySocket::TzvsptNotifySocket(const std::string& aPath) : fPath(aPath) {
  fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = sizeof addr;
  if (aPath.size() < sizeof addr.sun_path) {
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", aPath.c_str());
  } else {
    // A build folder too deep for a socket path: an abstract socket, which NOTIFY_SOCKET names with "@".
    static int counter = 0;
    const std::string name = "zvsptNotify" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // An abstract name is delimited by length, so only the leading zero byte and the name count;
    // trailing zeros would become part of it. A 17-character name gives 2 + 1 + 17 = 20.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    fPath = "@" + name;
  }
  if (::bind(fFd, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("bind");
}

TzvsptNotifySocket::~TzvsptNotifySocket() { ::close(fFd); }

// Waits only for the first datagram, then takes what is queued without blocking. One datagram
// holding "A=1\nB=2" becomes two messages.
void TzvsptNotifySocket::Drain(int aWaitMs) {
  pollfd p{fFd, POLLIN, 0};
  if (::poll(&p, 1, aWaitMs) <= 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fFd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    std::istringstream lines(std::string(buf, static_cast<size_t>(n)));
    std::string line;
    while (std::getline(lines, line))
      fMessages.push_back(line);
  }
}

// Matches a whole line, including ones collected earlier, since messages are never removed. The
// list is checked before the deadline, so a last drain still counts.
bool TzvsptNotifySocket::WaitFor(const std::string& aMessage, int aMs) {
  const uint64_t end = zvsptNowMs() + static_cast<uint64_t>(aMs);
  for (;;) {
    for (const std::string& m : fMessages)
      if (m == aMessage) return true;
    const uint64_t now = zvsptNowMs();
    if (now >= end) return false;
    Drain(static_cast<int>(std::min<uint64_t>(end - now, 100)));
  }
}

std::vector<std::string> TzvsptNotifySocket::All() {
  Drain(0);
  return fMessages;
}
