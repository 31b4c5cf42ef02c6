// Result tables made from a table proxy on the real engine, each against a simple model: slices for TOP, sorted and
// DISTINCT copies (NULLs, case and trailing blanks), the duplicate test, the sort in place, clones of the structure,
// renamed copies, duplicates, emptying and the exchange of cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "zvsdCursor.h"
#include "zvllConst.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlSystemTables.h"
#include "zvsrRequestDeadline.h"

namespace {

using ResultRow = std::pair<std::optional<int32_t>, std::optional<std::u16string>>;

class ResultTableTest : public SqlProxyFixture {
public:
  // "R": ID Int32, Name WideString 20, Pic Blob (left NULL); "D" the same without Pic.
  void SetUp() override {
    SqlProxyFixture::SetUp();
    for (const char16_t* name : {u"R", u"D"}) {
      TzvServerDataDict dict;
      AddColumns(dict, {{u"ID", TzvFieldType::zvtInt32, 0}, {u"Name", TzvFieldType::zvtWideString, 20}});
      if (name[0] == u'R') AddColumns(dict, {{u"Pic", TzvFieldType::zvtBlob, 0}});
      dict.FieldsDescriptor()->FieldDescriptor(1)->SetDesc(u"the name");
      ASSERT_EQ(Db->TableBuild(false, name, u"", &dict, TzvTableScope::tsPersistent, false), 0);
    }
    Proxy = NewProxy();
    Table = Open(u"R");
  }
  SqlTableRef Open(const TzvString& aName) {
    return SqlTableRef(Proxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, false, u""));
  }
  void Add(const ResultRow& aRow) {
    Table->Insert();
    Table->FieldC(0)->SetValue(aRow.first ? TzvVariant(*aRow.first) : TzvVariant::Null(), true, false);
    Table->FieldC(1)->SetValue(aRow.second ? TzvVariant(TzvString(*aRow.second)) : TzvVariant::Null(), true, false);
    ASSERT_EQ(Table->Post(false), 0);
  }
  void AddIds(std::initializer_list<int32_t> aIds) {
    for (int32_t id : aIds) Add({id, u"n" + zvIntToDecStr(id)});
  }
  static ResultRow Row(TzvSqlTableProxy* aTable) {
    ResultRow row;
    if (!aTable->FieldC(0)->IsNull()) row.first = static_cast<int32_t>(aTable->FieldC(0)->GetValue().AsInt64());
    if (!aTable->FieldC(1)->IsNull()) row.second = aTable->FieldC(1)->GetValue().ToString();
    return row;
  }
  static std::vector<ResultRow> Rows(TzvSqlTableProxy* aTable) {
    std::vector<ResultRow> rows;
    for (bool ok = aTable->First(); ok; ok = aTable->Next()) rows.push_back(Row(aTable));
    return rows;
  }
  static std::vector<int32_t> IdsOf(TzvSqlTableProxy* aTable) {
    std::vector<int32_t> ids;
    for (const ResultRow& r : Rows(aTable)) ids.push_back(r.first.value_or(-1));
    return ids;
  }

  TzvSqlDatabaseProxy* Proxy = nullptr;
  SqlTableRef Table;
};

TEST_F(ResultTableTest, CopyLimitedTakesASliceCountedFromOne) {
  AddIds({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  struct Case {
    int64_t Count;
    int64_t Begin;
    std::vector<int32_t> Ids;
  } cases[] = {{0, 0, {}},         {3, 0, {1, 2, 3}}, {3, 1, {1, 2, 3}}, {3, 3, {3, 4, 5}},
               {5, 9, {9, 10}},    {2, 11, {}},       {100, -4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
  for (const Case& c : cases) {
    SqlTableRef copy(Table->CopyLimited(nullptr, c.Count, c.Begin, true, false));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->IsTemp());
    EXPECT_EQ(IdsOf(copy.get()), c.Ids) << c.Count << " from " << c.Begin;
  }
}

TEST_F(ResultTableTest, CopySortedOnAllFieldsIndexesTheSortableColumns) {
  AddIds({5, 3, 9, 1, 7});
  Add({3, u"a"});
  SqlTableRef sorted(Table->CopySortedOnAllFields(nullptr));
  EXPECT_EQ(sorted->IndexName(), u"#SORTINDEX");
  TzvIndexDups dups{};
  bool filtered = false;
  int32_t count = 0;
  TzvSqlIndexSegmentInfoArray segments;
  TzvString constraint;
  sorted->GetIndexProperties(u"#SORTINDEX", dups, filtered, count, segments, constraint);
  EXPECT_EQ(count, 2) << "the BLOB is not sortable";
  EXPECT_EQ(Rows(sorted.get()), (std::vector<ResultRow>{{1, u"n1"}, {3, u"a"}, {3, u"n3"}, {5, u"n5"}, {7, u"n7"},
                                                        {9, u"n9"}}));
  EXPECT_TRUE(TzvSqlTableProxy::SortableType(TzvFieldType::zvtByteArray));
  EXPECT_FALSE(TzvSqlTableProxy::SortableType(TzvFieldType::zvtBlobWideMemo));
}

TEST_F(ResultTableTest, SortIndexesATemporaryTableAndRefusesABaseTable) {
  AddIds({4, 2, 8, 6});
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>([&] {
              Table->Sort(nullptr, &TzvSqlTableProxy::BuildIndexOnAllFields, nullptr, true, true);
            }),
            "Error setting sorting index");
  SqlTableRef copy(Table->CopyLimited(nullptr, 100, 0, true, false));
  EXPECT_EQ(copy->Sort(nullptr, &TzvSqlTableProxy::BuildIndexOnAllFields, nullptr, true, true), 0);
  EXPECT_EQ(copy->IndexName(), u"IndexOnAllFields");
  EXPECT_EQ(IdsOf(copy.get()), (std::vector<int32_t>{2, 4, 6, 8}));
  // With the BLOB in the key the builder refuses: the large-object message.
  SqlTableRef copy2(Table->CopyLimited(nullptr, 100, 0, true, false));
  EXPECT_NE(SqlRaised<EzvSqlTableProxyException>([&] {
              copy2->Sort(nullptr, &TzvSqlTableProxy::BuildIndexOnAllFields, nullptr, true, false);
            }).find("Columns of large object type are not allowed"),
            std::string::npos);
}

TEST_F(ResultTableTest, SortRewritesATemporaryTableWhoseKeyFitsNoBlock) {
  TzvServerDataDict dict;
  AddColumns(dict, {{u"ID", TzvFieldType::zvtInt32, 0}, {u"Wide", TzvFieldType::zvtWideString, 2000}});
  ASSERT_EQ(Db->TableBuild(false, u"W", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  SqlTableRef wide = Open(u"W");
  for (int32_t id : {30, 10, 20, 50, 40}) {
    wide->Insert();
    wide->FieldC(0)->SetValue(TzvVariant(id), true, false);
    wide->FieldC(1)->SetValue(TzvVariant(TzvString(u"x")), true, false);
    ASSERT_EQ(wide->Post(false), 0);
  }
  SqlTableRef copy(wide->CopyLimited(nullptr, 100, 0, true, false));
  EXPECT_EQ(copy->Sort(nullptr, &TzvSqlTableProxy::BuildIndexOnAllFields, nullptr, true, false), 0);
  EXPECT_EQ(copy->GetIndexIndex(u"IndexOnAllFields"), -1) << "no index: the key is too wide";
  EXPECT_EQ(IdsOf(copy.get()), (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

// DISTINCT against a model: rows equal when every column is equal, two NULLs counting as equal.
TEST_F(ResultTableTest, CopyUniqueAndHasDuplicatesAgainstAModel) {
  Table = Open(u"D");
  const std::vector<ResultRow> rows = {
      {1, u"a"},  {3, u"a "}, {2, std::nullopt}, {1, u"a"}, {3, u"A"}, {std::nullopt, std::nullopt},
      {2, std::nullopt}, {3, u"a"}, {std::nullopt, std::nullopt}, {3, u"a "}};
  for (const ResultRow& r : rows) Add(r);
  std::set<ResultRow> model(rows.begin(), rows.end());

  // A base table cannot be sorted: DISTINCT works on a result.
  EXPECT_THROW(Table->CopyUnique(nullptr, nullptr, true, true, true, false, false), EzvInternalSQLException);
  SqlTableRef result(Table->CopyLimited(nullptr, 100, 0, true, false));
  SqlTableRef unique(result->CopyUnique(nullptr, nullptr, true, true, true, false, false));
  std::vector<ResultRow> got = Rows(unique.get());
  EXPECT_EQ(std::set<ResultRow>(got.begin(), got.end()), model);
  EXPECT_EQ(got.size(), model.size());
  SqlTableRef again(Table->CopyLimited(nullptr, 100, 0, true, false));
  EXPECT_TRUE(again->HasDuplicates(nullptr, true));

  // Ignoring case, "A" and "a" are one row.
  SqlTableRef foldSource(Table->CopyLimited(nullptr, 100, 0, true, false));
  SqlTableRef folded(foldSource->CopyUnique(nullptr, nullptr, false, true, true, false, false));
  EXPECT_EQ(Rows(folded.get()).size(), model.size() - 1);

  // Rows that repeat only where they hold a NULL are no duplicates.
  SqlTableRef nullsOnly(unique->CopyLimited(nullptr, 100, 0, true, false));
  for (const ResultRow& r : {ResultRow{2, std::nullopt}, ResultRow{std::nullopt, std::nullopt}}) {
    nullsOnly->Insert();
    nullsOnly->FieldC(0)->SetValue(r.first ? TzvVariant(*r.first) : TzvVariant::Null(), true, false);
    nullsOnly->FieldC(1)->SetFieldToNull();
    ASSERT_EQ(nullsOnly->Post(false), 0);
  }
  EXPECT_FALSE(nullsOnly->HasDuplicates(nullptr, true));
}

TEST_F(ResultTableTest, CopyUniquePresortedDropsOnlyAdjacentDuplicates) {
  AddIds({1, 1, 2, 1, 1});
  SqlTableRef kept(Table->CopyUnique(nullptr, nullptr, true, true, true, false, true));
  EXPECT_EQ(IdsOf(kept.get()), (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(Table->IndexCount(), 1) << "the base table was not sorted";
}

TEST_F(ResultTableTest, CloneTableCopiesTheStructure) {
  AddIds({1, 2, 3});
  Table->AddIndex(u"ByID", u"", std::vector<TzvString>{u"ID"}, TzvIndexDups::idAll, false, false);

  Table->CloneTable(u"", u"Thin", true, {u"Key"}, true);
  SqlTableRef thin = Open(u"Thin");
  ASSERT_NE(thin, nullptr);
  EXPECT_EQ(thin->IndexCount(), 1);
  EXPECT_EQ(thin->IndexName(0), u"Sequential Access Index");
  EXPECT_EQ(thin->FieldC(0)->FieldName(), u"Key");
  EXPECT_EQ(thin->FieldC(1)->Descriptor()->Desc(), u"");
  EXPECT_EQ(IdsOf(thin.get()), (std::vector<int32_t>{1, 2, 3}));

  Table->CloneTable(u"", u"Full", false, {}, false);
  SqlTableRef full = Open(u"Full");
  EXPECT_GE(full->GetIndexIndex(u"ByID"), 0);
  EXPECT_EQ(full->FieldC(1)->Descriptor()->Desc(), u"");
  EXPECT_TRUE(IdsOf(full.get()).empty());

  // Over an existing table: replaced once the new one is filled; while the old one is held open the replacement
  // fails and the old table stays whole, without a left-over.
  full.reset();
  Table->CloneTable(u"", u"Full", true, {}, false);
  full = Open(u"Full");
  EXPECT_EQ(IdsOf(full.get()), (std::vector<int32_t>{1, 2, 3}));
  AddIds({4});
  EXPECT_THROW(Table->CloneTable(u"", u"Full", true, {}, false), EzvSqlDatabaseProxyException);
  EXPECT_EQ(IdsOf(full.get()), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_FALSE(Proxy->TableExists(u"Full$0", u""));
  full.reset();

  // Statement temporary tables.
  Table->CloneTable(u"", u"#t", true, {}, true);
  int32_t at = -1;
  ASSERT_TRUE(Proxy->TempTables()->Find(u"#t", at));
  uint32_t count = 0;
  ASSERT_EQ(static_cast<TzvSqlAbstractCursor*>(Proxy->TempTables()->Objects(at))
                ->sbcGetRecordCount(TzvRecordCountOption::rcoClientFilteredKeyCount, count, false),
            0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(SqlRaised<EzvSqlProxyException>([&] { Table->CloneTable(u"", u"#T", false, {}, true); }),
            "Temporary table \"#T\" already exists");
  zvSqlRegisterSystemTable(u"#TABLES", [](TzvObject*, TzvSqlDatabaseProxy*) -> TzvSqlTableProxy* { return nullptr; });
  EXPECT_EQ(SqlRaised<EzvSqlProxyException>([&] { Table->CloneTable(u"", u"#Tables", false, {}, true); }),
            "\"#Tables\" is a reserved table name");
  zvsqlRegisterSystemTables(); // the real "#TABLES" again

  // A build the engine refuses: its text and the table's name.
  const std::string failed =
      SqlRaised<EzvSqlDatabaseProxyException>([&] { Table->CloneTable(u"", u"bad:name", false, {}, true); });
  EXPECT_NE(failed.find(" (Tablename: bad:name)"), std::string::npos) << failed;
  // Name lists: too many names, a name twice.
  EXPECT_NE(SqlRaised<EzvSqlException>([&] { Table->CloneTable(u"", u"N", false, {u"a", u"b", u"c", u"d"}, true); })
                .find("4 column names given for a table of 3 columns"),
            std::string::npos);
  EXPECT_THROW(Table->CloneTable(u"", u"N", false, {u"a", u"A"}, true), Exception);
  EXPECT_FALSE(Proxy->TableExists(u"N", u""));
}

TEST_F(ResultTableTest, RenameDuplicateEmptyAndTransplant) {
  AddIds({3, 1, 2});
  // RenameColumns: a new result with the names, the rows in order; exchanged names are fine.
  SqlTableRef renamed(Table->RenameColumns({u"Name", u"ID"}, false));
  EXPECT_EQ(renamed->FieldC(0)->FieldName(), u"Name");
  EXPECT_EQ(renamed->FieldC(1)->FieldName(), u"ID");
  EXPECT_EQ(IdsOf(renamed.get()), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_NE(SqlRaised<EzvSqlException>([&] { Table->RenameColumns({u"a", u"b", u"c", u"d"}, false); })
                .find("4 column names given for a table of 3 columns"),
            std::string::npos);

  // Duplicate: a second proxy over the same table, positioned on its own.
  SqlTableRef second(Table->Duplicate(nullptr));
  EXPECT_TRUE(second->IsTemp());
  ASSERT_TRUE(Table->First());
  EXPECT_EQ(IdsOf(second.get()), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(RowId(Table.get()), 3);

  // TransplantCursorFrom: a sorted copy's cursor (and its index) into a result proxy; a never-indexed source leaves
  // record order.
  SqlTableRef result(Table->CopyLimited(nullptr, 100, 0, true, false));
  TzvSqlTableProxy* sorted = result->CopySortedOnAllFields(nullptr);
  result->TransplantCursorFrom(sorted);
  EXPECT_EQ(result->IndexName(), u"#SORTINDEX");
  EXPECT_EQ(IdsOf(result.get()), (std::vector<int32_t>{1, 2, 3}));
  TzvSqlTableProxy* plain = Table->CopyLimited(nullptr, 2, 2, true, false);
  result->TransplantCursorFrom(plain);
  EXPECT_EQ(result->IndexName(), u"");
  EXPECT_EQ(IdsOf(result.get()), (std::vector<int32_t>{1, 2}));

  // Empty: every record goes.
  result->Empty();
  EXPECT_TRUE(IdsOf(result.get()).empty());
  Table->Empty();
  EXPECT_TRUE(IdsOf(Table.get()).empty());
}

// The copies keep a batch buffer and one previous row, never the result: a cap far below the result's size lets them
// finish, and the bytes they charged are given back. Deliberately long (about 7 s under the sanitizers): the result
// must be several times the cap.
TEST_F(ResultTableTest, LargeCopiesStayWithinASmallStatementMemoryCap) {
  constexpr int32_t cRows = 100000;
  // No request deadline: the copies take seconds under the sanitizers.
  zvSetTimeout(0, true);
  TzvSqlFieldDefList defs;
  defs.AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, 0, 0, false, TzvSqlDefaultType::dtNull, TzvVariant::Null(),
                false, nullptr, nullptr, nullptr);
  defs.AddField(u"Name", u"", TzvFieldType::zvtWideString, 20, 0, 0, 0, false, TzvSqlDefaultType::dtNull,
                TzvVariant::Null(), false, nullptr, nullptr, nullptr);
  SqlTableRef result(Proxy->CreateTemporaryTableWithoutIndex(nullptr, defs));
  result->BeginBatchPostMode();
  for (int32_t i = 0; i < cRows; ++i) {
    result->Insert();
    // Every row twice, in descending order.
    result->FieldC(0)->SetValue(TzvVariant((cRows - 1 - i) / 2), true, false);
    result->FieldC(1)->SetValue(TzvVariant(TzvString(u"name of row ") + zvIntToDecStr((cRows - 1 - i) / 2)), true,
                                false);
    ASSERT_EQ(result->Post(false), 0);
  }
  result->EndBatchPostMode(false);

  // About 60 bytes a row: the result is several times the cap.
  TzvSqlMemoryBudget budget(1024 * 1024);
  {
    TzvSqlMemoryBudgetScope scope(budget);
    SqlTableRef limited(result->CopyLimited(nullptr, cRows, 1, true, false));
    SqlTableRef unique(limited->CopyUnique(nullptr, nullptr, true, true, true, false, false));
    EXPECT_GT(budget.Peak(), 0u) << "the batch buffer and the kept row are charged";
    EXPECT_EQ(result->Sort(nullptr, &TzvSqlTableProxy::BuildIndexOnAllFields, nullptr, true, true), 0);
    int32_t rows = 0, previous = -1;
    bool ascending = true;
    for (bool ok = unique->First(); ok; ok = unique->Next(), ++rows) {
      const auto id = static_cast<int32_t>(unique->FieldC(0)->GetValue().AsInt64());
      ascending = ascending && id > previous;
      previous = id;
    }
    EXPECT_EQ(rows, cRows / 2);
    EXPECT_TRUE(ascending);
    ASSERT_TRUE(result->First());
    EXPECT_EQ(result->FieldC(0)->GetValue().AsInt64(), 0) << "sorted in place";
  }
  EXPECT_LE(budget.Peak(), budget.Limit());
  EXPECT_EQ(budget.Used(), 0u);

  // A cap below one batch buffer refuses the copy with the cap's error.
  TzvSqlMemoryBudget tiny(16 * 1024);
  TzvSqlMemoryBudgetScope scope(tiny);
  TzvResult code = 0;
  try {
    SqlTableRef refused(result->CopyUnique(nullptr, nullptr, true, true, true, false, true));
  } catch (const EzvBaseException& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, zvrcInsufficientMemory);
}

} // namespace
