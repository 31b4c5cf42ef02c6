// zvServer: the server executable. The program block chooses the run mode from the command line and from the way the
// process was started, takes the instance lock, runs the one-shot operations (service and account commands, help,
// tray closing, certificates) and otherwise runs the server in the foreground (/INTERACTIVE) or as the service that
// systemd started. SIGTERM and SIGINT end the main loop, after which the server is saved and taken down.
#include <unistd.h>

#include <cstdio>

#include "zvServiceApp.h"
#include "zvllCommandLine.h"
#include "zvllExceptionLog.h"
#include "zvllHomeFolder.h"
#include "zvplService.h"
#include "zvplThrowHook.h"
#include "zvpvPlatformImplementation.h"
#include "zvsrServerDataModule.h"
#include "zvsrJournalPrompt.h"
#include "zvsrServerManager.h"
#include "zvsrServiceCheck.h"
#include "zvsrWinEventLog.h"

ZV_DEFINE_THROW_INTERPOSER()

namespace {

void zvServerError(const TzvString& aText) {
  std::fprintf(stderr, "%s\n", zvStringToUtf8(aText).c_str());
  std::fflush(stderr);
}

int zvServerRunInteractive() {
  try {
    CreateTrayMutex();
  } catch (const std::exception& e) {
    zvServerError(zvUtf8ToString(e.what()));
    return 1;
  }
  zvInstallJournalPrompt(false);
  TzvServerRun run;
  try {
    run.Start();
  } catch (const std::exception& e) {
    zvServerError(u"The server could not be started: " + zvUtf8ToString(e.what()));
    return 1;
  }
  zvServerStartupReport(false);
  zvpvRunMainLoop();
  run.Stop();
  std::printf("Server stopped\n");
  std::fflush(stdout);
  return 0;
}

} // namespace

int main() {
  const bool service = zvplStartedBySystemd();
  if (service) zvSetRunningAsService(true);
  const bool interactive = zvFindCmdLineSwitch(u"INTERACTIVE");
  if (service)
    zvSetRunModeName(u"Service");
  else if (zvFindCmdLineSwitch(u"RUNAS"))
    zvSetRunModeName(u"RunAsAdmin");
  else
    zvSetRunModeName(interactive ? u"Interactive" : u"Tray");
  zvInstallRunModeSuffix();
  try {
    zvStartExceptionHook();
  } catch (const std::exception& e) {
    zvServerError(zvUtf8ToString(e.what()));
    return 1;
  }
  zvplInstallStopSignals([](int) { zvpvTerminate(); });

  if ((service || interactive) && !zvTakeServerLockOrReport(service)) return 1;
  if (service || interactive) {
    zvplRaiseOpenFileLimit();
    zvplHardenProcess(zvFindCmdLineSwitch(u"ALLOWCOREDUMPS"));
  }

  if (zvRunOneShotOperations()) return zvOneShotExitCode();

  if (!interactive) {
    zvServerError(u"The tray controller is not part of this build. Run the server in the foreground with "
                  u"/INTERACTIVE, or install it as a systemd service with /INSTALL (see /HELP).");
    return 2;
  }
  return zvServerRunInteractive();
}
