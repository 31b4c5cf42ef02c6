// Walks over key ranges of the static-key B*-tree on a table with a record engine: key and record iterators,
// bounds, kept positions, the level lock and the request deadline, against a sorted model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvseIndexBlock.h"
#include "zvseStaticKeyBstarTree.h"
#include "zvseTableFileHarness.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrTestDoubles.h"

namespace {

using TIndices = std::unique_ptr<TzvBaseIndicesEngine, FreeObject>;
using TPath = std::unique_ptr<TzvBaseIndexPath, FreeObject>;
using P = TzvIndexPathPosition;
using A = TzvSearchKeyAction;

// A filter deciding by a predicate on the buffer.
class TPredicateFilter : public TzvBaseFilterEngine {
public:
  explicit TPredicateFilter(std::function<bool(const void*)> aMatches)
      : TzvBaseFilterEngine(nullptr, nullptr), fMatches(std::move(aMatches)) {
    bfActive = true;
  }
  TzvBaseFilterDescriptor* CreateDescriptor() override { return nullptr; }
  bool MatchesBuffer(const void* aBuffer) override { return fMatches(aBuffer); }

private:
  std::function<bool(const void*)> fMatches;
};

// Records (A Int32, B 200 bytes) with a unique index on (A, B): wide keys, so that a few dozen entries fill several
// leaves. Record A = v has B zero.
class StaticKeyWalkTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDict.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, true);
    fDict.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtByteArray, 200, 0, false);
    fDict.RecordDescriptor()->SetRecordEngine(u"Static");
    TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(u"ByAB", 0, false);
    for (const char16_t* field : IndexFields()) static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(field);
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    {
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      TIndices made(TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, &t, false));
      t.Commit();
    }
    fRecords.reset(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr));
    fIndices.reset(
        TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, fRecords.get(), nullptr, false));
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  }
  // The fields of the unique index, in key order.
  virtual std::vector<const char16_t*> IndexFields() const { return {u"A", u"B"}; }
  void TearDown() override {
    *zvGetFailedFlag() = false;
    for (PzvKeyBuffer key : fKeys) Index()->KeyEngine()->FreeKey(key);
    if (fTrans) fTrans->Rollback();
    fTrans.reset();
    fIndices.reset();
    fRecords.reset();
  }
  TzvStaticKeyBstarTreeIndexEngine* Index() {
    return static_cast<TzvStaticKeyBstarTreeIndexEngine*>(fIndices->biseGetIndex(1));
  }
  std::vector<uint8_t> Record(int32_t aValue) {
    std::vector<uint8_t> r(static_cast<size_t>(fRecords->RecordLength()) + 8);
    fDict.FieldsDescriptor()->InitRecord(r.data());
    fDict.FieldsDescriptor()->SetRecordField(0, r.data(), &aValue);
    std::vector<uint8_t> b(200, 0);
    fDict.FieldsDescriptor()->SetRecordField(1, r.data(), b.data());
    return r;
  }
  PzvKeyBuffer Key(int32_t aValue) {
    PzvKeyBuffer key = Index()->KeyEngine()->AllocKey();
    fKeys.push_back(key);
    EXPECT_EQ(0, Index()->KeyEngine()->BuildKey(Record(aValue).data(), key, 0, true));
    return key;
  }
  void Add(int32_t aValue) {
    std::vector<uint8_t> r = Record(aValue);
    TzvRefNr ref = 0;
    fRecords->AddRecord(fTrans.get(), ref, r.data());
    ASSERT_TRUE(Index()->InsertKey(fTrans.get(), Key(aValue), ref, 0, nullptr));
    fModel[aValue] = ref;
  }
  // Indices engines of their own on the table's file (as another table object of it would have).
  TIndices OtherIndices() {
    return TIndices(
        TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, fRecords.get(), nullptr, false));
  }
  // Add through aIndex (another engine of the index) in aTrans.
  void AddThrough(TzvBaseIndexEngine* aIndex, TzvBaseTransaction* aTrans, int32_t aValue) {
    std::vector<uint8_t> r = Record(aValue);
    TzvRefNr ref = 0;
    fRecords->AddRecord(aTrans, ref, r.data());
    ASSERT_TRUE(aIndex->InsertKey(aTrans, Key(aValue), ref, 0, nullptr));
    fModel[aValue] = ref;
  }
  // Values aStep, 2 * aStep .. aCount * aStep committed, a new transaction open: the model as committed.
  std::map<int32_t, TzvRefNr> CommitSteps(int32_t aCount, int32_t aStep) {
    for (int32_t v = 1; v <= aCount; ++v) Add(aStep * v);
    fTrans->Commit();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
    return fModel;
  }
  // Every value of aFrom .. aTo (every aStep) is found on aPath in aTrans as aModel has it (or not at all), and the
  // key count is the model's.
  void ExpectModel(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, const std::map<int32_t, TzvRefNr>& aModel,
                   int32_t aFrom, int32_t aTo, int32_t aStep) {
    for (int32_t v = aFrom; v <= aTo; v += aStep)
      EXPECT_EQ(aModel.count(v) != 0 ? aModel.at(v) : 0, LookUp(aTrans, aPath, v)) << v;
    uint32_t count = 0;
    Index()->GetKeyCount(aTrans, count);
    EXPECT_EQ(aModel.size(), count);
  }
  // The RefNr a one-entry lookup of the whole key of value aValue finds on aPath in aTrans (0: none).
  TzvRefNr LookUp(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, int32_t aValue) {
    const TzvRangeInfo bound = Bound(aValue, false, 0);
    bool found = false;
    EXPECT_TRUE(Index()->FindOneEntry(aTrans, aPath, bound, bound, found));
    return found ? aPath->RefNr : 0;
  }
  // The tree's height as aTrans sees it: -1 empty, 0 a root leaf.
  int32_t Height(TzvBaseTransaction* aTrans) {
    const uint32_t root = fIndices->ReadIndexRoot(aTrans, Index());
    if (root == 0xFFFFFFFFu) return -1;
    int32_t levels = 0;
    std::vector<uint8_t> node = zvReadBlockCopy(fH.BM.get(), fFile, aTrans, root);
    while (!zvIsLeafNode(node.data())) {
      node = zvReadBlockCopy(fH.BM.get(), fFile, aTrans,
                             static_cast<TzvBlockNumber>(zvChildPointer(node.data(), Index()->Layout(), 0)));
      ++levels;
    }
    return levels;
  }
  // A record of value aValue whose second field starts with the byte aTag, with its key inserted; its RefNr and key.
  std::pair<TzvRefNr, PzvKeyBuffer> AddTagged(int32_t aValue, int32_t aTag) {
    std::vector<uint8_t> r = Record(aValue);
    std::vector<uint8_t> bytes(200, 0);
    bytes[0] = static_cast<uint8_t>(aTag);
    fDict.FieldsDescriptor()->SetRecordField(1, r.data(), bytes.data());
    TzvRefNr ref = 0;
    fRecords->AddRecord(fTrans.get(), ref, r.data());
    PzvKeyBuffer key = Index()->KeyEngine()->AllocKey();
    fKeys.push_back(key);
    EXPECT_EQ(0, Index()->KeyEngine()->BuildKey(r.data(), key, 0, true));
    EXPECT_TRUE(Index()->InsertKey(fTrans.get(), key, ref, 0, nullptr));
    return {ref, key};
  }
  // Values 0, 2, .. 2 (aCount - 1).
  void Fill(int32_t aCount) {
    for (int32_t v = 0; v < aCount; ++v) Add(2 * v);
  }
  // A bound on A alone (aFields 1) or on the whole key.
  TzvRangeInfo Bound(int32_t aValue, bool aExclusive, int32_t aFields = 1) {
    TzvRangeInfo b;
    b.riKey = Key(aValue);
    b.riFieldCount = aFields;
    b.riExclusive = aExclusive;
    b.riValid = true;
    return b;
  }
  int32_t ValueOf(const void* aRecord) {
    int32_t v = 0;
    bool isNull = false;
    fDict.FieldsDescriptor()->GetRecordField(0, aRecord, isNull, &v);
    return v;
  }
  TPath Path() { return TPath(Index()->CreateIndexPath()); }
  // aGot stands where aWanted stands: its position and, on an entry, its RefNr, leaf, slot, change counter, LSN and
  // key.
  void ExpectSamePlace(const TzvBaseIndexPath* aWanted, const TzvBaseIndexPath* aGot) {
    const auto& want = *static_cast<const TzvStaticKeyBstarTreeIndexPath*>(aWanted);
    const auto& got = *static_cast<const TzvStaticKeyBstarTreeIndexPath*>(aGot);
    EXPECT_EQ(want.Position, got.Position);
    if (want.Position != P::ippOnKey || got.Position != P::ippOnKey) return;
    EXPECT_EQ(want.RefNr, got.RefNr);
    EXPECT_EQ(want.Page, got.Page);
    EXPECT_EQ(want.Item, got.Item);
    EXPECT_EQ(want.Counter, got.Counter);
    EXPECT_EQ(want.LSN, got.LSN);
    EXPECT_TRUE(got.KeyValid);
    EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(got.Key, want.Key));
  }
  // The model's RefNrs with values in [aLow, aHigh] (bounds optional), in walk order.
  std::vector<TzvRefNr> Expected(std::optional<int32_t> aLow, bool aLowExcl, std::optional<int32_t> aHigh,
                                 bool aHighExcl, bool aBackward) {
    std::vector<TzvRefNr> out;
    for (const auto& [v, r] : fModel) {
      if (aLow && (v < *aLow || (aLowExcl && v == *aLow))) continue;
      if (aHigh && (v > *aHigh || (aHighExcl && v == *aHigh))) continue;
      out.push_back(r);
    }
    if (aBackward) std::reverse(out.begin(), out.end());
    return out;
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvBaseRecordEngine> fRecords;
  TIndices fIndices;
  std::unique_ptr<TzvTestTransaction> fTrans;
  std::vector<PzvKeyBuffer> fKeys;
  std::map<int32_t, TzvRefNr> fModel;
};

TEST_F(StaticKeyWalkTest, RangesInBothDirectionsMatchTheModel) {
  Fill(60); // values 0 .. 118, several leaves
  struct Case {
    const char* What;
    std::optional<int32_t> Low;
    bool LowExcl;
    std::optional<int32_t> High;
    bool HighExcl;
  };
  const Case cases[] = {
      {"whole index", {}, false, {}, false},
      {"from a key", 20, false, {}, false},
      {"after a key", 20, true, {}, false},
      {"from between keys", 21, false, {}, false},
      {"up to a key", {}, false, 50, false},
      {"below a key", {}, false, 50, true},
      {"both bounds", 13, false, 77, true},
      {"both bounds exclusive on keys", 10, true, 90, true},
      {"one entry", 40, false, 40, false},
      {"empty: exclusive on one key", 40, true, 40, false},
      {"end below every key", {}, false, -5, false},
      {"start beyond the last key", 200, false, {}, false},
      {"start after the end", 60, false, 30, false},
  };
  for (const Case& c : cases) {
    for (const bool backward : {false, true}) {
      SCOPED_TRACE(std::string(c.What) + (backward ? ", backward" : ", forward"));
      std::optional<TzvRangeInfo> low, high;
      if (c.Low) low = Bound(*c.Low, c.LowExcl);
      if (c.High) high = Bound(*c.High, c.HighExcl);
      const std::vector<TzvRefNr> expected = Expected(c.Low, c.LowExcl, c.High, c.HighExcl, backward);
      // Through the key iterator, the record iterator with the engine's buffer, and one reading into ours.
      for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        TPath path = Path();
        std::vector<TzvRefNr> seen;
        TzvKeyIterator keys;
        TzvRecordIterator records;
        if (mode == 0)
          keys = [&](void*, TzvRefNr aRefNr, PzvKeyBuffer) {
            seen.push_back(aRefNr);
            return TzvKeyIteratorResult::kirContinue;
          };
        else
          records = [&](void*, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
            EXPECT_EQ(fModel.at(ValueOf(aRecord)), aRefNr);
            seen.push_back(aRefNr);
            return TzvRecordIteratorResult::rirContinue;
          };
        std::vector<uint8_t> buffer(static_cast<size_t>(fRecords->RecordLength()) + 8);
        PzvRecordBuffer data = buffer.data();
        PzvRecordBuffer* dataRef = mode == 2 ? &data : nullptr;
        const TzvRangeInfo* start = low ? &*low : nullptr;
        const TzvRangeInfo* end = high ? &*high : nullptr;
        if (backward)
          Index()->IterateBackward(fTrans.get(), path.get(), dataRef, keys, records, nullptr, start, end, nullptr,
                                   nullptr, false);
        else
          Index()->Iterate(fTrans.get(), path.get(), dataRef, keys, records, nullptr, start, end, nullptr, nullptr,
                           false);
        EXPECT_EQ(expected, seen);
        EXPECT_EQ(backward ? P::ippBof : P::ippEof, path->Position);
      }
    }
  }
}

// A bound naming every field of the unique key (a field count of 2, or 0 for the whole key) finds the one entry as
// a bound on A alone does (B is the same in every record here): the searches of every action answer alike and put
// the path on the same entry, and a walk of one such value meets exactly its entry (or none), stops on it when asked
// and otherwise ends at the far end. Values before, between, on and after the keys, at leaf edges included.
TEST_F(StaticKeyWalkTest, WholeKeyBoundsOfAUniqueIndexMeetTheirOneEntry) {
  Fill(60); // values 0 .. 118, several leaves
  const A actions[] = {A::skaEqualFirst,      A::skaEqualLast, A::skaAnyEqual,      A::skaGreaterEqual,
                       A::skaGreater,         A::skaSmallerEqual, A::skaSmaller,    A::skaAnyGreaterEqual,
                       A::skaAnyGreater,      A::skaAnySmallerEqual, A::skaAnySmaller};
  for (int32_t value = -1; value <= 121; ++value) {
    SCOPED_TRACE(value);
    for (const A action : actions) {
      SCOPED_TRACE(static_cast<int>(action));
      std::optional<bool> answer;
      TzvRefNr refNr = 0;
      P position = P::ippUnknown;
      for (const int32_t fields : {1, 0, 2}) {
        TPath path = Path();
        const bool found = Index()->FindKey(fTrans.get(), Key(value), fields, 0, 0, path.get(), action, nullptr);
        if (!answer) {
          answer = found;
          refNr = path->IsOnKey() ? path->RefNr : 0;
          position = path->Position;
          continue;
        }
        EXPECT_EQ(*answer, found) << fields << " fields";
        EXPECT_EQ(position, path->Position) << fields << " fields";
        if (path->IsOnKey()) {
          EXPECT_EQ(refNr, path->RefNr) << fields << " fields";
        }
      }
    }
    const bool present = fModel.count(value) != 0;
    for (const int32_t fields : {0, 2}) {
      for (const bool backward : {false, true}) {
        for (const bool stop : {false, true}) {
          SCOPED_TRACE(std::to_string(fields) + " fields" + (backward ? ", backward" : ", forward") +
                       (stop ? ", stopping" : ""));
          const TzvRangeInfo bound = Bound(value, false, fields);
          TPath path = Path();
          std::vector<TzvRefNr> seen;
          const TzvKeyIterator keys = [&](void*, TzvRefNr aRefNr, PzvKeyBuffer) {
            seen.push_back(aRefNr);
            return stop ? TzvKeyIteratorResult::kirStop : TzvKeyIteratorResult::kirContinue;
          };
          if (backward)
            Index()->IterateBackward(fTrans.get(), path.get(), nullptr, keys, nullptr, nullptr, &bound, &bound,
                                     nullptr, nullptr, false);
          else
            Index()->Iterate(fTrans.get(), path.get(), nullptr, keys, nullptr, nullptr, &bound, &bound, nullptr,
                             nullptr, false);
          EXPECT_EQ(Expected(value, false, value, false, backward), seen);
          if (present && stop) {
            ASSERT_TRUE(path->IsOnKey());
            EXPECT_EQ(fModel.at(value), path->RefNr);
            EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(path->Key, Key(value)));
          } else {
            EXPECT_EQ(backward ? P::ippBof : P::ippEof, path->Position);
          }
        }
      }
    }
  }
}

// A range that can hold one entry only (both bounds inclusive and equal in every field of the unique key) is looked
// up without the walk's frame (FindOneEntry): it must place the path exactly where a walk stopped on that entry
// places it (RefNr, key, leaf, slot, change counter, LSN), leave it at the end where there is none, on a fresh path
// and on one kept across lookups, before and after entries go and come (in this and another transaction); every
// other range is refused untouched and left to the walk.
TEST_F(StaticKeyWalkTest, OneEntryLookupsPlaceThePathAsAWalkStoppedOnTheEntry) {
  Fill(60); // values 0 .. 118, several leaves
  using TSK = TzvStaticKeyBstarTreeIndexPath;
  TPath kept = Path();
  const auto check = [&](int32_t aValue, TzvBaseTransaction* aTrans) -> std::vector<TzvRefNr> {
    SCOPED_TRACE(aValue);
    // Both bounds of the whole key, by its field count or as 0 (the whole key), each with a key of its own.
    const int32_t fields = aValue % 3 == 0 ? 0 : 2;
    const TzvRangeInfo bound = Bound(aValue, false, fields), end = Bound(aValue, false, fields);
    TPath walked = Path();
    std::vector<TzvRefNr> seen;
    Index()->Iterate(
        aTrans, walked.get(), nullptr,
        [&](void*, TzvRefNr aRefNr, PzvKeyBuffer) {
          seen.push_back(aRefNr);
          return TzvKeyIteratorResult::kirStop;
        },
        nullptr, nullptr, &bound, &bound, nullptr, nullptr, false);
    for (TzvBaseIndexPath* path : {Path().release(), kept.get()}) {
      TPath owned(path == kept.get() ? nullptr : path);
      bool found = !seen.empty();
      EXPECT_TRUE(Index()->FindOneEntry(aTrans, path, bound, end, found));
      EXPECT_EQ(!seen.empty(), found);
      if (!found || seen.empty()) {
        EXPECT_EQ(P::ippEof, path->Position);
        continue;
      }
      const auto& a = *static_cast<TSK*>(path);
      const auto& b = *static_cast<TSK*>(walked.get());
      EXPECT_EQ(P::ippOnKey, a.Position);
      EXPECT_EQ(seen.front(), a.RefNr);
      EXPECT_EQ(b.Page, a.Page);
      EXPECT_EQ(b.Item, a.Item);
      EXPECT_EQ(b.Counter, a.Counter);
      EXPECT_EQ(b.LSN, a.LSN);
      EXPECT_FALSE(a.Deleted);
      EXPECT_TRUE(a.KeyValid);
      if (a.KeyValid) {
        EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(a.Key, b.Key));
      }
    }
    return seen;
  };
  const auto expected = [&](int32_t aValue) {
    return fModel.count(aValue) != 0 ? std::vector<TzvRefNr>{fModel.at(aValue)} : std::vector<TzvRefNr>{};
  };
  for (int32_t v = -1; v <= 121; ++v) EXPECT_EQ(expected(v), check(v, fTrans.get()));
  for (int32_t i = 0; i < 80; ++i) EXPECT_EQ(expected((i * 37) % 125 - 2), check((i * 37) % 125 - 2, fTrans.get()));
  {
    SCOPED_TRACE("entries deleted and added in this transaction, among lookups");
    for (int32_t v = 10; v < 50; v += 4) {
      ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(v), fModel.at(v), 0, nullptr));
      fModel.erase(v);
      Add(v + 1);
      for (const int32_t probe : {v - 2, v, v + 1, v + 2}) EXPECT_EQ(expected(probe), check(probe, fTrans.get()));
    }
  }
  {
    SCOPED_TRACE("another transaction's commit between lookups");
    fTrans->Commit();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
    EXPECT_EQ(expected(61), check(61, fTrans.get()));
    {
      TzvTestTransaction other(fH.BM.get());
      std::vector<uint8_t> r = Record(61);
      TzvRefNr ref = 0;
      fRecords->AddRecord(&other, ref, r.data());
      ASSERT_TRUE(Index()->InsertKey(&other, Key(61), ref, 0, nullptr));
      ASSERT_TRUE(Index()->DeleteKey(&other, Key(60), fModel.at(60), 0, nullptr));
      other.Commit();
      fModel[61] = ref;
      fModel.erase(60);
    }
    fTrans->Commit();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
    for (const int32_t probe : {59, 60, 61, 62}) EXPECT_EQ(expected(probe), check(probe, fTrans.get()));
  }
  {
    SCOPED_TRACE("ranges that may hold more entries, or none by their bounds, are left to the walk");
    struct Case {
      const char* What;
      TzvRangeInfo Start, End;
    };
    TzvRangeInfo unset = Bound(20, false, 2);
    unset.riValid = false;
    TzvRangeInfo partial = Bound(20, false, 2);
    partial.riPartitial = 2;
    const Case cases[] = {
        {"a leading field of two", Bound(20, false, 1), Bound(20, false, 1)},
        {"start exclusive", Bound(20, true, 2), Bound(20, false, 2)},
        {"end exclusive", Bound(20, false, 2), Bound(20, true, 2)},
        {"two values", Bound(20, false, 2), Bound(22, false, 2)},
        {"fields differ", Bound(20, false, 2), Bound(20, false, 1)},
        {"open start", unset, Bound(20, false, 2)},
        {"a partial bound", partial, partial},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.What);
      TPath path = Path();
      path->SetToBof();
      bool found = true;
      EXPECT_FALSE(Index()->FindOneEntry(fTrans.get(), path.get(), c.Start, c.End, found));
      EXPECT_FALSE(found);
      EXPECT_EQ(P::ippBof, path->Position);
    }
  }
}

// A forward walk of such a range that reads records (a point select by the whole key) visits its entry without the
// walk's frame (IterateOneEntry, and VisitOneRecord with a plain function where no key iterator is asked for): each
// way of asking (records lent or read into a buffer, a record filter, a key iterator that goes on, skips or stops, a
// record iterator that stops or raises) must see the same entries and records under the transaction's level lock,
// and leave the path where the walk leaves it; other ranges are refused untouched.
TEST_F(StaticKeyWalkTest, OneEntryWalksVisitTheRecordAsTheWalkDoes) {
  Fill(60); // values 0 .. 118, several leaves
  using KR = TzvKeyIteratorResult;
  using RR = TzvRecordIteratorResult;
  struct Case {
    const char* What;
    bool IntoBuffer;
    bool Filtered;        // a record filter that takes values divisible by 4
    std::optional<KR> Key; // a key iterator answering so
    RR Record;
    bool Raise;           // the record iterator raises
  };
  const Case cases[] = {
      {"records lent", false, false, {}, RR::rirContinue, false},
      {"records lent, the iterator stops", false, false, {}, RR::rirStop, false},
      {"records into a buffer", true, false, {}, RR::rirContinue, false},
      {"records into a buffer, the iterator stops", true, false, {}, RR::rirStop, false},
      {"a record filter, lent", false, true, {}, RR::rirContinue, false},
      {"a record filter, into a buffer", true, true, {}, RR::rirStop, false},
      {"a key iterator that goes on", false, false, KR::kirContinue, RR::rirContinue, false},
      {"a key iterator that skips the record", false, false, KR::kirSkipKey, RR::rirStop, false},
      {"a key iterator that stops", true, false, KR::kirStop, RR::rirContinue, false},
      {"the record iterator raises", false, false, {}, RR::rirContinue, true},
  };
  TPredicateFilter filter([&](const void* aRecord) { return ValueOf(aRecord) % 4 == 0; });
  struct TSeen {
    std::vector<std::pair<TzvRefNr, int32_t>> Records;
    std::vector<TzvRefNr> Keys;
    bool Raised = false;
  };
  enum class TWay { wWalk, wOneEntry, wPlain };
  const auto visit = [&](const Case& c, TWay aWay, TzvBaseIndexPath* aPath, const TzvRangeInfo& aBound, TSeen& aSeen) {
    std::vector<uint8_t> buffer(static_cast<size_t>(fRecords->RecordLength()) + 8);
    PzvRecordBuffer target = buffer.data();
    const TzvKeyIterator keys = [&](void*, TzvRefNr aRefNr, PzvKeyBuffer) {
      aSeen.Keys.push_back(aRefNr);
      return *c.Key;
    };
    const TzvRecordIterator records = [&](void*, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
      EXPECT_TRUE(fTrans->IsLocked());
      EXPECT_TRUE(!c.IntoBuffer || aRecord == buffer.data());
      aSeen.Records.emplace_back(aRefNr, ValueOf(aRecord));
      if (c.Raise) throw EzvBaseException(zvrcInvalidParameter, u"raised by the test");
      return c.Record;
    };
    try {
      if (aWay == TWay::wPlain) {
        const TzvRecordVisit plain = [](void* aTarget, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
          return (*static_cast<const TzvRecordIterator*>(aTarget))(nullptr, aRefNr, aRecord);
        };
        EXPECT_TRUE(Index()->VisitOneRecord(fTrans.get(), aPath, c.IntoBuffer ? &target : nullptr, plain,
                                            const_cast<TzvRecordIterator*>(&records), aBound, aBound,
                                            c.Filtered ? &filter : nullptr));
      } else if (aWay == TWay::wOneEntry) {
        EXPECT_TRUE(Index()->IterateOneEntry(fTrans.get(), aPath, c.IntoBuffer ? &target : nullptr,
                                             c.Key ? keys : TzvKeyIterator(), records, nullptr, aBound, aBound,
                                             c.Filtered ? &filter : nullptr));
      } else {
        Index()->Iterate(fTrans.get(), aPath, c.IntoBuffer ? &target : nullptr, c.Key ? keys : TzvKeyIterator(),
                         records, nullptr, &aBound, &aBound, c.Filtered ? &filter : nullptr, nullptr, false);
      }
    } catch (const EzvBaseException&) {
      aSeen.Raised = true;
    }
    EXPECT_FALSE(fTrans->IsLocked());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (const int32_t value : {0, 2, 36, 37, 118, 119, -3}) {
      SCOPED_TRACE(value);
      const TzvRangeInfo bound = Bound(value, false, value % 3 == 0 ? 0 : 2);
      TPath walked = Path(), looked = Path();
      TSeen byWalk, byLookup;
      visit(c, TWay::wWalk, walked.get(), bound, byWalk);
      visit(c, TWay::wOneEntry, looked.get(), bound, byLookup);
      EXPECT_EQ(byWalk.Records, byLookup.Records);
      EXPECT_EQ(byWalk.Keys, byLookup.Keys);
      EXPECT_EQ(byWalk.Raised, byLookup.Raised);
      const bool present = fModel.count(value) != 0;
      EXPECT_EQ(present && !(c.Filtered && value % 4 != 0) && c.Key.value_or(KR::kirContinue) == KR::kirContinue,
                !byLookup.Records.empty());
      ExpectSamePlace(walked.get(), looked.get());
      if (!c.Key) {
        SCOPED_TRACE("plain function");
        TPath visited = Path();
        TSeen byVisit;
        visit(c, TWay::wPlain, visited.get(), bound, byVisit);
        EXPECT_EQ(byWalk.Records, byVisit.Records);
        EXPECT_EQ(byWalk.Raised, byVisit.Raised);
        ExpectSamePlace(walked.get(), visited.get());
      }
    }
  }
  {
    SCOPED_TRACE("ranges that may hold more entries are left to the walk");
    TzvRangeInfo low = Bound(20, false, 2), high = Bound(22, false, 2), leading = Bound(20, false, 1);
    TPath path = Path();
    path->SetToBof();
    const TzvRecordIterator records = [](void*, TzvRefNr, PzvRecordBuffer) {
      ADD_FAILURE() << "a refused range visits nothing";
      return RR::rirContinue;
    };
    EXPECT_FALSE(Index()->IterateOneEntry(fTrans.get(), path.get(), nullptr, TzvKeyIterator(), records, nullptr, low,
                                          high, nullptr));
    EXPECT_FALSE(Index()->IterateOneEntry(fTrans.get(), path.get(), nullptr, TzvKeyIterator(), records, nullptr,
                                          leading, leading, nullptr));
    const TzvRecordVisit refused = [](void*, TzvRefNr, PzvRecordBuffer) {
      ADD_FAILURE() << "a refused range visits nothing";
      return RR::rirContinue;
    };
    EXPECT_FALSE(Index()->VisitOneRecord(fTrans.get(), path.get(), nullptr, refused, nullptr, low, high, nullptr));
    EXPECT_FALSE(
        Index()->VisitOneRecord(fTrans.get(), path.get(), nullptr, refused, nullptr, leading, leading, nullptr));
    EXPECT_EQ(P::ippBof, path->Position);
  }
}

// A range of one key value (an equality on A) ends at the first key past the value instead of at a located last
// entry: every duplicate of the value is met, across leaves, in both directions, with filters, stops and kept
// positions, and a value that is not there meets nothing.
TEST_F(StaticKeyWalkTest, OneValueRangesMeetEveryDuplicateAcrossLeaves) {
  // (A, B) in key order: values 5, 15, 25, 35 once; 10, 20, 30 with 25 entries each (B's first byte 0 .. 24).
  std::vector<std::pair<int32_t, int32_t>> entries;
  for (int32_t v = 5; v <= 35; v += 5)
    for (int32_t b = 0; b < (v % 10 == 0 ? 25 : 1); ++b) entries.emplace_back(v, b);
  std::map<std::pair<int32_t, int32_t>, TzvRefNr> refs;
  std::vector<PzvKeyBuffer> oddTwenty; // the keys of (20, odd B)
  for (const auto& [v, b] : entries) {
    const auto [ref, key] = AddTagged(v, b);
    refs[{v, b}] = ref;
    if (v == 20 && b % 2 == 1) oddTwenty.push_back(key);
  }
  const auto expected = [&](int32_t aValue, bool aBackward, const std::function<bool(int32_t)>& aKeep) {
    std::vector<TzvRefNr> out;
    for (const auto& [k, r] : refs)
      if (k.first == aValue && aKeep(k.second)) out.push_back(r);
    if (aBackward) std::reverse(out.begin(), out.end());
    return out;
  };
  const auto all = [](int32_t) { return true; };
  const auto walk = [&](TzvBaseIndexPath* aPath, const TzvRangeInfo& aBound, bool aBackward,
                        TzvBaseFilterEngine* aKeyFilter, size_t aStopAfter, bool aKeep) {
    std::vector<TzvRefNr> seen;
    const TzvRecordIterator records = [&](void*, TzvRefNr aRefNr, PzvRecordBuffer) {
      seen.push_back(aRefNr);
      return seen.size() == aStopAfter ? TzvRecordIteratorResult::rirStop : TzvRecordIteratorResult::rirContinue;
    };
    if (aBackward)
      Index()->IterateBackward(fTrans.get(), aPath, nullptr, nullptr, records, nullptr, &aBound, &aBound, nullptr,
                               aKeyFilter, aKeep);
    else
      Index()->Iterate(fTrans.get(), aPath, nullptr, nullptr, records, nullptr, &aBound, &aBound, nullptr, aKeyFilter,
                       aKeep);
    return seen;
  };
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    for (const int32_t value : {5, 10, 15, 20, 30, 35, -1, 12, 100}) {
      SCOPED_TRACE(value);
      const TzvRangeInfo bound = Bound(value, false);
      TPath path = Path();
      EXPECT_EQ(expected(value, backward, all), walk(path.get(), bound, backward, nullptr, 0, false));
      EXPECT_EQ(backward ? P::ippBof : P::ippEof, path->Position);
    }
    {
      SCOPED_TRACE("a key filter passing even B only");
      std::unique_ptr<TPredicateFilter, FreeObject> evenB(new TPredicateFilter([&](const void* aKey) {
        for (PzvKeyBuffer odd : oddTwenty)
          if (Index()->KeyEngine()->CompareKey(aKey, odd) == 0) return false;
        return true;
      }));
      const TzvRangeInfo bound = Bound(20, false);
      TPath path = Path();
      EXPECT_EQ(expected(20, backward, [](int32_t aB) { return aB % 2 == 0; }),
                walk(path.get(), bound, backward, evenB.get(), 0, false));
    }
    {
      SCOPED_TRACE("stopped on the tenth duplicate, then continued from the kept position");
      const TzvRangeInfo bound = Bound(20, false);
      TPath path = Path();
      std::vector<TzvRefNr> seen = walk(path.get(), bound, backward, nullptr, 10, false);
      ASSERT_EQ(10u, seen.size());
      EXPECT_TRUE(path->IsOnKey());
      const std::vector<TzvRefNr> rest = walk(path.get(), bound, backward, nullptr, 0, true);
      seen.insert(seen.end(), rest.begin(), rest.end());
      EXPECT_EQ(expected(20, backward, all), seen);
      EXPECT_EQ(backward ? P::ippBof : P::ippEof, path->Position);
    }
  }
  {
    SCOPED_TRACE("both bounds on the whole key: the one entry");
    const TzvRangeInfo bound = Bound(15, false, 2);
    TPath path = Path();
    EXPECT_EQ(expected(15, false, all), walk(path.get(), bound, false, nullptr, 0, false));
  }
}

// A forward walk of one key value from no kept position (a probe by key) takes a frame of its own; a key filter that
// passes every entry sends the same walk the general way. Both must meet the same entries and records, call the
// iterators alike (the level lock held) and leave the path alike: on a stop, a skip, a record filter, a raise, over a
// run of equal values across leaves and on values that are absent, below the first entry or past the last one.
TEST_F(StaticKeyWalkTest, ProbesByKeyVisitAsTheGeneralWalkDoes) {
  // (A, B's first byte): 10, 20 and 30 with 25 entries each, 5 .. 35 by fives once, so runs cross leaves.
  for (int32_t v = 5; v <= 35; v += 5)
    for (int32_t b = 0; b < (v % 10 == 0 ? 25 : 1); ++b)
      AddTagged(v, b);
  using TSK = TzvStaticKeyBstarTreeIndexPath;
  using KR = TzvKeyIteratorResult;
  using RR = TzvRecordIteratorResult;
  struct Case {
    const char* What;
    bool IntoBuffer;
    bool Filtered;         // a record filter that takes even B
    std::optional<KR> Key; // the key iterator's answer (kirStop: on the seventh entry)
    bool SkipOdd;          // the key iterator skips entries of odd B
    size_t StopAfter;      // the record iterator stops on its n-th record (0: never)
    size_t RaiseAfter;     // the record iterator raises on its n-th record (0: never)
  };
  const Case cases[] = {
      {"records lent", false, false, {}, false, 0, 0},
      {"records into a buffer", true, false, {}, false, 0, 0},
      {"the record iterator stops on the first", false, false, {}, false, 1, 0},
      {"the record iterator stops on the twelfth, into a buffer", true, false, {}, false, 12, 0},
      {"a record filter", false, true, {}, false, 0, 0},
      {"a record filter and a stop", true, true, {}, false, 5, 0},
      {"a key iterator that goes on", false, false, KR::kirContinue, false, 0, 0},
      {"a key iterator that skips odd entries", false, false, KR::kirContinue, true, 0, 0},
      {"a key iterator that stops", true, false, KR::kirStop, false, 0, 0},
      {"the record iterator raises on the first", false, false, {}, false, 0, 1},
      {"the record iterator raises on the ninth", true, false, {}, false, 0, 9},
  };
  const auto tagOf = [&](const void* aRecord) {
    std::vector<uint8_t> b(200, 0);
    bool isNull = false;
    fDict.FieldsDescriptor()->GetRecordField(1, aRecord, isNull, b.data());
    return static_cast<int32_t>(b[0]);
  };
  TPredicateFilter evenB([&](const void* aRecord) { return tagOf(aRecord) % 2 == 0; });
  std::unique_ptr<TPredicateFilter, FreeObject> everyKey(new TPredicateFilter([](const void*) { return true; }));
  struct TSeen {
    std::vector<std::pair<TzvRefNr, int32_t>> Records;
    std::vector<TzvRefNr> Keys;
    // Where the path stood at each call: leaf, slot, change counter and LSN (an iterator may note the entry).
    std::vector<std::tuple<TzvBlockNumber, int32_t, int64_t, TzvLSN>> Places;
    bool Raised = false;
  };
  const auto walk = [&](const Case& c, TzvBaseFilterEngine* aKeyFilter, TzvBaseIndexPath* aPath,
                        const TzvRangeInfo& aBound, TSeen& aSeen) {
    std::vector<uint8_t> buffer(static_cast<size_t>(fRecords->RecordLength()) + 8);
    PzvRecordBuffer target = buffer.data();
    const TzvKeyIterator keys = [&](void*, TzvRefNr aRefNr, PzvKeyBuffer aKey) {
      EXPECT_TRUE(fTrans->IsLocked());
      const auto& on = *static_cast<TSK*>(aPath);
      EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(aKey, on.Key));
      aSeen.Places.emplace_back(on.Page, on.Item, on.Counter, on.LSN);
      aSeen.Keys.push_back(aRefNr);
      if (*c.Key == KR::kirStop && aSeen.Keys.size() == 7) return KR::kirStop;
      if (c.SkipOdd && aSeen.Keys.size() % 2 == 0) return KR::kirSkipKey;
      return KR::kirContinue;
    };
    const TzvRecordIterator records = [&](void*, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
      EXPECT_TRUE(fTrans->IsLocked());
      EXPECT_TRUE(!c.IntoBuffer || aRecord == buffer.data());
      EXPECT_EQ(aRefNr, aPath->RefNr);
      EXPECT_TRUE(aPath->IsOnKey());
      const auto& on = *static_cast<TSK*>(aPath);
      aSeen.Places.emplace_back(on.Page, on.Item, on.Counter, on.LSN);
      aSeen.Records.emplace_back(aRefNr, ValueOf(aRecord) * 1000 + tagOf(aRecord));
      if (aSeen.Records.size() == c.RaiseAfter) throw EzvBaseException(zvrcInvalidParameter, u"raised by the test");
      return aSeen.Records.size() == c.StopAfter ? RR::rirStop : RR::rirContinue;
    };
    try {
      Index()->Iterate(fTrans.get(), aPath, c.IntoBuffer ? &target : nullptr, c.Key ? keys : TzvKeyIterator(), records,
                       nullptr, &aBound, &aBound, c.Filtered ? &evenB : nullptr, aKeyFilter, false);
    } catch (const EzvBaseException&) {
      aSeen.Raised = true;
    }
    EXPECT_FALSE(fTrans->IsLocked());
  };
  // One path per side kept over all probes, as a correlated query keeps its inner table's.
  TPath probed = Path(), general = Path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (const int32_t fields : {1, 2}) {
      for (const int32_t value : {20, 10, 15, 30, 35, 12, 4, 36, 100, 20}) {
        SCOPED_TRACE(std::to_string(value) + (fields == 1 ? " on A" : " on (A, B)"));
        const TzvRangeInfo bound = Bound(value, false, fields);
        TSeen byProbe, byWalk;
        walk(c, nullptr, probed.get(), bound, byProbe);
        walk(c, everyKey.get(), general.get(), bound, byWalk);
        EXPECT_EQ(byWalk.Records, byProbe.Records);
        EXPECT_EQ(byWalk.Keys, byProbe.Keys);
        EXPECT_EQ(byWalk.Places, byProbe.Places);
        EXPECT_EQ(byWalk.Raised, byProbe.Raised);
        ExpectSamePlace(general.get(), probed.get());
      }
    }
  }
  {
    SCOPED_TRACE("a stopped probe's path goes on from its entry as the general walk's does");
    const TzvRangeInfo bound = Bound(20, false);
    const Case c{"stop", false, false, {}, false, 10, 0};
    TSeen first;
    walk(c, nullptr, probed.get(), bound, first);
    ASSERT_EQ(10u, first.Records.size());
    std::vector<TzvRefNr> seen;
    Index()->Iterate(
        fTrans.get(), probed.get(), nullptr, nullptr,
        [&](void*, TzvRefNr aRefNr, PzvRecordBuffer) {
          seen.push_back(aRefNr);
          return RR::rirContinue;
        },
        nullptr, &bound, &bound, nullptr, nullptr, true);
    EXPECT_EQ(15u, seen.size());
    EXPECT_EQ(P::ippEof, probed->Position);
  }
}

TEST_F(StaticKeyWalkTest, IteratorsStopSkipAndFilter) {
  Fill(40);
  TPath path = Path();
  {
    SCOPED_TRACE("stop on the third entry");
    int calls = 0;
    Index()->Iterate(
        fTrans.get(), path.get(), nullptr,
        [&](void*, TzvRefNr, PzvKeyBuffer) {
          return ++calls == 3 ? TzvKeyIteratorResult::kirStop : TzvKeyIteratorResult::kirContinue;
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_TRUE(path->IsOnKey());
    EXPECT_EQ(fModel.at(4), path->RefNr);
    EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(Key(4), path->Key));
  }
  {
    SCOPED_TRACE("skipped keys and a record filter");
    // Keys whose A is a multiple of 4 are skipped; records whose A is a multiple of 3 pass the filter.
    std::unique_ptr<TPredicateFilter, FreeObject> filter(
        new TPredicateFilter([&](const void* aRecord) { return ValueOf(aRecord) % 3 == 0; }));
    std::vector<int32_t> seen;
    int keysSeen = 0;
    Index()->IterateBackward(
        fTrans.get(), path.get(), nullptr,
        [&](void*, TzvRefNr aRefNr, PzvKeyBuffer) {
          ++keysSeen;
          for (const auto& [v, r] : fModel)
            if (r == aRefNr) return v % 4 == 0 ? TzvKeyIteratorResult::kirSkipKey : TzvKeyIteratorResult::kirContinue;
          return TzvKeyIteratorResult::kirContinue;
        },
        [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
          seen.push_back(ValueOf(aRecord));
          return TzvRecordIteratorResult::rirContinue;
        },
        nullptr, nullptr, nullptr, filter.get(), nullptr, false);
    std::vector<int32_t> expected;
    for (auto it = fModel.rbegin(); it != fModel.rend(); ++it)
      if (it->first % 4 != 0 && it->first % 3 == 0) expected.push_back(it->first);
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(40, keysSeen);
    EXPECT_EQ(P::ippBof, path->Position);
  }
  {
    SCOPED_TRACE("a key filter and a record stop");
    std::unique_ptr<TPredicateFilter, FreeObject> keyFilter(new TPredicateFilter([&](const void* aKey) {
      return Index()->KeyEngine()->CompareKey(aKey, Key(30), 1, 0) >= 0;
    }));
    std::vector<int32_t> seen;
    Index()->Iterate(
        fTrans.get(), path.get(), nullptr, nullptr,
        [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
          seen.push_back(ValueOf(aRecord));
          return seen.size() == 2 ? TzvRecordIteratorResult::rirStop : TzvRecordIteratorResult::rirContinue;
        },
        nullptr, nullptr, nullptr, nullptr, keyFilter.get(), false);
    EXPECT_EQ((std::vector<int32_t>{30, 32}), seen);
    EXPECT_TRUE(path->IsOnKey());
    EXPECT_EQ(fModel.at(32), path->RefNr);
  }
}

TEST_F(StaticKeyWalkTest, KeptPositionsContinueFromWhereThePathStands) {
  Fill(30); // 0 .. 58
  struct Case {
    const char* What;
    std::function<void(TzvBaseIndexPath*)> Place;
    bool Backward;
    std::vector<int32_t> Expected; // first values met (at most four)
    P End;
  };
  const auto onKey = [&](int32_t v) {
    return [this, v](TzvBaseIndexPath* aPath) {
      ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(v), 0, 0, 0, aPath, A::skaEqualFirst, nullptr));
    };
  };
  const auto crack = [&](int32_t v, P aKind) {
    return [this, v, aKind](TzvBaseIndexPath* aPath) {
      ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(v), 0, 0, 0, aPath, A::skaEqualFirst, nullptr));
      aPath->Position = aKind;
    };
  };
  const Case cases[] = {
      {"from BOF", [](TzvBaseIndexPath* aPath) { aPath->SetToBof(); }, false, {0, 2, 4, 6}, P::ippEof},
      {"from EOF", [](TzvBaseIndexPath* aPath) { aPath->SetToEof(); }, false, {}, P::ippEof},
      {"from EOF backward", [](TzvBaseIndexPath* aPath) { aPath->SetToEof(); }, true, {58, 56, 54, 52}, P::ippBof},
      {"from BOF backward", [](TzvBaseIndexPath* aPath) { aPath->SetToBof(); }, true, {}, P::ippBof},
      {"from a key", onKey(20), false, {22, 24, 26, 28}, P::ippEof},
      {"from a key backward", onKey(20), true, {18, 16, 14, 12}, P::ippBof},
      {"from the crack before a key", crack(20, P::ippOnCrackBefore), false, {20, 22, 24, 26}, P::ippEof},
      {"from the crack after a key, backward", crack(20, P::ippOnCrackAfter), true, {20, 18, 16, 14}, P::ippBof},
      {"from no position", [](TzvBaseIndexPath* aPath) { aPath->Clear(); }, false, {}, P::ippEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TPath path = Path();
    c.Place(path.get());
    std::vector<int32_t> seen;
    const TzvRecordIterator records = [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
      if (seen.size() < 4) seen.push_back(ValueOf(aRecord));
      return TzvRecordIteratorResult::rirContinue;
    };
    if (c.Backward)
      Index()->IterateBackward(fTrans.get(), path.get(), nullptr, nullptr, records, nullptr, nullptr, nullptr, nullptr,
                               nullptr, true);
    else
      Index()->Iterate(fTrans.get(), path.get(), nullptr, nullptr, records, nullptr, nullptr, nullptr, nullptr, nullptr,
                       true);
    EXPECT_EQ(c.Expected, seen);
    EXPECT_EQ(c.End, path->Position);
  }
  {
    SCOPED_TRACE("a kept position before the range starts at the range");
    TPath path = Path();
    onKey(4)(path.get());
    const TzvRangeInfo low = Bound(30, false), high = Bound(36, true);
    const auto walk = [&]() {
      std::vector<int32_t> seen;
      Index()->Iterate(
          fTrans.get(), path.get(), nullptr, nullptr,
          [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
            seen.push_back(ValueOf(aRecord));
            return TzvRecordIteratorResult::rirContinue;
          },
          nullptr, &low, &high, nullptr, nullptr, true);
      return seen;
    };
    EXPECT_EQ((std::vector<int32_t>{30, 32, 34}), walk());
    // Beyond the end: nothing.
    onKey(40)(path.get());
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(P::ippEof, path->Position);
  }
}

TEST_F(StaticKeyWalkTest, WalkHoldsTheLevelLockAndADeadlineEndsIt) {
  Fill(60);
  TPath path = Path();
  int calls = 0;
  Index()->Iterate(
      fTrans.get(), path.get(), nullptr,
      [&](void*, TzvRefNr, PzvKeyBuffer) {
        EXPECT_TRUE(fTrans->IsLocked());
        ++calls;
        return TzvKeyIteratorResult::kirContinue;
      },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(60, calls);
  EXPECT_FALSE(fTrans->IsLocked());

  // The request is cancelled during the first leaf: the walk ends before the next one, with 15461.
  calls = 0;
  try {
    Index()->Iterate(
        fTrans.get(), path.get(), nullptr,
        [&](void*, TzvRefNr, PzvKeyBuffer) {
          *zvGetFailedFlag() = true;
          ++calls;
          return TzvKeyIteratorResult::kirContinue;
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    ADD_FAILURE() << "no time-out";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcTimeout, e.ErrorCode());
  }
  *zvGetFailedFlag() = false;
  EXPECT_GT(calls, 0);
  EXPECT_LT(calls, 60);
  EXPECT_FALSE(fTrans->IsLocked());
  // The path stands whole on the last entry the walk reached.
  ASSERT_TRUE(path->IsOnKey());
  EXPECT_EQ(fModel.at(2 * (calls - 1)), path->RefNr);
  EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(Key(2 * (calls - 1)), path->Key));
  // Every block was released: the transaction commits.
  fTrans->Commit();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
}

// A range of one value of A (the search by key of a statement) is walked from its start and ends where the entries
// leave that value, also when the value's entries fill several leaves, lie at either end of the index or are absent.
TEST_F(StaticKeyWalkTest, OneValueRangesOverManyEntriesMatchTheModel) {
  // (A, B's first byte) -> RefNr, in key order; A = 10 and A = 30 hold many entries, added in mixed order.
  std::map<std::pair<int32_t, int32_t>, TzvRefNr> model;
  const auto add = [&](int32_t aValue, int32_t aTag) { model[{aValue, aTag}] = AddTagged(aValue, aTag).first; };
  for (int32_t i = 0; i < 40; ++i) add(10, (i * 17) % 40 + 1);
  add(20, 0);
  for (int32_t i = 0; i < 35; ++i) add(30, (i * 11) % 35 + 1);
  add(5, 0);
  const auto expected = [&](int32_t aValue, bool aBackward) {
    std::vector<TzvRefNr> out;
    for (const auto& [k, r] : model)
      if (k.first == aValue) out.push_back(r);
    if (aBackward) std::reverse(out.begin(), out.end());
    return out;
  };
  for (const int32_t value : {5, 10, 20, 30, 15, 0, 40}) {
    for (const bool backward : {false, true}) {
      SCOPED_TRACE(std::to_string(value) + (backward ? ", backward" : ", forward"));
      const TzvRangeInfo bound = Bound(value, false);
      // The same bound on both sides, and two bounds of equal keys in their own buffers.
      const TzvRangeInfo other = Bound(value, false);
      for (const TzvRangeInfo* end : {&bound, &other}) {
        for (const bool keyIterator : {false, true}) {
          TPath path = Path();
          std::vector<TzvRefNr> seen;
          TzvKeyIterator keys;
          TzvRecordIterator records;
          if (keyIterator)
            keys = [&](void*, TzvRefNr aRefNr, PzvKeyBuffer) {
              seen.push_back(aRefNr);
              return TzvKeyIteratorResult::kirContinue;
            };
          else
            records = [&](void*, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
              EXPECT_EQ(value, ValueOf(aRecord));
              seen.push_back(aRefNr);
              return TzvRecordIteratorResult::rirContinue;
            };
          if (backward)
            Index()->IterateBackward(fTrans.get(), path.get(), nullptr, keys, records, nullptr, &bound, end, nullptr,
                                     nullptr, false);
          else
            Index()->Iterate(fTrans.get(), path.get(), nullptr, keys, records, nullptr, &bound, end, nullptr, nullptr,
                             false);
          EXPECT_EQ(expected(value, backward), seen);
          EXPECT_EQ(backward ? P::ippBof : P::ippEof, path->Position);
        }
      }
    }
  }
  {
    SCOPED_TRACE("a stop inside the value's entries leaves the path on that entry");
    const TzvRangeInfo bound = Bound(30, false);
    TPath path = Path();
    int calls = 0;
    Index()->Iterate(
        fTrans.get(), path.get(), nullptr,
        [&](void*, TzvRefNr, PzvKeyBuffer) {
          return ++calls == 20 ? TzvKeyIteratorResult::kirStop : TzvKeyIteratorResult::kirContinue;
        },
        nullptr, nullptr, &bound, &bound, nullptr, nullptr, false);
    ASSERT_TRUE(path->IsOnKey());
    EXPECT_EQ(expected(30, false)[19], path->RefNr);
  }
  {
    SCOPED_TRACE("a key filter inside the value");
    // Where B's first byte stands in a key: the first byte in which the keys of two tags differ.
    std::vector<uint8_t> r = Record(10);
    PzvKeyBuffer plain = Key(10);
    std::vector<uint8_t> b(200, 0);
    b[0] = 0xFF;
    fDict.FieldsDescriptor()->SetRecordField(1, r.data(), b.data());
    PzvKeyBuffer tagged = Index()->KeyEngine()->AllocKey();
    fKeys.push_back(tagged);
    ASSERT_EQ(0, Index()->KeyEngine()->BuildKey(r.data(), tagged, 0, true));
    size_t at = 0;
    while (at < Index()->KeyEngine()->KeyLength() && static_cast<const uint8_t*>(plain)[at] == static_cast<const uint8_t*>(tagged)[at])
      ++at;
    ASSERT_LT(at, Index()->KeyEngine()->KeyLength());
    std::unique_ptr<TPredicateFilter, FreeObject> keyFilter(new TPredicateFilter(
        [&](const void* aKey) { return static_cast<const uint8_t*>(aKey)[at] % 2 == 0; }));
    const TzvRangeInfo bound = Bound(10, false);
    TPath path = Path();
    std::vector<TzvRefNr> seen;
    Index()->Iterate(
        fTrans.get(), path.get(), nullptr,
        [&](void*, TzvRefNr aRefNr, PzvKeyBuffer) {
          seen.push_back(aRefNr);
          return TzvKeyIteratorResult::kirContinue;
        },
        nullptr, nullptr, &bound, &bound, nullptr, keyFilter.get(), false);
    std::vector<TzvRefNr> even;
    for (const auto& [k, r] : model)
      if (k.first == 10 && k.second % 2 == 0) even.push_back(r);
    EXPECT_EQ(even, seen);
  }
  {
    SCOPED_TRACE("equal keys, one bound exclusive: nothing");
    const TzvRangeInfo from = Bound(10, false), below = Bound(10, true);
    TPath path = Path();
    int calls = 0;
    Index()->Iterate(
        fTrans.get(), path.get(), nullptr,
        [&](void*, TzvRefNr, PzvKeyBuffer) {
          ++calls;
          return TzvKeyIteratorResult::kirContinue;
        },
        nullptr, nullptr, &from, &below, nullptr, nullptr, false);
    EXPECT_EQ(0, calls);
  }
}

// One path probed by one value after another (a correlated query's inner range per outer row) starts each walk
// from the leaf its last walk searched when that leaf is unchanged and holds the new key's place, or when the key lies
// past the last leaf. Every probe must meet what a fresh path meets, also after the tree changed in between: entries
// added inside and beyond the hinted leaf (also splitting it), an entry deleted, a level rolled back and its leaf
// written again to the same change count, another transaction's commit, and a new transaction.
TEST_F(StaticKeyWalkTest, OneValueWalksOnOnePathMeetWhatAFreshPathMeets) {
  // Values 0, 3, 6, .. 117; every fifth with six entries (B's first byte 0 .. 5), so runs of equal keys cross leaves.
  std::map<std::pair<int32_t, int32_t>, TzvRefNr> model;
  const auto add = [&](int32_t aValue, int32_t aTag) { model[{aValue, aTag}] = AddTagged(aValue, aTag).first; };
  for (int32_t v = 0; v < 40; ++v)
    for (int32_t tag = 0; tag < (v % 5 == 0 ? 6 : 1); ++tag) add(3 * v, tag);
  const auto walk = [&](TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, int32_t aValue) {
    const TzvRangeInfo bound = Bound(aValue, false);
    std::vector<TzvRefNr> seen;
    Index()->Iterate(aTrans, aPath, nullptr, nullptr,
                     [&](void*, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
                       EXPECT_EQ(aValue, ValueOf(aRecord));
                       seen.push_back(aRefNr);
                       return TzvRecordIteratorResult::rirContinue;
                     },
                     nullptr, &bound, &bound, nullptr, nullptr, false);
    EXPECT_EQ(P::ippEof, aPath->Position);
    return seen;
  };
  const auto expected = [&](int32_t aValue) {
    std::vector<TzvRefNr> out;
    for (const auto& [k, r] : model)
      if (k.first == aValue) out.push_back(r);
    return out;
  };
  TPath hinted = Path();
  // The probe on the kept path against a fresh path and the model.
  const auto probe = [&](int32_t aValue, TzvBaseTransaction* aTrans = nullptr) {
    SCOPED_TRACE(aValue);
    TzvBaseTransaction* trans = aTrans != nullptr ? aTrans : fTrans.get();
    TPath fresh = Path();
    const std::vector<TzvRefNr> wanted = walk(trans, fresh.get(), aValue);
    EXPECT_EQ(wanted, walk(trans, hinted.get(), aValue));
    return wanted;
  };
  const uint64_t before = Index()->HintedSearchCount();
  for (int32_t v = -2; v <= 125; ++v) EXPECT_EQ(expected(v), probe(v));
  // Most ascending probes start from the hinted leaf (the run of probes past the last entry too).
  EXPECT_GT(Index()->HintedSearchCount() - before, 80u);
  for (int32_t v = 125; v >= -2; v -= 7) EXPECT_EQ(expected(v), probe(v));
  for (int32_t i = 0; i < 60; ++i) EXPECT_EQ(expected((i * 37) % 131 - 3), probe((i * 37) % 131 - 3));
  for (int32_t v = -2; v <= 125; v += 2) EXPECT_EQ(expected(v), probe(v));

  // Probes aValue until a walk of the kept path starts from its hint (misses in a row hold the hint back a while).
  const auto settle = [&](int32_t aValue) {
    for (int32_t i = 0; i < 80; ++i) {
      const uint64_t hits = Index()->HintedSearchCount();
      probe(aValue);
      if (Index()->HintedSearchCount() > hits) return;
    }
    ADD_FAILURE() << "no walk started from the hint";
  };
  const auto& hint = static_cast<TzvStaticKeyBstarTreeIndexPath*>(hinted.get())->Hint;
  {
    // The next probe there would take the leaf's kept last key for the last one without searching the leaf.
    SCOPED_TRACE("an entry beyond the last one, in the hinted last leaf, after probes there");
    settle(200);
    ASSERT_TRUE(hint.Valid);
    ASSERT_FALSE(hint.HasNext);
    const std::vector<uint8_t> leaf = zvReadBlockCopy(fH.BM.get(), fFile, fTrans.get(), hint.Leaf);
    ASSERT_LT(zvIbhKeyCount(leaf.data()), Index()->Layout().MaxLeaf); // the new entry stays in that leaf
    add(200, 0);
    EXPECT_EQ(expected(200), probe(200));
    settle(201);
    add(201, 0);
    EXPECT_EQ(expected(201), probe(201));
  }
  {
    SCOPED_TRACE("entries inside the hinted leaf, then enough to split it");
    EXPECT_EQ(expected(31), probe(31));
    EXPECT_EQ(expected(32), probe(32));
    for (int32_t tag = 0; tag < 12; ++tag) {
      add(32, tag + 1);
      EXPECT_EQ(expected(32), probe(32));
      EXPECT_EQ(expected(33), probe(33));
    }
  }
  {
    SCOPED_TRACE("an entry deleted");
    EXPECT_EQ(expected(45), probe(45));
    EXPECT_EQ(expected(48), probe(48));
    const TzvRefNr gone = model.at({48, 0});
    std::vector<uint8_t> r = Record(48);
    PzvKeyBuffer key = Index()->KeyEngine()->AllocKey();
    fKeys.push_back(key);
    ASSERT_EQ(0, Index()->KeyEngine()->BuildKey(r.data(), key, 0, true));
    ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), key, gone, 0, nullptr));
    model.erase({48, 0});
    EXPECT_EQ(expected(48), probe(48));
    EXPECT_TRUE(probe(48).empty());
  }
  {
    // A level's rollback puts the last leaf back; a second level then writes it to the same change count with
    // other contents. A hint made inside the first level must not answer for the second.
    SCOPED_TRACE("a level rolled back and the leaf written again");
    fTrans->StartNested(false);
    add(300, 0);
    EXPECT_EQ(expected(300), probe(300));
    settle(305);
    fTrans->Rollback();
    model.erase({300, 0});
    fTrans->StartNested(false);
    add(310, 0);
    EXPECT_EQ(expected(310), probe(310));
    fTrans->Commit();
  }
  {
    SCOPED_TRACE("a new transaction");
    fTrans->Commit();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
    const uint64_t start = Index()->HintedSearchCount();
    EXPECT_EQ(expected(60), probe(60));
    EXPECT_EQ(expected(63), probe(63));
    // The first walk of the transaction descends; the hinted path's second one may start from its leaf.
    EXPECT_LE(Index()->HintedSearchCount() - start, 2u);
  }
  {
    SCOPED_TRACE("another transaction's commit between two probes");
    settle(401);
    TzvTestTransaction other(fH.BM.get());
    std::vector<uint8_t> r = Record(401);
    TzvRefNr ref = 0;
    fRecords->AddRecord(&other, ref, r.data());
    PzvKeyBuffer key = Index()->KeyEngine()->AllocKey();
    fKeys.push_back(key);
    ASSERT_EQ(0, Index()->KeyEngine()->BuildKey(r.data(), key, 0, true));
    ASSERT_TRUE(Index()->InsertKey(&other, key, ref, 0, nullptr));
    other.Commit();
    // Whatever this transaction sees of the commit, the kept path sees the same as a fresh one.
    probe(401);
    probe(402);
  }
}

// Leaf hints across changes of the tree's height: a root leaf split under a new root, the tree grown to a second
// level of internal nodes, then shrunk by deletions that merge leaves (and internal nodes) until the root is one leaf
// again and finally the index is empty and filled anew. Every value has a kept path of its own, so that after each
// change some path holds a hint on every leaf the tree had before it, on the leaves that were split, merged away or
// freed among them. Deletions run in this transaction (merges it sees at once) and in another one that commits
// between two probes of this one. Every probe on a kept path meets what a fresh path meets and the model.
TEST_F(StaticKeyWalkTest, LeafHintsHoldWhileTheRootSplitsAndMerges) {
  const auto height = [&](TzvBaseTransaction* aTrans) { return Height(aTrans); };
  std::map<int32_t, TPath> kept;
  const auto walk = [&](TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, int32_t aValue) {
    const TzvRangeInfo bound = Bound(aValue, false);
    std::vector<TzvRefNr> seen;
    Index()->Iterate(aTrans, aPath, nullptr, nullptr,
                     [&](void*, TzvRefNr aRefNr, PzvRecordBuffer) {
                       seen.push_back(aRefNr);
                       return TzvRecordIteratorResult::rirContinue;
                     },
                     nullptr, &bound, &bound, nullptr, nullptr, false);
    return seen;
  };
  int32_t top = 0; // probes cover -1 .. top + 1
  // Every value probed on its kept path, against a fresh path and (aModel) the model.
  const auto probeAll = [&](TzvBaseTransaction* aTrans, const char* aWhen, bool aModel = true) {
    SCOPED_TRACE(aWhen);
    for (int32_t v = -1; v <= top + 1; ++v) {
      SCOPED_TRACE(v);
      TPath& path = kept[v];
      if (!path) path = Path();
      TPath fresh = Path();
      const std::vector<TzvRefNr> wanted = walk(aTrans, fresh.get(), v);
      if (aModel) {
        EXPECT_EQ(fModel.count(v) != 0 ? std::vector<TzvRefNr>{fModel.at(v)} : std::vector<TzvRefNr>{}, wanted);
      }
      EXPECT_EQ(wanted, walk(aTrans, path.get(), v));
    }
  };
  const auto restart = [&]() {
    fTrans->Commit();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  };
  const auto remove = [&](TzvBaseTransaction* aTrans, int32_t aValue) {
    ASSERT_TRUE(Index()->DeleteKey(aTrans, Key(aValue), fModel.at(aValue), 0, nullptr)) << aValue;
    fModel.erase(aValue);
  };
  const uint64_t hintedAtStart = Index()->HintedSearchCount();

  // A root leaf, committed, with hints made on it; then the entries that split it, in this transaction.
  const int32_t leafSlots = Index()->Layout().MaxLeaf;
  int32_t next = 0;
  while (static_cast<int32_t>(fModel.size()) < leafSlots) {
    Add(next);
    top = next;
    next += 2;
  }
  restart();
  ASSERT_EQ(0, height(fTrans.get()));
  probeAll(fTrans.get(), "a full root leaf");
  probeAll(fTrans.get(), "a full root leaf, from the hints");
  Add(next);
  top = next;
  next += 2;
  ASSERT_EQ(1, height(fTrans.get()));
  probeAll(fTrans.get(), "the root leaf split");
  probeAll(fTrans.get(), "the root leaf split, from the hints");

  // Grown until the root is split again (a second level of internal nodes); probes at each change of height and
  // every few entries in between. Entries go between the others as well as beyond them.
  for (int32_t step = 0; height(fTrans.get()) < 2; ++step) {
    ASSERT_LT(step, 4000) << "the tree does not grow";
    const int32_t before = height(fTrans.get());
    if (step % 3 == 2 && fModel.count(step / 3 * 2 + 1) == 0 && step / 3 * 2 + 1 < top) {
      Add(step / 3 * 2 + 1);
    } else {
      Add(next);
      top = next;
      next += 2;
    }
    if (height(fTrans.get()) != before || step % 40 == 0) probeAll(fTrans.get(), "growing");
  }
  probeAll(fTrans.get(), "two levels of internal nodes");
  restart();
  probeAll(fTrans.get(), "a new transaction");

  {
    // Another transaction deletes every other entry from the middle outwards and commits now and then; this one
    // probes in between from the hints it made before each commit.
    auto other = std::make_unique<TzvTestTransaction>(fH.BM.get());
    std::vector<int32_t> values;
    for (const auto& [v, r] : fModel) values.push_back(v);
    const int32_t heightBefore = height(fTrans.get());
    int32_t deleted = 0;
    for (size_t i = values.size() / 2; i < values.size(); i += 2) {
      remove(other.get(), values[i]);
      if (values.size() - 1 - i < values.size() / 2) remove(other.get(), values[values.size() - 1 - i]);
      if (++deleted % 25 == 0) {
        other->Commit();
        // Whatever this transaction sees of the commit, a kept path sees what a fresh one sees.
        probeAll(fTrans.get(), "another transaction's deletions committed", false);
        other = std::make_unique<TzvTestTransaction>(fH.BM.get());
      }
    }
    other->Commit();
    probeAll(fTrans.get(), "another transaction's deletions committed", false);
    restart();
    EXPECT_LT(height(fTrans.get()), heightBefore) << "the other transaction's deletions merged no root";
    probeAll(fTrans.get(), "after another transaction's deletions");
  }

  // This transaction deletes until one leaf is left: its merges change nodes it already sees.
  while (height(fTrans.get()) > 0) {
    const int32_t before = height(fTrans.get());
    // Alternately the greatest and the smallest entry, and one from the middle.
    const int32_t n = static_cast<int32_t>(fModel.size());
    remove(fTrans.get(), n % 3 == 0 ? fModel.rbegin()->first
                         : n % 3 == 1 ? fModel.begin()->first
                                      : std::next(fModel.begin(), n / 2)->first);
    if (height(fTrans.get()) != before || n % 7 == 0) probeAll(fTrans.get(), "shrinking");
  }
  probeAll(fTrans.get(), "a root leaf again");
  restart();
  probeAll(fTrans.get(), "a root leaf again, a new transaction");
  // Emptied, then filled anew past a split in the same transaction: the new nodes may take the freed blocks.
  while (!fModel.empty()) remove(fTrans.get(), fModel.begin()->first);
  ASSERT_EQ(-1, height(fTrans.get()));
  probeAll(fTrans.get(), "empty");
  for (int32_t v = 1; static_cast<int32_t>(fModel.size()) <= leafSlots; v += 2) {
    Add(v);
    top = std::max(top, v);
  }
  ASSERT_EQ(1, height(fTrans.get()));
  probeAll(fTrans.get(), "filled anew");
  EXPECT_GT(Index()->HintedSearchCount() - hintedAtStart, 500u) << "the probes hardly used their hints";
}

// A search keeps the root it read (the path's root hint) only while its transaction is the one changing the index's
// file, and only until the root is written or a level of that transaction rolled back. Every value has two kept
// paths (one-entry lookups of the whole key, walks over A alone), probed against a fresh path and the model while
// this transaction splits the root leaf inside a level it rolls back, grows the tree to two internal levels and
// shrinks it to a leaf again; then while it only reads and another transaction splits and collapses the root and
// commits (no hint may be kept then); and in a new transaction after one that split the root and rolled back whole.
TEST_F(StaticKeyWalkTest, RootHintsHoldOnlyWhileTheirTransactionAloneChangesTheRoot) {
  using TSK = TzvStaticKeyBstarTreeIndexPath;
  struct TKept {
    TPath One, Walk;
  };
  std::map<int32_t, TKept> kept;
  int32_t top = 0; // probes cover -1 .. top + 1
  const auto lookup = [&](TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, int32_t aValue) {
    return LookUp(aTrans, aPath, aValue);
  };
  const auto walk = [&](TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, int32_t aValue) -> TzvRefNr {
    const TzvRangeInfo bound = Bound(aValue, false);
    TzvRefNr seen = 0;
    Index()->Iterate(aTrans, aPath, nullptr, nullptr,
                     [&](void*, TzvRefNr aRefNr, PzvRecordBuffer) {
                       seen = aRefNr;
                       return TzvRecordIteratorResult::rirContinue;
                     },
                     nullptr, &bound, &bound, nullptr, nullptr, false);
    return seen;
  };
  const auto probeAll = [&](TzvBaseTransaction* aTrans, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    for (int32_t v = -1; v <= top + 1; ++v) {
      SCOPED_TRACE(v);
      TKept& paths = kept[v];
      if (!paths.One) paths = {Path(), Path()};
      const TzvRefNr wanted = fModel.count(v) != 0 ? fModel.at(v) : 0;
      TPath fresh = Path();
      EXPECT_EQ(wanted, lookup(aTrans, fresh.get(), v));
      EXPECT_EQ(wanted, lookup(aTrans, paths.One.get(), v));
      EXPECT_EQ(wanted, walk(aTrans, paths.Walk.get(), v));
    }
  };
  // Searches of the kept paths that took their root from a hint, and whether any kept path holds one made in this
  // fixture's transaction.
  const auto taken = [&]() {
    uint64_t n = 0;
    for (auto& [v, paths] : kept)
      for (TzvBaseIndexPath* p : {paths.One.get(), paths.Walk.get()}) n += static_cast<TSK*>(p)->RootHint.Taken;
    return n;
  };
  const auto anyHint = [&]() {
    for (auto& [v, paths] : kept)
      for (TzvBaseIndexPath* p : {paths.One.get(), paths.Walk.get()}) {
        const TSK::TRootHint& hint = static_cast<TSK*>(p)->RootHint;
        if (hint.Valid && hint.TransSerial == fTrans->btSerial) return true;
      }
    return false;
  };
  const auto restart = [&]() {
    fTrans->Commit();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  };
  int32_t next = 0;
  const auto addNext = [&]() {
    Add(next);
    top = std::max(top, next);
    next += 2;
  };
  const auto remove = [&](int32_t aValue) {
    ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(aValue), fModel.at(aValue), 0, nullptr)) << aValue;
    fModel.erase(aValue);
  };

  // A committed root leaf with room for one more entry; this transaction changes the file from its insert on.
  const int32_t leafSlots = Index()->Layout().MaxLeaf;
  while (static_cast<int32_t>(fModel.size()) < leafSlots - 1) addNext();
  restart();
  addNext();
  ASSERT_EQ(0, Height(fTrans.get()));
  probeAll(fTrans.get(), "a full root leaf");
  uint64_t before = taken();
  probeAll(fTrans.get(), "a full root leaf, from the hints");
  EXPECT_GE(taken() - before, static_cast<uint64_t>(leafSlots)) << "the probes took no root from their hints";

  {
    // A level splits the root leaf and is rolled back: the hints made on the new root inside it are refused.
    SCOPED_TRACE("a level rolled back");
    const std::map<int32_t, TzvRefNr> model = fModel;
    const int32_t nextBefore = next;
    fTrans->StartNested(false);
    while (Height(fTrans.get()) == 0) addNext();
    probeAll(fTrans.get(), "the root leaf split in the level");
    before = taken();
    probeAll(fTrans.get(), "the root leaf split in the level, from the hints");
    EXPECT_GT(taken(), before);
    fTrans->Rollback();
    fModel = model;
    next = nextBefore;
    ASSERT_EQ(0, Height(fTrans.get()));
    probeAll(fTrans.get(), "the level rolled back");
  }

  // Grown by this transaction until the root is split twice, then shrunk by it to a root leaf: probes at every
  // change of height and every few entries in between.
  for (int32_t step = 0; Height(fTrans.get()) < 2; ++step) {
    ASSERT_LT(step, 4000) << "the tree does not grow";
    const int32_t was = Height(fTrans.get());
    addNext();
    if (Height(fTrans.get()) != was || step % 40 == 0) probeAll(fTrans.get(), "growing");
  }
  while (Height(fTrans.get()) > 0) {
    const int32_t was = Height(fTrans.get());
    const int32_t n = static_cast<int32_t>(fModel.size());
    remove(n % 2 == 0 ? fModel.rbegin()->first : std::next(fModel.begin(), n / 3)->first);
    if (Height(fTrans.get()) != was || n % 11 == 0) probeAll(fTrans.get(), "shrinking");
  }
  probeAll(fTrans.get(), "a root leaf again");
  EXPECT_TRUE(anyHint());

  {
    // This transaction only reads: another one splits the root and commits, then collapses it and commits, through
    // engines of its own on the same file (as another table object of it would), so that no count of this engine's
    // moves. What it commits is seen here at once, so no root read here may be kept.
    SCOPED_TRACE("another transaction");
    restart();
    probeAll(fTrans.get(), "before the other's changes");
    EXPECT_FALSE(anyHint());
    TIndices otherIndices = OtherIndices();
    TzvBaseIndexEngine* otherIndex = otherIndices->biseGetIndex(1);
    auto other = std::make_unique<TzvTestTransaction>(fH.BM.get());
    while (Height(other.get()) < 1) {
      AddThrough(otherIndex, other.get(), next);
      top = std::max(top, next);
      next += 2;
    }
    other->Commit();
    probeAll(fTrans.get(), "the other's split committed");
    other = std::make_unique<TzvTestTransaction>(fH.BM.get());
    while (Height(other.get()) > 0) {
      const auto first = fModel.begin();
      ASSERT_TRUE(otherIndex->DeleteKey(other.get(), Key(first->first), first->second, 0, nullptr));
      fModel.erase(first);
    }
    other->Commit();
    probeAll(fTrans.get(), "the other's collapse committed");
    EXPECT_FALSE(anyHint());
  }

  {
    // A transaction that split the root and kept hints on it rolls back whole; the next one must not take them.
    SCOPED_TRACE("a transaction rolled back");
    const std::map<int32_t, TzvRefNr> model = fModel;
    restart();
    while (Height(fTrans.get()) < 1) addNext();
    probeAll(fTrans.get(), "split in the transaction");
    probeAll(fTrans.get(), "split in the transaction, from the hints");
    EXPECT_TRUE(anyHint());
    fTrans->Rollback();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
    fModel = model;
    probeAll(fTrans.get(), "the next transaction");
    EXPECT_FALSE(anyHint());
  }
}

// A snapshot without a change of the index's file outstanding reads the images of its own version, so the root it
// read stays its root for its later searches on the same path, whatever another transaction commits meanwhile;
// another snapshot and a reader of the committed images read the root again. Kept paths, used by two snapshots and a
// reader in turn while another transaction (through engines of its own on the file) splits the root leaf and
// commits, find what a fresh path and the model of each one's version find.
TEST_F(StaticKeyWalkTest, ASnapshotKeepsTheRootOfItsVersionWhileOthersCommit) {
  using TSK = TzvStaticKeyBstarTreeIndexPath;
  std::map<int32_t, TPath> kept;
  int32_t top = 0; // probes cover -1 .. top + 1
  const auto lookup = [&](TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, int32_t aValue) {
    return LookUp(aTrans, aPath, aValue);
  };
  const auto probeAll = [&](TzvBaseTransaction* aTrans, const std::map<int32_t, TzvRefNr>& aModel, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    for (int32_t v = -1; v <= top + 1; ++v) {
      SCOPED_TRACE(v);
      TPath& path = kept[v];
      if (!path) path = Path();
      const TzvRefNr wanted = aModel.count(v) != 0 ? aModel.at(v) : 0;
      TPath fresh = Path();
      EXPECT_EQ(wanted, lookup(aTrans, fresh.get(), v));
      EXPECT_EQ(wanted, lookup(aTrans, path.get(), v));
    }
  };
  // Searches of the kept paths that took the root they kept (those the leaf hint does not take read the root).
  const auto taken = [&]() {
    uint64_t n = 0;
    for (auto& [v, path] : kept) n += static_cast<TSK*>(path.get())->CommittedRoot.Taken;
    return n;
  };
  // A committed root leaf with room for one more entry.
  const int32_t leafSlots = Index()->Layout().MaxLeaf;
  int32_t next = 0;
  while (static_cast<int32_t>(fModel.size()) < leafSlots - 1) {
    Add(next);
    top = next;
    next += 2;
  }
  fTrans->Commit();
  fTrans.reset();

  auto first = std::make_unique<TzvTestTransaction>(fH.BM.get(), true);
  const std::map<int32_t, TzvRefNr> firstModel = fModel;
  probeAll(first.get(), firstModel, "a snapshot");
  uint64_t before = taken();
  probeAll(first.get(), firstModel, "a snapshot, again");
  EXPECT_GT(taken(), before) << "the snapshot read the root again";

  // Another transaction splits the root leaf and commits.
  TIndices otherIndices = OtherIndices();
  TzvBaseIndexEngine* otherIndex = otherIndices->biseGetIndex(1);
  auto other = std::make_unique<TzvTestTransaction>(fH.BM.get());
  while (Height(other.get()) < 1) {
    AddThrough(otherIndex, other.get(), next);
    top = next;
    next += 2;
  }
  other->Commit();
  before = taken();
  probeAll(first.get(), firstModel, "the other's split committed");
  EXPECT_GT(taken(), before) << "the snapshot read the root again";

  // A later snapshot and a reader of the committed images see the split, the first snapshot its own version, each
  // in turn on the same paths.
  auto second = std::make_unique<TzvTestTransaction>(fH.BM.get(), true);
  auto reader = std::make_unique<TzvTestTransaction>(fH.BM.get());
  for (int round = 0; round < 2; ++round) {
    probeAll(second.get(), fModel, "a later snapshot");
    probeAll(first.get(), firstModel, "the first snapshot");
    probeAll(reader.get(), fModel, "a reader of the committed images");
  }
  first->Commit();
  second->Commit();
  reader->Commit();
}

// A reader of the committed images keeps on its path the internal root it read while the file's count of committed
// changes stands, and its later lookups search that copy. Another transaction (through engines of its own on the
// file, so that no count of this engine's moves) commits inserts that split leaves under the root, which changes the
// root's separators, and later deletions that collapse the tree to a root leaf. Lookups on kept paths by one reader
// across those commits, by a new reader per round (as statements come) and by a snapshot taken before the changes,
// each in turn on the same paths, find exactly the entries of the version each one sees.
TEST_F(StaticKeyWalkTest, CommittedReadersSearchTheirRootCopyOnlyWhileItStands) {
  using TSK = TzvStaticKeyBstarTreeIndexPath;
  // Entries 0, 8, 16, ... over a few leaves under an internal root.
  int32_t top = 0;
  const auto addEvery8 = [&] {
    Add(top);
    top += 8;
  };
  while (Height(fTrans.get()) < 1) addEvery8();
  for (int32_t i = 0; i < 2 * Index()->Layout().MaxLeaf; ++i) addEvery8();
  ASSERT_EQ(Height(fTrans.get()), 1);
  fTrans->Commit();
  fTrans.reset();
  // Two kept paths, each used for every other value.
  TPath kept[2] = {Path(), Path()};
  const auto probeAll = [&](TzvBaseTransaction* aTrans, const std::map<int32_t, TzvRefNr>& aModel, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    for (int32_t v = -1; v <= top + 1; ++v) {
      const TzvRefNr wanted = aModel.count(v) != 0 ? aModel.at(v) : 0;
      EXPECT_EQ(wanted, LookUp(aTrans, kept[v & 1].get(), v)) << v;
    }
  };
  const auto copied = [&] { return static_cast<TSK*>(kept[0].get())->CommittedRoot.RootImageValid; };
  const auto root = [&](TzvBaseTransaction* aTrans) {
    return zvReadBlockCopy(fH.BM.get(), fFile, aTrans, fIndices->ReadIndexRoot(aTrans, Index()));
  };
  const std::map<int32_t, TzvRefNr> before = fModel;
  auto reader = std::make_unique<TzvTestTransaction>(fH.BM.get());
  probeAll(reader.get(), before, "a reader");
  probeAll(reader.get(), before, "a reader, again");
  EXPECT_TRUE(copied()) << "the reader keeps no root copy: the test shows nothing";
  const std::vector<uint8_t> rootBefore = root(reader.get());
  auto snapshot = std::make_unique<TzvTestTransaction>(fH.BM.get(), true);
  probeAll(snapshot.get(), before, "a snapshot");

  // Values 1, 9, 17, ... of the first half: leaves split, the root gets separators of its own.
  TIndices otherIndices = OtherIndices();
  TzvBaseIndexEngine* otherIndex = otherIndices->biseGetIndex(1);
  auto other = std::make_unique<TzvTestTransaction>(fH.BM.get());
  for (int32_t v = 1; v < top / 2; v += 8) AddThrough(otherIndex, other.get(), v);
  other->Commit();
  EXPECT_NE(root(reader.get()), rootBefore) << "the inserts left the root as it was: the test shows nothing";
  probeAll(reader.get(), fModel, "the same reader after the other's inserts");
  for (int round = 0; round < 2; ++round) {
    auto next = std::make_unique<TzvTestTransaction>(fH.BM.get());
    probeAll(next.get(), fModel, "a new reader after the other's inserts");
    probeAll(snapshot.get(), before, "the snapshot after the other's inserts");
    next->Commit();
  }
  // Every entry but a few deleted: a root leaf again.
  other = std::make_unique<TzvTestTransaction>(fH.BM.get());
  while (fModel.size() > 3) {
    const auto gone = std::next(fModel.begin(), static_cast<std::ptrdiff_t>(fModel.size() / 2));
    ASSERT_TRUE(otherIndex->DeleteKey(other.get(), Key(gone->first), gone->second, 0, nullptr));
    fModel.erase(gone);
  }
  other->Commit();
  EXPECT_EQ(Height(reader.get()), 0);
  probeAll(reader.get(), fModel, "the same reader after the other's deletions");
  auto last = std::make_unique<TzvTestTransaction>(fH.BM.get());
  probeAll(last.get(), fModel, "a new reader after the other's deletions");
  probeAll(snapshot.get(), before, "the snapshot after the other's deletions");
  last->Commit();
  snapshot->Commit();
  reader->Commit();
}

// A deletion through a path that a one-entry lookup placed takes the path's leaf for writing at once while the
// lookup's note holds (the same transaction alone changing the file, no level of it rolled back, no node of the index
// freed or renumbered since), and looks for the entry in that leaf; anything between the lookup and the deletion that
// could have taken the leaf out of the tree refuses the note, and the deletion checks the path as before. Entries that
// inserts moved (within the leaf, or out of it by a split) are found where they are, deletions inside a level roll
// back with it, and another transaction's deletions committed while this one only read are met. After each phase
// the index holds exactly the model's entries.
// One-entry lookups on a kept path and deletions search the root in copies (the path's, the engine's) while the
// counts of the engine that made them stand. Another engine of the same index (another table object of the file)
// changes the nodes under the root in the same transaction without moving those counts: leaves split, entries move
// to new leaves, leaves merge and are freed. Lookups and deletions through this engine still find exactly the
// entries there are (a search through a copy that finds nothing or fails is made again from the root block).
TEST_F(StaticKeyWalkTest, RootCopiesStayRightWhileAnotherEngineChangesTheNodesBelow) {
  for (int32_t v = 1; v <= 240; ++v) Add(100 * v);
  fTrans->Commit();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  Add(5);
  TIndices other = OtherIndices();
  auto* otherIndex = static_cast<TzvStaticKeyBstarTreeIndexEngine*>(other->biseGetIndex(1));
  TPath path = Path();
  const auto expectAll = [&](const char* aWhen) {
    SCOPED_TRACE(aWhen);
    for (const auto& [v, ref] : fModel) EXPECT_EQ(ref, LookUp(fTrans.get(), path.get(), v)) << v;
    for (int32_t v : {1, 150, 99999}) EXPECT_EQ(fModel.count(v) != 0 ? fModel.at(v) : 0,
                                                LookUp(fTrans.get(), path.get(), v)) << v;
  };
  const auto remove = [&](TzvStaticKeyBstarTreeIndexEngine* aIndex, int32_t aValue) {
    ASSERT_TRUE(aIndex->DeleteKey(fTrans.get(), Key(aValue), fModel.at(aValue), 0, nullptr)) << aValue;
    fModel.erase(aValue);
  };
  // The copies made and taken through this engine.
  for (int32_t v : {300, 700, 1100}) remove(Index(), v);
  expectAll("copies made");
  const uint32_t root = fIndices->ReadIndexRoot(fTrans.get(), Index());
  const int32_t height = Height(fTrans.get());
  ASSERT_LE(1, height) << "an internal root";
  // The other engine puts entries between the existing ones (leaves split, entries move to new leaves).
  for (int32_t v = 1000; v < 6000; v += 100) AddThrough(otherIndex, fTrans.get(), v + 50);
  ASSERT_EQ(root, fIndices->ReadIndexRoot(fTrans.get(), Index())) << "the root stays (its number is hinted)";
  expectAll("after the other engine's splits");
  for (int32_t v : {1050, 1350, 5950, 2000}) remove(Index(), v);
  expectAll("after deleting moved entries");
  // The other engine deletes a run of entries (leaves merge, their blocks are freed).
  for (int32_t v = 6100; v <= 12000; v += 100) remove(otherIndex, v);
  ASSERT_EQ(root, fIndices->ReadIndexRoot(fTrans.get(), Index()));
  expectAll("after the other engine freed leaves");
  for (int32_t v : {12100, 6000, 5850, 100}) remove(Index(), v);
  expectAll("after deleting beside the freed leaves");
  uint32_t count = 0;
  Index()->GetKeyCount(fTrans.get(), count);
  EXPECT_EQ(fModel.size(), count);
}

// Deletions take the leaf an earlier deletion of their transaction left writable without fetching it again, but only
// while the cache still hands out that image for writing in the transaction and it carries the change counter the
// deletion left. Every way a leaf changes or goes in between is met: another engine of the index splits and empties
// leaves in the same transaction, a nested level deletes in the leaves and rolls back, random deletions merge and
// free leaves until none is left. After each, every entry is found as the model has it, and a snapshot taken
// before, in a second session, still reads every entry before and after the deleting transaction commits.
TEST_F(StaticKeyWalkTest, DeletionsTakeTheLeavesEarlierDeletionsLeftOnlyAsTheyStandNow) {
  for (int32_t v = 1; v <= 240; ++v) Add(100 * v);
  fTrans->Commit();
  const std::map<int32_t, TzvRefNr> committed = fModel;
  TzvTestTransaction snapshot(fH.BM.get(), true);
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  TIndices other = OtherIndices();
  auto* otherIndex = static_cast<TzvStaticKeyBstarTreeIndexEngine*>(other->biseGetIndex(1));
  TPath path = Path();
  const auto expectAll = [&](TzvBaseTransaction* aTrans, const std::map<int32_t, TzvRefNr>& aModel, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    for (int32_t v = 50; v <= 24100; v += 50)
      EXPECT_EQ(aModel.count(v) != 0 ? aModel.at(v) : 0, LookUp(aTrans, path.get(), v)) << v;
    uint32_t count = 0;
    Index()->GetKeyCount(aTrans, count);
    EXPECT_EQ(aModel.size(), count);
  };
  const auto remove = [&](TzvStaticKeyBstarTreeIndexEngine* aIndex, int32_t aValue) {
    ASSERT_TRUE(aIndex->DeleteKey(fTrans.get(), Key(aValue), fModel.at(aValue), 0, nullptr)) << aValue;
    fModel.erase(aValue);
  };
  // Every fourth entry, twice over: the second round deletes in the leaves the first one left.
  for (int32_t v = 400; v <= 24000; v += 400) remove(Index(), v);
  for (int32_t v = 200; v <= 24000; v += 400) remove(Index(), v);
  EXPECT_LT(0u, Index()->KnownLeafTakeCount());
  expectAll(fTrans.get(), fModel, "after two rounds");
  // The other engine fills the gaps of some leaves (they split) and empties others (they merge, blocks are freed);
  // this engine then deletes beside its changes.
  for (int32_t v = 1000; v < 3000; v += 100) AddThrough(otherIndex, fTrans.get(), v + 50);
  for (int32_t v = 10100; v <= 13900; v += 100)
    if (fModel.count(v) != 0) remove(otherIndex, v);
  for (int32_t v : {1700, 1150, 1300, 2950, 9900, 14100, 14300, 2500}) remove(Index(), v);
  expectAll(fTrans.get(), fModel, "after the other engine's changes");
  // A nested level deletes in the leaves and rolls back: the deletions after it find its entries back.
  const std::map<int32_t, TzvRefNr> outer = fModel;
  fTrans->StartNested(false);
  for (int32_t v = 300; v <= 9000; v += 400) remove(Index(), v);
  expectAll(fTrans.get(), fModel, "inside the nested level");
  fTrans->Rollback();
  fModel = outer;
  expectAll(fTrans.get(), fModel, "after the nested level's rollback");
  for (int32_t v = 300; v <= 9000; v += 800) remove(Index(), v);
  expectAll(fTrans.get(), fModel, "deleting again after the rollback");
  expectAll(&snapshot, committed, "the snapshot while the deletions are open");
  // Half of the rest in a random order: leaves borrow, merge and are freed.
  std::vector<int32_t> order;
  for (const auto& [v, ref] : fModel) order.push_back(v);
  std::mt19937 random(38);
  std::shuffle(order.begin(), order.end(), random);
  order.resize(order.size() / 2);
  for (size_t i = 0; i < order.size(); ++i) {
    remove(Index(), order[i]);
    if (i % 20 == 0) expectAll(fTrans.get(), fModel, "random deletions");
  }
  fTrans->Commit();
  expectAll(&snapshot, committed, "the snapshot after the commit");
  snapshot.Rollback();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  expectAll(fTrans.get(), fModel, "a new transaction after the commit");
  // A new transaction's deletions in the leaves the committed one left.
  std::vector<int32_t> rest;
  for (const auto& [v, ref] : fModel) rest.push_back(v);
  for (size_t i = 0; i < rest.size(); i += 2) remove(Index(), rest[i]);
  expectAll(fTrans.get(), fModel, "deletions of the next transaction");
}

// Inserts search the root in the engine's copy as deletions do. Another engine of the same index (another table
// object of the file) changes the nodes under the root in the same transaction without moving this engine's counts:
// leaves split, entries move to new leaves, leaves merge and are freed. An insert through this engine then goes
// where the stale copy leads only when its entry falls between two entries of a leaf with room; any other outcome
// (a leaf's end, a full leaf, a conflict, a freed block) takes the way down from the root block. Every entry lands in
// its place: a walk meets them in order, each is found, a key present already is refused.
TEST_F(StaticKeyWalkTest, InsertsThroughTheRootCopyLandRightWhileAnotherEngineChangesTheNodesBelow) {
  for (int32_t v = 1; v <= 240; ++v) Add(100 * v);
  fTrans->Commit();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  std::mt19937 random(53);
  const auto addShuffled = [&](std::vector<int32_t> aValues) {
    std::shuffle(aValues.begin(), aValues.end(), random);
    for (int32_t v : aValues) Add(v);
  };
  TPath path = Path();
  const auto expectAll = [&](const char* aWhen) {
    SCOPED_TRACE(aWhen);
    std::vector<TzvRefNr> seen;
    TPath walk = Path();
    Index()->Iterate(fTrans.get(), walk.get(), nullptr, nullptr,
                     [&](void*, TzvRefNr aRefNr, PzvRecordBuffer) {
                       seen.push_back(aRefNr);
                       return TzvRecordIteratorResult::rirContinue;
                     },
                     nullptr, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(Expected(std::nullopt, false, std::nullopt, false, false), seen);
    for (const auto& [v, ref] : fModel) EXPECT_EQ(ref, LookUp(fTrans.get(), path.get(), v)) << v;
    uint32_t count = 0;
    Index()->GetKeyCount(fTrans.get(), count);
    EXPECT_EQ(fModel.size(), count);
  };
  // Inserts through this engine in no order: the copy is made and searched.
  const uint64_t before = Index()->InsertRootCopySearchCount();
  addShuffled({1230, 17010, 4560, 9990, 220, 23310, 14470, 6660});
  EXPECT_LT(before, Index()->InsertRootCopySearchCount()) << "no insert searched the kept root";
  ASSERT_LE(1, Height(fTrans.get())) << "an internal root";
  const uint32_t root = fIndices->ReadIndexRoot(fTrans.get(), Index());
  const auto pages = [&] {
    std::unique_ptr<TzvBaseIndexHeaderAccess, FreeObject> header(
        Index()->CreateIndexHeaderAccess(fTrans.get(), false, false, 0, 0));
    return header->GetIndexPageCount();
  };
  // The copy stands for the root now: an insert without a split searched it (it is kept while the counts stand).
  for (int32_t v = 3333;; v += 100) {
    const uint64_t was = Index()->InsertRootCopySearchCount();
    const uint32_t before = pages();
    Add(v);
    if (Index()->InsertRootCopySearchCount() == was + 1 && pages() == before) break;
    ASSERT_LT(v, 4000) << "no insert took the kept root";
  }
  TIndices other = OtherIndices();
  auto* otherIndex = static_cast<TzvStaticKeyBstarTreeIndexEngine*>(other->biseGetIndex(1));
  // This engine inserts in no order between the entries of aFrom .. aTo, and a few beyond them.
  const auto addAround = [&](int32_t aFrom, int32_t aTo, const char* aWhen) {
    std::vector<int32_t> values;
    for (int32_t v = aFrom + 25; v < aTo; v += 100) values.push_back(v);
    for (int32_t v = aFrom + 75; v < aTo; v += 200) values.push_back(v);
    addShuffled(values);
    expectAll(aWhen);
  };
  // The other engine puts entries between the existing ones: leaves split, entries move to new leaves, the root
  // takes their separators.
  for (int32_t v = 1000; v < 3000; v += 100) AddThrough(otherIndex, fTrans.get(), v + 50);
  ASSERT_EQ(root, fIndices->ReadIndexRoot(fTrans.get(), Index())) << "the root stays (the copy is still taken)";
  const uint64_t beforeSplits = Index()->InsertRootCopySearchCount();
  addAround(0, 4000, "after the other engine's splits");
  EXPECT_LT(beforeSplits, Index()->InsertRootCopySearchCount());
  // The other engine deletes a run of entries (leaves merge, their blocks are freed).
  for (int32_t v = 14100; v <= 20000; v += 100) {
    ASSERT_TRUE(otherIndex->DeleteKey(fTrans.get(), Key(v), fModel.at(v), 0, nullptr)) << v;
    fModel.erase(v);
  }
  ASSERT_EQ(root, fIndices->ReadIndexRoot(fTrans.get(), Index()));
  addAround(12000, 24100, "after the other engine freed leaves");
  Add(24500);
  // A key present already, among them one the other engine put in: refused, nothing changed.
  for (int32_t v : {1150, 2450, 23310, 100}) {
    EXPECT_FALSE(Index()->InsertKey(fTrans.get(), Key(v), 999999, 0, nullptr)) << v;
  }
  expectAll("after the refused keys");
}

// Inserts that descend take the leaf an earlier insert or deletion of their transaction left writable without
// fetching it again, only while the cache still hands out that image for writing in the transaction and it carries
// the change counter that change left. Every way a leaf changes in between is met: inserts in no order split the
// leaves they go into, another engine of the index splits and empties leaves in the same transaction, a nested level
// inserts and rolls back, keys present already are refused in a known leaf, the next transaction inserts in the
// leaves the committed one left. After each, every entry is found as the model has it, and a snapshot taken before,
// in a second session, still reads the committed entries before and after the inserting transaction commits.
TEST_F(StaticKeyWalkTest, InsertsTakeTheLeavesEarlierChangesLeftOnlyAsTheyStandNow) {
  const std::map<int32_t, TzvRefNr> committed = CommitSteps(240, 100);
  TzvTestTransaction snapshot(fH.BM.get(), true);
  TPath path = Path();
  const auto expectAll = [&](TzvBaseTransaction* aTrans, const std::map<int32_t, TzvRefNr>& aModel, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    ExpectModel(aTrans, path.get(), aModel, 5, 24100, 5);
  };
  TIndices other = OtherIndices();
  auto* otherIndex = static_cast<TzvStaticKeyBstarTreeIndexEngine*>(other->biseGetIndex(1));
  std::mt19937 random(61);
  // Between the entries of aFrom .. aTo (offset aAt into each hundred, every aStep), in no order.
  const auto addBetween = [&](int32_t aFrom, int32_t aTo, int32_t aAt, int32_t aStep) {
    std::vector<int32_t> values;
    for (int32_t v = aFrom + aAt; v < aTo; v += aStep) values.push_back(v);
    std::shuffle(values.begin(), values.end(), random);
    for (int32_t v : values) Add(v);
  };
  // Twice over: the second round inserts in the leaves the first one left (and split).
  const uint64_t known = Index()->KnownLeafTakeCount();
  addBetween(0, 24000, 50, 100);
  addBetween(0, 24000, 25, 100);
  EXPECT_LT(known, Index()->KnownLeafTakeCount()) << "no insert took a leaf an earlier one left";
  expectAll(fTrans.get(), fModel, "after two rounds");
  // The other engine fills gaps of some leaves (they split) and empties others (they merge, blocks are freed); this
  // engine then inserts beside its changes.
  for (int32_t v = 1000; v < 3000; v += 100) AddThrough(otherIndex, fTrans.get(), v + 75);
  for (int32_t v = 10100; v <= 13900; v += 100) {
    ASSERT_TRUE(otherIndex->DeleteKey(fTrans.get(), Key(v), fModel.at(v), 0, nullptr)) << v;
    fModel.erase(v);
  }
  for (int32_t v : {1010, 1110, 2990, 2910, 10110, 13810, 9910, 14010, 12060}) Add(v);
  expectAll(fTrans.get(), fModel, "after the other engine's changes");
  // Keys present already, one of them the other engine's: refused in the leaves, nothing changed.
  for (int32_t v : {1025, 2075, 14025, 1010}) {
    EXPECT_FALSE(Index()->InsertKey(fTrans.get(), Key(v), 999999, 0, nullptr)) << v;
  }
  expectAll(fTrans.get(), fModel, "after the refused keys");
  // A nested level inserts in the leaves and rolls back: the same keys go in again after it.
  const std::map<int32_t, TzvRefNr> outer = fModel;
  fTrans->StartNested(false);
  addBetween(4000, 9000, 10, 100);
  expectAll(fTrans.get(), fModel, "inside the nested level");
  fTrans->Rollback();
  fModel = outer;
  expectAll(fTrans.get(), fModel, "after the nested level's rollback");
  addBetween(4000, 9000, 10, 200);
  expectAll(fTrans.get(), fModel, "inserting again after the rollback");
  expectAll(&snapshot, committed, "the snapshot while the inserts are open");
  fTrans->Commit();
  expectAll(&snapshot, committed, "the snapshot after the commit");
  snapshot.Rollback();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  expectAll(fTrans.get(), fModel, "a new transaction after the commit");
  // The next transaction's inserts in the leaves the committed one left.
  addBetween(0, 24000, 65, 300);
  addBetween(0, 24000, 70, 300);
  expectAll(fTrans.get(), fModel, "inserts of the next transaction");
}

// A record's keys go in through the indices engine: the record-reference index first, then the key index. Records in
// no order make the inserts descend and take the leaves earlier changes left; a record whose key is present already
// is refused by the key index and its reference entry is taken out again (the undo deletes in a leaf an insert left,
// and the inserts after it take that leaf as the undo left it). The same inside a nested level, rolled back. Every key
// is found as the model has it, and the reference index counts the records that went in.
TEST_F(StaticKeyWalkTest, RecordInsertsRefusedByTheKeyIndexLeaveEveryLeafAsItStands) {
  // The committed entries went into the key index alone.
  const size_t direct = CommitSteps(240, 100).size();
  ASSERT_EQ(2, fIndices->IndexCount());
  TPath path = Path();
  std::mt19937 random(67);
  const auto insert = [&](int32_t aValue) {
    std::vector<uint8_t> r = Record(aValue);
    TzvRefNr ref = 0;
    fRecords->AddRecord(fTrans.get(), ref, r.data());
    const TzvResult result = fIndices->InsertKeys(fTrans.get(), ref, r.data(), nullptr);
    if (result == 0)
      fModel[aValue] = ref;
    else
      fRecords->DeleteRecord(fTrans.get(), ref);
    return result;
  };
  const auto expectAll = [&](const char* aWhen) {
    SCOPED_TRACE(aWhen);
    ExpectModel(fTrans.get(), path.get(), fModel, 5, 24100, 5);
    uint32_t refs = 0;
    fIndices->biseGetIndex(0)->GetKeyCount(fTrans.get(), refs);
    EXPECT_EQ(fModel.size() - direct, refs);
  };
  // Values aAt, aAt + aStep .. below 24000 in no order; after every seventh, one of them inserted again.
  const auto round = [&](int32_t aAt, int32_t aStep) {
    std::vector<int32_t> values;
    for (int32_t v = aAt; v < 24000; v += aStep) values.push_back(v);
    std::shuffle(values.begin(), values.end(), random);
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(0, insert(values[i])) << values[i];
      if (i % 7 == 0) EXPECT_EQ(zvrcKeyViolation, insert(values[i / 2])) << values[i / 2];
    }
  };
  const uint64_t known = Index()->KnownLeafTakeCount();
  round(50, 100);
  round(25, 100);
  EXPECT_LT(known, Index()->KnownLeafTakeCount()) << "no insert took a leaf an earlier change left";
  expectAll("after two rounds with refusals");
  const std::map<int32_t, TzvRefNr> outer = fModel;
  fTrans->StartNested(false);
  round(10, 200);
  expectAll("inside the nested level");
  fTrans->Rollback();
  fModel = outer;
  expectAll("after the nested level's rollback");
  round(10, 400);
  expectAll("inserting again after the rollback");
}

TEST_F(StaticKeyWalkTest, DeletesThroughALookedUpLeafTakeItOnlyWhileItIsStillANodeOfTheIndex) {
  const auto lookup = [&](TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, int32_t aValue) {
    const TzvRangeInfo bound = Bound(aValue, false, 0);
    bool found = false;
    EXPECT_TRUE(Index()->FindOneEntry(aTrans, aPath, bound, bound, found));
    EXPECT_TRUE(found) << aValue;
    EXPECT_EQ(aPath->RefNr, fModel.count(aValue) != 0 ? fModel.at(aValue) : 0) << aValue;
  };
  // Every entry in order and the key count, as the model has them.
  const auto check = [&](TzvBaseTransaction* aTrans, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    std::vector<TzvRefNr> seen;
    TPath path = Path();
    Index()->Iterate(aTrans, path.get(), nullptr, nullptr,
                     [&](void*, TzvRefNr aRefNr, PzvRecordBuffer) {
                       seen.push_back(aRefNr);
                       return TzvRecordIteratorResult::rirContinue;
                     },
                     nullptr, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(Expected(std::nullopt, false, std::nullopt, false, false), seen);
    uint32_t count = 0;
    Index()->GetKeyCount(aTrans, count);
    EXPECT_EQ(fModel.size(), count);
  };
  const auto remove = [&](TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, int32_t aValue) {
    ASSERT_TRUE(Index()->DeleteKey(aTrans, Key(aValue), fModel.at(aValue), 0, aPath)) << aValue;
    fModel.erase(aValue);
  };
  const auto takes = [&]() { return Index()->LiveLeafTakeCount(); };
  const auto restart = [&]() {
    fTrans->Commit();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  };
  // Values 100, 200, .. 24000 over many leaves (wide keys: a few entries fill one), committed; then this transaction
  // changes the file.
  for (int32_t v = 1; v <= 240; ++v) Add(100 * v);
  restart();
  Add(5);
  const int32_t leafSlots = Index()->Layout().MaxLeaf;
  ASSERT_LT(leafSlots, 60) << "the keys should fill a leaf with a few entries";

  {
    SCOPED_TRACE("nothing in between");
    for (int32_t v = 100; v < 2000; v += 300) {
      TPath path = Path();
      lookup(fTrans.get(), path.get(), v);
      const uint64_t before = takes();
      remove(fTrans.get(), path.get(), v);
      EXPECT_EQ(before + 1, takes()) << v;
    }
    check(fTrans.get(), "nothing in between");
  }
  {
    // A leaf this transaction wrote before the lookup: the deletion takes the very image the lookup read where it
    // still carries the lookup's counter; an entry put before the looked-up one in between moves the counter, and the
    // deletion then takes the leaf through the store's checks and finds the entry moved one slot on.
    const auto known = [&]() { return Index()->LiveLeafKnownCount(); };
    struct TCase {
      const char* Name;
      bool PutBefore;
    };
    const TCase cases[] = {{"its leaf written before the lookup", false},
                           {"its leaf written before the lookup, an entry put before it after", true}};
    int32_t v = 150;
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      const uint64_t takesBefore = takes(), knownBefore = known();
      int32_t deletes = 0;
      for (int32_t k = 0; k < 3; ++k, v += 300) {
        Add(v);
        TPath path = Path();
        lookup(fTrans.get(), path.get(), v);
        if (c.PutBefore) Add(v - 1);
        remove(fTrans.get(), path.get(), v);
        ++deletes;
      }
      if (c.PutBefore) {
        EXPECT_EQ(knownBefore, known());
      } else {
        EXPECT_EQ(takesBefore + deletes, takes());
        EXPECT_EQ(knownBefore + deletes, known());
      }
      check(fTrans.get(), c.Name);
    }
  }
  {
    SCOPED_TRACE("entries put before it");
    // One entry before it (moved within its leaf, or split out of it), or a leaf's worth (split out of it).
    const uint64_t atStart = takes();
    for (int32_t v = 2000; v < 9000; v += 500) {
      TPath path = Path();
      lookup(fTrans.get(), path.get(), v);
      const int32_t height = Height(fTrans.get());
      const int32_t before = v % 1000 == 0 ? leafSlots : 1;
      for (int32_t k = 1; k <= before; ++k) Add(v - k);
      const uint64_t taken = takes();
      remove(fTrans.get(), path.get(), v);
      // Inserts free no node; a root they split is written anew, which ends the root hint the note rests on.
      if (Height(fTrans.get()) == height) {
        EXPECT_EQ(taken + 1, takes()) << v;
      }
    }
    EXPECT_GT(takes() - atStart, 7u);
    check(fTrans.get(), "entries put before it");
  }
  {
    SCOPED_TRACE("another entry deleted in between");
    // A neighbour, or a run of neighbours whose leaves merge: any deletion refuses the note.
    int32_t round = 0;
    for (int32_t v = 9000; v < 16000; ++round) {
      TPath path = Path();
      lookup(fTrans.get(), path.get(), v);
      const int32_t run = round % 2 == 0 ? 1 : 3 * leafSlots;
      for (int32_t k = 1; k <= run && v + 100 * k < 16000; ++k) remove(fTrans.get(), nullptr, v + 100 * k);
      const uint64_t taken = takes();
      remove(fTrans.get(), path.get(), v);
      EXPECT_EQ(taken, takes()) << v;
      v += 100 * (run + 1);
    }
    check(fTrans.get(), "another entry deleted in between");
  }
  {
    SCOPED_TRACE("a level rolled back in between");
    // The level deletes the entries after the looked-up one (leaves merge) and is rolled back; then deletions inside
    // a level through looked-up paths, rolled back with it.
    std::map<int32_t, TzvRefNr> model = fModel;
    TPath path = Path();
    lookup(fTrans.get(), path.get(), 16000);
    fTrans->StartNested(false);
    for (int32_t v = 16100; v < 19000; v += 100) remove(fTrans.get(), nullptr, v);
    fTrans->Rollback();
    fModel = model;
    uint64_t taken = takes();
    remove(fTrans.get(), path.get(), 16000);
    EXPECT_EQ(taken, takes());
    check(fTrans.get(), "after the first level");
    model = fModel;
    fTrans->StartNested(false);
    taken = takes();
    for (int32_t v = 16100; v < 19000; v += 200) {
      TPath inLevel = Path();
      lookup(fTrans.get(), inLevel.get(), v);
      remove(fTrans.get(), inLevel.get(), v);
    }
    EXPECT_GT(takes(), taken);
    check(fTrans.get(), "deleted inside the level");
    fTrans->Rollback();
    fModel = model;
    check(fTrans.get(), "the level rolled back");
    // Entries looked up in the leaves a level's inserts split off; the level rolled back takes those leaves back.
    fTrans->StartNested(false);
    for (int32_t k = 1; k <= 2 * leafSlots; ++k) Add(19000 + k);
    std::map<int32_t, TPath> paths;
    for (int32_t v = 19100; v < 20000; v += 100) {
      paths[v] = Path();
      lookup(fTrans.get(), paths[v].get(), v);
    }
    TPath saved(paths.at(19100)->Duplicate());
    fTrans->Rollback();
    fModel = model;
    // One path searches again without finding (its root read anew, no entry noted) and is put back on its entry.
    const TzvRangeInfo absent = Bound(19150, false, 0);
    bool found = true;
    ASSERT_TRUE(Index()->FindOneEntry(fTrans.get(), paths.at(19100).get(), absent, absent, found));
    EXPECT_FALSE(found);
    paths.at(19100)->Assign(saved.get());
    taken = takes();
    for (auto& [v, inSplit] : paths) remove(fTrans.get(), inSplit.get(), v);
    EXPECT_EQ(taken, takes());
    check(fTrans.get(), "deleted after the split level's rollback");
  }
  {
    SCOPED_TRACE("another transaction");
    // Looked up while this transaction only reads (no note: another one may change the file), then another
    // transaction's deletions around the entry (leaves merge) committed through engines of its own.
    restart();
    TPath path = Path();
    lookup(fTrans.get(), path.get(), 22000);
    TIndices otherIndices(TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()},
                                                             fRecords.get(), nullptr, false));
    TzvBaseIndexEngine* otherIndex = otherIndices->biseGetIndex(1);
    auto other = std::make_unique<TzvTestTransaction>(fH.BM.get());
    for (int32_t v = 20000; v <= 23500; v += 100) {
      if (v == 22000) continue;
      ASSERT_TRUE(otherIndex->DeleteKey(other.get(), Key(v), fModel.at(v), 0, nullptr)) << v;
      fModel.erase(v);
    }
    other->Commit();
    const uint64_t taken = takes();
    remove(fTrans.get(), path.get(), 22000);
    EXPECT_EQ(taken, takes());
    check(fTrans.get(), "after the other's deletions");
  }
  {
    SCOPED_TRACE("a new transaction");
    // Looked up by a transaction changing the file, which commits; the next one changes the file itself.
    Add(7);
    TPath path = Path();
    lookup(fTrans.get(), path.get(), 24000);
    restart();
    Add(9);
    const uint64_t taken = takes();
    remove(fTrans.get(), path.get(), 24000);
    EXPECT_EQ(taken, takes());
    check(fTrans.get(), "the next transaction");
  }
}

// The same table with the unique index on the number A alone: its whole key is compared inline, and a one-entry
// lookup that does not take its path's leaf hint descends on its own way.
class NumberKeyLookupTest : public StaticKeyWalkTest {
protected:
  std::vector<const char16_t*> IndexFields() const override { return {u"A"}; }
};

// One-entry lookups by keys in no order on one path (its leaf hint keeps missing, so most lookups descend from the
// root without it) find exactly what their transaction sees: present keys, keys between them, below and beyond all
// of them. Checked while the same transaction deletes through the path after each lookup (the next lookups then read
// leaves those deletions hold, through the transaction's hold), while another engine of the index splits leaves and
// empties a run of them under the root the path's hint names (its copy of the root goes stale), inside a nested level
// and after its rollback (the level's leaves are gone), after deletions collapse the tree to a root leaf, and from a
// snapshot and a reader of another session, which see only what was committed when they read.
TEST_F(NumberKeyLookupTest, LookupsByScatteredKeysFindWhatTheirTransactionSees) {
  using TSK = TzvStaticKeyBstarTreeIndexPath;
  TIndices other = OtherIndices();
  auto* otherIndex = static_cast<TzvStaticKeyBstarTreeIndexEngine*>(other->biseGetIndex(1));
  // The transaction's path, the snapshot's and a reader's.
  TPath path = Path();
  TPath snapshotPath = Path();
  TPath readerPath = Path();
  for (int32_t v = 1; v <= 3000; ++v) Add(10 * v);
  fTrans->Commit();
  const std::map<int32_t, TzvRefNr> committed = fModel;
  TzvTestTransaction snapshot(fH.BM.get(), true);
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  // Every tenth value from below the first key to beyond the last, from the lower and the upper half in turn, each
  // half in a scattered order (a step prime to its count): no two probes in a row fall into one leaf.
  std::vector<int32_t> probes;
  for (int32_t i = 0; i < 3100; ++i) probes.push_back(-7 + 10 * ((i % 2) * 1550 + (i / 2 * 1361) % 1550));
  const auto expectAll = [&](TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                             const std::map<int32_t, TzvRefNr>& aModel, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    // The keys, then the values between them: no two lookups in a row in the same leaf.
    for (const int32_t offset : {7, 12})
      for (int32_t p : probes) {
        const int32_t v = p + offset;
        const TzvRefNr want = aModel.count(v) != 0 ? aModel.at(v) : 0;
        ASSERT_EQ(want, LookUp(aTrans, aPath, v)) << v;
        if (want == 0) {
          EXPECT_EQ(P::ippEof, aPath->Position) << v;
        } else {
          EXPECT_EQ(P::ippOnKey, aPath->Position) << v;
        }
      }
  };
  const auto remove = [&](TzvStaticKeyBstarTreeIndexEngine* aIndex, TzvBaseIndexPath* aPath, int32_t aValue) {
    ASSERT_TRUE(aIndex->DeleteKey(fTrans.get(), Key(aValue), fModel.at(aValue), 0, aPath)) << aValue;
    fModel.erase(aValue);
  };
  expectAll(fTrans.get(), path.get(), fModel, "before any change");
  EXPECT_LT(0, static_cast<TSK*>(path.get())->Hint.Backoff) << "the leaf hint is skipped";
  ASSERT_LE(1, Height(fTrans.get())) << "an internal root";

  // Keyed deletes as a statement makes them: looked up, then deleted through the path that found them. The lookups
  // after the first deletions read leaves the transaction holds for its writes.
  uint64_t heldReads = 0;
  for (size_t i = 0; i < probes.size(); i += 3) {
    const int32_t v = probes[i] + 7;
    if (fModel.count(v) == 0) continue;
    const uint64_t held = fTrans->btHeldHits;
    ASSERT_EQ(fModel.at(v), LookUp(fTrans.get(), path.get(), v)) << v;
    heldReads += fTrans->btHeldHits - held;
    remove(Index(), path.get(), v);
  }
  EXPECT_LT(probes.size() / 6, heldReads) << "lookups read the leaves the deletions hold";
  expectAll(fTrans.get(), path.get(), fModel, "after keyed deletes");

  // Another engine of the index splits leaves (keys between the existing ones) and empties a run of leaves (their
  // blocks are freed): this engine's counts do not move.
  const uint32_t root = fIndices->ReadIndexRoot(fTrans.get(), Index());
  for (int32_t v = 5005; v < 9000; v += 10) AddThrough(otherIndex, fTrans.get(), v);
  for (int32_t v = 12000; v <= 20000; v += 10)
    if (fModel.count(v) != 0) remove(otherIndex, nullptr, v);
  ASSERT_EQ(root, fIndices->ReadIndexRoot(fTrans.get(), Index())) << "the root stays (its number is hinted)";
  expectAll(fTrans.get(), path.get(), fModel, "after the other engine's splits and merges");

  // A nested level deletes and looks up, then rolls back.
  const std::map<int32_t, TzvRefNr> outer = fModel;
  fTrans->StartNested(false);
  for (size_t i = 1; i < probes.size(); i += 4) {
    const int32_t v = probes[i] + 7;
    if (fModel.count(v) == 0) continue;
    ASSERT_EQ(fModel.at(v), LookUp(fTrans.get(), path.get(), v)) << v;
    remove(Index(), path.get(), v);
  }
  expectAll(fTrans.get(), path.get(), fModel, "inside the nested level");
  fTrans->Rollback();
  fModel = outer;
  expectAll(fTrans.get(), path.get(), fModel, "after the nested level's rollback");

  // Another session: a snapshot taken before the transaction, and a reader of the committed state.
  expectAll(&snapshot, snapshotPath.get(), committed, "the snapshot");
  {
    TzvTestTransaction reader(fH.BM.get());
    expectAll(&reader, readerPath.get(), committed, "a reader while the changes are open");
    reader.Rollback();
  }

  // All but a few keys deleted (the other engine's changes keep the root, which the path's hint names): the tree
  // collapses to a root leaf.
  std::vector<int32_t> rest;
  for (const auto& [v, ref] : fModel) rest.push_back(v);
  for (size_t i = 0; i < rest.size(); ++i)
    if (i % 400 != 7) remove(Index(), nullptr, rest[i]);
  EXPECT_EQ(0, Height(fTrans.get())) << "a root leaf";
  expectAll(fTrans.get(), path.get(), fModel, "after the tree collapsed");
  fTrans->Commit();
  expectAll(&snapshot, snapshotPath.get(), committed, "the snapshot after the commit");
  snapshot.Rollback();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  expectAll(fTrans.get(), path.get(), fModel, "a new transaction after the commit");
}

TEST_F(StaticKeyWalkTest, RecordEngineIsRequired) {
  Fill(3);
  TIndices bare(TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, nullptr, false));
  auto* index = bare->biseGetIndex(1);
  TPath path(index->CreateIndexPath());
  try {
    index->Iterate(fTrans.get(), path.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   false);
    ADD_FAILURE() << "no error";
  } catch (const EzvStaticKeyBstarTreeIndexEngineException& e) {
    EXPECT_EQ(zvrcCapabilityNotSupported, e.ErrorCode());
    EXPECT_NE(std::string::npos, e.ErrorString().find(u"Iterate requires a RecordEngine"));
  }
}

// ---- record numbers --------------------------------------------------------------------------------------------

TEST_F(StaticKeyWalkTest, RecordNumbersRoundTripOverEveryEntryOfARange) {
  Fill(70); // 0 .. 138
  std::unique_ptr<TPredicateFilter, FreeObject> keyFilter(new TPredicateFilter(
      [&](const void* aKey) { return Index()->KeyEngine()->CompareKey(aKey, Key(60), 1, 0) != 0; }));
  std::unique_ptr<TPredicateFilter, FreeObject> recordFilter(
      new TPredicateFilter([&](const void* aRecord) { return ValueOf(aRecord) % 3 != 0; }));
  const TzvRangeInfo low = Bound(11, false), high = Bound(120, true);
  struct Case {
    const char* What;
    TzvBaseFilterEngine* Filter;
    TzvBaseFilterEngine* KeyFilter;
    bool Bounded;
  };
  const Case cases[] = {
      {"no filter, whole index", nullptr, nullptr, false},
      {"no filter, bounded", nullptr, nullptr, true},
      {"key filter", nullptr, keyFilter.get(), true},
      {"record filter", recordFilter.get(), nullptr, true},
      {"both filters", recordFilter.get(), keyFilter.get(), false},
  };
  for (const Case& c : cases) {
    for (const bool backward : {false, true}) {
      SCOPED_TRACE(std::string(c.What) + (backward ? ", backward" : ", forward"));
      const TzvRangeInfo* start = c.Bounded ? &low : nullptr;
      const TzvRangeInfo* end = c.Bounded ? &high : nullptr;
      // The range's entries that pass, in the direction: record number i + 1 each.
      std::vector<int32_t> numbered;
      for (const auto& [v, r] : fModel) {
        if (c.Bounded && (v < 11 || v >= 120)) continue;
        if (c.KeyFilter != nullptr && v == 60) continue;
        if (c.Filter != nullptr && v % 3 == 0) continue;
        numbered.push_back(v);
      }
      if (backward) std::reverse(numbered.begin(), numbered.end());
      TPath path = Path();
      for (std::size_t i = 0; i < numbered.size(); ++i) {
        ASSERT_EQ(0, Index()->RecNoSet(fTrans.get(), static_cast<uint32_t>(i + 1), path.get(), start, end, c.Filter,
                                       c.KeyFilter, backward))
            << i;
        ASSERT_EQ(fModel.at(numbered[i]), path->RefNr) << i;
        uint32_t recNo = 0;
        ASSERT_EQ(0, Index()->RecNoGet(fTrans.get(), path.get(), start, end, c.Filter, c.KeyFilter, recNo, backward));
        ASSERT_EQ(i + 1, recNo);
        // The caller's path does not move.
        EXPECT_TRUE(path->IsOnKey());
        EXPECT_EQ(fModel.at(numbered[i]), path->RefNr);
      }
      // One past the last: at the far end.
      EXPECT_EQ(backward ? zvrcBeginningOfTable : zvrcEndOfTable,
                Index()->RecNoSet(fTrans.get(), static_cast<uint32_t>(numbered.size() + 1), path.get(), start, end,
                                  c.Filter, c.KeyFilter, backward));
      EXPECT_EQ(backward ? P::ippBof : P::ippEof, path->Position);
    }
  }
}

TEST_F(StaticKeyWalkTest, RecordNumbersAtAndBeyondTheBounds) {
  Fill(40); // 0 .. 78
  TPath path = Path();
  uint32_t recNo = 99;
  const auto onKey = [&](int32_t v) {
    ASSERT_TRUE(Index()->FindKey(fTrans.get(), Key(v), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
  };
  {
    SCOPED_TRACE("RecNoGet");
    const TzvRangeInfo startIn = Bound(20, false), startEx = Bound(20, true), endIn = Bound(50, false),
                       endEx = Bound(50, true);
    onKey(20);
    EXPECT_EQ(0, Index()->RecNoGet(fTrans.get(), path.get(), &startIn, &endIn, nullptr, nullptr, recNo, false));
    EXPECT_EQ(1u, recNo);
    EXPECT_EQ(0, Index()->RecNoGet(fTrans.get(), path.get(), &startIn, &endIn, nullptr, nullptr, recNo, true));
    EXPECT_EQ(16u, recNo);
    EXPECT_EQ(zvrcBeginningOfTable,
              Index()->RecNoGet(fTrans.get(), path.get(), &startEx, &endIn, nullptr, nullptr, recNo, false));
    EXPECT_EQ(0u, recNo);
    onKey(50);
    EXPECT_EQ(0, Index()->RecNoGet(fTrans.get(), path.get(), &startIn, &endIn, nullptr, nullptr, recNo, true));
    EXPECT_EQ(1u, recNo);
    EXPECT_EQ(zvrcEndOfTable,
              Index()->RecNoGet(fTrans.get(), path.get(), &startIn, &endEx, nullptr, nullptr, recNo, false));
    path->SetToEof();
    EXPECT_EQ(zvrcEndOfTable, Index()->RecNoGet(fTrans.get(), path.get(), nullptr, nullptr, nullptr, nullptr, recNo,
                                                false));
    path->Clear();
    EXPECT_EQ(zvrcNoCurrentRecord, Index()->RecNoGet(fTrans.get(), path.get(), nullptr, nullptr, nullptr, nullptr,
                                                     recNo, false));
  }
  {
    SCOPED_TRACE("RecNoSet");
    const TzvRangeInfo beyond = Bound(500, false), below = Bound(-5, false);
    struct Case {
      const char* What;
      uint32_t RecNo;
      const TzvRangeInfo* Start;
      const TzvRangeInfo* End;
      bool Backward;
      TzvResult Answer;
      P Position;
    };
    const Case cases[] = {
        {"number 0", 0, nullptr, nullptr, false, zvrcBeginningOfTable, P::ippBof},
        {"number 0 backward", 0, nullptr, nullptr, true, zvrcEndOfTable, P::ippEof},
        {"past the index", 41, nullptr, nullptr, false, zvrcEndOfTable, P::ippEof},
        {"start beyond the last entry", 1, &beyond, nullptr, false, zvrcEndOfTable, P::ippEof},
        {"end below the first entry, backward", 1, nullptr, &below, true, zvrcBeginningOfTable, P::ippBof},
        {"the last entry", 40, nullptr, nullptr, false, 0, P::ippOnKey},
        {"the first entry backward", 40, nullptr, nullptr, true, 0, P::ippOnKey},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.What);
      onKey(30);
      EXPECT_EQ(c.Answer,
                Index()->RecNoSet(fTrans.get(), c.RecNo, path.get(), c.Start, c.End, nullptr, nullptr, c.Backward));
      EXPECT_EQ(c.Position, path->Position);
      if (c.Position == P::ippOnKey) {
        EXPECT_EQ(fModel.at(c.Backward ? 0 : 78), path->RefNr);
      }
    }
  }
  {
    SCOPED_TRACE("a record filter needs a record engine");
    TIndices bare(TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, nullptr, false));
    auto* index = bare->biseGetIndex(1);
    TPath other(index->CreateIndexPath());
    std::unique_ptr<TPredicateFilter, FreeObject> filter(new TPredicateFilter([](const void*) { return true; }));
    for (const bool get : {true, false}) {
      try {
        if (get)
          index->RecNoGet(fTrans.get(), other.get(), nullptr, nullptr, filter.get(), nullptr, recNo, false);
        else
          index->RecNoSet(fTrans.get(), 1, other.get(), nullptr, nullptr, filter.get(), nullptr, false);
        ADD_FAILURE() << "no error";
      } catch (const EzvStaticKeyBstarTreeIndexEngineException& e) {
        EXPECT_EQ(zvrcCapabilityNotSupported, e.ErrorCode());
        EXPECT_NE(std::string::npos,
                  e.ErrorString().find(get ? u"RecNoGet requires a RecordEngine if a filter is active"
                                           : u"RecNoSet requires a RecordEngine if a filter is active"));
      }
    }
  }
}

// ---- estimates -------------------------------------------------------------------------------------------------

// Record walks without a target buffer, record numbers with a record filter and path validation read records
// through the record engine: two transactions and a snapshot doing all of them at once change no block.
TEST_F(StaticKeyWalkTest, ReadsInsideTransactionsTakeNoBlockForWriting) {
  Fill(40); // values 0 .. 78
  fTrans->Commit();
  fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  TPredicateFilter quarter([this](const void* aRecord) { return ValueOf(aRecord) % 4 == 0; });
  const auto readAll = [&](TzvBaseTransaction* aTrans) {
    size_t seen = 0;
    const TzvRecordIterator counter = [&](void*, TzvRefNr, PzvRecordBuffer) {
      ++seen;
      return TzvRecordIteratorResult::rirContinue;
    };
    for (TzvBaseFilterEngine* filter : {static_cast<TzvBaseFilterEngine*>(&quarter), (TzvBaseFilterEngine*)nullptr}) {
      TPath forward = Path(), backward = Path();
      PzvRecordBuffer data = nullptr;
      Index()->Iterate(aTrans, forward.get(), &data, TzvKeyIterator(), counter, nullptr, nullptr, nullptr, filter,
                       nullptr, false);
      Index()->IterateBackward(aTrans, backward.get(), &data, TzvKeyIterator(), counter, nullptr, nullptr, nullptr,
                               filter, nullptr, false);
    }
    TPath path = Path();
    EXPECT_TRUE(Index()->FindKey(aTrans, Key(20), 0, 0, 0, path.get(), A::skaEqualFirst, nullptr));
    uint32_t recNo = 0;
    EXPECT_EQ(0, Index()->RecNoGet(aTrans, path.get(), nullptr, nullptr, &quarter, nullptr, recNo, false));
    EXPECT_EQ(recNo, 6u); // 0 4 8 12 16 20
    EXPECT_EQ(0, Index()->RecNoSet(aTrans, 3, path.get(), nullptr, nullptr, &quarter, nullptr, true));
    EXPECT_EQ(path->RefNr, fModel[68]); // 76 72 68
    // A path set from a record reference alone learns its key from the record.
    EXPECT_EQ(0, path->SetToRecord(nullptr, fModel[30]));
    Index()->ValidateIndexPath(aTrans, path.get());
    EXPECT_TRUE(path->IsOnKey());
    return seen;
  };
  TzvTestTransaction first(fH.BM.get()), second(fH.BM.get()), snapshot(fH.BM.get(), true);
  for (TzvTestTransaction* reader : {&first, &second, &snapshot, &first}) {
    EXPECT_EQ(zvseCodeOf([&] { EXPECT_EQ(readAll(reader), 20u + 20u + 40u + 40u); }), 0);
    EXPECT_EQ(reader->btTransLevelsTail->tlBlockCount, 0);
  }
  first.Commit();
  second.Commit();
  snapshot.Commit();
}

// A path that knows only its record (a RefNr set by a client) is validated by building its key from the record:
// it stands on that record's entry and steps to its neighbours in index order. A record gone meanwhile raises the
// record engine's error; without a key and a record the place is unknown and a step starts from the end.
TEST_F(StaticKeyWalkTest, APathSetFromItsRecordFindsItsEntry) {
  Fill(40);
  for (int32_t v : {0, 30, 78}) {
    SCOPED_TRACE(v);
    TPath path = Path();
    ASSERT_EQ(0, path->SetToRecord(nullptr, fModel[v]));
    EXPECT_FALSE(path->KeyValid);
    Index()->ValidateIndexPath(fTrans.get(), path.get());
    EXPECT_EQ(path->Position, P::ippOnKey);
    EXPECT_EQ(path->RefNr, fModel[v]);
    EXPECT_TRUE(path->KeyValid);
    EXPECT_EQ(0, Index()->KeyEngine()->CompareKey(path->Key, Key(v), 0, 0));
    TPath next(path->Duplicate());
    EXPECT_EQ(Index()->NextKey(fTrans.get(), next.get(), nullptr), v != 78);
    if (v != 78) {
      EXPECT_EQ(next->RefNr, fModel[v + 2]);
    }
    EXPECT_EQ(Index()->PrevKey(fTrans.get(), path.get(), nullptr), v != 0);
    if (v != 0) {
      EXPECT_EQ(path->RefNr, fModel[v - 2]);
    }
  }
  TPath gone = Path();
  ASSERT_EQ(0, gone->SetToRecord(nullptr, fModel[40]));
  ASSERT_TRUE(Index()->DeleteKey(fTrans.get(), Key(40), fModel[40], 0, nullptr));
  fRecords->DeleteRecord(fTrans.get(), fModel[40]);
  EXPECT_EQ(zvseCodeOf([&] { Index()->ValidateIndexPath(fTrans.get(), gone.get()); }), zvrcRecordDeleted);
  // No RefNr to read a key from: position unknown (not BOF), so stepping back starts from the last entry.
  TPath nowhere = Path();
  nowhere->Position = P::ippOnKey;
  Index()->ValidateIndexPath(fTrans.get(), nowhere.get());
  EXPECT_EQ(nowhere->Position, P::ippUnknown);
  EXPECT_TRUE(Index()->PrevKey(fTrans.get(), nowhere.get(), nullptr));
  EXPECT_EQ(nowhere->RefNr, fModel[78]);
}

TEST_F(StaticKeyWalkTest, EstimatesAreExactInOneLeafAndBoundedElsewhere) {
  Fill(8); // one leaf: 0 .. 14
  const TzvRangeInfo from4 = Bound(4, false), after4 = Bound(4, true), to10 = Bound(10, false), below10 = Bound(10, true);
  struct Case {
    const char* What;
    const TzvRangeInfo* Start;
    const TzvRangeInfo* End;
    bool Flip;
    uint32_t Expected;
  };
  const Case cases[] = {
      {"unbounded", nullptr, nullptr, false, 8},
      {"inclusive bounds", &from4, &to10, false, 4},
      {"exclusive bounds", &after4, &below10, false, 2},
      {"one entry", &from4, &from4, false, 1},
      {"start after the end", &to10, &from4, false, 0},
      {"flipped bounds", &to10, &from4, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    uint32_t count = 99;
    EXPECT_EQ(0, Index()->EstimateRecordCount(fTrans.get(), c.Start, c.End, count, c.Flip));
    EXPECT_EQ(c.Expected, count);
  }

  // Several leaves: within the key count, 0 for an empty range, and near the true size for a large one.
  for (int32_t v = 8; v < 400; ++v) Add(2 * v);
  const TzvRangeInfo low = Bound(100, false), high = Bound(700, false), beyond = Bound(5000, false);
  uint32_t count = 0;
  Index()->EstimateRecordCount(fTrans.get(), nullptr, nullptr, count, false);
  EXPECT_GT(count, 200u);
  EXPECT_LE(count, 400u);
  Index()->EstimateRecordCount(fTrans.get(), &low, &high, count, false);
  EXPECT_GT(count, 150u);
  EXPECT_LE(count, 400u);
  Index()->EstimateRecordCount(fTrans.get(), &high, &low, count, false);
  EXPECT_EQ(0u, count);
  Index()->EstimateRecordCount(fTrans.get(), &beyond, nullptr, count, false);
  EXPECT_EQ(0u, count);
}

} // namespace

namespace {

// Records (N NullString 12, I Int32) with an index on N alone allowing duplicates and a unique one on I alone: keys
// of one field, which the tree compares through the key's inline form (8-bit text, Int32) in its searches and walks,
// also for a bound on the first characters of the text. Expectations come from each index read whole in its order
// and filtered by the key engine's own CompareKey.
class SingleFieldWalkTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDict.FieldsDescriptor()->AddField(u"N", u"", TzvFieldType::zvtNullString, 12, 0, false);
    fDict.FieldsDescriptor()->AddField(u"I", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fDict.RecordDescriptor()->SetRecordEngine(u"Static");
    static_cast<TzvCompKeyDescriptor*>(fDict.IndicesDescriptor()->AddIndex(u"ByN", 0, true)->KeyDescriptor())
        ->Add(u"N");
    static_cast<TzvCompKeyDescriptor*>(fDict.IndicesDescriptor()->AddIndex(u"ByI", 0, false)->KeyDescriptor())
        ->Add(u"I");
    fTable = fH.CreateTable(fDict);
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());
    // Texts sharing starts of one to eight characters, bytes above 0x7F, an empty text and NULLs; I = 2 * i.
    const std::string stems[] = {"ab", "abc", "abd", "a", "b", "", "\xE9" "b", "abcdefgh", "abcdefgi", "B"};
    for (int32_t i = 0; i < 600; ++i) {
      std::vector<uint8_t> r(static_cast<size_t>(fTable.Records->RecordLength()) + 8);
      fDict.FieldsDescriptor()->InitRecord(r.data());
      if (i % 41 != 0) {
        const std::string text = stems[(i * 7) % 10] + (i % 3 == 0 ? std::string() : std::to_string(i % 13));
        std::vector<uint8_t> bytes(13, 0);
        std::copy(text.begin(), text.end(), bytes.begin());
        fDict.FieldsDescriptor()->SetRecordField(0, r.data(), bytes.data());
      }
      const int32_t id = 2 * i;
      fDict.FieldsDescriptor()->SetRecordField(1, r.data(), &id);
      TzvRefNr ref = 0;
      fTable.Records->AddRecord(fTrans.get(), ref, r.data());
      ASSERT_EQ(0, fTable.Indices->InsertKeys(fTrans.get(), ref, r.data(), nullptr));
      fRecords.push_back(r);
    }
    for (int32_t index = 1; index <= 2; ++index) {
      ASSERT_NE(Index(index)->KeyEngine()->CompareShape().Form, TzvKeyCompareForm::kcfGeneric);
      TPath path = Path(index);
      Index(index)->Iterate(
          fTrans.get(), path.get(), nullptr,
          [&](void*, TzvRefNr aRefNr, PzvKeyBuffer aKey) {
            fOrder[index].push_back({aRefNr, Key(index, aKey)});
            return TzvKeyIteratorResult::kirContinue;
          },
          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
      ASSERT_EQ(fOrder[index].size(), 600u);
      // The inserts (which compare inline too) left the keys in the key engine's order.
      for (size_t i = 1; i < fOrder[index].size(); ++i)
        ASSERT_LE(Index(index)->KeyEngine()->CompareKey(fOrder[index][i - 1].second, fOrder[index][i].second), 0)
            << "index " << index << ", entry " << i;
    }
  }
  void TearDown() override {
    for (auto& [keys, key] : fKeys) keys->FreeKey(key);
    if (fTrans) fTrans->Rollback();
    fTrans.reset();
    fTable.Indices.reset();
    fTable.Records.reset();
  }
  TzvStaticKeyBstarTreeIndexEngine* Index(int32_t aIndex) {
    return static_cast<TzvStaticKeyBstarTreeIndexEngine*>(fTable.Indices->biseGetIndex(aIndex));
  }
  TPath Path(int32_t aIndex) { return TPath(Index(aIndex)->CreateIndexPath()); }
  PzvKeyBuffer Key(int32_t aIndex, const void* aFrom) {
    TzvBaseKeyEngine* keys = Index(aIndex)->KeyEngine();
    fKeys.emplace_back(keys, keys->AllocKey());
    keys->CopyKey(aFrom, fKeys.back().second);
    return fKeys.back().second;
  }
  // The entries of aIndex whose key compares with aKey (aFields fields, aPartial characters) as aWanted says, in
  // walk order.
  std::vector<TzvRefNr> Where(int32_t aIndex, const void* aKey, int32_t aFields, int32_t aPartial,
                              const std::function<bool(int32_t)>& aWanted, bool aBackward) {
    std::vector<TzvRefNr> out;
    for (const auto& [ref, key] : fOrder[aIndex])
      if (aWanted(Index(aIndex)->KeyEngine()->CompareKey(aKey, key, aFields, aPartial))) out.push_back(ref);
    if (aBackward) std::reverse(out.begin(), out.end());
    return out;
  }
  std::vector<TzvRefNr> Walk(int32_t aIndex, const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd, bool aBackward) {
    TPath path = Path(aIndex);
    std::vector<TzvRefNr> seen;
    const TzvKeyIterator keys = [&](void*, TzvRefNr aRefNr, PzvKeyBuffer) {
      seen.push_back(aRefNr);
      return TzvKeyIteratorResult::kirContinue;
    };
    if (aBackward)
      Index(aIndex)->IterateBackward(fTrans.get(), path.get(), nullptr, keys, nullptr, nullptr, &aStart, &aEnd,
                                     nullptr, nullptr, false);
    else
      Index(aIndex)->Iterate(fTrans.get(), path.get(), nullptr, keys, nullptr, nullptr, &aStart, &aEnd, nullptr,
                             nullptr, false);
    EXPECT_EQ(aBackward ? P::ippBof : P::ippEof, path->Position);
    return seen;
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvTableFileHarness::TzvTableEngines fTable;
  std::unique_ptr<TzvTestTransaction> fTrans;
  std::vector<std::vector<uint8_t>> fRecords;
  std::map<int32_t, std::vector<std::pair<TzvRefNr, PzvKeyBuffer>>> fOrder;
  std::vector<std::pair<TzvBaseKeyEngine*, PzvKeyBuffer>> fKeys;
};

} // namespace

// Every key of both indices (and its first one to nine characters on the text) as a one-value range and as the key
// of the searches: walks meet exactly the entries that compare equal, and each search ends on the first or last entry
// the key engine's comparison puts there.
TEST_F(SingleFieldWalkTest, InlineComparedKeysWalkAndSearchAsCompareKeyOrders) {
  using A = TzvSearchKeyAction;
  for (int32_t index = 1; index <= 2; ++index) {
    std::vector<PzvKeyBuffer> probes;
    for (const auto& entry : fOrder[index]) probes.push_back(entry.second);
    for (size_t k = 0; k < probes.size(); k += 7) {
      const PzvKeyBuffer key = probes[k];
      for (const int32_t partial : index == 1 ? std::vector<int32_t>{0, 1, 2, 3, 5, 9} : std::vector<int32_t>{0}) {
        for (const int32_t fields : {0, 1}) {
          SCOPED_TRACE("index " + std::to_string(index) + ", key " + std::to_string(k) + ", " +
                       std::to_string(partial) + " characters, " + std::to_string(fields) + " fields");
          const TzvRangeInfo bound{key, fields, partial, false, true};
          const TzvRangeInfo other{Key(index, key), fields, partial, false, true};
          for (const bool backward : {false, true})
            EXPECT_EQ(Where(index, key, fields, partial, [](int32_t c) { return c == 0; }, backward),
                      Walk(index, bound, other, backward));
          // The searches: the first entry not below (above) the key, the first beyond it, the last not above
          // (below) it and the last before it.
          struct TCase {
            A Action;
            std::function<bool(int32_t)> Wanted;
            bool Last;
          };
          const TCase cases[] = {{A::skaGreaterEqual, [](int32_t c) { return c <= 0; }, false},
                                 {A::skaGreater, [](int32_t c) { return c < 0; }, false},
                                 {A::skaSmallerEqual, [](int32_t c) { return c >= 0; }, true},
                                 {A::skaSmaller, [](int32_t c) { return c > 0; }, true},
                                 {A::skaEqualFirst, [](int32_t c) { return c == 0; }, false},
                                 {A::skaEqualLast, [](int32_t c) { return c == 0; }, true}};
          for (const TCase& c : cases) {
            const std::vector<TzvRefNr> wanted = Where(index, key, fields, partial, c.Wanted, c.Last);
            TPath path = Path(index);
            const bool found = Index(index)->FindKey(fTrans.get(), key, fields, partial, 0, path.get(), c.Action,
                                                     nullptr);
            EXPECT_EQ(!wanted.empty(), found && path->IsOnKey()) << static_cast<int>(c.Action);
            if (!wanted.empty() && path->IsOnKey()) {
              EXPECT_EQ(wanted.front(), path->RefNr) << static_cast<int>(c.Action);
            }
          }
        }
      }
    }
  }
}

// A range's entries counted by the tree (CountRange: whole leaves from the start's entry to the marker, or entry by
// entry where a key filter or a one-value walk asks about each) number exactly the entries the walk visits: bounds
// of every sampled pair of keys whole and cut to one to three characters, inclusive and exclusive, one-ended and
// open, ranges that are empty or end before they start, with and without a key filter; then again after a third of
// the text index's entries are deleted, which empties and merges leaves inside the ranges. The path ends at EOF as
// after the walk.
TEST_F(SingleFieldWalkTest, CountsOfRangesNumberTheEntriesTheWalkVisits) {
  const auto walked = [&](int32_t aIndex, const TzvRangeInfo* aStart, const TzvRangeInfo* aEnd,
                          TzvBaseFilterEngine* aKeyFilter) {
    TPath path = Path(aIndex);
    int64_t count = 0;
    Index(aIndex)->Iterate(
        fTrans.get(), path.get(), nullptr,
        [&](void*, TzvRefNr, PzvKeyBuffer) {
          ++count;
          return TzvKeyIteratorResult::kirContinue;
        },
        nullptr, nullptr, aStart, aEnd, nullptr, aKeyFilter, false);
    return count;
  };
  const auto counted = [&](int32_t aIndex, const TzvRangeInfo* aStart, const TzvRangeInfo* aEnd,
                           TzvBaseFilterEngine* aKeyFilter) {
    TPath path = Path(aIndex);
    const int64_t count = Index(aIndex)->CountRange(fTrans.get(), path.get(), aStart, aEnd, aKeyFilter);
    EXPECT_EQ(P::ippEof, path->Position);
    return count;
  };
  // Passes keys whose text starts with 'a' or whose integer is a multiple of four.
  std::unique_ptr<TPredicateFilter, FreeObject> keyFilter(new TPredicateFilter([](const void* aKey) {
    const auto* bytes = static_cast<const uint8_t*>(aKey);
    return bytes[1] == 'a' || (bytes[1] != 0 && bytes[1] % 4 == 0);
  }));
  const auto compareAll = [&](const char* aWhen) {
    for (int32_t index = 1; index <= 2; ++index) {
      std::vector<PzvKeyBuffer> probes;
      for (size_t k = 0; k < fOrder[index].size(); k += 23)
        probes.push_back(fOrder[index][k].second);
      int64_t total = 0;
      for (size_t s = 0; s < probes.size(); s += 2) {
        for (size_t e = 0; e < probes.size(); e += 3) {
          for (const int32_t partial : index == 1 ? std::vector<int32_t>{0, 1, 2, 3} : std::vector<int32_t>{0}) {
            for (int32_t exclusive = 0; exclusive < 4; ++exclusive) {
              SCOPED_TRACE(std::string(aWhen) + ", index " + std::to_string(index) + ", start " + std::to_string(s) +
                           ", end " + std::to_string(e) + ", " + std::to_string(partial) + " characters, exclusive " +
                           std::to_string(exclusive));
              const TzvRangeInfo start{probes[s], 1, partial, (exclusive & 1) != 0, true};
              const TzvRangeInfo end{probes[e], 1, partial, (exclusive & 2) != 0, true};
              const int64_t expected = walked(index, &start, &end, nullptr);
              EXPECT_EQ(expected, counted(index, &start, &end, nullptr));
              EXPECT_EQ(walked(index, &start, &end, keyFilter.get()), counted(index, &start, &end, keyFilter.get()));
              if (e == s) {
                EXPECT_EQ(walked(index, &start, nullptr, nullptr), counted(index, &start, nullptr, nullptr));
                EXPECT_EQ(walked(index, nullptr, &end, nullptr), counted(index, nullptr, &end, nullptr));
              }
              total += expected;
            }
          }
        }
      }
      // The sample holds ranges over many leaves, not only empty ones.
      EXPECT_GT(total, 10000) << aWhen << ", index " << index;
      EXPECT_EQ(static_cast<int64_t>(fOrder[index].size()), counted(index, nullptr, nullptr, nullptr)) << aWhen;
      EXPECT_EQ(walked(index, nullptr, nullptr, keyFilter.get()), counted(index, nullptr, nullptr, keyFilter.get()));
    }
  };
  compareAll("as filled");
  // Every entry of the text index but each third, in runs: leaves inside the ranges empty and merge.
  std::vector<std::pair<TzvRefNr, PzvKeyBuffer>> kept;
  for (size_t i = 0; i < fOrder[1].size(); ++i) {
    const auto& [ref, key] = fOrder[1][i];
    if ((i / 40) % 3 == 1 || i % 3 == 0) {
      ASSERT_TRUE(Index(1)->DeleteKey(fTrans.get(), key, ref, 0, nullptr)) << i;
    } else {
      kept.push_back(fOrder[1][i]);
    }
  }
  fOrder[1] = kept;
  compareAll("after deletions");
}
