// A bulk-built index committed fail-safe is all or none: "ByName" of a filled road table is emptied and filled again
// through its bulk builder in one fail-safe commit; the commit's file operations are recorded, and at every cut
// point (every write, sync and size change) the folder is rebuilt as a kill and as a power cut leave it, reopened and
// checked: every record found through both indices, counts agreeing, no journal left, so the index is either the old
// one or the new one complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvsdFmtBcd.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsrCrashHarness.h"
#include "zvsrIndicesEngine.h"
#include "zvsrServerBaseCursor.h"
#include "zvsrServerTable.h"

namespace fs = std::filesystem;

namespace {

using TBcRows = std::map<int32_t, TzvRoadRow>;

std::string BcCheck(TzvStorageRoad& aRoad, TBcRows& aRows) {
  std::string problem;
  aRoad.Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
    aRows[aRow.Id] = aRow;
    return true;
  });
  std::vector<TzvRoadRow> list;
  for (const auto& [id, row] : aRows) list.push_back(row);
  if (aRoad.RecordCount() != aRows.size() || aRoad.KeyCount(TzvRoadIndex::riById) != aRows.size() ||
      aRoad.KeyCount(TzvRoadIndex::riByName) != aRows.size())
    problem = "the counts disagree";
  for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName})
    for (bool forward : {true, false})
      if (const std::string p = zvRoadCheckScan(aRoad, index, forward, list); !p.empty()) problem = p;
  return problem;
}

// Empties "ByName" and fills it through its bulk builder in the road's open transaction.
void BcRebuildByName(TzvStorageRoad& aRoad) {
  TzvBaseTransaction* trans = zvCurrentTransactionOf(aRoad.Context());
  ASSERT_NE(nullptr, trans);
  std::vector<std::pair<TzvRefNr, TzvRoadRow>> rows;
  aRoad.Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr aRefNr) {
    rows.emplace_back(aRefNr, aRow);
    return true;
  });
  TzvServerRootTable* table = aRoad.Table();
  const int32_t number = table->TableDescriptor()->IndicesDescriptor()->GetIndexFromName(u"ByName");
  ASSERT_GE(number, 0);
  TzvBaseIndexEngine* index = table->IndicesEngine()->biseGetIndex(number);
  index->DeleteAllKeys(trans);
  std::exception_ptr slot;
  TzvBaseBulkBuilder* builder = index->CreateBulkBuilder(trans, &slot);
  std::vector<uint8_t> record(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 8);
  for (const auto& [ref, row] : rows) {
    aRoad.RowToRecord(row, record.data());
    ASSERT_EQ(0, builder->InsertKey(&ref, record.data(), trans));
  }
  EXPECT_EQ(0, builder->Finalize(trans));
  builder->Free();
  ASSERT_FALSE(slot);
}

} // namespace

TEST(BulkBuildCrashTest, AFailSafeBulkBuildIsWholeOrAbsentAfterAKillOrAPowerCutAtEveryPoint) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrBulkCrash");
  TBcRows before;
  {
    TzvStorageRoad road(folder.Path());
    road.SetFailSafe(true);
    road.CreateTable();
    road.Begin();
    for (int32_t id = 1; id <= 400; ++id) road.Insert(zvRoadInsertedRow(id));
    road.Commit();
  }
  const TzvFolderImage image = zvReadFolderImage(folder.Path());
  std::vector<TzvFileOp> ops;
  std::vector<std::string> described;
  {
    TzvCrashRecorder recorder(folder.Path());
    TzvStorageRoad road(folder.Path());
    road.SetFailSafe(true);
    road.OpenTable();
    road.Begin();
    BcRebuildByName(road);
    road.Commit();
    recorder.Stop();
    ops = recorder.Ops();
    for (std::size_t i = 0; i <= ops.size(); ++i) described.push_back(recorder.Describe(i));
  }
  ASSERT_GT(ops.size(), 5u);
  {
    // The rebuilt state itself, before any cut.
    TzvStorageRoad road(folder.Path());
    road.OpenTable();
    ASSERT_EQ("", BcCheck(road, before));
    ASSERT_EQ(400u, before.size());
  }
  int torn = 0;
  std::string firstTorn;
  for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
    for (bool power : {false, true}) {
      const std::string where =
          std::string(power ? "power cut" : "kill") + " at operation " + std::to_string(cut) + ": " + described[cut];
      zvWriteFolderImage(folder.Path(), power ? zvPowerCutImage(image, ops, cut) : zvKillImage(image, ops, cut));
      std::string problem;
      TBcRows rows;
      try {
        TzvStorageRoad road(folder.Path());
        road.OpenTable();
        problem = BcCheck(road, rows);
      } catch (const std::exception& e) {
        problem = std::string("reopening failed: ") + e.what();
      }
      for (const auto& entry : fs::directory_iterator(folder.Path()))
        if (entry.path().extension() == ".n$2") problem = "a journal is left";
      if (problem.empty() && rows != before) problem = "other rows";
      if (!problem.empty() && torn++ == 0) firstTorn = where + ": " + problem;
    }
  }
  EXPECT_EQ(0, torn) << firstTorn;
}
