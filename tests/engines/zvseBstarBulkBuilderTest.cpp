// The B*-tree bulk builder on a static record table, for the static-key and the keyless engine: entry sizes, the
// edge cases of collecting (nothing, everything filtered, a full run followed only by filtered records), sorted
// input without merges, duplicate refusals in one run and across runs, the leaf plan, and bulk-built indices equal to
// insert-built ones (unique, duplicates only for NULL keys, all duplicates, key-filtered; runs in random order that
// merge) with the tree checker passing. Runs are kept small through the test hook so that a few hundred records make
// several runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvseBstarBulkBuilder.h"
#include "zvseIndexEngineKeylessBstarTree.h"
#include "zvseStaticKeyBstarTree.h"
#include "zvseTableFileHarness.h"
#include "zvseTreeChecker.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"

namespace {

using TBbIndices = std::unique_ptr<TzvBaseIndicesEngine, FreeObject>;
using TBbPath = std::unique_ptr<TzvBaseIndexPath, FreeObject>;
using TBbAccess = std::unique_ptr<TzvBaseIndexHeaderAccess, FreeObject>;
using TBbBuilder = std::unique_ptr<TzvBaseBulkBuilder, FreeObject>;

constexpr int32_t kBbNull = INT32_MIN;

// Small runs for the duration of a test.
struct TBbSmallRuns {
  explicit TBbSmallRuns(uint32_t aBytes) { zvSetBulkContainerBytesForTests(aBytes); }
  ~TBbSmallRuns() { zvSetBulkContainerBytesForTests(0); }
};

// Fields A (Int32, may be NULL), B (Int32), C (Int32); index 1 "UniqB" unique on B, 2 "NullA" on A with duplicates
// only for NULL keys, 3 "DupC" on C with duplicates, 4 "FiltA" on A with NULL keys filtered out. The parameter: the
// keyless engine for indices 1 to 4.
class BulkBuilderTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDict.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fDict.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fDict.FieldsDescriptor()->AddField(u"C", u"", TzvFieldType::zvtInt32, 0, 0, false);
    struct TDef {
      const char16_t* Name;
      const char16_t* Field;
      TzvIndexDups Dups;
      bool Filtered;
    };
    for (const TDef& def : {TDef{u"UniqB", u"B", TzvIndexDups::idNone, false},
                            TDef{u"NullA", u"A", TzvIndexDups::idNull, false},
                            TDef{u"DupC", u"C", TzvIndexDups::idAll, false},
                            TDef{u"FiltA", u"A", TzvIndexDups::idAll, true}}) {
      TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(def.Name, 0, def.Dups);
      TzvKeyFieldDescriptor* f = static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(def.Field);
      if (def.Filtered) f->SetNullBehaviour(TzvNullBehaviour::nbFilterNull);
      if (GetParam()) d->SetIndexEngine(u"KeylessBStarTree");
    }
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    {
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      TBbIndices made(
          TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, records.get(), &t, false));
      t.Commit();
    }
    fRecords.reset(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr));
    fIndices.reset(
        TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, fRecords.get(), nullptr, false));
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  }
  void TearDown() override {
    if (fTrans) fTrans->Rollback();
    fTrans.reset();
    fIndices.reset();
    fRecords.reset();
  }
  TzvBaseIndexEngine* Index(int32_t aIndex) { return fIndices->biseGetIndex(aIndex); }
  const TzvBstarLayout& Layout(int32_t aIndex) {
    if (auto* keyless = dynamic_cast<TzvKeylessBstarTreeIndexEngine*>(Index(aIndex))) return keyless->Layout();
    return static_cast<TzvStaticKeyBstarTreeIndexEngine*>(Index(aIndex))->Layout();
  }
  std::vector<uint8_t> Record(int32_t aA, int32_t aB, int32_t aC) {
    std::vector<uint8_t> r(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
    fDict.FieldsDescriptor()->InitRecord(r.data());
    if (aA != kBbNull) fDict.FieldsDescriptor()->SetRecordField(0, r.data(), &aA);
    fDict.FieldsDescriptor()->SetRecordField(1, r.data(), &aB);
    fDict.FieldsDescriptor()->SetRecordField(2, r.data(), &aC);
    return r;
  }
  struct TRow {
    TzvRefNr Ref;
    std::vector<uint8_t> Image;
  };
  // Stores rows without index maintenance.
  TRow Store(int32_t aA, int32_t aB, int32_t aC) {
    TRow row{0, Record(aA, aB, aC)};
    fRecords->AddRecord(fTrans.get(), row.Ref, row.Image.data());
    return row;
  }
  // Bulk-builds every index from aRows; answers the builder's result (an exception in the slot is raised).
  TzvResult Bulk(const std::vector<TRow>& aRows, int32_t aOnly = -1) {
    std::exception_ptr slot;
    TBbBuilder builder(aOnly >= 0 ? Index(aOnly)->CreateBulkBuilder(fTrans.get(), &slot)
                                  : fIndices->CreateBulkBuilder(fTrans.get(), &slot));
    for (const TRow& row : aRows)
      if (const TzvResult r = builder->InsertKey(&row.Ref, row.Image.data(), fTrans.get()); r != 0) return r;
    const TzvResult result = builder->Finalize(fTrans.get());
    if (slot) std::rethrow_exception(slot);
    return result;
  }
  // The entries of an index in order: (RefNr, key bytes).
  std::vector<std::pair<TzvRefNr, std::vector<uint8_t>>> Walk(int32_t aIndex) {
    std::vector<std::pair<TzvRefNr, std::vector<uint8_t>>> out;
    TBbPath path(Index(aIndex)->CreateIndexPath());
    path->SetToBof();
    const uint32_t length = Index(aIndex)->KeyEngine()->KeyLength();
    while (Index(aIndex)->NextKey(fTrans.get(), path.get(), nullptr)) {
      const auto* key = reinterpret_cast<const uint8_t*>(path->Key);
      out.emplace_back(path->RefNr, std::vector<uint8_t>(key, key + length));
    }
    return out;
  }
  struct THeaderValues {
    uint32_t Root, Pages, Keys;
  };
  THeaderValues Header(int32_t aIndex) {
    TBbAccess header(Index(aIndex)->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    return {header->GetIndexRoot(), header->GetIndexPageCount(), header->GetIndexKeyCount()};
  }
  std::string CheckTree(int32_t aIndex) {
    TBbAccess header(Index(aIndex)->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    std::map<uint32_t, std::vector<uint8_t>> images;
    TzvTreeCheckInput in;
    in.Layout = &Layout(aIndex);
    in.IndexNumber = aIndex;
    in.Root = zvBstarRoot(header.get());
    in.KeyCount = header->GetIndexKeyCount();
    in.PageCount = header->GetIndexPageCount();
    in.CheckFill = false;
    in.Block = [&](uint32_t n) -> const uint8_t* {
      auto it = images.find(n);
      if (it == images.end()) it = images.emplace(n, fH.Block(fFile, fTrans.get(), n)).first;
      return it->second.data();
    };
    TzvBaseKeyEngine* keys = Index(aIndex)->KeyEngine();
    PzvKeyBuffer left = keys->AllocKey(), right = keys->AllocKey();
    std::vector<uint8_t> record(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
    const bool keyless = dynamic_cast<TzvKeylessBstarTreeIndexEngine*>(Index(aIndex)) != nullptr;
    const bool refs = in.Layout->AddKeyRefs;
    const uint32_t keyPart = in.Layout->DescKeyLength;
    in.CompareEntries = [&](const uint8_t* a, const uint8_t* b) {
      if (keyless) {
        const TzvRefNr ra = zvBlockField<TzvRefNr>(a, 0), rb = zvBlockField<TzvRefNr>(b, 0);
        if (ra == rb) return 0;
        fRecords->ReadRecord(fTrans.get(), ra, record.data());
        EXPECT_EQ(0, keys->BuildKey(record.data(), left, ra, true));
        fRecords->ReadRecord(fTrans.get(), rb, record.data());
        EXPECT_EQ(0, keys->BuildKey(record.data(), right, rb, true));
        const int32_t c = keys->CompareKey(left, right);
        return c != 0 ? c : (ra < rb ? -1 : 1);
      }
      const int32_t c = keys->CompareKey(a, b);
      if (c != 0 || !refs) return c;
      const TzvRefNr ra = zvBlockField<TzvRefNr>(a, keyPart), rb = zvBlockField<TzvRefNr>(b, keyPart);
      return ra < rb ? -1 : (ra > rb ? 1 : 0);
    };
    std::string result = zvCheckTree(in);
    keys->FreeKey(left);
    keys->FreeKey(right);
    return result;
  }
  // Leaves from the leftmost one along the chain: (first slot, count) of each.
  std::vector<std::pair<int32_t, int32_t>> Leaves(int32_t aIndex) {
    const THeaderValues h = Header(aIndex);
    std::vector<std::pair<int32_t, int32_t>> out;
    if (h.Root == 0xFFFFFFFFu) return out;
    std::vector<uint8_t> node = fH.Block(fFile, fTrans.get(), h.Root);
    while (!zvIsLeafNode(node.data()))
      node = fH.Block(fFile, fTrans.get(), static_cast<uint32_t>(zvChildPointer(node.data(), Layout(aIndex), 0)));
    for (;;) {
      out.emplace_back(zvIbhFirstSlot(node.data()), zvIbhKeyCount(node.data()));
      if (zvIbhNextLeaf(node.data()) < 0) break;
      node = fH.Block(fFile, fTrans.get(), static_cast<uint32_t>(zvIbhNextLeaf(node.data())));
    }
    return out;
  }
  void DeleteAllKeys() {
    for (int32_t i = 0; i < fIndices->IndexCount(); ++i) Index(i)->DeleteAllKeys(fTrans.get());
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvBaseRecordEngine> fRecords;
  TBbIndices fIndices;
  std::unique_ptr<TzvTestTransaction> fTrans;
};

TEST(BulkBuilderEntries, EntryLengthsAndEntriesPerContainer) {
  struct TCase {
    uint32_t KeyLength, Entry;
  };
  for (const TCase& c : {TCase{4, 16}, TCase{8, 16}, TCase{9, 32}, TCase{24, 32}, TCase{25, 48}}) {
    SCOPED_TRACE(c.KeyLength);
    EXPECT_EQ(c.Entry, TzvBstarIndexBulkBuilder::EntryLengthFor(c.KeyLength));
  }
}

TEST_P(BulkBuilderTest, EntriesPerContainerFollowTheKeyLength) {
  std::exception_ptr slot;
  for (int32_t i = 1; i <= 3; ++i) {
    TBbBuilder builder(Index(i)->CreateBulkBuilder(fTrans.get(), &slot));
    auto* bulk = dynamic_cast<TzvBstarIndexBulkBuilder*>(builder.get());
    ASSERT_NE(nullptr, bulk);
    EXPECT_EQ(TzvBstarIndexBulkBuilder::EntryLengthFor(Index(i)->KeyEngine()->KeyLength()), bulk->KeyLength());
    EXPECT_EQ(4194304u / bulk->KeyLength(), bulk->KeysPerContainer());
  }
}

TEST_P(BulkBuilderTest, NothingCollectedLeavesEveryIndexEmpty) {
  // No records at all, and records that the filtered index leaves out.
  EXPECT_EQ(0, Bulk({}));
  for (int32_t i = 0; i < fIndices->IndexCount(); ++i) {
    const THeaderValues h = Header(i);
    EXPECT_EQ(0xFFFFFFFFu, h.Root) << i;
    EXPECT_EQ(0u, h.Pages) << i;
    EXPECT_EQ(0u, h.Keys) << i;
  }
  std::vector<TRow> rows;
  for (int32_t i = 0; i < 20; ++i) rows.push_back(Store(kBbNull, i, i));
  EXPECT_EQ(0, Bulk(rows, 4));
  const THeaderValues h = Header(4);
  EXPECT_EQ(0xFFFFFFFFu, h.Root);
  EXPECT_EQ(0u, h.Pages);
  EXPECT_EQ(0u, h.Keys);
}

TEST_P(BulkBuilderTest, FullRunFollowedOnlyByFilteredRecordsIsDropped) {
  const uint32_t entry = TzvBstarIndexBulkBuilder::EntryLengthFor(Index(4)->KeyEngine()->KeyLength());
  const TBbSmallRuns small(entry * 10);
  std::vector<TRow> rows;
  for (int32_t i = 0; i < 10; ++i) rows.push_back(Store(100 - i, i, i));
  for (int32_t i = 0; i < 7; ++i) rows.push_back(Store(kBbNull, 50 + i, i));
  std::exception_ptr slot;
  TBbBuilder builder(Index(4)->CreateBulkBuilder(fTrans.get(), &slot));
  for (const TRow& row : rows) ASSERT_EQ(0, builder->InsertKey(&row.Ref, row.Image.data(), fTrans.get()));
  auto* bulk = static_cast<TzvBstarIndexBulkBuilder*>(builder.get());
  EXPECT_EQ(2u, bulk->ContainerCount());
  EXPECT_EQ(10u, bulk->TotalKeyCount());
  ASSERT_EQ(0, builder->Finalize(fTrans.get()));
  EXPECT_FALSE(slot);
  EXPECT_EQ(10u, Header(4).Keys);
  EXPECT_EQ("", CheckTree(4));
}

TEST_P(BulkBuilderTest, SortedInputMakesOneChainWithoutMerges) {
  const TBbSmallRuns small(16 * 40);
  std::vector<TRow> rows;
  for (int32_t i = 0; i < 400; ++i) rows.push_back(Store(i, i, i / 3));
  for (int32_t index : {1, 3}) {
    std::exception_ptr slot;
    TBbBuilder builder(Index(index)->CreateBulkBuilder(fTrans.get(), &slot));
    for (const TRow& row : rows) ASSERT_EQ(0, builder->InsertKey(&row.Ref, row.Image.data(), fTrans.get()));
    auto* bulk = static_cast<TzvBstarIndexBulkBuilder*>(builder.get());
    ASSERT_EQ(0, builder->Finalize(fTrans.get()));
    EXPECT_FALSE(slot);
    EXPECT_GE(bulk->ContainerCount(), 3u);
    EXPECT_EQ(0u, bulk->MergeCount()) << index;
    EXPECT_EQ(400u, Header(index).Keys);
    EXPECT_EQ("", CheckTree(index));
  }
}

TEST_P(BulkBuilderTest, EqualKeysWhereNotAllowedFailWithTheBulkKeyError) {
  const TBbSmallRuns small(16 * 40);
  struct TCase {
    const char* Name;
    int32_t Index;
    std::vector<int32_t> Values; // the indexed field of each record (in order); the others distinct
  };
  std::vector<int32_t> apart(100);
  std::iota(apart.begin(), apart.end(), 0);
  std::vector<int32_t> oneRun = apart;
  oneRun[5] = oneRun[6];
  std::vector<int32_t> twoRuns = apart;
  twoRuns[90] = twoRuns[3];
  const std::vector<TCase> cases = {{"unique, one run", 1, oneRun},
                                    {"unique, two runs", 1, twoRuns},
                                    {"null-only, non-null keys, one run", 2, oneRun},
                                    {"null-only, non-null keys, two runs", 2, twoRuns}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TRow> rows;
    for (size_t i = 0; i < c.Values.size(); ++i) {
      const int32_t v = c.Values[i];
      const int32_t other = 100000 + static_cast<int32_t>(i);
      rows.push_back(c.Index == 1 ? Store(other, v, 0) : Store(v, other, 0));
    }
    try {
      Bulk(rows, c.Index);
      ADD_FAILURE() << "no key error";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(zvrcKeyViolation, e.ErrorCode());
      EXPECT_NE(TzvString::npos, e.Message().find(u"BulkCreate"));
    }
    // The failed build is undone with the transaction.
    fTrans->Rollback();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  }
  // NULL keys may repeat in the null-only index; one record offered twice (equal RefNr) may not.
  std::vector<TRow> rows;
  for (int32_t i = 0; i < 60; ++i) rows.push_back(Store(i % 3 == 0 ? kBbNull : i, i, 0));
  EXPECT_EQ(0, Bulk(rows, 2));
  EXPECT_EQ(60u, Header(2).Keys);
  fTrans->Rollback();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  std::vector<TRow> twice;
  for (int32_t i = 0; i < 30; ++i) twice.push_back(Store(7, i, 0));
  twice.push_back(twice[4]);
  EXPECT_THROW(Bulk(twice, 3), EzvBaseException);
}

// Four runs whose keys interleave make four chains: two pair merges, then the last merge into the tree builder. The
// one equal pair sits at the top of the key order in runs that only the last merge brings together, so leaves are
// written before it is met. The build fails with the key error; the runs' scratch blocks are freed, the header's root
// and key count are untouched, and the transaction's rollback takes the written nodes away; the index then builds.
TEST_P(BulkBuilderTest, ADuplicateMetOnlyInTheLastMergeFailsAndLeavesNothingBehind) {
  constexpr int32_t perRun = 300;
  const TBbSmallRuns small(16 * perRun);
  std::mt19937 random(GetParam() ? 5 : 3);
  std::vector<TRow> rows;
  for (int32_t run = 0; run < 4; ++run) {
    std::vector<int32_t> values;
    for (int32_t j = 0; j < perRun; ++j) values.push_back(4 * j + run);
    // Run 2 (merged with run 3 first) also holds the largest key of run 0 (merged with run 1 first).
    if (run == 2) values.back() = 4 * (perRun - 1);
    std::shuffle(values.begin(), values.end(), random);
    for (int32_t v : values) rows.push_back(Store(100000 + static_cast<int32_t>(rows.size()), v, 0));
  }
  const auto usedPages = [this] {
    int32_t used = 0;
    for (TzvCacheBlockState tier :
         {TzvCacheBlockState::cbsStored, TzvCacheBlockState::cbsAllocated, TzvCacheBlockState::cbsMapped})
      used += fH.BM->bmUsedPages(tier);
    return used;
  };
  const int32_t usedBefore = usedPages();
  std::exception_ptr slot;
  TBbBuilder builder(Index(1)->CreateBulkBuilder(fTrans.get(), &slot));
  for (const TRow& row : rows) ASSERT_EQ(0, builder->InsertKey(&row.Ref, row.Image.data(), fTrans.get()));
  auto* bulk = static_cast<TzvBstarIndexBulkBuilder*>(builder.get());
  EXPECT_EQ(4u, bulk->ContainerCount());
  // The measure below sees the runs while they live.
  EXPECT_GE(usedPages() - usedBefore, 1024);
  try {
    builder->Finalize(fTrans.get());
    ADD_FAILURE() << "no key error";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcKeyViolation, e.ErrorCode());
    EXPECT_NE(TzvString::npos, e.Message().find(u"BulkCreate"));
  }
  EXPECT_FALSE(slot) << "the last merge runs on the caller's thread and raises there";
  // Two pair merges, then the last one.
  EXPECT_EQ(3u, bulk->MergeCount());
  // Nodes were written (they count in the header) but no root and no keys were set.
  const THeaderValues failed = Header(1);
  EXPECT_GE(failed.Pages, 2u) << "the duplicate was met before any leaf was written";
  EXPECT_EQ(0xFFFFFFFFu, failed.Root);
  EXPECT_EQ(0u, failed.Keys);
  // No run is left in the cache (each holds a 4 MB scratch block, 1024 pages).
  EXPECT_LT(usedPages() - usedBefore, 1024);
  builder.reset();
  fTrans->Rollback();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  const THeaderValues undone = Header(1);
  EXPECT_EQ(0xFFFFFFFFu, undone.Root);
  EXPECT_EQ(0u, undone.Pages);
  EXPECT_EQ(0u, undone.Keys);
  // The records without the equal pair build the index.
  std::vector<TRow> distinct;
  for (int32_t run = 0; run < 4; ++run)
    for (int32_t j = 0; j < perRun; ++j) distinct.push_back(Store(j, 4 * j + run, 0));
  ASSERT_EQ(0, Bulk(distinct, 1));
  EXPECT_EQ(static_cast<uint32_t>(4 * perRun), Header(1).Keys);
  EXPECT_EQ("", CheckTree(1));
}

TEST_P(BulkBuilderTest, LeavesFollowThePlan) {
  const int32_t maxLeaf = Layout(3).MaxLeaf;
  const int32_t perLeaf = static_cast<int32_t>(0.8 * maxLeaf);
  for (int32_t k : {1, perLeaf, perLeaf + 1, 3 * perLeaf + 7}) {
    SCOPED_TRACE(k);
    std::vector<TRow> rows;
    for (int32_t i = 0; i < k; ++i) rows.push_back(Store(i, i, k - i));
    ASSERT_EQ(0, Bulk(rows, 3));
    const int32_t leaves = (k + perLeaf - 1) / perLeaf;
    const std::vector<std::pair<int32_t, int32_t>> got = Leaves(3);
    ASSERT_EQ(static_cast<size_t>(leaves), got.size());
    int32_t total = 0;
    for (const auto& [first, count] : got) {
      EXPECT_GE(count, k / leaves);
      EXPECT_LE(count, (k + leaves - 1) / leaves);
      EXPECT_EQ((maxLeaf - perLeaf) / 2, first);
      total += count;
    }
    EXPECT_EQ(k, total);
    EXPECT_EQ("", CheckTree(3));
    fTrans->Rollback();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  }
}

TEST_P(BulkBuilderTest, BulkBuiltIndicesEqualInsertBuiltOnes) {
  // Three or more runs of keys in random order, so that runs overlap and merge.
  const TBbSmallRuns small(16 * 150);
  std::mt19937 random(GetParam() ? 11 : 7);
  std::vector<int32_t> order(500);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<TRow> rows;
  for (int32_t i : order) {
    const int32_t a = i % 5 == 0 ? kBbNull : i * 7;
    rows.push_back(Store(a, i, static_cast<int32_t>(random() % 20)));
  }
  for (const TRow& row : rows) ASSERT_EQ(0, fIndices->InsertKeys(fTrans.get(), row.Ref, row.Image.data(), nullptr));
  std::vector<std::vector<std::pair<TzvRefNr, std::vector<uint8_t>>>> expected;
  std::vector<uint32_t> expectedKeys;
  for (int32_t i = 0; i < fIndices->IndexCount(); ++i) {
    expected.push_back(Walk(i));
    expectedKeys.push_back(Header(i).Keys);
  }
  EXPECT_EQ(400u, expectedKeys[4]);

  DeleteAllKeys();
  std::exception_ptr slot;
  TBbBuilder builder(fIndices->CreateBulkBuilder(fTrans.get(), &slot));
  ASSERT_NE(nullptr, dynamic_cast<TzvBulkBuilderHub*>(builder.get()));
  for (const TRow& row : rows) ASSERT_EQ(0, builder->InsertKey(&row.Ref, row.Image.data(), fTrans.get()));
  ASSERT_EQ(0, builder->Finalize(fTrans.get()));
  ASSERT_FALSE(slot);
  const auto& hub = static_cast<TzvBulkBuilderHub&>(*builder);
  for (int32_t i = 1; i < fIndices->IndexCount(); ++i) {
    SCOPED_TRACE(i);
    auto* bulk = dynamic_cast<TzvBstarIndexBulkBuilder*>(hub.Builders()[static_cast<size_t>(i)]);
    ASSERT_NE(nullptr, bulk);
    if (i != 4) {
      EXPECT_GT(bulk->MergeCount(), 0u);
    }
    EXPECT_EQ(expected[static_cast<size_t>(i)], Walk(i));
    EXPECT_EQ(expectedKeys[static_cast<size_t>(i)], Header(i).Keys);
    EXPECT_EQ("", CheckTree(i));
  }
  EXPECT_EQ(expected[0], Walk(0));

  // Committed, the trees are read back by a later transaction, and inserts go on in them.
  fTrans->Commit();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  const TRow extra = Store(-5, 9999, 3);
  ASSERT_EQ(0, fIndices->InsertKeys(fTrans.get(), extra.Ref, extra.Image.data(), nullptr));
  for (int32_t i = 1; i < fIndices->IndexCount(); ++i) {
    EXPECT_EQ(expectedKeys[static_cast<size_t>(i)] + 1, Header(i).Keys);
    EXPECT_EQ("", CheckTree(i)) << i;
  }
}

TEST_P(BulkBuilderTest, OneFailingIndexOfAHubReachesTheCallerOnce) {
  const TBbSmallRuns small(16 * 40);
  std::vector<TRow> rows;
  for (int32_t i = 0; i < 300; ++i) rows.push_back(Store((i * 37) % 300, (i * 53) % 300, i % 7));
  rows.push_back(Store(1000, 17, 0)); // B = 17 twice: the unique index fails
  std::exception_ptr slot;
  TBbBuilder builder(fIndices->CreateBulkBuilder(fTrans.get(), &slot));
  for (const TRow& row : rows) ASSERT_EQ(0, builder->InsertKey(&row.Ref, row.Image.data(), fTrans.get()));
  EXPECT_EQ(0, builder->Finalize(fTrans.get()));
  ASSERT_TRUE(slot);
  try {
    std::rethrow_exception(slot);
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcKeyViolation, e.ErrorCode());
  }
  // Containers and scratch blocks left behind are reported by the leak checker when the builder goes.
}

INSTANTIATE_TEST_SUITE_P(Engines, BulkBuilderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                           return aInfo.param ? "Keyless" : "StaticKey";
                         });

} // namespace

namespace {

// Keys the run sort orders through cached key starts: wide texts (many equal, sharing their first units, one a prefix
// of another, units above 0x7FFF, the full length without an ending zero, NULL), ascending and descending; unique
// Int64 values over the whole signed range; a descending Int32 with duplicates only for NULL. The parameter: the
// keyless engine for every index.
class BulkSortKeysTest : public ::testing::TestWithParam<bool> {
protected:
  static constexpr int32_t kChars = 12;
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDict.FieldsDescriptor()->AddField(u"W", u"", TzvFieldType::zvtWideString, kChars, 0, false);
    fDict.FieldsDescriptor()->AddField(u"L", u"", TzvFieldType::zvtInt64, 0, 0, false);
    fDict.FieldsDescriptor()->AddField(u"N", u"", TzvFieldType::zvtInt32, 0, 0, false);
    struct TDef {
      const char16_t* Name;
      const char16_t* Field;
      TzvIndexDups Dups;
      bool Ascend;
      TzvNullBehaviour Nulls;
    };
    for (const TDef& def : {TDef{u"WUp", u"W", TzvIndexDups::idAll, true, TzvNullBehaviour::nbTop},
                            TDef{u"WDown", u"W", TzvIndexDups::idAll, false, TzvNullBehaviour::nbBottom},
                            TDef{u"LUniq", u"L", TzvIndexDups::idNone, true, TzvNullBehaviour::nbTop},
                            TDef{u"NDown", u"N", TzvIndexDups::idNull, false, TzvNullBehaviour::nbTop}}) {
      if (AllDuplicates() && def.Dups != TzvIndexDups::idAll) continue;
      AddIndex(def.Name, def.Field, def.Dups, def.Ascend, def.Nulls);
    }
    // Only where every index takes duplicates: the Int32 descending and the Int64 ascending.
    if (AllDuplicates()) {
      AddIndex(u"NAllDown", u"N", TzvIndexDups::idAll, false, TzvNullBehaviour::nbBottom);
      AddIndex(u"LAll", u"L", TzvIndexDups::idAll, true, TzvNullBehaviour::nbTop);
    }
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    {
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      TBbIndices made(
          TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, records.get(), &t, false));
      t.Commit();
    }
    fRecords.reset(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr));
    fIndices.reset(
        TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, fRecords.get(), nullptr, false));
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  }
  void TearDown() override {
    if (fTrans) fTrans->Rollback();
    fTrans.reset();
    fIndices.reset();
    fRecords.reset();
  }
  // The indices that refuse duplicates left out, two numeric ones that take every duplicate added.
  virtual bool AllDuplicates() const { return false; }
  void AddIndex(const char16_t* aName, const char16_t* aField, TzvIndexDups aDups, bool aAscend,
                TzvNullBehaviour aNulls) {
    TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(aName, 0, aDups);
    TzvKeyFieldDescriptor* f = static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(aField);
    f->SetAscend(aAscend);
    f->SetNullBehaviour(aNulls);
    if (GetParam()) d->SetIndexEngine(u"KeylessBStarTree");
  }
  // aWide nullptr: W is NULL; aN kBbNull: N is NULL.
  std::pair<TzvRefNr, std::vector<uint8_t>> Store(const std::u16string* aWide, int64_t aL, int32_t aN) {
    TzvFieldsDescriptor* fields = fDict.FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(fields->RecordLength()) + 8);
    fields->InitRecord(r.data());
    if (aWide != nullptr) {
      uint8_t* p = r.data() + fields->FieldDescriptor(0)->Offset();
      std::memset(p, 0, static_cast<size_t>(fields->FieldDescriptor(0)->Length()));
      std::memcpy(p, aWide->data(),
                  std::min<size_t>(aWide->size() * 2, static_cast<size_t>(fields->FieldDescriptor(0)->Length())));
      fields->SetRecordFieldNull(0, r.data(), false);
    }
    fields->SetRecordField(1, r.data(), &aL);
    if (aN != kBbNull) fields->SetRecordField(2, r.data(), &aN);
    TzvRefNr ref = 0;
    fRecords->AddRecord(fTrans.get(), ref, r.data());
    return {ref, r};
  }
  std::vector<std::pair<TzvRefNr, std::vector<uint8_t>>> Walk(int32_t aIndex) {
    TzvBaseIndexEngine* index = fIndices->biseGetIndex(aIndex);
    std::vector<std::pair<TzvRefNr, std::vector<uint8_t>>> out;
    TBbPath path(index->CreateIndexPath());
    path->SetToBof();
    const uint32_t length = index->KeyEngine()->KeyLength();
    while (index->NextKey(fTrans.get(), path.get(), nullptr)) {
      const auto* key = reinterpret_cast<const uint8_t*>(path->Key);
      out.emplace_back(path->RefNr, std::vector<uint8_t>(key, key + length));
    }
    return out;
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvBaseRecordEngine> fRecords;
  TBbIndices fIndices;
  std::unique_ptr<TzvTestTransaction> fTrans;
};

TEST_P(BulkSortKeysTest, RunsSortedThroughCachedKeyStartsEqualInsertBuiltIndices) {
  const TBbSmallRuns small(48 * 90);
  const std::u16string texts[] = {u"",           u"a",           u"SharedPrefixA", u"SharedPrefixB", u"SharedPrefi",
                                  u"SharedPr",   u"SharedP",     u"SharedPrEfix",  u"\uFFFF\u8000",  u"\u8000",
                                  u"\u7FFF",     u"Z",           u"twelve chars",  u"twelve charz",  u"twelve char"};
  constexpr int32_t kTexts = static_cast<int32_t>(std::size(texts));
  std::vector<std::pair<TzvRefNr, std::vector<uint8_t>>> rows;
  for (int32_t i = 0; i < 600; ++i) {
    const int32_t t = (i * 7) % (kTexts + 1);
    const auto l = static_cast<int64_t>(static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull);
    rows.push_back(Store(t == kTexts ? nullptr : &texts[t], l, i % 3 == 0 ? kBbNull : i - 300));
  }
  for (const auto& row : rows)
    ASSERT_EQ(0, fIndices->InsertKeys(fTrans.get(), row.first, row.second.data(), nullptr));
  std::vector<std::vector<std::pair<TzvRefNr, std::vector<uint8_t>>>> expected;
  for (int32_t i = 0; i < fIndices->IndexCount(); ++i) expected.push_back(Walk(i));
  ASSERT_EQ(600u, expected[1].size());

  // Input in record order, reversed, and shuffled.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::mt19937 random(GetParam() ? 5 : 3);
  for (int32_t pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    if (pass == 1) std::reverse(order.begin(), order.end());
    if (pass == 2) std::shuffle(order.begin(), order.end(), random);
    for (int32_t i = 0; i < fIndices->IndexCount(); ++i) fIndices->biseGetIndex(i)->DeleteAllKeys(fTrans.get());
    std::exception_ptr slot;
    TBbBuilder builder(fIndices->CreateBulkBuilder(fTrans.get(), &slot));
    for (size_t k : order)
      ASSERT_EQ(0, builder->InsertKey(&rows[k].first, rows[k].second.data(), fTrans.get()));
    ASSERT_EQ(0, builder->Finalize(fTrans.get()));
    ASSERT_FALSE(slot);
    for (int32_t i = 0; i < fIndices->IndexCount(); ++i) EXPECT_EQ(expected[static_cast<size_t>(i)], Walk(i)) << i;
  }
}

// The same table with indices that all take every duplicate: WUp, WDown, NAllDown (Int32 descending, NULLs at the
// bottom), LAll (Int64 ascending). Numeric keys there are sorted by key and RefNr alone.
class BulkSortAllDuplicatesTest : public BulkSortKeysTest {
protected:
  bool AllDuplicates() const override { return true; }
};

// Numeric keys of indices that take every duplicate: few distinct values, many equal ones, NULLs, both signs and
// the ends of the ranges, in runs short enough for the comparison sort and long enough for the radix sort, offered in
// record order, reversed and shuffled: the same entries in the same order as insert-built indices. A record offered
// twice in a long run is still refused with the key error.
TEST_P(BulkSortAllDuplicatesTest, NumericKeysSortByKeyThenRecord) {
  constexpr int32_t kNAll = 3, kLAll = 4;
  ASSERT_EQ(u"LAll", fDict.IndicesDescriptor()->IndexDescriptor(kLAll)->Name());
  const std::u16string text = u"t";
  const int64_t longs[] = {INT64_MIN, -(int64_t{1} << 40), -1, 0, 1, int64_t{1} << 33, INT64_MAX};
  const int32_t ints[] = {INT32_MIN + 1, -70000, -1, 0, 1, 255, 256, 65536, INT32_MAX};
  std::vector<std::pair<TzvRefNr, std::vector<uint8_t>>> rows;
  for (int32_t i = 0; i < 1500; ++i)
    rows.push_back(Store(&text, longs[(i * 5) % std::size(longs)], i % 7 == 0 ? kBbNull : ints[(i * 3) % std::size(ints)]));
  for (const auto& row : rows)
    ASSERT_EQ(0, fIndices->InsertKeys(fTrans.get(), row.first, row.second.data(), nullptr));
  const auto expectedN = Walk(kNAll);
  const auto expectedL = Walk(kLAll);
  ASSERT_EQ(1500u, expectedN.size());
  struct TCase {
    const char* Name;
    uint32_t RunBytes; // 0: the default runs (one run of every entry)
  };
  for (const TCase& c : {TCase{"short runs", 16 * 100}, TCase{"one long run", 0}}) {
    const TBbSmallRuns runs(c.RunBytes);
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::mt19937 random(GetParam() ? 11 : 13);
    for (int32_t pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(testing::Message() << c.Name << ", pass " << pass);
      if (pass == 1) std::reverse(order.begin(), order.end());
      if (pass == 2) std::shuffle(order.begin(), order.end(), random);
      for (const int32_t index : {kNAll, kLAll}) {
        fIndices->biseGetIndex(index)->DeleteAllKeys(fTrans.get());
        std::exception_ptr slot;
        TBbBuilder builder(fIndices->biseGetIndex(index)->CreateBulkBuilder(fTrans.get(), &slot));
        for (size_t k : order)
          ASSERT_EQ(0, builder->InsertKey(&rows[k].first, rows[k].second.data(), fTrans.get()));
        ASSERT_EQ(0, builder->Finalize(fTrans.get()));
        ASSERT_FALSE(slot);
      }
      EXPECT_EQ(expectedN, Walk(kNAll));
      EXPECT_EQ(expectedL, Walk(kLAll));
    }
  }
  // The record offered twice at the end (out of record order) and right after itself (the run still in record
  // order, which the sort keeps by key alone).
  for (const bool adjacent : {false, true}) {
    SCOPED_TRACE(adjacent ? "adjacent" : "at the end");
    fIndices->biseGetIndex(kNAll)->DeleteAllKeys(fTrans.get());
    std::exception_ptr slot;
    TBbBuilder builder(fIndices->biseGetIndex(kNAll)->CreateBulkBuilder(fTrans.get(), &slot));
    for (size_t k = 0; k < rows.size(); ++k) {
      ASSERT_EQ(0, builder->InsertKey(&rows[k].first, rows[k].second.data(), fTrans.get()));
      if (adjacent && k == 700) {
        ASSERT_EQ(0, builder->InsertKey(&rows[k].first, rows[k].second.data(), fTrans.get()));
      }
    }
    if (!adjacent) {
      ASSERT_EQ(0, builder->InsertKey(&rows[700].first, rows[700].second.data(), fTrans.get()));
    }
    try {
      builder->Finalize(fTrans.get());
      if (slot) std::rethrow_exception(slot);
      ADD_FAILURE() << "no key error";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(zvrcKeyViolation, e.ErrorCode());
    }
  }
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, BulkSortKeysTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                           return std::string(aInfo.param ? "Keyless" : "StaticKey");
                         });
INSTANTIATE_TEST_SUITE_P(Engines, BulkSortAllDuplicatesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                           return std::string(aInfo.param ? "Keyless" : "StaticKey");
                         });
