// Key engines of full-text token keys. The full-text engines split record text into tokens and put each one into a
// key with InternalBuildKey; the index engines then insert, find and delete these keys. All units are UTF-16 code
// units stored little-endian.
//
//   bit-array token key (KeyLength = 2 x MaxTokenSize + 4, plus 2 with PerField)
//     0  2  segment number, unsigned
//     2  2  token length n in units, 0 .. MaxTokenSize
//     4  2 x MaxTokenSize  the first n units (reversed with Reverse, surrogate pairs kept in their own order); the
//           rest as the key was before
//     4 + 2 x MaxTokenSize  2  field number, signed (PerField only)
//   main-index token key (KeyLength = 2 x MaxTokenSize + 2, plus 4 with IncludeLocation)
//     0  2  token length n in units
//     2  2 x MaxTokenSize  the first n units
//     KeyLength - 4  4  location (IncludeLocation only)
//
// A token longer than MaxTokenSize is cut, one unit shorter when the cut would split a surrogate pair. Without a
// locale, tokens order by their stored bytes (little-endian units, so not by code-unit value); with one, by the
// locale's collation under the descriptor's flags. An empty token sorts first.
#pragma once

#include <cstdint>
#include <string_view>

#include "zvsdKeyEngine.h"
#include "zvsdTokenKeyDescriptor.h"

class TzvplIcuCollator;

class TzvBitArrayTokenKeyEngine : public TzvBaseKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  explicit TzvBitArrayTokenKeyEngine(TzvBaseKeyDescriptor* aDescriptor);

  // Writes the key of aToken (at least one unit; an empty token raises ERangeError).
  virtual void InternalBuildKey(uint16_t aSegment, std::u16string_view aToken, int16_t aField, PzvKeyBuffer aKey);

  // Not supported: 12289 with "BuildKey is not supported by TzvBitArrayTokenKeyEngine" in the thread's slot.
  TzvResult BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr aRefNr, bool aIgnoreFilter) override;
  void ClearKey(PzvKeyBuffer aKey) override;
  // Segment, then token, then (PerField) field number; aFieldCount and aPartialLen are ignored.
  int32_t CompareKey(const void* aKey1, const void* aKey2, int32_t aFieldCount, int32_t aPartialLen) override;
  int32_t CompareKey(const void* aKey1, const void* aKey2) override;
  // Segment (16-bit signed), token (text, Null when empty), field number (16-bit unsigned, PerField only).
  TzvKeyValues KeyAsVariant(const void* aKey, int32_t aField) override;

  // The key's parts are not record fields: a filter sees none of them.
  bool GetFieldForFilter(int32_t, const TzvString&, const void*, TzvFieldType&, int32_t&, bool&, const void*&,
                         uint16_t&) override {
    return false;
  }
  int32_t GetFieldFromName(const TzvString&) override { return -1; }
  int32_t GetFieldCount() override { return 0; }
  IzvFieldDescriptor* GetFieldDescriptor(int32_t) override { return nullptr; }
  int32_t GetFieldsOffset() override { return 0; }

  int32_t MaxTokenSize() const noexcept { return batkeMaxTokenSize; }

private:
  bool batkePerField;
  int32_t batkeMaxTokenSize;
  bool batkeReverse;
  uint32_t batkeLocale;
  uint32_t batkeFlags;
  const TzvplIcuCollator* batkeCollator = nullptr;
};

class TzvMainIndexTokenKeyEngine : public TzvBaseKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  explicit TzvMainIndexTokenKeyEngine(TzvBaseKeyDescriptor* aDescriptor);
  ~TzvMainIndexTokenKeyEngine() override;

  // The index cannot be rebuilt from records.
  static bool SupportsReindex() { return false; }

  // Writes the key of aToken at aLocation (at least one unit; an empty token raises ERangeError).
  virtual void InternalBuildKey(std::u16string_view aToken, uint32_t aLocation, PzvKeyBuffer aKey);

  // 1 "Key has been filtered" for every record: index maintenance never adds keys to this index.
  TzvResult BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr aRefNr, bool aIgnoreFilter) override;
  void ClearKey(PzvKeyBuffer aKey) override;
  // The tokens only (the location is never compared); aPartialLen above 0 cuts both tokens first.
  int32_t CompareKey(const void* aKey1, const void* aKey2, int32_t aFieldCount, int32_t aPartialLen) override;
  int32_t CompareKey(const void* aKey1, const void* aKey2) override;
  // -1 or 0: the token (Null when empty or without key); 1 (IncludeLocation): the location as a 32-bit integer.
  TzvKeyValues KeyAsVariant(const void* aKey, int32_t aField) override;

  // Fields "Token" (0) and, with IncludeLocation, "Location" (1).
  bool GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData, TzvFieldType& aType, int32_t& aSize,
                         bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
  int32_t GetFieldFromName(const TzvString& aFieldName) override;
  int32_t GetFieldCount() override { return mitkeIncludeLocation ? 2 : 1; }
  IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) override;
  int32_t GetFieldsOffset() override { return 0; }

  int32_t MaxTokenSize() const noexcept { return mitkeMaxTokenSize; }
  bool IncludeLocation() const noexcept { return mitkeIncludeLocation; }

private:
  // A field of the key as the fields-source interface shows it.
  class TzvTokenKeyField final : public IzvFieldDescriptor {
  public:
    TzvTokenKeyField(const char16_t* aName, TzvFieldType aType, int32_t aUnits, TzvLocaleDescriptor* aLocale)
        : tkfName(aName), tkfType(aType), tkfUnits(aUnits), tkfLocale(aLocale) {}
    TzvString GetFieldName() override { return tkfName; }
    TzvFieldType GetFieldType() override { return tkfType; }
    int32_t GetFieldUnits() override { return tkfUnits; }
    int32_t GetFieldDecPl() override { return 0; }
    TzvLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() override { return tkfLocale; }
    uint16_t GetFieldCodePage() override { return 0; }

  private:
    const char16_t* tkfName;
    TzvFieldType tkfType;
    int32_t tkfUnits;
    TzvLocaleDescriptor* tkfLocale;
  };

  int32_t mitkeMaxTokenSize;
  bool mitkeIncludeLocation;
  uint32_t mitkeLocale;
  uint32_t mitkeFlags;
  TzvLocaleDescriptor* mitkeLocaleDescriptor = nullptr;
  const TzvplIcuCollator* mitkeCollator = nullptr;
  TzvTokenKeyField mitkeTokenField;
  TzvTokenKeyField mitkeLocationField;
};
