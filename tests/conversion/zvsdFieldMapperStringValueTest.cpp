// Stored text into typed values: the fixed number syntax, ranges under both actions, dates by the source's locale,
// characters, byte arrays and GUIDs, the code-page path and the errors of over-long or undecodable text.
#include "zvsdFieldMapper.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "zvllLocale.h"
#include "zvllSysUtils.h"
#include "zvsdFieldMapperTestSupport.h"
#include "zvsdFieldMapperUtils.h"
#include "zvsdTestRoot.h"

using F = TzvFieldType;
using A = TzvDataLossAction;

namespace {

constexpr F kStringValueTypes[] = {F::zvtShortString, F::zvtNullString, F::zvtWideString};
constexpr int64_t kUntouched = -999; // the case leaves the target as it was

std::string TypeName(F aType) { return std::to_string(static_cast<int>(aType)); }

} // namespace

class StringValueMapper : public TzvFieldMapperTest {
protected:
  // Runs the text from a 40-character source of each string type into aTarget.
  TzvTestRun Text(F aSource, TzvFieldDescriptor* aTarget, const std::string& aText, A aAction,
                  uint16_t aSourceCodePage = 0, uint32_t aLocale = 0) {
    return Run(Field(aSource, 40, 0, aSourceCodePage, aLocale), aTarget, zvStoredText(aSource, aText), aAction);
  }
  // The stored integer of a target (sign-extended from its width), or kUntouched when its first byte was not written.
  static int64_t Integer(F aType, const TzvTestRun& aRun) {
    if (aRun.Target[0] == zvcUntouched && aRun.Result != 0) return kUntouched;
    return zvReadStoredInteger(aType, aRun.Target.data());
  }
};

TEST_F(StringValueMapper, BooleansTakeWholeWordsWithoutRegardToCase) {
  struct Case {
    const char* Text;
    int64_t BestFit, Check;
  };
  const Case cases[] = {{"yes", 255, 255}, {"YES", 255, 255}, {"Yes", 255, 255}, {"t", 255, 255}, {"1", 255, 255},
                        {"No", 0, 0},      {"false", 0, 0},   {"0", 0, 0},       {" Yes", 0, kUntouched},
                        {"2", 0, kUntouched}, {"", 0, kUntouched}};
  for (F source : kStringValueTypes)
    for (const Case& c : cases) {
      SCOPED_TRACE(TypeName(source) + " '" + c.Text + "'");
      EXPECT_EQ(Text(source, Field(F::zvtBoolean), c.Text, A::dlaBestFit).Target[0], c.BestFit);
      const TzvTestRun check = Text(source, Field(F::zvtBoolean), c.Text, A::dlaFail);
      EXPECT_EQ(check.Result, c.Check == kUntouched ? zvcInvalid : 0u);
      EXPECT_EQ(Integer(F::zvtByte, check), c.Check);
    }
}

TEST_F(StringValueMapper, IntegersFollowOneSyntaxAndTheTargetsRange) {
  struct Case {
    const char* Text;
    F Target;
    int64_t Check, BestFit; // kUntouched under checking: 10002 with the target unchanged
  };
  const Case cases[] = {
      {"12", F::zvtInt32, 12, 12},
      {"  -42", F::zvtInt64, -42, -42},
      {"+7", F::zvtInt8, 7, 7},
      {"$1F", F::zvtInt32, 31, 31},
      {"x1F", F::zvtInt32, 31, 31},
      {"0x1F", F::zvtInt32, 31, 31},
      {"0X1f", F::zvtWord16, 31, 31},
      {"-$10", F::zvtInt32, -16, -16},
      {"$FFFFFFFF", F::zvtInt32, -1, -1},
      {"$FFFFFFFF", F::zvtWord32, 4294967295LL, 4294967295LL},
      {"9223372036854775807", F::zvtInt64, INT64_MAX, INT64_MAX},
      {"-9223372036854775808", F::zvtInt64, INT64_MIN, INT64_MIN},
      // Not integers: a best fit of 0.
      {"12 ", F::zvtInt32, kUntouched, 0},
      {"", F::zvtInt32, kUntouched, 0},
      {"   ", F::zvtInt32, kUntouched, 0},
      {"+", F::zvtInt32, kUntouched, 0},
      {"$", F::zvtInt32, kUntouched, 0},
      {"1.5", F::zvtInt32, kUntouched, 0},
      {"2147483648", F::zvtInt32, kUntouched, 0}, // beyond the signed 32-bit width
      {"$1FFFFFFFF", F::zvtInt32, kUntouched, 0}, // hexadecimal wider than 32 bits
      {"9223372036854775808", F::zvtInt64, kUntouched, 0},
      {"abc", F::zvtByte, kUntouched, 0},
      // Integers beyond the target: refused, or clamped.
      {"300", F::zvtByte, kUntouched, 255},
      {"70000", F::zvtInt16, kUntouched, 32767},
      {"-129", F::zvtInt8, kUntouched, -128},
      {"-1", F::zvtWord16, kUntouched, 0},
      {"-1", F::zvtWord32, kUntouched, 0},
      {"4294967296", F::zvtAutoInc, kUntouched, 4294967295LL},
      {"-5", F::zvtRecRev, kUntouched, 0},
  };
  for (F source : kStringValueTypes)
    for (const Case& c : cases) {
      SCOPED_TRACE(TypeName(source) + " '" + c.Text + "' into " + TypeName(c.Target));
      const TzvTestRun check = Text(source, Field(c.Target), c.Text, A::dlaFail);
      EXPECT_EQ(check.Result, c.Check == kUntouched ? zvcInvalid : 0u);
      if (c.Check == kUntouched)
        EXPECT_EQ(check.Target, TzvTestBytes(check.Target.size(), zvcUntouched));
      else
        EXPECT_EQ(Integer(c.Target, check), c.Check);
      const TzvTestRun bestFit = Text(source, Field(c.Target), c.Text, A::dlaBestFit);
      EXPECT_EQ(bestFit.Result, 0u);
      EXPECT_EQ(zvReadStoredInteger(c.Target, bestFit.Target.data()), c.BestFit);
    }
}

TEST_F(StringValueMapper, DecimalsUseThePointInEveryLocale) {
  struct Case {
    const char* Text;
    F Target;
    bool Valid;
    long double Value; // best fit, and checking when valid
  };
  const Case cases[] = {
      {"1.5E3", F::zvtDouble, true, 1500},  {".5", F::zvtDouble, true, 0.5},  {"-2.", F::zvtSingle, true, -2},
      {"  1e-2", F::zvtExtended, true, 0.01L}, {"1,5", F::zvtDouble, false, 0}, {"INF", F::zvtDouble, false, 0},
      {"nan", F::zvtSingle, false, 0},      {"1e", F::zvtDouble, false, 0},   {".", F::zvtDouble, false, 0},
      {"1.5 ", F::zvtDouble, false, 0},     {"0x10", F::zvtDouble, false, 0},
      // Correctly rounded in extended precision, with few digits and small exponents and beyond them.
      {"0.1", F::zvtExtended, true, 0.1L},  {"-0.3e-5", F::zvtExtended, true, -0.3e-5L},
      {"9999999999999999999e27", F::zvtExtended, true, 9999999999999999999e27L},
      {"123456789012345678901234", F::zvtExtended, true, 123456789012345678901234.0L},
      {"1e-28", F::zvtExtended, true, 1e-28L}, {"00000000000000000000012.5", F::zvtExtended, true, 12.5L},
      // Beyond the target: refused, or the signed largest value.
      {"1e39", F::zvtSingle, false, FLT_MAX}, {"-1e309", F::zvtDouble, false, -DBL_MAX},
      {"1e5000", F::zvtExtended, false, LDBL_MAX},
  };
  for (F source : kStringValueTypes)
    for (uint32_t locale : {0u, zvcLocaleGerman})
      for (const Case& c : cases) {
        SCOPED_TRACE(TypeName(source) + " '" + c.Text + "' into " + TypeName(c.Target));
        const auto read = [&](const TzvTestRun& r) -> long double {
          if (c.Target == F::zvtSingle) return zvRead<float>(r.Target);
          if (c.Target == F::zvtDouble) return zvRead<double>(r.Target);
          return zvReadExtendedLE(r.Target.data());
        };
        const TzvTestRun check = Text(source, Field(c.Target), c.Text, A::dlaFail, 0, locale);
        EXPECT_EQ(check.Result, c.Valid ? 0u : zvcInvalid);
        const long double expected = c.Target == F::zvtSingle   ? static_cast<long double>(static_cast<float>(c.Value))
                                     : c.Target == F::zvtDouble ? static_cast<long double>(static_cast<double>(c.Value))
                                                                : c.Value;
        if (c.Valid) {
          EXPECT_EQ(read(check), expected);
        }
        const TzvTestRun bestFit = Text(source, Field(c.Target), c.Text, A::dlaBestFit, 0, locale);
        EXPECT_EQ(bestFit.Result, 0u);
        EXPECT_EQ(read(bestFit), expected);
      }
}

TEST_F(StringValueMapper, CurrencyRoundsItsFifthDecimalAndRefusesTheOutOfRange) {
  struct Case {
    const char* Text;
    int64_t Check, BestFit;
  };
  const Case cases[] = {{"12.34567", 123457, 123457}, {"-12.34564", -123456, -123456}, {"3", 30000, 30000},
                        {"abc", kUntouched, 0},       {"1e15", kUntouched, INT64_MAX},  {"-1e15", kUntouched, -INT64_MAX},
                        {"922337203685477.5807", INT64_MAX, INT64_MAX}};
  for (F source : kStringValueTypes)
    for (const Case& c : cases) {
      SCOPED_TRACE(TypeName(source) + " '" + c.Text + "'");
      const TzvTestRun check = Text(source, Field(F::zvtCurrency), c.Text, A::dlaFail);
      EXPECT_EQ(check.Result, c.Check == kUntouched ? zvcInvalid : 0u);
      if (c.Check != kUntouched) {
        EXPECT_EQ(zvRead<int64_t>(check.Target), c.Check);
      }
      EXPECT_EQ(zvRead<int64_t>(Text(source, Field(F::zvtCurrency), c.Text, A::dlaBestFit).Target), c.BestFit);
    }
}

TEST_F(StringValueMapper, BcdFitsTheTargetsDigits) {
  struct Case {
    const char* Text;
    int64_t Check, BestFit; // the value times 10000
  };
  const Case cases[] = {{"12.5", 125000, 125000},
                        {"12.345", kUntouched, 123400}, // a dropped decimal
                        {"123456", kUntouched, 34560000}, // BCD(6, 2) holds 4 integer digits: the low-order ones stay
                        {"abc", kUntouched, 0},
                        {"", 0, 0}}; // the packed-decimal parser reads the empty text as zero
  for (F source : kStringValueTypes)
    for (const Case& c : cases) {
      SCOPED_TRACE(TypeName(source) + " '" + c.Text + "'");
      const TzvTestRun check = Text(source, Field(F::zvtBCD, 6, 2), c.Text, A::dlaFail);
      EXPECT_EQ(check.Result, c.Check == kUntouched ? zvcInvalid : 0u);
      if (c.Check != kUntouched) {
        EXPECT_EQ(zvRead<int64_t>(check.Target), c.Check);
      }
      const TzvTestRun bestFit = Text(source, Field(F::zvtBCD, 6, 2), c.Text, A::dlaBestFit);
      EXPECT_EQ(zvRead<int64_t>(bestFit.Target), c.BestFit);
    }
}

TEST_F(StringValueMapper, DatesAndTimesAreReadInTheSourcesLocale) {
  const int64_t day = static_cast<int64_t>(zvEncodeDate(2020, 2, 3)) + 693594;
  struct Case {
    const char* Text;
    F Target;
    bool Valid;
    double Value; // when valid
  };
  const Case cases[] = {
      {"02/03/2020", F::zvtDate, true, double(day)},
      {"01/01/0001", F::zvtDate, true, 1}, // the first day is a date like any other
      {"13:30", F::zvtTime, true, 48600000},
      {"00:00", F::zvtTime, true, 0},
      {"02/03/2020 13:30", F::zvtDateTime, true, double(day * zvcMsPerDay + 48600000)},
      {"xyz", F::zvtDate, false, 0},
      {"", F::zvtDate, false, 0},
      {"25:00", F::zvtTime, false, 0},
      {"02/30/2020", F::zvtDateTime, false, 0},
  };
  for (F source : kStringValueTypes)
    for (const Case& c : cases) {
      SCOPED_TRACE(TypeName(source) + " '" + c.Text + "' into " + TypeName(c.Target));
      const auto read = [&](const TzvTestRun& r) {
        return c.Target == F::zvtDateTime ? zvRead<double>(r.Target) : double(zvRead<int32_t>(r.Target));
      };
      const TzvTestRun check = Text(source, Field(c.Target), c.Text, A::dlaFail, 0, zvcLocaleUS);
      EXPECT_EQ(check.Result, c.Valid ? 0u : zvcInvalid);
      if (c.Valid) {
        EXPECT_EQ(read(check), c.Value);
      }
      // Best fit stores 0001-01-01 (day 1, midnight) for a text that is no date.
      const double fallback = c.Target == F::zvtDate ? 1 : c.Target == F::zvtTime ? 0 : double(zvcMsPerDay);
      EXPECT_EQ(read(Text(source, Field(c.Target), c.Text, A::dlaBestFit, 0, zvcLocaleUS)), c.Valid ? c.Value : fallback);
    }
  // Without a locale the source reads dates as the system default locale writes them; German reads day first.
  const TzvString system = zvDateToStr(zvEncodeDate(2020, 2, 3), zvFormatSettingFromLocaleID(2048));
  std::string text;
  for (char16_t ch : system) text.push_back(static_cast<char>(ch));
  EXPECT_EQ(zvRead<int32_t>(Text(F::zvtShortString, Field(F::zvtDate), text, A::dlaFail).Target), day);
  EXPECT_EQ(zvRead<int32_t>(Text(F::zvtNullString, Field(F::zvtDate), "3.2.2020", A::dlaFail, 0, zvcLocaleGerman).Target),
            day);
}

TEST_F(StringValueMapper, CharactersByteArraysAndGuids) {
  // A wide text of two units is refused by checking; 8-bit sources take the first character under both actions.
  EXPECT_EQ(zvRead<char16_t>(Text(F::zvtWideString, Field(F::zvtWideChar), "AB", A::dlaBestFit).Target), u'A');
  EXPECT_EQ(Text(F::zvtWideString, Field(F::zvtWideChar), "AB", A::dlaFail).Result, zvcInvalid);
  for (F source : kStringValueTypes) {
    SCOPED_TRACE(TypeName(source));
    if (source != F::zvtWideString) {
      EXPECT_EQ(zvRead<char16_t>(Text(source, Field(F::zvtWideChar), "AB", A::dlaFail).Target), u'A');
    }
    EXPECT_EQ(Text(source, Field(F::zvtChar), "AB", A::dlaFail).Target[0], 'A');
    for (A action : {A::dlaFail, A::dlaBestFit}) {
      EXPECT_EQ(Text(source, Field(F::zvtChar), "", action).Target[0], 0);
      EXPECT_EQ(zvRead<char16_t>(Text(source, Field(F::zvtWideChar), "", action).Target), 0);
    }
    // Byte arrays: all bytes or refused; best fit keeps the first; a shorter text leaves the rest.
    const TzvTestRun refused = Text(source, Field(F::zvtByteArray, 8), "0123456789", A::dlaFail);
    EXPECT_EQ(refused.Result, zvcInvalid);
    EXPECT_EQ(refused.Target, TzvTestBytes(8, zvcUntouched));
    const TzvTestRun three = Text(source, Field(F::zvtByteArray, 8), "abc", A::dlaFail);
    const TzvTestBytes wideAbc = {'a', 0, 'b', 0, 'c', 0, zvcUntouched, zvcUntouched};
    const TzvTestBytes ansiAbc = {'a', 'b', 'c', zvcUntouched, zvcUntouched, zvcUntouched, zvcUntouched, zvcUntouched};
    EXPECT_EQ(three.Target, source == F::zvtWideString ? wideAbc : ansiAbc);
    const TzvTestRun cut = Text(source, Field(F::zvtByteArray, 8), "0123456789", A::dlaBestFit);
    EXPECT_EQ(cut.Target[0], '0');
    EXPECT_NE(cut.Target[7], zvcUntouched);
    // GUIDs in the braced form; anything else is refused, or the all-zero GUID.
    const TzvTestRun guid = Text(source, Field(F::zvtGuid), "{00112233-4455-6677-8899-AABBCCDDEEFF}", A::dlaFail);
    TzvGuid expected;
    ASSERT_TRUE(zvTryStringToGuid(u"{00112233-4455-6677-8899-AABBCCDDEEFF}", expected));
    EXPECT_EQ(0, std::memcmp(guid.Target.data(), &expected, 16));
    EXPECT_EQ(Text(source, Field(F::zvtGuid), "00112233-4455", A::dlaFail).Result, zvcInvalid);
    EXPECT_EQ(Text(source, Field(F::zvtGuid), "00112233-4455", A::dlaBestFit).Target, TzvTestBytes(16, 0));
  }
}

TEST_F(StringValueMapper, ThePathFollowsTheCodePagesOfBothFields) {
  // 0x82 is e-acute in code page 850. A Char target of another code page takes the code-page path: decoded from
  // 850, encoded to the system ANSI code page (1252: 0xE9). Otherwise the byte is taken as stored.
  struct Case {
    uint16_t SourceCodePage, TargetCodePage;
    uint8_t Stored;
  };
  for (const Case& c : {Case{850, 1252, 0xE9}, Case{850, 850, 0x82}, Case{850, 0, 0x82}, Case{0, 1252, 0x82}})
    for (F source : {F::zvtShortString, F::zvtNullString})
      EXPECT_EQ(Text(source, Field(F::zvtChar, 0, 0, c.TargetCodePage), "\x82", A::dlaFail, c.SourceCodePage).Target[0],
                c.Stored)
          << c.SourceCodePage << " -> " << c.TargetCodePage;
  // WideChar decodes through the source's code page on either path.
  EXPECT_EQ(zvRead<char16_t>(Text(F::zvtShortString, Field(F::zvtWideChar), "\x82", A::dlaFail, 850).Target),
            u'\u00E9');
  // A multi-byte source into a shorter target goes through the code page: its routines say so in their names.
  const std::string longText(300, '1');
  TzvFieldDescriptor* longSource = Field(F::zvtNullString, 300, 0, 932);
  ZV_EXPECT_RAISES(Run(longSource, Field(F::zvtInt32, 0, 0, 932), zvStoredText(F::zvtNullString, longText), A::dlaFail),
                   11047u, u"TzvNullStringMapper.ToInt32ConvertCheck/MultiByteToWideChar");
  ZV_EXPECT_RAISES(Run(Field(F::zvtNullString, 300), Field(F::zvtInt32), zvStoredText(F::zvtNullString, longText),
                       A::dlaFail),
                   11047u, u"TzvNullStringMapper.ToInt32Check/MultiByteToWideChar");
  // On the direct path a Boolean reads the stored bytes: no decoding, no error.
  EXPECT_EQ(Run(Field(F::zvtNullString, 300), Field(F::zvtBoolean), zvStoredText(F::zvtNullString, longText),
                A::dlaBestFit).Target[0],
            0);
  EXPECT_EQ(Run(Field(F::zvtNullString, 300), Field(F::zvtBoolean), zvStoredText(F::zvtNullString, longText),
                A::dlaFail).Result,
            zvcInvalid);
  // A wide text whose encoded form exceeds 255 bytes.
  ZV_EXPECT_RAISES(Run(Field(F::zvtWideString, 300), Field(F::zvtByte), zvStoredText(F::zvtWideString, longText),
                       A::dlaBestFit),
                   11047u, u"TzvWideStringMapper.ToByte/WidecharToMultiByte");
  // The empty text of a multi-byte source is no integer on either path.
  EXPECT_EQ(Text(F::zvtShortString, Field(F::zvtInt32, 0, 0, 932), "", A::dlaFail, 932).Result, zvcInvalid);
  // Code pages the system does not know: the constructor raises and no converter is made.
  ZV_EXPECT_RAISES(Select(Field(F::zvtShortString, 5, 0, 9), Field(F::zvtInt32)), 11047u,
                   u"TzvShortStringMapper.Create");
  ZV_EXPECT_RAISES(Select(Field(F::zvtWideString, 5), Field(F::zvtChar, 0, 0, 9)), 11047u,
                   u"TzvWideStringMapper.Create");
  // No routine towards types without a conversion from text.
  for (F target : {F::zvtInterval, F::zvtFmtBCD, F::zvtRefNr}) {
    TzvMappingMethod method;
    std::unique_ptr<TzvBaseFieldMapper> m(
        TzvShortStringMapper::SelectMapper(Field(F::zvtShortString, 5), nullptr, Field(target, 10, 2), nullptr, nullptr, method));
    EXPECT_FALSE(method);
  }
}
