// Text moved between ShortString, NullString and WideString columns: cuts and refusals by capacity, code-page
// conversion at character boundaries, trimming into fixed-length columns, and bounded reads of damaged values.
#include "zvsdFieldMapper.h"

#include <gtest/gtest.h>

#include <string>

#include "zvllSysUtils.h"
#include "zvsdFieldMapperTestSupport.h"
#include "zvsdTestRoot.h"

using F = TzvFieldType;
using A = TzvDataLossAction;

namespace {

// The text of a string target (wide texts narrowed unit by unit: the tests use ASCII there).
std::string TargetText(F aType, const TzvTestBytes& aTarget) {
  if (aType == F::zvtShortString) return zvShortText(aTarget);
  if (aType == F::zvtNullString) return zvNullText(aTarget);
  std::string s;
  for (char16_t c : zvWideText(aTarget)) s.push_back(static_cast<char>(c));
  return s;
}

constexpr F kStringTypes[] = {F::zvtShortString, F::zvtNullString, F::zvtWideString};

} // namespace

class StringMapper : public TzvFieldMapperTest {};

TEST_F(StringMapper, EveryPairCutsUnderBestFitAndRefusesUnderChecking) {
  // Source fields of 20 characters, targets of 10, no code pages: every pair, both actions.
  for (F source : kStringTypes)
    for (F target : kStringTypes) {
      SCOPED_TRACE(std::to_string(static_cast<int>(source)) + " -> " + std::to_string(static_cast<int>(target)));
      TzvFieldDescriptor* s = Field(source, 20);
      TzvFieldDescriptor* t = Field(target, 10);
      const TzvTestBytes fifteen = zvStoredText(source, "abcdefghijklmno");
      EXPECT_EQ(TargetText(target, BestFit(s, t, fifteen).Target), "abcdefghij");
      const TzvTestRun refused = Check(s, t, fifteen);
      EXPECT_EQ(refused.Result, zvcInvalid);
      const bool throughUtf16 = (source == F::zvtWideString) != (target == F::zvtWideString);
      if (throughUtf16) // a conversion leaves the empty text
        EXPECT_EQ(TargetText(target, refused.Target), "");
      else
        EXPECT_EQ(refused.Target, TzvTestBytes(refused.Target.size(), zvcUntouched));
      for (A action : {A::dlaFail, A::dlaBestFit}) {
        const TzvTestRun exact = Run(s, t, zvStoredText(source, "abcdefghij"), action);
        EXPECT_EQ(exact.Result, 0u);
        EXPECT_EQ(TargetText(target, exact.Target), "abcdefghij");
        const TzvTestRun empty = Run(s, t, zvStoredText(source, ""), action);
        EXPECT_EQ(empty.Result, 0u);
        EXPECT_EQ(TargetText(target, empty.Target), "");
        // A target at least as long takes every value.
        const TzvTestRun wider = Run(s, Field(target, 20), zvStoredText(source, std::string(20, 'z')), action);
        EXPECT_EQ(wider.Result, 0u);
        EXPECT_EQ(TargetText(target, wider.Target), std::string(20, 'z'));
      }
    }
}

TEST_F(StringMapper, TrailingSpacesGoOnlyFromAVariableIntoAFixedColumn) {
  struct Case {
    int32_t SourceDecPl, TargetDecPl;
    const char* Value;
    const char* Stored;
  };
  const Case cases[] = {
      {0, 1, "AB  ", "AB"}, {0, 1, "   ", ""}, {1, 1, "AB  ", "AB  "}, {1, 0, "AB  ", "AB  "}, {0, 0, "AB  ", "AB  "},
  };
  for (F source : kStringTypes)
    for (F target : kStringTypes)
      for (const Case& c : cases)
        for (A action : {A::dlaFail, A::dlaBestFit})
          for (uint16_t codePage : {uint16_t(0), uint16_t(1252)}) { // a copy, and (8-bit) a code-page conversion
            SCOPED_TRACE(std::to_string(static_cast<int>(source)) + " -> " + std::to_string(static_cast<int>(target)) +
                         " decpl " + std::to_string(c.SourceDecPl) + "/" + std::to_string(c.TargetDecPl) + " '" +
                         c.Value + "' cp " + std::to_string(codePage));
            const TzvTestRun r = Run(Field(source, 8, c.SourceDecPl, codePage),
                                     Field(target, 8, c.TargetDecPl, codePage == 0 ? 0 : 850),
                                     zvStoredText(source, c.Value), action);
            EXPECT_EQ(r.Result, 0u);
            EXPECT_EQ(TargetText(target, r.Target), c.Stored);
          }
  // Under checking a value that fits only without its spaces is taken.
  for (F source : kStringTypes)
    for (F target : kStringTypes) {
      const TzvTestRun r = Check(Field(source, 8), Field(target, 2, 1), zvStoredText(source, "AB      "));
      EXPECT_EQ(r.Result, 0u);
      EXPECT_EQ(TargetText(target, r.Target), "AB");
    }
}

TEST_F(StringMapper, CodePageConversionNeverSplitsACharacter) {
  // 1252 into 1251: e-acute has no form in 1251 and becomes '?' without any refusal.
  for (A action : {A::dlaFail, A::dlaBestFit}) {
    const TzvTestRun r = Run(Field(F::zvtShortString, 5, 0, 1252), Field(F::zvtNullString, 5, 0, 1251),
                             zvStoredText(F::zvtShortString, "caf\xE9"), action);
    EXPECT_EQ(r.Result, 0u);
    EXPECT_EQ(zvNullText(r.Target), "caf?");
  }
  // The converter counts what it replaced, for the caller to report; a value without such characters adds nothing.
  {
    TzvTestSelection s = Select(Field(F::zvtNullString, 5, 0, 1252), Field(F::zvtShortString, 5, 0, 1251));
    const auto* mapper = dynamic_cast<const TzvStringToStringMapper*>(s.Instance.get());
    ASSERT_NE(mapper, nullptr);
    TzvTestBytes out(6);
    for (const char* text : {"\xE9t\xE9", "abc", "\xE0"}) s.Method(text, out.data());
    EXPECT_EQ(mapper->ReplacedCharacters(), 3u);
  }
  // Shift-JIS on both sides, shorter target: the conversion runs and cuts between double-byte characters.
  const std::string kana = "a\x82\xA0\x82\xA2"; // 'a' and two double-byte hiragana: 5 bytes
  for (F source : {F::zvtShortString, F::zvtNullString})
    for (F target : {F::zvtShortString, F::zvtNullString}) {
      TzvFieldDescriptor* s = Field(source, 10, 0, 932);
      EXPECT_EQ(TargetText(target, BestFit(s, Field(target, 4, 0, 932), zvStoredText(source, kana)).Target),
                "a\x82\xA0");
      EXPECT_EQ(TargetText(target, BestFit(s, Field(target, 2, 0, 932), zvStoredText(source, kana)).Target), "a");
      // Not even the first character fits: the empty text.
      EXPECT_EQ(TargetText(target, BestFit(s, Field(target, 1, 0, 932), zvStoredText(source, "\x82\xA0")).Target), "");
      const TzvTestRun refused = Check(s, Field(target, 4, 0, 932), zvStoredText(source, kana));
      EXPECT_EQ(refused.Result, zvcInvalid);
      EXPECT_EQ(TargetText(target, refused.Target), "");
      EXPECT_EQ(TargetText(target, Check(s, Field(target, 5, 0, 932), zvStoredText(source, kana)).Target), kana);
    }
  // Wide into Shift-JIS: one byte too long is refused with the empty text, and best fit cuts before the character.
  const TzvTestBytes wide = zvStoredWide(u"a\u3042\u3044");
  const TzvTestRun refused = Check(Field(F::zvtWideString, 10), Field(F::zvtShortString, 4, 0, 932), wide);
  EXPECT_EQ(refused.Result, zvcInvalid);
  EXPECT_EQ(refused.Target[0], 0);
  EXPECT_EQ(zvShortText(BestFit(Field(F::zvtWideString, 10), Field(F::zvtShortString, 4, 0, 932), wide).Target),
            "a\x82\xA0");
  // Shift-JIS into wide: best fit keeps the first fdUnits units.
  EXPECT_EQ(zvWideText(BestFit(Field(F::zvtNullString, 10, 0, 932), Field(F::zvtWideString, 2),
                               zvStoredText(F::zvtNullString, kana)).Target),
            u"a\u3042");
}

TEST_F(StringMapper, ASurrogatePairIsKeptWholeWhenCut) {
  // U+1F600 is four bytes in UTF-8; three bytes of room keep only 'a'.
  const TzvTestBytes wide = zvStoredWide(u"a\U0001F600");
  EXPECT_EQ(zvNullText(BestFit(Field(F::zvtWideString, 10), Field(F::zvtNullString, 4, 0, 65001), wide).Target), "a");
  EXPECT_EQ(zvNullText(BestFit(Field(F::zvtWideString, 10), Field(F::zvtNullString, 5, 0, 65001), wide).Target),
            "a\xF0\x9F\x98\x80");
}

TEST_F(StringMapper, DamagedSourceValuesAreReadWithinTheirField) {
  // A length byte beyond the field and a missing terminator: at most the field's characters are read.
  TzvTestBytes shortValue = {200, 'a', 'b', 'c', 'd'};
  const TzvTestRun cut = BestFit(Field(F::zvtShortString, 4), Field(F::zvtShortString, 10), shortValue);
  EXPECT_EQ(zvShortText(cut.Target), "abcd");
  const TzvTestRun plain = Check(Field(F::zvtShortString, 4), Field(F::zvtNullString, 10), shortValue);
  EXPECT_EQ(zvNullText(plain.Target), "abcd");
  const TzvTestBytes noTerminator = {'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(zvNullText(Check(Field(F::zvtNullString, 4), Field(F::zvtNullString, 10), noTerminator).Target), "abcd");
  const TzvTestBytes wideNoTerminator = {'a', 0, 'b', 0, 'c', 0, 'd', 0};
  EXPECT_EQ(zvWideText(Check(Field(F::zvtWideString, 3), Field(F::zvtWideString, 10), wideNoTerminator).Target),
            u"abc");
  EXPECT_EQ(zvShortText(Check(Field(F::zvtWideString, 3), Field(F::zvtShortString, 10), wideNoTerminator).Target),
            "abc");
}

TEST_F(StringMapper, UnknownCodePagesRaiseTheOperatingSystemError) {
  // The 8-bit pairs ask at construction: no converter is made.
  TzvMappingMethod method;
  ZV_EXPECT_RAISES(TzvShortStringToShortStringMapper(Field(F::zvtShortString, 5), Field(F::zvtShortString, 5, 0, 9),
                                                     nullptr, method),
                   11047u, u"TzvShortStringToShortStringMapper.Create");
  ZV_EXPECT_RAISES(Select(Field(F::zvtNullString, 5, 0, 1252), Field(F::zvtShortString, 5, 0, 9)), 11047u,
                   u"TzvNullStringToShortStringMapper.Create");
  // The wide pairs raise at the first conversion, naming class, routine and call.
  struct Case {
    F Source, Target;
    uint16_t SourceCodePage, TargetCodePage;
    A Action;
    const char16_t* Text;
  };
  const Case cases[] = {
      {F::zvtNullString, F::zvtWideString, 9, 0, A::dlaFail,
       u"TzvAnsiStringToWideStringMapper.FromNullStringConvertCheck/MultiByteToWideChar"},
      {F::zvtShortString, F::zvtWideString, 9, 0, A::dlaBestFit,
       u"TzvAnsiStringToWideStringMapper.FromShortStringConvert/MultiByteToWideChar"},
      {F::zvtWideString, F::zvtShortString, 0, 9, A::dlaFail,
       u"TzvWideStringToAnsiStringMapper.ToShortStringConvertCheck/WideCharToMultiByte"},
      {F::zvtWideString, F::zvtNullString, 0, 9, A::dlaBestFit,
       u"TzvWideStringToAnsiStringMapper.ToNullStringConvert/WideCharToMultiByte"},
  };
  for (const Case& c : cases) {
    TzvFieldDescriptor* target = Field(c.Target, 5, 0, c.TargetCodePage);
    TzvTestSelection s = Select(Field(c.Source, 5, 0, c.SourceCodePage), target, c.Action);
    ASSERT_TRUE(s.Method);
    const TzvTestBytes value = zvStoredText(c.Source, "ab");
    TzvTestBytes out(static_cast<size_t>(target->Length()), zvcUntouched);
    ZV_EXPECT_RAISES(s.Method(value.data(), out.data()), 11047u, c.Text);
  }
}

TEST_F(StringMapper, LargeObjectTextIntoWideIsReadNullTerminated) {
  TzvMappingMethod method;
  for (F source : {F::zvtBlob, F::zvtBlobMemo}) {
    TzvAnsiStringToWideStringMapper mapper(Field(source), Field(F::zvtWideString, 10), nullptr, method);
    ASSERT_TRUE(method);
    const std::string text = "memo text";
    TzvTestBytes out(22, zvcUntouched);
    EXPECT_EQ(method(text.c_str(), out.data()), 0u);
    EXPECT_EQ(zvWideText(out), u"memo text");
  }
  // Beyond the work buffer the decoder fails and the routine raises.
  TzvAnsiStringToWideStringMapper mapper(Field(F::zvtBlobMemo), Field(F::zvtWideString, 10),
                                         nullptr, method);
  const std::string huge(70000, 'x');
  TzvTestBytes out(22, zvcUntouched);
  TzvMappingMethod bestFit;
  TzvFieldMapperDescriptor desc(u"", u"", A::dlaBestFit);
  TzvAnsiStringToWideStringMapper fitting(Field(F::zvtBlobMemo), Field(F::zvtWideString, 10), &desc, bestFit);
  ZV_EXPECT_RAISES(bestFit(huge.c_str(), out.data()), 11047u,
                   u"TzvAnsiStringToWideStringMapper.FromNullStringConvert/MultiByteToWideChar");
  // Checking refuses it: no wide column holds that many units.
  EXPECT_EQ(method(huge.c_str(), out.data()), zvcInvalid);
  EXPECT_EQ(zvWideText(out), u"");
  // Other non-string sources get no routine.
  TzvAnsiStringToWideStringMapper none(Field(F::zvtInt32), Field(F::zvtWideString, 10), nullptr, method);
  EXPECT_FALSE(method);
}
