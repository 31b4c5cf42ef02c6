/*
 * Checks the descriptors that define a field's default value: the field types a kind accepts, the
 * settings that can be changed, how a constant adapts when its field changes, and the exact bytes
 * a descriptor is saved as. A field creates its descriptor through AddDefaultValue, and CheckValid
 * later judges whether kind and type fit together. Stream tests build the expected bytes with the
 * writer's own primitives, compare them with a saved descriptor and load them into a second one
 * that must compare equal. The version passed when saving selects between the current layout and
 * an older, shorter one.
 */
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdKeyTestTable.h"

namespace {

class DefaultValue : public ::testing::Test {
protected:
  // aClass decides what is created, while T is only the static type of the result. The cast is
  // unchecked, so T has to match aClass. A null class gives the constant kind, which
  // ConstantFollowsTheFieldShape asserts.
  template <class T = TzvBaseDefaultValueDescriptor> T* AddDefault(TzvFieldDescriptor* aField, TzvClassRef aClass) {
    return static_cast<T*>(aField->AddDefaultValue(aClass));
  }
  TzvKeyTestTable table;
};

// Writes the part that comes before a kind's own data: the version, an empty list and, for version
// 3 only, the ID and an empty string. With version 1 aID is ignored, so callers pass 0.
void ItemPart(TzvWriter& w, int32_t aVersion, int32_t aID) {
  w.WriteInteger(aVersion);
  w.WriteListBegin();
  w.WriteListEnd();
  if (aVersion == 3) {
    w.WriteInteger(aID);
    w.WriteString(u"");
  }
}

// The BLOB test runs over this list, so a new kind is covered there only once it is added here.
const TzvClassRef cAllClasses[] = {
    &TzvConstDefaultValueDescriptor::zvClassInfo,       &TzvCurrentDateTimeDefaultValueDescriptor::zvClassInfo,
    &TzvCurrentUserDefaultValueDescriptor::zvClassInfo, &TzvAutoGuidDefaultValueDescriptor::zvClassInfo,
    &TzvEmptyDefaultValueDescriptor::zvClassInfo,       &TzvNextLSNDefaultValueDescriptor::zvClassInfo,
};

TEST_F(DefaultValue, BlobFieldsTakeNoDefault) {
  TzvFieldDescriptor* memo = table.Field(u"Memo", TzvFieldType::zvtBlobMemo);
  for (TzvClassRef cls : cAllClasses) {
    const TzvRaisedInfo r = zvRaisedBy([&] { memo->AddDefaultValue(cls); });
    EXPECT_EQ(r.Code, zvrcInvalidFieldDescriptor);
    EXPECT_NE(r.Message.find(u"\"" + cls->ClassName() + u"\" is not supported for field type \"zvtBlobMemo\""),
              TzvString::npos);
    // A refused class leaves nothing behind on the field, so one memo field can serve for the
    // whole list.
    EXPECT_EQ(memo->DefaultValue(), nullptr);
  }
}

TEST_F(DefaultValue, CheckValidRefusesUnsupportedTypes) {
  struct Case {
    TzvClassRef cls;
    TzvFieldType accepted, refused;
  };
  const Case cases[] = {
      {&TzvConstDefaultValueDescriptor::zvClassInfo, TzvFieldType::zvtGuid, TzvFieldType::zvtBlob},
      {&TzvCurrentDateTimeDefaultValueDescriptor::zvClassInfo, TzvFieldType::zvtTime, TzvFieldType::zvtInt32},
      {&TzvCurrentUserDefaultValueDescriptor::zvClassInfo, TzvFieldType::zvtWideString, TzvFieldType::zvtChar},
      {&TzvAutoGuidDefaultValueDescriptor::zvClassInfo, TzvFieldType::zvtGuid, TzvFieldType::zvtByteArray},
      {&TzvEmptyDefaultValueDescriptor::zvClassInfo, TzvFieldType::zvtInt32, TzvFieldType::zvtDate},
      {&TzvEmptyDefaultValueDescriptor::zvClassInfo, TzvFieldType::zvtShortString, TzvFieldType::zvtInterval},
      {&TzvNextLSNDefaultValueDescriptor::zvClassInfo, TzvFieldType::zvtInt64, TzvFieldType::zvtInt32},
  };
  int n = 0;
  for (const Case& c : cases) {
    TzvFieldDescriptor* good = table.Field(u"G" + zvIntToDecStr(n), c.accepted, 10);
    AddDefault(good, c.cls)->CheckValid(true);
    // The counter moves on only here, so the fields of one row share a number: G0 and B0, then G1
    // and B1. Names stay unique within the table.
    TzvFieldDescriptor* bad = table.Field(u"B" + zvIntToDecStr(n++), c.refused, 10);
    // Creation only refuses BLOB fields; the check refuses what the kind cannot serve.
    if (zvBlobFieldTypes.Contains(c.refused)) {
      EXPECT_EQ(zvRaisedBy([&] { bad->AddDefaultValue(c.cls); }).Code, zvrcInvalidFieldDescriptor);
      continue;
    }
    TzvBaseDefaultValueDescriptor* def = AddDefault(bad, c.cls);
    const TzvRaisedInfo r = zvRaisedBy([&] { def->CheckValid(false); });
    EXPECT_EQ(r.Code, zvrcInvalidFieldDescriptor) << zvStringToUtf8(c.cls->ClassName());
    EXPECT_NE(r.Message.find(u"\"" + c.cls->ClassName() + u"\" is not supported for field type \"" +
                             zvFieldTypeName(c.refused) + u"\""),
              TzvString::npos);
  }
}

TEST_F(DefaultValue, NextLSNSettingsAreFixed) {
  TzvFieldDescriptor* lsn = table.Field(u"Lsn", TzvFieldType::zvtInt64);
  auto* def = AddDefault(lsn, &TzvNextLSNDefaultValueDescriptor::zvClassInfo);
  // The three setters get the opposite of the fixed values. They raise nothing and change nothing,
  // so the getters below still answer server, True and True. ApplyOnModify is the setting that can
  // be changed for this kind.
  def->SetApplyAt({TzvApplyAt::aaClient});
  def->SetApplyOnInsert(false);
  def->SetOverwriteNonNull(false);
  EXPECT_EQ(def->ApplyAt(), zvApplyAtServer);
  EXPECT_TRUE(def->ApplyOnInsert());
  EXPECT_TRUE(def->OverwriteNonNull());
  def->SetApplyOnModify(false);
  EXPECT_FALSE(def->ApplyOnModify());
  // The apply-info interface has to report the same value as the descriptor's own getter.
  const IzvDefaultValueApplyInfo* info = def;
  EXPECT_FALSE(info->dvApplyOnModify());

  auto* plain =
      AddDefault(table.Field(u"Guid", TzvFieldType::zvtGuid), &TzvAutoGuidDefaultValueDescriptor::zvClassInfo);
  // A kind without fixed settings shows the starting values: both sides, on insert but not on
  // modify, and filling NULL fields only.
  EXPECT_EQ(plain->ApplyAt(), zvApplyAtBoth);
  EXPECT_TRUE(plain->ApplyOnInsert());
  EXPECT_FALSE(plain->ApplyOnModify());
  EXPECT_FALSE(plain->OverwriteNonNull());
  // This comes last because a read-only table makes the setter raise.
  table.ReadOnly = true;
  ZV_EXPECT_RAISES(plain->SetApplyOnModify(true), zvrcDictionaryReadOnly, u"read only");
}

TEST_F(DefaultValue, ConstantFollowsTheFieldShape) {
  TzvFieldDescriptor* name = table.Field(u"Name", TzvFieldType::zvtNullString, 10);
  auto* def = AddDefault<TzvConstDefaultValueDescriptor>(name, nullptr);
  ASSERT_EQ(def->ClassName(), u"TzvConstDefaultValueDescriptor");
  // The value takes one byte more than the field has units: 10 units give 11 bytes, and further
  // down 20 give 21 and 30 give 31.
  EXPECT_EQ(def->DefaultValue(), TzvBytes(11, 0));
  def->SetAsVariant(TzvVariant(u"hello"));
  // Changing the field does not convert the constant at once. The conversion happens when the
  // value is next used, which is why the failing case in the next test raises from AsVariant and
  // not from the field change.
  name->SetUnits(20);
  table.Fields->UpdateSetupAndOffsets();
  EXPECT_EQ(def->AsVariant().ToString(), u"hello");
  EXPECT_EQ(def->FieldUnits(), 20);
  EXPECT_EQ(def->DefaultValue().size(), 21u);

  // The written value has the field's current shape, too.
  name->SetUnits(30);
  table.Fields->UpdateSetupAndOffsets();
  // Saving is the first use after the change to 30 units, so it has to bring the value into shape
  // itself. The copy sits on a field of 30 units and must compare equal after loading.
  const TzvBytes bytes = zvSavedBytes(def, zvcZorvaneVersion);
  EXPECT_EQ(def->DefaultValue().size(), 31u);
  auto* copy =
      AddDefault<TzvConstDefaultValueDescriptor>(table.Field(u"Copy", TzvFieldType::zvtNullString, 30), nullptr);
  zvLoadAll(copy, bytes);
  EXPECT_TRUE(copy->IsEqual(def));
  EXPECT_EQ(copy->AsVariant().ToString(), u"hello");
}

TEST_F(DefaultValue, FailedConversionRaisesAndKeepsTheNewShape) {
  TzvFieldDescriptor* field = table.Field(u"F", TzvFieldType::zvtNullString, 10);
  auto* def = AddDefault<TzvConstDefaultValueDescriptor>(field, nullptr);
  def->SetAsVariant(TzvVariant(u"abc"));
  field->SetFieldType(TzvFieldType::zvtInt32);
  table.Fields->UpdateSetupAndOffsets();
  // The text abc has no integer form, so the first read raises. By then the descriptor has already
  // taken the new type with four zero bytes, so the text is gone and a second read answers 0.
  ZV_EXPECT_RAISES(def->AsVariant(), zvrcInvalidFieldTransformation, u"Invalid field transformation.");
  EXPECT_EQ(def->FieldType(), TzvFieldType::zvtInt32);
  EXPECT_EQ(def->DefaultValue(), TzvBytes(4, 0));
  // Now in shape: reads succeed.
  EXPECT_EQ(def->AsVariant().AsInt64(), 0);
}

TEST_F(DefaultValue, SettingsPartIsExact) {
  TzvFieldDescriptor* field = table.Field(u"D", TzvFieldType::zvtDate);
  auto* def = AddDefault(field, &TzvCurrentDateTimeDefaultValueDescriptor::zvClassInfo);
  def->SetApplyAt({TzvApplyAt::aaClient});
  def->SetOverwriteNonNull(true);
  const TzvBytes expected = zvTestWrite([&](TzvWriter& w) {
    ItemPart(w, 3, def->ID());
    w.WriteIdent(u"BDVD");
    w.WriteInteger(1);
    // The three true flags stand for client side, insert and overwrite; the two false ones for
    // server side and modify.
    for (bool b : {true, false, true, false, true})
      w.WriteBoolean(b);
  });
  EXPECT_EQ(zvSavedBytes(def, zvcZorvaneVersion), expected);
  // The old layout has no room for settings that differ from the defaults, so saving raises
  // instead of dropping them. Once they are reset below, the same version saves without complaint.
  ZV_EXPECT_RAISES(zvSavedBytes(def, 19999), zvrcIncompatibleServerVersion, u"Server is incompatible version.");

  auto* copy =
      AddDefault(table.Field(u"D2", TzvFieldType::zvtDate), &TzvCurrentDateTimeDefaultValueDescriptor::zvClassInfo);
  zvLoadAll(copy, expected);
  EXPECT_TRUE(copy->IsEqual(def));

  // Old clients get the item part only, and reading it back gives the defaults.
  def->SetApplyAt(zvApplyAtBoth);
  def->SetOverwriteNonNull(false);
  const TzvBytes old = zvSavedBytes(def, 19999);
  EXPECT_EQ(old, zvTestWrite([](TzvWriter& w) { ItemPart(w, 1, 0); }));
  // The copy still holds the settings loaded above and now gets one more change, so the comparison
  // after loading shows that settings absent from the stream are reset.
  copy->SetApplyOnModify(true);
  // Followed by the next value of the stream, which the reader looks at and leaves.
  TzvBytes followed = old;
  followed.push_back(static_cast<uint8_t>(TzvValueType::vaNull));
  zvTestRead(followed, [&](TzvReader& r) {
    copy->LoadFromReader(r);
    EXPECT_EQ(r.ReadValue(), TzvValueType::vaNull);
  });
  EXPECT_TRUE(copy->IsEqual(def));

  TzvBytes wrong = expected;
  const TzvBytes ident = zvTestWrite([](TzvWriter& w) { w.WriteIdent(u"BDVD"); });
  // The ident is located by its encoded bytes, so the test does not depend on the length of the
  // item part before it.
  auto at = std::search(wrong.begin(), wrong.end(), ident.begin(), ident.end());
  ASSERT_NE(at, wrong.end());
  *(at + 2) = 'X';
  // One changed byte inside the ident is enough for the stream to be rejected.
  EXPECT_EQ(zvRaisedBy([&] { zvLoadAll(copy, wrong); }).Code, zvrcIncompatibleStream);
}

TEST_F(DefaultValue, ConstantPartCarriesTheRawValue) {
  TzvFieldDescriptor* field = table.Field(u"I", TzvFieldType::zvtInt32);
  auto* def = AddDefault<TzvConstDefaultValueDescriptor>(field, nullptr);
  def->SetAsVariant(TzvVariant(int32_t(0x01020304)));
  const TzvBytes bytes = zvSavedBytes(def, 19999);
  const TzvBytes expected = zvTestWrite([](TzvWriter& w) {
    ItemPart(w, 1, 0);
    w.WriteInteger(1);
    // The value is stored low byte first, so 0x01020304 becomes 4, 3, 2, 1.
    const uint8_t raw[] = {4, 3, 2, 1};
    w.Write(raw, 4);
  });
  EXPECT_EQ(bytes, expected);
  TzvBytes badVersion = expected;
  // The four raw bytes end the stream, so the fifth byte from the end is the last one of the
  // version number.
  badVersion[badVersion.size() - 5] = 2; // the part's version
  auto* copy = AddDefault<TzvConstDefaultValueDescriptor>(table.Field(u"J", TzvFieldType::zvtInt32), nullptr);
  EXPECT_EQ(zvRaisedBy([&] { zvLoadAll(copy, badVersion); }).Code, zvrcIncompatibleStream);
  // The same copy is loaded again after the failure: a rejected stream must not spoil the
  // descriptor for a later load.
  zvLoadAll(copy, expected);
  EXPECT_EQ(copy->AsVariant().AsInt64(), 0x01020304);
}

} // namespace
