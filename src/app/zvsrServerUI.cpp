/*
 * Brings the server up and takes it down around the life of one form object. The constructor opens
 * the system database, then asks the data module for the manager, then loads or creates the
 * settings. fuiShutDown is the way back for both the destructor and a failed constructor: save,
 * deactivate, free the manager, let the storage go. Two flags remember which process-wide steps
 * this form took itself, so that only those are undone.
 */
#include "zvsrServerUI.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "zvllCommandLine.h"
#include "zvllHomeFolder.h"
#include "zvplHomeFolder.h"
#include "zvpvPlatformImplementation.h"
#include "zvsrSecurityMonitorLogIn.h"
#include "zvsrSystemStorage.h"

namespace {

// Uses the non-throwing overload: a missing or unreadable path, or a folder of that name, simply
// answers false.
bool zvuiFileExists(const TzvString& aName) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(zvStringToUtf8(aName)), ec);
}

} // namespace

// Callers assign through the reference. Only opening reads it; closing goes by the form's own
// flags, so a change during a form's life does not disturb its end.
bool& TzvuiServerForm::UseSystemDatabase() {
  static bool use = true;
  return use;
}

TzvuiServerForm::TzvuiServerForm() {
  const TzvString home = zvAppHomeDirectory(zvAppHomeSubPath);
  fSystemDatabaseFolder = home + u"$SYSTEM";
  try {
    fuiOpenSystemDatabase();
    // The engine's default data folder, owner-only, made at the first start.
    const std::filesystem::path data(zvStringToUtf8(home + u"Data"));
    std::error_code ec;
    // True only when the folder was made just now, so the permissions of an existing folder stay
    // as they are. Errors land in ec and do not stop the start.
    if (std::filesystem::create_directory(data, ec))
      std::filesystem::permissions(data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    TzvServerManager* server = dmServer()->Server();
    if (server == nullptr) throw Exception(u"The server manager could not be made");
    LoadSettingsClick();
  } catch (...) {
    // A failed start takes down what it brought up; the settings are not saved (they may be what failed).
    fuiShutDown(false);
    // A constructor that throws gets no destructor call, so the shutdown above is the only one for
    // this object.
    throw;
  }
  if (!zvFindCmdLineSwitch(u"NOICON") && !zvRunningAsService() && zvFindCmdLineSwitch(u"STOP")) zvpvTerminate();
}

TzvuiServerForm::~TzvuiServerForm() { fuiShutDown(true); }

// A start that failed early may have no data module or manager yet, hence the checks. Saving and
// deactivating are caught separately, so a failed save does not keep the parts from being
// deactivated.
void TzvuiServerForm::fuiShutDown(bool aSave) noexcept {
  TzvServerManager* server = dmServerExists() ? dmServer()->Server() : nullptr;
  if (server != nullptr) {
    try {
      if (aSave && server->AutoSaveConfig()) server->SaveSettings(fConfigFileName, nullptr);
    } catch (const std::exception&) {
    }
    try {
      server->DeActivateAll();
    } catch (const std::exception&) {
    }
    server->ClearCredentials();
    server->Free();
  }
  // Outside the null check, because the storage may have been started without a manager ever being
  // made.
  fuiCloseSystemDatabase();
}

void TzvuiServerForm::fuiOpenSystemDatabase() {
  if (!UseSystemDatabase()) return;
  // The folder can only be set while the system database is closed; one left open must be this folder.
  if (zvSystemServerEngine() != nullptr && zvSystemDatabaseFolder() != fSystemDatabaseFolder)
    throw Exception(u"The system database is open in another folder: " + zvSystemDatabaseFolder());
  zvSystemStorageStart();
  // Set right after the start, so that a failure in the following steps still leads to the stop.
  fStorageStarted = true;
  zvSetSystemDatabaseFolder(fSystemDatabaseFolder);
  // The data module makes the "Users" part only when the monitor's class is registered.
  if (TzvRegisterableComponent::FindRegisteredClass(u"TzvSecurityMonitor") == nullptr) {
    TzvRegisterableComponent::RegisterClass<TzvSecurityMonitor>();
    fRegisteredMonitor = true;
  }
}

void TzvuiServerForm::fuiCloseSystemDatabase() noexcept {
  if (fRegisteredMonitor) TzvRegisterableComponent::UnregisterClass<TzvSecurityMonitor>();
  fRegisteredMonitor = false;
  if (!fStorageStarted) return;
  // Cleared before the stop, so a refused stop is not tried again.
  fStorageStarted = false;
  try {
    // Refuses while a session is left on the system database; the process then keeps it open to its end.
    zvSystemStorageStop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

TzvString TzvuiServerForm::InitFileName() {
  std::filesystem::path exe(zvplExecutablePath());
  exe.replace_extension(".init");
  return zvUtf8ToString(exe.string());
}

// The length check keeps a lone quote from counting as both ends: it comes back unchanged, while
// two quotes give an empty text.
TzvString TzvuiServerForm::StripQuotes(const TzvString& aValue) {
  if (aValue.size() >= 2 && aValue.front() == u'"' && aValue.back() == u'"') return aValue.substr(1, aValue.size() - 2);
  return aValue;
}

void TzvuiServerForm::ActivateAllModulesClick() {
  TdmServer* module = dmServer();
  if (module->ServerSettings() != nullptr && module->ServerSettings()->ResetsStatsOnActivate())
    module->Server()->ClearAllStats();
  module->Server()->ActivateAll();
}

void TzvuiServerForm::ActivateAllButOffByDefault() {
  // The destructor enables the held parts again on every way out, exceptions included, and before
  // LoadSettingsClick saves. The method counts on ActivateAll passing over disabled parts.
  struct THeld {
    std::vector<TzvStateComponent*> Parts;
    ~THeld() {
      for (TzvStateComponent* part : Parts) part->SetEnabled(true);
    }
  } held;
  TdmServer* module = dmServer();
  // Names without a matching part are skipped, and parts already disabled are not held, so they
  // stay disabled afterwards.
  for (const TzvString& name : zvdmOffByDefault())
    if (auto* part = dynamic_cast<TzvStateComponent*>(module->Part(name)); part != nullptr && part->Enabled()) {
      part->SetEnabled(false);
      held.Parts.push_back(part);
    }
  ActivateAllModulesClick();
}

void TzvuiServerForm::LoadSettingsClick() {
  TzvServerManager* server = dmServer()->Server();
  fConfigFileName = TzvBaseServer::WorkSettingsFileName();
  const bool interactive = zvFindCmdLineSwitch(u"INTERACTIVE");
  bool exists = zvuiFileExists(fConfigFileName) || server->HasSettings(fConfigFileName);
  // Treating the settings as missing leads to the first-start path below, whose save then
  // overwrites them.
  if (exists && interactive && zvFindCmdLineSwitch(u"RESET")) exists = false;
  if (exists) {
    server->LoadSettings(fConfigFileName, nullptr);
    TzvString target;
    if (interactive && zvFindCmdLineParam(u"WRITECONFIG", target) && !target.empty())
      server->SaveSettings(StripQuotes(target), nullptr);
    return;
  }
  const TzvString init = InitFileName();
  if (zvuiFileExists(init))
    server->LoadSettings(init, nullptr);
  else
    ActivateAllButOffByDefault();
  // Reached only when the load or activation above did not throw, so a failed first start writes
  // no work settings.
  server->SaveSettings(fConfigFileName, nullptr);
}
