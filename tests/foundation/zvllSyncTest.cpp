#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zvllSync.h"

#include "zvllBlockedThread.h"

// ---- TzvEvent ----------------------------------------------------------------------------------------------------

TEST(SyncEvent, WaitForZeroWaitsWithoutLimit) {
  TzvEvent ev;
  std::atomic<uint32_t> waiterTid{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    waiterTid = zvplCurrentThreadId();
    ev.WaitFor(0); // must block, not time out at once
    returned = true;
  });
  zvTestWaitUntilBlocked(waiterTid);
  EXPECT_FALSE(returned.load());
  ev.SignalEvent();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(SyncEvent, TimeOutRaisesSyncException15461) {
  TzvEvent ev;
  try {
    ev.WaitFor(1);
    FAIL() << "no time-out raised";
  } catch (const EzvSyncException& e) {
    EXPECT_EQ(zvrcTimeout, e.ErrorCode());
    EXPECT_EQ(15461, e.ErrorCode());
  }
  EXPECT_EQ(zvplWaitTimeout, ev.WaitForQuietly(1));

  // Signalled: the limited wait succeeds and takes the signal (auto-reset).
  ev.SignalEvent();
  EXPECT_NO_THROW(ev.WaitFor(1));
  EXPECT_EQ(zvplWaitTimeout, ev.WaitForQuietly(1));
}

TEST(SyncEvent, PooledEventComesBackReset) {
  TzvEventPool* pool = zvEventPool();
  ASSERT_NE(nullptr, pool);
  TzvplEventHandle handle = nullptr;
  {
    TzvEvent ev;
    handle = ev.Handle();
    ev.SignalEvent(); // returned to the pool while set
  }
  // The pool is a stack: the next event is the one just returned, and it must not start signalled.
  TzvEvent again;
  EXPECT_EQ(handle, again.Handle());
  EXPECT_EQ(zvplWaitTimeout, again.WaitForQuietly(1));
}

TEST(SyncEventPool, GetPutFlushAndRetainCount) {
  TzvEventPool pool(3, 4);
  EXPECT_EQ(3, pool.Count());
  std::vector<TzvplEventHandle> taken;
  for (int i = 0; i < 6; ++i) // three pooled, then three new ones
    taken.push_back(pool.Get());
  EXPECT_EQ(0, pool.Count());
  EXPECT_EQ(6u, std::set<TzvplEventHandle>(taken.begin(), taken.end()).size());
  for (TzvplEventHandle h : taken) {
    EXPECT_FALSE(h->IsManualReset());
    pool.Put(h); // beyond the retain count the event is closed
  }
  EXPECT_EQ(4, pool.Count());
  pool.Put(nullptr);
  EXPECT_EQ(4, pool.Count());
}

// ---- TzvPadlock --------------------------------------------------------------------------------------------------

namespace {

// Whether another thread enters aLock without waiting (it leaves again at once when it did).
bool AnotherThreadEnters(TzvPadlock& aLock) {
  bool entered = false;
  std::thread([&] {
    entered = aLock.TryLock();
    if (entered) aLock.Unlock();
  }).join();
  return entered;
}

} // namespace

TEST(SyncPadlock, ReentrantForTheOwnerExclusiveForOthers) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "plain");
    TzvPadlock lock(fast);
    lock.Lock();
    EXPECT_TRUE(lock.TryLock()); // re-entrant
    EXPECT_FALSE(AnotherThreadEnters(lock));
    lock.Unlock();
    EXPECT_FALSE(AnotherThreadEnters(lock)); // still held once
    lock.Unlock();
    EXPECT_TRUE(AnotherThreadEnters(lock));
  }
}

TEST(SyncPadlock, ExcludesUnderContention) {
  for (const bool fast : {false, true}) {
    TzvPadlock lock(fast);
    int64_t counter = 0; // guarded by the padlock only
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          TzvPadlockGuard guard(lock);
          ++counter;
        }
      });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(30000, counter);
  }
}

TEST(SyncPadlock, CreateAndLockFromTwoThreadsEndsWithOnePadlock) {
  for (int round = 0; round < 50; ++round) {
    TzvPadlock* var = nullptr;
    std::atomic<int> ready{0}, inside{0}, overlaps{0}, done{0};
    TzvPadlock* seen[2] = {nullptr, nullptr};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2)
          std::this_thread::yield();
        TzvPadlock::CreateAndLock(var, i == 0);
        if (++inside != 1) ++overlaps;
        seen[i] = std::atomic_ref<TzvPadlock*>(var).load();
        std::this_thread::yield();
        --inside;
        ++done;
        seen[i]->Unlock();
      });
    for (auto& t : threads)
      t.join();
    ASSERT_NE(nullptr, var);
    EXPECT_EQ(var, seen[0]);
    EXPECT_EQ(var, seen[1]);
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(2, done.load());
    EXPECT_TRUE(var->TryLock()); // both released it
    var->Unlock();
    var->Free();
  }
}

// Threads that share a padlock and must all end by a deadline. When one does not (a lost wake-up, a padlock never
// left), the test fails and the threads are left behind with the state they share, instead of hanging the program.
// The padlock's kinds: plain (sleeps at once), a short spin before the sleep, fast (the long spin).
struct TzvPadlockKind {
  const char* Name;
  TzvPadlock* (*Make)();
};
const TzvPadlockKind cPadlockKinds[] = {
    {"plain", [] { return new TzvPadlock(); }},
    {"short spin", [] { return new TzvPadlock(uint32_t{100}); }},
    {"fast", [] { return new TzvPadlock(true); }},
};

struct TzvPadlockCrowd {
  explicit TzvPadlockCrowd(const TzvPadlockKind& aKind) : Owned(aKind.Make()), Lock(*Owned) {}
  std::unique_ptr<TzvPadlock> Owned;
  TzvPadlock& Lock;
  std::atomic<int> Inside{0};   // threads between their first entry and their last leave
  std::atomic<int> Overlaps{0}; // entries that found another thread inside
  std::atomic<int> Entered{0};
  std::atomic<int> Done{0};
  std::atomic<uint32_t> Tids[8] = {}; // kernel ids the threads publish
  int64_t Counter = 0; // guarded by the padlock only
  const std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  bool InTime() const { return std::chrono::steady_clock::now() < Deadline; }
  // Joins the threads once all are done; false (threads detached) when the deadline passes first.
  static bool JoinAll(const std::shared_ptr<TzvPadlockCrowd>& aCrowd, std::vector<std::thread>& aThreads) {
    while (aCrowd->Done.load() < static_cast<int>(aThreads.size()) && aCrowd->InTime())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool done = aCrowd->Done.load() == static_cast<int>(aThreads.size());
    for (auto& t : aThreads)
      done ? t.join() : t.detach();
    return done;
  }
  // Waits until the thread sleeps in the kernel; false when the deadline passes first.
  bool WaitUntilAsleep(const std::atomic<uint32_t>& aTid) const {
    while ((aTid.load() == 0 || !zvTestThreadIsBlocked(aTid.load())) && InTime())
      std::this_thread::yield();
    return InTime();
  }
};

TEST(SyncPadlock, ThreadsHammeringOnePadlockNeverOverlapAtAnyDepth) {
  constexpr int cThreads = 8;
  constexpr int cRounds = 4000;
  for (const TzvPadlockKind& kind : cPadlockKinds) {
    SCOPED_TRACE(kind.Name);
    auto crowd = std::make_shared<TzvPadlockCrowd>(kind);
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t)
      threads.emplace_back([crowd, t] {
        TzvPadlock& lock = crowd->Lock;
        for (int i = 0; i < cRounds && crowd->InTime(); ++i) {
          // Entered by Lock or by retried TryLocks, one to three times deep; the nested entries mix both.
          if ((i + t) % 4 == 0) {
            while (!lock.TryLock() && crowd->InTime())
              std::this_thread::yield();
          } else {
            lock.Lock();
          }
          if (crowd->Inside.fetch_add(1) != 0) ++crowd->Overlaps;
          const int depth = 1 + (i + t) % 3;
          for (int d = 1; d < depth; ++d) {
            if (d % 2 == 0)
              lock.Lock();
            else if (!lock.TryLock())
              ++crowd->Overlaps; // the owner's nested TryLock must enter
          }
          ++crowd->Counter;
          for (int d = 1; d < depth; ++d) {
            lock.Unlock();
            if (crowd->Inside.load() != 1) ++crowd->Overlaps; // a nested leave let someone in
          }
          crowd->Inside.fetch_sub(1);
          lock.Unlock();
        }
        ++crowd->Done;
      });
    ASSERT_TRUE(TzvPadlockCrowd::JoinAll(crowd, threads)) << "the threads did not end by the deadline";
    EXPECT_EQ(cThreads * cRounds, crowd->Counter);
    EXPECT_EQ(0, crowd->Overlaps.load());
    EXPECT_TRUE(AnotherThreadEnters(crowd->Lock)) << "every entry was left";
  }
}

TEST(SyncPadlock, SleepersAreWokenOneByOneByTheLastLeave) {
  constexpr int cSleepers = 4;
  for (const TzvPadlockKind& kind : cPadlockKinds) {
    SCOPED_TRACE(kind.Name);
    auto crowd = std::make_shared<TzvPadlockCrowd>(kind);
    crowd->Lock.Lock();
    crowd->Lock.Lock(); // held twice
    std::vector<std::thread> threads;
    for (int t = 0; t < cSleepers; ++t)
      threads.emplace_back([crowd, t] {
        crowd->Tids[t] = zvplCurrentThreadId();
        crowd->Lock.Lock();
        if (crowd->Inside.fetch_add(1) != 0) ++crowd->Overlaps;
        ++crowd->Entered;
        std::this_thread::yield();
        crowd->Inside.fetch_sub(1);
        crowd->Lock.Unlock();
        ++crowd->Done;
      });
    for (int t = 0; t < cSleepers; ++t)
      EXPECT_TRUE(crowd->WaitUntilAsleep(crowd->Tids[t])) << "a waiter did not go to sleep by the deadline";
    EXPECT_FALSE(AnotherThreadEnters(crowd->Lock)) << "TryLock of another thread entered a held padlock";

    crowd->Lock.Unlock(); // still held once: nobody may enter
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, crowd->Entered.load());
    crowd->Lock.Unlock(); // the last leave wakes one sleeper, whose leave wakes the next
    ASSERT_TRUE(TzvPadlockCrowd::JoinAll(crowd, threads)) << "a sleeper was never woken";
    EXPECT_EQ(cSleepers, crowd->Entered.load());
    EXPECT_EQ(0, crowd->Overlaps.load());
    EXPECT_TRUE(crowd->Lock.TryLock());
    crowd->Lock.Unlock();
  }
}

TEST(SyncPadlock, ALeaveByAThreadThatDoesNotHoldItChangesNothing) {
  TzvPadlock lock;
  lock.Lock();
  lock.Lock();
  std::thread([&] { lock.Unlock(); }).join();
  EXPECT_FALSE(AnotherThreadEnters(lock));
  lock.Unlock();
  EXPECT_FALSE(AnotherThreadEnters(lock)) << "the stranger's leave counted as one of the owner's";
  lock.Unlock();
  EXPECT_TRUE(AnotherThreadEnters(lock));
}

// ---- TzvThreadSafeStack ------------------------------------------------------------------------------------------

TEST(SyncThreadSafeStack, LastInFirstOutAcrossPages) {
  TzvThreadSafeStack stack;
  EXPECT_EQ(nullptr, stack.Pop());
  EXPECT_EQ(0, stack.Count());
  constexpr uintptr_t kValues = 1000; // several 4 KB pages of nodes
  for (uintptr_t v = 1; v <= kValues; ++v)
    stack.Push(reinterpret_cast<void*>(v));
  EXPECT_EQ(static_cast<int32_t>(kValues), stack.Count());
  for (uintptr_t v = kValues; v >= 1; --v)
    ASSERT_EQ(reinterpret_cast<void*>(v), stack.Pop());
  EXPECT_EQ(nullptr, stack.Pop());
  EXPECT_EQ(0, stack.Count());
  // Nodes are reused: pushing again after the pops works the same.
  stack.Push(reinterpret_cast<void*>(7));
  EXPECT_EQ(reinterpret_cast<void*>(7), stack.Pop());
}

TEST(SyncThreadSafeStack, ConcurrentPushAndPopKeepEveryValueOnce) {
  TzvThreadSafeStack stack;
  constexpr int kThreads = 6, kPerThread = 4000;
  std::vector<std::vector<uintptr_t>> popped(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        stack.Push(reinterpret_cast<void*>(static_cast<uintptr_t>(t * kPerThread + i + 1)));
        if (i % 2 == 1)
          for (int k = 0; k < 2; ++k)
            if (void* v = stack.Pop()) popped[t].push_back(reinterpret_cast<uintptr_t>(v));
      }
    });
  for (auto& t : threads)
    t.join();
  std::vector<uintptr_t> all;
  for (auto& p : popped)
    all.insert(all.end(), p.begin(), p.end());
  while (void* v = stack.Pop())
    all.push_back(reinterpret_cast<uintptr_t>(v));
  std::sort(all.begin(), all.end());
  ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), all.size());
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(i + 1, all[i]);
  EXPECT_EQ(0, stack.Count());
}

// ---- manual events -----------------------------------------------------------------------------------------------

TEST(SyncManualEvent, CacheKeeps128AndFreesThe129th) {
  zvFlushManualEventCache();
  const int32_t base = TzvManualEvent::InstanceCount();
  {
    std::vector<TzvRef<IzvManualEvent>> held;
    for (int i = 0; i < 129; ++i)
      held.push_back(GetManualEvent());
    EXPECT_EQ(base + 129, TzvManualEvent::InstanceCount());
    EXPECT_EQ(0, zvManualEventCacheCount());
  }
  EXPECT_EQ(128, zvManualEventCacheCount());
  EXPECT_EQ(base + 128, TzvManualEvent::InstanceCount());

  // A cached event comes back reset, even when it was released set.
  {
    auto ev = GetManualEvent();
    EXPECT_EQ(127, zvManualEventCacheCount());
    ev->SetEvent();
    EXPECT_TRUE(ev->Handle()->IsSet());
    EXPECT_TRUE(ev->Handle()->IsManualReset());
  }
  auto again = GetManualEvent();
  EXPECT_FALSE(again->Handle()->IsSet());
  EXPECT_EQ(base + 128, TzvManualEvent::InstanceCount());
  again = nullptr;
  zvFlushManualEventCache();
  EXPECT_EQ(0, zvManualEventCacheCount());
  EXPECT_EQ(base, TzvManualEvent::InstanceCount());
}

TEST(SyncManualEvent, FreeWithReferencesRaisesInvalidPointer) {
  auto* ev = new TzvManualEvent;
  ev->_AddRef();
  EXPECT_THROW(ev->Free(), EInvalidPointer);
  EXPECT_EQ(1, ev->RefCount()); // still alive
  ev->_Release();               // last release: into the cache or freed
  auto* plain = new TzvManualEvent;
  const int32_t before = TzvManualEvent::InstanceCount();
  EXPECT_NO_THROW(plain->Free());
  EXPECT_EQ(before - 1, TzvManualEvent::InstanceCount());
}

TEST(SyncManualEvent, WaitHoldsAReferenceWhileWaiting) {
  auto ev = GetManualEvent();
  IzvManualEvent* raw = ev.Get();
  auto* obj = static_cast<TzvManualEvent*>(raw);
  std::atomic<uint32_t> tid{0};
  std::thread waiter([&] {
    tid = zvplCurrentThreadId();
    raw->WaitFor();
  });
  zvTestWaitUntilBlocked(tid);
  EXPECT_EQ(2, obj->RefCount());
  ev->SetEvent();
  waiter.join();
  EXPECT_EQ(1, obj->RefCount());
}

// Many threads take, use and drop manual events at once: no event is cached twice or lost, the cache never
// passes 128, and after a flush no instance is left.
TEST(SyncManualEvent, ConcurrentUseKeepsTheCacheConsistent) {
  zvFlushManualEventCache();
  const int32_t base = TzvManualEvent::InstanceCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        auto a = GetManualEvent();
        auto b = GetManualEvent();
        ASSERT_NE(a.Get(), b.Get());
        ASSERT_FALSE(a->Handle()->IsSet());
        a->SetEvent();
        a->WaitFor();
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_LE(zvManualEventCacheCount(), 128);
  EXPECT_EQ(base + zvManualEventCacheCount(), TzvManualEvent::InstanceCount());
  zvFlushManualEventCache();
  EXPECT_EQ(base, TzvManualEvent::InstanceCount());
}

// ---- breath callback ---------------------------------------------------------------------------------------------

TEST(SyncBreath, PerThreadCallbackAndOrderAssertions) {
  int calls = 0;
  zvBreath(); // nothing installed: nothing happens
  EXPECT_THROW(zvEndBreathCallback(), EAssertionFailed);
  zvBeginBreathCallback([&] { ++calls; });
  EXPECT_THROW(zvBeginBreathCallback([&] { calls += 100; }), EAssertionFailed);
  zvBreath();
  zvBreath();
  std::thread([] { zvBreath(); }).join(); // another thread has its own (none)
  EXPECT_EQ(2, calls);
  zvEndBreathCallback();
  zvBreath();
  EXPECT_EQ(2, calls);
  EXPECT_THROW(zvEndBreathCallback(), EAssertionFailed);
}

TEST(SyncBreath, PointerFormSharesTheThreadsOneSlotWithTheFunctionForm) {
  int calls = 0;
  const auto count = [](void* aCalls) { ++*static_cast<int*>(aCalls); };
  zvBeginBreathCallback(count, &calls);
  EXPECT_THROW(zvBeginBreathCallback([&] { calls += 100; }), EAssertionFailed);
  EXPECT_THROW(zvBeginBreathCallback(count, &calls), EAssertionFailed);
  zvBreath();
  std::thread([] { zvBreath(); }).join();
  EXPECT_EQ(1, calls);
  zvEndBreathCallback();
  zvBreath();
  EXPECT_EQ(1, calls);
  // After a function object the pointer form may come, and the other way round; each is called alone.
  zvBeginBreathCallback([&] { calls += 10; });
  EXPECT_THROW(zvBeginBreathCallback(count, &calls), EAssertionFailed);
  zvBreath();
  zvEndBreathCallback();
  zvBeginBreathCallback(count, &calls);
  zvBreath();
  zvEndBreathCallback();
  EXPECT_EQ(12, calls);
  // Nil and empty callbacks install nothing.
  zvBeginBreathCallback(static_cast<void (*)(void*)>(nullptr), &calls);
  zvBeginBreathCallback(TzvBreathCallback());
  EXPECT_THROW(zvEndBreathCallback(), EAssertionFailed);
}
