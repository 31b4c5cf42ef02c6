/*
 * Checks the file-name helpers, file deletion and renaming, and the reset of a lock failure
 * reason. The name tests compare strings and touch no disk. The deletion and rename tests work in
 * a folder that the fixture makes before each test and removes after it, and they check results
 * through the standard library rather than through the functions under test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zvllConst.h"
#include "zvsrFileHandling.h"

namespace {

class FileHandlingTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running at the same time out of each other's
    // folders.
    fDir = std::filesystem::temp_directory_path() / ("zvsr-fh-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(fDir);
  }
  void TearDown() override { std::filesystem::remove_all(fDir); }
  TzvString Path(const char* aName) const { return zvUtf8ToString((fDir / aName).string()); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step.
  void Write(const char* aName, const char* aText) const { std::ofstream(fDir / aName) << aText; }
  std::string Read(const char* aName) const {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(fDir / aName);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path fDir;
};

TEST(FileNameTest, FullFileNameJoinsWithOneDelimiter) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"/data", u"t.dat", u"/data/t.dat"},
      {u"/data/", u"t.dat", u"/data/t.dat"},
      {u"", u"t.dat", u"t.dat"},
  };
  // An empty path gets no delimiter: "/t.dat" would point at the root folder.
  for (const Case& c : cases)
    EXPECT_EQ(zvMakeFullFileName(c.path, c.name), c.expected);
}

TEST(FileNameTest, FileNameExtAlwaysAddsTheFullStop) {
  EXPECT_EQ(zvMakeFileNameExt(u"t", u"zv1"), u"t.zv1");
  EXPECT_EQ(zvMakeFileNameExt(u"t", u""), u"t.");
}

TEST_F(FileHandlingTest, DeletingAMissingFileNamesIt) {
  const TzvString name = Path("missing.dat");
  try {
    zvDeleteFile(name);
    FAIL() << "deleting a missing file succeeded";
  } catch (const EzvFileManagementException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcFileDeleteError);
    EXPECT_NE(e.Message().find(u"DeleteFile (\"" + name + u"\")"), TzvString::npos);
    EXPECT_EQ(e.OSError(), ENOENT);
  }
}

TEST_F(FileHandlingTest, DeleteRemovesTheFile) {
  Write("a.dat", "x");
  zvDeleteFile(Path("a.dat"));
  EXPECT_FALSE(std::filesystem::exists(fDir / "a.dat"));
}

TEST_F(FileHandlingTest, RenameNeverReplacesAnExistingTarget) {
  Write("old.dat", "old");
  Write("new.dat", "new");
  try {
    zvRenameFile(Path("old.dat"), Path("new.dat"));
    FAIL() << "renaming onto an existing file succeeded";
  } catch (const EzvFileManagementException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcFileRenameError);
    EXPECT_NE(e.Message().find(u"RenameFile (from \""), TzvString::npos);
  }
  // A POSIX rename silently replaces its target, so the exception alone is not enough: both files
  // must keep their text.
  EXPECT_EQ(Read("old.dat"), "old");
  EXPECT_EQ(Read("new.dat"), "new");
}

TEST_F(FileHandlingTest, RenameMovesTheFile) {
  Write("old.dat", "old");
  zvRenameFile(Path("old.dat"), Path("moved.dat"));
  EXPECT_FALSE(std::filesystem::exists(fDir / "old.dat"));
  EXPECT_EQ(Read("moved.dat"), "old");
}

TEST(LockFailureReasonTest, ClearResetsLinesAndSameSession) {
  TzvLockFailureReason reason;
  reason.Add(u"conflict");
  reason.SameSession = true;
  reason.Clear();
  EXPECT_EQ(reason.Count(), 0);
  EXPECT_FALSE(reason.SameSession);
}

} // namespace
