/*
 * Tests a plain queue, a thread-safe queue and a queue that keeps references alive for a set time.
 * Items carry numbers, and a shared counter of live items shows whether queues free what they
 * still hold. The threaded tests first wait until consumers are blocked, so that wake-ups are
 * exercised and not missed by chance. The keep-alive tests swap the tick source for a fake clock
 * which the queue's own waiting moves forward, so 30 seconds pass without sleeping.
 */
#include "zvllQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "zvllBlockedThread.h"
#include "zvllSessionNotifications.h"

namespace {

// Counts the living items of both types below. It is process-wide, so a test that checks it sets
// it to 0 first.
std::atomic<int> gLiveItems{0};

// Constructing the item with a queue is enough to put it in that queue; no separate enqueue call
// is made.
struct TPlainItem : TzvQueueItem {
  TPlainItem(TzvQueue* q, int v) : TzvQueueItem(q), Value(v) { ++gLiveItems; }
  ~TPlainItem() override { --gLiveItems; }
  int Value;
};

struct TzvQueueTestItem : TzvThreadSafeQueueItem {
  explicit TzvQueueTestItem(int v) : Value(v) { ++gLiveItems; }
  ~TzvQueueTestItem() override { --gLiveItems; }
  int Value;
};

// Returns the number and frees the item, or -1 for nil. Item values must therefore not be
// negative.
int TakeValue(TzvThreadSafeQueueItem* aItem) {
  if (aItem == nullptr) return -1;
  const int v = static_cast<TzvQueueTestItem*>(aItem)->Value;
  aItem->Free();
  return v;
}

TEST(TzvQueueTest, ItemsLeaveInOrderAndUnlinkOrAreFreedWithTheQueue) {
  gLiveItems = 0;
  auto* q = new TzvQueue;
  new TPlainItem(q, 1);
  auto* middle = new TPlainItem(q, 2);
  new TPlainItem(q, 3);
  new TPlainItem(q, 4);
  EXPECT_EQ(q->Count(), 4);
  middle->Free(); // an item freed while queued leaves the queue
  TzvQueueItem* first = q->Dequeue();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(static_cast<TPlainItem*>(first)->Value, 1);
  // Once taken out, the item no longer points at the queue, and from here on the caller frees it.
  EXPECT_EQ(first->qiQueue, nullptr);
  first->Free();
  TzvQueueItem* second = q->Dequeue();
  EXPECT_EQ(static_cast<TPlainItem*>(second)->Value, 3);
  second->Free();
  // Of four items the middle one, the first and the second taken are gone, so item 4 alone is
  // left.
  EXPECT_EQ(gLiveItems, 1);
  q->Free(); // frees item 4
  EXPECT_EQ(gLiveItems, 0);
}

TEST(TzvThreadSafeQueueTest, OneConsumerTakesItemsInEnqueueOrder) {
  auto* q = new TzvThreadSafeQueue;
  q->Enqueue(new TzvQueueTestItem(1));
  auto* list = new TzvQueueItemList;
  list->Add(new TzvQueueTestItem(2));
  list->Add(new TzvQueueTestItem(3));
  // The list goes over to the queue with its items, and the test does not use it again.
  q->Enqueue(list);
  q->Enqueue(new TzvQueueItemList); // empty: adds nothing
  q->Enqueue(new TzvQueueTestItem(4));
  std::vector<int> got;
  std::thread consumer([&] {
    for (int i = 0; i < 4; ++i) got.push_back(TakeValue(q->Dequeue(zvplInfinite)));
  });
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  // A later item still comes after the ones moved to the ready list.
  q->Enqueue(new TzvQueueTestItem(5));
  q->Enqueue(new TzvQueueTestItem(6));
  EXPECT_EQ(TakeValue(q->Dequeue(0)), 5);
  // 6 is still queued when 7 arrives, so taking 7 next would break the order.
  q->Enqueue(new TzvQueueTestItem(7));
  EXPECT_EQ(TakeValue(q->Dequeue(0)), 6);
  EXPECT_EQ(TakeValue(q->Dequeue(0)), 7);
  q->Free();
}

TEST(TzvThreadSafeQueueTest, DequeueWithZeroTimeoutAnswersAtOnce) {
  auto* q = new TzvThreadSafeQueue;
  EXPECT_EQ(q->Dequeue(0), nullptr);
  EXPECT_EQ(q->Dequeue(20), nullptr);
  q->Enqueue(new TzvQueueTestItem(9));
  EXPECT_EQ(TakeValue(q->Dequeue(0)), 9);
  q->Free();
}

TEST(TzvThreadSafeQueueTest, WaitingConsumersEachGetOneItem) {
  auto* q = new TzvThreadSafeQueue;
  std::atomic<uint32_t> tids[3] = {0, 0, 0};
  // -2 means the consumer stored nothing, which tells it apart from the -1 that TakeValue gives
  // for nil.
  int got[3] = {-2, -2, -2};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i)
    consumers.emplace_back([&, i] {
      tids[i] = zvplCurrentThreadId();
      got[i] = TakeValue(q->Dequeue(zvplInfinite));
    });
  // With all three consumers blocked, the single Enqueue of a three-item list has to wake every
  // one of them.
  for (auto& t : tids) zvTestWaitUntilBlocked(t);
  auto* list = new TzvQueueItemList;
  for (int v = 1; v <= 3; ++v) list->Add(new TzvQueueTestItem(v));
  q->Enqueue(list);
  for (auto& t : consumers) t.join();
  // Which consumer gets which item is left open, so the values are compared without order.
  EXPECT_EQ(std::multiset<int>(got, got + 3), (std::multiset<int>{1, 2, 3}));
  q->Free();
}

TEST(TzvThreadSafeQueueTest, TerminateWakesAWaitingConsumerWithNil) {
  auto* q = new TzvThreadSafeQueue;
  std::atomic<uint32_t> tid{0};
  int got = -2;
  std::thread consumer([&] {
    tid = zvplCurrentThreadId();
    got = TakeValue(q->Dequeue(zvplInfinite));
  });
  zvTestWaitUntilBlocked(tid);
  q->Terminate();
  consumer.join();
  EXPECT_EQ(got, -1);
  q->Enqueue(new TzvQueueTestItem(1));
  EXPECT_EQ(q->Dequeue(0), nullptr); // terminated: nothing more is handed out
  q->Free();
}

TEST(TzvThreadSafeQueueTest, DestroyingFreesQueuedItems) {
  gLiveItems = 0;
  auto* q = new TzvThreadSafeQueue;
  for (int v = 0; v < 5; ++v) q->Enqueue(new TzvQueueTestItem(v));
  TakeValue(q->Dequeue(0)); // moves the rest to the ready list
  q->Enqueue(new TzvQueueTestItem(6));
  // Five were created, one was taken and one more added, leaving 5. They sit partly in the ready
  // list and partly behind it, so Free has to empty both.
  EXPECT_EQ(gLiveItems, 5);
  q->Free();
  EXPECT_EQ(gLiveItems, 0);
}

TEST(TzvThreadSafeQueueTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int producers = 4, consumers = 4, perProducer = 3000, total = producers * perProducer;
  auto* q = new TzvThreadSafeQueue;
  std::vector<std::atomic<int>> seen(total);
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; i += 3) {
        // i runs 0, 3, 6, 9, so single items and lists of three alternate. The value is unique:
        // producer 1 at i = 3 sends 3003, 3004 and 3005.
        if (i % 2 == 0) {
          for (int k = 0; k < 3; ++k) q->Enqueue(new TzvQueueTestItem(p * perProducer + i + k));
        } else {
          auto* list = new TzvQueueItemList;
          for (int k = 0; k < 3; ++k) list->Add(new TzvQueueTestItem(p * perProducer + i + k));
          q->Enqueue(list);
        }
      }
    });
  for (int c = 0; c < consumers; ++c)
    threads.emplace_back([&] {
      while (received.load() < total) {
        // The time-out matters: once the others have taken the last item, a consumer waiting
        // without limit would not see that the total is reached.
        const int v = TakeValue(q->Dequeue(20));
        if (v < 0) continue;
        ++seen[v];
        ++received;
      }
    });
  for (auto& t : threads) t.join();
  int wrong = 0;
  // A lost item leaves its count at 0 and a duplicated one raises it to 2; both add to the errors.
  for (auto& s : seen) wrong += s.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(q->Dequeue(0), nullptr);
  q->Free();
}

// ---- keep-alive ----------------------------------------------------------------------------------------------------

TEST(TzvKeepAliveTest, RemainingTimeOnTheWrappingTickCount) {
  // Times are 32-bit and wrap: 0xFFFFF000 plus 30000 gives 0x6530. Comparing Now with Until alone
  // would call that deadline passed at once, as 0xFFFFF000 is the larger number, so the start time
  // is needed too. At 0x10 the rest is 0x6530 - 0x10 = 0x6520.
  struct TCase {
    uint32_t Since, Until, Now, Remaining;
  };
  const TCase cases[] = {
      {1000, 31000, 1000, 30000},                 // just created
      {1000, 31000, 30950, 50},                   // close to the deadline
      {1000, 31000, 31000, 0},                    // deadline reached
      {1000, 31000, 40000, 0},                    // passed
      {0xFFFFF000u, 0x00006530u, 0xFFFFF000u, 30000}, // deadline past the wrap, count not wrapped yet
      {0xFFFFF000u, 0x00006530u, 0x00000010u, 0x6520}, // count wrapped, deadline not reached
      {0xFFFFF000u, 0x00006530u, 0x00006530u, 0},     // count wrapped, deadline reached
      {0xFFFFF000u, 0x00006530u, 0x00010000u, 0},     // well past
  };
  for (const TCase& c : cases)
    EXPECT_EQ(zvKeepAliveRemaining(c.Since, c.Until, c.Now), c.Remaining) << c.Since << " " << c.Now;
}

std::atomic<uint64_t> gFakeTicks{0};
uint64_t FakeTicks() noexcept {
  return gFakeTicks.load();
}

// Waiting advances the fake clock instead of sleeping; a clock jump before the wait shows the short-wait rule.
class TFakeTimeQueue : public TzvKeepAliveQueue {
public:
  using TzvKeepAliveQueue::TzvKeepAliveQueue;
  // Lets a test move the clock between creating an item and the moment the thread first sees it.
  void StartThreadForTest() { StartThread(); }
  std::atomic<int> Waits{0};

protected:
  // Answers false after each wait, so the thread takes it as time run out, not as a request to
  // end.
  bool WaitForDie(uint32_t aTimeout) override {
    ++Waits;
    gFakeTicks += aTimeout;
    return false;
  }
};

// Records the tick count at which its last reference went. The tests start the value at -1, so a
// negative number means still held.
class TProbe : public TzvInterfacedObject {
public:
  explicit TProbe(std::atomic<int64_t>* aReleasedAt) : fReleasedAt(aReleasedAt) {}
  ~TProbe() override { fReleasedAt->store(static_cast<int64_t>(zvGetTickCount())); }

private:
  std::atomic<int64_t>* fReleasedAt;
};

// Gives up after 5000 sleeps of a millisecond, so the caller has to check the value afterwards.
void WaitUntilSet(const std::atomic<int64_t>& aValue) {
  for (int i = 0; i < 5000 && aValue.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(TzvKeepAliveTest, AReferenceIsReleasedAtItsDeadlineAlsoAcrossAWrap) {
  struct TCase {
    uint64_t Start;
    uint64_t ElapsedBeforeTaken; // how far the clock moved before the keep-alive thread looked at the item
    bool Waited;
  };
  const TCase cases[] = {
      {5000, 0, true},
      {0xFFFFFFFFull - 100, 0, true}, // the deadline lies past the wrap of the 32-bit count
      {5000, 29950, false},           // 50 ms left: not waited
      {5000, 29850, true},            // 150 ms left: waited
  };
  const TzvTickCountSource old = zvSetTickCountSource(&FakeTicks);
  for (const TCase& c : cases) {
    gFakeTicks = c.Start;
    std::atomic<int64_t> releasedAt{-1};
    auto* q = new TFakeTimeQueue(30000);
    TzvRef<IzvInterface> probe = zvNew<TProbe>(&releasedAt);
    auto* item = new TzvKeepAliveItem(q, probe.Get());
    // From here the item holds the last reference, so the probe is destroyed when the queue lets
    // go.
    probe = nullptr;
    gFakeTicks += c.ElapsedBeforeTaken;
    q->StartThreadForTest();
    q->Enqueue(item);
    WaitUntilSet(releasedAt);
    ASSERT_GE(releasedAt.load(), 0);
    // Unsigned 32-bit subtraction stays right across the wrap: a start of 0xFFFFFF9B and a release
    // at 0x74CB still give 30000.
    const uint32_t elapsed = static_cast<uint32_t>(releasedAt.load()) - static_cast<uint32_t>(c.Start);
    // A release may come up to 99 ms early, because a short remainder is not waited for: with 50
    // ms left the reference goes at 29950.
    EXPECT_GE(elapsed, 29901u) << c.Start;
    EXPECT_LE(elapsed, 30000u) << c.Start;
    EXPECT_EQ(q->Waits.load() > 0, c.Waited) << c.Start;
    q->Free();
  }
  zvSetTickCountSource(old);
}

TEST(TzvKeepAliveTest, TerminatingTheQueueReleasesEveryReferenceAtOnce) {
  std::atomic<int64_t> released[3] = {-1, -1, -1};
  auto* q = TzvKeepAliveQueue::Create(30000);
  for (auto& r : released) {
    TzvRef<IzvInterface> probe = zvNew<TProbe>(&r);
    q->Enqueue(new TzvKeepAliveItem(q, probe.Get()));
  }
  for (auto& r : released) EXPECT_LT(r.load(), 0); // held
  const auto start = std::chrono::steady_clock::now();
  q->Free();
  for (auto& r : released) EXPECT_GE(r.load(), 0);
  // The 20 second limit is below the 30 second keep-alive time, so expiry cannot explain the
  // releases.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(TzvKeepAliveTest, ConcurrentFirstCallsCreateOneQueue) {
  TzvKeepAliveQueue* slot = nullptr;
  std::atomic<bool> go{false};
  std::vector<TzvKeepAliveQueue*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes its own element, so the vector needs no lock.
      seen[static_cast<size_t>(i)] = zvEnsureKeepAliveQueue(slot, 30000);
    });
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_NE(slot, nullptr);
  for (TzvKeepAliveQueue* q : seen) EXPECT_EQ(q, slot);
  zvFreeAndNil(slot);
}

TEST(TzvKeepAliveTest, AddKeepAliveHoldsTheReference) {
  // Released at process end at the latest, so the flag outlives the test.
  static std::atomic<int64_t> released{-1};
  TzvRef<IzvInterface> probe = zvNew<TProbe>(&released);
  zvAddKeepAlive(probe.Get());
  probe = nullptr;
  EXPECT_LT(released.load(), 0);
}

} // namespace
