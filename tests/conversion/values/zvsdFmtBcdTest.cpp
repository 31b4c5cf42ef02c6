// Packed decimals: record layout, rescaling, text, floating point, Currency, integers, variants, entry points and
// the decimal hooks.
#include "zvsdFmtBcd.h"

#include <gtest/gtest.h>

#include <functional>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// A record from text with "." whatever the process separator is.
TBcd B(std::string_view aText) {
  // The record starts as the default TBcd, which has a precision of 0. The compare tests treat
  // that as zero, and the text routines refuse it.
  TBcd r;
  // Unreadable text raises EBcdException here, so a mistyped literal ends the test instead of
  // slipping through as zero.
  _StrToBcd2(aText, '.', r);
  return r;
}

// The text form drops leading and trailing zeros, so 0123.450 and 123.45 look the same through it.
// Tests that care about the layout compare Precision, zvBcdPlaces and Digits as well.
std::string Text(const TBcd& aBcd) {
  return zvBcdToText(aBcd, '.');
}

// The precision digits of a record as characters.
std::string Digits(const TBcd& aBcd) {
  // Leading and trailing zeros stay in the result: 123.45 rescaled to precision 7 with 3 places
  // gives "0123450". The second loop bound stops a damaged precision from running past the digit
  // array.
  std::string r;
  for (int i = 0; i < aBcd.Precision && i < zvBcdMaxDigits; ++i)
    r.push_back(static_cast<char>('0' + zvBcdDigit(aBcd, i)));
  return r;
}

// Stricter than zvBcdCompare: 1.5 and 1.50 are equal in value but differ here in precision and
// places. The whole record takes part, so unused nibbles must be zero for two records to match.
bool SameRecord(const TBcd& a, const TBcd& b) {
  return std::memcmp(&a, &b, sizeof(TBcd)) == 0;
}

// Sets the process decimal separator for one test and restores the settings afterwards.
class TzvSeparatorGuard {
public:
  // The settings are copied into fSaved before the change, and just the separator is replaced, so
  // the other process settings stay as they were during the test.
  explicit TzvSeparatorGuard(char16_t aSeparator) : fSaved(zvDefaultFormatSettings()) {
    TzvFormatSettings fs = fSaved;
    fs.DecimalSeparator = aSeparator;
    zvSetDefaultFormatSettings(fs);
  }
  // As a destructor this also runs when an ASSERT returns early or an exception leaves the test,
  // so a comma cannot leak into later tests that expect a point.
  ~TzvSeparatorGuard() { zvSetDefaultFormatSettings(fSaved); }

private:
  TzvFormatSettings fSaved;
};

// FAIL contains a plain return, so this helper has to return void, and a failure here does not
// stop the calling test. An exception of another type is not caught and reaches the test
// framework.
template <class F> void ExpectBcdOverflow(F aCall) {
  try {
    aCall();
    FAIL() << "no exception";
  } catch (const EzvBcdOverflow& e) {
    // EzvBcdOverflow carries a code and its own text. It is a different class from
    // EBcdOverflowException, which the text routine and VarToBcd raise and which other tests check
    // through Message().
    EXPECT_EQ(e.ErrorCode(), 9985);
    EXPECT_EQ(e.ErrorString(), u"BCD overflow");
  }
}

// ---------------------------------------------------------------------------------------------------------------

TEST(BcdRecord, LayoutIsByteExact) {
  // These offsets are a storage format: tests copy the first bytes of a record straight into field
  // buffers and read them back, so moving a member would change the meaning of stored data.
  EXPECT_EQ(offsetof(TBcd, Precision), 0u);
  EXPECT_EQ(offsetof(TBcd, SignSpecialPlaces), 1u);
  EXPECT_EQ(offsetof(TBcd, Fraction), 2u);

  // Five digits are an odd count, so the last used byte is half filled and shows what happens to
  // the spare nibble. The second byte combines the sign 0x80 with the 2 places, giving 0x82.
  const TBcd b = B("-123.45");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
  EXPECT_EQ(p[0], 5);    // precision
  EXPECT_EQ(p[1], 0x82); // negative, 2 places
  EXPECT_EQ(p[2], 0x12); // digit 0 in the high nibble, digit 1 in the low nibble
  EXPECT_EQ(p[3], 0x34);
  EXPECT_EQ(p[4], 0x50); // nibble beyond the precision is 0
  // The tail must be zero because SameRecord compares raw bytes; leftovers here would make equal
  // values look different.
  for (int i = 5; i < 34; ++i)
    EXPECT_EQ(p[i], 0) << i;
}

TEST(BcdRecord, StoredPrefixReadsBackIntoZeroedRecord) {
  const TBcd b = B("123.45");
  // Two header bytes plus one byte per two digits, rounded up: precision 5 needs 2 + 3 = 5 bytes,
  // precision 1 needs 2 + 1 = 3 and precision 64 needs 2 + 32 = 34.
  ASSERT_EQ(zvBcdStoredSize(5), 5);
  // A field buffer holds the prefix; whatever follows it must not be taken.
  uint8_t field[34];
  // The 0xEE filler makes an overlong read visible: a copy of all 34 bytes would carry it into the
  // fraction and SameRecord would fail.
  std::memset(field, 0xEE, sizeof(field));
  std::memcpy(field, &b, static_cast<size_t>(zvBcdStoredSize(b.Precision)));
  // The second argument is a byte count, not a precision; for this value both happen to be 5.
  EXPECT_TRUE(SameRecord(zvBcdFromBytes(field, 5), b));
  EXPECT_EQ(zvBcdStoredSize(64), 34);
  EXPECT_EQ(zvBcdStoredSize(1), 3);
}

// ---------------------------------------------------------------------------------------------------------------

TEST(BcdNormalize, RescalesByCuttingDigits) {
  // A target layout keeps precision minus places integer digits. For 123.45 into (3, 1) that is
  // two integer digits and one fraction digit, so "234" remains: the leading 1 is reported as
  // integer loss and the final 5 as fraction loss. With (1, 1) no integer digit is left and 5
  // becomes 0.
  struct Case {
    const char* source;
    int precision, places;
    const char* digits;
    TzvBcdNormalizeFlags flags;
  } cases[] = {
      {"123.45", 4, 1, "1234", zvbnFractionLoss},
      {"123.45", 3, 1, "234", zvbnIntegerLoss | zvbnFractionLoss},
      {"123.45", 7, 3, "0123450", 0},
      {"-1.29", 2, 1, "12", zvbnFractionLoss}, // toward zero: -1.2
      {"120.00", 3, 0, "120", 0},              // zero fraction digits are no loss
      {"0012", 2, 0, "12", 0},                 // leading zeros are no loss
      {"5", 1, 1, "0", zvbnIntegerLoss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const TBcd src = B(c.source);
    TBcd dst;
    // This form reports lost digits in its result and leaves the decision to the caller. The
    // raising form below takes its arguments in another order, with the target after the layout.
    EXPECT_EQ(zvNormalizeBcd(src, dst, c.precision, c.places), c.flags);
    EXPECT_EQ(dst.Precision, c.precision);
    EXPECT_EQ(zvBcdPlaces(dst), c.places);
    EXPECT_EQ(Digits(dst), c.digits);
    // Rescaling must not touch the sign, which the digit strings in the table do not show.
    EXPECT_EQ(zvBcdIsNegative(dst), zvBcdIsNegative(src));
  }
}

TEST(BcdNormalize, KeepsSignOfZeroAndSpecialFlag) {
  TBcd negZero = B("0.00");
  // The bits are set by hand because the parser does not produce a negative zero: it reads "-0" as
  // a zero without a sign.
  negZero.SignSpecialPlaces |= zvBcdSignBit | zvBcdSpecialBit;
  TBcd dst;
  EXPECT_EQ(zvNormalizeBcd(negZero, dst, 3, 1), 0);
  EXPECT_TRUE(zvBcdIsNegative(dst));
  EXPECT_TRUE(dst.SignSpecialPlaces & zvBcdSpecialBit);
  // The sign is still in the record but not in its text, since this layout has integer digits.
  EXPECT_EQ(Text(dst), "0");
}

TEST(BcdNormalize, RaisingFormStillWritesTarget) {
  TBcd dst;
  // Precision 3 with 1 place loses both the 1 and the 5. Fraction loss is ignored, integer loss is
  // not, so the call raises; the next check shows that the cut value had been stored by then.
  ExpectBcdOverflow([&] { zvNormalizeBcd(B("123.45"), 3, 1, dst, zvbnFractionLoss); });
  EXPECT_EQ(Text(dst), "23.4");
  // Flags inside the ignore set do not raise; aliasing source and target is allowed.
  TBcd v = B("123.45");
  // Three integer digits fit here, so the 5 is the one lost digit and its flag is in the ignore
  // set.
  zvNormalizeBcd(v, 4, 1, v, zvbnFractionLoss);
  EXPECT_EQ(Text(v), "123.4");
}

TEST(BcdNormalize, RefusesLayoutsOutsideTheRecord) {
  TBcd dst;
  // Losing digits is a result, but an impossible layout is an error even in the form that returns
  // flags: precision above 64, precision 0, and more places than digits.
  ExpectBcdOverflow([&] { zvNormalizeBcd(B("1"), dst, 65, 0); });
  ExpectBcdOverflow([&] { zvNormalizeBcd(B("1"), dst, 0, 0); });
  ExpectBcdOverflow([&] { zvNormalizeBcd(B("1"), dst, 4, 5); });
  TBcd damaged = B("1");
  // The source is checked too. A precision of 70 claims more digits than the 64 the record can
  // hold.
  damaged.Precision = 70;
  ExpectBcdOverflow([&] { zvNormalizeBcd(damaged, dst, 4, 0); });
}

// ---------------------------------------------------------------------------------------------------------------

TEST(BcdTryStrToBcd2, Table) {
  // Leading zeros are skipped and trailing fraction zeros are kept, so "0012.50" gives four digits
  // with 2 places. Zero gets a fixed layout that depends on its spelling: 8 digits for "" and "0",
  // 10 for "00", "-", "-0" and "0.". Empty text therefore counts as zero, not as an error.
  struct Case {
    const char* text;
    bool ok;
    int precision, places;
    bool negative;
    const char* digits;
  } cases[] = {
      {"0012.50", true, 4, 2, false, "1250"},
      {"-0.5", true, 1, 1, true, "5"},
      {"5.", true, 1, 0, false, "5"},
      {".25", true, 2, 2, false, "25"},
      {"-12", true, 2, 0, true, "12"},
      {"0", true, 8, 2, false, "00000000"},
      {"", true, 8, 2, false, "00000000"},
      {"00", true, 10, 2, false, "0000000000"},
      {"-", true, 10, 2, false, "0000000000"},
      {"-0", true, 10, 2, false, "0000000000"},
      {"0.", true, 10, 2, false, "0000000000"},
      {"-00.5", true, 2, 1, true, "05"}, // only one zero after the sign is skipped
      {"1-2", false, 0, 0, false, ""},
      {"1.2.3", false, 0, 0, false, ""},
      {"1e5", false, 0, 0, false, ""},
      {" 1", false, 0, 0, false, ""},
      {"1,5", false, 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The target starts with a value that no row produces, so a refused text that still writes
    // something is noticed by the byte comparison.
    TBcd r = B("777"); // a false result leaves the target unchanged
    const TBcd before = r;
    // The try form takes the target before the separator, while _StrToBcd2 takes the separator
    // before the target.
    ASSERT_EQ(_TryStrToBcd2(c.text, r, '.'), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(SameRecord(r, before));
      // A refused row has placeholders in its remaining columns, so they must not be checked.
      continue;
    }
    EXPECT_EQ(r.Precision, c.precision);
    EXPECT_EQ(zvBcdPlaces(r), c.places);
    EXPECT_EQ(zvBcdIsNegative(r), c.negative);
    EXPECT_EQ(Digits(r), c.digits);
  }
}

TEST(BcdTryStrToBcd2, LongTexts) {
  TBcd r;
  // 64 digits fill the record.
  const std::string d64(64, '9');
  ASSERT_TRUE(_TryStrToBcd2(d64, r, '.'));
  EXPECT_EQ(r.Precision, 64);
  EXPECT_EQ(Digits(r), d64);
  // More than 64 characters: fraction digits beyond the 64th character are cut...
  const std::string cut = "1." + std::string(70, '5');
  ASSERT_TRUE(_TryStrToBcd2(cut, r, '.'));
  EXPECT_EQ(r.Precision, 63);
  EXPECT_EQ(zvBcdPlaces(r), 62);
  // ...but an integer part that does not fit makes the text invalid instead of a value no routine can read.
  const TBcd before = B("3");
  r = before;
  // Both texts have no point within the first 64 characters. In the next one the point comes after
  // 66 digits, so the integer part does not fit there either.
  EXPECT_FALSE(_TryStrToBcd2(std::string(70, '1'), r, '.'));
  EXPECT_FALSE(_TryStrToBcd2(std::string(300, '1'), r, '.'));
  EXPECT_FALSE(_TryStrToBcd2(std::string(66, '1') + ".5", r, '.'));
  EXPECT_TRUE(SameRecord(r, before));
  try {
    _StrToBcd2(std::string(70, '1'), '.', r);
    FAIL();
  } catch (const EBcdException& e) {
    // The message quotes the whole 70-character text, not the part that was looked at.
    EXPECT_EQ(e.Message(), zvUtf8ToString(std::string(70, '1')) + u" is not a valid BCD value");
  }
}

// 8-bit text is Windows-1252: the message shows its characters, not replacement characters.
TEST(BcdStrToBcd, InvalidEightBitTextIsShownAs1252) {
  // In Windows-1252 the byte 0xB2 is U+00B2 and 0x80 is the euro sign, U+20AC. As UTF-8 the same
  // bytes are malformed, so decoding them that way could not give the expected message.
  const std::string text = "1\xB2\x80";
  const TzvString expected = u"1\u00B2\u20AC is not a valid BCD value";
  // Three ways lead to the same error: the process separator, a given separator, and a variant
  // holding 8-bit text. They have to agree on how the text is decoded.
  const std::function<void()> calls[] = {
      [&] {
        TBcd r;
        _StrToBcd(text, r);
      },
      [&] {
        TBcd r;
        _StrToBcd2(text, '.', r);
      },
      [&] {
        TBcd r;
        VarToBcd(TzvVariant::AnsiString(text), 0, 0, r);
      },
  };
  for (const auto& call : calls) {
    try {
      call();
      // ADD_FAILURE records the problem and lets the loop go on to the remaining calls, where FAIL
      // would leave the test.
      ADD_FAILURE() << "no exception";
    } catch (const EBcdException& e) {
      EXPECT_EQ(e.Message(), expected);
    }
  }
}

TEST(BcdStrToBcd, InvalidTextRaisesWithTheText) {
  TBcd r;
  try {
    // The letter makes this invalid under either separator, so the check does not depend on the
    // process settings.
    _StrToBcd("12a", r);
    FAIL();
  } catch (const EBcdException& e) {
    EXPECT_EQ(e.Message(), u"12a is not a valid BCD value");
    EXPECT_EQ(std::u16string_view(e.ClassName()), u"EBcdException");
  }
}

// ---------------------------------------------------------------------------------------------------------------

TEST(BcdToStr, Table) {
  TBcd negZero = B("0.0");
  negZero.SignSpecialPlaces |= zvBcdSignBit;
  // The parser gives zeros of 8 or 10 digits, so these small layouts are filled in by hand.
  // Without an integer digit, as in precision 2 with 2 places, zero is written "0.00" and keeps
  // its minus sign; precision 3 with 1 place gives a plain "0".
  TBcd negZero22;
  negZero22.Precision = 2;
  negZero22.SignSpecialPlaces = 2;
  // Copied before the next line sets the sign bit, so zero22 stays positive.
  TBcd zero22 = negZero22;
  negZero22.SignSpecialPlaces |= zvBcdSignBit;
  TBcd negZero31;
  negZero31.Precision = 3;
  negZero31.SignSpecialPlaces = 1 | zvBcdSignBit;
  TBcd hundred;
  // The record holds 00100. Its leading zeros go, but the trailing ones belong to the integer part
  // and must stay.
  zvNormalizeBcd(B("100"), hundred, 5, 0);
  struct Case {
    TBcd value;
    const char* text;
  } cases[] = {
      {B("12.50"), "12.5"}, {B(".25"), "0.25"}, {zero22, "0.00"},
      {negZero31, "0"},     {negZero, "0"},     {B("-0012.340"), "-12.34"},
      {hundred, "100"},     {B("10.0"), "10"},  {B("-.05"), "-0.05"},
      {B("0"), "0"},        {B("00"), "0"},     {B("7"), "7"},
      {negZero22, "-0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TzvAnsiString s;
    // This routine writes the process separator, so the table relies on it being a point while the
    // test runs.
    _BcdToStr(c.value, s);
    EXPECT_EQ(s, c.text);
  }
}

TEST(BcdToStr, RecordsWithoutTextRaise) {
  // A default record has precision 0. It equals zero in zvBcdCompare but has no text.
  TBcd nullValue;
  TBcd tooLong;
  tooLong.Precision = 65;
  TBcd placesAbovePrecision;
  placesAbovePrecision.Precision = 2;
  placesAbovePrecision.SignSpecialPlaces = 3;
  for (const TBcd& b : {nullValue, tooLong, placesAbovePrecision}) {
    try {
      TzvAnsiString s;
      _BcdToStr(b, s);
      FAIL();
    } catch (const EBcdOverflowException& e) {
      EXPECT_EQ(e.Message(), u"BCD overflow");
    }
  }
}

TEST(BcdProcessSeparator, TextRoutinesFollowIt) {
  // The guard is a local of the test, so the comma holds for the statements below and is undone at
  // the end.
  TzvSeparatorGuard guard(u',');
  TBcd r;
  _StrToBcd("1,5", r);
  EXPECT_EQ(Text(r), "1.5");
  TzvAnsiString s;
  _BcdToStr(r, s);
  EXPECT_EQ(s, "1,5");
  EXPECT_TRUE(_TryStrToBcd("-0,25", r));
  EXPECT_EQ(Text(r), "-0.25");
  // With a comma in force the point is an ordinary invalid character; it is not accepted as a
  // second separator.
  EXPECT_FALSE(_TryStrToBcd("1.5", r));
  // The forms that take a separator ignore the process one.
  ASSERT_TRUE(_TryStrToBcd2("2.5", r, '.'));
  EXPECT_EQ(zvBcdToText(r, '.'), "2.5");
  _StrToBcd2("3.75", '.', r);
  EXPECT_DOUBLE_EQ(_BcdToDouble(r), 3.75);
  // Doubles round-trip through the process separator.
  _DoubleToBcd2(0.5, r);
  EXPECT_EQ(Text(r), "0.5");
  // The packed-decimal variant shows it too.
  TzvVariant v;
  zvFmtBcdToVariant(B("12.50"), v);
  EXPECT_EQ(v.ToString(), u"12,5");
}

// ---------------------------------------------------------------------------------------------------------------

TEST(BcdDouble, ToAndFromDouble) {
  TBcd r;
  _DoubleToBcd2(0.1, r);
  EXPECT_EQ(r.Precision, 1);
  EXPECT_EQ(zvBcdPlaces(r), 1);
  EXPECT_EQ(Digits(r), "1");
  EXPECT_EQ(Text(_DoubleToBcd1(-1234.5)), "-1234.5");
  // The sum is 0.30000000000000004 as a double; rounding to 15 digits removes the tail.
  EXPECT_EQ(Text(_DoubleToBcd1(0.1 + 0.2)), "0.3"); // 15 significant digits

  // Exact equality is intended: the conversion has to land on the same double the compiler picks
  // for the literal, even for 23 digits.
  EXPECT_EQ(_BcdToDouble(B("123.45")), 123.45);
  EXPECT_EQ(_BcdToDouble(B("-0.001")), -0.001);
  EXPECT_EQ(_BcdToDouble(B("0.3")), 0.3);
  EXPECT_EQ(_BcdToDouble(B("12345678901234567890.123")), 12345678901234567890.123);
  const double z = _BcdToDouble(B("-0.00"));
  EXPECT_EQ(z, 0.0);
  // The comparison above cannot tell -0.0 from 0.0, so the sign bit is tested on its own.
  EXPECT_FALSE(std::signbit(z));
}

TEST(BcdDouble, ScientificValuesAreNoBcdText) {
  // Such values are turned into text with an exponent, or into no number at all, and the parser
  // refuses both. 1e20 fails this way although its 21 digits would fit a record.
  for (double v : {1e20, 1.5e-7, std::nan("")}) {
    TBcd r;
    EXPECT_THROW(_DoubleToBcd2(v, r), EBcdException) << v;
  }
  try {
    TBcd r;
    _DoubleToBcd2(1e20, r);
    FAIL();
  } catch (const EBcdException& e) {
    EXPECT_EQ(e.Message(), u"1E20 is not a valid BCD value");
  }
}

TEST(BcdFloatRec, ToFmtBcd) {
  // The digits stand behind an implied "0." and are scaled by ten to the exponent: "125" with 1 is
  // 1.25, "5" with -2 is 0.005 and "12" with 5 is 12000. Missing places become zeros on either
  // side, and empty digits give zero with precision 8 and 2 places.
  struct Case {
    const char* digits;
    int exponent;
    bool negative;
    int precision, places;
    const char* text;
  } cases[] = {
      {"", 0, false, 8, 2, "0"},       {"5", -2, false, 3, 3, "0.005"}, {"125", 1, true, 3, 2, "-1.25"},
      {"12", 5, false, 5, 0, "12000"}, {"123", 3, false, 3, 0, "123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TzvFloatRec rec;
    rec.Exponent = static_cast<int16_t>(c.exponent);
    rec.Negative = c.negative;
    // strncpy fills the rest of the 20 bytes with zeros, which also terminates these short
    // strings.
    std::strncpy(rec.Digits, c.digits, 20);
    TBcd r;
    zvFloatRecToFmtBCD(rec, r);
    EXPECT_EQ(r.Precision, c.precision);
    EXPECT_EQ(zvBcdPlaces(r), c.places);
    EXPECT_EQ(Text(r), c.text);
  }
}

TEST(BcdFloatRec, DigitsThatDoNotFitRaise) {
  auto rec = [](const char* digits, int exponent) {
    TzvFloatRec r;
    r.Exponent = static_cast<int16_t>(exponent);
    std::strncpy(r.Digits, digits, 20);
    return r;
  };
  TBcd r;
  // An exponent of 65 means the 1 is followed by 64 zeros, one digit more than the record holds.
  ExpectBcdOverflow([&] { zvFloatRecToFmtBCD(rec("1", 65), r); });  // 65 digits
  ExpectBcdOverflow([&] { zvFloatRecToFmtBCD(rec("5", -64), r); }); // 65 digits
  // 64 fraction digits would need 64 places; the places field holds 63.
  ExpectBcdOverflow([&] { zvFloatRecToFmtBCD(rec("5", -63), r); });
  TzvFloatRec inf;
  // Infinity comes from the converter itself instead of being built by hand, so both routines must
  // agree on how it is marked.
  zvFloatToDecimal(inf, HUGE_VALL, 19, 64);
  ExpectBcdOverflow([&] { zvFloatRecToFmtBCD(inf, r); });
  // The largest case that fits: 62 zeros and the 5 are 63 digits, all of them places.
  zvFloatRecToFmtBCD(rec("5", -62), r);
  EXPECT_EQ(r.Precision, 63);
  EXPECT_EQ(zvBcdPlaces(r), 63);
}

TEST(BcdFloatRec, FromExtended) {
  // precision limits the significant digits and decimals the digits after the point. 1.25 at two
  // digits is a tie and becomes 12. 0.99996 at four decimals rounds up to 1, so its exponent grows
  // from 0 to 1.
  struct Case {
    long double value;
    int precision, decimals;
    const char* digits;
    int exponent;
  } cases[] = {
      {0.1L, 19, 64, "1", 0},      {1.0L / 3, 19, 64, "3333333333333333333", 0},
      {-2.5L, 19, 64, "25", 1},    {123456.0L, 19, 64, "123456", 6},
      {1.25L, 2, 64, "12", 1},     // ties to even
      {0.000123L, 19, 4, "1", -3}, // at most 4 decimals
      {0.00004L, 19, 4, "", 0},    // rounds to zero at 4 decimals
      {0.99996L, 19, 4, "1", 1},   // carry into a new digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    TzvFloatRec rec;
    zvFloatToDecimal(rec, c.value, c.precision, c.decimals);
    // Trailing zeros are not part of the digits: -2.5 gives "25" even though 19 digits were
    // allowed.
    EXPECT_STREQ(rec.Digits, c.digits);
    EXPECT_EQ(rec.Exponent, c.exponent);
    EXPECT_EQ(rec.Negative, c.value < 0);
  }
  TzvFloatRec rec;
  zvFloatToDecimal(rec, 1.0L / 3, 19, 64);
  TBcd r;
  zvFloatRecToFmtBCD(rec, r);
  EXPECT_EQ(Text(r), "0.3333333333333333333");
}

TEST(BcdToCurr, RoundsInExtendedPrecision) {
  // Currency is an integer counting ten-thousandths. 0.00015 scales to 1.5 and 0.00025 to 2.5, and
  // both round to 2. The negative range reaches one unit further than the positive one, so the
  // same digits pass with a minus sign and fail without it.
  struct Case {
    const char* text;
    bool ok;
    Currency value;
  } cases[] = {
      {"0.00005", true, 0}, // an exact half goes to the even neighbour
      {"0.00015", true, 2},
      {"0.00025", true, 2},
      {"-0.00015", true, -2},
      {"12.3456", true, 123456},
      {"-922337203685477.5808", true, INT64_MIN},
      {"922337203685477.5807", true, INT64_MAX},
      {"922337203685477.5808", false, 0}, // beyond 64 bits
      {"1", true, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Currency v = 0;
    ASSERT_EQ(_BCDToCurr(B(c.text), v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  Currency v;
  // Records without a usable precision are reported through the result; this routine does not
  // raise for them.
  EXPECT_FALSE(_BCDToCurr(TBcd(), v));
  TBcd damaged = B("1");
  damaged.Precision = 65;
  EXPECT_FALSE(_BCDToCurr(damaged, v));
}

// ---------------------------------------------------------------------------------------------------------------

TEST(BcdToInt64, Table) {
  // Truncation drops the fraction toward zero. Without it a fraction is an error unless its digits
  // are zeros, so "2.00" passes. Truncating does not help an integer part beyond 64 bits.
  struct Case {
    const char* text;
    bool truncate;
    bool ok;
    int64_t value;
  } cases[] = {
      {"2.5", true, true, 2},
      {"-2.5", true, true, -2},
      {"2.5", false, false, 0},
      {"2.00", false, true, 2},
      {"0.00", false, true, 0},
      {"-9223372036854775808", false, true, INT64_MIN},
      {"9223372036854775807", false, true, INT64_MAX},
      {"9223372036854775808", false, false, 0},
      {"99999999999999999999.9", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ok) {
      EXPECT_EQ(zvBcdToInt64(B(c.text), c.truncate), c.value);
    } else {
      EXPECT_THROW(zvBcdToInt64(B(c.text), c.truncate), EConvertError);
    }
  }
  try {
    zvBcdToInt64(B("2.5"), false);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'2.5' is not a valid integer value");
  }
}

TEST(BcdCurrency, ToFmtBcd) {
  TBcd r;
  // 123456 stands for 12.3456. With 5 digits and 2 places the last two decimals are cut, not
  // rounded; with 3 digits just one integer digit fits and 2.34 remains.
  EXPECT_EQ(zvCurrencyToFmtBcd(r, 5, 2, 123456), zvbnFractionLoss);
  EXPECT_EQ(Text(r), "12.34");
  EXPECT_EQ(zvCurrencyToFmtBcd(r, 3, 2, 123456), zvbnIntegerLoss | zvbnFractionLoss);
  EXPECT_EQ(Text(r), "2.34");
  // INT64_MIN has no positive counterpart in 64 bits, so this row shows that the magnitude is
  // formed without overflowing.
  EXPECT_EQ(zvCurrencyToFmtBcd(r, 20, 4, INT64_MIN), 0);
  EXPECT_EQ(Text(r), "-922337203685477.5808");

  zvCurrencyToFmtBcd(5, 2, zvbnFractionLoss, r, 123456);
  EXPECT_EQ(Text(r), "12.34");
  ExpectBcdOverflow([&] { zvCurrencyToFmtBcd(3, 2, zvbnFractionLoss, r, 123456); });
  EXPECT_EQ(Text(r), "2.34");
  // With both losses ignored the call returns normally; an exception here would fail the test.
  zvCurrencyToFmtBcd(3, 2, zvbnFractionLoss | zvbnIntegerLoss, r, 123456);
}

// ---------------------------------------------------------------------------------------------------------------

TEST(BcdVariant, VariantToBcdForCurrencyFields) {
  // The result is a Currency cut to the wanted decimals: 12.3456 with 2 decimals gives 123400,
  // which is 12.34. INT64_MAX with 0 decimals keeps 922337203685477 and becomes
  // 9223372036854770000.
  struct Case {
    TzvVariant value;
    int precision, decimals;
    bool ok;
    Currency result;
  } cases[] = {
      {TzvVariant(12.3456), 5, 2, true, 123400},
      {TzvVariant(-12.3456), 5, 2, true, -123400},
      {TzvVariant(999.99), 5, 2, true, 9999900},
      {TzvVariant(1000.0), 5, 2, false, 0}, // the integer part must stay below 10^3
      {TzvVariant(1000.99), 5, 2, false, 0},
      {TzvVariant(-1000.99), 5, 2, false, 0},
      {TzvVariant(1.5), 2, 2, false, 0}, // no integer digits
      {TzvVariant(1.5), 2, 3, false, 0},
      {TzvVariant::Currency(123456), 6, 0, true, 120000},
      {TzvVariant::Currency(123456), 6, 4, true, 123456},
      {TzvVariant(int32_t(42)), 3, 1, true, 420000},
      {TzvVariant(u"7.25"), 4, 1, true, 72000},
      {TzvVariant(1e30), 20, 2, false, 0},
      // From 15 integer digits on, the value times 10000 must not exceed INT64_MAX in magnitude.
      {TzvVariant::Currency(INT64_MIN), 15, 0, false, 0},
      {TzvVariant::Currency(INT64_MIN), 19, 4, false, 0},
      {TzvVariant::Currency(INT64_MIN), 20, 2, false, 0},
      {TzvVariant::Currency(INT64_MIN + 1), 19, 4, true, INT64_MIN + 1},
      {TzvVariant::Currency(INT64_MAX), 15, 0, true, 9223372036854770000},
      {TzvVariant::Currency(INT64_MAX), 19, 4, true, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.value.ToString()));
    if (c.ok) {
      EXPECT_EQ(zvVariantToBcd(c.value, c.precision, c.decimals), c.result);
    } else {
      ExpectBcdOverflow([&] { zvVariantToBcd(c.value, c.precision, c.decimals); });
    }
  }
  TzvVariant bcd;
  zvFmtBcdToVariant(B("-3.14159"), bcd);
  EXPECT_EQ(zvVariantToBcd(bcd, 10, 3), -31410);
  // Null and unreadable text are conversion errors, kept apart from the overflow that a value of
  // the wrong size raises.
  EXPECT_THROW(zvVariantToBcd(TzvVariant::Null(), 10, 2), EConvertError);
  EXPECT_THROW(zvVariantToBcd(TzvVariant(u"abc"), 10, 2), EConvertError);
}

TEST(BcdVariant, VariantToFmtBcdField) {
  uint8_t field[5];
  // Four digits need 2 + 2 bytes, which is the length passed. The digit 5 is cut, giving 12.34.
  zvVariantToFmtBcd(TzvVariant(12.345), 4, 2, field, 4);
  EXPECT_EQ(Text(zvBcdFromBytes(field, 4)), "12.34");
  EXPECT_EQ(field[0], 4);
  EXPECT_EQ(field[1], 2);
  ExpectBcdOverflow([&] { zvVariantToFmtBcd(TzvVariant(123.4), 4, 2, field, 4); });
  ExpectBcdOverflow([&] { zvVariantToFmtBcd(TzvVariant(1.0), 4, 2, field, 3); }); // buffer under 4 bytes

  // Text and packed-decimal variants.
  zvVariantToFmtBcd(TzvVariant(u"-0.5"), 3, 1, field, 4);
  EXPECT_EQ(Text(zvBcdFromBytes(field, 4)), "-0.5");
  TzvVariant bcd;
  zvFmtBcdToVariant(B("98.765"), bcd);
  // The source has its own layout of 5 digits and 3 places and is rescaled to 5 and 1, so two
  // decimals are cut.
  zvVariantToFmtBcd(bcd, 5, 1, field, 5);
  EXPECT_EQ(Text(zvBcdFromBytes(field, 5)), "98.7");

  // A buffer longer than the record is zero-filled past it.
  uint8_t big[40];
  std::memset(big, 0xEE, sizeof(big));
  zvVariantToFmtBcd(TzvVariant(int64_t(7)), 64, 0, big, 40);
  for (int i = 34; i < 40; ++i)
    EXPECT_EQ(big[i], 0);
  EXPECT_EQ(Text(zvBcdFromBytes(big, 34)), "7");
}

TEST(BcdVariant, VarToBcd) {
  TBcd r;
  // With both layout arguments 0, text gets 32 digits with 8 places, which leaves room for 24
  // integer digits.
  VarToBcd(TzvVariant(u"123.45"), 0, 0, r);
  EXPECT_EQ(r.Precision, 32);
  EXPECT_EQ(zvBcdPlaces(r), 8);
  EXPECT_EQ(Text(r), "123.45");
  // Integers keep every digit (a Double would not).
  VarToBcd(TzvVariant(int64_t(9007199254740993)), 0, 0, r);
  EXPECT_EQ(Text(r), "9007199254740993");
  VarToBcd(TzvVariant::Currency(INT64_MAX), 0, 0, r);
  EXPECT_EQ(Text(r), "922337203685477.5807");
  VarToBcd(TzvVariant(0.1), 0, 0, r);
  EXPECT_EQ(Text(r), "0.1");
  // A packed-decimal variant gives its record unchanged.
  TzvVariant v;
  zvFmtBcdToVariant(B("1.5"), v);
  VarToBcd(v, 0, 0, r);
  EXPECT_TRUE(SameRecord(r, B("1.5")));

  // One value has 25 integer digits and the other 9 decimals. Each is one digit over the limit,
  // and VarToBcd raises instead of cutting.
  for (const TzvVariant& bad : {TzvVariant(TzvString(u"1") + TzvString(24, u'0')), TzvVariant(u"0.123456789")}) {
    try {
      VarToBcd(bad, 0, 0, r);
      FAIL();
    } catch (const EBcdOverflowException& e) {
      EXPECT_EQ(e.Message(), u"BCD overflow");
    }
  }
  VarToBcd(TzvVariant(TzvString(24, u'9')), 0, 0, r); // 24 integer digits fit
  EXPECT_THROW(VarToBcd(TzvVariant(1e30), 0, 0, r), EBcdException);
  EXPECT_THROW(VarToBcd(TzvVariant(u"x"), 0, 0, r), EBcdException);
  EXPECT_THROW(VarToBcd(TzvVariant::Null(), 0, 0, r), EConvertError);
}

TEST(BcdVariant, NegationFlipsTheSignBit) {
  TzvVariant v;
  zvFmtBcdToVariant(B("1.5"), v);
  zvFmtBcdVariantUnaryOp(v, TzvVarUnaryOp::opNegate);
  EXPECT_EQ(v.VarType(), zvVarFmtBcd);
  EXPECT_EQ(Text(zvVariantFmtBcdRecord(v)), "-1.5");

  TzvVariant zero;
  zvFmtBcdToVariant(B("0"), zero);
  zvFmtBcdVariantUnaryOp(zero, TzvVarUnaryOp::opNegate);
  const TBcd negZero = zvVariantFmtBcdRecord(zero);
  // Negation flips the bit without looking at the digits, so a negative zero can arise. The
  // comparison below must still treat it as zero.
  EXPECT_TRUE(zvBcdIsNegative(negZero));
  EXPECT_EQ(zvBcdCompare(negZero, B("0")), 0);

  try {
    zvFmtBcdVariantUnaryOp(v, TzvVarUnaryOp::opNot);
    FAIL();
  } catch (const EVariantInvalidOpError& e) {
    EXPECT_EQ(e.Message(), u"Invalid variant operation");
  }
  // The variant kind's own negation goes through the routine installed at start.
  const TzvVariant back = zvVarBcdNegate(v);
  EXPECT_EQ(Text(zvVariantFmtBcdRecord(back)), "1.5");
  EXPECT_EQ(back.ToString(), u"1.5");
}

// ---------------------------------------------------------------------------------------------------------------

TEST(BcdCompare, OrdersByValue) {
  TBcd negZero = B("0.0");
  negZero.SignSpecialPlaces |= zvBcdSignBit;
  // Results are exactly -1, 0 or 1. The rows cover different layouts, leading zeros, both signs
  // and a record of precision 0; 2 against 10 would come out wrong if digits were compared without
  // aligning the point.
  struct Case {
    TBcd a, b;
    int expected;
  } cases[] = {
      {B("1.50"), B("1.5"), 0},
      {negZero, B("0"), 0},
      {TBcd(), B("0.00"), 0},
      {B("2"), B("10"), -1},
      {B("-2"), B("-10"), 1},
      {B("0.001"), B("0.01"), -1},
      {B("-0.5"), B("0"), -1},
      {B("0012.5"), B("12.49"), 1},
      {B("99.99"), B("100"), -1},
      {B("-1"), B("1"), -1},
      {B("123.450001"), B("123.45"), 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(zvBcdCompare(c.a, c.b), c.expected);
    // Swapping the operands has to flip the result, which catches a comparison that handles one
    // side differently.
    EXPECT_EQ(zvBcdCompare(c.b, c.a), -c.expected);
  }
}

TEST(BcdStart, EntryPointsHooksAndVariantRoutinesAreSet) {
  zvsdFmtBcdInitialize(); // a second call changes nothing
  const TzvBcdEntryPoints& ep = zvBcdEntryPoints();
  // These are fatal checks because some of the pointers are called further down.
  ASSERT_NE(ep.BcdCompare, nullptr);
  ASSERT_NE(ep.BcdToDouble, nullptr);
  ASSERT_NE(ep.StrToBcd, nullptr);
  ASSERT_NE(ep.StrToBcd2, nullptr);
  ASSERT_NE(ep.DoubleToBcd, nullptr);
  ASSERT_NE(ep.TryStrToBcd, nullptr);
  ASSERT_NE(ep.TryStrToBcd2, nullptr);
  ASSERT_NE(ep.BCDToCurr, nullptr);
  ASSERT_NE(BcdToExtendedHook, nullptr);
  ASSERT_NE(BcdCompareHook, nullptr);
  const TzvVariantBcdRoutines routines = zvGetVariantBcdRoutines();
  ASSERT_NE(routines.ToText, nullptr);
  ASSERT_NE(routines.Negate, nullptr);

  TBcd r;
  ep.StrToBcd("2.5", r);
  Currency c;
  ASSERT_TRUE(ep.BCDToCurr(r, c));
  EXPECT_EQ(c, 25000);
  EXPECT_EQ(ep.BcdCompare(r, B("2.50")), 0);
}

TEST(BcdHooks, ReadOnlyTheStoredPrefix) {
  // Stored values followed by bytes that belong to the next field.
  auto stored = [](const char* text, uint8_t(&buf)[40]) {
    // The buffer is passed as a reference to an array, so sizeof gives its 40 bytes and not the
    // size of a pointer.
    std::memset(buf, 0xEE, sizeof(buf));
    const TBcd b = B(text);
    std::memcpy(buf, &b, static_cast<size_t>(zvBcdStoredSize(b.Precision)));
  };
  uint8_t a[40], b[40];
  stored("1.50", a);
  stored("1.5", b);
  // 1.50 occupies 4 bytes and 1.5 occupies 3, so the hook has to take the length of each operand
  // from its own first byte.
  EXPECT_EQ(BcdCompareHook(a, b), 0);
  stored("0.0", a);
  a[1] |= zvBcdSignBit; // a negative zero
  stored("0", b);
  EXPECT_EQ(BcdCompareHook(a, b), 0);
  stored("-3", a);
  stored("2.75", b);
  EXPECT_EQ(BcdCompareHook(a, b), -1);
  EXPECT_EQ(BcdCompareHook(b, a), 1);

  uint8_t field[40];
  TBcd v;
  zvNormalizeBcd(B("123.45"), v, 5, 2);
  std::memset(field, 0xEE, sizeof(field));
  // Precision 5 needs 5 bytes; everything after them stays 0xEE and must not influence the result.
  std::memcpy(field, &v, 5);
  EXPECT_EQ(BcdToExtendedHook(field), 123.45L);
  stored("-12345678901234567890.5", field);
  EXPECT_EQ(BcdToExtendedHook(field), -12345678901234567890.5L);

  // A precision above 64 is damaged data.
  field[0] = 65;
  ExpectBcdOverflow([&] { BcdToExtendedHook(field); });
  // The second operand is still the valid 2.75, so the damaged first one is what raises.
  ExpectBcdOverflow([&] { BcdCompareHook(field, b); });
}

} // namespace
