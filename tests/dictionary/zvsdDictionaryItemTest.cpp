/*
 * Exercises what dictionary items share: their place in the parent tree, refusal of changes under
 * a read-only root, custom strings, constraint names, the streamed item part and assignment. Each
 * test gets a fresh root; items created below it draw their IDs from it and report their
 * constraint names to it, so the root shows what an item did. Failures arrive as exceptions, which
 * CodeOf and MessageOf turn into values that can be compared. The stripped flag and the assignment
 * depth live outside the fixture and are looked after in TearDown.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdTestRoot.h"

namespace {

using VT = TzvValueType;

TzvBytes Bytes(std::initializer_list<int> aList) {
  TzvBytes b;
  for (int v : aList)
    b.push_back(static_cast<uint8_t>(v));
  return b;
}

// Gives 0 when the call returns normally. Only EzvBaseException carries a code, so another
// exception passes through and fails the test.
template <class F> TzvResult CodeOf(F&& aCall) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Catches the wider Exception class, so errors without a result code can be examined too. A call
// that does not throw gives an empty text, which holds none of the expected parts.
template <class F> TzvString MessageOf(F&& aCall) {
  try {
    aCall();
  } catch (const Exception& e) {
    return e.Message();
  }
  return TzvString();
}

bool Contains(const TzvString& aText, const char16_t* aPart) {
  return aText.find(aPart) != TzvString::npos;
}

class DictionaryItem : public ::testing::Test {
protected:
  // Runs even after a fatal assertion ended the test early, so the global flag cannot leak into
  // the next test.
  void TearDown() override {
    zvDictInfoStripped = false;
    EXPECT_EQ(zvDictAssignDepth, 0);
  }
  // Being a member, the root outlives the items a test declares as locals, so their destructors
  // can still unregister with it.
  TzvTestRoot root;
};

// ---- tree ----------------------------------------------------------------------------------------------------------

TEST_F(DictionaryItem, ItemsTakeIDsFromTheRootAndRegisterWithTheirParent) {
  auto* a = new TzvTestItem(&root);
  auto* b = new TzvTestItem(a);
  // IDs follow the order of creation from 100 on, whatever the depth: b lies below a and still
  // gets the next number of the root.
  EXPECT_EQ(a->ID(), 100);
  EXPECT_EQ(b->ID(), 101);
  // Only direct children count; b is a grandchild of the root and appears in a's count instead.
  EXPECT_EQ(root.ChildCount(), 1);
  EXPECT_EQ(a->ChildCount(), 1);
  EXPECT_EQ(b->FindDictionaryRoot(), static_cast<IzvDataDictionaryRoot*>(&root));
  EXPECT_EQ(b->GetParentOfType(&TzvTestRoot::zvClassInfo), &root);

  // The cache is switched at the root, and an item two levels down must see both changes.
  root.ActivateCache();
  EXPECT_TRUE(b->CacheActive());
  root.DeactivateCache();
  EXPECT_FALSE(b->CacheActive());
  EXPECT_FALSE(root.RequiresPack());

  // Freed from the bottom up, each item taking itself off its parent's list.
  b->Free();
  EXPECT_EQ(a->ChildCount(), 0);
  a->Free();
  EXPECT_EQ(root.ChildCount(), 0);
}

TEST_F(DictionaryItem, StandAloneItemsHaveNoParentOrRelatedDescriptor) {
  TzvTestItem item(nullptr);
  // With no root to hand out a number, the ID stays 0.
  EXPECT_EQ(item.ID(), 0);
  TzvResult code = CodeOf([&] { item.GetParentOfType(&TzvTestRoot::zvClassInfo); });
  EXPECT_EQ(code, zvrcObjectNotFound);
  EXPECT_TRUE(Contains(MessageOf([&] { item.GetParentOfType(&TzvTestRoot::zvClassInfo); }),
                       u"No Parent of type TzvTestRoot could be found"));
  EXPECT_TRUE(Contains(MessageOf([&] { item.GetRelatedDescriptorOfType(&TzvFilesDescriptor::zvClassInfo); }),
                       u"No related Descriptor of type TzvFilesDescriptor could be found"));
  EXPECT_EQ(CodeOf([&] { item.GetDictionaryRoot(); }), zvrcObjectNotFound);
  item.CheckReadOnly(); // nothing above: nothing to refuse
  // The item itself answers for its own class.
  EXPECT_EQ(item.GetRelatedDescriptorOfType(&TzvDictionaryItem::zvClassInfo), &item);
}

TEST_F(DictionaryItem, ChangesUnderAReadOnlyRootAreRefused) {
  TzvTestItem item(&root);
  root.ReadOnly = true;
  TzvStringList strings;
  strings.Add(u"X=1");
  // The item asks the root above it before it changes anything, so the refused calls leave no
  // custom strings behind.
  EXPECT_EQ(CodeOf([&] { item.SetCustomStrings(&strings); }), zvrcDictionaryReadOnly);
  EXPECT_EQ(CodeOf([&] { item.Clear(true); }), zvrcDictionaryReadOnly);
  EXPECT_FALSE(item.HasCustomStrings());
  root.ReadOnly = false;
  item.SetCustomStrings(&strings);
  EXPECT_EQ(item.CustomStrings().Get(0), u"X=1");
}

TEST_F(DictionaryItem, IterateReferencingVisitsReferencingChildrenAndStops) {
  TzvOtherTestItem target(&root);
  TzvTestItem a(&root), b(&root), unrelated(&root);
  TzvTestItem nested(&a);
  // nested hangs below a and is reached only by a recursive walk; unrelated refers to nothing and
  // must not turn up in either walk.
  a.Refers = b.Refers = nested.Refers = &target;
  std::vector<TzvDictionaryItem*> seen;
  auto collect = [&](TzvDictionaryItem* aItem, void* aCookie) {
    EXPECT_EQ(aCookie, &seen);
    seen.push_back(aItem);
    return TzvIteratorResult::irContinue;
  };
  // The last argument selects recursion. The cookie is handed to the callback unchanged, which
  // collect checks on each visit.
  EXPECT_EQ(root.IterateReferencing(collect, &seen, &target, false), TzvIteratorResult::irContinue);
  EXPECT_EQ(seen.size(), 2u); // a and b, not the nested one
  seen.clear();
  root.IterateReferencing(collect, &seen, &target, true);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), &nested), seen.end());

  int calls = 0;
  auto stop = [&](TzvDictionaryItem*, void*) {
    ++calls;
    return TzvIteratorResult::irStop;
  };
  // Three items match, but irStop ends the walk at the first and is passed on to the caller, out
  // of the recursion as well.
  EXPECT_EQ(root.IterateReferencing(stop, nullptr, &target, true), TzvIteratorResult::irStop);
  EXPECT_EQ(calls, 1);
}

// ---- custom strings and constraint names ---------------------------------------------------------------------------

TEST_F(DictionaryItem, CheckForBuildKeepsTheLastOfEachNameAndDropsBlankLines) {
  TzvTestItem item(&root);
  for (const char16_t* s : {u"A=1", u"B=2", u"a=3", u"   "})
    item.CustomStrings().Add(s);
  // Without the build flag the check leaves the list as it is, duplicates and blank line included.
  item.CheckValid(false);
  EXPECT_EQ(item.CustomStrings().Count(), 4);
  // Names are compared ignoring case, so a=3 displaces A=1. It keeps its own position, which
  // leaves B=2 first and a=3 second.
  item.CheckValid(true);
  ASSERT_EQ(item.CustomStrings().Count(), 2);
  EXPECT_EQ(item.CustomStrings().Get(0), u"B=2");
  EXPECT_EQ(item.CustomStrings().Get(1), u"a=3");
}

TEST_F(DictionaryItem, ConstraintNamesAreRegisteredWithTheTable) {
  TzvTestItem item(&root);
  item.SetConstraintName(u"CN1");
  EXPECT_EQ(root.Names, std::vector<TzvString>{u"CN1"});
  // A rename replaces the entry: the table must not hold CN1 and CN2 at the same time.
  item.SetConstraintName(u"CN2");
  EXPECT_EQ(root.Names, std::vector<TzvString>{u"CN2"});

  // An invalid identifier: 10068 with the reason, the old name stays.
  EXPECT_EQ(CodeOf([&] { item.SetConstraintName(u" Lead"); }), zvrcInvalidName);
  EXPECT_TRUE(Contains(MessageOf([&] { item.SetConstraintName(u"a;b"); }), u"is not a valid character."));
  EXPECT_EQ(item.ConstraintName(), u"CN2");
  // Generated key names are reserved names, and constraint names of their own.
  item.SetConstraintName(u"$SQL$PRIMARYKEY$INDEX#0");
  EXPECT_EQ(root.Names, std::vector<TzvString>{u"$SQL$PRIMARYKEY$INDEX#0"});
  // Back to a plain name, so that the refusal below has a known name to fall back on.
  item.SetConstraintName(u"CN2");
  // The table refuses the new name: the old one stays registered.
  root.RefuseName = u"CN3";
  // The name counts in two places, the item and the table's list, and a refusal must leave both at
  // CN2.
  EXPECT_EQ(CodeOf([&] { item.SetConstraintName(u"CN3"); }), zvrcNameNotUnique);
  EXPECT_EQ(item.ConstraintName(), u"CN2");
  EXPECT_EQ(root.Names, std::vector<TzvString>{u"CN2"});

  // An empty name only removes the registration; nothing is registered in its place.
  item.SetConstraintName(u"");
  EXPECT_TRUE(root.Names.empty());
  item.SetConstraintName(u"CN4");
}

TEST_F(DictionaryItem, DestroyingAnItemUnregistersItsConstraintName) {
  auto* item = new TzvTestItem(&root);
  item->SetConstraintName(u"Gone");
  item->Free();
  EXPECT_TRUE(root.Names.empty());
}

// ---- item part of the stream ---------------------------------------------------------------------------------------

TEST_F(DictionaryItem, ItemPartGoldenBytesPerClientVersion) {
  TzvOtherTestItem item(&root);
  item.CustomStrings().Add(u"A=1");
  item.SetConstraintName(u"CN");
  // 19999 is the last client version that gets layout 1: the version, then the strings as a list
  // closed by vaNull. From 20000 on layout 3 adds the ID, 100 for the first item under this root,
  // and the constraint name. A string is a length byte followed by its characters.
  EXPECT_EQ(zvTestWrite([&](TzvWriter& w) { item.SaveToWriter(w, 19999); }),
            Bytes({int(VT::vaInt8), 1, int(VT::vaList), int(VT::vaString), 3, 'A', '=', '1', int(VT::vaNull)}));
  EXPECT_EQ(zvTestWrite([&](TzvWriter& w) { item.SaveToWriter(w, 20000); }),
            Bytes({int(VT::vaInt8), 3, int(VT::vaList), int(VT::vaString), 3, 'A', '=', '1', int(VT::vaNull),
                   int(VT::vaInt8), 100, int(VT::vaString), 2, 'C', 'N'}));
}

TEST_F(DictionaryItem, ReadingVersionsOfTheItemPart) {
  // source is created first and gets ID 100, target gets 101; the checks below use this to tell a
  // kept ID from one that was read.
  TzvOtherTestItem source(&root), target(&root);
  source.CustomStrings().Add(u"K=V");
  source.SetConstraintName(u"Src");
  // Version 1: no ID, no constraint name; the reader keeps the ID it got at creation.
  TzvBytes v1 = zvTestWrite([&](TzvWriter& w) { source.SaveToWriter(w, 19999); });
  zvTestRead(v1, [&](TzvReader& r) { target.LoadFromReader(r); });
  EXPECT_EQ(target.ID(), 101);
  EXPECT_EQ(target.ConstraintName(), u"");
  EXPECT_EQ(target.CustomStrings().Get(0), u"K=V");

  TzvBytes v3 = zvTestWrite([&](TzvWriter& w) { source.SaveToWriter(w, zvcZorvaneVersion); });
  zvTestRead(v3, [&](TzvReader& r) { target.LoadFromReader(r); });
  EXPECT_EQ(target.ID(), 100);
  EXPECT_EQ(target.ConstraintName(), u"Src");

  // While an assignment reads, a stored ID is dropped.
  target.SetID(555);
  {
    // The guard raises the depth only until the block ends. The stream holds ID 100, yet the 555
    // set above has to survive.
    TzvDictAssignDepthGuard depth;
    zvTestRead(v3, [&](TzvReader& r) { target.LoadFromReader(r); });
  }
  EXPECT_EQ(target.ID(), 555);

  // An empty list leaves no custom strings.
  zvTestRead(Bytes({int(VT::vaInt8), 1, int(VT::vaList), int(VT::vaNull)}),
             [&](TzvReader& r) { target.LoadFromReader(r); });
  EXPECT_FALSE(target.HasCustomStrings());

  // 0 and 4 lie just outside the written versions 1 and 3. Masking turns -1 into the byte 255,
  // which a signed 8-bit value reads as -1 again.
  for (int version : {0, 4, -1}) {
    TzvBytes bad = Bytes({int(VT::vaInt8), version & 0xFF, int(VT::vaList), int(VT::vaNull)});
    EXPECT_EQ(CodeOf([&] { zvTestRead(bad, [&](TzvReader& r) { target.LoadFromReader(r); }); }), zvrcIncompatibleStream)
        << version;
  }
}

TEST_F(DictionaryItem, MissingInformationMarksOnlyAStrippedRoot) {
  // Saves the item and reads back only the version and the string list; the ID and constraint name
  // behind them stay unread.
  auto written = [](TzvDictionaryItem& aItem) {
    TzvStringList list;
    zvTestRead(zvTestWrite([&](TzvWriter& w) { aItem.SaveToWriter(w, zvcZorvaneVersion); }), [&](TzvReader& r) {
      r.ReadInteger();
      r.ReadStrings(list);
    });
    return list.Text();
  };
  TzvOtherTestItem child(&root);
  root.CustomStrings().Add(u"X=1");
  EXPECT_EQ(written(root), u"X=1\r\n");
  zvDictInfoStripped = true;
  // The marker goes into the stream only, not into the root's own strings. Otherwise the later
  // save would show it twice.
  EXPECT_EQ(written(root), u"X=1\r\n$MissingInformation=True\r\n");
  EXPECT_EQ(written(child), u""); // only the root
  // An entry with an empty value does not count as set, so the marker is still added after it.
  root.CustomStrings().Add(u"$MissingInformation=");
  EXPECT_EQ(written(root), u"X=1\r\n$MissingInformation=\r\n$MissingInformation=True\r\n");
  root.CustomStrings().Clear();
  // An entry with a value suppresses the marker, whatever the value and the case of the name.
  root.CustomStrings().Add(u"$missinginformation=No");
  EXPECT_EQ(written(root), u"$missinginformation=No\r\n");
}

// ---- assignment ----------------------------------------------------------------------------------------------------

TEST_F(DictionaryItem, AssignCopiesContentButNotTheID) {
  TzvTestItem source(&root), target(&root);
  source.Content = 42;
  source.CustomStrings().Add(u"Note=copied");
  source.SetConstraintName(u"C1");
  target.Assign(&source);
  EXPECT_EQ(target.Content, 42);
  EXPECT_EQ(target.CustomStrings().Get(0), u"Note=copied");
  EXPECT_EQ(target.ConstraintName(), u"C1");
  EXPECT_EQ(target.ID(), 101);
  // Equality ignores the ID: source has 100 and target 101.
  EXPECT_TRUE(target.IsEqual(&source));

  TzvOtherTestItem other(&root);
  // Both classes are dictionary items, but assignment needs matching classes, and the message
  // names both.
  EXPECT_TRUE(
      Contains(MessageOf([&] { target.Assign(&other); }), u"Cannot assign a TzvOtherTestItem to a TzvTestItem"));
  EXPECT_THROW(target.Assign(nullptr), EConvertError);
  EXPECT_FALSE(target.IsEqual(&other));
  EXPECT_TRUE(TzvDictionaryItem::CheckEqual(nullptr, nullptr));
  EXPECT_FALSE(TzvDictionaryItem::CheckEqual(&target, nullptr));

  // A failing read leaves the thread's assignment depth at 0 (checked in TearDown).
  source.Content = -1;
  // Assign copies by way of the stream form, so content that the reader rejects surfaces here as a
  // read error.
  EXPECT_THROW(target.Assign(&source), EReadError);
}

} // namespace
