// The system metadata tables through the database proxy and through SQL text: the registry, the walk and its
// errors, the cache, the table-name filter, values computed from the dictionaries, and what users see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "systables/zvsqlSystemTablesFixture.h"
#include "zvsdFieldDescriptor.h"
#include "zvsqlClientRun.h"
#include "zvsqlEngine.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlSystemTables.h"
#include "zvsrServerLayer.h"

namespace {

using FT = TzvFieldType;

// Walks the registry for one direction and uses a table of near misses for the other. The cases
// show that the match ignores letter case, needs the full name and wants exactly one leading "#".
TEST_F(SqlSystemTablesTest, ReservedNamesAreExactlyTheRegistryNames) {
  for (const TzvSqlDicRegistryEntry& entry : zvSqlDicRegistry())
    EXPECT_TRUE(IsReservedTableName(entry.Name));
  const struct {
    const char16_t* Name;
    bool Reserved;
  } cases[] = {{u"#tables", true},
               {u"#Dummy", true},
               {u"##TABLES", false},
               {u"#NOPE", false},
               {u"TABLES", false},
               {u"#INDEXES", true},
               {u"#foreignkey_constraints", true},
               // Upper case by the Unicode rules: the dotless i upper-cases to I.
               {u"#\u0131ndexes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Name));
    EXPECT_EQ(IsReservedTableName(c.Name), c.Reserved);
    // The open through the proxy must agree with the name check. An unreserved name may give null
    // or an ordinary table, so the null test comes before IsMetaTable.
    SqlTableRef table(Proxy->TableByName(Proxy, u"", c.Name, u"", TzvSqlOpenmode::somReadOnly, false, u""));
    EXPECT_EQ(table != nullptr && table->IsMetaTable(), c.Reserved);
  }
}

// The exact list from "#TABLES" shows that the hidden table is left out. The other three tables
// can give several rows for one table, so there the names are searched for the "$SQL$" mark
// instead.
TEST_F(SqlSystemTablesTest, TablesOfStoredModulesNeverShow) {
  EXPECT_EQ(SysTablesColumnText(Run("SELECT TABLE_NAME FROM \"#TABLES\" ORDER BY TABLE_INDEX")),
            (std::vector<std::string>{"Customers", "Orders"}));
  for (const char* table : {"#FIELDS", "#FILES", "#INDICES"}) {
    SCOPED_TRACE(table);
    for (const std::string& name : SysTablesColumnText(Run(std::string("SELECT TABLE_NAME FROM \"") + table + "\"")))
      EXPECT_EQ(name.find("$SQL$"), std::string::npos);
  }
}

// Without a cache the rows come straight from the walk: counting and going forward work, while
// access by record ID, backward iteration and Last raise.
TEST_F(SqlSystemTablesTest, AnUncachedTableWalksForwardOnly) {
  SqlTableRef table = Open(u"#TABLES");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetRecordCount(), 2u);
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>([&] { table->GetRecordByID(1, TzvLockType::zvltNoLock); }),
            "GetRecordByID is not supported on virtual meta-tables");
  // Caught by hand because both the error code and the error text are compared.
  try {
    table->Iterate([](void*) { return true; }, nullptr, true, true);
    ADD_FAILURE() << "a backward iteration ran";
  } catch (const EzvSqlTableProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289);
    EXPECT_EQ(zvStringToUtf8(e.ErrorString()), "TzvSqlDicTable.Iterate does not support reverse iteration");
  }
  EXPECT_ANY_THROW(table->Last()) << "no cache, no way back";
  // An empty list (this engine keeps no session statistics) reads Null, before and after the walk.
  SqlTableRef sessions = Open(u"#SESSIONS_STATS");
  // Read before First on purpose: a field of a table that has no current row must give Null rather
  // than fail.
  EXPECT_TRUE(sessions->FieldByName(u"USERNAME")->GetValue().IsNull());
  EXPECT_FALSE(sessions->First());
  EXPECT_TRUE(sessions->FieldByName(u"NUMBER")->GetValue().IsNull());
}

// The walk is recorded before caching is switched on, so it can serve as the reference for the
// cached rows. ForceCache turns the table into a temporary one but copies nothing yet; Cached
// becomes true with FillCache.
TEST_F(SqlSystemTablesTest, TheCacheHoldsTheRowsTheWalkGives) {
  SqlTableRef table = Open(u"#FIELDS");
  auto* dic = dynamic_cast<TzvSqlDicTable*>(table.get());
  ASSERT_NE(dic, nullptr);
  const auto uncached = Walk(dic);
  ASSERT_EQ(uncached.size(), 4u) << "ID and Name of both tables, none of the hidden one";
  dic->ForceCache();
  EXPECT_TRUE(dic->IsTemp());
  EXPECT_FALSE(dic->Cached());
  dic->FillCache();
  EXPECT_TRUE(dic->Cached());
  EXPECT_EQ(Walk(dic), uncached);
  EXPECT_EQ(dic->GetRecordCount(), uncached.size());
  std::vector<std::string> iterated;
  // The callback ignores its argument and reads the field through the table, so Iterate has to
  // make each row current before it calls back. The comma expression returns true, which keeps the
  // iteration going.
  dic->Iterate([&](void*) { return iterated.push_back(SysTablesText(dic->FieldByName(u"FIELD_NAME")->GetValue())), true; },
               nullptr, false, true);
  EXPECT_EQ(iterated.size(), uncached.size());
}

// Three rows 0, 1, 2; reading row 2 fails while Fail is set.
class TzvFailingDicTable : public TzvSqlDicTable {
public:
  // A single Int32 column is enough: the value in it is the row number, so a lost, repeated or
  // misplaced row shows up in the text of a walk.
  TzvFailingDicTable(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) : TzvSqlDicTable(aOwner, aDataBase, u"#T") {
    DefineColumns({{u"N", FT::zvtInt32, 4}});
  }
  // The column index is ignored because there is one column. With Fail set, rows 0 and 1 can be
  // read and row 2 throws, which places the error in the middle of a copy rather than at its
  // start.
  TzvVariant ColumnValue(int32_t) override {
    if (Fail && fRow == 2) throw EzvInternalSQLException(u"row 2 cannot be read");
    return TzvVariant(fRow);
  }
  // Starts as true so that the first fill fails; the test clears it to let the same object succeed
  // later.
  bool Fail = true;

protected:
  // Nothing to load: the rows come from the counter fRow, not from the tables of a database.
  void LoadTableList() override {}
  // Restarts the counter at row 0 and reports that a row exists, so the table can be walked
  // repeatedly.
  bool DoFirst() override { return fRow = 0, true; }
  // Goes 0, 1, 2 and then returns false with fRow left at 2.
  bool DoNext() override { return fRow < 2 ? (++fRow, true) : false; }

private:
  int32_t fRow = 0;
};

// Fails a fill halfway, then uses the same object again: first a walk, then a second fill and a
// walk over the cached rows.
TEST_F(SqlSystemTablesTest, AFailedCacheFillLeavesTheTableUsable) {
  SqlTableRef table(new TzvFailingDicTable(Proxy, Proxy));
  auto* dic = static_cast<TzvFailingDicTable*>(table.get());
  dic->ForceCache();
  EXPECT_THROW(dic->FillCache(), EzvInternalSQLException);
  EXPECT_FALSE(dic->Cached());
  // Rows 0 and 1 were readable before the throw. If they stayed, the second fill would add to them
  // and the last walk would show 0, 1, 0, 1, 2 instead of three rows.
  EXPECT_EQ(dic->Cache()->GetRecordCount(), 0u) << "the rows copied before the failure are gone";
  dic->Fail = false;
  EXPECT_EQ(Walk(dic), (std::vector<std::vector<std::string>>{{"0"}, {"1"}, {"2"}}));
  dic->FillCache();
  EXPECT_TRUE(dic->Cached());
  EXPECT_EQ(Walk(dic), (std::vector<std::vector<std::string>>{{"0"}, {"1"}, {"2"}}));
}

// NullRecord blanks the values of the current row but must keep the position: from "Customers",
// Next has to reach "Orders", neither starting over nor skipping a row.
TEST_F(SqlSystemTablesTest, ANullRowLastsUntilTheNextMove) {
  SqlTableRef table = Open(u"#TABLES");
  TzvSqlFieldProxy* name = table->FieldByName(u"TABLE_NAME");
  ASSERT_TRUE(table->First());
  table->NullRecord();
  EXPECT_TRUE(name->GetValue().IsNull());
  EXPECT_TRUE(name->IsNull());
  ASSERT_TRUE(table->Next());
  EXPECT_EQ(SysTablesText(name->GetValue()), "Orders");
}

// Compares the number of tables walked with and without a condition on TABLE_NAME. The rows must
// be right in both situations; narrowing may save work but must not change the result.
TEST_F(SqlSystemTablesTest, TheTableNameFilterNarrowsOnlyTheWalk) {
  const std::string select = "SELECT TABLE_INDEX, FIELD_NAME FROM \"#FIELDS\"";
  // The counter keeps running across statements, so each measurement is a difference between two
  // readings. This first one, without a WHERE clause, is the baseline for the cases below.
  const int64_t before = zvSqlDicTablesWalked();
  Run(select);
  const int64_t all = zvSqlDicTablesWalked() - before;
  ASSERT_GT(all, 0);
  // One equality with a literal narrows, also with the sides exchanged or inside UPPER or LOWER.
  // Two names joined by OR or AND do not, although the rows still come out right. In 'Ord%' the
  // percent sign is an ordinary character for "=", so no table matches, and the walk is not
  // narrowed either.
  const struct {
    const char* Where;
    bool Narrowed;
    std::vector<std::string> Fields;
  } cases[] = {
      {"TABLE_NAME = 'Orders'", true, {"ID", "Name"}},
      {"UPPER(TABLE_NAME) = 'ORDERS'", true, {"ID", "Name"}},
      {"'orders' = LOWER(TABLE_NAME)", true, {"ID", "Name"}},
      {"TABLE_NAME = 'Nowhere'", true, {}},
      {"TABLE_NAME = 'Orders' OR TABLE_NAME = 'Customers'", false, {"ID", "ID", "Name", "Name"}},
      {"TABLE_NAME = 'Orders' AND TABLE_NAME = 'Customers'", false, {}},
      {"TABLE_NAME = 'Ord%'", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where);
    const int64_t start = zvSqlDicTablesWalked();
    // Sorting by FIELD_NAME fixes the order for the comparison: with both tables it gives ID, ID,
    // Name, Name, whichever table was walked first.
    const TzvSqlLogicOutcome outcome = Run(select + " WHERE " + c.Where + " ORDER BY FIELD_NAME");
    const int64_t walked = zvSqlDicTablesWalked() - start;
    if (c.Narrowed) {
      EXPECT_LT(walked, all);
    } else {
      // At least the baseline rather than exactly that many, so a plan that walks the tables more
      // than once still passes.
      EXPECT_GE(walked, all);
    }
    EXPECT_EQ(SysTablesColumnText(outcome, 1), c.Fields);
  }
  // TABLE_INDEX is the position among all tables also when one is walked.
  EXPECT_EQ(SysTablesColumnText(Run(select + " WHERE TABLE_NAME = 'Orders'")), (std::vector<std::string>{"1", "1"}));
}

// Builds one table with a column for each case and reads the defaults back through "#FIELDS". The
// expected texts are SQL source, not display text.
TEST_F(SqlSystemTablesTest, DefaultValuesReadAsSqlText) {
  TzvServerDataDict dict;
  // Doubles are written with one digit before the point and an exponent, so 100.0 becomes 1E2 and
  // 0.25 becomes 2.5E-1. A quote inside a string is doubled and a date carries its DATE prefix.
  // The kinds other than dtLiteral have an empty Value and read as a keyword.
  const struct {
    const char16_t* Name;
    FT Type;
    int32_t Units;
    TzvSqlDefaultType Kind;
    TzvVariant Value;
    const char* Expected;
  } cases[] = {
      {u"Hundred", FT::zvtDouble, 0, TzvSqlDefaultType::dtLiteral, TzvVariant(100.0), "1E2"},
      {u"OneAndHalf", FT::zvtDouble, 0, TzvSqlDefaultType::dtLiteral, TzvVariant(1.5), "1.5E0"},
      {u"Quarter", FT::zvtDouble, 0, TzvSqlDefaultType::dtLiteral, TzvVariant(0.25), "2.5E-1"},
      {u"Who", FT::zvtWideString, 20, TzvSqlDefaultType::dtLiteral, TzvVariant(u"O'Brien"), "'O''Brien'"},
      {u"Day", FT::zvtDate, 0, TzvSqlDefaultType::dtLiteral, TzvVariant::Date(zvEncodeDate(2024, 5, 6)),
       "DATE'2024-05-06'"},
      {u"Flag", FT::zvtBoolean, 0, TzvSqlDefaultType::dtLiteral, TzvVariant(true), "TRUE"},
      {u"Count", FT::zvtInt32, 0, TzvSqlDefaultType::dtLiteral, TzvVariant(int32_t(-7)), "-7"},
      {u"Stamp", FT::zvtDateTime, 0, TzvSqlDefaultType::dtDateTime, TzvVariant(), "CURRENT_TIMESTAMP"},
      {u"Id", FT::zvtGuid, 0, TzvSqlDefaultType::dtNewGuid, TzvVariant(), "NEWGUID"},
      {u"Blank", FT::zvtWideString, 5, TzvSqlDefaultType::dtEmpty, TzvVariant(), "EMPTY"},
      {u"Plain", FT::zvtInt32, 0, TzvSqlDefaultType::dtNull, TzvVariant(), "NULL"},
  };
  for (const auto& c : cases) {
    TzvFieldDescriptor* field = dict.FieldsDescriptor()->AddField(c.Name, u"", c.Type, c.Units, 0, false);
    zvSqlAddFieldDefault(field, c.Kind, c.Value);
  }
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  ASSERT_EQ(Db->TableBuild(false, u"Defaults", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  const TzvSqlLogicOutcome outcome =
      Run("SELECT FIELD_NAME, FIELD_DEFAULTVALUE, FIELD_HASDEFAULT FROM \"#FIELDS\" WHERE TABLE_NAME = 'Defaults'");
  // Has to stop the test on a mismatch, since the loop below indexes the rows by case number. The
  // query has no ORDER BY, so it also relies on the rows coming in the order in which the columns
  // were added.
  ASSERT_EQ(outcome.Rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(zvStringToUtf8(cases[i].Name));
    EXPECT_EQ(SysTablesText(outcome.Rows[i][1]), cases[i].Expected);
  }
}

// Sets up "Details" as the table that refers to "Masters", adds a check constraint, and reads both
// back through the metadata tables.
TEST_F(SqlSystemTablesTest, ConstraintsOfBothSidesOfAForeignKey) {
  ASSERT_EQ(Build(u"Masters", false, true, nullptr, true), 0);
  ASSERT_EQ(Build(u"Details"), 0);
  TzvSqlForeignKeyConstraint key;
  key.FName = u"fk_master";
  key.FTableName = u"Masters";
  key.AddColumn(0, FT::zvtInt32);
  // The two actions differ so that a mix-up of the delete and update rules would be noticed:
  // CASCADE must appear under delete and SET NULL under update.
  key.FDeleteAction = TzvSqlReferenceAction::raCascade;
  key.FUpdateAction = TzvSqlReferenceAction::raSetNull;
  TzvStringList columns;
  columns.Add(u"ID");
  // The key itself is an argument here, so its table, column and actions are filled in first, and
  // the index name is the last field set before the constraint is added.
  key.FIndexName =
      Proxy->IndexNameFromColumnList(u"Masters", u"Details", columns, 1, nullptr, key, TzvStringList(), u"");
  // Opens for exclusive writing. Each caller uses the returned reference as a temporary, which
  // closes the table at the end of the statement; a reference kept in a variable would stand in
  // the way of the next exclusive open and of the queries.
  const auto openForWrite = [&](const TzvString& aName) {
    return SqlTableRef(Proxy->TableByName(Proxy, u"", aName, u"", TzvSqlOpenmode::somWriteExclusive, true, u""));
  };
  openForWrite(u"Details")->AddForeignKeyConstraint(&key, nullptr);
  // The blanks around the clause are deliberate: the metadata must return it as "ID > 0".
  openForWrite(u"Details")->AddCheckConstraint(u"positive", u"  ID > 0  ");

  const TzvSqlLogicOutcome fk = Run(
      "SELECT FK_CONSTRAINT_TABLE_NAME, FK_CONSTRAINT_REFERENCES_TABLE_NAME, FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME, "
      "FK_CONSTRAINT_UPDATE_RULE, FK_CONSTRAINT_DELETE_RULE, FK_CONSTRAINT_NAME FROM \"#FOREIGNKEY_CONSTRAINTS\"");
  ASSERT_EQ(fk.Rows.size(), 1u);
  EXPECT_EQ(SysTablesText(fk.Rows[0][0]), "Details");
  EXPECT_EQ(SysTablesText(fk.Rows[0][1]), "Masters");
  EXPECT_EQ(SysTablesText(fk.Rows[0][2]), "ByID") << "the unique index on exactly the referenced column";
  EXPECT_EQ(SysTablesText(fk.Rows[0][3]), "SET NULL");
  EXPECT_EQ(SysTablesText(fk.Rows[0][4]), "CASCADE");
  // The test does not insist on "fk_master" as the stored name. It takes the name found here and
  // requires the same one in both column tables, so that their rows can be joined to the
  // constraint.
  const std::string name = SysTablesText(fk.Rows[0][5]);
  EXPECT_NE(name, "NULL");
  // Both tables name "Details", the owner of the constraint, in their first column, also the one
  // that lists the referenced columns of "Masters". The position of the single column counts from
  // zero.
  for (const char* table :
       {"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS", "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS"}) {
    SCOPED_TRACE(table);
    const TzvSqlLogicOutcome columnRows = Run(std::string("SELECT * FROM \"") + table + "\"");
    ASSERT_EQ(columnRows.Rows.size(), 1u);
    EXPECT_EQ(SysTablesText(columnRows.Rows[0][0]), "Details");
    EXPECT_EQ(SysTablesText(columnRows.Rows[0][1]), name);
    EXPECT_EQ(SysTablesText(columnRows.Rows[0][2]), "0");
    EXPECT_EQ(SysTablesText(columnRows.Rows[0][3]), "ID");
  }
  const TzvSqlLogicOutcome checks = Run("SELECT * FROM \"#CHECK_CONSTRAINTS\"");
  ASSERT_EQ(checks.Rows.size(), 1u);
  EXPECT_EQ(SysTablesText(checks.Rows[0][0]), "positive");
  EXPECT_EQ(SysTablesText(checks.Rows[0][1]), "Details");
  EXPECT_EQ(SysTablesText(checks.Rows[0][2]), "ID > 0") << "the clause trimmed";
  EXPECT_FALSE(Run("SELECT REFERENCING_TABLE, REFERENCE_COUNT FROM \"#REFERENCES\"").Rows.empty());
}

TEST_F(SqlSystemTablesTest, BuiltInFunctionsAreAnAssembly) {
  const TzvSqlLogicOutcome assemblies =
      Run("SELECT ASSEMBLY_NAME, ASSEMBLY_TYPE, ASSEMBLY_UNLOADABLE FROM \"#ASSEMBLIES\"");
  // Records that the row was met; without it the checks inside the loop could be skipped and the
  // test would still pass.
  bool internal = false;
  for (const auto& row : assemblies.Rows)
    if (SysTablesText(row[0]) == "InternalStorage") {
      internal = true;
      EXPECT_EQ(SysTablesText(row[1]), "Internal");
      EXPECT_EQ(SysTablesText(row[2]), "False");
    }
  EXPECT_TRUE(internal);
  const TzvSqlLogicOutcome functions =
      Run("SELECT ASSEMBLY_FUNCTION_NAME FROM \"#ASSEMBLYFUNCTIONS\" WHERE ASSEMBLY_NAME = 'InternalStorage' AND "
          "ASSEMBLY_FUNCTION_ENABLED = TRUE");
  // An exact count of the enabled built-in functions, so adding or removing one means changing
  // this number too.
  EXPECT_EQ(functions.Rows.size(), 51u);
}

// ---- what users see ----

class SqlSystemTablesRights : public TzvSqlSecureServerFixture {
public:
  // Attaches the SQL engine and turns on the session statistics that the "#SESSIONS_STATS" queries
  // need. The present options are read first and extended, so the others stay as they were.
  void BeforeStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
    TzvServerEngineOptions options = Engine->Options();
    options.Include(TzvServerEngineOption::seoKeepSessionStats);
    Engine->SetOptions(options);
  }
  void SetUp() override {
    TzvSqlSecureServerFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so without this test the code
    // below would go on with a server that is not set up.
    if (HasFatalFailure()) return;
    // The alias is added here, once, by the administrator's session; later calls to Sales open the
    // database through it without adding it again.
    TzvAbstractDatabase* sales = Sales(Admin(), true);
    for (const char16_t* name : {u"Open", u"Secret"}) {
      TzvServerDataDict dict;
      dict.FieldsDescriptor()->AddField(u"ID", u"", FT::zvtInt32, 0, 0, false);
      ASSERT_EQ(sales->TableBuild(false, name, u"", &dict, TzvTableScope::tsPersistent, false), 0);
    }
    TzvRef<IzvLoggedInAdministrator31000> admin = zvQueryInterface<IzvLoggedInAdministrator31000>(
        Monitor->LogIn(u"Administrator", zvUtf8ToString(AdminPassword)));
    TzvRef<IzvModifyUser46000> reader = zvQueryInterface<IzvModifyUser46000>(admin->ModifyUser(u"Reader"));
    ASSERT_TRUE(reader);
    // Takes the access to "Secret" from Reader and leaves "Open" alone, which gives the tests one
    // visible and one hidden table for the same user.
    reader->SetTableAccess(u"Sales", u"Secret", false, false, false);
  }
  // Sql was created without an owner, so it is freed here, and after the base TearDown because
  // Engine was given a pointer to it.
  void TearDown() override {
    TzvSqlSecureServerFixture::TearDown();
    Sql->Free();
  }
  TzvAbstractDatabase* Sales(TzvServerSession* aSession, bool aAddAlias = false) {
    if (aAddAlias) {
      EXPECT_EQ(aSession->AliasAdd(u"Sales", zvUtf8ToString((Data / "sales").string()), false), 0);
    }
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(
        aSession->DatabaseOpen(d, u"Name", u"Sales", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000),
        0);
    return d;
  }
  // Runs the statement as a client of the given database and returns one column as text, with
  // aColumn counting from zero. An error is reported together with the statement but does not end
  // the test.
  static std::vector<std::string> Values(TzvAbstractDatabase* aDb, const char* aSql, size_t aColumn = 0) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(aDb, zvUtf8ToString(aSql));
    EXPECT_EQ(outcome.Code, 0) << aSql << ": " << outcome.Error;
    return SysTablesColumnText(outcome, aColumn);
  }
  TzvSqlEngine* Sql = nullptr;
};

// Runs the same queries for three logins: the administrator, Reader, who is kept from "Secret",
// and Blind, who sees no table at all. Rows out of reach are left out, while a path in a visible
// row is replaced by NULL.
TEST_F(SqlSystemTablesRights, UsersSeeWhatTheyMayReach) {
  TzvAbstractDatabase* admin = Sales(Admin());
  TzvAbstractDatabase* reader = Sales(Login(u"Reader", u"r-pass"));
  TzvAbstractDatabase* blind = Sales(Login(u"Blind", u"b-pass"));
  const char* tables = "SELECT TABLE_NAME, PHYSICAL_FILE_NAME FROM \"#TABLES\" ORDER BY TABLE_NAME";
  EXPECT_EQ(Values(admin, tables), (std::vector<std::string>{"Open", "Secret"}));
  for (const std::string& path : Values(admin, tables, 1))
    EXPECT_NE(path, "NULL");
  EXPECT_EQ(Values(reader, tables), (std::vector<std::string>{"Open"}));
  EXPECT_EQ(Values(reader, tables, 1), (std::vector<std::string>{"NULL"}));
  // Naming the hidden table in the condition must not bring it back: the narrowed walk has to
  // respect the rights as the full one does.
  EXPECT_EQ(Values(reader, "SELECT TABLE_NAME FROM \"#FIELDS\" WHERE TABLE_NAME = 'Secret'").size(), 0u);
  EXPECT_EQ(Values(blind, tables).size(), 0u);

  // Sessions: an administrator sees the others' too, a user only the own one.
  EXPECT_GE(Values(admin, "SELECT NUMBER FROM \"#SESSIONS_STATS\"").size(), 3u);
  EXPECT_EQ(Values(reader, "SELECT USERNAME FROM \"#SESSIONS_STATS\""), (std::vector<std::string>{"Reader"}));
  // CLOSED is NULL because the session asking is still open.
  EXPECT_EQ(Values(reader, "SELECT USERNAME, CLOSED FROM \"#CURRENT_SESSION_STATS\"", 1),
            (std::vector<std::string>{"NULL"}));
  EXPECT_EQ(Values(reader, "SELECT SCHEMA_PATH FROM \"#SCHEMAS\" WHERE SCHEMA_NAME = 'Sales'"),
            (std::vector<std::string>{"NULL"}));

  // Users: the security monitor's enumerators decide; an administrator sees everyone.
  EXPECT_EQ(Values(admin, "SELECT USERNAME FROM \"#USERS\" ORDER BY USERNAME"),
            (std::vector<std::string>{"Administrator", "Blind", "Reader", "Writer"}));
  EXPECT_EQ(Values(reader, "SELECT USERNAME FROM \"#USERS\""), (std::vector<std::string>{"Reader"}));
}

// Collects the descriptions a component gives of its settings.
class TzvTestSettings : public TzvBaseSettings {
public:
  // Frees the settings handed to AddSetting, which makes this list their owner. Pointers taken
  // from List are therefore valid no longer than the object.
  ~TzvTestSettings() override {
    for (TzvBaseSetting* s : List)
      s->Free();
  }
  TzvBaseSetting* AddSetting(TzvBaseSetting* aSetting) override { return List.push_back(aSetting), aSetting; }
  // Does nothing, like SetSetting: the class just collects what is added.
  void RemoveSetting(int32_t) override {}
  // The index is not checked; it must lie between 0 and Count() - 1.
  TzvBaseSetting* Setting(int32_t aIndex) const override { return List[static_cast<size_t>(aIndex)]; }
  void SetSetting(int32_t, TzvBaseSetting*) override {}
  int32_t Count() const override { return static_cast<int32_t>(List.size()); }
  std::vector<TzvBaseSetting*> List;
};

// Works out independently which settings must stay hidden by asking the components themselves,
// then looks for those in what the administrator gets. The earlier check for at least one row
// matters, because an empty result would pass the search.
TEST_F(SqlSystemTablesRights, ServerSettingsShowNoSecretAndOnlyToAdministrators) {
  TzvAbstractDatabase* admin = Sales(Admin());
  const TzvSqlLogicOutcome settings = zvRunAsClient(admin, u"SELECT \"Component\", \"Name\" FROM \"#SERVER_SETTINGS\"");
  ASSERT_EQ(settings.Code, 0) << settings.Error;
  EXPECT_FALSE(settings.Rows.empty());
  // Every setting described as a password (or marked hidden or not queryable) of every component the engine reaches.
  std::vector<std::pair<std::string, std::string>> secret;
  // The list is released with Free and not with delete, hence the custom deleter.
  std::unique_ptr<TzvIterationList, void (*)(TzvIterationList*)> list(Engine->IterateDependents(),
                                                                      [](TzvIterationList* l) { l->Free(); });
  for (int32_t i = 0; i < list->Count(); ++i) {
    TzvComponent* c = list->Components(i);
    // Lives for one pass of the loop, so the settings go before the next component is asked. The
    // component and setting names are copied into strings for that reason.
    TzvTestSettings described;
    c->GetConfigSettings(described);
    // Rows are matched by this text, so it has to equal what the table shows under "Component":
    // the component's name, or its class name when it has none.
    const std::string component = zvStringToUtf8(!c->Name().empty() ? c->Name() : TzvString(c->ClassName()));
    for (TzvBaseSetting* s : described.List)
      if (s->SettingType() == TzvSettingType::zvstPasswordString ||
          s->SettingType() == TzvSettingType::zvstPasswordMemo || s->NotQueryable() || s->HideFromGUI())
        secret.emplace_back(component, zvStringToUtf8(s->Name()));
  }
  // Component and name must both match for a row to count as secret; a setting of the same name in
  // another component may be shown.
  for (const auto& row : settings.Rows)
    for (const auto& s : secret)
      EXPECT_FALSE(SysTablesText(row[0]) == s.first && SysTablesText(row[1]) == s.second) << s.first << "." << s.second;
  EXPECT_EQ(Values(Sales(Login(u"Reader", u"r-pass")), "SELECT \"Name\" FROM \"#SERVER_SETTINGS\"").size(), 0u);
}

// With no security monitor there are no users to list: the queries still run and give empty
// results.
TEST_F(SqlSystemTablesTest, UserTablesAreEmptyWithoutASecurityMonitor) {
  for (const char* table : {"#USERS", "#USERTABLEPASSWORDS", "#USERACCESS"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Run(std::string("SELECT * FROM \"") + table + "\"").Rows.size(), 0u);
  }
}

} // namespace
