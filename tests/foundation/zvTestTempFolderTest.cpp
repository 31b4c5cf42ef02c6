// The temporary-folder fixture that tests of every layer rely on to leave nothing behind.
#include "zvTestTempFolder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope and restores what was there before.
class TzvEnvGuard {
public:
  // The old value is copied into fOld before the variable changes, because the pointer from getenv
  // may not survive a setenv. A null aValue removes the variable. fName keeps only the pointer, so
  // the name must outlive the guard.
  TzvEnvGuard(const char* aName, const char* aValue) : fName(aName) {
    if (const char* old = std::getenv(aName)) fOld = old;
    if (aValue != nullptr)
      ::setenv(aName, aValue, 1);
    else
      ::unsetenv(aName);
  }
  ~TzvEnvGuard() {
    // An empty optional means the variable was not set at all; one that was set to "" is put back
    // as "" instead of being removed.
    if (fOld)
      ::setenv(fName, fOld->c_str(), 1);
    else
      ::unsetenv(fName);
  }

private:
  const char* fName;
  std::optional<std::string> fOld;
};

TEST(TestTempFolder, IsAFreshEmptyFolderEndingInSlashAndGoneWithEverythingInIt) {
  std::string path;
  {
    TzvTestTempFolder folder("zvTempFolderTest");
    path = folder.Path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), '/');
    // The path ends in '/', so parent_path() strips only that slash and filename() yields the
    // folder's own name. rfind from position 0 can match only at the start.
    EXPECT_EQ(fs::path(path).parent_path().filename().string().rfind("zvTempFolderTest", 0), 0u) << path;
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    // Only the owner may look inside.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask covers the group and other bits: mode 0700 gives 0, while 0750 would give 050.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    fs::create_directories(folder.File("a/b/c"));
    std::ofstream(folder.File("a/b/c/file.txt")) << "content";
    std::ofstream(folder.File("top.txt")) << "content";
    EXPECT_EQ(folder.FileName(u"top.txt"), zvUtf8ToString(path + "top.txt"));
  }
  EXPECT_FALSE(fs::exists(path)) << path;
}

TEST(TestTempFolder, TwoFoldersNeverShareAPath) {
  TzvTestTempFolder a;
  TzvTestTempFolder b;
  EXPECT_NE(a.Path(), b.Path());
  EXPECT_TRUE(fs::is_directory(a.Path()));
  EXPECT_TRUE(fs::is_directory(b.Path()));
}

TEST(TestTempFolder, RemovingDoesNotFollowALinkOutOfTheFolder) {
  TzvTestTempFolder outside;
  std::ofstream(outside.File("keep.txt")) << "keep";
  {
    TzvTestTempFolder folder;
    // The link is deleted with the inner folder at the closing brace, while its target is still
    // alive and can be checked.
    fs::create_directory_symlink(outside.Path(), folder.File("link"));
  }
  EXPECT_TRUE(fs::exists(outside.File("keep.txt")));
}

TEST(TestTempFolder, PlacedUnderTmpdirOrTmp) {
  TzvTestTempFolder parent;
  struct TCase {
    const char* Tmpdir;
    std::string Expected;
  };
  const std::string parentNoSlash = parent.Path().substr(0, parent.Path().size() - 1);
  const TCase cases[] = {
      {parent.Path().c_str(), parentNoSlash}, // trailing '/' not doubled
      {parentNoSlash.c_str(), parentNoSlash},
      {"", "/tmp"},
      {nullptr, "/tmp"},
  };
  for (const TCase& c : cases) {
    TzvEnvGuard env("TMPDIR", c.Tmpdir);
    EXPECT_EQ(TzvTestTempFolder::BaseFolder(), c.Expected) << (c.Tmpdir ? c.Tmpdir : "(unset)");
    TzvTestTempFolder folder;
    // The first parent_path() drops the trailing slash, the second the folder name: "/tmp/x/"
    // becomes "/tmp/x", then "/tmp".
    EXPECT_EQ(fs::path(folder.Path()).parent_path().parent_path().string(), c.Expected) << folder.Path();
  }
}

TEST(TestTempFolder, UnusableBaseOrPrefixRaises) {
  TzvTestTempFolder parent;
  // This name is never created, so TMPDIR points to a folder that does not exist.
  const std::string missing = parent.File("missing");
  TzvEnvGuard env("TMPDIR", missing.c_str());
  EXPECT_THROW(TzvTestTempFolder(), std::runtime_error);
  // The base is unusable here too, yet the prefix error must win. invalid_argument is not a
  // runtime_error, so the two failures stay distinguishable.
  EXPECT_THROW(TzvTestTempFolder("../escape"), std::invalid_argument);
}

class TestTempFolderFixture : public TzvTempFolderTest {};

TEST_F(TestTempFolderFixture, GivesEachTestItsOwnFolder) {
  ASSERT_TRUE(fs::is_directory(TempFolder.Path()));
  EXPECT_TRUE(fs::is_empty(TempFolder.Path()));
}

} // namespace
