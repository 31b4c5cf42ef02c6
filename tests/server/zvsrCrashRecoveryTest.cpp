// A fail-safe commit against every crash the file layer can see: the commit's file operations are recorded, and at
// every cut point the folder is rebuilt as a kill and as a power cut would leave it, reopened and checked: the
// commit whole or absent, the earlier commits whole, every record found through both indices, the counts agreeing
// and no journal left.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvsdFmtBcd.h"
#include "zvsrCrashHarness.h"

namespace fs = std::filesystem;

namespace {

using TRows = std::map<int32_t, TzvRoadRow>;

TzvRoadRow Changed(const TzvRoadRow& aRow) {
  TzvRoadRow row = aRow;
  row.Name = u"Changed " + row.Name.substr(0, 8);
  row.Amount += 77;
  return row;
}

// The table's rows, checked for agreement between the record engine, both indices and the lookups; a problem goes
// into aProblem.
TRows ReadChecked(TzvStorageRoad& aRoad, std::string& aProblem) {
  TRows rows;
  aRoad.Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
    rows[aRow.Id] = aRow;
    return true;
  });
  std::vector<TzvRoadRow> list;
  for (const auto& [id, row] : rows)
    list.push_back(row);
  if (aRoad.RecordCount() != rows.size() || aRoad.KeyCount(TzvRoadIndex::riById) != rows.size() ||
      aRoad.KeyCount(TzvRoadIndex::riByName) != rows.size())
    aProblem = "the counts disagree";
  for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName})
    for (bool forward : {true, false})
      if (const std::string p = zvRoadCheckScan(aRoad, index, forward, list); !p.empty()) aProblem = p;
  TzvRoadRow found;
  TzvRefNr refNr = 0;
  for (const auto& [id, row] : rows)
    if (!aRoad.FindById(id, found, refNr) || !(found == row)) aProblem = "ID " + std::to_string(id) + " not found";
  return rows;
}

// What the crash states of one commit showed.
struct TOutcome {
  std::size_t Operations = 0;
  int Whole = 0;  // the commit is there
  int Absent = 0; // the table is as before the commit
  int Torn = 0;   // anything else: a mixture, disagreeing indices or counts, a journal left
  std::string FirstTorn;
};

// Builds a table in a fail-safe commit, records a second commit (fail-safe or not) that modifies, deletes and adds
// records, then reopens every crash state of that commit.
TOutcome RunEveryCrash(bool aFailSafe) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrCrash");
  TRows before;
  {
    TzvStorageRoad road(folder.Path());
    road.SetFailSafe(true);
    road.CreateTable();
    road.Begin();
    for (int32_t id = 1; id <= 120; ++id) {
      road.Insert(zvRoadInsertedRow(id));
      before[id] = zvRoadInsertedRow(id);
    }
    road.Commit();
  }
  const TzvFolderImage image = zvReadFolderImage(folder.Path());
  TRows after = before;
  std::vector<TzvFileOp> ops;
  std::vector<std::string> described;
  {
    TzvCrashRecorder recorder(folder.Path());
    TzvStorageRoad road(folder.Path());
    road.SetFailSafe(aFailSafe);
    road.OpenTable();
    road.Begin();
    TzvRoadRow row;
    TzvRefNr refNr = 0;
    // Changes, removals and new records: blocks change and the file grows.
    for (int32_t id = 5; id <= 40; id += 5) {
      EXPECT_TRUE(road.FindById(id, row, refNr));
      road.Modify(refNr, row, Changed(row));
      after[id] = Changed(row);
    }
    for (int32_t id = 7; id <= 42; id += 7) {
      if (id % 5 == 0) continue;
      EXPECT_TRUE(road.FindById(id, row, refNr));
      road.Delete(refNr, row);
      after.erase(id);
    }
    for (int32_t id = 1000; id < 1150; ++id) {
      road.Insert(zvRoadInsertedRow(id));
      after[id] = zvRoadInsertedRow(id);
    }
    road.Commit();
    recorder.Stop();
    ops = recorder.Ops();
    for (std::size_t i = 0; i <= ops.size(); ++i)
      described.push_back(recorder.Describe(i));
  }
  TOutcome outcome;
  outcome.Operations = ops.size();
  for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
    for (bool power : {false, true}) {
      const std::string where =
          std::string(power ? "power cut" : "kill") + " at operation " + std::to_string(cut) + ": " + described[cut];
      zvWriteFolderImage(folder.Path(), power ? zvPowerCutImage(image, ops, cut) : zvKillImage(image, ops, cut));
      std::string problem;
      TRows rows;
      try {
        TzvStorageRoad road(folder.Path());
        road.OpenTable();
        rows = ReadChecked(road, problem);
      } catch (const std::exception& e) {
        problem = std::string("reopening failed: ") + e.what();
      }
      for (const auto& entry : fs::directory_iterator(folder.Path()))
        if (entry.path().extension() == ".n$2") problem = "a journal is left";
      // Once the commit returned only its result may show.
      if (problem.empty() && rows == after) {
        ++outcome.Whole;
      } else if (problem.empty() && rows == before && cut < ops.size()) {
        ++outcome.Absent;
      } else {
        if (outcome.Torn++ == 0) outcome.FirstTorn = where + (problem.empty() ? ": a mixture" : ": " + problem);
      }
    }
  }
  return outcome;
}

TEST(CrashRecoveryTest, AFailSafeCommitIsWholeOrAbsentAfterAKillOrAPowerCutAtEveryPoint) {
  const TOutcome o = RunEveryCrash(true);
  std::cout << o.Operations << " operations; " << o.Whole << " crash states with the commit, " << o.Absent
            << " without" << std::endl;
  ASSERT_GT(o.Operations, 10u);
  EXPECT_EQ(o.Torn, 0) << o.FirstTorn;
  // Both outcomes occurred: the cut points reach into the commit from both sides.
  EXPECT_GT(o.Whole, 0);
  EXPECT_GT(o.Absent, 0);
}

// The harness has teeth: the same commit without a journal is torn by some crash (this is the documented limit of
// commits that are not fail-safe).
TEST(CrashRecoveryTest, ACommitWithoutAJournalCanBeTornByACrashInItsFlush) {
  const TOutcome o = RunEveryCrash(false);
  EXPECT_GT(o.Torn, 0);
}

} // namespace
