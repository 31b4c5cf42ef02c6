/*
 * Checks a table lock container through fake cursors: which request is granted beside which
 * holder, how a refused request waits and is woken, which transaction owns the table's content,
 * and what the failure reason and the exception data report. One fixture builds four sessions,
 * with two cursors in the first and one in each of the others, so conflicts within a session can
 * be told from those between sessions. Requests on the main thread return at once because it has
 * no deadline. A test that needs a waiting request starts it with OnThread, sees it queued through
 * WaitForQueue, changes the locks and then collects the result with Bounded. Keep that order: a
 * lock released before the request is queued would be granted directly and the wake-up would go
 * untested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "zvllException.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFakeCursor.h"
#include "zvsdFmtBcd.h"
#include "zvsdFakeSession.h"
#include "zvTestFreeGuard.h"
#include "zvsrFileHandling.h"
#include "zvsrRequestDeadline.h"
#include "zvsrTableLockContainer.h"
#include "zvsrTestDoubles.h"

namespace {

using R = TzvLockResult;
using P = TzvLockPresent;

// Generous bounds: a fault makes a test fail after them instead of hanging it; nothing is timed.
constexpr auto cBound = std::chrono::seconds(20);
// In milliseconds and twice cBound, so a request that is not woken is still waiting when Bounded
// reports the failure after 20 s. The deadline therefore cannot pass for a wake-up, yet it still
// ends the thread at last.
constexpr uint32_t cLongDeadline = 40000;

// A level-0 transaction of a session, rolled back when the test is done.
struct TzvTrans {
  // The owning session is what lets the container tell a conflict within a session from one with
  // another session. Without it the blocker is reported as an unknown session, which the reason
  // test shows with a bare transaction.
  TzvTrans(TzvBufferManager* aBM, TzvObject* aSession) : Trans(aBM) { Trans.btOwningSession = aSession; }
  ~TzvTrans() {
    // A negative level means that no level is open any more, so a transaction that has already
    // ended is not rolled back a second time.
    if (Trans.Level() >= 0) Trans.Rollback();
  }
  TzvTestTransaction Trans;
};

// Holds the one container under test together with the engine, sessions, databases and cursors
// that act on it. The cursors are raw pointers that the tests do not delete. Threads started by a
// test share this state with the main thread, so change plain members only while no such thread
// uses them.
class TableLockTest : public ::testing::Test {
public: // the case table of the conflict rules reaches the fixture from lambdas
  // The fake cursors' tables need the dictionary classes (the registration is counted).
  static void SetUpTestSuite() {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
  }
  static void TearDownTestSuite() { zvsdUnregisterDictionaryClasses(); }
  void SetUp() override {
    engine.Reset(new TzvFakeServerEngine());
    zvBuildFakeCursorTable(table);
    for (int i = 0; i < 4; ++i) {
      // The names run from user0 to user3; the test of the disclosed reason looks for the common
      // start "user".
      sessions.push_back(zvOpenFakeSession(*engine, u"user" + zvIntToDecStr(i)));
      databases.push_back(sessions.back()->OpenFakeDatabase());
    }
    // a and a2 share session 0, while b, c and d stand for sessions 1, 2 and 3. Many expectations
    // rest on this: a2 is the other cursor of the asking session, and b, c and d are strangers to
    // a and to each other.
    a = NewCursor(0);
    a2 = NewCursor(0);
    b = NewCursor(1);
    c = NewCursor(2);
    d = NewCursor(3);
    // The main thread has no deadline: conflicts with other sessions evaluate once more and return.
    zvRequestDeadline() = TzvRequestDeadline{};
    zvSetTimeout(0, true);
  }
  // The transactions go first because each holds a pointer to a session that was opened on the
  // engine. The deadline is put back since some tests set one on the main thread, and it would
  // otherwise carry over into what runs next there.
  void TearDown() override {
    trans.clear();
    zvRequestDeadline() = TzvRequestDeadline{};
    engine.Free();
  }

  // aSession must be 0 to 3, as it indexes the databases without a check. The cursors all refer to
  // the one fake table of the fixture.
  TzvFakeCursor* NewCursor(int aSession) {
    return zvCreateServerObject<TzvFakeCursor>(databases[static_cast<size_t>(aSession)], &table, 0);
  }
  // Drops every lock and the content owner.
  void Reset() {
    // This covers the five cursors of the fixture; a test that makes more with NewCursor has to
    // release their locks itself.
    for (TzvFakeCursor* cursor : {a, a2, b, c, d}) locks.ClearAllLocks(cursor);
    // Content ownership belongs to a transaction and not to a cursor, so clearing the cursors'
    // locks does not end it.
    if (TzvBaseTransaction* owner = locks.ContentOwner()) locks.EndTransaction(owner);
  }
  // Each call opens another transaction, which stays alive until TearDown. The vector holds
  // pointers, so an address returned earlier stays valid when a later call makes the vector grow.
  TzvBaseTransaction* Trans(int aSession) {
    trans.push_back(std::make_unique<TzvTrans>(bm.get(), sessions[static_cast<size_t>(aSession)]));
    return &trans.back()->Trans;
  }
  // Makes aOwner the content owner the way the engine does: a changed record released with the transaction.
  void OwnContent(TzvBaseTransaction* aOwner, TzvAbstractCursor* aCursor) {
    // Number 999 is not used by the tests that call this helper, so it cannot collide with a
    // record they hold. A failed ASSERT leaves this function alone and the calling test goes on,
    // as is usual with googletest helpers.
    ASSERT_EQ(locks.GetRecordLock(aOwner, aCursor, 999, true, nullptr), R::lrGrantedNew);
    ASSERT_TRUE(locks.ReleaseRecordLock(aCursor, 999, aOwner));
    ASSERT_EQ(locks.ContentOwner(), aOwner);
  }

  // Runs aCall on a thread of its own whose request deadline is aDeadline ms away.
  template <class F> static auto OnThread(uint32_t aDeadline, F aCall) {
    // The async policy is needed: a deferred call would run inside get() on the main thread, where
    // the test could not release the lock it waits for. The deadline is set inside the new thread
    // because it belongs to the thread that makes the request. The future's destructor waits for
    // the thread, so a test left early by an ASSERT does not destroy the fixture under a running
    // request.
    return std::async(std::launch::async, [aDeadline, aCall] {
      zvSetTimeout(aDeadline, true);
      return aCall();
    });
  }
  template <class T> static T Bounded(std::future<T>& aFuture) {
    // A late result is recorded as a failure, but get() still blocks until the call has ended.
    // With the deadlines used here that happens at the latest when the request runs out of time.
    EXPECT_EQ(aFuture.wait_for(cBound), std::future_status::ready);
    return aFuture.get();
  }
  // Waits (bounded) until aCount requests are queued.
  bool WaitForQueue(int32_t aCount) {
    const auto until = std::chrono::steady_clock::now() + cBound;
    // The count has to match exactly, so the callers queue one request at a time and wait after
    // each. That also fixes the order of the queue. A request that is granted or refused without
    // waiting may not be seen here, and the result is then false after cBound.
    while (locks.WaitingRequestCount() != aCount) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvDataDictionary table;
  std::vector<TzvFakeSession*> sessions;
  std::vector<TzvFakeDatabase*> databases;
  TzvFakeCursor *a = nullptr, *a2 = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  std::unique_ptr<TzvBufferManager> bm = std::make_unique<TzvBufferManager>(u"/tmp");
  // Declared after the buffer manager so that the transactions, which were built on it, are
  // destroyed before it.
  std::vector<std::unique_ptr<TzvTrans>> trans;
  TzvTableLockContainer locks;
};

// ---- the conflict rules --------------------------------------------------------------------------------------------

TEST_F(TableLockTest, ConflictTableForEveryKindOfHolder) {
  using T = TzvLockRequestType;
  // One line of the rules: Setup creates the holders, then cursor a makes the request with a
  // transaction of session 0. Held only labels a failure. RefNr matters for record requests alone
  // and is 0 in the other lines.
  struct TzvCase {
    const char* Held;
    std::function<void(TableLockTest&)> Setup;
    T Request;
    TzvRefNr RefNr;
    R Expected;
  };
  // The cursor is given as a pointer to member because the table is written without reference to a
  // fixture object; the lambda applies it to the fixture it is handed. The lambdas return nothing,
  // which the ASSERT macros require.
  auto write = [](TzvFakeCursor* TableLockTest::*aWho) {
    return [aWho](TableLockTest& t) { ASSERT_EQ(t.locks.GetWriteLock(nullptr, t.*aWho, true, nullptr), R::lrGrantedNew); };
  };
  // Each cursor must get a new lock, so naming the same cursor twice would fail the setup rather
  // than raise its count.
  auto read = [](std::vector<TzvFakeCursor * TableLockTest::*> aWho) {
    return [aWho](TableLockTest& t) {
      for (auto w : aWho) ASSERT_EQ(t.locks.GetReadLock(nullptr, t.*w, true, nullptr), R::lrGrantedNew);
    };
  };
  auto records = [](std::vector<std::pair<TzvFakeCursor * TableLockTest::*, TzvRefNr>> aWho) {
    return [aWho](TableLockTest& t) {
      for (auto [w, n] : aWho) ASSERT_EQ(t.locks.GetRecordLock(nullptr, t.*w, n, true, nullptr), R::lrGrantedNew);
    };
  };
  auto owned = [](TableLockTest& t) { t.OwnContent(t.Trans(1), t.b); };
  // The order matters: a takes record 7 while nobody owns the content. Once the transaction of
  // session 1 is the owner, the same request would be refused with lrConflictTransaction.
  auto ownedAndMine = [](TableLockTest& t) {
    ASSERT_EQ(t.locks.GetRecordLock(nullptr, t.a, 7, true, nullptr), R::lrGrantedNew);
    t.OwnContent(t.Trans(1), t.b);
  };
  using F = TableLockTest;
  // What counts as a blocker depends on the request. For a write lock the cursor's own locks do
  // not count: with reads by a and b, only b blocks a, which gives Single, and a further read by c
  // makes it Multiple. For a read lock the cursor's own record locks do count, so records 1 and 2
  // of a alone give Multiple. A record request is refused even by the cursor's own read lock,
  // unless a write lock is held too.
  const TzvCase cases[] = {
      {"own write", write(&F::a), T::lrtRecordLock, 1, R::lrGrantedNew},
      {"own write", write(&F::a), T::lrtReadLock, 0, R::lrGrantedNew},
      {"own write", write(&F::a), T::lrtWriteLock, 0, R::lrGrantedExisting},
      {"other write", write(&F::b), T::lrtRecordLock, 1, R::lrConflictCursorWriteLock},
      {"other write", write(&F::b), T::lrtReadLock, 0, R::lrConflictCursorWriteLock},
      {"other write", write(&F::b), T::lrtWriteLock, 0, R::lrConflictCursorWriteLock},
      {"own read", read({&F::a}), T::lrtRecordLock, 1, R::lrConflictCursorReadLockSingle},
      {"own read", read({&F::a}), T::lrtReadLock, 0, R::lrGrantedExisting},
      {"own read", read({&F::a}), T::lrtWriteLock, 0, R::lrGrantedNew},
      {"other read", read({&F::b}), T::lrtRecordLock, 1, R::lrConflictCursorReadLockSingle},
      {"other read", read({&F::b}), T::lrtReadLock, 0, R::lrGrantedNew},
      {"other read", read({&F::b}), T::lrtWriteLock, 0, R::lrConflictCursorReadLockSingle},
      {"two other reads", read({&F::b, &F::c}), T::lrtRecordLock, 1, R::lrConflictCursorReadLockMultiple},
      {"two other reads", read({&F::b, &F::c}), T::lrtWriteLock, 0, R::lrConflictCursorReadLockMultiple},
      {"own and one other read", read({&F::a, &F::b}), T::lrtWriteLock, 0, R::lrConflictCursorReadLockSingle},
      {"own and two other reads", read({&F::a, &F::b, &F::c}), T::lrtWriteLock, 0,
       R::lrConflictCursorReadLockMultiple},
      {"own record", records({{&F::a, 1}}), T::lrtRecordLock, 1, R::lrGrantedExisting},
      {"own record", records({{&F::a, 1}}), T::lrtRecordLock, 2, R::lrGrantedNew},
      {"own record", records({{&F::a, 1}}), T::lrtReadLock, 0, R::lrConflictCursorRecordLockSingle},
      {"own records", records({{&F::a, 1}, {&F::a, 2}}), T::lrtReadLock, 0, R::lrConflictCursorRecordLockMultiple},
      {"own record", records({{&F::a, 1}}), T::lrtWriteLock, 0, R::lrGrantedNew},
      {"other record", records({{&F::b, 1}}), T::lrtRecordLock, 1, R::lrConflictCursorRecordLockSingle},
      {"other record", records({{&F::b, 1}}), T::lrtRecordLock, 2, R::lrGrantedNew},
      {"other record", records({{&F::b, 1}}), T::lrtReadLock, 0, R::lrConflictCursorRecordLockSingle},
      {"other record", records({{&F::b, 1}}), T::lrtWriteLock, 0, R::lrConflictCursorRecordLockSingle},
      {"own and other record", records({{&F::a, 1}, {&F::b, 2}}), T::lrtWriteLock, 0,
       R::lrConflictCursorRecordLockSingle},
      {"two other records", records({{&F::b, 1}, {&F::c, 2}}), T::lrtWriteLock, 0,
       R::lrConflictCursorRecordLockMultiple},
      {"content of another transaction", owned, T::lrtRecordLock, 1, R::lrConflictTransaction},
      {"content of another transaction", owned, T::lrtReadLock, 0, R::lrConflictTransaction},
      {"content of another transaction", owned, T::lrtWriteLock, 0, R::lrConflictTransaction},
      // A number the cursor already holds is found before the owner is asked.
      {"content of another transaction", ownedAndMine, T::lrtRecordLock, 7, R::lrGrantedExisting},
  };
  // Each case starts from an empty container, so the lines of the table can be reordered or
  // extended freely.
  for (const TzvCase& tc : cases) {
    Reset();
    tc.Setup(*this);
    TzvLockFailureReason reason;
    // The line is a marker: a grant must leave it as the only entry, while a refusal must put its
    // own text in first place.
    reason.Add(u"untouched");
    TzvBaseTransaction* mine = Trans(0);
    R got = R::lrConflictUnknown;
    // The requests may wait as far as their fourth argument goes, but without a deadline on this
    // thread a conflict still comes back at once.
    switch (tc.Request) {
    case T::lrtRecordLock:
      got = locks.GetRecordLock(mine, a, tc.RefNr, false, &reason);
      break;
    case T::lrtReadLock:
      got = locks.GetReadLock(mine, a, false, &reason);
      break;
    case T::lrtWriteLock:
      got = locks.GetWriteLock(mine, a, false, &reason);
      break;
    }
    // The names are compared instead of the enum values so that a failure prints which result came
    // back.
    EXPECT_EQ(zvLockResultName(got), TzvString(zvLockResultName(tc.Expected)))
        << tc.Held << " / " << zvStringToUtf8(zvLockRequestTypeName(tc.Request)) << " " << tc.RefNr;
    // This relies on the two grants standing before the conflicts in the enum; a new result value
    // has to keep that order.
    if (got <= R::lrGrantedExisting) {
      EXPECT_EQ(reason.Count(), 1) << tc.Held << ": a grant never fills the reason";
    } else {
      ASSERT_GE(reason.Count(), 3) << tc.Held;
      EXPECT_NE(reason.Strings(0).find(zveCustomInfo(u"LockError.Result", zvLockResultName(tc.Expected))),
                TzvString::npos);
    }
  }
}

TEST_F(TableLockTest, PresenceQueriesTellOwnFromOther) {
  EXPECT_EQ(locks.IsReadLocked(a), P::lpNotAtAll);
  EXPECT_EQ(locks.IsWriteLocked(a), P::lpNotAtAll);
  EXPECT_EQ(locks.IsRecordLocked(a, 3), P::lpNotAtAll);
  ASSERT_EQ(locks.GetRecordLock(nullptr, b, 3, true, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.IsRecordLocked(a, 3), P::lpYesByAnother);
  EXPECT_EQ(locks.IsRecordLocked(b, 3), P::lpYesByUs);
  // The record lock has to go first, as a cursor's own record lock would refuse its read lock. The
  // write lock further down needs no such step, because b is the sole reader and may add it.
  locks.ClearAllLocks(b);
  ASSERT_EQ(locks.GetReadLock(nullptr, b, true, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.IsReadLocked(a), P::lpYesByAnother);
  EXPECT_EQ(locks.IsReadLocked(b), P::lpYesByUs);
  ASSERT_EQ(locks.GetWriteLock(nullptr, b, true, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.IsWriteLocked(a), P::lpYesByAnother);
  EXPECT_EQ(locks.IsWriteLocked(b), P::lpYesByUs);
}

// ---- the same session ----------------------------------------------------------------------------------------------

TEST_F(TableLockTest, OwnSessionConflictFailsAtOnceAndSaysSo) {
  ASSERT_EQ(locks.GetReadLock(nullptr, a, false, nullptr), R::lrGrantedNew);
  // Even with time left, neither the cursor itself nor another cursor of its session waits.
  for (TzvFakeCursor* asking : {a, a2}) {
    auto result = OnThread(cLongDeadline, [this, asking] {
      TzvLockFailureReason reason;
      const R r = locks.GetRecordLock(nullptr, asking, 5, false, &reason);
      return std::make_pair(r, std::make_pair(reason.SameSession, reason.Text()));
    });
    // If the request waited, its 40 s deadline would outlast the 20 s bound and the test would
    // fail here. That is how failing at once is checked without measuring time.
    auto [got, why] = Bounded(result);
    EXPECT_EQ(got, R::lrConflictCursorReadLockSingle);
    EXPECT_TRUE(why.first);
    EXPECT_NE(why.second.find(zveCustomInfo(u"LockError.SameSession", u"1")), TzvString::npos);
    // A conflict inside the session is marked by SameSession and its own text, in place of the
    // line that introduces a foreign session.
    EXPECT_EQ(why.second.find(u"following session"), TzvString::npos);
  }
}

TEST_F(TableLockTest, OwnRecordLocksBlockTheReadLockButNotTheWriteLock) {
  ASSERT_EQ(locks.GetRecordLock(nullptr, a, 1, false, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.GetReadLock(nullptr, a, false, nullptr), R::lrConflictCursorRecordLockSingle);
  // The count follows the record locks and not the cursors: a second number of the same cursor
  // turns the read lock's refusal from Single into Multiple.
  ASSERT_EQ(locks.GetRecordLock(nullptr, a, 2, false, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.GetReadLock(nullptr, a, false, nullptr), R::lrConflictCursorRecordLockMultiple);
  // For the write lock the same two records are no obstacle, and they stay in place beside it, as
  // the next check shows for number 2.
  EXPECT_EQ(locks.GetWriteLock(nullptr, a, false, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.IsRecordLocked(a, 2), P::lpYesByUs);

  // The only read-lock holder upgrades and then holds both.
  locks.ClearAllLocks(a);
  ASSERT_EQ(locks.GetReadLock(nullptr, b, false, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.GetWriteLock(nullptr, b, false, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.IsReadLocked(b), P::lpYesByUs);
  EXPECT_EQ(locks.IsWriteLocked(b), P::lpYesByUs);
}

// Table locks are counted per cursor and need one release for each grant. Record locks are not
// counted: a repeated request reports the existing lock, and a single release ends it.
TEST_F(TableLockTest, CountedTableLocksAndUncountedRecordLocks) {
  ASSERT_EQ(locks.GetWriteLock(nullptr, a, false, nullptr), R::lrGrantedNew);
  ASSERT_EQ(locks.GetWriteLock(nullptr, a, false, nullptr), R::lrGrantedExisting);
  EXPECT_TRUE(locks.ReleaseWriteLock(a));
  EXPECT_EQ(locks.IsWriteLocked(a), P::lpYesByUs);
  EXPECT_TRUE(locks.ReleaseWriteLock(a));
  EXPECT_EQ(locks.IsWriteLocked(a), P::lpNotAtAll);
  // Two grants were matched by two releases, so a third finds nothing and says so with false
  // instead of taking the count below zero.
  EXPECT_FALSE(locks.ReleaseWriteLock(a));

  ASSERT_EQ(locks.GetWriteLock(nullptr, a, false, nullptr), R::lrGrantedNew);
  ASSERT_EQ(locks.GetWriteLock(nullptr, a, false, nullptr), R::lrGrantedExisting);
  ASSERT_EQ(locks.GetReadLock(nullptr, a, false, nullptr), R::lrGrantedNew);
  ASSERT_EQ(locks.GetReadLock(nullptr, a, false, nullptr), R::lrGrantedExisting);
  // Clearing ignores the counts: both locks stand at 2 here and are gone after one call, so the
  // release that follows finds nothing.
  locks.ClearCursorLocks(a);
  EXPECT_EQ(locks.IsWriteLocked(a), P::lpNotAtAll);
  EXPECT_EQ(locks.IsReadLocked(a), P::lpNotAtAll);
  EXPECT_FALSE(locks.ReleaseReadLock(a));

  ASSERT_EQ(locks.GetRecordLock(nullptr, a, 9, false, nullptr), R::lrGrantedNew);
  ASSERT_EQ(locks.GetRecordLock(nullptr, a, 9, false, nullptr), R::lrGrantedExisting);
  EXPECT_FALSE(locks.ReleaseRecordLock(b, 9, nullptr)); // not the owner
  EXPECT_TRUE(locks.ReleaseRecordLock(a, 9, nullptr));
  EXPECT_EQ(locks.IsRecordLocked(a, 9), P::lpNotAtAll);
  EXPECT_FALSE(locks.ReleaseRecordLock(a, 9, nullptr));
}

// A holder that reads the same removal stamp again still holds its record lock: grants, refusals and releases that
// find nothing leave the stamp; every removal of a record lock moves it.
TEST_F(TableLockTest, TheRemovalStampMovesOnlyWhenARecordLockGoes) {
  struct Step {
    const char* what;
    std::function<void()> run;
    bool moves;
  };
  // The steps build on each other and must run in this order. Cursor a holds record 9 from the
  // first step until "release", and b holds record 10 until its clear. The refusals and empty
  // releases in between therefore happen while record locks exist, which is when a wrongly moved
  // stamp would mislead a holder.
  const Step steps[] = {
      {"grant", [&] { ASSERT_EQ(locks.GetRecordLock(nullptr, a, 9, false, nullptr), R::lrGrantedNew); }, false},
      {"grant again", [&] { ASSERT_EQ(locks.GetRecordLock(nullptr, a, 9, false, nullptr), R::lrGrantedExisting); },
       false},
      {"another cursor's record",
       [&] { ASSERT_EQ(locks.GetRecordLock(nullptr, b, 10, false, nullptr), R::lrGrantedNew); }, false},
      // While the record lock lasts, no other cursor gets the table: the holder's request stays "existing".
      {"refused write lock", [&] { ASSERT_NE(locks.GetWriteLock(nullptr, c, true, nullptr), R::lrGrantedNew); }, false},
      {"refused read lock", [&] { ASSERT_NE(locks.GetReadLock(nullptr, c, true, nullptr), R::lrGrantedNew); }, false},
      {"held still", [&] { ASSERT_EQ(locks.GetRecordLock(nullptr, a, 9, true, nullptr), R::lrGrantedExisting); },
       false},
      {"release by a non-owner", [&] { ASSERT_FALSE(locks.ReleaseRecordLock(c, 9, nullptr)); }, false},
      {"release of nothing", [&] { ASSERT_FALSE(locks.ReleaseRecordLock(a, 11, nullptr)); }, false},
      {"clear without records", [&] { locks.ClearRecordLocks(d); }, false},
      {"clear of table locks", [&] { locks.ClearCursorLocks(a); }, false},
      {"release", [&] { ASSERT_TRUE(locks.ReleaseRecordLock(a, 9, nullptr)); }, true},
      {"another cursor's clear", [&] { locks.ClearRecordLocks(b); }, true},
      {"grant", [&] { ASSERT_EQ(locks.GetRecordLock(nullptr, a, 12, false, nullptr), R::lrGrantedNew); }, false},
      {"clear all", [&] { locks.ClearAllLocks(a); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const uint64_t before = locks.RecordLockRemovals();
    step.run();
    // Only a difference is asked for; by how much the stamp moves is left open, so a clear that
    // drops several locks may count them in its own way.
    EXPECT_EQ(locks.RecordLockRemovals() != before, step.moves);
  }
}

// ---- content ownership ---------------------------------------------------------------------------------------------

TEST_F(TableLockTest, ReleaseWithTransactionOwnsTheContentUntilItEnds) {
  TzvBaseTransaction* mine = Trans(0);
  TzvBaseTransaction* theirs = Trans(1);
  // A second transaction of the session that owns the content. It shows that ownership is per
  // transaction: the same session is refused too, but at once and marked as its own conflict.
  TzvBaseTransaction* sameSession = Trans(0);
  EXPECT_FALSE(locks.ReleaseRecordLock(a, 42, mine)); // not held, yet the transaction owns the content now
  EXPECT_EQ(locks.ContentOwner(), mine);
  EXPECT_EQ(locks.GetRecordLock(mine, a, 43, false, nullptr), R::lrGrantedNew);

  // Another session gives up after its (absent) deadline; the own session fails at once although time is left.
  TzvLockFailureReason reason;
  // Nobody holds record 44, so the owner of the content is the sole reason for the refusal.
  EXPECT_EQ(locks.GetRecordLock(theirs, b, 44, false, &reason), R::lrConflictTransaction);
  EXPECT_FALSE(reason.SameSession);
  EXPECT_NE(reason.Text().find(u"due to a transaction conflict."), TzvString::npos);
  auto own = OnThread(cLongDeadline, [&] {
    TzvLockFailureReason why;
    const R r = locks.GetRecordLock(sameSession, a2, 45, false, &why);
    return std::make_pair(r, why.SameSession);
  });
  EXPECT_EQ(Bounded(own), std::make_pair(R::lrConflictTransaction, true));
  // A request without a transaction is not the owner either and meets the same conflict.
  EXPECT_EQ(locks.GetRecordLock(nullptr, b, 44, false, nullptr), R::lrConflictTransaction);

  locks.EndTransaction(theirs); // not the owner: nothing changes
  EXPECT_EQ(locks.ContentOwner(), mine);
  locks.EndTransaction(mine);
  EXPECT_EQ(locks.ContentOwner(), nullptr);
  // The lock of a on record 43 outlives the transaction's ownership, but it does not stand in the
  // way of record 44.
  EXPECT_EQ(locks.GetRecordLock(theirs, b, 44, false, nullptr), R::lrGrantedNew);
}

TEST_F(TableLockTest, BrokenLevelTakesNoOwnership) {
  for (bool deadlock : {false, true}) {
    // A fresh transaction for each round, because the mark stays on its level. With a single level
    // open, the tail is level 0.
    TzvBaseTransaction* t = Trans(0);
    if (deadlock)
      t->btTransLevelsTail->MarkDeadlock();
    else
      t->btTransLevelsTail->MarkCorrupted();
    // False is expected because a holds no record 1. The owner is the real check: with an intact
    // level, the same release of a lock that is not held makes the transaction the owner.
    EXPECT_FALSE(locks.ReleaseRecordLock(a, 1, t));
    EXPECT_EQ(locks.ContentOwner(), nullptr) << deadlock;
  }
}

TEST_F(TableLockTest, SecondOwnerIsAnInternalError) {
  TzvBaseTransaction* first = Trans(0);
  TzvBaseTransaction* second = Trans(1);
  // a holds nothing here; naming the transaction in the release is enough to make it the owner.
  locks.ReleaseRecordLock(a, 1, first);
  // Ownership cannot be shared or taken over, so naming a second transaction before the first has
  // ended raises, and the first remains the owner.
  EXPECT_THROW(locks.ReleaseRecordLock(b, 2, second), EAssertionFailed);
  EXPECT_EQ(locks.ContentOwner(), first);
  // The gate was left: the container goes on working.
  EXPECT_EQ(locks.GetRecordLock(first, a, 3, false, nullptr), R::lrGrantedNew);
}

// ---- waiting -------------------------------------------------------------------------------------------------------

TEST_F(TableLockTest, NoWaitWithFiveMillisecondsOrLessOrWithoutDeadline) {
  // The tick count is under the test's control, so the few milliseconds granted below do not
  // depend on how fast the thread runs.
  TzvFakeTickCount clock;
  ASSERT_EQ(locks.GetRecordLock(nullptr, b, 1, false, nullptr), R::lrGrantedNew);
  for (uint32_t left : {0u, 1u, 5u}) {
    auto result = OnThread(left == 0 ? 0 : cLongDeadline, [this, left] {
      // The long deadline set by OnThread is replaced by one that lies exactly 1 or 5 ms ahead.
      // For 0 nothing is replaced, since a timeout of 0 already means that there is no deadline.
      if (left != 0) zvRequestDeadline().Deadline = static_cast<int64_t>(zvGetTickCount64()) + left;
      TzvLockFailureReason reason;
      const R r = locks.GetRecordLock(nullptr, a, 1, false, &reason);
      return std::make_pair(r, reason.Count());
    });
    const auto [got, lines] = Bounded(result);
    EXPECT_EQ(got, R::lrConflictCursorRecordLockSingle) << left;
    // A request that does not wait still explains itself: the lines of the reason are filled as
    // after a wait that ran out.
    EXPECT_GE(lines, 3) << left;
    EXPECT_EQ(locks.WaitingRequestCount(), 0);
  }
}

TEST_F(TableLockTest, WaitingRequestDirectly) {
  TzvFakeTickCount clock;
  // A signal given before the wait is kept by the request's event.
  TzvWaitingLockRequest request(&locks, TzvLockRequestType::lrtRecordLock, a, 1);
  zvSetTimeout(cLongDeadline, true);
  request.Signal();
  EXPECT_TRUE(request.WaitFor());
  // Too little time, no deadline and a broken clock all end the wait at once.
  zvRequestDeadline().Deadline = static_cast<int64_t>(zvGetTickCount64()) + 5;
  // The signal is already there, and yet the wait must fail: with 5 ms or less the remaining time
  // decides before the event is asked.
  request.Signal();
  EXPECT_FALSE(request.WaitFor());
  zvSetTimeout(0, true);
  EXPECT_FALSE(request.WaitFor());
  zvSetTimeout(cLongDeadline, true);
  // With this tick count the remaining time cannot be worked out. WaitFor has to answer false and
  // not let the exception out. The deadline left on the main thread is cleared by TearDown.
  clock.Set(UINT64_MAX);
  EXPECT_FALSE(request.WaitFor());
}

TEST_F(TableLockTest, LockFreedDuringTheWaitIsGranted) {
  ASSERT_EQ(locks.GetRecordLock(nullptr, b, 1, false, nullptr), R::lrGrantedNew);
  auto waiter = OnThread(cLongDeadline, [this] { return locks.GetRecordLock(nullptr, a, 1, false, nullptr); });
  // Only a request seen in the queue proves that the release below ends a real wait.
  ASSERT_TRUE(WaitForQueue(1));
  EXPECT_TRUE(locks.ReleaseRecordLock(b, 1, nullptr));
  EXPECT_EQ(Bounded(waiter), R::lrGrantedNew);
  EXPECT_EQ(locks.IsRecordLocked(a, 1), P::lpYesByUs);
  EXPECT_EQ(locks.WaitingRequestCount(), 0);
}

TEST_F(TableLockTest, OneReleaseReachesEveryWaitingRecordRequest) {
  for (TzvRefNr n : {1, 2, 3}) ASSERT_EQ(locks.GetRecordLock(nullptr, b, n, false, nullptr), R::lrGrantedNew);
  std::vector<std::future<R>> waiters;
  // The three cursors come from three sessions other than b's, so each of them really waits. They
  // ask for records 1, 2 and 3 in that order, and none of them stands in another's way once b has
  // let go.
  TzvFakeCursor* asking[] = {a, c, d};
  for (int i = 0; i < 3; ++i) {
    TzvFakeCursor* cursor = asking[i];
    const TzvRefNr n = i + 1;
    waiters.push_back(OnThread(cLongDeadline, [this, cursor, n] { return locks.GetRecordLock(nullptr, cursor, n, false, nullptr); }));
    ASSERT_TRUE(WaitForQueue(i + 1));
  }
  locks.ClearRecordLocks(b); // one signal, to the head of the queue
  // Each woken request must pass the signal on even though it was granted its own lock; otherwise
  // the second and third would sit until their deadline and miss the bound.
  for (auto& w : waiters) EXPECT_EQ(Bounded(w), R::lrGrantedNew);
  EXPECT_EQ(locks.IsRecordLocked(c, 2), P::lpYesByUs);
}

// Unlike the test before, the waiters exclude each other, so one release by b cannot satisfy them
// together. The chain runs through the waiters' own releases: the one that is granted record 1
// gives it back and thereby wakes the next.
TEST_F(TableLockTest, ThreeWaitersForOneRecordAreGrantedInTurn) {
  ASSERT_EQ(locks.GetRecordLock(nullptr, b, 1, false, nullptr), R::lrGrantedNew);
  std::vector<std::future<R>> waiters;
  for (TzvFakeCursor* cursor : {a, c, d}) {
    // Each waiter holds the record briefly and gives it back, which must wake the next one.
    waiters.push_back(OnThread(cLongDeadline, [this, cursor] {
      const R r = locks.GetRecordLock(nullptr, cursor, 1, false, nullptr);
      if (r == R::lrGrantedNew) locks.ReleaseRecordLock(cursor, 1, nullptr);
      return r;
    }));
    ASSERT_TRUE(WaitForQueue(static_cast<int32_t>(waiters.size())));
  }
  locks.ReleaseRecordLock(b, 1, nullptr);
  for (auto& w : waiters) EXPECT_EQ(Bounded(w), R::lrGrantedNew);
}

// ClearAllLocks skips the gate while the container holds no lock at all; whatever a cursor holds, taken on another
// thread (the cursor's session) and cleared on a third (a close on another thread), still goes and wakes the request
// waiting for it, and the locks of other cursors stay. Each kind of lock alone, then a write lock with a record
// lock (a read lock and a record lock never go together).
TEST_F(TableLockTest, ClearAllLocksDropsWhatACursorTookOnAnotherThreadAndWakesItsWaiter) {
  struct TzvCase {
    const char* what;
    bool read, write, record; // what b holds
    bool waiterWantsRecord;   // d waits for record 7, else for the write lock
    bool cHolds;              // c holds record 8 beside b (not beside a write lock)
  };
  // Record 8 of c appears only in the "record" line. Where b has a write lock, c could not get a
  // record lock at all, and in the "read" line b's read lock would refuse it.
  const TzvCase cases[] = {{"read", true, false, false, false, false},
                           {"write", false, true, false, false, false},
                           {"record", false, false, true, true, true},
                           {"write and record", false, true, true, true, false}};
  for (const TzvCase& k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    locks.ClearAllLocks(a); // nothing held anywhere: nothing to do
    EXPECT_EQ(locks.IsReadLocked(a), P::lpNotAtAll);
    auto taken = OnThread(cLongDeadline, [this, k] {
      bool ok = true;
      if (k.read) ok = ok && locks.GetReadLock(nullptr, b, false, nullptr) == R::lrGrantedNew;
      // The write lock is taken before the record lock. Cursor b may hold both, and the record
      // request is then granted as one beside its own write lock.
      if (k.write) ok = ok && locks.GetWriteLock(nullptr, b, false, nullptr) == R::lrGrantedNew;
      if (k.record) ok = ok && locks.GetRecordLock(nullptr, b, 7, false, nullptr) == R::lrGrantedNew;
      return ok;
    });
    ASSERT_TRUE(Bounded(taken));
    if (k.cHolds) {
      ASSERT_EQ(locks.GetRecordLock(nullptr, c, 8, false, nullptr), R::lrGrantedNew);
    }
    locks.ClearAllLocks(a); // a cursor holding nothing clears nothing while others hold locks
    EXPECT_EQ(locks.IsReadLocked(b), k.read ? P::lpYesByUs : P::lpNotAtAll);
    EXPECT_EQ(locks.IsWriteLocked(b), k.write ? P::lpYesByUs : P::lpNotAtAll);
    EXPECT_EQ(locks.IsRecordLocked(b, 7), k.record ? P::lpYesByUs : P::lpNotAtAll);

    // Cursor d asks for something that b alone prevents. In the "record" line that must be record
    // 7: a write lock would also be blocked by record 8 of c and would not be granted when b's
    // locks go.
    auto waiter = OnThread(cLongDeadline, [this, k] {
      return k.waiterWantsRecord ? locks.GetRecordLock(nullptr, d, 7, false, nullptr)
                                 : locks.GetWriteLock(nullptr, d, false, nullptr);
    });
    ASSERT_TRUE(WaitForQueue(1));
    auto cleared = OnThread(cLongDeadline, [this] {
      locks.ClearAllLocks(b);
      return true;
    });
    ASSERT_TRUE(Bounded(cleared));
    EXPECT_EQ(Bounded(waiter), R::lrGrantedNew);
    // The check is that b is no longer the holder and not that nobody is, since d has been granted
    // its lock by now and the answer may be lpYesByAnother.
    EXPECT_NE(locks.IsReadLocked(b), P::lpYesByUs);
    EXPECT_NE(locks.IsWriteLocked(b), P::lpYesByUs);
    EXPECT_NE(locks.IsRecordLocked(b, 7), P::lpYesByUs);
    if (k.waiterWantsRecord)
      EXPECT_EQ(locks.IsRecordLocked(d, 7), P::lpYesByUs);
    else
      EXPECT_EQ(locks.IsWriteLocked(d), P::lpYesByUs);
    if (k.cHolds) {
      EXPECT_EQ(locks.IsRecordLocked(c, 8), P::lpYesByUs) << "another cursor's lock stays";
    }
    Reset();
    EXPECT_EQ(locks.WaitingRequestCount(), 0);
  }
}

TEST_F(TableLockTest, ReadRequestBehindBlockedWriteRequestIsGrantedWhenFree) {
  ASSERT_EQ(locks.GetWriteLock(nullptr, b, false, nullptr), R::lrGrantedNew);
  // b needs both locks so that they can go one after the other: without the write lock a reader
  // may enter, while the remaining read lock still keeps the writer out.
  ASSERT_EQ(locks.GetReadLock(nullptr, b, false, nullptr), R::lrGrantedNew);
  auto writer = OnThread(cLongDeadline, [this] { return locks.GetWriteLock(nullptr, a, false, nullptr); });
  ASSERT_TRUE(WaitForQueue(1));
  auto reader = OnThread(cLongDeadline, [this] { return locks.GetReadLock(nullptr, c, false, nullptr); });
  ASSERT_TRUE(WaitForQueue(2));
  // The write lock goes; b's read lock still blocks the writer at the head, which hands the wake-up on.
  ASSERT_TRUE(locks.ReleaseWriteLock(b));
  EXPECT_EQ(Bounded(reader), R::lrGrantedNew);
  // A wait of zero just asks for the state: the writer must still be queued after the reader
  // behind it has been served.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // This removes b's read lock, but the writer stays blocked by the one c has just been granted.
  // Only the release by c lets it through.
  locks.ClearCursorLocks(b);
  EXPECT_TRUE(locks.ReleaseReadLock(c));
  EXPECT_EQ(Bounded(writer), R::lrGrantedNew);
}

TEST_F(TableLockTest, ExceptionDuringTheWaitCountsAsTimeOut) {
  TzvFakeTickCount clock;
  ASSERT_EQ(locks.GetRecordLock(nullptr, b, 1, false, nullptr), R::lrGrantedNew);
  // The second record gives the test something to release that wakes the waiter without freeing
  // record 1, the one it wants.
  ASSERT_EQ(locks.GetRecordLock(nullptr, b, 2, false, nullptr), R::lrGrantedNew);
  auto waiter = OnThread(cLongDeadline, [this] {
    TzvLockFailureReason reason;
    const R r = locks.GetRecordLock(nullptr, a, 1, false, &reason);
    return std::make_pair(r, reason.Count());
  });
  ASSERT_TRUE(WaitForQueue(1));
  // The clock breaks: the waiter's next read of its deadline raises. A release elsewhere wakes it, it is still
  // blocked, its next wait fails, and it returns the conflict with its reason instead of raising.
  clock.Set(UINT64_MAX);
  locks.ReleaseRecordLock(b, 2, nullptr);
  const auto [got, lines] = Bounded(waiter);
  EXPECT_EQ(got, R::lrConflictCursorRecordLockSingle);
  EXPECT_GE(lines, 3);
  EXPECT_EQ(locks.WaitingRequestCount(), 0);
}

// ---- the reason ----------------------------------------------------------------------------------------------------

bool DiscloseAll(TzvAbstractSession*, TzvAbstractSession*) {
  return true;
}

// The reason is built from a sentence with machine-readable additions, an empty line and a line
// about the session; details of the other user follow only if disclosure is allowed. The custom
// info must match the enum names literally.
TEST_F(TableLockTest, ReasonNamesRequestConflictAndSession) {
  ASSERT_EQ(locks.GetReadLock(nullptr, b, false, nullptr), R::lrGrantedNew);
  ASSERT_EQ(locks.GetReadLock(nullptr, c, false, nullptr), R::lrGrantedNew);
  TzvLockFailureReason reason;
  ASSERT_EQ(locks.GetWriteLock(nullptr, a, true, &reason), R::lrConflictCursorReadLockMultiple);
  // Exactly three lines: although b and c both block, one session is introduced, and with the
  // default disclosure nothing is said about its user.
  ASSERT_EQ(reason.Count(), 3);
  EXPECT_EQ(reason.Strings(0),
            u"The requested content write lock could not be granted due to multiple read lock conflicts." +
                zveCustomInfo(u"LockError.Type", u"content") + zveCustomInfo(u"LockError.Request", u"lrtWriteLock") +
                zveCustomInfo(u"LockError.Result", u"lrConflictCursorReadLockMultiple"));
  EXPECT_EQ(reason.Strings(1), u"");
  EXPECT_EQ(reason.Strings(2), u"The conflict occurred with the following session:");
  EXPECT_FALSE(reason.SameSession);

  // Who the other user is and where from is shown only where the server allows it.
  const TzvLockDisclosureProc previous = zvSetLockDisclosure(&DiscloseAll);
  ASSERT_EQ(locks.GetWriteLock(nullptr, a, true, &reason), R::lrConflictCursorReadLockMultiple);
  // The setting is global and would outlive this test, so the former procedure is put back before
  // the results are looked at.
  zvSetLockDisclosure(previous);
  EXPECT_GT(reason.Count(), 3);
  EXPECT_NE(reason.Text().find(u"Username: user"), TzvString::npos);

  // A transaction without an engine session is an unknown session.
  locks.ClearAllLocks(b);
  locks.ClearAllLocks(c);
  // Built directly and not through Trans, so its owning session stays unset. For the same reason
  // the test has to roll it back itself.
  TzvTestTransaction anonymous(bm.get());
  locks.ReleaseRecordLock(b, 1, &anonymous);
  ASSERT_EQ(locks.GetReadLock(nullptr, a, true, &reason), R::lrConflictTransaction);
  // Searching backwards from position 0 can match only at the start, so this asks whether the line
  // begins with the text; the custom info behind it is not compared.
  EXPECT_EQ(reason.Strings(0).rfind(u"The requested content read lock could not be granted due to a transaction "
                                    u"conflict.",
                                    0),
            0u);
  EXPECT_EQ(reason.Strings(2), u"The conflict occurred with an unknown session." +
                                   zveCustomInfo(u"LockError.UnknownSession", u"1"));
  // The ownership has to end before the transaction does: it is a local object, and the container
  // would otherwise keep a pointer to it.
  locks.EndTransaction(&anonymous);
  anonymous.Rollback();
}

// ---- exception data and order --------------------------------------------------------------------------------------

TzvRef<IzvExceptionDataValue> Child(IzvExceptionDataContainer* aContainer, const TzvString& aName) {
  // Searches the direct children and takes the first one of that name. A missing name fails the
  // test and gives an empty reference, which Sub hands on as an empty container.
  for (int32_t i = 0; i < aContainer->ValueCount(); ++i)
    if (aContainer->Values(i)->Name() == aName) return aContainer->Values(i);
  ADD_FAILURE() << "no " << zvStringToUtf8(aName);
  return {};
}
TzvRef<IzvExceptionDataContainer> Sub(IzvExceptionDataContainer* aContainer, const TzvString& aName) {
  TzvRef<IzvExceptionDataValue> v = Child(aContainer, aName);
  return v ? v->AsContainer() : TzvRef<IzvExceptionDataContainer>();
}

TEST_F(TableLockTest, ExceptionDataDescribesLocksAndQueue) {
  ASSERT_EQ(locks.GetWriteLock(nullptr, a, false, nullptr), R::lrGrantedNew);
  // The second grant makes the write lock's count 2, the number expected in the dump.
  ASSERT_EQ(locks.GetWriteLock(nullptr, a, false, nullptr), R::lrGrantedExisting);
  // (Read locks cannot stand beside record locks; their entries are shown by the address-order test.)
  for (TzvRefNr n : {4, -3}) ASSERT_EQ(locks.GetRecordLock(nullptr, a, n, false, nullptr), R::lrGrantedNew);
  auto recordWaiter = OnThread(cLongDeadline, [this] { return locks.GetRecordLock(nullptr, b, 5, false, nullptr); });
  // Queueing the record request before the read request is started fixes their places, [0] and
  // [1], in the dump.
  ASSERT_TRUE(WaitForQueue(1));
  auto readWaiter = OnThread(cLongDeadline, [this] { return locks.GetReadLock(nullptr, c, false, nullptr); });
  ASSERT_TRUE(WaitForQueue(2));

  TzvRef<IzvExceptionDataContainer> root = zvCreateExceptionDataContainer(u"Locks", nullptr);
  locks.GetExceptionData(root.Get());
  TzvRef<IzvExceptionDataContainer> active = Sub(root.Get(), u"ActiveLocks");
  TzvRef<IzvExceptionDataContainer> tableLocks = Sub(active.Get(), u"TableLocks");
  TzvRef<IzvExceptionDataContainer> write = Sub(tableLocks.Get(), u"WriteLock");
  EXPECT_EQ(Child(write.Get(), u"Count")->AsInteger(), 2);
  EXPECT_GT(Sub(write.Get(), u"Cursor")->ValueCount(), 0);
  TzvRef<IzvExceptionDataContainer> reads = Sub(tableLocks.Get(), u"ReadLocks");
  // Without read locks the node is still present, just empty.
  EXPECT_EQ(reads->ValueCount(), 0);
  TzvRef<IzvExceptionDataContainer> records = Sub(active.Get(), u"RecordLocks");
  ASSERT_EQ(records->ValueCount(), 2);
  // Entries follow the signed number, not the order of the requests: 4 was locked first, but -3
  // comes first.
  EXPECT_EQ(Child(Sub(records.Get(), u"[0]").Get(), u"RefNr")->AsInteger(), -3);
  EXPECT_EQ(Child(Sub(records.Get(), u"[1]").Get(), u"RefNr")->AsInteger(), 4);
  // The result is not used; the call itself is the check, since Sub fails the test if the entry
  // has no Cursor.
  Sub(Sub(records.Get(), u"[1]").Get(), u"Cursor");
  TzvRef<IzvExceptionDataContainer> waiting = Sub(root.Get(), u"WaitingLockRequest");
  ASSERT_EQ(waiting->ValueCount(), 2);
  TzvRef<IzvExceptionDataContainer> first = Sub(waiting.Get(), u"[0]");
  EXPECT_EQ(Child(first.Get(), u"Type")->AsString(), u"lrtRecordLock");
  EXPECT_EQ(Child(first.Get(), u"RefNr")->AsInteger(), 5);
  TzvRef<IzvExceptionDataContainer> second = Sub(waiting.Get(), u"[1]");
  EXPECT_EQ(Child(second.Get(), u"Type")->AsString(), u"lrtReadLock");
  EXPECT_EQ(second->ValueCount(), 2); // Type and Cursor, no RefNr

  // With the locks of a gone, the write lock no longer keeps anyone out, and the request at the
  // head of the queue, b's for record 5, comes first.
  locks.ClearAllLocks(a);
  EXPECT_EQ(Bounded(recordWaiter), R::lrGrantedNew);
  // The read request now meets b's record lock: it waits until b lets go.
  locks.ClearAllLocks(b);
  EXPECT_EQ(Bounded(readWaiter), R::lrGrantedNew);
}

TEST_F(TableLockTest, RecordLocksStaySortedBySignedNumberBeyondTheGrowthStep) {
  std::vector<TzvRefNr> numbers;
  // 7919 leaves 119 modulo 150, which shares no factor with 150, so the 150 values are distinct
  // and run from -75 to 74 in mixed order before scaling. The first three are -75, 44 and 13, each
  // times 1000003, which also takes them far apart.
  for (TzvRefNr i = 0; i < 150; ++i) numbers.push_back(((i * 7919) % 150 - 75) * 1000003);
  for (TzvRefNr n : numbers) ASSERT_EQ(locks.GetRecordLock(nullptr, a, n, false, nullptr), R::lrGrantedNew);
  // The two ends of the range catch a comparison that subtracts and overflows or that treats the
  // numbers as unsigned. They belong to b so that they remain when a's locks are dropped.
  for (TzvRefNr n : {INT64_MIN, INT64_MAX}) ASSERT_EQ(locks.GetRecordLock(nullptr, b, n, false, nullptr), R::lrGrantedNew);
  numbers.push_back(INT64_MIN);
  numbers.push_back(INT64_MAX);
  std::sort(numbers.begin(), numbers.end());

  TzvRef<IzvExceptionDataContainer> root = zvCreateExceptionDataContainer(u"Locks", nullptr);
  locks.GetExceptionData(root.Get());
  TzvRef<IzvExceptionDataContainer> records = Sub(Sub(root.Get(), u"ActiveLocks").Get(), u"RecordLocks");
  ASSERT_EQ(records->ValueCount(), static_cast<int32_t>(numbers.size()));
  for (int32_t i = 0; i < records->ValueCount(); ++i)
    EXPECT_EQ(Child(records->Values(i)->AsContainer().Get(), u"RefNr")->AsInteger(), numbers[static_cast<size_t>(i)]);
  EXPECT_EQ(locks.IsRecordLocked(a, INT64_MIN), P::lpYesByAnother);

  // Dropping one cursor's locks keeps the others in order.
  locks.ClearRecordLocks(a);
  locks.GetExceptionData(root.Get());
  EXPECT_EQ(locks.IsRecordLocked(b, INT64_MAX), P::lpYesByUs);
  EXPECT_EQ(locks.IsRecordLocked(b, INT64_MIN), P::lpYesByUs);
  // 0 is one of the numbers a had locked, since the mixed values pass through 75 - 75, so this
  // confirms that it is gone.
  EXPECT_EQ(locks.IsRecordLocked(a, 0), P::lpNotAtAll);
}

TEST_F(TableLockTest, ReadLocksAreKeptPerCursorInAddressOrder) {
  std::vector<TzvFakeCursor*> cursors;
  // The cursors are spread over sessions 1, 2 and 3 in turn. Read locks do not exclude each other,
  // so the 70 of them stand side by side.
  for (int i = 0; i < 70; ++i) cursors.push_back(NewCursor(1 + i % 3));
  for (TzvFakeCursor* cursor : cursors) ASSERT_EQ(locks.GetReadLock(nullptr, cursor, false, nullptr), R::lrGrantedNew);
  ASSERT_EQ(locks.GetReadLock(nullptr, cursors[3], false, nullptr), R::lrGrantedExisting);
  std::vector<TzvFakeCursor*> sorted = cursors;
  // The addresses are compared as integers because the order of unrelated pointers under < is not
  // specified by the language.
  std::sort(sorted.begin(), sorted.end(),
            [](auto* x, auto* y) { return reinterpret_cast<uintptr_t>(x) < reinterpret_cast<uintptr_t>(y); });

  TzvRef<IzvExceptionDataContainer> root = zvCreateExceptionDataContainer(u"Locks", nullptr);
  locks.GetExceptionData(root.Get());
  TzvRef<IzvExceptionDataContainer> reads =
      Sub(Sub(Sub(root.Get(), u"ActiveLocks").Get(), u"TableLocks").Get(), u"ReadLocks");
  ASSERT_EQ(reads->ValueCount(), 70);
  for (int32_t i = 0; i < 70; ++i) {
    TzvRef<IzvExceptionDataContainer> entry = Sub(reads.Get(), u"[" + zvIntToDecStr(i) + u"]");
    // Only the cursor that asked twice has a count of 2, and it must be found at its sorted
    // position, not at index 3.
    EXPECT_EQ(Child(entry.Get(), u"Count")->AsInteger(), sorted[static_cast<size_t>(i)] == cursors[3] ? 2 : 1) << i;
    Sub(entry.Get(), u"Cursor");
  }
  // One release for each cursor empties all entries but that of cursors[3], which still has one of
  // its two grants left.
  for (TzvFakeCursor* cursor : sorted) EXPECT_TRUE(locks.ReleaseReadLock(cursor));
  EXPECT_EQ(locks.IsReadLocked(cursors[3]), P::lpYesByUs);
  EXPECT_TRUE(locks.ReleaseReadLock(cursors[3]));
  EXPECT_EQ(locks.IsReadLocked(cursors[3]), P::lpNotAtAll);
}

// ---- probe slots ---------------------------------------------------------------------------------------------------

// A probe slot stands for a record lock of its cursor in every table lock request: the same results, blockers and
// sessions as the record lock on the cursor's own number it replaces; record requests do not see it.
TEST_F(TableLockTest, AProbeSlotConflictsWithTableLocksAsARecordLockOfItsCursor) {
  using T = TzvLockRequestType;
  struct TzvCase {
    const char* Held;
    std::vector<TzvFakeCursor* TableLockTest::*> Probes;
    bool AlsoRecordOfC; // c holds record 3 as well
    TzvFakeCursor* TableLockTest::*Asking;
    T Request;
    R Expected;
    bool SameSession; // the blocker named is a cursor of the asking session
  };
  using F = TableLockTest;
  // The pattern is that of real record locks: a cursor's own probe does not hinder its write lock
  // but does refuse its read lock. Probes and record locks are added up, so a probe of b and
  // record 3 of c give Multiple.
  const TzvCase cases[] = {
      {"other probe", {&F::b}, false, &F::a, T::lrtWriteLock, R::lrConflictCursorRecordLockSingle, false},
      {"other probe", {&F::b}, false, &F::a, T::lrtReadLock, R::lrConflictCursorRecordLockSingle, false},
      {"other probe", {&F::b}, false, &F::a, T::lrtRecordLock, R::lrGrantedNew, false},
      {"two other probes", {&F::b, &F::c}, false, &F::a, T::lrtWriteLock, R::lrConflictCursorRecordLockMultiple,
       false},
      {"other probe and record", {&F::b}, true, &F::a, T::lrtWriteLock, R::lrConflictCursorRecordLockMultiple, false},
      {"other probe and record", {&F::b}, true, &F::a, T::lrtReadLock, R::lrConflictCursorRecordLockMultiple, false},
      {"own probe", {&F::a}, false, &F::a, T::lrtWriteLock, R::lrGrantedNew, false},
      {"own probe", {&F::a}, false, &F::a, T::lrtReadLock, R::lrConflictCursorRecordLockSingle, true},
      {"own and other probe", {&F::a, &F::b}, false, &F::a, T::lrtWriteLock, R::lrConflictCursorRecordLockSingle,
       false},
      {"probe of the own session", {&F::a2}, false, &F::a, T::lrtWriteLock, R::lrConflictCursorRecordLockSingle, true},
  };
  for (const TzvCase& tc : cases) {
    Reset();
    std::vector<int32_t> slots;
    for (auto who : tc.Probes) {
      // The slot number is the handle for EndQuickProbe; a negative answer means that none was
      // taken, which must not happen in an empty container.
      slots.push_back(locks.TryQuickProbe(nullptr, this->*who));
      ASSERT_GE(slots.back(), 0) << tc.Held;
    }
    if (tc.AlsoRecordOfC) {
      // The record request is granted beside the probes, because record requests do not look at
      // them.
      ASSERT_EQ(locks.GetRecordLock(nullptr, c, 3, true, nullptr), R::lrGrantedNew);
    }
    TzvFakeCursor* asking = this->*tc.Asking;
    // With time left: a conflict with another session's probe waits (and ends with the deadline), one with the own
    // session's fails at once and says so.
    auto request = OnThread(300, [this, asking, &tc] {
      TzvLockFailureReason reason;
      R r = R::lrConflictUnknown;
      if (tc.Request == T::lrtWriteLock)
        r = locks.GetWriteLock(nullptr, asking, false, &reason);
      else if (tc.Request == T::lrtReadLock)
        r = locks.GetReadLock(nullptr, asking, false, &reason);
      else
        r = locks.GetRecordLock(nullptr, asking, 5, false, &reason);
      return std::make_pair(r, std::make_pair(reason.SameSession, reason.Text()));
    });
    auto [got, why] = Bounded(request);
    EXPECT_EQ(zvLockResultName(got), TzvString(zvLockResultName(tc.Expected)))
        << tc.Held << " / " << zvStringToUtf8(zvLockRequestTypeName(tc.Request));
    if (got > R::lrGrantedExisting) {
      EXPECT_EQ(why.first, tc.SameSession) << tc.Held;
      if (!tc.SameSession) { EXPECT_NE(why.second.find(u"following session"), TzvString::npos) << tc.Held; }
    }
    for (int32_t slot : slots) locks.EndQuickProbe(slot);
    // Once the probes are gone, nothing of them is left.
    if (!tc.AlsoRecordOfC) {
      // First the lock that the request itself may have been granted is dropped. Then b can get
      // the write lock only if no probe is left behind. The cases with record 3 of c are left out
      // because that record would still refuse it.
      locks.ClearAllLocks(asking);
      EXPECT_EQ(locks.GetWriteLock(nullptr, b, true, nullptr), R::lrGrantedNew) << tc.Held;
    }
  }
}

// No slot is taken while a table lock is held or asked for or the content belongs to another transaction; the
// caller then takes the record lock, which answers by the rules. Slots are given back for reuse; a full set refuses.
TEST_F(TableLockTest, AProbeSlotIsOnlyTakenWhereNoTableLockIsHeldOrAskedFor) {
  ASSERT_EQ(locks.GetWriteLock(nullptr, b, false, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.TryQuickProbe(nullptr, a), -1);
  EXPECT_EQ(locks.TryQuickProbe(nullptr, b), -1); // even the holder's own: its record request grants it
  EXPECT_TRUE(locks.ReleaseWriteLock(b));
  ASSERT_EQ(locks.GetReadLock(nullptr, c, false, nullptr), R::lrGrantedNew);
  EXPECT_EQ(locks.TryQuickProbe(nullptr, a), -1);
  EXPECT_TRUE(locks.ReleaseReadLock(c));

  TzvBaseTransaction* other = Trans(1);
  TzvBaseTransaction* mine = Trans(0);
  OwnContent(other, b);
  EXPECT_EQ(locks.TryQuickProbe(mine, a), -1);
  // The owner of the content is not shut out by its own ownership and gets a slot as usual.
  const int32_t owners = locks.TryQuickProbe(other, b);
  EXPECT_GE(owners, 0);
  locks.EndQuickProbe(owners);
  locks.EndTransaction(other);

  // A write request waiting for a record lock keeps new probes out until it ends.
  ASSERT_EQ(locks.GetRecordLock(nullptr, d, 9, false, nullptr), R::lrGrantedNew);
  // Record 9 of d keeps the write request waiting. No table lock is held at that moment, so the
  // refused probe below is due to the waiting request alone; otherwise a stream of probes could
  // hold a writer off.
  auto waiter = OnThread(cLongDeadline, [this] { return locks.GetWriteLock(nullptr, c, false, nullptr); });
  ASSERT_TRUE(WaitForQueue(1));
  EXPECT_EQ(locks.TryQuickProbe(mine, a), -1);
  EXPECT_TRUE(locks.ReleaseRecordLock(d, 9, nullptr));
  EXPECT_EQ(Bounded(waiter), R::lrGrantedNew);
  EXPECT_TRUE(locks.ReleaseWriteLock(c));

  std::vector<int32_t> slots;
  for (int32_t i = 0; i < zvcQuickProbeSlots; ++i) {
    // One cursor may hold many slots at a time; a and a2 together fill the whole set.
    slots.push_back(locks.TryQuickProbe(mine, i % 2 == 0 ? a : a2));
    ASSERT_GE(slots.back(), 0) << i;
  }
  EXPECT_EQ(locks.TryQuickProbe(mine, a), -1);
  locks.EndQuickProbe(slots[3]);
  // With the set full, the slot just ended is the one that is free, so its number must come back.
  // The vector is therefore right again as it stands, and the loop below ends each slot once.
  EXPECT_EQ(locks.TryQuickProbe(mine, a), slots[3]);
  for (int32_t slot : slots) locks.EndQuickProbe(slot);
  const int32_t again = locks.TryQuickProbe(mine, a);
  EXPECT_GE(again, 0);
  locks.EndQuickProbe(again);
}

TEST_F(TableLockTest, ATableLockWaitingForAProbeIsGrantedWhenItEnds) {
  for (TzvLockRequestType type : {TzvLockRequestType::lrtWriteLock, TzvLockRequestType::lrtReadLock}) {
    const int32_t slot = locks.TryQuickProbe(nullptr, b);
    ASSERT_GE(slot, 0);
    auto waiter = OnThread(cLongDeadline, [this, type] {
      return type == TzvLockRequestType::lrtWriteLock ? locks.GetWriteLock(nullptr, c, false, nullptr)
                                                      : locks.GetReadLock(nullptr, c, false, nullptr);
    });
    ASSERT_TRUE(WaitForQueue(1));
    locks.EndQuickProbe(slot); // its wake-up, not the deadline, ends the wait
    EXPECT_EQ(Bounded(waiter), R::lrGrantedNew);
    // The request that waited now holds the table lock, which keeps even the cursor of the ended
    // probe from taking a new slot.
    EXPECT_EQ(locks.TryQuickProbe(nullptr, b), -1);
    locks.ClearAllLocks(c);
  }
}

// Probes and write locks on two threads never overlap: each side marks what it holds and watches the other's mark
// for a while as it holds its own. Both start together, so their rounds interleave.
TEST_F(TableLockTest, ProbesAndAWriteLockOnTwoThreadsNeverOverlap) {
  std::atomic<int32_t> probing{0}, locked{0}, overlaps{0}, probes{0}, writes{0}, ready{0};
  constexpr int32_t cRounds = 20000;
  // Waits until both threads have arrived, but not beyond cBound, so that a thread that fails to
  // start does not hang the other.
  const auto startTogether = [&ready] {
    ready.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + cBound;
    while (ready.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  // The own mark is set before the other is read, and the default memory order is sequentially
  // consistent. If both sides held at once, the one that marked later would see the other's mark
  // unless it had been taken back already; the 50 reads widen the time in which that can be
  // noticed.
  const auto hold = [&overlaps](std::atomic<int32_t>& aMine, std::atomic<int32_t>& aOther) {
    aMine.store(1);
    for (int k = 0; k < 50; ++k)
      if (aOther.load() != 0) overlaps.fetch_add(1);
    aMine.store(0);
  };
  auto prober = OnThread(cLongDeadline, [&] {
    startTogether();
    for (int32_t i = 0; i < cRounds; ++i) {
      const int32_t slot = locks.TryQuickProbe(nullptr, b);
      // A refused probe falls back to a record lock, the way a caller is meant to use the two.
      // Both ways must exclude the writer, so both run through hold.
      if (slot < 0) {
        // A round without a lock skips the count, so a request that is refused or times out shows
        // up in the totals at the end.
        if (locks.GetRecordLock(nullptr, b, 1, false, nullptr) != R::lrGrantedNew) continue;
        hold(probing, locked);
        locks.ReleaseRecordLock(b, 1, nullptr);
      } else {
        hold(probing, locked);
        locks.EndQuickProbe(slot);
      }
      probes.fetch_add(1);
    }
    return 0;
  });
  auto writer = OnThread(cLongDeadline, [&] {
    startTogether();
    for (int32_t i = 0; i < cRounds; ++i) {
      if (locks.GetWriteLock(nullptr, c, false, nullptr) != R::lrGrantedNew) continue;
      hold(locked, probing);
      locks.ReleaseWriteLock(c);
      writes.fetch_add(1);
    }
    return 0;
  });
  Bounded(prober);
  Bounded(writer);
  EXPECT_EQ(overlaps.load(), 0);
  // The totals matter as much as the overlaps: no overlap would also be seen if one side had been
  // kept out the whole time.
  EXPECT_EQ(probes.load(), cRounds);
  EXPECT_EQ(writes.load(), cRounds);
}

} // namespace
