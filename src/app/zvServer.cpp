// zvServer: the server executable. The program block chooses the run mode from the command line and from the way the
// process was started, takes the instance lock, runs the one-shot operations (service and account commands, help,
// tray closing, certificates) and otherwise runs the server in the foreground (/INTERACTIVE) or as the service that
// systemd started. SIGTERM and SIGINT end the main loop, after which the server is saved and taken down.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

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
#include "zvtwWinsockTransport.h"

ZV_DEFINE_THROW_INTERPOSER()

namespace {

void zvServerError(const TzvString& aText) {
  std::fprintf(stderr, "%s\n", zvStringToUtf8(aText).c_str());
  std::fflush(stderr);
}

// What a user needs after the start: where the server listens, its folder, how to stop it, where the first
// administrator password is.
void zvServerStartupReport(bool aService) {
  TdmServer* module = dmServer();
  for (const TzvdmPartRow& row : zvdmPartTable()) {
    auto* transport = dynamic_cast<TzvWinsockTransport*>(module->Part(row.Name));
    if (transport == nullptr || !transport->Active()) continue;
    TzvStringList addresses;
    transport->GetBoundAddresses(addresses);
    for (int32_t i = 0; i < addresses.Count(); ++i)
      std::printf("Listening on TCP/IPv4 %s:%u\n", zvStringToUtf8(addresses.Get(i)).c_str(),
                  static_cast<unsigned>(transport->Port()));
  }
  const std::string home = zvStringToUtf8(zvAppHomeDirectory(zvAppHomeSubPath));
  std::printf("Home folder: %s\n", home.c_str());
  if (aService) {
    TzvString name;
    if (!zvFindCmdLineParam(u"SERVICENAME", name) || name.empty()) name = zvDefaultServiceName;
    std::printf("Stop the service with: systemctl stop %s\n", zvStringToUtf8(zvServiceUnitName(name)).c_str());
  } else {
    std::printf("Stop the server with Ctrl-C (or SIGTERM).\n");
  }
  const std::string passwordFile = home + "initial-admin-password";
  std::error_code ec;
  if (std::filesystem::is_regular_file(passwordFile, ec)) {
    std::printf("The first password of the user \"Administrator\" is in %s (readable by its owner only).\n",
                passwordFile.c_str());
    if (!aService && ::isatty(STDOUT_FILENO) == 1) {
      std::ifstream in(passwordFile);
      std::string password;
      std::getline(in, password);
      std::printf("Password: %s\n", password.c_str());
    }
  }
  std::fflush(stdout);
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

  if (service || interactive) {
    try {
      CreateServerMutex();
    } catch (const std::exception& e) {
      const TzvString text = zvUtf8ToString(e.what());
      TzvWinEventLog::WriteWinLogEntry(u"System", text, 1, TzvLogPriority::lpError, u"default", 0, 268435455);
      if (!service) zvServerError(text);
      return 1;
    }
  }

  if (zvRunOneShotOperations()) return zvOneShotExitCode();

  if (!interactive) {
    zvServerError(u"The tray controller is not part of this build. Run the server in the foreground with "
                  u"/INTERACTIVE, or install it as a systemd service with /INSTALL (see /HELP).");
    return 2;
  }
  return zvServerRunInteractive();
}
