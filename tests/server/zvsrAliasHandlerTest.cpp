/*
 * Runs a TzvSimpleAliasHandler through its operations with no server engine behind it: adding,
 * looking up, renaming and deleting aliases, and saving and loading them as configuration text and
 * as a settings stream. Each test starts with a fresh, empty handler named Aliases and a temporary
 * folder of its own. Results are mostly read back through List(), which turns the handler's
 * descriptors into alias and path pairs. Those comparisons are sensitive to order, so they also
 * pin down how the handler sorts its names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "zvllConst.h"
#include "zvllSettings.h"
#include "zvllStreams.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTestUtils.h"

namespace {

class TzvAliasHandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process ID and test name together keep the folders of parallel runs and of different tests
    // apart.
    fTemp = std::filesystem::temp_directory_path() /
            ("zvsrAlias_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(fTemp);
    fHandler.reset(new TzvSimpleAliasHandler(nullptr));
    fHandler->SetName(u"Aliases");
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a folder that cannot be deleted does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(fTemp, ec);
  }
  TzvString Dir(const std::string& aRel) { return zvUtf8ToString((fTemp / aRel).string()); }
  // Copies the descriptors into plain pairs that gtest can compare; the descriptors themselves are
  // released on return. The handler's order is kept.
  std::vector<std::pair<TzvString, TzvString>> List() {
    std::vector<std::unique_ptr<TzvAliasDescriptor>> list;
    EXPECT_EQ(fHandler->GetList(list), 0);
    std::vector<std::pair<TzvString, TzvString>> r;
    for (const auto& d : list) r.emplace_back(d->adAlias, d->adPath);
    return r;
  }

  std::filesystem::path fTemp;
  TOwned<TzvSimpleAliasHandler> fHandler;
};

using TPairs = std::vector<std::pair<TzvString, TzvString>>;

TEST_F(TzvAliasHandlerTest, OperationsCompareNamesWithoutCase) {
  ASSERT_EQ(fHandler->Add(u"DATA", u"/d1", false), 0);
  EXPECT_EQ(fHandler->Add(u"Data", u"/d2", false), zvrcNameNotUnique);
  ASSERT_EQ(fHandler->Add(u"beta", u"/b", false), 0);
  ASSERT_EQ(fHandler->Add(u"Alpha", u"#mem", false), 0);
  // Added as DATA, beta, Alpha and listed as Alpha, beta, DATA. A sort by character code would put
  // DATA before beta, so this order shows that sorting ignores case too.
  EXPECT_EQ(List(), (TPairs{{u"Alpha", u"#mem"}, {u"beta", u"/b"}, {u"DATA", u"/d1"}}));

  TzvString path;
  EXPECT_EQ(fHandler->GetPath(u"data", path), 0);
  // Still the first path: the refused Add of "Data" with /d2 changed nothing.
  EXPECT_EQ(path, u"/d1");
  EXPECT_EQ(fHandler->GetPath(u"gamma", path), zvrcUnknownDatabase);
  EXPECT_TRUE(fHandler->IsAlias(u"ALPHA"));
  EXPECT_FALSE(fHandler->IsAlias(u"gamma"));

  EXPECT_EQ(fHandler->Delete(u"gamma"), zvrcUnknownDatabase);
  EXPECT_EQ(fHandler->Delete(u"BETA"), 0);
  EXPECT_FALSE(fHandler->IsAlias(u"beta"));
}

TEST_F(TzvAliasHandlerTest, ModifyRenamesAndRepaths) {
  ASSERT_EQ(fHandler->Add(u"Data", u"/d", false), 0);
  ASSERT_EQ(fHandler->Add(u"Other", u"/o", false), 0);
  // The rows run in sequence on one handler, so each starts from the list the previous row left.
  // The path set to /d3 under "data", for example, is the one that "Renamed" carries after the
  // next row.
  struct {
    const char16_t *alias, *newName, *newPath;
    TzvResult result;
    TPairs after;
  } const cases[] = {
      // Names that differ only in case take the rename path and find the new name present.
      {u"Data", u"DATA", u"", zvrcNameNotUnique, {{u"Data", u"/d"}, {u"Other", u"/o"}}},
      {u"Data", u"Other", u"", zvrcNameNotUnique, {{u"Data", u"/d"}, {u"Other", u"/o"}}},
      {u"Data", u"", u"", 0, {{u"Data", u"/d"}, {u"Other", u"/o"}}},
      {u"Data", u"Data", u"/d2", 0, {{u"Data", u"/d2"}, {u"Other", u"/o"}}},
      {u"data", u"", u"/d3", 0, {{u"Data", u"/d3"}, {u"Other", u"/o"}}},
      {u"Data", u"Renamed", u"", 0, {{u"Other", u"/o"}, {u"Renamed", u"/d3"}}},
      {u"Renamed", u"Back", u"/b", 0, {{u"Back", u"/b"}, {u"Other", u"/o"}}},
      {u"Missing", u"", u"", zvrcUnknownDatabase, {{u"Back", u"/b"}, {u"Other", u"/o"}}},
      {u"Missing", u"", u"/x", zvrcUnknownDatabase, {{u"Back", u"/b"}, {u"Other", u"/o"}}},
      {u"Missing", u"New", u"", zvrcUnknownDatabase, {{u"Back", u"/b"}, {u"Other", u"/o"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fHandler->Modify(c.alias, c.newName, c.newPath, false), c.result) << zvStringToUtf8(c.alias);
    // Checked after refused changes as well, to show that they leave the list as it was.
    EXPECT_EQ(List(), c.after) << zvStringToUtf8(c.alias) << " -> " << zvStringToUtf8(c.newName);
  }
}

TEST_F(TzvAliasHandlerTest, EnforceCreatesMissingFoldersOrAnswers9219) {
  const TzvString deep = Dir("a/b/c");
  // Neither a nor a/b exists yet, so the whole chain of folders has to be made, not just the last
  // one.
  EXPECT_EQ(fHandler->Add(u"Deep", deep, true), 0);
  EXPECT_TRUE(std::filesystem::is_directory(fTemp / "a/b/c"));

  // A plain file where a parent folder should be, and an empty path, cannot become folders.
  { std::ofstream(fTemp / "file") << "x"; }
  EXPECT_EQ(fHandler->Add(u"Blocked", Dir("file/sub"), true), zvrcCannotAccessDirectory);
  EXPECT_FALSE(fHandler->IsAlias(u"Blocked"));
  EXPECT_EQ(fHandler->Add(u"Empty", u"", true), zvrcCannotAccessDirectory);
  EXPECT_EQ(fHandler->Modify(u"Deep", u"", Dir("file/sub2"), true), zvrcCannotAccessDirectory);
  TzvString path;
  // The refused Modify must not have stored its new path, so the alias still points to the first
  // folder.
  fHandler->GetPath(u"Deep", path);
  EXPECT_EQ(path, deep);
  EXPECT_EQ(fHandler->Modify(u"Deep", u"Deeper", Dir("x/y"), true), 0);
  EXPECT_TRUE(std::filesystem::is_directory(fTemp / "x/y"));
}

TEST_F(TzvAliasHandlerTest, ConfigurationSavesPairsAndReportsBadLines) {
  const TzvString existing = Dir("db");
  std::filesystem::create_directories(fTemp / "db");
  ASSERT_EQ(fHandler->Add(u"B", existing, false), 0);
  ASSERT_EQ(fHandler->Add(u"a", u"#mem", false), 0);
  TMapConfig config;
  fHandler->SaveConfig(config);
  // Pairs are written in list order, "a" before "B", each closed by a semicolon.
  EXPECT_EQ(zvSettingValueText(config.Values[u"Aliases"]), u"a=#mem;B=" + existing + u";");

  TOwned<TzvSimpleAliasHandler> empty(new TzvSimpleAliasHandler(nullptr));
  TMapConfig emptyConfig;
  empty->SaveConfig(emptyConfig);
  EXPECT_EQ(zvSettingValueText(emptyConfig.Values[u"Aliases"]), u"");

  config.Values[u"Aliases"] =
      TzvVariant(TzvString(u"Good=" + existing + u";$bad=/x;Missing=/no/such/folder;Mem=#m;NoPath=;"));
  // "Stale" is missing from the list below because loading replaces the present aliases instead of
  // adding to them.
  fHandler->Add(u"Stale", u"/s", false);
  fHandler->LoadConfig(config);
  // Of the five entries just "$bad" is dropped. "Missing" is kept although its folder does not
  // exist, and gets a warning; "Mem" and "NoPath" load without a message.
  EXPECT_EQ(List(), (TPairs{{u"Good", existing}, {u"Mem", u"#m"}, {u"Missing", u"/no/such/folder"}, {u"NoPath", u""}}));
  EXPECT_EQ(fHandler->LastConfigErrors(),
            u"ERROR: AliasName \"$bad\" is not valid. Alias has not been activated in the server engine.\r\n"
            u"WARNING: Database folder for \"Missing\" does not exist: \"/no/such/folder\"\r\n");
}

TEST_F(TzvAliasHandlerTest, SettingsStreamRoundTripsAndRefusesOtherVersions) {
  fHandler->Add(u"b", u"/b", false);
  fHandler->Add(u"A", u"/a", false);
  fHandler->Add(u"c", u"#c", false);
  TzvBytesStream stream;
  {
    // The inner block ends the writer's life before the stream's bytes are taken for reading.
    TzvWriter w(stream);
    fHandler->SaveSettingsToStream(w);
  }
  TOwned<TzvSimpleAliasHandler> copy(new TzvSimpleAliasHandler(nullptr));
  copy->SetName(u"Aliases");
  // Must be gone after the load: the list then has exactly the three streamed aliases.
  copy->Add(u"old", u"/old", false);
  {
    TzvBytesStream in(stream.Bytes().data(), static_cast<int32_t>(stream.Bytes().size()));
    TzvReader r(in);
    copy->LoadSettingsFromStream(r);
  }
  std::vector<std::unique_ptr<TzvAliasDescriptor>> list;
  copy->GetList(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->adAlias, u"A");
  EXPECT_EQ(list[2]->adPath, u"#c");

  TzvBytesStream bad;
  {
    TzvWriter w(bad);
    // A stream written by hand in place of SaveSettingsToStream, with an empty list, which the
    // load has to refuse.
    w.WriteInteger(int32_t(1));
    w.WriteString(u"Aliases");
    w.WriteInteger(int32_t(2));
    w.WriteListBegin();
    w.WriteListEnd();
  }
  TzvBytesStream in(bad.Bytes().data(), static_cast<int32_t>(bad.Bytes().size()));
  TzvReader r(in);
  try {
    copy->LoadSettingsFromStream(r);
    // Reached when the load throws nothing; an exception of another type passes the handler below
    // and fails the test as well.
    ADD_FAILURE() << "another version was read";
  } catch (const EzvComponentException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcIncompatibleStream);
  }
}

TEST_F(TzvAliasHandlerTest, ConfigSettingsNameTheAliasesKey) {
  TzvSettings settings;
  fHandler->GetConfigSettings(settings);
  // Stops the test on an empty collection, where the index below would be -1. The alias setting is
  // expected last, so others may come before it.
  ASSERT_GE(settings.Count(), 1);
  const TzvBaseSetting* last = settings.Setting(settings.Count() - 1);
  EXPECT_EQ(last->Name(), u"Aliases");
  EXPECT_EQ(last->SettingType(), TzvSettingType::zvstAliases);
  EXPECT_EQ(last->PropertyName(), u"Aliases");
}

} // namespace
