/*
 * Keeps the ordered list of files a table is stored in, each with its extension, block size,
 * initial size and growth step. The list owns its descriptors, and a file's number equals its
 * position; number 0 is the base file, which has an empty extension. Operations that shift
 * positions renumber the list and tell the registered dictionary items before and after, so that
 * they can adjust the file numbers they hold. Streaming is split between the two classes: the list
 * writes class name and extension ahead of each file's own part, because it needs both to create
 * the object when loading.
 */
#include "zvsdFileDescriptor.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"

TzvClassRegistry* gFileDescriptorRegistry = nullptr;
TzvClassRegistry* gFilesDescriptorRegistry = nullptr;

namespace {

// An owner that is not a TzvPersistent casts to nil, and the descriptor is then created without a
// parent. The extension stays at its default here; CreateFile sets it afterwards.
TzvObject* CreateFileDescriptor(TzvObject* aOwner) {
  return new TzvFileDescriptor(dynamic_cast<TzvPersistent*>(aOwner));
}

TzvObject* CreateFilesDescriptor(TzvObject* aOwner) {
  return new TzvFilesDescriptor(dynamic_cast<TzvPersistent*>(aOwner));
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvFileDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFileDescriptor", &TzvDictionaryItem::zvClassInfo, &CreateFileDescriptor,
                     &gFileDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvFilesDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFilesDescriptor", &TzvDictionaryItem::zvClassInfo, &CreateFilesDescriptor,
                     &gFilesDescriptorRegistry));

namespace {

const TzvString cFileIDName = u"$FileID";

[[noreturn]] void RangeError() {
  throw ERangeError(u"Range check error");
}

} // namespace

// ---- TzvFileDescriptor ---------------------------------------------------------------------------------------------

TzvFileDescriptor::TzvFileDescriptor(TzvPersistent* aParent, const TzvString& aExtension)
    : TzvDictionaryItem(aParent), fdExtension(aExtension) {}

// Setting the value already held returns before the read-only check, so it succeeds on a read-only
// descriptor too.
void TzvFileDescriptor::SetBlockSize(TzvBlockSize aValue) {
  if (aValue == fdBlockSize) return;
  CheckReadOnly();
  fdBlockSize = aValue;
}

// Finds the enumeration code by searching the size table, since the stream and callers give bytes.
// A size that is not in the table raises instead of being rounded to a neighbour.
void TzvFileDescriptor::SetBlockSizeBytes(int32_t aValue) {
  for (uint8_t code = 0; code <= static_cast<uint8_t>(TzvBlockSize::zvbs64k); ++code)
    if (zvBlockSizeBytes[code] == aValue) {
      SetBlockSize(static_cast<TzvBlockSize>(code));
      return;
    }
  throw EzvFileDescriptorException(zvrcInvalidDescriptor, u"%d is not a valid BlockSize", {aValue});
}

int32_t TzvFileDescriptor::UsableBlockSize() const {
  return GetDictionaryRoot()->ddUsableBlockSize(fdBlockSize);
}

// Values below zvMinGrowSize raise ERangeError. LoadFromReader goes through this setter as well,
// so a stored size meets the same limit.
void TzvFileDescriptor::SetInitialSize(TzvGrowSize aValue) {
  if (aValue < zvMinGrowSize) RangeError();
  fdInitialSize = aValue;
}

void TzvFileDescriptor::SetGrowSize(TzvGrowSize aValue) {
  if (aValue < zvMinGrowSize) RangeError();
  fdGrowSize = aValue;
}

// The ID lives among the custom strings, not in a field of its own. Without custom strings the
// answer is empty and CustomStrings() is not called; the const_cast is needed because that
// accessor is not const.
TzvString TzvFileDescriptor::FileID() const {
  if (!HasCustomStrings()) return TzvString();
  return const_cast<TzvFileDescriptor*>(this)->CustomStrings().Values(cFileIDName);
}

void TzvFileDescriptor::SetFileID(const TzvString& aValue) {
  CheckReadOnly();
  CustomStrings().SetValues(cFileIDName, aValue);
}

// The rule depends on the number: file 0 must have an empty extension, while the others need one
// that passes as an identifier. The number must therefore be right before this runs, which is why
// the list's CheckValid sets it first.
void TzvFileDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  if (fdNumber == 0) {
    if (!fdExtension.empty())
      throw EzvFileDescriptorException(zvrcInvalidFileExtension, zvGetErrorString(zvrcInvalidFileExtension));
  } else if (zvCheckValidIdent(fdExtension, zvrcInvalidFileExtension, false, false) != 0) {
    // The code-only form takes the reason the identifier check left in the thread's slot.
    throw EzvFileDescriptorException(zvrcInvalidFileExtension);
  }
}

// The static_cast requires that the inherited comparison has already turned away items of another
// class. The number is not compared here; the list compares files position by position.
bool TzvFileDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvFileDescriptor*>(aItem);
  return fdExtension == other->fdExtension && fdDesc == other->fdDesc && fdBlockSize == other->fdBlockSize &&
         fdInitialSize == other->fdInitialSize && fdGrowSize == other->fdGrowSize;
}

// LoadFromReader must read exactly this order: item part, version 1, description, block size,
// initial size, growth. The block size goes out in bytes, not as its enumeration code, and the
// extension is left to the list.
void TzvFileDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(fdDesc);
  aWriter.WriteInteger(BlockSizeBytes());
  aWriter.WriteInteger(fdInitialSize);
  aWriter.WriteInteger(fdGrowSize);
}

void TzvFileDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EzvFileDescriptorException(zvrcIncompatibleStream);
  fdDesc = aReader.ReadString();
  const int32_t blockSize = aReader.ReadInteger();
  // A negative size raises the range error here, before the table search could report it as an
  // invalid block size.
  if (blockSize < 0) RangeError();
  SetBlockSizeBytes(blockSize);
  SetInitialSize(aReader.ReadInteger());
  SetGrowSize(aReader.ReadInteger());
}

// ---- TzvFilesDescriptor --------------------------------------------------------------------------------------------

TzvFilesDescriptor::TzvFilesDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

TzvFilesDescriptor::~TzvFilesDescriptor() {
  FreeFiles();
}

// The list is swapped out first, so fidFiles is already empty while the descriptors are being
// destroyed and nothing can reach a half-freed entry through it.
void TzvFilesDescriptor::FreeFiles() noexcept {
  std::vector<TzvFileDescriptor*> files;
  files.swap(fidFiles);
  for (TzvFileDescriptor* f : files)
    f->Destroy();
}

// Restores the rule that number equals position; needed after each insert or erase that is not at
// the end.
void TzvFilesDescriptor::Renumber() noexcept {
  for (size_t i = 0; i < fidFiles.size(); ++i)
    fidFiles[i]->SetNumber(static_cast<int32_t>(i));
}

// Both bounds are inclusive. Callers pass 1 as the lower bound to keep the base file out of reach,
// and FileCount() as the upper one where appending is allowed.
void TzvFilesDescriptor::CheckIndex(int32_t aIndex, int32_t aLow, int32_t aHigh) const {
  if (aIndex < aLow || aIndex > aHigh)
    throw EzvFilesDescriptorException(zvrcInvalidDescriptorNumber, u"Index out of bounds: %d", {aIndex});
}

// The first file takes only an empty extension, later ones only a valid identifier, so a second
// file without an extension is refused here.
void TzvFilesDescriptor::CheckNewExtension(const TzvString& aExtension, bool aFirst) const {
  const bool valid =
      aFirst ? aExtension.empty() : zvCheckValidIdent(aExtension, zvrcInvalidFileExtension, false, false) == 0;
  if (!valid)
    throw EzvFilesDescriptorException(zvrcInvalidFileExtension, u"Invalid file extension: \"%s\"", {aExtension});
}

// Without a class a plain TzvFileDescriptor is made. The result is not yet in the list and has no
// number from it; the caller must do both.
TzvFileDescriptor* TzvFilesDescriptor::CreateFile(TzvClassRef aClass, const TzvString& aExtension) {
  if (aClass == nullptr) return new TzvFileDescriptor(this, aExtension);
  if (!aClass->InheritsFrom(&TzvFileDescriptor::zvClassInfo))
    throw EzvFilesDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                      {std::u16string_view(u"FileDescriptor"), aClass->Name()});
  TzvObject* created = aClass->CreateInstance(this);
  auto* file = dynamic_cast<TzvFileDescriptor*>(created);
  // The class may claim the right ancestry while its factory returns something else or nil; such
  // an object is destroyed before raising, as nobody else holds it.
  if (file == nullptr) {
    if (created != nullptr) created->Destroy();
    throw EzvFilesDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                      {std::u16string_view(u"FileDescriptor"), aClass->Name()});
  }
  file->SetExtension(aExtension);
  return file;
}

// Both name checks run before the object is created, so a refused name leaves the list unchanged.
// The new file goes to the end: with three files present it becomes number 3. No notification is
// sent, since no existing number changes.
TzvFileDescriptor* TzvFilesDescriptor::AddFile(const TzvString& aExtension, TzvBlockSize aBlockSize,
                                               const TzvString& aDesc, TzvClassRef aClass) {
  CheckReadOnly();
  CheckNewExtension(aExtension, fidFiles.empty());
  if (GetFileFromExt(aExtension) >= 0)
    throw EzvFilesDescriptorException(zvrcNameNotUnique, u"Duplicated file extension: \"%s\"", {aExtension});
  TzvFileDescriptor* file = CreateFile(aClass, aExtension);
  file->SetDesc(aDesc);
  file->SetBlockSize(aBlockSize);
  fidFiles.push_back(file);
  file->SetNumber(FileCount() - 1);
  return file;
}

TzvFileDescriptor* TzvFilesDescriptor::InsertFileAt(int32_t aInx, const TzvString& aExtension, TzvBlockSize aBlockSize,
                                                    const TzvString& aDesc, TzvClassRef aClass) {
  CheckIndex(aInx, 0, FileCount());
  CheckReadOnly();
  // The name is checked before anyone is told of the insertion.
  CheckNewExtension(aExtension, fidFiles.empty());
  if (GetFileFromExt(aExtension) >= 0)
    throw EzvFilesDescriptorException(zvrcNameNotUnique, u"Duplicated file extension: \"%s\"", {aExtension});
  Notify(true, -1, aInx);
  TzvFileDescriptor* file = AddFile(aExtension, aBlockSize, aDesc, aClass);
  // AddFile has put the file last, so pop_back takes out exactly that one. With four files and
  // aInx 2 it arrives as number 4, moves to 2, and the former 2 and 3 become 3 and 4. With aInx 4
  // it already stands right, and listeners get only the before-call.
  if (aInx < file->Number()) {
    fidFiles.pop_back();
    fidFiles.insert(fidFiles.begin() + aInx, file);
    Renumber();
    Notify(false, -1, aInx);
  }
  return file;
}

// The lower bound 1 keeps the base file at position 0. aTo is the final position, counted after
// the file has been taken out: moving 1 to 3 in base, A, B, C, D gives base, B, C, A, D.
void TzvFilesDescriptor::MoveFile(int32_t aFrom, int32_t aTo) {
  CheckIndex(aFrom, 1, FileCount() - 1);
  CheckIndex(aTo, 1, FileCount() - 1);
  if (aFrom == aTo) return;
  CheckReadOnly();
  Notify(true, aFrom, aTo);
  TzvFileDescriptor* file = fidFiles[aFrom];
  fidFiles.erase(fidFiles.begin() + aFrom);
  fidFiles.insert(fidFiles.begin() + aTo, file);
  Renumber();
  Notify(false, aFrom, aTo);
}

void TzvFilesDescriptor::RemoveFile(int32_t aInx) {
  CheckReadOnly();
  if (aInx == 0)
    throw EzvFilesDescriptorException(zvrcObjectInUse, TzvString(u"Cannot remove the base file descriptor"));
  // Apart from 0, which raises, a number outside the list is ignored silently, unlike in MoveFile
  // and RenameFile.
  if (aInx < 1 || aInx >= FileCount()) return;
  // The file is still in the list during this call, and an item that raises here stops the removal
  // before anything has changed.
  Notify(true, aInx, -1);
  // Out of the list before the after-call, and freed even when that call raises.
  std::unique_ptr<TzvFileDescriptor, void (*)(TzvFileDescriptor*)> file(fidFiles[aInx],
                                                                        [](TzvFileDescriptor* f) { f->Destroy(); });
  fidFiles.erase(fidFiles.begin() + aInx);
  Renumber();
  Notify(false, aInx, -1);
}

void TzvFilesDescriptor::RenameFile(int32_t aInx, const TzvString& aNewExtension) {
  CheckReadOnly();
  CheckIndex(aInx, 1, FileCount() - 1);
  CheckNewExtension(aNewExtension, false);
  TzvFileDescriptor* file = fidFiles[aInx];
  // A new extension that compares equal to the current one skips the duplicate search, which would
  // otherwise find the file itself and refuse the change.
  if (zvCompareTextOrdinal(file->Extension(), aNewExtension) != 0 && GetFileFromExt(aNewExtension) >= 0)
    throw EzvFilesDescriptorException(zvrcNameNotUnique, u"Duplicated file extension: \"%s\"", {aNewExtension});
  file->SetExtension(aNewExtension);
}

void TzvFilesDescriptor::RenameFile(const TzvString& aOldExtension, const TzvString& aNewExtension) {
  // An unknown old extension gives -1 and an empty one finds the base file at 0; the index check
  // refuses both.
  RenameFile(GetFileFromExt(aOldExtension), aNewExtension);
}

int32_t TzvFilesDescriptor::GetFileFromExt(const TzvString& aFileExt) const {
  for (size_t i = 0; i < fidFiles.size(); ++i)
    if (zvCompareTextOrdinal(fidFiles[i]->Extension(), aFileExt) == 0) return static_cast<int32_t>(i);
  return -1;
}

// Frees the files directly because RemoveFile would refuse number 0. Numbers are announced from
// the highest down, so with three files items hear 2, 1, 0 and a removal never shifts a number
// still to come. The before-calls see the full list, the after-calls an empty one, hence the count
// taken beforehand.
void TzvFilesDescriptor::Clear(bool aNotify) {
  TzvDictionaryItem::Clear(aNotify);
  const int32_t count = FileCount();
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      Notify(true, i, -1);
  FreeFiles();
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      Notify(false, i, -1);
}

void TzvFilesDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  if (fidFiles.empty())
    throw EzvFilesDescriptorException(zvrcInvalidRecordStructure,
                                      TzvString(u"FilesDescriptor requires a minimum of one file"));
  TzvNameSet extensions;
  extensions.Reserve(fidFiles.size());
  for (size_t i = 0; i < fidFiles.size(); ++i)
      if (!extensions.Add(fidFiles[i]->Extension()))
        throw EzvFilesDescriptorException(zvrcNameNotUnique, u"Duplicated file extension: \"%s\"",
                                          {fidFiles[i]->Extension()});
  for (size_t i = 0; i < fidFiles.size(); ++i) {
    // Renumbered before the check, since the file's own rule for its extension looks at whether
    // its number is 0.
    fidFiles[i]->SetNumber(static_cast<int32_t>(i));
    fidFiles[i]->CheckValid(aForBuild);
  }
}

bool TzvFilesDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvFilesDescriptor*>(aItem);
  if (other->fidFiles.size() != fidFiles.size()) return false;
  for (size_t i = 0; i < fidFiles.size(); ++i)
    if (!fidFiles[i]->IsEqual(other->fidFiles[i])) return false;
  return true;
}

void TzvFilesDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // Checked before anything is written, so a client that is too old leaves the stream untouched.
  if (aClientVersion < zvcDictItemVersion3ClientVersion)
    throw EzvFilesDescriptorException(zvrcIncompatibleServerVersion);
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(FileCount());
  for (TzvFileDescriptor* file : fidFiles) {
    aWriter.WriteString(file->ClassName());
    aWriter.WriteString(file->Extension());
    file->SaveToWriter(aWriter, aClientVersion);
  }
}

void TzvFilesDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EzvFilesDescriptorException(zvrcIncompatibleStream);
  const int32_t count = aReader.ReadInteger();
  if (count < 0) throw EzvFilesDescriptorException(zvrcIncompatibleStream);
  // Only the files go: the custom strings were just read with the item part.
  FreeFiles();
  // Files are created as they are read, so a forged count costs nothing before the stream runs out.
  for (int32_t i = 0; i < count; ++i) {
    const TzvString className = aReader.ReadString();
    // The stored class name decides which descriptor class is created; a name that finds no class
    // ends the load, as the layout of its data would be unknown.
    TzvClassRef cls = FindDescriptorClass(&TzvFileDescriptor::zvClassInfo, className);
    if (cls == nullptr)
      throw EzvFilesDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                        {std::u16string_view(u"FileDescriptor"), className});
    TzvString extension = aReader.ReadString();
    // The base file's name comes from the table; whatever extension was stored for it is ignored.
    if (i == 0) extension.clear();
    TzvFileDescriptor* file = CreateFile(cls, extension);
    // Added to the list before its data is read: if reading raises, the list already owns the file
    // and frees it later.
    fidFiles.push_back(file);
    file->SetNumber(i);
    file->LoadFromReader(aReader);
  }
}

void TzvFilesDescriptor::AddChangeNotify(TzvDictionaryItem* aItem) {
  if (fidFileChangeNotifies == nullptr) fidFileChangeNotifies = std::make_unique<TzvSortedList>();
  fidFileChangeNotifies->Add(aItem);
}

// The list exists only while something is registered; dropping it when empty lets Notify return at
// once.
void TzvFilesDescriptor::RemoveChangeNotify(TzvDictionaryItem* aItem) {
  if (fidFileChangeNotifies == nullptr) return;
  fidFileChangeNotifies->Remove(aItem);
  if (fidFileChangeNotifies->Count() == 0) fidFileChangeNotifies.reset();
}

// An old number of -1 stands for an insertion, a new number of -1 for a removal. An exception from
// an item passes to the caller and the remaining items are not told; an item registered during the
// round is first called at the next change.
void TzvFilesDescriptor::Notify(bool aBefore, int32_t aOld, int32_t aNew) {
  if (fidFileChangeNotifies == nullptr) return;
  // A snapshot: an item may unregister while it is being told.
  std::vector<TzvDictionaryItem*> items;
  items.reserve(static_cast<size_t>(fidFileChangeNotifies->Count()));
  for (int32_t i = 0; i < fidFileChangeNotifies->Count(); ++i)
    items.push_back(static_cast<TzvDictionaryItem*>(fidFileChangeNotifies->Items(i)));
  for (TzvDictionaryItem* item : items)
    item->FileChangeNotification(aBefore, aOld, aNew);
}
