// The cache-keyless B*-tree index engine on a cache table (variable records with the cache RefNr field): creation
// checks in their order, equal keys ordered by cache RefNr, the cache RefNr of positioned paths, paths that know only
// a cache RefNr, deletion searches, and positioning on a record of an index with duplicates.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseIndexEngineKeylessBstarTree.h"
#include "zvseTableFileHarness.h"
#include "zvseTreeChecker.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"

namespace {

using TCkIndices = std::unique_ptr<TzvBaseIndicesEngine, FreeObject>;
using TCkPath = std::unique_ptr<TzvBaseIndexPath, FreeObject>;

// A cache table with fields Id (Int32) and Group (Int32): "ById" unique, "ByGroup" with duplicates.
class CacheKeylessTreeTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, true);
    fDict.FieldsDescriptor()->AddField(u"Group", u"", TzvFieldType::zvtInt32, 0, 0, false);
    TzvIndexDescriptor* byId = fDict.IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"Id");
    TzvIndexDescriptor* byGroup = fDict.IndicesDescriptor()->AddIndex(u"ByGroup", 0, true);
    static_cast<TzvCompKeyDescriptor*>(byGroup->KeyDescriptor())->Add(u"Group");
    fDict.MakeCacheable(true);
    fDict.MakeCache(false);
    // The variable records of a cache table live on the heap engines.
    auto* record = static_cast<TzvHeapRecordDescriptor*>(fDict.RecordDescriptor());
    if (record->HeapDescriptor() == nullptr) {
      TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
      heap->SetHeapEngine(u"sw5zCbqklxo");
      heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(u"sw5zCbqklxo");
    }
    int32_t refField = -1;
    ASSERT_TRUE(fDict.FieldsDescriptor()->HasRefNrField(refField));
    fRefOffset = fDict.FieldsDescriptor()->FieldDescriptor(refField)->Offset();
    fFile = fH.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo", u"/data/ck.dat");
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"c", 0);
    {
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      TCkIndices made(TzvBaseIndicesEngine::CreateEngine(&fDict, {fAccess.get()}, records.get(), &t, false));
      t.Commit();
    }
    fRecords.reset(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr));
    fIndices.reset(TzvBaseIndicesEngine::CreateEngine(&fDict, {fAccess.get()}, fRecords.get(), nullptr, false));
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  }
  void TearDown() override {
    for (auto& [engine, key] : fKeys)
      engine->FreeKey(key);
    if (fTrans) fTrans->Rollback();
    fTrans.reset();
    fIndices.reset();
    fRecords.reset();
  }
  int32_t IndexNumber(const TzvString& aName) {
    for (int32_t i = 0; i < fIndices->IndexCount(); ++i)
      if (fIndices->biseGetIndex(i)->IndexName() == aName) return i;
    ADD_FAILURE() << "no index";
    return 0;
  }
  TzvCacheKeylessBstarTreeIndexEngine* Index(const TzvString& aName) {
    return dynamic_cast<TzvCacheKeylessBstarTreeIndexEngine*>(fIndices->biseGetIndex(IndexNumber(aName)));
  }
  TzvBaseIndexEngine* Seq() { return fIndices->SeqIndexEngine(); }
  std::vector<uint8_t> Record(int32_t aId, int32_t aGroup, TzvRefNr aCacheRefNr) {
    std::vector<uint8_t> r(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
    fDict.FieldsDescriptor()->InitRecord(r.data());
    fDict.FieldsDescriptor()->SetRecordField(0, r.data(), &aId);
    fDict.FieldsDescriptor()->SetRecordField(1, r.data(), &aGroup);
    std::memcpy(r.data() + fRefOffset, &aCacheRefNr, 8);
    return r;
  }
  const void* Key(TzvBaseIndexEngine* aIndex, int32_t aId, int32_t aGroup) {
    std::vector<uint8_t> r = Record(aId, aGroup, 0);
    PzvKeyBuffer key = aIndex->KeyEngine()->AllocKey();
    fKeys.push_back({aIndex->KeyEngine(), key});
    EXPECT_EQ(0, aIndex->KeyEngine()->BuildKey(r.data(), key, 0, true));
    return key;
  }
  // A record with its cache RefNr, entered into ByGroup and the sequential access index.
  TzvRefNr Add(int32_t aId, int32_t aGroup, TzvRefNr aCacheRefNr) {
    std::vector<uint8_t> r = Record(aId, aGroup, aCacheRefNr);
    TzvRefNr ref = 0;
    fRecords->AddRecord(fTrans.get(), ref, r.data());
    EXPECT_TRUE(
        Index(u"ByGroup")->InsertKey(fTrans.get(), Key(Index(u"ByGroup"), aId, aGroup), ref, aCacheRefNr, nullptr));
    EXPECT_TRUE(Seq()->InsertKey(fTrans.get(), &aCacheRefNr, ref, aCacheRefNr, nullptr));
    return ref;
  }
  std::vector<TzvRefNr> WalkCacheRefs(TzvBaseIndexEngine* aIndex) {
    std::vector<TzvRefNr> out;
    TCkPath path(aIndex->CreateIndexPath());
    path->SetToBof();
    while (aIndex->NextKey(fTrans.get(), path.get(), nullptr))
      out.push_back(path->CacheRefNr);
    return out;
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  int32_t fRefOffset = 0;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvBaseRecordEngine> fRecords;
  TCkIndices fIndices;
  std::unique_ptr<TzvTestTransaction> fTrans;
  std::vector<std::pair<TzvBaseKeyEngine*, PzvKeyBuffer>> fKeys;
};

TEST_F(CacheKeylessTreeTest, MainIndicesOfACacheTableAreCacheKeyless) {
  ASSERT_NE(nullptr, Seq());
  EXPECT_NE(nullptr, Index(u"ById"));
  EXPECT_NE(nullptr, Index(u"ByGroup"));
  EXPECT_NE(nullptr, Index(u"$ModifyLSN"));
  EXPECT_TRUE(Index(u"ByGroup")->ByCacheRefNr());
}

// Equal keys stand in cache RefNr order whatever the RefNrs; the same (key, cache RefNr) twice is refused.
TEST_F(CacheKeylessTreeTest, EqualKeysInCacheRefNrOrder) {
  for (TzvRefNr c : {7, 3, 5})
    Add(int32_t(c), 1, c);
  EXPECT_EQ((std::vector<TzvRefNr>{3, 5, 7}), WalkCacheRefs(Index(u"ByGroup")));
  std::vector<uint8_t> r = Record(99, 1, 5);
  TzvRefNr ref = 0;
  fRecords->AddRecord(fTrans.get(), ref, r.data());
  EXPECT_FALSE(Index(u"ByGroup")->InsertKey(fTrans.get(), Key(Index(u"ByGroup"), 99, 1), ref, 5, nullptr));
  uint32_t count = 0;
  Index(u"ByGroup")->GetKeyCount(fTrans.get(), count);
  EXPECT_EQ(3u, count);
}

// Positions carry the entry's cache RefNr; an insert's path gets it at its next validation.
TEST_F(CacheKeylessTreeTest, PathsCarryTheCacheRefNr) {
  const TzvRefNr r3 = Add(3, 1, 30);
  Add(4, 2, 40);
  auto* index = Index(u"ByGroup");
  TCkPath path(index->CreateIndexPath());
  ASSERT_TRUE(
      index->FindKey(fTrans.get(), Key(index, 0, 1), 0, 0, 0, path.get(), TzvSearchKeyAction::skaEqualFirst, nullptr));
  EXPECT_EQ(r3, path->RefNr);
  EXPECT_EQ(30, path->CacheRefNr);
  ASSERT_TRUE(index->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(40, path->CacheRefNr);
  ASSERT_TRUE(index->PrevKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(30, path->CacheRefNr);

  std::vector<uint8_t> r = Record(5, 3, 50);
  TzvRefNr ref = 0;
  fRecords->AddRecord(fTrans.get(), ref, r.data());
  TCkPath inserted(index->CreateIndexPath());
  ASSERT_TRUE(index->InsertKey(fTrans.get(), Key(index, 5, 3), ref, 50, inserted.get()));
  EXPECT_EQ(ref, inserted->RefNr);
  EXPECT_EQ(0, inserted->CacheRefNr);
  inserted->KeyValid = false;
  index->ValidateIndexPath(fTrans.get(), inserted.get());
  EXPECT_EQ(50, inserted->CacheRefNr);
  EXPECT_TRUE(inserted->IsOnKey());
}

// A path that knows only a cache RefNr finds its record through the sequential access index; an unknown one keeps
// RefNr 0.
TEST_F(CacheKeylessTreeTest, APathWithOnlyACacheRefNrAsksTheSequentialIndex) {
  const TzvRefNr r = Add(8, 1, 80);
  Add(9, 1, 90);
  auto* index = Index(u"ByGroup");
  TCkPath path(index->CreateIndexPath());
  path->Clear();
  path->Position = TzvIndexPathPosition::ippOnKey;
  path->CacheRefNr = 80;
  index->ValidateIndexPath(fTrans.get(), path.get());
  EXPECT_EQ(r, path->RefNr);
  EXPECT_TRUE(path->KeyValid);
  EXPECT_TRUE(path->IsOnKey());

  TCkPath unknown(index->CreateIndexPath());
  unknown->Clear();
  unknown->Position = TzvIndexPathPosition::ippOnKey;
  unknown->CacheRefNr = 12345;
  index->ValidateIndexPath(fTrans.get(), unknown.get());
  EXPECT_EQ(0, unknown->RefNr);
  EXPECT_FALSE(unknown->KeyValid);
}

// DeleteKey with the path on the entry but another cache RefNr searches by (key, cache RefNr) and finds nothing;
// with the record's cache RefNr it removes the entry.
TEST_F(CacheKeylessTreeTest, DeleteKeyWithAnotherCacheRefNrSearches) {
  Add(1, 1, 10);
  const TzvRefNr r = Add(2, 1, 20);
  Add(3, 1, 30);
  auto* index = Index(u"ByGroup");
  TCkPath path(index->CreateIndexPath());
  ASSERT_TRUE(
      index->FindKey(fTrans.get(), Key(index, 0, 1), 0, 0, r, path.get(), TzvSearchKeyAction::skaEqualFirst, nullptr));
  ASSERT_EQ(r, path->RefNr);
  EXPECT_FALSE(index->DeleteKey(fTrans.get(), Key(index, 0, 1), r, 25, path.get()));
  EXPECT_EQ((std::vector<TzvRefNr>{10, 20, 30}), WalkCacheRefs(index));
  EXPECT_TRUE(index->DeleteKey(fTrans.get(), Key(index, 0, 1), r, 20, path.get()));
  EXPECT_EQ((std::vector<TzvRefNr>{10, 30}), WalkCacheRefs(index));
}

// FindKey with a RefNr on an index with duplicates lands on that record (its cache RefNr is read first); for a
// record gone it searches with cache RefNr 0.
TEST_F(CacheKeylessTreeTest, FindKeyWithARefNrLandsOnThatRecord) {
  std::vector<TzvRefNr> refs;
  for (TzvRefNr c : {50, 10, 40, 20, 30})
    refs.push_back(Add(int32_t(c), 1, c));
  auto* index = Index(u"ByGroup");
  TCkPath path(index->CreateIndexPath());
  for (size_t i = 0; i < refs.size(); ++i) {
    ASSERT_TRUE(index->FindKey(fTrans.get(), Key(index, 0, 1), 0, 0, refs[i], path.get(),
                               TzvSearchKeyAction::skaEqualFirst, nullptr))
        << i;
    EXPECT_EQ(refs[i], path->RefNr);
  }
  // A bookmark of a record gone (its entry removed with it).
  ASSERT_TRUE(index->DeleteKey(fTrans.get(), Key(index, 0, 1), refs[2], 40, nullptr));
  fRecords->DeleteRecord(fTrans.get(), refs[2]);
  EXPECT_TRUE(index->FindKey(fTrans.get(), Key(index, 0, 1), 0, 0, refs[2], path.get(),
                             TzvSearchKeyAction::skaGreaterEqual, nullptr));
  // (key, 0) lies before every entry of the run: the first one, cache RefNr 10.
  EXPECT_EQ(10, path->CacheRefNr);
}

// A seeded model over ByGroup (few groups, long runs of equal keys): inserts and deletes with cache RefNrs unrelated
// to the RefNrs; the tree checker (entries ordered by key, then cache RefNr; exact separators) after each batch and
// walks both ways against the model.
TEST_F(CacheKeylessTreeTest, SeededModel) {
  auto* index = Index(u"ByGroup");
  std::mt19937 random(77);
  std::map<std::pair<int32_t, TzvRefNr>, TzvRefNr> model; // (group, cache RefNr) -> RefNr
  std::set<TzvRefNr> usedCache;
  std::map<TzvRefNr, int32_t> groupOf;
  const int32_t number = IndexNumber(u"ByGroup");
  for (int batch = 0; batch < 8; ++batch) {
    for (int step = 0; step < 400; ++step) {
      if (random() % 3 != 0 || model.empty()) {
        const TzvRefNr cacheRef = TzvRefNr(random() % 1000000) - 500000;
        if (cacheRef == 0 || usedCache.count(cacheRef) != 0) continue;
        const int32_t group = int32_t(random() % 5);
        const TzvRefNr ref = Add(int32_t(cacheRef), group, cacheRef);
        model[{group, cacheRef}] = ref;
        usedCache.insert(cacheRef);
      } else {
        auto it = model.begin();
        std::advance(it, random() % model.size());
        ASSERT_TRUE(
            index->DeleteKey(fTrans.get(), Key(index, 0, it->first.first), it->second, it->first.second, nullptr));
        model.erase(it);
      }
    }
    // Tree check in keyless mode with the cache RefNr order.
    std::unique_ptr<TzvBaseIndexHeaderAccess, FreeObject> header(
        index->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    std::map<uint32_t, std::vector<uint8_t>> images;
    TzvTreeCheckInput in;
    in.Layout = &index->Layout();
    in.IndexNumber = number;
    in.Root = zvBstarRoot(header.get());
    in.KeyCount = header->GetIndexKeyCount();
    in.PageCount = header->GetIndexPageCount();
    in.Block = [&](uint32_t n) -> const uint8_t* {
      auto found = images.find(n);
      if (found == images.end()) found = images.emplace(n, fH.Block(fFile, fTrans.get(), n)).first;
      return found->second.data();
    };
    std::vector<uint8_t> record(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
    const auto entry = [&](const uint8_t* aImage) {
      const TzvRefNr r = zvBlockField<TzvRefNr>(aImage, 0);
      fRecords->ReadRecord(fTrans.get(), r, record.data());
      int32_t group = 0;
      std::memcpy(&group, record.data() + fDict.FieldsDescriptor()->FieldDescriptor(1)->Offset(), 4);
      TzvRefNr cacheRef = 0;
      std::memcpy(&cacheRef, record.data() + fRefOffset, 8);
      return std::make_pair(group, cacheRef);
    };
    in.CompareEntries = [&](const uint8_t* a, const uint8_t* b) {
      const auto ea = entry(a), eb = entry(b);
      return ea < eb ? -1 : (eb < ea ? 1 : 0);
    };
    ASSERT_EQ("", zvCheckTree(in)) << "batch " << batch;
    std::vector<TzvRefNr> expected;
    for (const auto& [k, r] : model)
      expected.push_back(k.second);
    ASSERT_EQ(expected, WalkCacheRefs(index));
    std::vector<TzvRefNr> backward;
    TCkPath path(index->CreateIndexPath());
    path->SetToEof();
    while (index->PrevKey(fTrans.get(), path.get(), nullptr))
      backward.insert(backward.begin(), path->CacheRefNr);
    ASSERT_EQ(expected, backward);
  }
}

// Creation checks in their order: a table that is not a cache table is reported as such first; a cache table
// whose dictionary lost its RefNr field (the cache RefNr the entries are ordered by) is refused under the table
// descriptor's class name.
TEST(CacheKeylessTreeCreationTest, RefusalsInTheirOrder) {
  zvSetTimeout(0xFFFFFFFFu, true);
  TzvTableFileHarness harness;
  struct Case {
    bool Cache;
    bool KeepSeqIndex;
    bool DropRefNrField;
    const char16_t* Message;
  } cases[] = {{false, true, false, u"TzvCacheKeylessBstarTreeIndexEngine is only supported for cache tables"},
               {true, false, true, u"TzvDataDictionary requires a RefNr field"},
               {true, false, false, u"TzvCacheKeylessBstarTreeIndexEngine requires a Sequential Access Index Engine"}};
  int file = 0;
  for (const Case& c : cases) {
    TzvDataDictionary dict;
    dict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, true);
    TzvIndexDescriptor* d = dict.IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"Id");
    if (c.Cache) {
      dict.MakeCacheable(true);
      dict.MakeCache(false);
      auto* record = static_cast<TzvHeapRecordDescriptor*>(dict.RecordDescriptor());
      if (record->HeapDescriptor() == nullptr) {
        TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
        heap->SetHeapEngine(u"sw5zCbqklxo");
        heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(u"sw5zCbqklxo");
      }
    }
    for (int32_t i = dict.IndicesDescriptor()->IndexCount() - 1; i >= 0; --i) {
      TzvIndexDescriptor* x = dict.IndicesDescriptor()->IndexDescriptor(i);
      if (x->Name() == u"ById")
        x->SetIndexEngine(u"CacheKeylessBstarTree");
      else if (x->Name() != zvcSequentialAccessIndexName || !c.KeepSeqIndex)
        dict.IndicesDescriptor()->RemoveIndex(i);
    }
    if (c.Cache) {
      // Made by hand: making a dictionary cacheable always adds the RefNr field.
      int32_t refNrField = -1;
      if (c.DropRefNrField && dict.FieldsDescriptor()->HasRefNrField(refNrField))
        dict.FieldsDescriptor()->RemoveField(refNrField);
      ASSERT_EQ(c.DropRefNrField, !dict.FieldsDescriptor()->HasRefNrField(refNrField));
    }
    TzvMemoryBlockFile* f = harness.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo",
                                           u"/data/r" + zvIntToDecStr(++file) + u".dat");
    TzvBlockAccess access(f, nullptr, u"r", 0);
    TzvTestTransaction t(harness.BM.get());
    std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&dict, {&access}, &t));
    TzvString message;
    TCkIndices indices;
    EXPECT_EQ(
        zvrcCapabilityNotSupported,
        zvseCodeOf(
            [&] { indices.reset(TzvBaseIndicesEngine::CreateEngine(&dict, {&access}, records.get(), &t, false)); },
            &message));
    EXPECT_NE(TzvString::npos, message.find(c.Message)) << zvStringToUtf8(message);
    indices.reset();
    records.reset();
    t.Rollback();
  }
}

} // namespace
