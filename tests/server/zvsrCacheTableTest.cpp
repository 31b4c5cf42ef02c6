// Cache tables on real files: a dictionary made cacheable and then a cache table builds and opens (again after a
// cold reopen), its main indices other than the sequential access index are cache-keyless B*-trees, and records
// stored through the engines are found through them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "zvllConst.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseIndexEngineKeylessBstarTree.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerCursorTestDouble.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrTableCursorFixture.h"

namespace {

class CacheTableTest : public ::testing::Test {
protected:
  CacheTableTest() { zvSetTimeout(0xFFFFFFFFu, true); }
  // The harness dictionary with a unique ById, made cacheable, then a cache table.
  static std::unique_ptr<TzvServerDataDict> CacheDictionary() {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
    dict->MakeCacheable(true);
    dict->MakeCache(false);
    return dict;
  }
  TzvServerTableHarness H;
};

TEST_F(CacheTableTest, ACacheTableBuildsAndOpensWithCacheKeylessIndices) {
  auto dict = CacheDictionary();
  ASSERT_EQ(TzvTableCachingState::tcsIsCache, dict->CachingState());
  TzvResult r = -1;
  TzvServerRootTable* t = H.CreateTable(u"C", dict.get(), {}, TzvTableScope::tsPersistent, &r);
  ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  ASSERT_NE(t, nullptr);
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "created");
    if (reopened) {
      t->Free();
      t = H.OpenTable(u"C", &r);
      ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    }
    TzvBaseIndicesEngine* indices = t->IndicesEngine();
    ASSERT_NE(indices, nullptr);
    ASSERT_NE(indices->SeqIndexEngine(), nullptr);
    int keyless = 0;
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      TzvBaseIndexEngine* index = indices->biseGetIndex(i);
      if (index == indices->SeqIndexEngine()) continue;
      if (dynamic_cast<TzvMainIndicesDescriptor*>(indices->Descriptor()) == nullptr) continue;
      EXPECT_NE(dynamic_cast<TzvCacheKeylessBstarTreeIndexEngine*>(index), nullptr)
          << zvStringToUtf8(index->IndexName());
      ++keyless;
    }
    EXPECT_GE(keyless, 2); // ById and $ModifyLSN
  }
  t->Free();
}

// A cache table driven through a table cursor: inserts, modifies and deletes keep the cache-keyless ById and
// $ModifyLSN indices in step with the records and the modify LSNs they carry.
class CacheTableCursorTest : public TzvTableCursorFixture {
protected:
  TzvServerRootTable* CreateMainTable() override {
    return MakeTable(u"Cached", {}, TzvTableScope::tsPersistent, cById, [](TzvServerDataDict* aDict) {
      aDict->MakeCacheable(true);
      aDict->MakeCache(false);
    });
  }
  int32_t FieldNumber(const TzvString& aName) {
    TzvFieldsDescriptor* f = table->FieldsDescriptor();
    for (int32_t i = 0; i < f->FieldCount(); ++i)
      if (f->FieldDescriptor(i)->Name() == aName) return i;
    return -1;
  }
  // A record of id aId. A cache table mirrors records of another table: each carries its own cache RefNr (here
  // 1000 + id) and the modify LSN it had there (aLSN).
  std::vector<uint8_t> CacheRecord(int32_t aId, int64_t aLSN, const std::string& aName = "") {
    std::vector<uint8_t> r = Record(table, aId, aName);
    int32_t field = -1;
    EXPECT_TRUE(table->FieldsDescriptor()->HasRefNrField(field));
    const TzvRefNr cacheRefNr = 1000 + aId;
    table->FieldsDescriptor()->SetRecordField(field, r.data(), &cacheRefNr);
    table->FieldsDescriptor()->SetRecordField(FieldNumber(u"$ModifyLSN"), r.data(), &aLSN);
    return r;
  }
  int32_t IndexNumber(const TzvString& aName) {
    for (int32_t i = 0; i < table->IndicesEngine()->IndexCount(); ++i)
      if (table->IndicesEngine()->biseGetIndex(i)->IndexName() == aName) return i;
    return -1;
  }
  // id -> modify LSN of every record, walked through index aIndex.
  std::map<int32_t, int64_t> Walk(int32_t aIndex) {
    std::map<int32_t, int64_t> out;
    TzvTestTransaction trans(H.Engine->BufferManager());
    TzvBaseIndexEngine* index = table->IndicesEngine()->biseGetIndex(aIndex);
    TzvBaseIndexPath* path = index->CreateIndexPath();
    path->SetToBof();
    TzvFieldsDescriptor* f = table->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    const int32_t lsnField = FieldNumber(u"$ModifyLSN");
    while (index->NextKey(&trans, path, nullptr)) {
      table->RecordEngine()->ReadRecord(&trans, path->RefNr, r.data());
      int32_t id = 0;
      std::memcpy(&id, r.data() + f->FieldDescriptor(0)->Offset(), 4);
      int64_t lsn = 0;
      std::memcpy(&lsn, r.data() + f->FieldDescriptor(lsnField)->Offset(), 8);
      out[id] = lsn;
    }
    path->Free();
    trans.Rollback();
    return out;
  }
};

TEST_F(CacheTableCursorTest, ChangesThroughACursorKeepTheIndicesInStep) {
  ASSERT_GE(FieldNumber(u"$ModifyLSN"), 0);
  const int32_t byLSN = IndexNumber(u"$ModifyLSN");
  ASSERT_GE(byLSN, 0);
  ASSERT_NE(dynamic_cast<TzvCacheKeylessBstarTreeIndexEngine*>(table->IndicesEngine()->biseGetIndex(byLSN)), nullptr);
  auto* c = Open<TzvGrantingTableCursor>();
  for (int32_t id = 1; id <= 30; ++id) {
    auto r = CacheRecord(id, 5000 - id);
    ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  }
  std::map<int32_t, int64_t> expected;
  for (int32_t id = 1; id <= 30; ++id)
    expected[id] = 5000 - id;
  EXPECT_EQ(expected, Walk(cById));
  EXPECT_EQ(expected, Walk(byLSN));

  // Modify id 7: it comes with a newer LSN, which moves its $ModifyLSN entry.
  auto key = CacheRecord(7, 0);
  ASSERT_EQ(c->sbcSetToKey(TzvSearchKeyAction::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
  auto changed = CacheRecord(7, 9000, "seven");
  ASSERT_EQ(c->sbcRecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  expected[7] = 9000;
  EXPECT_EQ(expected, Walk(cById));
  EXPECT_EQ(expected, Walk(byLSN));

  // Delete id 12.
  key = CacheRecord(12, 0);
  ASSERT_EQ(c->sbcSetToKey(TzvSearchKeyAction::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
  // The record of a modify LSN is found through the cache-keyless $ModifyLSN index; a deleted one is not.
  TzvLSN lsn = 9000;
  TzvRefNr found = 0;
  ASSERT_EQ(c->ContainsLSNRefNr(lsn, found), 0) << zvStringToUtf8(LastMessage());
  EXPECT_NE(found, 0);
  lsn = 9000;
  TzvRefNr wrong = found + 1;
  EXPECT_EQ(c->ContainsLSNRefNr(lsn, wrong), zvrcRecordDeleted);
  lsn = 5000 - 7;
  found = 0;
  EXPECT_EQ(c->ContainsLSNRefNr(lsn, found), zvrcRecordNotFound) << "the old LSN left with the modify";
  std::vector<uint8_t> deleted(changed.size());
  ASSERT_EQ(c->sbcRecordDelete(deleted.data(), 0), 0) << zvStringToUtf8(LastMessage());
  expected.erase(12);
  EXPECT_EQ(expected, Walk(cById));
  EXPECT_EQ(expected, Walk(byLSN));
}

} // namespace
