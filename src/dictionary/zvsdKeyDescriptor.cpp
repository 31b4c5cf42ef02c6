/*
 * Describes the keys of a table for the dictionary: which fields form a key, in what order, how
 * long the key gets, whether it may hold nulls, and how this is stored in a stream. A composite
 * key owns an ordered list of key fields, and each key field finds its table field again on demand
 * by number, or takes the field it belongs to. The composite key caches its total length, and key
 * fields reset that cache through their parent when a change can alter it. Saving and loading run
 * from the base class outwards, with version numbers along the way, so reads must mirror writes
 * exactly. CheckValid is where a finished key is tested against its fields and the buffer limit.
 */
#include "zvsdKeyDescriptor.h"

#include "zvsdFilterEngine.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStringList.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"

// Constant-initialised to null, so both pointers exist before the class infos below run their
// constructors. The two root classes receive the addresses; the derived classes name their parent
// instead.
TzvClassRegistry* gKeyFieldDescriptorRegistry = nullptr;
TzvClassRegistry* gKeyDescriptorRegistry = nullptr;

namespace {

// Key fields need the field number during construction, because the constructor decides from it
// whether to register for field changes. That is why they have a factory signature of their own.
template <class T> TzvKeyFieldDescriptor* CreateKeyFieldOf(TzvPersistent* aParent, int32_t aFieldNumber) {
  return new T(aParent, aFieldNumber);
}

// The owner arrives as a plain object. An owner that is not a TzvPersistent becomes a null parent
// instead of a wrongly typed pointer.
template <class T> TzvObject* CreateKeyOf(TzvObject* aOwner) {
  return new T(dynamic_cast<TzvPersistent*>(aOwner));
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvKeyFieldDescriptor, TzvKeyFieldClassInfo,
                    (u"TzvKeyFieldDescriptor", &TzvLocalizedDictionaryItem::zvClassInfo,
                     &CreateKeyFieldOf<TzvKeyFieldDescriptor>, &gKeyFieldDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvTextKeyFieldDescriptor, TzvKeyFieldClassInfo,
                    (u"TzvTextKeyFieldDescriptor", &TzvKeyFieldDescriptor::zvClassInfo,
                     &CreateKeyFieldOf<TzvTextKeyFieldDescriptor>));
ZV_DEFINE_CLASSINFO(TzvExtTextKeyFieldDescriptor, TzvKeyFieldClassInfo,
                    (u"TzvExtTextKeyFieldDescriptor", &TzvTextKeyFieldDescriptor::zvClassInfo,
                     &CreateKeyFieldOf<TzvExtTextKeyFieldDescriptor>));
// The null factory makes this class a pure base: CreateKey refuses it, while its descendants can
// be created.
ZV_DEFINE_CLASSINFO(TzvBaseKeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseKeyDescriptor", &TzvDictionaryItem::zvClassInfo, nullptr, &gKeyDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvRefKeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvRefKeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo, &CreateKeyOf<TzvRefKeyDescriptor>));
ZV_DEFINE_CLASSINFO(TzvInt64KeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvInt64KeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo,
                     &CreateKeyOf<TzvInt64KeyDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBlobCacheKeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBlobCacheKeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo,
                     &CreateKeyOf<TzvBlobCacheKeyDescriptor>));
ZV_DEFINE_CLASSINFO(TzvCompKeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvCompKeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo, &CreateKeyOf<TzvCompKeyDescriptor>));
ZV_DEFINE_CLASSINFO(TzvNoNullCompKeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvNoNullCompKeyDescriptor", &TzvCompKeyDescriptor::zvClassInfo,
                     &CreateKeyOf<TzvNoNullCompKeyDescriptor>));

namespace {

// Indexed by the enum value, so the order must follow TzvNullBehaviour. The texts are also written
// to version 2 streams; changing one would make streams that contain it unreadable.
const TzvString cNullBehaviourNames[] = {u"nbTop", u"nbBottom", u"nbAsAscend", u"nbFilterNull", u"nbFilterNonNull"};
// Marks the optional filter section in a stream. TzvBaseKeyDescriptor::LoadFromReader looks for it
// to tell a stream with the section from the older form.
const TzvString cKeyPartIdent = u"BKD";

// These are the types whose key part a character override can shorten. Byte arrays use the byte
// override instead, and other types keep the full length of their field.
bool IsStringType(TzvFieldType aType) noexcept {
  return aType == TzvFieldType::zvtShortString || aType == TzvFieldType::zvtNullString ||
         aType == TzvFieldType::zvtWideString;
}

// Reads an Integer version and requires aExpected.
template <class E> void ReadVersion(TzvReader& aReader, int32_t aExpected) {
  // The exception type is a parameter so that a version mismatch is reported under the class whose
  // section failed to read.
  if (aReader.ReadInteger() != aExpected) throw E(zvrcIncompatibleStream);
}

} // namespace

// The value indexes the table directly, so it must be one of the five declared behaviours.
const TzvString& zvNullBehaviourName(TzvNullBehaviour aValue) {
  return cNullBehaviourNames[static_cast<uint8_t>(aValue)];
}

// An unknown name answers false and leaves aValue as it was. The loop bound has to match the
// number of entries in the name table.
bool zvNullBehaviourFromName(const TzvString& aName, TzvNullBehaviour& aValue) {
  for (uint8_t i = 0; i < 5; ++i)
    if (cNullBehaviourNames[i] == aName) {
      aValue = static_cast<TzvNullBehaviour>(i);
      return true;
    }
  return false;
}

// ---- TzvKeyFieldDescriptor -----------------------------------------------------------------------------------------

TzvKeyFieldDescriptor::TzvKeyFieldDescriptor(TzvPersistent* aParent, int32_t aFieldNumber)
    : TzvLocalizedDictionaryItem(aParent), kfdFieldNumber(aFieldNumber) {
  // A part that stands for its own field follows no number, so it has no renumbering to hear
  // about.
  if (aFieldNumber != zvcOwnFieldKeyFieldNumber) {
    RegisterFieldChangeNotify();
    kfdRegistered = true;
  }
}

TzvKeyFieldDescriptor::~TzvKeyFieldDescriptor() {
  // The flag decides, not the field number: SetFieldNumber may have changed the number since
  // construction, and the destructor must undo exactly what the constructor did.
  if (kfdRegistered) UnregisterFieldChangeNotify();
}

TzvKeyFieldDescriptor* TzvKeyFieldDescriptor::CreateKeyField(TzvClassRef aClass, TzvPersistent* aParent,
                                                             int32_t aFieldNumber) {
  // No class given means the plain key field.
  if (aClass == nullptr) aClass = &TzvKeyFieldDescriptor::zvClassInfo;
  // This test also justifies the cast below: the classes in this branch are defined with
  // TzvKeyFieldClassInfo, which holds the two-argument factory.
  if (!aClass->InheritsFrom(&TzvKeyFieldDescriptor::zvClassInfo))
    throw EzvKeyFieldDescriptorException(zvrcInvalidParameter, u"%s is not a key field descriptor class",
                                         {aClass->Name()});
  return static_cast<const TzvKeyFieldClassInfo*>(aClass)->KeyFieldFactory()(aParent, aFieldNumber);
}

// Tests the number against the table passed in, not the one the key belongs to, so a key can be
// tried on another table. With three fields, numbers 0 to 2 pass. A table without a fields
// descriptor is refused.
bool TzvKeyFieldDescriptor::IsValidForTable(TzvDictionaryItem* aTableDescriptor) {
  if (aTableDescriptor == nullptr) return false;
  TzvDictionaryItem* found;
  if (!aTableDescriptor->FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found) || found == nullptr)
    return false;
  return kfdFieldNumber >= 0 && kfdFieldNumber < static_cast<TzvFieldsDescriptor*>(found)->FieldCount();
}

TzvFieldsDescriptor* TzvKeyFieldDescriptor::RelatedFields() {
  TzvDictionaryItem* found;
  if (!FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found)) return nullptr;
  return static_cast<TzvFieldsDescriptor*>(found);
}

// Resolved afresh on each call, so the answer follows changes in the table. Null is a normal
// result for a key that is detached or whose number is out of range, and callers have to allow for
// it.
TzvFieldDescriptor* TzvKeyFieldDescriptor::Field() {
  // The search here is for a single field among the related descriptors, not for the field list,
  // because this key part belongs directly to a field.
  if (kfdFieldNumber == zvcOwnFieldKeyFieldNumber) {
    TzvDictionaryItem* found;
    if (!FindRelatedDescriptorOfType(&TzvFieldDescriptor::zvClassInfo, found)) return nullptr;
    return static_cast<TzvFieldDescriptor*>(found);
  }
  TzvFieldsDescriptor* fields = RelatedFields();
  if (fields == nullptr || kfdFieldNumber < 0 || kfdFieldNumber >= fields->FieldCount()) return nullptr;
  return fields->FieldDescriptor(kfdFieldNumber);
}

void TzvKeyFieldDescriptor::ResetOwnerKeyLen() noexcept {
  // The parent need not be a composite key; for another kind of parent there is no cached length
  // to drop.
  if (auto* key = dynamic_cast<TzvCompKeyDescriptor*>(ParentItem())) key->ResetKeyLen();
}

void TzvKeyFieldDescriptor::SetFieldNumber(int32_t aValue) {
  CheckReadOnly();
  kfdFieldNumber = aValue;
  // The new field may have another length, so the sum cached in the owning key no longer holds.
  ResetOwnerKeyLen();
}

void TzvKeyFieldDescriptor::SetDesc(const TzvString& aValue) {
  CheckReadOnly();
  kfdDesc = aValue;
}

void TzvKeyFieldDescriptor::SetKeyFieldEngine(const TzvString& aValue) {
  CheckReadOnly();
  kfdKeyFieldEngine = aValue;
}

void TzvKeyFieldDescriptor::SetAscend(bool aValue) {
  CheckReadOnly();
  // Direction does not enter into the key length, so the cached sum stays valid.
  kfdAscend = aValue;
}

void TzvKeyFieldDescriptor::SetOverrideLengthBytes(int32_t aValue) {
  // Setting the present value again is no change and returns before the read-only check.
  if (aValue == kfdOverrideLengthBytes) return;
  CheckReadOnly();
  ResetOwnerKeyLen();
  kfdOverrideLengthBytes = aValue;
}

void TzvKeyFieldDescriptor::SetOverrideLengthChars(int32_t aValue) {
  // Compared with the character override itself: a value equal to the byte override is still a change.
  if (aValue == kfdOverrideLengthChars) return;
  CheckReadOnly();
  ResetOwnerKeyLen();
  kfdOverrideLengthChars = aValue;
}

void TzvKeyFieldDescriptor::SetNullBehaviour(TzvNullBehaviour aValue) {
  CheckReadOnly();
  // The cached length stays valid: NullFlagBytes reserves room for each key field whatever its
  // null behaviour is. CanContainNulls does depend on this value.
  kfdNullBehaviour = aValue;
}

// The override can only shorten. For a string field of 50 units, an override of 20 gives 20, while
// 80 or 0 gives 50. Non-string and unresolved fields give 0.
int32_t TzvKeyFieldDescriptor::KeyChars() {
  TzvFieldDescriptor* field = Field();
  if (field == nullptr || !IsStringType(field->FieldType())) return 0;
  const int32_t units = field->Units();
  return kfdOverrideLengthChars > 0 && kfdOverrideLengthChars < units ? kfdOverrideLengthChars : units;
}

// Starts from the full field length and applies the overrides by type. An unresolved field counts
// as 0, so a detached key reports less than it will need once it belongs to a table.
int32_t TzvKeyFieldDescriptor::KeyLength() {
  TzvFieldDescriptor* field = Field();
  if (field == nullptr) return 0;
  int32_t length = field->Length();
  const TzvFieldType type = field->FieldType();
  if (type == TzvFieldType::zvtByteArray) {
    // For byte arrays the override only shortens: with a 16-byte field, 8 gives 8 and 32 leaves
    // 16.
    if (kfdOverrideLengthBytes > 0 && kfdOverrideLengthBytes < length) length = kfdOverrideLengthBytes;
  } else if (IsStringType(type)) {
    if (kfdOverrideLengthChars > 0 && kfdOverrideLengthChars < field->Units()) {
      // One unit is added to the characters, and wide strings take two bytes a unit. An override
      // of 20 gives 21 bytes for a short or null string and (20 + 1) * 2 = 42 for a wide string.
      length = kfdOverrideLengthChars + 1;
      if (type == TzvFieldType::zvtWideString) length *= 2;
    }
    // For single-byte strings the byte override works the other way round and only lengthens.
    // After a character override of 20 has given 21 bytes, a byte override of 40 raises it to 40,
    // while 10 leaves 21.
    if (type != TzvFieldType::zvtWideString && kfdOverrideLengthBytes > length) length = kfdOverrideLengthBytes;
  }
  return length;
}

bool TzvKeyFieldDescriptor::CanContainNulls() {
  // A part that filters nulls out holds none, even if its field is not required, so this is
  // settled before the field is looked up.
  if (kfdNullBehaviour == TzvNullBehaviour::nbFilterNull) return false;
  TzvFieldDescriptor* field = Field();
  // An unresolved field counts as one that may hold nulls, which is the cautious answer.
  return field == nullptr || !field->Required();
}

TzvLocaleDescriptor* TzvKeyFieldDescriptor::InheritedLocaleDescriptor() {
  // Without a locale of its own, a key part uses the locale of its field, so that both treat text
  // alike. The general inheritance applies only while the field cannot be resolved.
  if (TzvFieldDescriptor* field = Field()) return field->UsedLocaleDescriptor();
  return TzvLocalizedDictionaryItem::InheritedLocaleDescriptor();
}

// Called twice for a change of field numbers. The call before it may veto by throwing, while
// nothing has been altered yet; the call after it brings the stored number into line. A negative
// aNewField means the field is being removed.
void TzvKeyFieldDescriptor::FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) {
  if (kfdFieldNumber == zvcOwnFieldKeyFieldNumber) return;
  int32_t& f = kfdFieldNumber;
  if (aBefore) {
    if (aOldField == f && aNewField < 0) {
      // The field still exists at this stage, so its name can go into the message. If it cannot be
      // resolved, the number stands in for the name.
      TzvFieldDescriptor* field = Field();
      const TzvString name = field != nullptr ? field->Name() : zvIntToDecStr(f);
      throw EzvKeyFieldDescriptorException(
          zvrcObjectInUse, u"Cannot remove field %s because it is still referenced by an index", {name});
    }
    return;
  }
  // The helper gets the number by reference and updates it in place; its result tells whether the
  // cached length of the owning key has to go.
  if (zvFollowNumberChange(f, aOldField, aNewField)) ResetOwnerKeyLen();
}

// Text order depends on the locale, so a text key part is affected when the current locale version
// differs from the one it was built with. Other types, and parts without a locale or a resolved
// field, answer false.
bool TzvKeyFieldDescriptor::RequiresPackSelf() {
  TzvLocaleDescriptor* locale = UsedLocaleDescriptor();
  if (locale == nullptr) return false;
  TzvFieldDescriptor* field = Field();
  if (field == nullptr) return false;
  switch (field->FieldType()) {
  case TzvFieldType::zvtChar:
  case TzvFieldType::zvtWideChar:
  case TzvFieldType::zvtBlobMemo:
  case TzvFieldType::zvtShortString:
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtWideString:
  case TzvFieldType::zvtBlobWideMemo:
    return !locale->CurrentLocaleVersionEqualToBuildVersion();
  default:
    return false;
  }
}

void TzvKeyFieldDescriptor::CheckValid(bool aForBuild) {
  TzvLocalizedDictionaryItem::CheckValid(aForBuild);
  // Stays true when no fields descriptor can be reached: a numbered part outside a table has
  // nothing to be checked against. A part standing for its own field must resolve, however.
  bool valid = true;
  if (kfdFieldNumber == zvcOwnFieldKeyFieldNumber)
    valid = Field() != nullptr;
  else if (TzvFieldsDescriptor* fields = RelatedFields())
    valid = kfdFieldNumber >= 0 && kfdFieldNumber < fields->FieldCount();
  if (!valid)
    throw EzvKeyFieldDescriptorException(zvrcInvalidDescriptorNumber, u"Invalid field number: %d", {kfdFieldNumber});
}

bool TzvKeyFieldDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  // The base comparison has to come first, since the cast below relies on it having accepted
  // aItem.
  if (!TzvLocalizedDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvKeyFieldDescriptor*>(aItem);
  return kfdFieldNumber == other->kfdFieldNumber && kfdDesc == other->kfdDesc &&
         zvCompareTextOrdinal(kfdKeyFieldEngine, other->kfdKeyFieldEngine) == 0 && kfdAscend == other->kfdAscend &&
         kfdOverrideLengthBytes == other->kfdOverrideLengthBytes &&
         kfdOverrideLengthChars == other->kfdOverrideLengthChars && kfdNullBehaviour == other->kfdNullBehaviour;
}

void TzvKeyFieldDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // The client version selects the form. The test that follows runs before the first write, so a
  // refused save adds nothing to the stream.
  const bool version2 = aClientVersion >= zvcKeyPartVersion2ClientVersion;
  // An older client cannot take an own locale (the extended text key field carries its own) nor the overrides.
  if (!version2 && ((LocaleDescriptor() != nullptr && !InheritsFrom(&TzvExtTextKeyFieldDescriptor::zvClassInfo)) ||
                    kfdOverrideLengthBytes > 0 || kfdOverrideLengthChars > 0))
    throw EzvKeyFieldDescriptorException(zvrcIncompatibleServerVersion);
  TzvLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // The form is recorded in the stream itself, so the loader needs no client version to know
  // whether the locale, the overrides and the null behaviour follow.
  aWriter.WriteInteger(version2 ? 2 : 1);
  aWriter.WriteString(kfdDesc);
  aWriter.WriteString(kfdKeyFieldEngine);
  aWriter.WriteBoolean(kfdAscend);
  if (version2) {
    SaveLocaleToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(kfdOverrideLengthBytes);
    aWriter.WriteInteger(kfdOverrideLengthChars);
    // Written by name rather than by number, so the stream does not depend on the numeric values
    // of the enum.
    aWriter.WriteString(zvNullBehaviourName(kfdNullBehaviour));
  }
}

void TzvKeyFieldDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvLocalizedDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EzvKeyFieldDescriptorException(zvrcIncompatibleStream);
  kfdDesc = aReader.ReadString();
  kfdKeyFieldEngine = aReader.ReadString();
  kfdAscend = aReader.ReadBoolean();
  // A version 1 stream carries no locale here; one left over from earlier use of this object would
  // otherwise survive the load.
  if (LocaleDescriptor() != nullptr) RemoveLocaleDescriptor();
  // These locals serve two purposes. They are the defaults for a version 1 stream, and they keep
  // the overrides and null behaviour of this object untouched until the whole section has been
  // read and accepted.
  int32_t bytes = 0, chars = 0;
  TzvNullBehaviour nulls = TzvNullBehaviour::nbTop;
  if (version == 2) {
    LoadLocaleFromReader(aReader);
    bytes = aReader.ReadInteger();
    chars = aReader.ReadInteger();
    // An override never needs to exceed a key buffer; larger ones only serve to overflow the key length.
    if (bytes > zvMaxBufferSize || chars > zvMaxBufferSize) throw EzvKeyFieldDescriptorException(zvrcIncompatibleStream);
    if (!zvNullBehaviourFromName(aReader.ReadString(), nulls))
      throw EzvKeyFieldDescriptorException(zvrcIncompatibleStream);
  }
  // Zero or negative overrides are accepted, because KeyLength and KeyChars take only values above
  // 0 as an override.
  kfdOverrideLengthBytes = bytes;
  kfdOverrideLengthChars = chars;
  kfdNullBehaviour = nulls;
  ResetOwnerKeyLen();
}

// ---- TzvTextKeyFieldDescriptor -------------------------------------------------------------------------------------

TzvTextKeyFieldDescriptor::TzvTextKeyFieldDescriptor(TzvPersistent* aParent, int32_t aFieldNumber)
    : TzvKeyFieldDescriptor(aParent, aFieldNumber) {}

void TzvTextKeyFieldDescriptor::SetIgnoreCase(bool aValue) {
  CheckReadOnly();
  tkfIgnoreCase = aValue;
}

bool TzvTextKeyFieldDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvKeyFieldDescriptor::IsEqual(aItem) &&
         tkfIgnoreCase == static_cast<const TzvTextKeyFieldDescriptor*>(aItem)->tkfIgnoreCase;
}

// Each level appends its own version and data after those of its base class, so one level can
// change its format without touching the others. The loader must read the levels in the same
// order.
void TzvTextKeyFieldDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvKeyFieldDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(tkfIgnoreCase);
}

void TzvTextKeyFieldDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvKeyFieldDescriptor::LoadFromReader(aReader);
  ReadVersion<EzvTextKeyFieldDescriptorException>(aReader, 1);
  tkfIgnoreCase = aReader.ReadBoolean();
}

// ---- TzvExtTextKeyFieldDescriptor ----------------------------------------------------------------------------------

TzvExtTextKeyFieldDescriptor::TzvExtTextKeyFieldDescriptor(TzvPersistent* aParent, int32_t aFieldNumber)
    : TzvTextKeyFieldDescriptor(aParent, aFieldNumber) {}

void TzvExtTextKeyFieldDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // Checked before the base class writes, so that a refusal leaves the stream without a partial
  // key field. The base class lets this class pass with a locale for an old client, since the
  // locale is written in the old form below.
  TzvLocaleDescriptor* locale = LocaleDescriptor();
  const bool version2 = aClientVersion >= zvcKeyPartVersion2ClientVersion;
  // The old form has no place for a storage code page override.
  if (!version2 && locale != nullptr && locale->OverrideStorageCodepage() != 0)
    throw EzvExtTextKeyFieldDescriptorException(zvrcIncompatibleServerVersion);
  TzvTextKeyFieldDescriptor::SaveToWriter(aWriter, aClientVersion);
  if (version2) {
    aWriter.WriteInteger(2);
    SaveLocaleToWriter(aWriter, aClientVersion);
    return;
  }
  // The old form flattens the locale into its identifier and five flags. Their order is fixed, as
  // LoadFromReader assigns them by position.
  aWriter.WriteInteger(1);
  // An identifier of 0 stands for no locale; the flags are then written as false to keep the
  // layout the same.
  aWriter.WriteInteger(static_cast<int32_t>(locale != nullptr ? locale->Locale() : 0));
  aWriter.WriteBoolean(locale != nullptr && locale->IgnoreKanaType());
  aWriter.WriteBoolean(locale != nullptr && locale->IgnoreNonSpace());
  aWriter.WriteBoolean(locale != nullptr && locale->IgnoreSymbols());
  aWriter.WriteBoolean(locale != nullptr && locale->IgnoreWidth());
  aWriter.WriteBoolean(locale != nullptr && locale->UseStringSort());
}

void TzvExtTextKeyFieldDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvTextKeyFieldDescriptor::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EzvExtTextKeyFieldDescriptorException(zvrcIncompatibleStream);
  // The base class may just have loaded a locale from its own version 2 section. The one stored at
  // this level takes its place.
  if (LocaleDescriptor() != nullptr) RemoveLocaleDescriptor();
  if (version == 2) {
    LoadLocaleFromReader(aReader);
    return;
  }
  const int32_t lcid = aReader.ReadInteger();
  bool flags[5];
  // The flags are read even when the identifier is 0, because they are present in the stream and
  // the next read has to start after them.
  for (bool& flag : flags)
    flag = aReader.ReadBoolean();
  if (lcid == 0) return;
  TzvLocaleDescriptor* locale = AddLocaleDescriptor();
  locale->SetLocale(static_cast<uint32_t>(lcid));
  // The indexes follow the order of writing: kana type, non-space, symbols, width, string sort.
  locale->SetIgnoreKanaType(flags[0]);
  locale->SetIgnoreNonSpace(flags[1]);
  locale->SetIgnoreSymbols(flags[2]);
  locale->SetIgnoreWidth(flags[3]);
  locale->SetUseStringSort(flags[4]);
}

// ---- TzvBaseKeyDescriptor ------------------------------------------------------------------------------------------

TzvBaseKeyDescriptor::TzvBaseKeyDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

TzvBaseKeyDescriptor::~TzvBaseKeyDescriptor() {
  // The filter belongs to the key: SetFilter and LoadFromReader hand it over, and it is freed
  // here.
  zvFreeAndNil(bkdFilter);
}

TzvBaseKeyDescriptor* TzvBaseKeyDescriptor::CreateKey(TzvClassRef aClass, TzvPersistent* aParent) {
  // No class given means a composite key. A class without a factory is refused below, which keeps
  // the pure base class from being instantiated.
  if (aClass == nullptr) aClass = &TzvCompKeyDescriptor::zvClassInfo;
  if (!aClass->InheritsFrom(&TzvBaseKeyDescriptor::zvClassInfo) || aClass->Factory() == nullptr)
    throw EzvBaseKeyDescriptorException(zvrcInvalidParameter, u"%s is not a key descriptor class", {aClass->Name()});
  return static_cast<TzvBaseKeyDescriptor*>(aClass->CreateInstance(aParent));
}

// Default for keys that refer to no numbered fields. The composite key adds its own tests on top
// of this answer.
bool TzvBaseKeyDescriptor::IsValidForTable(TzvDictionaryItem*) {
  return true;
}

// The cautious default; the composite key works out a precise answer from its fields.
bool TzvBaseKeyDescriptor::CanContainNulls() {
  return true;
}

// Takes ownership of aFilter and frees the one it replaces; null just removes the filter. Setting
// the same filter again must return before the free, or the key would keep a pointer to a freed
// object.
void TzvBaseKeyDescriptor::SetFilter(TzvBaseFilterDescriptor* aFilter) {
  CheckReadOnly();
  if (aFilter == bkdFilter) return;
  zvFreeAndNil(bkdFilter);
  bkdFilter = aFilter;
}

bool TzvBaseKeyDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  return (bkdFilter == nullptr) == (static_cast<const TzvBaseKeyDescriptor*>(aItem)->bkdFilter == nullptr);
}

void TzvBaseKeyDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // An older client does not know the filter section. A key without a filter is written without
  // the marker, and a key with one is refused rather than saved incompletely.
  if (aClientVersion < zvcKeyPartVersion2ClientVersion) {
    if (bkdFilter != nullptr) throw EzvBaseKeyDescriptorException(zvrcIncompatibleServerVersion);
    TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    return;
  }
  // The filter is first written to memory. A failure then shows before anything reaches aWriter,
  // and the size is known in time to be written ahead of the bytes.
  TzvMemoryStream filter;
  if (bkdFilter != nullptr) {
    const TzvResult r = bkdFilter->WriteToStream(filter, aClientVersion);
    if (r != 0) throw EzvBaseKeyDescriptorException(r);
  }
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteIdent(cKeyPartIdent);
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(bkdFilter != nullptr);
  if (bkdFilter != nullptr) {
    aWriter.WriteInteger(static_cast<int64_t>(filter.Size()));
    aWriter.Write(filter.Memory(), static_cast<int32_t>(filter.Size()));
  }
}

void TzvBaseKeyDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  // Freed before the early returns below, so a stream without a filter leaves the key without one.
  zvFreeAndNil(bkdFilter);
  // In the older form the next value is already the version number of the derived class, for
  // example the integer 1 of a TzvRefKeyDescriptor. Peeking leaves that value for the derived
  // class to read.
  if (aReader.NextValue() != TzvValueType::vaIdent) return;
  if (aReader.ReadIdent() != cKeyPartIdent) throw EzvBaseKeyDescriptorException(zvrcIncompatibleStream);
  ReadVersion<EzvBaseKeyDescriptorException>(aReader, 1);
  if (!aReader.ReadBoolean()) return;
  // The size comes from the stream: the bytes must be there before they are allocated.
  const int32_t size = aReader.ReadInteger();
  if (size < 0 || size > zvMaxBufferSize) throw EzvBaseKeyDescriptorException(zvrcIncompatibleStream);
  TzvBytes bytes(static_cast<size_t>(size));
  if (size > 0) aReader.Read(bytes.data(), size);
  // The stream reads from the local buffer, so the filter has to be built before this method
  // returns.
  TzvStaticMemoryStream stream(bytes.data(), size);
  TzvBaseFilterDescriptor* filter = nullptr;
  const TzvResult r = TzvBaseFilterDescriptor::CreateFromStream(stream, filter);
  if (r != 0) throw EzvBaseKeyDescriptorException(r);
  // Assigned only after success; after a failed load the key has no filter.
  bkdFilter = filter;
}

// ---- fixed keys ----------------------------------------------------------------------------------------------------

void TzvRefKeyDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // The fixed keys have no settings of their own to store. They still append a version number,
  // which their loaders require to be 1.
  TzvBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
}

void TzvRefKeyDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseKeyDescriptor::LoadFromReader(aReader);
  ReadVersion<EzvRefKeyDescriptorException>(aReader, 1);
}

void TzvInt64KeyDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
}

void TzvInt64KeyDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseKeyDescriptor::LoadFromReader(aReader);
  ReadVersion<EzvInt64KeyDescriptorException>(aReader, 1);
}

void TzvBlobCacheKeyDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
}

void TzvBlobCacheKeyDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseKeyDescriptor::LoadFromReader(aReader);
  ReadVersion<EzvBlobCacheKeyDescriptorException>(aReader, 1);
}

// ---- TzvCompKeyDescriptor ------------------------------------------------------------------------------------------

TzvCompKeyDescriptor::TzvCompKeyDescriptor(TzvPersistent* aParent) : TzvBaseKeyDescriptor(aParent) {}

TzvCompKeyDescriptor::~TzvCompKeyDescriptor() {
  FreeKeyFields();
}

// The list is emptied before the first field is freed, so code reached from a field destructor
// finds no pointers to fields that are going away. The fields are freed last to first, and the
// cached length is dropped with them.
void TzvCompKeyDescriptor::FreeKeyFields() noexcept {
  std::vector<TzvKeyFieldDescriptor*> fields;
  fields.swap(ckdKeyFields);
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    (*it)->Free();
  ckdKeyLen = -1;
}

TzvClassRef TzvCompKeyDescriptor::DefaultKeyFieldClass() const {
  return &TzvKeyFieldDescriptor::zvClassInfo;
}

TzvKeyFieldDescriptor* TzvCompKeyDescriptor::Add(int32_t aFieldNumber, TzvClassRef aClass) {
  return Insert(KeyFieldCount(), aFieldNumber, aClass);
}

TzvKeyFieldDescriptor* TzvCompKeyDescriptor::Insert(int32_t aInx, int32_t aFieldNumber, TzvClassRef aClass) {
  CheckReadOnly();
  // An index equal to the count is valid and appends; Add relies on this.
  if (aInx < 0 || aInx > KeyFieldCount())
    throw EzvCompKeyDescriptorException(zvrcInvalidDescriptorNumber, u"Index out of bounds: %d", {aInx});
  // The key is passed as parent, which lets the new field find the related descriptors and reset
  // the cached length later.
  TzvKeyFieldDescriptor* field =
      TzvKeyFieldDescriptor::CreateKeyField(aClass != nullptr ? aClass : DefaultKeyFieldClass(), this, aFieldNumber);
  try {
    ckdKeyFields.insert(ckdKeyFields.begin() + aInx, field);
  } catch (...) {
    // If the list cannot grow, nothing else owns the new field yet, so it is freed before the
    // exception goes on.
    field->Free();
    throw;
  }
  ckdKeyLen = -1;
  return field;
}

// Answers -1 when no fields descriptor can be reached, as with a key that does not yet belong to a
// table. Adding fields by name therefore needs the key to be in place first.
int32_t TzvCompKeyDescriptor::FieldNumberFromName(const TzvString& aFieldName) {
  TzvDictionaryItem* found;
  if (!FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found) || found == nullptr) return -1;
  return static_cast<TzvFieldsDescriptor*>(found)->GetFieldFromName(aFieldName);
}

TzvKeyFieldDescriptor* TzvCompKeyDescriptor::Add(const TzvString& aFieldName, TzvClassRef aClass) {
  // The name is resolved once, here. The key field keeps only the number and follows later
  // renumbering through FieldChangeNotification.
  return Add(FieldNumberFromName(aFieldName), aClass);
}

TzvKeyFieldDescriptor* TzvCompKeyDescriptor::Insert(int32_t aInx, const TzvString& aFieldName, TzvClassRef aClass) {
  return Insert(aInx, FieldNumberFromName(aFieldName), aClass);
}

TzvKeyFieldDescriptor* TzvCompKeyDescriptor::ckdGetKeyField(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= KeyFieldCount())
    throw EzvCompKeyDescriptorException(zvrcInvalidDescriptorNumber, u"Index out of bounds: %d", {aIndex});
  return ckdKeyFields[static_cast<size_t>(aIndex)];
}

void TzvCompKeyDescriptor::Delete(int32_t aInx) {
  CheckReadOnly();
  // Fetching the field also checks the index, so a bad one throws before the list is touched. The
  // field then leaves the list before it is freed, and the list never holds a dead pointer.
  TzvKeyFieldDescriptor* field = ckdGetKeyField(aInx);
  ckdKeyFields.erase(ckdKeyFields.begin() + aInx);
  field->Free();
  ckdKeyLen = -1;
}

void TzvCompKeyDescriptor::Move(int32_t aFrom, int32_t aTo) {
  CheckReadOnly();
  TzvKeyFieldDescriptor* field = ckdGetKeyField(aFrom);
  // Called only for its range check, so that both indexes are known to be good before the list
  // changes.
  ckdGetKeyField(aTo);
  ckdKeyFields.erase(ckdKeyFields.begin() + aFrom);
  // aTo is the position in the finished list. From A, B, C, moving 0 to 2 leaves B, C after the
  // erase and gives B, C, A. The sum of the lengths does not depend on order, so the cache stays
  // valid.
  ckdKeyFields.insert(ckdKeyFields.begin() + aTo, field);
}

void TzvCompKeyDescriptor::Clear(bool aNotify) {
  TzvBaseKeyDescriptor::Clear(aNotify);
  FreeKeyFields();
}

// One bit for each key field, rounded up to whole bytes: 8 fields need 1 byte, 9 need 2, and an
// empty key needs none.
uint32_t TzvCompKeyDescriptor::NullFlagBytes() const noexcept {
  return static_cast<uint32_t>(KeyFieldCount() + 7) / 8;
}

// The length is the null flag bytes plus the parts, for example 1 + 4 + 8 + 42 = 55 for three
// fields. It is summed in 64 bits and kept until a change sets it back to -1.
uint32_t TzvCompKeyDescriptor::GetKeyLen() {
  if (ckdKeyLen == -1) {
    int64_t length = NullFlagBytes();
    for (TzvKeyFieldDescriptor* field : ckdKeyFields)
      length += field->KeyLength();
    ckdKeyLen = length;
  }
  // Overrides set by hand may sum beyond 32 bits; such a key is refused by CheckValid and never wraps to a small
  // length here.
  return ckdKeyLen > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(ckdKeyLen);
}

// One part that may hold nulls is enough. A key without fields answers false.
bool TzvCompKeyDescriptor::CanContainNulls() {
  for (TzvKeyFieldDescriptor* field : ckdKeyFields)
    if (field->CanContainNulls()) return true;
  return false;
}

bool TzvCompKeyDescriptor::IsValidForTable(TzvDictionaryItem* aTableDescriptor) {
  // A key without fields fits no table, although the loop below would find nothing to object to.
  if (!TzvBaseKeyDescriptor::IsValidForTable(aTableDescriptor) || ckdKeyFields.empty()) return false;
  for (TzvKeyFieldDescriptor* field : ckdKeyFields)
    if (!field->IsValidForTable(aTableDescriptor)) return false;
  return true;
}

void TzvCompKeyDescriptor::CheckValid(bool aForBuild) {
  // Forces a fresh sum, so the size check at the end works with the present field lengths and not
  // with a cached total.
  ckdKeyLen = -1;
  TzvBaseKeyDescriptor::CheckValid(aForBuild);
  if (ckdKeyFields.empty())
    throw EzvCompKeyDescriptorException(zvrcInvalidDescriptor, u"Composite key requires a minimum of one field");
  for (TzvKeyFieldDescriptor* field : ckdKeyFields)
    field->CheckValid(aForBuild);
  // No key may exceed a key buffer.
  if (GetKeyLen() > static_cast<uint32_t>(zvMaxBufferSize)) throw EzvCompKeyDescriptorException(zvrcMaxKeySizeExceeded);
}

bool TzvCompKeyDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseKeyDescriptor::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvCompKeyDescriptor*>(aItem);
  if (KeyFieldCount() != other->KeyFieldCount()) return false;
  // Compared position by position: the same fields in another order make a different key.
  for (size_t i = 0; i < ckdKeyFields.size(); ++i)
    if (!CheckEqual(ckdKeyFields[i], other->ckdKeyFields[i])) return false;
  return true;
}

void TzvCompKeyDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(KeyFieldCount());
  for (TzvKeyFieldDescriptor* field : ckdKeyFields) {
    // Class name and number come before the field's own data, because the loader needs both to
    // create the object that then reads the rest.
    aWriter.WriteString(field->ClassName());
    aWriter.WriteInteger(field->FieldNumber());
    field->SaveToWriter(aWriter, aClientVersion);
  }
}

void TzvCompKeyDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseKeyDescriptor::LoadFromReader(aReader);
  ReadVersion<EzvCompKeyDescriptorException>(aReader, 1);
  const int32_t count = aReader.ReadInteger();
  if (count < 0) throw EzvCompKeyDescriptorException(zvrcIncompatibleStream);
  // The fields of the loaded key replace the present ones; without this they would be appended to
  // them.
  FreeKeyFields();
  for (int32_t i = 0; i < count; ++i) {
    const TzvString className = aReader.ReadString();
    // An unknown class ends the load, since without its loader there is no telling where its data
    // stops and the next field begins.
    TzvClassRef cls = FindDescriptorClass(&TzvKeyFieldDescriptor::zvClassInfo, className);
    if (cls == nullptr)
      throw EzvCompKeyDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                          {std::u16string_view(u"KeyFieldDescriptor"), className});
    const int32_t number = aReader.ReadInteger();
    // The field joins the list before it reads its data, so if that read throws, the key already
    // owns the field and frees it later.
    Add(number, cls)->LoadFromReader(aReader);
  }
  ckdKeyLen = -1;
}

// ---- TzvNoNullCompKeyDescriptor ------------------------------------------------------------------------------------

void TzvNoNullCompKeyDescriptor::CheckValid(bool aForBuild) {
  TzvCompKeyDescriptor::CheckValid(aForBuild);
  for (int32_t i = 0; i < KeyFieldCount(); ++i) {
    TzvFieldDescriptor* field = KeyFields(i)->Field();
    // An unresolved field cannot be judged here, so it is left to the checks of the base class
    // above.
    if (field == nullptr) continue;
    if (field->Required()) continue;
    const TzvFieldType type = field->FieldType();
    // These three field types are accepted without being required and without a default value.
    if (type == TzvFieldType::zvtAutoInc || type == TzvFieldType::zvtRecRev || type == TzvFieldType::zvtRefNr) continue;
    const TzvDictionaryItem* def = field->DefaultValue();
    if (def != nullptr) {
      // A constant default is accepted for each field type, whereas the two generated defaults
      // below count only with their matching type. A field that is not required and has the
      // automatic GUID default passes as a GUID but is refused as a string.
      if (def->InheritsFrom(&TzvConstDefaultValueDescriptor::zvClassInfo)) continue;
      if (type == TzvFieldType::zvtInt64 && def->InheritsFrom(&TzvNextLSNDefaultValueDescriptor::zvClassInfo)) continue;
      if (type == TzvFieldType::zvtGuid && def->InheritsFrom(&TzvAutoGuidDefaultValueDescriptor::zvClassInfo)) continue;
    }
    throw EzvNoNullCompKeyDescriptorException(zvrcInvalidDescriptor, u"Field \"%s\" is not marked as required",
                                              {field->Name()});
  }
}

void TzvNoNullCompKeyDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // The composite part comes first, complete with its key fields; the version of this class closes
  // the stream and is read last.
  TzvCompKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
}

void TzvNoNullCompKeyDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvCompKeyDescriptor::LoadFromReader(aReader);
  ReadVersion<EzvNoNullCompKeyDescriptorException>(aReader, 1);
}
