#include "zvServiceApp.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "zvTestTempFolder.h"
#include "zvllCommandLine.h"
#include "zvllFakeAccounts.h"
#include "zvllHomeFolder.h"
#include "zvllOSError.h"
#include "zvplService.h"
#include "zvpvPlatformImplementation.h"
#include "zvsrServerDataModule.h"
#include "zvsrServiceCheck.h"
#include "zvsrWinEventLog.h"

namespace {

// A file that does not exist reads as an empty string, so callers need no check of their own: a
// log or call record that was not written looks like an empty one.
std::string zvsatRead(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The effective user is an account that exists on the machine, so an install under this name needs
// no second user. Without a passwd entry the name falls back to root.
std::string zvsatMe() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// The step lines of a /LOGFILE: file without their time stamps.
std::vector<std::string> zvsatSteps(const std::string& aPath) {
  std::vector<std::string> steps;
  std::istringstream in(zvsatRead(aPath));
  std::string line;
  // The first 20 characters of a line are cut off as its time stamp. A line of 20 characters or
  // fewer holds no step text and is left out of the result.
  while (std::getline(in, line))
    if (line.size() > 20) steps.push_back(line.substr(20));
  return steps;
}

// A datagram socket standing in for systemd's notification socket.
class TzvsatNotifySocket {
public:
  explicit TzvsatNotifySocket(const std::string& aPath) : fPath(aPath) {
    // Close-on-exec keeps the descriptor out of programs that the process starts while the socket
    // is open.
    fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit into sun_path with its closing zero byte, because snprintf cuts a longer
    // one and the socket would then be bound to a name other than Path().
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", aPath.c_str());
    if (::bind(fFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  }
  ~TzvsatNotifySocket() { ::close(fFd); }
  // The messages that arrived so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> result;
    char buf[1024];
    for (;;) {
      // Each recv takes one whole datagram, so messages are not joined. MSG_DONTWAIT makes it
      // return -1 at once when nothing is queued, which ends the loop. What was read is gone from
      // the socket, so the next Drain shows just what arrived since.
      const ssize_t n = ::recv(fFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return result;
      result.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  const std::string& Path() const { return fPath; }

private:
  std::string fPath;
  int fFd = -1;
};

// The service front end on a recording systemctl, a unit folder and a terminal of the test.
class TzvServiceAppTest : public ::testing::Test {
protected:
  // The old parameters are saved before a test can replace them, and the unit folder and systemctl
  // are redirected before the application is reset, so that no command of a test reaches the
  // machine's own units.
  void SetUp() override {
    fOldParams = zvCmdLineParams();
    Units = Temp.File("units");
    std::filesystem::create_directories(Units);
    zvplSetUnitFolder(Units);
    const std::string record = Temp.File("calls");
    // One line per call: its arguments joined by blanks. "show" prints the file loadstate; the exit code of an
    // operation comes from rc.<operation>.
    std::ofstream(Temp.File("systemctl"))
        << "#!/bin/sh\necho \"$*\" >> '" << record << "'\ndir='" << Temp.Path() << "'\n"
        << "if [ \"$1\" = show ]; then cat \"$dir/loadstate\" 2>/dev/null || echo loaded; fi\n"
        << "if [ -f \"$dir/rc.$1\" ]; then exit $(cat \"$dir/rc.$1\"); fi\nexit 0\n";
    ::chmod(Temp.File("systemctl").c_str(), 0700);
    zvplSetSystemctlPath(Temp.File("systemctl"));
    // The callbacks read the fixture's members when they are called, not when they are installed,
    // so a test can change TerminalPresent and Answers after SetUp.
    fOldTerminal = zvpvSetTerminal(TzvpvTerminal{[this] { return TerminalPresent; },
                                                 [this](const TzvString& aText) { Terminal += zvStringToUtf8(aText); },
                                                 [this](TzvString& aLine, uint32_t) -> int32_t {
                                                   // With no scripted answer left, the read reports 0
                                                   // and leaves aLine as it was; otherwise it hands out
                                                   // the next answer and reports 1. A question nobody
                                                   // planned for therefore does not block the test.
                                                   if (Answers.empty()) return 0;
                                                   aLine = zvUtf8ToString(Answers.front());
                                                   Answers.pop_front();
                                                   return 1;
                                                 }});
    szvServiceApp().Reset();
  }
  // Runs also when an ASSERT ended the test body early. These settings belong to the process, so
  // one left behind would act on the next test.
  void TearDown() override {
    szvServiceApp().Reset();
    zvSetRunningAsService(false);
    // The installed callbacks hold a pointer to this fixture, so they have to be gone before it is
    // destroyed.
    zvpvSetTerminal(fOldTerminal);
    zvplSetSystemctlPath(std::string());
    zvplSetUnitFolder(std::string());
    zvplSetEffectiveUserOverride(-1);
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("NOTIFY_SOCKET");
    zvSetCmdLineParams(fOldParams);
  }
  // Writes a control file for the systemctl script, replacing an older one. Set("rc.enable", "1")
  // makes "systemctl enable" exit with 1; the added line break does no harm because the shell's
  // $(cat ...) drops it.
  void Set(const std::string& aFile, const std::string& aText) { std::ofstream(Temp.File(aFile)) << aText << "\n"; }
  // Runs the one-shot chain on the command line; answers whether it ended the process.
  bool Run(const std::vector<std::string>& aParams) {
    TzvStringArray p;
    for (const std::string& s : aParams)
      p.push_back(zvUtf8ToString(s));
    zvSetCmdLineParams(p);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool done = zvRunOneShotOperations();
    // Both captures are ended whatever the chain answered: gtest permits one capture per stream at
    // a time, so an open one would abort the next Run.
    Out = testing::internal::GetCapturedStdout();
    Err = testing::internal::GetCapturedStderr();
    Exit = zvOneShotExitCode();
    return done;
  }
  // One element per run of the script, in the order of the calls. The record grows over several
  // Run calls until the test removes the file; without a file the list is empty.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::istringstream in(zvsatRead(Temp.File("calls")));
    std::string line;
    while (std::getline(in, line))
      calls.push_back(line);
    return calls;
  }
  // The unit of the default service name. A unit written under another /SERVICENAME: is not seen
  // by UnitExists.
  std::string UnitFile() { return Units + "/ZVDBServerV4.service"; }
  bool UnitExists() { return std::filesystem::exists(UnitFile()); }

  TzvTestTempFolder Temp{"zvServiceApp"};
  std::string Units, Out, Err, Terminal;
  // Stays -1 until the first Run, so a test that reads it too early does not mistake it for
  // success.
  int Exit = -1;
  bool TerminalPresent = false;
  std::deque<std::string> Answers;

private:
  TzvStringArray fOldParams;
  TzvpvTerminal fOldTerminal;
};

} // namespace

TEST_F(TzvServiceAppTest, ServiceCommandsOnSystemctl) {
  const std::string me = zvsatMe();
  const std::string unit = "ZVDBServerV4.service";
  struct TCase {
    const char* What;
    std::vector<std::string> Params;
    bool Terminal;
    std::deque<std::string> Answers;
    // Control files for the script, name to text. An operation without an rc file exits with 0,
    // and "show" prints "loaded" when there is no loadstate file.
    std::map<std::string, std::string> Files;
    // The complete list in its order; an additional or missing call fails the case.
    std::vector<std::string> Calls;
    int Exit;
    const char* Out;  // expected in standard output ("" : nothing at all)
    const char* Err;  // expected in standard error (nullptr: anything)
    bool UnitAfter;
    bool Asked; // "Do you want to start the service now?" was asked
  };
  // In the "yes" case the unit is enabled, "show" answers "loaded", the question takes "yes" from
  // Answers and "start" follows. With "no" the list ends at "show". With rc.enable set to 1 the
  // exit code is 1, yet UnitAfter is true: the unit file is written before "enable" runs and
  // stays.
  const std::vector<TCase> cases = {
      {"install as a user, no start offered", {"/INSTALL", "/USERNAME:" + me, "/NOSTART"}, true, {}, {},
       {"daemon-reload", "enable " + unit}, 0, "", nullptr, true, false},
      {"install, asked on a terminal, yes", {"/INSTALL", "/LOCALSYSTEMACCOUNT"}, true, {"yes"}, {},
       {"daemon-reload", "enable " + unit, "show --property=LoadState --value " + unit, "start " + unit}, 0, "",
       nullptr, true, true},
      {"install, asked on a terminal, no", {"/INSTALL", "/LOCALSYSTEMACCOUNT"}, true, {"no"}, {},
       {"daemon-reload", "enable " + unit, "show --property=LoadState --value " + unit}, 0, "", nullptr, true, true},
      {"install without a terminal: the question answers No", {"/INSTALL", "/LOCALSYSTEMACCOUNT"}, false, {}, {},
       {"daemon-reload", "enable " + unit, "show --property=LoadState --value " + unit}, 0, "", nullptr, true, false},
      {"install and start", {"/INSTALL", "/LOCALSYSTEMACCOUNT", "/START"}, false, {}, {},
       {"daemon-reload", "enable " + unit, "show --property=LoadState --value " + unit, "start " + unit}, 0, "",
       nullptr, true, false},
      {"install without an account and without a terminal: nothing", {"/INSTALL"}, false, {}, {}, {}, 0, "", nullptr,
       false, false},
      {"install without an account, silent: as root", {"/INSTALL", "/SILENT", "/NOSTART"}, false, {}, {},
       {"daemon-reload", "enable " + unit}, 0, "", nullptr, true, false},
      {"install: a domain account is refused", {"/INSTALL", "/USERNAME:DOM\\user", "/NOSTART"}, false, {}, {}, {}, 1,
       "", "domain", false, false},
      {"install: a failing systemctl", {"/INSTALL", "/LOCALSYSTEMACCOUNT", "/NOSTART"}, false, {}, {{"rc.enable", "1"}},
       {"daemon-reload", "enable " + unit}, 1, "", "zvServiceApp / enable", true, false},
      {"uninstall a running service, silent", {"/UNINSTALL", "/SILENT"}, false, {}, {{"rc.is-active", "0"}},
       {"is-active --quiet " + unit, "stop " + unit, "disable " + unit, "daemon-reload"}, 0, "", nullptr, false,
       false},
      {"uninstall a running service, the user says no", {"/UNINSTALL"}, true, {"no"}, {{"rc.is-active", "0"}},
       {"is-active --quiet " + unit, "disable " + unit, "daemon-reload"}, 0, "", nullptr, false, false},
      {"start a missing service", {"/START"}, false, {}, {{"loadstate", "not-found"}},
       {"show --property=LoadState --value " + unit}, 0, "", "The service doesn't exist.", false, false},
      {"start", {"/START"}, false, {}, {}, {"show --property=LoadState --value " + unit, "start " + unit}, 0,
       "The service has been started.", "", false, false},
      {"stop", {"/STOP"}, false, {}, {}, {"stop " + unit}, 0, "The service has been stopped.", "", false, false},
      {"stop, silent", {"/STOP", "/SILENT"}, false, {}, {}, {"stop " + unit}, 0, "", "", false, false},
      {"stop fails", {"/STOP"}, false, {}, {{"rc.stop", "5"}}, {"stop " + unit}, 1, "", "zvServiceApp / stop", false,
       false},
      {"another service name", {"/STOP", "/SERVICENAME:Other One"}, false, {}, {}, {"stop Other_One.service"}, 0,
       "The service has been stopped.", "", false, false},
      {"/INSTALL /HELP installs and shows no help", {"/INSTALL", "/HELP", "/LOCALSYSTEMACCOUNT", "/NOSTART"}, false,
       {}, {}, {"daemon-reload", "enable " + unit}, 0, "", nullptr, true, false},
      {"/HELP /SHUTDOWNTRAYPROCESS shows the help", {"/HELP", "/SHUTDOWNTRAYPROCESS"}, false, {}, {}, {}, 0,
       "/HELP, /?", "", false, false},
      {"/SHUTDOWNTRAYPROCESS closes nothing and ends", {"-shutdowntrayprocess"}, false, {}, {}, {}, 0, "", "", false,
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The cases share one temporary folder, so what an earlier case left is removed first. A case
    // that uses a new control file has to have its name added to the list below, or the file would
    // go on acting in later cases.
    std::filesystem::remove(Temp.File("calls"));
    std::filesystem::remove(UnitFile());
    for (const char* f : {"loadstate", "rc.enable", "rc.is-active", "rc.stop"})
      std::filesystem::remove(Temp.File(f));
    for (const auto& [file, text] : c.Files)
      Set(file, text);
    // An uninstall needs a unit to remove, and the file was just deleted above. With it in place,
    // UnitAfter == false shows that the command itself deleted it. The cases are picked by their
    // What text, so renaming one means changing it here too.
    if (c.What == std::string("uninstall a running service, silent") ||
        c.What == std::string("uninstall a running service, the user says no"))
      std::ofstream(UnitFile()) << "[Unit]\n";
    TerminalPresent = c.Terminal;
    Answers = c.Answers;
    Terminal.clear();
    // The application is one shared object; without the reset, switches and results of the
    // previous case would carry over.
    szvServiceApp().Reset();
    EXPECT_TRUE(Run(c.Params));
    EXPECT_EQ(Calls(), c.Calls);
    EXPECT_EQ(Exit, c.Exit) << Err;
    // For an empty Out the check is that no sentence with "The service has" was printed; other
    // output does not fail the case.
    if (std::string(c.Out).empty()) {
      EXPECT_EQ(Out.find("The service has"), std::string::npos) << Out;
    } else {
      EXPECT_NE(Out.find(c.Out), std::string::npos) << Out;
    }
    if (c.What == std::string("/INSTALL /HELP installs and shows no help")) {
      EXPECT_EQ(Out.find("/HELP, /?"), std::string::npos);
    }
    // Three kinds of expectation: nullptr checks nothing, an empty text demands an empty standard
    // error, and any other text has to occur somewhere in it.
    if (c.Err != nullptr) {
      if (std::string(c.Err).empty()) {
        EXPECT_EQ(Err, "");
      } else {
        EXPECT_NE(Err.find(c.Err), std::string::npos) << Err;
      }
    }
    EXPECT_EQ(UnitExists(), c.UnitAfter);
    EXPECT_EQ(Terminal.find("Do you want to start the service now?") != std::string::npos, c.Asked) << Terminal;
  }
}

TEST_F(TzvServiceAppTest, UnitNamesTheProgramItsFolderAndItsAccount) {
  const std::string me = zvsatMe();
  // Blanks, quotes, a dollar sign, a percent sign and a backslash each have a meaning in a systemd
  // unit, so this folder name survives only if it is quoted.
  const std::string config = Temp.File("home with \"odd\" $name %and\\ more");
  std::filesystem::create_directories(config);
  ASSERT_TRUE(Run({"/INSTALL", "/USERNAME:" + me, "/PASSWORD:hunter2", "/NOSTART", "/ALLOWSYSTEM",
                   "/CONFIG:" + config, "/DESCRIPTION:Our 100% server", "/LOGFILE:" + Temp.File("steps.log")}));
  ASSERT_EQ(Exit, 0) << Err;
  const std::string text = zvsatRead(UnitFile());
  std::string quoted;
  // The expected words come from the quoting function itself. The test thus shows that the command
  // line is built from quoted words, not that the quoting is right.
  ASSERT_TRUE(zvplSystemdQuoteWord("/CONFIG:" + config, quoted));
  std::string exe;
  ASSERT_TRUE(zvplSystemdQuoteWord(std::filesystem::read_symlink("/proc/self/exe").string(), exe));
  // Matching the line from "ExecStart=" to its line break fixes the order of the arguments and
  // shows that install-time switches such as /NOSTART, /USERNAME: and /PASSWORD: are not passed on
  // to the service.
  EXPECT_NE(text.find("ExecStart=" + exe + " \"/ServiceName:ZVDBServerV4\" " + quoted + " \"/ALLOWSYSTEM\"\n"),
            std::string::npos)
      << text;
  // A percent sign starts a specifier in a unit file, so "100%" has to be written as "100%%".
  EXPECT_NE(text.find("Description=Our 100%% server\n"), std::string::npos) << text;
  EXPECT_NE(text.find("User=" + me + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  // The password is ignored with a warning and goes nowhere.
  EXPECT_NE(Err.find("/PASSWORD: is not used"), std::string::npos) << Err;
  for (const std::string& where : {text, zvsatRead(Temp.File("steps.log")), Out, Err, zvsatRead(Temp.File("calls"))})
    EXPECT_EQ(where.find("hunter2"), std::string::npos);
  EXPECT_EQ(zvsatSteps(Temp.File("steps.log")),
            (std::vector<std::string>{"CheckService", "init service", "check cmdline", "Install service",
                                      "Install service done", "run service"}));
}

TEST_F(TzvServiceAppTest, InstallRefusesAConfigFolderTheServiceUserCannotWrite) {
  // Only root can install for another account here: the folder belongs to the user running the
  // test, and mode 0700 shuts "nobody" out.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const std::string folder = Temp.File("root only");
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  ASSERT_TRUE(Run({"/INSTALL", "/USERNAME:nobody", "/NOSTART", "/CONFIG:" + folder}));
  EXPECT_EQ(Exit, 1);
  EXPECT_NE(Err.find("cannot write"), std::string::npos) << Err;
  // The refusal comes before anything is changed: no unit file is written and systemctl is not
  // called.
  EXPECT_FALSE(UnitExists());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(TzvServiceAppTest, AccountOperationsAreNotSupportedAndStopTheInstall) {
  struct TCase {
    const char* Switch;
    const char* Operation;
  };
  const std::vector<TCase> cases = {
      {"/ADDUSER", "AddUserAccount"},          {"/REMOVEUSER", "DeleteUserAccount"},
      {"/ADDGROUP:staff", "AddToLocalGroup"},  {"/REMOVEGROUP:staff", "RemoveFromLocalGroup"},
      {"/SETPRIVILEGES:SeX", "AddPrivilege"},  {"/REMOVEPRIVILEGES:SeX", "RemovePrivilege"},
      {"/SETFULLACCESS:/tmp", "SetAccessRights"},
  };
  // The text is taken from the C library instead of being written out, since its wording depends
  // on the platform and the locale.
  const std::string enotsup = std::strerror(ENOTSUP);
  for (const TCase& c : cases) {
    // Alone, the operation just fails. Together with /INSTALL its failure also has to stop the
    // install that would follow, hence the same expectations in both rounds.
    for (const bool install : {false, true}) {
      SCOPED_TRACE(std::string(c.Switch) + (install ? " with /INSTALL" : " alone"));
      std::filesystem::remove(Temp.File("calls"));
      szvServiceApp().Reset();
      std::vector<std::string> params = {c.Switch, "/USERNAME:svc"};
      if (install) params.insert(params.end(), {"/INSTALL", "/NOSTART"});
      EXPECT_TRUE(Run(params));
      EXPECT_EQ(Exit, 1);
      EXPECT_NE(Err.find(std::string("zvServiceApp / ") + c.Operation), std::string::npos) << Err;
      EXPECT_NE(Err.find(enotsup), std::string::npos) << Err;
      EXPECT_TRUE(Calls().empty()) << "no unit touched";
      EXPECT_FALSE(UnitExists());
    }
  }
}

TEST_F(TzvServiceAppTest, AccountCreatedFirstThenTheServiceInstalled) {
  // With the fake accounts in place the /ADDUSER that ends in ENOTSUP in the test above succeeds,
  // so the install after it can be observed.
  TzvFakeAccounts accounts;
  const std::string me = zvsatMe();
  ASSERT_TRUE(Run({"/ADDUSER", "/INSTALL", "/USERNAME:" + me, "/NOSTART"}));
  EXPECT_EQ(Exit, 0) << Err;
  ASSERT_EQ(accounts.Calls().size(), 1u);
  // rfind with position 0 tests for a prefix; whatever follows the user name in the recorded call
  // is left open.
  EXPECT_EQ(accounts.Calls()[0].rfind("CreateUser:" + me, 0), 0u) << accounts.Calls()[0];
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable ZVDBServerV4.service"}));
  EXPECT_TRUE(UnitExists());

  // Alone, the account operation ends the process without touching the service.
  std::filesystem::remove(Temp.File("calls"));
  szvServiceApp().Reset();
  ASSERT_TRUE(Run({"/ADDUSER", "/USERNAME:" + me}));
  EXPECT_EQ(Exit, 0);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(TzvServiceAppTest, PlainStartsAndInteractiveAreNoServiceCommand) {
  // False means that the process goes on to a normal start. /INTERACTIVE wins over an /INSTALL
  // beside it, and it is recognised with a value attached as well.
  for (const std::vector<std::string>& params :
       {std::vector<std::string>{}, std::vector<std::string>{"-interactive"},
        std::vector<std::string>{"/INTERACTIVE", "/INSTALL"}, std::vector<std::string>{"/INTERACTIVE:x"}}) {
    szvServiceApp().Reset();
    EXPECT_FALSE(Run(params)) << params.size();
    EXPECT_TRUE(Calls().empty());
  }
}

TEST_F(TzvServiceAppTest, ServiceAsRootWithoutAllowSystemEndsWithoutServing) {
  // The socket exists before the run, so a readiness message would be caught here; an empty Drain
  // at the end then means that none was sent.
  TzvsatNotifySocket socket(Temp.File("notify"));
  ::setenv("INVOCATION_ID", "test", 1);
  ::setenv("NOTIFY_SOCKET", socket.Path().c_str(), 1);
  // The override makes the process count as root under whatever account the tests run.
  zvplSetEffectiveUserOverride(0);
  const std::string log = Temp.File("steps.log");
  ASSERT_TRUE(Run({"/LOGFILE:" + log, "/CONFIG:" + Temp.File("home")}));
  EXPECT_EQ(Exit, 1);
  EXPECT_EQ(zvsatSteps(log),
            (std::vector<std::string>{"CheckService", "check for LocalSystem", "can't start as LocalSystem"}));
  EXPECT_FALSE(dmServerExists()) << "nothing of the server was made";
  EXPECT_TRUE(socket.Drain().empty()) << "never ready";
}

TEST_F(TzvServiceAppTest, StartHandlerWaitsUnderDebug) {
  const auto oldSleep = TzvService::Sleep();
  std::vector<uint32_t> waits;
  // Thrown out of the replaced sleep to leave ServiceStart at its first wait, before it goes on to
  // start the server. The test also does not really wait.
  struct TStop {};
  TzvService::Sleep() = [&](uint32_t aMs) {
    waits.push_back(aMs);
    throw TStop{};
  };
  zvSetCmdLineParams({u"/DEBUG", u"/LOGFILE:" + Temp.FileName(u"steps.log")});
  TzvServiceApp app;
  app.fLogging = true;
  {
    // The front end reads the log file's name in CheckService; here the test names it.
    TzvStringArray p{u"/LOGFILE:" + Temp.FileName(u"steps.log"), u"/DEBUG", u"/STOP", u"/SILENT"};
    zvSetCmdLineParams(p);
    testing::internal::CaptureStdout();
    // /STOP with /SILENT serves as a short command that runs against the script and lets
    // CheckService take over the log file's name.
    app.CheckService(u"ZVDBServerV4", u"t", true, false);
    testing::internal::GetCapturedStdout();
  }
  TzvService service(&app);
  EXPECT_THROW(service.ServiceStart(), TStop);
  // Exactly one wait of 15000 ms, that is 15 seconds, was requested.
  EXPECT_EQ(waits, std::vector<uint32_t>{15000});
  // The handler was left by an exception, so the flag has to be cleared on that way out too.
  EXPECT_FALSE(service.svcDoReportStatus) << "reports end with the handler";
  const std::vector<std::string> steps = zvsatSteps(Temp.File("steps.log"));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "Start service");
  TzvService::Sleep() = oldSleep;
}

TEST_F(TzvServiceAppTest, StillBusyReportsOnlyFromTheHandlerThreadAtMostEveryTwoSeconds) {
  TzvsatNotifySocket socket(Temp.File("notify"));
  ::setenv("NOTIFY_SOCKET", socket.Path().c_str(), 1);
  const auto oldClock = TzvService::Clock();
  uint64_t now = 100000;
  // Time stands still unless the test moves it, so the two-second limit can be checked to the
  // millisecond without waiting.
  TzvService::Clock() = [&] { return now; };
  TzvServiceApp app;
  {
    TzvService service(&app);
    ServiceStillBusy();
    EXPECT_TRUE(socket.Drain().empty()) << "no handler runs";
    // The test sets by hand the two fields that mark a running handler and its thread. Before this
    // point the call above had to stay silent.
    service.svcDoReportStatus = true;
    service.svcReportStatusThread = std::this_thread::get_id();
    // systemd reads this value in microseconds: 30000000 asks for 30 more seconds.
    const std::vector<std::string> extend{"EXTEND_TIMEOUT_USEC=30000000"};
    ServiceStillBusy();
    EXPECT_EQ(socket.Drain(), extend);
    // The last report was at 100000. At 101999 only 1999 ms have passed and nothing is sent; one
    // more millisecond makes it 2000 and the next report goes out.
    now += 1999;
    ServiceStillBusy();
    EXPECT_TRUE(socket.Drain().empty()) << "within 2 s";
    now += 1;
    ServiceStillBusy();
    EXPECT_EQ(socket.Drain(), extend);
    // After 5000 ms the time limit no longer holds a report back, so the silence below is due to
    // the calling thread alone.
    now += 5000;
    std::thread([] { ServiceStillBusy(); }).join();
    EXPECT_TRUE(socket.Drain().empty()) << "another thread";
  }
  // The clock still stands 5000 ms after the last report, so it is the destroyed service, not the
  // time limit, that keeps this call silent.
  ServiceStillBusy();
  EXPECT_TRUE(socket.Drain().empty()) << "the hook goes with the service";
  TzvService::Clock() = oldClock;
}

TEST(TzvServiceHelpTest, HelpListsTheKnownSwitchesInOrder) {
  const std::vector<std::string> headers = {
      "/HELP, /?", "/INTERACTIVE", "/INSTALL", "/LOCALSYSTEMACCOUNT", "/UNINSTALL", "/START", "/STOP", "/NOSTART",
      "/SILENT", "/SERVICENAME:name", "/CONFIG:folder", "/DISPLAYNAME:name", "/DESCRIPTION:description",
      "/USERNAME:domain\\user", "/PASSWORD:pwd", "/LOGFILE:filename", "/DEBUG", "/ALLOWSYSTEM", "/ALLOWCOREDUMPS",
      "/ADDUSER", "/REMOVEUSER", "/ADDGROUP:group", "/REMOVEGROUP:group", "/SETPRIVILEGES:privileges",
      "/REMOVEPRIVILEGES", "/SETFULLACCESS:paths", "/RESET", "/WRITECONFIG:pathandfilename", "/SHUTDOWNTRAYPROCESS",
      "/CREATECERTIFICATES:port"};
  const std::string text = zvStringToUtf8(zvCommandLineHelpText());
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A switch heading starts with a slash in the first column; indented description lines and
    // empty lines are passed over.
    if (!line.empty() && line[0] == '/') found.push_back(line);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_FALSE(found.empty());
  // /NOICON has to come last. It is taken off the list and checked with its description below,
  // where the text must also end without a closing line break.
  EXPECT_EQ(found.back(), "/NOICON");
  found.pop_back();
  EXPECT_EQ(found, headers);
  const std::string tail = "\r\n\r\n/NOICON\r\n  no tray icon and user interface";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(TzvServiceModeTest, InstanceNameAndRunModeSuffix) {
  const TzvStringArray old = zvCmdLineParams();
  TzvTestTempFolder temp("zvRunMode");
  // The folder name carries a colon and a backslash, and the path before it slashes, so the
  // instance name has to replace or drop all three separators.
  zvSetCmdLineParams({u"/CONFIG:" + temp.FileName(u"a:b\\c")});
  const TzvString name = CreateMutexName();
  EXPECT_EQ(name.find_first_of(u":\\/"), TzvString::npos) << zvStringToUtf8(name);
  zvSetCmdLineParams(old);
  EXPECT_EQ(TzvString(zvAppHomeSubPath), u"Zorvane4\\zvServer");
}

TEST(TzvServerLockTest, RefusalGoesToTheOSLogAndOutsideServiceModeToStandardError) {
  const TzvStringArray old = zvCmdLineParams();
  TzvTestTempFolder temp("zvServerLock");
  std::vector<TzvWinEventLogEntry> entries;
  const TzvWinEventLogTarget previous =
      zvSetWinEventLogTarget([&](const TzvWinEventLogEntry& aEntry) { entries.push_back(aEntry); });
  zvSetCmdLineParams({u"/CONFIG:" + temp.FileName(u"home")});
  // The lock is not given back within this test, so both attempts in the loop meet a folder that
  // is already taken, although the same process holds it.
  EXPECT_TRUE(zvTakeServerLockOrReport(false)) << "the first holder of the folder";
  for (const bool service : {false, true}) {
    entries.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zvTakeServerLockOrReport(service));
    const std::string err = testing::internal::GetCapturedStderr();
    // A service reports through the OS log alone; outside service mode the message also goes to
    // standard error. The log entry is expected in both rounds.
    EXPECT_EQ(err, service ? "" : "Another instance of Zorvane Server is already running\n");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].SourceName, u"System");
    EXPECT_EQ(entries[0].EventType, zvEventTypeError);
    EXPECT_EQ(entries[0].CategoryName, zvWinEventCategoryName(13)) << "\"default\"";
    ASSERT_FALSE(entries[0].Strings.empty());
    const TzvString line = entries[0].Strings[0];
    const TzvString refusal = zvServerLockRefusal;
    // Guards the subtraction below: the sizes are unsigned, and a line shorter than the refusal
    // would give a huge start position. Only the end is compared because the line may begin with
    // other text.
    ASSERT_GE(line.size(), refusal.size());
    EXPECT_EQ(line.substr(line.size() - refusal.size()), refusal) << "the line ends with the refusal";
  }
  // Another home folder is another instance.
  zvSetCmdLineParams({u"/CONFIG:" + temp.FileName(u"other")});
  EXPECT_TRUE(zvTakeServerLockOrReport(false));
  zvSetWinEventLogTarget(previous);
  zvSetCmdLineParams(old);
}
