// The system tables' walks where the stored state is not what it should be: tables that cannot be opened (held
// exclusively by another session, a foreign file in the database folder), a request deadline that passes in the
// middle of a walk over many tables, stored trigger and routine trees whose bytes are damaged, and sessions of nobody
// on a server without the secure option.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsqlClientRun.h"
#include "zvsqlEngine.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlSystemTables.h"
#include "zvsqlSystemTablesFixture.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerLayer.h"

namespace {

// Every row of a result, each value as text.
std::vector<std::vector<std::string>> WalkRows(const TzvSqlLogicOutcome& aOutcome) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : aOutcome.Rows) {
    std::vector<std::string> text;
    for (const TzvVariant& v : row) text.push_back(SysTablesText(v));
    rows.push_back(text);
  }
  return rows;
}

// The walks run on this thread with no deadline unless a test sets one.
class SqlSysTablesWalk : public SqlSystemTablesTest {
public:
  void SetUp() override {
    SqlSystemTablesTest::SetUp();
    zvSetTimeout(0, true);
  }
  void TearDown() override {
    zvSetTimeout(0, true);
    SqlSystemTablesTest::TearDown();
  }
};

} // namespace

// A table another session holds exclusively and a file of the table extension that holds no table both keep their
// rows in #TABLES, with zero statistics and count; the other per-table walks pass over them; the held table counts
// again once it is free.
TEST_F(SqlSysTablesWalk, TablesThatCannotBeOpenedKeepTheirRows) {
  for (const char16_t* name : {u"Kept", u"Locked"})
    MakeTable(Proxy, name, {{u"ID", TzvFieldType::zvtInt32, 0}}, {{TzvVariant(1)}, {TzvVariant(2)}});
  {
    std::ofstream foreign(Root / "db" / "Foreign.zv1", std::ios::binary);
    foreign << std::string(8192, 'x');
  }
  TzvServerDatabase* other = OpenDb(NewSession());
  TzvAbstractCursor* held = nullptr;
  ASSERT_EQ(other->CursorOpen(held, u"Locked", u"", TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, 1000, u"", -1,
                              false, {}, 500, nullptr),
            0);
  ASSERT_NE(held, nullptr);

  const char* tables = "SELECT TABLE_NAME, RECORD_COUNT, USED_BLOCKS, FILE_SIZE, FILE_VERSION, HEADER_SIGNATURE "
                       "FROM \"#TABLES\" WHERE TABLE_NAME IN ('Foreign', 'Kept', 'Locked') ORDER BY TABLE_NAME";
  const std::vector<std::vector<std::string>> rows = WalkRows(Run(tables));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Foreign", "0", "0", "0", "0", ""}));
  EXPECT_EQ(rows[1][0], "Kept");
  EXPECT_EQ(rows[1][1], "2");
  EXPECT_NE(rows[1][3], "0");
  EXPECT_EQ(rows[2], (std::vector<std::string>{"Locked", "0", "0", "0", "0", ""}));
  // The other walks pass over what they cannot read.
  EXPECT_EQ(WalkRows(Run("SELECT DISTINCT TABLE_NAME FROM \"#FIELDS\" WHERE TABLE_NAME IN ('Foreign', 'Kept', "
                         "'Locked') ORDER BY TABLE_NAME")),
            (std::vector<std::vector<std::string>>{{"Kept"}, {"Locked"}}));
  Run("SELECT * FROM \"#INDICES\"");
  Run("SELECT * FROM \"#FILES\"");

  held->Close();
  const std::vector<std::vector<std::string>> freed =
      WalkRows(Run("SELECT RECORD_COUNT FROM \"#TABLES\" WHERE TABLE_NAME = 'Locked'"));
  EXPECT_EQ(freed, (std::vector<std::vector<std::string>>{{"2"}}));
}

// The walk over tables checks the request's deadline at every table: once it has passed, the next table ends the
// walk with the time-out instead of reaching every table.
TEST_F(SqlSysTablesWalk, TheWalkStopsAtTheRequestDeadline) {
  constexpr int cTables = 30;
  for (int i = 0; i < cTables; ++i) ASSERT_EQ(Build(zvUtf8ToString("T" + std::to_string(100 + i)), false, false), 0);
  for (const char16_t* name : {u"#TABLES", u"#FIELDS"}) {
    SCOPED_TRACE(zvStringToUtf8(name));
    SqlTableRef table(Proxy->TableByName(Proxy, u"", name, u"", TzvSqlOpenmode::somReadOnly, true, u""));
    ASSERT_NE(table, nullptr);
    zvSetTimeout(0, true);
    ASSERT_TRUE(table->First());
    ASSERT_TRUE(table->Next());
    const int64_t before = zvSqlDicTablesWalked();
    // A deadline 1 ms away lies within the margin: it has passed.
    zvSetTimeout(1, true);
    TzvResult code = 0;
    try {
      while (table->Next()) {
      }
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    }
    zvSetTimeout(0, true);
    EXPECT_EQ(code, 15461);
    EXPECT_LE(zvSqlDicTablesWalked() - before, 1);
  }
  // With time enough the same walk reaches every table.
  EXPECT_EQ(Run("SELECT COUNT(*) FROM \"#TABLES\"").Rows.at(0).at(0).AsInt64(), cTables + 2);
}

// ---- damaged stored trees ----

namespace {

enum class TStoredKind { Trigger, Procedure, Function };

class SqlSysTablesStored : public TzvSqlSecureSalesFixture {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (HasFatalFailure()) return;
    Db = Sales(Admin(), true);
    for (const char16_t* sql :
         {u"CREATE TABLE t (a INT)", u"CREATE TABLE audit (a INT)",
          u"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (NEW.a); END",
          u"CREATE PROCEDURE pr(IN a INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO audit VALUES (a); END",
          u"CREATE FUNCTION fn(x INTEGER) RETURNS INTEGER RETURN x + 1",
          u"CREATE VIEW v AS SELECT a FROM t"})
      ASSERT_EQ(zvRunAsClient(Db, sql).Code, 0) << zvStringToUtf8(sql);
  }

  // The stored-module dictionary as the server shares it, locked for one scope.
  class TLocked {
  public:
    explicit TLocked(TzvAbstractDatabase* aDb)
        : fDictionary(TzvSqlPSMDictionary::Acquire(dynamic_cast<TzvSqlAbstractDatabase*>(aDb), 1033,
                                                   TzvSqlPSMDictionaryMode::dmPersistant)) {
      fDictionary->Lock();
    }
    ~TLocked() {
      fDictionary->Unlock();
      TzvSqlPSMDictionary::Release(fDictionary);
    }
    TzvSqlPSMDictionary* operator->() const { return fDictionary; }

  private:
    TzvSqlPSMDictionary* fDictionary;
  };

  // The stored Code bytes of a module.
  TzvBytes StoredCode(TStoredKind aKind, const TzvString& aName) {
    TLocked d(Db);
    TzvMemoryStream* stream = aKind == TStoredKind::Trigger     ? d->TriggerLoadBegin(aName)
                              : aKind == TStoredKind::Procedure ? d->ProcedureLoadBegin(aName)
                                                                : d->FunctionLoadBegin(aName);
    const auto* data = static_cast<const uint8_t*>(stream->Memory());
    TzvBytes bytes(data, data + stream->Size());
    if (aKind == TStoredKind::Trigger) d->TriggerLoadEnd(stream);
    else if (aKind == TStoredKind::Procedure) d->ProcedureLoadEnd(stream);
    else d->FunctionLoadEnd(stream);
    return bytes;
  }
  // Replaces the stored Code bytes of a module in its "$SQL$" table, keeping its other columns.
  void Store(TStoredKind aKind, const TzvString& aName, const TzvBytes& aCode) {
    TLocked d(Db);
    TzvString target, description, source;
    const bool found = aKind == TStoredKind::Trigger     ? d->TriggerQueryInfo(aName, target, description, source)
                       : aKind == TStoredKind::Procedure ? d->ProcedureQueryInfo(aName, description, source)
                                                         : d->FunctionQueryInfo(aName, description, source);
    ASSERT_TRUE(found);
    TzvMemoryStream* stream = aKind == TStoredKind::Trigger     ? d->TriggerAddBegin(aName, true)
                              : aKind == TStoredKind::Procedure ? d->ProcedureAddBegin(aName, true)
                                                                : d->FunctionAddBegin(aName, true);
    if (!aCode.empty()) stream->WriteBuffer(aCode.data(), static_cast<int32_t>(aCode.size()));
    if (aKind == TStoredKind::Trigger) d->TriggerAddEnd(aName, target, description, source, stream, true);
    else if (aKind == TStoredKind::Procedure) d->ProcedureAddEnd(aName, description, source, stream, true);
    else d->FunctionAddEnd(aName, description, source, stream, true);
  }

  TzvAbstractDatabase* Db = nullptr;
};

} // namespace

// A stored tree whose bytes are damaged fails the statement that reads it with the node stream's error; the session
// goes on, the tables that read no tree still list the module, and the repaired bytes give the rows again.
TEST_F(SqlSysTablesStored, DamagedTreesFailTheStatementThatReadsThem) {
  const struct {
    TStoredKind Kind;
    const char16_t* Name;
    const char16_t* Reader; // the table that loads the tree
    const char16_t* Lister; // a table that lists the module without its tree
  } kinds[] = {
      {TStoredKind::Trigger, u"tr", u"SELECT TRIGGER_NAME, TRIGGER_EVENTS FROM \"#TRIGGERS\"", nullptr},
      {TStoredKind::Procedure, u"pr", u"SELECT PROCEDURE_ARGUMENT_NAME FROM \"#PROCEDURE_ARGUMENTS\"",
       u"SELECT PROCEDURE_NAME FROM \"#PROCEDURES\""},
      {TStoredKind::Function, u"fn", u"SELECT FUNCTION_ARGUMENT_KIND FROM \"#FUNCTION_ARGUMENTS\"",
       u"SELECT FUNCTION_NAME FROM \"#FUNCTIONS\""},
  };
  const TzvBytes viewTree = [&] {
    TLocked d(Db);
    TzvMemoryStream* stream = d->ViewLoadBegin(u"v");
    const auto* data = static_cast<const uint8_t*>(stream->Memory());
    TzvBytes bytes(data, data + stream->Size());
    d->ViewLoadEnd(stream);
    return bytes;
  }();
  for (const auto& k : kinds) {
    SCOPED_TRACE(zvStringToUtf8(k.Name));
    const TzvBytes good = StoredCode(k.Kind, k.Name);
    ASSERT_FALSE(good.empty());
    const TzvSqlLogicOutcome before = zvRunAsClient(Db, k.Reader);
    ASSERT_EQ(before.Code, 0) << before.Error;
    ASSERT_FALSE(before.Rows.empty());
    const struct {
      const char* Name;
      TzvBytes Code;
    } damages[] = {
        {"another statement's tree", viewTree},
        {"cut short", TzvBytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
        {"noise", TzvBytes{0x01, 0xFF, 0x7F, 0x00, 0x42}},
        {"no bytes", TzvBytes()},
    };
    for (const auto& damage : damages) {
      SCOPED_TRACE(damage.Name);
      Store(k.Kind, k.Name, damage.Code);
      const TzvSqlLogicOutcome read = zvRunAsClient(Db, k.Reader);
      EXPECT_NE(read.Code, 0);
      // The node stream's own errors: a short read, an unknown node type, a node of another class.
      bool streamError = false;
      for (const char* text : {"Stream read error", "is not registered with the PSM streaming system",
                               "Invalid node stream", "Invalid class typecast"})
        streamError = streamError || read.Error.find(text) != std::string::npos;
      EXPECT_TRUE(streamError) << read.Error;
      if (k.Lister != nullptr) {
        const TzvSqlLogicOutcome listed = zvRunAsClient(Db, k.Lister);
        EXPECT_EQ(listed.Code, 0) << listed.Error;
        EXPECT_EQ(listed.Rows.size(), 1u);
      }
      EXPECT_EQ(zvRunAsClient(Db, u"SELECT a FROM t").Code, 0);
    }
    Store(k.Kind, k.Name, good);
    const TzvSqlLogicOutcome after = zvRunAsClient(Db, k.Reader);
    ASSERT_EQ(after.Code, 0) << after.Error;
    EXPECT_EQ(after.Rows.size(), before.Rows.size());
  }
}

// #VIEWS reads no view tree: a view whose stored tree is damaged keeps its row and source; reading the view fails.
TEST_F(SqlSysTablesStored, ADamagedViewStaysListed) {
  {
    TLocked d(Db);
    TzvString description, source;
    ASSERT_TRUE(d->ViewQueryInfo(u"v", description, source));
    d->ViewDrop(u"v");
    TzvMemoryStream* stream = d->ViewAddBegin(u"v");
    const uint8_t noise[] = {0x01, 0xFF, 0x7F, 0x00, 0x42};
    stream->WriteBuffer(noise, sizeof noise);
    d->ViewAddEnd(u"v", description, source, stream);
  }
  const TzvSqlLogicOutcome listed = zvRunAsClient(Db, u"SELECT VIEW_NAME, VIEW_SOURCE FROM \"#VIEWS\"");
  ASSERT_EQ(listed.Code, 0) << listed.Error;
  ASSERT_EQ(listed.Rows.size(), 1u);
  EXPECT_EQ(SysTablesText(listed.Rows[0][0]), "v");
  EXPECT_NE(SysTablesText(listed.Rows[0][1]).find("SELECT a FROM t"), std::string::npos);
  EXPECT_NE(zvRunAsClient(Db, u"SELECT * FROM v").Code, 0);
}

// ---- a server without the secure option ----

namespace {

// The secure server's monitor and users on an engine without the secure option: a log-in that names no user is let
// in, as nobody, and the extenders check nothing for it.
class SqlSysTablesInsecure : public TzvSqlSecureSalesFixture {
public:
  void BeforeStart() override {
    TzvSqlSecureSalesFixture::BeforeStart();
    TzvServerEngineOptions options = Engine->Options();
    options.Exclude(TzvServerEngineOption::seoIsSecure);
    Engine->SetOptions(options);
  }
};

} // namespace

// Nobody reaches every table through the navigational interface, so the system tables show him every table and
// path; a user who did log in still sees what his rights allow.
TEST_F(SqlSysTablesInsecure, ASessionOfNobodySeesWhatTheNavigationalInterfaceShows) {
  BuildIdTables({u"Open", u"Secret"});
  TzvRef<IzvLoggedInAdministrator31000> admin = zvQueryInterface<IzvLoggedInAdministrator31000>(
      Monitor->LogIn(u"Administrator", zvUtf8ToString(AdminPassword)));
  TzvRef<IzvModifyUser46000> reader = zvQueryInterface<IzvModifyUser46000>(admin->ModifyUser(u"Reader"));
  ASSERT_TRUE(reader);
  reader->SetTableAccess(u"Sales", u"Secret", false, false, false);
  const char* tables = "SELECT TABLE_NAME, PHYSICAL_FILE_NAME FROM \"#TABLES\" ORDER BY TABLE_NAME";

  const TzvSqlLogicOutcome nobody = zvRunAsClient(Sales(Login(u"nobody", u"")), zvUtf8ToString(tables));
  ASSERT_EQ(nobody.Code, 0) << nobody.Error;
  const std::vector<std::vector<std::string>> all = WalkRows(nobody);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0][0], "Open");
  EXPECT_EQ(all[1][0], "Secret");
  for (const auto& row : all) EXPECT_NE(row[1], "NULL");

  const TzvSqlLogicOutcome user = zvRunAsClient(Sales(Login(u"Reader", u"r-pass")), zvUtf8ToString(tables));
  ASSERT_EQ(user.Code, 0) << user.Error;
  EXPECT_EQ(WalkRows(user), (std::vector<std::vector<std::string>>{{"Open", "NULL"}}));
}
