/*
 * Builds an index descriptor from a class record and keeps its file number valid while the table's
 * files are added, moved or removed. Creation goes through a factory held in the class record, so
 * a class chosen at run time, or named in a stream, yields the right object. Each descriptor owns
 * one key descriptor, which takes part in validation, comparison and streaming. A standalone
 * stream begins with the class names and constructor arguments, because the object must exist
 * before the rest can be loaded into it.
 */
#include "zvsdIndexDescriptor.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvllStringList.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"

// Constant-initialized, so the null is in place before any dynamic initializer runs. The class
// record below takes the variable's address, not its value.
TzvClassRegistry* gIndexDescriptorRegistry = nullptr;

namespace {

// A C++ constructor has no address, so this function stands in for it as the factory in the class
// record.
TzvIndexDescriptor* CreateIndexDescriptor(TzvPersistent* aParent, const TzvString& aName, int32_t aFileNumber,
                                          TzvClassRef aKeyClass) {
  return new TzvIndexDescriptor(aParent, aName, aFileNumber, aKeyClass);
}

// Gives null for a null item as well as for an item without a related files descriptor, so callers
// need a single test.
TzvFilesDescriptor* RelatedFiles(TzvDictionaryItem* aItem) {
  TzvDictionaryItem* found;
  if (aItem == nullptr || !aItem->FindRelatedDescriptorOfType(&TzvFilesDescriptor::zvClassInfo, found)) return nullptr;
  return static_cast<TzvFilesDescriptor*>(found);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvIndexDescriptor, TzvIndexClassInfo,
                    (u"TzvIndexDescriptor", &TzvDictionaryItem::zvClassInfo, &CreateIndexDescriptor,
                     &gIndexDescriptorRegistry));

TzvIndexDescriptor::TzvIndexDescriptor(TzvPersistent* aParent, const TzvString& aName, int32_t aFileNumber,
                                       TzvClassRef aKeyClass)
    : TzvDictionaryItem(aParent), idIndexEngine(zvcDefaultIndexEngine), idFileNumber(aFileNumber) {
  // The name is checked before the key descriptor is created and before registration, so a bad
  // name throws with nothing to undo; the destructor would not run in that case.
  CheckName(aName);
  idName = aName;
  idKeyDescriptor = TzvBaseKeyDescriptor::CreateKey(aKeyClass, this);
  RegisterFileChangeNotify();
}

TzvIndexDescriptor::~TzvIndexDescriptor() {
  UnregisterFileChangeNotify();
  zvFreeAndNil(idKeyDescriptor);
}

TzvIndexDescriptor* TzvIndexDescriptor::CreateIndex(TzvClassRef aClass, TzvPersistent* aParent, const TzvString& aName,
                                                    int32_t aFileNumber, TzvClassRef aKeyClass) {
  if (aClass == nullptr) aClass = &TzvIndexDescriptor::zvClassInfo;
  // This check must precede the cast below: IndexFactory exists only in TzvIndexClassInfo, so a
  // record from another family would be misread.
  if (!aClass->InheritsFrom(&TzvIndexDescriptor::zvClassInfo))
    throw EzvIndexDescriptorException(zvrcInvalidParameter, u"%s is not an index descriptor class", {aClass->Name()});
  return static_cast<const TzvIndexClassInfo*>(aClass)->IndexFactory()(aParent, aName, aFileNumber, aKeyClass);
}

TzvIndexDescriptor* TzvIndexDescriptor::CreateStandalone(int32_t aNumber, const TzvString& aName, int32_t aFileNumber,
                                                         TzvClassRef aKeyClass, TzvClassRef aClass) {
  // The factory signature has no number, so it is set afterwards. With a null parent, the caller
  // is responsible for freeing the result.
  TzvIndexDescriptor* index = CreateIndex(aClass, nullptr, aName, aFileNumber, aKeyClass);
  index->idNumber = aNumber;
  return index;
}

void TzvIndexDescriptor::CheckName(const TzvString& aName) const {
  // Reserved names ("$...") are allowed: the engine's own indices carry them. The code-only form carries the reason
  // the identifier check left in the thread's slot.
  if (zvCheckValidIdent(aName, zvrcInvalidIndexName, false, true) != 0)
    throw EzvIndexDescriptorException(zvrcInvalidIndexName);
}

bool TzvIndexDescriptor::IsValidForTable(TzvDictionaryItem* aTableDescriptor) {
  TzvFilesDescriptor* files = RelatedFiles(aTableDescriptor);
  // The range is tested against the files of the given table, not those of this index. With two
  // files, numbers 0 and 1 pass and 2 fails; a table without a files descriptor fails too.
  if (files == nullptr || idFileNumber < 0 || idFileNumber >= files->FileCount()) return false;
  return idKeyDescriptor->IsValidForTable(aTableDescriptor);
}

void TzvIndexDescriptor::PrepareForCacheTable() {
  if (zvCompareTextOrdinal(idName, TzvString(zvcSequentialAccessIndexName)) == 0) {
    idDups = TzvIndexDups::idNone;
    idIndexEngine = zvcDefaultIndexEngine;
    int32_t refNrField = -1;
    TzvDictionaryItem* found;
    if (FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found) && found != nullptr)
      static_cast<TzvFieldsDescriptor*>(found)->HasRefNrField(refNrField);
    // The replacement key is completed before the old one is freed, so idKeyDescriptor still
    // points to a live object if Add throws.
    auto* key = new TzvNoNullCompKeyDescriptor(this);
    try {
      key->Add(refNrField);
    } catch (...) {
      key->Free();
      throw;
    }
    zvFreeAndNil(idKeyDescriptor);
    idKeyDescriptor = key;
  } else {
    idDups = TzvIndexDups::idAll;
    idIndexEngine = zvcCacheIndexEngine;
  }
}

TzvFileDescriptor* TzvIndexDescriptor::IndexFile() {
  TzvFilesDescriptor* files = RelatedFiles(this);
  if (files == nullptr || idFileNumber < 0 || idFileNumber >= files->FileCount()) return nullptr;
  return files->FileDescriptor(idFileNumber);
}

void TzvIndexDescriptor::SetName(const TzvString& aValue) {
  CheckReadOnly();
  CheckName(aValue);
  idName = aValue;
}

void TzvIndexDescriptor::SetDesc(const TzvString& aValue) {
  CheckReadOnly();
  idDesc = aValue;
}

void TzvIndexDescriptor::SetIndexEngine(const TzvString& aValue) {
  CheckReadOnly();
  idIndexEngine = aValue;
}

void TzvIndexDescriptor::SetFileNumber(int32_t aValue) {
  CheckReadOnly();
  // No range check here; a number outside the files is caught later by CheckValid, while IndexFile
  // returns null for it.
  idFileNumber = aValue;
}

void TzvIndexDescriptor::SetDups(TzvIndexDups aValue) {
  CheckReadOnly();
  idDups = aValue;
}

TzvBaseKeyDescriptor* TzvIndexDescriptor::SetKeyDescriptorClass(TzvClassRef aClass) {
  CheckReadOnly();
  // The new key is created first, so a failure leaves the old one in place. Nothing is copied from
  // the old key, and pointers obtained earlier from KeyDescriptor become invalid.
  TzvBaseKeyDescriptor* key = TzvBaseKeyDescriptor::CreateKey(aClass, this);
  zvFreeAndNil(idKeyDescriptor);
  idKeyDescriptor = key;
  return key;
}

// A negative aOldFile means insertion, a negative aNewFile means removal, and two valid numbers
// mean a move. The first call, with aBefore set, may veto the change; the second renumbers.
void TzvIndexDescriptor::FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) {
  int32_t& f = idFileNumber;
  if (aBefore) {
    if (aOldFile == f && aNewFile < 0)
      throw EzvIndexDescriptorException(zvrcObjectInUse,
                                        u"Cannot remove file %d because it is still referenced by an index", {f});
    return;
  }
  // Moving file 1 to 3 turns 1 into 3, 2 into 1 and 3 into 2, leaving 4 alone. Inserting at 2
  // turns 2 into 3; removing 2 turns 3 into 2.
  if (aOldFile == f)
    f = aNewFile;
  else if (aOldFile >= 0 && f > aOldFile && (aNewFile < 0 || f <= aNewFile))
    --f;
  else if ((aOldFile < 0 || f < aOldFile) && aNewFile >= 0 && f >= aNewFile)
    ++f;
}

void TzvIndexDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  CheckName(idName);
  // Unlike IsValidForTable, a missing files descriptor is accepted here, since there is no range
  // to test against.
  if (TzvFilesDescriptor* files = RelatedFiles(this))
    if (idFileNumber < 0 || idFileNumber >= files->FileCount())
      throw EzvIndexDescriptorException(zvrcInvalidDescriptorNumber, u"Invalid file number: %d", {idFileNumber});
  idKeyDescriptor->CheckValid(aForBuild);
}

bool TzvIndexDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  // The cast below relies on the base comparison having accepted the item. idNumber is not
  // compared here.
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvIndexDescriptor*>(aItem);
  return idName == other->idName && idDesc == other->idDesc &&
         zvCompareTextOrdinal(idIndexEngine, other->idIndexEngine) == 0 && idFileNumber == other->idFileNumber &&
         idDups == other->idDups && CheckEqual(idKeyDescriptor, other->idKeyDescriptor);
}

void TzvIndexDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // Version 2 is used only for idNull, which a boolean cannot express. The other two settings keep
  // version 1, so a client at 20300 still receives an idAll index but is refused an idNull one,
  // before anything is written.
  const int32_t version = idDups == TzvIndexDups::idNull ? 2 : 1;
  if (version == 2 && aClientVersion < zvcIndexDupsNullClientVersion)
    throw EzvIndexDescriptorException(zvrcIncompatibleServerVersion);
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(version);
  aWriter.WriteString(idIndexEngine);
  aWriter.WriteString(idDesc);
  if (version == 1)
    aWriter.WriteBoolean(idDups == TzvIndexDups::idAll);
  else
    aWriter.WriteInteger(static_cast<int32_t>(idDups));
  idKeyDescriptor->SaveToWriter(aWriter, aClientVersion);
}

void TzvIndexDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EzvIndexDescriptorException(zvrcIncompatibleStream);
  idIndexEngine = aReader.ReadString();
  idDesc = aReader.ReadString();
  if (version == 1) {
    idDups = aReader.ReadBoolean() ? TzvIndexDups::idAll : TzvIndexDups::idNone;
  } else {
    const int32_t dups = aReader.ReadInteger();
    // Tested before the cast, because the enum is one byte wide: 256 would otherwise wrap to 0 and
    // pass as idNone.
    if (dups < 0 || dups > static_cast<int32_t>(TzvIndexDups::idAll))
      throw EzvIndexDescriptorException(zvrcIncompatibleStream);
    idDups = static_cast<TzvIndexDups>(dups);
  }
  // Loads into the existing key object, so its class must already match the stream; the class name
  // is not part of what is read here.
  idKeyDescriptor->LoadFromReader(aReader);
}

void TzvIndexDescriptor::SaveStandalone(TzvWriter& aWriter, int32_t aVersion) {
  // These five values are read back in the same order by CreateStandaloneFromReader, so both must
  // change together.
  aWriter.WriteString(ClassName());
  aWriter.WriteString(idKeyDescriptor->ClassName());
  aWriter.WriteInteger(idNumber);
  aWriter.WriteString(idName);
  aWriter.WriteInteger(idFileNumber);
  SaveToWriter(aWriter, aVersion);
}

TzvIndexDescriptor* TzvIndexDescriptor::CreateStandaloneFromReader(TzvReader& aReader) {
  const TzvString className = aReader.ReadString();
  TzvClassRef cls = FindDescriptorClass(&TzvIndexDescriptor::zvClassInfo, className);
  if (cls == nullptr)
    throw EzvIndexDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                      {std::u16string_view(u"IndexDescriptor"), className});
  const TzvString keyClassName = aReader.ReadString();
  TzvClassRef keyClass = FindDescriptorClass(&TzvBaseKeyDescriptor::zvClassInfo, keyClassName);
  if (keyClass == nullptr)
    throw EzvIndexDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                      {std::u16string_view(u"KeyDescriptor"), keyClassName});
  // Read into locals one by one, because the evaluation order of function arguments is unspecified
  // and the stream order must hold.
  const int32_t number = aReader.ReadInteger();
  const TzvString name = aReader.ReadString();
  const int32_t fileNumber = aReader.ReadInteger();
  TzvIndexDescriptor* index = CreateStandalone(number, name, fileNumber, keyClass, cls);
  try {
    index->LoadFromReader(aReader);
  } catch (...) {
    // The index has no parent to free it, so a failed load must release it here.
    index->Free();
    throw;
  }
  return index;
}
