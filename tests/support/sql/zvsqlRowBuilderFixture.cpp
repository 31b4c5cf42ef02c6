/*
 * Supplies join test cases, a brute-force model of their results and a fixture that runs the real
 * row builder on real tables. A case holds its tables, a condition text and a C++ predicate with
 * the same meaning. zvSqlJoinModel tries the predicate on every row combination, while RunCase
 * builds the tables, compiles the text and collects what the builder delivers. Both sides print
 * rows through zvSqlRbRowText, so results compare as lists of strings. The fixture owns tables,
 * conditions, statement and context, which refer to each other and are released in a fixed order.
 */
#include "zvsqlRowBuilderFixture.h"

#include <algorithm>
#include <deque>

#include "zvsqlCondTree.h"
#include "zvsqlFieldProxy.h"
#include "zvsrRequestDeadline.h"

namespace {

using Mode = TzvSqlOuterJoinMode;

// The columns are fixed as X and Y, so each row needs exactly two values; aIndexed names the
// columns that get an index.
SqlRbTable zvRbTable(const TzvString& aName, std::vector<SqlRbRow> aRows, std::vector<TzvString> aIndexed = {}) {
  return {aName, {u"X", u"Y"}, std::move(aRows), std::move(aIndexed)};
}

// The caller keeps the returned pointer, so the rows live in a deque: appending at its end leaves
// references to earlier elements valid, which a vector would not. The rows stay until the thread
// ends.
const SqlRbRow* zvRbNullRow(const SqlRbTable& aTable) {
  static thread_local std::deque<SqlRbRow> rows;
  rows.emplace_back(aTable.Columns.size());
  return &rows.back();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The join cases

const std::vector<SqlJoinCase>& zvSqlJoinCases() {
  static const std::vector<SqlJoinCase> cases = [] {
    // A predicate gets one row per table, in the order of the case's table list: the first index
    // picks the table, the second the column (0 is X, 1 is Y).
    const auto xEq = [](const std::vector<const SqlRbRow*>& r) { return zvSqlRbEq((*r[0])[0], (*r[1])[0]); };
    // Lets a pair match through either column: row {2,20} of A meets {2,99} of B through X and
    // {1,20} through Y.
    const auto xOrY = [](const std::vector<const SqlRbRow*>& r) {
      return zvSqlRbEq((*r[0])[0], (*r[1])[0]) || zvSqlRbEq((*r[0])[1], (*r[1])[1]);
    };
    // A: duplicates and a NULL key; B: a duplicate partner, a NULL key, a row without partner.
    const std::vector<SqlRbRow> a = {{1, 10}, {2, 20}, {2, 21}, {std::nullopt, 30}, {4, 40}, {5, 50}};
    // Key 2 stands twice in A and twice in B, so an equality join on X must give four rows for it.
    const std::vector<SqlRbRow> b = {{1, 20}, {2, 99}, {2, 98}, {std::nullopt, 30}, {7, 40}, {3, 10}};
    const std::vector<SqlRbRow> c = {{1, 1}, {2, 2}, {3, 3}};
    std::vector<SqlJoinCase> list;
    // Modes and both title lists run in step by index; a further mode needs an entry in each and a
    // higher loop bound.
    const Mode modes[] = {Mode::jmNone, Mode::jmLeft, Mode::jmRight, Mode::jmFull};
    const char* const equalTitles[] = {"inner on x", "left on x", "right on x", "full on x"};
    const char* const orTitles[] = {"inner on x or y", "left on x or y", "right on x or y", "full on x or y"};
    for (int i = 0; i < 4; ++i) {
      list.push_back({equalTitles[i], {zvRbTable(u"A", a), zvRbTable(u"B", b)}, u"A.X = B.X", modes[i], xEq});
      list.push_back({orTitles[i], {zvRbTable(u"A", a), zvRbTable(u"B", b)}, u"A.X = B.X OR A.Y = B.Y", modes[i],
                      xOrY});
    }
    // The model does not look at Indexed, so this case expects the same rows as "inner on x"; the
    // index only offers the builder another way to them.
    list.push_back({"inner with the right side indexed", {zvRbTable(u"A", a), zvRbTable(u"B", b, {u"X"})},
                    u"A.X = B.X", Mode::jmNone, xEq});
    list.push_back({"left with the right side indexed", {zvRbTable(u"A", a), zvRbTable(u"B", b, {u"X"})},
                    u"A.X = B.X", Mode::jmLeft, xEq});
    list.push_back({"inner, right side empty", {zvRbTable(u"A", a), zvRbTable(u"B", {})}, u"A.X = B.X",
                    Mode::jmNone, xEq});
    // No combination exists here, so all six rows of A come out with NULLs, the first as
    // "1,10|~,~".
    list.push_back({"left, right side empty", {zvRbTable(u"A", a), zvRbTable(u"B", {})}, u"A.X = B.X", Mode::jmLeft,
                    xEq});
    list.push_back({"right, left side empty", {zvRbTable(u"A", {}), zvRbTable(u"B", b)}, u"A.X = B.X",
                    Mode::jmRight, xEq});
    list.push_back({"full, left side empty", {zvRbTable(u"A", {}), zvRbTable(u"B", b)}, u"A.X = B.X", Mode::jmFull,
                    xEq});
    // An empty condition text makes RunCase pass no condition at all; six rows of A times three of
    // C give 18.
    list.push_back({"cross", {zvRbTable(u"A", a), zvRbTable(u"B", c)}, u"", Mode::jmNone,
                    [](const std::vector<const SqlRbRow*>&) { return true; }});
    // The extra test belongs to the join condition, so it removes no row of A: {2,20} fails it and
    // still appears as "2,20|~,~", while {2,21} pairs with both B rows of key 2.
    list.push_back({"left with a condition on the left side only",
                    {zvRbTable(u"A", a), zvRbTable(u"B", b)},
                    u"A.X = B.X AND A.Y > 20",
                    Mode::jmLeft,
                    [](const std::vector<const SqlRbRow*>& r) {
                      const SqlRbValue& y = (*r[0])[1];
                      return zvSqlRbEq((*r[0])[0], (*r[1])[0]) && y.has_value() && *y > 20;
                    }});
    // Key 1 gives one row and key 2 gives 2 x 2 x 1 = 4, five in all; key 3 has no partner in A.
    // Cases of three tables use jmNone, because the model fills up unmatched rows for two tables
    // only.
    list.push_back({"three tables",
                    {zvRbTable(u"A", a), zvRbTable(u"B", b), zvRbTable(u"C", c)},
                    u"A.X = B.X AND B.X = C.X",
                    Mode::jmNone,
                    [](const std::vector<const SqlRbRow*>& r) {
                      return zvSqlRbEq((*r[0])[0], (*r[1])[0]) && zvSqlRbEq((*r[1])[0], (*r[2])[0]);
                    }});
    // Nothing ties B to A here. No Y of B occurs in C, so only A.X = C.X matches: three pairs,
    // each with all six rows of B, make 18 rows.
    list.push_back({"three tables, one OR",
                    {zvRbTable(u"A", a), zvRbTable(u"B", b), zvRbTable(u"C", c)},
                    u"A.X = C.X OR B.Y = C.Y",
                    Mode::jmNone,
                    [](const std::vector<const SqlRbRow*>& r) {
                      return zvSqlRbEq((*r[0])[0], (*r[2])[0]) || zvSqlRbEq((*r[1])[1], (*r[2])[1]);
                    }});
    return list;
  }();
  return cases;
}

// Commas part the columns, bars the tables, and "~" is a NULL: {2,20} beside a NULL row prints as
// "2,20|~,~".
std::string zvSqlRbRowText(const std::vector<const SqlRbRow*>& aRows) {
  std::string text;
  for (size_t t = 0; t < aRows.size(); ++t) {
    if (t > 0) text += "|";
    for (size_t c = 0; c < aRows[t]->size(); ++c) {
      if (c > 0) text += ",";
      const SqlRbValue& v = (*aRows[t])[c];
      text += v.has_value() ? std::to_string(*v) : "~";
    }
  }
  return text;
}

// Expected result by brute force: every combination that passes the predicate, then for outer
// modes the rows that took part in no match. The matched flags, one per row of each table, link
// the two steps.
std::vector<std::string> zvSqlJoinModel(const SqlJoinCase& aCase) {
  std::vector<std::string> rows;
  const size_t n = aCase.Tables.size();
  std::vector<size_t> at(n, 0);
  std::vector<const SqlRbRow*> current(n);
  std::vector<std::vector<bool>> matched(n);
  for (size_t t = 0; t < n; ++t) matched[t].assign(aCase.Tables[t].Rows.size(), false);
  // Every combination, odometer order.
  const auto empty = std::any_of(aCase.Tables.begin(), aCase.Tables.end(), [](const SqlRbTable& aT) {
    return aT.Rows.empty();
  });
  // With an empty table there is no combination, and the loop would index into an empty row list;
  // the outer steps below still run.
  if (!empty) {
    for (;;) {
      for (size_t t = 0; t < n; ++t) current[t] = &aCase.Tables[t].Rows[at[t]];
      if (aCase.Model(current)) {
        rows.push_back(zvSqlRbRowText(current));
        for (size_t t = 0; t < n; ++t) matched[t][at[t]] = true;
      }
      // Advances like an odometer whose first wheel turns fastest: a counter that reaches its
      // table's size returns to 0 and carries to the next. With two tables of six rows, {5,0}
      // becomes {0,1}. When the last one wraps too, t equals n and all combinations are done.
      size_t t = 0;
      while (t < n && ++at[t] == aCase.Tables[t].Rows.size()) at[t++] = 0;
      if (t == n) break;
    }
  }
  const auto unmatched = [&](size_t aKept, size_t aNulled) {
    for (size_t r = 0; r < aCase.Tables[aKept].Rows.size(); ++r) {
      if (matched[aKept][r]) continue;
      // Each row keeps its table's position, so the text reads left table first, whichever side is
      // filled with NULLs.
      std::vector<const SqlRbRow*> row(2);
      row[aKept] = &aCase.Tables[aKept].Rows[r];
      row[aNulled] = zvRbNullRow(aCase.Tables[aNulled]);
      rows.push_back(zvSqlRbRowText(row));
    }
  };
  if (aCase.Mode == Mode::jmLeft || aCase.Mode == Mode::jmFull) unmatched(0, 1);
  if (aCase.Mode == Mode::jmRight || aCase.Mode == Mode::jmFull) unmatched(1, 0);
  // Sorting takes the enumeration order out of the comparison; duplicates stay, so the number of
  // equal rows still counts.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// ---------------------------------------------------------------------------------------------------------------
// SqlRowBuilderFixture

void SqlRowBuilderFixture::SetUp() {
  SqlProxyFixture::SetUp();
  // No request deadline on the test thread (the database calls would set theirs); tests that need one force it.
  zvSetTimeout(0, true);
  // Paired with zvUnlockTimeout in TearDown.
  zvLockTimeout();
  Proxy = NewProxy();
  Statement = std::make_unique<TzvSqlTestTableStatement>(nullptr);
  Context = std::make_unique<TzvSqlContext>(Proxy, 0, nullptr);
  Context->DefineLocals({});
  // Hash and merge joins start switched off; a test that wants one calls AllowSetJoins again.
  AllowSetJoins(false, false);
  // The accessor returns something assignable that a test may change; TearDown writes this value
  // back so the change does not reach the next test.
  SavedDeadlineCheck = zvSqlJoinDeadlineCheck();
}

void SqlRowBuilderFixture::AllowSetJoins(bool aHash, bool aMerge) {
  // The locals are phrased as prohibitions, hence the negation: allowing hash joins stores false.
  Context->SetValue(zvSqlNoHashJoinLocal, TzvVariant(!aHash), nullptr);
  Context->SetValue(zvSqlNoMergeJoinLocal, TzvVariant(!aMerge), nullptr);
}

// Users go before what they use: conditions were compiled against Statement, and Statement lists
// raw pointers to the proxies that Tables owns. The base fixture is torn down last.
void SqlRowBuilderFixture::TearDown() {
  zvSqlJoinDeadlineCheck() = SavedDeadlineCheck;
  zvUnlockTimeout();
  Conditions.clear();
  Context.reset();
  Statement.reset();
  Tables.clear();
  SqlProxyFixture::TearDown();
}

void SqlRowBuilderFixture::SetField(TzvSqlTableProxy* aTable, const TzvString& aName, const TzvVariant& aValue) {
  if (aValue.IsNull())
    aTable->FieldByName(aName)->SetFieldToNull();
  else
    aTable->FieldByName(aName)->SetValue(aValue);
}

// Leaves the column types at the defaults of SqlRbColumn and turns each missing value into a NULL
// variant.
TzvSqlTableProxy* SqlRowBuilderFixture::Table(const SqlRbTable& aTable) {
  std::vector<SqlRbColumn> columns;
  for (const TzvString& column : aTable.Columns) columns.push_back({column});
  std::vector<std::vector<TzvVariant>> rows;
  for (const SqlRbRow& row : aTable.Rows) {
    std::vector<TzvVariant> values;
    for (const SqlRbValue& v : row) values.push_back(v.has_value() ? TzvVariant(*v) : TzvVariant::Null());
    rows.push_back(std::move(values));
  }
  return TypedTable(aTable.Name, columns, rows, aTable.Indexed);
}

// Builds the table through the database, opens it through Proxy and fills it. The fixture owns the
// returned proxy; a later call with the same name ends it, so pointers to the former one must not
// be used afterwards.
TzvSqlTableProxy* SqlRowBuilderFixture::TypedTable(const TzvString& aName, const std::vector<SqlRbColumn>& aColumns,
                                                   const std::vector<std::vector<TzvVariant>>& aRows,
                                                   const std::vector<TzvString>& aIndexed) {
  // A table of the same name is closed and built anew.
  for (size_t i = 0; i < Tables.size(); ++i) {
    if (Tables[i]->Name() != aName) continue;
    // The statement holds only a raw pointer, which has to go before the erase below destroys the
    // proxy.
    std::erase(Statement->Tables, Tables[i].get());
    Tables.erase(Tables.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  TzvServerDataDict dict;
  for (const SqlRbColumn& column : aColumns) {
    TzvFieldDescriptor* field = dict.FieldsDescriptor()->AddField(column.Name, u"", column.Type, column.Units,
                                                                   column.Decimals, false);
    if (column.Locale != 0) {
      TzvLocaleDescriptor* locale = field->AddLocaleDescriptor();
      locale->SetLocale(column.Locale);
      locale->SetIgnoreNonSpace(column.IgnoreNonSpace);
    }
  }
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  for (const TzvString& name : aIndexed) {
    // Fields were added in the order of aColumns, so a column's position there is also its field
    // number. For X in the first place this gives index "ByX" on field 0. Each name in aIndexed
    // must be one of the columns.
    const auto field = std::find_if(aColumns.begin(), aColumns.end(),
                                    [&](const SqlRbColumn& c) { return c.Name == name; }) -
                       aColumns.begin();
    static_cast<TzvCompKeyDescriptor*>(
        dict.EnsureIndicesDescriptor()->AddIndex(u"By" + name, 0, true)->KeyDescriptor())
        ->Add(static_cast<int32_t>(field));
  }
  EXPECT_EQ(Db->TableBuild(true, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
  Tables.emplace_back(Proxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
  TzvSqlTableProxy* table = Tables.back().get();
  EXPECT_NE(table, nullptr);
  if (!aRows.empty()) {
    // All rows are posted inside one batch, which is finished after the last of them; an empty
    // table opens no batch.
    TzvSqlBatchPostScope batch(table);
    for (const std::vector<TzvVariant>& row : aRows) {
      table->Insert();
      // Values go to columns by position; a row may be shorter than the column list but not
      // longer.
      for (size_t c = 0; c < row.size(); ++c) SetField(table, aColumns[c].Name, row[c]);
      EXPECT_EQ(table->Post(false), 0);
    }
    batch.Finish();
  }
  // Conditions compile against Statement, so a table has to be listed here before a text that
  // names it is compiled.
  Statement->Tables.push_back(table);
  return table;
}

// Also finds tables made by ResultTable; null when no table has the name. The fixture keeps
// ownership.
TzvSqlTableProxy* SqlRowBuilderFixture::Get(const TzvString& aName) const {
  for (const SqlTableRef& table : Tables)
    if (table->Name() == aName) return table.get();
  return nullptr;
}

// The compiled condition stays in Conditions, so the returned pointer is valid until TearDown.
TzvSqlCondExp* SqlRowBuilderFixture::Condition(const TzvString& aText) {
  Conditions.push_back(zvSqlCompileCondition(aText, Statement.get()));
  auto* condition = static_cast<TzvSqlCondExp*>(Conditions.back().Condition.get());
  condition->CheckIfStatic(Context.get());
  return condition;
}

std::unique_ptr<TzvSqlRowBuilder> SqlRowBuilderFixture::Builder(const std::vector<TzvSqlTableProxy*>& aTables,
                                                                TzvSqlCondExp* aCondition, TzvSqlBlock* aOwner,
                                                                bool aLogFirstPassOnly) {
  auto builder = std::make_unique<TzvSqlRowBuilder>(Context.get(), nullptr, nullptr, Proxy, aOwner, aCondition, false,
                                                    aLogFirstPassOnly);
  // The order of aTables becomes the source order, and with it the order in which Collect and
  // ResultTable put the columns.
  for (TzvSqlTableProxy* table : aTables) builder->Sources()->Add(new TzvSqlRowRange(table));
  return builder;
}

// Reads whatever row each proxy stands on now. Values are narrowed to 32 bits, so this suits the
// integer tables of the cases.
std::string SqlRowBuilderFixture::CurrentRow(const std::vector<TzvSqlTableProxy*>& aTables) const {
  std::vector<SqlRbRow> rows;
  for (TzvSqlTableProxy* table : aTables) {
    SqlRbRow row;
    for (int32_t c = 0; c < table->FieldCount(); ++c) {
      const TzvVariant value = table->FieldNC(c)->GetValue();
      row.push_back(value.IsNull() ? SqlRbValue() : SqlRbValue(static_cast<int32_t>(value.AsInt64())));
    }
    rows.push_back(std::move(row));
  }
  // Pointers are taken only once rows is complete, because growth of the vector would move its
  // elements.
  std::vector<const SqlRbRow*> pointers;
  for (const SqlRbRow& row : rows) pointers.push_back(&row);
  return zvSqlRbRowText(pointers);
}

std::vector<std::string> SqlRowBuilderFixture::Collect(TzvSqlRowBuilder& aBuilder, TzvSqlOuterJoinMode aMode,
                                                       bool aUseIndex, int32_t* aRecordsRead, bool aSorted) {
  std::vector<TzvSqlTableProxy*> tables;
  for (TzvSqlRowRange* range : aBuilder.Sources()->FList) tables.push_back(range->FTable);
  std::vector<std::string> rows;
  // The count goes on from the caller's value, so several runs can add up in one variable.
  int32_t read = aRecordsRead != nullptr ? *aRecordsRead : 0;
  aBuilder.Execute(
      Context.get(), aUseIndex,
      [&](void*) {
        // The joined row exists only as the current positions of the source proxies, so its text
        // is taken at once.
        rows.push_back(CurrentRow(tables));
        ++aBuilder.RecordsWritten;
        return true;
      },
      aMode, nullptr, read);
  if (aRecordsRead != nullptr) *aRecordsRead = read;
  // Without sorting, the rows keep the order of delivery, for tests that check it.
  if (aSorted) std::sort(rows.begin(), rows.end());
  return rows;
}

// Makes a table with the columns of all sources side by side and sets it as the builder's target.
// It is not added to Statement, so condition texts are compiled without it.
TzvSqlTableProxy* SqlRowBuilderFixture::ResultTable(TzvSqlRowBuilder& aBuilder, const TzvString& aName) {
  TzvServerDataDict dict;
  // Holds the column count of each source, {2,2} for A and B, and describes the latest result
  // table only; ResultRows depends on it.
  ResultSplit.clear();
  for (TzvSqlRowRange* range : aBuilder.Sources()->FList) {
    ResultSplit.push_back(range->FTable->FieldCount());
    for (int32_t c = 0; c < range->FTable->FieldCount(); ++c) {
      TzvSqlFieldProxy* field = range->FTable->FieldNC(c);
      // The table name in front keeps equal column names apart: A_X and B_X.
      dict.FieldsDescriptor()->AddField(range->FTable->Name() + u"_" + field->FieldName(), u"", field->GetType(),
                                        field->Descriptor()->Units(), 0, false);
    }
  }
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  EXPECT_EQ(Db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
  Tables.emplace_back(Proxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
  TzvSqlTableProxy* result = Tables.back().get();
  aBuilder.ClearColumnList();
  // Runs on across all sources and so follows the order in which the fields were added above; both
  // loops must keep the same order.
  int32_t target = 0;
  for (TzvSqlRowRange* range : aBuilder.Sources()->FList)
    for (int32_t c = 0; c < range->FTable->FieldCount(); ++c)
      aBuilder.AddColumnField(range->FTable->FieldNC(c), result->FieldNC(target++));
  aBuilder.FTargetTable = result;
  return result;
}

std::vector<std::string> SqlRowBuilderFixture::ResultRows(TzvSqlTableProxy* aResult) const {
  std::vector<std::string> rows;
  aResult->SetIndex(u"");
  for (bool ok = aResult->First(); ok; ok = aResult->Next()) {
    std::vector<SqlRbRow> parts;
    int32_t field = 0;
    // Cuts the flat record back into one part per source: with {2,2}, the values 2, 20, NULL, NULL
    // print as "2,20|~,~", the form the model uses.
    for (int32_t count : ResultSplit) {
      SqlRbRow part;
      for (int32_t c = 0; c < count; ++c, ++field) {
        const TzvVariant value = aResult->FieldNC(field)->GetValue();
        part.push_back(value.IsNull() ? SqlRbValue() : SqlRbValue(static_cast<int32_t>(value.AsInt64())));
      }
      parts.push_back(std::move(part));
    }
    std::vector<const SqlRbRow*> pointers;
    for (const SqlRbRow& part : parts) pointers.push_back(&part);
    rows.push_back(zvSqlRbRowText(pointers));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Tables come before the condition that names them. Since a table of the same name is built anew,
// one test can run a case repeatedly, for instance with and without index use.
std::vector<std::string> SqlRowBuilderFixture::RunCase(const SqlJoinCase& aCase, bool aUseIndex) {
  std::vector<TzvSqlTableProxy*> tables;
  for (const SqlRbTable& table : aCase.Tables) tables.push_back(Table(table));
  TzvSqlCondExp* condition = aCase.Condition.empty() ? nullptr : Condition(aCase.Condition);
  auto builder = Builder(tables, condition);
  return Collect(*builder, aCase.Mode, aUseIndex);
}
