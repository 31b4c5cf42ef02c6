/*
 * Checks the platform layer behind the server's dialogs, timers and main loop without a user at
 * the keyboard. Dialogs read from a scripted terminal, and timers run by a clock that the test
 * moves itself; whoever swaps one of these in puts the earlier one back. The platform hooks are
 * global and counted by reference, so a test that adds a reference also releases it, and the test
 * of the count expects to begin with no hook installed. The loop tests run on the UI thread and
 * leave the loop through terminate or through a quit message.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "zvpvPlatformImplementation.h"
#include "zvsrWinEventLog.h"

namespace {

// A terminal whose input is a script of lines and whose output is kept.
struct TzvPvScriptedTerminal {
  bool Present = true;
  std::deque<TzvString> Lines;
  TzvString Output;
  TzvpvTerminal Install() {
    // The three callbacks capture this, so the object has to outlive its installation. The earlier
    // terminal goes back to the caller, who must install it again.
    return zvpvSetTerminal({[this] { return Present; }, [this](const TzvString& t) { Output += t; },
                            [this](TzvString& aLine, uint32_t) -> int32_t {
                              // 0 stands for end of input and 1 for a line delivered, so a script
                              // that has run dry ends the question instead of having it asked for
                              // ever.
                              if (Lines.empty()) return 0;
                              aLine = Lines.front();
                              Lines.pop_front();
                              return 1;
                            }});
  }
};

TEST(TzvPlatformImplementationTest, ModalResultsMapToAnswers) {
  // Results without an answer of their own, such as mrNone, mrClose and mrHelp, and numbers
  // outside the known set, such as -1 and 99, share the answer 10.
  const std::pair<int32_t, int32_t> table[] = {{mrOk, 2},  {mrCancel, 3}, {mrAbort, 4},   {mrRetry, 5},
                                               {mrIgnore, 6}, {mrYes, 0},  {mrNo, 1},      {mrAll, 7},
                                               {mrNoToAll, 8}, {mrYesToAll, 9}, {mrNone, 10}, {mrClose, 10},
                                               {mrHelp, 10}, {-1, 10},     {99, 10}};
  for (const auto& [result, answer] : table) EXPECT_EQ(zvpvModalResultToAnswer(result), answer) << result;
}

TEST(TzvPlatformImplementationTest, DialogsAskOnTheTerminalElseLogAndAnswerTen) {
  TzvPvScriptedTerminal term;
  TzvpvTerminal previous = term.Install();
  struct TPvDlgCase {
    TzvMsgDlgButtons Buttons;
    std::vector<TzvString> Lines;
    int32_t Answer;
  };
  // The word "what" names no button, so it is used up and the question is asked again; "retry"
  // then gives 5. The rows "IGNORE", "yes to all" and "notoall" show that neither case nor spaces
  // count.
  const TPvDlgCase cases[] = {
      {mbOK, {u"ok"}, 2},
      {mbOK | mbCancel, {u"Cancel"}, 3},
      {mbAbort | mbRetry | mbIgnore, {u"what", u"retry"}, 5},
      {mbAbort | mbRetry | mbIgnore, {u"IGNORE"}, 6},
      {mbAbort | mbRetry | mbIgnore, {u"abort"}, 4},
      {mbYes | mbNo, {u"no"}, 1},
      {mbYes | mbNo | mbAll | mbNoToAll | mbYesToAll, {u"yes to all"}, 9},
      {mbYes | mbNo | mbAll | mbNoToAll | mbYesToAll, {u"notoall"}, 8},
      {mbYes | mbNo | mbAll, {u"all"}, 7},
      {mbYes | mbNo, {u"Yes"}, 0},
      // A button not in the set is asked again; end of input answers 10.
      {mbYes | mbNo, {u"ok"}, 10},
      {mbHelp, {u"help"}, 10},
  };
  for (const TPvDlgCase& c : cases) {
    // One terminal serves all the cases, so the script is replaced and the output emptied;
    // otherwise lines left unread or text from the case before could make this one pass.
    term.Lines.assign(c.Lines.begin(), c.Lines.end());
    term.Output.clear();
    EXPECT_EQ(zvpvMessageDlg(u"Really?", TzvMsgDlgType::mtConfirmation, c.Buttons, 0), c.Answer);
    EXPECT_NE(term.Output.find(u"Really?"), TzvString::npos);
  }

  // Without a terminal the text goes to the OS log and the answer is 10.
  term.Present = false;
  std::vector<TzvWinEventLogEntry> logged;
  TzvWinEventLogTarget prevTarget =
      zvSetWinEventLogTarget([&](const TzvWinEventLogEntry& e) { logged.push_back(e); });
  // A line that would answer 2 is waiting, so the 10 below shows that the script is not read while
  // no terminal is present.
  term.Lines = {u"ok"};
  EXPECT_EQ(zvpvMessageDlg(u"Disk is full", TzvMsgDlgType::mtError, mbOK, 0), 10);
  // The target writes to the local vector by reference, so it has to be taken out before that
  // vector goes out of scope.
  zvSetWinEventLogTarget(prevTarget);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].EventType, zvEventTypeError);
  EXPECT_NE(logged[0].Strings[0].find(u"Disk is full"), TzvString::npos);
  zvpvSetTerminal(previous);
}

TEST(TzvPlatformImplementationTest, FirstAddRefInstallsLastReleaseClears) {
  // The counts below start from 0, which holds only while nobody else in the test program keeps a
  // reference.
  ASSERT_EQ(zvPlatformCreateTimer, nullptr);
  EXPECT_EQ(zvpvPlatformAddRef(), 1);
  EXPECT_EQ(zvPlatformCreateTimer, &zvpvCreateTimer);
  EXPECT_EQ(zvPlatformMessageDlg, &zvpvMessageDlg);
  EXPECT_TRUE(static_cast<bool>(zvPlatformHandleException));
  EXPECT_TRUE(static_cast<bool>(zvPlatformTerminate));
  EXPECT_TRUE(static_cast<bool>(zvPlatformProcessMessages));
  EXPECT_EQ(zvpvPlatformAddRef(), 2);
  // Going from 2 to 1 leaves the hooks in place; they are cleared by the step from 1 to 0.
  EXPECT_EQ(zvpvPlatformRelease(), 1);
  EXPECT_EQ(zvPlatformCreateTimer, &zvpvCreateTimer);
  EXPECT_EQ(zvpvPlatformRelease(), 0);
  EXPECT_EQ(zvPlatformCreateTimer, nullptr);
  EXPECT_EQ(zvPlatformMessageDlg, nullptr);
  EXPECT_FALSE(static_cast<bool>(zvPlatformHandleException));
  EXPECT_FALSE(static_cast<bool>(zvPlatformTerminate));
  EXPECT_FALSE(static_cast<bool>(zvPlatformProcessMessages));
  // The message windows stay with the message queues.
  EXPECT_NE(zvPlatformAllocateHWnd, nullptr);
  // A release too many stays at 0 instead of going to -1.
  EXPECT_EQ(zvpvPlatformRelease(), 0);
}

// The main loop's clock under the test's control.
struct TzvPvTestClock {
  // Atomic because the driver thread of the timer test moves it on while the main loop reads it.
  std::atomic<uint64_t> Now{1000};
  TzvpvClock Previous;
  TzvPvTestClock() { Previous = zvpvSetMainLoopClock([this] { return Now.load(); }); }
  // Runs also when a failed ASSERT leaves the test early, so the loop is not left with a clock
  // that reads a destroyed object.
  ~TzvPvTestClock() { zvpvSetMainLoopClock(Previous); }
};

TEST(TzvPlatformImplementationTest, TimersFireOnTheMainLoopByItsClock) {
  ASSERT_TRUE(zvGetIsUIThread());
  TzvPvTestClock clock;
  zvpvPlatformAddRef();
  TzvRef<IzvTimer> timer = zvPlatformCreateTimer();
  ASSERT_NE(timer.Get(), nullptr);
  EXPECT_TRUE(timer->GetEnabled());
  EXPECT_EQ(timer->GetInterval(), 1000u);
  // The clock stands at 1000, so the first tick is due at 1100: the step of 99 reaches 1099 and
  // nothing fires, one more fires it.
  timer->SetInterval(100);
  int fired = 0;
  timer->SetOnTimer([&](TzvObject*) { ++fired; });
  zvpvProcessMessages();
  EXPECT_EQ(fired, 0);
  clock.Now += 99;
  zvpvProcessMessages();
  EXPECT_EQ(fired, 0);
  clock.Now += 1;
  zvpvProcessMessages();
  EXPECT_EQ(fired, 1);
  // The clock has not moved since the tick, so another round must not fire it again.
  zvpvProcessMessages();
  EXPECT_EQ(fired, 1);
  // Missed periods are not caught up.
  clock.Now += 1000;
  // Ten periods of 100 have gone by, yet the count rises only from 1 to 2.
  zvpvProcessMessages();
  EXPECT_EQ(fired, 2);
  timer->SetEnabled(false);
  clock.Now += 1000;
  zvpvProcessMessages();
  EXPECT_EQ(fired, 2);

  // The loop runs until terminate: the timer ends it on its third tick, while a thread moves the clock on.
  timer->SetEnabled(true);
  int ticks = 0;
  timer->SetOnTimer([&](TzvObject*) {
    // Terminate is called from inside the handler, and the exact count of 3 further down shows
    // that no further tick follows it.
    if (++ticks == 3) zvPlatformTerminate();
  });
  // A call sent from another thread is served by the loop as well.
  std::atomic<bool> served{false};
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    zvSynchronize([&] { served = true; });
    // The deadline of the loop: a loop that never ends its own way is ended here and the tick count fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop.load()) {
      // Each pass is worth one timer period but sleeps about a millisecond, so three ticks need
      // hardly any real time.
      clock.Now += 100;
      if (std::chrono::steady_clock::now() > deadline) zvpvTerminate();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  zvpvRunMainLoop();
  // Must come before the join, since the driver leaves its loop only when it sees this flag.
  stop = true;
  driver.join();
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(served.load());
  // The request to terminate does not outlast the loop that it ended.
  EXPECT_FALSE(zvpvTerminated());
  // The timer is let go while the platform hooks and the test clock are still in place.
  timer = nullptr;
  zvpvPlatformRelease();
}

TEST(TzvPlatformImplementationTest, QuitMessageEndsTheLoopAndPostedMessagesAreDispatched) {
  ASSERT_TRUE(zvGetIsUIThread());
  int got = 0;
  const TzvplHWnd wnd = zvplCreateMessageWindow([&](TzvplHWnd, uint32_t aMsg, uintptr_t, intptr_t) -> intptr_t {
    if (aMsg == zvplWM_USER + 1) ++got;
    return 0;
  });
  ASSERT_TRUE(zvplPostMessage(wnd, zvplWM_USER + 1, 0, 0));
  // Posted after the user message, so the count of 1 also shows that the loop dispatches what was
  // queued earlier before it ends.
  zvplPostQuitMessage(0);
  zvpvRunMainLoop();
  EXPECT_EQ(got, 1);
  zvplDestroyMessageWindow(wnd);
}

TEST(TzvPlatformImplementationTest, TimerInterfaceId) {
  const TzvGuid want{0x2A664B79, 0x2A9D, 0x4162, {0x9B, 0x76, 0xBC, 0x37, 0xB8, 0x7F, 0xEB, 0x4A}};
  EXPECT_EQ(TzvTimer::InterfaceID(), want);
}

} // namespace
