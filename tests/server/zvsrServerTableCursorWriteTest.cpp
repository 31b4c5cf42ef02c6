// Inserting, modifying and deleting records through the table cursor, on a real table filled through the engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllTickCount.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFakeSession.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerCursorTestDouble.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTransContext.h"
#include "zvsrTableCursorFixture.h"
#include "zvsrTestFilters.h"

namespace {

using A = TzvSearchKeyAction;

class TableCursorWrite : public TzvTableCursorFixture {
protected:
  // An empty "Orders" with the index ById and the fields and indices of AddFields.
  TzvServerRootTable* CreateMainTable() override {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
    dict->IndicesDescriptor()->SetDefaultIndex(cById);
    AddFields(*dict);
    TzvResult r = -1;
    TzvServerRootTable* t = H.CreateTable(u"Orders", dict.get(), {}, TzvTableScope::tsPersistent, &r);
    EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    return t;
  }
  // The table's further fields and indices: ByNameId (Name, ID, unique) and Names (Name, duplicates).
  virtual void AddFields(TzvServerDataDict& aDict) {
    TzvIndexDescriptor* byName = aDict.IndicesDescriptor()->AddIndex(u"ByNameId", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"Name");
    static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"ID");
    TzvIndexDescriptor* names = aDict.IndicesDescriptor()->AddIndex(u"Names", 0, TzvIndexDups::idAll);
    static_cast<TzvCompKeyDescriptor*>(names->KeyDescriptor())->Add(u"Name");
  }
  std::vector<uint8_t> Record(int32_t aId, const std::string& aName = "") {
    return zvTestCursorRecord(table, aId, aName);
  }
  TzvGrantingTableCursor* Open(const TzvString& aIndexName = u"") {
    return TzvTableCursorFixture::Open<TzvGrantingTableCursor>(nullptr, aIndexName);
  }
  // Inserts the records of aIds (with their default names) through aCursor, each in a transaction of its own.
  void InsertIds(TzvServerTableCursor* aCursor, std::initializer_list<int32_t> aIds) {
    for (int32_t id : aIds) {
      auto r = Record(id);
      ASSERT_EQ(aCursor->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0)
          << zvStringToUtf8(LastMessage());
    }
  }
  // The table's content as id -> name, read through the ById index and the record engine.
  std::map<int32_t, std::string> Content() {
    std::map<int32_t, std::string> out;
    TzvTestTransaction trans(H.Engine->BufferManager());
    TzvBaseIndexEngine* index = table->IndicesEngine()->biseGetIndex(cById);
    TzvBaseIndexPath* path = index->CreateIndexPath();
    path->SetToBof();
    std::vector<uint8_t> r(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 4);
    while (index->NextKey(&trans, path, nullptr)) {
      table->RecordEngine()->ReadRecord(&trans, path->RefNr, r.data());
      int32_t id = 0;
      std::memcpy(&id, r.data(), 4);
      out[id] = std::string(reinterpret_cast<const char*>(r.data() + 5), r[4]);
    }
    path->Free();
    uint32_t count = 0;
    table->RecordEngine()->GetRecordCount(&trans, count);
    EXPECT_EQ(count, out.size()) << "records and keys disagree";
    trans.Rollback();
    return out;
  }
};

TEST_F(TableCursorWrite, InsertModifyDelete) {
  auto* c = Open();
  for (int32_t id : {30, 10, 20}) {
    auto r = Record(id);
    int64_t autoInc = 99;
    ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), &autoInc), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(autoInc, -1);
  }
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{10, "n10"}, {20, "n20"}, {30, "n30"}}));
  EXPECT_EQ(context->Current, nullptr) << "each insert ran in a transaction of its own";

  // Modify the record with id 20.
  auto key = Record(20);
  ASSERT_EQ(c->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_EQ(c->IndexPath()->Position, TzvIndexPathPosition::ippOnCrackBefore);
  ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
  auto changed = Record(20, "twenty");
  EXPECT_EQ(c->sbcRecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{10, "n10"}, {20, "twenty"}, {30, "n30"}}));

  // Delete it.
  std::vector<uint8_t> deleted(changed.size());
  EXPECT_EQ(c->sbcRecordDelete(deleted.data(), 0), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{10, "n10"}, {30, "n30"}}));
  EXPECT_EQ(std::memcmp(deleted.data(), changed.data(), 4), 0);
  EXPECT_EQ(c->sbcRecordDelete(deleted.data(), 5), zvrcCapabilityNotSupported) << "no modify-LSN field";
}

TEST_F(TableCursorWrite, AFailedModifyPutsTheCursorBackWhereItStoodAfterEarlierChanges) {
  auto* c = Open();
  ASSERT_NO_FATAL_FAILURE(InsertIds(c, {10, 20, 30}));
  TzvBaseIndexEngine* byId = table->IndicesEngine()->biseGetIndex(cById);
  auto standOn = [&](int32_t aId) {
    auto key = Record(aId);
    ASSERT_EQ(c->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
    ASSERT_TRUE(byId->NextKey(nullptr, c->IndexPath(), nullptr));
  };
  // Changes that succeed on other records first: the copy each change saves of the path is kept for the next one.
  standOn(10);
  auto ten = Record(10, "ten");
  ASSERT_EQ(c->sbcRecordModify(ten.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  standOn(30);
  std::vector<uint8_t> deleted(ten.size());
  ASSERT_EQ(c->sbcRecordDelete(deleted.data(), 0), 0) << zvStringToUtf8(LastMessage());
  // Giving 20 the ID 10 fails on the unique index after the old key left it; the cursor is back on 20.
  standOn(20);
  const TzvRefNr refNr = c->IndexPath()->RefNr;
  auto taken = Record(10, "taken");
  EXPECT_EQ(c->sbcRecordModify(taken.data(), true, nullptr), 9729);
  EXPECT_TRUE(c->IndexPath()->IsOnKey());
  EXPECT_EQ(c->IndexPath()->RefNr, refNr);
  auto twenty = Record(20, "twenty");
  EXPECT_EQ(c->sbcRecordModify(twenty.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{10, "ten"}, {20, "twenty"}}));
}

TEST_F(TableCursorWrite, UniqueViolationInsideATransactionUndoesTheStore) {
  auto* c = Open(u"ByNameId");
  auto r = Record(1);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  auto again = Record(1, "other name");
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, again.data(), nullptr), 9729);
  EXPECT_FALSE(context->Corrupted);
  ASSERT_EQ(context->sctTransactionCommit(), 0);
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{1, "n1"}}));
}

// A unique index on the name beside ById: an insert can then be refused after the cursor's own index took its key.
class TableCursorWriteUniqueNames : public TableCursorWrite {
protected:
  void AddFields(TzvServerDataDict& aDict) override {
    TzvIndexDescriptor* once = aDict.IndicesDescriptor()->AddIndex(u"NameOnce", 0, false);
    static_cast<TzvCompKeyDescriptor*>(once->KeyDescriptor())->Add(u"Name");
  }
  using TRead = TzvResult (TzvServerTableCursor::*)(TzvLockType, PzvRecordBuffer);
  // The ID of the record aCursor reads by aRead, or the result negated where it reads none.
  int32_t IdRead(TzvServerTableCursor* aCursor, TRead aRead) {
    std::vector<uint8_t> r(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 4);
    const TzvResult result = (aCursor->*aRead)(TzvLockType::zvltNoLock, r.data());
    if (result != 0) return -result;
    int32_t id = 0;
    std::memcpy(&id, r.data(), 4);
    return id;
  }
};

// After an insert the cursor stands on the new record; after a refused one where it stood before, whether the
// refusal came from its own index or from another before or after its own index took the key. Inserts and
// refusals alternate on two cursors, so that each change meets the paths the ones before left.
TEST_F(TableCursorWriteUniqueNames, AnInsertLeavesTheCursorOnTheNewRecordOrWhereItStood) {
  auto* byId = Open();
  ASSERT_NO_FATAL_FAILURE(InsertIds(byId, {10, 20, 30}));
  auto* byName = Open(u"NameOnce");
  struct TCase {
    const char* What;
    TzvServerTableCursor* Cursor;
    int32_t Id;
    std::string Name;
    TzvResult Result;
    int32_t Current, Next, Prior;
  };
  const TCase cases[] = {
      {"new ID and name", byId, 25, "n25", 0, 25, 30, 20},
      {"ID taken: refused by the cursor's index", byId, 10, "x", 9729, 20, 25, 10},
      {"name taken: refused after the cursor's index took the key", byId, 15, "n30", 9729, 20, 25, 10},
      {"new ID and name, by name", byName, 26, "n26", 0, 26, 30, 25},
      {"ID taken: refused before the cursor's index", byName, 10, "z", 9729, 20, 25, 10},
      {"name taken: refused by the cursor's index", byName, 27, "n10", 9729, 20, 25, 10},
      {"new ID and name again", byId, 5, "n05", 0, 5, 10, -zvrcBeginningOfTable},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // On the record 20, by the cursor's index.
    auto twenty = Record(20);
    ASSERT_EQ(c.Cursor->sbcSetToKey(A::skaEqualFirst, 0, 0, false, twenty.data()), 0);
    ASSERT_EQ(IdRead(c.Cursor, &TzvServerTableCursor::sbcRecordGetNext), 20);
    auto r = Record(c.Id, c.Name);
    EXPECT_EQ(c.Cursor->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), c.Result)
        << zvStringToUtf8(LastMessage());
    EXPECT_EQ(IdRead(c.Cursor, &TzvServerTableCursor::sbcRecordGet), c.Current);
    EXPECT_EQ(IdRead(c.Cursor, &TzvServerTableCursor::sbcRecordGetNext), c.Next);
    EXPECT_EQ(IdRead(c.Cursor, &TzvServerTableCursor::sbcRecordGetPrior), c.Current);
    EXPECT_EQ(IdRead(c.Cursor, &TzvServerTableCursor::sbcRecordGetPrior), c.Prior);
  }
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{
                           {5, "n05"}, {10, "n10"}, {20, "n20"}, {25, "n25"}, {26, "n26"}, {30, "n30"}}));
}

TEST_F(TableCursorWrite, InsertWithALockMustStayInView) {
  auto* c = Open();
  auto low = Record(10), high = Record(20);
  ASSERT_EQ(c->sbcRangeSet(0, 0, false, low.data(), true, 0, 0, false, high.data(), true), 0);
  auto outside = Record(30);
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltWriteLock, {}, outside.data(), nullptr), zvrcRecordLockFailed);
  EXPECT_NE(LastMessage().find(u"Record outside current range. Record not inserted"), TzvString::npos);
  auto inside = Record(15);
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltWriteLock, {}, inside.data(), nullptr), 0)
      << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{15, "n15"}}));
  TzvLockPresent present;
  EXPECT_EQ(c->sbcRecordIsLocked(TzvLockType::zvltWriteLock, present), 0);
  EXPECT_EQ(present, TzvLockPresent::lpYesByUs) << "the new record's lock stays with the cursor";
  EXPECT_EQ(c->sbcRecordLockRelease(true, false), 0);
  EXPECT_EQ(c->sbcRecordIsLocked(TzvLockType::zvltWriteLock, present), 0);
  EXPECT_EQ(present, TzvLockPresent::lpNotAtAll);
}

// The filter of the test below: records whose ID is below the cookie's.
struct TIdBelow {
  TzvFieldsDescriptor* Fields;
  int32_t Limit;
  static bool Matches(void* aCookie, const void* aRecord) {
    auto* self = static_cast<TIdBelow*>(aCookie);
    int32_t id = 0;
    std::memcpy(&id, self->Fields->GetRecordFieldForFilter(0, aRecord), 4);
    return id < self->Limit;
  }
};

TEST_F(TableCursorWrite, InsertWithALockMustPassTheFilter) {
  auto* c = Open();
  TIdBelow below{table->FieldsDescriptor(), 100};
  TzvCallbackFilterDescriptor d(&below, &TIdBelow::Matches);
  TzvFilterID id = 0;
  ASSERT_EQ(c->FilterAddCustom(&d, id, true), 0);
  auto refused = Record(150);
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltWriteLock, {}, refused.data(), nullptr), zvrcRecordLockFailed);
  EXPECT_NE(LastMessage().find(u"Record does not match active filter. Record not inserted"), TzvString::npos);
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, refused.data(), nullptr), 0) << "no lock, no view check";
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{150, "n150"}}));
}

TEST_F(TableCursorWrite, InsertWithALockMustPassTheKeyFilter) {
  auto* c = Open();
  TzvCallbackFilterDescriptor none(nullptr, [](void*, const void*) { return false; });
  TzvKeyFilterID id = 0;
  ASSERT_EQ(c->KeyFilterAddCustom(&none, id), 0);
  ASSERT_EQ(c->KeyFilterActivate(id), 0);
  auto r = Record(5);
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltWriteLock, {}, r.data(), nullptr), zvrcRecordLockFailed);
  EXPECT_NE(LastMessage().find(u"Record does not match active key filter. Record not inserted"), TzvString::npos);
  EXPECT_TRUE(Content().empty());
}

TEST_F(TableCursorWrite, InsertOrModifyOnAUniqueIndex) {
  auto* c = Open();
  auto r = Record(7);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
  auto again = Record(7, "seven");
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {TzvInsertOption::ioModifyIfFound}, again.data(), nullptr), 0)
      << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{7, "seven"}}));
  // On an index that allows duplicates the same key is simply inserted again.
  auto* names = Open(u"Names");
  auto twin = Record(8, "seven");
  EXPECT_EQ(names->sbcRecordInsert(TzvLockType::zvltNoLock, {TzvInsertOption::ioModifyIfFound}, twin.data(), nullptr), 0);
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{7, "seven"}, {8, "seven"}}));
}

TEST_F(TableCursorWrite, ModifyOutOfTheRange) {
  auto* c = Open();
  ASSERT_NO_FATAL_FAILURE(InsertIds(c, {10, 15, 20}));
  auto low = Record(10), high = Record(20);
  ASSERT_EQ(c->sbcRangeSet(0, 0, false, low.data(), true, 0, 0, false, high.data(), true), 0);
  auto key = Record(15);
  ASSERT_EQ(c->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
  auto moved = Record(30, "n15");
  // Keeping its lock, the record must stay in view; released, it may leave, and the path is left deleted on its
  // old place.
  EXPECT_EQ(c->sbcRecordModify(moved.data(), false, nullptr), zvrcRecordLockFailed);
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{10, "n10"}, {15, "n15"}, {20, "n20"}}));
  EXPECT_EQ(c->sbcRecordModify(moved.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{10, "n10"}, {20, "n20"}, {30, "n15"}}));
  EXPECT_TRUE(c->IndexPath()->IsDeleted());
  EXPECT_EQ(c->sbcRecordModify(moved.data(), true, nullptr), 8708) << "a deleted position has no record";
}

// A refused modify that must keep its record in view carries the code's own text, not a reason an earlier call left.
TEST_F(TableCursorWrite, TheViewCheckOfAModifyGivesItsOwnText) {
  auto* c = Open();
  ASSERT_NO_FATAL_FAILURE(InsertIds(c, {10, 15}));
  auto low = Record(10), high = Record(20);
  ASSERT_EQ(c->sbcRangeSet(0, 0, false, low.data(), true, 0, 0, false, high.data(), true), 0);
  auto outside = Record(30);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltWriteLock, {}, outside.data(), nullptr), zvrcRecordLockFailed);
  ASSERT_NE(LastMessage().find(u"Record not inserted"), TzvString::npos);
  auto key = Record(15);
  ASSERT_EQ(c->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
  auto moved = Record(30, "n15");
  EXPECT_EQ(c->sbcRecordModify(moved.data(), false, nullptr), zvrcRecordLockFailed);
  EXPECT_EQ(LastMessage(), TzvString());
}

// The fixture's table with a non-key field Amount (Int64) and a fourth index NamedOnly (Name, NULL names left out).
class TableCursorWriteKeys : public TableCursorWrite {
protected:
  static constexpr int32_t cAmount = 2, cNamedOnly = 4;
  void AddFields(TzvServerDataDict& aDict) override {
    TableCursorWrite::AddFields(aDict);
    aDict.FieldsDescriptor()->AddField(u"Amount", u"", TzvFieldType::zvtInt64, 0, 0, false);
    TzvIndexDescriptor* named = aDict.IndicesDescriptor()->AddIndex(u"NamedOnly", 0, TzvIndexDups::idAll);
    static_cast<TzvCompKeyDescriptor*>(named->KeyDescriptor())->Add(u"Name")->SetNullBehaviour(
        TzvNullBehaviour::nbFilterNull);
  }
  // Every index holds exactly the keys the stored records build (filtered records none), each once.
  void ExpectIndicesMatchRecords() {
    TzvTestTransaction trans(H.Engine->BufferManager());
    TzvBaseIndicesEngine* indices = table->IndicesEngine();
    TzvBaseIndexEngine* seq = indices->biseGetIndex(0);
    std::vector<uint8_t> r(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 4);
    for (int32_t i = 1; i < indices->IndexCount(); ++i) {
      TzvBaseIndexEngine* index = indices->biseGetIndex(i);
      TzvBaseKeyEngine* keys = index->KeyEngine();
      PzvKeyBuffer built = keys->AllocKey();
      // Walk the records through the sequential index; find each record's key in index i.
      TzvBaseIndexPath* all = seq->CreateIndexPath();
      TzvBaseIndexPath* path = index->CreateIndexPath();
      all->SetToBof();
      size_t expected = 0;
      while (seq->NextKey(&trans, all, nullptr)) {
        table->RecordEngine()->ReadRecord(&trans, all->RefNr, r.data());
        if (keys->BuildKey(r.data(), built, all->RefNr, false) != 0) continue;
        ++expected;
        EXPECT_TRUE(index->FindKey(&trans, built, 0, 0, all->RefNr, path, A::skaEqualFirst, nullptr) &&
                    path->RefNr == all->RefNr)
            << "index " << i << " lacks the key of record " << all->RefNr;
      }
      uint32_t count = 0;
      index->GetKeyCount(&trans, count);
      EXPECT_EQ(count, expected) << "index " << i;
      path->Free();
      all->Free();
      keys->FreeKey(built);
    }
    trans.Rollback();
  }
};

// A modify moves the entries of the indices whose key it changes and no other; the cursor stays on its record.
TEST_F(TableCursorWriteKeys, AModifyMovesTheEntriesOfChangedKeysOnly) {
  auto* c = Open();
  ASSERT_NO_FATAL_FAILURE(InsertIds(c, {10, 20, 30}));
  TzvFieldsDescriptor* fields = table->FieldsDescriptor();
  struct Case {
    const char* what;
    int32_t id;
    std::string name;
    bool nullName;
    int64_t amount;
  };
  const Case cases[] = {
      {"Amount only", 20, "n20", false, 7},   {"Amount again", 20, "n20", false, 8},
      {"Name", 20, "twenty", false, 8},       {"Name to NULL", 20, "", true, 8},
      {"Name back", 20, "n20", false, 8},     {"ID (the cursor's own key)", 25, "n20", false, 8},
      {"ID and Amount", 20, "n20", false, 9},
  };
  int32_t at = 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto key = Record(at);
    ASSERT_EQ(c->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
    ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
    const TzvRefNr refNr = c->IndexPath()->RefNr;
    auto changed = Record(k.id, k.name);
    if (k.nullName) fields->SetRecordFieldNull(1, changed.data(), true);
    fields->SetRecordField(cAmount, changed.data(), &k.amount);
    ASSERT_EQ(c->sbcRecordModify(changed.data(), false, nullptr), 0) << zvStringToUtf8(LastMessage());
    at = k.id;
    EXPECT_TRUE(c->IndexPath()->IsOnKey());
    EXPECT_EQ(c->IndexPath()->RefNr, refNr);
    std::vector<uint8_t> stored(changed.size());
    ASSERT_EQ(c->sbcRecordGet(TzvLockType::zvltNoLock, stored.data()), 0);
    EXPECT_EQ(std::memcmp(stored.data(), changed.data(), static_cast<size_t>(fields->RecordLength())), 0);
    ExpectIndicesMatchRecords();
  }
}

// A modify or delete right after a locked read by the record's own key (inside a transaction, where that read keeps
// what it read for the change) works on the record as it is stored at that moment. Between the two, nothing changes,
// another record changes, or the reading cursor gives up its lock and another cursor of the transaction renames the
// record: a change that took the record as first read would leave the Name indices under a name the record no
// longer has (modify), or look for the old name's entries (delete). Every index holds exactly its records' keys.
TEST_F(TableCursorWriteKeys, AChangeAfterALockedReadByOwnKeySeesWhatChangedTheRecordSince) {
  auto* c = Open();
  auto* other = Open();
  ASSERT_NO_FATAL_FAILURE(InsertIds(c, {10, 20, 30}));
  enum class TBetween { bNothing, bOtherRecord, bThisRecordRenamed };
  struct Case {
    const char* what;
    TBetween between;
    bool remove;
  };
  const Case cases[] = {
      {"modify, nothing between", TBetween::bNothing, false},
      {"modify, another record renamed", TBetween::bOtherRecord, false},
      {"modify, this record renamed after its lock was given up", TBetween::bThisRecordRenamed, false},
      {"delete, nothing between", TBetween::bNothing, true},
      {"delete, this record renamed after its lock was given up", TBetween::bThisRecordRenamed, true},
  };
  const auto place = [&](TzvServerTableCursor* aCursor, int32_t aId) {
    auto key = Record(aId);
    ASSERT_EQ(aCursor->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
    ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, aCursor->IndexPath(), nullptr));
  };
  int32_t round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++round;
    ASSERT_NO_FATAL_FAILURE(place(c, 20));
    const TzvRefNr refNr = c->IndexPath()->RefNr;
    ASSERT_EQ(context->sctTransactionStart(false, false), 0);
    std::vector<uint8_t> read(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 4);
    ASSERT_EQ(c->sacGetRecordByIDOnKey(refNr, TzvLockType::zvltWriteLock, read.data()), 0)
        << zvStringToUtf8(LastMessage());
    if (k.between == TBetween::bOtherRecord) {
      ASSERT_NO_FATAL_FAILURE(place(other, 30));
      auto renamed = Record(30, "thirty" + std::to_string(round));
      ASSERT_EQ(other->sbcRecordModify(renamed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
    } else if (k.between == TBetween::bThisRecordRenamed) {
      ASSERT_EQ(c->sbcRecordLockRelease(true, false), 0);
      ASSERT_NO_FATAL_FAILURE(place(other, 20));
      auto renamed = Record(20, "renamed" + std::to_string(round));
      ASSERT_EQ(other->sbcRecordModify(renamed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
    }
    if (k.remove) {
      std::vector<uint8_t> deleted(read.size());
      EXPECT_EQ(c->sbcRecordDelete(deleted.data(), 0), 0) << zvStringToUtf8(LastMessage());
    } else {
      const int64_t amount = round;
      table->FieldsDescriptor()->SetRecordField(cAmount, read.data(), &amount);
      EXPECT_EQ(c->sbcRecordModify(read.data(), false, nullptr), 0) << zvStringToUtf8(LastMessage());
    }
    EXPECT_FALSE(context->Corrupted);
    // The test context's commit leaves the table's content owner in place: the transaction ends there first.
    table->Locks().EndTransaction(context->Current);
    ASSERT_EQ(context->sctTransactionCommit(), 0);
    ExpectIndicesMatchRecords();
    const auto content = Content();
    if (k.remove) {
      EXPECT_EQ(content.count(20), 0u);
      ASSERT_NO_FATAL_FAILURE(InsertIds(c, {20}));
    } else {
      // The modify wrote the record as read (its name then) with the new amount.
      EXPECT_EQ(content.at(20), "n20");
    }
  }
}

// A modify or delete right after a locked read by the record's own key goes on under the lock that read was granted
// only while the reading cursor still holds it. Between the two the reading cursor gives its lock up, and another
// cursor of the transaction either holds the record's lock then (the change must answer the lock conflict, of the same
// session here, and leave the record as it was) or took it and gave it back (the change locks the record again and goes through).
TEST_F(TableCursorWriteKeys, AChangeAfterALockedReadByOwnKeyGoesOnOnlyUnderItsOwnLock) {
  auto* c = Open();
  auto* other = Open();
  ASSERT_NO_FATAL_FAILURE(InsertIds(c, {10, 20, 30}));
  struct Case {
    const char* what;
    bool otherHolds;
    bool remove;
    TzvResult expected;
  };
  const Case cases[] = {
      {"modify, another cursor holds the lock", true, false, zvrcConflictingLock},
      {"delete, another cursor holds the lock", true, true, zvrcConflictingLock},
      {"modify, another cursor took the lock and gave it back", false, false, 0},
      {"delete, another cursor took the lock and gave it back", false, true, 0},
  };
  const std::vector<uint8_t>::size_type length = static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 4;
  int32_t round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++round;
    auto key = Record(20);
    ASSERT_EQ(c->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
    ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
    const TzvRefNr refNr = c->IndexPath()->RefNr;
    ASSERT_EQ(context->sctTransactionStart(false, false), 0);
    std::vector<uint8_t> read(length);
    ASSERT_EQ(c->sacGetRecordByIDOnKey(refNr, TzvLockType::zvltWriteLock, read.data()), 0)
        << zvStringToUtf8(LastMessage());
    ASSERT_EQ(c->sbcRecordLockRelease(true, false), 0);
    std::vector<uint8_t> seen(length);
    ASSERT_EQ(other->sacGetRecordByIDOnKey(refNr, TzvLockType::zvltWriteLock, seen.data()), 0)
        << zvStringToUtf8(LastMessage());
    if (!k.otherHolds) {
      ASSERT_EQ(other->sbcRecordLockRelease(true, false), 0);
    }
    const auto amountOf = [&](const std::vector<uint8_t>& aRecord) {
      int64_t amount = 0;
      bool isNull = false;
      table->FieldsDescriptor()->GetRecordField(cAmount, aRecord.data(), isNull, &amount);
      return amount;
    };
    const int64_t before = amountOf(read);
    TzvResult result = 0;
    if (k.remove) {
      std::vector<uint8_t> deleted(length);
      result = c->sbcRecordDelete(deleted.data(), 0);
    } else {
      const int64_t amount = 100 + round;
      table->FieldsDescriptor()->SetRecordField(cAmount, read.data(), &amount);
      result = c->sbcRecordModify(read.data(), false, nullptr);
    }
    EXPECT_EQ(result, k.expected) << zvStringToUtf8(LastMessage());
    EXPECT_FALSE(context->Corrupted);
    if (k.otherHolds) {
      ASSERT_EQ(other->sbcRecordLockRelease(true, false), 0);
    }
    ASSERT_EQ(c->sbcRecordLockRelease(true, false), 0);
    table->Locks().EndTransaction(context->Current);
    ASSERT_EQ(context->sctTransactionCommit(), 0);
    ExpectIndicesMatchRecords();
    const auto content = Content();
    const bool removed = k.remove && k.expected == 0;
    EXPECT_EQ(content.count(20), removed ? 0u : 1u);
    if (removed) {
      ASSERT_NO_FATAL_FAILURE(InsertIds(c, {20}));
    } else if (!k.remove) {
      std::vector<uint8_t> stored(length);
      ASSERT_EQ(c->sacGetRecordByIDOnKey(refNr, TzvLockType::zvltNoLock, stored.data()), 0)
          << zvStringToUtf8(LastMessage());
      EXPECT_EQ(amountOf(stored), k.expected == 0 ? 100 + round : before);
    }
  }
}

// Keeping its lock, a modify must leave the record in a conditional index's view; released, it may leave it.
TEST_F(TableCursorWriteKeys, AModifyKeepingItsLockStaysInTheConditionalIndex) {
  auto* byId = Open();
  ASSERT_NO_FATAL_FAILURE(InsertIds(byId, {10, 20}));
  auto* c = Open(u"NamedOnly");
  auto key = Record(20);
  ASSERT_EQ(c->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cNamedOnly)->NextKey(nullptr, c->IndexPath(), nullptr));
  auto noName = Record(20);
  table->FieldsDescriptor()->SetRecordFieldNull(1, noName.data(), true);
  EXPECT_EQ(c->sbcRecordModify(noName.data(), false, nullptr), zvrcRecordLockFailed);
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{10, "n10"}, {20, "n20"}}));
  EXPECT_EQ(c->sbcRecordModify(noName.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{10, "n10"}, {20, ""}}));
  ExpectIndicesMatchRecords();
}

// A cursor that shows whether its BLOB handler is still told to answer the stored values.
class TzvOrgOverrideCursor : public TzvGrantingTableCursor {
public:
  using TzvGrantingTableCursor::TzvGrantingTableCursor;
  int32_t OrgOverride() const { return sbcReadOrgOverride; }
};

// A filter that raises while armed.
struct TRaisingFilter {
  bool Armed = false;
  static bool Matches(void* aCookie, const void*) {
    if (static_cast<TRaisingFilter*>(aCookie)->Armed) throw EzvBaseException(zvrcInvalidParameter);
    return true;
  }
};

// Insert-or-modify, modify and delete test the stored record with the filter while the BLOB handler answers the
// stored values; a filter that raises there ends that state as well, and the change is not made.
TEST_F(TableCursorWrite, AFilterRaisingOnTheStoredRecordEndsTheStoredValuesState) {
  auto* c = TzvTableCursorFixture::Open<TzvOrgOverrideCursor>();
  ASSERT_NO_FATAL_FAILURE(InsertIds(c, {1, 2}));
  TRaisingFilter raising;
  TzvCallbackFilterDescriptor d(&raising, &TRaisingFilter::Matches);
  TzvFilterID filterId = 0;
  ASSERT_EQ(c->FilterAddCustom(&d, filterId, true), 0);
  auto onTwo = [&] {
    auto key = Record(2);
    ASSERT_EQ(c->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
    ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
  };
  auto replacement = Record(1, "x"), changed = Record(2, "y");
  std::vector<uint8_t> deleted(changed.size());
  const struct {
    const char* Name;
    std::function<TzvResult()> Change;
  } cases[] = {
      {"insert or modify",
       [&] {
         return c->sbcRecordInsert(TzvLockType::zvltNoLock, {TzvInsertOption::ioModifyIfFound}, replacement.data(),
                                   nullptr);
       }},
      {"modify", [&] { return c->sbcRecordModify(changed.data(), true, nullptr); }},
      {"delete", [&] { return c->sbcRecordDelete(deleted.data(), 0); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    onTwo();
    raising.Armed = true;
    const TzvResult result = k.Change();
    raising.Armed = false;
    EXPECT_EQ(result, zvrcInvalidParameter);
    EXPECT_EQ(c->OrgOverride(), 0);
    EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{1, "n1"}, {2, "n2"}}));
  }
}

TEST_F(TableCursorWrite, ModifyFromADifferenceNeedsACacheableCursor) {
  auto* c = Open();
  auto r = Record(1);
  TzvRecordDiff diff;
  EXPECT_EQ(c->sbcRecordModify(r.data(), false, &diff), zvrcInvalidParameter);
}

TEST_F(TableCursorWrite, BatchInsert) {
  zvRequestDeadline().Deadline = zvcNoDeadline;
  auto* c = Open();
  TzvMemoryStream stream;
  const uint32_t header[2] = {0, 3};
  stream.WriteBuffer(header, 8);
  for (int32_t id : {5, 3, 4}) {
    auto r = Record(id);
    const uint32_t size = static_cast<uint32_t>(table->FieldsDescriptor()->RecordLength());
    stream.WriteBuffer(&size, 4);
    stream.WriteBuffer(r.data(), static_cast<int32_t>(size));
  }
  EXPECT_EQ(c->sbcRecordInsertBatch(&stream), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{3, "n3"}, {4, "n4"}, {5, "n5"}}));
  // A count the stream cannot hold: nothing goes in.
  const uint32_t tooMany = 4;
  std::memcpy(stream.ByteArray() + 4, &tooMany, 4);
  EXPECT_EQ(c->sbcRecordInsertBatch(&stream), zvrcInvalidParameter);
  EXPECT_EQ(Content().size(), 3u);
}

// A cursor that cancels its request once a given number of records went in (the cancel flag is what a deadline
// check looks at first).
class TzvCancellingTableCursor : public TzvGrantingTableCursor {
public:
  using TzvGrantingTableCursor::TzvGrantingTableCursor;
  TzvResult NotifyExtenders(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override {
    if (aAction == TzvEngineAction::eaRecordInsert && !aBefore && ++Inserted == CancelAfter) *zvGetFailedFlag() = true;
    return TzvGrantingTableCursor::NotifyExtenders(aAction, aBefore, aArgs);
  }
  int32_t CancelAfter = 0;
  int32_t Inserted = 0;
};

// The deadline is looked at whenever the records still to insert reach a multiple of 100: of 250, after the 50th,
// the 150th and the 250th.
TEST_F(TableCursorWrite, BatchInsertChecksTheDeadline) {
  TzvMemoryStream stream;
  const uint32_t header[2] = {0, 250};
  stream.WriteBuffer(header, 8);
  const uint32_t size = static_cast<uint32_t>(table->FieldsDescriptor()->RecordLength());
  for (int32_t id = 1; id <= 250; ++id) {
    auto r = Record(id);
    stream.WriteBuffer(&size, 4);
    stream.WriteBuffer(r.data(), static_cast<int32_t>(size));
  }
  {
    auto* c = Open();
    ASSERT_EQ(context->sctTransactionStart(false, false), 0);
    zvRequestDeadline().Deadline = 0;
    EXPECT_EQ(c->sbcRecordInsertBatch(&stream), zvrcTimeout);
    zvRequestDeadline().Deadline = zvcNoDeadline;
    EXPECT_TRUE(context->Corrupted) << "without a level of its own the batch cannot take back what it inserted";
    uint32_t inserted = 0;
    table->RecordEngine()->GetRecordCount(c->ActiveTrans(), inserted);
    EXPECT_EQ(inserted, 50u);
    context->DropAll();
  }
  // Cancelled after the k-th record: the next check stops the batch there.
  const struct {
    int32_t CancelAfter;
    uint32_t Inserted;
  } cases[] = {{51, 150}, {150, 150}, {151, 250}};
  for (const auto& k : cases) {
    SCOPED_TRACE("cancelled after record " + std::to_string(k.CancelAfter));
    auto* c = TzvTableCursorFixture::Open<TzvCancellingTableCursor>();
    c->CancelAfter = k.CancelAfter;
    ASSERT_EQ(context->sctTransactionStart(false, false), 0);
    EXPECT_EQ(c->sbcRecordInsertBatch(&stream), zvrcTimeout);
    *zvGetFailedFlag() = false;
    EXPECT_EQ(c->Inserted, static_cast<int32_t>(k.Inserted));
    uint32_t inserted = 0;
    table->RecordEngine()->GetRecordCount(c->ActiveTrans(), inserted);
    EXPECT_EQ(inserted, k.Inserted);
    context->DropAll();
  }
}

TEST_F(TableCursorWrite, AutoIncSetWithoutAnEngine) {
  auto* c = Open();
  EXPECT_EQ(c->sbcAutoIncSet(5), zvrcCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), u"AutoIncSet is only supported for tables with autoinc engines");
  EXPECT_EQ(c->sbcAutoIncGet(), 0u);
}

// ---- special fields, auto-increment, undo and the graveyard ---------------------------------------------------------

// A cursor that lets tests script the extenders' answers.
class TzvSpecialTableCursor : public TzvGrantingTableCursor {
public:
  using TzvGrantingTableCursor::TzvGrantingTableCursor;
  TzvResult NotifyExtenders(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override {
    Notified.push_back((aBefore ? "before " : "after ") + std::to_string(static_cast<int>(aAction)));
    const auto it = Answers.find({aAction, aBefore});
    if (it != Answers.end()) return it->second;
    return TzvGrantingTableCursor::NotifyExtenders(aAction, aBefore, aArgs);
  }
  uint32_t GraveyardCount() {
    uint32_t a = 0, b = 0;
    stcGraveyardLSNIndex.Engine->GetKeyCount(ActiveTrans(), a);
    stcGraveyardRefNrIndex.Engine->GetKeyCount(ActiveTrans(), b);
    EXPECT_EQ(a, b);
    return a;
  }
  std::map<std::pair<TzvEngineAction, bool>, TzvResult> Answers;
  std::vector<std::string> Notified;
};

// ID (Int32, unique index ById), Name (unique index ByName), Counter (AutoInc), Rev (RecRev); made cacheable, which
// adds the RefNr and both LSN fields, the modify-LSN index and the graveyard.
class TableCursorSpecialFields : public TableCursorWrite {
protected:
  void SetUp() override {
    TableCursorWrite::SetUp();
    sfi = table->SFI();
    ASSERT_NE(sfi, nullptr);
  }
  void AddFields(TzvServerDataDict& aDict) override {
    aDict.FieldsDescriptor()->AddField(u"Counter", u"", TzvFieldType::zvtAutoInc, 0, 0, false);
    aDict.FieldsDescriptor()->AddField(u"Rev", u"", TzvFieldType::zvtRecRev, 0, 0, false);
    TzvIndexDescriptor* byName = aDict.IndicesDescriptor()->AddIndex(u"ByName", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"Name");
    aDict.MakeCacheable(true);
  }
  TzvSpecialTableCursor* OpenSpecial() {
    auto* c = zvCreateServerObject<TzvSpecialTableCursor>(database, table, 5000u, TzvOpenMode::omReadWrite,
                                                         TzvShareMode::smShared, u"", -1, false, false);
    cursors.push_back(c);
    return c;
  }
  int32_t Field(TzvSpecialFieldType aType) { return sfi->sfiFields[static_cast<size_t>(aType)]; }
  // The special field's value in aRecord, -1 for NULL.
  int64_t Value(const std::vector<uint8_t>& aRecord, TzvSpecialFieldType aType) {
    const int32_t field = Field(aType);
    TzvFieldsDescriptor* f = table->FieldsDescriptor();
    if (f->IsRecordFieldNull(field, aRecord.data())) return -1;
    int64_t v = 0;
    std::memcpy(&v, aRecord.data() + f->FieldDescriptor(field)->Offset(), static_cast<size_t>(f->FieldDescriptor(field)->Length()));
    return v;
  }
  void Set(std::vector<uint8_t>& aRecord, TzvSpecialFieldType aType, int64_t aValue) {
    table->FieldsDescriptor()->SetRecordField(Field(aType), aRecord.data(), &aValue);
  }
  // The stored record of id (through ById), empty when there is none.
  std::vector<uint8_t> Stored(int32_t aId) {
    TzvTestTransaction trans(H.Engine->BufferManager());
    TzvBaseIndexEngine* index = table->IndicesEngine()->biseGetIndex(cById);
    TzvBaseIndexPath* path = index->CreateIndexPath();
    TzvBaseKeyEngine* keys = index->KeyEngine();
    PzvKeyBuffer key = keys->AllocKey();
    auto r = Record(aId);
    keys->BuildKey(r.data(), key, 0, true);
    std::vector<uint8_t> out;
    if (index->FindKey(&trans, key, 0, 0, 0, path, TzvSearchKeyAction::skaEqualFirst, nullptr)) {
      out.resize(r.size());
      table->RecordEngine()->ReadRecord(&trans, path->RefNr, out.data());
    }
    keys->FreeKey(key);
    path->Free();
    trans.Rollback();
    return out;
  }
  // Puts the cursor on id through its current index (ById).
  void Position(TzvServerTableCursor* aCursor, int32_t aId) {
    auto key = Record(aId);
    ASSERT_EQ(aCursor->sbcSetToKey(TzvSearchKeyAction::skaEqualFirst, 0, 0, false, key.data()), 0);
    ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, aCursor->IndexPath(), nullptr));
  }

  // A change of aBefore stored as aAfter: the revision one up, a later modify-LSN, the insert LSN kept.
  void ExpectChangedFrom(const std::vector<uint8_t>& aBefore, const std::vector<uint8_t>& aAfter) {
    EXPECT_EQ(Value(aAfter, TzvSpecialFieldType::sftRecRev), Value(aBefore, TzvSpecialFieldType::sftRecRev) + 1);
    EXPECT_GT(Value(aAfter, TzvSpecialFieldType::sftModifyLSN), Value(aBefore, TzvSpecialFieldType::sftModifyLSN));
    EXPECT_EQ(Value(aAfter, TzvSpecialFieldType::sftInsertLSN), Value(aBefore, TzvSpecialFieldType::sftInsertLSN));
  }

  PzvSpecialFieldsInfo sfi = nullptr;
};

TEST_F(TableCursorSpecialFields, InsertAssignsAutoIncAndStampsTheRecord) {
  auto* c = OpenSpecial();
  const TzvInsertOptions autoInc{TzvInsertOption::ioSetAutoInc};
  auto first = Record(1);
  int64_t assigned = 0;
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, autoInc, first.data(), &assigned), 0)
      << zvStringToUtf8(LastMessage());
  EXPECT_EQ(assigned, 1);
  EXPECT_EQ(Value(first, TzvSpecialFieldType::sftAutoInc), 1);
  auto given = Record(2);
  Set(given, TzvSpecialFieldType::sftAutoInc, 50);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, autoInc, given.data(), &assigned), 0);
  EXPECT_EQ(assigned, -1) << "a given value stays";
  const auto stored = Stored(2);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(Value(stored, TzvSpecialFieldType::sftAutoInc), 50);
  EXPECT_EQ(Value(stored, TzvSpecialFieldType::sftRecRev), 0);
  EXPECT_GT(Value(stored, TzvSpecialFieldType::sftModifyLSN), Value(Stored(1), TzvSpecialFieldType::sftModifyLSN));
  EXPECT_EQ(Value(stored, TzvSpecialFieldType::sftModifyLSN), Value(stored, TzvSpecialFieldType::sftInsertLSN));
}

TEST_F(TableCursorSpecialFields, InsertOrModifyTakesTheStoredValuesOver) {
  auto* c = OpenSpecial();
  auto r = Record(1);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
  const auto stored = Stored(1);
  // The client's record carries none of the stored special values: the found record is modified all the same.
  auto again = Record(1, "again");
  const TzvInsertOptions options{TzvInsertOption::ioModifyIfFound, TzvInsertOption::ioSetAutoInc};
  int64_t assigned = 0;
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, options, again.data(), &assigned), 0)
      << zvStringToUtf8(LastMessage());
  EXPECT_EQ(assigned, -1) << "a found record keeps its counter";
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{1, "again"}}));
  ExpectChangedFrom(stored, Stored(1));
}

TEST_F(TableCursorSpecialFields, AFailedInsertWithoutAnOwnLevelUndoesItself) {
  auto* c = OpenSpecial();
  const TzvInsertOptions autoInc{TzvInsertOption::ioSetAutoInc};
  auto first = Record(1, "same");
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, autoInc, first.data(), nullptr), 0);
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  const uint32_t counter = c->sbcAutoIncGet();
  // ById takes the key, ByName refuses it: the record goes again and the counter goes back.
  auto clash = Record(2, "same");
  int64_t assigned = 0;
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, autoInc, clash.data(), &assigned), 9729);
  EXPECT_EQ(assigned, -1);
  EXPECT_EQ(Value(clash, TzvSpecialFieldType::sftAutoInc), -1) << "the assigned value is taken back";
  EXPECT_EQ(c->sbcAutoIncGet(), counter);
  EXPECT_FALSE(context->Corrupted);
  EXPECT_EQ(context->sctTransactionCommit(), 0);
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{1, "same"}}));
}

TEST_F(TableCursorSpecialFields, NotificationsCancelOrCorrupt) {
  auto* c = OpenSpecial();
  auto r = Record(1);
  c->Answers[{TzvEngineAction::eaRecordInsert, true}] = 77;
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 77);
  EXPECT_TRUE(Content().empty()) << "a refusing before-notification cancels";
  c->Answers.clear();
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  c->Answers[{TzvEngineAction::eaRecordInsert, false}] = 78;
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 78);
  EXPECT_TRUE(context->Corrupted) << "an after-notification failure cannot be undone";
  context->DropAll();
}

// A delete heard by the cursor's class is told before and after, once each and in that order, and the reference goes
// to the graveyard; a refusing notice before cancels it with the record and the graveyard as they were; inside a
// transaction (no level of the delete's own) a refusing notice after it leaves the transaction unable to commit.
TEST_F(TableCursorSpecialFields, DeleteNotificationsComeInPairsCancelOrCorrupt) {
  auto* c = OpenSpecial();
  const std::string before = "before " + std::to_string(static_cast<int>(TzvEngineAction::eaRecordDelete));
  const std::string after = "after " + std::to_string(static_cast<int>(TzvEngineAction::eaRecordDelete));
  for (int32_t id = 1; id <= 4; ++id) {
    auto r = Record(id);
    ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  }
  const auto graveyard = [&] {
    EXPECT_EQ(context->sctTransactionStart(false, false), 0);
    const uint32_t count = c->GraveyardCount();
    context->DropAll();
    return count;
  };
  // Deletes with a level of their own: records 1 and 2.
  const struct {
    TzvResult BeforeAnswer;
    TzvResult Result;
    std::vector<std::string> Notices;
  } cases[] = {{0, 0, {before, after}}, {77, 77, {before}}};
  int32_t id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(++id);
    const uint32_t buried = graveyard();
    c->Answers.clear();
    if (k.BeforeAnswer != 0) c->Answers[{TzvEngineAction::eaRecordDelete, true}] = k.BeforeAnswer;
    ASSERT_NO_FATAL_FAILURE(Position(c, id));
    c->Notified.clear();
    std::vector<uint8_t> deleted(Record(0).size());
    EXPECT_EQ(c->sbcRecordDelete(deleted.data(), 0), k.Result);
    EXPECT_EQ(c->Notified, k.Notices);
    EXPECT_EQ(Stored(id).empty(), k.Result == 0);
    EXPECT_EQ(graveyard(), buried + (k.Result == 0 ? 1 : 0)) << "only a deleted reference is buried";
  }
  EXPECT_FALSE(context->Corrupted);
  // Inside a transaction: record 3 goes, record 4's notice after the delete refuses.
  c->Answers.clear();
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  const uint32_t buried = c->GraveyardCount();
  std::vector<uint8_t> deleted(Record(0).size());
  ASSERT_NO_FATAL_FAILURE(Position(c, 3));
  c->Notified.clear();
  EXPECT_EQ(c->sbcRecordDelete(deleted.data(), 0), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(c->Notified, (std::vector<std::string>{before, after}));
  EXPECT_EQ(c->GraveyardCount(), buried + 1);
  EXPECT_FALSE(context->Corrupted);
  c->Answers[{TzvEngineAction::eaRecordDelete, false}] = 78;
  ASSERT_NO_FATAL_FAILURE(Position(c, 4));
  c->Notified.clear();
  EXPECT_EQ(c->sbcRecordDelete(deleted.data(), 0), 78);
  EXPECT_EQ(c->Notified, (std::vector<std::string>{before, after}));
  EXPECT_TRUE(context->Corrupted) << "a failure after the delete cannot be undone";
  context->DropAll();
}

TEST_F(TableCursorSpecialFields, ModifyChecksTheSpecialFields) {
  auto* c = OpenSpecial();
  auto r = Record(1);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
  const auto stored = Stored(1);
  struct TCase {
    const char* Name;
    TzvSpecialFieldType Field;
    int64_t Value;
    TzvResult Result;
  };
  const TCase cases[] = {
      {"RefNr changed", TzvSpecialFieldType::sftRefNr, 12345, zvrcInvalidModifyRequest},
      {"RecRev changed", TzvSpecialFieldType::sftRecRev, 7, zvrcRecordChanged},
      {"ModifyLSN changed", TzvSpecialFieldType::sftModifyLSN, 999, zvrcRecordChanged},
      {"InsertLSN changed", TzvSpecialFieldType::sftInsertLSN, 999, zvrcRecordChanged},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    Position(c, 1);
    auto changed = stored;
    Set(changed, k.Field, k.Value);
    EXPECT_EQ(c->sbcRecordModify(changed.data(), true, nullptr), k.Result);
    EXPECT_EQ(Stored(1), stored);
  }
  EXPECT_NE(LastMessage().find(u"another user changed the record"), TzvString::npos);
  Position(c, 1);
  auto changed = stored;
  ASSERT_EQ(c->sbcRecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  ExpectChangedFrom(stored, Stored(1));
}

TEST_F(TableCursorSpecialFields, ModifyFromADifference) {
  auto* c = OpenSpecial();
  auto r = Record(1);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
  const auto stored = Stored(1);
  auto wanted = Record(1, "renamed");
  for (TzvSpecialFieldType k : {TzvSpecialFieldType::sftRefNr, TzvSpecialFieldType::sftRecRev,
                                TzvSpecialFieldType::sftModifyLSN, TzvSpecialFieldType::sftInsertLSN})
    Set(wanted, k, Value(stored, k));
  PzvDiffCompressorInfo dci = nullptr;
  table->FieldsDescriptor()->GetDiffCompressionInfo(dci);
  std::vector<uint8_t> diff(4 * (dci->dciBitsLengthWord32s + dci->dciSourceWord32Count));
  const int32_t size = dciCompress(dci, stored.data(), wanted.data(), diff.data());
  dciFree(dci);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> result(stored.size());
  TzvRecordDiff d;
  d.rdDiff = diff.data();
  // A garbled image changes nothing.
  d.rdDiffSize = size - 4;
  Position(c, 1);
  EXPECT_EQ(c->sbcRecordModify(result.data(), true, &d), zvrcInvalidParameter);
  EXPECT_EQ(Stored(1), stored);
  d.rdDiffSize = size;
  Position(c, 1);
  ASSERT_EQ(c->sbcRecordModify(result.data(), true, &d), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Content(), (std::map<int32_t, std::string>{{1, "renamed"}}));
}

TEST_F(TableCursorSpecialFields, AChangedRecordsLockPassesToTheTransaction) {
  auto* c = OpenSpecial();
  auto r = Record(1);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
  const TzvRefNr ref = [&] {
    Position(c, 1);
    return c->IndexPath()->RefNr;
  }();
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  auto changed = Stored(1);
  Position(c, 1);
  ASSERT_EQ(c->sbcRecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  TzvLockPresent present;
  ASSERT_EQ(c->sbcRecordIsLocked(TzvLockType::zvltWriteLock, present), 0);
  EXPECT_EQ(present, TzvLockPresent::lpNotAtAll) << "the cursor no longer holds it";
  TzvFakeSession* otherSession = zvOpenFakeSession(*fake);
  auto* otherContext = zvCreateServerObject<TzvCursorTestTransContext>(otherSession, 5000u, H.Engine->BufferManager());
  TzvFakeDatabase* otherDatabase = otherSession->OpenFakeDatabase(u"Other", otherContext);
  auto* other = zvCreateServerObject<TzvSpecialTableCursor>(otherDatabase, table, 5000u, TzvOpenMode::omReadWrite,
                                                           TzvShareMode::smShared, u"", -1, false, false);
  cursors.push_back(other);
  ASSERT_EQ(otherContext->sctTransactionStart(false, false), 0);
  EXPECT_EQ(table->Locks().GetRecordLock(otherContext->Current, other, ref, true, nullptr),
            TzvLockResult::lrConflictTransaction);
  otherContext->DropAll();
  context->DropAll();
}

TEST_F(TableCursorSpecialFields, DeleteChecksTheLSNAndBuriesTheReference) {
  auto* c = OpenSpecial();
  auto r = Record(1);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
  const int64_t lsn = Value(Stored(1), TzvSpecialFieldType::sftModifyLSN);
  std::vector<uint8_t> deleted(r.size());
  Position(c, 1);
  EXPECT_EQ(c->sbcRecordDelete(deleted.data(), lsn + 1), zvrcNoCurrentRecord);
  EXPECT_FALSE(Stored(1).empty());
  Position(c, 1);
  ASSERT_EQ(c->sbcRecordDelete(deleted.data(), lsn), 0) << zvStringToUtf8(LastMessage());
  EXPECT_TRUE(Stored(1).empty());
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  EXPECT_EQ(c->GraveyardCount(), 1u);
  context->DropAll();
  // The record engine hands the freed reference out again: the graveyard forgets it.
  auto again = Record(2);
  ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, again.data(), nullptr), 0);
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  EXPECT_EQ(c->GraveyardCount(), 0u);
  context->DropAll();
}

// A table with one special field of the four a modify checks (no other), each on its own: the modify still refuses
// a changed value of that field and stamps the stored one. Tables without any of them skip the checks.
struct TzvOneSpecialField {
  const char* Name;
  TzvFieldType Type;
  int LSNKind; // 1 the modify LSN, 2 the insert LSN, 0 none
  TzvSpecialFieldType Field;
  TzvResult Refused;
};

class TableCursorOneSpecialField : public TableCursorWrite, public ::testing::WithParamInterface<TzvOneSpecialField> {
protected:
  void AddFields(TzvServerDataDict& aDict) override {
    const TzvOneSpecialField& k = GetParam();
    TzvFieldDescriptor* field =
        aDict.FieldsDescriptor()->AddField(u"Special", u"", k.Type, k.Type == TzvFieldType::zvtInt64 ? 20 : 0, 0, false);
    if (k.LSNKind != 0) {
      auto* dv = static_cast<TzvBaseDefaultValueDescriptor*>(
          field->AddDefaultValue(&TzvNextLSNDefaultValueDescriptor::zvClassInfo));
      dv->SetApplyOnModify(k.LSNKind == 1);
    }
  }
  std::vector<uint8_t> Stored(TzvServerTableCursor* aCursor, int32_t aId) {
    auto key = Record(aId);
    EXPECT_EQ(aCursor->sbcSetToKey(TzvSearchKeyAction::skaEqualFirst, 0, 0, false, key.data()), 0);
    std::vector<uint8_t> out(key.size());
    EXPECT_EQ(aCursor->sbcRecordGetNext(TzvLockType::zvltNoLock, out.data()), 0) << zvStringToUtf8(LastMessage());
    return out;
  }
  int64_t Value(const std::vector<uint8_t>& aRecord) {
    TzvFieldsDescriptor* f = table->FieldsDescriptor();
    const int32_t field = table->SFI()->sfiFields[static_cast<size_t>(GetParam().Field)];
    int64_t v = 0;
    std::memcpy(&v, aRecord.data() + f->FieldDescriptor(field)->Offset(),
                static_cast<size_t>(f->FieldDescriptor(field)->Length()));
    return v;
  }
};

TEST_P(TableCursorOneSpecialField, AModifyChecksTheTablesOnlySpecialField) {
  const TzvOneSpecialField& k = GetParam();
  PzvSpecialFieldsInfo sfi = table->SFI();
  ASSERT_NE(sfi, nullptr);
  for (TzvSpecialFieldType t : {TzvSpecialFieldType::sftRefNr, TzvSpecialFieldType::sftRecRev,
                                TzvSpecialFieldType::sftModifyLSN, TzvSpecialFieldType::sftInsertLSN})
    EXPECT_EQ(sfi->sfiFields[static_cast<size_t>(t)] >= 0, t == k.Field) << static_cast<int>(t);
  auto* c = Open();
  InsertIds(c, {1});
  const auto stored = Stored(c, 1);
  auto changed = stored;
  const int64_t wrong = Value(stored) + 1000;
  std::memcpy(changed.data() + table->FieldsDescriptor()
                                   ->FieldDescriptor(sfi->sfiFields[static_cast<size_t>(k.Field)])
                                   ->Offset(),
              &wrong, k.Type == TzvFieldType::zvtRecRev ? 4 : 8);
  Stored(c, 1);
  EXPECT_EQ(c->sbcRecordModify(changed.data(), true, nullptr), k.Refused);
  EXPECT_EQ(Stored(c, 1), stored) << "a refused modify changes nothing";
  auto same = stored;
  Stored(c, 1);
  ASSERT_EQ(c->sbcRecordModify(same.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  const auto after = Stored(c, 1);
  if (k.Field == TzvSpecialFieldType::sftRecRev) { EXPECT_EQ(Value(after), Value(stored) + 1); }
  if (k.Field == TzvSpecialFieldType::sftModifyLSN) { EXPECT_GT(Value(after), Value(stored)); }
  if (k.Field == TzvSpecialFieldType::sftRefNr || k.Field == TzvSpecialFieldType::sftInsertLSN) {
    EXPECT_EQ(Value(after), Value(stored));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, TableCursorOneSpecialField,
    ::testing::Values(
        TzvOneSpecialField{"RefNr", TzvFieldType::zvtRefNr, 0, TzvSpecialFieldType::sftRefNr, zvrcInvalidModifyRequest},
        TzvOneSpecialField{"RecRev", TzvFieldType::zvtRecRev, 0, TzvSpecialFieldType::sftRecRev, zvrcRecordChanged},
        TzvOneSpecialField{"ModifyLSN", TzvFieldType::zvtInt64, 1, TzvSpecialFieldType::sftModifyLSN,
                           zvrcRecordChanged},
        TzvOneSpecialField{"InsertLSN", TzvFieldType::zvtInt64, 2, TzvSpecialFieldType::sftInsertLSN,
                           zvrcRecordChanged}),
    [](const ::testing::TestParamInfo<TzvOneSpecialField>& aInfo) { return std::string(aInfo.param.Name); });

// ---- on the sessions' own transaction contexts ------------------------------------------------------------------------

// A cursor whose extenders' answers a test scripts.
class TzvScriptedTableCursor : public TzvServerTableCursor {
public:
  using TzvServerTableCursor::TzvServerTableCursor;
  TzvResult NotifyExtenders(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override {
    const auto it = Answers.find({aAction, aBefore});
    if (it != Answers.end()) return it->second;
    return TzvServerTableCursor::NotifyExtenders(aAction, aBefore, aArgs);
  }
  std::map<std::pair<TzvEngineAction, bool>, TzvResult> Answers;
};

// The table "Orders" of a dictionary a test builds, and two users, each with a session, a transaction context and
// a database of its own.
class TzvWriteTwoUsersFixture : public ::testing::Test {
protected:
  struct TUser {
    TzvFakeSession* Session;
    TzvServerTransContext* Context;
    TzvFakeDatabase* Database;
  };
  // The dictionary of the harness with the unique index "ById" on ID, the default index.
  static std::unique_ptr<TzvServerDataDict> DictionaryById() {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
    dict->IndicesDescriptor()->SetDefaultIndex(cById);
    return dict;
  }
  // A record with its ID and a one-letter name.
  std::vector<uint8_t> Named(int32_t aId, uint8_t aName) {
    auto r = RecordWithId(aId);
    const uint8_t text[21] = {1, aName};
    table->FieldsDescriptor()->SetRecordField(1, r.data(), text);
    return r;
  }
  // An empty record of the table with its ID set.
  std::vector<uint8_t> RecordWithId(int32_t aId) {
    TzvFieldsDescriptor* f = table->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aId);
    return r;
  }
  // Puts aCursor on the entry of ById that the key record aKey (its ID) names.
  void PositionById(TzvServerTableCursor* aCursor, std::vector<uint8_t> aKey) {
    ASSERT_EQ(aCursor->sbcSetToKey(TzvSearchKeyAction::skaEqualFirst, 0, 0, false, aKey.data()), 0);
    ASSERT_EQ(aCursor->sbcBeginContentLock(false, false, false), 0);
    ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(aCursor->ActiveTrans(), aCursor->IndexPath(),
                                                                       nullptr));
    aCursor->sbcEndContentLock();
  }
  // Inserts empty records with the IDs aIds through aCursor.
  void InsertIds(TzvServerTableCursor* aCursor, std::initializer_list<int32_t> aIds) {
    for (int32_t id : aIds) {
      auto r = RecordWithId(id);
      ASSERT_EQ(aCursor->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0)
          << zvStringToUtf8(LastMessage());
    }
  }
  void Start(TzvServerDataDict* aDict) {
    zvRequestDeadline().Deadline = zvcNoDeadline;
    TzvResult r = -1;
    table = H.CreateTable(u"Orders", aDict, {}, TzvTableScope::tsPersistent, &r);
    ASSERT_EQ(r, 0);
    a = User();
    b = User();
  }
  void TearDown() override {
    for (TzvServerTableCursor* c : cursors) c->Free();
    for (TUser* u : {&a, &b}) {
      if (u->Session == nullptr) continue;
      u->Context->atcForceRollback();
      u->Session->Close();
    }
    zvRequestDeadline().Deadline = 0;
  }
  TUser User() {
    auto* session = zvCreateServerObject<TzvFakeSession>(static_cast<TzvBaseServerEngine*>(H.Engine), 10000u,
                                                         TzvString(u"tester"), TzvString(), TzvString(u"local"));
    auto* context = zvCreateServerObject<TzvServerTransContext>(session, 5000u);
    return {session, context, session->OpenFakeDatabase(u"Db", context)};
  }
  template <class TCursor> TCursor* OpenAs(const TUser& aUser) {
    auto* c = zvCreateServerObject<TCursor>(aUser.Database, table, 5000u, TzvOpenMode::omReadWrite,
                                            TzvShareMode::smShared, TzvString(), -1, false, false);
    cursors.push_back(c);
    return c;
  }

  TzvServerTableHarness H;
  TzvServerRootTable* table = nullptr;
  TUser a{}, b{};
  std::vector<TzvServerTableCursor*> cursors;
};

class TableCursorWriteInTransactions : public TzvWriteTwoUsersFixture {
protected:
  void SetUp() override { Start(DictionaryById().get()); }
  TzvScriptedTableCursor* Open(const TUser& aUser) { return OpenAs<TzvScriptedTableCursor>(aUser); }
  std::vector<uint8_t> Record(int32_t aId) { return RecordWithId(aId); }
  // Puts aCursor on the record with id aId.
  void Position(TzvServerTableCursor* aCursor, int32_t aId) { PositionById(aCursor, Record(aId)); }
  uint32_t Count() {
    uint32_t n = 0;
    TzvTestTransaction trans(H.Engine->BufferManager());
    table->RecordEngine()->GetRecordCount(&trans, n);
    trans.Rollback();
    return n;
  }
};

TEST_F(TableCursorWriteInTransactions, AnUndoableFailureMakesTheCommitFail) {
  auto* c = Open(a);
  auto r = Record(1);
  // Through the public operation: without a transaction the insert makes and commits one of its own.
  int64_t autoInc = 0;
  ASSERT_EQ(c->RecordInsert(TzvLockType::zvltNoLock, r.data(), &autoInc), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(autoInc, -1);
  EXPECT_EQ(a.Context->stcTransaction, nullptr);
  EXPECT_EQ(Count(), 1u);
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  c->Answers[{TzvEngineAction::eaRecordInsert, false}] = 78;
  auto second = Record(2);
  EXPECT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, second.data(), nullptr), 78);
  EXPECT_EQ(a.Context->TransactionCommit(), zvrcTransactionCorrupt);
  a.Context->atcForceRollback();
  EXPECT_EQ(Count(), 1u);
}

// A next or prior read with a lock waits for a record another transaction changed without holding the table's
// content lock: the writer's commit goes through while the reader waits, and the reader then gets the record as
// committed. (Waiting inside the content lock, the reader outside transactions would hold the commit up until its
// own wait timed out.) When the record it waited for is gone, the read goes on to the next one and gives back the
// lock it waited for.
TEST_F(TableCursorWriteInTransactions, ALockedNextOrPriorReadWaitsOutsideTheContentLock) {
  auto* reader = Open(a);
  auto* writer = Open(b);
  ASSERT_NO_FATAL_FAILURE(InsertIds(writer, {1, 2, 3}));
  TzvFieldsDescriptor* f = table->FieldsDescriptor();
  const struct {
    const char* Name;
    bool Forward;
    bool Delete;
    int32_t Expected; // the id read
  } cases[] = {{"next", true, false, 2}, {"prior", false, false, 2}, {"next after a delete", true, true, 3}};
  int32_t version = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const uint8_t name = static_cast<uint8_t>('0' + ++version);
    ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
    Position(writer, 2);
    const TzvRefNr waitedFor = writer->IndexPath()->RefNr;
    auto changed = Record(2);
    if (k.Delete) {
      ASSERT_EQ(writer->sbcRecordDelete(changed.data(), 0), 0) << zvStringToUtf8(LastMessage());
    } else {
      uint8_t text[21] = {1, name};
      f->SetRecordField(1, changed.data(), text);
      ASSERT_EQ(writer->sbcRecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
    }
    Position(reader, k.Forward ? 1 : 3);
    std::vector<uint8_t> read(changed.size());
    TzvResult result = -1;
    std::thread thread([&] {
      zvRequestDeadline().Deadline = static_cast<int64_t>(zvGetTickCount64()) + 10000;
      result = k.Forward ? reader->sbcRecordGetNext(TzvLockType::zvltWriteLock, read.data())
                         : reader->sbcRecordGetPrior(TzvLockType::zvltWriteLock, read.data());
    });
    for (int i = 0; i < 2500 && table->Locks().WaitingRequestCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(table->Locks().WaitingRequestCount(), 1);
    EXPECT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
    thread.join();
    EXPECT_EQ(result, 0) << "the reader waited for the lock until the commit released it";
    int32_t id = 0;
    std::memcpy(&id, read.data(), 4);
    EXPECT_EQ(id, k.Expected);
    if (!k.Delete) {
      EXPECT_EQ(read[static_cast<size_t>(f->FieldDescriptor(1)->Offset()) + 1], name);
    }
    EXPECT_EQ(table->Locks().IsRecordLocked(reader, reader->IndexPath()->RefNr), TzvLockPresent::lpYesByUs);
    if (k.Delete) {
      EXPECT_EQ(table->Locks().IsRecordLocked(reader, waitedFor), TzvLockPresent::lpNotAtAll);
    }
    ASSERT_EQ(reader->sbcRecordLockRelease(true, false), 0);
  }
}

TEST_F(TableCursorWriteInTransactions, AChangedRecordStaysLockedUntilTheCommit) {
  auto* ca = Open(a);
  auto* cb = Open(b);
  ASSERT_NO_FATAL_FAILURE(InsertIds(ca, {1, 2}));
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  Position(ca, 1);
  const TzvRefNr ref = ca->IndexPath()->RefNr;
  std::vector<uint8_t> deleted(Record(0).size());
  ASSERT_EQ(ca->sbcRecordDelete(deleted.data(), 0), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
  EXPECT_EQ(table->Locks().GetRecordLock(b.Context->stcTransaction, cb, ref, true, nullptr),
            TzvLockResult::lrConflictTransaction);
  ASSERT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(table->Locks().GetRecordLock(b.Context->stcTransaction, cb, ref, true, nullptr),
            TzvLockResult::lrGrantedNew);
  table->Locks().ReleaseRecordLock(cb, ref, nullptr);
  ASSERT_EQ(b.Context->TransactionRollback(), 0);
  EXPECT_EQ(Count(), 1u);
}

// Between one session's positioning and its delete or modify (no lock held in between) another session, or another
// cursor of the same transaction, deletes or changes the record; the change then acts on what stands under the
// cursor now: never on a record that took over the reference number of the one positioned on, never on one whose key
// moved away, and on the record as it is now when only a field outside the index changed.
TEST_F(TableCursorWriteInTransactions, AChangeAfterAnotherSessionChangedTheRecordActsOnWhatIsThereNow) {
  auto* ours = Open(a);
  auto* ownOther = Open(a);
  auto* theirs = Open(b);
  TzvFieldsDescriptor* f = table->FieldsDescriptor();
  const size_t nameAt = static_cast<size_t>(f->FieldDescriptor(1)->Offset()) + 1;
  auto named = [&](int32_t aId, uint8_t aName) {
    auto r = Record(aId);
    const uint8_t text[21] = {1, aName};
    f->SetRecordField(1, r.data(), text);
    return r;
  };
  // id -> first letter of the name, as committed.
  auto content = [&] {
    std::map<int32_t, uint8_t> out;
    TzvTestTransaction trans(H.Engine->BufferManager());
    TzvBaseIndexEngine* index = table->IndicesEngine()->biseGetIndex(cById);
    TzvBaseIndexPath* path = index->CreateIndexPath();
    path->SetToBof();
    std::vector<uint8_t> r(Record(0).size());
    while (index->NextKey(&trans, path, nullptr)) {
      table->RecordEngine()->ReadRecord(&trans, path->RefNr, r.data());
      int32_t id = 0;
      std::memcpy(&id, r.data(), 4);
      out[id] = r[nameAt];
    }
    path->Free();
    trans.Rollback();
    return out;
  };
  enum class TWhat { wDelete, wModify };
  enum class TOther {
    oDeleted,
    oRefNrReused,
    oKeyChanged,
    oOtherFieldChanged,
    oDeletedAndInsertedAgain,
    oOwnKeyChanged
  };
  const struct {
    const char* Name;
    TOther Other;
    TWhat What;
    TzvResult Expected;
  } cases[] = {
      {"delete after a delete", TOther::oDeleted, TWhat::wDelete, zvrcRecordDeleted},
      {"delete after the reference number went to another ID", TOther::oRefNrReused, TWhat::wDelete, zvrcRecordDeleted},
      {"delete after the key changed", TOther::oKeyChanged, TWhat::wDelete, zvrcRecordDeleted},
      {"delete after a field outside the index changed", TOther::oOtherFieldChanged, TWhat::wDelete, 0},
      {"delete after the same ID came back", TOther::oDeletedAndInsertedAgain, TWhat::wDelete, 0},
      {"delete after the own transaction changed the key", TOther::oOwnKeyChanged, TWhat::wDelete, zvrcRecordDeleted},
      {"modify after a delete", TOther::oDeleted, TWhat::wModify, zvrcRecordDeleted},
      {"modify after the reference number went to another ID", TOther::oRefNrReused, TWhat::wModify, zvrcRecordDeleted},
      {"modify after the key changed", TOther::oKeyChanged, TWhat::wModify, zvrcRecordDeleted},
      {"modify after a field outside the index changed", TOther::oOtherFieldChanged, TWhat::wModify, 0},
      {"modify after the own transaction changed the key", TOther::oOwnKeyChanged, TWhat::wModify, zvrcRecordDeleted},
  };
  int32_t base = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    base += 10;
    const int32_t id = base + 2, moved = base + 7;
    for (int32_t i : {base + 1, id, base + 3}) {
      auto r = named(i, 'a');
      ASSERT_EQ(theirs->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
    }
    Position(ours, id);
    const TzvRefNr ref = ours->IndexPath()->RefNr;

    // The other change, committed before ours starts (or, for the own transaction, made inside it).
    TzvServerTableCursor* changer = k.Other == TOther::oOwnKeyChanged ? ownOther : theirs;
    TUser& changerUser = k.Other == TOther::oOwnKeyChanged ? a : b;
    ASSERT_EQ(changerUser.Context->TransactionStart(false, false), 0);
    Position(changer, id);
    std::vector<uint8_t> buffer(Record(0).size());
    switch (k.Other) {
    case TOther::oDeleted:
    case TOther::oRefNrReused:
    case TOther::oDeletedAndInsertedAgain:
      ASSERT_EQ(changer->sbcRecordDelete(buffer.data(), 0), 0) << zvStringToUtf8(LastMessage());
      break;
    case TOther::oKeyChanged:
    case TOther::oOwnKeyChanged: {
      auto r = named(moved, 'k');
      ASSERT_EQ(changer->sbcRecordModify(r.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
      break;
    }
    case TOther::oOtherFieldChanged: {
      auto r = named(id, 'n');
      ASSERT_EQ(changer->sbcRecordModify(r.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
      break;
    }
    }
    if (k.Other != TOther::oOwnKeyChanged) {
      ASSERT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
      if (k.Other == TOther::oRefNrReused || k.Other == TOther::oDeletedAndInsertedAgain) {
        ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
        auto r = named(k.Other == TOther::oRefNrReused ? moved : id, 'r');
        ASSERT_EQ(theirs->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
        ASSERT_EQ(theirs->IndexPath()->RefNr, ref) << "the new record takes the freed reference number";
        ASSERT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
      }
      ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
    }
    const std::map<int32_t, uint8_t> before = content();

    std::vector<uint8_t> ourRecord = named(id, 'o');
    const std::vector<uint8_t> given = ourRecord;
    const TzvResult result = k.What == TWhat::wDelete ? ours->sbcRecordDelete(ourRecord.data(), 0)
                                                      : ours->sbcRecordModify(ourRecord.data(), true, nullptr);
    EXPECT_EQ(result, k.Expected) << zvStringToUtf8(LastMessage());
    if (result != 0) {
      EXPECT_EQ(ourRecord, given) << "a refused change leaves the caller's record as it was";
      EXPECT_NE(ours->IndexPath()->Position, TzvIndexPathPosition::ippOnKey);
    }
    ASSERT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
    std::map<int32_t, uint8_t> expected = before;
    if (result == 0 && k.What == TWhat::wDelete) {
      // The record deleted is the one there now, read into the caller's buffer as it was stored.
      EXPECT_EQ(ourRecord[nameAt], before.at(id));
      expected.erase(id);
    } else if (result == 0) {
      expected[id] = 'o';
    }
    if (k.Other == TOther::oOwnKeyChanged) {
      // Committed with ours: the moved key stays.
      EXPECT_EQ(expected.count(moved), 0u);
      expected.erase(id);
      expected[moved] = 'k';
    }
    EXPECT_EQ(content(), expected);
    EXPECT_EQ(table->Locks().IsRecordLocked(ours, ref), TzvLockPresent::lpNotAtAll);
  }
}

// The table with a second index "LowNames" on Name that holds only the records with ID below 100: a filter over a
// field outside its key. Another session moves a record out of it (a new ID, the name unchanged) between our
// positioning on that index and our change; the record's key in the index is still the one our path holds, but its
// entry is gone, so the change finds no current record, as when its key had changed.
class TableCursorWriteFilteredIndex : public TzvWriteTwoUsersFixture {
protected:
  void SetUp() override {
    auto dict = DictionaryById();
    TzvIndexDescriptor* low = dict->IndicesDescriptor()->AddIndex(u"LowNames", 0, TzvIndexDups::idAll);
    static_cast<TzvCompKeyDescriptor*>(low->KeyDescriptor())->Add(u"Name");
    low->KeyDescriptor()->SetFilter(new TzvSimpleExpressionFilterDescriptor(zvTestIdBelow(0, 100), u"ID < 100", -1));
    Start(dict.get());
  }
  TzvScriptedTableCursor* Open(const TUser& aUser, const TzvString& aIndex) {
    auto* c = zvCreateServerObject<TzvScriptedTableCursor>(aUser.Database, table, 5000u, TzvOpenMode::omReadWrite,
                                                           TzvShareMode::smShared, aIndex, -1, false, false);
    cursors.push_back(c);
    return c;
  }
};

TEST_F(TableCursorWriteFilteredIndex, AChangeOnARecordThatLeftTheFilteredIndexFindsNoCurrentRecord) {
  auto* ours = Open(a, u"LowNames");
  auto* theirs = Open(b, u"");
  TzvBaseIndexEngine* low = ours->IndexEngine();
  ASSERT_NE(low->KeyEngine()->Filter(), nullptr);
  // Neighbours that stay in LowNames on both sides of the names below.
  for (auto [stay, letter] : {std::pair{1, uint8_t('0')}, std::pair{2, uint8_t('z')}}) {
    auto r = Named(stay, letter);
    ASSERT_EQ(theirs->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
  }
  int32_t id = 0;
  for (bool del : {true, false}) {
    SCOPED_TRACE(del ? "delete" : "modify");
    id += 10;
    const uint8_t name = static_cast<uint8_t>('a' + id / 10);
    auto r = Named(id, name);
    ASSERT_EQ(theirs->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
    ASSERT_EQ(ours->sbcSetToKey(TzvSearchKeyAction::skaEqualFirst, 0, 0, false, r.data()), 0);
    ASSERT_EQ(ours->sbcBeginContentLock(false, false, false), 0);
    ASSERT_TRUE(low->NextKey(ours->ActiveTrans(), ours->IndexPath(), nullptr));
    ours->sbcEndContentLock();
    ASSERT_EQ(ours->IndexPath()->Position, TzvIndexPathPosition::ippOnKey);

    // The other session moves the record out of LowNames: ID 500 + id, the name unchanged.
    ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
    ASSERT_NO_FATAL_FAILURE(PositionById(theirs, r));
    auto moved = Named(500 + id, name);
    ASSERT_EQ(theirs->sbcRecordModify(moved.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
    ASSERT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());

    ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
    auto ourRecord = Named(id, 'o');
    const auto given = ourRecord;
    const TzvResult result =
        del ? ours->sbcRecordDelete(ourRecord.data(), 0) : ours->sbcRecordModify(ourRecord.data(), true, nullptr);
    EXPECT_EQ(result, zvrcRecordDeleted) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(ourRecord, given) << "a refused change leaves the caller's record as it was";
    ASSERT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
    // The moved record is still there, unchanged.
    std::vector<uint8_t> read(moved.size());
    ASSERT_EQ(theirs->RecordGetForKey(0, 0, false, moved.data(), read.data(), true, true), 0)
        << zvStringToUtf8(LastMessage());
    EXPECT_EQ(std::memcmp(read.data(), moved.data(), static_cast<size_t>(table->FieldsDescriptor()->RecordLength())),
              0);
  }
}

// A delete through a cursor on a second index ("Names", duplicates) confirms its record by that index's key: the key
// built for the confirmation serves that index's entry, the other indices' keys are built from the record as it is
// now. Another session changed the record's ID (outside "Names") and committed between our positioning and our
// delete; the delete, first in a nested level that rolls back, then for good, removes exactly the record's entries
// from every index, and a snapshot of the other session taken before our commit still sees them.
class TableCursorWriteNamesIndex : public TzvWriteTwoUsersFixture {
protected:
  void SetUp() override {
    auto dict = DictionaryById();
    TzvIndexDescriptor* names = dict->IndicesDescriptor()->AddIndex(u"Names", 0, TzvIndexDups::idAll);
    static_cast<TzvCompKeyDescriptor*>(names->KeyDescriptor())->Add(u"Name");
    Start(dict.get());
  }
  TzvServerTableCursor* OpenOn(const TUser& aUser, const TzvString& aIndex) {
    auto* c = zvCreateServerObject<TzvServerTableCursor>(aUser.Database, table, 5000u, TzvOpenMode::omReadWrite,
                                                         TzvShareMode::smShared, aIndex, -1, false, false);
    cursors.push_back(c);
    return c;
  }
  // Every index's key count, the record count and (id, first letter of the name) in ID order, in aTrans's view.
  struct TView {
    std::vector<uint32_t> Keys;
    uint32_t Records = 0;
    std::map<int32_t, uint8_t> Rows;
    bool operator==(const TView&) const = default;
  };
  TView View(TzvBaseTransaction* aTrans) {
    TView v;
    TzvBaseIndicesEngine* indices = table->IndicesEngine();
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      uint32_t n = 0;
      indices->biseGetIndex(i)->GetKeyCount(aTrans, n);
      v.Keys.push_back(n);
    }
    table->RecordEngine()->GetRecordCount(aTrans, v.Records);
    TzvBaseIndexEngine* byId = indices->biseGetIndex(cById);
    TzvBaseIndexPath* path = byId->CreateIndexPath();
    path->SetToBof();
    std::vector<uint8_t> r(RecordWithId(0).size());
    const size_t nameAt = static_cast<size_t>(table->FieldsDescriptor()->FieldDescriptor(1)->Offset()) + 1;
    while (byId->NextKey(aTrans, path, nullptr)) {
      table->RecordEngine()->ReadRecord(aTrans, path->RefNr, r.data());
      int32_t id = 0;
      std::memcpy(&id, r.data(), 4);
      v.Rows[id] = r[nameAt];
    }
    path->Free();
    return v;
  }
  TView Committed() {
    TzvTestTransaction trans(H.Engine->BufferManager());
    TView v = View(&trans);
    trans.Rollback();
    return v;
  }
};

TEST_F(TableCursorWriteNamesIndex, ADeleteConfirmedByTheCursorsIndexRemovesTheRecordFromEveryIndex) {
  auto* ours = OpenOn(a, u"Names");
  auto* theirs = OpenOn(b, u"");
  for (auto [id, letter] : {std::pair{1, uint8_t('b')}, std::pair{2, uint8_t('b')}, std::pair{3, uint8_t('c')},
                            std::pair{4, uint8_t('b')}}) {
    auto r = Named(id, letter);
    ASSERT_EQ(theirs->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0);
  }
  const TView start = Committed();
  ASSERT_EQ(start.Keys.size(), 3u);
  ASSERT_EQ(start.Keys, (std::vector<uint32_t>{4, 4, 4}));
  // Ours stands on the first entry named 'b'.
  const auto positionOurs = [&] {
    auto key = Named(0, 'b');
    ASSERT_EQ(ours->sbcSetToKey(TzvSearchKeyAction::skaEqualFirst, 0, 0, false, key.data()), 0);
    ASSERT_EQ(ours->sbcBeginContentLock(false, false, false), 0);
    ASSERT_TRUE(ours->IndexEngine()->NextKey(ours->ActiveTrans(), ours->IndexPath(), nullptr));
    ours->sbcEndContentLock();
  };
  positionOurs();
  std::vector<uint8_t> stored(RecordWithId(0).size());
  {
    TzvTestTransaction trans(H.Engine->BufferManager());
    table->RecordEngine()->ReadRecord(&trans, ours->IndexPath()->RefNr, stored.data());
    trans.Rollback();
  }
  int32_t id = 0;
  std::memcpy(&id, stored.data(), 4);
  ASSERT_EQ(id, 1);

  // The other session moves that record to ID 11, its name unchanged, and commits.
  ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
  PositionById(theirs, RecordWithId(1));
  auto moved = Named(11, 'b');
  ASSERT_EQ(theirs->sbcRecordModify(moved.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  const TView afterMove = Committed();
  ASSERT_EQ(afterMove.Rows, (std::map<int32_t, uint8_t>{{2, 'b'}, {3, 'c'}, {4, 'b'}, {11, 'b'}}));

  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0) << "a nested level";
  std::vector<uint8_t> buffer = Named(99, 'x');
  ASSERT_EQ(ours->sbcRecordDelete(buffer.data(), 0), 0) << zvStringToUtf8(LastMessage());
  std::memcpy(&id, buffer.data(), 4);
  EXPECT_EQ(id, 11) << "the record as it is now was deleted";
  const TView deleted{{3, 3, 3}, 3, {{2, 'b'}, {3, 'c'}, {4, 'b'}}};
  EXPECT_EQ(View(ours->ActiveTrans()), deleted);
  ASSERT_EQ(a.Context->TransactionRollback(), 0);
  EXPECT_EQ(View(ours->ActiveTrans()), afterMove) << "the nested level's rollback restores every index";

  positionOurs();
  ASSERT_EQ(b.Context->TransactionStart(false, true), 0) << "a snapshot of the other session";
  EXPECT_EQ(View(theirs->ActiveTrans()), afterMove);
  ASSERT_EQ(ours->sbcRecordDelete(buffer.data(), 0), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(View(ours->ActiveTrans()), deleted);
  ASSERT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Committed(), deleted);
  EXPECT_EQ(View(theirs->ActiveTrans()), afterMove) << "the snapshot taken before the commit";
  ASSERT_EQ(b.Context->TransactionCommit(), 0);
}

} // namespace

namespace {

// Four indices in one file (ById unique, Names with duplicates, ByNameId unique and the table's own index of
// reference numbers): a record's key changes take their index header once for all of its indices. The key counts and entries follow the deletes and inserts of one
// transaction, its rollback and its commit, as its own session, the committed view and another session's snapshot
// see them meanwhile.
class TableCursorKeyCountsInTransactions : public TzvWriteTwoUsersFixture {
protected:
  void SetUp() override {
    auto dict = DictionaryById();
    TzvIndexDescriptor* names = dict->IndicesDescriptor()->AddIndex(u"Names", 0, TzvIndexDups::idAll);
    static_cast<TzvCompKeyDescriptor*>(names->KeyDescriptor())->Add(u"Name");
    TzvIndexDescriptor* byNameId = dict->IndicesDescriptor()->AddIndex(u"ByNameId", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byNameId->KeyDescriptor())->Add(u"Name");
    static_cast<TzvCompKeyDescriptor*>(byNameId->KeyDescriptor())->Add(u"ID");
    Start(dict.get());
  }
  TzvServerTableCursor* Open(const TUser& aUser) { return OpenAs<TzvServerTableCursor>(aUser); }
  std::vector<uint8_t> Record(int32_t aId) {
    std::vector<uint8_t> r = RecordWithId(aId);
    TzvFieldsDescriptor* f = table->FieldsDescriptor();
    // Four names, so that the index with duplicates holds runs of equal keys.
    const uint8_t text[21] = {2, 'n', static_cast<uint8_t>('0' + aId % 4)};
    f->SetRecordField(1, r.data(), text);
    return r;
  }
  void Insert(TzvServerTableCursor* aCursor, int32_t aId) {
    auto r = Record(aId);
    ASSERT_EQ(aCursor->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0)
        << zvStringToUtf8(LastMessage());
  }
  // Puts aCursor on the record with id aId (through ById) and deletes it.
  void Delete(TzvServerTableCursor* aCursor, int32_t aId) {
    auto key = Record(aId);
    ASSERT_NO_FATAL_FAILURE(PositionById(aCursor, key));
    std::vector<uint8_t> deleted(key.size());
    ASSERT_EQ(aCursor->sbcRecordDelete(deleted.data(), 0), 0) << zvStringToUtf8(LastMessage());
  }
  // Per index, its key count as aTrans sees it (nil: the committed view); each index's entries are walked as well
  // and must agree with its count and with the record count.
  std::vector<uint32_t> Counts(TzvBaseTransaction* aTrans) {
    std::unique_ptr<TzvTestTransaction> own;
    if (aTrans == nullptr) {
      own = std::make_unique<TzvTestTransaction>(H.Engine->BufferManager());
      aTrans = own.get();
    }
    uint32_t records = 0;
    table->RecordEngine()->GetRecordCount(aTrans, records);
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < table->IndicesEngine()->IndexCount(); ++i) {
      TzvBaseIndexEngine* index = table->IndicesEngine()->biseGetIndex(i);
      uint32_t count = 0;
      index->GetKeyCount(aTrans, count);
      TzvBaseIndexPath* path = index->CreateIndexPath();
      path->SetToBof();
      uint32_t walked = 0;
      while (index->NextKey(aTrans, path, nullptr)) ++walked;
      path->Free();
      EXPECT_EQ(walked, count) << "index " << i << ": entries and key count disagree";
      EXPECT_EQ(records, count) << "index " << i << ": key count and record count disagree";
      out.push_back(count);
    }
    if (own) own->Rollback();
    return out;
  }
  // Records 1 to 40 through a cursor aOwner of session a, a snapshot of session b, then a transaction of a that owns
  // the table's content by its first change (record 1 deleted).
  void StartOwner(TzvServerTableCursor*& aOwner) {
    aOwner = Open(a);
    Open(b);
    for (int32_t id = 1; id <= 40; ++id) Insert(aOwner, id);
    ASSERT_EQ(b.Context->TransactionStart(false, true), 0) << "a snapshot of the other session";
    ASSERT_EQ(a.Context->TransactionStart(false, false), 0) << zvStringToUtf8(LastMessage());
    Delete(aOwner, 1);
  }
  // Reads aId into aBuffer by its RefNr on ById alone for a change, as the SQL layer's keyed UPDATE and DELETE do;
  // aHeld: the read must have taken the record's storage for writing (the record engine's write stamp moves by the
  // fetch; a plain read leaves it).
  void ReadAlone(TzvServerTableCursor* aCursor, int32_t aId, bool aHeld, std::vector<uint8_t>& aBuffer) {
    ASSERT_NO_FATAL_FAILURE(PositionById(aCursor, Record(aId)));
    const TzvRefNr refNr = aCursor->IndexPath()->RefNr;
    const uint64_t before = table->RecordEngine()->WriteStamp();
    ASSERT_EQ(aCursor->sacGetRecordByIDOnKey(refNr, TzvLockType::zvltWriteLock, aBuffer.data(), nullptr, true, true),
              0)
        << zvStringToUtf8(LastMessage());
    int32_t id = 0;
    std::memcpy(&id, aBuffer.data(), 4);
    EXPECT_EQ(id, aId);
    EXPECT_EQ(table->RecordEngine()->WriteStamp() != before, aHeld);
  }
  // aCount for every index.
  std::vector<uint32_t> All(uint32_t aCount) const {
    return std::vector<uint32_t>(static_cast<size_t>(table->IndicesEngine()->IndexCount()), aCount);
  }
};


TEST_F(TableCursorKeyCountsInTransactions, CountsFollowRollbackCommitAndEveryView) {
  auto* ca = Open(a);
  Open(b);
  for (int32_t id = 1; id <= 40; ++id) Insert(ca, id);
  ASSERT_EQ(Counts(nullptr), All(40));
  // A snapshot of the other session, taken before any change.
  ASSERT_EQ(b.Context->TransactionStart(false, true), 0) << zvStringToUtf8(LastMessage());
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    ASSERT_EQ(a.Context->TransactionStart(false, false), 0) << zvStringToUtf8(LastMessage());
    for (int32_t id = 1; id <= 10; ++id) Delete(ca, id);
    Insert(ca, 100);
    Delete(ca, 20);
    EXPECT_EQ(Counts(a.Context->stcTransaction), All(30));
    EXPECT_EQ(Counts(nullptr), All(40));
    EXPECT_EQ(Counts(b.Context->stcTransaction), All(40));
    ASSERT_EQ(commit ? a.Context->TransactionCommit() : a.Context->TransactionRollback(), 0)
        << zvStringToUtf8(LastMessage());
    const uint32_t now = commit ? 30 : 40;
    EXPECT_EQ(Counts(nullptr), All(now));
    EXPECT_EQ(Counts(b.Context->stcTransaction), All(40)) << "the snapshot keeps its moment";
  }
  ASSERT_EQ(b.Context->TransactionRollback(), 0);
  // The deleted ids are gone from every index, the inserted one is there.
  auto* cb = cursors.back();
  ASSERT_EQ(b.Context->TransactionStart(false, false), 0);
  Delete(cb, 100);
  for (int32_t id = 11; id <= 40; id += 3)
    if (id != 20) Delete(cb, id);
  ASSERT_EQ(b.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Counts(nullptr), All(20));
}

// A keyed delete of a transaction owning the table reads its record alone for the delete, as the SQL layer's does:
// the read takes the record's data block for writing and leaves it held, and the delete that follows uses it only
// while the transaction's level is the read's. Deletes after such reads, one whose read was replaced by another's,
// one whose nested level began between read and delete and was rolled back, then commit; another session's snapshot
// keeps its moment throughout, and every index agrees with the records in every view.
TEST_F(TableCursorKeyCountsInTransactions, ADeleteTakesTheBlockItsReadHeldOnlyAtTheReadsLevel) {
  TzvServerTableCursor* ca = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartOwner(ca));
  std::vector<uint8_t> buffer(Record(0).size());
  TzvBaseRecordEngine* records = table->RecordEngine();
  const auto readToDelete = [&](int32_t aId, bool aHeld) { ReadAlone(ca, aId, aHeld, buffer); };
  const auto deleteRead = [&] { ASSERT_EQ(ca->sbcRecordDelete(buffer.data(), 0), 0) << zvStringToUtf8(LastMessage()); };
  // Whether ById holds aId in the deleting transaction's view (the committed one outside it).
  const auto present = [&](int32_t aId) {
    auto record = Record(aId);
    TzvBaseIndexEngine* byId = table->IndicesEngine()->biseGetIndex(cById);
    std::vector<uint8_t> key(byId->KeyEngine()->KeyLength() + 8u);
    EXPECT_EQ(byId->KeyEngine()->BuildKey(record.data(), key.data(), 0, false), 0);
    TzvBaseIndexPath* path = byId->CreateIndexPath();
    const bool found = byId->FindKey(a.Context->stcTransaction, key.data(), 0, 0, 0, path,
                                     TzvSearchKeyAction::skaAnyEqual, nullptr);
    path->Free();
    return found;
  };

  ASSERT_NO_FATAL_FAILURE(readToDelete(2, true));
  ASSERT_NO_FATAL_FAILURE(deleteRead());
  EXPECT_EQ(Counts(a.Context->stcTransaction), All(38));

  // A read replaced by another before its delete: the later record goes, the earlier stays.
  ASSERT_NO_FATAL_FAILURE(readToDelete(3, true));
  ASSERT_NO_FATAL_FAILURE(readToDelete(4, true));
  ASSERT_NO_FATAL_FAILURE(deleteRead());
  EXPECT_TRUE(present(3));
  EXPECT_FALSE(present(4));
  EXPECT_EQ(Counts(a.Context->stcTransaction), All(37));

  // A nested level begun between the read and its delete, then rolled back: the delete took the block at the nested
  // level, so the rollback puts the record back with its keys.
  for (const int32_t id : {5, 6}) {
    SCOPED_TRACE(id);
    ASSERT_NO_FATAL_FAILURE(readToDelete(id, true));
    ASSERT_EQ(a.Context->TransactionStart(false, false), 0) << zvStringToUtf8(LastMessage());
    ASSERT_NO_FATAL_FAILURE(deleteRead());
    EXPECT_FALSE(present(id));
    EXPECT_EQ(Counts(a.Context->stcTransaction), All(36));
    ASSERT_EQ(a.Context->TransactionRollback(), 0) << zvStringToUtf8(LastMessage());
    EXPECT_TRUE(present(id)) << "the nested level's rollback restores the record";
    EXPECT_EQ(Counts(a.Context->stcTransaction), All(37));
    std::vector<uint8_t> stored(buffer.size());
    {
      ASSERT_NO_FATAL_FAILURE(PositionById(ca, Record(id)));
      records->ReadRecord(a.Context->stcTransaction, ca->IndexPath()->RefNr, stored.data());
      int32_t storedId = 0;
      std::memcpy(&storedId, stored.data(), 4);
      EXPECT_EQ(storedId, id);
    }
  }
  // Reads and deletes inside a nested level that is rolled back: all of them come back.
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0) << zvStringToUtf8(LastMessage());
  for (int32_t id = 7; id <= 12; ++id) {
    ASSERT_NO_FATAL_FAILURE(readToDelete(id, true));
    ASSERT_NO_FATAL_FAILURE(deleteRead());
  }
  EXPECT_EQ(Counts(a.Context->stcTransaction), All(31));
  ASSERT_EQ(a.Context->TransactionRollback(), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Counts(a.Context->stcTransaction), All(37));
  for (int32_t id = 7; id <= 12; ++id) EXPECT_TRUE(present(id)) << id;
  // A read whose delete never came, let go before the commit.
  ASSERT_NO_FATAL_FAILURE(readToDelete(13, true));
  ca->sacDropChangeHold();
  EXPECT_EQ(Counts(nullptr), All(40));
  EXPECT_EQ(Counts(b.Context->stcTransaction), All(40));
  ASSERT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Counts(nullptr), All(37));
  EXPECT_EQ(Counts(b.Context->stcTransaction), All(40)) << "the snapshot keeps its moment";
  ASSERT_EQ(b.Context->TransactionRollback(), 0);
  // Outside a transaction nothing owns the table: a read for a delete holds nothing.
  ASSERT_NO_FATAL_FAILURE(readToDelete(13, false));
  ASSERT_NO_FATAL_FAILURE(deleteRead());
  EXPECT_EQ(Counts(nullptr), All(36));
  for (const int32_t id : {1, 2, 4, 13}) EXPECT_FALSE(present(id)) << id;
}

// A keyed modify of a transaction owning the table reads its record alone for the modify, as the SQL layer's UPDATE
// does: the read takes the record's data block for writing and leaves it held, and the modify that follows changes
// the record in it only while the transaction's level is the read's. Modifies after such reads, one whose read was
// replaced by another's, ones whose nested level began between read and modify and was rolled back, one whose record
// another cursor of the transaction renamed in between, one that changes the record's own key, a read whose modify
// never came; another session's snapshot keeps its moment throughout, and every index agrees with the records.
TEST_F(TableCursorKeyCountsInTransactions, AModifyTakesTheBlockItsReadHeldOnlyAtTheReadsLevel) {
  TzvServerTableCursor* ca = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartOwner(ca));
  std::vector<uint8_t> buffer(Record(0).size());
  TzvBaseRecordEngine* records = table->RecordEngine();
  TzvFieldsDescriptor* fields = table->FieldsDescriptor();
  const auto readToChange = [&](int32_t aId, bool aHeld) { ReadAlone(ca, aId, aHeld, buffer); };
  // Gives the record read last the name "m" aLetter (a key of Names and ByNameId changes with it).
  const auto modifyRead = [&](uint8_t aLetter) {
    const uint8_t text[21] = {2, 'm', aLetter};
    fields->SetRecordField(1, buffer.data(), text);
    ASSERT_EQ(ca->sbcRecordModify(buffer.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  };
  // aId's name as aTrans sees the record it finds through ById (nil: the committed view); empty where ById has none.
  const auto nameOf = [&](TzvBaseTransaction* aTrans, int32_t aId) {
    std::unique_ptr<TzvTestTransaction> own;
    if (aTrans == nullptr) {
      own = std::make_unique<TzvTestTransaction>(H.Engine->BufferManager());
      aTrans = own.get();
    }
    auto record = Record(aId);
    TzvBaseIndexEngine* byId = table->IndicesEngine()->biseGetIndex(cById);
    std::vector<uint8_t> key(byId->KeyEngine()->KeyLength() + 8u);
    EXPECT_EQ(byId->KeyEngine()->BuildKey(record.data(), key.data(), 0, false), 0);
    TzvBaseIndexPath* path = byId->CreateIndexPath();
    const bool found =
        byId->FindKey(aTrans, key.data(), 0, 0, 0, path, TzvSearchKeyAction::skaAnyEqual, nullptr);
    const TzvRefNr refNr = path->RefNr;
    path->Free();
    std::string name;
    if (found) {
      records->ReadRecord(aTrans, refNr, record.data());
      uint8_t text[21] = {};
      bool isNull = false;
      fields->GetRecordField(1, record.data(), isNull, text);
      name.assign(reinterpret_cast<const char*>(text + 1), text[0]);
    }
    if (own) own->Rollback();
    return name;
  };
  const auto original = [](int32_t aId) { return std::string{'n', static_cast<char>('0' + aId % 4)}; };
  TzvBaseTransaction* const trans = a.Context->stcTransaction;

  ASSERT_NO_FATAL_FAILURE(readToChange(2, true));
  ASSERT_NO_FATAL_FAILURE(modifyRead('a'));
  EXPECT_EQ(nameOf(trans, 2), "ma");

  // A read replaced by another before its modify: the later record changes, the earlier stays.
  ASSERT_NO_FATAL_FAILURE(readToChange(3, true));
  ASSERT_NO_FATAL_FAILURE(readToChange(4, true));
  ASSERT_NO_FATAL_FAILURE(modifyRead('b'));
  EXPECT_EQ(nameOf(trans, 3), original(3));
  EXPECT_EQ(nameOf(trans, 4), "mb");
  EXPECT_EQ(Counts(trans), All(39));

  // A nested level begun between the read and its modify, then rolled back: the modify took the block at the nested
  // level, so the rollback puts the record back as its keys are put back.
  for (const int32_t id : {5, 6}) {
    SCOPED_TRACE(id);
    ASSERT_NO_FATAL_FAILURE(readToChange(id, true));
    ASSERT_EQ(a.Context->TransactionStart(false, false), 0) << zvStringToUtf8(LastMessage());
    ASSERT_NO_FATAL_FAILURE(modifyRead('c'));
    EXPECT_EQ(nameOf(trans, id), "mc");
    ASSERT_EQ(a.Context->TransactionRollback(), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(nameOf(trans, id), original(id)) << "the nested level's rollback restores the record";
    EXPECT_EQ(Counts(trans), All(39));
  }
  // Reads and modifies inside a nested level that is rolled back: all of them come back.
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0) << zvStringToUtf8(LastMessage());
  for (int32_t id = 7; id <= 12; ++id) {
    ASSERT_NO_FATAL_FAILURE(readToChange(id, true));
    ASSERT_NO_FATAL_FAILURE(modifyRead('d'));
  }
  ASSERT_EQ(a.Context->TransactionRollback(), 0) << zvStringToUtf8(LastMessage());
  for (int32_t id = 7; id <= 12; ++id) EXPECT_EQ(nameOf(trans, id), original(id)) << id;
  EXPECT_EQ(Counts(trans), All(39));
  // Another cursor of the transaction renames the record between the read and its modify: the modify writes its
  // buffer over the record as it is stored now, and the keys the rename gave the record go with it.
  TzvServerTableCursor* other = Open(a);
  ASSERT_NO_FATAL_FAILURE(readToChange(15, true));
  {
    ASSERT_NO_FATAL_FAILURE(PositionById(other, Record(15)));
    auto renamed = Record(15);
    const uint8_t text[21] = {2, 'z', 'z'};
    fields->SetRecordField(1, renamed.data(), text);
    ASSERT_EQ(other->sbcRecordModify(renamed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(nameOf(trans, 15), "zz");
  }
  ASSERT_NO_FATAL_FAILURE(modifyRead('f'));
  EXPECT_EQ(nameOf(trans, 15), "mf");
  EXPECT_EQ(Counts(trans), All(39));
  // The record's own key (ById) changed with its name: every entry of the record moves.
  ASSERT_NO_FATAL_FAILURE(readToChange(16, true));
  const int32_t movedId = 116;
  fields->SetRecordField(0, buffer.data(), &movedId);
  ASSERT_NO_FATAL_FAILURE(modifyRead('g'));
  EXPECT_EQ(nameOf(trans, 16), "");
  EXPECT_EQ(nameOf(trans, movedId), "mg");
  EXPECT_EQ(Counts(trans), All(39));
  // A read whose modify never came, let go before the commit.
  ASSERT_NO_FATAL_FAILURE(readToChange(13, true));
  ca->sacDropChangeHold();
  EXPECT_EQ(nameOf(nullptr, 2), original(2));
  ASSERT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Counts(nullptr), All(39));
  for (int32_t id = 2; id <= 13; ++id)
    EXPECT_EQ(nameOf(nullptr, id), id == 2 ? "ma" : id == 4 ? "mb" : original(id)) << id;
  EXPECT_EQ(nameOf(nullptr, 15), "mf");
  EXPECT_EQ(nameOf(nullptr, 16), "");
  EXPECT_EQ(nameOf(nullptr, movedId), "mg");
  EXPECT_EQ(Counts(b.Context->stcTransaction), All(40));
  for (const int32_t id : {1, 2, 4, 15, 16})
    EXPECT_EQ(nameOf(b.Context->stcTransaction, id), original(id)) << "the snapshot";
  ASSERT_EQ(b.Context->TransactionRollback(), 0);
  // Outside a transaction nothing owns the table: a read for a change holds nothing.
  ASSERT_NO_FATAL_FAILURE(readToChange(14, false));
  ASSERT_NO_FATAL_FAILURE(modifyRead('e'));
  EXPECT_EQ(nameOf(nullptr, 14), "me");
  EXPECT_EQ(Counts(nullptr), All(39));
}

// Calls Step once, the first time it is asked after Step was set, and lets every record pass.
struct TStepFilter {
  std::function<void()> Step;
  static bool Matches(void* aCookie, const void*) {
    auto* filter = static_cast<TStepFilter*>(aCookie);
    if (filter->Step) std::exchange(filter->Step, nullptr)();
    return true;
  }
};

// A keyed modify after a read alone for it (the read holds the record's block, as for the SQL layer's UPDATE) takes
// the record as read and the held block only while nothing can have changed them since. Between the read and the
// change another cursor of the transaction renames the record, before the change or from a filter the change asks;
// the change opens a level of its own; the change fails on the unique key after its store, which puts back the
// record as the change found it. Each time the record ends as the successful change wrote it or as it was before the
// failed one (the rename included), with every index entry where the record's keys are, and the commit goes through.
TEST_F(TableCursorKeyCountsInTransactions, AModifyTakesItsReadOnlyWhileNothingCameBetween) {
  TzvServerTableCursor* ca = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartOwner(ca));
  TzvServerTableCursor* nested = Open(a);
  nested->RequestNestedTransactions();
  TzvServerTableCursor* other = Open(a);
  TzvFieldsDescriptor* fields = table->FieldsDescriptor();
  TzvBaseTransaction* const trans = a.Context->stcTransaction;
  const auto setName = [&](std::vector<uint8_t>& aRecord, const std::string& aName) {
    uint8_t text[21] = {static_cast<uint8_t>(aName.size())};
    std::memcpy(text + 1, aName.data(), aName.size());
    fields->SetRecordField(1, aRecord.data(), text);
  };
  const auto rename = [&](int32_t aId, const std::string& aName) {
    ASSERT_NO_FATAL_FAILURE(PositionById(other, Record(aId)));
    auto renamed = Record(aId);
    setName(renamed, aName);
    ASSERT_EQ(other->sbcRecordModify(renamed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  };
  // The name of record aId through ById, and whether ByNameId holds exactly that record under that name (and no
  // entry under aGoneName).
  const auto stored = [&](int32_t aId, const std::string& aGoneName) {
    auto record = Record(aId);
    TzvBaseIndexEngine* byId = table->IndicesEngine()->biseGetIndex(cById);
    TzvBaseIndexEngine* byNameId = nullptr;
    for (int32_t i = 0; i < table->IndicesEngine()->IndexCount(); ++i)
      if (table->IndicesEngine()->biseGetIndex(i)->IndexName() == u"ByNameId")
        byNameId = table->IndicesEngine()->biseGetIndex(i);
    EXPECT_NE(byNameId, nullptr);
    if (byNameId == nullptr) return std::string("(no ByNameId)");
    std::vector<uint8_t> key(std::max(byId->KeyEngine()->KeyLength(), byNameId->KeyEngine()->KeyLength()) + 8u);
    const auto find = [&](TzvBaseIndexEngine* aIndex, TzvRefNr& aRefNr) {
      EXPECT_EQ(aIndex->KeyEngine()->BuildKey(record.data(), key.data(), 0, false), 0);
      TzvBaseIndexPath* path = aIndex->CreateIndexPath();
      const bool found =
          aIndex->FindKey(trans, key.data(), 0, 0, 0, path, TzvSearchKeyAction::skaAnyEqual, nullptr);
      aRefNr = path->RefNr;
      path->Free();
      return found;
    };
    TzvRefNr refNr = 0, byName = 0;
    if (!find(byId, refNr)) return std::string("(none)");
    table->RecordEngine()->ReadRecord(trans, refNr, record.data());
    uint8_t text[21] = {};
    bool isNull = false;
    fields->GetRecordField(1, record.data(), isNull, text);
    std::string name(reinterpret_cast<const char*>(text + 1), text[0]);
    EXPECT_TRUE(find(byNameId, byName) && byName == refNr) << "ByNameId lacks " << name;
    setName(record, aGoneName);
    EXPECT_FALSE(find(byNameId, byName)) << "ByNameId keeps " << aGoneName;
    return name;
  };
  enum class TBetween { bNothing, bRename, bRenameFromFilter };
  struct Case {
    const char* what;
    bool ownLevel;
    TBetween between;
    // The changed record takes the id of a record that exists: the unique ById refuses it after the store.
    bool clash;
    // The record's name afterwards; nil: as it was inserted.
    const char* expected;
  };
  const Case cases[] = {
      {"nothing between", false, TBetween::bNothing, false, "ma"},
      {"renamed before the change", false, TBetween::bRename, false, "ma"},
      {"renamed from the change's filter", false, TBetween::bRenameFromFilter, false, "ma"},
      {"nothing between, refused", false, TBetween::bNothing, true, nullptr},
      {"renamed before the change, refused", false, TBetween::bRename, true, "zz"},
      {"renamed from the change's filter, refused", false, TBetween::bRenameFromFilter, true, "zz"},
      {"own level", true, TBetween::bNothing, false, "ma"},
      {"own level, renamed before the change", true, TBetween::bRename, false, "ma"},
      {"own level, refused", true, TBetween::bNothing, true, nullptr},
      // The rename ran inside the change's level, whose rollback takes it back as well.
      {"own level, renamed from the change's filter, refused", true, TBetween::bRenameFromFilter, true, nullptr},
  };
  int32_t id = 18;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    id += 2;
    TzvServerTableCursor* c = k.ownLevel ? nested : ca;
    std::vector<uint8_t> buffer(Record(0).size());
    ASSERT_NO_FATAL_FAILURE(ReadAlone(c, id, true, buffer));
    TStepFilter stepFilter;
    TzvCallbackFilterDescriptor filter(&stepFilter, &TStepFilter::Matches);
    TzvFilterID filterId = 0;
    if (k.between == TBetween::bRename) {
      ASSERT_NO_FATAL_FAILURE(rename(id, "zz"));
    } else if (k.between == TBetween::bRenameFromFilter) {
      stepFilter.Step = [&] { rename(id, "zz"); };
      ASSERT_EQ(c->FilterAddCustom(&filter, filterId, true), 0);
    }
    setName(buffer, "ma");
    if (k.clash) {
      const int32_t taken = id + 1;
      fields->SetRecordField(0, buffer.data(), &taken);
    }
    const TzvResult result = c->sbcRecordModify(buffer.data(), true, nullptr);
    if (k.between == TBetween::bRenameFromFilter) {
      EXPECT_FALSE(stepFilter.Step) << "the filter was asked";
      ASSERT_EQ(c->FilterRemove(filterId), 0);
    }
    EXPECT_EQ(result != 0, k.clash) << zvStringToUtf8(LastMessage());
    const std::string original{'n', static_cast<char>('0' + id % 4)};
    EXPECT_EQ(stored(id, k.clash ? "ma" : "zz"), k.expected != nullptr ? k.expected : original);
    EXPECT_EQ(Counts(trans), All(39));
  }
  ASSERT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Counts(nullptr), All(39));
  ASSERT_EQ(b.Context->TransactionRollback(), 0);
}

} // namespace
