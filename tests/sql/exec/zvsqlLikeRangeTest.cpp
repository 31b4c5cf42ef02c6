// A LIKE with a fixed prefix on an indexed text column reads the key range of the prefix, not the table: the rows
// equal those of the same condition evaluated on every row (the column without an index), and the statement log's
// "Rows read" shows how many rows the range held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "zvsqlEngineFixture.h"
#include "zvsdCursor.h"
#include "zvsqlBlock.h"
#include "zvsqlClientRun.h"
#include "zvsqlEngine.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlPreparedRows.h"
#include "zvsqlStatement.h"

namespace {

using LikeRows = std::vector<std::string>;

class SqlLikeRangeTest : public SqlEngineFixture {
public:
  void Exec(const TzvString& aSql) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(Db, aSql);
    ASSERT_EQ(outcome.Code, 0) << zvStringToUtf8(aSql) << ": " << outcome.Error;
  }

  // The rows of aSql (values joined by "|", sorted) and the rows its statement log says were read.
  struct TRun {
    LikeRows Rows;
    int64_t RowsRead = -1;
    std::string Log;
  };
  TRun Query(const TzvString& aSql, bool aVerbose = false) {
    TRun run;
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(Db->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    EXPECT_EQ(statement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0) << zvStringToUtf8(aSql);
    auto* sql = dynamic_cast<TzvSqlStatement*>(statement);
    if (sql != nullptr && sql->RootNode() != nullptr) {
      sql->RootNode()->SetLogging(true);
      sql->RootNode()->SetVerboseLogging(aVerbose);
    }
    stream.SetSize(0);
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0) << zvStringToUtf8(aSql);
    if (cursor != nullptr) {
      run.Rows = zvSqlRowTexts(cursor);
      std::sort(run.Rows.begin(), run.Rows.end());
      cursor->Close();
    }
    run.Log.assign(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    const size_t at = run.Log.find("Rows read:");
    if (at != std::string::npos) run.RowsRead = std::stoll(run.Log.substr(at + 10));
    statement->Close();
    return run;
  }

};

} // namespace

// Names of two letters from {a, b, A, B} and a number, the same rows in three tables: without an index, with a
// case-sensitive index and with an index that ignores case.
TEST_F(SqlLikeRangeTest, APrefixReadsTheRowsOfItsKeyRange) {
  const char letters[] = {'a', 'b', 'A', 'B'};
  std::vector<std::string> names;
  for (int i = 0; i < 320; ++i)
    names.push_back(std::string(1, letters[i % 4]) + letters[(i / 4) % 4] + std::to_string(i));
  TzvString values;
  for (size_t i = 0; i < names.size(); ++i)
    values += (i > 0 ? u", (" : u"(") + zvUtf8ToString(std::to_string(i) + ", '" + names[i] + "'") + u")";
  for (const char16_t* table : {u"plain", u"exact", u"blind"}) {
    Exec(TzvString(u"CREATE TABLE ") + table + u" (id INTEGER, name VARCHAR(20))");
    Exec(TzvString(u"INSERT INTO ") + table + u" VALUES " + values);
  }
  Exec(u"CREATE INDEX exact_name ON exact (name)");
  Exec(u"CREATE INDEX blind_name ON blind (name IGNORE CASE)");
  const auto count = [&](const char* aPrefix, bool aIgnoreCase) {
    int64_t n = 0;
    for (const std::string& name : names) {
      std::string head = name.substr(0, std::strlen(aPrefix));
      if (aIgnoreCase)
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head == aPrefix) ++n;
    }
    return n;
  };
  const int64_t all = static_cast<int64_t>(names.size());
  const struct {
    const char16_t* Condition;
    int64_t Rows;
    int64_t ReadExact; // rows read through the case-sensitive index
    int64_t ReadBlind; // rows read through the index that ignores case
  } cases[] = {
      {u"name LIKE 'ab%'", count("ab", false), count("ab", false), count("ab", true)},
      {u"name LIKE 'ab1%'", count("ab1", false), count("ab1", false), count("ab1", true)},
      {u"name LIKE 'a_1%'", -1, count("a", false), count("a", true)}, // the prefix ends before the '_'
      {u"name LIKE 'Ba%'", count("Ba", false), count("Ba", false), count("ba", true)},
      {u"name LIKE 'ab0'", 0, 0, 0},
      {u"name LIKE 'ab4'", 1, 1, 1},
      {u"name LIKE '%b1'", -1, all, all},
      {u"name LIKE 'ab%' IGNORE CASE", count("ab", true), all, count("ab", true)},
      {u"UPPER(name) LIKE 'AB%'", count("ab", true), all, count("ab", true)},
      {u"name NOT LIKE 'ab%'", all - count("ab", false), all, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Condition));
    const TRun plain = Query(u"SELECT id FROM plain WHERE " + TzvString(c.Condition));
    EXPECT_EQ(plain.RowsRead, all);
    if (c.Rows >= 0) {
      EXPECT_EQ(static_cast<int64_t>(plain.Rows.size()), c.Rows);
    }
    const TRun exact = Query(u"SELECT id FROM exact WHERE " + TzvString(c.Condition));
    const TRun blind = Query(u"SELECT id FROM blind WHERE " + TzvString(c.Condition));
    EXPECT_EQ(exact.Rows, plain.Rows);
    EXPECT_EQ(blind.Rows, plain.Rows);
    if (c.ReadExact >= 0) {
      EXPECT_EQ(exact.RowsRead, c.ReadExact);
    }
    if (c.ReadBlind >= 0) {
      EXPECT_EQ(blind.RowsRead, c.ReadBlind);
    }
  }
}

// A pattern that only an execution knows (a parameter) is tested on every row; the rows stay right for each value.
TEST_F(SqlLikeRangeTest, AParameterPatternIsTestedOnEveryRow) {
  Exec(u"CREATE TABLE t (id INTEGER, name VARCHAR(20))");
  Exec(u"INSERT INTO t VALUES (1, 'abc'), (2, 'abd'), (3, 'b'), (4, 'ABC'), (5, NULL)");
  Exec(u"CREATE INDEX t_name ON t (name)");
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream stream;
  ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, u"SELECT id FROM t WHERE name LIKE ?", &stream), 0);
  for (const auto& [pattern, rows] : std::vector<std::pair<std::string, LikeRows>>{
           {"ab%", {"1", "2"}}, {"b%", {"3"}}, {"%C", {"4"}}, {"abc", {"1"}}, {"x%", {}}}) {
    SCOPED_TRACE(pattern);
    TzvSqlParamDesc p;
    p.piParamType = TzvParamType::zvptInput;
    p.piDataType = TzvFieldType::zvtNullString;
    p.piData.assign(pattern.begin(), pattern.end());
    p.piData.push_back(0);
    ASSERT_EQ(statement->SetParams({p}, nullptr), 0);
    stream.SetSize(0);
    TzvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
    ASSERT_NE(cursor, nullptr);
    LikeRows got;
    for (const std::vector<TzvVariant>& row : zvSqlCursorRows(cursor)) got.push_back(zvStringToUtf8(row[0].ToString()));
    std::sort(got.begin(), got.end());
    cursor->Close();
    EXPECT_EQ(got, rows);
  }
  statement->Close();
}
