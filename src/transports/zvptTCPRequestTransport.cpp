/*
 * Runs an external library through a table of function pointers that the whole process shares
 * under one lock. Activation goes through scSetActive and reaches scStarting, which loads or
 * reuses the library, hands it the settings text and then calls its start entry. Stopping calls
 * the stop entry, then the optional finalizer, and clears the table, so the next start looks the
 * entry points up again. The statistics methods read the library's counters through the same table
 * and add nothing when it offers none. The messaging methods at the end answer that the capability
 * is not supported, because no traffic passes through this component.
 */
#include "zvptTCPRequestTransport.h"

#include <mutex>

#include "zvllEndian.h"
#include "zvllSysUtils.h"
#include "zvptBasePooledTransport.h"
#include "platform/zvplLibrary.h"

namespace {

using TzvRelayInitializeProc = void (*)(const char16_t* aText);
using TzvRelayChangeSetupProc = void (*)(const char* aSettings);
using TzvRelayStartStopProc = int32_t (*)();
using TzvRelayFinalizeProc = void (*)();
using TzvRelayIsActiveProc = int32_t (*)();
using TzvRelayGetStatsProc = void (*)(void* aRecord, int32_t aVersion);

// The process-wide library: its handle and entry points (forgotten at a stop; the library stays loaded), and the
// path of the first load, which fixes the one library of the process.
struct TzvRelayLibraryState {
  // Held across each call into the library as well as each change of the pointers, so no other
  // thread can clear an entry point between its null test and its call.
  std::recursive_mutex Lock;
  TzvplLibrary Library;
  // Not touched by Forget: a different path is still refused after a stop has cleared the entry
  // points.
  std::string LoadedPath;
  TzvRelayInitializeProc Initialize = nullptr;
  TzvRelayChangeSetupProc ChangeSetup = nullptr;
  TzvRelayStartStopProc Start = nullptr;
  TzvRelayStartStopProc Stop = nullptr;
  TzvRelayFinalizeProc Finalize = nullptr;
  TzvRelayIsActiveProc IsActive = nullptr;
  TzvRelayGetStatsProc GetStats = nullptr;

  // Drops only the handle and pointers. With the handle null, the next LoadLibrary takes the full
  // load path again, including Initialize.
  void Forget() {
    Library = TzvplLibrary{};
    Initialize = nullptr;
    ChangeSetup = nullptr;
    Start = nullptr;
    Stop = nullptr;
    Finalize = nullptr;
    IsActive = nullptr;
    GetStats = nullptr;
  }
};

// Allocated once and never deleted, so the state has no destructor running at process exit and
// stays usable for components destroyed late. The language makes the first initialisation
// thread-safe.
TzvRelayLibraryState& zvRelayLibrary() {
  static TzvRelayLibraryState* state = new TzvRelayLibraryState();
  return *state;
}

// The cast checks nothing: F must match the signature the library really exports. The results are
// tested for null before use.
template <class F> F zvRelayEntry(const TzvplLibrary& aLibrary, const char* aName) {
  return reinterpret_cast<F>(zvplLibrarySymbol(aLibrary, aName));
}

// Folds only A to Z, by adding 32: 'C' (67) becomes 'c' (99). Other characters must match exactly.
bool zvRelaySameNoCase(const TzvString& a, std::u16string_view b) {
  // Equal lengths are also what keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// An owner that is null or not a component gives a null cast, and so a transport without an owner.
TzvObject* zvRelayCreateTransport(TzvObject* aOwner) {
  return new TzvptTCPRequestTransport(dynamic_cast<TzvComponent*>(aOwner));
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvptTCPRequestTransport, TzvComponentClassInfo,
                    (u"TzvptTCPRequestTransport", &TzvBaseDirectTransport::zvClassInfo, &zvRelayCreateTransport,
                     nullptr));

TzvptTCPRequestTransport::TzvptTCPRequestTransport(TzvComponent* aOwner) : TzvBaseDirectTransport(aOwner) {
  SetServerName(u"Zorvane");
  SetDisplayCategory(u"Transports");
  SetDisplayName(u"Relay Transport");
  // The library path is a configuration key, read after construction: the library loads at the first start.
}

TzvptTCPRequestTransport::~TzvptTCPRequestTransport() = default;

// Setting the current engine again returns early, so the link is neither dropped nor made twice.
// Null just removes the link.
void TzvptTCPRequestTransport::SetServerEngine(TzvComponent* aValue) {
  if (aValue == fServerEngine) return;
  if (fServerEngine != nullptr) UnlinkComponent(fServerEngine);
  fServerEngine = aValue;
  if (fServerEngine != nullptr) LinkComponent(fServerEngine);
}

void TzvptTCPRequestTransport::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  // Clears the pointer before it can dangle once the engine unlinks. The base class still receives
  // the notification, whoever sent it.
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == fServerEngine) fServerEngine = nullptr;
  TzvBaseDirectTransport::HandleNotification(aSender, aNotifyOp, aData);
}

// Built from the fields at each call. With the default ports, the name "a@b" and no additional
// settings it gives "Port=16080;ServerPort=16000;ServerName=a@b;".
std::string TzvptTCPRequestTransport::SettingsText() const {
  return "Port=" + std::to_string(fPort) + ";ServerPort=" + std::to_string(fServerPort) +
         ";ServerName=" + fRemoteServerName + ";" + fAdditionalSettings;
}

// The property setters do not call this, so a changed value reaches the library at the next start
// or when the application calls this itself. Without a loaded library it does nothing.
void TzvptTCPRequestTransport::SettingsChanged() {
  TzvRelayLibraryState& g = zvRelayLibrary();
  std::lock_guard<std::recursive_mutex> guard(g.Lock);
  if (g.ChangeSetup == nullptr) return;
  // A named local keeps the characters alive for the whole call, since the library gets only a
  // pointer.
  const std::string text = SettingsText();
  g.ChangeSetup(text.c_str());
}

// Checks the path first, then reuses a held library or loads a new one. All of it runs under one
// lock, so two instances starting together cannot both load.
bool TzvptTCPRequestTransport::LoadLibrary(TzvString& aWhy) {
  TzvRelayLibraryState& g = zvRelayLibrary();
  std::lock_guard<std::recursive_mutex> guard(g.Lock);
  // Every instance names the library itself, and it must be the one of the process.
  std::string canonical;
  const std::string refused = zvplCheckLibraryPath(fLibraryPath, canonical);
  if (!refused.empty()) {
    aWhy = u"The transport library was not found: " + zvUtf8ToString(refused);
    return false;
  }
  // Compares the canonical path, not the configured text. LoadedPath is empty until a library has
  // passed the entry point check, so a refused library does not fix the path for the process.
  if (!g.LoadedPath.empty() && g.LoadedPath != canonical) {
    aWhy = u"Another transport library is loaded in this process: " + zvUtf8ToString(g.LoadedPath);
    return false;
  }
  if (g.Library.Handle != nullptr) {
    // Loaded by another instance (or by this one before): used as it is, without loading or initialising.
    if (g.Start == nullptr) aWhy = u"The transport library was not found";
    return g.Start != nullptr;
  }
  TzvplLibrary library;
  std::string error;
  if (!zvplLoadLibrary(canonical, library, error)) {
    aWhy = u"The transport library was not found: " + zvUtf8ToString(error);
    return false;
  }
  g.Library = library;
  g.Initialize = zvRelayEntry<TzvRelayInitializeProc>(library, "Initialize");
  g.ChangeSetup = zvRelayEntry<TzvRelayChangeSetupProc>(library, "ChangeSetup");
  g.Start = zvRelayEntry<TzvRelayStartStopProc>(library, "Start");
  g.Stop = zvRelayEntry<TzvRelayStartStopProc>(library, "Stop");
  g.Finalize = zvRelayEntry<TzvRelayFinalizeProc>(library, "Finalize");
  g.IsActive = zvRelayEntry<TzvRelayIsActiveProc>(library, "IsActive");
  g.GetStats = zvRelayEntry<TzvRelayGetStatsProc>(library, "GetStatsValues");
  // Finalize and GetStatsValues are left out because their callers accept a null pointer.
  const std::pair<const char*, bool> required[] = {{"Initialize", g.Initialize != nullptr},
                                                   {"ChangeSetup", g.ChangeSetup != nullptr},
                                                   {"IsActive", g.IsActive != nullptr},
                                                   {"Start", g.Start != nullptr},
                                                   {"Stop", g.Stop != nullptr}};
  for (const auto& [name, present] : required)
    if (!present) {
      // Not usable: nothing of it is called (it stays loaded; libraries are never unloaded).
      g.Forget();
      aWhy = u"The transport library was not found: " + zvUtf8ToString(canonical) + u" has no entry point \"" +
             zvUtf8ToString(name) + u"\"";
      return false;
    }
  // The library of this process from now on (a refused one above is loaded but never called).
  g.LoadedPath = library.Path;
  // Set only on this path, so an instance that finds the library already held keeps false. A stop
  // does not reset it.
  fDLLLoaded = true;
  // Just a terminator, that is, an empty text. Being static, it remains valid even if the library
  // keeps the pointer.
  static const char16_t empty[1] = {0};
  g.Initialize(empty);
  return true;
}

bool TzvptTCPRequestTransport::ReadLibraryStats(int64_t& aCommands, int64_t& aReceived, int64_t& aSent) {
  TzvRelayLibraryState& g = zvRelayLibrary();
  std::lock_guard<std::recursive_mutex> guard(g.Lock);
  if (g.GetStats == nullptr) return false;
  // Zeroed first, so a library that writes nothing leaves version 0 and is refused below. The
  // version is at offset 0 and the counters at 8, 16 and 24, the last one ending exactly at byte
  // 32. Bytes 4 to 7 are not read.
  uint8_t record[zvRelayStatsRecordSize] = {};
  g.GetStats(record, 1);
  if (zvReadUInt32LE(record) != 1) return false;
  aCommands = zvReadInt64LE(record + 8);
  aReceived = zvReadInt64LE(record + 16);
  aSent = zvReadInt64LE(record + 24);
  return true;
}

// Turns an Exception thrown during activation into text in fError, so callers must check the state
// or Error rather than expect a throw. Exceptions of other types still pass through.
void TzvptTCPRequestTransport::scSetActive(bool aActive) {
  try {
    TzvBaseDirectTransport::scSetActive(aActive);
  } catch (const Exception& e) {
    // A failed activation is not passed on: its reason stays in Error and the component is inactive.
    fError = e.Message();
    // Brings the component back to inactive after the failure. A second exception here is
    // swallowed.
    try {
      TzvBaseDirectTransport::scSetActive(false);
    } catch (...) {
    }
    return;
  }
  // Cleared only when the started state was really reached. A deactivation leaves the last text
  // readable.
  if (aActive && State() == TzvState::zvsStarted) fError.clear();
}

void TzvptTCPRequestTransport::scStarting() {
  TzvBaseDirectTransport::scStarting();
  TzvString why;
  if (!LoadLibrary(why)) throw EAbort(why);
  // Must come before Start, so that the library begins with this instance's settings. This also
  // holds when another instance loaded it.
  SettingsChanged();
  TzvRelayLibraryState& g = zvRelayLibrary();
  std::lock_guard<std::recursive_mutex> guard(g.Lock);
  // Tested again because LoadLibrary released the lock on return, and another instance's stop may
  // have cleared the table since.
  if (g.Start == nullptr) throw EAbort(TzvString(u"The transport library was not found"));
  // Zero and positive results count as started; only a negative one raises.
  if (g.Start() < 0) zvcRaise(TzvString(u"Problem starting Transport"));
}

void TzvptTCPRequestTransport::scStopping() {
  TzvBaseDirectTransport::scStopping();
  TzvRelayLibraryState& g = zvRelayLibrary();
  std::lock_guard<std::recursive_mutex> guard(g.Lock);
  // The table is already empty if the library was never loaded or another instance has stopped it,
  // so there is nothing to call.
  if (g.Stop == nullptr) return;
  if (g.Stop() < 0) {
    // A stop never fails the state change (it always reaches Inactive): the reason is kept here.
    fError = u"Error stopping";
    zvcRaise(TzvString(u"Error stopping"));
  }
  // Reached only after a successful stop. After a failed one the handle and entry points stay, and
  // the next start reuses them without Initialize.
  if (g.Finalize != nullptr) g.Finalize();
  g.Forget();
}

// Captions and values are matched by position, so the three lines here must keep the order used in
// GetStatsValues. Both methods skip them under the same condition.
void TzvptTCPRequestTransport::GetStatsCaptions(TzvStringList& aList) {
  TzvBaseDirectTransport::GetStatsCaptions(aList);
  int64_t c = 0, r = 0, s = 0;
  if (!ReadLibraryStats(c, r, s)) return;
  aList.Add(u"Command Count");
  aList.Add(u"Messages received");
  aList.Add(u"Messages sent");
}

void TzvptTCPRequestTransport::GetStatsValues(TzvStringList& aList) {
  TzvBaseDirectTransport::GetStatsValues(aList);
  int64_t c = 0, r = 0, s = 0;
  if (!ReadLibraryStats(c, r, s)) return;
  aList.Add(zvUtf8ToString(std::to_string(c)));
  aList.Add(zvUtf8ToString(std::to_string(r)));
  aList.Add(zvUtf8ToString(std::to_string(s)));
}

void TzvptTCPRequestTransport::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvBaseDirectTransport::GetConfigSettings(aSettings);
  // Runs from the end because a removal shifts the later entries down; a forward loop would skip
  // the one after each removed setting.
  for (int32_t i = aSettings.Count() - 1; i >= 0; --i)
    if (zvRelaySameNoCase(aSettings.Setting(i)->Name(), u"RespondToBroadCasts")) aSettings.RemoveSetting(i);
  // The defaults here repeat the field initialisers in the class and must change together with
  // them.
  aSettings.AddSetting(new TzvBaseSetting(u"Port", TzvVariant(int32_t(16080)), TzvSettingType::zvstInteger, u"Port"));
  aSettings.AddSetting(new TzvBaseSetting(u"RemoteServerPort", TzvVariant(int32_t(16000)),
                                          TzvSettingType::zvstInteger, u"RemoteServerPort"));
  aSettings.AddSetting(new TzvBaseSetting(u"RemoteServerName", TzvVariant(TzvString(u"zorvane@127.0.0.1")),
                                          TzvSettingType::zvstString, u"RemoteServerName"));
  aSettings.AddSetting(new TzvBaseSetting(u"AdditionalSettings", TzvVariant(TzvString()),
                                          TzvSettingType::zvstString, u"AdditionalSettings"));
  aSettings.AddSetting(
      new TzvBaseSetting(u"LibraryPath", TzvVariant(TzvString()), TzvSettingType::zvstString, u"LibraryPath"));
}

void TzvptTCPRequestTransport::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseDirectTransport::LoadConfig(aConfig);
  // Checks the range in 64 bits before narrowing: 65536 would otherwise wrap to 0. With a current
  // port of 16080, a stored 65536 or -1 leaves 16080.
  const auto port = [&](const TzvString& aName, uint16_t aCurrent) {
    const int64_t v = zvptSettingsReadInt(aConfig, aName, aCurrent);
    return v >= 0 && v <= 65535 ? static_cast<uint16_t>(v) : aCurrent;
  };
  // The current value serves both as the default for the lookup and as the result when reading or
  // converting throws, so one bad entry does not stop the rest from loading.
  const auto text = [&](const TzvString& aName, const std::string& aCurrent) {
    try {
      return zvStringToUtf8(aConfig.GetValue(aName, TzvVariant(zvUtf8ToString(aCurrent))).ToString());
    } catch (const std::exception&) {
      return aCurrent;
    }
  };
  // Goes through the virtual setter so that a derived class sees the change. The other fields are
  // assigned directly.
  SetPort(port(u"Port", fPort));
  fServerPort = port(u"RemoteServerPort", fServerPort);
  fRemoteServerName = text(u"RemoteServerName", fRemoteServerName);
  fAdditionalSettings = text(u"AdditionalSettings", fAdditionalSettings);
  fLibraryPath = text(u"LibraryPath", fLibraryPath);
}

// Uses the same keys as LoadConfig, so saved values can be read back; a renamed key must change in
// both, and in GetConfigSettings.
void TzvptTCPRequestTransport::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseDirectTransport::SaveConfig(aConfig);
  aConfig.SetValue(u"Port", TzvVariant(int32_t(fPort)));
  aConfig.SetValue(u"RemoteServerPort", TzvVariant(int32_t(fServerPort)));
  aConfig.SetValue(u"RemoteServerName", TzvVariant(zvUtf8ToString(fRemoteServerName)));
  aConfig.SetValue(u"AdditionalSettings", TzvVariant(zvUtf8ToString(fAdditionalSettings)));
  aConfig.SetValue(u"LibraryPath", TzvVariant(zvUtf8ToString(fLibraryPath)));
}

// ---- no messages of its own -----------------------------------------------------------------------------------------

void TzvptTCPRequestTransport::GetServerNames(TzvStringList& aList, uint32_t) {
  aList.Clear();
}

// Returns a real object rather than null, so the caller has something to hold and release. The
// handler is ignored here.
TzvRef<IzvActiveBroadcast> TzvptTCPRequestTransport::BeginBroadcast(IzvBroadcastReplyHandler*, uint32_t) {
  return zvNew<TzvNullActiveBroadcast>();
}

TzvResult TzvptTCPRequestTransport::EstablishConnection(TzvTransportID, const TzvString&, const TzvString&, uint32_t,
                                                        int32_t, int32_t& aServerVersion, TzvSessionID& aSessionID) {
  // Both outputs are set even though the call fails, so the caller does not read old values.
  aServerVersion = 0;
  aSessionID = 0;
  return zvrcCapabilityNotSupported;
}

TzvResult TzvptTCPRequestTransport::Request(TzvTransportID, TzvSessionID, TzvThreadPriority, TzvMsgID aMsgID, uint32_t,
                                            const void*, int32_t, TzvReplyCallback aReplyCallback,
                                            void* aReplyCookie) {
  // The callback runs before this method returns, on the caller's thread, with no data and length
  // 0. Code waiting for a reply is thus released, and the caller gets the same code again as the
  // result.
  if (aReplyCallback != nullptr) aReplyCallback(aMsgID, zvrcCapabilityNotSupported, nullptr, 0, aReplyCookie);
  return zvrcCapabilityNotSupported;
}

TzvResult TzvptTCPRequestTransport::Post(TzvTransportID, TzvSessionID, TzvThreadPriority, TzvMsgID, const void*,
                                         int32_t, uint32_t) {
  return zvrcCapabilityNotSupported;
}

TzvResult TzvptTCPRequestTransport::Broadcast(TzvMsgID, TzvThreadPriority, const void*, int32_t, uint32_t) {
  return zvrcCapabilityNotSupported;
}

TzvResult TzvptTCPRequestTransport::TerminateConnection(TzvTransportID, TzvSessionID, uint32_t) {
  return zvrcCapabilityNotSupported;
}
