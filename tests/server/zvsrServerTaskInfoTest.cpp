// Server task information: the percentage table, the message a snapshot keeps, cancellation, the status of a failed
// task, and freeing a task whose thread runs or was started but has not run yet (the use after free shows under
// the address sanitizer). The starter and the maker seam: without a starter a task is refused with 12289.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsrServerTaskInfo.h"
#include "zvsrTestTaskStarter.h"

namespace {

// A gate the task's thread waits at (bounded: a test that forgets to open it still ends).
struct TzvTiGate {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Open = false;
  void Wait() {
    std::unique_lock<std::mutex> guard(Lock);
    Changed.wait_for(guard, std::chrono::seconds(20), [this] { return Open; });
  }
  void Release() {
    {
      const std::lock_guard<std::mutex> guard(Lock);
      Open = true;
    }
    Changed.notify_all();
  }
};

// Runs as a task's Execute does: executing and started, waits at the gate, records progress after it and finishes.
class TzvTiTestTask : public TzvServerTaskInfo {
public:
  TzvTiTestTask(uint32_t aTotal, TzvTiGate* aGate) : TzvServerTaskInfo(nullptr, aTotal, 0), fGate(aGate) {}
  TzvResult Execute() override {
    SetExecuting(true);
    SignalStarted();
    if (fGate != nullptr) fGate->Wait();
    // Touches the task after the gate: a task freed meanwhile shows as a use after free.
    MakeSnapshot(7, 7, 0);
    MarkFinished();
    SetExecuting(false);
    return 0;
  }

private:
  TzvTiGate* fGate;
};

TzvTaskStatus TiStatus(TzvServerTaskInfo& aTask) {
  bool completed = false;
  TzvTaskStatus status;
  EXPECT_EQ(0, aTask.GetStatus(completed, status));
  EXPECT_EQ(status.tsFinished, completed);
  return status;
}

TEST(ServerTaskInfo, PercentDoneTable) {
  struct TCase {
    uint32_t Read, Total;
    uint8_t Percent;
  };
  for (const TCase& c : {TCase{123, 0, 0}, TCase{50, 200, 25}, TCase{300, 200, 100},
                         TCase{20000000, 40000000, 50}, TCase{20000000, 100, 0}}) {
    SCOPED_TRACE(testing::Message() << c.Read << " of " << c.Total);
    TzvTiTestTask task(c.Total, nullptr);
    EXPECT_FALSE(task.MakeSnapshot(c.Read, 0, 0));
    const TzvTaskStatus s = TiStatus(task);
    EXPECT_EQ(c.Percent, s.tsPercentDone);
    EXPECT_EQ(c.Read, s.tsRecsRead);
    EXPECT_EQ(c.Total, s.tsTotalRecs);
  }
}

TEST(ServerTaskInfo, SnapshotKeepsTheMessageOnlyOfItsOwnCode) {
  TzvTiTestTask task(10, nullptr);
  SetLastConvertedException(9729, u"key violation text");
  task.MakeSnapshot(1, 1, 9729);
  EXPECT_EQ(u"key violation text", TiStatus(task).tsErrorMessage);
  SetLastConvertedException(10031, u"other text");
  task.MakeSnapshot(2, 1, 9729);
  const TzvTaskStatus s = TiStatus(task);
  EXPECT_EQ(9729u, s.tsErrorCode);
  EXPECT_EQ(u"", s.tsErrorMessage);
}

TEST(ServerTaskInfo, CancelFinishesOnceAndFreezesTheStatus) {
  TzvTiTestTask task(100, nullptr);
  task.MakeSnapshot(10, 5, 0);
  SetLastConvertedException(0, u"");
  ASSERT_EQ(0, task.Cancel());
  const TzvTaskStatus cancelled = TiStatus(task);
  EXPECT_EQ(static_cast<uint32_t>(zvrcUpdateAborted), cancelled.tsErrorCode);
  EXPECT_TRUE(cancelled.tsFinished);
  EXPECT_EQ(u"", cancelled.tsErrorMessage);
  EXPECT_TRUE(task.MakeSnapshot(90, 90, 0));
  EXPECT_EQ(0, task.Cancel());
  const TzvTaskStatus after = TiStatus(task);
  EXPECT_EQ(cancelled.tsRecsRead, after.tsRecsRead);
  EXPECT_EQ(cancelled.tsErrorCode, after.tsErrorCode);
  EXPECT_EQ(cancelled.tsSnapshotTime, after.tsSnapshotTime);
  EXPECT_EQ(cancelled.tsPercentDone, after.tsPercentDone);
}

TEST(ServerTaskInfo, StatusOfAFailedTaskCarriesItsCodeAndMessage) {
  TzvTiTestTask task(100, nullptr);
  SetLastConvertedException(10031, u"Table is open.");
  task.MakeSnapshot(3, 0, 10031);
  task.MarkFinished();
  SetLastConvertedException(0, u"");
  const TzvTaskStatus s = TiStatus(task);
  EXPECT_EQ(10031u, s.tsErrorCode);
  EXPECT_EQ(u"Table is open.", s.tsErrorMessage);
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  EXPECT_EQ(10031, code);
  EXPECT_EQ(u"Table is open.", message);
}

TEST(ServerTaskInfo, WithoutAStarterATaskIsRefused) {
  const TzvServerTaskStarter previous = zvSetServerTaskStarter(nullptr);
  TzvTiTestTask task(1, nullptr);
  EXPECT_EQ(zvrcCapabilityNotSupported, zvStartServerTask(&task, u"Rebuilding indices", 10));
  EXPECT_FALSE(task.HeldByThread());
  zvSetServerTaskStarter(previous);
}

TEST(ServerTaskInfo, FreeingWaitsForARunningThread) {
  TzvTestTaskStarter starter;
  TzvTiGate gate;
  auto* task = new TzvTiTestTask(10, &gate);
  ASSERT_EQ(0, zvStartServerTask(task, u"test", 10000));
  EXPECT_TRUE(task->Executing());
  std::atomic<bool> freed{false};
  std::thread freeing([&] {
    task->Free();
    freed.store(true);
  });
  // The thread goes on only after the free began waiting for it (a pause, not a measured time).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(freed.load());
  gate.Release();
  freeing.join();
  EXPECT_TRUE(freed.load());
}

TEST(ServerTaskInfo, FreeingWaitsForAThreadThatHasNotRunYet) {
  TzvTestTaskStarter starter(true);
  TzvTiGate gate;
  gate.Release();
  auto* task = new TzvTiTestTask(10, &gate);
  // The start wait ends without the thread (a short wait: the start is held back).
  ASSERT_EQ(0, zvStartServerTask(task, u"test", 20));
  EXPECT_FALSE(task->Executing());
  EXPECT_TRUE(task->HeldByThread());
  std::atomic<bool> freed{false};
  std::thread freeing([&] {
    task->Free();
    freed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(freed.load());
  starter.Release();
  freeing.join();
  EXPECT_TRUE(freed.load());
}

} // namespace
