// The data dictionary: the root of a table's schema tree. It adds what belongs to the table file as a whole (files,
// stream engine, dictionary version, header signature, encryption engine name, identity, read-only state) to the
// table part of TzvBaseTableDescriptor, and owns the dictionary stream: one versioned form, written for a given
// client version (old flat layout for versions 1-2, tree layout for 3-5) and read back in every version.
#pragma once

#include <cstdint>

#include "zvsdFieldsDescriptor.h"
#include "zvsdTableDescriptor.h"

class TzvFilesDescriptor;
class TzvBaseStreamDescriptor;

// Dictionary versions and the client versions that cap them.
inline constexpr int32_t zvcDictVersionMin = 1;
inline constexpr int32_t zvcDictVersionMax = 5;
inline constexpr int32_t zvcDictOldLayoutClientVersion = 20000; // below: old layout, version 2 at most
inline constexpr int32_t zvcDictVersion4ClientVersion = 30900;  // below: version 3 at most
inline constexpr int32_t zvcDictVersion5ClientVersion = 47005;  // below: version 4 at most

// The stream mark at the start and end of every dictionary stream.
inline constexpr std::u16string_view zvcDictionaryStreamMark = u"Zorvane";
inline constexpr TzvBlockSignature zvcHeaderSignatureV1 = {'Z', 'V', '!', '1'};
inline constexpr TzvBlockSignature zvcHeaderSignatureV2 = {'Z', 'V', '!', '2'};

// The dictionary version a client of aClientVersion receives for a dictionary of aVersion (never raised).
int32_t zvNegotiateDictionaryVersion(int32_t aVersion, int32_t aClientVersion) noexcept;

class TzvDataDictionary : public TzvBaseTableDescriptor,
                          public IzvDataDictionaryRoot,
                          public IzvDictionaryVersionSource {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  // A new dictionary with the defaults: stream and record descriptors of the base classes, file 0
  // "Data/DataDict File", the unique main index "Sequential Access Index", version 3, "ZV!2".
  TzvDataDictionary();
  ~TzvDataDictionary() override;

  // ---- virtual operation added ----
  // The bytes of a block the table storage may use: here the whole block.
  virtual uint32_t UsableBlockSize(TzvBlockSizeAll aBlockSize);

  // ---- IzvDataDictionaryRoot ----
  int32_t ddNextID() override;
  void ddCheckReadOnly() override { CheckReadOnly(); }
  int32_t ddUsableBlockSize(TzvBlockSize aBlockSize) override;
  // ---- IzvDictionaryVersionSource ----
  int32_t ddGetVersion() const override { return ddVersion; }

  // ---- overrides ----
  void CheckReadOnly() override;
  bool RequiresPackSelf() override;
  void tdInternalClear(bool aLeaveEmpty, bool aNotify) override;
  TzvString btdFullName() const override;
  void AssignOnlyFields(TzvBaseTableDescriptor* aSource) override;
  bool FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                   TzvDictionaryItem* aFrom = nullptr) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  // Another dictionary is copied through its stream at the current version; other sources go to the item base.
  void Assign(TzvDictionaryItem* aSource) override;

  // ---- properties ----
  const TzvGuid& Guid() const noexcept { return ddGuid; }
  void SetGuid(const TzvGuid& aValue) noexcept { ddGuid = aValue; }
  const TzvGuid& CacheGuid() const noexcept { return ddCacheGuid; }
  int32_t Version() const noexcept { return ddVersion; }
  // Checks read-only; 1 .. 5 (others ERangeError).
  void SetVersion(int32_t aValue);
  int32_t CurrentID() const noexcept { return ddCurrentID; }
  void SetCurrentID(int32_t aValue) noexcept { ddCurrentID = aValue; }
  int32_t CacheCurrentID() const noexcept { return ddCacheCurrentID; }
  bool MissingInformation() const noexcept { return ddMissingInformation; }
  const TzvString& BaseName() const noexcept { return ddBaseName; }
  void SetBaseName(const TzvString& aValue) { ddBaseName = aValue; }
  bool ReadOnly() const noexcept { return ddReadOnly; }
  TzvFilesDescriptor* FilesDescriptor() const noexcept { return ddFilesDescriptor; }
  TzvBaseStreamDescriptor* StreamDescriptor() const noexcept { return ddStreamDescriptor; }
  bool UseByteOrderForWideString() const noexcept { return ddUseByteOrderForWideString; }
  void SetUseByteOrderForWideString(bool aValue);
  const TzvBlockSignature& HeaderSignature() const noexcept { return ddHeaderSignature; }
  void SetHeaderSignature(const TzvBlockSignature& aValue);
  const TzvString& EncryptionEngine() const noexcept { return ddEncryptionEngine; }
  void SetEncryptionEngine(const TzvString& aValue);

  // Freezes the dictionary for sharing between threads and activates the item cache of the whole tree. There is no
  // way back.
  void MakeReadOnly();

  TzvBaseStreamDescriptor* AddStreamDescriptor(TzvClassRef aClass = nullptr);
  void RemoveStreamDescriptor();
  // -1 without a file of that extension.
  int32_t GetFileFromExt(const TzvString& aExt) const;

  // Converts a copy of a cacheable dictionary into the dictionary of its client cache table.
  void MakeCache(bool aSilent);

  // ---- the stream ----
  void WriteToWriter(TzvWriter& aWriter, int32_t aClientVersion);
  void WriteToStream(TzvStream& aStream, int32_t aClientVersion);
  void ReadFromReader(TzvReader& aReader);
  // Empties the dictionary, reads it and checks it (not for build). On failure the dictionary holds the defaults of
  // a new one and the exception passes on.
  void ReadFromStream(TzvStream& aStream, const TzvString& aBaseName);
  // A new dictionary assigned from this one.
  TzvDataDictionary* Duplicate();

protected:
  // Clears the read-only flag; the server's own dictionary uses it while the engine changes a table's definition.
  void ClearReadOnlyFlag() noexcept { ddReadOnly = false; }

private:
  void ddSaveStateToCustomStrings();
  void ddLoadStateFromCustomStrings();
  bool WillStrip(int32_t aWrittenVersion, int32_t aClientVersion) const;
  void WriteOldLayout(TzvWriter& aWriter, int32_t aWrittenVersion, int32_t aClientVersion);
  void ReadOldLayout(TzvReader& aReader, int32_t aVersion);

  TzvGuid ddGuid{};
  TzvGuid ddCacheGuid{};
  int32_t ddVersion = 3;
  int32_t ddCurrentID = 0;
  int32_t ddCacheCurrentID = 0;
  bool ddMissingInformation = false;
  TzvString ddBaseName;
  bool ddReadOnly = false;
  TzvFilesDescriptor* ddFilesDescriptor = nullptr;
  TzvBaseStreamDescriptor* ddStreamDescriptor = nullptr;
  bool ddUseByteOrderForWideString = true;
  TzvBlockSignature ddHeaderSignature = zvcHeaderSignatureV2;
  TzvString ddEncryptionEngine;
};

// ---- the "Disable30900LocaleFixes" switch --------------------------------------------------------------------------

// Sets zvDisable30900LocaleFixes from the command line switch "Disable30900LocaleFixes". The dictionary module runs
// it once when it starts, before it registers its classes.
void zvReadDisable30900LocaleFixes();

// Sets zvDisable30900LocaleFixes for its lifetime and restores the previous value afterwards (tests, tools).
class TzvDisable30900LocaleFixesScope {
public:
  explicit TzvDisable30900LocaleFixesScope(bool aValue) noexcept : fOld(zvDisable30900LocaleFixes) {
    zvDisable30900LocaleFixes = aValue;
  }
  ~TzvDisable30900LocaleFixesScope() { zvDisable30900LocaleFixes = fOld; }
  TzvDisable30900LocaleFixesScope(const TzvDisable30900LocaleFixesScope&) = delete;
  TzvDisable30900LocaleFixesScope& operator=(const TzvDisable30900LocaleFixesScope&) = delete;

private:
  bool fOld;
};
