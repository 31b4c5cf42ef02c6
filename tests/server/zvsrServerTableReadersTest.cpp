// Readers of one table in transactions of different sessions: reads never take a block for writing, so two
// read-only transactions read side by side, a snapshot reads beside a writer and keeps its view, and the commit of a
// transaction that only read writes no block.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdBatchStream.h"
#include "zvsdFakeSession.h"
#include "zvsdFilterEngine.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTestUtils.h"
#include "zvsrTableCursorFixture.h"

namespace {

using L = TzvLockType;
using O = TzvRecordGetBatchExOption;

int32_t IdOf(const void* aRecord) {
  int32_t id = 0;
  std::memcpy(&id, aRecord, 4); // ID is the first field
  return id;
}

// Passes the records whose ID is a multiple of 20.
bool EveryOther(void*, const void* aRecord) { return IdOf(aRecord) % 20 == 0; }

class TableReadersTest : public ::testing::Test {
protected:
  struct TUser {
    TzvFakeSession* Session;
    TzvServerTransContext* Context;
    TzvFakeDatabase* Database;
  };

  // A table of 60 records, IDs 10 .. 600 with names n990 .. n400, over several data blocks; names run against the
  // IDs, so the two indices order them differently.
  TzvServerRootTable* NewTable(const TzvString& aName, std::map<int32_t, TzvRefNr>& aRefNrs) {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
    TzvIndexDescriptor* byName = dict->IndicesDescriptor()->AddIndex(u"ByNameId", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"Name");
    static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"ID");
    dict->IndicesDescriptor()->SetDefaultIndex(cById);
    TzvResult r = -1;
    TzvServerRootTable* t = H.CreateTable(aName, dict.get(), {}, TzvTableScope::tsPersistent, &r);
    EXPECT_EQ(r, 0) << zvStringToUtf8(zvTestLastMessage());
    if (t == nullptr) return nullptr;
    TzvTestTransaction trans(H.Engine->BufferManager());
    for (int32_t id = 10; id <= 600; id += 10) {
      std::vector<uint8_t> record = zvTestCursorRecord(t, id, "n" + std::to_string(1000 - id));
      TzvRefNr refNr = 0;
      t->RecordEngine()->AddRecord(&trans, refNr, record.data());
      EXPECT_EQ(t->IndicesEngine()->InsertKeys(&trans, refNr, record.data(), nullptr), 0);
      aRefNrs[id] = refNr;
    }
    trans.Commit();
    return t;
  }
  void SetUp() override {
    zvRequestDeadline().Deadline = zvcNoDeadline;
    table = NewTable(u"Orders", refNrs);
    ASSERT_NE(table, nullptr);
    sessionA = NewSession();
    sessionB = NewSession();
    a = User(sessionA, u"A");
    b = User(sessionB, u"B");
  }
  void TearDown() override {
    for (TzvServerTableCursor* c : cursors)
      c->Free();
    for (TUser* u : {&a, &b})
      if (u->Context != nullptr) u->Context->atcForceRollback();
    for (TzvFakeSession* s : {sessionA, sessionB})
      if (s != nullptr) s->Close();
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
  // A cursor of aUser on aTable (nil: the fixture's table).
  TzvServerTableCursor* Open(const TUser& aUser, const TzvString& aIndexName, TzvServerRootTable* aTable = nullptr) {
    TzvServerRootTable* target = aTable != nullptr ? aTable : table;
    cursors.push_back(zvCreateServerObject<TzvServerTableCursor>(
        aUser.Database, target, 5000u, TzvOpenMode::omReadWrite, TzvShareMode::smShared, aIndexName, -1, false, false));
    if (aIndexName.empty()) {
      EXPECT_EQ(cursors.back()->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
    }
    return cursors.back();
  }
  std::vector<uint8_t> Buffer() const {
    return std::vector<uint8_t>(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 4);
  }
  int64_t BlocksWritten() const { return H.Engine->BufferManager()->BlocksWritten(); }

  // One of every read that walks records through the engines, by a cursor of aUser on each index and one in record
  // order: a whole-table batch, record numbers under a record filter, a cursor put on a record by its reference and
  // read on from there. Every result is checked; the sum of the IDs the batch read is the answer.
  int64_t ReadEverything(const TUser& aUser, const char* aWho) {
    SCOPED_TRACE(aWho);
    int64_t sum = 0;
    for (const TzvString& index : {TzvString(), TzvString(u"ById"), TzvString(u"ByNameId")}) {
      SCOPED_TRACE(zvStringToUtf8(index));
      TzvServerTableCursor* c = Open(aUser, index);
      TzvBatchStreamAccess* access = nullptr;
      EXPECT_EQ(c->RecordGetBatch(INT32_MAX, {O::gboSetToBeginOrEnd}, access, 0, true), 0)
          << zvStringToUtf8(zvTestLastMessage());
      if (access != nullptr) {
        int64_t inBatch = 0;
        int32_t count = 0;
        TzvBatchStreamEntry e;
        access->Reset();
        while (access->Next(e)) {
          EXPECT_EQ(e.bseResult, decltype(e.bseResult)(0));
          if (e.bseResult == 0) inBatch += IdOf(e.bseRecord);
          ++count;
        }
        EXPECT_EQ(count, 60);
        access->Free();
        if (index.empty()) sum = inBatch;
      }
      TzvCallbackFilterDescriptor filter(nullptr, &EveryOther);
      TzvFilterID filterId = 0;
      EXPECT_EQ(c->FilterAddCustom(&filter, filterId, true), 0);
      std::vector<uint8_t> buffer = Buffer();
      EXPECT_EQ(c->sacSetRefNr(refNrs[300]), 0);
      EXPECT_EQ(c->RecordGet(L::zvltNoLock, buffer.data()), 0) << zvStringToUtf8(zvTestLastMessage());
      EXPECT_EQ(IdOf(buffer.data()), 300);
      uint32_t recNo = 0;
      EXPECT_EQ(c->RecNoGet(recNo, false), 0) << zvStringToUtf8(zvTestLastMessage());
      EXPECT_GT(recNo, 0u);
      EXPECT_EQ(c->RecNoSet(3, false), 0) << zvStringToUtf8(zvTestLastMessage());
      EXPECT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), 0) << zvStringToUtf8(zvTestLastMessage());
      EXPECT_EQ(IdOf(buffer.data()) % 20, 0);
      EXPECT_EQ(c->FilterRemove(filterId), 0);
    }
    return sum;
  }

  TzvServerTableHarness H;
  TzvServerRootTable* table = nullptr;
  std::map<int32_t, TzvRefNr> refNrs;
  TzvFakeSession* sessionA = nullptr;
  TzvFakeSession* sessionB = nullptr;
  TUser a{}, b{};
  std::vector<TzvServerTableCursor*> cursors;
};

constexpr int64_t kSum = 60 * 61 / 2 * 10; // 10 + 20 + .. + 600

TEST_F(TableReadersTest, TwoReadOnlyTransactionsReadOneTableSideBySideAndTheirCommitsWriteNothing) {
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
  EXPECT_EQ(ReadEverything(a, "first A"), kSum);
  EXPECT_EQ(ReadEverything(b, "then B"), kSum);
  EXPECT_EQ(ReadEverything(a, "A again"), kSum);
  const int64_t written = BlocksWritten();
  EXPECT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(zvTestLastMessage());
  EXPECT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(zvTestLastMessage());
  EXPECT_EQ(BlocksWritten(), written);
}

TEST_F(TableReadersTest, ASnapshotReadsBesideAWriterAndKeepsItsView) {
  ASSERT_EQ(a.Context->TransactionStart(false, true), 0);
  EXPECT_EQ(ReadEverything(a, "snapshot before the change"), kSum);

  // The writer changes a record the snapshot has read and commits.
  ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
  TzvServerTableCursor* writer = Open(b, u"ById");
  std::vector<uint8_t> buffer = Buffer();
  std::vector<uint8_t> key = zvTestCursorRecord(table, 300);
  ASSERT_EQ(writer->RecordGetForKey(0, 0, false, key.data(), buffer.data(), true, true), 0)
      << zvStringToUtf8(zvTestLastMessage());
  std::vector<uint8_t> changed = zvTestCursorRecord(table, 300, "changed");
  EXPECT_EQ(writer->RecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(zvTestLastMessage());
  const int64_t beforeWriter = BlocksWritten();
  ASSERT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(zvTestLastMessage());
  EXPECT_GT(BlocksWritten(), beforeWriter) << "the counter sees a commit that writes";

  // The snapshot still reads the record as it was.
  EXPECT_EQ(ReadEverything(a, "snapshot after the change"), kSum);
  TzvServerTableCursor* reader = Open(a, u"ById");
  ASSERT_EQ(reader->RecordGetForKey(0, 0, false, key.data(), buffer.data(), true, true), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data() + 5), buffer[4]), "n700");
  const int64_t written = BlocksWritten();
  EXPECT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(zvTestLastMessage());
  EXPECT_EQ(BlocksWritten(), written);

  // A new reader sees the change.
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  ASSERT_EQ(reader->RecordGetForKey(0, 0, false, key.data(), buffer.data(), true, true), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data() + 5), buffer[4]), "changed");
  EXPECT_EQ(a.Context->TransactionCommit(), 0);
}

// A snapshot joins, at its start, the tables its session has open: another session's commits after the start show
// in none of them, whichever table the snapshot reads first, and a commit changing both tables at once shows in
// neither. After the snapshot ends both changes show.
TEST_F(TableReadersTest, ASnapshotSeesNoLaterCommitInTheTablesItsSessionHasOpen) {
  std::map<int32_t, TzvRefNr> lineRefNrs;
  TzvServerRootTable* lines = NewTable(u"Lines", lineRefNrs);
  ASSERT_NE(lines, nullptr);
  std::vector<uint8_t> key = zvTestCursorRecord(table, 300);
  std::vector<uint8_t> buffer = Buffer();
  // The name of record 300 as aCursor reads it now.
  auto nameOf300 = [&](TzvServerTableCursor* aCursor) -> std::string {
    if (aCursor->RecordGetForKey(0, 0, false, key.data(), buffer.data(), true, true) != 0)
      return "read failed: " + zvStringToUtf8(zvTestLastMessage());
    return std::string(reinterpret_cast<const char*>(buffer.data() + 5), buffer[4]);
  };
  // B names record 300 of each of aTables aName, in one transaction or one per table.
  auto rename300 = [&](std::vector<TzvServerRootTable*> aTables, const std::string& aName, bool aOneCommit) {
    if (aOneCommit) {
      ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
    }
    for (TzvServerRootTable* t : aTables) {
      if (!aOneCommit) {
        ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
      }
      TzvServerTableCursor* writer = Open(b, u"ById", t);
      ASSERT_EQ(writer->RecordGetForKey(0, 0, false, key.data(), buffer.data(), true, true), 0)
          << zvStringToUtf8(zvTestLastMessage());
      std::vector<uint8_t> changed = zvTestCursorRecord(t, 300, aName);
      ASSERT_EQ(writer->RecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(zvTestLastMessage());
      if (!aOneCommit) {
        ASSERT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(zvTestLastMessage());
      }
    }
    if (aOneCommit) {
      ASSERT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(zvTestLastMessage());
    }
  };

  // A's cursors on both tables have read them once, outside any transaction.
  TzvServerTableCursor* orders = Open(a, u"ById");
  TzvServerTableCursor* lineReader = Open(a, u"ById", lines);
  std::string before = "n700";
  EXPECT_EQ(nameOf300(orders), before);
  EXPECT_EQ(nameOf300(lineReader), before);

  const struct {
    const char* Name;
    bool OneCommit;
    bool OrdersFirst; // which table the snapshot reads first
  } cases[] = {
      {"one commit of both tables, the later-opened table read first", true, false},
      {"one commit per table, the later-opened table read first", false, false},
      {"one commit per table, the earlier-opened table read first", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string after = std::string("x") + (c.OneCommit ? "1" : "2") + (c.OrdersFirst ? "o" : "l");
    ASSERT_EQ(a.Context->TransactionStart(false, true), 0) << zvStringToUtf8(zvTestLastMessage());
    rename300({table, lines}, after, c.OneCommit);
    if (c.OrdersFirst) {
      EXPECT_EQ(nameOf300(orders), before) << "the first table read";
      EXPECT_EQ(nameOf300(lineReader), before) << "the second table read";
    } else {
      EXPECT_EQ(nameOf300(lineReader), before) << "the first table read";
      EXPECT_EQ(nameOf300(orders), before) << "the second table read";
    }
    EXPECT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(zvTestLastMessage());
    EXPECT_EQ(nameOf300(lineReader), after) << "after the snapshot";
    EXPECT_EQ(nameOf300(orders), after) << "after the snapshot";
    before = after;
  }
}

} // namespace
