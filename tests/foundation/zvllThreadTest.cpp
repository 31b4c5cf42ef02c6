/*
 * Runs real threads of the library's thread classes through creation, work, waiting and
 * destruction, and checks which exceptions reach whom. zvCreateThread hands back a started thread
 * or raises what went wrong during its start; the test then waits, signals or sends messages, and
 * finally calls Free, which ends the thread and joins it. Both sides share atomics, and the tests
 * poll these or wait until a thread is blocked instead of sleeping for a guessed time. Hooks
 * shared by the whole process are put back before a test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "zvllBlockedThread.h"
#include "zvllThread.h"
#include "zvplMessageQueue.h"

namespace {
// Yields until the thread is reported as blocked. There is no time limit, so use it only for a
// thread that is bound to reach a wait; otherwise the test stays here.
void WaitUntilBlocked(uint32_t aTid) {
  while (!zvTestThreadIsBlocked(aTid))
    std::this_thread::yield();
}

// Raises in its start-up step and notes whether the later steps run. The flags belong to the test,
// because a failed creation returns no object that could be asked.
class FailingStart : public TzvInitThread {
public:
  std::atomic<bool>* innerRan;
  std::atomic<bool>* afterRan;
  FailingStart(std::atomic<bool>* aInner, std::atomic<bool>* aAfter) : innerRan(aInner), afterRan(aAfter) {}

protected:
  void DoBeforeExecute() override { throw EzvBaseException(10024); }
  void InnerExecute() override { *innerRan = true; }
  void DoAfterExecute() override {
    *afterRan = true;
    TzvInitThread::DoAfterExecute();
  }
};

// Runs a given function as the thread's body. What the function captures by reference must stay
// alive until the thread has ended.
class BodyThread : public TzvInitThread {
public:
  std::function<void()> body;
  explicit BodyThread(std::function<void()> aBody) : body(std::move(aBody)) {}

protected:
  void InnerExecute() override { body(); }
};

// The body is empty, so all that remains for such a thread is to wait for its own end.
class WaitBody : public TzvInternalWaitThread {
protected:
  void InnerExecute() override {}
};
} // namespace

TEST(Thread, StartUpExceptionIsRaisedByCreationAndBodyNeverRuns) {
  std::atomic<bool> innerRan{false}, afterRan{false};
  try {
    // The exception is thrown on the new thread but caught here on the creating one, with its
    // error code intact.
    zvCreateThread<FailingStart>(&innerRan, &afterRan);
    FAIL() << "creation did not raise";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(10024, e.ErrorCode());
  }
  EXPECT_FALSE(innerRan.load());
  EXPECT_FALSE(afterRan.load());
}

TEST(Thread, InitThreadEndsWithItsBodyWaitThreadOnlyWhenDestroyed) {
  std::atomic<bool> ran{false};
  BodyThread* init = zvCreateThread<BodyThread>([&] { ran = true; });
  init->WaitFor();
  EXPECT_TRUE(init->Finished());
  EXPECT_TRUE(ran.load());
  init->Free();

  WaitBody* wait = zvCreateThread<WaitBody>();
  // The thread first has to report that it is waiting and then be seen asleep, so the checks that
  // follow look at a thread at rest and not at one still on its way.
  while (!wait->Waiting())
    std::this_thread::yield();
  WaitUntilBlocked(wait->ThreadID());
  EXPECT_FALSE(wait->Finished());
  // A limit of 0 only asks for the present state: false means that the thread has not ended.
  EXPECT_FALSE(wait->WaitForEx(0));
  // The id is read before Free, since the object must not be used afterwards.
  const uint32_t tid = wait->ThreadID();
  wait->Free(); // releases the end wait and joins
  // The join returns when the thread has left its body; the kernel may list the task a moment longer while it
  // reaps it, so the entry is given up to two seconds to go.
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::ifstream(stat).good() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above only gives the entry time to go; this last look decides, whether the loop ended
  // early or at its deadline.
  EXPECT_FALSE(std::ifstream(stat).good());
}

TEST(Thread, WaitForExRefusesNegativeTimeOut) {
  BodyThread* t = zvCreateThread<BodyThread>([] {});
  EXPECT_THROW(t->WaitForEx(-1), ERangeError);
  // The body is empty and ends at once, so this generous limit is not expected to run out.
  EXPECT_TRUE(t->WaitForEx(1000000));
  t->Free();
}

TEST(Thread, PriorityNamesConvertBothWays) {
  const struct {
    TzvThreadPriority value;
    const char16_t* name;
  } cases[] = {{-15, u"IDLE"},       {-2, u"LOWEST"}, {-1, u"BELOW_NORMAL"}, {0, u"NORMAL"},
               {1, u"ABOVE_NORMAL"}, {2, u"HIGHEST"}, {15, u"TIME_CRITICAL"}};
  for (const auto& c : cases) {
    TzvString name;
    ASSERT_TRUE(ThreadPriorityToIdent(c.value, name));
    EXPECT_EQ(TzvString(c.name), name);
    // 99 is not in the table, so a conversion that reported success without writing the value
    // would be noticed.
    TzvThreadPriority value = 99;
    ASSERT_TRUE(IdentToThreadPriority(c.name, value));
    EXPECT_EQ(c.value, value);
  }
  TzvString name;
  // 7 must survive the failed lookup. The number 3 lies between the named 2 and 15 and has no
  // name, and names are matched with their letter case.
  TzvThreadPriority value = 7;
  EXPECT_FALSE(ThreadPriorityToIdent(3, name));
  EXPECT_FALSE(IdentToThreadPriority(u"below_normal", value));
  EXPECT_EQ(7, value);
}

namespace {
// Leaves an error in the thread's exception slot, runs the given work, and reads the slot again
// when the thread terminates. slotCodeAtEnd starts at -1, so a 0 found later must have come from
// that reading.
class Recording : public TzvThread {
public:
  std::function<void()> work;
  std::atomic<int> handled{0};
  TzvResult slotCodeAtEnd = -1;
  Recording(std::function<void()> aWork) : TzvThread(false), work(std::move(aWork)) {
    OnTerminate = [this](TzvThread*) {
      TzvString msg;
      GetLastConvertedException(slotCodeAtEnd, msg);
    };
  }

protected:
  void DoExecute() override {
    // Fills the slot before the work raises; without this a 0 at the end would not show that
    // anything was cleared.
    SetLastConvertedException(15520, u"left over");
    work();
  }
  void HandleException(Exception&) override { ++handled; }
};

// The hook is a plain function without captures, so its results are kept in globals, and a test
// must reset the counter first.
std::atomic<int> gHookCalls{0};
std::atomic<bool> gHookHandled{false};
void Hook(TzvThread*, const std::exception_ptr& aE, bool aHandled) {
  if (aE) ++gHookCalls;
  gHookHandled = aHandled;
}
} // namespace

TEST(Thread, OnlyFamilyExceptionsReachHandleExceptionAndTheSlotIsCleared) {
  gHookCalls = 0;
  zvSetThreadExceptionHook(&Hook);
  Recording* family = zvCreateThread<Recording>([] { throw EzvBaseException(10024); });
  // slotCodeAtEnd is not atomic; WaitFor makes sure that the thread has finished writing it.
  family->WaitFor();
  EXPECT_EQ(1, family->handled.load());
  EXPECT_FALSE(family->FatalException());
  EXPECT_EQ(0, family->slotCodeAtEnd);
  EXPECT_TRUE(gHookHandled.load());
  family->Free();

  // std::runtime_error lies outside the library's exception family, so HandleException is skipped,
  // the exception is kept as fatal, and the hook is told that nobody handled it.
  Recording* other = zvCreateThread<Recording>([] { throw std::runtime_error("not ours"); });
  other->WaitFor();
  EXPECT_EQ(0, other->handled.load());
  EXPECT_TRUE(other->FatalException());
  EXPECT_EQ(0, other->slotCodeAtEnd);
  EXPECT_FALSE(gHookHandled.load());
  other->Free();
  zvSetThreadExceptionHook(nullptr);
  EXPECT_EQ(2, gHookCalls.load());
}

TEST(Thread, ErrorRoutinesRaiseTheClassOfTheThread) {
  // Probe names no exception class of its own, so its errors are raised with the one belonging to
  // TzvInitThread.
  struct Probe : TzvInitThread {
    void Check() {
      CheckError(0); // no error, nothing raised
      RaiseError(10024);
    }
  };
  Probe* p = zvCreateThread<Probe>();
  EXPECT_EQ(std::u16string(u"EzvInitThread"), p->ThreadExceptionClass()->Name);
  try {
    p->Check();
    FAIL();
  } catch (const EzvInitThread& e) {
    EXPECT_EQ(10024, e.ErrorCode());
  }
  // EXPECT_THROW also accepts derived classes, so this shows that what such a thread raises can be
  // caught as EzvInternalWaitThread.
  EXPECT_THROW(p->RaiseError(TzvString(u"text")), EzvInternalWaitThread);
  p->Free();
}

// ---- timer threads ----

TEST(Thread, TimerWithIntervalZeroTicksOnlyWhenSignalled) {
  std::atomic<int> ticks{0};
  TzvSimpleTimerThread* timer = zvCreateThread<TzvSimpleTimerThread>(0u, [&](TzvThread*) { ++ticks; });
  // Once the thread sleeps it has passed its start, so a count of 0 is final until Signal is
  // called.
  WaitUntilBlocked(timer->ThreadID());
  EXPECT_EQ(0, ticks.load());
  timer->Signal();
  while (ticks.load() < 1)
    std::this_thread::yield();
  // The thread has gone back to sleep after its tick, so an unwanted second tick would already
  // show in the count.
  WaitUntilBlocked(timer->ThreadID());
  EXPECT_EQ(1, ticks.load());
  // The wait has no limit: destruction returns only because it ends the wait.
  timer->Free();
  EXPECT_EQ(1, ticks.load());
}

TEST(Thread, TimerTicksByIntervalAndSurvivesTickFailures) {
  std::atomic<int> ticks{0};
  struct Failing : TzvTimerThread {
    std::atomic<int>* ticks;
    std::atomic<int> handled{0};
    Failing(std::atomic<int>* aTicks) : TzvTimerThread(1), ticks(aTicks) {}
    void Tick() override {
      ++*ticks;
      throw EzvBaseException(10024);
    }
    void HandleException(Exception&) override { ++handled; }
  };
  Failing* timer = zvCreateThread<Failing>(&ticks);
  // Three ticks prove at least two handled failures, because the third may still be on its way to
  // HandleException.
  while (ticks.load() < 3)
    std::this_thread::yield();
  // Each failed tick was handed over before the next one ran.
  EXPECT_GE(timer->handled.load(), 2);
  timer->Free();
}

// ---- message threads ----

namespace {
// Answers one message, counts another, raises on a third and leaves the rest to the inherited
// handler.
class Echo : public TzvMessageThread {
public:
  std::atomic<int> posted{0};
  std::atomic<int> idle{0};

protected:
  void HandleMessage(TzvMessage& aMessage) override {
    if (aMessage.Msg == WM_USER) {
      aMessage.Result = static_cast<intptr_t>(aMessage.WParam) * 2;
    } else if (aMessage.Msg == WM_USER + 1) {
      ++posted;
    } else if (aMessage.Msg == WM_USER + 2) {
      throw EzvBaseException(10024);
    } else {
      TzvMessageThread::HandleMessage(aMessage);
    }
  }
  void DoIdle(bool& aDone) override {
    ++idle;
    // Reports the idle work as finished, which lets the loop go to sleep; the test that waits for
    // a blocked loop depends on it.
    aDone = true;
  }
};

// Copies both window hooks when it is created and puts them back when it goes out of scope, also
// when a test leaves early. It must therefore be declared before a hook is changed.
struct HookGuard {
  TzvPlatformAllocateHWndProc allocate = zvPlatformAllocateHWnd;
  TzvPlatformDeallocateHWndProc deallocate = zvPlatformDeallocateHWnd;
  ~HookGuard() {
    zvPlatformAllocateHWnd = allocate;
    zvPlatformDeallocateHWnd = deallocate;
  }
};
} // namespace

TEST(Thread, MessageThreadServesItsWindowAndEndsOnDestruction) {
  Echo* echo = zvCreateThread<Echo>();
  ASSERT_NE(0u, echo->Handle());
  // The sender gets the Result that the handler stored on the other thread: 21 * 2 = 42.
  EXPECT_EQ(42, echo->PerformSend(WM_USER, 21, 0));
  EXPECT_EQ(0, echo->PerformSend(WM_USER + 50, 0, 0));                  // default handler
  EXPECT_THROW(echo->PerformSend(WM_USER + 2, 0, 0), EzvBaseException); // a raising handler reaches the sender
  EXPECT_TRUE(echo->PerformPost(WM_USER + 1, 0, 0));
  EXPECT_TRUE(echo->PerformPost(WM_USER + 1, 0, 0));
  while (echo->posted.load() < 2)
    std::this_thread::yield();
  // Taken while the thread exists, so that the window can be looked up after Free.
  const TzvHWnd wnd = echo->Handle();
  echo->Free(); // WaitForQuit
  EXPECT_FALSE(zvplIsWindow(wnd));
}

TEST(Thread, MessageThreadWithoutWindowAnswersZero) {
  HookGuard guard;
  // An allocator that returns 0 does not stop the creation: the thread runs without a window, so a
  // send gives 0 and a post reports false.
  zvPlatformAllocateHWnd = [](TzvWndMethod) -> TzvHWnd { return 0; };
  Echo* echo = zvCreateThread<Echo>();
  EXPECT_EQ(0u, echo->Handle());
  EXPECT_EQ(0, echo->PerformSend(WM_USER, 21, 0));
  EXPECT_FALSE(echo->PerformPost(WM_USER + 1, 0, 0));
  echo->Free();
}

TEST(Thread, MessageThreadWithoutWindowHooksFailsToConstruct) {
  HookGuard guard;
  // Without an allocator the creation itself fails, unlike with one that returns 0.
  zvPlatformAllocateHWnd = nullptr;
  try {
    zvCreateThread<Echo>();
    FAIL() << "creation did not raise";
  } catch (const EzvMessageThread& e) {
    EXPECT_NE(TzvString::npos, e.Message().find(u"user-interface platform implementation"))
        << zvStringToUtf8(e.Message());
  }
}

TEST(Thread, MessageThreadTerminatedWithoutQuitStillEndsOnDestruction) {
  Echo* echo = zvCreateThread<Echo>();
  std::atomic<bool> loopEnded{false};
  echo->OnTerminate = [&](TzvThread*) { loopEnded = true; };
  const uint32_t tid = echo->ThreadID();
  const TzvHWnd wnd = echo->Handle();
  WaitUntilBlocked(tid); // asleep in its loop, waiting for a message
  // No quit message goes with this call and the loop is asleep, so it is left to Free to wake it.
  echo->Terminate();

  // Destroy on a helper thread, so that a destruction that never wakes the loop fails the test instead of hanging it.
  std::promise<void> freed;
  std::future<void> done = freed.get_future();
  std::thread destroyer([&] {
    echo->Free();
    freed.set_value();
  });
  const bool endedInTime = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!endedInTime) zvplPostThreadMessage(tid, WM_QUIT, 0, 0); // wake the loop so the test can end and report
  // Join before reading the results: the helper thread and the terminate handler both use locals
  // of this test.
  destroyer.join();

  EXPECT_TRUE(endedInTime) << "destruction waited for a message loop that nothing woke";
  EXPECT_TRUE(loopEnded.load()) << "the thread did not run to its end";
  EXPECT_FALSE(zvplIsWindow(wnd)) << "the loop's window outlived the thread";
}

TEST(Thread, QuitThroughThreadQueueEndsTheLoop) {
  Echo* echo = zvCreateThread<Echo>();
  // This ends the loop without Free, so the thread can be joined and then asked about its state
  // while the object still exists.
  EXPECT_TRUE(echo->PostQuitMessage());
  echo->WaitFor();
  EXPECT_TRUE(echo->Terminated());
  EXPECT_EQ(0u, echo->Handle()); // the window went with the loop
  echo->Free();
}
