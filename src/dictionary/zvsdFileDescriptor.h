// A table's files: TzvFileDescriptor describes one file (extension, description, block size, sizing), and
// TzvFilesDescriptor keeps them in file order (file 0 is the base file, named after the table) and tells registered
// items when files are inserted, moved or removed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvsdDictionaryItem.h"

class TzvFileDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  explicit TzvFileDescriptor(TzvPersistent* aParent, const TzvString& aExtension = TzvString());

  const TzvString& Extension() const noexcept { return fdExtension; }
  // Stores the extension as given; the files descriptor checks names before it calls this.
  void SetExtension(const TzvString& aValue) { fdExtension = aValue; }
  const TzvString& Desc() const noexcept { return fdDesc; }
  void SetDesc(const TzvString& aValue) { fdDesc = aValue; }
  TzvBlockSize BlockSize() const noexcept { return fdBlockSize; }
  // Checks read-only when the code changes.
  void SetBlockSize(TzvBlockSize aValue);
  int32_t BlockSizeBytes() const noexcept { return zvBlockSizeToBytes(fdBlockSize); }
  // 4096, 8192, 16384, 32768 or 65536; others raise EzvFileDescriptorException 10004 "%d is not a valid BlockSize".
  void SetBlockSizeBytes(int32_t aValue);
  // The usable bytes of a block, from the data dictionary above (8712 without one).
  int32_t UsableBlockSize() const;
  TzvGrowSize InitialSize() const noexcept { return fdInitialSize; }
  // Values below 1 raise ERangeError.
  void SetInitialSize(TzvGrowSize aValue);
  TzvGrowSize GrowSize() const noexcept { return fdGrowSize; }
  void SetGrowSize(TzvGrowSize aValue);
  int32_t Number() const noexcept { return fdNumber; }
  void SetNumber(int32_t aValue) noexcept { fdNumber = aValue; }
  // The custom string "$FileID".
  TzvString FileID() const;
  void SetFileID(const TzvString& aValue);

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvString fdExtension;
  TzvString fdDesc;
  TzvBlockSize fdBlockSize = TzvBlockSize::zvbs4k;
  TzvGrowSize fdInitialSize = 4;
  TzvGrowSize fdGrowSize = 1;
  int32_t fdNumber = 0;
};

// The registry variable of the file descriptor family.
extern TzvClassRegistry* gFileDescriptorRegistry;
extern TzvClassRegistry* gFilesDescriptorRegistry;

class TzvFilesDescriptor : public TzvDictionaryItem, public IzvChangeNotifySource {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  explicit TzvFilesDescriptor(TzvPersistent* aParent);
  ~TzvFilesDescriptor() override;

  int32_t FileCount() const noexcept { return static_cast<int32_t>(fidFiles.size()); }
  TzvFileDescriptor* FileDescriptor(int32_t aIndex) const { return fidFiles.at(static_cast<size_t>(aIndex)); }

  // Appends a file (no notification). The first file must have an empty extension, later ones a valid identifier
  // (10042 "Invalid file extension: "<ext>""), unique ignoring case (10009 "Duplicated file extension: "<ext>"").
  // aClass (default TzvFileDescriptor) must be a registered file descriptor class.
  TzvFileDescriptor* AddFile(const TzvString& aExtension, TzvBlockSize aBlockSize = TzvBlockSize::zvbs4k,
                             const TzvString& aDesc = TzvString(), TzvClassRef aClass = nullptr);
  // aInx 0 .. FileCount (9999 "Index out of bounds: %d"); notifications (-1, aInx) around the insertion.
  TzvFileDescriptor* InsertFileAt(int32_t aInx, const TzvString& aExtension,
                                  TzvBlockSize aBlockSize = TzvBlockSize::zvbs4k, const TzvString& aDesc = TzvString(),
                                  TzvClassRef aClass = nullptr);
  // Both 1 .. FileCount - 1 (the base file never moves); notifications (aFrom, aTo).
  void MoveFile(int32_t aFrom, int32_t aTo);
  // File 0 raises 15502; numbers outside 1 .. FileCount - 1 do nothing; notifications (aInx, -1).
  void RemoveFile(int32_t aInx);
  void RenameFile(int32_t aInx, const TzvString& aNewExtension);
  void RenameFile(const TzvString& aOldExtension, const TzvString& aNewExtension);
  // The first file whose extension equals aFileExt ignoring case, else -1.
  int32_t GetFileFromExt(const TzvString& aFileExt) const;

  void Clear(bool aNotify) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

  // Registration of items for file change notifications (RegisterFileChangeNotify of the item base).
  void AddChangeNotify(TzvDictionaryItem* aItem) override;
  void RemoveChangeNotify(TzvDictionaryItem* aItem) override;
  int32_t FileChangeNotifyCount() const { return fidFileChangeNotifies ? fidFileChangeNotifies->Count() : 0; }

private:
  TzvFileDescriptor* CreateFile(TzvClassRef aClass, const TzvString& aExtension);
  void Notify(bool aBefore, int32_t aOld, int32_t aNew);
  void Renumber() noexcept;
  void FreeFiles() noexcept;
  void CheckIndex(int32_t aIndex, int32_t aLow, int32_t aHigh) const;
  void CheckNewExtension(const TzvString& aExtension, bool aFirst) const;

  std::unique_ptr<TzvSortedList> fidFileChangeNotifies;
  std::vector<TzvFileDescriptor*> fidFiles;
};
