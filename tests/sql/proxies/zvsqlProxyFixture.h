// A started server engine with one data folder, sessions and a database opened by path, for the tests of the SQL
// proxies on the real engine.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapperBase.h"
#include "zvsrFieldMapper.h"
#include "zvsrRequestDeadline.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvseAllEngines.h"
#include "zvsrBufferManager.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlTableProxy.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"

// Table proxies end with Free, so that their lifetime monitors learn of it.
struct SqlTableProxyFree {
  void operator()(TzvSqlTableProxy* aTable) const {
    if (aTable != nullptr) aTable->Free();
  }
};
using SqlTableRef = std::unique_ptr<TzvSqlTableProxy, SqlTableProxyFree>;

// The text of the E that aCall raises (empty when it raises nothing).
template <class E, class F> std::string SqlRaised(F aCall) {
  try {
    aCall();
  } catch (const E& e) {
    return zvStringToUtf8(e.ErrorString());
  }
  return {};
}

// A script run straight on the test's thread keeps the rule a statement's execution keeps: one request deadline for
// the whole run (none here), which the public operations the run calls leave alone. Without it each table the run
// opens arms the thread's deadline again from the database's time-out (1 s for the fixture's databases), and on a
// loaded machine the rest of the run then ends with 15461.
class TzvSqlRunDeadline {
public:
  TzvSqlRunDeadline() noexcept {
    zvSetTimeout(0, true);
    zvLockTimeout();
  }
  ~TzvSqlRunDeadline() { zvUnlockTimeout(); }
  TzvSqlRunDeadline(const TzvSqlRunDeadline&) = delete;
  TzvSqlRunDeadline& operator=(const TzvSqlRunDeadline&) = delete;
};

class SqlProxyFixture : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    zvStorageStart();
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvsdRegisterFieldMappers();
    zvsrRegisterFieldMappers();
  }
  static void TearDownTestSuite() {
    zvsrUnregisterFieldMappers();
    zvsdUnregisterFieldMappers();
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
    zvStorageStop();
  }
  void SetUp() override {
    Root = std::filesystem::path(Temp.Path()) / "data";
    std::filesystem::create_directories(Root / "db");
    std::filesystem::create_directories(Root / "db2");
    std::filesystem::create_directories(std::filesystem::path(Temp.Path()) / "outside");
    StartEngine();
    // Opening the session and database set this thread's request deadline to the open's time-out; the statements a
    // test runs straight on this thread would inherit what is left of it, which a loaded machine can use up.
    zvSetTimeout(0, true);
  }
  void TearDown() override { StopEngine(); }

  // A new engine on the same data folders, with a new session and database (a server restart).
  void StartEngine() {
    Engine = new TzvServerEngine(nullptr);
    Engine->SetDataFolders(Str(Root));
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    BeforeEngineStart();
    Engine->ChangeState(TzvState::zvsStarted);
    Session = NewSession();
    Db = OpenDb(Session);
  }
  // Frees the proxies and sessions and stops the engine.
  void StopEngine() {
    for (TzvSqlDatabaseProxy* p : Proxies) p->Free();
    Proxies.clear();
    for (TzvServerSession* s : Sessions) s->Free();
    Sessions.clear();
    Engine->ChangeState(TzvState::zvsInactive);
    Engine->Free();
  }

  // Fixtures that link components into the engine (they must be linked while it is inactive).
  virtual void BeforeEngineStart() {}

  static TzvString Str(const std::filesystem::path& aPath) { return zvUtf8ToString(aPath.string()); }
  TzvString Under(const char* aRelative) const { return Str(Root / aRelative); }

  TzvServerSession* NewSession() {
    auto* s = zvCreateServerObject<TzvServerSession>(Engine, 10000u, TzvString(u"user"), TzvString(u"secret"),
                                                     TzvString(u"here"), 47500);
    Sessions.push_back(s);
    return s;
  }
  // aTimeout: the database's request time-out in ms (a second writer that waits for the first's locks under load
  // needs more than the default).
  TzvServerDatabase* OpenDb(TzvServerSession* aSession, const char* aFolder = "db", int32_t aTimeout = 1000) {
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(d, u"Path", Under(aFolder), nullptr, TzvOpenMode::omReadWrite,
                                     TzvShareMode::smShared, aTimeout),
              0);
    return static_cast<TzvServerDatabase*>(d);
  }
  TzvSqlDatabaseProxy* NewProxy(TzvServerDatabase* aDb = nullptr, int32_t aLCID = 1033) {
    TzvSqlDatabaseProxy* p =
        DatabaseProxyFromDatabase(aDb != nullptr ? aDb : Db, aLCID, TzvSqlPSMDictionaryMode::dmDisabled);
    Proxies.push_back(p);
    return p;
  }

  // Table aName: "ID" Int32, "Name" string of 20, "Seq" AutoInc when aAutoInc; index "ByID" on ID when aIndex.
  TzvResult Build(const TzvString& aName, bool aAutoInc = false, bool aIndex = true, TzvServerDatabase* aDb = nullptr,
                  bool aUnique = false) {
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
    if (aAutoInc) dict.FieldsDescriptor()->AddField(u"Seq", u"", TzvFieldType::zvtAutoInc, 0, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    if (aIndex) {
      TzvIndexDescriptor* index = dict.EnsureIndicesDescriptor()->AddIndex(u"ByID", 0, !aUnique);
      static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
    }
    return (aDb != nullptr ? aDb : Db)->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false);
  }

  // Adds columns (name, type, units) to aDict in order.
  struct Column {
    const char16_t* Name;
    TzvFieldType Type;
    int32_t Units;
  };
  static void AddColumns(TzvServerDataDict& aDict, std::initializer_list<Column> aColumns) {
    for (const Column& c : aColumns) aDict.FieldsDescriptor()->AddField(c.Name, u"", c.Type, c.Units, 0, false);
  }

  // Builds table aName of the columns (record engine "Static") in the fixture's database and posts the rows through
  // aProxy, each value into the field at its position.
  void MakeTable(TzvSqlDatabaseProxy* aProxy, const TzvString& aName, std::initializer_list<Column> aColumns,
                 std::initializer_list<std::vector<TzvVariant>> aRows) {
    TzvServerDataDict dict;
    AddColumns(dict, aColumns);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    ASSERT_EQ(Db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
    SqlTableRef table(aProxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
    for (const std::vector<TzvVariant>& row : aRows) {
      table->Insert();
      for (size_t i = 0; i < row.size(); ++i) table->FieldNC(static_cast<int32_t>(i))->SetValue(row[i]);
      ASSERT_EQ(table->Post(false), 0);
    }
  }

  // Writes ID aId and Name "n<id>" into the proxy's record buffer.
  static void SetRow(TzvSqlTableProxy* aTable, int32_t aId) {
    aTable->Insert();
    TzvFieldsDescriptor* f = aTable->FieldsDescriptor();
    f->SetRecordField(0, aTable->RecordBuffer(), &aId);
    const std::string name = "n" + std::to_string(aId);
    uint8_t shortString[21] = {};
    shortString[0] = static_cast<uint8_t>(name.size());
    std::memcpy(shortString + 1, name.data(), name.size());
    f->SetRecordField(1, aTable->RecordBuffer(), shortString);
  }
  static int32_t RowId(TzvSqlTableProxy* aTable) {
    int32_t id = 0;
    bool isNull = false;
    aTable->FieldsDescriptor()->GetRecordField(0, aTable->RecordBuffer(), isNull, &id);
    return isNull ? -1 : id;
  }
  static std::vector<int32_t> Ids(TzvSqlTableProxy* aTable) {
    std::vector<int32_t> ids;
    for (bool ok = aTable->First(); ok; ok = aTable->Next()) ids.push_back(RowId(aTable));
    return ids;
  }

  TzvTestTempFolder Temp;
  std::filesystem::path Root;
  TzvServerEngine* Engine = nullptr;
  TzvServerSession* Session = nullptr;
  TzvServerDatabase* Db = nullptr;
  std::vector<TzvServerSession*> Sessions;
  std::vector<TzvSqlDatabaseProxy*> Proxies;
};
