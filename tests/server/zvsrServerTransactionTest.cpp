// Server transactions and root-table content locks: decisions, queue order, snapshot links, failure reasons,
// waiting, the top-level commit protocol with its failure paths, nested commit and rollback with upgrades, deadlock
// rollback and the transaction report.
#include "zvsrServerTransaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvllBlockedThread.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllExceptionLog.h"
#include "zvplEvent.h"
#include "zvsdFakeSession.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableContentLock.h"
#include "zvsrTableLockContainer.h"
#include "zvsrTestDoubles.h"
#include "zvTestFreeGuard.h"

namespace {

using TLink = TzvServerTransactionLevelTableLink;
using TState = TzvServerTransactionLevelTableLinkState;

// A root table's content side that records what the transactions tell it.
class TTable : public TzvServerRootTableContent {
public:
  explicit TTable(std::vector<std::string>* aLog, std::string aName = "Orders",
                  TzvTableScope aScope = TzvTableScope::tsPersistent)
      : fLog(aLog), fName(std::move(aName)), Scope(aScope) {}
  TzvString srtContentName() override { return zvUtf8ToString(fName); }
  TzvTableScope srtContentScope() override { return Scope; }
  void srtContentEndTransaction(TzvBaseTransaction*) override {
    fLog->push_back("end " + fName);
    if (OnEndTransaction) OnEndTransaction();
  }
  // The engines' state is shared by every transaction: only a transaction that still holds a link on the table may
  // roll it back (another may be writing the table as soon as the link is gone).
  void srtContentRollbackEngines(TzvBaseTransaction* aTrans) override {
    const bool linked = static_cast<TzvServerTransaction*>(aTrans)->stFindLink(this) != nullptr;
    fLog->push_back("engines " + fName + (linked ? "" : " without a link"));
  }
  bool srtContentPrivateTo(const TzvBaseTransaction* aTrans) override { return PrivateTo != nullptr && PrivateTo == aTrans; }

  std::function<void()> OnEndTransaction;
  // The transaction the table answers private to (nil: none).
  const TzvBaseTransaction* PrivateTo = nullptr;

private:
  std::vector<std::string>* fLog;
  std::string fName;

public:
  TzvTableScope Scope;
};

// A cursor as far as links know it.
struct TCursor : TzvServerTransLinkCursor {};

// A journal that runs a callback when the commit prepares it (inside the block commit, after the shared links went
// and while the exclusive tables are held) and can raise there.
class TJournal : public TzvBaseJournalEngine {
public:
  explicit TJournal(std::function<void()> aOnPrepare) : TzvBaseJournalEngine(u"test.n$2"), fOnPrepare(aOnPrepare) {}
  void PrepareJournal() override {
    if (fOnPrepare) fOnPrepare();
  }
  void AddBlock(TzvBaseTransaction*, TzvReadOnlyBlock*) override {}
  void FinalizeJournal() override {}

private:
  std::function<void()> fOnPrepare;
};

class ServerTransactionTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    try {
      TzvTestHeaderFactory::Register();
    } catch (...) {
      // registered by another suite of this program
    }
  }

  void SetUp() override {
    fEngine.Reset(new TzvFakeServerEngine());
    fS1 = zvOpenFakeSession(*fEngine, u"first");
    fS2 = zvOpenFakeSession(*fEngine, u"second");
    fS3 = zvOpenFakeSession(*fEngine, u"third");
  }
  void TearDown() override {
    for (auto& t : fOpen)
      if (*t != nullptr) EndAll(*t);
    fOpen.clear();
    fTables.clear();
    for (auto& f : fFiles)
      fBM->RemoveFile(f.get());
    fFiles.clear();
    zvSetContentLockWriterPriority(true);
    zvFatalExceptionFlag.store(false);
    for (TzvFakeSession* s : {fS1, fS2, fS3})
      s->Free();
    fEngine.Free();
  }

  // A transaction that the fixture rolls back at the end unless the test ended it (and cleared the holder).
  TzvServerTransaction*& NewTrans(TzvObject* aSession, bool aSnapshot = false) {
    fOpen.push_back(std::make_unique<TzvServerTransaction*>(
        new TzvServerTransaction(fBM.get(), aSession, aSnapshot, false, false)));
    return *fOpen.back();
  }
  // Rolls back every level; the transaction frees itself with the last.
  static void EndAll(TzvServerTransaction*& aTrans) {
    while (aTrans != nullptr) {
      const bool last = aTrans->btTransLevelsTail->tlPrev == nullptr && aTrans->btTransLevelsTail->tlNestingCount == 0;
      aTrans->Rollback();
      if (last) aTrans = nullptr;
    }
  }
  static void CommitLast(TzvServerTransaction*& aTrans) {
    aTrans->Commit();
    aTrans = nullptr;
  }
  static TLink* Request(TzvServerTransaction* aTrans, TTable& aTable, bool aExclusive, TLink* aFrom = nullptr,
                        TzvLockFailureReason* aReason = nullptr) {
    return new TLink(aTrans->TopLevel(), &aTable, aExclusive, aFrom, aReason);
  }

  // A new table and a transaction of each session, in the order of the sessions (the fixture ends them as NewTrans).
  struct TTableAndThree {
    TTable& Table;
    TzvServerTransaction*& First;
    TzvServerTransaction*& Second;
    TzvServerTransaction*& Third;
  };
  TTableAndThree TableAndThreeTrans() {
    TTable& table = NewTable();
    // A braced list is evaluated from left to right: the transactions are made in session order.
    return {table, NewTrans(fS1), NewTrans(fS2), NewTrans(fS3)};
  }

  // A registered disk file of two blocks; block 1 is filled with aFill after its header.
  TzvMemoryBlockFile* NewFile(uint8_t aFill) {
    auto file = std::make_unique<TzvMemoryBlockFile>(fBM.get(), u"/data/t.dat");
    file->PutBlock(0, zvTestHeaderImage(TzvBlockSize::zvbs4k, 2, 47500));
    file->PutBlock(1, zvTestBlockImage(file->BlockBytes(), 1, aFill));
    TzvReleaseMethod release;
    PzvBlock block = nullptr;
    bool readOnly = false;
    EXPECT_EQ(fBM->AddFile(file.get(), nullptr, {}, false, release, block, readOnly), 0);
    release(block);
    fFiles.push_back(std::move(file));
    return fFiles.back().get();
  }
  // A table that lives until the transactions of the test have ended.
  TTable& NewTable(std::string aName = "Orders", TzvTableScope aScope = TzvTableScope::tsPersistent) {
    fTables.push_back(std::make_unique<TTable>(&fLog, std::move(aName), aScope));
    return *fTables.back();
  }
  uint8_t Committed(TzvMemoryBlockFile* aFile) { return zvReadBlockCopy(fBM.get(), aFile, nullptr, 1)[100]; }
  // The last file NewFile made, its failures cleared and its blocks written, leaves the cache; the log is cleared.
  void DropLastFile() {
    TzvMemoryBlockFile* file = fFiles.back().get();
    file->fiFlushFailed = false;
    file->FailSync = false;
    file->FlushFile(false, nullptr);
    fBM->RemoveFile(file);
    fFiles.pop_back();
    fLog.clear();
  }
  // aTrans reads aRead (a shared link) and links aOther (exclusively where asked); a transaction of the second
  // session waits to write aRead. The waiting writer's link.
  TLink* ReadBesideAWaitingWriter(TzvServerTransaction* aTrans, TTable& aRead, TTable& aOther, bool aOtherExclusive) {
    Request(aTrans, aRead, false);
    Request(aTrans, aOther, aOtherExclusive);
    TLink* writer = Request(NewTrans(fS2), aRead, true);
    EXPECT_EQ(writer->State(), TState::ttlsPending);
    return writer;
  }

  std::vector<std::string> fLog;
  std::unique_ptr<TzvBufferManager> fBM = std::make_unique<TzvBufferManager>(u"/tmp");
  TzvFreeGuard<TzvFakeServerEngine> fEngine;
  TzvFakeSession* fS1 = nullptr;
  TzvFakeSession* fS2 = nullptr;
  TzvFakeSession* fS3 = nullptr;
  std::vector<std::unique_ptr<TzvServerTransaction*>> fOpen;
  std::vector<std::unique_ptr<TzvMemoryBlockFile>> fFiles;
  std::vector<std::unique_ptr<TTable>> fTables;
  // Cursors outlive the links they work under.
  TCursor fC1, fC2;
};

// ---- deciding requests ---------------------------------------------------------------------------------------------

TEST_F(ServerTransactionTest, CheckConflictDecidesByGrantedLinksAndSessions) {
  struct THolder {
    int Session; // index into the sessions; -1: a transaction without an owning session
    bool Exclusive;
  };
  struct TCase {
    const char* Name;
    std::vector<THolder> Holders; // requested in order, each by a transaction of its own
    int Session;
    bool Exclusive;
    int UpgradeOf; // index of a holder whose link (and transaction) the request upgrades, -1 for none
    TState Expected;
    bool SameSession;
  };
  const TCase cases[] = {
      {"nothing granted", {}, 0, true, -1, TState::ttlsGranted, false},
      {"upgrade of the only granted link", {{0, false}}, 0, true, 0, TState::ttlsGranted, false},
      {"exclusive against another transaction of the same session",
       {{0, false}},
       0,
       true,
       -1,
       TState::ttlsFailed,
       true},
      {"exclusive against another session", {{1, false}}, 0, true, -1, TState::ttlsPending, false},
      {"upgrade against another session's shared link",
       {{0, false}, {1, false}},
       0,
       true,
       0,
       TState::ttlsPendingUpgrade,
       false},
      {"shared behind a granted exclusive", {{1, true}}, 0, false, -1, TState::ttlsPending, false},
      {"shared next to shared", {{1, false}}, 0, false, -1, TState::ttlsGranted, false},
      // Writer priority (the default): a new reader queues behind a waiting writer.
      {"shared while an exclusive request queues", {{1, false}, {2, true}}, 0, false, -1, TState::ttlsPending, false},
      {"exclusive without an owning session waits", {{1, false}}, -1, true, -1, TState::ttlsPending, false},
  };
  TzvObject* sessions[] = {fS1, fS2, fS3};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTable& table = NewTable();
    std::vector<TzvServerTransaction*> holders;
    std::vector<TLink*> links;
    for (const THolder& h : c.Holders) {
      TzvServerTransaction*& t = NewTrans(h.Session >= 0 ? sessions[h.Session] : nullptr);
      holders.push_back(t);
      links.push_back(Request(t, table, h.Exclusive));
    }
    TzvServerTransaction* trans =
        c.UpgradeOf >= 0 ? holders[c.UpgradeOf] : NewTrans(c.Session >= 0 ? sessions[c.Session] : nullptr);
    TzvLockFailureReason reason;
    TLink* link = Request(trans, table, c.Exclusive, c.UpgradeOf >= 0 ? links[c.UpgradeOf] : nullptr, &reason);
    EXPECT_EQ(link->State(), c.Expected);
    EXPECT_EQ(reason.SameSession, c.SameSession);
    if (c.Session < 0 || c.Expected == TState::ttlsGranted) {
      EXPECT_EQ(reason.Count(), 0) << "no reason without a session or a conflict";
    }
    if (c.Expected == TState::ttlsFailed || c.Expected == TState::ttlsPendingUpgrade) link->Free();
    for (auto& t : fOpen)
      if (*t != nullptr) EndAll(*t);
    fOpen.clear();
    EXPECT_EQ(table.srtGrantedCount() + table.srtPendingCount(), 0);
  }
}

TEST_F(ServerTransactionTest, QueueIsServedStrictlyInOrder) {
  auto [table, t1, t2, t3] = TableAndThreeTrans();
  Request(t1, table, true);
  TLink* writer = Request(t2, table, true);
  TLink* reader = Request(t3, table, false);
  ASSERT_EQ(writer->State(), TState::ttlsPending);
  ASSERT_EQ(reader->State(), TState::ttlsPending);

  EndAll(t1); // the writer is decided first and the reader waits behind it
  EXPECT_EQ(writer->State(), TState::ttlsGranted);
  EXPECT_EQ(reader->State(), TState::ttlsPending);
  EndAll(t2);
  EXPECT_EQ(reader->State(), TState::ttlsGranted);
}

TEST_F(ServerTransactionTest, PendingUpgradeIsProcessedAlone) {
  auto [table, t1, t2, t3] = TableAndThreeTrans();
  TLink* shared = Request(t1, table, false);
  Request(t2, table, false);
  TLink* writer = Request(t3, table, true);
  TLink* upgrade = Request(t1, table, true, shared);
  ASSERT_EQ(upgrade->State(), TState::ttlsPendingUpgrade);
  ASSERT_EQ(writer->State(), TState::ttlsPending);

  EndAll(t2); // grants the upgrade on this thread, as another session's release would on its own
  EXPECT_EQ(upgrade->State(), TState::ttlsGranted);
  EXPECT_EQ(writer->State(), TState::ttlsPending);
  EXPECT_EQ(t1->stFindLink(&table), shared) << "the owner takes the upgrade over when its wait ends";
  EXPECT_EQ(upgrade->WaitFor(), 0);
  EXPECT_EQ(t1->stFindLink(&table), upgrade);
  EXPECT_EQ(t1->TopLevel()->stlLinkCount(), 1) << "the shared link of the same level is gone";
  EXPECT_EQ(table.srtGrantedCount(), 1) << "the converted link left the table";
  EndAll(t1);
  EXPECT_EQ(writer->State(), TState::ttlsGranted);
}

TEST_F(ServerTransactionTest, AnUpgradeGrantedButGivenUpLeavesTheSharedLinkHoldingTheTable) {
  TTable& table = NewTable();
  TzvServerTransaction*& t1 = NewTrans(fS1);
  TzvServerTransaction*& t2 = NewTrans(fS2);
  TLink* shared = Request(t1, table, false);
  Request(t2, table, false);
  TLink* upgrade = Request(t1, table, true, shared);
  ASSERT_EQ(upgrade->State(), TState::ttlsPendingUpgrade);
  EndAll(t2);
  ASSERT_EQ(upgrade->State(), TState::ttlsGranted);
  upgrade->Free(); // the owner gave up at its deadline just as the grant came
  EXPECT_EQ(shared->ttlConvertTo, nullptr);
  EXPECT_EQ(table.srtGrantedCount(), 1);
  EXPECT_EQ(t1->stFindLink(&table), shared);
  TzvServerTransaction*& t3 = NewTrans(fS3);
  EXPECT_EQ(Request(t3, table, true)->State(), TState::ttlsPending) << "the shared link still holds the table";
  EndAll(t1);
  EXPECT_EQ(table.srtGrantedCount(), 1) << "the writer took over";
}

TEST_F(ServerTransactionTest, SnapshotLinkIsGrantedAtOnceBesideAnExclusiveHolder) {
  struct TCase {
    TzvTableScope Scope;
    TState Expected;
    bool Snapshot;
  };
  const TCase cases[] = {
      {TzvTableScope::tsPersistent, TState::ttlsGranted, true},
      {TzvTableScope::tsTempGlobal, TState::ttlsGranted, true},
      // A result set of no name is read through the ordinary queue.
      {TzvTableScope::tsTempUnnamed, TState::ttlsPending, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Scope));
    TTable& table = NewTable("Orders", c.Scope);
    TzvServerTransaction*& writer = NewTrans(fS1);
    Request(writer, table, true);
    TzvServerTransaction*& snapshot = NewTrans(fS2, true);
    TLink* link = Request(snapshot, table, c.Snapshot);
    EXPECT_EQ(link->State(), c.Expected);
    EXPECT_EQ(link->ttlSnapshot, c.Snapshot);
    EXPECT_FALSE(c.Snapshot && link->ttlExclusive) << "snapshot links are shared";
    EXPECT_EQ(table.srtSnapshotGrantedCount(), c.Snapshot ? 1 : 0);
    EndAll(snapshot);
    EndAll(writer);
    EXPECT_EQ(table.srtGrantedCount() + table.srtPendingCount() + table.srtSnapshotGrantedCount(), 0);
  }
}

TEST_F(ServerTransactionTest, WriterPriorityHoldsNewReadersBackButNotTheWritersOwnBlocker) {
  zvSetContentLockWriterPriority(true);
  auto [table, t1, t2, t3] = TableAndThreeTrans();
  Request(t1, table, false);
  TLink* writer = Request(t2, table, true);
  ASSERT_EQ(writer->State(), TState::ttlsPending);
  TzvLockFailureReason reason;
  TLink* reader = Request(t3, table, false, nullptr, &reason);
  EXPECT_EQ(reader->State(), TState::ttlsPending) << "a new reader waits behind the pending writer";
  ASSERT_GE(reason.Count(), 1);
  EXPECT_NE(reason.Strings(0).find(u"a conflicting exclusive transaction lock."), TzvString::npos);

  // The writer waits for t1: a further read of t1 (a nested level) must not wait behind it.
  t1->StartNested(true);
  TLink* own = Request(t1, table, false);
  EXPECT_EQ(own->State(), TState::ttlsGranted);

  EndAll(t1);
  EXPECT_EQ(writer->State(), TState::ttlsGranted);
  EXPECT_EQ(reader->State(), TState::ttlsPending);
  EndAll(t2);
  EXPECT_EQ(reader->State(), TState::ttlsGranted);

  zvSetContentLockWriterPriority(false);
  TzvServerTransaction*& t4 = NewTrans(fS1);
  TzvServerTransaction*& t5 = NewTrans(fS2);
  TLink* writer2 = Request(t4, table, true);
  ASSERT_EQ(writer2->State(), TState::ttlsPending);
  EXPECT_EQ(Request(t5, table, false)->State(), TState::ttlsGranted) << "without priority readers pass a pending writer";
}

TEST_F(ServerTransactionTest, WriterPriorityCountsAPendingUpgradeAsTheWriterAheadButNotForItsBlockers) {
  zvSetContentLockWriterPriority(true);
  auto [table, t1, t2, t3] = TableAndThreeTrans();
  TLink* shared = Request(t1, table, false);
  Request(t2, table, false);
  TLink* upgrade = Request(t1, table, true, shared);
  ASSERT_EQ(upgrade->State(), TState::ttlsPendingUpgrade);
  // Nothing in the queue: the upgrade alone is the writer ahead.
  TLink* reader = Request(t3, table, false);
  EXPECT_EQ(reader->State(), TState::ttlsPending) << "a new reader waits behind the pending upgrade";
  // t2 holds the link the upgrade waits for: a further read of t2 passes.
  t2->StartNested(true);
  EXPECT_EQ(Request(t2, table, false)->State(), TState::ttlsGranted);
  EndAll(t2);
  ASSERT_EQ(upgrade->State(), TState::ttlsGranted);
  EXPECT_EQ(upgrade->WaitFor(), 0);
  EXPECT_EQ(reader->State(), TState::ttlsPending) << "the upgraded writer holds the table";
  EndAll(t1);
  EXPECT_EQ(reader->State(), TState::ttlsGranted);
  EndAll(t3);
  EXPECT_EQ(table.srtGrantedCount() + table.srtPendingCount(), 0);
}

TEST_F(ServerTransactionTest, ARequestThatGivesUpLetsTheQueueBehindItMove) {
  zvSetContentLockWriterPriority(true);
  auto [table, reader, writer, late] = TableAndThreeTrans();
  Request(reader, table, false);
  TLink* pendingWriter = Request(writer, table, true);
  TLink* heldBack = Request(late, table, false);
  ASSERT_EQ(heldBack->State(), TState::ttlsPending);
  // The writer's time-out: its cursor frees the request.
  pendingWriter->Free();
  EXPECT_EQ(heldBack->State(), TState::ttlsGranted) << "not left waiting for its own deadline";
}

// ---- failure reasons -----------------------------------------------------------------------------------------------

TEST_F(ServerTransactionTest, FailureReasonTexts) {
  const TzvString custom = zveCustomInfo(u"LockError.Type", u"transaction");
  auto infos = [&](bool aRequest, bool aConflict, bool aMultiple) {
    return custom + zveCustomInfo(u"LockError.RequestExclusive", aRequest ? u"1" : u"0") +
           zveCustomInfo(u"LockError.ConflictExclusive", aConflict ? u"1" : u"0") +
           zveCustomInfo(u"LockError.ConflictMultiple", aMultiple ? u"1" : u"0");
  };
  struct TCase {
    const char* Name;
    std::vector<std::pair<int, bool>> Holders; // (session index or -1, exclusive)
    int Session;
    bool Exclusive;
    bool Upgrade; // upgrades the first holder's link
    TzvString Line1;
    TzvString Line3;
    bool SameSession;
  };
  const TzvString sameSession = zveCustomInfo(u"LockError.SameSession", u"1");
  const TzvString unknown =
      u"The conflict occurred with an unknown session." + zveCustomInfo(u"LockError.UnknownSession", u"1");
  const TCase cases[] = {
      {"one conflicting shared lock",
       {{1, false}},
       0,
       true,
       false,
       u"The requested exclusive transaction lock for table \"Orders\" could not be granted due to a conflicting "
       u"shared transaction lock." +
           infos(true, false, false),
       u"The conflict occurred with the following session:",
       false},
      {"several conflicting shared locks",
       {{1, false}, {2, false}},
       0,
       true,
       false,
       u"The requested exclusive transaction lock for table \"Orders\" could not be granted due to multiple "
       u"conflicting shared locks." +
           infos(true, false, true),
       u"One of the conflicting Sessions is:",
       false},
      {"an upgrade blocked by one other reader",
       {{0, false}, {1, false}},
       0,
       true,
       true,
       u"The requested exclusive transaction lock upgrade for table \"Orders\" could not be granted due to a "
       u"conflicting shared transaction lock." +
           infos(true, false, false),
       u"The conflict occurred with the following session:",
       false},
      {"a shared request behind a writer",
       {{1, true}},
       0,
       false,
       false,
       u"The requested shared transaction lock for table \"Orders\" could not be granted due to a conflicting "
       u"exclusive transaction lock." +
           infos(false, true, false),
       u"The conflict occurred with the following session:",
       false},
      {"own session",
       {{0, false}},
       0,
       true,
       false,
       u"The requested exclusive transaction lock for table \"Orders\" could not be granted due to a conflicting "
       u"shared transaction lock." +
           infos(true, false, false),
       sameSession,
       true},
      {"a holder without a session",
       {{-1, true}},
       0,
       false,
       false,
       u"The requested shared transaction lock for table \"Orders\" could not be granted due to a conflicting "
       u"exclusive transaction lock." +
           infos(false, true, false),
       unknown,
       false},
  };
  TzvObject* sessions[] = {fS1, fS2, fS3};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTable& table = NewTable();
    std::vector<TzvServerTransaction*> trans;
    std::vector<TLink*> links;
    for (auto [session, exclusive] : c.Holders) {
      trans.push_back(NewTrans(session >= 0 ? sessions[session] : nullptr));
      links.push_back(Request(trans.back(), table, exclusive));
    }
    TzvServerTransaction* t = c.Upgrade ? trans[0] : NewTrans(sessions[c.Session]);
    TzvLockFailureReason reason;
    TLink* link = Request(t, table, c.Exclusive, c.Upgrade ? links[0] : nullptr, &reason);
    ASSERT_EQ(reason.Count(), 3);
    EXPECT_EQ(reason.Strings(0), c.Line1);
    EXPECT_EQ(reason.Strings(1), u"");
    EXPECT_EQ(reason.Strings(2), c.Line3);
    EXPECT_EQ(reason.SameSession, c.SameSession);
    EXPECT_EQ(link->ttlReason, nullptr) << "a reason is written once";
    if (link->State() == TState::ttlsFailed || link->State() == TState::ttlsPendingUpgrade) link->Free();
    for (auto& h : fOpen)
      if (*h != nullptr) EndAll(*h);
    fOpen.clear();
  }
}

TEST_F(ServerTransactionTest, FailureReasonWithoutConflictAndOnceOnly) {
  TTable& table = NewTable();
  TzvServerTransaction*& t1 = NewTrans(fS1);
  TzvServerTransaction*& t2 = NewTrans(fS2);
  Request(t1, table, true);
  TzvLockFailureReason reason;
  TLink* link = Request(t2, table, false, nullptr, &reason);
  ASSERT_EQ(reason.Count(), 3);
  reason.Add(u"kept");
  {
    TzvPadlockGuard guard(table.srtTransLinksPadlock);
    EXPECT_EQ(table.srtCheckConflict(link), TzvContentLockDecision::cldWait);
  }
  EXPECT_EQ(reason.Count(), 4) << "the second decision writes nothing";

  TzvLockFailureReason none;
  link->ttlReason = &none;
  table.srtSetLockFailureReason(link, nullptr);
  ASSERT_EQ(none.Count(), 3);
  EXPECT_EQ(none.Strings(0), u"The requested shared transaction lock for table \"Orders\" could not be granted." +
                                 zveCustomInfo(u"LockError.Type", u"transaction") +
                                 zveCustomInfo(u"LockError.RequestExclusive", u"0"));
  EXPECT_EQ(none.Strings(2),
            u"The conflict occurred with an unknown session." + zveCustomInfo(u"LockError.UnknownSession", u"1"));
}

TEST_F(ServerTransactionTest, OtherSessionsDescriptionOnlyWhereDisclosureAllows) {
  TTable& table = NewTable();
  TzvServerTransaction*& t1 = NewTrans(fS2);
  Request(t1, table, true);
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    const TzvLockDisclosureProc previous = zvSetLockDisclosure(
        allow ? static_cast<TzvLockDisclosureProc>([](TzvAbstractSession*, TzvAbstractSession*) { return true; })
              : nullptr);
    TzvServerTransaction*& t = NewTrans(fS1);
    TzvLockFailureReason reason;
    Request(t, table, false, nullptr, &reason);
    zvSetLockDisclosure(previous);
    EXPECT_EQ(reason.Count() > 3, allow);
    if (allow) {
      EXPECT_NE(reason.Text().find(u"Username: second"), TzvString::npos);
    }
    EndAll(t);
  }
}

// ---- waiting -------------------------------------------------------------------------------------------------------

TEST_F(ServerTransactionTest, WaitForWithoutEnoughTimeDoesNotWait) {
  TzvFakeTickCount ticks;
  TTable& table = NewTable();
  TzvServerTransaction*& t1 = NewTrans(fS1);
  TzvServerTransaction*& t2 = NewTrans(fS2);
  Request(t1, table, true);
  TLink* link = Request(t2, table, true);
  link->ttlPrepareWait();
  ASSERT_NE(link->ttlEvent, nullptr);
  struct TCase {
    int64_t Timeout; // 0: no deadline
  };
  for (TCase c : {TCase{0}, TCase{1}, TCase{5}}) {
    SCOPED_TRACE(c.Timeout);
    zvRequestDeadline() = TzvRequestDeadline();
    if (c.Timeout > 0) zvSetTimeout(static_cast<uint32_t>(c.Timeout), true);
    EXPECT_EQ(link->WaitFor(), zvrcLockTimeout);
    EXPECT_NE(link->ttlEvent, nullptr) << "nothing was waited for";
  }
  zvRequestDeadline() = TzvRequestDeadline();
  EXPECT_EQ(Request(NewTrans(fS3), NewTable("Free"), false)->WaitFor(), 0) << "granted needs no wait";
}

TEST_F(ServerTransactionTest, WaitForEndsWithTheGrantOrTheDeadline) {
  TTable& table = NewTable();
  TzvServerTransaction*& holder = NewTrans(fS1);
  Request(holder, table, true);
  TzvServerTransaction*& waiter = NewTrans(fS2);
  TLink* link = Request(waiter, table, false);
  link->ttlPrepareWait();

  std::atomic<uint32_t> tid{0};
  std::atomic<TzvResult> result{-1};
  std::thread thread([&] {
    tid = zvplCurrentThreadId();
    zvSetTimeout(20000, true);
    result = link->WaitFor();
    zvRequestDeadline() = TzvRequestDeadline();
  });
  zvTestWaitUntilBlocked(tid);
  EndAll(holder);
  thread.join();
  EXPECT_EQ(result.load(), 0);

  // A wait that times out frees the event: later waits return at once.
  TzvServerTransaction*& other = NewTrans(fS3);
  TLink* late = Request(other, table, true);
  late->ttlPrepareWait();
  zvSetTimeout(60, true);
  EXPECT_EQ(late->WaitFor(), zvrcLockTimeout);
  EXPECT_EQ(late->ttlEvent, nullptr);
  zvSetTimeout(20000, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(late->WaitFor(), zvrcLockTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  zvRequestDeadline() = TzvRequestDeadline();
}

// ---- top-level commit ----------------------------------------------------------------------------------------------

TEST_F(ServerTransactionTest, CommitReleasesReadersFirstAndHoldsWritersThroughTheBlockCommit) {
  TzvMemoryBlockFile* file = NewFile(0x11);
  TTable& read = NewTable("Read");
  TTable& written = NewTable("Written");
  TzvServerTransaction*& trans = NewTrans(fS1);
  TLink* waitingWriter = ReadBesideAWaitingWriter(trans, read, written, true);
  zvWriteBlockFill(fBM.get(), file, trans, 1, 0x22);

  // Inside the block commit: the reader's table is free again, the written table is held.
  std::atomic<uint32_t> readerTid{0};
  std::atomic<int> seen{-1};
  std::atomic<bool> readerDone{false};
  std::thread reader;
  bool commitPadlockFreeInside = true;
  trans->btJournal = new TJournal([&] {
    EXPECT_EQ(waitingWriter->State(), TState::ttlsGranted) << "shared links go before the block commit";
    EXPECT_EQ(written.srtContentPortal.WriterID(), zvplCurrentThreadId());
    std::thread probe([&] { commitPadlockFreeInside = written.srtCommitPadlockFree(); });
    probe.join();
    reader = std::thread([&] {
      readerTid = zvplCurrentThreadId();
      written.srtContentPortal.BeginRead();
      seen = Committed(file);
      written.srtContentPortal.EndRead();
      readerDone = true;
    });
    zvTestWaitUntilBlocked(readerTid);
    EXPECT_FALSE(readerDone.load()) << "a reader outside transactions waits for the commit";
  });
  written.OnEndTransaction = [&] {
    EXPECT_EQ(fLog.size(), 1u);
    EXPECT_EQ(written.srtContentPortal.WriterID(), zvplCurrentThreadId()) << "the portal is left after the end";
  };
  CommitLast(trans);
  reader.join();
  EXPECT_FALSE(commitPadlockFreeInside);
  EXPECT_EQ(seen.load(), 0x22) << "the reader sees the committed state, never a half";
  EXPECT_EQ(fLog, (std::vector<std::string>{"end Written"}));
  EXPECT_TRUE(written.srtCommitPadlockFree());
  EXPECT_EQ(written.srtContentPortal.PortalCount(), TzvInternalReadWritePortal::zvPortalFree);
  EXPECT_EQ(written.srtGrantedCount(), 0);
  EXPECT_EQ(read.srtGrantedCount(), 1) << "only the waiting writer holds the read table";
  EXPECT_EQ(Committed(file), 0x22);
  EXPECT_NE(std::find(file->Written.begin(), file->Written.end(), 1u), file->Written.end());
}

// A written table that only the committing transaction reaches (a statement's refilled result) keeps out no reader
// and waits for no commit: its commit takes neither the table's commit padlock nor its portal, yet ends the
// transaction in its lock containers and gives its link back like any written table. A table private to another
// transaction, and every other written table, is held through the block commit as before.
TEST_F(ServerTransactionTest, ATablePrivateToTheCommitIsNotHeldThroughTheBlockCommit) {
  TzvMemoryBlockFile* file = NewFile(0x11);
  TTable& read = NewTable("Read");
  TTable& written = NewTable("Written");
  TTable& result = NewTable("Result", TzvTableScope::tsTempUnnamed);
  TTable& elsewhere = NewTable("Elsewhere", TzvTableScope::tsTempUnnamed);
  TzvServerTransaction*& trans = NewTrans(fS1);
  TzvServerTransaction*& other = NewTrans(fS2);
  result.PrivateTo = trans;
  elsewhere.PrivateTo = other;
  Request(trans, read, false);
  Request(trans, written, true);
  Request(trans, result, true);
  Request(trans, elsewhere, true);
  zvWriteBlockFill(fBM.get(), file, trans, 1, 0x22);

  bool resultPadlockFree = false, elsewherePadlockFree = true;
  trans->btJournal = new TJournal([&] {
    EXPECT_EQ(written.srtContentPortal.WriterID(), zvplCurrentThreadId());
    EXPECT_EQ(elsewhere.srtContentPortal.WriterID(), zvplCurrentThreadId()) << "private to another transaction";
    // Its portal is free: a reader outside transactions (there is none) would pass.
    EXPECT_EQ(result.srtContentPortal.PortalCount(), TzvInternalReadWritePortal::zvPortalFree);
    std::thread probe([&] {
      resultPadlockFree = result.srtCommitPadlockFree();
      elsewherePadlockFree = elsewhere.srtCommitPadlockFree();
    });
    probe.join();
  });
  CommitLast(trans);
  EXPECT_TRUE(resultPadlockFree);
  EXPECT_FALSE(elsewherePadlockFree);
  EXPECT_EQ(fLog, (std::vector<std::string>{"end Written", "end Result", "end Elsewhere"}));
  for (TTable* t : {&read, &written, &result, &elsewhere}) {
    SCOPED_TRACE(zvStringToUtf8(t->srtContentName()));
    EXPECT_EQ(t->srtGrantedCount(), 0);
    EXPECT_TRUE(t->srtCommitPadlockFree());
    EXPECT_EQ(t->srtContentPortal.PortalCount(), TzvInternalReadWritePortal::zvPortalFree);
  }
  EXPECT_EQ(Committed(file), 0x22);

  // The next transaction of the other session takes the private table at once: nothing of the commit stayed on it.
  TLink* next = Request(other, result, true);
  EXPECT_EQ(next->State(), TState::ttlsGranted);
}

// A commit that holds no table exclusively (a statement's read, its result private to it) gives every link back
// before the cache commits, as any commit gives back its shared links; copies it made of blocks are still committed
// and written, a failure before any block changed leaves the transaction marked for the rollback, and a commit that
// changed nothing is refused after a fatal error and counted like any other.
TEST_F(ServerTransactionTest, ACommitHoldingNoTableGivesItsLinksBackFirstAndCommitsItsCopies) {
  enum class TKind { kRead, kCopies, kFatalRead, kFailedBlockCommit };
  struct TCase {
    const char* Name;
    TKind Kind;
    TzvResult Code; // 0: the commit passes
  };
  const TCase cases[] = {
      {"reads only", TKind::kRead, 0},
      {"reads and copies of a file", TKind::kCopies, 0},
      {"reads after a fatal error", TKind::kFatalRead, zvrcTransactionCorrupt},
      {"copies whose block commit fails", TKind::kFailedBlockCommit, zvrcTransactionCorrupt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvMemoryBlockFile* file = NewFile(0x11);
    TTable& a = NewTable("A");
    TTable& b = NewTable("B");
    TzvServerTransaction*& trans = NewTrans(fS1);
    TLink* waitingWriter = ReadBesideAWaitingWriter(trans, a, b, false);
    const bool copies = c.Kind == TKind::kCopies || c.Kind == TKind::kFailedBlockCommit;
    bool grantedInside = false;
    if (copies) zvWriteBlockFill(fBM.get(), file, trans, 1, 0x22);
    if (c.Kind == TKind::kCopies) {
      // Called inside the block commit: the links are gone by then.
      trans->btJournal = new TJournal([&] { grantedInside = waitingWriter->State() == TState::ttlsGranted; });
    }
    if (c.Kind == TKind::kFailedBlockCommit) {
      // An earlier write-back failed and writing the file again fails too: the commit changes no block.
      file->fiFlushFailed = true;
      file->FailSync = true;
    }
    if (c.Kind == TKind::kFatalRead) zvFatalExceptionFlag.store(true);
    const int64_t commits = fBM->TransCommitCount();
    TzvResult code = 0;
    try {
      trans->Commit();
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    }
    zvFatalExceptionFlag.store(false);
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(waitingWriter->State(), TState::ttlsGranted) << "the writer behind the read is served";
    EXPECT_EQ(a.srtGrantedCount(), 1);
    EXPECT_EQ(b.srtGrantedCount(), 0);
    EXPECT_TRUE(fLog.empty()) << "a shared link ends nothing in the table's lock containers";
    if (c.Kind == TKind::kCopies) {
      EXPECT_TRUE(grantedInside) << "the links go before the block commit";
    }
    if (code == 0) {
      trans = nullptr;
      EXPECT_EQ(fBM->TransCommitCount(), commits + 1);
    } else {
      EXPECT_EQ(trans->TopLevel()->stlLinkCount(), 0);
      EXPECT_TRUE(trans->stTableLinks.empty());
    }
    switch (c.Kind) {
    case TKind::kRead:
    case TKind::kFatalRead:
      EXPECT_EQ(Committed(file), 0x11);
      break;
    case TKind::kCopies:
      EXPECT_EQ(Committed(file), 0x22);
      EXPECT_NE(std::find(file->Written.begin(), file->Written.end(), 1u), file->Written.end())
          << "the commit's copies are written back";
      break;
    case TKind::kFailedBlockCommit:
      EXPECT_NE(trans->CheckState(), 0) << "marked for the caller's rollback";
      break;
    }
    if (trans != nullptr) EndAll(trans);
    EXPECT_EQ(Committed(file), c.Kind == TKind::kCopies ? 0x22 : 0x11);
    DropLastFile();
  }
}

TEST_F(ServerTransactionTest, FailedCommitReleasesEveryTableAndPassesOn) {
  enum class TFault { fJournal, fBlockCommit, fFlush };
  struct TCase {
    const char* Name;
    TFault Fault;
    TzvResult Code;
    // B is private to the committing transaction: its commit takes neither its padlock nor its portal, and the
    // failure must not give back what it never took.
    bool PrivateB;
  };
  const TCase cases[] = {
      {"journal", TFault::fJournal, zvrcRecordLocked, false},
      {"block commit", TFault::fBlockCommit, zvrcTransactionCorrupt, false},
      {"flush", TFault::fFlush, zvrcTransactionCorrupt, false},
      {"journal, B private", TFault::fJournal, zvrcRecordLocked, true},
      {"block commit, B private", TFault::fBlockCommit, zvrcTransactionCorrupt, true},
      {"flush, B private", TFault::fFlush, zvrcTransactionCorrupt, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvMemoryBlockFile* file = NewFile(0x11);
    TTable& a = NewTable("A");
    TTable& b = NewTable("B", TzvTableScope::tsTempUnnamed);
    TzvServerTransaction*& trans = NewTrans(fS1);
    if (c.PrivateB) b.PrivateTo = trans;
    Request(trans, a, true);
    Request(trans, b, true);
    TzvServerTransaction*& other = NewTrans(fS2);
    TLink* waiting = Request(other, a, false);
    zvWriteBlockFill(fBM.get(), file, trans, 1, 0x22);
    switch (c.Fault) {
    case TFault::fJournal:
      trans->btJournal = new TJournal([] { throw EzvBaseException(zvrcRecordLocked); });
      break;
    case TFault::fBlockCommit:
      // An earlier write-back failed and writing the file again fails too.
      file->fiFlushFailed = true;
      file->FailSync = true;
      break;
    case TFault::fFlush:
      trans->btJournal = new TJournal([] { zvFatalExceptionFlag.store(true); });
      break;
    }
    try {
      trans->Commit();
      ADD_FAILURE() << "the commit passed";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), c.Code);
    }
    zvFatalExceptionFlag.store(false);
    for (TTable* t : {&a, &b}) {
      EXPECT_TRUE(t->srtCommitPadlockFree());
      EXPECT_EQ(t->srtContentPortal.PortalCount(), TzvInternalReadWritePortal::zvPortalFree);
    }
    // Both tables ended the transaction in their lock containers, held through the commit or not.
    EXPECT_EQ(std::count(fLog.begin(), fLog.end(), "end B"), std::count(fLog.begin(), fLog.end(), "end A"));
    EXPECT_GE(std::count(fLog.begin(), fLog.end(), "end B"), 1);
    EXPECT_EQ(trans->TopLevel()->stlLinkCount(), 0);
    EXPECT_TRUE(trans->stTableLinks.empty());
    EXPECT_EQ(b.srtGrantedCount(), 0);
    EXPECT_EQ(waiting->State(), TState::ttlsGranted) << "the waiter behind the freed link is served";
    EndAll(trans);
    EndAll(other);
    DropLastFile();
  }
}

// A commit lists the tables it holds as it takes them; beyond a few the list grows. When that growth fails, no table
// stays taken (each one taken before is given back, the one being listed was never taken), the commit is rolled back
// while its links still hold the tables, and the other session reads and writes every table afterwards.
TEST_F(ServerTransactionTest, ACommitWhoseListOfHeldTablesCannotGrowLeavesNoTableTaken) {
  TzvMemoryBlockFile* file = NewFile(0x11);
  std::vector<TTable*> tables;
  for (const char* name : {"T1", "T2", "T3", "T4", "T5", "T6"})
    tables.push_back(&NewTable(name));
  TzvServerTransaction*& trans = NewTrans(fS1);
  for (TTable* t : tables)
    Request(trans, *t, true);
  TzvServerTransaction*& other = NewTrans(fS2);
  TLink* reader = Request(other, *tables.back(), false);
  EXPECT_EQ(reader->State(), TState::ttlsPending);
  zvWriteBlockFill(fBM.get(), file, trans, 1, 0x22);

  bool outOfMemory = false;
  {
    TzvFailNextGetMem fail;
    fail.Arm();
    try {
      trans->Commit();
      ADD_FAILURE() << "the commit passed";
    } catch (const EOutOfMemory&) {
      outOfMemory = true;
    }
    fail.Arm(false);
    EXPECT_TRUE(fail.Failed());
  }
  EXPECT_TRUE(outOfMemory);
  for (TTable* t : tables) {
    SCOPED_TRACE(zvStringToUtf8(t->srtContentName()));
    // Asked without waiting: a table left taken would hold every later commit of it for good.
    ASSERT_TRUE(t->srtCommitPadlockFree());
    EXPECT_EQ(t->srtContentPortal.PortalCount(), TzvInternalReadWritePortal::zvPortalFree);
  }
  // The tables listed before the failure were rolled back while their links held them; the block is back.
  for (const char* name : {"T1", "T2", "T3", "T4"})
    EXPECT_NE(std::find(fLog.begin(), fLog.end(), std::string("engines ") + name), fLog.end()) << name;
  EXPECT_EQ(Committed(file), 0x11);
  EXPECT_NE(trans->CheckState(), 0) << "marked for the caller's rollback";
  EndAll(trans);
  EXPECT_EQ(reader->State(), TState::ttlsGranted) << "the reader behind the last table is served";
  EndAll(other);

  // Another session writes every table and commits.
  TzvServerTransaction*& next = NewTrans(fS2);
  for (TTable* t : tables)
    EXPECT_EQ(Request(next, *t, true)->State(), TState::ttlsGranted);
  zvWriteBlockFill(fBM.get(), file, next, 1, 0x33);
  CommitLast(next);
  EXPECT_EQ(Committed(file), 0x33);
  for (TTable* t : tables)
    EXPECT_TRUE(t->srtCommitPadlockFree());
}

// ---- nesting -------------------------------------------------------------------------------------------------------

TEST_F(ServerTransactionTest, NestedCommitMovesLinksDownAndReplacesTheUpgradedLink) {
  TTable& table = NewTable();
  TTable& other = NewTable("Other");
  TzvServerTransaction*& trans = NewTrans(fS1);
  TLink* shared = Request(trans, table, false);
  TCursor& c1 = fC1;
  shared->ttlAddCursor(&c1);
  trans->StartNested(true);
  TzvServerTransactionLevel* inner = trans->TopLevel();
  TLink* upgrade = Request(trans, table, true, shared);
  TLink* plain = Request(trans, other, false);
  ASSERT_EQ(upgrade->State(), TState::ttlsGranted);
  EXPECT_EQ(c1.stcTransLink, shared) << "the cursor stays on the lower level's link until the level commits";
  EXPECT_EQ(trans->stFindLink(&table), upgrade);
  const TzvLSN innerLSN = inner->tlLSN;

  trans->Commit();
  TzvServerTransactionLevel* outer = trans->TopLevel();
  EXPECT_EQ(outer->tlLevel, 0);
  EXPECT_EQ(outer->tlLSN, innerLSN);
  EXPECT_EQ(outer->stlLinkCount(), 2) << "the shared link was replaced by its upgrade";
  EXPECT_EQ(upgrade->ttlTransactionLevel, outer);
  EXPECT_EQ(plain->ttlTransactionLevel, outer);
  EXPECT_EQ(c1.stcTransLink, upgrade);
  EXPECT_EQ(upgrade->ttlConvertFrom, nullptr);
  EXPECT_EQ(table.srtGrantedCount(), 1);
}

TEST_F(ServerTransactionTest, UpgradeAtTheSameLevelTakesTheCursorsAtOnce) {
  TTable& table = NewTable();
  TzvServerTransaction*& trans = NewTrans(fS1);
  TLink* shared = Request(trans, table, false);
  TCursor& c1 = fC1;
  TCursor& c2 = fC2;
  shared->ttlAddCursor(&c1);
  shared->ttlAddCursor(&c2);
  TLink* upgrade = Request(trans, table, true, shared); // frees the shared link
  EXPECT_EQ(upgrade->State(), TState::ttlsGranted);
  EXPECT_EQ(c1.stcTransLink, upgrade);
  EXPECT_EQ(c2.stcTransLink, upgrade);
  EXPECT_EQ(upgrade->ttlCursorCount(), 2);
  EXPECT_EQ(trans->TopLevel()->stlLinkCount(), 1);
  EXPECT_EQ(table.srtGrantedCount(), 1);
}

TEST_F(ServerTransactionTest, RollbackFallsBackToTheSharedLinkAndTellsTheEngines) {
  TTable& table = NewTable("A");
  TTable& other = NewTable("B");
  TTable& lower = NewTable("C");
  TzvServerTransaction*& trans = NewTrans(fS1);
  TLink* shared = Request(trans, table, false);
  Request(trans, lower, false);
  TCursor& c1 = fC1;
  TCursor& c2 = fC2;
  shared->ttlAddCursor(&c1);
  trans->StartNested(true);
  TLink* upgrade = Request(trans, table, true, shared);
  upgrade->ttlAddCursor(&c2);
  Request(trans, other, true);
  TzvServerTransaction*& waiter = NewTrans(fS2);
  TLink* waiting = Request(waiter, other, false);
  ASSERT_EQ(waiting->State(), TState::ttlsPending);

  trans->Rollback();
  EXPECT_EQ(trans->TopLevel()->tlLevel, 0);
  EXPECT_EQ(trans->stFindLink(&table), shared);
  EXPECT_EQ(shared->ttlConvertTo, nullptr);
  EXPECT_EQ(c1.stcTransLink, shared);
  EXPECT_EQ(c2.stcTransLink, shared) << "the upgrade's cursors go back to the shared link";
  EXPECT_EQ(table.srtGrantedCount(), 1);
  EXPECT_EQ(waiting->State(), TState::ttlsGranted);
  // The upgrade ends the transaction's content ownership of A (its changes are rolled back; the shared link changed
  // nothing), B's link its lock-container transaction, B's engines told while its link is still held; then every
  // table a level below still links is told, and never B again: the writer granted B may be changing it by then.
  ASSERT_EQ(fLog.size(), 5u);
  EXPECT_EQ(fLog[0], "end A");
  EXPECT_EQ(fLog[1], "engines B");
  EXPECT_EQ(fLog[2], "end B");
  std::vector<std::string> rest(fLog.begin() + 3, fLog.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"engines A", "engines C"}));
}

// A table's engines keep state every transaction shares, guarded by the links: a rollback tells them while the
// rolling-back transaction still holds a link on the table, never after it gave the table to a waiting writer.
TEST_F(ServerTransactionTest, RollbackTellsATablesEnginesOnlyWhileItHoldsALinkOnIt) {
  TTable& a = NewTable("A");
  TTable& b = NewTable("B");
  TzvServerTransaction*& trans = NewTrans(fS1);
  Request(trans, a, true);
  trans->StartNested(true);
  Request(trans, b, true);
  TzvServerTransaction*& writer = NewTrans(fS2);
  TLink* waitingA = Request(writer, a, true);
  TLink* waitingB = Request(writer, b, true);
  ASSERT_EQ(waitingA->State(), TState::ttlsPending);
  ASSERT_EQ(waitingB->State(), TState::ttlsPending);

  // The nested level: B's engines while its link is held, then A's (the level may have changed A under the link
  // of the level below, which still holds it).
  trans->Rollback();
  EXPECT_EQ(fLog, (std::vector<std::string>{"engines B", "end B", "engines A"}));
  EXPECT_EQ(waitingB->State(), TState::ttlsGranted);
  EXPECT_EQ(waitingA->State(), TState::ttlsPending);
  fLog.clear();
  // The last level: A's engines once, before the writer gets A.
  trans->Rollback();
  trans = nullptr;
  EXPECT_EQ(fLog, (std::vector<std::string>{"engines A", "end A"}));
  EXPECT_EQ(waitingA->State(), TState::ttlsGranted);
}

// The transaction finds each table's link whether it is among the first few links or beyond them, through upgrades
// at a nested level, their rollback and commit, and links freed out of order; another transaction's links on the
// same tables stay apart.
TEST_F(ServerTransactionTest, ManyTablesKeepTheirOwnLinkThroughUpgradesRollbacksAndFrees) {
  constexpr int cTables = 11;
  std::vector<TTable*> tables;
  for (int i = 0; i < cTables; ++i) tables.push_back(&NewTable("T" + std::to_string(i)));
  TzvServerTransaction*& trans = NewTrans(fS1);
  TzvServerTransaction*& other = NewTrans(fS2);
  std::vector<TLink*> links;
  std::vector<TLink*> others;
  for (int i = 0; i < cTables; ++i) {
    links.push_back(Request(trans, *tables[i], false));
    others.push_back(Request(other, *tables[i], false));
  }
  auto expectLinks = [&](const std::vector<TLink*>& aExpected, const char* aStep) {
    for (int i = 0; i < cTables; ++i) {
      EXPECT_EQ(trans->stFindLink(tables[i]), aExpected[i]) << aStep << ", table " << i;
      if (other != nullptr) {
        EXPECT_EQ(other->stFindLink(tables[i]), others[i]) << aStep << ", table " << i;
      }
    }
    size_t held = 0;
    for (TLink* l : aExpected) held += l != nullptr ? 1 : 0;
    EXPECT_EQ(trans->stTableLinks.size(), held) << aStep;
  };
  expectLinks(links, "linked");
  TTable unlinked(&fLog, "none", TzvTableScope::tsPersistent);
  EXPECT_EQ(trans->stFindLink(&unlinked), nullptr);

  // A second request for a table already linked does not replace the transaction's link.
  TLink* second = Request(trans, *tables[1], false);
  EXPECT_FALSE(second->ttlTransactionAdded);
  expectLinks(links, "a second link");
  second->Free();
  expectLinks(links, "the second link freed");

  // Links freed out of order: one among the first, one beyond them; then linked again.
  for (int i : {2, 7}) {
    links[i]->Free();
    links[i] = nullptr;
  }
  expectLinks(links, "two freed");
  for (int i : {7, 2}) links[i] = Request(trans, *tables[i], false);
  expectLinks(links, "linked again");

  // Upgrades at a nested level, rolled back: each table finds its shared link again.
  EndAll(other);
  ASSERT_EQ(other, nullptr);
  trans->StartNested(true);
  std::vector<TLink*> upgraded = links;
  for (int i : {0, 3, 5, 9, 10}) {
    upgraded[i] = Request(trans, *tables[i], true, links[i]);
    ASSERT_EQ(upgraded[i]->State(), TState::ttlsGranted) << i;
  }
  expectLinks(upgraded, "upgraded");
  trans->Rollback();
  expectLinks(links, "upgrades rolled back");

  // The same upgrades committed: they replace the shared links.
  trans->StartNested(true);
  for (int i : {0, 3, 5, 9, 10}) upgraded[i] = Request(trans, *tables[i], true, links[i]);
  trans->Commit();
  expectLinks(upgraded, "upgrades committed");
  EXPECT_EQ(trans->TopLevel()->stlLinkCount(), cTables);

  EndAll(trans);
  ASSERT_EQ(trans, nullptr);
  for (int i = 0; i < cTables; ++i) EXPECT_EQ(tables[i]->srtGrantedCount(), 0) << i;
}

TEST_F(ServerTransactionTest, VirtualNestingStepRollbackCorruptsTheLevel) {
  TTable& table = NewTable();
  TzvServerTransaction*& trans = NewTrans(fS1);
  Request(trans, table, true);
  trans->MarkNoMoreNested();
  trans->StartNested(false);
  EXPECT_EQ(trans->TopLevel()->tlLevel, 0);
  EXPECT_EQ(trans->TopLevel()->Level(), 1);
  trans->Rollback();
  EXPECT_EQ(table.srtGrantedCount(), 1) << "nothing was rolled back";
  EXPECT_EQ(trans->CheckState(), zvrcTransactionCorrupt);
  try {
    trans->Commit();
    ADD_FAILURE() << "a corrupted level committed";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcTransactionCorrupt);
  }
  EXPECT_EQ(table.srtGrantedCount(), 1);
}

TEST_F(ServerTransactionTest, RollbackDeadlockedRollsBackTheLevelsAboveFromTheTop) {
  TTable& a = NewTable("A");
  TTable& b = NewTable("B");
  TTable& c = NewTable("C");
  TzvServerTransaction*& trans = NewTrans(fS1);
  Request(trans, a, true);
  trans->StartNested(true);
  TzvServerTransactionLevel* victim = trans->TopLevel();
  Request(trans, b, true);
  trans->StartNested(true);
  Request(trans, c, true);

  TzvServerTransaction::stlRollbackDeadlocked(victim);
  EXPECT_EQ(trans->TopLevel(), victim);
  EXPECT_EQ(victim->stlLinkCount(), 0);
  EXPECT_EQ(trans->CheckState(), zvrcDeadlock);
  EXPECT_EQ(a.srtGrantedCount(), 1);
  EXPECT_EQ(b.srtGrantedCount() + c.srtGrantedCount(), 0);
  ASSERT_GE(fLog.size(), 4u);
  EXPECT_EQ(fLog[0], "engines C");
  EXPECT_EQ(fLog[1], "end C");
  const auto endB = std::find(fLog.begin(), fLog.end(), "end B");
  ASSERT_NE(endB, fLog.end());
  EXPECT_EQ(std::count(fLog.begin(), fLog.end(), "end A"), 0) << "the level below keeps its table";
}

TEST_F(ServerTransactionTest, InfoHasOneEntryPerRealLevelAndCountsVirtualSteps) {
  TzvServerTransaction*& trans = NewTrans(fS1, false);
  trans->StartNested(true);
  trans->MarkNoMoreNested();
  trans->StartNested(false);
  trans->StartNested(false);
  const TzvTransactionInfo info = trans->stGetInfo();
  ASSERT_EQ(info.tiLevels.size(), 2u);
  EXPECT_EQ(info.tiLevel, 3);
  EXPECT_EQ(info.tiLevels[0].tliLevel, 0);
  EXPECT_EQ(info.tiLevels[1].tliLevel, 1);
  EXPECT_EQ(info.tiLevels[1].tliNestingCount, 2);
  EXPECT_TRUE(info.tiLevels[1].tliState.Contains(TzvTransactionLevelState::tlsNoMoreNested));
  EXPECT_EQ(info.tiStartLSN, trans->btStartLSN);
  EXPECT_EQ(info.tiLevels[1].tliStartLSN, trans->TopLevel()->tlStartLSN);
}

} // namespace
