// Locks and events: the padlock (a re-entrant critical section), kernel-style events and the process-wide pool of
// them, a lock-free stack of pointers, cached manual-reset events handed out as interfaces, and the per-thread
// breath callback that long loops call so that their thread can do housekeeping.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "zvllException.h"
#include "zvllLockedFuncs.h"
#include "zvllTypes.h"
#include "platform/zvplEvent.h"

ZV_DECLARE_EXCEPTION(EzvSyncException, EzvBaseException);

// ---- padlock ---------------------------------------------------------------------------------------------------

// A critical section: re-entrant for the owning thread, no sharing between readers.
//
// One word holds the state: 0 when free, else the owner's kernel thread id with the top bit set while a thread may
// sleep on the word. Further entries of the owner only count (plDepth, touched by the owner only), so entering a
// free padlock is one compare-exchange and the last leave of a padlock nobody waits for is one compare-exchange; a
// thread that finds it taken spins (a fast padlock) and then sleeps on the word (a futex), and a leave wakes one
// sleeper only when the word says one may sleep. A leave by a thread that does not hold the padlock changes
// nothing. Both the enter and the leave are full barriers, as the operating system's mutex was.
class TzvPadlock : public TzvObject {
public:
  // A fast padlock spins up to 4000 times on a taken lock before it blocks.
  explicit TzvPadlock(bool aFastLock = false);
  // Spins up to aSpinCount times (about 45 ns each on the development machine) before it blocks: for a padlock held
  // only for a few list updates by many threads, where a short spin covers the holder's stay and a holder that lost
  // its core is waited for asleep instead of spun for.
  explicit TzvPadlock(uint32_t aSpinCount) noexcept : plSpinCount(aSpinCount) {}
  ~TzvPadlock() override;
  TzvPadlock(const TzvPadlock&) = delete;
  TzvPadlock& operator=(const TzvPadlock&) = delete;

  // When the variable is nil, create a padlock, lock it and install it with one compare-exchange; when another
  // thread installed one first, the own one is unlocked and freed. The caller holds the installed padlock after.
  static void CreateAndLock(TzvPadlock*& aPadlock, bool aFastLock = false);

  [[gnu::always_inline]] void Lock() noexcept {
    const uint32_t self = zvplCurrentThreadId();
    uint32_t state = 0;
    if (plState.compare_exchange_strong(state, self, std::memory_order_seq_cst, std::memory_order_relaxed))
      [[likely]] return;
    if ((state & plcOwnerMask) == self) {
      plDepth.store(plDepth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return;
    }
    LockSlow(self);
  }
  [[gnu::always_inline]] void Unlock() noexcept {
    const uint32_t self = zvplCurrentThreadId();
    uint32_t state = self;
    if (plDepth.load(std::memory_order_relaxed) == 0 &&
        plState.compare_exchange_strong(state, 0, std::memory_order_seq_cst, std::memory_order_relaxed)) [[likely]]
      return;
    UnlockSlow(self);
  }
  // Enters without waiting; answers whether it entered.
  bool TryLock() noexcept {
    const uint32_t self = zvplCurrentThreadId();
    uint32_t state = 0;
    if (plState.compare_exchange_strong(state, self, std::memory_order_seq_cst, std::memory_order_relaxed))
      return true;
    if ((state & plcOwnerMask) != self) return false;
    plDepth.store(plDepth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
  }

private:
  // Spins (a fast padlock), then sleeps until the padlock is free, and takes it.
  void LockSlow(uint32_t aSelf) noexcept;
  // A nested leave, a leave that wakes a sleeper, or a leave by a thread that does not hold the padlock.
  void UnlockSlow(uint32_t aSelf) noexcept;

  static constexpr uint32_t plcWaiters = 0x80000000u;
  static constexpr uint32_t plcOwnerMask = ~plcWaiters;

  std::atomic<uint32_t> plState{0};
  std::atomic<uint32_t> plDepth{0}; // entries of the owner beyond its first
  uint32_t plSpinCount;
};

// Holds a padlock for the lifetime of the guard.
class TzvPadlockGuard {
public:
  explicit TzvPadlockGuard(TzvPadlock& aPadlock) noexcept : fPadlock(aPadlock) { fPadlock.Lock(); }
  ~TzvPadlockGuard() { fPadlock.Unlock(); }
  TzvPadlockGuard(const TzvPadlockGuard&) = delete;
  TzvPadlockGuard& operator=(const TzvPadlockGuard&) = delete;

private:
  TzvPadlock& fPadlock;
};

// ---- lock-free stack -------------------------------------------------------------------------------------------

// A lock-free stack of pointers. Nodes (link, value) are cut from 4 KB pages of the committed block pool; pages
// go back to the pool only when the stack is destroyed, so a node a concurrent pop still reads stays valid.
class TzvThreadSafeStack : public TzvObject {
public:
  TzvThreadSafeStack() noexcept;
  ~TzvThreadSafeStack() override;
  TzvThreadSafeStack(const TzvThreadSafeStack&) = delete;
  TzvThreadSafeStack& operator=(const TzvThreadSafeStack&) = delete;

  void Push(void* aValue);
  // The last value pushed, or nil when the stack is empty.
  void* Pop() noexcept;
  int32_t Count() const noexcept { return tssCount.load(std::memory_order_acquire); }

private:
  std::atomic<int32_t> tssCount{0};
  TzvListHead tssPagesHead;
  TzvListHead tssFreeHead;
  TzvListHead tssStackHead;
};

// ---- events ----------------------------------------------------------------------------------------------------

// A process-wide pool of auto-reset events, so that waits do not create and close kernel objects.
class TzvEventPool : public TzvObject {
public:
  TzvEventPool(int32_t aInitialCount, int32_t aRetainCount);
  // Sets the retain count to 0 and closes every pooled event.
  ~TzvEventPool() override;
  TzvEventPool(const TzvEventPool&) = delete;
  TzvEventPool& operator=(const TzvEventPool&) = delete;

  // A pooled event (its state as it was put back) or a new auto-reset event.
  TzvplEventHandle Get();
  // Gives an event back; when the pool already keeps its retain count the event is closed instead.
  void Put(TzvplEventHandle aHandle) noexcept;
  // Closes events until at most the retain count remain.
  void Flush() noexcept;
  int32_t Count() const noexcept { return epList->Count(); }
  int32_t RetainCount() const noexcept { return epRetainCount; }

private:
  TzvThreadSafeStack* epList;
  int32_t epRetainCount;
};

// The process-wide event pool (250 made when the unit starts, on first use; 2500 kept); nil after the unit ended.
TzvEventPool* zvEventPool();

// An auto-reset event taken from the process-wide pool (reset on taking) and given back on destruction.
class TzvEvent : public TzvObject {
public:
  TzvEvent();
  ~TzvEvent() override;
  TzvEvent(const TzvEvent&) = delete;
  TzvEvent& operator=(const TzvEvent&) = delete;

  // Waits aTimeOut milliseconds, 0 meaning no limit. A time-out raises EzvSyncException 15461; a failed wait
  // raises it as an operating-system error (11047, "calling WaitForSingleObject").
  void WaitFor(uint32_t aTimeOut);
  // The same wait, answering the wait result (zvplWaitObject0, zvplWaitTimeout, zvplWaitFailed) instead.
  uint32_t WaitForQuietly(uint32_t aTimeOut) noexcept;
  void SignalEvent() noexcept;
  TzvplEventHandle Handle() const noexcept { return zveEvent; }

private:
  TzvplEventHandle zveEvent;
};

// ---- cached manual events ----------------------------------------------------------------------------------------

// A manual-reset event handed out by GetManualEvent. The holders' references count it; the last release puts it
// into the process-wide cache (at most 128 idle events) or frees it when the cache is full. The cache holds the
// objects through the nodes of a thread-safe stack, never through a link inside the object, so that a freed
// object is never read by a concurrent pop.
class IzvManualEvent : public virtual IzvInterface {
public:
  virtual TzvplEventHandle Handle() noexcept = 0;
  virtual void SetEvent() noexcept = 0;
  // Waits without limit; holds a reference to the event while it waits.
  virtual void WaitFor() noexcept = 0;
};

class TzvManualEvent final : public TzvObject, public IzvManualEvent {
public:
  static constexpr uint16_t zvManualEventCacheDepth = 128;

  TzvManualEvent();
  ~TzvManualEvent() override;

  TzvplEventHandle Handle() noexcept override { return meEvent; }
  void SetEvent() noexcept override;
  void WaitFor() noexcept override;
  int32_t _AddRef() noexcept override;
  // The last release puts the object into the cache, or frees it when the cache is full.
  int32_t _Release() noexcept override;
  int32_t RefCount() const noexcept { return meRefCount.load(std::memory_order_acquire); }

  // Refuses destruction while references exist (EInvalidPointer); the object then stays alive.
  void BeforeDestruction() override;

  // Live instances in the process (cached ones included); for diagnostics.
  static int32_t InstanceCount() noexcept;

private:
  friend TzvRef<IzvManualEvent> GetManualEvent();

  std::atomic<int32_t> meRefCount{0};
  std::atomic<int32_t> meCached{0};
  TzvplEventHandle meEvent;
};

// A cached manual event (reset) or a new one.
TzvRef<IzvManualEvent> GetManualEvent();
// Idle events in the manual event cache.
int32_t zvManualEventCacheCount() noexcept;
// Frees every idle event in the cache (done at unit end).
void zvFlushManualEventCache() noexcept;

// ---- breath callback ---------------------------------------------------------------------------------------------

// The calling thread's housekeeping callback, called by zvBreath from long loops. An empty function is unset.
using TzvBreathCallback = std::function<void()>;

// Installs the calling thread's callback; asserts (EAssertionFailed) that none is installed.
void zvBeginBreathCallback(TzvBreathCallback aCallback);
// The same for aCall(aContext), with nothing made or freed per installation (a server installs one per request); a
// nil aCall is unset. Either form counts as the thread's one callback.
void zvBeginBreathCallback(void (*aCall)(void*), void* aContext);
// Removes it; asserts that one is installed.
void zvEndBreathCallback();
// Calls the calling thread's callback when one is installed.
void zvBreath();
