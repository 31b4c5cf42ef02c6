// A prepared SELECT executed many times keeps its result table between executions and refills it: each execution
// still sees what other sessions committed, a cursor the client holds from an earlier execution keeps its own rows,
// a failed execution leaves nothing behind for the next one, and the kept table does not grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvTestOtherThread.h"
#include "zvllBlockedThread.h"
#include "zvplEvent.h"
#include "zvsdBatchStream.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdNativeVariantConverter.h"
#include "zvsdServerEngine.h"
#include "zvsdSession.h"
#include "zvsqlEngine.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlPreparedRows.h"
#include "zvsqlStatement.h"
#include "zvsrBufferManager.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"

namespace {

using Rows = std::vector<std::string>;

// One prepared statement of a database: parameters set and executed, rows read as "v|v".
class TzvKeptClient {
public:
  TzvKeptClient(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
    EXPECT_EQ(aDatabase->StatementAlloc(fStatement, 10000), 0);
    TzvMemoryStream stream;
    EXPECT_EQ(fStatement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0);
  }
  ~TzvKeptClient() {
    if (fStatement != nullptr) fStatement->Close();
  }
  // The statement went with its session: nothing left to close.
  void Abandon() { fStatement = nullptr; }
  TzvKeptClient(const TzvKeptClient&) = delete;
  TzvKeptClient& operator=(const TzvKeptClient&) = delete;

  // Executes with aParams (32-bit integers); the cursor handed out, nil on an error (its code in Code).
  TzvAbstractCursor* Exec(std::initializer_list<int32_t> aParams = {}) {
    if (aParams.size() > 0) {
      EXPECT_EQ(fStatement->SetParams(zvSqlInt32Params(aParams), nullptr), 0);
    }
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    Code = fStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    Reply.assign(bytes, bytes + stream.Size());
    return cursor;
  }
  // Prepares another text on the same statement object.
  void Prepare(const TzvString& aSql) {
    TzvMemoryStream stream;
    EXPECT_EQ(fStatement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0);
  }
  // Executes and reads the rows; the cursor is closed.
  Rows Query(std::initializer_list<int32_t> aParams = {}) {
    TzvAbstractCursor* cursor = Exec(aParams);
    EXPECT_EQ(Code, 0);
    Rows rows = Read(cursor);
    if (cursor != nullptr) cursor->Close();
    return rows;
  }
  static Rows Read(TzvAbstractCursor* aCursor) { return zvSqlRowTexts(aCursor); }

  TzvResult Code = 0;
  std::vector<uint8_t> Reply; // the last execute reply

private:
  TzvAbstractStatement* fStatement = nullptr;
};

// The table a result cursor reads.
TzvServerBaseTable* TableOf(TzvAbstractCursor* aCursor) {
  auto* cursor = dynamic_cast<TzvServerTableCursor*>(aCursor);
  return cursor != nullptr ? cursor->Table() : nullptr;
}

class SqlKeptResultTest : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    zvSetTimeout(0, true);
    Run(Db, u"CREATE TABLE cust (id INTEGER PRIMARY KEY, name VARCHAR(20), score INTEGER)");
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    Sql->Free();
  }
  // Runs one statement without parameters; its rows.
  static Rows Run(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
    TzvKeptClient client(aDatabase, aSql);
    return client.Query();
  }
  static TzvString Insert(int32_t aId, const std::string& aName, int32_t aScore) {
    return zvUtf8ToString("INSERT INTO cust VALUES (" + std::to_string(aId) + ", '" + aName + "', " +
                          std::to_string(aScore) + ")");
  }
  // Customers 1 to aCount, named "c<id>" with the score id * 10.
  void InsertNamed(int32_t aCount) {
    for (int32_t id = 1; id <= aCount; ++id) Run(Db, Insert(id, "c" + std::to_string(id), id * 10));
  }

  // The table wide of aRows rows: (id, tag, body) = (id, id % 50 as text, "b<id>"), but the tag is "x" in the rows
  // WideBad names, so that a run casting it to a number fails on them.
  static bool WideBad(int32_t aId) { return aId % 97 == 0; }
  void MakeWide(int32_t aRows) {
    Run(Db, u"CREATE TABLE wide (id INTEGER PRIMARY KEY, tag VARCHAR(8), body VARCHAR(400))");
    std::string values;
    for (int32_t id = 1; id <= aRows; ++id)
      values += (id > 1 ? ", (" : "(") + std::to_string(id) + ", '" + (WideBad(id) ? "x" : std::to_string(id % 50)) +
                "', 'b" + std::to_string(id) + "')";
    Run(Db, zvUtf8ToString("INSERT INTO wide VALUES " + values));
  }

  TzvSqlEngine* Sql = nullptr;
};

// A point select's one row is whole when its name is "n" followed by its score.
bool WholePointRow(const Rows& aRows) {
  if (aRows.size() != 1) return false;
  const size_t bar = aRows[0].find('|');
  return bar != std::string::npos && aRows[0].substr(0, bar) == "n" + aRows[0].substr(bar + 1);
}

// A cursor kept open over the next execution: each step checks that the one held still reads its rows (compared as
// sets) and closes it, then holds the new cursor when asked, else closes it.
struct TzvHeldCursor {
  TzvAbstractCursor* Cursor = nullptr;
  Rows Expected; // sorted
  void Step(TzvAbstractCursor* aNew, const Rows& aSortedRows, bool aHold) {
    if (Cursor != nullptr) {
      Rows again = TzvKeptClient::Read(Cursor);
      std::sort(again.begin(), again.end());
      EXPECT_EQ(again, Expected) << "a held cursor lost its rows";
      Cursor->Close();
      Cursor = nullptr;
    }
    if (aHold) {
      Cursor = aNew;
      Expected = aSortedRows;
    } else {
      aNew->Close();
    }
  }
  TzvHeldCursor() = default;
  TzvHeldCursor(const TzvHeldCursor&) = delete;
  TzvHeldCursor& operator=(const TzvHeldCursor&) = delete;
  ~TzvHeldCursor() {
    if (Cursor != nullptr) Cursor->Close();
  }
};

// Executes a range select (parameters aFrom, aTo). A run that must fail answers an error and no cursor (nil is
// returned); otherwise the cursor comes back with its record count and rows (compared as sets) checked.
TzvAbstractCursor* zvExecRange(TzvKeptClient& aSelect, int32_t aFrom, int32_t aTo, bool aFails, Rows aExpected) {
  TzvAbstractCursor* cursor = aSelect.Exec({aFrom, aTo});
  if (aFails) {
    EXPECT_NE(aSelect.Code, 0);
    EXPECT_EQ(cursor, nullptr);
    return nullptr;
  }
  EXPECT_EQ(aSelect.Code, 0);
  if (cursor == nullptr) {
    ADD_FAILURE() << "no cursor";
    return nullptr;
  }
  uint32_t count = 0;
  EXPECT_EQ(cursor->GetRecordCount(count, false), 0);
  EXPECT_EQ(count, uint32_t(aExpected.size()));
  Rows rows = TzvKeptClient::Read(cursor);
  std::sort(rows.begin(), rows.end());
  std::sort(aExpected.begin(), aExpected.end());
  EXPECT_EQ(rows, aExpected);
  return cursor;
}

// A kept table's blocks over a run of executions: the most any table took over executions 5 to aLastSeen (every
// row count seen), the bound after them, whichever table serves (a held cursor makes the statement refill a new one);
// and the sixth execution refills the fifth's table.
void zvCheckKeptBlocks(TzvAbstractCursor* aCursor, int32_t aExecution, int32_t aLastSeen, uint32_t& aBlocks,
                       TzvServerBaseTable*& aFifth) {
  TzvServerTableStats stats;
  ASSERT_EQ(dynamic_cast<TzvServerTableCursor*>(aCursor)->sbcGetStats(stats), 0);
  if (aExecution >= 5 && aExecution <= aLastSeen) aBlocks = std::max(aBlocks, stats.stsUsedBlocks);
  if (aExecution > aLastSeen) {
    ASSERT_LE(stats.stsUsedBlocks, aBlocks);
  }
  if (aExecution == 5) aFifth = TableOf(aCursor);
  if (aExecution == 6) {
    EXPECT_EQ(TableOf(aCursor), aFifth) << "the statement refills its kept table";
  }
}

// The values of a kept result's BLOB and text BLOB columns as a client reads them: a NULL or empty one as NULL, any
// other as its kind, length and a digest (a failure prints short lines).
std::string zvBlobValueText(const TzvVariant& aValue) {
  if (aValue.IsNull()) return "NULL";
  if (zvVarIsByteArrayKind(aValue.VarType())) {
    const TzvBytes& bytes = aValue.AsBytes();
    return "b" + std::to_string(bytes.size()) + "/" +
           std::to_string(std::hash<std::string>{}(std::string(bytes.begin(), bytes.end())));
  }
  const std::string text = zvStringToUtf8(aValue.ToString());
  return "t" + std::to_string(text.size()) + "/" + std::to_string(std::hash<std::string>{}(text));
}

// A BLOB or text value as the table holds it (nullopt for NULL), rendered as zvBlobValueText reads it back.
std::string zvExpectedBlobText(const std::optional<std::string>& aValue, bool aBinary) {
  if (!aValue || aValue->empty()) return "NULL";
  return (aBinary ? "b" : "t") + std::to_string(aValue->size()) + "/" +
         std::to_string(std::hash<std::string>{}(*aValue));
}

// A kept result's rows, each as "id|body|note|number", in id order.
Rows zvBlobRows(TzvAbstractCursor* aCursor) {
  Rows rows;
  for (const std::vector<TzvVariant>& row : zvSqlCursorRows(aCursor)) {
    std::string text;
    for (const TzvVariant& v : row) {
      const bool plain = v.IsNull() || !(zvVarIsByteArrayKind(v.VarType()) || v.VarType() == zvVarOleStr);
      text += (text.empty() ? "" : "|") + (plain ? (v.IsNull() ? std::string("NULL") : zvStringToUtf8(v.ToString()))
                                                 : zvBlobValueText(v));
    }
    rows.push_back(text);
  }
  std::sort(rows.begin(), rows.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  return rows;
}

// The versioned BLOBs of table doc (id INTEGER PRIMARY KEY, body BLOB): version aVersion of row aId names both and
// has a length of its own (40 to 6,039 bytes); every seventh version is NULL.
std::optional<std::string> zvDocBody(int32_t aId, int32_t aVersion) {
  if (aVersion % 7 == 6) return std::nullopt;
  std::string b = "k" + std::to_string(aId) + "v" + std::to_string(aVersion) + ":";
  const size_t length = 40 + static_cast<size_t>((aVersion * 977 + aId * 31) % 6000);
  while (b.size() < length) b += static_cast<char>('a' + b.size() % 26);
  return b;
}

// The UPDATE that gives row aId version aVersion.
TzvString zvDocUpdate(int32_t aId, int32_t aVersion) {
  const std::optional<std::string> b = zvDocBody(aId, aVersion);
  std::string value = "NULL";
  if (b) {
    static const char* const digits = "0123456789ABCDEF";
    value = "X'";
    for (const char c : *b) {
      value += digits[static_cast<uint8_t>(c) >> 4];
      value += digits[static_cast<uint8_t>(c) & 15];
    }
    value += "'";
  }
  return zvUtf8ToString("UPDATE doc SET body = " + value + " WHERE id = " + std::to_string(aId));
}

// The version the one row's BLOB names, -1 for NULL; -2 for anything but one whole BLOB of row aId.
int32_t zvDocVersion(const std::vector<std::vector<TzvVariant>>& aRows, int32_t aId) {
  if (aRows.size() != 1 || aRows[0].size() != 1) return -2;
  const TzvVariant& v = aRows[0][0];
  if (v.IsNull()) return -1;
  if (!zvVarIsByteArrayKind(v.VarType())) return -2;
  const std::string bytes(v.AsBytes().begin(), v.AsBytes().end());
  const std::string head = "k" + std::to_string(aId) + "v";
  if (bytes.compare(0, head.size(), head) != 0) return -2;
  const int32_t version = std::atoi(bytes.c_str() + head.size());
  return zvDocBody(aId, version) == bytes ? version : -2;
}

// What a read of row aId at aVersion answers: the version, or -1 where that version is NULL.
int32_t zvDocExpected(int32_t aId, int32_t aVersion) {
  return zvDocBody(aId, aVersion) ? aVersion : -1;
}

} // namespace

// Another session inserts, updates and deletes between the executions of a prepared point select: every execution
// answers the committed state of its moment, whichever key it asks for.
TEST_F(SqlKeptResultTest, EachExecutionSeesWhatAnotherSessionCommitted) {
  TzvServerDatabase* other = OpenDb(NewSession());
  std::map<int32_t, std::string> expected;
  TzvKeptClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  for (int32_t i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const int32_t key = (i * 7) % 23;
    switch (i % 4) {
    case 0:
    case 1:
      if (expected.count(key) == 0) {
        Run(other, Insert(key, "n" + std::to_string(i), i));
        expected[key] = "n" + std::to_string(i) + "|" + std::to_string(i);
      }
      break;
    case 2:
      Run(other, zvUtf8ToString("UPDATE cust SET score = score + 1000 WHERE id = " + std::to_string(key)));
      if (expected.count(key) != 0) {
        const std::string row = expected[key];
        const size_t bar = row.find('|');
        expected[key] = row.substr(0, bar + 1) + std::to_string(std::stoi(row.substr(bar + 1)) + 1000);
      }
      break;
    default:
      Run(other, zvUtf8ToString("DELETE FROM cust WHERE id = " + std::to_string((key + 5) % 23)));
      expected.erase((key + 5) % 23);
    }
    const Rows want = expected.count(key) != 0 ? Rows{expected[key]} : Rows{};
    ASSERT_EQ(select.Query({key}), want);
  }
}

// A cursor the client still holds from an earlier execution keeps that execution's rows: the next execution gets a
// table of its own. Once the client closed every cursor, the next execution refills the table it kept.
TEST_F(SqlKeptResultTest, AnOpenCursorOfAnEarlierExecutionKeepsItsRows) {
  for (int32_t id = 1; id <= 4; ++id) Run(Db, Insert(id, "c" + std::to_string(id), id * 10));
  TzvKeptClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  TzvAbstractCursor* first = select.Exec({1});
  TzvAbstractCursor* second = select.Exec({2});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(TableOf(first), TableOf(second));
  EXPECT_EQ(TzvKeptClient::Read(first), Rows{"c1|10"});
  EXPECT_EQ(TzvKeptClient::Read(second), Rows{"c2|20"});
  TzvServerBaseTable* kept = TableOf(second);
  first->Close();
  second->Close();

  TzvAbstractCursor* third = select.Exec({3});
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(TableOf(third), kept) << "the table of the last execution is refilled";
  EXPECT_EQ(TzvKeptClient::Read(third), Rows{"c3|30"});
  // Still open while the next one runs: the fourth gets a new table, the third's rows stay.
  TzvAbstractCursor* fourth = select.Exec({4});
  ASSERT_NE(fourth, nullptr);
  EXPECT_NE(TableOf(fourth), TableOf(third));
  EXPECT_EQ(TzvKeptClient::Read(fourth), Rows{"c4|40"});
  EXPECT_EQ(TzvKeptClient::Read(third), Rows{"c3|30"});
  // Closed in the other order: the older table goes with its last cursor, the kept one serves the next run.
  fourth->Close();
  third->Close();
  EXPECT_EQ(select.Query({1}), Rows{"c1|10"});
  EXPECT_EQ(select.Query({9}), Rows{});
  EXPECT_EQ(select.Query({2}), Rows{"c2|20"});
}

// An execution that fails half-way (a row whose value does not convert) leaves no row behind: the next execution
// answers exactly its own rows.
TEST_F(SqlKeptResultTest, AFailedExecutionLeavesNoRowsForTheNext) {
  Run(Db, Insert(1, "11", 1));
  Run(Db, Insert(2, "22", 2));
  Run(Db, Insert(3, "x", 3));
  Run(Db, Insert(4, "44", 4));
  TzvKeptClient select(Db, u"SELECT id, CAST(name AS INTEGER) FROM cust WHERE id BETWEEN ? AND ?");
  EXPECT_EQ(select.Query({1, 2}), (Rows{"1|11", "2|22"}));
  TzvAbstractCursor* failed = select.Exec({1, 4});
  EXPECT_NE(select.Code, 0);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(select.Query({1, 2}), (Rows{"1|11", "2|22"}));
  EXPECT_EQ(select.Query({4, 4}), (Rows{"4|44"}));
  EXPECT_EQ(select.Exec({3, 3}), nullptr);
  EXPECT_NE(select.Code, 0);
  EXPECT_EQ(select.Query({2, 2}), (Rows{"2|22"}));
}

// The kept rows are emptied and refilled in the run's own transaction without copies of the blocks' images from
// before (the table is dropped should the run fail): across several hundred executions of ranges of many rows, some
// failing half-way on a row that does not convert and some leaving their cursor open over the next execution, every
// execution answers exactly its own rows, a held cursor keeps its rows, and the refills changed the committed images
// in place.
TEST_F(SqlKeptResultTest, RefillsWithoutImagesFromBeforeAnswerExactlyTheirRowsAcrossFailedRuns) {
  constexpr int32_t kRows = 240;
  const auto bad = [](int32_t aId) { return aId % 41 == 0; };
  std::string values;
  for (int32_t id = 1; id <= kRows; ++id)
    values += (id > 1 ? ", (" : "(") + std::to_string(id) + ", '" + (bad(id) ? "x" : std::to_string(id * 3)) + "', " +
              std::to_string(id) + ")";
  Run(Db, zvUtf8ToString("INSERT INTO cust VALUES " + values));
  TzvKeptClient select(Db, u"SELECT id, CAST(name AS INTEGER) FROM cust WHERE id BETWEEN ? AND ?");
  const int64_t changedBefore = zvsrChangesInPlace();
  uint32_t seed = 12345;
  int32_t refills = 0, failures = 0;
  bool lastFilled = false;
  TzvHeldCursor held;
  for (int32_t round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    seed = seed * 1103515245u + 12345u;
    const int32_t from = 1 + int32_t((seed >> 8) % kRows);
    const int32_t to = std::min(kRows, from + int32_t((seed >> 20) % (round % 5 == 0 ? 150 : 30)));
    bool fails = false;
    Rows expected;
    for (int32_t id = from; id <= to; ++id) {
      fails = fails || bad(id);
      expected.push_back(std::to_string(id) + "|" + std::to_string(id * 3));
    }
    TzvAbstractCursor* cursor = select.Exec({from, to});
    if (fails) {
      EXPECT_NE(select.Code, 0);
      EXPECT_EQ(cursor, nullptr);
      ++failures;
      lastFilled = false;
      continue;
    }
    ASSERT_EQ(select.Code, 0);
    ASSERT_NE(cursor, nullptr);
    if (lastFilled && held.Cursor == nullptr) ++refills;
    lastFilled = true;
    // Without ORDER BY the rows come in the table's slot order: compared as sets.
    const auto sorted = [](Rows aRows) {
      std::sort(aRows.begin(), aRows.end());
      return aRows;
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted(TzvKeptClient::Read(cursor)), expected);
    held.Step(cursor, expected, round % 7 == 0);
  }
  EXPECT_GT(failures, 40);
  EXPECT_GT(refills, 40);
  EXPECT_GE(zvsrChangesInPlace() - changedBefore, int64_t(refills)) << "the refills copied the images";
}

// A kept result of wide rows grows and shrinks over many blocks from one execution to the next (blocks are added by
// runs whose other blocks change in place), some runs failing half-way, while another session changes the shared
// table between the executions: every execution's cursor reads exactly its rows and counts them, also in the blocks
// its run added, and a cursor held over the next execution keeps its rows.
TEST_F(SqlKeptResultTest, AKeptResultGrowingOverBlocksInItsRunsReadsBackEveryRow) {
  constexpr int32_t kRows = 400;
  MakeWide(kRows);
  const auto bad = WideBad;
  TzvServerDatabase* other = OpenDb(NewSession());
  std::map<int32_t, int32_t> tags; // changed by the other session
  for (int32_t id = 1; id <= kRows; ++id) tags[id] = id % 50;
  TzvKeptClient select(Db, u"SELECT id, CAST(tag AS INTEGER), body FROM wide WHERE id BETWEEN ? AND ?");
  const int64_t changedBefore = zvsrChangesInPlace();
  // Ranges of 1 to 300 rows (about 9 rows a block), growing and shrinking.
  const int32_t spans[] = {1, 40, 300, 2, 120, 250, 1, 299, 60, 3, 200, 1, 280, 10, 150, 300, 1, 90};
  TzvHeldCursor held;
  int32_t round = 0;
  for (int32_t pass = 0; pass < 3; ++pass)
    for (const int32_t span : spans) {
      SCOPED_TRACE(round);
      const int32_t from = 1 + (round * 37 + pass * 11) % (kRows - span + 1);
      const int32_t to = from + span - 1;
      ++round;
      const int32_t changed = 1 + (round * 53) % kRows;
      if (!bad(changed)) {
        Run(other, zvUtf8ToString("UPDATE wide SET tag = '" + std::to_string(round % 7) + "' WHERE id = " +
                                  std::to_string(changed)));
        tags[changed] = round % 7;
      }
      bool fails = false;
      Rows expected;
      for (int32_t id = from; id <= to; ++id) {
        fails = fails || bad(id);
        expected.push_back(std::to_string(id) + "|" + std::to_string(tags[id]) + "|b" + std::to_string(id));
      }
      TzvAbstractCursor* cursor = zvExecRange(select, from, to, fails, expected);
      if (cursor == nullptr) continue;
      std::sort(expected.begin(), expected.end());
      held.Step(cursor, expected, round % 5 == 0);
    }
  EXPECT_GT(zvsrChangesInPlace() - changedBefore, int64_t(20)) << "the refills copied the images";
}

// 10^4 executions with the cursor closed each time: one table serves them all, it holds the one row of the last
// execution and its blocks stay as many as after the first executions. (About 10 s under the sanitizers.)
TEST_F(SqlKeptResultTest, TheKeptTableDoesNotGrowOverManyExecutions) {
  for (int32_t id = 0; id < 50; ++id) Run(Db, Insert(id, "name" + std::to_string(id), id));
  TzvKeptClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  TzvServerBaseTable* table = nullptr;
  uint32_t blocks = 0;
  for (int32_t i = 0; i < 10000; ++i) {
    TzvAbstractCursor* cursor = select.Exec({i % 50});
    ASSERT_NE(cursor, nullptr);
    if (i == 10) {
      table = TableOf(cursor);
      TzvServerTableStats stats;
      ASSERT_EQ(dynamic_cast<TzvServerTableCursor*>(cursor)->sbcGetStats(stats), 0);
      blocks = stats.stsUsedBlocks;
    }
    if (i % 997 == 0 || i == 9999) {
      SCOPED_TRACE(i);
      uint32_t records = 0;
      ASSERT_EQ(cursor->GetRecordCount(records, false), 0);
      EXPECT_EQ(records, 1u);
      EXPECT_EQ(TzvKeptClient::Read(cursor),
                Rows{"name" + std::to_string(i % 50) + "|" + std::to_string(i % 50)});
      if (i > 10) {
        EXPECT_EQ(TableOf(cursor), table);
        TzvServerTableStats stats;
        ASSERT_EQ(dynamic_cast<TzvServerTableCursor*>(cursor)->sbcGetStats(stats), 0);
        EXPECT_LE(stats.stsUsedBlocks, blocks);
      }
    }
    cursor->Close();
  }
}

// A kept result with a BLOB column (texts of several blocks, some NULL) refilled 400 times by a prepared range whose
// bounds move, while another session rewrites a text now and then: every execution reads exactly its rows' texts,
// a cursor held over later executions keeps its own, and the kept table's blocks stay as after the first executions
// (each refill frees the texts of the rows it takes off).
TEST_F(SqlKeptResultTest, AKeptResultWithTextBlobsFreesThemWhenRefilled) {
  Run(Db, u"CREATE TABLE memo (id INTEGER PRIMARY KEY, body CLOB)");
  TzvServerDatabase* other = OpenDb(NewSession());
  std::map<int32_t, std::string> bodies;
  const auto text = [](int32_t aId, int32_t aRound) {
    std::string t = "m" + std::to_string(aId) + "r" + std::to_string(aRound) + ":";
    while (t.size() < 5000) t += static_cast<char>('a' + (t.size() + static_cast<size_t>(aId)) % 26);
    return t;
  };
  const auto write = [&](int32_t aId, int32_t aRound) {
    const bool null = aId % 5 == 0;
    bodies[aId] = null ? "NULL" : text(aId, aRound);
    const std::string value = null ? "NULL" : "'" + bodies[aId] + "'";
    Run(other, zvUtf8ToString(aRound == 0 ? "INSERT INTO memo VALUES (" + std::to_string(aId) + ", " + value + ")"
                                          : "UPDATE memo SET body = " + value + " WHERE id = " + std::to_string(aId)));
  };
  for (int32_t id = 1; id <= 20; ++id) write(id, 0);
  // Rows compared by their texts' length and a digest (a failure prints short lines).
  const auto digest = [](const std::string& aRow) {
    return aRow.substr(0, aRow.find('|') + 1) + std::to_string(aRow.size()) + "/" +
           std::to_string(std::hash<std::string>{}(aRow));
  };
  const auto expected = [&](int32_t aFrom, int32_t aTo) {
    Rows rows;
    for (int32_t id = aFrom; id < aTo && id <= 20; ++id) rows.push_back(digest(std::to_string(id) + "|" + bodies[id]));
    return rows;
  };
  // In id order (an ORDER BY would sort into a new table each time instead of refilling the kept one).
  const auto read = [&](TzvAbstractCursor* aCursor) {
    Rows rows = TzvKeptClient::Read(aCursor);
    std::sort(rows.begin(), rows.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    for (std::string& row : rows) row = digest(row);
    return rows;
  };
  TzvKeptClient select(Db, u"SELECT id, body FROM memo WHERE id >= ? AND id < ?");
  TzvAbstractCursor* held = nullptr;
  Rows heldRows;
  TzvServerBaseTable* table = nullptr;
  uint32_t blocks = 0;
  for (int32_t i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    if (i % 50 == 25) write(1 + i % 20, i);
    const int32_t from = 1 + (i * 7) % 19;
    const int32_t to = from + 1 + i % 4;
    TzvAbstractCursor* cursor = select.Exec({from, to});
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(read(cursor), expected(from, to));
    ASSERT_NO_FATAL_FAILURE(zvCheckKeptBlocks(cursor, i, 40, blocks, table));
    if (i == 100) {
      held = cursor; // kept open over the next 200 executions
      heldRows = expected(from, to);
      continue;
    }
    if (i == 300) {
      EXPECT_EQ(read(held), heldRows);
      held->Close();
    }
    cursor->Close();
  }
}

// Rows whose BLOB column holds 0 bytes, NULL, a few bytes (a zero among them) or bytes over several blocks, and whose
// text BLOB column holds an empty text, NULL, a short or a long text, read by one prepared statement 300 times: mostly
// one row (the kept row replaced by the next), now and then three or none, and a run failing half-way on a row whose
// tag does not convert (its transaction rolled back after the first row went in). Another session rewrites a row's
// values every 20 executions. Every execution reads exactly its rows' bytes, a cursor held over 200 executions keeps
// its own, and the kept table's blocks stay as after the first executions: each refill frees the BLOBs of the rows it
// replaces.
TEST_F(SqlKeptResultTest, BlobRowsReadBackWholeOnEveryRefillAndTheReplacedBlobsGo) {
  Run(Db, u"CREATE TABLE doc (id INTEGER PRIMARY KEY, tag VARCHAR(8), body BLOB, note CLOB)");
  TzvServerDatabase* other = OpenDb(NewSession());
  constexpr int32_t kRows = 30;
  const auto bad = [](int32_t aId) { return aId % 11 == 0; };
  struct TDoc {
    std::optional<std::string> Body, Note;
  };
  std::map<int32_t, TDoc> docs;
  // The values of kind aKind: 0 bytes, NULL, a few bytes, several blocks, a few hundred bytes.
  const auto value = [](int32_t aId, int32_t aRound, int32_t aKind, bool aText) -> std::optional<std::string> {
    const size_t sizes[] = {0, 0, 3, 9000, 700};
    if (aKind == 1) return std::nullopt;
    std::string v;
    for (size_t i = 0; i < sizes[aKind]; ++i)
      v += aText ? static_cast<char>('a' + (i + static_cast<size_t>(aId * 7 + aRound)) % 26)
                 : static_cast<char>((i * 31 + static_cast<size_t>(aId + aRound * 13)) % 256);
    return v;
  };
  const auto literal = [](const std::optional<std::string>& aValue, bool aText) {
    if (!aValue) return std::string("NULL");
    if (aText) return "'" + *aValue + "'";
    // A binary literal cannot be empty: 0 bytes are the empty part of one.
    if (aValue->empty()) return std::string("SUBSTRING(X'00' FROM 1 FOR 0)");
    static const char* const digits = "0123456789ABCDEF";
    std::string hex = "X'";
    for (const char c : *aValue) {
      hex += digits[static_cast<uint8_t>(c) >> 4];
      hex += digits[static_cast<uint8_t>(c) & 15];
    }
    return hex + "'";
  };
  // Rows 2, 7, 12 ... hold no BLOB at all: their refill over a row with BLOBs overwrites it and frees its BLOBs.
  const auto write = [&](int32_t aId, int32_t aRound) {
    TDoc& doc = docs[aId];
    doc.Body = aId % 5 == 2 ? std::nullopt : value(aId, aRound, (aId + aRound) % 5, false);
    doc.Note = aId % 5 == 2 ? std::nullopt : value(aId, aRound, (aId + aRound + 2) % 5, true);
    const std::string tag = bad(aId) ? "'x'" : "'" + std::to_string(aId) + "'";
    const std::string values = literal(doc.Body, false) + ", " + literal(doc.Note, true);
    Run(aRound == 0 ? Db : other,
        zvUtf8ToString(aRound == 0 ? "INSERT INTO doc VALUES (" + std::to_string(aId) + ", " + tag + ", " + values + ")"
                                   : "UPDATE doc SET body = " + literal(doc.Body, false) +
                                         ", note = " + literal(doc.Note, true) + " WHERE id = " +
                                         std::to_string(aId)));
  };
  for (int32_t id = 1; id <= kRows; ++id) write(id, 0);
  const auto expected = [&](int32_t aFrom, int32_t aTo) {
    Rows rows;
    for (int32_t id = aFrom; id <= aTo && id <= kRows; ++id)
      rows.push_back(std::to_string(id) + "|" + zvExpectedBlobText(docs[id].Body, true) + "|" +
                     zvExpectedBlobText(docs[id].Note, false) + "|" + std::to_string(id));
    return rows;
  };
  TzvKeptClient select(Db, u"SELECT id, body, note, CAST(tag AS INTEGER) FROM doc WHERE id BETWEEN ? AND ?");
  TzvAbstractCursor* held = nullptr;
  Rows heldRows;
  int32_t heldFrom = 0, heldTo = -1;
  TzvServerBaseTable* table = nullptr;
  uint32_t blocks = 0;
  int32_t failed = 0;
  for (int32_t i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    // A held row is left alone: its BLOBs are links to the table's, which read what the table holds now.
    if (const int32_t id = 1 + i % kRows; i % 20 == 10 && (held == nullptr || id < heldFrom || id > heldTo))
      write(id, i);
    const int32_t from = 1 + (i * 7) % (kRows + 3); // 31..33 find no row
    const int32_t to = from + (i % 6 == 5 ? 2 : 0);
    bool fails = false;
    for (int32_t id = from; id <= to && id <= kRows; ++id) fails = fails || bad(id);
    TzvAbstractCursor* cursor = select.Exec({from, to});
    if (fails) {
      EXPECT_NE(select.Code, 0);
      ASSERT_EQ(cursor, nullptr);
      ++failed;
      continue;
    }
    ASSERT_EQ(select.Code, 0);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(zvBlobRows(cursor), expected(from, to));
    ASSERT_NO_FATAL_FAILURE(zvCheckKeptBlocks(cursor, i, 80, blocks, table));
    if (i == 50) {
      held = cursor;
      heldRows = expected(from, to);
      heldFrom = from;
      heldTo = to;
      continue;
    }
    if (i == 250) {
      EXPECT_EQ(zvBlobRows(held), heldRows);
      held->Close();
      held = nullptr;
    }
    cursor->Close();
  }
  if (held != nullptr) held->Close();
  EXPECT_GT(failed, 10);
}

// A client that read the row of one execution asks for that row's BLOB after the next execution refilled the kept
// table with another row (one with a BLOB, or one whose BLOB is NULL and so overwrites the kept row): it is told the
// BLOB is gone (the refill freed it), never given the other row's bytes under the number it asked for; the row the
// refill wrote reads its own BLOB under another number.
TEST_F(SqlKeptResultTest, ABlobAskedForAfterTheNextRefillIsReportedGone) {
  Run(Db, u"CREATE TABLE doc (id INTEGER PRIMARY KEY, body BLOB)");
  const auto bytes = [](int32_t aId) {
    return std::string(3000 + static_cast<size_t>(aId) * 10, static_cast<char>('A' + aId));
  };
  Run(Db, u"INSERT INTO doc VALUES (3, NULL)");
  for (int32_t id = 1; id <= 2; ++id) {
    std::string hex;
    for (const char c : bytes(id)) hex += std::to_string(static_cast<int32_t>(c) / 16) + std::to_string(c % 16);
    Run(Db, zvUtf8ToString("INSERT INTO doc VALUES (" + std::to_string(id) + ", X'" + hex + "')"));
  }
  TzvKeptClient select(Db, u"SELECT id, body FROM doc WHERE id = ?");
  const auto readAll = [](TzvAbstractCursor* aCursor, const TzvRecID& aRecID, TzvBlobNr aNr, std::string& aBytes,
                          TzvNewBlobNr& aNew) {
    uint32_t length = 0;
    aNew = {};
    TzvResult result = aCursor->BlobGetLength(aRecID, 1, aNr, length, false, &aNew);
    if (result != 0) return result;
    TzvBytesStream stream;
    result = aCursor->BlobRead(aRecID, 1, aNr, 0, length, &stream, false, &aNew);
    aBytes.assign(stream.Bytes().begin(), stream.Bytes().end());
    return result;
  };
  // The row's record ID and BLOB number as the client read them.
  const auto rowOf = [](TzvAbstractCursor* aCursor, TzvRecID& aRecID, TzvBlobNr& aNr) {
    std::vector<uint8_t> buffer(aCursor->RecordLength() + 16);
    ASSERT_EQ(aCursor->SetToBegin(), 0);
    ASSERT_EQ(aCursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data()), 0);
    aRecID = aCursor->acGetRecID(buffer.data());
    const void* field = aCursor->FieldsDescriptor()->GetRecordFieldForFilter(1, buffer.data());
    aNr = 0;
    if (field != nullptr) std::memcpy(&aNr, field, sizeof aNr);
  };
  for (int32_t round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const int32_t key = 1 + round % 3, next = 1 + (round + 1) % 3;
    TzvAbstractCursor* first = select.Exec({key});
    ASSERT_NE(first, nullptr);
    TzvRecID recID{};
    TzvBlobNr nr = 0;
    rowOf(first, recID, nr);
    std::string read;
    TzvNewBlobNr changed;
    ASSERT_EQ(nr == 0, key == 3);
    if (nr != 0) {
      ASSERT_EQ(readAll(first, recID, nr, read, changed), 0);
      ASSERT_EQ(read, bytes(key));
    }
    first->Close();

    TzvAbstractCursor* second = select.Exec({next});
    ASSERT_NE(second, nullptr);
    if (nr != 0) {
      // Which error depends on what else the BLOB's block holds (a deleted segment, or a block no longer the BLOBs').
      read.clear();
      EXPECT_NE(readAll(second, recID, nr, read, changed), 0);
      EXPECT_NE(read, bytes(key));
    }
    TzvRecID nextID{};
    TzvBlobNr nextNr = 0;
    rowOf(second, nextID, nextNr);
    EXPECT_EQ(nextNr == 0, next == 3);
    if (nextNr != 0) {
      EXPECT_NE(nextNr, nr);
      ASSERT_EQ(readAll(second, nextID, nextNr, read, changed), 0);
      EXPECT_EQ(read, bytes(next));
    }
    second->Close();
  }
}

// Two sessions on threads of their own each run a prepared point select of rows with a BLOB column beside the other's
// updates of its own rows' BLOBs (committed, or rolled back after reading them inside the transaction): every BLOB a
// session reads is whole (its bytes name its row and version and have that version's length; NULL for every seventh
// version), its own rows' as it last committed them (the kept result refilled again after a rollback), the other's
// never rolled back or older than the other's last commit before the read; afterwards both read every row as last
// committed.
TEST_F(SqlKeptResultTest, TwoSessionsPointSelectsOfBlobRowsReadWholeBlobsAroundEachOthersCommitsAndRollbacks) {
  Run(Db, u"CREATE TABLE doc (id INTEGER PRIMARY KEY, body BLOB)");
  constexpr int32_t cKeys = 16, cRounds = 120;
  for (int32_t id = 0; id < cKeys; ++id) {
    Run(Db, zvUtf8ToString("INSERT INTO doc (id) VALUES (" + std::to_string(id) + ")"));
    Run(Db, zvDocUpdate(id, 0));
  }
  const TzvString point = u"SELECT body FROM doc WHERE id = ?";
  std::vector<std::atomic<int32_t>> committed(cKeys);
  TzvServerDatabase* dbs[2] = {Db, OpenDb(NewSession())};
  const auto session = [&](int32_t aSide) {
    TzvServerDatabase* db = dbs[aSide];
    TzvKeptClient select(db, point);
    std::vector<int32_t> mine(cKeys, 0);
    const auto ask = [&](int32_t aKey) {
      TzvAbstractCursor* cursor = select.Exec({aKey});
      EXPECT_EQ(select.Code, 0) << "side " << aSide << " key " << aKey;
      if (cursor == nullptr) return -3;
      const int32_t version = zvDocVersion(zvSqlCursorRows(cursor), aKey);
      cursor->Close();
      return version;
    };
    for (int32_t round = 1; round <= cRounds && !::testing::Test::HasFailure(); ++round) {
      const int32_t own = ((round * 7) % (cKeys / 2)) * 2 + aSide;
      const int32_t theirs = ((round * 5) % (cKeys / 2)) * 2 + 1 - aSide;
      if (round % 3 == 0) {
        const bool rollBack = round % 2 == 0;
        ASSERT_EQ(db->TransactionStart(false, false), 0);
        Run(db, zvDocUpdate(own, round));
        EXPECT_EQ(ask(own), zvDocExpected(own, round)) << "side " << aSide << " round " << round << ": its own update";
        if (rollBack) {
          EXPECT_EQ(db->TransactionRollback(), 0);
        } else {
          EXPECT_EQ(db->TransactionCommit(), 0);
          mine[size_t(own)] = round;
          committed[size_t(own)].store(round);
        }
      }
      EXPECT_EQ(ask(own), zvDocExpected(own, mine[size_t(own)])) << "side " << aSide << " round " << round;
      const int32_t floor = committed[size_t(theirs)].load();
      const int32_t version = ask(theirs);
      ASSERT_GE(version, -1) << "side " << aSide << " key " << theirs << ": not one whole BLOB";
      // A NULL names no version: only a version whose BLOB is NULL may answer so.
      if (version >= 0) {
        EXPECT_GE(version, floor) << "side " << aSide << " key " << theirs << ": a rolled-back or older BLOB";
        EXPECT_TRUE(version == 0 || version % 6 == 3) << "side " << aSide << ": a version never committed";
      }
    }
  };
  std::thread first(session, 0);
  std::thread second(session, 1);
  first.join();
  second.join();
  for (TzvServerDatabase* db : dbs) {
    TzvKeptClient select(db, point);
    for (int32_t key = 0; key < cKeys; ++key) {
      TzvAbstractCursor* cursor = select.Exec({key});
      ASSERT_NE(cursor, nullptr);
      const int32_t last = committed[size_t(key)].load();
      EXPECT_EQ(zvDocVersion(zvSqlCursorRows(cursor), key), zvDocExpected(key, last)) << "key " << key;
      cursor->Close();
    }
  }
}

// Updates that shorten BLOBs whose roots sit in a full block, so that a root holds one index child over the data
// segments: each committed version reads back whole, inside its transaction and afterwards, row by row.
TEST_F(SqlKeptResultTest, BlobsShortenedUnderAnIndexChildOfTheirRootReadBackWhole) {
  Run(Db, u"CREATE TABLE doc (id INTEGER PRIMARY KEY, body BLOB)");
  constexpr int32_t cKeys = 16;
  std::vector<int32_t> versions(cKeys, 0);
  for (int32_t id = 0; id < cKeys; ++id) {
    Run(Db, zvUtf8ToString("INSERT INTO doc (id) VALUES (" + std::to_string(id) + ")"));
    Run(Db, zvDocUpdate(id, 0));
  }
  TzvKeptClient select(Db, u"SELECT body FROM doc WHERE id = ?");
  const auto read = [&](int32_t aKey) {
    TzvAbstractCursor* cursor = select.Exec({aKey});
    if (cursor == nullptr) return -3;
    const int32_t version = zvDocVersion(zvSqlCursorRows(cursor), aKey);
    cursor->Close();
    return version;
  };
  // Rows 15 and 14 grow to about 3,300 bytes under one index child, then shrink by 552 bytes.
  const std::pair<int32_t, int32_t> steps[] = {{10, 3}, {14, 9}, {11, 3}, {15, 9}, {15, 33}, {14, 33}};
  for (const auto& [key, version] : steps) {
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    Run(Db, zvDocUpdate(key, version));
    EXPECT_EQ(read(key), zvDocExpected(key, version)) << "row " << key << " version " << version;
    ASSERT_EQ(Db->TransactionCommit(), 0);
    versions[size_t(key)] = version;
    for (int32_t k = 0; k < cKeys; ++k)
      EXPECT_EQ(read(k), zvDocExpected(k, versions[size_t(k)])) << "row " << k << " after row " << key;
  }
}

// Inside an explicit transaction each execution gets a fresh table, as outside the keeping: the rows follow the
// transaction, and after its end the statement keeps its table again.
TEST_F(SqlKeptResultTest, ExecutionsInsideATransactionAnswerTheTransactionsRows) {
  Run(Db, Insert(1, "a", 1));
  TzvKeptClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  EXPECT_EQ(select.Query({1}), Rows{"a|1"});
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  Run(Db, Insert(2, "b", 2));
  EXPECT_EQ(select.Query({2}), Rows{"b|2"});
  EXPECT_EQ(select.Query({1}), Rows{"a|1"});
  ASSERT_EQ(Db->TransactionRollback(), 0);
  EXPECT_EQ(select.Query({2}), Rows{});
  EXPECT_EQ(select.Query({1}), Rows{"a|1"});
}

// A cursor the client holds from a SELECT run inside a transaction level that then rolls back has lost its rows with
// the level (they were written in it): every read answers 15446, read before or after the rollback, in part or not
// at all, never an empty result as if the query had found nothing. The rollback still takes the session's own change
// back for everyone, and the statements' next executions answer the table as it is now.
TEST_F(SqlKeptResultTest, CursorsOfARolledBackTransactionAnswerThatTheirRowsAreGone) {
  Run(Db, Insert(1, "a", 1));
  Run(Db, Insert(2, "b", 2));
  TzvServerDatabase* other = OpenDb(NewSession());
  TzvKeptClient range(Db, u"SELECT name, score FROM cust WHERE id >= ?");
  TzvKeptClient point(Db, u"SELECT name, score FROM cust WHERE id = ?");
  TzvKeptClient count(Db, u"SELECT COUNT(*) FROM cust");
  TzvKeptClient sorted(Db, u"SELECT name FROM cust ORDER BY score DESC");
  const auto sortedRows = [](TzvAbstractCursor* aCursor) {
    Rows rows = TzvKeptClient::Read(aCursor);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  // Every way a client reads a cursor answers the code.
  const auto expectGone = [](TzvAbstractCursor* aCursor) {
    ASSERT_NE(aCursor, nullptr);
    std::vector<uint8_t> buffer(aCursor->RecordLength() + 16);
    EXPECT_EQ(aCursor->SetToBegin(), zvrcResultRolledBack);
    EXPECT_EQ(aCursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data()), zvrcResultRolledBack);
    EXPECT_EQ(aCursor->RecordGetPrior(TzvLockType::zvltNoLock, buffer.data()), zvrcResultRolledBack);
    EXPECT_EQ(aCursor->RecordGet(TzvLockType::zvltNoLock, buffer.data()), zvrcResultRolledBack);
    uint32_t records = 7;
    EXPECT_EQ(aCursor->GetRecordCount(records, false), zvrcResultRolledBack);
    TzvBatchStreamAccess* access = nullptr;
    EXPECT_EQ(aCursor->RecordGetBatch(-1, {}, access, 10, true), zvrcResultRolledBack);
    if (access != nullptr) access->Free();
  };
  // Once with the first cursor read through before the rollback, once with every cursor unread until after it.
  for (const bool readBefore : {true, false}) {
    SCOPED_TRACE(readBefore ? "read before the rollback" : "unread until after the rollback");
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    Run(Db, Insert(3, "c", 3));
    TzvAbstractCursor* all = range.Exec({1});
    ASSERT_EQ(range.Code, 0);
    if (readBefore) {
      EXPECT_EQ(sortedRows(all), (Rows{"a|1", "b|2", "c|3"}));
    }
    TzvAbstractCursor* one = point.Exec({3});
    TzvAbstractCursor* counted = count.Exec();
    TzvAbstractCursor* ordered = sorted.Exec();
    ASSERT_EQ(Db->TransactionRollback(), 0);
    for (TzvAbstractCursor* cursor : {all, one, counted, ordered}) {
      expectGone(cursor);
      if (cursor != nullptr) cursor->Close();
    }
    EXPECT_EQ(Run(other, u"SELECT name FROM cust ORDER BY id"), (Rows{"a", "b"}));
    EXPECT_EQ(sorted.Query(), (Rows{"b", "a"}));
    EXPECT_EQ(point.Query({3}), Rows{});
    EXPECT_EQ(count.Query(), Rows{"2"});
    TzvAbstractCursor* again = range.Exec({1});
    EXPECT_EQ(sortedRows(again), (Rows{"a|1", "b|2"})) << "the kept result answers again after the rollback";
    again->Close();
  }
  // Cursors closed before the rollback: the statements' tables and cursors of that transaction serve the next
  // executions without the mark.
  for (int32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    Run(Db, Insert(3, "c", 3));
    TzvAbstractCursor* read = range.Exec({1});
    EXPECT_EQ(sortedRows(read), (Rows{"a|1", "b|2", "c|3"}));
    read->Close();
    EXPECT_EQ(point.Query({3}), Rows{"c|3"});
    EXPECT_EQ(count.Query(), Rows{"3"});
    EXPECT_EQ(sorted.Query(), (Rows{"c", "b", "a"}));
    ASSERT_EQ(Db->TransactionRollback(), 0);
    EXPECT_EQ(range.Query({1}).size(), 2u);
    EXPECT_EQ(point.Query({3}), Rows{});
    EXPECT_EQ(count.Query(), Rows{"2"});
    EXPECT_EQ(sorted.Query(), (Rows{"b", "a"}));
  }
}

// Only the level that wrote a result takes its rows: a result of a level that commits, a result written before a
// nested level that rolls back, and a result written outside any transaction and read inside one that rolls back all
// keep reading their rows; a result written in a nested level that rolls back does not.
TEST_F(SqlKeptResultTest, OnlyTheRollbackOfTheLevelThatWroteAResultTakesItsRows) {
  Run(Db, Insert(1, "a", 1));
  Run(Db, Insert(2, "b", 2));
  TzvKeptClient range(Db, u"SELECT name, score FROM cust WHERE id >= ?");
  const auto start = [&] { ASSERT_EQ(Db->TransactionStart(false, false), 0); };
  const auto commit = [&] { ASSERT_EQ(Db->TransactionCommit(), 0); };
  const auto rollback = [&] { ASSERT_EQ(Db->TransactionRollback(), 0); };
  struct TCase {
    const char* Name;
    std::vector<std::function<void()>> Before; // before the execution
    std::vector<std::function<void()>> After;  // after it, before the reads
    bool Gone;
  };
  const std::vector<TCase> cases = {
      {"written in a level that commits", {start}, {commit}, false},
      {"written outside, read in a level that rolls back", {}, {start, rollback}, false},
      {"written in the outer level, a nested level rolls back", {start}, {start, rollback, commit}, false},
      {"written in a nested level that commits, the outer commits", {start, start}, {commit, commit}, false},
      {"written in a nested level that rolls back", {start, start}, {rollback, commit}, true},
      {"written in a nested level folded into an outer one that rolls back", {start, start}, {commit, rollback}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& step : c.Before) step();
    TzvAbstractCursor* cursor = range.Exec({1});
    ASSERT_EQ(range.Code, 0);
    for (const auto& step : c.After) step();
    std::vector<uint8_t> buffer(cursor->RecordLength() + 16);
    if (c.Gone) {
      EXPECT_EQ(cursor->SetToBegin(), zvrcResultRolledBack);
      EXPECT_EQ(cursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data()), zvrcResultRolledBack);
    } else {
      Rows rows = TzvKeptClient::Read(cursor);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, (Rows{"a|1", "b|2"}));
    }
    cursor->Close();
    ASSERT_EQ(Db->TransactionRollback(), zvrcNoTransactionInProgress) << "the case leaves no level open";
  }
}

// The reply of every execution describes its own result: the cursor's number and its dictionary as written afresh,
// whether the statement refilled its kept table, made a new one beside a held cursor, or was prepared again with
// other columns.
TEST_F(SqlKeptResultTest, EveryReplyCarriesTheDictionaryOfItsResult) {
  Run(Db, Insert(1, "a", 1));
  Run(Db, Insert(2, "b", 2));
  TzvKeptClient client(Db, u"SELECT name, score FROM cust WHERE id = ?");
  const int32_t version = Db->Session()->ClientVersion();
  const auto check = [&](TzvAbstractCursor* aCursor) {
    ASSERT_NE(aCursor, nullptr);
    TzvMemoryStream expected;
    const int32_t id = static_cast<int32_t>(aCursor->RemoteID());
    expected.WriteBuffer(&id, 4);
    aCursor->Dictionary()->WriteToStream(expected, version);
    const auto* bytes = static_cast<const uint8_t*>(expected.Memory());
    ASSERT_GE(client.Reply.size(), static_cast<size_t>(expected.Size()));
    EXPECT_TRUE(std::equal(bytes, bytes + expected.Size(), client.Reply.begin()));
  };
  for (const char16_t* text : {u"SELECT name, score FROM cust WHERE id = ?", u"SELECT score FROM cust WHERE id = ?",
                               u"SELECT id, name, score, name AS again FROM cust WHERE id = ?"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    client.Prepare(text);
    for (int32_t i = 0; i < 3; ++i) {
      TzvAbstractCursor* cursor = client.Exec({1 + i % 2});
      check(cursor);
      cursor->Close();
    }
    TzvAbstractCursor* held = client.Exec({1});
    check(held);
    TzvAbstractCursor* next = client.Exec({2});
    check(next);
    next->Close();
    held->Close();
  }
}

namespace {

// One input parameter of aType holding aValue in its stored form; an unassigned aValue gives a NULL parameter.
TzvSqlParamList OneParam(TzvFieldType aType, const TzvVariant& aValue) {
  TzvSqlParamDesc p;
  p.piParamType = TzvParamType::zvptInput;
  p.piDataType = aType;
  if (!aValue.IsNull() && !aValue.IsEmpty()) VariantToNative(aType, 65001, 0, 0, aValue, p.piData);
  return {p};
}

// The single row of executing aStatement with aParams, as "v|v".
std::string RowWith(TzvAbstractStatement* aStatement, const TzvSqlParamList& aParams) {
  EXPECT_EQ(aStatement->SetParams(aParams, nullptr), 0);
  TzvMemoryStream stream;
  TzvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
  Rows rows = zvSqlRowTexts(cursor);
  if (cursor != nullptr) cursor->Close();
  return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
}

} // namespace

// A parameter selected as a column comes back as each execution gave it, also when its type changes between
// executions of one prepared statement: the columns of the kept result follow the type of the values, instead of
// the first execution's type cutting 2.5 down to 2 or a longer text down to the first one's length.
TEST_F(SqlKeptResultTest, AParameterComesBackAsGivenWhenItsTypeChanges) {
  Run(Db, Insert(1, "a", 1));
  struct Step {
    TzvFieldType Type;
    TzvVariant Value;
    std::string Expected;
  };
  const TzvVariant null;
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"integer then double",
       {{TzvFieldType::zvtInt32, TzvVariant(int32_t(7)), "1|7"},
        {TzvFieldType::zvtDouble, TzvVariant(2.5), "1|2.5"},
        {TzvFieldType::zvtDouble, TzvVariant(0.25), "1|0.25"},
        {TzvFieldType::zvtDouble, TzvVariant(-1.5), "1|-1.5"},
        {TzvFieldType::zvtInt32, TzvVariant(int32_t(3)), "1|3"}}},
      {"double then integer",
       {{TzvFieldType::zvtDouble, TzvVariant(0.5), "1|0.5"},
        {TzvFieldType::zvtInt64, TzvVariant(int64_t(5000000000)), "1|5000000000"},
        {TzvFieldType::zvtDouble, TzvVariant(-0.75), "1|-0.75"}}},
      {"texts growing",
       {{TzvFieldType::zvtWideString, TzvVariant(TzvString(u"ab")), "1|ab"},
        {TzvFieldType::zvtWideString, TzvVariant(TzvString(u"abcdefghij")), "1|abcdefghij"},
        {TzvFieldType::zvtWideString, TzvVariant(TzvString(u"x")), "1|x"},
        {TzvFieldType::zvtInt32, TzvVariant(int32_t(12)), "1|12"}}},
      {"a text many times wider",
       {{TzvFieldType::zvtWideString, TzvVariant(TzvString(u"ab")), "1|ab"},
        {TzvFieldType::zvtWideString, TzvVariant(TzvString(600, u'w')), "1|" + std::string(600, 'w')},
        {TzvFieldType::zvtWideString, TzvVariant(TzvString(u"y")), "1|y"}}},
      {"null first",
       {{TzvFieldType::zvtInt32, null, "1|NULL"},
        {TzvFieldType::zvtDouble, TzvVariant(1.25), "1|1.25"},
        {TzvFieldType::zvtWideString, TzvVariant(TzvString(u"text")), "1|text"},
        {TzvFieldType::zvtWideString, null, "1|NULL"}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, u"SELECT id, ? FROM cust", &stream), 0);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(RowWith(statement, OneParam(steps[i].Type, steps[i].Value)), steps[i].Expected);
    }
    statement->Close();
  }
}

// A condition compares with the parameter's value of each execution: a DOUBLE after an INTEGER is not cut down to
// the INTEGER the condition was first bound with (score 1 >= 1.5 holds for no row, though 1 >= 1 would hold).
TEST_F(SqlKeptResultTest, AConditionComparesWithTheParametersNewType) {
  Run(Db, Insert(1, "a", 1));
  Run(Db, Insert(2, "b", 2));
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream stream;
  ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, u"SELECT COUNT(*) FROM cust WHERE score >= ?", &stream), 0);
  EXPECT_EQ(RowWith(statement, OneParam(TzvFieldType::zvtInt32, TzvVariant(int32_t(1)))), "2");
  EXPECT_EQ(RowWith(statement, OneParam(TzvFieldType::zvtDouble, TzvVariant(1.5))), "1");
  EXPECT_EQ(RowWith(statement, OneParam(TzvFieldType::zvtDouble, TzvVariant(2.5))), "0");
  EXPECT_EQ(RowWith(statement, OneParam(TzvFieldType::zvtInt32, TzvVariant(int32_t(2)))), "1");
  statement->Close();
}

// The kept table refilled with row counts that rise and fall across many data blocks, and the kept aggregate row
// refilled inside its run's transaction, while another session deletes and inserts between the executions: every
// execution answers exactly the rows committed at its moment. An aggregate execution that fails half-way (a name
// that does not convert) leaves nothing for the next one, and both statements go on answering the other session's newest
// rows.
TEST_F(SqlKeptResultTest, ManyRowAndAggregateResultsAreRefilledExactlyWhileAnotherSessionWrites) {
  TzvServerDatabase* other = OpenDb(NewSession());
  std::map<int32_t, std::pair<std::string, int32_t>> model; // id -> name, score
  const auto insertRange = [&](int32_t aFrom, int32_t aTo) {
    std::string text = "INSERT INTO cust VALUES ";
    for (int32_t id = aFrom; id <= aTo; ++id) {
      const std::string name = id == 777 ? "x" : std::to_string(id * 3);
      text += (id == aFrom ? "(" : ", (") + std::to_string(id) + ", '" + name + "', " + std::to_string(id % 13) + ")";
      model[id] = {name, id % 13};
    }
    Run(other, zvUtf8ToString(text));
  };
  insertRange(1, 1500);
  TzvKeptClient rows(Db, u"SELECT id, score FROM cust WHERE id BETWEEN ? AND ?");
  TzvKeptClient totals(Db, u"SELECT COUNT(*), SUM(score) FROM cust WHERE id BETWEEN ? AND ?");
  TzvKeptClient converted(Db, u"SELECT COUNT(*), SUM(CAST(name AS INTEGER)) FROM cust WHERE id BETWEEN ? AND ?");
  const std::vector<std::pair<int32_t, int32_t>> ranges = {{1, 1},     {1, 1200}, {5, 7},   {0, 0},    {300, 1500},
                                                           {2, 2},     {1, 1500}, {800, 760}, {700, 800}, {1, 3000},
                                                           {1499, 1600}, {10, 10}};
  for (size_t step = 0; step < ranges.size(); ++step) {
    const auto [low, high] = ranges[step];
    SCOPED_TRACE(std::to_string(step) + ": " + std::to_string(low) + ".." + std::to_string(high));
    Rows want;
    int64_t count = 0, scores = 0, names = 0;
    bool convertible = true;
    for (const auto& [id, row] : model)
      if (id >= low && id <= high) {
        want.push_back(std::to_string(id) + "|" + std::to_string(row.second));
        ++count;
        scores += row.second;
        if (row.first == "x")
          convertible = false;
        else
          names += std::stoll(row.first);
      }
    std::sort(want.begin(), want.end());
    Rows got = rows.Query({low, high});
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);
    const std::string sum = count == 0 ? "NULL" : std::to_string(scores);
    EXPECT_EQ(totals.Query({low, high}), Rows{std::to_string(count) + "|" + sum});
    TzvAbstractCursor* cursor = converted.Exec({low, high});
    if (convertible) {
      EXPECT_EQ(converted.Code, 0);
      const std::string named = count == 0 ? "NULL" : std::to_string(names);
      EXPECT_EQ(TzvKeptClient::Read(cursor), Rows{std::to_string(count) + "|" + named});
    } else {
      EXPECT_NE(converted.Code, 0);
      EXPECT_EQ(cursor, nullptr);
    }
    if (cursor != nullptr) cursor->Close();
    // The other session changes the rows before the next execution: every 7th of a stretch goes, new ids come.
    Run(other, zvUtf8ToString("DELETE FROM cust WHERE id BETWEEN " + std::to_string(step * 100) + " AND " +
                              std::to_string(step * 100 + 99) + " AND MOD(id, 7) = 0"));
    for (auto it = model.begin(); it != model.end();)
      it = it->first >= int32_t(step * 100) && it->first <= int32_t(step * 100 + 99) && it->first % 7 == 0
               ? model.erase(it)
               : std::next(it);
    insertRange(2000 + int32_t(step) * 10, 2000 + int32_t(step) * 10 + 9);
  }
}

// An aggregate query settles its selection's check, its columns' shape and its aggregate list once per binding. A
// parameter of another type binds the statement again, so every execution answers with the value and type it was
// given, while another session's rows between executions are counted each time; the plain aggregate row, the row over
// an expression of aggregates and parameters, the scalar subquery and the grouped query alike.
TEST_F(SqlKeptResultTest, AggregatesFollowEachBindingOfAPreparedStatement) {
  TzvServerDatabase* other = OpenDb(NewSession());
  Run(Db, Insert(1, "a", 1));
  Run(Db, Insert(2, "b", 2));
  Run(Db, Insert(3, "c", 4));
  struct Step {
    TzvFieldType Type;
    TzvVariant Value;
    std::string Expected;
    int32_t InsertFirst; // id the other session inserts (score = id) before the execution; 0 for none
  };
  using FTy = TzvFieldType;
  const TzvVariant null;
  const std::vector<std::pair<const char16_t*, std::vector<Step>>> cases = {
      {u"SELECT COUNT(*) + ?, SUM(score) FROM cust",
       {{FTy::zvtInt32, TzvVariant(int32_t(7)), "10|7", 0},
        {FTy::zvtDouble, TzvVariant(0.5), "3.5|7", 0},
        {FTy::zvtDouble, TzvVariant(-1.25), "2.75|17", 10},
        {FTy::zvtInt32, TzvVariant(int32_t(2)), "6|17", 0},
        {FTy::zvtInt32, null, "NULL|17", 0},
        {FTy::zvtInt64, TzvVariant(int64_t(5000000000)), "5000000005|28", 11}}},
      {u"SELECT SUM(score) * ? FROM cust WHERE id >= 2",
       {{FTy::zvtInt32, TzvVariant(int32_t(2)), "12", 0},
        {FTy::zvtDouble, TzvVariant(0.25), "1.5", 0},
        {FTy::zvtDouble, TzvVariant(0.5), "11", 16},
        {FTy::zvtInt32, TzvVariant(int32_t(-1)), "-22", 0}}},
      {u"SELECT MAX(name), MIN(score), COUNT(*) FROM cust WHERE score >= ?",
       {{FTy::zvtInt32, TzvVariant(int32_t(2)), "c|2|2", 0},
        {FTy::zvtDouble, TzvVariant(1.5), "c|2|2", 0},
        {FTy::zvtInt32, TzvVariant(int32_t(5)), "NULL|NULL|0", 0},
        {FTy::zvtDouble, TzvVariant(0.5), "n20|1|4", 20},
        {FTy::zvtDouble, TzvVariant(4.5), "n20|20|1", 0}}},
      {u"SELECT id, (SELECT SUM(score) + ? FROM cust) FROM cust WHERE id = 1",
       {{FTy::zvtInt32, TzvVariant(int32_t(1)), "1|8", 0},
        {FTy::zvtDouble, TzvVariant(0.5), "1|7.5", 0},
        {FTy::zvtDouble, TzvVariant(0.75), "1|30.75", 23},
        {FTy::zvtInt32, TzvVariant(int32_t(3)), "1|33", 0}}},
      {u"SELECT name, COUNT(*), SUM(score) + ? FROM cust WHERE id = 2 GROUP BY name",
       {{FTy::zvtInt32, TzvVariant(int32_t(1)), "b|1|3", 0},
        {FTy::zvtDouble, TzvVariant(0.5), "b|1|2.5", 0},
        {FTy::zvtDouble, TzvVariant(1.5), "b|1|3.5", 0},
        {FTy::zvtInt32, TzvVariant(int32_t(-2)), "b|1|0", 0}}},
  };
  for (const auto& [sql, steps] : cases) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    // Every case starts from the first three rows.
    Run(other, u"DELETE FROM cust WHERE id > 3");
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, sql, &stream), 0);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      if (steps[i].InsertFirst != 0)
        Run(other, Insert(steps[i].InsertFirst, "n" + std::to_string(steps[i].InsertFirst), steps[i].InsertFirst));
      EXPECT_EQ(RowWith(statement, OneParam(steps[i].Type, steps[i].Value)), steps[i].Expected);
    }
    statement->Close();
  }
}

// A selection that fails its check (a column neither aggregated nor grouped) and a CONTAINS search over two tables
// fail on every execution of the prepared statement: the check is kept, and the search
// remembered for the binding, only once it passed. A statement beside them goes on answering.
TEST_F(SqlKeptResultTest, AFailedAggregateCheckFailsOnEveryExecution) {
  Run(Db, Insert(1, "a", 1));
  TzvKeptClient good(Db, u"SELECT COUNT(*), SUM(score) FROM cust");
  for (const char16_t* sql : {u"SELECT COUNT(*), name FROM cust", u"SELECT SUM(score), id + 1 FROM cust WHERE id > 0",
                              u"SELECT c.id FROM cust c, cust d WHERE CONTAINS(ix, 'x')"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, sql, &stream), 0);
    for (int32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      TzvMemoryStream reply;
      TzvAbstractCursor* cursor = nullptr;
      EXPECT_NE(statement->Exec(cursor, TzvOpenMode::omReadOnly, &reply), 0);
      EXPECT_EQ(cursor, nullptr);
      EXPECT_EQ(good.Query(), Rows({"1|1"}));
    }
    statement->Close();
  }
}

// Two sessions on two threads run the same prepared point select at once, each on its own statement and kept table,
// while one of them also updates the rows it reads: every row comes whole (name and score of one update), the writer
// reads its own last update at once, a cursor held over the next execution keeps its rows, and a range select that
// fails at its third row leaves exactly the next execution's rows. (About 5 s under the sanitizers.)
TEST_F(SqlKeptResultTest, TwoSessionsRefillTheirKeptResultsAtOnceWhileOneUpdatesTheRows) {
  constexpr int32_t cKeys = 16;
  constexpr int32_t cRounds = 400;
  for (int32_t id = 0; id < cKeys; ++id) Run(Db, Insert(id, "n" + std::to_string(id), id));
  Run(Db, Insert(100, "11", 0));
  Run(Db, Insert(101, "22", 0));
  Run(Db, Insert(102, "x", 0));
  Run(Db, Insert(103, "44", 0));
  TzvServerDatabase* other = OpenDb(NewSession());
  const TzvString point = u"SELECT name, score FROM cust WHERE id = ?";
  const TzvString converted = u"SELECT id, CAST(name AS INTEGER) FROM cust WHERE id BETWEEN ? AND ?";

  const auto whole = WholePointRow;
  // Every 5th round fails half-way and the next answers exactly; every 3rd keeps its cursor over the next round.
  const auto session = [&](TzvAbstractDatabase* aDatabase, bool aWrites, int32_t aSeed) {
    TzvKeptClient select(aDatabase, point);
    TzvKeptClient ranges(aDatabase, converted);
    TzvAbstractCursor* held = nullptr;
    Rows heldRows;
    for (int32_t round = 0; round < cRounds; ++round) {
      const int32_t key = (round * 5 + aSeed) % cKeys;
      std::string want;
      if (aWrites) {
        const int32_t value = 1000 + round;
        Run(aDatabase, zvUtf8ToString("UPDATE cust SET name = 'n" + std::to_string(value) +
                                      "', score = " + std::to_string(value) + " WHERE id = " + std::to_string(key)));
        want = "n" + std::to_string(value) + "|" + std::to_string(value);
      }
      TzvAbstractCursor* cursor = select.Exec({key});
      EXPECT_EQ(select.Code, 0);
      if (cursor == nullptr) break;
      const Rows rows = TzvKeptClient::Read(cursor);
      EXPECT_TRUE(whole(rows)) << "round " << round << ": " << (rows.empty() ? "no row" : rows[0]);
      if (aWrites) {
        EXPECT_EQ(rows, Rows{want}) << "round " << round;
      }
      if (held != nullptr) {
        EXPECT_EQ(TzvKeptClient::Read(held), heldRows) << "round " << round << ": a held cursor lost its rows";
        held->Close();
        held = nullptr;
      }
      if (round % 3 == 0) {
        held = cursor;
        heldRows = rows;
      } else {
        cursor->Close();
      }
      if (round % 5 == 0) {
        EXPECT_EQ(ranges.Exec({100, 103}), nullptr);
        EXPECT_NE(ranges.Code, 0);
        EXPECT_EQ(ranges.Query({100, 101}), (Rows{"100|11", "101|22"})) << "round " << round;
      }
      if (::testing::Test::HasFailure()) break;
    }
    if (held != nullptr) held->Close();
  };
  std::thread writer(session, other, true, 1);
  std::thread reader(session, Db, false, 0);
  writer.join();
  reader.join();
  // Both statements are gone: what they kept went with them; a new one reads the last updates.
  for (int32_t id = 0; id < cKeys; ++id) {
    const Rows rows = Run(Db, zvUtf8ToString("SELECT name, score FROM cust WHERE id = " + std::to_string(id)));
    EXPECT_TRUE(whole(rows)) << id;
  }
}

// Four sessions run the prepared point select on threads of their own beside a writer whose transactions commit or
// roll back changes of four rows each, and beside a snapshot that reads every row twice: every answer is one whole
// row (name and score of one update) and never a value of a transaction that rolled back, and a snapshot reads the
// same rows the second time. The readers' statements wait for the writer's table lock and go on after its commit
// or rollback (each execution bounded by the statement's 10 s time-out). (About 2 s under the sanitizers.)
TEST_F(SqlKeptResultTest, FourSessionsReadCommittedWholeRowsBesideAWriterAndASnapshot) {
  constexpr int32_t cKeys = 16;
  constexpr int32_t cReaders = 4;
  constexpr int32_t cReaderRounds = 150;
  constexpr int32_t cWriterRounds = 40;
  constexpr int32_t cRolledBack = 5000; // scores from here on were written by transactions that rolled back
  for (int32_t id = 0; id < cKeys; ++id) Run(Db, Insert(id, "n" + std::to_string(id), id));
  const TzvString point = u"SELECT name, score FROM cust WHERE id = ?";
  // The score of a whole row ("n<score>|<score>"), -1 when the row is not whole.
  const auto score = [](const Rows& aRows) {
    if (aRows.size() != 1) return -1;
    const size_t bar = aRows[0].find('|');
    if (bar == std::string::npos || aRows[0].substr(0, bar) != "n" + aRows[0].substr(bar + 1)) return -1;
    return std::stoi(aRows[0].substr(bar + 1));
  };
  std::atomic<bool> writing{true};
  std::atomic<int32_t> broken{0}, uncommitted{0}, failures{0}, snapshotsMoved{0}, reads{0};
  std::vector<std::thread> threads;
  for (int32_t r = 0; r < cReaders; ++r) {
    TzvServerDatabase* db = OpenDb(NewSession());
    threads.emplace_back([&, db, r] {
      TzvKeptClient select(db, point);
      for (int32_t round = 0; round < cReaderRounds || (writing.load() && round < 100 * cReaderRounds); ++round) {
        TzvAbstractCursor* cursor = select.Exec({(round * 3 + r) % cKeys});
        if (cursor == nullptr) {
          ++failures;
          break;
        }
        const int32_t value = score(TzvKeptClient::Read(cursor));
        cursor->Close();
        ++reads;
        if (value < 0) ++broken;
        if (value >= cRolledBack) ++uncommitted;
      }
    });
  }
  TzvServerDatabase* writerDb = OpenDb(NewSession());
  threads.emplace_back([&] {
    for (int32_t round = 0; round < cWriterRounds; ++round) {
      const bool commit = round % 3 != 0;
      const int32_t value = (commit ? 1000 : cRolledBack) + round;
      if (writerDb->TransactionStart(false, false) != 0) {
        ++failures;
        break;
      }
      for (int32_t k = 0; k < 4; ++k)
        Run(writerDb, zvUtf8ToString("UPDATE cust SET name = 'n" + std::to_string(value) + "', score = " +
                                     std::to_string(value) + " WHERE id = " + std::to_string((round + k * 5) % cKeys)));
      if ((commit ? writerDb->TransactionCommit() : writerDb->TransactionRollback()) != 0) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writing = false;
  });
  TzvServerDatabase* snapshotDb = OpenDb(NewSession());
  threads.emplace_back([&] {
    TzvKeptClient select(snapshotDb, point);
    const auto all = [&] {
      std::vector<int32_t> values;
      for (int32_t id = 0; id < cKeys; ++id) {
        TzvAbstractCursor* cursor = select.Exec({id});
        if (cursor == nullptr) {
          ++failures;
          return values;
        }
        values.push_back(score(TzvKeptClient::Read(cursor)));
        cursor->Close();
      }
      return values;
    };
    for (int32_t n = 0; n < 3 || writing.load(); ++n) {
      if (snapshotDb->TransactionStart(false, true) != 0) {
        ++failures;
        break;
      }
      const std::vector<int32_t> first = all();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (all() != first) ++snapshotsMoved;
      for (int32_t value : first) {
        if (value < 0) ++broken;
        if (value >= cRolledBack) ++uncommitted;
      }
      if (snapshotDb->TransactionCommit() != 0) ++failures;
    }
  });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(uncommitted.load(), 0);
  EXPECT_EQ(snapshotsMoved.load(), 0);
  EXPECT_GE(reads.load(), cReaders * cReaderRounds);
  // Afterwards every row holds its last committed update.
  for (int32_t id = 0; id < cKeys; ++id) {
    const int32_t value = score(Run(Db, zvUtf8ToString("SELECT name, score FROM cust WHERE id = " + std::to_string(id))));
    EXPECT_GE(value, 0) << id;
    EXPECT_LT(value, cRolledBack) << id;
  }
}

// A prepared script's locals start from their defaults on every execution, whatever the last one left in them (the
// statement hands its locals' list to the next execution), also after an execution that failed half-way; as well
// when all its locals default to Null (the list handed on then has none of its slots set).
TEST_F(SqlKeptResultTest, EachExecutionStartsItsLocalsFromTheirDefaults) {
  Run(Db, Insert(1, "11", 1));
  Run(Db, Insert(2, "x", 2));
  const struct {
    const char16_t* Text;
    const char* Text2; // the second column of each round's result
  } scripts[] = {
      {u"DECLARE a INTEGER; DECLARE t VARCHAR(20) DEFAULT 'd'; SET a = COALESCE(a, 100) + ?; "
       u"SET t = t || 'x'; SELECT a, t, CAST(name AS INTEGER) FROM cust WHERE id = ?",
       "dx"},
      {u"DECLARE a INTEGER; DECLARE t VARCHAR(20); SET a = COALESCE(a, 100) + ?; "
       u"SET t = COALESCE(t, 'n') || 'x'; SELECT a, t, CAST(name AS INTEGER) FROM cust WHERE id = ?",
       "nx"},
  };
  for (const auto& text : scripts) {
    SCOPED_TRACE(text.Text2);
    TzvKeptClient script(Db, text.Text);
    for (int32_t round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(script.Query({round, 1}), Rows{std::to_string(100 + round) + "|" + text.Text2 + "|11"});
      EXPECT_EQ(script.Exec({5, 2}), nullptr);
      EXPECT_NE(script.Code, 0);
    }
  }
}

// The proxy that carries an execution's result cursor to the reply serves the statement's next executions; the
// client's cursors never depend on it. Two statements of one session (a point select and a procedure call answering
// the same rows) run in turn while the client holds some cursors over later executions, closes them in another order,
// and closes the first statement with a cursor of its last execution still open: every cursor reads exactly its
// execution's row, before and after the executions that follow it.
TEST_F(SqlKeptResultTest, HeldCursorsKeepTheirRowsWhileTheirStatementsCarryLaterResults) {
  for (int32_t id = 1; id <= 9; ++id) Run(Db, Insert(id, "c" + std::to_string(id), id * 10));
  Run(Db, u"CREATE PROCEDURE pick(IN k INTEGER) READS SQL DATA BEGIN SELECT name, score FROM cust WHERE id = k; END");
  auto select = std::make_unique<TzvKeptClient>(Db, u"SELECT name, score FROM cust WHERE id = ?");
  TzvKeptClient call(Db, u"CALL pick(?)");
  const auto row = [](int32_t aKey) {
    return aKey >= 1 && aKey <= 9 ? Rows{"c" + std::to_string(aKey) + "|" + std::to_string(aKey * 10)} : Rows{};
  };
  std::vector<std::pair<TzvAbstractCursor*, int32_t>> held; // cursor, key
  for (int32_t round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int32_t key = (round * 5) % 11; // 0 and 10 find no row
    TzvKeptClient& client = round % 3 == 2 ? call : *select;
    TzvAbstractCursor* cursor = client.Exec({key});
    ASSERT_EQ(client.Code, 0);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(TzvKeptClient::Read(cursor), row(key));
    if (round % 4 == 1) {
      held.emplace_back(cursor, key);
    } else {
      cursor->Close();
    }
    for (const auto& [open, openKey] : held) EXPECT_EQ(TzvKeptClient::Read(open), row(openKey));
    // Every fifth round the oldest held cursor goes, every seventh the newest.
    if (round % 5 == 4 && !held.empty()) {
      held.front().first->Close();
      held.erase(held.begin());
    }
    if (round % 7 == 6 && !held.empty()) {
      held.back().first->Close();
      held.pop_back();
    }
  }
  TzvAbstractCursor* last = select->Exec({7});
  ASSERT_NE(last, nullptr);
  select.reset();
  EXPECT_EQ(TzvKeptClient::Read(last), row(7)) << "the statement closed, its last cursor still reads";
  for (const auto& [open, openKey] : held) EXPECT_EQ(TzvKeptClient::Read(open), row(openKey));
  last->Close();
  for (const auto& [open, openKey] : held) open->Close();
  EXPECT_EQ(call.Query({3}), row(3));
}

// Three sessions run a prepared point select on threads of their own beside a fourth that updates the rows: from the
// second execution on a session's kept result (a header and a data block) is read, emptied and refilled from the
// blocks its file holds for the session, without the cache lock, while the others' fetches take it. Each execution
// answers one whole row, the writer's own execution its last update; a cursor held over the next execution keeps its
// row; a second statement of each session fails half-way every fourth round (its result dropped with the blocks its
// file held) and then answers exactly.
TEST_F(SqlKeptResultTest, SessionsPointSelectsRefillTheirKeptResultsFromTheBlocksTheirFilesHold) {
  constexpr int32_t cKeys = 16;
  constexpr int32_t cSessions = 4; // the first one writes
  constexpr int32_t cRounds = 200;
  for (int32_t id = 0; id < cKeys; ++id) Run(Db, Insert(id, "n" + std::to_string(id), id));
  Run(Db, Insert(100, "11", 0));
  Run(Db, Insert(101, "x", 0));
  const TzvString point = u"SELECT name, score FROM cust WHERE id = ?";
  const TzvString converted = u"SELECT id, CAST(name AS INTEGER) FROM cust WHERE id BETWEEN ? AND ?";
  const auto whole = WholePointRow;
  const int64_t ownBefore = zvsrOwnBlockFetches();
  const int64_t executedBefore = Engine->seExecutedStatements.Sum();
  std::atomic<int32_t> executions{0};
  std::vector<TzvServerDatabase*> dbs;
  for (int32_t s = 0; s < cSessions; ++s) dbs.push_back(OpenDb(NewSession()));
  std::vector<std::thread> threads;
  for (int32_t s = 0; s < cSessions; ++s)
    threads.emplace_back([&, s] {
      TzvKeptClient select(dbs[size_t(s)], point);
      TzvKeptClient ranges(dbs[size_t(s)], converted);
      TzvHeldCursor held;
      for (int32_t round = 0; round < cRounds && !::testing::Test::HasFailure(); ++round) {
        const int32_t key = (round * 7 + s) % cKeys;
        std::string want;
        if (s == 0) {
          const int32_t value = 1000 + round;
          Run(dbs[0], zvUtf8ToString("UPDATE cust SET name = 'n" + std::to_string(value) + "', score = " +
                                     std::to_string(value) + " WHERE id = " + std::to_string(key)));
          want = "n" + std::to_string(value) + "|" + std::to_string(value);
        }
        TzvAbstractCursor* cursor = select.Exec({key});
        EXPECT_EQ(select.Code, 0);
        if (cursor == nullptr) break;
        ++executions;
        const Rows rows = TzvKeptClient::Read(cursor);
        EXPECT_TRUE(whole(rows)) << "session " << s << " round " << round << ": " << (rows.empty() ? "no row" : rows[0]);
        if (s == 0) {
          EXPECT_EQ(rows, Rows{want}) << "round " << round;
        }
        held.Step(cursor, rows, round % 3 == 1);
        if (round % 4 == 2) {
          EXPECT_EQ(ranges.Exec({100, 101}), nullptr);
          EXPECT_NE(ranges.Code, 0);
          EXPECT_EQ(ranges.Query({100, 100}), (Rows{"100|11"})) << "session " << s << " round " << round;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(executions.load(), cSessions * cRounds);
  // Of a point select's fetches of its result (the overwrite's header read and data block; the client's first read
  // takes the row the overwrite left), those after a session's first executions come from the blocks its file holds;
  // held cursors send some through the lock (and a fresh result table's first refill empties and adds: four
  // fetches), a third of the rounds here.
  EXPECT_GE(zvsrOwnBlockFetches() - ownBefore, int64_t(executions.load())) << "the kept results took the lock";
  // The engine's statement counts, which each session adds to on a stripe of its own: none left running, every
  // execution counted.
  EXPECT_EQ(Engine->seExecutingStatements.Sum(), 0);
  EXPECT_GE(Engine->seExecutedStatements.Sum() - executedBefore, int64_t(executions.load()));
}

// Three sessions run a prepared range select of up to 300 wide rows (about 9 rows a block, so results of up to some
// 35 blocks) on threads of their own beside a fourth that rewrites rows of the table in transactions it commits or
// rolls back: from its second execution on a session's kept result is emptied, refilled and read back from the
// blocks its file holds for the session, without the cache lock. Every answer has exactly the rows of its range, each
// whole (its body names its tag) and never one a rollback took back; a cursor held over the next execution keeps its
// rows (that refill copies the blocks the cursor holds); a second statement of each session fails half-way every
// fourth round and then answers exactly.
TEST_F(SqlKeptResultTest, SessionsRangeSelectsRefillKeptResultsOfManyBlocksFromTheBlocksTheirFilesHold) {
  constexpr int32_t cRows = 600, cReaders = 3, cRounds = 40;
  MakeWide(cRows);
  const TzvString range = u"SELECT id, tag, body FROM wide WHERE id BETWEEN ? AND ?";
  const TzvString converted = u"SELECT id, CAST(tag AS INTEGER) FROM wide WHERE id BETWEEN ? AND ?";
  // A row is whole when its body is "b<id>" with the tag MakeWide gave it, or "b<id>-<tag>" as the writer sets both.
  const auto whole = [](const std::string& aRow, int32_t aId) {
    const size_t bar = aRow.find('|'), bar2 = aRow.find('|', bar + 1);
    if (bar == std::string::npos || bar2 == std::string::npos || aRow.substr(0, bar) != std::to_string(aId))
      return false;
    const std::string tag = aRow.substr(bar + 1, bar2 - bar - 1), body = aRow.substr(bar2 + 1);
    if (body == "b" + std::to_string(aId)) return tag == (WideBad(aId) ? "x" : std::to_string(aId % 50));
    return body == "b" + std::to_string(aId) + "-" + tag && !tag.empty() && tag[0] != '-';
  };
  const int64_t ownBefore = zvsrOwnBlockFetches();
  std::atomic<bool> writing{true};
  std::atomic<int64_t> rowsRead{0};
  std::vector<TzvServerDatabase*> dbs;
  for (int32_t s = 0; s <= cReaders; ++s) dbs.push_back(OpenDb(NewSession()));
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    TzvServerDatabase* db = dbs[cReaders];
    for (int32_t round = 1; round <= 60 && !::testing::Test::HasFailure(); ++round) {
      // A rolled-back round writes negative tags, which no reader may see.
      const bool rollBack = round % 3 == 0;
      const std::string tag = std::to_string(rollBack ? -round : round);
      // Rows 101 on: the converting statement's rows 90 .. 100 keep the tags MakeWide gave them.
      const int32_t from = 101 + (round * 89) % (cRows - 120);
      EXPECT_EQ(db->TransactionStart(false, false), 0);
      Run(db, zvUtf8ToString("UPDATE wide SET tag = '" + tag + "', body = 'b' || CAST(id AS VARCHAR(8)) || '-" + tag +
                             "' WHERE id BETWEEN " + std::to_string(from) + " AND " + std::to_string(from + 19)));
      EXPECT_EQ(rollBack ? db->TransactionRollback() : db->TransactionCommit(), 0);
    }
    writing = false;
  });
  for (int32_t s = 0; s < cReaders; ++s)
    threads.emplace_back([&, s] {
      TzvKeptClient select(dbs[size_t(s)], range);
      TzvKeptClient ranges(dbs[size_t(s)], converted);
      TzvHeldCursor held;
      const int32_t spans[] = {300, 1, 250, 40, 299, 120, 2, 280};
      for (int32_t round = 0; round < cRounds && !::testing::Test::HasFailure(); ++round) {
        const int32_t span = spans[(round + s) % 8];
        const int32_t from = 1 + (round * 37 + s * 101) % (cRows - span + 1);
        TzvAbstractCursor* cursor = select.Exec({from, from + span - 1});
        ASSERT_NE(cursor, nullptr) << "session " << s << " round " << round << ": " << select.Code;
        Rows rows = TzvKeptClient::Read(cursor);
        ASSERT_EQ(rows.size(), size_t(span)) << "session " << s << " round " << round;
        std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
          return std::stoi(a) < std::stoi(b);
        });
        for (int32_t i = 0; i < span; ++i)
          ASSERT_TRUE(whole(rows[size_t(i)], from + i)) << "session " << s << " round " << round << ": " << rows[size_t(i)];
        rowsRead += span;
        std::sort(rows.begin(), rows.end());
        held.Step(cursor, rows, round % 3 == 1);
        if (round % 4 == 2) {
          EXPECT_EQ(ranges.Exec({90, 100}), nullptr) << "row 97's tag is no number";
          EXPECT_NE(ranges.Code, 0);
          EXPECT_EQ(ranges.Query({98, 98}).size(), 1u) << "session " << s << " round " << round;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(writing.load()) << "the writer did not finish";
  // A refill of one session alone fetches its blocks about 1.3 times per row of 300 and 3 times per row of 40 (the
  // emptying, the inserts, the read back), from the blocks its file holds after its first execution; held cursors'
  // blocks and a grown result's new blocks take the lock. Without them (a file of more than 4 blocks held none) the
  // results of this test fetched nearly all through the lock.
  EXPECT_GE(zvsrOwnBlockFetches() - ownBefore, rowsRead.load() / 2) << "the kept results took the lock";
}

// Four sessions run a prepared point select over a table of 3,000 rows (several index levels and many data blocks) on
// threads of their own, beside a fifth that changes rows in transactions of three updates each, every fourth rolled
// back (its scores negative). The shared table's index and records are read in read windows, without the cache lock,
// while the writer's changes, commits and rollbacks take it. Every answer is one whole row, never one a rollback took
// back, never older than the last commit finished before the select or than the session saw before; after the
// writer ends every session reads the last committed rows.
TEST_F(SqlKeptResultTest, SessionsPointSelectsBesideAWriterReadCommittedRowsThroughReadWindows) {
  constexpr int32_t cRows = 3000, cHot = 64, cReaders = 4, cRounds = 150;
  std::string values;
  for (int32_t id = 0; id < cRows; ++id)
    values += (id > 0 ? ", (" : "(") + std::to_string(id) + ", 'n0', 0)";
  Run(Db, zvUtf8ToString("INSERT INTO cust VALUES " + values));
  const TzvString point = u"SELECT name, score FROM cust WHERE id = ?";
  TzvBufferManager* cache = Engine->BufferManager();
  const int64_t windowHitsBefore = cache->ReadWindowHits();
  // The score each key's last finished commit left (set after the commit returns).
  std::vector<std::atomic<int32_t>> committed(cHot);
  std::atomic<bool> writing{true};
  std::atomic<int64_t> selects{0};
  std::vector<TzvServerDatabase*> dbs;
  for (int32_t s = 0; s <= cReaders; ++s) dbs.push_back(OpenDb(NewSession()));
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    TzvServerDatabase* db = dbs[cReaders];
    for (int32_t round = 1; round <= cRounds && !::testing::Test::HasFailure(); ++round) {
      const bool rollBack = round % 4 == 0;
      const int32_t value = rollBack ? -round : round;
      EXPECT_EQ(db->TransactionStart(false, false), 0);
      int32_t keys[3];
      for (int32_t k = 0; k < 3; ++k) {
        keys[k] = (round * 11 + k * 23) % cHot;
        Run(db, zvUtf8ToString("UPDATE cust SET name = 'n" + std::to_string(value) + "', score = " +
                               std::to_string(value) + " WHERE id = " + std::to_string(keys[k])));
      }
      if (rollBack) {
        EXPECT_EQ(db->TransactionRollback(), 0);
      } else {
        EXPECT_EQ(db->TransactionCommit(), 0);
        for (const int32_t key : keys) committed[size_t(key)].store(value);
      }
    }
    writing = false;
  });
  for (int32_t s = 0; s < cReaders; ++s)
    threads.emplace_back([&, s] {
      TzvKeptClient select(dbs[size_t(s)], point);
      std::vector<int32_t> seen(cHot, 0);
      int32_t step = s * 13;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while ((writing.load() || step < s * 13 + 200) && std::chrono::steady_clock::now() < deadline &&
             !::testing::Test::HasFailure()) {
        ++step;
        // Mostly the keys the writer changes, now and then one anywhere in the table.
        const int32_t key = step % 5 != 0 ? step % cHot : (step * 997) % cRows;
        const int32_t floor = key < cHot ? committed[size_t(key)].load() : 0;
        TzvAbstractCursor* cursor = select.Exec({key});
        ASSERT_NE(cursor, nullptr) << "session " << s << ": " << select.Code;
        const Rows rows = TzvKeptClient::Read(cursor);
        cursor->Close();
        selects.fetch_add(1, std::memory_order_relaxed);
        ASSERT_TRUE(WholePointRow(rows)) << "session " << s << " key " << key << ": "
                                         << (rows.empty() ? "no row" : rows[0]);
        const int32_t score = std::stoi(rows[0].substr(rows[0].find('|') + 1));
        EXPECT_GE(score, 0) << "session " << s << " key " << key << ": a rolled-back row";
        if (key < cHot) {
          EXPECT_GE(score, std::max(floor, seen[size_t(key)])) << "session " << s << " key " << key << ": an older row";
          seen[size_t(key)] = std::max(seen[size_t(key)], score);
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(writing.load()) << "the writer did not finish";
  EXPECT_GE(selects.load(), int64_t(cReaders) * 200);
  for (int32_t s = 0; s < cReaders; ++s) {
    TzvKeptClient select(dbs[size_t(s)], point);
    for (int32_t key = 0; key < cHot; key += 7) {
      const int32_t want = committed[size_t(key)].load();
      EXPECT_EQ(select.Query({key}), (Rows{"n" + std::to_string(want) + "|" + std::to_string(want)}))
          << "session " << s << " key " << key;
    }
  }
  // The index descent and record reads of the selects: at least one fetch a select in a window.
  EXPECT_GE(cache->ReadWindowHits() - windowHitsBefore, selects.load()) << "the shared table's reads took the lock";
}

// Inside a snapshot transaction a session's statements write their results into its temporary tables, and the
// session reads them back to their end: results of 1 row, a few rows and hundreds of wide rows over many blocks, one
// prepared statement executed again and again (some runs failing half-way) with a cursor held over the next
// execution, a cursor of an execution from before the snapshot read inside it, while another session commits
// updates, inserts and deletes of the table that the snapshot must not see. Every read ends at the end of the table
// (zvSqlRowTexts fails the test otherwise) with exactly the rows of the snapshot's start; after the snapshot's
// commit the statement sees the other session's changes.
TEST_F(SqlKeptResultTest, ResultsWrittenInsideASnapshotReadBackEveryRowAndHideLaterCommits) {
  constexpr int32_t kRows = 300;
  MakeWide(kRows);
  const auto bad = WideBad;
  const auto rowsOf = [&](int32_t aFrom, int32_t aTo) {
    Rows rows;
    for (int32_t id = aFrom; id <= aTo; ++id)
      rows.push_back(std::to_string(id) + "|" + std::to_string(id % 50) + "|b" + std::to_string(id));
    return rows;
  };
  const auto sorted = [](Rows aRows) {
    std::sort(aRows.begin(), aRows.end());
    return aRows;
  };
  TzvServerDatabase* other = OpenDb(NewSession());
  TzvKeptClient select(Db, u"SELECT id, CAST(tag AS INTEGER), body FROM wide WHERE id BETWEEN ? AND ?");
  // A cursor of an execution before the snapshot, read only inside it.
  TzvAbstractCursor* before = select.Exec({1, 96});
  ASSERT_NE(before, nullptr);

  ASSERT_EQ(Db->TransactionStart(false, true), 0);
  EXPECT_EQ(sorted(TzvKeptClient::Read(before)), sorted(rowsOf(1, 96)));
  before->Close();
  // Statements prepared and first executed inside the snapshot: their result tables are made in it.
  for (const int32_t last : {1, 3, 96}) {
    SCOPED_TRACE(last);
    TzvKeptClient fresh(
        Db, zvUtf8ToString("SELECT id, CAST(tag AS INTEGER), body FROM wide WHERE id <= " + std::to_string(last)));
    EXPECT_EQ(sorted(fresh.Query()), sorted(rowsOf(1, last)));
  }
  // Spans of 1, 3 and up to 96 rows (about 9 rows a block); those reaching a multiple of 97 fail half-way.
  const std::pair<int32_t, int32_t> spans[] = {{5, 5}, {1, 3},    {1, 96}, {100, 193}, {1, 100},   {2, 2},  {150, 200},
                                               {1, 3}, {98, 193}, {7, 9},  {290, 300}, {290, 290}, {1, 96}, {201, 290}};
  TzvHeldCursor held;
  for (int32_t round = 0; round < 2 * int32_t(std::size(spans)); ++round) {
    SCOPED_TRACE(round);
    const auto [from, to] = spans[round % std::size(spans)];
    // Committed by the other session, hidden from the snapshot.
    const int32_t changed = 1 + (round * 53) % kRows;
    if (!bad(changed))
      Run(other, zvUtf8ToString("UPDATE wide SET tag = '7', body = 'late' WHERE id = " + std::to_string(changed)));
    Run(other, zvUtf8ToString("INSERT INTO wide VALUES (" + std::to_string(1000 + round) + ", '1', 'new')"));
    Run(other, zvUtf8ToString("DELETE FROM wide WHERE id = " + std::to_string(1 + (round * 31 + 17) % kRows)));
    bool fails = false;
    for (int32_t id = from; id <= to; ++id)
      fails = fails || bad(id);
    const Rows expected = sorted(rowsOf(from, to));
    TzvAbstractCursor* cursor = zvExecRange(select, from, to, fails, expected);
    if (cursor == nullptr) continue;
    // Read once more from its start, as a client scrolling back does.
    EXPECT_EQ(sorted(TzvKeptClient::Read(cursor)), expected);
    held.Step(cursor, expected, round % 3 == 0);
  }
  EXPECT_EQ(Run(Db, u"SELECT COUNT(*) FROM wide"), Rows{std::to_string(kRows)});
  held.Step(select.Exec({1, 3}), sorted(rowsOf(1, 3)), false);
  ASSERT_EQ(Db->TransactionCommit(), 0);

  // The snapshot over, the other session's commits show.
  TzvAbstractCursor* after = select.Exec({1000, 1100});
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(TzvKeptClient::Read(after).size(), 2 * std::size(spans));
  after->Close();
}

// Results of other shapes written inside a snapshot read back whole too: BLOB texts of several blocks each (the text
// file grows in the snapshot as well), sorted results (ORDER BY into a table of their own) and a result with
// DISTINCT, each executed twice while another session rewrites the texts and adds rows the snapshot must not see.
TEST_F(SqlKeptResultTest, SortedAndBlobResultsWrittenInsideASnapshotReadBackWhole) {
  Run(Db, u"CREATE TABLE memo (id INTEGER PRIMARY KEY, grp INTEGER, body CLOB)");
  const auto text = [](int32_t aId, const std::string& aRound) {
    std::string t = "m" + std::to_string(aId) + aRound + ":";
    while (t.size() < 5000)
      t += static_cast<char>('a' + (t.size() + static_cast<size_t>(aId)) % 26);
    return t;
  };
  constexpr int32_t kRows = 40;
  for (int32_t id = 1; id <= kRows; ++id)
    Run(Db, zvUtf8ToString("INSERT INTO memo VALUES (" + std::to_string(id) + ", " + std::to_string(id % 7) + ", '" +
                           text(id, "old") + "')"));
  // Rows compared by their length and a digest (a failure prints short lines).
  const auto digests = [](const Rows& aRows) {
    Rows out;
    for (const std::string& row : aRows)
      out.push_back(row.substr(0, row.find('|') + 1) + std::to_string(row.size()) + "/" +
                    std::to_string(std::hash<std::string>{}(row)));
    return out;
  };
  struct TCase {
    const char16_t* Sql;
    std::function<Rows()> Expected;
  };
  const std::vector<TCase> cases = {
      {u"SELECT id, body FROM memo WHERE id <= 30 ORDER BY id DESC",
       [&] {
         Rows rows;
         for (int32_t id = 30; id >= 1; --id)
           rows.push_back(std::to_string(id) + "|" + text(id, "old"));
         return rows;
       }},
      {u"SELECT id, body FROM memo WHERE id BETWEEN 3 AND 5",
       [&] {
         Rows rows;
         for (int32_t id = 3; id <= 5; ++id)
           rows.push_back(std::to_string(id) + "|" + text(id, "old"));
         return rows;
       }},
      {u"SELECT id FROM memo ORDER BY grp DESC, id",
       [&] {
         Rows rows;
         for (int32_t grp = 6; grp >= 0; --grp)
           for (int32_t id = 1; id <= kRows; ++id)
             if (id % 7 == grp) rows.push_back(std::to_string(id));
         return rows;
       }},
      {u"SELECT DISTINCT grp FROM memo ORDER BY grp",
       [&] {
         Rows rows;
         for (int32_t grp = 0; grp <= 6; ++grp)
           rows.push_back(std::to_string(grp));
         return rows;
       }},
  };
  TzvServerDatabase* other = OpenDb(NewSession());
  ASSERT_EQ(Db->TransactionStart(false, true), 0);
  // A snapshot takes a table's image at its first read of it.
  EXPECT_EQ(Run(Db, u"SELECT COUNT(*) FROM memo"), Rows{std::to_string(kRows)});
  int32_t round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    TzvKeptClient client(Db, c.Sql);
    for (int32_t run = 0; run < 2; ++run) {
      ++round;
      Run(other,
          zvUtf8ToString("UPDATE memo SET body = '" + text(round, "new") + "' WHERE id = " + std::to_string(round)));
      Run(other, zvUtf8ToString("INSERT INTO memo VALUES (" + std::to_string(100 + round) + ", 9, 'late')"));
      EXPECT_EQ(digests(client.Query()), digests(c.Expected()));
    }
  }
  ASSERT_EQ(Db->TransactionCommit(), 0);
  EXPECT_EQ(Run(Db, u"SELECT COUNT(*) FROM memo WHERE grp = 9"), Rows{std::to_string(round)});
}

// The kept aggregate row is rewritten in its run's own transaction without images from before (the table is dropped
// should the run fail): prepared aggregates over ranges that are empty, hold one row or many, and over a LIKE prefix
// on an index, re-executed with other parameters while another session inserts, renames and deletes rows between
// the executions. Every execution answers the rows committed at its moment, a cursor held over later executions
// keeps its row, an execution failing half-way (a name that does not convert) answers an error and no cursor and
// leaves nothing for the next, and the refills changed the committed images in place. Inside an explicit transaction
// the rows follow the transaction and its rollback.
TEST_F(SqlKeptResultTest, KeptAggregateRowsAreRewrittenInPlaceAcrossRangesSessionsHeldCursorsAndFailures) {
  Run(Db, u"CREATE INDEX cust_name ON cust (name)");
  TzvServerDatabase* other = OpenDb(NewSession());
  std::map<int32_t, std::pair<std::string, int32_t>> model; // id -> name, score
  const auto nameOf = [](int32_t aId) {
    // Names that convert to numbers, "ab" prefixed ones (which do not) and now and then one that does not convert.
    if (aId % 5 == 0) return "ab" + std::to_string(aId);
    return aId % 53 == 0 ? std::string("x") : std::to_string(aId * 3);
  };
  const auto put = [&](int32_t aId, const std::string& aName) {
    Run(other, zvUtf8ToString("DELETE FROM cust WHERE id = " + std::to_string(aId)));
    Run(other, Insert(aId, aName, aId % 17));
    model[aId] = {aName, aId % 17};
  };
  {
    std::string text = "INSERT INTO cust VALUES ";
    for (int32_t id = 1; id <= 400; ++id) {
      text += (id == 1 ? "(" : ", (") + std::to_string(id) + ", '" + nameOf(id) + "', " + std::to_string(id % 17) + ")";
      model[id] = {nameOf(id), id % 17};
    }
    Run(other, zvUtf8ToString(text));
  }
  TzvKeptClient totals(Db, u"SELECT COUNT(*), MIN(score), MAX(score), SUM(score) FROM cust WHERE id BETWEEN ? AND ?");
  TzvKeptClient converted(Db, u"SELECT SUM(CAST(name AS INTEGER)), COUNT(*) FROM cust WHERE id BETWEEN ? AND ? "
                              "AND name NOT LIKE 'ab%'");
  TzvKeptClient prefixed(Db, u"SELECT COUNT(*) FROM cust WHERE name LIKE 'ab%'");
  const int64_t changedBefore = zvsrChangesInPlace();
  TzvHeldCursor heldTotals, heldPrefixed;
  uint32_t seed = 4711;
  int32_t failures = 0, empties = 0, refills = 0;
  for (int32_t round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    seed = seed * 1103515245u + 12345u;
    const int32_t low = int32_t((seed >> 8) % 460) - 20;
    const int32_t high = round % 6 == 0 ? low - 1 : low + int32_t((seed >> 20) % (round % 4 == 0 ? 300 : 12));
    int64_t count = 0, sum = 0, names = 0, named = 0, prefixes = 0;
    int32_t lowest = 0, highest = 0;
    bool convertible = true;
    for (const auto& [id, row] : model) {
      if (row.first.rfind("ab", 0) == 0) ++prefixes;
      if (id < low || id > high) continue;
      lowest = count == 0 ? row.second : std::min(lowest, row.second);
      highest = count == 0 ? row.second : std::max(highest, row.second);
      ++count;
      sum += row.second;
      if (row.first.rfind("ab", 0) == 0) continue;
      ++named;
      if (row.first == "x")
        convertible = false;
      else
        names += std::stoll(row.first);
    }
    if (count == 0) ++empties;
    const Rows wantTotals{count == 0 ? "0|NULL|NULL|NULL"
                                     : std::to_string(count) + "|" + std::to_string(lowest) + "|" +
                                           std::to_string(highest) + "|" + std::to_string(sum)};
    TzvAbstractCursor* cursor = totals.Exec({low, high});
    ASSERT_EQ(totals.Code, 0);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(TzvKeptClient::Read(cursor), wantTotals);
    if (heldTotals.Cursor == nullptr && round > 0) ++refills;
    heldTotals.Step(cursor, wantTotals, round % 5 == 0);

    cursor = converted.Exec({low, high});
    if (convertible) {
      EXPECT_EQ(converted.Code, 0);
      EXPECT_EQ(TzvKeptClient::Read(cursor),
                Rows{(named == 0 ? std::string("NULL") : std::to_string(names)) + "|" + std::to_string(named)});
      if (cursor != nullptr) cursor->Close();
    } else {
      ++failures;
      EXPECT_NE(converted.Code, 0);
      EXPECT_EQ(cursor, nullptr);
    }

    const Rows wantPrefixed{std::to_string(prefixes)};
    cursor = prefixed.Exec();
    ASSERT_EQ(prefixed.Code, 0);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(TzvKeptClient::Read(cursor), wantPrefixed);
    heldPrefixed.Step(cursor, wantPrefixed, round % 7 == 3);

    // The other session changes rows before the next execution: a new row, a renamed one (in or out of the prefix,
    // or one that does not convert) and a deleted one.
    const int32_t touched = 1 + int32_t((seed >> 4) % 400);
    put(touched, round % 3 == 0 ? "ab" + std::to_string(round) : round % 3 == 1 ? "x" : std::to_string(round));
    put(400 + round, nameOf(400 + round));
    const int32_t gone = 1 + int32_t((seed >> 12) % 420);
    Run(other, zvUtf8ToString("DELETE FROM cust WHERE id = " + std::to_string(gone)));
    model.erase(gone);
  }
  EXPECT_GT(failures, 10);
  EXPECT_GT(empties, 10);
  EXPECT_GE(zvsrChangesInPlace() - changedBefore, int64_t(refills)) << "the aggregate rows copied the images";

  // Inside an explicit transaction: the session's own insert is counted, and no more after the rollback.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  Run(Db, Insert(5000, "ab-in-transaction", 1));
  int64_t prefixes = 0;
  for (const auto& [id, row] : model)
    if (row.first.rfind("ab", 0) == 0) ++prefixes;
  EXPECT_EQ(prefixed.Query(), Rows{std::to_string(prefixes + 1)});
  EXPECT_EQ(totals.Query({5000, 5000}), Rows{"1|1|1|1"});
  ASSERT_EQ(Db->TransactionRollback(), 0);
  EXPECT_EQ(prefixed.Query(), Rows{std::to_string(prefixes)});
  EXPECT_EQ(totals.Query({5000, 5000}), Rows{"0|NULL|NULL|NULL"});
}

// A table's COUNT(*) without a condition keeps its one-row result too: re-executed while another session inserts and
// deletes, each answer is the committed count, a held cursor keeps its own, and the refills change the kept result's
// blocks in place (no images from before).
TEST_F(SqlKeptResultTest, AKeptTableCountIsRewrittenInPlaceWhileAnotherSessionChangesTheTable) {
  TzvServerDatabase* other = OpenDb(NewSession());
  Run(other, u"INSERT INTO cust VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)");
  int64_t rows = 3;
  TzvKeptClient counted(Db, u"SELECT COUNT(*) FROM cust");
  const int64_t changedBefore = zvsrChangesInPlace();
  TzvHeldCursor held;
  int32_t refills = 0;
  for (int32_t round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const Rows want{std::to_string(rows)};
    TzvAbstractCursor* cursor = counted.Exec();
    ASSERT_EQ(counted.Code, 0);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(TzvKeptClient::Read(cursor), want);
    if (held.Cursor == nullptr && round > 0) ++refills;
    held.Step(cursor, want, round % 4 == 1);
    if (round % 3 == 2) {
      Run(other, zvUtf8ToString("DELETE FROM cust WHERE id = " + std::to_string(100 + round - 1)));
      --rows;
    }
    Run(other, Insert(100 + round, "n" + std::to_string(round), round));
    ++rows;
  }
  EXPECT_GE(zvsrChangesInPlace() - changedBefore, int64_t(refills)) << "the count's rows copied the images";
}

// ---- the client's copy after its close -----------------------------------------------------------------------------

namespace {

// Counts the lives of the engine objects made while it runs: the engine's creation and destruction calls, and an
// extender per object that counts its eaCreate (after) and eaDestroy (before) and its own end.
struct TzvLifeCounts {
  int32_t Created = 0, Destroyed = 0, CreateNotes = 0, DestroyNotes = 0, ExtendersFreed = 0;
};

class TzvLifeExtender : public TzvBaseEngineExtender {
public:
  TzvLifeExtender(TzvBaseEngineMonitor* aMonitor, TzvExtendableServerObject* aObject, TzvLifeCounts& aCounts)
      : TzvBaseEngineExtender(aMonitor, aObject, TzvEngineActions{TzvEngineAction::eaCreate, TzvEngineAction::eaDestroy}),
        fCounts(aCounts) {}
  ~TzvLifeExtender() override { ++fCounts.ExtendersFreed; }
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) override {
    if (aAction == TzvEngineAction::eaCreate && !aBefore) ++fCounts.CreateNotes;
    if (aAction == TzvEngineAction::eaDestroy && aBefore) ++fCounts.DestroyNotes;
    return 0;
  }

private:
  TzvLifeCounts& fCounts;
};

class TzvLifeMonitor : public TzvBaseEngineMonitor {
public:
  void ExtendableObjectCreated(TzvExtendableServerObject* aObject) override {
    std::lock_guard<std::mutex> guard(Lock);
    ++Counts.Created;
    new TzvLifeExtender(this, aObject, Counts);
  }
  void ExtendableObjectDestroyed(TzvExtendableServerObject*) override {
    std::lock_guard<std::mutex> guard(Lock);
    ++Counts.Destroyed;
  }
  std::mutex Lock;
  TzvLifeCounts Counts;
};

// The object behind aHandle for session aSession, or the lookup's code.
TzvResult LookupCursor(TzvSessionID aSession, TzvBaseID aHandle, TzvAbstractCursor*& aCursor) {
  return TzvAbstractServerObject::LookupByID<TzvAbstractCursor>(aSession, aHandle, aCursor);
}

bool RejectEveryRow(void*, const void*) { return false; }

} // namespace

// The cursor a client closed is gone for everyone, whatever the next execution makes of its object: its handle is
// refused until the next execution hands it out again (in its session; in another always), a weak reference held
// over the close sees it gone (the next life's sees it alive, whether or not one was held over the last close), the
// engine and the database no longer count it, nor the live objects its handle. The next execution's cursor comes
// under the same handle, with a monitor of its own, and starts as a new copy does: none of the filter, filter
// time-out, option or time-out the client gave the closed one, the read-only mark of a result. The other session's
// cursors never get that handle's slot.
TEST_F(SqlKeptResultTest, AClosedCopyIsGoneForEveryoneAndTheNextCursorStartsAsANewOne) {
  InsertNamed(4);
  TzvServerDatabase* other = OpenDb(NewSession());
  TzvKeptClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  TzvKeptClient otherSelect(other, u"SELECT name, score FROM cust WHERE id = ?");
  ASSERT_EQ(select.Query({4}), Rows{"c4|40"});
  ASSERT_EQ(otherSelect.Query({4}), Rows{"c4|40"});
  const int32_t engineCursors = Engine->CursorCount();
  const int32_t databaseCursors = Db->CursorCount();
  const uint32_t liveObjects = TzvAbstractServerObject::LiveObjectCount();

  constexpr uint32_t cSlotMask = 0xFFFFF;
  TzvBaseID closed = 0;
  uint32_t timeout = 0;
  for (int32_t round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int32_t key = round % 4 + 1;
    TzvAbstractCursor* cursor = select.Exec({key});
    ASSERT_EQ(select.Code, 0);
    ASSERT_NE(cursor, nullptr);
    const TzvBaseID handle = cursor->RemoteID();
    const TzvSessionID session = cursor->SessionID();
    TzvAbstractCursor* found = nullptr;
    ASSERT_EQ(LookupCursor(session, handle, found), 0);
    EXPECT_EQ(found, cursor);
    EXPECT_EQ(LookupCursor(other->SessionID(), handle, found), zvrcInvalidHandle) << "another session's handle";
    if (closed != 0) {
      EXPECT_EQ(handle, closed) << "the last execution's handle";
    }
    EXPECT_EQ(Engine->CursorCount(), engineCursors + 1);
    EXPECT_EQ(Db->CursorCount(), databaseCursors + 1);
    // The waiting copy's handle stays issued while it waits (refused), so its next life adds none.
    EXPECT_EQ(TzvAbstractServerObject::LiveObjectCount(), liveObjects);

    // As a new copy: read-only, the statement's time-outs, no filter, no option.
    auto* table = dynamic_cast<TzvServerTableCursor*>(cursor);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->IsReadOnly());
    EXPECT_TRUE(cursor->IsResultSet);
    EXPECT_EQ(table->Filter(), nullptr);
    EXPECT_EQ(table->FilterTimeout(), zvcDefaultFilterTimeout);
    if (round == 0) timeout = cursor->Timeout();
    EXPECT_EQ(cursor->Timeout(), timeout);
    EXPECT_NE(timeout, 3u);
    TzvString value;
    EXPECT_NE(cursor->OptionGet(u"A23_MARK", value), 0) << zvStringToUtf8(value);
    TzvRef<IzvLifetimeMonitorRef> monitor = table->GetLifetimeMonitor();
    ASSERT_TRUE(monitor->IsAlive());
    EXPECT_EQ(TzvKeptClient::Read(cursor), Rows{"c" + std::to_string(key) + "|" + std::to_string(key * 10)});

    // What a client may leave on its cursor: a filter that passes nothing, time-outs, an option.
    TzvFilterID filter = 0;
    ASSERT_EQ(cursor->FilterAddCallback(nullptr, &RejectEveryRow, filter, true), 0);
    ASSERT_EQ(cursor->FilterSetTimeout(7), 0);
    cursor->SetTimeout(3);
    ASSERT_EQ(cursor->OptionSet(u"A23_MARK", u"1"), 0);
    EXPECT_EQ(TzvKeptClient::Read(cursor), Rows{});

    // The other session's statement runs beside it with cursors of its own.
    TzvAbstractCursor* beside = otherSelect.Exec({key});
    ASSERT_NE(beside, nullptr);
    EXPECT_NE(beside->RemoteID() & cSlotMask, handle & cSlotMask);
    EXPECT_EQ(LookupCursor(session, beside->RemoteID(), found), zvrcInvalidHandle);
    EXPECT_EQ(LookupCursor(other->SessionID(), handle, found), zvrcInvalidHandle);

    // Odd rounds let go of the weak reference before the close: nobody then holds one of that life, and the next
    // life's monitor must still answer alive (its check above), while a reference held over a close sees it dead.
    if (round % 2 == 1) monitor = nullptr;
    EXPECT_EQ(cursor->Close(), 0);
    if (monitor) {
      EXPECT_FALSE(monitor->IsAlive()) << "a weak reference of the closed cursor";
    }
    EXPECT_EQ(LookupCursor(session, handle, found), zvrcInvalidHandle) << "the closed cursor's handle";
    EXPECT_EQ(LookupCursor(other->SessionID(), handle, found), zvrcInvalidHandle);
    // Cursors the other session makes while this one waits closed never take its slot.
    std::vector<TzvAbstractCursor*> made;
    for (int32_t i = 0; i < 20; ++i) {
      made.push_back(otherSelect.Exec({key}));
      ASSERT_NE(made.back(), nullptr);
      EXPECT_NE(made.back()->RemoteID() & cSlotMask, handle & cSlotMask);
    }
    for (TzvAbstractCursor* c : made) EXPECT_EQ(c->Close(), 0);
    EXPECT_EQ(Engine->CursorCount(), engineCursors + 1) << "the other session's cursor only";
    EXPECT_EQ(Db->CursorCount(), databaseCursors);
    EXPECT_EQ(TzvKeptClient::Read(beside), Rows{"c" + std::to_string(key) + "|" + std::to_string(key * 10)});
    EXPECT_EQ(beside->Close(), 0);
    EXPECT_EQ(Engine->CursorCount(), engineCursors);
    EXPECT_EQ(TzvAbstractServerObject::LiveObjectCount(), liveObjects);
    closed = handle;
  }
  // Another text on the statement drops the kept result, and with it the copy waiting in its dock: that handle is
  // withdrawn for good (refused in its session, never again its object's), the other session's waiting copy untouched.
  select.Prepare(u"SELECT score FROM cust WHERE id = ?");
  TzvAbstractCursor* found = nullptr;
  EXPECT_EQ(LookupCursor(Db->SessionID(), closed, found), zvrcInvalidHandle);
  TzvAbstractCursor* next = select.Exec({2});
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next->RemoteID(), closed);
  EXPECT_EQ(TzvKeptClient::Read(next), Rows{"20"});
  EXPECT_EQ(next->Close(), 0);
  EXPECT_EQ(LookupCursor(Db->SessionID(), closed, found), zvrcInvalidHandle);
  EXPECT_EQ(otherSelect.Query({3}), Rows{"c3|30"});
  EXPECT_EQ(Engine->CursorCount(), engineCursors);
}

// The cursor a kept result hands out shares its session's lock: while another thread of the session holds it, every
// call on the cursor is refused (8455) and does nothing, its close included, which must neither end the cursor's life
// nor put it back for the next execution. Once the holder lets go the cursor reads its row, its close is answered,
// and the next execution hands out the object again under the same handle with its own row. A second session's
// statement and cursor run beside the hold.
TEST_F(SqlKeptResultTest, AResultCursorUsedFromAnotherThreadOfItsSessionIsRefusedAndStaysOpen) {
  InsertNamed(3);
  TzvKeptClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  ASSERT_EQ(select.Query({3}), Rows{"c3|30"});
  TzvAbstractCursor* cursor = select.Exec({1});
  ASSERT_NE(cursor, nullptr);
  const TzvBaseID handle = cursor->RemoteID();
  const TzvSessionID session = cursor->SessionID();
  TzvSimpleLock* lock = static_cast<TzvSimpleLock*>(cursor->SessionLock());
  std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 16u);
  const auto codeOf = [](const std::function<TzvResult()>& aCall) -> TzvResult {
    try {
      return aCall();
    } catch (const EzvBaseException& e) {
      return e.ErrorCode();
    }
  };
  const struct {
    const char* Name;
    std::function<TzvResult()> Call;
  } calls[] = {
      {"SetToBegin", [&] { return cursor->SetToBegin(); }},
      {"RecordGetNext", [&] { return cursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data()); }},
      {"Close", [&] { return cursor->Close(); }},
  };
  {
    TzvHeldOnOtherThread holder([&] { lock->Lock(); },
                                [&] {
                                  TzvResult r = 0;
                                  lock->Unlock(r);
                                });
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : calls) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(codeOf(c.Call), zvrcSystemReentered);
        TzvAbstractCursor* found = nullptr;
        EXPECT_EQ(LookupCursor(session, handle, found), 0) << "a refused call left the cursor open";
        EXPECT_EQ(found, cursor);
      }
    }
    TzvKeptClient otherSelect(OpenDb(NewSession()), u"SELECT name, score FROM cust WHERE id = ?");
    EXPECT_EQ(otherSelect.Query({2}), Rows{"c2|20"});
  }
  EXPECT_EQ(lock->LockingThread(), 0u);
  EXPECT_EQ(TzvKeptClient::Read(cursor), Rows{"c1|10"});
  EXPECT_EQ(cursor->Close(), 0);
  TzvAbstractCursor* found = nullptr;
  EXPECT_EQ(LookupCursor(session, handle, found), zvrcInvalidHandle);
  TzvAbstractCursor* next = select.Exec({2});
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->RemoteID(), handle);
  EXPECT_EQ(TzvKeptClient::Read(next), Rows{"c2|20"});
  EXPECT_EQ(next->Close(), 0);
  EXPECT_EQ(select.Query({3}), Rows{"c3|30"});
}

// Three sessions run the same point select, each closing its cursor so that a copy waits for its next execution.
// Whatever comes between (a cursor held over the next execution, an execution that fails after a good one, a
// transaction's rollback, another session ending with its copy waiting, the base table dropped and made anew with
// other columns), every execution answers its own row, and what waits goes with its session or its statement.
TEST_F(SqlKeptResultTest, WaitingCopiesGoWithTheirSessionAndTheirBaseTable) {
  for (int32_t id = 1; id <= 4; ++id) Run(Db, Insert(id, id == 3 ? "x" : std::to_string(id * 11), id));
  const TzvString text = u"SELECT name, CAST(name AS INTEGER) FROM cust WHERE id = ?";
  const auto row = [](int32_t aId) { return Rows{std::to_string(aId * 11) + "|" + std::to_string(aId * 11)}; };
  TzvServerSession* third = NewSession();
  TzvServerDatabase* dbs[3] = {Db, OpenDb(NewSession()), OpenDb(third)};
  TzvKeptClient a(dbs[0], text), b(dbs[1], text), c(dbs[2], text);
  TzvKeptClient* const clients[3] = {&a, &b, &c};
  for (int32_t round = 0; round < 2; ++round)
    for (TzvKeptClient* client : clients)
      for (int32_t id : {1, 2, 4}) EXPECT_EQ(client->Query({id}), row(id));

  // A cursor held while the same statement runs again keeps its row; the next executions answer theirs.
  TzvAbstractCursor* held = a.Exec({2});
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(TzvKeptClient::Read(held), row(2));
  TzvAbstractCursor* next = a.Exec({4});
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(b.Query({1}), row(1));
  EXPECT_EQ(TzvKeptClient::Read(next), row(4));
  EXPECT_EQ(TzvKeptClient::Read(held), row(2));
  EXPECT_EQ(held->Close(), 0);
  EXPECT_EQ(next->Close(), 0);
  EXPECT_EQ(a.Query({1}), row(1));

  // An execution that fails after a good one hands out nothing; the next answers its own row.
  for (TzvKeptClient* client : {&a, &b}) {
    EXPECT_EQ(client->Exec({3}), nullptr);
    EXPECT_NE(client->Code, 0);
    EXPECT_EQ(client->Query({2}), row(2));
    EXPECT_EQ(client->Exec({3}), nullptr);
    EXPECT_EQ(client->Query({4}), row(4));
  }

  // Inside a transaction the session sees its own change; after the rollback nobody does.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  Run(Db, u"UPDATE cust SET name = '55' WHERE id = 1");
  EXPECT_EQ(a.Query({1}), (Rows{"55|55"}));
  ASSERT_EQ(Db->TransactionRollback(), 0);
  EXPECT_EQ(a.Query({1}), row(1));
  EXPECT_EQ(b.Query({1}), row(1));

  // The third session ends while its copy waits; the others run on.
  EXPECT_EQ(c.Query({4}), row(4));
  c.Abandon();
  std::erase(Sessions, third);
  third->Free();
  for (int32_t round = 0; round < 3; ++round) {
    EXPECT_EQ(a.Query({4}), row(4));
    EXPECT_EQ(b.Query({2}), row(2));
  }

  // The base table dropped while both copies wait: the executions fail; made anew with other columns, they answer
  // the new table's rows.
  Run(Db, u"DROP TABLE cust");
  for (TzvKeptClient* client : {&a, &b}) {
    EXPECT_EQ(client->Exec({1}), nullptr);
    EXPECT_NE(client->Code, 0);
  }
  Run(Db, u"CREATE TABLE cust (id INTEGER PRIMARY KEY, note VARCHAR(8), name VARCHAR(40))");
  Run(Db, u"INSERT INTO cust VALUES (1, 'a', '101'), (2, 'b', '202')");
  for (int32_t round = 0; round < 3; ++round) {
    EXPECT_EQ(a.Query({1}), (Rows{"101|101"}));
    EXPECT_EQ(b.Query({2}), (Rows{"202|202"}));
    EXPECT_EQ(a.Query({3}), Rows{});
  }
}

// Three databases (two of one session, one of another) run the same prepared select, each closing its cursor so that
// a copy waits for the next execution. Between rounds the table changes under them: another session's update, insert
// and delete, this session's own uncommitted update (then rolled back). Every execution answers what a fresh
// statement of its database answers at that moment; a waiting copy is no open cursor of its database or the engine,
// and goes with its database when that is freed while it waits.
TEST_F(SqlKeptResultTest, WaitingCopiesAreNoOpenCursorsWhileTheirTableChangesUnderThem) {
  for (int32_t id = 1; id <= 4; ++id) Run(Db, Insert(id, "c" + std::to_string(id), id * 10));
  const TzvString text = u"SELECT * FROM cust WHERE id = ?";
  TzvServerDatabase* other = OpenDb(NewSession());
  TzvKeptClient select(Db, text), otherSelect(other, text);
  EXPECT_EQ(select.Query({1}), Rows{"1|c1|10"});
  EXPECT_EQ(otherSelect.Query({1}), Rows{"1|c1|10"});
  const int32_t engineTwo = Engine->CursorCount();
  const uint32_t liveTwo = TzvAbstractServerObject::LiveObjectCount();
  TzvServerDatabase* second = OpenDb(Session);
  auto secondSelect = std::make_unique<TzvKeptClient>(second, text);
  EXPECT_EQ(secondSelect->Query({1}), Rows{"1|c1|10"});
  TzvServerDatabase* const dbs[3] = {Db, other, second};
  TzvKeptClient* const clients[3] = {&select, &otherSelect, secondSelect.get()};
  int32_t counts[3];
  for (int32_t i = 0; i < 3; ++i) counts[i] = dbs[i]->CursorCount();
  const int32_t engineCursors = Engine->CursorCount();
  const auto agree = [&](int32_t aFirst, int32_t aLast) {
    for (int32_t i = aFirst; i <= aLast; ++i)
      for (int32_t key = 1; key <= 5; ++key) {
        SCOPED_TRACE("database " + std::to_string(i) + " key " + std::to_string(key));
        TzvKeptClient fresh(dbs[i], text);
        const Rows want = fresh.Query({key});
        EXPECT_EQ(clients[i]->Query({key}), want);
        EXPECT_EQ(clients[i]->Query({key}), want) << "the refill of the kept result";
      }
  };
  // The client's cursor counts while it is open, in its database and the engine, and not once it waits closed.
  const auto counted = [&] {
    for (int32_t i = 0; i < 3; ++i) {
      TzvAbstractCursor* live = clients[i]->Exec({2});
      ASSERT_NE(live, nullptr);
      EXPECT_EQ(dbs[i]->CursorCount(), counts[i] + 1) << "the open cursor, " << i;
      EXPECT_EQ(Engine->CursorCount(), engineCursors + 1);
      EXPECT_EQ(live->Close(), 0);
      EXPECT_EQ(dbs[i]->CursorCount(), counts[i]) << "a waiting copy counted, " << i;
      EXPECT_EQ(Engine->CursorCount(), engineCursors);
    }
  };
  struct TzvChange {
    bool Own; // this session's, inside a transaction it rolls back; else the other session's
    const char* Sql;
  };
  const TzvChange changes[] = {
      {false, "UPDATE cust SET name = 'u2' WHERE id = 2"},
      {true, "UPDATE cust SET score = 33, name = 'own' WHERE id = 3"},
      {false, "INSERT INTO cust VALUES (5, 'c5', 50)"},
      {true, "DELETE FROM cust WHERE id = 4"},
      {false, "DELETE FROM cust WHERE id = 1"},
      {true, "INSERT INTO cust VALUES (1, 'mine', 1)"},
  };
  for (const TzvChange& change : changes) {
    SCOPED_TRACE(change.Sql);
    if (!change.Own) {
      Run(other, zvUtf8ToString(change.Sql));
      agree(0, 2);
      counted();
      continue;
    }
    // This session's own change: its statements of the same database see it until the rollback.
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    Run(Db, zvUtf8ToString(change.Sql));
    agree(0, 0);
    ASSERT_EQ(Db->TransactionRollback(), 0);
    agree(0, 2);
    counted();
  }
  // The second database goes while its copy waits: with it its statement, kept result and copy.
  secondSelect->Abandon();
  second->Free();
  EXPECT_EQ(Engine->CursorCount(), engineTwo);
  EXPECT_EQ(TzvAbstractServerObject::LiveObjectCount(), liveTwo);
  EXPECT_EQ(select.Query({2}), Rows{"2|u2|20"});
  EXPECT_EQ(otherSelect.Query({3}), Rows{"3|c3|30"});
}

// Extenders see every life of a client's cursor begin and end, whatever becomes of its object: the engine's
// monitors are told of each creation and each end, every extender gets its eaCreate and its eaDestroy and is freed
// with its object's life.
TEST_F(SqlKeptResultTest, ExtendersSeeEachLifeOfTheClientsCursorBeginAndEnd) {
  for (int32_t id = 1; id <= 3; ++id) Run(Db, Insert(id, "c" + std::to_string(id), id));
  TzvKeptClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  ASSERT_EQ(select.Query({1}), Rows{"c1|1"});
  auto* monitor = new TzvLifeMonitor();
  monitor->SetServerEngine(Engine);
  monitor->SetActive(true);
  TzvLifeCounts before;
  for (int32_t round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> guard(monitor->Lock);
      before = monitor->Counts;
    }
    TzvAbstractCursor* cursor = select.Exec({round % 3 + 1});
    ASSERT_NE(cursor, nullptr);
    auto* table = dynamic_cast<TzvServerTableCursor*>(cursor);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->ExtenderCount(), 1) << "the monitor's extender of this life";
    EXPECT_EQ(TzvKeptClient::Read(cursor), Rows{"c" + std::to_string(round % 3 + 1) + "|" + std::to_string(round % 3 + 1)});
    EXPECT_EQ(cursor->Close(), 0);
    std::lock_guard<std::mutex> guard(monitor->Lock);
    const TzvLifeCounts& now = monitor->Counts;
    EXPECT_GE(now.Created - before.Created, 1);
    EXPECT_EQ(now.Created - before.Created, now.Destroyed - before.Destroyed);
    EXPECT_EQ(now.CreateNotes - before.CreateNotes, now.Created - before.Created);
    EXPECT_EQ(now.DestroyNotes - before.DestroyNotes, now.Created - before.Created);
    EXPECT_EQ(now.ExtendersFreed - before.ExtendersFreed, now.Created - before.Created);
  }
  monitor->SetActive(false);
  monitor->Free();
  EXPECT_EQ(select.Query({2}), Rows{"c2|2"});
}

// A kept one-row result refilled by one row has its row overwritten in its slot (the emptying goes with the refill's
// batch): one changed block per refill where emptying and adding changed the header and data block twice. Around
// those refills the same statement answers empty ranges, several rows, a run failing half-way on a row that does
// not convert and rows another session changes between the executions, some cursors held over the next execution:
// every answer exact, the held cursors keep theirs.
TEST_F(SqlKeptResultTest, OneRowRefillsOverwriteTheKeptRowAmongEmptyManyHeldAndFailedRuns) {
  TzvServerDatabase* other = OpenDb(NewSession());
  constexpr int32_t kRows = 60;
  const auto bad = [](int32_t aId) { return aId % 13 == 0; };
  std::map<int32_t, int32_t> value; // id -> the number its name holds
  std::string values;
  for (int32_t id = 1; id <= kRows; ++id) {
    value[id] = id * 3;
    values += (id > 1 ? ", (" : "(") + std::to_string(id) + ", '" + (bad(id) ? "x" : std::to_string(id * 3)) +
              "', " + std::to_string(id) + ")";
  }
  Run(Db, zvUtf8ToString("INSERT INTO cust VALUES " + values));
  TzvKeptClient select(Db, u"SELECT id, CAST(name AS INTEGER) FROM cust WHERE id BETWEEN ? AND ?");

  // (from, to, hold): one row, none, several, a failing one, one again after each.
  struct TStep {
    int32_t From, To;
    bool Hold;
  };
  // A run failing after its first row (12..13, 25..26) holds that row unsent when it fails.
  const TStep steps[] = {{5, 5, false},   {6, 6, false},   {7, 7, false},   {70, 80, false}, {8, 8, false},
                         {9, 11, false},  {12, 12, false}, {13, 13, false}, {14, 14, false}, {15, 15, true},
                         {16, 16, false}, {17, 17, false}, {20, 25, true},  {21, 21, false}, {22, 22, false},
                         {2, 1, false},   {3, 3, false},   {26, 26, false}, {26, 26, false}, {27, 27, false},
                         {12, 13, false}, {28, 28, false}, {25, 26, false}, {25, 25, false}, {24, 24, false}};
  int32_t oneRowRefills = 0;
  int64_t refillChanges = 0; // blocks the one-row refills changed
  size_t lastRows = 0;
  bool lastKept = false;
  TzvHeldCursor held;
  for (int32_t round = 0; round < 3; ++round)
    for (const TStep& step : steps) {
      SCOPED_TRACE(std::to_string(round) + ": " + std::to_string(step.From) + ".." + std::to_string(step.To));
      bool fails = false;
      Rows expected;
      for (int32_t id = step.From; id <= step.To && id <= kRows; ++id) {
        fails = fails || bad(id);
        expected.push_back(std::to_string(id) + "|" + std::to_string(value[id]));
      }
      const bool heldBefore = held.Cursor != nullptr;
      const int64_t changedBefore = zvsrChangesInPlace();
      TzvAbstractCursor* cursor = zvExecRange(select, step.From, step.To, fails, expected);
      if (cursor == nullptr) {
        lastKept = false;
        continue;
      }
      if (lastKept && !heldBefore && lastRows == 1 && expected.size() == 1) {
        ++oneRowRefills;
        refillChanges += zvsrChangesInPlace() - changedBefore;
      }
      lastKept = true;
      lastRows = expected.size();
      std::sort(expected.begin(), expected.end());
      held.Step(cursor, expected, step.Hold);
      // Another session changes the next row between the executions.
      const int32_t next = step.To + 1;
      if (next <= kRows && !bad(next)) {
        value[next] += 1000;
        Run(other, zvUtf8ToString("UPDATE cust SET name = '" + std::to_string(value[next]) + "' WHERE id = " +
                                  std::to_string(next)));
      }
    }
  EXPECT_GT(oneRowRefills, 12);
  // Emptying and adding changed four blocks per refill (the header and the data block twice); an overwrite changes
  // the data block and stamps the header, once each.
  EXPECT_EQ(refillChanges, int64_t(2) * oneRowRefills) << "the one-row refills were not overwrites";
}

// A one-row refill overwrites the kept row in place, and the result table still reads as changed by it: the table's
// current LSN (its header's) follows every refill, so the database's changed-table check names the result cursor's
// table after each execution and not again until the next one. Over the same executions the result's fetches come
// from the blocks its file holds (the header as well as the data block): only the first refills take the lock.
TEST_F(SqlKeptResultTest, EachOneRowRefillMarksItsKeptResultChanged) {
  constexpr int32_t kKeys = 8, kExecutions = 40;
  for (int32_t id = 1; id <= kKeys; ++id) Run(Db, Insert(id, "n" + std::to_string(id), id));
  TzvKeptClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  const auto listed = [](const TzvStringList& aList, const TzvString& aName) {
    for (int32_t i = 0; i < aList.Count(); ++i)
      if (aList.Strings(i) == aName) return true;
    return false;
  };
  int64_t ownBefore = 0;
  for (int32_t n = 0; n < kExecutions; ++n) {
    SCOPED_TRACE("execution " + std::to_string(n));
    // The third execution on overwrites (the first makes the table, the second empties and adds).
    if (n == 3) ownBefore = zvsrOwnBlockFetches();
    const int32_t key = 1 + (n * 3) % kKeys;
    TzvAbstractCursor* cursor = select.Exec({key});
    ASSERT_NE(cursor, nullptr);
    const TzvString table = cursor->FullName();
    TzvStringList changed;
    ASSERT_EQ(Db->GetChangedTables(changed), 0);
    EXPECT_EQ(TzvKeptClient::Read(cursor), (Rows{"n" + std::to_string(key) + "|" + std::to_string(key)}));
    if (n > 0) {
      EXPECT_TRUE(listed(changed, table)) << "the refilled result does not read as changed";
    }
    TzvStringList again;
    ASSERT_EQ(Db->GetChangedTables(again), 0);
    EXPECT_FALSE(listed(again, table)) << "the result reads as changed without an execution";
    cursor->Close();
  }
  // Each overwrite's fetches (the header and the data block) and the rest of the execution's fetches of the result:
  // four a point select, none of them under the cache lock (the cursor's first read takes the row the overwrite left
  // without a fetch, the step past it knows the end).
  EXPECT_GE(zvsrOwnBlockFetches() - ownBefore, int64_t(4) * (kExecutions - 3)) << "the kept result took the lock";
}

// Two sessions each own half of the keys and run the prepared point select on threads of their own: mostly alone
// (the statement's own transaction refills its kept result, private to that transaction, and commits it), every
// third round inside a transaction of their own that updates one of their keys, selects it there and commits or
// rolls back (the kept result is then written under the session's transaction and committed with the update), and
// now and then with the cursor held over the next execution (the refill is then not private). A session's own keys
// answer exactly what it last committed, inside its transaction its own update; the other session's keys answer
// whole rows, never a rolled-back value and never older than the other's last finished commit.
TEST_F(SqlKeptResultTest, TwoSessionsPointSelectsAnswerExactlyAroundTheirOwnCommitsAndRollbacks) {
  constexpr int32_t cKeys = 32, cRounds = 240;
  std::string values;
  for (int32_t id = 0; id < cKeys; ++id) values += (id > 0 ? ", (" : "(") + std::to_string(id) + ", 'n0', 0)";
  Run(Db, zvUtf8ToString("INSERT INTO cust VALUES " + values));
  const TzvString point = u"SELECT name, score FROM cust WHERE id = ?";
  const auto row = [](int32_t aValue) { return Rows{"n" + std::to_string(aValue) + "|" + std::to_string(aValue)}; };
  std::vector<std::atomic<int32_t>> committed(cKeys);
  TzvServerDatabase* dbs[2] = {Db, OpenDb(NewSession())};
  const auto session = [&](int32_t aSide) {
    TzvServerDatabase* db = dbs[aSide];
    TzvKeptClient select(db, point);
    std::vector<int32_t> mine(cKeys, 0);
    TzvAbstractCursor* held = nullptr;
    Rows heldRows;
    // A cursor is held over the next execution only outside the session's transactions (a rollback takes back what
    // the transaction wrote, its results too).
    const auto ask = [&](int32_t aKey, bool aMayHold = true) -> Rows {
      TzvAbstractCursor* cursor = select.Exec({aKey});
      EXPECT_EQ(select.Code, 0) << "side " << aSide << " key " << aKey;
      if (cursor == nullptr) return {};
      Rows rows = TzvKeptClient::Read(cursor);
      if (held != nullptr) {
        EXPECT_EQ(TzvKeptClient::Read(held), heldRows) << "side " << aSide << ": a held cursor lost its rows";
        held->Close();
        held = nullptr;
      }
      if (aMayHold && aKey % 5 == 0) {
        held = cursor;
        heldRows = rows;
      } else {
        cursor->Close();
      }
      return rows;
    };
    for (int32_t round = 1; round <= cRounds && !::testing::Test::HasFailure(); ++round) {
      const int32_t own = ((round * 7) % (cKeys / 2)) * 2 + aSide;
      const int32_t theirs = ((round * 5) % (cKeys / 2)) * 2 + 1 - aSide;
      if (round % 3 == 0) {
        const bool rollBack = round % 2 == 0;
        const int32_t value = rollBack ? -round : round;
        ASSERT_EQ(db->TransactionStart(false, false), 0);
        Run(db, zvUtf8ToString("UPDATE cust SET name = 'n" + std::to_string(value) + "', score = " +
                               std::to_string(value) + " WHERE id = " + std::to_string(own)));
        EXPECT_EQ(ask(own, false), row(value)) << "side " << aSide << " round " << round << ": its own update";
        if (rollBack) {
          EXPECT_EQ(db->TransactionRollback(), 0);
        } else {
          EXPECT_EQ(db->TransactionCommit(), 0);
          mine[size_t(own)] = value;
          committed[size_t(own)].store(value);
        }
      }
      EXPECT_EQ(ask(own), row(mine[size_t(own)])) << "side " << aSide << " round " << round;
      const int32_t floor = committed[size_t(theirs)].load();
      const Rows rows = ask(theirs);
      ASSERT_TRUE(WholePointRow(rows)) << "side " << aSide << " key " << theirs << ": "
                                       << (rows.empty() ? "no row" : rows[0]);
      const int32_t score = std::stoi(rows[0].substr(rows[0].find('|') + 1));
      EXPECT_GE(score, floor) << "side " << aSide << " key " << theirs << ": a rolled-back or older row";
    }
    if (held != nullptr) held->Close();
  };
  std::thread first(session, 0);
  std::thread second(session, 1);
  first.join();
  second.join();
  // Afterwards both sessions read every key as last committed.
  for (TzvServerDatabase* db : dbs) {
    TzvKeptClient select(db, point);
    for (int32_t key = 0; key < cKeys; ++key)
      EXPECT_EQ(select.Query({key}), row(committed[size_t(key)].load())) << "key " << key;
  }
}

// A transaction that only read gives its table back at its commit: another session's writer that waited behind it
// passes then, and the reader's next statement sees what it committed. A nested level that only read gives the table
// back when it is rolled back; a snapshot keeps no writer waiting and sees the writer's commit only after its own end.
TEST_F(SqlKeptResultTest, AReadOnlyTransactionsEndLetsTheWriterWaitingBehindItPass) {
  Run(Db, u"INSERT INTO cust VALUES (1, 'n0', 0)");
  TzvServerDatabase* other = OpenDb(NewSession());
  TzvKeptClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  const auto row = [](int32_t aValue) { return Rows{"n" + std::to_string(aValue) + "|" + std::to_string(aValue)}; };
  const auto update = [](int32_t aValue) {
    return zvUtf8ToString("UPDATE cust SET name = 'n" + std::to_string(aValue) + "', score = " +
                          std::to_string(aValue) + " WHERE id = 1");
  };
  // The other session's update on a thread of its own; aEnd ends what holds it back once it waits.
  const auto writerWaitsFor = [&](int32_t aValue, const std::function<void()>& aEnd) {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      tid = zvplCurrentThreadId();
      Run(other, update(aValue));
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((tid.load() == 0 || !zvTestThreadIsBlocked(tid.load())) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_FALSE(done.load()) << "the writer passed a reader's transaction";
    aEnd();
    writer.join();
    EXPECT_TRUE(done.load());
  };

  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  EXPECT_EQ(select.Query({1}), row(0));
  writerWaitsFor(1, [&] { EXPECT_EQ(Db->TransactionCommit(), 0); });
  EXPECT_EQ(select.Query({1}), row(1));

  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  // The nested level's read links the table at that level.
  EXPECT_EQ(select.Query({1}), row(1));
  writerWaitsFor(2, [&] { EXPECT_EQ(Db->TransactionRollback(), 0); });
  EXPECT_EQ(select.Query({1}), row(2)) << "level 0 reads what the writer committed";
  EXPECT_EQ(Db->TransactionCommit(), 0);
  EXPECT_EQ(select.Query({1}), row(2));

  ASSERT_EQ(Db->TransactionStart(false, true), 0);
  EXPECT_EQ(select.Query({1}), row(2));
  Run(other, update(3));
  EXPECT_EQ(select.Query({1}), row(2)) << "the snapshot reads its own version";
  EXPECT_EQ(Db->TransactionCommit(), 0);
  EXPECT_EQ(select.Query({1}), row(3));
  Run(other, update(4));
  EXPECT_EQ(select.Query({1}), row(4)) << "the next statement's own transaction";
}

// A session's point selects take the index's root from their last read of it while no commit changed the table's
// file since. Another session's commits that split the tree are seen at the next execution, its rolled-back rows
// never; a snapshot reads its own version, and a transaction that writes the table reads its own root. Then the
// other session commits and rolls back batches on its own thread while this one asks.
TEST_F(SqlKeptResultTest, PointSelectsFollowTheRootThroughAnotherSessionsSplits) {
  const auto insert = [](TzvAbstractDatabase* aDatabase, int32_t aFrom, int32_t aTo) {
    std::string values;
    for (int32_t id = aFrom; id < aTo; ++id)
      values += (id > aFrom ? ", (" : "(") + std::to_string(id) + ", 'n" + std::to_string(id) + "', " +
                std::to_string(id) + ")";
    Run(aDatabase, zvUtf8ToString("INSERT INTO cust VALUES " + values));
  };
  const auto row = [](int32_t aId) { return Rows{"n" + std::to_string(aId) + "|" + std::to_string(aId)}; };
  const TzvString point = u"SELECT name, score FROM cust WHERE id = ?";
  insert(Db, 0, 40);
  TzvServerDatabase* other = OpenDb(NewSession());
  TzvKeptClient mine(Db, point);
  TzvKeptClient theirs(other, point);
  const auto present = [&](TzvKeptClient& aClient, std::initializer_list<int32_t> aIds, const char* aStep) {
    for (int32_t id : aIds) EXPECT_EQ(aClient.Query({id}), row(id)) << aStep << ": id " << id;
  };
  const auto absent = [&](TzvKeptClient& aClient, std::initializer_list<int32_t> aIds, const char* aStep) {
    for (int32_t id : aIds) EXPECT_EQ(aClient.Query({id}), Rows{}) << aStep << ": id " << id;
  };
  // The root is the only leaf while these run; the other session's commit splits it.
  present(mine, {10, 39}, "before");
  insert(other, 40, 3000);
  present(mine, {0, 39, 40, 1500, 2999}, "after the other's split");
  absent(mine, {3000}, "after the other's split");
  // Splits of the other session rolled back (a reader waits for the writer's transaction to end).
  ASSERT_EQ(other->TransactionStart(false, false), 0);
  insert(other, 3000, 6000);
  present(theirs, {2999, 5999}, "the other's own uncommitted rows");
  ASSERT_EQ(other->TransactionRollback(), 0);
  absent(mine, {3000, 5999}, "after the other's rollback");
  absent(theirs, {3000, 5999}, "after its own rollback");
  present(mine, {2999}, "after the other's rollback");
  // A snapshot keeps its version while the other session commits more splits.
  ASSERT_EQ(Db->TransactionStart(false, true), 0);
  present(mine, {2999}, "in the snapshot");
  insert(other, 3000, 6000);
  absent(mine, {3000, 5999}, "in the snapshot after the other's commit");
  ASSERT_EQ(Db->TransactionCommit(), 0);
  present(mine, {3000, 5999}, "after the snapshot");
  // This session's own writing transaction reads its own tree; the other sees it only once committed.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  insert(Db, 6000, 9000);
  present(mine, {6000, 8999}, "its own uncommitted rows");
  ASSERT_EQ(Db->TransactionCommit(), 0);
  present(theirs, {0, 6000, 8999}, "after the other's commit");
  present(mine, {0, 6000, 8999}, "after its own commit");

  // The other session on its own thread: batches committed, every third rolled back.
  constexpr int32_t cBatch = 150, cBatches = 24;
  std::atomic<int32_t> lastCommitted{8999}, lastRolledBack{-1};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int32_t batch = 0; batch < cBatches && !::testing::Test::HasFailure(); ++batch) {
      const int32_t from = 9000 + batch * cBatch;
      const bool rollBack = batch % 3 == 2;
      EXPECT_EQ(other->TransactionStart(false, false), 0);
      insert(other, from, from + cBatch);
      if (rollBack) {
        EXPECT_EQ(other->TransactionRollback(), 0);
        lastRolledBack.store(from + cBatch - 1);
      } else {
        EXPECT_EQ(other->TransactionCommit(), 0);
        lastCommitted.store(from + cBatch - 1);
      }
    }
    done.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int32_t asked = 0;
  while (!done.load() && !::testing::Test::HasFailure() && std::chrono::steady_clock::now() < deadline) {
    const int32_t committed = lastCommitted.load();
    const int32_t rolledBack = lastRolledBack.load();
    EXPECT_EQ(mine.Query({committed}), row(committed)) << "the other's last commit";
    if (rolledBack >= 0) { EXPECT_EQ(mine.Query({rolledBack}), Rows{}) << "the other's last rollback"; }
    ++asked;
  }
  writer.join();
  EXPECT_GT(asked, 0);
  for (int32_t batch = 0; batch < cBatches; ++batch) {
    const int32_t last = 9000 + batch * cBatch + cBatch - 1;
    if (batch % 3 == 2) {
      EXPECT_EQ(mine.Query({last}), Rows{}) << "batch " << batch;
    } else {
      EXPECT_EQ(mine.Query({last}), row(last)) << "batch " << batch;
    }
  }
}

// Another session changes the table under a prepared point select between its executions: its rows, indexes made
// and dropped, the table dropped and made anew with other columns (twice: a wider record, then a narrower one). Each
// execution answers exactly what the same text prepared afresh answers at that moment (its columns as well as its
// rows), or fails as long as the table is gone; a cursor held from before a change keeps the row it had.
TEST_F(SqlKeptResultTest, EachExecutionAnswersAsAFreshStatementWhileAnotherSessionChangesTheTable) {
  TzvServerDatabase* other = OpenDb(NewSession());
  for (int32_t id = 1; id <= 6; ++id) Run(Db, Insert(id, "c" + std::to_string(id), id * 10));
  const TzvString text = u"SELECT * FROM cust WHERE id = ?";
  TzvKeptClient select(Db, text);
  const auto agree = [&](int32_t aKey) {
    SCOPED_TRACE("key " + std::to_string(aKey));
    TzvKeptClient fresh(Db, text);
    const Rows want = fresh.Query({aKey});
    EXPECT_EQ(select.Query({aKey}), want);
  };
  // Each change, then two executions (the second refilling the result the first kept) and the first key again.
  const char* const changes[] = {
      "",
      "UPDATE cust SET name = 'u2' WHERE id = 2",
      "CREATE INDEX cust_name ON cust (name)",
      "INSERT INTO cust VALUES (7, 'c7', 70)",
      "UPDATE cust SET name = 'u4', score = 44 WHERE id = 4",
      "DROP INDEX cust.cust_name",
      "DELETE FROM cust WHERE id = 5",
      "CREATE INDEX cust_score ON cust (score)",
      "UPDATE cust SET score = 0 WHERE id = 6",
  };
  int32_t key = 1;
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    // The cursor of the last execution is held over the change and read after it.
    TzvAbstractCursor* held = select.Exec({key});
    ASSERT_NE(held, nullptr);
    const Rows heldRows = TzvKeptClient::Read(held);
    if (*change != 0) Run(other, zvUtf8ToString(change));
    EXPECT_EQ(TzvKeptClient::Read(held), heldRows) << "a held cursor lost its row";
    held->Close();
    for (int32_t round = 0; round < 3; ++round) {
      agree(key);
      agree(key % 7 + 1);
    }
    key = key % 7 + 1;
  }
  // The table gone, the statement fails; made anew with other columns, it answers the new table's rows.
  Run(other, u"DROP TABLE cust");
  for (int32_t round = 0; round < 2; ++round) {
    TzvAbstractCursor* none = select.Exec({1});
    EXPECT_NE(select.Code, 0);
    EXPECT_EQ(none, nullptr);
    if (none != nullptr) none->Close();
  }
  Run(other, u"CREATE TABLE cust (id INTEGER PRIMARY KEY, label VARCHAR(60), code INTEGER, note VARCHAR(40))");
  Run(other, u"INSERT INTO cust VALUES (1, 'a label much longer than any name before', 11, 'n1'), "
             u"(2, 'new two', 22, NULL)");
  for (int32_t round = 0; round < 3; ++round) {
    agree(1);
    agree(2);
    agree(3);
  }
  EXPECT_EQ(select.Query({1}), Rows{"1|a label much longer than any name before|11|n1"});
  Run(other, u"DROP TABLE cust");
  Run(other, u"CREATE TABLE cust (id INTEGER PRIMARY KEY, label VARCHAR(12))");
  Run(other, u"INSERT INTO cust VALUES (1, 'new one'), (2, 'new two')");
  for (int32_t round = 0; round < 3; ++round) {
    EXPECT_EQ(select.Query({1}), Rows{"1|new one"});
    EXPECT_EQ(select.Query({2}), Rows{"2|new two"});
    EXPECT_EQ(select.Query({3}), Rows{});
  }
}

// A prepared point select keeps answering the committed table while another session reshapes the index under it:
// inserts that split the root leaf and the leaves below, updates, deletes that empty leaves until the root is a leaf
// again, inserts that split it anew, an index added and dropped. A third session's snapshot, taken in the middle,
// answers the rows of its start through all of it until it commits. Each execution's rows are checked against a
// model of the committed table (and of the snapshot's), for keys present and absent around the changes, and for
// parameters of other kinds: NULL (no row), whole and fractional doubles, a 64-bit integer beyond the column's range,
// a text (refused for an INTEGER key).
TEST_F(SqlKeptResultTest, APreparedPointSelectFollowsTheTreeOtherSessionsSplitAndCollapse) {
  TzvServerDatabase* writer = OpenDb(NewSession());
  TzvServerDatabase* frozen = OpenDb(NewSession());
  const TzvString text = u"SELECT name, score FROM cust WHERE id = ?";
  TzvKeptClient select(Db, text);
  TzvKeptClient snapshotSelect(frozen, text);
  std::map<int32_t, int32_t> model; // id -> score of the committed table; name "n<score>"
  std::map<int32_t, int32_t> seenBySnapshot;
  bool snapshotOpen = false;
  const auto rowOf = [](const std::map<int32_t, int32_t>& aModel, int32_t aKey) {
    const auto found = aModel.find(aKey);
    return found == aModel.end() ? Rows{}
                                 : Rows{"n" + std::to_string(found->second) + "|" + std::to_string(found->second)};
  };
  const auto probe = [&](const std::string& aStep) {
    SCOPED_TRACE(aStep);
    const int32_t last = model.empty() ? 0 : model.rbegin()->first;
    std::vector<int32_t> keys = {-1,  0,    1,    2,    3,    17,   250,  251,      499,       500,
                                 501, 1024, 2047, 2999, 3000, 3001, last, last + 1, 2147483647};
    for (int32_t k = 5; k < 3200; k += 97)
      keys.push_back(k);
    for (const int32_t key : keys) {
      SCOPED_TRACE(key);
      EXPECT_EQ(select.Query({key}), rowOf(model, key));
      if (snapshotOpen) {
        EXPECT_EQ(snapshotSelect.Query({key}), rowOf(seenBySnapshot, key)) << "snapshot";
      }
    }
  };
  const auto insertRange = [&](int32_t aFrom, int32_t aTo, int32_t aScore) {
    std::string values;
    for (int32_t id = aFrom; id <= aTo; ++id) {
      values += (id > aFrom ? ", (" : "(") + std::to_string(id) + ", 'n" + std::to_string(aScore) + "', " +
                std::to_string(aScore) + ")";
      model[id] = aScore;
    }
    Run(writer, zvUtf8ToString("INSERT INTO cust VALUES " + values));
  };
  const auto deleteRange = [&](int32_t aFrom, int32_t aTo) {
    Run(writer,
        zvUtf8ToString("DELETE FROM cust WHERE id BETWEEN " + std::to_string(aFrom) + " AND " + std::to_string(aTo)));
    model.erase(model.lower_bound(aFrom), model.upper_bound(aTo));
  };
  const auto update = [&](int32_t aKey, int32_t aScore) {
    Run(writer, zvUtf8ToString("UPDATE cust SET name = 'n" + std::to_string(aScore) +
                               "', score = " + std::to_string(aScore) + " WHERE id = " + std::to_string(aKey)));
    if (model.count(aKey) != 0) model[aKey] = aScore;
  };

  probe("empty table");
  insertRange(1, 3, 1);
  probe("a root leaf");
  // Batches that split the root leaf, then the leaves below the new root.
  for (int32_t from = 4; from <= 3000; from += 600) {
    insertRange(from, std::min(from + 599, 3000), from);
    probe("inserted up to " + std::to_string(std::min(from + 599, 3000)));
  }
  for (const int32_t key : {1, 500, 2999, 4000})
    update(key, 7);
  probe("updated");

  ASSERT_EQ(frozen->TransactionStart(false, true), 0) << "the snapshot";
  snapshotOpen = true;
  seenBySnapshot = model;
  probe("snapshot taken");
  // Deletes that empty leaf after leaf until the root is a leaf again, with updates between.
  for (int32_t from = 2991; from > 10; from -= 700) {
    deleteRange(std::max(from - 699, 11), from);
    update(3, from);
    probe("deleted down to " + std::to_string(std::max(from - 699, 11)));
  }
  deleteRange(2992, 3000);
  probe("ten rows left");
  ASSERT_EQ(frozen->TransactionCommit(), 0);
  snapshotOpen = false;
  EXPECT_EQ(snapshotSelect.Query({2000}), Rows{}) << "the snapshot's session after its commit";
  EXPECT_EQ(snapshotSelect.Query({3}), rowOf(model, 3));

  insertRange(1000, 1999, 11);
  probe("split again");
  Run(writer, u"CREATE INDEX cust_score ON cust (score)");
  update(1500, 12);
  probe("an index added");
  Run(writer, u"DROP INDEX cust.cust_score");
  update(1501, 13);
  probe("the index dropped");

  // Parameters of other kinds for the INTEGER key.
  const TzvVariant null;
  struct TCase {
    const char* Name;
    TzvFieldType Type;
    TzvVariant Value;
    bool Refused;
    Rows Expected;
  };
  const TCase cases[] = {
      {"null", TzvFieldType::zvtInt32, null, false, {}},
      {"whole double", TzvFieldType::zvtDouble, TzvVariant(1500.0), false, rowOf(model, 1500)},
      {"fractional double", TzvFieldType::zvtDouble, TzvVariant(1500.5), false, {}},
      {"64-bit in range", TzvFieldType::zvtInt64, TzvVariant(int64_t(1001)), false, rowOf(model, 1001)},
      {"64-bit beyond", TzvFieldType::zvtInt64, TzvVariant(int64_t(4294968296)), false, {}},
      {"text", TzvFieldType::zvtWideString, TzvVariant(TzvString(u"1001")), true, {}},
      {"integer again", TzvFieldType::zvtInt32, TzvVariant(int32_t(1002)), false, rowOf(model, 1002)},
  };
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream prepared;
  ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, text, &prepared), 0);
  for (int32_t round = 0; round < 2; ++round)
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      ASSERT_EQ(statement->SetParams(OneParam(c.Type, c.Value), nullptr), 0);
      TzvMemoryStream stream;
      TzvAbstractCursor* cursor = nullptr;
      const TzvResult code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
      EXPECT_EQ(code != 0, c.Refused) << code;
      EXPECT_EQ(zvSqlRowTexts(cursor), c.Expected);
      if (cursor != nullptr) cursor->Close();
    }
  statement->Close();
}
