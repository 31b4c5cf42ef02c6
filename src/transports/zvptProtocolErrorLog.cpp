/*
 * Writes a warning for a protocol error before log-in, but only when a limiter shared by the whole
 * process admits it. The limiter keeps the times of its last admissions in a ring under its own
 * lock; refusals are counted and handed over with the next admission, whose line then names their
 * number.
 */
#include "zvptProtocolErrorLog.h"

#include "zvllSysUtils.h"
#include "zvllTickCount.h"
#include "zvllTransport.h"

TzvLogRateLimiter::TzvLogRateLimiter(uint32_t aLines, uint32_t aPeriod) {
  SetLimit(aLines, aPeriod);
}

void TzvLogRateLimiter::SetLimit(uint32_t aLines, uint32_t aPeriod) {
  std::lock_guard<std::mutex> guard(lrlLock);
  lrlPeriod = aPeriod;
  lrlTimes.assign(aLines, 0);
  lrlNext = 0;
  lrlUsed = 0;
}

bool TzvLogRateLimiter::Admit(uint64_t aNow, uint32_t& aDropped) {
  std::lock_guard<std::mutex> guard(lrlLock);
  aDropped = 0;
  // A limit of 0 lines leaves no slots; returning here also keeps the modulo below from dividing
  // by 0.
  if (lrlTimes.empty()) {
    ++lrlDropped;
    return false;
  }
  // Full ring: the oldest of the last admissions must have left the window.
  if (lrlUsed == lrlTimes.size() && aNow - lrlTimes[lrlNext] < lrlPeriod) {
    if (lrlDropped != UINT32_MAX) ++lrlDropped;
    return false;
  }
  // With 10 lines per 1000 ms and a full ring whose oldest time is 5000, a line at 5999 is
  // refused; one at 6000 overwrites that slot, and lrlNext moves to the next oldest.
  lrlTimes[lrlNext] = aNow;
  lrlNext = (lrlNext + 1) % lrlTimes.size();
  if (lrlUsed < lrlTimes.size()) ++lrlUsed;
  aDropped = lrlDropped;
  lrlDropped = 0;
  return true;
}

TzvLogRateLimiter& zvProtocolErrorLogLimiter() {
  static TzvLogRateLimiter limiter(10, 1000);
  return limiter;
}

namespace {
TzvString Printable(TzvString aText) {
  for (char16_t& c : aText)
    if (c < u' ' || c == 0x7F) c = u'?';
  return aText;
}
} // namespace

bool zvLogProtocolError(TzvBaseTransport& aTransport, const TzvString& aAddress, const TzvString& aReason) {
  uint32_t dropped = 0;
  if (!zvProtocolErrorLogLimiter().Admit(zvGetTickCount64(), dropped)) return false;
  try {
    TzvString line = zvFormat(u"Protocol error before log-in from %s: %s", {Printable(aAddress), Printable(aReason)});
    if (dropped != 0)
      line += zvFormat(u" (%d more such lines were dropped before this one: at most 10 a second)", {int64_t(dropped)});
    aTransport.lcLog(line, 0, TzvLogPriority::lpWarn, aTransport.btLogCategory());
  } catch (...) {
  }
  return true;
}
