/*
 * Turns service settings into systemd unit text, runs systemctl, and supplies a server process
 * with its notifications, instance lock, stop handling and resource limits. Unit text passes
 * through two filters, one for plain values and one for quoted words, before it is joined; writing
 * it to disk is a separate call. The folder and program path are process-wide settings under one
 * mutex, while the user override and the stop signal are atomics. Stopping runs from the signal
 * handler through a pipe to a detached thread, which calls the server's callback outside signal
 * context.
 */
#include "zvplService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

// Guards the two strings below. Their getters return copies made under the lock, so a caller never
// holds a reference that a setter could change.
std::mutex gzvplServiceLock;
std::string gzvplUnitFolder;
std::string gzvplSystemctl;
// -1 means no override. The 64-bit type holds every uid_t value beside that mark, so 0 (root) can
// be an override too.
std::atomic<int64_t> gzvplEffectiveUser{-1};

// A NUL counts as a break as well, because a word holding one could not stand on a line of the
// unit file.
bool zvplHasLineBreak(std::string_view aText) {
  return aText.find('\n') != std::string_view::npos || aText.find('\r') != std::string_view::npos ||
         aText.find('\0') != std::string_view::npos;
}

// A value of a key=value line: no line break, no other control character, "%" doubled, and no trailing "\" (which
// would continue the line).
bool zvplUnitValue(std::string_view aValue, std::string& aOut) {
  aOut.clear();
  for (char c : aValue) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative
    // and be refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c == '%') aOut += '%';
    aOut += c;
  }
  // An empty value is accepted, so each caller decides whether empty is allowed. After false, aOut
  // holds a partial value and must not be used.
  return aOut.empty() || aOut.back() != '\\';
}

} // namespace

// Escapes byte by byte, so UTF-8 text passes through unchanged. The word a"b 5% becomes "a\"b
// 5%%", and an empty word becomes "", which keeps it as an argument of its own.
bool zvplSystemdQuoteWord(std::string_view aWord, std::string& aQuoted) {
  aQuoted.clear();
  if (zvplHasLineBreak(aWord)) return false;
  aQuoted += '"';
  static const char digits[] = "0123456789abcdef";
  for (char c : aWord) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
    case '\\':
      aQuoted += "\\\\";
      break;
    case '"':
      aQuoted += "\\\"";
      break;
    case '%':
      aQuoted += "%%";
      break;
    case '$':
      aQuoted += "$$";
      break;
    default:
      if (u < 0x20 || u == 0x7F) {
        // Two digits are written each time: a tab (0x09) gives \x09 and DEL (0x7F) gives \x7f.
        aQuoted += "\\x";
        aQuoted += digits[u >> 4];
        aQuoted += digits[u & 0xF];
      } else {
        aQuoted += c;
      }
    }
  }
  aQuoted += '"';
  return true;
}

bool zvplIsUserName(std::string_view aName) {
  if (aName.empty() || aName.size() > 32) return false;
  for (size_t i = 0; i < aName.size(); ++i) {
    const char c = aName[i];
    const bool first = (c >= 'a' && c <= 'z') || c == '_';
    const bool later = first || (c >= '0' && c <= '9') || c == '-';
    // The first character has the narrower set, and "$" passes only in last place: "zv$" is
    // accepted, "$zv" and "z$v" are not.
    if (i == 0 ? !first : !(later || (c == '$' && i + 1 == aName.size()))) return false;
  }
  return true;
}

// Checks and text building are interleaved, so after a false answer aText may already hold the
// first part of a unit. Use it only when the answer is true.
bool zvplBuildServiceUnit(const TzvplServiceUnit& aUnit, std::string& aText, std::string& aError) {
  aText.clear();
  std::string description;
  if (!zvplUnitValue(aUnit.Description, description)) {
    aError = "The service description cannot contain line breaks or control characters or end with \"\\\"";
    return false;
  }
  // The name goes into the User= line unquoted, so this check is also what keeps line breaks and
  // "%" out of that line.
  if (!aUnit.User.empty() && !zvplIsUserName(aUnit.User)) {
    aError = "The service account must be a Linux user name (no \"domain\\user\" form): " + aUnit.User;
    return false;
  }
  // The order of the tests matters: front() needs a non-empty list, and [0] is meaningful only for
  // a non-empty first word.
  if (aUnit.ExecStart.empty() || aUnit.ExecStart.front().empty() || aUnit.ExecStart.front()[0] != '/') {
    aError = "The service's program must be given with its absolute path";
    return false;
  }
  std::string exec;
  for (const std::string& word : aUnit.ExecStart) {
    std::string quoted;
    if (!zvplSystemdQuoteWord(word, quoted)) {
      aError = "A command-line value of the service cannot contain a line break";
      return false;
    }
    if (!exec.empty()) exec += ' ';
    exec += quoted;
  }
  std::string state;
  // StateDirectory= takes a list separated by spaces, so a space would turn one directory into
  // two.
  if (!zvplUnitValue(aUnit.StateDirectory, state) || state.find(' ') != std::string::npos) {
    aError = "Invalid state directory";
    return false;
  }
  aText = "[Unit]\nDescription=" + description +
          "\nWants=network-online.target\nAfter=network-online.target\n\n[Service]\nType=notify\nNotifyAccess=main\n"
          "ExecStart=" +
          exec + "\n";
  // Room for many client connections: the default of 1,024 open files would end the server's accepts first.
  aText += "LimitNOFILE=65536\n";
  // What a database server needs of the system and no more: no privilege gain, a private /tmp, the file system
  // read-only but for its own folders, no users' homes (unless its folder is there), the three socket families.
  std::string home;
  // Only the checks count here. The line below quotes aUnit.HomeFolder's text again through home,
  // after line breaks have been ruled out.
  if (!zvplUnitValue(aUnit.HomeFolder, home) || (!home.empty() && home[0] != '/')) {
    aError = "The server's folder must be an absolute path without line breaks";
    return false;
  }
  aText += "NoNewPrivileges=yes\nPrivateTmp=yes\nProtectSystem=strict\n";
  // The local sockets and the shared-memory directory live in /run/zorvane, which stays writable this way.
  aText += "RuntimeDirectory=zorvane\nRuntimeDirectoryMode=0770\n";
  if (!home.empty()) {
    std::string quoted;
    zvplSystemdQuoteWord(home, quoted);
    aText += "ReadWritePaths=" + quoted + "\n";
  }
  // ProtectHome=yes would hide a server folder under /home. "/home/zv/db" therefore leaves the
  // line out, while "/homes/db" and an empty folder keep it.
  if (home.rfind("/home/", 0) != 0 && home != "/home") aText += "ProtectHome=yes\n";
  aText += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n";
  if (!aUnit.User.empty()) aText += "User=" + aUnit.User + "\n";
  if (!state.empty()) aText += "StateDirectory=" + state + "\nStateDirectoryMode=0700\n";
  aText += "\n[Install]\nWantedBy=multi-user.target\n";
  return true;
}

std::string zvplUnitFolder() {
  std::lock_guard<std::mutex> lock(gzvplServiceLock);
  return gzvplUnitFolder.empty() ? std::string("/etc/systemd/system") : gzvplUnitFolder;
}

void zvplSetUnitFolder(const std::string& aFolder) {
  std::lock_guard<std::mutex> lock(gzvplServiceLock);
  gzvplUnitFolder = aFolder;
}

// The target is replaced by the final rename alone, so a reader sees the old text or the new, and
// a failure before it leaves the old file as it was.
int zvplWriteUnitFile(const std::string& aPath, const std::string& aText) {
  const std::string temp = aPath + ".tmp";
  // A leftover temporary file is truncated and used again, but a symbolic link at that name makes
  // the open fail.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < aText.size()) {
    const ssize_t n = ::write(fd, aText.data() + done, aText.size() - done);
    if (n < 0) {
      // A signal before any byte was written is no failure. A short write is handled by done,
      // which moves the next write on.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  int result = 0;
  // The mode given to open is reduced by the umask, so it is set again here. The sync comes before
  // the rename so that the new name does not appear ahead of its contents.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) result = errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  if (result == 0 && ::rename(temp.c_str(), aPath.c_str()) != 0) result = errno;
  if (result != 0) ::unlink(temp.c_str());
  return result;
}

std::string zvplSystemctlPath() {
  std::lock_guard<std::mutex> lock(gzvplServiceLock);
  return gzvplSystemctl.empty() ? std::string("/usr/bin/systemctl") : gzvplSystemctl;
}

void zvplSetSystemctlPath(const std::string& aPath) {
  std::lock_guard<std::mutex> lock(gzvplServiceLock);
  gzvplSystemctl = aPath;
}

// Starts the child, drains its output to the end and only then waits for it. The other order could
// hang, with the child blocked on a full pipe and this process waiting for its exit.
int zvplRunSystemctl(const std::vector<std::string>& aArgs, std::string* aOutput) {
  const std::string program = zvplSystemctlPath();
  std::vector<char*> argv;
  // The pointers borrow from program and aArgs, which both outlive the spawn.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : aArgs)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; only the copy made on its standard output
  // stays open there. Without aOutput the child inherits this process's standard output.
  if (aOutput != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (aOutput != nullptr) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before reading, or the read loop would never see the end of the
  // output.
  if (aOutput != nullptr) ::close(pipeFds[1]);
  if (rc != 0) {
    if (aOutput != nullptr) ::close(pipeFds[0]);
    // posix_spawn returns its error instead of setting errno, so it is copied for the caller.
    errno = rc;
    return -1;
  }
  if (aOutput != nullptr) {
    aOutput->clear();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Once the limit is reached, output is still read but dropped, so a talkative child can
      // finish.
      if (aOutput->size() < 65536) aOutput->append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) {
    // A child killed by a signal has no exit code. It is reported as -1, which cannot be mistaken
    // for an exit code of 0 to 255.
    errno = ECHILD;
    return -1;
  }
  return WEXITSTATUS(status);
}

// The 0 leaves NOTIFY_SOCKET in the environment, so later notifications and zvplStartedBySystemd
// still find it.
int zvplNotify(const std::string& aState) {
  return ::sd_notify(0, aState.c_str());
}

bool zvplStartedBySystemd() {
  const char* invocation = ::getenv("INVOCATION_ID");
  const char* socket = ::getenv("NOTIFY_SOCKET");
  return invocation != nullptr && invocation[0] != 0 && socket != nullptr && socket[0] != 0;
}

uid_t zvplEffectiveUser() {
  const int64_t o = gzvplEffectiveUser.load();
  return o >= 0 ? static_cast<uid_t>(o) : ::geteuid();
}

void zvplSetEffectiveUserOverride(int64_t aUid) {
  gzvplEffectiveUser.store(aUid < 0 ? -1 : aUid);
}

// The lock belongs to this open descriptor: closing it, or the end of the process, releases it.
// The file itself stays, and its existence says nothing about whether the lock is held.
int zvplTakeInstanceLock(const std::string& aPath) {
  const int fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -errno;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return -(e == EAGAIN ? EWOULDBLOCK : e);
  }
  return fd;
}

namespace {

int gzvplStopPipe[2] = {-1, -1};
std::atomic<int> gzvplStopSignal{0};

// Runs in signal context, so it does nothing but an async-signal-safe write. errno is put back
// because the interrupted code may be about to read it.
void zvplOnStopSignal(int aSignal) {
  const int saved = errno;
  const char byte = static_cast<char>(aSignal);
  [[maybe_unused]] const ssize_t n = ::write(gzvplStopPipe[1], &byte, 1);
  errno = saved;
}

} // namespace

bool zvplInstallStopSignals(std::function<void(int aSignal)> aOnStop) {
  // The read end doubles as the mark that installation was begun.
  if (gzvplStopPipe[0] >= 0) return false; // once per process
  if (::pipe2(gzvplStopPipe, O_CLOEXEC) != 0) return false;
  // The watcher reads the first signal and runs the stop; it then keeps draining, so that later signals neither
  // block the handler nor do anything.
  std::thread([onStop = std::move(aOnStop)]() {
    bool stopped = false;
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(gzvplStopPipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (stopped) continue;
      stopped = true;
      // Stored before the callback runs, so that zvplStopSignal already gives the signal inside
      // it.
      gzvplStopSignal.store(static_cast<unsigned char>(byte));
      if (onStop) onStop(static_cast<unsigned char>(byte));
    }
  }).detach();
  // The handlers come last, when the pipe and its reader exist, so a signal never meets a pipe
  // that is not there.
  struct sigaction action {};
  action.sa_handler = zvplOnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction ignore {};
  // With SIGPIPE ignored, writing to a closed connection fails with EPIPE instead of ending the
  // process.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0 &&
         ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

int zvplStopSignal() {
  return gzvplStopSignal.load();
}

uint64_t zvplRaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // When raising fails, limit keeps the old values, so the answer is still the limit in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return uint64_t(limit.rlim_cur);
}

void zvplHardenProcess(bool aAllowCoreDumps) {
  if (aAllowCoreDumps) return;
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The hard limit is lowered too, so an unprivileged process cannot raise it again.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}
