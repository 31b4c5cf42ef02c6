// TzvBasePooledTransport: published properties, setting descriptions, configuration, settings stream and statistics.
#include <cstring>

#include "zvptBasePooledTransport.h"
#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvllSyncPortal.h"
#include "zvllSettings.h"
#include "zvllUtils.h"

namespace {

// The index is the enum value, so the order here must follow TzvTransportThreadPriority. The same
// index also selects the entry of zvptSettingsPrioritySystem: value 3 is "tpNormal" here and
// zvtpNormal there. A new priority needs an entry in both tables, and the 0 to 6 range in
// zvptSettingsReadPriority must grow with them.
constexpr const char16_t* zvptSettingsPriorityNames[] = {u"tpIdle",   u"tpLowest",  u"tpLower",       u"tpNormal",
                                                         u"tpHigher", u"tpHighest", u"tpTimeCritical"};
// Matched to the names by position, not by spelling: "tpLower" stands for zvtpBelowNormal and
// "tpHigher" for zvtpAboveNormal.
constexpr TzvThreadPriority zvptSettingsPrioritySystem[] = {zvtpIdle,        zvtpLowest,  zvtpBelowNormal,
                                                            zvtpNormal,      zvtpAboveNormal, zvtpHighest,
                                                            zvtpTimeCritical};

// Holds the read side of a portal for the length of a scope. The destructor calls EndRead, so the
// portal is also released when an exception leaves the scope. It keeps only a reference, so the
// portal must outlive it.
struct TzvptSettingsPortalRead {
  explicit TzvptSettingsPortalRead(TzvInternalReadWritePortal& aPortal) : fPortal(aPortal) { fPortal.BeginRead(); }
  ~TzvptSettingsPortalRead() { fPortal.EndRead(); }
  TzvInternalReadWritePortal& fPortal;
};

// Counts of 0 and 1 both become 1.0, which rules out a division by zero and gives an idle
// transport the ratio 1. For example, 3000 uncompressed bytes sent as 1000 actual bytes give 3.
TzvString zvptSettingsRatio(uint64_t aUncompressed, uint64_t aActual) {
  const long double u = aUncompressed < 2 ? 1.0L : static_cast<long double>(aUncompressed);
  const long double a = aActual < 2 ? 1.0L : static_cast<long double>(aActual);
  return zvFormat(u"%.2n", {u / a});
}

} // namespace

// The settings stores keep values as text (an INI file) or typed (tests, tables): both are read here.
int64_t zvptSettingsReadInt(TzvBaseComponentConfiguration& aConfig, const TzvString& aName, int64_t aCurrent) {
  // A value that makes the store or the conversion throw a std::exception counts as unreadable and
  // yields aCurrent, so one bad entry does not stop the loading of the others.
  try {
    // The current value doubles as the default handed to the store, and an empty variant is also
    // answered with it.
    const TzvVariant v = aConfig.GetValue(aName, TzvVariant(aCurrent));
    if (zvVarIsEmpty(v)) return aCurrent;
    if (v.IsInteger()) return v.AsInt64();
    int64_t n = 0;
    // Text that is not a number keeps aCurrent; n is used only when the conversion reports
    // success.
    return zvTryStrToInt64(zvSettingValueText(v), n) ? n : aCurrent;
  } catch (const std::exception&) {
    return aCurrent;
  }
}

// Accepts a priority as a number or as a name, because SaveConfig writes the number while the
// setting description has the name "tpNormal" as its default. Thus 4, "4" and "tpHigher" all give
// the same level, while 9 or an unknown word gives aCurrent.
TzvTransportThreadPriority zvptSettingsReadPriority(TzvBaseComponentConfiguration& aConfig, const TzvString& aName,
                                                    TzvTransportThreadPriority aCurrent) {
  try {
    const TzvVariant v = aConfig.GetValue(aName, TzvVariant(int32_t(aCurrent)));
    if (zvVarIsEmpty(v)) return aCurrent;
    int64_t n = -1;
    if (v.IsInteger())
      n = v.AsInt64();
    else {
      // The name is tried first and the digits second; text that is neither leaves through the
      // return of aCurrent.
      const TzvString text = zvSettingValueText(v);
      TzvTransportThreadPriority named = aCurrent;
      if (zvTransportThreadPriorityFromName(text, named)) return named;
      if (!zvTryStrToInt64(text, n)) return aCurrent;
    }
    // The range is checked on the 64-bit number before the cast, so no level without a table entry
    // comes out of here.
    return n >= 0 && n <= 6 ? static_cast<TzvTransportThreadPriority>(n) : aCurrent;
  } catch (const std::exception&) {
    return aCurrent;
  }
}

// A value outside the table gives an empty string instead of reading past the array. That string
// matches no table entry, so zvTransportThreadPriorityFromName refuses it.
TzvString zvTransportThreadPriorityName(TzvTransportThreadPriority aValue) {
  const auto i = static_cast<size_t>(aValue);
  return i < std::size(zvptSettingsPriorityNames) ? TzvString(zvptSettingsPriorityNames[i]) : TzvString();
}

// aValue is written only on a match. A caller that passes an uninitialised variable must test the
// result before using it.
bool zvTransportThreadPriorityFromName(const TzvString& aName, TzvTransportThreadPriority& aValue) {
  for (size_t i = 0; i < std::size(zvptSettingsPriorityNames); ++i)
    if (aName == zvptSettingsPriorityNames[i]) {
      aValue = static_cast<TzvTransportThreadPriority>(i);
      return true;
    }
  return false;
}

// Values outside the table fall back to zvtpNormal, so the index stays within bounds and a caller
// has no failure to handle.
TzvThreadPriority zvTransportThreadPrioritySystem(TzvTransportThreadPriority aValue) noexcept {
  const auto i = static_cast<size_t>(aValue);
  return i < std::size(zvptSettingsPrioritySystem) ? zvptSettingsPrioritySystem[i] : zvtpNormal;
}

// ---- property setters -----------------------------------------------------------------------------------------------

void TzvBasePooledTransport::SetPort(uint16_t aValue) {
  // The comparison comes before the EnsureInactive check, here and in the setters below. Assigning
  // the value already held therefore returns without that check, so LoadConfig can run over
  // unchanged settings whatever state the transport is in.
  if (aValue == btPort) return;
  // The check precedes the assignment, so the old value stays in place if it throws.
  EnsureInactive();
  btPort = aValue;
}

// Keeps two fields in step: the published level and the system priority derived from it. Writing
// btServerThreadPriorityLevel alone would leave btServerThreadPriority at its former value.
void TzvBasePooledTransport::SetServerThreadPriority(TzvTransportThreadPriority aValue) {
  if (aValue == btServerThreadPriorityLevel) return;
  EnsureInactive();
  btServerThreadPriorityLevel = aValue;
  btServerThreadPriority = zvTransportThreadPrioritySystem(aValue);
}

// Uses EnsureInactiveOrStopped where most setters here use EnsureInactive; SetCallbackThreadCount
// does the same. The other thread settings are priorities and intervals, these two are counts.
void TzvBasePooledTransport::SetConcurrentIOCPThreads(uint8_t aValue) {
  if (aValue == btConcurrentIOCPThreads) return;
  EnsureInactiveOrStopped();
  btConcurrentIOCPThreads = aValue;
}

// Stores only the level. Unlike SetServerThreadPriority it derives no system priority, so a user
// of this field has to map it with zvTransportThreadPrioritySystem.
void TzvBasePooledTransport::SetHeartbeatThreadPriority(TzvTransportThreadPriority aValue) {
  if (aValue == btHeartbeatThreadPriority) return;
  EnsureInactive();
  btHeartbeatThreadPriority = aValue;
}

void TzvBasePooledTransport::SetHeartbeatInterval(uint32_t aValue) {
  if (aValue == btHeartbeatInterval) return;
  EnsureInactive();
  btHeartbeatInterval = aValue;
}

void TzvBasePooledTransport::SetWatchdogThreadPriority(TzvTransportThreadPriority aValue) {
  if (aValue == btWatchdogThreadPriority) return;
  EnsureInactive();
  btWatchdogThreadPriority = aValue;
}

// Takes the whole 32-bit range, zero included. LoadConfig, the settings stream and the published
// property all pass through here, so the activity check covers each of those paths.
void TzvBasePooledTransport::SetWatchdogInterval(uint32_t aValue) {
  if (aValue == btWatchdogInterval) return;
  EnsureInactive();
  btWatchdogInterval = aValue;
}

void TzvBasePooledTransport::SetLostConnectionTimeout(uint32_t aValue) {
  if (aValue == btLostConnectionTimeout) return;
  EnsureInactive();
  btLostConnectionTimeout = aValue;
}

void TzvBasePooledTransport::SetOverlappedClient(bool aValue) {
  if (aValue == btOverlappedClient) return;
  EnsureInactive();
  btOverlappedClient = aValue;
}

void TzvBasePooledTransport::SetCallbackThreadPriority(TzvTransportThreadPriority aValue) {
  if (aValue == btCallbackThreadPriority) return;
  EnsureInactive();
  btCallbackThreadPriority = aValue;
}

void TzvBasePooledTransport::SetCallbackThreadCount(uint8_t aValue) {
  if (aValue == btCallbackThreadCount) return;
  EnsureInactiveOrStopped();
  btCallbackThreadCount = aValue;
}

// ---- statistics -----------------------------------------------------------------------------------------------------

void TzvBasePooledTransport::GetStatsCaptions(TzvStringList& aList) {
  // Captions and values are paired by position. The twelve captions added here must keep the order
  // in which GetStatsValues adds its twelve values, and both methods let the base class add its
  // rows first.
  TzvBaseDirectTransport::GetStatsCaptions(aList);
  aList.Add(u"Local Address");
  aList.Add(u"Total " + btConnectionsCaption());
  aList.Add(u"Connected Transports");
  aList.Add(u"Open Sessions");
  aList.Add(u"Messages sent");
  aList.Add(u"Actual bytes sent");
  aList.Add(u"Uncompressed bytes sent");
  aList.Add(u"Ratio sent");
  aList.Add(u"Messages received");
  aList.Add(u"Actual bytes received");
  aList.Add(u"Uncompressed bytes received");
  aList.Add(u"Ratio received");
}

void TzvBasePooledTransport::GetStatsValues(TzvStringList& aList) {
  TzvBaseDirectTransport::GetStatsValues(aList);
  TzvStringList addresses;
  // A failure to list the addresses must not cost the other statistics. Whatever was collected so
  // far is joined, possibly nothing, and the row is still added so that the later values stay
  // beside their captions.
  try {
    GetBoundAddresses(addresses);
  } catch (const std::exception&) {
  }
  TzvString joined;
  for (int32_t i = 0; i < addresses.Count(); ++i) {
    if (i > 0) joined += u", ";
    joined += addresses.Get(i);
  }
  aList.Add(joined);
  aList.Add(zvIntToStr(int64_t(ServerConnectionCount())));
  aList.Add(zvIntToStr(int64_t(RemoteTransportCount())));
  size_t sessions;
  {
    // The inner block limits the read lock to the size() call; converting the number and adding it
    // to the list happen after the release.
    TzvptSettingsPortalRead portal(btRemoteSessionsPortal);
    sessions = btRemoteSessions.size();
  }
  aList.Add(zvIntToStr(int64_t(sessions)));
  // Each counter is read once into a local, so the ratio is computed from the same two numbers
  // shown in the rows above it, even if messages pass in the meantime.
  const uint64_t sentActual = ActualBytesSent(), sentRaw = UncompressedBytesSent();
  aList.Add(zvIntToStr(int64_t(MessagesSent())));
  aList.Add(zvIntToStr(int64_t(sentActual)));
  aList.Add(zvIntToStr(int64_t(sentRaw)));
  // The uncompressed count goes first: a ratio above 1 means fewer bytes travelled than the
  // messages held.
  aList.Add(zvptSettingsRatio(sentRaw, sentActual));
  const uint64_t receivedActual = ActualBytesReceived(), receivedRaw = UncompressedBytesReceived();
  aList.Add(zvIntToStr(int64_t(MessagesReceived())));
  aList.Add(zvIntToStr(int64_t(receivedActual)));
  aList.Add(zvIntToStr(int64_t(receivedRaw)));
  aList.Add(zvptSettingsRatio(receivedRaw, receivedActual));
}

// ---- setting descriptions and configuration -------------------------------------------------------------------------

void TzvBasePooledTransport::GetConfigSettings(TzvBaseSettings& aSettings) {
  // The base class describes its settings first; the ones below are added to the same collection.
  TzvBaseDirectTransport::GetConfigSettings(aSettings);
  // The log-in key as hexadecimal text (empty: the built-in key). A password setting, so the stores keep it
  // wrapped under the settings key and never show it.
  aSettings.AddSetting(
      new TzvBaseSetting(u"LoginKey", TzvVariant(TzvString()), TzvSettingType::zvstPasswordString, u"LoginKey"));
  aSettings.AddSetting(new TzvBaseSetting(u"MaxPendingCallbacks", TzvVariant(int32_t(1024)),
                                          TzvSettingType::zvstInteger, u"MaxPendingCallbacks"));
  aSettings.AddSetting(
      new TzvBaseSetting(u"CompressLimit", TzvVariant(int32_t(512)), TzvSettingType::zvstInteger, u"CompressLimit"));
  aSettings.AddSetting(new TzvBaseSetting(u"WatchDogInterval", TzvVariant(int32_t(10000)),
                                          TzvSettingType::zvstInteger, u"WatchDogInterval"));
  auto* port = aSettings.AddSetting(
      new TzvBaseSetting(u"Port", TzvVariant(int32_t(16000)), TzvSettingType::zvstInteger, u"Port"));
  // The same upper bound that LoadConfig and the published Port property apply, the largest value
  // a uint16_t can hold.
  port->SetMax(TzvVariant(int32_t(65535)));
  auto* iocp = aSettings.AddSetting(new TzvBaseSetting(u"ConcurrentIOCPThreads", TzvVariant(int32_t(0)),
                                                       TzvSettingType::zvstInteger, u"ConcurrentIOCPThreads"));
  iocp->SetMax(TzvVariant(int32_t(1024)));
  // The default is a name, whereas SaveConfig stores the number of the level;
  // zvptSettingsReadPriority understands both.
  aSettings.AddSetting(new TzvBaseSetting(u"ServerThreadPriority", TzvVariant(TzvString(u"tpNormal")),
                                          TzvSettingType::zvstThreadPriority, u"ServerThreadPriority"));
}

// Each setting is read with its current value as the default, so a missing entry changes nothing.
// Values are applied through the setters one after another, so a changed port or priority meets
// the setter's activity check, and an exception there leaves the earlier settings applied and the
// later ones untouched.
void TzvBasePooledTransport::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseDirectTransport::LoadConfig(aConfig);
  const int64_t limit = zvptSettingsReadInt(aConfig, u"CompressLimit", btCompressLimit);
  // The range is tested in 64 bits before narrowing. Without the test 4294967296 would be cast to
  // 0 and silently replace the limit.
  if (limit >= 0 && limit <= int64_t(UINT32_MAX)) SetCompressLimit(static_cast<uint32_t>(limit));
  // Values outside a property's range keep the current value.
  const int64_t port = zvptSettingsReadInt(aConfig, u"Port", btPort);
  if (port >= 0 && port <= 65535) SetPort(static_cast<uint16_t>(port));
  const int64_t iocp = zvptSettingsReadInt(aConfig, u"ConcurrentIOCPThreads", btConcurrentIOCPThreads);
  // The field is a uint8_t: 256 would wrap to 0, so anything above 255 is passed over.
  if (iocp >= 0 && iocp <= 255) SetConcurrentIOCPThreads(static_cast<uint8_t>(iocp));
  // No range check is needed, because zvptSettingsReadPriority returns either a valid level or the
  // current one.
  SetServerThreadPriority(zvptSettingsReadPriority(aConfig, u"ServerThreadPriority", btServerThreadPriorityLevel));
  const int64_t watchdog = zvptSettingsReadInt(aConfig, u"WatchdogInterval", btWatchdogInterval);
  if (watchdog >= 0 && watchdog <= int64_t(UINT32_MAX)) SetWatchdogInterval(static_cast<uint32_t>(watchdog));
  // The caps of the serving side (configuration only, not in the settings stream).
  const int64_t threads = zvptSettingsReadInt(aConfig, u"MaxServerThreads", btMaxServerThreads);
  // The lower bound is 1, so a stored 0 is ignored and the current cap stays. The minimum thread
  // count, the message size and the pending callbacks follow the same rule.
  if (threads >= 1 && threads <= int64_t(UINT32_MAX)) SetMaxServerThreads(static_cast<uint32_t>(threads));
  const int64_t idle = zvptSettingsReadInt(aConfig, u"IdleThreadTimeout", IdleThreadTimeout());
  // Zero is accepted here, unlike for the thread counts around it.
  if (idle >= 0 && idle <= int64_t(UINT32_MAX)) SetIdleThreadTimeout(static_cast<uint32_t>(idle));
  const int64_t least = zvptSettingsReadInt(aConfig, u"MinServerThreads", MinServerThreads());
  if (least >= 1 && least <= int64_t(UINT32_MAX)) SetMinServerThreads(static_cast<uint32_t>(least));
  const int64_t size = zvptSettingsReadInt(aConfig, u"MaxMessageSize", btMaxMessageSize);
  if (size >= 1 && size <= int64_t(UINT32_MAX)) SetMaxMessageSize(static_cast<uint32_t>(size));
  const int64_t pending = zvptSettingsReadInt(aConfig, u"MaxPendingCallbacks", btMaxPendingCallbacks);
  if (pending >= 1 && pending <= int64_t(UINT32_MAX)) SetMaxPendingCallbacks(static_cast<uint32_t>(pending));
  const int64_t writeTimeout = zvptSettingsReadInt(aConfig, u"WriteTimeout", WriteTimeout());
  // The upper bound is INT32_MAX, half the range of the other 32-bit settings; 0 and anything
  // above 2147483647 keep the current timeout.
  if (writeTimeout >= 1 && writeTimeout <= int64_t(INT32_MAX)) SetWriteTimeout(static_cast<uint32_t>(writeTimeout));
  const int64_t perRegistration =
      zvptSettingsReadInt(aConfig, u"MaxSessionsPerRegistration", MaxSessionsPerRegistration());
  // Zero passes, as it does for the idle timeout, so a stored 0 does replace the current value.
  if (perRegistration >= 0 && perRegistration <= int64_t(UINT32_MAX))
    SetMaxSessionsPerRegistration(static_cast<uint32_t>(perRegistration));
  // Reads the four log-in throttle settings, with the same rule that unusable values keep the
  // current ones.
  zvLoadLoginThrottleSettings(aConfig, btLoginThrottle);
  // The log-in key: hexadecimal text, unwrapped by the store; an empty or unreadable value keeps the current key.
  TzvString hex = zvSettingValueText(aConfig.GetValue(u"LoginKey", TzvVariant(TzvString())));
  TzvBytes key;
  try {
    // Empty text skips the conversion, so key stays empty and SetLoginKey is not called.
    if (!hex.empty()) key = zvHexStrToByteArray(hex);
  } catch (const std::exception&) {
    key.clear();
    // The message names the problem but does not include the text, which would put key material
    // into the log.
    btLogInfo(TzvTransportLogOption::zvtpLogErrors, u"The stored log-in key is not hexadecimal text: ignored");
  }
  if (!key.empty()) SetLoginKey(TzvAnsiString(key.begin(), key.end()));
  // Overwrites the key text and the key bytes held in these two locals. It has to follow
  // SetLoginKey, which is given its value from key.
  std::fill(hex.begin(), hex.end(), u'\0');
  std::fill(key.begin(), key.end(), uint8_t(0));
}

void TzvBasePooledTransport::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  // The names written below must match those LoadConfig reads, otherwise a saved value would be
  // ignored on the next load.
  TzvBaseDirectTransport::SaveConfig(aConfig);
  // Widened to 64 bits because the field is unsigned: 4294967295 as an int32_t would be saved as
  // -1, which LoadConfig rejects.
  aConfig.SetValue(u"CompressLimit", TzvVariant(int64_t(btCompressLimit)));
  aConfig.SetValue(u"Port", TzvVariant(int32_t(btPort)));
  aConfig.SetValue(u"ConcurrentIOCPThreads", TzvVariant(int32_t(btConcurrentIOCPThreads)));
  // Saved as the number of the level, 3 for tpNormal. Reordering the enum would change the meaning
  // of stored configurations.
  aConfig.SetValue(u"ServerThreadPriority", TzvVariant(int32_t(btServerThreadPriorityLevel)));
  aConfig.SetValue(u"WatchdogInterval", TzvVariant(int64_t(btWatchdogInterval)));
  aConfig.SetValue(u"MaxServerThreads", TzvVariant(int64_t(btMaxServerThreads)));
  aConfig.SetValue(u"IdleThreadTimeout", TzvVariant(int64_t(IdleThreadTimeout())));
  aConfig.SetValue(u"MinServerThreads", TzvVariant(int64_t(MinServerThreads())));
  aConfig.SetValue(u"MaxMessageSize", TzvVariant(int64_t(btMaxMessageSize)));
  aConfig.SetValue(u"MaxPendingCallbacks", TzvVariant(int64_t(btMaxPendingCallbacks)));
  aConfig.SetValue(u"WriteTimeout", TzvVariant(int64_t(WriteTimeout())));
  aConfig.SetValue(u"MaxSessionsPerRegistration", TzvVariant(int64_t(MaxSessionsPerRegistration())));
  zvSaveLoginThrottleSettings(aConfig, btLoginThrottle);
  // The built-in key is saved as empty text; another key as hexadecimal text, which the store wraps.
  TzvString hex;
  if (btLoginKey != zvDefaultLoginKey()) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    // Two digits per byte are reserved up front, so the string does not reallocate while it grows
    // and the fill at the end reaches the one buffer these digits were written to.
    hex.reserve(btLoginKey.size() * 2);
    // The unsigned type matters: a plain char may be negative for bytes above 127, and the shifted
    // value would then index before kDigits.
    for (unsigned char c : btLoginKey) {
      // High half first, then the low half: byte 0x3A becomes "3" and "A", the order
      // zvHexStrToByteArray has to read back.
      hex.push_back(kDigits[c >> 4]);
      hex.push_back(kDigits[c & 15]);
    }
  }
  aConfig.SetValue(u"LoginKey", TzvVariant(hex));
  // Runs after SetValue, since the text is still needed there.
  std::fill(hex.begin(), hex.end(), u'\0');
}

// ---- settings stream ------------------------------------------------------------------------------------------------

void TzvBasePooledTransport::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvBaseDirectTransport::SaveSettingsToStream(aWriter);
  // The layout version, written ahead of the fields. LoadSettingsFromStream reads the fields in
  // exactly this order, so a new field goes at the end together with a higher version here and a
  // wider check there.
  aWriter.WriteInteger(int32_t(3));
  // The cast keeps the 32 bits: a limit of 4000000000 is written as -294967296 and cast back to
  // 4000000000 on loading.
  aWriter.WriteInteger(static_cast<int32_t>(btCompressLimit));
  aWriter.WriteInteger(int32_t(btPort));
  aWriter.WriteInteger(int32_t(btConcurrentIOCPThreads));
  // The stream holds the name of the level, not its number as SaveConfig does, so loading depends
  // on the spelling in zvptSettingsPriorityNames.
  aWriter.WriteString(zvTransportThreadPriorityName(btServerThreadPriorityLevel));
  aWriter.WriteInteger(static_cast<int32_t>(btWatchdogInterval));
}

// Reads every layout from 1 to 3. Version 1 holds only the compress limit, version 2 adds port,
// IOCP threads and priority, and version 3 adds the watchdog interval. Settings an older stream
// lacks keep their current values.
void TzvBasePooledTransport::LoadSettingsFromStream(TzvReader& aReader) {
  TzvBaseDirectTransport::LoadSettingsFromStream(aReader);
  const int32_t version = aReader.ReadInteger();
  // A version outside the range is refused before any field is read, as the meaning of what
  // follows is unknown.
  if (version < 1 || version > 3) zvcRaise(zvrcIncompatibleStream);
  SetCompressLimit(static_cast<uint32_t>(aReader.ReadInteger()));
  if (version < 2) return;
  const int32_t port = aReader.ReadInteger();
  const int32_t iocp = aReader.ReadInteger();
  TzvTransportThreadPriority priority;
  // The three values are checked together before any of them is set, so a bad one leaves all three
  // unchanged; the compress limit has been applied by then. The name is read only if both numbers
  // are in range. The code below relies on zvcRaise not returning, because priority gets a value
  // only from a successful lookup.
  if (port < 0 || port > 65535 || iocp < 0 || iocp > 255 ||
      !zvTransportThreadPriorityFromName(aReader.ReadString(), priority))
    zvcRaise(zvrcIncompatibleStream);
  SetPort(static_cast<uint16_t>(port));
  SetConcurrentIOCPThreads(static_cast<uint8_t>(iocp));
  SetServerThreadPriority(priority);
  // A version 2 stream ends its part here; reading on would consume data that belongs to whatever
  // follows.
  if (version < 3) return;
  SetWatchdogInterval(static_cast<uint32_t>(aReader.ReadInteger()));
}

// ---- published properties -------------------------------------------------------------------------------------------

void TzvBasePooledTransport::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBaseDirectTransport::GetPublishedProperties(aTable);
  using T = TzvBasePooledTransport;
  // Getters receive a const component, but the accessors below take T&, hence the const_cast. The
  // static_cast is unchecked: a row may only be used with a component that really is a
  // TzvBasePooledTransport.
  auto self = [](const TzvComponent& c) -> T& { return const_cast<T&>(static_cast<const T&>(c)); };
  auto integer = [&](const char16_t* aName, int64_t (*aGet)(T&), void (*aSet)(T&, int64_t)) {
    // The row's lambdas copy self and the function pointer, since the table is used after this
    // method has returned. The accessors passed in capture nothing, which lets them convert to
    // plain function pointers.
    aTable.push_back({aName, TzvPropertyType::ptInteger,
                      [self, aGet](const TzvComponent& c) { return TzvVariant(aGet(self(c))); },
                      [self, aSet](TzvComponent& c, const TzvVariant& v) { aSet(self(c), v.AsInt64()); }});
  };
  // Publishes a priority as its name, so a property reads "tpNormal" and not 3.
  auto priority = [&](const char16_t* aName, TzvTransportThreadPriority (*aGet)(T&),
                      void (*aSet)(T&, TzvTransportThreadPriority)) {
    aTable.push_back({aName, TzvPropertyType::ptString,
                      [self, aGet](const TzvComponent& c) {
                        return TzvVariant(zvTransportThreadPriorityName(aGet(self(c))));
                      },
                      [self, aSet](TzvComponent& c, const TzvVariant& v) {
                        TzvTransportThreadPriority p;
                        // An unknown name throws here, while LoadConfig keeps the current level
                        // for the same text.
                        if (!zvTransportThreadPriorityFromName(v.ToString(), p))
                          throw EConvertError(u"Invalid property value");
                        aSet(self(c), p);
                      }});
  };
  integer(u"Port", [](T& t) { return int64_t(t.Port()); },
          [](T& t, int64_t v) {
            // Checked before the cast, which would turn 65536 into port 0. An assignment out of
            // range throws, where LoadConfig would skip the value; the integer properties below
            // work the same way with their own limits.
            if (v < 0 || v > 65535) throw ERangeError(u"Range check error");
            t.SetPort(static_cast<uint16_t>(v));
          });
  integer(u"CompressType", [](T& t) { return int64_t(t.CompressType()); },
          [](T& t, int64_t v) {
            if (v < 0 || v > 255) throw ERangeError(u"Range check error");
            t.SetCompressType(static_cast<uint8_t>(v));
          });
  integer(u"CompressLimit", [](T& t) { return int64_t(t.CompressLimit()); },
          [](T& t, int64_t v) {
            if (v < 0 || v > int64_t(UINT32_MAX)) throw ERangeError(u"Range check error");
            t.SetCompressLimit(static_cast<uint32_t>(v));
          });
  priority(u"ServerThreadPriority", [](T& t) { return t.ServerThreadPriority(); },
           [](T& t, TzvTransportThreadPriority p) { t.SetServerThreadPriority(p); });
  integer(u"ConcurrentIOCPThreads", [](T& t) { return int64_t(t.ConcurrentIOCPThreads()); },
          [](T& t, int64_t v) {
            if (v < 0 || v > 255) throw ERangeError(u"Range check error");
            t.SetConcurrentIOCPThreads(static_cast<uint8_t>(v));
          });
  priority(u"HeartbeatThreadPriority", [](T& t) { return t.HeartbeatThreadPriority(); },
           [](T& t, TzvTransportThreadPriority p) { t.SetHeartbeatThreadPriority(p); });
  integer(u"HeartbeatInterval", [](T& t) { return int64_t(t.HeartbeatInterval()); },
          [](T& t, int64_t v) {
            if (v < 0 || v > int64_t(UINT32_MAX)) throw ERangeError(u"Range check error");
            t.SetHeartbeatInterval(static_cast<uint32_t>(v));
          });
  priority(u"WatchdogThreadPriority", [](T& t) { return t.WatchdogThreadPriority(); },
           [](T& t, TzvTransportThreadPriority p) { t.SetWatchdogThreadPriority(p); });
  integer(u"WatchdogInterval", [](T& t) { return int64_t(t.WatchdogInterval()); },
          [](T& t, int64_t v) {
            if (v < 0 || v > int64_t(UINT32_MAX)) throw ERangeError(u"Range check error");
            t.SetWatchdogInterval(static_cast<uint32_t>(v));
          });
  integer(u"LostConnectionTimeout", [](T& t) { return int64_t(t.LostConnectionTimeout()); },
          [](T& t, int64_t v) {
            if (v < 0 || v > int64_t(UINT32_MAX)) throw ERangeError(u"Range check error");
            t.SetLostConnectionTimeout(static_cast<uint32_t>(v));
          });
  // The current value is the fallback for a variant that does not convert to a boolean; the setter
  // then sees no change and returns at once.
  aTable.push_back({u"OverlappedClient", TzvPropertyType::ptBoolean,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).OverlappedClient()); },
                    [self](TzvComponent& c, const TzvVariant& v) { self(c).SetOverlappedClient(zvVariantToBoolDef(v, self(c).OverlappedClient())); }});
}
