// The node core and insertion on nodes held in memory: node searches, opening a slot in a leaf window, leaf splits,
// conflicts, and seeded inserts against a sorted model with the structural checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "zvseBstarDelete.h"
#include "zvseBstarEstimate.h"
#include "zvseBstarInsert.h"
#include "zvseBstarRevalidate.h"
#include "zvseBstarSearch.h"
#include "zvseBstarStep.h"
#include "zvsdKeyInlineCompare.h"
#include "zvseTestKeys.h"
#include "zvseTreeChecker.h"

namespace {

std::vector<uint8_t> KeyImage(uint64_t aValue, uint32_t aLength) {
  return zvTestKeyImage(aValue, aLength);
}

// Nodes in memory; block 0 is never a node, as in an index file.
class TzvMemoryNodeStore {
public:
  TzvMemoryNodeStore(const TzvBstarLayout& aLayout, uint32_t aUsable) : fLayout(aLayout), fUsable(aUsable) {
    Blocks.emplace_back(aUsable, 0);
  }
  const uint8_t* Read(TzvBlockNumber aNumber) {
    ++Reads;
    if (Freed.count(aNumber) != 0) throw EAssertionFailed(u"freed node read");
    return Blocks.at(aNumber).data();
  }
  uint8_t* Write(TzvBlockNumber aNumber) {
    if (Freed.count(aNumber) != 0) throw EAssertionFailed(u"freed node written");
    uint8_t* b = Blocks.at(aNumber).data();
    zvAdvanceChangeCounter(b);
    return b;
  }
  uint8_t* NewNode(bool aLeaf, TzvBlockNumber& aNumber) {
    uint8_t* b;
    if (!Freed.empty()) {
      // A freed block is used again first, as the file does.
      aNumber = *Freed.begin();
      Freed.erase(Freed.begin());
      b = Blocks[aNumber].data();
      std::fill(Blocks[aNumber].begin(), Blocks[aNumber].end(), 0);
    } else {
      aNumber = static_cast<TzvBlockNumber>(Blocks.size());
      Blocks.emplace_back(fUsable, 0);
      b = Blocks.back().data();
    }
    zvSetBlockThisBlock(b, aNumber);
    zvFormatNode(b, aLeaf, 0);
    ++Pages;
    return b;
  }
  int64_t Root() const { return RootNumber; }
  void SetRoot(TzvBlockNumber aNumber) { RootNumber = aNumber; }
  void ClearRoot() { RootNumber = -1; }
  void FreeNode(TzvBlockNumber aNumber) {
    if (!Freed.insert(aNumber).second) throw EAssertionFailed(u"node freed twice");
    std::fill(Blocks.at(aNumber).begin(), Blocks.at(aNumber).end(), 0xEE); // a freed node must not be read again
    --Pages;
  }
  uint8_t* Scratch() {
    fScratch.assign(fUsable + fLayout.InternalPair, 0);
    return fScratch.data();
  }
  // As a node reader.
  const uint8_t* Get(TzvBlockNumber aNumber) { return Read(aNumber); }
  uint8_t* TempKey() {
    fTemp.assign(fLayout.NodeKeyLength, 0);
    return fTemp.data();
  }

  std::vector<std::vector<uint8_t>> Blocks;
  std::set<TzvBlockNumber> Freed;
  int64_t RootNumber = -1;
  uint32_t Pages = 0;
  int32_t Reads = 0;

private:
  const TzvBstarLayout& fLayout;
  uint32_t fUsable;
  std::vector<uint8_t> fScratch, fTemp;
};

using TEntry = std::pair<uint64_t, TzvRefNr>;

// The entries of the tree in chain order, from the leftmost leaf.
std::vector<TEntry> ChainEntries(TzvMemoryNodeStore& aStore, const TzvBstarLayout& aLayout) {
  std::vector<TEntry> out;
  if (aStore.RootNumber < 0) return out;
  const uint8_t* n = aStore.Read(static_cast<TzvBlockNumber>(aStore.RootNumber));
  while (!zvIsLeafNode(n))
    n = aStore.Read(static_cast<TzvBlockNumber>(zvChildPointer(n, aLayout, 0)));
  for (;;) {
    for (int32_t i = zvIbhFirstSlot(n); i < zvIbhFirstSlot(n) + zvIbhKeyCount(n); ++i) {
      const uint64_t v = zvBlockField<uint64_t>(n, aLayout.LeafKey[i]);
      out.emplace_back(v, aLayout.KeysAreRefs ? static_cast<TzvRefNr>(v)
                                              : zvBlockField<TzvRefNr>(n, aLayout.LeafKeyRef[i]));
    }
    if (zvIbhNextLeaf(n) < 0) break;
    n = aStore.Read(static_cast<TzvBlockNumber>(zvIbhNextLeaf(n)));
  }
  return out;
}

std::string Check(TzvMemoryNodeStore& aStore, const TzvBstarLayout& aLayout, uint32_t aKeyCount) {
  TzvTreeCheckInput in;
  in.Layout = &aLayout;
  in.Root = aStore.RootNumber;
  in.KeyCount = aKeyCount;
  in.PageCount = aStore.Pages;
  in.Block = [&](uint32_t n) -> const uint8_t* { return n < aStore.Blocks.size() ? aStore.Blocks[n].data() : nullptr; };
  in.CompareEntries = [&](const uint8_t* a, const uint8_t* b) -> int32_t {
    const uint64_t va = zvBlockField<uint64_t>(a, 0), vb = zvBlockField<uint64_t>(b, 0);
    if (va != vb) return va < vb ? -1 : 1;
    if (!aLayout.AddKeyRefs) return 0;
    return zvCompareRefNr(zvBlockField<TzvRefNr>(a, aLayout.DescKeyLength),
                          zvBlockField<TzvRefNr>(b, aLayout.DescKeyLength));
  };
  return zvCheckTree(in);
}

// A leaf of a layout with MaxLeaf slots (8-byte unique keys) holding values 2, 4, ... in slots aFirst onwards.
struct TestLeaf {
  TestLeaf(int32_t aMaxLeaf, int32_t aFirst, int32_t aCount)
      : Layout(40 + 16 * static_cast<uint32_t>(aMaxLeaf), 8, false, false), Block(40 + 16 * aMaxLeaf, 0) {
    zvFormatNode(Block.data(), true, 0);
    zvSetIbhFirstSlot(Block.data(), static_cast<uint16_t>(aFirst));
    zvSetIbhKeyCount(Block.data(), static_cast<uint16_t>(aCount));
    for (int32_t i = 0; i < aCount; ++i) {
      const auto key = KeyImage(2 * static_cast<uint64_t>(i + 1), 8);
      zvLeafWriteEntry(Block.data(), Layout, aFirst + i, key.data(), 8, 100 + i);
    }
  }
  std::vector<TEntry> Window() const {
    std::vector<TEntry> out;
    for (int32_t i = zvIbhFirstSlot(Block.data()); i < zvIbhFirstSlot(Block.data()) + zvIbhKeyCount(Block.data()); ++i)
      out.emplace_back(zvBlockField<uint64_t>(Block.data(), Layout.LeafKey[i]),
                       zvBlockField<TzvRefNr>(Block.data(), Layout.LeafKeyRef[i]));
    return out;
  }
  TzvBstarLayout Layout;
  std::vector<uint8_t> Block;
};

TEST(BstarNodeTest, SearchModesOnEqualKeys) {
  // Values 1, 3, 3, 3, 5 with RefNrs 10, -5, 7, 20, 1 in slots 2 .. 6 (duplicates ordered by signed RefNr).
  const TzvBstarLayout layout(40 + 16 * 10, 8, true, false);
  std::vector<uint8_t> leaf(40 + 16 * 10, 0);
  zvFormatNode(leaf.data(), true, 0);
  zvSetIbhFirstSlot(leaf.data(), 2);
  zvSetIbhKeyCount(leaf.data(), 5);
  const std::pair<uint64_t, TzvRefNr> entries[] = {{1, 10}, {3, -5}, {3, 7}, {3, 20}, {5, 1}};
  for (int i = 0; i < 5; ++i) {
    const auto key = KeyImage(entries[i].first, 8);
    zvLeafWriteEntry(leaf.data(), layout, 2 + i, key.data(), 8, entries[i].second);
  }
  struct Case {
    const char* What;
    TzvNodeSearchMode Mode;
    uint64_t Value;
    TzvRefNr RefNr;
    bool Found;
    int32_t Slot;
  };
  const Case cases[] = {
      {"first of the run", TzvNodeSearchMode::nsmFirst, 3, 0, true, 3},
      {"last of the run", TzvNodeSearchMode::nsmLast, 3, 0, true, 5},
      {"exact pair", TzvNodeSearchMode::nsmWithRefNr, 3, 7, true, 4},
      {"negative RefNr orders first", TzvNodeSearchMode::nsmWithRefNr, 3, -5, true, 3},
      {"missing pair inside the run", TzvNodeSearchMode::nsmWithRefNr, 3, 8, false, 5},
      {"missing pair before the run", TzvNodeSearchMode::nsmWithRefNr, 3, -9, false, 3},
      {"exact finds one of the run", TzvNodeSearchMode::nsmExact, 3, 0, true, 4},
      {"before all", TzvNodeSearchMode::nsmExact, 0, 0, false, 2},
      {"after all", TzvNodeSearchMode::nsmFirst, 9, 0, false, 7},
      {"between keys", TzvNodeSearchMode::nsmLast, 4, 0, false, 6},
      {"conflict on a key without NULL", TzvNodeSearchMode::nsmConflict, 3, 99, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const TzvNodeSearchResult r = zvSearchLeaf(leaf.data(), layout, c.Mode, TzvValueKeySource{c.Value}, c.RefNr);
    EXPECT_EQ(r.Found, c.Found);
    EXPECT_EQ(r.Slot, c.Slot);
  }
}

// The orders a key engine gives a single numeric key: ascending, descending, NULL images first or last.
struct TNumberOrder {
  const char* What;
  bool Descending;
  bool Nulls;
  int8_t NullOrder; // 1: NULL images before the values
};
const TNumberOrder cNumberOrders[] = {
    {"ascending", false, false, 1},
    {"descending", true, false, 1},
    {"NULLs first", false, true, 1},
    {"NULLs last", false, true, -1},
    {"descending, NULLs first", true, true, 1},
};

// The compare shape of a single numeric key whose image holds a NULL flag in byte 0 and the value at offset 4.
TzvKeyCompareShape NumberKeyShape(TzvKeyCompareForm aForm, bool aDescending, bool aNulls, int8_t aNullOrder) {
  TzvKeyCompareShape shape;
  shape.Form = aForm;
  shape.Descending = aDescending;
  shape.Nulls = aNulls;
  shape.NullOrder = aNullOrder;
  shape.Offset = 4;
  return shape;
}
// Such a key's image of aLength bytes.
template <class V> std::vector<uint8_t> NumberKeyImage(V aValue, bool aNull, uint32_t aLength) {
  std::vector<uint8_t> key(aLength, 0);
  key[0] = aNull ? 1 : 0;
  std::memcpy(key.data() + 4, &aValue, sizeof(V));
  return key;
}

// A node of aUsable bytes holding aEntries (key images of aKeyLength bytes with their RefNrs) from slot aFirst (a leaf)
// or 0 (an internal node); the RefNrs are first made to ascend within each run of equal images (signed order,
// negative ones included).
std::vector<uint8_t> NodeOfEntries(std::vector<std::pair<std::vector<uint8_t>, TzvRefNr>>& aEntries,
                                   const TzvBstarLayout& aLayout, uint32_t aUsable, uint32_t aKeyLength, bool aInternal,
                                   int32_t aFirst, int32_t aCount) {
  for (size_t i = 0; i < aEntries.size(); ++i)
    aEntries[i].second = (i > 0 && aEntries[i].first == aEntries[i - 1].first) ? aEntries[i - 1].second + 7 : -20;
  std::vector<uint8_t> node(aUsable, 0);
  zvFormatNode(node.data(), !aInternal, 0);
  if (!aInternal) zvSetIbhFirstSlot(node.data(), static_cast<uint16_t>(aFirst));
  zvSetIbhKeyCount(node.data(), static_cast<uint16_t>(aCount));
  for (int32_t i = 0; i < aCount; ++i) {
    const auto& [key, ref] = aEntries[static_cast<size_t>(i)];
    const uint32_t at = aInternal ? aLayout.InternalKey[static_cast<size_t>(i)]
                                  : aLayout.LeafKey[static_cast<size_t>(aFirst + i)];
    std::memcpy(node.data() + at, key.data(), aKeyLength);
    std::memcpy(node.data() + at + aKeyLength, &ref, sizeof(ref));
  }
  return node;
}

// The numeric source through the key source interface only: the node search takes its general loop.
template <class TSource> struct TzvThroughCompare {
  const TSource& Source;
  int32_t Compare(const uint8_t* aImage) const { return Source.Compare(aImage); }
  bool ImageHasNull(const uint8_t* aImage) const { return Source.ImageHasNull(aImage); }
};

TEST(BstarNodeTest, UniqueNumericSearchAnswersAsTheBinarySearch) {
  // Leaves of unique Int32 keys (a NULL flag in byte 0, the value at offset 4) in every order a key engine gives:
  // ascending, descending, NULL images first or last; windows of every size from empty to full, starting at slot 0
  // or further in. Every key, every gap, both ends and the extreme values are searched both ways.
  constexpr uint32_t cKey = 8;
  const TzvBstarLayout layout(40 + 16 * 300, cKey, false, false);
  std::mt19937 random(11);
  for (const TNumberOrder& c : cNumberOrders) {
    // One NULL image at the end NULLs sort to where the field can be NULL.
    const int32_t nulled = c.Nulls ? 1 : 0;
    const TzvKeyCompareShape shape = NumberKeyShape(TzvKeyCompareForm::kcfInt32, c.Descending, c.Nulls, c.NullOrder);
    const auto image = [](int32_t aValue, bool aNull) { return NumberKeyImage(aValue, aNull, cKey); };
    for (const int32_t count : {0, 1, 2, 3, 7, 64, 255, layout.MaxLeaf}) {
      for (const int32_t first : {0, 5}) {
        if (first + count > layout.MaxLeaf) continue;
        SCOPED_TRACE(testing::Message() << c.What << ", " << count << " keys from slot " << first);
        // Distinct values with gaps, the extremes among them in the larger windows.
        std::set<int32_t> chosen;
        if (count > 10) chosen = {INT32_MIN, INT32_MAX};
        while (static_cast<int32_t>(chosen.size()) < count - (count > 0 ? nulled : 0))
          chosen.insert(static_cast<int32_t>(random() % 2000000) - 1000000);
        std::vector<int32_t> values(chosen.begin(), chosen.end());
        if (c.Descending) std::reverse(values.begin(), values.end());
        std::vector<std::vector<uint8_t>> images;
        for (int32_t v : values)
          images.push_back(image(v, false));
        if (count > 0 && nulled > 0) {
          // NULL against a value compares as NullOrder from the value's side: the image sorts before the values
          // when NullOrder is 1 (the searched value is greater), after them otherwise.
          const bool nullsFirst = c.NullOrder > 0;
          images.insert(nullsFirst ? images.begin() : images.end(), image(0, true));
        }
        std::vector<uint8_t> leaf(40 + 16 * 300, 0);
        zvFormatNode(leaf.data(), true, 0);
        zvSetIbhFirstSlot(leaf.data(), static_cast<uint16_t>(first));
        zvSetIbhKeyCount(leaf.data(), static_cast<uint16_t>(count));
        for (int32_t i = 0; i < count; ++i)
          zvLeafWriteEntry(leaf.data(), layout, first + i, images[static_cast<size_t>(i)].data(), cKey, i + 1);
        std::vector<int32_t> probes = {INT32_MIN, INT32_MAX, 0};
        for (int32_t v : values)
          for (int32_t d : {-1, 0, 1})
            if ((d < 0 && v > INT32_MIN) || d == 0 || (d > 0 && v < INT32_MAX)) probes.push_back(v + d);
        for (int32_t v : probes) {
          const TzvInlineNumberKey<int32_t> source(shape, image(v, false).data());
          const TzvNodeSearchResult expected = zvSearchLeaf(leaf.data(), layout, TzvNodeSearchMode::nsmExact,
                                                            TzvThroughCompare<TzvInlineNumberKey<int32_t>>{source}, 0);
          const TzvNodeSearchResult got =
              zvSearchUniqueNode(leaf.data() + layout.LeafKey[static_cast<size_t>(first)], layout.LeafPair, first,
                                 count, source);
          ASSERT_EQ(got.Found, expected.Found) << "value " << v;
          ASSERT_EQ(got.Slot, expected.Slot) << "value " << v;
        }
      }
    }
  }
}

// Leaves and internal nodes of single numeric keys (a NULL flag in byte 0, the value at offset 4) in every order a key
// engine gives, with runs of equal keys told apart by RefNr, NULL images among them, windows from empty to full: every
// mode, every key, gap and end, a NULL key and several RefNrs answer as the general search over the same images.
TEST(BstarNodeTest, NumericSearchAnswersAsTheGeneralSearch) {
  const TzvNodeSearchMode modes[] = {TzvNodeSearchMode::nsmExact, TzvNodeSearchMode::nsmWithRefNr,
                                     TzvNodeSearchMode::nsmConflict, TzvNodeSearchMode::nsmFirst,
                                     TzvNodeSearchMode::nsmLast};
  static constexpr uint32_t cKey = 12;
  static constexpr uint32_t cUsable = 40 + 20 * 120;
  const TzvBstarLayout layout(cUsable, cKey, true, false);
  std::mt19937 random(17);
  const auto check = [&](auto aValue, const TNumberOrder& aCase) {
    using V = decltype(aValue);
    const TzvKeyCompareShape shape =
        NumberKeyShape(sizeof(V) == 8 ? TzvKeyCompareForm::kcfInt64 : TzvKeyCompareForm::kcfInt32, aCase.Descending,
                       aCase.Nulls, aCase.NullOrder);
    const auto image = [](V aV, bool aNull) { return NumberKeyImage(aV, aNull, cKey); };
    const V low = std::numeric_limits<V>::min();
    const V high = std::numeric_limits<V>::max();
    for (const bool internal : {false, true}) {
      const int32_t capacity = internal ? layout.MaxInternal : layout.MaxLeaf;
      for (const int32_t count : {0, 1, 2, 5, 31, capacity}) {
        for (const int32_t first : {0, 3}) {
          if (internal && first != 0) continue;
          if (first + count > capacity) continue;
          SCOPED_TRACE(testing::Message() << aCase.What << ", " << sizeof(V) << "-byte values, "
                                          << (internal ? "internal" : "leaf") << ", " << count << " keys from slot "
                                          << first);
          // Values in runs (a few repeats each, RefNrs ascending within a run), extremes in the larger windows, and
          // NULL images at the end NULLs sort to where the field can be NULL.
          std::vector<std::pair<std::vector<uint8_t>, TzvRefNr>> entries;
          std::vector<V> values;
          const int32_t nulls = aCase.Nulls && count > 2 ? 2 : 0;
          std::set<V> chosen;
          if (count > 10) chosen = {low, high};
          while (static_cast<int32_t>(chosen.size()) < (count - nulls + 2) / 3)
            chosen.insert(static_cast<V>(static_cast<int64_t>(random() % 2000) - 1000));
          for (V v : chosen)
            for (int r = 0; r < 3 && static_cast<int32_t>(values.size()) < count - nulls; ++r) values.push_back(v);
          if (aCase.Descending) std::reverse(values.begin(), values.end());
          for (size_t i = 0; i < values.size(); ++i) entries.push_back({image(values[i], false), 0});
          const bool nullsFirst = aCase.NullOrder > 0;
          for (int32_t i = 0; i < nulls; ++i)
            entries.insert(nullsFirst ? entries.begin() : entries.end(), {image(0, true), 0});
          std::vector<uint8_t> node = NodeOfEntries(entries, layout, cUsable, cKey, internal, first, count);
          std::vector<std::vector<uint8_t>> probes = {image(low, false), image(high, false), image(0, false),
                                                      image(0, true)};
          for (V v : values)
            for (int d : {-1, 0, 1})
              if ((d < 0 && v > low) || d == 0 || (d > 0 && v < high)) probes.push_back(image(static_cast<V>(v + d), false));
          for (const auto& probe : probes) {
            const TzvInlineNumberKey<V> source(shape, probe.data());
            const TzvThroughCompare<TzvInlineNumberKey<V>> general{source};
            for (const TzvNodeSearchMode mode : modes)
              for (const TzvRefNr ref : {TzvRefNr(-30), TzvRefNr(-13), TzvRefNr(-6), TzvRefNr(1), TzvRefNr(99)}) {
                const TzvNodeSearchResult expected =
                    internal ? zvSearchInternal(node.data(), layout, mode, general, ref)
                             : zvSearchLeaf(node.data(), layout, mode, general, ref);
                const TzvNodeSearchResult got = internal ? zvSearchInternal(node.data(), layout, mode, source, ref)
                                                         : zvSearchLeaf(node.data(), layout, mode, source, ref);
                ASSERT_EQ(got.Found, expected.Found) << "mode " << int(mode) << " RefNr " << ref;
                ASSERT_EQ(got.Slot, expected.Slot) << "mode " << int(mode) << " RefNr " << ref;
              }
          }
        }
      }
    }
  };
  for (const TNumberOrder& c : cNumberOrders) {
    check(int32_t{0}, c);
    check(int64_t{0}, c);
  }
}

// The search of strictly increasing entries by a guess from the window's end values answers as the general search
// in the RefNr mode (entries made unique by RefNr) and in the exact mode (unique keys): keys spread evenly, sparse,
// crowded at one end (squares, powers of two), the type's extremes, runs of one key told apart by RefNr; leaves and
// internal nodes, windows of every size; NULL images at an end, a NULL key and descending orders (which take the
// general search); every key, gap and end, with RefNrs before, inside and after a run. Unique keys are also guessed
// from bounds a parent may pass (zvSearchStrictChild): tight, loose, stale, empty, reversed or open on a side.
TEST(BstarNodeTest, GuessedSearchOfStrictEntriesAnswersAsTheGeneralSearch) {
  static constexpr uint32_t cKey = 12;
  static constexpr uint32_t cUsable = 40 + 20 * 300;
  const TzvBstarLayout layout(cUsable, cKey, true, false);
  std::mt19937 random(23);
  enum class Spread { Dense, Even, Sparse, Squares, Powers, Extremes, Runs };
  const auto check = [&](auto aValue, const TNumberOrder& aCase, Spread aSpread) {
    using V = decltype(aValue);
    const TzvKeyCompareShape shape =
        NumberKeyShape(sizeof(V) == 8 ? TzvKeyCompareForm::kcfInt64 : TzvKeyCompareForm::kcfInt32, aCase.Descending,
                       aCase.Nulls, aCase.NullOrder);
    const auto image = [](V aV, bool aNull) { return NumberKeyImage(aV, aNull, cKey); };
    const V low = std::numeric_limits<V>::min();
    const V high = std::numeric_limits<V>::max();
    for (const bool internal : {false, true}) {
      const int32_t capacity = internal ? layout.MaxInternal : layout.MaxLeaf;
      for (const int32_t count : {0, 1, 2, 3, 4, 5, 9, 17, 40, 200, capacity}) {
        for (const int32_t first : {0, 5}) {
          if ((internal && first != 0) || first + count > capacity) continue;
          SCOPED_TRACE(testing::Message() << aCase.What << ", " << sizeof(V) << "-byte values, spread "
                                          << int(aSpread) << ", " << (internal ? "internal" : "leaf") << ", "
                                          << count << " keys from slot " << first);
          // Keys alone stay unique with one NULL image (Dense), not with two.
          const int32_t nulls = aCase.Nulls && count > 6 ? (aSpread == Spread::Dense ? 1 : 2) : 0;
          const int32_t valued = count - nulls;
          std::set<V> chosen;
          for (int64_t i = 0; static_cast<int32_t>(chosen.size()) < (aSpread == Spread::Runs ? (valued + 2) / 3
                                                                                            : valued);
               ++i) {
            switch (aSpread) {
            case Spread::Dense:
              chosen.insert(static_cast<V>(-20 + i));
              break;
            case Spread::Even:
              chosen.insert(static_cast<V>(1000 + 3 * i));
              break;
            case Spread::Sparse:
            case Spread::Runs:
              chosen.insert(static_cast<V>(static_cast<int64_t>(random() % 200000) - 100000));
              break;
            case Spread::Squares:
              chosen.insert(static_cast<V>(i * i - 50));
              break;
            case Spread::Powers:
              chosen.insert(i < 8 * static_cast<int64_t>(sizeof(V)) - 1 ? static_cast<V>(int64_t{1} << i)
                                                                          : static_cast<V>(-i));
              break;
            case Spread::Extremes:
              chosen.insert(i == 0 ? low : i == 1 ? high : static_cast<V>(static_cast<int64_t>(random()) - (1 << 30)));
              break;
            }
          }
          std::vector<V> values;
          for (V v : chosen)
            for (int r = 0; r < (aSpread == Spread::Runs ? 3 : 1) && static_cast<int32_t>(values.size()) < valued; ++r)
              values.push_back(v);
          if (aCase.Descending) std::reverse(values.begin(), values.end());
          std::vector<std::pair<std::vector<uint8_t>, TzvRefNr>> entries;
          for (V v : values) entries.push_back({image(v, false), 0});
          for (int32_t i = 0; i < nulls; ++i)
            entries.insert(aCase.NullOrder > 0 ? entries.begin() : entries.end(), {image(0, true), 0});
          std::vector<uint8_t> node = NodeOfEntries(entries, layout, cUsable, cKey, internal, first, count);
          const TzvNodeSlots slots = internal ? zvInternalSlots(node.data(), layout) : zvLeafSlots(node.data(), layout);
          const int32_t from = internal ? 0 : first;
          std::vector<std::vector<uint8_t>> probes = {image(low, false), image(high, false), image(0, false),
                                                      image(0, true)};
          for (V v : values)
            for (int d : {-2, -1, 0, 1, 2})
              if ((d < 0 && v >= static_cast<V>(low + 2)) || d == 0 || (d > 0 && v <= static_cast<V>(high - 2)))
                probes.push_back(image(static_cast<V>(v + d), false));
          const bool unique = aSpread != Spread::Runs;
          // Bounds a parent may pass (the separators either side of the node's pointer): tight around the window (the
          // guess of a range the entries fill), the previous node's last entry further below, loose, narrower than
          // the window (separators of removed entries), past either end, empty, reversed, open on a side.
          std::vector<TzvChildBounds> bounds;
          const auto bound = [&](__int128 aLow, __int128 aHigh, bool aHasLow = true, bool aHasHigh = true) {
            const auto clamp = [](__int128 aV) {
              return static_cast<int64_t>(std::clamp<__int128>(aV, INT64_MIN, INT64_MAX));
            };
            bounds.push_back({clamp(aLow), clamp(aHigh), aHasLow, aHasHigh});
          };
          if (!values.empty()) {
            const __int128 lowest = aCase.Descending ? values.back() : values.front();
            const __int128 highest = aCase.Descending ? values.front() : values.back();
            const __int128 middle = values[values.size() / 2];
            bound(lowest - 1, highest);
            bound(lowest - 3, highest);
            bound(lowest - 1, highest + 2);
            bound(lowest - 1000, highest + 1000);
            bound(middle - 1, middle + 1);
            bound(highest, highest + 50);
            bound(lowest - 50, lowest - 1);
            bound(lowest, lowest);
            bound(highest, lowest);
            bound(lowest - 1, highest, false, true);
            bound(lowest - 1, highest, true, false);
          }
          bound(low, high);
          bound(INT64_MIN, INT64_MAX);
          for (const auto& probe : probes) {
            const TzvInlineNumberKey<V> source(shape, probe.data());
            const TzvThroughCompare<TzvInlineNumberKey<V>> general{source};
            for (const TzvRefNr ref : {TzvRefNr(-30), TzvRefNr(-20), TzvRefNr(-13), TzvRefNr(-6), TzvRefNr(1)}) {
              const TzvNodeSearchResult expected =
                  zvSearchNode(slots, from, count, TzvNodeSearchMode::nsmWithRefNr, general, ref);
              const TzvNodeSearchResult got = zvSearchStrictNode<true>(slots, from, count, source, ref);
              ASSERT_EQ(got.Found, expected.Found) << "pairs, RefNr " << ref;
              ASSERT_EQ(got.Slot, expected.Slot) << "pairs, RefNr " << ref;
            }
            // Two NULL images are told apart by RefNr only: keys alone are unique with at most one.
            if (!unique || nulls > 1) continue;
            const TzvNodeSearchResult expected = zvSearchNode(slots, from, count, TzvNodeSearchMode::nsmExact, general, 0);
            const TzvNodeSearchResult got = zvSearchStrictNode<false>(slots, from, count, source, 0);
            ASSERT_EQ(got.Found, expected.Found) << "keys";
            ASSERT_EQ(got.Slot, expected.Slot) << "keys";
            // Where no guess is made, the search without a branch per step.
            const TzvNodeSearchResult unguessed = zvSearchStrictNode<false, true>(slots, from, count, source, 0);
            ASSERT_EQ(unguessed.Found, expected.Found) << "keys, no guess";
            ASSERT_EQ(unguessed.Slot, expected.Slot) << "keys, no guess";
            // Guessed from the parent's bounds.
            for (const TzvChildBounds& b : bounds) {
              const TzvNodeSearchResult bounded = zvSearchStrictChild(slots, from, count, source, b);
              ASSERT_EQ(bounded.Found, expected.Found) << "keys, bounds " << b.Low << " " << b.High;
              ASSERT_EQ(bounded.Slot, expected.Slot) << "keys, bounds " << b.Low << " " << b.High;
            }
          }
        }
      }
    }
  };
  for (const TNumberOrder& c : cNumberOrders)
    for (const Spread spread :
         {Spread::Dense, Spread::Even, Spread::Sparse, Spread::Squares, Spread::Powers, Spread::Extremes,
          Spread::Runs}) {
      check(int32_t{0}, c, spread);
      check(int64_t{0}, c, spread);
    }
}

// The search of a leaf of record references (block number in the high 32 bits, slot in the low ones) answers as the
// general search: runs of full blocks under scattered block numbers (other blocks of the file between them), runs
// with holes left by deleted records (every third, most of them, at random), one block alone, one entry per block,
// values far apart, negative and at the type's extremes; windows of every size from slot 0 or further in. Every
// entry, the values either side of it, a slot in the blocks before and after and both extremes are searched.
TEST(BstarNodeTest, RecordReferenceSearchAnswersAsTheGeneralSearch) {
  static constexpr uint32_t cUsable = 40 + 8 * 600;
  const TzvBstarLayout layout(cUsable, 8, false, true);
  ASSERT_TRUE(layout.KeysAreRefs);
  const auto ref = [](int64_t aBlock, int64_t aSlot) { return static_cast<int64_t>((aBlock << 32) | aSlot); };
  std::mt19937 random(41);
  struct TSpread {
    const char* What;
    std::vector<int64_t> Blocks;
    int64_t Slots;     // slots 1 .. Slots of each block
    int32_t KeepOneIn; // 0: every slot; n > 0: every slot but each n-th; -n: one slot in n at random
  };
  const TSpread spreads[] = {
      {"full blocks", {5, 9, 14, 15}, 168, 0},
      {"every third deleted", {5, 9, 14, 15}, 168, 3},
      {"most deleted", {3, 4, 40, 41, 90}, 168, -3},
      {"one block", {7}, 500, 0},
      {"one block with holes", {7}, 500, 2},
      {"one entry a block", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987}, 1, 0},
      {"blocks far apart", {1, 1000, 1000000, 2000000000}, 130, 0},
  };
  std::vector<std::vector<int64_t>> valueSets;
  for (const TSpread& spread : spreads) {
    std::vector<int64_t> values;
    for (const int64_t block : spread.Blocks)
      for (int64_t slot = 1; slot <= spread.Slots; ++slot) {
        if (spread.KeepOneIn > 0 && slot % spread.KeepOneIn == 0) continue;
        if (spread.KeepOneIn < 0 && random() % static_cast<uint32_t>(-spread.KeepOneIn) != 0) continue;
        values.push_back(ref(block, slot));
      }
    valueSets.push_back(values);
  }
  // Negative values and the extremes: not references, but keys of the same shape.
  valueSets.push_back(
      {INT64_MIN, ref(-3, 1), ref(-3, 2), ref(-1, 7), -1, 0, 1, 2, ref(2, 0), INT64_MAX - 1, INT64_MAX});
  TzvKeyCompareShape shape;
  shape.Form = TzvKeyCompareForm::kcfInt64;
  shape.Offset = 0;
  for (size_t set = 0; set < valueSets.size(); ++set) {
    const std::vector<int64_t>& all = valueSets[set];
    for (const int32_t first : {0, 7}) {
      for (const int32_t count : {0, 1, 3, 4, 5, 9, 40, 200, layout.MaxLeaf - 7}) {
        const int32_t used = std::min<int32_t>(count, static_cast<int32_t>(all.size()));
        // From the middle of the set, so that the window's ends fall inside runs.
        const size_t from = (all.size() - static_cast<size_t>(used)) / 2;
        SCOPED_TRACE(testing::Message() << "set " << set << ", " << used << " entries from slot " << first);
        std::vector<uint8_t> node(cUsable, 0);
        zvFormatNode(node.data(), true, 0);
        zvSetIbhFirstSlot(node.data(), static_cast<uint16_t>(first));
        zvSetIbhKeyCount(node.data(), static_cast<uint16_t>(used));
        for (int32_t i = 0; i < used; ++i)
          std::memcpy(node.data() + layout.LeafKey[static_cast<size_t>(first + i)], &all[from + size_t(i)], 8);
        const TzvNodeSlots slots = zvLeafSlots(node.data(), layout);
        std::vector<int64_t> probes = {INT64_MIN, INT64_MAX, 0};
        for (const int64_t v : all)
          for (const int64_t d : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1} << 32, -(int64_t{1} << 32)})
            if ((d >= 0 || v >= INT64_MIN - d) && (d <= 0 || v <= INT64_MAX - d)) probes.push_back(v + d);
        for (const int64_t probe : probes) {
          const TzvInlineNumberKey<int64_t> source(shape, &probe);
          const TzvThroughCompare<TzvInlineNumberKey<int64_t>> general{source};
          const TzvNodeSearchResult expected =
              zvSearchNode(slots, first, used, TzvNodeSearchMode::nsmExact, general, 0);
          const TzvNodeSearchResult got = zvSearchRefNrNode(slots, first, used, source);
          ASSERT_EQ(got.Found, expected.Found) << "value " << probe;
          ASSERT_EQ(got.Slot, expected.Slot) << "value " << probe;
        }
      }
    }
  }
}

TEST(BstarNodeTest, OpeningASlotKeepsOrderAndRecentresAtTheEnds) {
  struct Case {
    int32_t First, Count, Slot; // absolute insertion slot
    int32_t ExpectFirst;        // -1: not checked
  };
  // MaxLeaf 11; windows in the middle, touching the start, touching the end, nearly full; every side.
  const Case cases[] = {
      {3, 4, 3, 2},   {3, 4, 7, 3},  {3, 4, 5, 2},   {3, 4, 6, 3},   // middle: the shorter side moves
      {0, 4, 0, 3},   {0, 4, 2, 3},  {0, 4, 4, 0},   {0, 1, 0, 4},   // at the start
      {7, 4, 11, 3},  {7, 4, 9, 6},  {7, 4, 7, 6},   {10, 1, 11, 4}, // at the end
      {1, 10, 11, 0}, {1, 10, 1, 0}, {0, 10, 10, 0}, {0, 10, 0, 0},  // one free slot left
      {0, 10, 5, 0},  {1, 10, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.First << " count " << c.Count << " slot " << c.Slot);
    TestLeaf leaf(11, c.First, c.Count);
    std::vector<TEntry> model = leaf.Window();
    const int32_t rank = c.Slot - c.First;
    const uint64_t value = 2 * static_cast<uint64_t>(rank) + 1;
    const int32_t slot = zvLeafOpenSlot(leaf.Block.data(), leaf.Layout, c.Slot);
    const auto key = KeyImage(value, 8);
    zvLeafWriteEntry(leaf.Block.data(), leaf.Layout, slot, key.data(), 8, 7);
    model.insert(model.begin() + rank, TEntry(value, 7));
    EXPECT_EQ(leaf.Window(), model);
    EXPECT_EQ(zvIbhKeyCount(leaf.Block.data()), c.Count + 1);
    EXPECT_LE(zvIbhFirstSlot(leaf.Block.data()) + zvIbhKeyCount(leaf.Block.data()), 11);
    EXPECT_EQ(zvIbhFirstSlot(leaf.Block.data()), c.ExpectFirst);
  }
  TestLeaf full(11, 0, 11);
  EXPECT_THROW(zvLeafOpenSlot(full.Block.data(), full.Layout, 3), EAssertionFailed);
  TestLeaf window(11, 3, 2);
  EXPECT_THROW(zvLeafOpenSlot(window.Block.data(), window.Layout, 6), EAssertionFailed);
}

TEST(BstarNodeTest, LeafSplitOfElevenAtSlotSix) {
  TestLeaf left(11, 0, 11);
  std::vector<uint8_t> right(left.Block.size(), 0);
  zvFormatNode(right.data(), true, 0);
  zvSetIbhNextLeaf(left.Block.data(), 77);
  const TzvLeafSplitTarget t = zvLeafSplit(left.Block.data(), 5, right.data(), 9, left.Layout, 6);
  EXPECT_EQ(zvIbhKeyCount(left.Block.data()), 6);
  EXPECT_TRUE(t.Right);
  EXPECT_EQ(zvIbhKeyCount(right.data()), 6); // 5 moved plus the slot opened for the new entry
  EXPECT_EQ(zvIbhNextLeaf(left.Block.data()), 9);
  EXPECT_EQ(zvIbhPrevLeaf(right.data()), 5);
  EXPECT_EQ(zvIbhNextLeaf(right.data()), 77);
  // The opened slot comes first in the right leaf, before the moved entries 14 .. 22.
  EXPECT_EQ(t.Slot, zvIbhFirstSlot(right.data()));
  EXPECT_EQ(zvBlockField<uint64_t>(right.data(), left.Layout.LeafKey[t.Slot + 1]), 14u);
}

struct ModelCase {
  const char* What;
  TzvBstarDupRule Rule;
  bool KeysAreRefs;
  uint32_t KeyLength;
  uint32_t Usable;
  int32_t Inserts;
  uint64_t ValueRange;
  bool Ascending;
};

// Whether the model refuses an entry.
bool ModelConflict(const std::set<TEntry>& aModel, const ModelCase& aCase, const TEntry& aEntry) {
  if (aCase.Rule == TzvBstarDupRule::bdrPairs) return aModel.count(aEntry) != 0;
  const auto it = aModel.lower_bound(TEntry(aEntry.first, INT64_MIN));
  const bool sameKey = it != aModel.end() && it->first == aEntry.first;
  if (aCase.Rule == TzvBstarDupRule::bdrUnique) return sameKey;
  return aEntry.first == 0 ? aModel.count(aEntry) != 0 : sameKey; // NULL keys may repeat
}

TEST(BstarInsertTest, SeededInsertsKeepTheTreeSoundAndMatchTheModel) {
  const ModelCase cases[] = {
      {"unique 8-byte keys, small nodes", TzvBstarDupRule::bdrUnique, false, 8, 40 + 16 * 5, 3000, 5000, false},
      {"unique keys, ascending", TzvBstarDupRule::bdrUnique, false, 8, 40 + 16 * 7, 2000, 0, true},
      {"duplicates, odd capacities", TzvBstarDupRule::bdrPairs, false, 8, 40 + 16 * 7 + 4, 3000, 40, false},
      {"duplicates for NULL only", TzvBstarDupRule::bdrNullOnly, false, 8, 40 + 16 * 6, 3000, 300, false},
      {"record-reference keys", TzvBstarDupRule::bdrUnique, true, 8, 40 + 8 * 9, 3000, 100000, false},
      {"large keys", TzvBstarDupRule::bdrPairs, false, 360, 4092, 2000, 200, false},
      {"unique keys, 4 KB nodes", TzvBstarDupRule::bdrUnique, false, 8, 4092, 20000, 1u << 30, false},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.What);
    const bool addRefs = c.Rule != TzvBstarDupRule::bdrUnique;
    const TzvBstarLayout layout(c.Usable, c.KeyLength, addRefs, c.KeysAreRefs);
    ASSERT_GE(layout.MaxInternal, 4);
    ASSERT_GE(layout.MaxLeaf, 3);
    TzvMemoryNodeStore store(layout, c.Usable);
    std::set<TEntry> model;
    std::mt19937_64 random(4711);
    for (int32_t i = 0; i < c.Inserts; ++i) {
      const uint64_t value = c.Ascending ? static_cast<uint64_t>(i + 1) : random() % c.ValueRange;
      const TzvRefNr refNr = c.KeysAreRefs ? static_cast<TzvRefNr>(value) : static_cast<TzvRefNr>(random() % 64) - 32;
      const TEntry entry(value, refNr);
      const auto key = KeyImage(value, c.KeyLength);
      const bool refused = ModelConflict(model, c, entry);
      const TzvBstarInsertResult r = zvBstarInsert(store, layout, TzvValueKeySource{value}, c.Rule, value == 0,
                                                   key.data(), c.KeysAreRefs ? 8 : c.KeyLength, refNr);
      ASSERT_EQ(r.Inserted, !refused) << "insert " << i << " value " << value << " RefNr " << refNr;
      if (!refused) {
        model.insert(entry);
        // The result names the slot written.
        const uint8_t* leaf = store.Blocks[r.Leaf].data();
        ASSERT_EQ(zvBlockField<uint64_t>(leaf, layout.LeafKey[r.Slot]), value);
      }
      if (i % 97 == 0) {
        ASSERT_EQ(Check(store, layout, static_cast<uint32_t>(model.size())), "") << "after insert " << i;
      }
    }
    EXPECT_EQ(Check(store, layout, static_cast<uint32_t>(model.size())), "");
    EXPECT_EQ(ChainEntries(store, layout), std::vector<TEntry>(model.begin(), model.end()));
  }
}

// A single numeric key's inserts (whose descent and conflict search guess the slot where a node's entries strictly
// increase) put every entry where the general search puts it and refuse the same ones: Int32 and Int64 keys in every
// order a key engine gives, the three conflict rules, keys arriving scattered (runs of equal values told apart by
// RefNr), ascending, descending and alternating between the ends, NULL keys among them where the order has NULLs;
// small nodes (trees of three and four levels) and 4 KB nodes. Each insert's answer (inserted, leaf, slot) and the
// trees' entries in chain order are compared with the same inserts through the key source interface only.
TEST(BstarInsertTest, NumericKeysGoWhereTheGeneralSearchPutsThem) {
  static constexpr uint32_t cKey = 12;
  enum class Arrival { Scattered, Ascending, Descending, Ends };
  const auto run = [&](auto aValue, const TNumberOrder& aOrder, TzvBstarDupRule aRule, Arrival aArrival,
                       uint32_t aUsable) {
    using V = decltype(aValue);
    SCOPED_TRACE(testing::Message() << aOrder.What << ", " << sizeof(V) << "-byte values, rule " << int(aRule)
                                    << ", arrival " << int(aArrival) << ", " << aUsable << " bytes a node");
    const TzvKeyCompareShape shape =
        NumberKeyShape(sizeof(V) == 8 ? TzvKeyCompareForm::kcfInt64 : TzvKeyCompareForm::kcfInt32, aOrder.Descending,
                       aOrder.Nulls, aOrder.NullOrder);
    const TzvBstarLayout layout(aUsable, cKey, aRule != TzvBstarDupRule::bdrUnique, false);
    TzvMemoryNodeStore guessed(layout, aUsable);
    TzvMemoryNodeStore general(layout, aUsable);
    std::mt19937_64 random(1234);
    const int32_t inserts = aUsable > 1000 ? 4000 : 1500;
    int32_t refused = 0;
    for (int32_t i = 0; i < inserts; ++i) {
      V v = 0;
      switch (aArrival) {
      case Arrival::Scattered:
        v = static_cast<V>(static_cast<int64_t>(random() % 400) - 200);
        break;
      case Arrival::Ascending:
        v = static_cast<V>(i / 3 - 100);
        break;
      case Arrival::Descending:
        v = static_cast<V>(1000 - i / 3);
        break;
      case Arrival::Ends:
        v = static_cast<V>(i % 2 == 0 ? i : -i);
        break;
      }
      if (i % 5 == 0)
        v = i % 10 == 0 ? std::numeric_limits<V>::max() - static_cast<V>(i % 7)
                        : std::numeric_limits<V>::min() + static_cast<V>(i % 7);
      const bool null = aOrder.Nulls && i % 11 == 3;
      const std::vector<uint8_t> key = NumberKeyImage(null ? V{0} : v, null, cKey);
      const TzvRefNr refNr =
          aRule == TzvBstarDupRule::bdrUnique ? TzvRefNr{i + 1} : static_cast<TzvRefNr>(random() % 64) - 32;
      const TzvInlineNumberKey<V> source(shape, key.data());
      const TzvBstarInsertResult a = zvBstarInsert(guessed, layout, source, aRule, null, key.data(), cKey, refNr);
      const TzvBstarInsertResult b = zvBstarInsert(general, layout, TzvThroughCompare<TzvInlineNumberKey<V>>{source},
                                                   aRule, null, key.data(), cKey, refNr);
      ASSERT_EQ(a.Inserted, b.Inserted) << "insert " << i << " value " << int64_t{v} << " RefNr " << refNr;
      if (!a.Inserted) {
        ++refused;
        continue;
      }
      ASSERT_EQ(a.Leaf, b.Leaf) << "insert " << i;
      ASSERT_EQ(a.Slot, b.Slot) << "insert " << i;
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(guessed.RootNumber, general.RootNumber);
    EXPECT_EQ(guessed.Pages, general.Pages);
    EXPECT_EQ(ChainEntries(guessed, layout), ChainEntries(general, layout));
  };
  for (const TNumberOrder& order : cNumberOrders)
    for (const TzvBstarDupRule rule :
         {TzvBstarDupRule::bdrUnique, TzvBstarDupRule::bdrPairs, TzvBstarDupRule::bdrNullOnly})
      for (const Arrival arrival : {Arrival::Scattered, Arrival::Ascending, Arrival::Descending, Arrival::Ends})
        for (const uint32_t usable : {40 + (cKey + 8) * 9, 40 + (cKey + 8) * 23, 4092u}) {
          run(int32_t{0}, order, rule, arrival, usable);
          run(int64_t{0}, order, rule, arrival, usable);
        }
}

// The leaf depth a caller carries from one insert to the next lets the insert take the leaf writable at once; any
// guess, right or wrong (the tree grows under it), gives the same entries and a sound tree, and the depth reported
// is the leaves' depth.
TEST(BstarInsertTest, LeafDepthGuessesNeverChangeTheEntries) {
  const TzvBstarLayout layout(40 + 16 * 11, 8, false, false); // MaxLeaf 11
  struct Guess {
    const char* What;
    bool Carried;
    int32_t Fixed;
  };
  const Guess guesses[] = {{"none", false, -2}, {"carried", true, -1}, {"always the root", false, 0},
                           {"always depth 1", false, 1}, {"deeper than the tree", false, 9}};
  std::vector<TEntry> expected;
  int64_t unhintedReads = 0;
  for (const Guess& g : guesses) {
    SCOPED_TRACE(g.What);
    TzvMemoryNodeStore store(layout, 40 + 16 * 11);
    std::mt19937_64 random(99);
    int32_t carried = -1;
    int64_t insertReads = 0;
    for (int32_t i = 0; i < 3000; ++i) {
      const uint64_t value = random() % 5000 + 1;
      const auto key = KeyImage(value, 8);
      int32_t depth = g.Carried ? carried : g.Fixed;
      const int32_t readsBefore = store.Reads;
      const TzvBstarInsertResult r =
          zvBstarInsert(store, layout, TzvValueKeySource{value}, TzvBstarDupRule::bdrUnique, false, key.data(), 8,
                        static_cast<TzvRefNr>(value), g.Fixed == -2 ? nullptr : &depth);
      insertReads += store.Reads - readsBefore;
      carried = depth;
      if (g.Fixed != -2) {
        // The reported depth is the leaves' depth of the tree before a split that grows it.
        const uint8_t* n = store.Read(static_cast<TzvBlockNumber>(store.RootNumber));
        int32_t leafDepth = 0;
        for (; !zvIsLeafNode(n); ++leafDepth) n = store.Read(static_cast<TzvBlockNumber>(zvChildPointer(n, layout, 0)));
        ASSERT_TRUE(depth == leafDepth || depth == leafDepth - 1) << "insert " << i;
      }
      if (r.Inserted) {
        ASSERT_EQ(zvBlockField<uint64_t>(store.Blocks[r.Leaf].data(), layout.LeafKey[r.Slot]), value);
      }
    }
    ASSERT_EQ(Check(store, layout, static_cast<uint32_t>(ChainEntries(store, layout).size())), "");
    if (expected.empty()) {
      expected = ChainEntries(store, layout);
      unhintedReads = insertReads;
    } else {
      EXPECT_EQ(ChainEntries(store, layout), expected);
    }
    if (g.Carried) {
      EXPECT_LT(insertReads, unhintedReads);
    }
  }
}

TEST(BstarInsertTest, FirstInsertAndAscendingSplits) {
  const TzvBstarLayout layout(40 + 16 * 11, 8, false, false); // MaxLeaf 11
  TzvMemoryNodeStore store(layout, 40 + 16 * 11);
  auto insert = [&](uint64_t v) {
    const auto key = KeyImage(v, 8);
    return zvBstarInsert(store, layout, TzvValueKeySource{v}, TzvBstarDupRule::bdrUnique, false, key.data(), 8,
                         static_cast<TzvRefNr>(v));
  };
  const TzvBstarInsertResult first = insert(1);
  EXPECT_TRUE(first.Inserted);
  EXPECT_EQ(first.Slot, 5); // MaxLeaf div 2
  EXPECT_EQ(store.RootNumber, static_cast<int64_t>(first.Leaf));
  EXPECT_EQ(store.Pages, 1u);
  for (uint64_t v = 2; v <= 12; ++v)
    insert(v);
  // The twelfth key split the root leaf: a new root with one key over two leaves of 6 and 6.
  const uint8_t* root = store.Blocks[static_cast<std::size_t>(store.RootNumber)].data();
  ASSERT_FALSE(zvIsLeafNode(root));
  EXPECT_EQ(zvIbhKeyCount(root), 1);
  EXPECT_EQ(zvIbhKeyCount(store.Blocks[zvChildPointer(root, layout, 0)].data()), 6);
  EXPECT_EQ(zvIbhKeyCount(store.Blocks[zvChildPointer(root, layout, 1)].data()), 6);
  EXPECT_EQ(zvBlockField<uint64_t>(root, layout.InternalKey[0]), 6u);
  EXPECT_FALSE(insert(7).Inserted); // a unique equal key changes nothing
  EXPECT_EQ(Check(store, layout, 12), "");
}

// An edge leaf handed to the insert is used only where the key lies strictly beyond that edge of a leaf with room:
// every leaf of a tree (the leftmost, inner ones, the rightmost, one full) offered for either side, with keys below
// all, between and above all entries and equal to the outermost ones, under each conflict rule. The tree ends as a
// plain insert leaves it, and the descent is skipped exactly where the leaf is that edge.
TEST(BstarInsertTest, AnEdgeLeafTakesOnlyKeysBeyondItsEdge) {
  for (const TzvBstarDupRule rule :
       {TzvBstarDupRule::bdrUnique, TzvBstarDupRule::bdrNullOnly, TzvBstarDupRule::bdrPairs}) {
    const bool pairs = rule == TzvBstarDupRule::bdrPairs;
    const TzvBstarLayout layout(40 + 16 * 11, 8, pairs, false); // small leaves
    TzvMemoryNodeStore base(layout, 40 + 16 * 11);
    const auto add = [&](TzvMemoryNodeStore& aStore, uint64_t aValue, TzvRefNr aRef,
                         const TzvBstarEdgeLeaf* aEdge) {
      const auto key = KeyImage(aValue, 8);
      int32_t depth = -1;
      return zvBstarInsert(aStore, layout, TzvValueKeySource{aValue}, rule, false, key.data(), 8, aRef, &depth, aEdge);
    };
    // Keys 1010, 1020, ... 1800 in an order that leaves leaves of several fills, then the leftmost leaf filled up
    // to its last slot by keys below them.
    for (uint64_t v = 1010; v <= 1800; v += 20) ASSERT_TRUE(add(base, v, static_cast<TzvRefNr>(v), nullptr).Inserted);
    for (uint64_t v = 1020; v <= 1800; v += 40) ASSERT_TRUE(add(base, v, static_cast<TzvRefNr>(v), nullptr).Inserted);
    for (uint64_t v = 1009;; --v) {
      TzvBlockNumber first = 0;
      for (TzvBlockNumber n = 1; n < base.Blocks.size(); ++n)
        if (zvIsLeafNode(base.Blocks[n].data()) && zvIbhPrevLeaf(base.Blocks[n].data()) < 0) first = n;
      if (zvIbhKeyCount(base.Blocks[first].data()) == layout.MaxLeaf) break;
      ASSERT_TRUE(add(base, v, static_cast<TzvRefNr>(v), nullptr).Inserted);
    }
    const std::vector<TEntry> entries = ChainEntries(base, layout);
    ASSERT_EQ(Check(base, layout, static_cast<uint32_t>(entries.size())), "");
    std::vector<TzvBlockNumber> leaves;
    bool someFull = false;
    for (TzvBlockNumber n = 1; n < base.Blocks.size(); ++n)
      if (zvIsLeafNode(base.Blocks[n].data())) {
        leaves.push_back(n);
        someFull = someFull || zvIbhKeyCount(base.Blocks[n].data()) == layout.MaxLeaf;
      }
    ASSERT_GE(leaves.size(), 4u);
    for (const TzvBlockNumber leaf : leaves)
      for (const int32_t side : {1, -1})
        for (const uint64_t value : {uint64_t{5}, entries.front().first, uint64_t{1155}, entries.back().first,
                                     uint64_t{5000}}) {
          SCOPED_TRACE(testing::Message() << "rule " << int(rule) << " leaf " << leaf << " side " << side << " key "
                                          << value);
          TzvMemoryNodeStore plain = base, edged = base;
          const TzvRefNr ref = 5000;
          const TzvBstarInsertResult expected = add(plain, value, ref, nullptr);
          const TzvBstarEdgeLeaf edge{leaf, side};
          const TzvBstarInsertResult got = add(edged, value, ref, &edge);
          EXPECT_EQ(got.Inserted, expected.Inserted);
          EXPECT_EQ(ChainEntries(edged, layout), ChainEntries(plain, layout));
          EXPECT_EQ(Check(edged, layout, static_cast<uint32_t>(ChainEntries(edged, layout).size())), "");
          const uint8_t* image = base.Blocks[leaf].data();
          const bool full = zvIbhKeyCount(image) == layout.MaxLeaf;
          const bool beyond = side > 0 ? zvIbhNextLeaf(image) < 0 && value > entries.back().first
                                       : zvIbhPrevLeaf(image) < 0 && value < entries.front().first;
          EXPECT_EQ(got.ByEdge, beyond && !full);
          EXPECT_FALSE(expected.ByEdge);
        }
    EXPECT_TRUE(someFull);
  }
}

// Inserts that keep arriving at one place: the leaves they leave behind are topped up from the full leaf instead of
// staying half empty after its split.
TEST(BstarInsertTest, RunsOfAppendsFillTheLeavesTheyLeaveBehind) {
  struct AppendCase {
    const char* What;
    TzvBstarDupRule Rule;
    uint64_t Groups; // 0: ascending unique keys; else key i % Groups with RefNr i (appended under equal keys)
    int32_t Inserts;
  };
  const AppendCase cases[] = {
      {"ascending unique keys", TzvBstarDupRule::bdrUnique, 0, 600},
      {"RefNrs appended under 7 equal keys", TzvBstarDupRule::bdrPairs, 7, 3000},
      {"RefNrs appended under 97 equal keys", TzvBstarDupRule::bdrPairs, 97, 5000},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.What);
    const bool pairs = c.Rule == TzvBstarDupRule::bdrPairs;
    const uint32_t usable = 40 + (pairs ? 24 : 16) * 11;
    const TzvBstarLayout layout(usable, 8, pairs, false);
    ASSERT_EQ(layout.MaxLeaf, pairs ? 16 : 11);
    TzvMemoryNodeStore store(layout, usable);
    std::set<TEntry> model;
    for (int32_t i = 1; i <= c.Inserts; ++i) {
      const uint64_t value = c.Groups == 0 ? static_cast<uint64_t>(i) : static_cast<uint64_t>(i) % c.Groups + 1;
      const auto key = KeyImage(value, 8);
      const TzvBstarInsertResult r = zvBstarInsert(store, layout, TzvValueKeySource{value}, c.Rule, false, key.data(),
                                                   8, static_cast<TzvRefNr>(i));
      ASSERT_TRUE(r.Inserted) << "insert " << i;
      ASSERT_EQ(zvBlockField<uint64_t>(store.Blocks[r.Leaf].data(), layout.LeafKey[r.Slot]), value);
      model.emplace(value, static_cast<TzvRefNr>(i));
      if (i % 101 == 0) {
        ASSERT_EQ(Check(store, layout, static_cast<uint32_t>(model.size())), "") << "insert " << i;
      }
    }
    EXPECT_EQ(Check(store, layout, static_cast<uint32_t>(model.size())), "");
    EXPECT_EQ(ChainEntries(store, layout), std::vector<TEntry>(model.begin(), model.end()));
    // Leaves in chain order; all but the few that still take inserts are full.
    const uint8_t* n = store.Read(static_cast<TzvBlockNumber>(store.RootNumber));
    while (!zvIsLeafNode(n)) n = store.Read(static_cast<TzvBlockNumber>(zvChildPointer(n, layout, 0)));
    int32_t leaves = 1;
    while (zvIbhNextLeaf(n) >= 0) {
      n = store.Read(static_cast<TzvBlockNumber>(zvIbhNextLeaf(n)));
      ++leaves;
    }
    const double fill = static_cast<double>(c.Inserts) / (static_cast<double>(leaves) * layout.MaxLeaf);
    EXPECT_GE(fill, 0.8) << leaves << " leaves"; // half-filled leaves left behind give about 0.5
  }
}

// Keys arriving behind the greatest entry are placed without searching the nodes they pass; a key equal to the
// greatest entry still meets it. Every arrival order below repeats the greatest key (with the same, a smaller and a
// greater RefNr) and comes back below it now and then, for each conflict rule: the refusals are the model's, and
// the tree holds exactly the model's entries in order.
TEST(BstarInsertTest, KeysAtAndBehindTheGreatestEntryMeetTheRules) {
  struct TOrder {
    const char* What;
    // The i-th arrival: key and RefNr.
    TEntry (*Arrival)(int32_t);
  };
  const TOrder orders[] = {
      {"ascending, every key twice with the same RefNr",
       [](int32_t i) { return TEntry(static_cast<uint64_t>(i / 2 + 1), 7); }},
      {"ascending, every key again with a smaller and a greater RefNr",
       [](int32_t i) { return TEntry(static_cast<uint64_t>(i / 3 + 1), static_cast<TzvRefNr>(10 - 10 * (i % 3 == 1) + 10 * (i % 3 == 2))); }},
      {"ascending with a step back every 13th key",
       [](int32_t i) { return TEntry(static_cast<uint64_t>(i % 13 == 12 ? i - 20 : i) + 30, i); }},
      {"descending", [](int32_t i) { return TEntry(static_cast<uint64_t>(5000 - i), i); }},
      {"NULL keys between ascending ones",
       [](int32_t i) { return TEntry(i % 4 == 0 ? 0 : static_cast<uint64_t>(i), i % 8); }},
  };
  const TzvBstarDupRule rules[] = {TzvBstarDupRule::bdrUnique, TzvBstarDupRule::bdrPairs,
                                   TzvBstarDupRule::bdrNullOnly};
  for (const TzvBstarDupRule rule : rules) {
    for (const TOrder& order : orders) {
      SCOPED_TRACE(std::string(order.What) + ", rule " + std::to_string(static_cast<int>(rule)));
      const ModelCase c{order.What, rule, false, 8, 0, 0, 0, false};
      const bool addRefs = rule != TzvBstarDupRule::bdrUnique;
      const uint32_t usable = 40 + (addRefs ? 24 : 16) * 9;
      const TzvBstarLayout layout(usable, 8, addRefs, false);
      TzvMemoryNodeStore store(layout, usable);
      std::set<TEntry> model;
      int32_t depth = -1;
      for (int32_t i = 0; i < 1500; ++i) {
        const TEntry entry = order.Arrival(i);
        const auto key = KeyImage(entry.first, 8);
        const bool refused = ModelConflict(model, c, entry);
        const TzvBstarInsertResult r = zvBstarInsert(store, layout, TzvValueKeySource{entry.first}, rule,
                                                     entry.first == 0, key.data(), 8, entry.second, &depth);
        ASSERT_EQ(r.Inserted, !refused) << "arrival " << i << " key " << entry.first << " RefNr " << entry.second;
        if (!refused) model.insert(entry);
      }
      EXPECT_EQ(Check(store, layout, static_cast<uint32_t>(model.size())), "");
      const std::vector<TEntry> chain = ChainEntries(store, layout);
      if (addRefs) {
        EXPECT_EQ(chain, std::vector<TEntry>(model.begin(), model.end()));
      } else {
        std::vector<uint64_t> keys, expected;
        for (const TEntry& e : chain) keys.push_back(e.first);
        for (const TEntry& e : model) expected.push_back(e.first);
        EXPECT_EQ(keys, expected);
      }
    }
  }
}

TEST(BstarInsertTest, NullOnlyConflictIsSeenAcrossALeafEdge) {
  const TzvBstarLayout layout(40 + 16 * 4, 8, true, false); // MaxLeaf 4, entries (key, RefNr)
  TzvMemoryNodeStore store(layout, 40 + 16 * 4);
  auto insert = [&](uint64_t v, TzvRefNr r) {
    const auto key = KeyImage(v, 8);
    return zvBstarInsert(store, layout, TzvValueKeySource{v}, TzvBstarDupRule::bdrNullOnly, v == 0, key.data(), 8, r)
        .Inserted;
  };
  for (uint64_t v : {10, 20, 30, 40, 50, 60})
    ASSERT_TRUE(insert(v, 5));
  // Six entries in leaves of four: equal keys with a smaller or larger RefNr land at some leaf edges.
  const std::vector<TEntry> chain = ChainEntries(store, layout);
  ASSERT_EQ(chain.size(), 6u);
  for (uint64_t v : {10, 20, 30, 40, 50, 60}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(insert(v, 1));  // before the entry with RefNr 5
    EXPECT_FALSE(insert(v, 99)); // after it, possibly at a leaf's end
  }
  EXPECT_TRUE(insert(0, 1));
  EXPECT_TRUE(insert(0, 2)); // keys holding NULL may repeat
  EXPECT_FALSE(insert(0, 2));
  EXPECT_EQ(Check(store, layout, 8), "");
}

// A tree of values 1 .. aCount (RefNr = value) in nodes of MaxLeaf 5 and MaxInternal 4 (three levels from 40 on).
struct SteppingTree {
  explicit SteppingTree(uint64_t aCount) : Layout(40 + 16 * 5, 8, false, false), Store(Layout, 40 + 16 * 5) {
    std::mt19937_64 random(99);
    std::vector<uint64_t> values;
    for (uint64_t v = 1; v <= aCount; ++v)
      values.push_back(v);
    std::shuffle(values.begin(), values.end(), random);
    for (uint64_t v : values) {
      const auto key = KeyImage(v, 8);
      zvBstarInsert(Store, Layout, TzvValueKeySource{v}, TzvBstarDupRule::bdrUnique, false, key.data(), 8,
                    static_cast<TzvRefNr>(v));
    }
  }
  uint64_t ValueAt(const TzvBstarPosition& aPos) {
    return zvBlockField<uint64_t>(Store.Blocks[aPos.Page].data(), Layout.LeafKey[aPos.Item]);
  }
  TzvBstarLayout Layout;
  TzvMemoryNodeStore Store;
};

TEST(BstarStepTest, WalksTheChainBothWaysWithAFilter) {
  SteppingTree tree(60);
  ASSERT_EQ(Check(tree.Store, tree.Layout, 60), "");
  // Every third value passes.
  const auto filter = [&](const uint8_t* aLeaf, int32_t aSlot) {
    return zvBlockField<uint64_t>(aLeaf, tree.Layout.LeafKey[aSlot]) % 3 == 0 ? TzvStepVerdict::svAccept
                                                                              : TzvStepVerdict::svReject;
  };
  TzvBstarPosition pos{TzvIndexPathPosition::ippBof};
  std::vector<uint64_t> forward;
  while (zvBstarStepNext(tree.Store, tree.Layout, pos, filter))
    forward.push_back(tree.ValueAt(pos));
  EXPECT_EQ(pos.Position, TzvIndexPathPosition::ippEof);
  std::vector<uint64_t> expected;
  for (uint64_t v = 3; v <= 60; v += 3)
    expected.push_back(v);
  EXPECT_EQ(forward, expected);

  std::vector<uint64_t> backward;
  while (zvBstarStepPrior(tree.Store, tree.Layout, pos, TzvAcceptAll()))
    backward.push_back(tree.ValueAt(pos));
  EXPECT_EQ(pos.Position, TzvIndexPathPosition::ippBof);
  ASSERT_EQ(backward.size(), 60u);
  EXPECT_EQ(backward.front(), 60u);
  EXPECT_EQ(backward.back(), 1u);
  EXPECT_TRUE(std::is_sorted(backward.rbegin(), backward.rend()));
}

TEST(BstarStepTest, AdvanceCountsWholeLeavesUpToACountOrALimit) {
  using P = TzvIndexPathPosition;
  SteppingTree tree(60); // values 1 .. 60 over leaves of at most 5
  const auto positionOf = [&](uint64_t aValue) {
    TzvBstarSearchOptions options;
    const TzvBstarSearchResult r =
        zvBstarSearchKey(tree.Store, tree.Layout, TzvValueKeySource{aValue}, options, TzvAcceptAll());
    return r.Pos;
  };
  struct Case {
    const char* What;
    bool Forward;
    int64_t From;  // 0: the end the walk leaves; else the crack at this value
    uint32_t Count;
    int64_t Limit; // 0: none
    uint32_t Passed;
    int64_t Lands; // value, or 0 for the far end
  };
  const Case cases[] = {
      {"first entry", true, 0, 1, 0, 1, 1},
      {"across leaves", true, 0, 37, 0, 37, 37},
      {"the last entry", true, 0, 60, 0, 60, 60},
      {"past the end", true, 0, 61, 0, 60, 0},
      {"from a crack", true, 10, 5, 0, 5, 14},
      {"stopped by a limit", true, 10, 50, 22, 13, 22},
      {"limit beyond the count", true, 10, 3, 40, 3, 12},
      {"backward from the end", false, 0, 7, 0, 7, 54},
      {"backward from a crack", false, 30, 30, 0, 30, 1},
      {"backward past the start", false, 30, 31, 0, 30, 0},
      {"backward to a limit", false, 50, 40, 45, 6, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TzvBstarPosition pos{c.Forward ? P::ippBof : P::ippEof, 0, 0};
    if (c.From != 0) {
      pos = positionOf(static_cast<uint64_t>(c.From));
      pos.Position = c.Forward ? P::ippOnCrackBefore : P::ippOnCrackAfter;
    }
    TzvBstarPosition limit;
    if (c.Limit != 0) limit = positionOf(static_cast<uint64_t>(c.Limit));
    int32_t leaves = 0;
    const auto hook = [&leaves]() { ++leaves; };
    const uint32_t passed =
        c.Forward ? zvBstarAdvance<true>(tree.Store, tree.Layout, pos, c.Count, c.Limit != 0 ? &limit : nullptr, hook)
                  : zvBstarAdvance<false>(tree.Store, tree.Layout, pos, c.Count, c.Limit != 0 ? &limit : nullptr, hook);
    EXPECT_EQ(c.Passed, passed);
    if (c.Lands == 0) {
      EXPECT_EQ(c.Forward ? P::ippEof : P::ippBof, pos.Position);
    } else {
      ASSERT_EQ(P::ippOnKey, pos.Position);
      EXPECT_EQ(static_cast<uint64_t>(c.Lands), tree.ValueAt(pos));
    }
    // Leaf by leaf: far fewer leaf moves than entries.
    EXPECT_LE(leaves, static_cast<int32_t>(passed / 2) + 1);
  }
}

TEST(BstarStepTest, EndsCracksAndTimeOuts) {
  SteppingTree tree(40);
  TzvBstarPosition pos{TzvIndexPathPosition::ippEof};
  ASSERT_TRUE(zvBstarStepPrior(tree.Store, tree.Layout, pos, TzvAcceptAll()));
  EXPECT_EQ(tree.ValueAt(pos), 40u);
  EXPECT_FALSE(zvBstarStepNext(tree.Store, tree.Layout, pos, TzvAcceptAll())); // from the last entry
  EXPECT_EQ(pos.Position, TzvIndexPathPosition::ippEof);

  pos = {TzvIndexPathPosition::ippBof};
  ASSERT_TRUE(zvBstarStepNext(tree.Store, tree.Layout, pos, TzvAcceptAll()));
  EXPECT_EQ(tree.ValueAt(pos), 1u);
  EXPECT_FALSE(zvBstarStepPrior(tree.Store, tree.Layout, pos, TzvAcceptAll())); // from the first entry
  EXPECT_EQ(pos.Position, TzvIndexPathPosition::ippBof);

  // A crack before an entry steps onto it forward and onto its predecessor backward; a crack after, the reverse.
  pos = {TzvIndexPathPosition::ippBof};
  for (int i = 0; i < 17; ++i)
    zvBstarStepNext(tree.Store, tree.Layout, pos, TzvAcceptAll());
  ASSERT_EQ(tree.ValueAt(pos), 17u);
  const TzvBstarPosition on = pos;
  struct Case {
    TzvIndexPathPosition Kind;
    bool Forward;
    uint64_t Expect;
  };
  const Case cases[] = {
      {TzvIndexPathPosition::ippOnCrackBefore, true, 17}, {TzvIndexPathPosition::ippOnCrackBefore, false, 16},
      {TzvIndexPathPosition::ippOnCrackAfter, true, 18},  {TzvIndexPathPosition::ippOnCrackAfter, false, 17},
      {TzvIndexPathPosition::ippOnKey, true, 18},         {TzvIndexPathPosition::ippOnKey, false, 16}};
  for (const Case& c : cases) {
    pos = on;
    pos.Position = c.Kind;
    ASSERT_TRUE(c.Forward ? zvBstarStepNext(tree.Store, tree.Layout, pos, TzvAcceptAll())
                          : zvBstarStepPrior(tree.Store, tree.Layout, pos, TzvAcceptAll()));
    EXPECT_EQ(tree.ValueAt(pos), c.Expect) << static_cast<int>(c.Kind) << " " << c.Forward;
  }

  // A filter rejecting everything, whose time-out asks to stop, stops on the first rejected entry.
  int32_t calls = 0;
  const auto stopAtThird = [&](const uint8_t*, int32_t) {
    return ++calls == 3 ? TzvStepVerdict::svRejectStop : TzvStepVerdict::svReject;
  };
  pos = {TzvIndexPathPosition::ippBof};
  EXPECT_TRUE(zvBstarStepNext(tree.Store, tree.Layout, pos, stopAtThird));
  EXPECT_EQ(tree.ValueAt(pos), 3u);

  // An empty index: nothing either way.
  SteppingTree empty(0);
  pos = {TzvIndexPathPosition::ippBof};
  EXPECT_FALSE(zvBstarStepNext(empty.Store, empty.Layout, pos, TzvAcceptAll()));
  pos = {TzvIndexPathPosition::ippEof};
  EXPECT_FALSE(zvBstarStepPrior(empty.Store, empty.Layout, pos, TzvAcceptAll()));
}

// What a search should give: the answer and where it stands (an entry index of the sorted model, BOF, EOF or a
// crack), or any entry of the equal run.
struct Expected {
  bool Answer;
  enum { OnEntry, AnyOfRun, Bof, Eof, Crack } Where;
  std::size_t Entry = 0;
};

Expected ModelSearch(const std::vector<TEntry>& aModel, const std::vector<bool>& aPass, uint64_t aValue,
                     TzvSearchKeyAction aAction, bool aSeveral) {
  using A = TzvSearchKeyAction;
  const std::size_t lo = static_cast<std::size_t>(
      std::lower_bound(aModel.begin(), aModel.end(), TEntry(aValue, INT64_MIN)) - aModel.begin());
  const std::size_t hi = static_cast<std::size_t>(
      std::upper_bound(aModel.begin(), aModel.end(), TEntry(aValue, INT64_MAX)) - aModel.begin());
  const bool found = lo < hi;
  const auto firstFrom = [&](std::size_t i) -> Expected {
    for (; i < aModel.size(); ++i)
      if (aPass[i]) return {true, Expected::OnEntry, i};
    return {true, Expected::Eof};
  };
  const auto lastBefore = [&](std::size_t i) -> Expected {
    while (i-- > 0)
      if (aPass[i]) return {true, Expected::OnEntry, i};
    return {true, Expected::Bof};
  };
  const auto equalOnly = [&](Expected e) -> Expected {
    if (e.Where != Expected::OnEntry || aModel[e.Entry].first != aValue) return {false, Expected::Crack};
    return e;
  };
  switch (aAction) {
  case A::skaGreater:
  case A::skaAnyGreater:
    return firstFrom(hi);
  case A::skaSmaller:
  case A::skaAnySmaller:
    return lastBefore(lo);
  case A::skaEqualFirst:
  case A::skaGreaterEqual: {
    if (found && !aSeveral) return {true, Expected::OnEntry, lo};
    const Expected e = firstFrom(lo);
    return aAction == A::skaEqualFirst ? (found ? equalOnly(e) : Expected{false, Expected::Crack}) : e;
  }
  case A::skaEqualLast:
  case A::skaSmallerEqual: {
    if (found && !aSeveral) return {true, Expected::OnEntry, lo};
    const Expected e = lastBefore(hi);
    return aAction == A::skaEqualLast ? (found ? equalOnly(e) : Expected{false, Expected::Crack}) : e;
  }
  case A::skaAnyEqual:
    return found ? Expected{true, Expected::AnyOfRun} : Expected{false, Expected::Crack};
  case A::skaAnyGreaterEqual:
    return found ? Expected{true, Expected::AnyOfRun} : firstFrom(lo);
  case A::skaAnySmallerEqual:
    return found ? Expected{true, Expected::AnyOfRun} : lastBefore(lo);
  }
  return {};
}

TEST(BstarSearchTest, ElevenActionsAgainstASortedModel) {
  // Even values 2 .. 40; with duplicates each repeated 1 to 9 times (runs spanning leaves of 5), unique otherwise.
  for (const bool several : {true, false}) {
    SCOPED_TRACE(several ? "duplicates" : "unique");
    const TzvBstarLayout layout(several ? 40 + 16 * 5 + 4 : 40 + 16 * 5, 8, several, false);
    TzvMemoryNodeStore store(layout, several ? 40 + 16 * 5 + 4 : 40 + 16 * 5);
    std::mt19937_64 random(5);
    std::vector<TEntry> entries;
    for (uint64_t v = 2; v <= 40; v += 2)
      for (uint64_t r = 0, n = several ? 1 + random() % 9 : 1; r < n; ++r)
        entries.emplace_back(v, static_cast<TzvRefNr>(random() % 1000) - 500);
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    std::vector<TEntry> shuffled = entries;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    for (const TEntry& e : shuffled) {
      const auto key = KeyImage(e.first, 8);
      ASSERT_TRUE(zvBstarInsert(store, layout, TzvValueKeySource{e.first},
                                several ? TzvBstarDupRule::bdrPairs : TzvBstarDupRule::bdrUnique, false, key.data(), 8,
                                e.second)
                      .Inserted);
    }
    ASSERT_EQ(Check(store, layout, static_cast<uint32_t>(entries.size())), "");

    for (const bool filtered : {false, true}) {
      // The filter passes entries whose RefNr is not a multiple of 3 and every value 40 (never its run's end).
      std::vector<bool> pass;
      for (const TEntry& e : entries)
        pass.push_back(!filtered || e.second % 3 != 0);
      const auto filter = [&](const uint8_t* aLeaf, int32_t aSlot) {
        if (!filtered || zvBlockField<TzvRefNr>(aLeaf, layout.LeafKeyRef[aSlot]) % 3 != 0)
          return TzvStepVerdict::svAccept;
        return TzvStepVerdict::svReject;
      };
      // Unique keys are also searched through a numeric key's inline source (the branch-free node search).
      for (const bool inlineKey : {false, true}) {
      if (inlineKey && several) continue;
      for (uint8_t a = 0; a <= static_cast<uint8_t>(TzvSearchKeyAction::skaAnySmaller); ++a) {
        const auto action = static_cast<TzvSearchKeyAction>(a);
        for (uint64_t v = 0; v <= 42; ++v) {
          SCOPED_TRACE(testing::Message() << "action " << int(a) << " value " << v << " filtered " << filtered
                                          << " inline " << inlineKey);
          TzvBstarSearchOptions options;
          options.Action = action;
          options.Several = several;
          TzvKeyCompareShape shape;
          shape.Form = TzvKeyCompareForm::kcfInt64;
          const TzvBstarSearchResult r =
              inlineKey ? zvBstarSearchKey(store, layout, TzvInlineNumberKey<int64_t>(shape, KeyImage(v, 8).data()),
                                           options, filter)
                        : zvBstarSearchKey(store, layout, TzvValueKeySource{v}, options, filter);
          const Expected e = ModelSearch(entries, pass, v, action, several);
          EXPECT_EQ(r.Answer, e.Answer);
          switch (e.Where) {
          case Expected::Bof:
            EXPECT_EQ(r.Pos.Position, TzvIndexPathPosition::ippBof);
            break;
          case Expected::Eof:
            EXPECT_EQ(r.Pos.Position, TzvIndexPathPosition::ippEof);
            break;
          case Expected::Crack:
            EXPECT_TRUE(r.Pos.Position == TzvIndexPathPosition::ippOnCrackBefore ||
                        r.Pos.Position == TzvIndexPathPosition::ippOnCrackAfter ||
                        r.Pos.Position == TzvIndexPathPosition::ippBof ||
                        r.Pos.Position == TzvIndexPathPosition::ippEof);
            break;
          case Expected::OnEntry:
          case Expected::AnyOfRun: {
            ASSERT_EQ(r.Pos.Position, TzvIndexPathPosition::ippOnKey);
            const uint8_t* leaf = store.Blocks[r.Pos.Page].data();
            const TEntry got(zvBlockField<uint64_t>(leaf, layout.LeafKey[r.Pos.Item]),
                             zvBlockField<TzvRefNr>(leaf, layout.LeafKeyRef[r.Pos.Item]));
            if (e.Where == Expected::OnEntry)
              EXPECT_EQ(got, entries[e.Entry]);
            else
              EXPECT_EQ(got.first, v);
            break;
          }
          }
        }
      }
      }
    }
    // One entry by its RefNr.
    TzvBstarSearchOptions exact;
    exact.ExactWithRefNr = several;
    exact.RefNr = entries[entries.size() / 2].second;
    const TzvBstarSearchResult r =
        zvBstarSearchKey(store, layout, TzvValueKeySource{entries[entries.size() / 2].first}, exact, TzvAcceptAll());
    ASSERT_TRUE(r.Answer);
    EXPECT_EQ(zvBlockField<TzvRefNr>(store.Blocks[r.Pos.Page].data(), layout.LeafKeyRef[r.Pos.Item]), exact.RefNr);
  }
  // An empty index answers False without a position.
  const TzvBstarLayout layout(40 + 16 * 5, 8, false, false);
  TzvMemoryNodeStore empty(layout, 40 + 16 * 5);
  EXPECT_FALSE(zvBstarSearchKey(empty, layout, TzvValueKeySource{1}, TzvBstarSearchOptions(), TzvAcceptAll()).Answer);
}

TEntry EntryAt(TzvMemoryNodeStore& aStore, const TzvBstarLayout& aLayout, const TzvBstarPosition& aPos);

// A search that starts from a leaf the caller names (a probe's leaf hint) answers what the search from the root
// answers. Past the last entry of the chain a forward action ends at EOF after reading the last leaf alone. A run
// of equal keys that the leaf search finds after another entry of its leaf starts there: its first entry (the first
// one the filter passes) is reached by one step from the leaf's read.
TEST(BstarSearchTest, SearchesFromANamedLeafAnswerAsFromTheRoot) {
  using A = TzvSearchKeyAction;
  using P = TzvIndexPathPosition;
  // Even values 2 .. 80, each 1 to 4 times (runs crossing leaves of 5 entries).
  const TzvBstarLayout layout(40 + 16 * 5 + 4, 8, true, false);
  TzvMemoryNodeStore store(layout, 40 + 16 * 5 + 4);
  std::mt19937_64 random(11);
  std::vector<TEntry> entries;
  for (uint64_t v = 2; v <= 80; v += 2)
    for (uint64_t r = 0, n = 1 + random() % 4; r < n; ++r) entries.emplace_back(v, static_cast<TzvRefNr>(10 * v + r));
  std::vector<TEntry> shuffled = entries;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  for (const TEntry& e : shuffled) {
    const auto key = KeyImage(e.first, 8);
    ASSERT_TRUE(
        zvBstarInsert(store, layout, TzvValueKeySource{e.first}, TzvBstarDupRule::bdrPairs, false, key.data(), 8, e.second)
            .Inserted);
  }
  ASSERT_EQ(Check(store, layout, static_cast<uint32_t>(entries.size())), "");
  std::vector<TzvBlockNumber> leaves;
  TzvBlockNumber n = 0;
  zvBstarEdgeLeaf(store, layout, false, n);
  for (;;) {
    leaves.push_back(n);
    const int64_t next = zvIbhNextLeaf(store.Blocks[n].data());
    if (next < 0) break;
    n = static_cast<TzvBlockNumber>(next);
  }
  ASSERT_GT(leaves.size(), 4u);
  // Odd RefNrs are passed over by the filter.
  const auto odd = [&](const uint8_t* aLeaf, int32_t aSlot) {
    return zvBlockField<TzvRefNr>(aLeaf, layout.LeafKeyRef[aSlot]) % 2 != 0 ? TzvStepVerdict::svReject
                                                                           : TzvStepVerdict::svAccept;
  };
  const auto same = [&](const TzvBstarSearchResult& aGot, const TzvBstarSearchResult& aWanted) {
    EXPECT_EQ(aGot.Answer, aWanted.Answer);
    ASSERT_EQ(aGot.Pos.Position, aWanted.Pos.Position);
    if (aWanted.Pos.Position == P::ippOnKey) {
      EXPECT_EQ(EntryAt(store, layout, aGot.Pos), EntryAt(store, layout, aWanted.Pos));
    }
  };
  // Past the last entry, from the last leaf (the only leaf a caller may name for a key beyond it).
  const uint8_t* lastLeaf = store.Blocks[leaves.back()].data();
  const uint64_t lastValue =
      zvBlockField<uint64_t>(lastLeaf, layout.LeafKey[zvIbhFirstSlot(lastLeaf) + zvIbhKeyCount(lastLeaf) - 1]);
  ASSERT_EQ(lastValue, 80u);
  for (const A action : {A::skaGreaterEqual, A::skaGreater, A::skaAnyGreaterEqual, A::skaAnyGreater}) {
    for (const uint64_t v : {lastValue + 1, lastValue + 7}) {
      SCOPED_TRACE(testing::Message() << "action " << int(action) << " value " << v);
      TzvBstarSearchOptions options;
      options.Action = action;
      options.Several = true;
      const TzvBstarSearchResult fromRoot = zvBstarSearchKey(store, layout, TzvValueKeySource{v}, options, TzvAcceptAll());
      ASSERT_EQ(fromRoot.Pos.Position, P::ippEof);
      options.FromLeaf = leaves.back();
      options.FromLeafBeyondLast = true;
      const int32_t reads = store.Reads;
      const TzvBstarSearchResult fromLeaf = zvBstarSearchKey(store, layout, TzvValueKeySource{v}, options, TzvAcceptAll());
      same(fromLeaf, fromRoot);
      EXPECT_EQ(store.Reads - reads, 1);
      EXPECT_EQ(fromLeaf.Leaf, leaves.back());
      EXPECT_EQ(fromLeaf.LeafCounter, zvIbhChangeCounter(lastLeaf));
      EXPECT_EQ(fromLeaf.LeafLSN, zvBlockLSN(lastLeaf));
      same(zvBstarSearchKey(store, layout, TzvValueKeySource{v}, options, odd), fromRoot);
    }
  }
  // The first entry of every run, searched from the leaf that holds it.
  for (const A action : {A::skaGreaterEqual, A::skaEqualFirst}) {
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const uint8_t* leaf = store.Blocks[leaves[i]].data();
      for (int32_t slot = zvIbhFirstSlot(leaf) + 1; slot < zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf); ++slot) {
        const uint64_t v = zvBlockField<uint64_t>(leaf, layout.LeafKey[slot]);
        if (zvBlockField<uint64_t>(leaf, layout.LeafKey[slot - 1]) == v) continue;
        SCOPED_TRACE(testing::Message() << "action " << int(action) << " value " << v);
        TzvBstarSearchOptions options;
        options.Action = action;
        options.Several = true;
        const TzvBstarSearchResult fromRoot = zvBstarSearchKey(store, layout, TzvValueKeySource{v}, options, TzvAcceptAll());
        const TzvBstarSearchResult filteredFromRoot = zvBstarSearchKey(store, layout, TzvValueKeySource{v}, options, odd);
        options.FromLeaf = leaves[i];
        const int32_t reads = store.Reads;
        const TzvBstarSearchResult fromLeaf = zvBstarSearchKey(store, layout, TzvValueKeySource{v}, options, TzvAcceptAll());
        same(fromLeaf, fromRoot);
        ASSERT_EQ(fromLeaf.Pos.Position, P::ippOnKey);
        EXPECT_EQ(EntryAt(store, layout, fromLeaf.Pos), *std::lower_bound(entries.begin(), entries.end(), TEntry(v, INT64_MIN)));
        // The leaf's read and the step onto the run's first entry (and the equal action's check of the entry).
        EXPECT_EQ(store.Reads - reads, action == A::skaEqualFirst ? 3 : 2);
        same(zvBstarSearchKey(store, layout, TzvValueKeySource{v}, options, odd), filteredFromRoot);
      }
    }
  }
}

TEST(BstarRevalidateTest, LeafDecidesCurrentRelocatedDeletedOrFullSearch) {
  const TzvBstarLayout layout(40 + 16 * 10, 8, false, false); // MaxLeaf 10
  const int64_t counter = (int64_t{0x1234} << 32) | 5;
  // A leaf of index 2 holding aValues from aFirst on.
  const auto makeLeaf = [&](std::vector<uint64_t> aValues, int32_t aFirst, int64_t aCounter, TzvLSN aLSN) {
    std::vector<uint8_t> b(40 + 16 * 10, 0);
    zvFormatNode(b.data(), true, 2);
    zvSetIbhChangeCounter(b.data(), aCounter);
    zvSetBlockLSN(b.data(), aLSN);
    zvSetIbhFirstSlot(b.data(), static_cast<uint16_t>(aFirst));
    zvSetIbhKeyCount(b.data(), static_cast<uint16_t>(aValues.size()));
    for (std::size_t i = 0; i < aValues.size(); ++i) {
      const auto key = KeyImage(aValues[i], 8);
      zvLeafWriteEntry(b.data(), layout, aFirst + static_cast<int32_t>(i), key.data(), 8, 1);
    }
    return b;
  };
  const std::vector<uint64_t> values = {10, 20, 30, 40, 50, 60};
  struct Case {
    const char* What;
    std::vector<uint8_t> Leaf;
    TzvIndexPathPosition Kind;
    uint64_t Key;
    int32_t Item; // where the position stood
    bool KeyValid;
    TzvRevalidation Expect;
    int32_t ExpectItem;
    TzvIndexPathPosition ExpectKind;
  };
  auto other = makeLeaf(values, 2, counter + 1, 100);
  zvSetBlockField<uint8_t>(other.data(), zvcIbhIndexNumber, 3);
  auto internal = makeLeaf(values, 2, counter + 1, 100);
  zvSetBlockField<uint8_t>(internal.data(), zvcIbhNodeType, 1);
  auto foreign = makeLeaf(values, 2, counter + 1, 100);
  zvSetBlockSignature(foreign.data(), zvMakeSignature("TST!"));
  auto broken = makeLeaf(values, 2, counter + 1, 100);
  zvSetIbhFirstSlot(broken.data(), 9);
  using P = TzvIndexPathPosition;
  using R = TzvRevalidation;
  const Case cases[] = {
      {"unchanged leaf", makeLeaf(values, 2, counter, 100), P::ippOnKey, 30, 4, true, R::rvCurrent, 4, P::ippOnKey},
      {"insert before the entry", makeLeaf({5, 10, 20, 30, 40, 50, 60}, 1, counter + 1, 120), P::ippOnKey, 30, 4, true,
       R::rvRelocated, 4, P::ippOnKey},
      {"window moved", makeLeaf(values, 0, counter + 2, 120), P::ippOnCrackAfter, 30, 4, true, R::rvRelocated, 2,
       P::ippOnCrackAfter},
      {"entry gone, on key", makeLeaf({10, 20, 40, 50, 60}, 2, counter + 1, 120), P::ippOnKey, 30, 4, true,
       R::rvDeleted, 4, P::ippOnCrackBefore},
      {"entry gone, crack after", makeLeaf({10, 20, 40, 50, 60}, 2, counter + 1, 120), P::ippOnCrackAfter, 30, 4, true,
       R::rvDeleted, 3, P::ippOnCrackAfter},
      {"entry gone at the window's start", makeLeaf({20, 30, 40}, 2, counter + 1, 120), P::ippOnKey, 10, 2, true,
       R::rvFullSearch, 2, P::ippOnKey},
      {"entry gone at the window's end", makeLeaf({10, 20, 30}, 2, counter + 1, 120), P::ippOnKey, 60, 7, true,
       R::rvFullSearch, 7, P::ippOnKey},
      {"another tag (node reused)", makeLeaf(values, 2, counter + (int64_t{1} << 32), 120), P::ippOnKey, 30, 4, true,
       R::rvFullSearch, 4, P::ippOnKey},
      {"low half not larger", makeLeaf(values, 2, counter, 120), P::ippOnKey, 30, 4, true, R::rvFullSearch, 4,
       P::ippOnKey},
      {"key unknown", makeLeaf(values, 2, counter + 1, 120), P::ippOnKey, 30, 4, false, R::rvFullSearch, 4,
       P::ippOnKey},
      {"node of another index", other, P::ippOnKey, 30, 4, true, R::rvFullSearch, 4, P::ippOnKey},
      {"internal node", internal, P::ippOnKey, 30, 4, true, R::rvFullSearch, 4, P::ippOnKey},
      {"block of another kind", foreign, P::ippOnKey, 30, 4, true, R::rvFullSearch, 4, P::ippOnKey},
      {"damaged window", broken, P::ippOnKey, 30, 4, true, R::rvFullSearch, 4, P::ippOnKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TzvBstarPosition pos{c.Kind, 7, c.Item};
    EXPECT_EQ(
        zvBstarRevalidateInLeaf(c.Leaf.data(), layout, 2, pos, counter, 100, c.KeyValid, TzvValueKeySource{c.Key}, 1),
        c.Expect);
    EXPECT_EQ(pos.Item, c.ExpectItem);
    EXPECT_EQ(pos.Position, c.ExpectKind);
  }
  TzvBstarPosition pos{P::ippOnKey, 7, 4};
  EXPECT_EQ(zvBstarRevalidateInLeaf(static_cast<const uint8_t*>(nullptr), layout, 2, pos, counter, 100, true,
                                    TzvValueKeySource{30}, 1),
            R::rvFullSearch);
}

// ---- deletion ----------------------------------------------------------------------------------------------------

// Key sources from node images, as the deletion core asks for them.
const auto MakeValueSource = [](const uint8_t* aImage) { return TzvValueKeySource{zvBlockField<uint64_t>(aImage, 0)}; };

TEntry EntryAt(TzvMemoryNodeStore& aStore, const TzvBstarLayout& aLayout, const TzvBstarPosition& aPos) {
  const uint8_t* leaf = aStore.Blocks[aPos.Page].data();
  const uint64_t v = zvBlockField<uint64_t>(leaf, aLayout.LeafKey[aPos.Item]);
  return {v, aLayout.KeysAreRefs ? static_cast<TzvRefNr>(v) : zvBlockField<TzvRefNr>(leaf, aLayout.LeafKeyRef[aPos.Item])};
}

// Finds (aValue, aRefNr) and deletes it through the position; false when absent.
bool DeleteEntry(TzvMemoryNodeStore& aStore, const TzvBstarLayout& aLayout, uint64_t aValue, TzvRefNr aRefNr,
                 TzvBstarPosition& aPos) {
  TzvBstarSearchOptions options;
  options.Action = TzvSearchKeyAction::skaEqualFirst;
  options.ExactWithRefNr = aLayout.AddKeyRefs;
  options.Several = aLayout.AddKeyRefs;
  options.RefNr = aRefNr;
  const TzvBstarSearchResult r = zvBstarSearchKey(aStore, aLayout, TzvValueKeySource{aValue}, options, TzvAcceptAll());
  if (!r.Answer) return false;
  aPos = r.Pos;
  zvBstarDeleteAt(aStore, aLayout, MakeValueSource, &aPos, aPos.Item, aPos.Page);
  return true;
}

// The gap a deletion left: stepping forward from it gives the entry after the removed one, stepping back the entry
// before it, as in the model.
void ExpectGap(TzvMemoryNodeStore& aStore, const TzvBstarLayout& aLayout, const TzvBstarPosition& aPos,
               const std::set<TEntry>& aModel, const TEntry& aRemoved) {
  ASSERT_TRUE(aPos.Position == TzvIndexPathPosition::ippOnCrackBefore ||
              aPos.Position == TzvIndexPathPosition::ippOnCrackAfter ||
              (aModel.empty() && aPos.Position == TzvIndexPathPosition::ippBof));
  if (aModel.empty()) return;
  const auto after = aModel.upper_bound(aRemoved);
  TzvBstarPosition next = aPos;
  ASSERT_EQ(zvBstarStepNext(aStore, aLayout, next, TzvAcceptAll()), after != aModel.end());
  if (after != aModel.end()) {
    EXPECT_EQ(EntryAt(aStore, aLayout, next), *after);
  }
  TzvBstarPosition prior = aPos;
  ASSERT_EQ(zvBstarStepPrior(aStore, aLayout, prior, TzvAcceptAll()), after != aModel.begin());
  if (after != aModel.begin()) {
    EXPECT_EQ(EntryAt(aStore, aLayout, prior), *std::prev(after));
  }
}

// Counting up to an end bound, leaf by leaf: from BOF and from the crack before every value, up to every end (none,
// before the start, inside the start's leaf, at each leaf's first and last entry, beyond the last value), the count
// is the number of values in between; the hook runs once per leaf moved to, never per entry. Also over a tree whose
// deletions emptied and merged leaves.
TEST(BstarStepTest, CountToAnEndNumbersTheEntriesBetween) {
  using P = TzvIndexPathPosition;
  for (const bool thinned : {false, true}) {
    SCOPED_TRACE(thinned ? "after deletions" : "as inserted");
    SteppingTree tree(60); // values 1 .. 60 over leaves of at most 5
    std::vector<uint64_t> values;
    for (uint64_t v = 1; v <= 60; ++v)
      values.push_back(v);
    if (thinned) {
      std::vector<uint64_t> kept;
      for (uint64_t v : values) {
        if ((v >= 12 && v <= 31) || v % 4 == 0) {
          TzvBstarPosition gap;
          ASSERT_TRUE(DeleteEntry(tree.Store, tree.Layout, v, static_cast<TzvRefNr>(v), gap)) << v;
        } else {
          kept.push_back(v);
        }
      }
      values = kept;
    }
    const auto positionOf = [&](uint64_t aValue) {
      TzvBstarSearchOptions options;
      return zvBstarSearchKey(tree.Store, tree.Layout, TzvValueKeySource{aValue}, options, TzvAcceptAll()).Pos;
    };
    for (const uint64_t from : values) {
      for (uint64_t end = 0; end <= 62; ++end) {
        for (const bool bof : {false, true}) {
          SCOPED_TRACE(std::to_string(bof ? 0 : from) + " .. " + std::to_string(end));
          TzvBstarPosition pos{P::ippBof, 0, 0};
          if (!bof) {
            pos = positionOf(from);
            ASSERT_EQ(P::ippOnKey, pos.Position);
            pos.Position = P::ippOnCrackBefore;
          }
          const uint64_t low = bof ? 0 : from;
          uint64_t expected = 0;
          for (const uint64_t v : values)
            expected += v >= low && v <= end ? 1 : 0;
          int32_t leaves = 0;
          const uint64_t counted = zvBstarCountTo(
              tree.Store, tree.Layout, pos,
              [&](const uint8_t* aImage) { return zvBlockField<uint64_t>(aImage, 0) > end; }, [&] { ++leaves; });
          EXPECT_EQ(expected, counted);
          EXPECT_LE(leaves, static_cast<int32_t>(expected / 2) + 2);
        }
      }
    }
  }
}

TEST(BstarDeleteTest, InterleavedInsertsAndDeletesMatchTheModel) {
  struct Case {
    const char* What;
    TzvBstarDupRule Rule;
    bool KeysAreRefs;
    uint32_t KeyLength;
    uint32_t Usable;
    uint64_t ValueRange;
  };
  const Case cases[] = {
      {"unique keys, MaxLeaf 3, MaxInternal 4", TzvBstarDupRule::bdrUnique, false, 8, 92, 400},
      {"unique keys, MaxLeaf 5, MaxInternal 6", TzvBstarDupRule::bdrUnique, false, 8, 40 + 16 * 5, 2000},
      {"duplicates, MaxLeaf 7, MaxInternal 5", TzvBstarDupRule::bdrPairs, false, 8, 40 + 16 * 7 + 4, 60},
      {"duplicates for NULL only", TzvBstarDupRule::bdrNullOnly, false, 8, 40 + 16 * 6, 300},
      {"record-reference keys, MaxLeaf 9, MaxInternal 5", TzvBstarDupRule::bdrUnique, true, 8, 40 + 8 * 9, 5000},
      {"700-byte keys, MaxLeaf 5, MaxInternal 5", TzvBstarDupRule::bdrUnique, false, 700, 4092, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const bool addRefs = c.Rule != TzvBstarDupRule::bdrUnique;
    const TzvBstarLayout layout(c.Usable, c.KeyLength, addRefs, c.KeysAreRefs);
    TzvMemoryNodeStore store(layout, c.Usable);
    std::set<TEntry> model;
    std::mt19937_64 random(1234);
    const auto insert = [&](uint64_t aValue, TzvRefNr aRefNr) {
      const TEntry entry(aValue, aRefNr);
      const auto key = KeyImage(aValue, c.KeyLength);
      const bool refused = ModelConflict(model, ModelCase{"", c.Rule, c.KeysAreRefs, 0, 0, 0, 0, false}, entry);
      const bool inserted = zvBstarInsert(store, layout, TzvValueKeySource{aValue}, c.Rule, aValue == 0, key.data(),
                                          c.KeysAreRefs ? 8 : c.KeyLength, aRefNr)
                                .Inserted;
      ASSERT_EQ(inserted, !refused);
      if (inserted) model.insert(entry);
    };
    const auto remove = [&](TEntry aEntry) {
      TzvBstarPosition pos;
      // A unique index finds the entry by its key alone, whatever RefNr is asked for.
      auto it = model.find(aEntry);
      if (!addRefs) {
        it = model.lower_bound(TEntry(aEntry.first, INT64_MIN));
        if (it != model.end() && it->first != aEntry.first) it = model.end();
      }
      const bool present = it != model.end();
      ASSERT_EQ(DeleteEntry(store, layout, aEntry.first, aEntry.second, pos), present)
          << aEntry.first << "/" << aEntry.second;
      if (!present) return;
      aEntry = *it;
      model.erase(it);
      ExpectGap(store, layout, pos, model, aEntry);
    };
    // Phases that grow and shrink the tree, so that splits, borrows, merges and root changes interleave.
    for (const int32_t insertPercent : {80, 30, 65, 20}) {
      for (int32_t i = 0; i < 600; ++i) {
        if (static_cast<int32_t>(random() % 100) < insertPercent || model.empty()) {
          const uint64_t v = random() % c.ValueRange;
          insert(v, c.KeysAreRefs ? static_cast<TzvRefNr>(v) : static_cast<TzvRefNr>(random() % 16) - 8);
        } else if (random() % 10 == 0) {
          // An absent entry changes nothing.
          const uint64_t v = random() % c.ValueRange;
          remove(TEntry(v, c.KeysAreRefs ? static_cast<TzvRefNr>(v) : 99));
        } else {
          auto it = model.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(random() % model.size()));
          remove(*it);
        }
        if (::testing::Test::HasFatalFailure()) return;
        if (i % 25 == 0) {
          ASSERT_EQ(Check(store, layout, static_cast<uint32_t>(model.size())), "") << "step " << i;
        }
      }
      ASSERT_EQ(Check(store, layout, static_cast<uint32_t>(model.size())), "");
      ASSERT_EQ(ChainEntries(store, layout), std::vector<TEntry>(model.begin(), model.end()));
    }
    // Deleting everything gives every node back.
    std::vector<TEntry> rest(model.begin(), model.end());
    std::shuffle(rest.begin(), rest.end(), random);
    for (const TEntry& e : rest) {
      remove(e);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(store.RootNumber, -1);
    EXPECT_EQ(store.Pages, 0u);
    EXPECT_EQ(store.Freed.size(), store.Blocks.size() - 1);
  }
}

// Trees built by hand, node by node, with RefNr = value.
struct HandTree {
  HandTree(uint32_t aUsable, uint32_t aKeyLength = 8)
      : KeyLength(aKeyLength), Layout(aUsable, aKeyLength, false, false), Store(Layout, aUsable) {}
  // aFirst -1: from slot 1 where the entries fit, else from slot 0.
  TzvBlockNumber Leaf(const std::vector<uint64_t>& aValues, int32_t aFirst = -1) {
    if (aFirst < 0) aFirst = std::min<int32_t>(1, Layout.MaxLeaf - static_cast<int32_t>(aValues.size()));
    TzvBlockNumber n = 0;
    uint8_t* b = Store.NewNode(true, n);
    zvSetIbhFirstSlot(b, static_cast<uint16_t>(aFirst));
    zvSetIbhKeyCount(b, static_cast<uint16_t>(aValues.size()));
    for (std::size_t i = 0; i < aValues.size(); ++i) {
      const auto key = KeyImage(aValues[i], KeyLength);
      zvLeafWriteEntry(b, Layout, aFirst + static_cast<int32_t>(i), key.data(), KeyLength,
                       static_cast<TzvRefNr>(aValues[i]));
    }
    if (!Leaves.empty()) {
      zvSetIbhNextLeaf(Store.Blocks[Leaves.back()].data(), static_cast<int32_t>(n));
      zvSetIbhPrevLeaf(b, static_cast<int32_t>(Leaves.back()));
    }
    Leaves.push_back(n);
    return n;
  }
  TzvBlockNumber Internal(const std::vector<TzvBlockNumber>& aChildren, const std::vector<uint64_t>& aKeys) {
    TzvBlockNumber n = 0;
    uint8_t* b = Store.NewNode(false, n);
    for (std::size_t i = 0; i < aChildren.size(); ++i)
      zvSetBlockField(b, Layout.TreePointer[i], static_cast<int32_t>(aChildren[i]));
    for (std::size_t i = 0; i < aKeys.size(); ++i) {
      const auto key = KeyImage(aKeys[i], KeyLength);
      std::memcpy(b + Layout.InternalKey[i], key.data(), Layout.NodeKeyLength);
    }
    zvSetIbhKeyCount(b, static_cast<uint16_t>(aKeys.size()));
    Store.SetRoot(n);
    return n;
  }
  const uint8_t* Node(TzvBlockNumber aNumber) { return Store.Blocks[aNumber].data(); }
  uint64_t KeyOf(TzvBlockNumber aNode, int32_t aIndex) {
    return zvBlockField<uint64_t>(Node(aNode), Layout.InternalKey[aIndex]);
  }
  std::vector<uint64_t> Values(TzvBlockNumber aLeaf) {
    std::vector<uint64_t> out;
    const uint8_t* n = Node(aLeaf);
    for (int32_t i = zvIbhFirstSlot(n); i < zvIbhFirstSlot(n) + zvIbhKeyCount(n); ++i)
      out.push_back(zvBlockField<uint64_t>(n, Layout.LeafKey[i]));
    return out;
  }
  bool Delete(uint64_t aValue) { return DeleteEntry(Store, Layout, aValue, static_cast<TzvRefNr>(aValue), Pos); }
  std::string Check(uint32_t aKeys, bool aExactSeparators = true, bool aCheckFill = true) {
    TzvTreeCheckInput in;
    in.Layout = &Layout;
    in.Root = Store.RootNumber;
    in.KeyCount = aKeys;
    in.PageCount = Store.Pages;
    in.Block = [&](uint32_t n) -> const uint8_t* { return n < Store.Blocks.size() ? Store.Blocks[n].data() : nullptr; };
    in.CompareEntries = [](const uint8_t* a, const uint8_t* b) {
      return zvCompareRefNr(static_cast<TzvRefNr>(zvBlockField<uint64_t>(a, 0)),
                            static_cast<TzvRefNr>(zvBlockField<uint64_t>(b, 0)));
    };
    in.ExactSeparators = aExactSeparators;
    in.CheckFill = aCheckFill;
    return zvCheckTree(in);
  }
  TzvBstarPosition Step(bool aForward) {
    TzvBstarPosition p = Pos;
    if (aForward)
      zvBstarStepNext(Store, Layout, p, TzvAcceptAll());
    else
      zvBstarStepPrior(Store, Layout, p, TzvAcceptAll());
    return p;
  }
  uint64_t ValueAt(const TzvBstarPosition& aPos) { return EntryAt(Store, Layout, aPos).first; }

  uint32_t KeyLength;
  TzvBstarLayout Layout;
  TzvMemoryNodeStore Store;
  std::vector<TzvBlockNumber> Leaves;
  TzvBstarPosition Pos;
};

constexpr uint32_t zvcUsableLeaf5 = 40 + 16 * 5; // MaxLeaf 5 (minimum 3), MaxInternal 6

TEST(BstarDeleteTest, OnlyEntryEmptiesTheIndexAndItsBlockIsUsedAgain) {
  HandTree t(zvcUsableLeaf5);
  const TzvBlockNumber leaf = t.Leaf({7}, 2);
  t.Store.SetRoot(leaf);
  ASSERT_TRUE(t.Delete(7));
  EXPECT_EQ(t.Store.RootNumber, -1);
  EXPECT_EQ(t.Store.Pages, 0u);
  EXPECT_EQ(t.Pos.Position, TzvIndexPathPosition::ippBof);
  TzvBlockNumber again = 0;
  t.Store.NewNode(true, again);
  EXPECT_EQ(again, leaf);
}

TEST(BstarDeleteTest, GreatestEntryRewritesTheSeparatorNamingIt) {
  {
    SCOPED_TRACE("leaf that is not its parent's last child");
    HandTree t(zvcUsableLeaf5);
    const TzvBlockNumber a = t.Leaf({1, 2, 3, 4}), b = t.Leaf({5, 6, 7}), c = t.Leaf({8, 9, 10});
    const TzvBlockNumber root = t.Internal({a, b, c}, {4, 7});
    ASSERT_TRUE(t.Delete(4));
    EXPECT_EQ(t.KeyOf(root, 0), 3u);
    EXPECT_EQ(t.Pos.Position, TzvIndexPathPosition::ippOnCrackAfter);
    EXPECT_EQ(t.ValueAt(t.Pos), 3u);
    EXPECT_EQ(t.Check(9), "");
  }
  // MaxLeaf 3 (minimum 2), MaxInternal 4: the last leaf under the root's first subtree.
  for (const bool separatorNamesIt : {true, false}) {
    SCOPED_TRACE(separatorNamesIt ? "separator two levels up names the entry" : "separator two levels up is greater");
    HandTree t(100);
    const TzvBlockNumber l0 = t.Leaf({1, 2}), l1 = t.Leaf({3, 4}), l2 = t.Leaf({5, 6, 7});
    const TzvBlockNumber l3 = t.Leaf({9, 10}), l4 = t.Leaf({11, 12}), l5 = t.Leaf({13, 14});
    const TzvBlockNumber left = t.Internal({l0, l1, l2}, {2, 4}), right = t.Internal({l3, l4, l5}, {10, 12});
    const TzvBlockNumber root = t.Internal({left, right}, {separatorNamesIt ? 7u : 8u});
    ASSERT_TRUE(t.Delete(7));
    EXPECT_EQ(t.KeyOf(root, 0), separatorNamesIt ? 6u : 8u);
    EXPECT_EQ(t.KeyOf(left, 1), 4u);
    EXPECT_EQ(t.Check(12, separatorNamesIt), "");
  }
}

TEST(BstarDeleteTest, UnderfilledLeafBorrowsOrMerges) {
  using P = TzvIndexPathPosition;
  struct Case {
    const char* What;
    std::vector<std::vector<uint64_t>> Leaves;
    uint64_t Delete;
    std::vector<std::vector<uint64_t>> After; // leaves left to right
    std::vector<uint64_t> RootKeys;           // empty: the root collapsed into a leaf
    P Kind;
    uint64_t At; // the entry the crack is before or after
  };
  const Case cases[] = {
      {"from a richer left sibling", {{1, 2, 3, 4, 5}, {6, 7, 8}}, 7, {{1, 2, 3, 4}, {5, 6, 8}}, {4}, P::ippOnCrackBefore, 8},
      {"two from the left", {{1, 2, 3, 4, 5}, {6, 7, 8}, {10, 11, 12, 13}}, 10, {{1, 2, 3, 4, 5}, {6, 7, 8}, {11, 12, 13}}, {5, 8}, P::ippOnCrackBefore, 11},
      {"first child from the right", {{1, 2, 3}, {4, 5, 6, 7, 8}}, 2, {{1, 3, 4}, {5, 6, 7, 8}}, {4}, P::ippOnCrackBefore, 3},
      {"last entry, then borrow", {{1, 2, 3, 4, 5}, {6, 7, 8}, {9, 10, 11}}, 8, {{1, 2, 3, 4}, {5, 6, 7}, {9, 10, 11}}, {4, 7}, P::ippOnCrackAfter, 7},
      {"merge into the left, root collapses", {{1, 2, 3}, {4, 5, 6}}, 5, {{1, 2, 3, 4, 6}}, {}, P::ippOnCrackBefore, 6},
      {"first child merges its right sibling", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 1, {{2, 3, 4, 5, 6}, {7, 8, 9}}, {6}, P::ippOnCrackBefore, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    HandTree t(zvcUsableLeaf5);
    std::vector<TzvBlockNumber> leaves;
    std::vector<uint64_t> keys;
    for (const auto& values : c.Leaves) {
      leaves.push_back(t.Leaf(values));
      keys.push_back(values.back());
    }
    keys.pop_back();
    t.Internal(leaves, keys);
    uint32_t count = 0;
    for (const auto& values : c.Leaves)
      count += static_cast<uint32_t>(values.size());
    ASSERT_EQ(t.Check(count), "");
    ASSERT_TRUE(t.Delete(c.Delete));
    ASSERT_EQ(t.Check(count - 1), "");
    std::vector<std::vector<uint64_t>> after;
    for (TzvBlockNumber n : leaves)
      if (t.Store.Freed.count(n) == 0) after.push_back(t.Values(n));
    EXPECT_EQ(after, c.After);
    EXPECT_EQ(t.Store.Pages, c.After.size() + (c.RootKeys.empty() ? 0 : 1));
    const uint8_t* root = t.Node(static_cast<TzvBlockNumber>(t.Store.RootNumber));
    if (c.RootKeys.empty()) {
      EXPECT_TRUE(zvIsLeafNode(root));
      EXPECT_EQ(zvIbhPrevLeaf(root), -1);
      EXPECT_EQ(zvIbhNextLeaf(root), -1);
    } else {
      std::vector<uint64_t> rootKeys;
      for (int32_t i = 0; i < zvIbhKeyCount(root); ++i)
        rootKeys.push_back(t.KeyOf(static_cast<TzvBlockNumber>(t.Store.RootNumber), i));
      EXPECT_EQ(rootKeys, c.RootKeys);
    }
    EXPECT_EQ(t.Pos.Position, c.Kind);
    EXPECT_EQ(t.ValueAt(c.Kind == P::ippOnCrackAfter ? t.Pos : t.Step(true)), c.At);
  }
}

TEST(BstarDeleteTest, OddInternalNodeAtMinimumNeitherBorrowsNorMerges) {
  // 700-byte unique keys in 4,092 usable bytes: MaxInternal 5 and MaxLeaf 5, both with a minimum of 3.
  HandTree t(4092, 700);
  ASSERT_EQ(t.Layout.MaxInternal, 5);
  ASSERT_EQ(t.Layout.MaxLeaf, 5);
  std::vector<TzvBlockNumber> leaves;
  for (uint64_t v = 1; v <= 24; v += 3)
    leaves.push_back(t.Leaf({v, v + 1, v + 2}));
  const TzvBlockNumber a = t.Internal({leaves[0], leaves[1], leaves[2], leaves[3]}, {3, 6, 9});
  const TzvBlockNumber b = t.Internal({leaves[4], leaves[5], leaves[6], leaves[7]}, {15, 18, 21});
  const TzvBlockNumber root = t.Internal({a, b}, {12});
  ASSERT_TRUE(t.Delete(20)); // two leaves of b merge; b falls to 2 keys next to a with exactly 3
  EXPECT_EQ(zvIbhKeyCount(t.Node(b)), 2);
  EXPECT_EQ(zvIbhKeyCount(t.Node(a)), 3);
  EXPECT_EQ(zvIbhKeyCount(t.Node(root)), 1);
  EXPECT_EQ(t.Store.Pages, 10u);
  EXPECT_EQ(t.Check(23), "");
  // A merge under a: now a (2 keys) and b (2 keys) merge into a and the root collapses into it.
  ASSERT_TRUE(t.Delete(5));
  EXPECT_EQ(t.Check(22), "");
  EXPECT_EQ(t.Store.RootNumber, static_cast<int64_t>(a));
  EXPECT_EQ(zvIbhKeyCount(t.Node(a)), 5);
  EXPECT_EQ(t.Store.Pages, 7u);
}

TEST(BstarDeleteTest, EmptiedLeafKeepsTheRemovedEntryAsSeparator) {
  // A leaf holding one entry from slot 0, as a bulk-built tree may have: removing it must not read slot -1.
  HandTree t(zvcUsableLeaf5);
  const TzvBlockNumber a = t.Leaf({1, 2, 3, 4, 5}), b = t.Leaf({6}, 0), c = t.Leaf({7, 8, 9});
  const TzvBlockNumber root = t.Internal({a, b, c}, {5, 6});
  ASSERT_TRUE(t.Delete(6));
  EXPECT_EQ(t.Values(a), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(t.Values(b), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(t.KeyOf(root, 0), 3u);
  EXPECT_EQ(t.KeyOf(root, 1), 6u); // the removed entry still separates b from c
  // Half of a sibling of five leaves the borrower one below the minimum: such trees come from a bulk build, whose
  // fill the checker does not hold them to.
  EXPECT_EQ(t.Check(8, false, false), "");
  EXPECT_NE(t.Check(8, true, false), "");
  EXPECT_EQ(t.ValueAt(t.Step(true)), 7u);
  EXPECT_EQ(t.ValueAt(t.Step(false)), 5u);
  // The tree stays usable: the removed key goes back in where it belongs.
  const auto key = KeyImage(6, 8);
  EXPECT_TRUE(
      zvBstarInsert(t.Store, t.Layout, TzvValueKeySource{6}, TzvBstarDupRule::bdrUnique, false, key.data(), 8, 6)
          .Inserted);
  EXPECT_EQ(t.Values(b), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(t.Check(9, false), "");
}

// Compares value / 2: runs of two values are equal, as a partial key makes neighbours of the whole order equal.
struct TzvHalfKeySource {
  uint64_t Half;
  int32_t Compare(const uint8_t* aImage) const {
    const uint64_t v = zvBlockField<uint64_t>(aImage, 0) / 2;
    return Half < v ? -1 : (Half > v ? 1 : 0);
  }
  bool ImageHasNull(const uint8_t*) const { return false; }
};

TEST(BstarSearchTest, RunsOnBothSidesOfAStaleSeparator) {
  // After the removal the separator 6 stays between b {4, 5} and c {7, 8, 9}: the run of 6 and 7 (half 3) lies right
  // of a separator equal to it and left of it there is none; the run of 4 and 5 ends at b's end, before the
  // separator 6. Every action that names a run's entry or a neighbour finds it across the stale separator.
  HandTree t(zvcUsableLeaf5);
  const TzvBlockNumber a = t.Leaf({1, 2, 3, 4, 5}), b = t.Leaf({6}, 0), c = t.Leaf({7, 8, 9});
  t.Internal({a, b, c}, {5, 6});
  ASSERT_TRUE(t.Delete(6));
  using A = TzvSearchKeyAction;
  struct Case {
    uint64_t Half;
    A Action;
    bool Answer;
    uint64_t Value; // the entry the position stands on (when answered)
  };
  const Case cases[] = {
      {3, A::skaEqualFirst, true, 7},   {3, A::skaEqualLast, true, 7},     {3, A::skaGreaterEqual, true, 7},
      {3, A::skaSmallerEqual, true, 7}, {3, A::skaGreater, true, 8},       {3, A::skaSmaller, true, 5},
      {2, A::skaEqualFirst, true, 4},   {2, A::skaEqualLast, true, 5},     {2, A::skaGreater, true, 7},
      {2, A::skaSmallerEqual, true, 5}, {2, A::skaSmaller, true, 3},       {1, A::skaEqualLast, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "half " << c.Half << " action " << int(c.Action));
    TzvBstarSearchOptions options;
    options.Action = c.Action;
    options.Several = true;
    const TzvBstarSearchResult r = zvBstarSearchKey(t.Store, t.Layout, TzvHalfKeySource{c.Half}, options, TzvAcceptAll());
    ASSERT_EQ(r.Answer, c.Answer);
    ASSERT_EQ(r.Pos.Position, TzvIndexPathPosition::ippOnKey);
    EXPECT_EQ(zvBlockField<uint64_t>(t.Store.Blocks[r.Pos.Page].data(), t.Layout.LeafKey[r.Pos.Item]), c.Value);
  }
}

// ---- estimates -------------------------------------------------------------------------------------------------

TEST(BstarEstimateTest, FillFactorIsAlwaysAUsableNumber) {
  struct Case {
    const char* What;
    int32_t Depth;
    double Keys, Pages, RootChildren;
    double Expected; // < 0: only that it lies in (0, 1]
  };
  const Case cases[] = {
      {"root leaf", 0, 50, 1, 1, 0.5},
      {"two levels", 1, 300, 5, 5, 0.75},
      {"three levels", 2, 900, 1 + 4 + 20, 4, 0.45},
      {"four levels, consistent counts", 3, 50000, 1 + 3 + 30 + 300, 3, -1},
      {"pages fewer than the upper levels need", 3, 1000, 2, 3, -1},
      {"negative base on the first round", 5, 10, 0, 3, -1},
      {"no pages at all", 1, 10, 1, 2, -1},
      {"more keys than the pages can hold", 1, 1e9, 3, 3, -1},
      {"root without children", 4, 100, 50, 0, -1},
      {"deep tree, huge counts", 31, 4e9, 4e9, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const double f = zvBstarAveFillFactor(c.Depth, c.Keys, c.Pages, c.RootChildren, 100, 100);
    EXPECT_TRUE(std::isfinite(f));
    EXPECT_GT(f, 0.0);
    EXPECT_LE(f, 1.0);
    if (c.Expected >= 0) {
      EXPECT_NEAR(c.Expected, f, 1e-9);
    }
  }
}

TEST(BstarEstimateTest, EstimatesStayWithinTheKeyCount) {
  SteppingTree tree(200); // MaxLeaf 5, MaxInternal 4
  const auto steps = [&](uint64_t aValue, TzvBstarStep (&aSteps)[zvcMaxBstarDepth]) {
    return zvBstarBuildSteps(tree.Store, tree.Layout, TzvValueKeySource{aValue}, static_cast<TzvRefNr>(aValue), aSteps);
  };
  TzvBstarStep s[zvcMaxBstarDepth], e[zvcMaxBstarDepth];
  const int32_t depth = steps(1, s);
  ASSERT_EQ(depth, steps(200, e));
  ASSERT_GE(depth, 2);
  // The leaf level of a descent names the entry's slot.
  EXPECT_EQ(zvBlockField<uint64_t>(tree.Store.Blocks[s[depth].Block].data(), tree.Layout.LeafKey[s[depth].Slot]), 1u);
  const uint32_t whole = zvBstarEstimate(s, e, depth, 200, tree.Store.Pages, 5, 4);
  EXPECT_GT(whole, 100u);
  EXPECT_LE(whole, 200u);
  steps(50, s);
  steps(150, e);
  const uint32_t middle = zvBstarEstimate(s, e, depth, 200, tree.Store.Pages, 5, 4);
  EXPECT_GT(middle, 50u);
  EXPECT_LT(middle, 150u);
  // Header counts that do not match the tree give a clamped answer, never more than the key count.
  EXPECT_LE(zvBstarEstimate(s, e, depth, 7, 1, 5, 4), 7u);
  EXPECT_LE(zvBstarEstimate(s, e, depth, 4000000000u, 0, 5, 4), 4000000000u);
  EXPECT_EQ(zvBstarEstimate(s, e, depth, 0, 0, 5, 4), 0u);
}

} // namespace
