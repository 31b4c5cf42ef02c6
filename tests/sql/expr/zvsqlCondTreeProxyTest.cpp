// Comparisons over a real table: column = column through the native comparer agrees with the generic comparison on
// a table of pairs (Nulls included), a system metadata table takes the generic path, and the session options that
// widen the comparable type pairs.
#include <gtest/gtest.h>

#include "zvsqlCPComp.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTestFields.h"
#include "zvsqlTestTableStatement.h"
#include "zvsqlTestNodes.h"

namespace {

using FT = TzvFieldType;

using TzvCondProxyStatement = TzvSqlTestTableStatement;

class CondTreeProxyTest : public SqlProxyFixture {};

// "a op b" over columns of table P as a factor's predicate under a statement.
TzvSqlCPSimple* zvcpComparison(TzvCondProxyStatement* aRoot, TzvSqlRelOp aOp) {
  // Each node is constructed with its parent and then hooked into it from the top down: statement,
  // condition, one term, one factor, the comparison. Both operands are built with the comparison
  // as parent, so column P.A and P.B can be resolved upwards through the statement's table list.
  auto* condition = new TzvSqlCondExp(aRoot);
  aRoot->Child = condition;
  auto* term = condition->AddCondTerm(new TzvSqlCondTerm(condition));
  auto* factor = term->AddCondFactor(new TzvSqlCondFactor(term));
  auto* cp = new TzvSqlCPSimple(factor);
  factor->SetCondPrimary(cp);
  cp->SetSimpleExp1(zvSqlBuildSimpleFieldExpr(cp, u"P", u"A"));
  cp->SetRelOp(aOp);
  cp->SetSimpleExp2(zvSqlBuildSimpleFieldExpr(cp, u"P", u"B"));
  return cp;
}

// The same rows are evaluated twice through one condition, first with the native comparer and then
// the generic way. Both result lists are compared with each other and with truths computed in the
// test, so a mistake shared by both paths fails too.
TEST_F(CondTreeProxyTest, NativeComparerAgreesWithTheGenericPath) {
  TzvServerDataDict dict;
  AddColumns(dict, {{u"A", FT::zvtInt32, 0}, {u"B", FT::zvtInt32, 0}});
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  ASSERT_EQ(Db->TableBuild(false, u"P", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef t(p->TableByName(nullptr, u"", u"P", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  ASSERT_NE(t, nullptr);
  const std::vector<std::pair<TzvVariant, TzvVariant>> pairs = {
      {TzvVariant(int32_t(1)), TzvVariant(int32_t(1))},   {TzvVariant(int32_t(1)), TzvVariant(int32_t(2))},
      {TzvVariant::Null(), TzvVariant(int32_t(1))},       {TzvVariant(int32_t(2)), TzvVariant::Null()},
      {TzvVariant::Null(), TzvVariant::Null()},           {TzvVariant(int32_t(-3)), TzvVariant(int32_t(3))},
      {TzvVariant(int32_t(-7)), TzvVariant(int32_t(-7))},
  };
  for (const auto& [a, b] : pairs) {
    t->Insert();
    // A Null is written through SetFieldToNull and a value through SetValue, so every pair reaches
    // the table as one posted record.
    for (const auto& [name, value] : {std::pair{u"A", a}, std::pair{u"B", b}}) {
      if (value.IsNull())
        t->FieldByName(name)->SetFieldToNull();
      else
        t->FieldByName(name)->SetValue(value);
    }
    ASSERT_EQ(t->Post(false), 0);
  }
  for (TzvSqlRelOp op : {TzvSqlRelOp::roEQ, TzvSqlRelOp::roNE}) {
    SCOPED_TRACE(int(op));
    // Each operator gets its own statement and comparison, so nothing bound for = is carried over
    // to <>.
    TzvCondProxyStatement root(nullptr);
    root.Tables.push_back(t.get());
    TzvSqlCPSimple* cp = zvcpComparison(&root, op);
    auto* condition = static_cast<TzvSqlCondExp*>(root.Child);
    TzvSqlContext context(p, 0, nullptr);
    // Evaluates the condition on the table's current record while First and Next move through it.
    // Both passes use the same order, so entry i of either list belongs to pair i.
    const auto results = [&] {
      std::vector<TzvSqlTriStateBool> r;
      for (bool ok = t->First(); ok; ok = t->Next())
        r.push_back(condition->AsBoolean(&context));
      return r;
    };
    const std::vector<TzvSqlTriStateBool> native = results();
    EXPECT_TRUE(cp->HasNativeComparer());
    // A system metadata table compares the generic way.
    cp->Unbind();
    // The flag changes after Unbind and before the next evaluation, so the second pass binds anew
    // and finds a system metadata table.
    t->SetIsMetaTable(true);
    const std::vector<TzvSqlTriStateBool> generic = results();
    EXPECT_FALSE(cp->HasNativeComparer());
    // Without this reset the round for <> would start on a metadata table and its check for a
    // native comparer would fail.
    t->SetIsMetaTable(false);
    ASSERT_EQ(native.size(), pairs.size());
    EXPECT_EQ(native, generic);
    // The expected truths, written out.
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto& [a, b] = pairs[i];
      // A Null on either side gives UNKNOWN, also for Null against Null. For the pair 1 and 2, a
      // == b is false: with = that differs from true and gives FALSE, with <> false == false gives
      // TRUE.
      const TzvSqlTriStateBool want = a.IsNull() || b.IsNull()                  ? TzvSqlTriStateBool::tsbUnknown
                                      : ((a == b) == (op == TzvSqlRelOp::roEQ)) ? TzvSqlTriStateBool::tsbTrue
                                                                                : TzvSqlTriStateBool::tsbFalse;
      EXPECT_EQ(native[i], want) << i;
    }
  }
}

// The column stands on the right of TRUE = column, so the filter has to be recognised with the
// constant on the left.
TEST_F(CondTreeProxyTest, ConstantFilterByColumnName) {
  ASSERT_EQ(Build(u"P"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef t(p->TableByName(nullptr, u"", u"P", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  ASSERT_NE(t, nullptr);
  struct Row {
    const char16_t* Qualifier;
    const char16_t* Column;
    const char16_t* Alias;
    bool Expected;
  };
  // Unqualified, by table name while there is no alias, or by alias; the column must exist.
  for (const Row& row : {Row{u"", u"ID", u"", true}, Row{u"p", u"ID", u"", true}, Row{u"P", u"ID", u"x", false},
                         Row{u"X", u"Name", u"x", true}, Row{u"", u"Nope", u"", false}}) {
    SCOPED_TRACE(zvStringToUtf8(TzvString(row.Qualifier) + u"." + row.Column));
    // The table is shared by all rows, so the alias is set each time; the empty text removes the
    // one left by the row before.
    t->SetAlias(row.Alias);
    TzvCondProxyStatement root(nullptr);
    auto* cp = new TzvSqlCPSimple(&root);
    root.Child = cp;
    cp->SetSimpleExp1(zvSqlNewBooleanExpr(cp, TzvVariant(true)));
    cp->SetRelOp(TzvSqlRelOp::roEQ);
    cp->SetSimpleExp2(zvSqlBuildSimpleFieldExpr(cp, row.Qualifier, row.Column));
    TzvSqlContext context(p, 0, nullptr);
    TzvString column;
    // The qualifier is matched without regard to case: p finds P while there is no alias and X
    // finds the alias x. Once the alias x is set, the table name P no longer qualifies the column.
    EXPECT_EQ(cp->IsConstantFilterOn(&context, t.get(), column), row.Expected);
    if (row.Expected) {
      EXPECT_EQ(column, row.Column);
    }
  }
}

// The options are switched on one after the other in a single session, so each expectation depends
// on the ones set above it.
TEST_F(CondTreeProxyTest, SessionOptionsWidenComparableTypes) {
  TzvSqlDatabaseProxy* p = NewProxy();
  TzvCondProxyStatement root(nullptr);
  root.SetDatabase(p);
  auto* cp = new TzvSqlCPSimple(&root);
  root.Child = cp;
  // A refused pair is reported by raising, so an empty text from zvSqlRaised means that the pair
  // was accepted.
  const auto passes = [&](FT aA, FT aB) {
    return zvSqlRaised([&] { cp->CheckComparableTypes(aA, aB, u" [x]"); }).empty();
  };
  EXPECT_FALSE(passes(FT::zvtDate, FT::zvtDateTime));
  // The check depends on the side: Boolean on the left of Int32 is refused by default, while Int32
  // on the left of Boolean passes.
  EXPECT_FALSE(passes(FT::zvtBoolean, FT::zvtInt32));
  EXPECT_TRUE(passes(FT::zvtInt32, FT::zvtBoolean));
  ASSERT_EQ(Session->esoOptionSet(u"EXTENDED_DATETIME_COMPATIBLE", u"1"), 0);
  EXPECT_TRUE(passes(FT::zvtDate, FT::zvtDateTime));
  EXPECT_TRUE(passes(FT::zvtTime, FT::zvtDate));
  EXPECT_FALSE(passes(FT::zvtBoolean, FT::zvtInt32));
  ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"1"), 0);
  EXPECT_TRUE(passes(FT::zvtBoolean, FT::zvtInt32));
  // Even with both options on, Boolean against text stays refused.
  EXPECT_FALSE(passes(FT::zvtBoolean, FT::zvtWideString));
}

} // namespace
