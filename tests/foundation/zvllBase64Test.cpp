/*
 * Checks Base64 encoding and decoding with fixed pairs, all byte values, illegal lengths and
 * malformed text. Decoding insists on a non-empty length divisible by four but accepts foreign
 * characters and surplus fill.
 */
#include <gtest/gtest.h>

#include "zvllBase64.h"

TEST(Base64, EncodesStandardAndTheEmptyInputAsAFill) {
  const struct {
    TzvAnsiString plain, encoded;
  } cases[] = {
      {"", "A==="},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrTobase64(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(Base64ToStr(c.encoded), c.plain) << c.encoded;
  }
  // 256 bytes are 85 groups of three and one byte over, so this round trip also covers a filled
  // last group.
  TzvAnsiString all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64ToStr(StrTobase64(all)), all);
}

TEST(Base64, DecodingRefusesBadLengths) {
  for (const char* text : {"", "Z", "Zg", "Zg=", "Zm9vY", "Zm9vYg", "Zm9vYmF"}) {
    try {
      Base64ToStr(text);
      ADD_FAILURE() << "no exception for \"" << text << "\"";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Base64ToStr: illegal input length!") << text;
      EXPECT_EQ(TzvString(e.ClassName()), u"Exception");
    }
  }
}

TEST(Base64, DecodingIsLenientAboutCharactersAndFill) {
  // 0x66 round-trips through a text ending in "==".
  EXPECT_EQ(StrTobase64("\x66"), "Zg==");
  EXPECT_EQ(Base64ToStr("Zg=="), "\x66");
  // More fill characters than bytes leave nothing.
  EXPECT_EQ(Base64ToStr("===="), "");
  // Every trailing '=' counts, not only two.
  EXPECT_EQ(Base64ToStr("Zm9v===="), "fo");
  EXPECT_EQ(Base64ToStr("Zm9vZ==="), "foo");
  // A character outside the alphabet counts as 61 ('9').
  EXPECT_EQ(Base64ToStr("Zm9*"), Base64ToStr("Zm99"));
  EXPECT_EQ(Char2IDx('*'), 61);
  EXPECT_EQ(Char2IDx('='), 61);
  EXPECT_EQ(Char2IDx('A'), 0);
  EXPECT_EQ(Char2IDx('/'), 63);
  // Where char is signed this value is negative, yet it must still give 61.
  EXPECT_EQ(Char2IDx('\x80'), 61);
}
