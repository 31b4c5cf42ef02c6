/*
 * Exercises the life of a session on a small test engine: opening it, finding it by ID, sharing
 * its lock with its children, describing its user, and closing it. Tests in the SessionTest
 * fixture start with one engine and one open session, and the user info test builds its own
 * engine. Because closing frees the session and its children, the tests copy IDs, lifetime
 * monitors or lock references first and check those afterwards. A test that ends the fixture's
 * session must set Session to nullptr, or the fixture would close it a second time. The locking
 * tests use a second thread, since the thread that holds the lock may enter again.
 */
#include "zvsdSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "zvsdSessionTestObjects.h"

namespace {

// GoogleTest builds a new fixture object for each test, so the base's constructor and destructor
// give each one a fresh engine and session.
class SessionTest : public ::testing::Test, public TzvSessionFixtureBase {};

TEST_F(SessionTest, EngineOpensSessionsWithTheDefaultClientVersion) {
  // The fixture opens its session without naming a version, so the value recorded in SessionOpenEx
  // is the one the engine filled in.
  EXPECT_EQ(Engine->LastClientVersion, 47500);
  EXPECT_EQ(Engine->SessionCount(), 1);
  EXPECT_EQ(Session->MinVersion(), 47500);
  EXPECT_EQ(Session->ServerEngine(), Engine);
  TzvAbstractSession* found = nullptr;
  EXPECT_EQ(TzvAbstractSession::LookupByID(Session->RemoteID(), found), 0);
  EXPECT_EQ(found, Session);
}

// A task info that lets go once it was prepared aLetGoAt times; counts its preparations.
class TzvSlLetGoTaskInfo : public TzvAbstractTaskInfo {
public:
  // With aLetGoAt of 1 the task lets go after its first preparation; with 3 it still holds on
  // after the second.
  TzvSlLetGoTaskInfo(TzvAbstractSession* aSession, int32_t aLetGoAt)
      : TzvAbstractTaskInfo(aSession), LetGoAt(aLetGoAt) {}
  // Reports the task as completed from the start, so what differs between the tasks of the test is
  // only when they let go.
  TzvResult GetStatus(bool& aCompleted, TzvTaskStatus& aStatus) override {
    aCompleted = true;
    aStatus = TzvTaskStatus{};
    return 0;
  }
  TzvResult Cancel() override { return 0; }
  // Counts first and then runs the base preparation, so the count includes the call in progress.
  void PrepareDestroy() override {
    Prepared->fetch_add(1);
    TzvAbstractTaskInfo::PrepareDestroy();
  }
  bool atiLetGo() override { return Prepared->load() >= LetGoAt; }
  // Outlives the task info, which the cleanup frees.
  std::shared_ptr<std::atomic<int32_t>> Prepared = std::make_shared<std::atomic<int32_t>>(0);
  const int32_t LetGoAt;
};

// The cleanup's passes last while a task info has not let go, and end with the pass after which all have: a session
// whose tasks have ended closes without waiting out the passes given to running tasks.
TEST_F(SessionTest, CloseWaitsForTaskInfosOnlyUntilEveryOneLetGo) {
  for (const std::vector<int32_t>& letGoAt : {std::vector<int32_t>{1}, std::vector<int32_t>{1, 3}}) {
    SCOPED_TRACE(testing::PrintToString(letGoAt));
    // The first round closed the fixture's session, so the second round opens its own on the same
    // engine.
    if (Session == nullptr) {
      TzvAbstractSession* s = nullptr;
      ASSERT_EQ(Engine->SessionOpen(s, u"", u"", u"", 1000), 0);
      Session = static_cast<TzvSlTestSession*>(s);
    }
    // Both lists outlive the task infos: the shared counters stay readable and the monitors can
    // tell that the objects are gone, without touching freed memory.
    std::vector<std::shared_ptr<std::atomic<int32_t>>> prepared;
    std::vector<TzvRef<IzvLifetimeMonitorRef>> alive;
    for (const int32_t at : letGoAt) {
      auto* task = zvCreateServerObject<TzvSlLetGoTaskInfo>(Session, at);
      prepared.push_back(task->Prepared);
      alive.push_back(task->GetLifetimeMonitor());
    }
    EXPECT_EQ(Session->Close(), 0);
    Session = nullptr;
    // The slowest task sets the number of passes for all of them. For {1, 3} last is 3, so both
    // tasks expect 4 preparations, even the one that let go after the first; for {1} the count is
    // 2.
    const int32_t last = *std::max_element(letGoAt.begin(), letGoAt.end());
    for (size_t i = 0; i < letGoAt.size(); ++i) {
      EXPECT_FALSE(alive[i]->IsAlive()) << i;
      // One pass for each until the last let go, and once more as the cleanup frees it.
      EXPECT_EQ(prepared[i]->load(), last + 1) << "task " << i;
    }
  }
}

TEST_F(SessionTest, CloseFreesTaskInfosDatabasesAndContextsBeforeTheSession) {
  TzvSlTestDatabase* owned = Session->OpenDatabase();
  TzvSlTestTransContext* shared = Session->CreateTransContext();
  // Opened on an existing context, so this database adds none of its own.
  TzvSlTestDatabase* onShared = Session->OpenDatabase(shared);
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(owned->TablePack(u"t", u"", task), 0);
  auto* testTask = static_cast<TzvSlTestTaskInfo*>(task);
  ASSERT_EQ(Engine->DatabaseCount(), 2);
  // One context is the shared one, the other was made for the first database because it was opened
  // without one.
  ASSERT_EQ(Engine->TransContextCount(), 2);

  // IDs are copied now because the objects cannot be asked once Close has freed them.
  const TzvSessionID sessionID = Session->RemoteID();
  const TzvBaseID handles[] = {owned->RemoteID(), shared->RemoteID(), onShared->RemoteID(), task->RemoteID(),
                               owned->TransContext()->RemoteID()};
  TzvRef<IzvLifetimeMonitorRef> taskAlive = testTask->GetLifetimeMonitor();
  const int32_t cancelsBefore = gSlTaskCancels.load();
  // The task's own thread ends the task once it is cancelled and frees its task info, as a running task does;
  // the cleanup's passes then stop as soon as the session has no task info left.
  std::thread taskThread([testTask] {
    // Waiting for the cancel keeps the task info alive until the cleanup has reached it. Close
    // blocks the test's thread meanwhile, so the free has to come from another thread.
    while (testTask->Cancelled.load() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    testTask->Free();
  });

  EXPECT_EQ(Session->Close(), 0);
  // Joining first guarantees that Free has returned before the monitor is checked.
  taskThread.join();
  Session = nullptr;
  EXPECT_FALSE(taskAlive->IsAlive());
  // A lower bound, because the cleanup may cancel the same task in more than one pass.
  EXPECT_GE(gSlTaskCancels.load(), cancelsBefore + 1); // the running task was cancelled before it was freed
  EXPECT_EQ(Engine->SessionCount(), 0);
  EXPECT_EQ(Engine->DatabaseCount(), 0);
  EXPECT_EQ(Engine->TransContextCount(), 0);
  // Looking up each old handle must fail and leave the pointer null, which shows that children are
  // no longer reachable through the closed session's ID.
  for (TzvBaseID handle : handles) {
    TzvAbstractServerObject* obj = nullptr;
    EXPECT_EQ(TzvAbstractServerObject::LookupByID(sessionID, handle, obj), zvrcInvalidHandle);
    EXPECT_EQ(obj, nullptr);
  }
  TzvAbstractSession* s = nullptr;
  EXPECT_EQ(TzvAbstractSession::LookupByID(sessionID, s), zvrcInvalidHandle);
}

TEST_F(SessionTest, CloseInsideTheOwnersRequestCleansUpBeforeTheSessionGoes) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  const TzvBaseID dbID = db->RemoteID();
  const TzvSessionID sessionID = Session->RemoteID();
  // The reference keeps the lock object usable after the session that handed it out has been
  // freed; Unlock below depends on that.
  TzvRef<IzvSimpleLock> lock = Session->atoLockRef();
  lock->Lock(); // the request that closes its own session
  EXPECT_EQ(Session->Close(), 0);
  Session = nullptr;
  EXPECT_EQ(Engine->DatabaseCount(), 0);
  TzvAbstractDatabase* found = nullptr;
  EXPECT_EQ(TzvAbstractServerObject::LookupByID(sessionID, dbID, found), zvrcInvalidHandle);
  TzvResult r = 0;
  lock->Unlock(r); // the last release finds the cleanup done and leaves the freed session alone
  EXPECT_EQ(static_cast<TzvSimpleLock*>(lock.Get())->LockingThread(), 0u);
}

// The counterpart of the previous test: the lock belongs to a different thread, so Close must
// return an error at once instead of waiting or freeing a session in use.
TEST_F(SessionTest, CloseWhileAnotherThreadHoldsTheLockIsRefused) {
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread owner([&] {
    Session->Lock()->Lock();
    held = true;
    while (!release.load())
      std::this_thread::yield();
    TzvResult r = 0;
    Session->Lock()->Unlock(r);
  });
  // Close may only be tried once the other thread really has the lock, otherwise it would succeed
  // and free the session.
  while (!held.load())
    std::this_thread::yield();
  EXPECT_EQ(Session->Close(), zvrcSystemReentered);
  release = true;
  // The owner has to release the lock before the fixture's destructor closes the session.
  owner.join();
  EXPECT_EQ(Engine->SessionCount(), 1); // the session is still open
}

TEST_F(SessionTest, ChildrenShareTheSessionLock) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  TzvAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 500), 0);
  EXPECT_EQ(db->SessionLock(), Session->SessionLock());
  EXPECT_EQ(db->TransContext()->SessionLock(), Session->SessionLock());
  EXPECT_EQ(st->SessionLock(), Session->SessionLock());
  // Locked operations of a child hold the session's lock: another thread's option change is refused.
  Session->Lock()->Lock();
  TzvResult other = 0;
  // The refusal arrives here as an exception. It is caught inside the thread because one that
  // escapes a std::thread ends the program, and its code is read only after the join.
  std::thread t([&] {
    try {
      db->OptionSet(u"A", u"1");
    } catch (const EzvBaseException& e) {
      other = e.ErrorCode();
    }
  });
  t.join();
  TzvResult r = 0;
  Session->Lock()->Unlock(r);
  EXPECT_EQ(other, zvrcSystemReentered);
}

// One user to open a session for; Name labels the case in failure output.
struct TzvUserInfoCase {
  const char* Name;
  TzvString UserName;
  bool Authenticated;
  TzvString ConnectedFrom;
};

TEST(SessionUserInfo, LinesAndCustomInfos) {
  TzvSlTestEngine* engine = new TzvSlTestEngine();
  const TzvUserInfoCase cases[] = {
      {"anonymous", u"", false, u""},
      {"user", u"joe", true, u"10.0.0.1"},
      {"unauthenticated", u"ann", false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvAbstractSession* s = nullptr;
    ASSERT_EQ(engine->SessionOpen(s, c.UserName, u"s3cr3t-pw", c.ConnectedFrom, 1000), 0);
    s->SetAuthenticated(c.Authenticated);
    const TzvString since = zvDateTimeToStr(s->ConnectedSince());
    // Expected lines are built in the order GetUserInfo returns them. The ID, the start time and
    // its custom info share the first line, so "user" yields three lines, while "anonymous" and
    // "unauthenticated" yield two as they have no origin.
    std::vector<TzvString> expected = {
        zveCustomInfo(u"Session.ID", zvIntToDecStr(static_cast<long long>(s->RemoteID()))) + u"Connected since: " +
        since + zveCustomInfo(u"Session.ConnectedSince", since)};
    if (c.UserName.empty())
      expected.push_back(u"anonymous User" + zveCustomInfo(u"Session.UserName", u""));
    else
      expected.push_back(u"Username: " + c.UserName +
                         (c.Authenticated ? u" [authenticated]" : u" [not authenticated]") +
                         zveCustomInfo(u"Session.UserName", c.UserName) +
                         zveCustomInfo(u"Session.Authenticated", c.Authenticated ? u"1" : u"0"));
    if (!c.ConnectedFrom.empty())
      expected.push_back(u"Connected from: " + c.ConnectedFrom +
                         zveCustomInfo(u"Session.ConnectedFrom", c.ConnectedFrom));

    TzvStringList lines;
    ASSERT_EQ(s->GetUserInfo(lines), 0);
    // Stops the test on a different count, since the loop below uses the same index for both
    // lists.
    ASSERT_EQ(lines.Count(), static_cast<int32_t>(expected.size()));
    TzvString all;
    for (int32_t i = 0; i < lines.Count(); ++i) {
      EXPECT_EQ(lines.Strings(i), expected[static_cast<size_t>(i)]);
      all += lines.Strings(i);
    }
    // The password appears nowhere: user info, exception data, the exception-log context.
    EXPECT_EQ(all.find(u"s3cr3t-pw"), TzvString::npos);
    EXPECT_EQ(s->GetEncodedExceptionData(true).find(u"s3cr3t-pw"), TzvString::npos);
    const TzvExceptionHookInfo& info = static_cast<TzvAbstractSession*>(s)->Lock()->ExceptionHookInfo();
    EXPECT_EQ(info.ehiUserName, c.UserName);
    EXPECT_EQ(info.ehiConnectedFrom, c.ConnectedFrom);
    EXPECT_EQ(info.ehiSessionID, static_cast<int64_t>(s->RemoteID()));
    EXPECT_EQ(s->Close(), 0);
  }
  engine->Free();
}

TEST_F(SessionTest, ClientInfoOptionBecomesTheExceptionLogClientText) {
  EXPECT_EQ(Session->OptionSet(u"_CurrentClientInfo", u"app 1.2"), 0);
  EXPECT_EQ(Session->Lock()->ExceptionHookInfo().ehiClient, u"app 1.2");
  // An empty value must clear the earlier text rather than leave "app 1.2" in place.
  EXPECT_EQ(Session->OptionSet(u"_CurrentClientInfo", u""), 0);
  EXPECT_EQ(Session->Lock()->ExceptionHookInfo().ehiClient, u"");
}

TEST_F(SessionTest, NotSupportedOperationsLeaveTheirNameInTheSlot) {
  // Starts as a non-null marker that is never dereferenced, so the nullptr check proves that the
  // refused call reset the output.
  TzvAbstractDatabase* db = reinterpret_cast<TzvAbstractDatabase*>(1);
  EXPECT_EQ(Session->DatabaseCacheOpen(db, u"Name", u"a", nullptr, TzvOpenMode::omReadOnly, TzvShareMode::smShared, 0),
            zvrcCapabilityNotSupported);
  EXPECT_EQ(db, nullptr);
  TzvResult code = 0;
  // Must directly follow the refused call on the same thread, as the slot holds the message of the
  // latest one.
  EXPECT_EQ(LastSlotMessage(code), u"DatabaseCacheOpen not supported by " + TzvString(Session->ClassName()));
  EXPECT_EQ(code, zvrcCapabilityNotSupported);
}

TEST_F(SessionTest, TableExistsUsesATemporaryDatabase) {
  bool exists = false;
  EXPECT_EQ(Session->TableExists(u"Alias", u"Customers", u"", exists, false), 0);
  EXPECT_TRUE(exists);
  // exists is still true from the first call, so a false result shows that it was written again.
  EXPECT_EQ(Session->TableExists(u"Alias", kMissingTable, u"", exists, false), 0);
  EXPECT_FALSE(exists);
  // Each of the two calls opened a database of its own, and the zero counts below show that both
  // were closed again.
  EXPECT_EQ(Session->DatabasesOpened, 2);
  EXPECT_EQ(Session->DatabaseCount(), 0);
  EXPECT_EQ(Engine->DatabaseCount(), 0);
  EXPECT_EQ(Session->Lock()->LockingThread(), 0u);
}

TEST_F(SessionTest, EngineThatKeepsStatisticsGivesSessionsTheirOwn) {
  EXPECT_EQ(Session->Lock()->Stats(), nullptr);
  // Has to be set before SessionOpen: the fixture's session, opened while it was false, has no
  // statistics.
  Engine->KeepStats = true;
  TzvAbstractSession* s = nullptr;
  ASSERT_EQ(Engine->SessionOpen(s, u"stats user", u"", u"host", 1000), 0);
  TzvSessionStats* stats = s->Lock()->Stats();
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->UserName(), u"stats user");
  EXPECT_EQ(stats->ConnectedFrom(), u"host");
  s->OptionSet(u"A", u"1"); // one locked call
  TzvString value;
  s->OptionGet(u"A", value); // and another
  // The count is exact, so another locked call added before this line would change the expected 2.
  EXPECT_EQ(stats->Update()[TzvSessionStatsCounter::sscCalls], 2);
  EXPECT_EQ(s->Close(), 0);
}

TEST_F(SessionTest, StoppingTheEngineFreesItsSessions) {
  Session->OpenDatabase();
  TzvAbstractSession* second = nullptr;
  ASSERT_EQ(Engine->SessionOpen(second, u"b", u"", u"", 1000), 0);
  const TzvSessionID id = Session->RemoteID();
  Engine->SetActive(true);
  Engine->SetState(TzvState::zvsStarted);
  Engine->SetState(TzvState::zvsStopped);
  EXPECT_EQ(Engine->SessionCount(), 0);
  EXPECT_EQ(Engine->DatabaseCount(), 0);
  TzvAbstractSession* s = nullptr;
  EXPECT_EQ(TzvAbstractSession::LookupByID(id, s), zvrcInvalidHandle);
  // Stopping the engine has already freed this session, so the fixture must not close it.
  Session = nullptr;
}

} // namespace
