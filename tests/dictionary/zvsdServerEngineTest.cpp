/*
 * Drives a server engine through fake engines, sessions and child objects and checks its counters,
 * its statistics texts, the links between engine and monitors, the close-request handler and the
 * hook slots. The plain engine tests build their own engine, while the monitor tests share a
 * fixture whose monitor is linked but not yet started, so a test picks the moment from which new
 * objects get extenders. The close-handler tests pass promises between the test thread and helper
 * threads, with deadlines, so that a hang becomes a failed expectation instead of a stuck run. The
 * hook test changes shared function slots and puts the defaults back at its end.
 */
#include "zvsdServerEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "zvllException.h"
#include "zvsdEngineHooks.h"
#include "zvsdFakeEngine.h"

namespace {

using EA = TzvEngineAction;

// Copies the list into a vector so that a slice of it can be compared in one expectation; an empty
// list gives an empty vector.
std::vector<TzvString> lines(const TzvStringList& aList) {
  std::vector<TzvString> r;
  for (int32_t i = 0; i < aList.Count(); ++i)
    r.push_back(aList.Strings(i));
  return r;
}

// ---- engine --------------------------------------------------------------------------------------------------------

TEST(ServerEngine, SessionOpenPassesClientVersion47500) {
  TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
  engine->OpenResult = 10230;
  // The pointer starts as a made-up non-null value that is not dereferenced here. The nullptr
  // check after the call therefore proves that a failing SessionOpen clears its output instead of
  // leaving it alone.
  TzvAbstractSession* session = reinterpret_cast<TzvAbstractSession*>(1);
  EXPECT_EQ(10230, engine->SessionOpen(session, u"user", u"pw", u"here", 5000));
  EXPECT_EQ(nullptr, session);
  // The call above passes no version, so the 47500 must have been added by SessionOpen on its way
  // to the fake's record.
  EXPECT_EQ(47500, engine->LastOpen.ClientVersion);
  EXPECT_EQ(u"user", engine->LastOpen.UserName);
  EXPECT_EQ(u"here", engine->LastOpen.ConnectedFrom);
  EXPECT_EQ(5000u, engine->LastOpen.Timeout);
}

TEST(ServerEngine, StatisticsCaptionsAndCounts) {
  TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
  TzvStringList captions, values;
  engine->GetStatsCaptions(captions);
  // An assertion and not an expectation, because the slice of five below would run past the end of
  // a shorter list.
  ASSERT_GE(captions.Count(), 5);
  const std::vector<TzvString> all = lines(captions);
  // The order counts as well as the names: the values are read by the same positions further down,
  // 0 for sessions and 3 for cursors. Captions after the fifth are left open.
  EXPECT_EQ((std::vector<TzvString>{u"Sessions", u"Databases", u"Transaction Contexts", u"Cursors", u"Statements"}),
            std::vector<TzvString>(all.begin(), all.begin() + 5));
  TzvFakeRootObject* s1 = zvCreateServerObject<TzvFakeRootObject>(engine.Get());
  TzvFakeRootObject* s2 = zvCreateServerObject<TzvFakeRootObject>(engine.Get());
  // The second argument is a change, not a new total: 3 and then -1 leave a statement count of 2.
  // The two sessions above are counted by being created, with no such call from the test.
  engine->bseCountChanged(TzvEngineCounter::ecCursor, 1234);
  engine->bseCountChanged(TzvEngineCounter::ecStatement, 3);
  engine->bseCountChanged(TzvEngineCounter::ecStatement, -1);
  EXPECT_EQ(2, engine->SessionCount());
  EXPECT_EQ(0, engine->DatabaseCount());
  EXPECT_EQ(1234, engine->CursorCount());
  EXPECT_EQ(2, engine->StatementCount());
  engine->GetStatsValues(values);
  ASSERT_GE(values.Count(), 5);
  EXPECT_EQ(u"2", values.Strings(0));
  EXPECT_EQ(zvIntToStr(int64_t(1234)), values.Strings(3));
  // Captions and values are matched by index, so the two lists must have the same length.
  EXPECT_EQ(captions.Count(), values.Count());
  // The last-session call belongs to the step from one session to none: freeing s1 takes the count
  // from 2 to 1 and leaves the calls at 0, freeing s2 takes it to 0 and makes them 1.
  s1->Free();
  EXPECT_EQ(0, engine->LastSessionClosedCalls);
  s2->Free();
  EXPECT_EQ(1, engine->LastSessionClosedCalls);
  EXPECT_EQ(0, engine->SessionCount());
}

// Cursors and statements are made and freed on every session's thread, often not the thread that made them.
TEST(ServerEngine, CountsChangedOnManyThreadsAddUpOnceTheyAreDone) {
  TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
  constexpr int kThreads = 6, kChanges = 5000;
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop variable moves on while the threads
  // run. The engine can be captured by reference, since the threads are joined before it goes.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&engine, t] {
      for (int i = 0; i < kChanges; ++i) {
        // Threads 0 to 2 add 2 and threads 3 to 5 take 1 away: 3 * 5000 * 2 - 3 * 5000 = 15000,
        // which is kThreads / 2 * kChanges. The cursor total may pass below zero on the way, so a
        // counter that stopped at zero would end too high.
        engine->bseCountChanged(TzvEngineCounter::ecCursor, t < kThreads / 2 ? 2 : -1);
        engine->bseCountChanged(TzvEngineCounter::ecStatement, 1);
        engine->bseCountChanged(TzvEngineCounter::ecTransContext, 1);
      }
    });
  // The totals are exact once the threads have ended; a count read earlier could lie anywhere
  // along the way.
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(kThreads / 2 * kChanges, engine->CursorCount());
  EXPECT_EQ(kThreads * kChanges, engine->StatementCount());
  EXPECT_EQ(kThreads * kChanges, engine->TransContextCount());
  TzvStringList values;
  engine->GetStatsValues(values);
  ASSERT_GE(values.Count(), 5);
  EXPECT_EQ(zvIntToStr(int64_t{kThreads / 2 * kChanges}), values.Strings(3));
  EXPECT_EQ(zvIntToStr(int64_t{kThreads * kChanges}), values.Strings(4));
}

TEST(ServerEngine, StoppingFreesEverySessionAndItsHandles) {
  TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
  engine->SetActive(true);
  TzvFakeRootObject* s1 = zvCreateServerObject<TzvFakeRootObject>(engine.Get());
  TzvFakeRootObject* s2 = zvCreateServerObject<TzvFakeRootObject>(engine.Get());
  // The ids are taken before the engine stops, because stopping frees both sessions and leaves s1
  // and s2 dangling.
  const TzvBaseID id1 = s1->RemoteID(), id2 = s2->RemoteID();
  engine->SetActive(false);
  EXPECT_EQ(0, engine->SessionCount());
  // Two sessions went, yet the call is made once, when the last one is gone.
  EXPECT_EQ(1, engine->LastSessionClosedCalls);
  TzvFakeRootObject* found = nullptr;
  EXPECT_EQ(zvrcInvalidHandle, TzvAbstractServerObject::LookupByID(0, id1, found));
  EXPECT_EQ(zvrcInvalidHandle, TzvAbstractServerObject::LookupByID(0, id2, found));
}

TEST(ServerEngine, ConvertsExceptionsWithTheObjectsVersion) {
  TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
  TzvFreeGuard<TzvFakeRootObject> session(zvCreateServerObject<TzvFakeRootObject>(engine.Get()));
  try {
    // Thrown for real, so that std::current_exception has an exception to hand over inside the
    // handler. This type carries its own code, 10230, and the conversion must return that code
    // unchanged.
    throw EzvBaseException(10230);
  } catch (...) {
    EXPECT_EQ(10230, session->asoConvertException(std::current_exception()));
  }
  try {
    // A standard exception carries no engine code, so it has to come out as the general code for
    // unexpected exceptions.
    throw std::runtime_error("boom");
  } catch (...) {
    EXPECT_EQ(zvrcUnexpectedException, engine->bseConvertException(std::current_exception(), nullptr));
  }
}

// ---- monitors ------------------------------------------------------------------------------------------------------

class MonitorFixture : public ::testing::Test {
protected:
  // The monitor is linked but left inactive, and the session is made after that, so the session
  // itself starts without an extender from this monitor.
  void SetUp() override {
    engine.Reset(new TzvFakeServerEngine());
    monitor.Reset(new TzvRecordingMonitor(&journal));
    monitor->Actions = {EA::eaRecordGet};
    monitor->SetServerEngine(engine.Get());
    session = zvCreateServerObject<TzvFakeRootObject>(engine.Get());
  }
  // The session may be null here, because some tests free it themselves or let the stopping engine
  // free it. The guards' Free must also bear an already emptied guard, as after the test that
  // frees the engine.
  void TearDown() override {
    if (session != nullptr) session->Free();
    monitor.Free();
    engine.Free();
  }
  // Declared before the monitor, which keeps a pointer to it: members are destroyed in reverse
  // order, so the journal outlives its writer.
  TzvNotifyJournal journal;
  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFreeGuard<TzvRecordingMonitor> monitor;
  // A plain pointer, because an engine that stops frees its sessions. A test that stops the engine
  // has to set this to nullptr, or TearDown would free the session a second time.
  TzvFakeRootObject* session = nullptr;
};

TEST_F(MonitorFixture, OnlyAStartedMonitorExtendsObjectsCreatedFromThenOn) {
  // Being linked is enough to be counted, but an inactive monitor extends nothing: the object made
  // next has no extender and is not in the Created list.
  EXPECT_EQ(1, engine->MonitorCount());
  TzvFreeGuard<TzvFakeChildObject> before(zvCreateServerObject<TzvFakeChildObject>(session));
  EXPECT_EQ(0, before->ExtenderCount());
  EXPECT_TRUE(monitor->Created.empty());

  monitor->SetActive(true);
  EXPECT_EQ(TzvState::zvsStarted, engine->State()); // the engine is started before its monitor
  EXPECT_EQ(1, monitor->EngineStartedCalls);
  TzvFreeGuard<TzvFakeChildObject> after(zvCreateServerObject<TzvFakeChildObject>(session));
  // Starting the monitor does not reach back: the object made earlier stays without an extender,
  // so the monitor's own count is 1 and not 2.
  EXPECT_EQ(0, before->ExtenderCount());
  EXPECT_EQ(1, after->ExtenderCount());
  EXPECT_EQ(1, monitor->ExtenderCount());
  journal.clear();
  EXPECT_EQ(0, after->NotifyExtenders(EA::eaRecordGet, true, {}));
  // A journal entry reads name, action number, phase: 35 is eaRecordGet, and B stands for a
  // notification sent with true as its second argument.
  EXPECT_EQ((TzvNotifyJournal{"Monitor:35:B"}), journal);

  // Stopping the monitor frees its extenders; the object keeps working and reaches only the remaining ones.
  new TzvRecordingExtender(nullptr, after.Get(), "own", &journal, {EA::eaRecordGet});
  monitor->SetActive(false);
  EXPECT_EQ(0, monitor->ExtenderCount());
  EXPECT_EQ(1, after->ExtenderCount());
  journal.clear();
  EXPECT_EQ(0, after->NotifyExtenders(EA::eaRecordGet, true, {}));
  EXPECT_EQ((TzvNotifyJournal{"own:35:B"}), journal);
  TzvString v;
  EXPECT_EQ(0, after->OptionSet(u"A", u"1"));
  EXPECT_EQ(0, after->OptionGet(u"A", v));
}

TEST_F(MonitorFixture, EngineStoppingIsAnnouncedAndMonitorsStopFirst) {
  // Starting the monitor starts the engine with it, which is why the engine can be stopped on the
  // next line without having been started here.
  monitor->SetActive(true);
  engine->SetActive(false);
  session = nullptr; // stopping the engine freed it
  EXPECT_EQ(0, engine->SessionCount());
  EXPECT_EQ(1, monitor->EngineStoppingCalls);
  // Any state but started passes, so the test does not depend on which resting state a stopped
  // monitor takes.
  EXPECT_NE(TzvState::zvsStarted, monitor->State());
}

TEST_F(MonitorFixture, ChangingTheEngineOfAnActiveMonitorIsRefused) {
  TzvFreeGuard<TzvFakeServerEngine> other(new TzvFakeServerEngine());
  monitor->SetActive(true);
  try {
    monitor->SetServerEngine(other.Get());
    FAIL() << "no exception";
  } catch (const EzvComponentException& e) {
    EXPECT_NE(TzvString::npos, e.Message().find(u"This component must be inactive when performing this operation."));
  }
  // The refused change must leave the old link as it was, not half undone.
  EXPECT_EQ(engine.Get(), monitor->ServerEngine());
  monitor->SetActive(false);
  // Once the monitor is inactive the same call moves the link: the first engine's count falls to 0
  // and the other's rises to 1.
  monitor->SetServerEngine(other.Get());
  EXPECT_EQ(0, engine->MonitorCount());
  EXPECT_EQ(1, other->MonitorCount());
  // A null engine unlinks. It also matters for the order of destruction, as the other engine goes
  // at the end of this test, before the fixture frees the monitor.
  monitor->SetServerEngine(nullptr);
  EXPECT_EQ(0, other->MonitorCount());
}

// Creation and destruction ask for the monitors only while one is linked: a monitor that leaves the engine hears of
// nothing more, one that comes back hears of what is made from then on, a second one beside it too.
TEST_F(MonitorFixture, OnlyTheMonitorsLinkedWhenAnObjectIsMadeOrFreedHearOfIt) {
  monitor->SetActive(true);
  TzvFakeChildObject* first = zvCreateServerObject<TzvFakeChildObject>(session);
  EXPECT_EQ(1u, monitor->Created.size());
  first->Free();
  EXPECT_EQ(1, monitor->DestroyedCalls);

  // Stopping has to come before unlinking, because an active monitor refuses a change of engine.
  monitor->SetActive(false);
  monitor->SetServerEngine(nullptr);
  ASSERT_EQ(0, engine->MonitorCount());
  TzvFakeChildObject* unheard = zvCreateServerObject<TzvFakeChildObject>(session);
  unheard->Free();
  EXPECT_EQ(1u, monitor->Created.size());
  EXPECT_EQ(1, monitor->DestroyedCalls);

  monitor->SetServerEngine(engine.Get());
  monitor->SetActive(true);
  TzvNotifyJournal otherJournal;
  // The second monitor writes to a journal of its own, so its entries do not mix with the
  // fixture's.
  TzvFreeGuard<TzvRecordingMonitor> other(new TzvRecordingMonitor(&otherJournal, u"Other"));
  other->SetServerEngine(engine.Get());
  other->SetActive(true);
  ASSERT_EQ(2, engine->MonitorCount());
  TzvFakeChildObject* heard = zvCreateServerObject<TzvFakeChildObject>(session);
  // The fixture's monitor knows two objects, the first and this one; the one made while it was
  // unlinked is missing from its list. The second monitor, started later, knows just this one.
  EXPECT_EQ(2u, monitor->Created.size());
  EXPECT_EQ(1u, other->Created.size());
  // The first leaves: the second still hears.
  monitor->SetActive(false);
  monitor->SetServerEngine(nullptr);
  heard->Free();
  // Still 1 from the first object: this monitor heard of the last object's creation but left
  // before it was freed.
  EXPECT_EQ(1, monitor->DestroyedCalls);
  EXPECT_EQ(1, other->DestroyedCalls);
  other->SetActive(false);
  other->SetServerEngine(nullptr);
  other.Free();
}

TEST_F(MonitorFixture, FreeingTheEngineClearsTheMonitorsLink) {
  // The session is freed while its engine exists, and the pointer is cleared so that TearDown
  // leaves it alone.
  session->Free();
  session = nullptr;
  engine.Free();
  EXPECT_EQ(nullptr, monitor->ServerEngine());
}

// ---- request-close handler -----------------------------------------------------------------------------------------

TEST(ServerEngineRequestClose, RequestsReachTheEventUntilDisconnected) {
  std::vector<TzvObject*> calls;
  TzvRef<IzvRequestCloseHandler> h = zvRequestCloseHandlerEvent([&](TzvObject* aSender) { calls.push_back(aSender); });
  // A made-up address that is passed through and compared, not dereferenced.
  TzvObject* sender = reinterpret_cast<TzvObject*>(0x10);
  h->RequestClose(sender);
  EXPECT_EQ((std::vector<TzvObject*>{sender}), calls);
  // Disconnecting belongs to a second interface of the same handler, reached by a cast; a null
  // result would mean that the handler does not offer it.
  auto* ev = dynamic_cast<IzvRequestCloseHandlerEvent*>(h.Get());
  ASSERT_NE(nullptr, ev);
  ev->Disconnect();
  h->RequestClose(sender);
  EXPECT_EQ(1u, calls.size());
  // Without an event the handler starts disconnected.
  TzvRef<IzvRequestCloseHandler> empty = zvRequestCloseHandlerEvent(nullptr);
  // There is nothing to count here: the request just has to return although no event is attached.
  empty->RequestClose(sender);
}

// The waiting disconnection. What a thread shares with the test lives in a shared state, so that a thread left
// behind by a failed deadline touches nothing of the test's frame.
struct TzvCloseWaitState {
  // A promise can be fulfilled once, so the held event is built for a single run; a second run
  // would raise std::future_error at this promise.
  std::promise<void> Entered;      // the event runs
  std::promise<void> Release;      // the event may end
  // Initialized from Release, so it must stay declared after it.
  std::shared_future<void> Released = Release.get_future().share();
  std::atomic<bool> Ended{false};  // the event has ended
  std::atomic<int32_t> Calls{0};
  std::promise<bool> WaitReturned; // DisconnectAndWait returned; the value: whether the event had ended by then
  // This reference keeps the handler alive. Event below points to the same object without holding
  // it, so it is valid as long as this one is set.
  TzvRef<IzvRequestCloseHandler> Handler;
  IzvRequestCloseHandlerEvent* Event = nullptr;
};

// A handler whose event reports its start and is held until released (at most 20 s).
std::shared_ptr<TzvCloseWaitState> zvsdHeldCloseHandler() {
  auto state = std::make_shared<TzvCloseWaitState>();
  // The event captures a raw pointer on purpose: the state holds the handler and the handler holds
  // the event, so a shared pointer in the capture would close a circle and the state would not be
  // freed.
  TzvCloseWaitState* raw = state.get();
  state->Handler = zvRequestCloseHandlerEvent([raw](TzvObject*) {
    ++raw->Calls;
    raw->Entered.set_value();
    raw->Released.wait_for(std::chrono::seconds(20));
    raw->Ended = true;
  });
  state->Event = dynamic_cast<IzvRequestCloseHandlerEvent*>(state->Handler.Get());
  return state;
}

// Runs aWork on a thread of its own; the thread holds the state, and is left to itself when the test gives up on it.
std::thread zvsdCloseThread(const std::shared_ptr<TzvCloseWaitState>& aState,
                            std::function<void(TzvCloseWaitState&)> aWork) {
  // The lambda copies the shared pointer, so the state lives until the thread is done, even after
  // the test has returned.
  return std::thread([aState, aWork = std::move(aWork)] { aWork(*aState); });
}

// Joins a thread whose end the test saw; detaches one it gave up on.
void zvsdEndCloseThread(std::thread& aThread, bool aEnded) {
  // Joining a stuck thread would block the test for good, and destroying a std::thread that is
  // neither joined nor detached ends the program, so a thread that was given up on is detached.
  if (aEnded)
    aThread.join();
  else
    aThread.detach();
}

TEST(ServerEngineRequestClose, DisconnectAndWaitReturnsOnlyAfterARunningEventEnds) {
  std::shared_ptr<TzvCloseWaitState> state = zvsdHeldCloseHandler();
  ASSERT_NE(nullptr, state->Event);
  std::future<void> entered = state->Entered.get_future();
  std::future<bool> returned = state->WaitReturned.get_future();
  TzvObject* sender = reinterpret_cast<TzvObject*>(0x10);

  std::thread request = zvsdCloseThread(state, [sender](TzvCloseWaitState& s) { s.Handler->RequestClose(sender); });
  // True once the event is running and held. If it did not start, the owner thread is not made and
  // WaitReturned stays unset, which is why the later checks begin with !running: one failure is
  // reported once.
  const bool running = entered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(running) << "the close request did not reach the event";
  std::thread owner;
  if (running) {
    owner = zvsdCloseThread(state, [](TzvCloseWaitState& s) {
      s.Event->DisconnectAndWait();
      // Ended is read right after the wait returns and travels through the promise, so the test
      // sees its value at that moment and not a later one.
      s.WaitReturned.set_value(s.Ended.load());
    });
    // The event is held: the owner's wait cannot have returned, however long it is given.
    EXPECT_EQ(std::future_status::timeout, returned.wait_for(std::chrono::milliseconds(200)))
        << "DisconnectAndWait returned while the event still ran";
  }
  // Done on the failing path too, so that a held event can finish.
  state->Release.set_value();
  bool endedFirst = false;
  const bool waitEnded = running && returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Taken just when the future is ready, as get would otherwise block without a deadline.
  if (waitEnded) endedFirst = returned.get();
  EXPECT_TRUE(!running || waitEnded) << "DisconnectAndWait did not return after the event ended";
  EXPECT_TRUE(!running || endedFirst) << "DisconnectAndWait returned before the event ended";
  if (owner.joinable()) zvsdEndCloseThread(owner, waitEnded);
  zvsdEndCloseThread(request, running);

  // Disconnected: a later request does not reach the event.
  if (running && waitEnded) {
    state->Handler->RequestClose(sender);
    EXPECT_EQ(1, state->Calls.load());
  }
}

TEST(ServerEngineRequestClose, AnEventDisconnectedBeforeItStartsIsNotRun) {
  std::shared_ptr<TzvCloseWaitState> state = zvsdHeldCloseHandler();
  ASSERT_NE(nullptr, state->Event);
  // Released in advance: should the event run against expectation, it would end at once and show
  // up in Calls instead of holding the test for 20 seconds.
  state->Release.set_value();
  std::future<bool> returned = state->WaitReturned.get_future();
  // Nothing runs: the wait returns at once.
  std::thread owner = zvsdCloseThread(state, [](TzvCloseWaitState& s) {
    s.Event->DisconnectAndWait();
    // The value is not looked at; setting it signals that the wait has returned.
    s.WaitReturned.set_value(true);
  });
  const bool waitEnded = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(waitEnded);
  zvsdEndCloseThread(owner, waitEnded);
  state->Handler->RequestClose(nullptr);
  EXPECT_EQ(0, state->Calls.load());
  EXPECT_FALSE(state->Ended.load());
}

TEST(ServerEngineRequestClose, TheEventsOwnThreadAndAFailedEventDoNotHoldTheWait) {
  // The event disconnects and waits on its own thread (the owner freed from within the request): no wait for itself.
  auto outcome = std::make_shared<std::promise<int32_t>>();
  std::future<int32_t> done = outcome->get_future();
  std::thread own([outcome] {
    auto calls = std::make_shared<int32_t>(0);
    // Declared first and assigned on the next line, because the event captures the variable by
    // reference and needs it to exist by then.
    TzvRef<IzvRequestCloseHandler> handler;
    handler = zvRequestCloseHandlerEvent([&handler, calls](TzvObject*) {
      ++*calls;
      // This wait runs inside the very event it would wait for. It has to leave its own thread's
      // run out of the reckoning, or it would not return.
      dynamic_cast<IzvRequestCloseHandlerEvent*>(handler.Get())->DisconnectAndWait();
    });
    handler->RequestClose(nullptr);
    // The first request disconnected the handler, so this one does not reach the event and the
    // count handed over is 1.
    handler->RequestClose(nullptr);
    outcome->set_value(*calls);
  });
  const bool ownEnded = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ownEnded) << "the event waited for itself";
  if (ownEnded) {
    EXPECT_EQ(1, done.get());
  }
  zvsdEndCloseThread(own, ownEnded);

  // An event that raises counts itself out all the same.
  auto failed = std::make_shared<std::promise<void>>();
  std::future<void> failedDone = failed->get_future();
  std::thread raising([failed] {
    TzvRef<IzvRequestCloseHandler> handler =
        zvRequestCloseHandlerEvent([](TzvObject*) { throw EzvBaseException(zvrcInvalidParameter); });
    // The exception passes through RequestClose to the caller. The wait on the next line then
    // returns only if the failed run is no longer counted as running.
    EXPECT_THROW(handler->RequestClose(nullptr), EzvBaseException);
    dynamic_cast<IzvRequestCloseHandlerEvent*>(handler.Get())->DisconnectAndWait();
    failed->set_value();
  });
  const bool raisingEnded = failedDone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(raisingEnded) << "a raising event kept the wait";
  zvsdEndCloseThread(raising, raisingEnded);
}

// ---- hook slots ----------------------------------------------------------------------------------------------------

namespace hooks {
// The slots take plain function pointers, which can capture nothing, so the test routines leave
// their findings in namespace variables.
int setCalls = 0;
uint32_t lastTimeout = 0;
bool flag = false;
void set(uint32_t aTimeout, bool) {
  ++setCalls;
  lastTimeout = aTimeout;
}
bool* failed() {
  return &flag;
}
} // namespace hooks

TEST(ServerEngineHooks, InstalledRoutinesAndDoNothingDefaults) {
  // Before anything is installed the slots hold defaults, so these calls have to work without a
  // setup; reaching the next line is the check.
  zvSetTimeoutHook(100, false);
  zvLockTimeoutHook();
  zvUnlockTimeoutHook();
  bool* own = zvGetFailedFlagHook();
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(own, zvGetFailedFlagHook()); // one byte per thread
  // Null for a routine keeps that slot on its default, as the comparison with zvDefaultLockTimeout
  // below shows.
  zvInstallEngineHooks(&hooks::set, nullptr, nullptr, &hooks::failed);
  zvSetTimeoutHook(250, true);
  EXPECT_EQ(1, hooks::setCalls);
  EXPECT_EQ(250u, hooks::lastTimeout);
  EXPECT_EQ(&hooks::flag, zvGetFailedFlagHook());
  EXPECT_EQ(&zvDefaultLockTimeout, zvLockTimeoutHook);
  // Puts the defaults back, so that later tests in this program do not call into the routines
  // above. The flag hook must then give the same byte as before the installation.
  zvResetEngineHooks();
  EXPECT_EQ(&zvDefaultSetTimeout, zvSetTimeoutHook);
  EXPECT_EQ(own, zvGetFailedFlagHook());
}

} // namespace
