// The static-key B*-tree index engine on a table file: inserts against a sorted model, positioning by key for each
// search action, stepping, paths kept across inserts, and the checks made when it is created.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseIndicesEngineSimple.h"
#include "zvseStaticKeyBstarTree.h"
#include "zvseTableFileHarness.h"
#include "zvseTreeChecker.h"
#include "zvsrRequestDeadline.h"
#include "zvsrRecordEngine.h"
#include "zvsrTestTempStorage.h"

namespace {

using TIndices = std::unique_ptr<TzvBaseIndicesEngine, FreeObject>;
using TPath = std::unique_ptr<TzvBaseIndexPath, FreeObject>;
using TAccess = std::unique_ptr<TzvBaseIndexHeaderAccess, FreeObject>;
using A = TzvSearchKeyAction;
using P = TzvIndexPathPosition;

// Field A (Int32) padded by a 300-byte field B so that leaves split early; index ByAB (1) unique on (A, B), index
// DupA (2) on A with duplicates.
class StaticKeyTreeTest : public ::testing::Test {
protected:
  void SetUp() override {
    fDict.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, true);
    fDict.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtByteArray, 300, 0, false);
    TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(u"ByAB", 0, false);
    static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"A");
    static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"B");
    TzvIndexDescriptor* dups = fDict.IndicesDescriptor()->AddIndex(u"DupA", 0, TzvIndexDups::idAll);
    static_cast<TzvCompKeyDescriptor*>(dups->KeyDescriptor())->Add(u"A");
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    {
      TzvTestTransaction t(fH.BM.get());
      TIndices made(TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, &t, false));
      t.Commit();
    }
    fIndices.reset(TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, nullptr, false));
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  }
  void TearDown() override {
    for (auto& [index, key] : fKeys) Index(index)->KeyEngine()->FreeKey(key);
    if (fTrans) fTrans->Rollback();
    fTrans.reset();
    fIndices.reset();
  }
  TzvStaticKeyBstarTreeIndexEngine* Index(int32_t aIndex = 1) {
    return static_cast<TzvStaticKeyBstarTreeIndexEngine*>(fIndices->biseGetIndex(aIndex));
  }
  // The key of a record with A = aValue (B empty) in index aIndex.
  const void* Key(int32_t aValue, int32_t aIndex = 1) {
    std::vector<uint8_t> r(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
    fDict.FieldsDescriptor()->InitRecord(r.data());
    fDict.FieldsDescriptor()->SetRecordField(0, r.data(), &aValue);
    PzvKeyBuffer key = Index(aIndex)->KeyEngine()->AllocKey();
    fKeys.push_back({aIndex, key});
    EXPECT_EQ(0, Index(aIndex)->KeyEngine()->BuildKey(r.data(), key, 0, true));
    return key;
  }
  // The key of index 1 for A = aA and B starting with the byte aB.
  const void* KeyAB(int32_t aA, uint8_t aB) {
    std::vector<uint8_t> r(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
    fDict.FieldsDescriptor()->InitRecord(r.data());
    fDict.FieldsDescriptor()->SetRecordField(0, r.data(), &aA);
    std::vector<uint8_t> b(300, 0);
    b[0] = aB;
    fDict.FieldsDescriptor()->SetRecordField(1, r.data(), b.data());
    PzvKeyBuffer key = Index()->KeyEngine()->AllocKey();
    fKeys.push_back({1, key});
    EXPECT_EQ(0, Index()->KeyEngine()->BuildKey(r.data(), key, 0, true));
    return key;
  }
  bool Insert(int32_t aValue, TzvBaseIndexPath* aPath = nullptr) {
    return Index()->InsertKey(fTrans.get(), Key(aValue), 1000 + aValue, 0, aPath);
  }
  TPath Path() { return TPath(Index()->CreateIndexPath()); }
  // Every index's key count in aTrans's view.
  std::vector<uint32_t> KeyCounts(TzvBaseTransaction* aTrans) {
    std::vector<uint32_t> n;
    for (int32_t i = 0; i < fIndices->IndexCount(); ++i) {
      uint32_t c = 0;
      fIndices->biseGetIndex(i)->GetKeyCount(aTrans, c);
      n.push_back(c);
    }
    return n;
  }
  uint32_t KeyCount() {
    uint32_t n = 0;
    Index()->GetKeyCount(fTrans.get(), n);
    return n;
  }
  // The tree of index aIndex as aTrans (nil: the test's transaction) sees it, checked for its structure.
  std::string CheckTree(uint32_t aKeys, int32_t aIndex = 1, TzvBaseTransaction* aTrans = nullptr) {
    TzvBaseTransaction* trans = aTrans != nullptr ? aTrans : fTrans.get();
    TAccess header(Index(aIndex)->CreateIndexHeaderAccess(trans, false, false, 0, 0));
    std::map<uint32_t, std::vector<uint8_t>> images;
    TzvTreeCheckInput in;
    in.Layout = &Index(aIndex)->Layout();
    in.IndexNumber = aIndex;
    in.Root = zvBstarRoot(header.get());
    in.KeyCount = aKeys;
    in.PageCount = header->GetIndexPageCount();
    in.Block = [&](uint32_t n) -> const uint8_t* {
      auto it = images.find(n);
      if (it == images.end()) it = images.emplace(n, fH.Block(fFile, trans, n)).first;
      return it->second.data();
    };
    // Entries of an index made unique by RefNr are ordered by key, then RefNr.
    in.CompareEntries = [&](const uint8_t* a, const uint8_t* b) {
      const int32_t c = Index(aIndex)->KeyEngine()->CompareKey(a, b);
      const TzvBstarLayout& l = Index(aIndex)->Layout();
      if (c != 0 || !l.AddKeyRefs) return c;
      const uint32_t ref = l.LeafKeyRef[0] - l.LeafKey[0];
      return zvCompareRefNr(zvBlockField<TzvRefNr>(a, ref), zvBlockField<TzvRefNr>(b, ref));
    };
    return zvCheckTree(in);
  }

  // The tree sound with exactly the keys of aModel, each found with its own entry (RefNr 1000 + key).
  void ExpectSound(const std::set<int32_t>& aModel, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    ASSERT_EQ("", CheckTree(static_cast<uint32_t>(aModel.size())));
    TPath path = Path();
    for (int32_t v : aModel) {
      ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(v), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr)) << v;
      EXPECT_EQ(1000 + v, path->RefNr) << v;
    }
  }
  // Every block of the file as the transaction sees it.
  std::vector<std::vector<uint8_t>> Blocks() {
    std::vector<std::vector<uint8_t>> images;
    const uint32_t used = fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks();
    for (uint32_t n = 0; n < used; ++n) images.push_back(fH.Block(fFile, fTrans.get(), n));
    return images;
  }

  // Writes a field of block aNumber as aTrans sees it (a damaged file).
  template <class T> void WriteField(TzvTestTransaction* aTrans, TzvBlockNumber aNumber, uint32_t aOffset,
                                            T aValue) {
    TzvReleaseMethod release;
    PzvBlock b = fH.BM->GetBlock(fFile, aTrans, aNumber, true, release);
    zvSetBlockField<T>(b, aOffset, aValue);
    release(b);
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  TIndices fIndices;
  std::unique_ptr<TzvTestTransaction> fTrans;
  std::vector<std::pair<int32_t, PzvKeyBuffer>> fKeys;
};

TEST_F(StaticKeyTreeTest, EmptyIndexAnswersByAction) {
  TPath path = Path();
  struct Case {
    A Action;
    bool Answer;
    P Position;
  };
  for (const Case& c : {Case{A::skaGreaterEqual, true, P::ippEof}, Case{A::skaAnyGreater, true, P::ippEof},
                        Case{A::skaSmaller, true, P::ippBof}, Case{A::skaAnySmallerEqual, true, P::ippBof},
                        Case{A::skaEqualFirst, false, P::ippUnknown}, Case{A::skaAnyEqual, false, P::ippUnknown}}) {
    SCOPED_TRACE(static_cast<int>(c.Action));
    path->Clear();
    EXPECT_EQ(c.Answer, Index()->FindKey(fTrans.get(), Key(5), 0, 0, 0, path.get(), c.Action, nullptr));
    EXPECT_EQ(c.Position, path->Position);
  }
  EXPECT_FALSE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(0u, KeyCount());
}

TEST_F(StaticKeyTreeTest, RandomInsertsKeepTheTreeSoundAndInOrder) {
  std::map<int32_t, TzvRefNr> model;
  std::mt19937 random(5);
  TPath path = Path();
  for (int i = 0; i < 400; ++i) {
    const int32_t v = static_cast<int32_t>(random() % 1000) - 500;
    const bool fresh = model.emplace(v, 1000 + v).second;
    ASSERT_EQ(fresh, Insert(v, path.get())) << v;
    if (fresh) {
      // The path stands on the new entry.
      ASSERT_TRUE(path->IsOnKey());
      ASSERT_EQ(1000 + v, path->RefNr);
    }
  }
  EXPECT_EQ(model.size(), KeyCount());
  EXPECT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));

  // Forward and backward walks give the model's order.
  for (bool forward : {true, false}) {
    path->Clear();
    std::vector<TzvRefNr> seen;
    while (forward ? Index()->NextKey(fTrans.get(), path.get(), nullptr)
                   : Index()->PrevKey(fTrans.get(), path.get(), nullptr))
      seen.push_back(path->RefNr);
    EXPECT_EQ(forward ? P::ippEof : P::ippBof, path->Position);
    std::vector<TzvRefNr> expected;
    for (const auto& e : model) expected.push_back(e.second);
    if (!forward) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(expected, seen);
  }

  // Everything survives commit and is read by a later transaction.
  fTrans->Commit();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  EXPECT_EQ(model.size(), KeyCount());
  EXPECT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
}

TEST_F(StaticKeyTreeTest, FindKeyPositionsAsTheSortedModel) {
  std::map<int32_t, TzvRefNr> model;
  for (int32_t v = 0; v < 300; v += 3) {
    ASSERT_TRUE(Insert(v));
    model.emplace(v, 1000 + v);
  }
  // Where each action must end: a key value, or the end it runs off.
  const auto expect = [&](A aAction, int32_t aKey) -> std::pair<bool, TzvRefNr> {
    auto ge = model.lower_bound(aKey);
    auto gt = model.upper_bound(aKey);
    const auto onOrEnd = [&](std::map<int32_t, TzvRefNr>::iterator it, bool aForward) -> std::pair<bool, TzvRefNr> {
      if (aForward) return it == model.end() ? std::make_pair(true, TzvRefNr(-1)) : std::make_pair(true, it->second);
      return it == model.begin() ? std::make_pair(true, TzvRefNr(-2)) : std::make_pair(true, std::prev(it)->second);
    };
    switch (aAction) {
    case A::skaEqualFirst:
    case A::skaEqualLast:
    case A::skaAnyEqual:
      return ge != model.end() && ge->first == aKey ? std::make_pair(true, ge->second) : std::make_pair(false, 0L);
    case A::skaGreaterEqual:
    case A::skaAnyGreaterEqual:
      return onOrEnd(ge, true);
    case A::skaGreater:
    case A::skaAnyGreater:
      return onOrEnd(gt, true);
    case A::skaSmallerEqual:
    case A::skaAnySmallerEqual:
      return onOrEnd(gt, false);
    default:
      return onOrEnd(ge, false);
    }
  };
  TPath path = Path();
  for (int32_t key : {-5, 0, 1, 3, 150, 151, 297, 298, 400}) {
    for (A action : {A::skaEqualFirst, A::skaEqualLast, A::skaAnyEqual, A::skaGreaterEqual, A::skaGreater,
                     A::skaSmallerEqual, A::skaSmaller, A::skaAnyGreaterEqual, A::skaAnyGreater,
                     A::skaAnySmallerEqual, A::skaAnySmaller}) {
      SCOPED_TRACE(testing::Message() << "key " << key << " action " << static_cast<int>(action));
      path->Clear();
      const bool answer = Index()->FindKey(fTrans.get(), Key(key), 0, 0, 0, path.get(), action, nullptr);
      const auto [expectedAnswer, where] = expect(action, key);
      if (where == -1) {
        EXPECT_EQ(P::ippEof, path->Position);
      } else if (where == -2) {
        EXPECT_EQ(P::ippBof, path->Position);
      } else if (expectedAnswer) {
        EXPECT_TRUE(answer);
        EXPECT_TRUE(path->IsOnKey());
        EXPECT_EQ(where, path->RefNr);
      } else {
        EXPECT_FALSE(answer);
        EXPECT_FALSE(path->IsOnKey());
      }
    }
  }
}

TEST_F(StaticKeyTreeTest, UniqueConflictChangesNothing) {
  ASSERT_TRUE(Insert(7));
  TPath path = Path();
  EXPECT_FALSE(Insert(7, path.get()));
  EXPECT_EQ(1u, KeyCount());
  EXPECT_FALSE(path->IsOnKey());
  EXPECT_EQ("", CheckTree(1));
}

TEST_F(StaticKeyTreeTest, DuplicatesAreUniqueByRefNr) {
  TzvStaticKeyBstarTreeIndexEngine* dups = Index(2);
  ASSERT_TRUE(dups->Dups());
  // Many equal keys spread over several leaves, inserted in falling RefNr order.
  for (TzvRefNr r = 300; r > 0; --r) ASSERT_TRUE(dups->InsertKey(fTrans.get(), Key(r % 3, 2), r, 0, nullptr)) << r;
  EXPECT_FALSE(dups->InsertKey(fTrans.get(), Key(1, 2), 7, 0, nullptr)); // the same pair
  uint32_t count = 0;
  dups->GetKeyCount(fTrans.get(), count);
  EXPECT_EQ(300u, count);
  TPath path(dups->CreateIndexPath());
  // The run of key 1 starts at its smallest RefNr and ends at its largest.
  ASSERT_TRUE(dups->FindKey(fTrans.get(), Key(1, 2), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  EXPECT_EQ(1, path->RefNr);
  ASSERT_TRUE(dups->FindKey(fTrans.get(), Key(1, 2), 0, 0, 0, path.get(), A::skaEqualLast, nullptr));
  EXPECT_EQ(298, path->RefNr);
  // One entry named by key and RefNr.
  ASSERT_TRUE(dups->FindKey(fTrans.get(), Key(1, 2), 0, 0, 151, path.get(), A::skaEqualFirst, nullptr));
  EXPECT_EQ(151, path->RefNr);
  ASSERT_TRUE(dups->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(154, path->RefNr);
}

TEST_F(StaticKeyTreeTest, PathIsFoundAgainAfterInsertsSplitItsLeaf) {
  for (int32_t v = 0; v < 200; v += 2) ASSERT_TRUE(Insert(v));
  TPath path = Path();
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(100), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  // Many inserts around it move the entry to other slots and leaves.
  for (int32_t v = 1; v < 200; v += 2) ASSERT_TRUE(Insert(v));
  EXPECT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1000 + 101, path->RefNr);
  EXPECT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), nullptr));
  EXPECT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1000 + 99, path->RefNr);
  EXPECT_EQ("", CheckTree(200));
}

TEST_F(StaticKeyTreeTest, UnchangedLeafNeedsNoSearch) {
  for (int32_t v = 0; v < 10; v += 2) ASSERT_TRUE(Insert(v));
  TPath path = Path();
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(4), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  const uint64_t searches = Index()->FullSearchCount();
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1006, path->RefNr);
  ASSERT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1004, path->RefNr);
  EXPECT_EQ(searches, Index()->FullSearchCount());
}

TEST_F(StaticKeyTreeTest, InsertElsewhereInTheLeafMovesThePathInPlace) {
  // Inserts before and after the entry shift the leaf's window both ways; each time the path follows its entry
  // within the leaf, without a search from the root.
  for (int32_t v = 10; v < 20; v += 2) ASSERT_TRUE(Insert(v));
  TPath path = Path();
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(14), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  const uint64_t searches = Index()->FullSearchCount();
  std::set<int32_t> model{10, 12, 14, 16, 18};
  for (int32_t v : {11, 13, 15, 19, 1, 3}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(Insert(v));
    model.insert(v);
    Index()->ValidateIndexPath(fTrans.get(), path.get());
    ASSERT_TRUE(path->IsOnKey());
    EXPECT_EQ(1014, path->RefNr);
    EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(Key(14), path->Key));
    ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
    EXPECT_EQ(1000 + *model.upper_bound(14), path->RefNr);
    ASSERT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), nullptr));
    EXPECT_EQ(1014, path->RefNr);
  }
  EXPECT_EQ(searches, Index()->FullSearchCount());
}

TEST_F(StaticKeyTreeTest, EntryRolledBackLeavesThePathDeletedOnItsCrack) {
  for (int32_t v : {2, 4, 8}) ASSERT_TRUE(Insert(v));
  TPath path = Path();
  fTrans->StartNested(false);
  ASSERT_TRUE(Insert(6, path.get()));
  ASSERT_TRUE(path->IsOnKey());
  fTrans->Rollback();
  Index()->ValidateIndexPath(fTrans.get(), path.get());
  EXPECT_TRUE(path->Deleted);
  EXPECT_EQ(zvrcRecordDeleted, path->CheckCurrentState());
  EXPECT_EQ(1006, path->RefNr);
  EXPECT_TRUE(path->KeyValid);
  EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(Key(6), path->Key));
  // Stepping goes on from where the entry was.
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1008, path->RefNr);
  EXPECT_FALSE(path->Deleted);
  ASSERT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1004, path->RefNr);
  EXPECT_EQ("", CheckTree(3));
}

// A unique index stores no references in its keys: the entry found under the path's key may belong to another
// record (the path's record deleted and its key taken again, or a path set from a client's bookmark). The path is
// then deleted on the crack before that entry, in the leaf and by full search alike, never on the other record.
TEST_F(StaticKeyTreeTest, KeyTakenByAnotherRecordLeavesThePathDeleted) {
  for (const bool fullSearch : {false, true}) {
    SCOPED_TRACE(fullSearch ? "full search" : "in the leaf");
    Index()->DeleteAllKeys(fTrans.get());
    for (int32_t v : {2, 4, 6, 8}) ASSERT_TRUE(Insert(v));
    TPath path = Path();
    if (fullSearch) {
      // Only what a bookmark carries: key, reference and position.
      Index()->KeyEngine()->CopyKey(Key(6), path->Key);
      path->KeyValid = true;
      path->RefNr = 1006;
      path->Position = TzvIndexPathPosition::ippOnKey;
    } else {
      ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(6), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
    }
    ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(6), 1006, 0, nullptr));
    ASSERT_TRUE(Index()->InsertKey(fTrans.get(), Key(6), 2006, 0, nullptr));
    Index()->ValidateIndexPath(fTrans.get(), path.get());
    EXPECT_FALSE(path->IsOnKey());
    EXPECT_TRUE(path->Deleted);
    EXPECT_EQ(1006, path->RefNr);
    // Stepping on reaches the new record as the next entry.
    ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
    EXPECT_EQ(2006, path->RefNr);
    ASSERT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), nullptr));
    EXPECT_EQ(1004, path->RefNr);
  }
}

TEST_F(StaticKeyTreeTest, PathOnAFreedAndReusedLeafIsFoundByFullSearch) {
  for (int32_t v = 0; v < 40; ++v) ASSERT_TRUE(Insert(v));
  TPath path = Path();
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(20), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  // The index's nodes are freed and taken by the other index, then the key comes back in a new tree.
  Index()->DeleteAllKeys(fTrans.get());
  for (TzvRefNr r = 1; r <= 400; ++r) ASSERT_TRUE(Index(2)->InsertKey(fTrans.get(), Key(int32_t(r), 2), r, 0, nullptr));
  for (int32_t v = 15; v < 25; ++v) ASSERT_TRUE(Insert(v));
  const uint64_t searches = Index()->FullSearchCount();
  Index()->ValidateIndexPath(fTrans.get(), path.get());
  EXPECT_EQ(searches + 1, Index()->FullSearchCount());
  ASSERT_TRUE(path->IsOnKey());
  EXPECT_FALSE(path->Deleted);
  EXPECT_EQ(1020, path->RefNr);
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1021, path->RefNr);
}

TEST_F(StaticKeyTreeTest, PathSetFromABookmarkIsFoundByFullSearch) {
  for (int32_t v = 0; v < 10; ++v) ASSERT_TRUE(Insert(v));
  TPath marked = Path();
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(7), 0, 0, 0, marked.get(), A::skaEqualFirst, nullptr));
  std::vector<uint8_t> bookmark(marked->BookmarkSize());
  ASSERT_EQ(0, marked->GetBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size()), false));
  // The path stood on another entry of the same, unchanged leaf: its old place must not be taken as current.
  TPath path = Path();
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(2), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  ASSERT_EQ(0, path->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size()), false));
  const uint64_t searches = Index()->FullSearchCount();
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(searches + 1, Index()->FullSearchCount());
  EXPECT_EQ(1008, path->RefNr);
}

// A key filter accepting the keys of the listed values, judged through the index's key engine.
class TzvKeySetFilter : public TzvBaseFilterEngine {
public:
  TzvKeySetFilter(TzvBaseKeyEngine* aKeys, std::vector<const void*> aAccepted)
      : TzvBaseFilterEngine(nullptr, nullptr), fKeys(aKeys), fAccepted(std::move(aAccepted)) {
    SetActive(true);
  }
  TzvBaseFilterDescriptor* CreateDescriptor() override { return nullptr; }
  bool MatchesBuffer(const void* aBuffer) override {
    return std::any_of(fAccepted.begin(), fAccepted.end(),
                       [&](const void* k) { return fKeys->CompareKey(k, aBuffer) == 0; });
  }

private:
  TzvBaseKeyEngine* fKeys;
  std::vector<const void*> fAccepted;
};

TEST_F(StaticKeyTreeTest, KeyFilterSkipsEntriesAndTimeOutStopsOnARejectedOne) {
  for (int32_t v = 0; v < 60; ++v) ASSERT_TRUE(Insert(v));
  std::vector<const void*> tens;
  for (int32_t v = 0; v < 60; v += 10) tens.push_back(Key(v));
  std::unique_ptr<TzvKeySetFilter, FreeObject> filter(new TzvKeySetFilter(Index()->KeyEngine(), tens));
  TPath path = Path();
  // Forward from BOF and back from EOF, over many leaves.
  path->SetToBof();
  for (int32_t v = 0; v < 60; v += 10) {
    ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), filter.get()));
    EXPECT_EQ(1000 + v, path->RefNr);
  }
  EXPECT_FALSE(Index()->NextKey(fTrans.get(), path.get(), filter.get()));
  EXPECT_EQ(P::ippEof, path->Position);
  for (int32_t v = 50; v >= 0; v -= 10) {
    ASSERT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), filter.get()));
    EXPECT_EQ(1000 + v, path->RefNr);
  }
  EXPECT_FALSE(Index()->PrevKey(fTrans.get(), path.get(), filter.get()));
  EXPECT_EQ(P::ippBof, path->Position);
  // A search with the filter lands on the nearest accepted entry.
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(20), 0, 0, 0, path.get(), A::skaSmaller, filter.get()));
  EXPECT_EQ(1010, path->RefNr);
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(20), 0, 0, 0, path.get(), A::skaGreater, filter.get()));
  EXPECT_EQ(1030, path->RefNr);
  // A time-out check answering False lets the step go on; answering True stops on the rejected entry.
  int calls = 0;
  filter->kfCheckTimeOut = [&] { return ++calls == 3; };
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), filter.get()));
  EXPECT_EQ(3, calls);
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_EQ(1033, path->RefNr);
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), filter.get()));
  EXPECT_EQ(1040, path->RefNr);
  ASSERT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), filter.get()));
  EXPECT_EQ(1030, path->RefNr);
}

TEST_F(StaticKeyTreeTest, PartialKeysFindTheRunOfTheirLeadingField) {
  // A = 4, 5, 6 with B = 1 .. 8 each: the run of A = 5 spans leaves.
  for (int32_t a = 4; a <= 6; ++a)
    for (uint8_t b = 1; b <= 8; ++b) ASSERT_TRUE(Index()->InsertKey(fTrans.get(), KeyAB(a, b), a * 100 + b, 0, nullptr));
  TPath path = Path();
  struct Case {
    int32_t A;
    TzvSearchKeyAction Action;
    bool Answer;
    TzvRefNr RefNr; // 0: not on a key
  };
  for (const Case& c : {Case{5, A::skaEqualFirst, true, 501}, Case{5, A::skaEqualLast, true, 508},
                        Case{5, A::skaGreater, true, 601}, Case{5, A::skaSmaller, true, 408},
                        Case{5, A::skaGreaterEqual, true, 501}, Case{5, A::skaSmallerEqual, true, 508},
                        Case{7, A::skaEqualFirst, false, 0}, Case{3, A::skaGreaterEqual, true, 401}}) {
    SCOPED_TRACE(testing::Message() << c.A << " action " << static_cast<int>(c.Action));
    path->Clear();
    EXPECT_EQ(c.Answer, Index()->FindKey(fTrans.get(), KeyAB(c.A, 0xEE), 1, 0, 0, path.get(), c.Action, nullptr));
    if (c.RefNr == 0) {
      EXPECT_FALSE(path->IsOnKey());
    } else {
      ASSERT_TRUE(path->IsOnKey());
      EXPECT_EQ(c.RefNr, path->RefNr);
    }
  }
  // The whole key still names one entry.
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), KeyAB(5, 3), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  EXPECT_EQ(503, path->RefNr);
  EXPECT_EQ("", CheckTree(24));
}

TEST_F(StaticKeyTreeTest, DeleteAllKeysEmptiesTheIndexAndFreesItsNodes) {
  for (int32_t v = 0; v < 120; ++v) ASSERT_TRUE(Insert(v));
  const uint32_t usedBefore = fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks();
  Index()->DeleteAllKeys(fTrans.get());
  EXPECT_EQ(0u, KeyCount());
  TPath path = Path();
  EXPECT_FALSE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  // The freed nodes are reused by the next inserts: the file does not grow.
  for (int32_t v = 0; v < 120; ++v) ASSERT_TRUE(Insert(v));
  EXPECT_EQ(usedBefore, fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks());
  EXPECT_EQ("", CheckTree(120));
}

// The tree goes back to the file from the leaves up, each node after the subtrees of its pointers 0 to count: the
// root is given back last, so the next node takes its block. A path that stood on an entry of the emptied index is
// at its beginning (8705), not on a deleted entry (8708): nothing is left to stand beside.
TEST_F(StaticKeyTreeTest, DeleteAllKeysGivesTheRootBackLastAndLeavesPathsAtTheBeginning) {
  for (int32_t v = 0; v < 120; ++v) ASSERT_TRUE(Insert(v));
  TPath path = Path();
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(60), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  int64_t root = -1;
  {
    TAccess header(Index()->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    root = zvBstarRoot(header.get());
    ASSERT_GT(header->GetIndexPageCount(), 3u) << "the tree has internal nodes";
  }
  Index()->DeleteAllKeys(fTrans.get());
  {
    TAccess header(Index()->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    EXPECT_EQ(-1, zvBstarRoot(header.get()));
    EXPECT_EQ(0u, header->GetIndexPageCount());
  }
  Index()->ValidateIndexPath(fTrans.get(), path.get());
  EXPECT_EQ(P::ippBof, path->Position);
  EXPECT_FALSE(path->Deleted);
  EXPECT_EQ(zvrcBeginningOfTable, path->CheckCurrentState());
  TPath fresh = Path();
  ASSERT_TRUE(Insert(7, fresh.get()));
  EXPECT_EQ(root, static_cast<int64_t>(static_cast<TzvStaticKeyBstarTreeIndexPath*>(fresh.get())->Page));
  EXPECT_EQ("", CheckTree(1));
  // Emptied by deleting its last entry through another path: the same.
  ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(7), 1007, 0, nullptr));
  Index()->ValidateIndexPath(fTrans.get(), fresh.get());
  EXPECT_EQ(P::ippBof, fresh->Position);
  EXPECT_EQ(zvrcBeginningOfTable, fresh->CheckCurrentState());
}

// ---- deletion ----------------------------------------------------------------------------------------------------

TEST_F(StaticKeyTreeTest, InterleavedDeletesKeepTheTreeSoundAndLeaveThePathInTheGap) {
  std::map<int32_t, TzvRefNr> model;
  std::mt19937 random(17);
  TPath path = Path();
  for (int i = 0; i < 900; ++i) {
    const int32_t v = static_cast<int32_t>(random() % 300);
    if (i < 300 || random() % 2 == 0) {
      const bool fresh = model.emplace(v, 1000 + v).second;
      ASSERT_EQ(fresh, Insert(v));
    } else {
      const bool present = model.erase(v) != 0;
      path->Clear();
      ASSERT_EQ(present, Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, path.get())) << v;
      if (present) {
        ASSERT_TRUE(path->Deleted || model.empty());
        // The next and previous entries are the model's neighbours.
        const auto after = model.upper_bound(v);
        TPath probe = Path();
        probe->Assign(path.get());
        ASSERT_EQ(after != model.end(), Index()->NextKey(fTrans.get(), probe.get(), nullptr));
        if (after != model.end()) {
          EXPECT_EQ(after->second, probe->RefNr);
        }
        probe->Assign(path.get());
        ASSERT_EQ(after != model.begin(), Index()->PrevKey(fTrans.get(), probe.get(), nullptr));
        if (after != model.begin()) {
          EXPECT_EQ(std::prev(after)->second, probe->RefNr);
        }
      }
    }
    if (i % 50 == 0) {
      ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size()))) << "step " << i;
    }
  }
  EXPECT_EQ(model.size(), KeyCount());
  EXPECT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
  // Deleting everything gives every node back.
  for (const auto& [v, r] : model) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), r, 0, nullptr));
  }
  TAccess header(Index()->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
  EXPECT_EQ(-1, zvBstarRoot(header.get()));
  EXPECT_EQ(0u, header->GetIndexPageCount());
  EXPECT_EQ(0u, header->GetIndexKeyCount());
}

TEST_F(StaticKeyTreeTest, DeletingTheOnlyEntryEmptiesTheIndexAndFreesItsLeaf) {
  TPath path = Path();
  ASSERT_TRUE(Insert(5, path.get()));
  const TzvBlockNumber leaf = static_cast<TzvStaticKeyBstarTreeIndexPath*>(path.get())->Page;
  ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(5), 1005, 0, path.get()));
  EXPECT_EQ(P::ippBof, path->Position);
  {
    TAccess header(Index()->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    EXPECT_EQ(-1, zvBstarRoot(header.get()));
    EXPECT_EQ(0u, header->GetIndexPageCount());
  }
  EXPECT_EQ(0u, KeyCount());
  // Emptying an empty index only resets its header values.
  const uint32_t used = fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks();
  Index()->DeleteAllKeys(fTrans.get());
  EXPECT_EQ(0u, KeyCount());
  EXPECT_EQ(used, fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks());
  // The next node takes the block given back.
  ASSERT_TRUE(Insert(6, path.get()));
  EXPECT_EQ(leaf, static_cast<TzvStaticKeyBstarTreeIndexPath*>(path.get())->Page);
}

TEST_F(StaticKeyTreeTest, DeleteThroughAPathStillOnItsEntrySkipsTheSearch) {
  for (int32_t v = 0; v < 10; ++v) ASSERT_TRUE(Insert(v));
  TPath path = Path();
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(4), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  const uint64_t searches = Index()->FullSearchCount();
  ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(4), 1004, 0, path.get()));
  EXPECT_EQ(searches, Index()->FullSearchCount());
  EXPECT_EQ(P::ippOnCrackBefore, path->Position);
  EXPECT_TRUE(path->Deleted);
  EXPECT_EQ(1004, path->RefNr);
  EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(Key(4), path->Key));
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1005, path->RefNr);

  // An absent entry answers False and changes nothing.
  const uint32_t keys = KeyCount();
  EXPECT_FALSE(Index()->DeleteKey(fTrans.get(), Key(4), 1004, 0, nullptr));
  EXPECT_FALSE(Index()->DeleteKey(fTrans.get(), Key(42), 1042, 0, path.get()));
  EXPECT_EQ(1005, path->RefNr);
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_EQ(keys, KeyCount());
  // A unique index finds the entry by its key alone.
  EXPECT_TRUE(Index()->DeleteKey(fTrans.get(), Key(7), 55, 0, nullptr));
  EXPECT_EQ("", CheckTree(keys - 1));
}

// A delete through a path still on its entry takes the path's leaf for writing as it checks it. Whatever happened to
// that leaf since the path was set (nothing, entries moved in it, split or merged by the same transaction, changed
// by another committed transaction, the key taken by another record), exactly the named entry goes, the tree stays
// sound, and a rollback of the delete's level restores every block byte for byte.
TEST_F(StaticKeyTreeTest, DeleteThroughAPathAfterItsLeafChangedRemovesExactlyTheEntry) {
  struct Case {
    const char* Name;
    std::vector<int32_t> Insert; // in the path's transaction after the path was set
    std::vector<int32_t> Delete; // likewise
    std::vector<int32_t> OtherInsert; // by another transaction that commits before the delete
    bool KeyTaken;                    // the entry replaced by one of another record under the same key
    bool InLeaf;                      // the entry is still in the path's leaf: no search from the root
  };
  const std::vector<Case> cases = {
      {"unchanged leaf", {}, {}, {}, false, true},
      {"entries moved within its leaf", {}, {42}, {}, false, true},
      {"its leaf split", {21, 23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 43, 45, 47, 49, 51, 53, 55, 57, 59}, {}, {}, false, false},
      {"its leaf merged", {}, {20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 46, 48, 50, 52, 54, 56, 58}, {}, false, false},
      {"changed by another committed transaction", {}, {}, {41, 43, 45, 47}, false, false},
      {"its leaf split by another committed transaction", {}, {}, {21, 23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 43}, false, false},
      {"key taken by another record", {}, {}, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Index()->DeleteAllKeys(fTrans.get());
    std::set<int32_t> model;
    for (int32_t v = 0; v < 80; v += 2) {
      ASSERT_TRUE(Insert(v));
      model.insert(v);
    }
    fTrans->Commit();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
    TPath path = Path();
    ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(44), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
    if (!c.OtherInsert.empty()) {
      TzvTestTransaction other(fH.BM.get());
      for (int32_t v : c.OtherInsert) {
        ASSERT_TRUE(Index()->InsertKey(&other, Key(v), 1000 + v, 0, nullptr));
        model.insert(v);
      }
      other.Commit();
    }
    for (int32_t v : c.Insert) {
      ASSERT_TRUE(Insert(v));
      model.insert(v);
    }
    for (int32_t v : c.Delete) {
      ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr));
      model.erase(v);
    }
    if (c.KeyTaken) {
      ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(44), 1044, 0, nullptr));
      ASSERT_TRUE(Index()->InsertKey(fTrans.get(), Key(44), 2044, 0, nullptr));
    }
    const uint32_t used = fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks();
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t n = 0; n < used; ++n) before.push_back(fH.Block(fFile, fTrans.get(), n));

    fTrans->StartNested(false);
    const uint64_t searches = Index()->FullSearchCount();
    EXPECT_EQ(!c.KeyTaken, Index()->DeleteKey(fTrans.get(), Key(44), 1044, 0, path.get()));
    // An entry still in its leaf is deleted there, without a search from the root.
    if (c.InLeaf) {
      EXPECT_EQ(searches, Index()->FullSearchCount());
    }
    if (!c.KeyTaken) model.erase(44);
    EXPECT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
    // Every other entry is still found with its own reference; the deleted one only as the other record's.
    TPath probe = Path();
    for (int32_t v = 0; v < 80; ++v) {
      const bool found = Index()->FindKey(fTrans.get(), Key(v), 0, 0, 0, probe.get(), A::skaEqualFirst, nullptr);
      if (v == 44 && c.KeyTaken) {
        ASSERT_TRUE(found);
        EXPECT_EQ(2044, probe->RefNr);
      } else {
        ASSERT_EQ(model.count(v) == 1, found) << v;
        if (found) {
          EXPECT_EQ(1000 + v, probe->RefNr) << v;
        }
      }
    }
    // The path stands in the gap of its entry and steps on to the next one.
    EXPECT_FALSE(path->IsOnKey());
    EXPECT_TRUE(path->Deleted);
    ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
    EXPECT_EQ(c.KeyTaken ? 2044 : 1000 + *model.upper_bound(44), path->RefNr);

    fTrans->Rollback();
    for (uint32_t n = 0; n < used; ++n) EXPECT_EQ(before[n], fH.Block(fFile, fTrans.get(), n)) << "block " << n;
    fTrans->Commit();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  }
}

TEST_F(StaticKeyTreeTest, AnotherCursorOnADeletedEntryFindsItsGap) {
  for (int32_t v = 0; v < 30; ++v) ASSERT_TRUE(Insert(v));
  TPath other = Path();
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(12), 0, 0, 0, other.get(), A::skaEqualFirst, nullptr));
  ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(12), 1012, 0, nullptr));
  Index()->ValidateIndexPath(fTrans.get(), other.get());
  EXPECT_EQ(P::ippOnCrackBefore, other->Position);
  EXPECT_TRUE(other->Deleted);
  EXPECT_EQ(zvrcRecordDeleted, other->CheckCurrentState());
  EXPECT_EQ(1012, other->RefNr);
  EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(Key(12), other->Key));
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), other.get(), nullptr));
  EXPECT_EQ(1013, other->RefNr);
}

// A delete leaves the path in the gap its entry left, stamped with the change counter and LSN of the leaf that holds
// the gap now: its entry's leaf, or the left neighbour that leaf merged into. A step from there finds the model's
// neighbours within that leaf, without searching the tree again. Deletes through a path still on its entry and by key
// with a path that stands nowhere, in ascending order (first entries: merges into the right neighbour's place),
// descending (last entries: separators renamed, merges into the left neighbour) and scattered, until the index is
// empty; on the transaction's own level and inside a nested level that is rolled back, restoring every block.
TEST_F(StaticKeyTreeTest, APathLeftInTheGapStepsFromTheLeafHoldingItWithoutASearch) {
  struct Case {
    const char* Name;
    bool ThroughPath;
    int Order; // 0 ascending, 1 descending, 2 scattered
    bool Nested;
  };
  const Case cases[] = {
      {"path, ascending", true, 0, false},      {"key, ascending", false, 0, false},
      {"path, descending", true, 1, false},     {"key, descending", false, 1, true},
      {"path, scattered", true, 2, true},       {"key, scattered", false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::set<int32_t> model;
    for (int32_t v = 0; v < 160; ++v) {
      ASSERT_TRUE(Insert(v));
      model.insert(v);
    }
    std::vector<int32_t> order(model.begin(), model.end());
    if (c.Order == 1) std::reverse(order.begin(), order.end());
    if (c.Order == 2) std::shuffle(order.begin(), order.end(), std::mt19937(5));
    const std::vector<std::vector<uint8_t>> before = Blocks();
    if (c.Nested) fTrans->StartNested(false);
    TPath path = Path();
    for (const int32_t v : order) {
      SCOPED_TRACE(v);
      if (c.ThroughPath) {
        ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(v), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
      } else {
        path->Clear();
      }
      ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, path.get()));
      model.erase(v);
      if (model.empty()) {
        EXPECT_EQ(P::ippBof, path->Position);
        break;
      }
      ASSERT_TRUE(path->Deleted);
      const uint64_t searches = Index()->FullSearchCount();
      const auto after = model.upper_bound(v);
      TPath probe = Path();
      probe->Assign(path.get());
      ASSERT_EQ(after != model.end(), Index()->NextKey(fTrans.get(), probe.get(), nullptr));
      if (after != model.end()) { EXPECT_EQ(1000 + *after, probe->RefNr); }
      probe->Assign(path.get());
      ASSERT_EQ(after != model.begin(), Index()->PrevKey(fTrans.get(), probe.get(), nullptr));
      if (after != model.begin()) { EXPECT_EQ(1000 + *std::prev(after), probe->RefNr); }
      ASSERT_EQ(searches, Index()->FullSearchCount()) << "the gap's leaf was not current for the steps";
      if (model.size() % 16 == 0) { ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size()))); }
    }
    TAccess header(Index()->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    EXPECT_EQ(-1, zvBstarRoot(header.get()));
    EXPECT_EQ(0u, header->GetIndexPageCount());
    EXPECT_EQ(0u, header->GetIndexKeyCount());
    header.reset();
    if (c.Nested) {
      fTrans->Rollback();
      EXPECT_EQ(before, Blocks());
      for (int32_t v = 0; v < 160; ++v) ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr));
    }
    ASSERT_EQ("", CheckTree(0));
  }
}

TEST_F(StaticKeyTreeTest, RolledBackDeletesRestoreTheTreeByteForByte) {
  for (int32_t v = 0; v < 80; ++v) ASSERT_TRUE(Insert(v));
  const uint32_t used = fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks();
  std::vector<std::vector<uint8_t>> before;
  for (uint32_t n = 0; n < used; ++n) before.push_back(fH.Block(fFile, fTrans.get(), n));
  fTrans->StartNested(false);
  for (int32_t v = 0; v < 80; v += 2) ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr));
  ASSERT_EQ("", CheckTree(40));
  fTrans->Rollback();
  for (uint32_t n = 0; n < used; ++n) EXPECT_EQ(before[n], fH.Block(fFile, fTrans.get(), n)) << "block " << n;
  EXPECT_EQ("", CheckTree(80));
}

// A delete descends to its entry taking the node at the depth where the last change found the leaves for writing.
// That depth goes stale when a rolled-back level changed the tree's height: a guess above the leaves takes an
// unchanged internal node for writing, one below them leaves the leaf to the deletion. Both delete the right entry
// and leave a sound tree; a rollback still restores every block.
TEST_F(StaticKeyTreeTest, DeletesFollowALeafDepthLeftStaleByARollback) {
  for (int32_t v = 0; v < 10; ++v) ASSERT_TRUE(Insert(v));
  // Deeper in a level that rolls back: the depth learned there is below the leaves of the shallow tree.
  fTrans->StartNested(false);
  for (int32_t v = 100; v < 500; ++v) ASSERT_TRUE(Insert(v));
  fTrans->Rollback();
  ASSERT_EQ("", CheckTree(10));
  for (int32_t v : {3, 0, 9}) ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr)) << v;
  EXPECT_FALSE(Index()->DeleteKey(fTrans.get(), Key(3), 1003, 0, nullptr));
  ASSERT_EQ("", CheckTree(7));
  // A deep tree and a depth learned on the tree shrunk to its root in a level that rolls back.
  for (int32_t v = 100; v < 500; ++v) ASSERT_TRUE(Insert(v));
  const uint32_t used = fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks();
  std::vector<std::vector<uint8_t>> before;
  for (uint32_t n = 0; n < used; ++n) before.push_back(fH.Block(fFile, fTrans.get(), n));
  fTrans->StartNested(false);
  for (int32_t v = 100; v < 500; ++v) ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr));
  fTrans->Rollback();
  fTrans->StartNested(false);
  std::mt19937 random(5);
  std::set<int32_t> left;
  for (int32_t v = 100; v < 500; ++v) left.insert(v);
  for (int i = 0; i < 150; ++i) {
    const int32_t v = 100 + static_cast<int32_t>(random() % 400);
    ASSERT_EQ(left.erase(v) != 0, Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr)) << v;
  }
  ASSERT_EQ("", CheckTree(static_cast<uint32_t>(left.size() + 7)));
  TPath path = Path();
  for (int32_t v : left) {
    ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(v), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr)) << v;
    EXPECT_EQ(1000 + v, path->RefNr);
  }
  fTrans->Rollback();
  for (uint32_t n = 0; n < used; ++n) EXPECT_EQ(before[n], fH.Block(fFile, fTrans.get(), n)) << "block " << n;
}

// Keys that arrive in order (ascending, descending) go to the leaf at the tree's edge the last insert left them in
// without a descent; every other arrival (a key between, the other edge, a repeated key) descends as before. Each
// order ends with the tree sound, every key found with its own entry, and the edge used where keys came in order.
TEST_F(StaticKeyTreeTest, KeysInOrderGoToTheEdgeLeafAndEveryOtherKeyToItsOwnLeaf) {
  struct TCase {
    const char* Name;
    std::vector<int32_t> Keys;
    bool UsesEdge;
  };
  const auto range = [](int32_t aFrom, int32_t aTo, int32_t aStep) {
    std::vector<int32_t> v;
    for (int32_t x = aFrom; aStep > 0 ? x < aTo : x > aTo; x += aStep) v.push_back(x);
    return v;
  };
  std::vector<TCase> cases = {{"ascending", range(0, 300, 1), true}, {"descending", range(300, 0, -1), true}};
  {
    // Ascending with keys falling back between the entries already there now and then.
    std::vector<int32_t> v;
    for (int32_t x = 0; x < 300; ++x) v.push_back(x % 7 == 6 ? 2 * x - 41 : 2 * x);
    cases.push_back({"ascending with keys between", v, true});
    // Both edges by turns: each key lies beyond the other edge than the last one's.
    std::vector<int32_t> w;
    for (int32_t x = 0; x < 150; ++x) {
      w.push_back(5000 + x);
      w.push_back(4999 - x);
    }
    cases.push_back({"both edges by turns", w, false});
    cases.push_back({"one edge, then the other", [&] {
                       std::vector<int32_t> u = range(0, 150, 1);
                       for (int32_t x = -1; x > -150; --x) u.push_back(x);
                       return u;
                     }(),
                     true});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fTrans->Rollback();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
    std::set<int32_t> model;
    const uint64_t before = Index()->EdgeInsertCount();
    for (int32_t v : c.Keys) ASSERT_EQ(model.insert(v).second, Insert(v)) << v;
    // A repeated key at the edge is refused, without the edge taking it.
    ASSERT_FALSE(Insert(c.Keys.back()));
    ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
    if (c.UsesEdge) {
      EXPECT_GT(Index()->EdgeInsertCount(), before + c.Keys.size() / 2);
    } else {
      EXPECT_EQ(before, Index()->EdgeInsertCount());
    }
    TPath path = Path();
    ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(*model.begin()), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
    for (int32_t v : model) {
      EXPECT_EQ(1000 + v, path->RefNr) << v;
      if (v != *model.rbegin()) {
        ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr)) << v;
      }
    }
  }
}

// The edge leaf is remembered by number across changes and transactions: where a rollback, a delete or another
// index has since taken that block, or another transaction sees it otherwise, the insert must not put its key there
// unless the leaf it finds is this index's edge leaf in its own view. After each such change the next keys in order
// land where a descent puts them, the tree stays sound and a rolled back level restores every block.
TEST_F(StaticKeyTreeTest, AStaleEdgeLeafIsOnlyTakenWhereItIsTheEdgeInTheInsertsOwnView) {
  std::set<int32_t> model;
  const auto insert = [&](int32_t aValue) {
    ASSERT_EQ(model.insert(aValue).second, Insert(aValue)) << aValue;
  };
  const auto blocks = [&] { return Blocks(); };
  const auto sound = [&](const char* aWhen) { ExpectSound(model, aWhen); };
  for (int32_t v = 0; v < 200; ++v) insert(v);
  sound("ascending");

  // A level moves the edge into new leaves and rolls back: the remembered leaf is gone from the tree.
  {
    const auto before = blocks();
    fTrans->StartNested(false);
    for (int32_t v = 200; v < 600; ++v) ASSERT_TRUE(Insert(v)) << v;
    fTrans->Rollback();
    EXPECT_EQ(before, blocks());
  }
  for (int32_t v = 200; v < 260; ++v) insert(v);
  sound("after a rolled back level");

  // The keys of the edge leaf and its neighbours go: the edge leaf is merged away and its block freed.
  for (int32_t v = 259; v >= 200; --v) {
    ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr)) << v;
    model.erase(v);
  }
  for (int32_t v = 300; v < 340; ++v) insert(v);
  sound("after the edge leaf was freed");

  // Every node is freed and the other index takes the blocks: the remembered leaf is another index's leaf now.
  Index()->DeleteAllKeys(fTrans.get());
  model.clear();
  for (TzvRefNr r = 1; r <= 400; ++r) ASSERT_TRUE(Index(2)->InsertKey(fTrans.get(), Key(int32_t(r), 2), r, 0, nullptr));
  for (int32_t v = 0; v < 100; ++v) insert(v);
  sound("after the blocks went to another index");

  // Committed; another transaction inserts beyond the edge in its own view, rolls back, and a third goes on.
  fTrans->Commit();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  {
    TzvTestTransaction other(fH.BM.get());
    const uint64_t edges = Index()->EdgeInsertCount();
    for (int32_t v = 100; v < 400; ++v) ASSERT_TRUE(Index()->InsertKey(&other, Key(v), 1000 + v, 0, nullptr)) << v;
    EXPECT_GT(Index()->EdgeInsertCount(), edges + 200) << "the edge serves the other transaction too";
    other.Rollback();
  }
  for (int32_t v = 100; v < 160; ++v) insert(v);
  for (int32_t v = -1; v > -60; --v) insert(v);
  sound("after another transaction's rolled back edge");
  // Below the left edge's keys, then above the right edge's, each in a level rolled back: every block as before.
  for (int32_t low : {-1000, 1000}) {
    const auto before = blocks();
    fTrans->StartNested(false);
    for (int32_t v = 0; v < 120; ++v) ASSERT_TRUE(Insert(low < 0 ? low - v : low + v));
    fTrans->Rollback();
    EXPECT_EQ(before, blocks());
  }
  sound("after the rolled back levels at both edges");
}

// The edge leaf is taken again without the node checks only where the cache hands out the image the last insert
// left with the change counter it left. Another engine over the same file, whose changes this engine's hint does not
// hear, adds a key to the leaf itself, merges the leaf away, or empties the index and gives the blocks to the other
// index: the next keys in order go where a descent puts them and both trees keep every entry; keys in order in a
// level rolled back leave every block as before.
TEST_F(StaticKeyTreeTest, AnEdgeLeafChangedByAnotherEngineOfTheFileIsOnlyTakenAsItIsNow) {
  std::set<int32_t> model;
  const auto insert = [&](int32_t aValue) {
    ASSERT_EQ(model.insert(aValue).second, Insert(aValue)) << aValue;
  };
  const auto sound = [&](const char* aWhen) { ExpectSound(model, aWhen); };
  TIndices other(TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, nullptr, false));
  auto* otherIndex = static_cast<TzvStaticKeyBstarTreeIndexEngine*>(other->biseGetIndex(1));
  for (int32_t v = 0; v < 200; ++v) insert(v);
  sound("ascending");

  // A key beyond the edge put into the edge leaf by the other engine, then more keys in order through this one.
  ASSERT_TRUE(otherIndex->InsertKey(fTrans.get(), Key(200), 1200, 0, nullptr));
  model.insert(200);
  ASSERT_FALSE(Insert(200));
  for (int32_t v = 201; v < 260; ++v) insert(v);
  sound("after the other engine's key in the edge leaf");

  // The other engine deletes the keys of the edge leaf and its neighbours: the leaf is merged away, its block freed.
  for (int32_t v = 259; v >= 190; --v) {
    ASSERT_TRUE(otherIndex->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr)) << v;
    model.erase(v);
  }
  for (int32_t v = 270; v < 300; ++v) insert(v);
  sound("after the other engine freed the edge leaf");

  // The other engine empties the index and its blocks go to the other index.
  const uint64_t edges = Index()->EdgeInsertCount();
  otherIndex->DeleteAllKeys(fTrans.get());
  model.clear();
  for (TzvRefNr r = 1; r <= 600; ++r)
    ASSERT_TRUE(other->biseGetIndex(2)->InsertKey(fTrans.get(), Key(int32_t(r), 2), r, 0, nullptr)) << r;
  for (int32_t v = 300; v < 400; ++v) insert(v);
  sound("after the blocks went to the other index");
  EXPECT_GT(Index()->EdgeInsertCount(), edges + 50) << "keys in order keep using the edge of the new tree";
  TPath path(Index(2)->CreateIndexPath());
  for (TzvRefNr r = 1; r <= 600; ++r) {
    ASSERT_TRUE(Index(2)->FindKey(fTrans.get(), Key(int32_t(r), 2), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr))
        << r;
    EXPECT_EQ(r, path->RefNr);
  }

  // Keys in order in a level rolled back, right after keys in order below it: every block as before.
  const auto before = Blocks();
  fTrans->StartNested(false);
  for (int32_t v = 400; v < 500; ++v) ASSERT_TRUE(Insert(v)) << v;
  fTrans->Rollback();
  EXPECT_EQ(before, Blocks());
  for (int32_t v = 400; v < 450; ++v) insert(v);
  sound("after the rolled back level");
}

// A record's key changes (InsertKeys, DeleteKeys) read each index's root and move its key count in the header image
// the indices engine keeps for them, and make a header access only when a node is made or freed or the root moves.
// Growing the tree from empty, shrinking it back to empty and changes in nested levels leave the roots, key counts
// and page counts as the trees hold them; a rolled-back level restores every block; another transaction and a
// snapshot see only what is committed, when it was committed.
TEST_F(StaticKeyTreeTest, KeyChangesOfRecordsKeepHeaderValuesAcrossLevelsAndViews) {
  std::vector<uint8_t> record(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
  const auto fill = [&](int32_t aValue) {
    fDict.FieldsDescriptor()->InitRecord(record.data());
    fDict.FieldsDescriptor()->SetRecordField(0, record.data(), &aValue);
    std::vector<uint8_t> b(300, static_cast<uint8_t>(aValue % 7));
    fDict.FieldsDescriptor()->SetRecordField(1, record.data(), b.data());
    return record.data();
  };
  const auto insert = [&](TzvBaseTransaction* aTrans, int32_t aValue) {
    return fIndices->InsertKeys(aTrans, 1000 + aValue, fill(aValue), nullptr);
  };
  const auto remove = [&](TzvBaseTransaction* aTrans, int32_t aValue) {
    return fIndices->DeleteKeys(aTrans, 1000 + aValue, fill(aValue), nullptr);
  };
  // Every index's key count in aTrans's view, and the entries a walk of index DupA finds there.
  const auto counts = [&](TzvBaseTransaction* aTrans) {
    std::vector<uint32_t> n = KeyCounts(aTrans);
    TPath path(Index(2)->CreateIndexPath());
    uint32_t walked = 0;
    path->SetToBof();
    while (Index(2)->NextKey(aTrans, path.get(), nullptr)) ++walked;
    n.push_back(walked);
    return n;
  };
  const auto all = [](uint32_t aCount) { return std::vector<uint32_t>{aCount, aCount, aCount, aCount}; };
  const auto blocks = [&] {
    std::vector<std::vector<uint8_t>> images;
    const uint32_t used = fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks();
    for (uint32_t n = 0; n < used; ++n) images.push_back(fH.Block(fFile, fTrans.get(), n));
    return images;
  };
  ASSERT_EQ(3, fIndices->IndexCount());

  TzvTestTransaction snapshot(fH.BM.get(), true);
  // From empty: the first key makes the root, splits make new roots.
  for (int32_t v = 0; v < 60; ++v) ASSERT_EQ(0, insert(fTrans.get(), v)) << v;
  EXPECT_EQ(all(60), counts(fTrans.get()));
  ASSERT_EQ("", CheckTree(60));
  const auto committedLater = blocks();

  // A nested level deletes half and inserts more; its rollback restores every block, header block included.
  fTrans->StartNested(false);
  for (int32_t v = 0; v < 60; v += 2) ASSERT_EQ(0, remove(fTrans.get(), v)) << v;
  for (int32_t v = 100; v < 140; ++v) ASSERT_EQ(0, insert(fTrans.get(), v)) << v;
  EXPECT_EQ(all(70), counts(fTrans.get()));
  ASSERT_EQ("", CheckTree(70));
  fTrans->Rollback();
  EXPECT_EQ(all(60), counts(fTrans.get()));
  EXPECT_EQ(committedLater, blocks());

  // A nested level empties every index (each root cleared, every node freed); rolled back, all is as before.
  fTrans->StartNested(false);
  for (int32_t v = 59; v >= 0; --v) ASSERT_EQ(0, remove(fTrans.get(), v)) << v;
  EXPECT_EQ(all(0), counts(fTrans.get()));
  ASSERT_EQ("", CheckTree(0));
  EXPECT_NE(0, remove(fTrans.get(), 5)) << "a key no longer there";
  fTrans->Rollback();
  EXPECT_EQ(all(60), counts(fTrans.get()));
  EXPECT_EQ(committedLater, blocks());
  ASSERT_EQ("", CheckTree(60));

  // Kept on the outer level: deletes, then a nested level whose changes stay.
  for (int32_t v = 0; v < 60; v += 3) ASSERT_EQ(0, remove(fTrans.get(), v)) << v;
  fTrans->StartNested(false);
  for (int32_t v = 200; v < 210; ++v) ASSERT_EQ(0, insert(fTrans.get(), v)) << v;
  fTrans->Commit();
  EXPECT_EQ(all(50), counts(fTrans.get()));

  // Another transaction and the snapshot see the committed (empty) indices meanwhile.
  {
    TzvTestTransaction other(fH.BM.get());
    EXPECT_EQ(all(0), counts(&other));
    other.Rollback();
  }
  EXPECT_EQ(all(0), counts(&snapshot));
  fTrans->Commit();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  EXPECT_EQ(all(50), counts(fTrans.get()));
  ASSERT_EQ("", CheckTree(50));
  EXPECT_EQ(all(0), counts(&snapshot)) << "the snapshot joined before the commit";
  snapshot.Rollback();
  // Direct key changes of one index (no record's key changes around them) take a header access as before.
  PzvKeyBuffer key = Index()->KeyEngine()->AllocKey();
  fKeys.push_back({1, key});
  ASSERT_EQ(0, Index()->KeyEngine()->BuildKey(fill(1), key, 1001, true));
  ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), key, 1001, 0, nullptr));
  EXPECT_EQ(49u, KeyCount());
  ASSERT_EQ("", CheckTree(49));
}

// Statements of a long transaction, each in a level of its own, change records' keys through the indices engine's
// kept header image: inside such a level it is taken for declared changes, so the level keeps only the key counts
// (and, where a node is made or freed, the root and page counts its header accesses write) of its image from
// before. Levels that fail part-way (a refused key undone on the indices that took it), levels that grow the trees
// or shrink them, a third level committed or rolled back inside, and the same under a cache so small that the
// copies spill: after each level every block is what the model says (the images from before for a rollback), the
// counts are the trees', and another transaction sees the committed images only. Debug builds also check at each
// level's end that no byte outside the declared ones changed. The parameter: the pages of each tier's budget (0:
// the cache's own budget).
class StaticKeyTreeLevelsTest : public StaticKeyTreeTest, public ::testing::WithParamInterface<int32_t> {
protected:
  void SetUp() override {
    // Before any file uses it: a temporary storage in memory, so that copies beyond a small budget spill to it.
    delete fH.BM->bmTempStore;
    fH.BM->bmTempStore = new TzvMapTempStorage(4096);
    StaticKeyTreeTest::SetUp();
  }
  // Every block of the file as aTrans sees it (nil: the committed images).
  std::vector<std::vector<uint8_t>> Blocks(TzvBaseTransaction* aTrans) {
    std::vector<std::vector<uint8_t>> images;
    const uint32_t used = fH.Header(fFile, aTrans, false)->GetUsedBlocks();
    for (uint32_t n = 0; n < used; ++n) images.push_back(fH.Block(fFile, aTrans, n));
    return images;
  }
  // The parameter's budget for both tiers (0: the cache's own): copies beyond it go to the temporary storage.
  void ApplyBudget() {
    const int32_t budget = GetParam();
    if (budget <= 0) return;
    fH.BM->Lock();
    for (TzvCacheBlockState tier : {TzvCacheBlockState::cbsMapped, TzvCacheBlockState::cbsAllocated}) {
      fH.BM->SetMaxPages(tier, 1, budget / 2);
      fH.BM->SetMaxPages(tier, 0, budget - budget / 2);
    }
    fH.BM->Unlock();
  }
};

INSTANTIATE_TEST_SUITE_P(Budgets, StaticKeyTreeLevelsTest, ::testing::Values(0, 6));

TEST_P(StaticKeyTreeLevelsTest, StatementLevelsOfRecordKeyChangesRestoreEveryHeaderByte) {
  std::vector<uint8_t> record(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
  const auto fill = [&](int32_t aValue, uint8_t aB) {
    fDict.FieldsDescriptor()->InitRecord(record.data());
    fDict.FieldsDescriptor()->SetRecordField(0, record.data(), &aValue);
    std::vector<uint8_t> b(300, aB);
    fDict.FieldsDescriptor()->SetRecordField(1, record.data(), b.data());
    return record.data();
  };
  const auto blocks = [&](TzvBaseTransaction* aTrans) { return Blocks(aTrans); };
  ASSERT_EQ(3, fIndices->IndexCount());

  const int32_t budget = GetParam();
  ApplyBudget();
  const std::vector<std::vector<uint8_t>> committed = blocks(nullptr);
  // The model: A values present (each with B = A % 5 and RefNr 1000 + A).
  std::set<int32_t> model;
  const auto insert = [&](int32_t aValue) {
    return fIndices->InsertKeys(fTrans.get(), 1000 + aValue, fill(aValue, static_cast<uint8_t>(aValue % 5)),
                                nullptr);
  };
  const auto remove = [&](int32_t aValue) {
    return fIndices->DeleteKeys(fTrans.get(), 1000 + aValue, fill(aValue, static_cast<uint8_t>(aValue % 5)),
                                nullptr);
  };
  // The transaction's earlier statements, on its first level.
  for (int32_t v = 0; v < 40; ++v) {
    ASSERT_EQ(0, insert(v)) << v;
    model.insert(v);
  }
  // Statements that began with some of the transaction's copies spilled to the temporary storage.
  int32_t spilledAtStart = 0;
  const auto anySpilled = [&] {
    bool any = false;
    const uint32_t used = fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks();
    fH.BM->Lock();
    for (TzvBlockNumber n = 0; n < used && !any; ++n)
      if (TzvReadOnlyBlock* b = fH.BM->bmFindBlock(fFile, n); b != nullptr && b->robBlockListTail != nullptr)
        any = b->robBlockListTail->boCacheBlock->State() == TzvCacheBlockState::cbsStored;
    fH.BM->Unlock();
    return any;
  };
  std::mt19937 random(11);
  for (int32_t statement = 0; statement < 48; ++statement) {
    SCOPED_TRACE(statement);
    const std::vector<std::vector<uint8_t>> before = blocks(fTrans.get());
    if (anySpilled()) ++spilledAtStart;
    const std::set<int32_t> modelBefore = model;
    const int kind = statement % 6;
    fTrans->StartNested(false);
    // One row in, one out, or many (splits, a new root), or a run of deletes (merges, freed nodes).
    const int32_t rows = kind == 2 ? 30 : kind == 3 ? 25 : 1 + static_cast<int32_t>(random() % 3);
    for (int32_t r = 0; r < rows; ++r) {
      if (kind == 3 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(random() % model.size()));
        const int32_t v = *it;
        ASSERT_EQ(0, remove(v)) << v;
        model.erase(v);
      } else {
        const int32_t v = 100 + static_cast<int32_t>(random() % 2000);
        if (model.count(v) != 0) continue;
        ASSERT_EQ(0, insert(v)) << v;
        model.insert(v);
      }
    }
    if (kind == 4) {
      // A third level inside, committed on odd statements, rolled back on even ones.
      const std::set<int32_t> inner = model;
      fTrans->StartNested(false);
      for (int32_t v = 3000 + statement * 10; v < 3000 + statement * 10 + 8; ++v) {
        ASSERT_EQ(0, insert(v)) << v;
        model.insert(v);
      }
      if (statement % 2 == 1) {
        fTrans->Commit();
      } else {
        fTrans->Rollback();
        model = inner;
      }
    }
    // A refused record: its RefNr key goes into index 0, index 1 refuses the (A, B) of a record present, and the
    // RefNr key is taken out again: key counts move and move back.
    const bool fails = kind == 1 || kind == 5;
    if (fails && !model.empty()) {
      const int32_t v = *model.begin();
      EXPECT_NE(0, fIndices->InsertKeys(fTrans.get(), 900000 + statement, fill(v, static_cast<uint8_t>(v % 5)),
                                        nullptr));
    }
    const size_t n = model.size();
    ASSERT_EQ(std::vector<uint32_t>(3, static_cast<uint32_t>(n)), KeyCounts(fTrans.get()));
    // Failing statements roll back; so does every third other one.
    if (fails || statement % 3 == 0) {
      fTrans->Rollback();
      model = modelBefore;
      ASSERT_EQ(before, blocks(fTrans.get()));
    } else {
      fTrans->Commit();
    }
    const size_t m = model.size();
    ASSERT_EQ(std::vector<uint32_t>(3, static_cast<uint32_t>(m)), KeyCounts(fTrans.get()));
    ASSERT_EQ("", CheckTree(static_cast<uint32_t>(m)));
    // Another transaction sees the committed images only.
    TzvTestTransaction other(fH.BM.get());
    EXPECT_EQ(committed, blocks(&other));
    other.Rollback();
  }
  if (budget > 0) {
    EXPECT_GT(spilledAtStart, 0);
  }
  // Every record the model holds is found by its keys.
  TPath path = Path();
  for (int32_t v : model) {
    PzvKeyBuffer key = Index()->KeyEngine()->AllocKey();
    fKeys.push_back({1, key});
    ASSERT_EQ(0, Index()->KeyEngine()->BuildKey(fill(v, static_cast<uint8_t>(v % 5)), key, 1000 + v, true));
    ASSERT_TRUE(Index()->FindKey(fTrans.get(), key, 0, 0, 0, path.get(), A::skaEqualFirst, nullptr)) << v;
    EXPECT_EQ(1000 + v, path->RefNr);
  }
  fTrans->Rollback();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  EXPECT_EQ(committed, blocks(fTrans.get()));
}

// Key deletes in statements of a long transaction, each statement in a level of its own: inside such a level the
// leaf a delete changes is taken for declared changes (by the descent, or made writable where a path still on the
// entry finds it current), and the delete declares the slots it moves (the shorter side of the window, either
// way), or the whole leaf where it rebalances. Entries at every place of their leaves (first, last with its
// separator, either half), runs that empty leaves into borrows and merges, deletes through a path on the entry and
// through the key alone, a key no longer there, and a third level inside: after each rolled-back level every block
// is as before it, the tree as the model's after each committed one, and another transaction sees the committed
// images only. Debug builds also check at each level's end that no byte outside the declared ones changed.
TEST_P(StaticKeyTreeLevelsTest, StatementLevelsOfKeyDeletesRestoreEveryByteWhereverTheEntryLies) {
  const auto blocks = [&](TzvBaseTransaction* aTrans) { return Blocks(aTrans); };
  ApplyBudget();
  const std::vector<std::vector<uint8_t>> committed = blocks(nullptr);
  std::set<int32_t> model;
  // The transaction's earlier statements, on its first level: some 15 leaves of about 13 entries.
  for (int32_t v = 0; v < 400; v += 2) {
    ASSERT_TRUE(Insert(v)) << v;
    model.insert(v);
  }
  ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
  const uint64_t fullSearches = Index()->FullSearchCount();
  int32_t throughPaths = 0;
  // Deletes aValue through a path placed on its entry just before (as a cursor's change does) or by its key alone.
  const auto remove = [&](int32_t aValue, bool aThroughPath) {
    TPath path = Path();
    if (aThroughPath) {
      if (!Index()->FindKey(fTrans.get(), Key(aValue), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr)) return false;
      ++throughPaths;
    }
    return Index()->DeleteKey(fTrans.get(), Key(aValue), 1000 + aValue, 0, aThroughPath ? path.get() : nullptr);
  };
  std::mt19937 random(17);
  for (int32_t statement = 0; statement < 60; ++statement) {
    SCOPED_TRACE(statement);
    // Entries enough for every kind, put back on the transaction's first level.
    for (int32_t v = 0; model.size() < 120 && v < 400; v += 2)
      if (model.insert(v).second) {
        ASSERT_TRUE(Insert(v)) << v;
      }
    const std::vector<std::vector<uint8_t>> before = blocks(fTrans.get());
    const std::set<int32_t> modelBefore = model;
    const int kind = statement % 5;
    const bool throughPath = statement % 2 == 0;
    fTrans->StartNested(false);
    const auto pick = [&] {
      return *std::next(model.begin(), static_cast<long>(random() % model.size()));
    };
    if (kind == 2) {
      // A run of neighbours: leaves empty below their minimum and borrow or merge.
      auto it = model.lower_bound(pick());
      for (int r = 0; r < 14 && it != model.end(); ++r) {
        const int32_t v = *it++;
        ASSERT_TRUE(remove(v, r % 2 == 0)) << v;
        model.erase(v);
      }
    } else {
      for (int r = 0; r < 1 + kind; ++r) {
        const int32_t v = pick();
        ASSERT_TRUE(remove(v, throughPath)) << v;
        model.erase(v);
      }
    }
    if (kind == 3) {
      EXPECT_FALSE(remove(*model.begin() + 1, false)) << "a key never there";
      // A third level inside, committed on odd statements, rolled back on even ones.
      const std::set<int32_t> inner = model;
      fTrans->StartNested(false);
      const int32_t v = pick();
      ASSERT_TRUE(remove(v, !throughPath)) << v;
      model.erase(v);
      if (statement % 2 == 1) {
        fTrans->Commit();
      } else {
        fTrans->Rollback();
        model = inner;
      }
    }
    ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
    if (statement % 3 != 1) {
      fTrans->Rollback();
      model = modelBefore;
      ASSERT_EQ(before, blocks(fTrans.get()));
    } else {
      fTrans->Commit();
    }
    ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
    TzvTestTransaction other(fH.BM.get());
    EXPECT_EQ(committed, blocks(&other));
    other.Rollback();
  }
  EXPECT_GT(throughPaths, 100);
  EXPECT_EQ(fullSearches, Index()->FullSearchCount()) << "every path was current in its leaf";
  TPath path = Path();
  for (int32_t v = 0; v < 400; ++v)
    EXPECT_EQ(model.count(v) != 0,
              Index()->FindKey(fTrans.get(), Key(v), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr))
        << v;
}

TEST_F(StaticKeyTreeTest, DuplicateIndexDeletesTheNamedEntryOnly) {
  auto* dups = Index(2);
  for (TzvRefNr r : {5, 1, 9, 3})
    for (int32_t v : {1, 2, 3}) ASSERT_TRUE(dups->InsertKey(fTrans.get(), Key(v, 2), r, 0, nullptr));
  EXPECT_FALSE(dups->DeleteKey(fTrans.get(), Key(2, 2), 4, 0, nullptr));
  ASSERT_TRUE(dups->DeleteKey(fTrans.get(), Key(2, 2), 9, 0, nullptr));
  TPath path(dups->CreateIndexPath());
  std::vector<TzvRefNr> seen;
  ASSERT_TRUE(dups->FindKey(fTrans.get(), Key(2, 2), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  do seen.push_back(path->RefNr);
  while (dups->NextKey(fTrans.get(), path.get(), nullptr) && dups->KeyEngine()->CompareKey(Key(2, 2), path->Key) == 0);
  EXPECT_EQ((std::vector<TzvRefNr>{1, 3, 5}), seen);
}

// Deletions descend from the index's root. While one transaction changes the index's file, a deletion searches the
// root in the copy an earlier deletion of that transaction kept, as long as nothing since can have changed the root
// in its view. Every way the root changes in between is met here on a tree of an internal root over leaves: a split
// (an insert writes the root), merges that empty leaves and free them, a nested level rolled back after a deletion
// inside it kept its own root, and the whole transaction rolled back before another one deletes. After each, every
// deletion removes exactly its entry, the tree stays sound and every remaining key is found.
TEST_F(StaticKeyTreeTest, DeletionsSearchTheRootAsTheirTransactionSeesItNow) {
  const int32_t perLeaf = Index()->Layout().MaxLeaf;
  std::set<int32_t> model;
  for (int32_t v = 0; v < 16 * perLeaf; v += 2) {
    ASSERT_TRUE(Insert(v));
    model.insert(v);
  }
  ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
  const auto remove = [&](int32_t aValue) {
    const bool present = model.erase(aValue) != 0;
    EXPECT_EQ(present, Index()->DeleteKey(fTrans.get(), Key(aValue), 1000 + aValue, 0, nullptr)) << aValue;
  };
  const auto copied = [&] { return Index()->RootCopySearchCount(); };
  const auto pages = [&] {
    TAccess header(Index()->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    return header->GetIndexPageCount();
  };
  remove(0);
  remove(2);
  // A split writes the root: the next deletion reads it again.
  const uint32_t nodes = pages();
  int32_t odd = 1;
  while (pages() == nodes) {
    ASSERT_TRUE(Insert(odd));
    model.insert(odd);
    odd += 2;
  }
  const uint64_t before = copied();
  remove(4);
  EXPECT_EQ(before, copied()) << "the root written by the split was read again";
  remove(6);
  ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
  ExpectSound(model, "after the split");
  // Deleting the greatest entry of a leaf (the fullest one but the last) writes its separator above it: the next
  // deletion reads the root again.
  std::map<TzvBlockNumber, std::vector<int32_t>> leaves;
  std::vector<TzvBlockNumber> chain;
  {
    TPath probe = Path();
    for (int32_t v : model) {
      ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(v), 0, 0, 0, probe.get(), A::skaEqualFirst, nullptr));
      const TzvBlockNumber leaf = static_cast<TzvStaticKeyBstarTreeIndexPath*>(probe.get())->Page;
      if (leaves[leaf].empty()) chain.push_back(leaf);
      leaves[leaf].push_back(v);
    }
  }
  ASSERT_LT(1u, chain.size());
  TzvBlockNumber fullest = chain.front();
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    if (leaves[chain[i]].size() > leaves[fullest].size()) fullest = chain[i];
  remove(leaves[fullest].back());
  const uint64_t afterSeparator = copied();
  remove(*model.rbegin());
  EXPECT_EQ(afterSeparator, copied()) << "the separator written was read again";
  ExpectSound(model, "after the separator's change");

  // A nested level grows the tree and deletes (keeping its root), then rolls back: the deletions after it see the
  // level's nodes gone.
  const std::set<int32_t> outer = model;
  fTrans->StartNested(false);
  for (int32_t v = 10000; v < 10000 + 4 * perLeaf; ++v) ASSERT_TRUE(Insert(v));
  for (int32_t v = 10000; v < 10000 + 4 * perLeaf; v += 3)
    ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr)) << v;
  fTrans->Rollback();
  model = outer;
  ExpectSound(model, "after the nested level's rollback");
  for (int32_t v : {8, 9, 10000, 11, 10003}) remove(v);
  ExpectSound(model, "deletions after the rollback");

  // Deletions in a random order, the ones of every other leaf in turn, until nothing is left: leaves borrow, merge
  // and empty, the root loses its keys and collapses.
  std::vector<int32_t> order(model.begin(), model.end());
  std::mt19937 random(23);
  std::shuffle(order.begin(), order.end(), random);
  const uint64_t beforeRandom = copied();
  for (size_t i = 0; i < order.size(); ++i) {
    remove(order[i]);
    if (i % 16 == 0) {
      ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size()))) << "step " << i;
    }
  }
  // Many of them found the root unchanged since the deletion before.
  EXPECT_LT(beforeRandom + order.size() / 4, copied());
  EXPECT_EQ(0u, KeyCount());
  EXPECT_EQ(0u, pages());
  fTrans->Commit();

  // The committed tree, then a transaction that grows it, deletes and rolls back: another transaction's deletions
  // see the committed tree only.
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  for (int32_t v = 0; v < 3 * perLeaf; ++v) ASSERT_TRUE(Insert(v));
  fTrans->Commit();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  for (int32_t v = 20000; v < 20000 + 6 * perLeaf; ++v) ASSERT_TRUE(Insert(v));
  for (int32_t v : {20001, 20002, 5}) ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr));
  fTrans->Rollback();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  model.clear();
  for (int32_t v = 0; v < 3 * perLeaf; ++v) model.insert(v);
  for (int32_t v : {5, 20001, 7, 20002, 3 * perLeaf - 1}) remove(v);
  ExpectSound(model, "another transaction after a rollback");
}

// Inserts descend from the root as deletions do, and search it in the same kept copy while nothing since can have
// changed it in their transaction's view. Keys in no order (no edge leaf spares the descent) go into a tree of an
// internal root while splits write the root, deletions merge leaves, a nested level grows the tree and rolls back,
// and a whole transaction rolls back before another inserts: each entry lands in its place (the tree stays sound,
// every key is found), and a key present already is refused with the tree unchanged.
TEST_F(StaticKeyTreeTest, InsertsSearchTheRootAsTheirTransactionSeesItNow) {
  const int32_t perLeaf = Index()->Layout().MaxLeaf;
  const auto range = [](int32_t aFrom, int32_t aTo, int32_t aStep) {
    std::vector<int32_t> values;
    for (int32_t v = aFrom; v < aTo; v += aStep) values.push_back(v);
    return values;
  };
  // In order first: full leaves under an internal root.
  std::set<int32_t> model;
  for (int32_t v : range(0, 24 * perLeaf, 4)) ASSERT_TRUE(Insert(v) && model.insert(v).second) << v;
  std::mt19937 random(41);
  const auto insertShuffled = [&](std::vector<int32_t> aValues, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    std::shuffle(aValues.begin(), aValues.end(), random);
    for (size_t i = 0; i < aValues.size(); ++i) {
      const int32_t v = aValues[i];
      const bool fresh = model.insert(v).second;
      ASSERT_EQ(fresh, Insert(v)) << v;
      if (i % 7 == 0) {
        // A key present already: refused.
        ASSERT_FALSE(Insert(*model.begin())) << "step " << i;
        ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size()))) << "step " << i;
      }
    }
    ExpectSound(model, aWhen);
  };
  const uint64_t before = Index()->InsertRootCopySearchCount();
  insertShuffled(range(1, 24 * perLeaf, 4), "splits among inserts in no order");
  EXPECT_LT(before, Index()->InsertRootCopySearchCount()) << "no insert searched the kept root";

  // Deletions between the inserts: leaves merge and borrow, separators above them change.
  std::vector<int32_t> gone(model.begin(), model.end());
  std::shuffle(gone.begin(), gone.end(), random);
  gone.resize(gone.size() / 2);
  for (size_t i = 0; i < gone.size(); ++i) {
    ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(gone[i]), 1000 + gone[i], 0, nullptr)) << gone[i];
    model.erase(gone[i]);
    if (i % 3 != 0) continue;
    // Beyond the keys so far, in no order.
    ASSERT_TRUE(Insert(gone[i] + 24 * perLeaf)) << gone[i];
    model.insert(gone[i] + 24 * perLeaf);
  }
  ASSERT_EQ("", CheckTree(static_cast<uint32_t>(model.size())));
  insertShuffled(range(2, 24 * perLeaf, 4), "inserts after deletions");

  // A nested level grows the tree and rolls back: the inserts after it go into the tree as it was.
  const std::set<int32_t> outer = model;
  fTrans->StartNested(false);
  insertShuffled(range(3, 24 * perLeaf, 4), "inside the nested level");
  fTrans->Rollback();
  model = outer;
  ExpectSound(model, "after the nested level's rollback");
  insertShuffled(range(3, 24 * perLeaf, 8), "after the nested level's rollback");
  fTrans->Commit();

  // A transaction grows the tree and rolls back: another one's inserts see the committed tree only.
  const std::set<int32_t> committed = model;
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  insertShuffled(range(7, 24 * perLeaf, 8), "a transaction rolled back");
  fTrans->Rollback();
  model = committed;
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  ExpectSound(model, "another transaction after the rollback");
  insertShuffled(range(7, 24 * perLeaf, 16), "another transaction after the rollback");
}

// A second session's snapshot, taken before a transaction deletes, reads every deleted entry where it was, before
// and after that transaction commits; a reader of the committed images sees the deletions once committed.
TEST_F(StaticKeyTreeTest, ASnapshotReadsTheEntriesAnotherTransactionDeletes) {
  const int32_t count = 4 * Index()->Layout().MaxLeaf;
  for (int32_t v = 0; v < count; ++v) ASSERT_TRUE(Insert(v));
  fTrans->Commit();
  TzvTestTransaction snapshot(fH.BM.get(), true);
  const auto found = [&](TzvBaseTransaction* aTrans) {
    std::set<int32_t> seen;
    TPath path = Path();
    for (int32_t v = 0; v < count; ++v)
      if (Index()->FindKey(aTrans, Key(v), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr)) {
        EXPECT_EQ(1000 + v, path->RefNr) << v;
        seen.insert(v);
      }
    return seen;
  };
  std::set<int32_t> all;
  for (int32_t v = 0; v < count; ++v) all.insert(v);
  EXPECT_EQ(all, found(&snapshot));
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  std::set<int32_t> left = all;
  for (int32_t v = 0; v < count; v += 1 + v % 3) {
    ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), 1000 + v, 0, nullptr)) << v;
    left.erase(v);
  }
  EXPECT_LT(0u, Index()->RootCopySearchCount());
  EXPECT_EQ(left, found(fTrans.get()));
  EXPECT_EQ(all, found(&snapshot)) << "while the deleting transaction is open";
  fTrans->Commit();
  EXPECT_EQ(all, found(&snapshot)) << "after it committed";
  ASSERT_EQ("", CheckTree(count, 1, &snapshot));
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  EXPECT_EQ(left, found(fTrans.get()));
  snapshot.Rollback();
}

// Many entries of one key in an index with duplicates fill several leaves (the root's keys then differ by RefNr
// alone): each deletion by key and RefNr removes that entry only, one whose RefNr is not there changes nothing, and
// the rest stay in RefNr order under their key until the last leaf empties.
TEST_F(StaticKeyTreeTest, DeletionsAmongManyEqualKeysRemoveTheNamedEntries) {
  auto* dups = Index(2);
  const int32_t perKey = 3 * dups->Layout().MaxLeaf;
  std::map<int32_t, std::set<TzvRefNr>> model;
  for (int32_t r = 0; r < perKey; ++r)
    for (int32_t v : {1, 2, 3}) {
      const TzvRefNr ref = 10 + 2 * ((r * 37) % perKey);
      ASSERT_TRUE(dups->InsertKey(fTrans.get(), Key(v, 2), ref, 0, nullptr));
      model[v].insert(ref);
    }
  const auto total = [&] {
    uint32_t n = 0;
    for (const auto& [v, refs] : model) n += static_cast<uint32_t>(refs.size());
    return n;
  };
  ASSERT_EQ("", CheckTree(total(), 2));
  const auto entries = [&](int32_t aValue) {
    std::vector<TzvRefNr> seen;
    TPath path(dups->CreateIndexPath());
    if (!dups->FindKey(fTrans.get(), Key(aValue, 2), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr)) return seen;
    do seen.push_back(path->RefNr);
    while (dups->NextKey(fTrans.get(), path.get(), nullptr) &&
           dups->KeyEngine()->CompareKey(Key(aValue, 2), path->Key) == 0);
    return seen;
  };
  std::mt19937 random(31);
  std::vector<std::pair<int32_t, TzvRefNr>> order;
  for (const auto& [v, refs] : model)
    for (TzvRefNr r : refs) order.emplace_back(v, r);
  std::shuffle(order.begin(), order.end(), random);
  for (size_t i = 0; i < order.size(); ++i) {
    const auto [v, r] = order[i];
    EXPECT_FALSE(dups->DeleteKey(fTrans.get(), Key(v, 2), r + 1, 0, nullptr)) << v << " " << r + 1;
    ASSERT_TRUE(dups->DeleteKey(fTrans.get(), Key(v, 2), r, 0, nullptr)) << v << " " << r;
    model[v].erase(r);
    if (i % 25 == 0 || model[v].empty()) {
      ASSERT_EQ("", CheckTree(total(), 2)) << "step " << i;
      EXPECT_EQ(std::vector<TzvRefNr>(model[v].begin(), model[v].end()), entries(v)) << "step " << i;
    }
  }
  EXPECT_LT(0u, dups->RootCopySearchCount());
  uint32_t n = 1;
  dups->GetKeyCount(fTrans.get(), n);
  EXPECT_EQ(0u, n);
}

// ---- navigation ------------------------------------------------------------------------------------------------

TEST_F(StaticKeyTreeTest, StepsFromTheEndsAndAFailingStep) {
  for (int32_t v = 0; v < 60; ++v) ASSERT_TRUE(Insert(v));
  TPath path = Path();
  // From no position: the first (last) entry.
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1000, path->RefNr);
  path->Clear();
  ASSERT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(1059, path->RefNr);

  // A path on a leaf's last entry, whose next leaf is damaged: the step raises and leaves the path at EOF (BOF).
  TzvStaticKeyBstarTreeIndexPath* own = static_cast<TzvStaticKeyBstarTreeIndexPath*>(path.get());
  ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(0), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  const TzvBlockNumber firstLeaf = own->Page;
  while (Index()->NextKey(fTrans.get(), path.get(), nullptr) && own->Page == firstLeaf) {
  }
  const TzvBlockNumber secondLeaf = own->Page;
  ASSERT_NE(firstLeaf, secondLeaf);
  ASSERT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), nullptr));
  ASSERT_EQ(firstLeaf, own->Page);
  TPath back = Path();
  back->Assign(path.get());
  ASSERT_TRUE(Index()->NextKey(fTrans.get(), back.get(), nullptr));
  zvWriteBlockFill(fH.BM.get(), fFile, fTrans.get(), secondLeaf, 0x5A);
  EXPECT_THROW(Index()->NextKey(fTrans.get(), path.get(), nullptr), EzvBaseException);
  EXPECT_EQ(P::ippEof, path->Position);
  EXPECT_THROW(Index()->PrevKey(fTrans.get(), back.get(), nullptr), EzvBaseException);
  EXPECT_EQ(P::ippBof, back->Position);

  // At the end it moves towards a step answers False without reading anything, damaged blocks and all.
  const uint32_t used = fH.Header(fFile, fTrans.get(), false)->GetUsedBlocks();
  for (uint32_t n = 1; n < used; ++n) zvWriteBlockFill(fH.BM.get(), fFile, fTrans.get(), n, 0x5A);
  EXPECT_FALSE(Index()->NextKey(fTrans.get(), path.get(), nullptr));
  EXPECT_EQ(P::ippEof, path->Position);
  EXPECT_FALSE(Index()->PrevKey(fTrans.get(), back.get(), nullptr));
  EXPECT_EQ(P::ippBof, back->Position);
}

// A path copied from another path of its engine takes its whole position (RefNr, cache RefNr, position, key where
// it is valid, deleted mark, leaf, slot, change counter and LSN) over whatever the copy held before; a key that is not
// valid leaves the copy's key bytes, and the copy's own hints stay. A path of another index is refused and changes
// nothing. Each copy then steps as its source does.
TEST_F(StaticKeyTreeTest, APathCopiedTakesItsSourcesWholePositionAndKeepsItsHints) {
  for (int32_t v = 0; v < 60; ++v)
    ASSERT_TRUE(Insert(v));
  using TOwn = TzvStaticKeyBstarTreeIndexPath;
  const uint16_t length = Index()->KeyEngine()->KeyLength();
  // The position's parts, the key's bytes only where it is valid.
  const auto position = [&](const TOwn& aPath) {
    const std::vector<uint8_t> key =
        aPath.KeyValid ? std::vector<uint8_t>(aPath.Key, aPath.Key + length) : std::vector<uint8_t>();
    return std::make_tuple(aPath.RefNr, aPath.CacheRefNr, aPath.Position, aPath.KeyValid, aPath.Deleted, aPath.Page,
                           aPath.Item, aPath.Counter, aPath.LSN, key);
  };
  struct Source {
    const char* What;
    std::function<void(TzvBaseIndexPath*)> Set;
  };
  const Source sources[] = {
      {"on a key",
       [&](TzvBaseIndexPath* p) {
         ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(31), 0, 0, 0, p, A::skaEqualFirst, nullptr));
       }},
      {"on a crack",
       [&](TzvBaseIndexPath* p) {
         ASSERT_FALSE(Index()->FindKey(fTrans.get(), Key(75), 0, 0, 0, p, A::skaEqualFirst, nullptr));
       }},
      {"beside a deleted entry",
       [&](TzvBaseIndexPath* p) { ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(40), 1040, 0, p)); }},
      {"at the end", [](TzvBaseIndexPath* p) { p->SetToEof(); }},
      {"at the beginning", [](TzvBaseIndexPath* p) { p->SetToBof(); }},
      {"nowhere, its key bytes stale", [](TzvBaseIndexPath* p) { p->Clear(); }},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.What);
    TPath source = Path();
    s.Set(source.get());
    auto* own = static_cast<TOwn*>(source.get());
    own->CacheRefNr = 77;
    // Copied over a fresh path and over one standing elsewhere with a valid key and hints of its own.
    TPath fresh = Path();
    TPath used = Path();
    ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(5), 0, 0, 0, used.get(), A::skaEqualFirst, nullptr));
    auto* usedOwn = static_cast<TOwn*>(used.get());
    usedOwn->Hint.Valid = true;
    usedOwn->Hint.Leaf = 4242;
    usedOwn->RootHint.Valid = true;
    usedOwn->RootHint.Root = 4343;
    const std::vector<uint8_t> usedKey(usedOwn->Key, usedOwn->Key + length);
    for (TPath* copy : {&fresh, &used}) {
      (*copy)->Assign(source.get());
      EXPECT_EQ(position(*static_cast<TOwn*>(copy->get())), position(*own));
    }
    if (!own->KeyValid) {
      EXPECT_EQ(0, std::memcmp(usedOwn->Key, usedKey.data(), length));
    }
    EXPECT_TRUE(usedOwn->Hint.Valid);
    EXPECT_EQ(4242u, usedOwn->Hint.Leaf);
    EXPECT_TRUE(usedOwn->RootHint.Valid);
    EXPECT_EQ(4343, usedOwn->RootHint.Root);
    // The copy steps as its source does.
    const bool sourceNext = Index()->NextKey(fTrans.get(), source.get(), nullptr);
    ASSERT_EQ(sourceNext, Index()->NextKey(fTrans.get(), fresh.get(), nullptr));
    EXPECT_EQ(source->RefNr, fresh->RefNr);
    // A path of the other index is refused: the copy stays as it was.
    TPath other(Index(2)->CreateIndexPath());
    other->SetToEof();
    const TzvIndexPathPosition before = used->Position;
    EXPECT_THROW(used->Assign(other.get()), EzvBaseException);
    EXPECT_EQ(before, used->Position);
  }
}

TEST_F(StaticKeyTreeTest, ALeafChainLinkingBackIsRefused) {
  // Leaf links damaged to point back into the chain would turn every walk over them into an endless loop: a leaf
  // whose keys go back against the leaf before it, and a walk entering more leaves than the file has blocks, are
  // refused with 15424 naming the leaf.
  zvSetTimeout(0xFFFFFFFFu, true); // no request deadline: the refusal, not a time-out, ends the walks
  using TLeaves = std::vector<TzvBlockNumber>;
  const struct {
    const char* what;
    std::function<void(TzvTestTransaction*, const TLeaves&)> damage;
    bool forward, backward; // the directions that meet the damage
    bool countRefused;      // counting from the start to the last entry meets it
  } cases[] = {
      {"the last leaf's next link to the first leaf",
       [this](TzvTestTransaction* t, const TLeaves& l) { WriteField<int32_t>(t, l.back(), 28, int32_t(l[0])); },
       true, false, false},
      {"the second leaf's next link to itself",
       [this](TzvTestTransaction* t, const TLeaves& l) { WriteField<int32_t>(t, l[1], 28, int32_t(l[1])); }, true,
       false, true},
      {"the first leaf's previous link to the last leaf",
       [this](TzvTestTransaction* t, const TLeaves& l) { WriteField<int32_t>(t, l[0], 24, int32_t(l.back())); },
       false, true, false},
      {"an emptied second leaf linked to itself both ways",
       [this](TzvTestTransaction* t, const TLeaves& l) {
         WriteField<uint16_t>(t, l[1], 34, 0);
         WriteField<int32_t>(t, l[1], 28, int32_t(l[1]));
         WriteField<int32_t>(t, l[1], 24, int32_t(l[1]));
       },
       true, true, true},
  };
  for (const auto& c : cases) {
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
    for (int32_t v = 0; v < 60; ++v) ASSERT_TRUE(Insert(v));
    // The leaves in key order, as a forward walk meets them.
    TLeaves leaves;
    TPath path = Path();
    auto* own = static_cast<TzvStaticKeyBstarTreeIndexPath*>(path.get());
    while (Index()->NextKey(fTrans.get(), path.get(), nullptr))
      if (leaves.empty() || leaves.back() != own->Page) leaves.push_back(own->Page);
    ASSERT_GE(leaves.size(), 3u);
    c.damage(fTrans.get(), leaves);

    // A walk over the whole index, one step at a time: refused within a bounded number of steps.
    const auto walk = [&](bool aForward) {
      path->Clear();
      TzvString message;
      const TzvResult code = zvseCodeOf(
          [&] {
            for (int i = 0; i < 1000; ++i)
              if (!(aForward ? Index()->NextKey(fTrans.get(), path.get(), nullptr)
                             : Index()->PrevKey(fTrans.get(), path.get(), nullptr)))
                return;
            ADD_FAILURE() << "the walk did not end";
          },
          &message);
      if (code != 0) {
        EXPECT_NE(message.find(u"leaf chain"), TzvString::npos) << zvStringToUtf8(message);
      }
      return code;
    };
    EXPECT_EQ(walk(true), c.forward ? zvrcNotIndexBlock : 0) << c.what;
    EXPECT_EQ(walk(false), c.backward ? zvrcNotIndexBlock : 0) << c.what;
    // Counting record numbers from the start to the last entry, and setting one beyond the end, walk the chain at
    // once.
    path->Clear();
    ASSERT_TRUE(Index()->PrevKey(fTrans.get(), path.get(), nullptr));
    uint32_t recNo = 0;
    if (c.forward) {
      EXPECT_EQ(zvseCodeOf([&] { Index()->RecNoGet(fTrans.get(), path.get(), nullptr, nullptr, nullptr, nullptr,
                                                   recNo, false); }),
                c.countRefused ? zvrcNotIndexBlock : 0)
          << c.what;
      EXPECT_EQ(zvseCodeOf([&] {
                  Index()->RecNoSet(fTrans.get(), 100000, path.get(), nullptr, nullptr, nullptr, nullptr, false);
                }),
                zvrcNotIndexBlock)
          << c.what;
    }
    fTrans->Rollback();
    fTrans.reset();
  }
}

TEST_F(StaticKeyTreeTest, SeqAccessLookupIsZeroOutsideCacheTables) {
  ASSERT_TRUE(Insert(1));
  EXPECT_FALSE(Index()->IsCacheSeqAccess());
  EXPECT_EQ(0, Index()->SeqAccessLookup(fTrans.get(), 1001, nullptr));
}

// With idNull, equal keys are refused unless they hold a NULL; the NULL run crosses leaves.
TEST(StaticKeyTreeNullDupsTest, OnlyKeysWithNullRepeat) {
  TzvTableFileHarness harness;
  TzvDataDictionary dict;
  dict.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtByteArray, 300, 0, false);
  TzvIndexDescriptor* d = dict.IndicesDescriptor()->AddIndex(u"NullA", 0, TzvIndexDups::idNull);
  static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"A");
  static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"B");
  TzvMemoryBlockFile* file = harness.Create();
  TzvBlockAccess access(file, nullptr, u"t", 0);
  TzvTestTransaction t(harness.BM.get());
  TIndices indices(TzvBaseIndicesEngine::CreateEngine(&dict, TzvBlockAccessList{&access}, &t, false));
  auto* index = static_cast<TzvStaticKeyBstarTreeIndexEngine*>(indices->biseGetIndex(1));
  ASSERT_TRUE(index->DupsNullOnly());
  std::vector<uint8_t> record(static_cast<size_t>(dict.FieldsDescriptor()->RecordLength()) + 8);
  PzvKeyBuffer key = index->KeyEngine()->AllocKey();
  const std::vector<uint8_t> b(300, 7);
  // aA < 0: A is NULL. B always has a value.
  const auto insert = [&](int32_t aA, TzvRefNr aRefNr) {
    dict.FieldsDescriptor()->InitRecord(record.data());
    dict.FieldsDescriptor()->SetRecordField(1, record.data(), b.data());
    if (aA >= 0) dict.FieldsDescriptor()->SetRecordField(0, record.data(), &aA);
    EXPECT_EQ(0, index->KeyEngine()->BuildKey(record.data(), key, 0, true));
    return index->InsertKey(&t, key, aRefNr, 0, nullptr);
  };
  for (TzvRefNr r = 1; r <= 30; ++r) ASSERT_TRUE(insert(-1, r)) << r;
  for (int32_t a = 0; a < 30; ++a) ASSERT_TRUE(insert(a, 100 + a));
  for (int32_t a : {0, 15, 29}) EXPECT_FALSE(insert(a, 200 + a)) << a;
  EXPECT_TRUE(insert(-1, 31));
  uint32_t count = 0;
  index->GetKeyCount(&t, count);
  EXPECT_EQ(61u, count);
  index->KeyEngine()->FreeKey(key);
  indices.reset();
  t.Rollback();
}

// On a cache table only the sequential access index may be a static-key tree in the main index set.
TEST(StaticKeyTreeCacheTest, MainIndicesOfCacheTablesAreRefused) {
  TzvTableFileHarness harness;
  for (bool withIndex : {false, true}) {
    SCOPED_TRACE(withIndex);
    TzvDataDictionary dict;
    dict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, true);
    if (withIndex) {
      TzvIndexDescriptor* d = dict.IndicesDescriptor()->AddIndex(u"ById", 0, false);
      static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"Id");
    }
    dict.MakeCacheable(true);
    dict.MakeCache(false);
    ASSERT_EQ(TzvTableCachingState::tcsIsCache, dict.CachingState());
    // Only the sequential access index and ById stay, both static-key trees.
    for (int32_t i = dict.IndicesDescriptor()->IndexCount() - 1; i >= 0; --i) {
      TzvIndexDescriptor* d = dict.IndicesDescriptor()->IndexDescriptor(i);
      if (d->Name() != u"ById" && d->Name() != zvcSequentialAccessIndexName)
        dict.IndicesDescriptor()->RemoveIndex(i);
      else
        d->SetIndexEngine(TzvString(zvcDefaultIndexEngine));
    }
    TzvMemoryBlockFile* file = harness.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo",
                                              withIndex ? u"/data/c2.dat" : u"/data/c1.dat");
    TzvBlockAccess access(file, nullptr, u"c", 0);
    TzvTestTransaction t(harness.BM.get());
    TzvString message;
    TIndices indices;
    const TzvResult code = zvseCodeOf(
        [&] { indices.reset(TzvBaseIndicesEngine::CreateEngine(&dict, TzvBlockAccessList{&access}, &t, false)); },
        &message);
    if (withIndex) {
      EXPECT_EQ(zvrcCapabilityNotSupported, code);
      EXPECT_NE(TzvString::npos, message.find(u"TzvStaticKeyBstarTreeIndexEngine is not supported for cache tables"));
    } else {
      ASSERT_EQ(0, code) << zvStringToUtf8(message);
      auto* seq = dynamic_cast<TzvStaticKeyBstarTreeIndexEngine*>(indices->biseGetIndex(0));
      ASSERT_NE(nullptr, seq);
      EXPECT_TRUE(seq->IsCacheSeqAccess());
      // The sequential access index finds a cache reference's RefNr, with or without the caller's path.
      for (TzvRefNr r : {TzvRefNr(7), TzvRefNr(1) << 40, TzvRefNr(-3)})
        ASSERT_TRUE(seq->InsertKey(&t, &r, r, r, nullptr));
      EXPECT_EQ(TzvRefNr(1) << 40, seq->SeqAccessLookup(&t, TzvRefNr(1) << 40, nullptr));
      TPath path(seq->CreateIndexPath());
      EXPECT_EQ(-3, seq->SeqAccessLookup(&t, -3, path.get()));
      EXPECT_TRUE(path->IsOnKey());
      EXPECT_EQ(-3, path->CacheRefNr);
      EXPECT_EQ(0, seq->SeqAccessLookup(&t, 8, path.get()));
      // A path that knows only a cache reference, with no record to build its key from (no record engine here),
      // is left at position unknown, not at BOF.
      TPath byCache(seq->CreateIndexPath());
      byCache->Position = TzvIndexPathPosition::ippOnKey;
      byCache->CacheRefNr = TzvRefNr(1) << 40;
      seq->ValidateIndexPath(&t, byCache.get());
      EXPECT_EQ(TzvIndexPathPosition::ippUnknown, byCache->Position);
    }
    indices.reset();
    t.Rollback();
  }
}

// The descriptor check raises the index file's block size until the key fits, and refuses keys beyond 64 KB blocks.
TEST(StaticKeyTreeDescriptorTest, BlockSizeIsRaisedForLongKeys) {
  TzvTableFileHarness harness; // the dictionary classes and engines
  struct Case {
    int32_t KeyLength;
    TzvBlockSize Start;
    TzvResult Code;
    TzvBlockSize End;
  };
  const Case cases[] = {
      {8, TzvBlockSize::zvbs4k, 0, TzvBlockSize::zvbs4k},
      {2000, TzvBlockSize::zvbs4k, 0, TzvBlockSize::zvbs8k},
      {2000, TzvBlockSize::zvbs16k, 0, TzvBlockSize::zvbs16k}, // never lowered
      {16368, TzvBlockSize::zvbs4k, 0, TzvBlockSize::zvbs64k},
      {16372, TzvBlockSize::zvbs4k, zvrcMaxKeySizeExceeded, TzvBlockSize::zvbs64k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.KeyLength);
    TzvDataDictionary dict;
    dict.FieldsDescriptor()->AddField(u"Probe", u"", TzvFieldType::zvtByteArray, 100, 0, true);
    TzvIndexDescriptor* probe = dict.IndicesDescriptor()->AddIndex(u"Probe", 0, false);
    static_cast<TzvCompKeyDescriptor*>(probe->KeyDescriptor())->Add(u"Probe");
    // The key's own bytes beyond the field's, so that the key has exactly the length of the case.
    const int32_t overhead = static_cast<int32_t>(probe->KeyDescriptor()->KeyLen()) - 100;
    dict.FieldsDescriptor()->AddField(u"K", u"", TzvFieldType::zvtByteArray, c.KeyLength - overhead, 0, true);
    TzvIndexDescriptor* index = dict.IndicesDescriptor()->AddIndex(u"Long", 0, false);
    static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"K");
    ASSERT_EQ(c.KeyLength, static_cast<int32_t>(index->KeyDescriptor()->KeyLen()));
    ASSERT_NE(nullptr, index->IndexFile());
    index->IndexFile()->SetBlockSize(c.Start);
    TzvString message;
    EXPECT_EQ(c.Code, zvseCodeOf([&] { TzvStaticKeyBstarTreeIndexEngine::CheckValidDescriptor(index); }, &message));
    EXPECT_EQ(c.End, index->IndexFile()->BlockSize());
    if (c.Code != 0) {
      EXPECT_NE(TzvString::npos, message.find(u"Index: #2 Long"));
    }
  }
}

} // namespace

namespace {

// Over variable records (which hand an iterator no record unless given a buffer) a path that knows only its record
// learns its key from it.
TEST(StaticKeyTreeVariableRecordsTest, APathKnowingOnlyItsRecordLearnsItsKey) {
  zvSetTimeout(0xFFFFFFFFu, true);
  TzvTableFileHarness harness;
  TzvDataDictionary dict;
  dict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, true);
  auto* record =
      static_cast<TzvHeapRecordDescriptor*>(dict.AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
  record->SetRecordEngine(u"Variable");
  TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
  heap->SetHeapEngine(u"sw5zCbqklxo");
  heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(u"sw5zCbqklxo");
  TzvIndexDescriptor* d = dict.IndicesDescriptor()->AddIndex(u"ById", 0, false);
  static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"Id");
  TzvMemoryBlockFile* file = harness.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo",
                                            u"/data/sv.dat");
  TzvBlockAccess access(file, nullptr, u"v", 0);
  TzvTestTransaction t(harness.BM.get());
  std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&dict, {&access}, &t));
  TIndices indices(TzvBaseIndicesEngine::CreateEngine(&dict, {&access}, records.get(), &t, false));
  auto* index = static_cast<TzvStaticKeyBstarTreeIndexEngine*>(indices->biseGetIndex(1));
  std::vector<uint8_t> r(static_cast<size_t>(dict.FieldsDescriptor()->RecordLength()) + 8);
  std::vector<TzvRefNr> refs;
  for (int32_t id = 0; id < 20; ++id) {
    dict.FieldsDescriptor()->InitRecord(r.data());
    dict.FieldsDescriptor()->SetRecordField(0, r.data(), &id);
    TzvRefNr ref = 0;
    records->AddRecord(&t, ref, r.data());
    ASSERT_EQ(0, indices->InsertKeys(&t, ref, r.data(), nullptr));
    refs.push_back(ref);
  }
  TPath path(index->CreateIndexPath());
  path->Clear();
  path->RefNr = refs[7];
  path->Position = P::ippOnKey;
  index->ValidateIndexPath(&t, path.get());
  EXPECT_TRUE(path->KeyValid);
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_EQ(refs[7], path->RefNr);
  ASSERT_TRUE(index->NextKey(&t, path.get(), nullptr));
  EXPECT_EQ(refs[8], path->RefNr);
  path.reset();
  indices.reset();
  records.reset();
  t.Rollback();
}

} // namespace
