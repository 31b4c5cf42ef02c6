// INSERT, UPDATE, DELETE and the transaction statements run from SQL text on the real engine: column defaults and
// decimal assignment, the implicit transaction of each statement (a failing row, a cancel, a record removed between
// the phases), the request-deadline cadence, the read-only target, explicit transactions over several scripts of one
// statement, two sessions changing the same rows, the users' rights, and the nodes' copy, print and stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvllEndian.h"
#include "zvsdCursor.h"
#include "zvsqlBlock.h"
#include "zvsqlClientRun.h"
#include "zvsqlContext.h"
#include "zvsqlDML.h"
#include "zvsqlEngine.h"
#include "zvsqlIntegerSum.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlParmDef.h"
#include "zvsqlPreparedRows.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlStatement.h"
#include "zvsqlTableExp.h"
#include "zvsrRequestDeadline.h"

TzvBytes zvSqlWriteBytes(const TzvSqlNode& aNode);
TzvSqlNode* zvSqlReadBytes(const TzvBytes& aBytes);

namespace {

using FT = TzvFieldType;
using DmlStrings = std::vector<std::string>;

// One statement object of a database: scripts prepared and run on it one after the other (an explicit transaction
// stays with it between scripts).
class TzvDmlClient {
public:
  explicit TzvDmlClient(TzvAbstractDatabase* aDatabase) {
    EXPECT_EQ(aDatabase->StatementAlloc(fStatement, 10000), 0);
  }
  ~TzvDmlClient() { fStatement->Close(); }
  TzvDmlClient(const TzvDmlClient&) = delete;
  TzvDmlClient& operator=(const TzvDmlClient&) = delete;

  // The result code; Error gets the text a client reads, Rows the rows of a returned cursor as "v|v".
  TzvResult Run(const TzvString& aSql) {
    Error.clear();
    Rows.clear();
    TzvMemoryStream stream;
    TzvResult code = fStatement->Prepare(TzvStatementType::stQuery, aSql, &stream);
    if (code == 0) {
      stream.SetSize(0);
      TzvAbstractCursor* cursor = nullptr;
      code = fStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
      if (cursor != nullptr) {
        for (const std::vector<TzvVariant>& row : zvSqlCursorRows(cursor)) {
          std::string text;
          for (const TzvVariant& v : row)
            text += (text.empty() ? "" : "|") + (v.IsNull() ? std::string("NULL") : zvStringToUtf8(v.ToString()));
          Rows.push_back(text);
        }
        std::sort(Rows.begin(), Rows.end());
        cursor->Close();
      }
    }
    if (code != 0 && stream.Size() >= 4) {
      int32_t n = 0;
      std::memcpy(&n, stream.Memory(), 4);
      const auto* text = static_cast<const char*>(stream.Memory()) + 4;
      Error = zvSqlLogicErrorText(code, zvWin1252ToString(std::string(text, text + n)));
    }
    return code;
  }
  DmlStrings Query(const TzvString& aSql) {
    EXPECT_EQ(Run(aSql), 0) << Error;
    return Rows;
  }

  std::string Error;
  DmlStrings Rows;

private:
  TzvAbstractStatement* fStatement = nullptr;
};

// A prepared statement run with Int32 parameters: the code, the rows affected and the error text a client reads.
struct TzvDmlRun {
  TzvResult Code = 0;
  int32_t Affected = -1;
  int32_t Read = -1; // the records the statement read
  size_t Rows = 0; // of a returned cursor
  std::string Error;
};
TzvDmlRun zvDmlRunWithParams(TzvAbstractStatement* aStatement, const TzvSqlParamList& aParams) {
  TzvDmlRun run;
  EXPECT_EQ(aStatement->SetParams(aParams, nullptr), 0);
  TzvMemoryStream stream;
  TzvAbstractCursor* cursor = nullptr;
  run.Code = aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
  if (cursor != nullptr) {
    run.Rows = zvSqlCursorRows(cursor).size();
    cursor->Close();
  }
  if (run.Code == 0 && stream.Size() >= 12) {
    std::memcpy(&run.Read, static_cast<const uint8_t*>(stream.Memory()) + 4, 4);
    std::memcpy(&run.Affected, static_cast<const uint8_t*>(stream.Memory()) + 8, 4);
  }
  if (run.Code != 0 && stream.Size() >= 4) {
    int32_t n = 0;
    std::memcpy(&n, stream.Memory(), 4);
    const auto* text = static_cast<const char*>(stream.Memory()) + 4;
    run.Error = zvSqlLogicErrorText(run.Code, zvWin1252ToString(std::string(text, text + n)));
  }
  return run;
}
TzvDmlRun zvDmlRunWith(TzvAbstractStatement* aStatement, std::initializer_list<int32_t> aValues) {
  return zvDmlRunWithParams(aStatement, zvSqlInt32Params(aValues));
}
// An input parameter as a client sends it: a 32-bit integer, or a text (zero-terminated; nil: NULL).
TzvSqlParamDesc zvDmlInt32Param(int32_t aValue) {
  return zvSqlInt32Params({aValue}).front();
}
// An input parameter of type aType holding aSize bytes from aData (none: NULL).
TzvSqlParamDesc zvDmlParam(FT aType, const void* aData, size_t aSize) {
  TzvSqlParamDesc p;
  p.piParamType = TzvParamType::zvptInput;
  p.piDataType = aType;
  const auto* bytes = static_cast<const uint8_t*>(aData);
  p.piData.assign(bytes, bytes + aSize);
  return p;
}
// Input parameters of the number types, and a NULL of a type.
TzvSqlParamDesc zvDmlInt16(int16_t aValue) {
  return zvDmlParam(FT::zvtInt16, &aValue, 2);
}
TzvSqlParamDesc zvDmlInt64(int64_t aValue) {
  return zvDmlParam(FT::zvtInt64, &aValue, 8);
}
TzvSqlParamDesc zvDmlDouble(double aValue) {
  return zvDmlParam(FT::zvtDouble, &aValue, 8);
}
TzvSqlParamDesc zvDmlNull(FT aType) {
  return zvDmlParam(aType, nullptr, 0);
}
TzvSqlParamDesc zvDmlTextParam(const char* aText) {
  TzvSqlParamDesc p;
  p.piParamType = TzvParamType::zvptInput;
  p.piDataType = TzvFieldType::zvtNullString;
  if (aText != nullptr) {
    p.piData.assign(aText, aText + std::strlen(aText));
    p.piData.push_back(0);
  }
  return p;
}

// The one row a prepared single-value SELECT answers for the Int32 parameter aId, else "error <code>" or
// "rows <count>".
std::string zvDmlReadOne(TzvAbstractStatement* aStatement, int32_t aId) {
  EXPECT_EQ(aStatement->SetParams(zvSqlInt32Params({aId}), nullptr), 0);
  TzvMemoryStream stream;
  TzvAbstractCursor* cursor = nullptr;
  const TzvResult code = aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
  const std::vector<std::string> rows = cursor != nullptr ? zvSqlRowTexts(cursor) : std::vector<std::string>{};
  if (cursor != nullptr) cursor->Close();
  if (code != 0) return "error " + std::to_string(code);
  return rows.size() == 1 ? rows.front() : "rows " + std::to_string(rows.size());
}

// The one row aClient reads for aSql, else "rows <count>".
std::string zvDmlOneRow(TzvDmlClient& aClient, const TzvString& aSql) {
  const DmlStrings rows = aClient.Query(aSql);
  return rows.size() == 1 ? rows.front() : "rows " + std::to_string(rows.size());
}

// A model of a table of three INTEGER columns: id -> (second column, third column).
using DmlPairModel = std::map<int32_t, std::pair<int32_t, int32_t>>;

// What "SELECT COUNT(*), SUM(id), SUM(<second>), SUM(<third>)" reads from a table holding aModel's rows.
std::string zvDmlPairSummary(const DmlPairModel& aModel) {
  if (aModel.empty()) return "0|NULL|NULL|NULL";
  int64_t ids = 0, seconds = 0, thirds = 0;
  for (const auto& [id, v] : aModel) {
    ids += id;
    seconds += v.first;
    thirds += v.second;
  }
  return std::to_string(aModel.size()) + "|" + std::to_string(ids) + "|" + std::to_string(seconds) + "|" +
         std::to_string(thirds);
}

// Counts the deadline checks and raises the cancel at the check numbered CancelAt (0: never).
struct TzvDmlDeadlineProbe {
  static inline std::atomic<int32_t> Calls{0};
  static inline int32_t CancelAt = 0;
  static void Check() {
    if (++Calls == CancelAt) throw EzvBaseException(15461, TzvString(u"Processing cancelled"));
  }
};

class SqlDmlTest : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    zvSetTimeout(0, true);
    fSavedCheck = zvSqlDMLDeadlineCheck();
    TzvDmlDeadlineProbe::Calls = 0;
    TzvDmlDeadlineProbe::CancelAt = 0;
    Client = std::make_unique<TzvDmlClient>(Db);
  }
  void TearDown() override {
    Client.reset();
    zvSqlDMLDeadlineCheck() = fSavedCheck;
    zvSqlDMLPhaseHook() = nullptr;
    SqlProxyFixture::TearDown();
    Sql->Free();
  }

  struct TColumn {
    const char16_t* Name;
    FT Type;
    int32_t Units;
    int32_t Decimals;
    const char16_t* Default; // nil: no default
  };
  // Builds table aName; aUnique names a column that gets a unique index.
  void MakeTable(const TzvString& aName, std::initializer_list<TColumn> aColumns, const TzvString& aUnique = u"") {
    TzvServerDataDict dict;
    int32_t number = 0, unique = -1;
    for (const TColumn& c : aColumns) {
      TzvFieldDescriptor* field = dict.FieldsDescriptor()->AddField(c.Name, u"", c.Type, c.Units, c.Decimals, false);
      if (c.Default != nullptr) zvSqlAddFieldDefault(field, TzvSqlDefaultType::dtLiteral, TzvVariant(TzvString(c.Default)));
      if (aUnique == c.Name) unique = number;
      ++number;
    }
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    if (unique >= 0) {
      TzvIndexDescriptor* index = dict.EnsureIndicesDescriptor()->AddIndex(u"U", 0, false);
      static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(unique);
    }
    ASSERT_EQ(Db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
  }
  // Table n (id unique, n) with the rows (i, 0) for i in 1 .. aRows, in one statement.
  void MakeCounters(int32_t aRows) {
    MakeTable(u"n", {{u"id", FT::zvtInt32, 0, 0, nullptr}, {u"n", FT::zvtInt32, 0, 0, nullptr}}, u"id");
    TzvString sql = u"INSERT INTO n VALUES (1, 0)";
    for (int32_t i = 2; i <= aRows; ++i) sql += u", (" + zvIntToDecStr(i) + u", 0)";
    ASSERT_EQ(Client->Run(sql), 0) << Client->Error;
  }
  // The end of one round of keyed changes of the fixture's session beside aSecond's snapshot: aCheckOwn and
  // aCheckSecond (given the rows and who reads) read the own view and the snapshot while the transaction runs; it then
  // commits (aCommitted becomes aOwn) or rolls back, the snapshot still reads its moment, and after its end both
  // sessions read aCommitted.
  template <class TRows, class TCheckOwn, class TCheckSecond>
  void EndKeyedRound(bool aCommit, TzvServerDatabase* aSecond, const TRows& aOwn, const TRows& aAtSnapshot,
                     TRows& aCommitted, const TCheckOwn& aCheckOwn, const TCheckSecond& aCheckSecond) {
    aCheckOwn(aOwn, "the transaction's own view");
    aCheckSecond(aAtSnapshot, "a snapshot while the transaction runs");
    if (aCommit) {
      ASSERT_EQ(Db->TransactionCommit(), 0);
      aCommitted = aOwn;
    } else {
      ASSERT_EQ(Db->TransactionRollback(), 0);
    }
    aCheckSecond(aAtSnapshot, "the snapshot after the end");
    ASSERT_EQ(aSecond->TransactionCommit(), 0);
    aCheckSecond(aCommitted, "another session after the end");
    aCheckOwn(aCommitted, "the changing session after the end");
  }
  // The rows of "SELECT n FROM n" that are not aValue.
  int32_t CountersNotAt(int32_t aValue) {
    int32_t other = 0;
    for (const std::string& row : Client->Query(u"SELECT n FROM n"))
      if (row != std::to_string(aValue)) ++other;
    return other;
  }

  // The end of one round of the writer's transaction (the fixture's session) over a table modelled by aModel: the
  // writer holds the table, so aSecond reads in a snapshot, which sees only aCommitted; then the writer rolls back
  // (aRollBack: the model returns to the last commit) or commits (the model is the last commit), and both sessions
  // read the last commit. aCheck compares what a client reads with a model.
  using TPairCheck = std::function<void(TzvDmlClient&, const DmlPairModel&, const char*)>;
  void EndWriterRound(TzvServerDatabase* aSecond, TzvDmlClient& aOther, bool aRollBack, DmlPairModel& aModel,
                      DmlPairModel& aCommitted, const TPairCheck& aCheck) {
    ASSERT_EQ(aSecond->TransactionStart(false, true), 0);
    aCheck(aOther, aCommitted, "a snapshot while the writer's transaction is open");
    ASSERT_EQ(aSecond->TransactionCommit(), 0);
    if (aRollBack) {
      ASSERT_EQ(Db->TransactionRollback(), 0);
      aModel = aCommitted;
    } else {
      ASSERT_EQ(Db->TransactionCommit(), 0);
      aCommitted = aModel;
    }
    aCheck(aOther, aCommitted, "the other session after the transaction's end");
    aCheck(*Client, aCommitted, "the writer after the transaction's end");
  }

  // A statement of the database (aDb, else the fixture's) prepared once (closed by the caller).
  TzvAbstractStatement* Prepare(const char16_t* aSql, TzvServerDatabase* aDb = nullptr) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ((aDb != nullptr ? aDb : Db)->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    EXPECT_EQ(statement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0);
    return statement;
  }

  TzvSqlEngine* Sql = nullptr;
  std::unique_ptr<TzvDmlClient> Client;

private:
  TzvSqlDMLDeadlineCheck fSavedCheck = nullptr;
};

} // namespace

TEST_F(SqlDmlTest, DefaultsFillWhatTheStatementLeavesOut) {
  MakeTable(u"t", {{u"a", FT::zvtInt32, 0, 0, nullptr}, {u"b", FT::zvtInt32, 0, 0, u"7"}, {u"c", FT::zvtInt32, 0, 0, nullptr}});
  const struct {
    const char16_t* Sql;
    DmlStrings Rows;
  } cases[] = {
      {u"INSERT INTO t (a) VALUES (1)", {"1|7|NULL"}},
      {u"INSERT INTO t DEFAULT VALUES", {"NULL|7|NULL"}},
      {u"INSERT INTO t VALUES (2, DEFAULT, 3)", {"2|7|3"}},
      {u"INSERT INTO t (c, a) VALUES (4, 3), (5, DEFAULT)", {"3|7|4", "NULL|7|5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    ASSERT_EQ(Client->Run(u"DELETE FROM t"), 0) << Client->Error;
    ASSERT_EQ(Client->Run(c.Sql), 0) << Client->Error;
    EXPECT_EQ(Client->Query(u"SELECT a, b, c FROM t"), c.Rows);
  }
  // SET b = DEFAULT takes the column's default, SET c = DEFAULT (no default) NULL.
  ASSERT_EQ(Client->Run(u"UPDATE t SET b = 0, c = 0; UPDATE t SET b = DEFAULT, c = DEFAULT WHERE c = 0"), 0)
      << Client->Error;
  EXPECT_EQ(Client->Query(u"SELECT a, b, c FROM t"), (DmlStrings{"3|7|NULL", "NULL|7|NULL"}));
}

TEST_F(SqlDmlTest, FloatingPointIntoDecimalColumns) {
  MakeTable(u"d", {{u"k", FT::zvtInt32, 0, 0, nullptr}, {u"x", FT::zvtBCD, 10, 2, nullptr}});
  const struct {
    const char16_t* Value;
    const char* Stored; // nil: refused with BCD overflow
  } cases[] = {
      {u"1.15", "1.15"},                 // the literal's own digits
      {u"-1.15", "-1.15"},               //
      {u"0.1 + 0.05", "0.15"},           // a double, through a currency value at the column's scale
      {u"2.5 * 1", "2.5"},               //
      {u"123456789.5 + 0", nullptr},     // nine integer digits do not fit DECIMAL(10, 2)
  };
  int32_t k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Value));
    ++k;
    const TzvResult code = Client->Run(u"INSERT INTO d VALUES (" + zvIntToDecStr(k) + u", " + c.Value + u")");
    if (c.Stored == nullptr) {
      EXPECT_EQ(code, 9985);
      EXPECT_NE(Client->Error.find("BCD overflow"), std::string::npos) << Client->Error;
      continue;
    }
    ASSERT_EQ(code, 0) << Client->Error;
    EXPECT_EQ(Client->Query(u"SELECT x FROM d WHERE k = " + zvIntToDecStr(k)), DmlStrings{c.Stored});
  }
}

// A change that fails in the middle leaves every row as it was, also inside an explicit transaction, where the
// earlier statements' rows stay pending until the transaction ends.
TEST_F(SqlDmlTest, AFailingRowUndoesOnlyItsOwnStatement) {
  MakeTable(u"t", {{u"a", FT::zvtInt32, 0, 0, nullptr}, {u"b", FT::zvtInt32, 0, 0, nullptr}}, u"b");
  ASSERT_EQ(Client->Run(u"INSERT INTO t VALUES (1, 10), (2, 20), (3, 30), (4, 40), (5, 50)"), 0) << Client->Error;
  // The second changed row collides with the first one's new value.
  EXPECT_EQ(Client->Run(u"UPDATE t SET b = 99 WHERE a > 2"), 9729);
  EXPECT_EQ(Client->Query(u"SELECT b FROM t"), (DmlStrings{"10", "20", "30", "40", "50"}));

  // (Different column lists keep the two INSERTs apart: equal ones would merge into one statement.)
  EXPECT_EQ(Client->Run(u"START TRANSACTION; INSERT INTO t (a, b) VALUES (6, 60); INSERT INTO t VALUES (7, 70), (8, 10)"),
            9729);
  EXPECT_EQ(Client->Run(u"COMMIT"), 0) << Client->Error;
  EXPECT_EQ(Client->Query(u"SELECT a FROM t WHERE a > 5"), DmlStrings{"6"});

  EXPECT_EQ(Client->Run(u"START TRANSACTION; DELETE FROM t WHERE a = 6; ROLLBACK"), 0) << Client->Error;
  EXPECT_EQ(Client->Query(u"SELECT a FROM t WHERE a > 5"), DmlStrings{"6"});
  // An exception leaving the script aborts its explicit transaction.
  EXPECT_NE(Client->Run(u"START TRANSACTION; DELETE FROM t WHERE a = 6; START TRANSACTION"), 0);
  EXPECT_NE(Client->Error.find("Explicit transaction already in progress - nested transactions are not supported"),
            std::string::npos)
      << Client->Error;
  EXPECT_EQ(Client->Query(u"SELECT a FROM t WHERE a > 5"), DmlStrings{"6"});
  EXPECT_NE(Client->Run(u"COMMIT"), 0);
}

TEST_F(SqlDmlTest, DeadlineChecksFollowTheRowCountsAndACancelChangesNothing) {
  MakeCounters(300);
  zvSqlDMLDeadlineCheck() = &TzvDmlDeadlineProbe::Check;
  // A cancel at the second check: UPDATE has changed 128 rows, DELETE 102; both roll back.
  for (const TzvString& sql : {TzvString(u"UPDATE n SET n = 2"), TzvString(u"DELETE FROM n")}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvDmlDeadlineProbe::Calls = 0;
    TzvDmlDeadlineProbe::CancelAt = 2;
    EXPECT_NE(Client->Run(sql), 0);
    EXPECT_NE(Client->Error.find("Processing cancelled"), std::string::npos) << Client->Error;
    TzvDmlDeadlineProbe::CancelAt = 0;
    EXPECT_EQ(Client->Query(u"SELECT id FROM n").size(), 300u);
    EXPECT_EQ(CountersNotAt(0), 0);
  }
  // UPDATE checks before the records at 0, 128 and 256; DELETE after the 2nd, 102nd and 202nd deletion.
  TzvDmlDeadlineProbe::Calls = 0;
  ASSERT_EQ(Client->Run(u"UPDATE n SET n = 1"), 0) << Client->Error;
  EXPECT_EQ(TzvDmlDeadlineProbe::Calls, 3);
  TzvDmlDeadlineProbe::Calls = 0;
  ASSERT_EQ(Client->Run(u"DELETE FROM n WHERE id > 95"), 0) << Client->Error;
  EXPECT_EQ(TzvDmlDeadlineProbe::Calls, 3);
  EXPECT_EQ(Client->Query(u"SELECT id FROM n").size(), 95u);
}

// A record removed after the search (a trigger of an earlier row would do this) ends the statement with the
// re-read's code and rolls back the rows already changed.
TEST_F(SqlDmlTest, ARecordGoneBetweenThePhasesRollsTheStatementBack) {
  MakeCounters(5);
  zvSqlDMLPhaseHook() = [](TzvSqlTableProxy* aTarget) {
    SqlTableRef other(aTarget->Duplicate(nullptr));
    other->SetIndex(TzvString());
    ASSERT_TRUE(other->Last());
    ASSERT_EQ(other->Delete(), 0);
  };
  EXPECT_EQ(Client->Run(u"UPDATE n SET n = 5"), 8708);
  zvSqlDMLPhaseHook() = nullptr;
  EXPECT_EQ(Client->Query(u"SELECT n FROM n").size(), 5u);
  EXPECT_EQ(CountersNotAt(0), 0);
}

// The change phase reads each record found by the search again by its identity, wherever its key lies by then: moved
// within the index the search went through, or out of it (an index of NULL keys only, the key no longer NULL).
// Between the phases the key of record 3 is changed through another cursor of the same transaction; the UPDATE and
// the DELETE still change exactly the records the search found, and the indices hold them under their new keys.
TEST_F(SqlDmlTest, TheChangePhaseFindsEachRecordWhereverItsKeyLiesNow) {
  // Record 3 gets the key 999 through a cursor of its own.
  const auto moveKey = [](TzvSqlTableProxy* aTarget) {
    SqlTableRef other(aTarget->Duplicate(nullptr));
    other->SetIndex(TzvString());
    bool found = other->First();
    while (found && other->FieldByName(u"id")->GetValue().ToString() != u"3") found = other->Next();
    ASSERT_TRUE(found);
    other->FieldByName(u"k")->SetValue(TzvVariant(999));
    ASSERT_EQ(other->Update(), 0);
  };
  struct TCase {
    const char16_t* Index;  // the index on k the search goes through
    const char16_t* Change; // finds record 3 (and record 50 where k is NULL)
    DmlStrings Changed;     // id, k, v of records 3 and 50 afterwards
  };
  const TCase cases[] = {
      {u"(k)", u"UPDATE kc SET v = v + 1 WHERE k = 30", {"3|999|1", "50|500|0"}},
      {u"(k)", u"DELETE FROM kc WHERE k = 30", {"50|500|0"}},
      {u"(k NULLS ONLY)", u"UPDATE kc SET v = v + 1 WHERE k IS NULL", {"3|999|1", "50|NULL|1"}},
      {u"(k NULLS ONLY)", u"DELETE FROM kc WHERE k IS NULL", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(TzvString(c.Change)) + " through the index " + zvStringToUtf8(TzvString(c.Index)));
    Client->Run(u"DROP TABLE kc");
    ASSERT_EQ(Client->Run(u"CREATE TABLE kc (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)"), 0) << Client->Error;
    ASSERT_EQ(Client->Run(TzvString(u"CREATE INDEX kc_k ON kc ") + c.Index), 0) << Client->Error;
    // Enough rows that the search goes through the index: (i, 10 * i, 0), k NULL for 3 and 50 where NULLs are keys.
    const bool nullKeys = std::u16string_view(c.Index).find(u"NULLS") != std::u16string_view::npos;
    TzvString fill = u"INSERT INTO kc VALUES (1, 10, 0)";
    for (int32_t i = 2; i <= 200; ++i)
      fill += u", (" + zvIntToDecStr(i) + u", " +
              (nullKeys && (i == 3 || i == 50) ? TzvString(u"NULL") : zvIntToDecStr(10 * i)) + u", 0)";
    ASSERT_EQ(Client->Run(fill), 0) << Client->Error;
    zvSqlDMLPhaseHook() = moveKey;
    EXPECT_EQ(Client->Run(c.Change), 0) << Client->Error;
    zvSqlDMLPhaseHook() = nullptr;
    EXPECT_EQ(Client->Query(u"SELECT id, k, v FROM kc WHERE id IN (3, 50)"), c.Changed);
    const auto changed = static_cast<int32_t>(c.Changed.size());
    int32_t raised = 0;
    for (const std::string& row : c.Changed) raised += row.back() == '1' ? 1 : 0;
    EXPECT_EQ(Client->Query(u"SELECT COUNT(*), SUM(v) FROM kc"),
              DmlStrings{std::to_string(198 + changed) + "|" + std::to_string(raised)});
    // Through the index: the new key finds record 3 where it stays, the old key finds nothing.
    EXPECT_EQ(Client->Query(u"SELECT id FROM kc WHERE k = 999"),
              c.Changed.size() > 0 && c.Changed[0].starts_with("3|") ? DmlStrings{"3"} : DmlStrings{});
    EXPECT_EQ(Client->Query(u"SELECT id FROM kc WHERE k = 30"), DmlStrings{});
    EXPECT_EQ(Client->Query(u"SELECT id FROM kc WHERE k IS NULL"),
              changed == 2 && nullKeys ? DmlStrings{"50"} : DmlStrings{});
  }
}

// What another cursor of the statement's transaction does between the search and the change phase of a keyed
// change of record 50000 (ids 1000, 2000 ... 200000): set by the test below, read by its phase hook.
enum class TzvLeafChange { lcNone, lcPriorGone, lcNextGone, lcSplitBefore, lcTargetMoved };
TzvLeafChange gLeafChange = TzvLeafChange::lcNone;

void zvChangeTheTargetsLeaf(TzvSqlTableProxy* aTarget) {
  SqlTableRef other(aTarget->Duplicate(nullptr));
  other->SetIndex(TzvString());
  const auto seek = [&](int32_t aId) {
    bool found = other->First();
    while (found && other->FieldByName(u"id")->GetValue().AsInt64() != aId) found = other->Next();
    ASSERT_TRUE(found) << aId;
  };
  switch (gLeafChange) {
  case TzvLeafChange::lcNone:
    break;
  case TzvLeafChange::lcPriorGone:
    seek(49000);
    ASSERT_EQ(other->Delete(), 0);
    break;
  case TzvLeafChange::lcNextGone:
    seek(51000);
    ASSERT_EQ(other->Delete(), 0);
    break;
  case TzvLeafChange::lcSplitBefore:
    // Enough keys right before the target that its leaf splits and the entry moves to another leaf.
    for (int32_t i = 1; i <= 600; ++i) {
      other->Insert();
      other->FieldByName(u"id")->SetValue(TzvVariant(49000 + i));
      other->FieldByName(u"v")->SetValue(TzvVariant(7));
      ASSERT_EQ(other->Post(false), 0);
    }
    break;
  case TzvLeafChange::lcTargetMoved:
    seek(50000);
    other->FieldByName(u"id")->SetValue(TzvVariant(5));
    ASSERT_EQ(other->Update(), 0);
    break;
  }
}

// A keyed change takes the primary key's entry where its search found it, unless the leaf changed in between: then
// the entry is found again (moved within the leaf, gone to another leaf after a split, or the record under another
// key), and exactly the target's entry goes. The table read by scan and through the key's index must agree.
TEST_F(SqlDmlTest, AKeyedChangeRemovesExactlyItsOwnEntryWhateverChangedItsLeafBetweenThePhases) {
  struct TCase {
    TzvLeafChange Change;
    const char16_t* Statement;
    int32_t Affected;
    DmlStrings Near; // id, v from 48000 to 52000 afterwards (the split's new rows left out)
  };
  const TCase cases[] = {
      {TzvLeafChange::lcNone, u"DELETE FROM ks WHERE id = ?", 1, {"48000|0", "49000|0", "51000|0", "52000|0"}},
      {TzvLeafChange::lcPriorGone, u"DELETE FROM ks WHERE id = ?", 1, {"48000|0", "51000|0", "52000|0"}},
      {TzvLeafChange::lcNextGone, u"DELETE FROM ks WHERE id = ?", 1, {"48000|0", "49000|0", "52000|0"}},
      {TzvLeafChange::lcSplitBefore, u"DELETE FROM ks WHERE id = ?", 1,
       {"48000|0", "49000|0", "51000|0", "52000|0"}},
      {TzvLeafChange::lcTargetMoved, u"DELETE FROM ks WHERE id = ?", 1,
       {"48000|0", "49000|0", "51000|0", "52000|0"}},
      {TzvLeafChange::lcNone, u"UPDATE ks SET id = id + 1, v = 1 WHERE id = ?", 1,
       {"48000|0", "49000|0", "50001|1", "51000|0", "52000|0"}},
      {TzvLeafChange::lcPriorGone, u"UPDATE ks SET id = id + 1, v = 1 WHERE id = ?", 1,
       {"48000|0", "50001|1", "51000|0", "52000|0"}},
      {TzvLeafChange::lcSplitBefore, u"UPDATE ks SET id = id + 500, v = 1 WHERE id = ?", 1,
       {"48000|0", "49000|0", "50500|1", "51000|0", "52000|0"}},
      {TzvLeafChange::lcTargetMoved, u"UPDATE ks SET id = id + 1, v = 1 WHERE id = ?", 1,
       {"48000|0", "49000|0", "51000|0", "52000|0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(TzvString(c.Statement)) + " after change " +
                 std::to_string(static_cast<int32_t>(c.Change)));
    Client->Run(u"DROP TABLE ks");
    ASSERT_EQ(Client->Run(u"CREATE TABLE ks (id INTEGER PRIMARY KEY, v INTEGER)"), 0) << Client->Error;
    TzvString fill = u"INSERT INTO ks VALUES (1000, 0)";
    for (int32_t i = 2; i <= 200; ++i) fill += u", (" + zvIntToDecStr(1000 * i) + u", 0)";
    ASSERT_EQ(Client->Run(fill), 0) << Client->Error;
    gLeafChange = c.Change;
    zvSqlDMLPhaseHook() = zvChangeTheTargetsLeaf;
    TzvAbstractStatement* change = Prepare(c.Statement);
    const TzvDmlRun run = zvDmlRunWith(change, {50000});
    change->Close();
    zvSqlDMLPhaseHook() = nullptr;
    EXPECT_EQ(run.Code, 0) << run.Error;
    EXPECT_EQ(run.Affected, c.Affected);
    EXPECT_EQ(Client->Query(u"SELECT id, v FROM ks WHERE id BETWEEN 48000 AND 52000 AND v <> 7"), c.Near);
    // The record moved to key 5 keeps that key wherever the change phase found it.
    const bool moved = c.Change == TzvLeafChange::lcTargetMoved;
    const bool deleted = std::u16string_view(c.Statement).starts_with(u"DELETE");
    EXPECT_EQ(Client->Query(u"SELECT id, v FROM ks WHERE id < 1000"),
              moved ? (deleted ? DmlStrings{} : DmlStrings{"6|1"}) : DmlStrings{});
    // Every record once through the index and once by scan, and no entry without its record.
    const DmlStrings byScan = Client->Query(u"SELECT COUNT(*), SUM(id) FROM ks WHERE v + 0 >= 0");
    EXPECT_EQ(Client->Query(u"SELECT COUNT(*), SUM(id) FROM ks WHERE id BETWEEN 0 AND 1000000"), byScan);
    int32_t expected = 200 - (deleted ? 1 : 0);
    if (c.Change == TzvLeafChange::lcPriorGone || c.Change == TzvLeafChange::lcNextGone) --expected;
    if (c.Change == TzvLeafChange::lcSplitBefore) expected += 600;
    EXPECT_EQ(byScan.empty() ? std::string() : byScan[0].substr(0, byScan[0].find('|')), std::to_string(expected));
    EXPECT_EQ(Client->Query(u"SELECT id FROM ks WHERE id = 50000"), DmlStrings{});
  }
}

// Two sessions delete neighbouring keys of the same leaves by prepared DELETE, each in its own explicit transaction:
// the second waits for the first's table lock, then finds and takes its entries in the leaves as the first left them
// (committed or rolled back). Exactly the rows each kept transaction deleted are gone; every survivor is found by key
// and by scan. The wait ends by the second database's time-out (10 s) at the latest.
TEST_F(SqlDmlTest, TwoSessionsDeletingNeighbouringKeysTakeOnlyTheirOwnEntries) {
  MakeCounters(300);
  TzvAbstractDatabase* opened = nullptr;
  ASSERT_EQ(NewSession()->DatabaseOpen(opened, u"Path", Under("db"), nullptr, TzvOpenMode::omReadWrite,
                                       TzvShareMode::smShared, 10000),
            0);
  auto* second = static_cast<TzvServerDatabase*>(opened);
  TzvAbstractStatement* mine = Prepare(u"DELETE FROM n WHERE id = ?");
  TzvAbstractStatement* theirs = Prepare(u"DELETE FROM n WHERE id = ?", second);
  for (const bool firstCommits : {true, false}) {
    SCOPED_TRACE(firstCommits ? "the first commits" : "the first rolls back");
    const int32_t from = firstCommits ? 100 : 200;
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    for (int32_t id = from; id < from + 40; id += 2) EXPECT_EQ(zvDmlRunWith(mine, {id}).Affected, 1) << id;
    std::atomic<int32_t> deleted{0};
    std::thread other([&] {
      ASSERT_EQ(second->TransactionStart(false, false), 0);
      for (int32_t id = from + 1; id < from + 40; id += 2) {
        const TzvDmlRun run = zvDmlRunWith(theirs, {id});
        EXPECT_EQ(run.Affected, 1) << id << " " << run.Error;
        if (run.Affected == 1) ++deleted;
      }
      EXPECT_EQ(second->TransactionCommit(), 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(deleted.load(), 0); // waiting for the first session's transaction
    EXPECT_EQ(firstCommits ? Db->TransactionCommit() : Db->TransactionRollback(), 0);
    other.join();
    EXPECT_EQ(deleted.load(), 20);
    for (int32_t id = from - 1; id <= from + 40; ++id) {
      SCOPED_TRACE(id);
      const bool gone = id >= from && id < from + 40 && (firstCommits || (id - from) % 2 == 1);
      EXPECT_EQ(Client->Query(u"SELECT n FROM n WHERE id = " + zvIntToDecStr(id)),
                gone ? DmlStrings{} : DmlStrings{"0"});
    }
  }
  // 40 rows gone in the first round, 20 in the second.
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*) FROM n WHERE n + 0 = 0"), DmlStrings{"240"});
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*) FROM n WHERE id BETWEEN 1 AND 300"), DmlStrings{"240"});
  mine->Close();
  theirs->Close();
}

// Two sessions change their own rows of one table (ids of one parity each) by prepared UPDATE and DELETE by key, each
// in transactions of its own that commit and roll back in turn over the same rows, waiting for the other's table lock
// (bounded by the databases' 10 s time-out). Each change works on the row as its transaction sees it at that moment:
// a round after a rolled-back one starts from the last committed values, the rows a rolled-back round deleted are
// back, and the second index (on k, which every UPDATE moves) finds exactly the rows a scan finds.
TEST_F(SqlDmlTest, TwoSessionsKeyedChangesOfTheirOwnRowsKeepBothIndicesWithTheRows) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE kw (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX kw_k ON kw (k)"), 0) << Client->Error;
  constexpr int32_t cRows = 200;
  TzvString fill = u"INSERT INTO kw VALUES (1, 1, 0)";
  for (int32_t i = 2; i <= cRows; ++i) fill += u", (" + zvIntToDecStr(i) + u", " + zvIntToDecStr(i) + u", 0)";
  ASSERT_EQ(Client->Run(fill), 0) << Client->Error;
  const auto open = [this] { return OpenDb(NewSession(), "db", 10000); };
  TzvServerDatabase* dbs[2] = {open(), open()};
  ASSERT_NE(dbs[0], nullptr);
  ASSERT_NE(dbs[1], nullptr);
  TzvAbstractStatement* updates[2] = {Prepare(u"UPDATE kw SET k = k + 1000, v = v + 1 WHERE id = ?", dbs[0]),
                                      Prepare(u"UPDATE kw SET k = k + 1000, v = v + 1 WHERE id = ?", dbs[1])};
  TzvAbstractStatement* deletes[2] = {Prepare(u"DELETE FROM kw WHERE id = ?", dbs[0]),
                                      Prepare(u"DELETE FROM kw WHERE id = ?", dbs[1])};
  // Rounds 0 and 2 commit, 1 and 3 roll back; every round raises each row twice, rounds 1 and 2 then delete the rows
  // ending in 0 or 1 (round 1's deletions are rolled back, round 2's stay).
  const auto session = [&](int32_t aParity) {
    TzvServerDatabase* db = dbs[aParity];
    for (int32_t round = 0; round < 4; ++round) {
      SCOPED_TRACE("session " + std::to_string(aParity) + " round " + std::to_string(round));
      ASSERT_EQ(db->TransactionStart(false, false), 0);
      for (int32_t id = 1 + aParity; id <= cRows; id += 2) {
        for (int32_t twice = 0; twice < 2; ++twice) {
          const TzvDmlRun run = zvDmlRunWith(updates[aParity], {id});
          EXPECT_EQ(run.Affected, round == 3 && id % 10 <= 1 ? 0 : 1) << id << " " << run.Error;
        }
        if (id % 10 <= 1 && (round == 1 || round == 2)) {
          const TzvDmlRun run = zvDmlRunWith(deletes[aParity], {id});
          EXPECT_EQ(run.Affected, 1) << id << " " << run.Error;
        }
      }
      EXPECT_EQ(round % 2 == 0 ? db->TransactionCommit() : db->TransactionRollback(), 0);
    }
  };
  std::thread other(session, 1);
  session(0);
  other.join();
  // Rounds 0 and 2 raised every row twice each; round 2 deleted the rows ending in 0 or 1.
  const int32_t kept = cRows - cRows / 5;
  int64_t keys = 0;
  for (int32_t id = 1; id <= cRows; ++id)
    if (id % 10 > 1) keys += id + 4000;
  const DmlStrings expected{std::to_string(kept) + "|" + std::to_string(keys)};
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*), SUM(k) FROM kw WHERE v + 0 = 4"), expected);
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*), SUM(k) FROM kw WHERE k BETWEEN 0 AND 100000"), expected);
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*), SUM(k) FROM kw WHERE id BETWEEN 0 AND 100000"), expected);
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*) FROM kw WHERE k < 4000"), DmlStrings{"0"});
  for (int32_t i = 0; i < 2; ++i) {
    updates[i]->Close();
    deletes[i]->Close();
  }
}

// A keyed change's search by the whole key of a unique index looks its one entry up without walking the range; what
// another session committed before an execution (a row inserted, deleted, its key moved) must be found or missed
// exactly as a walk finds it, inside this session's transaction and outside, by the primary key, by both fields of a
// two-field unique index, and (walked as before) by the first field of the two.
TEST_F(SqlDmlTest, KeyedChangesFindWhatAnotherSessionCommittedBeforeEachExecution) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE kc (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, v INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE UNIQUE INDEX kc_ab ON kc (a, b)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX kc_v ON kc (v)"), 0) << Client->Error;
  TzvString fill = u"INSERT INTO kc VALUES (2, 2, 0, 2)";
  for (int32_t i = 4; i <= 400; i += 2)
    fill += u", (" + zvIntToDecStr(i) + u", " + zvIntToDecStr(i) + u", 0, " + zvIntToDecStr(i) + u")";
  ASSERT_EQ(Client->Run(fill), 0) << Client->Error;
  const auto open = [this] { return OpenDb(NewSession(), "db", 10000); };
  TzvServerDatabase* mine = open();
  TzvServerDatabase* theirs = open();
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  TzvDmlClient other(theirs);
  struct Case {
    const char* What;
    const char16_t* Update;
    const char16_t* Delete;
    int32_t Params; // 1: the value; 2: the value and 0
  };
  const Case cases[] = {
      {"primary key", u"UPDATE kc SET v = v + 1000 WHERE id = ?", u"DELETE FROM kc WHERE id = ?", 1},
      {"both fields of the unique index", u"UPDATE kc SET v = v + 1000 WHERE a = ? AND b = ?",
       u"DELETE FROM kc WHERE a = ? AND b = ?", 2},
      {"the unique index's first field", u"UPDATE kc SET v = v + 1000 WHERE a = ?", u"DELETE FROM kc WHERE a = ?", 1},
  };
  int32_t next = 1001; // odd keys: rows the other session inserts
  for (const Case& c : cases) {
    for (const bool inTransaction : {false, true}) {
      SCOPED_TRACE(std::string(c.What) + (inTransaction ? ", in a transaction" : ""));
      TzvAbstractStatement* update = Prepare(c.Update, mine);
      TzvAbstractStatement* remove = Prepare(c.Delete, mine);
      const auto run = [&](TzvAbstractStatement* aStatement, int32_t aValue) {
        return c.Params == 1 ? zvDmlRunWith(aStatement, {aValue}) : zvDmlRunWith(aStatement, {aValue, 0});
      };
      for (int32_t step = 0; step < 6; ++step) {
        const int32_t added = next, moved = next + 2, gone = 2 * (next % 190) + 6;
        next += 4;
        // The other session, committed before each execution: a row inserted, a row deleted, a row's key moved
        // from one value to another.
        ASSERT_EQ(other.Run(u"INSERT INTO kc VALUES (" + zvIntToDecStr(added) + u", " + zvIntToDecStr(added) +
                            u", 0, " + zvIntToDecStr(added) + u")"),
                  0)
            << other.Error;
        ASSERT_EQ(other.Run(u"DELETE FROM kc WHERE id = " + zvIntToDecStr(gone)), 0) << other.Error;
        ASSERT_EQ(other.Run(u"UPDATE kc SET id = " + zvIntToDecStr(moved) + u", a = " + zvIntToDecStr(moved) +
                            u" WHERE id = " + zvIntToDecStr(gone + 2)),
                  0)
            << other.Error;
        if (inTransaction) {
          ASSERT_EQ(mine->TransactionStart(false, false), 0);
        }
        for (const auto& [value, present] : std::vector<std::pair<int32_t, bool>>{
                 {added, true}, {gone, false}, {gone + 2, false}, {moved, true}, {gone + 4, true}, {added + 1, false}}) {
          SCOPED_TRACE(value);
          const TzvDmlRun changed = run(update, value);
          EXPECT_EQ(0, changed.Code) << changed.Error;
          EXPECT_EQ(present ? 1 : 0, changed.Affected);
        }
        for (const int32_t value : {added, moved, gone + 4}) {
          const TzvDmlRun removed = run(remove, value);
          EXPECT_EQ(1, removed.Affected) << value << " " << removed.Error;
          EXPECT_EQ(0, run(remove, value).Affected) << value;
          EXPECT_EQ(0, run(update, value).Affected) << value;
        }
        if (inTransaction) {
          ASSERT_EQ(mine->TransactionCommit(), 0);
        }
        // Each present row was raised once before it went: none is left above 1000 apart from those.
        EXPECT_EQ(other.Query(u"SELECT COUNT(*) FROM kc WHERE v >= 1000"), DmlStrings{"0"});
      }
      update->Close();
      remove->Close();
    }
  }
  // Every index still holds exactly the table's rows.
  const DmlStrings all = Client->Query(u"SELECT COUNT(*), SUM(id) FROM kc WHERE id + 0 >= 0");
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*), SUM(id) FROM kc WHERE id BETWEEN 0 AND 100000"), all);
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*), SUM(id) FROM kc WHERE a BETWEEN 0 AND 100000"), all);
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*), SUM(id) FROM kc WHERE v BETWEEN 0 AND 100000"), all);
}

// Prepared changes by key keep their table on the key's index between executions; another session moves keys
// between them (a row leaves key 5, another row takes it, a new row takes it after a delete): each execution changes
// the row that holds the key now, and the index finds every row by its new key afterwards.
TEST_F(SqlDmlTest, KeyedChangesFollowKeysAnotherSessionMovesBetweenExecutions) {
  MakeCounters(8);
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvAbstractStatement* update = Prepare(u"UPDATE n SET n = n + 1 WHERE id = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM n WHERE id = ?");
  const auto other = [&](const char16_t* aSql) {
    const TzvSqlLogicOutcome done = zvRunAsClient(second, aSql);
    EXPECT_EQ(done.Code, 0) << done.Error;
  };
  EXPECT_EQ(zvDmlRunWith(update, {5}).Affected, 1);
  other(u"UPDATE n SET id = 500 WHERE id = 5");
  other(u"UPDATE n SET id = 5, n = 10 WHERE id = 6");
  EXPECT_EQ(zvDmlRunWith(update, {5}).Affected, 1); // the former row 6
  EXPECT_EQ(zvDmlRunWith(update, {6}).Affected, 0);
  EXPECT_EQ(zvDmlRunWith(update, {500}).Affected, 1);
  EXPECT_EQ(zvDmlRunWith(remove, {5}).Affected, 1);
  EXPECT_EQ(zvDmlRunWith(remove, {5}).Affected, 0);
  other(u"INSERT INTO n VALUES (5, 50)");
  EXPECT_EQ(zvDmlRunWith(update, {5}).Affected, 1);
  EXPECT_EQ(Client->Query(u"SELECT id, n FROM n"),
            (DmlStrings{"1|0", "2|0", "3|0", "4|0", "500|2", "5|51", "7|0", "8|0"}));
  for (const auto& [key, value] : {std::pair{5, "51"}, {500, "2"}, {7, "0"}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Client->Query(u"SELECT n FROM n WHERE id = " + zvIntToDecStr(key)), DmlStrings{value});
  }
  EXPECT_EQ(Client->Query(u"SELECT n FROM n WHERE id = 6"), DmlStrings{});
  update->Close();
  remove->Close();
}

// The search of a keyed change walks the index entries alone, without reading their records, only where the key range
// answers the whole condition. Every other condition beside the key (another column, a second index's column, a
// second OR term, IS NULL) is still tested on each record: prepared changes on an indexed table must change exactly
// the rows the same statements change in a table without indices, case after case on the same rows.
TEST_F(SqlDmlTest, AKeyedSearchWithoutRecordReadsStillTestsEveryOtherCondition) {
  for (const char16_t* table : {u"ki", u"kp"}) {
    ASSERT_EQ(Client->Run(TzvString(u"CREATE TABLE ") + table + u" (id INTEGER" + (table[1] == u'i' ? u" PRIMARY KEY" : u"") +
                          u", k INTEGER, v INTEGER)"),
              0)
        << Client->Error;
    ASSERT_EQ(Client->Run(TzvString(u"INSERT INTO ") + table +
                          u" VALUES (1, 10, 0), (2, 10, 1), (3, 10, 2), (4, 20, 0), (5, NULL, 0), (6, 30, 5), (7, 40, 7)"),
              0)
        << Client->Error;
  }
  ASSERT_EQ(Client->Run(u"CREATE INDEX ki_k ON ki (k)"), 0) << Client->Error;
  struct TCase {
    const char16_t* Sql; // %t: the table
    std::initializer_list<int32_t> Params;
  };
  const TCase cases[] = {
      {u"UPDATE %t SET v = v + 10 WHERE id = ?", {2}},
      {u"UPDATE %t SET v = v + 10 WHERE id = ? AND v = ?", {3, 0}},
      {u"UPDATE %t SET v = v + 10 WHERE id = ? AND v = ?", {3, 2}},
      {u"UPDATE %t SET v = v + 1 WHERE k = ?", {10}},
      {u"UPDATE %t SET v = v + 1 WHERE k = ? AND v > ?", {10, 11}},
      {u"UPDATE %t SET v = 100 WHERE id = ? AND k = ?", {1, 20}},
      {u"UPDATE %t SET v = 100 WHERE id = ? AND k = ?", {4, 20}},
      {u"UPDATE %t SET k = k + 1 WHERE k = ?", {10}},
      {u"UPDATE %t SET v = v + 1 WHERE id = ? OR id = ?", {6, 6}},
      {u"UPDATE %t SET v = v + 1 WHERE id = ? OR v = ?", {7, 100}},
      {u"DELETE FROM %t WHERE id = ? AND k IS NULL", {4}},
      {u"DELETE FROM %t WHERE id = ? AND k IS NULL", {5}},
      {u"DELETE FROM %t WHERE k = ? AND id <> ?", {11, 1}},
      {u"DELETE FROM %t WHERE id = ? OR v = ?", {7, 102}},
      {u"DELETE FROM %t WHERE id = ?", {99}},
      {u"DELETE FROM %t WHERE id = ?", {6}},
  };
  const auto text = [](const char16_t* aSql, const char16_t* aTable) {
    TzvString sql(aSql);
    const size_t at = sql.find(u"%t");
    return sql.replace(at, 2, aTable);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql) + " " + std::to_string(*c.Params.begin()));
    int32_t affected[2] = {-1, -1};
    for (int32_t side = 0; side < 2; ++side) {
      const TzvString sql = text(c.Sql, side == 0 ? u"ki" : u"kp");
      TzvAbstractStatement* statement = Prepare(sql.c_str());
      // Twice in a row: the second execution runs on the bound statement and its row builder.
      const TzvDmlRun first = zvDmlRunWith(statement, c.Params);
      EXPECT_EQ(first.Code, 0) << first.Error;
      const TzvDmlRun again = zvDmlRunWith(statement, c.Params);
      EXPECT_EQ(again.Code, 0) << again.Error;
      affected[side] = first.Affected * 1000 + again.Affected;
      statement->Close();
    }
    EXPECT_EQ(affected[0], affected[1]);
    EXPECT_EQ(Client->Query(u"SELECT id, k, v FROM ki"), Client->Query(u"SELECT id, k, v FROM kp"));
  }
  EXPECT_EQ(Client->Query(u"SELECT id, k, v FROM ki WHERE k = 12"), Client->Query(u"SELECT id, k, v FROM kp WHERE k = 12"));
}

// The rows a statement reports: every row it changed, or 0 when it failed or found none.
TEST_F(SqlDmlTest, RowsAffected) {
  MakeCounters(3);
  MakeTable(u"e", {{u"a", FT::zvtInt32, 0, 0, nullptr}});
  TzvSqlDatabaseProxy* proxy = NewProxy();
  const struct {
    const char16_t* Sql;
    TzvResult Code;
    int32_t Affected;
  } cases[] = {
      {u"INSERT INTO n VALUES (100, 0), (101, 0)", 0, 2},
      {u"INSERT INTO n VALUES (102, 0), (1, 0)", 9729, 0},
      {u"INSERT INTO e SELECT a FROM e", 0, 0},
      {u"INSERT INTO e DEFAULT VALUES", 0, 1},
      {u"UPDATE n SET n = 1 WHERE id > 99", 0, 2},
      {u"UPDATE n SET id = 1 WHERE id = 2", 9729, 0},
      {u"DELETE FROM n WHERE id >= 100", 0, 2},
      {u"DELETE FROM n", 0, 3},
      {u"DELETE FROM n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    TzvSqlCompiledScript script = zvSqlCompileScript(c.Sql);
    script.Root->BindDatabase(proxy, nullptr);
    TzvSqlContext context(proxy, 0, nullptr);
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t read = 0, affected = -1;
    EXPECT_EQ(script.Root->Execute(&context, live, cursor, read, affected), c.Code);
    EXPECT_EQ(affected, c.Affected);
    EXPECT_EQ(cursor, nullptr);
  }
}

// Strict assignment lets parameters through where their value fits: a NULL into any column, a date-time into a
// date column; a text parameter with a value is refused for an integer column.
TEST_F(SqlDmlTest, StrictAssignmentOfParameters) {
  MakeTable(u"p", {{u"a", FT::zvtInt32, 0, 0, nullptr}, {u"d", FT::zvtDate, 0, 0, nullptr}});
  TzvSqlDatabaseProxy* proxy = NewProxy();
  const auto run = [&](const TzvVariant& aText) {
    TzvSqlCompiledScript script = zvSqlCompileScript(u"INSERT INTO p VALUES (?, ?)");
    script.Root->BindDatabase(proxy, nullptr);
    script.Root->SetParameter(0, aText, nullptr, FT::zvtWideString);
    script.Root->SetParameter(1, TzvVariant::Date(45000.5), nullptr, FT::zvtDateTime);
    TzvSqlContext context(proxy, 0, nullptr);
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t read = 0, affected = 0;
    return script.Root->Execute(&context, live, cursor, read, affected);
  };
  EXPECT_EQ(run(TzvVariant::Null()), 0);
  try {
    run(TzvVariant(TzvString(u"5")));
    ADD_FAILURE() << "a text parameter into an integer column";
  } catch (const EzvInternalSQLException& e) {
    EXPECT_NE(zvStringToUtf8(e.Message()).find("Type mismatch: The source value type"), std::string::npos)
        << zvStringToUtf8(e.Message());
  }
  EXPECT_EQ(Client->Query(u"SELECT a FROM p"), DmlStrings{"NULL"});
}

// One prepared statement executed again and again with new values of its lone parameters: each execution stores its
// own values (NULL as NULL), a value its column cannot take fails that execution alone (after executions that
// stored rows, and before ones that do again), and after the statement was unbound it binds and stores as before.
// The items beside the parameters (DEFAULT, a literal, a column list in another order) keep their own meaning.
TEST_F(SqlDmlTest, LoneParametersAreReadAtEveryExecutionOfOneStatement) {
  MakeTable(u"p", {{u"a", FT::zvtInt32, 0, 0, u"7"}, {u"b", FT::zvtInt32, 0, 0, nullptr}, {u"c", FT::zvtInt32, 0, 0, nullptr}});
  TzvSqlDatabaseProxy* proxy = NewProxy();
  for (const char16_t* sql : {u"INSERT INTO p VALUES (?, ?, ?)", u"INSERT INTO p (c, a, b) VALUES (?, ?, ?)",
                              u"INSERT INTO p (b, a, c) VALUES (?, DEFAULT, ?)", u"INSERT INTO p VALUES (?, 40, ?)"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    ASSERT_EQ(Client->Run(u"DELETE FROM p"), 0) << Client->Error;
    TzvSqlCompiledScript script = zvSqlCompileScript(sql);
    script.Root->BindDatabase(proxy, nullptr);
    const std::u16string_view text(sql);
    const auto parameters = static_cast<int32_t>(std::count(text.begin(), text.end(), u'?'));
    ASSERT_GE(parameters, 2);
    // Each execution: its first parameter's value, the others the execution's number; "code/rows affected", or
    // "refused" when the value cannot go into its column.
    const auto run = [&](int32_t aNumber, const TzvVariant& aFirst) {
      script.Root->SetParameter(0, aFirst, nullptr, FT::zvtInt32);
      for (int32_t i = 1; i < parameters; ++i) script.Root->SetParameter(i, TzvVariant(aNumber), nullptr, FT::zvtInt32);
      TzvSqlContext context(proxy, 0, nullptr);
      bool live = false;
      TzvSqlTableProxy* cursor = nullptr;
      int32_t read = 0, affected = 0;
      try {
        const int32_t code = script.Root->Execute(&context, live, cursor, read, affected);
        return std::to_string(code) + "/" + std::to_string(affected);
      } catch (const EzvBaseException&) {
        return std::string("refused");
      }
    };
    EXPECT_EQ(run(1, TzvVariant(int32_t(100))), "0/1");
    EXPECT_EQ(run(2, TzvVariant(TzvString(u"x"))), "refused");
    EXPECT_EQ(run(3, TzvVariant::Null()), "0/1");
    EXPECT_EQ(run(4, TzvVariant(TzvString(u"y"))), "refused");
    script.Root->Unbind();
    EXPECT_EQ(run(5, TzvVariant(int32_t(500))), "0/1");
    EXPECT_EQ(run(6, TzvVariant(TzvString(u"z"))), "refused");
    EXPECT_EQ(run(7, TzvVariant(TzvString(u"70"))), "0/1");
    // What each statement stores for executions 1, 3, 5 and 7.
    const std::map<std::u16string, DmlStrings> expected = {
        {u"INSERT INTO p VALUES (?, ?, ?)", {"100|1|1", "500|5|5", "70|7|7", "NULL|3|3"}},
        {u"INSERT INTO p (c, a, b) VALUES (?, ?, ?)", {"1|1|100", "3|3|NULL", "5|5|500", "7|7|70"}},
        {u"INSERT INTO p (b, a, c) VALUES (?, DEFAULT, ?)", {"7|100|1", "7|500|5", "7|70|7", "7|NULL|3"}},
        {u"INSERT INTO p VALUES (?, 40, ?)", {"100|40|1", "500|40|5", "70|40|7", "NULL|40|3"}}};
    EXPECT_EQ(Client->Query(u"SELECT a, b, c FROM p"), expected.at(sql));
  }
}

// VALUES items that are lone parameters, executed again and again with new values of other types than their
// columns': each row stores its own execution's values, converted by the column (an integer into a DOUBLE column, a
// date-time into a DATE column, a DOUBLE into a decimal column rounded at the column's scale from its binary value,
// one too large refused with nothing stored), NULL as NULL; a parameter under a sign and one inside an expression
// beside them.
TEST_F(SqlDmlTest, LoneParametersStoreTheirOwnExecutionsValues) {
  MakeTable(u"p", {{u"k", FT::zvtInt32, 0, 0, nullptr},
                   {u"x", FT::zvtDouble, 0, 0, nullptr},
                   {u"s", FT::zvtWideString, 10, 0, nullptr},
                   {u"d", FT::zvtDate, 0, 0, nullptr},
                   {u"m", FT::zvtBCD, 10, 2, nullptr},
                   {u"n", FT::zvtInt32, 0, 0, nullptr},
                   {u"e", FT::zvtInt32, 0, 0, nullptr}},
            u"k");
  TzvSqlDatabaseProxy* proxy = NewProxy();
  TzvSqlCompiledScript script = zvSqlCompileScript(u"INSERT INTO p VALUES (?, ?, ?, ?, ?, -?, ? * 2)");
  script.Root->BindDatabase(proxy, nullptr);
  const TzvVariant null = TzvVariant::Null();
  const struct {
    int32_t K;
    TzvVariant X;
    FT XType;
    TzvVariant S, D, M;
    int32_t N;
    const char* Row; // SELECT's text of the stored row
  } cases[] = {
      {1, TzvVariant(2.5), FT::zvtDouble, TzvVariant(TzvString(u"ab")), TzvVariant::Date(45000.75), TzvVariant(1.15), 3,
       "1|2.5|ab|03/15/2023|1.15|-3|6"},
      {2, TzvVariant(int32_t(7)), FT::zvtInt32, null, null, null, 0, "2|7|NULL|NULL|NULL|0|0"},
      {3, null, FT::zvtDouble, TzvVariant(TzvString(u"")), TzvVariant::Date(1.0), TzvVariant(0.1 + 0.05), -4,
       "3|NULL||12/31/1899|0.15|4|-8"},
      {4, TzvVariant(-0.5), FT::zvtDouble, TzvVariant(TzvString(u"tenletters")), TzvVariant::Date(45000.0),
       TzvVariant(-2.0), 1000, "4|-0.5|tenletters|03/15/2023|-2|-1000|2000"},
      {5, null, FT::zvtDouble, null, null, TzvVariant(2.675), 1, "5|NULL|NULL|NULL|2.67|-1|2"},
      {6, null, FT::zvtDouble, null, null, TzvVariant(1.005), 1, "6|NULL|NULL|NULL|1|-1|2"},
      {7, null, FT::zvtDouble, null, null, TzvVariant(123456789.5), 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.K);
    script.Root->SetParameter(0, TzvVariant(c.K), nullptr, FT::zvtInt32);
    script.Root->SetParameter(1, c.X, nullptr, c.XType);
    script.Root->SetParameter(2, c.S, nullptr, FT::zvtWideString);
    script.Root->SetParameter(3, c.D, nullptr, FT::zvtDateTime);
    script.Root->SetParameter(4, c.M, nullptr, FT::zvtDouble);
    script.Root->SetParameter(5, TzvVariant(c.N), nullptr, FT::zvtInt32);
    script.Root->SetParameter(6, TzvVariant(c.N), nullptr, FT::zvtInt32);
    TzvSqlContext context(proxy, 0, nullptr);
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t read = 0, affected = 0;
    int32_t code = 0;
    std::string error;
    try {
      code = script.Root->Execute(&context, live, cursor, read, affected);
    } catch (const std::exception& e) {
      code = -1;
      error = e.what();
    }
    if (c.Row == nullptr) {
      EXPECT_NE(code, 0);
      EXPECT_NE(error.find("BCD overflow"), std::string::npos) << error;
      EXPECT_EQ(Client->Query(u"SELECT COUNT(*) FROM p WHERE k = " + zvIntToDecStr(c.K)), DmlStrings{"0"});
      continue;
    }
    ASSERT_EQ(code, 0) << error;
    EXPECT_EQ(affected, 1);
    EXPECT_EQ(Client->Query(u"SELECT k, x, s, d, m, n, e FROM p WHERE k = " + zvIntToDecStr(c.K)),
              DmlStrings{c.Row});
  }
}

// A statement prepared once with parameters in its conditions and executed again with new values: each execution
// finds the rows of its own values (an UPDATE by key, a SELECT over a key range).
TEST_F(SqlDmlTest, ParametersInConditionsAreReadAtEachExecution) {
  MakeCounters(5);
  TzvAbstractStatement* update = Prepare(u"UPDATE n SET n = n + 1 WHERE id = ?");
  TzvAbstractStatement* select = Prepare(u"SELECT id, n FROM n WHERE id BETWEEN ? AND ? AND n > ?");
  for (int32_t key : {2, 4, 4}) {
    ASSERT_EQ(update->SetParams(zvSqlInt32Params({key}), nullptr), 0);
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(update->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
  }
  const auto rows = [&](std::initializer_list<int32_t> aValues) {
    EXPECT_EQ(select->SetParams(zvSqlInt32Params(aValues), nullptr), 0);
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(select->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
    DmlStrings result;
    if (cursor == nullptr) return result;
    for (const std::vector<TzvVariant>& row : zvSqlCursorRows(cursor))
      result.push_back(zvStringToUtf8(row[0].ToString()) + "|" + zvStringToUtf8(row[1].ToString()));
    cursor->Close();
    return result;
  };
  EXPECT_EQ(rows({1, 5, 0}), (DmlStrings{"2|1", "4|2"}));
  EXPECT_EQ(rows({3, 5, 1}), (DmlStrings{"4|2"}));
  EXPECT_EQ(rows({1, 3, 0}), (DmlStrings{"2|1"}));
  // A BETWEEN over the unique index reads the rows of its range, not the table (the statement log's count).
  TzvAbstractStatement* range = Prepare(u"SELECT COUNT(*) FROM n WHERE id BETWEEN ? AND ?");
  auto* sql = dynamic_cast<TzvSqlStatement*>(range);
  ASSERT_NE(sql, nullptr);
  sql->RootNode()->SetLogging(true);
  ASSERT_EQ(range->SetParams(zvSqlInt32Params({2, 3}), nullptr), 0);
  TzvMemoryStream stream;
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(range->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(zvSqlCursorRows(cursor).at(0).at(0).AsInt64(), 2);
  cursor->Close();
  const std::string reply(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  EXPECT_NE(reply.find("Rows read:2 "), std::string::npos) << reply;
  range->Close();
  update->Close();
  select->Close();
}

// Equalities of key columns with bare parameters take the parameters' values into the key as they are only where
// the column stores that very kind (an INTEGER into an INTEGER column); every other kind goes the conversions of
// the value way. One prepared statement per condition, executed with the kinds in turn, so that a value of another
// kind follows one the key took as it is: a BIGINT beyond an INTEGER column's range must not wrap onto a stored key,
// a fraction must not be cut to one, an INTEGER for a BIGINT or DOUBLE PRECISION column is converted, NULL matches
// nothing (a text for an INTEGER column is refused on every plan: SqlPlanAgreementTest). The UPDATE and DELETE by key
// find the same rows as the SELECT.
TEST_F(SqlDmlTest, KeyEqualitiesWithParametersFindTheRowsOfEveryKindOfValue) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE pk (id INTEGER PRIMARY KEY, big BIGINT, dbl DOUBLE PRECISION, a INTEGER, "
                        u"b INTEGER, n INTEGER)"),
            0)
      << Client->Error;
  for (const char16_t* index : {u"CREATE INDEX pk_big ON pk (big)", u"CREATE INDEX pk_dbl ON pk (dbl)",
                                u"CREATE INDEX pk_ab ON pk (a, b)"})
    ASSERT_EQ(Client->Run(index), 0) << Client->Error;
  // big = id + 2^32, dbl = id + 0.5, a = id % 2, b = id.
  ASSERT_EQ(Client->Run(u"INSERT INTO pk VALUES (1, 4294967297, 1.5, 1, 1, 0), (2, 4294967298, 2.5, 0, 2, 0), "
                        u"(3, 4294967299, 3.5, 1, 3, 0), (4, 4294967300, 4.5, 0, 4, 0)"),
            0)
      << Client->Error;
  const auto param = zvDmlParam;
  const auto i32 = [&](int32_t aValue) { return param(FT::zvtInt32, &aValue, 4); };
  const auto i64 = [&](int64_t aValue) { return param(FT::zvtInt64, &aValue, 8); };
  const auto dbl = [&](double aValue) { return param(FT::zvtDouble, &aValue, 8); };
  // A NULL of a number kind; a text NULL is refused as any text is (KeysAnswerAsTheTableWithoutIndices...).
  const TzvSqlParamDesc null = zvDmlNull(FT::zvtInt32);
  // A statement learns its parameters' types on the run after they change; the runs after it read the slots. So
  // every kind comes twice or more in a row, the later values the ones a key taken as it is would get wrong.
  const struct {
    const char16_t* Where;
    std::vector<std::pair<TzvSqlParamList, std::string>> Runs; // the parameters and the id found ("" for none)
  } cases[] = {
      {u"id = ?",
       {{{i32(3)}, "3"}, {{i32(2)}, "2"}, {{i32(9)}, ""}, {{i64(3)}, "3"}, {{i64(4294967299)}, ""},
        {{i64(-4294967294)}, ""}, {{dbl(4.0)}, "4"}, {{dbl(3.5)}, ""}, {{dbl(2.0)}, "2"}, {{null}, ""}, {{null}, ""},
        {{i32(1)}, "1"}, {{i32(4)}, "4"}, {{i32(1)}, "1"}}},
      {u"big = ?",
       {{{i64(4294967299)}, "3"}, {{i64(4294967300)}, "4"}, {{i64(3)}, ""}, {{i32(3)}, ""}, {{i32(4)}, ""},
        {{dbl(4294967298.0)}, "2"}, {{dbl(4294967298.5)}, ""}, {{null}, ""}, {{i64(4294967297)}, "1"}}},
      {u"dbl = ?",
       {{{dbl(3.5)}, "3"}, {{dbl(2.5)}, "2"}, {{dbl(2.0)}, ""}, {{i32(3)}, ""}, {{i32(2)}, ""}, {{null}, ""},
        {{dbl(1.5)}, "1"}}},
      {u"a = ? AND b = ?",
       {{{i32(1), i32(3)}, "3"}, {{i32(0), i32(2)}, "2"}, {{i32(0), i32(3)}, ""}, {{i32(0), i64(4294967298)}, ""},
        {{i32(0), i64(2)}, "2"}, {{i32(1), null}, ""}, {{i64(1), i32(1)}, "1"}, {{i64(1), i32(3)}, "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Where));
    TzvAbstractStatement* select = Prepare((TzvString(u"SELECT id FROM pk WHERE ") + c.Where).c_str());
    TzvAbstractStatement* update = Prepare((TzvString(u"UPDATE pk SET n = n + 1 WHERE ") + c.Where).c_str());
    std::map<std::string, int32_t> updates;
    for (size_t r = 0; r < c.Runs.size(); ++r) {
      SCOPED_TRACE("run " + std::to_string(r));
      const auto& [params, id] = c.Runs[r];
      ASSERT_EQ(select->SetParams(params, nullptr), 0);
      TzvMemoryStream stream;
      TzvAbstractCursor* cursor = nullptr;
      ASSERT_EQ(select->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
      EXPECT_EQ(zvSqlRowTexts(cursor), id.empty() ? DmlStrings{} : DmlStrings{id});
      if (cursor != nullptr) cursor->Close();
      const TzvDmlRun changed = zvDmlRunWithParams(update, params);
      ASSERT_EQ(changed.Code, 0) << changed.Error;
      EXPECT_EQ(changed.Affected, id.empty() ? 0 : 1);
      if (!id.empty()) ++updates[id];
    }
    DmlStrings counts;
    for (const auto& [id, n] : updates) counts.push_back(id + "|" + std::to_string(n));
    EXPECT_EQ(Client->Query(u"SELECT id, n FROM pk WHERE n > 0"), counts);
    ASSERT_EQ(Client->Run(u"UPDATE pk SET n = 0"), 0) << Client->Error;
    update->Close();
    select->Close();
  }
  // A DELETE by key in a transaction: the kinds in turn again, each key deleted once.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM pk WHERE id = ?");
  const std::pair<TzvSqlParamDesc, int32_t> deletes[] = {
      {i32(9), 0},   {i32(3), 1},   {i32(3), 0}, {i64(4294967298), 0}, {i64(4294967300), 0}, {i64(4), 1},
      {dbl(2.5), 0}, {dbl(2.0), 1}, {null, 0},   {null, 0},            {i32(2), 0}};
  for (const auto& [value, affected] : deletes) {
    const TzvDmlRun done = zvDmlRunWithParams(remove, {value});
    ASSERT_EQ(done.Code, 0) << done.Error;
    EXPECT_EQ(done.Affected, affected);
  }
  remove->Close();
  ASSERT_EQ(Db->TransactionCommit(), 0);
  EXPECT_EQ(Client->Query(u"SELECT id, big, a, b FROM pk"), (DmlStrings{"1|4294967297|1|1"}));
  EXPECT_EQ(Client->Query(u"SELECT id FROM pk WHERE a = 1 AND b = 1"), (DmlStrings{"1"}));
}

// A prepared statement's execution with parameters: its sorted rows, or "affected <n>" for a change, or the error.
DmlStrings zvDmlExecRows(TzvAbstractStatement* aStatement, const TzvSqlParamList& aParams) {
  EXPECT_EQ(aStatement->SetParams(aParams, nullptr), 0);
  TzvMemoryStream stream;
  TzvAbstractCursor* cursor = nullptr;
  const TzvResult code = aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
  if (code != 0) return {"error " + std::to_string(code)};
  if (cursor == nullptr) {
    int32_t affected = -1;
    if (stream.Size() >= 12) std::memcpy(&affected, static_cast<const uint8_t*>(stream.Memory()) + 8, 4);
    return {"affected " + std::to_string(affected)};
  }
  DmlStrings rows = zvSqlRowTexts(cursor);
  cursor->Close();
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A search by one key value of a statement that does not log takes the row builder's run of one range, a statement
// that logs its general run; a key that names one entry of a primary key is walked without a range, any other key
// by its range. All must find what a table without indices finds, for every form of key and value: INTEGER,
// SMALLINT and BIGINT primary keys, parameters of other kinds (converted, beyond the column's range, with a
// fraction, NULL, texts), a two-field primary key with both or only its first field given, a unique index (which may
// hold several NULL keys) and a key with duplicates, descending unique keys of one and of several fields given in
// another order than the key's, and a unique DOUBLE PRECISION key (0 and -0 are one value). Each kind of value comes
// twice in a row (a statement knows its parameters' types from the run after they change).
TEST_F(SqlDmlTest, OneKeySearchesFindWhatATableWithoutIndicesFinds) {
  // kp has no index; kf is made anew for each case with that case's key.
  // aRequired: every column NOT NULL (a unique index on such columns holds one entry per key, as a primary key).
  const auto makeTable = [&](const TzvString& aName, const TzvString& aKey, bool aRequired) {
    const TzvString r = aRequired ? u" NOT NULL" : u"";
    ASSERT_EQ(Client->Run(u"CREATE TABLE " + aName + u" (id INTEGER" + r + u", sm SMALLINT" + r + u", big BIGINT" + r +
                          u", a INTEGER" + r + u", b INTEGER" + r + u", v INTEGER" + r + u", n INTEGER" + r +
                          u", dbl DOUBLE PRECISION" + r + aKey + u")"),
              0)
        << Client->Error;
    // sm = 100 * id (32767 for 6), big = id + 2^32, a = id % 2, b = id, v = id % 3, n = 0, dbl of both signs.
    ASSERT_EQ(Client->Run(u"INSERT INTO " + aName +
                          u" VALUES (1, 100, 4294967297, 1, 1, 1, 0, 0.0), (2, 200, 4294967298, 0, 2, 2, 0, 2.5), "
                          u"(3, 300, 4294967299, 1, 3, 0, 0, -3.5), (4, 400, 4294967300, 0, 4, 1, 0, 1e300), "
                          u"(5, 500, 4294967301, 1, 5, 2, 0, -1.25), (6, 32767, 4294967302, 0, 6, 0, 0, 6.0)"),
              0)
        << Client->Error;
  };
  makeTable(u"kp", u"", false);
  const auto i16 = zvDmlInt16;
  const auto i32 = zvDmlInt32Param;
  const auto i64 = zvDmlInt64;
  const auto dbl = zvDmlDouble;
  const TzvSqlParamDesc null32 = zvDmlNull(FT::zvtInt32);
  const auto text = zvDmlTextParam;
  // Texts between numbers of the column's kind: a key planned for the column's numbers takes no other kind.
  const std::vector<TzvSqlParamList> idRuns = {
      {i32(3)},    {i32(9)},   {i32(5)},    {i16(2)}, {i16(4)}, {i64(4)}, {i64(4294967299)}, {i64(-4294967293)},
      {dbl(2.0)},  {dbl(2.5)}, {dbl(6.0)},  {null32}, {null32}, {i32(1)}, {i32(6)},
      {text("3")}, {text("3")}, {text("5")}, {i32(2)}, {text("9")}, {i32(4)}};
  const std::vector<TzvSqlParamList> bigRuns = {
      {i64(4294967299)}, {i64(4294967301)}, {i64(3)}, {i32(3)},  {i32(4)},          {dbl(4294967298.0)},
      {dbl(4294967298.5)}, {dbl(1e300)},    {null32}, {null32}, {i64(4294967297)}, {i64(4294967302)}};
  const struct {
    const char16_t* Key; // kf's primary key clause, or the statement that gives kf its index
    const char16_t* Where;
    std::vector<TzvSqlParamList> Runs;
    bool Required = false; // kf's columns NOT NULL
  } cases[] = {
      {u", PRIMARY KEY (id)", u"id = ?", idRuns},
      {u", PRIMARY KEY (sm)", u"sm = ?",
       {{i16(300)}, {i16(400)}, {i16(32767)}, {i32(200)}, {i32(65836)}, {i32(-65236)}, {i32(32767)}, {i64(500)},
        {i64(4294967596)}, {dbl(100.0)}, {dbl(100.5)}, {null32}, {null32}, {i16(600)}, {i16(100)}}},
      {u", PRIMARY KEY (big)", u"big = ?", bigRuns},
      {u", PRIMARY KEY (a, b)", u"a = ? AND b = ?",
       {{i32(1), i32(3)}, {i32(0), i32(2)}, {i32(0), i32(3)}, {i32(0), i64(4294967298)}, {i32(0), i64(2)},
        {i32(1), null32}, {i32(1), null32}, {i64(1), i32(1)}, {i64(1), i32(5)}, {i16(0), i16(6)}, {i16(0), i16(4)}}},
      {u", PRIMARY KEY (a, b)", u"a = ?",
       {{i32(1)}, {i32(0)}, {i32(2)}, {i64(1)}, {i64(4294967296)}, {null32}, {null32}, {i32(0)}}},
      // A unique index that may hold several NULL keys, and one with duplicates.
      {u"CREATE UNIQUE INDEX kf_big ON kf (big)", u"big = ?", bigRuns},
      {u"CREATE INDEX kf_v ON kf (v)", u"v = ?",
       {{i32(1)}, {i32(2)}, {i32(7)}, {i16(0)}, {i16(2)}, {dbl(1.0)}, {null32}, {null32}, {i32(0)}}},
  // clang-format off
      // Descending unique keys on NOT NULL columns (one entry per key), their fields named in another order than
      // the key's, and a DOUBLE PRECISION primary key.
      {u"CREATE UNIQUE INDEX kf_id ON kf (id DESC)", u"id = ?", idRuns, true},
      {u"CREATE UNIQUE INDEX kf_big ON kf (big DESC)", u"big = ?", bigRuns, true},
      {u"CREATE UNIQUE INDEX kf_ab ON kf (a DESC, b)", u"b = ? AND a = ?",
       {{i32(3), i32(1)}, {i32(2), i32(0)}, {i32(3), i32(0)}, {i64(4294967298), i32(0)}, {i64(2), i32(0)},
        {null32, i32(1)}, {null32, i32(1)}, {i32(1), i64(1)}, {i32(5), i64(1)}, {i16(6), i16(0)}, {i16(4), i16(0)},
        {i32(4), i32(0)}, {i32(6), i32(0)}}, true},
      {u"CREATE UNIQUE INDEX kf_mix ON kf (big, dbl DESC, id)", u"id = ? AND dbl = ? AND big = ?",
       {{i32(2), dbl(2.5), i64(4294967298)}, {i32(5), dbl(-1.25), i64(4294967301)},
        {i32(5), dbl(1.25), i64(4294967301)}, {i32(1), dbl(-0.0), i64(4294967297)},
        {i32(1), dbl(0.0), i64(4294967297)}, {i32(3), i32(-3), i64(4294967299)}, {i32(3), i32(-3), i64(4294967299)},
        {i32(4), dbl(1e300), i32(4)}, {i32(4), dbl(1e300), i32(4)}, {i32(6), dbl(6.0), i64(4294967302)},
        {i32(6), dbl(6.0), i64(4294967302)}}, true},
      {u", PRIMARY KEY (dbl)", u"dbl = ?",
       {{dbl(2.5)}, {dbl(-3.5)}, {dbl(-0.0)}, {dbl(0.0)}, {dbl(1e300)}, {dbl(-1.25)}, {dbl(1.25)}, {i32(6)}, {i32(2)},
        {i64(6)}, {i64(0)}, {null32}, {null32}, {dbl(6.0)}, {text("2.5")}, {text("2.5")}, {dbl(2.5)}}},
  // clang-format on
  };
  TzvAbstractStatement* plainState = Prepare(u"SELECT id, sm, big, a, b, v, n, dbl FROM kp");
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(TzvString(c.Key) + u" WHERE " + c.Where));
    if (&c != &cases[0]) {
      ASSERT_EQ(Client->Run(u"DROP TABLE kf"), 0) << Client->Error;
    }
    const bool clause = c.Key[0] == u',';
    makeTable(u"kf", clause ? c.Key : u"", c.Required);
    if (!clause) {
      ASSERT_EQ(Client->Run(c.Key), 0) << Client->Error;
    }
    ASSERT_EQ(Client->Run(u"UPDATE kp SET n = 0"), 0) << Client->Error;
    const TzvString where = TzvString(u" WHERE ") + c.Where;
    TzvAbstractStatement* keyedState = Prepare(u"SELECT id, sm, big, a, b, v, n, dbl FROM kf");
    TzvAbstractStatement* plain = Prepare((u"SELECT id, n FROM kp" + where).c_str());
    TzvAbstractStatement* keyed = Prepare((u"SELECT id, n FROM kf" + where).c_str());
    TzvAbstractStatement* logged = Prepare((u"SELECT id, n FROM kf" + where).c_str());
    auto* loggedSql = dynamic_cast<TzvSqlStatement*>(logged);
    ASSERT_NE(loggedSql, nullptr);
    loggedSql->RootNode()->SetLogging(true);
    TzvAbstractStatement* plainUpdate = Prepare((u"UPDATE kp SET n = n + 1" + where).c_str());
    TzvAbstractStatement* keyedUpdate = Prepare((u"UPDATE kf SET n = n + 1" + where).c_str());
    TzvAbstractStatement* plainDelete = Prepare((u"DELETE FROM kp" + where).c_str());
    TzvAbstractStatement* keyedDelete = Prepare((u"DELETE FROM kf" + where).c_str());
    for (size_t r = 0; r < c.Runs.size(); ++r) {
      SCOPED_TRACE("run " + std::to_string(r));
      const DmlStrings expected = zvDmlExecRows(plain, c.Runs[r]);
      EXPECT_EQ(zvDmlExecRows(keyed, c.Runs[r]), expected);
      EXPECT_EQ(zvDmlExecRows(logged, c.Runs[r]), expected);
      EXPECT_EQ(zvDmlExecRows(keyedUpdate, c.Runs[r]), zvDmlExecRows(plainUpdate, c.Runs[r]));
    }
    EXPECT_EQ(zvDmlExecRows(keyedState, {}), zvDmlExecRows(plainState, {}));
    // The deletes in a transaction that is rolled back: the next case starts from the same rows.
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    for (size_t r = 0; r < c.Runs.size(); ++r) {
      SCOPED_TRACE("delete run " + std::to_string(r));
      EXPECT_EQ(zvDmlExecRows(keyedDelete, c.Runs[r]), zvDmlExecRows(plainDelete, c.Runs[r]));
    }
    EXPECT_EQ(zvDmlExecRows(keyedState, {}), zvDmlExecRows(plainState, {}));
    ASSERT_EQ(Db->TransactionRollback(), 0);
    for (TzvAbstractStatement* statement :
         {keyedState, plain, keyed, logged, plainUpdate, keyedUpdate, plainDelete, keyedDelete})
      statement->Close();
  }
  plainState->Close();
}

// A text parameter for an INTEGER or DOUBLE PRECISION column, NULL or not: the comparison refuses the pair for every
// record it is asked about, and for none where no record reaches it (an empty table, another factor of the AND false
// first). A key on the column must answer the same: the same rows, or the same error with the same text. Before, a key
// raised the refusal when it built its range (an empty table answered an error), took a text NULL as a key that finds
// nothing (a table with rows answered no rows), and a range built from the table's filters took the text converted
// into the key (no error where no record matched). Each statement runs over the table without indices and over
// tables keyed on the column in several ways, prepared once and run with the kinds in turn, over rows and over no
// rows, in a transaction and outside one; a refused change changes nothing.
TEST_F(SqlDmlTest, KeysAnswerAsTheTableWithoutIndicesForParametersTheComparisonRefuses) {
  // $ stands for the table: tn without indices; tk, tu, tx, td keyed on id by a primary key, a unique index, an
  // index with duplicates, and on d by a primary key.
  const char16_t* const keys[] = {u"", u", PRIMARY KEY (id)", u"", u"", u", PRIMARY KEY (d)"};
  const char16_t* const names[] = {u"tn", u"tk", u"tu", u"tx", u"td"};
  const auto fill = [&](bool aRows) {
    for (size_t t = 0; t < std::size(names); ++t) {
      const TzvString name = names[t];
      ASSERT_EQ(Client->Run(u"DELETE FROM " + name), 0) << Client->Error;
      if (aRows)
        ASSERT_EQ(Client->Run(u"INSERT INTO " + name + u" VALUES (1, 1.5, 0), (2, 2.5, 0), (3, 3.5, 0)"), 0)
            << Client->Error;
    }
  };
  for (size_t t = 0; t < std::size(names); ++t)
    ASSERT_EQ(Client->Run(TzvString(u"CREATE TABLE ") + names[t] + u" (id INTEGER NOT NULL, d DOUBLE PRECISION NOT "
                          u"NULL, x INTEGER" + keys[t] + u")"),
              0)
        << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE UNIQUE INDEX tu_id ON tu (id)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX tx_id ON tx (id)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE TABLE jo (a INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"INSERT INTO jo VALUES (0)"), 0) << Client->Error;
  const char16_t* const shapes[] = {
      u"SELECT id FROM $ WHERE id = ?",       u"SELECT id FROM $ WHERE x = 1 AND id = ?",
      u"SELECT id FROM $ WHERE id > ?",       u"SELECT id FROM $ WHERE d = ?",
      u"UPDATE $ SET x = x + 1 WHERE id = ?", u"DELETE FROM $ WHERE id = ?",
      u"DELETE FROM $ WHERE id <= ?",         u"DELETE FROM $ WHERE d = ? AND x = 0",
      // The keyed table as the inner table of a join (jo has one row, a = 0).
      u"SELECT t.id FROM jo JOIN $ t ON t.x = jo.a WHERE t.id = ?", u"SELECT t.id FROM jo JOIN $ t ON t.id = ?",
  };
  const TzvSqlParamDesc text3 = zvDmlTextParam("3"), text9 = zvDmlTextParam("9"), textNull = zvDmlTextParam(nullptr);
  const TzvSqlParamList runs[] = {{zvDmlInt32Param(2)}, {text3}, {text3}, {text9}, {textNull}, {zvDmlInt32Param(0)},
                                  {zvDmlTextParam("2.5")}, {textNull}, {zvDmlDouble(0.5)}};
  // The refusal as the client reads it, after an Int32 that found a row (the text binds the statement again; a
  // statement's error used to lose its text to a range error while its parameters were written into it).
  fill(true);
  for (const char16_t* sql : {u"SELECT id FROM tn WHERE id = ?", u"SELECT id FROM tk WHERE id = ?"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvAbstractStatement* refused = Prepare(sql);
    EXPECT_EQ(zvDmlRunWithParams(refused, {zvDmlInt32Param(1)}).Rows, 1u);
    for (const TzvSqlParamDesc& text : {text9, text3}) {
      const TzvDmlRun run = zvDmlRunWithParams(refused, {text});
      EXPECT_EQ(run.Code, 15520);
      EXPECT_NE(run.Error.find("Type mismatch (zvtInt32 <> zvtNullString) when comparing"), std::string::npos)
          << run.Error;
    }
    refused->Close();
  }
  for (const bool rows : {true, false})
    for (const bool transaction : {false, true}) {
      SCOPED_TRACE(std::string(rows ? "rows" : "no rows") + (transaction ? ", in a transaction" : ""));
      fill(rows);
      if (transaction) ASSERT_EQ(Db->TransactionStart(false, false), 0);
      for (const char16_t* shape : shapes) {
        std::vector<TzvAbstractStatement*> statements;
        for (const char16_t* name : names) {
          TzvString sql = shape;
          sql.replace(sql.find(u'$'), 1, name);
          statements.push_back(Prepare(sql.c_str()));
        }
        SCOPED_TRACE(zvStringToUtf8(shape));
        for (size_t r = 0; r < std::size(runs); ++r) {
          SCOPED_TRACE("run " + std::to_string(r));
          // The answer with the error's text up to the predicate's own text (which shows a parameter as its value
          // once it was read): the same refusal at the same place, not only the same code.
          const auto answer = [&](TzvAbstractStatement* aStatement) {
            const TzvDmlRun run = zvDmlRunWithParams(aStatement, runs[r]);
            if (run.Code != 0)
              return "error " + std::to_string(run.Code) + ": " + run.Error.substr(0, run.Error.find(" ["));
            return shape[0] == u'S' ? "rows " + std::to_string(run.Rows) : "affected " + std::to_string(run.Affected);
          };
          const std::string plain = answer(statements[0]);
          for (size_t t = 1; t < statements.size(); ++t) EXPECT_EQ(answer(statements[t]), plain) << "table " << t;
        }
        for (TzvAbstractStatement* statement : statements) statement->Close();
      }
      // Only the Int32 2 changed rows (the UPDATE row 2, the first DELETE row 2, the second row 1; 0 and 0.5 name
      // none): every table holds the same rows.
      const DmlStrings left = Client->Query(u"SELECT id, x FROM tn");
      for (size_t t = 1; t < std::size(names); ++t)
        EXPECT_EQ(Client->Query(TzvString(u"SELECT id, x FROM ") + names[t]), left) << "table " << t;
      if (rows) EXPECT_EQ(left, (DmlStrings{"3|0"}));
      if (transaction) ASSERT_EQ(Db->TransactionRollback(), 0);
    }
}

// A statement's error carries a block of data on the statement (its text, its parameters), written while the error
// is converted for the client. A binding that copies a parameter node counts one parameter more in the statement's
// block than its list of values holds (a SELECT by key bound again for another kind of value does): the writing must
// stop at the list; before, it raised a range error there and the client got the error without its data. The
// block's count is raised here as such a copy raises it.
TEST_F(SqlDmlTest, AnErrorKeepsItsTextWhenTheBlockCountsMoreParametersThanItsValues) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE tc (id INTEGER PRIMARY KEY, v INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"INSERT INTO tc VALUES (1, 10)"), 0) << Client->Error;
  for (const char16_t* sql : {u"SELECT v FROM tc WHERE id = ?", u"DELETE FROM tc WHERE id = ?"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvAbstractStatement* statement = Prepare(sql);
    auto* compiled = dynamic_cast<TzvSqlStatement*>(statement);
    ASSERT_NE(compiled, nullptr);
    EXPECT_EQ(zvDmlRunWithParams(statement, {zvDmlInt32Param(2)}).Code, 0);
    ASSERT_NE(compiled->RootNode()->ParmList(), nullptr);
    compiled->RootNode()->IncParmCount();
    ASSERT_EQ(statement->SetParams({zvDmlTextParam("1")}, nullptr), 0);
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 15520);
    EXPECT_EQ(cursor, nullptr);
    // The error stream as it went out: the refusal's text and the data block behind it.
    const std::string reply(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    EXPECT_NE(reply.find("Type mismatch (zvtInt32 <> zvtNullString) when comparing"), std::string::npos) << reply;
    EXPECT_NE(reply.find("$ExceptionData$"), std::string::npos) << reply;
    statement->Close();
  }
  EXPECT_EQ(Client->Query(u"SELECT id, v FROM tc"), DmlStrings{"1|10"});
}

// A bare parameter naming the one row of a primary key in other shapes of statements: the keyed table as the inner
// and the outer level of a join, the optional side of an outer join (its NULL row where the key is missing), a scalar
// subquery (NULL where missing), an aggregate and an ordered result. Each execution finds what the same statement
// over a table without indices finds, for keys present and missing, of other kinds and NULL.
TEST_F(SqlDmlTest, ParameterKeysOfJoinsAndSubqueriesFindWhatATableWithoutIndicesFinds) {
  for (const char16_t* sql :
       {u"CREATE TABLE kk (id INTEGER PRIMARY KEY, n INTEGER, t VARCHAR(10))",
        u"CREATE TABLE kp (id INTEGER, n INTEGER, t VARCHAR(10))", u"CREATE TABLE o (a INTEGER, b INTEGER)",
        u"INSERT INTO kk VALUES (1, 10, 'one'), (2, 20, 'two'), (3, 30, NULL)",
        u"INSERT INTO kp VALUES (1, 10, 'one'), (2, 20, 'two'), (3, 30, NULL)",
        u"INSERT INTO o VALUES (1, 1), (2, 5), (3, 2)"})
    ASSERT_EQ(Client->Run(sql), 0) << Client->Error;
  // $ stands for the keyed table's name.
  const char16_t* const shapes[] = {
      u"SELECT o.a, k.n, k.t FROM o JOIN $ k ON k.id = ?",
      u"SELECT o.a, k.n, k.t FROM o LEFT JOIN $ k ON k.id = ?",
      u"SELECT k.t, o.b FROM $ k JOIN o ON o.a = k.id WHERE k.id = ?",
      u"SELECT o.a, (SELECT t FROM $ WHERE id = ?) FROM o",
      u"SELECT COUNT(*), MAX(n), MIN(t) FROM $ WHERE id = ?",
      u"SELECT t, n FROM $ WHERE id = ? ORDER BY t DESC",
  };
  const TzvSqlParamDesc runs[] = {zvDmlInt32Param(2), zvDmlInt32Param(9), zvDmlInt32Param(3),
                                  zvDmlInt32Param(1), zvDmlInt64(3),      zvDmlInt64(4),
                                  zvDmlDouble(2.0),   zvDmlDouble(2.5),   zvDmlNull(FT::zvtInt32),
                                  zvDmlNull(FT::zvtInt32), zvDmlInt32Param(3), zvDmlInt32Param(7)};
  for (const char16_t* shape : shapes) {
    const auto named = [&](const TzvString& aTable) {
      TzvString sql = shape;
      sql.replace(sql.find(u'$'), 1, aTable);
      return sql;
    };
    SCOPED_TRACE(zvStringToUtf8(named(u"kk")));
    TzvAbstractStatement* keyed = Prepare(named(u"kk").c_str());
    TzvAbstractStatement* plain = Prepare(named(u"kp").c_str());
    for (size_t r = 0; r < std::size(runs); ++r) {
      SCOPED_TRACE("run " + std::to_string(r));
      EXPECT_EQ(zvDmlExecRows(keyed, {runs[r]}), zvDmlExecRows(plain, {runs[r]}));
    }
    keyed->Close();
    plain->Close();
  }
  // The joins found rows: the comparison above is not one of two empty results.
  TzvAbstractStatement* outer = Prepare(u"SELECT o.a, k.t FROM o LEFT JOIN kk k ON k.id = ?");
  EXPECT_EQ(zvDmlExecRows(outer, {zvDmlInt32Param(2)}), (DmlStrings{"1|two", "2|two", "3|two"}));
  EXPECT_EQ(zvDmlExecRows(outer, {zvDmlInt32Param(5)}), (DmlStrings{"1|NULL", "2|NULL", "3|NULL"}));
  EXPECT_EQ(zvDmlExecRows(outer, {zvDmlInt32Param(1)}), (DmlStrings{"1|one", "2|one", "3|one"}));
  outer->Close();
}

// A prepared search by key in one session sees each committed change another session made to its row between two
// executions: the row inserted, changed, its key moved away and back, deleted, inserted again.
TEST_F(SqlDmlTest, OneKeySearchesSeeWhatAnotherSessionCommittedBetweenExecutions) {
  MakeCounters(3);
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvDmlClient other(second);
  TzvAbstractStatement* select = Prepare(u"SELECT id, n FROM n WHERE id = ?");
  TzvAbstractStatement* update = Prepare(u"UPDATE n SET n = n + 100 WHERE id = ?");
  const auto row = [&] { return zvDmlExecRows(select, {zvDmlInt32Param(7)}); };
  const auto bump = [&] { return zvDmlExecRows(update, {zvDmlInt32Param(7)}); };
  EXPECT_EQ(row(), DmlStrings{});
  EXPECT_EQ(bump(), DmlStrings{"affected 0"});
  ASSERT_EQ(other.Run(u"INSERT INTO n VALUES (7, 1)"), 0) << other.Error;
  EXPECT_EQ(row(), DmlStrings{"7|1"});
  ASSERT_EQ(other.Run(u"UPDATE n SET n = 2 WHERE id = 7"), 0) << other.Error;
  EXPECT_EQ(row(), DmlStrings{"7|2"});
  EXPECT_EQ(bump(), DmlStrings{"affected 1"});
  EXPECT_EQ(other.Query(u"SELECT n FROM n WHERE id = 7"), DmlStrings{"102"});
  ASSERT_EQ(other.Run(u"UPDATE n SET id = 8 WHERE id = 7"), 0) << other.Error;
  EXPECT_EQ(row(), DmlStrings{});
  EXPECT_EQ(bump(), DmlStrings{"affected 0"});
  ASSERT_EQ(other.Run(u"UPDATE n SET id = 7, n = 3 WHERE id = 8"), 0) << other.Error;
  EXPECT_EQ(row(), DmlStrings{"7|3"});
  ASSERT_EQ(other.Run(u"DELETE FROM n WHERE id = 7"), 0) << other.Error;
  EXPECT_EQ(row(), DmlStrings{});
  EXPECT_EQ(bump(), DmlStrings{"affected 0"});
  // Inserted again, then changed and deleted in one transaction of the other session.
  ASSERT_EQ(other.Run(u"INSERT INTO n VALUES (7, 4)"), 0) << other.Error;
  EXPECT_EQ(row(), DmlStrings{"7|4"});
  ASSERT_EQ(second->TransactionStart(false, false), 0);
  ASSERT_EQ(other.Run(u"UPDATE n SET n = 5 WHERE id = 1"), 0) << other.Error;
  ASSERT_EQ(other.Run(u"DELETE FROM n WHERE id = 7"), 0) << other.Error;
  ASSERT_EQ(second->TransactionCommit(), 0);
  EXPECT_EQ(row(), DmlStrings{});
  EXPECT_EQ(bump(), DmlStrings{"affected 0"});
  EXPECT_EQ(Client->Query(u"SELECT id, n FROM n"), (DmlStrings{"1|5", "2|0", "3|0"}));
  select->Close();
  update->Close();
}

// A prepared UPDATE and DELETE by key run many times in one transaction with new parameters each time: every
// execution changes the row of its own key (none for a missing key), the statement's locals and parameters are
// fresh per execution, and another session sees the changes once the transaction commits.
TEST_F(SqlDmlTest, PreparedChangesByKeyFollowTheirParametersInOneTransaction) {
  MakeCounters(6);
  const auto run = [](TzvAbstractStatement* aStatement, std::initializer_list<int32_t> aValues) {
    const TzvDmlRun done = zvDmlRunWith(aStatement, aValues);
    EXPECT_EQ(done.Code, 0) << done.Error;
    return done.Affected;
  };
  // A DECLARE with a default: each execution starts from the default, not from the last execution's value.
  TzvAbstractStatement* update =
      Prepare(u"DECLARE step INT DEFAULT 10; SET step = step + ?; UPDATE n SET n = n + step WHERE id = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM n WHERE id = ?");
  TzvServerDatabase* second = OpenDb(NewSession());
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  for (int32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run(update, {1, 2}), 1);
    EXPECT_EQ(run(update, {2, 4}), 1);
    EXPECT_EQ(run(update, {1, 99}), 0); // no such key
  }
  EXPECT_EQ(run(remove, {5}), 1);
  EXPECT_EQ(run(remove, {5}), 0);
  EXPECT_EQ(run(remove, {99}), 0);
  EXPECT_EQ(run(remove, {3}), 1);
  EXPECT_EQ(Client->Query(u"SELECT id, n FROM n"), (DmlStrings{"1|0", "2|33", "4|36", "6|0"}));
  ASSERT_EQ(Db->TransactionCommit(), 0);
  const TzvSqlLogicOutcome after = zvRunAsClient(second, u"SELECT id, n FROM n");
  ASSERT_EQ(after.Code, 0) << after.Error;
  DmlStrings rows;
  for (const std::vector<TzvVariant>& row : after.Rows)
    rows.push_back(zvStringToUtf8(row[0].ToString()) + "|" + zvStringToUtf8(row[1].ToString()));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (DmlStrings{"1|0", "2|33", "4|36", "6|0"}));
  update->Close();
  remove->Close();
}

// Each execution of a prepared statement reads the clock once as it starts: CURRENT_TIMESTAMP answers that one time
// in every row and column of the execution, and the next execution answers its own (within the clock readings taken
// around each call, the windows kept apart).
TEST_F(SqlDmlTest, CurrentTimestampIsTheTimeOfEachExecution) {
  MakeCounters(3);
  TzvAbstractStatement* select =
      Prepare(u"SELECT CURRENT_TIMESTAMP, id, CURRENT_TIMESTAMP FROM n WHERE id <= ?");
  const double ms = 1.0 / 86400000.0;
  double previous = 0;
  for (int32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(select->SetParams(zvSqlInt32Params({3 - round}), nullptr), 0);
    const double before = zvNow();
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(select->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
    const double after = zvNow();
    ASSERT_NE(cursor, nullptr);
    const std::vector<std::vector<TzvVariant>> rows = zvSqlCursorRows(cursor);
    cursor->Close();
    ASSERT_EQ(rows.size(), static_cast<size_t>(3 - round));
    const double stamp = rows[0][0].AsDouble();
    for (const std::vector<TzvVariant>& row : rows) {
      EXPECT_EQ(row[0].AsDouble(), stamp);
      EXPECT_EQ(row[2].AsDouble(), stamp);
    }
    EXPECT_GE(stamp, before - ms);
    EXPECT_LE(stamp, after + ms);
    EXPECT_GT(stamp, previous);
    previous = stamp;
    // The next call's window starts beyond this one's rounding.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  select->Close();
}

// A prepared SELECT's cursor reply, executed again and again for a new and an old client: the handle, the result's
// dictionary as that client reads it, the live flag, the index (new clients only), the rows affected and the zero
// line count, byte for byte on every execution (the later ones answer the dictionary kept from the first), with the
// position left behind the dictionary.
TEST_F(SqlDmlTest, RepeatedCursorRepliesAreByteExactForNewAndOldClients) {
  MakeCounters(4);
  for (const int32_t version : {47500, 19999}) {
    SCOPED_TRACE(version);
    auto* session = zvCreateServerObject<TzvServerSession>(Engine, 10000u, TzvString(u"user"), TzvString(u"secret"),
                                                           TzvString(u"here"), version);
    Sessions.push_back(session);
    TzvAbstractStatement* select = Prepare(u"SELECT id, n FROM n WHERE id = ?", OpenDb(session));
    for (const int32_t id : {1, 2, 3, 2}) {
      SCOPED_TRACE(id);
      ASSERT_EQ(select->SetParams(zvSqlInt32Params({id}), nullptr), 0);
      TzvMemoryStream stream;
      TzvAbstractCursor* cursor = nullptr;
      ASSERT_EQ(select->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
      auto* result = dynamic_cast<TzvSqlAbstractCursor*>(cursor);
      ASSERT_NE(result, nullptr);
      TzvMemoryStream dictionary;
      result->Dictionary()->WriteToStream(dictionary, version);
      // A copied result, not live; no rows affected, no log lines.
      TzvBytes expected = zvSqlCursorReplyHead(result, version, false);
      zvSqlAppendInt32(expected, 0);
      zvSqlAppendInt32(expected, 0);
      const auto* replied = static_cast<const uint8_t*>(stream.Memory());
      EXPECT_EQ(TzvBytes(replied, replied + stream.Size()), expected);
      EXPECT_EQ(stream.Position(), 4 + dictionary.Size());
      EXPECT_EQ(zvSqlRowTexts(cursor), std::vector<std::string>{std::to_string(id) + "|0"});
      cursor->Close();
    }
    select->Close();
  }
}

// Parameters as a client sends them, executed again and again on one prepared INSERT and one prepared SELECT, each
// parameter's declared type changing between executions (Int32, Int64, Double, NULL of a number type, a date) and
// back, and a number of the same type as before most of the time: every execution reads its own values, a NULL
// stays NULL whatever type follows it, a change of type reaches the comparison, and a buffer too short for its type
// is refused after the same type was set before (the next good set runs again).
TEST_F(SqlDmlTest, NumberParametersSetAgainAndAgainReachEveryExecutionWhateverTypeCameBefore) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE t (id INTEGER PRIMARY KEY, x DOUBLE PRECISION, n BIGINT, k INTEGER)"), 0)
      << Client->Error;
  const auto param = zvDmlParam;
  const auto i32 = [&](int32_t aValue) { return param(FT::zvtInt32, &aValue, 4); };
  const auto i64 = [&](int64_t aValue) { return param(FT::zvtInt64, &aValue, 8); };
  const auto dbl = [&](double aValue) { return param(FT::zvtDouble, &aValue, 8); };
  const auto null = [&](FT aType) { return param(aType, nullptr, 0); };
  TzvAbstractStatement* insert = Prepare(u"INSERT INTO t VALUES (?, ?, ?, ?)");
  const struct {
    TzvSqlParamDesc X, N, K;
  } rows[] = {
      {i32(5), i64(1), i32(10)},          {i32(6), i64(2), i32(11)},
      {dbl(2.5), i64(3), null(FT::zvtInt32)}, {dbl(3.75), i32(4), i32(13)},
      {null(FT::zvtDouble), i32(5), i32(14)}, {dbl(1.5), null(FT::zvtInt64), i32(15)},
      {i64(7), i64(int64_t(1) << 40), i32(16)}, {i64(8), i64(-9), null(FT::zvtInt32)},
      {dbl(8.5), i64(10), i32(18)},      {i32(9), i64(11), i32(19)},
      {dbl(-0.25), i64(12), i32(20)},
  };
  // The first rows outside a transaction (a level of the statement's own), the rest inside one.
  int32_t id = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(id + 1);
    if (id == 4) {
      ASSERT_EQ(Db->TransactionStart(false, false), 0);
    }
    const TzvDmlRun run = zvDmlRunWithParams(insert, {i32(++id), row.X, row.N, row.K});
    EXPECT_EQ(run.Code, 0) << run.Error;
    EXPECT_EQ(run.Affected, 1);
  }
  // A buffer too short for the type the slot holds now: refused, and nothing runs until a good set.
  TzvSqlParamList shortK{i32(99), dbl(1.0), i64(1), i32(1)};
  shortK[3].piData.resize(2);
  EXPECT_NE(insert->SetParams(shortK, nullptr), 0);
  TzvMemoryStream stream;
  TzvAbstractCursor* none = nullptr;
  EXPECT_NE(insert->Exec(none, TzvOpenMode::omNone, &stream), 0);
  const TzvDmlRun again = zvDmlRunWithParams(insert, {i32(++id), dbl(4.0), i64(13), i32(21)});
  EXPECT_EQ(again.Code, 0) << again.Error;
  ASSERT_EQ(Db->TransactionCommit(), 0);
  EXPECT_EQ(Client->Query(u"SELECT id, x, n, k FROM t"),
            (DmlStrings{"10|9|11|19", "11|-0.25|12|20", "12|4|13|21", "1|5|1|10", "2|6|2|11", "3|2.5|3|NULL",
                        "4|3.75|4|13", "5|NULL|5|14", "6|1.5|NULL|15", "7|7|1099511627776|16", "8|8|-9|NULL",
                        "9|8.5|10|18"}));
  // One prepared comparison with its bound's type changing and staying.
  TzvAbstractStatement* select = Prepare(u"SELECT id FROM t WHERE x > ? AND k < ?");
  const struct {
    TzvSqlParamDesc Low, High;
    size_t Rows;
  } bounds[] = {
      {i32(5), i32(100), 4},   {i32(6), i32(100), 3},    {dbl(5.5), i32(100), 4}, {dbl(8.25), i32(100), 2},
      {dbl(8.25), i32(19), 1}, {i64(3), i64(17), 4},     {i64(-1), i64(17), 5},   {null(FT::zvtDouble), i32(100), 0},
      {dbl(-1.0), i32(100), 9}, {dbl(-1.0), null(FT::zvtInt32), 0}, {dbl(-1.0), i32(16), 4},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(&b - bounds);
    const TzvDmlRun run = zvDmlRunWithParams(select, {b.Low, b.High});
    EXPECT_EQ(run.Code, 0) << run.Error;
    EXPECT_EQ(run.Rows, b.Rows);
  }
  // A type the column refuses is refused at every execution, also right after a NULL of that type went in (a NULL
  // passes any type) and after values of an accepted type passed.
  const auto date = [&](int32_t aDay) { return param(FT::zvtDate, &aDay, 4); };
  const struct {
    TzvSqlParamDesc K;
    bool Stored;
  } ks[] = {{i32(30), true},  {date(739000), false}, {null(FT::zvtDate), true}, {date(739001), false},
            {null(FT::zvtDate), true}, {i32(31), true}, {i32(32), true}, {date(739002), false}};
  for (const auto& k : ks) {
    SCOPED_TRACE(&k - ks);
    const TzvDmlRun run = zvDmlRunWithParams(insert, {i32(++id), dbl(0.5), i64(0), k.K});
    EXPECT_EQ(run.Code == 0, k.Stored) << run.Error;
    if (!k.Stored) {
      EXPECT_NE(run.Error.find("Type mismatch"), std::string::npos) << run.Error;
    }
  }
  EXPECT_EQ(Client->Query(u"SELECT id, k FROM t WHERE x = 0.5"),
            (DmlStrings{"13|30", "15|NULL", "17|NULL", "18|31", "19|32"}));
  insert->Close();
  select->Close();
}

// A prepared UPDATE checks its SET values against their columns at every execution a value could decide: a type the
// column refuses is refused again and again, also right after a NULL of that type went in (the NULL passes by its
// value, so a pass of it says nothing of the next value of the same declared type), outside and inside a transaction
// (where a one-record change runs without a level of its own); the session's non-strict rule taken between
// executions counts at the next one. Values into a decimal column from parameters, literals and
// arithmetic land as the column keeps them.
TEST_F(SqlDmlTest, PreparedUpdateChecksItsSetValuesWheneverAValueCouldDecide) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, d DECIMAL(12,2))"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"INSERT INTO u VALUES (1, 1, 1), (2, 2, 2), (3, 3, 3)"), 0) << Client->Error;
  const auto param = zvDmlParam;
  const auto i32 = [&](int32_t aValue) { return param(FT::zvtInt32, &aValue, 4); };
  const auto dbl = [&](double aValue) { return param(FT::zvtDouble, &aValue, 8); };
  const auto date = [&](int32_t aDay) { return param(FT::zvtDate, &aDay, 4); };
  const auto null = [&](FT aType) { return param(aType, nullptr, 0); };
  TzvAbstractStatement* update = Prepare(u"UPDATE u SET k = ? WHERE id = ?");
  const struct {
    TzvSqlParamDesc K;
    const char* Stored; // the k row 1 holds afterwards; nil: refused
  } ks[] = {{i32(30), "30"},   {date(739000), nullptr}, {null(FT::zvtDate), "NULL"}, {date(739001), nullptr},
            {date(739001), nullptr}, {null(FT::zvtDate), "NULL"}, {i32(31), "31"}, {i32(32), "32"},
            {date(739002), nullptr}, {i32(33), "33"}};
  std::string last = "1";
  for (bool inTransaction : {false, true}) {
    if (inTransaction) {
      ASSERT_EQ(Db->TransactionStart(false, false), 0);
    }
    for (const auto& k : ks) {
      SCOPED_TRACE(std::to_string(inTransaction) + "/" + std::to_string(&k - ks));
      const TzvDmlRun run = zvDmlRunWithParams(update, {k.K, i32(1)});
      EXPECT_EQ(run.Code == 0, k.Stored != nullptr) << run.Error;
      if (k.Stored == nullptr) {
        EXPECT_NE(run.Error.find("Type mismatch"), std::string::npos) << run.Error;
      } else {
        EXPECT_EQ(run.Affected, 1);
        last = k.Stored;
      }
      EXPECT_EQ(Client->Query(u"SELECT k FROM u WHERE id = 1"), DmlStrings{last});
    }
    if (inTransaction) {
      ASSERT_EQ(Db->TransactionCommit(), 0);
    }
  }
  // A text for the INTEGER column: refused under the strict rule again and again after the INTEGER executions passed,
  // taken once the session asks for the non-strict rule, by the same prepared statement.
  const struct {
    bool NonStrict; // the session asks for the non-strict rule before the run
    const char* Value;
    const char* Stored;
  } texts[] = {{false, "40", nullptr}, {false, "41", nullptr}, {true, "42", "42"}, {false, "43", "43"}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.Value);
    if (t.NonStrict) {
      ASSERT_EQ(Client->Run(u"#OPT ::session::NONSTRICTASSIGNMENT = '1';"), 0) << Client->Error;
    }
    const TzvDmlRun run = zvDmlRunWithParams(update, {zvDmlTextParam(t.Value), i32(2)});
    EXPECT_EQ(run.Code == 0, t.Stored != nullptr) << run.Error;
    if (t.Stored == nullptr) {
      EXPECT_NE(run.Error.find("Type mismatch"), std::string::npos) << run.Error;
    }
  }
  ASSERT_EQ(Client->Run(u"#OPT ::session::NONSTRICTASSIGNMENT;"), 0) << Client->Error;
  EXPECT_EQ(Client->Query(u"SELECT k FROM u WHERE id = 2"), DmlStrings{"43"});
  // Decimal values: a DOUBLE parameter, an INTEGER one, a NULL, a literal with more digits than a double holds
  // exactly, and arithmetic on the column.
  TzvAbstractStatement* decimal = Prepare(u"UPDATE u SET d = ? WHERE id = 3");
  const struct {
    TzvSqlParamDesc D;
    const char* Stored;
  } ds[] = {{dbl(1.25), "1.25"}, {i32(7), "7"}, {null(FT::zvtDouble), "NULL"}, {dbl(-2.5), "-2.5"}};
  for (const auto& d : ds) {
    SCOPED_TRACE(d.Stored);
    const TzvDmlRun run = zvDmlRunWithParams(decimal, {d.D});
    EXPECT_EQ(run.Code, 0) << run.Error;
    EXPECT_EQ(Client->Query(u"SELECT d FROM u WHERE id = 3"), DmlStrings{d.Stored});
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Client->Run(u"UPDATE u SET d = 0.35, k = k + 1 WHERE id = 3"), 0) << Client->Error;
    ASSERT_EQ(Client->Run(u"UPDATE u SET d = -d * 3 WHERE id = 3"), 0) << Client->Error;
  }
  EXPECT_EQ(Client->Query(u"SELECT k, d FROM u WHERE id = 3"), DmlStrings{"5|-1.05"});
  update->Close();
  decimal->Close();
}

// Prepared single-row INSERTs in one transaction over a primary key and a second unique index, some colliding on the
// second index only (the record and its first key are in place when that key fails), and multi-row INSERTs failing
// in a middle row: a failing statement leaves none of its rows and the next ones go on, over enough rows to split
// the indices' blocks; a second session reads none of the rows until the commit (it waits for the transaction's
// table lock), then exactly the ones that stayed.
TEST_F(SqlDmlTest, FailingInsertsInOneTransactionLeaveNoTrace) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE p (a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE UNIQUE INDEX p_b ON p (b)"), 0) << Client->Error;
  TzvAbstractStatement* insert = Prepare(u"INSERT INTO p VALUES (?, ?, ?)");
  const auto run = [&](int32_t aA, int32_t aB) {
    EXPECT_EQ(insert->SetParams(zvSqlInt32Params({aA, aB, aA * 7}), nullptr), 0);
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    return insert->Exec(cursor, TzvOpenMode::omNone, &stream);
  };
  // The count and sums as "n|a|b|c", or the error code when the statement fails (within aTimeout ms).
  const auto count = [](TzvServerDatabase* aDb, uint32_t aTimeout = 10000) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(aDb->StatementAlloc(statement, aTimeout), 0);
    TzvMemoryStream stream;
    TzvResult code =
        statement->Prepare(TzvStatementType::stQuery, u"SELECT COUNT(*), SUM(a), SUM(b), SUM(c) FROM p", &stream);
    TzvAbstractCursor* cursor = nullptr;
    if (code == 0) code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
    const std::vector<std::string> rows = zvSqlRowTexts(cursor);
    if (cursor != nullptr) cursor->Close();
    statement->Close();
    return code != 0 ? "error " + std::to_string(code) : rows.empty() ? std::string() : rows.front();
  };
  TzvServerDatabase* second = OpenDb(NewSession());
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  int64_t rows = 0, sumA = 0, sumB = 0;
  for (int32_t a = 1; a <= 2000; ++a) {
    SCOPED_TRACE(a);
    if (a % 40 == 20) {
      // b of an earlier row: the second index refuses it.
      EXPECT_EQ(run(a, 100000 + a - 7), 9729);
      continue;
    }
    ASSERT_EQ(run(a, 100000 + a), 0);
    ++rows;
    sumA += a;
    sumB += 100000 + a;
  }
  // Multi-row statements failing in their middle row, on the primary key and on the second index.
  EXPECT_EQ(Client->Run(u"INSERT INTO p VALUES (3001, 3001, 0), (3002, 3002, 0), (5, 3003, 0), (3004, 3004, 0)"), 9729);
  EXPECT_EQ(Client->Run(u"INSERT INTO p VALUES (3001, 3001, 0), (3002, 100002, 0), (3003, 3003, 0)"), 9729);
  const std::string expected =
      std::to_string(rows) + "|" + std::to_string(sumA) + "|" + std::to_string(sumB) + "|" + std::to_string(sumA * 7);
  EXPECT_EQ(count(Db), expected);
  // The open transaction holds the table exclusively: the second session waits for it and reads nothing.
  EXPECT_EQ(count(second, 300), "error " + std::to_string(zvrcLockTimeout));
  ASSERT_EQ(Db->TransactionCommit(), 0);
  EXPECT_EQ(count(second), expected);
  EXPECT_EQ(Client->Query(u"SELECT a FROM p WHERE a > 2000 OR b < 100001 OR MOD(a, 40) = 20"), DmlStrings{});
  insert->Close();
}

// Prepared single-row INSERTs in long transactions with keys that mostly arrive in order (the primary key
// ascending, a unique index descending) and some that do not (the primary key between earlier keys, an index on
// scattered values), where statements fail after their first key went in (a duplicate on the descending index) and
// multi-row statements grow the trees' edges by whole leaves before failing on their last row. Every failure leaves
// every earlier row and key; reads through the table and through each index agree with a model. A second session
// then inserts in order in a transaction of its own that it rolls back, and a third time commits.
TEST_F(SqlDmlTest, InsertsInOrderWithFailingStatementsInLongTransactionsKeepEveryRowAndKey) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE q (id INTEGER PRIMARY KEY, d INTEGER, g INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE UNIQUE INDEX q_d ON q (d)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX q_g ON q (g)"), 0) << Client->Error;
  DmlPairModel model; // id -> (d, g)
  const auto summary = [&] { return zvDmlPairSummary(model); };
  const auto one = zvDmlOneRow;
  const auto check = [&](TzvDmlClient& aClient, const char* aWhen) {
    SCOPED_TRACE(aWhen);
    const std::string expected = summary();
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(d), SUM(g) FROM q"), expected);
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(d), SUM(g) FROM q WHERE id >= -1000000"), expected);
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(d), SUM(g) FROM q WHERE d <= 100000000"), expected);
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(d), SUM(g) FROM q WHERE g >= 0"), expected);
    // Each row by its keys: the edge entries of the trees are where a search finds them.
    int32_t checked = 0;
    for (const auto& [id, v] : model) {
      if (++checked % 97 != 1 && id != model.rbegin()->first) continue;
      EXPECT_EQ(one(aClient, u"SELECT d FROM q WHERE id = " + zvIntToDecStr(id)), std::to_string(v.first)) << id;
      EXPECT_EQ(one(aClient, u"SELECT id FROM q WHERE d = " + zvIntToDecStr(v.first)), std::to_string(id)) << id;
    }
  };
  const auto insertAll = [&](TzvServerDatabase* aDb, TzvDmlClient& aClient, int32_t aFrom, int32_t aTo) {
    TzvAbstractStatement* insert = Prepare(u"INSERT INTO q VALUES (?, ?, ?)", aDb);
    for (int32_t i = aFrom; i < aTo; ++i) {
      SCOPED_TRACE(i);
      const int32_t id = i % 61 == 30 ? 2 * (i - 25) + 1 : 2 * i; // now and then between earlier keys
      const int32_t d = 10000000 - id;
      const int32_t g = static_cast<int32_t>((int64_t(id) * 7919) % 1009);
      if (i % 37 == 36) {
        // The primary key goes in at the edge, then the descending index refuses an earlier row's key.
        const TzvDmlRun r = zvDmlRunWith(insert, {id, 10000000 - 2 * aFrom, g});
        EXPECT_EQ(r.Code, 9729) << r.Error;
        continue;
      }
      if (i % 211 == 105) {
        // Many rows at both edges, splitting leaves, then the last row repeats a key.
        TzvString sql = u"INSERT INTO q VALUES ";
        for (int32_t k = 0; k < 60; ++k)
          sql += u"(" + zvIntToDecStr(2 * aTo + 1 + 2 * k) + u", " + zvIntToDecStr(-k) + u", 5), ";
        sql += u"(" + zvIntToDecStr(2 * aFrom) + u", 1, 1)";
        EXPECT_EQ(aClient.Run(sql), 9729);
      }
      const TzvDmlRun r = zvDmlRunWith(insert, {id, d, g});
      ASSERT_EQ(r.Code, 0) << r.Error;
      model[id] = {d, g};
    }
    insert->Close();
  };

  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  insertAll(Db, *Client, 1, 1500);
  check(*Client, "in the first transaction");
  ASSERT_EQ(Db->TransactionCommit(), 0);
  check(*Client, "after the first commit");

  TzvServerDatabase* second = OpenDb(NewSession());
  TzvDmlClient other(second);
  const auto committed = model;
  ASSERT_EQ(second->TransactionStart(false, false), 0);
  insertAll(second, other, 1500, 2200);
  check(other, "in the second session's transaction");
  ASSERT_EQ(second->TransactionRollback(), 0);
  model = committed;
  check(other, "after the second session's rollback");
  check(*Client, "the first session after the second session's rollback");
  ASSERT_EQ(second->TransactionStart(false, false), 0);
  insertAll(second, other, 1500, 2000);
  ASSERT_EQ(second->TransactionCommit(), 0);
  check(*Client, "the first session after the second session's commit");
}

// A prepared multi-row INSERT of literals, signed literals, parameters and a parameter under a sign, run with new
// values each time: every execution stores its own rows, and one colliding on the key in a middle row stores none.
TEST_F(SqlDmlTest, PreparedValuesRowsMixLiteralsAndParameters) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)"), 0) << Client->Error;
  TzvAbstractStatement* insert =
      Prepare(u"INSERT INTO v VALUES (?, -5, 7), (?, ?, 2147483647), (?, -(?), - 2147483647), (?, 0, -0)");
  EXPECT_EQ(zvDmlRunWith(insert, {1, 2, 40, 3, 6, 4}).Affected, 4);
  EXPECT_EQ(zvDmlRunWith(insert, {11, 12, 41, 13, 7, 14}).Affected, 4);
  const TzvDmlRun collides = zvDmlRunWith(insert, {21, 22, 0, 1, 0, 24});
  EXPECT_EQ(collides.Code, 9729) << collides.Error;
  EXPECT_EQ(Client->Query(u"SELECT id, a, b FROM v"),
            (DmlStrings{"11|-5|7", "12|41|2147483647", "13|-7|-2147483647", "14|0|0", "1|-5|7", "2|40|2147483647",
                        "3|-6|-2147483647", "4|0|0"}));
  insert->Close();
}

// A long VALUES list: its later rows are built in one arena of nodes and its rows recognised by shape. Every row is
// stored as written, whatever its items (literals, signs, expressions, a subquery, parameters, NULL); executed
// again after a change of the subquery's table, the subquery and the parameters give that execution's values; a row
// failing at the end (its key, its type, its count) leaves none of the list; the statement freed on another thread
// than the one that built it frees its nodes there.
TEST_F(SqlDmlTest, LongValuesListsStoreEveryRowAndAFailingLastRowLeavesNothing) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, b VARCHAR(10), c DOUBLE PRECISION)"), 0)
      << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE TABLE z (k INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"INSERT INTO z VALUES (5)"), 0) << Client->Error;
  const auto rowsText = [](int32_t aFirst, int32_t aRows) {
    TzvString text;
    for (int32_t r = aFirst; r < aFirst + aRows; ++r) {
      const TzvString id = zvIntToDecStr(r);
      TzvString row;
      switch (r % 6) {
      case 0: row = id + u", " + id + u", 'n" + id + u"', 2.5"; break;
      case 1: row = id + u", -" + id + u", NULL, -0.25"; break;
      case 2: row = id + u", " + id + u" * 2 + 1, 'x', 1e1"; break;
      case 3: row = id + u", (SELECT MAX(k) FROM z), 'q', 3"; break;
      case 4: row = id + u", ?, 'p', -(1.5)"; break;
      default: row = id + u", 7, 'n" + id + u"', 2.5"; break;
      }
      text += (text.empty() ? u"(" : u", (") + row + u")";
    }
    return text;
  };
  const auto expected = [](int32_t aRows, int32_t aParameter, int32_t aMax) {
    DmlStrings rows;
    for (int32_t r = 1; r <= aRows; ++r) {
      const std::string id = std::to_string(r);
      switch (r % 6) {
      case 0: rows.push_back(id + "|" + id + "|n" + id + "|2.5"); break;
      case 1: rows.push_back(id + "|-" + id + "|NULL|-0.25"); break;
      case 2: rows.push_back(id + "|" + std::to_string(r * 2 + 1) + "|x|10"); break;
      case 3: rows.push_back(id + "|" + std::to_string(aMax) + "|q|3"); break;
      case 4: rows.push_back(id + "|" + std::to_string(aParameter) + "|p|-1.5"); break;
      default: rows.push_back(id + "|7|n" + id + "|2.5"); break;
      }
    }
    std::sort(rows.begin(), rows.end()); // the client sorts its rows
    return rows;
  };
  constexpr int32_t cRows = 40;
  const TzvString list = rowsText(1, cRows);
  const TzvString sql = u"INSERT INTO w VALUES " + list;
  TzvAbstractStatement* insert = Prepare(sql.c_str());
  const std::initializer_list<int32_t> parameters = {11, 11, 11, 11, 11, 11, 11};
  EXPECT_EQ(zvDmlRunWith(insert, parameters).Affected, cRows);
  EXPECT_EQ(Client->Query(u"SELECT id, a, b, c FROM w ORDER BY id"), expected(cRows, 11, 5));
  ASSERT_EQ(Client->Run(u"DELETE FROM w"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"INSERT INTO z VALUES (9)"), 0) << Client->Error;
  EXPECT_EQ(zvDmlRunWith(insert, {-3, -3, -3, -3, -3, -3, -3}).Affected, cRows);
  EXPECT_EQ(Client->Query(u"SELECT id, a, b, c FROM w ORDER BY id"), expected(cRows, -3, 9));
  // A third execution collides with the rows of the second at its first row and stores nothing.
  EXPECT_EQ(zvDmlRunWith(insert, parameters).Code, 9729);
  std::thread([&] { insert->Close(); }).join();

  // Failing last rows of a list run as text; the table keeps exactly the rows it had.
  const TzvString ordinary = rowsText(1000, 30);
  for (const char16_t* tail : {u"(1000, 1, 'k', 1.0)", u"(2000, 'x', 'k', 1.0)", u"(2000, 1, 'k', 1.0, 5)",
                               u"(2000, 1)", u"(2000, 1, 'k', 'c')"}) {
    SCOPED_TRACE(zvStringToUtf8(tail));
    TzvString text = u"INSERT INTO w VALUES " + ordinary + u", " + tail;
    // The parameter rows need a value each: the text form has none, so they take a literal.
    for (size_t at = text.find(u'?'); at != TzvString::npos; at = text.find(u'?', at))
      text.replace(at, 1, u"4");
    EXPECT_NE(Client->Run(text), 0);
    EXPECT_EQ(Client->Query(u"SELECT COUNT(*), MIN(id), MAX(id) FROM w"), DmlStrings{"40|1|40"});
  }
}

// A VALUES list whose rows take more than ten megabytes of nodes (the node arena's largest chunks, several of them)
// stores every row with its values, prepared once and run again after its rows were deleted, the statement closed
// on another thread; a failing last row of such a list leaves the table as it was.
TEST_F(SqlDmlTest, AVeryLongValuesListStoresEveryRow) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE big (id INTEGER PRIMARY KEY, a INTEGER, c DOUBLE PRECISION, k INTEGER)"), 0)
      << Client->Error;
  constexpr int64_t cRows = 20000;
  TzvString text = u"INSERT INTO big VALUES ";
  int64_t sumA = 0, sumK = 0, quarters = 0;
  for (int64_t r = 1; r <= cRows; ++r) {
    const int64_t a = (r * 7919) % 2003 - 1000, k = r % 997, q = r % 4001;
    sumA += a;
    sumK += k;
    quarters += q;
    text += (r > 1 ? u", (" : u"(") + zvIntToDecStr(r) + u", " + zvIntToDecStr(a) + u", " + zvIntToDecStr(q / 4) +
            (q % 4 == 0 ? u".0" : q % 4 == 1 ? u".25" : q % 4 == 2 ? u".5" : u".75") + u", " + zvIntToDecStr(k) + u")";
  }
  const DmlStrings expected = {std::to_string(cRows) + "|1|" + std::to_string(cRows) + "|" + std::to_string(sumA) +
                               "|" + std::to_string(sumK) + "|" + std::to_string(quarters)};
  const char16_t* state = u"SELECT COUNT(*), MIN(id), MAX(id), SUM(a), SUM(k), SUM(c * 4) FROM big";
  TzvAbstractStatement* insert = Prepare(text.c_str());
  EXPECT_EQ(zvDmlRunWith(insert, {}).Affected, cRows);
  EXPECT_EQ(Client->Query(state), expected);
  ASSERT_EQ(Client->Run(u"DELETE FROM big"), 0) << Client->Error;
  EXPECT_EQ(zvDmlRunWith(insert, {}).Affected, cRows);
  EXPECT_EQ(Client->Query(state), expected);
  std::thread([&] { insert->Close(); }).join();
  ASSERT_EQ(Client->Run(u"DELETE FROM big"), 0) << Client->Error;
  // The last row's key repeats the first row's: nothing of the list stays.
  EXPECT_NE(Client->Run(text + u", (1, 0, 0.0, 0)"), 0);
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*) FROM big"), DmlStrings{"0"});
}

// Literals kept in their VALUES items as values store what the same literals store as expressions (each written
// in parentheses, which keeps its type and value but not the bare form), into columns of every numeric kind, in a
// long list and in one-row statements: the same value, or the same failure (a value the column cannot hold, a type
// it refuses) leaving nothing stored. (A float literal into a decimal column keeps its exact digits only bare, so
// those pairs are left out.)
TEST_F(SqlDmlTest, KeptLiteralValuesStoreWhatTheirExpressionsStore) {
  const char16_t* columns = u"(id INTEGER PRIMARY KEY, i INTEGER, b LARGEINT, s SMALLINT, d DOUBLE PRECISION, "
                            u"n DECIMAL(20, 4), m MONEY, v VARCHAR(30))";
  ASSERT_EQ(Client->Run(TzvString(u"CREATE TABLE kw ") + columns), 0) << Client->Error;
  ASSERT_EQ(Client->Run(TzvString(u"CREATE TABLE ke ") + columns), 0) << Client->Error;
  const std::vector<TzvString> literals = {
      u"0",    u"7",    u"-7",  u"- 7",   u"32767", u"-32768", u"2147483647", u"-2147483647", u"2147483648",
      u"-2147483648",   u"9223372036854775807", u"-9223372036854775807", u"2.5", u"-0.25", u"0.1", u"-0.0", u"5.",
      u".5",   u"12345678.125", u"123456789012345", u"999999999999999.9", u"1.5e3", u"-1234.5678"};
  const std::vector<TzvString> names = {u"i", u"b", u"s", u"d", u"n", u"m", u"v"};
  int32_t id = 0;
  for (const TzvString& column : names)
    for (const TzvString& literal : literals) {
      ++id;
      if (column == u"n" && literal.find_first_of(u".e") != TzvString::npos) continue;
      SCOPED_TRACE(zvStringToUtf8(column + u" = " + literal));
      const TzvString tail = u" (id, " + column + u") VALUES (" + zvIntToDecStr(id) + u", ";
      const int32_t bare = Client->Run(u"INSERT INTO kw" + tail + literal + u")");
      const int32_t wrapped = Client->Run(u"INSERT INTO ke" + tail + u"(" + literal + u"))");
      EXPECT_EQ(bare, wrapped);
    }
  // The same literals as the rows of one long list into the DOUBLE column, and into the text one.
  for (const TzvString& column : {TzvString(u"d"), TzvString(u"v")}) {
    TzvString bareList, wrappedList;
    for (const TzvString& literal : literals) {
      ++id;
      const TzvString head = (bareList.empty() ? u"(" : u", (") + zvIntToDecStr(id) + u", ";
      bareList += head + literal + u")";
      wrappedList += head + u"(" + literal + u"))";
    }
    // The text column refuses the first integer (the strict rule): neither list stores anything.
    const int32_t bare = Client->Run(u"INSERT INTO kw (id, " + column + u") VALUES " + bareList);
    EXPECT_EQ(bare, Client->Run(u"INSERT INTO ke (id, " + column + u") VALUES " + wrappedList));
    EXPECT_EQ(bare == 0, column == u"d");
  }
  const DmlStrings stored = Client->Query(u"SELECT id, i, b, s, d, n, m, v FROM kw ORDER BY id");
  EXPECT_EQ(stored, Client->Query(u"SELECT id, i, b, s, d, n, m, v FROM ke ORDER BY id"));
  EXPECT_GT(stored.size(), literals.size() * 2);
  // A failing last row of a list of kept values leaves nothing.
  const DmlStrings before = Client->Query(u"SELECT COUNT(*) FROM kw");
  for (const char16_t* last : {u"(5000, 'x')", u"(5000, 2147483648)", u"(5000, 1.5, 2)", u"(1, 1)"}) {
    SCOPED_TRACE(zvStringToUtf8(last));
    TzvString text = u"INSERT INTO kw (id, i) VALUES ";
    for (int32_t r = 0; r < 20; ++r) text += u"(" + zvIntToDecStr(4000 + r) + u", " + zvIntToDecStr(r - 10) + u"), ";
    EXPECT_NE(Client->Run(text + last), 0);
    EXPECT_EQ(Client->Query(u"SELECT COUNT(*) FROM kw"), before);
  }
}

// Another session's cursor holds the record lock of one row: a prepared UPDATE or DELETE of that key waits for it
// and, when the database's time-out (1 s here) ends the wait, fails with the lock error and changes nothing, also
// inside an explicit transaction, which goes on; other keys are changed meanwhile. A change waiting while the holder
// lets the lock go goes through.
TEST_F(SqlDmlTest, ChangesByKeyWaitForARecordLockOfAnotherSession) {
  MakeCounters(6);
  TzvServerDatabase* second = OpenDb(NewSession());
  // A locked read outside a transaction keeps the record's lock: the third record, id 3.
  TzvAbstractCursor* holder = nullptr;
  ASSERT_EQ(second->CursorOpen(holder, u"n", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                               false, {}, 0, nullptr),
            0);
  std::vector<uint8_t> row(4096);
  ASSERT_EQ(holder->SetToBegin(), 0);
  for (int32_t i = 1; i <= 3; ++i)
    ASSERT_EQ(holder->RecordGetNext(i == 3 ? TzvLockType::zvltWriteLock : TzvLockType::zvltNoLock, row.data()), 0);
  TzvAbstractStatement* update = Prepare(u"UPDATE n SET n = n + 1 WHERE id = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM n WHERE id = ?");
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in an explicit transaction" : "each statement its own transaction");
    if (inTransaction) {
      ASSERT_EQ(Db->TransactionStart(false, false), 0);
    }
    for (TzvAbstractStatement* statement : {update, remove}) {
      const TzvDmlRun locked = zvDmlRunWith(statement, {3});
      EXPECT_NE(locked.Code, 0);
      EXPECT_NE(locked.Error.find("lock"), std::string::npos) << locked.Error;
    }
    EXPECT_EQ(zvDmlRunWith(update, {4}).Affected, 1);
    if (inTransaction) {
      ASSERT_EQ(Db->TransactionCommit(), 0);
    }
  }
  EXPECT_EQ(Client->Query(u"SELECT id, n FROM n"), (DmlStrings{"1|0", "2|0", "3|0", "4|2", "5|0", "6|0"}));

  // The holder lets the lock go while the update waits for the row.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(holder->RecordLockRelease(false, false), 0);
  });
  const TzvDmlRun waited = zvDmlRunWith(update, {3});
  release.join();
  EXPECT_EQ(waited.Code, 0) << waited.Error;
  EXPECT_EQ(waited.Affected, 1);
  EXPECT_EQ(zvDmlRunWith(remove, {3}).Affected, 1);
  EXPECT_EQ(Client->Query(u"SELECT id, n FROM n"), (DmlStrings{"1|0", "2|0", "4|2", "5|0", "6|0"}));
  holder->Free();
  update->Close();
  remove->Close();
}

// Keyed changes inside a transaction that already owns the table's content (its first change is made before) still
// meet every record lock held while they run: one another session's cursor took before the transaction began, and
// one another cursor of the same session took inside it. The locked row is refused to the UPDATE and the DELETE and
// stays as it was, the rows around it change; while the transaction runs another session's locked read of a row it
// changed fails, and after its end that session changes those rows at once (the changes left no lock behind).
TEST_F(SqlDmlTest, KeyedChangesOfATransactionOwningTheTableMeetEveryRecordLockHeldMeanwhile) {
  MakeCounters(8);
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvAbstractStatement* update = Prepare(u"UPDATE n SET n = n + 1 WHERE id = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM n WHERE id = ?");
  TzvAbstractStatement* otherUpdate = Prepare(u"UPDATE n SET n = n + 10 WHERE id = ?", second);
  std::vector<uint8_t> row(4096);
  // A cursor of aDb on table n holding the lock of the record with id 3 (the table's third record).
  auto lockThird = [&](TzvServerDatabase* aDb) {
    TzvAbstractCursor* holder = nullptr;
    EXPECT_EQ(aDb->CursorOpen(holder, u"n", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1, false,
                              {}, 0, nullptr),
              0);
    if (holder == nullptr) return holder;
    EXPECT_EQ(holder->SetToBegin(), 0);
    for (int32_t i = 1; i <= 3; ++i)
      EXPECT_EQ(holder->RecordGetNext(i == 3 ? TzvLockType::zvltWriteLock : TzvLockType::zvltNoLock, row.data()), 0);
    return holder;
  };
  struct TCase {
    const char* What;
    bool OwnSession; // the holder is a cursor of the changing session, locking inside its transaction
  };
  const TCase cases[] = {{"another session's lock from before the transaction", false},
                         {"the same session's other cursor, locked inside the transaction", true}};
  int32_t expectedFour = 0, expectedFive = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TzvAbstractCursor* holder = c.OwnSession ? nullptr : lockThird(second);
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    // The first change makes the transaction the table's content owner.
    EXPECT_EQ(zvDmlRunWith(update, {4}).Affected, 1);
    ++expectedFour;
    if (c.OwnSession) holder = lockThird(Db);
    ASSERT_NE(holder, nullptr);
    for (TzvAbstractStatement* statement : {update, remove, update}) {
      const TzvDmlRun locked = zvDmlRunWith(statement, {3});
      EXPECT_NE(locked.Code, 0);
      EXPECT_NE(locked.Error.find("lock"), std::string::npos) << locked.Error;
      EXPECT_EQ(zvDmlRunWith(update, {5}).Affected, 1);
      ++expectedFive;
    }
    EXPECT_EQ(zvDmlOneRow(*Client, u"SELECT n FROM n WHERE id = 3"), "0");
    // Another session reaches no row the transaction changed while it runs.
    TzvAbstractCursor* other = nullptr;
    ASSERT_EQ(second->CursorOpen(other, u"n", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                                 false, {}, 0, nullptr),
              0);
    ASSERT_EQ(other->SetToBegin(), 0);
    for (int32_t i = 1; i <= 4; ++i)
      if (i < 4) {
        EXPECT_EQ(other->RecordGetNext(TzvLockType::zvltNoLock, row.data()), 0);
      } else {
        EXPECT_NE(other->RecordGetNext(TzvLockType::zvltWriteLock, row.data()), 0);
      }
    other->Free();
    ASSERT_EQ(Db->TransactionCommit(), 0);
    EXPECT_EQ(holder->RecordLockRelease(false, false), 0);
    holder->Free();
    for (const int32_t id : {4, 5}) {
      const TzvDmlRun run = zvDmlRunWith(otherUpdate, {id});
      EXPECT_EQ(run.Code, 0) << run.Error;
      EXPECT_EQ(run.Affected, 1);
    }
    expectedFour += 10;
    expectedFive += 10;
  }
  EXPECT_EQ(Client->Query(u"SELECT id, n FROM n WHERE id >= 3 AND id <= 5"),
            (DmlStrings{"3|0", "4|" + std::to_string(expectedFour), "5|" + std::to_string(expectedFive)}));
  EXPECT_EQ(zvDmlOneRow(*Client, u"SELECT COUNT(*) FROM n"), "8");
  update->Close();
  remove->Close();
  otherUpdate->Close();
}

// Prepared DELETEs by key of a transaction that owns the table (each read alone for its delete, which takes the
// record's block once): rounds that roll back or commit, each with a nested level of deletes rolled back, beside a
// snapshot of another session that sees the last commit throughout and a third session whose delete of a row is
// refused while the transaction runs. Every view reads the same rows through the key and through the second index.
TEST_F(SqlDmlTest, KeyedDeletesOfATransactionOwningTheTableKeepLevelsSnapshotsAndOtherSessions) {
  MakeCounters(60);
  ASSERT_EQ(Client->Run(u"UPDATE n SET n = id * 3"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX n_n ON n (n)"), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvServerDatabase* third = OpenDb(NewSession());
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM n WHERE id = ?");
  // Its waits for the table end after 200 ms.
  TzvAbstractStatement* thirdRemove = nullptr;
  ASSERT_EQ(third->StatementAlloc(thirdRemove, 200), 0);
  {
    TzvMemoryStream stream;
    ASSERT_EQ(thirdRemove->Prepare(TzvStatementType::stQuery, u"DELETE FROM n WHERE id = ?", &stream), 0);
  }
  TzvAbstractStatement* ownByValue = Prepare(u"SELECT id FROM n WHERE n = ?");
  TzvAbstractStatement* byKey = Prepare(u"SELECT n FROM n WHERE id = ?", second);
  TzvAbstractStatement* byValue = Prepare(u"SELECT id FROM n WHERE n = ?", second);
  std::set<int32_t> committed;
  for (int32_t id = 1; id <= 60; ++id) committed.insert(id);
  // The rows aRows through the key (aKey) and the second index (aValue), and no others of 1..60.
  const auto check = [&](TzvAbstractStatement* aKey, TzvAbstractStatement* aValue, const std::set<int32_t>& aRows,
                         const char* aWho) {
    for (int32_t id = 1; id <= 60; ++id) {
      const bool there = aRows.count(id) > 0;
      if (aKey != nullptr) {
        EXPECT_EQ(zvDmlReadOne(aKey, id), there ? std::to_string(id * 3) : "rows 0") << aWho << " id " << id;
      }
      EXPECT_EQ(zvDmlReadOne(aValue, id * 3), there ? std::to_string(id) : "rows 0") << aWho << " value of " << id;
    }
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    ASSERT_EQ(second->TransactionStart(false, true), 0) << "the reader's snapshot";
    const std::set<int32_t> atSnapshot = committed;
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    std::set<int32_t> own = committed;
    const auto removeOwn = [&](int32_t aId) {
      const TzvDmlRun run = zvDmlRunWith(remove, {aId});
      EXPECT_EQ(run.Code, 0) << run.Error;
      EXPECT_EQ(run.Affected, own.erase(aId) > 0 ? 1 : 0) << aId;
    };
    // The first delete makes the transaction the table's content owner.
    removeOwn(commit ? 2 : 1);
    ASSERT_EQ(Db->TransactionStart(false, false), 0) << "a nested level";
    const std::set<int32_t> beforeNested = own;
    for (int32_t id = 10; id <= 30; id += 2) removeOwn(id);
    check(nullptr, ownByValue, own, "inside the nested level");
    ASSERT_EQ(Db->TransactionRollback(), 0);
    own = beforeNested;
    check(nullptr, ownByValue, own, "after the nested level's rollback");
    for (int32_t id = 31; id <= 60; id += 3) removeOwn(id);
    removeOwn(31);
    const TzvDmlRun refused = zvDmlRunWith(thirdRemove, {40});
    EXPECT_NE(refused.Code, 0) << "another session reaches no row while the transaction owns the table";
    EXPECT_NE(refused.Error.find("lock"), std::string::npos) << refused.Error;
    ASSERT_NO_FATAL_FAILURE(EndKeyedRound(
        commit, second, own, atSnapshot, committed,
        [&](const std::set<int32_t>& aRows, const char* aWho) { check(nullptr, ownByValue, aRows, aWho); },
        [&](const std::set<int32_t>& aRows, const char* aWho) { check(byKey, byValue, aRows, aWho); }));
  }
  EXPECT_EQ(zvDmlOneRow(*Client, u"SELECT COUNT(*) FROM n"), std::to_string(committed.size()));
  const TzvDmlRun after = zvDmlRunWith(thirdRemove, {40});
  EXPECT_EQ(after.Code, 0) << after.Error;
  EXPECT_EQ(after.Affected, committed.count(40) > 0 ? 1 : 0);
  for (TzvAbstractStatement* statement : {remove, thirdRemove, ownByValue, byKey, byValue}) statement->Close();
}

// Prepared UPDATEs by key of a transaction that owns the table (each read alone for its modify, which changes the
// record in the block the read took): rounds that roll back or commit, each with a nested level of updates rolled
// back, and updates whose value fails after their read (inside the nested level, just before its rollback, and
// outside it), beside a snapshot of another session that sees the last commit throughout. Every view reads the same
// values through the key and through the second index.
TEST_F(SqlDmlTest, KeyedUpdatesOfATransactionOwningTheTableKeepLevelsAndSnapshots) {
  MakeCounters(60);
  ASSERT_EQ(Client->Run(u"UPDATE n SET n = id * 3"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX n_n ON n (n)"), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvAbstractStatement* update = Prepare(u"UPDATE n SET n = n + ? WHERE id = ?");
  TzvAbstractStatement* ownByKey = Prepare(u"SELECT n FROM n WHERE id = ?");
  TzvAbstractStatement* ownByValue = Prepare(u"SELECT id FROM n WHERE n = ?");
  TzvAbstractStatement* byKey = Prepare(u"SELECT n FROM n WHERE id = ?", second);
  TzvAbstractStatement* byValue = Prepare(u"SELECT id FROM n WHERE n = ?", second);
  // id -> n; every n stays unique (id * 3 plus thousands).
  std::map<int32_t, int32_t> committed;
  for (int32_t id = 1; id <= 60; ++id) committed[id] = id * 3;
  const auto check = [&](TzvAbstractStatement* aKey, TzvAbstractStatement* aValue,
                         const std::map<int32_t, int32_t>& aRows, const char* aWho) {
    for (const auto& [id, n] : aRows) {
      EXPECT_EQ(zvDmlReadOne(aKey, id), std::to_string(n)) << aWho << " id " << id;
      EXPECT_EQ(zvDmlReadOne(aValue, n), std::to_string(id)) << aWho << " value of " << id;
    }
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    ASSERT_EQ(second->TransactionStart(false, true), 0) << "the reader's snapshot";
    const std::map<int32_t, int32_t> atSnapshot = committed;
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    std::map<int32_t, int32_t> own = committed;
    const auto updateOwn = [&](int32_t aId) {
      const TzvDmlRun run = zvDmlRunWith(update, {1000, aId});
      EXPECT_EQ(run.Code, 0) << run.Error;
      EXPECT_EQ(run.Affected, 1) << aId;
      own[aId] += 1000;
    };
    // A value past the column's range: the statement fails after the row's read and changes nothing.
    const auto failOwn = [&](int32_t aId) {
      const TzvDmlRun run = zvDmlRunWith(update, {2147483647, aId});
      EXPECT_NE(run.Code, 0) << aId;
    };
    // The first update makes the transaction the table's content owner.
    updateOwn(commit ? 2 : 1);
    failOwn(3);
    ASSERT_EQ(Db->TransactionStart(false, false), 0) << "a nested level";
    const std::map<int32_t, int32_t> beforeNested = own;
    for (int32_t id = 10; id <= 30; id += 2) updateOwn(id);
    failOwn(14);
    check(ownByKey, ownByValue, own, "inside the nested level");
    failOwn(16);
    ASSERT_EQ(Db->TransactionRollback(), 0);
    own = beforeNested;
    check(ownByKey, ownByValue, own, "after the nested level's rollback");
    for (int32_t id = 31; id <= 60; id += 3) updateOwn(id);
    updateOwn(31);
    failOwn(40);
    using TRows = std::map<int32_t, int32_t>;
    ASSERT_NO_FATAL_FAILURE(EndKeyedRound(
        commit, second, own, atSnapshot, committed,
        [&](const TRows& aRows, const char* aWho) { check(ownByKey, ownByValue, aRows, aWho); },
        [&](const TRows& aRows, const char* aWho) { check(byKey, byValue, aRows, aWho); }));
  }
  EXPECT_EQ(committed.at(31), 31 * 3 + 2000);
  for (TzvAbstractStatement* statement : {update, ownByKey, ownByValue, byKey, byValue}) statement->Close();
}

// Prepared UPDATEs and DELETEs by key rolled back with their transaction: every row comes back as it was and each
// key finds its row through the index again and is changed once more.
TEST_F(SqlDmlTest, RolledBackChangesByKeyRestoreRowsAndIndexKeys) {
  MakeCounters(40);
  TzvAbstractStatement* update = Prepare(u"UPDATE n SET n = n + 5 WHERE id = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM n WHERE id = ?");
  TzvAbstractStatement* byKey = Prepare(u"SELECT n FROM n WHERE id = ?");
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  for (int32_t id = 1; id <= 40; id += 2) EXPECT_EQ(zvDmlRunWith(update, {id}).Affected, 1);
  for (int32_t id = 2; id <= 40; id += 4) EXPECT_EQ(zvDmlRunWith(remove, {id}).Affected, 1);
  EXPECT_EQ(zvDmlRunWith(remove, {2}).Affected, 0);
  EXPECT_EQ(Client->Query(u"SELECT id FROM n").size(), 30u);
  ASSERT_EQ(Db->TransactionRollback(), 0);
  EXPECT_EQ(Client->Query(u"SELECT id FROM n").size(), 40u);
  EXPECT_EQ(CountersNotAt(0), 0);
  for (int32_t id = 1; id <= 40; ++id) {
    SCOPED_TRACE(id);
    const TzvDmlRun found = zvDmlRunWith(byKey, {id});
    EXPECT_EQ(found.Code, 0) << found.Error;
    EXPECT_EQ(found.Rows, 1u);
    EXPECT_EQ(zvDmlRunWith(update, {id}).Affected, 1);
  }
  EXPECT_EQ(CountersNotAt(5), 0);
  EXPECT_EQ(Client->Query(u"SELECT n FROM n WHERE id = 40"), DmlStrings{"5"});
  EXPECT_EQ(Client->Query(u"SELECT n FROM n WHERE id = 41"), DmlStrings{});
  update->Close();
  remove->Close();
  byKey->Close();
}

TEST_F(SqlDmlTest, AReadOnlyTargetAnswersWithoutATransaction) {
  MakeCounters(2);
  TzvSqlDatabaseProxy* proxy = NewProxy();
  for (const TzvString& sql :
       {TzvString(u"INSERT INTO n VALUES (3, 0)"), TzvString(u"UPDATE n SET n = 1"), TzvString(u"DELETE FROM n")}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvSqlCompiledScript script = zvSqlCompileScript(sql);
    script.Root->BindDatabase(proxy, nullptr);
    TzvSqlContext context(proxy, 0, nullptr);
    TzvSqlRootNode* statement = script.Root->Statement(0);
    statement->Bind(false, &context);
    TzvSqlTableProxy* target = nullptr;
    if (auto* insert = dynamic_cast<TzvSqlINSERT*>(statement)) target = insert->Target();
    if (auto* change = dynamic_cast<TzvSqlSearchedChange*>(statement)) target = change->Target();
    ASSERT_NE(target, nullptr);
    target->SetIsReadOnly(true);
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t read = 0, affected = 0;
    EXPECT_EQ(statement->Execute(&context, live, cursor, read, affected), zvSqlRcTableReadOnly);
    int32_t level = 0;
    EXPECT_EQ(Db->TransactionGetLevel(level), zvrcNoTransactionInProgress);
  }
  EXPECT_EQ(CountersNotAt(0), 0);
  EXPECT_EQ(Client->Query(u"SELECT id FROM n"), (DmlStrings{"1", "2"}));
}

TEST_F(SqlDmlTest, NoProcessingModeRefusesChanges) {
  MakeCounters(1);
  const struct {
    const char16_t* Sql;
    const char* Error; // nil: runs
  } cases[] = {
      {u"INSERT INTO n VALUES (2, 0)", "INSERT INTO not supported in no processing mode"},
      {u"UPDATE n SET n = 1", "UPDATE not supported in no processing mode"},
      {u"DELETE FROM n", "DELETE FROM not supported in no processing mode"},
      {u"START TRANSACTION; COMMIT", "COMMIT not supported in no processing mode"},
      {u"START TRANSACTION; ROLLBACK", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    // The option stays with the statement object: each case takes a fresh one.
    TzvDmlClient client(Db);
    const TzvResult code = client.Run(TzvString(u"#OPT ::statement::NO_PROCESSING = '1'; ") + c.Sql);
    if (c.Error == nullptr) {
      EXPECT_EQ(code, 0) << client.Error;
    } else {
      EXPECT_NE(client.Error.find(c.Error), std::string::npos) << client.Error;
    }
  }
  EXPECT_EQ(Client->Query(u"SELECT id, n FROM n"), DmlStrings{"1|0"});
}

// Options read at each execution of a prepared statement: a change made between two executions (by a script of the
// same session, on the statement object, or on the session) is obeyed by the very next one, and a change in another
// session leaves this one's statements alone.
TEST_F(SqlDmlTest, OptionsChangedBetweenExecutionsAreObeyedAtOnce) {
  MakeCounters(1);
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvDmlClient secondClient(second);
  TzvAbstractStatement* insert = Prepare(u"INSERT INTO n VALUES (?, 0)");
  TzvAbstractStatement* text = Prepare(u"INSERT INTO n VALUES (?, '7')");
  TzvAbstractStatement* other = nullptr;
  ASSERT_EQ(second->StatementAlloc(other, 10000), 0);
  {
    TzvMemoryStream stream;
    ASSERT_EQ(other->Prepare(TzvStatementType::stQuery, u"INSERT INTO n VALUES (?, 1)", &stream), 0);
  }
  const char* refused = "INSERT INTO not supported in no processing mode";
  const auto runs = [](TzvAbstractStatement* aStatement, int32_t aId) {
    const TzvDmlRun run = zvDmlRunWith(aStatement, {aId});
    EXPECT_EQ(run.Code, 0) << aId << " " << run.Error;
  };
  const auto fails = [](TzvAbstractStatement* aStatement, int32_t aId, const char* aError) {
    const TzvDmlRun run = zvDmlRunWith(aStatement, {aId});
    EXPECT_NE(run.Code, 0) << aId;
    EXPECT_NE(run.Error.find(aError), std::string::npos) << aId << " " << run.Error;
  };

  runs(insert, 2);
  runs(other, 3);
  // A script of the session sets the option; the other session sets its own, which this one never sees.
  ASSERT_EQ(Client->Run(u"#OPT ::session::NO_PROCESSING = '1';"), 0) << Client->Error;
  ASSERT_EQ(secondClient.Run(u"#OPT ::session::NO_PROCESSING = '0';"), 0) << secondClient.Error;
  fails(insert, 4, refused);
  runs(other, 5);
  ASSERT_EQ(Client->Run(u"#OPT ::session::NO_PROCESSING;"), 0) << Client->Error;
  runs(insert, 6);
  // Set on the statement object itself, then on the other session while this one has it cleared.
  ASSERT_EQ(insert->esoOptionSet(u"NO_PROCESSING", u"1"), 0);
  fails(insert, 7, refused);
  runs(other, 8);
  ASSERT_EQ(insert->esoOptionClear(u"NO_PROCESSING"), 0);
  runs(insert, 9);
  ASSERT_EQ(second->Session()->esoOptionSet(u"NO_PROCESSING", u"1"), 0);
  fails(other, 10, refused);
  runs(insert, 11);
  ASSERT_EQ(second->Session()->esoOptionClear(u"NO_PROCESSING"), 0);

  // The priority reduction is read at each execution too: a negative one is refused, a cleared one runs again.
  ASSERT_EQ(insert->esoOptionSet(u"PRIORITY_REDUCTION_TIMEOUT", u"-1"), 0);
  fails(insert, 12, "Range check error");
  ASSERT_EQ(insert->esoOptionClear(u"PRIORITY_REDUCTION_TIMEOUT"), 0);
  runs(insert, 13);

  // Strict assignment refuses the text until the session asks for the non-strict rule.
  fails(text, 14, "Type mismatch");
  fails(text, 15, "Type mismatch");
  ASSERT_EQ(Client->Run(u"#OPT ::session::NONSTRICTASSIGNMENT = '1';"), 0) << Client->Error;
  runs(text, 16);

  // One statement object running scripts that set its option first: each script obeys its own setting.
  EXPECT_NE(Client->Run(u"#OPT ::statement::NO_PROCESSING = '1'; INSERT INTO n VALUES (20, 0)"), 0);
  EXPECT_NE(Client->Error.find(refused), std::string::npos) << Client->Error;
  EXPECT_EQ(Client->Run(u"#OPT ::statement::NO_PROCESSING = '0'; INSERT INTO n VALUES (21, 0)"), 0) << Client->Error;

  EXPECT_EQ(Client->Query(u"SELECT id, n FROM n"),
            (DmlStrings{"11|0", "13|0", "16|7", "1|0", "21|0", "2|0", "3|1", "5|1", "6|0", "8|1", "9|0"}));
  ASSERT_EQ(Client->Run(u"#OPT ::session::NONSTRICTASSIGNMENT;"), 0) << Client->Error;
  for (TzvAbstractStatement* s : {insert, text, other}) s->Close();
}

// Two sessions raise the same rows concurrently: the content lock serialises the statements, so every row ends
// raised by both sessions' counts (a statement refused by the lock is run again).
TEST_F(SqlDmlTest, TwoSessionsRaiseTheSameRows) {
  MakeCounters(10);
  constexpr int32_t cRounds = 100;
  std::atomic<bool> failed{false};
  auto worker = [&](TzvServerDatabase* aDb) {
    zvSetTimeout(0, true);
    TzvDmlClient client(aDb);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int32_t done = 0; done < cRounds && !failed;) {
      const TzvResult code = client.Run(u"UPDATE n SET n = n + 1");
      if (code == 0) {
        ++done;
      } else if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << code << " " << client.Error;
        failed = true;
      }
    }
  };
  TzvServerDatabase* second = OpenDb(NewSession());
  std::thread one(worker, Db), two(worker, second);
  one.join();
  two.join();
  EXPECT_EQ(CountersNotAt(2 * cRounds), 0);
}

// An UPDATE and a DELETE of two sessions on the same rows: each runs as a whole under the content lock, so the
// rows either all end updated (the DELETE found none left to match) or all deleted, never some of each.
TEST_F(SqlDmlTest, AnUpdateAndADeleteNeverChangeRowsThatNoLongerMatch) {
  MakeCounters(50);
  TzvServerDatabase* second = OpenDb(NewSession());
  auto runUntilDone = [](TzvServerDatabase* aDb, const TzvString& aSql) {
    zvSetTimeout(0, true);
    TzvDmlClient client(aDb);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client.Run(aSql) != 0)
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << client.Error;
        return;
      }
  };
  for (int32_t round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Client->Run(u"DELETE FROM n"), 0) << Client->Error;
    TzvString refill = u"INSERT INTO n VALUES (1, 0)";
    for (int32_t i = 2; i <= 50; ++i) refill += u", (" + zvIntToDecStr(i) + u", 0)";
    ASSERT_EQ(Client->Run(refill), 0) << Client->Error;
    std::thread update(runUntilDone, Db, TzvString(u"UPDATE n SET n = 1 WHERE n = 0"));
    std::thread remove(runUntilDone, second, TzvString(u"DELETE FROM n WHERE n = 0"));
    update.join();
    remove.join();
    const DmlStrings rows = Client->Query(u"SELECT n FROM n");
    EXPECT_TRUE(rows.empty() || (rows.size() == 50u && CountersNotAt(1) == 0)) << rows.size();
  }
}

// One session's prepared point SELECT, each execution in a transaction of its own (its kept result table changed and
// committed every time), beside another session's user transactions of prepared UPDATEs by key and INSERTs that fail
// on the key (each statement a nested level: its copies fold into the transaction or are rolled back alone). The
// reader, outside a transaction, sees the committed values only; a snapshot it takes before a transaction keeps the
// values it started with while that transaction changes and commits; the writer's own reads see its changes,
// without the failed statements'. Rounds commit or roll back in turn. About 7-12 s under the sanitizers (long).
TEST_F(SqlDmlTest, PointReadsAndASnapshotOfOneSessionBesideStatementLevelsOfAnother) {
  MakeCounters(30);
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvAbstractStatement* update = Prepare(u"UPDATE n SET n = n + ? WHERE id = ?");
  TzvAbstractStatement* insert = Prepare(u"INSERT INTO n VALUES (?, ?)");
  TzvAbstractStatement* ownRead = Prepare(u"SELECT n FROM n WHERE id = ?");
  TzvAbstractStatement* read = Prepare(u"SELECT n FROM n WHERE id = ?", second);
  const auto value = zvDmlReadOne;
  std::vector<int32_t> committed(31, 0);
  const auto checkAll = [&](TzvAbstractStatement* aStatement, const std::vector<int32_t>& aExpected, const char* aWho) {
    for (int32_t id = 1; id <= 30; ++id)
      EXPECT_EQ(value(aStatement, id), std::to_string(aExpected[static_cast<size_t>(id)])) << aWho << " id " << id;
  };
  for (int32_t round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    const bool commit = round % 3 != 0;
    ASSERT_EQ(second->TransactionStart(false, true), 0); // the reader's snapshot
    checkAll(read, committed, "snapshot at its start");
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    std::vector<int32_t> own = committed;
    for (int32_t k = 0; k < 12; ++k) {
      const int32_t id = (round * 7 + k * 5) % 30 + 1;
      const TzvDmlRun changed = zvDmlRunWith(update, {round * 100 + k, id});
      EXPECT_EQ(changed.Code, 0) << changed.Error;
      own[static_cast<size_t>(id)] += round * 100 + k;
      if (k % 4 == 1) {
        // A duplicate key: this statement alone is undone, the UPDATE before it stays.
        EXPECT_EQ(zvDmlRunWith(insert, {id, -1}).Code, 9729);
        EXPECT_EQ(value(ownRead, id), std::to_string(own[static_cast<size_t>(id)]));
      }
    }
    checkAll(ownRead, own, "the writer");
    checkAll(read, committed, "snapshot while the writer changes");
    if (commit) {
      ASSERT_EQ(Db->TransactionCommit(), 0);
    } else {
      ASSERT_EQ(Db->TransactionRollback(), 0);
    }
    checkAll(read, committed, "snapshot after the writer ended");
    ASSERT_EQ(second->TransactionCommit(), 0);
    if (commit) committed = own;
    checkAll(read, committed, "a read of its own transaction");
    checkAll(ownRead, committed, "the writer after its end");
  }
  update->Close();
  insert->Close();
  ownRead->Close();
  read->Close();
}

// A session whose prepared reads have read tables n and m starts a snapshot; another session then changes both
// tables, in one commit or in one per table: the snapshot's reads show neither change, whichever table it reads
// first, and both show after its commit.
TEST_F(SqlDmlTest, ASnapshotHidesLaterCommitsInEveryTableItsPreparedReadsHaveRead) {
  MakeCounters(3);
  MakeTable(u"m", {{u"id", FT::zvtInt32, 0, 0, nullptr}, {u"n", FT::zvtInt32, 0, 0, nullptr}}, u"id");
  ASSERT_EQ(Client->Run(u"INSERT INTO m VALUES (1, 0), (2, 0), (3, 0)"), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvAbstractStatement* readN = Prepare(u"SELECT n FROM n WHERE id = ?", second);
  TzvAbstractStatement* readM = Prepare(u"SELECT n FROM m WHERE id = ?", second);
  const auto value = [](TzvAbstractStatement* aStatement) { return zvDmlReadOne(aStatement, 2); };
  EXPECT_EQ(value(readN), "0");
  EXPECT_EQ(value(readM), "0");
  int32_t committed = 0;
  for (const bool oneCommit : {true, false}) {
    SCOPED_TRACE(oneCommit ? "one commit" : "a commit per table");
    const int32_t next = committed + (oneCommit ? 10 : 100);
    ASSERT_EQ(second->TransactionStart(false, true), 0);
    if (oneCommit) {
      ASSERT_EQ(Db->TransactionStart(false, false), 0);
    }
    for (const char16_t* table : {u"n", u"m"})
      ASSERT_EQ(Client->Run(TzvString(u"UPDATE ") + table + u" SET n = " + zvIntToDecStr(next) + u" WHERE id = 2"), 0)
          << Client->Error;
    if (oneCommit) {
      ASSERT_EQ(Db->TransactionCommit(), 0);
    }
    EXPECT_EQ(value(readM), std::to_string(committed)) << "the table read first";
    EXPECT_EQ(value(readN), std::to_string(committed)) << "the table read second";
    ASSERT_EQ(second->TransactionCommit(), 0);
    EXPECT_EQ(value(readN), std::to_string(next));
    EXPECT_EQ(value(readM), std::to_string(next));
    committed = next;
  }
  readN->Close();
  readM->Close();
}

// One session's transaction of many statements over the same blocks (multi-row INSERTs, UPDATEs of a keyed and an
// indexed column, DELETEs), some of which fail part-way on the primary key after changing leaves, records and
// headers the earlier statements changed too: a failed statement leaves every earlier row and key of the
// transaction exactly as they were, reads through either index and through the table agree with a model, and
// another session (in a snapshot while the writer holds the table) sees nothing of it before the COMMIT and all of
// it after.
TEST_F(SqlDmlTest, AFailingStatementInsideATransactionLeavesEveryEarlierRowAndKey) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER, v VARCHAR(24))"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX w_g ON w (g)"), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvDmlClient other(second);
  std::map<int32_t, int32_t> model; // id -> g
  const auto values = [](int32_t aFrom, int32_t aTo, int32_t aDuplicate) {
    TzvString sql = u"INSERT INTO w VALUES ";
    for (int32_t id = aFrom; id <= aTo; ++id) {
      if (id > aFrom) sql += u", ";
      sql += u"(" + zvIntToDecStr(id) + u", " + zvIntToDecStr(id % 7) + u", 'row " + zvIntToDecStr(id) + u"')";
    }
    if (aDuplicate > 0) sql += u", (" + zvIntToDecStr(aDuplicate) + u", 1, 'again')";
    return sql;
  };
  const auto one = zvDmlOneRow;
  const auto summary = [&] {
    int64_t ids = 0, gs = 0;
    for (const auto& [id, g] : model) {
      ids += id;
      gs += g;
    }
    return std::to_string(model.size()) + "|" + std::to_string(ids) + "|" + std::to_string(gs);
  };
  // What a client reads: the whole table, the table through each index, each group through the g index.
  const auto check = [&](TzvDmlClient& aClient, const char* aWho) {
    SCOPED_TRACE(aWho);
    const std::string expected = model.empty() ? "0|NULL|NULL" : summary();
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(g) FROM w"), expected);
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(g) FROM w WHERE id >= 0"), expected);
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(g) FROM w WHERE g >= -1000"), expected);
    for (int32_t g = 0; g < 7; ++g) {
      int32_t count = 0;
      for (const auto& [id, value] : model)
        count += value == g ? 1 : 0;
      EXPECT_EQ(one(aClient, u"SELECT COUNT(*) FROM w WHERE g = " + zvIntToDecStr(g)), std::to_string(count))
          << "g " << g;
    }
  };
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  for (int32_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const int32_t base = round * 120;
    // Rows in, then a statement that adds rows to the same leaves and fails on its last row.
    ASSERT_EQ(Client->Run(values(base + 1, base + 80, 0)), 0) << Client->Error;
    for (int32_t id = base + 1; id <= base + 80; ++id)
      model[id] = id % 7;
    EXPECT_EQ(Client->Run(values(base + 81, base + 120, base + 3)), 9729);
    // Keys moved in both indices, then a move that fails half-way on the primary key.
    ASSERT_EQ(Client->Run(u"UPDATE w SET g = g + 10 WHERE id BETWEEN " + zvIntToDecStr(base + 10) + u" AND " +
                          zvIntToDecStr(base + 19)),
              0)
        << Client->Error;
    for (int32_t id = base + 10; id <= base + 19; ++id)
      model[id] += 10;
    EXPECT_EQ(Client->Run(u"UPDATE w SET id = id + 1, g = 99 WHERE id BETWEEN " + zvIntToDecStr(base + 30) +
                          u" AND " + zvIntToDecStr(base + 60)),
              9729);
    // Rows out, and the rest of the range that failed above, now without a duplicate.
    ASSERT_EQ(Client->Run(u"DELETE FROM w WHERE id > " + zvIntToDecStr(base + 70) + u" AND id <= " +
                          zvIntToDecStr(base + 75)),
              0)
        << Client->Error;
    for (int32_t id = base + 71; id <= base + 75; ++id)
      model.erase(id);
    ASSERT_EQ(Client->Run(values(base + 81, base + 100, 0)), 0) << Client->Error;
    for (int32_t id = base + 81; id <= base + 100; ++id)
      model[id] = id % 7;
    check(*Client, "the writer");
    // The writer holds the table exclusively: the other session reads in a snapshot, which sees the last commit.
    ASSERT_EQ(second->TransactionStart(false, true), 0);
    EXPECT_EQ(one(other, u"SELECT COUNT(*) FROM w"), "0");
    EXPECT_EQ(one(other, u"SELECT COUNT(*) FROM w WHERE g >= -1000"), "0");
    ASSERT_EQ(second->TransactionCommit(), 0);
  }
  ASSERT_EQ(Db->TransactionCommit(), 0);
  check(other, "the other session after the commit");
  check(*Client, "the writer after the commit");
}

// Prepared keyed UPDATEs and DELETEs in one long transaction, each statement a level of its own whose record and
// index leaf changes are kept as the bytes they declare: changes of a plain column, DELETEs by key (the first
// index's entry taken in the leaf the search found it in, the other index's by a descent), key moves that fail on a
// duplicate after removing the old entry, and DELETEs of several rows cancelled after two of them. A failed statement
// leaves every earlier row and key of the transaction as it was; reads through either index and through the table
// agree with a model; another session in a snapshot sees only the last commit meanwhile, and the transaction's end
// (a commit, or a rollback in one round) afterwards. Also: SET values that raise after the locked read (the statement
// fails with the row read and unchanged), a row deleted with its neighbour right after (the next read finds the block
// the last change wrote), and a key of the second index moved followed by its neighbour's change.
TEST_F(SqlDmlTest, KeyedChangesWithFailingStatementsInALongTransactionKeepEveryEarlierRowAndKey) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE k (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX k_g ON k (g)"), 0) << Client->Error;
  DmlPairModel model; // id -> (g, v)
  for (int32_t from = 1; from <= 600; from += 100) {
    TzvString sql = u"INSERT INTO k VALUES ";
    for (int32_t id = from; id < from + 100; ++id) {
      sql += (id > from ? u", (" : u"(") + zvIntToDecStr(id) + u", " + zvIntToDecStr(id % 13) + u", " +
             zvIntToDecStr(id) + u")";
      model[id] = {id % 13, id};
    }
    ASSERT_EQ(Client->Run(sql), 0) << Client->Error;
  }
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvDmlClient other(second);
  TzvAbstractStatement* add = Prepare(u"UPDATE k SET v = v + ? WHERE id = ?");
  TzvAbstractStatement* move = Prepare(u"UPDATE k SET id = ? WHERE id = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM k WHERE id = ?");
  TzvAbstractStatement* removeGroup = Prepare(u"DELETE FROM k WHERE g = ? AND id > ?");
  TzvAbstractStatement* regroup = Prepare(u"UPDATE k SET g = g + ? WHERE id = ?");
  TzvAbstractStatement* broken = Prepare(u"UPDATE k SET v = v / (g - g) WHERE id = ?");
  zvSqlDMLDeadlineCheck() = &TzvDmlDeadlineProbe::Check;
  const auto one = zvDmlOneRow;
  const auto summary = zvDmlPairSummary;
  // The whole table, the table through each index, and a few rows by key.
  const auto check = [&](TzvDmlClient& aClient, const DmlPairModel& aModel, const char* aWho) {
    SCOPED_TRACE(aWho);
    const std::string expected = summary(aModel);
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(g), SUM(v) FROM k"), expected);
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(g), SUM(v) FROM k WHERE id >= 0"), expected);
    EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(id), SUM(g), SUM(v) FROM k WHERE g >= -1000"), expected);
    for (int32_t id = 1; id <= 620; id += 31) {
      const auto it = aModel.find(id);
      EXPECT_EQ(one(aClient, u"SELECT COUNT(*), SUM(v) FROM k WHERE id = " + zvIntToDecStr(id)),
                it == aModel.end() ? "0|NULL" : "1|" + std::to_string(it->second.second))
          << id;
    }
  };
  DmlPairModel committed = model;
  std::mt19937 random(41);
  const auto anyId = [&] { return std::next(model.begin(), static_cast<long>(random() % model.size()))->first; };
  for (int32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    for (int32_t k = 0; k < 60; ++k) {
      SCOPED_TRACE(k);
      const int32_t id = anyId();
      if (k % 10 == 4) {
        // The old entry is removed from the primary key before the new one is refused: the statement's rollback
        // puts it back.
        int32_t taken = anyId();
        while (taken == id) taken = anyId();
        const TzvDmlRun refused = zvDmlRunWith(move, {taken, id});
        EXPECT_EQ(refused.Code, 9729) << refused.Error;
      } else if (k % 15 == 7) {
        // Rows of a group past a point: the cancel after the second deletion undoes both.
        const int32_t g = model.at(id).first;
        int32_t rows = 0;
        for (const auto& [key, gv] : model) rows += key > id / 2 && gv.first == g ? 1 : 0;
        if (rows < 3) continue;
        TzvDmlDeadlineProbe::Calls = 0;
        TzvDmlDeadlineProbe::CancelAt = 1;
        const TzvDmlRun cancelled = zvDmlRunWith(removeGroup, {g, id / 2});
        TzvDmlDeadlineProbe::CancelAt = 0;
        EXPECT_NE(cancelled.Code, 0);
        EXPECT_NE(cancelled.Error.find("Processing cancelled"), std::string::npos) << cancelled.Error;
      } else if (k % 9 == 5) {
        // Raises after the locked read took the row's block for the change.
        EXPECT_NE(zvDmlRunWith(broken, {id}).Code, 0);
      } else if (k % 3 == 0) {
        const TzvDmlRun removed = zvDmlRunWith(remove, {id});
        EXPECT_EQ(removed.Code, 0) << removed.Error;
        EXPECT_EQ(removed.Affected, 1);
        model.erase(id);
        if (k % 6 == 0 && model.count(id + 1) != 0) {
          const TzvDmlRun next = zvDmlRunWith(remove, {id + 1});
          EXPECT_EQ(next.Code, 0) << next.Error;
          model.erase(id + 1);
        }
      } else if (k % 8 == 1) {
        // A key of k_g moves, then the neighbour's value.
        const TzvDmlRun moved = zvDmlRunWith(regroup, {1 + k % 5, id});
        EXPECT_EQ(moved.Code, 0) << moved.Error;
        model[id].first += 1 + k % 5;
        if (model.count(id - 1) != 0) {
          const TzvDmlRun next = zvDmlRunWith(add, {7, id - 1});
          EXPECT_EQ(next.Code, 0) << next.Error;
          model[id - 1].second += 7;
        }
      } else {
        const int32_t by = 1 + static_cast<int32_t>(random() % 50);
        const TzvDmlRun added = zvDmlRunWith(add, {by, id});
        EXPECT_EQ(added.Code, 0) << added.Error;
        EXPECT_EQ(added.Affected, 1);
        model[id].second += by;
      }
      if (k % 20 == 19) check(*Client, model, "the writer");
    }
    ASSERT_NO_FATAL_FAILURE(EndWriterRound(second, other, round == 2, model, committed, check));
  }
  add->Close();
  move->Close();
  remove->Close();
  removeGroup->Close();
  regroup->Close();
  broken->Close();
}

// A keyed change that fails after its locked read of the record (a key move refused on a duplicate, a SET value that
// raises) gives up the record's lock: the record is not left locked past the statement (outside a transaction) or
// past the transaction's end, for the same session's other statements nor for another session. Before, the lock
// stayed with the target's cursor for good: the next UPDATE of the record answered 10254 in this session and 10241
// in any other.
TEST_F(SqlDmlTest, AFailedKeyedChangeGivesUpTheRecordLockItsReadTook) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE k (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"INSERT INTO k VALUES (1, 1, 1), (2, 1, 2), (3, 1, 3), (4, 2, 4)"), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvAbstractStatement* add = Prepare(u"UPDATE k SET v = v + ? WHERE id = ?");
  TzvAbstractStatement* addOther = Prepare(u"UPDATE k SET v = v + ? WHERE id = ?", second);
  TzvAbstractStatement* move = Prepare(u"UPDATE k SET id = ? WHERE id = ?");
  TzvAbstractStatement* broken = Prepare(u"UPDATE k SET v = v / (v - v) WHERE id = ?");
  struct TCase {
    const char* What;
    bool Transaction;
    bool Raises; // the SET value raises instead of the key move being refused
  };
  const TCase cases[] = {{"refused move, no transaction", false, false},
                         {"refused move in a transaction", true, false},
                         {"raising SET value, no transaction", false, true},
                         {"raising SET value in a transaction", true, true}};
  int32_t added = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Transaction) {
      ASSERT_EQ(Db->TransactionStart(false, false), 0);
    }
    const TzvDmlRun failed = c.Raises ? zvDmlRunWith(broken, {3}) : zvDmlRunWith(move, {2, 3});
    if (c.Raises)
      EXPECT_NE(failed.Code, 0);
    else
      EXPECT_EQ(failed.Code, 9729) << failed.Error;
    // The same session changes the record next, in the transaction or on its own.
    TzvDmlRun run = zvDmlRunWith(add, {1, 3});
    EXPECT_EQ(run.Code, 0) << run.Error;
    ++added;
    if (c.Transaction) {
      ASSERT_EQ(Db->TransactionCommit(), 0);
    }
    // Another session, after the first one's end; and the first session again.
    run = zvDmlRunWith(addOther, {10, 3});
    EXPECT_EQ(run.Code, 0) << run.Error;
    added += 10;
    run = zvDmlRunWith(add, {100, 3});
    EXPECT_EQ(run.Code, 0) << run.Error;
    added += 100;
  }
  EXPECT_EQ(Client->Query(u"SELECT id, v FROM k WHERE id = 3"), DmlStrings{"3|" + std::to_string(3 + added)});
  EXPECT_EQ(Client->Query(u"SELECT COUNT(*) FROM k"), DmlStrings{"4"});
  add->Close();
  addOther->Close();
  move->Close();
  broken->Close();
}

// Keyed DELETEs in one transaction, each taking the leaf its own search saw for its primary key entry (the entry is
// looked at in the image taken for writing): runs of neighbours that empty and merge leaves, scattered keys, and
// failing statements between them that roll back only their own level. Another session's snapshot sees every row by
// key, through the second index and by scan until it ends; a rollback brings every row and key back; a commit
// removes exactly the deleted rows from every way of reading them.
TEST_F(SqlDmlTest, KeyedDeletesInOneTransactionShowOnlyCommitsToASnapshotAndRollBackEveryKey) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE kd (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX kd_g ON kd (g)"), 0) << Client->Error;
  constexpr int32_t cRows = 600;
  TzvString fill = u"INSERT INTO kd VALUES (1, 1, 1)";
  for (int32_t i = 2; i <= cRows; ++i)
    fill += u", (" + zvIntToDecStr(i) + u", " + zvIntToDecStr(i % 37) + u", " + zvIntToDecStr(i) + u")";
  ASSERT_EQ(Client->Run(fill), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM kd WHERE id = ?");
  TzvAbstractStatement* insert = Prepare(u"INSERT INTO kd VALUES (?, ?, ?)");
  // Count and sum of every row through the second index, through the primary key and by scan, and one row by key.
  const char16_t* const totals[] = {u"SELECT COUNT(*), SUM(v) FROM kd WHERE g BETWEEN 0 AND ?",
                                    u"SELECT COUNT(*), SUM(v) FROM kd WHERE id BETWEEN 0 AND ?",
                                    u"SELECT COUNT(*), SUM(v) FROM kd WHERE v + 0 <= ?"};
  std::vector<TzvAbstractStatement*> reads;
  for (TzvServerDatabase* db : {static_cast<TzvServerDatabase*>(nullptr), second})
    for (const char16_t* sql : totals) reads.push_back(Prepare(sql, db));
  TzvAbstractStatement* ownByKey = Prepare(u"SELECT v FROM kd WHERE id = ?");
  TzvAbstractStatement* otherByKey = Prepare(u"SELECT v FROM kd WHERE id = ?", second);
  std::set<int32_t> rows;
  for (int32_t i = 1; i <= cRows; ++i) rows.insert(i);
  const auto expect = [&](const std::set<int32_t>& aRows, bool aOwn, const char* aWho) {
    SCOPED_TRACE(aWho);
    int64_t sum = 0;
    for (int32_t id : aRows) sum += id;
    const std::string total = std::to_string(aRows.size()) + "|" + std::to_string(sum);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(zvDmlReadOne(reads[aOwn ? i : 3 + i], 1000000), total) << zvStringToUtf8(TzvString(totals[i]));
    for (int32_t id = 90; id <= 230; ++id)
      EXPECT_EQ(zvDmlReadOne(aOwn ? ownByKey : otherByKey, id), aRows.count(id) != 0 ? std::to_string(id) : "rows 0")
          << id;
  };
  // Runs of neighbours (leaves emptied and merged), then keys scattered over the table.
  std::vector<int32_t> doomed;
  for (int32_t id = 100; id < 220; ++id) doomed.push_back(id);
  for (int32_t k = 0; k < 120; ++k) doomed.push_back(static_cast<int32_t>((k * 211) % cRows) + 1);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    ASSERT_EQ(second->TransactionStart(false, true), 0); // the other session's snapshot
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    std::set<int32_t> left = rows;
    int32_t n = 0;
    for (int32_t id : doomed) {
      const TzvDmlRun run = zvDmlRunWith(remove, {id});
      EXPECT_EQ(run.Code, 0) << run.Error;
      EXPECT_EQ(run.Affected, left.erase(id) != 0 ? 1 : 0) << id;
      if (++n % 7 == 0) {
        // A duplicate key: this statement alone is undone, the deletes before it stay.
        EXPECT_EQ(zvDmlRunWith(insert, {602, 0, 0}).Code, 0);
        left.insert(602);
        EXPECT_EQ(zvDmlRunWith(insert, {602, 0, 0}).Code, 9729);
        EXPECT_EQ(zvDmlRunWith(remove, {602}).Affected, 1);
        left.erase(602);
      }
    }
    expect(left, true, "the deleting session");
    expect(rows, false, "the snapshot while the deletes run");
    ASSERT_EQ(commit ? Db->TransactionCommit() : Db->TransactionRollback(), 0);
    expect(rows, false, "the snapshot after their end");
    ASSERT_EQ(second->TransactionCommit(), 0);
    if (commit) rows = left;
    expect(rows, false, "the other session afterwards");
    expect(rows, true, "the deleting session afterwards");
  }
  for (TzvAbstractStatement* statement : reads) statement->Close();
  for (TzvAbstractStatement* statement : {remove, insert, ownByKey, otherByKey}) statement->Close();
}

// Keyed UPDATEs and DELETEs keep the root of the primary key they found while their transaction alone changes the
// table. In one long transaction its own inserts split the root between them (a multi-row INSERT that would split
// it fails on its last row and rolls back its level); after its commit another session's deletions collapse the
// root, and its next transaction runs the same statements; then the other session grows the root again while this
// session reads between its statements, and a transaction of this session reads and changes by key. Every change
// and read by key meets exactly the rows there are.
TEST_F(SqlDmlTest, KeyedChangesFollowTheRootThroughTheirOwnSplitsAndAnotherSessionsCommits) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE rs (id INTEGER PRIMARY KEY, v INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"INSERT INTO rs VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 5)"), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvAbstractStatement* update = Prepare(u"UPDATE rs SET v = v + 1 WHERE id = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM rs WHERE id = ?");
  TzvAbstractStatement* insert = Prepare(u"INSERT INTO rs VALUES (?, ?)");
  TzvAbstractStatement* byKey = Prepare(u"SELECT v FROM rs WHERE id = ?");
  TzvAbstractStatement* otherInsert = Prepare(u"INSERT INTO rs VALUES (?, ?)", second);
  TzvAbstractStatement* otherRemove = Prepare(u"DELETE FROM rs WHERE id = ?", second);
  std::map<int32_t, int32_t> rows{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  constexpr int32_t cLast = 1500; // several leaves of the primary key: its root splits
  const auto changeAll = [&](const char* aWhen) {
    SCOPED_TRACE(aWhen);
    for (int32_t id = 0; id <= cLast + 1; ++id) {
      const TzvDmlRun run = zvDmlRunWith(update, {id});
      ASSERT_EQ(run.Code, 0) << id << " " << run.Error;
      EXPECT_EQ(run.Affected, rows.count(id)) << id;
      if (rows.count(id) != 0) ++rows[id];
    }
  };
  const auto readAll = [&](const char* aWhen) {
    SCOPED_TRACE(aWhen);
    for (int32_t id = 0; id <= cLast + 1; id += 7)
      EXPECT_EQ(zvDmlReadOne(byKey, id), rows.count(id) != 0 ? std::to_string(rows.at(id)) : "rows 0") << id;
  };

  // One transaction: its changes by key, then its inserts past the root leaf with changes by key between them.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  changeAll("before the inserts");
  for (int32_t id = 6; id <= cLast; ++id) {
    ASSERT_EQ(zvDmlRunWith(insert, {id, id}).Code, 0) << id;
    rows[id] = id;
    if (id % 50 == 0) {
      // The one in the middle of what is there, and one deleted and put back.
      const int32_t middle = id / 2;
      EXPECT_EQ(zvDmlRunWith(update, {middle}).Affected, 1) << middle;
      ++rows[middle];
      EXPECT_EQ(zvDmlRunWith(remove, {id - 3}).Affected, 1) << id - 3;
      EXPECT_EQ(zvDmlRunWith(insert, {id - 3, rows.at(id - 3)}).Code, 0) << id - 3;
    }
    if (id == 300) {
      // Rows beyond the table's end, ending on a duplicate: the statement and its level are undone whole.
      TzvString failing = u"INSERT INTO rs VALUES (" + zvIntToDecStr(cLast + 10) + u", 0)";
      for (int32_t k = 1; k < 600; ++k) failing += u", (" + zvIntToDecStr(cLast + 10 + k) + u", 0)";
      failing += u", (5, 0)";
      EXPECT_NE(Client->Run(failing), 0);
      EXPECT_EQ(Client->Query(u"SELECT COUNT(*) FROM rs"), DmlStrings{std::to_string(rows.size())});
      changeAll("after the failing statement");
    }
  }
  changeAll("after the inserts");
  for (int32_t id = 10; id <= cLast; id += 13) {
    EXPECT_EQ(zvDmlRunWith(remove, {id}).Affected, 1) << id;
    rows.erase(id);
  }
  changeAll("after the deletes");
  readAll("the transaction");
  ASSERT_EQ(Db->TransactionCommit(), 0);

  // The other session deletes all but a few rows, one statement each: the root collapses.
  for (int32_t id = 1; id <= cLast; ++id) {
    if (rows.count(id) == 0 || id % 300 == 0) continue;
    EXPECT_EQ(zvDmlRunWith(otherRemove, {id}).Affected, 1) << id;
    rows.erase(id);
  }
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  changeAll("a new transaction after the other's deletions");
  readAll("a new transaction after the other's deletions");
  ASSERT_EQ(Db->TransactionCommit(), 0);

  // The other session grows the root again (this session reading between its statements); then a transaction of
  // this session reads before it changes by key.
  for (int32_t id = 1; id <= cLast; ++id) {
    if (rows.count(id) != 0) continue;
    ASSERT_EQ(zvDmlRunWith(otherInsert, {id, -id}).Code, 0) << id;
    rows[id] = -id;
    if (id % 500 == 0) readAll("the other's inserts committed");
  }
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  readAll("a transaction after the other's inserts");
  changeAll("a transaction after the other's inserts");
  ASSERT_EQ(Db->TransactionCommit(), 0);
  readAll("after the commit");
  for (TzvAbstractStatement* statement : {update, remove, insert, byKey, otherInsert, otherRemove}) statement->Close();
}

TEST(SqlDmlNodes, CopyPrintAndStream) {
  zvSetTimeout(0, true);
  TzvSqlCompiledScript script = zvSqlCompileScript(
      u"INSERT INTO d.t (a, b) VALUES (1, DEFAULT), (NULL, 2); INSERT INTO t DEFAULT VALUES; "
      u"INSERT INTO t SELECT a FROM u; UPDATE t x SET a = 1, b = DEFAULT, c = NULL WHERE d = 2; "
      u"DELETE FROM t WHERE a = 1; DELETE FROM u; START TRANSACTION SNAPSHOT");
  TzvSqlBlock& block = *script.Root;
  ASSERT_EQ(block.Count(), 7);
  const char16_t* printed[] = {
      nullptr,
      u"INSERT INTO t DEFAULT VALUES ",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      u" BEGIN TRANSACTION",
  };
  for (int32_t i = 0; i < block.Count(); ++i) {
    TzvSqlRootNode* node = block.Statement(i);
    SCOPED_TRACE(zvStringToUtf8(node->ToString()));
    if (printed[i] != nullptr) {
      EXPECT_EQ(node->ToString(), printed[i]);
    }
    // The printed form of a data statement parses to an equal statement (" BEGIN TRANSACTION" is print only).
    if (i != 6) {
      TzvSqlCompiledScript again;
      ASSERT_NO_THROW(again = zvSqlCompileScript(node->ToString()));
      ASSERT_EQ(again.Root->Count(), 1);
      EXPECT_TRUE(again.Root->Statement(0)->Equals(node));
    }
    // A clone is equal; the stream reads back an equal node and writes the same bytes again.
    TzvSqlNodeHolder<TzvSqlNode> copy(node->Clone(&block));
    EXPECT_TRUE(copy->Equals(node));
    const TzvBytes bytes = zvSqlWriteBytes(*node);
    TzvSqlNodeHolder<TzvSqlNode> read(zvSqlReadBytes(bytes));
    EXPECT_TRUE(read->Equals(node));
    EXPECT_EQ(zvSqlWriteBytes(*read), bytes);
    // Another class is refused.
    EXPECT_ANY_THROW(copy->Assign(*block.Statement(i == 6 ? 0 : 6)));
  }
  EXPECT_TRUE(static_cast<TzvSqlBeginTransaction*>(block.Statement(6))->fSnapshot);
}

// A VALUES item that is a lone literal (with its sign) is kept bare; it copies, compares, prints and streams exactly
// as the expression the parser makes of every other item (and stays bare doing so), and becomes that expression when
// asked for it. (Parameters
// among literals: PreparedValuesRowsMixLiteralsAndParameters.)
TEST(SqlDmlNodes, BareLiteralItemsBehaveAsTheirExpressions) {
  zvSetTimeout(0, true);
  const TzvString text =
      u"INSERT INTO t VALUES (1, -2.5, 'it''s', DATE '2024-01-02', X'0A', TRUE, N'w', - 7, 12345678.125), "
      u"(x + 1, -y, -(3), CAST(1 AS INTEGER), NULL, DEFAULT, GUID '{00000000-0000-0000-0000-000000000000}', 1e3, "
      u"INTERVAL '1' DAY)";
  const auto compile = [](const TzvString& aText) { return zvSqlCompileScript(aText); };
  const auto rows = [](TzvSqlCompiledScript& aScript) {
    return static_cast<TzvSqlINSERT*>(aScript.Root->Statement(0))->FValueListList;
  };
  TzvSqlCompiledScript bare = compile(text), other = compile(text), expanded = compile(text);
  // Which items stay bare: the literals of the first row; of the second only the GUID and the float.
  const std::vector<std::vector<bool>> bareItems = {{true, true, true, true, true, true, true, true, true},
                                                    {false, false, false, false, false, false, true, true, false}};
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t i = 0; i < 9; ++i) {
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(i));
      EXPECT_EQ(rows(bare)->GetItem(r)->GetItem(i)->BareLiteral() != nullptr, bareItems[r][i]);
    }
  EXPECT_TRUE(rows(bare)->GetItem(0)->GetItem(1)->BareLiteralNegated());
  EXPECT_FALSE(rows(bare)->GetItem(0)->GetItem(0)->BareLiteralNegated());
  TzvSqlINSERT* bareInsert = static_cast<TzvSqlINSERT*>(bare.Root->Statement(0));
  // A clone keeps the items bare and equal; a different sign or literal is not equal.
  TzvSqlNodeHolder<TzvSqlNode> copy(bareInsert->Clone(bare.Root.get()));
  EXPECT_NE(static_cast<TzvSqlINSERT*>(copy.get())->FValueListList->GetItem(0)->GetItem(1)->BareLiteral(), nullptr);
  EXPECT_TRUE(copy->Equals(bareInsert));
  EXPECT_TRUE(bareInsert->Equals(other.Root->Statement(0)));
  for (const TzvString& changed : {TzvString(u"(1, 2.5,"), TzvString(u"(1, -2.4,"), TzvString(u"(2, -2.5,")}) {
    TzvString differentText = text;
    differentText.replace(differentText.find(u"(1, -2.5,"), 9, changed);
    TzvSqlCompiledScript different = compile(differentText);
    EXPECT_FALSE(bareInsert->Equals(different.Root->Statement(0))) << zvStringToUtf8(differentText);
  }
  // Every item of the third copy made into its expression: the same text, the same bytes, equal either way.
  TzvSqlValueListList* expandedRows = rows(expanded);
  for (int32_t r = 0; r < expandedRows->Count(); ++r)
    for (int32_t i = 0; i < expandedRows->GetItem(r)->Count(); ++i) {
      TzvSqlValueItem* item = expandedRows->GetItem(r)->GetItem(i);
      const bool wasBare = item->BareLiteral() != nullptr;
      TzvSqlSimpleExpression* expression = item->Simplex();
      EXPECT_EQ(item->BareLiteral(), nullptr);
      if (wasBare) {
        ASSERT_NE(expression, nullptr);
        ASSERT_NE(expression->SingleFactor(), nullptr);
        EXPECT_EQ(expression->SingleFactor()->FUnaryMinus, rows(bare)->GetItem(r)->GetItem(i)->BareLiteralNegated());
      }
    }
  TzvSqlINSERT* expandedInsert = static_cast<TzvSqlINSERT*>(expanded.Root->Statement(0));
  EXPECT_TRUE(expandedInsert->Equals(static_cast<TzvSqlINSERT*>(other.Root->Statement(0))));
  EXPECT_EQ(zvSqlWriteBytes(*bareInsert), zvSqlWriteBytes(*expandedInsert));
  EXPECT_EQ(copy->ToString(), expandedInsert->ToString());
  TzvSqlNodeHolder<TzvSqlNode> read(zvSqlReadBytes(zvSqlWriteBytes(*expandedInsert)));
  EXPECT_TRUE(read->Equals(copy.get()));
  // Printing, streaming and comparing with expressions left the items bare.
  EXPECT_TRUE(bareInsert->Equals(expandedInsert));
  EXPECT_TRUE(expandedInsert->Equals(bareInsert));
  for (int32_t i = 0; i < 9; ++i) EXPECT_NE(rows(bare)->GetItem(0)->GetItem(i)->BareLiteral(), nullptr) << i;
}

// Integer literals and short plain decimals of a VALUES list are kept in their items as values, without literal
// nodes: such an item compares, copies, prints and streams exactly as the expression the parser makes of the literal,
// and stays kept doing so; a visitor of the tree sees the literal node the item stands for, as does whoever asks for
// the bare literal or the expression.
TEST(SqlDmlNodes, KeptLiteralValuesBehaveAsTheirExpressions) {
  zvSetTimeout(0, true);
  using TKept = TzvSqlValueItem::TKept;
  const TzvString text = u"INSERT INTO t VALUES (1, -2, 2147483648, - 9223372036854775807, 2.5, -0.25, 5., .5, "
                         u"1234567890.12345, 1234567890.123456, 1e3, 'a'), (0, -0.0, 0.1, 7, 8, 9, 10, 11, 12, 13, 14, 15)";
  const auto rows = [](TzvSqlCompiledScript& aScript) {
    return static_cast<TzvSqlINSERT*>(aScript.Root->Statement(0))->FValueListList;
  };
  TzvSqlCompiledScript kept = zvSqlCompileScript(text), expanded = zvSqlCompileScript(text),
                       visited = zvSqlCompileScript(text);
  // Kept: the integers and the decimals of at most 15 digits; the 16-digit one, the exponent and the text are nodes.
  const std::vector<TKept> keptFirstRow = {TKept::Integer, TKept::Integer, TKept::Integer, TKept::Integer,
                                           TKept::Float,   TKept::Float,   TKept::Float,   TKept::Float,
                                           TKept::Float,   TKept::None,    TKept::None,    TKept::None};
  for (int32_t i = 0; i < 12; ++i) EXPECT_EQ(rows(kept)->GetItem(0)->GetItem(i)->Kept(), keptFirstRow[i]) << i;
  EXPECT_EQ(rows(kept)->GetItem(0)->GetItem(3)->KeptInteger(), 9223372036854775807);
  EXPECT_TRUE(rows(kept)->GetItem(0)->GetItem(3)->BareLiteralNegated());
  EXPECT_EQ(rows(kept)->GetItem(0)->GetItem(8)->KeptDouble(), 1234567890.12345);
  // Every item of the second copy made into its expression.
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t i = 0; i < 12; ++i) ASSERT_NE(rows(expanded)->GetItem(r)->GetItem(i)->Simplex(), nullptr);
  auto* keptInsert = static_cast<TzvSqlINSERT*>(kept.Root->Statement(0));
  auto* expandedInsert = static_cast<TzvSqlINSERT*>(expanded.Root->Statement(0));
  EXPECT_TRUE(keptInsert->Equals(expandedInsert));
  EXPECT_TRUE(expandedInsert->Equals(keptInsert));
  EXPECT_EQ(keptInsert->ToString(), expandedInsert->ToString());
  EXPECT_EQ(zvSqlWriteBytes(*keptInsert), zvSqlWriteBytes(*expandedInsert));
  TzvSqlNodeHolder<TzvSqlNode> copy(keptInsert->Clone(kept.Root.get()));
  EXPECT_TRUE(copy->Equals(keptInsert));
  EXPECT_EQ(zvSqlWriteBytes(*copy), zvSqlWriteBytes(*expandedInsert));
  // A different value or sign is not equal.
  for (const auto& [from, to] : std::vector<std::pair<TzvString, TzvString>>{
           {u"(1, -2,", u"(1, 2,"}, {u"(1, -2,", u"(1, -3,"}, {u", 2.5,", u", 2.50,"}, {u", 2.5,", u", -2.5,"}}) {
    TzvString differentText = text;
    differentText.replace(differentText.find(from), from.size(), to);
    TzvSqlCompiledScript different = zvSqlCompileScript(differentText);
    EXPECT_FALSE(keptInsert->Equals(different.Root->Statement(0))) << zvStringToUtf8(differentText);
  }
  for (int32_t i = 0; i < 12; ++i) EXPECT_EQ(rows(kept)->GetItem(0)->GetItem(i)->Kept(), keptFirstRow[i]) << i;
  // A visitor counts the same literal nodes in the kept tree as in the tree of expressions.
  const auto literals = [](TzvSqlNode* aNode) {
    int32_t count = 0;
    aNode->Traverse([](TzvSqlNode* aVisited, void* aCount) {
      if (dynamic_cast<TzvSqlLiteral*>(aVisited) != nullptr) ++*static_cast<int32_t*>(aCount);
    }, &count, true);
    return count;
  };
  EXPECT_EQ(literals(visited.Root->Statement(0)), literals(expandedInsert));
  EXPECT_EQ(literals(visited.Root->Statement(0)), 24);
  // The literal asked for is the parser's: a float literal keeps its token (and so its place).
  TzvSqlValueItem* floatItem = rows(kept)->GetItem(0)->GetItem(4);
  auto* floatLiteral = dynamic_cast<TzvSqlFloatLiteral*>(floatItem->BareLiteral());
  ASSERT_NE(floatLiteral, nullptr);
  EXPECT_EQ(floatItem->Kept(), TKept::None);
  EXPECT_EQ(floatLiteral->LocationStr(), u" at line 1, pos 65");
  EXPECT_EQ(floatLiteral->Parent(), floatItem);
  auto* integerLiteral = dynamic_cast<TzvSqlIntegerLiteral*>(rows(kept)->GetItem(0)->GetItem(2)->BareLiteral());
  ASSERT_NE(integerLiteral, nullptr);
  EXPECT_EQ(integerLiteral->FValue, 2147483648);
  EXPECT_TRUE(keptInsert->Equals(expandedInsert));
}

// Version-1 INSERT data starts with the table name; a name beyond 8 bits makes version 2.
TEST(SqlDmlNodes, InsertStreamVersions) {
  zvSetTimeout(0, true);
  TzvSqlCompiledScript script = zvSqlCompileScript(u"INSERT INTO t DEFAULT VALUES");
  auto* insert = static_cast<TzvSqlINSERT*>(script.Root->Statement(0));
  TzvBytes bytes = zvSqlWriteBytes(*insert);
  // Envelope: 0xFF, Int version, PString class name; then the database name (empty LString: Int 0).
  const size_t data = 1 + 4 + 1 + std::char_traits<char16_t>::length(TzvSqlINSERT::NodeClassName);
  ASSERT_EQ(bytes[1], 2);
  TzvBytes v1(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(data));
  v1[1] = 1;
  // Version 1: the table name as an LString, then the DEFAULT VALUES flag.
  for (uint8_t b : {1, 0, 0, 0, int('t'), 1}) v1.push_back(b);
  TzvSqlNodeHolder<TzvSqlNode> read(zvSqlReadBytes(v1));
  auto* old = dynamic_cast<TzvSqlINSERT*>(read.get());
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->TableNameStr(), u"t");
  EXPECT_TRUE(old->FDefaultValues);
}

// ---------------------------------------------------------------------------------------------------------------
// Rights: SQL changes nothing the navigational interface would refuse.

namespace {

class SqlDmlRights : public TzvSqlSecureServerFixture {
public:
  void BeforeStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    TzvSqlSecureServerFixture::SetUp();
    if (HasFatalFailure()) return;
    TzvServerSession* admin = Admin();
    ASSERT_EQ(admin->AliasAdd(u"Sales", zvUtf8ToString((Data / "sales").string()), false), 0);
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    TzvAbstractDatabase* sales = Sales(admin);
    ASSERT_EQ(sales->TableBuild(false, u"T", u"", &dict, TzvTableScope::tsPersistent, false), 0);
    TzvDmlClient client(sales);
    ASSERT_EQ(client.Run(u"INSERT INTO T VALUES (1), (2)"), 0) << client.Error;
  }
  void TearDown() override {
    TzvSqlSecureServerFixture::TearDown();
    Sql->Free();
  }
  TzvAbstractDatabase* Sales(TzvServerSession* aSession) {
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(d, u"Name", u"Sales", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                     1000),
              0);
    return d;
  }
  DmlStrings Ids() {
    TzvDmlClient client(Sales(Admin()));
    return client.Query(u"SELECT ID FROM T");
  }
  TzvSqlEngine* Sql = nullptr;
};

} // namespace

TEST_F(SqlDmlRights, ChangesNeedTheRightsOfTheUser) {
  const struct {
    const char16_t* User;
    const char16_t* Password;
    bool Writes;      // the statements run (a reader's are refused)
    DmlStrings After; // the rows after INSERT 3, UPDATE 1 to 11, DELETE 2
  } users[] = {
      {u"Reader", u"r-pass", false, {"1", "2"}},
      // Without read right the search finds nothing: UPDATE and DELETE change no row.
      {u"Blind", u"b-pass", true, {"1", "2", "3"}},
      {u"Writer", u"w-pass", true, {"11", "3"}},
  };
  for (const auto& u : users) {
    SCOPED_TRACE(zvStringToUtf8(u.User));
    TzvDmlClient client(Sales(Login(u.User, u.Password)));
    for (const char16_t* sql :
         {u"INSERT INTO T VALUES (3)", u"UPDATE T SET ID = ID + 10 WHERE ID = 1", u"DELETE FROM T WHERE ID = 2"}) {
      const TzvResult code = client.Run(sql);
      if (u.Writes) {
        EXPECT_EQ(code, 0) << client.Error;
      } else {
        EXPECT_EQ(code, zvrcInsufficientTableRights) << client.Error;
      }
    }
    EXPECT_EQ(Ids(), u.After);
    TzvDmlClient admin(Sales(Admin()));
    ASSERT_EQ(admin.Run(u"DELETE FROM T; INSERT INTO T VALUES (1), (2)"), 0) << admin.Error;
  }
}

// The stored-module tables open with the session's table passwords once the SQL layer has run in it, so what keeps a
// user's SQL away from them is the rights check every open passes: reserved "$" names are the administrator's.
TEST_F(SqlDmlRights, AUsersSqlNeverReachesTheStoredModuleTables) {
  const struct {
    const char16_t* Sql;
    const char* Refusal;
  } cases[] = {
      {u"SELECT COUNT(*) FROM \"$SQL$PROCEDURES\"", "Insufficient table rights"},
      {u"DELETE FROM \"$SQL$FUNCTIONS\"", "Insufficient table rights"},
      {u"INSERT INTO \"$SQL$VIEWS\" (Name) VALUES ('v')", "Unable to open table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    TzvDmlClient writer(Sales(Login(u"Writer", u"w-pass")));
    ASSERT_EQ(writer.Run(u"SELECT COUNT(*) FROM T"), 0) << writer.Error;
    EXPECT_NE(writer.Run(c.Sql), 0);
    EXPECT_NE(writer.Error.find(c.Refusal), std::string::npos) << writer.Error;
  }
  TzvDmlClient admin(Sales(Admin()));
  EXPECT_EQ(admin.Run(u"SELECT COUNT(*) FROM \"$SQL$PROCEDURES\""), 0) << admin.Error;
}

// A text parameter ("70") for an INTEGER column is refused by the strict rule at every execution, whatever the
// statement's earlier executions were given: one prepared INSERT run with the second parameter alternating between an
// integer, a text and a NULL text answers each execution as a statement prepared for that execution alone does
// (checked side by side), outside a transaction and inside one; refused executions store nothing.
TEST_F(SqlDmlTest, EveryExecutionOfAPreparedInsertChecksItsParametersByTheSameRule) {
  MakeTable(u"p", {{u"a", FT::zvtInt32, 0, 0, nullptr}, {u"b", FT::zvtInt32, 0, 0, nullptr}});
  struct TStep {
    const char* Text; // the second parameter as text; nil: the integer 10 * the step's number
    bool Null;        // a NULL text
    bool Stored;
  };
  const TStep steps[] = {{nullptr, false, true}, {"70", false, false}, {nullptr, false, true}, {"70", false, false},
                         {nullptr, true, true},   {"70", false, false}, {"x", false, false},  {nullptr, false, true}};
  for (const bool inTransaction : {false, true}) {
    for (const bool textFirst : {false, true}) {
      SCOPED_TRACE(std::string(inTransaction ? "in a transaction" : "alone") + (textFirst ? ", text first" : ""));
      ASSERT_EQ(Client->Run(u"DELETE FROM p"), 0) << Client->Error;
      if (inTransaction) {
        ASSERT_EQ(Db->TransactionStart(false, false), 0);
      }
      TzvAbstractStatement* kept = Prepare(u"INSERT INTO p VALUES (?, ?)");
      DmlStrings expected;
      for (size_t k = 0; k < std::size(steps); ++k) {
        const TStep& step = steps[textFirst ? (k + 1) % std::size(steps) : k];
        const auto number = static_cast<int32_t>(k + 1);
        SCOPED_TRACE(number);
        const TzvSqlParamList params = {zvDmlInt32Param(number),
                                        step.Null || step.Text != nullptr ? zvDmlTextParam(step.Null ? nullptr : step.Text)
                                                                          : zvDmlInt32Param(10 * number)};
        // The same execution on a statement prepared for it alone, then taken back.
        TzvAbstractStatement* fresh = Prepare(u"INSERT INTO p VALUES (?, ?)");
        const TzvDmlRun alone = zvDmlRunWithParams(fresh, params);
        fresh->Close();
        EXPECT_EQ(alone.Code == 0, step.Stored) << alone.Error;
        if (alone.Code == 0) {
          ASSERT_EQ(Client->Run(u"DELETE FROM p WHERE a = " + zvIntToDecStr(number)), 0);
        }
        const TzvDmlRun run = zvDmlRunWithParams(kept, params);
        EXPECT_EQ(run.Code, alone.Code) << run.Error;
        if (run.Code == 0)
          expected.push_back(std::to_string(number) + "|" +
                             (step.Null ? std::string("NULL") : std::to_string(10 * number)));
      }
      kept->Close();
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Client->Query(u"SELECT a, b FROM p"), expected);
      if (inTransaction) {
        ASSERT_EQ(Db->TransactionCommit(), 0);
      }
      EXPECT_EQ(Client->Query(u"SELECT a, b FROM p"), expected);
    }
  }
}

// Prepared one-row INSERTs in one long transaction; after the transaction's first write of the table they run without
// a statement level of their own (the table's insert undoes itself). Each failing insert -- refused by a CHECK before
// anything is stored, by the primary key after the record is stored, by a unique index after the primary key's entry
// is in, or for a text parameter -- leaves nothing: every earlier row and key of the transaction stays, later inserts
// go on, the refused keys are found nowhere, and reads through the table and through each index agree with a model.
// Another session in a snapshot sees only the last commit meanwhile; a rollback takes every row of its transaction
// back, a commit keeps them, and the other session then reads the same.
TEST_F(SqlDmlTest, FailingOneRowInsertsInALongTransactionLeaveNothingAndKeepEveryEarlierRow) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE r (id INTEGER PRIMARY KEY, u INTEGER, g INTEGER CONSTRAINT g_ok CHECK (g >= 0))"),
            0)
      << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE UNIQUE INDEX r_u ON r (u)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX r_g ON r (g)"), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvDmlClient other(second);
  DmlPairModel model;                                   // id -> (u, g)
  std::vector<std::pair<int32_t, int32_t>> refused;     // (id, u) of refused rows: neither is stored
  const auto one = zvDmlOneRow;
  const auto summary = [&] { return zvDmlPairSummary(model); };
  const auto check = [&](TzvDmlClient& aClient, const char* aWho) {
    SCOPED_TRACE(aWho);
    const std::string expected = summary();
    for (const char16_t* where : {u"", u" WHERE id >= -1000000", u" WHERE u >= -1000000", u" WHERE g >= 0"})
      EXPECT_EQ(one(aClient, TzvString(u"SELECT COUNT(*), SUM(id), SUM(u), SUM(g) FROM r") + where), expected)
          << zvStringToUtf8(where);
    for (const auto& [id, u] : refused) {
      EXPECT_EQ(one(aClient, u"SELECT COUNT(*) FROM r WHERE id = " + zvIntToDecStr(id)), model.count(id) ? "1" : "0")
          << id;
      EXPECT_EQ(one(aClient, u"SELECT COUNT(*) FROM r WHERE u = " + zvIntToDecStr(u)), "0") << u;
    }
  };
  TzvAbstractStatement* insert = Prepare(u"INSERT INTO r VALUES (?, ?, ?)");
  // 160 rows from aBase on, in order or scattered; before every fourth a refused one of the four kinds.
  const auto round = [&](int32_t aBase, bool aScattered) {
    for (int32_t i = 0; i < 160; ++i) {
      const int32_t id = aBase + (aScattered ? (i * 37) % 160 : i);
      const int32_t u = 1000000 - id;
      const int32_t g = (id * 7919) % 101;
      SCOPED_TRACE(id);
      if (i % 4 == 3 && !model.empty()) {
        const auto& [earlierId, earlier] = *std::next(model.begin(), (i * 13) % model.size());
        const int32_t freshId = -id, freshU = -id;
        TzvDmlRun r;
        switch (i / 4 % 4) {
        case 0: // the CHECK, before anything is stored
          r = zvDmlRunWith(insert, {freshId, freshU, -1});
          EXPECT_NE(r.Code, 0);
          refused.push_back({freshId, freshU});
          break;
        case 1: // the primary key, after the record is stored
          r = zvDmlRunWith(insert, {earlierId, freshU, g});
          EXPECT_EQ(r.Code, 9729) << r.Error;
          refused.push_back({earlierId, freshU});
          break;
        case 2: // the unique index, after the record and the primary key's entry are in
          r = zvDmlRunWith(insert, {freshId, earlier.first, g});
          EXPECT_EQ(r.Code, 9729) << r.Error;
          refused.push_back({freshId, -1});
          break;
        default: // a text for an INTEGER column, before anything is stored
          r = zvDmlRunWithParams(insert, {zvDmlInt32Param(freshId), zvDmlTextParam("70"), zvDmlInt32Param(g)});
          EXPECT_NE(r.Code, 0);
          refused.push_back({freshId, freshU});
          break;
        }
      }
      const TzvDmlRun r = zvDmlRunWith(insert, {id, u, g});
      ASSERT_EQ(r.Code, 0) << r.Error;
      EXPECT_EQ(r.Affected, 1);
      model[id] = {u, g};
    }
  };
  const auto snapshotSeesLastCommit = [&](const std::string& aCommitted) {
    ASSERT_EQ(second->TransactionStart(false, true), 0);
    EXPECT_EQ(one(other, u"SELECT COUNT(*), SUM(id), SUM(u), SUM(g) FROM r"), aCommitted);
    EXPECT_EQ(one(other, u"SELECT COUNT(*), SUM(id), SUM(u), SUM(g) FROM r WHERE u >= -1000000"), aCommitted);
    ASSERT_EQ(second->TransactionCommit(), 0);
  };

  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  for (int32_t k = 0; k < 4; ++k) {
    round(1 + 200 * k, k % 2 == 1);
    check(*Client, "in the first transaction");
    snapshotSeesLastCommit("0|NULL|NULL|NULL");
  }
  ASSERT_EQ(Db->TransactionCommit(), 0);
  check(other, "the other session after the first commit");
  const auto committed = model;
  const std::string committedSummary = summary();

  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  round(1001, true);
  round(1201, false);
  check(*Client, "in the second transaction");
  snapshotSeesLastCommit(committedSummary);
  ASSERT_EQ(Db->TransactionRollback(), 0);
  model = committed;
  check(*Client, "after the rollback");
  check(other, "the other session after the rollback");

  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  round(1001, false);
  ASSERT_EQ(Db->TransactionCommit(), 0);
  check(*Client, "after the third transaction's commit");
  check(other, "the other session after the third transaction's commit");
  insert->Close();
}

// The transaction level a keyed change's search ran at, seen between its phases (the test below).
TzvServerDatabase* gPhaseLevelDb = nullptr;
int32_t gPhaseLevel = -1;
void zvNotePhaseLevel(TzvSqlTableProxy*) {
  gPhaseLevel = -1;
  if (gPhaseLevelDb != nullptr) {
    EXPECT_EQ(gPhaseLevelDb->TransactionGetLevel(gPhaseLevel), 0);
  }
}

// Prepared UPDATEs and DELETEs of one record inside a transaction that already holds the table run without a
// statement level of their own; the first change of the table in a transaction, and a DELETE that finds several
// records, keep theirs. A refused one-record change leaves the record, every key and the transaction as they were:
// a CHECK refused after the record is stored, a unique index refused after the record is stored, a text where an
// INTEGER goes (before anything is stored), a SET value that raises. Reads through the table and each index agree
// with a model; another session in a snapshot sees the last commit meanwhile, and the transaction's commit or
// rollback afterwards.
TEST_F(SqlDmlTest, OneRecordChangesInATransactionGoWithoutALevelAndRefusedOnesLeaveNothing) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE r (id INTEGER PRIMARY KEY, u INTEGER, g INTEGER CONSTRAINT g_ok CHECK (g >= 0))"),
            0)
      << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE UNIQUE INDEX r_u ON r (u)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX r_g ON r (g)"), 0) << Client->Error;
  DmlPairModel model; // id -> (u, g)
  TzvString fill = u"INSERT INTO r VALUES ";
  for (int32_t id = 1; id <= 300; ++id) {
    fill += (id > 1 ? u", (" : u"(") + zvIntToDecStr(id) + u", " + zvIntToDecStr(1000 + id) + u", " +
            zvIntToDecStr(id % 7) + u")";
    model[id] = {1000 + id, id % 7};
  }
  ASSERT_EQ(Client->Run(fill), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvDmlClient other(second);
  TzvAbstractStatement* set = Prepare(u"UPDATE r SET u = ?, g = ? WHERE id = ?");
  TzvAbstractStatement* broken = Prepare(u"UPDATE r SET g = g / (u - u) WHERE id = ?");
  // A function in a value keeps the level (a routine could write what a failing change would leave behind).
  TzvAbstractStatement* absolute = Prepare(u"UPDATE r SET g = ABS(g - ?) WHERE id = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM r WHERE id = ?");
  TzvAbstractStatement* removeRange = Prepare(u"DELETE FROM r WHERE id BETWEEN ? AND ?");
  const auto one = zvDmlOneRow;
  const auto summary = zvDmlPairSummary;
  std::vector<int32_t> refusedU; // u values of refused changes: in no index
  const auto check = [&](TzvDmlClient& aClient, const DmlPairModel& aModel, const char* aWho) {
    SCOPED_TRACE(aWho);
    const std::string expected = summary(aModel);
    for (const char16_t* where : {u"", u" WHERE id >= -1000000", u" WHERE u >= -1000000", u" WHERE g >= 0"})
      EXPECT_EQ(one(aClient, TzvString(u"SELECT COUNT(*), SUM(id), SUM(u), SUM(g) FROM r") + where), expected)
          << zvStringToUtf8(where);
    for (const int32_t u : refusedU)
      EXPECT_EQ(one(aClient, u"SELECT COUNT(*) FROM r WHERE u = " + zvIntToDecStr(u)), "0") << u;
  };
  gPhaseLevelDb = Db;
  zvSqlDMLPhaseHook() = &zvNotePhaseLevel;
  DmlPairModel committed = model;
  std::mt19937 random(7);
  const auto anyId = [&] { return std::next(model.begin(), static_cast<long>(random() % model.size()))->first; };
  int32_t fresh = 100000;
  for (int32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    int32_t base = -1;
    ASSERT_EQ(Db->TransactionGetLevel(base), 0);
    // The statements whose cursor changed the table in this transaction: each cursor's first change takes a level
    // (its content link becomes the transaction's, exclusive, with it); a one-record change through it afterwards
    // runs at the transaction's own level. A statement bound again (after a parameter of the wrong type) has a new
    // cursor.
    std::set<TzvAbstractStatement*> warm;
    for (int32_t k = 0; k < 48; ++k) {
      SCOPED_TRACE(k);
      const int32_t id = anyId();
      int32_t other_ = anyId();
      while (other_ == id) other_ = anyId();
      const auto [u, g] = model.at(id);
      TzvAbstractStatement* used = k % 8 == 4                  ? broken
                                   : k % 8 == 5 || k % 8 == 7 ? remove
                                   : k % 8 == 6               ? removeRange
                                                              : set;
      const int32_t level = warm.count(used) != 0 ? base : base + 1;
      TzvDmlRun r;
      switch (k % 8) {
      case 1: // the CHECK, after the record is stored
        r = zvDmlRunWith(set, {++fresh, -1, id});
        EXPECT_NE(r.Code, 0);
        refusedU.push_back(fresh);
        break;
      case 2: // the unique index, after the record is stored
        r = zvDmlRunWith(set, {model.at(other_).first, g + 1, id});
        EXPECT_EQ(r.Code, 9729) << r.Error;
        break;
      case 3: // a text for an INTEGER column, before anything is stored
        r = zvDmlRunWithParams(set, {zvDmlTextParam("x"), zvDmlInt32Param(g), zvDmlInt32Param(id)});
        EXPECT_NE(r.Code, 0);
        break;
      case 4: // a SET value that raises after the locked read (a parenthesised value: it keeps its level)
        r = zvDmlRunWith(broken, {id});
        EXPECT_NE(r.Code, 0);
        EXPECT_EQ(gPhaseLevel, base + 1);
        break;
      case 5:
        r = zvDmlRunWith(remove, {id});
        EXPECT_EQ(r.Code, 0) << r.Error;
        EXPECT_EQ(r.Affected, 1);
        model.erase(id);
        break;
      case 6: { // several records: a level before the first change (the search itself ran without one)
        int32_t rows = 0;
        for (int32_t i = id; i <= id + 2; ++i) rows += static_cast<int32_t>(model.erase(i));
        r = zvDmlRunWith(removeRange, {id, id + 2});
        EXPECT_EQ(r.Code, 0) << r.Error;
        EXPECT_EQ(r.Affected, rows);
        break;
      }
      case 7: // no record
        r = zvDmlRunWith(remove, {-id});
        EXPECT_EQ(r.Code, 0) << r.Error;
        EXPECT_EQ(r.Affected, 0);
        break;
      default:
        r = zvDmlRunWith(set, {++fresh, g + 2, id});
        EXPECT_EQ(r.Code, 0) << r.Error;
        EXPECT_EQ(r.Affected, 1);
        model[id] = {fresh, g + 2};
        break;
      }
      if (k % 8 == 3) {
        warm.erase(set);
      } else {
        if (k % 8 != 4) {
          EXPECT_EQ(gPhaseLevel, level);
        }
        warm.insert(used);
      }
      if (k % 8 == 0 && model.count(id) != 0) {
        const TzvDmlRun a = zvDmlRunWith(absolute, {100, id});
        EXPECT_EQ(a.Code, 0) << a.Error;
        EXPECT_EQ(a.Affected, 1);
        EXPECT_EQ(gPhaseLevel, base + 1);
        model[id].second = std::abs(model[id].second - 100);
      }
      int32_t after = -1;
      EXPECT_EQ(Db->TransactionGetLevel(after), 0);
      EXPECT_EQ(after, base);
      if (k % 12 == 11) check(*Client, model, "the writer");
    }
    ASSERT_NO_FATAL_FAILURE(EndWriterRound(second, other, round == 1, model, committed, check));
  }
  // Outside a transaction every change has its level (the statement's own transaction).
  const int32_t id = anyId();
  gPhaseLevel = -1;
  const TzvDmlRun r = zvDmlRunWith(set, {++fresh, 1, id});
  EXPECT_EQ(r.Code, 0) << r.Error;
  EXPECT_EQ(gPhaseLevel, 0);
  zvSqlDMLPhaseHook() = nullptr;
  gPhaseLevelDb = nullptr;
  set->Close();
  broken->Close();
  absolute->Close();
  remove->Close();
  removeRange->Close();
}

// A table whose only rules are required columns (the key and a NOT NULL column past the first byte of the NULL bits):
// inside a transaction one-record changes go without a level of their own. Updates that keep the key and that move
// it, inserts, and NULLs for the required column refused (by UPDATE and INSERT, before anything is stored or after
// the key moved in the same statement's SET list), each leaving the rows and both indices as they were; rolled back
// and committed, with a second session's snapshot beside the open transaction.
TEST_F(SqlDmlTest, RequiredColumnsRefuseNullsOfOneRecordChangesAndLeaveRowsAndKeys) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE rq (id INTEGER PRIMARY KEY, c1 INTEGER, c2 INTEGER, c3 INTEGER, c4 INTEGER, "
                        u"c5 INTEGER, c6 INTEGER, c7 INTEGER, c8 INTEGER, n INTEGER NOT NULL)"),
            0)
      << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX rq_n ON rq (n)"), 0) << Client->Error;
  DmlPairModel model; // id -> (n, c1)
  TzvString fill = u"INSERT INTO rq (id, c1, n) VALUES ";
  for (int32_t id = 1; id <= 60; ++id) {
    fill += (id > 1 ? u", (" : u"(") + zvIntToDecStr(id) + u", " + zvIntToDecStr(id % 5) + u", " +
            zvIntToDecStr(10 * id) + u")";
    model[id] = {10 * id, id % 5};
  }
  ASSERT_EQ(Client->Run(fill), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvDmlClient other(second);
  TzvAbstractStatement* set = Prepare(u"UPDATE rq SET id = ?, n = ? WHERE id = ?");
  TzvAbstractStatement* add = Prepare(u"INSERT INTO rq (id, c1, n) VALUES (?, 1, ?)");
  const auto i32 = zvDmlInt32Param;
  const TzvSqlParamDesc null = zvDmlNull(FT::zvtInt32);
  const auto check = [&](TzvDmlClient& aClient, const DmlPairModel& aModel, const char* aWho) {
    SCOPED_TRACE(aWho);
    const std::string expected = zvDmlPairSummary(aModel);
    for (const char16_t* where : {u"", u" WHERE id >= -1000000", u" WHERE n >= -1000000"})
      EXPECT_EQ(zvDmlOneRow(aClient, TzvString(u"SELECT COUNT(*), SUM(id), SUM(n), SUM(c1) FROM rq") + where), expected)
          << zvStringToUtf8(where);
    EXPECT_EQ(zvDmlOneRow(aClient, u"SELECT COUNT(*) FROM rq WHERE n IS NULL"), "0");
  };
  DmlPairModel committed = model;
  int32_t fresh = 1000;
  for (int32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    for (int32_t id = 1 + round; id <= 60; id += 7) {
      SCOPED_TRACE(id);
      if (model.count(id) == 0) continue;
      const int32_t n = model.at(id).first;
      // The key kept, a new value of the required column.
      TzvDmlRun r = zvDmlRunWithParams(set, {i32(id), i32(n + 1), i32(id)});
      EXPECT_EQ(r.Code, 0) << r.Error;
      EXPECT_EQ(r.Affected, 1);
      model[id].first = n + 1;
      // NULL for it, with the key kept and with the key moved: refused, the row as it was.
      for (const int32_t to : {id, ++fresh}) {
        r = zvDmlRunWithParams(set, {i32(to), null, i32(id)});
        EXPECT_NE(r.Code, 0) << to;
      }
      // The key moved, the required column kept.
      const int32_t moved = ++fresh;
      r = zvDmlRunWithParams(set, {i32(moved), i32(n + 1), i32(id)});
      EXPECT_EQ(r.Code, 0) << r.Error;
      EXPECT_EQ(r.Affected, 1);
      model[moved] = model.at(id);
      model.erase(id);
      // A new row, and one refused for its NULL.
      r = zvDmlRunWithParams(add, {i32(++fresh), i32(7)});
      EXPECT_EQ(r.Code, 0) << r.Error;
      model[fresh] = {7, 1};
      r = zvDmlRunWithParams(add, {i32(++fresh), null});
      EXPECT_NE(r.Code, 0);
    }
    check(*Client, model, "the writer inside its transaction");
    ASSERT_NO_FATAL_FAILURE(EndWriterRound(second, other, round == 0, model, committed, check));
  }
  set->Close();
  add->Close();
}

// SET values that only add and subtract integers (columns of the row, literals, parameters) are evaluated typed;
// every case answers as the general way answers it (the typed evaluation switched off): the value stored, NULL, the
// error raised and its text, with SMALLINT, INTEGER and BIGINT at their ends, NULL columns and parameters,
// parameters of other types, several terms of one SET list seeing the row as it was, and NULL columns given a
// value (their NULL bit cleared). The cases the typed form must take are checked to be taken.
TEST_F(SqlDmlTest, TypedIntegerSumsAnswerAsTheGeneralWay) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE w (id INTEGER PRIMARY KEY, s SMALLINT, i INTEGER, b BIGINT, d DOUBLE PRECISION, "
                        u"m DECIMAL(12,2))"),
            0)
      << Client->Error;
  const auto i32 = zvDmlInt32Param;
  const auto i64 = zvDmlInt64;
  const auto i16 = zvDmlInt16;
  const auto dbl = zvDmlDouble;
  const auto null = zvDmlNull;
  const auto none = TzvSqlParamDesc{};
  const struct {
    const char16_t* Row; // the values of s, i, b, d, m of row 1
    const char16_t* Sql; // an UPDATE of row 1, with at most one parameter
    TzvSqlParamDesc Param;
    bool Typed;            // the typed form is chosen
    const char* Expected; // "s|i|b|d|m" afterwards, a part of the error's text, or nil: as the general way
  } cases[] = {
      {u"1, 5, 7, 1.5, 2", u"i = i + 1", none, true, "1|6|7|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"i = i - ?", i32(9), true, "1|-4|7|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"i = ? - i", i32(9), true, "1|4|7|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"i = -? + i", i32(9), true, "1|-4|7|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"b = b + i - s + ? - 3", i64(100), true, "1|5|108|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"i = i + 1, b = i + 1, s = b - i", none, true, "2|6|6|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"i = i + ?", i16(-20), true, "1|-15|7|1.5|2"},
      {u"1, 2147483646, 7, 1.5, 2", u"i = i + 1", none, true, "1|2147483647|7|1.5|2"},
      {u"1, 2147483647, 7, 1.5, 2", u"i = i + 1", none, true, "error"},
      {u"1, -2147483647, 7, 1.5, 2", u"i = i - 1", none, true, "1|-2147483648|7|1.5|2"},
      {u"1, -2147483647, 7, 1.5, 2", u"i = i - 2", none, true, "error"},
      {u"1, 2147483647, 7, 1.5, 2", u"b = i + i", none, true, "1|2147483647|4294967294|1.5|2"},
      {u"32766, 5, 7, 1.5, 2", u"s = s + 1", none, true, "32767|5|7|1.5|2"},
      {u"32767, 5, 7, 1.5, 2", u"s = s + 1", none, true, "error"},
      {u"-32767, 5, 7, 1.5, 2", u"s = s - ?", i32(1), true, "-32768|5|7|1.5|2"},
      {u"-32768, 5, 7, 1.5, 2", u"s = s - ?", i32(1), true, "error"},
      {u"1, 5, 9223372036854775806, 1.5, 2", u"b = b + ?", i32(1), true, "1|5|9223372036854775807|1.5|2"},
      {u"1, 5, 9223372036854775807, 1.5, 2", u"b = b + ?", i32(1), true, "Integer overflow"},
      {u"1, 5, 9223372036854775807, 1.5, 2", u"b = b + 1 - 2", none, true, "Integer overflow"},
      {u"1, 5, -9223372036854775807, 1.5, 2", u"b = b - 1", none, true, "1|5|-9223372036854775808|1.5|2"},
      {u"1, 5, -9223372036854775807, 1.5, 2", u"b = b - 2", none, true, "Integer overflow"},
      {u"1, 5, -9223372036854775807, 1.5, 2", u"b = b - 1 - ?", i64(int64_t(1) << 40), true, "Integer overflow"},
      {u"1, 5, -9223372036854775807, 1.5, 2", u"b = -? + b", i64(INT64_MIN), true, "Integer overflow"},
      {u"1, 5, 7, 1.5, 2", u"i = i + ?", i64(int64_t(1) << 40), true, "error"},
      {u"1, 5, 7, 1.5, 2", u"b = b + ?", i64(int64_t(1) << 40), true, "1|5|1099511627783|1.5|2"},
      {u"1, NULL, 7, 1.5, 2", u"i = i + 1", none, true, "1|NULL|7|1.5|2"},
      {u"1, NULL, 7, 1.5, 2", u"i = b + 1", none, true, "1|8|7|1.5|2"},
      {u"1, 5, NULL, 1.5, 2", u"b = i - ?", i32(9), true, "1|5|-4|1.5|2"},
      {u"1, NULL, NULL, 1.5, 2", u"b = s + 2, i = s - 2", none, true, "1|-1|3|1.5|2"},
      {u"1, 5, NULL, 1.5, 2", u"b = i + b + 1", none, true, "1|5|NULL|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"i = i + ?", null(FT::zvtInt32), true, "1|NULL|7|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"b = ? + b", null(FT::zvtInt64), true, "1|5|NULL|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"i = i + ?", dbl(1.5), false, nullptr},
      {u"1, 5, 7, 1.5, 2", u"i = i + ?", dbl(1.25), false, nullptr},
      {u"1, 5, 7, 1.5, 2", u"i = i + ?", zvDmlTextParam("5"), false, nullptr},
      {u"1, 5, 7, 1.5, 2", u"d = d + 1", none, false, nullptr},
      {u"1, 5, 7, 1.5, 2", u"d = i + 1", none, true, nullptr},
      {u"1, 5, 7, 1.5, 2", u"m = m + 1", none, false, nullptr},
      {u"1, 5, 7, 1.5, 2", u"m = i + ?", i32(2), true, nullptr},
      {u"1, 5, 7, 1.5, 2", u"i = -i + 1", none, false, "1|-4|7|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"i = i * 2 + 1", none, false, "1|11|7|1.5|2"},
      {u"1, 5, 7, 1.5, 2", u"i = i + 1.5", none, false, nullptr},
  };
  // The first UPDATE of the list the row builder finds in a prepared statement.
  const auto firstItem = [](TzvAbstractStatement* aStatement) {
    TzvSqlUpdateItem* first = nullptr;
    dynamic_cast<TzvSqlStatement*>(aStatement)->RootNode()->Traverse(
        [&](TzvSqlNode* aNode, void*) {
          if (auto* item = dynamic_cast<TzvSqlUpdateItem*>(aNode); item != nullptr && first == nullptr) first = item;
        },
        nullptr, true);
    return first;
  };
  for (const auto& c : cases) {
    const std::string sql = zvStringToUtf8(c.Sql);
    SCOPED_TRACE(sql + " on " + zvStringToUtf8(c.Row));
    std::string answers[2];
    for (int way = 0; way < 2; ++way) {
      gzvSqlTypedIntegerSums = way == 0;
      ASSERT_EQ(Client->Run(u"DELETE FROM w"), 0) << Client->Error;
      ASSERT_EQ(Client->Run(TzvString(u"INSERT INTO w VALUES (1, ") + c.Row + u")"), 0) << Client->Error;
      const std::string before = zvDmlOneRow(*Client, u"SELECT s, i, b, d, m FROM w");
      TzvAbstractStatement* update = Prepare((TzvString(u"UPDATE w SET ") + c.Sql + u" WHERE id = 1").c_str());
      TzvSqlParamList params;
      if (c.Param.piParamType == TzvParamType::zvptInput) params.push_back(c.Param);
      const TzvDmlRun run = zvDmlRunWithParams(update, params);
      const std::string row = zvDmlOneRow(*Client, u"SELECT s, i, b, d, m FROM w");
      answers[way] = run.Code == 0 ? row : "error " + std::to_string(run.Code) + ": " + run.Error + " / " + row;
      if (way == 0) {
        const TzvSqlUpdateItem* item = firstItem(update);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->TypedSum() != nullptr, c.Typed);
        const std::string_view expected(c.Expected != nullptr ? c.Expected : "");
        if (c.Expected == nullptr) {
          // Compared with the general way below.
        } else if (expected.find('|') == std::string_view::npos) {
          // A refused change leaves the row as it was.
          EXPECT_NE(run.Code, 0) << row;
          EXPECT_EQ(row, before);
          if (expected != "error") {
            EXPECT_NE(run.Error.find(c.Expected), std::string::npos) << run.Error;
          }
        } else {
          EXPECT_EQ(run.Code, 0) << run.Error;
          EXPECT_EQ(row, c.Expected);
        }
      }
      update->Close();
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
  // One prepared statement in a transaction, its parameter's type changing between executions (each change of the
  // declared type binds the statement again): the rows after each execution, typed and general alike.
  const TzvSqlParamDesc steps[] = {i32(1), i64(10), i16(-3), i32(INT32_MAX), i64(INT64_MAX), i32(-5), dbl(2.0),
                                   i32(4), null(FT::zvtInt64), i32(1)};
  std::vector<std::string> rows[2];
  for (int way = 0; way < 2; ++way) {
    gzvSqlTypedIntegerSums = way == 0;
    ASSERT_EQ(Client->Run(u"DELETE FROM w"), 0) << Client->Error;
    ASSERT_EQ(Client->Run(u"INSERT INTO w VALUES (1, 1, 5, 7, 1.5, 2), (2, 2, 6, 9223372036854775000, 0, 0)"), 0)
        << Client->Error;
    TzvAbstractStatement* update = Prepare(u"UPDATE w SET b = b + ? WHERE id = ?");
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    for (const TzvSqlParamDesc& step : steps)
      for (int32_t id : {1, 2}) {
        const TzvDmlRun run = zvDmlRunWithParams(update, {step, i32(id)});
        std::string text = std::to_string(run.Code) + " " + run.Error + ":";
        for (const std::string& row : Client->Query(u"SELECT id, b FROM w")) text += " " + row;
        rows[way].push_back(text);
      }
    ASSERT_EQ(Db->TransactionCommit(), 0);
    if (way == 0) {
      const TzvSqlUpdateItem* item = firstItem(update);
      ASSERT_NE(item, nullptr);
      EXPECT_NE(item->TypedSum(), nullptr);
    }
    update->Close();
  }
  gzvSqlTypedIntegerSums = true;
  EXPECT_EQ(rows[0], rows[1]);
}

// Prepared UPDATEs by key of a transaction that owns its table, with plain values (each change goes without a
// statement level) and with a function in the value (each keeps its statement's level): a change of an indexed
// column and of the key itself, a nested level of such changes rolled back, a snapshot of a second session taken
// before, and a third session's keyed UPDATE that waits for the table (bounded by its 10 s time-out) and, once the
// transaction commits, changes the committed rows, the moved key among them. Every view agrees with the model through
// the key, the second index and a scan.
TEST_F(SqlDmlTest, KeyedUpdatesOfATransactionOwningTheTableBesideAWaitingWriterAndASnapshot) {
  TzvServerDatabase* second = OpenDb(NewSession(), "db", 10000);
  TzvServerDatabase* third = OpenDb(NewSession(), "db", 10000);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  TzvDmlClient reader(second);
  struct TCase {
    const char* What;
    const char16_t* Table;
    const char16_t* Value; // what k grows by
  };
  const TCase cases[] = {{"plain values", u"kt0", u"?"}, {"a function in the value", u"kt1", u"ABS(?)"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TzvString table = c.Table;
    ASSERT_EQ(Client->Run(u"CREATE TABLE " + table + u" (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)"), 0)
        << Client->Error;
    ASSERT_EQ(Client->Run(u"CREATE INDEX " + table + u"_k ON " + table + u" (k)"), 0) << Client->Error;
    DmlPairModel model; // id -> (k, v)
    TzvString fill = u"INSERT INTO " + table + u" VALUES ";
    for (int32_t id = 1; id <= 20; ++id) {
      fill += (id > 1 ? u", (" : u"(") + zvIntToDecStr(id) + u", " + zvIntToDecStr(id * 10) + u", 0)";
      model[id] = {id * 10, 0};
    }
    ASSERT_EQ(Client->Run(fill), 0) << Client->Error;
    const auto rowsOf = [](const DmlPairModel& aModel) {
      DmlStrings rows;
      for (const auto& [id, kv] : aModel)
        rows.push_back(std::to_string(id) + "|" + std::to_string(kv.first) + "|" + std::to_string(kv.second));
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    TzvAbstractStatement* byK = Prepare((u"SELECT id FROM " + table + u" WHERE k = ?").c_str());
    TzvAbstractStatement* byId = Prepare((u"SELECT k FROM " + table + u" WHERE id = ?").c_str());
    // The model through a scan, through the key and through the second index.
    const auto check = [&](const DmlPairModel& aModel, const char* aWho) {
      EXPECT_EQ(Client->Query(u"SELECT id, k, v FROM " + table), rowsOf(aModel)) << aWho;
      for (const auto& [id, kv] : aModel) {
        EXPECT_EQ(zvDmlReadOne(byId, id), std::to_string(kv.first)) << aWho << " id " << id;
        EXPECT_EQ(zvDmlReadOne(byK, kv.first), std::to_string(id)) << aWho << " k of " << id;
      }
    };
    TzvAbstractStatement* setK =
        Prepare((u"UPDATE " + table + u" SET k = k + " + TzvString(c.Value) + u" WHERE id = ?").c_str());
    TzvAbstractStatement* moveId = Prepare((u"UPDATE " + table + u" SET id = id + 100 WHERE id = ?").c_str());
    TzvAbstractStatement* theirs = Prepare((u"UPDATE " + table + u" SET v = v + 1 WHERE id = ?").c_str(), third);
    DmlPairModel own = model;
    const auto updateK = [&](int32_t aId, int32_t aBy) {
      const TzvDmlRun run = zvDmlRunWith(setK, {aBy, aId});
      EXPECT_EQ(run.Code, 0) << run.Error;
      EXPECT_EQ(run.Affected, 1) << aId;
      own[aId].first += aBy;
    };
    const auto move = [&](int32_t aId) {
      const TzvDmlRun run = zvDmlRunWith(moveId, {aId});
      EXPECT_EQ(run.Code, 0) << run.Error;
      EXPECT_EQ(run.Affected, 1) << aId;
      own[aId + 100] = own[aId];
      own.erase(aId);
    };

    ASSERT_EQ(second->TransactionStart(false, true), 0) << "the reader's snapshot";
    const DmlStrings atSnapshot = reader.Query(u"SELECT id, k, v FROM " + table);
    EXPECT_EQ(atSnapshot, rowsOf(model));
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    for (int32_t id = 1; id <= 8; ++id) updateK(id, 1);
    move(11);
    updateK(111, 5);
    ASSERT_EQ(Db->TransactionStart(false, false), 0) << "a nested level";
    const DmlPairModel beforeNested = own;
    for (int32_t id = 2; id <= 16; id += 2) updateK(id, 1000);
    move(12);
    move(3);
    check(own, "inside the nested level");
    ASSERT_EQ(Db->TransactionRollback(), 0);
    own = beforeNested;
    check(own, "after the nested level's rollback");
    move(13);
    updateK(4, 7);
    EXPECT_EQ(reader.Query(u"SELECT id, k, v FROM " + table), atSnapshot) << "the snapshot sees none of it";

    // The third session waits for the table until the transaction ends, then changes what it committed.
    std::atomic<int32_t> changed{0};
    std::thread writer([&] {
      for (const int32_t id : {111, 4, 113}) {
        const TzvDmlRun run = zvDmlRunWith(theirs, {id});
        EXPECT_EQ(run.Code, 0) << id << " " << run.Error;
        EXPECT_EQ(run.Affected, 1) << id;
        if (run.Affected == 1) ++changed;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(changed.load(), 0) << "the writer waits for the transaction";
    check(own, "the transaction's own view");
    ASSERT_EQ(Db->TransactionCommit(), 0);
    writer.join();
    EXPECT_EQ(changed.load(), 3);
    for (const int32_t id : {111, 4, 113}) ++own[id].second;
    EXPECT_EQ(reader.Query(u"SELECT id, k, v FROM " + table), atSnapshot) << "the snapshot after the commit";
    ASSERT_EQ(second->TransactionCommit(), 0);
    EXPECT_EQ(reader.Query(u"SELECT id, k, v FROM " + table), rowsOf(own)) << "the reader after its snapshot";
    check(own, "after the commit");
    for (TzvAbstractStatement* statement : {byK, byId, setK, moveId, theirs}) statement->Close();
  }
}

namespace {
// The target of the last keyed change, seen between its phases (the test below).
TzvSqlTableProxy* gChangeTarget = nullptr;
void zvNoteChangeTarget(TzvSqlTableProxy* aTarget) {
  gChangeTarget = aTarget;
}
} // namespace

// A prepared UPDATE or DELETE whose target cursor the engine freed between two executions (the proxy's lifetime
// monitor tells) opens its table again and changes the row, inside a transaction and outside one; nothing of the
// freed cursor is read (the sanitizer build reports any use).
TEST_F(SqlDmlTest, AKeyedChangeWhoseTargetCursorWasFreedOpensItsTableAgain) {
  MakeCounters(6);
  TzvAbstractStatement* bump = Prepare(u"UPDATE n SET n = n + 1 WHERE id = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM n WHERE id = ?");
  zvSqlDMLPhaseHook() = &zvNoteChangeTarget;
  const struct {
    const char* What;
    bool InTransaction;
  } cases[] = {{"outside a transaction", false}, {"inside a transaction", true}};
  int32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.InTransaction) {
      ASSERT_EQ(Db->TransactionStart(false, false), 0);
    }
    for (TzvAbstractStatement* statement : {bump, remove}) {
      ++id;
      gChangeTarget = nullptr;
      // The first execution opens the target (and, in a transaction, makes the table the transaction's).
      TzvDmlRun run = zvDmlRunWith(bump, {id});
      ASSERT_EQ(run.Code, 0) << run.Error;
      run = zvDmlRunWith(statement, {id + 100});
      ASSERT_EQ(run.Code, 0) << run.Error;
      EXPECT_EQ(run.Affected, 0);
      ASSERT_NE(gChangeTarget, nullptr);
      ASSERT_NE(gChangeTarget->Cursor(), nullptr);
      gChangeTarget->Cursor()->Free();
      run = zvDmlRunWith(statement, {id});
      EXPECT_EQ(run.Code, 0) << run.Error;
      EXPECT_EQ(run.Affected, 1);
      const std::string expected = statement == bump ? "2" : "rows 0";
      EXPECT_EQ(zvDmlOneRow(*Client, u"SELECT n FROM n WHERE id = " + zvIntToDecStr(id)), expected);
    }
    if (c.InTransaction) {
      ASSERT_EQ(Db->TransactionCommit(), 0);
    }
  }
  EXPECT_EQ(zvDmlOneRow(*Client, u"SELECT COUNT(*), SUM(n) FROM n"), "4|4");
  zvSqlDMLPhaseHook() = nullptr;
  bump->Close();
  remove->Close();
}

// Prepared UPDATEs and DELETEs run again and again answer every execution as their first: the rows changed, the
// records read and what the table holds afterwards, for conditions a unique key's parameters answer alone (the whole
// key, one field or two) and for those they do not (another factor beside the key, an OR, a NOT, a negated or
// computed parameter, a key that is not unique, a prefix of a unique key). Each statement runs with keys that exist
// and keys that do not, then again after the rows changed.
TEST_F(SqlDmlTest, KeyedChangesAnswerEveryExecutionAsTheirFirst) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, n INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX t_k ON t (k)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE TABLE c (a INTEGER, b INTEGER, n INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE UNIQUE INDEX c_ab ON c (a, b)"), 0) << Client->Error;
  struct TRow {
    int32_t Id, K, N;
  };
  std::vector<TRow> tRows, cRows; // c holds (id % 4, id / 4, n) for each of its rows
  TzvString fillT = u"INSERT INTO t VALUES ", fillC = u"INSERT INTO c VALUES ";
  for (int32_t id = 0; id < 12; ++id) {
    tRows.push_back({id, id % 3, 0});
    cRows.push_back({id, id % 3, 0});
    const TzvString sep = id > 0 ? u", (" : u"(";
    fillT += sep + zvIntToDecStr(id) + u", " + zvIntToDecStr(id % 3) + u", 0)";
    fillC += sep + zvIntToDecStr(id % 4) + u", " + zvIntToDecStr(id / 4) + u", 0)";
  }
  ASSERT_EQ(Client->Run(fillT), 0) << Client->Error;
  ASSERT_EQ(Client->Run(fillC), 0) << Client->Error;
  using TMatch = bool (*)(const TRow&, int32_t, int32_t);
  const struct {
    const char16_t* Sql;
    TMatch Match;   // the rows the statement changes for the parameters (p, q)
    bool ReadsKeys; // the records read are the rows changed (the key answers the whole condition)
    bool Deletes;
  } cases[] = {
      {u"UPDATE t SET n = n + 1 WHERE id = ?", [](const TRow& r, int32_t p, int32_t) { return r.Id == p; }, true,
       false},
      {u"UPDATE t SET n = n + 1 WHERE id = ? AND n = ?",
       [](const TRow& r, int32_t p, int32_t q) { return r.Id == p && r.N == q; }, false, false},
      {u"UPDATE t SET n = n + 1 WHERE id = ? OR id = ?",
       [](const TRow& r, int32_t p, int32_t q) { return r.Id == p || r.Id == q; }, false, false},
      {u"UPDATE t SET n = n + 1 WHERE NOT id = ?", [](const TRow& r, int32_t p, int32_t) { return r.Id != p; }, false,
       false},
      {u"UPDATE t SET n = n + 1 WHERE id = -?", [](const TRow& r, int32_t p, int32_t) { return r.Id == -p; }, false,
       false},
      {u"UPDATE t SET n = n + 1 WHERE id = ? + 1", [](const TRow& r, int32_t p, int32_t) { return r.Id == p + 1; },
       false, false},
      {u"UPDATE t SET n = n + 1 WHERE k = ?", [](const TRow& r, int32_t p, int32_t) { return r.K == p; }, false, false},
      {u"UPDATE c SET n = n + 1 WHERE a = ? AND b = ?",
       [](const TRow& r, int32_t p, int32_t q) { return r.Id % 4 == p && r.Id / 4 == q; }, true, false},
      {u"UPDATE c SET n = n + 1 WHERE a = ?", [](const TRow& r, int32_t p, int32_t) { return r.Id % 4 == p; }, false,
       false},
      {u"DELETE FROM t WHERE id = ?", [](const TRow& r, int32_t p, int32_t) { return r.Id == p; }, true, true},
      {u"DELETE FROM c WHERE a = ? AND b = ?",
       [](const TRow& r, int32_t p, int32_t q) { return r.Id % 4 == p && r.Id / 4 == q; }, true, true},
  };
  // (p, q) pairs: keys that exist, keys that do not, and the same keys again once their rows changed.
  const std::pair<int32_t, int32_t> params[] = {{1, 0}, {2, 0},  {20, 0}, {-3, 1}, {1, 1}, {2, 1},  {3, 0},
                                                {1, 2}, {11, 2}, {0, 0},  {-1, 2}, {1, 0}, {20, 2}, {3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    const bool onC = std::u16string_view(c.Sql).find(u" c ") != std::u16string_view::npos;
    std::vector<TRow>& rows = onC ? cRows : tRows;
    TzvAbstractStatement* statement = Prepare(c.Sql);
    const int32_t arity = std::u16string_view(c.Sql).find(u"?") != std::u16string_view(c.Sql).rfind(u"?") ? 2 : 1;
    for (const auto& [p, q] : params) {
      SCOPED_TRACE(std::to_string(p) + ", " + std::to_string(q));
      int32_t expected = 0;
      for (auto it = rows.begin(); it != rows.end();) {
        if (!c.Match(*it, p, q)) {
          ++it;
          continue;
        }
        ++expected;
        if (c.Deletes) {
          it = rows.erase(it);
        } else {
          ++it->N;
          ++it;
        }
      }
      const TzvDmlRun run = arity == 2 ? zvDmlRunWith(statement, {p, q}) : zvDmlRunWith(statement, {p});
      ASSERT_EQ(run.Code, 0) << run.Error;
      EXPECT_EQ(run.Affected, expected);
      if (c.ReadsKeys) {
        EXPECT_EQ(run.Read, expected);
      }
    }
    statement->Close();
    DmlStrings expected;
    for (const TRow& r : rows)
      expected.push_back(onC ? std::to_string(r.Id % 4) + "|" + std::to_string(r.Id / 4) + "|" + std::to_string(r.N)
                             : std::to_string(r.Id) + "|" + std::to_string(r.K) + "|" + std::to_string(r.N));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Client->Query(onC ? TzvString(u"SELECT a, b, n FROM c") : TzvString(u"SELECT id, k, n FROM t")),
              expected);
    // Each case starts from counters at 0.
    ASSERT_EQ(Client->Run(onC ? TzvString(u"UPDATE c SET n = 0") : TzvString(u"UPDATE t SET n = 0")), 0)
        << Client->Error;
    for (TRow& r : rows)
      r.N = 0;
  }
}

// The records a search finds are kept in the execution's frame up to a few and in a growing list beyond: groups of 1
// to 33 rows (either side of that bound), changed by one prepared UPDATE and DELETE again and again, on their own and
// inside a transaction (where a search that finds more than one record starts the statement's level), are each
// changed once per execution; a rollback puts every row back, and another session reads what was committed.
TEST_F(SqlDmlTest, SearchesFindingFewOrManyRecordsChangeEachFoundRecordOnce) {
  ASSERT_EQ(Client->Run(u"CREATE TABLE f (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)"), 0) << Client->Error;
  ASSERT_EQ(Client->Run(u"CREATE INDEX f_g ON f (g)"), 0) << Client->Error;
  const int32_t sizes[] = {1, 3, 4, 5, 8, 9, 33};
  const int32_t groups = static_cast<int32_t>(std::size(sizes));
  DmlPairModel model; // id -> (g, v)
  TzvString fill = u"INSERT INTO f VALUES ";
  for (int32_t g = 0, id = 0; g < groups; ++g)
    for (int32_t k = 0; k < sizes[g]; ++k, ++id) {
      fill += (id > 0 ? u", (" : u"(") + zvIntToDecStr(id) + u", " + zvIntToDecStr(g) + u", 0)";
      model[id] = {g, 0};
    }
  ASSERT_EQ(Client->Run(fill), 0) << Client->Error;
  TzvServerDatabase* second = OpenDb(NewSession());
  TzvDmlClient other(second);
  const auto check = [&](TzvDmlClient& aClient, const DmlPairModel& aModel, const char* aWho) {
    SCOPED_TRACE(aWho);
    EXPECT_EQ(zvDmlOneRow(aClient, u"SELECT COUNT(*), SUM(id), SUM(g), SUM(v) FROM f"), zvDmlPairSummary(aModel));
    EXPECT_EQ(zvDmlOneRow(aClient, u"SELECT COUNT(*), SUM(id), SUM(g), SUM(v) FROM f WHERE g >= 0"),
              zvDmlPairSummary(aModel));
  };
  TzvAbstractStatement* add = Prepare(u"UPDATE f SET v = v + ? WHERE g = ?");
  TzvAbstractStatement* remove = Prepare(u"DELETE FROM f WHERE g = ?");
  // Runs one of the two statements for group aGroup and applies it to aModel.
  const auto change = [&](DmlPairModel& aModel, int32_t aGroup, int32_t aBy) {
    const TzvDmlRun run = aBy != 0 ? zvDmlRunWith(add, {aBy, aGroup}) : zvDmlRunWith(remove, {aGroup});
    ASSERT_EQ(run.Code, 0) << run.Error;
    int32_t expected = 0;
    for (auto it = aModel.begin(); it != aModel.end();) {
      if (it->second.first != aGroup) {
        ++it;
        continue;
      }
      ++expected;
      if (aBy == 0) {
        it = aModel.erase(it);
      } else {
        it->second.second += aBy;
        ++it;
      }
    }
    EXPECT_EQ(run.Affected, expected) << aGroup;
  };
  const struct {
    const char* What;
    bool Transaction;
    bool Commit;
  } cases[] = {{"on its own", false, true}, {"a transaction rolled back", true, false}, {"a transaction", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const DmlPairModel before = model;
    if (c.Transaction) {
      ASSERT_EQ(Db->TransactionStart(false, false), 0);
    }
    for (int32_t round = 1; round <= 3; ++round)
      for (int32_t g = 0; g < groups; ++g) ASSERT_NO_FATAL_FAILURE(change(model, g, round + g));
    check(*Client, model, "the writer after the updates");
    // The even groups deleted.
    const DmlPairModel updated = model;
    for (int32_t g = 0; g < groups; g += 2) ASSERT_NO_FATAL_FAILURE(change(model, g, 0));
    check(*Client, model, "the writer after the deletes");
    if (c.Transaction) {
      if (c.Commit) {
        ASSERT_EQ(Db->TransactionCommit(), 0);
      } else {
        ASSERT_EQ(Db->TransactionRollback(), 0);
        model = before;
      }
    }
    check(*Client, model, "the writer at the end");
    check(other, model, "the other session at the end");
    if (model.size() == updated.size()) continue;
    // The deleted rows come back with their values for the next case.
    TzvString again = u"INSERT INTO f VALUES ";
    bool first = true;
    for (const auto& [id, gv] : updated) {
      if (model.count(id) != 0) continue;
      again += (first ? u"(" : u", (") + zvIntToDecStr(id) + u", " + zvIntToDecStr(gv.first) + u", " +
               zvIntToDecStr(gv.second) + u")";
      first = false;
    }
    ASSERT_EQ(Client->Run(again), 0) << Client->Error;
    model = updated;
    check(other, model, "the rows put back");
  }
  add->Close();
  remove->Close();
}
