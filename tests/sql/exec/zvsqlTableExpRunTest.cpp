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
#include "zvsqlContext.h"
#include "zvsqlTableExpTestTrees.h"

namespace {

// Exposes the result column list, which binding fills.
class TzvRunTestSelect : public TzvSqlSELECT {
public:
  using TzvSqlSELECT::TzvSqlSELECT;
  ~TzvRunTestSelect() override {
    delete FColumnList;
    FColumnList = nullptr;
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
    if (c.Group >= 0) EXPECT_EQ(select->OrderColumnFieldNo(nullptr, dict.get(), c.Name), c.Group);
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
