// The root table's side of content locks on real tables: inactivity, cursor counting with the engine's inactive list
// and its cleanup tick, closing cursors on request, and the table tree's commit and rollback steps.
#include "zvsrServerTableContentLock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTestUtils.h"
#include "zvsrServerTransaction.h"

namespace {

using TLink = TzvServerTransactionLevelTableLink;

// A cursor that closes (leaves its table) when asked to, unless told to stay.
class TClosingCursor : public TzvTestTableCursor {
public:
  // Counts the request even when the cursor stays. Leaving the table does not free the object: the
  // test deletes it afterwards. The null check lets a cursor that has already left be asked again.
  void stclRequestClose() override {
    ++CloseRequests;
    if (!Stays && stclTable != nullptr) stclTable->sbtUnlinkCursor(this);
  }
  bool Stays = false;
};

class ServerTableContentLockTest : public ::testing::Test {
protected:
  // Ends whatever transactions a test left open, while the engine in H still exists. Rollback ends
  // one level at a time, so a nested transaction takes several rounds.
  void TearDown() override {
    // Taken by reference so that the null is stored in the list. Entries that a test has set to
    // null are skipped.
    for (TzvServerTransaction*& t : fTrans)
      while (t != nullptr) {
        // Read before the rollback, because after its last level has ended the transaction must
        // not be touched again.
        const bool last = t->btTransLevelsTail->tlPrev == nullptr;
        t->Rollback();
        if (last) t = nullptr;
      }
  }
  // The list keeps the pointer for TearDown, so a test that ends the outermost level itself must
  // set its entry to null.
  TzvServerTransaction* NewTrans(TzvObject* aSession, bool aSnapshot = false) {
    fTrans.push_back(new TzvServerTransaction(H.Engine->BufferManager(), aSession, aSnapshot, false, false));
    return fTrans.back();
  }
  // EXPECT instead of ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // null table therefore reaches the caller.
  TzvServerRootTable* Create(const TzvString& aName, TzvTableScope aScope = TzvTableScope::tsPersistent) {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvServerRootTable* t = H.CreateTable(aName, dict.get(), {}, aScope);
    EXPECT_NE(t, nullptr);
    return t;
  }

  TzvServerTableHarness H;
  std::vector<TzvServerTransaction*> fTrans;
  TzvObject fSession1, fSession2;
};

TEST_F(ServerTableContentLockTest, InactivityAsATableOfCases) {
  enum class TUse { uNothing, uPending, uGranted, uSnapshotBlock, uOtherHold, uCommit, uCursor, uClosingCursor };
  struct TCase {
    const char* Name;
    TzvTableScope Scope;
    TUse Use;
    bool IgnoreKeepInMemory;
    bool RequestClose;
    bool Expected;
  };
  using S = TzvTableScope;
  const TCase cases[] = {
      {"unused persistent table", S::tsPersistent, TUse::uNothing, false, false, true},
      {"unused unnamed table", S::tsTempUnnamed, TUse::uNothing, false, false, true},
      {"global temporary table stays in memory", S::tsTempGlobal, TUse::uNothing, false, false, false},
      {"global temporary table when told", S::tsTempGlobal, TUse::uNothing, true, false, true},
      {"database temporary table stays in memory", S::tsTempDatabase, TUse::uNothing, false, false, false},
      {"database temporary table when told", S::tsTempDatabase, TUse::uNothing, true, false, true},
      {"a pending request", S::tsPersistent, TUse::uPending, false, false, false},
      {"a granted link", S::tsPersistent, TUse::uGranted, false, false, false},
      {"a kept snapshot block", S::tsPersistent, TUse::uSnapshotBlock, false, false, false},
      {"another caller's hold", S::tsPersistent, TUse::uOtherHold, false, false, false},
      {"a commit in progress", S::tsPersistent, TUse::uCommit, false, false, false},
      {"an open cursor", S::tsPersistent, TUse::uCursor, false, false, false},
      {"a cursor that stays when asked", S::tsPersistent, TUse::uCursor, false, true, false},
      {"a cursor that closes when asked", S::tsPersistent, TUse::uClosingCursor, false, true, true},
      {"an unnamed table frees its granted links", S::tsTempUnnamed, TUse::uGranted, false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvServerRootTable* table = Create(u"T", c.Scope);
    ASSERT_NE(table, nullptr);
    // Declared outside the switch so that the padlock stays busy until after srtIsInactive has
    // answered.
    std::unique_ptr<TBusyPadlock> busy;
    TClosingCursor* cursor = nullptr;
    switch (c.Use) {
    case TUse::uNothing:
      break;
    case TUse::uPending:
      new TLink(NewTrans(&fSession1)->TopLevel(), table, true, nullptr, nullptr);
      // A second session makes the same request as the first, to leave one waiting behind the
      // other. No pointer to a link is kept, as links end with their transaction.
      new TLink(NewTrans(&fSession2)->TopLevel(), table, true, nullptr, nullptr);
      break;
    case TUse::uGranted:
      new TLink(NewTrans(&fSession1)->TopLevel(), table, false, nullptr, nullptr);
      break;
    case TUse::uSnapshotBlock:
      // Set by hand in place of a real snapshot, and put back to 0 before the table is freed.
      table->srtSnapshotBlockCount = 1;
      break;
    case TUse::uOtherHold:
      // One count left standing acts as another caller in the middle of its own check; the store
      // of 0 below takes it away.
      table->sbtLockIsInactive.fetch_add(1);
      break;
    case TUse::uCommit:
      busy = std::make_unique<TBusyPadlock>(table->srtCommitPadlock);
      break;
    case TUse::uCursor:
    case TUse::uClosingCursor:
      cursor = new TClosingCursor();
      cursor->Stays = c.Use == TUse::uCursor;
      table->sbtLinkCursor(cursor);
      break;
    }
    EXPECT_EQ(table->srtIsInactive(c.IgnoreKeepInMemory, c.RequestClose, 0), c.Expected);
    if (cursor != nullptr) {
      // A cursor is asked exactly once, and not at all when closing was not requested: the
      // question alone must not disturb it.
      EXPECT_EQ(cursor->CloseRequests, c.RequestClose ? 1 : 0);
    }
    if (c.Scope == S::tsTempUnnamed && c.Use == TUse::uGranted) {
      // Checked before TearDown rolls anything back, so it is srtIsInactive itself that dropped
      // the links.
      EXPECT_EQ(table->srtGrantedCount(), 0);
    }
    busy.reset();
    if (cursor != nullptr && cursor->stclTable == nullptr) delete cursor; // closed: no longer the table's
    table->srtSnapshotBlockCount = 0;
    table->sbtLockIsInactive.store(0);
    // Called by hand because this row's links refer to the table, so their transactions must end
    // before it is freed. The next row creates "T" again.
    TearDown();
    fTrans.clear();
    table->Free();
  }
}

TEST_F(ServerTableContentLockTest, LastCursorPutsAPersistentTableOnTheInactiveListAndTheTickClosesIt) {
  // The clock outlives the test body (the fixture tears the engine down after it), so it owns its time.
  auto held = std::make_shared<double>(1000.0);
  // A reference into the shared value: adding to now moves the time the engine's clock reports.
  double& now = *held;
  H.Engine->Clock = [held] { return *held; };
  TzvServerRootTable* persistent = Create(u"P");
  TzvServerRootTable* temporary = Create(u"<G", TzvTableScope::tsTempGlobal);
  // Two opens and one close leave a count of 1; the second close brings it to 0, and that is when
  // the persistent table joins the list.
  for (TzvServerRootTable* t : {persistent, temporary}) {
    t->srtCursorOpened();
    t->srtCursorOpened();
    t->srtCursorClosed();
    EXPECT_FALSE(t->srtInInactiveList) << "a cursor is still open";
    t->srtCursorClosed();
  }
  EXPECT_TRUE(persistent->srtInInactiveList);
  EXPECT_EQ(persistent->srtInactiveSince, now);
  EXPECT_FALSE(temporary->srtInInactiveList) << "temporary tables never join";

  persistent->srtCursorOpened();
  EXPECT_FALSE(persistent->srtInInactiveList) << "an opening cursor takes it off";
  persistent->srtCursorClosed();
  ASSERT_TRUE(persistent->srtInInactiveList);

  // The clock counts in days, so 19.0 / 24.0 is 19 hours. The 2 hours added below make 21, past
  // the limit of 20.
  now += 19.0 / 24.0;
  H.Engine->seCleanupTick();
  EXPECT_EQ(H.Folder->sfTables.IndexOf(u"P") >= 0, true) << "19 hours are not enough";
  now += 2.0 / 24.0;
  H.Engine->seCleanupTick();
  // The tick has taken the table out of the folder, so persistent is not used from here on.
  EXPECT_LT(H.Folder->sfTables.IndexOf(u"P"), 0) << "closed after 20 hours";
  EXPECT_GE(H.Folder->sfTables.IndexOf(u"<G"), 0);
  H.Engine->Clock = nullptr;
}

TEST_F(ServerTableContentLockTest, CursorsClosedAsksEachCursorAndFailsOnOneThatStays) {
  TzvServerRootTable* table = Create(u"T");
  // With no cursor linked the answer is true at once.
  EXPECT_TRUE(table->sbtCursorsClosed(false, true, 0));
  auto* first = new TClosingCursor();
  auto* second = new TClosingCursor();
  table->sbtLinkCursor(first);
  table->sbtLinkCursor(second);
  EXPECT_FALSE(table->sbtCursorsClosed(false, false, 0)) << "nobody was asked";
  second->Stays = true;
  // The first cursor unlinks itself during this walk, so the walk must survive losing the entry it
  // stands on. The next call finds only the second one.
  EXPECT_FALSE(table->sbtCursorsClosed(false, true, 0));
  EXPECT_EQ(first->CloseRequests, 1);
  EXPECT_EQ(second->CloseRequests, 1) << "the walk went on past the cursor that closed";
  second->Stays = false;
  EXPECT_TRUE(table->sbtCursorsClosed(false, true, 0));
  // Both have left the table by now, so freeing the table would not free them.
  delete first;
  delete second;
  table->Free();
}

TEST_F(ServerTableContentLockTest, CommitOnARealTableEndsItsLockContainerTransaction) {
  TzvServerRootTable* table = Create(u"T");
  TzvServerTransaction* trans = NewTrans(&fSession1);
  new TLink(trans->TopLevel(), table, true, nullptr, nullptr);
  // The transaction becomes the content owner of the table's lock container.
  ASSERT_EQ(table->Locks().ReleaseRecordLock(nullptr, 1, trans), false);
  ASSERT_EQ(table->Locks().ContentOwner(), trans);
  trans->Commit();
  // The commit ended the only level, and TearDown must not roll back a finished transaction.
  fTrans.back() = nullptr;
  EXPECT_EQ(table->Locks().ContentOwner(), nullptr);
  EXPECT_EQ(table->srtGrantedCount(), 0);
  // An inactive table proves that the commit left neither a link nor a hold behind.
  EXPECT_TRUE(table->srtIsInactive(false, false, 0));
  table->Free();
}

// Every session's read of a table writes the links' padlock and lists twice per statement; the rest of the table
// (its engines and states, the content part's vtable pointer, the commit padlock and portal) is read by every
// statement without that padlock. The two must not share a 64-byte line in any table, whatever address its
// allocation got, or each link request takes those lines away from every other session.
TEST_F(ServerTableContentLockTest, TheLinksPadlockAndListsShareNoLineWithTheFieldsReadWithoutIt) {
  // Number of the 64-byte line a byte lies in: addresses 128 to 191 all give 2.
  const auto line = [](const void* aByte) { return reinterpret_cast<uintptr_t>(aByte) / 64; };
  std::vector<TzvServerRootTable*> tables;
  // Several tables, because their allocations may start at different offsets within a line.
  for (int i = 0; i < 8; ++i) tables.push_back(Create(u"T" + zvIntToStr(int64_t{i})));
  for (TzvServerRootTable* table : tables) {
    const auto* object = reinterpret_cast<const char*>(table);
    // The static_cast moves the pointer to the content part inside the object; a reinterpret_cast
    // of the table would give the object's own start.
    const auto* content = reinterpret_cast<const char*>(static_cast<TzvServerRootTableContent*>(table));
    const auto* first = reinterpret_cast<const char*>(&table->srtTransLinksPadlock);
    // One past the tail pointer, less one byte, is the last byte of the lists.
    const auto* last = reinterpret_cast<const char*>(&table->srtTransLinksSnapshotGrantedTail + 1) - 1;
    const auto* after = reinterpret_cast<const char*>(&table->srtCommitPadlock);
    // The checks below rely on this order, with the content part behind the base table's fields.
    ASSERT_LT(object, content);
    // The base table's fields and the content part's vtable pointer end below the padlock's first line ...
    EXPECT_LT(line(content + sizeof(void*) - 1), line(first)) << (first - object);
    // ... and the commit padlock, the portal and the table's own fields start above the lists' last line.
    EXPECT_GT(line(after), line(last)) << (after - object);
    EXPECT_GT(line(&table->srtContentPortal), line(last));
  }
  for (TzvServerRootTable* table : tables) table->Free();
}

TEST_F(ServerTableContentLockTest, RollbackOnARealTableEndsItsLockContainerTransaction) {
  TzvServerRootTable* table = Create(u"T");
  TzvServerTransaction* trans = NewTrans(&fSession1);
  // With a second level, the rollback below ends just the inner one, so trans stays valid and
  // TearDown ends the outer level.
  trans->StartNested(true);
  new TLink(trans->TopLevel(), table, true, nullptr, nullptr);
  table->Locks().ReleaseRecordLock(nullptr, 1, trans);
  ASSERT_EQ(table->Locks().ContentOwner(), trans);
  trans->Rollback();
  EXPECT_EQ(table->Locks().ContentOwner(), nullptr);
  EXPECT_EQ(table->srtGrantedCount(), 0);
  // The link belonged to the inner level, so the outer level still open has nothing on this table.
  table->Free();
}

} // namespace

namespace {

TEST(ContentLockWriterPrioritySetting, IsOnByDefaultAndFollowsTheEngineConfiguration) {
  TOwned<TzvServerEngine> engine(new TzvServerEngine(nullptr));
  struct TCase {
    TzvVariant Stored;
    bool Expected;
  };
  // A missing value and a text that is no boolean both fall back to true; numbers and texts that
  // can be read as a boolean are converted.
  const TCase cases[] = {
      {TzvVariant(), true},
      {TzvVariant(false), false},
      {TzvVariant(true), true},
      {TzvVariant(TzvString(u"True")), true},
      {TzvVariant(int32_t(0)), false},
      {TzvVariant(TzvString(u"1")), true},
      {TzvVariant(TzvString(u"no such value")), true},
  };
  for (const TCase& c : cases) {
    TMapConfig config;
    // The empty variant stands for a configuration without the key, not for a key with an empty
    // value.
    if (!c.Stored.IsEmpty()) config.Values[u"ContentLockWriterPriority"] = c.Stored;
    engine->LoadConfig(config);
    EXPECT_EQ(zvContentLockWriterPriority(), c.Expected) << zvStringToUtf8(zvSettingValueText(c.Stored));
    TMapConfig saved;
    engine->SaveConfig(saved);
    // The value is saved in its effective form, so text that could not be read comes back as true.
    EXPECT_EQ(saved.Values[u"ContentLockWriterPriority"].AsBoolean(), c.Expected);
  }
  // The setting is read without naming an engine and so outlives this one; other tests in the
  // process must find the default.
  zvSetContentLockWriterPriority(true);
}

} // namespace
