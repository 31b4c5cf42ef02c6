// Rights reach the proxies only through the engine's opens: users of a real security monitor on a secure server
// open tables through database proxies, and the monitor's extenders decide (a read-only user cannot post, a user
// without read right reads nothing, a non-administrator cannot open a system table).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zvllConst.h"
#include "zvsdCursor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlTestNodes.h"
#include "zvsrSecurityMonitorUser.h"
#include "zvsrSecurityTestUsers.h"
#include "zvsrServerLayer.h"
#include "zvsrSystemStorage.h"

namespace {

class ProxyRights : public TzvSqlSecureServerFixture {
public:
  void TearDown() override {
    for (TzvSqlDatabaseProxy* p : Proxies) p->Free();
    TzvSqlSecureServerFixture::TearDown();
  }

  // A proxy on the database of alias "Sales" as the session's user sees it.
  TzvSqlDatabaseProxy* Sales(TzvServerSession* aSession) {
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(d, u"Name", u"Sales", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                     1000),
              0);
    TzvSqlDatabaseProxy* p =
        DatabaseProxyFromDatabase(static_cast<TzvServerDatabase*>(d), 1033, TzvSqlPSMDictionaryMode::dmDisabled);
    Proxies.push_back(p);
    return p;
  }
  static SqlTableRef Open(TzvSqlDatabaseProxy* aProxy, const TzvString& aName, bool aFail = true) {
    return SqlTableRef(aProxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, aFail, u""));
  }
  // "T": one Int32 "ID" and a string "Name", built by the administrator, with one record; "$Sys" likewise.
  void BuildTables() {
    TzvServerSession* admin = Admin();
    ASSERT_EQ(admin->AliasAdd(u"Sales", zvUtf8ToString((Data / "sales").string()), false), 0);
    TzvSqlDatabaseProxy* p = Sales(admin);
    for (const char16_t* name : {u"T", u"$Sys"}) {
      TzvServerDataDict dict;
      dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
      dict.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
      ASSERT_EQ(p->ServerDatabase()->TableBuild(false, name, u"", &dict, TzvTableScope::tsPersistent, true), 0);
    }
    SqlTableRef t = Open(p, u"T");
    SqlProxyFixture::SetRow(t.get(), 1);
    ASSERT_EQ(t->Post(false), 0);
    ASSERT_TRUE(t->First());
    RowOne = t->GetCurrentRecordID();
  }

  TzvRefNr RowOne = 0;
  std::vector<TzvSqlDatabaseProxy*> Proxies;
};

TEST_F(ProxyRights, TheMonitorDecidesWhatAProxyMayDo) {
  BuildTables();

  // A user with read right only: the proxy reads, and a post is refused with the cursor's read-only answer.
  SqlTableRef reader = Open(Sales(Login(u"Reader", u"r-pass")), u"T");
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->First());
  EXPECT_EQ(SqlProxyFixture::RowId(reader.get()), 1);
  SqlProxyFixture::SetRow(reader.get(), 2);
  EXPECT_EQ(reader->Post(true), zvrcInsufficientTableRights);
  try {
    reader->Post(false);
    ADD_FAILURE() << "no exception";
  } catch (const EzvSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInsufficientTableRights);
  }

  // A user with write right but no read right: nothing is read.
  SqlTableRef blind = Open(Sales(Login(u"Blind", u"b-pass")), u"T");
  ASSERT_TRUE(blind);
  EXPECT_FALSE(blind->First());
  EXPECT_TRUE(blind->NoRecord);
  EXPECT_EQ(blind->GetRecordByID(RowOne, TzvLockType::zvltNoLock), zvrcNoCurrentRecord);
  // The direct read by record id (joins and external indices use it) is refused too, and reads no field.
  blind->Insert();
  EXPECT_EQ(blind->GetRecordByIDDirect(RowOne), 8710);
  EXPECT_TRUE(blind->FieldC(0)->IsNull());

  // A writer adds a record that every reader then sees.
  SqlTableRef writer = Open(Sales(Login(u"Writer", u"w-pass")), u"T");
  SqlProxyFixture::SetRow(writer.get(), 3);
  EXPECT_EQ(writer->Post(false), 0);
  EXPECT_EQ(SqlProxyFixture::Ids(reader.get()), (std::vector<int32_t>{1, 3}));

  // A system table: refused to a non-administrator even when the database allows system tables; the administrator
  // opens it.
  TzvSqlDatabaseProxy* writerDb = Sales(Login(u"Writer", u"w-pass"));
  ASSERT_EQ(writerDb->ServerDatabase()->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
  EXPECT_EQ(Open(writerDb, u"$Sys", false), nullptr);
  try {
    Open(writerDb, u"$Sys");
    ADD_FAILURE() << "no exception";
  } catch (const EzvSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInsufficientTableRights);
    EXPECT_EQ(e.ErrorString().rfind(u"Unable to open cursor on table \"$Sys\". Reason: ", 0), 0u)
        << zvStringToUtf8(e.ErrorString());
  }
  TzvSqlDatabaseProxy* adminDb = Sales(Admin());
  ASSERT_EQ(adminDb->ServerDatabase()->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
  EXPECT_NE(Open(adminDb, u"$Sys", false), nullptr);
}

TEST_F(ProxyRights, ModuleTablesAndTableCreationGoThroughTheMonitor) {
  BuildTables();
  // A writer's first statement gets the module tables; the dictionary's own cursors store and load.
  TzvServerSession* writer = Login(u"Writer", u"w-pass");
  TzvAbstractDatabase* d = nullptr;
  ASSERT_EQ(writer->DatabaseOpen(d, u"Name", u"Sales", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000),
            0);
  TzvSqlDatabaseProxy* p =
      DatabaseProxyFromDatabase(static_cast<TzvServerDatabase*>(d), 1033, TzvSqlPSMDictionaryMode::dmPersistant);
  Proxies.push_back(p);
  TzvSqlPSMDictionary* dict = p->PsmDictionary();
  ASSERT_NE(dict->ProcedureTable, nullptr);
  dict->Lock();
  TzvMemoryStream* s = dict->ProcedureAddBegin(u"P", false);
  s->WriteBuffer("\xFF", 1);
  dict->ProcedureAddEnd(u"P", u"", u"", s, false);
  s = dict->ProcedureLoadBegin(u"P");
  EXPECT_EQ(s->Size(), 1);
  dict->ProcedureLoadEnd(s);
  dict->Unlock();
  // The writer's own cursor on the module table is refused, also with system tables allowed.
  ASSERT_EQ(p->ServerDatabase()->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
  EXPECT_EQ(Open(p, u"$SQL$PROCEDURES", false), nullptr);

  // A user without the right to change the database: the engine refuses the build.
  TzvSqlDatabaseProxy* reader = Sales(Login(u"Reader", u"r-pass"));
  TzvSqlFieldDefList fields;
  fields.AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(), false,
                  nullptr, nullptr, nullptr);
  try {
    reader->CreateTable(reader, u"X", fields, nullptr, TzvBlockSize::zvbs4k, 4, 1, u"", u"", u"", u"", nullptr, 0, 0,
                        u"", nullptr, nullptr, TzvTableScope::tsPersistent, false, false, false, false, false);
    ADD_FAILURE() << "no exception";
  } catch (const EzvSqlDatabaseProxyException& e) {
    EXPECT_NE(e.ErrorCode(), 0);
    EXPECT_NE(e.ErrorString().find(u" (Tablename: X)"), TzvString::npos) << zvStringToUtf8(e.ErrorString());
  }
  EXPECT_FALSE(reader->TableExists(u"X", u""));

  // A restructure by a user without administration rights on the table: the engine's refusal; the administrator's
  // passes.
  zvsrServerLayerStart();
  struct LayerStop {
    ~LayerStop() { zvsrServerLayerStop(); }
  } layerStop;
  SqlTableRef writerTable = Open(Sales(Login(u"Writer", u"w-pass")), u"T");
  EXPECT_EQ(writerTable->AddField(u"Extra", TzvFieldType::zvtInt32, 0, 0, 1, 1, u"", 0, 0, TzvSqlDefaultType::dtNull,
                                  TzvVariant(), false, false, false, false, false, false),
            zvrcInsufficientTableRights);
  SqlTableRef adminTable = Open(Sales(Admin()), u"T");
  EXPECT_EQ(adminTable->AddField(u"Extra", TzvFieldType::zvtInt32, 0, 0, 1, 1, u"", 0, 0, TzvSqlDefaultType::dtNull,
                                 TzvVariant(), false, false, false, false, false, false),
            0);
}

// Index changes through a proxy go through the database's index operations: a user without administration right on
// the table is refused there, while an external index (a result table beside the table) needs only the read right.
TEST_F(ProxyRights, IndexChangesNeedTheAdministrationRight) {
  BuildTables();
  SqlTableRef admin = Open(Sales(Admin()), u"T");
  admin->AddIndex(u"ByID", u"", std::vector<TzvString>{u"ID"}, TzvIndexDups::idAll, false, false);
  ASSERT_GE(admin->GetIndexIndex(u"ByID"), 0);
  admin.reset();

  for (const auto& [user, password] : {std::pair<const char16_t*, const char16_t*>{u"Reader", u"r-pass"},
                                       {u"Writer", u"w-pass"}}) {
    SCOPED_TRACE(zvStringToUtf8(user));
    SqlTableRef t = Open(Sales(Login(user, password)), u"T");
    ASSERT_TRUE(t);
    TzvIndexFieldDef* name = new TzvIndexFieldDef(1, false, false, false, false, false, false, 0, false,
                                                  TzvNullBehaviour::nbTop);
    try {
      t->AddIndex(u"ByName", u"", TzvIndexDups::idAll, false, {name}, u"");
      ADD_FAILURE() << "no exception";
    } catch (const EzvSqlTableProxyException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcInsufficientTableRights);
    }
    name->Free();
    // The names overload ends without an index and without an error on a refused add.
    t->AddIndex(u"ByName", u"", std::vector<TzvString>{u"Name"}, TzvIndexDups::idAll, false, false);
    try {
      t->DeleteIndex(u"ByID");
      ADD_FAILURE() << "no exception";
    } catch (const EzvSqlTableProxyException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcInsufficientTableRights);
    }
    EXPECT_GE(t->GetIndexIndex(u"ByID"), 0);
    EXPECT_EQ(t->GetIndexIndex(u"ByName"), -1);
  }

  // A persistent clone is a table build: refused without the right; a statement-temporary clone is a result.
  SqlTableRef writer = Open(Sales(Login(u"Writer", u"w-pass")), u"T");
  try {
    writer->CloneTable(u"", u"Copy", true, {}, true);
    ADD_FAILURE() << "no exception";
  } catch (const EzvSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInsufficientTableRights);
  }
  writer->CloneTable(u"", u"#Copy", true, {}, true);

  SqlTableRef reader = Open(Sales(Login(u"Reader", u"r-pass")), u"T");
  ASSERT_TRUE(reader->AddExternalIndex(u"ExtName", {u"Name"}));
  reader->SetIndex(u"ExtName");
  int32_t rows = 0;
  reader->Iterate(
      [&](void*) {
        EXPECT_EQ(SqlProxyFixture::RowId(reader.get()), 1);
        ++rows;
        return true;
      },
      nullptr, false, true);
  EXPECT_EQ(rows, 1);
}

} // namespace
