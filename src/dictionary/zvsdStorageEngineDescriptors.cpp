/*
 * Describes the storage engines of a table (block heap, heap, record, record compression, BLOB,
 * auto-increment, stream and custom) as dictionary items that can be validated, compared and
 * streamed. Children are owned by their parent descriptor: the Add methods create them, CheckValid
 * supplies a missing heap or block heap, and the destructors free them. In a stream, a class
 * writes its base part first, then its own version number and fields, and loading must follow the
 * same order. Descriptors that live in a numbered file register for file changes and renumber
 * themselves as the files move.
 */
#include "zvsdStorageEngineDescriptors.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvllStringList.h"
#include "zvsdFileDescriptor.h"

// The registries start as constant null pointers, so they hold a defined value before dynamic
// initialisers run. Their addresses go into the class infos of the eight family base classes
// below.
TzvClassRegistry* gBaseBlockHeapDescriptorRegistry = nullptr;
TzvClassRegistry* gBaseHeapDescriptorRegistry = nullptr;
TzvClassRegistry* gBaseRecordDescriptorRegistry = nullptr;
TzvClassRegistry* gBaseRecordCompressionDescriptorRegistry = nullptr;
TzvClassRegistry* gBaseBlobDescriptorRegistry = nullptr;
TzvClassRegistry* gBaseAutoIncDescriptorRegistry = nullptr;
TzvClassRegistry* gBaseStreamDescriptorRegistry = nullptr;
TzvClassRegistry* gBaseCustomDescriptorRegistry = nullptr;

namespace {

// Creates a descriptor from its parent alone, so C needs a constructor whose other parameters have
// defaults. An owner that is not a TzvPersistent becomes a null parent.
template <class C> TzvObject* EngineDescriptorFactory(TzvObject* aOwner) {
  return new C(dynamic_cast<TzvPersistent*>(aOwner));
}

// Key of the custom string that holds the compression type as decimal text.
const TzvString cCompressType = u"CompressType";

bool SameEngine(const TzvString& a, const TzvString& b) noexcept {
  return zvCompareTextOrdinal(a, b) == 0;
}

// Picks the version of a part for the client that will read it. A heap record passes 3, so a new
// client gets version 3 and an older one gets version 1; version 2 is still accepted on loading
// but no longer written.
int32_t NewOrOld(int32_t aClientVersion, int32_t aNew) noexcept {
  return aClientVersion < zvcStorageDescriptorNewClientVersion ? 1 : aNew;
}

// Reads a part's version and refuses one outside aLow to aHigh before the fields behind it are
// read, since their layout would be unknown. E lets the calling class report its own exception
// type.
template <class E> int32_t StorageReadVersion(TzvReader& aReader, int32_t aLow, int32_t aHigh) {
  const int32_t version = aReader.ReadInteger();
  if (version < aLow || version > aHigh) throw E(zvrcIncompatibleStream);
  return version;
}

// A child of class aClass (default Base) below aParent; a class outside Base's family is refused with 15499.
template <class Base, class E>
Base* StorageNewChild(TzvDictionaryItem* aParent, TzvClassRef aClass, std::u16string_view aFamilyWord) {
  if (aClass == nullptr) return new Base(aParent);
  Base* child = nullptr;
  // The family is tested before the instance is made, so a class from another family is refused
  // without running its constructor.
  if (aClass->InheritsFrom(&Base::zvClassInfo)) {
    TzvObject* created = aClass->CreateInstance(aParent);
    child = dynamic_cast<Base*>(created);
    // An object that was created but is not a Base is destroyed here, as nobody else holds it.
    if (child == nullptr && created != nullptr) created->Destroy();
  }
  // Reached by a foreign class as well as by a creation that gave no usable object; both end in
  // the same error.
  if (child == nullptr)
    throw E(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s", {aFamilyWord, aClass->Name()});
  return child;
}

// A child written as its class name and its own part.
template <class Base, class E>
Base* ReadChild(TzvDictionaryItem* aParent, TzvReader& aReader, std::u16string_view aFamilyWord) {
  // The caller has already read the presence flag, so the stream stands at the class name. An
  // unknown name is refused at once, because without the class there is no way to read or skip its
  // part.
  const TzvString className = aReader.ReadString();
  TzvClassRef cls = TzvBaseRegisterableDescriptor::FindDescriptorClass(&Base::zvClassInfo, className);
  if (cls == nullptr)
    throw E(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s", {aFamilyWord, className});
  Base* child = StorageNewChild<Base, E>(aParent, cls, aFamilyWord);
  try {
    child->LoadFromReader(aReader);
  } catch (...) {
    // The parent's field is assigned only after this function returns, so a child that fails to
    // load has to be freed here.
    child->Free();
    throw;
  }
  return child;
}

// Writes a presence flag, then the class name and the child's own part. The loaders read the flag
// themselves and call ReadChild for the remainder, so a null child takes up just the flag.
void StorageWriteChild(TzvWriter& aWriter, TzvDictionaryItem* aChild, int32_t aClientVersion) {
  aWriter.WriteBoolean(aChild != nullptr);
  if (aChild == nullptr) return;
  aWriter.WriteString(aChild->ClassName());
  aChild->SaveToWriter(aWriter, aClientVersion);
}

// Finds the files descriptor related to the item, or gives null when there is none, for instance
// while the item is not yet part of a table.
TzvFilesDescriptor* StorageRelatedFiles(TzvDictionaryItem* aItem) {
  TzvDictionaryItem* found = nullptr;
  if (!aItem->FindRelatedDescriptorOfType(&TzvFilesDescriptor::zvClassInfo, found)) return nullptr;
  return dynamic_cast<TzvFilesDescriptor*>(found);
}

template <class E> void CheckFileNumber(TzvDictionaryItem* aItem, int32_t aNumber) {
  TzvFilesDescriptor* files = StorageRelatedFiles(aItem);
  // With two files, 0 and 1 pass while -1 and 2 are refused. Without a files descriptor there is
  // nothing to compare with and the number is accepted, which is why the CheckValid methods test
  // it again.
  if (files != nullptr && (aNumber < 0 || aNumber >= files->FileCount()))
    throw E(zvrcInvalidDescriptorNumber, u"Invalid file number: %d", {aNumber});
}

// Keeps aNumber on the same file while the table's files are inserted, moved or removed; the removal of the file
// itself is refused before it happens.
template <class E>
void FollowFile(bool aBefore, int32_t aOld, int32_t aNew, int32_t& aNumber, std::u16string_view aEngineWord) {
  // A negative aNew stands for a removal and a negative aOld for an insertion. The call before the
  // change can only veto the removal of the referenced file; it leaves the number as it is, since
  // the change may still be refused elsewhere.
  if (aBefore) {
    if (aOld >= 0 && aNew < 0 && aOld == aNumber)
      throw E(zvrcObjectInUse,
              TzvString(u"Cannot remove file %d because it is still referenced by ") + TzvString(aEngineWord),
              {aNumber});
    return;
  }
  // After the change: if this file moved, its new position is taken over. For number 2, removing
  // file 0 gives 1, and moving file 0 to 3 also gives 1, because a file in front of it went away.
  // Inserting at 2 or moving file 4 to 1 gives 3, because a file now sits in front of it. Changes
  // wholly before or wholly behind the number leave it alone.
  if (aOld == aNumber)
    aNumber = aNew;
  else if (aOld >= 0 && aOld < aNumber && (aNew < 0 || aNew >= aNumber))
    --aNumber;
  else if ((aOld < 0 || aOld > aNumber) && aNew >= 0 && aNew <= aNumber)
    ++aNumber;
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseBlockHeapDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseBlockHeapDescriptor", &TzvDictionaryItem::zvClassInfo,
                     &EngineDescriptorFactory<TzvBaseBlockHeapDescriptor>, &gBaseBlockHeapDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseHeapDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseHeapDescriptor", &TzvDictionaryItem::zvClassInfo, &EngineDescriptorFactory<TzvBaseHeapDescriptor>,
                     &gBaseHeapDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseRecordCompressionDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseRecordCompressionDescriptor", &TzvDictionaryItem::zvClassInfo,
                     &EngineDescriptorFactory<TzvBaseRecordCompressionDescriptor>, &gBaseRecordCompressionDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseRecordDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseRecordDescriptor", &TzvDictionaryItem::zvClassInfo, &EngineDescriptorFactory<TzvBaseRecordDescriptor>,
                     &gBaseRecordDescriptorRegistry));
// A derived descriptor names its family's base as parent class info; the InheritsFrom test in
// StorageNewChild depends on that link. It passes no registry, unlike the family bases.
ZV_DEFINE_CLASSINFO(TzvHeapRecordDescriptor, TzvRegisterableClassInfo,
                    (u"TzvHeapRecordDescriptor", &TzvBaseRecordDescriptor::zvClassInfo,
                     &EngineDescriptorFactory<TzvHeapRecordDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseBlobDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseBlobDescriptor", &TzvDictionaryItem::zvClassInfo, &EngineDescriptorFactory<TzvBaseBlobDescriptor>,
                     &gBaseBlobDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvHeapBlobDescriptor, TzvRegisterableClassInfo,
                    (u"TzvHeapBlobDescriptor", &TzvBaseBlobDescriptor::zvClassInfo, &EngineDescriptorFactory<TzvHeapBlobDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseAutoIncDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseAutoIncDescriptor", &TzvDictionaryItem::zvClassInfo, &EngineDescriptorFactory<TzvBaseAutoIncDescriptor>,
                     &gBaseAutoIncDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvAdvAutoIncDescriptor, TzvRegisterableClassInfo,
                    (u"TzvAdvAutoIncDescriptor", &TzvBaseAutoIncDescriptor::zvClassInfo,
                     &EngineDescriptorFactory<TzvAdvAutoIncDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseStreamDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseStreamDescriptor", &TzvDictionaryItem::zvClassInfo, &EngineDescriptorFactory<TzvBaseStreamDescriptor>,
                     &gBaseStreamDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseCustomDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseCustomDescriptor", &TzvDictionaryItem::zvClassInfo, &EngineDescriptorFactory<TzvBaseCustomDescriptor>,
                     &gBaseCustomDescriptorRegistry));

// ---- block heap ----------------------------------------------------------------------------------------------------

TzvBaseBlockHeapDescriptor::TzvBaseBlockHeapDescriptor(TzvPersistent* aParent)
    : TzvDictionaryItem(aParent), bbhdBlockHeapEngine(zvcDefaultStorageEngine) {}

bool TzvBaseBlockHeapDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  // An item of another class gives null in this cast and so counts as unequal, not as an error.
  const auto* other = dynamic_cast<const TzvBaseBlockHeapDescriptor*>(aItem);
  return other != nullptr && SameEngine(bbhdBlockHeapEngine, other->bbhdBlockHeapEngine);
}

void TzvBaseBlockHeapDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // The part's version is 1 for old and new clients alike, as its layout has a single form.
  // LoadFromReader accepts just that version.
  aWriter.WriteInteger(1);
  aWriter.WriteString(bbhdBlockHeapEngine);
}

void TzvBaseBlockHeapDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  StorageReadVersion<EzvBaseBlockHeapDescriptorException>(aReader, 1, 1);
  bbhdBlockHeapEngine = aReader.ReadString();
}

// ---- heap ----------------------------------------------------------------------------------------------------------

TzvBaseHeapDescriptor::TzvBaseHeapDescriptor(TzvPersistent* aParent)
    : TzvDictionaryItem(aParent), bhdHeapEngine(zvcDefaultStorageEngine) {}

TzvBaseHeapDescriptor::~TzvBaseHeapDescriptor() {
  zvFreeAndNil(bhdBlockHeapDescriptor);
}

// Replaces the block heap descriptor; a null class gives the base class. The returned pointer
// stays owned by this descriptor and is invalid after the next Add or Remove.
TzvBaseBlockHeapDescriptor* TzvBaseHeapDescriptor::AddBlockHeapDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  // The old child goes first and the field is null from then on. If the class is refused below,
  // the heap is left without a block heap descriptor, not with a dangling pointer.
  zvFreeAndNil(bhdBlockHeapDescriptor);
  bhdBlockHeapDescriptor =
      StorageNewChild<TzvBaseBlockHeapDescriptor, EzvBaseHeapDescriptorException>(this, aClass, u"BlockHeapDescriptor");
  return bhdBlockHeapDescriptor;
}

void TzvBaseHeapDescriptor::RemoveBlockHeapDescriptor() {
  CheckReadOnly();
  zvFreeAndNil(bhdBlockHeapDescriptor);
}

void TzvBaseHeapDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  // Validation can change the descriptor: a missing block heap is filled in with the default one.
  // This goes through AddBlockHeapDescriptor and therefore through its read-only check.
  if (bhdBlockHeapDescriptor == nullptr) AddBlockHeapDescriptor();
  bhdBlockHeapDescriptor->CheckValid(aForBuild);
}

bool TzvBaseHeapDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvBaseHeapDescriptor*>(aItem);
  return other != nullptr && SameEngine(bhdHeapEngine, other->bhdHeapEngine) &&
         CheckEqual(bhdBlockHeapDescriptor, other->bhdBlockHeapDescriptor);
}

void TzvBaseHeapDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Both versions have the same layout here. The number only tells the reader what a missing block
  // heap means: the default one in version 1, none in version 2.
  aWriter.WriteInteger(NewOrOld(aClientVersion, 2));
  aWriter.WriteString(bhdHeapEngine);
  StorageWriteChild(aWriter, bhdBlockHeapDescriptor, aClientVersion);
}

void TzvBaseHeapDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  const int32_t version = StorageReadVersion<EzvBaseHeapDescriptorException>(aReader, 1, 2);
  bhdHeapEngine = aReader.ReadString();
  // Freed before reading, so loading into a used descriptor doesn't leak the old child, and a
  // failing ReadChild leaves the field null.
  zvFreeAndNil(bhdBlockHeapDescriptor);
  if (aReader.ReadBoolean())
    bhdBlockHeapDescriptor =
        ReadChild<TzvBaseBlockHeapDescriptor, EzvBaseHeapDescriptorException>(this, aReader, u"BlockHeapDescriptor");
  else if (version == 1)
    // Old parts always meant the default block heap.
    bhdBlockHeapDescriptor = new TzvBaseBlockHeapDescriptor(this);
}

// ---- record compression --------------------------------------------------------------------------------------------

TzvBaseRecordCompressionDescriptor::TzvBaseRecordCompressionDescriptor(TzvPersistent* aParent)
    : TzvDictionaryItem(aParent), brcdRecordCompressionEngine(zvcDefaultRecordCompressionEngine) {}

void TzvBaseRecordCompressionDescriptor::SetRecordCompressionEngine(const TzvString& aValue) {
  CheckReadOnly();
  brcdRecordCompressionEngine = aValue;
}

// Parses the type from the custom strings; a missing or empty text means 0. There is no field for
// it, so the part written and the engine comparison in this class don't mention it.
uint8_t TzvBaseRecordCompressionDescriptor::CompressType() {
  if (!HasCustomStrings()) return 0;
  const TzvString value = CustomStrings().Values(cCompressType);
  if (value.empty()) return 0;
  uint32_t result = 0;
  for (char16_t c : value) {
    // Only the digits 0 to 9 pass, so signs, spaces and hexadecimal forms are refused.
    if (c < u'0' || c > u'9') throw EConvertError(zvFormat(u"'%s' is not a valid integer value", {value}));
    result = result * 10 + static_cast<uint32_t>(c - u'0');
    // Tested after each digit: "256" runs through 2 and 25 and fails at 256. As the value is at
    // most 255 before the next digit, it can't exceed 2559, and a long text can't overflow the
    // 32-bit result.
    if (result > 255) throw ERangeError(u"Range check error");
  }
  return static_cast<uint8_t>(result);
}

void TzvBaseRecordCompressionDescriptor::SetCompressType(uint8_t aValue) {
  // Zero is stored as an empty text, not as "0", and CompressType turns that back into 0. With no
  // custom strings there is nothing to clear.
  if (aValue == 0) {
    if (HasCustomStrings()) CustomStrings().SetValues(cCompressType, TzvString());
    return;
  }
  CustomStrings().SetValues(cCompressType, zvIntToDecStr(static_cast<unsigned>(aValue)));
}

bool TzvBaseRecordCompressionDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvBaseRecordCompressionDescriptor*>(aItem);
  return other != nullptr && SameEngine(brcdRecordCompressionEngine, other->brcdRecordCompressionEngine);
}

void TzvBaseRecordCompressionDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(brcdRecordCompressionEngine);
}

void TzvBaseRecordCompressionDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  StorageReadVersion<EzvBaseRecordCompressionDescriptorException>(aReader, 1, 1);
  brcdRecordCompressionEngine = aReader.ReadString();
}

// ---- record --------------------------------------------------------------------------------------------------------

TzvBaseRecordDescriptor::TzvBaseRecordDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection)
    : TzvDictionaryItem(aParent), brdRecordEngine(zvcDefaultStorageEngine), brdHeaderSection(aHeaderSection) {
  // From here on the descriptor is told about file changes, which keep brdFileNumber on its file.
  // The destructor has to undo this registration.
  RegisterFileChangeNotify();
}

TzvBaseRecordDescriptor::~TzvBaseRecordDescriptor() {
  // Ends the notifications before the object is gone, so that a later file change doesn't call
  // into freed memory.
  UnregisterFileChangeNotify();
}

void TzvBaseRecordDescriptor::SetFileNumber(int32_t aValue) {
  // Checked before the assignment, so a refused number leaves the old one in place.
  CheckFileNumber<EzvBaseRecordDescriptorException>(this, aValue);
  brdFileNumber = aValue;
}

void TzvBaseRecordDescriptor::SetRecordEngine(const TzvString& aValue) {
  CheckReadOnly();
  brdRecordEngine = aValue;
}

// Called before and after a file change. The first call may throw to stop the removal of the file
// in use, the second adjusts the number.
void TzvBaseRecordDescriptor::FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) {
  FollowFile<EzvBaseRecordDescriptorException>(aBefore, aOldFile, aNewFile, brdFileNumber, u"a record engine");
}

void TzvBaseRecordDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  // Catches numbers that were loaded without a check or were set while no files descriptor could
  // be found.
  CheckFileNumber<EzvBaseRecordDescriptorException>(this, brdFileNumber);
}

bool TzvBaseRecordDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvBaseRecordDescriptor*>(aItem);
  return other != nullptr && brdFileNumber == other->brdFileNumber &&
         SameEngine(brdRecordEngine, other->brdRecordEngine);
}

void TzvBaseRecordDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // The file number exists from version 2 on. An old client gets version 1 without it, and a
  // version 1 part loads as file 0.
  const int32_t version = NewOrOld(aClientVersion, 2);
  aWriter.WriteInteger(version);
  aWriter.WriteString(brdRecordEngine);
  if (version >= 2) aWriter.WriteInteger(brdFileNumber);
}

void TzvBaseRecordDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  // The version decides whether a file number follows the engine name; reading one from a version
  // 1 part would consume data that belongs to the next part.
  const int32_t version = StorageReadVersion<EzvBaseRecordDescriptorException>(aReader, 1, 2);
  brdRecordEngine = aReader.ReadString();
  // Stored without the range check; CheckValid applies it.
  brdFileNumber = version >= 2 ? aReader.ReadInteger() : 0;
}

// ---- heap record ---------------------------------------------------------------------------------------------------

TzvHeapRecordDescriptor::TzvHeapRecordDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection)
    : TzvBaseRecordDescriptor(aParent, aHeaderSection) {}

TzvHeapRecordDescriptor::~TzvHeapRecordDescriptor() {
  // Both children are owned here, and either may be null.
  zvFreeAndNil(hrdRecordCompressionDescriptor);
  zvFreeAndNil(hrdHeapDescriptor);
}

TzvBaseHeapDescriptor* TzvHeapRecordDescriptor::AddHeapDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  // As in the heap, a refused class leaves the record without a heap descriptor until one is added
  // or CheckValid supplies the default.
  zvFreeAndNil(hrdHeapDescriptor);
  hrdHeapDescriptor =
      StorageNewChild<TzvBaseHeapDescriptor, EzvHeapRecordDescriptorException>(this, aClass, u"HeapDescriptor");
  return hrdHeapDescriptor;
}

void TzvHeapRecordDescriptor::RemoveHeapDescriptor() {
  CheckReadOnly();
  zvFreeAndNil(hrdHeapDescriptor);
}

// Compression is optional: it is present only after this call or after loading a part that has it,
// and CheckValid doesn't add it.
TzvBaseRecordCompressionDescriptor* TzvHeapRecordDescriptor::AddRecordCompressionDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  zvFreeAndNil(hrdRecordCompressionDescriptor);
  hrdRecordCompressionDescriptor = StorageNewChild<TzvBaseRecordCompressionDescriptor, EzvHeapRecordDescriptorException>(
      this, aClass, u"RecordCompressionDescriptor");
  return hrdRecordCompressionDescriptor;
}

void TzvHeapRecordDescriptor::RemoveRecordCompressionDescriptor() {
  CheckReadOnly();
  zvFreeAndNil(hrdRecordCompressionDescriptor);
}

void TzvHeapRecordDescriptor::CheckValid(bool aForBuild) {
  TzvBaseRecordDescriptor::CheckValid(aForBuild);
  // The new default heap has no block heap yet; its own CheckValid on the next line adds one, so
  // the whole chain is complete afterwards.
  if (hrdHeapDescriptor == nullptr) AddHeapDescriptor();
  hrdHeapDescriptor->CheckValid(aForBuild);
  // A null compression descriptor is a valid state and is left as it is, unlike a missing heap.
  if (hrdRecordCompressionDescriptor != nullptr) hrdRecordCompressionDescriptor->CheckValid(aForBuild);
}

bool TzvHeapRecordDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseRecordDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvHeapRecordDescriptor*>(aItem);
  return other != nullptr && CheckEqual(hrdHeapDescriptor, other->hrdHeapDescriptor) &&
         CheckEqual(hrdRecordCompressionDescriptor, other->hrdRecordCompressionDescriptor);
}

void TzvHeapRecordDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseRecordDescriptor::SaveToWriter(aWriter, aClientVersion);
  // This version counts for the heap record's own part only; the base part before it carries a
  // separate number with its own range.
  const int32_t version = NewOrOld(aClientVersion, 3);
  aWriter.WriteInteger(version);
  StorageWriteChild(aWriter, hrdHeapDescriptor, aClientVersion);
  // The compression child, with its presence flag, exists from version 3 on. An old client
  // receives the record without it.
  if (version >= 3) StorageWriteChild(aWriter, hrdRecordCompressionDescriptor, aClientVersion);
}

void TzvHeapRecordDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseRecordDescriptor::LoadFromReader(aReader);
  const int32_t version = StorageReadVersion<EzvHeapRecordDescriptorException>(aReader, 1, 3);
  // Both children are dropped before the flags are read. A part below version 3 says nothing about
  // compression, so an earlier child would otherwise survive the load.
  zvFreeAndNil(hrdRecordCompressionDescriptor);
  zvFreeAndNil(hrdHeapDescriptor);
  if (aReader.ReadBoolean())
    hrdHeapDescriptor =
        ReadChild<TzvBaseHeapDescriptor, EzvHeapRecordDescriptorException>(this, aReader, u"HeapDescriptor");
  else if (version == 1)
    // Old parts always meant the default heap; its block heap follows in CheckValid.
    hrdHeapDescriptor = new TzvBaseHeapDescriptor(this);
  // The order of the test matters: below version 3 there is no presence flag in the stream, and
  // reading one would take a byte of whatever follows.
  if (version >= 3 && aReader.ReadBoolean())
    hrdRecordCompressionDescriptor = ReadChild<TzvBaseRecordCompressionDescriptor, EzvHeapRecordDescriptorException>(
        this, aReader, u"RecordCompressionDescriptor");
}

// ---- BLOB ----------------------------------------------------------------------------------------------------------

TzvBaseBlobDescriptor::TzvBaseBlobDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection)
    : TzvDictionaryItem(aParent), bbdBlobEngine(zvcDefaultStorageEngine), bbdHeaderSection(aHeaderSection) {
  // Registers for file changes so that bbdFileNumber follows its file; the destructor unregisters.
  RegisterFileChangeNotify();
}

TzvBaseBlobDescriptor::~TzvBaseBlobDescriptor() {
  UnregisterFileChangeNotify();
}

void TzvBaseBlobDescriptor::SetFileNumber(int32_t aValue) {
  // The number is tested against the table's files first, so a failure keeps the previous value.
  CheckFileNumber<EzvBaseBlobDescriptorException>(this, aValue);
  bbdFileNumber = aValue;
}

void TzvBaseBlobDescriptor::SetBlobEngine(const TzvString& aValue) {
  CheckReadOnly();
  bbdBlobEngine = aValue;
}

void TzvBaseBlobDescriptor::FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) {
  // Shares the renumbering rules with records and auto-increment; the last argument names the user
  // of the file in the message that refuses its removal.
  FollowFile<EzvBaseBlobDescriptorException>(aBefore, aOldFile, aNewFile, bbdFileNumber, u"a blob engine");
}

void TzvBaseBlobDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  // Repeats the range check, since LoadFromReader takes the number from the stream as it is.
  CheckFileNumber<EzvBaseBlobDescriptorException>(this, bbdFileNumber);
}

bool TzvBaseBlobDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvBaseBlobDescriptor*>(aItem);
  return other != nullptr && bbdFileNumber == other->bbdFileNumber && SameEngine(bbdBlobEngine, other->bbdBlobEngine);
}

void TzvBaseBlobDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Same scheme as the base record part: version 1 ends after the engine name, version 2 adds the
  // file number.
  const int32_t version = NewOrOld(aClientVersion, 2);
  aWriter.WriteInteger(version);
  aWriter.WriteString(bbdBlobEngine);
  if (version >= 2) aWriter.WriteInteger(bbdFileNumber);
}

void TzvBaseBlobDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  const int32_t version = StorageReadVersion<EzvBaseBlobDescriptorException>(aReader, 1, 2);
  bbdBlobEngine = aReader.ReadString();
  // Version 1 has no file number, so the BLOBs are placed in file 0. The range is checked later,
  // in CheckValid.
  bbdFileNumber = version >= 2 ? aReader.ReadInteger() : 0;
}

// ---- heap BLOB -----------------------------------------------------------------------------------------------------

TzvHeapBlobDescriptor::TzvHeapBlobDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection)
    : TzvBaseBlobDescriptor(aParent, aHeaderSection) {}

TzvHeapBlobDescriptor::~TzvHeapBlobDescriptor() {
  zvFreeAndNil(hbdHeapDescriptor);
}

TzvBaseHeapDescriptor* TzvHeapBlobDescriptor::AddHeapDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  // The previous heap, together with the block heap it owns, is freed before the new class is
  // tried.
  zvFreeAndNil(hbdHeapDescriptor);
  hbdHeapDescriptor = StorageNewChild<TzvBaseHeapDescriptor, EzvHeapBlobDescriptorException>(this, aClass, u"HeapDescriptor");
  return hbdHeapDescriptor;
}

void TzvHeapBlobDescriptor::RemoveHeapDescriptor() {
  CheckReadOnly();
  zvFreeAndNil(hbdHeapDescriptor);
}

void TzvHeapBlobDescriptor::CheckValid(bool aForBuild) {
  TzvBaseBlobDescriptor::CheckValid(aForBuild);
  // A missing heap is replaced by the default one, whose CheckValid then adds the default block
  // heap.
  if (hbdHeapDescriptor == nullptr) AddHeapDescriptor();
  hbdHeapDescriptor->CheckValid(aForBuild);
}

bool TzvHeapBlobDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseBlobDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvHeapBlobDescriptor*>(aItem);
  // The comparison goes down the chain: CheckEqual compares the heaps, and the heap's IsEqual
  // compares the block heaps.
  return other != nullptr && CheckEqual(hbdHeapDescriptor, other->hbdHeapDescriptor);
}

void TzvHeapBlobDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseBlobDescriptor::SaveToWriter(aWriter, aClientVersion);
  // Versions 1 and 2 are laid out alike; the number settles how a missing heap is understood on
  // loading.
  aWriter.WriteInteger(NewOrOld(aClientVersion, 2));
  StorageWriteChild(aWriter, hbdHeapDescriptor, aClientVersion);
}

void TzvHeapBlobDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseBlobDescriptor::LoadFromReader(aReader);
  const int32_t version = StorageReadVersion<EzvHeapBlobDescriptorException>(aReader, 1, 2);
  zvFreeAndNil(hbdHeapDescriptor);
  // Without a heap in the stream, a version 1 part gets a default heap, which still lacks its
  // block heap until CheckValid. A version 2 part keeps the field null, also until CheckValid.
  if (aReader.ReadBoolean())
    hbdHeapDescriptor =
        ReadChild<TzvBaseHeapDescriptor, EzvHeapBlobDescriptorException>(this, aReader, u"HeapDescriptor");
  else if (version == 1)
    hbdHeapDescriptor = new TzvBaseHeapDescriptor(this);
}

// ---- auto-increment ------------------------------------------------------------------------------------------------

TzvBaseAutoIncDescriptor::TzvBaseAutoIncDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection)
    : TzvDictionaryItem(aParent), baidAutoIncEngine(zvcDefaultStorageEngine), baidHeaderSection(aHeaderSection) {
  // As for records and BLOBs, the registration keeps baidFileNumber on its file and ends in the
  // destructor.
  RegisterFileChangeNotify();
}

TzvBaseAutoIncDescriptor::~TzvBaseAutoIncDescriptor() {
  UnregisterFileChangeNotify();
}

void TzvBaseAutoIncDescriptor::SetFileNumber(int32_t aValue) {
  CheckFileNumber<EzvBaseAutoIncDescriptorException>(this, aValue);
  baidFileNumber = aValue;
}

void TzvBaseAutoIncDescriptor::SetAutoIncEngine(const TzvString& aValue) {
  CheckReadOnly();
  baidAutoIncEngine = aValue;
}

void TzvBaseAutoIncDescriptor::FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) {
  // Throws on the call before the change if the file to be removed is the one this engine uses;
  // otherwise the number is adjusted afterwards.
  FollowFile<EzvBaseAutoIncDescriptorException>(aBefore, aOldFile, aNewFile, baidFileNumber, u"an autoinc engine");
}

void TzvBaseAutoIncDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  // Applies the check that loading leaves out, so a number from a stream is known to fit the
  // table's files once this has passed.
  CheckFileNumber<EzvBaseAutoIncDescriptorException>(this, baidFileNumber);
}

bool TzvBaseAutoIncDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvBaseAutoIncDescriptor*>(aItem);
  return other != nullptr && baidFileNumber == other->baidFileNumber &&
         SameEngine(baidAutoIncEngine, other->baidAutoIncEngine);
}

void TzvBaseAutoIncDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Unlike records and BLOBs, the file number belongs to version 1 already, so old and new clients
  // get the same part.
  aWriter.WriteInteger(1);
  aWriter.WriteString(baidAutoIncEngine);
  aWriter.WriteInteger(baidFileNumber);
}

void TzvBaseAutoIncDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  StorageReadVersion<EzvBaseAutoIncDescriptorException>(aReader, 1, 1);
  baidAutoIncEngine = aReader.ReadString();
  baidFileNumber = aReader.ReadInteger();
}

// ---- advanced auto-increment ---------------------------------------------------------------------------------------

TzvAdvAutoIncDescriptor::TzvAdvAutoIncDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection)
    : TzvBaseAutoIncDescriptor(aParent, aHeaderSection) {}

namespace {

// Accepts 1 to 4294967295. The parameter has 64 bits so that a sum of two 32-bit values arrives
// unwrapped: 4294967295 plus 1 is refused as too large and doesn't turn into 0.
TzvAutoIncStepRange CheckStepRange(uint64_t aValue) {
  if (aValue < 1 || aValue > 0xFFFFFFFFu) throw ERangeError(u"Range check error");
  return static_cast<TzvAutoIncStepRange>(aValue);
}

} // namespace

void TzvAdvAutoIncDescriptor::SetInitialValue(TzvAutoIncStepRange aValue) {
  CheckReadOnly();
  // Zero is refused with a range error, and the field keeps its former value in that case.
  aaidInitialValue = CheckStepRange(aValue);
}

void TzvAdvAutoIncDescriptor::SetStep(TzvAutoIncStepRange aValue) {
  CheckReadOnly();
  // The same range as for the initial value, so the step can't be 0 and the counter can't stand
  // still.
  aaidStep = CheckStepRange(aValue);
}

bool TzvAdvAutoIncDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseAutoIncDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvAdvAutoIncDescriptor*>(aItem);
  return other != nullptr && aaidInitialValue == other->aaidInitialValue && aaidStep == other->aaidStep;
}

void TzvAdvAutoIncDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseAutoIncDescriptor::SaveToWriter(aWriter, aClientVersion);
  // Version 2 goes to old clients too; there is no choice by client version in this part.
  aWriter.WriteInteger(2);
  // Both travel as 32-bit Integers (values above 2147483647 as their negative bit pattern).
  aWriter.WriteInteger(static_cast<int32_t>(aaidInitialValue));
  aWriter.WriteInteger(static_cast<int32_t>(aaidStep));
}

void TzvAdvAutoIncDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseAutoIncDescriptor::LoadFromReader(aReader);
  const int32_t version = StorageReadVersion<EzvAdvAutoIncDescriptorException>(aReader, 1, 2);
  // The cast to 32 bits unsigned restores large values: 3000000000 travels as -1294967296 and
  // becomes 3000000000 again. Widening the signed number directly to 64 bits would make it fail
  // the range check. The meaning of the two numbers depends on the version, hence the neutral
  // names.
  const auto first = static_cast<uint32_t>(aReader.ReadInteger());
  const auto second = static_cast<uint32_t>(aReader.ReadInteger());
  if (version == 1) {
    // The old part held the start value and the step; the first value handed out is their sum.
    aaidStep = CheckStepRange(second);
    // A start of 10 with step 5 gives 15, and a start of 0 with step 1 gives 1. The start value
    // alone may be 0 because only the sum is checked. Widening before the addition keeps a large
    // sum from wrapping into the valid range.
    aaidInitialValue = CheckStepRange(uint64_t(first) + second);
  } else {
    // Here the first number is already the first value handed out, so both are taken as they are,
    // and a 0 in either is refused.
    aaidInitialValue = CheckStepRange(first);
    aaidStep = CheckStepRange(second);
  }
}

// ---- stream --------------------------------------------------------------------------------------------------------

TzvBaseStreamDescriptor::TzvBaseStreamDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection)
    : TzvDictionaryItem(aParent), bsdStreamEngine(zvcDefaultStorageEngine), bsdHeaderSection(aHeaderSection) {}

// The engine name can be changed only while the descriptor is writable; the name itself is not
// checked against known engines here.
void TzvBaseStreamDescriptor::SetStreamEngine(const TzvString& aValue) {
  CheckReadOnly();
  bsdStreamEngine = aValue;
}

bool TzvBaseStreamDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvBaseStreamDescriptor*>(aItem);
  return other != nullptr && SameEngine(bsdStreamEngine, other->bsdStreamEngine);
}

void TzvBaseStreamDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // The stream part consists of the engine name alone, with no file number, so a single version
  // serves both kinds of client.
  aWriter.WriteInteger(1);
  aWriter.WriteString(bsdStreamEngine);
}

void TzvBaseStreamDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  StorageReadVersion<EzvBaseStreamDescriptorException>(aReader, 1, 1);
  bsdStreamEngine = aReader.ReadString();
}

// ---- custom --------------------------------------------------------------------------------------------------------

TzvBaseCustomDescriptor::TzvBaseCustomDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

TzvBaseCustomDescriptor::TzvBaseCustomDescriptor(TzvPersistent* aParent, const TzvString& aName)
    : TzvDictionaryItem(aParent) {
  // If the name is refused, the exception leaves the constructor; the already built base is then
  // destroyed by the language and no object results.
  InitName(aName);
}

// Sets the name for both ways of creation, the constructor with a name and CreateNamed. The field
// is assigned after the check, so an invalid name is not stored.
void TzvBaseCustomDescriptor::InitName(const TzvString& aName) {
  if (zvCheckValidIdent(aName, zvrcInvalidName, false, false) != 0)
    throw EzvBaseCustomDescriptorException(zvrcInvalidName, TzvString(u"Invalid name."));
  bcdName = aName;
}

TzvBaseCustomDescriptor* TzvBaseCustomDescriptor::CreateNamed(TzvClassRef aClass, TzvPersistent* aParent,
                                                              const TzvString& aName) {
  // The base class can be built with its name in one step. Other classes go through a factory that
  // takes just the parent, so they get their name afterwards.
  if (aClass == nullptr) return new TzvBaseCustomDescriptor(aParent, aName);
  TzvBaseCustomDescriptor* item = nullptr;
  if (aClass->InheritsFrom(&zvClassInfo)) {
    TzvObject* created = aClass->CreateInstance(aParent);
    item = dynamic_cast<TzvBaseCustomDescriptor*>(created);
    // A created object outside this family would have no owner, so it is destroyed before the
    // error is raised.
    if (item == nullptr && created != nullptr) created->Destroy();
  }
  if (item == nullptr)
    throw EzvBaseCustomDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                           {std::u16string_view(u"CustomDescriptor"), aClass->Name()});
  try {
    item->InitName(aName);
  } catch (...) {
    // The item has not been returned yet, so it is freed here when its name is refused; the caller
    // gets either a named item or an exception.
    item->Free();
    throw;
  }
  return item;
}

void TzvBaseCustomDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  // The constructor that takes just a parent doesn't go through InitName, so the name is tested
  // here as well.
  if (zvCheckValidIdent(bcdName, zvrcInvalidName, false, false) != 0)
    throw EzvBaseCustomDescriptorException(zvrcInvalidName, TzvString(u"Invalid name."));
}

bool TzvBaseCustomDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvBaseCustomDescriptor*>(aItem);
  // The names are compared with the string's own operator, not with SameEngine as the engine names
  // are.
  return other != nullptr && bcdName == other->bcdName;
}
