/*
 * Tests the index lists of a table: how the default index follows changes, what subscribers are
 * told, which changes are refused, how an index is found by its key fields, and how lists are
 * copied and streamed. Most tests work on the table's own main list through main(), filling it
 * with Add and reading it back with Names. Others build separate lists on the same table, so that
 * a loaded or changed list can be compared without touching the main one. The refusal tests check
 * the error code and, mostly, that the list is still as it was.
 */
#include <gtest/gtest.h>

#include <functional>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFilterEngine.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyTestTable.h"

namespace {

using TCalls = std::vector<std::string>;

class IndicesDescriptor : public ::testing::Test {
protected:
  void SetUp() override {
    // Idx becomes file 1 next to the table's own file 0, so 2 is the first invalid file number.
    table.Files->AddFile(u"Idx");
    // The fields get the numbers 0 to 3, matching their names, and the key field lists below use
    // these numbers.
    for (const char16_t* name : {u"F0", u"F1", u"F2", u"F3"})
      table.Field(name, TzvFieldType::zvtInt32, 0, true);
  }
  // An index with a composite key on aFields.
  TzvIndexDescriptor* Add(TzvBaseIndicesDescriptor* aList, const TzvString& aName, std::vector<int32_t> aFields = {0},
                          TzvIndexDups aDups = TzvIndexDups::idNone) {
    // The index joins the list with an empty key and receives its fields afterwards, so
    // subscribers hear of it before the key is filled.
    TzvIndexDescriptor* index = aList->AddIndex(aName, 0, aDups);
    for (int32_t f : aFields)
      static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(f);
    return index;
  }
  std::vector<TzvString> Names(TzvBaseIndicesDescriptor* aList) {
    std::vector<TzvString> result;
    for (int32_t i = 0; i < aList->IndexCount(); ++i) {
      result.push_back(aList->IndexDescriptor(i)->Name());
      // Each index must know its own position, so every use of Names also checks the renumbering
      // after inserts, moves and removals. EXPECT is used because ASSERT cannot return from a
      // function with a result.
      EXPECT_EQ(aList->IndexDescriptor(i)->Number(), i);
    }
    return result;
  }
  TzvKeyTestTable table;
  TzvMainIndicesDescriptor* main() { return table.Indices; }
};

// ---- the default index ---------------------------------------------------------------------------------------------

TEST_F(IndicesDescriptor, DefaultIndexStaysOnItsIndex) {
  struct Case {
    const char* what;
    int32_t count, defaultIndex;
    std::function<void(TzvMainIndicesDescriptor*)> change;
    int32_t expected;
  };
  const Case cases[] = {
      {"remove before", 3, 2, [](auto* l) { l->RemoveIndex(0); }, 1},
      {"remove the default", 3, 2, [](auto* l) { l->RemoveIndex(2); }, 0},
      {"remove after", 3, 1, [](auto* l) { l->RemoveIndex(2); }, 1},
      {"move the default", 3, 0, [](auto* l) { l->MoveIndex(0, 2); }, 2},
      {"move across the default", 3, 1, [](auto* l) { l->MoveIndex(2, 0); }, 2},
      {"move from before to after", 3, 1, [](auto* l) { l->MoveIndex(0, 2); }, 0},
      {"insert before", 2, 0, [](auto* l) { l->InsertIndexAt(0, u"New", 0, false); }, 1},
      {"insert at the end", 2, 1, [](auto* l) { l->InsertIndexAt(2, u"New", 0, false); }, 1},
      {"first index", 0, -1, [](auto* l) { l->AddIndex(u"New", 0, false); }, 0},
      {"last index removed", 1, 0, [](auto* l) { l->RemoveIndex(0); }, -1},
  };
  for (const Case& c : cases) {
    // A new list for each case keeps one change from influencing the next.
    TzvMainIndicesDescriptor list(&table, u"Indices");
    for (int32_t i = 0; i < c.count; ++i)
      list.AddIndex(TzvString(1, static_cast<char16_t>(u'A' + i)), 0, false);
    // For the empty case this passes -1, the value an empty list reports anyway.
    list.SetDefaultIndex(c.defaultIndex);
    c.change(&list);
    EXPECT_EQ(list.DefaultIndex(), c.expected) << c.what;
  }
}

TEST_F(IndicesDescriptor, DefaultIndexSetter) {
  // On an empty list any number is accepted and the default reads as -1; the range is checked only
  // once there are indices.
  main()->SetDefaultIndex(3);
  EXPECT_EQ(main()->DefaultIndex(), -1);
  Add(main(), u"A");
  Add(main(), u"B");
  // With indices present, a negative number selects the first one instead of raising.
  main()->SetDefaultIndex(-5);
  EXPECT_EQ(main()->DefaultIndex(), 0);
  main()->SetDefaultIndex(1);
  // Two indices allow 0 and 1. The refused call must keep the earlier choice of 1.
  ZV_EXPECT_RAISES(main()->SetDefaultIndex(2), zvrcInvalidDescriptorNumber, u"Invalid default index number: 2");
  EXPECT_EQ(main()->DefaultIndex(), 1);
}

// ---- announcements -------------------------------------------------------------------------------------------------

TEST_F(IndicesDescriptor, ChangesAreAnnouncedAroundTheChange) {
  TzvIndexNotifyItem subscriber(&table);
  Add(main(), u"A");
  // Appending through AddIndex is announced only afterwards, unlike InsertIndexAt below, which
  // also announces the change beforehand.
  EXPECT_EQ(subscriber.Calls, (TCalls{"after -1,0"}));
  subscriber.Calls.clear();
  main()->InsertIndexAt(1, u"B", 0, TzvIndexDups::idNone);
  EXPECT_EQ(subscriber.Calls, (TCalls{"before -1,1", "after -1,1"}));
  subscriber.Calls.clear();
  main()->InsertIndexAt(0, u"C", 0, TzvIndexDups::idNone);
  // Inserting in front appends first and then moves into place: the new index is reported at 2,
  // the end of the list, and then at its final position 0.
  EXPECT_EQ(subscriber.Calls, (TCalls{"before -1,0", "after -1,2", "after -1,0"}));
  EXPECT_EQ(Names(main()), (std::vector<TzvString>{u"C", u"A", u"B"}));
  subscriber.Calls.clear();
  // C, A, B becomes A, B, C, and the removal of index 1 then takes out B.
  main()->MoveIndex(0, 2);
  main()->RemoveIndex(1);
  EXPECT_EQ(subscriber.Calls, (TCalls{"before 0,2", "after 0,2", "before 1,-1", "after 1,-1"}));
  EXPECT_EQ(Names(main()), (std::vector<TzvString>{u"A", u"C"}));
  subscriber.Calls.clear();
  main()->Clear(true);
  // Clear announces all removals, from the last index to the first, before the first one is
  // reported as done.
  EXPECT_EQ(subscriber.Calls, (TCalls{"before 1,-1", "before 0,-1", "after 1,-1", "after 0,-1"}));
  EXPECT_EQ(main()->IndexCount(), 0);
  EXPECT_EQ(main()->DefaultIndex(), -1);
  // Clearing the list removes the indices but not the subscription.
  EXPECT_EQ(main()->IndexChangeNotifyCount(), 1);
}

// ---- list operations -----------------------------------------------------------------------------------------------

TEST_F(IndicesDescriptor, RefusalsLeaveTheListUnchanged) {
  TzvIndexNotifyItem subscriber(&table);
  Add(main(), u"Alpha");
  // Drops the announcement of Alpha, so that the check for no calls covers only the refused
  // changes.
  subscriber.Calls.clear();
  // Names are compared without regard to case, here and in the lookups further down.
  ZV_EXPECT_RAISES(main()->AddIndex(u"ALPHA", 0, false), zvrcIndexExists, u"Duplicated index name: ALPHA");
  ZV_EXPECT_RAISES(main()->AddIndex(u"Bad;", 0, false), zvrcInvalidIndexName, u"Invalid index name.");
  ZV_EXPECT_RAISES(main()->AddIndex(u"Beta", 2, false), zvrcInvalidDescriptorNumber, u"Invalid file number: 2");
  // With one index the valid insert positions are 0 and 1, the latter being the end.
  ZV_EXPECT_RAISES(main()->InsertIndexAt(2, u"Beta", 0, false), zvrcInvalidDescriptorNumber, u"Index out of bounds: 2");
  ZV_EXPECT_RAISES(main()->InsertIndexAt(0, u"alpha", 0, false), zvrcIndexExists, u"Duplicated index name: alpha");
  ZV_EXPECT_RAISES(main()->MoveIndex(3, 0), zvrcInvalidDescriptorNumber, u"Index out of bounds: 3");
  ZV_EXPECT_RAISES(main()->MoveIndex(0, -1), zvrcInvalidDescriptorNumber, u"Index out of bounds: -1");
  // Removing an unknown number or name is silently ignored, with no error and no announcement.
  main()->RemoveIndex(5);
  main()->RemoveIndex(u"Nothing");
  table.ReadOnly = true;
  ZV_EXPECT_RAISES(main()->AddIndex(u"Beta", 0, false), zvrcDictionaryReadOnly, u"The data dictionary is read only");
  ZV_EXPECT_RAISES(main()->RemoveIndex(0), zvrcDictionaryReadOnly, u"read only");
  // Lifted again because the checks below change the list.
  table.ReadOnly = false;
  EXPECT_EQ(Names(main()), (std::vector<TzvString>{u"Alpha"}));
  EXPECT_TRUE(subscriber.Calls.empty());

  // The Boolean form maps true to idAll and false to idNone.
  EXPECT_EQ(main()->AddIndex(u"Beta", 0, true)->Dups(), TzvIndexDups::idAll);
  EXPECT_EQ(main()->AddIndex(u"Gamma", 0, false)->Dups(), TzvIndexDups::idNone);
  EXPECT_EQ(main()->GetIndexFromName(u"gamma"), 2);
  EXPECT_EQ(main()->GetDescriptorFromName(u"BETA"), main()->IndexDescriptor(1));
  main()->RemoveIndex(u"beta");
  EXPECT_EQ(Names(main()), (std::vector<TzvString>{u"Alpha", u"Gamma"}));
}

TEST_F(IndicesDescriptor, CheckValid) {
  ZV_EXPECT_RAISES(main()->CheckValid(false), zvrcInvalidIndexDescriptorArray,
                   u"IndicesDescriptor requires a minimum of one index");
  Add(main(), u"A");
  TzvIndexDescriptor* b = Add(main(), u"B");
  main()->CheckValid(true);
  // SetName checks only the form of the name, so a clash with another index, again regardless of
  // case, shows up first in the list's CheckValid.
  b->SetName(u"a");
  ZV_EXPECT_RAISES(main()->CheckValid(false), zvrcNameNotUnique, u"Duplicated index name: a");
  b->SetName(u"B");
  // SetFileNumber likewise accepts a file that does not exist and leaves it to CheckValid.
  b->SetFileNumber(9);
  ZV_EXPECT_RAISES(main()->CheckValid(false), zvrcInvalidDescriptorNumber, u"Invalid file number: 9");
}

// The limit is enforced by CheckValid and not by AddIndex: a list of exactly zvcMaxIndexCount
// passes, and one more index can be added but makes the check fail.
TEST_F(IndicesDescriptor, AtMost256Indices) {
  for (int32_t i = 0; i < zvcMaxIndexCount; ++i)
    Add(main(), u"I" + zvIntToDecStr(i));
  main()->CheckValid(true);
  Add(main(), u"Last");
  ZV_EXPECT_RAISES(main()->CheckValid(true), zvrcTooManyIndexes, u"Too many indexes on table.");
}

TEST_F(IndicesDescriptor, HasIndexMatchesExactKeyFieldsWithoutFilter) {
  // Each index but the last one sought differs in one respect: 0 has the right fields but a
  // filter, 1 has only the first field, 2 allows duplicates, and 3 fits.
  Add(main(), u"Filtered", {1, 2});
  main()->IndexDescriptor(0)->KeyDescriptor()->SetFilter(new TzvCallbackFilterDescriptor(nullptr, nullptr));
  Add(main(), u"Prefix", {1});
  Add(main(), u"Dups", {1, 2}, TzvIndexDups::idAll);
  Add(main(), u"Unique", {1, 2});
  // A key without composite key fields, which the search must pass over, even when asked for an
  // empty field list.
  main()->AddIndex(u"Ref", 0, false, u"", &TzvRefKeyDescriptor::zvClassInfo);
  // Starts with a number that no search returns, so the checks prove that HasIndex sets it on
  // success and on failure.
  int32_t index = 7;
  EXPECT_TRUE(main()->HasIndex({1, 2}, {TzvIndexDups::idNone, TzvIndexDups::idNull}, index));
  EXPECT_EQ(index, 3);
  EXPECT_TRUE(main()->HasIndex({1, 2}, {TzvIndexDups::idAll}, index));
  EXPECT_EQ(index, 2);
  // The order of the fields counts: a key on 1, 2 does not serve a search for 2, 1.
  EXPECT_FALSE(main()->HasIndex({2, 1}, {TzvIndexDups::idNone, TzvIndexDups::idAll}, index));
  EXPECT_EQ(index, -1);
  EXPECT_FALSE(main()->HasIndex({}, {TzvIndexDups::idNone}, index));
}

TEST_F(IndicesDescriptor, AddingACopyKeepsTheSourceUnchanged) {
  // Field order, duplicates rule, description and a descending key field all differ from the
  // defaults, so a copy that lost one of them could be told apart.
  TzvIndexDescriptor* source = Add(main(), u"Source", {2, 1}, TzvIndexDups::idNull);
  source->SetDesc(u"copied");
  static_cast<TzvCompKeyDescriptor*>(source->KeyDescriptor())->KeyFields(1)->SetAscend(false);
  const int32_t sourceID = source->ID();

  TzvKeyTestTable other;
  other.Files->AddFile(u"Idx");
  for (const char16_t* name : {u"F0", u"F1", u"F2"})
    other.Field(name, TzvFieldType::zvtInt32, 0, true);
  // Moves the other table's IDs to 500 and above, so the copy's ID shows which table it came from.
  other.NextID = 500;
  TzvIndexDescriptor* copy = other.Indices->AddIndex(source);
  EXPECT_EQ(source->ID(), sourceID);
  EXPECT_NE(copy->ID(), sourceID);
  EXPECT_GE(copy->ID(), 500);
  // Equal despite different IDs, so IsEqual does not compare them.
  EXPECT_TRUE(copy->IsEqual(source));
  EXPECT_EQ(copy->Dups(), TzvIndexDups::idNull);

  // A copy whose key cannot be read back is removed again.
  TzvIndexDescriptor* filtered = Add(main(), u"Filtered", {1});
  filtered->KeyDescriptor()->SetFilter(new TzvCallbackFilterDescriptor(nullptr, nullptr));
  // The callback filter is what the copy fails on. The count of 1 shows that the earlier copy
  // stays and the failed one does not.
  EXPECT_EQ(zvRaisedBy([&] { other.Indices->AddIndex(filtered); }).Code, zvrcCapabilityNotSupported);
  EXPECT_EQ(other.Indices->IndexCount(), 1);
}

// ---- streams -------------------------------------------------------------------------------------------------------

TEST_F(IndicesDescriptor, StreamsRoundTrip) {
  Add(main(), u"A", {0, 1});
  Add(main(), u"B", {2}, TzvIndexDups::idAll);
  // Adds a second key class and a second file, so the stream has to carry both for each index.
  main()->AddIndex(u"Seq", 1, false, u"", &TzvRefKeyDescriptor::zvClassInfo);
  main()->SetDefaultIndex(1);
  main()->SetIndicesEngine(u"OtherEngine");

  TzvMainIndicesDescriptor copy(&table, u"Indices");
  zvLoadAll(&copy, zvSavedBytes(main(), zvcZorvaneVersion));
  EXPECT_EQ(Names(&copy), Names(main()));
  EXPECT_TRUE(copy.IsEqual(main()));
  EXPECT_EQ(copy.IndexDescriptor(2)->KeyDescriptor()->ClassName(), u"TzvRefKeyDescriptor");
  // Changing just the default index makes the lists unequal, so the equality above also proves
  // that the default was streamed.
  copy.SetDefaultIndex(0);
  EXPECT_FALSE(copy.IsEqual(main()));

  // Reading does not empty the list first.
  TzvMainIndicesDescriptor more(&table, u"Indices");
  Add(&more, u"Existing");
  zvLoadAll(&more, zvSavedBytes(main(), zvcZorvaneVersion));
  EXPECT_EQ(Names(&more), (std::vector<TzvString>{u"Existing", u"A", u"B", u"Seq"}));

  ZV_EXPECT_RAISES(zvSavedBytes(main(), 19999), zvrcIncompatibleServerVersion, u"Server is incompatible version.");

  TzvInternalIndicesDescriptor internal(&table, u"InternalIndices");
  // Internal lists have a higher minimum client version than the main list, so the same kind of
  // save is refused at 47004.
  internal.AddIndex(u"$GraveyardLSN", 0, false, u"", &TzvInt64KeyDescriptor::zvClassInfo);
  ZV_EXPECT_RAISES(zvSavedBytes(&internal, 47004), zvrcIncompatibleServerVersion, u"Server is incompatible version.");
  TzvInternalIndicesDescriptor internalCopy(&table, u"InternalIndices");
  zvLoadAll(&internalCopy, zvSavedBytes(&internal, zvcInternalIndicesClientVersion));
  EXPECT_TRUE(internalCopy.IsEqual(&internal));
}

TEST_F(IndicesDescriptor, MalformedStreamsAreRefused) {
  // Writes a list stream by hand up to the class names of its first index. The version and both
  // names can be chosen, so each check can spoil one of them and keep the others valid.
  auto listPart = [](TzvWriter& w, int32_t aVersion, const TzvString& aClass, const TzvString& aKeyClass) {
    w.WriteInteger(3);
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteInteger(0);
    w.WriteString(u"");
    w.WriteInteger(aVersion);
    w.WriteString(u"sw5zCbqklxo");
    w.WriteInteger(1);
    w.WriteString(aClass);
    w.WriteString(aKeyClass);
  };
  // Loads into a new list each time, so nothing from a failed read reaches the next one.
  auto read = [&](const TzvBytes& aBytes) {
    TzvMainIndicesDescriptor list(&table, u"Indices");
    return zvRaisedBy([&] { zvLoadAll(&list, aBytes); });
  };
  EXPECT_EQ(
      read(zvTestWrite([&](TzvWriter& w) { listPart(w, 2, u"TzvIndexDescriptor", u"TzvCompKeyDescriptor"); })).Code,
      zvrcIncompatibleStream);
  // The added X shows that class names must match in full, not just at the start.
  TzvRaisedInfo r =
      read(zvTestWrite([&](TzvWriter& w) { listPart(w, 1, u"TzvIndexDescriptorX", u"TzvCompKeyDescriptor"); }));
  EXPECT_EQ(r.Code, zvrcUnsupportedDictionaryDescriptor);
  EXPECT_NE(r.Message.find(u"IndexDescriptor class is not supported: TzvIndexDescriptorX"), TzvString::npos);
  r = read(zvTestWrite([&](TzvWriter& w) { listPart(w, 1, u"TzvIndexDescriptor", u"TzvKeyFieldDescriptor"); }));
  EXPECT_EQ(r.Code, zvrcUnsupportedDictionaryDescriptor);
  EXPECT_NE(r.Message.find(u"KeyDescriptor class is not supported: TzvKeyFieldDescriptor"), TzvString::npos);

  // A main list whose default index lies beyond its indices.
  Add(main(), u"A");
  TzvBytes bytes = zvSavedBytes(main(), zvcZorvaneVersion);
  // With a single index only 0 is in range. The rest of the stream is untouched, so the error can
  // come only from the default index.
  bytes.back() = 5; // the default index, the last (small integer) value of the stream
  EXPECT_EQ(read(bytes).Code, zvrcInvalidDescriptorNumber);
}

} // namespace
