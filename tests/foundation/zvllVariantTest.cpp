/*
 * Checks the variant type: type codes, copy and move, in-place setters, strict equality,
 * conversion to text and to Boolean, and the pluggable routines for binary-coded decimals.
 * KindCases supplies one value per kind to both the copy test and the setter test, so an entry
 * added there is also run against every setter. Equality is what these tests judge results by, and
 * it has its own table of cases. Two pieces of shared state matter: the default format settings,
 * which shape the texts, and the registered decimal routines, which their test saves and puts
 * back.
 */
#include "zvllVariant.h"
#include "zvllFormatSettingsGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <limits>

namespace {

struct KindCase {
  const char* name;
  TzvVariant value;
  // Filled with plain numbers instead of the named constants, so a changed constant makes the test
  // fail.
  TzvVarType code;
};

// The values are chosen to show truncation: 70000 does not fit in 16 bits, 4000000000 not in a
// signed 32-bit integer, 1 << 40 not in 32 bits. Currency takes ten-thousandths, so 15000 is 1.5.
// The text with an embedded zero passes its length, since otherwise it would end at the zero. A
// NaN must not be added, because it would not equal its own copy.
std::vector<KindCase> KindCases() {
  return {
      {"Empty", TzvVariant(), 0},
      {"Null", TzvVariant::Null(), 1},
      {"Int16", TzvVariant(int16_t(-2)), 2},
      {"Int32", TzvVariant(int32_t(70000)), 3},
      {"Single", TzvVariant(1.5f), 4},
      {"Double", TzvVariant(2.25), 5},
      {"Currency", TzvVariant::Currency(15000), 6},
      {"Date", TzvVariant::Date(45000.5), 7},
      {"OleStr", TzvVariant(TzvString(u"a\0b", 3)), 8},
      {"Boolean", TzvVariant(true), 11},
      {"Int8", TzvVariant(int8_t(-7)), 16},
      {"Byte", TzvVariant(uint8_t(200)), 17},
      {"UInt16", TzvVariant(uint16_t(60000)), 18},
      {"UInt32", TzvVariant(uint32_t(4000000000u)), 19},
      {"Int64", TzvVariant(int64_t(1) << 40), 20},
      {"AnsiString", TzvVariant::AnsiString("abc"), 256},
      {"ByteArray", TzvVariant(TzvBytes{1, 2, 3}), 0x2011},
      {"FmtBcd", TzvVariant::FmtBcd(TzvBytes{4, 2, 0x12, 0x34}), 0x010F},
  };
}

TEST(VariantKinds, EachKindKeepsItsCodeThroughCopyAndMove) {
  for (const auto& c : KindCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.VarType(), c.code);

    TzvVariant copy(c.value);
    EXPECT_EQ(copy.VarType(), c.code);
    EXPECT_EQ(copy, c.value);

    // Starts as another kind, so the assignment has to replace the type code as well as the
    // payload.
    TzvVariant assigned = TzvVariant(int32_t(1));
    assigned = c.value;
    EXPECT_EQ(assigned, c.value);

    TzvVariant moved(std::move(copy));
    EXPECT_EQ(moved.VarType(), c.code);
    EXPECT_EQ(moved, c.value);
    EXPECT_TRUE(copy.IsEmpty()); // NOLINT(bugprone-use-after-move): a moved-from variant is Empty

    TzvVariant moveAssigned;
    moveAssigned = std::move(moved);
    EXPECT_EQ(moveAssigned, c.value);
    EXPECT_TRUE(moved.IsEmpty()); // NOLINT(bugprone-use-after-move)
  }
}

TEST(VariantKinds, PayloadsSurviveAndAccessorsRefuseOtherKinds) {
  // Read back as a signed 32-bit number, this would be -294967296.
  EXPECT_EQ(TzvVariant(uint32_t(4000000000u)).AsInt64(), 4000000000LL);
  EXPECT_EQ(TzvVariant(int8_t(-7)).AsInt64(), -7);
  EXPECT_EQ(TzvVariant::Currency(-15000).AsCurrencyRaw(), -15000);
  // 1.5 is exact in both single and double precision, so exact comparison is fine here.
  EXPECT_EQ(TzvVariant(1.5f).AsDouble(), 1.5);
  EXPECT_EQ(TzvVariant(TzvString(u"a\0b", 3)).AsOleStr().size(), 3u);
  EXPECT_EQ(TzvVariant::FmtBcd(TzvBytes{4, 2}).AsBytes(), (TzvBytes{4, 2}));
  EXPECT_TRUE(TzvVariant(true).AsBoolean());

  // No coercion between kinds.
  EXPECT_THROW(TzvVariant(true).AsInt64(), EConvertError);
  // A currency is built from a scaled integer, but AsInt64 refuses it, so a caller cannot take
  // 15000 for fifteen thousand; AsCurrencyRaw gives the scaled number.
  EXPECT_THROW(TzvVariant::Currency(1).AsInt64(), EConvertError);
  EXPECT_THROW(TzvVariant(int32_t(1)).AsDouble(), EConvertError);
  EXPECT_THROW(TzvVariant::AnsiString("a").AsOleStr(), EConvertError);
  EXPECT_THROW(TzvVariant(u"a").AsAnsiString(), EConvertError);
  EXPECT_THROW(TzvVariant().AsBytes(), EConvertError);
}

// The in-place setters over every kind a variant may hold before: the value equals the constructed one of the kind
// named, whatever payload it replaces (text and byte payloads freed, numbers of another type overwritten), and a
// second set of the same kind (the in-place case) leaves only the new value.
TEST(VariantKinds, SettersReplaceEveryKindInPlace) {
  // set changes an existing variant and expected constructs the same value from scratch. aRound
  // varies the value, so a second set that did nothing would be noticed. The lambdas capture
  // nothing, which lets them convert to these function pointers.
  struct SetterCase {
    const char* name;
    void (*set)(TzvVariant&, int aRound);
    TzvVariant (*expected)(int aRound);
  };
  // SetOleStr returns a reference to the text and the value is assigned through it. Its second
  // text is longer than the first, so a reused string has to grow.
  const SetterCase setters[] = {
      {"Integer", [](TzvVariant& v, int r) { v.SetInteger(-70000 - r); },
       [](int r) { return TzvVariant(int32_t(-70000 - r)); }},
      {"Int64", [](TzvVariant& v, int r) { v.SetInt64((int64_t(1) << 40) + r); },
       [](int r) { return TzvVariant((int64_t(1) << 40) + r); }},
      {"Boolean", [](TzvVariant& v, int r) { v.SetBoolean(r == 0); }, [](int r) { return TzvVariant(r == 0); }},
      {"Currency", [](TzvVariant& v, int r) { v.SetCurrencyRaw(15000 + r); },
       [](int r) { return TzvVariant::Currency(15000 + r); }},
      {"Double", [](TzvVariant& v, int r) { v.SetDouble(2.25 + r); }, [](int r) { return TzvVariant(2.25 + r); }},
      {"Date", [](TzvVariant& v, int r) { v.SetDate(45000.5 + r); },
       [](int r) { return TzvVariant::Date(45000.5 + r); }},
      {"Null", [](TzvVariant& v, int) { v.SetNull(); }, [](int) { return TzvVariant::Null(); }},
      {"OleStr", [](TzvVariant& v, int r) { v.SetOleStr() = r == 0 ? u"first" : u"second, longer than the first"; },
       [](int r) { return TzvVariant(TzvString(r == 0 ? u"first" : u"second, longer than the first")); }},
  };
  for (const auto& before : KindCases()) {
    for (const auto& setter : setters) {
      SCOPED_TRACE(std::string(before.name) + " -> " + setter.name);
      // A fresh copy for each setter, so no setter sees what the one before it left behind.
      TzvVariant v = before.value;
      // Round 0 replaces the kind from the table; round 1 finds the setter's own kind already in
      // place.
      for (int round = 0; round < 2; ++round) {
        setter.set(v, round);
        EXPECT_EQ(v, setter.expected(round)) << "round " << round;
        EXPECT_EQ(v.VarType(), setter.expected(round).VarType());
      }
      // Still an ordinary value: copied and replaced again by the kind it held before.
      TzvVariant copy(v);
      EXPECT_EQ(copy, v);
      v = before.value;
      EXPECT_EQ(v, before.value);
    }
  }
  // Integer and Int64 share their payload but keep their own codes.
  TzvVariant v(int32_t(5));
  // The number stays 5, so only the type code can tell the two variants apart.
  v.SetInt64(5);
  EXPECT_EQ(v.VarType(), zvVarInt64);
  EXPECT_NE(v, TzvVariant(int32_t(5)));
  v.SetInteger(5);
  EXPECT_EQ(v, TzvVariant(int32_t(5)));
  // Double and Date likewise.
  v.SetDate(1.5);
  EXPECT_EQ(v.VarType(), zvVarDate);
  v.SetDouble(1.5);
  EXPECT_EQ(v, TzvVariant(1.5));
}

// Kind and value must both match: currency with raw value 10000 is not the Int64 10000. Within a
// kind the floating-point rules apply, so NaN differs from itself and 0.0 equals -0.0.
TEST(VariantEquality, IsStrict) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    TzvVariant a, b;
    bool equal;
  } cases[] = {
      {"same Int32", TzvVariant(int32_t(5)), TzvVariant(int32_t(5)), true},
      {"Int32 vs Int64", TzvVariant(int32_t(5)), TzvVariant(int64_t(5)), false},
      {"Int16 vs UInt16", TzvVariant(int16_t(5)), TzvVariant(uint16_t(5)), false},
      {"Double vs Single", TzvVariant(1.5), TzvVariant(1.5f), false},
      {"Double vs Date", TzvVariant(1.5), TzvVariant::Date(1.5), false},
      {"Currency vs Int64", TzvVariant::Currency(10000), TzvVariant(int64_t(10000)), false},
      {"NaN", TzvVariant(nan), TzvVariant(nan), false},
      {"zero signs", TzvVariant(0.0), TzvVariant(-0.0), true},
      {"OleStr vs AnsiString", TzvVariant(u"a"), TzvVariant::AnsiString("a"), false},
      {"embedded U+0000", TzvVariant(TzvString(u"a\0b", 3)), TzvVariant(TzvString(u"a\0c", 3)), false},
      {"case differs", TzvVariant(u"a"), TzvVariant(u"A"), false},
      {"Empty vs Null", TzvVariant(), TzvVariant::Null(), false},
      {"Null vs Null", TzvVariant::Null(), TzvVariant::Null(), true},
      {"Boolean vs Int16 -1", TzvVariant(true), TzvVariant(int16_t(-1)), false},
      {"bytes", TzvVariant(TzvBytes{1, 2}), TzvVariant(TzvBytes{1, 2}), true},
      {"bytes vs FmtBcd", TzvVariant(TzvBytes{1, 2}), TzvVariant::FmtBcd(TzvBytes{1, 2}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Checked separately from ==, so the two operators cannot drift apart; for NaN this one must
    // be true.
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(VariantText, EachKindHasItsText) {
  // The expected texts have a point as decimal separator, so the default settings must stay fixed
  // for the whole loop. The guard acts through its lifetime and needs a name; an unnamed one would
  // end at once.
  const TzvDefaultFormatSettingsGuard invariant;
  // The Single case needs formatting in single precision: widened to double, 0.1f is about
  // 0.100000001. Currency divides by 10000, so -12345 gives -1.2345. Byte 0x80 is the euro sign in
  // Windows-1252.
  struct Case {
    const char* name;
    TzvVariant v;
    TzvString text;
  } cases[] = {
      {"Empty", TzvVariant(), u""},
      {"Int64 min", TzvVariant(std::numeric_limits<int64_t>::min()), u"-9223372036854775808"},
      {"UInt32 max", TzvVariant(uint32_t(0xFFFFFFFFu)), u"4294967295"},
      {"Int8", TzvVariant(int8_t(-128)), u"-128"},
      {"Double", TzvVariant(0.1), u"0.1"},
      {"Double large", TzvVariant(1e20), u"1E20"},
      {"Single", TzvVariant(0.1f), u"0.1"},
      {"Currency", TzvVariant::Currency(15000), u"1.5"},
      {"Currency four decimals", TzvVariant::Currency(-12345), u"-1.2345"},
      {"Boolean true", TzvVariant(true), u"True"},
      {"Boolean false", TzvVariant(false), u"False"},
      {"OleStr", TzvVariant(u"it's"), u"it's"},
      {"AnsiString 1252", TzvVariant::AnsiString("\x80\xE9"), u"\u20AC\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.ToString(), c.text);
  }
}

TEST(VariantText, DatesShowTheTimeOnlyWhenNotMidnight) {
  // The expected texts come from the date and time functions themselves, so this test needs no
  // fixed format settings.
  const TzvDateTime day = zvEncodeDate(2024, 2, 29);
  EXPECT_EQ(TzvVariant::Date(day).ToString(), zvDateToStr(day));
  // The fraction is the part of the day, so 0.5 is noon.
  const TzvDateTime noon = day + 0.5;
  EXPECT_EQ(TzvVariant::Date(noon).ToString(), zvDateToStr(day) + u" " + zvTimeToStr(noon));
}

TEST(VariantText, KindsWithoutTextRaise) {
  // Null raises, whereas Empty has the empty text.
  EXPECT_THROW(TzvVariant::Null().ToString(), EConvertError);
  EXPECT_THROW(TzvVariant(TzvBytes{1}).ToString(), EConvertError);
}

TzvString FakeBcdText(const TzvBytes& r) {
  return u"bcd:" + zvIntToDecStr(static_cast<int>(r.size()));
}
// No real negation: the added byte shows that the result came from this routine and that the input
// bytes reached it.
TzvBytes FakeBcdNegate(const TzvBytes& r) {
  TzvBytes out = r;
  out.push_back(0xFF);
  return out;
}

TEST(VariantFmtBcd, RoutinesRaiseUntilRegistered) {
  // The registration is global, so the previous routines are put back at the end. The checks in
  // between must stay EXPECT; a failing ASSERT would leave the test before that and hand the fakes
  // to later tests.
  const TzvVariantBcdRoutines saved = zvGetVariantBcdRoutines();
  zvSetVariantBcdRoutines({});
  const TzvVariant v = TzvVariant::FmtBcd(TzvBytes{1, 2, 3});
  EXPECT_THROW(v.ToString(), EConvertError);
  EXPECT_THROW(zvVarBcdNegate(v), EConvertError);

  zvSetVariantBcdRoutines({&FakeBcdText, &FakeBcdNegate});
  // v was made before the routines were registered, so they are looked up when needed and not
  // stored in the value.
  EXPECT_EQ(v.ToString(), u"bcd:3");
  const TzvVariant n = zvVarBcdNegate(v);
  EXPECT_EQ(n.VarType(), zvVarFmtBcd);
  EXPECT_EQ(n.AsBytes(), (TzvBytes{1, 2, 3, 0xFF}));
  // Another kind is refused even with routines registered, before they could receive a payload
  // that is not theirs.
  EXPECT_THROW(zvVarBcdNegate(TzvVariant(int32_t(1))), EConvertError);
  zvSetVariantBcdRoutines(saved);
}

} // namespace

// The one Boolean conversion of settings, properties and exception data.
TEST(VariantBoolean, ConvertsBooleansNumbersAndTheirTexts) {
  // Any number other than zero is true, also 0.5, which cut to an integer would be 0. Texts match
  // true and false without regard to case or hold a number; surrounding blanks are not trimmed.
  // Empty and Null do not convert, so they differ from false.
  struct {
    const char* What;
    TzvVariant Value;
    bool Converts;
    bool Result;
  } cases[] = {
      {"Boolean", TzvVariant(true), true, true},
      {"zero", TzvVariant(int32_t(0)), true, false},
      {"Int64", TzvVariant(int64_t(1) << 40), true, true},
      {"Double", TzvVariant(0.5), true, true},
      {"Currency", TzvVariant::Currency(0), true, false},
      {"text TRUE", TzvVariant(u"TRUE"), true, true},
      {"text false", TzvVariant(u"false"), true, false},
      {"8-bit text", TzvVariant::AnsiString("True"), true, true},
      {"text -1", TzvVariant(u"-1"), true, true},
      {"text 0", TzvVariant(u"0"), true, false},
      {"text yes", TzvVariant(u"yes"), false, false},
      {"text with a blank", TzvVariant(u"true "), false, false},
      {"Empty", TzvVariant(), false, false},
      {"Null", TzvVariant::Null(), false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that reports success without storing
    // a result fails.
    bool result = !c.Result;
    EXPECT_EQ(zvTryVariantToBoolean(c.Value, result), c.Converts) << c.What;
    // After a refused conversion the content of result is left open, so callers should not rely on
    // it.
    if (c.Converts) {
      EXPECT_EQ(result, c.Result) << c.What;
    }
  }
}
