// Row builders over real tables of the embedded engine: tables by name (Int32 columns, optional single-column
// indices), a condition compiled from text and bound to those tables, a builder over them in FROM order, and runs
// that collect the produced rows through a LoopProc or a result table.
//
// The shared table of join cases (zvSqlJoinCases) pairs each case with a model: a plain nested loop over the case's
// own data with the outer-join rules written out, giving the expected multiset of rows. Every join strategy runs the
// same cases against the same model.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/proxies/zvsqlProxyFixture.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlSQLParser.h"
#include "zvsqlTableExp.h"
#include "zvsqlTestTableStatement.h"

using SqlRbValue = std::optional<int32_t>;
using SqlRbRow = std::vector<SqlRbValue>;

// A table of Int32 columns; Indexed names the columns that get an index "By<column>" (duplicates allowed).
struct SqlRbTable {
  TzvString Name;
  std::vector<TzvString> Columns;
  std::vector<SqlRbRow> Rows;
  std::vector<TzvString> Indexed;
};

// A column of a typed table: its type, units, and locale (0: none) with or without accent-insensitive comparison.
struct SqlRbColumn {
  TzvString Name;
  TzvFieldType Type = TzvFieldType::zvtInt32;
  int32_t Units = 0;
  uint32_t Locale = 0;
  bool IgnoreNonSpace = false;
  // The column's decimals (for text the pad flag of the comparison predicates).
  int32_t Decimals = 0;
};

// A table of columns X and Y.
inline SqlRbTable zvSqlRbKeyTable(const TzvString& aName, std::vector<SqlRbRow> aRows,
                                  std::vector<TzvString> aIndexed = {}) {
  return {aName, {u"X", u"Y"}, std::move(aRows), std::move(aIndexed)};
}

// The model's condition over one row of each table (in FROM order).
using SqlRbPredicate = std::function<bool(const std::vector<const SqlRbRow*>& aRows)>;

struct SqlJoinCase {
  const char* Title;
  std::vector<SqlRbTable> Tables;
  // The join condition (qualified by table name); empty for a cross join.
  TzvString Condition;
  TzvSqlOuterJoinMode Mode;
  SqlRbPredicate Model;
};

// SQL equality of two values: both present and equal.
inline bool zvSqlRbEq(const SqlRbValue& aA, const SqlRbValue& aB) {
  return aA.has_value() && aB.has_value() && *aA == *aB;
}

// Inner, left, right, full and cross joins, OR conditions, three tables, empty sides, NULL keys and duplicates.
const std::vector<SqlJoinCase>& zvSqlJoinCases();
// One produced row as text: each table's values ("~" for NULL) joined by ",", the tables joined by "|".
std::string zvSqlRbRowText(const std::vector<const SqlRbRow*>& aRows);
// The model's rows of a case, sorted: the qualifying combinations, then for LEFT and FULL every left row without a
// partner (right side NULL), for RIGHT and FULL every right row without one (left side NULL).
std::vector<std::string> zvSqlJoinModel(const SqlJoinCase& aCase);

// Keeps a builder's plan log: normal lines as they are, verbose ones behind "v ".
class SqlRbPlanLog : public TzvSqlBlock {
public:
  explicit SqlRbPlanLog(bool aVerbose) {
    SetLogging(aVerbose);
    SetVerboseLogging(aVerbose);
  }
  void LogNormal(const TzvString& aText) override { Lines.push_back(zvStringToUtf8(aText)); }
  void LogVerbose(const TzvString& aText) override { Lines.push_back("v " + zvStringToUtf8(aText)); }
  bool Contains(const std::string& aLine) const { return std::find(Lines.begin(), Lines.end(), aLine) != Lines.end(); }
  // Some line starts with aStart.
  bool Has(const std::string& aStart) const {
    return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& l) { return l.rfind(aStart, 0) == 0; });
  }
  std::vector<std::string> Lines;
};

class SqlRowBuilderFixture : public SqlProxyFixture {
public:
  void SetUp() override;
  void TearDown() override;

  // Builds the table (over one of the same name), fills it and opens it; the proxy binds the conditions' column
  // names.
  TzvSqlTableProxy* Table(const SqlRbTable& aTable);
  // The same for columns of any type; each row holds one value per column (a NULL variant for NULL).
  TzvSqlTableProxy* TypedTable(const TzvString& aName, const std::vector<SqlRbColumn>& aColumns,
                               const std::vector<std::vector<TzvVariant>>& aRows,
                               const std::vector<TzvString>& aIndexed = {});
  // The table by name (built before).
  TzvSqlTableProxy* Get(const TzvString& aName) const;
  // aText compiled under the test statement and checked for static values; kept until the test ends.
  TzvSqlCondExp* Condition(const TzvString& aText);
  // A builder over aTables in FROM order (position 0 is the left table of an outer join).
  std::unique_ptr<TzvSqlRowBuilder> Builder(const std::vector<TzvSqlTableProxy*>& aTables,
                                            TzvSqlCondExp* aCondition, TzvSqlBlock* aOwner = nullptr,
                                            bool aLogFirstPassOnly = false);
  // Runs aBuilder with a LoopProc that collects every row of its sources as zvSqlRbRowText, sorted unless asked
  // not to. aRecordsRead, when given, receives the run's read count (starting from its value).
  std::vector<std::string> Collect(TzvSqlRowBuilder& aBuilder, TzvSqlOuterJoinMode aMode, bool aUseIndex = false,
                                   int32_t* aRecordsRead = nullptr, bool aSorted = true);
  // Makes result table aName with a column "<table>_<column>" (of the source column's type and units) per source
  // column and sets the builder's columns to copy them; ResultRows answers its rows as zvSqlRbRowText over the same
  // split, sorted.
  TzvSqlTableProxy* ResultTable(TzvSqlRowBuilder& aBuilder, const TzvString& aName);
  std::vector<std::string> ResultRows(TzvSqlTableProxy* aResult) const;
  // The current row of each table, as the model writes it.
  std::string CurrentRow(const std::vector<TzvSqlTableProxy*>& aTables) const;
  // Builds the case's tables and runs it through a builder; answers the rows produced, sorted.
  std::vector<std::string> RunCase(const SqlJoinCase& aCase, bool aUseIndex);

  static void SetField(TzvSqlTableProxy* aTable, const TzvString& aName, const TzvVariant& aValue);
  // Lets the hash and the merge join run (through the context's two locals). Builders of this fixture run the
  // nested loop unless a test allows the set-based joins.
  void AllowSetJoins(bool aHash, bool aMerge);

  TzvSqlDatabaseProxy* Proxy = nullptr;
  std::unique_ptr<TzvSqlTestTableStatement> Statement;
  std::unique_ptr<TzvSqlContext> Context;
  std::vector<TzvSqlCompiledCondition> Conditions;
  std::vector<SqlTableRef> Tables;
  // The column counts of the result tables' sources, for ResultRows.
  std::vector<int32_t> ResultSplit;
  TzvSqlDeadlineCheck SavedDeadlineCheck = nullptr;
};
