#include "zvsrRequestDeadline.h"

#include <atomic>

#include "zvllConst.h"
#include "zvllTickCount.h"
#include "zvllSync.h"
#include "zvsdEngineHooks.h"
#include "zvsdSimpleLock.h"
#include "zvsrFileHandling.h"
#include "platform/zvplThreadPriority.h"

namespace {

thread_local TzvRequestDeadline tDeadline;

class TzvLinuxThreadPriorityLayer final : public IzvThreadPriorityLayer {
public:
  // A thread that could not come back after a lowering reads as unreadable, so it is not lowered.
  bool GetPriority(int32_t& aPriority) noexcept override {
    return zvplGetCurrentThreadPriority(aPriority) && zvplMayReturnToReadPriority();
  }
  bool SetPriority(int32_t aPriority) noexcept override { return zvplSetCurrentThreadPriority(aPriority); }
};

TzvLinuxThreadPriorityLayer gLinuxLayer;
std::atomic<IzvThreadPriorityLayer*> gPriorityLayer{&gLinuxLayer};
std::atomic<int64_t> gRestoreFailures{0};

// The tick count as a signed value; a counter beyond the signed range cannot be compared with deadlines.
int64_t Now() {
  const uint64_t now = zvGetTickCount64();
  if (now > static_cast<uint64_t>(INT64_MAX)) throw ERangeError(u"Range check error");
  return static_cast<int64_t>(now);
}

// The coarse reading of the same clock, for checks against a deadline: never ahead of Now(), so a check that reads it
// can only find the deadline later than it is, never earlier (a deadline is armed from Now()).
int64_t CoarseNow() {
  const uint64_t now = zvGetCoarseTickCount64();
  if (now > static_cast<uint64_t>(INT64_MAX)) throw ERangeError(u"Range check error");
  return static_cast<int64_t>(now);
}

bool IsFailed(TzvRequestDeadline& aRec) noexcept {
  // Another thread writes the byte through the address zvGetFailedFlag handed out (as the session lock does).
  return std::atomic_ref<bool>(aRec.Failed).load(std::memory_order_relaxed);
}

void ApplyReduction(TzvRequestDeadline& aRec) noexcept {
  aRec.ReductionPending = false;
  IzvThreadPriorityLayer* layer = gPriorityLayer.load(std::memory_order_acquire);
  int32_t current = 0;
  // Without the current priority it could never be restored, so the thread is then left as it is.
  if (!layer->GetPriority(current)) return;
  aRec.SavedPriority = current;
  layer->SetPriority(aRec.ReducedPriority);
}

bool IsUnlimited(uint32_t aTimeout) noexcept {
  return aTimeout == 0 || aTimeout == UINT32_MAX;
}

} // namespace

TzvRequestDeadline& zvRequestDeadline() noexcept {
  return tDeadline;
}

void zvSetTimeout(uint32_t aTimeout, bool aForce) {
  TzvRequestDeadline& rec = tDeadline;
  if (rec.LockCount > 0 && !aForce) return;
  if (IsUnlimited(aTimeout)) {
    rec.Deadline = zvcNoDeadline;
  } else {
    const int64_t now = Now();
    // A counter this close to the signed maximum would overflow; such a deadline is no limit in practice.
    rec.Deadline = now > zvcNoDeadline - aTimeout ? zvcNoDeadline : now + aTimeout;
  }
}

int64_t zvGetTimeout() noexcept {
  return tDeadline.Deadline;
}

void zvLockTimeout() noexcept {
  ++tDeadline.LockCount;
}

void zvUnlockTimeout() {
  TzvRequestDeadline& rec = tDeadline;
  if (rec.LockCount <= 0) throw EAssertionFailed(u"Assertion failure: zvUnlockTimeout without zvLockTimeout (zvsrRequestDeadline)");
  --rec.LockCount;
}

bool* zvGetFailedFlag() noexcept {
  return &tDeadline.Failed;
}

void zvCheckRemainingTime() {
  TzvRequestDeadline& rec = tDeadline;
  // Called for every statement and through long loops: the cheap reading, which ends nothing early.
  int64_t now = CoarseNow();
  if (now - rec.LastBreath > zvcBreathInterval) {
    zvBreath();
    rec.LastBreath = CoarseNow();
    now = rec.LastBreath;
  } else if (rec.LastBreath > now) {
    rec.LastBreath = now;
  }
  if (IsFailed(rec)) throw EzvServerException(zvrcTimeout, TzvString(zvcProcessingCancelledMessage));
  if (rec.Deadline < now || rec.Deadline - now < zvcDeadlineMargin) throw EzvServerException(zvrcTimeout);
  if (rec.ReductionPending && rec.ReductionAt < now) ApplyReduction(rec);
}

bool zvRequestFailed() noexcept {
  return IsFailed(tDeadline);
}

int32_t zvGetRemainingTime() {
  TzvRequestDeadline& rec = tDeadline;
  if (IsFailed(rec)) return 1;
  if (rec.Deadline == zvcNoDeadline || rec.Deadline == 0) return 0;
  const int64_t now = Now();
  const int64_t remaining = rec.Deadline < now ? 1 : rec.Deadline - now;
  if (remaining > 1 && rec.ReductionPending && rec.ReductionAt < now) ApplyReduction(rec);
  if (remaining <= 1) return 0;
  if (remaining > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(remaining);
}

void zvBeginPriorityReduction(uint32_t aTimeout, int32_t aPriority) {
  TzvRequestDeadline& rec = tDeadline;
  if (++rec.ReductionNesting != 1) return;
  rec.SavedPriority = zvcNoSavedPriority;
  if (!IsUnlimited(aTimeout)) {
    rec.ReductionPending = true;
    rec.ReductionAt = Now() + aTimeout;
    rec.ReducedPriority = aPriority;
  } else {
    rec.ReductionPending = false;
    rec.ReductionAt = 0;
    rec.ReducedPriority = 0;
  }
}

void zvEndPriorityReduction() {
  TzvRequestDeadline& rec = tDeadline;
  if (--rec.ReductionNesting > 0) return;
  // An end without a begin (nesting was 0) finds the record's initial zero, not a saved priority.
  if (rec.ReductionNesting == 0 && !rec.ReductionPending && rec.SavedPriority != zvcNoSavedPriority) {
    // Raising the priority back may be refused (no CAP_SYS_NICE); the thread then goes on at the lower priority.
    if (!gPriorityLayer.load(std::memory_order_acquire)->SetPriority(rec.SavedPriority))
      gRestoreFailures.fetch_add(1, std::memory_order_relaxed);
  }
  rec.ReductionNesting = 0;
  rec.ReductionPending = false;
  rec.ReductionAt = 0;
  rec.SavedPriority = zvcNoSavedPriority;
  rec.ReducedPriority = 0;
}

void zvInstallRequestDeadlineHooks() {
  zvInstallEngineHooks(&zvSetTimeout, &zvLockTimeout, &zvUnlockTimeout, &zvGetFailedFlag);
}

void zvResetRequestDeadlineHooks() {
  zvResetEngineHooks();
}

IzvThreadPriorityLayer* zvSetThreadPriorityLayer(IzvThreadPriorityLayer* aLayer) noexcept {
  return gPriorityLayer.exchange(aLayer != nullptr ? aLayer : &gLinuxLayer, std::memory_order_acq_rel);
}

int64_t zvPriorityRestoreFailures() noexcept {
  return gRestoreFailures.load(std::memory_order_relaxed);
}
