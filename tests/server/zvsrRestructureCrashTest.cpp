// A pack of the road table is crash-safe: its file operations (writes, syncs, size changes, renames and removals)
// are recorded, and at every cut point the folder is rebuilt as a kill and as a power cut leave it and opened by a
// new engine (whose first database finishes or undoes a recorded swap): "Road" holds every row, found through both
// indices with the counts agreeing, and no backup, swap record or partly copied work table is left. Only an empty
// work table the preparation built before the task began may stay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvsrCrashHarness.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTable.h"

namespace fs = std::filesystem;

namespace {

using TRscRows = std::map<int32_t, TzvRoadRow>;

std::string RscCheck(TzvStorageRoad& aRoad, TRscRows& aRows) {
  aRows.clear();
  aRoad.Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
    aRows[aRow.Id] = aRow;
    return true;
  });
  std::vector<TzvRoadRow> list;
  for (const auto& [id, row] : aRows) list.push_back(row);
  if (aRoad.RecordCount() != aRows.size() || aRoad.KeyCount(TzvRoadIndex::riById) != aRows.size() ||
      aRoad.KeyCount(TzvRoadIndex::riByName) != aRows.size())
    return "the counts disagree";
  for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName})
    for (bool forward : {true, false})
      if (std::string p = zvRoadCheckScan(aRoad, index, forward, list); !p.empty()) return p;
  return "";
}

void RscPack(TzvStorageRoad& aRoad) {
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, aRoad.Database()->TablePack(u"Road", u"", task));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool done = false;
  TzvTaskStatus status{};
  while (!done && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(0, task->GetStatus(done, status));
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  task->Free();
  ASSERT_TRUE(done);
  ASSERT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
}

} // namespace

TEST(RestructureCrashTest, APackIsTheOldOrTheNewTableWholeAfterAKillOrAPowerCutAtEveryPoint) {
  zvRoadProcessStart();
  TzvTestTempFolder folder("zvsrRestructureCrash");
  TRscRows before;
  {
    TzvStorageRoad road(folder.Path());
    road.CreateTable();
    road.Begin();
    for (int32_t id = 1; id <= 120; ++id) road.Insert(zvRoadInsertedRow(id));
    for (int32_t id = 2; id <= 120; id += 4) ASSERT_TRUE(road.DeleteById(id));
    road.Commit();
    ASSERT_EQ("", RscCheck(road, before));
  }
  const TzvFolderImage image = zvReadFolderImage(folder.Path());
  std::vector<TzvFileOp> ops;
  std::vector<std::string> described;
  {
    TzvCrashRecorder recorder(folder.Path());
    {
      TzvStorageRoad road(folder.Path());
      RscPack(road);
    }
    recorder.Stop();
    ops = recorder.Ops();
    for (std::size_t i = 0; i <= ops.size(); ++i) described.push_back(recorder.Describe(i));
  }
  ASSERT_FALSE(HasFatalFailure());
  // The cut points from which a swap record names the work table: from then on no work table may stay.
  std::size_t recorded = ops.size();
  int renames = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].Kind == TzvFileOpKind::foRename && ops[i].NewName.find(".zvswap") != std::string::npos &&
        recorded == ops.size())
      recorded = i + 1;
    if (ops[i].Kind == TzvFileOpKind::foRename) ++renames;
  }
  std::printf("%zu operations recorded\n", ops.size());
  ASSERT_LT(recorded, ops.size());
  // After a power cut the record's name is there only once a folder sync made it durable.
  std::size_t recordedDurably = recorded;
  while (recordedDurably < ops.size() && ops[recordedDurably - 1].Kind != TzvFileOpKind::foFolderSync) ++recordedDurably;
  // Two record writes and at least two renames of table files.
  ASSERT_GE(renames, 4);
  int failed = 0;
  std::string first;
  for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
    for (bool power : {false, true}) {
      const std::string where =
          std::string(power ? "power cut" : "kill") + " at operation " + std::to_string(cut) + ": " + described[cut];
      zvWriteFolderImage(folder.Path(), power ? zvPowerCutImage(image, ops, cut) : zvKillImage(image, ops, cut));
      std::string problem;
      try {
        TzvStorageRoad road(folder.Path());
        road.OpenTable();
        TRscRows rows;
        problem = RscCheck(road, rows);
        if (problem.empty() && rows != before) problem = "other rows";
        road.CloseTable();
        if (problem.empty() && fs::exists(folder.Path() + "$PACK.zv1")) {
          if (cut >= (power ? recordedDurably : recorded)) {
            problem = "the work table is left";
          } else {
            TzvServerBaseTable* table = nullptr;
            bool readOnly = false;
            if (road.Database()->sdGetTable(table, u"$PACK", u"", false, readOnly, true, false) == 0 &&
                table->RecordEngine()->breGetRecordCount(nullptr) != 0)
              problem = "a work table with records is left";
          }
        }
      } catch (const std::exception& e) {
        problem = std::string("reopening failed: ") + e.what();
      }
      for (const auto& entry : fs::directory_iterator(folder.Path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("$Road_Backup", 0) == 0) problem += "; a backup is left";
        if (name.find(".zvswap") != std::string::npos) problem += "; a swap record is left";
      }
      if (!problem.empty() && failed++ == 0) first = where + ": " + problem;
    }
  }
  EXPECT_EQ(0, failed) << first;
}
