/*
 * Exercises the validation lists that hang off a single field or off the whole field set: adding
 * and removing rules, the consistency check, the side a rule applies on, bounds, streaming and
 * class lookup. Each test builds fields in its own table, gets a list through EnsureValidations
 * and fills it with AddValidation. The stream tests save a list or write its bytes by hand and
 * load them back with zvLoadAll, so the order of the writes is itself part of what is checked.
 */
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdKeyTestTable.h"
#include "zvsdValidationDescriptor.h"

namespace {

class Validation : public ::testing::Test {
protected:
  // Repeated calls for one field must reach the same list; the tests add through AddTo and later
  // inspect through here.
  TzvFieldValidationsDescriptor* ListOf(TzvFieldDescriptor* aField) {
    return static_cast<TzvFieldValidationsDescriptor*>(aField->EnsureValidations());
  }
  // The class info passed to the list is that of T, which is what makes the unchecked downcast of
  // the result match the object created.
  template <class T> T* AddTo(TzvFieldDescriptor* aField, const TzvString& aName) {
    return static_cast<T*>(ListOf(aField)->AddValidation(aName, &T::zvClassInfo));
  }
  TzvKeyTestTable table;
};

TEST_F(Validation, ListRefusesBadNamesAndClasses) {
  TzvFieldValidationsDescriptor* list = ListOf(table.Field(u"F", TzvFieldType::zvtInt32));
  list->AddValidation(u"Range", &TzvMinMaxValidationDescriptor::zvClassInfo);
  // Names are compared without regard to case, so RANGE collides with Range, and the message
  // quotes the spelling that was refused.
  ZV_EXPECT_RAISES(list->AddValidation(u"RANGE", &TzvNoChangeValidationDescriptor::zvClassInfo), zvrcNameNotUnique,
                   u"Duplicated validation descriptor name: RANGE");
  // A leading blank makes a name invalid.
  ZV_EXPECT_RAISES(list->AddValidation(u" x"), zvrcInvalidName, u"Invalid name.");
  // A nil class is the list's member class.
  EXPECT_EQ(list->AddValidation(u"Plain")->ClassName(), u"TzvBaseFieldValidationDescriptor");
  // Range and Plain are counted; the two refused calls left no half-added entry.
  EXPECT_EQ(list->ValidationCount(), 2);

  // The record-level list is handled through the field-level type, but its dynamic class differs,
  // and with it the member class it accepts: a min-max rule is refused here while an SQL check is
  // taken.
  auto* records = static_cast<TzvFieldValidationsDescriptor*>(table.Fields->EnsureValidations());
  EXPECT_EQ(records->ClassName(), u"TzvFieldsValidationsDescriptor");
  const TzvRaisedInfo r =
      zvRaisedBy([&] { records->AddValidation(u"Range", &TzvMinMaxValidationDescriptor::zvClassInfo); });
  EXPECT_EQ(r.Code, zvrcInvalidParameter);
  EXPECT_NE(r.Message.find(u"TzvFieldsValidationsDescriptor.AddValidation: aClass must be of type "
                           u"TzvBaseFieldsValidationDescriptor but is of type TzvMinMaxValidationDescriptor"),
            TzvString::npos);
  records->AddValidation(u"Check", &TzvSqlCheckValidationDescriptor::zvClassInfo);
  // The class name is matched without case and the result is an index. Getting 0 also shows that
  // the refused min-max rule took no slot.
  EXPECT_EQ(records->GetValidationDescriptorFromClassName(u"tzvsqlcheckvalidationdescriptor"), 0);

  // Removal by name ignores case as well. One entry is then left, so index 7 lies outside the list
  // and the second call must do nothing, without raising. Plain thereby moves from index 1 to 0.
  list->RemoveValidation(u"range");
  list->RemoveValidation(7);
  EXPECT_EQ(list->GetValidationDescriptorFromName(u"Range"), -1);
  EXPECT_EQ(list->GetValidationDescriptorFromName(u"plain"), 0);
}

TEST_F(Validation, CheckValid) {
  TzvFieldDescriptor* memo = table.Field(u"Memo", TzvFieldType::zvtBlobMemo);
  auto* onBlob = AddTo<TzvMinMaxValidationDescriptor>(memo, u"Range");
  ZV_EXPECT_RAISES(ListOf(memo)->CheckValid(true), zvrcInvalidFieldDescriptor,
                   u"\"TzvMinMaxValidationDescriptor\" is not supported for field type \"zvtBlobMemo\"");
  // The refused check must not have added a key field, unlike the successful one below.
  EXPECT_EQ(onBlob->KeyField(), nullptr);

  TzvFieldDescriptor* field = table.Field(u"F", TzvFieldType::zvtInt32);
  auto* noChange = AddTo<TzvNoChangeValidationDescriptor>(field, u"Fixed");
  ListOf(field)->CheckValid(true);
  // The check adds the missing key field, standing for the field that owns the validation.
  ASSERT_NE(noChange->KeyField(), nullptr);
  EXPECT_EQ(noChange->KeyField()->Field(), field);

  // Two validations that came to share a name (read from a stream) are found by the check.
  TzvFieldValidationsDescriptor* list = ListOf(field);
  // The stream is written by hand because AddValidation would refuse the second name. Its order is
  // the item part, an integer 1, the entry count, then class name, name and body for each entry.
  const TzvBytes twice = zvTestWrite([&](TzvWriter& w) {
    // The qualified call writes the TzvDictionaryItem part alone, leaving the list's own part to
    // the lines below.
    list->TzvDictionaryItem::SaveToWriter(w, zvcZorvaneVersion);
    w.WriteInteger(1);
    w.WriteInteger(2);
    for (int i = 0; i < 2; ++i) {
      w.WriteString(u"TzvSqlCheckValidationDescriptor");
      w.WriteString(i == 0 ? u"Same" : u"SAME");
      // Each body comes from a rule on its own temporary field, Tmp0 or Tmp1, so both can be
      // called X without a clash.
      AddTo<TzvSqlCheckValidationDescriptor>(table.Field(u"Tmp" + zvIntToDecStr(i), TzvFieldType::zvtInt32), u"X")
          ->SaveToWriter(w, zvcZorvaneVersion);
    }
  });
  // Loading replaces the content: the list held Fixed before, yet it ends with two entries and not
  // three. Loading itself accepts the duplicate names.
  zvLoadAll(list, twice);
  EXPECT_EQ(list->ValidationCount(), 2);
  ZV_EXPECT_RAISES(list->CheckValid(false), zvrcNameNotUnique, u"Duplicated validation descriptor name: SAME");
}

TEST_F(Validation, SqlCheckAppliesOnTheServerOnly) {
  auto* records = static_cast<TzvFieldValidationsDescriptor*>(table.Fields->EnsureValidations());
  auto* check = static_cast<TzvSqlCheckValidationDescriptor*>(
      records->AddValidation(u"Check", &TzvSqlCheckValidationDescriptor::zvClassInfo));
  EXPECT_EQ(check->ApplyAt(), zvApplyAtServer);
  // An SQL check keeps only the server part of what it is given: both sides become server, and
  // client alone becomes the empty set instead of an error. The min-max rule at the end keeps
  // both.
  check->SetApplyAt(zvApplyAtBoth);
  EXPECT_EQ(check->ApplyAt(), zvApplyAtServer);
  check->SetApplyAt({TzvApplyAt::aaClient});
  EXPECT_TRUE(check->ApplyAt().Empty());

  auto* range = AddTo<TzvMinMaxValidationDescriptor>(table.Field(u"F", TzvFieldType::zvtInt32), u"Range");
  range->SetApplyAt(zvApplyAtBoth);
  EXPECT_EQ(range->ApplyAt(), zvApplyAtBoth);
}

TEST_F(Validation, BoundsAsVariants) {
  TzvFieldDescriptor* field = table.Field(u"F", TzvFieldType::zvtInt32);
  auto* range = AddTo<TzvMinMaxValidationDescriptor>(field, u"Range");
  EXPECT_TRUE(range->MinAsVariant().IsNull());
  range->SetMinAsVariant(TzvVariant(int32_t(-5)));
  range->SetMaxAsVariant(TzvVariant(int32_t(7)));
  EXPECT_EQ(range->MinAsVariant().AsInt64(), -5);
  // Bounds are held as the field's raw bytes, so 7 in an Int32 field is 07 00 00 00, low byte
  // first.
  EXPECT_EQ(range->Max(), (TzvBytes{7, 0, 0, 0}));
  // A Null variant removes the bound, which shows as an empty byte array.
  range->SetMaxAsVariant(TzvVariant::Null());
  EXPECT_TRUE(range->Max().empty());
  // The minimum was -5 before this call. A value that cannot be converted raises and leaves the
  // minimum empty, so the earlier bound does not survive the failure.
  EXPECT_THROW(range->SetMinAsVariant(TzvVariant(u"not a number")), std::exception);
  EXPECT_TRUE(range->Min().empty());
}

TEST_F(Validation, StreamsRoundTrip) {
  TzvFieldDescriptor* field = table.Field(u"S", TzvFieldType::zvtShortString, 6);
  auto* range = AddTo<TzvMinMaxValidationDescriptor>(field, u"Range");
  range->SetMinAsVariant(TzvVariant(u"b"));
  static_cast<TzvTextKeyFieldDescriptor*>(range->AddKeyField(&TzvTextKeyFieldDescriptor::zvClassInfo))
      ->SetIgnoreCase(true);
  range->SetApplyAt(zvApplyAtBoth);
  auto* fixed = AddTo<TzvNoChangeValidationDescriptor>(field, u"Fixed");
  fixed->AddKeyField();
  auto* check = AddTo<TzvSqlCheckValidationDescriptor>(field, u"Check");
  check->SetConstraint(u"NEW <> 'x\u00e9'");
  check->SetErrorMessage(u"no x");

  const TzvBytes bytes = zvSavedBytes(ListOf(field), zvcZorvaneVersion);
  // The target field has another name but the same type and length, so equality of the lists
  // cannot depend on the owning field's name.
  TzvFieldValidationsDescriptor* copy = ListOf(table.Field(u"T", TzvFieldType::zvtShortString, 6));
  zvLoadAll(copy, bytes);
  ASSERT_EQ(copy->ValidationCount(), 3);
  EXPECT_TRUE(copy->IsEqual(ListOf(field)));
  auto* readRange = static_cast<TzvMinMaxValidationDescriptor*>(copy->ValidationDescriptor(0));
  EXPECT_EQ(readRange->Name(), u"Range");
  EXPECT_EQ(readRange->Min(), range->Min());
  EXPECT_TRUE(readRange->Max().empty());
  // The key field is stored with a special number meaning the owning field, not with the index of
  // S. That is why it resolves to T after loading into T's list.
  EXPECT_EQ(readRange->KeyField()->FieldNumber(), zvcOwnFieldKeyFieldNumber);
  EXPECT_EQ(readRange->KeyField()->Field()->Name(), u"T");
  auto* readCheck = static_cast<TzvSqlCheckValidationDescriptor*>(copy->ValidationDescriptor(2));
  EXPECT_EQ(readCheck->ErrorMessage(), u"no x");
  // The error message is not compared, the constraint is.
  readCheck->SetErrorMessage(u"other");
  EXPECT_TRUE(copy->IsEqual(ListOf(field)));
  readCheck->SetConstraint(u"NEW <> 'y'");
  EXPECT_FALSE(copy->IsEqual(ListOf(field)));

  // The min-max part: bounds as raw bytes of the field's stored length.
  const TzvBytes part = zvSavedBytes(range, zvcZorvaneVersion);
  // A flag precedes each bound: true and the bytes for the minimum, false alone for the unset
  // maximum. The last flag is followed by the key field's class name.
  const TzvBytes expectedBounds = zvTestWrite([&](TzvWriter& w) {
    w.WriteInteger(1);
    w.WriteBoolean(true);
    // Seven bytes are written for a string field declared with length 6, and the whole stored
    // length is written although the value is just one letter.
    w.Write(range->Min().data(), 7);
    w.WriteBoolean(false);
    w.WriteBoolean(true);
    w.WriteString(u"TzvTextKeyFieldDescriptor");
  });
  // The expected bytes are searched for inside the saved part, since other data surrounds them.
  EXPECT_NE(std::search(part.begin(), part.end(), expectedBounds.begin(), expectedBounds.end()), part.end());

  // Both the whole list and a single min-max rule refuse this version when saving.
  ZV_EXPECT_RAISES(zvSavedBytes(ListOf(field), 19999), zvrcIncompatibleServerVersion,
                   u"Server is incompatible version.");
  ZV_EXPECT_RAISES(zvSavedBytes(range, 19999), zvrcIncompatibleServerVersion, u"Server is incompatible version.");
}

TEST_F(Validation, StoredClassNames) {
  // The name TzvValidationsDescriptor is accepted as a second name for the field-level list class.
  EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(&TzvFieldValidationsDescriptor::zvClassInfo,
                                                               u"TzvValidationsDescriptor"),
            &TzvFieldValidationsDescriptor::zvClassInfo);
  EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(&TzvFieldValidationsDescriptor::zvClassInfo,
                                                               u"TzvFieldsValidationsDescriptor"),
            &TzvFieldsValidationsDescriptor::zvClassInfo);
  // The base classes are not stored by name.
  EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(&TzvBaseFieldValidationDescriptor::zvClassInfo,
                                                               u"TzvBaseFieldValidationDescriptor"),
            nullptr);

  TzvFieldValidationsDescriptor* list = ListOf(table.Field(u"F", TzvFieldType::zvtInt32));
  // Everything before the class name is well formed, so the load gets as far as the lookup of the
  // unknown class and fails there.
  const TzvBytes unknown = zvTestWrite([&](TzvWriter& w) {
    list->TzvDictionaryItem::SaveToWriter(w, zvcZorvaneVersion);
    w.WriteInteger(1);
    w.WriteInteger(1);
    w.WriteString(u"TzvNoSuchValidation");
    w.WriteString(u"X");
  });
  const TzvRaisedInfo r = zvRaisedBy([&] { zvLoadAll(list, unknown); });
  EXPECT_EQ(r.Code, zvrcUnsupportedDictionaryDescriptor);
  EXPECT_NE(r.Message.find(u"ValidationDescriptor class is not supported: TzvNoSuchValidation"), TzvString::npos);
}

} // namespace
