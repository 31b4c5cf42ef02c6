/*
 * Loads and saves the settings of the server engine and the components that depend on it, starts
 * and stops them in bulk, and checks the administrator's log-in. Most operations take a new list
 * from ModuleList, walk it and free it when the scope ends. A load reads the component sections
 * first and only then lets bsApplyActiveStates start what was saved as active. Starts that fail
 * are kept in bsStartErrors, which StartError reads and bsSaveComponent consults, so the order
 * load, start, save matters. The store behind a load or save is the settings table or an INI file,
 * chosen by file name and by whether the table is new. Loading and saving need a linked engine and
 * return at once without one.
 */
#include "zvsrServerManager.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "zvllHomeFolder.h"
#include "zvllSettings.h"
#include "zvllStreams.h"
#include "zvllTransport.h"
#include "zvplHomeFolder.h"
#include "zvsrServerEngine.h"
#include "zvtwWinsockTransport.h"

namespace {

// An owner that is null or not a component becomes a null pointer in the cast, and the manager is
// then made without an owner.
TzvObject* zvsrCreateServerManager(TzvObject* aOwner) {
  return new TzvServerManager(dynamic_cast<TzvComponent*>(aOwner));
}

// Per-client objects never take part in the module list.
const std::vector<TzvString>& zvsrModuleIgnoreClasses() {
  static const std::vector<TzvString> list{u"TzvSession", u"TzvDatabase", u"TzvCursor"};
  return list;
}

const char16_t zvsrOpenWorkFileError[] =
    u"Can't open old work settings file. Please delete it and restart the server.";

// The message of the exception being handled.
TzvString zvsrCurrentExceptionText() {
  // Rethrows the current exception to sort it by type, so this may be called only inside a catch
  // block: with no exception in flight the bare throw ends the process. An exception of an unknown
  // type gives an empty text.
  try {
    throw;
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return zvUtf8ToString(e.what());
  } catch (...) {
    return TzvString();
  }
}

// The section a component's settings are stored under: its name, else its class name.
TzvString zvsrSectionName(TzvComponent* aComponent) {
  // Load, save and describe must all take the section name from here, or settings would be written
  // under one name and looked up under another. Two unnamed components of the same class get the
  // same section name.
  return aComponent->Name().empty() ? TzvString(aComponent->ClassName()) : aComponent->Name();
}

using TzvsrListHolder = std::unique_ptr<TzvIterationList, void (*)(TzvIterationList*)>;
// Takes over a list from ModuleList and releases it through Free at the end of the scope, also
// when an exception leaves it.
TzvsrListHolder zvsrHoldList(TzvIterationList* aList) {
  return TzvsrListHolder(aList, [](TzvIterationList* l) {
    if (l != nullptr) l->Free();
  });
}

// Calls Free on an object when the scope ends. It can be copied by the language's rules, and a
// copy would free the object a second time, so build it in place as a local and don't pass it on.
template <class T> struct TzvsrFreeGuard {
  T* Object;
  ~TzvsrFreeGuard() {
    if (Object != nullptr) Object->Free();
  }
};

std::filesystem::path zvsrPath(const TzvString& aFileName) { return std::filesystem::path(zvStringToUtf8(aFileName)); }

} // namespace

// The base class has no creator function in its class info; only TzvServerManager below names one.
ZV_DEFINE_CLASSINFO(TzvBaseServer, TzvComponentClassInfo,
                    (u"TzvBaseServer", &TzvComponent::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvServerManager, TzvComponentClassInfo,
                    (u"TzvServerManager", &TzvBaseServer::zvClassInfo, &zvsrCreateServerManager, nullptr));

// The volatile pointer keeps the compiler from dropping writes to memory that is not read again.
// The zeroes must be written before clear, which sets the size to 0 and would leave the loop
// nothing to do.
void zvWipeString(TzvString& aValue) noexcept {
  volatile char16_t* p = aValue.data();
  for (size_t i = 0; i < aValue.size(); ++i) p[i] = 0;
  aValue.clear();
}

// The state of one pass over a list: Failures counts each failure, while Reported lets only the
// first reach bsOnError.
struct TzvBaseServer::TzvBulkRun {
  bool Reported = false;
  int32_t Failures = 0;
};

TzvBaseServer::TzvBaseServer(TzvComponent* aOwner)
    : TzvComponent(aOwner), bsServerConfig(nullptr, [](TzvDBServerConfiguration* c) {
        if (c != nullptr) c->Free();
      }) {
  // The file name must be set before the configuration is made, because the configuration receives
  // it in its constructor. The storage itself is not asked for here but by EnsureStorage in
  // LoadSettings and SaveSettings.
  bsInitialize();
  bsSettingsFileName = WorkSettingsFileName();
  bsServerConfig.reset(new TzvDBServerConfiguration(bsSettingsFileName));
}

// Repeats the wipe of BeforeDestruction, which does nothing on strings that are already empty, and
// covers an object destroyed without that call.
TzvBaseServer::~TzvBaseServer() { ClearCredentials(); }

void TzvBaseServer::BeforeDestruction() {
  ClearCredentials();
  TzvComponent::BeforeDestruction();
}

// Derives the name from the running executable: "/opt/bin/server.bin" is cut to "server.bin" and
// becomes "server.zvdbworksettings" in the application's home directory. The join adds no
// separator, so the directory text has to end with one.
TzvString TzvBaseServer::WorkSettingsFileName() {
  std::filesystem::path exe(zvplExecutablePath());
  exe = exe.filename();
  exe.replace_extension(".zvdbworksettings");
  return zvAppHomeDirectory(zvAppHomeSubPath) + zvUtf8ToString(exe.string());
}

void TzvBaseServer::SetUsername(const TzvString& aValue) {
  // The old text is wiped before the assignment, which may move the string to a new buffer and
  // leave the old one behind unwiped. The argument must not refer to the field itself, since it
  // would be emptied before it is copied. SetPassword follows the same order.
  zvWipeString(bsUserName);
  bsUserName = aValue;
}

void TzvBaseServer::SetPassword(const TzvString& aValue) {
  zvWipeString(bsPassword);
  bsPassword = aValue;
}

void TzvBaseServer::ClearCredentials() noexcept {
  zvWipeString(bsUserName);
  zvWipeString(bsPassword);
}

// ---- links ---------------------------------------------------------------------------------------------------------

void TzvBaseServer::bsSetServerEngine(TzvBaseServerEngine* aValue) {
  // Setting the same engine again returns early, so the link is not made twice. The link is what
  // lets HandleNotification clear the pointer when the engine goes away; bsSetSQLEngine works the
  // same way.
  if (aValue == bsServerEngine) return;
  if (bsServerEngine != nullptr) UnlinkComponent(bsServerEngine);
  bsServerEngine = aValue;
  if (aValue != nullptr) LinkComponent(aValue);
}

void TzvBaseServer::bsSetSQLEngine(TzvComponent* aValue) {
  if (aValue == bsSQLEngine) return;
  if (bsSQLEngine != nullptr) UnlinkComponent(bsSQLEngine);
  bsSQLEngine = aValue;
  if (aValue != nullptr) LinkComponent(aValue);
}

void TzvBaseServer::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  if (aNotifyOp == zvnoUnlink && aSender != nullptr) {
    // Two separate tests, so a component linked in both roles is forgotten in both.
    if (aSender == bsServerEngine) bsServerEngine = nullptr;
    if (aSender == bsSQLEngine) bsSQLEngine = nullptr;
  }
  // The base class sees the notification in every case. The save that may follow passes on only
  // the sender, so one section is written and not the whole list.
  TzvComponent::HandleNotification(aSender, aNotifyOp, aData);
  // A dependent's configuration changed (an alias added, changed or deleted through a session): keep it at once.
  if (aNotifyOp == zvnoConfigurationChanged && aSender != nullptr && bsAutoSaveConfig && !Destroying())
    SaveSettings(bsSettingsFileName, aSender);
}

// ---- module list ---------------------------------------------------------------------------------------------------

TzvIterationList* TzvBaseServer::ModuleList() {
  // The caller owns the result. Without an engine it is an empty list and not null, so
  // SecurityMonitor and ClearAllStats can loop without testing for an engine.
  if (bsServerEngine == nullptr) return new TzvIterationList();
  return bsServerEngine->IterateDependentsEx(zvsrModuleIgnoreClasses());
}

TzvAbstractSecurityMonitor* TzvBaseServer::SecurityMonitor() {
  auto list = zvsrHoldList(ModuleList());
  // The loop does not stop at the first match, so the last monitor in the list wins: with A before
  // B the result is B. Without a monitor it is null.
  TzvAbstractSecurityMonitor* result = nullptr;
  for (int32_t i = 0; i < list->Count(); ++i)
    if (auto* m = dynamic_cast<TzvAbstractSecurityMonitor*>(list->Components(i))) result = m;
  return result;
}

bool TzvBaseServer::IsServerActive() {
  // An active engine alone is not enough: at least one transport must be active too, so an engine
  // running with all its transports stopped counts as inactive.
  if (bsServerEngine == nullptr || !bsServerEngine->Active()) return false;
  auto list = zvsrHoldList(ModuleList());
  for (int32_t i = 0; i < list->Count(); ++i)
    if (auto* t = dynamic_cast<TzvBaseTransport*>(list->Components(i)); t != nullptr && t->Active()) return true;
  return false;
}

// The flag is worked out in bsLoadEngineSection; without an engine the answer is false whatever
// the flag holds.
bool TzvBaseServer::bsGetSecureServer() { return bsServerEngine != nullptr && bsIsSecure; }

// ---- work settings -------------------------------------------------------------------------------------------------

bool TzvBaseServer::HasSettings(const TzvString&) {
  // The file name plays no part: the question is whether the settings table exists, not whether it
  // has rows. A database that can't be opened counts as having no settings.
  try {
    std::unique_ptr<TzvSystemDatabaseAccess> db = zvOpenSystemDatabase();
    return db != nullptr && db->TableExists(zvSystemSettingsTableName);
  } catch (const std::exception&) {
    return false;
  }
}

void TzvBaseServer::bsLoadEngineSection(TzvBaseServerConfiguration& aStore) {
  TzvsrFreeGuard<TzvBaseComponentConfiguration> config{aStore.GetComponentConfiguration(zvsrSectionName(bsServerEngine))};
  // The engine loads its own options before anything else is read, because the fallback below asks
  // the engine for them.
  bsServerEngine->DoLoadConfig(*config.Object);
  // Kept for bsApplyActiveStates, which hands the name to each transport before its start.
  bsServerName = zvSettingValueText(config.Object->GetValue(u"ServerName", TzvVariant(TzvString())));
  // A section without any options (an INI file written by hand with other sections only) leaves the engine's
  // options as they were; the secure flag then follows them, so the log-in check guards what the engine enforces.
  if (config.Object->GetValue(u"OptionsCount", TzvVariant()).IsEmpty() &&
      config.Object->GetValue(u"NewOptionsLogic", TzvVariant()).IsEmpty()) {
    auto* engine = dynamic_cast<TzvServerEngine*>(bsServerEngine);
    bsIsSecure = engine != nullptr && engine->Options().Has(TzvServerEngineOption::seoIsSecure);
    return;
  }
  // The options are stored as a count and numbered entries starting at 1. With OptionsCount = 2,
  // Options1 and Options2 are read, and the flag is set when either is "seoIsSecure". A count that
  // is not a number becomes 0, the loop doesn't run and the flag ends false.
  int32_t count = 0;
  if (!zvTryStrToInt(zvSettingValueText(config.Object->GetValue(u"OptionsCount", TzvVariant(int32_t(0)))), count))
    count = 0;
  bool secure = false;
  for (int32_t k = 1; k <= count; ++k) {
    const TzvString value =
        zvSettingValueText(config.Object->GetValue(u"Options" + zvIntToDecStr(k), TzvVariant(TzvString())));
    if (value == u"seoIsSecure") secure = true;
  }
  bsIsSecure = secure;
}

void TzvBaseServer::bsForceInactive(TzvStateComponent* aComponent) noexcept {
  // Two separate try blocks, so a failure to enable does not keep the state change from being
  // tried. Nothing may escape: the function is noexcept, and its callers are already handling
  // another exception. If the first call succeeds, the component is left enabled.
  try {
    aComponent->SetEnabled(true);
  } catch (...) {
  }
  try {
    aComponent->ChangeState(TzvState::zvsInactive);
  } catch (...) {
  }
}

void TzvBaseServer::bsApplyActiveStates(TzvIterationList& aList) {
  for (int32_t i = 0; i < aList.Count(); ++i) {
    auto* component = dynamic_cast<TzvStateComponent*>(aList.Components(i));
    if (component == nullptr) continue;
    if (auto* transport = dynamic_cast<TzvBaseTransport*>(component)) transport->SetServerName(bsServerName);
    // Only a Winsock transport that the settings want active qualifies, and only when the process
    // is not a service. The wish is read before the start is attempted.
    const bool retry = !zvRunningAsService() && dynamic_cast<TzvWinsockTransport*>(component) != nullptr &&
                       component->SavedActive();
    // Drops the error of an earlier load, so StartError tells only about the latest attempt.
    bsStartErrors.erase(component);
    try {
      // Failures are caught for each component, so one that can't start doesn't keep the rest of
      // the list from starting.
      component->SwitchToSavedActive();
    } catch (const Exception& e) {
      bsStartErrors[component] = e.Message();
      bsForceInactive(component);
    } catch (const std::exception& e) {
      bsStartErrors[component] = zvUtf8ToString(e.what());
      bsForceInactive(component);
    }
    // Tests the resulting state and not the exception, so a transport that stayed inactive without
    // throwing is handed to the retry handler as well.
    if (retry && !component->Active() && bsOnRetryTransport) bsOnRetryTransport(component);
  }
}

TzvString TzvBaseServer::StartError(TzvStateComponent* aComponent) const {
  // Empty text means that no failure is recorded. bsSaveComponent asks for the entry itself
  // instead, so a failure with an empty message still counts there.
  const auto it = bsStartErrors.find(aComponent);
  return it == bsStartErrors.end() ? TzvString() : it->second;
}

void TzvBaseServer::LoadSettings(const TzvString& aFileName, TzvComponent*) {
  if (bsServerEngine == nullptr) return;
  // Has to come before any reading: the answer decides below whether an INI file replaces the
  // table as source, and whether the result is saved at the end.
  const bool fresh = bsServerConfig->EnsureStorage();
  auto list = zvsrHoldList(ModuleList());

  std::error_code ec;
  const std::filesystem::path path = zvsrPath(aFileName);
  if (!aFileName.empty() && std::filesystem::exists(path, ec)) {
    std::ifstream file(path, std::ios::binary);
    char first = 0;
    // A file that exists but is empty or can't be read ends the load here, as no first byte can be
    // had to tell the two forms apart.
    if (!file || !file.get(first)) throw Exception(zvsrOpenWorkFileError);
    // A first byte below 10 marks the streamed form; text starts higher, for example "[" with 91.
    // The cast matters where char is signed: the byte 239, which begins a UTF-8 byte order mark,
    // would otherwise read as -17 and be taken for a stream.
    if (static_cast<unsigned char>(first) < 10) {
      // The old streamed form: every component's block in one collection stream.
      const uintmax_t size = std::filesystem::file_size(path, ec);
      // The size is checked before the buffer is allocated. An error in asking for the size is
      // treated like a file that is too large.
      if (ec || size > static_cast<uintmax_t>(zvMaxSettingsFileSize)) throw Exception(zvsrOpenWorkFileError);
      std::vector<char> bytes(static_cast<size_t>(size));
      // The test above has consumed one byte, so reading starts again from the front.
      file.seekg(0);
      if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw Exception(zvsrOpenWorkFileError);
      TzvMemoryStream stream;
      if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
      // Writing leaves the position at the end, where the reader would find nothing.
      stream.SetPosition(0);
      {
        TzvReader reader(stream);
        list->LoadSetttingsFromStream(reader);
      }
      bsApplyActiveStates(*list);
      if (fresh) SaveSettings(aFileName, nullptr);
      return;
    }
  }

  // The work settings live in the settings table, except on the first load after the table was made: then a work
  // settings file in INI form, when there is one, is read and copied into the table below.
  std::unique_ptr<TzvINIServerConfiguration, void (*)(TzvINIServerConfiguration*)> ini(
      nullptr, [](TzvINIServerConfiguration* c) {
        if (c != nullptr) c->Free();
      });
  // A borrowed pointer to whichever store is in use; the ini holder or bsServerConfig keeps the
  // ownership.
  TzvBaseServerConfiguration* store = bsServerConfig.get();
  // The table is read only for the work settings file name and only when it is not new. Another
  // file name, or a new table, reads the INI file.
  if (aFileName != bsSettingsFileName || fresh) {
    ini.reset(new TzvINIServerConfiguration(aFileName));
    store = ini.get();
  }
  bsLoadEngineSection(*store);
  for (int32_t i = 0; i < list->Count(); ++i) {
    TzvComponent* component = list->Components(i);
    try {
      TzvsrFreeGuard<TzvBaseComponentConfiguration> config{store->GetComponentConfiguration(zvsrSectionName(component))};
      // The settings table keeps no descriptions (an INI file does, and describing would rewrite its sections).
      if (store == bsServerConfig.get()) bsDescribeComponent(*store, component);
      // One failing section ends the load before bsApplyActiveStates is reached. The sections read
      // before it stay loaded in their components.
      component->DoLoadConfig(*config.Object);
    } catch (const std::exception&) {
      // The texts the administrator sees stand alone, without the component's prefix.
      throw Exception(u"Error loading " + component->DisplayName() +
                      u" settings. Please delete the settings file and restart the server\r\r" +
                      zvsrCurrentExceptionText());
    }
  }
  bsApplyActiveStates(*list);
  // Saving has to follow the start attempts: bsSaveComponent looks in bsStartErrors to keep a
  // component that failed to start marked as active.
  if (fresh) SaveSettings(aFileName, nullptr);
}

// The store learns the component's settings (which of them are passwords) before the component's section is written,
// and the settings table before it is read too: a password is stored encoded and must be read back decoded, or every
// load and save would encode the encoded text again (the stored text grew with every restart).
void TzvBaseServer::bsDescribeComponent(TzvBaseServerConfiguration& aStore, TzvComponent* aComponent) {
  TzvSettings settings;
  aComponent->GetConfigSettings(settings);
  aStore.EnsureComponentConfiguration(zvsrSectionName(aComponent), settings);
}

void TzvBaseServer::bsSaveComponent(TzvBaseServerConfiguration& aStore, TzvComponent* aComponent) {
  // Gets the section, describes it and then lets the component write into it.
  TzvsrFreeGuard<TzvBaseComponentConfiguration> config{aStore.GetComponentConfiguration(zvsrSectionName(aComponent))};
  bsDescribeComponent(aStore, aComponent);
  aComponent->SaveConfig(*config.Object);
  // A component whose start at the last load failed (a port taken) is still meant to run: saving it as inactive
  // would leave every later start without it, also once the cause is gone.
  auto* state = dynamic_cast<TzvStateComponent*>(aComponent);
  // Must follow SaveConfig, so that this value is the one that stays. Example: a transport finds
  // its port taken at load and is inactive with an entry in bsStartErrors, so Active is stored as
  // true and the next load tries it again.
  if (state != nullptr && !state->Active() && bsStartErrors.count(state) != 0)
    config.Object->SetValue(u"Active", TzvVariant(true));
}

void TzvBaseServer::SaveSettings(const TzvString& aFileName, TzvComponent* aComponent) {
  if (bsServerEngine == nullptr) return;
  bsServerConfig->EnsureStorage();
  const std::filesystem::path path = zvsrPath(aFileName);
  if (path.has_parent_path()) {
    std::error_code ec;
    // The error code keeps this from throwing, and a directory that already exists is no error.
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  std::unique_ptr<TzvINIServerConfiguration, void (*)(TzvINIServerConfiguration*)> ini(
      nullptr, [](TzvINIServerConfiguration* c) {
        if (c != nullptr) c->Free();
      });
  // The work settings go to the table, any other file name to an INI file made for this call.
  TzvBaseServerConfiguration* store = bsServerConfig.get();
  if (aFileName != bsSettingsFileName) {
    // An export: a single component's settings go only into the settings table.
    if (aComponent != nullptr) zvcRaise(u"A single component's settings are saved only into the work settings");
    // The target is written from scratch, so no section of an older file survives.
    std::error_code ec;
    // Must happen before the INI store is made on the same name. A file that isn't there is no
    // error.
    std::filesystem::remove(path, ec);
    ini.reset(new TzvINIServerConfiguration(aFileName));
    store = ini.get();
  }
  try {
    if (aComponent != nullptr) {
      bsSaveComponent(*store, aComponent);
    } else {
      auto list = zvsrHoldList(ModuleList());
      for (int32_t i = 0; i < list->Count(); ++i) bsSaveComponent(*store, list->Components(i));
      // The SQL engine is linked to the manager by a pointer of its own, so it is saved in
      // addition to the engine's dependents.
      if (bsSQLEngine != nullptr) bsSaveComponent(*store, bsSQLEngine);
    }
  } catch (...) {
    // What was gathered before the failure is still written; the failure is the one reported.
    if (ini != nullptr) {
      // The inner try keeps a second failure from replacing the first: once its handler is done,
      // the throw below passes on the original exception.
      try {
        ini->Save();
      } catch (...) {
      }
    }
    throw;
  }
  // Only the INI store is told to save here; for the settings table the work ends with
  // bsSaveComponent.
  if (ini != nullptr) ini->Save();
}

// ---- bulk state operations -----------------------------------------------------------------------------------------

void TzvBaseServer::bsReportFailure(TzvBulkRun& aRun, TzvComponent* aComponent, const TzvString& aMessage) {
  // With three failures in one run the count ends at 3, but bsOnError is called once, for the
  // first. Reported is set before the call, so a handler that throws is not called again in the
  // same run.
  ++aRun.Failures;
  if (aRun.Reported) return;
  aRun.Reported = true;
  try {
    if (bsOnError) bsOnError(aComponent, aMessage);
  } catch (...) {
    // A failing handler does not stop the run.
  }
}

void TzvBaseServer::bsSetEachActive(TzvIterationList& aList, bool aActive) {
  TzvBulkRun run;
  for (int32_t i = 0; i < aList.Count(); ++i) {
    auto* c = dynamic_cast<TzvStateComponent*>(aList.Components(i));
    // Disabled components are passed over in both directions, starting and stopping.
    if (c == nullptr || !c->Enabled()) continue;
    try {
      c->SetActive(aActive);
    } catch (const std::exception&) {
      // The component is forced to inactive before the failure is reported, so the handler is
      // called after the clean-up and not in the middle of it. The run then goes on with the next
      // component.
      const TzvString message = zvsrCurrentExceptionText();
      bsForceInactive(c);
      bsReportFailure(run, c, message);
    }
  }
}

void TzvBaseServer::ActivateAll() {
  if (bsServerEngine == nullptr) return;
  // Starts each enabled component whatever its saved state says, unlike StartStoppedModules, which
  // goes back to the saved states.
  auto list = zvsrHoldList(ModuleList());
  bsSetEachActive(*list, true);
}

void TzvBaseServer::DeActivateAll() {
  if (bsServerEngine == nullptr) return;
  auto list = zvsrHoldList(ModuleList());
  bsSetEachActive(*list, false);
}

void TzvBaseServer::StopStartedModules() {
  if (bsServerEngine == nullptr) return;
  auto list = zvsrHoldList(ModuleList());
  // The states are recorded in a loop of their own before anything is stopped, because stopping
  // one component may change the state of another. With A active and B inactive, true and false
  // are saved, and StartStoppedModules later switches each back to that.
  for (int32_t i = 0; i < list->Count(); ++i) {
    auto* c = dynamic_cast<TzvStateComponent*>(list->Components(i));
    if (c != nullptr && c->Enabled()) c->SetSavedActive(c->Active());
  }
  bsSetEachActive(*list, false);
}

void TzvBaseServer::StartStoppedModules() {
  if (bsServerEngine == nullptr) return;
  auto list = zvsrHoldList(ModuleList());
  TzvBulkRun run;
  for (int32_t i = 0; i < list->Count(); ++i) {
    auto* c = dynamic_cast<TzvStateComponent*>(list->Components(i));
    if (c == nullptr || !c->Enabled()) continue;
    try {
      c->SwitchToSavedActive();
    } catch (const std::exception&) {
      // Taken before the inner try: inside its handler the current exception would be the failed
      // stop and not the failed start. bsOnError is called only when the stop fails as well, and
      // it gets the text of the start.
      const TzvString message = zvsrCurrentExceptionText();
      try {
        c->SetActive(false);
      } catch (const std::exception&) {
        bsForceInactive(c);
        bsReportFailure(run, c, message);
      }
    }
  }
}

void TzvBaseServer::ClearAllStats() {
  auto list = zvsrHoldList(ModuleList());
  for (int32_t i = 0; i < list->Count(); ++i) list->Components(i)->ClearStats();
}

// ---- administrator log-in ------------------------------------------------------------------------------------------

bool TzvBaseServer::Authenticate(int32_t aTries, bool aForce) {
  // The number of tries is stored, so it also changes the published LoginTries and stays in force
  // after this call.
  bsLoginTries = aTries;
  return bsCheckLogin(aForce);
}

bool TzvBaseServer::bsCheckLogin(bool aForce) {
  const bool secure = aForce || SecureServer();
  TzvAbstractSecurityMonitor* monitor = SecurityMonitor();
  // aForce stands in for the secure flag only. Without a monitor, or with one that is disabled or
  // has no users, there is nothing to log in against and the session count decides instead.
  if (monitor == nullptr || !secure || !monitor->Enabled() || !monitor->HasUsers()) {
    const int32_t sessions = bsServerEngine != nullptr ? bsServerEngine->SessionCount() : 0;
    // A limit of -1 means no limit. With a limit of 5, 5 sessions still pass and 6 do not.
    return bsMaxUserCount == -1 || bsMaxUserCount >= sessions;
  }
  // With zero tries the result is false without asking. When no log-in handler is set, the first
  // round tests the name and password already stored.
  for (int32_t attempt = 0; attempt < bsLoginTries; ++attempt) {
    if (bsOnShowLogin) bsOnShowLogin(this, bsUserName, bsPassword);
    // The monitor's enabled state is tested again because the handler has run in between. On
    // success the credentials stay stored.
    if (monitor->Enabled() && monitor->IsAdmin(bsUserName, bsPassword)) return true;
    // Cleared before the error handler is called, so neither it nor the next round finds the
    // rejected name and password in the fields.
    ClearCredentials();
    if (bsOnLoginError) bsOnLoginError(this);
  }
  return false;
}

// ---- published -----------------------------------------------------------------------------------------------------

void TzvBaseServer::GetPublishedProperties(TzvPropertyTable& aTable) const {
  // The inherited properties come first and the own ones are appended. The casts in the accessors
  // rely on the table being used only with objects of this class.
  TzvComponent::GetPublishedProperties(aTable);
  aTable.push_back({u"AutoSaveConfig", TzvPropertyType::ptBoolean,
                    [](const TzvComponent& c) {
                      return TzvVariant(static_cast<const TzvBaseServer&>(c).AutoSaveConfig());
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvBaseServer&>(c).SetAutoSaveConfig(v.AsBoolean());
                    }});
  aTable.push_back({u"LoginTries", TzvPropertyType::ptInteger,
                    [](const TzvComponent& c) { return TzvVariant(static_cast<const TzvBaseServer&>(c).LoginTries()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvBaseServer&>(c).SetLoginTries(static_cast<int32_t>(v.AsInt64()));
                    }});
  aTable.push_back(zvEventProperty(u"OnShowLogin", &TzvBaseServer::bsOnShowLogin));
  aTable.push_back(zvEventProperty(u"OnLoginError", &TzvBaseServer::bsOnLoginError));
  aTable.push_back({u"Username", TzvPropertyType::ptString,
                    [](const TzvComponent& c) { return TzvVariant(static_cast<const TzvBaseServer&>(c).Username()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      // Goes through the setter and not straight to the field, so the previous
                      // text is wiped.
                      static_cast<TzvBaseServer&>(c).SetUsername(zvSettingValueText(v));
                    }});
  aTable.push_back({u"Password", TzvPropertyType::ptString,
                    [](const TzvComponent& c) { return TzvVariant(static_cast<const TzvBaseServer&>(c).Password()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvBaseServer&>(c).SetPassword(zvSettingValueText(v));
                    }});
  aTable.push_back({u"MaxUserCount", TzvPropertyType::ptInteger,
                    [](const TzvComponent& c) {
                      return TzvVariant(static_cast<const TzvBaseServer&>(c).MaxUserCount());
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvBaseServer&>(c).SetMaxUserCount(static_cast<int32_t>(v.AsInt64()));
                    }});
  aTable.push_back(zvEventProperty(u"OnError", &TzvBaseServer::bsOnError));
}

void TzvServerManager::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBaseServer::GetPublishedProperties(aTable);
  // Both links are published as the linked component's name and have no setter, so they can be
  // read through the table but not set. An empty text means no link, or a linked component without
  // a name.
  aTable.push_back({u"ServerEngine", TzvPropertyType::ptString,
                    [](const TzvComponent& c) {
                      auto* e = static_cast<const TzvServerManager&>(c).ServerEngine();
                      return TzvVariant(e != nullptr ? e->Name() : TzvString());
                    },
                    {}});
  aTable.push_back({u"SQLEngine", TzvPropertyType::ptString,
                    [](const TzvComponent& c) {
                      auto* e = static_cast<const TzvServerManager&>(c).SQLEngine();
                      return TzvVariant(e != nullptr ? e->Name() : TzvString());
                    },
                    {}});
}

// Must run before the server data module is built, since that makes a part only when its class is
// registered.
void TzvServerManager::RegisterClasses() { TzvRegisterableComponent::RegisterClass<TzvServerManager>(); }

void TzvServerManager::UnregisterClasses() { TzvRegisterableComponent::UnregisterClass<TzvServerManager>(); }
