/*
 * Checks the key descriptors of a table: how long a key is, how key fields follow changes to the
 * table's field list, which keys pass validation, and how keys are written to and read from
 * streams. Each test adds fields to a small table, makes keys over it through NewKey and queries
 * them, or compares saved bytes with a stream written by hand. Key fields refer to table fields by
 * number, so a move, insertion or removal in the table has to renumber them. A composite key adds
 * up its field lengths plus NULL flag bytes and caches the sum, so a change to its fields must
 * drop that cache. The stream tests cover the current version as well as the older form written
 * for version 19999.
 */
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyTestTable.h"
#include "zvsdValidationDescriptor.h"

namespace {

// Owns the table and the keys made over it, so tests work with plain pointers and free nothing
// themselves.
class KeyDescriptor : public ::testing::Test {
protected:
  // A key below a stand-alone index-like parent of the table, so that key fields find the table's fields.
  template <class K = TzvCompKeyDescriptor> K* NewKey() {
    // The key is stored in the list at once, so TearDown frees it even when a test stops early at
    // a fatal check.
    keys.push_back(new K(&table));
    return static_cast<K*>(keys.back());
  }
  // Frees the newest key first. TearDown runs before the fixture's members are destroyed, so the
  // table the keys point to still exists while they go.
  void TearDown() override {
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      (*it)->Free();
  }
  // Tests that create a key by other means push it here too, and keys.back() is the one made last.
  std::vector<TzvBaseKeyDescriptor*> keys;
  TzvKeyTestTable table;
};

// ---- key lengths ---------------------------------------------------------------------------------------------------

TEST_F(KeyDescriptor, CompositeKeyLengthAddsNullFlagBytes) {
  table.Field(u"I", TzvFieldType::zvtInt32);
  // Takes (10 + 1) * 2 = 22 bytes in a key: ten characters and one more, at two bytes each.
  table.Field(u"W", TzvFieldType::zvtWideString, 10);
  auto* key = NewKey();
  key->Add(0);
  // The lower-case name finds field W, so the look-up by name ignores case.
  key->Add(u"w");
  EXPECT_EQ(key->KeyFields(1)->FieldNumber(), 1);
  EXPECT_EQ(key->KeyLen(), 27u); // 4 + 22 + 1 flag byte
  auto* noNull = NewKey<TzvNoNullCompKeyDescriptor>();
  noNull->Add(0);
  noNull->Add(1);
  // The same two fields without a flag byte: 4 + 22.
  EXPECT_EQ(noNull->KeyLen(), 26u);

  for (int i = 0; i < 9; ++i)
    table.Field(u"N" + zvIntToDecStr(i), TzvFieldType::zvtInt32);
  auto* nine = NewKey();
  for (int i = 0; i < 9; ++i)
    nine->Add(2 + i);
  // One flag byte covers eight fields, so the ninth opens a second one: 36 + 2 = 38. This call
  // also fills the cache that the removal below has to drop.
  EXPECT_EQ(nine->KeyLen(), 9u * 4 + 2);
  // The cached length follows removals.
  nine->Delete(8);
  EXPECT_EQ(nine->KeyLen(), 8u * 4 + 1);
}

TEST_F(KeyDescriptor, KeyFieldLengthOverrides) {
  // A character override shortens a string: 5 of 20 gives 5 + 1 = 6, while 25 exceeds the field
  // and leaves 21. On a short string the byte override wins when it is larger, so 5 characters
  // with 10 bytes give 10. On a byte array it wins when it is smaller: 8 gives 8, but 30 stays at
  // 20. The wide string with 50 bytes and the integer keep their own lengths of 22 and 4.
  struct Case {
    TzvFieldType type;
    int32_t units, chars, bytes, expected;
  };
  const Case cases[] = {
      {TzvFieldType::zvtShortString, 20, 0, 0, 21},  {TzvFieldType::zvtShortString, 20, 5, 0, 6},
      {TzvFieldType::zvtShortString, 20, 5, 10, 10}, {TzvFieldType::zvtShortString, 20, 25, 0, 21},
      {TzvFieldType::zvtNullString, 20, 5, 3, 6},    {TzvFieldType::zvtWideString, 10, 4, 0, 10},
      {TzvFieldType::zvtWideString, 10, 0, 50, 22},  {TzvFieldType::zvtByteArray, 20, 0, 8, 8},
      {TzvFieldType::zvtByteArray, 20, 0, 30, 20},   {TzvFieldType::zvtInt32, 0, 5, 2, 4},
  };
  for (const Case& c : cases) {
    // The count before the add is the number the new field will get, so each case keys its own
    // field although the table keeps growing.
    const int32_t number = table.Fields->FieldCount();
    table.Field(u"F" + zvIntToDecStr(number), c.type, c.units);
    auto* key = NewKey<TzvNoNullCompKeyDescriptor>();
    TzvKeyFieldDescriptor* field = key->Add(number);
    field->SetOverrideLengthChars(c.chars);
    field->SetOverrideLengthBytes(c.bytes);
    EXPECT_EQ(field->KeyLength(), c.expected)
        << zvStringToUtf8(zvFieldTypeName(c.type)) << " " << c.chars << "/" << c.bytes;
    // The no-NULL key adds no flag bytes, so with one field the key is exactly as long as that
    // field.
    EXPECT_EQ(key->KeyLen(), static_cast<uint32_t>(c.expected));
  }
}

TEST_F(KeyDescriptor, CharacterOverrideEqualToByteOverrideIsStored) {
  table.Field(u"S", TzvFieldType::zvtShortString, 20);
  auto* key = NewKey<TzvNoNullCompKeyDescriptor>();
  TzvKeyFieldDescriptor* field = key->Add(0);
  // Five bytes are fewer than the 20 + 1 the string needs, so the key stays at 21. Reading KeyLen
  // next puts that 21 into the cache.
  field->SetOverrideLengthBytes(5);
  EXPECT_EQ(key->KeyLen(), 21u);
  // The new value equals the byte override already stored but is still a change of its own. If it
  // were skipped as no change, KeyLen would go on returning the cached 21.
  field->SetOverrideLengthChars(5);
  EXPECT_EQ(field->OverrideLengthChars(), 5);
  EXPECT_EQ(key->KeyLen(), 6u); // the cached length was dropped
  EXPECT_EQ(field->KeyChars(), 5);
}

// ---- renumbering ---------------------------------------------------------------------------------------------------

TEST_F(KeyDescriptor, KeyFieldsFollowFieldMovesAndRefuseRemoval) {
  for (int i = 0; i < 7; ++i)
    table.Field(u"F" + zvIntToDecStr(i), TzvFieldType::zvtInt32);
  auto* key = NewKey();
  for (int n : {2, 3, 4, 5})
    key->Add(n);
  // Reads the numbers anew on each call, so every check sees the state after the latest change.
  auto numbers = [&] {
    std::vector<int32_t> result;
    for (int32_t i = 0; i < key->KeyFieldCount(); ++i)
      result.push_back(key->KeyFields(i)->FieldNumber());
    return result;
  };
  // Field 2 goes to position 5 and the fields from 3 to 5 each move down by one, so 2, 3, 4, 5
  // becomes 5, 2, 3, 4. The order within the key does not change.
  table.Fields->MoveField(2, 5);
  EXPECT_EQ(numbers(), (std::vector<int32_t>{5, 2, 3, 4}));
  // The opposite direction: the field at 5 goes to 0 and those at 0 to 4 move up by one, which
  // turns 2, 3, 4 into 3, 4, 5.
  table.Fields->MoveField(5, 0);
  EXPECT_EQ(numbers(), (std::vector<int32_t>{0, 3, 4, 5}));
  // Numbers from 1 upwards move up by one. The list now reads F2, New, F0, F1, F3, F4, F5, F6,
  // which is why the refused removal of number 5 names F4.
  table.Fields->InsertFieldAt(1, u"New", u"", TzvFieldType::zvtInt32, 0, 0, false);
  EXPECT_EQ(numbers(), (std::vector<int32_t>{0, 4, 5, 6}));

  // Removing a keyed field is refused before anything changes; an unkeyed one renumbers the rest.
  ZV_EXPECT_RAISES(table.Fields->RemoveField(5), zvrcObjectInUse,
                   u"Cannot remove field F4 because it is still referenced by an index");
  EXPECT_EQ(table.Fields->FieldCount(), 8);
  EXPECT_EQ(numbers(), (std::vector<int32_t>{0, 4, 5, 6}));
  // Number 1 is the field New, which no key uses.
  table.Fields->RemoveField(1);
  EXPECT_EQ(numbers(), (std::vector<int32_t>{0, 3, 4, 5}));
  // Checks the field itself and not just its number: after all the moves the second key field
  // still means F3.
  EXPECT_EQ(key->KeyFields(1)->Field()->Name(), u"F3");
}

TEST_F(KeyDescriptor, OwnFieldKeyFieldResolvesToTheFieldAboveAndIgnoresRenumbering) {
  table.Field(u"A", TzvFieldType::zvtInt32);
  TzvFieldDescriptor* b = table.Field(u"B", TzvFieldType::zvtShortString, 8);
  auto* validations = static_cast<TzvFieldValidationsDescriptor*>(b->EnsureValidations());
  auto* minMax = static_cast<TzvMinMaxValidationDescriptor*>(
      validations->AddValidation(u"Range", &TzvMinMaxValidationDescriptor::zvClassInfo));
  // This key field sits inside B's own validations, so it carries a fixed marker instead of a
  // position and finds B through its parents.
  TzvKeyFieldDescriptor* field = minMax->AddKeyField();
  EXPECT_EQ(field->FieldNumber(), zvcOwnFieldKeyFieldNumber);
  EXPECT_EQ(field->Field(), b);
  // Changes B's number from 1 to 0. A marker that was renumbered like an ordinary position would
  // no longer lead to B.
  table.Fields->MoveField(1, 0);
  EXPECT_EQ(field->FieldNumber(), zvcOwnFieldKeyFieldNumber);
  EXPECT_EQ(field->Field(), b);
  EXPECT_EQ(field->KeyLength(), 9);
  field->CheckValid(true);
}

// ---- checks --------------------------------------------------------------------------------------------------------

TEST_F(KeyDescriptor, CompositeKeyChecks) {
  table.Field(u"A", TzvFieldType::zvtInt32);
  auto* key = NewKey();
  ZV_EXPECT_RAISES(key->CheckValid(false), zvrcInvalidDescriptor, u"Composite key requires a minimum of one field");
  // An unknown name does not raise here: the key field is added with number -1, and the mistake
  // surfaces only in CheckValid.
  key->Add(u"Missing");
  EXPECT_EQ(key->KeyFields(0)->FieldNumber(), -1);
  ZV_EXPECT_RAISES(key->CheckValid(false), zvrcInvalidDescriptorNumber, u"Invalid field number: -1");
  // Gives the answer as a bool, where CheckValid raises for the same key.
  EXPECT_FALSE(key->IsValidForTable(&table));
  key->KeyFields(0)->SetFieldNumber(0);
  key->CheckValid(true);
  EXPECT_TRUE(key->IsValidForTable(&table));
}

TEST_F(KeyDescriptor, NoNullKeyAcceptsOnlyFieldsThatAreAlwaysFilled) {
  // A field counts as filled when it is required, when its type is one of the three accepted
  // without any default, or when it has a suitable default. The empty default does not help, so
  // that row is refused like the plain field.
  struct Case {
    const char16_t* name;
    TzvFieldType type;
    bool required;
    // Null means the field gets no default descriptor at all.
    TzvClassRef defaultClass;
    bool accepted;
  };
  const Case cases[] = {
      {u"Req", TzvFieldType::zvtInt32, true, nullptr, true},
      {u"Auto", TzvFieldType::zvtAutoInc, false, nullptr, true},
      {u"Rev", TzvFieldType::zvtRecRev, false, nullptr, true},
      {u"Ref", TzvFieldType::zvtRefNr, false, nullptr, true},
      {u"Lsn", TzvFieldType::zvtInt64, false, &TzvNextLSNDefaultValueDescriptor::zvClassInfo, true},
      {u"Guid", TzvFieldType::zvtGuid, false, &TzvAutoGuidDefaultValueDescriptor::zvClassInfo, true},
      {u"Const", TzvFieldType::zvtDate, false, &TzvConstDefaultValueDescriptor::zvClassInfo, true},
      {u"Plain", TzvFieldType::zvtInt32, false, nullptr, false},
      {u"Empty", TzvFieldType::zvtInt64, false, &TzvEmptyDefaultValueDescriptor::zvClassInfo, false},
      {u"GuidConst", TzvFieldType::zvtGuid, false, &TzvConstDefaultValueDescriptor::zvClassInfo, true},
  };
  for (const Case& c : cases) {
    const int32_t number = table.Fields->FieldCount();
    TzvFieldDescriptor* f = table.Field(c.name, c.type, 0, c.required);
    if (c.defaultClass != nullptr) f->AddDefaultValue(c.defaultClass);
    auto* key = NewKey<TzvNoNullCompKeyDescriptor>();
    key->Add(number);
    // Code 0 stands for a call that raised nothing, so accepted and refused rows can share one
    // loop.
    const TzvRaisedInfo r = zvRaisedBy([&] { key->CheckValid(true); });
    if (c.accepted) {
      EXPECT_EQ(r.Code, 0) << zvStringToUtf8(c.name) << ": " << zvStringToUtf8(r.Message);
    } else {
      EXPECT_EQ(r.Code, zvrcInvalidDescriptor) << zvStringToUtf8(c.name);
      EXPECT_NE(r.Message.find(TzvString(u"Field \"") + c.name + u"\" is not marked as required"), TzvString::npos)
          << zvStringToUtf8(r.Message);
    }
  }
}

TEST_F(KeyDescriptor, NullsAndFixedKeys) {
  table.Field(u"Opt", TzvFieldType::zvtInt32);
  table.Field(u"Req", TzvFieldType::zvtInt32, 0, true);
  auto* key = NewKey();
  // A required field cannot hold NULL, so the key reports none.
  key->Add(1);
  EXPECT_FALSE(key->CanContainNulls());
  // An optional field joins the key, but under nbFilterNull it does not count as a source of
  // NULLs.
  key->Add(0)->SetNullBehaviour(TzvNullBehaviour::nbFilterNull);
  EXPECT_FALSE(key->CanContainNulls());
  // With nbBottom the same field does count, and one such field is enough for the whole key.
  key->KeyFields(1)->SetNullBehaviour(TzvNullBehaviour::nbBottom);
  EXPECT_TRUE(key->CanContainNulls());

  // These keys have a fixed length that needs no fields to be added and includes no flag byte.
  EXPECT_EQ(NewKey<TzvRefKeyDescriptor>()->KeyLen(), 8u);
  EXPECT_EQ(NewKey<TzvInt64KeyDescriptor>()->KeyLen(), 8u);
  EXPECT_EQ(NewKey<TzvBlobCacheKeyDescriptor>()->KeyLen(), 28u);
  // Refers to the TzvBlobCacheKeyDescriptor, the last key made above.
  EXPECT_FALSE(keys.back()->CanContainNulls());
}

// ---- streams -------------------------------------------------------------------------------------------------------

// The item part of an item with the given ID.
void ItemPart(TzvWriter& w, int32_t aID) {
  // A key and each of its key fields both begin with this part, so the hand-written streams need
  // it once per object. The ID belongs to the single object and must be taken from the one under
  // test for the bytes to match.
  w.WriteInteger(3);
  w.WriteListBegin();
  w.WriteListEnd();
  w.WriteInteger(aID);
  w.WriteString(u"");
}

TEST_F(KeyDescriptor, CompositeKeyStreamIsExact) {
  table.Field(u"A", TzvFieldType::zvtInt32);
  auto* key = NewKey<TzvNoNullCompKeyDescriptor>();
  TzvKeyFieldDescriptor* field = key->Add(0);
  field->SetDesc(u"d");
  field->SetAscend(false);
  field->SetNullBehaviour(TzvNullBehaviour::nbAsAscend);
  // The parts run from base class to derived class: item, key, composite key with its key fields
  // nested inside, and last the no-NULL part. Any change to the order or the values in
  // SaveToWriter fails here and would make streams already stored differ from new ones.
  const TzvBytes expected = zvTestWrite([&](TzvWriter& w) {
    ItemPart(w, key->ID());
    w.WriteIdent(u"BKD");
    w.WriteInteger(1);
    // Says that no key filter follows; the malformed-stream test sets the same flag to true.
    w.WriteBoolean(false);
    w.WriteInteger(1); // composite key part
    w.WriteInteger(1);
    // The class name precedes the key field's own data, because the reader has to create the right
    // type before it can load the rest.
    w.WriteString(u"TzvKeyFieldDescriptor");
    w.WriteInteger(0);
    ItemPart(w, field->ID());
    w.WriteInteger(2);
    w.WriteString(u"d");
    w.WriteString(u"");
    w.WriteBoolean(false);
    w.WriteInteger(1); // locale part: none of its own
    w.WriteBoolean(false);
    w.WriteInteger(0);
    w.WriteInteger(0);
    // Written as a name and not as a number, so the spelling is part of the stream format.
    w.WriteString(u"nbAsAscend");
    w.WriteInteger(1); // no-NULL part
  });
  EXPECT_EQ(zvSavedBytes(key, zvcZorvaneVersion), expected);
}

TEST_F(KeyDescriptor, StreamsRoundTrip) {
  table.Field(u"A", TzvFieldType::zvtInt32);
  table.Field(u"S", TzvFieldType::zvtShortString, 20);
  table.Field(u"W", TzvFieldType::zvtWideString, 20);
  auto* key = NewKey();
  key->Add(0)->SetKeyFieldEngine(u"Engine");
  auto* text = static_cast<TzvTextKeyFieldDescriptor*>(key->Add(1, &TzvTextKeyFieldDescriptor::zvClassInfo));
  text->SetIgnoreCase(true);
  text->SetOverrideLengthChars(5);
  auto* ext = static_cast<TzvExtTextKeyFieldDescriptor*>(key->Add(2, &TzvExtTextKeyFieldDescriptor::zvClassInfo));
  ext->AddLocaleDescriptor()->SetLocale(1031);
  ext->LocaleDescriptor()->SetIgnoreWidth(true);
  ext->SetNullBehaviour(TzvNullBehaviour::nbFilterNonNull);

  const TzvBytes bytes = zvSavedBytes(key, zvcZorvaneVersion);
  auto* copy = NewKey();
  zvLoadAll(copy, bytes);
  ASSERT_EQ(copy->KeyFieldCount(), 3);
  // Equality is checked in both directions, so a comparison that looked at only one side's data
  // would be noticed.
  EXPECT_TRUE(copy->IsEqual(key));
  EXPECT_TRUE(key->IsEqual(copy));
  // The copy began without fields, so this class can only come from the name in the stream.
  EXPECT_EQ(copy->KeyFields(2)->ClassName(), u"TzvExtTextKeyFieldDescriptor");
  EXPECT_EQ(copy->KeyFields(2)->LocaleDescriptor()->Locale(), 1031u);
  EXPECT_EQ(copy->KeyLen(), key->KeyLen());
  // One character more in one override makes the keys differ, which shows that IsEqual looks at
  // overrides and that the matches above mean something.
  copy->KeyFields(1)->SetOverrideLengthChars(6);
  EXPECT_FALSE(copy->IsEqual(key));

  for (TzvBaseKeyDescriptor* fixed : {static_cast<TzvBaseKeyDescriptor*>(NewKey<TzvRefKeyDescriptor>()),
                                      static_cast<TzvBaseKeyDescriptor*>(NewKey<TzvBlobCacheKeyDescriptor>())}) {
    // The fixed keys must load from the older form as well as from the current one, with the same
    // result.
    for (int32_t version : {19999, zvcZorvaneVersion}) {
      TzvBaseKeyDescriptor* read = TzvBaseKeyDescriptor::CreateKey(&fixed->ClassType(), &table);
      // Built through CreateKey and not through NewKey, so it has to be added to the list by hand
      // or TearDown would not free it.
      keys.push_back(read);
      zvLoadAll(read, zvSavedBytes(fixed, version));
      EXPECT_TRUE(read->IsEqual(fixed));
    }
  }
}

TEST_F(KeyDescriptor, OldClientsGetTheOldKeyFieldFormOrARefusal) {
  table.Field(u"S", TzvFieldType::zvtShortString, 20);
  auto* key = NewKey();
  TzvKeyFieldDescriptor* plain = key->Add(0);
  // The old form has no place for a length override, so saving raises instead of leaving it out
  // silently.
  plain->SetOverrideLengthBytes(4);
  ZV_EXPECT_RAISES(zvSavedBytes(key, 19999), zvrcIncompatibleServerVersion, u"Server is incompatible version.");
  // Clears the first reason for refusal, so the next one can only come from the locale on a plain
  // key field.
  plain->SetOverrideLengthBytes(0);
  plain->AddLocaleDescriptor();
  ZV_EXPECT_RAISES(zvSavedBytes(key, 19999), zvrcIncompatibleServerVersion, u"Server is incompatible version.");
  key->Delete(0);

  // The extended text key field carries its own locale as an LCID and five flags.
  auto* ext = static_cast<TzvExtTextKeyFieldDescriptor*>(key->Add(0, &TzvExtTextKeyFieldDescriptor::zvClassInfo));
  TzvLocaleDescriptor* locale = ext->AddLocaleDescriptor();
  locale->SetLocale(1031);
  locale->SetIgnoreNonSpace(true);
  locale->SetUseStringSort(true);
  const TzvBytes bytes = zvSavedBytes(key, 19999);
  // Only the end of the stream is compared, the part the extended text key field adds; the item
  // and key parts before it are not this test's concern.
  const TzvBytes expectedTail = zvTestWrite([&](TzvWriter& w) {
    w.WriteInteger(1); // text key field part
    w.WriteBoolean(false);
    w.WriteInteger(1); // extended part, old form
    w.WriteInteger(1031);
    // Just two of the five flags are true, matching the two options set on the locale above.
    for (bool flag : {false, true, false, false, true})
      w.WriteBoolean(flag);
  });
  // Without this fatal check a stream that is too short would put the start of the comparison
  // below before the beginning of the buffer.
  ASSERT_GT(bytes.size(), expectedTail.size());
  EXPECT_TRUE(std::equal(expectedTail.begin(), expectedTail.end(), bytes.end() - expectedTail.size()));
  auto* copy = NewKey();
  zvLoadAll(copy, bytes);
  TzvLocaleDescriptor* read = copy->KeyFields(0)->LocaleDescriptor();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Locale(), 1031u);
  EXPECT_TRUE(read->IgnoreNonSpace());
  EXPECT_TRUE(read->UseStringSort());
  EXPECT_FALSE(read->IgnoreWidth());

  // The LCID and the five flags leave no room for a storage code page, so even the extended key
  // field is refused once one is set.
  locale->SetOverrideStorageCodepage(1252);
  ZV_EXPECT_RAISES(zvSavedBytes(key, 19999), zvrcIncompatibleServerVersion, u"Server is incompatible version.");
}

TEST_F(KeyDescriptor, MalformedStreamsAreRefused) {
  table.Field(u"A", TzvFieldType::zvtInt32);
  auto* key = NewKey();
  key->Add(0);
  const int32_t id = key->ID();
  // Writes a composite key that ends right after the key field's class name and one number, with
  // no key field data. The ident, the filter flag and the class name can each be varied, so a case
  // departs from the accepted form in one known place.
  auto compPart = [&](TzvWriter& w, const TzvString& aIdent, bool aFilter, const TzvString& aClass) {
    ItemPart(w, id);
    w.WriteIdent(aIdent);
    w.WriteInteger(1);
    w.WriteBoolean(aFilter);
    w.WriteInteger(1);
    w.WriteInteger(1);
    w.WriteString(aClass);
    w.WriteInteger(0);
  };
  // Each stream is loaded into a new key, so what a failed load leaves behind cannot affect the
  // next case.
  auto refused = [&](const TzvBytes& aBytes) {
    auto* target = NewKey();
    return zvRaisedBy([&] { zvLoadAll(target, aBytes); });
  };
  TzvRaisedInfo r = refused(zvTestWrite([&](TzvWriter& w) { compPart(w, u"BKD", false, u"TzvNoSuchKeyField"); }));
  EXPECT_EQ(r.Code, zvrcUnsupportedDictionaryDescriptor);
  EXPECT_NE(r.Message.find(u"KeyFieldDescriptor class is not supported: TzvNoSuchKeyField"), TzvString::npos);
  EXPECT_EQ(refused(zvTestWrite([&](TzvWriter& w) { compPart(w, u"BKX", false, u"TzvKeyFieldDescriptor"); })).Code,
            zvrcIncompatibleStream);
  // A key filter whose envelope is cut short is refused rather than dropped.
  EXPECT_EQ(refused(zvTestWrite([&](TzvWriter& w) { compPart(w, u"BKD", true, u"TzvKeyFieldDescriptor"); })).Code,
            zvrcInvalidParameter);
  // A key part of another version.
  EXPECT_EQ(refused(zvTestWrite([&](TzvWriter& w) {
              // This stream and the next leave out the ident and go on with a number straight
              // after the item part.
              ItemPart(w, id);
              w.WriteInteger(2);
            })).Code,
            zvrcIncompatibleStream);
  EXPECT_EQ(refused(zvTestWrite([&](TzvWriter& w) {
              ItemPart(w, id);
              w.WriteInteger(1);
              w.WriteInteger(-1);
            })).Code,
            zvrcIncompatibleStream);
}

TEST_F(KeyDescriptor, KeysNeverOutgrowAKeyBuffer) {
  for (int32_t i = 0; i < 3; ++i)
    table.Field(u"S" + zvIntToDecStr(i), TzvFieldType::zvtShortString, 255);
  struct TCase {
    const char* what;
    std::vector<int32_t> byteOverrides;
    // The length includes one flag byte, so an override of 65535 gives 65536, the longest accepted
    // here. Three times 2,147,483,647 is 6,442,450,941, which does not fit into 32 bits, so KeyLen
    // reports UINT32_MAX rather than a wrapped sum that looks valid.
    uint32_t expected;
    TzvResult code;
  } cases[] = {
      // Three overrides of 2 GB once summed to 2,147,483,646 in 32 bits.
      {"three overrides of 2 GB", {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, UINT32_MAX, zvrcMaxKeySizeExceeded},
      {"one byte too long", {100000}, 100001, zvrcMaxKeySizeExceeded},
      {"exactly a key buffer", {65535}, 65536, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto* key = NewKey();
    // The short strings need 256 bytes each, so these larger byte overrides decide the length.
    for (size_t i = 0; i < c.byteOverrides.size(); ++i)
      key->Add(static_cast<int32_t>(i))->SetOverrideLengthBytes(c.byteOverrides[i]);
    EXPECT_EQ(key->KeyLen(), c.expected);
    // KeyLen reports an oversized length without raising; CheckValid is where such a key is
    // refused.
    EXPECT_EQ(zvRaisedBy([&] { key->CheckValid(true); }).Code, c.code);
  }

  // A stored override beyond a key buffer is refused by the reader.
  auto* source = NewKey();
  // Neither the setter nor the save below checks the limit, so the stream can be produced and the
  // refusal has to come from loading it.
  source->Add(0)->SetOverrideLengthBytes(zvMaxBufferSize + 1);
  const TzvBytes bytes = zvTestWrite([&](TzvWriter& w) { source->SaveToWriter(w, zvcZorvaneVersion); });
  auto* target = NewKey();
  EXPECT_EQ(zvRaisedBy([&] { zvLoadAll(target, bytes); }).Code, zvrcIncompatibleStream);
}

} // namespace
