/*
 * Checks the category lookup and the table behind it on three levels: the global lookup, the raw
 * bytes of the embedded table, and fresh tables loaded from bytes built here. Put32 and Record
 * write the same layout that EmbeddedRecords reads: a category byte, a 32-bit little-endian count,
 * then that many pairs of 32-bit first and last code points. The malformed tables are mostly a
 * good record with a few bytes changed or cut off, so their byte indexes depend on this layout.
 */
#include "zvllUnicodeCategories.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "zvllException.h"

using CC = TzvCharacterCategory;

namespace {

// Low byte first on any machine: 0x110000 becomes 00 00 11 00.
void Put32(std::vector<uint8_t>& aOut, uint32_t aValue) {
  for (int i = 0; i < 4; ++i)
    aOut.push_back(static_cast<uint8_t>(aValue >> (8 * i)));
}

// The single range {0x41, 0x5A} gives 13 bytes: the category at index 0, the count at 1 to 4, the
// range at 5 to 12. Nothing is validated, which lets the tests build unknown categories and
// reversed ranges.
std::vector<uint8_t> Record(CC aCategory, std::vector<TzvCharacterRange> aRanges) {
  std::vector<uint8_t> out{static_cast<uint8_t>(aCategory)};
  Put32(out, static_cast<uint32_t>(aRanges.size()));
  for (auto r : aRanges) {
    Put32(out, r.First);
    Put32(out, r.Last);
  }
  return out;
}

// Walks the embedded table's records: (category, count) in stored order.
std::vector<std::pair<int, uint32_t>> EmbeddedRecords() {
  std::vector<std::pair<int, uint32_t>> records;
  size_t pos = 0;
  // A header takes 5 bytes. Leftover bytes, or a count reaching past the end, leave pos different
  // from the size and fail the check after the loop.
  while (pos + 5 <= zvUnicodeCategoriesDataSize) {
    const uint8_t* p = zvUnicodeCategoriesData + pos;
    // The top byte is made unsigned before its shift, because as an int a value of 0x80 or more
    // would reach the sign bit.
    uint32_t count = p[1] | p[2] << 8 | p[3] << 16 | uint32_t(p[4]) << 24;
    records.emplace_back(p[0], count);
    // Widened before multiplying: in 32 bits, 0x20000000 ranges times 8 would wrap to 0 and the
    // walk would read payload as headers.
    pos += 5 + size_t(count) * 8;
  }
  // EXPECT, since the fatal ASSERT form only compiles in functions returning void.
  EXPECT_EQ(pos, zvUnicodeCategoriesDataSize);
  return records;
}

} // namespace

// One matching category of the set is enough, and one character can be in several categories, as
// the space is here.
TEST(UnicodeCategories, LookupAnswersByCategorySet) {
  struct Case {
    char16_t ch;
    TzvCharacterCategories set;
    bool expected;
  } cases[] = {
      {u'A', {CC::ccLetterUppercase}, true},
      {u'a', {CC::ccLetterUppercase}, false},
      {u'a', {CC::ccLetterUppercase, CC::ccLetterLowercase}, true},
      {u'7', {CC::ccNumberDecimalDigit}, true},
      {u' ', {CC::ccSeparatorSpace}, true},
      {u' ', {CC::ccWhiteSpace}, true},
      {u'\u2028', {CC::ccSeparatorLine}, true},
      {u'\u2029', {CC::ccSeparatorLine}, false},
      {u'\u2029', {CC::ccSeparatorParagraph}, true},
      {u'\xE9', {CC::ccComposed}, true},
      {u'e', {CC::ccComposed}, false},
      {u'\x05D0', {CC::ccRightToLeft}, true},
      {u'\x0627', {CC::ccRightToLeftArabic}, true},
      {u'A', {CC::ccLeftToRight}, true},
      {u'A', {CC::ccAssigned}, true},
      {u'\xE000', {CC::ccOtherPrivate}, true},
      {u'\x0378', {CC::ccAssigned}, false}, // unassigned in the Greek block
      {u'(', {CC::ccPunctuationOpen}, true},
      {u'$', {CC::ccSymbolCurrency}, true},
      // Properties not in the shipped table are never answered.
      {u'A', {CC::ccHexDigit}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zvCategoryLookup(c.ch, c.set), c.expected) << "U+" << std::hex << int(c.ch);
}

TEST(UnicodeCategories, SurrogatesAndEmptySet) {
  for (uint32_t c : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu})
    EXPECT_TRUE(zvCategoryLookup(char16_t(c), {CC::ccOtherSurrogate}));
  EXPECT_FALSE(zvCategoryLookup(u'\xD7FF', {CC::ccOtherSurrogate}));
  // The counter is wider than char16_t, which would wrap from 0xFFFF to 0 and never end the loop.
  for (uint32_t c = 0; c <= 0xFFFF; ++c)
    ASSERT_FALSE(zvCategoryLookup(char16_t(c), {})) << c;
}

TEST(UnicodeCategories, EmbeddedTableShape) {
  auto records = EmbeddedRecords();
  std::vector<int> categories;
  for (auto& r : records)
    categories.push_back(r.first);
  std::vector<int> expected;
  // The stored order is checked too: 0 to 47 without 16 makes 47 records, and 54 is the 48th.
  for (int i = 0; i <= 47; ++i)
    if (i != 16) expected.push_back(i);
  expected.push_back(54);
  EXPECT_EQ(categories, expected);
  ASSERT_EQ(records.size(), 48u);

  const auto& table = zvCharacterCategoryTable();
  const auto& upper = table.Ranges(CC::ccLetterUppercase);
  ASSERT_FALSE(upper.empty());
  EXPECT_EQ(upper.front(), (TzvCharacterRange{0x41, 0x5A}));
  EXPECT_EQ(table.Ranges(CC::ccSeparatorLine), (TzvRangeArray{{0x2028, 0x2028}}));
  // Ranges above the basic plane are kept (e.g. the Deseret capitals) and end at U+10FFFD at most.
  bool above = false;
  for (auto& r : upper)
    above |= r.First > 0xFFFF;
  EXPECT_TRUE(above);
  EXPECT_EQ(table.Ranges(CC::ccOtherPrivate).back().Last, 0x10FFFDu);
}

TEST(UnicodeCategories, MalformedTablesAreRefused) {
  auto good = Record(CC::ccLetterUppercase, {{0x41, 0x5A}});
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases;
  {
    auto d = good;
    d[1] = 2; // count says two ranges, one follows
    cases.push_back({"count past end", d});
  }
  {
    auto d = good;
    // The highest count byte: the count becomes 0xFF000001, and times 8 that no longer fits in 32
    // bits.
    d[4] = 0xFF; // huge count must not overflow the length check
    cases.push_back({"huge count", d});
  }
  cases.push_back({"cut header", {0, 1, 0}});
  {
    auto d = good;
    d.pop_back();
    cases.push_back({"cut range", d});
  }
  cases.push_back({"unknown category", Record(CC(55), {{0x41, 0x41}})});
  cases.push_back({"reversed range", Record(CC::ccLetterUppercase, {{0x5A, 0x41}})});
  cases.push_back({"beyond U+10FFFF", Record(CC::ccLetterUppercase, {{0x41, 0x110000}})});
  for (auto& c : cases) {
    // A new table for each case, so the lookup below cannot see ranges from an earlier one.
    TzvCharacterCategoryTable table;
    try {
      table.Load(c.data.data(), c.data.size());
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 15498) << c.name;
    }
    // In the "count past end" case the first range is complete and holds 'A', so a loader that
    // filled the table while still checking would answer true here.
    EXPECT_FALSE(table.Lookup(u'A', {CC::ccLetterUppercase})) << c.name << ": partial table left behind";
  }
}

TEST(UnicodeCategories, SupplementaryRangesStayOutOfLookups) {
  // A range crossing U+FFFF fills the basic plane part only; the range itself is kept whole.
  auto data = Record(CC::ccLetterOther, {{0xFFFE, 0x10001}, {0x20000, 0x20005}});
  TzvCharacterCategoryTable table;
  table.Load(data.data(), data.size());
  EXPECT_TRUE(table.Lookup(u'\xFFFF', {CC::ccLetterOther}));
  EXPECT_EQ(table.Ranges(CC::ccLetterOther), (TzvRangeArray{{0xFFFE, 0x10001}, {0x20000, 0x20005}}));
  // Code units 0x0000/0x0001 must not receive the supplementary code points' category (no wrap-around).
  EXPECT_FALSE(table.Lookup(u'\x0000', {CC::ccLetterOther}));
  // Cut to 16 bits, 0x10001 would be 0x0001 and 0x20000 would be 0x0000. Not even an empty page
  // may have been created for them.
  EXPECT_FALSE(table.PageExists(0x00));
  EXPECT_FALSE(table.PageExists(0x02));
}

TEST(UnicodeCategories, ConcurrentFirstLookupLoadsOnce) {
  constexpr int cThreads = 8;
  std::vector<std::thread> threads;
  // Not vector<bool>: it packs its elements into shared words, so threads writing neighbouring
  // answers would race.
  std::vector<int> answers(cThreads);
  for (int i = 0; i < cThreads; ++i)
    threads.emplace_back([&, i] { answers[i] = zvCategoryLookup(u'A', {CC::ccLetterUppercase}) ? 1 : 0; });
  for (auto& t : threads)
    t.join();
  for (int a : answers)
    EXPECT_EQ(a, 1);
  // If an earlier test in the same process has already loaded the table, the threads no longer
  // compete for the first load; the count must be 1 either way.
  EXPECT_EQ(zvCharacterCategoriesLoadCount(), 1);
}
