/*
 * Holds a table's description as a tree of child descriptors: fields, record, blobs,
 * auto-increment, indices, custom items and nested tables. The fields, custom and tables
 * descriptors are made by the constructor and used without null tests, while the others are
 * optional and nullptr when absent. Changes go through Add and Remove methods, which call
 * CheckReadOnly first and replace or destroy children the table owns. MakeCacheable adds the
 * fields and indices that caching needs, tdMakeIsCache turns a cacheable table into a cache, and
 * both rely on IsCacheable to judge the result. SaveToWriter and LoadFromReader must name the
 * children in the same order, since the reader checks the identifiers one by one.
 */
#include "zvsdTableDescriptor.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"

// Constant-initialised, so they already hold nullptr before any dynamic initialiser runs. The
// class infos below receive their addresses, not their values.
TzvClassRegistry* gNestedTableDescriptorRegistry = nullptr;
TzvClassRegistry* gTablesDescriptorRegistry = nullptr;
TzvClassRegistry* gCustomDescsDescriptorRegistry = nullptr;

namespace {

// Nested tables need a name at construction, so this factory has its own signature. The two below
// take just an owner.
TzvNestedTableDescriptor* CreateNestedTable(TzvPersistent* aParent, const TzvString& aName) {
  return new TzvNestedTableDescriptor(aParent, aName);
}
// An owner that is not a TzvPersistent turns into a nullptr parent through the cast.
TzvObject* CreateTablesDescriptor(TzvObject* aOwner) {
  return new TzvTablesDescriptor(dynamic_cast<TzvPersistent*>(aOwner));
}
TzvObject* CreateCustomDescsDescriptor(TzvObject* aOwner) {
  return new TzvCustomDescsDescriptor(dynamic_cast<TzvPersistent*>(aOwner));
}

} // namespace

// No factory or registry is passed here, unlike the three below, as this class serves as a common
// ancestor.
ZV_DEFINE_CLASSINFO(TzvBaseTableDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseTableDescriptor", &TzvLocalizedDictionaryItem::zvClassInfo));
// Uses its own class info type, whose CreateTable carries the name. TzvTablesDescriptor::AddTable
// casts to that type.
ZV_DEFINE_CLASSINFO(TzvNestedTableDescriptor, TzvNestedTableClassInfo,
                    (u"TzvNestedTableDescriptor", &TzvBaseTableDescriptor::zvClassInfo, &CreateNestedTable,
                     &gNestedTableDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvTablesDescriptor, TzvRegisterableClassInfo,
                    (u"TzvTablesDescriptor", &TzvDictionaryItem::zvClassInfo, &CreateTablesDescriptor,
                     &gTablesDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvCustomDescsDescriptor, TzvRegisterableClassInfo,
                    (u"TzvCustomDescsDescriptor", &TzvDictionaryItem::zvClassInfo, &CreateCustomDescsDescriptor,
                     &gCustomDescsDescriptorRegistry));

namespace {

// $CachingState is the custom string that carries the caching state through a stream. $Implicit
// and $Cacheable are the key and value of the mark MarkImplicit sets. The rest name the fields and
// indices the caching code adds, and IsCacheable looks up the last four of them by name.
const TzvString cCachingState = u"$CachingState";
const TzvString cImplicit = u"$Implicit";
const TzvString cCacheable = u"$Cacheable";
const TzvString cModifyLSN = u"$ModifyLSN";
const TzvString cInsertLSN = u"$InsertLSN";
const TzvString cRefNr = u"$RefNr";
const TzvString cGraveyardLSN = u"$GraveyardLSN";
const TzvString cGraveyardRefNr = u"$GraveyardRefNr";
const TzvString cCachedBlobs = u"$CachedBlobs";
const TzvString cBlobNrCounter = u"$BlobNrCounter";

// Clears the member before destroying the object, so code reached from the child's destructor
// finds nullptr and not a half-destroyed child. A second call on the same member does nothing.
template <class T> void FreeChild(T*& aChild) noexcept {
  T* child = aChild;
  aChild = nullptr;
  if (child != nullptr) child->Destroy();
}

[[noreturn]] void ClassNotSupported(std::u16string_view aSection, const TzvString& aClassName) {
  throw EzvBaseTableDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                        {aSection, aClassName});
}

[[noreturn]] void Incompatible() {
  throw EzvBaseTableDescriptorException(zvrcIncompatibleStream);
}

// Consumes one identifier. A mismatch means reader and stream are out of step, so loading stops
// here before later bytes are misread.
void ExpectIdent(TzvReader& aReader, std::u16string_view aIdent) {
  if (aReader.ReadIdent() != aIdent) Incompatible();
}

// A new child of aClass (nil: aDefault) made by the class factory; aClass must belong to aBase's family.
template <class T>
T* NewChild(TzvClassRef aClass, TzvClassRef aDefault, TzvDictionaryItem* aParent, std::u16string_view aSection) {
  // Class family and factory are checked before anything is created, so a refused class leaves no
  // object behind.
  TzvClassRef cls = aClass != nullptr ? aClass : aDefault;
  if (!cls->InheritsFrom(&T::zvClassInfo) || cls->Factory() == nullptr) ClassNotSupported(aSection, cls->ClassName());
  TzvObject* obj = cls->CreateInstance(aParent);
  T* result = dynamic_cast<T*>(obj);
  if (result == nullptr) {
    // The factory made an object of an unexpected type. It is freed here because nobody else holds
    // it.
    if (obj != nullptr) obj->Free();
    ClassNotSupported(aSection, cls->ClassName());
  }
  return result;
}

// The class named in a stream, looked up in aFamily's registry (15499 naming aSection when unknown).
TzvClassRef ReadClass(TzvReader& aReader, TzvClassRef aFamily, std::u16string_view aSection) {
  const TzvString name = aReader.ReadString();
  TzvClassRef cls = TzvBaseRegisterableDescriptor::FindDescriptorClass(aFamily, name);
  if (cls == nullptr) ClassNotSupported(aSection, name);
  return cls;
}

// Layout of a child: identifier, presence flag, then class name and content if present.
// LoadFromReader reads the class name back through ReadClass to create the right class before
// loading the content.
void WriteChild(TzvWriter& aWriter, std::u16string_view aIdent, TzvDictionaryItem* aChild, int32_t aClientVersion) {
  aWriter.WriteIdent(TzvString(aIdent));
  aWriter.WriteBoolean(aChild != nullptr);
  // An absent child still costs its identifier and a false flag, which lets the reader check its
  // position.
  if (aChild == nullptr) return;
  aWriter.WriteString(aChild->ClassName());
  aChild->SaveToWriter(aWriter, aClientVersion);
}

// Reads the header of a child that must be present and of exactly the class of aExisting.
void ReadFixedChild(TzvReader& aReader, std::u16string_view aIdent, TzvDictionaryItem* aExisting, TzvClassRef aFamily) {
  // Loads into the existing object and does not replace it, as the table keeps this child from its
  // constructor on.
  ExpectIdent(aReader, aIdent);
  if (!aReader.ReadBoolean()) Incompatible();
  TzvClassRef cls = ReadClass(aReader, aFamily, aIdent);
  // Compares class infos by address, so a derived class is refused as well. The existing object
  // could not take on another class.
  if (cls != &aExisting->ClassType()) Incompatible();
  aExisting->LoadFromReader(aReader);
}

bool SameText(const TzvString& a, const TzvString& b) {
  return zvCompareTextOrdinal(a, b) == 0;
}

// Tags an item as added by the caching code, through the custom string $Implicit = $Cacheable.
void MarkImplicit(TzvDictionaryItem* aItem) {
  aItem->CustomStrings().SetValues(cImplicit, cCacheable);
}

} // namespace

TzvString zvTableCachingStateName(TzvTableCachingState aState) {
  switch (aState) {
  case TzvTableCachingState::tcsCacheable:
    return u"tcsCacheable";
  case TzvTableCachingState::tcsIsCache:
    return u"tcsIsCache";
  // Covers tcsNone and also any value outside the enum.
  default:
    return u"tcsNone";
  }
}

// Inverse of zvTableCachingStateName, trying the three states in turn. On an unknown name aState
// stays untouched, so LoadFromReader can preset tcsNone and ignore the answer.
bool zvTableCachingStateFromName(const TzvString& aName, TzvTableCachingState& aState) {
  for (auto s : {TzvTableCachingState::tcsNone, TzvTableCachingState::tcsCacheable, TzvTableCachingState::tcsIsCache})
    if (SameText(zvTableCachingStateName(s), aName)) {
      aState = s;
      return true;
    }
  return false;
}

// ---- TzvBaseTableDescriptor ----------------------------------------------------------------------------------------

TzvBaseTableDescriptor::TzvBaseTableDescriptor(TzvPersistent* aParent) : TzvLocalizedDictionaryItem(aParent) {
  // These three exist from here until tdFreeAll, and the methods of this class use them without
  // null tests. The optional children start out absent.
  tdFieldsDescriptor = new TzvFieldsDescriptor(this);
  tdCustomDescsDescriptor = new TzvCustomDescsDescriptor(this);
  tdTablesDescriptor = new TzvTablesDescriptor(this);
}

TzvBaseTableDescriptor::~TzvBaseTableDescriptor() {
  tdFreeAll();
}

// Destroys the children without calling their Clear first. Repeating it does no harm, because
// FreeChild resets the pointers.
void TzvBaseTableDescriptor::tdFreeAll() noexcept {
  // Dropped first because its entries point at items about to be destroyed. RemoveConstraintName
  // returns at once when the list is gone, so calls made while children die find nothing to do.
  tdConstraints.reset();
  // Items that follow field, file or index numbers go before what they follow.
  FreeChild(tdCustomDescsDescriptor);
  FreeChild(tdTablesDescriptor);
  FreeChild(tdIndicesDescriptor);
  FreeChild(tdInternalIndicesDescriptor);
  FreeChild(tdRecordDescriptor);
  FreeChild(tdBlobDescriptor);
  FreeChild(tdAutoIncDescriptor);
  FreeChild(tdFieldsDescriptor);
}

// The permanent children are emptied but kept, since the rest of the class uses them without null
// tests. The unnamed bool has no effect here. AssignOnlyFields also starts with this, passing
// false for aNotify.
void TzvBaseTableDescriptor::tdInternalClear(bool, bool aNotify) {
  tdCustomDescsDescriptor->Clear(aNotify);
  // Indices go before the fields, because their keys hold field numbers that mean nothing once the
  // fields are cleared.
  if (tdIndicesDescriptor != nullptr) {
    tdIndicesDescriptor->Clear(aNotify);
    FreeChild(tdIndicesDescriptor);
  }
  tdFieldsDescriptor->Clear(aNotify);
  FreeChild(tdRecordDescriptor);
  FreeChild(tdBlobDescriptor);
  RemoveLocaleDescriptor();
  FreeChild(tdAutoIncDescriptor);
  tdTablesDescriptor->Clear(aNotify);
  tdCachingState = TzvTableCachingState::tcsNone;
}

void TzvBaseTableDescriptor::Clear(bool aNotify) {
  TzvLocalizedDictionaryItem::Clear(aNotify);
  tdInternalClear(false, aNotify);
}

// The base has no name of its own. The nested override builds its path on top of this empty
// string.
TzvString TzvBaseTableDescriptor::btdFullName() const {
  return TzvString();
}

// Climbs the parent chain until it meets a table. A plain ParentItem() is not enough: the direct
// parent of a nested table is the TzvTablesDescriptor that holds it. Answers nullptr for an
// outermost table.
TzvBaseTableDescriptor* TzvBaseTableDescriptor::ParentTable() const {
  for (TzvDictionaryItem* p = ParentItem(); p != nullptr; p = p->ParentItem())
    if (auto* table = dynamic_cast<TzvBaseTableDescriptor*>(p)) return table;
  return nullptr;
}

// ---- children ------------------------------------------------------------------------------------------------------

TzvBaseRecordDescriptor* TzvBaseTableDescriptor::AddRecordDescriptor(TzvClassRef aClass) {
  // Replaces an existing record descriptor, so pointers to the old one are invalid afterwards. A
  // nullptr class selects the base record descriptor.
  CheckReadOnly();
  // The old child goes before the new class is checked. If NewChild raises, the table has no
  // record descriptor, and CheckValid will refuse it until one is added.
  FreeChild(tdRecordDescriptor);
  tdRecordDescriptor =
      NewChild<TzvBaseRecordDescriptor>(aClass, &TzvBaseRecordDescriptor::zvClassInfo, this, u"RecordDescriptor");
  tdRecordDescriptor->SetHeaderSection(zvcRecordHeaderSection);
  return tdRecordDescriptor;
}

TzvBaseBlobDescriptor* TzvBaseTableDescriptor::AddBlobDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  FreeChild(tdBlobDescriptor);
  // The default is the heap blob class, not the family's base class as with the record and
  // auto-increment descriptors.
  tdBlobDescriptor =
      NewChild<TzvBaseBlobDescriptor>(aClass, &TzvHeapBlobDescriptor::zvClassInfo, this, u"BlobDescriptor");
  tdBlobDescriptor->SetHeaderSection(zvcBlobHeaderSection);
  return tdBlobDescriptor;
}

TzvBaseAutoIncDescriptor* TzvBaseTableDescriptor::AddAutoIncDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  FreeChild(tdAutoIncDescriptor);
  tdAutoIncDescriptor =
      NewChild<TzvBaseAutoIncDescriptor>(aClass, &TzvBaseAutoIncDescriptor::zvClassInfo, this, u"AutoIncDescriptor");
  tdAutoIncDescriptor->SetHeaderSection(zvcAutoIncHeaderSection);
  return tdAutoIncDescriptor;
}

// Replaces the whole set of indices, so the ones defined earlier are lost. Use
// EnsureIndicesDescriptor to keep them.
TzvMainIndicesDescriptor* TzvBaseTableDescriptor::AddIndicesDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  RemoveIndicesDescriptor();
  TzvClassRef cls = aClass != nullptr ? aClass : &TzvMainIndicesDescriptor::zvClassInfo;
  // This check is what makes the static_cast below valid, as CreateIndices itself answers a more
  // general type.
  if (!cls->InheritsFrom(&TzvMainIndicesDescriptor::zvClassInfo))
    ClassNotSupported(u"IndicesDescriptor", cls->ClassName());
  tdIndicesDescriptor = static_cast<TzvMainIndicesDescriptor*>(
      TzvBaseIndicesDescriptor::CreateIndices(cls, this, TzvString(zvcIndicesHeaderSection)));
  return tdIndicesDescriptor;
}

// Same procedure as AddIndicesDescriptor, with the internal family and its own header section. The
// two sets are separate, so their index numbers are unrelated.
TzvInternalIndicesDescriptor* TzvBaseTableDescriptor::AddInternalIndicesDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  RemoveInternalIndicesDescriptor();
  TzvClassRef cls = aClass != nullptr ? aClass : &TzvInternalIndicesDescriptor::zvClassInfo;
  if (!cls->InheritsFrom(&TzvInternalIndicesDescriptor::zvClassInfo))
    ClassNotSupported(u"InternalIndicesDescriptor", cls->ClassName());
  tdInternalIndicesDescriptor = static_cast<TzvInternalIndicesDescriptor*>(
      TzvBaseIndicesDescriptor::CreateIndices(cls, this, TzvString(zvcInternalIndicesHeaderSection)));
  return tdInternalIndicesDescriptor;
}

void TzvBaseTableDescriptor::RemoveRecordDescriptor() {
  CheckReadOnly();
  FreeChild(tdRecordDescriptor);
}

void TzvBaseTableDescriptor::RemoveBlobDescriptor() {
  CheckReadOnly();
  FreeChild(tdBlobDescriptor);
}

void TzvBaseTableDescriptor::RemoveAutoIncDescriptor() {
  CheckReadOnly();
  FreeChild(tdAutoIncDescriptor);
}

void TzvBaseTableDescriptor::RemoveIndicesDescriptor() {
  CheckReadOnly();
  if (tdIndicesDescriptor == nullptr) return;
  // Clear(true) asks for notification while the descriptor is still whole. FreeChild alone would
  // not ask for it.
  tdIndicesDescriptor->Clear(true);
  FreeChild(tdIndicesDescriptor);
}

void TzvBaseTableDescriptor::RemoveInternalIndicesDescriptor() {
  CheckReadOnly();
  if (tdInternalIndicesDescriptor == nullptr) return;
  tdInternalIndicesDescriptor->Clear(true);
  FreeChild(tdInternalIndicesDescriptor);
}

// An existing descriptor is answered as it is, whatever its class. CheckReadOnly is reached only
// when one has to be made, so the call also works on a read-only table that already has indices.
TzvMainIndicesDescriptor* TzvBaseTableDescriptor::EnsureIndicesDescriptor() {
  return tdIndicesDescriptor != nullptr ? tdIndicesDescriptor : AddIndicesDescriptor();
}

TzvInternalIndicesDescriptor* TzvBaseTableDescriptor::EnsureInternalIndicesDescriptor() {
  return tdInternalIndicesDescriptor != nullptr ? tdInternalIndicesDescriptor : AddInternalIndicesDescriptor();
}

void TzvBaseTableDescriptor::EnsureAutoIncDescriptor() {
  if (tdAutoIncDescriptor == nullptr) AddAutoIncDescriptor();
}

void TzvBaseTableDescriptor::EnsureBlobDescriptor() {
  if (tdBlobDescriptor == nullptr) AddBlobDescriptor();
}

int32_t TzvBaseTableDescriptor::GetFieldFromName(const TzvString& aName) const {
  return tdFieldsDescriptor->GetFieldFromName(aName);
}

// Answers -1 when the table has no indices descriptor at all.
int32_t TzvBaseTableDescriptor::GetIndexFromName(const TzvString& aName) const {
  return tdIndicesDescriptor != nullptr ? tdIndicesDescriptor->GetIndexFromName(aName) : -1;
}

// Follows a path of nested table names separated by colons. From table T, "A:..:B" goes to A, back
// to T and on to B. An empty path answers this table and a trailing colon is ignored, so "A:"
// gives A.
TzvBaseTableDescriptor* TzvBaseTableDescriptor::GetChild(const TzvString& aPath) {
  // Walked step by step (no recursion): the path may come from a client and be long.
  TzvBaseTableDescriptor* table = this;
  size_t start = 0;
  while (start < aPath.size()) {
    const size_t sep = aPath.find(u':', start);
    const size_t end = sep == TzvString::npos ? aPath.size() : sep;
    const TzvString step = aPath.substr(start, end - start);
    if (step == u"..") {
      // Going above the outermost table raises and does not stay put.
      table = table->ParentTable();
      if (table == nullptr) throw EzvBaseTableDescriptorException(zvrcTableNotFound);
    } else if (step != u".") {
      // Raises zvrcTableNotFound for an unknown name, so the table pointer is not null after this
      // step. An empty step, as in "A::B", is looked up like any other name.
      table = table->tdTablesDescriptor->GetTableDescriptorFromName(step);
    }
    if (sep == TzvString::npos) break;
    start = sep + 1;
  }
  return table;
}

// ---- constraint names ----------------------------------------------------------------------------------------------

void TzvBaseTableDescriptor::AddConstraintName(TzvDictionaryItem* aItem, const TzvString& aName) {
  // The list is made on first use and dropped when it runs empty, so nullptr means no constraints.
  // Sorting it gives Find the order it searches by.
  if (tdConstraints == nullptr) {
    tdConstraints = std::make_unique<TzvStringList>();
    tdConstraints->SetSorted(true);
    tdConstraints->SetDuplicates(TzvDuplicates::dupError);
  }
  int32_t index;
  // Looked up first so that a clash raises an error naming the constraint. The dupError setting is
  // just the second line of defence.
  if (tdConstraints->Find(aName, index))
    throw EzvBaseTableDescriptorException(zvrcNameNotUnique, u"Constraint name already in use: \"%s\"", {aName});
  // GetConstraintByName later hands out this stored pointer, so the item has to be unregistered
  // before it is destroyed.
  tdConstraints->AddObject(aName, aItem);
}

// Undoes AddConstraintName. An unknown name is ignored, and a nullptr item removes the name
// whoever registered it.
void TzvBaseTableDescriptor::RemoveConstraintName(TzvDictionaryItem* aItem, const TzvString& aName) {
  if (tdConstraints == nullptr) return;
  int32_t index;
  // Only the item's own registration goes: the same name may belong to another item (a nested table registers its
  // name with itself, and its removal reaches the enclosing table through the parent chain).
  if (tdConstraints->Find(aName, index) && (aItem == nullptr || tdConstraints->Objects(index) == aItem))
    tdConstraints->Delete(index);
  if (tdConstraints->Count() == 0) tdConstraints.reset();
}

// Answers nullptr both for an unknown name and for a table without constraints. The cast holds
// because AddConstraintName accepts nothing but dictionary items.
TzvDictionaryItem* TzvBaseTableDescriptor::GetConstraintByName(const TzvString& aName) const {
  int32_t index;
  if (tdConstraints == nullptr || !tdConstraints->Find(aName, index)) return nullptr;
  return static_cast<TzvDictionaryItem*>(tdConstraints->Objects(index));
}

void TzvBaseTableDescriptor::GetConstraints(TzvStringList& aStrings) const {
  aStrings.BeginUpdate();
  // The destructor calls EndUpdate on leaving the scope, so the caller's list does not stay locked
  // in its update state if adding a string raises.
  struct TEnd {
    TzvStringList& l;
    ~TEnd() { l.EndUpdate(); }
  } end{aStrings};
  aStrings.Clear();
  if (tdConstraints != nullptr)
    for (int32_t i = 0; i < tdConstraints->Count(); ++i)
      aStrings.AddObject(tdConstraints->Get(i), tdConstraints->Objects(i));
}

// Tells whether the field may belong to this table: its constraint name must be free or already
// its own, and the field itself must accept the table. A field without a constraint name skips the
// name test.
bool TzvBaseTableDescriptor::IsFieldDescValid(TzvFieldDescriptor* aFieldDesc) {
  if (aFieldDesc == nullptr) return false;
  const TzvString& name = aFieldDesc->ConstraintName();
  if (!name.empty()) {
    TzvDictionaryItem* holder = GetConstraintByName(name);
    if (holder != nullptr && holder != aFieldDesc) return false;
  }
  return aFieldDesc->IsValidForTable(this);
}

// Same rule as for fields. Both kinds share one constraint list, so an index cannot use a name
// held by a field.
bool TzvBaseTableDescriptor::IsIndexDescValid(TzvIndexDescriptor* aIndexDesc) {
  if (aIndexDesc == nullptr) return false;
  const TzvString& name = aIndexDesc->ConstraintName();
  if (!name.empty()) {
    TzvDictionaryItem* holder = GetConstraintByName(name);
    if (holder != nullptr && holder != aIndexDesc) return false;
  }
  return aIndexDesc->IsValidForTable(this);
}

// ---- keys ----------------------------------------------------------------------------------------------------------

void TzvBaseTableDescriptor::CheckIndexNumber(int32_t aIndex) const {
  if (tdIndicesDescriptor == nullptr || aIndex < 0 || aIndex >= tdIndicesDescriptor->IndexCount())
    throw EzvBaseTableDescriptorException(zvrcInvalidDescriptorNumber, u"Index out of bounds: %d", {aIndex});
}

uint32_t TzvBaseTableDescriptor::tdGetKeyLen(int32_t aIndex) const {
  CheckIndexNumber(aIndex);
  return tdIndicesDescriptor->IndexDescriptor(aIndex)->KeyDescriptor()->KeyLen();
}

// A bookmark is a fixed header plus the key of the index: a key of 12 bytes gives
// zvcBookmarkHeaderSize + 12. Without an indices descriptor it is the header alone and aIndex is
// not looked at. Otherwise a number out of range raises in tdGetKeyLen.
uint32_t TzvBaseTableDescriptor::tdGetBookmarkSize(int32_t aIndex) const {
  if (tdIndicesDescriptor == nullptr) return zvcBookmarkHeaderSize;
  return zvcBookmarkHeaderSize + tdGetKeyLen(aIndex);
}

// Longest key over the main indices, 0 without any: lengths 4, 20 and 8 give 20. Internal indices
// do not count.
uint32_t TzvBaseTableDescriptor::tdCalcMaxKeyLen() const {
  uint32_t result = 0;
  if (tdIndicesDescriptor != nullptr)
    for (int32_t i = 0; i < tdIndicesDescriptor->IndexCount(); ++i)
      result = std::max(result, tdIndicesDescriptor->IndexDescriptor(i)->KeyDescriptor()->KeyLen());
  return result;
}

// While the cache is active the answer comes from tdMaxKeyLen, so an index changed in that time
// would not show here.
uint32_t TzvBaseTableDescriptor::MaxKeyLen() const {
  return CacheActive() ? tdMaxKeyLen : tdCalcMaxKeyLen();
}

// The length is stored before the base class call, so it is in place by the time CacheActive() can
// turn true. A repeated activation keeps the stored value.
void TzvBaseTableDescriptor::ActivateCache() {
  if (!CacheActive()) tdMaxKeyLen = tdCalcMaxKeyLen();
  TzvLocalizedDictionaryItem::ActivateCache();
}

// ---- caching -------------------------------------------------------------------------------------------------------

bool TzvBaseTableDescriptor::HasAnyRefNrField() const {
  int32_t field;
  if (tdFieldsDescriptor->HasRefNrField(field)) return true;
  for (int32_t i = 0; i < tdTablesDescriptor->TableCount(); ++i)
    if (tdTablesDescriptor->TableDescriptor(i)->HasAnyRefNrField()) return true;
  return false;
}

// tcsNone as argument means "any caching state". A table marked tcsCacheable answers true for
// tcsNone and tcsCacheable, but for tcsIsCache only if some nested table is a cache.
bool TzvBaseTableDescriptor::HasCachingSupport(TzvTableCachingState aState) const {
  if (tdCachingState != TzvTableCachingState::tcsNone &&
      (aState == TzvTableCachingState::tcsNone || aState == tdCachingState))
    return true;
  for (int32_t i = 0; i < tdTablesDescriptor->TableCount(); ++i)
    if (tdTablesDescriptor->TableDescriptor(i)->HasCachingSupport(aState)) return true;
  return false;
}

// The cast picks the overload that can list the blob fields. No list is wanted here, just the yes
// or no.
bool TzvBaseTableDescriptor::HasBlobFields() const {
  return tdFieldsDescriptor->HasBlobFields(static_cast<std::vector<int32_t>*>(nullptr));
}

// Tests whether the table meets the needs of aState and collects the field and index numbers in
// aInfo. The info is filled in even when the answer is false, and MakeCacheable reads it to see
// what is missing. The caller owns it, and on entry aInfo must be nullptr or an earlier info, as
// it is freed first.
bool TzvBaseTableDescriptor::IsCacheable(PzvCacheableInfo& aInfo, TzvTableCachingState aState, bool aAcceptCachable) {
  ciFree(aInfo);
  aInfo = ciNew();
  tdFieldsDescriptor->GetSpecialFieldsInfo(aInfo->ciSFI);

  int32_t modifyField = -1;
  const bool hasModifyField = tdFieldsDescriptor->HasModifyLSNField(modifyField);
  // Looks for an index on the modify LSN field with acceptable duplicate handling. A cache is
  // searched for idAll, other tables for idNone or idNull, so an index that serves one role need
  // not serve the other.
  if (hasModifyField && tdIndicesDescriptor != nullptr) {
    TzvIndexDupsSet dups;
    if (aState == TzvTableCachingState::tcsIsCache) {
      dups.Include(TzvIndexDups::idAll);
    } else {
      dups.Include(TzvIndexDups::idNone);
      dups.Include(TzvIndexDups::idNull);
    }
    int32_t index = -1;
    tdIndicesDescriptor->HasIndex({modifyField}, dups, index);
    aInfo->ciModifyLSNIndex = index;
  }
  // Without internal indices these four numbers keep what ciNew gave them.
  if (tdInternalIndicesDescriptor != nullptr) {
    aInfo->ciGraveyardLSNIndex = tdInternalIndicesDescriptor->GetIndexFromName(cGraveyardLSN);
    aInfo->ciGraveyardRefNrIndex = tdInternalIndicesDescriptor->GetIndexFromName(cGraveyardRefNr);
    aInfo->ciCachedBlobsIndex = tdInternalIndicesDescriptor->GetIndexFromName(cCachedBlobs);
    aInfo->ciBlobNrCounterIndex = tdInternalIndicesDescriptor->GetIndexFromName(cBlobNrCounter);
  }

  // Needed in all states: a modify LSN field with a matching index, an insert LSN field and a
  // RefNr field.
  int32_t field;
  if (!hasModifyField || aInfo->ciModifyLSNIndex < 0 || !tdFieldsDescriptor->HasInsertLSNField(field) ||
      !tdFieldsDescriptor->HasRefNrField(field))
    return false;
  // The graveyard and blob counter indices are demanded from the source table only. tdMakeIsCache
  // removes them from a cache, so asking for them there would refuse its own result.
  if (aState != TzvTableCachingState::tcsIsCache &&
      (aInfo->ciGraveyardLSNIndex < 0 || aInfo->ciGraveyardRefNrIndex < 0 || aInfo->ciBlobNrCounterIndex < 0))
    return false;

  switch (aState) {
  case TzvTableCachingState::tcsNone:
    // tcsNone asks whether the structure qualifies, marked or not. MakeCacheable needs this, as it
    // sets the state only after the test has passed.
    return tdCachingState != TzvTableCachingState::tcsIsCache;
  case TzvTableCachingState::tcsCacheable:
    return tdCachingState == TzvTableCachingState::tcsCacheable;
  case TzvTableCachingState::tcsIsCache:
    // A cache with blob fields must have the $CachedBlobs index, which tdMakeIsCache adds in just
    // that case.
    if (aInfo->ciCachedBlobsIndex < 0 && HasBlobFields()) return false;
    // Lets tdMakeIsCache test a table it has already rebuilt but which still carries the
    // tcsCacheable mark.
    if (aAcceptCachable)
      return tdCachingState == TzvTableCachingState::tcsCacheable || tdCachingState == TzvTableCachingState::tcsIsCache;
    return tdCachingState == TzvTableCachingState::tcsIsCache;
  }
  return false;
}

namespace {

// Holds a cacheable info for the length of a scope.
struct TCacheableInfoHolder {
  // Has to start as nullptr, because IsCacheable frees whatever it finds here. For the same reason
  // one holder can go through two calls, as in MakeCacheable.
  PzvCacheableInfo info = nullptr;
  ~TCacheableInfoHolder() { ciFree(info); }
};

// Adds an Int64 field whose default value is the next LSN. aOnModify is the difference between the
// two users: $ModifyLSN passes true so the default is applied on changes too, $InsertLSN passes
// false.
TzvFieldDescriptor* AddImplicitLSNField(TzvFieldsDescriptor* aFields, const TzvString& aName, bool aOnModify) {
  TzvFieldDescriptor* field = aFields->AddField(aName, TzvString(), TzvFieldType::zvtInt64, 20, 0, false);
  MarkImplicit(field);
  auto* dv = static_cast<TzvBaseDefaultValueDescriptor*>(
      field->AddDefaultValue(&TzvNextLSNDefaultValueDescriptor::zvClassInfo));
  dv->SetApplyOnModify(aOnModify);
  return field;
}

} // namespace

// Tests first, adds what is missing if aCanChange allows it, then tests again. A table that
// already qualifies is merely marked. With aCanChange false a table that lacks something raises
// and stays unchanged.
void TzvBaseTableDescriptor::MakeCacheable(bool aCanChange) {
  if (tdCachingState == TzvTableCachingState::tcsIsCache)
    throw EzvBaseTableDescriptorException(zvrcCapabilityNotSupported, u"Can't make a InCache table Cachable");
  TCacheableInfoHolder holder;
  // Reads holder.info when called, so it reflects the latest IsCacheable. The test for a negative
  // index comes first and also covers a missing indices descriptor, which leaves the number
  // negative.
  auto modifyKeyIsNoNull = [&]() {
    return holder.info->ciModifyLSNIndex >= 0 && tdIndicesDescriptor->IndexDescriptor(holder.info->ciModifyLSNIndex)
                                                     ->KeyDescriptor()
                                                     ->InheritsFrom(&TzvNoNullCompKeyDescriptor::zvClassInfo);
  };
  bool ok = IsCacheable(holder.info, TzvTableCachingState::tcsNone, false) && modifyKeyIsNoNull();
  if (!ok && aCanChange) {
    int32_t modifyField = -1;
    // No usable index. The field may exist all the same, in which case its number is taken over
    // and no second one is added.
    if (holder.info->ciModifyLSNIndex < 0) {
      if (!tdFieldsDescriptor->HasModifyLSNField(modifyField))
        modifyField = AddImplicitLSNField(tdFieldsDescriptor, cModifyLSN, true)->Number();
      TzvIndexDescriptor* index = EnsureIndicesDescriptor()->AddIndex(cModifyLSN, 0, TzvIndexDups::idNone, TzvString(),
                                                                      &TzvNoNullCompKeyDescriptor::zvClassInfo);
      MarkImplicit(index);
      // The new index starts with a key that has no fields, so the modify LSN field is added by
      // number here.
      static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(modifyField);
    } else if (!modifyKeyIsNoNull()) {
      // The index exists but its key is of another class. This call is made for the field number
      // alone, since changing the key class yields a key to which the field must be added again.
      tdFieldsDescriptor->HasModifyLSNField(modifyField);
      TzvIndexDescriptor* index = tdIndicesDescriptor->IndexDescriptor(holder.info->ciModifyLSNIndex);
      auto* key =
          static_cast<TzvCompKeyDescriptor*>(index->SetKeyDescriptorClass(&TzvNoNullCompKeyDescriptor::zvClassInfo));
      key->Add(modifyField);
    }
    int32_t field;
    if (!tdFieldsDescriptor->HasInsertLSNField(field)) AddImplicitLSNField(tdFieldsDescriptor, cInsertLSN, false);
    // Adds the internal indices that are missing by name and leaves existing ones alone, so a
    // second run makes no duplicates.
    for (const TzvString* name : {&cGraveyardLSN, &cGraveyardRefNr, &cBlobNrCounter}) {
      TzvInternalIndicesDescriptor* internal = EnsureInternalIndicesDescriptor();
      if (internal->GetIndexFromName(*name) >= 0) continue;
      MarkImplicit(
          internal->AddIndex(*name, 0, TzvIndexDups::idNone, TzvString(), &TzvInt64KeyDescriptor::zvClassInfo));
    }
    if (!tdFieldsDescriptor->HasRefNrField(field))
      MarkImplicit(tdFieldsDescriptor->AddField(cRefNr, TzvString(), TzvFieldType::zvtRefNr, 20, 0, false));
    // The numbers gathered before are outdated by the additions, so the info is rebuilt. This also
    // confirms that the added parts satisfy the same test as a table prepared by hand.
    ok = IsCacheable(holder.info, TzvTableCachingState::tcsNone, false) && modifyKeyIsNoNull();
  }
  if (!ok) throw EzvBaseTableDescriptorException(zvrcCapabilityNotSupported, u"Failed to make table cachable");
  // Set last, so a failed attempt does not leave the table marked as cacheable.
  tdCachingState = TzvTableCachingState::tcsCacheable;
}

// Rebuilds the description in place so it can hold cached rows of the table. Only a table marked
// tcsCacheable can pass the final test. One that fails raises, or with aSilent ends as tcsNone,
// which tells the enclosing call to drop it.
void TzvBaseTableDescriptor::tdMakeIsCache(bool aSilent) {
  if (tdCachingState == TzvTableCachingState::tcsIsCache) return;
  // Runs backwards because RemoveTable shifts the later entries down. Going forwards would skip
  // the table after a removed one.
  for (int32_t i = tdTablesDescriptor->TableCount() - 1; i >= 0; --i) {
    TzvNestedTableDescriptor* nested = tdTablesDescriptor->TableDescriptor(i);
    // Nested tables are converted silently: one that cannot become a cache is removed below and
    // does not fail the whole conversion.
    nested->tdMakeIsCache(true);
    if (nested->CachingState() != TzvTableCachingState::tcsIsCache) tdTablesDescriptor->RemoveTable(i);
  }
  // Indices are adapted before the check at the end, which looks for a modify LSN index that
  // allows all duplicates.
  if (tdIndicesDescriptor != nullptr) tdIndicesDescriptor->bidMakeIsCache();
  for (int32_t i = 0; i < tdFieldsDescriptor->FieldCount(); ++i)
    tdFieldsDescriptor->FieldDescriptor(i)->PrepareForCacheTable();
  tdCustomDescsDescriptor->Clear(true);
  // The source's record descriptor is replaced, not adapted, so its engine and compression
  // settings do not carry over. The cast holds because the class is given explicitly.
  auto* record = static_cast<TzvHeapRecordDescriptor*>(AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
  record->SetRecordEngine(u"Variable");
  TzvBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
  compression->SetRecordCompressionEngine(u"Compressor");
  compression->SetCompressType(11);
  // Drops all internal indices of the source, the graveyard ones included. What remains is at most
  // the blob index added next.
  RemoveInternalIndicesDescriptor();
  if (HasBlobFields())
    MarkImplicit(AddInternalIndicesDescriptor()->AddIndex(cCachedBlobs, 0, TzvIndexDups::idNone, TzvString(),
                                                          &TzvBlobCacheKeyDescriptor::zvClassInfo));
  TCacheableInfoHolder holder;
  // The state is still the old one at this point, so true is passed to accept tcsCacheable along
  // with tcsIsCache.
  if (IsCacheable(holder.info, TzvTableCachingState::tcsIsCache, true)) {
    tdCachingState = TzvTableCachingState::tcsIsCache;
  } else if (aSilent) {
    tdCachingState = TzvTableCachingState::tcsNone;
  } else {
    throw EzvBaseTableDescriptorException(zvrcCapabilityNotSupported, u"Only Cachable tables can be marked as InCache");
  }
}

// ---- copy of the fields --------------------------------------------------------------------------------------------

void TzvBaseTableDescriptor::AssignOnlyFields(TzvBaseTableDescriptor* aSource) {
  CheckReadOnly();
  tdInternalClear(false, false);
  // A nullptr source just clears the table. It then has no record descriptor and would not pass
  // CheckValid.
  if (aSource == nullptr) return;
  if (TzvLocaleDescriptor* locale = aSource->LocaleDescriptor())
    AddLocaleDescriptor(&locale->ClassType())->Assign(locale);
  TzvFieldsDescriptor* source = aSource->tdFieldsDescriptor;
  for (int32_t i = 0; i < source->FieldCount(); ++i) {
    TzvFieldDescriptor* from = source->FieldDescriptor(i);
    // Passing the source's class keeps specialised field descriptors. Beyond the arguments given
    // here only the locale is copied.
    TzvFieldDescriptor* to = tdFieldsDescriptor->AddField(from->Name(), from->Desc(), from->FieldType(), from->Units(),
                                                          from->DecPl(), false, &from->ClassType());
    if (TzvLocaleDescriptor* locale = from->LocaleDescriptor())
      to->AddLocaleDescriptor(&locale->ClassType())->Assign(locale);
  }
  for (int32_t i = 0; i < aSource->tdTablesDescriptor->TableCount(); ++i) {
    TzvNestedTableDescriptor* from = aSource->tdTablesDescriptor->TableDescriptor(i);
    // Recurses with the same limits, so nested tables lose their indices too. AddTable refuses
    // names in use and nesting beyond the allowed depth.
    tdTablesDescriptor->AddTable(from->Name(), &from->ClassType())->AssignOnlyFields(from);
  }
  // The copy gets a fresh heap record with the default compression engine, whatever the source
  // uses.
  auto* record = static_cast<TzvHeapRecordDescriptor*>(AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
  record->SetRecordEngine(u"Variable");
  record->AddRecordCompressionDescriptor()->SetRecordCompressionEngine(TzvString(zvcDefaultRecordCompressionEngine));
}

// ---- related descriptors -------------------------------------------------------------------------------------------

bool TzvBaseTableDescriptor::FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                                         TzvDictionaryItem* aFrom) {
  // Answers with the child whose family covers aType. True means this table is the one
  // responsible, not that the child exists: asking for a blob descriptor class on a table without
  // one gives true and a nullptr aDescriptor. The child may also be of another class within the
  // family, as its actual type is not compared.
  if (aType != nullptr) {
    auto answer = [&](TzvClassRef aClass, TzvDictionaryItem* aChild) {
      if (!aType->InheritsFrom(aClass)) return false;
      aDescriptor = aChild;
      return true;
    };
    if (answer(&TzvTablesDescriptor::zvClassInfo, tdTablesDescriptor) ||
        answer(&TzvCustomDescsDescriptor::zvClassInfo, tdCustomDescsDescriptor) ||
        answer(&TzvFieldsDescriptor::zvClassInfo, tdFieldsDescriptor) ||
        answer(&TzvMainIndicesDescriptor::zvClassInfo, tdIndicesDescriptor) ||
        answer(&TzvInternalIndicesDescriptor::zvClassInfo, tdInternalIndicesDescriptor) ||
        answer(&TzvBaseBlobDescriptor::zvClassInfo, tdBlobDescriptor) ||
        answer(&TzvBaseRecordDescriptor::zvClassInfo, tdRecordDescriptor) ||
        answer(&TzvBaseAutoIncDescriptor::zvClassInfo, tdAutoIncDescriptor))
      return true;
  }
  // Types outside these families, and a nullptr type, are left to the base class.
  return TzvLocalizedDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

// ---- check, equality -----------------------------------------------------------------------------------------------

void TzvBaseTableDescriptor::CheckValid(bool aForBuild) {
  // Checks the table's own needs first and then its children, stopping at the first error raised.
  // A record descriptor is mandatory, while absent optional children are simply skipped.
  TzvLocalizedDictionaryItem::CheckValid(aForBuild);
  if (tdFieldsDescriptor == nullptr)
    throw EzvBaseTableDescriptorException(zvrcInvalidRecordStructure,
                                          u"FieldsDescriptor requires a minimum of one field");
  if (tdRecordDescriptor == nullptr)
    throw EzvBaseTableDescriptorException(zvrcInvalidDescriptor, u"A record descriptor is required");
  // A table without fields is a valid description (a new dictionary is one) but cannot be built.
  if (aForBuild || tdFieldsDescriptor->FieldCount() > 0) tdFieldsDescriptor->CheckValid(aForBuild);
  tdRecordDescriptor->CheckValid(aForBuild);
  if (tdBlobDescriptor != nullptr) tdBlobDescriptor->CheckValid(aForBuild);
  if (tdIndicesDescriptor != nullptr) tdIndicesDescriptor->CheckValid(aForBuild);
  if (tdInternalIndicesDescriptor != nullptr) tdInternalIndicesDescriptor->CheckValid(aForBuild);
  if (tdAutoIncDescriptor != nullptr) tdAutoIncDescriptor->CheckValid(aForBuild);
  tdCustomDescsDescriptor->CheckValid(aForBuild);
  tdTablesDescriptor->CheckValid(aForBuild);
}

// Compares state, locale and children pair by pair, stopping at the first difference. The cast
// below relies on the base comparison having turned away items of another class. Constraint names
// are not compared as a list of their own.
bool TzvBaseTableDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvLocalizedDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvBaseTableDescriptor*>(aItem);
  return tdCachingState == other->tdCachingState && CheckEqual(LocaleDescriptor(), other->LocaleDescriptor()) &&
         CheckEqual(tdFieldsDescriptor, other->tdFieldsDescriptor) &&
         CheckEqual(tdRecordDescriptor, other->tdRecordDescriptor) &&
         CheckEqual(tdBlobDescriptor, other->tdBlobDescriptor) &&
         CheckEqual(tdAutoIncDescriptor, other->tdAutoIncDescriptor) &&
         CheckEqual(tdIndicesDescriptor, other->tdIndicesDescriptor) &&
         CheckEqual(tdInternalIndicesDescriptor, other->tdInternalIndicesDescriptor) &&
         CheckEqual(tdCustomDescsDescriptor, other->tdCustomDescsDescriptor) &&
         CheckEqual(tdTablesDescriptor, other->tdTablesDescriptor);
}

// ---- stream --------------------------------------------------------------------------------------------------------

void TzvBaseTableDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // The state travels as a custom string, so it must be set before the base class writes its part.
  // LoadFromReader picks it up from there.
  CustomStrings().SetValues(cCachingState, zvTableCachingStateName(tdCachingState));
  TzvLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  if (aClientVersion < zvcDictItemVersion3ClientVersion)
    throw EzvBaseTableDescriptorException(zvrcIncompatibleServerVersion);
  // Version 2 differs from 1 by the internal indices section alone. It is used only if there is
  // such an index and the client understands it, so other tables stay readable for older clients.
  const bool hasInternal = tdInternalIndicesDescriptor != nullptr && tdInternalIndicesDescriptor->IndexCount() > 0;
  const int32_t version = hasInternal && aClientVersion >= zvcInternalIndicesClientVersion ? 2 : 1;
  // Notes that this client gets a reduced description. Version 1 chosen for lack of internal
  // indices loses none and does not set the flag.
  if (hasInternal && version == 1) zvDictInfoStripped = true;
  aWriter.WriteInteger(version);
  aWriter.WriteIdent(u"LocaleDescriptor");
  SaveLocaleToWriter(aWriter, aClientVersion);
  // The order is fixed by LoadFromReader. Fields stand before the indices, whose keys refer to
  // fields by number.
  WriteChild(aWriter, u"RecordDescriptor", tdRecordDescriptor, aClientVersion);
  WriteChild(aWriter, u"BlobDescriptor", tdBlobDescriptor, aClientVersion);
  WriteChild(aWriter, u"FieldsDescriptor", tdFieldsDescriptor, aClientVersion);
  WriteChild(aWriter, u"IndicesDescriptor", tdIndicesDescriptor, aClientVersion);
  if (version == 2) WriteChild(aWriter, u"InternalIndicesDescriptor", tdInternalIndicesDescriptor, aClientVersion);
  WriteChild(aWriter, u"AutoIncDescriptor", tdAutoIncDescriptor, aClientVersion);
  WriteChild(aWriter, u"CustomDescsDescriptor", tdCustomDescsDescriptor, aClientVersion);
  WriteChild(aWriter, u"TablesDescriptor", tdTablesDescriptor, aClientVersion);
}

// Mirror of SaveToWriter. Optional children are removed and made anew in the class the stream
// names, while fields, custom descriptors and nested tables are loaded into the existing objects.
void TzvBaseTableDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvLocalizedDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) Incompatible();

  RemoveLocaleDescriptor();
  ExpectIdent(aReader, u"LocaleDescriptor");
  LoadLocaleFromReader(aReader);

  ExpectIdent(aReader, u"RecordDescriptor");
  // Removed before the flag is read, so a stream without a record descriptor leaves none behind
  // from the earlier content.
  RemoveRecordDescriptor();
  if (aReader.ReadBoolean()) {
    AddRecordDescriptor(ReadClass(aReader, &TzvBaseRecordDescriptor::zvClassInfo, u"RecordDescriptor"));
    tdRecordDescriptor->LoadFromReader(aReader);
  }
  ExpectIdent(aReader, u"BlobDescriptor");
  RemoveBlobDescriptor();
  if (aReader.ReadBoolean()) {
    AddBlobDescriptor(ReadClass(aReader, &TzvBaseBlobDescriptor::zvClassInfo, u"BlobDescriptor"));
    tdBlobDescriptor->LoadFromReader(aReader);
  }
  ReadFixedChild(aReader, u"FieldsDescriptor", tdFieldsDescriptor, &TzvFieldsDescriptor::zvClassInfo);

  ExpectIdent(aReader, u"IndicesDescriptor");
  RemoveIndicesDescriptor();
  if (aReader.ReadBoolean()) {
    AddIndicesDescriptor(ReadClass(aReader, &TzvMainIndicesDescriptor::zvClassInfo, u"IndicesDescriptor"));
    tdIndicesDescriptor->LoadFromReader(aReader);
  }
  // A version 1 stream has no such identifier, so expecting it there would fail at the
  // auto-increment section.
  if (version == 2) {
    ExpectIdent(aReader, u"InternalIndicesDescriptor");
    RemoveInternalIndicesDescriptor();
    if (aReader.ReadBoolean()) {
      AddInternalIndicesDescriptor(
          ReadClass(aReader, &TzvInternalIndicesDescriptor::zvClassInfo, u"InternalIndicesDescriptor"));
      tdInternalIndicesDescriptor->LoadFromReader(aReader);
    }
  }
  ExpectIdent(aReader, u"AutoIncDescriptor");
  RemoveAutoIncDescriptor();
  if (aReader.ReadBoolean()) {
    AddAutoIncDescriptor(ReadClass(aReader, &TzvBaseAutoIncDescriptor::zvClassInfo, u"AutoIncDescriptor"));
    tdAutoIncDescriptor->LoadFromReader(aReader);
  }
  ReadFixedChild(aReader, u"CustomDescsDescriptor", tdCustomDescsDescriptor, &TzvCustomDescsDescriptor::zvClassInfo);
  ReadFixedChild(aReader, u"TablesDescriptor", tdTablesDescriptor, &TzvTablesDescriptor::zvClassInfo);

  // Reset first, because a missing or unknown name leaves the value as it is. The state is taken
  // from the stream without running IsCacheable.
  tdCachingState = TzvTableCachingState::tcsNone;
  if (HasCustomStrings()) {
    const TzvString state = CustomStrings().Values(cCachingState);
    if (!state.empty()) zvTableCachingStateFromName(state, tdCachingState);
  }
}

// ---- TzvNestedTableDescriptor --------------------------------------------------------------------------------------

TzvNestedTableDescriptor::TzvNestedTableDescriptor(TzvPersistent* aParent, const TzvString& aName)
    : TzvBaseTableDescriptor(aParent) {
  // Repeats the check made by AddTable, since the class factory can also reach this constructor
  // directly. If it raises, the base part already built is torn down by its own destructor.
  if (zvCheckValidIdent(aName, zvrcInvalidTableName, false, false) != 0)
    throw EzvNestedTableDescriptorException(zvrcInvalidTableName);
  ntdName = aName;
  // One level deeper than the enclosing table. AddTable compares the level of the enclosing table
  // with zvcMaxTableNestingDepth before it creates another.
  if (TzvBaseTableDescriptor* parent = ParentTable()) tdNestingLevel = parent->tdNestingLevel + 1;
}

// Path from the outermost table down, in the separator GetChild uses. Under a table whose full
// name is empty, Outer holding Inner gives ":Outer:Inner". A nested table without an enclosing
// table answers its bare name.
TzvString TzvNestedTableDescriptor::btdFullName() const {
  if (TzvBaseTableDescriptor* parent = ParentTable()) return parent->btdFullName() + u":" + ntdName;
  return ntdName;
}

// The name is compared here because the base comparison does not look at ntdName.
bool TzvNestedTableDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseTableDescriptor::IsEqual(aItem) &&
         SameText(ntdName, static_cast<const TzvNestedTableDescriptor*>(aItem)->ntdName);
}

// ---- TzvTablesDescriptor -------------------------------------------------------------------------------------------

TzvTablesDescriptor::TzvTablesDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

TzvTablesDescriptor::~TzvTablesDescriptor() {
  FreeTables();
}

// The list is moved to a local and the names are cleared before anything is destroyed, so code
// reached from a dying table finds this container empty. Tables go in reverse order of creation.
void TzvTablesDescriptor::FreeTables() noexcept {
  std::vector<TzvNestedTableDescriptor*> tables;
  tables.swap(tdsTables);
  tdsNames.Clear();
  for (auto it = tables.rbegin(); it != tables.rend(); ++it)
    (*it)->Destroy();
}

// All checks come before the table is made, so a refused name, depth or class leaves the container
// unchanged. tdsTables keeps the order and the ownership, tdsNames serves the duplicate test, and
// both must change together.
TzvNestedTableDescriptor* TzvTablesDescriptor::AddTable(const TzvString& aName, TzvClassRef aClass) {
  CheckReadOnly();
  if (zvCheckValidIdent(aName, zvrcInvalidTableName, false, false) != 0)
    throw EzvTablesDescriptorException(zvrcInvalidTableName);
  if (tdsNames.Contains(aName))
    throw EzvTablesDescriptorException(zvrcNameNotUnique, u"Duplicated table name: %s", {aName});
  // Refused before anything is made: a stream of nested tables must not build a tree deeper than the walks allow.
  auto* owner = dynamic_cast<TzvBaseTableDescriptor*>(ParentItem());
  if (owner != nullptr && owner->NestingLevel() >= zvcMaxTableNestingDepth)
    throw EzvTablesDescriptorException(zvrcIncompatibleStream, u"Tables may not be nested more than %d levels deep",
                                       {zvcMaxTableNestingDepth});
  TzvClassRef cls = aClass != nullptr ? aClass : &TzvNestedTableDescriptor::zvClassInfo;
  if (!cls->InheritsFrom(&TzvNestedTableDescriptor::zvClassInfo))
    ClassNotSupported(u"TablesDescriptor", cls->ClassName());
  // Needs the nested table's own class info type, which has a factory taking a name. The family
  // check above stands behind this cast.
  TzvNestedTableDescriptor* table = static_cast<const TzvNestedTableClassInfo*>(cls)->CreateTable(this, aName);
  tdsTables.reserve(tdsTables.size() + 1);
  tdsTables.push_back(table);
  tdsNames.Add(aName);
  return table;
}

// Later tables move down by one, so indices kept by a caller go stale. A number out of range is
// ignored.
void TzvTablesDescriptor::RemoveTable(int32_t aIndex) {
  CheckReadOnly();
  if (aIndex < 0 || aIndex >= TableCount()) return;
  TzvNestedTableDescriptor* table = tdsTables[static_cast<size_t>(aIndex)];
  // Taken out of both lists before it is destroyed, so it can no longer be found while its
  // destructor runs. Its name has to be read before that point.
  tdsTables.erase(tdsTables.begin() + aIndex);
  tdsNames.Remove(table->Name());
  table->Destroy();
}

// An unknown name gives index -1, which the other overload ignores, so removing a missing table is
// no error.
void TzvTablesDescriptor::RemoveTable(const TzvString& aName) {
  CheckReadOnly();
  RemoveTable(GetTableIndexFromName(aName));
}

// Equal names return before any lookup, so no error comes up even if no such table exists.
// Otherwise all checks, including the lookup that raises for an unknown old name, run before the
// first change.
void TzvTablesDescriptor::RenameTable(const TzvString& aOldName, const TzvString& aNewName) {
  CheckReadOnly();
  if (aOldName == aNewName) return;
  if (zvCheckValidIdent(aNewName, zvrcInvalidTableName, false, false) != 0)
    throw EzvTablesDescriptorException(zvrcInvalidTableName);
  if (tdsNames.Contains(aNewName))
    throw EzvTablesDescriptorException(zvrcNameNotUnique, u"Duplicated table name: %s", {aNewName});
  TzvNestedTableDescriptor* table = GetTableDescriptorFromName(aOldName);
  // Removes the stored spelling and not aOldName, since the lookup matched by text comparison and
  // not by exact equality.
  tdsNames.Remove(table->ntdName);
  table->ntdName = aNewName;
  tdsNames.Add(aNewName);
}

// Raising counterpart of GetTableIndexFromName, for callers that need the table to exist. Its
// result is not null.
TzvNestedTableDescriptor* TzvTablesDescriptor::GetTableDescriptorFromName(const TzvString& aName) const {
  const int32_t index = GetTableIndexFromName(aName);
  if (index < 0) throw EzvTablesDescriptorException(zvrcTableNotFound);
  return tdsTables[static_cast<size_t>(index)];
}

int32_t TzvTablesDescriptor::GetTableIndexFromName(const TzvString& aName) const {
  for (int32_t i = 0; i < TableCount(); ++i)
    if (SameText(tdsTables[static_cast<size_t>(i)]->Name(), aName)) return i;
  return -1;
}

// The objects put beside the names are still owned by this container and become invalid when a
// table is removed.
void TzvTablesDescriptor::GetTables(TzvStringList& aStrings) const {
  aStrings.Clear();
  for (TzvNestedTableDescriptor* table : tdsTables)
    aStrings.AddObject(table->Name(), table);
}

// The base class clears first, while the tables still exist, and they are destroyed afterwards.
void TzvTablesDescriptor::Clear(bool aNotify) {
  TzvDictionaryItem::Clear(aNotify);
  FreeTables();
}

void TzvTablesDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  // Collects the names afresh from the tables and does not trust tdsNames, so a duplicate is found
  // even if the two lists had drifted apart.
  TzvNameSet names;
  names.Reserve(tdsTables.size());
  for (int32_t i = 0; i < TableCount(); ++i) {
    if (!names.Add(tdsTables[static_cast<size_t>(i)]->Name()))
        throw EzvTablesDescriptorException(zvrcNameNotUnique, u"Duplicated table descriptor name: %s",
                                           {tdsTables[static_cast<size_t>(i)]->Name()});
    tdsTables[static_cast<size_t>(i)]->CheckValid(aForBuild);
  }
}

// Order counts: the same tables in another sequence are unequal. The count is compared first so
// the loop cannot run past the shorter list.
bool TzvTablesDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvTablesDescriptor*>(aItem);
  if (TableCount() != other->TableCount()) return false;
  for (int32_t i = 0; i < TableCount(); ++i)
    if (!CheckEqual(TableDescriptor(i), other->TableDescriptor(i))) return false;
  return true;
}

// Own part: version 1, the count, then per table its class name, its name and its table part.
void TzvTablesDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(TableCount());
  for (TzvNestedTableDescriptor* table : tdsTables) {
    // Class and name come before the content because the reader needs both to create the table
    // that then loads the rest.
    aWriter.WriteString(table->ClassName());
    aWriter.WriteString(table->Name());
    table->SaveToWriter(aWriter, aClientVersion);
  }
}

// Replaces the present tables by those in the stream. They go through AddTable, so names,
// duplicates and read-only state are checked as for tables added by hand.
void TzvTablesDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) Incompatible();
  FreeTables();
  const int32_t count = aReader.ReadInteger();
  // A negative count would otherwise skip the loop and pass for an empty list, leaving the reader
  // out of step.
  if (count < 0) Incompatible();
  for (int32_t i = 0; i < count; ++i) {
    TzvClassRef cls = ReadClass(aReader, &TzvNestedTableDescriptor::zvClassInfo, u"TablesDescriptor");
    const TzvString name = aReader.ReadString();
    // AddTable refuses a table deeper than zvcMaxTableNestingDepth before it is created, so a stream of tables
    // inside tables ends in an incompatible-stream error long before the stack does.
    AddTable(name, cls)->LoadFromReader(aReader);
  }
}

// ---- TzvCustomDescsDescriptor --------------------------------------------------------------------------------------

TzvCustomDescsDescriptor::TzvCustomDescsDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

TzvCustomDescsDescriptor::~TzvCustomDescsDescriptor() {
  FreeCustoms();
}

// Same scheme as FreeTables: lists emptied first, then the descriptors destroyed last to first.
void TzvCustomDescsDescriptor::FreeCustoms() noexcept {
  std::vector<TzvBaseCustomDescriptor*> customs;
  customs.swap(cdsCustoms);
  cdsNames.Clear();
  for (auto it = customs.rbegin(); it != customs.rend(); ++it)
    (*it)->Destroy();
}

// Name checks come first, as in AddTable. The class is passed on unchanged, so its check and any
// default are up to CreateNamed.
TzvBaseCustomDescriptor* TzvCustomDescsDescriptor::AddCustom(const TzvString& aName, TzvClassRef aClass) {
  CheckReadOnly();
  if (zvCheckValidIdent(aName, zvrcInvalidName, false, false) != 0)
    throw EzvCustomDescsDescriptorException(zvrcInvalidName);
  if (cdsNames.Contains(aName))
    throw EzvCustomDescsDescriptorException(zvrcNameNotUnique, u"Duplicated custom descriptor name: %s", {aName});
  // Room is made before the descriptor exists, so push_back cannot fail for lack of memory and
  // leave it without an owner.
  cdsCustoms.reserve(cdsCustoms.size() + 1);
  TzvBaseCustomDescriptor* custom = TzvBaseCustomDescriptor::CreateNamed(aClass, this, aName);
  cdsCustoms.push_back(custom);
  cdsNames.Add(aName);
  return custom;
}

// Ignores numbers out of range and shifts the later descriptors down by one. The descriptor leaves
// both lists before it is destroyed.
void TzvCustomDescsDescriptor::RemoveCustom(int32_t aIndex) {
  CheckReadOnly();
  if (aIndex < 0 || aIndex >= CustomCount()) return;
  TzvBaseCustomDescriptor* custom = cdsCustoms[static_cast<size_t>(aIndex)];
  cdsCustoms.erase(cdsCustoms.begin() + aIndex);
  cdsNames.Remove(custom->Name());
  custom->Destroy();
}

void TzvCustomDescsDescriptor::RemoveCustom(const TzvString& aName) {
  CheckReadOnly();
  RemoveCustom(GetCustomDescriptorFromName(aName));
}

// Answers a position in the list and not a descriptor, with -1 for an unknown name. RemoveCustom
// by name passes that -1 on, where it is ignored.
int32_t TzvCustomDescsDescriptor::GetCustomDescriptorFromName(const TzvString& aName) const {
  for (int32_t i = 0; i < CustomCount(); ++i)
    if (SameText(cdsCustoms[static_cast<size_t>(i)]->Name(), aName)) return i;
  return -1;
}

// Descriptors still exist while the base class clears, and are destroyed after it.
void TzvCustomDescsDescriptor::Clear(bool aNotify) {
  TzvDictionaryItem::Clear(aNotify);
  FreeCustoms();
}

// Checks names against a set built on the spot, then lets the descriptor check itself. The first
// duplicate or invalid one raises and ends the run.
void TzvCustomDescsDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  TzvNameSet names;
  names.Reserve(cdsCustoms.size());
  for (int32_t i = 0; i < CustomCount(); ++i) {
    if (!names.Add(cdsCustoms[static_cast<size_t>(i)]->Name()))
        throw EzvCustomDescsDescriptorException(zvrcNameNotUnique, u"Duplicated custom descriptor name: %s",
                                                {cdsCustoms[static_cast<size_t>(i)]->Name()});
    cdsCustoms[static_cast<size_t>(i)]->CheckValid(aForBuild);
  }
}

// Compares by position, so two lists with the same descriptors in a different order are unequal.
bool TzvCustomDescsDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvCustomDescsDescriptor*>(aItem);
  if (CustomCount() != other->CustomCount()) return false;
  for (int32_t i = 0; i < CustomCount(); ++i)
    if (!CheckEqual(CustomDescriptor(i), other->CustomDescriptor(i))) return false;
  return true;
}

// Own part: version 1, the count, then per custom descriptor its class name, its name and its own part.
void TzvCustomDescsDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(CustomCount());
  for (TzvBaseCustomDescriptor* custom : cdsCustoms) {
    // Class and name lead, since AddCustom needs them before there is an object to load the
    // content into.
    aWriter.WriteString(custom->ClassName());
    aWriter.WriteString(custom->Name());
    custom->SaveToWriter(aWriter, aClientVersion);
  }
}

void TzvCustomDescsDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) Incompatible();
  // Existing descriptors go only after the version has been accepted, so a stream of another
  // version leaves them in place.
  FreeCustoms();
  const int32_t count = aReader.ReadInteger();
  if (count < 0) Incompatible();
  for (int32_t i = 0; i < count; ++i) {
    TzvClassRef cls = ReadClass(aReader, &TzvBaseCustomDescriptor::zvClassInfo, u"CustomDescriptor");
    const TzvString name = aReader.ReadString();
    // AddCustom repeats the name and duplicate checks, so a stream with the same name twice raises
    // at the second one.
    AddCustom(name, cls)->LoadFromReader(aReader);
  }
}
