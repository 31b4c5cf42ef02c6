// ORDER BY, DISTINCT and TOP on a SELECT's materialised result: the TOP arithmetic over a 25-row result (counts,
// PERCENT, start rows, the builder's own limit), the ORDER BY key descriptor and its two errors, and which ORDER BY
// columns must be carried as hidden result columns.
#include <gtest/gtest.h>

#include "zvsdKeyDescriptor.h"
#include "zvsqlExceptions.h"
#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTestTrees.h"

namespace {

// Exposes the result column list, which binding fills.
class TzvOrderTestSelect : public TzvSqlSELECT {
public:
  using TzvSqlSELECT::TzvSqlSELECT;
  TzvColumnList& ResultColumns() {
    if (FColumnList == nullptr) FColumnList = new TzvColumnList;
    return *FColumnList;
  }
  ~TzvOrderTestSelect() override {
    delete FColumnList;
    FColumnList = nullptr;
  }
};

// Appends an ORDER BY item: a column [table.]field, or a position when aField is empty.
TzvSqlOrderItem* zvqoOrderBy(TzvSqlSELECT* aSelect, const TzvString& aTable, const TzvString& aField,
                             int32_t aPosition = 0) {
  if (aSelect->OrderList() == nullptr) aSelect->SetOrderList(new TzvSqlOrderList(aSelect));
  auto* item = new TzvSqlOrderItem(aSelect->OrderList());
  if (!aField.empty()) {
    auto* column = new TzvSqlOrderColumn(item);
    column->SetTableNameStr(aTable);
    column->SetFieldNameStr(aField);
    item->SetColumn(column);
  } else {
    item->SetIndex(aPosition);
  }
  aSelect->OrderList()->Add(item);
  return item;
}

class SqlOrderTopTest : public SqlProxyFixture {
public:
  void SetUp() override {
    SqlProxyFixture::SetUp();
    ASSERT_EQ(Build(u"T", false, false), 0);
    Proxy = NewProxy();
    Base.reset(Proxy->TableByName(nullptr, u"", u"T", u"", TzvSqlOpenmode::somWriteShared, false, u""));
    for (int32_t id = 1; id <= 25; ++id) {
      Base->Insert();
      Base->FieldC(0)->SetValue(TzvVariant(id), true, false);
      ASSERT_EQ(Base->Post(false), 0);
    }
  }
  void TearDown() override {
    Base.reset();
    SqlProxyFixture::TearDown();
  }
  // A temporary copy of the 25 rows, as the row builder leaves a result.
  SqlTableRef Result() { return SqlTableRef(Base->CopyLimited(nullptr, 25, 0, false, false)); }
  static std::vector<int32_t> Ids(TzvSqlTableProxy* aTable) {
    std::vector<int32_t> ids;
    for (bool ok = aTable->First(); ok; ok = aTable->Next())
      ids.push_back(static_cast<int32_t>(aTable->FieldC(0)->GetValue().AsInt64()));
    return ids;
  }

  TzvSqlDatabaseProxy* Proxy = nullptr;
  SqlTableRef Base;
};

} // namespace

TEST_F(SqlOrderTopTest, TopCountsPercentsAndStartRows) {
  struct Case {
    int32_t Count;
    bool Percent;
    int32_t Start;
    std::vector<int32_t> Ids;
  } cases[] = {
      {10, true, -1, {1, 2}},  {3, true, -1, {}},   {4, true, -1, {1}}, {3, false, -1, {1, 2, 3}},
      {5, false, 24, {24, 25}}, {5, false, 26, {}}, {5, false, 25, {25}}, {0, false, -1, {}},
      {2, false, 1, {1, 2}},    {30, false, -1, {}}, {-1, false, 3, {}},
  };
  std::vector<int32_t> all;
  for (int32_t id = 1; id <= 25; ++id) all.push_back(id);
  cases[9].Ids = all;  // more than there are: every row
  cases[10].Ids = all; // no TOP at all
  for (const Case& c : cases) {
    SqlTableRef result = Result();
    TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
    select->SetLimitInt(c.Count);
    select->SetLimitPercent(c.Percent);
    select->SetLimitStart(c.Start);
    select->ApplyTopLimit(result.get());
    EXPECT_EQ(Ids(result.get()), c.Ids) << "TOP " << c.Count << (c.Percent ? " PERCENT" : "") << ", " << c.Start;
  }
  // 100 PERCENT keeps all 25 rows.
  SqlTableRef result = Result();
  TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
  select->SetLimitInt(100);
  select->SetLimitPercent(true);
  select->ApplyTopLimit(result.get());
  EXPECT_EQ(Ids(result.get()).size(), 25u);
}

TEST_F(SqlOrderTopTest, TheFixedCountStandsInWhileTheBoundOneIsUnset) {
  SqlTableRef result = Result();
  TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
  select->SetFixedLimitInt(2);
  select->ApplyTopLimit(result.get());
  EXPECT_EQ(Ids(result.get()), (std::vector<int32_t>{1, 2}));
}

TEST(SqlOrderByIndex, KeyFieldsFollowTheItems) {
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtWideString, 20, 0, false);
  dict.FieldsDescriptor()->AddField(u"Code", u"", TzvFieldType::zvtChar, 5, 0, false);
  const auto byName = [](TzvSqlContext*, TzvDataDictionary* aDict, const TzvString& aName) {
    return aDict->FieldsDescriptor()->GetFieldFromName(StripQuotes(aName));
  };

  TzvNodePtr<TzvSqlSELECT> select(new TzvSqlSELECT(nullptr));
  TzvSqlOrderItem* name = zvqoOrderBy(select.get(), u"", u"Name");
  name->SetDescending(true);
  name->SetIgnoreCase(true);
  TzvSqlOrderItem* position = zvqoOrderBy(select.get(), u"", u"", 1);
  position->SetNullBehaviour(TzvNullBehaviour::nbBottom);
  TzvSqlOrderItem* code = zvqoOrderBy(select.get(), u"", u"Code");
  code->SetLocaleInt(1033);
  TzvIndexDescriptor* index = select->BuildOrderByIndex(nullptr, &dict, byName, false, false, true);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Name(), u"OrderByIndex");
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  ASSERT_EQ(key->KeyFieldCount(), 3);
  auto* text = dynamic_cast<TzvExtTextKeyFieldDescriptor*>(key->KeyFields(0));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->FieldNumber(), 1);
  EXPECT_TRUE(text->IgnoreCase());
  EXPECT_FALSE(text->Ascend());
  EXPECT_EQ(text->LocaleDescriptor(), nullptr) << "neither the item nor the field names a locale";
  EXPECT_EQ(dynamic_cast<TzvTextKeyFieldDescriptor*>(key->KeyFields(1)), nullptr);
  EXPECT_EQ(key->KeyFields(1)->FieldNumber(), 0);
  EXPECT_TRUE(key->KeyFields(1)->Ascend());
  EXPECT_EQ(key->KeyFields(1)->NullBehaviour(), TzvNullBehaviour::nbBottom);
  auto* localized = dynamic_cast<TzvExtTextKeyFieldDescriptor*>(key->KeyFields(2));
  ASSERT_NE(localized, nullptr);
  ASSERT_NE(localized->LocaleDescriptor(), nullptr);
  EXPECT_EQ(localized->LocaleDescriptor()->Locale(), 1033u);
  index->Free();

  // The two errors: a position past the last field, a column the resolver does not find.
  TzvNodePtr<TzvSqlSELECT> outOfRange(new TzvSqlSELECT(nullptr));
  zvqoOrderBy(outOfRange.get(), u"", u"", 4);
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>(
                [&] { outOfRange->BuildOrderByIndex(nullptr, &dict, byName, false, false, true); }),
            "Column index in ORDER BY out of range: 4");
  TzvNodePtr<TzvSqlSELECT> unknown(new TzvSqlSELECT(nullptr));
  zvqoOrderBy(unknown.get(), u"t", u"zz");
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>(
                [&] { unknown->BuildOrderByIndex(nullptr, &dict, byName, false, false, true); })
                .rfind("Can't resolve order column 't.zz' at ", 0),
            0u);
}

TEST(SqlOrderMissingColumns, OnlyColumnsNoResultColumnSupplies) {
  TzvNodePtr<TzvOrderTestSelect> select(new TzvOrderTestSelect(nullptr));
  TzvColumnList& columns = select->ResultColumns();
  columns.AddColumn(u"a", zvqSelect(select.get(), &zvqColA)->SimpleExpression());
  columns.AddColumn(u"T.AB", zvqSelect(select.get(), [](TzvSqlNode* aParent) {
                               return zvqColumn(aParent, u"t", u"ab");
                             })->SimpleExpression());
  columns.AddColumn(u"x", zvqSelect(select.get(), [](TzvSqlNode* aParent) {
                            return zvqColumn(aParent, u"t", u"c");
                          })->SimpleExpression());
  EXPECT_TRUE(select->MissingOrderColumns().empty()) << "no ORDER BY";
  for (const auto& [table, field] : std::vector<std::pair<TzvString, TzvString>>{
           {u"", u"A"},    // a result column's name, any case
           {u"t", u"c"},   // the printed column reference of a result column
           {u"", u"ab"},   // the part after the period of a result column's name
           {u"", u"zz"},   // missing
           {u"", u"b"},    // missing: only a part of "T.AB"
           {u"", u"B"},    // the same name again
           {u"q", u"a"}}) { // qualified by an unknown alias: missing
    zvqoOrderBy(select.get(), table, field);
  }
  EXPECT_EQ(select->MissingOrderColumns(), (std::vector<TzvString>{u"b", u"q.a", u"zz"}));
}

TEST(SqlOrderSplitAlias, SplitsAtTheFirstPeriod) {
  TzvString name, alias = u"old";
  TzvSqlSELECT::SplitAlias(u"t.a.b", name, alias);
  EXPECT_EQ(alias, u"t");
  EXPECT_EQ(name, u"a.b");
  TzvSqlSELECT::SplitAlias(u"plain", name, alias);
  EXPECT_EQ(alias, u"");
  EXPECT_EQ(name, u"plain");
}
