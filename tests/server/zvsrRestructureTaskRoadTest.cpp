// Restructure through the database's TableRestructure, run by the task thread: a field added with a default, a type
// widened and a field dropped arrive as mapped in the table that is swapped in; a value lost under dlaFail ends the
// run with 10002 and leaves the source's files byte-identical; the root's named streams are copied but "DICT" and
// "$TableName".
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "zvsdTableDescriptor.h"
#include "zvsrCrashHarness.h"
#include "zvsrRestructureFixture.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrServerRestructureTask.h"
#include "zvsrServerTaskInfo.h"
#include "zvsrTaskTestWait.h"

namespace {

using F = TzvFieldType;
namespace fs = std::filesystem;

class RestructureTaskRoad : public TzvRestructureFixture {
protected:
  static void SetUpTestSuite() { zvRoadProcessStart(); }

  // Frees the fixture's cursor on aCursor's table, so that the task can open it exclusively.
  void Let(TzvServerTableCursor* aCursor) {
    Cursors.erase(std::remove(Cursors.begin(), Cursors.end(), aCursor), Cursors.end());
    aCursor->Free();
  }
  // Runs the restructure of aName into the layout of aShape's table and waits for it; the task's final status.
  TzvTaskStatus RunRestructure(const TzvString& aName, TzvServerTableCursor* aShape,
                               TzvTableMapperDescriptor& aMapping) {
    TzvAbstractTaskInfo* task = nullptr;
    const TzvResult r = Database->TableRestructure(aName, u"", aShape->Table()->Root()->Dictionary(), &aMapping,
                                                   false, task);
    EXPECT_EQ(0, r) << zvStringToUtf8(LastMessage());
    if (task == nullptr) return {};
    const TzvTaskStatus status = zvsrWaitTaskEnd(task);
    task->Free();
    return status;
  }
  TzvServerTableCursor* Open(const TzvString& aName) {
    TzvServerBaseTable* table = nullptr;
    bool readOnly = false;
    EXPECT_EQ(Database->sdGetTable(table, aName, u"", false, readOnly, false, false), 0);
    auto* c = zvCreateServerObject<TzvServerTableCursor>(Database, table, zvcRsTimeout, TzvOpenMode::omReadWrite,
                                                         TzvShareMode::smShared, TzvString(), -1, false, true);
    Cursors.push_back(c);
    return c;
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(Folder.Path())) {
      const std::string name = e.path().filename().string();
      if (name[0] == '$' || name.find(".zvswap") != std::string::npos) left.push_back(name);
    }
    return left;
  }
  TzvFolderImage FilesOf(const std::string& aPrefix) {
    TzvFolderImage image = zvReadFolderImage(Folder.Path());
    for (auto it = image.begin(); it != image.end();)
      it = it->first.rfind(aPrefix, 0) == 0 ? std::next(it) : image.erase(it);
    return image;
  }
};

} // namespace

TEST_F(RestructureTaskRoad, EveryRecordArrivesAsMappedAndTheStreamsFollow) {
  auto* source = Build(u"Old", {{u"ID", F::zvtInt32}, {u"Code", F::zvtInt32}, {u"Name", F::zvtShortString, 20},
                                {u"Dropped", F::zvtInt32}});
  constexpr int32_t cCount = 35;
  for (int32_t id = 1; id <= cCount; ++id)
    Insert(source, {TzvRsValue::Of(id), TzvRsValue::Of(int32_t(id * 1000 + 7)),
                    TzvRsValue::Of(TzvString(u"N" + zvIntToDecStr(id))), TzvRsValue::Of(int32_t(-id))});
  for (const char16_t* stream : {u"Notes", u"dict", u"$tablename"}) {
    TzvMemoryStream s;
    s.Write("content", 7);
    s.SetPosition(0);
    ASSERT_EQ(0, source->sbcTableStreamWrite(stream, &s, true));
  }
  auto* shape = Build(u"Shape", {{u"ID", F::zvtInt32}, {u"Code", F::zvtInt64}, {u"Name", F::zvtShortString, 20},
                                 {u"Status", F::zvtInt32, 0, 0, 0, TzvVariant(int32_t(3))}});
  TzvTableMapperDescriptor mapping;
  mapping.MapAllTablesAndFieldsByName(source->acGetTableDescriptor(), shape->acGetTableDescriptor(),
                                      TzvDataLossAction::dlaFail);
  Let(source);
  const TzvTaskStatus status = RunRestructure(u"Old", shape, mapping);
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_EQ(uint32_t(cCount), status.tsRecsRead);
  EXPECT_EQ(uint32_t(cCount), status.tsRecsWritten);
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());
  auto* now = Open(u"Old");
  ASSERT_EQ(4, FieldsOf(now)->FieldCount());
  EXPECT_EQ(-1, FieldsOf(now)->GetFieldFromName(u"Dropped"));
  const auto rows = Records(now);
  ASSERT_EQ(size_t(cCount), rows.size());
  for (int32_t i = 0; i < cCount; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(std::to_string(i + 1), zvStringToUtf8(ValueOf(now, rows[i], 0).ToString()));
    EXPECT_EQ(std::to_string((i + 1) * 1000 + 7), zvStringToUtf8(ValueOf(now, rows[i], 1).ToString()));
    EXPECT_EQ("N" + std::to_string(i + 1), zvStringToUtf8(ValueOf(now, rows[i], 2).ToString()));
    EXPECT_EQ("3", zvStringToUtf8(ValueOf(now, rows[i], 3).ToString()));
  }
  // The user's stream came along; the dictionary and the stored name are the new table's own.
  TzvMemoryStream notes;
  ASSERT_EQ(0, now->sbcTableStreamRead(u"Notes", &notes, true));
  EXPECT_EQ(7, notes.Size());
  TzvMemoryStream name;
  ASSERT_EQ(0, now->sbcTableStreamRead(u"$TableName", &name, true));
  name.SetPosition(0);
  TzvReader reader(name);
  EXPECT_EQ(TzvString(u"Old"), reader.ReadString());
}

TEST_F(RestructureTaskRoad, AValueLostUnderFailEndsTheRunWith10002AndLeavesTheSource) {
  auto* source = Build(u"Old", {{u"ID", F::zvtInt32}, {u"Code", F::zvtInt32}});
  for (int32_t id = 1; id <= 25; ++id) Insert(source, {TzvRsValue::Of(id), TzvRsValue::Of(int32_t(id == 17 ? 123456 : id))});
  auto* shape = Build(u"Shape", {{u"ID", F::zvtInt32}, {u"Code", F::zvtShortString, 3}});
  TzvTableMapperDescriptor mapping;
  mapping.MapAllTablesAndFieldsByName(source->acGetTableDescriptor(), shape->acGetTableDescriptor(),
                                      TzvDataLossAction::dlaFail);
  Let(source);
  // Closed, so that its files are at rest before they are compared.
  Database->Folder()->sfCloseInactiveTables();
  const TzvFolderImage before = FilesOf("Old.");
  ASSERT_FALSE(before.empty());
  const TzvTaskStatus status = RunRestructure(u"Old", shape, mapping);
  EXPECT_EQ(uint32_t(zvrcInvalidFieldTransformation), status.tsErrorCode);
  EXPECT_TRUE(status.tsFinished);
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());
  Database->Folder()->sfCloseInactiveTables();
  EXPECT_EQ(before, FilesOf("Old."));
  EXPECT_EQ(25u, Records(Open(u"Old")).size());
}

// Records are added below the cursor: a pack draws no auto-increment value (every row keeps its number, the counter
// stays) and a NULL record revision arrives as 0.
TEST_F(RestructureTaskRoad, APackDrawsNoAutoIncrementValueAndANullRevisionBecomesZero) {
  auto* source = Build(u"Old", {{u"ID", F::zvtInt32}, {u"Seq", F::zvtInt32}, {u"Rev", F::zvtInt32}});
  for (int32_t id = 1; id <= 12; ++id)
    Insert(source, {TzvRsValue::Of(id), TzvRsValue::Of(int32_t(100 + id * 3)),
                    id % 2 == 0 ? TzvRsValue::Null() : TzvRsValue::Of(int32_t(id))});
  auto* shape = Build(u"Shape", {{u"ID", F::zvtInt32}, {u"Seq", F::zvtAutoInc}, {u"Rev", F::zvtRecRev}});
  TzvTableMapperDescriptor mapping;
  mapping.MapAllTablesAndFieldsByName(source->acGetTableDescriptor(), shape->acGetTableDescriptor(),
                                      TzvDataLossAction::dlaFail);
  Let(source);
  TzvTaskStatus status = RunRestructure(u"Old", shape, mapping);
  ASSERT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  auto* now = Open(u"Old");
  auto rows = Records(now);
  ASSERT_EQ(12u, rows.size());
  for (int32_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(std::to_string(100 + (i + 1) * 3), zvStringToUtf8(ValueOf(now, rows[i], 1).ToString()));
    EXPECT_EQ((i + 1) % 2 == 0 ? "0" : std::to_string(i + 1), zvStringToUtf8(ValueOf(now, rows[i], 2).ToString()));
  }
  const uint32_t counter = now->sbcAutoIncGet();
  Let(now);
  // The pack copies through the same layout: numbers and counter stay as they are.
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, Database->TablePack(u"Old", u"", task)) << zvStringToUtf8(LastMessage());
  status = zvsrWaitTaskEnd(task);
  task->Free();
  ASSERT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  auto* packed = Open(u"Old");
  EXPECT_EQ(counter, packed->sbcAutoIncGet());
  const auto again = Records(packed);
  ASSERT_EQ(rows.size(), again.size());
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(zvStringToUtf8(ValueOf(packed, rows[i], 1).ToString()),
              zvStringToUtf8(ValueOf(packed, again[i], 1).ToString()));
}

// Recovery carries the source's auto-increment value over to both new tables before any record, and every record
// keeps its number.
TEST_F(RestructureTaskRoad, RecoveryCarriesTheAutoIncrementValueToBothTables) {
  auto* source = Build(u"Old", {{u"ID", F::zvtInt32}, {u"Seq", F::zvtAutoInc}});
  for (int32_t id = 1; id <= 6; ++id) Insert(source, {TzvRsValue::Of(id), TzvRsValue::Null()});
  ASSERT_EQ(0, source->sbcAutoIncSet(50));
  const auto before = Records(source);
  Let(source);
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, Database->TableRecover(u"Old", u"", task)) << zvStringToUtf8(LastMessage());
  bool done = false;
  const TzvTaskStatus status = zvsrWaitTaskEnd(task, &done);
  task->Free();
  ASSERT_TRUE(done);
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  auto* recovered = Open(u"Old_Recovered");
  auto* failed = Open(u"Old_Failed");
  EXPECT_EQ(50u, recovered->sbcAutoIncGet());
  EXPECT_EQ(50u, failed->sbcAutoIncGet());
  const auto rows = Records(recovered);
  ASSERT_EQ(before.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(zvStringToUtf8(ValueOf(recovered, before[i], 1).ToString()),
              zvStringToUtf8(ValueOf(recovered, rows[i], 1).ToString()));
  EXPECT_TRUE(Records(failed).empty());
}

namespace {

// What the recording full-text engine heard.
struct TzvRtFtLog {
  int Calls = 0;
  int WithOldRecord = 0;
};

class TzvRtFtEngine : public TzvBaseFulltextCursorEngine {
public:
  explicit TzvRtFtEngine(TzvRtFtLog* aLog) : fLog(aLog) {}
  TzvResult UpdateIndex(TzvBaseTransaction*, PzvRecordBuffer aOldRecord, TzvRefNr, PzvRecordBuffer aNewRecord,
                        TzvRefNr) override {
    ++fLog->Calls;
    if (aOldRecord != nullptr || aNewRecord == nullptr) ++fLog->WithOldRecord;
    return 0;
  }

private:
  TzvRtFtLog* fLog;
};

// A table cursor that carries a full-text engine of the test's choice (freed with the cursor).
class TzvRtFtCursor : public TzvServerTableCursor {
public:
  using TzvServerTableCursor::TzvServerTableCursor;
  void Give(TzvBaseFulltextCursorEngine* aEngine) { stcFulltextEngine = aEngine; }
};

} // namespace

// The container driven directly: the copy calls the target cursor's full-text engine once per record, never with an
// old record, and the copy is swapped in.
TEST_F(RestructureTaskRoad, TheCopyCallsTheFullTextEngineOncePerRecordWithNoOldRecord) {
  auto* source = Build(u"Old", {{u"ID", F::zvtInt32}, {u"Name", F::zvtShortString, 20}});
  for (int32_t id = 1; id <= 7; ++id)
    Insert(source, {TzvRsValue::Of(id), TzvRsValue::Of(TzvString(u"N" + zvIntToDecStr(id)))});
  auto* work = Build(u"Work", {{u"ID", F::zvtInt32}, {u"Name", F::zvtShortString, 20}});
  auto* mapping = new TzvTableMapperDescriptor();
  mapping->MapAllTablesAndFieldsByName(source->acGetTableDescriptor(), work->acGetTableDescriptor(),
                                       TzvDataLossAction::dlaFail);
  Let(source);
  Let(work);
  // The run's own database, which the container frees.
  TzvAbstractDatabase* opened = nullptr;
  ASSERT_EQ(0, Session->DatabaseOpen(opened, u"Path", zvUtf8ToString(Folder.Path()), Context,
                                     TzvOpenMode::omReadWrite, TzvShareMode::smShared, zvcRsTimeout));
  auto* own = static_cast<TzvServerDatabase*>(opened);
  auto open = [&](const TzvString& aName) -> TzvServerBaseTable* {
    TzvServerBaseTable* table = nullptr;
    bool readOnly = false;
    EXPECT_EQ(0, own->sdGetTable(table, aName, u"", false, readOnly, true, false));
    return table;
  };
  auto* sourceCursor = zvCreateServerObject<TzvServerTableCursor>(own, open(u"Old"),
                                                                  zvcRsTimeout, TzvOpenMode::omReadOnly,
                                                                  TzvShareMode::smExclusive, TzvString(), -1, false,
                                                                  true);
  auto* targetCursor = zvCreateServerObject<TzvRtFtCursor>(own, open(u"Work"), zvcRsTimeout,
                                                           TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                                                           TzvString(), -1, false, true);
  TzvRtFtLog log;
  targetCursor->Give(new TzvRtFtEngine(&log));
  auto container = std::make_unique<TzvServerRestructureContainer>(sourceCursor, mapping, targetCursor);
  EXPECT_EQ(7u, container->GetRecordCount());
  EXPECT_EQ(0, container->Execute()) << zvStringToUtf8(LastMessage());
  container.reset();
  EXPECT_EQ(7, log.Calls);
  EXPECT_EQ(0, log.WithOldRecord);
  EXPECT_EQ(7u, Records(Open(u"Old")).size());
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());
  EXPECT_FALSE(fs::exists(Folder.Path() + "Work.zv1")) << "the copy took the source's name";
}

// A container that fails to build (a nested table the source lacks) lets go of the cursors and the database it was
// given: the caller frees them, once.
TEST_F(RestructureTaskRoad, AContainerThatFailsToBuildLeavesItsCursorsWithTheCaller) {
  auto* source = Build(u"Old", {{u"ID", F::zvtInt32}});
  auto* work = Build(u"Work", {{u"ID", F::zvtInt32}});
  auto* mapping = new TzvTableMapperDescriptor();
  mapping->MapAllTablesAndFieldsByName(source->acGetTableDescriptor(), work->acGetTableDescriptor(),
                                       TzvDataLossAction::dlaFail);
  mapping->AddTable(u"Missing");
  Let(source);
  Let(work);
  TzvAbstractDatabase* opened = nullptr;
  ASSERT_EQ(0, Session->DatabaseOpen(opened, u"Path", zvUtf8ToString(Folder.Path()), Context,
                                     TzvOpenMode::omReadWrite, TzvShareMode::smShared, zvcRsTimeout));
  auto* own = static_cast<TzvServerDatabase*>(opened);
  TzvServerBaseTable* tables[2] = {nullptr, nullptr};
  bool readOnly = false;
  ASSERT_EQ(0, own->sdGetTable(tables[0], u"Old", u"", false, readOnly, true, false));
  ASSERT_EQ(0, own->sdGetTable(tables[1], u"Work", u"", false, readOnly, true, false));
  auto* sourceCursor = zvCreateServerObject<TzvServerTableCursor>(own, tables[0], zvcRsTimeout,
                                                                  TzvOpenMode::omReadOnly, TzvShareMode::smExclusive,
                                                                  TzvString(), -1, false, true);
  auto* targetCursor = zvCreateServerObject<TzvServerTableCursor>(own, tables[1], zvcRsTimeout,
                                                                  TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                                                                  TzvString(), -1, false, true);
  try {
    TzvServerRestructureContainer container(sourceCursor, mapping, targetCursor);
    ADD_FAILURE() << "the container was built";
  } catch (const EzvBaseException& e) {
    EXPECT_NE(0, e.ErrorCode());
  }
  // Still the caller's: freed here, and the tables are free again.
  sourceCursor->Free();
  targetCursor->Free();
  mapping->Free();
  own->Free();
  EXPECT_EQ(0u, Records(Open(u"Old")).size());
  EXPECT_TRUE(fs::exists(Folder.Path() + "Work.zv1"));
}

// A pack prepares the special fields as an insert would: the RefNr field does not carry the source's number (the
// record engine stores the copy's own) and both LSN fields of each record hold one LSN drawn from the new table,
// below the LSN of a record inserted after the pack.
TEST_F(RestructureTaskRoad, APackClearsTheRefNrAndDrawsBothLSNsFromTheNewTable) {
  auto dict = std::make_unique<TzvServerDataDict>();
  dict->FieldsDescriptor()->AddField(u"ID", u"", F::zvtInt32, 0, 0, false);
  dict->FieldsDescriptor()->AddField(u"Name", u"", F::zvtWideString, 20, 0, false);
  dict->RecordDescriptor()->SetRecordEngine(u"Static");
  static_cast<TzvCompKeyDescriptor*>(dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
      ->Add(u"ID");
  // Adds the RefNr field and both LSN fields.
  dict->MakeCacheable(true);
  ASSERT_EQ(0, Database->TableBuild(false, u"Lsn", u"", dict.get(), TzvTableScope::tsPersistent, false))
      << zvStringToUtf8(LastMessage());
  auto* source = Open(u"Lsn");
  PzvSpecialFieldsInfo sfi = source->Table()->SFI();
  ASSERT_NE(sfi, nullptr);
  const int32_t refNr = sfi->sfiFields[size_t(TzvSpecialFieldType::sftRefNr)];
  const int32_t modifyLSN = sfi->sfiFields[size_t(TzvSpecialFieldType::sftModifyLSN)];
  const int32_t insertLSN = sfi->sfiFields[size_t(TzvSpecialFieldType::sftInsertLSN)];
  ASSERT_TRUE(refNr >= 0 && modifyLSN >= 0 && insertLSN >= 0);
  auto value = [](TzvServerTableCursor* aCursor, const std::vector<uint8_t>& aRecord, int32_t aField) -> int64_t {
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    if (f->IsRecordFieldNull(aField, aRecord.data())) return -1;
    int64_t v = 0;
    std::memcpy(&v, aRecord.data() + f->FieldDescriptor(aField)->Offset(),
                size_t(f->FieldDescriptor(aField)->Length()));
    return v;
  };
  for (int32_t id = 1; id <= 8; ++id) Insert(source, {TzvRsValue::Of(id), TzvRsValue::Of(TzvString(u"n"))});
  // The first record deleted: the copies get other reference numbers than their sources.
  std::vector<uint8_t> first(size_t(source->Table()->FieldsDescriptor()->RecordLength()) + 8);
  ASSERT_EQ(0, source->SetToBegin());
  ASSERT_EQ(0, source->RecordGetNext(TzvLockType::zvltNoLock, first.data()));
  ASSERT_EQ(0, source->RecordDelete(nullptr, 0)) << zvStringToUtf8(LastMessage());
  std::set<int64_t> sourceRefs;
  for (const auto& r : Records(source)) sourceRefs.insert(value(source, r, refNr));
  ASSERT_EQ(7u, sourceRefs.size());
  Let(source);
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, Database->TablePack(u"Lsn", u"", task)) << zvStringToUtf8(LastMessage());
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
  auto* packed = Open(u"Lsn");
  const auto rows = Records(packed);
  ASSERT_EQ(7u, rows.size());
  std::set<int64_t> lsns, packedRefs;
  std::vector<uint8_t> r(size_t(packed->Table()->FieldsDescriptor()->RecordLength()) + 8);
  ASSERT_EQ(0, packed->SetToBegin());
  while (packed->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
    EXPECT_EQ(int64_t(packed->sacGetRefNr()), value(packed, r, refNr));
    packedRefs.insert(value(packed, r, refNr));
  }
  EXPECT_NE(sourceRefs, packedRefs);
  for (const auto& r : rows) {
    const int64_t lsn = value(packed, r, modifyLSN);
    EXPECT_GT(lsn, 0);
    EXPECT_EQ(lsn, value(packed, r, insertLSN));
    lsns.insert(lsn);
  }
  EXPECT_EQ(rows.size(), lsns.size()) << "one LSN per record";
  Insert(packed, {TzvRsValue::Of(int32_t(99)), TzvRsValue::Of(TzvString(u"late"))});
  for (const auto& r : Records(packed))
    if (ValueOf(packed, r, 0).ToString() == u"99") {
      EXPECT_GT(value(packed, r, insertLSN), *lsns.rbegin());
    }
}

// A cache table mirrors the records of another table: the RefNr field holds the record's number there, the LSN
// fields the LSNs it had there, and a record revision stays as the other table gave it. A pack of a cache table
// copies them as they are (none of an insert's preparation), and the copy's cache indices find the records by them.
TEST_F(RestructureTaskRoad, APackOfACacheTableCarriesItsSpecialFieldsAsTheyAre) {
  const std::string under = Folder.Path() + "cache";
  ASSERT_TRUE(fs::create_directory(under));
  TzvAbstractDatabase* opened = nullptr;
  ASSERT_EQ(0, Session->DatabaseCacheOpen(opened, u"Path", zvUtf8ToString(under), Context, TzvOpenMode::omReadWrite,
                                          TzvShareMode::smShared, zvcRsTimeout))
      << zvStringToUtf8(LastMessage());
  auto* cache = static_cast<TzvServerDatabase*>(opened);
  {
    auto dict = std::make_unique<TzvServerDataDict>();
    dict->FieldsDescriptor()->AddField(u"ID", u"", F::zvtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"Rev", u"", F::zvtRecRev, 0, 0, false);
    dict->RecordDescriptor()->SetRecordEngine(u"Static");
    static_cast<TzvCompKeyDescriptor*>(dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(u"ID");
    dict->MakeCacheable(true);
    dict->MakeCache(false);
    ASSERT_EQ(TzvTableCachingState::tcsIsCache, dict->CachingState());
    ASSERT_EQ(0, cache->TableBuild(false, u"C", u"", dict.get(), TzvTableScope::tsPersistent, false))
        << zvStringToUtf8(LastMessage());
  }
  auto openCursor = [&]() -> TzvServerTableCursor* {
    TzvAbstractCursor* c = nullptr;
    EXPECT_EQ(0, cache->CursorCacheOpen(c, u"C", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, zvcRsTimeout,
                                        u"ByID", -1, false, {}, zvcRsTimeout))
        << zvStringToUtf8(LastMessage());
    return static_cast<TzvServerTableCursor*>(c);
  };
  // ID -> {RefNr field, modify LSN, insert LSN, revision}; -1 for NULL.
  using Row = std::array<int64_t, 4>;
  auto fieldOf = [](TzvServerTableCursor* aCursor, const char16_t* aName) {
    const int32_t n = aCursor->Table()->FieldsDescriptor()->GetFieldFromName(aName);
    EXPECT_GE(n, 0) << zvStringToUtf8(aName);
    return n;
  };
  auto rowsOf = [&](TzvServerTableCursor* aCursor) {
    std::map<int32_t, Row> rows;
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    const int32_t fields[4] = {fieldOf(aCursor, u"$RefNr"), fieldOf(aCursor, u"$ModifyLSN"),
                               fieldOf(aCursor, u"$InsertLSN"), fieldOf(aCursor, u"Rev")};
    for (const auto& r : Records(aCursor)) {
      Row row{};
      for (size_t i = 0; i < 4; ++i) {
        bool isNull = false;
        if (i == 3) {
          int32_t v = 0;
          f->GetRecordField(fields[i], r.data(), isNull, &v);
          row[i] = v;
        } else {
          f->GetRecordField(fields[i], r.data(), isNull, &row[i]);
        }
        if (isNull) row[i] = -1;
      }
      rows[int32_t(ValueOf(aCursor, r, 0).AsInt64())] = row;
    }
    return rows;
  };
  std::map<int32_t, Row> given;
  {
    TzvServerTableCursor* c = openCursor();
    ASSERT_NE(c, nullptr);
    TzvFieldsDescriptor* f = c->Table()->FieldsDescriptor();
    const int32_t refNr = fieldOf(c, u"$RefNr"), modifyLSN = fieldOf(c, u"$ModifyLSN"),
                  insertLSN = fieldOf(c, u"$InsertLSN"), rev = fieldOf(c, u"Rev");
    for (int32_t id = 1; id <= 9; ++id) {
      // Numbers and LSNs of the mirrored table, far from anything this folder hands out; every third revision NULL.
      const Row row{int64_t(7000 + 13 * id % 29), int64_t(90000 + id * 5), int64_t(80000 + id), id % 3 == 0 ? -1 : id};
      std::vector<uint8_t> r(size_t(f->RecordLength()) + 8);
      f->InitRecord(r.data());
      f->SetRecordField(0, r.data(), &id);
      f->SetRecordField(refNr, r.data(), &row[0]);
      f->SetRecordField(modifyLSN, r.data(), &row[1]);
      f->SetRecordField(insertLSN, r.data(), &row[2]);
      if (row[3] >= 0) {
        const int32_t v = int32_t(row[3]);
        f->SetRecordField(rev, r.data(), &v);
      }
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr)) << zvStringToUtf8(LastMessage());
      given[id] = row;
    }
    // One record gone, so that the pack has something to leave behind.
    ASSERT_EQ(0, c->SetToBegin());
    std::vector<uint8_t> r(size_t(f->RecordLength()) + 8);
    ASSERT_EQ(0, c->RecordGetNext(TzvLockType::zvltNoLock, r.data()));
    ASSERT_EQ(0, c->RecordDelete(nullptr, 0)) << zvStringToUtf8(LastMessage());
    given.erase(int32_t(ValueOf(c, r, 0).AsInt64()));
    ASSERT_EQ(given, rowsOf(c)) << "stored as given";
    c->Free();
  }
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, cache->TablePack(u"C", u"", task)) << zvStringToUtf8(LastMessage());
  const TzvTaskStatus status = zvsrWaitTaskEnd(task);
  task->Free();
  ASSERT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_EQ(uint32_t(given.size()), status.tsRecsWritten);
  TzvServerTableCursor* packed = openCursor();
  ASSERT_NE(packed, nullptr);
  EXPECT_TRUE(packed->IsCache());
  EXPECT_EQ(given, rowsOf(packed)) << "the copy carries the special fields as the mapping produced them";
  // The copy's cache indices were built from those fields: each modify LSN names its record's cache RefNr and back.
  for (const auto& [id, row] : given) {
    SCOPED_TRACE(id);
    TzvLSN lsn = row[1];
    TzvRefNr ref = 0;
    EXPECT_EQ(0, packed->ContainsLSNRefNr(lsn, ref)) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(row[0], int64_t(ref));
    lsn = 0;
    ref = TzvRefNr(row[0]);
    EXPECT_EQ(0, packed->ContainsLSNRefNr(lsn, ref)) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(row[1], int64_t(lsn));
  }
  packed->Free();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(under)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '$' || name.find(".zvswap") != std::string::npos) left.push_back(name);
  }
  EXPECT_EQ(std::vector<std::string>{}, left);
}
