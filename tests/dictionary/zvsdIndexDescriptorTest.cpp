/*
 * Tests one TzvIndexDescriptor at a time, created directly on a table instead of through an index
 * list. They cover its defaults, its link to a file of the table, its validity check, the two
 * stream forms and the conversion for a cache table. Each test builds its indices with NewIndex,
 * which records them so that TearDown can release them while the table still exists. The stream
 * tests save an index to bytes, load these into a second descriptor and compare the two with
 * IsEqual.
 */
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyTestTable.h"

namespace {

class IndexDescriptor : public ::testing::Test {
protected:
  void SetUp() override {
    // The table starts with a file 0 of its own, so A, B and C become files 1, 2 and 3. The file
    // numbers in the tests build on this.
    table.Files->AddFile(u"A");
    table.Files->AddFile(u"B");
    table.Files->AddFile(u"C");
    // Fields are numbered in the order they are added: Id is 0 and Ref is 1.
    table.Field(u"Id", TzvFieldType::zvtInt32, 0, true);
    table.Field(u"Ref", TzvFieldType::zvtRefNr);
  }
  // Without aKeyClass the index gets a TzvCompKeyDescriptor, which is why tests may cast
  // KeyDescriptor() to that type.
  TzvIndexDescriptor* NewIndex(const TzvString& aName, int32_t aFile, TzvClassRef aKeyClass = nullptr) {
    // The constructor runs before push_back, so an index whose name is refused is never recorded
    // and TearDown does not meet it.
    indices.push_back(new TzvIndexDescriptor(&table, aName, aFile, aKeyClass));
    return indices.back();
  }
  // Runs before the fixture's members are destroyed, so the indices go while the table they point
  // to is still alive. They are released in reverse order of creation.
  void TearDown() override {
    for (auto it = indices.rbegin(); it != indices.rend(); ++it)
      (*it)->Free();
  }
  std::vector<TzvIndexDescriptor*> indices;
  TzvKeyTestTable table;
};

TEST_F(IndexDescriptor, NewIndexDefaults) {
  TzvIndexDescriptor* index = NewIndex(u"ByName", 2);
  EXPECT_EQ(index->IndexEngine(), u"sw5zCbqklxo");
  EXPECT_EQ(index->KeyDescriptor()->ClassName(), u"TzvCompKeyDescriptor");
  EXPECT_EQ(index->IndexFile(), table.Files->FileDescriptor(2));
  // The leading blank makes the name invalid. The constructor and SetName apply the same check,
  // and an empty name fails it too.
  ZV_EXPECT_RAISES(NewIndex(u" Bad", 0), zvrcInvalidIndexName, u"Invalid index name.");
  ZV_EXPECT_RAISES(index->SetName(u""), zvrcInvalidIndexName, u"Invalid index name.");
}

// The index is tied to the file itself and not to a stored number. It starts on B, file 2. Moving
// A from 1 to 3 shifts B to 1, moving B from 1 to 2 puts it back, and inserting D at 1 pushes it
// to 3.
TEST_F(IndexDescriptor, FileNumberFollowsFileMovesAndRefusesRemoval) {
  TzvIndexDescriptor* index = NewIndex(u"I", 2);
  table.Files->MoveFile(1, 3);
  EXPECT_EQ(index->FileNumber(), 1);
  table.Files->MoveFile(1, 2);
  EXPECT_EQ(index->FileNumber(), 2);
  table.Files->InsertFileAt(1, u"D");
  EXPECT_EQ(index->FileNumber(), 3);
  // File 3 is now B, which the index uses. The refusal must leave both the file list and the index
  // as they were.
  ZV_EXPECT_RAISES(table.Files->RemoveFile(3), zvrcObjectInUse,
                   u"Cannot remove file 3 because it is still referenced by an index");
  EXPECT_EQ(table.Files->FileCount(), 5);
  EXPECT_EQ(index->FileNumber(), 3);
  // Removing D, which no index uses, is allowed and shifts B from 3 down to 2.
  table.Files->RemoveFile(1);
  EXPECT_EQ(index->FileNumber(), 2);
  EXPECT_EQ(index->IndexFile()->Extension(), u"B");
}

TEST_F(IndexDescriptor, CheckValid) {
  // The constructor accepts a file number that the table does not have; only CheckValid and
  // IsValidForTable report it.
  TzvIndexDescriptor* index = NewIndex(u"I", 7);
  // The key gets a field first, so that the file number is the only thing left to complain about.
  static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
  ZV_EXPECT_RAISES(index->CheckValid(true), zvrcInvalidDescriptorNumber, u"Invalid file number: 7");
  EXPECT_FALSE(index->IsValidForTable(&table));
  index->SetFileNumber(3);
  index->CheckValid(true);
  EXPECT_TRUE(index->IsValidForTable(&table));
}

// idNull needs a client of at least version 20400, while the other two rules can also be written
// in the older layout that has just a Boolean. The cases test both sides of that limit.
TEST_F(IndexDescriptor, DuplicatesRuleDecidesTheStreamVersion) {
  TzvIndexDescriptor* index = NewIndex(u"I", 1);
  static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
  index->SetDesc(u"desc");
  struct Case {
    TzvIndexDups dups;
    int32_t clientVersion;
    TzvResult result;
  };
  const Case cases[] = {
      {TzvIndexDups::idNull, 20399, zvrcIncompatibleServerVersion},
      {TzvIndexDups::idNull, 20400, 0},
      {TzvIndexDups::idAll, 19999, 0},
      {TzvIndexDups::idNone, zvcZorvaneVersion, 0},
  };
  for (const Case& c : cases) {
    index->SetDups(c.dups);
    TzvBytes bytes;
    const TzvRaisedInfo r = zvRaisedBy([&] { bytes = zvSavedBytes(index, c.clientVersion); });
    EXPECT_EQ(r.Code, c.result) << static_cast<int>(c.dups) << " at " << c.clientVersion;
    // A refused save leaves no bytes to load, so the round trip is checked only for the cases that
    // succeed.
    if (r.Code != 0) continue;
    TzvIndexDescriptor* copy = NewIndex(u"I", 1);
    zvLoadAll(copy, bytes);
    EXPECT_EQ(copy->Dups(), c.dups);
    EXPECT_TRUE(copy->IsEqual(index));
  }
  // Version 1 carries the duplicates as a Boolean, version 2 as the ordinal.
  index->SetDups(TzvIndexDups::idAll);
  const TzvBytes v1 = zvSavedBytes(index, zvcZorvaneVersion);
  index->SetDups(TzvIndexDups::idNull);
  const TzvBytes v2 = zvSavedBytes(index, zvcZorvaneVersion);
  // The expected start of the index's own part: layout version, engine, description and then the
  // duplicates rule, here true for idAll.
  const TzvBytes v1Head = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(1);
    w.WriteString(u"sw5zCbqklxo");
    w.WriteString(u"desc");
    w.WriteBoolean(true);
  });
  const TzvBytes v2Head = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(2);
    w.WriteString(u"sw5zCbqklxo");
    w.WriteString(u"desc");
    // The ordinal of idNull.
    w.WriteInteger(1);
  });
  // The qualified call bypasses the override and writes just the base class part. Its length is
  // the offset at which the index's own part begins in v1 and v2.
  const TzvBytes item =
      zvTestWrite([&](TzvWriter& w) { index->TzvDictionaryItem::SaveToWriter(w, zvcZorvaneVersion); });
  EXPECT_TRUE(std::equal(v1Head.begin(), v1Head.end(), v1.begin() + static_cast<ptrdiff_t>(item.size())));
  EXPECT_TRUE(std::equal(v2Head.begin(), v2Head.end(), v2.begin() + static_cast<ptrdiff_t>(item.size())));
}

// The standalone form names the index class and the key class ahead of the data, so a reader can
// create the matching objects without being given a table or an existing index.
TEST_F(IndexDescriptor, StandaloneForm) {
  // A key class other than the default shows that the class is taken from the stream.
  TzvIndexDescriptor* index = NewIndex(u"Seq", 0, &TzvNoNullCompKeyDescriptor::zvClassInfo);
  static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
  index->SetNumber(4);
  const TzvBytes bytes = zvTestWrite([&](TzvWriter& w) { index->SaveStandalone(w, zvcZorvaneVersion); });
  TzvIndexDescriptor* copy = nullptr;
  zvTestRead(bytes, [&](TzvReader& r) { copy = TzvIndexDescriptor::CreateStandaloneFromReader(r); });
  ASSERT_NE(copy, nullptr);
  // The copy was not made by NewIndex, so it has to be recorded here for TearDown to release it.
  indices.push_back(copy);
  EXPECT_EQ(copy->Number(), 4);
  EXPECT_EQ(copy->Name(), u"Seq");
  EXPECT_EQ(copy->KeyDescriptor()->ClassName(), u"TzvNoNullCompKeyDescriptor");
  EXPECT_TRUE(copy->IsEqual(index));

  // Writes only the leading values of a standalone stream, with freely chosen class names, and
  // stops before the index data.
  auto header = [](const TzvString& aClass, const TzvString& aKeyClass) {
    return zvTestWrite([&](TzvWriter& w) {
      w.WriteString(aClass);
      w.WriteString(aKeyClass);
      w.WriteInteger(0);
      w.WriteString(u"X");
      w.WriteInteger(0);
    });
  };
  // The created index is dropped because the streams passed in are expected to raise before one is
  // returned.
  auto readFails = [](const TzvBytes& aBytes) {
    return zvRaisedBy(
        [&] { zvTestRead(aBytes, [](TzvReader& r) { TzvIndexDescriptor::CreateStandaloneFromReader(r); }); });
  };
  TzvRaisedInfo r = readFails(header(u"TzvNoIndex", u"TzvCompKeyDescriptor"));
  EXPECT_EQ(r.Code, zvrcUnsupportedDictionaryDescriptor);
  EXPECT_NE(r.Message.find(u"IndexDescriptor class is not supported: TzvNoIndex"), TzvString::npos);
  r = readFails(header(u"TzvIndexDescriptor", u"TzvNoKey"));
  EXPECT_EQ(r.Code, zvrcUnsupportedDictionaryDescriptor);
  EXPECT_NE(r.Message.find(u"KeyDescriptor class is not supported: TzvNoKey"), TzvString::npos);
  // A header without its index part fails as a stream error and leaves nothing behind.
  EXPECT_THROW(zvTestRead(header(u"TzvIndexDescriptor", u"TzvCompKeyDescriptor"),
                          [](TzvReader& rd) { TzvIndexDescriptor::CreateStandaloneFromReader(rd); }),
               EReadError);
}

TEST_F(IndexDescriptor, CacheTableForm) {
  // The key class, duplicates rule and engine all differ from what the conversion should produce,
  // so each of the checks below proves a change.
  TzvIndexDescriptor* seq = NewIndex(u"sequential access INDEX", 1, &TzvRefKeyDescriptor::zvClassInfo);
  seq->SetDups(TzvIndexDups::idAll);
  seq->SetIndexEngine(u"Other");
  TzvIndexDescriptor* other = NewIndex(u"ById", 2);
  static_cast<TzvCompKeyDescriptor*>(other->KeyDescriptor())->Add(0);
  // Kept to show that the conversion leaves this key object in place instead of building an equal
  // one.
  TzvBaseKeyDescriptor* otherKey = other->KeyDescriptor();

  seq->PrepareForCacheTable();
  other->PrepareForCacheTable();
  EXPECT_EQ(seq->Dups(), TzvIndexDups::idNone);
  EXPECT_EQ(seq->IndexEngine(), u"sw5zCbqklxo");
  // Fetched after the conversion, because the reference key is replaced by a composite key that
  // refuses nulls and a pointer taken earlier would not show it.
  auto* key = dynamic_cast<TzvNoNullCompKeyDescriptor*>(seq->KeyDescriptor());
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->KeyFieldCount(), 1);
  EXPECT_EQ(key->KeyFields(0)->FieldNumber(), 1); // the zvtRefNr field
  key->CheckValid(true);

  // An ordinary index keeps its key but allows duplicates and moves to another engine.
  EXPECT_EQ(other->Dups(), TzvIndexDups::idAll);
  EXPECT_EQ(other->IndexEngine(), u"CacheKeylessBStarTree");
  EXPECT_EQ(other->KeyDescriptor(), otherKey);
}

} // namespace
