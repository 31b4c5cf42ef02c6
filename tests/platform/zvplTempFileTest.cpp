// Anonymous temporary files: nothing named is left or replaced in the folder, the file is private to its
// descriptor, and a punched range gives its space back until it is reserved again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zvplFile.h"
#include "zvplTempFile.h"

namespace {

class PlatformTempFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/zvplTempXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fFolder = std::string(pattern) + "/";
  }
  void TearDown() override { std::filesystem::remove_all(fFolder); }
  std::string fFolder;
};

int64_t Allocated(int aFd) {
  struct stat st {};
  EXPECT_EQ(::fstat(aFd, &st), 0);
  return int64_t(st.st_blocks) * 512;
}

TEST_F(PlatformTempFileTest, FilesAreAnonymousPrivateAndNeverReplaceANamedFile) {
  // A file under the fallback name stays as it is.
  const std::string taken = fFolder + "store.tmp";
  const int other = ::open(taken.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::write(other, "keep", 4), 4);
  ::close(other);
  int error = 0;
  const int a = zvplTempFileCreate(fFolder, "store.tmp", error);
  const int b = zvplTempFileCreate(fFolder, "store.tmp", error);
  ASSERT_GE(a, 0) << error;
  ASSERT_GE(b, 0) << error;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(fFolder))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"store.tmp"});
  EXPECT_EQ(std::filesystem::file_size(taken), 4u);
  struct stat st {};
  ASSERT_EQ(::fstat(a, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  ::close(a);
  ::close(b);

  // A folder that does not exist: the error, no file anywhere.
  EXPECT_EQ(zvplTempFileCreate(fFolder + "missing/", "x.tmp", error), -1);
  EXPECT_EQ(error, ENOENT);
}

TEST_F(PlatformTempFileTest, APunchedRangeGivesItsSpaceBackUntilReservedAgain) {
  int error = 0;
  const int fd = zvplTempFileCreate(fFolder, "s.tmp", error);
  ASSERT_GE(fd, 0);
  constexpr int64_t kMB = 1 << 20;
  ASSERT_TRUE(zvplFileSetSize(fd, 4 * kMB, error));
  const int64_t full = Allocated(fd);
  if (!zvplFilePunchHole(fd, kMB, 2 * kMB, error)) {
    EXPECT_EQ(error, EOPNOTSUPP);
    ::close(fd);
    GTEST_SKIP() << "the file system cannot punch holes";
  }
  EXPECT_EQ(zvplFileSize(fd, error), 4 * kMB);
  EXPECT_LE(Allocated(fd), full - 2 * kMB);
  std::vector<char> zeros(kMB, 1);
  ASSERT_EQ(zvplFileReadAt(fd, kMB, zeros.data(), kMB, error), kMB);
  EXPECT_EQ(zeros, std::vector<char>(kMB, 0));
  EXPECT_TRUE(zvplFileReserveRange(fd, kMB, 2 * kMB, error));
  EXPECT_GE(Allocated(fd), full);
  EXPECT_EQ(zvplFileSize(fd, error), 4 * kMB);
  ::close(fd);
}

} // namespace
