// The pooled manager's cleanup: the cycle the cleanup thread runs every 500 ms, the thread itself and ForceCleanup.
//
// Each tick returns free pool blocks; then, by a counter that starts at 0, ticks 1 and 3 clean the committed block
// manager, 2 and 4 the physical one, 5 the chunk manager (and the counter starts over). A trigger (ForceCleanup)
// runs the whole cleanup twice and then sets the done event, also when a step raised. The thread survives ten
// exceptions and ends at the eleventh.
//
// The thread is a zvplThread waiting on zvplEvents that live in static storage; it is started on the manager's
// first growth and stopped at process exit (stop event, a bounded wait, then it is left to end on its own).
#pragma once

#include <cstdint>

#include "zvplEvent.h"

struct TzvmmCleanupSteps {
  void (*Pool)();
  void (*Committed)();
  void (*Physical)();
  void (*Chunks)();
};

// The manager's own steps.
const TzvmmCleanupSteps& zvmmDefaultCleanupSteps() noexcept;

class TzvmmCleanupCycle {
public:
  enum class TWake { Tick, Trigger };
  explicit TzvmmCleanupCycle(const TzvmmCleanupSteps* aSteps) noexcept : fSteps(aSteps) {}

  // Runs what one wake-up asks for; false when the thread is to end (the eleventh exception). aDone (may be nil)
  // is set after a trigger, also when a step raised.
  bool Handle(TWake aWake, TzvplEvent* aDone) noexcept;

  void SetSteps(const TzvmmCleanupSteps* aSteps) noexcept { fSteps = aSteps; }
  int32_t Counter() const noexcept { return fCounter; }
  int32_t Exceptions() const noexcept { return fExceptions; }

private:
  void RunTick();
  void RunFull();

  const TzvmmCleanupSteps* fSteps;
  int32_t fCounter = 0;
  int32_t fExceptions = 0;
};

// Starts the cleanup thread once (later calls, also while it is starting, return at once).
void zvmmStartCleanupThread() noexcept;
// Runs a full cleanup and waits for it at most the bound (10,000 ms unless changed). Without a running thread the
// cleanup runs on the caller; on the cleanup thread itself it returns at once.
void zvmmForceCleanup() noexcept;

// Test controls: the bound of ForceCleanup's wait, the steps the thread runs (nil: the manager's own) and whether
// ticks are skipped. Each answers the previous setting.
uint32_t zvmmSetForceCleanupBound(uint32_t aMilliseconds) noexcept;
const TzvmmCleanupSteps* zvmmSetCleanupSteps(const TzvmmCleanupSteps* aSteps) noexcept;
bool zvmmSuspendCleanupTicks(bool aSuspend) noexcept;
// True once the thread has ended (after the eleventh exception or the stop).
bool zvmmCleanupThreadExited() noexcept;
