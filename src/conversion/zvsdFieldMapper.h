// The converter classes of the conversion table. Each class serves one or a few source types; its SelectMapper
// (reached through the class record) binds one routine per (source field, target field) pair, either to the class
// when the routine needs nothing but the two values, or to an instance that keeps what the routine needs of the
// fields (lengths, code pages, format settings). The caller owns the instance.
//
// Values written by these routines: a Boolean true is the byte 255; Currency and BCD hold the value times 10000;
// texts written by the date routines use the target's locale (else the system default locale 2048); 8-bit texts
// are written in the system ANSI code page unless the field names its own.
#pragma once

#include <cstdint>

#include "zvllSysUtils.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdFmtBcd.h"

// Declares the class record and the class-level selection of a converter class.
#define ZV_FIELD_MAPPER_CLASS()                                                                                        \
  ZV_CLASSINFO(TzvFieldMapperClassInfo)                                                                                \
  static TzvBaseFieldMapper* SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor* aSourceCursor,          \
                                          TzvFieldDescriptor* aTargetField, TzvAbstractCursor* aTargetCursor,          \
                                          TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);

// ---- Boolean, GUID and byte array ----------------------------------------------------------------------------------

// Boolean source, 21 targets, all routines bound to the class. Numeric targets read any non-zero byte as 1; the
// Boolean target copies the byte; texts are "0" or "1"; a byte array gets 0x00 or 0xFF in its first byte.
class TzvBooleanMapper : public TzvBaseFieldMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
};

// GUID source into Guid, ByteArray (16 units or more) and the three strings (more than 38 units), bound to the class.
class TzvGuidMapper : public TzvBaseFieldMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
};

// ByteArray source into ByteArray, Guid and the three strings; one instance per pair (which may carry no routine).
class TzvByteArrayMapper : public TzvBaseFieldMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  TzvByteArrayMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper,
                     TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField);

  uint32_t CopyArray(const void* aSource, void* aTarget) const;
  uint32_t CopyArrayBestFit(const void* aSource, void* aTarget) const;
  uint32_t ToGuid(const void* aSource, void* aTarget) const;
  uint32_t ToGuidBestFit(const void* aSource, void* aTarget) const;
  uint32_t ToShortString(const void* aSource, void* aTarget) const;
  uint32_t ToNullString(const void* aSource, void* aTarget) const;
  uint32_t ToShortStringConvert(const void* aSource, void* aTarget) const;
  uint32_t ToShortStringConvertCheck(const void* aSource, void* aTarget) const;
  uint32_t ToNullStringConvert(const void* aSource, void* aTarget) const;
  uint32_t ToNullStringConvertCheck(const void* aSource, void* aTarget) const;
  uint32_t ToWideString(const void* aSource, void* aTarget) const;
  uint32_t ToWideStringCheck(const void* aSource, void* aTarget) const;

private:
  // Decodes the array into at most 256 characters (first byte 0: empty); answers the character count.
  size_t DecodeSmall(const void* aSource, char16_t* aText, const char16_t* aAction) const;
  // Encodes aText into the target's t - 1 bytes: all of it (false when it does not fit) or, best fit, the longest
  // leading part that fits.
  bool EncodeText(const char16_t* aText, size_t aCount, uint8_t* aDest, size_t& aWritten, bool aBestFit,
                  const char16_t* aAction) const;

  int32_t bamSourceLength = 0;
  int32_t bamTargetLength = 0;
  uint16_t bamSourceCodepage = 0;
  uint16_t bamTargetCodepage = 0;
};

// ---- Packed decimals -----------------------------------------------------------------------------------------------

// FmtBCD source into the numeric types and FmtBCD, and the numeric sources into FmtBCD; one instance per pair. Text
// steps use "." whatever the process separator.
class TzvFmtBCDMapper : public TzvBaseFieldMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  TzvFmtBCDMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper, TzvFieldMapperDescriptor* aMapperDesc,
                  TzvFieldDescriptor* aTargetField);

  // Into FmtBCD.
  uint32_t IntegerToFmtBcd(const void* aSource, void* aTarget) const;
  uint32_t CurrencyToFmtBcd(const void* aSource, void* aTarget) const;
  uint32_t FloatToFmtBcd(const void* aSource, void* aTarget) const;
  uint32_t ExtendedToFmtBcd(const void* aSource, void* aTarget) const;
  uint32_t FmtBcdCopy(const void* aSource, void* aTarget) const;
  uint32_t FmtBcdToFmtBcd(const void* aSource, void* aTarget) const;
  // Out of FmtBCD.
  uint32_t FmtBcdToInteger(const void* aSource, void* aTarget) const;
  uint32_t FmtBcdToFloat(const void* aSource, void* aTarget) const;
  uint32_t FmtBcdToCurrency(const void* aSource, void* aTarget) const;

private:
  // Rescales aValue to the target layout and stores it (10002 for lost digits under a checking action).
  uint32_t StoreRescaled(const TBcd& aValue, void* aTarget) const;
  uint32_t FmtBcdToIntegerBody(const void* aSource, void* aTarget) const;
  uint32_t FmtBcdToFloatBody(const void* aSource, void* aTarget) const;
  uint32_t FmtBcdToCurrencyBody(const void* aSource, void* aTarget) const;

  bool fbmBestFit = false;
  TzvFieldType fbmSourceType = TzvFieldType::zvtFmtBCD;
  int32_t fbmSourceLength = 0;
  int32_t fbmSourceUnits = 0;
  int32_t fbmSourceDecPl = 0;
  TzvFieldType fbmTargetType = TzvFieldType::zvtFmtBCD;
  int32_t fbmTargetLength = 0;
  int32_t fbmTargetUnits = 0;
  int32_t fbmTargetDecPl = 0;
  int64_t fbmTargetMaxInt = 0;
  int64_t fbmTargetMinInt = 0;
};

// ---- Date and time -------------------------------------------------------------------------------------------------

// The text routines of the three temporal classes: one instance per text target, holding the target's length and
// kind and the format settings of its locale.
class TzvTemporalTextMapper : public TzvBaseFieldMapper {
public:
  TzvTemporalTextMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper,
                        TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField);

  // Stores the value's text cut to the target's capacity / refused with 10002 when longer.
  uint32_t ToTextCut(const void* aSource, void* aTarget) const;
  uint32_t ToTextCheck(const void* aSource, void* aTarget) const;

protected:
  TzvString MakeText(const void* aSource) const;
  uint32_t StoreText(const TzvString& aText, void* aTarget, bool aCut) const;

  TzvFieldType tmSourceType = TzvFieldType::zvtDate;
  TzvFieldType tmTargetType = TzvFieldType::zvtShortString;
  int32_t tmTargetLength = 0;
  TzvFormatSettings tmFormatSettings;
};

class TzvTimeMapper : public TzvTemporalTextMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  using TzvTemporalTextMapper::TzvTemporalTextMapper;
};

class TzvDateMapper : public TzvTemporalTextMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  using TzvTemporalTextMapper::TzvTemporalTextMapper;
};

class TzvDateTimeMapper : public TzvTemporalTextMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  using TzvTemporalTextMapper::TzvTemporalTextMapper;
};

// The date-and-time value (days since 1899-12-30, time as fraction; before that day the time is subtracted) of a
// day number and milliseconds; a day number of 0 or less raises EConvertError "'%d.%d' is not a valid timestamp".
TDateTime zvTimeStampToDateTime(int64_t aDay, int64_t aMilliseconds);

// ---- Characters ----------------------------------------------------------------------------------------------------

// Char source, 21 targets; the character and text targets get an instance (target length above 0).
class TzvCharMapper : public TzvBaseFieldMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  TzvCharMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper, TzvFieldMapperDescriptor* aMapperDesc,
                TzvFieldDescriptor* aTargetField);

  uint32_t ToChar(const void* aSource, void* aTarget) const;
  uint32_t ToCharConvert(const void* aSource, void* aTarget) const;
  uint32_t ToShortString(const void* aSource, void* aTarget) const;
  uint32_t ToShortStringConvertCheck(const void* aSource, void* aTarget) const;
  uint32_t ToShortStringConvert(const void* aSource, void* aTarget) const;
  uint32_t ToNullString(const void* aSource, void* aTarget) const;
  uint32_t ToNullStringConvertCheck(const void* aSource, void* aTarget) const;
  uint32_t ToNullStringConvert(const void* aSource, void* aTarget) const;
  uint32_t ToWideCharConvertCheck(const void* aSource, void* aTarget) const;
  uint32_t ToWideCharConvert(const void* aSource, void* aTarget) const;
  uint32_t ToWideStringConvertCheck(const void* aSource, void* aTarget) const;
  uint32_t ToWideStringConvert(const void* aSource, void* aTarget) const;

private:
  // The re-encoded character in the target code page into at most ccTargetLength - 1 bytes; false on failure.
  bool Reencode(uint8_t aChar, uint8_t* aDest, size_t& aWritten) const;
  // The character in the source code page as one UTF-16 unit; false on failure.
  bool Decode(uint8_t aChar, char16_t& aUnit) const;

  int32_t ccTargetLength = 0;
  uint16_t ccSourceCodepage = 0;
  uint16_t ccTargetCodepage = 0;
};

// WideChar source, 21 targets; the character and text targets get an instance.
class TzvWideCharMapper : public TzvBaseFieldMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  TzvWideCharMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper,
                    TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField);

  uint32_t ToChar(const void* aSource, void* aTarget) const;
  uint32_t ToWideChar(const void* aSource, void* aTarget) const;
  uint32_t ToWideString(const void* aSource, void* aTarget) const;
  uint32_t ToShortStringCheck(const void* aSource, void* aTarget) const;
  uint32_t ToShortStringBestFit(const void* aSource, void* aTarget) const;
  uint32_t ToNullStringCheck(const void* aSource, void* aTarget) const;
  uint32_t ToNullStringBestFit(const void* aSource, void* aTarget) const;

private:
  // The unit in the target code page into at most wccTargetLength - 1 bytes: Ok, BufferTooSmall or Failed.
  int Encode(char16_t aUnit, uint8_t* aDest, size_t& aWritten) const;

  int32_t wccTargetLength = 0;
  uint16_t wccSourceCodepage = 0;
  uint16_t wccTargetCodepage = 0;
};

// ---- Integers, floating point and currency -------------------------------------------------------------------------

// Raised when an Extended value beyond the Double range is to become a packed decimal.
ZV_DECLARE_EXCEPTION(EzvFloatingPointOverflow, Exception);

// The stored numeric form a class reads.
enum class TzvNumericSource : uint8_t {
  nsInt8,
  nsInt16,
  nsInt32,
  nsInt64,
  nsByte8,
  nsWord16,
  nsWord32,
  nsSingle,
  nsDouble,
  nsExtended,
  nsCurrency
};

// The instance of the numeric classes, made for the character, text and BCD targets: the target's length, units and
// decimals, and for the floating-point and currency sources the format settings of the target's locale (else of
// locale 2048), fixed when the instance is made. Routines that need nothing of the target are bound to the class.
class TzvNumericMapper : public TzvBaseFieldMapper {
public:
  TzvNumericMapper(TzvNumericSource aSource, TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper,
                   TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField);

  // Char and WideChar: the first character of the value's text, or the value when it is one decimal digit.
  uint32_t ToCharFirst(const void* aSource, void* aTarget) const;
  uint32_t ToCharDigit(const void* aSource, void* aTarget) const;
  uint32_t ToWideCharFirst(const void* aSource, void* aTarget) const;
  uint32_t ToWideCharDigit(const void* aSource, void* aTarget) const;
  // ShortString, NullString, WideString: the text cut to the capacity, or refused with 10002 when longer.
  uint32_t ToStringCut(const void* aSource, void* aTarget) const;
  uint32_t ToStringCheck(const void* aSource, void* aTarget) const;
  // BCD: the value times 10000 when every value fits; otherwise through a packed decimal of the target's layout.
  uint32_t ToBcdDirect(const void* aSource, void* aTarget) const;
  uint32_t ToBcdCurrency(const void* aSource, void* aTarget) const;
  uint32_t ToBcdCheck(const void* aSource, void* aTarget) const;
  uint32_t ToBcdBestFit(const void* aSource, void* aTarget) const;

private:
  // The value's text into aText (at most 64 units); answers its length.
  size_t MakeText(const void* aSource, char16_t* aText) const;
  // The value's single decimal digit, or -1.
  int Digit(const void* aSource) const;
  uint32_t ToString(const void* aSource, void* aTarget, bool aCut) const;
  uint32_t ToBcd(const void* aSource, void* aTarget, bool aBestFit) const;

  TzvNumericSource nmSource;
  TzvFieldType nmTargetType;
  int32_t nmTargetLength = 0;
  int32_t nmTargetUnits = 0;
  int32_t nmTargetDecPl = 0;
  TzvFormatSettings nmFormatSettings;
};

#define ZV_NUMERIC_MAPPER_CLASS(Name)                                                                                  \
  class Name : public TzvNumericMapper {                                                                               \
  public:                                                                                                              \
    ZV_FIELD_MAPPER_CLASS()                                                                                            \
    using TzvNumericMapper::TzvNumericMapper;                                                                          \
  }

ZV_NUMERIC_MAPPER_CLASS(TzvInt8Mapper);     // Int8
ZV_NUMERIC_MAPPER_CLASS(TzvInt16Mapper);    // Int16
ZV_NUMERIC_MAPPER_CLASS(TzvInt32Mapper);    // Int32
ZV_NUMERIC_MAPPER_CLASS(TzvInt64Mapper);    // Int64 and RefNr
ZV_NUMERIC_MAPPER_CLASS(TzvByte8Mapper);    // Byte
ZV_NUMERIC_MAPPER_CLASS(TzvWord16Mapper);   // Word16
ZV_NUMERIC_MAPPER_CLASS(TzvWord32Mapper);   // Word32, AutoInc and RecRev
ZV_NUMERIC_MAPPER_CLASS(TzvSingleMapper);   // Single
ZV_NUMERIC_MAPPER_CLASS(TzvDoubleMapper);   // Double (also into DateTime)
ZV_NUMERIC_MAPPER_CLASS(TzvExtendedMapper); // Extended
ZV_NUMERIC_MAPPER_CLASS(TzvCurrencyMapper); // Currency and BCD
#undef ZV_NUMERIC_MAPPER_CLASS

// ---- Text into text ------------------------------------------------------------------------------------------------

// The state of the string-to-string classes: what their routines read of the two fields. Every routine reads at most
// the source field's bytes and writes a complete value within the target's fdLength. Code pages of 0 mean the
// system ANSI code page in a conversion call. One instance per pair; the routine is chosen when it is made.
class TzvStringToStringMapper : public TzvBaseFieldMapper {
public:
  // The stored text forms.
  enum class TzvTextKind : uint8_t { tkShort, tkNull, tkWide };

protected:
  TzvStringToStringMapper(TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField);
  // Binds the routine of the pair. aConvert: through UTF-16 between code pages (always for wide to 8-bit and 8-bit
  // to wide); aPlain: the target holds every value of the source (no length test needed).
  void Choose(TzvTextKind aSource, TzvTextKind aTarget, bool aConvert, bool aPlain, bool aBestFit, bool aTrim,
              TzvMappingMethod& aMapper);
  // Whether two 8-bit fields need a conversion between code pages; an unknown target code page raises.
  bool NeedsCodePageConversion() const;

public:
  // The routine families; S and T are the source and target kinds, Trim drops trailing spaces. Copy moves bytes or
  // units unchanged (best fit cuts, checking refuses a value beyond the target with the target unchanged); Convert
  // goes through UTF-16 (best fit cuts at a character boundary, checking refuses with the empty text).
  template <TzvTextKind S, TzvTextKind T, bool Trim, bool BestFit> uint32_t Copy(const void* aSource, void* aTarget) const;
  template <TzvTextKind S, TzvTextKind T, bool Trim, bool BestFit>
  uint32_t Convert(const void* aSource, void* aTarget) const;

  // The characters this converter's conversions replaced so far (bytes the source code page does not define, and
  // characters the target code page cannot hold): such values are converted, not refused.
  uint64_t ReplacedCharacters() const noexcept { return smReplaced; }

protected:
  int32_t smSourceLength = 0;
  int32_t smTargetLength = 0;
  int32_t smTargetUnits = 0;
  uint16_t smSourceCodepage = 0;
  uint16_t smTargetCodepage = 0;
  // The most bytes (8-bit) or units (wide) a source value may hold: the field's capacity, or 65536 for a text a
  // large-object converter hands over.
  size_t smSourceBound = 0;
  bool smSourceFixed = false;
  bool smTargetFixed = false;
  mutable uint64_t smReplaced = 0; // an instance serves one thread

private:
  // Raises the operating-system error (11047) naming this class, the routine and the failed call.
  template <TzvTextKind S, TzvTextKind T, bool BestFit> [[noreturn]] void Raise(bool aEncoding) const;
  // The bytes of an 8-bit source value and their count, within the source bound.
  template <TzvTextKind S> const uint8_t* SourceBytes(const void* aSource, size_t& aCount) const;
  template <TzvTextKind T> size_t TargetCapacity() const;
};

#define ZV_STRING_MAPPER_CLASS(Name)                                                                                   \
  class Name : public TzvStringToStringMapper {                                                                        \
  public:                                                                                                              \
    ZV_FIELD_MAPPER_CLASS()                                                                                            \
    Name(TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField, TzvFieldMapperDescriptor* aMapperDesc,   \
         TzvMappingMethod& aMapper);                                                                                   \
  }

ZV_STRING_MAPPER_CLASS(TzvShortStringToShortStringMapper); // ShortString into ShortString
ZV_STRING_MAPPER_CLASS(TzvShortStringToNullStringMapper);  // ShortString into NullString
ZV_STRING_MAPPER_CLASS(TzvNullStringToNullStringMapper);   // NullString into NullString
ZV_STRING_MAPPER_CLASS(TzvNullStringToShortStringMapper);  // NullString into ShortString
ZV_STRING_MAPPER_CLASS(TzvWideStringToAnsiStringMapper);   // WideString into ShortString and NullString
ZV_STRING_MAPPER_CLASS(TzvAnsiStringToWideStringMapper);   // ShortString, NullString (and large-object text) into WideString
ZV_STRING_MAPPER_CLASS(TzvWideStringToWideStringMapper);   // WideString into WideString
#undef ZV_STRING_MAPPER_CLASS

// ---- Text into typed values ----------------------------------------------------------------------------------------

// The state of the three classes that turn stored text into the 22 non-string types: the source field's locale
// (dates and times are read in its format), lengths and code pages of both fields, the target's units and decimals.
// Numbers are read in one fixed syntax with "." whatever the locale. An 8-bit text is decoded through its own code
// page (the code-page path) when the two fields' code pages call for it, else read as stored or through the system
// ANSI code page (the direct path); the path, the action and the routine are chosen when the instance is made.
class TzvStringValueMapper : public TzvBaseFieldMapper {
public:
  using TzvTextKind = TzvStringToStringMapper::TzvTextKind;

  // One routine per source kind, path, target type and action.
  template <TzvTextKind S, bool CodePage, TzvFieldType T, bool BestFit>
  uint32_t To(const void* aSource, void* aTarget) const;

  // The characters this converter's decodings and encodings replaced so far.
  uint64_t ReplacedCharacters() const noexcept { return svReplaced; }

protected:
  TzvStringValueMapper(TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField);
  // Decides the path (an unknown code page raises) and binds the routine; no routine for a non-convertible target.
  void Choose(TzvTextKind aSource, TzvFieldType aTarget, bool aBestFit, TzvMappingMethod& aMapper);

  TzvFormatSettings svFormatSettings;
  int32_t svSourceLength = 0;
  int32_t svTargetLength = 0;
  uint16_t svSourceCodepage = 0;
  uint16_t svTargetCodepage = 0;
  int32_t svTargetUnits = 0;
  int32_t svTargetDecPl = 0;
  size_t svSourceBound = 0; // bytes (8-bit) or units (wide) a stored value may hold
  mutable uint64_t svReplaced = 0; // an instance serves one thread

private:
  template <TzvTextKind S, bool CodePage, TzvFieldType T, bool BestFit> [[noreturn]] void Raise(bool aEncoding) const;
  template <TzvTextKind S, TzvFieldType T, bool BestFit, class C>
  uint32_t Store(const C* aText, size_t aCount, void* aTarget) const;
};

#define ZV_STRING_VALUE_MAPPER_CLASS(Name)                                                                             \
  class Name : public TzvStringValueMapper {                                                                           \
  public:                                                                                                              \
    ZV_FIELD_MAPPER_CLASS()                                                                                            \
    Name(TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField, TzvFieldMapperDescriptor* aMapperDesc,   \
         TzvMappingMethod& aMapper);                                                                                   \
  }

ZV_STRING_VALUE_MAPPER_CLASS(TzvShortStringMapper); // ShortString into the non-string types
ZV_STRING_VALUE_MAPPER_CLASS(TzvNullStringMapper);  // NullString into the non-string types
ZV_STRING_VALUE_MAPPER_CLASS(TzvWideStringMapper);  // WideString into the non-string types
#undef ZV_STRING_VALUE_MAPPER_CLASS
