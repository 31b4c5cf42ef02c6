// The keyless B*-tree index engine over a static record table: node geometry and bytes, creation refusals, conflict
// rules, the published key of a changing record, deletion down to an empty index, key-cache scopes and the key
// cache itself, and a seeded model of inserts, key-moving updates, deletes and rollbacks checked by the tree checker
// with keys rebuilt from the records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFilterEngine.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseIndexEngineKeylessBstarTree.h"
#include "zvseTableFileHarness.h"
#include "zvseTreeChecker.h"
#include "zvseVariableRecordEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"

namespace {

using TKlIndices = std::unique_ptr<TzvBaseIndicesEngine, FreeObject>;
using TKlPath = std::unique_ptr<TzvBaseIndexPath, FreeObject>;
using TKlAccess = std::unique_ptr<TzvBaseIndexHeaderAccess, FreeObject>;
using KA = TzvSearchKeyAction;
using KP = TzvIndexPathPosition;

// Fields A (Int32, may be NULL) and B (Int32); index 1 "UniqA" unique on A, 2 "DupA" on A with duplicates, 3
// "NullA" on A with duplicates only for NULL keys, all keyless.
class KeylessTreeTest : public ::testing::Test {
protected:
  // Variable records with a body of changing length, so that growing records move behind forwarders.
  virtual bool Variable() const { return false; }
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDict.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fDict.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtInt32, 0, 0, false);
    if (Variable()) {
      fDict.FieldsDescriptor()->AddField(u"C", u"", TzvFieldType::zvtNullString, 1500, 0, false);
      auto* record =
          static_cast<TzvHeapRecordDescriptor*>(fDict.AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
      record->SetRecordEngine(u"Variable");
      TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
      heap->SetHeapEngine(u"sw5zCbqklxo");
      heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(u"sw5zCbqklxo");
      // Stored records are as long as their bodies (not the field's full width), so a body that grows past the
      // room left in its block moves the record behind a forwarder.
      record->AddRecordCompressionDescriptor()->SetRecordCompressionEngine(u"Smart");
    }
    const std::pair<const char16_t*, TzvIndexDups> indices[] = {
        {u"UniqA", TzvIndexDups::idNone}, {u"DupA", TzvIndexDups::idAll}, {u"NullA", TzvIndexDups::idNull}};
    for (const auto& [name, dups] : indices) {
      TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(name, 0, dups);
      static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"A");
      d->SetIndexEngine(u"KeylessBStarTree");
    }
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    {
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      TKlIndices made(
          TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, records.get(), &t, false));
      t.Commit();
    }
    fRecords.reset(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr));
    fIndices.reset(
        TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, fRecords.get(), nullptr, false));
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  }
  void TearDown() override {
    for (PzvKeyBuffer& key : fKeys)
      Index(1)->KeyEngine()->FreeKey(key);
    if (fTrans) fTrans->Rollback();
    fTrans.reset();
    fIndices.reset();
    fRecords.reset();
  }
  TzvKeylessBstarTreeIndexEngine* Index(int32_t aIndex) {
    return static_cast<TzvKeylessBstarTreeIndexEngine*>(fIndices->biseGetIndex(aIndex));
  }
  std::vector<uint8_t> Record(int32_t aA, int32_t aB = 0) {
    std::vector<uint8_t> r(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
    fDict.FieldsDescriptor()->InitRecord(r.data());
    if (aA != kNull) fDict.FieldsDescriptor()->SetRecordField(0, r.data(), &aA);
    fDict.FieldsDescriptor()->SetRecordField(1, r.data(), &aB);
    if (Variable()) {
      const size_t length = size_t((fBodies++ * 397) % 1400 + 1);
      std::vector<char> body(1501, 0);
      std::fill_n(body.begin(), length, char('a' + fBodies % 26));
      fDict.FieldsDescriptor()->SetRecordField(2, r.data(), body.data());
    }
    return r;
  }
  const void* Key(int32_t aA, int32_t aIndex = 1) {
    std::vector<uint8_t> r = Record(aA);
    PzvKeyBuffer key = Index(aIndex)->KeyEngine()->AllocKey();
    fKeys.push_back(key);
    EXPECT_EQ(0, Index(aIndex)->KeyEngine()->BuildKey(r.data(), key, 0, true));
    return key;
  }
  // A record stored without index maintenance (the tests drive one index directly).
  TzvRefNr Store(int32_t aA, int32_t aB = 0) {
    std::vector<uint8_t> r = Record(aA, aB);
    TzvRefNr ref = 0;
    fRecords->AddRecord(fTrans.get(), ref, r.data());
    return ref;
  }
  uint32_t KeyCount(int32_t aIndex) {
    uint32_t n = 0;
    Index(aIndex)->GetKeyCount(fTrans.get(), n);
    return n;
  }
  // The RefNrs in index order, walked forwards.
  std::vector<TzvRefNr> Walk(int32_t aIndex) {
    std::vector<TzvRefNr> out;
    TKlPath path(Index(aIndex)->CreateIndexPath());
    path->SetToBof();
    while (Index(aIndex)->NextKey(fTrans.get(), path.get(), nullptr))
      out.push_back(path->RefNr);
    return out;
  }
  std::vector<TzvRefNr> WalkBack(int32_t aIndex) {
    std::vector<TzvRefNr> out;
    TKlPath path(Index(aIndex)->CreateIndexPath());
    path->SetToEof();
    while (Index(aIndex)->PrevKey(fTrans.get(), path.get(), nullptr))
      out.insert(out.begin(), path->RefNr);
    return out;
  }
  std::string CheckTree(int32_t aIndex, bool aCheckFill = true) {
    TKlAccess header(Index(aIndex)->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    std::map<uint32_t, std::vector<uint8_t>> images;
    TzvTreeCheckInput in;
    in.Layout = &Index(aIndex)->Layout();
    in.IndexNumber = aIndex;
    in.Root = zvBstarRoot(header.get());
    in.KeyCount = header->GetIndexKeyCount();
    in.PageCount = header->GetIndexPageCount();
    in.Block = [&](uint32_t n) -> const uint8_t* {
      auto it = images.find(n);
      if (it == images.end()) it = images.emplace(n, fH.Block(fFile, fTrans.get(), n)).first;
      return it->second.data();
    };
    // Keyless mode: an entry is a RefNr, ordered by its record's key, then by RefNr; separators exact.
    TzvBaseKeyEngine* keys = Index(aIndex)->KeyEngine();
    PzvKeyBuffer left = keys->AllocKey(), right = keys->AllocKey();
    std::vector<uint8_t> record(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
    const auto build = [&](TzvRefNr r, PzvKeyBuffer k) {
      fRecords->ReadRecord(fTrans.get(), r, record.data());
      EXPECT_EQ(0, keys->BuildKey(record.data(), k, r, true));
    };
    in.CompareEntries = [&](const uint8_t* a, const uint8_t* b) {
      const TzvRefNr ra = zvBlockField<TzvRefNr>(a, 0), rb = zvBlockField<TzvRefNr>(b, 0);
      if (ra == rb) return 0;
      build(ra, left);
      build(rb, right);
      const int32_t c = keys->CompareKey(left, right);
      return c != 0 ? c : (ra < rb ? -1 : 1);
    };
    in.ExactSeparators = true;
    in.CheckFill = aCheckFill;
    std::string result = zvCheckTree(in);
    keys->FreeKey(left);
    keys->FreeKey(right);
    return result;
  }
  std::vector<uint8_t> Image(TzvBlockNumber aNumber) { return fH.Block(fFile, fTrans.get(), aNumber); }
  int64_t Root(int32_t aIndex) {
    TKlAccess header(Index(aIndex)->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    return zvBstarRoot(header.get());
  }

  // Writes block aNumber as the transaction sees it (a crafted tree).
  void EditBlock(TzvBlockNumber aNumber, const std::function<void(uint8_t*)>& aEdit) {
    TzvReleaseMethod release;
    PzvBlock b = fH.BM->GetBlock(fFile, fTrans.get(), aNumber, true, release);
    aEdit(static_cast<uint8_t*>(b));
    release(b);
  }

  void RunSeededModel(uint32_t aSeed);

  static constexpr int32_t kNull = INT32_MIN;
  uint32_t fBodies = 0;
  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvBaseRecordEngine> fRecords;
  TKlIndices fIndices;
  std::unique_ptr<TzvTestTransaction> fTrans;
  std::vector<PzvKeyBuffer> fKeys;
};

TEST(KeylessTreeGeometryTest, CapacitiesAndOffsetsAreThoseOfRefNrSlots) {
  const struct {
    uint32_t Usable;
    int32_t Leaf, Internal;
  } cases[] = {{4096, 507, 337}, {65536, 8187, 5457}};
  for (const auto& c : cases) {
    const TzvBstarLayout l(c.Usable, 8, false, true);
    EXPECT_EQ(c.Leaf, l.MaxLeaf);
    EXPECT_EQ(c.Internal, l.MaxInternal);
    EXPECT_EQ(12u, l.InternalPair);
    EXPECT_EQ(8u, l.LeafPair);
    for (int32_t i : {0, 1, c.Leaf - 1})
      EXPECT_EQ(40u + 8u * uint32_t(i), l.LeafKey[size_t(i)]);
    EXPECT_EQ(40u, l.TreePointer[0]);
    for (int32_t i : {0, 1, c.Internal - 1}) {
      EXPECT_EQ(44u + 12u * uint32_t(i), l.InternalKey[size_t(i)]);
      EXPECT_EQ(52u + 12u * uint32_t(i), l.TreePointer[size_t(i) + 1]);
    }
  }
}

// Keys are not stored: an index on a 4,000-byte key is accepted and the index file keeps its 4 KB blocks.
TEST(KeylessTreeLongKeyTest, A4000ByteKeyKeepsTheBlockSize) {
  zvSetTimeout(0xFFFFFFFFu, true);
  TzvTableFileHarness harness;
  TzvDataDictionary dict;
  dict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, true);
  dict.FieldsDescriptor()->AddField(u"Long", u"", TzvFieldType::zvtByteArray, 4000, 0, false);
  TzvIndexDescriptor* d = dict.IndicesDescriptor()->AddIndex(u"ByLong", 0, false);
  static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"Long");
  d->SetIndexEngine(u"KeylessBStarTree");
  ASSERT_NE(nullptr, d->IndexFile());
  EXPECT_NO_THROW(TzvKeylessBstarTreeIndexEngine::CheckValidDescriptor(d));
  EXPECT_EQ(TzvBlockSize::zvbs4k, d->IndexFile()->BlockSize());
  TzvMemoryBlockFile* file =
      harness.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo", u"/data/long.dat");
  TzvBlockAccess access(file, nullptr, u"l", 0);
  TzvTestTransaction t(harness.BM.get());
  std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&dict, {&access}, &t));
  TKlIndices indices(TzvBaseIndicesEngine::CreateEngine(&dict, {&access}, records.get(), &t, false));
  auto* index = dynamic_cast<TzvKeylessBstarTreeIndexEngine*>(indices->biseGetIndex(1));
  ASSERT_NE(nullptr, index);
  // RefNr slots fill the (slightly smaller than 4 KB) usable block whatever the key length.
  EXPECT_GE(index->Layout().MaxLeaf, 500);
  std::vector<uint8_t> r(static_cast<size_t>(dict.FieldsDescriptor()->RecordLength()) + 8);
  std::vector<uint8_t> bytes(4000);
  for (int32_t id = 0; id < 40; ++id) {
    dict.FieldsDescriptor()->InitRecord(r.data());
    std::fill(bytes.begin(), bytes.end(), uint8_t(id));
    dict.FieldsDescriptor()->SetRecordField(0, r.data(), &id);
    dict.FieldsDescriptor()->SetRecordField(1, r.data(), bytes.data());
    TzvRefNr ref = 0;
    records->AddRecord(&t, ref, r.data());
    ASSERT_EQ(0, indices->InsertKeys(&t, ref, r.data(), nullptr));
  }
  uint32_t count = 0;
  index->GetKeyCount(&t, count);
  EXPECT_EQ(40u, count);
  indices.reset();
  records.reset();
  t.Rollback();
}

// The first key lands in the middle slot of a new root leaf: only its RefNr is written.
TEST_F(KeylessTreeTest, FirstKeyGoldenLeafAndKeyCount) {
  const TzvRefNr r = Store(42);
  TKlPath path(Index(1)->CreateIndexPath());
  ASSERT_TRUE(Index(1)->InsertKey(fTrans.get(), Key(42), r, 0, path.get()));
  EXPECT_EQ(1u, KeyCount(1));
  const std::vector<uint8_t> leaf = Image(static_cast<TzvBlockNumber>(Root(1)));
  EXPECT_EQ(507 / 2, zvIbhFirstSlot(leaf.data()));
  EXPECT_EQ(1, zvIbhKeyCount(leaf.data()));
  EXPECT_EQ(r, zvBlockField<TzvRefNr>(leaf.data(), 40 + 8 * (507 / 2)));
  EXPECT_EQ(KP::ippOnKey, path->Position);
  EXPECT_EQ(r, path->RefNr);
  EXPECT_TRUE(path->KeyValid);
  // After the operation the path's cache is empty and no scope is open.
  auto* own = static_cast<TzvKeylessBstarTreeIndexPath*>(path.get());
  EXPECT_EQ(0, own->ScopeDepth());
  EXPECT_EQ(0u, own->Cache()->Count());
}

TEST_F(KeylessTreeTest, InternalNodesHoldRefNrSeparators) {
  std::vector<TzvRefNr> refs;
  for (int32_t a = 0; a < 600; ++a) {
    refs.push_back(Store(a));
    ASSERT_TRUE(Index(1)->InsertKey(fTrans.get(), Key(a), refs.back(), 0, nullptr));
  }
  const std::vector<uint8_t> root = Image(static_cast<TzvBlockNumber>(Root(1)));
  ASSERT_FALSE(zvIsLeafNode(root.data()));
  ASSERT_EQ(1, zvIbhKeyCount(root.data()));
  const int32_t left = zvBlockField<int32_t>(root.data(), 40);
  const TzvRefNr separator = zvBlockField<TzvRefNr>(root.data(), 44);
  const std::vector<uint8_t> l = Image(static_cast<TzvBlockNumber>(left));
  EXPECT_EQ(separator,
            zvBlockField<TzvRefNr>(l.data(), 40 + 8 * (zvIbhFirstSlot(l.data()) + zvIbhKeyCount(l.data()) - 1)));
  EXPECT_GT(zvBlockField<int32_t>(root.data(), 52), 0);
  EXPECT_EQ("", CheckTree(1));
  EXPECT_EQ(refs, Walk(1));
}

TEST_F(KeylessTreeTest, CreationRefusals) {
  // No record engine.
  TzvMemoryBlockFile* file =
      fH.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo", u"/data/norecords.dat");
  TzvBlockAccess access(file, nullptr, u"n", 0);
  TzvTestTransaction t(fH.BM.get());
  TzvString message;
  TKlIndices none;
  EXPECT_EQ(zvrcCapabilityNotSupported,
            zvseCodeOf([&] { none.reset(TzvBaseIndicesEngine::CreateEngine(&fDict, {&access}, nullptr, &t, false)); },
                       &message));
  EXPECT_NE(TzvString::npos, message.find(u"TzvKeylessBstarTreeIndexEngine requires a RecordEngine"));
  t.Rollback();
}

TEST(KeylessTreeCacheTest, CacheTablesAreRefused) {
  TzvTableFileHarness harness;
  TzvDataDictionary dict;
  dict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, true);
  TzvIndexDescriptor* d = dict.IndicesDescriptor()->AddIndex(u"ById", 0, false);
  static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"Id");
  dict.MakeCacheable(true);
  dict.MakeCache(false);
  for (int32_t i = dict.IndicesDescriptor()->IndexCount() - 1; i >= 0; --i) {
    TzvIndexDescriptor* x = dict.IndicesDescriptor()->IndexDescriptor(i);
    if (x->Name() == u"ById")
      x->SetIndexEngine(u"KeylessBStarTree");
    else if (x->Name() == zvcSequentialAccessIndexName)
      x->SetIndexEngine(TzvString(zvcDefaultIndexEngine));
    else
      dict.IndicesDescriptor()->RemoveIndex(i);
  }
  TzvMemoryBlockFile* file =
      harness.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo", u"/data/kc.dat");
  TzvBlockAccess access(file, nullptr, u"c", 0);
  TzvTestTransaction t(harness.BM.get());
  // The refusal is about the table, checked after the record engine's presence: any record engine will do here.
  TzvDataDictionary plain;
  plain.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, true);
  TzvMemoryBlockFile* plainFile =
      harness.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo", u"/data/kp.dat");
  TzvBlockAccess plainAccess(plainFile, nullptr, u"p", 0);
  std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&plain, {&plainAccess}, &t));
  TzvString message;
  TKlIndices indices;
  EXPECT_EQ(
      zvrcCapabilityNotSupported,
      zvseCodeOf([&] { indices.reset(TzvBaseIndicesEngine::CreateEngine(&dict, {&access}, records.get(), &t, false)); },
                 &message));
  EXPECT_NE(TzvString::npos, message.find(u"TzvKeylessBstarTreeIndexEngine is not supported for cache tables"));
  records.reset();
  t.Rollback();
}

// A unique index refuses an equal key also across a leaf edge, changing no block; idNull takes NULL keys again;
// with duplicates equal keys stand in RefNr order and the same pair twice is refused.
TEST_F(KeylessTreeTest, ConflictRules) {
  for (int32_t a = 0; a < 1200; a += 2)
    ASSERT_TRUE(Index(1)->InsertKey(fTrans.get(), Key(a), Store(a), 0, nullptr));
  ASSERT_EQ("", CheckTree(1));
  // Find the first key of every leaf but the first: an equal key inserted there looks into the previous leaf.
  const std::vector<uint8_t> root = Image(static_cast<TzvBlockNumber>(Root(1)));
  ASSERT_FALSE(zvIsLeafNode(root.data()));
  // The records come first: only the index blocks are compared.
  std::vector<std::pair<int32_t, TzvRefNr>> clashes;
  for (int32_t a : {0, 2, 500, 506, 508, 1198})
    clashes.push_back({a, Store(a, 1)});
  std::vector<std::vector<uint8_t>> before;
  const uint32_t blocks = 12;
  for (uint32_t b = 1; b < blocks; ++b)
    before.push_back(Image(b));
  // Greater RefNrs: the RefNr form places each after its equal entry, at a leaf's end when that is the leaf's last.
  for (const auto& [a, r] : clashes)
    EXPECT_FALSE(Index(1)->InsertKey(fTrans.get(), Key(a), r, 0, nullptr)) << a;
  // Tree nodes (leaf or internal) are unchanged; the index header block is taken for writing as in every insert.
  int nodes = 0;
  for (uint32_t b = 1; b < blocks; ++b) {
    const std::vector<uint8_t> now = Image(b);
    if (!zvIsIndexBlock(now.data()) || zvIbhNodeType(now.data()) == 0) continue;
    ++nodes;
    EXPECT_EQ(before[b - 1], now) << b;
  }
  EXPECT_GE(nodes, 3);
  EXPECT_EQ(600u, KeyCount(1));

  // Duplicates: RefNr order under one key; the same pair twice is False.
  std::vector<TzvRefNr> dupRefs;
  for (int i = 0; i < 5; ++i)
    dupRefs.push_back(Store(7));
  for (int i : {3, 0, 4, 1, 2})
    ASSERT_TRUE(Index(2)->InsertKey(fTrans.get(), Key(7, 2), dupRefs[size_t(i)], 0, nullptr));
  EXPECT_FALSE(Index(2)->InsertKey(fTrans.get(), Key(7, 2), dupRefs[2], 0, nullptr));
  EXPECT_EQ(dupRefs, Walk(2));

  // idNull: NULL keys repeat, others do not.
  const TzvRefNr n1 = Store(kNull), n2 = Store(kNull), v1 = Store(5), v2 = Store(5);
  EXPECT_TRUE(Index(3)->InsertKey(fTrans.get(), Key(kNull, 3), n1, 0, nullptr));
  EXPECT_TRUE(Index(3)->InsertKey(fTrans.get(), Key(kNull, 3), n2, 0, nullptr));
  EXPECT_TRUE(Index(3)->InsertKey(fTrans.get(), Key(5, 3), v1, 0, nullptr));
  EXPECT_FALSE(Index(3)->InsertKey(fTrans.get(), Key(5, 3), v2, 0, nullptr));
  EXPECT_EQ(3u, KeyCount(3));
}

// Deleting every key, from the greatest down and in a shuffled order, keeps exact separators; the last deletion
// empties the index and leaves the path at BOF.
TEST_F(KeylessTreeTest, DeletionKeepsExactSeparatorsAndEmpties) {
  std::vector<std::pair<int32_t, TzvRefNr>> entries;
  for (int32_t a = 0; a < 1500; ++a) {
    entries.push_back({a, Store(a % 700)});
    ASSERT_TRUE(Index(2)->InsertKey(fTrans.get(), Key(a % 700, 2), entries.back().second, 0, nullptr));
  }
  ASSERT_EQ("", CheckTree(2));
  std::mt19937 random(5);
  std::shuffle(entries.begin(), entries.end(), random);
  TKlPath path(Index(2)->CreateIndexPath());
  size_t n = 0;
  for (const auto& [a, r] : entries) {
    ASSERT_TRUE(Index(2)->DeleteKey(fTrans.get(), Key(a % 700, 2), r, 0, path.get())) << a;
    if (++n % 100 == 0) {
      ASSERT_EQ("", CheckTree(2)) << n;
    }
  }
  EXPECT_EQ(-1, Root(2));
  EXPECT_EQ(0u, KeyCount(2));
  TKlAccess header(Index(2)->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
  EXPECT_EQ(0u, header->GetIndexPageCount());
  EXPECT_EQ(KP::ippBof, path->Position);
}

// A leaf left with one entry (as bulk building may leave it) loses it: no separator may go on naming the removed
// record, which is deleted afterwards; every other key is still found.
TEST_F(KeylessTreeTest, ALeafLosingItsOnlyEntryLeavesNoSeparatorNamingIt) {
  std::vector<TzvRefNr> refs;
  for (int32_t a = 0; a < 1000; ++a) {
    refs.push_back(Store(a));
    ASSERT_TRUE(Index(1)->InsertKey(fTrans.get(), Key(a), refs.back(), 0, nullptr));
  }
  const std::vector<uint8_t> root = Image(static_cast<TzvBlockNumber>(Root(1)));
  ASSERT_FALSE(zvIsLeafNode(root.data()));
  ASSERT_GE(zvIbhKeyCount(root.data()), 2);
  // The second leaf keeps only its last entry, which its separator names.
  const TzvBlockNumber middle = static_cast<TzvBlockNumber>(zvBlockField<int32_t>(root.data(), 52));
  std::vector<uint8_t> leaf = Image(middle);
  const int32_t first = zvIbhFirstSlot(leaf.data()), count = zvIbhKeyCount(leaf.data());
  const TzvRefNr only = zvBlockField<TzvRefNr>(leaf.data(), 40 + 8 * (first + count - 1));
  EXPECT_EQ(only, zvBlockField<TzvRefNr>(root.data(), 56));
  std::set<TzvRefNr> dropped;
  for (int32_t i = first; i < first + count - 1; ++i)
    dropped.insert(zvBlockField<TzvRefNr>(leaf.data(), 40 + 8 * i));
  EditBlock(middle, [&](uint8_t* b) {
    zvSetIbhFirstSlot(b, static_cast<uint16_t>(first + count - 1));
    zvSetIbhKeyCount(b, 1);
  });
  {
    TKlAccess header(Index(1)->CreateIndexHeaderAccess(fTrans.get(), true, true, 0, 0));
    header->SetIndexKeyCount(header->GetIndexKeyCount() - uint32_t(count - 1));
  }
  ASSERT_EQ("", CheckTree(1, false));
  int32_t onlyA = 0;
  for (int32_t a = 0; a < 1000; ++a)
    if (refs[size_t(a)] == only) onlyA = a;
  ASSERT_TRUE(Index(1)->DeleteKey(fTrans.get(), Key(onlyA), only, 0, nullptr));
  fRecords->DeleteRecord(fTrans.get(), only);
  EXPECT_EQ("", CheckTree(1, false));
  TKlPath path(Index(1)->CreateIndexPath());
  for (int32_t a = 0; a < 1000; ++a) {
    if (refs[size_t(a)] == only || dropped.count(refs[size_t(a)]) != 0) continue;
    ASSERT_TRUE(Index(1)->FindKey(fTrans.get(), Key(a), 0, 0, 0, path.get(), KA::skaEqualFirst, nullptr)) << a;
    ASSERT_EQ(refs[size_t(a)], path->RefNr);
  }
}

// Modifies through the indices engine: the stored record already holds the new values when the old entry is
// removed, which is found through the published key. A later index's unique violation undoes the update.
TEST_F(KeylessTreeTest, PublishedKeyFindsTheOldEntry) {
  std::vector<TzvRefNr> refs;
  for (int32_t a = 0; a < 800; ++a) {
    std::vector<uint8_t> r = Record(a);
    TzvRefNr ref = 0;
    fRecords->AddRecord(fTrans.get(), ref, r.data());
    ASSERT_EQ(0, fIndices->InsertKeys(fTrans.get(), ref, r.data(), nullptr));
    refs.push_back(ref);
  }
  // Move key 10 to 5000: the record is rewritten first, then the keys.
  std::vector<uint8_t> oldRecord = Record(10), newRecord = Record(5000);
  fRecords->UpdateRecord(fTrans.get(), refs[10], newRecord.data(), oldRecord.data());
  ASSERT_EQ(0, fIndices->UpdateKeys(fTrans.get(), refs[10], oldRecord.data(), refs[10], newRecord.data(), nullptr));
  for (int32_t i : {1, 2, 3})
    EXPECT_EQ("", CheckTree(i)) << i;
  std::vector<TzvRefNr> expected = refs;
  expected.erase(expected.begin() + 10);
  expected.push_back(refs[10]);
  EXPECT_EQ(expected, Walk(1));
  // An update to a key that another record holds fails on the unique index; the others stay as they were.
  const std::vector<TzvRefNr> before2 = Walk(2);
  std::vector<uint8_t> clash = Record(20);
  const TzvResult code =
      fIndices->UpdateKeys(fTrans.get(), refs[30], Record(30).data(), refs[30], clash.data(), nullptr);
  EXPECT_NE(0, code);
  EXPECT_EQ(before2, Walk(2));
  EXPECT_EQ(expected, Walk(1));
}

// An update moves the keyless entry first; a later index's unique violation undoes it, and the keyless index is as
// before (found again through the published key of the record being put back).
TEST(KeylessTreeUndoTest, AnUpdateUndoneByALaterIndexLeavesTheKeylessIndexAsBefore) {
  zvSetTimeout(0xFFFFFFFFu, true);
  TzvTableFileHarness harness;
  TzvDataDictionary dict;
  dict.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, true);
  dict.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtInt32, 0, 0, true);
  TzvIndexDescriptor* byB = dict.IndicesDescriptor()->AddIndex(u"ByB", 0, true);
  static_cast<TzvCompKeyDescriptor*>(byB->KeyDescriptor())->Add(u"B");
  byB->SetIndexEngine(u"KeylessBStarTree");
  TzvIndexDescriptor* byA = dict.IndicesDescriptor()->AddIndex(u"ByA", 0, false);
  static_cast<TzvCompKeyDescriptor*>(byA->KeyDescriptor())->Add(u"A");
  TzvMemoryBlockFile* file =
      harness.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo", u"/data/undo.dat");
  TzvBlockAccess access(file, nullptr, u"u", 0);
  TzvTestTransaction t(harness.BM.get());
  std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&dict, {&access}, &t));
  TKlIndices indices(TzvBaseIndicesEngine::CreateEngine(&dict, {&access}, records.get(), &t, false));
  auto* keyless = dynamic_cast<TzvKeylessBstarTreeIndexEngine*>(indices->biseGetIndex(1));
  ASSERT_NE(nullptr, keyless);
  const auto record = [&](int32_t aA, int32_t aB) {
    std::vector<uint8_t> r(static_cast<size_t>(dict.FieldsDescriptor()->RecordLength()) + 8);
    dict.FieldsDescriptor()->InitRecord(r.data());
    dict.FieldsDescriptor()->SetRecordField(0, r.data(), &aA);
    dict.FieldsDescriptor()->SetRecordField(1, r.data(), &aB);
    return r;
  };
  std::vector<TzvRefNr> refs;
  for (int32_t a = 0; a < 700; ++a) {
    std::vector<uint8_t> r = record(a, a % 50);
    TzvRefNr ref = 0;
    records->AddRecord(&t, ref, r.data());
    ASSERT_EQ(0, indices->InsertKeys(&t, ref, r.data(), nullptr));
    refs.push_back(ref);
  }
  const auto walk = [&] {
    std::vector<TzvRefNr> out;
    TKlPath path(keyless->CreateIndexPath());
    path->SetToBof();
    while (keyless->NextKey(&t, path.get(), nullptr))
      out.push_back(path->RefNr);
    return out;
  };
  const std::vector<TzvRefNr> before = walk();
  // Record 10 (A 10, B 10) to A 20 (taken) and B 49: ByB moves it, ByA refuses, ByB is put back.
  std::vector<uint8_t> oldRecord = record(10, 10), newRecord = record(20, 49);
  EXPECT_NE(0, indices->UpdateKeys(&t, refs[10], oldRecord.data(), refs[10], newRecord.data(), nullptr));
  EXPECT_EQ(before, walk());
  uint32_t count = 0;
  keyless->GetKeyCount(&t, count);
  EXPECT_EQ(700u, count);
  indices.reset();
  records.reset();
  t.Rollback();
}

// Scopes: every operation leaves the cache empty; entering an open scope with another transaction is refused.
TEST_F(KeylessTreeTest, ScopesAreBoundToOneTransaction) {
  for (int32_t a = 0; a < 50; ++a)
    ASSERT_TRUE(Index(1)->InsertKey(fTrans.get(), Key(a), Store(a), 0, nullptr));
  TKlPath path(Index(1)->CreateIndexPath());
  auto* own = static_cast<TzvKeylessBstarTreeIndexPath*>(path.get());
  ASSERT_TRUE(Index(1)->FindKey(fTrans.get(), Key(20), 0, 0, 0, path.get(), KA::skaEqualFirst, nullptr));
  EXPECT_EQ(0u, own->Cache()->Count());
  EXPECT_TRUE(path->KeyValid);
  ASSERT_TRUE(Index(1)->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(0u, own->Cache()->Count());
  TzvTestTransaction other(fH.BM.get());
  own->BeginKeyCache(fTrans.get());
  EXPECT_THROW(own->BeginKeyCache(&other), EAssertionFailed);
  own->EndKeyCache();
  EXPECT_EQ(0, own->ScopeDepth());
  EXPECT_THROW(own->GetKeyForRef(path->RefNr, true), EAssertionFailed);
  other.Rollback();
}

// Index blocks are file input: a node window beyond capacity is refused (15424) and a slot naming no record gives
// the record engine's error, never a crash or a read outside a block.
TEST_F(KeylessTreeTest, DamagedNodesAreRefused) {
  for (int32_t a = 0; a < 600; ++a)
    ASSERT_TRUE(Index(1)->InsertKey(fTrans.get(), Key(a), Store(a), 0, nullptr));
  const std::vector<uint8_t> root = Image(static_cast<TzvBlockNumber>(Root(1)));
  ASSERT_FALSE(zvIsLeafNode(root.data()));
  const TzvBlockNumber left = static_cast<TzvBlockNumber>(zvBlockField<int32_t>(root.data(), 40));
  const std::vector<uint8_t> leaf = Image(left);
  const int32_t first = zvIbhFirstSlot(leaf.data());
  TKlPath path(Index(1)->CreateIndexPath());
  // A slot naming no record: RefNrs of a block far beyond the file, and of a slot that was never used.
  for (TzvRefNr bogus : {TzvRefNr(0x7FFFFFFF00000001LL), TzvRefNr(int64_t(1) << 32 | 4000)}) {
    EditBlock(left, [&](uint8_t* b) { zvSetBlockField<TzvRefNr>(b, 40 + 8 * first, bogus); });
    const TzvResult code = zvseCodeOf([&] {
      Index(1)->FindKey(fTrans.get(), Key(0), 0, 0, 0, path.get(), KA::skaEqualFirst, nullptr);
      path->SetToBof();
      while (Index(1)->NextKey(fTrans.get(), path.get(), nullptr)) {
      }
    });
    EXPECT_TRUE(code == 15409 || code == 15412 || code == zvrcRecordDeleted || code == zvrcNotIndexBlock ||
                code == zvrcInvalidParameter)
        << code;
  }
  // A window beyond the leaf's capacity.
  EditBlock(left, [&](uint8_t* b) {
    zvSetIbhFirstSlot(b, 500);
    zvSetIbhKeyCount(b, 100);
  });
  EXPECT_EQ(zvrcNotIndexBlock, zvseCodeOf([&] {
              Index(1)->FindKey(fTrans.get(), Key(0), 0, 0, 0, path.get(), KA::skaEqualFirst, nullptr);
            }));
  // An internal node pointing to itself: the descent stops at the depth limit (32 levels), not in a loop.
  EditBlock(static_cast<TzvBlockNumber>(Root(1)),
            [&](uint8_t* b) { zvSetBlockField<int32_t>(b, 40, static_cast<int32_t>(Root(1))); });
  EXPECT_THROW(Index(1)->FindKey(fTrans.get(), Key(0), 0, 0, 0, path.get(), KA::skaEqualFirst, nullptr), ERangeError);
}

// A deleted record's error passes through; a failed FindKey leaves the path at the end of its direction.
TEST_F(KeylessTreeTest, RecordErrorsPassThrough) {
  std::vector<TzvRefNr> refs;
  for (int32_t a = 0; a < 20; ++a) {
    refs.push_back(Store(a));
    ASSERT_TRUE(Index(1)->InsertKey(fTrans.get(), Key(a), refs.back(), 0, nullptr));
  }
  fRecords->DeleteRecord(fTrans.get(), refs[10]);
  TKlPath path(Index(1)->CreateIndexPath());
  // The middle slot of the only leaf names the deleted record.
  EXPECT_EQ(zvrcRecordDeleted, zvseCodeOf([&] {
              Index(1)->FindKey(fTrans.get(), Key(10), 0, 0, 0, path.get(), KA::skaGreaterEqual, nullptr);
            }));
  EXPECT_EQ(KP::ippEof, path->Position);
  EXPECT_EQ(zvrcRecordDeleted, zvseCodeOf([&] {
              Index(1)->FindKey(fTrans.get(), Key(10), 0, 0, 0, path.get(), KA::skaEqualFirst, nullptr);
            }));
  EXPECT_EQ(KP::ippBof, path->Position);
}

// A walk over more entries than the cache bound keeps at most that many keys cached (one key per entry otherwise).
TEST_F(KeylessTreeTest, AWalkKeepsTheCacheBounded) {
  constexpr int32_t cEntries = 3000;
  for (int32_t a = 0; a < cEntries; ++a)
    ASSERT_TRUE(Index(2)->InsertKey(fTrans.get(), Key(a, 2), Store(a), 0, nullptr));
  TKlPath path(Index(2)->CreateIndexPath());
  auto* own = static_cast<TzvKeylessBstarTreeIndexPath*>(path.get());
  uint32_t most = 0;
  int32_t seen = 0;
  for (bool forward : {true, false}) {
    const auto iterator = [&](void*, TzvRefNr, PzvKeyBuffer) {
      most = std::max(most, own->CachedCount());
      ++seen;
      return TzvKeyIteratorResult::kirContinue;
    };
    if (forward)
      Index(2)->Iterate(fTrans.get(), path.get(), nullptr, iterator, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, false);
    else
      Index(2)->IterateBackward(fTrans.get(), path.get(), nullptr, iterator, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, false);
  }
  EXPECT_EQ(2 * cEntries, seen);
  EXPECT_GT(most, 1000u);
  EXPECT_LE(most, TzvKeylessBstarTreeIndexEngine::zvcWalkCacheLimit + 1);
  EXPECT_EQ(0u, own->CachedCount());
}

// A key filter over rebuilt keys.
class TzvKeylessKeyFilter : public TzvBaseFilterEngine {
public:
  explicit TzvKeylessKeyFilter(std::function<bool(const void*)> aTest)
      : TzvBaseFilterEngine(nullptr, nullptr), fTest(std::move(aTest)) {
    SetActive(true);
  }
  TzvBaseFilterDescriptor* CreateDescriptor() override { return nullptr; }
  bool MatchesBuffer(const void* aBuffer) override { return fTest(aBuffer); }

private:
  std::function<bool(const void*)> fTest;
};

// RecNoGet with a key filter counts the entries whose rebuilt key passes, reading each entry's record once.
TEST_F(KeylessTreeTest, FilteredRecordNumbersReadEachRecordOnce) {
  for (int32_t a = 0; a < 60; ++a)
    ASSERT_TRUE(Index(1)->InsertKey(fTrans.get(), Key(a), Store(a), 0, nullptr));
  std::vector<const void*> even;
  for (int32_t a = 0; a < 60; a += 2)
    even.push_back(Key(a));
  TzvBaseKeyEngine* keys = Index(1)->KeyEngine();
  TzvKeylessKeyFilter filter([&](const void* aKey) {
    for (const void* k : even)
      if (keys->CompareKey(aKey, k) == 0) return true;
    return false;
  });
  TKlPath path(Index(1)->CreateIndexPath());
  ASSERT_TRUE(Index(1)->FindKey(fTrans.get(), Key(40), 0, 0, 0, path.get(), KA::skaEqualFirst, nullptr));
  auto* own = static_cast<TzvKeylessBstarTreeIndexPath*>(path.get());
  const uint64_t reads = own->RecordReads();
  uint32_t no = 0;
  ASSERT_EQ(0, Index(1)->RecNoGet(fTrans.get(), path.get(), nullptr, nullptr, nullptr, &filter, no, false));
  // 0, 2, .., 40: 21 entries pass; the 41 entries walked are read once each.
  EXPECT_EQ(21u, no);
  EXPECT_EQ(reads + 41, own->RecordReads());
  ASSERT_EQ(0, Index(1)->RecNoGet(fTrans.get(), path.get(), nullptr, nullptr, nullptr, &filter, no, true));
  EXPECT_EQ(10u, no);
}

TEST(KeylessKeyCacheTest, RedBlackTreeOfRefNrs) {
  TzvKeylessBstarTreeIndexKeyCache cache(nullptr);
  EXPECT_EQ(nullptr, cache.GetNodeForRef(5, true));
  EXPECT_EQ(nullptr, cache.Root());
  PzvCacheNode a = cache.GetNodeForRef(5, false);
  EXPECT_EQ(a, cache.GetNodeForRef(5, false));
  EXPECT_EQ(nullptr, a->cnKey);
  const TzvRefNr negative = TzvRefNr(int64_t(-1) << 40);
  cache.GetNodeForRef(negative, false);
  // The smallest node is the sign-bit RefNr.
  PzvCacheNode n = cache.Root();
  while (n->cnLeft != nullptr)
    n = n->cnLeft;
  EXPECT_EQ(negative, n->cnKeyRef);
  cache.Clear();
  EXPECT_EQ(nullptr, cache.Root());
  EXPECT_EQ(0u, cache.Count());
  for (TzvRefNr r = 1; r <= 1000; ++r)
    cache.GetNodeForRef(r, false);
  // Depth, colours and black heights.
  std::function<int(PzvCacheNode, int&)> check = [&](PzvCacheNode x, int& depth) -> int {
    if (x == nullptr) {
      depth = 0;
      return 1;
    }
    if (!x->cnIsBlack) {
      EXPECT_TRUE(x->cnLeft == nullptr || x->cnLeft->cnIsBlack);
      EXPECT_TRUE(x->cnRight == nullptr || x->cnRight->cnIsBlack);
    }
    if (x->cnLeft) {
      EXPECT_LT(x->cnLeft->cnKeyRef, x->cnKeyRef);
    }
    if (x->cnRight) {
      EXPECT_GT(x->cnRight->cnKeyRef, x->cnKeyRef);
    }
    int dl = 0, dr = 0;
    const int bl = check(x->cnLeft, dl), br = check(x->cnRight, dr);
    EXPECT_EQ(bl, br);
    depth = 1 + std::max(dl, dr);
    return bl + (x->cnIsBlack ? 1 : 0);
  };
  int depth = 0;
  check(cache.Root(), depth);
  EXPECT_TRUE(cache.Root()->cnIsBlack);
  EXPECT_LE(depth, int(2 * std::log2(1001.0)));
  EXPECT_EQ(1000u, cache.Count());
  cache.Clear();
  EXPECT_EQ(0u, cache.Count());
}

// One RefNr asked twice through a path gives one node, its key built once.
TEST_F(KeylessTreeTest, PathKeyCacheBuildsEachKeyOnce) {
  const TzvRefNr r = Store(3);
  TKlPath path(Index(1)->CreateIndexPath());
  auto* own = static_cast<TzvKeylessBstarTreeIndexPath*>(path.get());
  const TzvKeyCacheScope scope(own, fTrans.get());
  const uint64_t built = own->KeysBuilt();
  const void* k1 = own->GetKeyForRef(r, false);
  const void* k2 = own->GetKeyForRef(r, false);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(built + 1, own->KeysBuilt());
  EXPECT_EQ(1u, own->Cache()->Count());
  // Compare mode adds nothing for an uncached RefNr.
  const TzvRefNr s = Store(4);
  EXPECT_EQ(0, own->CompareKeyToRef(Key(4), 0, 0, s));
  EXPECT_EQ(1u, own->Cache()->Count());
}

// A seeded model per duplicates rule: inserts, key-moving updates, deletes and rolled-back levels through the
// indices engine; the tree checker after each batch, walks both ways and record numbers against the model.
void KeylessTreeTest::RunSeededModel(uint32_t aSeed) {
  std::mt19937 random(aSeed);
  std::map<TzvRefNr, int32_t> model; // RefNr -> A
  std::set<TzvRefNr> nulls;         // records whose A is NULL: in DupA and NullA only, UniqA refuses a second one
  std::set<int32_t> used;
  // Entries in index order: (A, RefNr) for the keyed records, after the NULL ones in RefNr order where they are.
  const auto expectedOrder = [&](bool aWithNulls) {
    std::vector<std::pair<int32_t, TzvRefNr>> v;
    for (const auto& [r, a] : model)
      v.push_back({a, r});
    std::sort(v.begin(), v.end());
    std::vector<TzvRefNr> out;
    if (aWithNulls) out.assign(nulls.begin(), nulls.end());
    for (const auto& e : v)
      out.push_back(e.second);
    return out;
  };
  // A NULL key goes into (comes out of) the indices that take repeated NULL keys, one index at a time.
  const auto nullKeys = [&](TzvRefNr aRef, bool aInsert) {
    std::vector<uint8_t> r = Record(kNull);
    for (int32_t i : {2, 3}) {
      PzvKeyBuffer key = Index(i)->KeyEngine()->AllocKey();
      EXPECT_EQ(0, Index(i)->KeyEngine()->BuildKey(r.data(), key, aRef, false));
      const bool done = aInsert ? Index(i)->InsertKey(fTrans.get(), key, aRef, 0, nullptr)
                                : Index(i)->DeleteKey(fTrans.get(), key, aRef, 0, nullptr);
      Index(i)->KeyEngine()->FreeKey(key);
      EXPECT_TRUE(done) << (aInsert ? "insert" : "delete") << " of a NULL key, index " << i;
    }
  };
  // A bound of a range over A.
  const auto bound = [&](int32_t aA, bool aExclusive) {
    TzvRangeInfo b;
    b.riKey = static_cast<PzvKeyBuffer>(const_cast<void*>(Key(aA)));
    b.riFieldCount = 1;
    b.riExclusive = aExclusive;
    b.riValid = true;
    return b;
  };
  for (int batch = 0; batch < 12; ++batch) {
    const bool rollback = batch % 4 == 3;
    std::map<TzvRefNr, int32_t> saved = model;
    std::set<TzvRefNr> savedNulls = nulls;
    std::set<int32_t> savedUsed = used;
    if (rollback) {
      ASSERT_GE(fTrans->Level(), 0);
      fTrans->StartNested(true);
    }
    for (int step = 0; step < 250; ++step) {
      const int what = int(random() % 20);
      if (what == 19 && !nulls.empty()) {
        // Delete a record with a NULL key.
        auto it = nulls.begin();
        std::advance(it, random() % nulls.size());
        nullKeys(*it, false);
        fRecords->DeleteRecord(fTrans.get(), *it);
        nulls.erase(it);
      } else if (what >= 17) {
        // Insert a record with a NULL key.
        std::vector<uint8_t> r = Record(kNull);
        TzvRefNr ref = 0;
        fRecords->AddRecord(fTrans.get(), ref, r.data());
        nullKeys(ref, true);
        nulls.insert(ref);
      } else if (what < 10 || model.empty()) {
        int32_t a = int32_t(random() % 100000);
        if (used.count(a)) continue;
        std::vector<uint8_t> r = Record(a);
        TzvRefNr ref = 0;
        fRecords->AddRecord(fTrans.get(), ref, r.data());
        ASSERT_EQ(0, fIndices->InsertKeys(fTrans.get(), ref, r.data(), nullptr));
        model[ref] = a;
        used.insert(a);
      } else {
        auto it = model.begin();
        std::advance(it, random() % model.size());
        const TzvRefNr ref = it->first;
        std::vector<uint8_t> old = Record(it->second);
        if (what < 14) {
          int32_t a = int32_t(random() % 100000);
          if (used.count(a)) continue;
          std::vector<uint8_t> r = Record(a);
          fRecords->UpdateRecord(fTrans.get(), ref, r.data(), old.data());
          ASSERT_EQ(0, fIndices->UpdateKeys(fTrans.get(), ref, old.data(), ref, r.data(), nullptr));
          used.erase(it->second);
          used.insert(a);
          it->second = a;
        } else {
          ASSERT_EQ(0, fIndices->DeleteKeys(fTrans.get(), ref, old.data(), nullptr));
          fRecords->DeleteRecord(fTrans.get(), ref);
          used.erase(it->second);
          model.erase(it);
        }
      }
    }
    if (rollback) {
      fTrans->Rollback();
      // The record engine drops what it keeps of the level (the heap lists), as the table does after a rollback.
      fRecords->Rollback(fTrans.get());
      model = saved;
      nulls = savedNulls;
      used = savedUsed;
    }
    for (int32_t i : {1, 2, 3}) {
      const std::vector<TzvRefNr> order = expectedOrder(i != 1);
      ASSERT_EQ("", CheckTree(i)) << "batch " << batch << " index " << i;
      ASSERT_EQ(order, Walk(i)) << i;
      ASSERT_EQ(order, WalkBack(i)) << i;
      ASSERT_EQ(uint32_t(order.size()), KeyCount(i));
      // Estimates against the true counts: within the key count and above half of the count, for the whole index
      // and for a range over A; a range whose start lies after its end is empty.
      const uint32_t n = uint32_t(order.size());
      uint32_t estimate = 0;
      ASSERT_EQ(0, Index(i)->EstimateRecordCount(fTrans.get(), nullptr, nullptr, estimate, false));
      EXPECT_LE(estimate, n) << "batch " << batch << " index " << i;
      EXPECT_GE(2 * estimate, n) << "batch " << batch << " index " << i;
      if (!model.empty()) {
        const std::vector<TzvRefNr> keyed = expectedOrder(false);
        const int32_t low = model[keyed[keyed.size() / 4]], high = model[keyed[keyed.size() * 3 / 4]];
        const TzvRangeInfo from = bound(low, false), to = bound(high, false);
        uint32_t inRange = 0;
        for (const auto& [r, a] : model)
          inRange += a >= low && a <= high ? 1u : 0u;
        ASSERT_EQ(0, Index(i)->EstimateRecordCount(fTrans.get(), &from, &to, estimate, false));
        EXPECT_LE(estimate, n) << "range, batch " << batch << " index " << i;
        EXPECT_GE(2 * estimate, inRange) << "range, batch " << batch << " index " << i;
        ASSERT_EQ(0, Index(i)->EstimateRecordCount(fTrans.get(), &to, &from, estimate, false));
        if (low < high) {
          EXPECT_EQ(0u, estimate) << "start after the end, batch " << batch << " index " << i;
        }
      }
    }
    // Record numbers of a few entries, both ways.
    const std::vector<TzvRefNr> order = expectedOrder(false);
    if (!order.empty()) {
      TKlPath path(Index(1)->CreateIndexPath());
      for (size_t k : {size_t(0), order.size() / 2, order.size() - 1}) {
        ASSERT_TRUE(
            Index(1)->FindKey(fTrans.get(), Key(model[order[k]]), 0, 0, 0, path.get(), KA::skaEqualFirst, nullptr));
        uint32_t no = 0;
        ASSERT_EQ(0, Index(1)->RecNoGet(fTrans.get(), path.get(), nullptr, nullptr, nullptr, nullptr, no, false));
        EXPECT_EQ(uint32_t(k + 1), no);
        ASSERT_EQ(0, Index(1)->RecNoGet(fTrans.get(), path.get(), nullptr, nullptr, nullptr, nullptr, no, true));
        EXPECT_EQ(uint32_t(order.size() - k), no);
        // And back: the same numbers put a fresh path on the same entry.
        for (bool backward : {false, true}) {
          TKlPath moved(Index(1)->CreateIndexPath());
          const uint32_t n = backward ? uint32_t(order.size() - k) : uint32_t(k + 1);
          ASSERT_EQ(0, Index(1)->RecNoSet(fTrans.get(), n, moved.get(), nullptr, nullptr, nullptr, nullptr, backward));
          EXPECT_EQ(order[k], moved->RefNr) << "record number " << n << (backward ? " backward" : " forward");
        }
      }
    }
  }
}

TEST_F(KeylessTreeTest, SeededModel) {
  RunSeededModel(1234);
}

class KeylessTreeVariableTest : public KeylessTreeTest {
protected:
  bool Variable() const override { return true; }
};

// The same model over variable records whose bodies grow and shrink, many of them moved behind forwarders.
TEST_F(KeylessTreeVariableTest, SeededModelOverMovedRecords) {
  RunSeededModel(99);
  // The model's checks rebuilt keys of records that really sit behind forwarders: count the home segments that are
  // forwarders (9 bytes, forwarder flags) among the records of the index.
  auto* variable = dynamic_cast<TzvVariableRecordEngine*>(fRecords.get());
  ASSERT_NE(variable, nullptr);
  const std::vector<TzvRefNr> entries = Walk(2);
  int forwarded = 0;
  for (TzvRefNr ref : entries) {
    TzvBlockGuard held;
    uint16_t size = 0;
    const uint8_t* p = variable->HeapEngine()->GetSegment(fTrans.get(), ref, false, size, held.Block, held.Method);
    if (size == 9 && p[0] == 4) ++forwarded;
  }
  EXPECT_GT(forwarded, int(entries.size() / 20)) << "of " << entries.size() << " records";
}

} // namespace
