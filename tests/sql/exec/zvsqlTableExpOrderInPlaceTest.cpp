// ORDER BY on a temporary result puts the result's records in order in place through the merge sort. With the
// sort's buffer lowered to its 1 MB floor, results of wide rows spill into runs (more than five, so runs are merged
// into a further run before the last merge) and must come out exactly as the sort through an index on the result
// orders them: ties, NULLs in both placements, DESC, several keys, text under a locale, one-number keys. The
// result stays a table the client navigates: counted, read backwards and again forwards. Two sessions sort at
// once under a small statement memory cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "zvsqlEngineFixture.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdIndicesDescriptor.h"
#include "zvseSortEngineMerge.h"
#include "zvsqlClientRun.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlPreparedRows.h"
#include "zvsqlTableExpSelect.h"
#include "zvsrRequestDeadline.h"

namespace {

using Rows = std::vector<std::string>;

// Rows of s: enough that a result of its wide rows fills more than five 1 MB buffers.
constexpr int32_t cRows = 7000;

// One statement's result cursor, closed with the statement.
class TzvOrderQuery {
public:
  TzvOrderQuery(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
    EXPECT_EQ(aDatabase->StatementAlloc(fStatement, 10000), 0);
    TzvMemoryStream stream;
    EXPECT_EQ(fStatement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0) << zvStringToUtf8(aSql);
    EXPECT_EQ(fStatement->Exec(Cursor, TzvOpenMode::omReadOnly, &stream), 0) << zvStringToUtf8(aSql);
  }
  ~TzvOrderQuery() {
    if (Cursor != nullptr) Cursor->Close();
    fStatement->Close();
  }
  TzvOrderQuery(const TzvOrderQuery&) = delete;
  TzvOrderQuery& operator=(const TzvOrderQuery&) = delete;

  TzvAbstractCursor* Cursor = nullptr;

private:
  TzvAbstractStatement* fStatement = nullptr;
};

Rows zvOrderRows(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
  TzvOrderQuery query(aDatabase, aSql);
  return zvSqlRowTexts(query.Cursor);
}

// Column aColumn of each row ("|"-separated texts).
Rows zvOrderColumn(const Rows& aRows, size_t aColumn) {
  Rows column;
  for (const std::string& row : aRows) {
    size_t from = 0;
    for (size_t i = 0; i < aColumn; ++i) from = row.find('|', from) + 1;
    column.push_back(row.substr(from, row.find('|', from) - from));
  }
  return column;
}

class SqlOrderInPlaceTest : public SqlEngineFixture {
public:
  void SetUp() override {
    SqlEngineFixture::SetUp();
    gzvSortInPlaceBufferBytes = 1;
    FillS();
  }
  void TearDown() override {
    gzvSortInPlaceBufferBytes = size_t(4) << 20;
    gzvSqlSortResultsInPlace = true;
    SqlEngineFixture::TearDown();
  }
  // s (id, g, v, name, pad): g = id % 7 (ties), v from -40 to 40 with every 13th NULL, names in mixed case and
  // beyond ASCII with every 11th NULL; pad is a wide column that makes each result row take over 1 KB.
  void FillS() {
    Exec(Db, u"CREATE TABLE s (id INTEGER, g INTEGER, v INTEGER, name VARCHAR(20) LOCALE 1033, pad VARCHAR(1000))");
    const char* names[] = {"apple", "Apple", "\xC3\x84pfel", "banana", "Banana", "cherry", "\xC4\x87" "evapi",
                           "zebra", "Zebra", "apples"};
    for (int32_t first = 0; first < cRows; first += 500) {
      std::string sql = "INSERT INTO s VALUES ";
      for (int32_t id = first; id < first + 500; ++id) {
        const std::string v = id % 13 == 0 ? "NULL" : std::to_string((id * 7919) % 81 - 40);
        const std::string name = id % 11 == 0 ? "NULL" : "'" + std::string(names[(id * 31) % 10]) + "'";
        sql += (id > first ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 7) + ", " + v + ", " +
               name + ", 'p" + std::to_string(id) + "')";
      }
      Exec(Db, zvUtf8ToString(sql));
    }
  }
  // aSql's rows sorted in place and through an index on the result.
  std::pair<Rows, Rows> BothWays(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
    gzvSqlSortResultsInPlace = true;
    Rows inPlace = zvOrderRows(aDatabase, aSql);
    gzvSqlSortResultsInPlace = false;
    Rows indexed = zvOrderRows(aDatabase, aSql);
    gzvSqlSortResultsInPlace = true;
    return {std::move(inPlace), std::move(indexed)};
  }
};

} // namespace

// Keys that decide every row's place (id last): both ways give the same sequence. Keys with ties: the same sequence
// of key values and the same rows. The result rows are wide enough to spill. (About 10 s under the sanitizers.)
TEST_F(SqlOrderInPlaceTest, SpilledResultsComeOutAsTheIndexOrdersThem) {
  for (const bool inPlace : {true, false}) {
    gzvSqlSortResultsInPlace = inPlace;
    TzvOrderQuery probe(Db, u"SELECT id, pad FROM s ORDER BY id DESC");
    ASSERT_NE(probe.Cursor, nullptr);
    EXPECT_GT(int64_t(probe.Cursor->RecordLength()) * cRows, int64_t(6) << 20) << "the results do not spill";
    // Sorted in place, the result has no index; through the index, it has that one.
    const TzvMainIndicesDescriptor* indices = probe.Cursor->Dictionary()->IndicesDescriptor();
    EXPECT_EQ(indices != nullptr ? indices->IndexCount() : 0, inPlace ? 0 : 1);
  }
  gzvSqlSortResultsInPlace = true;
  const TzvString decided[] = {
      u"SELECT id, g, v, name, pad FROM s ORDER BY v, id",
      u"SELECT id, g, v, name, pad FROM s ORDER BY v DESC NULLS LAST, id",
      u"SELECT id, g, v, name, pad FROM s ORDER BY g DESC, v, id DESC",
      u"SELECT id, name, pad FROM s ORDER BY name LOCALE 1033, id",
      u"SELECT id, name, pad FROM s ORDER BY name DESC, id",
      u"SELECT id, name, pad FROM s ORDER BY name IGNORE CASE, id DESC",
      u"SELECT id, pad FROM s ORDER BY id DESC",
  };
  for (const TzvString& sql : decided) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    const auto [inPlace, indexed] = BothWays(Db, sql);
    ASSERT_EQ(inPlace.size(), size_t(cRows));
    EXPECT_TRUE(inPlace == indexed);
  }
  // One key with ties (one-number keys sort by their values): the key column's sequence and the rows agree.
  const std::pair<TzvString, size_t> tied[] = {
      {u"SELECT id, g, v, pad FROM s ORDER BY v", 2},
      {u"SELECT id, g, v, pad FROM s ORDER BY v DESC", 2},
      {u"SELECT id, g, v, pad FROM s ORDER BY v NULLS LAST", 2},
      {u"SELECT id, g, pad FROM s ORDER BY g", 1},
      {u"SELECT id, name, pad FROM s ORDER BY name", 1},
  };
  for (const auto& [sql, column] : tied) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    auto [inPlace, indexed] = BothWays(Db, sql);
    ASSERT_EQ(inPlace.size(), size_t(cRows));
    EXPECT_TRUE(zvOrderColumn(inPlace, column) == zvOrderColumn(indexed, column));
    std::sort(inPlace.begin(), inPlace.end());
    std::sort(indexed.begin(), indexed.end());
    EXPECT_TRUE(inPlace == indexed);
  }
  // NULLs on top in either direction unless the item says otherwise; NULLS ONLY keeps only the NULL rows.
  const Rows up = zvOrderColumn(zvOrderRows(Db, u"SELECT id, v, pad FROM s ORDER BY v"), 1);
  const Rows down = zvOrderColumn(zvOrderRows(Db, u"SELECT id, v, pad FROM s ORDER BY v DESC"), 1);
  const size_t nulls = size_t(std::count(up.begin(), up.end(), "NULL"));
  EXPECT_EQ(nulls, size_t((cRows + 12) / 13));
  EXPECT_TRUE(std::all_of(up.begin(), up.begin() + ptrdiff_t(nulls), [](const std::string& v) { return v == "NULL"; }));
  EXPECT_TRUE(std::all_of(down.begin(), down.begin() + ptrdiff_t(nulls), [](const std::string& v) { return v == "NULL"; }));
  EXPECT_EQ(up[nulls], "-40");
  EXPECT_EQ(down[nulls], "40");
  EXPECT_EQ(zvOrderRows(Db, u"SELECT id FROM s ORDER BY v NULLS ONLY").size(), nulls);
}

// The sorted result is a table: its count is the rows', it reads backwards from its end in the reverse order and
// forwards again from its start, and TOP with a start row slices the sorted rows.
TEST_F(SqlOrderInPlaceTest, TheSortedResultIsCountedAndReadBothWays) {
  TzvOrderQuery query(Db, u"SELECT id, v, pad FROM s ORDER BY v DESC, id");
  ASSERT_NE(query.Cursor, nullptr);
  const Rows forwards = zvSqlRowTexts(query.Cursor);
  ASSERT_EQ(forwards.size(), size_t(cRows));
  uint32_t count = 0;
  ASSERT_EQ(query.Cursor->GetRecordCount(count, false), 0);
  EXPECT_EQ(count, uint32_t(cRows));
  std::vector<uint8_t> record(size_t(query.Cursor->RecordLength()) + 16);
  ASSERT_EQ(query.Cursor->SetToEnd(), 0);
  Rows backwards;
  while (query.Cursor->RecordGetPrior(TzvLockType::zvltNoLock, record.data()) == 0)
    backwards.push_back(zvStringToUtf8(query.Cursor->GetFieldAsVariant(record.data(), 0).ToString()));
  Rows ids = zvOrderColumn(forwards, 0);
  std::reverse(ids.begin(), ids.end());
  EXPECT_TRUE(backwards == ids);
  EXPECT_TRUE(zvSqlRowTexts(query.Cursor) == forwards);
  const Rows slice = zvOrderRows(Db, u"SELECT TOP 5, 3001 id, v, pad FROM s ORDER BY v DESC, id");
  EXPECT_TRUE(slice == Rows(forwards.begin() + 3000, forwards.begin() + 3005));
}

// Two sessions sort spilling results at the same time, each several times, under a statement memory cap of 2 MB:
// every result is the one the index gives.
TEST_F(SqlOrderInPlaceTest, TwoSessionsSortAtOnceUnderASmallMemoryCap) {
  const TzvString queries[] = {u"SELECT id, v, name, pad FROM s ORDER BY v DESC, id",
                               u"SELECT id, v, name, pad FROM s ORDER BY name LOCALE 1033, v, id"};
  gzvSqlSortResultsInPlace = false;
  const Rows expected[] = {zvOrderRows(Db, queries[0]), zvOrderRows(Db, queries[1])};
  gzvSqlSortResultsInPlace = true;
  Sql->SetStatementMemoryLimit(2);
  struct TRun {
    TzvServerDatabase* Database = nullptr;
    std::vector<Rows> Results;
    std::string Error;
  };
  TRun runs[2];
  for (TRun& run : runs) run.Database = OpenDb(NewSession());
  std::vector<std::thread> threads;
  for (int32_t s = 0; s < 2; ++s)
    threads.emplace_back([&, s] {
      zvSetTimeout(0, true);
      try {
        for (int32_t i = 0; i < 3; ++i) runs[s].Results.push_back(zvOrderRows(runs[s].Database, queries[(s + i) % 2]));
      } catch (const Exception& e) {
        runs[s].Error = zvStringToUtf8(e.Message());
      }
    });
  for (std::thread& t : threads) t.join();
  Sql->SetStatementMemoryLimit(cSqlStatementMemoryLimitDefault);
  for (int32_t s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(runs[s].Error, "");
    ASSERT_EQ(runs[s].Results.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) EXPECT_TRUE(runs[s].Results[size_t(i)] == expected[(s + i) % 2]) << i;
  }
}
