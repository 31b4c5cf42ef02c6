/*
 * Checks how a list of typed fields is turned into a flat record: field data back to back, then a
 * NULL bitmap with one bit per field. The fixture builds the list on a test dictionary, and the
 * tests add, move, remove or rename fields and compare offsets, lengths and raw record bytes with
 * hand-computed values. The same list is then looked up by name with and without its cache,
 * written to and read from streams, and pushed to the largest record size. Record buffers are
 * sized from RecordLength after the last field is added and pass through InitRecord before fields
 * are set, because a later change to the list moves offsets and the bitmap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllStringList.h"
#include "zvplIcu.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFieldsTestDictionary.h"

namespace {

using T = TzvFieldType;

// Owns a dictionary, a field list built on it and an optional change subscriber. The members are
// raw pointers, so a test that creates Notify leaves its release to TearDown.
class FieldsFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Dict = new TzvTestDictionary();
    Fields = new TzvFieldsDescriptor(Dict);
  }
  void TearDown() override {
    // Release runs in reverse order of construction: the subscriber was built on Fields, and
    // Fields on Dict. Notify is still null in tests that create no subscriber.
    zvFreeAndNil(Notify);
    zvFreeAndNil(Fields);
    zvFreeAndNil(Dict);
  }

  // Adds booleans, whatever the name says. They take one byte apiece, so aCount is also the number
  // of data bytes, which keeps the bitmap arithmetic simple. The names start at F0 on every call,
  // so a second call without a Clear would collide with the first.
  void AddInts(int32_t aCount) {
    for (int32_t i = 0; i < aCount; ++i)
      Fields->AddField(u"F" + zvIntToDecStr(i), u"", T::zvtBoolean, 0, 0, false);
  }

  // Besides collecting the offsets, it checks that a field's Number matches its position, so a
  // test comparing offsets after an insert or a move also covers the renumbering.
  std::vector<int32_t> Offsets() const {
    std::vector<int32_t> result;
    for (int32_t i = 0; i < Fields->FieldCount(); ++i) {
      EXPECT_EQ(Fields->FieldDescriptor(i)->Number(), i);
      result.push_back(Fields->FieldDescriptor(i)->Offset());
    }
    return result;
  }

  // Serializes the list as a client of the given version would receive it. Errors raised while
  // writing pass through to the caller, which the version checks depend on.
  TzvBytes Save(int32_t aClientVersion) {
    return zvTestWrite([&](TzvWriter& w) { Fields->SaveToWriter(w, aClientVersion); });
  }

  TzvTestDictionary* Dict = nullptr;
  TzvFieldsDescriptor* Fields = nullptr;
  TzvFieldNotifyItem* Notify = nullptr;
};

class RecordLayout : public FieldsFixture {};
class FieldsDescriptor : public FieldsFixture {};

// ---- layout --------------------------------------------------------------------------------------------------------

TEST_F(RecordLayout, FieldsLieBackToBackWithTheBitmapBehind) {
  Fields->AddField(u"Id", u"", T::zvtInt32, 0, 0, false);
  Fields->AddField(u"Name", u"", T::zvtShortString, 10, 0, false);
  Fields->AddField(u"Flag", u"", T::zvtBoolean, 0, 0, false);
  // Int32 takes 4 bytes, and a short string of 10 units takes 11 because of its length byte, so
  // Flag starts at 4 + 11 = 15.
  EXPECT_EQ(Offsets(), (std::vector<int32_t>{0, 4, 15}));
  EXPECT_EQ(Fields->LogRecLen(), 16);
  EXPECT_EQ(Fields->LogicalRecordLength(), 16);
  // 16 data bytes need no padding, and three fields fit in one 4-byte bitmap word: 16 + 4 = 20.
  EXPECT_EQ(Fields->RecordLength(), 20);
  EXPECT_EQ(Fields->FieldsOffset(), 0);
  // The pool block is 4 bytes larger than the record, here 20 + 4.
  EXPECT_EQ(Fields->RecordAllocator().Handle(), zvGetPool(24).Handle());

  Fields->AddField(u"Flag2", u"", T::zvtBoolean, 0, 0, false);
  EXPECT_EQ(Fields->FieldDescriptor(3)->Offset(), 16);
  // LogRecLen is the plain sum of field lengths, 17. LogicalRecordLength rounds it up to a
  // multiple of 4, which is where the bitmap starts, so the record grows to 20 + 4 = 24.
  EXPECT_EQ(Fields->LogRecLen(), 17);
  EXPECT_EQ(Fields->LogicalRecordLength(), 20);
  EXPECT_EQ(Fields->RecordLength(), 24);

  // Activating the cache leaves the record length alone, and the pool again holds 4 bytes more
  // than the record: 24 + 4 = 28.
  Fields->ActivateCache();
  EXPECT_EQ(Fields->RecordLength(), 24);
  EXPECT_EQ(Fields->RecordAllocator().Handle(), zvGetPool(28).Handle());
  Fields->DeactivateCache();
}

TEST_F(RecordLayout, VersionOneDictionaryKeepsTheBitmapUnaligned) {
  // The version has to be set before fields are added, since it decides whether the data length is
  // rounded while the layout is computed.
  Dict->Version = 1;
  Fields->AddField(u"Id", u"", T::zvtInt32, 0, 0, false);
  Fields->AddField(u"Name", u"", T::zvtShortString, 10, 0, false);
  Fields->AddField(u"Flag", u"", T::zvtBoolean, 0, 0, false);
  Fields->AddField(u"Flag2", u"", T::zvtBoolean, 0, 0, false);
  EXPECT_EQ(Fields->LogicalRecordLength(), 17);
  // Only the total is rounded here: 17 data bytes plus a 4-byte bitmap word make 21, which goes up
  // to 24.
  EXPECT_EQ(Fields->RecordLength(), 24);

  // The bitmap bytes are used at offset 17, without alignment.
  std::vector<uint8_t> record(static_cast<size_t>(Fields->RecordLength()), 0x55);
  // The buffer is filled with 0x55 so that bytes InitRecord leaves untouched would show. Four
  // fields need one bitmap byte; it becomes 0xFF as a whole, and the next byte is zeroed.
  Fields->InitRecord(record.data());
  EXPECT_EQ(record[17], 0xFF);
  EXPECT_EQ(record[18], 0);
  Fields->SetRecordFieldNull(3, record.data(), false);
  // Field 3 is bit 3, so making it not NULL clears 0x08: 0xFF becomes 0xF7. A set bit means NULL.
  EXPECT_EQ(record[17], 0xF7);
  EXPECT_FALSE(Fields->IsRecordFieldNull(3, record.data()));

  // A loaded dictionary keeps the stored value, whatever the version of the dictionary that reads it.
  const TzvBytes bytes = Save(zvcZorvaneVersion);
  Dict->Version = 5;
  TzvFieldsDescriptor loaded(Dict);
  zvTestRead(bytes, [&](TzvReader& r) { loaded.LoadFromReader(r); });
  EXPECT_EQ(loaded.LogicalRecordLength(), 17);
  // The explicit rounding is still available.
  loaded.UpdateSetupAndOffsets();
  EXPECT_EQ(loaded.LogicalRecordLength(), 20);
}

TEST_F(RecordLayout, NullBitmapHasOneWordPer32Fields) {
  AddInts(32);
  EXPECT_EQ(Fields->RecordLength(), 32 + 4);
  Fields->AddField(u"F32", u"", T::zvtBoolean, 0, 0, false);
  // The 33rd field changes both parts: 33 data bytes round up to 36, and the bitmap needs a second
  // word, giving 36 + 8 = 44.
  EXPECT_EQ(Fields->RecordLength(), 36 + 8);

  // Field i is bit i mod 32 of little-endian word i div 32 behind the field data.
  std::vector<uint8_t> record(static_cast<size_t>(Fields->RecordLength()));
  Fields->InitRecord(record.data());
  Fields->SetRecordFieldNull(9, record.data(), false);
  Fields->SetRecordFieldNull(32, record.data(), false);
  // Field 9 clears 0x200 in word 0. Field 32 clears bit 0 of word 1, where InitRecord had set just
  // the low byte, so 0xFF becomes 0xFE and the upper three bytes stay 0.
  EXPECT_EQ(zvReadUInt32LE(record.data() + 36), 0xFFFFFDFFu);
  EXPECT_EQ(zvReadUInt32LE(record.data() + 40), 0x000000FEu);
  EXPECT_FALSE(Fields->IsRecordFieldNull(32, record.data()));
  EXPECT_TRUE(Fields->IsRecordFieldNull(31, record.data()));
}

TEST_F(RecordLayout, InitRecordSetsWholeBitmapBytes) {
  // Both counts need five bitmap bytes: 40 fields fill them exactly, while 33 use one bit of the
  // fifth. The expected pattern is therefore the same, which shows that InitRecord sets whole
  // bytes and not single bits.
  for (int32_t count : {40, 33}) {
    // The list must be emptied first, because AddInts starts again at F0.
    Fields->Clear(false);
    AddInts(count);
    const int32_t align = Fields->LogicalRecordLength();
    // The 4 extra bytes act as a guard; the first of them is checked below to still hold 0x55.
    std::vector<uint8_t> record(static_cast<size_t>(Fields->RecordLength()) + 4, 0x55);
    Fields->InitRecord(record.data());
    for (int32_t i = 0; i < align; ++i)
      EXPECT_EQ(record[i], 0) << "byte " << i;
    uint64_t bits = 0;
    // Reading 8 bytes stays inside the record, since either count takes two bitmap words.
    std::memcpy(&bits, record.data() + align, 8);
    EXPECT_EQ(bits, 0xFFFFFFFFFFull) << count << " fields";
    EXPECT_EQ(record[static_cast<size_t>(Fields->RecordLength())], 0x55) << "nothing past the record";
  }
  // A null record is accepted and nothing is written.
  Fields->InitRecord(nullptr);
}

// A sized field added with units below 1 is refused only by CheckValid; meanwhile it must not give the layout a
// negative length.
TEST_F(RecordLayout, FieldsWithUnitsBelowOneTakeNoNegativeLength) {
  Fields->AddField(u"A", u"", T::zvtInt32, 0, 0, false);
  // The type number in the name keeps the three names distinct, as duplicate names are refused.
  // With -5 units, a length computed from the units alone would come out negative and pull the
  // following offsets back.
  for (T type : {T::zvtByteArray, T::zvtNullString, T::zvtWideString})
    Fields->AddField(u"S" + zvIntToDecStr(static_cast<int>(type)), u"", type, -5, 0, false);
  Fields->AddField(u"B", u"", T::zvtInt32, 0, 0, false);
  int32_t offset = 0;
  for (int32_t i = 0; i < Fields->FieldCount(); ++i) {
    EXPECT_GE(Fields->FieldDescriptor(i)->Length(), 0) << "field " << i;
    // Summing the lengths independently proves that no field overlaps its neighbour, including the
    // Int32 that follows the three odd ones.
    EXPECT_EQ(Fields->FieldDescriptor(i)->Offset(), offset) << "field " << i;
    offset += Fields->FieldDescriptor(i)->Length();
  }
  EXPECT_GE(Fields->RecordLength(), Fields->LogicalRecordLength());
  std::vector<uint8_t> record(static_cast<size_t>(Fields->RecordLength()));
  Fields->InitRecord(record.data());
  ZV_EXPECT_RAISES(Fields->FieldDescriptor(1)->CheckValid(false), zvrcInvalidFieldDescriptor, u"Units must be > 0");
}

TEST_F(RecordLayout, RecordFieldsAreSetAndClearedWithTheirNullBits) {
  Fields->AddField(u"A", u"", T::zvtInt32, 0, 0, false);
  Fields->AddField(u"B", u"", T::zvtInt16, 0, 0, false);
  std::vector<uint8_t> record(static_cast<size_t>(Fields->RecordLength()));
  Fields->InitRecord(record.data());

  const int32_t value = 0x01020304;
  // Setting a value copies the field's bytes and also clears its NULL bit, so no separate
  // SetRecordFieldNull call is needed.
  Fields->SetRecordField(0, record.data(), &value);
  bool isNull = true;
  int32_t back = 0;
  Fields->GetRecordField(0, record.data(), isNull, &back);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(back, value);

  // A null source pointer marks the field NULL and zeroes its bytes. Clearing the NULL bit
  // afterwards therefore exposes 0 and not the old 0x01020304.
  Fields->SetRecordField(0, record.data(), nullptr);
  EXPECT_TRUE(Fields->IsRecordFieldNull(0, record.data()));
  EXPECT_EQ(record[0] | record[1] | record[2] | record[3], 0);
  Fields->SetRecordFieldNull(0, record.data(), false);
  EXPECT_FALSE(Fields->IsRecordFieldNull(0, record.data()));
  EXPECT_EQ(record[0] | record[1] | record[2] | record[3], 0);
  // Without a record, a valid field reads as NULL.
  EXPECT_TRUE(Fields->IsRecordFieldNull(1, nullptr));

  // The lookup by name ignores case, so "b" finds B. The variant is an Int32 while the field is an
  // Int16; 300 fits and comes back unchanged.
  Fields->fsdSetFieldByNameAsVariant(record.data(), u"b", TzvVariant(int32_t(300)));
  EXPECT_EQ(Fields->fsdGetFieldByIndexAsVariant(record.data(), 1).AsInt64(), 300);
  Fields->fsdSetFieldByIndexAsVariant(record.data(), 1, TzvVariant::Null());
  EXPECT_TRUE(Fields->IsRecordFieldNull(1, record.data()));
  EXPECT_EQ(Fields->fsdGetFieldByIndexAsVariant(record.data(), 1).VarType(), zvVarNull);

  // With two fields the valid indexes are 0 and 1, so these are the nearest values outside the
  // range on either side.
  for (int32_t bad : {-1, 2}) {
    ZV_EXPECT_RAISES(Fields->IsRecordFieldNull(bad, record.data()), zvrcInvalidDescriptorNumber,
                     u"Index out of bounds: " + zvIntToDecStr(bad));
    ZV_EXPECT_RAISES(Fields->SetRecordField(bad, record.data(), nullptr), zvrcInvalidDescriptorNumber,
                     u"Index out of bounds");
    ZV_EXPECT_RAISES(Fields->SetRecordFieldNull(bad, record.data(), true), zvrcInvalidDescriptorNumber,
                     u"Index out of bounds");
    ZV_EXPECT_RAISES(Fields->fsdGetFieldByIndexAsVariant(record.data(), bad), zvrcInvalidDescriptorNumber,
                     u"Index out of bounds");
  }
  // Unlike the accessors above, RemoveField ignores an index out of range and does not raise.
  Fields->RemoveField(2);
  Fields->RemoveField(-1);
  EXPECT_EQ(Fields->FieldCount(), 2);
}

TEST_F(RecordLayout, FilterViewReportsUnitsAndTheShortStringLength) {
  Fields->AddField(u"Id", u"", T::zvtInt32, 0, 0, false);
  Fields->AddField(u"Name", u"", T::zvtShortString, 10, 0, false);
  std::vector<uint8_t> record(static_cast<size_t>(Fields->RecordLength()));
  Fields->InitRecord(record.data());
  // Sized to the full 11 bytes the field occupies: the length byte 3, three characters, and zeros
  // for the rest.
  const uint8_t name[11] = {3, 'a', 'b', 'c'};
  Fields->SetRecordField(1, record.data(), name);

  TzvFieldType type;
  int32_t size = 0;
  bool isNull = true;
  const void* value = nullptr;
  uint16_t codePage = 0;
  ASSERT_TRUE(Fields->GetFieldForFilter(1, u"", record.data(), type, size, isNull, value, codePage));
  EXPECT_EQ(type, T::zvtShortString);
  EXPECT_FALSE(isNull);
  // For a short string the filter gets the current length from the length byte, and a pointer past
  // it: the field starts at 4, so the characters start at 5.
  EXPECT_EQ(size, 3);
  EXPECT_EQ(value, record.data() + 5);
  ASSERT_TRUE(Fields->GetFieldForFilter(0, u"", record.data(), type, size, isNull, value, codePage));
  EXPECT_EQ(size, 10); // units, not the stored length
  EXPECT_TRUE(isNull);
  EXPECT_FALSE(Fields->GetFieldForFilter(2, u"", record.data(), type, size, isNull, value, codePage));

  // This variant hands out the field as stored, so the size is 11, length byte included. For a
  // NULL field it returns false and resets the pointer.
  EXPECT_TRUE(Fields->GetRecordFieldForFilter(1, record.data(), value, size, type));
  EXPECT_EQ(size, 11);
  EXPECT_FALSE(Fields->GetRecordFieldForFilter(0, record.data(), value, size, type));
  EXPECT_EQ(value, nullptr);
}

// ---- list operations -----------------------------------------------------------------------------------------------

TEST_F(FieldsDescriptor, ListOperationsRenumberReoffsetAndNotify) {
  Fields->AddField(u"A", u"", T::zvtInt32, 0, 0, false);
  Fields->AddField(u"B", u"", T::zvtInt16, 0, 0, false);
  Fields->AddField(u"C", u"", T::zvtBoolean, 0, 0, false);
  // Created after the three additions, so the recorded calls start with the insertion below.
  Notify = new TzvFieldNotifyItem(Fields);
  ASSERT_EQ(Fields->FieldChangeNotifyCount(), 1);

  Fields->InsertFieldAt(1, u"X", u"", T::zvtInt64, 0, 0, false);
  EXPECT_EQ(Fields->FieldDescriptor(1)->Name(), u"X");
  // X takes 8 bytes at offset 4, which pushes B from 4 to 12 and C from 6 to 14; the total goes
  // from 7 to 15.
  EXPECT_EQ(Offsets(), (std::vector<int32_t>{0, 4, 12, 14}));
  EXPECT_EQ(Fields->LogRecLen(), 15);

  Fields->MoveField(3, 0);
  EXPECT_EQ(Fields->FieldDescriptor(0)->Name(), u"C");
  // C moves to the front with its single byte, so A, X and B shift by one: 0, 1, 1 + 4 = 5, 5 + 8
  // = 13.
  EXPECT_EQ(Offsets(), (std::vector<int32_t>{0, 1, 5, 13}));

  Fields->RemoveField(1);
  // Removing A leaves C, X and B with 1 + 8 + 2 = 11 bytes, rounded up to 12 for the bitmap.
  EXPECT_EQ(Offsets(), (std::vector<int32_t>{0, 1, 9}));
  EXPECT_EQ(Fields->LogRecLen(), 11);
  EXPECT_EQ(Fields->LogicalRecordLength(), 12);

  // An index equal to FieldCount is valid for an insertion and appends.
  Fields->InsertFieldAt(Fields->FieldCount(), u"Last", u"", T::zvtBoolean, 0, 0, false);
  Fields->RemoveField(Fields->FieldCount() - 1);
  // The pairs are old and new position, with -1 for none: an insertion comes from -1 and a removal
  // goes to -1. Appending and removing the last field give just a "before" call, as no other field
  // changes its number.
  EXPECT_EQ(Notify->Calls, (std::vector<std::string>{"before -1,1", "after -1,1", "before 3,0", "after 3,0",
                                                     "before 1,-1", "after 1,-1", "before -1,3", "before 3,-1"}));

  // A refusing subscriber leaves everything as it was.
  Notify->Refuse = true;
  const std::vector<int32_t> before = Offsets();
  ZV_EXPECT_RAISES(Fields->InsertFieldAt(0, u"Y", u"", T::zvtInt32, 0, 0, false), zvrcObjectInUse, u"");
  ZV_EXPECT_RAISES(Fields->MoveField(0, 2), zvrcObjectInUse, u"");
  ZV_EXPECT_RAISES(Fields->RemoveField(0), zvrcObjectInUse, u"");
  EXPECT_EQ(Offsets(), before);
  EXPECT_EQ(Fields->FieldDescriptor(0)->Name(), u"C");
  EXPECT_EQ(Fields->LogRecLen(), 11);

  // The subscriber still refuses here, yet the index error comes out, so the range is checked
  // before anyone is notified. With three fields, 3 is too high as a move target although an
  // insertion would accept it.
  ZV_EXPECT_RAISES(Fields->InsertFieldAt(5, u"Y", u"", T::zvtInt32, 0, 0, false), zvrcInvalidDescriptorNumber,
                   u"Index out of bounds: 5");
  ZV_EXPECT_RAISES(Fields->MoveField(0, 3), zvrcInvalidDescriptorNumber, u"Index out of bounds: 3");
}

TEST_F(FieldsDescriptor, ListOperationsNeedADictionaryAbove) {
  TzvTestRoot root;
  // The parent is a bare root, so the search upwards for a dictionary fails and the addition must
  // leave the list empty.
  TzvFieldsDescriptor fields(&root);
  ZV_EXPECT_RAISES(fields.AddField(u"A", u"", T::zvtInt32, 0, 0, false), zvrcObjectNotFound, u"TzvDataDictionary");
  EXPECT_EQ(fields.FieldCount(), 0);
  fields.RemoveField(0); // nothing to remove: no dictionary needed
}

TEST_F(FieldsDescriptor, AddFieldRefusesDuplicatesAndCopiesWholeFields) {
  Fields->AddField(u"Name", u"", T::zvtInt32, 0, 0, false);
  ZV_EXPECT_RAISES(Fields->AddField(u"NAME", u"", T::zvtInt32, 0, 0, false), zvrcNameNotUnique,
                   u"Duplicated field name: NAME");

  TzvFieldsDescriptor other(Dict);
  // The leading Pad puts Price at offset 8 in its own list, so the offset of 4 seen in the copy
  // below must have been computed anew.
  TzvFieldDescriptor* source = other.AddField(u"Pad", u"", T::zvtInt64, 0, 0, false);
  source = other.AddField(u"Price", u"The price", T::zvtFmtBCD, 10, 2, true);
  source->SetNoClientAccess(true);
  source->SetConstraintName(u"PriceRule");

  Dict->Names.clear();
  TzvFieldDescriptor* copy = Fields->AddField(source);
  // Position, offset and ID belong to the new list: the copy is number 1 right behind the 4-byte
  // Name. Type, units, decimals, access flag and constraint name come from the source.
  EXPECT_EQ(copy->ToString(), u"[1] Price - FmtBCD(10,2)");
  EXPECT_EQ(copy->Offset(), 4);
  EXPECT_EQ(copy->Length(), 7);
  EXPECT_TRUE(copy->NoClientAccess());
  EXPECT_EQ(copy->ConstraintName(), u"PriceRule");
  EXPECT_NE(copy->ID(), source->ID());
  EXPECT_EQ(Fields->LogRecLen(), 11);

  // A copy that cannot be read back removes the new field again.
  Fields->RemoveField(1);
  // Makes the dictionary reject the constraint name, so the copy fails after the field was already
  // added. The list has to return to one field and 4 bytes.
  Dict->RefuseName = u"PriceRule";
  EXPECT_THROW(Fields->AddField(source), EzvBaseException);
  EXPECT_EQ(Fields->FieldCount(), 1);
  EXPECT_EQ(Fields->LogRecLen(), 4);
  EXPECT_EQ(Fields->LogicalRecordLength(), 4);
}

TEST_F(FieldsDescriptor, NameLookupIgnoresCaseAndHashAnswersLikeTheWalk) {
  const char16_t* names[] = {u"Id", u"name", u"NAME2", u"Customer_No", u"a", u"B", u"x1", u"x2", u"x3", u"$$z"};
  // The entry starting with $ is skipped, so nine fields exist, numbered 0 to 8 in array order.
  for (const char16_t* n : names)
    if (n[0] != u'$') Fields->AddField(n, u"", T::zvtInt32, 0, 0, false);
  // Mixes case variants with names that must miss: an unknown one, two with non-ASCII letters and
  // an empty one. The misses answer -1.
  const TzvString probes[] = {u"ID", u"id", u"Name",    u"name2",      u"CUSTOMER_NO", u"A",
                              u"b",  u"X3", u"missing", u"\u00C4pfel", u"\u03A9",      u""};
  std::vector<int32_t> walk;
  for (const TzvString& p : probes)
    walk.push_back(Fields->GetFieldFromName(p));
  EXPECT_EQ(walk, (std::vector<int32_t>{0, 0, 1, 2, 3, 4, 5, 8, -1, -1, -1, -1}));

  // From here on the same probes are answered through the cache, and the results must match the
  // uncached ones position by position.
  Fields->ActivateCache();
  std::vector<int32_t> hashed;
  for (const TzvString& p : probes)
    hashed.push_back(Fields->GetFieldFromName(p));
  EXPECT_EQ(hashed, walk);
  for (int32_t i = 0; i < Fields->FieldCount(); ++i)
    EXPECT_EQ(Fields->GetFieldFromNameFast(Fields->FieldDescriptor(i)->NameLowerCase()), i);
  Fields->DeactivateCache();

  TzvStringList list;
  // This entry shows that GetFields replaces the contents: the count afterwards equals the number
  // of fields, and each text carries its descriptor as object.
  list.Add(u"old");
  Fields->GetFields(list);
  ASSERT_EQ(list.Count(), Fields->FieldCount());
  EXPECT_EQ(list.Get(3), u"Customer_No");
  EXPECT_EQ(list.Objects(3), Fields->FieldDescriptor(3));
}

TEST_F(FieldsDescriptor, NameCaseRulesDoNotFollowTheServerLocale) {
  // Under a Turkish default locale "I" lower-cases to a dotless i; field names must match all the same.
  struct TurkishDefaultLocale {
    TurkishDefaultLocale() {
      zvplIcuSetSystemLocaleSource([]() -> uint32_t { return 0x041F; });
    }
    ~TurkishDefaultLocale() { zvplIcuSetSystemLocaleSource(nullptr); }
  } turkish;
  Fields->AddField(u"Id", u"", T::zvtInt32, 0, 0, false);
  TzvFieldDescriptor* info = Fields->AddField(u"Info", u"", T::zvtInt32, 0, 0, false);
  EXPECT_EQ(Fields->FieldDescriptor(0)->NameLowerCase(), u"id");
  // Runs uncached first and then with the cache active, as the two lookups handle case on separate
  // paths.
  for (bool cached : {false, true}) {
    if (cached) Fields->ActivateCache();
    EXPECT_EQ(Fields->GetFieldFromName(u"ID"), 0) << cached;
    EXPECT_EQ(Fields->GetFieldFromName(u"INFO"), 1) << cached;
  }
  Fields->DeactivateCache();
  ZV_EXPECT_RAISES(Fields->AddField(u"ID", u"", T::zvtInt32, 0, 0, false), zvrcNameNotUnique,
                   u"Duplicated field name: ID");
  // A rename goes through the same case-insensitive check as an addition, and the refused name
  // leaves two fields in the list.
  ZV_EXPECT_RAISES(info->ChangeName(u"ID"), zvrcNameNotUnique, u"Name not unique in this context.");
  EXPECT_EQ(Fields->FieldCount(), 2);
}

TEST_F(FieldsDescriptor, SpecialFieldsInfoTakesTheFirstOfEachKind) {
  Fields->AddField(u"Memo", u"", T::zvtBlobMemo, 0, 0, false);
  Fields->AddField(u"Id", u"", T::zvtAutoInc, 0, 0, false);
  Fields->AddField(u"Id2", u"", T::zvtAutoInc, 0, 0, false);
  Fields->AddField(u"Rev", u"", T::zvtRecRev, 0, 0, false);
  Fields->AddField(u"Pic", u"", T::zvtBlobGraphic, 0, 0, false);
  Fields->AddField(u"Ref", u"", T::zvtRefNr, 0, 0, false);

  // The first pass computes the answers from the field list, the second uses the active cache.
  // Both must agree.
  for (bool cached : {false, true}) {
    if (cached) Fields->ActivateCache();
    // Starts as null and is given back with sfiFree in each pass, cached or not.
    PzvSpecialFieldsInfo info = nullptr;
    Fields->GetSpecialFieldsInfo(info);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->sfiFields[static_cast<int>(TzvSpecialFieldType::sftAutoInc)], 1);
    // Memo occupies the first 8 bytes, so the first AutoInc field, number 1, starts at 8. Id2 is
    // of the same kind but comes later and is not reported.
    EXPECT_EQ(info->sfiOffsets[static_cast<int>(TzvSpecialFieldType::sftAutoInc)], 8);
    EXPECT_EQ(info->sfiFields[static_cast<int>(TzvSpecialFieldType::sftRecRev)], 3);
    EXPECT_EQ(info->sfiFields[static_cast<int>(TzvSpecialFieldType::sftRefNr)], 5);
    EXPECT_EQ(info->sfiFields[static_cast<int>(TzvSpecialFieldType::sftAutoGuid)], -1);
    EXPECT_EQ(info->sfiBlobFields, (std::vector<int32_t>{0, 4}));
    // Maps a field number to its position among the blob fields: field 0 is blob 0, field 4 is
    // blob 1, and the others hold -1.
    EXPECT_EQ(info->sfiFieldsToBlobFields, (std::vector<int32_t>{0, -1, -1, -1, 1, -1}));
    sfiFree(info);
    int32_t field = -2;
    EXPECT_TRUE(Fields->HasAutoIncField(field));
    EXPECT_EQ(field, 1);
    // A miss does more than return false: it overwrites the output, which still held 1, with -1.
    EXPECT_FALSE(Fields->HasModifyLSNField(field));
    EXPECT_EQ(field, -1);
    std::vector<int32_t> blobs;
    EXPECT_TRUE(Fields->HasBlobFields(blobs));
    EXPECT_EQ(blobs, (std::vector<int32_t>{0, 4}));
  }
  Fields->DeactivateCache();
  EXPECT_EQ(Fields->FieldDescriptor(4)->BlobIndex(), 1);
  EXPECT_EQ(Fields->FieldDescriptor(1)->BlobIndex(), -1);

  Fields->Clear(false);
  Fields->AddField(u"Plain", u"", T::zvtInt32, 0, 0, false);
  PzvSpecialFieldsInfo info = nullptr;
  Fields->GetSpecialFieldsInfo(info);
  // Without blob fields both lists stay empty. The map is then not filled with -1, so a reader
  // must check for an empty one before indexing it.
  EXPECT_TRUE(info->sfiBlobFields.empty());
  EXPECT_TRUE(info->sfiFieldsToBlobFields.empty());
  sfiFree(info);
}

TEST_F(FieldsDescriptor, DiffCompressorAlwaysSendsEngineFieldsAndIsPublishedOnce) {
  Fields->AddField(u"A", u"", T::zvtInt32, 0, 0, false);
  Fields->AddField(u"Rev", u"", T::zvtRecRev, 0, 0, false);
  Fields->AddField(u"B", u"", T::zvtInt32, 0, 0, false);
  Fields->AddField(u"Ref", u"", T::zvtRefNr, 0, 0, false);
  // Words: 0 A, 1 Rev, 2 B, 3-4 Ref, 5 bitmap.
  PzvDiffCompressorInfo dci = nullptr;
  Fields->GetDiffCompressionInfo(dci);
  ASSERT_NE(dci, nullptr);
  // One bit stands for a 4-byte word. Rev is bit 1, Ref bits 3 and 4, and the bitmap bit 5: 0x02 +
  // 0x08 + 0x10 + 0x20 = 0x3A. The mask keeps the six words the record has.
  EXPECT_EQ(dci->RequiredBits()[0] & 0x3F, 0x3Au);
  dciFree(dci);

  Fields->ActivateCache();
  PzvDiffCompressorInfo results[2] = {nullptr, nullptr};
  // Two threads ask for the info before it exists in the cache. Both must get the same object,
  // whichever of them builds it.
  std::thread t0([&] { Fields->GetDiffCompressionInfo(results[0]); });
  std::thread t1([&] { Fields->GetDiffCompressionInfo(results[1]); });
  t0.join();
  t1.join();
  EXPECT_NE(results[0], nullptr);
  EXPECT_EQ(results[0], results[1]);
  PzvDiffCompressorInfo again = results[0];
  Fields->GetDiffCompressionInfo(again); // already the shared one: no new reference
  EXPECT_EQ(again, results[0]);
  // Two references were handed out, one per thread, and both are returned before the cache goes
  // away. The call with "again" added none, so a third free would be one too many.
  dciFree(results[0]);
  dciFree(results[1]);
  Fields->DeactivateCache();
}

TEST_F(FieldsDescriptor, CheckValidFindsLayoutAndSpecialFieldFaults) {
  ZV_EXPECT_RAISES(Fields->CheckValid(false), zvrcInvalidRecordStructure,
                   u"FieldsDescriptor requires a minimum of one field");
  Fields->AddField(u"A", u"", T::zvtByteArray, 4, 0, false);
  Fields->AddField(u"B", u"", T::zvtInt16, 0, 0, false);
  Fields->CheckValid(false);
  // Field 0 is consistent in itself but no longer ends where field 1 starts.
  Fields->FieldDescriptor(0)->SetUnits(5);
  Fields->FieldDescriptor(0)->SetLength(5);
  ZV_EXPECT_RAISES(Fields->CheckValid(false), zvrcInvalidRecordStructure,
                   u"fdOffset is wrong for field 1 (B). Expected 5 found 4.");
  Fields->UpdateSetupAndOffsets();
  Fields->CheckValid(false);

  struct TCase {
    T Type;
    TzvResult Code;
    const char16_t* Message;
  } cases[] = {{T::zvtAutoInc, zvrcDuplicateAutoIncField, u"Duplicated autoinc field"},
               {T::zvtRecRev, zvrcDuplicateRecRevField, u"Duplicated RecRev field"},
               {T::zvtRefNr, zvrcDuplicateRefNrField, u"Duplicated RefNr field"}};
  for (const TCase& c : cases) {
    // Adding a second field of the same special kind is accepted; the duplicate is found by
    // CheckValid.
    Fields->AddField(u"S1", u"", c.Type, 0, 0, false);
    Fields->AddField(u"S2", u"", c.Type, 0, 0, false);
    ZV_EXPECT_RAISES(Fields->CheckValid(false), c.Code, c.Message);
    // The higher index goes first, so that S1 is still at 2 for the second call. The next case
    // then starts again from A and B.
    Fields->RemoveField(3);
    Fields->RemoveField(2);
  }

  // Names equal but for case cannot be made through the list operations; a stream can carry them.
  TzvBytes bytes = Save(zvcZorvaneVersion);
  const TzvBytes from = zvTestWrite([](TzvWriter& w) { w.WriteString(u"B"); });
  const TzvBytes to = zvTestWrite([](TzvWriter& w) { w.WriteString(u"a"); });
  // Patches the serialized name B into "a", which collides with A apart from case. Both strings
  // have one character and the same encoded size, so the rest of the stream keeps its position.
  auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(at, bytes.end());
  std::copy(to.begin(), to.end(), at);
  TzvFieldsDescriptor loaded(Dict);
  // Loading does not refuse the duplicate; it surfaces in CheckValid.
  zvTestRead(bytes, [&](TzvReader& r) { loaded.LoadFromReader(r); });
  ZV_EXPECT_RAISES(loaded.CheckValid(false), zvrcNameNotUnique, u"Duplicated field name: a");
}

// ---- stream --------------------------------------------------------------------------------------------------------

TEST_F(FieldsDescriptor, StreamRoundTripsAndWritesRefNrAsInt64ForOldClients) {
  Fields->AddField(u"Id", u"", T::zvtInt32, 0, 0, true);
  Fields->AddField(u"Ref", u"", T::zvtRefNr, 0, 0, false);
  Fields->AddField(u"Name", u"The name", T::zvtWideString, 20, 0, false);

  TzvFieldsDescriptor loaded(Dict);
  zvTestRead(Save(zvcZorvaneVersion), [&](TzvReader& r) { loaded.LoadFromReader(r); });
  EXPECT_TRUE(loaded.IsEqual(Fields));
  EXPECT_EQ(loaded.FieldDescriptor(1)->FieldType(), T::zvtRefNr);
  EXPECT_EQ(loaded.RecordLength(), Fields->RecordLength());

  // The flag is shared state that the save sets when it has to simplify the output, so it is
  // cleared before the call and again afterwards.
  zvDictInfoStripped = false;
  const TzvBytes old = Save(47004);
  EXPECT_TRUE(zvDictInfoStripped);
  zvDictInfoStripped = false;
  TzvFieldsDescriptor stripped(Dict);
  zvTestRead(old, [&](TzvReader& r) { stripped.LoadFromReader(r); });
  // The substitution is visible to the reader: the field returns as a plain Int64 with the same 8
  // bytes, so the record layout is unaffected.
  EXPECT_EQ(stripped.FieldDescriptor(1)->FieldType(), T::zvtInt64);
  EXPECT_EQ(stripped.FieldDescriptor(1)->Length(), 8);

  ZV_EXPECT_RAISES(Save(19999), zvrcIncompatibleServerVersion, u"Server is incompatible version.");
}

// A version-1 fields part with one field whose stored length is kept as stored.
TzvBytes VersionOneStream(int32_t aFieldsVersion, const TzvString& aClass, int32_t aLength, int32_t aLogRecLen) {
  // The write order is the stream format and must match what the loader reads. The parameters
  // cover the values the tests falsify: fields version, class name, the field's stored length, and
  // the record length, which is written twice.
  return zvTestWrite([&](TzvWriter& w) {
    zvWriteOldItemPart(w);
    w.WriteInteger(aFieldsVersion);
    w.WriteInteger(1);
    w.WriteString(aClass);
    w.WriteString(u"Old");
    w.WriteString(u"");
    w.WriteString(u"zvtShortString");
    w.WriteInteger(10);
    w.WriteInteger(0);
    w.WriteBoolean(false);
    zvWriteOldItemPart(w);
    w.WriteInteger(1); // the field's own part, version 1
    w.WriteInteger(0);
    w.WriteInteger(aLength);
    w.WriteBoolean(false);
    w.WriteBoolean(false);
    w.WriteInteger(aLogRecLen);
    w.WriteInteger(aLogRecLen);
  });
}

TEST_F(FieldsDescriptor, StreamReadsOldVersionsAndRefusesBadOnes) {
  zvTestRead(VersionOneStream(1, u"TzvFieldDescriptor", 11, 11), [&](TzvReader& r) { Fields->LoadFromReader(r); });
  ASSERT_EQ(Fields->FieldCount(), 1);
  EXPECT_EQ(Fields->FieldDescriptor(0)->Length(), 11);
  // The stored 11 is kept and not rounded up to 12, because loading does not recompute the layout.
  EXPECT_EQ(Fields->LogicalRecordLength(), 11);

  // These versions lie on either side of the accepted version 1, and the rest of the stream is
  // well formed, so the version alone causes the refusal.
  for (int32_t version : {0, 3})
    ZV_EXPECT_RAISES(zvTestRead(VersionOneStream(version, u"TzvFieldDescriptor", 11, 11),
                                [&](TzvReader& r) { Fields->LoadFromReader(r); }),
                     zvrcIncompatibleStream, u"Incompatible stream");
  ZV_EXPECT_RAISES(
      zvTestRead(VersionOneStream(1, u"TzvFantasyField", 11, 11), [&](TzvReader& r) { Fields->LoadFromReader(r); }),
      zvrcUnsupportedDictionaryDescriptor, u"FieldDescriptor class is not supported: TzvFantasyField");
  // Lengths that do not add up would let record access run past the buffer.
  ZV_EXPECT_RAISES(
      zvTestRead(VersionOneStream(1, u"TzvFieldDescriptor", 11, 200), [&](TzvReader& r) { Fields->LoadFromReader(r); }),
      zvrcIncompatibleStream, u"Incompatible stream");
  // Here the field and record lengths agree, so the mismatch above is not the cause; 70000 is
  // beyond the 65536 bytes a record may take.
  ZV_EXPECT_RAISES(zvTestRead(VersionOneStream(1, u"TzvFieldDescriptor", 70000, 70000),
                              [&](TzvReader& r) { Fields->LoadFromReader(r); }),
                   zvrcIncompatibleStream, u"Incompatible stream");
}

} // namespace

TEST_F(FieldsDescriptor, RecordsNeverOutgrowARecordBuffer) {
  // 65532 bytes of data and one bitmap word fill a record exactly.
  Fields->AddField(u"Data", u"", T::zvtByteArray, 65532, 0, false);
  EXPECT_EQ(Fields->RecordLength(), 65536);
  struct TCase {
    const char* what;
    std::function<void()> add;
  } cases[] = {
      {"append", [&] { Fields->AddField(u"Flag", u"", T::zvtBoolean, 0, 0, false); }},
      {"insert", [&] { Fields->InsertFieldAt(0, u"Flag", u"", T::zvtBoolean, 0, 0, false); }},
      // Sums that wrapped in 32 bits: a second field of 2 GB.
      {"wrapping sum", [&] { Fields->AddField(u"Huge", u"", T::zvtWideString, 0x3FFFFFFF, 0, false); }},
  };
  // Subscribed after the first field was added, so an empty call list at the end proves that the
  // size check runs before the notification.
  Notify = new TzvFieldNotifyItem(Fields);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A one-byte Flag is enough to fail: 65533 data bytes round up to 65536, and the bitmap word
    // comes on top. Count and length must then be unchanged.
    ZV_EXPECT_RAISES(c.add(), zvrcMaxRecordSizeExceeded, u"Maximum record size has been exceeded");
    EXPECT_EQ(Fields->FieldCount(), 1);
    EXPECT_EQ(Fields->RecordLength(), 65536);
  }
  // Refused before anyone was told of an insertion.
  EXPECT_TRUE(Notify->Calls.empty());
  // A field of no bytes still needs its NULL bit: the 33rd field takes a second bitmap word, which no longer fits.
  Fields->RemoveField(0);
  // 65529 bytes round up to 65532, which leaves room for exactly one bitmap word. Together with
  // the 31 empty fields below, that word's 32 bits are used up.
  Fields->AddField(u"Data", u"", T::zvtByteArray, 65529, 0, false);
  for (int32_t i = 1; i < 32; ++i)
    Fields->AddField(u"E" + zvIntToDecStr(i), u"", T::zvtByteArray, 0, 0, false);
  EXPECT_EQ(Fields->RecordLength(), 65536);
  // The data length does not change, but 33 bits need two words: 65532 + 8 = 65540.
  ZV_EXPECT_RAISES(Fields->AddField(u"E32", u"", T::zvtByteArray, 0, 0, false), zvrcMaxRecordSizeExceeded,
                   u"Maximum record size has been exceeded");
}

TEST_F(FieldsDescriptor, DuplicateChecksFollowRemovalsAndRenames) {
  AddInts(3);
  // The steps build on one another. F0 to F2 lose F0, then F1, now in front, becomes Renamed, then
  // the list is emptied.
  struct TStep {
    const char* what;
    std::function<void()> change;
    const char16_t* freeName;  // may be added afterwards
    const char16_t* takenName; // refused afterwards
  } steps[] = {
      {"remove", [&] { Fields->RemoveField(0); }, u"f0", u"F1"},
      {"rename", [&] { Fields->FieldDescriptor(0)->ChangeName(u"Renamed"); }, u"F1", u"RENAMED"},
      {"clear", [&] { Fields->Clear(false); }, u"Renamed", nullptr},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    // The taken name is tried first, while the list is exactly as the change left it. After Clear
    // no name is taken, hence the null in the last step.
    if (s.takenName != nullptr)
      ZV_EXPECT_RAISES(Fields->AddField(s.takenName, u"", T::zvtBoolean, 0, 0, false), zvrcNameNotUnique,
                       u"Duplicated field name");
    TzvFieldDescriptor* added = Fields->AddField(s.freeName, u"", T::zvtBoolean, 0, 0, false);
    EXPECT_EQ(Fields->GetFieldFromName(s.freeName), added->Number());
    // Takes the probe field out again, so that the next step meets the list it expects.
    Fields->RemoveField(added->Number());
  }
}
