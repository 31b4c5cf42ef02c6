/*
 * Builds, checks, compares and streams the tree that describes a table's foreign keys. The root
 * descriptor owns a list of references, and a reference owns one target cursor plus ordered lists
 * of sources and actions, all held as raw owning pointers that the shared list helpers destroy.
 * Streams carry class names, so loading first finds the class record, then creates the part below
 * its parent, then lets the part read its own data. Each save and load override calls its base
 * class first and then handles its own version number, so the two must stay in the same order. How
 * a target table's password is written depends on two globals, the write target and the secret
 * codec.
 */
#include "zvsdRefIntegrityDescriptor.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdServerObjects.h"

// The class records below take the addresses of these pointers, not their values, so a registry
// can be set later without touching the records.
TzvClassRegistry* gReferenceDescriptorRegistry = nullptr;
TzvClassRegistry* gTargetCursorDescriptorRegistry = nullptr;
TzvClassRegistry* gSourceDescriptorRegistry = nullptr;
TzvClassRegistry* gActionDescriptorRegistry = nullptr;
const TzvDictSecretCodec* zvDictSecretCodec = nullptr;

namespace {

// An owner that is not a TzvPersistent reaches the constructor as a null parent, because the
// pointer cast yields null.
template <class C> TzvObject* RefIntegrityFactory(TzvObject* aOwner) {
  return new C(dynamic_cast<TzvPersistent*>(aOwner));
}

// References need a creator of their own because their constructor takes the target cursor class
// as a second argument, which the one-argument factory above cannot pass.
TzvReferenceDescriptor* CreateReference(TzvPersistent* aParent, TzvClassRef aTargetCursorClass) {
  return new TzvReferenceDescriptor(aParent, aTargetCursorClass);
}

// Table and index names all go through this one comparison, so References and IsEqual treat case
// the same way.
bool RefSameText(const TzvString& a, const TzvString& b) noexcept {
  return zvCompareTextOrdinal(a, b) == 0;
}

template <class E> [[noreturn]] void RefIncompatible() {
  throw E(zvrcIncompatibleStream);
}

// Both bounds are inclusive: with 1 and 3, a stored 0 or 4 raises. An unknown version must stop
// the load, because the reader cannot tell how many values follow it.
template <class E> void ExpectVersion(TzvReader& aReader, int32_t aMin, int32_t aMax, int32_t& aVersion) {
  aVersion = aReader.ReadInteger();
  if (aVersion < aMin || aVersion > aMax) RefIncompatible<E>();
}

template <class E> void ExpectVersion1(TzvReader& aReader) {
  int32_t version = 0;
  ExpectVersion<E>(aReader, 1, 1, version);
}

// A class of aFamily read by name; 15499 "<aSection> class is not supported: <name>" for a name not registered there.
template <class E> TzvClassRef RefReadClass(TzvReader& aReader, TzvClassRef aFamily, std::u16string_view aSection) {
  const TzvString name = aReader.ReadString();
  TzvClassRef cls = TzvBaseRegisterableDescriptor::FindDescriptorClass(aFamily, name);
  // The family test is repeated on the class found because callers cast the result to the family's
  // type or class record.
  if (cls == nullptr || !cls->InheritsFrom(aFamily))
    throw E(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s", {aSection, name});
  return cls;
}

// A new item of aClass (aDefault when nil) below aParent; classes outside aFamily or without a constructor: 15499.
template <class T, class E>
T* CreatePart(TzvClassRef aClass, TzvClassRef aDefault, TzvPersistent* aParent, std::u16string_view aSection) {
  // aDefault may be null only where aClass is not, as in ReadParts, which passes a class it has
  // just looked up.
  TzvClassRef cls = aClass != nullptr ? aClass : aDefault;
  T* item = nullptr;
  // The family is tested before anything is created, so a class from outside it is never
  // constructed with this parent.
  if (cls->InheritsFrom(&T::zvClassInfo)) {
    TzvObject* created = cls->CreateInstance(aParent);
    item = dynamic_cast<T*>(created);
    // An instance of the wrong type is destroyed here, since nobody else holds a pointer to it
    // once the exception below is raised.
    if (item == nullptr && created != nullptr) created->Destroy();
  }
  // Three cases end here: a class outside the family, a class that gave no instance, and an
  // instance that is not a T.
  if (item == nullptr)
    throw E(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s", {aSection, cls->ClassName()});
  return item;
}

template <class T> void FreeAll(std::vector<T*>& aItems) noexcept {
  std::vector<T*> items;
  // The list is emptied before the first Destroy, so code that runs during destruction and looks
  // at the list finds no half-destroyed items.
  items.swap(aItems);
  for (T* item : items)
    item->Destroy();
}

template <class T> void RemoveAt(std::vector<T*>& aItems, int32_t aIndex) {
  // The -1 that IndexOf returns for an unknown item is accepted as "nothing to remove", which lets
  // the pointer overloads pass its result on untested.
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= aItems.size()) return;
  T* item = aItems[static_cast<size_t>(aIndex)];
  // The pointer leaves the list before the item is destroyed, so the list never holds a dangling
  // entry.
  aItems.erase(aItems.begin() + aIndex);
  item->Destroy();
}

// Compares addresses, not contents: an equal but distinct item is not found and gives -1.
template <class T> int32_t IndexOf(const std::vector<T*>& aItems, const T* aItem) {
  const auto it = std::find(aItems.begin(), aItems.end(), aItem);
  return it == aItems.end() ? -1 : static_cast<int32_t>(it - aItems.begin());
}

// Order counts. Two lists with the same parts in a different sequence are unequal, because items
// are compared position by position.
template <class T> bool SameList(const std::vector<T*>& a, const std::vector<T*>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!TzvDictionaryItem::CheckEqual(a[i], b[i])) return false;
  return true;
}

// Writes each part as its class name followed by its stream, between list markers.
template <class T> void WriteParts(TzvWriter& aWriter, int32_t aClientVersion, const std::vector<T*>& aItems) {
  aWriter.WriteListBegin();
  for (T* item : aItems) {
    aWriter.WriteString(item->ClassName());
    item->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteListEnd();
}

template <class T, class E>
void ReadParts(TzvReader& aReader, TzvPersistent* aParent, std::vector<T*>& aItems, std::u16string_view aSection) {
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    TzvClassRef cls = RefReadClass<E>(aReader, &T::zvClassInfo, aSection);
    T* item = CreatePart<T, E>(cls, nullptr, aParent, aSection);
    // The item joins the list before it loads. If its stream is bad, the parent already owns it
    // and frees it later, so nothing leaks.
    aItems.push_back(item);
    item->LoadFromReader(aReader);
  }
  aReader.ReadListEnd();
}

// The common stream part of sources and actions: SkipOnNull from version 2 on; older clients cannot carry it.
template <class E> void WriteSkipOnNull(TzvWriter& aWriter, int32_t aClientVersion, bool aSkipOnNull) {
  if (aClientVersion < zvcDictItemVersion3ClientVersion) {
    // Version 1 has no place for the flag and reads back as false, so a set flag raises here
    // instead of being dropped silently.
    if (aSkipOnNull) throw E(zvrcIncompatibleServerVersion);
    aWriter.WriteInteger(1);
  } else {
    // A newer client gets version 2 even when the flag is false, so the stream is then 2 followed
    // by false, while an older client gets a lone 1.
    aWriter.WriteInteger(2);
    aWriter.WriteBoolean(aSkipOnNull);
  }
}

template <class E> bool ReadSkipOnNull(TzvReader& aReader) {
  int32_t version = 0;
  ExpectVersion<E>(aReader, 1, 2, version);
  // The boolean may be read only for version 2. In a version 1 stream the next value already
  // belongs to the following part.
  return version == 2 ? aReader.ReadBoolean() : false;
}

// The message detail of a bad target table name.
TzvString TargetNameDetail(const TzvString& aName) {
  return aName.empty() ? TzvString(u"must be set") : u"Invalid [" + aName + u"]";
}

// One code for both directions, raised when the codec is absent or lacks the function needed to
// wrap or unwrap.
constexpr TzvResult cNoSecretCodec = zvrcCapabilityNotSupported;

} // namespace

// ---- class records -------------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvRefIntegrityDescriptor, TzvRegisterableClassInfo,
                    (u"TzvRefIntegrityDescriptor", &TzvBaseCustomDescriptor::zvClassInfo,
                     &RefIntegrityFactory<TzvRefIntegrityDescriptor>));
// This record holds CreateReference in its own rciCreate member and leaves the ordinary factory
// null, so references must be created through rciCreate.
ZV_DEFINE_CLASSINFO(TzvReferenceDescriptor, TzvReferenceClassInfo,
                    (u"TzvReferenceDescriptor", &TzvDictionaryItem::zvClassInfo, &CreateReference,
                     &gReferenceDescriptorRegistry));
// The null factory makes this a family root only: it is what stream names are checked against and
// cannot be instantiated. The source and action roots below work the same way.
ZV_DEFINE_CLASSINFO(TzvBaseTargetCursorDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseTargetCursorDescriptor", &TzvDictionaryItem::zvClassInfo, nullptr,
                     &gTargetCursorDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvCloneTargetCursorDescriptor, TzvRegisterableClassInfo,
                    (u"TzvCloneTargetCursorDescriptor", &TzvBaseTargetCursorDescriptor::zvClassInfo,
                     &RefIntegrityFactory<TzvCloneTargetCursorDescriptor>));
ZV_DEFINE_CLASSINFO(TzvTableTargetCursorDescriptor, TzvRegisterableClassInfo,
                    (u"TzvTableTargetCursorDescriptor", &TzvBaseTargetCursorDescriptor::zvClassInfo,
                     &RefIntegrityFactory<TzvTableTargetCursorDescriptor>));
ZV_DEFINE_CLASSINFO(TzvRelativeTargetCursorDescriptor, TzvRegisterableClassInfo,
                    (u"TzvRelativeTargetCursorDescriptor", &TzvBaseTargetCursorDescriptor::zvClassInfo,
                     &RefIntegrityFactory<TzvRelativeTargetCursorDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseSourceDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseSourceDescriptor", &TzvDictionaryItem::zvClassInfo, nullptr,
                     &gSourceDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvFieldSourceDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFieldSourceDescriptor", &TzvBaseSourceDescriptor::zvClassInfo,
                     &RefIntegrityFactory<TzvFieldSourceDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseActionDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseActionDescriptor", &TzvDictionaryItem::zvClassInfo, nullptr,
                     &gActionDescriptorRegistry));

// The registered name is built from the class identifier itself. WriteParts stores class names in
// the stream, so renaming an action class would make streams saved earlier unreadable.
#define ZV_DEFINE_RI_ACTION(Name)                                                                                      \
  ZV_DEFINE_CLASSINFO(Name, TzvRegisterableClassInfo, (u## #Name, &TzvBaseActionDescriptor::zvClassInfo, &RefIntegrityFactory<Name>))
ZV_DEFINE_RI_ACTION(TzvCascadeDeleteActionDescriptor);
ZV_DEFINE_RI_ACTION(TzvClearDeleteActionDescriptor);
ZV_DEFINE_RI_ACTION(TzvSetDefaultDeleteActionDescriptor);
ZV_DEFINE_RI_ACTION(TzvBlockDeleteActionDescriptor);
ZV_DEFINE_RI_ACTION(TzvCascadeModifyActionDescriptor);
ZV_DEFINE_RI_ACTION(TzvClearModifyActionDescriptor);
ZV_DEFINE_RI_ACTION(TzvSetDefaultModifyActionDescriptor);
ZV_DEFINE_RI_ACTION(TzvBlockModifyActionDescriptor);
ZV_DEFINE_RI_ACTION(TzvTargetRequiredActionDescriptor);
#undef ZV_DEFINE_RI_ACTION

// Holds the concrete classes only; the three family roots are left out because they have no
// factory. A new class also needs a larger bound here and in the header.
const TzvClassRef zvRefIntegrityClasses[15] = {
    &TzvRefIntegrityDescriptor::zvClassInfo,           &TzvReferenceDescriptor::zvClassInfo,
    &TzvCloneTargetCursorDescriptor::zvClassInfo,      &TzvTableTargetCursorDescriptor::zvClassInfo,
    &TzvRelativeTargetCursorDescriptor::zvClassInfo,   &TzvFieldSourceDescriptor::zvClassInfo,
    &TzvCascadeDeleteActionDescriptor::zvClassInfo,    &TzvClearDeleteActionDescriptor::zvClassInfo,
    &TzvSetDefaultDeleteActionDescriptor::zvClassInfo, &TzvBlockDeleteActionDescriptor::zvClassInfo,
    &TzvCascadeModifyActionDescriptor::zvClassInfo,    &TzvClearModifyActionDescriptor::zvClassInfo,
    &TzvSetDefaultModifyActionDescriptor::zvClassInfo, &TzvBlockModifyActionDescriptor::zvClassInfo,
    &TzvTargetRequiredActionDescriptor::zvClassInfo,
};

// ---- target cursors ------------------------------------------------------------------------------------------------

TzvBaseTableDescriptor* TzvBaseTargetCursorDescriptor::HoldingTable() const {
  // GetParentOfType has already tested the class, which makes the static cast valid. A clone or
  // relative cursor needs a table above it before its target name can be worked out.
  return static_cast<TzvBaseTableDescriptor*>(GetParentOfType(&TzvBaseTableDescriptor::zvClassInfo));
}

bool TzvBaseTargetCursorDescriptor::References(const TzvDictionaryItem* aItem) const {
  if (TzvDictionaryItem::References(aItem)) return true;
  // ReferencedTableName is called only once the item is known to be a table, which matters because
  // working out the name can raise for a clone or relative cursor.
  const auto* table = dynamic_cast<const TzvBaseTableDescriptor*>(aItem);
  return table != nullptr && RefSameText(table->btdFullName(), ReferencedTableName());
}

void TzvBaseTargetCursorDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Written although no data follows, because loading expects a version at this level. The cached
  // engine class is run-time state and stays out of the stream.
  aWriter.WriteInteger(1);
}

void TzvBaseTargetCursorDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  ExpectVersion1<EzvBaseTargetCursorDescriptorException>(aReader);
}

TzvString TzvCloneTargetCursorDescriptor::ReferencedTableName() const {
  // The name is taken from the holding table at each call and never stored, so it stays right when
  // that table is renamed.
  return HoldingTable()->btdFullName();
}

void TzvCloneTargetCursorDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
}

void TzvCloneTargetCursorDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTargetCursorDescriptor::LoadFromReader(aReader);
  ExpectVersion1<EzvCloneTargetCursorDescriptorException>(aReader);
}

void TzvTableTargetCursorDescriptor::SetTableName(const TzvString& aValue) {
  CheckReadOnly();
  // The name is checked before it is assigned, so a refused name leaves the previous one in place.
  const TzvResult r = zvCheckValidTableName(aValue, false, false);
  if (r != 0) throw EzvTableTargetCursorDescriptorException(r);
  ttcTableName = aValue;
}

void TzvTableTargetCursorDescriptor::SetPassword(const TzvString& aValue) {
  CheckReadOnly();
  ttcPassword = aValue;
}

void TzvTableTargetCursorDescriptor::CheckValid(bool aForBuild) {
  TzvBaseTargetCursorDescriptor::CheckValid(aForBuild);
  // The setter's check is repeated because a new cursor starts with an empty name and loading
  // stores whatever name the stream holds.
  const TzvResult r = zvCheckValidTableName(ttcTableName, false, false);
  if (r != 0)
    throw EzvTableTargetCursorDescriptorException(
        r, u"Referential Integrity Target Table Name " + TargetNameDetail(ttcTableName));
}

// The cast runs only after the base comparison has succeeded, so this relies on the base class
// rejecting items of another class. The other IsEqual overrides here depend on it too.
bool TzvTableTargetCursorDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  // The password is not part of the description.
  return TzvBaseTargetCursorDescriptor::IsEqual(aItem) &&
         RefSameText(ttcTableName, static_cast<const TzvTableTargetCursorDescriptor*>(aItem)->ttcTableName);
}

// Versions: 1 name only; 2 name and the password as text (empty unless the stream is an in-memory copy); 3 name and
// the password wrapped by the secret codec (the table file's form).
void TzvTableTargetCursorDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
  const TzvDictWriteTarget target = zvDictWriteTarget;
  // Only a copy in memory carries the password as text; a client receives none.
  const TzvString clear = target == TzvDictWriteTarget::dwtMemory ? ttcPassword : TzvString();
  if (aClientVersion < zvcDictItemVersion3ClientVersion) {
    // Version 1 has no place for a password, so an in-memory copy that would lose one raises
    // instead.
    if (!clear.empty()) throw EzvTableTargetCursorDescriptorException(zvrcIncompatibleServerVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(ttcTableName);
    return;
  }
  // Only a non-empty password needs the codec. A stored cursor without one falls through to
  // version 2 with an empty text, so such tables can be saved with no codec installed.
  if (target == TzvDictWriteTarget::dwtStorage && !ttcPassword.empty()) {
    if (zvDictSecretCodec == nullptr || zvDictSecretCodec->Wrap == nullptr)
      throw EzvTableTargetCursorDescriptorException(
          cNoSecretCodec, TzvString(u"The password of a referenced table cannot be stored without a secret codec"));
    // Wrapping comes before the version number is written, so a failing Wrap does not leave a 3 in
    // the stream with nothing behind it.
    const TzvBytes wrapped = zvDictSecretCodec->Wrap(ttcPassword);
    aWriter.WriteInteger(3);
    aWriter.WriteString(ttcTableName);
    aWriter.WriteBytes(wrapped);
    return;
  }
  // Three cases arrive here: an in-memory copy, which writes the real password, and a client
  // stream or a stored cursor without a password, which both write an empty text.
  aWriter.WriteInteger(2);
  aWriter.WriteString(ttcTableName);
  aWriter.WriteWideString(clear);
}

void TzvTableTargetCursorDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTargetCursorDescriptor::LoadFromReader(aReader);
  int32_t version = 0;
  ExpectVersion<EzvTableTargetCursorDescriptorException>(aReader, 1, 3, version);
  TzvString name = aReader.ReadString();
  // Stays empty for version 1, so loading such a stream also clears a password the cursor held
  // before.
  TzvString password;
  if (version == 2) password = aReader.ReadWideString();
  if (version == 3) {
    const TzvBytes wrapped = aReader.ReadBytes();
    if (zvDictSecretCodec == nullptr || zvDictSecretCodec->Unwrap == nullptr)
      throw EzvTableTargetCursorDescriptorException(
          cNoSecretCodec, TzvString(u"The password of a referenced table cannot be read without a secret codec"));
    // Unwrap may raise, so the result goes to a local first.
    password = zvDictSecretCodec->Unwrap(wrapped);
  }
  // Both members change only after everything has been read and unwrapped, so a failed load leaves
  // the old name and password together.
  ttcTableName = std::move(name);
  ttcPassword = std::move(password);
}

void TzvRelativeTargetCursorDescriptor::SetTableName(const TzvString& aValue) {
  CheckReadOnly();
  // The code returned by the check is dropped and every refusal gives zvrcInvalidTableName, unlike
  // the cursor by name, which passes the check's own code on.
  if (zvCheckValidRelativeTableName(aValue) != 0)
    throw EzvRelativeTargetCursorDescriptorException(zvrcInvalidTableName);
  rtcTableName = aValue;
}

TzvBaseTableDescriptor* TzvRelativeTargetCursorDescriptor::ResolveTable() const {
  TzvBaseTableDescriptor* start = HoldingTable();
  // Testing for empty first keeps front() from being called on an empty string. Say Items is
  // nested in the root table Orders and holds the reference: "Notes" climbs to Orders and is
  // looked up there, while "..:Notes" is looked up from Items and goes up by its first step.
  if (rtcTableName.empty() || rtcTableName.front() != u'.')
    while (TzvBaseTableDescriptor* up = start->ParentTable())
      start = up;
  // The path is handed over whole, leading dots included, so GetChild has to understand "." and
  // ".." steps.
  return start->GetChild(rtcTableName);
}

TzvString TzvRelativeTargetCursorDescriptor::ReferencedTableName() const {
  // Resolved anew at each call, so the name follows changes in the table tree, but a path that
  // leads nowhere raises here and therefore in References as well.
  return ResolveTable()->btdFullName();
}

void TzvRelativeTargetCursorDescriptor::CheckValid(bool aForBuild) {
  TzvBaseTargetCursorDescriptor::CheckValid(aForBuild);
  if (zvCheckValidRelativeTableName(rtcTableName) != 0)
    throw EzvRelativeTargetCursorDescriptorException(
        zvrcInvalidTableName, u"Referential Integrity Target Table " + TargetNameDetail(rtcTableName));
  // Called only for its exception: a well-formed path must also lead to an existing table. This
  // holds even when aForBuild is false.
  ResolveTable();
}

// Compares the path text, not the table it leads to: "Notes" and "..:Notes" are unequal even where
// both reach the same table.
bool TzvRelativeTargetCursorDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseTargetCursorDescriptor::IsEqual(aItem) &&
         RefSameText(rtcTableName, static_cast<const TzvRelativeTargetCursorDescriptor*>(aItem)->rtcTableName);
}

void TzvRelativeTargetCursorDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(rtcTableName);
}

void TzvRelativeTargetCursorDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTargetCursorDescriptor::LoadFromReader(aReader);
  ExpectVersion1<EzvRelativeTargetCursorDescriptorException>(aReader);
  // The path is stored unchecked, since the tables it leads through may not be loaded yet;
  // CheckValid tests it later.
  rtcTableName = aReader.ReadString();
}

// ---- sources -------------------------------------------------------------------------------------------------------

void TzvBaseSourceDescriptor::SetSkipOnNull(bool aValue) {
  CheckReadOnly();
  bsdSkipOnNull = aValue;
}

void TzvBaseSourceDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  WriteSkipOnNull<EzvBaseSourceDescriptorException>(aWriter, aClientVersion, bsdSkipOnNull);
}

void TzvBaseSourceDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  bsdSkipOnNull = ReadSkipOnNull<EzvBaseSourceDescriptorException>(aReader);
}

TzvFieldSourceDescriptor::TzvFieldSourceDescriptor(TzvPersistent* aParent) : TzvBaseSourceDescriptor(aParent) {
  // Registration is what makes FieldChangeNotification reach this source. The destructor must undo
  // it, or a later field change would call into a destroyed object.
  RegisterFieldChangeNotify();
}

TzvFieldSourceDescriptor::~TzvFieldSourceDescriptor() {
  UnregisterFieldChangeNotify();
}

TzvFieldDescriptor* TzvFieldSourceDescriptor::Field() {
  TzvDictionaryItem* found = nullptr;
  if (!FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found)) return nullptr;
  auto* fields = static_cast<TzvFieldsDescriptor*>(found);
  // With three fields, 0 to 2 are valid. The initial -1 of a new source and a stale 3 both give
  // null, so callers must test the result.
  if (fsdFieldNumber < 0 || fsdFieldNumber >= fields->FieldCount()) return nullptr;
  return fields->FieldDescriptor(fsdFieldNumber);
}

void TzvFieldSourceDescriptor::FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) {
  TzvBaseSourceDescriptor::FieldChangeNotification(aBefore, aOldField, aNewField);
  const int32_t n = fsdFieldNumber;
  // A field change is announced twice. The first call may only veto it, and the number is adjusted
  // in the second, so Field() still finds the old field during the first.
  if (aBefore) {
    // A negative new number means the field is being removed. Removing some other field, or moving
    // this one, is allowed and only leads to renumbering afterwards.
    if (aOldField == n && aNewField < 0) {
      // The field still exists at this point, so the message can give its name; without a
      // descriptor for it, the plain number is shown.
      TzvFieldDescriptor* field = Field();
      throw EzvFieldSourceDescriptorException(zvrcObjectInUse,
                                              u"Cannot remove field %s because it is still referenced by an index",
                                              {field != nullptr ? field->Name() : zvIntToDecStr(n)});
    }
    return;
  }
  zvFollowNumberChange(fsdFieldNumber, aOldField, aNewField);
}

void TzvFieldSourceDescriptor::CheckValid(bool aForBuild) {
  TzvBaseSourceDescriptor::CheckValid(aForBuild);
  TzvDictionaryItem* found = nullptr;
  // Without a fields descriptor there is no range to test against, so any number passes.
  if (!FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found)) return;
  // This is where a bad number is first reported: SetFieldNumber and LoadFromReader both accept
  // any value.
  if (fsdFieldNumber < 0 || fsdFieldNumber >= static_cast<TzvFieldsDescriptor*>(found)->FieldCount())
    throw EzvFieldSourceDescriptorException(zvrcInvalidDescriptor, u"Invalid field number: %d", {fsdFieldNumber});
}

bool TzvFieldSourceDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseSourceDescriptor::IsEqual(aItem) &&
         fsdFieldNumber == static_cast<const TzvFieldSourceDescriptor*>(aItem)->fsdFieldNumber;
}

void TzvFieldSourceDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(fsdFieldNumber);
}

void TzvFieldSourceDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseSourceDescriptor::LoadFromReader(aReader);
  ExpectVersion1<EzvFieldSourceDescriptorException>(aReader);
  fsdFieldNumber = aReader.ReadInteger();
}

// ---- actions -------------------------------------------------------------------------------------------------------

void TzvBaseActionDescriptor::SetSkipOnNull(bool aValue) {
  CheckReadOnly();
  badSkipOnNull = aValue;
}

void TzvBaseActionDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Together with the version below, a newer client receives 2, the flag and 1, and an older one
  // receives 1 and 1.
  WriteSkipOnNull<EzvBaseActionDescriptorException>(aWriter, aClientVersion, badSkipOnNull);
  // Every action class has a version of its own, with nothing after it.
  aWriter.WriteInteger(1);
}

void TzvBaseActionDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  badSkipOnNull = ReadSkipOnNull<EzvBaseActionDescriptorException>(aReader);
  // This second version stands for the concrete action class and is read here because those
  // classes have no load method of their own.
  ExpectVersion1<EzvBaseActionDescriptorException>(aReader);
}

// ---- references ----------------------------------------------------------------------------------------------------

TzvReferenceDescriptor::TzvReferenceDescriptor(TzvPersistent* aParent, TzvClassRef aTargetCursorClass)
    : TzvDictionaryItem(aParent) {
  // A refused class raises out of the constructor, so a finished reference always has a target
  // cursor and the other methods use it without a null test. There is no setter: the cursor's
  // class is fixed for the life of the reference.
  rdTargetCursor = CreatePart<TzvBaseTargetCursorDescriptor, EzvReferenceDescriptorException>(
      aTargetCursorClass, &TzvTableTargetCursorDescriptor::zvClassInfo, this, u"TargetCursorDescriptor");
}

TzvReferenceDescriptor::~TzvReferenceDescriptor() {
  FreeParts();
  if (rdTargetCursor != nullptr) rdTargetCursor->Destroy();
}

// Leaves the target cursor alone, because LoadFromReader empties the lists but loads the cursor in
// place.
void TzvReferenceDescriptor::FreeParts() noexcept {
  FreeAll(rdSources);
  FreeAll(rdActions);
}

void TzvReferenceDescriptor::SetTargetIndex(const TzvString& aValue) {
  CheckReadOnly();
  rdTargetIndex = aValue;
}

// The new source goes to the end of the list, and that order is streamed and counts in IsEqual. A
// default source has field number -1 until one is set, which CheckValid refuses once it finds the
// table's fields.
TzvBaseSourceDescriptor* TzvReferenceDescriptor::AddSource(TzvClassRef aClass) {
  CheckReadOnly();
  TzvBaseSourceDescriptor* source = CreatePart<TzvBaseSourceDescriptor, EzvReferenceDescriptorException>(
      aClass, &TzvFieldSourceDescriptor::zvClassInfo, this, u"SourceDescriptor");
  rdSources.push_back(source);
  return source;
}

void TzvReferenceDescriptor::RemoveSource(int32_t aIndex) {
  CheckReadOnly();
  RemoveAt(rdSources, aIndex);
}

// The source is destroyed, so aSource must not be used afterwards. One that is not in this
// reference is left untouched.
void TzvReferenceDescriptor::RemoveSource(TzvBaseSourceDescriptor* aSource) {
  RemoveSource(IndexOf(rdSources, aSource));
}

TzvBaseActionDescriptor* TzvReferenceDescriptor::AddAction(TzvClassRef aClass) {
  CheckReadOnly();
  TzvBaseActionDescriptor* action = CreatePart<TzvBaseActionDescriptor, EzvReferenceDescriptorException>(
      aClass, &TzvBlockDeleteActionDescriptor::zvClassInfo, this, u"ActionDescriptor");
  rdActions.push_back(action);
  return action;
}

void TzvReferenceDescriptor::RemoveAction(int32_t aIndex) {
  CheckReadOnly();
  RemoveAt(rdActions, aIndex);
}

void TzvReferenceDescriptor::RemoveAction(TzvBaseActionDescriptor* aAction) {
  RemoveAction(IndexOf(rdActions, aAction));
}

bool TzvReferenceDescriptor::References(const TzvDictionaryItem* aItem) const {
  if (TzvDictionaryItem::References(aItem)) return true;
  const auto* index = dynamic_cast<const TzvIndexDescriptor*>(aItem);
  // The name alone does not decide, since several tables may have an index of the same name; the
  // lines below also require that the index belongs to the target table.
  if (index == nullptr || !RefSameText(index->Name(), rdTargetIndex)) return false;
  TzvPersistent* table = nullptr;
  // An index that stands below no table simply does not match; this lookup reports failure instead
  // of raising.
  if (!index->FindParentOfType(&TzvBaseTableDescriptor::zvClassInfo, table)) return false;
  return rdTargetCursor->References(static_cast<TzvBaseTableDescriptor*>(table));
}

void TzvReferenceDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  // The target is checked first, so a bad table name is reported ahead of missing sources, index
  // or actions.
  rdTargetCursor->CheckValid(aForBuild);
  TzvString prefix;
  TzvPersistent* dictionary = nullptr;
  // The table name is put in front only when the reference stands below a dictionary. For base
  // name Orders the text reads "TableName: Orders - Referential Integrity Descriptor - No Actions
  // Selected".
  if (FindParentOfType(&TzvDataDictionary::zvClassInfo, dictionary))
    prefix = u"TableName: " + static_cast<TzvDataDictionary*>(dictionary)->BaseName() + u" - ";
  const auto incomplete = [&](std::u16string_view aWhat) {
    throw EzvReferenceDescriptorException(prefix + u"Referential Integrity Descriptor - " + TzvString(aWhat));
  };
  // Missing parts are errors only for a build. With aForBuild false a half-filled reference
  // passes, though the parts it does have are still checked.
  if (aForBuild && rdSources.empty()) incomplete(u"No Referencing Fields");
  for (TzvBaseSourceDescriptor* source : rdSources)
    source->CheckValid(aForBuild);
  if (aForBuild && rdTargetIndex.empty()) incomplete(u"Target Index Missing");
  if (aForBuild && rdActions.empty()) incomplete(u"No Actions Selected");
  for (TzvBaseActionDescriptor* action : rdActions)
    action->CheckValid(aForBuild);
}

bool TzvReferenceDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvReferenceDescriptor*>(aItem);
  return CheckEqual(rdTargetCursor, other->rdTargetCursor) && RefSameText(rdTargetIndex, other->rdTargetIndex) &&
         SameList(rdSources, other->rdSources) && SameList(rdActions, other->rdActions);
}

void TzvReferenceDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  // The cursor's class name is not written here. TzvRefIntegrityDescriptor writes it ahead of the
  // reference, because the loader needs it to construct the reference at all.
  rdTargetCursor->SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteString(rdTargetIndex);
  WriteParts(aWriter, aClientVersion, rdSources);
  WriteParts(aWriter, aClientVersion, rdActions);
}

void TzvReferenceDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  ExpectVersion1<EzvReferenceDescriptorException>(aReader);
  // The old lists go only after the version is accepted, so an incompatible stream leaves them
  // intact, and a second load replaces the parts instead of adding to them.
  FreeParts();
  // The existing cursor reads its data in place, so the stream must come from a cursor of the same
  // class as the one this reference was created with.
  rdTargetCursor->LoadFromReader(aReader);
  rdTargetIndex = aReader.ReadString();
  ReadParts<TzvBaseSourceDescriptor, EzvReferenceDescriptorException>(aReader, this, rdSources, u"SourceDescriptor");
  ReadParts<TzvBaseActionDescriptor, EzvReferenceDescriptorException>(aReader, this, rdActions, u"ActionDescriptor");
}

// ---- the custom descriptor -----------------------------------------------------------------------------------------

TzvRefIntegrityDescriptor::~TzvRefIntegrityDescriptor() {
  FreeReferences();
}

void TzvRefIntegrityDescriptor::FreeReferences() noexcept {
  FreeAll(ridReferences);
}

TzvReferenceDescriptor* TzvRefIntegrityDescriptor::AddReference(TzvClassRef aReferenceClass,
                                                                TzvClassRef aTargetCursorClass) {
  CheckReadOnly();
  TzvClassRef cls = aReferenceClass != nullptr ? aReferenceClass : &TzvReferenceDescriptor::zvClassInfo;
  // The order of the two tests matters: the cast to TzvReferenceClassInfo is valid only once the
  // class is known to descend from TzvReferenceDescriptor.
  if (!cls->InheritsFrom(&TzvReferenceDescriptor::zvClassInfo) ||
      static_cast<const TzvReferenceClassInfo*>(cls)->rciCreate == nullptr)
    throw EzvRefIntegrityDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                             {std::u16string_view(u"ReferenceDescriptor"), cls->ClassName()});
  TzvReferenceDescriptor* reference = static_cast<const TzvReferenceClassInfo*>(cls)->rciCreate(this, aTargetCursorClass);
  ridReferences.push_back(reference);
  return reference;
}

void TzvRefIntegrityDescriptor::RemoveReference(int32_t aIndex) {
  CheckReadOnly();
  RemoveAt(ridReferences, aIndex);
}

void TzvRefIntegrityDescriptor::RemoveReference(TzvReferenceDescriptor* aReference) {
  RemoveReference(IndexOf(ridReferences, aReference));
}

void TzvRefIntegrityDescriptor::Clear(bool aNotify) {
  // The base class goes first, so if it raises, the references are still there.
  TzvBaseCustomDescriptor::Clear(aNotify);
  FreeReferences();
}

void TzvRefIntegrityDescriptor::CheckValid(bool aForBuild) {
  TzvBaseCustomDescriptor::CheckValid(aForBuild);
  // Stops at the first reference that fails, so one call reports one problem.
  for (TzvReferenceDescriptor* reference : ridReferences)
    reference->CheckValid(aForBuild);
}

bool TzvRefIntegrityDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseCustomDescriptor::IsEqual(aItem) &&
         SameList(ridReferences, static_cast<const TzvRefIntegrityDescriptor*>(aItem)->ridReferences);
}

void TzvRefIntegrityDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteListBegin();
  for (TzvReferenceDescriptor* reference : ridReferences) {
    // Both class names precede the reference's own data: the first selects the creator and the
    // second is the argument that creator needs.
    aWriter.WriteString(reference->ClassName());
    aWriter.WriteString(reference->TargetCursor()->ClassName());
    reference->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteListEnd();
}

void TzvRefIntegrityDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseCustomDescriptor::LoadFromReader(aReader);
  ExpectVersion1<EzvRefIntegrityDescriptorException>(aReader);
  // As in the reference itself, the old content is dropped only after the version has been
  // accepted.
  FreeReferences();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    TzvClassRef referenceClass = RefReadClass<EzvRefIntegrityDescriptorException>(
        aReader, &TzvReferenceDescriptor::zvClassInfo, u"ReferenceDescriptor");
    // Must be read after the reference class and before the reference is created, matching the
    // order in SaveToWriter.
    TzvClassRef targetClass = RefReadClass<EzvRefIntegrityDescriptorException>(
        aReader, &TzvBaseTargetCursorDescriptor::zvClassInfo, u"TargetCursorDescriptor");
    TzvReferenceDescriptor* reference =
        static_cast<const TzvReferenceClassInfo*>(referenceClass)->rciCreate(this, targetClass);
    // Added before it loads, so a reference whose stream fails is still owned by the list. Those
    // read before the failure stay in it too.
    ridReferences.push_back(reference);
    reference->LoadFromReader(aReader);
  }
  aReader.ReadListEnd();
}

// ---- lookup --------------------------------------------------------------------------------------------------------

TzvRefIntegrityDescriptor* GetRefIntegrityDescriptor(TzvBaseTableDescriptor* aTable) {
  TzvCustomDescsDescriptor* customs = aTable != nullptr ? aTable->CustomDescsDescriptor() : nullptr;
  // A null table and a table without custom descriptors both count as having no references, not as
  // errors.
  if (customs == nullptr) return nullptr;
  // Asked by every cursor a table opens: the name is built once.
  static const TzvString name(zvcRefIntegrityName);
  const int32_t i = customs->GetCustomDescriptorFromName(name);
  if (i < 0) return nullptr;
  // The descriptor is found by name only, so its class has to be tested before use; another class
  // under this name raises instead of being taken for a missing one.
  auto* result = dynamic_cast<TzvRefIntegrityDescriptor*>(customs->CustomDescriptor(i));
  if (result == nullptr) throw EInvalidCast(u"Invalid class typecast");
  return result;
}

TzvRefIntegrityDescriptor* EnsureRefIntegrityDescriptor(TzvDataDictionary* aDictionary) {
  TzvRefIntegrityDescriptor* result = GetRefIntegrityDescriptor(aDictionary);
  if (result != nullptr) return result;
  // Reached only when the lookup found nothing. aDictionary must not be null and must have its
  // list of custom descriptors, since the lookup also returns null in those two cases. The cast
  // relies on AddCustom creating the class passed to it.
  return static_cast<TzvRefIntegrityDescriptor*>(aDictionary->CustomDescsDescriptor()->AddCustom(
      TzvString(zvcRefIntegrityName), &TzvRefIntegrityDescriptor::zvClassInfo));
}
