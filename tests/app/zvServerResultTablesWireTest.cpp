// Result tables over TCP against zvServer as a child: eight sessions run short SELECTs at once (a prepared statement
// executed again and again, a statement made per query, an ORDER BY that sorts into a result table of its own), each
// checking its rows; one connection is cut while it holds open results. The others go on undisturbed, a closed result
// cursor answers as a closed handle, and the server still ends cleanly (a sanitizer's report or a hang at shutdown
// fails the run).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

constexpr int32_t cRows = 40;
constexpr auto cDeadline = std::chrono::seconds(120);

class TzvServerResultTablesWireTest : public ::testing::Test {
protected:
  void SetUp() override {
    Target.Open("results");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
    TzvSqlLogicTable table{"t", {{"a", "I"}}, {}, {}};
    for (int32_t i = 1; i <= cRows; ++i) table.Rows.push_back({std::to_string(i)});
    ASSERT_EQ(Target.BuildTable(table), "");
  }
  void TearDown() override { EXPECT_EQ(Target.Finish(), ""); }

  // The a values of a result cursor, which is then closed.
  static std::vector<int64_t> ReadAndClose(TzvWireClient& aClient, TzvWireSqlResult& aResult) {
    std::vector<int64_t> values;
    if (aResult.Cursor == 0) return values;
    for (const auto& row : zvWireReadRows(aClient, aResult.Cursor, *aResult.Dictionary))
      values.push_back(row[0].AsInt64());
    aClient.Send(zvWireCursorClose(aResult.Cursor));
    return values;
  }
  // A statement of aClient prepared with aSql (0 when refused).
  static TzvBaseID Prepare(TzvWireClient& aClient, uint32_t aDatabase, const TzvString& aSql) {
    const TzvWireReply allocated = aClient.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, aDatabase, 10000));
    if (allocated.Code != 0 || allocated.Data.size() < 4) return 0;
    const TzvBaseID statement = zvReadUInt32LE(allocated.Data.data());
    return aClient.Send(zvWireStatementPrepare(statement, -1, aSql)).Code == 0 ? statement : 0;
  }
  static std::vector<int64_t> Range(int64_t aFirst, int64_t aLast) {
    std::vector<int64_t> values;
    for (int64_t v = aFirst; v <= aLast; ++v) values.push_back(v);
    return values;
  }

  TzvTestTempFolder Temp{"zvResultTablesWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 10000};
};

} // namespace

// A long test: about 15 s under the sanitizers on a loaded machine.
TEST_F(TzvServerResultTablesWireTest, EightSessionsRunShortSelectsWhileOneConnectionIsCut) {
  constexpr int32_t cClients = 8, cRounds = 24;
  std::atomic<int32_t> wrong{0};
  std::vector<std::future<std::string>> clients;
  for (int32_t c = 0; c < cClients; ++c)
    clients.push_back(std::async(std::launch::async, [&, c]() -> std::string {
      TzvWireClient client(Target.Port());
      const uint32_t database = Target.Connect(client);
      if (database == 0) return "client " + std::to_string(c) + " did not connect";
      // One prepared statement executed per round.
      TzvWireSqlResult prepared = zvWireExecSql(client, database, u"SELECT a FROM t WHERE a = " +
                                                                      zvIntToDecStr(static_cast<long long>(c + 1)));
      if (prepared.Code != 0 || prepared.Statement == 0) return "prepare: " + prepared.Error;
      if (ReadAndClose(client, prepared) != std::vector<int64_t>{c + 1}) wrong.fetch_add(1);
      std::vector<TzvBaseID> held;
      for (int32_t i = 0; i < cRounds; ++i) {
        const TzvWireReply exec = client.Send(zvWireStatementExec(prepared.Statement, 0));
        if (exec.Code != 0 || exec.Data.size() < 4) return "exec: " + std::to_string(exec.Code);
        prepared.Cursor = static_cast<TzvBaseID>(zvReadUInt32LE(exec.Data.data()));
        // The last client keeps its first results open and is cut half-way.
        if (c == cClients - 1 && held.size() < 3) {
          held.push_back(prepared.Cursor);
        } else if (ReadAndClose(client, prepared) != std::vector<int64_t>{c + 1}) {
          wrong.fetch_add(1);
        }
        const int64_t first = (c * 7 + i) % (cRows - 3) + 1;
        const TzvString range = u" FROM t WHERE a BETWEEN " + zvIntToDecStr(static_cast<long long>(first)) +
                                u" AND " + zvIntToDecStr(static_cast<long long>(first + 3));
        // A statement of its own per query, and a sorted result.
        for (const TzvString& sql : {u"SELECT a" + range, u"SELECT a" + range + u" ORDER BY a DESC"}) {
          TzvWireSqlResult once = zvWireExecSql(client, database, sql);
          if (once.Code != 0) return "select: " + once.Error;
          if (c == cClients - 1 && i == cRounds / 2) {
            // Cut with the results open: the server ends the session and frees them.
            client.Disconnect();
            return {};
          }
          std::vector<int64_t> values = ReadAndClose(client, once);
          if (sql.find(u"DESC") != TzvString::npos) std::reverse(values.begin(), values.end());
          if (values != Range(first, first + 3)) wrong.fetch_add(1);
          if (once.Statement != 0) client.Send(zvWireObjectID(zvnmStatementClose, once.Statement));
        }
      }
      // A closed result cursor is a closed handle.
      const TzvWireReply late = client.Send(zvWireCursorRecordGetBatch2(prepared.Cursor, -1, 10, 16));
      if (late.Code == 0) return "a read on a closed result cursor succeeded";
      client.Send(zvWireObjectID(zvnmStatementClose, prepared.Statement));
      client.LogOut();
      return {};
    }));
  for (auto& c : clients) ASSERT_EQ(c.wait_for(cDeadline), std::future_status::ready);
  for (auto& c : clients) EXPECT_EQ(c.get(), "");
  EXPECT_EQ(wrong.load(), 0);
  // The first session still reads the whole table.
  TzvWireSqlResult all = zvWireExecSql(*Target.Client(), Target.Database(), u"SELECT a FROM t ORDER BY a");
  ASSERT_EQ(all.Code, 0u) << all.Error;
  EXPECT_EQ(ReadAndClose(*Target.Client(), all), Range(1, cRows));
  if (all.Statement != 0) Target.Client()->Send(zvWireObjectID(zvnmStatementClose, all.Statement));
}

// A prepared statement with parameters executed again and again over TCP (its result kept), its result cursor read
// and closed each time. From the second execution on the result's cursor comes back under the handle of the last one;
// between its close and the next execution that handle answers a read or a close as any closed handle does, never
// with rows. A live result's handle means nothing to another session, whose own cursors, made in numbers while the
// result waits closed, never get its slot. Once the statement is closed the handle stays refused for good.
TEST_F(TzvServerResultTablesWireTest, AResultsHandleIsRefusedFromItsCloseToTheNextExecutionAndGoneWithItsStatement) {
  TzvWireClient& client = *Target.Client();
  TzvWireClient other(Target.Port());
  const uint32_t otherDatabase = Target.Connect(other);
  ASSERT_NE(otherDatabase, 0u);
  // The rows' layout, from a statement of the same shape.
  TzvWireSqlResult prepared = zvWireExecSql(client, Target.Database(), u"SELECT a FROM t WHERE a BETWEEN 3 AND 5");
  ASSERT_EQ(prepared.Code, 0u) << prepared.Error;
  ASSERT_EQ(ReadAndClose(client, prepared), Range(3, 5));
  ASSERT_EQ(client.Send(zvWireObjectID(zvnmStatementClose, prepared.Statement)).Code, 0u);
  // A statement with parameters: its result is kept and its cursor handed out again.
  prepared.Statement = Prepare(client, Target.Database(), u"SELECT a FROM t WHERE a BETWEEN ? AND ?");
  ASSERT_NE(prepared.Statement, 0u);
  const auto execute = [&](int32_t aFirst) {
    const TzvWireReply set = client.Send(zvWireStatementSetInt32Params(prepared.Statement, {aFirst, aFirst + 2}));
    const TzvWireReply exec = client.Send(zvWireStatementExec(prepared.Statement, 0));
    EXPECT_EQ(set.Code, 0u);
    EXPECT_EQ(exec.Code, 0u);
    return exec.Code == 0 && exec.Data.size() >= 4 ? static_cast<TzvBaseID>(zvReadUInt32LE(exec.Data.data())) : 0;
  };
  prepared.Cursor = execute(3);
  ASSERT_NE(prepared.Cursor, 0u);
  ASSERT_EQ(ReadAndClose(client, prepared), Range(3, 5));
  const TzvBaseID handle = prepared.Cursor;
  // The answer of a read on a closed handle.
  const TzvWireReply firstLate = client.Send(zvWireCursorRecordGetBatch2(handle, -1, 10, 16));
  ASSERT_NE(firstLate.Code, 0u);
  constexpr uint32_t cSlotMask = 0xFFFFF;
  std::vector<TzvWireSqlResult> held;
  for (int32_t round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // While the result waits closed, the other session makes cursors of its own (kept open for a few rounds).
    for (int32_t i = 0; i < 4; ++i) {
      TzvWireSqlResult made = zvWireExecSql(other, otherDatabase, u"SELECT a FROM t WHERE a < 3");
      ASSERT_EQ(made.Code, 0u) << made.Error;
      EXPECT_NE(made.Cursor & cSlotMask, handle & cSlotMask) << "another session's cursor took the slot";
      held.push_back(std::move(made));
    }
    if (held.size() > 12) {
      for (size_t i = 0; i < 4; ++i) {
        other.Send(zvWireCursorClose(held[i].Cursor));
        other.Send(zvWireObjectID(zvnmStatementClose, held[i].Statement));
      }
      held.erase(held.begin(), held.begin() + 4);
    }
    EXPECT_EQ(client.Send(zvWireCursorRecordGetBatch2(handle, -1, 10, 16)).Code, firstLate.Code) << "closed";
    EXPECT_EQ(client.Send(zvWireCursorClose(handle)).Code, firstLate.Code) << "closed twice";
    const int32_t first = round % 20 + 1;
    const TzvBaseID cursor = execute(first);
    ASSERT_NE(cursor, 0u);
    EXPECT_EQ(cursor, handle) << "the last execution's handle";
    EXPECT_NE(other.Send(zvWireCursorRecordGetBatch2(cursor, -1, 10, 16)).Code, 0u) << "another session";
    EXPECT_NE(other.Send(zvWireCursorClose(cursor)).Code, 0u) << "another session";
    prepared.Cursor = cursor;
    // No ORDER BY: a refilled result may hold its rows in another order.
    std::vector<int64_t> values = ReadAndClose(client, prepared);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, Range(first, first + 2));
  }
  ASSERT_EQ(client.Send(zvWireObjectID(zvnmStatementClose, prepared.Statement)).Code, 0u);
  // The slot is free again: the other session's cursors may take it, under another handle.
  for (int32_t i = 0; i < 8; ++i) {
    TzvWireSqlResult made = zvWireExecSql(other, otherDatabase, u"SELECT a FROM t WHERE a < 3");
    ASSERT_EQ(made.Code, 0u) << made.Error;
    EXPECT_NE(made.Cursor, handle);
    held.push_back(std::move(made));
  }
  EXPECT_EQ(client.Send(zvWireCursorRecordGetBatch2(handle, -1, 10, 16)).Code, firstLate.Code) << "statement closed";
  for (TzvWireSqlResult& h : held) {
    other.Send(zvWireCursorClose(h.Cursor));
    other.Send(zvWireObjectID(zvnmStatementClose, h.Statement));
  }
  other.LogOut();
}

// The client's rounds of a prepared SELECT (TzvWireResultRounds): once a result was closed, the next execution's
// first read goes in the same write as the execution, behind the close and the parameters, and is the result's
// (joined). Inside a transaction every execution makes a fresh result under a new handle: the guessed read names a
// closed cursor, its refusal is dropped and the read goes again (missed). Every round reads exactly its own rows,
// including a row the transaction added, and so does a second session running the same rounds beside it. The first
// session takes every round's replies into the same two reply objects (their room used again: a reply of a dropped
// guess or of an earlier round never shows through), the second takes fresh replies.
TEST_F(TzvServerResultTablesWireTest, RoundsWriteTheFirstReadWithTheExecutionAndReadAgainWhenTheHandleChanged) {
  const auto firstRead = [](TzvBaseID aCursor) { return zvWireCursorRecordGetBatch2(aCursor, -1, -1, 16); };
  // The record layout of the results.
  TzvWireSqlResult shape = zvWireExecSql(*Target.Client(), Target.Database(), u"SELECT a FROM t WHERE a = 1");
  ASSERT_EQ(shape.Code, 0u) << shape.Error;
  ASSERT_NE(shape.Dictionary, nullptr);
  TzvFieldsDescriptor* fields = shape.Dictionary->FieldsDescriptor();
  ASSERT_EQ(ReadAndClose(*Target.Client(), shape), Range(1, 1));
  Target.Client()->Send(zvWireObjectID(zvnmStatementClose, shape.Statement));
  // The sorted a values of a whole result in one batch.
  const auto values = [&](const TzvWireReply& aBatch) {
    std::vector<int64_t> out;
    TzvWireBatchHeader header;
    if (aBatch.Calls != 1 || aBatch.Code != 0 ||
        !zvWireBatchRecords(aBatch.Data.data(), aBatch.Data.size(), static_cast<size_t>(fields->RecordLength()), header,
                            [&](const uint8_t* aRecord) { out.push_back(fields->GetFieldAsVariant(aRecord, 0).AsInt64()); }))
      out.push_back(-1);
    std::sort(out.begin(), out.end());
    return out;
  };
  struct TCounts {
    std::string Failure;
    uint64_t Joined = 0, Missed = 0;
  };
  const auto run = [&](TzvWireClient& aClient, uint32_t aDatabase, int32_t aSeed, bool aWithTransaction,
                       bool aKeptReplies, TCounts& aCounts) {
    std::string& aFailure = aCounts.Failure;
    const TzvBaseID statement = Prepare(aClient, aDatabase, u"SELECT a FROM t WHERE a >= ? AND a < ?");
    if (statement == 0) {
      aFailure = "prepare";
      return;
    }
    TzvWireResultRounds rounds(aClient, statement);
    TzvWireReply keptExec, keptBatch;
    constexpr int32_t cRounds = 30;
    for (int32_t round = 0; round < cRounds && aFailure.empty(); ++round) {
      const bool inTransaction = aWithTransaction && round >= 10 && round < 20;
      if (aWithTransaction && round == 10 &&
          (aClient.Send(zvWireDatabaseTransactionStart(aDatabase)).Code != 0 ||
           aClient.Send(zvWireDatabaseStatementExecDirect(aDatabase, u"INSERT INTO t VALUES (1000)")).Code != 0))
        aFailure = "the transaction's insert";
      if (aWithTransaction && round == 20 &&
          aClient.Send(zvWireDatabaseID(zvnmDatabaseTransactionRollback, aDatabase)).Code != 0)
        aFailure = "the rollback";
      const int32_t first = (aSeed + round * 5) % (cRows - 4) + 1;
      const int32_t last = inTransaction && round % 2 == 0 ? 1001 : first + 3;
      aClient.SendLater(zvWireStatementSetInt32Params(statement, {first, last}));
      TzvWireReply freshExec, freshBatch;
      if (aKeptReplies)
        rounds.Execute(0, firstRead, keptExec, keptBatch);
      else
        freshExec = rounds.Execute(0, firstRead, freshBatch);
      const TzvWireReply& exec = aKeptReplies ? keptExec : freshExec;
      const TzvWireReply& batch = aKeptReplies ? keptBatch : freshBatch;
      if (exec.Code != 0 || rounds.Cursor() == 0 || !std::all_of(exec.Ahead.begin(), exec.Ahead.end(),
                                                                  [](const TzvWireReply& r) { return r.Code == 0; })) {
        aFailure = "round " + std::to_string(round) + ": exec " + std::to_string(exec.Code);
        return;
      }
      std::vector<int64_t> want = Range(first, std::min(last - 1, cRows));
      if (last == 1001) want.push_back(1000);
      if (values(batch) != want) aFailure = "round " + std::to_string(round) + ": wrong rows";
      rounds.Close();
    }
    aCounts.Joined = rounds.Joined();
    aCounts.Missed = rounds.Missed();
    for (const TzvWireReply& r : aClient.Flush())
      if (r.Code != 0) aFailure = "the last close";
    if (aClient.Send(zvWireObjectID(zvnmStatementClose, statement)).Code != 0) aFailure = "statement close";
  };
  TzvWireClient other(Target.Port());
  const uint32_t otherDatabase = Target.Connect(other);
  ASSERT_NE(otherDatabase, 0u);
  TCounts mine, others;
  std::thread beside([&] { run(other, otherDatabase, 7, false, false, others); });
  run(*Target.Client(), Target.Database(), 0, true, true, mine);
  beside.join();
  EXPECT_EQ(mine.Failure, "");
  EXPECT_EQ(others.Failure, "");
  // Joined: rounds 1-9 and 21-29; missed: the ten inside the transaction and the first after it (a new kept result).
  EXPECT_EQ(mine.Joined, 18u);
  EXPECT_EQ(mine.Missed, 11u);
  EXPECT_EQ(others.Joined, 29u);
  EXPECT_EQ(others.Missed, 0u);
  other.LogOut();
}

// A client keeps the cursor of a SELECT it ran inside a transaction and rolls the transaction back: the result's rows
// went with it, and every read of the cursor over TCP answers 15446 (never an empty result with success). The next
// execution of the same statement answers again.
TEST_F(TzvServerResultTablesWireTest, AResultOfARolledBackTransactionAnswersThatItsRowsAreGone) {
  TzvWireClient& client = *Target.Client();
  const uint32_t database = Target.Database();
  ASSERT_EQ(client.Send(zvWireDatabaseTransactionStart(database)).Code, 0u);
  TzvWireSqlResult result = zvWireExecSql(client, database, u"SELECT a FROM t WHERE a BETWEEN 3 AND 5");
  ASSERT_EQ(result.Code, 0u) << result.Error;
  ASSERT_NE(result.Cursor, 0u);
  ASSERT_EQ(client.Send(zvWireDatabaseID(zvnmDatabaseTransactionRollback, database)).Code, 0u);
  const auto length = static_cast<uint16_t>(result.Dictionary->FieldsDescriptor()->RecordLength());
  EXPECT_EQ(client.Send(zvWireCursorOnly(zvnmCursorSetToBegin, result.Cursor)).Code, uint32_t(zvrcResultRolledBack));
  EXPECT_EQ(client.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, result.Cursor, 0, length)).Code,
            uint32_t(zvrcResultRolledBack));
  EXPECT_EQ(client.Send(zvWireCursorRecordGetBatch2(result.Cursor, -1, 10, 16)).Code, uint32_t(zvrcResultRolledBack));
  EXPECT_EQ(client.Send(zvWireCursorClose(result.Cursor)).Code, 0u);
  EXPECT_EQ(client.Send(zvWireObjectID(zvnmStatementClose, result.Statement)).Code, 0u);
  TzvWireSqlResult again = zvWireExecSql(client, database, u"SELECT a FROM t WHERE a BETWEEN 3 AND 5");
  ASSERT_EQ(again.Code, 0u) << again.Error;
  std::vector<int64_t> values = ReadAndClose(client, again);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(client.Send(zvWireObjectID(zvnmStatementClose, again.Statement)).Code, 0u);
}
