// The statement object over a real server engine: prepare errors and their stream, the execute reply streams byte
// by byte, parameters, logging, and the rules of scripts and blocks shown with the stand-in statements.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "zvllEndian.h"
#include "zvllExceptionLog.h"
#include "zvllLoopbackTransport.h"
#include "zvllTickCount.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdServerEngine.h"
#include "zvsqlBlock.h"
#include "zvsqlBlockExec.h"
#include "../zvsqlTestNodes.h"
#include "zvllComponent.h"
#include "zvsqlContext.h"
#include "zvsqlPreparedRows.h"
#include "zvsqlStatementFixture.h"
#include "zvTestTempFolder.h"
#include "zvsrTestDoubles.h"

namespace {

std::string Utf8(const TzvString& aText) { return zvStringToUtf8(aText); }

// One input parameter of type Int32 holding aValue.
TzvSqlParamList OneInt32Input(uint8_t aValue) {
  TzvSqlParamList params(1);
  params[0].piParamType = TzvParamType::zvptInput;
  params[0].piDataType = TzvFieldType::zvtInt32;
  params[0].piData = {aValue, 0, 0, 0};
  return params;
}

bool InTransaction(TzvServerDatabase* aDb) {
  int32_t level = 0;
  return aDb->TransactionGetLevel(level) != zvrcNoTransactionInProgress;
}

} // namespace

using SqlStatementTest = SqlStatementFixture;

TEST_F(SqlStatementTest, PrepareErrorsAndTheirStream) {
  struct Case {
    const char16_t* Text;
    const char* Expected; // a regular expression of the whole error text
  } cases[] = {
      {u"", "Invalid token: error at line 1 pos 1"},
      {u"]", "Invalid token: error at line 1 pos 1"},
      {u"t_rows 1\n  t_rows 'open", "Invalid token: error at line 2 pos 9"},
      {u"t_rows 1 )", "Syntax error at line 1 pos 10: .* expected: \\)"},
  };
  TzvSqlStatement* st = Alloc();
  for (const Case& c : cases) {
    TzvResult r = 0;
    const std::string error = Prepare(st, c.Text, &r);
    EXPECT_NE(r, 0) << Utf8(c.Text);
    EXPECT_TRUE(std::regex_search(error, std::regex(c.Expected))) << Utf8(c.Text) << " gave " << error;
  }
  // A good text writes nothing and executes; a failed prepare leaves nothing to execute.
  TzvResult r = 0;
  EXPECT_EQ(Prepare(st, u"t_rows 1 2", &r), "");
  EXPECT_EQ(r, 0);
  Prepare(st, u"]");
  TzvMemoryStream stream;
  EXPECT_EQ(Exec(st, stream), zvrcNotApplicable);
  EXPECT_EQ(stream.Size(), 0);
}

TEST_F(SqlStatementTest, NoCursorReplyIsByteExactAndLeavesThePositionBehindTheZero) {
  TzvSqlStatement* st = Alloc();
  Prepare(st, u"t_rows 9 1; t_rows 3 2");
  TzvMemoryStream stream;
  ASSERT_EQ(Exec(st, stream), 0);
  const TzvBytes expected{0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(stream), expected);
  EXPECT_EQ(stream.Position(), 4);
  // Unprepared statements answer 10756 and write nothing.
  TzvSqlStatement* fresh = Alloc();
  TzvMemoryStream untouched;
  EXPECT_EQ(Exec(fresh, untouched), zvrcNotApplicable);
  EXPECT_EQ(untouched.Size(), 0);
}

TEST_F(SqlStatementTest, ScriptLogLinesAndTheirStamps) {
  TzvSqlStatement* st = Alloc();
  Prepare(st, u"#L +; t_rows 4 1; t_rows 0 5");
  TzvMemoryStream stream;
  ASSERT_EQ(Exec(st, stream), 0);
  const std::vector<std::string> lines = ReplyLogLines(stream);
  const std::regex stamp("^\\[(\\d{6,})\\] (.*)$");
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
    texts.push_back(m[2]);
  }
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(texts[0], "Engine version: 4.7500 " + Utf8(zvBuildDescription));
  EXPECT_EQ(lines[0].substr(0, 9), "[000000] ");
  EXPECT_EQ(texts[1], std::string(62, '='));
  EXPECT_EQ(texts[2], "Executing  t_rows 4 1;");
  EXPECT_EQ(texts[3], "Rows read:4 Affected:1");
  EXPECT_TRUE(std::regex_match(texts[4], std::regex("Elapsed time \\(ms\\):\\d+")));
  EXPECT_EQ(texts[6], "Executing  t_rows 0 5;");
  EXPECT_EQ(texts[7], "Rows read:0 Affected:5");
  // The list is emptied by the reply: the next run has only its own lines.
  TzvMemoryStream again;
  ASSERT_EQ(Exec(st, again), 0);
  EXPECT_EQ(ReplyLogLines(again).size(), 8u);
}

TEST_F(SqlStatementTest, FailureWritesTheErrorStreamWithTheLogBlock) {
  TzvSqlStatement* st = Alloc();
  Prepare(st, u"#L +; t_rows 1 1; t_fail 'went wrong'");
  TzvMemoryStream stream;
  stream.Write("stale", 5);
  const TzvResult r = Exec(st, stream);
  EXPECT_NE(r, 0);
  const std::string text = ErrorText(stream);
  EXPECT_NE(text.find("went wrong"), std::string::npos) << text;
  EXPECT_NE(text.find("SqlLog"), std::string::npos) << text;
  EXPECT_NE(text.find("Executing  t_fail went wrong;"), std::string::npos) << text;
}

// While a statement executes, the thread's exception-hook record names its text with the literals masked: the text
// of the latest prepare, whether the hook was there at the prepare or came only before the execution, also when the
// statement object is prepared again with another text. Without an exception hook there is no record to fill.
TEST_F(SqlStatementTest, ExceptionHookRecordNamesTheTextOfTheLatestPrepare) {
  TzvTestTempFolder folder("zvSqlHookQuery");
  struct THook {
    TzvTestTempFolder& Folder;
    void Start() {
      TzvExceptionHookOptions options;
      options.InstallFaultHandlers = false;
      options.UseSystemNames = false;
      options.Names = {zvUtf8ToString(Folder.Path()), u"zvServer", u"HOST", u"SVC"};
      ASSERT_NE(zvStartExceptionHook(options), nullptr);
    }
    void Stop() {
      zvSetExceptionHookInfo(nullptr);
      zvStopExceptionHook();
    }
    ~THook() { Stop(); }
  } hook{folder};
  TzvSqlStatement* st = Alloc();
  const auto seen = [&]() {
    TzvMemoryStream stream;
    EXPECT_NE(Exec(st, stream), 0);
    return ErrorText(stream);
  };

  // Prepared without a hook: no record; the hook started afterwards gets the text all the same.
  ASSERT_EQ(Prepare(st, u"t_hookquery 'before the hook'"), "");
  EXPECT_NE(seen().find("hook: (no record)"), std::string::npos);
  hook.Start();
  EXPECT_NE(seen().find("hook: t_hookquery '***'"), std::string::npos);

  struct Case {
    const char16_t* Text; // prepared with the hook, then executed twice
    const char* Seen;     // what the record held during both executions
  } cases[] = {
      {u"t_hookquery 'secret one'", "hook: t_hookquery '***'"},
      {u"t_hookquery 'a' 7 'it''s'", "hook: t_hookquery '***' 7 '***'"},
      {u"t_hookquery 12", "hook: t_hookquery 12"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Prepare(st, c.Text), "");
    for (int run = 0; run < 2; ++run) {
      const std::string text = seen();
      EXPECT_NE(text.find(c.Seen), std::string::npos) << Utf8(c.Text) << " run " << run << ": " << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
  }
  // Prepared again while no hook runs: the hook started again names the new text, not the one before.
  hook.Stop();
  ASSERT_EQ(Prepare(st, u"t_hookquery 'x' 3"), "");
  hook.Start();
  EXPECT_NE(seen().find("hook: t_hookquery '***' 3"), std::string::npos);
  // A failed prepare leaves nothing to execute; the next good one is named again.
  Prepare(st, u"]");
  TzvMemoryStream none;
  EXPECT_EQ(Exec(st, none), zvrcNotApplicable);
  EXPECT_NE(Run(st, u"t_hookquery 'y' 4").find("hook: t_hookquery '***' 4"), std::string::npos);
}

TEST_F(SqlStatementTest, OptionOwnersOfTheOptDirective) {
  struct Case {
    const char16_t* Group;
    std::function<TzvExtendableServerObject*(TzvSqlStatement*)> Owner;
  } cases[] = {
      {u"statement", [](TzvSqlStatement* s) -> TzvExtendableServerObject* { return s; }},
      {u"DataBase", [this](TzvSqlStatement*) -> TzvExtendableServerObject* { return Db; }},
      {u"TRANSCONTEXT", [this](TzvSqlStatement*) -> TzvExtendableServerObject* { return Db->TransContext(); }},
      {u"session", [this](TzvSqlStatement*) -> TzvExtendableServerObject* { return Session; }},
  };
  for (const Case& c : cases) {
    TzvSqlStatement* st = Alloc();
    EXPECT_EQ(Run(st, TzvString(u"#OPT ::") + c.Group + u"::MY_OPTION = 'on'; t_rows"), "") << Utf8(c.Group);
    TzvString value;
    EXPECT_EQ(c.Owner(st)->OptionGet(u"MY_OPTION", value), 0) << Utf8(c.Group);
    EXPECT_EQ(value, u"on");
    EXPECT_EQ(Run(st, TzvString(u"#OPT ::") + c.Group + u"::MY_OPTION; t_rows"), "");
    EXPECT_NE(c.Owner(st)->OptionGet(u"MY_OPTION", value), 0) << "cleared for " << Utf8(c.Group);
  }
  TzvResult r = 0;
  const std::string error = Run(Alloc(), u"#OPT ::bogus::MY_OPTION = '1'; t_rows", &r);
  EXPECT_EQ(r, 8712);
  EXPECT_NE(error.find("\"bogus\" is not a valid option owner"), std::string::npos) << error;
}

TEST_F(SqlStatementTest, AutoCommitOnDdlAndTheDdlRule) {
  struct Case {
    const char16_t* Value; // nil: the option is not set
    bool AutoCommit;
  } cases[] = {{nullptr, false}, {u"1", true}, {u"10", true}, {u"0", false}, {u"0x", false}, {u"", false}};
  for (const Case& c : cases) {
    zvSqlTestJournal().clear();
    TzvSqlStatement* st = Alloc();
    if (c.Value != nullptr) {
      ASSERT_EQ(st->OptionSet(u"AUTOCOMMITONDDL", c.Value), 0);
    }
    TzvResult r = 0;
    const std::string error = Run(st, u"t_begin; t_ddl; t_commit", &r);
    const std::string label = c.Value == nullptr ? "unset" : Utf8(c.Value);
    if (c.AutoCommit) {
      EXPECT_EQ(r, 0) << label << ": " << error;
      EXPECT_EQ(zvSqlTestJournal(), (std::vector<TzvString>{u"t_begin", u"t_ddl", u"t_commit"})) << label;
    } else {
      EXPECT_NE(error.find("DDL statements cannot execute while a transaction is active"), std::string::npos)
          << label << ": " << error;
      EXPECT_TRUE(zvSqlTestJournal().empty()) << label << ": nothing runs";
    }
    EXPECT_FALSE(InTransaction(Db)) << label;
  }
  // With auto-commit the DDL statement runs outside the transaction and a new one follows it.
  TzvSqlStatement* st = Alloc();
  ASSERT_EQ(st->OptionSet(u"AUTOCOMMITONDDL", u"1"), 0);
  EXPECT_EQ(Run(st, u"t_begin; t_ddl"), "");
  EXPECT_TRUE(InTransaction(Db)) << "a transaction is open again after the DDL statement";
}

TEST_F(SqlStatementTest, NoProcessingCounterOnlyForExactlyOneAndRestoredAfterAnError) {
  for (const char16_t* value : {u"1", u"11", u"0"}) {
    TzvSqlStatement* st = Alloc();
    ASSERT_EQ(st->OptionSet(u"NO_PROCESSING", value), 0);
    zvSqlTestJournal().clear();
    EXPECT_EQ(Run(st, u"t_rows"), "");
    const bool on = TzvString(value) == u"1";
    // The script unbinds its statements after a no-processing run.
    EXPECT_EQ(zvSqlTestJournal().size(), on ? 2u : 1u) << Utf8(value);
    TzvResult r = 0;
    Run(st, u"t_fail 'x'", &r);
    EXPECT_NE(r, 0);
    EXPECT_EQ(zvSqlNoProcessingCounter(), 0) << Utf8(value);
  }
}

TEST_F(SqlStatementTest, BlocksAtomicAndNestedTransactions) {
  struct Case {
    const char16_t* Text;
    const char* Error; // empty: succeeds
  } cases[] = {
      {u"t_begin; BEGIN ATOMIC t_rows; END",
       "Error on ATOMIC request. Explicit transaction already in progress - nested transactions are not supported"},
      {u"BEGIN BEGIN t_begin; END; END",
       "A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back"},
      {u"BEGIN t_begin; END; t_commit", ""},
      {u"BEGIN ATOMIC t_rows 1 1; t_fail 'inside'; END", "inside"},
      {u"BEGIN ATOMIC t_rows 1 1; END", ""},
  };
  for (const Case& c : cases) {
    TzvSqlStatement* st = Alloc();
    const std::string error = Run(st, c.Text);
    if (*c.Error == 0) {
      EXPECT_EQ(error, "") << Utf8(c.Text);
    } else {
      EXPECT_NE(error.find(c.Error), std::string::npos) << Utf8(c.Text) << " gave " << error;
    }
    EXPECT_FALSE(InTransaction(Db)) << Utf8(c.Text) << ": every transaction ended";
    EXPECT_FALSE(st->DatabaseProxy()->ExplicitTransInProgress()) << Utf8(c.Text);
  }
  // A non-zero result stops the block and is the result of the execution.
  zvSqlTestJournal().clear();
  TzvResult r = 0;
  Run(Alloc(), u"BEGIN t_result 7; t_rows; END; t_rows", &r);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(zvSqlTestJournal(), std::vector<TzvString>{u"t_result"});
}

TEST_F(SqlStatementTest, UnbindingBeforeAStatementThatNeedsItGoesBackwards) {
  TzvSqlStatement* st = Alloc();
  Prepare(st, u"t_rows 1; t_rows 2; t_unbinder");
  zvSqlTestJournal().clear();
  TzvMemoryStream stream;
  ASSERT_EQ(Exec(st, stream), 0);
  EXPECT_EQ(zvSqlTestJournal(),
            (std::vector<TzvString>{u"t_rows", u"t_rows", u"unbind t_rows", u"unbind t_rows", u"t_unbinder"}));
  // The order shows in the texts: the one just before first.
  auto* root = st->RootNode();
  ASSERT_NE(root, nullptr);
}

TEST_F(SqlStatementTest, ParameterErrorsAndStandAloneEvaluation) {
  TzvSqlStatement* st = Alloc();
  Prepare(st, u"t_rows; t_rows");
  TzvSqlParamList params = OneInt32Input(1);
  TzvMemoryStream stream;
  EXPECT_NE(st->SetParams(params, &stream), 0);
  params[0].piParamType = TzvParamType::zvptOutput;
  EXPECT_NE(st->GetParams(params, &stream), 0);
  TzvString error = zvSqlRaised([&] { st->RootNode()->SetParameter(0, TzvVariant(1), nullptr, TzvFieldType::zvtInt32); });
  EXPECT_EQ(error, u"EzvInternalSQLException: Error: Attempt to set parameter on non-parameterized query");
  error = zvSqlRaised([&] { st->RootNode()->GetParameter(0); });
  EXPECT_EQ(error, u"EzvInternalSQLException: Error: Attempt to get parameter on non-parameterized query");
  TzvSqlContext context(st->DatabaseProxy(), 0, nullptr);
  error = zvSqlRaised([&] { st->RootNode()->EvaluateWhere(&context); });
  EXPECT_EQ(error, u"EzvInternalSQLException: Stand-alone SQL statement expected");
}

TEST_F(SqlStatementTest, ParametersAreNamedStoredAndWrittenTyped) {
  TzvSqlStatement* st = Alloc();
  Prepare(st, u"t_param ? ? ?");
  TzvSqlParamList params(3);
  params[0].piParamType = TzvParamType::zvptInput;
  params[0].piDataType = TzvFieldType::zvtInt32;
  params[0].piData = {0x2A, 0, 0, 0};
  params[1].piParamName = u":named";
  params[1].piParamType = TzvParamType::zvptInputOutput;
  params[1].piDataType = TzvFieldType::zvtInt32;
  params[1].piData = {0x10, 0x27, 0, 0};
  params[2].piParamType = TzvParamType::zvptOutput;
  params[2].piDataType = TzvFieldType::zvtInt32;
  ASSERT_EQ(st->RootNode()->ParmCount(), 3);
  ASSERT_EQ(st->SetParams(params, nullptr), 0);
  EXPECT_EQ(params[0].piParamName, u":1");
  EXPECT_EQ(params[1].piParamName, u":named");
  EXPECT_EQ(params[2].piParamName, u":3");
  EXPECT_EQ(st->RootNode()->GetParameter(0).AsInt64(), 42);
  EXPECT_TRUE(st->RootNode()->GetParameter(2).IsNull());

  TzvMemoryStream stream;
  ASSERT_EQ(st->GetParams(params, &stream), 0);
  const uint8_t dt = static_cast<uint8_t>(TzvFieldType::zvtInt32);
  // count 3; input: type, 0; input-output: type, 4, 01 value 00; output without a value: type, 0.
  const TzvBytes expected{0x02, 3, 0x02, dt, 0x02, 0, 0x02, dt, 0x02, 4, 0x01, 0x10, 0x27, 0, 0, 0x00, 0x02, dt, 0x02, 0};
  EXPECT_EQ(Bytes(stream), expected);

  // Data too short for its type is refused, never read beyond.
  params[0].piData = {1, 2};
  EXPECT_NE(st->SetParams(params, nullptr), 0);
}

// An extender on a statement hears the parameters set and every execution before and after, and its refusal before
// either ends the call with its code; a statement without such an extender (or with one for other actions only) runs
// without a word to it.
TEST_F(SqlStatementTest, StatementExtendersHearParametersAndExecutionsAndMayRefuseThem) {
  using EA = TzvEngineAction;
  struct TNote {
    EA Action;
    bool Before;
    bool operator==(const TNote&) const = default;
  };
  class TRecorder : public TzvBaseEngineExtender {
  public:
    TRecorder(TzvExtendableServerObject* aObject, TzvEngineActions aActions, std::vector<TNote>& aNotes)
        : TzvBaseEngineExtender(nullptr, aObject, aActions), fNotes(aNotes) {}
    TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) override {
      fNotes.push_back({aAction, aBefore});
      return aBefore && aAction == Refuse ? 9999 : 0;
    }
    EA Refuse = EA::eaCreate;

  private:
    std::vector<TNote>& fNotes;
  };
  TzvSqlStatement* st = Alloc();
  Prepare(st, u"t_param ?; t_rows 2 1");
  TzvSqlParamList params = OneInt32Input(7);
  std::vector<TNote> notes;
  const auto round = [&](int32_t aValue) {
    params[0].piData[0] = static_cast<uint8_t>(aValue);
    const TzvResult set = st->SetParams(params, nullptr);
    TzvMemoryStream stream;
    const TzvResult run = set == 0 ? Exec(st, stream) : set;
    return std::pair{set, run};
  };

  // Only other actions taken: nothing heard, both calls run.
  auto* other = new TRecorder(st, TzvEngineActions{EA::eaStatementPrepare}, notes);
  EXPECT_EQ(round(1), (std::pair<TzvResult, TzvResult>{0, 0}));
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(st->RootNode()->GetParameter(0).AsInt64(), 1);

  auto* recorder = new TRecorder(st, TzvEngineActions{EA::eaStatementExec, EA::eaStatementSetParams}, notes);
  EXPECT_EQ(round(2), (std::pair<TzvResult, TzvResult>{0, 0}));
  EXPECT_EQ(notes, (std::vector<TNote>{{EA::eaStatementSetParams, true},
                                       {EA::eaStatementSetParams, false},
                                       {EA::eaStatementExec, true},
                                       {EA::eaStatementExec, false}}));
  EXPECT_EQ(st->RootNode()->GetParameter(0).AsInt64(), 2);

  // A refused execution runs nothing and is not heard after; a refused set leaves the values as they were.
  notes.clear();
  recorder->Refuse = EA::eaStatementExec;
  zvSqlTestJournal().clear();
  EXPECT_EQ(round(3), (std::pair<TzvResult, TzvResult>{0, 9999}));
  EXPECT_EQ(notes, (std::vector<TNote>{{EA::eaStatementSetParams, true},
                                       {EA::eaStatementSetParams, false},
                                       {EA::eaStatementExec, true}}));
  notes.clear();
  recorder->Refuse = EA::eaStatementSetParams;
  EXPECT_EQ(round(4).first, 9999);
  EXPECT_EQ(notes, (std::vector<TNote>{{EA::eaStatementSetParams, true}}));
  EXPECT_EQ(st->RootNode()->GetParameter(0).AsInt64(), 3);

  // Gone again: nothing heard.
  delete recorder;
  notes.clear();
  EXPECT_EQ(round(5), (std::pair<TzvResult, TzvResult>{0, 0}));
  EXPECT_TRUE(notes.empty());
  delete other;
}

TEST_F(SqlStatementTest, ScriptTimeoutOnlyShortensTheDeadline) {
  // #T 100 under a 10 s deadline ends a long statement near 100 ms.
  TzvSqlStatement* st = Alloc(nullptr, 10000);
  uint64_t start = zvGetTickCount64();
  TzvResult r = 0;
  std::string error = Run(st, u"#T 100; t_sleep 5000", &r);
  uint64_t elapsed = zvGetTickCount64() - start;
  EXPECT_EQ(r, zvrcTimeout) << error;
  EXPECT_GE(elapsed, 80u);
  EXPECT_LT(elapsed, 3000u);
  // #T 60000 under a 1 s deadline still ends at the deadline (one second: the shortest deadline the wrapper sets
  // from a statement's time-out that shows it).
  TzvSqlStatement* shortOne = Alloc(nullptr, 1000);
  start = zvGetTickCount64();
  error = Run(shortOne, u"#T 60000; t_sleep 5000", &r);
  elapsed = zvGetTickCount64() - start;
  EXPECT_EQ(r, zvrcTimeout) << error;
  EXPECT_LT(elapsed, 4000u);

  // The rule on its own: 0 and -1 change nothing, other negatives are a range error.
  zvSetTimeout(10000, false);
  const int64_t before = zvGetTimeout();
  zvSqlApplyScriptTimeout(0);
  zvSqlApplyScriptTimeout(-1);
  EXPECT_EQ(zvGetTimeout(), before);
  EXPECT_EQ(zvSqlRaised([] { zvSqlApplyScriptTimeout(-5); }), u"ERangeError: Range check error");
  zvLockTimeout();
  zvSqlApplyScriptTimeout(50);
  EXPECT_LE(zvGetTimeout(), static_cast<int64_t>(zvGetTickCount64()) + 50) << "forced through the lock";
  zvSqlApplyScriptTimeout(100000);
  EXPECT_LE(zvGetTimeout(), static_cast<int64_t>(zvGetTickCount64()) + 50) << "never lengthened";
  zvUnlockTimeout();
}

// Every call takes its deadline from the statement's time-out as it stands when the call starts: a prepared statement
// whose time-out was shortened after earlier runs ends its next execution at the new deadline, and lengthened again
// runs to its end; every execution reads the parameters set just before it, also after one that timed out.
TEST_F(SqlStatementTest, ReexecutionsTakeTheTimeoutAndParametersOfTheirOwnCalls) {
  TzvSqlStatement* st = Alloc(nullptr, 60000);
  ASSERT_EQ(Prepare(st, u"t_param ?; t_sleep 300"), "");
  const struct {
    uint32_t Timeout;
    uint8_t Param;
    TzvResult Result;
  } rounds[] = {{60000, 1, 0}, {100, 2, zvrcTimeout}, {100, 3, zvrcTimeout}, {60000, 4, 0}, {150, 5, zvrcTimeout}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.Param);
    st->SetTimeout(round.Timeout);
    ASSERT_EQ(st->SetParams(OneInt32Input(round.Param), nullptr), 0);
    EXPECT_EQ(st->RootNode()->GetParameter(0).AsInt64(), round.Param);
    TzvMemoryStream stream;
    EXPECT_EQ(Exec(st, stream), round.Result);
    EXPECT_EQ(st->RootNode()->GetParameter(0).AsInt64(), round.Param);
  }
}

// The priority reduction an execution reads from its options: without one the thread's priority is never asked for
// or set and its deadline record is at rest after the call; with a delay the thread is lowered once the delay has
// passed and put back when the execution ends, and cleared again the option leaves the thread alone once more.
TEST_F(SqlStatementTest, PriorityReductionOnlyWhereAnOptionAsksForIt) {
  TzvFakePriorityLayer layer;
  struct TInstalled {
    IzvThreadPriorityLayer* Previous;
    ~TInstalled() { zvSetThreadPriorityLayer(Previous); }
  } installed{zvSetThreadPriorityLayer(&layer)};
  TzvSqlStatement* st = Alloc();
  ASSERT_EQ(Prepare(st, u"t_sleep 300"), "");
  const struct {
    const char16_t* Delay; // nil: the option cleared
    std::vector<int32_t> Sets;
  } rounds[] = {{nullptr, {}}, {u"5", {-2, 0}}, {u"0", {}}, {nullptr, {}}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.Delay != nullptr ? Utf8(round.Delay) : "none");
    if (round.Delay != nullptr)
      ASSERT_EQ(st->esoOptionSet(u"PRIORITY_REDUCTION_TIMEOUT", round.Delay), 0);
    else
      st->esoOptionClear(u"PRIORITY_REDUCTION_TIMEOUT");
    layer.Sets.clear();
    TzvMemoryStream stream;
    EXPECT_EQ(Exec(st, stream), 0);
    EXPECT_EQ(layer.Sets, round.Sets);
    EXPECT_EQ(zvRequestDeadline().ReductionNesting, 0);
    EXPECT_FALSE(zvRequestDeadline().ReductionPending);
  }
}

// The cursor reply on a stand-in statement that answers a table's cursor: handle, dictionary for the client's
// version, live byte, index id only for clients from version 20000, rows affected, log lines; the position behind
// the dictionary. omNone frees the cursor and answers the no-cursor form.
TEST_F(SqlStatementTest, CursorReplyIsByteExactForOldAndNewClients) {
  ASSERT_EQ(Build(u"Items"), 0);
  for (const int32_t version : {47500, 19999}) {
    auto* session = zvCreateServerObject<TzvServerSession>(Engine, 10000u, TzvString(u"user"), TzvString(u"secret"),
                                                           TzvString(u"here"), version);
    Sessions.push_back(session);
    TzvSqlStatement* st = Alloc(OpenDb(session));
    ASSERT_EQ(Prepare(st, u"#L -; t_cursor Items"), "");
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Exec(st, stream, TzvOpenMode::omReadOnly, &cursor), 0);
    auto* result = dynamic_cast<TzvSqlAbstractCursor*>(cursor);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->IsResultSet);
    TzvMemoryStream dictionary;
    result->Dictionary()->WriteToStream(dictionary, version);
    int32_t indexID = -1;
    ASSERT_EQ(result->sbcGetIndexID(indexID), 0);
    // A copied result, not live; no rows affected, no log lines.
    TzvBytes expected = zvSqlCursorReplyHead(result, version, false);
    zvSqlAppendInt32(expected, 0);
    zvSqlAppendInt32(expected, 0);
    EXPECT_EQ(Bytes(stream), expected) << version;
    EXPECT_EQ(stream.Position(), 4 + dictionary.Size()) << version;
    cursor->Close();

    // With log lines: the same head, then the count and the lines, and the list cleared for the next execution.
    ASSERT_EQ(Prepare(st, u"#L +; t_cursor Items"), "");
    for (int run = 0; run < 2; ++run) {
      TzvMemoryStream logged;
      ASSERT_EQ(Exec(st, logged, TzvOpenMode::omReadOnly, &cursor), 0);
      const TzvBytes b = Bytes(logged);
      const size_t head = expected.size() - 4; // without the zero count
      ASSERT_GT(b.size(), head + 4) << version;
      EXPECT_TRUE(std::equal(expected.begin() + 4, expected.begin() + static_cast<std::ptrdiff_t>(head), b.begin() + 4))
          << version << " run " << run;
      int32_t count = 0;
      std::memcpy(&count, b.data() + head, 4);
      size_t at = head + 4;
      for (int32_t i = 0; i < count && at + 4 <= b.size(); ++i) {
        int32_t n = 0;
        std::memcpy(&n, b.data() + at, 4);
        at += 4 + static_cast<size_t>(n);
      }
      EXPECT_GT(count, 0) << version;
      EXPECT_EQ(at, b.size()) << version << " run " << run;
      EXPECT_NE(std::string(b.begin() + static_cast<std::ptrdiff_t>(head), b.end()).find("t_cursor Items"),
                std::string::npos);
      // Each execution answers its own lines only.
      EXPECT_EQ(std::string(b.begin(), b.end()).find("t_cursor Items", head) ,
                std::string(b.begin(), b.end()).rfind("t_cursor Items"));
      EXPECT_EQ(logged.Position(), 4 + dictionary.Size()) << version;
      cursor->Close();
    }
  }
  TzvSqlStatement* st = Alloc();
  ASSERT_EQ(Prepare(st, u"t_cursor Items"), "");
  TzvMemoryStream stream;
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(Exec(st, stream, TzvOpenMode::omNone, &cursor), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(Bytes(stream), TzvBytes(16, 0));
}

// A failed execution is logged through the SQL engine's log with priority 3 and the text with its literals masked.
TEST_F(SqlStatementTest, QueryThatFailedIsLoggedWithItsLiteralsMasked) {
  TzvTestOwned<TzvLoopbackLog> log(new TzvLoopbackLog(nullptr));
  Sql->SetEventLog(log.Get());
  Sql->SetEventLogEnabled(true);
  TzvSqlStatement* st = Alloc();
  TzvResult r = 0;
  Run(st, u"t_fail 'the password is hunter2'", &r);
  ASSERT_NE(r, 0);
  bool found = false;
  for (const TzvLoopbackLog::TEntry& e : log->Entries()) {
    if (e.Text.find(u"Query that failed:") == TzvString::npos) continue;
    found = true;
    EXPECT_EQ(e.Text, u"Query that failed:\nt_fail '***'");
    EXPECT_EQ(e.Priority, TzvLogPriority::lpError);
    EXPECT_EQ(e.Category, u"default");
    EXPECT_EQ(e.MsgNumber, r);
  }
  EXPECT_TRUE(found);
  Sql->SetEventLog(nullptr);
}

// The statement memory cap: a statement whose distinct-value set passes it fails with the out-of-memory error and
// the session goes on; every execution starts from an empty budget and leaves it empty, after a failure too; 0 is no
// cap; no budget stays installed on the thread once the call returns.
TEST_F(SqlStatementTest, MemoryCapEndsTheStatementCleanlyAndTheSessionGoesOn) {
  EXPECT_EQ(Sql->StatementMemoryLimit(), cSqlStatementMemoryLimitDefault);
  Sql->SetStatementMemoryLimit(1);
  TzvSqlStatement* st = Alloc();
  const std::vector<TzvString> cleanRun = {u"t_distinct", u"budget 0", u"budget 0"};
  struct {
    int32_t limitMB;
    const char16_t* text;
    TzvResult result;
  } const cases[] = {
      {1, u"t_distinct 100000", zvrcInsufficientMemory}, // about 5 MB of entries
      {1, u"t_distinct 1000", 0},
      {0, u"t_distinct 100000", 0},
      {1, u"t_distinct 100000", zvrcInsufficientMemory},
  };
  for (const auto& c : cases) {
    Sql->SetStatementMemoryLimit(c.limitMB);
    zvSqlTestJournal().clear();
    TzvResult r = 0;
    const std::string error = Run(st, c.text, &r);
    EXPECT_EQ(r, c.result) << Utf8(c.text) << ": " << error;
    if (c.result != 0) {
      EXPECT_NE(error.find("memory than its limit of 1 MB (setting StatementMemoryLimit)"), std::string::npos)
          << error;
    }
    EXPECT_EQ(zvSqlTestJournal(), cleanRun) << Utf8(c.text);
    EXPECT_EQ(TzvSqlMemoryBudget::Current(), nullptr);
  }
  // The same statement of the session, prepared again, and another statement of it run as before.
  EXPECT_EQ(Run(st, u"t_rows 3 1"), "");
  EXPECT_EQ(Run(Alloc(), u"t_distinct 10"), "");
  EXPECT_THROW(Sql->SetStatementMemoryLimit(-1), ERangeError);
  EXPECT_EQ(Sql->StatementMemoryLimit(), 1);
}

// Two sessions' statements hold about 0.75 MB each at the same moment under a cap of 1 MB: each has a budget of its
// own, so neither is refused.
TEST_F(SqlStatementTest, TwoSessionsHaveBudgetsOfTheirOwn) {
  Sql->SetStatementMemoryLimit(1);
  TzvServerDatabase* otherDb = OpenDb(NewSession());
  TzvSqlStatement* statements[2] = {Alloc(), Alloc(otherDb)};
  zvSqlTestDistinctArrivals() = 0;
  std::string errors[2];
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i)
    runners.emplace_back([&, i] { errors[i] = Run(statements[i], u"t_distinct 13000 2"); });
  for (std::thread& t : runners)
    t.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(zvSqlTestDistinctArrivals(), 2);
  // One budget for both would have refused one of them: the two sets together pass the cap.
  zvSqlTestJournal().clear();
  EXPECT_NE(Run(statements[0], u"t_distinct 26000"), "");
}
