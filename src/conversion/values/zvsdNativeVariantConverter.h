// Native field values and variants: the one place where the stored bytes of one field value (its native form, one
// fixed layout per TzvFieldType) become a variant, and a variant becomes native bytes again.
//
// Callers pass a field descriptor's values one by one, so that callers without a descriptor (SQL parameters, key
// fields) can use the routines:
//   aType         the field type of the native value
//   aCodePage     the storage code page of the field's locale; 0 when the field has none
//   aUnits        characters of a text field, digits of a BCD or FmtBCD field
//   aDecPl        decimals of a BCD or FmtBCD field; for the string and memo types a positive value marks a
//                 fixed-length column, filled with spaces to aDecPl characters when read, stripped of trailing spaces
//                 when written
//   aBuffer       address of the native value, aLength its stored length in bytes (nothing past it is touched)
//   aAllowTruncation  text that is too long may be cut where the text rules allow it
//
// Text fields without a code page use one of two process code pages: the default user code page (the calling
// thread's ANSI code page) or the system ANSI code page (Windows-1252). Which one each path uses is part of the
// stored format and is kept exactly; see docs/architecture.md.
//
// No state: every routine may run on any number of threads at once.
#pragma once

#include "dictionary/zvsdTypes.h"
#include "zvllSysUtils.h"
#include "zvllVariant.h"
#include "zvsdVariantCoercion.h"

#include <cstdint>

// Native to variant. aUnits is not used. Interval and ordinals above 31 raise EAssertionFailed
// "Assertion failure".
void VariantFromNative(TzvFieldType aType, uint32_t aCodePage, int32_t aUnits, int32_t aDecPl, const void* aBuffer,
                       int32_t aLength, TzvVariant& aResult);
// Whether VariantFromNative takes a value of aType in aLength bytes: a type it knows and, for a type of fixed size, at
// least that many bytes. Values from outside (a client's parameters) are checked with it first: the converter takes
// anything else for a fault of its caller (EAssertionFailed, which suspends the server).
bool NativeValueReadable(TzvFieldType aType, int32_t aLength);

// Variant to native, buffer form: writes aValue as a native value of aType into the aLength bytes at aBuffer. Empty
// and Null are the caller's business (the field setter clears the buffer for them).
void VariantToNative(const TzvFormatSettings& aFormatSettings, TzvFieldType aType, uint32_t aCodePage, int32_t aUnits,
                     int32_t aDecPl, const TzvVariant& aValue, void* aBuffer, int32_t aLength, bool aAllowTruncation);
// The same with the thread locale's format settings and no truncation.
void VariantToNative(TzvFieldType aType, uint32_t aCodePage, int32_t aUnits, int32_t aDecPl, const TzvVariant& aValue,
                     void* aBuffer, int32_t aLength);

// Variant to native, byte-array form: aBytes is sized to the value (statement and client parameters). Null gives an
// empty array; Blob leaves aBytes unchanged.
void VariantToNative(const TzvFormatSettings& aFormatSettings, TzvFieldType aType, uint32_t aCodePage, int32_t aUnits,
                     int32_t aDecPl, const TzvVariant& aValue, TzvBytes& aBytes);
// The same with the thread locale's format settings.
void VariantToNative(TzvFieldType aType, uint32_t aCodePage, int32_t aUnits, int32_t aDecPl, const TzvVariant& aValue,
                     TzvBytes& aBytes);

// True when the kind is Boolean and its value true; any other kind gives false. (zvVarIsEmpty lives beside
// TzvVariant.)
bool zvVarIsTrue(const TzvVariant& aValue) noexcept;

// Range tests of a 64-bit value: 0..255, 0..65535, 0..4294967295, -128..127, -32768..32767, the signed 32-bit
// range. Outside it they raise "Value out of range for the target column type: %d" when aRaise is set, else return
// false.
bool CheckByteRange(int64_t aValue, bool aRaise);
bool CheckWordRange(int64_t aValue, bool aRaise);
bool CheckDWordRange(int64_t aValue, bool aRaise);
bool CheckShortintRange(int64_t aValue, bool aRaise);
bool CheckSmallintRange(int64_t aValue, bool aRaise);
bool CheckIntegerRange(int64_t aValue, bool aRaise);
// Raises Exception "Value out of range for the target column type: %d".
[[noreturn]] void ReportRangeError(int64_t aValue);

// The text of a byte-array variant for the SQL text functions on BLOB values: each byte becomes the UTF-16 code
// unit of the same value (0..255), so n bytes give n characters. Other kinds raise EVariantTypeCastError.
void ConvertBLOBToString(const TzvVariant& aBlob, TzvString& aText);

// The code pages of text fields that have none of their own.
// The default user code page: the calling thread's ANSI code page.
uint32_t zvDefaultUserCodePageNow();
// The system ANSI code page: Windows-1252.
uint32_t zvSystemAnsiCodePage() noexcept;
