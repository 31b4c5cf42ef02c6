/*
 * Drives the INI-backed settings store from both ends: a test either writes raw file text and
 * reads values through a section object, or sets values through the section and checks the INI
 * content in memory or on disk. A store takes in its file when it is constructed and the tests
 * call Save before they look at the file, so that order matters in the round trips. Refused values
 * are looked for in the store's error list, while a file that cannot be decoded makes the
 * constructor throw. The last test works on setting descriptions and their list alone, without a
 * file.
 */
#include "zvllSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Owns one scratch directory per test. The helpers resolve bare file names against it, so tests
// never meet in the same file.
class TzvSettingsFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests apart, for
    // example zvSettings_4711_MalformedOrAbsentFiles.
    fDir = fs::temp_directory_path() /
           ("zvSettings_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run skips TearDown, and a process id can come round again; without this removal old
    // files would leak into the new test.
    fs::remove_all(fDir);
    fs::create_directories(fDir);
  }
  void TearDown() override {
    // The codec is set through a free function and outlives the store of the test that installed
    // it. Resetting it here also covers a test that stopped early at an ASSERT.
    zvSetPasswordSettingCodec({});
    fs::remove_all(fDir);
  }

  TzvString Path(const char* aName) const { return zvUtf8ToString((fDir / aName).string()); }
  // Binary mode keeps line ends and the byte-order mark as given. The temporary stream closes at
  // the end of the statement, so the file is complete before a store opens it.
  void WriteFile(const char* aName, const std::string& aBytes) const {
    std::ofstream(fDir / aName, std::ios::binary) << aBytes;
  }
  // Gives the bytes unchanged, line ends included, and an empty string when the file cannot be
  // opened.
  std::string ReadFile(const char* aName) const {
    std::ifstream in(fDir / aName, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path fDir;
};

using TConfig = std::unique_ptr<TzvBaseComponentConfiguration, void (*)(TzvBaseComponentConfiguration*)>;
// The section object is ended with Free instead of delete, so the pointer carries a deleter for
// it. Callers declare it after the store, which means it goes first.
TConfig Section(TzvBaseServerConfiguration& aStore, const TzvString& aName) {
  return TConfig(aStore.GetComponentConfiguration(aName), [](TzvBaseComponentConfiguration* c) { c->Free(); });
}

// Lookup tries Name_Value, then Name_Default, then the caller's default. Whichever answers, true
// and false in any case come back as the texts 1 and 0.
TEST_F(TzvSettingsFileTest, GetValueFollowsValueThenDefaultThenCallerDefault) {
  // The file opens with a UTF-8 byte-order mark. If that were kept as text, the first header would
  // not read as [Server] and the rows would fall through to the caller's default.
  WriteFile("s.ini", "\xEF\xBB\xBF[Server]\r\n"
                     "OnlyDefault_Default=from default\r\n"
                     "Both_Default=d\r\n"
                     "Both_Value=v\r\n"
                     "Yes_Value=true\r\n"
                     "No_Value=False\r\n"
                     "Marker_Value=$$ytre\r\n"
                     "Word_Value=truely\r\n");
  TzvINIServerConfiguration store(Path("s.ini"));
  auto c = Section(store, u"server"); // sections ignore case
  struct TCase {
    const char16_t* Name;
    TzvVariant Default;
    TzvVariant Expected;
  };
  // A Boolean default changes to text while the integer 7 keeps its kind. The text stored under
  // Marker counts as no value at all, and "truely" stays as it is because only the whole word is
  // normalised.
  const TCase cases[] = {
      {u"OnlyDefault", TzvVariant(u"x"), TzvVariant(u"from default")},
      {u"Both", TzvVariant(u"x"), TzvVariant(u"v")},
      {u"Neither", TzvVariant(u"caller"), TzvVariant(u"caller")},
      {u"Neither", TzvVariant(int32_t(7)), TzvVariant(int32_t(7))},
      {u"Neither", TzvVariant(true), TzvVariant(u"1")},
      {u"Neither", TzvVariant(false), TzvVariant(u"0")},
      {u"Yes", TzvVariant(u"x"), TzvVariant(u"1")},
      {u"No", TzvVariant(u"x"), TzvVariant(u"0")},
      {u"Marker", TzvVariant(u"absent"), TzvVariant(u"absent")},
      {u"Word", TzvVariant(u"x"), TzvVariant(u"truely")},
  };
  for (const TCase& tc : cases) EXPECT_EQ(c->GetValue(tc.Name, tc.Default), tc.Expected) << zvStringToUtf8(tc.Name);
  // An empty section name answers the caller's default, normalised like any other answer.
  auto none = Section(store, u"");
  EXPECT_EQ(none->GetValue(u"Both", TzvVariant(u"TRUE")), TzvVariant(u"1"));
  EXPECT_EQ(none->GetValue(u"Both", TzvVariant(u"d2")), TzvVariant(u"d2"));
}

TEST_F(TzvSettingsFileTest, SetValueWritesTextAndBooleansAndSurvivesSaveAndReload) {
  {
    // This scope ends the first store before the second one opens, so the values read below can
    // only have come from the file.
    TzvINIServerConfiguration store(Path("s.ini"));
    auto c = Section(store, u"Log");
    c->SetValue(u"On", TzvVariant(true));
    c->SetValue(u"Off", TzvVariant(false));
    c->SetValue(u"Count", TzvVariant(int32_t(42)));
    c->SetValue(u"Name", TzvVariant(u"Zoë"));
    // Booleans are stored as the words True and False; the reload below sees them as 1 and 0.
    EXPECT_EQ(store.IniFile().ReadString(u"Log", u"On_Value", u""), u"True");
    EXPECT_EQ(store.IniFile().ReadString(u"Log", u"Off_Value", u""), u"False");
    store.Save();
  }
  EXPECT_EQ(ReadFile("s.ini").substr(0, 5), "[Log]"); // no byte-order mark is written
  TzvINIServerConfiguration again(Path("s.ini"));
  auto c = Section(again, u"LOG");
  EXPECT_EQ(c->GetValue(u"On", TzvVariant()), TzvVariant(u"1"));
  EXPECT_EQ(c->GetValue(u"Off", TzvVariant()), TzvVariant(u"0"));
  // The file holds text only, so the integer 42 comes back as the text 42.
  EXPECT_EQ(c->GetValue(u"Count", TzvVariant()), TzvVariant(u"42"));
  EXPECT_EQ(c->GetValue(u"Name", TzvVariant()), TzvVariant(u"Zoë"));
}

TEST_F(TzvSettingsFileTest, StreamValuesTravelAsHexadecimalText) {
  TzvINIServerConfiguration store(Path("s.ini"));
  auto c = Section(store, u"C");
  const uint8_t bytes[] = {0x01, 0xAB};
  TzvBytesStream in(bytes, 2);
  in.SetPosition(2); // written from position 0 whatever the position
  c->SetValueStream(u"Blob", in);
  // Two upper-case digits per byte, without separators: 0x01 gives 01 and 0xAB gives AB.
  EXPECT_EQ(store.IniFile().ReadString(u"C", u"Blob_Value", u""), u"01AB");
  TzvBytesStream out;
  // The target starts with other content to show that GetValueStream replaces it and does not
  // append.
  out.WriteBuffer("junk", 4);
  c->GetValueStream(u"Blob", out);
  EXPECT_EQ(out.Bytes(), (TzvBytes{0x01, 0xAB}));

  // A bad pair ends the bytes; a last single digit is dropped; nothing stored gives an empty stream.
  struct TCase {
    const char16_t* Stored;
    TzvBytes Expected;
  };
  // In 01ABzz02 reading stops at zz, so the 02 behind it is lost too. 0a1 yields 0A, which also
  // shows that lower-case digits are accepted, and g1 fails on its first pair.
  const TCase cases[] = {{u"01ABzz02", {0x01, 0xAB}}, {u"0a1", {0x0A}}, {u"g1", {}}};
  for (const TCase& tc : cases) {
    c->SetValue(u"Bad", TzvVariant(tc.Stored));
    TzvBytesStream bad;
    c->GetValueStream(u"Bad", bad);
    EXPECT_EQ(bad.Bytes(), tc.Expected) << zvStringToUtf8(tc.Stored);
  }
  TzvBytesStream empty;
  c->GetValueStream(u"Missing", empty);
  EXPECT_EQ(empty.Size(), 0);
}

TEST_F(TzvSettingsFileTest, EnsureComponentConfigurationWritesDescriptionsInOrder) {
  TzvINIServerConfiguration store(Path("s.ini"));
  TzvSettings settings;
  TzvBaseSetting* port =
      settings.AddSetting(new TzvSetting(u"ListenPort", TzvVariant(int32_t(16000)), TzvSettingType::zvstInteger, u"Port"));
  port->SetMin(TzvVariant(int32_t(1)));
  port->SetMax(TzvVariant(int32_t(65535)));
  port->SetHint(u"TCP port");
  port->SetValueList(u"16000;16001");
  port->SetEnforceValues(true);
  port->SetHideFromGUI(true);
  TzvBaseSetting* on = settings.AddSetting(new TzvSetting(u"Active", TzvVariant(true), TzvSettingType::zvstBoolean, u"Active"));
  on->SetLabel(u"Is active");
  store.EnsureComponentConfiguration(u"Transport", settings);
  store.Save();
  // The limits and HideFromGUI were set above but have no key here. Listen Port is derived by
  // splitting the name at its capitals, whereas Is active was given. Empty texts still get their
  // key, and a Boolean default is written as True while EnforceValues uses 1 and 0.
  const std::string expected = "[Transport]\r\n"
                               "Settings=2\r\n"
                               "Setting0=ListenPort\r\n"
                               "ListenPort_Default=16000\r\n"
                               "ListenPort_ValueList=16000;16001\r\n"
                               "ListenPort_PropertyName=Port\r\n"
                               "ListenPort_Hint=TCP port\r\n"
                               "ListenPort_Label=Listen Port\r\n"
                               "ListenPort_SettingType=1\r\n"
                               "ListenPort_EnforceValues=1\r\n"
                               "Setting1=Active\r\n"
                               "Active_Default=True\r\n"
                               "Active_ValueList=\r\n"
                               "Active_PropertyName=Active\r\n"
                               "Active_Hint=\r\n"
                               "Active_Label=Is active\r\n"
                               "Active_SettingType=2\r\n"
                               "Active_EnforceValues=0\r\n";
  EXPECT_EQ(ReadFile("s.ini"), expected);

  // An empty list removes the whole section, which is found although its name is given in other
  // case.
  TzvSettings none;
  store.EnsureComponentConfiguration(u"TRANSPORT", none);
  EXPECT_FALSE(store.IniFile().SectionExists(u"Transport"));
}

TEST_F(TzvSettingsFileTest, MalformedOrAbsentFiles) {
  // A file that does not exist is no error; the store simply starts empty.
  TzvINIServerConfiguration absent(Path("missing.ini"));
  EXPECT_FALSE(absent.IniFile().SectionExists(u"x"));

  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is no continuation byte, so the text cannot be
  // decoded.
  WriteFile("bad.ini", "[S]\r\nName_Value=\xC3\x28\r\n");
  EXPECT_THROW(
      {
        try {
          TzvINIServerConfiguration bad(Path("bad.ini"));
        } catch (const EzvBaseException& e) {
          // The inner handler checks the code and rethrows, which lets EXPECT_THROW still see the
          // exception type.
          EXPECT_EQ(e.ErrorCode(), zvrcIncompatibleStream);
          throw;
        }
      },
      EzvBaseException);

  // Stray lines carry nothing; the last of two equal keys wins; blanks around names are dropped.
  WriteFile("odd.ini", "orphan=1\n[ A ]\nno equals sign\n; comment\n k = v1\nK=v2\n[a]\nx=y\n");
  // [ A ] and [a] name one section, so x from the second block is found beside k from the first.
  // Bare line feeds are accepted as line ends.
  TzvINIServerConfiguration odd(Path("odd.ini"));
  EXPECT_EQ(odd.IniFile().ReadString(u"a", u"k", u"-"), u"v2");
  EXPECT_EQ(odd.IniFile().ReadString(u"A", u"x", u"-"), u"y");
  EXPECT_FALSE(odd.IniFile().ValueExists(u"A", u"no equals sign"));
}

TEST_F(TzvSettingsFileTest, AValueWithALineBreakIsRefusedNotInjected) {
  TzvINIServerConfiguration store(Path("s.ini"));
  auto c = Section(store, u"S");
  // Stored as it stands, this text would become two lines, the second a key of its own. The value
  // is refused as a whole, not cut at the break, and the refusal is reported under S.Name.
  c->SetValue(u"Name", TzvVariant(u"x\r\nAdmin_Value=1"));
  EXPECT_FALSE(store.IniFile().ValueExists(u"S", u"Name_Value"));
  EXPECT_FALSE(store.IniFile().ValueExists(u"S", u"Admin_Value"));
  ASSERT_EQ(store.Errors().Count(), 1);
  EXPECT_NE(store.Errors().Get(0).find(u"S.Name"), TzvString::npos);
}

TEST_F(TzvSettingsFileTest, PasswordValuesAreNeverStoredInClear) {
  TzvINIServerConfiguration store(Path("s.ini"));
  TzvSettings settings;
  settings.AddSetting(new TzvSetting(u"Secret", TzvVariant(u""), TzvSettingType::zvstPasswordString, u"Secret"));
  // SetValue receives just a name and a value, so the password type has to be on record before it
  // is called.
  store.EnsureComponentConfiguration(u"S", settings);
  auto c = Section(store, u"S");

  c->SetValue(u"Secret", TzvVariant(u"hunter2"));
  // Without a codec the value is refused and nothing reaches the INI. The error names the setting
  // but must not repeat the password.
  EXPECT_FALSE(store.IniFile().ValueExists(u"S", u"Secret_Value"));
  ASSERT_EQ(store.Errors().Count(), 1);
  EXPECT_NE(store.Errors().Get(0).find(u"S.Secret"), TzvString::npos);
  EXPECT_EQ(store.Errors().Get(0).find(u"hunter2"), TzvString::npos);

  // With a codec the stored text is the codec's and reads back as the plain value.
  zvSetPasswordSettingCodec({[](const TzvString& p, TzvString& s) { s = u"wrapped:" + TzvString(p.rbegin(), p.rend()); return true; },
                             [](const TzvString& s, TzvString& p) {
                               // Text without the prefix did not come from this codec, and false
                               // reports that it cannot be turned back.
                               if (s.rfind(u"wrapped:", 0) != 0) return false;
                               // The prefix has 8 characters. For wrapped:2retnuh the reversed
                               // range stops before them and leaves hunter2.
                               p.assign(s.rbegin(), s.rend() - 8);
                               return true;
                             }});
  c->SetValue(u"Secret", TzvVariant(u"hunter2"));
  EXPECT_EQ(store.IniFile().ReadString(u"S", u"Secret_Value", u""), u"wrapped:2retnuh");
  EXPECT_EQ(c->GetValue(u"Secret", TzvVariant()), TzvVariant(u"hunter2"));
}

TEST(TzvSettingsTest, AssignCopiesTheDescriptionButKeepsTheLimits) {
  TzvSetting source(u"MaxSessionCount", TzvVariant(int32_t(5)), TzvSettingType::zvstInteger, u"MaxSessions");
  source.SetHint(u"h");
  source.SetValueList(u"1;5");
  source.SetEnforceValues(true);
  source.SetHideFromGUI(true);
  source.SetNotQueryable(true);
  source.SetMin(TzvVariant(int32_t(1)));
  TzvSetting dest;
  // Max is set before Assign: it stays 99 while Min stays empty, so limits are neither copied nor
  // cleared.
  dest.SetMax(TzvVariant(int32_t(99)));
  dest.Assign(source);
  EXPECT_EQ(dest.Name(), u"MaxSessionCount");
  EXPECT_EQ(dest.DefaultValue(), TzvVariant(int32_t(5)));
  EXPECT_EQ(dest.SettingType(), TzvSettingType::zvstInteger);
  EXPECT_EQ(dest.PropertyName(), u"MaxSessions");
  EXPECT_EQ(dest.Hint(), u"h");
  EXPECT_EQ(dest.ValueList(), u"1;5");
  EXPECT_TRUE(dest.EnforceValues());
  EXPECT_TRUE(dest.HideFromGUI());
  EXPECT_TRUE(dest.NotQueryable());
  EXPECT_TRUE(dest.Min().IsEmpty());
  EXPECT_EQ(dest.Max(), TzvVariant(int32_t(99)));
  // The derived label became explicit: renaming does not change it.
  dest.SetName(u"Other");
  EXPECT_EQ(dest._Label(), u"Max Session Count");

  TzvSettings list;
  list.AddSetting(new TzvSetting(u"A", TzvVariant(), TzvSettingType::zvstString, u"A"));
  list.AddSetting(new TzvSetting(u"B", TzvVariant(), TzvSettingType::zvstString, u"B"));
  list.SetSetting(1, &source);
  EXPECT_EQ(list.Setting(1)->Name(), u"MaxSessionCount");
  list.RemoveSetting(0);
  EXPECT_EQ(list.Count(), 1);
  // After the removal index 0 is the only valid one, so the former second index raises.
  EXPECT_THROW(list.Setting(1), EListError);
}

} // namespace
