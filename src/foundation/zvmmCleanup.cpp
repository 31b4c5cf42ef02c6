/*
 * Runs the memory manager's cleanup on a background thread, or on the caller when that thread is
 * not running. Wait timeouts drive light rotating ticks, while a forced cleanup sets Trigger and
 * waits on Done. Both paths pass through Guarded, whose gBusy flag admits one cleanup at a time.
 * Outside callers may use the thread's static storage only once gCleanupState reads 2; process
 * exit moves it to 3.
 */
#include "zvmmCleanup.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>

#include "zvmmBlockManager.h"
#include "zvmmChunkManager.h"
#include "zvmmItemManager.h"
#include "zvplThread.h"

namespace {

void PoolStep() {
  zvmmMemoryPoolCleanup();
}
void CommittedStep() {
  zvCommittedBlockCleanup();
}
void PhysicalStep() {
  zvPhysicalBlockCleanup();
}
void ChunkStep() {
  zvChunkCleanUp();
}

constexpr TzvmmCleanupSteps kSteps{PoolStep, CommittedStep, PhysicalStep, ChunkStep};
constexpr uint32_t kTickMs = 500;
constexpr uint32_t kStopWaitMs = 1000;
constexpr int32_t kThreadPriority = 15; // time-critical

} // namespace

const TzvmmCleanupSteps& zvmmDefaultCleanupSteps() noexcept {
  return kSteps;
}

// From counter 0 the first tick runs Pool alone; the next five add Committed, Physical, Committed,
// Physical and Chunks. Chunks sets the counter to 0 and the increment makes it 1, so later rounds
// take five ticks. A step that throws skips the increment, so the next tick tries it again.
void TzvmmCleanupCycle::RunTick() {
  fSteps->Pool();
  switch (fCounter) {
  case 1:
  case 3:
    fSteps->Committed();
    break;
  case 2:
  case 4:
    fSteps->Physical();
    break;
  case 5:
    fSteps->Chunks();
    fCounter = 0;
    break;
  default:
    break;
  }
  ++fCounter;
}

// Pool comes before Committed because emptied pool blocks go back to the committed block manager.
// The counter reset makes the next tick a Pool-only one.
void TzvmmCleanupCycle::RunFull() {
  fSteps->Pool();
  fCounter = 0;
  for (int32_t round = 0; round < 2; ++round) {
    fSteps->Pool();
    fSteps->Committed();
    fSteps->Physical();
    fSteps->Chunks();
  }
}

bool TzvmmCleanupCycle::Handle(TWake aWake, TzvplEvent* aDone) noexcept {
  bool failed = false;
  try {
    if (aWake == TWake::Tick)
      RunTick();
    else
      RunFull();
  } catch (...) {
    failed = true;
  }
  if (aWake == TWake::Trigger && aDone != nullptr) aDone->Set();
  // Successes do not reset the count: the tenth exception still gives true, the eleventh false.
  return !failed || ++fExceptions <= 10;
}

// --- the thread -----------------------------------------------------------------------------------------------------

namespace {

struct TCleanupThread {
  TzvplEvent Stop{true, false};
  TzvplEvent Trigger{false, false};
  TzvplEvent Exited{true, false};
  TzvplEvent Done{true, false};
  TzvplThread* Thread = nullptr;
  std::atomic<uint32_t> ThreadId{0};
};

// 0 not started, 1 starting, 2 running, 3 failed to start or stopped.
constinit std::atomic<int32_t> gCleanupState{0};
// Raw bytes, so no destructor runs at exit and the events outlive static destruction.
alignas(TCleanupThread) unsigned char gStorage[sizeof(TCleanupThread)];
constinit std::atomic<uint32_t> gBoundMs{10000};
constinit std::atomic<const TzvmmCleanupSteps*> gSteps{nullptr};
constinit std::atomic<bool> gSuspended{false};
constinit std::atomic<bool> gBusy{false}; // a cleanup runs (thread or caller); never two at once

TCleanupThread& Instance() noexcept {
  return *std::launder(reinterpret_cast<TCleanupThread*>(gStorage));
}

const TzvmmCleanupSteps* CurrentSteps() noexcept {
  const TzvmmCleanupSteps* steps = gSteps.load(std::memory_order_acquire);
  return steps != nullptr ? steps : &kSteps;
}

// Runs one wake-up unless another cleanup is in progress (then a trigger still counts as done: that one cleans).
bool Guarded(TzvmmCleanupCycle& aCycle, TzvmmCleanupCycle::TWake aWake, TzvplEvent* aDone) noexcept {
  bool expected = false;
  if (!gBusy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    if (aDone != nullptr) aDone->Set();
    return true;
  }
  aCycle.SetSteps(CurrentSteps());
  bool go = aCycle.Handle(aWake, aDone);
  gBusy.store(false, std::memory_order_release);
  return go;
}

void ThreadBody() {
  TCleanupThread& self = Instance();
  self.ThreadId.store(zvplCurrentThreadId(), std::memory_order_release);
  zvplSetThreadPriority(zvplCurrentThreadId(), kThreadPriority);
  TzvmmCleanupCycle cycle(&kSteps);
  for (;;) {
    uint32_t wait = self.Trigger.Wait(kTickMs);
    // Stop is tested before the wake reason, because the exit path sets Stop and then Trigger to
    // cut the wait short.
    if (self.Stop.IsSet() || wait == zvplWaitFailed) break;
    const bool trigger = wait == zvplWaitObject0;
    if (!trigger && gSuspended.load(std::memory_order_acquire)) continue;
    if (!Guarded(cycle, trigger ? TzvmmCleanupCycle::TWake::Trigger : TzvmmCleanupCycle::TWake::Tick, &self.Done))
      break;
  }
  self.Exited.Set();
}

// Stops the thread at process exit: stop event, a bounded wait for its end, then it is left to finish alone.
struct TStopAtExit {
  ~TStopAtExit() {
    int32_t running = 2;
    if (!gCleanupState.compare_exchange_strong(running, 3)) return;
    TCleanupThread& self = Instance();
    self.Stop.Set();
    self.Trigger.Set();
    if (self.Exited.Wait(kStopWaitMs) == zvplWaitObject0) {
      self.Thread->Join();
    } else {
      std::fprintf(stderr, "memory manager: the cleanup thread did not end within %u ms and is left running\n",
                   kStopWaitMs);
    }
    // The thread object and the events stay: a thread that is still running may use them.
  }
};
TStopAtExit gStopAtExit;

void RunInline() noexcept {
  // A new cycle for each call keeps exceptions here out of the thread's own count.
  TzvmmCleanupCycle cycle(&kSteps);
  Guarded(cycle, TzvmmCleanupCycle::TWake::Trigger, nullptr);
}

} // namespace

void zvmmStartCleanupThread() noexcept {
  if (gCleanupState.load(std::memory_order_acquire) != 0) return;
  int32_t expected = 0;
  // One caller wins the move to 1; a call made during the start, even from within it, returns
  // without constructing the storage twice.
  if (!gCleanupState.compare_exchange_strong(expected, 1)) return;
  TCleanupThread* self = new (gStorage) TCleanupThread();
  bool started = false;
  try {
    self->Thread = new TzvplThread(ThreadBody);
    started = self->Thread->Start(0);
  } catch (...) {
    started = false;
  }
  // A failed start is final: state 3 is never left, so forced cleanups then run on their callers.
  gCleanupState.store(started ? 2 : 3, std::memory_order_release);
}

void zvmmForceCleanup() noexcept {
  zvmmFlushThreadCache(); // the calling thread's parked items, so that their blocks can go back
  zvmmReleaseKeptLarge();  // and the freed large blocks kept for reuse, at once rather than by age
  if (gCleanupState.load(std::memory_order_acquire) != 2) {
    RunInline();
    return;
  }
  TCleanupThread& self = Instance();
  uint32_t threadId = self.ThreadId.load(std::memory_order_acquire);
  if (threadId != 0 && threadId == zvplCurrentThreadId()) return; // never wait on ourselves
  // The thread can end with the state still 2, after its eleventh exception or a failed wait, and
  // would then never answer a trigger.
  if (self.Exited.IsSet()) {
    RunInline();
    return;
  }
  // Cleared before the trigger, or a signal left by an earlier cleanup would end the wait at once.
  self.Done.Reset();
  self.Trigger.Set();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(gBoundMs.load(std::memory_order_relaxed));
  // Slices of at most 10 ms let the caller notice a thread that ends meanwhile. A bound of 25 ms
  // gives waits of about 10, 10 and 5; a timeout is not reported.
  while (!self.Exited.IsSet()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (self.Done.Wait(static_cast<uint32_t>(left < 10 ? left : 10)) == zvplWaitObject0) break;
  }
}

uint32_t zvmmSetForceCleanupBound(uint32_t aMilliseconds) noexcept {
  return gBoundMs.exchange(aMilliseconds);
}

const TzvmmCleanupSteps* zvmmSetCleanupSteps(const TzvmmCleanupSteps* aSteps) noexcept {
  // Only the pointer is stored, so the table must outlive its use; each wake-up reads it anew.
  return gSteps.exchange(aSteps);
}

bool zvmmSuspendCleanupTicks(bool aSuspend) noexcept {
  return gSuspended.exchange(aSuspend);
}

bool zvmmCleanupThreadExited() noexcept {
  int32_t state = gCleanupState.load(std::memory_order_acquire);
  // State 3 also covers a failed start. Testing for 2 first keeps Instance() off storage not yet
  // constructed.
  return state == 3 || (state == 2 && Instance().Exited.IsSet());
}
