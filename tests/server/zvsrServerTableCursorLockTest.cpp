// The table cursor's content lock inside transactions: adopting and upgrading links, waiting behind other
// transactions, conflicts within a session, deadlocked upgrades, snapshots and starting a transaction with cursors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllTickCount.h"
#include "zvplEvent.h"
#include "zvsdFakeSession.h"
#include "zvsdSimpleLock.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableContentLock.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTestUtils.h"
#include "zvsrTableCursorFixture.h"

namespace {

// The request deadline of the calling thread aMilliseconds from now.
void DeadlineIn(int64_t aMilliseconds) {
  zvRequestDeadline().Deadline = static_cast<int64_t>(zvGetTickCount64()) + aMilliseconds;
}

class TableCursorLockTest : public ::testing::Test {
protected:
  struct TUser {
    TzvFakeSession* Session;
    TzvServerTransContext* Context;
    TzvFakeDatabase* Database;
  };

  void SetUp() override {
    zvRequestDeadline().Deadline = zvcNoDeadline;
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvResult r = -1;
    table = H.CreateTable(u"Orders", dict.get(), {}, TzvTableScope::tsPersistent, &r);
    ASSERT_EQ(r, 0);
    sessionA = NewSession();
    sessionB = NewSession();
    a = User(sessionA, u"A");
    a2 = User(sessionA, u"A2");
    b = User(sessionB, u"B");
  }
  void TearDown() override {
    for (TzvServerTableCursor* c : cursors)
      c->Free();
    for (TUser* u : {&a, &a2, &b})
      u->Context->atcForceRollback();
    for (TzvFakeSession* s : {sessionA, sessionB})
      s->Close();
    zvRequestDeadline().Deadline = 0;
  }
  TzvFakeSession* NewSession() {
    return zvCreateServerObject<TzvFakeSession>(static_cast<TzvBaseServerEngine*>(H.Engine), 10000u,
                                                TzvString(u"tester"), TzvString(), TzvString(u"local"));
  }
  TUser User(TzvFakeSession* aSession, const TzvString& aAlias) {
    auto* context = zvCreateServerObject<TzvServerTransContext>(aSession, 5000u);
    return {aSession, context, aSession->OpenFakeDatabase(aAlias, context)};
  }
  TzvServerTableCursor* Open(const TUser& aUser, TzvServerRootTable* aTable = nullptr) {
    cursors.push_back(zvCreateServerObject<TzvServerTableCursor>(aUser.Database, aTable != nullptr ? aTable : table,
                                                                 5000u,
                                                                 TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                                                 TzvString(), -1, false, false));
    return cursors.back();
  }
  TzvServerTransaction* Trans(const TUser& aUser) { return aUser.Context->stcTransaction; }
  // A transaction of each session, each with a cursor holding a shared link on the table.
  std::pair<TzvServerTableCursor*, TzvServerTableCursor*> TwoReaders() {
    TzvServerTableCursor* ca = Open(a);
    TzvServerTableCursor* cb = Open(b);
    const bool ok = a.Context->TransactionStart(false, false) == 0 && b.Context->TransactionStart(false, false) == 0 &&
                    ca->sbcBeginContentLock(false, false, false) == 0 &&
                    cb->sbcBeginContentLock(false, false, false) == 0;
    EXPECT_TRUE(ok);
    return {ca, ok ? cb : nullptr};
  }
  // Joins aThreads, whose rounds counted no failure and no conflict and some grants after a wait (else only grants
  // at once were shown); then the table's lists are empty and no cursor of aOwn keeps a link. Frees the cursors and
  // closes the sessions.
  void EndThreads(std::vector<std::thread>& aThreads, const std::atomic<int>& aFailures,
                  const std::atomic<int>& aConflicts, const std::atomic<int>& aWaitedGrants,
                  const std::vector<TzvServerTableCursor*>& aOwn, const std::vector<TzvFakeSession*>& aSessions) {
    for (std::thread& t : aThreads)
      t.join();
    EXPECT_EQ(aFailures.load(), 0);
    EXPECT_EQ(aConflicts.load(), 0);
    EXPECT_GT(aWaitedGrants.load(), 0);
    EXPECT_EQ(table->srtGrantedCount(), 0);
    EXPECT_EQ(table->srtPendingCount(), 0);
    EXPECT_EQ(table->srtSnapshotGrantedCount(), 0);
    for (size_t i = 0; i < aOwn.size(); ++i)
      EXPECT_EQ(aOwn[i]->stcTransLink, nullptr) << i;
    for (TzvServerTableCursor* c : aOwn)
      c->Free();
    for (TzvFakeSession* s : aSessions)
      s->Close();
  }
  // One record inserted through aCursor outside any transaction; its image.
  std::vector<uint8_t> InsertOne(TzvServerTableCursor* aCursor) {
    std::vector<uint8_t> stored = zvTestCursorRecord(table, 1, "stored");
    EXPECT_EQ(aCursor->sbcRecordInsert(TzvLockType::zvltNoLock, {}, stored.data(), nullptr), 0);
    return stored;
  }
  bool UpgradePending(TzvServerRootTable* aTable = nullptr) {
    TzvServerRootTable* t = aTable != nullptr ? aTable : table;
    TzvPadlockGuard guard(t->srtTransLinksPadlock);
    return t->srtTransLinksPendingUpgrade != nullptr;
  }

  TzvServerTableHarness H;
  TzvServerRootTable* table = nullptr;
  TzvFakeSession* sessionA = nullptr;
  TzvFakeSession* sessionB = nullptr;
  TUser a{}, a2{}, b{};
  std::vector<TzvServerTableCursor*> cursors;
};

TEST_F(TableCursorLockTest, CursorsOfATransactionShareItsLinkAndTheSoleReaderUpgradesInPlace) {
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  TzvServerTableCursor* first = Open(a);
  TzvServerTableCursor* second = Open(a);
  ASSERT_EQ(first->sbcBeginContentLock(false, false, false), 0);
  TzvServerTransactionLevelTableLink* link = first->stcTransLink;
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(link->ttlExclusive);
  ASSERT_EQ(second->sbcBeginContentLock(false, false, false), 0);
  EXPECT_EQ(second->stcTransLink, link);
  ASSERT_EQ(second->sbcBeginContentLock(true, false, false), 0);
  EXPECT_EQ(second->stcTransLink, link);
  EXPECT_TRUE(link->ttlExclusive);
  // Ending the content lock keeps the link until the level ends.
  second->sbcEndContentLock();
  EXPECT_EQ(second->stcTransLink, link);
  ASSERT_EQ(a.Context->TransactionRollback(), 0);
  EXPECT_EQ(first->stcTransLink, nullptr);
  EXPECT_EQ(second->stcTransLink, nullptr);
}

TEST_F(TableCursorLockTest, UpgradeBehindAnotherTransactionTimesOutWithTheReason) {
  const auto readers = TwoReaders();
  TzvServerTableCursor* ca = readers.first;
  TzvServerTableCursor* cb = readers.second;
  ASSERT_NE(cb, nullptr);
  TzvServerTransactionLevelTableLink* shared = ca->stcTransLink;
  DeadlineIn(40);
  EXPECT_EQ(ca->sbcBeginContentLock(true, false, false), zvrcLockTimeout);
  const TzvString message = LastMessage();
  EXPECT_NE(message.find(u"TableName: Orders"), TzvString::npos);
  EXPECT_NE(message.find(u"\r\r"), message.rfind(u"\r\rTableName")); // a reason stands before the table name
  // The cursor keeps its shared link; the other transaction is untouched.
  EXPECT_EQ(ca->stcTransLink, shared);
  EXPECT_FALSE(shared->ttlExclusive);
  EXPECT_FALSE(UpgradePending());
}

TEST_F(TableCursorLockTest, ConflictInsideOneSessionFailsAtOnce) {
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  ASSERT_EQ(a2.Context->TransactionStart(false, false), 0);
  TzvServerTableCursor* first = Open(a);
  TzvServerTableCursor* second = Open(a2);
  ASSERT_EQ(first->sbcBeginContentLock(false, false, false), 0);
  DeadlineIn(5000);
  const uint64_t before = zvGetTickCount64();
  EXPECT_EQ(second->sbcBeginContentLock(true, false, false), zvrcConflictingLock);
  EXPECT_LT(zvGetTickCount64() - before, 2000u);
  EXPECT_EQ(second->stcTransLink, nullptr);
}

TEST_F(TableCursorLockTest, SecondUpgradeOfTwoReadersIsADeadlock) {
  const auto readers = TwoReaders();
  TzvServerTableCursor* ca = readers.first;
  TzvServerTableCursor* cb = readers.second;
  ASSERT_NE(cb, nullptr);
  TzvResult first = -1;
  std::thread upgrader([&] {
    DeadlineIn(5000);
    first = ca->sbcBeginContentLock(true, false, false);
  });
  for (int i = 0; i < 500 && !UpgradePending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(UpgradePending());
  EXPECT_EQ(cb->sbcBeginContentLock(true, false, false), zvrcDeadlock);
  upgrader.join();
  // The deadlocked level gave its links up, so the first upgrade was granted.
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(ca->stcTransLink->ttlExclusive);
  EXPECT_EQ(Trans(b)->CheckState(), zvrcDeadlock);
  EXPECT_EQ(b.Context->TransactionRollback(), 0);
}

// A change that runs in a level of its own above its caller's (an insert of a cursor asked for nested transactions;
// the write frame of AutoIncSet) and meets the deadlock gives up that level only. The caller's transaction keeps its
// level, marked deadlocked so that it cannot commit; its rollback works and gives the shared link up, and then the
// other transaction's upgrade is granted.
TEST_F(TableCursorLockTest, DeadlockInsideAChangesOwnLevelLeavesTheCallersLevelToRollBack) {
  auto dict = TzvServerTableHarness::NewDictionary();
  dict->FieldsDescriptor()->AddField(u"Counter", u"", TzvFieldType::zvtAutoInc, 0, 0, false);
  TzvResult created = -1;
  TzvServerRootTable* counters = H.CreateTable(u"Counters", dict.get(), {}, TzvTableScope::tsPersistent, &created);
  ASSERT_EQ(created, 0);
  for (const bool frame : {false, true}) {
    SCOPED_TRACE(frame ? "write frame" : "insert in its own nested level");
    TzvServerTableCursor* ca = Open(a, counters);
    TzvServerTableCursor* cb = Open(b, counters);
    ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
    ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
    ASSERT_EQ(ca->sbcBeginContentLock(false, false, false), 0);
    ASSERT_EQ(cb->sbcBeginContentLock(false, false, false), 0);
    TzvBaseTransactionLevel* callersLevel = Trans(b)->btTransLevelsTail;
    TzvResult first = -1;
    std::thread upgrader([&] {
      DeadlineIn(10000);
      first = ca->sbcBeginContentLock(true, false, false);
    });
    for (int i = 0; i < 1000 && !UpgradePending(counters); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(UpgradePending(counters));
    TzvResult changed = -1;
    if (frame) {
      changed = cb->sbcAutoIncSet(7);
    } else {
      cb->RequestNestedTransactions();
      TzvFieldsDescriptor* f = counters->FieldsDescriptor();
      std::vector<uint8_t> record(static_cast<size_t>(f->RecordLength()) + 4);
      f->InitRecord(record.data());
      changed = cb->sbcRecordInsert(TzvLockType::zvltNoLock, {}, record.data(), nullptr);
    }
    EXPECT_EQ(changed, zvrcDeadlock);
    const bool survived = Trans(b) != nullptr;
    EXPECT_TRUE(survived) << "the caller's transaction survives";
    if (survived) {
      EXPECT_EQ(Trans(b)->btTransLevelsTail, callersLevel);
      EXPECT_EQ(Trans(b)->CheckState(), zvrcDeadlock);
      EXPECT_EQ(b.Context->TransactionCommit(), zvrcDeadlock);
      EXPECT_EQ(b.Context->TransactionRollback(), 0);
      EXPECT_EQ(Trans(b), nullptr);
    }
    b.Context->atcForceRollback();
    upgrader.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(a.Context->TransactionRollback(), 0);
  }
}

// A nested level whose change upgraded the shared link of the level below is rolled back: its change is gone, and
// so is the content ownership the change took. Kept, the ownership outlived the transaction (its commit ends it only
// for exclusive links): every other session's record lock then read the freed transaction and conflicted with it.
TEST_F(TableCursorLockTest, RollingBackAnUpgradingLevelEndsTheContentOwnershipOfItsChanges) {
  TzvServerTableCursor* ca = Open(a);
  TzvServerTableCursor* cb = Open(b);
  DeadlineIn(5000);
  std::vector<uint8_t> stored = InsertOne(ca);
  std::vector<uint8_t> read(stored.size());
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  ca->sbcSetToBegin();
  ASSERT_EQ(ca->sbcRecordGetNext(TzvLockType::zvltNoLock, read.data()), 0); // a shared link of level 0
  ASSERT_NE(ca->stcTransLink, nullptr);
  ASSERT_FALSE(ca->stcTransLink->ttlExclusive);
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  std::vector<uint8_t> changed = zvTestCursorRecord(table, 1, "by A");
  ASSERT_EQ(ca->sbcRecordModify(changed.data(), true, nullptr), 0);
  TzvServerTransactionLevelTableLink* upgrade = Trans(a)->TopLevel()->stlTableLinksHead;
  ASSERT_NE(upgrade, nullptr);
  ASSERT_NE(upgrade->ttlConvertFrom, nullptr) << "the modify upgraded the shared link of the level below";
  ASSERT_EQ(table->Locks().ContentOwner(), Trans(a));

  ASSERT_EQ(a.Context->TransactionRollback(), 0);
  ASSERT_NE(Trans(a), nullptr);
  EXPECT_EQ(table->Locks().ContentOwner(), nullptr) << "the rolled-back level took its ownership with it";
  ASSERT_EQ(a.Context->TransactionCommit(), 0);
  ASSERT_EQ(Trans(a), nullptr);
  EXPECT_EQ(table->Locks().ContentOwner(), nullptr);

  // Another session changes the record, locking it: nothing owns the content any more.
  DeadlineIn(2000);
  cb->sbcSetToBegin();
  ASSERT_EQ(cb->sbcRecordGetNext(TzvLockType::zvltNoLock, read.data()), 0);
  EXPECT_EQ(read, stored) << "the rolled-back change is gone";
  std::vector<uint8_t> byB = zvTestCursorRecord(table, 1, "by B");
  EXPECT_EQ(cb->sbcRecordModify(byB.data(), true, nullptr), 0);
  cb->sbcSetToBegin();
  ASSERT_EQ(cb->sbcRecordGetNext(TzvLockType::zvltNoLock, read.data()), 0);
  EXPECT_EQ(read, byB);
}

// A statement's transaction after another: the cursor's read takes a link that is granted at once and holds the table
// as a waited-for link does (a writer of another session waits for it), starts without the reason of an earlier
// refusal, leaves the table no place to write a later reason into, and goes with its transaction.
TEST_F(TableCursorLockTest, ALinkGrantedAtOnceHoldsTheTableWithoutAnEarlierReason) {
  TzvServerTableCursor* ca = Open(a);
  TzvServerTableCursor* cb = Open(b);
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  ASSERT_EQ(ca->sbcBeginContentLock(true, false, false), 0);
  ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
  DeadlineIn(40);
  ASSERT_EQ(cb->sbcBeginContentLock(false, false, false), zvrcLockTimeout);
  EXPECT_NE(LastMessage().find(u"\r\r"), LastMessage().rfind(u"\r\rTableName"));
  ASSERT_EQ(b.Context->TransactionRollback(), 0);
  ASSERT_EQ(a.Context->TransactionCommit(), 0);
  for (int32_t run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // A reason left over (in the first run with the same-session mark) goes when the read is granted.
    cb->LockFailureReason().Add(u"left over");
    cb->LockFailureReason().SameSession = run == 0;
    ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
    DeadlineIn(5000);
    ASSERT_EQ(cb->sbcBeginContentLock(false, false, false), 0);
    TzvServerTransactionLevelTableLink* link = cb->stcTransLink;
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->State(), TzvServerTransactionLevelTableLink::TState::ttlsGranted);
    EXPECT_EQ(link->ttlReason, nullptr);
    EXPECT_EQ(cb->LockFailureReason().Count(), 0);
    EXPECT_FALSE(cb->LockFailureReason().SameSession);
    EXPECT_EQ(Trans(b)->stFindLink(table), link);
    {
      TzvPadlockGuard guard(table->srtTransLinksPadlock);
      EXPECT_EQ(table->srtGrantedCount(), 1);
    }
    // Another session's writer waits for the link and gets the table once the link's transaction ended.
    ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
    DeadlineIn(40);
    EXPECT_EQ(ca->sbcBeginContentLock(true, false, false), zvrcLockTimeout);
    EXPECT_NE(LastMessage().find(u"\r\r"), LastMessage().rfind(u"\r\rTableName"));
    ASSERT_EQ(b.Context->TransactionCommit(), 0);
    EXPECT_EQ(cb->stcTransLink, nullptr);
    DeadlineIn(5000);
    EXPECT_EQ(ca->sbcBeginContentLock(true, false, false), 0);
    EXPECT_TRUE(ca->stcTransLink->ttlExclusive);
    ASSERT_EQ(a.Context->TransactionRollback(), 0);
    TzvPadlockGuard guard(table->srtTransLinksPadlock);
    EXPECT_EQ(table->srtGrantedCount(), 0);
    EXPECT_EQ(table->srtPendingCount(), 0);
  }
}

TEST_F(TableCursorLockTest, SnapshotTransactionsReadAndNeverWrite) {
  ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
  TzvServerTableCursor* writer = Open(b);
  ASSERT_EQ(writer->sbcBeginContentLock(false, false, false), 0);
  ASSERT_EQ(writer->sbcBeginContentLock(true, false, false), 0);
  ASSERT_EQ(a.Context->TransactionStart(false, true), 0);
  TzvServerTableCursor* reader = Open(a);
  EXPECT_EQ(reader->sbcBeginContentLock(false, false, false), 0); // granted beside the writer
  EXPECT_TRUE(reader->stcTransLink->ttlSnapshot);
  EXPECT_EQ(reader->sbcBeginContentLock(true, false, false), zvrcTableReadOnly);
  EXPECT_EQ(reader->sbcCheckTransactionState(), zvrcTableReadOnly);
}

TEST_F(TableCursorLockTest, StartingWithCursorsLocksTheirTables) {
  TzvServerTableCursor* ca = Open(a);
  TzvServerTableCursor* cb = Open(b);
  ASSERT_EQ(a.Context->TransactionStartWith(false, false, {ca}), 0);
  ASSERT_NE(ca->stcTransLink, nullptr);
  EXPECT_TRUE(ca->stcTransLink->ttlExclusive);
  ASSERT_EQ(a.Context->TransactionRollback(), 0);
  // In a snapshot the lock is shared.
  ASSERT_EQ(a.Context->TransactionStartWith(false, true, {ca}), 0);
  ASSERT_NE(ca->stcTransLink, nullptr);
  EXPECT_FALSE(ca->stcTransLink->ttlExclusive);
  ASSERT_EQ(a.Context->TransactionRollback(), 0);
  // Another context's cursor is refused and nothing is started.
  EXPECT_EQ(a.Context->TransactionStartWith(false, false, {cb}), zvrcInvalidHandle);
  EXPECT_EQ(Trans(a), nullptr);
  // A lock that cannot be had rolls the new level back.
  ASSERT_EQ(b.Context->TransactionStartWith(false, false, {cb}), 0);
  EXPECT_EQ(a.Context->TransactionStart(false, false), 0);
  int32_t level = -1;
  ASSERT_EQ(a.Context->TransactionGetLevel(level), 0);
  // The public operation arms the deadline from the context's time-out; keep it short.
  a.Context->SetTimeout(30);
  EXPECT_EQ(a.Context->TransactionStartWith(false, false, {ca}), zvrcLockTimeout);
  int32_t after = -1;
  ASSERT_EQ(a.Context->TransactionGetLevel(after), 0);
  EXPECT_EQ(after, level);
}

// Sessions on threads of their own: readers whose shared links are granted at once or after a wait behind a writer,
// a writer, and a reader that upgrades its link. Every grant holds (no exclusive link beside another transaction's),
// every request is decided before its deadline, and the table's lists are empty once all transactions ended (a
// granted link freed without the table's padlock must have left the table's lists before).
TEST_F(TableCursorLockTest, ReadersAWriterAndAnUpgraderOnThreadsLeaveTheTableAsTheyCame) {
  constexpr int cReaders = 4;
  constexpr int cReaderRounds = 300;
  constexpr int cWriterRounds = 60;
  std::vector<TzvFakeSession*> sessions;
  std::vector<TUser> users;
  const char16_t* const aliases[cReaders + 2] = {u"S0", u"S1", u"S2", u"S3", u"W", u"U"};
  for (const char16_t* alias : aliases) {
    sessions.push_back(NewSession());
    users.push_back(User(sessions.back(), TzvString(alias)));
  }
  // Under the padlock: whether a granted link of another transaction than aOwn stands beside an exclusive one.
  auto conflicting = [&](TzvServerTransaction* aOwn) {
    TzvPadlockGuard guard(table->srtTransLinksPadlock);
    bool exclusive = false, other = false;
    for (auto* g = table->srtTransLinksGrantedHead; g != nullptr; g = g->ttlTableNext) {
      exclusive = exclusive || g->ttlExclusive;
      other = other || g->Transaction() != aOwn;
    }
    return exclusive && other;
  };
  std::atomic<int> failures{0}, conflicts{0}, waitedGrants{0};
  auto round = [&](const TUser& aUser, TzvServerTableCursor* aCursor, bool aExclusive, bool aUpgrade, bool aCommit) {
    DeadlineIn(10000);
    if (aUser.Context->TransactionStart(false, false) != 0) {
      ++failures;
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    TzvResult r = aCursor->sbcBeginContentLock(aExclusive && !aUpgrade, false, false);
    if (r == 0 && aUpgrade) r = aCursor->sbcBeginContentLock(true, false, false);
    if (r != 0) {
      ++failures;
    } else {
      if (std::chrono::steady_clock::now() - start > std::chrono::microseconds(200)) ++waitedGrants;
      if (conflicting(Trans(aUser))) ++conflicts;
      std::this_thread::sleep_for(std::chrono::microseconds(aExclusive ? 300 : 50));
      if (conflicting(Trans(aUser))) ++conflicts;
    }
    if ((aCommit ? aUser.Context->TransactionCommit() : aUser.Context->TransactionRollback()) != 0) ++failures;
  };
  std::vector<TzvServerTableCursor*> own;
  for (const TUser& u : users)
    own.push_back(zvCreateServerObject<TzvServerTableCursor>(u.Database, table, 5000u, TzvOpenMode::omReadWrite,
                                                             TzvShareMode::smShared, TzvString(), -1, false, false));
  std::vector<std::thread> threads;
  for (int i = 0; i < cReaders; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < cReaderRounds; ++n) round(users[i], own[i], false, false, n % 3 != 0);
    });
  threads.emplace_back([&] {
    for (int n = 0; n < cWriterRounds; ++n) round(users[cReaders], own[cReaders], true, false, n % 2 == 0);
  });
  threads.emplace_back([&] {
    for (int n = 0; n < cWriterRounds; ++n) round(users[cReaders + 1], own[cReaders + 1], true, true, n % 2 != 0);
  });
  EndThreads(threads, failures, conflicts, waitedGrants, own, sessions);
}

// Writers of several sessions on threads of their own, each holding the table for a moment: most wait in the queue
// and are woken by their grants, handed on at each commit or rollback. A writer never runs beside another
// transaction's granted link, none times out, and the table's lists are empty at the end.
TEST_F(TableCursorLockTest, WritersOnThreadsTakeTheTableOneAfterAnotherWhenWokenByTheirGrants) {
  constexpr int cWriters = 4;
  constexpr int cRounds = 40;
  std::vector<TzvFakeSession*> sessions;
  std::vector<TUser> users;
  std::vector<TzvServerTableCursor*> own;
  const char16_t* const aliases[cWriters] = {u"W0", u"W1", u"W2", u"W3"};
  for (const char16_t* alias : aliases) {
    sessions.push_back(NewSession());
    users.push_back(User(sessions.back(), TzvString(alias)));
    own.push_back(zvCreateServerObject<TzvServerTableCursor>(users.back().Database, table, 5000u,
                                                             TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                                             TzvString(), -1, false, false));
  }
  // Under the padlock: whether aOwn's granted link is not the table's only one.
  auto beside = [&](TzvServerTransaction* aOwn) {
    TzvPadlockGuard guard(table->srtTransLinksPadlock);
    int granted = 0;
    bool mine = false;
    for (auto* g = table->srtTransLinksGrantedHead; g != nullptr; g = g->ttlTableNext) {
      ++granted;
      mine = mine || (g->Transaction() == aOwn && g->ttlExclusive);
    }
    return !mine || granted != 1;
  };
  std::atomic<int> failures{0}, conflicts{0}, waitedGrants{0}, inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < cWriters; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < cRounds; ++n) {
        DeadlineIn(10000);
        if (users[i].Context->TransactionStart(false, false) != 0) {
          ++failures;
          continue;
        }
        const auto start = std::chrono::steady_clock::now();
        if (own[i]->sbcBeginContentLock(true, false, false) != 0) {
          ++failures;
        } else {
          if (std::chrono::steady_clock::now() - start > std::chrono::microseconds(200)) ++waitedGrants;
          if (inside.fetch_add(1) != 0) ++conflicts;
          if (beside(Trans(users[i]))) ++conflicts;
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          if (beside(Trans(users[i]))) ++conflicts;
          inside.fetch_sub(1);
        }
        if ((n % 2 == 0 ? users[i].Context->TransactionCommit() : users[i].Context->TransactionRollback()) != 0)
          ++failures;
      }
    });
  EndThreads(threads, failures, conflicts, waitedGrants, own, sessions);
}

// Writers hand the table on while waiters give up around them: short deadlines time waits out as grants arrive, a
// thread fails the requests of the others (the failed byte set and their waits woken, as a failing session's lock
// does) and sessions end with their transactions open, which hands the table on by the forced rollback. A grant may
// land just as its waiter times out, fails or ends its transaction: it must not wake a later wait. Every request
// ends granted (the table alone), with a time-out at its deadline or with the failure; none reports a time-out with
// time left, and the table's lists are empty at the end.
TEST_F(TableCursorLockTest, HandOversSurviveWaitersTimingOutFailingAndSessionsEnding) {
  constexpr int cWriters = 6;
  constexpr int cRounds = 120;
  std::mutex sessionsLock; // the fixture's sessions are made and closed one at a time
  std::vector<TzvFakeSession*> sessions(cWriters);
  std::vector<TUser> users(cWriters);
  std::vector<TzvServerTableCursor*> own(cWriters);
  const char16_t* const aliases[cWriters] = {u"W0", u"W1", u"W2", u"W3", u"W4", u"W5"};
  auto begin = [&](int aI) {
    const std::lock_guard<std::mutex> guard(sessionsLock);
    sessions[aI] = NewSession();
    users[aI] = User(sessions[aI], TzvString(aliases[aI]));
    own[aI] = zvCreateServerObject<TzvServerTableCursor>(users[aI].Database, table, 5000u, TzvOpenMode::omReadWrite,
                                                         TzvShareMode::smShared, TzvString(), -1, false, false);
  };
  for (int i = 0; i < cWriters; ++i)
    begin(i);
  // The failed bytes of the writers' threads: each is set and its waits woken under the writer's mutex, and cleared
  // under it at the start of the writer's round, so no wake outlives the failure it tells of.
  struct TFailure {
    std::mutex Lock;
    bool* Flag = nullptr;
    uint32_t Thread = 0;
  };
  std::vector<TFailure> failure(cWriters);
  std::atomic<int> ready{0}, done{0}, stopped{0};
  std::atomic<int> unexpected{0}, conflicts{0}, early{0}, waitedGrants{0}, timeouts{0}, failed{0}, inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < cWriters; ++i)
    threads.emplace_back([&, i] {
      {
        const std::lock_guard<std::mutex> guard(failure[i].Lock);
        failure[i].Flag = zvGetFailedFlag();
        failure[i].Thread = zvplCurrentThreadId();
      }
      ++ready;
      // A step that failed counts as the request's failure while the failed byte is set.
      auto check = [&](TzvResult aResult) {
        if (aResult == 0) return;
        if (std::atomic_ref<bool>(*failure[i].Flag).load())
          ++failed;
        else
          ++unexpected;
      };
      for (int n = 0; n < cRounds; ++n) {
        {
          const std::lock_guard<std::mutex> guard(failure[i].Lock);
          std::atomic_ref<bool>(*failure[i].Flag).store(false);
        }
        DeadlineIn(10000);
        if (const TzvResult started = users[i].Context->TransactionStart(false, false); started != 0) {
          check(started);
          continue;
        }
        // Every third request may wait long; the others have 6 to 9 ms, so that many waits end at their deadline
        // while the table is handed on.
        DeadlineIn(n % 3 == 0 ? 10000 : 6 + (n + i) % 4);
        const auto start = std::chrono::steady_clock::now();
        const TzvResult r = own[i]->sbcBeginContentLock(true, false, false);
        const int32_t left = zvGetRemainingTime();
        DeadlineIn(10000);
        if (r == 0) {
          if (std::chrono::steady_clock::now() - start > std::chrono::microseconds(200)) ++waitedGrants;
          if (inside.fetch_add(1) != 0) ++conflicts;
          // Now and then a holder keeps the table past the short deadlines of those behind it.
          std::this_thread::sleep_for(std::chrono::microseconds(n % 7 == 0 ? 8000 : 100 * (n % 4)));
          inside.fetch_sub(1);
        } else if (r == zvrcLockTimeout) {
          ++timeouts;
          // A wait is not even begun with 5 ms or less left; a time-out with more left was woken without a grant.
          if (left > 5) ++early;
        } else {
          check(r);
        }
        if (n % 10 == 9) {
          // The session ends with its transaction open: the forced rollback hands the table on.
          own[i]->Free();
          users[i].Context->atcForceRollback();
          {
            const std::lock_guard<std::mutex> guard(sessionsLock);
            sessions[i]->Close();
          }
          begin(i);
          continue;
        }
        check(r == 0 && n % 2 == 0 ? users[i].Context->TransactionCommit() : users[i].Context->TransactionRollback());
      }
      // The thread and its failed byte stay until the failing thread has stopped.
      ++done;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (stopped.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      zvRequestDeadline().Deadline = 0;
      *zvGetFailedFlag() = false;
    });
  std::thread failer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ready.load() < cWriters && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int k = 0; done.load() < cWriters && std::chrono::steady_clock::now() < until; ++k) {
      TFailure& f = failure[k % cWriters];
      {
        const std::lock_guard<std::mutex> guard(f.Lock);
        std::atomic_ref<bool>(*f.Flag).store(true);
        TzvFailureWakeScope::WakeThread(f.Thread);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    stopped = 1;
  });
  failer.join();
  EndThreads(threads, unexpected, conflicts, waitedGrants, own, sessions);
  EXPECT_EQ(done.load(), cWriters);
  EXPECT_EQ(early.load(), 0);
  // For the record: how the requests ended.
  RecordProperty("grants_after_wait", waitedGrants.load());
  RecordProperty("timeouts", timeouts.load());
  RecordProperty("failed", failed.load());
}

// A writer waiting behind another transaction whose request fails meanwhile (its session failed: the failed byte
// set and its wait woken, as the session lock does) leaves the queue refused (the cancelled request's time-out) and
// without a link, although a signal woke it; the holder commits and nothing is left queued.
TEST_F(TableCursorLockTest, AWaitingWriterWokenByItsFailureGetsNoGrant) {
  TzvServerTableCursor* holder = Open(b);
  TzvServerTableCursor* waiter = Open(a);
  ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
  ASSERT_EQ(holder->sbcBeginContentLock(true, false, false), 0);
  std::atomic<bool*> failedFlag{nullptr};
  std::atomic<uint32_t> waiterThread{0};
  std::atomic<TzvResult> result{-1};
  std::thread t([&] {
    DeadlineIn(10000);
    waiterThread = zvplCurrentThreadId();
    failedFlag = zvGetFailedFlag();
    if (a.Context->TransactionStart(false, false) != 0) return;
    result = waiter->sbcBeginContentLock(true, false, false);
    a.Context->TransactionRollback();
    zvRequestDeadline().Deadline = 0;
    *zvGetFailedFlag() = false;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (table->srtPendingCount() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(table->srtPendingCount(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the waiter is asleep on its event
  std::atomic_ref<bool>(*failedFlag.load()).store(true);
  TzvFailureWakeScope::WakeThread(waiterThread);
  t.join();
  EXPECT_EQ(result.load(), zvrcTimeout);
  EXPECT_EQ(waiter->stcTransLink, nullptr);
  EXPECT_EQ(table->srtPendingCount(), 0);
  EXPECT_EQ(table->srtGrantedCount(), 1); // the holder's link alone
  EXPECT_EQ(b.Context->TransactionCommit(), 0);
  EXPECT_EQ(table->srtGrantedCount(), 0);
}

// A cursor whose transaction holds the table's link (shared after a plain read, exclusive after a locked one) reads
// and changes through that link without asking the table again; a level marked failed meanwhile is still answered by
// its state on every read and change through the kept link, and nothing is read or changed. After the rollback the
// link is gone, the record is as stored, and another session's writer gets the table.
TEST_F(TableCursorLockTest, ALinkKeptByAFailedLevelAnswersItsStateToEveryReadAndChange) {
  TzvServerTableCursor* ca = Open(a);
  TzvServerTableCursor* cb = Open(b);
  DeadlineIn(5000);
  std::vector<uint8_t> stored = InsertOne(ca);
  std::vector<uint8_t> read(stored.size());
  struct TCase {
    const char* What;
    TzvLockType LinkRead; // the read that takes the link
    bool Exclusive;
    bool Deadlock; // the level marked deadlocked, else corrupted
    TzvResult Answer;
  };
  const TCase cases[] = {
      {"exclusive link, corrupted level", TzvLockType::zvltWriteLock, true, false, zvrcTransactionCorrupt},
      {"exclusive link, deadlocked level", TzvLockType::zvltWriteLock, true, true, zvrcDeadlock},
      {"shared link, deadlocked level", TzvLockType::zvltNoLock, false, true, zvrcDeadlock},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
    ca->sbcSetToBegin();
    ASSERT_EQ(ca->sbcRecordGetNext(c.LinkRead, read.data()), 0);
    ASSERT_NE(ca->stcTransLink, nullptr);
    ASSERT_EQ(ca->stcTransLink->ttlExclusive, c.Exclusive);
    if (c.LinkRead != TzvLockType::zvltNoLock) { ASSERT_EQ(ca->RecordLockRelease(false, false), 0); }
    if (c.Deadlock)
      Trans(a)->MarkDeadlock();
    else
      Trans(a)->MarkCorrupted();
    for (const TzvLockType lock : {TzvLockType::zvltNoLock, TzvLockType::zvltWriteLock}) {
      SCOPED_TRACE(lock == TzvLockType::zvltNoLock ? "plain read" : "locked read");
      std::fill(read.begin(), read.end(), uint8_t{0});
      EXPECT_EQ(ca->sbcRecordGet(lock, read.data()), c.Answer);
      EXPECT_NE(read, stored) << "nothing was read";
      ca->sbcSetToBegin();
      EXPECT_EQ(ca->sbcRecordGetNext(lock, read.data()), c.Answer);
    }
    std::vector<uint8_t> changed = zvTestCursorRecord(table, 1, "changed");
    EXPECT_EQ(ca->sbcRecordModify(changed.data(), true, nullptr), c.Answer);
    EXPECT_NE(a.Context->TransactionCommit(), 0);
    ASSERT_EQ(a.Context->TransactionRollback(), 0);
    ASSERT_EQ(Trans(a), nullptr);
    EXPECT_EQ(ca->stcTransLink, nullptr);
    ca->sbcSetToBegin();
    ASSERT_EQ(ca->sbcRecordGetNext(TzvLockType::zvltNoLock, read.data()), 0);
    EXPECT_EQ(read, stored);
    // Another session's transaction writes the table at once: nothing of the failed one holds it.
    ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
    DeadlineIn(2000);
    cb->sbcSetToBegin();
    ASSERT_EQ(cb->sbcRecordGetNext(TzvLockType::zvltWriteLock, read.data()), 0);
    EXPECT_EQ(cb->sbcRecordModify(read.data(), true, nullptr), 0);
    ASSERT_EQ(b.Context->TransactionCommit(), 0);
    DeadlineIn(5000);
  }
}

} // namespace
