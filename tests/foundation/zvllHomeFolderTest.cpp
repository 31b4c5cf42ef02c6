#include "zvllHomeFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zvllCommandLine.h"
#include "zvplHomeFolder.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh temporary tree: executable folder <tmp>/bin/, data folder <tmp>/data.
class HomeFolder : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvHomeFolderXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "bin");
    zvplSetExecutableFolderOverride((root / "bin").string());
    const char* old = std::getenv("XDG_DATA_HOME");
    hadXdg = old != nullptr;
    if (hadXdg) oldXdg = old;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    zvSetRunningAsService(false);
    zvSetCmdLineParams({});
  }
  void TearDown() override {
    zvSetCmdLineParams({});
    zvplSetExecutableFolderOverride("");
    if (hadXdg)
      ::setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root);
  }
  TzvString u16(const fs::path& p) { return zvUtf8ToString(p.string()); }
  TzvString encodedBin() { return zvPathEncode(u16(root / "bin") + u"/"); }

  fs::path root;
  bool hadXdg = false;
  std::string oldXdg;
};

TEST_F(HomeFolder, PathEncode) {
  EXPECT_EQ(zvPathEncode(u"C:\\Program Files\\"), u"C%3A%5CProgram%20Files%5C");
  EXPECT_EQ(zvPathEncode(u"/opt/zv bin/"), u"%2Fopt%2Fzv%20bin%2F");
  EXPECT_EQ(zvPathEncode(u"a#%*+<>[]b"), u"a%23%25%2A%2B%3C%3E%5B%5Db");
  EXPECT_EQ(zvPathEncode(u"\x01\t"), u"%01%09");
  EXPECT_EQ(zvPathEncode(u"\u00e9\u20ab\u20ac\uffff"), u"\u00e9\u20ab%20AC%FFFF");
  EXPECT_EQ(zvPathEncode(u"._-~"), u"._-~");
}

TEST_F(HomeFolder, DefaultIsTheProductFolderOfTheDataFolderWhereverTheProgramLies) {
  TzvString home = zvAppHomeDirectory(u"Zorvane4\\zvServer");
  EXPECT_EQ(home, u16(root / "data" / "Zorvane") + u"/");
  EXPECT_TRUE(fs::is_directory(zvStringToUtf8(home)));
  // Another executable folder (a rebuild elsewhere) finds the same home.
  fs::create_directories(root / "elsewhere");
  zvplSetExecutableFolderOverride((root / "elsewhere").string());
  EXPECT_EQ(zvAppHomeDirectory(u"Zorvane4\\zvServer"), home);
  // Other sub paths keep their name.
  EXPECT_EQ(zvAppHomeDirectory(u"Other\\Tool"), u16(root / "data" / "Other" / "Tool") + u"/");
  EXPECT_EQ(zvAppHomeNotice(), u"");
}

// A home of the earlier layout (sub path, then the executable's folder as one level) is used where it is while the new
// place is not in use, with a line saying so; once the new place holds a home, that one is used.
TEST_F(HomeFolder, AnExistingHomeOfTheEarlierLayoutIsFoundAndUsed) {
  const fs::path old = root / "data" / "Zorvane4" / "zvServer" / zvStringToUtf8(encodedBin());
  fs::create_directories(old / "$SYSTEM");
  const TzvString home = zvAppHomeDirectory(u"Zorvane4\\zvServer");
  EXPECT_EQ(home, u16(old) + u"/");
  EXPECT_NE(zvAppHomeNotice().find(u"Using the existing home folder " + u16(old) + u"/"), TzvString::npos);
  EXPECT_FALSE(fs::exists(root / "data" / "Zorvane")) << "the new place is not made while the old one is used";
  // A home made at the new place wins.
  fs::create_directories(root / "data" / "Zorvane" / "$SYSTEM");
  EXPECT_EQ(zvAppHomeDirectory(u"Zorvane4\\zvServer"), u16(root / "data" / "Zorvane") + u"/");
}

TEST_F(HomeFolder, ConfigSwitch) {
  zvSetCmdLineParams({u"/CONFIG:rel/cfg/"});
  TzvString home = zvAppHomeDirectory(u"Zorvane4\\zvServer");
  EXPECT_EQ(home, u16(root / "bin" / "rel" / "cfg") + u"/");
  EXPECT_TRUE(fs::is_directory(root / "bin" / "rel" / "cfg"));

  zvSetCmdLineParams({u"-config:" + u16(root / "abs"), u"/SERVICENAME:Other"});
  home = zvAppHomeDirectory(u"Zorvane4\\zvServer");
  EXPECT_EQ(home, u16(root / "abs") + u"/"); // an absolute value stays; no service level with /CONFIG
  EXPECT_TRUE(fs::is_directory(root / "abs"));
}

TEST_F(HomeFolder, FolderThatCannotBeCreatedRaises) {
  std::ofstream(root / "file") << "x";
  const TzvString folder = u16(root / "file" / "sub");
  zvSetCmdLineParams({u"/CONFIG:" + folder});
  try {
    zvAppHomeDirectory(u"Zorvane4\\zvServer");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Could not create App Home Directory: " + folder);
  }
}

TEST_F(HomeFolder, ServiceNameAddsALevelUnlessDefault) {
  const TzvString base = u16(root / "data" / "Zorvane") + u"/";
  zvSetCmdLineParams({u"/SERVICENAME:zvdbserverv4"});
  EXPECT_EQ(zvAppHomeDirectory(u"Zorvane4\\zvServer"), base);
  zvSetCmdLineParams({u"/SERVICENAME:Second"});
  EXPECT_EQ(zvAppHomeDirectory(u"Zorvane4\\zvServer"), base + u"Second/");
  EXPECT_TRUE(fs::is_directory(zvStringToUtf8(base + u"Second")));
}

// The service name is one folder level whatever it holds: separators and dot names never leave the home folder.
TEST_F(HomeFolder, ServiceNameIsOneEncodedLevel) {
  const TzvString base = u16(root / "data" / "Zorvane") + u"/";
  struct {
    TzvString Name;
    TzvString Level; // empty: no level added
  } cases[] = {
      {u"../../../escaped", u"..%2F..%2F..%2Fescaped"},
      {u"..", u"%2E%2E"},
      {u".", u"%2E"},
      {u"a/b\\c", u"a%2Fb%5Cc"},
      {u"/abs", u"%2Fabs"},
      {u"My Service", u"My%20Service"},
      {u"..x", u"..x"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    zvSetCmdLineParams({u"/SERVICENAME:" + c.Name});
    const TzvString home = zvAppHomeDirectory(u"Zorvane4\\zvServer");
    EXPECT_EQ(home, c.Level.empty() ? base : base + c.Level + u"/") << zvStringToUtf8(c.Name);
    EXPECT_TRUE(fs::is_directory(zvStringToUtf8(home))) << zvStringToUtf8(c.Name);
  }
  // Nothing was created outside the data folder.
  EXPECT_FALSE(fs::exists(root / "escaped"));
  EXPECT_FALSE(fs::exists(root / "data" / "escaped"));
}

TEST_F(HomeFolder, XdgDefaultsToLocalShare) {
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') GTEST_SKIP() << "no HOME";
  EXPECT_EQ(zvplUserDataFolder(), std::string(home) + "/.local/share");
  ::setenv("XDG_DATA_HOME", "relative/path", 1); // relative values are invalid and ignored
  EXPECT_EQ(zvplUserDataFolder(), std::string(home) + "/.local/share");
}

TEST_F(HomeFolder, SpecialFolders) {
  EXPECT_EQ(zvGetCSIDLShellFolder(zvCSIDL_APPDATA), u16(root / "data") + u"/");
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_EQ(zvGetCSIDLShellFolder(0x7E), u"");
}

} // namespace
