// Ranges bounded by the first characters of a text key field, on a case-blind index, in both B*-tree engines. With a
// locale the collation weighs the base letters of the whole text before its accents, so an accented 'ábc' sorts
// between 'abc' and 'abd' while its prefix 'áb' compares above 'ab': the keys of one prefix lie scattered through the
// index. Walks, record numbers and estimates over such ranges are checked against the whole index read in its order
// and filtered by the index's own range compare; the same ranges on a byte-order index (case folded) are the control.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvseTableFileHarness.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"

namespace {

using TPath = std::unique_ptr<TzvBaseIndexPath, FreeObject>;
using P = TzvIndexPathPosition;

struct TTreeCase {
  const char* Name;
  const char16_t* Engine; // empty: the default static-key tree
  bool Locale;
};

// The ID of a key of either index (its last field).
int32_t IdOfKey(TzvBaseKeyEngine* aKeys, const void* aKey) {
  return static_cast<int32_t>(aKeys->KeyAsVariant(aKey, aKeys->GetFieldCount() - 1).at(0).AsInt64());
}

// A key filter deciding by the ID of the key.
class TIdKeyFilter : public TzvBaseFilterEngine {
public:
  TIdKeyFilter(TzvBaseKeyEngine* aKeys, std::function<bool(int32_t)> aPasses)
      : TzvBaseFilterEngine(nullptr, nullptr), fKeys(aKeys), fPasses(std::move(aPasses)) {
    bfActive = true;
  }
  TzvBaseFilterDescriptor* CreateDescriptor() override { return nullptr; }
  bool MatchesBuffer(const void* aKey) override { return fPasses(IdOfKey(fKeys, aKey)); }

private:
  TzvBaseKeyEngine* fKeys;
  std::function<bool(int32_t)> fPasses;
};

// Records (ID Int32, Name ShortString 20, G Int32 = ID mod 3) with the indices ByName on (Name ignoring case, ID) and
// ByGroup on (G, Name ignoring case, ID), filled with 1530 names of nine stems (plain, capitalised and accented) and
// a number each, interleaved in key order, in the groups 0 to 2; group 3 holds only an accented 'áb0' before an
// 'ab9' (its first entry lies past the prefix 'ab' that a later one matches). The helpers work on the index fIndex.
class BstarPrefixRangeTest : public ::testing::TestWithParam<TTreeCase> {
protected:
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fDict.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
    fDict.FieldsDescriptor()->AddField(u"G", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fDict.RecordDescriptor()->SetRecordEngine(u"Static");
    if (GetParam().Locale) fDict.AddLocaleDescriptor()->SetLocale(1033);
    for (const bool grouped : {false, true}) {
      TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(grouped ? u"ByGroup" : u"ByName", 0, false);
      auto* key = static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor());
      if (grouped) key->Add(u"G");
      auto* name = dynamic_cast<TzvTextKeyFieldDescriptor*>(key->Add(u"Name", &TzvTextKeyFieldDescriptor::zvClassInfo));
      ASSERT_NE(name, nullptr);
      name->SetIgnoreCase(true);
      key->Add(u"ID");
      if (GetParam().Engine[0] != 0) d->SetIndexEngine(GetParam().Engine);
    }
    fTable = fH.CreateTable(fDict);
    fRecords = fTable.Records.get();
    fTrans = std::make_unique<TzvTestTransaction>(fH.BM.get());

    // Names in the table's code page: "\xE1" is a small a with acute, "\xC1" the capital one.
    const std::string stems[] = {"ab", "Ab", "aB", "\xE1" "b", "\xC1" "B", "aa", "ac", "a", "b"};
    int32_t id = 100;
    for (int i = 0; i < 170; ++i)
      for (const std::string& stem : stems) {
        const std::vector<uint8_t> r = Record(id++, stem + std::to_string(1000 + (i * 37) % 170));
        TzvRefNr ref = 0;
        fRecords->AddRecord(fTrans.get(), ref, r.data());
        ASSERT_EQ(0, fTable.Indices->InsertKeys(fTrans.get(), ref, r.data(), nullptr));
      }
    for (const std::string& name : {std::string("\xE1" "b0"), std::string("ab9")}) {
      const std::vector<uint8_t> r = Record(id++, name, 3);
      TzvRefNr ref = 0;
      fRecords->AddRecord(fTrans.get(), ref, r.data());
      ASSERT_EQ(0, fTable.Indices->InsertKeys(fTrans.get(), ref, r.data(), nullptr));
    }
    // Each index whole in its order.
    for (fIndex = 1; fIndex <= 2; ++fIndex) {
      TPath path = Path();
      Index()->Iterate(
          fTrans.get(), path.get(), nullptr,
          [&](void*, TzvRefNr aRefNr, PzvKeyBuffer aKey) {
            PzvKeyBuffer copy = NewKey();
            Keys()->CopyKey(aKey, copy);
            fOrder[fIndex].push_back({aRefNr, copy});
            return TzvKeyIteratorResult::kirSkipKey;
          },
          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
      ASSERT_EQ(fOrder[fIndex].size(), 1532u);
    }
    fIndex = 1;
  }
  void TearDown() override {
    for (auto& [keys, key] : fKeyBuffers) keys->FreeKey(key);
    if (fTrans) fTrans->Rollback();
    fTrans.reset();
    fTable.Indices.reset();
    fTable.Records.reset();
  }
  PzvKeyBuffer NewKey() {
    fKeyBuffers.emplace_back(Keys(), Keys()->AllocKey());
    return fKeyBuffers.back().second;
  }
  TzvBaseIndexEngine* Index() { return fTable.Indices->biseGetIndex(fIndex); }
  TzvBaseKeyEngine* Keys() { return Index()->KeyEngine(); }
  TPath Path() { return TPath(Index()->CreateIndexPath()); }
  // Group aGroup, or ID mod 3 when negative.
  std::vector<uint8_t> Record(int32_t aId, const std::string& aName, int32_t aGroup = -1) {
    std::vector<uint8_t> r(static_cast<size_t>(fRecords->RecordLength()) + 8);
    fDict.FieldsDescriptor()->InitRecord(r.data());
    fDict.FieldsDescriptor()->SetRecordField(0, r.data(), &aId);
    std::vector<uint8_t> text(21, 0); // a length byte, then the characters
    text[0] = static_cast<uint8_t>(aName.size());
    std::copy(aName.begin(), aName.end(), text.begin() + 1);
    fDict.FieldsDescriptor()->SetRecordField(1, r.data(), text.data());
    const int32_t g = aGroup >= 0 ? aGroup : aId % 3;
    fDict.FieldsDescriptor()->SetRecordField(2, r.data(), &g);
    return r;
  }
  // A bound on the first characters of the name (its length), or on the whole name with aWhole; on ByGroup after
  // the group aGroup.
  TzvRangeInfo Bound(const std::string& aText, bool aExclusive, bool aWhole = false, int32_t aGroup = 0) {
    PzvKeyBuffer key = NewKey();
    EXPECT_EQ(0, Keys()->BuildKey(Record(0, aText, aGroup).data(), key, 0, true));
    const int32_t before = fIndex == 1 ? 0 : 1;
    TzvRangeInfo b;
    b.riKey = key;
    b.riFieldCount = before + (aWhole ? 1 : 0);
    b.riPartitial = aWhole ? 0 : static_cast<int32_t>(aText.size());
    b.riExclusive = aExclusive;
    b.riValid = true;
    return b;
  }
  // The index's entries inside the range, in walk order, by the index's own compare.
  std::vector<TzvRefNr> Expected(const TzvRangeInfo* aStart, const TzvRangeInfo* aEnd, bool aBackward,
                                 const std::function<bool(int32_t)>& aId = {}) {
    const TzvRangeInfo none;
    std::vector<TzvRefNr> out;
    for (const auto& [ref, key] : fOrder[fIndex])
      if (zvCompareKeyToRange(Keys(), aStart ? *aStart : none, aEnd ? *aEnd : none, key) == 0 &&
          (!aId || aId(IdOfKey(Keys(), key))))
        out.push_back(ref);
    if (aBackward) std::reverse(out.begin(), out.end());
    return out;
  }
  // Whether an entry outside the range lies between the range's first and last entry in index order.
  bool Scattered(const TzvRangeInfo* aStart, const TzvRangeInfo* aEnd) {
    const TzvRangeInfo none;
    std::vector<int> inside;
    for (const auto& entry : fOrder[fIndex])
      inside.push_back(zvCompareKeyToRange(Keys(), aStart ? *aStart : none, aEnd ? *aEnd : none, entry.second) == 0);
    const auto first = std::find(inside.begin(), inside.end(), 1);
    const auto last = std::find(inside.rbegin(), inside.rend(), 1).base();
    return first < last && std::find(first, last, 0) != last;
  }
  // Walks the range with the record iterator, stopping after aStopAfter records (0: never).
  std::vector<TzvRefNr> Walk(TzvBaseIndexPath* aPath, const TzvRangeInfo* aStart, const TzvRangeInfo* aEnd,
                             bool aBackward, size_t aStopAfter = 0, bool aKeep = false,
                             TzvBaseFilterEngine* aKeyFilter = nullptr) {
    std::vector<TzvRefNr> seen;
    const TzvRecordIterator records = [&](void*, TzvRefNr aRefNr, PzvRecordBuffer) {
      seen.push_back(aRefNr);
      return seen.size() == aStopAfter ? TzvRecordIteratorResult::rirStop : TzvRecordIteratorResult::rirContinue;
    };
    if (aBackward)
      Index()->IterateBackward(fTrans.get(), aPath, nullptr, nullptr, records, nullptr, aStart, aEnd, nullptr,
                               aKeyFilter, aKeep);
    else
      Index()->Iterate(fTrans.get(), aPath, nullptr, nullptr, records, nullptr, aStart, aEnd, nullptr, aKeyFilter,
                       aKeep);
    return seen;
  }

  struct TRange {
    const char* What;
    int32_t Index;
    std::optional<TzvRangeInfo> Start, End;
    // Within one group of ByGroup: the walk keeps to that group.
    bool OneGroup = false;
    const TzvRangeInfo* StartPtr() const { return Start ? &*Start : nullptr; }
    const TzvRangeInfo* EndPtr() const { return End ? &*End : nullptr; }
  };
  // The ranges of both indices; fIndex is left at 1.
  std::vector<TRange> Ranges() {
    std::vector<TRange> out = {
        {"prefix ab", 1, Bound("ab", false), Bound("ab", false)},
        {"from ab to ac", 1, Bound("ab", false), Bound("ac", false)},
        {"after aa up to ab", 1, Bound("aa", true), Bound("ab", false)},
        {"between ab and ac, both excluded", 1, Bound("ab", true), Bound("ac", true)},
        {"from ab, open end", 1, Bound("ab", false), std::nullopt},
        {"open start, up to ab", 1, std::nullopt, Bound("ab", false)},
        {"prefix ab up to the whole name ab1100", 1, Bound("ab", false), Bound("ab1100", false, true)},
        {"prefix of three characters", 1, Bound("ab1", false), Bound("ab1", false)}};
    fIndex = 2;
    out.push_back({"g = 1, prefix ab", 2, Bound("ab", false, false, 1), Bound("ab", false, false, 1), true});
    out.push_back({"g = 1, from ab to ac", 2, Bound("ab", false, false, 1), Bound("ac", false, false, 1), true});
    out.push_back({"g = 1 after ab, g = 1 before ac", 2, Bound("ab", true, false, 1), Bound("ac", true, false, 1),
                   true});
    out.push_back({"from g = 1 prefix ab to g = 2 prefix ab", 2, Bound("ab", false, false, 1),
                   Bound("ab", false, false, 2)});
    out.push_back({"g = 3, prefix ab", 2, Bound("ab", false, false, 3), Bound("ab", false, false, 3), true});
    fIndex = 1;
    return out;
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvTableFileHarness::TzvTableEngines fTable;
  TzvBaseRecordEngine* fRecords = nullptr;
  std::unique_ptr<TzvTestTransaction> fTrans;
  int32_t fIndex = 1;
  std::vector<std::pair<TzvBaseKeyEngine*, PzvKeyBuffer>> fKeyBuffers;
  std::map<int32_t, std::vector<std::pair<TzvRefNr, PzvKeyBuffer>>> fOrder;
};

// The fixture shows the fault only where the prefix keys do not lie together: with the locale they are scattered,
// in byte order (case folded) they are not.
TEST_P(BstarPrefixRangeTest, PrefixKeysLieScatteredOnlyUnderALocale) {
  const TzvRangeInfo ab = Bound("ab", false);
  const std::vector<TzvRefNr> matches = Expected(&ab, &ab, false);
  EXPECT_EQ(matches.size(), 511u); // "ab", "Ab" and "aB" in every case, and "ab9"
  EXPECT_EQ(Scattered(&ab, &ab), GetParam().Locale);
}

// Every range is walked in both directions, with the key and the record iterator: the walk meets exactly the
// entries inside the range, in index order, and ends at the edge it was heading for.
TEST_P(BstarPrefixRangeTest, WalksMeetEveryEntryOfTheRangeInIndexOrder) {
  for (const TRange& range : Ranges()) {
    fIndex = range.Index;
    for (const bool backward : {false, true}) {
      SCOPED_TRACE(std::string(range.What) + (backward ? ", backward" : ", forward"));
      const std::vector<TzvRefNr> expected = Expected(range.StartPtr(), range.EndPtr(), backward);
      TPath path = Path();
      EXPECT_EQ(Walk(path.get(), range.StartPtr(), range.EndPtr(), backward), expected);
      EXPECT_EQ(backward ? P::ippBof : P::ippEof, path->Position);
      std::vector<TzvRefNr> keys;
      size_t outside = 0; // keys handed to the iterator that lie outside the range
      const TzvKeyIterator collect = [&](void*, TzvRefNr aRefNr, PzvKeyBuffer aKey) {
        outside += zvCompareKeyToRange(Keys(), range.Start.value_or(TzvRangeInfo()),
                                       range.End.value_or(TzvRangeInfo()), aKey) != 0;
        keys.push_back(aRefNr);
        return TzvKeyIteratorResult::kirSkipKey;
      };
      TPath other = Path();
      if (backward)
        Index()->IterateBackward(fTrans.get(), other.get(), nullptr, collect, nullptr, nullptr, range.StartPtr(),
                                 range.EndPtr(), nullptr, nullptr, false);
      else
        Index()->Iterate(fTrans.get(), other.get(), nullptr, collect, nullptr, nullptr, range.StartPtr(),
                         range.EndPtr(), nullptr, nullptr, false);
      EXPECT_EQ(keys, expected);
      EXPECT_EQ(outside, 0u);
    }
  }
}

// The index's count of each range (the static-key tree counts whole leaves where the range follows the key order,
// the keyless tree walks) numbers exactly the range's entries, scattered prefix keys included, and leaves the path
// at EOF.
TEST_P(BstarPrefixRangeTest, CountsOfEveryRangeNumberItsEntries) {
  for (const TRange& range : Ranges()) {
    fIndex = range.Index;
    SCOPED_TRACE(range.What);
    TPath path = Path();
    EXPECT_EQ(Index()->CountRange(fTrans.get(), path.get(), range.StartPtr(), range.EndPtr(), nullptr),
              static_cast<int64_t>(Expected(range.StartPtr(), range.EndPtr(), false).size()));
    EXPECT_EQ(P::ippEof, path->Position);
  }
}

// A walk stopped inside the range and continued from its kept position meets the rest of the range; a key filter
// passes over its rejects within the range.
TEST_P(BstarPrefixRangeTest, StoppedWalksGoOnFromTheKeptPositionAndFiltersApply) {
  const TzvRangeInfo ab = Bound("ab", false);
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    const std::vector<TzvRefNr> expected = Expected(&ab, &ab, backward);
    TPath path = Path();
    std::vector<TzvRefNr> seen = Walk(path.get(), &ab, &ab, backward, 7);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_TRUE(path->IsOnKey());
    for (int round = 0; round < 3; ++round) {
      const std::vector<TzvRefNr> more = Walk(path.get(), &ab, &ab, backward, 100, true);
      seen.insert(seen.end(), more.begin(), more.end());
    }
    const std::vector<TzvRefNr> rest = Walk(path.get(), &ab, &ab, backward, 0, true);
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(backward ? P::ippBof : P::ippEof, path->Position);

    const auto even = [](int32_t aId) { return aId % 2 == 0; };
    std::unique_ptr<TIdKeyFilter, FreeObject> filter(new TIdKeyFilter(Keys(), even));
    TPath filtered = Path();
    EXPECT_EQ(Walk(filtered.get(), &ab, &ab, backward, 0, false, filter.get()), Expected(&ab, &ab, backward, even));
  }
}

// Record numbers count the range's entries in the walk's direction: the n-th entry is found by its number and gives
// it back; a number past the range's end leaves the path past it. With a key filter only passing entries count.
TEST_P(BstarPrefixRangeTest, RecordNumbersCountTheEntriesOfTheRange) {
  const auto even = [](int32_t aId) { return aId % 2 == 0; };
  std::unique_ptr<TIdKeyFilter, FreeObject> filter(new TIdKeyFilter(Keys(), even));
  for (const TRange& range : Ranges()) {
    fIndex = range.Index;
    filter.reset(new TIdKeyFilter(Keys(), even));
    for (const bool filtered : {false, true}) {
      for (const bool flip : {false, true}) {
        SCOPED_TRACE(std::string(range.What) + (filtered ? ", key filter" : "") + (flip ? ", flipped" : ""));
        TzvBaseFilterEngine* keyFilter = filtered ? filter.get() : nullptr;
        const std::vector<TzvRefNr> expected =
            Expected(range.StartPtr(), range.EndPtr(), flip, filtered ? std::function<bool(int32_t)>(even) : nullptr);
        const uint32_t count = static_cast<uint32_t>(expected.size());
        for (const uint32_t n : {1u, 17u, count / 2 + 1, count}) {
          if (n == 0 || n > count) continue;
          SCOPED_TRACE(n);
          TPath path = Path();
          ASSERT_EQ(0, Index()->RecNoSet(fTrans.get(), n, path.get(), range.StartPtr(), range.EndPtr(), nullptr,
                                         keyFilter, flip));
          ASSERT_TRUE(path->IsOnKey());
          EXPECT_EQ(path->RefNr, expected[n - 1]);
          uint32_t recNo = 0;
          EXPECT_EQ(0, Index()->RecNoGet(fTrans.get(), path.get(), range.StartPtr(), range.EndPtr(), nullptr,
                                         keyFilter, recNo, flip));
          EXPECT_EQ(recNo, n);
        }
        TPath past = Path();
        EXPECT_EQ(flip ? zvrcBeginningOfTable : zvrcEndOfTable,
                  Index()->RecNoSet(fTrans.get(), count + 1, past.get(), range.StartPtr(), range.EndPtr(), nullptr,
                                    keyFilter, flip));
      }
    }
  }
}

// A search for a key equal to a prefix finds the first, the last or any entry of it in index order, also where the
// entries of the prefix lie scattered; a prefix without entries is not found.
TEST_P(BstarPrefixRangeTest, SearchesForAPrefixFindItsFirstAndLastEntry) {
  using A = TzvSearchKeyAction;
  struct Case {
    const char* What;
    int32_t Index;
    std::string Text;
    int32_t Id; // the group on ByGroup
  };
  const Case cases[] = {{"ab", 1, "ab", 0},          {"ab1", 1, "ab1", 0},       {"\xE1" "b", 1, "\xE1" "b", 0},
                        {"zz (none)", 1, "zz", 0},    {"g = 1, ab", 2, "ab", 1},  {"g = 2, ac1", 2, "ac1", 2},
                        {"g = 1, zz (none)", 2, "zz", 1},  {"g = 3, ab", 2, "ab", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    fIndex = c.Index;
    const TzvRangeInfo bound = Bound(c.Text, false, false, c.Id);
    const std::vector<TzvRefNr> expected = Expected(&bound, &bound, false);
    for (const A action : {A::skaEqualFirst, A::skaEqualLast, A::skaAnyEqual}) {
      SCOPED_TRACE(static_cast<int>(action));
      TPath path = Path();
      const bool found = Index()->FindKey(fTrans.get(), bound.riKey, bound.riFieldCount, bound.riPartitial, 0,
                                          path.get(), action, nullptr);
      EXPECT_EQ(found, !expected.empty());
      if (!found || expected.empty()) continue;
      ASSERT_TRUE(path->IsOnKey());
      if (action == A::skaEqualFirst) {
        EXPECT_EQ(path->RefNr, expected.front());
      }
      if (action == A::skaEqualLast) {
        EXPECT_EQ(path->RefNr, expected.back());
      }
      EXPECT_NE(std::find(expected.begin(), expected.end(), path->RefNr), expected.end());
    }
    // With a key filter the first entry that passes it.
    const auto odd = [](int32_t aId) { return aId % 2 == 1; };
    std::unique_ptr<TIdKeyFilter, FreeObject> filter(new TIdKeyFilter(Keys(), odd));
    const std::vector<TzvRefNr> passing = Expected(&bound, &bound, false, odd);
    TPath path = Path();
    EXPECT_EQ(Index()->FindKey(fTrans.get(), bound.riKey, bound.riFieldCount, bound.riPartitial, 0, path.get(),
                               A::skaEqualFirst, filter.get()),
              !passing.empty());
    if (!passing.empty()) {
      EXPECT_EQ(path->RefNr, passing.front());
    }
  }
}

// An estimate is reckoned from two descents: within the index's key count and above half of the range's count. A
// bound the tree cannot search for leaves its side open, so the estimate covers the entries a read passes over.
TEST_P(BstarPrefixRangeTest, EstimatesCoverTheRange) {
  for (const TRange& range : Ranges()) {
    fIndex = range.Index;
    for (const bool flip : {false, true}) {
      SCOPED_TRACE(std::string(range.What) + (flip ? ", flipped" : ""));
      const size_t count = Expected(range.StartPtr(), range.EndPtr(), false).size();
      uint32_t estimate = 0;
      const TzvRangeInfo* start = flip ? range.EndPtr() : range.StartPtr();
      const TzvRangeInfo* end = flip ? range.StartPtr() : range.EndPtr();
      ASSERT_EQ(0, Index()->EstimateRecordCount(fTrans.get(), start, end, estimate, flip));
      EXPECT_GE(2 * size_t(estimate), count);
      // A bound after an equality prefix is searched by that prefix: the estimate keeps to the group.
      EXPECT_LE(estimate, range.OneGroup ? fOrder[fIndex].size() / 2 : fOrder[fIndex].size());
    }
  }
}

const TTreeCase kTrees[] = {{"StaticLocale", u"", true},
                            {"StaticBytes", u"", false},
                            {"KeylessLocale", u"KeylessBStarTree", true},
                            {"KeylessBytes", u"KeylessBStarTree", false}};

INSTANTIATE_TEST_SUITE_P(Trees, BstarPrefixRangeTest, ::testing::ValuesIn(kTrees),
                         [](const ::testing::TestParamInfo<TTreeCase>& aInfo) { return std::string(aInfo.param.Name); });

} // namespace
