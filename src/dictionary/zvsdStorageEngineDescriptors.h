// The descriptors that name a table's storage engines: record (and heap record with its heap and compression),
// record compression, heap, block heap, BLOB (and heap BLOB), auto-increment (and advanced auto-increment with start
// value and step), stream, and the base of named custom descriptors. The dictionary keeps only engine names and the
// few settings the engines need; whether a named engine exists is the storage layer's business when it creates it.
//
// Record, BLOB and auto-increment descriptors name a file of the table and follow the files descriptor's
// renumbering; they refuse the removal of their own file.
#pragma once

#include <cstdint>

#include "zvsdDictionaryItem.h"

// The storage layer's default engine of every kind, and the default record compression engine.
inline constexpr std::u16string_view zvcDefaultStorageEngine = u"sw5zCbqklxo";
inline constexpr std::u16string_view zvcDefaultRecordCompressionEngine = u"Smart";

// Header sections of the table file that the engines use, given by the owner at creation.
inline constexpr std::string_view zvcRecordHeaderSection = "Record";
inline constexpr std::string_view zvcBlobHeaderSection = "Blob";
inline constexpr std::string_view zvcAutoIncHeaderSection = "AutoInc";
inline constexpr std::string_view zvcStreamHeaderSection = "Stream";

// Client version from which the own parts are written in their newer versions.
inline constexpr int32_t zvcStorageDescriptorNewClientVersion = 20000;

// Implemented by the table descriptor: the field check makes sure a table with an auto-increment or BLOB field has
// the matching descriptor (adding the default one when it has none).
class IzvStorageDescriptorsOwner {
public:
  virtual void EnsureAutoIncDescriptor() = 0;
  virtual void EnsureBlobDescriptor() = 0;

protected:
  ~IzvStorageDescriptorsOwner() = default;
};

// ---- block heap, heap ----------------------------------------------------------------------------------------------

class TzvBaseBlockHeapDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseBlockHeapDescriptor(TzvPersistent* aParent);

  const TzvString& BlockHeapEngine() const noexcept { return bbhdBlockHeapEngine; }
  // Stored directly (no read-only check).
  void SetBlockHeapEngine(const TzvString& aValue) { bbhdBlockHeapEngine = aValue; }

  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvString bbhdBlockHeapEngine;
};

class TzvBaseHeapDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseHeapDescriptor(TzvPersistent* aParent);
  ~TzvBaseHeapDescriptor() override;

  const TzvString& HeapEngine() const noexcept { return bhdHeapEngine; }
  // Stored directly (no read-only check).
  void SetHeapEngine(const TzvString& aValue) { bhdHeapEngine = aValue; }
  TzvBaseBlockHeapDescriptor* BlockHeapDescriptor() const noexcept { return bhdBlockHeapDescriptor; }
  // Checks read-only, frees the current one and creates one of aClass (default TzvBaseBlockHeapDescriptor).
  TzvBaseBlockHeapDescriptor* AddBlockHeapDescriptor(TzvClassRef aClass = nullptr);
  void RemoveBlockHeapDescriptor();

  // Adds the default block heap first when there is none.
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvString bhdHeapEngine;
  TzvBaseBlockHeapDescriptor* bhdBlockHeapDescriptor = nullptr;
};

// ---- record, record compression ------------------------------------------------------------------------------------

class TzvBaseRecordCompressionDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseRecordCompressionDescriptor(TzvPersistent* aParent);

  const TzvString& RecordCompressionEngine() const noexcept { return brcdRecordCompressionEngine; }
  void SetRecordCompressionEngine(const TzvString& aValue);
  // The custom string "CompressType" (0 without one; a stored value outside 0 .. 255 raises ERangeError).
  uint8_t CompressType();
  // 0 removes the custom string; no read-only check.
  void SetCompressType(uint8_t aValue);

  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvString brcdRecordCompressionEngine;
};

class TzvBaseRecordDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  // Subscribes to the file change notifications of the table's files.
  explicit TzvBaseRecordDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection = zvcRecordHeaderSection);
  ~TzvBaseRecordDescriptor() override;

  int32_t FileNumber() const noexcept { return brdFileNumber; }
  // With a files descriptor related, 0 .. FileCount - 1, else 9999 "Invalid file number: %d".
  void SetFileNumber(int32_t aValue);
  const TzvString& RecordEngine() const noexcept { return brdRecordEngine; }
  void SetRecordEngine(const TzvString& aValue);
  const TzvAnsiString& HeaderSection() const noexcept { return brdHeaderSection; }
  // For an owner that created the descriptor through its class factory.
  void SetHeaderSection(std::string_view aValue) { brdHeaderSection = TzvAnsiString(aValue); }

  void FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  int32_t brdFileNumber = 0;
  TzvString brdRecordEngine;
  TzvAnsiString brdHeaderSection;
};

class TzvHeapRecordDescriptor : public TzvBaseRecordDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvHeapRecordDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection = zvcRecordHeaderSection);
  ~TzvHeapRecordDescriptor() override;

  TzvBaseHeapDescriptor* HeapDescriptor() const noexcept { return hrdHeapDescriptor; }
  TzvBaseHeapDescriptor* AddHeapDescriptor(TzvClassRef aClass = nullptr);
  void RemoveHeapDescriptor();
  TzvBaseRecordCompressionDescriptor* RecordCompressionDescriptor() const noexcept {
    return hrdRecordCompressionDescriptor;
  }
  TzvBaseRecordCompressionDescriptor* AddRecordCompressionDescriptor(TzvClassRef aClass = nullptr);
  void RemoveRecordCompressionDescriptor();

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvBaseHeapDescriptor* hrdHeapDescriptor = nullptr;
  TzvBaseRecordCompressionDescriptor* hrdRecordCompressionDescriptor = nullptr;
};

// ---- BLOB ----------------------------------------------------------------------------------------------------------

class TzvBaseBlobDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseBlobDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection = zvcBlobHeaderSection);
  ~TzvBaseBlobDescriptor() override;

  int32_t FileNumber() const noexcept { return bbdFileNumber; }
  void SetFileNumber(int32_t aValue);
  const TzvString& BlobEngine() const noexcept { return bbdBlobEngine; }
  void SetBlobEngine(const TzvString& aValue);
  const TzvAnsiString& HeaderSection() const noexcept { return bbdHeaderSection; }
  void SetHeaderSection(std::string_view aValue) { bbdHeaderSection = TzvAnsiString(aValue); }

  void FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  int32_t bbdFileNumber = 0;
  TzvString bbdBlobEngine;
  TzvAnsiString bbdHeaderSection;
};

class TzvHeapBlobDescriptor : public TzvBaseBlobDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvHeapBlobDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection = zvcBlobHeaderSection);
  ~TzvHeapBlobDescriptor() override;

  TzvBaseHeapDescriptor* HeapDescriptor() const noexcept { return hbdHeapDescriptor; }
  TzvBaseHeapDescriptor* AddHeapDescriptor(TzvClassRef aClass = nullptr);
  void RemoveHeapDescriptor();

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvBaseHeapDescriptor* hbdHeapDescriptor = nullptr;
};

// ---- auto-increment ------------------------------------------------------------------------------------------------

class TzvBaseAutoIncDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseAutoIncDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection = zvcAutoIncHeaderSection);
  ~TzvBaseAutoIncDescriptor() override;

  int32_t FileNumber() const noexcept { return baidFileNumber; }
  void SetFileNumber(int32_t aValue);
  const TzvString& AutoIncEngine() const noexcept { return baidAutoIncEngine; }
  void SetAutoIncEngine(const TzvString& aValue);
  const TzvAnsiString& HeaderSection() const noexcept { return baidHeaderSection; }
  void SetHeaderSection(std::string_view aValue) { baidHeaderSection = TzvAnsiString(aValue); }

  void FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  int32_t baidFileNumber = 0;
  TzvString baidAutoIncEngine;
  TzvAnsiString baidHeaderSection;
};

// Start value and step of an advanced auto-increment: 1 .. 4294967295.
using TzvAutoIncStepRange = uint32_t;

class TzvAdvAutoIncDescriptor : public TzvBaseAutoIncDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvAdvAutoIncDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection = zvcAutoIncHeaderSection);

  TzvAutoIncStepRange InitialValue() const noexcept { return aaidInitialValue; }
  // Check read-only; 0 raises ERangeError.
  void SetInitialValue(TzvAutoIncStepRange aValue);
  TzvAutoIncStepRange Step() const noexcept { return aaidStep; }
  void SetStep(TzvAutoIncStepRange aValue);

  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvAutoIncStepRange aaidInitialValue = 1;
  TzvAutoIncStepRange aaidStep = 1;
};

// ---- stream, custom ------------------------------------------------------------------------------------------------

class TzvBaseStreamDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseStreamDescriptor(TzvPersistent* aParent, std::string_view aHeaderSection = zvcStreamHeaderSection);

  const TzvString& StreamEngine() const noexcept { return bsdStreamEngine; }
  void SetStreamEngine(const TzvString& aValue);
  const TzvAnsiString& HeaderSection() const noexcept { return bsdHeaderSection; }
  void SetHeaderSection(std::string_view aValue) { bsdHeaderSection = TzvAnsiString(aValue); }

  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvString bsdStreamEngine;
  TzvAnsiString bsdHeaderSection;
};

class TzvBaseCustomDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  // aName must pass the identifier check (10068 "Invalid name.").
  TzvBaseCustomDescriptor(TzvPersistent* aParent, const TzvString& aName);
  // Unnamed; for the class factory, followed by InitName.
  explicit TzvBaseCustomDescriptor(TzvPersistent* aParent);

  // The virtual constructor: a new descriptor of aClass (default TzvBaseCustomDescriptor; it must descend from it,
  // else 15499) below aParent, named aName.
  static TzvBaseCustomDescriptor* CreateNamed(TzvClassRef aClass, TzvPersistent* aParent, const TzvString& aName);
  // Gives a descriptor made by the class factory its name (identifier check, 10068).
  virtual void InitName(const TzvString& aName);

  const TzvString& Name() const noexcept { return bcdName; }

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;

private:
  TzvString bcdName;
};

// The registry variables of the families.
extern TzvClassRegistry* gBaseBlockHeapDescriptorRegistry;
extern TzvClassRegistry* gBaseHeapDescriptorRegistry;
extern TzvClassRegistry* gBaseRecordDescriptorRegistry;
extern TzvClassRegistry* gBaseRecordCompressionDescriptorRegistry;
extern TzvClassRegistry* gBaseBlobDescriptorRegistry;
extern TzvClassRegistry* gBaseAutoIncDescriptorRegistry;
extern TzvClassRegistry* gBaseStreamDescriptorRegistry;
extern TzvClassRegistry* gBaseCustomDescriptorRegistry;
