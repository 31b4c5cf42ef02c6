// The server executable as a child process: run modes, the instance lock, the stop by signal and the service's
// notifications. Every child runs on a private folder under the build folder, with a deadline on every wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zvllDataMessages.h"
#include "zvsrServerProcessSupport.h"

#ifndef ZV_SERVER_PROGRAM
#error "ZV_SERVER_PROGRAM names the zvServer program of the build"
#endif

namespace {

// The exception log's file for a run mode, read as UTF-8.
std::string zvsptExceptionLog(const std::string& aHome, const std::string& aMode) {
  for (const auto& entry : std::filesystem::directory_iterator(aHome)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("zvServerException", 0) == 0 && name.size() > aMode.size() + 5 &&
        name.substr(name.size() - aMode.size() - 5) == "_" + aMode + ".log")
      return zvsptUtf16File(entry.path().string());
  }
  return std::string();
}

} // namespace

class TzvServerProcessTest : public ::testing::Test {
protected:
  TzvsptFolder Folder;
};

TEST_F(TzvServerProcessTest, OneShotsAndTheMissingTrayController) {
  {
    TzvsptChild help(Folder);
    ASSERT_TRUE(help.Start({"/HELP"}));
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(help.Out().find("/HELP, /?\r\n"), std::string::npos) << help.Out();
    EXPECT_NE(help.Out().find("\r\n\r\n/NOICON\r\n  no tray icon and user interface"), std::string::npos);
  }
  for (const std::vector<std::string>& params :
       {std::vector<std::string>{}, std::vector<std::string>{"/INTERACTIVE:x"}, std::vector<std::string>{"/RESET"}}) {
    TzvsptChild tray(Folder);
    ASSERT_TRUE(tray.Start(params));
    EXPECT_EQ(tray.Wait(), 2) << tray.Err();
    EXPECT_NE(tray.Err().find("tray controller is not part of this build"), std::string::npos) << tray.Err();
  }
  TzvsptChild close(Folder);
  ASSERT_TRUE(close.Start({"/SHUTDOWNTRAYPROCESS"}));
  EXPECT_EQ(close.Wait(), 0);
}

TEST_F(TzvServerProcessTest, InstanceLockPerHomeFolder) {
  const std::string home1 = Folder.Home("one"), home2 = Folder.Home("two");
  TzvsptChild first(Folder), second(Folder), other(Folder), third(Folder);
  ASSERT_TRUE(first.Start({"-interactive", "/CONFIG:" + home1}));
  ASSERT_TRUE(first.WaitForOutput("Stop the server with")) << first.Err();
  // The same folder: refused with the text on standard error.
  ASSERT_TRUE(second.Start({"/INTERACTIVE", "/CONFIG:" + home1}));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Err().find("Another instance of Zorvane Server is already running"), std::string::npos)
      << second.Err();
  // Another folder runs beside it.
  ASSERT_TRUE(other.Start({"/INTERACTIVE", "/CONFIG:" + home2}));
  ASSERT_TRUE(other.WaitForOutput("Stop the server with")) << other.Err();
  EXPECT_EQ(other.Stop(SIGTERM), 0);
  // A killed holder leaves the lock to the next start.
  first.Kill();
  ASSERT_TRUE(third.Start({"/INTERACTIVE", "/CONFIG:" + home1}));
  ASSERT_TRUE(third.WaitForOutput("Stop the server with")) << third.Err();
  EXPECT_NE(third.Out().find("Home folder: " + home1 + "/"), std::string::npos) << third.Out();
  EXPECT_EQ(third.Stop(SIGTERM), 0);
}

TEST_F(TzvServerProcessTest, SignalsRunTheShutdownPath) {
  const std::string home = Folder.Home("home");
  for (const int sig : {SIGTERM, SIGINT}) {
    TzvsptChild server(Folder);
    ASSERT_TRUE(server.Start({"/INTERACTIVE", "/CONFIG:" + home}));
    ASSERT_TRUE(server.WaitForOutput("Stop the server with")) << server.Err();
    // A second signal while the first one's stop runs changes nothing.
    EXPECT_EQ(server.Stop(sig, /*aTwice=*/true), 0) << server.Err();
    EXPECT_NE(server.Out().find("Server stopped"), std::string::npos);
  }
  const std::string log = zvsptExceptionLog(home, "Interactive");
  EXPECT_NE(log.find("*** Server stopped ***"), std::string::npos) << "the run mode names the exception log";
}

// Malformed first messages from peers that never logged in are refusals the server expects: each closes its
// connection without an exception-log entry (no stack trace), and the server goes on to a clean stop. Each message is
// the 33-byte request that claims a 268,435,392-byte body compressed into one zlib byte.
TEST_F(TzvServerProcessTest, MalformedFirstMessagesLeaveNoStackTraces) {
  const uint16_t port = zvsptFreePort();
  ASSERT_NE(port, 0);
  const std::string home = Folder.Home("flood", port);
  TzvsptChild server(Folder);
  ASSERT_TRUE(server.Start({"/INTERACTIVE", "/CONFIG:" + home}));
  ASSERT_TRUE(server.WaitForOutput("Stop the server with")) << server.Err();
  TzvBaseHeader h;
  h.bhMsgType = 1;
  h.bhVersion = 2;
  h.bhLength = 33;
  h.bhCompressType = 1;
  h.bhUncompressedSize = 268435392;
  uint8_t claim[33];
  zvEncodeBaseHeader(h, claim);
  claim[32] = 0x78;
  for (int i = 0; i < 12; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << std::strerror(errno);
    ASSERT_EQ(ssize_t(sizeof claim), ::send(fd, claim, sizeof claim, MSG_NOSIGNAL));
    char b[64];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "closed by the server, not by the receive deadline";
    ::close(fd);
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Err();
  const std::string log = zvsptExceptionLog(home, "Interactive");
  EXPECT_NE(log.find("*** Server stopped ***"), std::string::npos);
  EXPECT_EQ(log.find("Damaged compressed data"), std::string::npos) << log.substr(0, 4000);
}

// Every thrown exception gets an entry in the exception log, a caught one too: a start and a stop on a new home
// folder, whose settings are all missing or at their defaults, leave the stop's mark and nothing else.
TEST_F(TzvServerProcessTest, AStartAndStopOnANewFolderLogNoException) {
  const std::string home = Folder.Home("fresh");
  TzvsptChild server(Folder);
  ASSERT_TRUE(server.Start({"/INTERACTIVE", "/STOP", "/CONFIG:" + home}));
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  const std::string log = zvsptExceptionLog(home, "Interactive");
  std::vector<std::string> classes;
  for (size_t at = log.find("\nException: "); at != std::string::npos; at = log.find("\nException: ", at + 1)) {
    const size_t from = at + 12, to = log.find_first_of("\r\n", from);
    classes.push_back(log.substr(from, to - from));
  }
  EXPECT_EQ(classes, std::vector<std::string>{"EzvZorvaneServerShutdown"}) << log.substr(0, 4000);
}

TEST_F(TzvServerProcessTest, InteractiveStopStartsLoadsSavesAndEnds) {
  const std::string home = Folder.Home("home");
  const std::string exported = Folder.Path() + "/export dir/settings.ini";
  std::filesystem::create_directories(Folder.Path() + "/export dir");
  TzvsptChild server(Folder);
  ASSERT_TRUE(server.Start({"/INTERACTIVE", "/STOP", "/CONFIG:" + home, "/WRITECONFIG:\"" + exported + "\""}));
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  EXPECT_TRUE(std::filesystem::exists(exported)) << "the INI export is written";
}

TEST_F(TzvServerProcessTest, ServiceStartedBySystemdNotifiesAndStops) {
  const std::string home = Folder.Home("service");
  TzvsptNotifySocket notify(Folder.Path() + "/notify");
  {
    TzvsptChild service(Folder);
    service.Env = {"INVOCATION_ID=0123456789abcdef", "NOTIFY_SOCKET=" + notify.Path()};
    ASSERT_TRUE(service.Start({"/CONFIG:" + home, "/ALLOWSYSTEM", "/LOGFILE:" + Folder.Path() + "/steps.log"}));
    ASSERT_TRUE(notify.WaitFor("READY=1")) << service.Err() << service.Out();
    ASSERT_TRUE(service.WaitForOutput("systemctl stop ZVDBServerV4.service")) << service.Out();
    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Err();
    ASSERT_TRUE(notify.WaitFor("STOPPING=1"));
    const std::vector<std::string> all = notify.All();
    EXPECT_NE(std::find_if(all.begin(), all.end(), [](const std::string& m) { return m.rfind("STATUS=", 0) == 0; }),
              all.end());
    const std::string steps = zvsptReadFile(Folder.Path() + "/steps.log");
    size_t at = 0;
    for (const char* step : {"CheckService", "check for LocalSystem", "init service", "check cmdline", "run service",
                             "Start service", "started", "Unhook", "zvFreeAndNil", "Stopped"}) {
      const size_t found = steps.find(std::string(" ") + step + "\n", at);
      ASSERT_NE(found, std::string::npos) << step << "\n" << steps;
      at = found + 1;
    }
    EXPECT_NE(zvsptExceptionLog(home, "Service").find("*** Server stopped ***"), std::string::npos);
  }
  if (::geteuid() == 0) {
    // As root without /ALLOWSYSTEM the service ends without serving.
    TzvsptNotifySocket notify2(Folder.Path() + "/notify2");
    TzvsptChild service(Folder);
    service.Env = {"INVOCATION_ID=0123456789abcdef", "NOTIFY_SOCKET=" + notify2.Path()};
    ASSERT_TRUE(service.Start({"/CONFIG:" + home, "/LOGFILE:" + Folder.Path() + "/root.log"}));
    EXPECT_EQ(service.Wait(), 1);
    EXPECT_NE(zvsptReadFile(Folder.Path() + "/root.log").find("can't start as LocalSystem"), std::string::npos);
    EXPECT_TRUE(notify2.All().empty());
  }
}

// A port that another process holds: the service still starts, and the status it reports with its readiness names the
// address and the OS reason (said on standard error once as well).
TEST_F(TzvServerProcessTest, ServiceStatusNamesAListenAddressThatCannotBeBound) {
  TzvsptPortBlocker blocker;
  ASSERT_NE(blocker.Port, 0);
  const std::string home = Folder.Home("taken", blocker.Port);
  TzvsptNotifySocket notify(Folder.Path() + "/notify");
  TzvsptChild service(Folder);
  service.Env = {"INVOCATION_ID=0123456789abcdef", "NOTIFY_SOCKET=" + notify.Path()};
  ASSERT_TRUE(service.Start({"/CONFIG:" + home, "/ALLOWSYSTEM"}));
  ASSERT_TRUE(notify.WaitFor("READY=1")) << service.Err() << service.Out();
  const std::string failure = "Could not listen on TCP/IPv4 127.0.0.1 port " + std::to_string(blocker.Port) + ": ";
  const std::vector<std::string> all = notify.All();
  const auto status = std::find_if(all.begin(), all.end(), [&](const std::string& m) {
    return m.rfind("STATUS=Serving; " + failure, 0) == 0;
  });
  ASSERT_NE(status, all.end()) << service.Err();
  EXPECT_NE(status->find(std::strerror(EADDRINUSE)), std::string::npos) << *status;
  const std::string err = service.Err();
  const size_t at = err.find(failure);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(failure, at + 1), std::string::npos) << err;
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Err();
}
