/*
 * Slows down repeated log-in failures by keeping recent failure times per user name and per
 * address. Failed records a time in both maps, DelayFor returns the longer remaining wait of the
 * two, and Succeeded erases both entries. One mutex guards maps and settings; AtLimit, Count and
 * Prune do not lock and run with it already held. Callers supply the time, which must not run
 * backwards, as the unsigned subtractions would wrap. Free functions load and save the settings,
 * extract the host from an address and log refusals.
 */
#include "zvptLoginThrottle.h"

#include <algorithm>
#include <iterator>

#include "zvllSysUtils.h"
#include "zvllTransport.h"
#include "zvptBasePooledTransport.h"

namespace {

// Entries beyond this many are pruned of expired ones at the next count; the maps stay bounded by what the window
// can hold.
constexpr size_t zvptThrottlePruneAt = 4096;

// User names compare without case, as the log-in does (folded here for the letters A-Z).
TzvString zvptThrottleKey(const TzvString& aUser) {
  TzvString key(aUser.size(), u'\0');
  std::transform(aUser.begin(), aUser.end(), key.begin(), &zvUpCaseAscii);
  return key;
}

} // namespace

// Also changes the entry: expired times leave from the front, the oldest first, and the delay
// resets once none remain. A time exactly Window old has expired. A FailureLimit of 0 means no
// entry is ever at the limit.
bool TzvLoginThrottle::AtLimit(TEntry& aEntry, uint64_t aNow) const {
  while (!aEntry.Failures.empty() && aNow - aEntry.Failures.front() >= ltSettings.Window)
    aEntry.Failures.pop_front();
  if (aEntry.Failures.empty()) aEntry.Delay = 0;
  return ltSettings.FailureLimit != 0 && aEntry.Failures.size() >= ltSettings.FailureLimit;
}

// Returns 0 when no wait is left. With a delay of 4000 and the last failure 1500 ago, 2500
// remains. Lookups use find, so asking creates no entries.
uint32_t TzvLoginThrottle::DelayFor(const TzvString& aUser, const TzvString& aAddress, uint64_t aNow) {
  std::lock_guard<std::mutex> guard(ltLock);
  uint32_t delay = 0;
  for (auto [map, key] : {std::pair<TMap*, TzvString>{&ltUsers, zvptThrottleKey(aUser)}, {&ltAddresses, aAddress}}) {
    auto it = map->find(key);
    if (it == map->end() || !AtLimit(it->second, aNow)) continue;
    // A lowered MaxDelay applies to the entries already waiting.
    const uint32_t entryDelay = std::min(it->second.Delay, ltSettings.MaxDelay);
    const uint64_t since = aNow - it->second.Failures.back();
    if (since < entryDelay) delay = std::max(delay, uint32_t(entryDelay - since));
  }
  return delay;
}

void TzvLoginThrottle::Count(TMap& aMap, const TzvString& aKey, uint64_t aNow) {
  if (aMap.size() >= zvptThrottlePruneAt && aMap.find(aKey) == aMap.end()) Prune(aMap, aNow);
  TEntry& e = aMap[aKey];
  // Expiry comes before the new time is added; afterwards the list could not be empty and an old
  // delay would survive a quiet window.
  AtLimit(e, aNow);
  e.Failures.push_back(aNow);
  // Only the limit's worth of times is needed to know whether the entry is at the limit.
  while (e.Failures.size() > std::max<size_t>(ltSettings.FailureLimit, 1))
    e.Failures.pop_front();
  // With a limit of 3, a FirstDelay of 1000 and a MaxDelay of 5000, the third failure sets 1000
  // and the next ones 2000, 4000, 5000 and 5000.
  if (ltSettings.FailureLimit != 0 && e.Failures.size() >= ltSettings.FailureLimit)
    e.Delay = e.Delay == 0 ? ltSettings.FirstDelay : std::min(ltSettings.MaxDelay, e.Delay * 2);
}

void TzvLoginThrottle::Prune(TMap& aMap, uint64_t aNow) {
  for (auto it = aMap.begin(); it != aMap.end();) {
    AtLimit(it->second, aNow);
    it = it->second.Failures.empty() ? aMap.erase(it) : std::next(it);
  }
}

void TzvLoginThrottle::Failed(const TzvString& aUser, const TzvString& aAddress, uint64_t aNow) {
  std::lock_guard<std::mutex> guard(ltLock);
  Count(ltUsers, zvptThrottleKey(aUser), aNow);
  Count(ltAddresses, aAddress, aNow);
}

void TzvLoginThrottle::Succeeded(const TzvString& aUser, const TzvString& aAddress) {
  std::lock_guard<std::mutex> guard(ltLock);
  ltUsers.erase(zvptThrottleKey(aUser));
  ltAddresses.erase(aAddress);
}

TzvLoginThrottleSettings TzvLoginThrottle::Settings() const {
  std::lock_guard<std::mutex> guard(ltLock);
  return ltSettings;
}

void TzvLoginThrottle::SetSettings(const TzvLoginThrottleSettings& aSettings) {
  std::lock_guard<std::mutex> guard(ltLock);
  ltSettings = aSettings;
}

size_t TzvLoginThrottle::EntryCount() const {
  std::lock_guard<std::mutex> guard(ltLock);
  return ltUsers.size() + ltAddresses.size();
}

// "host:16000" gives "host" and "[a::b]:16000" gives "a::b". Several colons without brackets mean
// an IPv6 address with no port, returned whole.
TzvString zvHostOfRemoteAddress(const TzvString& aAddress) {
  if (!aAddress.empty() && aAddress.front() == u'[') {
    const size_t close = aAddress.find(u']');
    return close == TzvString::npos ? aAddress : aAddress.substr(1, close - 1);
  }
  const size_t colon = aAddress.find(u':');
  if (colon == TzvString::npos || aAddress.find(u':', colon + 1) != TzvString::npos) return aAddress;
  return aAddress.substr(0, colon);
}

void zvLoadLoginThrottleSettings(TzvBaseComponentConfiguration& aConfig, TzvLoginThrottle& aThrottle) {
  TzvLoginThrottleSettings throttle = aThrottle.Settings();
  for (auto [name, value] : {std::pair<const char16_t*, uint32_t*>{u"LoginFailureLimit", &throttle.FailureLimit},
                             {u"LoginFailureWindow", &throttle.Window},
                             {u"LoginFailureDelay", &throttle.FirstDelay},
                             {u"LoginFailureMaxDelay", &throttle.MaxDelay}}) {
    const int64_t n = zvptSettingsReadInt(aConfig, name, *value);
    // The INT32_MAX bound also keeps the doubling in Count within 32 bits.
    if (n >= 0 && n <= int64_t(INT32_MAX)) *value = static_cast<uint32_t>(n);
  }
  aThrottle.SetSettings(throttle);
}

void zvSaveLoginThrottleSettings(TzvBaseComponentConfiguration& aConfig, const TzvLoginThrottle& aThrottle) {
  const TzvLoginThrottleSettings throttle = aThrottle.Settings();
  aConfig.SetValue(u"LoginFailureLimit", TzvVariant(int64_t(throttle.FailureLimit)));
  aConfig.SetValue(u"LoginFailureWindow", TzvVariant(int64_t(throttle.Window)));
  aConfig.SetValue(u"LoginFailureDelay", TzvVariant(int64_t(throttle.FirstDelay)));
  aConfig.SetValue(u"LoginFailureMaxDelay", TzvVariant(int64_t(throttle.MaxDelay)));
}

void zvLogLoginRefused(TzvBaseTransport& aTransport, const TzvString& aUserName, const TzvString& aAddress,
                       TzvResult aCode) {
  // The name comes from outside: control characters cannot start a line of their own in the log.
  TzvString name = aUserName;
  for (char16_t& c : name)
    if (c < u' ' || c == 0x7F) c = u'?';
  // A failure while logging is swallowed, so it cannot disturb the caller's handling of the
  // refusal.
  try {
    aTransport.lcLog(u"Log-in refused: user \"%s\" from %s, result %d", {name, aAddress, int32_t(aCode)}, 0,
                     TzvLogPriority::lpWarn, aTransport.btLogCategory());
  } catch (...) {
  }
}
