/*
 * Exercises the wide string lists and the comparer and transformer objects that plug into them,
 * first the helpers alone and then inside a list. A comparer decides order and equality; a
 * transformer rewrites text as it is stored and as it is searched for. The stream tests feed raw
 * bytes through LoadBytes and read them back through StreamBytes, so encodings are checked byte by
 * byte. Expected list errors go through WideListMessageOf, which turns the exception into its
 * message. Tests share no list, and the part that changes the thread locale runs on a thread of
 * its own.
 */
#include "zvllWideStringList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "zvllLocale.h"
#include "zvllStreams.h"
#include "zvTestTempFolder.h"

using testing::HasSubstr;

namespace {

std::string Utf8(const TzvString& s) {
  return zvStringToUtf8(s);
}

std::vector<TzvWideString> Items(const TzvWideStrings& aList) {
  std::vector<TzvWideString> items;
  for (int32_t i = 0; i < aList.Count(); ++i)
    items.push_back(aList.Strings(i));
  return items;
}

// E is named by the caller and F is deduced. Only E and types derived from it are caught, so an
// exception of another type escapes and fails the test. A call that does not throw returns the
// marker text, which then shows up in the failed comparison.
template <class E, class F> std::string WideListMessageOf(F&& aCall) {
  try {
    aCall();
  } catch (const E& e) {
    return Utf8(e.Message());
  }
  return "<nothing raised>";
}

// Copies from the start of the stream's memory for its full size, so the position left behind by
// the writing does not matter.
TzvBytes StreamBytes(TzvMemoryStream& aStream) {
  const auto* p = static_cast<const uint8_t*>(aStream.Memory());
  return TzvBytes(p, p + aStream.Size());
}

// Puts two filler bytes in front of the data and moves the position past them. A loader that
// rewinds the stream would read "##" as text and would also miss a byte order mark that follows
// it.
void LoadBytes(TzvWideStrings& aList, const std::string& aBytes, bool aForceUnicode, uint32_t aCodePage) {
  TzvMemoryStream stream;
  stream.WriteBuffer("##", 2); // loading starts at the current position, not at the beginning
  if (!aBytes.empty()) stream.WriteBuffer(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  stream.SetPosition(2);
  aList.LoadFromStream(stream, aForceUnicode, aCodePage);
}

} // namespace

// ---- comparers -------------------------------------------------------------------------------------------------

TEST(WideStringList, ByteComparerComparesLowByteFirst) {
  // Each unit is compared as it lies in little-endian memory. U+01FF is FF 01 and U+02FE is FE 02,
  // so the first is greater here although its code is smaller. Where one text is the start of the
  // other, the shorter comes first.
  auto cmp = zvNew<TzvWideStringByteComparer>();
  struct Case {
    TzvWideString a, b;
    int expected;
  } cases[] = {
      {u"\u0100", u"A", -1}, // low byte 0x00 before 0x41
      {u"A", u"\u0100", 1},  {u"ab", u"abc", -1}, {u"abc", u"ab", 1},        {u"abc", u"abc", 0},
      {u"", u"", 0},         {u"", u"a", -1},     {u"\u01FF", u"\u02FE", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmp->Compare(c.a, c.b), c.expected) << Utf8(c.a) << " / " << Utf8(c.b);
}

TEST(WideStringList, CollationComparer) {
  // The second argument holds comparison flags: with 1, "abc" and "ABC" are equal, with 0 the
  // lower case text comes first. The locale alone makes the difference between the Swedish and the
  // German result for the same pair.
  auto en = zvNew<TzvWideStringCompareStringWComparer>(0x0409u, 0u);
  auto enNoCase = zvNew<TzvWideStringCompareStringWComparer>(0x0409u, 1u);
  auto sv = zvNew<TzvWideStringCompareStringWComparer>(0x041Du, 0u);
  auto de = zvNew<TzvWideStringCompareStringWComparer>(0x0407u, 0u);
  struct Case {
    // A borrowed pointer; the references declared above keep the comparers alive for the whole
    // test.
    IzvWideStringComparer* cmp;
    TzvWideString a, b;
    int expected;
  } cases[] = {
      {en.Get(), u"a", u"B", -1}, // the byte order would put "B" first
      {en.Get(), u"abc", u"ABC", -1},  {enNoCase.Get(), u"abc", u"ABC", 0},
      {de.Get(), u"\u00F6", u"z", -1}, {sv.Get(), u"\u00F6", u"z", 1}, // Swedish sorts o-umlaut after z
      {en.Get(), u"", u"a", -1},                                       // empty: by length
      {en.Get(), u"a", u"", 1},        {en.Get(), u"", u"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.cmp->Compare(c.a, c.b), c.expected) << Utf8(c.a) << " / " << Utf8(c.b);

  // 8-bit text is taken from the locale's ANSI code page: 0xE9 is e-acute in 1252 and sorts before "f".
  EXPECT_EQ(en->CompareAnsi("\xE9", "f"), -1);
  auto ru = zvNew<TzvWideStringCompareStringWComparer>(0x0419u, 0u);
  EXPECT_EQ(ru->AnsiCodePage(), 1251u);
  EXPECT_EQ(ru->CompareAnsi("\xE1", "\xE0"), 1); // be after a in Cyrillic
  EXPECT_EQ(ru->CompareAnsi("", "\xE0"), -1);

  // A locale the collation layer does not know: a range error, except where length decides.
  auto bad = zvNew<TzvWideStringCompareStringWComparer>(0x7FFFu, 0u);
  EXPECT_THROW(bad->Compare(u"a", u"b"), ERangeError);
  EXPECT_EQ(bad->Compare(u"", u"b"), -1);
}

// ---- transformers ----------------------------------------------------------------------------------------------

TEST(WideStringList, TruncateNeverSplitsASurrogatePair) {
  // The limit counts UTF-16 units, not characters. "ab" plus U+1F600 is four units, so a limit of
  // 3 would cut between the two surrogates and the result drops back to two units. The literal
  // with \xDC00 is split because a hex escape swallows all hex digits after it, and "b" and "c"
  // are hex digits.
  struct Case {
    int32_t max;
    TzvWideString in, expected;
  } cases[] = {
      {3, u"abc", u"abc"},
      {3, u"abcd", u"abc"},
      {3, u"ab\U0001F600", u"ab"},           // third unit is a high surrogate
      {4, u"ab\U0001F600", u"ab\U0001F600"}, // the whole pair fits
      {2,
       TzvWideString(u"a\xDC00"
                     u"bc"),
       TzvWideString(u"a\xDC00")}, // a lone low surrogate is no pair
      {1, u"\U0001F600", u""},
      {0, u"abc", u""},
  };
  for (const Case& c : cases) {
    // Starts with text in it, so a transformer that appends to the output or leaves it untouched
    // is caught, above all where the expected result is empty.
    TzvWideString out = u"garbage";
    zvNew<TzvWideStringTruncateTransformer>(c.max)->Transform(c.in, out);
    EXPECT_EQ(out, c.expected) << c.max;
  }
}

TEST(WideStringList, CaseAndFoldTransformers) {
  TzvWideString out;
  // Locale 0x041F is Turkish, where dotted and dotless i are separate letters: "i" becomes U+0130
  // and "I" becomes U+0131. Other locales give plain "I" and "i".
  zvNew<TzvWideStringUpperCaseTransformer>(0x041Fu)->Transform(u"i", out);
  EXPECT_EQ(out, u"\u0130");
  zvNew<TzvWideStringLowerCaseTransformer>(0x041Fu)->Transform(u"I", out);
  EXPECT_EQ(out, u"\u0131");
  zvNew<TzvWideStringPreComposeTransformer>()->Transform(u"e\u0301", out);
  EXPECT_EQ(out, u"\u00E9");
  zvNew<TzvWideStringFoldStringTransformer>(zvMAP_COMPOSITE)->Transform(u"\u00E9", out);
  EXPECT_EQ(out, u"e\u0301");
  // The output still holds the decomposed text of the previous step, so this also shows that empty
  // input clears it.
  zvNew<TzvWideStringFoldStringTransformer>(zvMAP_PRECOMPOSED)->Transform(u"", out);
  EXPECT_EQ(out, u"");

  // A hub applies its transformers in order: upper case first, then the cut.
  std::vector<TzvWideStringTransformerRef> chain{zvNew<TzvWideStringUpperCaseTransformer>(0x0409u),
                                                 zvNew<TzvWideStringTruncateTransformer>(2)};
  zvNew<TzvWideStringTransformerHub>(chain)->Transform(u"abc", out);
  EXPECT_EQ(out, u"AB");
}

TEST(WideStringList, UnsupportedMappingFlagsAreRefusedOnCreation) {
  try {
    // FAIL leaves the test at once, while ADD_FAILURE in the loops below records the failure and
    // goes on with the remaining flags.
    zvNew<TzvWideStringLocaleMappingTransformer>(0x0409u, zvLCMAP_SORTKEY);
    FAIL() << "sort key accepted";
  } catch (const EzvWideStringLocaleMappingTransformerException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289);
    EXPECT_THAT(Utf8(e.Message()),
                HasSubstr("LCMAP_SORTKEY is not supported by TzvWideStringLocaleMappingTransformer"));
  }
  // Refused are no flag at all, both case mappings together, and a valid flag joined by an
  // unsupported one. The constructor throws, so the mistake surfaces before the transformer can be
  // given to a list.
  for (uint32_t flags : {0u, 0x800u, zvLCMAP_UPPERCASE | zvLCMAP_LOWERCASE, zvLCMAP_UPPERCASE | 0x400000u}) {
    try {
      zvNew<TzvWideStringLocaleMappingTransformer>(0x0409u, flags);
      ADD_FAILURE() << std::hex << flags << " accepted";
    } catch (const EzvWideStringLocaleMappingTransformerException& e) {
      EXPECT_EQ(e.ErrorCode(), 12289);
    }
  }
  // Composing and decomposing contradict each other, so the two fold flags are accepted singly but
  // not together.
  for (uint32_t flags : {0u, 0x10u, 0x80u, zvMAP_PRECOMPOSED | zvMAP_COMPOSITE}) {
    try {
      zvNew<TzvWideStringFoldStringTransformer>(flags);
      ADD_FAILURE() << std::hex << flags << " accepted";
    } catch (const EzvWideStringFoldStringTransformerException& e) {
      EXPECT_EQ(e.ErrorCode(), 12289);
    }
  }
}

// ---- lists -----------------------------------------------------------------------------------------------------

TEST(WideStringList, SortedListStoresAndFindsTransformed) {
  TzvWideStringList list(nullptr, zvNew<TzvWideStringUpperCaseTransformer>(0x0409u));
  // Sorting is switched on while the list is empty, so Add picks the position itself and returns
  // it.
  list.SetSorted(true);
  EXPECT_EQ(list.Add(u"ABC"), 0);
  int32_t index = -1;
  // The searched text passes through the same transformer as the stored text: "abc" becomes "ABC"
  // and then matches. Comparing the raw text would miss it.
  EXPECT_TRUE(list.Find(u"abc", index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list.Get(0), u"ABC");
  EXPECT_EQ(list.IndexOf(u"aBc"), 0);

  // dupIgnore returns the present index and adds nothing.
  list.Add(u"zzz");
  list.Add(u"mmm");
  EXPECT_EQ(Items(list), (std::vector<TzvWideString>{u"ABC", u"MMM", u"ZZZ"}));
  EXPECT_EQ(list.Add(u"mmm"), 1);
  EXPECT_EQ(list.Count(), 3);
  // "b" is looked up as "B", which belongs between "ABC" and "MMM", so a failed search still sets
  // the index to 1.
  EXPECT_FALSE(list.Find(u"b", index));
  EXPECT_EQ(index, 1); // insertion point

  // The duplicate check sees the transformed text: "Mmm" is refused because "MMM" is present. The
  // count afterwards proves that the refused Add left the list alone.
  list.SetDuplicates(TzvWideStringDuplicates::dupError);
  EXPECT_EQ(WideListMessageOf<EStringListError>([&] { list.Add(u"Mmm"); }), "String list does not allow duplicates");
  EXPECT_EQ(list.Count(), 3);
  list.SetDuplicates(TzvWideStringDuplicates::dupAccept);
  // With duplicates accepted, the second "MMM" goes in at the index where the search found the
  // first one.
  EXPECT_EQ(list.Add(u"mmm"), 1);
  EXPECT_EQ(list.Count(), 4);

  // Insert, SetStrings and Move let the caller choose what stands at a position, which could break
  // the order that Find relies on. A sorted list therefore refuses them before it changes
  // anything.
  EXPECT_EQ(WideListMessageOf<EStringListError>([&] { list.Insert(0, u"x"); }), "Operation not allowed on sorted list");
  EXPECT_EQ(WideListMessageOf<EStringListError>([&] { list.SetStrings(0, u"x"); }), "Operation not allowed on sorted list");
  EXPECT_EQ(WideListMessageOf<EStringListError>([&] { list.Move(0, 2); }), "Operation not allowed on sorted list");
  EXPECT_EQ(list.Count(), 4);
}

TEST(WideStringList, UnsortedEditingAndIndexErrors) {
  TzvWideStringList list;
  list.Add(u"b");
  list.Add(u"c");
  list.Insert(0, u"a");
  list.Insert(3, u"d"); // Insert accepts count
  EXPECT_EQ(Items(list), (std::vector<TzvWideString>{u"a", u"b", u"c", u"d"}));
  // The second index is where the item stands after the move: "a" is taken out, the others close
  // up, and "a" ends at 3.
  list.Move(0, 3);
  EXPECT_EQ(Items(list), (std::vector<TzvWideString>{u"b", u"c", u"d", u"a"}));
  // Swapping the ends turns b, c, d, a into a, c, d, b; deleting index 1 then removes "c".
  list.Exchange(0, 3);
  list.Delete(1);
  EXPECT_EQ(Items(list), (std::vector<TzvWideString>{u"a", u"d", u"b"}));
  EXPECT_EQ(list.IndexOf(u"b"), 2);
  EXPECT_EQ(list.IndexOf(u"x"), -1);

  // The list holds three items here, so 3 is the first bad index for reading, while Insert would
  // still take 3. The message carries the offending index, which for Exchange(0, 7) is the second
  // argument.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { list.Strings(3); }, "List index out of bounds (3)"},
      {[&] { list.Delete(-1); }, "List index out of bounds (-1)"},
      {[&] { list.Insert(5, u"x"); }, "List index out of bounds (5)"},
      {[&] { list.Exchange(0, 7); }, "List index out of bounds (7)"},
      {[&] { list.Objects(3); }, "List index out of bounds (3)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WideListMessageOf<EStringListError>(c.call), c.message);

  // Sorting an unsorted list, then marking it sorted.
  list.Sort();
  EXPECT_EQ(Items(list), (std::vector<TzvWideString>{u"a", u"b", u"d"}));
  // Clear gives up the storage along with the items, so the capacity returns to 0 instead of
  // staying at its grown size.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
}

TEST(WideStringList, CapacityGrowth) {
  TzvWideStringList list;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 100; ++i) {
    list.Add(u"x");
    if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
  }
  // The steps are 4 up to a capacity of 8, then 16 up to 64, then a quarter of the current
  // capacity rounded down: 76 + 19 = 95 and 95 + 23 = 118.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
}

TEST(WideStringList, TextReaderAndWriter) {
  // CR LF counts as one break, but a lone CR is a break too, so "a\r\r\nb" has an empty item in
  // the middle. A break at the end opens no further item: "\n" gives one empty item and "" gives
  // none. The text with a zero unit needs its explicit length of 6, and the zero separates items
  // as well.
  struct Case {
    TzvWideString text;
    std::vector<TzvWideString> items;
  } cases[] = {
      {u"a\r\nb\n", {u"a", u"b"}},
      {u"a\r\r\nb", {u"a", u"", u"b"}},
      {u"", {}},
      {u"\n", {u""}},
      {TzvWideString(u"a\u2029b\0c\u2028", 6), {u"a", u"b", u"c"}},
      {u"a\vb\fc", {u"a", u"b", u"c"}},
  };
  for (const Case& c : cases) {
    TzvWideStringList list;
    list.SetText(c.text);
    EXPECT_EQ(Items(list), c.items) << Utf8(c.text);
  }
  TzvWideStringList list;
  list.SetText(u"a\r\nb\n");
  // Text joins the items with U+2028 and puts none after the last one, so the original kinds of
  // line break are not kept.
  EXPECT_EQ(list.Text(), u"a\u2028b");
  EXPECT_EQ(list.GetSeparatedText(u", "), u"a, b");
}

TEST(WideStringList, NameValueAccess) {
  TzvWideStringList list;
  // The name ends at the first "=", so "x=2=3" has the value "2=3" and "=empty" has an empty name.
  // Names(0) is empty as well, yet a search for the empty name finds item 3, because item 0 has no
  // "=".
  list.SetText(u"abc\nab=1\nx=2=3\n=empty");
  EXPECT_EQ(list.IndexOfName(u"abc"), -1); // an item without "=" never matches
  EXPECT_EQ(list.IndexOfName(u"ab"), 1);
  EXPECT_EQ(list.IndexOfName(u""), 3);
  EXPECT_EQ(list.Values(u"x"), u"2=3");
  EXPECT_EQ(list.Values(u"abc"), u"");
  EXPECT_EQ(list.Names(0), u"");
  EXPECT_EQ(list.Names(2), u"x");
  // SetValues replaces in place when the name exists, appends when it does not, and deletes the
  // item when the value is empty. The count therefore goes from 4 to 5 and back to 4.
  list.SetValues(u"ab", u"9");
  EXPECT_EQ(list.Strings(1), u"ab=9");
  list.SetValues(u"new", u"v");
  EXPECT_EQ(list.Strings(4), u"new=v");
  list.SetValues(u"x", u"");
  EXPECT_EQ(list.IndexOfName(u"x"), -1);
  EXPECT_EQ(list.Count(), 4);
}

TEST(WideStringList, ObjectsAssignAndEquals) {
  // Declared before the lists so that they outlive the pointers stored in them. Objects are found
  // by address.
  TzvObject a, b;
  TzvWideStringList list;
  list.AddObject(u"one", &a);
  list.AddObject(u"two", &b);
  EXPECT_EQ(list.IndexOfObject(&b), 1);
  // The object travels with its text, so &b is now at index 0.
  list.Move(1, 0);
  EXPECT_EQ(list.Objects(0), &b);

  TzvStringList plain;
  list.AssignTo(plain);
  ASSERT_EQ(plain.Count(), 2);
  EXPECT_EQ(plain.Get(0), u"two");
  EXPECT_EQ(plain.Objects(0), &b);

  TzvWideStringList copy(nullptr, zvNew<TzvWideStringUpperCaseTransformer>(0x0409u));
  // Assign runs the items through the target's own transformer and keeps order and objects. The
  // upper case copy therefore differs from its source, while a list without a transformer compares
  // equal.
  copy.Assign(plain);
  EXPECT_EQ(Items(copy), (std::vector<TzvWideString>{u"TWO", u"ONE"}));
  EXPECT_EQ(copy.Objects(1), &a);
  EXPECT_FALSE(copy.Equals(list));
  TzvWideStringList same;
  same.Assign(list);
  EXPECT_TRUE(same.Equals(list));
}

TEST(WideStringList, ChangeEventsOnlyOutsideUpdates) {
  TzvWideStringList list;
  int changing = 0, changed = 0;
  list.SetOnChanging([&](TzvWideStrings*) { ++changing; });
  list.SetOnChange([&](TzvWideStrings*) { ++changed; });
  list.Add(u"a");
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  // Updates nest. The outermost BeginUpdate raises the changing event and the matching outermost
  // EndUpdate raises the changed event; the Add, the Delete and the inner EndUpdate in between
  // stay silent.
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add(u"b");
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(changed, 1);
  list.EndUpdate();
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  list.SetText(u"x\ny\nz"); // one update
  EXPECT_EQ(changed, 3);
}

TEST(WideStringList, LoadFromStream) {
  // A byte order mark decides the encoding and overrides the code page; FE FF means the bytes of
  // each unit are swapped. Forced Unicode without a mark is read low byte first, and a leftover
  // odd byte is dropped. The bytes 28 20 are U+2028, which separates the items. Explicit lengths
  // keep the embedded zero bytes.
  struct Case {
    const char* name;
    std::string bytes;
    bool forceUnicode;
    uint32_t codePage;
    std::vector<TzvWideString> items;
  } cases[] = {
      {"FF FE",
       std::string("\xFF\xFE"
                   "a\0(\x20"
                   "b\0",
                   8),
       false,
       1251,
       {u"a", u"b"}},
      {"FE FF", std::string("\xFE\xFF\0a\x20(\0b", 8), false, 1251, {u"a", u"b"}},
      {"forced", std::string("a\0\n\0\xE9\0", 6), true, 1251, {u"a", u"\u00E9"}},
      {"forced, odd length", std::string("a\0b", 3), true, 1251, {u"a"}},
      {"code page", "\xCF\r\nx", false, 1251, {u"\u041F", u"x"}},
      {"BOM only", "\xFF\xFE", false, 1251, {}},
      {"empty", "", false, 1251, {}},
  };
  for (const Case& c : cases) {
    TzvWideStringList list;
    // Loading must replace this item, even when the stream holds nothing or only a mark.
    list.Add(u"old");
    LoadBytes(list, c.bytes, c.forceUnicode, c.codePage);
    EXPECT_EQ(Items(list), c.items) << c.name;
  }
  // 65535 is the process default, which follows the thread's ANSI code page (set here, so that the machine's locale
  // plays no part).
  std::thread([] {
    TzvWideStringList list;
    ASSERT_TRUE(zvSetThreadLocale(0x0409));
    LoadBytes(list, "\xE9", false, zvWideStringsDefaultCodePage);
    EXPECT_EQ(Items(list), (std::vector<TzvWideString>{u"\u00E9"}));
    // The default code page is looked up at each load: the same list now reads by the new locale.
    ASSERT_TRUE(zvSetThreadLocale(0x0419));
    LoadBytes(list, "\xCF", false, zvWideStringsDefaultCodePage);
    EXPECT_EQ(Items(list), (std::vector<TzvWideString>{u"\u041F"}));
  }).join();
}

TEST(WideStringList, SaveToStream) {
  TzvWideStringList list;
  list.SetText(u"a\n\u041F");
  // The text is "a", U+2028, U+041F. The mark is written for Unicode output only, so asking for it
  // with code page 1251 adds nothing. There the separator becomes "?", and loading those bytes
  // again would give one item instead of two.
  struct Case {
    bool unicode, bom;
    uint32_t codePage;
    TzvBytes bytes;
  } cases[] = {
      {true, true, 0, {0xFF, 0xFE, 'a', 0, 0x28, 0x20, 0x1F, 0x04}},
      {true, false, 0, {'a', 0, 0x28, 0x20, 0x1F, 0x04}},
      {false, true, 1251, {'a', '?', 0xCF}}, // U+2028 has no byte in 1251
      {false, false, 65001, {'a', 0xE2, 0x80, 0xA8, 0xD0, 0x9F}},
  };
  for (const Case& c : cases) {
    TzvMemoryStream stream;
    list.SaveToStream(stream, c.unicode, c.bom, c.codePage);
    EXPECT_EQ(StreamBytes(stream), c.bytes) << c.unicode << c.bom << c.codePage;
  }
}

TEST(WideStringList, FileRoundTrip) {
  TzvTestTempFolder dir("zvWideStringList");
  const TzvString file = dir.FileName(u"list.txt");
  TzvWideStringList list;
  // U+1F600 lies outside the single-byte code pages, so the round trip holds only if the default
  // arguments for saving and loading both keep Unicode.
  list.SetText(u"eins\nzwei \U0001F600");
  list.SaveToFile(file);
  TzvWideStringList loaded;
  loaded.LoadFromFile(file);
  EXPECT_TRUE(loaded.Equals(list));
  EXPECT_THROW(loaded.LoadFromFile(dir.FileName(u"missing.txt")), EzvBaseException);
}

TEST(WideStringList, CollationSortedListIgnoringCase) {
  TzvWideStringList list(zvNew<TzvWideStringCompareStringWComparer>(0x0409u, 1u), nullptr);
  // The text is set before sorting is switched on, so both spellings of apple stay. In a list
  // already sorted, the second would be ignored as a duplicate.
  list.SetText(u"banana\nApple\ncherry\napple");
  list.SetSorted(true);
  // The two spellings are equal to this comparer, so their order is left open and only the rest of
  // the word is checked.
  EXPECT_EQ(list.Get(0).substr(1), u"pple");
  EXPECT_EQ(list.Get(2), u"banana");
  EXPECT_EQ(list.Add(u"BANANA"), 2); // equal ignoring case: ignored
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.IndexOf(u"CHERRY"), 3);
}
