// The task thread and the run protocol: a task cancelled before its thread starts, a task whose work raises, the
// request deadline inside a run, a failing Init refusing the start, tasks freed the moment they finish (their threads
// free themselves meanwhile; a use after free shows under the address sanitizer), and the do-nothing task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTaskInfo.h"

namespace {

// Registers the task thread as the starter while it lives.
class TzvTtStarterGuard {
public:
  TzvTtStarterGuard() : fPrevious(zvSetServerTaskStarter(&TzvServerTaskThread::Start)) {}
  ~TzvTtStarterGuard() { zvSetServerTaskStarter(fPrevious); }

private:
  TzvServerTaskStarter fPrevious;
};

// What one run saw.
struct TzvTtSeen {
  std::atomic<bool> InitRan{false};
  std::atomic<bool> Executed{false};
  std::atomic<bool> SameThread{false};
  std::atomic<bool> FirstSnapshotCancelled{false};
  std::atomic<bool> UnlimitedAndLocked{false};
  std::atomic<bool> UnforcedSetIgnored{false};
  std::atomic<bool> ForcedSetTaken{false};
};

enum class TzvTtWork { Normal, Raise, RaiseForeign, FailInit };

class TzvTtTask : public TzvServerTaskInfo {
public:
  TzvTtTask(TzvTtWork aWork, TzvTtSeen* aSeen) : TzvServerTaskInfo(nullptr, 100, zvtpNormal), fWork(aWork), fSeen(aSeen) {}
  void Init() override {
    fInitThread = std::this_thread::get_id();
    fSeen->InitRan.store(true);
    if (fWork == TzvTtWork::FailInit) throw EzvBaseException(10031, TzvString(u"init refused"));
  }
  TzvResult Execute() override {
    SetExecuting(true);
    SignalStarted();
    fSeen->Executed.store(true);
    fSeen->SameThread.store(fInitThread == std::this_thread::get_id());
    const TzvRequestDeadline& d = zvRequestDeadline();
    fSeen->UnlimitedAndLocked.store(d.Deadline == zvcNoDeadline && d.LockCount == 1);
    zvSetTimeout(1000, false);
    fSeen->UnforcedSetIgnored.store(zvRequestDeadline().Deadline == zvcNoDeadline);
    zvSetTimeout(86400000, true);
    fSeen->ForcedSetTaken.store(zvRequestDeadline().Deadline != zvcNoDeadline);
    fSeen->FirstSnapshotCancelled.store(MakeSnapshot(5, 5, 0));
    if (fWork == TzvTtWork::Raise) throw EzvBaseException(9729, TzvString(u"duplicate key in the work"));
    if (fWork == TzvTtWork::RaiseForeign) throw std::runtime_error("not of the family");
    MakeSnapshot(100, 100, 0);
    MarkFinished();
    SetExecuting(false);
    return 0;
  }

private:
  TzvTtWork fWork;
  TzvTtSeen* fSeen;
  std::thread::id fInitThread;
};

TzvTaskStatus TtStatus(TzvServerTaskInfo& aTask) {
  bool completed = false;
  TzvTaskStatus status;
  EXPECT_EQ(0, aTask.GetStatus(completed, status));
  return status;
}

// Waits (at most 20 s) until no thread holds the task.
bool TtAwaitReleased(TzvServerTaskInfo& aTask) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (aTask.HeldByThread() || aTask.Executing()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ServerTaskThread, RunProtocol) {
  TzvTtStarterGuard starter;
  struct TCase {
    const char* Name;
    TzvTtWork Work;
    bool CancelFirst;
    uint32_t Code;
    const char16_t* Message;
    uint32_t Read;
  };
  for (const TCase& c : {TCase{"completes", TzvTtWork::Normal, false, 0, u"", 100},
                         TCase{"cancelled before its thread", TzvTtWork::Normal, true, 13062, u"", 0},
                         TCase{"work raises", TzvTtWork::Raise, false, 9729, u"duplicate key in the work", 5},
                         TCase{"work raises outside the family", TzvTtWork::RaiseForeign, false, 0, nullptr, 5}}) {
    SCOPED_TRACE(c.Name);
    TzvTtSeen seen;
    auto* task = new TzvTtTask(c.Work, &seen);
    if (c.CancelFirst) {
      ASSERT_EQ(0, task->Cancel());
    }
    ASSERT_EQ(0, zvStartServerTask(task, u"test", 20000));
    ASSERT_TRUE(TtAwaitReleased(*task));
    EXPECT_TRUE(seen.InitRan.load());
    EXPECT_TRUE(seen.Executed.load());
    EXPECT_TRUE(seen.SameThread.load());
    EXPECT_TRUE(seen.UnlimitedAndLocked.load());
    EXPECT_TRUE(seen.UnforcedSetIgnored.load());
    EXPECT_TRUE(seen.ForcedSetTaken.load());
    EXPECT_EQ(c.CancelFirst, seen.FirstSnapshotCancelled.load());
    const TzvTaskStatus s = TtStatus(*task);
    EXPECT_TRUE(s.tsFinished);
    EXPECT_FALSE(task->Executing());
    if (c.Message != nullptr) {
      EXPECT_EQ(c.Code, s.tsErrorCode);
      // The converted message may carry the exception's data behind its text.
      EXPECT_EQ(0u, s.tsErrorMessage.rfind(c.Message, 0)) << zvStringToUtf8(s.tsErrorMessage);
    } else {
      // Some code, never success.
      EXPECT_NE(0u, s.tsErrorCode);
    }
    EXPECT_EQ(c.Read, s.tsRecsRead);
    EXPECT_TRUE(task->atiLetGo());
    task->Free();
  }
}

TEST(ServerTaskThread, AFailingInitRefusesTheStart) {
  TzvTtStarterGuard starter;
  TzvTtSeen seen;
  auto* task = new TzvTtTask(TzvTtWork::FailInit, &seen);
  try {
    zvStartServerTask(task, u"test", 20000);
    ADD_FAILURE() << "the start did not raise";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(10031, e.ErrorCode());
  }
  EXPECT_TRUE(seen.InitRan.load());
  EXPECT_FALSE(seen.Executed.load());
  EXPECT_FALSE(task->HeldByThread());
  task->Free();
}

TEST(ServerTaskThread, TasksFreedTheMomentTheyFinish) {
  TzvTtStarterGuard starter;
  // The threads may still be freeing themselves when their tasks go.
  std::vector<TzvTtSeen> seen(40);
  std::vector<TzvTtTask*> tasks;
  for (TzvTtSeen& s : seen) {
    tasks.push_back(new TzvTtTask(TzvTtWork::Normal, &s));
    ASSERT_EQ(0, zvStartServerTask(tasks.back(), u"test", 20000));
  }
  for (TzvTtTask* task : tasks) {
    ASSERT_TRUE(TtAwaitReleased(*task));
    task->Free();
  }
}

// The session's cleanup frees a task info without further passes once it has let go: only when no thread holds or
// runs it.
TEST(ServerTaskThread, LetsGoOnlyWhenNoThreadHoldsOrRunsIt) {
  TzvServerDoNothingTaskInfo task(nullptr, 1);
  EXPECT_TRUE(task.atiLetGo());
  task.MarkHeldByThread();
  EXPECT_FALSE(task.atiLetGo()) << "held by a thread about to run it";
  task.SetExecuting(true);
  task.ReleaseFromThread();
  EXPECT_FALSE(task.atiLetGo()) << "running";
  task.SetExecuting(false);
  EXPECT_TRUE(task.atiLetGo());
}

TEST(ServerTaskThread, DoNothingTaskIsCompleteWhenMade) {
  TzvServerDoNothingTaskInfo task(nullptr, 1234);
  EXPECT_FALSE(task.MakeSnapshot(1234, 1234, 0));
  task.MarkFinished();
  const TzvTaskStatus s = TtStatus(task);
  EXPECT_TRUE(s.tsFinished);
  EXPECT_EQ(1234u, s.tsTotalRecs);
  EXPECT_EQ(1234u, s.tsRecsRead);
  EXPECT_EQ(100, s.tsPercentDone);
  EXPECT_EQ(0u, s.tsErrorCode);
  EXPECT_FALSE(task.Executing());
  EXPECT_EQ(0, task.Execute());
}

} // namespace
