#include "zvsdValidationDescriptor.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvllStringList.h"
#include "zvllUtils.h"

TzvClassRegistry* gFieldValidationDescriptorRegistry = nullptr;
TzvClassRegistry* gFieldValidationsDescriptorRegistry = nullptr;

namespace {

template <class T>
TzvBaseFieldValidationDescriptor* CreateValidationOf(TzvPersistent* aParent, const TzvString& aName) {
  return new T(aParent, aName);
}

template <class T> TzvObject* CreateValidationsOf(TzvObject* aOwner) {
  return new T(dynamic_cast<TzvPersistent*>(aOwner));
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseFieldValidationDescriptor, TzvValidationClassInfo,
                    (u"TzvBaseFieldValidationDescriptor", &TzvDictionaryItem::zvClassInfo,
                     &CreateValidationOf<TzvBaseFieldValidationDescriptor>, &gFieldValidationDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseFieldsValidationDescriptor, TzvValidationClassInfo,
                    (u"TzvBaseFieldsValidationDescriptor", &TzvBaseFieldValidationDescriptor::zvClassInfo,
                     &CreateValidationOf<TzvBaseFieldsValidationDescriptor>));
ZV_DEFINE_CLASSINFO(TzvMinMaxValidationDescriptor, TzvValidationClassInfo,
                    (u"TzvMinMaxValidationDescriptor", &TzvBaseFieldValidationDescriptor::zvClassInfo,
                     &CreateValidationOf<TzvMinMaxValidationDescriptor>));
ZV_DEFINE_CLASSINFO(TzvNoChangeValidationDescriptor, TzvValidationClassInfo,
                    (u"TzvNoChangeValidationDescriptor", &TzvBaseFieldValidationDescriptor::zvClassInfo,
                     &CreateValidationOf<TzvNoChangeValidationDescriptor>));
ZV_DEFINE_CLASSINFO(TzvSqlCheckValidationDescriptor, TzvValidationClassInfo,
                    (u"TzvSqlCheckValidationDescriptor", &TzvBaseFieldsValidationDescriptor::zvClassInfo,
                     &CreateValidationOf<TzvSqlCheckValidationDescriptor>));
ZV_DEFINE_CLASSINFO(TzvFieldValidationsDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFieldValidationsDescriptor", &TzvDictionaryItem::zvClassInfo,
                     &CreateValidationsOf<TzvFieldValidationsDescriptor>, &gFieldValidationsDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvFieldsValidationsDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFieldsValidationsDescriptor", &TzvFieldValidationsDescriptor::zvClassInfo,
                     &CreateValidationsOf<TzvFieldsValidationsDescriptor>));

namespace {

// Client version from which validations can be written.
constexpr int32_t cValidationsClientVersion = 20000;

template <class E> void ValidationReadVersion1(TzvReader& aReader) {
  if (aReader.ReadInteger() != 1) throw E(zvrcIncompatibleStream);
}

} // namespace

// ---- TzvBaseFieldValidationDescriptor ------------------------------------------------------------------------------

TzvBaseFieldValidationDescriptor::TzvBaseFieldValidationDescriptor(TzvPersistent* aParent, const TzvString& aName)
    : TzvDictionaryItem(aParent) {
  // The code-only form carries the reason the identifier check left in the thread's slot. Reserved names ("$...")
  // are allowed: the SQL layer names the CHECK constraints it generates "$SQL$DEFAULTCHECK<n>".
  if (zvCheckValidIdent(aName, zvrcInvalidName, false, true) != 0)
    throw EzvBaseFieldValidationDescriptorException(zvrcInvalidName);
  bvdName = aName;
}

TzvBaseFieldValidationDescriptor*
TzvBaseFieldValidationDescriptor::CreateValidation(TzvClassRef aClass, TzvPersistent* aParent, const TzvString& aName) {
  if (aClass == nullptr || !aClass->InheritsFrom(&TzvBaseFieldValidationDescriptor::zvClassInfo))
    throw EzvBaseFieldValidationDescriptorException(zvrcInvalidParameter, u"%s is not a validation descriptor class",
                                                    {aClass != nullptr ? aClass->Name() : std::u16string_view(u"nil")});
  return static_cast<const TzvValidationClassInfo*>(aClass)->ValidationFactory()(aParent, aName);
}

TzvApplyAtSet TzvBaseFieldValidationDescriptor::bvdGetApplyAt() const {
  return bvdApplyAt;
}

void TzvBaseFieldValidationDescriptor::bvdSetApplyAt(TzvApplyAtSet aValue) {
  CheckReadOnly();
  bvdApplyAt = aValue;
}

TzvFieldTypes TzvBaseFieldValidationDescriptor::bvdInvalidFieldTypes() const {
  return zvBlobFieldTypes;
}

TzvFieldDescriptor* TzvBaseFieldValidationDescriptor::OwningField() {
  return GetRelatedDescriptor<TzvFieldDescriptor>();
}

void TzvBaseFieldValidationDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  if (zvCheckValidIdent(bvdName, zvrcInvalidName, false, true) != 0)
    throw EzvBaseFieldValidationDescriptorException(zvrcInvalidName);
}

void TzvBaseFieldValidationDescriptor::CheckFieldAndKeyField(TzvKeyFieldDescriptor*& aKeyField, bool aForBuild) {
  const TzvFieldType type = OwningField()->FieldType();
  if (bvdInvalidFieldTypes().Contains(type))
    throw EzvBaseFieldValidationDescriptorException(zvrcInvalidFieldDescriptor,
                                                    u"\"%s\" is not supported for field type \"%s\"",
                                                    {ClassName(), zvFieldTypeName(type)});
  if (aKeyField == nullptr) ReplaceKeyField(aKeyField, nullptr);
  aKeyField->CheckValid(aForBuild);
}

void TzvBaseFieldValidationDescriptor::ReplaceKeyField(TzvKeyFieldDescriptor*& aKeyField, TzvClassRef aClass) {
  TzvKeyFieldDescriptor* field = TzvKeyFieldDescriptor::CreateKeyField(aClass, this, zvcOwnFieldKeyFieldNumber);
  zvFreeAndNil(aKeyField);
  aKeyField = field;
}

void TzvBaseFieldValidationDescriptor::WriteKeyField(TzvWriter& aWriter, int32_t aClientVersion,
                                                     TzvKeyFieldDescriptor* aKeyField) {
  aWriter.WriteBoolean(aKeyField != nullptr);
  if (aKeyField == nullptr) return;
  aWriter.WriteString(aKeyField->ClassName());
  aKeyField->SaveToWriter(aWriter, aClientVersion);
}

void TzvBaseFieldValidationDescriptor::ReadKeyField(TzvReader& aReader, TzvKeyFieldDescriptor*& aKeyField) {
  zvFreeAndNil(aKeyField);
  if (!aReader.ReadBoolean()) return;
  const TzvString className = aReader.ReadString();
  TzvClassRef cls = FindDescriptorClass(&TzvKeyFieldDescriptor::zvClassInfo, className);
  if (cls == nullptr)
    throw EzvBaseFieldValidationDescriptorException(zvrcUnsupportedDictionaryDescriptor,
                                                    u"%s class is not supported: %s",
                                                    {std::u16string_view(u"KeyFieldDescriptor"), className});
  aKeyField = TzvKeyFieldDescriptor::CreateKeyField(cls, this, zvcOwnFieldKeyFieldNumber);
  aKeyField->LoadFromReader(aReader);
}

bool TzvBaseFieldValidationDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvDictionaryItem::IsEqual(aItem) &&
         ApplyAt() == static_cast<const TzvBaseFieldValidationDescriptor*>(aItem)->ApplyAt();
}

void TzvBaseFieldValidationDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  if (aClientVersion < cValidationsClientVersion)
    throw EzvBaseFieldValidationDescriptorException(zvrcIncompatibleServerVersion);
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  const TzvApplyAtSet applyAt = ApplyAt();
  aWriter.WriteBoolean(applyAt.Contains(TzvApplyAt::aaServer));
  aWriter.WriteBoolean(applyAt.Contains(TzvApplyAt::aaClient));
}

void TzvBaseFieldValidationDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  ValidationReadVersion1<EzvBaseFieldValidationDescriptorException>(aReader);
  TzvApplyAtSet applyAt;
  if (aReader.ReadBoolean()) applyAt.Include(TzvApplyAt::aaServer);
  if (aReader.ReadBoolean()) applyAt.Include(TzvApplyAt::aaClient);
  bvdApplyAt = applyAt;
}

// ---- TzvMinMaxValidationDescriptor ---------------------------------------------------------------------------------

TzvMinMaxValidationDescriptor::TzvMinMaxValidationDescriptor(TzvPersistent* aParent, const TzvString& aName)
    : TzvBaseFieldValidationDescriptor(aParent, aName) {}

TzvMinMaxValidationDescriptor::~TzvMinMaxValidationDescriptor() {
  zvFreeAndNil(mmvdKeyField);
}

TzvVariant TzvMinMaxValidationDescriptor::BoundAsVariant(const TzvBytes& aBound) {
  if (aBound.empty()) return TzvVariant::Null();
  return OwningField()->fdGetBufferAsVariant(aBound.data());
}

void TzvMinMaxValidationDescriptor::SetBound(TzvBytes& aBound, const TzvVariant& aValue) {
  CheckReadOnly();
  aBound.clear();
  if (zvVarIsEmpty(aValue)) return;
  TzvFieldDescriptor* field = OwningField();
  TzvBytes bound(static_cast<size_t>(field->Length() > 0 ? field->Length() : 0), 0);
  field->fdSetBufferAsVariant(bound.data(), aValue);
  aBound.swap(bound);
}

TzvVariant TzvMinMaxValidationDescriptor::MinAsVariant() {
  return BoundAsVariant(mmvdMin);
}

TzvVariant TzvMinMaxValidationDescriptor::MaxAsVariant() {
  return BoundAsVariant(mmvdMax);
}

void TzvMinMaxValidationDescriptor::SetMinAsVariant(const TzvVariant& aValue) {
  SetBound(mmvdMin, aValue);
}

void TzvMinMaxValidationDescriptor::SetMaxAsVariant(const TzvVariant& aValue) {
  SetBound(mmvdMax, aValue);
}

TzvKeyFieldDescriptor* TzvMinMaxValidationDescriptor::AddKeyField(TzvClassRef aClass) {
  CheckReadOnly();
  ReplaceKeyField(mmvdKeyField, aClass);
  return mmvdKeyField;
}

void TzvMinMaxValidationDescriptor::RemoveKeyField() {
  CheckReadOnly();
  zvFreeAndNil(mmvdKeyField);
}

void TzvMinMaxValidationDescriptor::CheckValid(bool aForBuild) {
  TzvBaseFieldValidationDescriptor::CheckValid(aForBuild);
  CheckFieldAndKeyField(mmvdKeyField, aForBuild);
}

bool TzvMinMaxValidationDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseFieldValidationDescriptor::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvMinMaxValidationDescriptor*>(aItem);
  return zvSameDynBytes(mmvdMin, other->mmvdMin) && zvSameDynBytes(mmvdMax, other->mmvdMax) &&
         CheckEqual(mmvdKeyField, other->mmvdKeyField);
}

void TzvMinMaxValidationDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseFieldValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(!mmvdMin.empty());
  if (!mmvdMin.empty()) aWriter.Write(mmvdMin.data(), static_cast<int32_t>(mmvdMin.size()));
  aWriter.WriteBoolean(!mmvdMax.empty());
  if (!mmvdMax.empty()) aWriter.Write(mmvdMax.data(), static_cast<int32_t>(mmvdMax.size()));
  WriteKeyField(aWriter, aClientVersion, mmvdKeyField);
}

void TzvMinMaxValidationDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseFieldValidationDescriptor::LoadFromReader(aReader);
  ValidationReadVersion1<EzvMinMaxValidationDescriptorException>(aReader);
  // Each present bound has the owning field's stored length.
  auto readBound = [&](TzvBytes& aBound) {
    aBound.clear();
    if (!aReader.ReadBoolean()) return;
    const int32_t length = OwningField()->Length();
    TzvBytes bound(static_cast<size_t>(length > 0 ? length : 0), 0);
    aReader.Read(bound.data(), static_cast<int32_t>(bound.size()));
    aBound.swap(bound);
  };
  readBound(mmvdMin);
  readBound(mmvdMax);
  ReadKeyField(aReader, mmvdKeyField);
}

// ---- TzvNoChangeValidationDescriptor -------------------------------------------------------------------------------

TzvNoChangeValidationDescriptor::TzvNoChangeValidationDescriptor(TzvPersistent* aParent, const TzvString& aName)
    : TzvBaseFieldValidationDescriptor(aParent, aName) {}

TzvNoChangeValidationDescriptor::~TzvNoChangeValidationDescriptor() {
  zvFreeAndNil(ncvdKeyField);
}

TzvKeyFieldDescriptor* TzvNoChangeValidationDescriptor::AddKeyField(TzvClassRef aClass) {
  CheckReadOnly();
  ReplaceKeyField(ncvdKeyField, aClass);
  return ncvdKeyField;
}

void TzvNoChangeValidationDescriptor::RemoveKeyField() {
  CheckReadOnly();
  zvFreeAndNil(ncvdKeyField);
}

void TzvNoChangeValidationDescriptor::CheckValid(bool aForBuild) {
  TzvBaseFieldValidationDescriptor::CheckValid(aForBuild);
  CheckFieldAndKeyField(ncvdKeyField, aForBuild);
}

bool TzvNoChangeValidationDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseFieldValidationDescriptor::IsEqual(aItem) &&
         CheckEqual(ncvdKeyField, static_cast<const TzvNoChangeValidationDescriptor*>(aItem)->ncvdKeyField);
}

void TzvNoChangeValidationDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseFieldValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  WriteKeyField(aWriter, aClientVersion, ncvdKeyField);
}

void TzvNoChangeValidationDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseFieldValidationDescriptor::LoadFromReader(aReader);
  ValidationReadVersion1<EzvNoChangeValidationDescriptorException>(aReader);
  ReadKeyField(aReader, ncvdKeyField);
}

// ---- TzvSqlCheckValidationDescriptor -------------------------------------------------------------------------------

TzvApplyAtSet TzvSqlCheckValidationDescriptor::bvdGetApplyAt() const {
  return StoredApplyAt() * zvApplyAtServer;
}

void TzvSqlCheckValidationDescriptor::bvdSetApplyAt(TzvApplyAtSet aValue) {
  CheckReadOnly();
  StoreApplyAt(aValue * zvApplyAtServer);
}

void TzvSqlCheckValidationDescriptor::SetConstraint(const TzvString& aValue) {
  CheckReadOnly();
  scvdConstraint = aValue;
}

void TzvSqlCheckValidationDescriptor::SetErrorMessage(const TzvString& aValue) {
  CheckReadOnly();
  scvdErrorMessage = aValue;
}

bool TzvSqlCheckValidationDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseFieldsValidationDescriptor::IsEqual(aItem) &&
         scvdConstraint == static_cast<const TzvSqlCheckValidationDescriptor*>(aItem)->scvdConstraint;
}

void TzvSqlCheckValidationDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseFieldsValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteWideString(scvdConstraint);
  aWriter.WriteString(scvdErrorMessage);
}

void TzvSqlCheckValidationDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseFieldsValidationDescriptor::LoadFromReader(aReader);
  ValidationReadVersion1<EzvSqlCheckValidationDescriptorException>(aReader);
  scvdConstraint = aReader.ReadWideString();
  scvdErrorMessage = aReader.ReadString();
}

// ---- TzvFieldValidationsDescriptor ---------------------------------------------------------------------------------

TzvFieldValidationsDescriptor::TzvFieldValidationsDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

TzvFieldValidationsDescriptor::~TzvFieldValidationsDescriptor() {
  FreeValidations();
}

TzvFieldValidationsDescriptor* TzvFieldValidationsDescriptor::CreateValidations(TzvClassRef aClass,
                                                                                TzvPersistent* aParent) {
  if (aClass == nullptr) aClass = &TzvFieldValidationsDescriptor::zvClassInfo;
  if (!aClass->InheritsFrom(&TzvFieldValidationsDescriptor::zvClassInfo) || aClass->Factory() == nullptr)
    throw EzvFieldValidationsDescriptorException(zvrcInvalidParameter, u"%s is not a validations descriptor class",
                                                 {aClass->Name()});
  return static_cast<TzvFieldValidationsDescriptor*>(aClass->CreateInstance(aParent));
}

void TzvFieldValidationsDescriptor::FreeValidations() noexcept {
  std::vector<TzvBaseFieldValidationDescriptor*> validations;
  validations.swap(fvdValidations);
  for (auto it = validations.rbegin(); it != validations.rend(); ++it)
    (*it)->Free();
}

TzvClassRef TzvFieldValidationsDescriptor::fvdValidationClass() const {
  return &TzvBaseFieldValidationDescriptor::zvClassInfo;
}

TzvClassRef TzvFieldsValidationsDescriptor::fvdValidationClass() const {
  return &TzvBaseFieldsValidationDescriptor::zvClassInfo;
}

TzvBaseFieldValidationDescriptor* TzvFieldValidationsDescriptor::AddValidation(const TzvString& aName,
                                                                               TzvClassRef aClass) {
  CheckReadOnly();
  if (zvCheckValidIdent(aName, zvrcInvalidName, false, true) != 0)
    throw EzvFieldValidationsDescriptorException(zvrcInvalidName);
  if (GetValidationDescriptorFromName(aName) >= 0)
    throw EzvFieldValidationsDescriptorException(zvrcNameNotUnique, u"Duplicated validation descriptor name: %s",
                                                 {aName});
  TzvClassRef required = fvdValidationClass();
  if (aClass == nullptr) aClass = required;
  if (!aClass->InheritsFrom(required))
    throw EzvFieldValidationsDescriptorException(zvrcInvalidParameter,
                                                 u"%s.AddValidation: aClass must be of type %s but is of type %s",
                                                 {ClassName(), required->Name(), aClass->Name()});
  TzvBaseFieldValidationDescriptor* validation =
      TzvBaseFieldValidationDescriptor::CreateValidation(aClass, this, aName);
  try {
    fvdValidations.push_back(validation);
  } catch (...) {
    validation->Free();
    throw;
  }
  return validation;
}

void TzvFieldValidationsDescriptor::RemoveValidation(int32_t aIndex) {
  CheckReadOnly();
  if (aIndex < 0 || aIndex >= ValidationCount()) return;
  TzvBaseFieldValidationDescriptor* validation = fvdValidations[static_cast<size_t>(aIndex)];
  fvdValidations.erase(fvdValidations.begin() + aIndex);
  validation->Free();
}

void TzvFieldValidationsDescriptor::RemoveValidation(const TzvString& aName) {
  CheckReadOnly();
  const int32_t index = GetValidationDescriptorFromName(aName);
  if (index >= 0) RemoveValidation(index);
}

int32_t TzvFieldValidationsDescriptor::GetValidationDescriptorFromName(const TzvString& aName) const {
  for (size_t i = 0; i < fvdValidations.size(); ++i)
    if (zvCompareTextOrdinal(fvdValidations[i]->Name(), aName) == 0) return static_cast<int32_t>(i);
  return -1;
}

int32_t TzvFieldValidationsDescriptor::GetValidationDescriptorFromClassName(const TzvString& aClassName) const {
  for (size_t i = 0; i < fvdValidations.size(); ++i)
    if (zvCompareTextOrdinal(fvdValidations[i]->ClassName(), aClassName) == 0) return static_cast<int32_t>(i);
  return -1;
}

void TzvFieldValidationsDescriptor::Clear(bool aNotify) {
  TzvDictionaryItem::Clear(aNotify);
  FreeValidations();
}

void TzvFieldValidationsDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  TzvNameSet names;
  names.Reserve(fvdValidations.size());
  for (size_t i = 0; i < fvdValidations.size(); ++i)
      if (!names.Add(fvdValidations[i]->Name()))
        throw EzvFieldValidationsDescriptorException(zvrcNameNotUnique, u"Duplicated validation descriptor name: %s",
                                                     {fvdValidations[i]->Name()});
  for (TzvBaseFieldValidationDescriptor* validation : fvdValidations)
    validation->CheckValid(aForBuild);
}

bool TzvFieldValidationsDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvFieldValidationsDescriptor*>(aItem);
  if (ValidationCount() != other->ValidationCount()) return false;
  for (size_t i = 0; i < fvdValidations.size(); ++i)
    if (!CheckEqual(fvdValidations[i], other->fvdValidations[i])) return false;
  return true;
}

void TzvFieldValidationsDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  if (aClientVersion < cValidationsClientVersion)
    throw EzvFieldValidationsDescriptorException(zvrcIncompatibleServerVersion);
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(ValidationCount());
  for (TzvBaseFieldValidationDescriptor* validation : fvdValidations) {
    aWriter.WriteString(validation->ClassName());
    aWriter.WriteString(validation->Name());
    validation->SaveToWriter(aWriter, aClientVersion);
  }
}

void TzvFieldValidationsDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  ValidationReadVersion1<EzvFieldValidationsDescriptorException>(aReader);
  const int32_t count = aReader.ReadInteger();
  if (count < 0) throw EzvFieldValidationsDescriptorException(zvrcIncompatibleStream);
  FreeValidations();
  for (int32_t i = 0; i < count; ++i) {
    const TzvString className = aReader.ReadString();
    TzvClassRef cls = FindDescriptorClass(&TzvBaseFieldValidationDescriptor::zvClassInfo, className);
    // The list holds members of its own class only, as AddValidation enforces (a field's list takes no table-level
    // validation).
    if (cls != nullptr && !cls->InheritsFrom(fvdValidationClass())) cls = nullptr;
    if (cls == nullptr)
      throw EzvFieldValidationsDescriptorException(zvrcUnsupportedDictionaryDescriptor,
                                                   u"%s class is not supported: %s",
                                                   {std::u16string_view(u"ValidationDescriptor"), className});
    const TzvString name = aReader.ReadString();
    TzvBaseFieldValidationDescriptor* validation = TzvBaseFieldValidationDescriptor::CreateValidation(cls, this, name);
    try {
      fvdValidations.push_back(validation);
    } catch (...) {
      validation->Free();
      throw;
    }
    validation->LoadFromReader(aReader);
  }
}
