/*
 * Handles what a process settles around its start: its run mode name, its instance locks and the
 * commands that replace a normal run. The lock functions share one helper that turns a negative
 * result into an exception, which zvTakeServerLockOrReport in turn makes a log entry and a false
 * answer. The one-shot operations answer whether they did the work and leave their result in one
 * shared exit code, to be read after the chain has run.
 */
#include "zvsrServiceCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "zvServiceApp.h"
#include "zvllCommandLine.h"
#include "zvllExceptionLog.h"
#include "zvllHomeFolder.h"
#include "zvllOSError.h"
#include "zvplService.h"
#include "zvsrSelfSignedCert.h"
#include "zvsrServerManager.h"
#include "zvsrWinEventLog.h"

namespace {

TzvString gzvscRunModeName;
int gzvscExitCode = 0;

// Hands out the address of the global, so a name set after the source was installed is seen as
// well.
const TzvString* zvscSuffix() {
  return &gzvscRunModeName;
}

// The file name is appended directly, so the home directory must end with a separator. A negative
// result is an error number with its sign turned: -EWOULDBLOCK means another holder, while -13
// gives the failure text followed by "13".
void zvscTakeLock(const char* aFile, const char16_t* aRefusal, const char16_t* aFailure) {
  const std::string path = zvStringToUtf8(zvAppHomeDirectory(zvAppHomeSubPath)) + aFile;
  const int fd = zvplTakeInstanceLock(path);
  if (fd >= 0) return; // held until the process ends
  if (fd == -EWOULDBLOCK) throw Exception(aRefusal);
  throw Exception(TzvString(aFailure) + zvIntToDecStr(-fd));
}

} // namespace

void zvSetRunModeName(const TzvString& aName) { gzvscRunModeName = aName; }
const TzvString& zvRunModeName() { return gzvscRunModeName; }
void zvInstallRunModeSuffix() { zvSetExceptionLogSuffixSource(&zvscSuffix); }

// Replaces character for character: "/var/zv/" becomes "_var_zv_".
TzvString CreateMutexName() {
  TzvString name = zvAppHomeDirectory(zvAppHomeSubPath);
  for (char16_t& c : name)
    if (c == u':' || c == u'\\' || c == u'/') c = u'_';
  return name;
}

void CreateServerMutex() {
  zvscTakeLock("Server__.lock", zvServerLockRefusal, u"Could not create server mutex, error code: ");
}

void CreateTrayMutex() {
  zvscTakeLock("Tray__.lock", zvTrayLockRefusal, u"Could not create tray icon mutex, error code: ");
}

// A refused lock and a lock that could not be made are treated alike: both are reported and answer
// false.
bool zvTakeServerLockOrReport(bool aService) {
  try {
    CreateServerMutex();
    return true;
  } catch (const std::exception& e) {
    const TzvString text = zvUtf8ToString(e.what());
    TzvWinEventLog::WriteWinLogEntry(u"System", text, 1, TzvLogPriority::lpError, u"default", 0, 268435455);
    if (!aService) {
      std::fprintf(stderr, "%s\n", e.what());
      std::fflush(stderr);
    }
    return false;
  }
}

bool CheckService() {
  // The service front end decides alone whether the service may run as root: the unit of a /SILENT install without an
  // account runs as root and must not serve without /ALLOWSYSTEM.
  const bool done = szvServiceApp().CheckService(u"ZVDBServerV4", u"Zorvane Server V4", true, false);
  // Taken over even when the answer is false. CreateCertificates sets no code of its own, so after
  // it the process ends with this one.
  gzvscExitCode = szvServiceApp().ExitCode;
  return done;
}

TzvString zvCommandLineHelpText() {
  return TzvServiceApp::KnownParams() + u"\r\n" + u"/NOICON\r\n  no tray icon and user interface";
}

bool ShowCommandLineHelp() {
  if (!zvFindCmdLineSwitch(u"HELP") && !zvFindCmdLineSwitch(u"?")) return false;
  const std::string text = zvStringToUtf8(zvCommandLineHelpText());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputs("\r\n", stdout);
  std::fflush(stdout);
  gzvscExitCode = 0;
  return true;
}

bool CloseTrayIcon() {
  // There is no tray controller in this build, so there is nothing to close; the switch still ends the process.
  if (!zvFindCmdLineSwitch(u"SHUTDOWNTRAYPROCESS")) return false;
  gzvscExitCode = 0;
  return true;
}

bool CreateCertificates() {
  TzvString port;
  if (!zvFindCmdLineParamOptional(u"CREATECERTIFICATES", port)) return false;
  try {
    // Without a port, 443 is used. Clamping comes before the narrowing cast, so 70000 becomes
    // 65535 instead of wrapping round to 4464.
    const int32_t value = port.empty() ? 443 : zvStrToInt(port);
    zvCreateLocalhostCertificates(static_cast<uint16_t>(std::clamp<int32_t>(value, 0, 65535)),
                                  zvFindCmdLineSwitch(u"REPLACEBINDINGS"));
  } catch (const std::exception& e) {
    TzvServiceApp::DoNotification(u"Certificate creation failed, error: " + zvUtf8ToString(e.what()));
    // After a failure the answer is false, the same as when the switch was not given; only the
    // notification tells the two apart.
    return false;
  }
  TzvServiceApp::DoNotification(u"Certificates for localhost and 127.0.0.1 successfully created.");
  return true;
}

int zvOneShotExitCode() { return gzvscExitCode; }

bool zvRunOneShotOperations() {
  // Clears the code of an earlier run before the first operation can set a new one.
  gzvscExitCode = 0;
  return CheckService() || ShowCommandLineHelp() || CloseTrayIcon() || CreateCertificates();
}
