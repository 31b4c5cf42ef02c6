// The service front end: decides whether the process is a service start, carries out the command-line service and
// account operations (install, uninstall, start, stop through systemd; the account operations of the accounts layer)
// and runs the service itself (start handler, main loop, stop handler) with systemd's readiness protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "zvllSysUtils.h"

class TzvuiServerForm;
class TzvServiceApp;

// The server of this process: platform hooks, the start calls, the headless main form; and the way back. The service
// and the foreground server run the same paths.
class TzvServerRun {
public:
  TzvServerRun();
  ~TzvServerRun();
  TzvServerRun(const TzvServerRun&) = delete;
  TzvServerRun& operator=(const TzvServerRun&) = delete;
  // Builds the server and loads its settings; raises when that fails (everything made is undone first).
  void Start();
  // Saves, deactivates and frees the server; nothing when it does not run.
  void Stop();
  bool Running() const noexcept { return fForm != nullptr; }

private:
  std::unique_ptr<TzvuiServerForm> fForm;
  bool fStarted = false;
};

// The service: started by systemd, it builds the server in its start handler, reports READY=1, serves on the main
// loop until the loop ends (SIGTERM) and takes the server down in its stop handler, reporting STOPPING=1.
class TzvService {
public:
  explicit TzvService(TzvServiceApp* aOwner);
  ~TzvService();
  TzvService(const TzvService&) = delete;
  TzvService& operator=(const TzvService&) = delete;

  // Start handler, main loop, stop handler. Answers the process's exit code: 0, or 1 when the start failed.
  int Run();
  // The start handler: false when the server could not be started (the error is logged and reported).
  bool ServiceStart();
  void ServiceStop();

  // The status hook: while a start or stop handler runs, on its thread only and at most once every 2 seconds, asks
  // systemd for more time.
  void ReportStillBusy();

  // Replaceable for tests: the clock of the status hook (milliseconds) and the wait of /DEBUG.
  static std::function<uint64_t()>& Clock();
  static std::function<void(uint32_t aMs)>& Sleep();

  bool svcDoReportStatus = false;
  std::thread::id svcReportStatusThread;
  uint64_t svcReportStatusLastTime = 0;
  bool svcReportedOnce = false;

private:
  void svcBeginReports();
  void svcEndReports();
  TzvServiceApp* svcServiceApp;
  TzvServerRun svcServer;
};

class TzvServiceApp {
public:
  TzvServiceApp() = default;
  ~TzvServiceApp();

  // The whole decision and command run; true means the process has done its work and ends with ExitCode.
  bool CheckService(const TzvString& aName, const TzvString& aTitle, bool aHidden, bool aAllowSystem);
  // The command-line help text.
  static TzvString KnownParams();
  // A notification line on standard output.
  static void DoNotification(const TzvString& aText);

  // Appends one step line to the /LOGFILE: file (nothing without it).
  void Log(const TzvString& aLine);

  int ExitCode = 0;
  bool WasInstalled = false;
  bool saStarted = false;
  bool fLogging = false;
  std::function<void(TzvServiceApp* aServiceApp)> OnAfterStartup;
  TzvService* Service() const noexcept { return saService.get(); }
  // Clears what one run left (tests run several in one process).
  void Reset();

private:
  void saInstall(const TzvString& aServiceName, const TzvString& aDisplayName, TzvString aAccount);
  void saUninstall(const TzvString& aServiceName);
  TzvString fLogFile;
  std::unique_ptr<TzvService> saService;
};

// The one front end of the process.
TzvServiceApp& szvServiceApp();
// Whether this process runs the service (set by CheckService when it prepares the service).
bool zvServiceModeFlag();

// Prints where the server listens ("Listening on <protocol> <address>:<port>"), its home folder, how to stop it and
// where the first administrator password is (the password itself only on a terminal outside service mode). A listen
// address that could not be bound is said on standard error and in the OS log; answers those texts ("; " between
// them), empty when every listening transport started.
TzvString zvServerStartupReport(bool aService);

// ---- Service control through systemd ----

// The unit name of a service name: the name made an identifier, + ".service".
TzvString zvServiceUnitName(const TzvString& aServiceName);
// Whether the unit is known to systemd.
bool zvIsService(const TzvString& aName);
bool zvIsServiceRunning(const TzvString& aName);
// Whether this process was started as a service (the name is not used).
bool zvIsServiceStarting(const TzvString& aName);
// Start and stop; raise "zvServiceApp / start" ("stop") when systemctl fails.
void zvStartService(const TzvString& aName);
void zvStopService(const TzvString& aName);
