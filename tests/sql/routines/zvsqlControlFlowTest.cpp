// Procedural control flow, execution scopes and locals run on scripts compiled by the real parser, in a context
// without a database (IF, loops, DECLARE and SET need none): the values the locals end with, the scope chain after
// every failure, RETURN in function and procedure bodies, the printed forms and the node stream of every class.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zvsdVariantCoercion.h"
#include "zvsqlContext.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "../exec/zvsqlTableExpTestTrees.h"

namespace {

std::string zvqLocalText(TzvSqlContext& aContext, const TzvString& aName) {
  const TzvVariant value = aContext.GetValue(aName);
  return value.IsNull() ? "NULL" : zvStringToUtf8(zvVarToOleStr(value));
}

int32_t zvqScopeDepth(const TzvSqlContext& aContext) {
  int32_t depth = 0;
  for (const TzvSqlExecScope* s = aContext.ExecScopesTail(); s != nullptr; s = s->esPrev)
    ++depth;
  return depth;
}

class SqlControlFlow : public SqlDefinitionGrammarBase {
protected:
  // A context for aRoot's run with the locals the run collects (and aExtra, e.g. a function's result).
  std::unique_ptr<TzvSqlContext> ContextFor(TzvSqlNode* aRoot, const std::vector<TzvSqlParmDef*>& aParms = {},
                                            TzvSqlParmDef* aExtra = nullptr) {
    auto context = std::make_unique<TzvSqlContext>(nullptr, zvNow(), nullptr);
    auto locals = zvSqlCollectLocals(aRoot, aParms);
    if (aExtra != nullptr) locals.emplace_back(aExtra->Name, aExtra);
    context->DefineLocals(locals);
    return context;
  }
  // Runs aStatement (a script, block or statement) in aContext; the message it raised (a code-only error as
  // "code <n>"), "" when it ran.
  static std::string Run(TzvSqlRootNode& aStatement, TzvSqlContext* aContext) {
    try {
      bool live = false;
      TzvSqlTableProxy* cursor = nullptr;
      int32_t read = 0, affected = 0;
      EXPECT_EQ(aStatement.Execute(aContext, live, cursor, read, affected), 0);
      EXPECT_EQ(cursor, nullptr);
    } catch (const EzvBaseException& e) {
      if (!e.ErrorString().empty()) return zvStringToUtf8(e.ErrorString());
      return "code " + std::to_string(e.ErrorCode());
    } catch (const Exception& e) {
      return zvStringToUtf8(e.Message());
    }
    return {};
  }
};

struct TzvqFlowCase {
  const char16_t* Script;
  std::vector<std::pair<const char16_t*, const char*>> Locals; // name, value afterwards
};

TEST_F(SqlControlFlow, BranchesLoopsAndLocalsEndWithTheseValues) {
  const std::vector<TzvqFlowCase> cases = {
      // A NULL condition is not TRUE: ELSE runs.
      {u"DECLARE n INTEGER; DECLARE r VARCHAR(9) DEFAULT 'none'; IF n = 1 THEN SET r = 'then'; ELSE SET r = 'else'; "
       u"END IF",
       {{u"r", "else"}}},
      // ELSEIF in order; after the first TRUE one no later condition is evaluated (nosuch would fail).
      {u"DECLARE r INTEGER DEFAULT 0; DECLARE z INTEGER; IF FALSE THEN SET r = 1; ELSEIF z = 1 THEN SET r = 2; ELSEIF "
       u"TRUE THEN SET r = 3; ELSEIF nosuch = 1 THEN SET r = 4; ELSE SET r = 5; END IF",
       {{u"r", "3"}}},
      {u"DECLARE r INTEGER DEFAULT 0; IF FALSE THEN SET r = 1; END IF", {{u"r", "0"}}},
      // WHILE with a FALSE or NULL condition never runs its body.
      {u"DECLARE z INTEGER; DECLARE c INTEGER DEFAULT 0; WHILE z < 1 DO SET c = c + 1; END WHILE; WHILE FALSE DO "
       u"SET c = c + 1; END WHILE",
       {{u"c", "0"}}},
      {u"DECLARE c INTEGER DEFAULT 0; WHILE c < 5 DO SET c = c + 1; END WHILE", {{u"c", "5"}}},
      // REPEAT runs once even when UNTIL is TRUE at once; a NULL UNTIL repeats.
      {u"DECLARE c INTEGER DEFAULT 0; REPEAT SET c = c + 1; UNTIL TRUE END REPEAT", {{u"c", "1"}}},
      {u"DECLARE c INTEGER DEFAULT 0; DECLARE z INTEGER; REPEAT SET c = c + 1; IF c = 4 THEN LEAVE; END IF; UNTIL z = 1 "
       u"END REPEAT",
       {{u"c", "4"}}},
      // LEAVE in an IF in a WHILE: the rest of the branch and of the body are skipped, the next statement runs.
      {u"DECLARE i INTEGER DEFAULT 0; DECLARE seen INTEGER DEFAULT 0; DECLARE after INTEGER DEFAULT 0; WHILE TRUE DO "
       u"SET i = i + 1; IF i = 3 THEN LEAVE; SET seen = 100; END IF; SET seen = seen + 1; END WHILE; SET after = 1",
       {{u"i", "3"}, {u"seen", "2"}, {u"after", "1"}}},
      // ITERATE from a nested block skips the rest of the round; WHILE tests again, REPEAT tests UNTIL.
      {u"DECLARE i INTEGER DEFAULT 0; DECLARE kept INTEGER DEFAULT 0; WHILE i < 5 DO SET i = i + 1; IF MOD(i, 2) = 0 "
       u"THEN BEGIN ITERATE; SET kept = 100; END; END IF; SET kept = kept + 1; END WHILE",
       {{u"i", "5"}, {u"kept", "3"}}},
      {u"DECLARE j INTEGER DEFAULT 0; DECLARE c INTEGER DEFAULT 0; REPEAT SET j = j + 1; ITERATE; SET c = c + 1; UNTIL "
       u"j >= 3 END REPEAT",
       {{u"j", "3"}, {u"c", "0"}}},
      // LEAVE in the inner of two loops ends only that loop.
      {u"DECLARE i INTEGER DEFAULT 0; DECLARE n INTEGER DEFAULT 0; WHILE i < 3 DO SET i = i + 1; WHILE TRUE DO SET n = "
       u"n + 1; LEAVE; END WHILE; END WHILE",
       {{u"i", "3"}, {u"n", "3"}}},
      // A late DECLARE already holds its default; the first declaration of a name wins, whatever the letter case.
      {u"DECLARE r INTEGER; SET r = late + 1; DECLARE late INTEGER DEFAULT 7", {{u"r", "8"}, {u"late", "7"}}},
      {u"DECLARE d VARCHAR(9) DEFAULT 'first'; IF FALSE THEN DECLARE D INTEGER DEFAULT 5; END IF", {{u"d", "first"}}},
      // One default literal for two names; SET DEFAULT applies the default again; SET NULL needs no size test.
      {u"DECLARE a, b INTEGER DEFAULT 4; SET a = 1; SET b = b + 1; SET a = DEFAULT", {{u"a", "4"}, {u"b", "5"}}},
      {u"DECLARE t CHAR(2) DEFAULT 'ab'; SET t = NULL", {{u"t", "NULL"}}},
      {u"DECLARE t VARCHAR(3); SET t = 'ab' || 'c'", {{u"t", "abc"}}},
  };
  for (const TzvqFlowCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Script));
    TzvSqlBlock& script = Script(c.Script);
    auto context = ContextFor(&script);
    ASSERT_EQ(Run(script, context.get()), "");
    EXPECT_EQ(zvqScopeDepth(*context), 0);
    for (const auto& [name, value] : c.Locals)
      EXPECT_EQ(zvqLocalText(*context, name), value) << zvStringToUtf8(name);
  }
}

struct TzvqFailCase {
  const char16_t* Script;
  const char* Error;
  const char16_t* Local; // keeps this value after the failure
  const char* Value;
};

TEST_F(SqlControlFlow, TheLocalsOfARunComeFromItsOwnDeclarationsFirstNameWinning) {
  auto names = [](const std::vector<std::pair<TzvString, TzvSqlParmDef*>>& aList) {
    std::string text;
    for (const auto& entry : aList)
      text += zvStringToUtf8(entry.first) + " ";
    return text;
  };
  TzvSqlBlock& script = Script(u"DECLARE a INTEGER; IF TRUE THEN DECLARE A, b VARCHAR(3); END IF; WHILE FALSE DO "
                               u"DECLARE c INTEGER; END WHILE; TRY DECLARE d INTEGER; CATCH TRUE DECLARE e INTEGER; END; "
                               u"CREATE PROCEDURE p() BEGIN DECLARE hidden INTEGER; END");
  const auto locals = zvSqlCollectLocals(&script);
  EXPECT_EQ(names(locals), "a b c d e ");
  EXPECT_EQ(locals[0].second->FieldType, TzvFieldType::zvtInt32);
  // A routine: its parameters first, a local of a parameter's name is the parameter.
  auto* f = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION f(x INTEGER, y INTEGER) RETURNS INTEGER BEGIN DECLARE X "
                                   u"VARCHAR(2); DECLARE z INTEGER; RETURN 1; END");
  ASSERT_NE(f, nullptr);
  const auto routine = zvSqlCollectLocals(f, f->FParmList);
  EXPECT_EQ(names(routine), "x y z ");
  EXPECT_EQ(routine[0].second, f->FParmList[0]);
}

TEST_F(SqlControlFlow, FailuresLeaveTheScopeChainAsItWasAndTheTargetUnchanged) {
  const std::vector<TzvqFailCase> cases = {
      {u"DECLARE t VARCHAR(5) DEFAULT 'ok'; SET t = 'abc'; WHILE TRUE DO IF TRUE THEN SET t = 'abcdef'; END IF; END "
       u"WHILE",
       "Source string data is too wide (6) for the target field (5)", u"t", "abc"},
      {u"DECLARE t NVARCHAR(2) DEFAULT 'ok'; REPEAT SET t = 'xyz'; UNTIL TRUE END REPEAT",
       "Source string data is too wide", u"t", "ok"},
      {u"DECLARE i INTEGER DEFAULT 0; LEAVE", "BREAK may not appear outside loops", u"i", "0"},
      {u"DECLARE i INTEGER DEFAULT 0; IF TRUE THEN BEGIN ITERATE; END; END IF", "CONTINUE may not appear outside loops",
       u"i", "0"},
      {u"DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; REPEAT SET nosuch = i; UNTIL TRUE END REPEAT; END "
       u"WHILE",
       "Could not resolve \"nosuch\"", u"i", "1"},
      {u"DECLARE ts TIMESTAMP; DECLARE i INTEGER DEFAULT 2; IF i > 1 THEN SET ts = CURRENT_TIME; END IF",
       "You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP", u"ts", "NULL"},
      {u"DECLARE i INTEGER DEFAULT 3; SET NEW.c = DEFAULT", "DEFAULT cannot be used in this context", u"i", "3"},
  };
  for (const TzvqFailCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Script));
    TzvSqlBlock& script = Script(c.Script);
    // Once as a script, once as the body of a routine whose main block the caller pushed.
    for (bool underMain : {false, true}) {
      auto context = ContextFor(&script);
      TzvSqlExecScope main(TzvSqlExecScopeType::estMainBlock);
      if (underMain) context->PushExecScope(main);
      EXPECT_NE(Run(script, context.get()).find(c.Error), std::string::npos) << Run(script, context.get());
      EXPECT_EQ(zvqScopeDepth(*context), underMain ? 1 : 0);
      EXPECT_EQ(zvqLocalText(*context, c.Local), c.Value);
      if (underMain) context->PopExecScope();
    }
  }
}

TEST_F(SqlControlFlow, EveryPushPopAndStepStartsANewGeneration) {
  TzvSqlContext context(nullptr, zvNow(), nullptr);
  TzvSqlExecScope scope(TzvSqlExecScopeType::estLoop);
  int32_t last = context.Generation();
  auto advanced = [&] {
    const bool moved = context.Generation() != last;
    last = context.Generation();
    return moved;
  };
  context.PushExecScope(scope);
  EXPECT_TRUE(advanced());
  context.SetEndPC(1);
  EXPECT_TRUE(context.Next());
  EXPECT_TRUE(advanced());
  EXPECT_FALSE(context.Next());
  EXPECT_TRUE(advanced());
  context.PopExecScope();
  EXPECT_TRUE(advanced());
  EXPECT_EQ(context.ExecScopesTail(), nullptr);
}

TEST_F(SqlControlFlow, ReturnInAFunctionStoresTheResultAndEndsLoopBodyAndFunction) {
  auto* f = Only<TzvSqlCREATEFUNC>(
      u"CREATE FUNCTION f(a INTEGER) RETURNS INTEGER BEGIN DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; "
      u"IF i = a THEN RETURN i * 10; END IF; END WHILE; SET i = 100; END");
  ASSERT_NE(f, nullptr);
  TzvSqlParmDef result(zvSqlResultLocal, nullptr, TzvSqlDefaultType::dtNull, TzvSqlParmMode::pmInOut, nullptr, {}, 0,
                       {}, 0, 0, TzvFieldType::zvtInt32);
  auto context = ContextFor(f->FBlock, f->FParmList, &result);
  context->SetValue(u"a", TzvVariant(int32_t(3)), nullptr);
  ASSERT_EQ(Run(*f->FBlock, context.get()), "");
  EXPECT_EQ(zvqLocalText(*context, zvSqlResultLocal), "30");
  EXPECT_EQ(zvqLocalText(*context, u"i"), "3");
  EXPECT_EQ(zvqScopeDepth(*context), 0);
  EXPECT_FALSE(context->AllowNull);

  // A value that fails clears AllowNull again; without "$$RESULT$$" the context's own error.
  auto* bad = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION g() RETURNS INTEGER BEGIN RETURN 1 / 0; END");
  ASSERT_NE(bad, nullptr);
  auto failing = ContextFor(bad->FBlock, {}, &result);
  EXPECT_NE(Run(*bad->FBlock, failing.get()), "");
  EXPECT_FALSE(failing->AllowNull);
  EXPECT_EQ(zvqScopeDepth(*failing), 0);
  auto* plain = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION h() RETURNS INTEGER BEGIN RETURN 1; END");
  ASSERT_NE(plain, nullptr);
  auto noResult = ContextFor(plain->FBlock);
  EXPECT_EQ(Run(*plain->FBlock, noResult.get()),
            "Error in TzvSqlContext.SetValue - local variable $$RESULT$$ not found");
}

TEST_F(SqlControlFlow, ReturnInAProcedureEvaluatesNothingAndEndsIt) {
  auto* p = Only<TzvSqlCREATEPROC>(u"CREATE PROCEDURE p() BEGIN DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + "
                                   u"1; RETURN nosuch(1) + 1; END WHILE; SET i = 100; END");
  ASSERT_NE(p, nullptr);
  auto context = ContextFor(p->FBlock);
  ASSERT_EQ(Run(*p->FBlock, context.get()), "");
  EXPECT_EQ(zvqLocalText(*context, u"i"), "1");
  EXPECT_EQ(zvqScopeDepth(*context), 0);
}

TEST_F(SqlControlFlow, MisplacedReturns) {
  auto* r = Only<TzvSqlRETURN>(u"RETURN 1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Run(*r, nullptr), "RETURN may not appear in a non-function block");
  EXPECT_EQ(zvqRaised([&] { r->Bind(true, nullptr); }),
            "Error in statement: Method not implemented:TzvSqlRETURN.Bind");
  // A script holding a RETURN in a branch or loop body fails its binding the same way.
  TzvSqlBlock& nested = Script(u"WHILE FALSE DO IF TRUE THEN RETURN; END IF; END WHILE");
  EXPECT_EQ(zvqRaised([&] { nested.Statement(0)->Bind(true, nullptr); }),
            "Error in statement: Method not implemented:TzvSqlRETURN.Bind");

  auto* f = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION f() RETURNS INTEGER BEGIN TRY RETURN 1; CATCH TRUE END; END");
  ASSERT_NE(f, nullptr);
  auto* guarded = dynamic_cast<TzvSqlTRY*>(f->FBlock->Statement(0));
  ASSERT_NE(guarded, nullptr);
  auto context = ContextFor(f->FBlock);
  EXPECT_EQ(Run(*guarded->FProtectedBlock->Statement(0), context.get()),
            "Calling RETURN from within a TRY..CATCH..END block is not supported");
  // Only a function's statement asks for its function.
  auto* loop = dynamic_cast<TzvSqlWHILE*>(Script(u"WHILE TRUE DO LEAVE; END WHILE").Statement(0));
  ASSERT_NE(loop, nullptr);
  auto* b = dynamic_cast<TzvSqlBreakStatement*>(loop->FBlock->Statement(0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(zvqRaised([&] { b->OwnerFunction(); }), "BREAK may not appear in a non-function block");
  auto* d = Only<TzvSqlDECLAREStatement>(u"DECLARE x INTEGER");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(zvqRaised([&] { d->OwnerFunction(); }), "DECLARE may not appear in a non-function block");
  auto* s = Only<TzvSqlSETStatement>(u"SET x = 1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Run(*s, nullptr), "SET may not appear in a non-function block");
}

TEST_F(SqlControlFlow, PrintedForms) {
  // Expressions print with a leading blank of their own.
  const std::vector<std::pair<const char16_t*, const char*>> cases = {
      {u"IF a = 1 THEN LEAVE; END IF", "IF  a = 1 THEN BREAK;  END IF"},
      {u"IF a THEN LEAVE; ELSEIF b THEN ITERATE; ELSEIF c THEN LEAVE; ELSE ITERATE; END IF",
       "IF  a THEN BREAK;  ELSEIF  b THEN CONTINUE;  ELSEIF  c THEN BREAK;  ELSE CONTINUE;  END IF"},
      {u"WHILE a < 10 DO SET a = a + 1; END WHILE", "WHILE  a < 10 DO SET a =  a + 1;  END WHILE"},
      {u"REPEAT SET a = a + 1; UNTIL a > 10 END REPEAT", " REPEATSET a =  a + 1;  UNTIL  a > 10 END REPEAT"},
      {u"RETURN", " RETURN "},
      {u"RETURN a + 1", " RETURN  a + 1"},
      {u"DECLARE a, b INTEGER DEFAULT 0", "DECLARE a, b"},
      {u"SET x = DEFAULT", "SET x =  NULL"},
      {u"SET x = NULL", "SET x =  NULL"},
      {u"SET NEW.c = 1", "SET NEW.c =  1"},
  };
  for (const auto& [text, printed] : cases) {
    TzvSqlBlock& block = Script(text);
    ASSERT_EQ(block.Count(), 1) << zvStringToUtf8(text);
    EXPECT_EQ(zvStringToUtf8(block.Statement(0)->ToString()), printed) << zvStringToUtf8(text);
  }
}

TEST_F(SqlControlFlow, EveryClassStreamsClonesAndComparesEqual) {
  for (const char16_t* text :
       {u"IF a = 1 THEN LEAVE; END IF", u"IF a THEN LEAVE; ELSEIF b THEN ITERATE; ELSEIF c THEN LEAVE; ELSE ITERATE; END IF",
        u"WHILE a < 10 DO SET a = a + 1; IF a = 5 THEN ITERATE; END IF; END WHILE",
        u"REPEAT SET a = a + 1; UNTIL a > 10 END REPEAT", u"RETURN", u"RETURN a + 1", u"RETURN SELECT a FROM t",
        u"LEAVE", u"ITERATE", u"DECLARE a, b INTEGER DEFAULT 0", u"DECLARE s VARCHAR(10) DEFAULT 'z'",
        u"DECLARE c CURSOR FOR SELECT a FROM t", u"DECLARE wide NVARCHAR(3)", u"SET x = NULL", u"SET x = DEFAULT",
        u"SET NEW.c = 1", u"SET x = a + 1 > 2", u"SET wide = 1"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    TzvSqlBlock& block = Script(text);
    ASSERT_EQ(block.Count(), 1);
    TzvSqlRootNode& node = *block.Statement(0);
    // Names outside code page 1252 are written wide.
    if (auto* d = dynamic_cast<TzvSqlDECLAREStatement*>(&node); d != nullptr && d->FLocalList[0]->Name == u"wide")
      d->FLocalList[0]->Name = u"\u00e9\u4e2d";
    if (auto* s = dynamic_cast<TzvSqlSETStatement*>(&node); s != nullptr && s->TargetStr() == u"wide")
      s->SetTargetStr(u"\u4e2d");
    TzvNodePtr<TzvSqlRootNode> read = zvqRoundTrip(node);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->Equals(&node));
    EXPECT_TRUE(node.Equals(read.get()));
    EXPECT_EQ(read->ToString(), node.ToString());
    EXPECT_EQ(zvqStreamBytes(*read), zvqStreamBytes(node)); // written again byte for byte
    TzvNodePtr<TzvSqlNode> copy(node.Clone(nullptr));
    EXPECT_TRUE(copy->Equals(&node));
    EXPECT_EQ(copy->ToString(), node.ToString());
  }
  // Different statements differ; another class is refused by Assign.
  auto* w = Only<TzvSqlWHILE>(u"WHILE a < 10 DO SET a = a + 1; END WHILE");
  auto* w2 = Only<TzvSqlWHILE>(u"WHILE a < 10 DO SET a = a + 2; END WHILE");
  auto* r = Only<TzvSqlREPEAT>(u"REPEAT SET a = a + 1; UNTIL a < 10 END REPEAT");
  ASSERT_TRUE(w != nullptr && w2 != nullptr && r != nullptr);
  EXPECT_FALSE(w->Equals(w2));
  EXPECT_FALSE(w->Equals(r));
  EXPECT_NE(zvqRaised([&] { w->Assign(*r); }).find("not compatible"), std::string::npos);
}

TEST_F(SqlControlFlow, DeclareStreamReadsItsOlderForms) {
  auto header = [](TzvSqlPSMWriter& aWriter) {
    aWriter.WriteByte(0xFF);
    aWriter.WriteInt(1);
    aWriter.WritePString(u"TzvSqlDECLAREStatement");
  };
  auto entry = [](TzvSqlPSMWriter& aWriter, const char16_t* aName) {
    aWriter.WriteLString(aName);
    aWriter.WriteInt(static_cast<int32_t>(TzvFieldType::zvtInt32));
    aWriter.WriteInt(0);
    aWriter.WriteInt(0);
    aWriter.WriteLString(u"");
    aWriter.WriteLString(u"");
    aWriter.WriteInt(0);
    aWriter.WriteInt(0);
    aWriter.WriteInt(static_cast<int32_t>(TzvSqlDefaultType::dtNull));
    aWriter.WriteNodeOpt(nullptr);
  };
  auto bytesOf = [](TzvMemoryStream& aStream) {
    const auto* data = static_cast<const uint8_t*>(aStream.Memory());
    return TzvBytes(data, data + aStream.Size());
  };
  auto* cursorDeclare = Only<TzvSqlDECLAREStatement>(u"DECLARE c CURSOR FOR SELECT a FROM t");
  ASSERT_NE(cursorDeclare, nullptr);

  // The count itself first: plain variables.
  TzvMemoryStream counted;
  TzvSqlPSMWriter w1(counted);
  header(w1);
  w1.WriteInt(2);
  entry(w1, u"a");
  entry(w1, u"b");
  TzvNodePtr<TzvSqlDECLAREStatement> first(dynamic_cast<TzvSqlDECLAREStatement*>(zvqReadNode(bytesOf(counted))));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(zvStringToUtf8(first->ToString()), "DECLARE a, b");
  EXPECT_EQ(first->FCursorSelect, nullptr);

  // -2: one optional cursor query after the entries, named after the last entry.
  TzvMemoryStream marked;
  TzvSqlPSMWriter w2(marked);
  header(w2);
  w2.WriteInt(-2);
  w2.WriteInt(1);
  entry(w2, u"a");
  w2.WriteNodeOpt(cursorDeclare->FCursorSelect);
  TzvNodePtr<TzvSqlDECLAREStatement> second(dynamic_cast<TzvSqlDECLAREStatement*>(zvqReadNode(bytesOf(marked))));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->FLocalList.size(), 2u);
  EXPECT_EQ(second->FLocalList[1]->Name, u"a");
  EXPECT_EQ(second->FLocalList[1]->Query, second->FCursorSelect);
  EXPECT_TRUE(TzvSqlNode::NodesIdentical(second->FCursorSelect, cursorDeclare->FCursorSelect));

  // -3 with a query on two entries: one DECLARE names one cursor, so the second query is refused (keeping only the
  // last query would leave the first cursor's definition naming a freed one).
  TzvMemoryStream twoCursors;
  TzvSqlPSMWriter w4(twoCursors);
  header(w4);
  w4.WriteInt(-3);
  w4.WriteInt(2);
  for (const char16_t* name : {u"c1", u"c2"}) {
    entry(w4, name);
    w4.WriteNodeOpt(cursorDeclare->FCursorSelect);
  }
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(bytesOf(twoCursors))); }).find("Invalid node stream"),
            std::string::npos);

  // A cut stream and a count beyond the data are refused, never half read.
  TzvBytes cut = bytesOf(counted);
  cut.resize(cut.size() - 3);
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(cut)); }), "");
  TzvMemoryStream huge;
  TzvSqlPSMWriter w3(huge);
  header(w3);
  w3.WriteInt(-3);
  w3.WriteInt(0x7FFFFFFF);
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(bytesOf(huge))); }), "");
}

TEST_F(SqlControlFlow, LoopsAnswerRefersToFromConditionAndBody) {
  const std::vector<std::pair<const char16_t*, bool>> cases = {
      {u"WHILE t.a > 0 DO LEAVE; END WHILE", true},
      {u"WHILE TRUE DO DELETE FROM t; END WHILE", true},
      {u"REPEAT DELETE FROM t; UNTIL TRUE END REPEAT", true},
      {u"REPEAT LEAVE; UNTIL (SELECT COUNT(*) FROM t) > 0 END REPEAT", true},
      {u"WHILE TRUE DO DELETE FROM u; END WHILE", false},
      {u"IF FALSE THEN LEAVE; ELSEIF TRUE THEN DELETE FROM t; END IF", true},
  };
  for (const auto& [text, refers] : cases) {
    TzvSqlBlock& block = Script(text);
    ASSERT_EQ(block.Count(), 1) << zvStringToUtf8(text);
    EXPECT_EQ(block.Statement(0)->RefersTo(u"t"), refers) << zvStringToUtf8(text);
  }
}

// The grammar wants a statement in every body, but a stored tree may hold an empty one: it never reaches the body
// block's deadline check, so each round checks for itself.
TEST_F(SqlControlFlow, AnEmptyLoopEndsWithTheRequestDeadline) {
  TzvSqlBlock& script = Script(u"WHILE TRUE DO LEAVE; END WHILE");
  TzvSqlBlock& repeat = Script(u"REPEAT LEAVE; UNTIL FALSE END REPEAT");
  for (TzvSqlBlock* loop : {&script, &repeat}) {
    auto* body = dynamic_cast<TzvPSMSqlStatementBlock*>(loop->Statement(0));
    ASSERT_NE(body, nullptr);
    body->FBlock->Clear();
    auto context = ContextFor(loop);
    zvSetTimeout(200, true);
    EXPECT_EQ(Run(*loop, context.get()), "code 15461");
    zvSetTimeout(0, true);
    EXPECT_EQ(zvqScopeDepth(*context), 0);
  }
}

TEST_F(SqlControlFlow, ParameterDefinitionsCloneAndCompare) {
  auto* d = Only<TzvSqlDECLAREStatement>(u"DECLARE a, b VARCHAR(5) DEFAULT 'x'");
  auto* e = Only<TzvSqlDECLAREStatement>(u"DECLARE a VARCHAR(5) DEFAULT 'y'");
  auto* c = Only<TzvSqlDECLAREStatement>(u"DECLARE c CURSOR FOR SELECT a FROM t");
  ASSERT_TRUE(d != nullptr && e != nullptr && c != nullptr);
  TzvSqlParmDef* a = d->FLocalList[0];
  // Names do not count when neither is a cursor; the default literal does.
  EXPECT_TRUE(a->Equals(d->FLocalList[1]));
  EXPECT_FALSE(a->Equals(e->FLocalList[0]));
  std::unique_ptr<TzvSqlParmDef, void (*)(TzvSqlParmDef*)> copy(a->Clone(d), [](TzvSqlParmDef* p) { p->Free(); });
  EXPECT_TRUE(copy->Equals(a));
  EXPECT_NE(copy->DefaultLiteral, a->DefaultLiteral);
  EXPECT_EQ(copy->Mode, TzvSqlParmMode::pmInOut);
  // A cloned cursor definition has no query: it no longer equals the cursor.
  std::unique_ptr<TzvSqlParmDef, void (*)(TzvSqlParmDef*)> cursorCopy(c->FLocalList[0]->Clone(c),
                                                                        [](TzvSqlParmDef* p) { p->Free(); });
  EXPECT_EQ(cursorCopy->Query, nullptr);
  EXPECT_TRUE(c->FLocalList[0]->Equals(c->FLocalList[0]));
  EXPECT_FALSE(cursorCopy->Equals(c->FLocalList[0]));
}

TEST_F(SqlControlFlow, RoutinesWithoutClausesContainSqlAndAreNotDeterministic) {
  auto* f = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION f() RETURNS INTEGER RETURN 1");
  ASSERT_NE(f, nullptr);
  const TzvSqlRoutineCharacteristics& c = f->FCharacteristics;
  EXPECT_EQ(c.SqlAccess, TzvSqlAccessIndicator::saContainsSQL);
  EXPECT_EQ(c.NullBehavior, TzvSqlNullBehavior::nbNone);
  EXPECT_FALSE(c.IsCLR);
  EXPECT_FALSE(c.IsDeterministic);
  EXPECT_FALSE(f->IsDeterministic());
  struct TCase {
    const char16_t* Text;
    TzvSqlAccessIndicator Access;
    TzvSqlNullBehavior Nulls;
    bool Clr, Deterministic;
  };
  for (const TCase& k : std::vector<TCase>{
           {u"CREATE FUNCTION f() RETURNS INTEGER DETERMINISTIC READS SQL DATA RETURN 1",
            TzvSqlAccessIndicator::saReadsData, TzvSqlNullBehavior::nbNone, false, true},
           {u"CREATE FUNCTION f() RETURNS INTEGER LANGUAGE CLR NO SQL RETURNS NULL ON NULL INPUT RETURN 1",
            TzvSqlAccessIndicator::saNoSQL, TzvSqlNullBehavior::nbNullOnNull, true, false},
           {u"CREATE PROCEDURE p() MODIFIES SQL DATA CALLED ON NULL INPUT NOT DETERMINISTIC BEGIN LEAVE; END",
            TzvSqlAccessIndicator::saModifiesData, TzvSqlNullBehavior::nbCalledWithNulls, false, false}}) {
    TzvSqlBlock& block = Script(k.Text);
    ASSERT_EQ(block.Count(), 1) << zvStringToUtf8(k.Text);
    auto* routine = dynamic_cast<TzvSqlCreateRoutine*>(block.Statement(0));
    ASSERT_NE(routine, nullptr);
    EXPECT_EQ(routine->FCharacteristics.SqlAccess, k.Access) << zvStringToUtf8(k.Text);
    EXPECT_EQ(routine->FCharacteristics.NullBehavior, k.Nulls) << zvStringToUtf8(k.Text);
    EXPECT_EQ(routine->FCharacteristics.IsCLR, k.Clr) << zvStringToUtf8(k.Text);
    EXPECT_EQ(routine->IsDeterministic(), k.Deterministic) << zvStringToUtf8(k.Text);
  }
}

} // namespace

namespace {

class TzvqBuiltin : public TzvSqlBuiltinFunc {
public:
  TzvqBuiltin() : TzvSqlBuiltinFunc(nullptr) { FArgCount = 2; }
  void GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) override {
    aResult = TzvVariant(int32_t(1));
  }
};

TEST_F(SqlControlFlow, ReleaseFreesAStoredRoutineAndKeepsABuiltinWhoseTreeOperationsRaise) {
  TzvSqlAbstractFunc::Release(nullptr);
  // A stored function read for one call is freed by its release (the leak check would see it otherwise).
  TzvSqlAbstractFunc::Release(new TzvSqlCREATEFUNC(nullptr));
  TzvNodePtr<TzvqBuiltin> builtin(new TzvqBuiltin());
  TzvSqlAbstractFunc::Release(builtin.get());
  EXPECT_EQ(builtin->ArgCount(), 2);
  EXPECT_TRUE(builtin->IsDeterministic());
  EXPECT_FALSE(builtin->RefersTo(u"t"));
  const std::string refused = "Error in statement: Method not implemented:";
  EXPECT_EQ(zvqRaised([&] { builtin->ToString(); }), refused);
  EXPECT_EQ(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(builtin->Clone(nullptr)); }), refused);
  EXPECT_EQ(zvqRaised([&] { zvqStreamBytes(*builtin); }), refused);
  EXPECT_EQ(zvqRaised([&] { builtin->Bind(false, nullptr); }), refused);
}

} // namespace
