/*
 * Runs single field conversions and compares the result code and the raw target bytes with
 * expected values. A test describes source and target with Field, then either asks Select for the
 * routine or lets Check and BestFit select and run it on a native value. Checking refuses a lossy
 * conversion, while best fit stores what it can. A refusal shows up in one of two places: as an
 * empty Method when the field descriptions already rule the pair out, or as zvcInvalid when the
 * value decides. Targets start out filled with zvcUntouched, so the tests can also tell which
 * bytes were left alone.
 */
#include "zvsdFieldMapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zvllLocale.h"
#include "zvllSysUtils.h"
#include "zvsdFieldMapperTestSupport.h"
#include "zvsdTestRoot.h"

using F = TzvFieldType;
using A = TzvDataLossAction;


// ---- packed decimals -----------------------------------------------------------------------------------------------

class FmtBCDMapper : public TzvFieldMapperTest {};

// Covers FmtBCD as the source. What counts as a loss depends on the target: closeness for Single,
// four decimals for Currency, the value range for integers.
TEST_F(FmtBCDMapper, OutOfFmtBcdChecksOrFitsPerTarget) {
  // 0.1 into Single is within 1e-7 of the decimal value.
  const TzvTestRun single = Check(Field(F::zvtFmtBCD, 10, 2), Field(F::zvtSingle), zvNativeFmtBcd("0.1", 10, 2));
  // The float nearest to 0.1 is off by about 1.5e-9, well inside the tolerance, so an inexact
  // binary value still passes the check.
  EXPECT_EQ(single.Result, 0u);
  EXPECT_EQ(zvRead<float>(single.Target), 0.1f);
  // More than four decimals do not fit a Currency unless rounded.
  TzvFieldDescriptor* five = Field(F::zvtFmtBCD, 10, 5);
  // Currency is stored as a 64-bit integer counting ten-thousandths.
  TzvFieldDescriptor* currency = Field(F::zvtCurrency);
  EXPECT_EQ(Check(five, currency, zvNativeFmtBcd("1.23456", 10, 5)).Result, zvcInvalid);
  const TzvTestRun rounded = BestFit(five, currency, zvNativeFmtBcd("1.23456", 10, 5));
  EXPECT_EQ(rounded.Result, 0u);
  // 1.23456 is 12345.6 ten-thousandths, which best fit rounds to 12346.
  EXPECT_EQ(zvRead<int64_t>(rounded.Target), 12346);
  const TzvTestRun exact = Check(five, Field(F::zvtBCD), zvNativeFmtBcd("-12.5", 10, 5));
  // A BCD field uses the same scaled integer as Currency: -12.5 times 10000 is -125000.
  EXPECT_EQ(zvRead<int64_t>(exact.Target), -125000);
  // Integers: bounds per target; a failing check leaves the target unwritten.
  TzvFieldDescriptor* wide = Field(F::zvtFmtBCD, 20, 0);
  // 65536 is one above the largest 16-bit value.
  const TzvTestRun tooBig = Check(wide, Field(F::zvtWord16), zvNativeFmtBcd("65536", 20, 0));
  EXPECT_EQ(tooBig.Result, zvcInvalid);
  EXPECT_EQ(tooBig.Target, TzvTestBytes(2, zvcUntouched));
  const TzvTestRun low = BestFit(wide, Field(F::zvtInt8), zvNativeFmtBcd("-1000", 20, 0));
  // Best fit clamps to the nearest bound here: -1000 becomes -128.
  EXPECT_EQ(static_cast<int8_t>(low.Target[0]), -128);
  const TzvTestRun big = Check(wide, Field(F::zvtInt64), zvNativeFmtBcd("-9223372036854775808", 20, 0));
  EXPECT_EQ(zvRead<int64_t>(big.Target), INT64_MIN);
  // Int64 is not clamped: a value of twenty nines is refused even under best fit, so callers must
  // look at the result in that mode too.
  EXPECT_EQ(BestFit(wide, Field(F::zvtInt64), zvNativeFmtBcd("99999999999999999999", 20, 0)).Result, zvcInvalid);
  // Extended is stored without the closeness check.
  const TzvTestRun ext = Check(Field(F::zvtFmtBCD, 10, 2), Field(F::zvtExtended), zvNativeFmtBcd("-2.75", 10, 2));
  EXPECT_EQ(zvReadExtendedLE(ext.Target.data()), -2.75L);
}

// Covers FmtBCD as the target, where precision and scale decide what fits. Best fit does not
// saturate: it drops leading integer digits and surplus decimals.
TEST_F(FmtBCDMapper, IntoFmtBcdRescalesAndBestFitKeepsLowOrderDigits) {
  // Four digits with one decimal leave room for three integer digits.
  TzvFieldDescriptor* target41 = Field(F::zvtFmtBCD, 4, 1);
  // 12345.678 keeps only the digits that fit: 345.6.
  const TzvTestRun cut = BestFit(Field(F::zvtFmtBCD, 10, 3), target41, zvNativeFmtBcd("12345.678", 10, 3));
  EXPECT_EQ(cut.Result, 0u);
  // The leading 12 is lost without an error, and .678 becomes .6, which shows that decimals are
  // cut and not rounded.
  EXPECT_EQ(zvFmtBcdText(cut.Target), "345.6");
  TzvFieldDescriptor* source52 = Field(F::zvtFmtBCD, 5, 2);
  // The three integer digits would fit; the second decimal is what makes the check fail.
  EXPECT_EQ(Check(source52, target41, zvNativeFmtBcd("123.45", 5, 2)).Result, zvcInvalid);
  EXPECT_EQ(zvFmtBcdText(BestFit(source52, target41, zvNativeFmtBcd("123.45", 5, 2)).Target), "123.4");
  // The same layout copies the stored bytes as they are.
  const TzvTestBytes stored = zvNativeFmtBcd("123.45", 5, 2);
  EXPECT_EQ(Check(source52, Field(F::zvtFmtBCD, 5, 2), stored).Target, stored);

  // Value holds the source in its native byte form, Text the decimal text expected back from the
  // FmtBCD target.
  struct Case {
    F Type;
    TzvTestBytes Value;
    const char* Text;
  };
  // The values sit at the edges of their types: 4294967295 would turn negative if read as signed,
  // and INT64_MIN has no positive counterpart in 64 bits. The floating-point values are exact in
  // binary, so the expected text is exact as well.
  const Case cases[] = {
      {F::zvtInt32, zvNative<int32_t>(-123456), "-123456"},
      {F::zvtWord32, zvNative<uint32_t>(4294967295u), "4294967295"},
      {F::zvtInt64, zvNative<int64_t>(INT64_MIN), "-9223372036854775808"},
      {F::zvtCurrency, zvNative<int64_t>(12345), "1.2345"},
      {F::zvtDouble, zvNative<double>(2.5), "2.5"},
      {F::zvtSingle, zvNative<float>(0.25f), "0.25"},
      {F::zvtExtended, zvNativeExtended(-1.5L), "-1.5"},
  };
  // 24 digits with 4 decimals leave 20 for the integer part, enough for the 19 digits of
  // INT64_MIN, so no case fails for lack of room.
  for (const Case& c : cases) {
    const TzvTestRun r = Check(Field(c.Type), Field(F::zvtFmtBCD, 24, 4), c.Value);
    EXPECT_EQ(r.Result, 0u) << c.Text;
    // The text carries no trailing zeros although the target has four decimals: 2.5 and not
    // 2.5000.
    EXPECT_EQ(zvFmtBcdText(r.Target), c.Text);
  }
  // Too many integer digits: refused when checking, low-order digits under best fit.
  EXPECT_EQ(Check(Field(F::zvtInt32), Field(F::zvtFmtBCD, 4, 0), zvNative<int32_t>(123456)).Result, zvcInvalid);
  EXPECT_EQ(zvFmtBcdText(BestFit(Field(F::zvtInt32), Field(F::zvtFmtBCD, 4, 0), zvNative<int32_t>(123456)).Target),
            "3456");
}

// An EBcdException from the conversion reaches the caller instead of becoming zvcInvalid, so a
// caller has to be ready for both.
TEST_F(FmtBCDMapper, ConversionErrorsTowardsFmtBcdPass) {
  TzvTestSelection s = Select(Field(F::zvtDouble), Field(F::zvtFmtBCD, 20, 2));
  const TzvTestBytes value = zvNative<double>(1e20);
  TzvTestBytes target(12);
  // The routine is called directly, so that the expected exception can come from the conversion
  // alone and not from the selection.
  EXPECT_THROW(s.Method(value.data(), target.data()), EBcdException);
}

// The decimal separator is a process-wide setting. A conversion that depended on it would misread
// or miswrite the point in these values.
TEST_F(FmtBCDMapper, TheProcessDecimalSeparatorChangesNoResult) {
  TzvFormatSettings comma = zvInvariantFormatSettings();
  comma.DecimalSeparator = u',';
  zvSetDefaultFormatSettings(comma);
  // The destructor runs on every way out of the test, so the comma does not leak into later tests.
  // It sets the invariant settings and not whatever was active before.
  struct TzvRestore {
    ~TzvRestore() { zvSetDefaultFormatSettings(zvInvariantFormatSettings()); }
  } restore;
  TzvFieldDescriptor* bcd = Field(F::zvtFmtBCD, 10, 2);
  EXPECT_EQ(zvFmtBcdText(Check(Field(F::zvtDouble), bcd, zvNative<double>(2.5)).Target), "2.5");
  EXPECT_EQ(zvFmtBcdText(Check(Field(F::zvtInt16), bcd, zvNative<int16_t>(-12)).Target), "-12");
  EXPECT_EQ(zvRead<double>(Check(bcd, Field(F::zvtDouble), zvNativeFmtBcd("2.25", 10, 2)).Target), 2.25);
  // Towards an integer, best fit drops the fraction: 7.5 gives 7, whereas a Currency target rounds
  // its last decimal.
  EXPECT_EQ(zvRead<int32_t>(BestFit(bcd, Field(F::zvtInt32), zvNativeFmtBcd("7.5", 10, 2)).Target), 7);
  EXPECT_EQ(zvRead<int64_t>(Check(bcd, Field(F::zvtCurrency), zvNativeFmtBcd("7.5", 10, 2)).Target), 75000);
}

// ---- Boolean -------------------------------------------------------------------------------------------------------

class BooleanMapper : public TzvFieldMapperTest {};

// Most targets see a stored Boolean as 0 or 1 whatever the byte was, so 255 becomes 10000 in a
// Currency. Two differ: Boolean to Boolean copies the byte, so 2 stays 2, and a byte array
// receives 0xFF or 0x00 in its first byte only.
TEST_F(BooleanMapper, NumbersReadAnyNonZeroByteAsOneAndTextsAsTheDigit) {
  struct Case {
    uint8_t Stored;
    F Type;
    // The declared length of string and array targets; 0 for the types of fixed size.
    int32_t Units;
    TzvTestBytes Expected; // the leading bytes of the target
  };
  // The string rows show the three layouts: a ShortString starts with a length byte, a NullString
  // ends in one zero byte and a WideString in a zero unit of two bytes.
  const Case cases[] = {
      {1, F::zvtCurrency, 0, zvNative<int64_t>(10000)},
      {255, F::zvtCurrency, 0, zvNative<int64_t>(10000)},
      {255, F::zvtBCD, 0, zvNative<int64_t>(10000)},
      {2, F::zvtInt32, 0, zvNative<int32_t>(1)},
      {255, F::zvtInt64, 0, zvNative<int64_t>(1)},
      {255, F::zvtInt8, 0, {1}},
      {200, F::zvtByte, 0, {1}},
      {255, F::zvtWord16, 0, zvNative<uint16_t>(1)},
      {0, F::zvtAutoInc, 0, zvNative<uint32_t>(0)},
      {255, F::zvtDouble, 0, zvNative<double>(1.0)},
      {0, F::zvtSingle, 0, zvNative<float>(0.0f)},
      {255, F::zvtExtended, 0, zvNativeExtended(1.0L)},
      {2, F::zvtBoolean, 0, {2}},
      {1, F::zvtShortString, 5, {0x01, 0x31}},
      {0, F::zvtNullString, 5, {'0', 0}},
      {2, F::zvtChar, 0, {'1'}},
      {0, F::zvtWideChar, 0, {'0', 0}},
      {255, F::zvtWideString, 3, {'1', 0, 0, 0}},
      {2, F::zvtByteArray, 3, {0xFF, zvcUntouched, zvcUntouched}},
      {0, F::zvtByteArray, 3, {0x00, zvcUntouched, zvcUntouched}},
  };
  for (const Case& c : cases) {
    TzvFieldDescriptor* target = Field(c.Type, c.Units);
    // Nothing is lost in these cases, so both actions must give the same bytes.
    for (A action : {A::dlaFail, A::dlaBestFit}) {
      const TzvTestRun r = Run(Field(F::zvtBoolean), target, {c.Stored}, action);
      EXPECT_EQ(r.Result, 0u);
      // Compares the leading bytes only; what follows Expected in the target is not looked at.
      EXPECT_EQ(TzvTestBytes(r.Target.begin(), r.Target.begin() + static_cast<long>(c.Expected.size())), c.Expected)
          << "stored " << int(c.Stored) << " into type " << int(c.Type);
    }
  }
}

// ---- GUID ----------------------------------------------------------------------------------------------------------

class GuidMapper : public TzvFieldMapperTest {
protected:
  // The bytes run 00, 11, 22 up to FF (15 times 0x11 is 255). They all differ, so a swapped byte
  // shows in the text.
  TzvTestBytes Guid() {
    TzvTestBytes g(16);
    for (size_t i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(i * 0x11);
    return g;
  }
};

// The size of a GUID is fixed, so room is judged from the field descriptions and a target that is
// too small gets no routine at all.
TEST_F(GuidMapper, TextNeedsRoomForAllCharactersAndArraysForAllBytes) {
  TzvFieldDescriptor* guid = Field(F::zvtGuid);
  // The first three groups are stored low byte first, so bytes 00 11 22 33 read 33221100. The last
  // eight bytes keep their order.
  const std::string text = "{33221100-5544-7766-8899-AABBCCDDEEFF}";
  // The text has 38 characters, but 39 units are required, even for a ShortString, which needs no
  // terminator.
  EXPECT_FALSE(Select(guid, Field(F::zvtShortString, 38)).Method);
  EXPECT_FALSE(Select(guid, Field(F::zvtWideString, 38)).Method);
  // Best fit does not shorten a GUID either: 15 bytes are refused in that mode as well.
  EXPECT_FALSE(Select(guid, Field(F::zvtByteArray, 15), A::dlaBestFit).Method);
  EXPECT_EQ(zvShortText(Check(guid, Field(F::zvtShortString, 39), Guid()).Target), text);
  EXPECT_EQ(zvNullText(Check(guid, Field(F::zvtNullString, 39), Guid()).Target), text);
  const TzvTestRun wide = Check(guid, Field(F::zvtWideString, 40), Guid());
  EXPECT_EQ(zvWideText(wide.Target), zvUtf8ToString(text));
  // 38 characters take bytes 0 to 75, so the terminator lies at 76 and 77 and nothing is written
  // after it.
  EXPECT_EQ(wide.Target[76], 0);
  EXPECT_EQ(wide.Target[77], 0);
  EXPECT_EQ(wide.Target[78], zvcUntouched);

  const TzvTestRun array = Check(guid, Field(F::zvtByteArray, 20), Guid());
  EXPECT_EQ(TzvTestBytes(array.Target.begin(), array.Target.begin() + 16), Guid());
  // The rest of a longer array is neither cleared nor padded.
  EXPECT_EQ(TzvTestBytes(array.Target.begin() + 16, array.Target.end()), TzvTestBytes(4, zvcUntouched));
  EXPECT_EQ(Check(guid, Field(F::zvtGuid), Guid()).Target, Guid());
}

// ---- byte array ----------------------------------------------------------------------------------------------------

class ByteArrayMapper : public TzvFieldMapperTest {
protected:
  // Takes the length from the string object, so zero bytes inside the value survive if the caller
  // builds the string with an explicit size.
  static TzvTestBytes Bytes(const std::string& aText) { return TzvTestBytes(aText.begin(), aText.end()); }
};

TEST_F(ByteArrayMapper, CheckingNeedsRoomBestFitTakesWhatFits) {
  TzvFieldDescriptor* ten = Field(F::zvtByteArray, 10);
  const TzvTestBytes value = Bytes("ABCDEFGHIJ");
  // An instance is made even when it carries no routine; the caller still frees it.
  TzvTestSelection none = Select(ten, Field(F::zvtByteArray, 8), A::dlaFail);
  EXPECT_FALSE(none.Method);
  EXPECT_NE(none.Instance, nullptr);
  EXPECT_EQ(BestFit(ten, Field(F::zvtByteArray, 8), value).Target, Bytes("ABCDEFGH"));
  // The two 0xCC bytes are the fill of the test buffer: the array's tail is left as it was.
  EXPECT_EQ(Check(ten, Field(F::zvtByteArray, 12), value).Target, Bytes("ABCDEFGHIJ\xCC\xCC"));

  const TzvTestRun null10 = Check(ten, Field(F::zvtNullString, 10), value);
  // The terminator comes on top of the declared ten units, so ten characters fit a NullString(10)
  // and the buffer has 11 bytes.
  EXPECT_EQ(null10.Target, Bytes(std::string("ABCDEFGHIJ") + '\0'));
  EXPECT_FALSE(Select(ten, Field(F::zvtNullString, 9)).Method);
  EXPECT_EQ(BestFit(ten, Field(F::zvtNullString, 5), value).Target, Bytes(std::string("ABCDE") + '\0'));
  const TzvTestRun short4 = BestFit(ten, Field(F::zvtShortString, 4), value);
  // The literal is split because the hex escape would otherwise take in the letters A to D as
  // further digits.
  EXPECT_EQ(short4.Target, Bytes("\x04" "ABCD"));

  TzvFieldDescriptor* four = Field(F::zvtByteArray, 4);
  EXPECT_FALSE(Select(four, Field(F::zvtGuid)).Method);
  // Best fit fills the first four bytes of the GUID and leaves twelve unwritten, so a caller that
  // needs a defined value must clear the target first.
  const TzvTestRun guid = BestFit(four, Field(F::zvtGuid), Bytes("WXYZ"));
  EXPECT_EQ(TzvTestBytes(guid.Target.begin(), guid.Target.begin() + 4), Bytes("WXYZ"));
  EXPECT_EQ(TzvTestBytes(guid.Target.begin() + 4, guid.Target.end()), TzvTestBytes(12, zvcUntouched));
}

TEST_F(ByteArrayMapper, WideTextDecodesTheBytes) {
  TzvFieldDescriptor* three = Field(F::zvtByteArray, 3);
  EXPECT_EQ(zvWideText(Check(three, Field(F::zvtWideString, 5), Bytes("ABC")).Target), u"ABC");
  EXPECT_FALSE(Select(three, Field(F::zvtWideString, 2)).Method);
  // Best fit: too long a text keeps the characters up to the first zero byte, at most the target's units.
  TzvFieldDescriptor* eight = Field(F::zvtByteArray, 8);
  // The text ends at the zero byte, giving ABCDE, and is then cut to the three units of the
  // target.
  EXPECT_EQ(zvWideText(BestFit(eight, Field(F::zvtWideString, 3), Bytes(std::string("ABCDE\0FG", 8))).Target),
            u"ABC");
  // A first byte 0 is the empty text.
  EXPECT_EQ(zvWideText(BestFit(three, Field(F::zvtWideString, 5), Bytes(std::string("\0BC", 3))).Target), u"");
}

// The length after recoding depends on the characters, so the check happens when the routine runs
// and not at selection.
TEST_F(ByteArrayMapper, AcrossCodePagesTheTextIsReencoded) {
  // Four e-acute in Windows-1252 need eight bytes in UTF-8.
  TzvFieldDescriptor* source = Field(F::zvtByteArray, 4, 0, 1252);
  TzvFieldDescriptor* utf8 = Field(F::zvtShortString, 5, 0, 65001);
  const TzvTestBytes value = Bytes("\xE9\xE9\xE9\xE9");
  const TzvTestRun check = Check(source, utf8, value);
  EXPECT_EQ(check.Result, zvcInvalid);
  // A failed check leaves an empty ShortString here, with length byte 0, unlike the integer
  // targets of FmtBCD, which stay unwritten.
  EXPECT_EQ(check.Target[0], 0);
  const TzvTestRun best = BestFit(source, utf8, value);
  EXPECT_EQ(best.Result, 0u);
  // Five bytes hold two characters of two bytes each. The fifth stays unused because half a
  // character is not stored.
  EXPECT_EQ(zvShortText(best.Target), "\xC3\xA9\xC3\xA9");
  // Into another single-byte code page: 0xE9 of 1252 is 0x82 of 850.
  EXPECT_EQ(zvNullText(Check(source, Field(F::zvtNullString, 10, 0, 850), value).Target), "\x82\x82\x82\x82");
  // A first byte 0 is the empty text, also across code pages.
  EXPECT_EQ(zvShortText(Check(source, utf8, Bytes(std::string("\0\xE9\xE9\xE9", 4))).Target), "");
}

// ---- date and time -------------------------------------------------------------------------------------------------

class TemporalMapper : public TzvFieldMapperTest {
protected:
  // Days are counted so that 0001-01-01 is day 1.
  static constexpr int32_t kDay = 738522; // 2023-01-02
};

// A Date is a day number, a Time the milliseconds since midnight, and a DateTime a double of
// milliseconds that combines the two.
TEST_F(TemporalMapper, BetweenTheTemporalTypes) {
  TzvFieldDescriptor* date = Field(F::zvtDate);
  TzvFieldDescriptor* time = Field(F::zvtTime);
  TzvFieldDescriptor* dateTime = Field(F::zvtDateTime);
  EXPECT_EQ(zvRead<double>(Check(date, dateTime, zvNative<int32_t>(693594)).Target), 693594.0 * zvcMsPerDay);

  const double wholeDay = static_cast<double>(kDay) * zvcMsPerDay;
  EXPECT_EQ(zvRead<int32_t>(Check(dateTime, date, zvNative<double>(wholeDay)).Target), kDay);
  // One millisecond past midnight would be lost in a Date, which is enough to fail the check.
  EXPECT_EQ(Check(dateTime, date, zvNative<double>(wholeDay + 1)).Result, zvcInvalid);
  EXPECT_EQ(zvRead<int32_t>(BestFit(dateTime, date, zvNative<double>(wholeDay + 1)).Target), kDay);

  // Even midnight is refused, because a Time cannot hold the day.
  EXPECT_EQ(Check(dateTime, time, zvNative<double>(wholeDay)).Result, zvcInvalid);
  EXPECT_EQ(Check(dateTime, time, zvNative<double>(wholeDay + 45296789)).Result, zvcInvalid);
  // 45296789 milliseconds are 12:34:56.789; best fit keeps this part and drops the day.
  EXPECT_EQ(zvRead<int32_t>(BestFit(dateTime, time, zvNative<double>(wholeDay + 45296789)).Target), 45296789);

  // Pairs that would lose the whole value: refused when checking, nothing written under best fit.
  for (auto [s, t] : {std::pair{time, date}, std::pair{time, dateTime}, std::pair{date, time}}) {
    EXPECT_FALSE(Select(s, t, A::dlaFail).Method);
    const TzvTestRun r = BestFit(s, t, zvNative<int32_t>(5));
    // The result is 0 although nothing was stored, so success does not prove that the target holds
    // a value.
    EXPECT_EQ(r.Result, 0u);
    EXPECT_EQ(r.Target, TzvTestBytes(static_cast<size_t>(t->Length()), zvcUntouched));
  }

  // Double: days since 1899-12-30; before it the time is subtracted.
  EXPECT_EQ(zvRead<double>(Check(dateTime, Field(F::zvtDouble), zvNative<double>(wholeDay + 43200000)).Target),
            (kDay - 693594) + 0.5);
  // Day 693593 is one day before the base, so it counts as -1. Six hours are 0.25 and are
  // subtracted, giving -1.25; plain addition would give -0.75.
  EXPECT_EQ(zvRead<double>(Check(dateTime, Field(F::zvtDouble), zvNative<double>(693593.0 * zvcMsPerDay + 21600000))
                               .Target),
            -1.25);
  // A date only fits an array of at least 8 units, and then writes its 4 bytes.
  EXPECT_FALSE(Select(date, Field(F::zvtByteArray, 7)).Method);
  const TzvTestRun array = Check(date, Field(F::zvtByteArray, 8), zvNative<int32_t>(kDay));
  EXPECT_EQ(zvRead<int32_t>(array.Target), kDay);
  EXPECT_EQ(TzvTestBytes(array.Target.begin() + 4, array.Target.end()), TzvTestBytes(4, zvcUntouched));
}

// The locale comes from the target field. The length of the text is known only after formatting,
// so a target that is too short fails at run time.
TEST_F(TemporalMapper, TextsUseTheTargetsLocaleAndCheckTheirLength) {
  TzvFieldDescriptor* date = Field(F::zvtDate);
  TzvFieldDescriptor* short5 = Field(F::zvtShortString, 5, 0, 0, zvcLocaleGerman);
  EXPECT_EQ(Check(date, short5, zvNative<int32_t>(kDay)).Result, zvcInvalid);
  // The German short date 02.01.23 has eight characters; best fit keeps the first five.
  EXPECT_EQ(zvShortText(BestFit(date, short5, zvNative<int32_t>(kDay)).Target), "02.01");
  EXPECT_EQ(zvShortText(Check(date, Field(F::zvtShortString, 8, 0, 0, zvcLocaleGerman), zvNative<int32_t>(kDay)).Target),
            "02.01.23");

  TzvFieldDescriptor* dateTime = Field(F::zvtDateTime);
  const double wholeDay = static_cast<double>(kDay) * zvcMsPerDay;
  // At midnight the text holds the date alone, without 00:00:00.
  EXPECT_EQ(zvNullText(Check(dateTime, Field(F::zvtNullString, 30, 0, 0, zvcLocaleGerman), zvNative<double>(wholeDay)).Target),
            "02.01.23");
  EXPECT_EQ(zvWideText(Check(dateTime, Field(F::zvtWideString, 30, 0, 0, zvcLocaleGerman),
                             zvNative<double>(wholeDay + 45296000))
                           .Target),
            u"02.01.23 12:34:56");
  EXPECT_EQ(zvShortText(Check(Field(F::zvtTime), Field(F::zvtShortString, 20, 0, 0, zvcLocaleGerman),
                              zvNative<int32_t>(45296000))
                            .Target),
            "12:34:56");
}

// Day 0 and earlier raise EConvertError even under best fit; there is no fallback value for them.
TEST_F(TemporalMapper, DaysBeforeTheFirstRaiseTheTimestampError) {
  struct Case {
    F Source;
    TzvTestBytes Value;
    F Target;
    const char* Message;
  };
  // The message names day and milliseconds with a point between them. Minus two days and 5 ms
  // split into -2 and -5, so the remainder keeps its sign.
  const Case cases[] = {
      {F::zvtDate, zvNative<int32_t>(0), F::zvtShortString, "'0.0' is not a valid timestamp"},
      {F::zvtDateTime, zvNative<double>(-2.0 * zvcMsPerDay - 5), F::zvtDouble, "'-2.-5' is not a valid timestamp"},
      {F::zvtDateTime, zvNative<double>(0.0), F::zvtWideString, "'0.0' is not a valid timestamp"},
  };
  for (const Case& c : cases) {
    TzvTestSelection s = Select(Field(c.Source), Field(c.Target, 30), A::dlaBestFit);
    // Stops the test here, since calling an empty Method would hide the real cause.
    ASSERT_TRUE(s.Method);
    TzvTestBytes target(64);
    // Caught by hand because the message text is compared as well as the type. Without an
    // exception the call falls through to ADD_FAILURE.
    try {
      s.Method(c.Value.data(), target.data());
      ADD_FAILURE() << "no exception for " << c.Message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(zvStringToUtf8(e.Message()), c.Message);
    }
  }
}

// ---- characters ----------------------------------------------------------------------------------------------------

class CharMapper : public TzvFieldMapperTest {};

// Checking takes digits for numbers, and Y, N, 0 and 1 for a Boolean. Best fit turns an unusable
// character into 0 for a number, and also reads y and 2 as true. A true Boolean is stored as 255.
TEST_F(CharMapper, NumbersAndBooleansFromOneCharacter) {
  struct Case {
    F Source;
    char16_t Char;
    F Target;
    uint32_t CheckResult;
    TzvTestBytes Checked;
    TzvTestBytes Fitted;
  };
  const Case cases[] = {
      {F::zvtChar, u'7', F::zvtInt32, 0, zvNative<int32_t>(7), zvNative<int32_t>(7)},
      {F::zvtChar, u'x', F::zvtInt32, zvcInvalid, {}, zvNative<int32_t>(0)},
      {F::zvtChar, u'3', F::zvtCurrency, 0, zvNative<int64_t>(30000), zvNative<int64_t>(30000)},
      {F::zvtWideChar, u'5', F::zvtDouble, 0, zvNative<double>(5.0), zvNative<double>(5.0)},
      {F::zvtWideChar, u'-', F::zvtInt8, zvcInvalid, {}, {0}},
      {F::zvtChar, u'Y', F::zvtBoolean, 0, {255}, {255}},
      {F::zvtChar, u'y', F::zvtBoolean, zvcInvalid, {}, {255}},
      {F::zvtChar, u'N', F::zvtBoolean, 0, {0}, {0}},
      {F::zvtChar, u'0', F::zvtBoolean, 0, {0}, {0}},
      {F::zvtWideChar, u'1', F::zvtBoolean, 0, {255}, {255}},
      {F::zvtWideChar, u'2', F::zvtBoolean, zvcInvalid, {}, {255}},
      {F::zvtWideChar, u'a', F::zvtBoolean, zvcInvalid, {}, {0}},
  };
  for (const Case& c : cases) {
    TzvFieldDescriptor* source = Field(c.Source);
    TzvFieldDescriptor* target = Field(c.Target);
    // A Char is one byte and a WideChar two, so the source bytes have to be built to match the
    // type.
    const TzvTestBytes value = c.Source == F::zvtChar ? TzvTestBytes{static_cast<uint8_t>(c.Char)}
                                                      : zvNative<char16_t>(c.Char);
    const TzvTestRun checked = Check(source, target, value);
    EXPECT_EQ(checked.Result, c.CheckResult) << char(c.Char);
    // A failing case has no expected bytes, so its Checked stays empty and is not compared.
    if (c.CheckResult == 0) {
      EXPECT_EQ(checked.Target, c.Checked) << char(c.Char);
    }
    const TzvTestRun fitted = BestFit(source, target, value);
    EXPECT_EQ(fitted.Result, 0u);
    EXPECT_EQ(fitted.Target, c.Fitted) << char(c.Char);
  }
}

// Code pages matter only if they differ: the same byte is copied within 1252 but mapped from 0xE9
// to 0x82 towards 850.
TEST_F(CharMapper, CharactersAreReencodedBetweenCodePages) {
  TzvFieldDescriptor* latin = Field(F::zvtChar, 0, 0, 1252);
  EXPECT_EQ(Check(latin, Field(F::zvtChar, 0, 0, 850), {0xE9}).Target, TzvTestBytes{0x82});
  EXPECT_EQ(Check(latin, Field(F::zvtChar, 0, 0, 1252), {0xE9}).Target, TzvTestBytes{0xE9});
  EXPECT_EQ(Check(latin, Field(F::zvtChar, 0, 0, 850), {0}).Target, TzvTestBytes{0});
  // 0xE9 has no single byte in UTF-8.
  EXPECT_EQ(Check(latin, Field(F::zvtChar, 0, 0, 65001), {0xE9}).Result, zvcInvalid);

  // A zero byte: a one-byte string without conversion, the empty string with it.
  const TzvTestRun plain = Check(Field(F::zvtChar), Field(F::zvtShortString, 3), {0});
  // Length 1 followed by a zero byte: without recoding the zero counts as a character.
  EXPECT_EQ(TzvTestBytes(plain.Target.begin(), plain.Target.begin() + 2), (TzvTestBytes{1, 0}));
  EXPECT_EQ(Check(latin, Field(F::zvtShortString, 3, 0, 850), {0}).Target[0], 0);
  // The character that failed for a UTF-8 Char fits here, because a ShortString(3) has room for
  // its two bytes.
  EXPECT_EQ(zvShortText(Check(latin, Field(F::zvtShortString, 3, 0, 65001), {0xE9}).Target), "\xC3\xA9");
  EXPECT_EQ(zvNullText(Check(latin, Field(F::zvtNullString, 3, 0, 850), {0xE9}).Target), "\x82");

  // Into UTF-16 through the source's code page (none: the system ANSI code page).
  EXPECT_EQ(zvRead<char16_t>(Check(Field(F::zvtChar), Field(F::zvtWideChar), {0xE9}).Target), u'\u00E9');
  EXPECT_EQ(zvWideText(Check(Field(F::zvtChar, 0, 0, 850), Field(F::zvtWideString, 2), {0x82}).Target), u"\u00E9");
}

// A replacement by the default character counts as success even when checking, so a result of 0
// does not mean that the character survived.
TEST_F(CharMapper, WideCharactersWithoutAFormInTheTargetCodePage) {
  TzvFieldDescriptor* wide = Field(F::zvtWideChar);
  const TzvTestBytes eAcute = zvNative<char16_t>(u'\u00E9');
  // Windows-1251 has no e-acute: its default character.
  EXPECT_EQ(zvShortText(Check(wide, Field(F::zvtShortString, 3, 0, 1251), eAcute).Target), "?");
  EXPECT_EQ(zvNullText(BestFit(wide, Field(F::zvtNullString, 3, 0, 1251), eAcute).Target), "?");
  EXPECT_EQ(Check(wide, Field(F::zvtChar, 0, 0, 1251), eAcute).Target, TzvTestBytes{'?'});
  EXPECT_EQ(Check(wide, Field(F::zvtChar, 0, 0, 850), eAcute).Target, TzvTestBytes{0x82});
  // Two UTF-8 bytes do not fit a ShortString(1); a Char leaves 0.
  EXPECT_EQ(Check(wide, Field(F::zvtShortString, 1, 0, 65001), eAcute).Result, zvcInvalid);
  // Best fit stores the empty text rather than the first half of the character.
  EXPECT_EQ(zvShortText(BestFit(wide, Field(F::zvtShortString, 1, 0, 65001), eAcute).Target), "");
  EXPECT_EQ(Check(wide, Field(F::zvtChar, 0, 0, 65001), eAcute).Target, TzvTestBytes{0});
  // U+0000 is the empty string.
  EXPECT_EQ(Check(wide, Field(F::zvtShortString, 3), zvNative<char16_t>(0)).Target[0], 0);
  EXPECT_EQ(zvWideText(Check(wide, Field(F::zvtWideString, 2), eAcute).Target), u"\u00E9");
}

// Recoding goes through a buffer of 256 characters. A longer source raises an error instead of
// being cut, and the selection does not foresee this.
TEST_F(ByteArrayMapper, ATextBeyondTheDecodeBufferRaisesTheOperatingSystemError) {
  TzvFieldDescriptor* source = Field(F::zvtByteArray, 300, 0, 1252);
  const TzvTestBytes value(300, 'A');
  // The expected action text differs per target, because it names the routine that failed along
  // with the system call.
  for (auto [target, action] :
       {std::pair{Field(F::zvtShortString, 10, 0, 850), u"TzvByteArrayMapper.ToShortStringConvertCheck/MultiByteToWideChar"},
        std::pair{Field(F::zvtNullString, 10, 0, 850), u"TzvByteArrayMapper.ToNullStringConvertCheck/MultiByteToWideChar"}}) {
    TzvTestSelection s = Select(source, target);
    ASSERT_TRUE(s.Method);
    TzvTestBytes out(static_cast<size_t>(target->Length()));
    ZV_EXPECT_RAISES(s.Method(value.data(), out.data()), 11047u, action);
  }
  // 256 characters still fit the buffer; best fit keeps what fits the target.
  const TzvTestRun fits = BestFit(Field(F::zvtByteArray, 256, 0, 1252), Field(F::zvtShortString, 10, 0, 850),
                                  TzvTestBytes(256, 'B'));
  EXPECT_EQ(zvShortText(fits.Target), std::string(10, 'B'));
}

// The expected text is computed, not written out, because it depends on the machine that runs the
// test.
TEST_F(TemporalMapper, ATargetWithoutLocaleUsesTheSystemDefaultLocale) {
  const TzvFormatSettings& system = zvFormatSettingFromLocaleID(2048);
  // zvDateToStr counts from 1899-12-30, so the base day is taken off first: 738522 less 693594 is
  // 44928.
  const TzvString expected = zvDateToStr(kDay - 693594, system);
  EXPECT_EQ(zvWideText(Check(Field(F::zvtDate), Field(F::zvtWideString, 40), zvNative<int32_t>(kDay)).Target),
            expected);
}
