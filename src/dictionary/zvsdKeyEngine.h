// Key engines: the only code that knows what the bytes of an index key mean. A key engine is made for one key
// descriptor (found by class name, "Descriptor" replaced by "Engine", in the key engine registry); it builds the key
// of a record, clears, copies and frees key buffers from a shared pool, orders keys (whole or by a leading part),
// orders a key against a record and two records, and shows a key as values, text and exception data. It also serves
// the fields-source interface, so that a record filter can evaluate a key buffer.
//
// This unit holds the base, the fixed keys of internal indices (reference number, 64-bit value, BLOB cache) and the
// bookmark handler:
//   reference key   8 bytes: reference number
//   Int64 key       8 bytes: the record's first 8 bytes
//   BLOB-cache key  28 bytes: BLOB number (8), field number (4), reference number (8), insert LSN (8)
//   bookmark        24-byte header (hash, index ID, position, key valid, deleted, 0, reference number, key length)
//                   followed by the key; the ELF hash covers bytes 4 .. the end of the key and is computed last.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllMemoryManager.h"
#include "zvllRegisterableEngine.h"
#include "zvllVariant.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsdTypes.h"

class TzvBaseKeyEngine;

// A bound of a key range, as the cursors hand it to the index engines' walks, record numbers and estimates, which
// pass it on to the key engine unchanged. A bound that is not valid leaves that side of the range open.
struct TzvRangeInfo {
  // A key buffer of the index's key engine.
  PzvKeyBuffer riKey = nullptr;
  // The partial key compared: number of key fields and partial length of the last one (0 and 0: the whole key).
  int32_t riFieldCount = 0;
  int32_t riPartitial = 0;
  // The bound itself lies outside the range.
  bool riExclusive = false;
  // The bound is given; without it that side of the range is open.
  bool riValid = false;
};

ZV_DECLARE_EXCEPTION(EzvBaseKeyEngineException, EzvBaseRegisterableEngineException);

// The values of a key: one element for a single value, one per key field for the whole key of a multi-field key
// (the variant array of the interface).
using TzvKeyValues = std::vector<TzvVariant>;

// The class record of key engine classes: the virtual constructor and the class-level descriptor check.
class TzvKeyEngineClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvCreate = TzvBaseKeyEngine* (*)(TzvBaseKeyDescriptor* aDescriptor);
  using TzvCheck = void (*)(TzvBaseKeyDescriptor* aDescriptor);
  constexpr TzvKeyEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvCreate aCreate,
                                  TzvCheck aCheckValidDescriptor, TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), keciCreate(aCreate),
        keciCheckValidDescriptor(aCheckValidDescriptor) {}
  TzvCreate keciCreate;
  TzvCheck keciCheckValidDescriptor;
};

extern TzvClassRegistry* gKeyEngineRegistry;

// How a key compares when it is a single field of a plain type: the B*-tree engines then compare it inline (the
// searched value read once, each node image's field read directly) instead of through CompareKey. kcfGeneric: only
// through CompareKey. The shape describes CompareKey exactly for whole keys (field count 0 or more, no partial
// length), and with a partial length too where PartialCuts says so; an engine whose CompareKey differs from it keeps
// kcfGeneric.
enum class TzvKeyCompareForm : uint8_t {
  kcfGeneric,
  kcfInt32,     // a signed 32-bit value
  kcfUInt32,    // an unsigned 32-bit value
  kcfInt64,     // a signed 64-bit value
  kcfWideUnits, // UTF-16 units up to a zero unit or Units characters, by unit value
  kcfNullBytes  // 8-bit characters up to a zero byte or Units characters, by byte value
};
struct TzvKeyCompareShape {
  TzvKeyCompareForm Form = TzvKeyCompareForm::kcfGeneric;
  bool Descending = false;
  // Bit 0 of the image's first byte marks the field NULL; a NULL against a value compares as -NullOrder.
  bool Nulls = false;
  int8_t NullOrder = 1;
  // The field's place in the image and, for kcfWideUnits and kcfNullBytes, the characters it holds at most.
  uint16_t Offset = 0;
  uint16_t Units = 0;
  // A text form whose partial comparison (a partial length n) compares the first n characters of both sides the
  // same way.
  bool PartialCuts = false;
};

class TzvBaseKeyEngine : public TzvBaseRegisterableEngine, public IzvFieldsSource {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)

  // Keeps the descriptor (not owned), takes its key length (above 65535: ERangeError) and the pool of that item size,
  // and creates and activates the filter engine of the descriptor's filter over the related record layout.
  explicit TzvBaseKeyEngine(TzvBaseKeyDescriptor* aDescriptor);
  ~TzvBaseKeyEngine() override;
  TzvBaseKeyEngine(const TzvBaseKeyEngine&) = delete;
  TzvBaseKeyEngine& operator=(const TzvBaseKeyEngine&) = delete;

  // The engine of aDescriptor; without one EzvBaseKeyEngineException 15503 "Unknown Key engine: "<name>"".
  static TzvBaseKeyEngine* CreateFor(TzvBaseKeyDescriptor* aDescriptor);
  // The same as a result: aKeyEngine nil first; 15503 with the message in the thread's slot.
  static TzvResult TryCreateFor(TzvBaseKeyDescriptor* aDescriptor, TzvBaseKeyEngine*& aKeyEngine);
  // The class-level check of the descriptor's engine class (same error without one).
  static void CheckValidBaseFromDescriptor(TzvBaseKeyDescriptor* aDescriptor);
  static bool SupportsReindex() { return true; }

  // Adds "KeyLength", "Fields" (name = type per key field) and "Filter".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // --- IzvFieldsSource: a key buffer seen as a record ---
  TzvVariant GetFieldAsVariant(const void* aBuffer, int32_t aField) override;
  bool BlobsSupported() override { return false; }
  TzvObject* GetCursor() override { return nullptr; }

  virtual int32_t GetKeyFieldOffset(int32_t) { return -1; }

  // --- buffers ---
  // A pool item cleared with ClearKey.
  PzvKeyBuffer AllocKey();
  void FreeKey(PzvKeyBuffer& aKey);
  virtual void CopyKey(const void* aFrom, void* aTo);
  virtual void ClearKey(PzvKeyBuffer aKey) = 0;
  // 0, 1 "Key has been filtered" when the key filter rejects the record (unless aIgnoreFilter), or another code.
  virtual TzvResult BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr aRefNr, bool aIgnoreFilter) = 0;
  virtual TzvResult KeyToRecord(const void* aKey, void* aRecord);

  // --- comparisons: -1, 0, 1 ---
  virtual int32_t CompareKey(const void* aKey1, const void* aKey2, int32_t aFieldCount, int32_t aPartialLen) = 0;
  virtual int32_t CompareKey(const void* aKey1, const void* aKey2) { return CompareKey(aKey1, aKey2, 0, 0); }
  // Builds the record's key into a scratch key (filter ignored; a failure raises its code), compares, frees it.
  virtual int32_t CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr aRefNr, int32_t aFieldCount,
                                     int32_t aPartialLen);
  virtual int32_t CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr aRefNr);
  virtual int32_t CompareRecord(const void* aRecord1, TzvRefNr aRefNr1, const void* aRecord2, TzvRefNr aRefNr2,
                                int32_t aFieldCount, int32_t aPartialLen);
  virtual int32_t CompareRecord(const void* aRecord1, TzvRefNr aRefNr1, const void* aRecord2, TzvRefNr aRefNr2);
  virtual int32_t CompareRecord(const void* aRecord1, const void* aRecord2);

  // --- presentation ---
  // aField -1: the whole key (one value for a one-field key, one per field otherwise); aField >= 0: that field.
  virtual TzvKeyValues KeyAsVariant(const void* aKey, int32_t aField) = 0;
  // "NULL", "EMPTY", quoted text with inner quotes doubled, "[Error: message]"; joined by ", ". Never raises.
  virtual TzvString KeyAsString(const void* aKey);
  // One named value per key value; never raises.
  virtual void KeyAsExceptionData(const void* aKey, IzvExceptionDataContainer* aContainer);
  virtual bool KeyContainsNulls(const void*) { return false; }

  TzvBaseKeyDescriptor* KeyDescriptor() const noexcept { return bkeKeyDescriptor; }
  uint16_t KeyLength() const noexcept { return bkeKeyLength; }
  TzvBaseFilterEngine* Filter() const noexcept { return bkeFilter; }
  bool NLSVersionChanged() const noexcept { return bkeNLSVersionChanged; }
  bool ContainsExtended() const noexcept { return bkeContainsExtended; }
  int32_t MaxFieldCount() { return GetFieldCount(); }
  const TzvKeyCompareShape& CompareShape() const noexcept { return bkeCompareShape; }

protected:
  // True when a key filter exists and rejects the record.
  bool FilterRejects(const void* aRecord);
  // Runs aCompare with a scratch key that goes back to the pool in every case.
  template <class F> int32_t WithScratchKey(const void* aRecord, TzvRefNr aRefNr, F&& aCompare);

  TzvBaseKeyDescriptor* bkeKeyDescriptor;
  uint16_t bkeKeyLength = 0;
  TzvMemoryPool bkeMemoryPool;
  TzvBaseFilterEngine* bkeFilter = nullptr;
  bool bkeNLSVersionChanged = false;
  bool bkeContainsExtended = false;
  // Set by an engine whose whole-key comparison has an inline form; a subclass that changes CompareKey resets it.
  TzvKeyCompareShape bkeCompareShape;
};

// A key field of a fixed key as the fields-source interface shows it: units, decimals and code page 0, no locale.
class TzvFixedKeyField : public IzvFieldDescriptor {
public:
  constexpr TzvFixedKeyField(const char16_t* aName, TzvFieldType aType, int32_t aOffset) noexcept
      : fkfName(aName), fkfType(aType), fkfOffset(aOffset) {}
  TzvString GetFieldName() override { return fkfName; }
  TzvFieldType GetFieldType() override { return fkfType; }
  int32_t GetFieldUnits() override { return 0; }
  int32_t GetFieldDecPl() override { return 0; }
  TzvLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() override { return nullptr; }
  uint16_t GetFieldCodePage() override { return 0; }

  const char16_t* fkfName;
  TzvFieldType fkfType;
  int32_t fkfOffset;
};

// The fixed keys share their field handling: a table of key fields at fixed offsets.
class TzvFixedKeyEngine : public TzvBaseKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  TzvFixedKeyEngine(TzvBaseKeyDescriptor* aDescriptor, TzvFixedKeyField* aFields, int32_t aFieldCount,
                    bool aAnyNumberGivesField0);

  // A given name decides instead of the number (ASCII case ignored); aSize and aCodePage 0, NULL when aData is nil.
  bool GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData, TzvFieldType& aType, int32_t& aSize,
                         bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
  int32_t GetFieldFromName(const TzvString& aFieldName) override;
  int32_t GetFieldCount() override { return fkeFieldCount; }
  IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) override;
  int32_t GetFieldsOffset() override { return 0; }
  void ClearKey(PzvKeyBuffer aKey) override;

private:
  TzvFixedKeyField* fkeFields;
  int32_t fkeFieldCount;
  bool fkeAnyNumberGivesField0;
};

class TzvRefKeyEngine : public TzvFixedKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  explicit TzvRefKeyEngine(TzvBaseKeyDescriptor* aDescriptor);
  // The key filter is consulted unless aIgnoreFilter; the key is aRefNr.
  TzvResult BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr aRefNr, bool aIgnoreFilter) override;
  int32_t CompareKey(const void* aKey1, const void* aKey2, int32_t aFieldCount, int32_t aPartialLen) override;
  int32_t CompareKey(const void* aKey1, const void* aKey2) override;
  // The reference numbers decide; the records are not looked at.
  int32_t CompareRecord(const void* aRecord1, TzvRefNr aRefNr1, const void* aRecord2, TzvRefNr aRefNr2,
                        int32_t aFieldCount, int32_t aPartialLen) override;
  int32_t CompareRecord(const void* aRecord1, TzvRefNr aRefNr1, const void* aRecord2, TzvRefNr aRefNr2) override;
  TzvKeyValues KeyAsVariant(const void* aKey, int32_t aField) override;

private:
  TzvFixedKeyField rkeField{u"RefNr", TzvFieldType::zvtInt64, 0};
};

// A fixed key that is the first KeyLength bytes of the record: record operands are compared in place, the key
// filter is not consulted and reference numbers are ignored.
class TzvRecordPrefixKeyEngine : public TzvFixedKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  using TzvFixedKeyEngine::TzvFixedKeyEngine;
  TzvResult BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr aRefNr, bool aIgnoreFilter) override;
  int32_t CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr aRefNr, int32_t aFieldCount,
                             int32_t aPartialLen) override;
  int32_t CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr aRefNr) override;
  int32_t CompareRecord(const void* aRecord1, TzvRefNr aRefNr1, const void* aRecord2, TzvRefNr aRefNr2,
                        int32_t aFieldCount, int32_t aPartialLen) override;
  int32_t CompareRecord(const void* aRecord1, TzvRefNr aRefNr1, const void* aRecord2, TzvRefNr aRefNr2) override;
  int32_t CompareRecord(const void* aRecord1, const void* aRecord2) override;
};

class TzvInt64KeyEngine : public TzvRecordPrefixKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  explicit TzvInt64KeyEngine(TzvBaseKeyDescriptor* aDescriptor);
  int32_t CompareKey(const void* aKey1, const void* aKey2, int32_t aFieldCount, int32_t aPartialLen) override;
  TzvKeyValues KeyAsVariant(const void* aKey, int32_t aField) override;

private:
  TzvFixedKeyField ikeField{u"Int64", TzvFieldType::zvtInt64, 0};
};

// BLOB number, field number, reference number, insert LSN.
class TzvBlobCacheKeyEngine : public TzvRecordPrefixKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  explicit TzvBlobCacheKeyEngine(TzvBaseKeyDescriptor* aDescriptor);
  // aFieldCount 0 means 4: BLOB number, then field number, reference number, insert LSN.
  int32_t CompareKey(const void* aKey1, const void* aKey2, int32_t aFieldCount, int32_t aPartialLen) override;
  TzvKeyValues KeyAsVariant(const void* aKey, int32_t aField) override;

private:
  TzvFixedKeyField bckeFields[4] = {{u"BlobNr", TzvFieldType::zvtInt64, 0},
                                    {u"FieldNo", TzvFieldType::zvtInt32, 8},
                                    {u"RefNr", TzvFieldType::zvtInt64, 12},
                                    {u"InserLSN", TzvFieldType::zvtInt64, 20}};
};

// ---- bookmarks -----------------------------------------------------------------------------------------------------

// Validates, compares and shows the bookmarks of one index. Immutable after creation.
class TzvBookmarkHandler : public TzvObject {
public:
  // aKeyEngine is not owned; nil for sequential access (index ID -1).
  TzvBookmarkHandler(int32_t aIndexID, TzvBaseKeyEngine* aKeyEngine) noexcept
      : bmhIndexID(aIndexID), bmhKeyEngine(aKeyEngine) {}

  uint32_t BookmarkSize() const noexcept;
  // 10021 for a nil or short bookmark, another index, a wrong key length or a hash that does not match.
  TzvResult CheckBookmark(const void* aBookmark, uint32_t aSize) const;
  TzvResult CompareBookmarks(const void* aBookmark1, const void* aBookmark2, int32_t& aCompResult,
                             uint32_t aSize) const;
  // NULL at BOF and EOF; the reference number without a key engine; the key's values (one or several) with one.
  TzvResult BookmarkAsVariant(const void* aBookmark, uint32_t aSize, TzvKeyValues& aValues) const;

  // Fills a bookmark's header (zeroed first) and key, then the hash. aKey nil: the engine's cleared key, not valid.
  void MakeBookmark(void* aBookmark, TzvIndexPathPosition aPosition, TzvRefNr aRefNr, const void* aKey,
                    bool aDeleted = false) const;
  // Recomputes the hash after a field of the bookmark changed.
  static void UpdateHash(void* aBookmark) noexcept;

  int32_t IndexID() const noexcept { return bmhIndexID; }
  // The index moved to another position (an earlier index of the table was dropped).
  void SetIndexID(int32_t aIndexID) noexcept { bmhIndexID = aIndexID; }
  TzvBaseKeyEngine* KeyEngine() const noexcept { return bmhKeyEngine; }

private:
  int32_t bmhIndexID;
  TzvBaseKeyEngine* bmhKeyEngine;
};

// The process-wide handler of sequential access (index ID -1, no key engine); exists while the dictionary classes
// are registered (zvsdRegisterDictionaryClasses).
extern TzvBookmarkHandler* zvDefaultBookmarkHandler;

// ---- range tests -----------------------------------------------------------------------------------------------------

// aKey lies before the start bound (a nil or unset bound takes every key in): the bound compares greater with its own
// field count and partial length, or equal when the bound itself is excluded.
inline bool zvKeyBeforeRangeStart(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo* aStart, const void* aKey) {
  if (aStart == nullptr || !aStart->riValid) return false;
  const int32_t c = aKeyEngine->CompareKey(aStart->riKey, aKey, aStart->riFieldCount, aStart->riPartitial);
  return c > 0 || (c == 0 && aStart->riExclusive);
}

// aKey lies beyond the end bound (a nil or unset bound takes every key in).
inline bool zvKeyBeyondRangeEnd(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo* aEnd, const void* aKey) {
  if (aEnd == nullptr || !aEnd->riValid) return false;
  const int32_t c = aKeyEngine->CompareKey(aEnd->riKey, aKey, aEnd->riFieldCount, aEnd->riPartitial);
  return c < 0 || (c == 0 && aEnd->riExclusive);
}

// Where aKey lies against the range: -1 before the start, 1 beyond the end, 0 inside (also without a key engine).
inline int32_t zvCompareKeyToRange(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd,
                                   const void* aKey) {
  if (aKeyEngine == nullptr) return 0;
  if (zvKeyBeforeRangeStart(aKeyEngine, &aStart, aKey)) return -1;
  return zvKeyBeyondRangeEnd(aKeyEngine, &aEnd, aKey) ? 1 : 0;
}
