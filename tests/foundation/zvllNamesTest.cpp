/*
 * Checks the rules for file names, system table names and identifiers, mainly by running tables of
 * inputs through one function at a time. The identifier check answers 0 or the code it was handed,
 * and on failure leaves a reason in a slot of the calling thread. storedReason reads that slot
 * back, and a later test shows an exception built from the same code picking the reason up.
 * Because the slot outlives a call, the reason table clears it before each case.
 */
#include "zvllNames.h"

#include <gtest/gtest.h>

#include "zvllException.h"

namespace {

TEST(Names, VerifyFileName) {
  struct Case {
    TzvString name;
    bool valid;
  } cases[] = {{u"abc", true},  {u"", false},     {u"a.b", false},  {u"a/b", false},   {u"a\\b", false},
               {u"a:b", false}, {u"a\"b", false}, {u"a*b", false},  {u"a?b", false},   {u"a|b", false},
               {u"a<b", false}, {u"a>b", false},  {u"a b_$", true}, {u"\u012e", true}, {u"\u20ac", true}};
  for (const auto& c : cases)
    EXPECT_EQ(zvVerifyFileName(c.name), c.valid) << zvStringToUtf8(c.name);
}

TEST(Names, IsSystemTable) {
  EXPECT_TRUE(zvIsSystemTable(u"$SQL$x"));
  EXPECT_TRUE(zvIsSystemTable(u"$SQL$"));
  EXPECT_FALSE(zvIsSystemTable(u"$sql$x"));
  // The closing dollar sign belongs to the prefix, so "$SQL" alone does not match, while "$SQL$"
  // with nothing behind it does.
  EXPECT_FALSE(zvIsSystemTable(u"$SQL"));
  EXPECT_FALSE(zvIsSystemTable(u"x$SQL$"));
}

// The reason a failed check left in the thread's slot, without the Org marker in front.
TzvString storedReason(TzvResult expectedCode) {
  TzvResult code = 0;
  TzvString msg;
  GetLastConvertedException(code, msg);
  EXPECT_EQ(code, expectedCode);
  const TzvString marker = zvcOrgMessageMarker();
  EXPECT_EQ(msg.compare(0, marker.size(), marker), 0) << zvStringToUtf8(msg);
  return msg.substr(marker.size());
}

TEST(Names, CheckValidIdentReasons) {
  const TzvResult code = 10039;
  struct Case {
    TzvString name;
    bool emptyAllowed, reservedAllowed;
    TzvString reason;
  } cases[] = {
      {u"", false, true, u" Empty string is not allowed."},
      {u" a", true, true, u" Leading/trailing spaces are not allowed."},
      {u"a ", true, true, u" Leading/trailing spaces are not allowed."},
      {TzvString(129, u'a'), true, true, u" Maximum length of 128 characters has been exceeded."},
      {u"a;b", true, true, u" \";\" is not a valid character."},
      {u"a\u00e9", true, true, u" \"\u00e9\" is not a valid character."},
      {u"$X", true, false, u" Reserved Identifier not allowed."},
      // Earlier rules win: the length before the characters, the characters before the reserved check.
      {TzvString(129, u';'), true, false, u" Maximum length of 128 characters has been exceeded."},
      {u"$;", true, false, u" \";\" is not a valid character."},
  };
  for (const auto& c : cases) {
    // Clearing the slot keeps the reason of the previous case from passing for this one if the
    // check stored nothing.
    SetLastConvertedException(0, u"");
    EXPECT_EQ(zvCheckValidIdent(c.name, code, c.emptyAllowed, c.reservedAllowed), code) << zvStringToUtf8(c.name);
    EXPECT_EQ(storedReason(code), c.reason) << zvStringToUtf8(c.name);
  }
}

TEST(Names, CheckValidIdentAccepts) {
  EXPECT_EQ(zvCheckValidIdent(u"", 10039, true, false), 0);
  // 128 characters is the longest accepted name; the table of reasons has 129 refused.
  EXPECT_EQ(zvCheckValidIdent(TzvString(128, u'a'), 10039, false, false), 0);
  EXPECT_EQ(zvCheckValidIdent(u"$X", 10039, false, true), 0);
  EXPECT_EQ(zvCheckValidIdent(u"Order Items (2024) [a]-{b}~^@!#%&+._", 10039, false, false), 0);
}

TEST(Names, CheckedNameCarriesCodeTextAndReason) {
  // The stored reason reaches the next code-only exception of the same code on this thread.
  ASSERT_EQ(zvCheckValidIdent(u"a;b", 10039, false, false), 10039);
  // No text is passed here, so the sentence looked for below has to come from the slot filled by
  // the check.
  EzvBaseException e(10039);
  const TzvString text = e.ProcessedErrorString();
  EXPECT_NE(text.find(u"\";\" is not a valid character."), TzvString::npos) << zvStringToUtf8(text);
  EXPECT_EQ(text.find(zvcOrgMessageMarker()), TzvString::npos);
}

TEST(Names, MakeValidIdent) {
  struct Case {
    TzvString in, out;
  } cases[] = {
      {u" a:b ", u"_a_b_"}, {u"  a b  ", u"__a b__"}, // inner blanks are allowed
      {u"ok", u"ok"},       {u"\u00e9t\u00e9", u"_t_"}, {u"", u""}, {u"   ", u"___"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvMakeValidIdent(c.in), c.out) << zvStringToUtf8(c.in);
  EXPECT_EQ(zvMakeValidIdent(TzvString(200, u'x')).size(), 128u);
  // The cut to 128 comes before the treatment of outer blanks: 127 x's plus " y" make 129
  // characters, the cut drops the y, and the blank, now trailing, becomes an underscore.
  EXPECT_EQ(zvMakeValidIdent(TzvString(127, u'x') + u" y"), TzvString(127, u'x') + u"_");
  // A character set passed in decides what stays: the hyphen is not in "abc." and is replaced, the
  // dot is and survives.
  EXPECT_EQ(zvMakeValidIdent(u"a-b.c", zvMakeCharSet("abc.")), u"a_b.c");
}

} // namespace
