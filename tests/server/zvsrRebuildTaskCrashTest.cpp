// The index rebuild task commits fail-safe, so it is all or none: "ByName" of a filled road table is rebuilt by the
// database's rebuild task on its task thread; the run's file operations are recorded, and at every cut point (every
// write, sync and size change) the folder is rebuilt as a kill and as a power cut leave it, reopened and checked:
// every record found through both indices, the key counts agreeing with the record count, no journal left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvsdFmtBcd.h"
#include "zvsrCrashHarness.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTasks.h"

namespace {

using TRcRows = std::map<int32_t, TzvRoadRow>;

std::string RcCheck(TzvStorageRoad& aRoad, TRcRows& aRows) {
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

// The task thread and the rebuild maker while it lives; what was registered before comes back after.
struct TzvRcTasksRegistered {
  TzvRcTasksRegistered() : Makers(zvSetServerTaskMakers({})), Starter(zvSetServerTaskStarter(nullptr)) {
    zvRegisterServerTasks();
  }
  ~TzvRcTasksRegistered() {
    zvUnregisterServerTasks();
    zvSetServerTaskMakers(Makers);
    zvSetServerTaskStarter(Starter);
  }
  TzvServerTaskMakers Makers;
  TzvServerTaskStarter Starter;
};

} // namespace

TEST(RebuildTaskCrashTest, ARebuildIsWholeOrAbsentAfterAKillOrAPowerCutAtEveryPoint) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrRebuildCrash");
  {
    TzvStorageRoad road(folder.Path());
    road.CreateTable();
    road.Begin();
    for (int32_t id = 1; id <= 200; ++id) road.Insert(zvRoadInsertedRow(id));
    road.Commit();
  }
  const TzvFolderImage image = zvReadFolderImage(folder.Path());
  std::vector<TzvFileOp> ops;
  std::vector<std::string> described;
  {
    TzvStorageRoad road(folder.Path());
    const TzvRcTasksRegistered tasks;
    TzvCrashRecorder recorder(folder.Path());
    TzvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(0, road.Database()->TableRebuildIndex(TzvStorageRoad::cTableName, road.Password(), u"ByName", -1, task));
    ASSERT_NE(nullptr, task);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool completed = false;
    TzvTaskStatus status;
    while (task->GetStatus(completed, status) == 0 && !completed && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(completed);
    EXPECT_EQ(0u, status.tsErrorCode);
    EXPECT_EQ(200u, status.tsRecsWritten);
    task->Free();
    recorder.Stop();
    ops = recorder.Ops();
    for (std::size_t i = 0; i <= ops.size(); ++i) described.push_back(recorder.Describe(i));
  }
  ASSERT_GT(ops.size(), 5u);
  TRcRows before;
  {
    TzvStorageRoad road(folder.Path());
    road.OpenTable();
    ASSERT_EQ("", RcCheck(road, before));
    ASSERT_EQ(200u, before.size());
  }
  int torn = 0;
  std::string firstTorn;
  for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
    for (bool power : {false, true}) {
      const std::string where =
          std::string(power ? "power cut" : "kill") + " at operation " + std::to_string(cut) + ": " + described[cut];
      zvWriteFolderImage(folder.Path(), power ? zvPowerCutImage(image, ops, cut) : zvKillImage(image, ops, cut));
      std::string problem;
      TRcRows rows;
      try {
        TzvStorageRoad road(folder.Path());
        road.OpenTable();
        problem = RcCheck(road, rows);
      } catch (const std::exception& e) {
        problem = std::string("reopening failed: ") + e.what();
      }
      for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        if (entry.path().extension() == ".n$2") problem = "a journal is left";
      if (problem.empty() && rows != before) problem = "other rows";
      if (!problem.empty() && torn++ == 0) firstTorn = where + ": " + problem;
    }
  }
  EXPECT_EQ(0, torn) << firstTorn;
}
