// The library loader's checks: only an absolute path to a regular file that neither group nor others may write, in a
// folder they may not write either, judged after symbolic links are resolved. No library is loaded here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zvplLibrary.h"

namespace {

struct TzvplLibraryTestFolder {
  std::string Path;
  TzvplLibraryTestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zvplLibraryXXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) Path = pattern;
  }
  ~TzvplLibraryTestFolder() {
    std::error_code ignored;
    if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
  }
};

void zvplLibraryTestFile(const std::string& aPath, mode_t aMode) {
  std::ofstream(aPath) << "not a library";
  ::chmod(aPath.c_str(), aMode);
}

} // namespace

TEST(PlatformLibrary, PathChecks) {
  TzvplLibraryTestFolder temp;
  ASSERT_FALSE(temp.Path.empty());
  const std::string safe = temp.Path + "/safe", open = temp.Path + "/open";
  std::filesystem::create_directories(safe);
  std::filesystem::create_directories(open);
  ::chmod(safe.c_str(), 0755);
  ::chmod(open.c_str(), 0757);
  zvplLibraryTestFile(safe + "/lib.so", 0755);
  zvplLibraryTestFile(safe + "/libother.so", 0646);
  zvplLibraryTestFile(open + "/lib.so", 0755);
  // A link in the safe folder to a file in the open one is judged by where the file lies.
  std::filesystem::create_symlink(open + "/lib.so", safe + "/liblink.so");
  struct TCase {
    const char* What;
    std::string Path;
    const char* Reason; // nullptr: accepted
  };
  const TCase cases[] = {
      {"accepted", safe + "/lib.so", nullptr},
      {"accepted through a relative part", safe + "/../safe/lib.so", nullptr},
      {"empty", "", "No library path"},
      {"relative", "safe/lib.so", "not absolute"},
      {"missing", safe + "/none.so", "not found"},
      {"a folder", safe, "does not name a file"},
      {"file writable by others", safe + "/libother.so", "written by group or others"},
      {"folder writable by others", open + "/lib.so", "folder may be written"},
      {"link into a folder writable by others", safe + "/liblink.so", "folder may be written"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::string canonical;
    const std::string why = zvplCheckLibraryPath(c.Path, canonical);
    if (c.Reason == nullptr) {
      EXPECT_EQ("", why);
      EXPECT_EQ(std::filesystem::canonical(safe + "/lib.so").string(), canonical);
    } else {
      EXPECT_NE(std::string::npos, why.find(c.Reason)) << why;
      EXPECT_EQ("", canonical);
    }
  }
  // Passing the checks is not enough: a file that is no library fails to load, with the loader's reason.
  TzvplLibrary library;
  std::string error;
  EXPECT_FALSE(zvplLoadLibrary(safe + "/lib.so", library, error));
  EXPECT_EQ(nullptr, library.Handle);
  EXPECT_NE(std::string::npos, error.find("could not be loaded")) << error;
}
