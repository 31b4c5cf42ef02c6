// The SELECT node as a tree node: its SQL text, its node stream byte for byte (with the older forms and the TOP
// start), deep copies, comparison with the TOP settings, traversal, filter use, the small queries and the output
// names of source fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlTableExpTestTrees.h"

namespace {


// A SELECT with every clause this module can build on its own (no FROM list): DISTINCT, TOP, a select list of two
// items, INTO, WHERE, HAVING and ORDER BY.
TzvNodePtr<TzvSqlSELECT> FullSelect(TzvqConditions& aConditions) {
  TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
  select->SetDistinct(true);
  select->SetFixedLimitInt(10);
  select->SetLimitPercent(true);
  zvqSelect(select.get(), &zvqColA, u"x");
  zvqSelect(select.get(), &zvqColTB);
  select->SetTargetDatabasestr(u"db1");
  select->SetTargetTablestr(u"res");
  select->SetCondExpWhere(aConditions.Make(u"t.b > 1 AND a < 5", select.get()));
  select->SetCondExpHaving(aConditions.Make(u"a = 2", select.get()));
  auto* order = new TzvSqlOrderList(select.get());
  auto* item = new TzvSqlOrderItem(order);
  item->SetIndex(2);
  item->SetDescending(true);
  order->Add(item);
  select->SetOrderList(order);
  return select;
}

// Exposes the result column list, which binding fills.
class TzvTestSelect : public TzvSqlSELECT {
public:
  using TzvSqlSELECT::TzvSqlSELECT;
  TzvColumnList& Columns() {
    if (FColumnList == nullptr) FColumnList = new TzvColumnList;
    return *FColumnList;
  }
  ~TzvTestSelect() override {
    delete FColumnList;
    FColumnList = nullptr;
  }
};

} // namespace

TEST(SqlSelectNode, PrintsTopPercentStartAndAStarForAMissingOrBlankList) {
  TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
  EXPECT_EQ(select->ToString(), u"SELECT *");
  select->SetFixedLimitInt(10);
  select->SetLimitPercent(true);
  select->SetLimitStart(5);
  EXPECT_EQ(select->ToString(), u"SELECT TOP 10 PERCENT, 5 *");
  // A list that prints as blanks (the * item) prints as " *" as well.
  select->SetSelectionList(new TzvSqlSelectionList(select.get()));
  select->SelectionList()->AddSelectAll();
  select->SetDistinct(true);
  EXPECT_EQ(select->ToString(), u"SELECT DISTINCT TOP 10 PERCENT, 5 *");
  // Without a count neither PERCENT nor the start prints (the text would not read back); the count in force after
  // binding wins over the literal.
  select->SetFixedLimitInt(-1);
  EXPECT_EQ(select->ToString(), u"SELECT DISTINCT *");
  select->SetLimitStart(-1);
  select->SetLimitInt(3);
  EXPECT_EQ(select->ToString(), u"SELECT DISTINCT TOP 3 PERCENT *");
  // A start written as a literal and kept only as such.
  select->SetFixedLimitStart(4);
  EXPECT_EQ(select->ToString(), u"SELECT DISTINCT TOP 3 PERCENT, 4 *");
}

TEST(SqlSelectNode, PrintsTopCountAndStartHeldAsNodes) {
  // The parser keeps TOP values as expressions or parameters; they print before any literal or bound value.
  auto* block = new TzvSqlBlock();
  TzvNodePtr<TzvSqlBlock> holder(block);
  auto* select = new TzvSqlSELECT(block);
  block->AddStatement(select);
  select->SetLimitIntExp(zvqInteger(select, 10));
  select->SetLimitPercent(true);
  select->SetLimitStartExp(zvqInteger(select, 5));
  EXPECT_EQ(select->ToString(), u"SELECT TOP 10 PERCENT, 5 *");
  select->SetLimitInt(7); // bound from the expression: the expression still prints
  select->SetLimitStart(2);
  EXPECT_EQ(select->ToString(), u"SELECT TOP 10 PERCENT, 5 *");
  auto* count = new TzvSqlFacParm(block);
  select->SetLimitIntFactor(count);
  select->SetLimitPercent(false);
  const TzvString printed = select->ToString();
  EXPECT_EQ(printed.rfind(u"SELECT TOP ?", 0), 0u) << zvStringToUtf8(printed);
  EXPECT_NE(printed.find(u", 5 *"), TzvString::npos) << zvStringToUtf8(printed);
  select->SetLimitIntFactor(nullptr); // the setter frees nothing
  count->Free();
}

TEST(SqlSelectNode, PrintsEveryClauseInOrder) {
  TzvqConditions conditions;
  TzvNodePtr<TzvSqlSELECT> select = FullSelect(conditions);
  const TzvString expected = u"SELECT DISTINCT TOP 10 PERCENT" + select->SelectionList()->ToString() +
                             u" INTO db1.res WHERE" + select->CondExpWhere()->ToString() + u" HAVING" +
                             select->CondExpHaving()->ToString() + u" ORDER BY " + select->OrderList()->ToString();
  EXPECT_EQ(select->ToString(), expected);
  EXPECT_EQ(select->OrderList()->ToString(), u" 2 DESC");
  select->SetTargetDatabasestr(u"");
  EXPECT_NE(select->ToString().find(u" INTO res WHERE"), TzvString::npos);
}

TEST(SqlSelectNode, StreamsSlotsOneToFifteenByteExact) {
  TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
  select->SetDistinct(true);
  select->SetFixedLimitInt(3);
  select->SetLimitStart(-1);
  select->SetTargetDatabasestr(u"db");
  select->SetTargetTablestr(u"t");
  EXPECT_EQ(select->GetVersion(), 2);

  TzvNodePtr<TzvSqlTableRefList> emptyFrom(new TzvSqlTableRefList(select.get()));
  TzvBytes expected = {1};             // 1 DISTINCT
  zvqPutInt(expected, -102);           // 2 marker
  zvqPutInt(expected, -1);             // 3 start value
  expected.push_back(0);               // 4 PERCENT
  expected.push_back(0);               // 5 no select list
  zvqPutLString(expected, "t");        // 6 INTO table
  zvqPutLString(expected, "db");       // 7 INTO database
  zvqPutBytes(expected, zvqStreamBytes(*emptyFrom)); // 8 FROM list, always a node
  expected.insert(expected.end(), {0, 0, 0, 0}); // 9-12 WHERE, GROUP BY, HAVING, ORDER BY absent
  expected.push_back(0);               // 13 TOP parameter absent
  zvqPutInt(expected, 3);              // 14 literal TOP count
  expected.push_back(0);               // 15 TOP expression absent
  EXPECT_EQ(zvqStreamBytes(*select, false), expected);

  TzvNodePtr<TzvSqlSELECT> copy = zvqRoundTrip(*select);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->Equals(select.get()));
  EXPECT_EQ(copy->TableRefList(), nullptr); // the empty list reads back as none
  EXPECT_EQ(copy->ToString(), u"SELECT DISTINCT TOP 3 * INTO db.t");
}

TEST(SqlSelectNode, EveryClauseSurvivesTheStream) {
  TzvqConditions conditions;
  TzvNodePtr<TzvSqlSELECT> select = FullSelect(conditions);
  select->SetFixedLimitInt(-1);
  select->SetLimitIntExp(zvqInteger(select.get(), 4));
  TzvNodePtr<TzvSqlSELECT> copy = zvqRoundTrip(*select);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->Equals(select.get()));
  EXPECT_TRUE(select->Equals(copy.get()));
  EXPECT_EQ(copy->ToString(), select->ToString());
  ASSERT_NE(copy->LimitIntExp(), nullptr);
  EXPECT_TRUE(copy->LimitIntExp()->Equals(select->LimitIntExp()));
  // Stable: the copy writes the same bytes.
  EXPECT_EQ(zvqStreamBytes(*copy), zvqStreamBytes(*select));
}

TEST(SqlSelectNode, ReadsTheOlderFormsOfTheStream) {
  TzvNodePtr<TzvSqlTableRefList> emptyFrom(new TzvSqlTableRefList(nullptr));
  const TzvBytes from = zvqStreamBytes(*emptyFrom);
  // Before the markers: the literal TOP count in slot 2, and the stream ends after slot 12.
  TzvBytes old = {0};
  zvqPutInt(old, 7);
  zvqPutInt(old, -1);
  old.push_back(0);
  old.push_back(0);
  zvqPutLString(old, "");
  zvqPutLString(old, "");
  zvqPutBytes(old, from);
  old.insert(old.end(), {0, 0, 0, 0});
  TzvBytes node = {0xFF};
  zvqPutInt(node, 2);
  node.push_back(12);
  node.insert(node.end(), {'T', 'z', 'v', 'S', 'q', 'l', 'S', 'E', 'L', 'E', 'C', 'T'});
  TzvBytes stream = node;
  zvqPutBytes(stream, old);
  TzvNodePtr<TzvSqlNode> read(zvqReadNode(stream));
  auto* select = dynamic_cast<TzvSqlSELECT*>(read.get());
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->FixedLimitInt(), 7);
  EXPECT_EQ(select->ToString(), u"SELECT TOP 7 *");

  // Marker -101: slots 13 and 14, no expression slot.
  TzvBytes m101 = old;
  std::fill(m101.begin() + 1, m101.begin() + 5, 0);
  m101[1] = 0x9B, m101[2] = m101[3] = m101[4] = 0xFF; // -101
  m101.push_back(0);
  zvqPutInt(m101, 9);
  stream = node;
  zvqPutBytes(stream, m101);
  read.reset(zvqReadNode(stream));
  select = dynamic_cast<TzvSqlSELECT*>(read.get());
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->FixedLimitInt(), 9);
  EXPECT_EQ(select->LimitIntExp(), nullptr);
}

TEST(SqlSelectNode, TheTopStartTravelsInTheNewerForm) {
  TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
  select->SetFixedLimitInt(10);
  select->SetFixedLimitStart(5);
  TzvBytes bytes = zvqStreamBytes(*select, false);
  int32_t marker = 0;
  std::memcpy(&marker, bytes.data() + 1, 4);
  EXPECT_EQ(marker, -103);
  TzvNodePtr<TzvSqlSELECT> copy = zvqRoundTrip(*select);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->FixedLimitStart(), 5);
  EXPECT_EQ(copy->FixedLimitInt(), 10);
  EXPECT_TRUE(copy->Equals(select.get()));

  select->SetFixedLimitStart(-1);
  select->SetLimitStartExp(zvqInteger(select.get(), 3));
  copy = zvqRoundTrip(*select);
  ASSERT_TRUE(copy);
  ASSERT_NE(copy->LimitStartExp(), nullptr);
  EXPECT_EQ(copy->LimitStartExp()->ToString(), select->LimitStartExp()->ToString());
  EXPECT_EQ(copy->FixedLimitStart(), -1);
}

TEST(SqlSelectNode, ParametersInTopCannotBeStreamedNorSmuggledIn) {
  auto* block = new TzvSqlBlock();
  TzvNodePtr<TzvSqlBlock> holder(block);
  auto* select = new TzvSqlSELECT(block);
  block->AddStatement(select);
  auto* count = new TzvSqlFacParm(select);
  select->SetLimitIntFactor(count);
  EXPECT_EQ(block->ParmCount(), 1);
  EXPECT_NE(zvqRaised([&] { zvqStreamBytes(*select); }).find(":-style parameter references cannot be streamed"),
            std::string::npos);
  select->SetLimitIntFactor(nullptr); // the setter frees nothing
  count->Free();
  auto* start = new TzvSqlFacParm(select);
  select->SetLimitStartFactor(start);
  EXPECT_NE(zvqRaised([&] { zvqStreamBytes(*select); }).find(":-style parameter references cannot be streamed"),
            std::string::npos);
  select->SetLimitStartFactor(nullptr);
  start->Free();

  // Slot 13 never holds a node in a stream this system writes. A node found there is dropped; a parameter there
  // is refused and registers nothing with the statement that reads it.
  TzvNodePtr<TzvSqlSELECT> plain(new TzvSqlSELECT(nullptr));
  TzvBytes bytes = zvqStreamBytes(*plain);
  const size_t slot13 = bytes.size() - 1 - 4 - 1;
  ASSERT_EQ(bytes[slot13], 0);
  TzvNodePtr<TzvSqlSimpleExpression> literal(zvqInteger(plain.get(), 4));
  TzvBytes withLiteral(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(slot13));
  withLiteral.push_back(1);
  zvqPutBytes(withLiteral, zvqStreamBytes(*literal));
  withLiteral.insert(withLiteral.end(), bytes.begin() + static_cast<ptrdiff_t>(slot13) + 1, bytes.end());
  TzvNodePtr<TzvSqlNode> read(zvqReadNode(withLiteral, block));
  auto* readSelect = dynamic_cast<TzvSqlSELECT*>(read.get());
  ASSERT_NE(readSelect, nullptr);
  EXPECT_EQ(readSelect->LimitIntFactor(), nullptr);
  EXPECT_EQ(readSelect->LimitIntExp(), nullptr);
  read.reset();

  TzvBytes withParm(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(slot13));
  withParm.push_back(1);
  withParm.push_back(0xFF);
  zvqPutInt(withParm, 1);
  withParm.push_back(13);
  for (char ch : std::string("TzvSqlFacParm")) withParm.push_back(static_cast<uint8_t>(ch));
  withParm.insert(withParm.end(), bytes.begin() + static_cast<ptrdiff_t>(slot13) + 1, bytes.end());
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(withParm, block)); })
                .find(":-style parameter references cannot be streamed"),
            std::string::npos);
  EXPECT_EQ(block->ParmCount(), 2);
}

TEST(SqlSelectNode, CopiesAreDeepAndCarryTheTopRule) {
  TzvqConditions conditions;
  TzvNodePtr<TzvSqlSELECT> select = FullSelect(conditions);
  select->SetLimitIntExp(zvqInteger(select.get(), 4));
  select->SetLimitStartExp(zvqInteger(select.get(), 2));
  select->SetLimitStart(6);
  TzvNodePtr<TzvSqlSELECT> copy(static_cast<TzvSqlSELECT*>(select->Clone(nullptr)));
  EXPECT_TRUE(copy->Equals(select.get()));
  EXPECT_EQ(copy->ToString(), select->ToString());
  EXPECT_NE(copy->SelectionList(), select->SelectionList());
  EXPECT_NE(copy->CondExpWhere(), select->CondExpWhere());
  EXPECT_NE(copy->LimitIntExp(), select->LimitIntExp());
  EXPECT_EQ(copy->SelectionList()->Parent(), copy.get());
  // LimitInt reads the literal while no count is in force, and the copy takes what LimitInt reads.
  EXPECT_EQ(copy->FLimitInt, 10);
  EXPECT_EQ(copy->LimitStart(), 6);
  // Freeing the original leaves the copy whole (the sanitizer sees any shared child).
  const TzvString text = select->ToString();
  select.reset();
  EXPECT_EQ(copy->ToString(), text);

  TzvNodePtr<TzvSqlSELECT> other(new TzvSqlSELECT(nullptr));
  other->Assign(*copy);
  EXPECT_TRUE(other->Equals(copy.get()));
  TzvNodePtr<TzvSqlNodeList> notSelect(new TzvSqlNodeList(nullptr));
  EXPECT_NE(zvqRaised([&] { other->Assign(*notSelect); }).find("not compatible with"), std::string::npos);
}

TEST(SqlSelectNode, EqualityTakesTheTopSettingsIntoAccount) {
  TzvqConditions conditions;
  TzvNodePtr<TzvSqlSELECT> a = FullSelect(conditions);
  TzvNodePtr<TzvSqlSELECT> b = FullSelect(conditions);
  EXPECT_TRUE(a->Equals(b.get()));
  b->SetTargetTablestr(u"RES"); // names compare without regard to ASCII case
  EXPECT_TRUE(a->Equals(b.get()));
  const std::function<void(TzvSqlSELECT&)> changes[] = {
      [](TzvSqlSELECT& s) { s.SetFixedLimitInt(11); },
      [](TzvSqlSELECT& s) { s.SetLimitPercent(false); },
      [](TzvSqlSELECT& s) { s.SetLimitStart(1); },
      [](TzvSqlSELECT& s) { s.SetFixedLimitStart(1); },
      [](TzvSqlSELECT& s) { s.SetLimitIntExp(zvqInteger(&s, 1)); },
      [](TzvSqlSELECT& s) { s.SetDistinct(false); },
      [](TzvSqlSELECT& s) { s.SetTargetDatabasestr(u"db2"); },
      [&](TzvSqlSELECT& s) {
        s.CondExpHaving()->Free();
        s.SetCondExpHaving(conditions.Make(u"a = 3", &s));
      },
      [](TzvSqlSELECT& s) { zvqSelect(&s, &zvqLit7); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    TzvNodePtr<TzvSqlSELECT> c = FullSelect(conditions);
    changes[i](*c);
    EXPECT_FALSE(a->Equals(c.get())) << i;
    EXPECT_FALSE(c->Equals(a.get())) << i;
  }
  TzvNodePtr<TzvSqlNodeList> notSelect(new TzvSqlNodeList(nullptr));
  EXPECT_FALSE(a->Equals(notSelect.get()));
}

TEST(SqlSelectNode, TraverseEntersOnlyWithNestedQueries) {
  TzvqConditions conditions;
  TzvNodePtr<TzvSqlSELECT> select = FullSelect(conditions);
  std::vector<TzvSqlNode*> seen;
  const TzvSqlCallback record = [&](TzvSqlNode* aNode, void*) { seen.push_back(aNode); };
  select->Traverse(record, nullptr, false);
  EXPECT_TRUE(seen.empty());
  select->Traverse(record, nullptr, true);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), select.get());
  const auto visited = [&](const TzvSqlNode* aNode) { return std::find(seen.begin(), seen.end(), aNode) != seen.end(); };
  EXPECT_TRUE(visited(select->SelectionList()->GetItem(0)));
  EXPECT_TRUE(visited(select->CondExpWhere()));
  EXPECT_TRUE(visited(select->CondExpHaving()));
  EXPECT_TRUE(visited(select->OrderList()->GetItem(0)));
}

TEST(SqlSelectNode, FilterUseNeedsAWhereClause) {
  TzvqConditions conditions;
  TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
  EXPECT_FALSE(select->WhereIsValidFilterStatement());
  EXPECT_NE(zvqRaised([&] { select->EvaluateWhere(nullptr); }).find("No WHERE clause in SQL expression"),
            std::string::npos);
  EXPECT_NE(zvqRaised([&] { select->EvaluateFirst(nullptr); }).find("No WHERE clause in SQL expression"),
            std::string::npos);
  select->BindWhere(nullptr); // nothing to validate
  select->SetCondExpWhere(conditions.Make(u"1 < 2", select.get()));
  EXPECT_EQ(select->EvaluateWhere(nullptr), TzvSqlTriStateBool::tsbTrue);
  EXPECT_TRUE(select->EvaluateFirst(nullptr).AsBoolean());
}

TEST(SqlSelectNode, SmallQueriesWithoutFromList) {
  TzvqConditions conditions;
  TzvNodePtr<TzvSqlSELECT> select = FullSelect(conditions);
  // INTO target, select list (t.b), WHERE; every name folds ASCII case only.
  EXPECT_TRUE(select->RefersTo(u"RES"));
  EXPECT_TRUE(select->RefersTo(u"T"));
  EXPECT_FALSE(select->RefersTo(u"u"));
  EXPECT_TRUE(select->RefersTo2(u"t", u"B"));
  EXPECT_FALSE(select->RefersTo2(u"u", u"b"));
  EXPECT_FALSE(select->RefersToTemp());
  EXPECT_FALSE(select->IsResultTable(nullptr));
  EXPECT_FALSE(select->IsView());
  EXPECT_FALSE(select->IsSelection());
  EXPECT_FALSE(select->IsInsideLoop());
  EXPECT_EQ(select->GetCodepage(), 0);
  EXPECT_FALSE(select->Refresh());
  select->FIsDependent = true;
  EXPECT_TRUE(select->Refresh());

  // Qualification: a bare a in the list answers false; with t.b everywhere the names are collected.
  TzvStringList names;
  EXPECT_FALSE(select->AllColumnReferencesQualified(u"t", &names));
  TzvNodePtr<TzvSqlSELECT> qualified(new TzvSqlSELECT(nullptr));
  EXPECT_FALSE(qualified->AllColumnReferencesQualified(u"t", &names)); // no select list
  zvqSelect(qualified.get(), &zvqColTB);
  qualified->SetCondExpWhere(conditions.Make(u"t.c = 1", qualified.get()));
  names.Clear();
  EXPECT_TRUE(qualified->AllColumnReferencesQualified(u"t", &names));
  EXPECT_GE(names.IndexOf(u"b"), 0);
  EXPECT_GE(names.IndexOf(u"c"), 0);
}

TEST(SqlSelectNode, OutputColumnNamesFollowTheAliasThenTheResultColumns) {
  TzvNodePtr<TzvTestSelect> select(new TzvTestSelect(nullptr));
  zvqSelect(select.get(), &zvqColA, u"x"); // a AS x
  zvqSelect(select.get(), &zvqColTB, u"y"); // t.b AS y
  // 1. A plain column item with an alias: the alias (field names compare exactly; the table when the item has one).
  EXPECT_EQ(select->OutputColumnName(nullptr, u"a"), u"x");
  EXPECT_EQ(select->OutputColumnName(nullptr, u"A"), u"A");
  EXPECT_EQ(select->OutputColumnName(nullptr, u"b"), u"b"); // t.b needs the table t
  // 2. A result column of that name in another case: its own spelling.
  select->Columns().AddColumn(u"Total", nullptr);
  EXPECT_EQ(select->OutputColumnName(nullptr, u"TOTAL"), u"Total");
  // 4. Otherwise the field name itself.
  EXPECT_EQ(select->OutputColumnName(nullptr, u"other"), u"other");
}

TEST(SqlSelectNode, AFromAliasHidesANameOnlyWhenNoFromItemIsThatTable) {
  TzvqConditions conditions;
  const auto from = [](TzvSqlSELECT& aSelect, std::initializer_list<std::pair<const char16_t*, const char16_t*>> aItems) {
    auto* list = new TzvSqlTableRefList(&aSelect);
    for (const auto& [table, alias] : aItems) {
      auto* ref = new TzvSqlTableRef(list);
      ref->SetTablenameStr(table);
      ref->SetAliasStr(alias);
      list->Add(ref);
    }
    aSelect.SetTableRefList(list);
  };
  // FROM u AS t: t is only an alias, even though t.a is used in the select list.
  TzvNodePtr<TzvSqlSELECT> aliased(new TzvSqlSELECT(nullptr));
  zvqSelect(aliased.get(), [](TzvSqlNode* aParent) { return zvqColumn(aParent, u"t", u"a"); });
  from(*aliased, {{u"u", u"t"}});
  EXPECT_FALSE(aliased->RefersTo(u"t"));
  EXPECT_TRUE(aliased->RefersTo(u"U"));
  // FROM u AS t, t: the table t is read as well, so a DROP TABLE t must see it.
  TzvNodePtr<TzvSqlSELECT> both(new TzvSqlSELECT(nullptr));
  from(*both, {{u"u", u"t"}, {u"t", u""}});
  EXPECT_TRUE(both->RefersTo(u"t"));
  // An alias also hides the INTO target and WHERE of that name.
  TzvNodePtr<TzvSqlSELECT> into(new TzvSqlSELECT(nullptr));
  from(*into, {{u"u", u"t"}});
  into->SetTargetTablestr(u"t");
  into->SetCondExpWhere(conditions.Make(u"t.a = 1", into.get()));
  EXPECT_FALSE(into->RefersTo(u"t"));
  // Copies and streams keep the FROM list.
  TzvNodePtr<TzvSqlSELECT> copy = zvqRoundTrip(*both);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->Equals(both.get()));
  EXPECT_EQ(copy->ToString(), both->ToString());
  EXPECT_TRUE(copy->RefersTo(u"t"));
  EXPECT_NE(both->ToString().find(u" FROM"), TzvString::npos);
}

// The third rule needs a row builder over one real table opened under an alias.
class SqlSelectOutputNameTest : public SqlProxyFixture {};

TEST_F(SqlSelectOutputNameTest, OneAliasedSourceGivesTheQualifiedResultColumn) {
  ASSERT_EQ(Build(u"T"), 0);
  TzvSqlDatabaseProxy* proxy = NewProxy();
  std::unique_ptr<TzvSqlTableProxy, void (*)(TzvSqlTableProxy*)> table(
      proxy->TableByName(nullptr, u"", u"T", u"S1", TzvSqlOpenmode::somWriteShared, true, u""),
      [](TzvSqlTableProxy* aTable) { aTable->Free(); });
  ASSERT_NE(table, nullptr);
  TzvSqlContext context(proxy, 0, nullptr);
  TzvNodePtr<TzvTestSelect> select(new TzvTestSelect(nullptr));
  select->Columns().AddColumn(u"S1.Val", nullptr);
  select->Columns().AddColumn(u"other", nullptr);
  EXPECT_EQ(select->OutputColumnName(table.get(), u"val"), u"val"); // no row builder yet
  select->FRowBuilder = new TzvSqlRowBuilder(&context, select.get(), nullptr, proxy, nullptr, nullptr, false, false);
  select->FRowBuilder->FSources->Add(new TzvSqlRowRange(table.get()));
  EXPECT_EQ(select->OutputColumnName(table.get(), u"val"), u"S1.Val");
  EXPECT_EQ(select->OutputColumnName(table.get(), u"OTHER"), u"other"); // the second rule comes first
  EXPECT_EQ(select->OutputColumnName(table.get(), u"none"), u"none");
  // Two sources: no single alias to qualify with.
  select->FRowBuilder->FSources->Add(new TzvSqlRowRange(table.get()));
  EXPECT_EQ(select->OutputColumnName(table.get(), u"val"), u"val");
  select.reset(); // frees the row builder before the table it reads
}

TEST(SqlSelectNode, IntoNamesOutsideWindows1252SurviveTheStream) {
  TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
  select->SetTargetTablestr(u"\u03a4\u03b1\u03bc\u03b5\u03af\u03bf"); // Greek
  select->SetTargetDatabasestr(u"db");
  const TzvBytes bytes = zvqStreamBytes(*select, false);
  int32_t marker = 0;
  std::memcpy(&marker, bytes.data() + 1, 4);
  EXPECT_EQ(marker, -104);
  TzvNodePtr<TzvSqlSELECT> copy = zvqRoundTrip(*select);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->TargetTablestr(), select->TargetTablestr());
  EXPECT_EQ(copy->TargetDatabasestr(), u"db");
  EXPECT_EQ(copy->FixedLimitStart(), -1);
  // Names that Windows-1252 holds keep the older form.
  select->SetTargetTablestr(u"\u00c6r\u00f8");
  std::memcpy(&marker, zvqStreamBytes(*select, false).data() + 1, 4);
  EXPECT_EQ(marker, -102);
  copy = zvqRoundTrip(*select);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->TargetTablestr(), u"\u00c6r\u00f8");
}
