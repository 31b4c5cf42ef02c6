// The event-log lines for protocol errors of connections that have not logged in. Anyone who reaches a port can send
// malformed messages, so each connection writes at most one such line (its address and the reason) and a process-wide
// limiter caps them at a number of lines per period (10 a second); the next line written after some were dropped says
// how many.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "zvllTypes.h"

class TzvBaseTransport;

// At most Lines admissions within any Period ms (a sliding window over the times of the last Lines admissions).
class TzvLogRateLimiter {
public:
  explicit TzvLogRateLimiter(uint32_t aLines = 10, uint32_t aPeriod = 1000);
  // Whether a line may be written at aNow (a tick count in ms). A refusal counts as dropped; an admission answers in
  // aDropped the lines dropped since the previous admission (each count is answered once).
  bool Admit(uint64_t aNow, uint32_t& aDropped);
  // A new limit; the window starts empty, the count of dropped lines is kept for the next admission.
  void SetLimit(uint32_t aLines, uint32_t aPeriod);

private:
  std::mutex lrlLock;
  uint32_t lrlPeriod;
  std::vector<uint64_t> lrlTimes; // ring of the last admissions' times
  size_t lrlNext = 0;             // the oldest slot, overwritten by the next admission
  size_t lrlUsed = 0;
  uint32_t lrlDropped = 0;
};

// The process-wide limiter of pre-log-in protocol error lines (10 a second).
TzvLogRateLimiter& zvProtocolErrorLogLimiter();

// Writes "Protocol error before log-in from <address>: <reason>" as a warning to the transport's event log, if the
// limiter admits it; answers whether the line was written. Control characters of the texts are replaced.
bool zvLogProtocolError(TzvBaseTransport& aTransport, const TzvString& aAddress, const TzvString& aReason);
