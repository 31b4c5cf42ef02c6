// A table's fields (TzvFieldsDescriptor) and the record layout they fix. This is the only place where record offsets
// are computed; storage engines, cursors, the SQL layer and clients ask it.
//
// Layout of a record buffer:
//   - the fields back to back from byte 0, field i at the sum of the lengths of fields 0 .. i-1 (no padding);
//   - the logical record length fsdLogRecLen = sum of all lengths;
//   - the NULL bitmap at fsdLogRecLenAlign = fsdLogRecLen rounded up to 4 (a version-1 dictionary keeps it at
//     fsdLogRecLen; a loaded dictionary keeps the value of its stream), (FieldCount + 31) div 32 little-endian 32-bit
//     words, field i NULL when bit i mod 32 of word i div 32 is set;
//   - record length = fsdLogRecLenAlign + the bitmap (version 1: fsdLogRecLen rounded up to 4 + the bitmap);
//   - buffers of the record allocator have record length + 4 bytes.
// The bitmap is read and written byte by byte (bit i is bit i mod 8 of byte i div 8), which is the same bits as the
// little-endian words and needs no alignment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zvllMemoryManager.h"
#include "zvsdFieldDescriptor.h"

class TzvStringList;

// Implemented by the data dictionary: its version (1 .. 5). The list operations of the fields descriptor need it
// and fail with 8712 when no dictionary above answers it.
class IzvDictionaryVersionSource {
public:
  virtual int32_t ddGetVersion() const = 0;

protected:
  ~IzvDictionaryVersionSource() = default;
};

// The fields of a record (or a key) as filters, scripts and key engines read them.
class IzvFieldsSource {
public:
  // The filter view of field aField in aData: false for an invalid number. aIsNull when aData is nil or the field
  // is NULL; aSize the field's units (for zvtShortString the stored length byte, with aValue past it); aValue the
  // field's address.
  virtual bool GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData, TzvFieldType& aType,
                                 int32_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) = 0;
  virtual TzvVariant GetFieldAsVariant(const void* aBuffer, int32_t aField) = 0;
  virtual bool BlobsSupported() = 0;
  virtual int32_t GetFieldFromName(const TzvString& aFieldName) = 0;
  virtual int32_t GetFieldCount() = 0;
  virtual IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) = 0;
  // The cursor behind the source (an abstract cursor), nil for dictionary-level sources.
  virtual TzvObject* GetCursor() = 0;
  virtual int32_t GetFieldsOffset() = 0;

protected:
  ~IzvFieldsSource() = default;
};

// Stream version of the fields descriptor's own part.
inline constexpr int32_t zvcFieldsDescriptorStreamVersion = 2;

class TzvFieldsDescriptor : public TzvDictionaryItem, public IzvChangeNotifySource, public IzvFieldsSource {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  explicit TzvFieldsDescriptor(TzvPersistent* aParent);
  ~TzvFieldsDescriptor() override;

  // ---- fields ----
  int32_t FieldCount() const noexcept { return static_cast<int32_t>(fsdFields.size()); }
  // No range check: aIndex must be 0 .. FieldCount - 1.
  TzvFieldDescriptor* FieldDescriptor(int32_t aIndex) const noexcept { return fsdFields[static_cast<size_t>(aIndex)]; }

  // ---- list operations (check read-only first; the dictionary above must answer its version, else 8712) ----
  // Appends a field of aClass (default TzvFieldDescriptor): 10038 for an invalid name, 10009 "Duplicated field
  // name: %s" for a name already present. No notification.
  TzvFieldDescriptor* AddField(const TzvString& aName, const TzvString& aDesc, TzvFieldType aType, int32_t aUnits,
                               int32_t aDecPl, bool aRequired, TzvClassRef aClass = nullptr);
  // Appends a copy of aFieldDescriptor (through its stream at the program's version, keeping the new field's ID,
  // offset and length); a failed copy removes the new field again.
  TzvFieldDescriptor* AddField(TzvFieldDescriptor* aFieldDescriptor);
  // aInx 0 .. FieldCount (9999); notifications (-1, aInx) around it (no after-call when appending at the end).
  TzvFieldDescriptor* InsertFieldAt(int32_t aInx, const TzvString& aName, const TzvString& aDesc, TzvFieldType aType,
                                    int32_t aUnits, int32_t aDecPl, bool aRequired, TzvClassRef aClass = nullptr);
  // Both valid field numbers (9999); notifications (aFrom, aTo).
  void MoveField(int32_t aFrom, int32_t aTo);
  // An invalid number does nothing; notifications (aInx, -1) (the after-call only when not the last field).
  void RemoveField(int32_t aInx);
  void Clear(bool aNotify) override;

  TzvDictionaryItem* AddValidations(TzvClassRef aClass = nullptr);
  TzvDictionaryItem* EnsureValidations();
  void RemoveValidations();
  TzvDictionaryItem* Validations() const noexcept { return fsdValidations; }

  // fsdLogRecLenAlign := fsdLogRecLen rounded up to 4.
  void UpdateLogRecLenAlign() noexcept;
  // Every field's length from its definition, the fields laid out again from 0, then UpdateLogRecLenAlign.
  void UpdateSetupAndOffsets();
  // Calls FieldChangeNotification on every registered item in list order.
  void fsdFieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField);

  // ---- IzvChangeNotifySource ----
  void AddChangeNotify(TzvDictionaryItem* aItem) override;
  void RemoveChangeNotify(TzvDictionaryItem* aItem) override;
  int32_t FieldChangeNotifyCount() const { return fsdFieldChangeNotifies ? fsdFieldChangeNotifies->Count() : 0; }

  // ---- lookup ----
  // The number of the field named aFieldName ignoring case, or -1.
  int32_t GetFieldFromName(const TzvString& aFieldName) override;
  // The same for a name already in the form of zvFieldNameLowerCase (hash chains while the cache is active).
  int32_t GetFieldFromNameFast(const TzvString& aLowerCaseName) const;
  // Clears aStrings and adds every name with its descriptor as object.
  void GetFields(TzvStringList& aStrings) const;

  bool HasAutoIncField(int32_t& aField);
  bool HasAutoGuidField(int32_t& aField);
  bool HasRecRevField(int32_t& aField);
  bool HasRefNrField(int32_t& aField);
  bool HasModifyLSNField(int32_t& aField);
  bool HasInsertLSNField(int32_t& aField);
  bool HasBlobFields(std::vector<int32_t>& aBlobFields);
  // The same into aList, taken from the cached special-fields info whenever there is one; nil only answers.
  bool HasBlobFields(std::vector<int32_t>* aList);
  // Same count and, field by field, the same length and equivalent types; fills aBlobFields (when given) with the
  // BLOB field numbers of this descriptor.
  bool HasSameFields(TzvFieldsDescriptor* aSource, std::vector<int32_t>* aBlobFields = nullptr);

  // The custom string "OriginalFieldCount", else FieldCount; 0 removes the entry.
  int32_t OriginalFieldCount();
  void SetOriginalFieldCount(int32_t aValue);

  // Releases what aInfo held and hands out a reference to the cached info, or a freshly computed one.
  void GetSpecialFieldsInfo(PzvSpecialFieldsInfo& aInfo);
  // Hands out a reference to the diff compressor info of this layout (built and, while the cache is active,
  // published once).
  void GetDiffCompressionInfo(PzvDiffCompressorInfo& aDCI);

  // ---- layout ----
  // The record length (record data + NULL bitmap).
  int32_t RecordLength() const;
  int32_t LogicalRecordLength() const noexcept { return fsdLogRecLenAlign; }
  int32_t FieldsOffset() const noexcept { return 0; }
  int32_t LogRecLen() const noexcept { return fsdLogRecLen; }
  int32_t LogRecLenAlign() const noexcept { return fsdLogRecLenAlign; }
  // The pool of record buffers (record length + 4 bytes).
  TzvMemoryPool RecordAllocator() const;

  // ---- record access (aData is a record buffer of this layout) ----
  // Zero-fills the record and marks every field NULL; nothing for nil or without fields.
  void InitRecord(void* aData) const;
  bool IsRecordFieldNull(int32_t aField, const void* aData) const;
  bool IsRecordFieldNullFast(int32_t aField, const void* aData) const noexcept {
    const auto* bitmap = static_cast<const uint8_t*>(aData) + fsdLogRecLenAlign;
    return (bitmap[aField >> 3] >> (aField & 7)) & 1u;
  }
  void GetRecordField(int32_t aField, const void* aData, bool& aIsNull, void* aValue) const;
  void SetRecordField(int32_t aField, void* aData, const void* aValue) const;
  void SetRecordFieldNull(int32_t aField, void* aData, bool aIsNull) const;
  bool GetRecordFieldForFilter(int32_t aField, const void* aData, const void*& aValue, int32_t& aSize,
                               TzvFieldType& aType) const;
  const void* GetRecordFieldForFilter(int32_t aField, const void* aData) const noexcept;
  TzvVariant fsdGetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex);
  TzvVariant fsdGetFieldByNameAsVariant(const void* aRecordBuffer, const TzvString& aName);
  void fsdSetFieldByIndexAsVariant(void* aData, int32_t aField, const TzvVariant& aValue);
  void fsdSetFieldByNameAsVariant(void* aData, const TzvString& aName, const TzvVariant& aValue);
  // One line "<name>: <value>" per field, "<?>" for a value without text.
  TzvString RecordBufferToString(const void* aRecordBuffer);

  // ---- IzvFieldsSource ----
  bool GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData, TzvFieldType& aType, int32_t& aSize,
                         bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
  TzvVariant GetFieldAsVariant(const void* aBuffer, int32_t aField) override {
    return fsdGetFieldByIndexAsVariant(aBuffer, aField);
  }
  bool BlobsSupported() override { return false; }
  int32_t GetFieldCount() override { return FieldCount(); }
  IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) override;
  TzvObject* GetCursor() override { return nullptr; }
  int32_t GetFieldsOffset() override { return 0; }

  // ---- item ----
  void ActivateCache() override;
  void DeactivateCache() override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
  bool FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                   TzvDictionaryItem* aFrom = nullptr) override;

private:
  int32_t DictionaryVersion() const;
  void CheckFieldIndex(int32_t aField) const;
  void FollowLogRecLen(int32_t aVersion) noexcept;
  void Relayout(int32_t aFrom) noexcept;
  TzvFieldDescriptor* NewField(const TzvString& aName, const TzvString& aDesc, TzvFieldType aType, int32_t aUnits,
                               int32_t aDecPl, bool aRequired, TzvClassRef aClass);
  void ComputeSpecialFieldsInfo(TzvSpecialFieldsInfo& aInfo, bool aBuildHash);
  bool SpecialField(TzvSpecialFieldType aType, int32_t& aField);
  void FreeFields() noexcept;
  // Raises 15495 "Maximum record size has been exceeded" unless one more field of aLength bytes leaves the record
  // (field data rounded up to 4, plus the NULL bitmap) within zvMaxBufferSize bytes.
  void CheckRecordRoom(int64_t aLength) const;
  // Whether a field answers to the lower-case name, for the changing operations: a hash lookup (the name index is
  // built on first use and kept while fields are appended), so that adding n fields takes linear time.
  bool NameTaken(const TzvString& aLowerCaseName);
  void NameIndexAdd(TzvFieldDescriptor* aField);
  // Called whenever a field goes or a name changes.
  void NamesChanged() noexcept;

  friend class TzvFieldDescriptor;

  TzvDictionaryItem* fsdValidations = nullptr;
  int32_t fsdLogRecLen = 0;
  int32_t fsdLogRecLenAlign = 0;
  int32_t fsdCachedGetRecordLength = 0;
  TzvMemoryPool fsdRecordAllocator;
  std::unique_ptr<TzvSortedList> fsdFieldChangeNotifies;
  TzvClassRef fsdCachedEngineClass = nullptr;
  std::vector<TzvFieldDescriptor*> fsdFieldHashList;
  PzvSpecialFieldsInfo fsdCachedSpecialFieldsInfo = nullptr;
  PzvDiffCompressorInfo fsdCachedDiffCompressorInfo = nullptr;
  std::vector<TzvFieldDescriptor*> fsdFields;
  // Lower-case name to the first field of that name; only touched by the changing operations (never by lookups,
  // which may run on several threads at once).
  std::unordered_map<TzvString, TzvFieldDescriptor*> fsdNameIndex;
  bool fsdNameIndexValid = false;

public:
  // The validations engine class cached by the validations handler.
  TzvClassRef CachedEngineClass() const noexcept { return fsdCachedEngineClass; }
  void SetCachedEngineClass(TzvClassRef aClass) noexcept { fsdCachedEngineClass = aClass; }
};

// Registry of the fields descriptor family.
extern TzvClassRegistry* gFieldsDescriptorRegistry;
