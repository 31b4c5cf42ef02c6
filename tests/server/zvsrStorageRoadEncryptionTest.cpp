// The road with an encrypted table and with a cache that spills: a password table on real files keeps its rows
// across a restart, refuses to open without its password and shows no row bytes in clear; readers in four sessions
// on four threads read what one reads; a transaction larger than a 4 MB cache spills to the chunked temporary store
// and commits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadReader.h"
#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllStringList.h"
#include "zvsdFmtBcd.h"
#include "zvsrBufferManager.h"
#include "zvsrServerEngine.h"

namespace {

// A name no table structure holds: found in a file only where a row's bytes lie in clear.
constexpr char16_t kMarker[] = u"QZXJ";

std::u16string NameOf(int32_t aId) {
  return std::u16string(kMarker) + zvIntToDecStr(aId);
}

std::vector<TzvRoadRow> Rows(int32_t aCount) {
  std::vector<TzvRoadRow> rows;
  for (int32_t id = 1; id <= aCount; ++id)
    rows.push_back({id, NameOf(id), int64_t(id) * 10001});
  return rows;
}

void Fill(TzvStorageRoad& aRoad, const std::vector<TzvRoadRow>& aRows) {
  aRoad.Begin();
  for (const TzvRoadRow& row : aRows)
    aRoad.Insert(row);
  aRoad.Commit();
}

std::vector<TzvRoadRow> ScanById(TzvStorageRoad& aRoad) {
  std::vector<TzvRoadRow> rows;
  aRoad.Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
    rows.push_back(aRow);
    return true;
  });
  return rows;
}

bool HoldsMarker(const std::string& aBytes) {
  const std::string marker(reinterpret_cast<const char*>(kMarker), 8); // UTF-16LE, as the records store it
  return aBytes.find(marker) != std::string::npos;
}

class RoadEncryptionTest : public ::testing::Test {
protected:
  RoadEncryptionTest() { zvsdFmtBcdInitialize(); }
  std::unique_ptr<TzvStorageRoad> Open(const TzvString& aPassword) {
    auto road = std::make_unique<TzvStorageRoad>(Folder.Path());
    road->SetPassword(aPassword);
    road->OpenTable();
    return road;
  }
  TzvTestTempFolder Folder{"zvsrRoadCrypt"};
};

TEST_F(RoadEncryptionTest, APasswordTableKeepsItsRowsHidesThemAndNeedsItsPassword) {
  const std::vector<TzvRoadRow> rows = Rows(400);
  {
    // The same rows in a table without a password show the marker: the search below can see rows in clear.
    TzvTestTempFolder plainFolder("zvsrRoadPlain");
    TzvStorageRoad plain(plainFolder.Path());
    plain.CreateTable();
    Fill(plain, rows);
    plain.CloseTable();
    bool seen = false;
    for (const auto& [name, bytes] : zvTestFolderFiles(plainFolder.Path()))
      seen = seen || HoldsMarker(bytes);
    EXPECT_TRUE(seen);
  }
  {
    TzvStorageRoad road(Folder.Path());
    road.SetPassword(u"road password");
    road.CreateTable();
    Fill(road, rows);
  }
  const auto files = zvTestFolderFiles(Folder.Path());
  ASSERT_FALSE(files.empty());
  for (const auto& [name, bytes] : files) {
    EXPECT_FALSE(HoldsMarker(bytes)) << name;
    // Block 0 stays in clear.
    if (bytes.size() >= 4096 && bytes.compare(0, 3, "ZV!") == 0) {
      EXPECT_EQ(bytes.compare(0, 4, "ZV!2"), 0) << name;
    }
  }

  // A restart: without the password (or with another) the table does not open.
  for (const TzvString& wrong : {TzvString(), TzvString(u"Road password")}) {
    try {
      Open(wrong);
      ADD_FAILURE() << "opened with " << zvStringToUtf8(wrong);
    } catch (const EzvStorageRoad& e) {
      EXPECT_EQ(e.Code, zvrcInvalidPassword) << e.what();
    }
  }
  auto road = Open(u"road password");
  EXPECT_EQ(ScanById(*road), rows);
  EXPECT_EQ(road->RecordCount(), rows.size());
  TzvRoadRow row;
  TzvRefNr refNr = 0;
  ASSERT_TRUE(road->FindFirstByName(NameOf(222), row, refNr));
  EXPECT_EQ(row, rows[221]);
}

TEST_F(RoadEncryptionTest, FourReadersOnFourThreadsReadWhatOneReads) {
  const std::vector<TzvRoadRow> rows = Rows(3000);
  {
    TzvStorageRoad road(Folder.Path());
    road.SetPassword(u"pw");
    road.CreateTable();
    Fill(road, rows);
  }
  // A new engine: every block is read from disk and decoded while the readers run.
  auto road = Open(u"pw");
  constexpr int kReaders = 4;
  std::vector<std::unique_ptr<TzvRoadReader>> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.push_back(std::make_unique<TzvRoadReader>(*road, Folder.Path()));
  std::vector<std::vector<TzvRoadRow>> seen(kReaders);
  std::vector<std::string> errors(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i)
    threads.emplace_back([&, i] {
      try {
        seen[i] = readers[i]->ReadAll();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : threads)
    t.join();
  const std::vector<TzvRoadRow> one = ScanById(*road);
  EXPECT_EQ(one, rows);
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(seen[i], one) << i;
  }
  readers.clear();
}

TEST_F(RoadEncryptionTest, ATransactionLargerThanTheCacheSpillsToTheChunkedStoreAndCommits) {
  constexpr int32_t kRows = 60000;
  std::vector<TzvRoadRow> rows = Rows(kRows);
  {
    TzvStorageRoad road(Folder.Path(), 4, 64);
    TzvBufferManager* bm = road.Engine()->BufferManager();
    ASSERT_NE(bm, nullptr);
    road.CreateTable();
    road.Begin();
    for (const TzvRoadRow& row : rows)
      road.Insert(row);
    // Before the commit the transaction's private copies went down to the temporary store.
    TzvStringList captions;
    TzvStringList values;
    TzvBufferManager::GetStatsCaptions(captions);
    bm->GetStatsValues(values);
    ASSERT_EQ(captions.Count(), values.Count());
    int32_t written = -1;
    for (int32_t i = 0; i < captions.Count(); ++i)
      if (captions.Get(i) == u"Temporary Storage Total Written") written = i;
    ASSERT_GE(written, 0);
    EXPECT_NE(values.Get(written), u"0 kbyte");
    road.Commit();
    EXPECT_EQ(road.RecordCount(), uint32_t(kRows));
  }
  // The temporary file left nothing in the folder, and every row is on disk.
  auto road = Open(TzvString());
  EXPECT_EQ(road->RecordCount(), uint32_t(kRows));
  EXPECT_EQ(road->KeyCount(TzvRoadIndex::riByName), uint32_t(kRows));
  EXPECT_EQ(ScanById(*road), rows);
  for (const auto& [name, bytes] : zvTestFolderFiles(Folder.Path()))
    EXPECT_EQ(name.find("TemporaryStorage"), std::string::npos) << name;
}

} // namespace
