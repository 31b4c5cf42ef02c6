// Live results: the decision with its refusals and log lines, the mapping handed to the installer, the key ranges
// of WHERE (one case table over hand-made index segments) and a seeded comparison of ranged live rows with the
// materialised rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlBlock.h"
#include "zvsqlClientRun.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlEngine.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlLiveMapping.h"
#include "zvsqlLogList.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlSQLParser.h"
#include "zvsqlTableExpLive.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableExpTableRef.h"

namespace {

using Strings = std::vector<std::string>;

// What the installer was given last (the stand-in for the proxies' mapping cursor).
struct TMappingRecord {
  int Calls = 0;
  std::string Filter;
  Strings Columns; // "name" for a field, "name=" + expression text for a computed column
};
TMappingRecord gMapping;

void RecordMapping(TzvSqlContext*, TzvSqlTableProxy*, const TzvString& aFilter, TzvStringList& aColumnMap) {
  ++gMapping.Calls;
  gMapping.Filter = zvStringToUtf8(aFilter);
  gMapping.Columns.clear();
  for (int32_t i = 0; i < aColumnMap.Count(); ++i) {
    std::string entry = zvStringToUtf8(aColumnMap.Strings(i));
    if (const auto* node = dynamic_cast<const TzvSqlNode*>(aColumnMap.Objects(i)))
      entry += "=" + zvStringToUtf8(zvSqlTrimmedText(node->ToString()));
    gMapping.Columns.push_back(entry);
  }
}

// A log line without its stamp and indentation.
std::string Trim(const std::string& aLine) {
  const size_t stamp = aLine.find("] ");
  const std::string aText = stamp == std::string::npos ? aLine : aLine.substr(stamp + 2);
  const size_t first = aText.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : aText.substr(first);
}

class SqlLiveTest : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    Proxy = NewProxy();
    fPrevious = zvSqlSetLiveMappingInstaller(&RecordMapping);
    gMapping = {};
  }
  void TearDown() override {
    zvSqlSetLiveMappingInstaller(fPrevious);
    SqlProxyFixture::TearDown();
    Sql->Free();
  }

  void Sql_(const TzvString& aSql) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(Db, aSql);
    ASSERT_EQ(outcome.Code, 0) << zvStringToUtf8(aSql) << ": " << outcome.Error;
  }

  // One run of a compiled script on the fixture's proxy with normal and verbose logging.
  struct TRun {
    TzvSqlCompiledScript Script;
    SqlTableRef Result;
    bool Live = false;
    std::string Error;
    // The log lines as written (indentation kept).
    Strings Log() const {
      Strings lines;
      TzvSqlLogList* list = Script.Root->LogList();
      for (int32_t i = 0; list != nullptr && i < list->Count(); ++i) lines.push_back(zvStringToUtf8(list->Strings(i)));
      return lines;
    }
    std::string Dump() const {
      std::string text = Error;
      for (const std::string& line : Log()) text += "\n" + line;
      return text;
    }
    // The lines that begin with aPrefix once their indentation is dropped.
    Strings Lines(const std::string& aPrefix) const {
      Strings found;
      for (const std::string& line : Log())
        if (Trim(line).rfind(aPrefix, 0) == 0) found.push_back(Trim(line));
      return found;
    }
  };
  // aParameter: the value of the script's one parameter, when it has one.
  std::unique_ptr<TRun> Run(const TzvString& aSql, bool aLive = true, const TzvVariant* aParameter = nullptr) {
    auto run = std::make_unique<TRun>();
    run->Script = zvSqlCompileScript(u"#L + #V +; " + aSql);
    if (aParameter != nullptr) run->Script.Root->SetParameter(0, *aParameter, nullptr, TzvFieldType::zvtWideString);
    run->Script.Root->BindDatabase(Proxy, nullptr);
    TzvSqlContext context(Proxy, 0, nullptr);
    run->Live = aLive;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t read = 0, affected = 0;
    try {
      TzvSqlRunDeadline deadline;
      // A run may also fail by its result code alone (a time-out, a lock conflict): that is an error as well.
      if (const int32_t code = run->Script.Root->Execute(&context, run->Live, cursor, read, affected); code != 0)
        run->Error = "result " + std::to_string(code);
    } catch (const EzvBaseException& e) {
      run->Error = zvStringToUtf8(e.ErrorString());
    }
    run->Result.reset(cursor);
    return run;
  }
  static std::string Text(const TzvVariant& aValue) {
    if (aValue.IsEmpty()) return "";
    return aValue.IsNull() ? std::string("NULL") : zvStringToUtf8(aValue.ToString());
  }
  // The first row of a run's result for a failure's report; the error of a run that failed.
  static std::string FirstRow(const TRun& aRun) {
    if (aRun.Result == nullptr) return "(no result: " + aRun.Error + ")";
    const Strings rows = SortedRows(aRun.Result.get());
    return rows.empty() ? std::string("(no row)") : rows.front();
  }
  // The rows of a proxy, one text per row, sorted (a multiset).
  static Strings SortedRows(TzvSqlTableProxy* aTable, int32_t aFields = -1) {
    Strings rows;
    const int32_t n = aFields < 0 ? aTable->FieldCount() : aFields;
    for (bool ok = aTable->First(); ok; ok = aTable->Next()) {
      std::string row;
      for (int32_t i = 0; i < n; ++i) row += (i == 0 ? "" : "|") + Text(aTable->FieldNC(i)->GetValue());
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  TzvSqlEngine* Sql = nullptr;
  TzvSqlDatabaseProxy* Proxy = nullptr;

private:
  TzvSqlLiveMappingInstaller fPrevious = nullptr;
};

const std::string kCannot = ", live request cannot be satisfied";

} // namespace

// Each query either goes live or is refused with exactly the one line of the first refusal that applies; a refused
// query delivers the same rows as a run that never asked.
TEST_F(SqlLiveTest, RefusalsInOrderAndTheRowsAfterARefusal) {
  Sql_(u"CREATE TABLE t (a INTEGER, b VARCHAR(20), x INTEGER, m CLOB)");
  Sql_(u"CREATE INDEX ix ON t (x)");
  Sql_(u"CREATE TABLE u (k INTEGER)");
  Sql_(u"INSERT INTO t (a, b, x) VALUES (1, 'one', 30), (2, 'two', 10), (3, 'three', 20)");
  Sql_(u"INSERT INTO u VALUES (1), (3)");
  const std::vector<std::string> refusals = {
      "Query has sub query", "Query has INTO clause", "Request is for a system table",
      "Request is for multi-table query", "Outermost table is an intermediate result", "Query is grouped",
      "Request is limited", "Request is for distinct values", "Table is not part of the current default database",
      "Table is a cursor wrapper", "Query is ordered in a way that does not match an existing index",
      "Not able to build valid SQL filter"};
  struct Case {
    const char16_t* Sql;
    const char* Refusal; // nullptr: live
    const char* Line;    // a further line that must be logged (nullptr: none)
  } cases[] = {
      {u"SELECT * FROM t", nullptr, nullptr},
      {u"SELECT (SELECT MAX(k) FROM u), a FROM t", "Query has sub query", nullptr},
      {u"SELECT a INTO t2 FROM t", "Query has INTO clause", nullptr},
      {u"SELECT METATABLE_NAME FROM \"#META\"", "Request is for a system table", nullptr},
      {u"SELECT t.a FROM t, u WHERE t.a = u.k", "Request is for multi-table query", nullptr},
      {u"SELECT * FROM (SELECT a FROM t) AS d", "Outermost table is an intermediate result", nullptr},
      {u"SELECT TOP 10 * FROM t", "Request is limited", nullptr},
      {u"SELECT DISTINCT a FROM t", "Request is for distinct values", nullptr},
      {u"SELECT UPPER(b) FROM t", "Column expression \"UPPER(b)\" is a function expression", nullptr},
      {u"SELECT m || 'x' FROM t", "Column expression", nullptr},
      {u"SELECT a + (SELECT MAX(k) FROM u WHERE u.k = t.a) FROM t", "Column expression", nullptr},
      {u"SELECT * FROM t ORDER BY x", nullptr, "Found matching index:ix"},
      {u"SELECT * FROM t ORDER BY x DESC", "Query is ordered in a way that does not match an existing index",
       "Column #0 is sorted in the wrong direction"},
      {u"SELECT * FROM t ORDER BY 3", "Query is ordered in a way that does not match an existing index",
       "Considering index: ix"},
      {u"SELECT * FROM t ORDER BY a", "Query is ordered in a way that does not match an existing index",
       "Column \"a\" not present in key"},
      {u"SELECT a AS c, a + 1 FROM t WHERE x > 15", nullptr, "Query has a WHERE clause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    const auto live = Run(c.Sql);
    ASSERT_EQ(live->Error, "");
    ASSERT_NE(live->Result.get(), nullptr);
    SCOPED_TRACE(live->Dump());
    const Strings normal = live->Lines("Live result requested");
    ASSERT_EQ(normal.size(), 1u);
    Strings refused;
    for (const std::string& line : live->Log())
      if (Trim(line).size() > kCannot.size() && Trim(line).find(kCannot) != std::string::npos)
        refused.push_back(Trim(line));
    if (c.Refusal == nullptr) {
      EXPECT_EQ(refused, Strings{});
      EXPECT_TRUE(live->Live);
      EXPECT_EQ(live->Lines("Result is live").size(), 1u);
    } else {
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].rfind(c.Refusal, 0), 0u) << refused[0];
      EXPECT_EQ(refused[0].substr(refused[0].size() - kCannot.size()), kCannot);
      EXPECT_FALSE(live->Live);
      if (std::find(refusals.begin(), refusals.end(), c.Refusal) == refusals.end()) {
        EXPECT_EQ(refused[0].rfind("Column expression", 0), 0u);
      }
      // The same rows as a run that never asked for a live result.
      const auto plain = Run(c.Sql, false);
      if (plain->Result != nullptr) {
        EXPECT_EQ(SortedRows(live->Result.get()), SortedRows(plain->Result.get()));
      }
    }
    if (c.Line != nullptr) {
      EXPECT_FALSE(live->Lines(c.Line).empty());
    }
  }
}

TEST_F(SqlLiveTest, TheMappingCarriesTheFilterAndTheColumns) {
  Sql_(u"CREATE TABLE t (a INTEGER, b VARCHAR(20), x INTEGER)");
  Sql_(u"INSERT INTO t VALUES (1, 'it''s', 30), (2, 'two', 10)");
  // SELECT * without WHERE needs no mapping.
  auto star = Run(u"SELECT * FROM t");
  EXPECT_TRUE(star->Live);
  EXPECT_EQ(gMapping.Calls, 0);
  // A renamed and a computed column, the filter with an embedded quote.
  auto mapped = Run(u"SELECT a AS c, a + 1, b FROM t WHERE b = 'it''s' OR x > 15");
  ASSERT_TRUE(mapped->Live) << mapped->Dump();
  ASSERT_EQ(gMapping.Calls, 1);
  EXPECT_EQ(gMapping.Filter, "b = 'it''s' OR x > 15");
  EXPECT_EQ(gMapping.Columns, (Strings{"c=a", "EXPR=a + 1", "b"}));
  // A WHERE that is always true installs no filter.
  auto always = Run(u"SELECT a FROM t WHERE 1 = 1");
  ASSERT_TRUE(always->Live);
  EXPECT_EQ(gMapping.Filter, "");
  // A filter is compiled without the statement's parameter values: a WHERE with a parameter is refused.
  const TzvVariant two(TzvString(u"two"));
  auto masked = Run(u"SELECT a FROM t WHERE b = ?", true, &two);
  ASSERT_EQ(masked->Error, "");
  EXPECT_FALSE(masked->Live) << gMapping.Filter;
  EXPECT_EQ(masked->Lines("Not able to build valid SQL filter" + kCannot).size(), 1u) << masked->Dump();
  EXPECT_EQ(SortedRows(masked->Result.get()), (Strings{"2"}));
  // Without an installer a mapped result is refused as one whose filter cannot be installed; SELECT * stays live.
  zvSqlSetLiveMappingInstaller(nullptr);
  auto refused = Run(u"SELECT a FROM t WHERE x > 15");
  EXPECT_FALSE(refused->Live);
  EXPECT_EQ(refused->Lines("Not able to build valid SQL filter" + kCannot).size(), 1u);
  EXPECT_EQ(SortedRows(refused->Result.get()), (Strings{"1"}));
  EXPECT_TRUE(Run(u"SELECT * FROM t")->Live);
}

TEST_F(SqlLiveTest, RangesOnTheIndicesOfTheTable) {
  Sql_(u"CREATE TABLE r (k INTEGER, j INTEGER, v INTEGER)");
  Sql_(u"CREATE INDEX byk ON r (k)");
  Sql_(u"CREATE INDEX bykj ON r (k, j)");
  Sql_(u"INSERT INTO r VALUES (5, 1, 1), (5, 2, 2), (6, 1, 3), (4, 9, 4)");
  // Both indices give a range of depth 0; the later one wins.
  auto run = Run(u"SELECT v FROM r WHERE k = 5");
  ASSERT_TRUE(run->Live) << run->Dump();
  EXPECT_EQ(run->Lines("Found range. Depth:1").size(), 2u) << run->Dump();
  EXPECT_EQ(run->Lines("Best so far").size(), 2u);
  EXPECT_EQ(run->Result->IndexName(), u"bykj");
  // The proxy itself reads only the range (the filter is the mapping's).
  EXPECT_EQ(SortedRows(run->Result.get(), 1), (Strings{"5", "5"}));
  // Several OR-terms: no range, no index.
  auto two = Run(u"SELECT v FROM r WHERE k = 5 OR j = 9");
  ASSERT_TRUE(two->Live);
  EXPECT_TRUE(two->Lines("Trying to build range").empty());
  EXPECT_EQ(SortedRows(two->Result.get()).size(), 4u);
  // With ORDER BY the won index is the one ranged.
  auto ordered = Run(u"SELECT * FROM r WHERE k = 5 AND j > 1 ORDER BY k");
  ASSERT_TRUE(ordered->Live);
  EXPECT_EQ(ordered->Lines("Trying to build range using index byk").size(), 1u);
  EXPECT_EQ(ordered->Lines("Found range. Depth:1").size(), 1u);
  EXPECT_EQ(ordered->Result->IndexName(), u"byk");
}

// BuildRange over one AND-term and hand-made segments of table r (a, b, c INTEGER, s VARCHAR).
TEST_F(SqlLiveTest, BuildRangeCases) {
  Sql_(u"CREATE TABLE r (a INTEGER, b INTEGER, c INTEGER, s VARCHAR(20))");
  struct Seg {
    const char16_t* Field;
    bool Ascending;
    bool IgnoreCase;
  };
  const Seg A{u"a", true, false}, B{u"b", true, false}, C{u"c", true, false}, S{u"s", true, false},
      ADesc{u"a", false, false}, SNoCase{u"s", true, true};
  struct Case {
    const char16_t* Where;
    std::vector<Seg> Segments;
    int32_t KeyFields; // -1: the segment count
    int32_t Depth;
    Strings Start, End;
    int32_t Partial;
    int32_t Low, High;
    const char* Line; // a verbose line the run must log
    int LineCount;
  } cases[] = {
      {u"a = 1 AND b = 2", {A, B, C}, -1, 1, {"1", "2"}, {"1", "2"}, 0, 2, 2, "equal range found", 2},
      {u"a = 1 AND b > 5", {A, B}, -1, 1, {"1", "5"}, {"1", ""}, 0, 2, 1, "> sub-range found", 1},
      {u"b > 5 AND b < 9", {B}, -1, 0, {"5"}, {"9"}, 0, 1, 1, "Range closed!", 1},
      {u"b > 5 AND b <= 9", {B}, -1, 0, {"5"}, {""}, 0, 1, 0, "none found", 1},
      {u"b <= 9", {B}, -1, 0, {""}, {"9"}, 0, 0, 1, "<= sub-range found", 1},
      {u"a = CAST(NULL AS INTEGER)", {A}, -1, -1, {"NULL"}, {""}, 0, 0, 0, "NULL value argument", 1},
      {u"s LIKE 'ab%'", {S}, -1, 0, {"ab"}, {"ab"}, 2, 0, 0, "partial key equal range found", 1},
      {u"a = 1 AND s LIKE 'x%'", {A, S}, -1, 1, {"1", "x"}, {"1", "x"}, 1, 1, 1, "partial key equal range found", 1},
      {u"a > 1", {ADesc}, -1, -1, {}, {}, 0, 0, 0, "key does not match conditions:", 1},
      {u"a = 1", {ADesc}, -1, 0, {"1"}, {"1"}, 0, 1, 1, "equal range found", 1},
      // UPPER(s) is no comparison of the field s.
      {u"UPPER(s) = 'AB'", {SNoCase}, -1, -1, {}, {}, 0, 0, 0, "Found relation", 0},
      {u"s LIKE 'ab%' IGNORE CASE", {S}, -1, -1, {}, {}, 0, 0, 0, "case mismatch", 2},
      {u"s LIKE 'ab%' IGNORE CASE", {SNoCase}, -1, 0, {"AB"}, {"AB"}, 2, 0, 0, "partial key equal range found", 1},
      {u"s = 'AB'", {SNoCase}, -1, 0, {"AB"}, {"AB"}, 0, 1, 1, "equal range found", 1},
      // A case-insensitive key does not order as the case-exact comparison does.
      {u"s > 'M'", {SNoCase}, -1, -1, {}, {}, 0, 0, 0, "key does not match conditions:", 1},
      {u"a = 1 AND b = 2", {A, B}, 1, 0, {"1"}, {"1"}, 0, 1, 1, "Not enough columns in index key", 1},
      // Both phases look at the factor.
      {u"c = 1", {A}, -1, -1, {}, {}, 0, 0, 0, "not the right column name (\"c\" vs \"a\")", 2},
      {u"a <> 1", {A}, -1, -1, {}, {}, 0, 0, 0, "unsupported operator", 1},
      // The closing comparison must bound the segment as the opening one does.
      {u"s > 'M' AND UPPER(s) < 'Q'", {S}, -1, 0, {"M"}, {""}, 0, 1, 0, "none found", 1},
      {u"s > 'M' AND s LIKE 'Q%' IGNORE CASE AND s < 'R'", {S}, -1, 0, {"M"}, {"R"}, 0, 1, 1, "Range closed!", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Where));
    auto run = std::make_unique<TRun>();
    run->Script = zvSqlCompileScript(TzvString(u"#L + #V +; SELECT * FROM r WHERE ") + c.Where);
    run->Script.Root->BindDatabase(Proxy, nullptr);
    TzvSqlSELECT* select = nullptr;
    run->Script.Root->Traverse(
        [&](TzvSqlNode* aNode, void*) {
          if (select == nullptr) select = dynamic_cast<TzvSqlSELECT*>(aNode);
        },
        nullptr, true);
    ASSERT_NE(select, nullptr);
    TzvSqlContext context(Proxy, 0, nullptr);
    select->Bind(false, &context);
    TzvSqlTableProxy* table = select->TablesReferencedByOrder->GetItem(0)->Table();
    TzvSqlIndexSegmentInfoArray segments;
    for (const Seg& s : c.Segments) {
      TzvSqlIndexSegmentInfo info;
      info.FieldNo = table->FieldByName(s.Field)->Index();
      info.Ascending = s.Ascending;
      info.IgnoreCase = s.IgnoreCase;
      info.IsTextKey = std::u16string_view(s.Field) == u"s";
      segments.push_back(info);
    }
    std::vector<TzvSqlCondFactor*> used;
    std::vector<TzvVariant> start, end;
    int32_t partial = -7;
    const int32_t depth =
        BuildRange(&context, table, 0, c.KeyFields < 0 ? static_cast<int32_t>(segments.size()) : c.KeyFields,
                   segments, select->CondExpWhere()->CondTerm(0), used, start, end, select, partial);
    EXPECT_EQ(depth, c.Depth) << run->Dump();
    Strings starts, ends;
    for (const TzvVariant& v : start) starts.push_back(Text(v));
    for (const TzvVariant& v : end) ends.push_back(Text(v));
    EXPECT_EQ(starts, c.Start);
    EXPECT_EQ(ends, c.End);
    EXPECT_EQ(partial, c.Partial);
    if (depth >= 0) {
      int32_t low = -1, high = -1;
      zvSqlLiveRangeCounts(depth, partial, start, end, low, high);
      EXPECT_EQ(low, c.Low);
      EXPECT_EQ(high, c.High);
    }
    EXPECT_EQ(static_cast<int>(run->Lines(c.Line).size()), c.LineCount);
  }
}

// Ranges never lose rows: for seeded WHERE terms over mixed text, NULLs and several kinds of index (case-insensitive
// ones among them), the materialised query over the indexed table delivers exactly the rows of the same query over an
// unindexed copy, every one of them lies in the live proxy's range, and the client reading the live cursor (the range
// and WHERE as the table cursor's SQL filter, the columns mapped) gets exactly those rows.
TEST_F(SqlLiveTest, RangedLiveRowsHoldEveryMaterialisedRow) {
  zvSqlSetLiveMappingInstaller(&zvSqlInstallLiveMapping);
  Sql_(u"CREATE TABLE d (id INTEGER, k INTEGER, s VARCHAR(12), w VARCHAR(12))");
  Sql_(u"CREATE INDEX byk ON d (k DESC)");
  Sql_(u"CREATE INDEX bys ON d (s)");
  Sql_(u"CREATE INDEX byks ON d (k, s)");
  Sql_(u"CREATE INDEX byw ON d (w IGNORE CASE)");
  Sql_(u"CREATE INDEX bykw ON d (k, w IGNORE CASE)");
  const std::vector<std::u16string> texts = {u"a", u"A", u"ab", u"Ab", u"b", u"B", u"m", u"M", u"p", u"Q", u"z",
                                             u"é", u"É", u"e", u"f", u"#", u"!x", u"a b", u"", u"~", u"Zz", u"aB"};
  std::mt19937 random(20261214);
  auto pick = [&](size_t aCount) { return static_cast<size_t>(random() % aCount); };
  auto quote = [](const std::u16string& aText) { return u"'" + aText + u"'"; };
  TzvString insert = u"INSERT INTO d VALUES ";
  for (int id = 0; id < 120; ++id) {
    const bool nullK = pick(8) == 0, nullS = pick(8) == 0;
    insert += (id == 0 ? u"" : u", ") + TzvString(u"(") + zvIntToDecStr(id) + u", " +
              (nullK ? TzvString(u"NULL") : zvIntToDecStr(static_cast<int>(pick(7)) - 1)) + u", " +
              (nullS ? TzvString(u"NULL") : quote(texts[pick(texts.size())])) + u", " +
              quote(texts[pick(texts.size())]) + u")";
  }
  Sql_(insert);
  // The same rows without indices: what the live client reads is compared with this table's rows (a materialised run
  // over d narrows by its indices too).
  Sql_(u"CREATE TABLE plain (id INTEGER, k INTEGER, s VARCHAR(12), w VARCHAR(12))");
  Sql_(u"INSERT INTO plain SELECT * FROM d");
  const std::vector<std::u16string> ops = {u"=", u"<", u"<=", u">", u">="};
  auto term = [&]() -> TzvString {
    switch (pick(6)) {
    case 0:
      return u"k " + ops[pick(ops.size())] + u" " + zvIntToDecStr(static_cast<int>(pick(7)) - 1);
    case 1:
      return u"s " + ops[pick(ops.size())] + u" " + quote(texts[pick(texts.size())]);
    case 2:
      return u"w " + ops[pick(ops.size())] + u" " + quote(texts[pick(texts.size())]);
    case 3:
      return (pick(2) == 0 ? u"UPPER(" : u"LOWER(") + TzvString(pick(2) == 0 ? u"s" : u"w") + u") " +
             ops[pick(ops.size())] + u" " + quote(texts[pick(texts.size())]);
    case 4:
      return TzvString(pick(2) == 0 ? u"s" : u"w") + u" LIKE " + quote(texts[pick(texts.size())] + u"%") +
             (pick(2) == 0 ? u" IGNORE CASE" : u"");
    default:
      return pick(2) == 0 ? TzvString(u"k = CAST(NULL AS INTEGER)") : TzvString(u"s = CAST(NULL AS VARCHAR(5))");
    }
  };
  Sql_(u"INSERT INTO d VALUES (900, 1, 'ab', 'Zz')");
  Sql_(u"INSERT INTO plain VALUES (900, 1, 'ab', 'Zz')");
  // An inequality on the case-insensitive w once took byw's key range, which orders 'Zz' after 'p'.
  const std::vector<TzvString> fixed = {u"w < 'p' AND s > 'a'", u"k = 1 AND w < 'p'", u"w >= 'N' AND w < 'b'"};
  for (int n = 0; n < 500; ++n) {
    TzvString where = n < static_cast<int>(fixed.size()) ? fixed[static_cast<size_t>(n)] : term();
    const size_t more = n < static_cast<int>(fixed.size()) ? 0 : pick(3);
    for (size_t i = 0; i < more; ++i) where += u" AND " + term();
    const TzvString sql = u"SELECT id, k * 2 AS k2 FROM d WHERE " + where;
    SCOPED_TRACE(zvStringToUtf8(sql));
    const auto live = Run(sql);
    ASSERT_EQ(live->Error, "");
    ASSERT_TRUE(live->Live);
    const auto plain = Run(sql, false);
    ASSERT_EQ(plain->Error, "");
    const auto unindexed = Run(u"SELECT id, k * 2 AS k2 FROM plain WHERE " + where, false);
    ASSERT_EQ(unindexed->Error, "");
    ASSERT_EQ(SortedRows(plain->Result.get()), SortedRows(unindexed->Result.get())) << plain->Dump();
    Strings expected;
    for (const std::string& row : SortedRows(plain->Result.get())) expected.push_back(row.substr(0, row.find('|')));
    std::sort(expected.begin(), expected.end());
    // The live proxy is the whole table row (id first), narrowed to the range.
    const Strings ranged = SortedRows(live->Result.get(), 1);
    for (const std::string& id : expected)
      ASSERT_TRUE(std::binary_search(ranged.begin(), ranged.end(), id))
          << "row " << FirstRow(*Run(u"SELECT id, k, s, w FROM d WHERE id = " + zvUtf8ToString(id), false))
          << " lost on " << zvStringToUtf8(live->Result->IndexName()) << live->Dump();
    Strings client;
    for (const auto& row : zvSqlCursorRows(live->Result->ResultCursor()))
      client.push_back(Text(row[0]) + "|" + Text(row[1]));
    std::sort(client.begin(), client.end());
    ASSERT_EQ(client, SortedRows(unindexed->Result.get())) << live->Dump();
  }
}
