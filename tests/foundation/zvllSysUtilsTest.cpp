#include <gtest/gtest.h>

#include "zvllSysUtils.h"

TEST(SysUtils, ExceptionKeepsClassNameAndMessage) {
  try {
    throw EListError(u"List index out of bounds (5)");
  } catch (const Exception& e) {
    EXPECT_EQ(TzvString(e.ClassName()), u"EListError");
    EXPECT_EQ(e.Message(), u"List index out of bounds (5)");
    EXPECT_STREQ(e.what(), "List index out of bounds (5)");
  }
}

TEST(SysUtils, Utf8RoundTrip) {
  const TzvString s = u"a\u00e9\u65e5\U0001F600";
  EXPECT_EQ(zvUtf8ToString(zvStringToUtf8(s)), s);
  EXPECT_EQ(zvStringToUtf8(u"\u00e9"), "\xC3\xA9");
  EXPECT_EQ(zvUtf8ToString("\xFF"), TzvString(u"\uFFFD"));
}
