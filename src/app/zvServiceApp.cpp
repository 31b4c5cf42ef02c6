/*
 * Carries out the command-line service operations and runs the server as a systemd service.
 * CheckService reads the switches, then performs account operations, installs, removes, starts or
 * stops the unit through systemctl, or, on a start by systemd with no command, hands over to
 * TzvService::Run. Run goes through the start handler, the main loop and the stop handler; both
 * handlers drive a TzvServerRun, which owns the server form and undoes its start calls in reverse.
 * Failures of the commands travel as exceptions to the one catch block in CheckService, which
 * turns them into a message and ExitCode 1. The start-up report needs the data module, so it runs
 * only after TzvServerRun::Start has succeeded.
 */
#include "zvServiceApp.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "zvllAccounts.h"
#include "zvllCommandLine.h"
#include "zvllException.h"
#include "zvllHomeFolder.h"
#include "zvllNames.h"
#include "zvllOSError.h"
#include "zvplHomeFolder.h"
#include "zvplService.h"
#include "zvpvPlatformImplementation.h"
#include "zvsrJournalPrompt.h"
#include "zvsrServerDataModule.h"
#include "zvsrServerManager.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerUI.h"
#include "zvsrWinEventLog.h"
#include "zvtwWinsockTransport.h"

namespace {

// Raised only on the path where CheckService prepares a real service start; one-shot commands such
// as /INSTALL leave it false. Reset lowers it again.
bool gzvsaServiceMode = false;

// Cuts every character up to and including the space at both ends, so tabs and line ends go too.
// Text made only of such characters gives an empty string.
TzvString zvsaTrim(const TzvString& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= u' ')
    ++b;
  while (e > b && aText[e - 1] <= u' ')
    --e;
  return aText.substr(b, e - b);
}

bool zvsaSwitch(const char16_t* aName) {
  return zvFindCmdLineSwitch(aName);
}

// An absent parameter and one given without a value both come back empty, so callers can apply one
// default for both. Code that must tell them apart calls zvFindCmdLineParam itself, as saInstall
// does for /CONFIG.
TzvString zvsaParam(const char16_t* aName) {
  TzvString value;
  return zvFindCmdLineParam(aName, value) ? value : TzvString();
}

std::string zvsaUnit(const TzvString& aName) {
  return zvStringToUtf8(zvServiceUnitName(aName));
}

// A failing systemctl: its exit code names no operating-system error, so the message says what failed.
[[noreturn]] void zvsaSystemctlFailed(const TzvString& aOperation, int aCode) {
  // A negative code takes the route of the last operating-system error; a positive one is
  // systemctl's own exit code and goes into the text.
  if (aCode < 0) zvRaiseLastOSError(u"zvServiceApp / " + aOperation, 0);
  throw Exception(u"zvServiceApp / " + aOperation + u": systemctl ended with exit code " + zvIntToDecStr(aCode));
}

void zvsaSystemctl(const TzvString& aOperation, const std::vector<std::string>& aArgs) {
  const int rc = zvplRunSystemctl(aArgs);
  if (rc != 0) zvsaSystemctlFailed(aOperation, rc);
}

// Account operations: a result other than 0 raises the operating-system error with the operation's name.
void zvsaCheck(int32_t aResult, const TzvString& aOperation) {
  // The result is itself the error code, so the exception is built from it and not from errno.
  if (aResult == 0) return;
  throw zvCreateOSErrorFor<EzvBaseException>(aResult, 0, std::u16string_view(), u"zvServiceApp / " + aOperation);
}

std::vector<TzvString> zvsaCommaList(const TzvString& aText) {
  std::vector<TzvString> result;
  size_t start = 0;
  // The comparison includes the end of the text, where substr is still valid, so the item after
  // the last comma is looked at too. For "a, ,b" the starts are 0, 2 and 4 and the result is "a"
  // and "b"; an empty text takes one round and gives an empty list.
  while (start <= aText.size()) {
    size_t end = aText.find(u',', start);
    if (end == TzvString::npos) end = aText.size();
    TzvString item = zvsaTrim(aText.substr(start, end - start));
    if (!item.empty()) result.push_back(item);
    start = end + 1;
  }
  return result;
}

// A Yes/No question on the terminal; without one the answer is No.
bool zvsaConfirm(const TzvString& aQuestion) {
  if (!zvpvTerminalPresent()) return false;
  return zvpvMessageDlg(aQuestion, TzvMsgDlgType::mtConfirmation, mbYes | mbNo, 0) == 0;
}

void zvsaMessage(const TzvString& aText) {
  std::fprintf(stderr, "%s\n", zvStringToUtf8(aText).c_str());
  std::fflush(stderr);
}

// Whether the user (by name; empty: root) may write the folder, or create it in its nearest existing parent.
bool zvsaUserMayWrite(const std::string& aFolder, const std::string& aUser) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!aUser.empty()) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // An unknown user and a failed lookup both count as "may not write", so an installation with
    // such an account and /CONFIG is refused.
    if (::getpwnam_r(aUser.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
  }
  // Root is not held back by the permission bits, so they are not looked at.
  if (uid == 0) return true;
  std::filesystem::path p(aFolder);
  struct stat st;
  // Climbs until something exists: for /srv/zv/data with only /srv present, the bits of /srv
  // decide, because the missing folders would have to be created there. The walk ends at "/",
  // whose parent is itself, or at a relative path with no parent left.
  while (::stat(p.c_str(), &st) != 0) {
    if (!p.has_parent_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
  // Exactly one set of bits decides, as in the kernel: owner first, then group, then others. An
  // owner without the write bit is refused even when the group or others may write, so these tests
  // must not be merged into one.
  if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_gid == gid) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

// A listening transport that did not start: said once on the terminal (standard error) and in the OS log, with the
// OS reason; outside service mode the data module tries again every 10 s. Answers the text without the hint.
TzvString zvsaListenFailure(TzvWinsockTransport* aTransport, const TzvString& aError, bool aService) {
  // An empty address list is shown as "*".
  TzvString addresses = aTransport->ListenAddresses().Count() == 0 ? TzvString(u"*")
                                                                   : aTransport->ListenAddresses().CommaText();
  const TzvString failure = u"Could not listen on TCP/IPv4 " + addresses + u" port " +
                            zvIntToDecStr(aTransport->Port()) + u": " + aError;
  // Two texts are kept: this one may gain the retry hint for the terminal and the log, while the
  // plain failure is returned and ends up in the service's status line.
  TzvString text = failure;
  if (!aService) text += u" (trying again every 10 s; set ListenAddresses or Port in the work settings file)";
  zvsaMessage(text);
  // The log entry is an extra; a failure to deliver it must not break off the start-up report of a
  // server that is already running.
  try {
    TzvWinEventLogEntry entry;
    entry.SourceName = u"zvServer";
    entry.EventType = zvEventTypeError;
    entry.Strings.push_back(text);
    zvWinEventLogDeliver(entry);
  } catch (...) {
  }
  return failure;
}

} // namespace

bool zvServiceModeFlag() { return gzvsaServiceMode; }

namespace {
// When this process started (its static objects were made): files written since were written by this start.
const std::filesystem::file_time_type gzvsaProcessStart = std::filesystem::file_time_type::clock::now();
} // namespace

// What a user needs after the start: where the server listens, its folder, how to stop it, where the first
// administrator password is.
TzvString zvServerStartupReport(bool aService) {
  TzvString failures;
  // The module is used without a null test, so the report may run only after TzvServerRun::Start
  // has returned normally.
  TdmServer* module = dmServer();
  for (const TzvdmPartRow& row : zvdmPartTable()) {
    auto* transport = dynamic_cast<TzvWinsockTransport*>(module->Part(row.Name));
    if (transport == nullptr) continue;
    if (!transport->Active()) {
      const TzvString error =
          module->Server() != nullptr ? module->Server()->StartError(transport) : TzvString();
      // An inactive transport counts as a failure only when the server recorded a start error for
      // it; without one it is passed over silently. Two failures come out as "first; second".
      if (!error.empty()) failures += (failures.empty() ? u"" : u"; ") + zvsaListenFailure(transport, error, aService);
      continue;
    }
    TzvStringList addresses;
    transport->GetBoundAddresses(addresses);
    for (int32_t i = 0; i < addresses.Count(); ++i)
      std::printf("Listening on TCP/IPv4 %s:%u\n", zvStringToUtf8(addresses.Get(i)).c_str(),
                  static_cast<unsigned>(transport->Port()));
    const TzvString warning = zvPlainListenWarning(transport->EffectiveListenAddresses());
    if (!warning.empty()) std::printf("Warning: %s\n", zvStringToUtf8(warning).c_str());
  }
  const std::string home = zvStringToUtf8(zvAppHomeDirectory(zvAppHomeSubPath));
  std::printf("Home folder: %s\n", home.c_str());
  if (const TzvString notice = zvAppHomeNotice(); !notice.empty()) std::printf("%s\n", zvStringToUtf8(notice).c_str());
  if (TzvServerEngine* engine = module->ServerEngine())
    for (const TzvString& folder : zvDataFolderList(engine->DataFolders()))
      std::printf("Data folder: %s\n", zvStringToUtf8(folder).c_str());
  if (aService) {
    // Works out the name as CheckService does, with the default when /SERVICENAME is absent or
    // empty, so the printed stop command names the unit that saInstall wrote.
    TzvString name;
    if (!zvFindCmdLineParam(u"SERVICENAME", name) || name.empty()) name = zvDefaultServiceName;
    std::printf("Stop the service with: systemctl stop %s\n", zvStringToUtf8(zvServiceUnitName(name)).c_str());
  } else {
    std::printf("Stop the server with Ctrl-C (or SIGTERM).\n");
  }
  // The folder is joined without a separator, so the home path has to end with one.
  const std::string passwordFile = home + "$SYSTEM/initial-admin-password";
  std::error_code ec;
  if (std::filesystem::is_regular_file(passwordFile, ec)) {
    std::printf("The first password of the user \"Administrator\" is in %s (readable by its owner only).\n",
                passwordFile.c_str());
    // Shown on the terminal only by the start that made it; later starts say where it is.
    const auto written = std::filesystem::last_write_time(passwordFile, ec);
    // All conditions must hold: foreground run, standard output on a terminal, a readable file
    // time, and a file written since this process started. The terminal test keeps the password
    // out of redirected output, and the time test keeps later starts from showing it again.
    if (!aService && ::isatty(STDOUT_FILENO) == 1 && !ec && written >= gzvsaProcessStart) {
      std::ifstream in(passwordFile);
      std::string password;
      std::getline(in, password);
      std::printf("Password: %s\n", password.c_str());
    }
  }
  std::fflush(stdout);
  return failures;
}


// ---- TzvServerRun ----------------------------------------------------------------------------------------------------

TzvServerRun::TzvServerRun() = default;
// Defined here because destroying the unique_ptr needs the complete TzvuiServerForm, which the
// header only declares. Calling Stop makes leaving the scope enough to take the server down.
TzvServerRun::~TzvServerRun() { Stop(); }

void TzvServerRun::Start() {
  // A second Start on a running server does nothing, so the platform reference and the start calls
  // are not taken twice.
  if (fForm != nullptr) return;
  zvpvPlatformAddRef();
  zvServerStart();
  // Set before the form is made: if its constructor throws, Stop finds fForm empty but still
  // undoes the steps above.
  fStarted = true;
  try {
    // The form opens the system database (home + "$SYSTEM") and makes the data module with its security monitor.
    fForm = std::make_unique<TzvuiServerForm>();
  } catch (...) {
    Stop();
    throw;
  }
}

void TzvServerRun::Stop() {
  // The form goes first, because it works on the data module and the started server that are freed
  // below. The rest runs in the reverse order of Start.
  fForm.reset();
  if (!fStarted) return;
  // Cleared before the teardown, so a later call, such as the one from the destructor after an
  // explicit Stop, finds nothing left to undo.
  fStarted = false;
  dmServerFree();
  zvServerStop();
  zvpvPlatformRelease();
}

// ---- TzvService --------------------------------------------------------------------------------------------------

std::function<uint64_t()>& TzvService::Clock() {
  // Uses the steady clock, so a change of the system time cannot stretch or shorten the interval
  // in ReportStillBusy. The function is returned by reference, and assigning to it replaces the
  // clock for the whole process.
  static std::function<uint64_t()> clock = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  return clock;
}

std::function<void(uint32_t)>& TzvService::Sleep() {
  static std::function<void(uint32_t)> sleep = [](uint32_t aMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(aMs));
  };
  return sleep;
}

TzvService::TzvService(TzvServiceApp* aOwner) : svcServiceApp(aOwner) {
  // Registers a plain pointer to this object, which is why the class is not copyable and the
  // destructor has to withdraw the callback.
  zvSetServiceStillBusyCallback([](void* aService) { static_cast<TzvService*>(aService)->ReportStillBusy(); }, this);
}

TzvService::~TzvService() {
  // The callback is withdrawn before the server stops, so the teardown cannot call back into an
  // object that is being destroyed.
  zvClearServiceStillBusyCallback();
  svcServer.Stop();
}

// Opens the reporting window for the calling thread. The flag is raised last, because
// ReportStillBusy tests it before it looks at the other fields.
void TzvService::svcBeginReports() {
  svcReportStatusThread = std::this_thread::get_id();
  svcReportedOnce = false;
  svcDoReportStatus = true;
}

void TzvService::svcEndReports() {
  svcDoReportStatus = false;
  svcReportStatusThread = std::thread::id();
}

void TzvService::ReportStillBusy() {
  if (!svcDoReportStatus || std::this_thread::get_id() != svcReportStatusThread) return;
  const uint64_t now = Clock()();
  // The first report of a window goes out whatever the stored time is, since that may stem from an
  // earlier window. After a report at 5000 ms, a call at 6999 is dropped (1999 elapsed) and one at
  // 7000 is sent.
  if (svcReportedOnce && now - svcReportStatusLastTime < 2000) return;
  svcReportedOnce = true;
  svcReportStatusLastTime = now;
  // The value is in microseconds, so each message asks for 30 seconds, far more than the 2 seconds
  // after which the next one may follow.
  zvplNotify("EXTEND_TIMEOUT_USEC=30000000");
}

bool TzvService::ServiceStart() {
  svcBeginReports();
  // Closes the reporting window on every way out, including the early return and an exception.
  struct TEnd {
    TzvService* s;
    ~TEnd() { s->svcEndReports(); }
  } end{this};
  svcServiceApp->Log(u"Start service");
  // Set on entry to the handler, so it says that a start was attempted and not that the server is
  // up.
  svcServiceApp->saStarted = true;
  if (zvsaSwitch(u"DEBUG")) Sleep()(15000);
  zvplNotify("STATUS=Loading the settings and starting the modules");
  try {
    svcServer.Start();
  } catch (const std::exception& e) {
    // The reason goes to the step log, the event log and systemd's status line. READY=1 is not
    // sent on this path, and false makes Run answer exit code 1.
    const TzvString text = u"The server could not be started: " + zvUtf8ToString(e.what());
    svcServiceApp->Log(text);
    TzvWinEventLog::WriteWinLogEntry(u"System", text, 1, TzvLogPriority::lpError, u"default", 0, 268435455);
    zvplNotify("STATUS=" + zvStringToUtf8(text));
    return false;
  }
  // The status names every listen address that could not be bound: the service runs, but not where it should.
  const TzvString failures = zvServerStartupReport(true);
  zvplNotify("STATUS=Serving" + (failures.empty() ? std::string() : "; " + zvStringToUtf8(failures)));
  // Sent only after the server is built and the report is done, since systemd treats a notify-type
  // unit as started from this message on. A listen failure does not hold it back; the status then
  // reads "Serving; Could not listen on ...".
  zvplNotify("READY=1");
  svcServiceApp->Log(u"started");
  // Runs after READY=1 but still inside the reporting window, so a long callback can go on asking
  // for time.
  if (svcServiceApp->OnAfterStartup) svcServiceApp->OnAfterStartup(svcServiceApp);
  return true;
}

// Also runs after a failed start. TzvServerRun::Start has then already undone its work, so
// stopping the server does nothing and only the notifications and log lines remain.
void TzvService::ServiceStop() {
  svcBeginReports();
  struct TEnd {
    TzvService* s;
    ~TEnd() { s->svcEndReports(); }
  } end{this};
  zvplNotify("STOPPING=1");
  zvplNotify("STATUS=Stopping");
  svcServiceApp->Log(u"Unhook");
  svcServiceApp->Log(u"zvFreeAndNil");
  svcServer.Stop();
  svcServiceApp->Log(u"Stopped");
}

int TzvService::Run() {
  if (!ServiceStart()) {
    ServiceStop();
    return 1;
  }
  // Blocks until the loop is told to end; the stop signal handler installed in main does that
  // through zvpvTerminate.
  zvpvRunMainLoop();
  ServiceStop();
  return 0;
}

// ---- TzvServiceApp -----------------------------------------------------------------------------------------------

TzvServiceApp& szvServiceApp() {
  static TzvServiceApp app;
  return app;
}

TzvServiceApp::~TzvServiceApp() = default;

void TzvServiceApp::Reset() {
  // Destroying the old service here, before another CheckService builds a new one, keeps the
  // callback intact: the destructor withdraws the registered callback, which would otherwise be
  // the one its successor had just set. OnAfterStartup is not touched by a reset.
  saService.reset();
  ExitCode = 0;
  WasInstalled = false;
  saStarted = false;
  fLogging = false;
  fLogFile.clear();
  gzvsaServiceMode = false;
}

void TzvServiceApp::Log(const TzvString& aLine) {
  if (!fLogging) return;
  // The file is opened and closed for each line, so the steps logged so far are kept if the
  // process ends abruptly. A file that cannot be opened raises nothing; the line is lost.
  std::ofstream out(zvStringToUtf8(fLogFile), std::ios::app | std::ios::binary);
  const std::time_t now = std::time(nullptr);
  struct tm t;
  ::localtime_r(&now, &t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &t);
  out << stamp << zvStringToUtf8(aLine) << '\n';
}

void TzvServiceApp::DoNotification(const TzvString& aText) {
  std::printf("%s\n", zvStringToUtf8(aText).c_str());
  std::fflush(stdout);
}

// The text is kept by hand: a switch added to CheckService does not show up in the help until it
// is entered here.
TzvString TzvServiceApp::KnownParams() {
  return u"/HELP, /?\r\n    shows this help\r\n"
         u"/INTERACTIVE\r\n    runs the server in the foreground (Ctrl-C or SIGTERM stops it)\r\n"
         u"/INSTALL\r\n    installs the server as a systemd service\r\n"
         u"/LOCALSYSTEMACCOUNT\r\n    with /INSTALL: the service runs as root (implies /ALLOWSYSTEM)\r\n"
         u"/UNINSTALL\r\n    stops and removes the service\r\n"
         u"/START\r\n    starts the installed service\r\n"
         u"/STOP\r\n    stops the service; with /INTERACTIVE the server ends right after its start-up\r\n"
         u"/NOSTART\r\n    with /INSTALL: does not offer to start the service\r\n"
         u"/SILENT\r\n    no questions and no notifications\r\n"
         u"/SERVICENAME:name\r\n    the service's name (default ZVDBServerV4); also selects the data folder\r\n"
         u"/CONFIG:folder\r\n    the home folder: settings, users, logs and the work settings file "
         u"zvServer.zvdbworksettings ([TCPIPv4Transport] Port_Value, ListenAddresses_Value); default "
         u"~/.local/share/Zorvane, /var/lib/zorvane for the service\r\n"
         u"/DISPLAYNAME:name\r\n    the service's display name\r\n"
         u"/DESCRIPTION:description\r\n    the service's description\r\n"
         u"/USERNAME:domain\\user\r\n    the Linux user the service runs as (a domain form is refused)\r\n"
         u"/PASSWORD:pwd\r\n    not used on this system; ignored with a warning\r\n"
         u"/LOGFILE:filename\r\n    writes each step of the service operations to the file\r\n"
         u"/DEBUG\r\n    the service waits 15 seconds before it starts\r\n"
         u"/ALLOWSYSTEM\r\n    allows the service to run as root\r\n"
         u"/ALLOWCOREDUMPS\r\n    keeps core files possible (by default the server's memory never goes into one)\r\n"
         u"/ADDUSER\r\n    creates the user account (not supported on this system)\r\n"
         u"/REMOVEUSER\r\n    deletes the user account (not supported on this system)\r\n"
         u"/ADDGROUP:group\r\n    adds the user to a local group (not supported on this system)\r\n"
         u"/REMOVEGROUP:group\r\n    removes the user from a local group (not supported on this system)\r\n"
         u"/SETPRIVILEGES:privileges\r\n    grants account rights (not supported on this system)\r\n"
         u"/REMOVEPRIVILEGES\r\n    with :privileges revokes account rights (not supported on this system)\r\n"
         u"/SETFULLACCESS:paths\r\n    gives the user full access to the paths (not supported on this system)\r\n"
         u"/RESET\r\n    only with /INTERACTIVE: ignores the stored settings\r\n"
         u"/WRITECONFIG:pathandfilename\r\n    only with /INTERACTIVE: exports the settings to an INI file\r\n"
         u"/SHUTDOWNTRAYPROCESS\r\n    closes the tray controllers; exclusive\r\n"
         u"/CREATECERTIFICATES:port\r\n    creates a self-signed certificate for localhost and 127.0.0.1, trusts it "
         u"and binds it to the HTTPS port (default 443); with /REPLACEBINDINGS it replaces a binding to another "
         u"certificate; exclusive\r\n";
}

bool TzvServiceApp::CheckService(const TzvString& aName, const TzvString& aTitle, bool, bool aAllowSystem) {
  ExitCode = 0;
  // Has to come first, since Log writes nothing until a non-empty file name is known.
  fLogging = zvFindCmdLineParam(u"LOGFILE", fLogFile) && !fLogFile.empty();
  Log(u"CheckService");
  TzvString displayName = zvsaParam(u"DISPLAYNAME");
  if (displayName.empty()) displayName = aTitle;
  TzvString serviceName = zvsaParam(u"SERVICENAME");
  if (serviceName.empty()) serviceName = aName;
  TzvString account = zvsaParam(u"USERNAME");
  TzvString ignored;
  if (zvFindCmdLineParamOptional(u"PASSWORD", ignored))
    zvsaMessage(u"Warning: /PASSWORD: is not used on this system and is ignored; a password on the command line is "
                u"visible to every local user.");
  zvWipeString(ignored);

  // /INTERACTIVE outranks all the commands below: with /INSTALL or /STOP beside it, nothing is
  // done here and false lets the caller run the foreground server.
  if (zvsaSwitch(u"INTERACTIVE")) return false;

  const bool install = zvsaSwitch(u"INSTALL"), uninstall = zvsaSwitch(u"UNINSTALL"), start = zvsaSwitch(u"START"),
             stop = zvsaSwitch(u"STOP"), silent = zvsaSwitch(u"SILENT");
  TzvString group, removeGroup, privileges, removePrivileges, paths;
  const bool addUser = zvsaSwitch(u"ADDUSER"), removeUser = zvsaSwitch(u"REMOVEUSER");
  const bool addGroup = zvFindCmdLineParam(u"ADDGROUP", group);
  const bool removeGroupGiven = zvFindCmdLineParam(u"REMOVEGROUP", removeGroup);
  const bool setPrivileges = zvFindCmdLineParam(u"SETPRIVILEGES", privileges);
  const bool removePrivilegesGiven = zvFindCmdLineParam(u"REMOVEPRIVILEGES", removePrivileges);
  const bool setFullAccess = zvFindCmdLineParam(u"SETFULLACCESS", paths);
  const bool accountOps =
      addUser || removeUser || addGroup || removeGroupGiven || setPrivileges || removePrivilegesGiven || setFullAccess;

  // With no command there is work only if systemd started the process; otherwise false hands the
  // decision back to the caller.
  if (!install && !start && !stop && !uninstall && !accountOps) {
    if (!zvIsServiceStarting(serviceName)) return false;
    Log(u"check for LocalSystem");
    // A service start as root needs one of three permissions: the caller's argument, /ALLOWSYSTEM
    // or /LOCALSYSTEMACCOUNT. Without one the process ends with code 1 before any service object
    // exists.
    if (!aAllowSystem && !zvsaSwitch(u"ALLOWSYSTEM") && !zvsaSwitch(u"LOCALSYSTEMACCOUNT") &&
        zvplEffectiveUser() == 0) {
      Log(u"can't start as LocalSystem");
      TzvWinEventLog::WriteWinLogEntry(u"System",
                                       u"can't start as LocalSystem: the service runs as root without /ALLOWSYSTEM",
                                       1, TzvLogPriority::lpError, u"default", 0, 268435455);
      ExitCode = 1;
      return true;
    }
  }

  Log(u"init service");
  // Having no command here means a service start, as the other case has already returned. The
  // one-shot commands must not mark the process as a service.
  if (!install && !start && !stop && !uninstall && !accountOps) {
    gzvsaServiceMode = true;
    zvSetRunningAsService(true);
  }
  zvInstallJournalPrompt(true);
  // Made for the commands as well, but constructing it only registers the callback; the server
  // itself is built in Run.
  saService = std::make_unique<TzvService>(this);

  try {
    Log(u"check cmdline");
    // The account operations run in this fixed order, and the first one that fails raises, so
    // neither the later ones nor an installation on the same command line are carried out.
    if (addUser) {
      Log(u"Add user");
      zvsaCheck(AddUserAccount(account, TzvString(), u"."), u"AddUserAccount");
    }
    if (removeUser) {
      Log(u"Remove user");
      zvsaCheck(DeleteUserAccount(account, u"."), u"DeleteUserAccount");
    }
    if (addGroup) {
      Log(u"Add user to group");
      zvsaCheck(AddToLocalGroup(account, group, u"."), u"AddToLocalGroup");
    }
    if (removeGroupGiven) {
      Log(u"Remove user from group");
      zvsaCheck(RemoveFromLocalGroup(account, removeGroup, u"."), u"RemoveFromLocalGroup");
    }
    if (setPrivileges) {
      Log(u"Set user privileges");
      for (const TzvString& p : zvsaCommaList(privileges))
        zvsaCheck(AddPrivilege(account, p), u"AddPrivilege");
    }
    if (removePrivilegesGiven) {
      Log(u"Remove user privileges");
      for (const TzvString& p : zvsaCommaList(removePrivileges))
        zvsaCheck(RemovePrivilege(account, p), u"RemovePrivilege");
    }
    if (setFullAccess) {
      Log(u"Set access rights");
      for (const TzvString& p : zvsaCommaList(paths))
        zvsaCheck(SetAccessRights(p, account, 0x10000000), u"SetAccessRights");
    }
    // Without this return a pure account command would reach the run step below with all four
    // service switches false and start serving.
    if (accountOps && !install && !uninstall && !start && !stop) return true;

    if (install) {
      Log(u"Install service");
      // Takes precedence over /USERNAME: the account is emptied, which means root. With /SILENT
      // and no user name the question is skipped and the account stays empty as well.
      if (zvsaSwitch(u"LOCALSYSTEMACCOUNT")) account.clear();
      else if (zvsaTrim(account).empty() && !silent) {
        // The account dialog on the terminal; without one (or at the end of input) nothing is installed.
        if (!zvpvTerminalPresent()) return true;
        zvpvTerminalWrite(u"User account for Service\n"
                          u"The Linux user the service runs as. Leave it empty to run as root, which needs "
                          u"/ALLOWSYSTEM to serve.\nUser name: ");
        TzvString line;
        if (zvpvTerminalReadLine(line, zvplNoLimit) != 1) return true;
        account = zvsaTrim(line);
      }
      saInstall(serviceName, displayName, zvsaTrim(account));
      Log(u"Install service done");
    }
    if (uninstall) {
      Log(u"un-Install service");
      saUninstall(serviceName);
    }
    Log(u"run service");
    // /INSTALL with /START enters this branch and does nothing in it, because the start follows
    // after the try block. /START without /INSTALL takes the other branch. A start by systemd has
    // all four switches false and reaches Run, the only call here that serves.
    if (install || !start) {
      if (stop) {
        zvStopService(serviceName);
        if (!silent) DoNotification(u"The service has been stopped.");
      } else if (!install && !uninstall) {
        ExitCode = saService->Run();
        return true;
      }
    } else {
      if (!zvIsService(serviceName)) {
        zvsaMessage(u"The service doesn't exist.");
        return true;
      }
      zvStartService(serviceName);
      if (!silent) DoNotification(u"The service has been started.");
    }
  } catch (const std::exception& e) {
    ExitCode = 1;
    TzvString text = zvUtf8ToString(e.what());
    // Only this exception type carries an operating-system error code, so the hint about root
    // appears for refused access and not for a plain systemctl exit code.
    const auto* base = dynamic_cast<const EzvBaseException*>(&e);
    if (base != nullptr && (base->OSError() == EACCES || base->OSError() == EPERM))
      text += u"\nAccess was denied: run the command as root (for example with sudo).";
    zvsaMessage(text);
    return true;
  }

  if (WasInstalled && install && !zvsaSwitch(u"NOSTART") && zvIsService(serviceName)) {
    if (start || zvsaConfirm(u"Do you want to start the service now?")) {
      try {
        zvStartService(serviceName);
      } catch (const std::exception& e) {
        // The installation is complete by now, so a failed start is only reported; the unit stays
        // and ExitCode is not changed.
        zvsaMessage(u"Error running service:" + zvUtf8ToString(e.what()));
      }
    }
  }
  return true;
}

void TzvServiceApp::saInstall(const TzvString& aServiceName, const TzvString& aDisplayName, TzvString aAccount) {
  if (aAccount.find(u'\\') != TzvString::npos)
    throw Exception(u"zvServiceApp / Install: the account must be a Linux user name, not \"domain\\user\": " + aAccount);
  TzvplServiceUnit unit;
  const TzvString description = zvsaParam(u"DESCRIPTION");
  unit.Description = zvStringToUtf8(description.empty() ? aDisplayName : description);
  unit.User = zvStringToUtf8(aAccount);
  const std::string exe = zvplExecutablePath();
  // The service name is always written into the command line, even the default one, so the started
  // process resolves the same name as the installer.
  unit.ExecStart = {exe, "/ServiceName:" + zvStringToUtf8(aServiceName)};
  TzvString config;
  if (zvFindCmdLineParam(u"CONFIG", config)) {
    std::string folder = zvStringToUtf8(config);
    // The unit needs an absolute path: "data" becomes the executable's folder followed by "data",
    // and an empty value becomes that folder itself. The parts are joined directly, so the folder
    // has to end with a separator.
    if (folder.empty() || folder[0] != '/') folder = zvplExecutableFolder() + folder;
    // Checked before anything is written, so a refused folder leaves no unit behind. An empty user
    // stands for root and passes.
    if (!zvsaUserMayWrite(folder, unit.User))
      throw Exception(u"zvServiceApp / Install: the service's user cannot write the folder " + zvUtf8ToString(folder));
    unit.ExecStart.push_back("/CONFIG:" + folder);
    unit.HomeFolder = folder;
  }
  // Both switches end up as /ALLOWSYSTEM in the unit; without it CheckService would refuse the
  // later start as root.
  if (zvsaSwitch(u"ALLOWSYSTEM") || zvsaSwitch(u"LOCALSYSTEMACCOUNT")) unit.ExecStart.push_back("/ALLOWSYSTEM");
  std::string text, error;
  if (!zvplBuildServiceUnit(unit, text, error)) throw Exception(u"zvServiceApp / Install: " + zvUtf8ToString(error));
  const std::string unitName = zvsaUnit(aServiceName);
  const int rc = zvplWriteUnitFile(zvplUnitFolder() + "/" + unitName, text);
  if (rc != 0) throw zvCreateOSErrorFor<EzvBaseException>(rc, 0, std::u16string_view(), u"zvServiceApp / Install");
  // systemd has to read the new unit file before it can be enabled, so the reload comes first.
  zvsaSystemctl(u"daemon-reload", {"daemon-reload"});
  zvsaSystemctl(u"enable", {"enable", unitName});
  // Reached only when every step above succeeded; CheckService offers to start the service only
  // then.
  WasInstalled = true;
}

void TzvServiceApp::saUninstall(const TzvString& aServiceName) {
  const std::string unitName = zvsaUnit(aServiceName);
  // /SILENT stops a running service without asking. If the answer is No, the process keeps running
  // while its unit is removed.
  if (zvIsServiceRunning(aServiceName) &&
      (zvsaSwitch(u"SILENT") || zvsaConfirm(u"The service is running. Do you want to stop it now?")))
    zvStopService(aServiceName);
  // Must come before the file is deleted, because systemctl reads the unit's install section to
  // find the links it has to remove.
  zvsaSystemctl(u"disable", {"disable", unitName});
  const std::string path = zvplUnitFolder() + "/" + unitName;
  // A file that is already gone is the wanted result, so ENOENT is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    zvRaiseLastOSError(u"zvServiceApp / Uninstall", 0);
  zvsaSystemctl(u"daemon-reload", {"daemon-reload"});
}

// ---- service control --------------------------------------------------------------------------------------------

TzvString zvServiceUnitName(const TzvString& aServiceName) {
  // The characters systemd allows in a unit name, less "\" and ":" (escapes and specifier look-alikes).
  static const TzvCharSet allowed =
      zvMakeCharSet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.");
  // The allowed set has no "/", which matters because saInstall and saUninstall append the result
  // to the unit folder to form a path.
  return zvMakeValidIdent(aServiceName, allowed) + u".service";
}

bool zvIsService(const TzvString& aName) {
  std::string out;
  const int rc = zvplRunSystemctl({"show", "--property=LoadState", "--value", zvsaUnit(aName)}, &out);
  // Success alone proves nothing: systemctl show also ends with 0 for an unknown unit and prints
  // "not-found", so the printed state has to be compared below.
  if (rc != 0) return false;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out == "loaded";
}

bool zvIsServiceRunning(const TzvString& aName) {
  // Any other result, including a unit that is still activating or has failed, or a systemctl that
  // could not be run, counts as not running.
  return zvplRunSystemctl({"is-active", "--quiet", zvsaUnit(aName)}) == 0;
}

bool zvIsServiceStarting(const TzvString&) {
  return zvplStartedBySystemd();
}

void zvStartService(const TzvString& aName) {
  // systemctl waits for the start job to finish, so a normal return means systemd counts the unit
  // as started.
  zvsaSystemctl(u"start", {"start", zvsaUnit(aName)});
}

void zvStopService(const TzvString& aName) {
  zvsaSystemctl(u"stop", {"stop", zvsaUnit(aName)});
}
