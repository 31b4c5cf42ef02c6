/*
 * Checks how switches are looked up among the command line parameters, with or without a value
 * after a colon. Each case replaces the shared parameter list through zvSetCmdLineParams and then
 * compares the result and the value handed back. Names match without regard to case and need a
 * leading "/" or "-".
 */
#include "zvllCommandLine.h"

#include <gtest/gtest.h>

namespace {

class CommandLine : public ::testing::Test {
protected:
  // The list outlives a test, so it is emptied here for the next one.
  void TearDown() override { zvSetCmdLineParams({}); }
};

TEST_F(CommandLine, FindParamTakesValueAfterColon) {
  struct Case {
    TzvStringArray params;
    bool found;
    TzvString value;
  } cases[] = {
      {{u"/config:C:\\x"}, true, u"C:\\x"},
      {{u"-CONFIG:/srv/zv"}, true, u"/srv/zv"},
      {{u"/CONFIG:"}, false, u""},
      {{u"-CONFIGX:y"}, false, u""},
      {{u"/CONFIG"}, false, u""},
      {{u"CONFIG:a"}, false, u""},
      {{}, false, u""},
      // The first parameter that names the switch ends the search, even without a usable value.
      {{u"/CONFIG:", u"/CONFIG:b"}, false, u""},
      {{u"/other", u"/CONFIG:b", u"/CONFIG:c"}, true, u"b"},
  };
  for (const auto& c : cases) {
    zvSetCmdLineParams(c.params);
    // Shows that a failed search clears the value: "/CONFIG:" must give false and an empty string,
    // not "stale".
    TzvString value = u"stale";
    EXPECT_EQ(zvFindCmdLineParam(u"CONFIG", value), c.found) << zvStringToUtf8(c.params.empty() ? u"" : c.params[0]);
    EXPECT_EQ(value, c.value);
  }
}

// Here a bare switch or an empty value counts as found: "-SERVICENAME:" gives true and "".
TEST_F(CommandLine, FindParamOptional) {
  struct Case {
    TzvStringArray params;
    bool found;
    TzvString value;
  } cases[] = {
      {{u"/SERVICENAME"}, true, u""},
      {{u"/servicename:Zv2"}, true, u"Zv2"},
      {{u"-SERVICENAME:"}, true, u""},
      {{u"/SERVICENAMEX"}, false, u""},
      {{u"/SERVICENAMEX", u"/SERVICENAME:a"}, false, u""},
      {{u"/x"}, false, u""},
  };
  for (const auto& c : cases) {
    zvSetCmdLineParams(c.params);
    TzvString value;
    EXPECT_EQ(zvFindCmdLineParamOptional(u"SERVICENAME", value), c.found) << zvStringToUtf8(c.params[0]);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(CommandLine, FindSwitchNeedsExactName) {
  zvSetCmdLineParams({u"/install", u"-Debug:1", u"x"});
  EXPECT_TRUE(zvFindCmdLineSwitch(u"INSTALL"));
  EXPECT_FALSE(zvFindCmdLineSwitch(u"DEBUG")); // a ":" value does not count
  EXPECT_FALSE(zvFindCmdLineSwitch(u"INST"));
  EXPECT_FALSE(zvFindCmdLineSwitch(u"X"));
}

} // namespace
