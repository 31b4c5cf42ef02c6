// TzvVariant: the tagged value through which single values travel outside record buffers (typed streams, exception
// data). Kind codes are the OLE-compatible 16-bit codes; a packed-decimal kind has a fixed code of its own.
//
// The type holds a value and renders it as text; it does not convert between kinds (the conversion layer adds that).
// Equality is strict: same kind code and equal payload.
#pragma once

#include "zvllSysUtils.h"

#include <cstdint>
#include <variant>

using TzvVarType = uint16_t;

// Kind codes.
constexpr TzvVarType zvVarEmpty = 0;     // no value
constexpr TzvVarType zvVarNull = 1;      // SQL-style null
constexpr TzvVarType zvVarSmallint = 2;  // signed 16-bit
constexpr TzvVarType zvVarInteger = 3;   // signed 32-bit
constexpr TzvVarType zvVarSingle = 4;    // 32-bit float
constexpr TzvVarType zvVarDouble = 5;    // 64-bit float
constexpr TzvVarType zvVarCurrency = 6;  // signed 64-bit count of ten-thousandths
constexpr TzvVarType zvVarDate = 7;      // double: days since 1899-12-30, fraction = time of day
constexpr TzvVarType zvVarOleStr = 8;    // UTF-16 text with its own length (may contain U+0000)
constexpr TzvVarType zvVarBoolean = 11;  // Boolean
constexpr TzvVarType zvVarShortInt = 16; // signed 8-bit
constexpr TzvVarType zvVarByte = 17;     // unsigned 8-bit
constexpr TzvVarType zvVarWord = 18;     // unsigned 16-bit
constexpr TzvVarType zvVarLongWord = 19; // unsigned 32-bit
constexpr TzvVarType zvVarInt64 = 20;    // signed 64-bit
constexpr TzvVarType zvVarString = 256;  // 8-bit text in the process ANSI code page (Windows-1252)
constexpr TzvVarType zvVarArray = 0x2000;
constexpr TzvVarType zvVarByteArray = zvVarArray | zvVarByte; // one-dimensional byte array, lower bound 0
// Packed decimal: payload is the packed record's bytes. Outside the OLE range; low 12 bits are not 17.
constexpr TzvVarType zvVarFmtBcd = 0x010F;
constexpr TzvVarType zvVarTypeMask = 0x0FFF;

// True for every kind whose low 12 bits name Byte (0x11), i.e. the byte-array kinds.
inline bool zvVarIsByteArrayKind(TzvVarType aKind) noexcept {
  return (aKind & zvVarTypeMask) == zvVarByte && (aKind & zvVarArray) != 0;
}

class TzvVariant {
public:
  // Empty.
  TzvVariant() noexcept = default;
  // Integer kinds follow the C++ type of the argument.
  TzvVariant(int8_t v) noexcept : fKind(zvVarShortInt), fData(int64_t(v)) {}
  TzvVariant(uint8_t v) noexcept : fKind(zvVarByte), fData(int64_t(v)) {}
  TzvVariant(int16_t v) noexcept : fKind(zvVarSmallint), fData(int64_t(v)) {}
  TzvVariant(uint16_t v) noexcept : fKind(zvVarWord), fData(int64_t(v)) {}
  TzvVariant(int32_t v) noexcept : fKind(zvVarInteger), fData(int64_t(v)) {}
  TzvVariant(uint32_t v) noexcept : fKind(zvVarLongWord), fData(int64_t(v)) {}
  TzvVariant(int64_t v) noexcept : fKind(zvVarInt64), fData(v) {}
  TzvVariant(bool v) noexcept : fKind(zvVarBoolean), fData(int64_t(v ? -1 : 0)) {}
  TzvVariant(float v) noexcept : fKind(zvVarSingle), fData(double(v)) {}
  TzvVariant(double v) noexcept : fKind(zvVarDouble), fData(v) {}
  // OLE string.
  TzvVariant(TzvString v) : fKind(zvVarOleStr), fData(std::move(v)) {}
  TzvVariant(const char16_t* v) : fKind(zvVarOleStr), fData(TzvString(v)) {}
  // Narrow text and other pointers would otherwise silently become Boolean.
  TzvVariant(const char*) = delete;
  TzvVariant(const void*) = delete;
  // Byte array (zvVarByteArray).
  TzvVariant(TzvBytes v) : fKind(zvVarByteArray), fData(std::move(v)) {}

  static TzvVariant Null() noexcept;
  // Currency from its raw count of ten-thousandths (1.5 is 15000).
  static TzvVariant Currency(int64_t aTenThousandths) noexcept;
  static TzvVariant Date(double aDateTime) noexcept;
  // 8-bit string; the bytes are Windows-1252 text.
  static TzvVariant AnsiString(TzvAnsiString aBytes);
  // Packed-decimal value from the bytes of its packed record.
  static TzvVariant FmtBcd(TzvBytes aRecord);

  // Copies keep kind and payload; a moved-from variant is Empty.
  TzvVariant(const TzvVariant&) = default;
  TzvVariant& operator=(const TzvVariant&) = default;
  TzvVariant(TzvVariant&& o) noexcept;
  TzvVariant& operator=(TzvVariant&& o) noexcept;
  ~TzvVariant() = default;

  // The value replaced in place by one of the kind named: what assigning the constructed variant does, without the
  // temporary and its move (a record's field read into the caller's variant).
  void SetInteger(int32_t v) noexcept { SetPayload(zvVarInteger, int64_t(v)); }
  void SetInt64(int64_t v) noexcept { SetPayload(zvVarInt64, v); }
  void SetBoolean(bool v) noexcept { SetPayload(zvVarBoolean, int64_t(v ? -1 : 0)); }
  void SetCurrencyRaw(int64_t aTenThousandths) noexcept { SetPayload(zvVarCurrency, aTenThousandths); }
  void SetDouble(double v) noexcept { SetPayload(zvVarDouble, v); }
  void SetDate(double aDateTime) noexcept { SetPayload(zvVarDate, aDateTime); }
  void SetNull() noexcept { SetPayload(zvVarNull, std::monostate()); }
  // An empty OLE string in place of the value, for the caller to fill.
  TzvString& SetOleStr() noexcept {
    fKind = zvVarOleStr;
    return fData.emplace<TzvString>();
  }

  TzvVarType VarType() const noexcept { return fKind; }
  bool IsEmpty() const noexcept { return fKind == zvVarEmpty; }
  bool IsNull() const noexcept { return fKind == zvVarNull; }
  bool IsArray() const noexcept { return (fKind & zvVarArray) != 0; }
  // Int8 .. Int64 kinds (not Boolean).
  bool IsInteger() const noexcept;
  // OLE string or 8-bit string.
  bool IsText() const noexcept { return fKind == zvVarOleStr || fKind == zvVarString; }
  void Clear() noexcept;

  // Payload access. Each accessor accepts only the kinds named; any other kind raises EConvertError
  // "Invalid variant type conversion". No conversion between kinds takes place.
  int64_t AsInt64() const;                   // integer kinds
  double AsDouble() const;                   // Single, Double, Date
  int64_t AsCurrencyRaw() const;             // Currency: ten-thousandths
  bool AsBoolean() const;                    // Boolean
  const TzvString& AsOleStr() const;         // OLE string
  const TzvAnsiString& AsAnsiString() const; // 8-bit string
  const TzvBytes& AsBytes() const;           // byte array and packed decimal (the record's bytes)

  // Text of the value with the process default format settings: integers in decimal, floats in general format,
  // currency with at most four decimals, dates as date-time (no zero time part), Boolean "True"/"False", OLE
  // strings as they are, 8-bit strings decoded from Windows-1252, Empty as "". Null and arrays raise EConvertError;
  // a packed decimal uses the registered text routine and raises while none is registered.
  TzvString ToString() const;

  // Strict equality: same kind and equal payload; numbers by value (NaN is unequal to everything), text unit by unit.
  friend bool operator==(const TzvVariant& a, const TzvVariant& b) noexcept;
  friend bool operator!=(const TzvVariant& a, const TzvVariant& b) noexcept { return !(a == b); }

private:
  template <class P> void SetPayload(TzvVarType aKind, P aPayload) noexcept {
    // A payload of the type held already (a slot or a field read again and again) is written over; only another type
    // goes the general way, which first ends the old payload through a dispatch on its type.
    if (P* held = std::get_if<P>(&fData)) [[likely]]
      *held = aPayload;
    else
      fData.emplace<P>(aPayload);
    fKind = aKind;
  }

  TzvVarType fKind = zvVarEmpty;
  // int64_t: integer kinds, Boolean (0/-1), Currency; double: Single, Double, Date; text and byte payloads.
  std::variant<std::monostate, int64_t, double, TzvString, TzvAnsiString, TzvBytes> fData;
};

// True for Empty and Null only. The whole 16-bit kind is compared, so an array or by-reference kind is never empty.
inline bool zvVarIsEmpty(const TzvVariant& aValue) noexcept {
  return aValue.VarType() == zvVarEmpty || aValue.VarType() == zvVarNull;
}

// The variant as a Boolean, the one conversion the foundation uses for settings, published properties and exception
// data: Boolean as it is; integer kinds, Currency and floating kinds true when not zero; text "True" or "False"
// (ASCII case ignored) or a decimal integer (true when not zero). False for any other value (aResult unchanged).
bool zvTryVariantToBoolean(const TzvVariant& aValue, bool& aResult);

// Routines of the packed-decimal kind, filled by the packed-decimal unit at start-up. Until then the operations
// raise EConvertError, so a dump shows "[Error: ...]".
struct TzvVariantBcdRoutines {
  TzvString (*ToText)(const TzvBytes& aRecord) = nullptr; // text of the packed value
  TzvBytes (*Negate)(const TzvBytes& aRecord) = nullptr;  // the negated packed record
};
void zvSetVariantBcdRoutines(const TzvVariantBcdRoutines& aRoutines) noexcept;
TzvVariantBcdRoutines zvGetVariantBcdRoutines() noexcept;
// Negation of a packed-decimal variant through the registered routine; other kinds raise EConvertError.
TzvVariant zvVarBcdNegate(const TzvVariant& aValue);
