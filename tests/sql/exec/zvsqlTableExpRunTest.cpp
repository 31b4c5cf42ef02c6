// The SELECT node's execution: the resolvers of names against intermediate tables, the small result services, the
// query expressions' result routing and whole runs through the statement object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsdCursor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlCPComp.h"
#include "zvsqlClientRun.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlEngine.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlStatement.h"
#include "zvsqlTableExpTestTrees.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsrRequestDeadline.h"

namespace {

// Exposes the result column list, which binding fills.
class TzvRunTestSelect : public TzvSqlSELECT {
public:
  using TzvSqlSELECT::TzvSqlSELECT;
  ~TzvRunTestSelect() override {
    delete FColumnList;
    FColumnList = nullptr;
  }
  // The first result column's expression (not owned).
  void SetFirstColumn(TzvSqlSimpleExpression* aExpression) {
    delete FColumnList;
    FColumnList = new TzvColumnList;
    FColumnList->AddColumn(u"n", aExpression, false);
  }
  // A result column named aName over the column reference aTable.aField.
  void AddColumn(const TzvString& aName, const TzvString& aTable, const TzvString& aField) {
    if (FColumnList == nullptr) FColumnList = new TzvColumnList;
    FColumnList->AddColumn(aName, zvqColumn(this, aTable, aField), true);
  }
};

// A dictionary of the named fields (32-bit integers).
std::unique_ptr<TzvServerDataDict> Dictionary(std::initializer_list<const char16_t*> aNames) {
  auto dict = std::make_unique<TzvServerDataDict>();
  for (const char16_t* name : aNames) dict->FieldsDescriptor()->AddField(name, u"", TzvFieldType::zvtInt32, 0, 0, false);
  return dict;
}

} // namespace

// Grouping and ordering names against an intermediate table whose fields are named after the result columns.
TEST(SqlSelectRun, ResolversFindResultColumnsByNameAliasAndQualifiedSuffix) {
  TzvNodePtr<TzvRunTestSelect> select(new TzvRunTestSelect(nullptr));
  select->AddColumn(u"T.AB", u"T", u"AB");
  select->AddColumn(u"T.A", u"T", u"A");
  select->AddColumn(u"b", u"TAB", u"b");
  // FROM TAB x: the alias x names the registry entry TAB.
  select->TablesReferencedByOrder->Add(
      new TzvInternalTableRef(u"", u"TAB", nullptr, nullptr, false, false, nullptr, nullptr));
  select->TableAliases->AddObject(u"x", nullptr);
  auto dict = Dictionary({u"T.AB", u"T.A", u"b"});
  struct Case {
    const char16_t* Name;
    int32_t Group;
  };
  const Case cases[] = {
      {u"\"T.A\"", 1},  // the quoted name of a column
      {u"a", 1},        // a bare name matches "T.A", never the longer "T.AB"
      {u"ab", 0},       //
      {u"t.ab", 0},     // a column reference printing as the name
      {u"x.B", 2},      // through the alias: TAB.B
      {u"y.b", -1},     // no such alias
      {u"c", -1},       //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Name));
    EXPECT_EQ(select->GroupColumnFieldNo(nullptr, dict.get(), c.Name), c.Group);
    if (c.Group >= 0) {
      EXPECT_EQ(select->OrderColumnFieldNo(nullptr, dict.get(), c.Name), c.Group);
    }
  }
  EXPECT_EQ(zvqRaised([&] { select->OrderColumnFieldNo(nullptr, dict.get(), u"c"); }),
            "Error in statement: Unknown column: c");
}

TEST(SqlSelectRun, OrderResolverReportsAmbiguousUnqualifiedFields) {
  TzvNodePtr<TzvRunTestSelect> select(new TzvRunTestSelect(nullptr));
  select->AddColumn(u"q.name", u"q", u"name");
  // The intermediate table holds the name twice, under two qualifiers, and not under the result column's name.
  auto dict = Dictionary({u"x.name", u"y.name"});
  EXPECT_EQ(zvqRaised([&] { select->OrderColumnFieldNo(nullptr, dict.get(), u"name"); }),
            "Ambiguous unqualified column reference: \"name\"");
  auto single = Dictionary({u"x.name", u"y.other"});
  EXPECT_EQ(select->OrderColumnFieldNo(nullptr, single.get(), u"name"), 0);
}

TEST(SqlSelectRun, GroupKeyTakesTheGroupColumnsInOrderAndFillsTheOrderScope) {
  TzvNodePtr<TzvRunTestSelect> select(new TzvRunTestSelect(nullptr));
  select->AddColumn(u"b", u"", u"b");
  select->AddColumn(u"a", u"", u"a");
  auto* group = new TzvSqlGroupColumnList(select.get());
  for (const char16_t* name : {u"a", u"b"}) {
    auto* column = new TzvSqlGroupColumn(group);
    column->SetFieldNameStr(name);
    group->Add(column);
  }
  select->SetGroupColumnList(group);
  auto dict = Dictionary({u"b", u"a"});
  std::unique_ptr<TzvIndexDescriptor> index(select->BuildGroupByIndex(nullptr, dict.get(), false));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Name(), u"GroupByIndex");
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  ASSERT_EQ(key->KeyFieldCount(), 2);
  EXPECT_EQ(key->KeyFields(0)->FieldNumber(), 1);
  EXPECT_EQ(key->KeyFields(1)->FieldNumber(), 0);
  EXPECT_EQ(select->OrderByScope()->FindColumn(u"A", false), 0);
  EXPECT_EQ(select->OrderByScope()->FindColumn(u"b", false), 1);
}

// Only a query followed by another query in the same script releases its tables after its run.
TEST(SqlSelectRun, LastQueryOfBlock) {
  auto script = zvSqlCompileScript(u"SELECT a FROM t; SELECT b FROM u WHERE (SELECT 1 FROM v) = 1; SELECT c FROM w");
  const auto selectOf = [&](int32_t aIndex) {
    auto* query = dynamic_cast<TzvSqlTableExp*>(script.Root->Statement(aIndex));
    return query->NonJoinTableExp()->NonJoinTableTerm()->NonJoinTablePrimary()->SelectSt();
  };
  EXPECT_FALSE(selectOf(0)->IsLastQueryOfBlock());
  EXPECT_FALSE(selectOf(1)->IsLastQueryOfBlock());
  EXPECT_TRUE(selectOf(2)->IsLastQueryOfBlock());
  TzvNodePtr<TzvSqlSELECT> alone(new TzvSqlSELECT(nullptr));
  EXPECT_TRUE(alone->IsLastQueryOfBlock());
}

// ---------------------------------------------------------------------------------------------------------------
// Whole runs: tables made through the engine, queries compiled by the real parser and run through the statement
// object (as a client) or through the compiled script (to see the records read and the result proxy).

namespace {

using FT = TzvFieldType;

class SqlSelectRunTest : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    Proxy = NewProxy();
    // t (a, b, c CHAR(5)): (1, 1, 'x'), (2, 2, 'y'), (3, 3, 'z'), (4, 1, 'x'); u (k, d): (1, 10), (3, 30).
    MakeTable(u"t", {{u"a", FT::zvtInt32, 0}, {u"b", FT::zvtInt32, 0}, {u"c", FT::zvtChar, 5}},
              {{1, 1, u"x"}, {2, 2, u"y"}, {3, 3, u"z"}, {4, 1, u"x"}});
    MakeTable(u"u", {{u"k", FT::zvtInt32, 0}, {u"d", FT::zvtInt32, 0}}, {{1, 10}, {3, 30}});
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    Sql->Free();
  }

  void MakeTable(const TzvString& aName, std::initializer_list<Column> aColumns,
                 std::initializer_list<std::vector<TzvVariant>> aRows) {
    SqlProxyFixture::MakeTable(Proxy, aName, aColumns, aRows);
  }

  TzvSqlLogicOutcome Client(const TzvString& aSql) { return zvRunAsClient(Db, aSql); }

  // Runs the compiled script on the fixture's proxy; the result proxy (the caller's) and the records read.
  struct TDirect {
    TzvSqlCompiledScript Script;
    SqlTableRef Result;
    int32_t RecordsRead = 0;
  };
  std::unique_ptr<TDirect> Direct(const TzvString& aSql) {
    auto run = std::make_unique<TDirect>();
    run->Script = zvSqlCompileScript(aSql);
    run->Script.Root->BindDatabase(Proxy, nullptr);
    TzvSqlContext context(Proxy, 0, nullptr);
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t affected = 0;
    run->Script.Root->Execute(&context, live, cursor, run->RecordsRead, affected);
    run->Result.reset(cursor);
    return run;
  }
  static std::string Text(const TzvVariant& aValue) {
    return aValue.IsNull() ? std::string("NULL") : zvStringToUtf8(aValue.ToString());
  }
  // The visible values of a proxy's rows, one text per row ("1|x").
  static std::vector<std::string> Rows(TzvSqlTableProxy* aTable) {
    std::vector<std::string> rows;
    for (bool ok = aTable->First(); ok; ok = aTable->Next()) {
      std::string row;
      for (int32_t i = 0; i < aTable->FieldCount(); ++i) {
        if (aTable->FieldNC(i)->IsHidden()) continue;
        if (!row.empty()) row += "|";
        row += Text(aTable->FieldNC(i)->GetValue());
      }
      rows.push_back(row);
    }
    return rows;
  }
  static std::vector<std::string> Rows(const TzvSqlLogicOutcome& aOutcome) {
    std::vector<std::string> rows;
    for (const std::vector<TzvVariant>& values : aOutcome.Rows) {
      std::string row;
      for (const TzvVariant& v : values) row += (row.empty() ? "" : "|") + Text(v);
      rows.push_back(row);
    }
    return rows;
  }

  TzvSqlEngine* Sql = nullptr;
  TzvSqlDatabaseProxy* Proxy = nullptr;
};

using Strings = std::vector<std::string>;

} // namespace

TEST_F(SqlSelectRunTest, AClientReadsTheRowsOfAFilteredQuery) {
  const TzvSqlLogicOutcome outcome = Client(u"SELECT a FROM t WHERE b > 1");
  ASSERT_EQ(outcome.Code, 0) << outcome.Error;
  EXPECT_EQ(Rows(outcome), (Strings{"2", "3"}));
  // An inner join over two tables.
  const TzvSqlLogicOutcome join = Client(u"SELECT t.a, u.d FROM t, u WHERE t.a = u.k");
  ASSERT_EQ(join.Code, 0) << join.Error;
  EXPECT_EQ(Rows(join), (Strings{"1|10", "3|30"}));
}

TEST_F(SqlSelectRunTest, AConstantFalseWhereReadsNoRecord) {
  auto run = Direct(u"SELECT a FROM t WHERE 1 = 0");
  ASSERT_NE(run->Result, nullptr);
  EXPECT_EQ(Rows(run->Result.get()), Strings{});
  EXPECT_EQ(run->RecordsRead, 0);
  auto all = Direct(u"SELECT a FROM t WHERE 1 = 1");
  EXPECT_EQ(Rows(all->Result.get()), (Strings{"1", "2", "3", "4"}));
  EXPECT_EQ(all->RecordsRead, 4);
}

TEST_F(SqlSelectRunTest, ResultColumnTypes) {
  EXPECT_THAT(Client(u"SELECT NULL FROM t").Error,
              ::testing::HasSubstr("NULL must be cast to a specific type in this context"));
  auto cast = Direct(u"SELECT CAST(NULL AS INTEGER) FROM t");
  EXPECT_EQ(Rows(cast->Result.get()), (Strings{"NULL", "NULL", "NULL", "NULL"}));
  // The option turns CHAR(5) into a wide column of the same size, in any letter case.
  auto narrow = Direct(u"SELECT c FROM t");
  EXPECT_EQ(narrow->Result->FieldNC(0)->GetType(), FT::zvtChar);
  ASSERT_EQ(Db->esoOptionSet(u"$SQL$RESULTSET_ALWAYS_WIDE", u"TrUe"), 0);
  auto wide = Direct(u"SELECT c FROM t");
  EXPECT_EQ(wide->Result->FieldNC(0)->GetType(), FT::zvtWideChar);
  EXPECT_EQ(wide->Result->FieldNC(0)->GetSize(), narrow->Result->FieldNC(0)->GetSize());
  EXPECT_EQ(Rows(wide->Result.get()), (Strings{"x", "y", "z", "x"}));
}

// SYSTEM_ROW# as the first result column (bare or parenthesised) numbers the rows of the result in their final
// order; any other first column leaves the rows alone.
TEST_F(SqlSelectRunTest, SystemRowNumbersTheRows) {
  TzvNodePtr<TzvRunTestSelect> select(new TzvRunTestSelect(nullptr));
  TzvqConditions conditions;
  std::vector<TzvNodePtr<TzvSqlCondExp>> made; // freed before the query, which only points at them
  TzvSqlFieldDefList defs;
  defs.AddField(u"n", u"", FT::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant::Null(), false,
                nullptr, nullptr, nullptr);
  SqlTableRef result(Proxy->CreateTemporaryTableWithoutIndex(nullptr, defs));
  for (int32_t i = 0; i < 3; ++i) {
    result->Insert();
    result->FieldNC(0)->SetValue(TzvVariant(40 + i));
    ASSERT_EQ(result->Post(false), 0);
  }
  // The left sides of the conditions: SYSTEM_ROW#, (SYSTEM_ROW#), and a column.
  const auto leftSide = [&](const TzvString& aCondition) {
    TzvSqlCondExp* condition = conditions.Make(aCondition, select.get());
    made.emplace_back(condition);
    return static_cast<TzvSqlCPSimple*>(condition->CondTerm(0)->CondFactor(0)->CondPrimary())->SimpleExp1();
  };
  const auto numbered = [&](TzvSqlSimpleExpression* aFirst) {
    select->SetFirstColumn(aFirst);
    select->NumberRows(result.get());
    return Rows(result.get());
  };
  EXPECT_EQ(numbered(leftSide(u"n > 0")), (Strings{"40", "41", "42"}));
  EXPECT_EQ(numbered(leftSide(u"SYSTEM_ROW# > 0")), (Strings{"1", "2", "3"}));
  ASSERT_TRUE(result->First());
  ASSERT_EQ(result->Delete(), 0);
  EXPECT_EQ(numbered(leftSide(u"(SYSTEM_ROW#) > 0")), (Strings{"1", "2"}));
}

TEST_F(SqlSelectRunTest, QueryErrorsOfTheRun) {
  EXPECT_THAT(Client(u"SELECT DISTINCT a FROM t ORDER BY b").Error,
              ::testing::HasSubstr("For DISTINCT queries, ORDER BY can list only items present in the selection list"));
  EXPECT_THAT(Client(u"SELECT t.a FROM t, u WHERE CONTAINS(ix, 'x')").Error,
              ::testing::HasSubstr("CONTAINS search on multi-table queries is not currently supported"));
}

// Every query but the last of a script releases its source tables after its run; the last keeps its binding for
// the next execution.
TEST_F(SqlSelectRunTest, EarlierQueriesOfAScriptReleaseTheirTables) {
  auto run = Direct(u"SELECT a FROM t WHERE a = 1; SELECT d FROM u");
  EXPECT_EQ(Rows(run->Result.get()), (Strings{"10", "30"}));
  const auto selectOf = [&](int32_t aIndex) {
    auto* query = dynamic_cast<TzvSqlTableExp*>(run->Script.Root->Statement(aIndex));
    return query->NonJoinTableExp()->NonJoinTableTerm()->NonJoinTablePrimary()->SelectSt();
  };
  EXPECT_LT(selectOf(0)->Bound, 1);
  EXPECT_EQ(selectOf(0)->TablesReferencedByOrder->Count(), 0);
  EXPECT_GE(selectOf(1)->Bound, 0);
}

// SELECT ... INTO replaces the target and still hands the rows to the client.
TEST_F(SqlSelectRunTest, SelectIntoReplacesTheTargetAndDeliversTheRows) {
  auto run = Direct(u"SELECT a, b INTO #tmp FROM t WHERE b = 1; SELECT a INTO #tmp FROM t WHERE a > 1");
  EXPECT_EQ(Rows(run->Result.get()), (Strings{"2", "3", "4"}));
  int32_t at = -1;
  ASSERT_TRUE(Proxy->TempTables()->Find(u"#tmp", at));
  auto* stored = static_cast<TzvSqlAbstractCursor*>(Proxy->TempTables()->Objects(at));
  uint32_t count = 0;
  ASSERT_EQ(stored->sbcGetRecordCount(TzvRecordCountOption::rcoClientFilteredKeyCount, count, false), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(stored->GetFieldCount(), 1);
  // A later statement of the script reads the table (through a second cursor on the result), twice, and the
  // stored cursor keeps its rows.
  auto read = Direct(u"SELECT a INTO #tmp FROM t WHERE b = 1; SELECT a FROM #tmp; SELECT t2.a FROM #tmp t2 ORDER BY 1 DESC");
  EXPECT_EQ(Rows(read->Result.get()), (Strings{"4", "1"}));

  const TzvSqlLogicOutcome into = Client(u"SELECT a INTO kept FROM t WHERE b = 1");
  ASSERT_EQ(into.Code, 0) << into.Error;
  EXPECT_EQ(Rows(into), (Strings{"1", "4"}));
  EXPECT_EQ(Rows(Client(u"SELECT a FROM kept")), (Strings{"1", "4"}));
  EXPECT_EQ(Rows(Client(u"SELECT b INTO kept FROM t WHERE a = 2")), (Strings{"2"}));
  EXPECT_EQ(Rows(Client(u"SELECT * FROM kept")), (Strings{"2"}));
}

// A failure while the builder fills the result frees the result and rolls back what the run started; a
// transaction the caller opened before stays open with its own rows.
TEST_F(SqlSelectRunTest, AFailingRunLeavesAnOuterTransactionOpen) {
  EXPECT_THAT(Client(u"SELECT a / (b - 2) FROM t").Error, ::testing::HasSubstr("Division by 0"));
  int32_t serverLevel = 0;
  EXPECT_EQ(Db->TransactionGetLevel(serverLevel), zvrcNoTransactionInProgress);

  ASSERT_EQ(Proxy->StartTransaction(false, false, false, false), 0);
  {
    SqlTableRef table(Proxy->TableByName(nullptr, u"", u"u", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    table->Insert();
    table->FieldNC(0)->SetValue(TzvVariant(5));
    table->FieldNC(1)->SetValue(TzvVariant(50));
    ASSERT_EQ(table->Post(false), 0);
  }
  EXPECT_THROW(Direct(u"SELECT a / (b - 2) FROM t"), Exception);
  EXPECT_NE(Db->TransactionGetLevel(serverLevel), zvrcNoTransactionInProgress);
  EXPECT_EQ(Rows(Direct(u"SELECT k FROM u")->Result.get()), (Strings{"1", "3", "5"}));
  Proxy->Commit();
  EXPECT_EQ(Rows(Client(u"SELECT k FROM u")), (Strings{"1", "3", "5"}));
}

// A derived table is the result of its query, computed again for each execution of a prepared statement.
TEST_F(SqlSelectRunTest, DerivedTablesAndPreparedReruns) {
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream stream;
  ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery,
                               u"SELECT x.a, x.c FROM (SELECT a, c FROM t WHERE b = 1) x WHERE x.a > 1", &stream),
            0);
  const auto run = [&] {
    TzvMemoryStream reply;
    TzvAbstractCursor* cursor = nullptr;
    TzvSqlLogicOutcome outcome;
    outcome.Code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &reply);
    if (outcome.Code != 0) outcome.Error = zvReplyErrorText(outcome.Code, reply);
    if (cursor != nullptr) {
      outcome.Rows = zvSqlCursorRows(cursor);
      cursor->Close();
    }
    return outcome;
  };
  const TzvSqlLogicOutcome first = run();
  ASSERT_EQ(first.Code, 0) << first.Error;
  EXPECT_EQ(Rows(first), (Strings{"4|x"}));
  {
    SqlTableRef table(Proxy->TableByName(nullptr, u"", u"t", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    table->Insert();
    table->FieldNC(0)->SetValue(TzvVariant(5));
    table->FieldNC(1)->SetValue(TzvVariant(1));
    table->FieldNC(2)->SetValue(TzvVariant(TzvString(u"w")));
    ASSERT_EQ(table->Post(false), 0);
  }
  const TzvSqlLogicOutcome second = run();
  ASSERT_EQ(second.Code, 0) << second.Error;
  EXPECT_EQ(Rows(second), (Strings{"4|x", "5|w"}));
  statement->Close();
}

// SELECT COUNT(*) over one table without WHERE: the record count in a one-row result, negated for -COUNT(*); a
// fitting previous result is emptied and reused.
TEST_F(SqlSelectRunTest, CountResultFromTheRecordCount) {
  TzvNodePtr<TzvRunTestSelect> select(new TzvRunTestSelect(nullptr));
  SqlTableRef t(Proxy->TableByName(nullptr, u"", u"t", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  select->TablesReferencedByOrder->Add(
      new TzvInternalTableRef(u"", u"t", nullptr, t.get(), false, false, nullptr, nullptr));
  TzvSqlContext context(Proxy, 0, nullptr);
  SqlTableRef count(select->BuildCountResult(u"COUNT()", true, nullptr, &context));
  EXPECT_EQ(count->FieldNC(0)->Name(), u"COUNT()");
  EXPECT_EQ(count->FieldNC(0)->GetType(), FT::zvtInt64);
  EXPECT_EQ(Rows(count.get()), (Strings{"-4"}));
  EXPECT_EQ(select->BuildCountResult(u"n", false, count.get(), &context), count.get());
  EXPECT_EQ(Rows(count.get()), (Strings{"4"}));
}

// ---------------------------------------------------------------------------------------------------------------
// SELECT ... INTO a stored table is data definition: on a secure server only a user with administration rights
// may build the table or replace an existing one; a statement temporary table needs no such right.

namespace {

class SqlSelectIntoRights : public TzvSqlSecureSalesFixture {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (!HasFatalFailure()) BuildIdTables({u"T", u"K"});
  }
};

} // namespace

TEST_F(SqlSelectIntoRights, OnlyAdministratorsBuildOrReplaceTables) {
  for (const char16_t* user : {u"Reader", u"Writer"}) {
    SCOPED_TRACE(zvStringToUtf8(user));
    TzvAbstractDatabase* sales = Sales(Login(user, user == std::u16string_view(u"Reader") ? u"r-pass" : u"w-pass"));
    EXPECT_EQ(zvRunAsClient(sales, u"SELECT ID INTO K FROM T").Code, zvrcInsufficientTableRights);
    EXPECT_EQ(zvRunAsClient(sales, u"SELECT ID INTO Fresh FROM T").Code, zvrcInsufficientTableRights);
    // A statement temporary table is the statement's own.
    EXPECT_EQ(zvRunAsClient(sales, u"SELECT ID INTO #mine FROM T").Code, 0);
    EXPECT_EQ(zvRunAsClient(sales, u"SELECT ID FROM K").Code, 0) << "the refused replacement left K in place";
    EXPECT_NE(zvRunAsClient(sales, u"SELECT ID FROM Fresh").Code, 0);
  }
  TzvAbstractDatabase* admin = Sales(Admin());
  EXPECT_EQ(zvRunAsClient(admin, u"SELECT ID INTO K FROM T").Code, 0);
  EXPECT_EQ(zvRunAsClient(admin, u"SELECT ID INTO Fresh FROM T").Code, 0);
}
