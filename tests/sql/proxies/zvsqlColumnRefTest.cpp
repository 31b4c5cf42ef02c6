// Column references and the column factor over real table proxies: values row by row, a freed table proxy forgotten
// and the name bound again to the next one, and a column reference with its table qualifier.
#include <gtest/gtest.h>

#include "zvsdVariantCoercion.h"
#include "zvsqlAggregate.h"
#include "zvsqlFieldProxy.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsqlFieldRef.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTestFields.h"
#include "zvsqlTestNodes.h"

namespace {

// A statement whose BindColumn finds the columns of its current table proxy.
class TzvColumnRefStatement : public TzvSqlRootNode {
public:
  explicit TzvColumnRefStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  // Nodes that a test creates under the statement are freed here, so each one has to be entered in
  // Children once, by its topmost node.
  ~TzvColumnRefStatement() override {
    for (TzvSqlNode*& child : Children)
      FreeChild(child);
  }
  // Resolves a column against Table alone and ignores context, database and correlation arguments.
  // The qualifier may be empty or T in any letter case. A null result stands for a column that
  // cannot be bound, which is also the answer while Table is null.
  TzvSqlFieldProxy* BindColumn(TzvSqlContext*, bool, const TzvString&, const TzvString& aTableName,
                               const TzvString& aColumnName, const TzvString&, TzvSqlNode*&, TzvSqlBindingStyle&,
                               bool& aIsOuterReference, bool) override {
    aIsOuterReference = false;
    if (Table == nullptr || (!aTableName.empty() && !zvSameTextAscii(aTableName, u"T"))) return nullptr;
    return Table->FieldByName(aColumnName);
  }
  std::vector<TzvSqlNode*> Children;
  // Not owned. A test that releases its table proxy has to clear or replace this pointer before
  // the next binding.
  TzvSqlTableProxy* Table = nullptr;
};

class ColumnRefTest : public SqlProxyFixture {
public:
  // The expression "- T.aName" (or "aName") under the statement.
  TzvSqlFacColumn* Column(const TzvString& aName, const TzvString& aTable, bool aNegated) {
    TzvSqlFacColumn* fac = zvTestColumnExpr(Statement, aName, aTable);
    // The factor sits two levels below the root of its expression. The root is entered in
    // Children, so that freeing it takes the whole expression along.
    Statement->Children.push_back(fac->Parent()->Parent());
    fac->FUnaryMinus = aNegated;
    return fac;
  }
  void TearDown() override {
    // The statement goes before the base fixture is torn down, since its column references may
    // still be tied to objects of that fixture.
    Statement->Free();
    SqlProxyFixture::TearDown();
  }
  TzvColumnRefStatement* Statement = new TzvColumnRefStatement(nullptr);
};

TEST_F(ColumnRefTest, ValuesRowByRowAndRebinding) {
  ASSERT_EQ(Build(u"T"), 0);
  SqlTableRef table(NewProxy()->TableByName(nullptr, u"", u"T", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  ASSERT_NE(table, nullptr);
  // The ids are posted as 3, 1, 2, neither ascending nor descending, so the order read back shows
  // that rows come in stored order and not sorted.
  for (int32_t id : {3, 1, 2}) {
    SetRow(table.get(), id);
    ASSERT_EQ(table->Post(false), 0);
  }
  Statement->Table = table.get();
  TzvSqlFacColumn* id = Column(u"ID", u"T", true);
  EXPECT_EQ(id->GetType(nullptr), TzvFieldType::zvtInt32);
  std::vector<TzvVariant> seen; // in stored order
  for (bool ok = table->First(); ok; ok = table->Next()) {
    TzvVariant v;
    id->GetValue(nullptr, v);
    seen.push_back(v);
  }
  // The negated values are compared as 64-bit integers, although GetType still reports the 32-bit
  // type of the column.
  EXPECT_EQ(seen, (std::vector<TzvVariant>{TzvVariant(int64_t(-3)), TzvVariant(int64_t(-1)), TzvVariant(int64_t(-2))}));

  // The table proxy goes away: the reference forgets its field and binds to the next proxy.
  table.reset();
  // With no table to offer, BindColumn returns null, so evaluation has to raise. A reference that
  // still held the old field would read a freed proxy instead.
  Statement->Table = nullptr;
  TzvVariant v;
  EXPECT_NE(zvSqlRaised([&] { id->GetValue(nullptr, v); }), u"");
  SqlTableRef again(NewProxy()->TableByName(nullptr, u"", u"T", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  Statement->Table = again.get();
  ASSERT_TRUE(again->Last());
  // The same expression node is used again without being rebuilt. It binds to the new proxy by
  // name and keeps its minus, so the last row, 2, gives -2.
  id->GetValue(nullptr, v);
  EXPECT_EQ(v, TzvVariant(int64_t(-2))) << "the last row in stored order";
  EXPECT_TRUE(id->DependsOn(nullptr, again.get()));

  // A text column, read as its SQL value.
  auto* name = Column(u"Name", u"", false);
  EXPECT_EQ(name->GetType(nullptr), TzvFieldType::zvtShortString);
  name->GetValue(nullptr, v);
  EXPECT_EQ(zvVarToOleStr(v).substr(0, 2), u"n2");
}

TEST_F(ColumnRefTest, AggregatesOverAColumnOfATable) {
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict.FieldsDescriptor()->AddField(u"Bin", u"", TzvFieldType::zvtBlob, 0, 0, false);
  // The table has a BLOB column, and its dictionary is given a blob descriptor to go with it
  // before the table is built.
  dict.AddBlobDescriptor();
  ASSERT_EQ(Db->TableBuild(false, u"B", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  SqlTableRef table(NewProxy()->TableByName(nullptr, u"", u"B", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  ASSERT_NE(table, nullptr);
  for (int32_t id : {5, 7, 5}) {
    // A row is made in three steps: Insert opens a new record, the value is written into the
    // record buffer at field 0, which is ID, and Post stores it. Bin is left unset.
    table->Insert();
    table->FieldsDescriptor()->SetRecordField(0, table->RecordBuffer(), &id);
    ASSERT_EQ(table->Post(false), 0);
  }
  struct Row {
    TzvSQLAggFunction Function;
    bool Distinct;
    TzvVariant Expected;
  };
  // Over 5, 7, 5 the sum is 17 as a floating-point value. The distinct count is 2 because 5 occurs
  // twice, and the maximum stays a 32-bit integer like the column.
  for (const Row& row : std::vector<Row>{{TzvSQLAggFunction::agSum, false, TzvVariant(17.0)},
                                         {TzvSQLAggFunction::agCount, true, TzvVariant(int64_t(2))},
                                         {TzvSQLAggFunction::agMax, false, TzvVariant(int32_t(7))}}) {
    auto* agg = new TzvSqlAggregate(Statement);
    Statement->Children.push_back(agg);
    // The function and DISTINCT are set before CreateCounter, which picks the counter for them and
    // the field. The counters are then reset before the first row is added.
    agg->SetAgFunction(row.Function);
    agg->SetDistinct(row.Distinct);
    agg->CreateCounter(table->FieldByName(u"ID"));
    agg->ResetCounters();
    for (bool ok = table->First(); ok; ok = table->Next())
      agg->Update(nullptr);
    TzvVariant v;
    agg->GetAggregateValue(v);
    EXPECT_EQ(v, row.Expected) << zvStringToUtf8(zvSqlAggFunctionName(row.Function));
  }
  // DISTINCT over a BLOB column names the column.
  auto* agg = new TzvSqlAggregate(Statement);
  Statement->Children.push_back(agg);
  agg->SetDistinct(true);
  EXPECT_EQ(zvSqlRaised([&] { agg->CreateCounter(table->FieldByName(u"Bin")); }),
            u"EzvInternalSQLException: Error in statement: The column Bin has a data type (BINARY LARGE OBJECT), which "
            u"is not supported in DISTINCT operations");
  // The refusal comes before a counter is stored, so the aggregate is left without one.
  EXPECT_EQ(agg->Counter(), nullptr);
}

// A Boolean column assigned to an integer target passes only while the session's NONSTRICTASSIGNMENT is "1"; the
// option is read from the statement's own session when the type is matched.
TEST_F(ColumnRefTest, BooleanColumnMatchesAnIntegerOnlyUnderNonStrictAssignment) {
  TzvServerDataDict dict;
  AddColumns(dict, {{u"ID", TzvFieldType::zvtInt32, 0}, {u"Flag", TzvFieldType::zvtBoolean, 0}});
  ASSERT_EQ(Db->TableBuild(false, u"F", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  TzvSqlDatabaseProxy* proxy = NewProxy();
  SqlTableRef table(proxy->TableByName(nullptr, u"", u"F", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  ASSERT_NE(table, nullptr);
  // The statement reaches the session options through this database proxy, so it has to be set
  // before MatchType is called.
  Statement->SetDatabase(proxy);
  Statement->Table = table.get();
  TzvSqlFieldRef* flag = Column(u"Flag", u"", false)->FieldRef();
  ASSERT_EQ(flag->GetType(nullptr), TzvFieldType::zvtBoolean);
  // Gives the message of a refused match, or an empty text when the type is accepted.
  const auto matches = [&](TzvFieldType aTarget) {
    return zvSqlRaised([&] { flag->MatchType(nullptr, aTarget); });
  };
  EXPECT_NE(matches(TzvFieldType::zvtInt32).find(u"Type mismatch"), TzvString::npos) << "strict by default";
  // An explicit "0" behaves like the unset option, and the check moves to a 64-bit target to show
  // that the rule is not tied to one integer size.
  ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"0"), 0);
  EXPECT_NE(matches(TzvFieldType::zvtInt64), u"");
  ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"1"), 0);
  EXPECT_EQ(matches(TzvFieldType::zvtInt32), u"");
  // A Boolean target still matches with the option on, so the option widens what is accepted and
  // replaces nothing.
  EXPECT_EQ(matches(TzvFieldType::zvtBoolean), u"");
  // The local table proxy ends with this function while the statement lives until TearDown, so the
  // pointer is cleared first.
  Statement->Table = nullptr;
}

} // namespace
