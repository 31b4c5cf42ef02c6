// TzvLoginThrottle: the slowing of log-in guesses. Refused log-ins are counted per user name and per remote address
// over a sliding window; once one of them has FailureLimit refusals within Window, each further attempt from it waits
// a delay that starts at FirstDelay and doubles with each refusal up to MaxDelay. A successful log-in clears both
// entries. The throttle only answers how long to wait; the transport decides how the wait is served without holding
// a worker (a later answer through the completion queue, or an immediate refusal while the delay runs).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "zvllConst.h"
#include "zvllTypes.h"

struct TzvLoginThrottleSettings {
  uint32_t FailureLimit = 5; // refusals within Window before delays start (0: no throttling)
  uint32_t Window = 60000;   // ms
  uint32_t FirstDelay = 500; // ms, the first delayed attempt's wait
  uint32_t MaxDelay = 5000;  // ms, where the doubling stops
};

class TzvLoginThrottle {
public:
  // How long (ms) an attempt for aUser from aAddress must still wait before its password is checked: an entry at the
  // limit lets the next check come no earlier than its delay after its last refusal; the longer of the two entries'
  // waits, 0 when neither is at the limit or its delay has run. aNow: a tick count in ms.
  uint32_t DelayFor(const TzvString& aUser, const TzvString& aAddress, uint64_t aNow);
  // A refused attempt: counted for both; an entry at or past the limit doubles its delay (the first time: FirstDelay).
  void Failed(const TzvString& aUser, const TzvString& aAddress, uint64_t aNow);
  // A successful log-in clears both entries.
  void Succeeded(const TzvString& aUser, const TzvString& aAddress);

  TzvLoginThrottleSettings Settings() const;
  void SetSettings(const TzvLoginThrottleSettings& aSettings);
  // Entries held (users and addresses); bounded by dropping those whose refusals have all left the window.
  size_t EntryCount() const;

private:
  struct TEntry {
    std::deque<uint64_t> Failures; // tick counts within the window, oldest first
    uint32_t Delay = 0;            // the wait of the next attempt once at the limit
  };
  using TMap = std::unordered_map<TzvString, TEntry>;
  // Drops the failures older than the window; answers whether the entry is at the limit.
  bool AtLimit(TEntry& aEntry, uint64_t aNow) const;
  void Count(TMap& aMap, const TzvString& aKey, uint64_t aNow);
  void Prune(TMap& aMap, uint64_t aNow);

  mutable std::mutex ltLock;
  TzvLoginThrottleSettings ltSettings;
  TMap ltUsers, ltAddresses;
};

class TzvBaseComponentConfiguration;
class TzvBaseTransport;

// The throttle's configuration keys: "LoginFailureLimit", "LoginFailureWindow", "LoginFailureDelay",
// "LoginFailureMaxDelay" (ms); a value that is not a count keeps the current one.
void zvLoadLoginThrottleSettings(TzvBaseComponentConfiguration& aConfig, TzvLoginThrottle& aThrottle);
void zvSaveLoginThrottleSettings(TzvBaseComponentConfiguration& aConfig, const TzvLoginThrottle& aThrottle);
// One event-log line of the transport for a refused log-in: the user (control characters shown as "?"), the address
// and the code; never the password.
void zvLogLoginRefused(TzvBaseTransport& aTransport, const TzvString& aUserName, const TzvString& aAddress,
                       TzvResult aCode);

// The host part of a connection's remote address ("a.b.c.d:port" or "[v6]:port" without the port); other texts as
// they are.
TzvString zvHostOfRemoteAddress(const TzvString& aAddress);
