/*
 * Tests how worker threads hand calls to the main thread, and the replaceable platform hooks for
 * windows, tasks and channel messages. A worker's zvSynchronize blocks until the main thread
 * serves the call, which happens while that thread waits on a thread object, creates one, or calls
 * zvCheckSynchronize. The task tests check that a wait reports time-outs and passes on a task's
 * exception. The thread tests must therefore run on the process's first thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "zvllPlatformInterface.h"
#include "zvllThread.h"

namespace {
// Runs one function in the start-up step and another as the thread's body. Either may be null, in
// which case that step does nothing.
class BodyThread : public TzvInitThread {
public:
  std::function<void()> before, body;
  BodyThread(std::function<void()> aBefore, std::function<void()> aBody)
      : before(std::move(aBefore)), body(std::move(aBody)) {}

protected:
  void DoBeforeExecute() override {
    if (before) before();
  }
  void InnerExecute() override {
    if (body) body();
  }
};
} // namespace

TEST(Synchronize, WorkerCallRunsOnMainThreadWhileMainWaitsForIt) {
  ASSERT_TRUE(zvGetIsUIThread()); // the tests run on the process's first thread
  const uint32_t mainId = zvplCurrentThreadId();
  std::atomic<uint32_t> ranOn{0};
  // Starts as true so that the false expected later must have been written by the worker.
  std::atomic<bool> workerIsUI{true};
  BodyThread* t = zvCreateThread<BodyThread>(nullptr, [&] {
    workerIsUI = zvGetIsUIThread();
    zvSynchronize([&] { ranOn = zvplCurrentThreadId(); });
  });
  // Without serving, this wait and the worker's synchronisation would block each other.
  EXPECT_TRUE(t->WaitForEx(1000000));
  EXPECT_EQ(mainId, ranOn.load());
  EXPECT_FALSE(workerIsUI.load());
  // Freed after the wait has ended, since the body writes to locals of this test by reference.
  t->Free();
}

TEST(Synchronize, StartUpStepThatSynchronisesDoesNotDeadlockTheCreator) {
  std::atomic<int> calls{0};
  // The start-up step needs the main thread while that thread is still inside zvCreateThread, so
  // creation itself has to serve the call.
  BodyThread* t = zvCreateThread<BodyThread>([&] { zvSynchronize([&] { ++calls; }); }, nullptr);
  EXPECT_EQ(1, calls.load()); // creation returned after the start-up step
  t->Free();
}

TEST(Synchronize, EndHandshakeAndExceptionsOfTheMethod) {
  // The exception of the synchronised method reaches the worker; the main thread's wait goes on.
  std::atomic<bool> caught{false};
  BodyThread* t = zvCreateThread<BodyThread>(nullptr, [&] {
    try {
      zvSynchronize([] { throw EzvBaseException(10024); });
    } catch (const EzvBaseException& e) {
      caught = e.ErrorCode() == 10024;
    }
  });
  t->WaitFor();
  EXPECT_TRUE(caught.load());
  t->Free();

  // On the main thread the method runs at once.
  int direct = 0;
  zvSynchronize([&] { ++direct; });
  EXPECT_EQ(1, direct);
}

TEST(Synchronize, CheckSynchronizeServesWaitingCalls) {
  std::atomic<bool> ran{false};
  std::thread worker([&] { zvSynchronize([&] { ran = true; }); });
  // No thread object is being waited on here, so the main thread serves calls itself. Joining
  // before the call was served would leave both sides waiting for each other.
  while (!ran)
    zvCheckSynchronize(10);
  worker.join();
  // With nothing queued and no time to wait, the answer is false.
  EXPECT_FALSE(zvCheckSynchronize(0));
}

TEST(PlatformInterface, HooksStartAsDecided) {
  // These values hold only as long as nothing in the process has assigned the hooks before this
  // test runs.
  EXPECT_NE(nullptr, zvPlatformAllocateHWnd);
  EXPECT_NE(nullptr, zvPlatformDeallocateHWnd);
  EXPECT_NE(nullptr, zvPlatformDefWindowProc);
  EXPECT_EQ(nullptr, zvPlatformCreateTimer);
  EXPECT_EQ(nullptr, zvPlatformMessageDlg);
  EXPECT_EQ(nullptr, zvPlatformPickServer);
  EXPECT_EQ(nullptr, zvPlatformLogin);
  EXPECT_EQ(nullptr, zvPlatformJournal);
  EXPECT_FALSE(zvPlatformHandleException);
  EXPECT_FALSE(zvPlatformTerminate);
  EXPECT_FALSE(zvPlatformProcessMessages);
  EXPECT_TRUE(zvPlatformTaskWaitPatched);
  EXPECT_TRUE(AppName.empty());
  EXPECT_TRUE(zvExceptionLogSuffix.empty());
}

TEST(PlatformInterface, AllocatedWindowCallsTheMethodWithTheMessage) {
  const TzvHWnd wnd =
      zvPlatformAllocateHWnd([](TzvMessage& m) { m.Result = static_cast<intptr_t>(m.WParam) + m.LParam; });
  ASSERT_NE(0u, wnd);
  // The window method adds its two parameters, so 3 and 4 come back as 7, which shows both
  // arriving and the result returning.
  EXPECT_EQ(7, zvplSendMessage(wnd, WM_USER, 3, 4));
  zvPlatformDeallocateHWnd(wnd);
  EXPECT_FALSE(zvplIsWindow(wnd));
  EXPECT_EQ(0, zvPlatformDefWindowProc(wnd, WM_USER, 1, 1));
}

TEST(PlatformInterface, SingleTaskWaitKeepsTheWaitForAllContract) {
  EXPECT_GE(zvTaskPoolWorkerCount(), 1u);
  std::atomic<int> sum{0};
  std::vector<TzvTaskHandle> tasks;
  for (int i = 1; i <= 10; ++i)
    tasks.push_back(zvTaskRun([&sum, i] { sum += i; }));
  // The tasks add 1 to 10, so the sum is 55 only if the wait covered all ten.
  EXPECT_TRUE(zvTaskWaitAll(tasks, zvplNoLimit));
  EXPECT_EQ(55, sum.load());

  // Time-out: a task that cannot end yet.
  TzvplSemaphore release(0, 1);
  // The semaphore starts at 0, so the task cannot end before Release, and a wait of 0 must time
  // out.
  TzvTaskHandle blocked = zvTaskRun([&] { release.Wait(zvplNoLimit); });
  EXPECT_FALSE(zvTaskWait(blocked, 0));
  release.Release();
  // This wait also keeps the semaphore alive long enough, as the task uses it by reference.
  EXPECT_TRUE(zvTaskWait(blocked, zvplNoLimit));

  // The task's exception is raised by the wait, after every task ended.
  std::atomic<bool> otherDone{false};
  TzvTaskHandle failing = zvTaskRun([] { throw std::runtime_error("task failed"); });
  TzvTaskHandle other = zvTaskRun([&] { otherDone = true; });
  EXPECT_THROW(zvTaskWaitAll({failing, other}, zvplNoLimit), std::runtime_error);
  EXPECT_TRUE(otherDone.load());
  // Waiting again on the failed task raises again: the first wait did not use the exception up.
  EXPECT_THROW(zvTaskWait(failing, zvplNoLimit), std::runtime_error);
}

TEST(PlatformInterface, ChannelMessageHookTakesMessagesOnlyWhileSet) {
  // The hook below just stores the pointer and the test compares it, so a made-up address will do.
  auto* message = reinterpret_cast<TzvDataMessage*>(static_cast<uintptr_t>(0x1000));
  EXPECT_FALSE(zvChannelMessageHookAssigned());
  EXPECT_FALSE(zvCallChannelMessageHook(message));
  TzvDataMessage* got = nullptr;
  zvSetChannelMessageHook([&](TzvDataMessage* m) { got = m; });
  EXPECT_TRUE(zvChannelMessageHookAssigned());
  EXPECT_TRUE(zvCallChannelMessageHook(message));
  EXPECT_EQ(message, got);
  zvSetChannelMessageHook(nullptr);
  EXPECT_FALSE(zvCallChannelMessageHook(message));
}
