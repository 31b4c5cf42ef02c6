// A temporary folder for one test: created fresh and unique under $TMPDIR (or /tmp when it is unset or empty),
// removed with everything in it when the object ends, whatever the test left behind.
//
//   class StreamFiles : public TzvTempFolderTest {};
//   TEST_F(StreamFiles, RoundTrip) { stream.SaveToFile(TempFolder.FileName(u"data.bin")); ... }
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "zvllSysUtils.h"

class TzvTestTempFolder {
public:
  // The folder is named <prefix> followed by six random characters; raises std::runtime_error when it cannot be made.
  explicit TzvTestTempFolder(std::string_view aPrefix = "zvTest");
  ~TzvTestTempFolder();
  TzvTestTempFolder(const TzvTestTempFolder&) = delete;
  TzvTestTempFolder& operator=(const TzvTestTempFolder&) = delete;

  // The folder's path, ending in '/'.
  const std::string& Path() const noexcept { return fPath; }
  // The same as a TzvString, as the file functions of the server take it.
  TzvString PathString() const { return zvUtf8ToString(fPath); }
  // Path of a file or folder inside (not created).
  std::string File(std::string_view aName) const { return fPath + std::string(aName); }
  TzvString FileName(std::u16string_view aName) const { return PathString() + TzvString(aName); }

  // Where new folders go: $TMPDIR without trailing '/', or "/tmp".
  static std::string BaseFolder();

private:
  std::string fPath;
};

// Every regular file of aFolder (not its subfolders): name and bytes.
std::map<std::string, std::string> zvTestFolderFiles(const std::string& aFolder);

// A test fixture with a fresh temporary folder per test.
class TzvTempFolderTest : public ::testing::Test {
protected:
  TzvTestTempFolder TempFolder;
};
