/*
 * Google Test cases that pin down the contract of the string lists: entry order, index errors,
 * duplicates, comparison rules, text forms, change events and object ownership. Each test builds
 * its own lists, drives them through a fixed series of calls and compares the whole content after
 * key steps, so later expectations depend on the edits above them. The helpers in the unnamed
 * namespace turn a list into a vector, turn a raised list error into its message, and supply
 * objects that are either mere markers or count their own destruction.
 */
#include "zvllStringList.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Adds one to the caller's counter when destroyed, so a double free or a leak shows up as a wrong
// total. The counter is held by reference and must outlive the object.
class TCountedObject : public TzvObject {
public:
  explicit TCountedObject(int& aCounter) : fCounter(aCounter) {}
  ~TCountedObject() override { ++fCounter; }

private:
  int& fCounter;
};

// Makes a recognisable pointer out of a number. It points at no object, so it may be stored and
// compared but not dereferenced, and it must not go into a list that owns its objects, which would
// delete it.
TzvObject* Tag(intptr_t v) {
  return reinterpret_cast<TzvObject*>(v);
}

std::vector<TzvString> Lines(const TzvStringList& list) {
  std::vector<TzvString> result;
  for (int32_t i = 0; i < list.Count(); ++i)
    result.push_back(list.Get(i));
  return result;
}

// Runs f and returns the message of the EStringListError it raises. If nothing is raised the
// marker text comes back, which makes the caller's comparison fail visibly; an exception of
// another type passes through.
template <class F> TzvString StringListError(F&& f) {
  try {
    f();
  } catch (const EStringListError& e) {
    return e.Message();
  }
  return u"<no EStringListError>";
}

} // namespace

TEST(StringList, UnsortedListKeepsEntryOrderWithObjects) {
  TzvStringList list;
  EXPECT_FALSE(list.Sorted());
  EXPECT_FALSE(list.CaseSensitive());
  EXPECT_EQ(list.Duplicates(), TzvDuplicates::dupIgnore);

  // The steps give b; b,a; c,b,a; c,b,a,b. Inserting at 3, which equals the count, appends. The
  // second b stays despite dupIgnore, because the list is unsorted.
  list.Add(u"b");
  list.AddObject(u"a", Tag(1));
  list.Insert(0, u"c");
  list.InsertObject(3, u"b", Tag(2));
  EXPECT_EQ(Lines(list), (std::vector<TzvString>{u"c", u"b", u"a", u"b"}));
  EXPECT_EQ(list.IndexOf(u"B"), 1) << "case-insensitive by default; first match";
  EXPECT_EQ(list.IndexOf(u"x"), -1);
  EXPECT_EQ(list.IndexOfObject(Tag(2)), 3);

  // Exchange gives a,b,c,b and Move then takes the last b to the front. Its tag 2 tells it apart
  // from the other b.
  list.Exchange(0, 2);
  list.Move(3, 0);
  EXPECT_EQ(Lines(list), (std::vector<TzvString>{u"b", u"a", u"b", u"c"}));
  EXPECT_EQ(list.Objects(0), Tag(2)) << "objects move with their lines";
  EXPECT_EQ(list.Objects(1), Tag(1));

  list.Put(1, u"z");
  list.PutObject(1, Tag(3));
  list.Delete(0);
  EXPECT_EQ(Lines(list), (std::vector<TzvString>{u"z", u"b", u"c"}));
  EXPECT_EQ(list.GetObject(0), Tag(3));

  list.Sort();
  EXPECT_EQ(Lines(list), (std::vector<TzvString>{u"b", u"c", u"z"}));
  EXPECT_EQ(list.Objects(2), Tag(3));

  // Swapping a and b in the comparison turns the ascending order into a descending one.
  list.CustomSort([](TzvStringList* l, int32_t a, int32_t b) { return l->CompareStrings(l->Get(b), l->Get(a)); });
  EXPECT_EQ(Lines(list), (std::vector<TzvString>{u"z", u"c", u"b"}));
}

TEST(StringList, IndexErrorsAndSortedListRestrictions) {
  TzvStringList list;
  list.Add(u"a");
  list.Add(u"c");
  struct Case {
    const char* what;
    std::function<void()> op;
    TzvString message;
  };
  // Two entries make 0 and 1 the valid indexes. Insert also accepts 2, the append position, so its
  // first bad index is 3.
  const TzvString bounds2 = u"List index out of bounds (2)";
  const TzvString sortedOnly = u"Operation not allowed on sorted list";
  const std::vector<Case> unsortedCases = {
      {"get", [&] { list.Get(2); }, bounds2},
      {"get -1", [&] { list.Get(-1); }, u"List index out of bounds (-1)"},
      {"objects", [&] { list.Objects(2); }, bounds2},
      {"put", [&] { list.Put(2, u"x"); }, bounds2},
      {"delete", [&] { list.Delete(2); }, bounds2},
      {"insert", [&] { list.Insert(3, u"x"); }, u"List index out of bounds (3)"},
      {"exchange", [&] { list.Exchange(0, 2); }, bounds2},
      {"move", [&] { list.Move(0, 2); }, bounds2},
      {"names", [&] { list.Names(2); }, bounds2},
  };
  for (const auto& c : unsortedCases)
    EXPECT_EQ(StringListError(c.op), c.message) << c.what;

  // The indexes below are all valid, so only the sorted state can cause the refusal.
  list.SetSorted(true);
  const std::vector<Case> sortedCases = {
      {"insert", [&] { list.Insert(0, u"b"); }, sortedOnly},
      {"put", [&] { list.Put(0, u"z"); }, sortedOnly},
      {"move", [&] { list.Move(0, 1); }, sortedOnly},
  };
  for (const auto& c : sortedCases)
    EXPECT_EQ(StringListError(c.op), c.message) << c.what;
  EXPECT_EQ(Lines(list), (std::vector<TzvString>{u"a", u"c"})) << "a refused operation loses nothing";
}

TEST(StringList, SortedAddFollowsTheDuplicatesRule) {
  struct Case {
    TzvDuplicates dups;
    int32_t expectedIndex; // -1: raises
    int32_t expectedCount;
  };
  // Every list holds a,m,z before M arrives, which equals m when case is ignored. dupIgnore
  // returns index 1 of the existing line, dupAccept puts M in front of m, and dupError leaves the
  // three lines as they were.
  const Case cases[] = {
      {TzvDuplicates::dupIgnore, 1, 3},
      {TzvDuplicates::dupAccept, 1, 4},
      {TzvDuplicates::dupError, -1, 3},
  };
  for (const auto& c : cases) {
    TzvStringList list;
    list.SetSorted(true);
    list.SetDuplicates(c.dups);
    list.AddObject(u"m", Tag(1));
    list.Add(u"z");
    list.Add(u"a");
    if (c.expectedIndex < 0) {
      EXPECT_EQ(StringListError([&] { list.AddObject(u"M", Tag(2)); }), u"String list does not allow duplicates");
    } else {
      EXPECT_EQ(list.AddObject(u"M", Tag(2)), c.expectedIndex);
    }
    EXPECT_EQ(list.Count(), c.expectedCount);
    // Tag 2 at index 1 shows that an accepted duplicate goes before its equal; otherwise the old
    // object is still there.
    EXPECT_EQ(list.Objects(1), c.dups == TzvDuplicates::dupAccept ? Tag(2) : Tag(1));
    int32_t index = -1;
    EXPECT_TRUE(list.Find(u"m", index));
    EXPECT_EQ(index, 1) << "Find answers the first equal line";
    // A miss still sets index. n belongs just before z, which is 2 in a list of three and 3 in a
    // list of four.
    EXPECT_FALSE(list.Find(u"n", index));
    EXPECT_EQ(index, c.expectedCount - 1) << "insertion point";
  }
}

TEST(StringList, OrdinalComparisonAndCaseSensitivity) {
  EXPECT_LT(zvCompareStrOrdinal(u"B", u"a"), 0) << "code units, not the alphabet";
  EXPECT_GT(zvCompareTextOrdinal(u"B", u"a"), 0);
  EXPECT_EQ(zvCompareTextOrdinal(u"Table_1", u"tABLE_1"), 0);
  EXPECT_LT(zvCompareTextOrdinal(u"ab", u"ABC"), 0) << "a prefix sorts first";
  EXPECT_NE(zvCompareTextOrdinal(u"\u00e9", u"\u00c9"), 0) << "only a..z fold";
  // Compared as signed 16-bit values, 0xFFFF would be -1 and sort first.
  EXPECT_GT(zvCompareStrOrdinal(u"\uffff", u"\u0100"), 0) << "unsigned code units";
  EXPECT_GT(zvCompareTextOrdinal(u"_", u"a"), 0) << "letters fold to upper case, so '_' (0x5F) sorts after them";

  TzvStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TzvDuplicates::dupAccept);
  for (const char16_t* s : {u"b", u"B", u"a", u"C"})
    list.Add(s);
  // With case ignored the order is a, the two b lines, then C, so c is found at 3.
  EXPECT_EQ(list.IndexOf(u"c"), 3);
  list.SetCaseSensitive(true);
  EXPECT_EQ(Lines(list), (std::vector<TzvString>{u"B", u"C", u"a", u"b"})) << "re-sorted under the new rule";
  EXPECT_EQ(list.IndexOf(u"c"), -1);
  EXPECT_EQ(list.IndexOf(u"C"), 1);

  // A comparer replaces the ordinal rule (here: reverse order, case ignored by the comparer's own choice).
  list.SetComparer([](const TzvString& a, const TzvString& b, bool) { return -zvCompareTextOrdinal(a, b); });
  // Both b lines are equal to the comparer, so only the outer lines and the first match at 1 are
  // checked.
  EXPECT_EQ(list.Get(0).size(), 1u);
  EXPECT_EQ(zvCompareTextOrdinal(list.Get(0), u"C"), 0);
  EXPECT_EQ(zvCompareTextOrdinal(list.Get(3), u"a"), 0);
  int32_t index;
  EXPECT_TRUE(list.Find(u"B", index));
  EXPECT_EQ(index, 1);
}

TEST(StringList, NameValueAccess) {
  TzvStringList list;
  list.SetText(u"Host=db1\r\nport=5000\r\nplain\r\n=orphan\r\nPath=a=b\r\n");
  EXPECT_EQ(list.Names(0), u"Host");
  EXPECT_EQ(list.Names(2), u"") << "no separator";
  EXPECT_EQ(list.Names(3), u"");
  EXPECT_EQ(list.ValueFromIndex(2), u"");
  EXPECT_EQ(list.ValueFromIndex(4), u"a=b") << "split at the first separator";
  EXPECT_EQ(list.Values(u"HOST"), u"db1") << "names compare by the list's rule";
  EXPECT_EQ(list.Values(u"missing"), u"");
  EXPECT_EQ(list.IndexOfName(u"Port"), 1);
  EXPECT_EQ(list.IndexOfName(u"plain"), -1);

  // The stored line was port=5000; the rewritten line takes the spelling of the name passed in.
  list.SetValues(u"Port", u"6000");
  EXPECT_EQ(list.Get(1), u"Port=6000");
  // An unknown name is appended as a new line, the sixth here.
  list.SetValues(u"User", u"admin");
  EXPECT_EQ(list.Get(5), u"User=admin");
  list.SetValues(u"host", u"");
  EXPECT_EQ(list.IndexOfName(u"Host"), -1) << "an empty value deletes the line";
  EXPECT_EQ(list.Count(), 5);

  list.SetNameValueSeparator(u':');
  list.Add(u"k:v");
  EXPECT_EQ(list.Values(u"K"), u"v");

  // On a sorted list a changed value moves its line to its place and keeps the line's object.
  TzvStringList sorted;
  sorted.SetSorted(true);
  sorted.AddObject(u"b=1", Tag(7));
  sorted.Add(u"c=1");
  // Put is refused on a sorted list, but SetValues is allowed because it keeps the order itself.
  sorted.SetValues(u"b", u"9");
  EXPECT_EQ(Lines(sorted), (std::vector<TzvString>{u"b=9", u"c=1"}));
  EXPECT_EQ(sorted.Objects(0), Tag(7));
  sorted.SetValues(u"a", u"5");
  EXPECT_EQ(sorted.Get(0), u"a=5");
  // Another line with the same name already holds the new text: the duplicates rule decides before anything is
  // taken out.
  sorted.SetDuplicates(TzvDuplicates::dupAccept);
  sorted.Add(u"c=2");
  sorted.SetDuplicates(TzvDuplicates::dupError);
  // The name c matches c=1 first, and its new text c=2 already stands at index 3. The check below
  // finds c=1 still in place.
  EXPECT_EQ(StringListError([&] { sorted.SetValues(u"c", u"2"); }), u"String list does not allow duplicates");
  EXPECT_EQ(Lines(sorted), (std::vector<TzvString>{u"a=5", u"b=9", u"c=1", u"c=2"}));
}

TEST(StringList, TextAndCommaText) {
  TzvStringList list;
  struct TextCase {
    TzvString text;
    std::vector<TzvString> lines;
  };
  // CR LF, a lone CR and a lone LF each end one line, so LF CR counts as two ends. A final line
  // end does not open a further empty line.
  const std::vector<TextCase> textCases = {
      {u"", {}},
      {u"a", {u"a"}},
      {u"a\r\nb\r\n", {u"a", u"b"}},
      {u"a\nb\rc\r\n\r\nd", {u"a", u"b", u"c", u"", u"d"}},
      {u"\r\n", {u""}},
      {u"\n\r", {u"", u""}},
  };
  for (const auto& c : textCases) {
    list.SetText(c.text);
    EXPECT_EQ(Lines(list), c.lines) << zvStringToUtf8(c.text);
  }
  list.SetText(u"a\nb");
  EXPECT_EQ(list.Text(), u"a\r\nb\r\n") << "every line followed by CR LF";

  struct CommaCase {
    TzvString text;
    std::vector<TzvString> lines;
    TzvString back;
  };
  // The back column is the normal form written after reading. Blanks outside quotes separate like
  // commas, a doubled quote stands for one, and an unclosed quote runs to the end. A single empty
  // line is written as a pair of quotes, which keeps it distinct from an empty list.
  const std::vector<CommaCase> commaCases = {
      {u"a,b,c", {u"a", u"b", u"c"}, u"a,b,c"},
      {u"  a , b ", {u"a", u"b"}, u"a,b"},
      {u"\"x y\",\"say \"\"hi\"\"\",z", {u"x y", u"say \"hi\"", u"z"}, u"\"x y\",\"say \"\"hi\"\"\",z"},
      {u"a b", {u"a", u"b"}, u"a,b"},
      {u"a,,b", {u"a", u"", u"b"}, u"a,,b"},
      {u"a,", {u"a", u""}, u"a,"},
      {u",a", {u"", u"a"}, u",a"},
      {u"\"\"", {u""}, u"\"\""},
      {u"\"open", {u"open"}, u"open"},
      {u"", {}, u""},
  };
  for (const auto& c : commaCases) {
    list.SetCommaText(c.text);
    EXPECT_EQ(Lines(list), c.lines) << zvStringToUtf8(c.text);
    EXPECT_EQ(list.CommaText(), c.back) << zvStringToUtf8(c.text);
  }
}

TEST(StringList, UpdateBracketsCollapseChangeEvents) {
  TzvStringList list;
  int changing = 0;
  int changed = 0;
  list.OnChanging = [&](TzvStringList* sender) {
    EXPECT_EQ(sender, &list);
    ++changing;
  };
  list.OnChange = [&](TzvStringList*) { ++changed; };

  list.Add(u"a");
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);

  // Two edits inside nested brackets raise each counter just once, from 1 to 2.
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add(u"b");
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(changed, 1) << "inner EndUpdate fires nothing";
  list.EndUpdate();
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(list.UpdateCount(), 0);

  list.SetText(u"x\ny\nz");
  EXPECT_EQ(changed, 3) << "SetText is one bracket";
  list.Clear();
  EXPECT_EQ(changed, 4);
  list.Clear();
  EXPECT_EQ(changed, 4) << "clearing an empty list is no change";
}

TEST(StringList, OwnedObjectsAreFreedOnce) {
  // Declared outside the block so that it is still alive when the list's destructor frees the last
  // object.
  int freed = 0;
  {
    // The argument true makes the list the owner of its objects.
    TzvStringList list(true);
    for (int i = 0; i < 5; ++i)
      list.AddObject(u"s", new TCountedObject(freed));
    list.Delete(0);
    EXPECT_EQ(freed, 1);
    list.Move(0, 3);
    list.Exchange(0, 1);
    EXPECT_EQ(freed, 1) << "moving does not free";
    list.Clear();
    EXPECT_EQ(freed, 5);
    list.AddObject(u"t", new TCountedObject(freed));
  }
  EXPECT_EQ(freed, 6) << "the destructor frees what is left";

  TzvFastStringListIC fast;
  TzvObject* kept1 = new TCountedObject(freed);
  TzvObject* kept2 = new TCountedObject(freed);
  fast.AddObject(u"a", kept1);
  fast.AddObject(u"b", kept2);
  fast.Clear(false);
  EXPECT_EQ(freed, 6) << "not owned, not asked";
  // The list left these two alone, so the test frees them, taking the count from 6 to 8.
  // Clear(true) then frees the one new object; the line without an object adds nothing.
  delete kept1;
  delete kept2;
  fast.AddObject(u"a", new TCountedObject(freed));
  fast.Add(u"b");
  fast.Clear(true);
  EXPECT_EQ(freed, 9);
  EXPECT_EQ(fast.Count(), 0);
}

TEST(StringList, FastListsHaveFixedOrdinalRules) {
  auto ic = TzvFastStringListIC::CreateSorted(TzvDuplicates::dupError);
  EXPECT_TRUE(ic->Sorted());
  EXPECT_FALSE(ic->CaseSensitive());
  ic->AddObject(u"Orders", Tag(1));
  ic->AddObject(u"customers", Tag(2));
  EXPECT_EQ(StringListError([&] { ic->Add(u"ORDERS"); }), u"String list does not allow duplicates");
  EXPECT_EQ(ic->IndexOf(u"CUSTOMERS"), 0);
  EXPECT_EQ(ic->Objects(ic->IndexOf(u"orders")), Tag(1));
  ic->SetCaseSensitive(true);
  EXPECT_FALSE(ic->CaseSensitive()) << "the rule is fixed";
  // Had the switch taken effect, orders would no longer match Orders.
  EXPECT_EQ(ic->IndexOf(u"orders"), 1);

  auto cs = TzvFastStringListCS::CreateSorted(TzvDuplicates::dupError);
  EXPECT_TRUE(cs->CaseSensitive());
  // The two lines differ only in case, so dupError lets both in; A (0x41) sorts before a (0x61).
  cs->Add(u"{A1}");
  cs->Add(u"{a1}");
  EXPECT_EQ(cs->Count(), 2);
  EXPECT_EQ(cs->IndexOf(u"{a1}"), 1);
  cs->SetCaseSensitive(false);
  EXPECT_EQ(cs->IndexOf(u"{A1}"), 0);

  TzvFastStringList plain(TzvDuplicates::dupIgnore);
  EXPECT_TRUE(plain.Sorted());
  plain.Add(u"x");
  EXPECT_EQ(plain.Add(u"X"), 0);
  EXPECT_EQ(plain.Count(), 1);
  // Once case counts, X is no longer a duplicate of x and sorts before it.
  plain.SetCaseSensitive(true);
  plain.Add(u"X");
  EXPECT_EQ(Lines(plain), (std::vector<TzvString>{u"X", u"x"}));
}

TEST(StringList, AssignCopiesEntriesAndRulesThenSortsByTheTargetsOwnRule) {
  // The source ends up as a, B, b with tags 1, 3, 2, since B is put in front of its equal b.
  TzvFastStringListIC source(TzvDuplicates::dupAccept);
  source.AddObject(u"b", Tag(2));
  source.AddObject(u"B", Tag(3));
  source.AddObject(u"a", Tag(1));

  TzvStringList copy;
  copy.Assign(source);
  EXPECT_TRUE(copy.Sorted());
  EXPECT_EQ(copy.Duplicates(), TzvDuplicates::dupAccept);
  EXPECT_EQ(Lines(copy), Lines(source));
  EXPECT_EQ(copy.Objects(0), Tag(1));

  TzvFastStringListCS cs;
  // The target keeps its case-sensitive rule, so the copied lines are re-sorted to B, a, b and the
  // tags travel with them.
  cs.Assign(source);
  EXPECT_TRUE(cs.CaseSensitive());
  EXPECT_EQ(Lines(cs), (std::vector<TzvString>{u"B", u"a", u"b"}));
  EXPECT_EQ(cs.Objects(0), Tag(3));
  int32_t index;
  EXPECT_TRUE(cs.Find(u"b", index));
  EXPECT_EQ(index, 2);

  TzvStringList target;
  target.Add(u"old");
  target.AddStrings(source);
  EXPECT_EQ(target.Count(), 4);
  // The number of lines to add has to be fixed beforehand; a loop that re-read the growing count
  // would not end.
  target.AddStrings(target);
  EXPECT_EQ(target.Count(), 8) << "adding a list to itself adds what it held";
}
