/*
 * Defines a table field and keeps its stored form consistent: name, type, size parameters, byte
 * length, and the default value and validations it owns. SetupField is the hub: Create and
 * UpdateSetup let it normalise the members in place, while CheckValid runs it on copies and
 * reports what differs. A new field goes from the class factory through Create, and a streamed one
 * then has its offset, length and children replaced by LoadFromReader. The raw setters leave the
 * derived length as it was, so a caller must follow them with UpdateSetup or a new layout before
 * the field is checked or used for values. Value access hands the type, code page, sizes and
 * length to the variant converter.
 */
#include "zvsdFieldDescriptor.h"

#include <algorithm>
#include <cstring>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvllSysUtils.h"
#include "zvllUtils.h"
#include "zvplIcu.h"
#include "zvsdConst.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdNativeVariantConverter.h"
#include "zvsdStorageEngineDescriptors.h"

// The hooks start as null constants, set before any dynamic initialiser runs, so a unit that fills
// them during its own startup is not undone here.
TzvClassRef zvBaseDefaultValueDescriptorClass = nullptr;
TzvClassRef zvConstDefaultValueDescriptorClass = nullptr;
TzvClassRef zvNextLSNDefaultValueDescriptorClass = nullptr;
TzvClassRef zvAutoGuidDefaultValueDescriptorClass = nullptr;
TzvClassRef zvFieldValidationsDescriptorClass = nullptr;
TzvClassRef zvFieldsValidationsDescriptorClass = nullptr;

TzvClassRegistry* gFieldDescriptorRegistry = nullptr;

namespace {

// The factory behind CreateInstance. An owner that is null or no TzvPersistent gives a field
// without parent, and the field stays an unnamed zvtBoolean until Create runs.
TzvObject* CreateFieldDescriptor(TzvObject* aOwner) {
  return new TzvFieldDescriptor(dynamic_cast<TzvPersistent*>(aOwner));
}

// Client version from which a field's own part is written in its current version.
constexpr int32_t cFieldVersion3ClientVersion = 20000;

// Hands out references to function-local statics, so the text outlives the call and can go
// straight into a format argument list.
const TzvString& BoolText(bool aValue) {
  static const TzvString cTrue = u"True", cFalse = u"False";
  return aValue ? cTrue : cFalse;
}

// Names beginning with "$" are allowed: the dictionary marks the fields it adds itself that way ("$ModifyLSN",
// "$InsertLSN", "$RefNr" of a cacheable table).
void CheckIdent(const TzvString& aName) {
  if (zvCheckValidIdent(aName, zvrcInvalidFieldName, false, true) != 0)
    throw EzvFieldDescriptorException(zvrcInvalidFieldName);
}

// The nearest owner above aItem that keeps the table's storage descriptors.
IzvStorageDescriptorsOwner* StorageOwner(const TzvDictionaryItem* aItem) {
  // The walk starts at the owner, not at aItem itself, and climbs through dictionary items. It
  // ends with null at the top or at the first owner that is neither a storage owner nor a
  // dictionary item.
  for (TzvPersistent* p = aItem->GetOwner(); p != nullptr;) {
    if (auto* owner = dynamic_cast<IzvStorageDescriptorsOwner*>(p)) return owner;
    auto* item = dynamic_cast<TzvDictionaryItem*>(p);
    if (item == nullptr) return nullptr;
    p = item->GetOwner();
  }
  return nullptr;
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvFieldDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFieldDescriptor", &TzvLocalizedDictionaryItem::zvClassInfo, &CreateFieldDescriptor,
                     &gFieldDescriptorRegistry));

bool zvSameFieldName(std::u16string_view a, std::u16string_view b) {
  const auto ascii = [](std::u16string_view s) {
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
  };
  // Both names must be ASCII for the short way. If just one is, the pair still goes through
  // folding, because the other may fold to the same text. An empty name counts as ASCII.
  if (ascii(a) && ascii(b)) return zvSameTextAscii(a, b);
  // Outside ASCII a name may fold to another length or to ASCII (the Kelvin sign to "k").
  return zvFieldNameLowerCase(TzvString(a)) == zvFieldNameLowerCase(TzvString(b));
}

TzvString zvFieldNameLowerCase(const TzvString& aName) {
  TzvString result = aName;
  // A name of ASCII letters (the usual case, looked up on every execution) needs no case tables: the root rules
  // map A-Z to a-z and leave every other ASCII unit as it is.
  if (std::all_of(result.begin(), result.end(), [](char16_t c) { return c < 0x80; })) {
    // Adds 0x20 to A-Z, so "$RefNr" becomes "$refnr" while "$", digits and underscores stay as
    // they are.
    for (char16_t& c : result)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    return result;
  }
  // The invariant (root) case rules, never the server's default locale: under a Turkish locale "I" would become a
  // dotless i, and "ID" would neither find "Id" nor count as the same name.
  zvplIcuToLowerInPlace(zvplLocaleInvariant, result.data(), result.size());
  return result;
}

// ---- construction --------------------------------------------------------------------------------------------------

TzvFieldDescriptor::TzvFieldDescriptor(TzvPersistent* aParent) : TzvLocalizedDictionaryItem(aParent) {}

// The field owns both children. The fdSameHashNext link is not released here, as it points to a
// sibling field and not to a child.
TzvFieldDescriptor::~TzvFieldDescriptor() {
  zvFreeAndNil(fdValidations);
  zvFreeAndNil(fdDefaultValue);
}

// The name is checked before anything is stored, so a bad name leaves the field unchanged.
// SetupField takes the members by reference and corrects them in place: zvtInt32 with units 0 ends
// with units 10, decimals 0 and length 4.
void TzvFieldDescriptor::Create(const TzvString& aName, const TzvString& aDesc, TzvFieldType aType, int32_t aUnits,
                                int32_t aDecPl, bool aRequired) {
  CheckIdent(aName);
  fdName = aName;
  fdNameLowerCase = zvFieldNameLowerCase(aName);
  fdDesc = aDesc;
  fdType = aType;
  fdUnits = aUnits;
  fdDecPl = aDecPl;
  fdRequired = aRequired;
  SetupField(fdType, fdUnits, fdDecPl, fdRequired, fdLength);
}

TzvFieldDescriptor* TzvFieldDescriptor::CreateField(TzvClassRef aClass, TzvPersistent* aParent, const TzvString& aName,
                                                    const TzvString& aDesc, TzvFieldType aType, int32_t aUnits,
                                                    int32_t aDecPl, bool aRequired) {
  if (aClass == nullptr) aClass = &zvClassInfo;
  TzvFieldDescriptor* field = nullptr;
  // The class is tested before an instance is made. The cast then guards against a factory that
  // returns something else, and such an object is destroyed before the error is raised.
  if (aClass->InheritsFrom(&zvClassInfo)) {
    TzvObject* created = aClass->CreateInstance(aParent);
    field = dynamic_cast<TzvFieldDescriptor*>(created);
    if (field == nullptr && created != nullptr) created->Destroy();
  }
  if (field == nullptr)
    throw EzvFieldDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                      {std::u16string_view(u"FieldDescriptor"), aClass->Name()});
  try {
    // Create is virtual, so a descendant's own version runs here. If it throws, the half-made
    // field is freed, since the caller never receives a pointer to it.
    field->Create(aName, aDesc, aType, aUnits, aDecPl, aRequired);
  } catch (...) {
    field->Free();
    throw;
  }
  return field;
}

void TzvFieldDescriptor::PrepareForCacheTable() {
  // With the next-LSN hook still unset no default value can be recognised as one to keep, so
  // whatever is there is removed. Unlike RemoveDefaultValue, this method does not check read-only.
  if (fdDefaultValue != nullptr && (zvNextLSNDefaultValueDescriptorClass == nullptr ||
                                    !fdDefaultValue->InheritsFrom(zvNextLSNDefaultValueDescriptorClass)))
    zvFreeAndNil(fdDefaultValue);
  zvFreeAndNil(fdValidations);
}

bool TzvFieldDescriptor::IsValidForTable(TzvDictionaryItem*) {
  return true;
}

void TzvFieldDescriptor::SetupField(TzvFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                                    int32_t& aLength) {
  using T = TzvFieldType;
  // These three types cannot carry the required flag. If SetRequired turns it on later, CheckValid
  // reports expected False, found True.
  if (aType == T::zvtAutoInc || aType == T::zvtRecRev || aType == T::zvtRefNr) aRequired = false;
  // Computed in 64 bits: the sized types take their units from clients and streams.
  int64_t length = 0;
  // Integer types keep their display width when it is 1 .. aMax.
  auto integer = [&](int32_t aMax, int32_t aBytes) {
    // For zvtInt32 a width of 7 is kept, while 0 or 12 becomes 10. The width does not affect the
    // byte length.
    if (aUnits < 1 || aUnits > aMax) aUnits = aMax;
    aDecPl = 0;
    length = aBytes;
  };
  auto fixed = [&](int32_t aBytes) {
    aUnits = 0;
    aDecPl = 0;
    length = aBytes;
  };
  auto text = [&] {
    // A positive decimals value on a string type is replaced by the units, and zero or less is
    // left alone. zvtShortString must therefore cut its units to 255 before calling this, or the
    // decimals would take the uncut number.
    if (aDecPl > 0) aDecPl = aUnits;
  };
  switch (aType) {
  case T::zvtBoolean:
    fixed(1);
    break;
  case T::zvtChar:
    aUnits = 1;
    aDecPl = 0;
    length = 1;
    break;
  case T::zvtWideChar:
    aUnits = 1;
    aDecPl = 0;
    length = 2;
    break;
  case T::zvtByte:
  case T::zvtInt8:
    integer(3, 1);
    break;
  case T::zvtWord16:
  case T::zvtInt16:
    integer(5, 2);
    break;
  case T::zvtWord32:
  case T::zvtInt32:
    integer(10, 4);
    break;
  case T::zvtInt64:
    integer(20, 8);
    break;
  case T::zvtAutoInc:
  case T::zvtRecRev:
    aUnits = 10;
    aDecPl = 0;
    length = 4;
    break;
  case T::zvtRefNr:
    aUnits = 20;
    aDecPl = 0;
    length = 8;
    break;
  // The floating point types keep units and decimals exactly as given, so CheckValid accepts any
  // values for them.
  case T::zvtSingle:
    length = 4;
    break;
  case T::zvtDouble:
    length = 8;
    break;
  case T::zvtExtended:
    length = 10;
    break;
  case T::zvtCurrency:
  case T::zvtBCD: {
    // Decimals are settled first because the limit on units depends on them. With decimals 2 the
    // limit is 18, so units 0 or 25 become 18. Units 2 with decimals 4 become 5, which leaves one
    // digit before the decimal point. The length stays 8 throughout.
    if (aDecPl < 0 || aDecPl > 4) aDecPl = 4;
    const int32_t m = 16 + aDecPl;
    if (aUnits <= 0 || aUnits > m) aUnits = m;
    if (aUnits <= aDecPl) aUnits = aDecPl + 1;
    length = 8;
    break;
  }
  case T::zvtDate:
  case T::zvtTime:
    fixed(4);
    break;
  case T::zvtDateTime:
  case T::zvtInterval:
  case T::zvtBlob:
  case T::zvtBlobMemo:
  case T::zvtBlobGraphic:
  case T::zvtBlobWideMemo:
    fixed(8);
    break;
  case T::zvtByteArray:
    aDecPl = 0;
    length = aUnits;
    break;
  case T::zvtShortString:
    // Units 300 become 255 and give 256 bytes: the characters plus one extra byte.
    if (aUnits > 255) aUnits = 255;
    text();
    length = int64_t{aUnits} + 1;
    break;
  case T::zvtNullString:
    text();
    length = int64_t{aUnits} + 1;
    break;
  case T::zvtWideString:
    text();
    // One extra 16-bit unit is added before doubling, so units 20 take 42 bytes.
    length = (int64_t{aUnits} + 1) * 2;
    break;
  case T::zvtGuid:
    fixed(16);
    break;
  case T::zvtFmtBCD:
    if (aDecPl < 0)
      aDecPl = 0;
    else if (aDecPl > 63)
      aDecPl = 63;
    // Decimals are at most 63 by now, so raising units to decimals plus one cannot pass 64, and
    // the upper limit needs testing just in the other branch.
    if (aUnits <= aDecPl)
      aUnits = aDecPl + 1;
    else if (aUnits > 64)
      aUnits = 64;
    // Two digits share a byte, rounded up, plus two more bytes: 9 or 10 digits take 7 bytes and 64
    // digits take 34.
    length = (aUnits + 1) / 2 + 2;
    break;
  }
  // Units below 1 on a sized type are reported by CheckValid ("Units must be > 0"); until then the field must not
  // take a negative length, or every offset behind it and the record length would be wrong.
  if (length < 0) length = 0;
  // A field never outgrows a record.
  if (length > zvMaxBufferSize) throw EzvFieldDescriptorException(zvrcMaxRecordSizeExceeded);
  // The value now lies in 0 .. zvMaxBufferSize. When the check above throws, the caller's length
  // keeps its old value, though units, decimals and the required flag may already have been
  // changed.
  aLength = static_cast<int32_t>(length);
}

// ---- names, setup --------------------------------------------------------------------------------------------------

TzvFieldsDescriptor* TzvFieldDescriptor::FieldsDescriptor() const noexcept {
  // Null for a field without owner, such as one from CreateStandaloneFromReader, and for an owner
  // of another class.
  return dynamic_cast<TzvFieldsDescriptor*>(GetOwner());
}

void TzvFieldDescriptor::ChangeName(const TzvString& aNewName) {
  CheckReadOnly();
  CheckIdent(aNewName);
  const TzvString lower = zvFieldNameLowerCase(aNewName);
  TzvFieldsDescriptor* fields = FieldsDescriptor();
  // A new name that differs from the current one just in case, "ID" for "Id", counts as taken,
  // with or without an owner.
  const bool taken = fields != nullptr ? fields->GetFieldFromNameFast(lower) >= 0 : lower == fdNameLowerCase;
  if (taken) throw EzvFieldDescriptorException(zvrcNameNotUnique, TzvString(u"Name not unique in this context."));
  fdName = aNewName;
  fdNameLowerCase = lower;
  // Told last, when both the name and its lower-case form are in place, so the owner never sees
  // one without the other.
  if (fields != nullptr) fields->NamesChanged();
}

// Running it twice changes nothing more, as normalised values pass through SetupField unchanged.
// It leaves fdOffset alone, so a changed length still needs the owner to lay out the fields behind
// this one again.
void TzvFieldDescriptor::UpdateSetup() {
  SetupField(fdType, fdUnits, fdDecPl, fdRequired, fdLength);
}

void TzvFieldDescriptor::SetDesc(const TzvString& aValue) {
  CheckReadOnly();
  fdDesc = aValue;
}

void TzvFieldDescriptor::SetNoClientAccess(bool aValue) {
  CheckReadOnly();
  fdNoClientAccess = aValue;
}

// Changing zvtInt32 with units 10 to zvtInt64 leaves fdLength at 4. Until UpdateSetup runs,
// CheckValid fails with expected 8, found 4.
void TzvFieldDescriptor::SetFieldType(TzvFieldType aValue) {
  CheckReadOnly();
  fdType = aValue;
}

void TzvFieldDescriptor::SetUnits(int32_t aValue) {
  CheckReadOnly();
  fdUnits = aValue;
}

void TzvFieldDescriptor::SetDecPl(int32_t aValue) {
  CheckReadOnly();
  fdDecPl = aValue;
}

void TzvFieldDescriptor::SetRequired(bool aValue) {
  CheckReadOnly();
  fdRequired = aValue;
}

// The length is a derived value: the next UpdateSetup overwrites whatever is set here.
void TzvFieldDescriptor::SetLength(int32_t aValue) {
  CheckReadOnly();
  fdLength = aValue;
}

// ---- default value and validations ---------------------------------------------------------------------------------

TzvDictionaryItem* TzvFieldDescriptor::NewChild(TzvClassRef aClass, TzvClassRef aFamily,
                                                std::u16string_view aFamilyWord) {
  TzvDictionaryItem* item = nullptr;
  // An unset family hook fails this test like a foreign class does, so both end in the same error.
  // The child is created with this field as its owner.
  if (aClass != nullptr && aFamily != nullptr && aClass->InheritsFrom(aFamily)) {
    TzvObject* created = aClass->CreateInstance(this);
    item = dynamic_cast<TzvDictionaryItem*>(created);
    if (item == nullptr && created != nullptr) created->Destroy();
  }
  if (item == nullptr)
    throw EzvFieldDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                      {aFamilyWord, aClass != nullptr ? aClass->Name() : std::u16string_view(u"nil")});
  return item;
}

TzvDictionaryItem* TzvFieldDescriptor::ReadChild(TzvReader& aReader, TzvClassRef aFamily,
                                                 std::u16string_view aFamilyWord) {
  const TzvString className = aReader.ReadString();
  // The stream names the class, and the lookup is limited to aFamily, so a name from another
  // family is refused before an object is made.
  TzvClassRef cls = aFamily != nullptr ? FindDescriptorClass(aFamily, className) : nullptr;
  if (cls == nullptr)
    throw EzvFieldDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                      {aFamilyWord, className});
  TzvDictionaryItem* item = NewChild(cls, aFamily, aFamilyWord);
  try {
    // The child is not yet stored in a member at this point, so it must be freed here if its own
    // part cannot be read.
    item->LoadFromReader(aReader);
  } catch (...) {
    item->Free();
    throw;
  }
  return item;
}

TzvDictionaryItem* TzvFieldDescriptor::AddDefaultValue(TzvClassRef aClass) {
  CheckReadOnly();
  // The old default value goes first and its pointer becomes null. If NewChild then throws, the
  // field is left with no default value rather than a dangling one.
  zvFreeAndNil(fdDefaultValue);
  fdDefaultValue = NewChild(aClass != nullptr ? aClass : zvConstDefaultValueDescriptorClass,
                            zvBaseDefaultValueDescriptorClass, u"DefaultValueDescriptor");
  return fdDefaultValue;
}

void TzvFieldDescriptor::RemoveDefaultValue() {
  CheckReadOnly();
  zvFreeAndNil(fdDefaultValue);
}

TzvDictionaryItem* TzvFieldDescriptor::AddValidations(TzvClassRef aClass) {
  CheckReadOnly();
  zvFreeAndNil(fdValidations);
  fdValidations = NewChild(aClass != nullptr ? aClass : zvFieldValidationsDescriptorClass,
                           zvFieldValidationsDescriptorClass, u"ValidationsDescriptor");
  return fdValidations;
}

// Existing validations are returned even on a read-only field. The read-only check applies just
// when new ones have to be made, through AddValidations.
TzvDictionaryItem* TzvFieldDescriptor::EnsureValidations() {
  return fdValidations != nullptr ? fdValidations : AddValidations();
}

void TzvFieldDescriptor::RemoveValidations() {
  CheckReadOnly();
  zvFreeAndNil(fdValidations);
}

bool TzvFieldDescriptor::FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                                     TzvDictionaryItem* aFrom) {
  if (aType != nullptr) {
    // The test is on the family, not the exact class: a caller asking for one kind of default
    // value gets whichever kind the field holds. It must check the result for null and for its
    // class.
    if (zvBaseDefaultValueDescriptorClass != nullptr && aType->InheritsFrom(zvBaseDefaultValueDescriptorClass)) {
      aDescriptor = fdDefaultValue;
      return true;
    }
    if (zvFieldValidationsDescriptorClass != nullptr && aType->InheritsFrom(zvFieldValidationsDescriptorClass)) {
      aDescriptor = fdValidations;
      return true;
    }
  }
  return TzvLocalizedDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

// ---- values --------------------------------------------------------------------------------------------------------

TzvVariant TzvFieldDescriptor::fdGetBufferAsVariant(const void* aFieldBuffer) {
  // One named result on every path, so the caller's variant is the one written.
  TzvVariant result;
  if (aFieldBuffer == nullptr)
    result.SetNull();
  else
    VariantFromNative(fdType, UsedStorageCodePage(), fdUnits, fdDecPl, aFieldBuffer, fdLength, result);
  return result;
}

// There is no path for a null buffer here, unlike in fdGetBufferAsVariant. The caller must supply
// at least fdLength writable bytes, since the zero fill covers that whole length.
void TzvFieldDescriptor::fdSetBufferAsVariant(void* aFieldBuffer, const TzvVariant& aValue) {
  if (zvVarIsEmpty(aValue)) {
    std::memset(aFieldBuffer, 0, static_cast<size_t>(fdLength));
    return;
  }
  try {
    VariantToNative(fdType, UsedStorageCodePage(), fdUnits, fdDecPl, aValue, aFieldBuffer, fdLength);
  } catch (...) {
    // A half-written value must not stay behind.
    std::memset(aFieldBuffer, 0, static_cast<size_t>(fdLength));
    throw;
  }
}

TzvString TzvFieldDescriptor::ToString() const {
  // The first three characters of the type name are dropped as its prefix.
  TzvString result = zvFormat(u"[%d] %s - %s", {fdNumber, fdName, zvFieldTypeName(fdType).substr(3)});
  switch (fdType) {
  case TzvFieldType::zvtByteArray:
  case TzvFieldType::zvtShortString:
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtWideString:
    result += u'(';
    result += zvIntToDecStr(fdUnits);
    result += u')';
    break;
  case TzvFieldType::zvtFmtBCD:
    result += u'(';
    // Units 12 with decimals 4 print as "(12,4)". The other types show no size, even those whose
    // units can vary.
    result += zvIntToDecStr(fdUnits);
    result += u',';
    result += zvIntToDecStr(fdDecPl);
    result += u')';
    break;
  default:
    break;
  }
  return result;
}

// ---- check, comparison ---------------------------------------------------------------------------------------------

void TzvFieldDescriptor::CheckValid(bool aForBuild) {
  TzvLocalizedDictionaryItem::CheckValid(aForBuild);
  CheckIdent(fdName);

  // SetupField works on copies, so checking does not repair the definition. A field is consistent
  // when normalising it again changes nothing: zvtInt32 with units 15 fails with expected 10,
  // found 15.
  int32_t units = fdUnits, decPl = fdDecPl, length = 0;
  bool required = fdRequired;
  SetupField(fdType, units, decPl, required, length);
  auto wrong = [&](std::u16string_view aWhat, int32_t aExpected, int32_t aFound) {
    throw EzvFieldDescriptorException(zvrcInvalidRecordStructure,
                                      TzvString(aWhat) + u" is wrong for field %d (%s). Expected %d found %d.",
                                      {fdNumber, fdName, aExpected, aFound});
  };
  if (units != fdUnits) wrong(u"fdUnits", units, fdUnits);
  if (decPl != fdDecPl) wrong(u"fdDecPl", decPl, fdDecPl);
  if (required != fdRequired)
    throw EzvFieldDescriptorException(zvrcInvalidRecordStructure,
                                      u"fdRequired is wrong for field %d (%s). Expected %s found %s.",
                                      {fdNumber, fdName, BoolText(required), BoolText(fdRequired)});
  if (length != fdLength) wrong(u"fdLength", length, fdLength);

  // The children are checked after the field's own sizes, so they can rely on a type and length
  // that agree.
  if (fdDefaultValue != nullptr) fdDefaultValue->CheckValid(aForBuild);
  if (fdValidations != nullptr) fdValidations->CheckValid(aForBuild);

  switch (fdType) {
  case TzvFieldType::zvtAutoInc:
    // More than a check: it has the table's storage side provide the descriptor this type needs. A
    // field with no such owner above it skips the step and still passes.
    if (IzvStorageDescriptorsOwner* owner = StorageOwner(this)) owner->EnsureAutoIncDescriptor();
    break;
  case TzvFieldType::zvtInterval:
    // SetupField does give this type a length of 8, so the size checks above let it through and
    // the refusal has to happen here.
    throw EzvFieldDescriptorException(zvrcInvalidFieldDescriptor,
                                      TzvString(u"Interval is not supported as a field type"));
  case TzvFieldType::zvtBlob:
  case TzvFieldType::zvtBlobMemo:
  case TzvFieldType::zvtBlobGraphic:
  case TzvFieldType::zvtBlobWideMemo:
    if (IzvStorageDescriptorsOwner* owner = StorageOwner(this)) owner->EnsureBlobDescriptor();
    break;
  case TzvFieldType::zvtByteArray:
  case TzvFieldType::zvtShortString:
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtWideString:
    // Units of 0 survive the comparison above, because SetupField does not raise them: a
    // zvtShortString then has a matching length of 1. This test catches them.
    if (fdUnits < 1) throw EzvFieldDescriptorException(zvrcInvalidFieldDescriptor, TzvString(u"Units must be > 0"));
    break;
  default:
    break;
  }
}

bool TzvFieldDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvLocalizedDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvFieldDescriptor*>(aItem);
  if (other == nullptr) return false;
  // Names are compared with their case, so "ID" and "Id" differ here although zvSameFieldName
  // calls them the same. Types need to be equivalent, not identical. The field number and blob
  // index are left out of the comparison.
  return fdName == other->fdName && fdDesc == other->fdDesc && zvFieldTypeEquivalent(other->fdType, fdType) &&
         fdUnits == other->fdUnits && fdDecPl == other->fdDecPl && fdOffset == other->fdOffset &&
         fdLength == other->fdLength && fdRequired == other->fdRequired &&
         CheckEqual(fdDefaultValue, other->fdDefaultValue) && CheckEqual(fdValidations, other->fdValidations) &&
         fdNoClientAccess == other->fdNoClientAccess;
}

// ---- stream --------------------------------------------------------------------------------------------------------

void TzvFieldDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // Client version 19999 gets version 1 and 20000 gets version 3. Version 2 is not written here,
  // but LoadFromReader still accepts it.
  const int32_t version = aClientVersion < cFieldVersion3ClientVersion ? 1 : zvcFieldDescriptorStreamVersion;
  // Old readers know neither an own locale nor validations.
  if (version == 1 && (LocaleDescriptor() != nullptr || fdValidations != nullptr))
    throw EzvFieldDescriptorException(zvrcIncompatibleServerVersion);
  TzvLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(version);
  aWriter.WriteInteger(fdOffset);
  aWriter.WriteInteger(fdLength);
  // A flag, then the class name, then the child's own part: ReadChild depends on this order to
  // know which class to create before it reads the content.
  aWriter.WriteBoolean(fdDefaultValue != nullptr);
  if (fdDefaultValue != nullptr) {
    aWriter.WriteString(fdDefaultValue->ClassName());
    fdDefaultValue->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteBoolean(fdNoClientAccess);
  if (version >= 2) SaveLocaleToWriter(aWriter, aClientVersion);
  if (version >= 3) {
    aWriter.WriteBoolean(fdValidations != nullptr);
    if (fdValidations != nullptr) {
      aWriter.WriteString(fdValidations->ClassName());
      fdValidations->SaveToWriter(aWriter, aClientVersion);
    }
  }
}

void TzvFieldDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvLocalizedDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version < 1 || version > zvcFieldDescriptorStreamVersion)
    throw EzvFieldDescriptorException(zvrcIncompatibleStream);
  // Both numbers are read into locals and tested before they are stored, so a refused stream
  // leaves the old offset and length in place. The sum is taken in 64 bits, because an offset of
  // 2147483647 with length 1 would overflow 32.
  const int32_t offset = aReader.ReadInteger();
  const int32_t length = aReader.ReadInteger();
  // The length sizes the default value and the validation bounds read next, and both place the field in a record
  // buffer: a field must lie inside a record before anything is made from it.
  if (offset < 0 || length < 0 || int64_t{offset} + length > zvMaxBufferSize)
    throw EzvFieldDescriptorException(zvrcIncompatibleStream);
  fdOffset = offset;
  fdLength = length;
  // Cleared before reading, so a repeated load does not leak the earlier child, and a failing
  // ReadChild leaves null for the destructor.
  zvFreeAndNil(fdDefaultValue);
  if (aReader.ReadBoolean())
    fdDefaultValue = ReadChild(aReader, zvBaseDefaultValueDescriptorClass, u"DefaultValueDescriptor");
  fdNoClientAccess = aReader.ReadBoolean();
  if (version >= 2) {
    RemoveLocaleDescriptor();
    LoadLocaleFromReader(aReader);
  }
  zvFreeAndNil(fdValidations);
  // The version test must come first: older streams have no such flag, and reading one would
  // consume bytes that belong to whatever follows.
  if (version >= 3 && aReader.ReadBoolean())
    fdValidations = ReadChild(aReader, zvFieldValidationsDescriptorClass, u"ValidationsDescriptor");
}

void TzvFieldDescriptor::SaveStandalone(TzvWriter& aWriter, int32_t aVersion) {
  // Tested before the first write, so a refused zvtRefNr field leaves nothing in the stream.
  if (fdType == TzvFieldType::zvtRefNr && aVersion < zvcRefNrFieldClientVersion)
    throw EzvFieldDescriptorException(zvrcIncompatibleServerVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(ClassName());
  aWriter.WriteString(fdName);
  aWriter.WriteString(fdDesc);
  // The type travels as its name, which the reader turns back with zvFieldTypeFromName, so the
  // form does not depend on the enumeration's numeric values.
  aWriter.WriteString(zvFieldTypeName(fdType));
  aWriter.WriteInteger(fdUnits);
  aWriter.WriteInteger(fdDecPl);
  aWriter.WriteBoolean(fdRequired);
  SaveToWriter(aWriter, aVersion);
}

TzvFieldDescriptor* TzvFieldDescriptor::CreateStandaloneFromReader(TzvReader& aReader) {
  if (aReader.ReadInteger() != 1) throw EzvFieldDescriptorException(zvrcIncompatibleStream);
  const TzvString className = aReader.ReadString();
  TzvClassRef cls = FindDescriptorClass(&zvClassInfo, className);
  if (cls == nullptr)
    throw EzvFieldDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                      {std::u16string_view(u"FieldDescriptor"), className});
  const TzvString name = aReader.ReadString();
  const TzvString desc = aReader.ReadString();
  TzvFieldType type;
  // An unknown type name ends the load before a field exists, so there is nothing to free.
  if (!zvFieldTypeFromName(aReader.ReadString(), type)) throw EzvFieldDescriptorException(zvrcIncompatibleStream);
  const int32_t units = aReader.ReadInteger();
  const int32_t decPl = aReader.ReadInteger();
  const bool required = aReader.ReadBoolean();
  // The header values must be read in exactly the order SaveStandalone writes them, and Create
  // checks the name again. The length computed here is provisional: LoadFromReader replaces it
  // with the stored one, and CheckValid is where the two are compared.
  TzvFieldDescriptor* field = CreateField(cls, nullptr, name, desc, type, units, decPl, required);
  try {
    field->LoadFromReader(aReader);
  } catch (...) {
    field->Free();
    throw;
  }
  return field;
}
