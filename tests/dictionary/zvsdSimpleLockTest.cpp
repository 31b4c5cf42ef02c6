#include "zvsdSimpleLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "zvllException.h"
#include "zvllExceptionLog.h"
#include "zvllTickCount.h"
#include "zvTestOtherThread.h"

namespace {

thread_local bool tRequestFailed = false;
bool* RequestFailedFlag() {
  return &tRequestFailed;
}

template <class F> TzvResult RaisedCode(F aAction, TzvString* aMessage = nullptr) {
  try {
    aAction();
  } catch (const EzvBaseException& e) {
    if (aMessage != nullptr) *aMessage = e.Message();
    return e.ErrorCode();
  }
  return 0;
}

// Takes and releases the lock on another thread: the code that raised, 0 when none did.
TzvResult CodeOfACallOnOtherThread(TzvSimpleLock* aLock) {
  return zvCodeOnOtherThread([aLock] {
    aLock->Lock();
    TzvResult r = 0;
    aLock->Unlock(r);
  });
}

class SessionLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    tRequestFailed = false;
    Lock = zvNew<TzvSimpleLock>(
        [this] {
          Cleanups.fetch_add(1);
          CleanupThread = zvplCurrentThreadId();
          Lock->SetFailedCleanupDone();
        },
        nullptr, &RequestFailedFlag);
  }
  void TearDown() override { Lock = nullptr; }

  TzvRef<TzvSimpleLock> Lock;
  std::atomic<int32_t> Cleanups{0};
  std::atomic<uint32_t> CleanupThread{0};
};

TEST_F(SessionLockTest, OwnerReentersAndOnlyTheLastUnlockReleases) {
  tRequestFailed = true; // the flag's value before the request must come back
  for (int i = 0; i < 3; ++i)
    Lock->Lock();
  EXPECT_EQ(Lock->LockingThread(), zvplCurrentThreadId());
  EXPECT_EQ(Lock->LockCount(), 3);
  EXPECT_FALSE(tRequestFailed); // the session is not failed while the lock is held

  TzvResult r = 0;
  Lock->Unlock(r);
  Lock->Unlock(r);
  EXPECT_EQ(Lock->LockingThread(), zvplCurrentThreadId());
  EXPECT_FALSE(tRequestFailed);
  Lock->Unlock(r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(Lock->LockingThread(), 0u);
  EXPECT_TRUE(tRequestFailed);
  EXPECT_EQ(zvCodeOnOtherThread([&] {
              Lock->Lock();
              TzvResult r2 = 0;
              Lock->Unlock(r2);
            }),
            0);
}

TEST_F(SessionLockTest, SecondThreadIsRefusedAtOnceAndOwnerKeepsItsState) {
  Lock->Lock();
  Lock->Lock();
  EXPECT_EQ(zvCodeOnOtherThread([&] { Lock->Lock(); }), zvrcSystemReentered);
  EXPECT_EQ(zvCodeOnOtherThread([&] {
              TzvResult r = 0;
              Lock->Unlock(r);
            }),
            zvrcSystemReentered);
  EXPECT_EQ(Lock->LockingThread(), zvplCurrentThreadId());
  EXPECT_EQ(Lock->LockCount(), 2);
  TzvResult r = 0;
  Lock->Unlock(r);
  Lock->Unlock(r);
  EXPECT_EQ(Lock->LockingThread(), 0u);
}

TEST_F(SessionLockTest, FailedDuringRequestCancelsItsSuccessAndClears) {
  Lock->Lock();
  EXPECT_EQ(zvCodeOnOtherThread([&] { Lock->Failed(false, false); }), 0);
  EXPECT_TRUE(tRequestFailed); // the running request sees the failure at its next deadline check
  TzvResult r = 0;
  Lock->Unlock(r);
  EXPECT_EQ(r, zvrcTimeout);
  TzvResult slotCode = 0;
  TzvString slotText;
  GetLastConvertedException(slotCode, slotText);
  EXPECT_EQ(slotCode, zvrcTimeout);
  EXPECT_EQ(slotText, u"Processing cancelled. Operation may have partially or fully succeeded");
  EXPECT_FALSE(tRequestFailed);
  // A request that failed on its own keeps its own result.
  Lock->Lock();
  Lock->Failed(false, false);
  TzvResult own = zvrcTableNotFound;
  Lock->Unlock(own);
  EXPECT_EQ(own, zvrcTableNotFound);
  // The flag was cleared: the next request runs.
  EXPECT_EQ(RaisedCode([&] { Lock->Lock(); }), 0);
  Lock->Unlock(r);
}

TEST_F(SessionLockTest, FailedWhileFreeRefusesTheNextLockOnce) {
  Lock->Failed(false, false);
  TzvString message;
  EXPECT_EQ(RaisedCode([&] { Lock->Lock(); }, &message), zvrcTimeout);
  EXPECT_NE(message.find(u"Processing cancelled"), TzvString::npos);
  EXPECT_EQ(Lock->LockingThread(), 0u);
  EXPECT_EQ(RaisedCode([&] { Lock->Lock(); }), 0);
  TzvResult r = 0;
  Lock->Unlock(r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(Cleanups.load(), 0);
}

TEST_F(SessionLockTest, PermanentFailureCleansUpOnceWhereverTheLockIs) {
  // Lock free: the caller of Failed runs the cleanup.
  Lock->Failed(true, false);
  EXPECT_EQ(Cleanups.load(), 1);
  EXPECT_TRUE(Lock->IsFailedPermanent());
  TzvString message;
  EXPECT_EQ(RaisedCode([&] { Lock->Lock(); }, &message), zvrcInvalidHandle);
  EXPECT_NE(message.find(u"This session has been marked as permanently failed"), TzvString::npos);
  Lock->Failed(true, false);
  EXPECT_EQ(Cleanups.load(), 1);
}

TEST_F(SessionLockTest, PermanentFailureWhileHeldCleansUpOnTheOwnersLastUnlock) {
  Lock->Lock();
  Lock->Lock();
  EXPECT_EQ(zvCodeOnOtherThread([&] { Lock->Failed(true, false); }), 0);
  EXPECT_EQ(Cleanups.load(), 0);
  TzvResult r = 0;
  Lock->Unlock(r);
  EXPECT_EQ(Cleanups.load(), 0);
  Lock->Unlock(r);
  EXPECT_EQ(Cleanups.load(), 1);
  EXPECT_EQ(CleanupThread.load(), zvplCurrentThreadId());
  EXPECT_EQ(Lock->LockingThread(), 0u);
}

TEST_F(SessionLockTest, AReleaseDeferringTheCleanupLeavesItToTheCallerOnce) {
  // Without a failure nothing is claimed, and the lock is free.
  Lock->Lock();
  TzvResult r = 0;
  EXPECT_FALSE(Lock->UnlockDeferringCleanup(r));
  EXPECT_EQ(Lock->LockingThread(), 0u);
  // Failed for good while held: the last release claims the cleanup without running it; the lock is free and
  // refuses every request; the caller runs the cleanup once, and nobody else does.
  Lock->Lock();
  Lock->Lock();
  EXPECT_EQ(zvCodeOnOtherThread([&] { Lock->Failed(true, false); }), 0);
  EXPECT_FALSE(Lock->UnlockDeferringCleanup(r));
  EXPECT_TRUE(Lock->UnlockDeferringCleanup(r));
  EXPECT_EQ(Cleanups.load(), 0);
  EXPECT_EQ(Lock->LockingThread(), 0u);
  EXPECT_EQ(RaisedCode([&] { Lock->Lock(); }), zvrcInvalidHandle);
  EXPECT_FALSE(Lock->TakeFailedCleanup());
  Lock->Failed(true, false);
  EXPECT_EQ(Cleanups.load(), 0);
  Lock->RunFailedCleanup();
  EXPECT_EQ(Cleanups.load(), 1);
}

TEST_F(SessionLockTest, FailedPermanentWithWaitEndsWhenTheOwnersCleanupIsDone) {
  Lock->Lock();
  std::atomic<bool> waiterReturned{false};
  std::atomic<int32_t> cleanupsSeenByWaiter{-1};
  std::thread waiter([&] {
    Lock->Failed(true, true);
    cleanupsSeenByWaiter = Cleanups.load();
    waiterReturned = true;
  });
  // Whether or not the waiter is already waiting, it can only return once the cleanup signalled its end.
  TzvResult r = 0;
  Lock->Unlock(r);
  waiter.join();
  EXPECT_TRUE(waiterReturned.load());
  EXPECT_EQ(cleanupsSeenByWaiter.load(), 1);
}

// A request being served on this thread keeps the failed session's cleanup until its end, because it may still use
// what the cleanup frees: the last release claims it, the lock is free and refuses every entry meanwhile, and the
// request's end runs it on the request's thread. A scope inside a request (a request served within another) passes
// its claims to the outermost one. Outside a request nothing changes (the owner's release cleans up).
TEST_F(SessionLockTest, ARequestScopeRunsTheFailedCleanupAtItsEndOnItsThread) {
  struct TCase {
    const char* Name;
    bool Nested; // the release happens inside an inner scope, which ends before the request does
  };
  const TCase cases[] = {{"one request", false}, {"a request inside a request", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    {
      TzvRequestCleanupScope request;
      Lock->Lock();
      EXPECT_EQ(zvCodeOnOtherThread([&] { Lock->Failed(true, false); }), 0);
      TzvResult r = 0;
      if (c.Nested) {
        TzvRequestCleanupScope inner;
        Lock->Unlock(r);
      } else {
        Lock->Unlock(r);
      }
      // Claimed by a scope: not run; the lock is free and refuses every entry, which runs nothing either.
      EXPECT_EQ(Cleanups.load(), 0);
      EXPECT_EQ(Lock->LockingThread(), 0u);
      EXPECT_EQ(RaisedCode([&] { Lock->Lock(); }), zvrcInvalidHandle);
      EXPECT_EQ(Cleanups.load(), 0);
    }
    EXPECT_EQ(Cleanups.load(), 1);
    EXPECT_EQ(CleanupThread.load(), zvplCurrentThreadId());
    TearDown();
    Cleanups = 0;
  }
}

// The request destroys its own failed session (a close inside the request): the session's destruction asks for the
// cleanup with a wait, which must not wait for the request's end on the request's own thread. It runs at once, once.
TEST_F(SessionLockTest, ARequestThatDestroysItsFailedSessionRunsTheKeptCleanupAtOnce) {
  {
    TzvRequestCleanupScope request;
    Lock->Lock();
    EXPECT_EQ(zvCodeOnOtherThread([&] { Lock->Failed(true, false); }), 0);
    TzvResult r = 0;
    Lock->Unlock(r);
    EXPECT_EQ(Cleanups.load(), 0);
    // Without the hand-back this waits out the cleanup's whole bound.
    Lock->Failed(true, true);
    EXPECT_EQ(Cleanups.load(), 1);
  }
  EXPECT_EQ(Cleanups.load(), 1);
}

// Requests in flight hold a failed session's cleanup back, whoever claimed it: it runs once, on the thread of the last
// request to end, and the lock counts no request any more once it was claimed (the lookup then hands nothing out).
// Claimed by a Failed on another thread while the lock is free, by the owner's release outside any request, and by
// the release of a request that counts itself as well.
TEST_F(SessionLockTest, AFailedSessionsCleanupWaitsForTheLastRequestInFlight) {
  enum class TClaim { FailedWithTheLockFree, ReleaseOutsideARequest, ReleaseOfARequest };
  const struct {
    const char* Name;
    TClaim Claim;
  } cases[] = {{"a failure while the lock is free", TClaim::FailedWithTheLockFree},
               {"the owner's release outside a request", TClaim::ReleaseOutsideARequest},
               {"the release of a request in flight", TClaim::ReleaseOfARequest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    std::optional<TzvRequestCleanupScope> other;
    uint32_t otherThread = 0;
    bool otherEntered = false;
    {
      TzvHeldOnOtherThread otherRequest(
          [&] {
            other.emplace();
            otherThread = zvplCurrentThreadId();
            otherEntered = other->Enter(Lock.Get());
          },
          [&] { other.reset(); });
      ASSERT_TRUE(otherEntered);
      {
        TzvRequestCleanupScope request;
        ASSERT_TRUE(request.Enter(Lock.Get()));
        ASSERT_TRUE(request.Enter(Lock.Get())) << "a second look-up of the same session";
        EXPECT_EQ(Lock->RequestsInFlight(), 2u);
        TzvResult r = 0;
        switch (c.Claim) {
          case TClaim::FailedWithTheLockFree:
            EXPECT_EQ(zvCodeOnOtherThread([&] { Lock->Failed(true, false); }), 0);
            break;
          case TClaim::ReleaseOutsideARequest:
            EXPECT_EQ(zvCodeOnOtherThread([&] {
                        Lock->Lock();
                        Lock->Failed(true, false);
                        TzvResult ignored = 0;
                        Lock->Unlock(ignored);
                      }),
                      0);
            break;
          case TClaim::ReleaseOfARequest:
            Lock->Lock();
            EXPECT_EQ(zvCodeOnOtherThread([&] { Lock->Failed(true, false); }), 0);
            Lock->Unlock(r);
            break;
        }
        EXPECT_EQ(Cleanups.load(), 0);
        // A request that comes now is not counted: the session's objects are going.
        bool lateCounted = true;
        std::thread([&] {
          TzvRequestCleanupScope late;
          lateCounted = late.Enter(Lock.Get());
        }).join();
        EXPECT_FALSE(lateCounted) << "a request that came after the claim was counted";
      }
      // This request ended; the other is still in flight.
      EXPECT_EQ(Cleanups.load(), 0);
    }
    EXPECT_EQ(Cleanups.load(), 1);
    EXPECT_EQ(CleanupThread.load(), otherThread);
    EXPECT_EQ(Lock->RequestsInFlight(), 0u);
    TearDown();
    Cleanups = 0;
  }
}

// A request that destroys its failed session waits for the session's cleanup: its own count does not hold it back,
// another request's does, and the wait ends when that request ends (the cleanup then runs on its thread).
TEST_F(SessionLockTest, ARequestDestroyingItsSessionWaitsForTheOtherRequestsInFlight) {
  std::atomic<bool> entered{false};
  std::atomic<bool> ended{false};
  std::atomic<uint32_t> otherThread{0};
  std::thread other([&] {
    TzvRequestCleanupScope scope;
    otherThread = zvplCurrentThreadId();
    entered = scope.Enter(Lock.Get());
    // In flight until a little after the session failed (at most 10 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Lock->IsFailedPermanent() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!entered.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered.load());
  {
    TzvRequestCleanupScope request;
    ASSERT_TRUE(request.Enter(Lock.Get()));
    // Waits at most the cleanup's bound (60 s).
    Lock->Failed(true, true);
    EXPECT_TRUE(ended.load()) << "the wait ended before the other request did";
    EXPECT_EQ(Cleanups.load(), 1);
    EXPECT_EQ(CleanupThread.load(), otherThread.load());
  }
  other.join();
  EXPECT_EQ(Cleanups.load(), 1);
}

// A wait of the session's owner (for a table another session holds) ends as soon as another thread fails the session:
// Failed signals the event of the wait, and the waiter finds its request-failed byte set.
TEST_F(SessionLockTest, AFailureEndsTheOwnersWaitAtOnce) {
  for (const bool permanent : {false, true}) {
    SCOPED_TRACE(permanent ? "permanent" : "cancelled");
    SetUp();
    std::atomic<bool> waiting{false};
    std::atomic<bool> sawFailure{false};
    std::atomic<int64_t> waitedMs{-1};
    std::thread owner([&] {
      Lock->Lock();
      TzvEvent event;
      {
        const TzvFailureWakeScope wake(&event);
        waiting = true;
        const auto start = std::chrono::steady_clock::now();
        if (!tRequestFailed) (void)event.WaitForQuietly(20000);
        waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
        sawFailure = std::atomic_ref<bool>(tRequestFailed).load();
      }
      TzvResult r = 0;
      try {
        Lock->Unlock(r);
      } catch (...) {
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waiting.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Lock->Failed(permanent, false);
    owner.join();
    EXPECT_TRUE(sawFailure.load());
    EXPECT_LT(waitedMs.load(), 5000) << "the wait went on after the failure";
    TearDown();
    Cleanups = 0;
  }
}

std::atomic<uint64_t> gFakeTicks{0};
uint64_t FakeTicks() noexcept {
  return gFakeTicks.load();
}

TEST_F(SessionLockTest, LastLockedIsNowWhileHeldAndTheReleaseTickAfter) {
  zvSetTickCountSource(&FakeTicks);
  gFakeTicks = 1000;
  Lock->Lock();
  gFakeTicks = 2000;
  EXPECT_EQ(Lock->LastLocked(), 2000u);
  TzvResult r = 0;
  Lock->Unlock(r);
  gFakeTicks = 5000;
  EXPECT_EQ(Lock->LastLocked(), 2000u);
  zvSetTickCountSource(nullptr);
}

TEST_F(SessionLockTest, FatalFlagRefusesEveryLock) {
  zvFatalExceptionFlag.store(true);
  TzvString message;
  const TzvResult code = RaisedCode([&] { Lock->Lock(); }, &message);
  zvFatalExceptionFlag.store(false);
  EXPECT_EQ(code, 15443);
  EXPECT_NE(message.find(u"A fatal error has occurred. Server operations are suspended until the server is restarted. "
                         u"Check exception log at server for further information"),
            TzvString::npos);
  EXPECT_EQ(Lock->LockingThread(), 0u);
}

// A failure that arrives after the lock was counted for the thread but before the failure state is checked again:
// the refusal must give the lock back, restore the thread's flag and still run the cleanup of a permanent failure.
struct TzvLateFailureCase {
  const char* Name;
  bool Permanent;
  TzvResult Expected;
};

TzvSimpleLock* gLateFailureLock = nullptr;
bool gLateFailurePermanent = false;
bool* FailWhileCounted() {
  // Called by a first Lock between its first look at the failure state and the one it takes with the lock held.
  if (gLateFailureLock != nullptr) gLateFailureLock->Failed(gLateFailurePermanent, false);
  return &tRequestFailed;
}

TEST(SessionLockRefusal, LateFailureLeavesTheLockFree) {
  const TzvLateFailureCase cases[] = {
      {"cancelled", false, zvrcTimeout},
      {"permanent", true, zvrcInvalidHandle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::atomic<int32_t> cleanups{0};
    TzvRef<TzvSimpleLock> lock = zvNew<TzvSimpleLock>([&] { cleanups.fetch_add(1); }, nullptr, &FailWhileCounted);
    tRequestFailed = true;
    gLateFailureLock = lock.Get();
    gLateFailurePermanent = c.Permanent;
    EXPECT_EQ(RaisedCode([&] { lock->Lock(); }), c.Expected);
    gLateFailureLock = nullptr;
    EXPECT_EQ(lock->LockingThread(), 0u);
    EXPECT_EQ(lock->LockCount(), 0);
    EXPECT_TRUE(tRequestFailed); // the thread's own flag value is back
    EXPECT_EQ(cleanups.load(), c.Permanent ? 1 : 0);
    // Another thread is not refused with "illegally re-entered": the lock is free.
    const TzvResult other = zvCodeOnOtherThread([&] {
      lock->Lock();
      TzvResult r = 0;
      lock->Unlock(r);
    });
    EXPECT_EQ(other, c.Permanent ? zvrcInvalidHandle : 0);
    EXPECT_EQ(cleanups.load(), c.Permanent ? 1 : 0);
  }
  tRequestFailed = false;
}

// A permanent failure racing with a refused Lock: whichever way they interleave, the cleanup runs exactly once and
// the lock ends up free.
TEST(SessionLockRefusal, PermanentFailureRacingARefusalCleansUpOnce) {
  for (int i = 0; i < 100; ++i) {
    std::atomic<int32_t> cleanups{0};
    TzvRef<TzvSimpleLock> lock = zvNew<TzvSimpleLock>([&] { cleanups.fetch_add(1); }, nullptr, &FailWhileCounted);
    gLateFailureLock = lock.Get();
    gLateFailurePermanent = false;
    std::thread failer([&] { lock->Failed(true, false); });
    const TzvResult code = RaisedCode([&] { lock->Lock(); });
    failer.join();
    gLateFailureLock = nullptr;
    ASSERT_TRUE(code == zvrcTimeout || code == zvrcInvalidHandle) << code;
    ASSERT_EQ(lock->LockCount(), 0);
    ASSERT_EQ(lock->LockingThread(), 0u);
    ASSERT_EQ(cleanups.load(), 1) << "iteration " << i;
  }
  tRequestFailed = false;
}

// A release whose cleanup drops the last reference to the lock: the lock lives until the release is over (a caller
// such as the cursor's call frame holds no reference of its own across the call).
TEST(SessionLockLifetime, ACleanupThatDropsTheLastReferenceLeavesTheReleaseIntact) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "inline");
    TzvRef<TzvSimpleLock> holder;
    int32_t cleanups = 0;
    holder = zvNew<TzvSimpleLock>(
        [&] {
          ++cleanups;
          holder = nullptr;
        },
        nullptr, &RequestFailedFlag);
    TzvSimpleLock* lock = holder.Get();
    lock->Lock();
    lock->Lock();
    EXPECT_EQ(zvCodeOnOtherThread([&] { lock->Failed(true, false); }), 0);
    TzvResult r = 0;
    lock->Unlock(r);
    if (!deferred) {
      lock->Unlock(r); // runs the cleanup, which frees the lock once the release is done
    } else {
      EXPECT_TRUE(lock->UnlockDeferringCleanup(r));
      EXPECT_EQ(lock->LockingThread(), 0u);
      lock->RunFailedCleanup();
    }
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(holder.Get(), nullptr);
  }
}

// ---- threads at once ----

// Four threads take one session lock (twice, as nested calls do) while a fifth cancels the session again and again:
// no two threads are ever inside, the others are refused with 8455 or, when a cancellation waited for the free lock,
// 15461; a thread that saw the cancellation inside gets 15461 from its release, and every thread's own request-failed
// byte is back at its value once it is out.
TEST(SessionLockThreads, ContendingThreadsNeverOverlapAndCancellationsReachTheOwner) {
  TzvRef<TzvSimpleLock> lock = zvNew<TzvSimpleLock>(nullptr, nullptr, &RequestFailedFlag);
  std::atomic<int32_t> inside{0}, overlaps{0}, entries{0}, reentered{0}, refusedCancelled{0}, releasedCancelled{0},
      seenButNotAnswered{0}, byteLeftSet{0}, unexpected{0};
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
      lock->Failed(false, false);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  zvRunTogether(4, std::chrono::milliseconds(400), [&](int32_t) {
    const TzvResult taken = RaisedCode([&] { lock->Lock(); });
    if (taken == zvrcSystemReentered) {
      reentered.fetch_add(1);
    } else if (taken == zvrcTimeout) {
      refusedCancelled.fetch_add(1);
    } else if (taken != 0) {
      unexpected.fetch_add(1);
    } else {
      entries.fetch_add(1);
      // A cancellation that lands between the two entries stops the nested one and is answered there.
      if (const TzvResult nested = RaisedCode([&] { lock->Lock(); }); nested != 0) {
        (nested == zvrcTimeout ? refusedCancelled : unexpected).fetch_add(1);
        TzvResult r = 0;
        lock->Unlock(r);
        if (std::atomic_ref<bool>(tRequestFailed).load()) byteLeftSet.fetch_add(1);
        return unexpected.load() == 0;
      }
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      if (lock->LockingThread() != zvplCurrentThreadId() || lock->LockCount() != 2) overlaps.fetch_add(1);
      const bool seen = std::atomic_ref<bool>(tRequestFailed).load();
      inside.fetch_sub(1);
      TzvResult r = 0;
      lock->Unlock(r);
      if (r != 0) unexpected.fetch_add(1); // the nested release never answers the cancellation
      lock->Unlock(r);
      if (r == zvrcTimeout) releasedCancelled.fetch_add(1);
      if (seen && r != zvrcTimeout) seenButNotAnswered.fetch_add(1);
    }
    if (std::atomic_ref<bool>(tRequestFailed).load()) byteLeftSet.fetch_add(1);
    return unexpected.load() == 0;
  });
  stop.store(true);
  canceller.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(seenButNotAnswered.load(), 0);
  EXPECT_EQ(byteLeftSet.load(), 0);
  EXPECT_GT(entries.load(), 0);
  EXPECT_GT(reentered.load(), 0) << "the threads never met at the lock";
  EXPECT_GT(refusedCancelled.load() + releasedCancelled.load(), 0);
  EXPECT_EQ(lock->LockingThread(), 0u);
  EXPECT_EQ(lock->LockCount(), 0);
  // A cancellation left over is answered once by the next request; then the session runs.
  const TzvResult next = RaisedCode([&] { lock->Lock(); });
  if (next == 0) {
    TzvResult r = 0;
    lock->Unlock(r);
  } else {
    EXPECT_EQ(next, zvrcTimeout);
  }
  EXPECT_EQ(CodeOfACallOnOtherThread(lock.Get()), 0);
}

// A permanent failure while four threads keep taking the lock: the cleanup runs once, on whichever thread it falls
// to, and every thread ends refused with 9990 and the lock free.
TEST(SessionLockThreads, PermanentFailureAmidContendingThreadsCleansUpOnce) {
  for (int32_t round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int32_t> cleanups{0}, unexpected{0}, endedRefused{0};
    TzvRef<TzvSimpleLock> lock = zvNew<TzvSimpleLock>([&] { cleanups.fetch_add(1); }, nullptr, &RequestFailedFlag);
    std::thread failer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60 + 7 * round));
      lock->Failed(true, false);
    });
    zvRunTogether(4, std::chrono::seconds(5), [&](int32_t) {
      const TzvResult taken = RaisedCode([&] { lock->Lock(); });
      if (taken == zvrcInvalidHandle) {
        endedRefused.fetch_add(1);
        return false;
      }
      if (taken == 0) {
        TzvResult r = 0;
        lock->Unlock(r);
      } else if (taken != zvrcSystemReentered) {
        unexpected.fetch_add(1);
        return false;
      }
      return true;
    });
    failer.join();
    ASSERT_EQ(unexpected.load(), 0);
    ASSERT_EQ(endedRefused.load(), 4);
    ASSERT_EQ(cleanups.load(), 1);
    ASSERT_EQ(lock->LockingThread(), 0u);
    ASSERT_EQ(lock->LockCount(), 0);
  }
}

// ---- statistics ----

TEST(SessionStats, CallsCountersAndTimeOfTheCurrentCall) {
  auto* stats = new TzvSessionStats(u"user", u"host");
  TzvRef<TzvSimpleLock> lock = zvNew<TzvSimpleLock>(nullptr, stats, nullptr);
  EXPECT_EQ(TzvSessionStats::Head(), stats);

  TzvSessionStats::Count(TzvSessionStatsCounter::sscStatements, 7); // no current call: nothing
  const auto outerStart = std::chrono::steady_clock::now();
  lock->Lock();
  EXPECT_EQ(TzvSessionStats::Current(), stats);
  lock->Lock(); // re-entry is the same call
  TzvSessionStats::Count(TzvSessionStatsCounter::sscStatements, 5);
  TzvSessionStats::Count(TzvSessionStatsCounter::sscBlocksRead, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  TzvResult r = 0;
  lock->Unlock(r);
  lock->Unlock(r);
  const auto outerMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - outerStart).count();
  EXPECT_EQ(TzvSessionStats::Current(), nullptr);
  TzvSessionStats::Count(TzvSessionStatsCounter::sscStatements, 100);

  const TzvSessionStatsCounters c = stats->Update();
  EXPECT_EQ(c[TzvSessionStatsCounter::sscCalls], 1);
  EXPECT_EQ(c[TzvSessionStatsCounter::sscStatements], 5);
  EXPECT_EQ(c[TzvSessionStatsCounter::sscBlocksRead], 2);
  // Reported in milliseconds: at least the time slept inside the call, at most the time around it.
  EXPECT_GE(c[TzvSessionStatsCounter::sscTime], 30);
  EXPECT_LE(c[TzvSessionStatsCounter::sscTime], outerMs + 1);
  EXPECT_EQ(stats->UserName(), u"user");
  EXPECT_EQ(stats->Closed(), 0.0);
  lock = nullptr; // closes and frees the statistics
}

TEST(SessionStats, NumbersAndListOrder) {
  auto* first = new TzvSessionStats(u"a", u"");
  auto* second = new TzvSessionStats(u"b", u"");
  EXPECT_EQ(TzvSessionStats::Head(), second);
  EXPECT_EQ(second->Next(), first);
  EXPECT_EQ(second->SessionNumber(), first->SessionNumber() + 1);
  second->Close();
  second->Enter(); // a closed statistics object counts nothing
  EXPECT_EQ(TzvSessionStats::Current(), nullptr);
  EXPECT_EQ(second->Update()[TzvSessionStatsCounter::sscCalls], 0);
  EXPECT_NE(second->Closed(), 0.0);
  second->Free();
  first->Free();
}

} // namespace
