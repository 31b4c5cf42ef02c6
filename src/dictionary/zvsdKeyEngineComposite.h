// Composite keys: a NULL bitmap of ceil(n / 8) bytes (bit i = key field i is NULL; the bits past n are set by ClearKey
// and never cleared) followed by one image per key field, back to back. The no-NULL variant has no bitmap.
//
// Each key field has a composite key field engine that decides once, at creation, how its image is built from the
// record field and how images are ordered (type, direction, locale or byte order, case, truncation, code pages). The
// choices are stored as function pointers, so a comparison is one indirect call per field and never allocates.
// Engines are found by name in a registry: "" (the default), "NumbersOnly", "DateOnly", "DateOnlyWeek",
// "DateOnlyMonth" and "DateOnlyYear".
//
// Locale ordering goes through the ICU collator of the key field's LCID with the flags of its locale descriptor
// (NORM_IGNORECASE 1, NORM_IGNORENONSPACE 2, NORM_IGNORESYMBOLS 4, SORT_STRINGSORT 0x1000, NORM_IGNOREKANATYPE
// 0x10000, NORM_IGNOREWIDTH 0x20000 are the flag values of zvplIcuCollator). 8-bit text is converted to UTF-16 on
// the stack before it is compared. Without a locale, text is ordered by code value.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "zvsdKeyEngine.h"

ZV_DECLARE_EXCEPTION(EzvCompositeKeyFieldEngineException, EzvBaseException);

class TzvCompositeKeyFieldEngine;
class TzvplIcuCollator;

// Bytes of stack an image built for a comparison against a record field may take.
inline constexpr int32_t zvcKeyImageStackSize = 65536;

// The class record of key field engines: the virtual constructor and the supported field types.
class TzvKeyFieldEngineClassInfo : public TzvClassInfo {
public:
  using TzvCreate = TzvCompositeKeyFieldEngine* (*)(TzvKeyFieldDescriptor* aKeyField);
  using TzvSupports = bool (*)(TzvFieldType aType);
  constexpr TzvKeyFieldEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvCreate aCreate,
                                       TzvSupports aSupports) noexcept
      : TzvClassInfo(aName, aParent, nullptr), kfeciCreate(aCreate), kfeciSupportsFieldType(aSupports) {}
  TzvCreate kfeciCreate;
  TzvSupports kfeciSupportsFieldType;
};

class TzvCompositeKeyFieldEngine : public TzvPersistent, public IzvFieldDescriptor {
public:
  ZV_CLASSINFO(TzvKeyFieldEngineClassInfo)

  using TzvCompare = int32_t (*)(const TzvCompositeKeyFieldEngine* aEngine, const uint8_t* a, const uint8_t* b);
  using TzvPartialCompare = int32_t (*)(const TzvCompositeKeyFieldEngine* aEngine, const uint8_t* a,
                                        const uint8_t* b, int32_t aPartialLen);
  using TzvBuild = void (*)(const TzvCompositeKeyFieldEngine* aEngine, const uint8_t* aField, uint8_t* aImage);

  explicit TzvCompositeKeyFieldEngine(TzvKeyFieldDescriptor* aKeyField);

  // --- registry (serialised on one lock) ---
  static void Register(const TzvString& aName, const TzvKeyFieldEngineClassInfo* aClass);
  // Removes every name of aClass and of classes derived from it.
  static void Unregister(const TzvKeyFieldEngineClassInfo* aClass);
  // The engine the key field names; an unknown name raises 15503 "CompositeKeyFieldEngine "%s" is not registered".
  static TzvCompositeKeyFieldEngine* CreateEngine(TzvKeyFieldDescriptor* aKeyField);
  // Creates and frees the engine, so that every creation error shows.
  static void CheckValidBase(TzvKeyFieldDescriptor* aKeyField);
  static bool CheckSupportsFieldType(const TzvString& aEngineName, TzvFieldType aType);
  // The registered names as comma text ("" when none).
  static TzvString RegisteredEngines();
  // Every type its creation accepts: all but the four BLOB types.
  static bool SupportsFieldType(TzvFieldType aType);

  // --- IzvFieldDescriptor ---
  TzvString GetFieldName() override { return ckfeFieldName; }
  TzvFieldType GetFieldType() override { return ckfeFieldType; }
  int32_t GetFieldUnits() override { return ckfeKeyUnits; }
  int32_t GetFieldDecPl() override { return ckfeFieldDecPl; }
  TzvLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() override { return ckfeLocaleDescriptor; }
  uint16_t GetFieldCodePage() override { return ckfeCompareCodepage; }

  // --- the routines chosen at creation ---
  int32_t CompareKey(const uint8_t* a, const uint8_t* b) const { return ckfeCompareKey(this, a, b); }
  int32_t CompareFieldDirect(const uint8_t* a, const uint8_t* b) const { return ckfeCompareFieldDirect(this, a, b); }
  int32_t CompareKeyToFieldDirect(const uint8_t* aImage, const uint8_t* aField) const {
    return ckfeCompareKeyToFieldDirect(this, aImage, aField);
  }
  bool HasPartialCompare() const noexcept { return ckfePartialCompareKey != nullptr; }
  int32_t PartialCompareKey(const uint8_t* a, const uint8_t* b, int32_t aLen) const {
    return ckfePartialCompareKey(this, a, b, aLen);
  }
  int32_t PartialCompareFieldDirect(const uint8_t* a, const uint8_t* b, int32_t aLen) const {
    return ckfePartialCompareFieldDirect(this, a, b, aLen);
  }
  int32_t PartialCompareKeyToFieldDirect(const uint8_t* aImage, const uint8_t* aField, int32_t aLen) const {
    return ckfePartialCompareKeyToFieldDirect(this, aImage, aField, aLen);
  }
  void BuildKey(const uint8_t* aField, uint8_t* aImage) const { ckfeBuildKey(this, aField, aImage); }
  TzvBuild Builder() const noexcept { return ckfeBuildKey; }
  // The inline form of CompareKey (kcfGeneric when it has none), whether it runs descending and whether its partial
  // comparison cuts both texts (TzvKeyCompareShape::PartialCuts).
  TzvKeyCompareForm InlineCompareForm(bool& aDescending, bool& aPartialCuts) const noexcept;
  // Copies the image back when it equals the record bytes; else 12289.
  TzvResult KeyToRecord(const uint8_t* aImage, uint8_t* aField) const;
  TzvVariant KeyAsVariant(const uint8_t* aImage) const;

  TzvFieldType FieldType() const noexcept { return ckfeFieldType; }
  int32_t FieldOffset() const noexcept { return ckfeFieldOffset; }
  int32_t FieldNumber() const noexcept { return ckfeFieldNumber; }
  int32_t KeyLength() const noexcept { return ckfeKeyLength; }
  bool NLSVersionChanged() const noexcept { return ckfeNLSVersionChanged; }
  bool KeySameAsRecordFormat() const noexcept { return ckfeKeySameAsRecordFormat; }
  bool InvertNull() const noexcept { return ckfeInvertNull; }
  bool FilterNull() const noexcept { return ckfeFilterNull; }
  bool FilterNonNull() const noexcept { return ckfeFilterNonNull; }
  bool UseByteOrder() const noexcept { return ckfeUseByteOrder; }
  uint32_t CompareFlags() const noexcept { return ckfeCompareFlags; }
  int32_t KeyChars() const noexcept { return ckfeKeyChars; }

  // The state the routines read (set at creation, read only afterwards).
  TzvString ckfeFieldName;
  TzvFieldType ckfeFieldType = TzvFieldType::zvtBoolean;
  int32_t ckfeFieldDecPl = 0;
  int32_t ckfeFieldLength = 0;
  int32_t ckfeFieldOffset = 0;
  int32_t ckfeFieldNumber = 0;
  int32_t ckfeFieldUnits = 0;
  int32_t ckfeKeyChars = 0;
  int32_t ckfeKeyLength = 0;
  int32_t ckfeBuildKeyLength = 0;
  int32_t ckfeKeyUnits = 0;
  uint32_t ckfeLocale = 0;
  bool ckfeUseByteOrder = true;
  bool ckfeIgnoreCase = false;
  uint32_t ckfeCompareFlags = 0;
  TzvLocaleDescriptor* ckfeLocaleDescriptor = nullptr;
  uint16_t ckfeStorageCodepage = 0;
  uint16_t ckfeCompareCodepage = 0;
  bool ckfeNLSVersionChanged = false;
  bool ckfeInvertNull = false;
  bool ckfeFilterNull = false;
  bool ckfeFilterNonNull = false;
  bool ckfeKeySameAsRecordFormat = true;
  const TzvplIcuCollator* ckfeCollator = nullptr;

protected:
  // Lets a named engine replace the image builder; images then differ from the record bytes.
  void SetBuilder(TzvBuild aBuild);

  TzvCompare ckfeCompareKey = nullptr;
  TzvCompare ckfeCompareFieldDirect = nullptr;
  TzvCompare ckfeCompareKeyToFieldDirect = nullptr;
  TzvPartialCompare ckfePartialCompareKey = nullptr;
  TzvPartialCompare ckfePartialCompareFieldDirect = nullptr;
  TzvPartialCompare ckfePartialCompareKeyToFieldDirect = nullptr;
  TzvBuild ckfeBuildKey = nullptr;

private:
  void ChooseRoutines(TzvKeyFieldDescriptor* aKeyField, bool aConvert, bool aStorageMultiByte, bool aTruncated);
};

// The digits of a text value only.
class TzvNumbersOnlyCKFE : public TzvCompositeKeyFieldEngine {
public:
  ZV_CLASSINFO(TzvKeyFieldEngineClassInfo)
  explicit TzvNumbersOnlyCKFE(TzvKeyFieldDescriptor* aKeyField);
  static bool SupportsFieldType(TzvFieldType aType);
};

// The day of a date-time value (time of day 0); derived engines move the day first.
class TzvDateOnlyCKFE : public TzvCompositeKeyFieldEngine {
public:
  ZV_CLASSINFO(TzvKeyFieldEngineClassInfo)
  explicit TzvDateOnlyCKFE(TzvKeyFieldDescriptor* aKeyField);
  static bool SupportsFieldType(TzvFieldType aType) { return aType == TzvFieldType::zvtDateTime; }
  // Day numbers count from 1 = 0001-01-01 (a Monday).
  virtual int64_t ProcessTimeStamp(int64_t aDay) const { return aDay; }
};

class TzvDateOnlyProcessCKFE : public TzvDateOnlyCKFE {
public:
  ZV_CLASSINFO(TzvKeyFieldEngineClassInfo)
  using TzvDateOnlyCKFE::TzvDateOnlyCKFE;
};
class TzvDateOnlyWeekCKFE : public TzvDateOnlyProcessCKFE {
public:
  ZV_CLASSINFO(TzvKeyFieldEngineClassInfo)
  using TzvDateOnlyProcessCKFE::TzvDateOnlyProcessCKFE;
  int64_t ProcessTimeStamp(int64_t aDay) const override;
};
class TzvDateOnlyMonthCKFE : public TzvDateOnlyProcessCKFE {
public:
  ZV_CLASSINFO(TzvKeyFieldEngineClassInfo)
  using TzvDateOnlyProcessCKFE::TzvDateOnlyProcessCKFE;
  int64_t ProcessTimeStamp(int64_t aDay) const override;
};
class TzvDateOnlyYearCKFE : public TzvDateOnlyProcessCKFE {
public:
  ZV_CLASSINFO(TzvKeyFieldEngineClassInfo)
  using TzvDateOnlyProcessCKFE::TzvDateOnlyProcessCKFE;
  int64_t ProcessTimeStamp(int64_t aDay) const override;
};

// Registers and unregisters the six key field engines (from zvsdRegisterDictionaryClasses).
void zvsdRegisterKeyFieldEngines();
void zvsdUnregisterKeyFieldEngines();

// ---- composite key engines -----------------------------------------------------------------------------------------

// One key field's value as the record holds it: the bytes of field FieldNumber (of type Type, Length bytes long) in
// the record format, not NULL. No member initializers: a search keeps an array of them on the stack per execution
// and fills only the ones it uses.
struct TzvKeyFieldImage {
  int32_t FieldNumber;
  TzvFieldType Type;
  int32_t Length;
  const uint8_t* Bytes;
};

class TzvCompKeyEngine : public TzvBaseKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  explicit TzvCompKeyEngine(TzvBaseKeyDescriptor* aDescriptor) : TzvCompKeyEngine(aDescriptor, true) {}
  ~TzvCompKeyEngine() override;

  bool GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData, TzvFieldType& aType, int32_t& aSize,
                         bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
  int32_t GetFieldFromName(const TzvString& aFieldName) override;
  int32_t GetFieldCount() override { return static_cast<int32_t>(ckeKeyFieldEngines.size()); }
  IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) override;
  int32_t GetFieldsOffset() override { return ckeKeyOffset; }
  // An index outside the key fields raises ERangeError.
  int32_t GetKeyFieldOffset(int32_t aIndex) override;

  void ClearKey(PzvKeyBuffer aKey) override;
  TzvResult BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr aRefNr, bool aIgnoreFilter) override;
  // The key BuildKey builds, ignoring the filter, from a record whose first aCount key fields hold aFields' bytes
  // and whose other fields are NULL, built from those bytes alone (a search key needs no record). False, with aKey
  // unspecified, where aFields[i] is not key field i as this engine knows it (its number, type and length), or
  // aCount is not between 1 and the key's field count.
  bool BuildSearchKey(const TzvKeyFieldImage* aFields, int32_t aCount, PzvKeyBuffer aKey) const noexcept;
  TzvResult KeyToRecord(const void* aKey, void* aRecord) override;
  int32_t CompareKey(const void* aKey1, const void* aKey2, int32_t aFieldCount, int32_t aPartialLen) override;
  int32_t CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr aRefNr, int32_t aFieldCount,
                             int32_t aPartialLen) override;
  int32_t CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr aRefNr) override;
  int32_t CompareRecord(const void* aRecord1, TzvRefNr aRefNr1, const void* aRecord2, TzvRefNr aRefNr2,
                        int32_t aFieldCount, int32_t aPartialLen) override;
  TzvKeyValues KeyAsVariant(const void* aKey, int32_t aField) override;
  bool KeyContainsNulls(const void* aKey) override;

  const TzvCompositeKeyFieldEngine* KeyFieldEngine(int32_t aIndex) const { return ckeKeyFieldEngines.at(aIndex); }
  // Whether the keys equal to a bound compared with aFieldCount and aPartialLen lie together in key order: false
  // only where the partial length cuts a text field ordered by a collation (see zvBoundFollowsKeyOrder); aWhole
  // receives the number of key fields compared whole before the cut one.
  bool PartialBoundFollowsKeyOrder(int32_t aFieldCount, int32_t aPartialLen, int32_t& aWhole) const noexcept;

protected:
  TzvCompKeyEngine(TzvBaseKeyDescriptor* aDescriptor, bool aWithNulls);
  // The key field count compared whole and whether a partial one follows (the leading-part rule).
  void LeadingPart(int32_t aFieldCount, int32_t aPartialLen, int32_t& aWhole, bool& aPartial) const noexcept;
  enum class TzvOperands : uint8_t { KeyKey, KeyRecord, RecordRecord };
  int32_t CompareFields(const uint8_t* a, const uint8_t* b, TzvOperands aOperands, int32_t aFieldCount,
                        int32_t aPartialLen) const;
  bool IsNull(const uint8_t* aBuffer, bool aIsRecord, int32_t aIndex) const noexcept;
  TzvResult BuildOneCopy(const uint8_t* aRecord, PzvKeyBuffer aKey, bool aIgnoreFilter);

  TzvFieldsDescriptor* ckeFieldsDescriptor = nullptr;
  std::vector<TzvCompositeKeyFieldEngine*> ckeKeyFieldEngines;
  std::vector<int32_t> ckeKeyFieldInvertNull;
  std::vector<int32_t> ckeKeyFieldOffset;
  std::vector<std::pair<TzvString, int32_t>> ckeKeyFieldNames; // lower-case name, index; sorted
  int32_t ckeKeyOffset = 0;
  bool ckeHasNulls = true;
  // 4 or 8 for a key of one field whose image is its record bytes copied whole and nothing else besides the NULL
  // flags (while the field's builder is the plain copy); 0 otherwise.
  int32_t ckeOneCopyLength = 0;
};

// Whether the key order is also the order of aBound, so that the bound can be searched for and a walk may end at the
// first key past it (nil and unset bounds, and bounds on whole key fields, do). A bound on the first characters of a
// text field ordered by a collation does not: a collation weighs the base letters of the whole text before its
// accents (and case), so an accented 'ábc' sorts between 'abc' and 'abd' while its prefix 'áb' compares above 'ab',
// and the keys of one prefix lie scattered. Byte-order text, case folded or not, keeps a prefix together.
// When it does not, aWholeFields (when given) receives the number of key fields the bound compares whole before the
// cut one: the bound on those alone does follow the key order and holds every key inside the bound.
bool zvBoundFollowsKeyOrder(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo* aBound,
                            int32_t* aWholeFields = nullptr);
// Whether some bound on keys of aKeyEngine can leave the key order: a key field of collated text compares parts. An
// index asks once, so that its reads of byte-order keys never ask zvBoundFollowsKeyOrder.
bool zvKeyOrderMayScatterParts(TzvBaseKeyEngine* aKeyEngine);

class TzvNoNullCompKeyEngine : public TzvCompKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  explicit TzvNoNullCompKeyEngine(TzvBaseKeyDescriptor* aDescriptor) : TzvCompKeyEngine(aDescriptor, false) {}
};
