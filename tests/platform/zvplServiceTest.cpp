#include "zvplService.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <filesystem>
#include <sys/stat.h>

namespace {

// A temporary folder of the test, removed with it.
class TzvpstTemp {
public:
  explicit TzvpstTemp(const char* aPrefix) {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + aPrefix + "XXXXXX";
    // mkdtemp writes the final name over the X's in place. A throw here leaves the object unmade,
    // so the destructor never runs with an empty path.
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    fPath = t + "/";
  }
  ~TzvpstTemp() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  std::string File(const std::string& aName) const { return fPath + aName; }

private:
  std::string fPath;
};

// How systemd reads one ExecStart= line back: specifiers ("%%" is "%"; any other specifier is a failure here),
// words split at blanks with double quotes and C escapes taken out, then "$$" made "$" (other "$" would be variables).
bool zvpstSystemdWords(const std::string& aLine, std::vector<std::string>& aWords) {
  // Specifiers go first, over the whole line, because quotes do not protect them: "100%%" becomes
  // "100%", while "%n" makes the read fail.
  std::string line;
  for (size_t i = 0; i < aLine.size(); ++i) {
    if (aLine[i] != '%') {
      line += aLine[i];
      continue;
    }
    if (i + 1 >= aLine.size() || aLine[i + 1] != '%') return false;
    line += '%';
    ++i;
  }
  aWords.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    if (i >= line.size()) break;
    // Quotes only switch the state and add nothing, so a bare pair of them still yields a word, an
    // empty one. The round trip of the empty argument depends on that.
    std::string word;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (!quoted && c == ' ') break;
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (c == '\\') {
        // Stepping past the backslash here keeps an escaped quote from ending the quoted part.
        if (++i >= line.size()) return false;
        const char e = line[i];
        if (e == '\\' || e == '"' || e == '\'') word += e;
        else if (e == 'n') word += '\n';
        else if (e == 't') word += '\t';
        else if (e == 'x' && i + 2 < line.size()) {
          // For \x09, i stands on the x: the two digits after it give a tab, and i moves to the 9
          // so that the loop goes on behind it.
          word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else return false;
        continue;
      }
      word += c;
    }
    if (quoted) return false;
    std::string unvar;
    // Runs on the finished word, since quoting does not stop variables either: "$$HOME" gives
    // "$HOME", a lone "$HOME" fails.
    for (size_t k = 0; k < word.size(); ++k) {
      if (word[k] != '$') {
        unvar += word[k];
        continue;
      }
      if (k + 1 >= word.size() || word[k + 1] != '$') return false; // would be a variable
      unvar += '$';
      ++k;
    }
    aWords.push_back(unvar);
  }
  return true;
}

std::string zvpstRead(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string zvpstExecLine(const std::string& aUnit) {
  const size_t at = aUnit.find("\nExecStart=");
  if (at == std::string::npos) return std::string();
  // 11 is the length of the searched text with its leading newline, which ties the match to the
  // start of a line. ExecStartPre= cannot match, because the equals sign is part of the search.
  const size_t start = at + 11;
  return aUnit.substr(start, aUnit.find('\n', start) - start);
}

} // namespace

TEST(TzvplServiceUnitTest, WordsRoundTripThroughSystemdUnquoting) {
  // Among these, the double blank must not shrink, the backslash at the end must not escape the
  // closing quote, and the empty word must not vanish.
  const std::vector<std::string> cases = {
      "/CONFIG:/srv/plain",
      "/CONFIG:/srv/with blanks/and  two",
      "/CONFIG:/srv/\"quoted\" name",
      "/CONFIG:/srv/100%/%n%i",
      "/CONFIG:/srv/$HOME/${USER}/$$",
      "/CONFIG:C:\\odd\\path\\",
      "/CONFIG:/srv/'single' and\ttab",
      "/CONFIG:/srv/ünïcode €",
      "",
  };
  for (const std::string& word : cases) {
    TzvplServiceUnit unit;
    unit.Description = "Zorvane Server V4";
    unit.ExecStart = {"/opt/zorvane/zvServer", "/ServiceName:ZVDBServerV4", word};
    std::string text, error;
    ASSERT_TRUE(zvplBuildServiceUnit(unit, text, error)) << word << ": " << error;
    std::vector<std::string> words;
    ASSERT_TRUE(zvpstSystemdWords(zvpstExecLine(text), words)) << word << " -> " << zvpstExecLine(text);
    // Comparing the whole list also catches a word that was split in two or dropped.
    EXPECT_EQ(words, unit.ExecStart) << word;
  }
}

TEST(TzvplServiceUnitTest, RefusesWhatTheUnitCannotHold) {
  struct TCase {
    const char* What;
    TzvplServiceUnit Unit;
  };
  // Each row spoils one value and keeps the rest usable. A newline let through would start a unit
  // line of its own, here a further command for systemd to run, and a backslash at the end of the
  // description would join the next line to it.
  const std::vector<TCase> cases = {
      {"newline in an argument", {"d", "", {"/bin/x", "/CONFIG:/a\nExecStartPre=/bin/evil"}, "zorvane", ""}},
      {"carriage return", {"d", "", {"/bin/x", "a\rb"}, "zorvane", ""}},
      {"newline in the description", {"d\n[Service]", "", {"/bin/x"}, "zorvane", ""}},
      {"continued description", {"d\\", "", {"/bin/x"}, "zorvane", ""}},
      {"domain account", {"d", "DOMAIN\\user", {"/bin/x"}, "zorvane", ""}},
      {"account with a blank", {"d", "a b", {"/bin/x"}, "zorvane", ""}},
      {"relative program", {"d", "", {"zvServer"}, "zorvane", ""}},
  };
  for (const TCase& c : cases) {
    std::string text, error;
    EXPECT_FALSE(zvplBuildServiceUnit(c.Unit, text, error)) << c.What;
    EXPECT_FALSE(error.empty()) << c.What;
    EXPECT_TRUE(text.empty()) << c.What;
  }
}

TEST(TzvplServiceUnitTest, UnitHoldsTheServiceSettings) {
  TzvplServiceUnit unit;
  unit.Description = "Zorvane 100% up";
  unit.User = "zorvane";
  unit.ExecStart = {"/opt/zvServer", "/ServiceName:ZVDBServerV4"};
  std::string text, error;
  ASSERT_TRUE(zvplBuildServiceUnit(unit, text, error)) << error;
  // The newline in each text pins the end of the value: LimitNOFILE=655360 would not pass for
  // 65536. The percent sign is doubled because systemd expands specifiers in Description too.
  for (const char* line : {"Description=Zorvane 100%% up\n", "User=zorvane\n", "Type=notify\n",
                           "After=network-online.target\n", "Wants=network-online.target\n",
                           "StateDirectory=zorvane\n", "StateDirectoryMode=0700\n", "WantedBy=multi-user.target\n",
                           "LimitNOFILE=65536\n",
                           "ExecStart=\"/opt/zvServer\" \"/ServiceName:ZVDBServerV4\"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  for (const char* line : {"NoNewPrivileges=yes\n", "PrivateTmp=yes\n", "ProtectSystem=strict\n", "ProtectHome=yes\n",
                           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n", "RuntimeDirectory=zorvane\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("ReadWritePaths="), std::string::npos) << "the state directory is writable anyway";
  unit.User.clear();
  ASSERT_TRUE(zvplBuildServiceUnit(unit, text, error));
  // The text passed in still held User= from the first build, so this also shows that a build
  // replaces the old text instead of adding to it.
  EXPECT_EQ(text.find("User="), std::string::npos) << "no account: root";
  // A server folder of its own is writable; under /home the homes stay visible.
  unit.HomeFolder = "/srv/zv data";
  // ProtectSystem=strict makes the file system read-only for the service, so this folder needs an
  // entry of its own, quoted for its blank.
  ASSERT_TRUE(zvplBuildServiceUnit(unit, text, error));
  EXPECT_NE(text.find("ReadWritePaths=\"/srv/zv data\"\n"), std::string::npos) << text;
  unit.HomeFolder = "/home/zv/data";
  // ProtectHome=yes would make /home inaccessible to the service, and its data with it.
  ASSERT_TRUE(zvplBuildServiceUnit(unit, text, error));
  EXPECT_EQ(text.find("ProtectHome="), std::string::npos) << text;
  unit.HomeFolder = "relative";
  EXPECT_FALSE(zvplBuildServiceUnit(unit, text, error));
}

// Each test gets a fresh folder and script. The path set in SetUp outlives the fixture, so
// TearDown has to clear it before the script is deleted with Temp.
class TzvplSystemctlTest : public ::testing::Test {
protected:
  void SetUp() override {
    Record = Temp.File("calls");
    Fake = Temp.File("systemctl");
    // Each argument on a line of its own, then an end mark; the exit code comes from a file.
    std::ofstream(Fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << Record
                        << "'; done\necho --- >> '" << Record << "'\necho loaded\nexit $(cat '" << Temp.File("rc")
                        << "' 2>/dev/null || echo 0)\n";
    ::chmod(Fake.c_str(), 0700);
    zvplSetSystemctlPath(Fake);
  }
  void TearDown() override { zvplSetSystemctlPath(std::string()); }
  TzvpstTemp Temp{"zvplSystemctl"};
  std::string Record, Fake;
};

TEST_F(TzvplSystemctlTest, RunsWithTheExactArgumentsAndAnswersTheExitCode) {
  std::string out;
  EXPECT_EQ(0, zvplRunSystemctl({"enable", "a unit; rm -rf /", "$(id)"}, &out));
  EXPECT_EQ(out, "loaded\n");
  // A shell in between would have split the second argument at its blanks and semicolon and
  // replaced $(id) by the output of a command.
  EXPECT_EQ(zvpstRead(Record), "enable\na unit; rm -rf /\n$(id)\n---\n") << "no shell between";
  // Until this file exists, the script's cat fails and its fallback exits with 0.
  std::ofstream(Temp.File("rc")) << "3\n";
  EXPECT_EQ(3, zvplRunSystemctl({"start", "x.service"}));
  zvplSetSystemctlPath(Temp.File("missing"));
  // An exit code lies between 0 and 255, so -1 cannot be confused with an answer from the program
  // itself.
  EXPECT_EQ(-1, zvplRunSystemctl({"start"}));
}

TEST(TzvplNotifyTest, NotificationsReachTheSocketOfNotifySocket) {
  TzvpstTemp temp("zvplNotify");
  const std::string path = temp.File("notify");
  // The socket is bound before anything is sent, so the datagram waits in its queue and one thread
  // can first send and then receive.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(0, zvplNotify("READY=1")) << "no socket, nothing sent";
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_GT(zvplNotify("READY=1"), 0);
  // A lost notification makes recv fail after ten seconds instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "READY=1");
}

TEST(TzvplNotifyTest, StartedBySystemdNeedsBothVariables) {
  struct TCase {
    const char* Invocation;
    const char* Socket;
    bool Expected;
  };
  // A null pointer means the variable is unset. The last row shows that an empty INVOCATION_ID
  // counts as none.
  for (const TCase& c : {TCase{"abc", "/run/x", true}, TCase{nullptr, "/run/x", false}, TCase{"abc", nullptr, false},
                         TCase{"", "/run/x", false}}) {
    if (c.Invocation) ::setenv("INVOCATION_ID", c.Invocation, 1); else ::unsetenv("INVOCATION_ID");
    if (c.Socket) ::setenv("NOTIFY_SOCKET", c.Socket, 1); else ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(c.Expected, zvplStartedBySystemd());
  }
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(TzvplNotifyTest, EffectiveUserCanBeInjected) {
  zvplSetEffectiveUserOverride(0);
  EXPECT_EQ(0u, zvplEffectiveUser());
  zvplSetEffectiveUserOverride(1234);
  EXPECT_EQ(1234u, zvplEffectiveUser());
  // 0 is a real override, namely root, so a negative value is what brings back the true user.
  zvplSetEffectiveUserOverride(-1);
  EXPECT_EQ(::geteuid(), zvplEffectiveUser());
}

TEST(TzvplInstanceLockTest, OneHolderOwnerOnlyAndFreedByTheEndOfTheHolder) {
  TzvpstTemp temp("zvplLock");
  const std::string path = temp.File("Server__.lock");
  const std::string other = temp.File("Tray__.lock");
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into the test runner. It reports its result in one byte, then
  // keeps the lock until it is killed.
  if (child == 0) {
    const int fd = zvplTakeInstanceLock(path);
    const char ok = fd >= 0 ? 1 : 0;
    [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &ok, 1);
    for (;;)
      ::pause();
  }
  ::close(pipeFds[1]);
  char ok = 0;
  // Waits until the child has tried the lock; otherwise the parent could get there first. With the
  // parent's write end closed, a child that dies early gives end of file here, not an endless
  // wait.
  ASSERT_EQ(1, ::read(pipeFds[0], &ok, 1));
  ::close(pipeFds[0]);
  ASSERT_EQ(1, ok);
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(-EWOULDBLOCK, zvplTakeInstanceLock(path)) << "held by the child";
  const int otherFd = zvplTakeInstanceLock(other);
  EXPECT_GE(otherFd, 0) << "another lock of the folder is free";
  ::kill(child, SIGKILL);
  int status = 0;
  // kill returns before the child is gone. Once waitpid has reaped it, its descriptors are closed
  // and the lock with them.
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  const int fd = zvplTakeInstanceLock(path);
  EXPECT_GE(fd, 0) << "a killed holder leaves the lock free";
  // The lock must belong to the open file: a classic fcntl record lock belongs to the process and
  // would be granted again here.
  EXPECT_EQ(-EWOULDBLOCK, zvplTakeInstanceLock(path)) << "a second open of the same process is refused too";
  ::close(fd);
  ::close(otherFd);
}

TEST(TzvplServiceProcessTest, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
  rlimit lowered = before;
  // The soft limit may not exceed the hard one: a hard limit of 4096 gives 256 here, one of 128
  // stays 128.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
  EXPECT_EQ(uint64_t(before.rlim_max), zvplRaiseOpenFileLimit());
  rlimit after{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &after));
  EXPECT_EQ(before.rlim_max, after.rlim_cur);
  setrlimit(RLIMIT_NOFILE, &before);
}

TEST(TzvplServiceProcessTest, HardeningLeavesNoCoreFilesUnlessAskedFor) {
  for (bool allow : {false, true}) {
    // A child takes the changes, because a lowered hard limit cannot be raised again without
    // privilege.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Starts with core files possible, so that a zero limit afterwards comes from the hardening.
      const rlimit some{1 << 20, 1 << 20};
      setrlimit(RLIMIT_CORE, &some);
      prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      zvplHardenProcess(allow);
      rlimit core{};
      getrlimit(RLIMIT_CORE, &core);
      const bool dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
      // Both settings must follow allow: false needs not dumpable and a zero limit, true needs
      // dumpable and a limit above zero. The exit code carries the verdict, as a failed
      // expectation in the child would not reach the parent.
      _exit(allow == dumpable && (core.rlim_cur != 0) == allow ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "allowed: " << allow;
  }
}
