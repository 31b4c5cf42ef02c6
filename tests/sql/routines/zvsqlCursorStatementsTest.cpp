// OPEN, FETCH and CLOSE: their node streams against written-out bytes, printing, comparison and copies; and, on the
// real engine, what the behaviour files cannot see: the use lock and the cursor state after a failed OPEN, cursors
// left open when a run ends, the request deadline locked around CLOSE INACTIVE also when the session raises, and
// the rights of the calling user at OPEN.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "../exec/zvsqlTableExpTestTrees.h"
#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlBlock.h"
#include "zvsqlClientRun.h"
#include "zvsqlContext.h"
#include "zvsqlEngine.h"
#include "zvsqlParmDef.h"
#include "zvsqlProcStatements.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpSelect.h"
#include "zvsrRequestDeadline.h"

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Nodes without a database

class SqlCursorNodes : public SqlDefinitionGrammarBase {
protected:
  TzvSqlRootNode& Statement(const char16_t* aText) {
    TzvSqlBlock& block = Script(aText);
    EXPECT_EQ(block.Count(), 1) << zvStringToUtf8(aText);
    return *block.Statement(0);
  }
};

TzvBytes zvqCursorBytes(std::initializer_list<TzvBytes> aParts) {
  TzvBytes all;
  for (const TzvBytes& part : aParts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

TzvBytes zvqLStr(const std::string& aText) {
  TzvBytes bytes;
  zvqPutLString(bytes, aText);
  return bytes;
}

TzvBytes zvqInt(int32_t aValue) {
  TzvBytes bytes;
  zvqPutInt(bytes, aValue);
  return bytes;
}

} // namespace

TEST_F(SqlCursorNodes, StreamsWriteTheseBytesAndReadBackEqual) {
  auto& fetchAbs = dynamic_cast<TzvSqlFetchStatement&>(Statement(u"FETCH ABSOLUTE 3 FROM c INTO a, b"));
  ASSERT_NE(fetchAbs.FPosExpr, nullptr);
  const TzvBytes three = zvqStreamBytes(*fetchAbs.FPosExpr);
  struct TCase {
    const char16_t* Text;
    int32_t Version;
    TzvBytes Data; // after the node's envelope
  } cases[] = {
      {u"\n\nOPEN c", 1, zvqCursorBytes({zvqLStr("c"), zvqInt(3)})},
      {u"CLOSE Cur", 1, zvqLStr("Cur")},
      {u"CLOSE INACTIVE TABLES", 2, zvqCursorBytes({zvqLStr(""), zvqInt(1)})},
      {u"CLOSE INACTIVE FOLDERS", 2, zvqCursorBytes({zvqLStr(""), zvqInt(2)})},
      {u"FETCH FROM c INTO a", 1, zvqCursorBytes({zvqLStr("c"), {0, 0}, zvqInt(1), zvqLStr("a")})},
      {u"FETCH NEXT FROM c INTO a, b", 1,
       zvqCursorBytes({zvqLStr("c"), {1, 0}, zvqInt(2), zvqLStr("a"), zvqLStr("b")})},
      {u"FETCH LAST FROM c INTO a", 1, zvqCursorBytes({zvqLStr("c"), {4, 0}, zvqInt(1), zvqLStr("a")})},
      {u"FETCH ABSOLUTE 3 FROM c INTO a, b", 1,
       zvqCursorBytes({zvqLStr("c"), {5, 1}, three, zvqInt(2), zvqLStr("a"), zvqLStr("b")})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlRootNode& node = Statement(c.Text);
    EXPECT_EQ(node.GetVersion(), c.Version);
    EXPECT_EQ(zvqStreamBytes(node, false), c.Data);
    TzvNodePtr<TzvSqlRootNode> read = zvqRoundTrip(node);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->Equals(&node));
    EXPECT_TRUE(node.Equals(read.get()));
    EXPECT_EQ(read->ToString(), node.ToString());
    EXPECT_EQ(zvqStreamBytes(*read), zvqStreamBytes(node));
    // OPEN streams its line; CLOSE and FETCH do not, and report line 0 when read.
    EXPECT_EQ(read->SourceLine(), dynamic_cast<TzvSqlOpenStatement*>(&node) != nullptr ? 3 : 0);
    TzvNodePtr<TzvSqlNode> copy(node.Clone(nullptr));
    EXPECT_TRUE(copy->Equals(&node));
    EXPECT_EQ(copy->ToString(), node.ToString());
  }
}

TEST_F(SqlCursorNodes, NamesOutsideCodePage1252AreWrittenWide) {
  auto& open = dynamic_cast<TzvSqlOpenStatement&>(Statement(u"OPEN c"));
  auto& close = dynamic_cast<TzvSqlCloseStatement&>(Statement(u"CLOSE c"));
  auto& fetch = dynamic_cast<TzvSqlFetchStatement&>(Statement(u"FETCH RELATIVE -2 FROM c INTO a, b"));
  open.SetCursorNameStr(u"\u4e2d");
  close.SetCursorNameStr(u"\u4e2d");
  fetch.FTargets[1] = u"\u00e9\u4e2d";
  EXPECT_EQ(open.GetVersion(), 2);
  EXPECT_EQ(close.GetVersion(), 3);
  EXPECT_EQ(fetch.GetVersion(), 2);
  for (TzvSqlRootNode* node : {static_cast<TzvSqlRootNode*>(&open), static_cast<TzvSqlRootNode*>(&close),
                               static_cast<TzvSqlRootNode*>(&fetch)}) {
    TzvNodePtr<TzvSqlRootNode> read = zvqRoundTrip(*node);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->Equals(node));
    EXPECT_EQ(read->ToString(), node->ToString());
  }
}

// A FETCH position or CLOSE kind outside the enumeration is refused when the node is read.
TEST_F(SqlCursorNodes, ReadingRefusesAPositionOrKindOutsideTheEnumeration) {
  TzvBytes fetch = zvqStreamBytes(Statement(u"FETCH NEXT FROM c INTO a"));
  TzvBytes close = zvqStreamBytes(Statement(u"CLOSE INACTIVE TABLES"));
  const size_t fetchPosition = fetch.size() - (4 + 5) - 1 - 1; // before: the Bool of the expression, count, "a"
  ASSERT_EQ(fetch[fetchPosition], 1);
  for (uint8_t position : {7, 255}) {
    fetch[fetchPosition] = position;
    EXPECT_EQ(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(fetch)); }),
              "Invalid node stream: FETCH position " + std::to_string(position));
  }
  for (int32_t kind : {3, -1}) {
    close.resize(close.size() - 4);
    zvqPutInt(close, kind);
    EXPECT_EQ(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(close)); }),
              "Invalid node stream: CLOSE kind " + std::to_string(kind));
  }
  // A target count beyond the bytes left.
  fetch[fetchPosition] = 1;
  fetch.resize(fetch.size() - 5);
  fetch.resize(fetch.size() - 4);
  zvqPutInt(fetch, 1000000);
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(fetch)); }).find("Invalid node stream"),
            std::string::npos);
}

TEST_F(SqlCursorNodes, PrintedForms) {
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"OPEN c", "OPEN c"},
      {u"CLOSE c", "CLOSE c"},
      {u"CLOSE INACTIVE TABLES", "CLOSE INACTIVE TABLES"},
      {u"CLOSE INACTIVE FOLDERS", "CLOSE INACTIVE FOLDERS"},
      {u"FETCH FROM c INTO a", "FETCH CURRENT FROM c INTO a"},
      {u"FETCH CURRENT FROM c INTO a", "FETCH CURRENT FROM c INTO a"},
      {u"FETCH NEXT FROM c INTO a, b", "FETCH NEXT FROM c INTO a, b"},
      {u"FETCH PRIOR FROM c INTO a", "FETCH PRIOR FROM c INTO a"},
      {u"FETCH FIRST FROM c INTO a", "FETCH FIRST FROM c INTO a"},
      {u"FETCH LAST FROM c INTO a", "FETCH LAST FROM c INTO a"},
      {u"FETCH ABSOLUTE 3 FROM c INTO a, b", "FETCH ABSOLUTE 3 FROM c INTO a, b"},
      {u"FETCH RELATIVE -1 FROM c INTO a", "FETCH RELATIVE - 1 FROM c INTO a"},
  };
  // Every printed form parses back to an equal statement ("RELATIVE - 1" is the unary minus as expressions print
  // it).
  for (const auto& [text, printed] : cases) {
    EXPECT_EQ(zvStringToUtf8(Statement(text).ToString()), printed) << zvStringToUtf8(text);
    EXPECT_TRUE(Statement(text).Equals(&Statement(zvUtf8ToString(printed).c_str()))) << printed;
  }
}

// Cursor names are plain identifiers in all four statements: a quoted name is refused by DECLARE as by OPEN, FETCH
// and CLOSE, so no cursor can be declared that the others could not name.
TEST_F(SqlCursorNodes, QuotedCursorNamesAreRefusedAlike) {
  for (const char16_t* text : {u"DECLARE \"c\" CURSOR FOR SELECT a FROM t", u"OPEN \"c\"",
                               u"FETCH NEXT FROM \"c\" INTO a", u"CLOSE \"c\""})
    EXPECT_NE(zvqRaised([&] { Script(text); }).find("Syntax error at line 1 pos "), std::string::npos)
        << zvStringToUtf8(text);
}

// Cursor names compare without regard to case; targets, positions, row numbers and close kinds exactly.
TEST_F(SqlCursorNodes, EqualsIgnoresCaseInCursorNamesOnly) {
  const std::tuple<const char16_t*, const char16_t*, bool> cases[] = {
      {u"OPEN c", u"OPEN C", true},
      {u"OPEN c", u"OPEN d", false},
      {u"CLOSE c", u"CLOSE C", true},
      {u"CLOSE INACTIVE TABLES", u"CLOSE INACTIVE FOLDERS", false},
      {u"CLOSE INACTIVE TABLES", u"CLOSE INACTIVE TABLES", true},
      {u"FETCH NEXT FROM c INTO a", u"FETCH NEXT FROM C INTO a", true},
      {u"FETCH NEXT FROM c INTO a", u"FETCH NEXT FROM c INTO A", false},
      {u"FETCH NEXT FROM c INTO a", u"FETCH NEXT FROM c INTO a, b", false},
      {u"FETCH NEXT FROM c INTO a", u"FETCH PRIOR FROM c INTO a", false},
      {u"FETCH ABSOLUTE 2 FROM c INTO a", u"FETCH ABSOLUTE 3 FROM c INTO a", false},
      {u"FETCH ABSOLUTE 2 FROM c INTO a", u"FETCH RELATIVE 2 FROM c INTO a", false},
      {u"OPEN c", u"CLOSE c", false},
  };
  for (const auto& [left, right, equal] : cases) {
    SCOPED_TRACE(zvStringToUtf8(left) + " / " + zvStringToUtf8(right));
    TzvSqlRootNode& a = Statement(left);
    TzvSqlRootNode& b = Statement(right);
    EXPECT_EQ(a.Equals(&b), equal);
    EXPECT_EQ(b.Equals(&a), equal);
  }
  // Assign takes only its own class; a FETCH copy drops what the target held before.
  TzvSqlRootNode& open = Statement(u"OPEN c");
  EXPECT_NE(zvqRaised([&] { open.Assign(Statement(u"CLOSE c")); }).find("not compatible"), std::string::npos);
  auto& target = dynamic_cast<TzvSqlFetchStatement&>(Statement(u"FETCH ABSOLUTE 9 FROM x INTO p, q, r"));
  target.Assign(Statement(u"FETCH NEXT FROM c INTO a"));
  EXPECT_EQ(zvStringToUtf8(target.ToString()), "FETCH NEXT FROM c INTO a");
  EXPECT_EQ(target.FPosExpr, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// On the engine

namespace {

// A session whose CloseInactiveTables / CloseInactiveFolders record the deadline's lock count and raise or answer.
class TzvqCloseSession : public TzvServerSession {
public:
  using TzvServerSession::TzvServerSession;
  TzvResult CloseInactiveTables() override { return Answer(); }
  TzvResult CloseInactiveFolders() override { return Answer(); }
  TzvResult Answer() {
    LockCountSeen = zvRequestDeadline().LockCount;
    // A new deadline set inside the call is ignored while the deadline is locked.
    const int64_t deadline = zvGetTimeout();
    zvSetTimeout(1, false);
    DeadlineKept = zvGetTimeout() == deadline;
    if (Raise) throw EzvInternalSQLException(TzvString(u"session refused"));
    return Code;
  }
  bool Raise = false;
  TzvResult Code = 0;
  int32_t LockCountSeen = -1;
  bool DeadlineKept = false;
};

class SqlCursorRun : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    zvSetTimeout(0, true);
    ASSERT_EQ(Build(u"t"), 0);
    Proxy = NewProxy();
    TzvSqlContext context(Proxy, 0, nullptr);
    ASSERT_EQ(Run(u"INSERT INTO t (ID, Name) VALUES (1, 'a'), (2, 'b')", context), "");
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    Sql->Free();
  }
  TzvSqlBlock& Compile(const TzvString& aSql, TzvSqlDatabaseProxy* aProxy = nullptr) {
    Scripts.push_back(zvSqlCompileScript(aSql));
    Scripts.back().Root->BindDatabase(aProxy != nullptr ? aProxy : Proxy, nullptr);
    return *Scripts.back().Root;
  }
  // Runs aSql's statements in aContext (locals defined); the message raised, "" when it ran.
  std::string Run(const TzvString& aSql, TzvSqlContext& aContext, TzvSqlDatabaseProxy* aProxy = nullptr,
                  TzvResult* aResult = nullptr) {
    TzvSqlBlock& script = Compile(aSql, aProxy);
    aContext.DefineLocals(zvSqlCollectLocals(&script));
    return zvqRaised([&] {
      bool live = false;
      TzvSqlTableProxy* cursor = nullptr;
      int32_t read = 0, affected = 0;
      const TzvResult result = script.Execute(&aContext, live, cursor, read, affected);
      if (aResult != nullptr) *aResult = result;
    });
  }
  static TzvSqlParmDef* CursorOf(TzvSqlBlock& aScript) {
    for (TzvSqlRootNode* statement : aScript.StatementList())
      if (auto* declare = dynamic_cast<TzvSqlDECLAREStatement*>(statement); declare && declare->FCursorSelect)
        return declare->FLocalList.front();
    return nullptr;
  }

  TzvSqlEngine* Sql = nullptr;
  TzvSqlDatabaseProxy* Proxy = nullptr;
  std::vector<TzvSqlCompiledScript> Scripts;
};

} // namespace

// A query that fails at OPEN leaves the cursor closed and gives the use lock back at once; the cursor opens later.
TEST_F(SqlCursorRun, AFailedOpenLeavesTheCursorClosedWithoutItsLock) {
  TzvSqlContext context(Proxy, 0, nullptr);
  EXPECT_NE(Run(u"DECLARE c CURSOR FOR SELECT ID FROM gone; OPEN c", context), "");
  TzvSqlParmDef* def = CursorOf(*Scripts.back().Root);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->CursorTable, nullptr);
  EXPECT_FALSE(def->FCursorSelectLocked);
  EXPECT_EQ(static_cast<TzvSqlSELECT*>(def->Query)->LockContainer()->UseCount(), 0);
  EXPECT_EQ(context.OpenCursorCount(), 0);
  EXPECT_EQ(context.FetchStatus, -1);
  // The table appears; the same compiled cursor now opens, holding the lock until CLOSE.
  ASSERT_EQ(Build(u"gone"), 0);
  TzvSqlBlock& script = *Scripts.back().Root;
  TzvSqlContext again(Proxy, 0, nullptr);
  again.DefineLocals(zvSqlCollectLocals(&script));
  bool live = false;
  TzvSqlTableProxy* cursor = nullptr;
  int32_t read = 0, affected = 0;
  EXPECT_EQ(script.Execute(&again, live, cursor, read, affected), 0);
  EXPECT_NE(def->CursorTable, nullptr);
  EXPECT_TRUE(def->FCursorSelectLocked);
  EXPECT_EQ(again.OpenCursorCount(), 1);
  EXPECT_EQ(again.FetchStatus, 0);
}

// A run that ends with a cursor open closes it: the lock is given back and the definition forgets the table.
TEST_F(SqlCursorRun, ARunEndingWithAnOpenCursorClosesIt) {
  TzvSqlParmDef* def = nullptr;
  TzvSqlSELECT* query = nullptr;
  {
    TzvSqlContext context(Proxy, 0, nullptr);
    ASSERT_EQ(Run(u"DECLARE a INTEGER; DECLARE c CURSOR FOR SELECT ID FROM t; OPEN c; FETCH NEXT FROM c INTO a",
                  context),
              "");
    def = CursorOf(*Scripts.back().Root);
    query = static_cast<TzvSqlSELECT*>(def->Query);
    EXPECT_EQ(query->LockContainer()->UseCount(), 1);
    EXPECT_EQ(context.GetValue(u"a").AsInt64(), 1);
  }
  EXPECT_EQ(def->CursorTable, nullptr);
  EXPECT_FALSE(def->FCursorSelectLocked);
  EXPECT_EQ(query->LockContainer()->UseCount(), 0);
  // Freeing the tree with a cursor still open gives its lock back too (the context outlives the tree here).
  TzvSqlContext context(Proxy, 0, nullptr);
  ASSERT_EQ(Run(u"DECLARE c CURSOR FOR SELECT ID FROM t; OPEN c", context), "");
  EXPECT_EQ(context.OpenCursorCount(), 1);
  Scripts.pop_back();
  EXPECT_EQ(context.OpenCursorCount(), 0);
}

// The request deadline is locked while CLOSE INACTIVE runs and unlocked afterwards, also when the session raises;
// the statement answers the session's code and sets the status to -1.
TEST_F(SqlCursorRun, CloseInactiveLocksTheDeadlineOnEveryPath) {
  auto* session = zvCreateServerObject<TzvqCloseSession>(Engine, 10000u, TzvString(u"user"), TzvString(u"secret"),
                                                         TzvString(u"here"), 47500);
  Sessions.push_back(session);
  TzvSqlDatabaseProxy* proxy = NewProxy(OpenDb(session));
  const int32_t before = zvRequestDeadline().LockCount;
  struct TCase {
    const char16_t* Sql;
    bool Raise;
    TzvResult Code;
    const char* Error;
  } cases[] = {
      {u"CLOSE INACTIVE TABLES", false, 0, ""},
      {u"CLOSE INACTIVE FOLDERS", false, 0, ""},
      {u"CLOSE INACTIVE TABLES", false, 9999, ""},
      {u"CLOSE INACTIVE TABLES", true, 0, "session refused"},
      {u"CLOSE INACTIVE FOLDERS", true, 0, "session refused"},
      {u"CLOSE nosuch", false, 0, "Cursor nosuch is not defined"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql) + (c.Raise ? " raising" : ""));
    session->Raise = c.Raise;
    session->Code = c.Code;
    session->LockCountSeen = -1;
    session->DeadlineKept = false;
    TzvSqlContext context(proxy, 0, nullptr);
    context.FetchStatus = 0;
    TzvResult result = -1;
    EXPECT_EQ(Run(c.Sql, context, proxy, &result), c.Error);
    if (c.Error[0] == 0) {
      EXPECT_EQ(result, c.Code);
      EXPECT_EQ(context.FetchStatus, -1);
    }
    if (c.Sql[6] == u'I') {
      EXPECT_EQ(session->LockCountSeen, before + 1);
      EXPECT_TRUE(session->DeadlineKept);
    }
    EXPECT_EQ(zvRequestDeadline().LockCount, before);
  }
}

// An endless FETCH loop ends at the request deadline (each loop round checks it); the run's end closes the cursor.
TEST_F(SqlCursorRun, AnEndlessFetchLoopEndsAtTheDeadline) {
  TzvSqlBlock& script = Compile(u"DECLARE a INTEGER; DECLARE c CURSOR FOR SELECT ID FROM t; OPEN c; WHILE TRUE DO "
                                u"FETCH FIRST FROM c INTO a; END WHILE");
  TzvSqlParmDef* def = CursorOf(script);
  {
    TzvSqlContext context(Proxy, 0, nullptr);
    context.DefineLocals(zvSqlCollectLocals(&script));
    zvSetTimeout(200, true);
    TzvResult code = 0;
    try {
      bool live = false;
      TzvSqlTableProxy* cursor = nullptr;
      int32_t read = 0, affected = 0;
      script.Execute(&context, live, cursor, read, affected);
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    }
    zvSetTimeout(0, true);
    EXPECT_EQ(code, zvrcTimeout);
    EXPECT_EQ(context.FetchStatus, 0);
  }
  EXPECT_EQ(def->CursorTable, nullptr);
  EXPECT_EQ(static_cast<TzvSqlSELECT*>(def->Query)->LockContainer()->UseCount(), 0);
}

// Two sessions call the same stored procedure with a cursor loop many times at once: each sees its own rows and
// status, and every call ends with its cursor closed (a use lock left behind would refuse the next call).
TEST_F(SqlCursorRun, TwoSessionsRunCursorLoopsAtOnce) {
  ASSERT_EQ(zvRunAsClient(Db, u"CREATE PROCEDURE walk(IN k INTEGER) READS SQL DATA BEGIN DECLARE a INTEGER; DECLARE n "
                              u"INTEGER DEFAULT 0; DECLARE c CURSOR FOR SELECT ID FROM t WHERE ID >= k; OPEN c; FETCH "
                              u"NEXT FROM c INTO a; WHILE @@FETCH_STATUS = 0 DO SET n = n + a; FETCH NEXT FROM c INTO "
                              u"a; END WHILE; CLOSE c; SELECT n, @@FETCH_STATUS FROM t WHERE ID = 1; END")
                .Code,
            0);
  // 50 calls each keep the test at a few seconds in the sanitizer build on a loaded machine.
  constexpr int cCalls = 50;
  std::atomic<int> wrong{0};
  auto caller = [&](TzvAbstractDatabase* aDatabase, int aFrom, int64_t aSum) {
    const TzvString call = u"CALL walk(" + zvIntToDecStr(aFrom) + u")";
    for (int i = 0; i < cCalls; ++i) {
      const TzvSqlLogicOutcome outcome = zvRunAsClient(aDatabase, call);
      if (outcome.Code != 0 || outcome.Rows.size() != 1 || outcome.Rows[0][0].AsInt64() != aSum ||
          outcome.Rows[0][1].AsInt64() != -1)
        ++wrong;
    }
  };
  TzvServerDatabase* second = OpenDb(NewSession());
  std::thread one(caller, Db, 1, 3);
  std::thread two(caller, second, 2, 2);
  one.join();
  two.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Rights at OPEN: the query opens its tables as the calling user. A user without read right is refused at OPEN,
// which leaves nothing open (the same user's next run is refused the same way, not with "Cursor is already open"); a
// reader walks every row.
namespace {

class SqlCursorRights : public TzvSqlSecureSalesFixture {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (HasFatalFailure()) return;
    BuildIdTables({u"T"});
    EXPECT_EQ(zvRunAsClient(Sales(Admin()), u"INSERT INTO T VALUES (1), (2)").Code, 0);
  }
};

} // namespace

TEST_F(SqlCursorRights, OpenRunsTheQueryWithTheCallersRights) {
  const TzvString walk = u"DECLARE a INTEGER; DECLARE n INTEGER DEFAULT 0; DECLARE c CURSOR FOR SELECT ID FROM T; "
                         u"OPEN c; FETCH NEXT FROM c INTO a; WHILE @@FETCH_STATUS = 0 DO SET n = n + a; FETCH NEXT "
                         u"FROM c INTO a; END WHILE; CLOSE c; SELECT n, @@FETCH_STATUS FROM T WHERE ID = 1";
  TzvSqlLogicOutcome reader = zvRunAsClient(Sales(Login(u"Reader", u"r-pass")), walk);
  ASSERT_EQ(reader.Code, 0) << reader.Error;
  ASSERT_EQ(reader.Rows.size(), 1u);
  EXPECT_EQ(reader.Rows[0][0].AsInt64(), 3);
  EXPECT_EQ(reader.Rows[0][1].AsInt64(), -1);
  TzvAbstractDatabase* blind = Sales(Login(u"Blind", u"b-pass"));
  for (int run = 0; run < 2; ++run) {
    TzvSqlLogicOutcome refused = zvRunAsClient(blind, u"DECLARE c CURSOR FOR SELECT ID FROM T; OPEN c; CLOSE c");
    EXPECT_EQ(refused.Code, zvrcInsufficientTableRights);
    EXPECT_NE(refused.Error.find("Unable to open cursor on table \"T\""), std::string::npos) << refused.Error;
  }
}
