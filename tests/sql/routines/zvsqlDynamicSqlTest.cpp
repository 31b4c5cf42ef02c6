// EXECUTE IMMEDIATE, TRY / CATCH, SIGNAL and ASSERT TABLE: the node operations of every class as one table (copy,
// compare, stream, references, printed forms), TRY runs in a context without a database (the scope chain after every
// case, a block ending with a result code, the exception that passes on), and dynamic text run by sessions of a
// secure server (the caller's rights, the reply's row count, result rows read after the statement ended, the nesting
// cap, hostile texts, two sessions at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../exec/zvsqlTableExpTestTrees.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvsdCursor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlClientRun.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlStatement.h"
#include "zvsqlTestScript.h"

namespace {

int32_t zvdScopeDepth(const TzvSqlContext& aContext) {
  int32_t depth = 0;
  for (const TzvSqlExecScope* s = aContext.ExecScopesTail(); s != nullptr; s = s->esPrev)
    ++depth;
  return depth;
}

std::string zvdLocal(TzvSqlContext& aContext, const TzvString& aName) {
  const TzvVariant value = aContext.GetValue(aName);
  return value.IsNull() ? "NULL" : zvStringToUtf8(zvVarToOleStr(value));
}

class SqlDynamicNodes : public SqlDefinitionGrammarBase {
protected:
  std::unique_ptr<TzvSqlContext> ContextFor(TzvSqlNode* aRoot) {
    auto context = std::make_unique<TzvSqlContext>(nullptr, zvNow(), nullptr);
    context->DefineLocals(zvSqlCollectLocals(aRoot));
    return context;
  }
  // Runs aStatement; the message it raised ("code <n>" for a code-only error), "" when it ran.
  static std::string Run(TzvSqlRootNode& aStatement, TzvSqlContext* aContext, int32_t* aResult = nullptr) {
    try {
      bool live = false;
      TzvSqlTableProxy* cursor = nullptr;
      int32_t read = 0, affected = 0;
      const int32_t result = aStatement.Execute(aContext, live, cursor, read, affected);
      if (aResult != nullptr) *aResult = result;
    } catch (const EzvBaseException& e) {
      if (!e.ErrorString().empty()) return zvStringToUtf8(e.ErrorString());
      return "code " + std::to_string(e.ErrorCode());
    } catch (const Exception& e) {
      return zvStringToUtf8(e.Message());
    }
    return {};
  }
};

} // namespace

TEST_F(SqlDynamicNodes, EveryClassCopiesComparesStreamsAndPrints) {
  const struct {
    const char16_t* Text;
    const char* Printed;
  } cases[] = {
      {u"ASSERT TABLE a = TABLE b IGNORE ORDER", "ASSERT TABLE a = b IGNORE ORDER"},
      {u"ASSERT TABLE \"x y\" = TABLE b", "ASSERT TABLE x y = b"},
      {u"SIGNAL 'boom' || x", "SIGNAL  'boom' || x"},
      {u"TRY SET x = 1; CATCH ERROR_CODE = 15507 SET x = 2; CATCH TRUE END", "TRY SET x =  1; END"},
      {u"EXECUTE IMMEDIATE 'SELECT ' || x", "EXECUTE IMMEDIATE  'SELECT ' || x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlBlock& block = Script(c.Text);
    ASSERT_EQ(block.Count(), 1);
    TzvSqlRootNode& node = *block.Statement(0);
    EXPECT_EQ(zvStringToUtf8(node.ToString()), c.Printed);
    TzvNodePtr<TzvSqlRootNode> read = zvqRoundTrip(node);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->Equals(&node));
    EXPECT_TRUE(node.Equals(read.get()));
    EXPECT_EQ(read->ToString(), node.ToString());
    EXPECT_EQ(zvqStreamBytes(*read), zvqStreamBytes(node));
    TzvNodePtr<TzvSqlNode> copy(node.Clone(nullptr));
    EXPECT_TRUE(copy->Equals(&node));
    EXPECT_EQ(zvqStreamBytes(*copy), zvqStreamBytes(node));
  }
  // What tells statements apart, and what does not (names of ASSERT ignore case).
  const struct {
    const char16_t* A;
    const char16_t* B;
    bool Equal;
  } pairs[] = {
      {u"ASSERT TABLE a = TABLE b", u"ASSERT TABLE A = TABLE B", true},
      {u"ASSERT TABLE a = TABLE b", u"ASSERT TABLE a = TABLE b IGNORE ORDER", false},
      {u"ASSERT TABLE a = TABLE b", u"ASSERT TABLE b = TABLE a", false},
      {u"SIGNAL 'a'", u"SIGNAL 'b'", false},
      {u"TRY LEAVE; CATCH TRUE END", u"TRY LEAVE; CATCH TRUE LEAVE; END", false},
      {u"TRY LEAVE; CATCH TRUE END", u"TRY LEAVE; CATCH FALSE END", false},
      {u"TRY LEAVE; CATCH TRUE END", u"TRY LEAVE; CATCH TRUE CATCH TRUE END", false},
      {u"TRY LEAVE; CATCH TRUE END", u"TRY ITERATE; CATCH TRUE END", false},
      {u"EXECUTE IMMEDIATE 'a'", u"EXECUTE IMMEDIATE 'b'", false},
      {u"EXECUTE IMMEDIATE 'a'", u"SIGNAL 'a'", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(zvStringToUtf8(p.A) + " / " + zvStringToUtf8(p.B));
    TzvSqlBlock& a = Script(p.A);
    TzvSqlBlock& b = Script(p.B);
    EXPECT_EQ(a.Statement(0)->Equals(b.Statement(0)), p.Equal);
    EXPECT_EQ(b.Statement(0)->Equals(a.Statement(0)), p.Equal);
  }
  // Another class is refused by Assign.
  auto* signal = Only<TzvSqlTHROW>(u"SIGNAL 'a'");
  auto* guarded = Only<TzvSqlTRY>(u"TRY LEAVE; CATCH TRUE END");
  ASSERT_TRUE(signal != nullptr && guarded != nullptr);
  EXPECT_NE(zvqRaised([&] { signal->Assign(*guarded); }).find("not compatible"), std::string::npos);
  EXPECT_NE(zvqRaised([&] { guarded->Assign(*signal); }).find("not compatible"), std::string::npos);
}

TEST_F(SqlDynamicNodes, StreamsHoldTheseBytes) {
  // ASSERT: both names, then IGNORE ORDER; names outside code page 1252 make the node version 2 with wide texts.
  auto* assertion = Only<TzvSqlAssertion>(u"ASSERT TABLE ab = TABLE c IGNORE ORDER");
  ASSERT_NE(assertion, nullptr);
  TzvBytes expected;
  zvqPutInt(expected, 2);
  expected.insert(expected.end(), {'a', 'b'});
  zvqPutInt(expected, 1);
  expected.push_back('c');
  expected.push_back(1);
  EXPECT_EQ(zvqStreamBytes(*assertion, false), expected);
  EXPECT_EQ(assertion->GetVersion(), 1);
  assertion->SetTableName2Str(u"\u4e2d");
  EXPECT_EQ(assertion->GetVersion(), 2);
  TzvNodePtr<TzvSqlAssertion> wide = zvqRoundTrip(*assertion);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->TableName2Str(), u"\u4e2d");
  EXPECT_TRUE(wide->FIgnoreOrder);

  // TRY: the protected block, the count of phrases, each phrase (condition, then the optional handler).
  auto* guarded = Only<TzvSqlTRY>(u"TRY LEAVE; CATCH TRUE CATCH FALSE LEAVE; END");
  ASSERT_NE(guarded, nullptr);
  TzvBytes bytes = zvqStreamBytes(*guarded, false);
  const TzvBytes block = zvqStreamBytes(*guarded->FProtectedBlock);
  ASSERT_GT(bytes.size(), block.size() + 4);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin()));
  int32_t count = 0;
  std::memcpy(&count, bytes.data() + block.size(), 4);
  EXPECT_EQ(count, 2);
  const TzvBytes first = zvqStreamBytes(*guarded->GetCatchBlock(0));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin() + static_cast<ptrdiff_t>(block.size() + 4)));
  EXPECT_EQ(first.back(), 0); // no handler
  EXPECT_EQ(zvqRaised([&] { guarded->GetCatchBlock(2); }), "CATCH phrase index out of range");

  // A TRY stream whose phrase count runs past the data is refused.
  TzvBytes cut = zvqStreamBytes(*guarded);
  cut.resize(cut.size() - 3);
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(cut)); }), "");
}

TEST_F(SqlDynamicNodes, ReferencesAndTraversal) {
  auto* assertion = Only<TzvSqlAssertion>(u"ASSERT TABLE a = TABLE b");
  auto* guarded =
      Only<TzvSqlTRY>(u"TRY INSERT INTO t1 VALUES (1); CATCH t2.c = 1 DECLARE h INTEGER; DELETE FROM t3; END");
  auto* execute = Only<TzvSqlExecuteStatement>(u"EXECUTE IMMEDIATE (SELECT q FROM t4)");
  auto* signal = Only<TzvSqlTHROW>(u"SIGNAL (SELECT m FROM t5)");
  ASSERT_TRUE(assertion != nullptr && guarded != nullptr && execute != nullptr && signal != nullptr);
  const struct {
    TzvSqlRootNode* Node;
    const char16_t* Table;
    bool Refers;
  } cases[] = {
      {assertion, u"A", true}, {assertion, u"b", true}, {assertion, u"c", false}, {guarded, u"t1", true},
      {guarded, u"t2", true},  {guarded, u"t3", true},  {guarded, u"t4", false},  {execute, u"t4", true},
      {execute, u"t1", false}, {signal, u"t5", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Node->RefersTo(c.Table), c.Refers)
        << zvStringToUtf8(c.Node->ToString()) << " " << zvStringToUtf8(c.Table);
  EXPECT_TRUE(guarded->RefersTo2(u"t2", u"c"));
  EXPECT_FALSE(assertion->RefersTo2(u"a", u"x"));
  // A phrase passes traversal to its condition and handler: the handler's DECLARE is a local of the run.
  bool sawDeclare = false;
  guarded->Traverse(
      [&](TzvSqlNode* aNode, void*) { sawDeclare |= dynamic_cast<TzvSqlDECLAREStatement*>(aNode) != nullptr; }, nullptr,
      false);
  EXPECT_TRUE(sawDeclare);
  const auto locals = zvSqlCollectLocals(guarded);
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0].first, u"h");
}

TEST_F(SqlDynamicNodes, TryRunsAndLeavesTheScopesAsTheyWere) {
  const struct {
    const char16_t* Script;
    const char* Error; // "" when the script runs
    const char* Trace; // the value of local r afterwards
  } cases[] = {
      {u"DECLARE r VARCHAR(40) DEFAULT ''; TRY SIGNAL 'x'; SET r = 'not'; CATCH TRUE SET r = ERROR_MESSAGE || ' ' || "
       u"CAST(ERROR_CODE AS VARCHAR(9)); END",
       "", "x 15507"},
      {u"DECLARE r VARCHAR(40) DEFAULT ''; TRY SIGNAL 'x'; CATCH TRUE END; SET r = ERROR_MESSAGE", "", "x"},
      {u"DECLARE r VARCHAR(40) DEFAULT 'kept'; TRY SIGNAL 'x'; CATCH FALSE SET r = 'no'; END", "x", "kept"},
      {u"DECLARE r VARCHAR(40) DEFAULT ''; TRY SIGNAL 'x'; CATCH TRUE SIGNAL 'y'; CATCH TRUE SET r = 'second'; END",
       "y", ""},
      // SIGNAL '' carries the code's own text.
      {u"DECLARE r VARCHAR(40) DEFAULT ''; TRY SIGNAL ''; CATCH TRUE SET r = ERROR_MESSAGE; END", "",
       "A SIGNAL has been raised"},
      {u"DECLARE r VARCHAR(40) DEFAULT ''; TRY SIGNAL NULL; CATCH ERROR_CODE = 15507 SET r = 'null text'; END", "",
       "null text"},
      // Nested TRY: the inner handler's error reaches the outer phrase.
      {u"DECLARE r VARCHAR(40) DEFAULT ''; TRY TRY SIGNAL 'in'; CATCH TRUE SIGNAL 'again'; END; CATCH TRUE SET r = "
       u"ERROR_MESSAGE; END",
       "", "again"},
      {u"DECLARE r VARCHAR(40) DEFAULT ''; DECLARE i INTEGER DEFAULT 0; WHILE i < 5 DO SET i = i + 1; TRY IF i = 2 "
       u"THEN "
       u"LEAVE; END IF; CATCH TRUE END; END WHILE; SET r = CAST(i AS VARCHAR(3))",
       "", "2"},
      {u"DECLARE r VARCHAR(99) DEFAULT ''; TRY ITERATE; CATCH TRUE SET r = ERROR_MESSAGE; END", "",
       "Zorvane: CONTINUE may not appear outside loops [no error code]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Script));
    TzvSqlBlock& script = Script(c.Script);
    auto context = ContextFor(&script);
    EXPECT_EQ(Run(script, context.get()), c.Error);
    EXPECT_EQ(zvdScopeDepth(*context), 0);
    EXPECT_EQ(zvdLocal(*context, u"r"), c.Trace);
  }
  // Under a routine's main block the chain is also what it was before, after a handled and an unhandled error.
  for (const char16_t* text : {u"TRY SIGNAL 'a'; CATCH TRUE END", u"TRY SIGNAL 'a'; CATCH FALSE END"}) {
    TzvSqlBlock& script = Script(text);
    auto context = ContextFor(&script);
    TzvSqlExecScope outer(TzvSqlExecScopeType::estMainBlock);
    TzvSqlExecScopeGuard guard(context.get());
    guard.Push(outer);
    Run(*script.Statement(0), context.get());
    EXPECT_EQ(context->ExecScopesTail(), &outer);
  }
}

TEST_F(SqlDynamicNodes, ABlockEndingWithAResultCodeRunsTheMatchingPhrase) {
  // The protected block holds a statement that ends with result code 15461 instead of raising.
  TzvSqlBlock& script = Script(u"DECLARE r INTEGER DEFAULT 0; TRY LEAVE; CATCH ERROR_CODE = 1 SET r = 1; CATCH "
                               u"ERROR_CODE = 15461 SET r = ERROR_CODE; END");
  auto* guarded = dynamic_cast<TzvSqlTRY*>(script.Statement(1));
  ASSERT_NE(guarded, nullptr);
  guarded->FProtectedBlock->Clear();
  auto* stub = new TzvSqlScriptTestStatement(guarded->FProtectedBlock);
  stub->Word = u"t_result";
  stub->Args = {u"15461"};
  guarded->FProtectedBlock->AddStatement(stub);
  auto context = ContextFor(&script);
  int32_t result = -1;
  EXPECT_EQ(Run(script, context.get(), &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(zvdLocal(*context, u"r"), "15461");
  EXPECT_EQ(context->FExceptionErrorCode, 15461u);
  EXPECT_FALSE(context->FExceptionMessage.empty());
}

TEST_F(SqlDynamicNodes, CatchConditionsMustBeBoolean) {
  for (const char16_t* text : {u"TRY LEAVE; CATCH 1 END", u"TRY LEAVE; CATCH TRUE CATCH 'x' || 'y' LEAVE; END"}) {
    TzvSqlBlock& script = Script(text);
    auto context = ContextFor(&script);
    EXPECT_EQ(zvqRaised([&] { script.Statement(0)->Bind(true, context.get()); }),
              "CATCH phrases must be Boolean expressions")
        << zvStringToUtf8(text);
  }
  TzvSqlBlock& fine = Script(u"TRY LEAVE; CATCH ERROR_CODE = 3 OR ERROR_MESSAGE LIKE 'a%' END");
  auto context = ContextFor(&fine);
  EXPECT_EQ(zvqRaised([&] { fine.Statement(0)->Bind(true, context.get()); }), "");
}

TEST_F(SqlDynamicNodes, DynamicTextWithoutDatabase) {
  // A text that only computes runs without a database; its locals are its own, and every failure leaves the
  // caller's scopes and locals as they were.
  const struct {
    const char16_t* Script;
    const char* Error;
  } cases[] = {
      {u"DECLARE r INTEGER DEFAULT 1; EXECUTE IMMEDIATE 'DECLARE r INTEGER DEFAULT 5; SET r = r + 1'", ""},
      {u"DECLARE r INTEGER DEFAULT 1; EXECUTE IMMEDIATE 'SET r = 2'", "Could not resolve \"r\""},
      {u"DECLARE r INTEGER DEFAULT 1; WHILE r < 3 DO SET r = r + 1; EXECUTE IMMEDIATE 'BEGIN LEAVE; END'; END WHILE",
       "BREAK may not appear outside loops"},
      {u"DECLARE r INTEGER DEFAULT 1; EXECUTE IMMEDIATE 'SET'", "Syntax error at line 1 pos 4: <identifier>, "},
      // The location of the expression as expressions record it (the token before it), after two blanks.
      {u"DECLARE r INTEGER DEFAULT 1;\n  EXECUTE IMMEDIATE ' '",
       "EXECUTE IMMEDIATE: Query argument is empty  at line 2, pos 11"},
      {u"DECLARE r INTEGER DEFAULT 1; EXECUTE IMMEDIATE r",
       "Expression passed to EXECUTE IMMEDIATE must be of one of the character types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Script));
    TzvSqlBlock& script = Script(c.Script);
    auto context = ContextFor(&script);
    TzvSqlExecScope outer(TzvSqlExecScopeType::estMainBlock);
    TzvSqlExecScopeGuard guard(context.get());
    guard.Push(outer);
    const std::string error = Run(script, context.get());
    EXPECT_EQ(error.substr(0, std::strlen(c.Error)), c.Error);
    EXPECT_EQ(context->ExecScopesTail(), &outer);
    EXPECT_EQ(outer.esPrev, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Sessions of a secure server

namespace {

class SqlDynamicRun : public TzvSqlSecureSalesFixture {
protected:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (HasFatalFailure()) return;
    BuildIdTables({u"T", u"U"});
    Ok(Sales(Admin()), "INSERT INTO T VALUES (1), (2), (3)");
  }
  static TzvSqlLogicOutcome Run(TzvAbstractDatabase* aDatabase, const std::string& aSql) {
    return zvRunAsClient(aDatabase, zvUtf8ToString(aSql));
  }
  static void Ok(TzvAbstractDatabase* aDatabase, const std::string& aSql) {
    const TzvSqlLogicOutcome outcome = Run(aDatabase, aSql);
    EXPECT_EQ(outcome.Code, 0) << aSql << ": " << outcome.Error;
  }
  static std::vector<int64_t> Numbers(const TzvSqlLogicOutcome& aOutcome) {
    std::vector<int64_t> numbers;
    for (const std::vector<TzvVariant>& row : aOutcome.Rows)
      numbers.push_back(row.at(0).IsNull() ? -1 : row.at(0).AsInt64());
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
  // Prepares and runs aSql without asking for a cursor; the reply's rows-affected field.
  static int32_t RowsAffected(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(aDatabase->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    int32_t affected = -1;
    if (statement->Prepare(TzvStatementType::stQuery, aSql, &stream) == 0) {
      stream.SetSize(0);
      TzvAbstractCursor* cursor = nullptr;
      if (statement->Exec(cursor, TzvOpenMode::omNone, &stream) == 0 && stream.Size() >= 12)
        std::memcpy(&affected, static_cast<const uint8_t*>(stream.Memory()) + 8, 4);
      EXPECT_EQ(cursor, nullptr);
    }
    statement->Close();
    return affected;
  }
};

} // namespace

TEST_F(SqlDynamicRun, DynamicTextRunsWithTheCallersRights) {
  TzvAbstractDatabase* reader = Sales(Login(u"Reader", u"r-pass"));
  TzvAbstractDatabase* writer = Sales(Login(u"Writer", u"w-pass"));
  EXPECT_EQ(Numbers(Run(reader, "EXECUTE IMMEDIATE 'SELECT ID FROM T'")), (std::vector<int64_t>{1, 2, 3}));
  const TzvSqlLogicOutcome refused = Run(reader, "EXECUTE IMMEDIATE 'INSERT INTO T VALUES (9)'");
  EXPECT_EQ(refused.Code, zvrcInsufficientTableRights) << refused.Error;
  // A procedure defined by the administrator gives the reader nothing more through its dynamic text.
  Ok(Sales(Admin()),
     "CREATE PROCEDURE addnine() MODIFIES SQL DATA BEGIN EXECUTE IMMEDIATE 'INSERT INTO T VALUES (9)'; END");
  EXPECT_EQ(Run(reader, "CALL addnine()").Code, zvrcInsufficientTableRights);
  Ok(writer, "CALL addnine()");
  EXPECT_EQ(Numbers(Run(reader, "SELECT ID FROM T")), (std::vector<int64_t>{1, 2, 3, 9}));
}

TEST_F(SqlDynamicRun, RowsAndCountsReachTheReply) {
  TzvAbstractDatabase* admin = Sales(Admin());
  EXPECT_EQ(RowsAffected(admin, u"EXECUTE IMMEDIATE 'UPDATE T SET ID = ID + 10 WHERE ID > 1'"), 2);
  EXPECT_EQ(RowsAffected(admin, u"DECLARE s VARCHAR(60) DEFAULT 'DELETE FROM T WHERE ID > 10'; EXECUTE IMMEDIATE s"),
            2);
  // Result rows are read from the cursor after the statement ended and the text's tree was freed (the sanitizer
  // build reads freed memory otherwise); a live result too.
  Ok(admin, "INSERT INTO U VALUES (4), (5)");
  EXPECT_EQ(Numbers(Run(admin, "EXECUTE IMMEDIATE 'SELECT ID FROM U'")), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(Numbers(Run(admin, "EXECUTE IMMEDIATE 'SELECT ID * 2 FROM U WHERE ID > 4 ORDER BY ID'")),
            (std::vector<int64_t>{10}));
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(admin->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream stream;
  ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, u"EXECUTE IMMEDIATE 'SELECT * FROM U'", &stream), 0);
  stream.SetSize(0);
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(statement->Exec(cursor, TzvOpenMode::omReadWrite, &stream), 0);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(zvSqlCursorRows(cursor).size(), 2u);
  cursor->Close();
  statement->Close();
}

TEST_F(SqlDynamicRun, HostileTextsEndWithAnError) {
  TzvAbstractDatabase* admin = Sales(Admin());
  // A procedure running itself through dynamic text ends at the nesting cap (8 levels here: each CALL and each
  // EXECUTE IMMEDIATE is one), and the session goes on.
  struct TzvdNestingLimit {
    int32_t Saved = zvSqlRoutineNestingLimit();
    ~TzvdNestingLimit() { zvSqlSetRoutineNestingLimit(Saved); }
  } restore;
  zvSqlSetRoutineNestingLimit(8);
  Ok(admin, "CREATE PROCEDURE again() MODIFIES SQL DATA BEGIN EXECUTE IMMEDIATE 'CALL again()'; END");
  const TzvSqlLogicOutcome loop = Run(admin, "CALL again()");
  EXPECT_NE(loop.Error.find("Routine calls nested deeper than 8 levels"), std::string::npos) << loop.Error;
  EXPECT_EQ(zvSqlRoutineNestingDepth(), 0);
  // 10^5 nested parentheses: the parser's depth cap.
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  const TzvSqlLogicOutcome nested = Run(admin, "EXECUTE IMMEDIATE 'SELECT " + deep + " FROM T'");
  EXPECT_NE(nested.Code, 0);
  // Texts of 1 MB built by the script: one literal (runs) and one name of a million letters (an SQL error).
  const std::string doubling =
      "DECLARE s NCLOB DEFAULT 'x'; WHILE CHAR_LENGTH(s) < 1048576 DO SET s = s || s; END WHILE; ";
  const TzvSqlLogicOutcome literal =
      Run(admin, doubling + "EXECUTE IMMEDIATE 'DECLARE v NCLOB; SET v = ''' || s || ''''");
  EXPECT_EQ(literal.Code, 0) << literal.Error.substr(0, 200);
  const TzvSqlLogicOutcome name = Run(admin, doubling + "EXECUTE IMMEDIATE 'SELECT ' || s || ' FROM T'");
  EXPECT_NE(name.Code, 0);
  EXPECT_EQ(Numbers(Run(admin, "SELECT ID FROM T")), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(SqlDynamicRun, TwoSessionsRunCursorLoopsWithDynamicTextsAtOnce) {
  TzvAbstractDatabase* first = Sales(Admin());
  TzvAbstractDatabase* second = Sales(Login(u"Writer", u"w-pass"));
  std::atomic<int32_t> failures{0};
  std::mutex errorsLock;
  std::string errors; // the text of each failed run, for the report
  auto worker = [&](TzvAbstractDatabase* aDatabase, int32_t aBase) {
    for (int32_t round = 0; round < 25; ++round) {
      // Each round opens a cursor, runs the text only while its own fetch status says a row was read, and closes
      // it again: a status or a result of the other session would show in the counts.
      const std::string script =
          "DECLARE i INTEGER DEFAULT 0; DECLARE k INTEGER; DECLARE s VARCHAR(200); DECLARE c CURSOR FOR SELECT ID "
          "FROM T ORDER BY ID; WHILE i < 40 DO SET i = i + 1; OPEN c; FETCH NEXT FROM c INTO k; SET s = 'DECLARE v "
          "INTEGER DEFAULT " +
          std::to_string(aBase) +
          "; TRY SIGNAL CAST(v AS VARCHAR(9)); CATCH TRUE INSERT INTO U VALUES (CAST(ERROR_MESSAGE AS INTEGER)); "
          "END'; IF @@FETCH_STATUS = 0 AND k = 1 THEN EXECUTE IMMEDIATE s; END IF; CLOSE c; END WHILE";
      if (const TzvSqlLogicOutcome outcome = Run(aDatabase, script); outcome.Code != 0) {
        ++failures;
        const std::lock_guard<std::mutex> guard(errorsLock);
        errors += "\nsession " + std::to_string(aBase) + " round " + std::to_string(round) + ": " + outcome.Error;
      }
    }
  };
  std::thread a(worker, first, 1);
  std::thread b(worker, second, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << errors;
  const TzvSqlLogicOutcome counts = Run(first, "SELECT ID, COUNT(*) FROM U GROUP BY ID ORDER BY ID");
  ASSERT_EQ(counts.Code, 0) << counts.Error;
  ASSERT_EQ(counts.Rows.size(), 2u);
  EXPECT_EQ(counts.Rows[0][1].AsInt64(), 1000);
  EXPECT_EQ(counts.Rows[1][1].AsInt64(), 1000);
  // No lock stays held: both sessions may change and drop the table now.
  Ok(second, "DELETE FROM U");
  Ok(first, "DROP TABLE U");
}

TEST_F(SqlDynamicRun, RoutinesAreCreatedAgainFromTheirStoredSources) {
  // The re-parse loop of the system script: every stored routine is created again from its source under TRY, and a
  // routine whose source no longer compiles is recorded with the error text. The broken source is put in place by
  // changing the source of a CREATE after it was prepared (its tree stays sound).
  TzvAbstractDatabase* admin = Sales(Admin());
  Ok(admin, "CREATE PROCEDURE p1() MODIFIES SQL DATA BEGIN INSERT INTO U VALUES (1); END");
  Ok(admin, "CREATE PROCEDURE p2(IN v INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO U VALUES (v); END");
  Ok(admin, "CREATE FUNCTION f1(x INTEGER) RETURNS INTEGER RETURN x + 1");
  {
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(admin->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery,
                                 u"CREATE PROCEDURE p3() MODIFIES SQL DATA BEGIN INSERT INTO U VALUES (3); END",
                                 &stream),
              0);
    auto* create = dynamic_cast<TzvSqlCREATEPROC*>(static_cast<TzvSqlStatement*>(statement)->RootNode()->Statement(0));
    ASSERT_NE(create, nullptr);
    create->FSource = u"CREATE PROCEDURE p3() MODIFIES SQL DATA BEGIN INSERT INTO U VALUES (3; END";
    stream.SetSize(0);
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, TzvOpenMode::omNone, &stream), 0);
    statement->Close();
  }
  // The body of the system script without its #TRIGGERS part, as a plain script.
  const TzvSqlLogicOutcome rows = Run(
      admin,
      "CREATE TABLE #ROUTINES (TYPE NVARCHAR(9), NAME NVARCHAR(255), SOURCE NCLOB, SUCCESS BOOLEAN, ERROR_MSG NCLOB, "
      "PRIMARY KEY (TYPE, NAME)); INSERT INTO #ROUTINES (TYPE, NAME, SOURCE) (SELECT 'PROCEDURE' AS TYPE, "
      "PROCEDURE_NAME AS NAME, PROCEDURE_SOURCE AS SOURCE FROM #PROCEDURES); INSERT INTO #ROUTINES (TYPE, NAME, "
      "SOURCE) "
      "(SELECT 'FUNCTION' AS TYPE, FUNCTION_NAME AS NAME, FUNCTION_SOURCE AS SOURCE FROM #FUNCTIONS); DECLARE lTYPE "
      "NVARCHAR(9); DECLARE lNAME NVARCHAR(255); DECLARE lSOURCE NCLOB; DECLARE lSOURCEAlter NCLOB; DECLARE lSUCCESS "
      "BOOLEAN; DECLARE lERROR_MSG NCLOB; DECLARE cRoutines CURSOR FOR SELECT TYPE, NAME, SOURCE FROM #ROUTINES ORDER "
      "BY "
      "TYPE, NAME; OPEN cRoutines; FETCH FIRST FROM cRoutines INTO lTYPE, lNAME, lSOURCE; WHILE @@FETCH_STATUS = 0 DO "
      "SET lSOURCEAlter = 'CREATE OR ALTER' || SUBSTRING(lSOURCE FROM 7); SET lSUCCESS = NULL; SET lERROR_MSG = NULL; "
      "TRY EXECUTE IMMEDIATE lSOURCEAlter; SET lSUCCESS = TRUE; CATCH TRUE SET lSUCCESS = FALSE; SET lERROR_MSG = "
      "ERROR_MESSAGE; END; UPDATE #ROUTINES SET SUCCESS = lSUCCESS, ERROR_MSG = lERROR_MSG WHERE TYPE = lTYPE AND NAME "
      "= lNAME; FETCH NEXT FROM cRoutines INTO lTYPE, lNAME, lSOURCE; END WHILE; CLOSE cRoutines; SELECT TYPE, NAME, "
      "SUCCESS, ERROR_MSG FROM #ROUTINES ORDER BY TYPE, NAME");
  ASSERT_EQ(rows.Code, 0) << rows.Error;
  ASSERT_EQ(rows.Rows.size(), 4u);
  const std::vector<std::string> names = {"f1", "p1", "p2", "p3"};
  for (size_t i = 0; i < rows.Rows.size(); ++i) {
    const std::vector<TzvVariant>& row = rows.Rows[i];
    EXPECT_EQ(zvStringToUtf8(zvVarToOleStr(row[1])), names[i]);
    const bool broken = names[i] == "p3";
    EXPECT_EQ(row[2].AsBoolean(), !broken) << names[i];
    if (broken)
      EXPECT_NE(zvStringToUtf8(zvVarToOleStr(row[3])).find("Syntax error at line 1 pos "), std::string::npos);
    else
      EXPECT_TRUE(row[3].IsNull()) << names[i];
  }
  // Every routine still runs afterwards (the broken one from its stored tree).
  Ok(admin, "CALL p1(); CALL p2(2); CALL p3()");
  EXPECT_EQ(Numbers(Run(admin, "SELECT f1(ID) FROM U")), (std::vector<int64_t>{2, 3, 4}));
}
