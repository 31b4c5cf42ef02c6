// The six maintenance operations of a server database on the road's table: a filled, encrypted "Road" with gaps, in
// real files of a server engine, prepared through the road's database with recording makers and a test starter.
// Each preparation hands its maker cursors of a private database in the modes its task needs (the task reads the
// source on its own thread), builds the tables described for it, and leaves the source's files byte for byte as they
// were; the refusals answer their codes and build nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFmtBcd.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrRecordingTaskMakers.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerSession.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTestUtils.h"
#include "zvsrTestTaskStarter.h"

namespace {

constexpr const char16_t* kMrPassword = u"road secret";

// The bytes of every file of the folder (only those of table aTable when given), by name.
using TMrFiles = std::map<std::string, std::string>;

TMrFiles zvMrFiles(const std::string& aFolder, const std::string& aTable = {}) {
  TMrFiles files;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder)) {
    if (!entry.is_regular_file()) continue;
    if (!aTable.empty() && entry.path().stem().string() != aTable) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The records a cursor reads from its start.
size_t zvMrCount(TzvServerTableCursor* aCursor) {
  std::vector<uint8_t> record(static_cast<size_t>(aCursor->Table()->FieldsDescriptor()->RecordLength()) + 16);
  EXPECT_EQ(aCursor->SetToBegin(), 0);
  size_t count = 0;
  TzvResult r = 0;
  while ((r = aCursor->RecordGetNext(TzvLockType::zvltNoLock, record.data())) == 0)
    ++count;
  EXPECT_EQ(r, zvrcEndOfTable);
  return count;
}

class MaintenanceRoadTest : public ::testing::Test {
protected:
  MaintenanceRoadTest() : Folder("zvsrMaintRoad"), CopyPath(Folder.Path() + "copy/") {
    zvsdFmtBcdInitialize();
    std::filesystem::create_directories(CopyPath);
  }
  void SetUp() override {
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    Road->SetPassword(kMrPassword);
    Road->CreateTable();
    std::mt19937 random(31);
    Road->Begin();
    std::map<int32_t, std::pair<TzvRoadRow, TzvRefNr>> rows;
    for (int32_t id = 1; id <= 3000; ++id) {
      const std::string name = "N" + std::to_string(random() % 70);
      const TzvRoadRow row{id, std::u16string(name.begin(), name.end()), int64_t(random() % 100000) * 10000};
      rows[id] = {row, Road->Insert(row)};
    }
    Road->Commit();
    Road->Begin();
    for (int32_t id = 7; id <= 3000; id += 11) {
      Road->Delete(rows[id].second, rows[id].first);
      rows.erase(id);
    }
    Road->Commit();
    for (const auto& [id, row] : rows)
      Model[id] = row.first;
    // Nothing of the road holds the table while the operations prepare.
    Road->CloseTable();
    zvSetTimeout(0, true);
  }
  void TearDown() override {
    Copy.reset();
    Road.reset();
  }
  // The road agrees with the model (opened again, then closed).
  void ExpectRoadAsBefore() {
    Road->OpenTable();
    EXPECT_EQ(Road->RecordCount(), Model.size());
    EXPECT_EQ(Road->KeyCount(TzvRoadIndex::riByName), Model.size());
    TzvRoadRow row;
    TzvRefNr refNr = 0;
    for (const auto& [id, expected] : Model) {
      ASSERT_TRUE(Road->FindById(id, row, refNr)) << "ID " << id;
      ASSERT_TRUE(row == expected) << "ID " << id;
    }
    Road->CloseTable();
    zvSetTimeout(0, true);
  }

  TzvTestTempFolder Folder;
  // A folder of the engine's data folder for the backups.
  std::string CopyPath;
  std::unique_ptr<TzvStorageRoad> Road;
  // A road on the same session over the backup folder.
  std::unique_ptr<TzvStorageRoad> Copy;
  std::map<int32_t, TzvRoadRow> Model;
};

using TMrModes = std::vector<std::pair<TzvOpenMode, TzvShareMode>>;

TMrModes zvMrModes(const TzvTkMade& aMade) {
  TMrModes modes;
  for (size_t i = 0; i < aMade.OpenModes.size(); ++i)
    modes.emplace_back(aMade.OpenModes[i], aMade.ShareModes[i]);
  return modes;
}

constexpr auto kMrReadOnlyExclusive = std::make_pair(TzvOpenMode::omReadOnly, TzvShareMode::smExclusive);
constexpr auto kMrWriteExclusive = std::make_pair(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive);

} // namespace

TEST_F(MaintenanceRoadTest, EachOperationHandsItsMakerWhatItsTaskNeedsAndLeavesTheSourceAsItWas) {
  Copy = std::make_unique<TzvStorageRoad>(*Road, CopyPath);
  TzvServerDatabase* db = Road->Database();
  const TMrFiles source = zvMrFiles(Folder.Path(), "Road");
  ASSERT_FALSE(source.empty());
  TzvServerDataDict road;
  ASSERT_EQ(0, db->TableGetDictionary(u"Road", kMrPassword, &road)) << zvStringToUtf8(LastMessage());
  const int32_t byName = road.IndicesDescriptor()->GetIndexFromName(u"ByName");
  ASSERT_GE(byName, 0);
  TzvTestTaskStarter starter;

  // Each run: the operation through the road's database, the task's thread counting the records of every cursor it
  // was given; the task freed (which waits for its thread); the source's files unchanged.
  struct TRun {
    TzvTkMade Made;
    std::vector<size_t> Counts;
  };
  const auto run = [&](const char* aWhat, const std::function<TzvResult(TzvAbstractTaskInfo*&)>& aOperation,
                       const std::function<void(TzvTkMade&)>& aBeforeFree = {}) {
    SCOPED_TRACE(aWhat);
    auto result = std::make_unique<TRun>();
    TRun* r = result.get();
    r->Made.Probe = [r](const std::vector<TzvServerTableCursor*>& aCursors) {
      for (TzvServerTableCursor* c : aCursors)
        r->Counts.push_back(zvMrCount(c));
    };
    TzvTkMakers makers(&r->Made);
    TzvAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(0, aOperation(task)) << zvStringToUtf8(LastMessage());
    EXPECT_NE(nullptr, task);
    if (task == nullptr) return result;
    EXPECT_TRUE(zvTkWaitCompleted(task));
    // The task's cursors belong to a private database, never the caller's.
    for (TzvServerTableCursor* c : r->Made.Cursors)
      EXPECT_NE(static_cast<TzvAbstractDatabase*>(db), c->Database());
    if (aBeforeFree) aBeforeFree(r->Made);
    task->Free();
    EXPECT_EQ(1, r->Made.Freed);
    EXPECT_TRUE(zvMrFiles(Folder.Path(), "Road") == source) << "the source's files changed";
    return result;
  };
  const size_t n = Model.size();

  // Rebuild "ByName": the cursor writes, alone.
  auto rebuild = run("rebuild", [&](TzvAbstractTaskInfo*& aTask) {
    return db->TableRebuildIndex(u"Road", kMrPassword, u"ByName", -1, aTask);
  });
  EXPECT_EQ(byName, rebuild->Made.IndexID);
  EXPECT_EQ(rebuild->Made.Tables, std::vector<TzvString>{u"Road"});
  EXPECT_EQ(zvMrModes(rebuild->Made), TMrModes{kMrWriteExclusive});
  EXPECT_EQ(rebuild->Counts, std::vector<size_t>{n});

  // Pack: the table onto a new "$PACK" of the same dictionary and password, every field mapped onto itself.
  auto pack = run(
      "pack", [&](TzvAbstractTaskInfo*& aTask) { return db->TablePack(u"Road", kMrPassword, aTask); },
      [&](TzvTkMade& aMade) {
        auto* mapping = dynamic_cast<TzvTableMapperDescriptor*>(aMade.MappingGiven);
        ASSERT_NE(nullptr, mapping);
        auto* fields = dynamic_cast<TzvRecordMapperDescriptor*>(mapping->RecordMapper());
        ASSERT_NE(nullptr, fields);
        ASSERT_EQ(road.FieldsDescriptor()->FieldCount(), fields->FieldMapperCount());
        for (int32_t i = 0; i < fields->FieldMapperCount(); ++i) {
          EXPECT_EQ(fields->FieldMapper(i)->SourceName(), fields->FieldMapper(i)->TargetName());
          EXPECT_EQ(TzvDataLossAction::dlaFail, fields->FieldMapper(i)->DataLossAction());
        }
      });
  EXPECT_EQ(pack->Made.Tables, (std::vector<TzvString>{u"Road", u"$PACK"}));
  EXPECT_EQ(zvMrModes(pack->Made), (TMrModes{kMrReadOnlyExclusive, kMrWriteExclusive}));
  EXPECT_EQ(pack->Counts, (std::vector<size_t>{n, 0}));
  {
    TzvServerDataDict packed;
    EXPECT_NE(0, db->sdTableGetDictionary(u"$PACK", u"", &packed)) << "the new table takes the source's password";
    ASSERT_EQ(0, db->sdTableGetDictionary(u"$PACK", kMrPassword, &packed)) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(road.FieldsDescriptor()->FieldCount(), packed.FieldsDescriptor()->FieldCount());
    EXPECT_EQ(road.IndicesDescriptor()->IndexCount(), packed.IndicesDescriptor()->IndexCount());
    EXPECT_EQ(road.EncryptionEngine(), packed.EncryptionEngine());
  }

  // Backup: a copy of the fields only, under the source's name and password, in the other folder; the source is
  // shared for reading.
  auto backup = run("backup", [&](TzvAbstractTaskInfo*& aTask) {
    return db->TableBackup(u"Road", kMrPassword, Copy->Database(), aTask);
  });
  EXPECT_EQ(backup->Made.Tables, (std::vector<TzvString>{u"Road", u"Road"}));
  EXPECT_EQ(zvMrModes(backup->Made), (TMrModes{{TzvOpenMode::omReadOnly, TzvShareMode::smShared}, kMrWriteExclusive}));
  EXPECT_EQ(backup->Counts, (std::vector<size_t>{n, 0}));
  {
    TzvServerDataDict copied;
    EXPECT_NE(0, Copy->Database()->sdTableGetDictionary(u"Road", u"", &copied));
    ASSERT_EQ(0, Copy->Database()->sdTableGetDictionary(u"Road", kMrPassword, &copied))
        << zvStringToUtf8(LastMessage());
    EXPECT_EQ(road.FieldsDescriptor()->FieldCount(), copied.FieldsDescriptor()->FieldCount());
    EXPECT_TRUE(copied.IndicesDescriptor() == nullptr || copied.IndicesDescriptor()->IndexCount() == 0);
  }

  // Recover: "_Recovered" with the whole dictionary and "_Failed" with the fields only, both with the password.
  auto recover =
      run("recover", [&](TzvAbstractTaskInfo*& aTask) { return db->TableRecover(u"Road", kMrPassword, aTask); });
  EXPECT_EQ(recover->Made.Tables, (std::vector<TzvString>{u"Road", u"Road_Failed", u"Road_Recovered"}));
  EXPECT_EQ(zvMrModes(recover->Made), (TMrModes{kMrReadOnlyExclusive, kMrWriteExclusive, kMrWriteExclusive}));
  EXPECT_EQ(recover->Counts, (std::vector<size_t>{n, 0, 0}));
  {
    TzvServerDataDict recovered, failed;
    EXPECT_NE(0, db->sdTableGetDictionary(u"Road_Recovered", u"", &recovered));
    ASSERT_EQ(0, db->sdTableGetDictionary(u"Road_Recovered", kMrPassword, &recovered));
    ASSERT_EQ(0, db->sdTableGetDictionary(u"Road_Failed", kMrPassword, &failed));
    EXPECT_EQ(road.IndicesDescriptor()->IndexCount(), recovered.IndicesDescriptor()->IndexCount());
    EXPECT_TRUE(failed.IndicesDescriptor() == nullptr || failed.IndicesDescriptor()->IndexCount() == 0);
  }

  // Restructure: a new dictionary with one more field; the task gets a copy of the caller's mapping. The password
  // goes on into an encrypted new dictionary only.
  TzvServerDataDict wider;
  wider.Assign(&road);
  wider.ForceOffReadOnly();
  wider.FieldsDescriptor()->AddField(u"Note", u"", TzvFieldType::zvtInt32, 0, 0, false);
  TzvTableMapperDescriptor mapping;
  mapping.MapAllTablesAndFieldsByName(&road, &wider, TzvDataLossAction::dlaFail);
  ASSERT_FALSE(wider.EncryptionEngine().empty()) << "the road's dictionary names its encryption engine";
  auto restructure = run("restructure", [&](TzvAbstractTaskInfo*& aTask) {
    return db->TableRestructure(u"Road", kMrPassword, &wider, &mapping, false, aTask);
  });
  EXPECT_EQ(restructure->Made.Tables, (std::vector<TzvString>{u"Road", u"$REST"}));
  EXPECT_EQ(zvMrModes(restructure->Made), (TMrModes{kMrReadOnlyExclusive, kMrWriteExclusive}));
  EXPECT_TRUE(restructure->Made.Mapping);
  EXPECT_NE(static_cast<TzvBaseTableMapperDescriptor*>(&mapping), restructure->Made.MappingGiven);
  EXPECT_EQ(restructure->Counts, (std::vector<size_t>{n, 0}));
  TzvServerDataDict plain;
  plain.Assign(&wider);
  plain.ForceOffReadOnly();
  plain.SetEncryptionEngine(u"");
  auto restructurePlain = run("restructure into a dictionary without encryption", [&](TzvAbstractTaskInfo*& aTask) {
    return db->TableRestructure(u"Road", kMrPassword, &plain, &mapping, false, aTask);
  });
  EXPECT_EQ(restructurePlain->Made.Tables, (std::vector<TzvString>{u"Road", u"$REST1"}));
  {
    TzvServerDataDict encrypted, open;
    EXPECT_NE(0, db->sdTableGetDictionary(u"$REST", u"", &encrypted));
    ASSERT_EQ(0, db->sdTableGetDictionary(u"$REST", kMrPassword, &encrypted)) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(road.FieldsDescriptor()->FieldCount() + 1, encrypted.FieldsDescriptor()->FieldCount());
    ASSERT_EQ(0, db->sdTableGetDictionary(u"$REST1", u"", &open)) << zvStringToUtf8(LastMessage());
    EXPECT_TRUE(open.EncryptionEngine().empty());
  }

  // Verify checksums: the road's cipher keeps no file checksums; the preparation opens the table to find out, and
  // the maker is not called.
  {
    TzvTkMade made;
    TzvTkMakers makers(&made);
    TzvAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(zvrcCapabilityNotSupported, db->TableVerifyChecksum(u"Road", kMrPassword, false, true, task));
    EXPECT_EQ(u"Table Road is not using an encryption engine that supports file checksums.", LastMessage());
    EXPECT_EQ(nullptr, task);
    EXPECT_EQ(0, made.Calls);
    EXPECT_TRUE(zvMrFiles(Folder.Path(), "Road") == source);
  }

  EXPECT_EQ(starter.Started().size(), 6u);
  ExpectRoadAsBefore();
}

// Refused preparations on the road answer their codes before or after opening the table, build nothing in either
// folder and leave the source's files as they were.
TEST_F(MaintenanceRoadTest, RefusedOperationsAnswerTheirCodesAndBuildNothing) {
  Copy = std::make_unique<TzvStorageRoad>(*Road, CopyPath);
  TzvServerDatabase* db = Road->Database();
  TzvServerDataDict road;
  ASSERT_EQ(0, db->TableGetDictionary(u"Road", kMrPassword, &road));
  TzvTableMapperDescriptor mapping;
  mapping.MapAllTablesAndFieldsByName(&road, &road, TzvDataLossAction::dlaFail);
  TzvAbstractDatabase* own = nullptr;
  ASSERT_EQ(0, Road->Session()->DatabaseOpen(own, u"Path", zvUtf8ToString(Folder.Path()), Road->Context(),
                                             TzvOpenMode::omReadWrite, TzvShareMode::smShared, 10000));
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  const TMrFiles source = zvMrFiles(Folder.Path());
  const TMrFiles copies = zvMrFiles(CopyPath);
  struct TCase {
    const char* Name;
    std::function<TzvResult(TzvAbstractTaskInfo*&)> Operation;
    TzvResult Expected;
  };
  const std::vector<TCase> cases = {
      {"rebuild: index 99 of 2",
       [&](TzvAbstractTaskInfo*& t) { return db->TableRebuildIndex(u"Road", kMrPassword, u"", 99, t); },
       zvrcIndexNotFound},
      {"rebuild: unknown index name",
       [&](TzvAbstractTaskInfo*& t) { return db->TableRebuildIndex(u"Road", kMrPassword, u"ByAmount", -1, t); },
       zvrcIndexNotFound},
      {"rebuild: index name that is no identifier",
       [&](TzvAbstractTaskInfo*& t) { return db->TableRebuildIndex(u"Road", kMrPassword, u"By:Name", -1, t); },
       zvrcInvalidIndexName},
      {"recover: a child path",
       [&](TzvAbstractTaskInfo*& t) { return db->TableRecover(u"Road:Child", kMrPassword, t); }, zvrcInvalidParameter},
      {"restructure: a child path",
       [&](TzvAbstractTaskInfo*& t) { return db->sdTableRestructure(u"Road:Child", kMrPassword, &road, &mapping, t); },
       zvrcInvalidParameter},
      {"verify: a child path",
       [&](TzvAbstractTaskInfo*& t) { return db->sdTableVerifyChecksum(u"Road:Child", kMrPassword, true, true, t); },
       zvrcInvalidParameter},
      {"backup: into the road's own folder",
       [&](TzvAbstractTaskInfo*& t) { return db->TableBackup(u"Road", kMrPassword, own, t); }, zvrcSameTable},
      {"pack: a missing table", [&](TzvAbstractTaskInfo*& t) { return db->TablePack(u"Avenue", kMrPassword, t); },
       zvrcTableNotFound},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvAbstractTaskInfo* task = reinterpret_cast<TzvAbstractTaskInfo*>(1);
    EXPECT_EQ(c.Expected, c.Operation(task)) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(nullptr, task);
    EXPECT_TRUE(zvMrFiles(Folder.Path()) == source);
    EXPECT_TRUE(zvMrFiles(CopyPath) == copies);
  }
  // A wrong password fails every operation that opens the table, with the same code.
  std::vector<TzvResult> wrong;
  TzvAbstractTaskInfo* task = nullptr;
  wrong.push_back(db->TableRebuildIndex(u"Road", u"wrong", u"ByName", -1, task));
  wrong.push_back(db->TablePack(u"Road", u"wrong", task));
  wrong.push_back(db->TableBackup(u"Road", u"wrong", Copy->Database(), task));
  wrong.push_back(db->TableRecover(u"Road", u"wrong", task));
  wrong.push_back(db->TableRestructure(u"Road", u"wrong", &road, &mapping, false, task));
  wrong.push_back(db->TableVerifyChecksum(u"Road", u"wrong", true, true, task));
  EXPECT_NE(0, wrong.front());
  EXPECT_EQ(std::vector<TzvResult>(wrong.size(), wrong.front()), wrong);
  EXPECT_EQ(0, made.Calls);
  EXPECT_TRUE(starter.Started().empty());
  EXPECT_TRUE(zvMrFiles(Folder.Path()) == source);
  EXPECT_TRUE(zvMrFiles(CopyPath) == copies);
  ExpectRoadAsBefore();
}
