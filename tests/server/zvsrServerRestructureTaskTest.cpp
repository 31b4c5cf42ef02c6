// The restructure task on the storage road's table, run end to end through the database's pack: the progress it
// reports, the copy it swaps in (records, both indices, key counts, the stored name), the three-step swap with a hook
// between its steps, and the failures that must leave the source as it was (a failing rename, a count that differs
// after the commit, a cancel during the copy).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvllStreams.h"
#include "zvsrCrashHarness.h"
#include "zvsrRecordEngine.h"
#include "zvsdTableDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerFolder.h"
#include "zvsrServerRestructureTask.h"
#include "zvsrServerTable.h"
#include "zvsrRoadTableCheck.h"
#include "zvsrTaskTestWait.h"
#include "zvsrServerTableCursor.h"

namespace fs = std::filesystem;

namespace {

// The names in the folder that a swap or a copy leaves behind.
std::vector<std::string> RtLeftovers(const std::string& aFolder) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(aFolder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("$Road_Backup", 0) == 0 || name.rfind("$PACK", 0) == 0 ||
        name.find(".zvswap") != std::string::npos)
      left.push_back(name);
  }
  return left;
}

// The files of the table "Road" with their bytes.
TzvFolderImage RtRoadFiles(const std::string& aFolder) {
  TzvFolderImage image = zvReadFolderImage(aFolder);
  for (auto it = image.begin(); it != image.end();)
    it = it->first.rfind("Road.", 0) == 0 ? std::next(it) : image.erase(it);
  return image;
}

class RestructureTaskTest : public ::testing::Test {
protected:
  // The server layer registers the task's maker and the task thread.
  static void SetUpTestSuite() { zvRoadProcessStart(); }
  void SetUp() override {
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    Road->CreateTable();
    Road->Begin();
    // Gaps, so that the pack has something to squeeze out.
    for (int32_t id = 1; id <= 40; ++id) Road->Insert(zvRoadInsertedRow(id));
    for (int32_t id = 1; id <= 40; id += 3) ASSERT_TRUE(Road->DeleteById(id));
    Road->Commit();
    ASSERT_EQ("", zvsrCheckRoadTable(*Road, Before));
    Road->CloseTable();
  }
  void TearDown() override {
    gzvRestructureSwapHook = nullptr;
    gzvRestructureCountHook = nullptr;
    gzvRestructureSnapshotHook = nullptr;
  }
  // Packs "Road" and waits for the end; the final status.
  TzvTaskStatus Pack() {
    TzvAbstractTaskInfo* task = nullptr;
    const TzvResult r = Road->Database()->TablePack(u"Road", u"", task);
    EXPECT_EQ(0, r) << zvStringToUtf8(LastMessage());
    if (task == nullptr) return {};
    Task = task;
    const TzvTaskStatus status = zvsrWaitTaskEnd(task);
    task->Free();
    Task = nullptr;
    return status;
  }
  static TzvString LastMessage() {
    TzvResult code = 0;
    TzvString message;
    GetLastConvertedException(code, message);
    return message;
  }

  TzvTestTempFolder Folder{"zvsrRestructureTask"};
  std::unique_ptr<TzvStorageRoad> Road;
  TzvRoadRowsById Before;
  std::atomic<TzvAbstractTaskInfo*> Task{nullptr};
};

} // namespace

TEST_F(RestructureTaskTest, PackReportsEveryTenRecordsAndSwapsInAWholeCopy) {
  std::vector<std::pair<uint32_t, uint32_t>> snapshots;
  gzvRestructureSnapshotHook = [&](uint32_t aRead, uint32_t aWritten, TzvResult aCode) {
    if (aCode == 0) snapshots.emplace_back(aRead, aWritten);
  };
  const TzvTaskStatus status = Pack();
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_EQ(Before.size(), status.tsRecsRead);
  EXPECT_EQ(Before.size(), status.tsRecsWritten);
  EXPECT_TRUE(status.tsFinished);
  ASSERT_EQ(26u, Before.size());
  // Reports after records 10 and 20, then the node's end (written only after the commit).
  ASSERT_GE(snapshots.size(), 3u);
  EXPECT_EQ(std::make_pair(10u, 0u), snapshots[0]);
  EXPECT_EQ(std::make_pair(20u, 0u), snapshots[1]);
  EXPECT_EQ(std::make_pair(26u, 26u), snapshots[2]);
  EXPECT_EQ(std::vector<std::string>{}, RtLeftovers(Folder.Path()));
  Road->OpenTable();
  TzvRoadRowsById after;
  EXPECT_EQ("", zvsrCheckRoadTable(*Road, after));
  EXPECT_EQ(Before, after);
  // The copy carries the source's name.
  TzvMemoryStream stream;
  ASSERT_EQ(0, Road->Cursor(TzvRoadIndex::riById)->sbcTableStreamRead(u"$TableName", &stream, true));
  stream.SetPosition(0);
  TzvReader reader(stream);
  EXPECT_EQ(TzvString(u"Road"), reader.ReadString());
  // And it reopens cold, in a new engine.
  Road.reset();
  TzvStorageRoad cold(Folder.Path());
  cold.OpenTable();
  EXPECT_EQ("", zvsrCheckRoadTable(cold, after));
  EXPECT_EQ(Before, after);
}

TEST_F(RestructureTaskTest, WhileTheSwapRunsTheSourceIsUnderAUniqueBackupName) {
  std::vector<std::vector<std::string>> seen;
  // A table already named like the backup makes the name unique.
  fs::copy_file(Folder.Path() + "Road.zv1", Folder.Path() + "$Road_Backup.zv1");
  gzvRestructureSwapHook = [&](int aStep) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder.Path()))
      if (e.path().extension() == ".zv1") names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    seen.push_back(names);
    (void)aStep;
  };
  const TzvTaskStatus status = Pack();
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  ASSERT_EQ(3u, seen.size());
  auto has = [](const std::vector<std::string>& aNames, const std::string& aName) {
    return std::find(aNames.begin(), aNames.end(), aName) != aNames.end();
  };
  // Step 1: the source is the backup, the copy still under its work name.
  EXPECT_TRUE(has(seen[0], "$Road_Backup1.zv1"));
  EXPECT_FALSE(has(seen[0], "Road.zv1"));
  // Step 2: the copy is under the source's name.
  EXPECT_TRUE(has(seen[1], "Road.zv1"));
  EXPECT_TRUE(has(seen[1], "$Road_Backup1.zv1"));
  EXPECT_FALSE(has(seen[2], "$PACK.zv1"));
  EXPECT_TRUE(fs::exists(Folder.Path() + "$Road_Backup.zv1"));
  EXPECT_FALSE(fs::exists(Folder.Path() + "$Road_Backup1.zv1"));
  Road->OpenTable();
  TzvRoadRowsById after;
  EXPECT_EQ("", zvsrCheckRoadTable(*Road, after));
  EXPECT_EQ(Before, after);
}

TEST_F(RestructureTaskTest, AFailingStepOfTheSwapLeavesTheSourceAndRemovesTheCopy) {
  for (int failing : {1, 2}) {
    SCOPED_TRACE("failing step " + std::to_string(failing));
    const TzvFolderImage source = RtRoadFiles(Folder.Path());
    gzvRestructureSwapHook = [failing](int aStep) {
      if (aStep == failing) throw EzvBaseException(zvrcFileRenameError, TzvString(u"rename refused by the test"));
    };
    const TzvTaskStatus status = Pack();
    EXPECT_EQ(uint32_t(zvrcFileRenameError), status.tsErrorCode);
    EXPECT_EQ(std::vector<std::string>{}, RtLeftovers(Folder.Path()));
    EXPECT_EQ(source, RtRoadFiles(Folder.Path()));
    Road->OpenTable();
    TzvRoadRowsById after;
    EXPECT_EQ("", zvsrCheckRoadTable(*Road, after));
    EXPECT_EQ(Before, after);
    Road->CloseTable();
  }
}

TEST_F(RestructureTaskTest, AFailingFinalDeleteKeepsTheResultAndTheNextOpenRemovesTheBackup) {
  gzvRestructureSwapHook = [](int aStep) {
    if (aStep == 3) throw EzvBaseException(zvrcFileDeleteError, TzvString(u"delete refused by the test"));
  };
  const TzvTaskStatus status = Pack();
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_FALSE(RtLeftovers(Folder.Path()).empty());
  Road.reset();
  TzvStorageRoad cold(Folder.Path());
  EXPECT_EQ(std::vector<std::string>{}, RtLeftovers(Folder.Path()));
  cold.OpenTable();
  TzvRoadRowsById after;
  EXPECT_EQ("", zvsrCheckRoadTable(cold, after));
  EXPECT_EQ(Before, after);
}

TEST_F(RestructureTaskTest, ACountThatDiffersOrACancelLeavesTheSourceByteIdentical) {
  struct TCase {
    const char* Name;
    uint32_t Code;
  };
  for (const TCase& c : {TCase{"a count that differs after the commit", zvrcCorruptFile},
                         TCase{"a cancel during the copy", zvrcUpdateAborted}}) {
    SCOPED_TRACE(c.Name);
    const TzvFolderImage source = RtRoadFiles(Folder.Path());
    if (c.Code == zvrcCorruptFile) {
      gzvRestructureCountHook = [](uint32_t& aCount) { ++aCount; };
      gzvRestructureSnapshotHook = nullptr;
    } else {
      gzvRestructureCountHook = nullptr;
      gzvRestructureSnapshotHook = [this](uint32_t aRead, uint32_t, TzvResult) {
        if (aRead != 10) return;
        // The task is handed out when its thread has started: wait for it (bounded).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Task.load() == nullptr && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (TzvAbstractTaskInfo* task = Task.load(); task != nullptr) task->Cancel();
      };
    }
    const TzvTaskStatus status = Pack();
    EXPECT_EQ(c.Code, status.tsErrorCode);
    EXPECT_TRUE(status.tsFinished);
    EXPECT_EQ(std::vector<std::string>{}, RtLeftovers(Folder.Path()));
    EXPECT_EQ(source, RtRoadFiles(Folder.Path()));
    Road->OpenTable();
    TzvRoadRowsById after;
    EXPECT_EQ("", zvsrCheckRoadTable(*Road, after));
    EXPECT_EQ(Before, after);
    Road->CloseTable();
  }
}

TEST_F(RestructureTaskTest, ABackupLandsInTheOtherFolderWithFieldsOnlyAndEveryRecord) {
  // A folder of its own below the data folder, which the engine serves.
  const std::string other = Folder.Path() + "backup/";
  fs::create_directories(other);
  TzvStorageRoad target(*Road, other);
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, Road->Database()->TableBackup(u"Road", u"", target.Database(), task)) << zvStringToUtf8(LastMessage());
  const TzvTaskStatus status = zvsrWaitTaskEnd(task);
  task->Free();
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_EQ(Before.size(), status.tsRecsWritten);
  // The target folder's inactive tables were closed.
  {
    TzvServerFolder* folder = target.Database()->Folder();
    const TzvPadlockGuard tables(folder->sfTablesPadlock);
    EXPECT_EQ(nullptr, folder->sfFindTable(u"Road"));
  }
  TzvServerBaseTable* table = nullptr;
  bool readOnly = false;
  ASSERT_EQ(0, target.Database()->sdGetTable(table, u"Road", u"", false, readOnly, true, false));
  EXPECT_EQ(nullptr, table->TableDescriptor()->IndicesDescriptor());
  Road->OpenTable();
  TzvRoadRowsById copied;
  std::vector<uint8_t> record(size_t(table->FieldsDescriptor()->RecordLength()) + 16);
  for (TzvRefNr from = 0;;) {
    TzvRefNr ref = 0;
    table->RecordEngine()->ReadNextRecord(nullptr, from, ref, record.data());
    if (ref == 0) break;
    const TzvRoadRow row = Road->RecordToRow(record.data());
    copied[row.Id] = row;
    from = ref;
  }
  EXPECT_EQ(Before, copied);
  // The source stayed where it was.
  TzvRoadRowsById after;
  EXPECT_EQ("", zvsrCheckRoadTable(*Road, after));
  EXPECT_EQ(Before, after);
}

// A table with nested tables ("Audit" holding "Sub", then "Notes"): the root is copied first, then each child depth
// first; the progress totals add up across the nodes; every child's records are in the packed table.
TEST_F(RestructureTaskTest, NestedTablesAreCopiedRootFirstThenDepthFirst) {
  auto dict = TzvStorageRoad::NewDictionary();
  for (const char16_t* name : {u"Audit", u"Notes"}) {
    TzvNestedTableDescriptor* child = dict->TablesDescriptor()->AddTable(name);
    child->FieldsDescriptor()->AddField(u"Line", u"", TzvFieldType::zvtInt32, 0, 0, false);
    child->AddRecordDescriptor()->SetRecordEngine(u"Static");
    if (TzvString(name) == u"Audit") {
      TzvNestedTableDescriptor* sub = child->TablesDescriptor()->AddTable(u"Sub");
      sub->FieldsDescriptor()->AddField(u"X", u"", TzvFieldType::zvtInt32, 0, 0, false);
      sub->AddRecordDescriptor()->SetRecordEngine(u"Static");
    }
  }
  TzvServerDatabase* db = Road->Database();
  // The road's table lays the root's records out (T's root has its fields).
  Road->OpenTable();
  ASSERT_EQ(0, db->TableBuild(false, u"T", u"", dict.get(), TzvTableScope::tsPersistent, false))
      << zvStringToUtf8(LastMessage());
  // Records per table: the root 3, Audit 11, Sub 12, Notes 13.
  const std::vector<std::pair<TzvString, int32_t>> tables = {{u"T", 3}, {u"T:Audit", 11}, {u"T:Audit:Sub", 12},
                                                              {u"T:Notes", 13}};
  auto count = [&](const TzvString& aName) {
    TzvAbstractCursor* c = nullptr;
    EXPECT_EQ(0, db->CursorOpen(c, aName, u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 5000, u"", -1, false,
                                {}, 500, nullptr))
        << zvStringToUtf8(aName);
    uint32_t n = 0;
    if (c != nullptr) {
      EXPECT_EQ(0, c->GetRecordCount(n, false));
      c->Free();
    }
    return n;
  };
  for (const auto& [name, records] : tables) {
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, db->CursorOpen(c, name, u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 5000, u"", -1, false,
                                {}, 500, nullptr))
        << zvStringToUtf8(name) << ": " << zvStringToUtf8(LastMessage());
    auto* cursor = static_cast<TzvServerTableCursor*>(c);
    TzvFieldsDescriptor* fields = cursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(size_t(fields->RecordLength()) + 16);
    for (int32_t i = 1; i <= records; ++i) {
      fields->InitRecord(r.data());
      if (name == u"T")
        Road->RowToRecord(zvRoadInsertedRow(1000 + i), r.data());
      else
        fields->fsdSetFieldByIndexAsVariant(r.data(), 0, TzvVariant(int32_t(i)));
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr)) << zvStringToUtf8(LastMessage());
    }
    c->Free();
  }
  std::vector<uint32_t> reads;
  gzvRestructureSnapshotHook = [&](uint32_t aRead, uint32_t aWritten, TzvResult aCode) {
    if (aCode == 0 && aRead == aWritten && (reads.empty() || reads.back() != aRead)) reads.push_back(aRead);
  };
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, db->TablePack(u"T", u"", task)) << zvStringToUtf8(LastMessage());
  const TzvTaskStatus status = zvsrWaitTaskEnd(task);
  task->Free();
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_EQ(39u, status.tsRecsRead);
  EXPECT_EQ(39u, status.tsRecsWritten);
  EXPECT_EQ(39u, status.tsTotalRecs);
  // Each node's end report, the totals of the nodes before it added: T, Audit, Sub, Notes.
  EXPECT_EQ((std::vector<uint32_t>{3, 14, 26, 39}), reads);
  for (const auto& [name, records] : tables) EXPECT_EQ(uint32_t(records), count(name)) << zvStringToUtf8(name);
}
