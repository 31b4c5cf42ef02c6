/*
 * Runs single numeric values through the selected converters and compares the raw bytes they leave
 * in the target field. Most values go through twice: a checking action must either store the exact
 * expected bytes or report a failure and leave the target alone, while best fit must store the
 * nearest value it can and report success. Integer, Boolean, floating-point, currency and
 * packed-decimal targets share one table-driven runner. Dates and texts are read back by their own
 * layouts, because a string target may have bytes behind the text that the converter does not
 * touch. Conversions that raise are called through the selected method directly.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "zvsdFieldMapper.h"
#include "zvsdFieldMapperTestSupport.h"

using F = TzvFieldType;
using A = TzvDataLossAction;

namespace {

// One value through a pair under both actions: the checking result (and, when 0, the stored bytes) and the bytes
// stored under best fit.
struct TzvPairCase {
  F Source;
  TzvTestBytes Value;
  F Target;
  uint32_t CheckResult;
  // Left empty when CheckResult is not 0; the runner then compares the target with the fill
  // pattern.
  TzvTestBytes Checked;
  TzvTestBytes Fitted;
  // Precision and scale of the target field, needed where it is a BCD. The source is created
  // without them.
  int32_t Units = 0;
  int32_t DecPl = 0;
};

} // namespace

class NumericMapper : public TzvFieldMapperTest {
protected:
  // Builds both fields anew for each case and reports failures by index, as the raw bytes say
  // little about which row went wrong. A row describes both actions, so a value that passes the
  // check still states what best fit stores.
  void RunCases(const std::vector<TzvPairCase>& aCases) {
    for (size_t i = 0; i < aCases.size(); ++i) {
      const TzvPairCase& c = aCases[i];
      TzvFieldDescriptor* source = Field(c.Source);
      TzvFieldDescriptor* target = Field(c.Target, c.Units, c.DecPl);
      const TzvTestRun checked = Check(source, target, c.Value);
      EXPECT_EQ(checked.Result, c.CheckResult) << "case " << i;
      if (c.CheckResult == 0) {
        EXPECT_EQ(checked.Target, c.Checked) << "case " << i;
      } else {
        // A failing check writes nothing.
        EXPECT_EQ(checked.Target, TzvTestBytes(checked.Target.size(), zvcUntouched)) << "case " << i;
      }
      const TzvTestRun fitted = BestFit(source, target, c.Value);
      // Best fit must report success even for values the check refused.
      EXPECT_EQ(fitted.Result, 0u) << "case " << i;
      EXPECT_EQ(fitted.Target, c.Fitted) << "case " << i;
    }
  }
};

TEST_F(NumericMapper, SelectionBindsStatelessRoutinesToTheClass) {
  TzvTestSelection wide = Select(Field(F::zvtInt32), Field(F::zvtInt64));
  ASSERT_TRUE(wide.Method);
  EXPECT_EQ(wide.Instance, nullptr);
  EXPECT_EQ(wide.Method.Data, &TzvInt32Mapper::zvClassInfo);
  // Text needs the target's length, which the routine keeps in an instance; widening Int32 needs
  // nothing and is bound to the class.
  TzvTestSelection text = Select(Field(F::zvtInt32), Field(F::zvtShortString, 20));
  ASSERT_NE(text.Instance, nullptr);
  EXPECT_EQ(text.Method.Data, text.Instance.get());
  // BCD and Currency share a mapper class because both store a 64-bit integer scaled by 10000.
  // RecRev likewise goes through the unsigned 32-bit class.
  EXPECT_EQ(Select(Field(F::zvtBCD), Field(F::zvtInt32)).Method.Data, &TzvCurrencyMapper::zvClassInfo);
  EXPECT_EQ(Select(Field(F::zvtRecRev), Field(F::zvtInt32)).Method.Data, &TzvWord32Mapper::zvClassInfo);

  // A reference number converts only into Int64, RefNr and text.
  TzvFieldDescriptor* refNr = Field(F::zvtRefNr);
  EXPECT_FALSE(Select(refNr, Field(F::zvtInt32), A::dlaBestFit).Method);
  EXPECT_EQ(zvRead<int64_t>(Check(refNr, Field(F::zvtInt64), zvNative<int64_t>(-42)).Target), -42);
  EXPECT_EQ(zvRead<int64_t>(Check(refNr, Field(F::zvtRefNr), zvNative<int64_t>(77)).Target), 77);
  EXPECT_EQ(zvShortText(Check(refNr, Field(F::zvtShortString, 20), zvNative<int64_t>(123)).Target), "123");

  // Byte arrays must hold the whole stored value; the bytes behind it stay.
  EXPECT_FALSE(Select(Field(F::zvtInt16), Field(F::zvtByteArray, 1), A::dlaBestFit).Method);
  // An Extended takes 10 bytes, so an array of 9 gets no routine at all, even under best fit: a
  // partial copy of a number would be meaningless.
  EXPECT_FALSE(Select(Field(F::zvtExtended), Field(F::zvtByteArray, 9), A::dlaBestFit).Method);
  EXPECT_EQ(Check(Field(F::zvtInt8), Field(F::zvtByteArray, 1), {0x85}).Target, TzvTestBytes{0x85});
  // The 8 bytes of the value fill the front of the 12-byte array, and the last 4 keep the fill
  // pattern.
  const TzvTestRun array = Check(Field(F::zvtInt64), Field(F::zvtByteArray, 12), zvNative<int64_t>(-2));
  EXPECT_EQ(TzvTestBytes(array.Target.begin(), array.Target.begin() + 8), zvNative<int64_t>(-2));
  EXPECT_EQ(TzvTestBytes(array.Target.begin() + 8, array.Target.end()), TzvTestBytes(4, zvcUntouched));
  EXPECT_EQ(Check(Field(F::zvtExtended), Field(F::zvtByteArray, 10), zvNativeExtended(1.5L)).Target,
            zvNativeExtended(1.5L));
}

TEST_F(NumericMapper, IntegerIntoInteger) {
  // A value outside the target's range is refused by the check and moved to the nearest bound by
  // best fit: 300 becomes 255 in a Byte, and -5 becomes 0 in an unsigned field, AutoInc included.
  // The bound itself passes, as 255 from Int16 shows.
  RunCases({
      {F::zvtInt16, zvNative<int16_t>(300), F::zvtByte, zvcInvalid, {}, {255}},
      {F::zvtInt8, zvNative<int8_t>(-5), F::zvtWord32, zvcInvalid, {}, zvNative<uint32_t>(0)},
      {F::zvtInt8, zvNative<int8_t>(-5), F::zvtAutoInc, zvcInvalid, {}, zvNative<uint32_t>(0)},
      {F::zvtWord32, zvNative<uint32_t>(4294967295u), F::zvtInt32, zvcInvalid, {}, zvNative<int32_t>(2147483647)},
      {F::zvtWord16, zvNative<uint16_t>(40000), F::zvtInt16, zvcInvalid, {}, zvNative<int16_t>(32767)},
      {F::zvtInt64, zvNative<int64_t>(-2147483649LL), F::zvtInt32, zvcInvalid, {}, zvNative<int32_t>(INT32_MIN)},
      {F::zvtByte, zvNative<uint8_t>(200), F::zvtInt8, zvcInvalid, {}, {127}},
      {F::zvtInt32, zvNative<int32_t>(-70000), F::zvtInt16, zvcInvalid, {}, zvNative<int16_t>(-32768)},
      {F::zvtInt16, zvNative<int16_t>(255), F::zvtByte, 0, {255}, {255}},
      // Pairs whose target holds every source value: copied or extended under every action.
      {F::zvtInt8, zvNative<int8_t>(-5), F::zvtInt64, 0, zvNative<int64_t>(-5), zvNative<int64_t>(-5)},
      {F::zvtByte, zvNative<uint8_t>(200), F::zvtInt16, 0, zvNative<int16_t>(200), zvNative<int16_t>(200)},
      {F::zvtWord32, zvNative<uint32_t>(4294967295u), F::zvtInt64, 0, zvNative<int64_t>(4294967295LL),
       zvNative<int64_t>(4294967295LL)},
      {F::zvtRecRev, zvNative<uint32_t>(7), F::zvtAutoInc, 0, zvNative<uint32_t>(7), zvNative<uint32_t>(7)},
      {F::zvtInt32, zvNative<int32_t>(-9), F::zvtInt32, 0, zvNative<int32_t>(-9), zvNative<int32_t>(-9)},
  });
}

// True is stored as 0xFF. The check accepts only what amounts to 0 or 1, whereas best fit takes
// another non-zero number as True.
TEST_F(NumericMapper, IntoBoolean) {
  // 4294967296 has 32 zero low bits, so a routine that narrowed it first would wrongly see False.
  // The tolerance depends on the source type: 0.00005 counts as 0 in a Single but not in a Double,
  // where 1 + 1e-13 still counts as 1. NaN passes even the check and gives False. Currency 10000
  // is 1, and 20000 is 2 and refused.
  RunCases({
      {F::zvtInt64, zvNative<int64_t>(4294967296LL), F::zvtBoolean, zvcInvalid, {}, {0xFF}},
      {F::zvtInt32, zvNative<int32_t>(7), F::zvtBoolean, zvcInvalid, {}, {0xFF}},
      {F::zvtByte, {1}, F::zvtBoolean, 0, {0xFF}, {0xFF}},
      {F::zvtInt16, zvNative<int16_t>(0), F::zvtBoolean, 0, {0}, {0}},
      {F::zvtDouble, zvNative<double>(0.00005), F::zvtBoolean, zvcInvalid, {}, {0xFF}},
      {F::zvtSingle, zvNative<float>(0.00005f), F::zvtBoolean, 0, {0}, {0}},
      {F::zvtDouble, zvNative<double>(1 + 1e-13), F::zvtBoolean, 0, {0xFF}, {0xFF}},
      {F::zvtDouble, zvNative<double>(std::nan("")), F::zvtBoolean, 0, {0}, {0}},
      {F::zvtCurrency, zvNative<int64_t>(10000), F::zvtBoolean, 0, {0xFF}, {0xFF}},
      {F::zvtCurrency, zvNative<int64_t>(20000), F::zvtBoolean, zvcInvalid, {}, {0xFF}},
  });
}

TEST_F(NumericMapper, FloatAndCurrencyIntoInteger) {
  const double nan = std::nan("");
  // Best fit rounds ties to even, so 2.5 gives 2 and 3.5 gives 4, and then clamps. The tolerance
  // for whole numbers is much tighter than for Boolean: 1e-20 passes as 0, but 3.0000000000000004,
  // the next double after 3, is refused. NaN ends at the lower bound of the target, INT32_MIN or
  // 0. Currency and BCD are unscaled first, so 3000000 is 300 and becomes 255 in a Byte.
  RunCases({
      {F::zvtDouble, zvNative<double>(2.5), F::zvtInt32, zvcInvalid, {}, zvNative<int32_t>(2)},
      {F::zvtDouble, zvNative<double>(3.5), F::zvtInt32, zvcInvalid, {}, zvNative<int32_t>(4)},
      {F::zvtDouble, zvNative<double>(-2.5), F::zvtInt32, zvcInvalid, {}, zvNative<int32_t>(-2)},
      {F::zvtDouble, zvNative<double>(1e-20), F::zvtInt16, 0, zvNative<int16_t>(0), zvNative<int16_t>(0)},
      {F::zvtDouble, zvNative<double>(3.0000000000000004), F::zvtInt16, zvcInvalid, {}, zvNative<int16_t>(3)},
      {F::zvtSingle, zvNative<float>(70000.0f), F::zvtInt16, zvcInvalid, {}, zvNative<int16_t>(32767)},
      {F::zvtDouble, zvNative<double>(nan), F::zvtInt32, zvcInvalid, {}, zvNative<int32_t>(INT32_MIN)},
      {F::zvtDouble, zvNative<double>(nan), F::zvtByte, zvcInvalid, {}, {0}},
      {F::zvtDouble, zvNative<double>(-1e300), F::zvtWord32, zvcInvalid, {}, zvNative<uint32_t>(0)},
      {F::zvtDouble, zvNative<double>(1e300), F::zvtInt64, zvcInvalid, {}, zvNative<int64_t>(INT64_MAX)},
      {F::zvtExtended, zvNativeExtended(-7.0L), F::zvtInt8, 0, {static_cast<uint8_t>(-7)}, {static_cast<uint8_t>(-7)}},
      {F::zvtCurrency, zvNative<int64_t>(25000), F::zvtInt8, zvcInvalid, {}, {2}},
      {F::zvtCurrency, zvNative<int64_t>(35000), F::zvtInt8, zvcInvalid, {}, {4}},
      {F::zvtCurrency, zvNative<int64_t>(3000000), F::zvtByte, zvcInvalid, {}, {255}},
      {F::zvtBCD, zvNative<int64_t>(-15000), F::zvtInt64, zvcInvalid, {}, zvNative<int64_t>(-2)},
      {F::zvtCurrency, zvNative<int64_t>(-1230000), F::zvtInt64, 0, zvNative<int64_t>(-123), zvNative<int64_t>(-123)},
  });
}

TEST_F(NumericMapper, IntoCurrencyAndNarrowerFloatingPoint) {
  // The currency range is symmetrical, with -INT64_MAX as its lowest value. Even Currency into
  // Currency turns INT64_MIN into -INT64_MAX, and the check reports success for it.
  const int64_t cmax = INT64_MAX;
  // 0.1 has no exact binary form and fails the check, while 0.25 passes as 2500. An Int64 is
  // clamped before scaling, so its limit is 922337203685477 whole units and not INT64_MAX. Into
  // Single, 1e-40 is refused because precision is lost, yet the integer 16777217 is accepted and
  // becomes 16777216. An Extended NaN is refused by the check and becomes DBL_MAX under best fit.
  RunCases({
      {F::zvtDouble, zvNative<double>(0.1), F::zvtCurrency, zvcInvalid, {}, zvNative<int64_t>(1000)},
      {F::zvtDouble, zvNative<double>(0.25), F::zvtCurrency, 0, zvNative<int64_t>(2500), zvNative<int64_t>(2500)},
      {F::zvtDouble, zvNative<double>(1e30), F::zvtCurrency, zvcInvalid, {}, zvNative<int64_t>(cmax)},
      {F::zvtDouble, zvNative<double>(-1e30), F::zvtCurrency, zvcInvalid, {}, zvNative<int64_t>(-cmax)},
      {F::zvtCurrency, zvNative<int64_t>(INT64_MIN), F::zvtCurrency, 0, zvNative<int64_t>(-cmax),
       zvNative<int64_t>(-cmax)},
      // Int64 beyond the whole-unit span: refused when checking, clamped to whole units under best fit.
      {F::zvtInt64, zvNative<int64_t>(1000000000000000LL), F::zvtCurrency, zvcInvalid, {},
       zvNative<int64_t>(922337203685477LL * 10000)},
      {F::zvtInt64, zvNative<int64_t>(-1000000000000000LL), F::zvtCurrency, zvcInvalid, {},
       zvNative<int64_t>(-922337203685477LL * 10000)},
      {F::zvtInt32, zvNative<int32_t>(-5), F::zvtCurrency, 0, zvNative<int64_t>(-50000), zvNative<int64_t>(-50000)},
      {F::zvtDouble, zvNative<double>(1e-40), F::zvtSingle, zvcInvalid, {}, zvNative<float>(static_cast<float>(1e-40))},
      {F::zvtDouble, zvNative<double>(-1e300), F::zvtSingle, zvcInvalid, {}, zvNative<float>(-FLT_MAX)},
      {F::zvtDouble, zvNative<double>(0.0), F::zvtSingle, 0, zvNative<float>(0.0f), zvNative<float>(0.0f)},
      {F::zvtExtended, zvNativeExtended(std::nanl("")), F::zvtDouble, zvcInvalid, {}, zvNative<double>(DBL_MAX)},
      {F::zvtInt32, zvNative<int32_t>((1 << 24) + 1), F::zvtSingle, 0, zvNative<float>(16777216.0f),
       zvNative<float>(16777216.0f)},
      {F::zvtSingle, zvNative<float>(0.1f), F::zvtDouble, 0, zvNative<double>(0.1f), zvNative<double>(0.1f)},
      {F::zvtCurrency, zvNative<int64_t>(12345), F::zvtDouble, 0, zvNative<double>(1.2345), zvNative<double>(1.2345)},
  });
}

TEST_F(NumericMapper, IntoBcd) {
  // The last two numbers of a row are precision and scale. When integer digits are too many, best
  // fit drops the leading ones instead of clamping: 123456 in (4, 0) leaves 3456, and 123.456 in
  // (4, 2) leaves 23.45. Surplus decimals are cut and not rounded, so 12345.6789 in (7, 2) gives
  // 12345.67. For 10^15 in (18, 2) the digits fit, but scaling by 10000 passes Int64, hence the
  // bound 922337203685477.58. Unlike a Currency target, BCD accepts 0.1.
  RunCases({
      {F::zvtInt32, zvNative<int32_t>(123456), F::zvtBCD, zvcInvalid, {}, zvNative<int64_t>(3456 * 10000LL), 4, 0},
      {F::zvtInt32, zvNative<int32_t>(123456), F::zvtBCD, 0, zvNative<int64_t>(1234560000),
       zvNative<int64_t>(1234560000), 10, 2},
      {F::zvtInt8, zvNative<int8_t>(-128), F::zvtBCD, 0, zvNative<int64_t>(-1280000), zvNative<int64_t>(-1280000), 3, 0},
      {F::zvtDouble, zvNative<double>(0.1), F::zvtBCD, 0, zvNative<int64_t>(1000), zvNative<int64_t>(1000), 4, 2},
      {F::zvtDouble, zvNative<double>(123.456), F::zvtBCD, zvcInvalid, {}, zvNative<int64_t>(234500), 4, 2},
      {F::zvtCurrency, zvNative<int64_t>(123456789), F::zvtBCD, zvcInvalid, {}, zvNative<int64_t>(123456700), 7, 2},
      {F::zvtCurrency, zvNative<int64_t>(INT64_MIN), F::zvtBCD, 0, zvNative<int64_t>(-INT64_MAX),
       zvNative<int64_t>(-INT64_MAX), 20, 4},
      // Digits that fit the declared precision but not the 8-byte form: refused, or the bound at the target's scale.
      {F::zvtInt64, zvNative<int64_t>(1000000000000000LL), F::zvtBCD, zvcInvalid, {},
       zvNative<int64_t>(9223372036854775800LL), 18, 2},
  });
  // A BCD target with room for every Int8 takes one routine under every action; Int32 into 8 integer digits does not.
  TzvFieldDescriptor* int8 = Field(F::zvtInt8);
  TzvFieldDescriptor* bcd3 = Field(F::zvtBCD, 3, 0);
  // Three digits hold -128 to 127, so no value can fail and both actions get the same code.
  EXPECT_EQ(Select(int8, bcd3, A::dlaFail).Method.Code, Select(int8, bcd3, A::dlaBestFit).Method.Code);
  TzvFieldDescriptor* int32 = Field(F::zvtInt32);
  TzvFieldDescriptor* bcd10 = Field(F::zvtBCD, 10, 2);
  // Precision 10 with scale 2 leaves 8 integer digits, while an Int32 may need 10, so checking and
  // best fit need different code.
  EXPECT_NE(Select(int32, bcd10, A::dlaFail).Method.Code, Select(int32, bcd10, A::dlaBestFit).Method.Code);
  // An Extended beyond the Double range cannot become a packed decimal.
  TzvTestSelection s = Select(Field(F::zvtExtended), Field(F::zvtBCD, 10, 2), A::dlaBestFit);
  const TzvTestBytes huge = zvNativeExtended(1e4000L);
  TzvTestBytes target(8);
  // The value is finite as an Extended but far above the Double limit of about 1.8e308. This
  // raises even under best fit, which otherwise reports success throughout these tests.
  EXPECT_THROW(s.Method(huge.data(), target.data()), EzvFloatingPointOverflow);
}

// The target counts milliseconds, with day 0 of the source lying at day 693594.
TEST_F(NumericMapper, DoubleIntoDateTime) {
  TzvFieldDescriptor* source = Field(F::zvtDouble);
  TzvFieldDescriptor* target = Field(F::zvtDateTime);
  EXPECT_EQ(zvRead<double>(Check(source, target, zvNative<double>(0.0)).Target), 693594.0 * zvcMsPerDay);
  // The fraction is a time of day by its size, not its sign: -0.5 is noon on day 0, thus 43200000
  // ms after its midnight. In the same way 1.25 is day 1 plus 6 hours, 21600000 ms.
  EXPECT_EQ(zvRead<double>(Check(source, target, zvNative<double>(-0.5)).Target), 693594.0 * zvcMsPerDay + 43200000);
  EXPECT_EQ(zvRead<double>(Check(source, target, zvNative<double>(1.25)).Target), 693595.0 * zvcMsPerDay + 21600000);
  TzvTestSelection s = Select(source, target);
  // Day -700000 plus the offset 693594 is -6406, before the first day the target can hold, so the
  // conversion raises and the message shows the shifted day number.
  const TzvTestBytes value = zvNative<double>(-700000.0);
  TzvTestBytes out(8);
  try {
    s.Method(value.data(), out.data());
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(zvStringToUtf8(e.Message()), "'-6406.0' is not a valid timestamp");
  }
}

TEST_F(NumericMapper, NumbersAsText) {
  TzvFieldDescriptor* int16 = Field(F::zvtInt16);
  // The integer sample fits ShortString(6): every value fits, so it is never cut.
  EXPECT_EQ(zvShortText(Check(int16, Field(F::zvtShortString, 6), zvNative<int16_t>(-32768)).Target), "-32768");
  // "-32768" has 6 characters, so an Int16 may or may not fit in 5 and the length has to be
  // checked for each value.
  TzvFieldDescriptor* short5 = Field(F::zvtShortString, 5);
  const TzvTestRun tooLong = Check(int16, short5, zvNative<int16_t>(-32768));
  EXPECT_EQ(tooLong.Result, zvcInvalid);
  // The field takes 6 bytes, one for the length and 5 for characters, and the refused value leaves
  // them as they were.
  EXPECT_EQ(tooLong.Target, TzvTestBytes(6, zvcUntouched));
  EXPECT_EQ(zvShortText(Check(int16, short5, zvNative<int16_t>(12345)).Target), "12345");
  // Best fit cuts the text at the end, so what remains can read as a different number: "-3276".
  EXPECT_EQ(zvShortText(BestFit(int16, short5, zvNative<int16_t>(-32768)).Target), "-3276");
  const TzvTestRun wide3 = BestFit(int16, Field(F::zvtWideString, 3), zvNative<int16_t>(12345));
  EXPECT_EQ(zvWideText(wide3.Target), u"123");

  struct Case {
    F Source;
    TzvTestBytes Value;
    F Target;
    int32_t Units;
    uint32_t CheckResult;
    std::string Checked;
    std::string Fitted;
  };
  // A character field takes one character, so 12 is cut to "1" and -7 to a bare "-". 4294967301 is
  // 2^32 + 5; narrowing it to 32 bits would give "5" instead of the expected "4". Floating-point
  // text changes to exponent form between 1e14 and 1e15, and between 0.0001 and 0.00001. NaN is
  // written as "NAN" and passes the check.
  const Case cases[] = {
      {F::zvtInt32, zvNative<int32_t>(5), F::zvtChar, 0, 0, "5", "5"},
      {F::zvtInt32, zvNative<int32_t>(12), F::zvtChar, 0, zvcInvalid, "", "1"},
      {F::zvtInt32, zvNative<int32_t>(-7), F::zvtChar, 0, zvcInvalid, "", "-"},
      {F::zvtInt64, zvNative<int64_t>(4294967301LL), F::zvtWideChar, 0, zvcInvalid, "", "4"},
      {F::zvtCurrency, zvNative<int64_t>(50000), F::zvtChar, 0, 0, "5", "5"},
      {F::zvtCurrency, zvNative<int64_t>(55000), F::zvtChar, 0, zvcInvalid, "", "5"},
      {F::zvtDouble, zvNative<double>(9.0), F::zvtWideChar, 0, 0, "9", "9"},
      {F::zvtByte, zvNative<uint8_t>(200), F::zvtWideString, 2, zvcInvalid, "", "20"},
      {F::zvtWord32, zvNative<uint32_t>(4294967295u), F::zvtNullString, 10, 0, "4294967295", "4294967295"},
      {F::zvtDouble, zvNative<double>(1e15), F::zvtShortString, 20, 0, "1E15", "1E15"},
      {F::zvtDouble, zvNative<double>(1e14), F::zvtShortString, 20, 0, "100000000000000", "100000000000000"},
      {F::zvtDouble, zvNative<double>(0.0001), F::zvtShortString, 20, 0, "0.0001", "0.0001"},
      {F::zvtDouble, zvNative<double>(0.00001), F::zvtShortString, 20, 0, "1E-5", "1E-5"},
      {F::zvtExtended, zvNativeExtended(std::nanl("")), F::zvtNullString, 10, 0, "NAN", "NAN"},
      {F::zvtCurrency, zvNative<int64_t>(-12345), F::zvtWideString, 10, 0, "-1.2345", "-1.2345"},
      // Floating-point texts are checked under a checking action and cut under best fit.
      {F::zvtDouble, zvNative<double>(3.14159265358979), F::zvtShortString, 10, zvcInvalid, "", "3.14159265"},
  };
  for (const Case& c : cases) {
    TzvFieldDescriptor* source = Field(c.Source);
    // The US locale is set so that the expected texts can use a decimal point.
    TzvFieldDescriptor* target = Field(c.Target, c.Units, 0, 0, zvcLocaleUS);
    // Reads the target by its own layout: single characters directly, the string kinds through
    // their helpers. The default branch serves WideString, the one remaining target kind in the
    // table; a new kind needs its own case.
    auto text = [&](const TzvTestBytes& b) -> std::string {
      switch (c.Target) {
      case F::zvtChar:
        return std::string(1, static_cast<char>(b[0]));
      case F::zvtWideChar:
        return zvStringToUtf8(std::u16string(1, zvRead<char16_t>(b)));
      case F::zvtShortString:
        return zvShortText(b);
      case F::zvtNullString:
        return zvNullText(b);
      default:
        return zvStringToUtf8(zvWideText(b));
      }
    };
    const TzvTestRun checked = Check(source, target, c.Value);
    EXPECT_EQ(checked.Result, c.CheckResult) << c.Fitted;
    // After a refusal the target holds just the fill pattern, which is not readable text.
    if (c.CheckResult == 0) {
      EXPECT_EQ(text(checked.Target), c.Checked);
    }
    EXPECT_EQ(text(BestFit(source, target, c.Value).Target), c.Fitted);
  }

  // The target's locale gives the decimal separator; fixed-length columns are not padded.
  EXPECT_EQ(zvShortText(Check(Field(F::zvtDouble), Field(F::zvtShortString, 10, 0, 0, zvcLocaleGerman),
                              zvNative<double>(2.5)).Target),
            "2,5");
  const TzvTestRun fixed = Check(Field(F::zvtInt8), Field(F::zvtShortString, 6, 1), zvNative<int8_t>(12));
  // The length byte 2 and the two digits take 3 of the 7 bytes. The other 4 keep the fill pattern,
  // which shows that no blanks were added.
  EXPECT_EQ(TzvTestBytes(fixed.Target.begin(), fixed.Target.begin() + 3), (TzvTestBytes{2, '1', '2'}));
  EXPECT_EQ(TzvTestBytes(fixed.Target.begin() + 3, fixed.Target.end()), TzvTestBytes(4, zvcUntouched));
}
