// The recover task through the database's TableRecover, run by the task thread, on the road table: an undamaged
// table comes back whole in "Road_Recovered" with "Road_Failed" empty and a progress report after every block; with
// data blocks overwritten on disk, every record of the readable blocks comes back and nothing else; a cancel commits
// what was saved and shows 13062.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvsrBufferManager.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrSubEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerRecoverTask.h"
#include "zvsrServerTable.h"
#include "zvsrTaskTestWait.h"

namespace {

using TRvRows = std::map<int32_t, TzvRoadRow>;

class RecoverTaskTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { zvRoadProcessStart(); }
  void SetUp() override {
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    Road->CreateTable();
    Road->Begin();
    for (int32_t id = 1; id <= 300; ++id) Road->Insert(zvRoadInsertedRow(id));
    Road->Commit();
    Road->Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
      Before[aRow.Id] = aRow;
      return true;
    });
    // The record engine's blocks, with the IDs of the records each holds.
    TzvServerRootTable* table = Road->Table();
    TzvBaseFile* file = table->MainFile();
    BlockSize = file->PhysicalBlockSize();
    const int32_t owner = table->RecordEngine()->GetRecoverID();
    std::set<int32_t> indexOwners;
    if (TzvBaseIndicesEngine* indices = table->IndicesEngine(); indices != nullptr) indexOwners.insert(indices->ID());
    file->IterateBlocks(nullptr, [&](void*, TzvBlockNumber aNumber, PzvBlock aBlock) {
      if (aBlock != nullptr && indexOwners.count(file->fiHeaderAccessFactory->GetID(aBlock)) != 0 &&
          file->fiHeaderAccessFactory->GetID(aBlock) != owner)
        IndexBlocks.insert(aNumber);
      if (aBlock != nullptr && file->fiHeaderAccessFactory->GetID(aBlock) == owner) {
        PzvRecordBuffer data = nullptr;
        std::vector<uint8_t> record(size_t(table->FieldsDescriptor()->RecordLength()) + 16);
        table->RecordEngine()->RecoverIterate(
            aBlock, aNumber, &data,
            [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
              DataBlocks[aNumber].insert(Road->RecordToRow(aRecord != nullptr ? aRecord : data).Id);
              return TzvRecordIteratorResult::rirContinue;
            },
            nullptr);
      }
      return TzvBlockIteratorResult::birContinue;
    });
    Road->CloseTable();
  }
  void TearDown() override {
    gzvRecoverSnapshotHook = nullptr;
    gzvRecoverBlockHook = nullptr;
  }

  TzvTaskStatus Recover() {
    TzvAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(0, Road->Database()->TableRecover(u"Road", u"", task));
    if (task == nullptr) return {};
    Task = task;
    const TzvTaskStatus status = zvsrWaitTaskEnd(task);
    task->Free();
    Task = nullptr;
    return status;
  }
  // The rows of a recovered table (its records, read through the record engine).
  TRvRows RowsOf(const TzvString& aName, const TzvString& aDecoder = u"Road") {
    TRvRows rows;
    // The road's table (or aDecoder, a table of the same fields) decodes the records: the recovered tables have its
    // fields.
    Road->OpenTable(aDecoder);
    TzvServerBaseTable* table = nullptr;
    bool readOnly = false;
    EXPECT_EQ(0, Road->Database()->sdGetTable(table, aName, u"", false, readOnly, true, false));
    if (table == nullptr) return rows;
    std::vector<uint8_t> record(size_t(table->FieldsDescriptor()->RecordLength()) + 16);
    TzvRefNr from = 0;
    for (;;) {
      TzvRefNr ref = 0;
      table->RecordEngine()->ReadNextRecord(nullptr, from, ref, record.data());
      if (ref == 0) break;
      const TzvRoadRow row = Road->RecordToRow(record.data());
      rows[row.Id] = row;
      from = ref;
    }
    return rows;
  }

  TzvTestTempFolder Folder{"zvsrRecoverTask"};
  std::unique_ptr<TzvStorageRoad> Road;
  TRvRows Before;
  std::map<TzvBlockNumber, std::set<int32_t>> DataBlocks;
  std::set<TzvBlockNumber> IndexBlocks;
  uint32_t BlockSize = 0;
  std::atomic<TzvAbstractTaskInfo*> Task{nullptr};
};

} // namespace

TEST_F(RecoverTaskTest, AnUndamagedTableComesBackWholeWithAReportAfterEveryBlock) {
  ASSERT_GE(DataBlocks.size(), 2u);
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  gzvRecoverSnapshotHook = [&](uint32_t aRead, uint32_t aWritten, TzvResult aCode) {
    if (aCode == 0) reports.emplace_back(aRead, aWritten);
  };
  const TzvTaskStatus status = Recover();
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  const uint32_t blocks = uint32_t(std::filesystem::file_size(Folder.Path() + "Road.zv1") / BlockSize);
  EXPECT_EQ(blocks, status.tsTotalRecs);
  EXPECT_EQ(blocks, status.tsRecsRead);
  EXPECT_EQ(blocks, status.tsRecsWritten);
  // One report per block, counting up, then the final one.
  ASSERT_EQ(size_t(blocks) + 1, reports.size());
  for (uint32_t i = 0; i < blocks; ++i) EXPECT_EQ(std::make_pair(i + 1, i + 1), reports[i]);
  EXPECT_EQ(Before, RowsOf(u"Road_Recovered"));
  EXPECT_TRUE(RowsOf(u"Road_Failed").empty());
}

TEST_F(RecoverTaskTest, DamagedDataBlocksLoseOnlyTheirOwnRecords) {
  ASSERT_GE(DataBlocks.size(), 3u);
  // Two data blocks overwritten on disk.
  std::set<int32_t> lost;
  int damaged = 0;
  for (const auto& [number, ids] : DataBlocks) {
    if (damaged++ == 2) break;
    std::fstream f(Folder.Path() + "Road.zv1", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(number) * BlockSize);
    const std::string junk(BlockSize, '\xA5');
    f.write(junk.data(), std::streamsize(junk.size()));
    lost.insert(ids.begin(), ids.end());
  }
  ASSERT_FALSE(lost.empty());
  const TzvTaskStatus status = Recover();
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_EQ(status.tsTotalRecs, status.tsRecsRead);
  EXPECT_LE(status.tsRecsWritten, status.tsRecsRead);
  TRvRows expected = Before;
  for (int32_t id : lost) expected.erase(id);
  EXPECT_EQ(expected, RowsOf(u"Road_Recovered"));
  EXPECT_TRUE(RowsOf(u"Road_Failed").empty());
}

// The source opens without its indices: with every index block overwritten on disk, the task still runs to its end
// and every record reaches "Road_Recovered". The file layer still reads the overwritten blocks (they count as
// written); their owner ids name no node, so they add nothing.
TEST_F(RecoverTaskTest, ADamagedIndexKeepsNoRecordFromTheTask) {
  ASSERT_FALSE(IndexBlocks.empty());
  {
    std::fstream f(Folder.Path() + "Road.zv1", std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(BlockSize, '\x5A');
    for (TzvBlockNumber number : IndexBlocks) {
      f.seekp(std::streamoff(number) * BlockSize);
      f.write(junk.data(), std::streamsize(junk.size()));
    }
    ASSERT_TRUE(f.good());
  }
  const TzvTaskStatus status = Recover();
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  const uint32_t blocks = uint32_t(std::filesystem::file_size(Folder.Path() + "Road.zv1") / BlockSize);
  EXPECT_EQ(blocks, status.tsRecsRead);
  EXPECT_EQ(blocks, status.tsRecsWritten);
  // The damaged table itself is no decoder any more: the recovered one is.
  EXPECT_EQ(Before, RowsOf(u"Road_Recovered", u"Road_Recovered"));
  EXPECT_TRUE(RowsOf(u"Road_Failed", u"Road_Recovered").empty());
}

TEST_F(RecoverTaskTest, ACancelCommitsWhatWasSavedAndShows13062) {
  const TzvBlockNumber stopAt = std::next(DataBlocks.begin())->first + 1;
  gzvRecoverSnapshotHook = [&](uint32_t aRead, uint32_t, TzvResult) {
    if (aRead != stopAt) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Task.load() == nullptr && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (TzvAbstractTaskInfo* task = Task.load(); task != nullptr) task->Cancel();
  };
  const TzvTaskStatus status = Recover();
  EXPECT_EQ(uint32_t(zvrcUpdateAborted), status.tsErrorCode);
  // The first two data blocks' records were saved and committed; the rest was never read.
  TRvRows expected;
  for (auto it = DataBlocks.begin(); it != DataBlocks.end() && it->first < stopAt; ++it)
    for (int32_t id : it->second) expected[id] = Before.at(id);
  EXPECT_EQ(expected, RowsOf(u"Road_Recovered"));
}

// Nested tables are saved into the nested tables of "_Recovered" named by the map-to rule, every record of each.
TEST_F(RecoverTaskTest, NestedTablesAreSavedIntoTheRecoveredTablesChildren) {
  auto dict = TzvStorageRoad::NewDictionary();
  for (const char16_t* name : {u"Audit", u"Notes"}) {
    TzvNestedTableDescriptor* child = dict->TablesDescriptor()->AddTable(name);
    child->FieldsDescriptor()->AddField(u"Line", u"", TzvFieldType::zvtInt32, 0, 0, false);
    child->AddRecordDescriptor()->SetRecordEngine(u"Static");
  }
  TzvServerDatabase* db = Road->Database();
  Road->OpenTable();
  ASSERT_EQ(0, db->TableBuild(false, u"T", u"", dict.get(), TzvTableScope::tsPersistent, false))
      << zvStringToUtf8(LastMessage());
  const std::vector<std::pair<TzvString, int32_t>> tables = {{u"T", 4}, {u"T:Audit", 21}, {u"T:Notes", 9}};
  auto count = [&](const TzvString& aName) {
    TzvAbstractCursor* c = nullptr;
    EXPECT_EQ(0, db->CursorOpen(c, aName, u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 5000, u"", -1, false,
                                {}, 500, nullptr))
        << zvStringToUtf8(aName) << ": " << zvStringToUtf8(LastMessage());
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
                                {}, 500, nullptr));
    TzvFieldsDescriptor* fields = static_cast<TzvServerTableCursor*>(c)->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(size_t(fields->RecordLength()) + 16);
    for (int32_t i = 1; i <= records; ++i) {
      fields->InitRecord(r.data());
      if (name == u"T")
        Road->RowToRecord(zvRoadInsertedRow(500 + i), r.data());
      else
        fields->fsdSetFieldByIndexAsVariant(r.data(), 0, TzvVariant(int32_t(i)));
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr)) << zvStringToUtf8(LastMessage());
    }
    c->Free();
  }
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, db->TableRecover(u"T", u"", task)) << zvStringToUtf8(LastMessage());
  bool done = false;
  const TzvTaskStatus status = zvsrWaitTaskEnd(task, &done);
  task->Free();
  ASSERT_TRUE(done);
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_EQ(4u, count(u"T_Recovered"));
  EXPECT_EQ(21u, count(u"T_Recovered:Audit"));
  EXPECT_EQ(9u, count(u"T_Recovered:Notes"));
  EXPECT_EQ(0u, count(u"T_Failed"));
}

// A table of about a thousand blocks, two data blocks overwritten on disk: a report after every block, read counting
// the blocks visited and written the blocks the file layer could read (the overwritten ones too: only their records
// are lost); the final report repeats the totals.
TEST_F(RecoverTaskTest, AThousandBlocksReportAfterEveryBlockWithReadVisitedAndWrittenReadable) {
  Road->OpenTable();
  TzvBaseFile* file = Road->Table()->MainFile();
  int32_t id = 300;
  while (file->PhysicalBlockCount() < 1000) {
    Road->Begin();
    for (int i = 0; i < 2000; ++i) Road->Insert(zvRoadInsertedRow(++id));
    Road->Commit();
  }
  Road->CloseTable();
  const uint32_t blocks = uint32_t(std::filesystem::file_size(Folder.Path() + "Road.zv1") / BlockSize);
  ASSERT_GE(blocks, 1000u);
  std::set<TzvBlockNumber> damaged;
  std::set<int32_t> lost;
  for (auto it = DataBlocks.begin(); it != DataBlocks.end() && damaged.size() < 2; ++it) {
    damaged.insert(it->first);
    lost.insert(it->second.begin(), it->second.end());
  }
  {
    std::fstream f(Folder.Path() + "Road.zv1", std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(BlockSize, '\xA5');
    for (TzvBlockNumber number : damaged) {
      f.seekp(std::streamoff(number) * BlockSize);
      f.write(junk.data(), std::streamsize(junk.size()));
    }
    ASSERT_TRUE(f.good());
  }
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  gzvRecoverSnapshotHook = [&](uint32_t aRead, uint32_t aWritten, TzvResult aCode) {
    if (aCode == 0) reports.emplace_back(aRead, aWritten);
  };
  const TzvTaskStatus status = Recover();
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_EQ(blocks, status.tsTotalRecs);
  EXPECT_EQ(blocks, status.tsRecsRead);
  EXPECT_EQ(blocks, status.tsRecsWritten);
  ASSERT_EQ(size_t(blocks) + 1, reports.size());
  for (uint32_t i = 0; i < blocks; ++i) ASSERT_EQ(std::make_pair(i + 1, i + 1), reports[i]) << "block " << i;
  EXPECT_EQ(std::make_pair(blocks, blocks), reports.back());
  // Everything but the overwritten blocks' records came back.
  TRvRows rows = RowsOf(u"Road_Recovered");
  EXPECT_EQ(size_t(id) - lost.size(), rows.size());
  for (int32_t gone : lost) EXPECT_EQ(0u, rows.count(gone)) << gone;
}

// A scan that stops without a code ends in 15509 with what was saved committed; levels left open at the end of the
// scan end in 15520 with everything rolled back.
TEST_F(RecoverTaskTest, AStopWithoutACodeShows15509AndLevelsLeftOpenShow15520) {
  ASSERT_GE(DataBlocks.size(), 3u);
  const TzvBlockNumber second = std::next(DataBlocks.begin())->first;
  gzvRecoverBlockHook = [&](TzvServerRecoverCookie& aCookie) { return aCookie.BlockNumber == second; };
  TzvTaskStatus status = Recover();
  EXPECT_EQ(uint32_t(zvrcRecoveryFailed), status.tsErrorCode);
  EXPECT_EQ(uint32_t(second) + 1, status.tsRecsRead);
  TRvRows expected;
  for (auto it = DataBlocks.begin(); it != DataBlocks.end() && it->first <= second; ++it)
    for (int32_t id : it->second) expected[id] = Before.at(id);
  EXPECT_EQ(expected, RowsOf(u"Road_Recovered"));
  Road->CloseTable();

  // The last block leaves a second level open on the target's context.
  const uint32_t blocks = uint32_t(std::filesystem::file_size(Folder.Path() + "Road.zv1") / BlockSize);
  uint32_t visited = 0;
  TzvResult started = -1;
  gzvRecoverBlockHook = [&](TzvServerRecoverCookie& aCookie) {
    if (++visited == blocks) {
      started = aCookie.Target->TransContextLink()->sctTransactionStart(false, false, false, false);
      if (started == 0) aCookie.Nesting = 2;
    }
    return false;
  };
  status = Recover();
  EXPECT_EQ(0, started);
  EXPECT_EQ(uint32_t(zvrcExceptionWithoutCode), status.tsErrorCode);
  EXPECT_EQ(blocks, status.tsRecsRead);
  EXPECT_TRUE(RowsOf(u"Road_Recovered").empty());
  EXPECT_TRUE(RowsOf(u"Road_Failed").empty());
}

// The map-to rule of a restructure's nested tables: an empty name and "." keep every child's records in the child of
// the same name; plain names send them to the parent's child of that name (here Audit and Notes trade places).
TEST_F(RecoverTaskTest, NestedRecordsGoWhereTheMapToNameSays) {
  auto dict = TzvStorageRoad::NewDictionary();
  for (const char16_t* name : {u"Audit", u"Notes"}) {
    TzvNestedTableDescriptor* child = dict->TablesDescriptor()->AddTable(name);
    child->FieldsDescriptor()->AddField(u"Line", u"", TzvFieldType::zvtInt32, 0, 0, false);
    child->AddRecordDescriptor()->SetRecordEngine(u"Static");
  }
  TzvServerDatabase* db = Road->Database();
  ASSERT_EQ(0, db->TableBuild(false, u"T", u"", dict.get(), TzvTableScope::tsPersistent, false))
      << zvStringToUtf8(LastMessage());
  auto open = [&](const TzvString& aName, TzvOpenMode aMode) {
    TzvAbstractCursor* c = nullptr;
    EXPECT_EQ(0, db->CursorOpen(c, aName, u"", aMode, TzvShareMode::smShared, 5000, u"", -1, false, {}, 500, nullptr))
        << zvStringToUtf8(aName) << ": " << zvStringToUtf8(LastMessage());
    return c;
  };
  auto count = [&](const TzvString& aName) {
    uint32_t n = 0;
    if (TzvAbstractCursor* c = open(aName, TzvOpenMode::omReadOnly); c != nullptr) {
      EXPECT_EQ(0, c->GetRecordCount(n, false));
      c->Free();
    }
    return n;
  };
  for (const auto& [name, records] : std::vector<std::pair<TzvString, int32_t>>{{u"T:Audit", 21}, {u"T:Notes", 9}}) {
    TzvAbstractCursor* c = open(name, TzvOpenMode::omReadWrite);
    ASSERT_NE(c, nullptr);
    TzvFieldsDescriptor* fields = static_cast<TzvServerTableCursor*>(c)->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(size_t(fields->RecordLength()) + 16);
    for (int32_t i = 1; i <= records; ++i) {
      fields->InitRecord(r.data());
      fields->fsdSetFieldByIndexAsVariant(r.data(), 0, TzvVariant(int32_t(i)));
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr)) << zvStringToUtf8(LastMessage());
    }
    c->Free();
  }
  struct TCase {
    const char* What;
    const char16_t* AuditTo;
    const char16_t* NotesTo;
    uint32_t Audit, Notes;
  };
  // Each case starts from what the one before left.
  for (const TCase& c : {TCase{"empty", u"", u"", 21, 9}, TCase{"dot", u".", u".", 21, 9},
                         TCase{"plain", u"Notes", u"Audit", 9, 21}, TCase{"plain again", u"Notes", u"Audit", 21, 9}}) {
    SCOPED_TRACE(c.What);
    TzvServerDataDict shape;
    ASSERT_EQ(0, db->sdTableGetDictionary(u"T", u"", &shape));
    TzvTableMapperDescriptor mapping;
    mapping.MapAllTablesAndFieldsByName(&shape, &shape, TzvDataLossAction::dlaFail);
    ASSERT_EQ(2, mapping.TableCount());
    for (int32_t i = 0; i < 2; ++i)
      mapping.TableDescriptor(i)->SetMapTo(mapping.TableDescriptor(i)->Name() == u"Audit" ? c.AuditTo : c.NotesTo);
    TzvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(0, db->TableRestructure(u"T", u"", &shape, &mapping, false, task)) << zvStringToUtf8(LastMessage());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool done = false;
    TzvTaskStatus status{};
    while (!done && std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(0, task->GetStatus(done, status));
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    task->Free();
    ASSERT_TRUE(done);
    EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
    EXPECT_EQ(c.Audit, count(u"T:Audit"));
    EXPECT_EQ(c.Notes, count(u"T:Notes"));
  }
}
