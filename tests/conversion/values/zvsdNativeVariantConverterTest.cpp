// Native field values to variants and back, and the text rules of the string and character fields.
#include "zvsdNativeVariantConverter.h"

#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllLocale.h"
#include "zvplIcu.h"
#include "zvsdFmtBcd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

namespace {

using FT = TzvFieldType;

// Milliseconds in a day: 24 * 60 * 60 * 1000. Native timestamps count in this unit.
constexpr int64_t kDay = 86400000;

// The separator is given explicitly, so these values do not depend on the process settings.
TzvVariant Bcd(const char* aText) {
  TBcd b;
  _StrToBcd2(aText, '.', b);
  TzvVariant v;
  zvFmtBcdToVariant(b, v);
  return v;
}

// The parameter is unsigned, so a negative 32-bit value is passed as its bit pattern: -7 arrives
// as 4294967289.
TzvBytes LE32(uint32_t v) {
  TzvBytes b(4);
  zvWriteUInt32LE(b.data(), v);
  return b;
}
TzvBytes LE64(int64_t v) {
  TzvBytes b(8);
  zvWriteInt64LE(b.data(), v);
  return b;
}
TzvBytes DoubleBytes(double v) {
  TzvBytes b(8);
  zvWriteDoubleLE(b.data(), v);
  return b;
}
// Takes a std::string, so a text with embedded zero bytes keeps them if the caller gives its
// length.
TzvBytes Ascii(const std::string& s) {
  return TzvBytes(s.begin(), s.end());
}

// A nonzero aDecPl marks a fixed-length column in the text tests, where the value is padded with
// spaces to that many characters.
TzvVariant Read(FT aType, const TzvBytes& aBytes, uint32_t aCodePage = 0, int32_t aDecPl = 0) {
  TzvVariant v;
  VariantFromNative(aType, aCodePage, 0, aDecPl, aBytes.data(), static_cast<int32_t>(aBytes.size()), v);
  return v;
}

// Writes through the buffer form into a field of aLength bytes pre-filled with aFill.
TzvBytes Write(FT aType, const TzvVariant& aValue, int32_t aLength, uint32_t aCodePage = 0, int32_t aDecPl = 0,
               bool aTruncate = false, const TzvFormatSettings& aFs = TzvFormatSettings(), int32_t aUnits = 0,
               uint8_t aFill = 0xAA) {
  // The fill value makes untouched bytes visible: wherever 0xAA remains in an expected result, the
  // converter did not write.
  TzvBytes buf(static_cast<size_t>(aLength), aFill);
  VariantToNative(aFs, aType, aCodePage, aUnits, aDecPl, aValue, buf.data(), aLength, aTruncate);
  return buf;
}

TzvBytes WriteBytes(FT aType, const TzvVariant& aValue, uint32_t aCodePage = 0, int32_t aDecPl = 0, int32_t aUnits = 0,
                    const TzvFormatSettings& aFs = TzvFormatSettings()) {
  // The array starts with one foreign byte, so a converter that appends, or leaves the array
  // alone, is told apart from one that replaces it.
  TzvBytes out{0xEE};
  VariantToNative(aFs, aType, aCodePage, aUnits, aDecPl, aValue, out);
  return out;
}

// The message of the exception of type E that aCall raises ("<no exception>" when none).
template <class E> TzvString MessageOf(const std::function<void()>& aCall) {
  // Exceptions of other types pass through, so the choice of E checks the raised class as well as
  // the text.
  try {
    aCall();
  } catch (const E& e) {
    // The family's exceptions decorate Message(); the raiser's own text is ErrorString().
    if constexpr (std::is_base_of_v<EzvBaseException, E>)
      return e.ErrorString();
    else
      return e.Message();
  }
  // Reached when the call completes, which makes the comparison in the test fail with a readable
  // text.
  return u"<no exception>";
}

std::string U8(const TzvString& s) {
  return zvStringToUtf8(s);
}

// These settings are passed as an argument and do not change the process settings, which is how
// tests can tell which of the two a path uses.
TzvFormatSettings CommaSettings() {
  TzvFormatSettings fs;
  fs.DecimalSeparator = u',';
  fs.DateSeparator = u'.';
  fs.ShortDateFormat = u"dd.MM.yyyy";
  return fs;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading.

TEST(NativeVariantRead, EachTypeGivesItsKind) {
  TzvBytes guid(16);
  zvWriteGuidLE(guid.data(), zvStringToGuid(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  TzvBytes ext(10);
  zvWriteExtendedLE(ext.data(), 1.5L);
  struct Row {
    FT type;
    TzvBytes bytes;
    TzvVariant expected;
  };
  // A 32-bit unsigned value stays Int32 up to 2147483647 and becomes a Double from 2147483648 on.
  // Native day 693594 is variant date 0.0. Timestamps are milliseconds on that scale: day 693593
  // plus 21600000 ms is six hours into the day before, which the variant writes as -1.25, because
  // below zero the fraction still counts forward from midnight.
  const Row rows[] = {
      {FT::zvtBoolean, {2}, TzvVariant(true)},
      {FT::zvtBoolean, {0}, TzvVariant(false)},
      // 8- and 16-bit integers come back as Int32, not at their own width (equality compares the kind too).
      {FT::zvtByte, {200}, TzvVariant(int32_t(200))},
      {FT::zvtInt8, {0xFF}, TzvVariant(int32_t(-1))},
      {FT::zvtWord16, {0x40, 0x9C}, TzvVariant(int32_t(40000))},
      {FT::zvtInt16, {0xFE, 0xFF}, TzvVariant(int32_t(-2))},
      {FT::zvtInt32, LE32(0xFFFFFFFFu), TzvVariant(int32_t(-1))},
      {FT::zvtWord32, LE32(2147483647u), TzvVariant(int32_t(2147483647))},
      {FT::zvtWord32, LE32(2147483648u), TzvVariant(2147483648.0)},
      {FT::zvtAutoInc, LE32(2147483647u), TzvVariant(int32_t(2147483647))},
      {FT::zvtAutoInc, LE32(2147483648u), TzvVariant(2147483648.0)},
      {FT::zvtRecRev, LE32(2147483647u), TzvVariant(int32_t(2147483647))},
      {FT::zvtRecRev, LE32(4294967295u), TzvVariant(4294967295.0)},
      {FT::zvtInt64, LE64(-5), TzvVariant(int64_t(-5))},
      {FT::zvtRefNr, LE64(1ll << 40), TzvVariant(int64_t(1ll << 40))},
      {FT::zvtDouble, DoubleBytes(0.1), TzvVariant(0.1)},
      {FT::zvtExtended, ext, TzvVariant(1.5)},
      {FT::zvtCurrency, LE64(15000), TzvVariant::Currency(15000)},
      {FT::zvtBCD, LE64(-1), TzvVariant::Currency(-1)},
      {FT::zvtTime, LE32(43200000), TzvVariant::Date(0.5)},
      {FT::zvtDate, LE32(693594), TzvVariant::Date(0.0)},
      {FT::zvtDate, LE32(693595), TzvVariant::Date(1.0)},
      {FT::zvtDateTime, DoubleBytes(693594.0 * kDay + 43200000), TzvVariant::Date(0.5)},
      {FT::zvtDateTime, DoubleBytes(693593.0 * kDay + 21600000), TzvVariant::Date(-1.25)},
      // Rounded to the millisecond, an exact half to even.
      {FT::zvtDateTime, DoubleBytes(693594.0 * kDay + 0.5), TzvVariant::Date(0.0)},
      {FT::zvtByteArray, {0, 1, 2}, TzvVariant(TzvBytes{0, 1, 2})},
      {FT::zvtBlob, {9}, TzvVariant(TzvBytes{9})},
      {FT::zvtGuid, guid, TzvVariant(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}")},
      {FT::zvtWideChar, {0x39, 0x04}, TzvVariant(u"\u0439")},
  };
  // The value is written over whatever the caller's variant held: kind and payload both replaced.
  const TzvVariant before[] = {TzvVariant(),
                               TzvVariant::Null(),
                               TzvVariant(u"a text longer than any small buffer"),
                               TzvVariant(int64_t(7)),
                               TzvVariant(2.5),
                               TzvVariant(TzvBytes{1, 2, 3}),
                               TzvVariant::AnsiString("ab")};
  for (const Row& r : rows) {
    const TzvVariant v = Read(r.type, r.bytes);
    // Equality includes the kind, so a right number in the wrong variant type fails here.
    EXPECT_EQ(v, r.expected) << "type " << int(r.type) << " kind " << v.VarType();
    for (const TzvVariant& old : before) {
      // A fresh copy per row keeps one conversion from preparing the variant for the next.
      TzvVariant over = old;
      VariantFromNative(r.type, 0, 0, 0, r.bytes.data(), static_cast<int32_t>(r.bytes.size()), over);
      EXPECT_EQ(over, r.expected) << "type " << int(r.type) << " over kind " << old.VarType();
    }
    // The bytes may be the variant's own payload: they are read before it changes.
    TzvVariant own{TzvBytes(r.bytes)};
    // This is a reference into the variant that is about to be overwritten, so source and target
    // share storage during the call.
    const TzvBytes& bytes = own.AsBytes();
    VariantFromNative(r.type, 0, 0, 0, bytes.data(), static_cast<int32_t>(bytes.size()), own);
    EXPECT_EQ(own, r.expected) << "type " << int(r.type) << " from its own bytes";
  }
  const TzvVariant bcd = Read(FT::zvtFmtBCD, {4, 2, 0x12, 0x34});
  // The kind is asserted first because a plain string "12.34" would satisfy the text check below
  // as well.
  ASSERT_EQ(bcd.VarType(), zvVarFmtBcd);
  EXPECT_EQ(bcd.ToString(), u"12.34");
}

TEST(NativeVariantRead, Failures) {
  // A native timestamp of 0 lies before the first valid day. The message shows day and
  // millisecond: one millisecond less than a full day is still day 0 and gives 0.86399999.
  EXPECT_EQ(MessageOf<EConvertError>([] { Read(FT::zvtDateTime, DoubleBytes(0)); }), u"'0.0' is not a valid timestamp");
  EXPECT_EQ(MessageOf<EConvertError>([] { Read(FT::zvtDateTime, DoubleBytes(kDay - 1)); }),
            u"'0.86399999' is not a valid timestamp");
  EXPECT_EQ(MessageOf<EAssertionFailed>([] { Read(FT::zvtInterval, {0, 0, 0, 0}); }), u"Assertion failure");
  EXPECT_EQ(MessageOf<EAssertionFailed>([] { Read(static_cast<FT>(32), {0}); }), u"Assertion failure");
  // As a signed number this is INT32_MIN, and moving it by 693594 days leaves the 32-bit range.
  EXPECT_EQ(MessageOf<EIntOverflow>([] { Read(FT::zvtDate, LE32(0x80000000u)); }), u"Integer overflow");
  // A buffer shorter than the type's form is refused instead of read past.
  EXPECT_THROW(Read(FT::zvtInt64, {1, 2, 3, 4}), EAssertionFailed);
  // A refused read leaves the caller's variant as it was.
  struct Refused {
    FT type;
    TzvBytes bytes;
  };
  const Refused refused[] = {{FT::zvtDateTime, DoubleBytes(0)},
                             {FT::zvtDate, LE32(0x80000000u)},
                             {FT::zvtInt64, {1, 2, 3, 4}},
                             {FT::zvtNullString, {0xFF, 0}}};
  for (const Refused& r : refused) {
    TzvVariant kept(u"kept");
    try {
      // The null-string row gets an unknown code page and a byte above 0x7F, so the failure comes
      // from the text conversion and not from a length check.
      VariantFromNative(r.type, r.type == FT::zvtNullString ? 12345u : 0u, 0, 0, r.bytes.data(),
                        static_cast<int32_t>(r.bytes.size()), kept);
      ADD_FAILURE() << "type " << int(r.type) << " read";
    } catch (const Exception&) {
    }
    // Requires that the target is assigned after the conversion has succeeded.
    EXPECT_EQ(kept, TzvVariant(u"kept")) << "type " << int(r.type);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Buffer form: numbers.

TEST(NativeVariantBuffer, IntegersTruncateAndCheckTheirRange) {
  struct Row {
    FT type;
    TzvVariant value;
    TzvBytes expected; // empty: expect the error
    const char16_t* error;
  };
  // Doubles are cut toward zero, so -2.9 gives -2, while text for a 64-bit field is rounded with
  // ties to even: "2.5" gives 2 and "3.5" gives 4. Word32 refuses -1, but AutoInc stores its bit
  // pattern 4294967295. A value that does not fit is named in the message.
  const Row rows[] = {
      {FT::zvtInt16, TzvVariant(2.9), {2, 0}, nullptr},
      {FT::zvtInt16, TzvVariant(-2.9), {0xFE, 0xFF}, nullptr},
      {FT::zvtInt16, TzvVariant(int32_t(40000)), {}, u"Value out of range for the target column type: 40000"},
      {FT::zvtWord16, TzvVariant(int32_t(40000)), {0x40, 0x9C}, nullptr},
      {FT::zvtByte, TzvVariant(int32_t(256)), {}, u"Value out of range for the target column type: 256"},
      {FT::zvtByte, TzvVariant(u"255.7"), {255}, nullptr},
      {FT::zvtInt8, TzvVariant(int32_t(-129)), {}, u"Value out of range for the target column type: -129"},
      {FT::zvtWord32, TzvVariant(int64_t(4294967295ll)), LE32(4294967295u), nullptr},
      {FT::zvtWord32, TzvVariant(int32_t(-1)), {}, u"Value out of range for the target column type: -1"},
      {FT::zvtInt32, TzvVariant(int32_t(-7)), LE32(uint32_t(-7)), nullptr},
      {FT::zvtInt32, TzvVariant(2147483648.0), {}, u"Value out of range for the target column type: 2147483648"},
      {FT::zvtInt32, Bcd("-12"), LE32(uint32_t(-12)), nullptr},
      {FT::zvtAutoInc, TzvVariant(int32_t(-1)), LE32(4294967295u), nullptr},
      {FT::zvtRecRev, Bcd("4294967295"), LE32(4294967295u), nullptr},
      {FT::zvtInt64, TzvVariant(u"2.5"), LE64(2), nullptr},
      {FT::zvtInt64, TzvVariant(u"3.5"), LE64(4), nullptr},
      {FT::zvtInt64, TzvVariant(3.9), LE64(3), nullptr},
      {FT::zvtInt64, TzvVariant::Currency(-39000), LE64(-3), nullptr},
      {FT::zvtRefNr, Bcd("123456789012"), LE64(123456789012ll), nullptr},
  };
  for (const Row& r : rows) {
    // The field length must match the type; types not listed here are 32 bits wide.
    const int32_t len = r.type == FT::zvtInt64 || r.type == FT::zvtRefNr    ? 8
                        : r.type == FT::zvtInt16 || r.type == FT::zvtWord16 ? 2
                        : r.type == FT::zvtByte || r.type == FT::zvtInt8    ? 1
                                                                            : 4;
    if (r.error) {
      // The base class is enough here, since the text identifies the failed check.
      EXPECT_EQ(MessageOf<Exception>([&] { Write(r.type, r.value, len); }), r.error) << int(r.type);
    } else {
      EXPECT_EQ(Write(r.type, r.value, len), r.expected) << int(r.type) << " " << U8(r.value.ToString());
    }
  }
  // A packed decimal with a fraction is no integer; one beyond 32 unsigned bits does not fit AutoInc.
  EXPECT_EQ(MessageOf<EConvertError>([] { Write(FT::zvtInt32, Bcd("2.5"), 4); }),
            u"'2.5' is not a valid integer value");
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value. Packed decimals fail with a
  // different message than the integers in the table.
  EXPECT_EQ(MessageOf<ERangeError>([] { Write(FT::zvtAutoInc, Bcd("4294967296"), 4); }), u"Range check error");
  EXPECT_EQ(MessageOf<ERangeError>([] { Write(FT::zvtRecRev, Bcd("-1"), 4); }), u"Range check error");
}

TEST(NativeVariantBuffer, BooleanIsOneInTheBufferAnd255InTheArray) {
  EXPECT_EQ(Write(FT::zvtBoolean, TzvVariant(true), 1), (TzvBytes{1}));
  // The two forms store true differently, so stored bytes must not be compared across them.
  EXPECT_EQ(WriteBytes(FT::zvtBoolean, TzvVariant(true)), (TzvBytes{255}));
  EXPECT_EQ(Write(FT::zvtBoolean, TzvVariant(false), 1), (TzvBytes{0}));
  EXPECT_EQ(Write(FT::zvtBoolean, TzvVariant(int32_t(7)), 1), (TzvBytes{1}));
  // A packed decimal counts as true only when greater than zero.
  EXPECT_EQ(Write(FT::zvtBoolean, Bcd("-5"), 1), (TzvBytes{0}));
  // The packed value is tested as it is: converting it to an integer first would turn 0.01 into 0
  // and so into false.
  EXPECT_EQ(Write(FT::zvtBoolean, Bcd("0.01"), 1), (TzvBytes{1}));
  EXPECT_EQ(Write(FT::zvtBoolean, Bcd("0"), 1), (TzvBytes{0}));
}

TEST(NativeVariantBuffer, FloatingTargets) {
  const TzvFormatSettings comma = CommaSettings();
  const auto asDouble = [](const TzvBytes& b) { return zvReadDoubleLE(b.data()); };
  // The buffer form reads text with the settings passed to it, here with a decimal comma.
  EXPECT_EQ(asDouble(Write(FT::zvtDouble, TzvVariant(u"2,5"), 8, 0, 0, false, comma)), 2.5);
  EXPECT_EQ(asDouble(Write(FT::zvtDouble, TzvVariant(int64_t(-3)), 8, 0, 0, false, comma)), -3.0);
  EXPECT_EQ(asDouble(Write(FT::zvtDouble, TzvVariant::Currency(15000), 8)), 1.5);
  EXPECT_EQ(asDouble(Write(FT::zvtDouble, TzvVariant(int8_t(-4)), 8)), -4.0); // Int8 goes through its text
  EXPECT_EQ(asDouble(Write(FT::zvtDouble, Bcd("0.125"), 8)), 0.125);
  const TzvBytes single = Write(FT::zvtSingle, TzvVariant(0.5), 4);
  EXPECT_EQ(zvReadFloatLE(single.data()), 0.5f);
  // A packed decimal converts correctly although the settings name a comma, so the passed
  // separator does not disturb this path.
  const TzvBytes ext = Write(FT::zvtExtended, Bcd("1.25"), 10, 0, 0, false, comma);
  EXPECT_EQ(zvReadExtendedLE(ext.data()), 1.25L);

  // A date is not a number for a floating-point field; neither is text in another locale's form.
  const TzvString dateMsg = MessageOf<EConvertError>([] { Write(FT::zvtDouble, TzvVariant::Date(1.0), 8); });
  // Just the fixed part is searched for, because the beginning of the message contains the date
  // formatted as text.
  EXPECT_NE(dateMsg.find(u"is not a valid floating point value"), TzvString::npos) << U8(dateMsg);
  EXPECT_EQ(MessageOf<EConvertError>([] { Write(FT::zvtDouble, TzvVariant(u"2.5"), 8, 0, 0, false, CommaSettings()); }),
            u"'2.5' is not a valid floating point value");
  // 1e300 is far beyond the largest single, about 3.4e38, and is refused instead of being stored
  // as infinity.
  EXPECT_THROW(Write(FT::zvtSingle, TzvVariant(1e300), 4), ERangeError);
  // The buffer form has no way to express Null and raises; the byte-array form answers Null with
  // an empty array.
  EXPECT_THROW(Write(FT::zvtDouble, TzvVariant::Null(), 8), EVariantTypeCastError);
}

TEST(NativeVariantBuffer, CurrencyAndBcd) {
  const auto asInt64 = [](const TzvBytes& b) { return zvReadInt64LE(b.data()); };
  // Four decimals, an exact half to the even neighbour.
  EXPECT_EQ(asInt64(Write(FT::zvtCurrency, Bcd("1.00005"), 8)), 10000);
  // 1.00015 is 10001.5 ten-thousandths, a tie that goes to 10002. The negative row is -20002.5 and
  // goes to -20002.
  EXPECT_EQ(asInt64(Write(FT::zvtCurrency, Bcd("1.00015"), 8)), 10002);
  EXPECT_EQ(asInt64(Write(FT::zvtCurrency, Bcd("-2.00025"), 8)), -20002);
  EXPECT_EQ(asInt64(Write(FT::zvtCurrency, TzvVariant(int32_t(3)), 8)), 30000);
  EXPECT_EQ(asInt64(Write(FT::zvtBCD, TzvVariant(u"12,5"), 8, 0, 2, false, CommaSettings(), 10)), 125000);
  // The field has 2 decimals, yet a packed decimal is rounded to four and not cut to the field's
  // scale.
  EXPECT_EQ(asInt64(Write(FT::zvtBCD, Bcd("1.00015"), 8, 0, 2, false, TzvFormatSettings(), 10)), 10002);
  // Four digits with two decimals leave two for the integer part, so 1000 cannot be held.
  EXPECT_THROW(Write(FT::zvtBCD, TzvVariant(int32_t(1000)), 8, 0, 2, false, TzvFormatSettings(), 4), EzvBcdOverflow);
  const TzvBytes fmt =
      Write(FT::zvtFmtBCD, TzvVariant(u"12.34"), zvBcdStoredSize(4), 0, 2, false, TzvFormatSettings(), 4);
  // Precision, places and then two digits per byte, the same form a stored record prefix has.
  EXPECT_EQ(fmt, (TzvBytes{4, 2, 0x12, 0x34}));
}

TEST(NativeVariantBuffer, DatesAndTimes) {
  const auto asDouble = [](const TzvBytes& b) { return zvReadDoubleLE(b.data()); };
  const auto asInt32 = [](const TzvBytes& b) { return zvReadInt32LE(b.data()); };
  // A numeric zero is refused as a timestamp, but a variant of the date kind with value 0.0 is a
  // real day and is accepted below.
  EXPECT_EQ(MessageOf<Exception>([] { Write(FT::zvtDateTime, TzvVariant(int32_t(0)), 8); }),
            u"0 (zero) is not a valid timestamp");
  EXPECT_EQ(MessageOf<Exception>([] { Write(FT::zvtDateTime, TzvVariant(0.0), 8); }),
            u"0 (zero) is not a valid timestamp");
  EXPECT_EQ(asDouble(Write(FT::zvtDateTime, TzvVariant::Date(0.0), 8)), 693594.0 * kDay);
  // -1.25 means one day before the base day, a quarter of a day after its midnight: 693593 days
  // plus 21600000 ms.
  EXPECT_EQ(asDouble(Write(FT::zvtDateTime, TzvVariant::Date(-1.25), 8)), 693593.0 * kDay + 21600000);
  // This date falls on native day 0, which is below the valid range. The next one lies on day -1
  // at noon, hence -1 and 43200000 in the message.
  EXPECT_EQ(MessageOf<EConvertError>([] { Write(FT::zvtDateTime, TzvVariant::Date(-693594.0), 8); }),
            u"'0.0' is not a valid timestamp");
  EXPECT_EQ(MessageOf<EConvertError>([] { Write(FT::zvtDateTime, TzvVariant::Date(-693595.5), 8); }),
            u"'-1.43200000' is not a valid timestamp");
  // Time keeps the absolute milliseconds of the day; an 8-bit string is a number for it.
  EXPECT_EQ(asInt32(Write(FT::zvtTime, TzvVariant::Date(-1.25), 4)), 21600000);
  // The 8-bit text is read as a fraction of a day, so 0.5 is noon. The same time written as
  // 12:00:00 is accepted from an OLE string and refused from an 8-bit one.
  EXPECT_EQ(asInt32(Write(FT::zvtTime, TzvVariant::AnsiString("0.5"), 4)), 43200000);
  EXPECT_EQ(asInt32(Write(FT::zvtTime, TzvVariant(u"12:00:00"), 4)), 43200000);
  EXPECT_THROW(Write(FT::zvtTime, TzvVariant::AnsiString("12:00:00"), 4), EConvertError);
  // Date keeps the day, the division truncating toward zero.
  EXPECT_EQ(asInt32(Write(FT::zvtDate, TzvVariant::Date(1.75), 4)), 693595);
  // The whole part of -1.25 is -1, so the day before the base day is stored; rounding downward
  // would have given 693592.
  EXPECT_EQ(asInt32(Write(FT::zvtDate, TzvVariant::Date(-1.25), 4)), 693593);
  EXPECT_EQ(asInt32(Write(FT::zvtDate, TzvVariant::Date(0.0), 4)), 693594); // no zero test for Date
}

TEST(NativeVariantBuffer, DateTextByFormSettingsOrSqlLiteral) {
  const TzvFormatSettings de = CommaSettings();
  // zvEncodeDate counts from variant date 0.0, so the 693594 days in front of it are added to get
  // the native day.
  const int32_t expectedDay = static_cast<int32_t>(zvEncodeDate(2023, 9, 6)) + 693594;
  // The byte-array form reads an SQL literal whatever the locale.
  for (const TzvVariant& v : {TzvVariant(u"2023-09-06"), TzvVariant::AnsiString("2023-09-06")}) {
    // The settings passed here ask for dd.MM.yyyy, which the literal does not follow; it is read
    // nevertheless.
    const TzvBytes b = WriteBytes(FT::zvtDate, v, 0, 0, 0, de);
    // Fatal, because the next line reads four bytes from the array.
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(zvReadInt32LE(b.data()), expectedDay);
  }
  // The literal is the day before the base day at six o'clock, so it gives the same number as date
  // -1.25 in the test above.
  const TzvBytes ts = WriteBytes(FT::zvtDateTime, TzvVariant(u"1899-12-29 06:00:00"), 0, 0, 0, de);
  EXPECT_EQ(zvReadDoubleLE(ts.data()), 693593.0 * kDay + 21600000);
  // 13:45 is 49500 seconds, and with the quarter second the field holds 49500250 ms.
  const TzvBytes tm = WriteBytes(FT::zvtTime, TzvVariant(u"13:45:00.250"), 0, 0, 0, de);
  EXPECT_EQ(zvReadInt32LE(tm.data()), ((13 * 60 + 45) * 60) * 1000 + 250);
  // The buffer form reads the locale's form and refuses the literal.
  EXPECT_EQ(zvReadInt32LE(Write(FT::zvtDate, TzvVariant(u"06.09.2023"), 4, 0, 0, false, de).data()), expectedDay);
  EXPECT_EQ(MessageOf<EConvertError>([&] { Write(FT::zvtDate, TzvVariant(u"2023-09-06"), 4, 0, 0, false, de); }),
            u"'2023-09-06' is not a valid date and time");
}

TEST(NativeVariantBuffer, ShortFormsUseTheThreadLocale) {
  // The thread locale outlives the test, so the old one is kept and put back after the calls.
  const uint32_t saved = zvGetThreadLocale();
  ASSERT_TRUE(zvSetThreadLocale(0x0407));
  // Checks the precondition: without a comma in the German settings the conversions below would
  // prove nothing about where the separator comes from.
  ASSERT_EQ(zvFormatSettingFromLocaleID(0x0407).DecimalSeparator, u',');
  double buffered = 0;
  // No format settings are passed in this form, so the comma can come just from the thread locale
  // set above.
  VariantToNative(FT::zvtDouble, 0, 0, 0, TzvVariant(u"2,5"), &buffered, 8);
  TzvBytes bytes;
  VariantToNative(FT::zvtCurrency, 0, 0, 0, TzvVariant(u"0,25"), bytes);
  // The short buffer form never truncates.
  uint8_t field[3] = {};
  // Three bytes hold two characters and the terminator, so "abc" is one too long and raises.
  EXPECT_THROW(VariantToNative(FT::zvtNullString, 0, 0, 0, TzvVariant(u"abc"), field, 3), Exception);
  zvSetThreadLocale(saved);
  // The results are kept in locals and compared after the locale has been restored.
  EXPECT_EQ(buffered, 2.5);
  EXPECT_EQ(bytes, LE64(2500));
}

TEST(NativeVariantBuffer, ByteArrayTarget) {
  // The buffer was filled with 0xAA, so the zeros show that the rest of the field is cleared. A
  // value that is not a byte array clears the whole field.
  EXPECT_EQ(Write(FT::zvtByteArray, TzvVariant(TzvBytes{1, 2}), 4), (TzvBytes{1, 2, 0, 0}));
  EXPECT_EQ(Write(FT::zvtByteArray, TzvVariant(int32_t(5)), 4), (TzvBytes{0, 0, 0, 0}));
  EXPECT_EQ(MessageOf<Exception>([] {
              Write(FT::zvtByteArray, TzvVariant(TzvBytes{1, 2, 3, 4, 5}), 4);
            }),
            u"Source string data is too wide (5) for the target field (4)");
  // With truncation allowed the same five bytes lose their last one instead of raising.
  EXPECT_EQ(Write(FT::zvtByteArray, TzvVariant(TzvBytes{1, 2, 3, 4, 5}), 4, 0, 0, true), (TzvBytes{1, 2, 3, 4}));
  // The byte-array form copies any length; other kinds give nothing.
  const TzvBytes big(300, 7);
  EXPECT_EQ(WriteBytes(FT::zvtByteArray, TzvVariant(big)), big);
  EXPECT_EQ(WriteBytes(FT::zvtByteArray, TzvVariant(int32_t(5))), TzvBytes());
}

TEST(NativeVariantBuffer, GuidTextRoundTripsInUpperCase) {
  // Lower-case input is accepted, but reading gives upper case, so the text itself does not
  // survive a round trip while the value does.
  const TzvBytes b = Write(FT::zvtGuid, TzvVariant(u"{6f9619ff-8b86-d011-b42d-00c04fc964ff}"), 16);
  EXPECT_EQ(b[0], 0xFF); // the first group is stored little-endian
  EXPECT_EQ(Read(FT::zvtGuid, b), TzvVariant(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  // The braces are required, even though the digits and hyphens are valid.
  EXPECT_EQ(
      MessageOf<EConvertError>([] { Write(FT::zvtGuid, TzvVariant(u"6f9619ff-8b86-d011-b42d-00c04fc964ff"), 16); }),
      u"'6f9619ff-8b86-d011-b42d-00c04fc964ff' is not a valid GUID value");
  EXPECT_THROW(WriteBytes(FT::zvtGuid, TzvVariant(u"{}")), EConvertError);
}

TEST(NativeVariantBuffer, UnsupportedTargetsAreAssertionFailures) {
  // Blob is refused by the buffer form, whereas the byte-array form accepts the call and leaves
  // the array unchanged.
  for (FT t : {FT::zvtInterval, FT::zvtBlob, FT::zvtBlobGraphic, static_cast<FT>(40)})
    EXPECT_EQ(MessageOf<EAssertionFailed>([&] { Write(t, TzvVariant(int32_t(1)), 8); }), u"Assertion failure");
}

// ---------------------------------------------------------------------------------------------------------------
// Byte-array form.

TEST(NativeVariantBytes, SizesAndSpecialCases) {
  struct Row {
    FT type;
    TzvVariant value;
    int32_t units;
    size_t size;
  };
  // Here the size follows from the type and not from a given length. A packed record depends on
  // the units: 10 digits need 2 + 5 = 7 bytes, and 9 digits round up to the same 7.
  const Row rows[] = {
      {FT::zvtBoolean, TzvVariant(true), 0, 1},
      {FT::zvtByte, TzvVariant(int32_t(1)), 0, 1},
      {FT::zvtInt8, TzvVariant(int32_t(1)), 0, 1},
      {FT::zvtWord16, TzvVariant(int32_t(1)), 0, 2},
      {FT::zvtInt16, TzvVariant(int32_t(1)), 0, 2},
      {FT::zvtWideChar, TzvVariant(u"x"), 0, 2},
      {FT::zvtChar, TzvVariant(u"x"), 0, 1},
      {FT::zvtInt32, TzvVariant(int32_t(1)), 0, 4},
      {FT::zvtWord32, TzvVariant(int32_t(1)), 0, 4},
      {FT::zvtAutoInc, TzvVariant(int32_t(1)), 0, 4},
      {FT::zvtRecRev, TzvVariant(int32_t(1)), 0, 4},
      {FT::zvtSingle, TzvVariant(1.0), 0, 4},
      {FT::zvtDate, TzvVariant::Date(1), 0, 4},
      {FT::zvtTime, TzvVariant::Date(0.5), 0, 4},
      {FT::zvtInt64, TzvVariant(int32_t(1)), 0, 8},
      {FT::zvtRefNr, TzvVariant(int32_t(1)), 0, 8},
      {FT::zvtDouble, TzvVariant(1.0), 0, 8},
      {FT::zvtCurrency, TzvVariant(1.0), 0, 8},
      {FT::zvtDateTime, TzvVariant::Date(1), 0, 8},
      {FT::zvtBCD, TzvVariant(1.0), 10, 8},
      {FT::zvtExtended, TzvVariant(1.0), 0, 10},
      {FT::zvtFmtBCD, TzvVariant(1.0), 10, 7},
      {FT::zvtFmtBCD, TzvVariant(1.0), 9, 7},
      {FT::zvtGuid, TzvVariant(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), 0, 16},
  };
  for (const Row& r : rows)
    EXPECT_EQ(WriteBytes(r.type, r.value, 0, 2, r.units).size(), r.size) << int(r.type);

  // Null empties the array, Blob leaves it alone, unsupported types empty it and fail.
  EXPECT_EQ(WriteBytes(FT::zvtInt32, TzvVariant::Null()), TzvBytes());
  // The single 0xEE is the byte WriteBytes puts in beforehand, which shows that nothing was
  // written.
  EXPECT_EQ(WriteBytes(FT::zvtBlob, TzvVariant(TzvBytes{1})), (TzvBytes{0xEE}));
  for (FT t : {FT::zvtInterval, FT::zvtBlobGraphic, static_cast<FT>(33)}) {
    TzvBytes out{1, 2};
    EXPECT_THROW(VariantToNative(TzvFormatSettings(), t, 0, 0, 0, TzvVariant(int32_t(1)), out), EAssertionFailed);
    // The array is emptied although the call fails, so a caller does not keep its old content
    // after an unsupported type.
    EXPECT_TRUE(out.empty());
  }
}

TEST(NativeVariantBytes, IntegersConvertAt32BitsAndKeepLowBytes) {
  struct Row {
    FT type;
    TzvVariant value;
    TzvBytes expected; // empty: "Range check error"
  };
  // Unlike the buffer form, narrow types take the low bytes without a range check: 300 - 256 = 44,
  // and 70000 - 65536 = 4464, which is 0x1170. The value must first fit 32 bits, so 2^32 raises.
  // AutoInc keeps the low half of a 64-bit value, so 2^32 + 1 becomes 1.
  const Row rows[] = {
      {FT::zvtByte, TzvVariant(int32_t(300)), {44}},
      {FT::zvtByte, TzvVariant(2.5), {2}}, // rounded to nearest, ties to even
      {FT::zvtByte, TzvVariant(3.5), {4}},
      {FT::zvtInt8, TzvVariant(int32_t(-1)), {0xFF}},
      {FT::zvtWord16, TzvVariant(int32_t(70000)), {0x70, 0x11}},
      {FT::zvtByte, TzvVariant(int64_t(1ll << 32)), {}},
      {FT::zvtInt32, TzvVariant(int64_t(2147483648ll)), {}},
      {FT::zvtInt32, TzvVariant(uint32_t(4294967295u)), LE32(4294967295u)},
      {FT::zvtWord32, TzvVariant(int64_t(-1)), LE32(4294967295u)},
      {FT::zvtAutoInc, TzvVariant(int64_t(4294967297ll)), LE32(1)},
      {FT::zvtInt64, TzvVariant(3.9), LE64(3)},
      {FT::zvtInt64, TzvVariant(u"3.5"), LE64(4)},
  };
  for (const Row& r : rows) {
    // An empty expected array stands for the range error, since a successful conversion of these
    // types has at least one byte.
    if (r.expected.empty())
      EXPECT_EQ(MessageOf<ERangeError>([&] { WriteBytes(r.type, r.value); }), u"Range check error") << int(r.type);
    else
      EXPECT_EQ(WriteBytes(r.type, r.value), r.expected) << int(r.type);
  }
  // Floating targets take any kind numerically, a Date included (the buffer form refuses it), and read text with
  // the process settings rather than the ones passed (the buffer form uses those).
  EXPECT_EQ(zvReadDoubleLE(WriteBytes(FT::zvtDouble, TzvVariant::Date(1.5)).data()), 1.5);
  // The point is accepted although the settings passed name a comma, and the comma is refused on
  // the next line.
  EXPECT_EQ(zvReadDoubleLE(WriteBytes(FT::zvtDouble, TzvVariant(u"2.5"), 0, 0, 0, CommaSettings()).data()), 2.5);
  EXPECT_EQ(MessageOf<EConvertError>([] { WriteBytes(FT::zvtDouble, TzvVariant(u"2,5"), 0, 0, 0, CommaSettings()); }),
            u"'2,5' is not a valid floating point value");
  // No packed-decimal special case here: the value is rounded like any other.
  EXPECT_EQ(WriteBytes(FT::zvtInt32, Bcd("2.5")), LE32(2));
  // The sign does not matter in this form: -5 is true here and false in the buffer form.
  EXPECT_EQ(WriteBytes(FT::zvtBoolean, Bcd("-5")), (TzvBytes{255}));
}

// ---------------------------------------------------------------------------------------------------------------
// Predicates and range checks.

TEST(NativeVariantPredicates, EmptyTrueAndRanges) {
  // Unassigned and Null count as empty. Zero, an empty string and an empty byte array are values.
  EXPECT_TRUE(zvVarIsEmpty(TzvVariant()));
  EXPECT_TRUE(zvVarIsEmpty(TzvVariant::Null()));
  EXPECT_FALSE(zvVarIsEmpty(TzvVariant(int32_t(0))));
  EXPECT_FALSE(zvVarIsEmpty(TzvVariant(u"")));
  EXPECT_FALSE(zvVarIsEmpty(TzvVariant(TzvBytes())));
  EXPECT_TRUE(zvVarIsTrue(TzvVariant(true)));
  EXPECT_FALSE(zvVarIsTrue(TzvVariant(false)));
  // The test is for the boolean kind with the value true; a number 1 or the text "True" is not
  // converted.
  EXPECT_FALSE(zvVarIsTrue(TzvVariant(int32_t(1))));
  EXPECT_FALSE(zvVarIsTrue(TzvVariant(u"True")));

  struct Row {
    // The second argument chooses the failure: true raises, false returns false. The bounds are 64
    // bits wide, so high + 1 and low - 1 do not overflow even for the 32-bit ranges.
    bool (*check)(int64_t, bool);
    int64_t low, high;
  };
  const Row rows[] = {
      {CheckByteRange, 0, 255},        {CheckWordRange, 0, 65535},          {CheckDWordRange, 0, 4294967295ll},
      {CheckShortintRange, -128, 127}, {CheckSmallintRange, -32768, 32767}, {CheckIntegerRange, INT32_MIN, INT32_MAX},
  };
  for (const Row& r : rows) {
    // Raising is enabled for the two limits, so a limit wrongly treated as outside would end the
    // test with an exception.
    EXPECT_TRUE(r.check(r.low, true));
    EXPECT_TRUE(r.check(r.high, true));
    EXPECT_FALSE(r.check(r.low - 1, false));
    EXPECT_FALSE(r.check(r.high + 1, false));
    EXPECT_EQ(MessageOf<Exception>([&] { r.check(r.high + 1, true); }),
              u"Value out of range for the target column type: " + zvIntToDecStr(static_cast<long long>(r.high + 1)));
    EXPECT_EQ(MessageOf<Exception>([&] { r.check(r.low - 1, true); }),
              u"Value out of range for the target column type: " + zvIntToDecStr(static_cast<long long>(r.low - 1)));
  }
}

TEST(NativeVariantPredicates, BlobTextHasOneCharacterPerByte) {
  TzvString text = u"old";
  // Bytes map to the characters with the same number and no code page is involved: 0xE9 becomes
  // U+00E9. The previous text is replaced.
  ConvertBLOBToString(TzvVariant(TzvBytes{0x41, 0x00, 0xE9, 0xFF}), text);
  // The length is given because the text contains U+0000, where a plain literal would end.
  EXPECT_EQ(text, TzvString(u"A\0\u00E9\u00FF", 4));
  EXPECT_THROW(ConvertBLOBToString(TzvVariant(int32_t(1)), text), EVariantTypeCastError);
}

// ---------------------------------------------------------------------------------------------------------------
// Text in string and character fields.

TEST(NativeTextRead, CharsStringsAndPadding) {
  struct Row {
    FT type;
    TzvBytes bytes;
    uint32_t cp;
    int32_t decPl;
    TzvString expected;
  };
  // Literals such as "\x03" and "abc" are kept apart because the hex escape would otherwise
  // swallow the letters a, b and c. With a column width of 4, "ab" is padded to "ab  " and the
  // bytes behind the terminator are ignored. Without a code page a char keeps its byte value, so
  // 0x80 is U+0080, while 1252 makes it the euro sign. An odd last byte of a wide memo is dropped.
  const Row rows[] = {
      {FT::zvtChar, {0}, 0, 0, TzvString(1, u'\0')},
      {FT::zvtChar, {0}, 1252, 0, TzvString(1, u'\0')},
      {FT::zvtChar, {0xE9}, 0, 0, u"\u00E9"},
      {FT::zvtChar, {0x80}, 0, 0, u"\u0080"},
      {FT::zvtChar, {0x80}, 1252, 0, u"\u20AC"},
      {FT::zvtChar, {0xE9}, 1251, 0, u"\u0439"},
      {FT::zvtWideChar, {0, 0}, 0, 0, TzvString(1, u'\0')},
      {FT::zvtShortString,
       Ascii("\x03"
             "abc       "),
       0, 10, u"abc       "},
      {FT::zvtShortString,
       Ascii("\x03"
             "abcxyz"),
       0, 0, u"abc"},
      {FT::zvtShortString,
       Ascii("\x0B"
             "ab"),
       0, 0, u"ab"}, // a damaged length byte stays inside the field
      {FT::zvtNullString, Ascii(std::string("ab\0zz", 5)), 0, 0, u"ab"},
      {FT::zvtNullString, Ascii(std::string("ab\0zz", 5)), 0, 4, u"ab  "},
      {FT::zvtNullString, Ascii("abcdef"), 0, 0, u"abcdef"}, // no terminator: the field's end
      {FT::zvtBlobMemo, Ascii(std::string("x\0", 2)), 1252, 3, u"x  "},
      {FT::zvtNullString, Ascii(std::string("\0", 1)), 1252, 0, u""},
      {FT::zvtWideString, {0x61, 0, 0x62, 0, 0, 0, 0x63, 0}, 0, 0, u"ab"},
      {FT::zvtWideString, {0x61, 0, 0x62, 0, 0x63, 0}, 0, 5, u"abc  "},
      {FT::zvtBlobWideMemo, {0x61, 0, 0x62}, 0, 0, u"a"},
  };
  for (const Row& r : rows) {
    const TzvVariant v = Read(r.type, r.bytes, r.cp, r.decPl);
    // Text fields give an OLE string whatever the 8-bit source was; the assertion guards the
    // AsOleStr call below.
    ASSERT_EQ(v.VarType(), zvVarOleStr);
    EXPECT_EQ(v.AsOleStr(), r.expected) << int(r.type) << " " << U8(r.expected);
  }
}

TEST(NativeTextWrite, ShortStringCapacityAndSpaces) {
  // Not fixed, no code page: spaces beyond the capacity go, the text is measured by the encoder.
  const TzvBytes ten = Write(FT::zvtShortString, TzvVariant(u"abcdefghij  "), 11);
  // One of the 11 bytes is the length, so the capacity is 10. The text has 12 characters, but the
  // two beyond the capacity are spaces and are dropped without an error.
  EXPECT_EQ(ten, Ascii("\x0A"
                       "abcdefghij"));
  // These spaces lie within the capacity, so they are stored and counted: length 4, and the rest
  // of the field is zero.
  EXPECT_EQ(Write(FT::zvtShortString, TzvVariant(u"ab  "), 11), Ascii(std::string("\x04"
                                                                                  "ab  \0\0\0\0\0\0",
                                                                                  11)));
  // On this path allowing truncation changes nothing: 11 real characters raise in both cases, and
  // the message names the capacity without the source length.
  for (bool truncate : {false, true})
    EXPECT_EQ(MessageOf<Exception>([&] { Write(FT::zvtShortString, TzvVariant(u"abcdefghijk"), 11, 0, 0, truncate); }),
              u"Source string data is too wide for the target field (10)");
  // Fixed length: every trailing space goes; the padded read writes back with length 3.
  const TzvBytes fixed = Write(FT::zvtShortString,
                               Read(FT::zvtShortString,
                                    Ascii("\x03"
                                          "abc       "),
                                    0, 10),
                               11, 0, 10);
  EXPECT_EQ(fixed[0], 3);
  const TzvString text300(300, u'x');
  // For a fixed-length column the length is known before encoding, so the message contains it;
  // with truncation allowed the text is cut to 20 characters, which the length byte 0x14 records.
  EXPECT_EQ(MessageOf<Exception>([&] { Write(FT::zvtShortString, TzvVariant(text300), 21, 0, 20); }),
            u"Source string data is too wide (300) for the target field (20)");
  const TzvBytes cut = Write(FT::zvtShortString, TzvVariant(text300), 21, 0, 20, true);
  EXPECT_EQ(cut, Ascii("\x14" + std::string(20, 'x')));
  // Other kinds go through their 8-bit text.
  EXPECT_EQ(Write(FT::zvtShortString, TzvVariant(int32_t(-42)), 4), Ascii("\x03-42"));
  EXPECT_EQ(MessageOf<Exception>([] { Write(FT::zvtShortString, TzvVariant(int32_t(12345)), 4); }),
            u"Source string data is too wide (5) for the target field (3)");
  // A number is cut like text when truncation is allowed, so 12345 is stored as 123.
  EXPECT_EQ(Write(FT::zvtShortString, TzvVariant(int32_t(12345)), 4, 0, 0, true), Ascii("\x03"
                                                                                        "123"));
  // With a code page the encoder decides, truncation or not.
  EXPECT_EQ(MessageOf<Exception>([] { Write(FT::zvtShortString, TzvVariant(u"abcd"), 4, 1252, 0, true); }),
            u"Source string data is too wide for the target field (3)");
  // Empty text is no error even with a code page: the length byte is 0 and the field is cleared.
  EXPECT_EQ(Write(FT::zvtShortString, TzvVariant(u""), 4, 1252), (TzvBytes{0, 0, 0, 0}));
}

TEST(NativeTextWrite, NullStringCapacityTerminatorAndUntouchedTail) {
  // One byte of the 11 is reserved for the terminator, so ten characters fit.
  EXPECT_EQ(MessageOf<Exception>([] { Write(FT::zvtNullString, TzvVariant(u"abcdefghijkl"), 11); }),
            u"Source string data is too wide (12) for the target field (10)");
  EXPECT_EQ(Write(FT::zvtNullString, TzvVariant(u"abcdefghijkl"), 11, 0, 0, true),
            Ascii(std::string("abcdefghij\0", 11)));
  // Without a code page the bytes after the terminator keep what they held.
  EXPECT_EQ(Write(FT::zvtNullString, TzvVariant(u"abc"), 6), (TzvBytes{'a', 'b', 'c', 0, 0xAA, 0xAA}));
  // An embedded U+0000 ends the text.
  EXPECT_EQ(Write(FT::zvtNullString, TzvVariant(TzvString(u"ab\0cd", 5)), 6),
            (TzvBytes{'a', 'b', 0, 0xAA, 0xAA, 0xAA}));
  // Spaces: all go for a fixed-length column, only those beyond the capacity otherwise.
  EXPECT_EQ(Write(FT::zvtNullString, TzvVariant(u"ab  "), 6, 0, 5), (TzvBytes{'a', 'b', 0, 0xAA, 0xAA, 0xAA}));
  // The capacity is 5, so "ab" keeps three of its six spaces and the terminator takes the last
  // byte.
  EXPECT_EQ(Write(FT::zvtNullString, TzvVariant(u"ab      "), 6), (TzvBytes{'a', 'b', ' ', ' ', ' ', 0}));
  // With a code page the field is cleared first.
  EXPECT_EQ(Write(FT::zvtNullString, TzvVariant(u"ab"), 4, 1252), (TzvBytes{'a', 'b', 0, 0}));
  // Truncation works for null strings with a code page, while a short string with a code page
  // raises even when truncation is allowed.
  EXPECT_EQ(Write(FT::zvtNullString, TzvVariant(u"abcdef"), 4, 1252, 0, true), (TzvBytes{'a', 'b', 'c', 0}));
  EXPECT_EQ(MessageOf<Exception>([] { Write(FT::zvtBlobMemo, TzvVariant(u"abcdef"), 4, 1252); }),
            u"Source string data is too wide for the target field (3)");
  // Byte arrays are 8-bit text; other kinds their 8-bit text.
  EXPECT_EQ(Write(FT::zvtNullString, TzvVariant(TzvBytes{'h', 'i', ' '}), 5, 0, 4), (TzvBytes{'h', 'i', 0, 0, 0}));
  // The byte is first read as 8-bit text, where 0xE9 is a Latin letter. Code page 1251 has no such
  // letter, so a question mark is stored instead of the original byte.
  EXPECT_EQ(Write(FT::zvtNullString, TzvVariant(TzvBytes{0xE9}), 3, 1251), (TzvBytes{'?', 0, 0}));
  EXPECT_EQ(MessageOf<Exception>([] { Write(FT::zvtNullString, TzvVariant(int32_t(12345)), 4); }),
            u"Source string data is too wide (5) for the target field (3)");
}

TEST(NativeTextWrite, WideStringCapacity) {
  EXPECT_EQ(Write(FT::zvtWideString, TzvVariant(u"ab"), 6), (TzvBytes{0x61, 0, 0x62, 0, 0, 0}));
  // Wide fields are measured in bytes: three characters are 6 bytes, and the 6-byte field keeps 2
  // for the terminator, which leaves 4.
  EXPECT_EQ(MessageOf<Exception>([] { Write(FT::zvtWideString, TzvVariant(u"abc"), 6); }),
            u"Source string data is too wide (6) for the target field (4)");
  EXPECT_EQ(Write(FT::zvtWideString, TzvVariant(u"abc"), 6, 0, 0, true), (TzvBytes{0x61, 0, 0x62, 0, 0, 0}));
  // The two spaces lie beyond the capacity of two characters, so they are dropped instead of
  // raising.
  EXPECT_EQ(Write(FT::zvtBlobWideMemo, TzvVariant(u"ab  "), 6), (TzvBytes{0x61, 0, 0x62, 0, 0, 0}));
  // In a fixed-length column the trailing space goes although it would fit, and the unused part of
  // the field is cleared.
  EXPECT_EQ(Write(FT::zvtWideString, TzvVariant(u"a "), 8, 0, 3), (TzvBytes{0x61, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(NativeTextWrite, ByteArrayForms) {
  // There is no field length in this form; the limit of 255 comes from the single length byte. The
  // same limit holds with a code page.
  EXPECT_EQ(MessageOf<Exception>([] { WriteBytes(FT::zvtShortString, TzvVariant(TzvString(300, u'x'))); }),
            u"Source string data is too wide (300) for the target field (255)");
  EXPECT_EQ(MessageOf<Exception>([] { WriteBytes(FT::zvtShortString, TzvVariant(TzvString(300, u'x')), 1252); }),
            u"Source string data is too wide (300) for the target field (255)");
  EXPECT_EQ(WriteBytes(FT::zvtShortString, TzvVariant(TzvString(255, u'x'))).size(), 256u);
  EXPECT_EQ(WriteBytes(FT::zvtShortString, TzvVariant(u"")), (TzvBytes{0}));
  // A fixed-length column drops its trailing spaces here too, so the length is 2.
  EXPECT_EQ(WriteBytes(FT::zvtShortString, TzvVariant(u"ab  "), 0, 4), (TzvBytes{2, 'a', 'b'}));
  EXPECT_EQ(WriteBytes(FT::zvtWideString, TzvVariant(u"ab")), (TzvBytes{0x61, 0, 0x62, 0, 0, 0}));
  // Null strings carry no length byte, so 400 characters are fine and need one more byte for the
  // terminator.
  EXPECT_EQ(WriteBytes(FT::zvtNullString, TzvVariant(TzvString(400, u'y'))).size(), 401u);
  EXPECT_EQ(WriteBytes(FT::zvtBlobMemo, TzvVariant(int32_t(7))), (TzvBytes{'7', 0}));
}

TEST(NativeTextWrite, CharTargets) {
  const TzvString invalid = u"Invalid char format (length must be exactly 1)";
  // Without a code page and with one, different code handles the character, and both have to
  // refuse two characters as well as none.
  for (uint32_t cp : {0u, 1252u}) {
    try {
      Write(FT::zvtChar, TzvVariant(u"ab"), 1, cp);
      ADD_FAILURE();
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorString(), invalid);
      EXPECT_EQ(e.ErrorCode(), 0);
    }
    EXPECT_EQ(MessageOf<EzvBaseException>([&] { Write(FT::zvtChar, TzvVariant(u""), 1, cp); }), invalid);
  }
  // An integer is taken as a character code, not as text: 65 stores that byte. Of a larger number
  // the low byte is kept, so 0x141 gives 0x41.
  EXPECT_EQ(Write(FT::zvtChar, TzvVariant(int32_t(65)), 1), (TzvBytes{65}));
  EXPECT_EQ(Write(FT::zvtChar, TzvVariant(int32_t(0x141)), 1), (TzvBytes{0x41}));
  EXPECT_EQ(MessageOf<EzvBaseException>([] { Write(FT::zvtChar, TzvVariant(2.0), 1); }), invalid);
  EXPECT_EQ(Write(FT::zvtChar, TzvVariant::AnsiString("\xE9"), 1), (TzvBytes{0xE9}));
  EXPECT_EQ(Write(FT::zvtChar, TzvVariant(u"\u0439"), 1, 1251), (TzvBytes{0xE9}));
  // A character that needs two bytes in the code page is not one character of the field.
  ASSERT_TRUE(zvplIcuIsCodePageSupported(65001));
  // In UTF-8 this letter is the two bytes C3 A9, so one character of text does not mean one byte
  // in the field.
  EXPECT_EQ(MessageOf<EzvBaseException>([] { Write(FT::zvtChar, TzvVariant(u"\u00E9"), 1, 65001); }), invalid);
  EXPECT_EQ(Write(FT::zvtWideChar, TzvVariant(u"\u0439"), 2), (TzvBytes{0x39, 0x04}));
  EXPECT_EQ(MessageOf<EzvBaseException>([] { Write(FT::zvtWideChar, TzvVariant(u"ab"), 2); }), invalid);
  // The byte-array form stores a single byte without a terminator.
  EXPECT_EQ(WriteBytes(FT::zvtChar, TzvVariant(u"z")), (TzvBytes{'z'}));
}

// With the thread locale at Russian the default user code page is 1251 while the system ANSI code page stays 1252:
// each path must pick the one it names. Bytes above 0x7F tell them apart.
class NativeTextCodePages : public ::testing::Test {
protected:
  void SetUp() override {
    // Saved before the locale is changed, because TearDown also runs when an assertion in SetUp
    // fails and would then restore whatever fSaved holds.
    fSaved = zvGetThreadLocale();
    ASSERT_TRUE(zvSetThreadLocale(0x0419));
    // Both assertions are preconditions: if the two code pages were the same, the tests could not
    // show which one a path uses.
    ASSERT_EQ(zvDefaultUserCodePageNow(), 1251u);
    ASSERT_EQ(zvSystemAnsiCodePage(), 1252u);
  }
  void TearDown() override { zvSetThreadLocale(fSaved); }
  uint32_t fSaved = 0;
};

TEST_F(NativeTextCodePages, ReadingPaths) {
  // 0xE9 is U+0439 in code page 1251 and U+00E9 in 1252, so the character that comes back names
  // the code page used.
  const TzvBytes nul{0xE9, 0};
  EXPECT_EQ(Read(FT::zvtNullString, nul, 0, 0).AsOleStr(), u"\u0439");  // default user
  // Just the column width differs from the line before, and that alone switches the path from the
  // user code page to the system one.
  EXPECT_EQ(Read(FT::zvtNullString, nul, 0, 1).AsOleStr(), u"\u00E9");  // system ANSI
  EXPECT_EQ(Read(FT::zvtBlobMemo, nul, 1252, 0).AsOleStr(), u"\u00E9"); // the field's own
  EXPECT_EQ(Read(FT::zvtShortString, {1, 0xE9}, 0, 0).AsOleStr(), u"\u0439");
  // A short string follows the same rule; the width of 2 also adds the padding space.
  EXPECT_EQ(Read(FT::zvtShortString, {1, 0xE9}, 0, 2).AsOleStr(), u"\u00E9 ");
  EXPECT_EQ(Read(FT::zvtChar, {0xE9}, 0, 0).AsOleStr(), u"\u00E9"); // the byte's value
  EXPECT_EQ(Read(FT::zvtChar, {0xE9}, 3, 0).AsOleStr(), u"\u0439"); // thread code page by number
}

TEST_F(NativeTextCodePages, WritingPaths) {
  // Each letter exists in just one of the two code pages. If the wrong page is used a question
  // mark is stored, so the byte 0xE9 proves the right choice.
  const TzvVariant cyr(u"\u0439");
  const TzvVariant lat(u"\u00E9");
  // ShortString, not fixed, OLE string: the default user code page.
  EXPECT_EQ(Write(FT::zvtShortString, cyr, 3), (TzvBytes{1, 0xE9, 0}));
  EXPECT_EQ(Write(FT::zvtShortString, lat, 3), (TzvBytes{1, '?', 0}));
  // ShortString fixed, or from another kind: the system ANSI code page.
  EXPECT_EQ(Write(FT::zvtShortString, lat, 3, 0, 2), (TzvBytes{1, 0xE9, 0}));
  // The kind of the variant matters as well: 8-bit text takes the system code page where an OLE
  // string in the same column takes the user's.
  EXPECT_EQ(Write(FT::zvtShortString, TzvVariant::AnsiString("\xE9"), 3), (TzvBytes{1, 0xE9, 0}));
  // NullString from an OLE string: the system ANSI code page.
  EXPECT_EQ(Write(FT::zvtNullString, lat, 3), (TzvBytes{0xE9, 0, 0xAA}));
  // A null string does not follow the short-string rule: the Cyrillic letter is lost although the
  // user code page has it.
  EXPECT_EQ(Write(FT::zvtNullString, cyr, 3), (TzvBytes{'?', 0, 0xAA}));
  // The field's own code page.
  EXPECT_EQ(Write(FT::zvtNullString, cyr, 3, 1251), (TzvBytes{0xE9, 0, 0}));
  // Char without a code page: the system ANSI code page.
  EXPECT_EQ(Write(FT::zvtChar, lat, 1), (TzvBytes{0xE9}));
  EXPECT_EQ(Write(FT::zvtChar, cyr, 1), (TzvBytes{'?'}));
  // Byte-array forms without a code page: the system ANSI code page.
  EXPECT_EQ(WriteBytes(FT::zvtShortString, lat), (TzvBytes{1, 0xE9}));
  EXPECT_EQ(WriteBytes(FT::zvtNullString, lat), (TzvBytes{0xE9, 0}));
  // A code page given by the caller wins over the system default, so the same letter that is lost
  // without one is stored here.
  EXPECT_EQ(WriteBytes(FT::zvtNullString, cyr, 1251), (TzvBytes{0xE9, 0}));
}

// ASCII bytes in a code page that keeps ASCII as it is read as their own characters without a code-page call; a
// text with one byte above 0x7F still goes through the code page whole.
TEST(NativeTextRead, AsciiTextReadsAsItsOwnCharactersAndOtherBytesThroughTheCodePage) {
  for (const uint32_t codePage : {1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u, 1258u, 65001u}) {
    SCOPED_TRACE(codePage);
    // Code pages the installed ICU does not know are skipped, so the test covers what is available
    // instead of failing.
    if (!zvplIcuIsCodePageSupported(codePage)) continue;
    EXPECT_EQ(Read(FT::zvtNullString, {'a', '\\', '~', ' ', 'Z', 0x7F, 0}, codePage).AsOleStr(), u"a\\~ Z\u007F");
    EXPECT_EQ(Read(FT::zvtShortString, {3, 'a', '_', '%'}, codePage).AsOleStr(), u"a_%");
  }
  // The two middle bytes form one character in UTF-8. Treating the text byte by byte because most
  // of it is ASCII would give two wrong characters.
  EXPECT_EQ(Read(FT::zvtNullString, {'a', 0xC3, 0xA9, 'b', 0}, 65001).AsOleStr(), u"a\u00E9b");
  EXPECT_EQ(Read(FT::zvtNullString, {'a', 0xE9, 'b', 0}, 1251).AsOleStr(), u"a\u0439b");
  EXPECT_EQ(Read(FT::zvtNullString, {'a', 0xE9, 'b', 0}, 1252).AsOleStr(), u"a\u00E9b");
}

TEST(NativeTextCodePageErrors, UnknownCodePageIsAnOSErrorNamingTheCall) {
  // Being constexpr, the constant can be used in the lambdas below without being captured.
  constexpr uint32_t kUnknown = 12345;
  // If this number were a known code page, the calls below would succeed and the expected errors
  // would not occur.
  ASSERT_FALSE(zvplIcuIsCodePageSupported(kUnknown));
  struct Row {
    std::function<void()> call;
    const char16_t* action;
  };
  // The texts are plain ASCII, yet an unknown code page still raises, so the shortcut for ASCII
  // must not hide it. Null strings and short strings report the same action when read, while
  // writing names a separate routine for each type, and the byte-array forms add "/1".
  const Row rows[] = {
      {[] {
         Read(FT::zvtNullString, {'a', 0}, kUnknown);
       },
       u"VariantFromNullStringPtr/MultiByteToWideChar/1"},
      {[] {
         Read(FT::zvtShortString, {1, 'a'}, kUnknown);
       },
       u"VariantFromNullStringPtr/MultiByteToWideChar/1"},
      {[] { Read(FT::zvtChar, {'a'}, kUnknown); }, u"VariantFromPAnsiChar/MultiByteToWideChar"},
      {[] { Write(FT::zvtShortString, TzvVariant(u"a"), 4, kUnknown); }, u"ShortStringToBuffer/WideCharToMultiByte"},
      {[] { Write(FT::zvtNullString, TzvVariant(u"a"), 4, kUnknown); }, u"NullStringToBuffer/WideCharToMultiByte"},
      {[] { Write(FT::zvtChar, TzvVariant(u"a"), 1, kUnknown); }, u"AnsiCharToBuffer/WideCharToMultiByte"},
      {[] { WriteBytes(FT::zvtShortString, TzvVariant(u"a"), kUnknown); },
       u"ShortStringToBuffer/WideCharToMultiByte/1"},
      {[] { WriteBytes(FT::zvtNullString, TzvVariant(u"a"), kUnknown); }, u"NullStringToBuffer/WideCharToMultiByte/1"},
  };
  for (const Row& r : rows) {
    try {
      r.call();
      ADD_FAILURE() << U8(r.action);
    } catch (EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 11047);
      // The action is stored as a separate entry, so callers can find the failed step without
      // parsing the message; the next check requires it in the message as well.
      EXPECT_EQ(e.CustomInfos().Values(u"Action"), r.action);
      EXPECT_NE(e.Message().find(r.action), TzvString::npos) << U8(e.Message());
    }
  }
  // Empty text never reaches the converter.
  EXPECT_EQ(Read(FT::zvtNullString, {0}, kUnknown).AsOleStr(), u"");
}

} // namespace
