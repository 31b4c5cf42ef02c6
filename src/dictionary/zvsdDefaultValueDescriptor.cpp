/*
 * Holds the rules by which a field gets a default value: when it applies, on which side, and which
 * field types each kind refuses. Objects are made through class info factories, by
 * CreateDefaultValue or from a concrete constructor, and need a parent from which the field
 * descriptor can be reached. The base class keeps and streams the four apply settings; derived
 * classes narrow the field types, pin some settings or add a constant value. Type checks come in
 * two stages, BLOBs at construction and the full set in CheckValid. Streaming runs base part
 * first, and load must mirror save.
 */
#include "zvsdDefaultValueDescriptor.h"

#include <algorithm>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllUtils.h"
#include "zvsdNativeVariantConverter.h"

// Starts as a constant null, so it is set before the dynamic initialisers run. Only the base class
// info below is given its address; the derived ones name the base as their parent instead.
TzvClassRegistry* gDefaultValueDescriptorRegistry = nullptr;

namespace {

// The factory shape the class infos need. An owner that is not a TzvPersistent becomes a null
// parent through the dynamic_cast.
template <class T> TzvObject* CreateDefaultValueOf(TzvObject* aOwner) {
  return new T(dynamic_cast<TzvPersistent*>(aOwner));
}

} // namespace

// The null factory marks the class as abstract: CreateDefaultValue tests for it and refuses to
// create one.
ZV_DEFINE_CLASSINFO(TzvBaseDefaultValueDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseDefaultValueDescriptor", &TzvDictionaryItem::zvClassInfo, nullptr,
                     &gDefaultValueDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvConstDefaultValueDescriptor, TzvRegisterableClassInfo,
                    (u"TzvConstDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
                     &CreateDefaultValueOf<TzvConstDefaultValueDescriptor>));
ZV_DEFINE_CLASSINFO(TzvCurrentDateTimeDefaultValueDescriptor, TzvRegisterableClassInfo,
                    (u"TzvCurrentDateTimeDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
                     &CreateDefaultValueOf<TzvCurrentDateTimeDefaultValueDescriptor>));
ZV_DEFINE_CLASSINFO(TzvCurrentUserDefaultValueDescriptor, TzvRegisterableClassInfo,
                    (u"TzvCurrentUserDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
                     &CreateDefaultValueOf<TzvCurrentUserDefaultValueDescriptor>));
ZV_DEFINE_CLASSINFO(TzvAutoGuidDefaultValueDescriptor, TzvRegisterableClassInfo,
                    (u"TzvAutoGuidDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
                     &CreateDefaultValueOf<TzvAutoGuidDefaultValueDescriptor>));
ZV_DEFINE_CLASSINFO(TzvEmptyDefaultValueDescriptor, TzvRegisterableClassInfo,
                    (u"TzvEmptyDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
                     &CreateDefaultValueOf<TzvEmptyDefaultValueDescriptor>));
ZV_DEFINE_CLASSINFO(TzvNextLSNDefaultValueDescriptor, TzvRegisterableClassInfo,
                    (u"TzvNextLSNDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
                     &CreateDefaultValueOf<TzvNextLSNDefaultValueDescriptor>));

namespace {

// Marks the start of the settings in the stream. LoadFromReader compares against it, so a changed
// value makes streams already written unreadable.
const TzvString cDefaultValuePartIdent = u"BDVD";
// Client version from which the settings travel.
constexpr int32_t cSettingsClientVersion = 20000;

constexpr TzvFieldTypes cAllFieldTypes = TzvFieldTypes::FromBits(0xFFFFFFFFu);

// Turns a list of supported types into the refused set that UnsupportedFieldTypes must return.
// Supported bits 0x6, for example, give 0xFFFFFFF9. Bits that belong to no declared type are set
// too, so a type added later is refused until it is listed.
constexpr TzvFieldTypes AllBut(TzvFieldTypes aTypes) noexcept {
  return TzvFieldTypes::FromBits(cAllFieldTypes.GetBits() & ~aTypes.GetBits());
}

} // namespace

// ---- TzvBaseDefaultValueDescriptor ---------------------------------------------------------------------------------

TzvBaseDefaultValueDescriptor::TzvBaseDefaultValueDescriptor(TzvPersistent* aParent, TzvClassRef aClass)
    : TzvDictionaryItem(aParent) {
  // UnsupportedFieldTypes cannot be used here, because a virtual call in a base constructor does
  // not reach the derived override. A current date default on a string field can thus be
  // constructed and is refused only by CheckValid.
  const TzvFieldType type = FieldDescriptor()->FieldType();
  if (zvBlobFieldTypes.Contains(type)) RaiseUnsupported(type, aClass);
}

TzvBaseDefaultValueDescriptor* TzvBaseDefaultValueDescriptor::CreateDefaultValue(TzvClassRef aClass,
                                                                                 TzvPersistent* aParent) {
  // The null test must stay first, as the other two tests dereference aClass. The message falls
  // back to "nil" for the same reason.
  if (aClass == nullptr || !aClass->InheritsFrom(&TzvBaseDefaultValueDescriptor::zvClassInfo) ||
      aClass->Factory() == nullptr)
    throw EzvBaseDefaultValueDescriptorException(zvrcInvalidParameter, u"%s is not a default value descriptor class",
                                                 {aClass != nullptr ? aClass->Name() : std::u16string_view(u"nil")});
  // The InheritsFrom test above is what justifies this downcast.
  return static_cast<TzvBaseDefaultValueDescriptor*>(aClass->CreateInstance(aParent));
}

TzvFieldDescriptor* TzvBaseDefaultValueDescriptor::FieldDescriptor() {
  return GetRelatedDescriptor<TzvFieldDescriptor>();
}

void TzvBaseDefaultValueDescriptor::RaiseUnsupported(TzvFieldType aType, TzvClassRef aClass) const {
  // The constructor passes the class explicitly, since the object is not yet of its derived type
  // there. CheckValid passes none and gets the object's own class.
  const TzvString className = aClass != nullptr ? aClass->ClassName() : ClassName();
  throw EzvBaseDefaultValueDescriptorException(zvrcInvalidFieldDescriptor,
                                               u"\"%s\" is not supported for field type \"%s\"",
                                               {className, zvFieldTypeName(aType)});
}

void TzvBaseDefaultValueDescriptor::SetApplyAt(TzvApplyAtSet aValue) {
  // The check precedes the store, so when it throws the old setting is kept. The other setters
  // follow the same order.
  CheckReadOnly();
  bdvApplyAt = aValue;
}

void TzvBaseDefaultValueDescriptor::SetApplyOnInsert(bool aValue) {
  CheckReadOnly();
  bdvApplyOnInsert = aValue;
}

void TzvBaseDefaultValueDescriptor::SetApplyOnModify(bool aValue) {
  CheckReadOnly();
  bdvApplyOnModify = aValue;
}

void TzvBaseDefaultValueDescriptor::SetOverwriteNonNull(bool aValue) {
  CheckReadOnly();
  bdvOverwriteNonNull = aValue;
}

TzvFieldTypes TzvBaseDefaultValueDescriptor::UnsupportedFieldTypes() const {
  return zvBlobFieldTypes;
}

void TzvBaseDefaultValueDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  // The type is read again because the field may have changed since construction. At this point
  // the call does reach the derived class's set.
  const TzvFieldType type = FieldDescriptor()->FieldType();
  if (UnsupportedFieldTypes().Contains(type)) RaiseUnsupported(type);
}

bool TzvBaseDefaultValueDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  // The cast depends on the inherited comparison having turned away items of another class. The
  // cached engine class is neither compared nor streamed, being a lookup result and not a setting.
  const auto* other = static_cast<const TzvBaseDefaultValueDescriptor*>(aItem);
  return bdvApplyOnInsert == other->bdvApplyOnInsert && bdvApplyOnModify == other->bdvApplyOnModify &&
         bdvOverwriteNonNull == other->bdvOverwriteNonNull && bdvApplyAt == other->bdvApplyAt;
}

void TzvBaseDefaultValueDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // Version 19999 takes this branch, 20000 the full format. The test runs before anything is
  // written, and raises instead of dropping settings silently. A TzvNextLSNDefaultValueDescriptor
  // always raises here, as it is server-only and overwrites values.
  if (aClientVersion < cSettingsClientVersion) {
    // An older client knows only the default settings.
    if (!bdvApplyOnInsert || bdvApplyOnModify || bdvOverwriteNonNull || bdvApplyAt != zvApplyAtBoth)
      throw EzvBaseDefaultValueDescriptorException(zvrcIncompatibleServerVersion);
    TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    return;
  }
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteIdent(cDefaultValuePartIdent);
  // Format number of this part; LoadFromReader accepts only 1.
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(bdvApplyOnInsert);
  aWriter.WriteBoolean(bdvApplyOnModify);
  aWriter.WriteBoolean(bdvOverwriteNonNull);
  // The set travels as two flags, server then client, and is read back in that order.
  aWriter.WriteBoolean(bdvApplyAt.Contains(TzvApplyAt::aaServer));
  aWriter.WriteBoolean(bdvApplyAt.Contains(TzvApplyAt::aaClient));
}

void TzvBaseDefaultValueDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  // Without the identifier the stream has the older layout, so the defaults are set explicitly
  // over whatever the object held. What a derived class writes next must not begin with an
  // identifier, or it would be mistaken for this part; the constant descriptor begins with an
  // integer.
  if (aReader.NextValue() != TzvValueType::vaIdent) {
    bdvApplyOnInsert = true;
    bdvApplyOnModify = false;
    bdvOverwriteNonNull = false;
    bdvApplyAt = zvApplyAtBoth;
    return;
  }
  if (aReader.ReadIdent() != cDefaultValuePartIdent || aReader.ReadInteger() != 1)
    throw EzvBaseDefaultValueDescriptorException(zvrcIncompatibleStream);
  bdvApplyOnInsert = aReader.ReadBoolean();
  bdvApplyOnModify = aReader.ReadBoolean();
  bdvOverwriteNonNull = aReader.ReadBoolean();
  // Two false flags leave the set empty, and it is stored that way.
  TzvApplyAtSet applyAt;
  if (aReader.ReadBoolean()) applyAt.Include(TzvApplyAt::aaServer);
  if (aReader.ReadBoolean()) applyAt.Include(TzvApplyAt::aaClient);
  bdvApplyAt = applyAt;
}

// ---- TzvConstDefaultValueDescriptor --------------------------------------------------------------------------------

TzvConstDefaultValueDescriptor::TzvConstDefaultValueDescriptor(TzvPersistent* aParent)
    : TzvBaseDefaultValueDescriptor(aParent, &zvClassInfo) {
  // The shape comes first because the recorded length sizes the buffer.
  RecordShape(FieldDescriptor());
  cdvDefaultValue.assign(static_cast<size_t>(cdvFieldLength), 0);
}

void TzvConstDefaultValueDescriptor::RecordShape(TzvFieldDescriptor* aField) {
  cdvFieldType = aField->FieldType();
  cdvFieldCodePage = aField->GetFieldCodePage();
  cdvFieldUnits = aField->Units();
  cdvFieldDecPl = aField->DecPl();
  // A negative length is recorded as 0, since the cast to size_t would otherwise ask for an
  // enormous buffer.
  cdvFieldLength = aField->Length() > 0 ? aField->Length() : 0;
}

void TzvConstDefaultValueDescriptor::AdjustToField(bool aConvert) {
  TzvFieldDescriptor* field = FieldDescriptor();
  // An unchanged shape leaves the value untouched, so callers can call this freely before each
  // access.
  if (field->FieldType() == cdvFieldType && field->GetFieldCodePage() == cdvFieldCodePage &&
      field->Units() == cdvFieldUnits && field->DecPl() == cdvFieldDecPl && field->Length() == cdvFieldLength)
    return;
  TzvBytes oldValue;
  // The old bytes and the old shape are set aside before RecordShape overwrites them; both are
  // needed to decode the old value. The old length lives on as oldValue.size().
  oldValue.swap(cdvDefaultValue);
  const TzvFieldType oldType = cdvFieldType;
  const uint16_t oldCodePage = cdvFieldCodePage;
  const int32_t oldUnits = cdvFieldUnits;
  const int32_t oldDecPl = cdvFieldDecPl;
  RecordShape(field);
  // If the field grew from 10 to 20 bytes, the value is now 20 zero bytes. Without aConvert it
  // stays so and the old value is dropped.
  cdvDefaultValue.assign(static_cast<size_t>(cdvFieldLength), 0);
  if (!aConvert) return;
  try {
    // Conversion goes through a variant: decoded with the old shape, then encoded by the field
    // with its current one.
    TzvVariant value;
    VariantFromNative(oldType, oldCodePage, oldUnits, oldDecPl, oldValue.data(), static_cast<int32_t>(oldValue.size()),
                      value);
    field->fdSetBufferAsVariant(cdvDefaultValue.data(), value);
  } catch (const std::exception&) {
    // The value stays the zero value of the new shape.
    std::fill(cdvDefaultValue.begin(), cdvDefaultValue.end(), 0);
    // The new shape is already recorded, so the next call returns at the comparison above, with
    // the zero value in place.
    throw EzvConstDefaultValueDescriptorException(zvrcInvalidFieldTransformation);
  }
}

TzvVariant TzvConstDefaultValueDescriptor::AsVariant() {
  AdjustToField(true);
  return FieldDescriptor()->fdGetBufferAsVariant(cdvDefaultValue.data());
}

void TzvConstDefaultValueDescriptor::SetAsVariant(const TzvVariant& aValue) {
  CheckReadOnly();
  // No conversion, as the old value is about to be replaced and its failure to convert must not
  // block the new one. The read-only check has to come earlier because this call can already clear
  // the value.
  AdjustToField(false);
  FieldDescriptor()->fdSetBufferAsVariant(cdvDefaultValue.data(), aValue);
}

TzvFieldTypes TzvConstDefaultValueDescriptor::UnsupportedFieldTypes() const {
  return zvBlobFieldTypes;
}

bool TzvConstDefaultValueDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseDefaultValueDescriptor::IsEqual(aItem) &&
         zvSameDynBytes(cdvDefaultValue, static_cast<const TzvConstDefaultValueDescriptor*>(aItem)->cdvDefaultValue);
}

void TzvConstDefaultValueDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // Re-shaped first, so a failing conversion writes nothing.
  AdjustToField(true);
  TzvBaseDefaultValueDescriptor::SaveToWriter(aWriter, aClientVersion);
  // A format number of its own, separate from the base part's. For a 4-byte field and client
  // version 20000, the inherited item data is followed by the identifier, 1, five booleans, 1 and
  // four raw bytes. No length is written.
  aWriter.WriteInteger(1);
  aWriter.Write(cdvDefaultValue.data(), static_cast<int32_t>(cdvDefaultValue.size()));
}

void TzvConstDefaultValueDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseDefaultValueDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EzvConstDefaultValueDescriptorException(zvrcIncompatibleStream);
  // The value bytes have the length of the field as it was when this descriptor was made.
  aReader.Read(cdvDefaultValue.data(), static_cast<int32_t>(cdvDefaultValue.size()));
}

// ---- the other kinds -----------------------------------------------------------------------------------------------

TzvFieldTypes TzvCurrentDateTimeDefaultValueDescriptor::UnsupportedFieldTypes() const {
  return AllBut({TzvFieldType::zvtDate, TzvFieldType::zvtTime, TzvFieldType::zvtDateTime});
}

TzvFieldTypes TzvCurrentUserDefaultValueDescriptor::UnsupportedFieldTypes() const {
  return AllBut(zvStringFieldTypes);
}

TzvFieldTypes TzvAutoGuidDefaultValueDescriptor::UnsupportedFieldTypes() const {
  return AllBut({TzvFieldType::zvtGuid});
}

TzvFieldTypes TzvEmptyDefaultValueDescriptor::UnsupportedFieldTypes() const {
  // This set replaces the base one, so the BLOB types are named again. Unlike its neighbours it
  // lists what is refused, so a type not named here is accepted.
  return {TzvFieldType::zvtDate, TzvFieldType::zvtTime,     TzvFieldType::zvtDateTime,   TzvFieldType::zvtInterval,
          TzvFieldType::zvtBlob, TzvFieldType::zvtBlobMemo, TzvFieldType::zvtBlobGraphic};
}

TzvNextLSNDefaultValueDescriptor::TzvNextLSNDefaultValueDescriptor(TzvPersistent* aParent)
    : TzvBaseDefaultValueDescriptor(aParent, &zvClassInfo) {
  // The Store methods are used because they skip the read-only check. Of the four values only
  // ApplyOnModify can be changed later, as its setter is not overridden.
  StoreApplyAt(zvApplyAtServer);
  StoreApplyOnInsert(true);
  StoreApplyOnModify(true);
  StoreOverwriteNonNull(true);
}

void TzvNextLSNDefaultValueDescriptor::SetApplyAt(TzvApplyAtSet) {
  CheckReadOnly();
  // The argument is ignored without an error: asking for the client side still leaves server only.
  StoreApplyAt(zvApplyAtServer);
}

void TzvNextLSNDefaultValueDescriptor::SetApplyOnInsert(bool) {
  CheckReadOnly();
  StoreApplyOnInsert(true);
}

void TzvNextLSNDefaultValueDescriptor::SetOverwriteNonNull(bool) {
  CheckReadOnly();
  StoreOverwriteNonNull(true);
}

void TzvNextLSNDefaultValueDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseDefaultValueDescriptor::LoadFromReader(aReader);
  // Must follow the base load, which overwrites all four settings. ApplyOnModify is left as
  // loaded; a stream in the older layout therefore gives false, the insert-LSN case.
  StoreApplyAt(zvApplyAtServer);
  StoreApplyOnInsert(true);
  StoreOverwriteNonNull(true);
}

TzvFieldTypes TzvNextLSNDefaultValueDescriptor::UnsupportedFieldTypes() const {
  return AllBut({TzvFieldType::zvtInt64});
}
