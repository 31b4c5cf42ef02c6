// A pack and a restructure of the road table (one file, or its indices in a second file) are crash-safe: its file operations (writes, syncs, size changes, renames and removals)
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
#include "zvsdFileDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerTable.h"
#include "zvsrRoadTableCheck.h"
#include "zvsrTaskTestWait.h"

namespace fs = std::filesystem;

namespace {

enum class TzvRscKind { rkPack, rkRestructure };

// The road's dictionary, its indices in a second file "ix" when aTwoFiles.
std::unique_ptr<TzvServerDataDict> RscDictionary(bool aTwoFiles) {
  auto dict = TzvStorageRoad::NewDictionary();
  if (aTwoFiles) {
    dict->FilesDescriptor()->AddFile(u"ix");
    for (int32_t i = 0; i < dict->IndicesDescriptor()->IndexCount(); ++i)
      dict->IndicesDescriptor()->IndexDescriptor(i)->SetFileNumber(1);
  }
  return dict;
}

// Packs "Road", or restructures it into the same layout (a mapping by name), and waits for the end.
void RscRun(TzvStorageRoad& aRoad, TzvRscKind aKind, bool aTwoFiles) {
  TzvAbstractTaskInfo* task = nullptr;
  if (aKind == TzvRscKind::rkPack) {
    ASSERT_EQ(0, aRoad.Database()->TablePack(u"Road", u"", task));
  } else {
    auto dict = RscDictionary(aTwoFiles);
    TzvTableMapperDescriptor mapping;
    mapping.MapAllTablesAndFieldsByName(dict.get(), dict.get(), TzvDataLossAction::dlaFail);
    ASSERT_EQ(0, aRoad.Database()->TableRestructure(u"Road", u"", dict.get(), &mapping, false, task));
  }
  bool done = false;
  const TzvTaskStatus status = zvsrWaitTaskEnd(task, &done);
  task->Free();
  ASSERT_TRUE(done);
  ASSERT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
}

} // namespace

TEST(RestructureCrashTest, APackOrARestructureIsTheOldOrTheNewTableWholeAfterAKillOrAPowerCutAtEveryPoint) {
  zvRoadProcessStart();
  struct TCase {
    const char* Name;
    TzvRscKind Kind;
    bool TwoFiles;
    const char16_t* Work;
  };
  for (const TCase& c : {TCase{"pack of a one-file table", TzvRscKind::rkPack, false, u"$PACK"},
                         TCase{"pack of a two-file table", TzvRscKind::rkPack, true, u"$PACK"},
                         TCase{"restructure of a two-file table", TzvRscKind::rkRestructure, true, u"$REST"}}) {
    SCOPED_TRACE(c.Name);
    const std::string work = zvStringToUtf8(c.Work);
    TzvTestTempFolder folder("zvsrRestructureCrash");
    TzvRoadRowsById before;
    {
      TzvStorageRoad road(folder.Path());
      auto dict = RscDictionary(c.TwoFiles);
      ASSERT_EQ(0, road.Database()->TableBuild(false, u"Road", u"", dict.get(), TzvTableScope::tsPersistent, false));
      road.OpenTable();
      road.Begin();
      for (int32_t id = 1; id <= 120; ++id) road.Insert(zvRoadInsertedRow(id));
      for (int32_t id = 2; id <= 120; id += 4) ASSERT_TRUE(road.DeleteById(id));
      road.Commit();
      ASSERT_EQ("", zvsrCheckRoadTable(road, before));
    }
    if (c.TwoFiles) {
      ASSERT_TRUE(fs::exists(folder.Path() + "Road.ix"));
    }
    const TzvFolderImage image = zvReadFolderImage(folder.Path());
    std::vector<TzvFileOp> ops;
    std::vector<std::string> described;
    {
      TzvCrashRecorder recorder(folder.Path());
      {
        TzvStorageRoad road(folder.Path());
        RscRun(road, c.Kind, c.TwoFiles);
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
    ASSERT_LT(recorded, ops.size());
    // After a power cut the record's name is there only once a folder sync made it durable.
    std::size_t recordedDurably = recorded;
    while (recordedDurably < ops.size() && ops[recordedDurably - 1].Kind != TzvFileOpKind::foFolderSync)
      ++recordedDurably;
    // Two record writes and the renames of the table files (two per file).
    ASSERT_GE(renames, 2 + (c.TwoFiles ? 4 : 2));
    int failed = 0;
    std::string first;
    for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
      for (bool power : {false, true}) {
        const std::string where = std::string(power ? "power cut" : "kill") + " at operation " +
                                  std::to_string(cut) + ": " + described[cut];
        zvWriteFolderImage(folder.Path(), power ? zvPowerCutImage(image, ops, cut) : zvKillImage(image, ops, cut));
        std::string problem;
        try {
          TzvStorageRoad road(folder.Path());
          road.OpenTable();
          TzvRoadRowsById rows;
          problem = zvsrCheckRoadTable(road, rows);
          if (problem.empty() && rows != before) problem = "other rows";
          road.CloseTable();
          if (problem.empty() && fs::exists(folder.Path() + work + ".zv1")) {
            if (cut >= (power ? recordedDurably : recorded)) {
              problem = "the work table is left";
            } else {
              TzvServerBaseTable* table = nullptr;
              bool readOnly = false;
              if (road.Database()->sdGetTable(table, c.Work, u"", false, readOnly, true, false) == 0 &&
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
          if (name.rfind(work + ".", 0) == 0 && name != work + ".zv1" && !fs::exists(folder.Path() + work + ".zv1"))
            problem += "; a file of the work table is left";
        }
        if (!problem.empty() && failed++ == 0) first = where + ": " + problem;
      }
    }
    EXPECT_EQ(0, failed) << first;
  }
}
