// A move of the table proxy that fails for another reason than the end of the rows raises the engine's code: a scan
// that took a lock time-out, a read error or a cancelled request for the end would hand on part of the rows as all
// of them. Another session's uncommitted change holds the table against a reader in a transaction; a mapping cursor
// whose handler fails the n-th record read stands for a read that fails in the middle of a scan.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../exec/zvsqlEngineFixture.h"
#include "../exec/zvsqlPreparedRows.h"
#include "zvllConst.h"
#include "zvsdCursor.h"
#include "zvsdStatement.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsrServerCursorMapping.h"
#include "zvsrServerTableCursor.h"
#include "zvsrTestMappingHandler.h"

namespace {

using TableProxyReadFailureTest = SqlProxyFixture;

SqlTableRef ReadFailureOpen(TzvSqlDatabaseProxy* aDb, const TzvString& aName) {
  return SqlTableRef(aDb->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
}

// What a move did: "true", "false", or "raised <code>: <message>".
std::string ReadFailureMove(const std::function<bool()>& aMove) {
  try {
    return aMove() ? "true" : "false";
  } catch (const EzvSqlTableProxyException& e) {
    return "raised " + std::to_string(e.ErrorCode()) + ": " + zvStringToUtf8(e.Message());
  }
}

// The ids a scan read before it ended, and how it ended ("end" or "raised <code>").
struct TzvScanOutcome {
  std::vector<int32_t> Ids;
  std::string End;
};
TzvScanOutcome ReadFailureScan(TzvSqlTableProxy* aTable, bool aBackward) {
  TzvScanOutcome outcome;
  try {
    for (bool ok = aBackward ? aTable->Last() : aTable->First(); ok; ok = aBackward ? aTable->Prior() : aTable->Next())
      outcome.Ids.push_back(SqlProxyFixture::RowId(aTable));
    outcome.End = "end";
  } catch (const EzvSqlTableProxyException& e) {
    outcome.End = "raised " + std::to_string(e.ErrorCode());
  }
  return outcome;
}

// Another session's transaction has changed the table and holds it; a reader in a transaction of its own waits for
// the table until its request deadline and then fails. Every move (and the range test) raises the time-out instead
// of reporting no rows; once the writer commits the same reader finds every row.
TEST_F(TableProxyReadFailureTest, MovesRaiseALockTimeOutInsteadOfEndingTheRows) {
  ASSERT_EQ(Build(u"Shared"), 0);
  TzvSqlDatabaseProxy* reader = NewProxy();
  SqlTableRef mine = ReadFailureOpen(reader, u"Shared");
  for (int32_t id : {1, 2, 3}) {
    SetRow(mine.get(), id);
    ASSERT_EQ(mine->Post(false), 0);
  }
  mine->SetIndex(u"ByID");

  TzvSqlDatabaseProxy* writer = NewProxy(OpenDb(NewSession(), "db", 10000));
  SqlTableRef theirs = ReadFailureOpen(writer, u"Shared");
  ASSERT_EQ(writer->StartTransaction({theirs.get()}, false, false, false, true, false), 0);
  SetRow(theirs.get(), 9);
  ASSERT_EQ(theirs->Post(false), 0);

  ASSERT_EQ(reader->StartTransaction(false, false, false, false), 0);
  struct Case {
    const char* Name;
    std::function<bool()> Move;
  };
  const Case cases[] = {
      {"First", [&] { return mine->First(); }},
      {"Last", [&] { return mine->Last(); }},
      {"Next",
       [&] {
         mine->Cursor()->sbcSetToBegin();
         return mine->Next();
       }},
      {"Prior",
       [&] {
         mine->Cursor()->sbcSetToEnd();
         return mine->Prior();
       }},
      {"RangeIsEmpty",
       [&] {
         mine->Cursor()->sbcSetToBegin();
         return mine->RangeIsEmpty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    mine->ClearNoRecordFlag();
    zvSetTimeout(150, true);
    const std::string outcome = ReadFailureMove(c.Move);
    zvSetTimeout(0, true);
    EXPECT_EQ(outcome.rfind("raised " + std::to_string(zvrcLockTimeout) + ": ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("Shared"), std::string::npos) << "the engine's text names the table: " << outcome;
    EXPECT_TRUE(mine->NoRecord) << "a failed move";
  }
  reader->AbortTransaction();

  writer->Commit();
  ASSERT_EQ(reader->StartTransaction(false, false, false, false), 0);
  EXPECT_EQ(Ids(mine.get()), (std::vector<int32_t>{1, 2, 3, 9}));
  mine->Cursor()->sbcSetToBegin();
  EXPECT_FALSE(mine->RangeIsEmpty());
  reader->Commit();
}

// A handler that fails the read of the FailAt-th record it maps (counted from the mapping cursor's creation).
class TzvFailingReadHandler : public TzvTestMappingHandler {
public:
  using TzvTestMappingHandler::TzvTestMappingHandler;
  TzvResult MapRecordOut(const void* aSourceRecord, void* aMappedRecord) override {
    if (++Reads == FailAt) return FailCode;
    return TzvTestMappingHandler::MapRecordOut(aSourceRecord, aMappedRecord);
  }
  int32_t Reads = 0;
  int32_t FailAt = 0;
  TzvResult FailCode = 0;
};

// A scan over five rows whose third read fails: with an error code the scan raises it after two rows, in both
// directions; the end codes (either of them, as the engines answer) end it after two rows as the end of the rows.
TEST_F(TableProxyReadFailureTest, AReadFailingInTheMiddleOfAScanRaisesItsCode) {
  ASSERT_EQ(Build(u"T"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  {
    SqlTableRef t = ReadFailureOpen(p, u"T");
    for (int32_t id = 1; id <= 5; ++id) {
      SetRow(t.get(), id);
      ASSERT_EQ(t->Post(false), 0);
    }
  }
  struct Case {
    TzvResult Code;
    bool Backward;
    std::string End;
  };
  const Case cases[] = {
      {zvrcReadFailure, false, "raised " + std::to_string(zvrcReadFailure)},
      {zvrcCorruptIndex, true, "raised " + std::to_string(zvrcCorruptIndex)},
      {zvrcLockTimeout, false, "raised " + std::to_string(zvrcLockTimeout)},
      {zvrcTimeout, true, "raised " + std::to_string(zvrcTimeout)},
      {zvrcEndOfTable, false, "end"},
      {zvrcBeginningOfTable, false, "end"},
      {zvrcBeginningOfTable, true, "end"},
      {zvrcEndOfTable, true, "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Code) + (c.Backward ? " backward" : " forward"));
    TzvAbstractCursor* opened = nullptr;
    ASSERT_EQ(Db->CursorOpen(opened, u"T", TzvString(), TzvOpenMode::omReadOnly, TzvShareMode::smShared, 5000, u"ByID",
                             -1, false, {}, 500, nullptr),
              0);
    auto* source = static_cast<TzvServerTableCursor*>(opened);
    auto* handler = new TzvFailingReadHandler(source->FieldsDescriptor(), {0, 1});
    handler->FailAt = 3;
    handler->FailCode = c.Code;
    auto* mapped = zvCreateServerObject<TzvServerMappingCursor>(source, handler);
    SqlTableRef t(new TzvSqlTableProxy(nullptr, p, mapped, u"T", u"", TzvSqlOpenmode::somReadOnly, false));
    const TzvScanOutcome outcome = ReadFailureScan(t.get(), c.Backward);
    EXPECT_EQ(outcome.End, c.End);
    EXPECT_EQ(outcome.Ids, c.Backward ? (std::vector<int32_t>{5, 4}) : (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(t->NoRecord);
    // The failure belonged to that read: the scan, repeated, reads every row.
    EXPECT_EQ(ReadFailureScan(t.get(), c.Backward).Ids.size(), 5u);
  }
}

class SqlReadFailureTest : public SqlEngineFixture {
public:
  // aSql run as a client on aDb with a statement time-out of aTimeout ms: "rows" and each row, or "error <code>" and
  // the text a client reads.
  static std::string RunSql(TzvAbstractDatabase* aDb, const TzvString& aSql, uint32_t aTimeout = 10000) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(aDb->StatementAlloc(statement, aTimeout), 0);
    TzvMemoryStream stream;
    TzvResult code = statement->Prepare(TzvStatementType::stQuery, aSql, &stream);
    std::string rows = "rows";
    if (code == 0) {
      stream.SetSize(0);
      TzvAbstractCursor* cursor = nullptr;
      code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
      for (const std::string& row : zvSqlRowTexts(cursor))
        rows += " " + row;
      if (cursor != nullptr) cursor->Close();
    }
    statement->Close();
    if (code != 0) return "error " + std::to_string(code) + " " + zvReplyErrorText(code, stream);
    return rows;
  }
};

// Another session's uncommitted change holds the table of stored procedures. Reading it (the "#PROCEDURES" system
// table, a procedure's definition for CALL) waits until the statement's time-out and then fails with the lock
// time-out naming the table; it does not answer that there are no procedures. A DELETE and an UPDATE that keep the
// rows naming no procedure therefore change nothing, in autocommit and inside a transaction, which stays usable with
// its earlier change as after any failed statement.
TEST_F(SqlReadFailureTest, StatementsFailWhenAnotherSessionHoldsTheTableTheyRead) {
  ASSERT_EQ(RunSql(Db, u"CREATE TABLE names (n VARCHAR(20))"), "rows");
  ASSERT_EQ(RunSql(Db, u"INSERT INTO names VALUES ('p'), ('q'), ('x')"), "rows");
  for (const char16_t* name : {u"p", u"q"})
    ASSERT_EQ(RunSql(Db, u"CREATE PROCEDURE " + TzvString(name) +
                             u"() MODIFIES SQL DATA BEGIN INSERT INTO names "
                             u"VALUES ('called'); END"),
              "rows");
  const TzvString listed = u"SELECT PROCEDURE_NAME FROM \"#PROCEDURES\"";
  ASSERT_EQ(RunSql(Db, listed), "rows p q");

  TzvSqlDatabaseProxy* holder = NewProxy(OpenDb(NewSession(), "db", 10000));
  SqlTableRef procedures(
      holder->TableByName(nullptr, u"", u"$SQL$PROCEDURES", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  ASSERT_EQ(holder->StartTransaction({procedures.get()}, false, false, false, true, false), 0);
  ASSERT_TRUE(procedures->First());
  ASSERT_EQ(procedures->Update(), 0);

  const std::string timedOut = "error " + std::to_string(zvrcLockTimeout) + " ";
  const TzvString statements[] = {
      listed,
      u"DELETE FROM names WHERE n NOT IN (SELECT PROCEDURE_NAME FROM \"#PROCEDURES\")",
      u"UPDATE names SET n = 'none' WHERE n NOT IN (SELECT PROCEDURE_NAME FROM \"#PROCEDURES\")",
  };
  for (const bool inTransaction : {false, true}) {
    if (inTransaction) {
      ASSERT_EQ(Db->TransactionStart(false, false), 0);
      ASSERT_EQ(RunSql(Db, u"INSERT INTO names VALUES ('y')"), "rows");
      const std::string called = RunSql(Db, u"CALL p()", 300);
      EXPECT_EQ(called.rfind(timedOut, 0), 0u) << called;
    }
    for (const TzvString& sql : statements) {
      SCOPED_TRACE(zvStringToUtf8(sql) + (inTransaction ? " in a transaction" : ""));
      const std::string outcome = RunSql(Db, sql, 300);
      EXPECT_EQ(outcome.rfind(timedOut, 0), 0u) << outcome;
      EXPECT_NE(outcome.find("$SQL$PROCEDURES"), std::string::npos) << outcome;
    }
    if (inTransaction) {
      ASSERT_EQ(Db->TransactionCommit(), 0);
    }
  }
  EXPECT_EQ(RunSql(Db, u"SELECT n FROM names ORDER BY n"), "rows p q x y");

  holder->AbortTransaction();
  EXPECT_EQ(RunSql(Db, listed), "rows p q");
  EXPECT_EQ(RunSql(Db, u"DELETE FROM names WHERE n NOT IN (SELECT PROCEDURE_NAME FROM \"#PROCEDURES\")"), "rows");
  EXPECT_EQ(RunSql(Db, u"SELECT n FROM names ORDER BY n"), "rows p q");
}

} // namespace
