// Stored procedures and functions as nodes: their stored forms written and read back field by field (also the
// older procedure form without a locale, and damaged streams), the printed forms, the refusal to copy procedures,
// the argument type rules of CALL, the CALL and LOG node streams and what LOG writes.
#include <gtest/gtest.h>

#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvllStreams.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlLogList.h"
#include "zvsqlStartup.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpTableRef.h"

namespace {

// Checks stored routine, CALL and LOG nodes as trees, without running a routine. A test parses an
// SQL text through Only or Script, writes the node with Written, and then reads the raw bytes in
// order or compares the node from ReadBack with the parsed one. Two tests build or patch the bytes
// themselves, to cover an older layout and damaged input. Refusals are compared as text through
// Raised, and the last test executes LOG statements against a context that has no database.
class SqlStoredProcedureNodes : public SqlDefinitionGrammarBase {
protected:
  // Runs once before the first test of the suite, so all tests here share what it sets up.
  static void SetUpTestSuite() { zvsqlInitialize(); }

  // The text is "(none)" when the action finishes normally, otherwise the exception's class name,
  // a colon and its message. Expected strings in the tests follow that shape.
  static std::string Raised(const std::function<void()>& aAction) { return zvsqlRaised(aAction); }
};

// Holds one parameter of each mode, a database qualifier, a description and an access clause, so
// the round trip has distinct values to lose. The order matters: the tests expect OUT at index 1
// and INOUT at index 2.
const char16_t* const cProcedure =
    u"CREATE PROCEDURE d.p(IN a INTEGER, OUT b VARCHAR(10), INOUT c DOUBLE PRECISION) READS SQL DATA DESCRIPTION 'about p' "
    u"BEGIN SELECT a FROM t; END";

} // namespace

TEST_F(SqlStoredProcedureNodes, AProcedureStreamReadsBackFieldByField) {
  TzvSqlCREATEPROC* p = Only<TzvSqlCREATEPROC>(cProcedure);
  ASSERT_NE(p, nullptr);
  // Must come before Written, because the locale is part of the stream: 1031 is expected both in
  // the raw head and in the node read back.
  p->SetDefaultStringLocaleId(1031);
  std::unique_ptr<TzvMemoryStream> stream = Written(*p);
  // The envelope (version 2), then the mark and the creator's locale lead the node data.
  TzvSqlPSMReader head(*stream);
  EXPECT_EQ(head.ReadByte(), 0xFF);
  EXPECT_EQ(head.ReadInt(), 2);
  EXPECT_EQ(head.ReadPString(), u"TzvSqlCREATEPROC");
  EXPECT_EQ(head.ReadInt(), 47500);
  EXPECT_EQ(head.ReadInt(), 1031);

  // The head reader has already consumed part of this stream, so ReadBack must not depend on the
  // position it finds.
  auto back = ReadBack<TzvSqlCREATEPROC>(*stream);
  EXPECT_EQ(back->StreamVersion, 47500);
  EXPECT_EQ(back->ProcNameStr(), u"p");
  EXPECT_EQ(back->DatabaseNameStr(), u""); // the qualifier is not stored
  EXPECT_EQ(back->DescriptionStr(), u"about p");
  ASSERT_NE(back->DefaultStringLocale(), nullptr);
  EXPECT_EQ(back->DefaultStringLocale()->Locale(), 1031u);
  EXPECT_EQ(back->FSource, p->FSource);
  EXPECT_EQ(back->FCharacteristics.SqlAccess, TzvSqlAccessIndicator::saReadsData);
  EXPECT_EQ(back->FCharacteristics.NullBehavior, TzvSqlNullBehavior::nbNone);
  ASSERT_EQ(back->ParmCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TzvSqlParmDef* want = p->GetParm(i);
    const TzvSqlParmDef* got = back->GetParm(i);
    EXPECT_EQ(got->Name, want->Name);
    EXPECT_EQ(got->FieldType, want->FieldType);
    EXPECT_EQ(got->Size, want->Size);
    EXPECT_EQ(got->Decimals, want->Decimals);
    EXPECT_EQ(got->Mode, want->Mode);
    // Compared with a constant and not with the parsed parameter: none of the three declares a
    // default.
    EXPECT_EQ(got->DefaultType, TzvSqlDefaultType::dtNull);
  }
  EXPECT_EQ(back->GetParm(1)->Mode, TzvSqlParmMode::pmOut);
  EXPECT_EQ(back->GetParm(2)->Mode, TzvSqlParmMode::pmInOut);
  EXPECT_EQ(back->FBlock->ToString(), p->FBlock->ToString());
  // Written again, the read tree gives the same bytes.
  std::unique_ptr<TzvMemoryStream> again = Written(*back);
  // The sizes have to match before memcmp, which reads stream->Size() bytes from both buffers and
  // would run past a shorter one.
  ASSERT_EQ(again->Size(), stream->Size());
  EXPECT_EQ(std::memcmp(again->Memory(), stream->Memory(), static_cast<size_t>(stream->Size())), 0);
}

TEST_F(SqlStoredProcedureNodes, AVersionOneProcedureHasNoLocale) {
  // The parsed procedure only supplies the body node and the source text; everything else in the
  // stream is written by hand below.
  TzvSqlCREATEPROC* p = Only<TzvSqlCREATEPROC>(u"CREATE PROCEDURE old(IN a INTEGER) MODIFIES SQL DATA BEGIN DELETE FROM t; END");
  ASSERT_NE(p, nullptr);
  TzvMemoryStream stream;
  TzvSqlPSMWriter writer(stream);
  writer.WriteByte(0xFF);
  writer.WriteInt(1);
  writer.WritePString(u"TzvSqlCREATEPROC");
  writer.WriteInt(47500);
  // In version 1 the name follows the mark 47500 directly, where version 2 has the locale in
  // between.
  writer.WriteLString(u"old");
  writer.WriteWString(u"");
  // The parameter count. It has to agree with the names and the groups of four integers that
  // follow, here one of each.
  writer.WriteInt(1);
  for (const char16_t* text : {u"a"}) writer.WriteLString(text);
  // Type, size, decimals and mode of the single parameter; mode 0 is IN.
  for (int32_t value : {static_cast<int32_t>(TzvFieldType::zvtInt32), 4, 0, 0}) writer.WriteInt(value);
  writer.WriteLString(u"");
  writer.WriteLString(u"");
  writer.WriteInt(0);
  writer.WriteInt(0);
  writer.WriteNode(*p->FBlock);
  writer.WriteWString(p->FSource);
  writer.WriteInt(0);
  writer.WriteInt(1);
  auto back = ReadBack<TzvSqlCREATEPROC>(stream);
  EXPECT_EQ(back->ProcNameStr(), u"old");
  EXPECT_EQ(back->DefaultStringLocale(), nullptr);
  ASSERT_EQ(back->ParmCount(), 1);
  EXPECT_EQ(back->GetParm(0)->FieldType, TzvFieldType::zvtInt32);
  // The parsed text says MODIFIES SQL DATA, so this value can only come from the hand-written
  // stream, not from the source text stored beside it.
  EXPECT_EQ(back->FCharacteristics.SqlAccess, TzvSqlAccessIndicator::saContainsSQL);
  EXPECT_EQ(back->FSource, p->FSource);
}

TEST_F(SqlStoredProcedureNodes, DamagedRoutineStreamsFailCleanly) {
  // Every proper prefix of a stored procedure and a stored function fails with an exception, never a crash.
  for (const char16_t* text :
       {cProcedure, u"CREATE FUNCTION f(x INTEGER) RETURNS INTEGER RETURNS NULL ON NULL INPUT RETURN x + 1"}) {
    Script(text);
    std::unique_ptr<TzvMemoryStream> whole = Written(*Scripts.back().Root->Statement(0));
    // Starts with an empty stream and stops one byte short of the whole, since the full stream
    // would read without an exception.
    for (int64_t size = 0; size < whole->Size(); ++size) {
      TzvMemoryStream part;
      part.WriteBuffer(whole->Memory(), size);
      // Writing leaves the position at the end, and this loop creates its own reader instead of
      // calling ReadBack, so it has to rewind.
      part.SetPosition(0);
      TzvSqlPSMReader reader(part);
      // Free is reached only if a prefix reads successfully after all; it then releases the tree,
      // and the missing exception fails the check.
      EXPECT_THROW(reader.ReadNode(nullptr)->Free(), std::exception) << size;
    }
  }
  // Ordinals out of range: a parameter mode of 7.
  TzvSqlCREATEPROC* p = Only<TzvSqlCREATEPROC>(u"CREATE PROCEDURE q(IN a INTEGER) MODIFIES SQL DATA BEGIN DELETE FROM t; END");
  std::unique_ptr<TzvMemoryStream> stream = Written(*p);
  // Envelope (1 + 4 + 1 + 16), mark, locale, name "q" (4 + 1), description (4), count, name "a" (4 + 1), type,
  // size, decimals: the mode follows.
  const int64_t modeAt = 22 + 4 + 4 + 5 + 4 + 4 + 5 + 12;
  auto* bytes = static_cast<uint8_t*>(stream->Memory());
  // Proves that the offset hits the mode, which is 0 for IN, before the byte is changed. If the
  // layout moves, the test usually stops here instead of damaging another field.
  ASSERT_EQ(bytes[modeAt], 0);
  bytes[modeAt] = 7;
  EXPECT_NE(Raised([&] { ReadBack<TzvSqlCREATEPROC>(*stream); }).find("parameter mode 7 out of range"),
            std::string::npos);
}

TEST_F(SqlStoredProcedureNodes, ProceduresPrintButAreNeverCopied) {
  TzvSqlCREATEPROC* p = Only<TzvSqlCREATEPROC>(u"CREATE PROCEDURE p(IN a INTEGER, OUT b INTEGER) MODIFIES SQL DATA BEGIN DELETE FROM t; END");
  ASSERT_NE(p, nullptr);
  // rfind with position 0 succeeds only at the start, so this tests a prefix and leaves the
  // printed body open. Parameters print by name, without mode or type.
  EXPECT_EQ(zvStringToUtf8(p->ToString()).rfind("CREATE PROCEDURE p(a, b) AS ", 0), 0u);
  const std::string refused = "EzvBaseException: Error in statement: Method not implemented:";
  EXPECT_EQ(Raised([&] { p->Clone(nullptr); }), refused);
  // Even comparison with itself is refused, which is why the round trip of a procedure is checked
  // field by field and by bytes.
  EXPECT_EQ(Raised([&] { p->Equals(p); }), refused);
  EXPECT_EQ(Raised([&] { p->Assign(*p); }), refused);
}

TEST_F(SqlStoredProcedureNodes, AFunctionStreamReadsBackAndCompares) {
  TzvSqlCREATEFUNC* f = Only<TzvSqlCREATEFUNC>(
      u"CREATE FUNCTION f(x INTEGER, y VARCHAR(5)) RETURNS INTEGER RETURNS NULL ON NULL INPUT READS SQL DATA "
      u"DETERMINISTIC DESCRIPTION 'about f' RETURN x + 1");
  ASSERT_NE(f, nullptr);
  std::unique_ptr<TzvMemoryStream> stream = Written(*f);
  TzvSqlPSMReader head(*stream);
  EXPECT_EQ(head.ReadByte(), 0xFF);
  // Functions use envelope version 1, while procedures are written as version 2.
  EXPECT_EQ(head.ReadInt(), 1);
  EXPECT_EQ(head.ReadPString(), u"TzvSqlCREATEFUNC");
  EXPECT_EQ(head.ReadInt(), 47500);
  auto back = ReadBack<TzvSqlCREATEFUNC>(*stream);
  // Unlike procedures, functions support Equals, so one call covers the tree; the checks below pin
  // single values against constants.
  EXPECT_TRUE(back->Equals(f));
  EXPECT_EQ(back->DescriptionStr(), u"about f");
  EXPECT_EQ(back->ReturnType2(), TzvFieldType::zvtInt32);
  EXPECT_EQ(back->FCharacteristics.NullBehavior, TzvSqlNullBehavior::nbNullOnNull);
  EXPECT_EQ(back->FCharacteristics.SqlAccess, TzvSqlAccessIndicator::saReadsData);
  EXPECT_TRUE(back->IsDeterministic());
  EXPECT_EQ(back->FSource, f->FSource);
  EXPECT_EQ(back->ToString(), u"TzvSqlCREATEFUNC.ToString - not impl");
  // A copy compares equal; a changed body does not.
  TzvSqlNode* copy = back->Clone(nullptr);
  EXPECT_TRUE(copy->Equals(back.get()));
  // The copy was made without a parent, so the test has to free it itself.
  copy->Free();
  TzvSqlCREATEFUNC* other = Only<TzvSqlCREATEFUNC>(
      u"CREATE FUNCTION f(x INTEGER, y VARCHAR(5)) RETURNS INTEGER RETURN x + 2");
  EXPECT_FALSE(other->Equals(f));

  // A query-bodied function answers a table after reading, though its RETURNS TABLE is not stored.
  TzvSqlCREATEFUNC* table = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION g() RETURNS TABLE RETURN ((SELECT a FROM t))");
  std::unique_ptr<TzvMemoryStream> tableStream = Written(*table);
  auto tableBack = ReadBack<TzvSqlCREATEFUNC>(*tableStream);
  EXPECT_FALSE(tableBack->FIsTableFunction);
  // The answer must come from the query body, as the flag is false after reading. Code that
  // handles loaded functions should ask ReturnsTable, not FIsTableFunction.
  EXPECT_TRUE(tableBack->ReturnsTable());
}

TEST_F(SqlStoredProcedureNodes, ArgumentTypesOfCall) {
  using FT = TzvFieldType;
  // Integer formals narrower than 64 bits also test the value: 65535 fits zvtWord16 and 65536 does
  // not, and 2147483648 is one above the zvtInt32 maximum. Other rows depend on the pair of types
  // alone, so a zvtInt64 formal refuses a double even when it holds 1.0.
  const struct {
    FT Formal;
    FT Actual;
    TzvVariant Value;
    bool Passes;
  } cases[] = {
      {FT::zvtByte, FT::zvtInt32, TzvVariant(int32_t(300)), false},
      {FT::zvtByte, FT::zvtInt32, TzvVariant(int32_t(255)), true},
      {FT::zvtByte, FT::zvtInt32, TzvVariant(int32_t(-1)), false},
      {FT::zvtWord16, FT::zvtInt64, TzvVariant(int64_t(65535)), true},
      {FT::zvtWord16, FT::zvtInt64, TzvVariant(int64_t(65536)), false},
      {FT::zvtWord32, FT::zvtInt64, TzvVariant(int64_t(4294967295LL)), true},
      {FT::zvtInt8, FT::zvtInt32, TzvVariant(int32_t(-129)), false},
      {FT::zvtInt16, FT::zvtInt32, TzvVariant(int32_t(32767)), true},
      {FT::zvtInt32, FT::zvtInt64, TzvVariant(int64_t(2147483648LL)), false},
      {FT::zvtInt32, FT::zvtWideString, TzvVariant(TzvString(u"x")), false},
      {FT::zvtInt32, FT::zvtInt64, TzvVariant::Null(), true}, // Null passes the range tests
      {FT::zvtInt64, FT::zvtWord16, TzvVariant(int32_t(1)), true},
      {FT::zvtInt64, FT::zvtDouble, TzvVariant(1.0), false},
      {FT::zvtDouble, FT::zvtInt32, TzvVariant(int32_t(1)), true},
      {FT::zvtDouble, FT::zvtWord16, TzvVariant(int32_t(1)), false},
      {FT::zvtCurrency, FT::zvtBCD, TzvVariant(1.5), true},
      {FT::zvtBlob, FT::zvtByteArray, TzvVariant::Null(), true},
      {FT::zvtBlob, FT::zvtBlobMemo, TzvVariant::Null(), false},
      {FT::zvtWideString, FT::zvtNullString, TzvVariant(TzvString(u"a")), true},
      {FT::zvtWideString, FT::zvtInt32, TzvVariant(int32_t(1)), false},
      {FT::zvtDate, FT::zvtDate, TzvVariant::Null(), true},
      {FT::zvtDate, FT::zvtDateTime, TzvVariant::Null(), false},
      {FT::zvtBoolean, FT::zvtInt32, TzvVariant(int32_t(1)), false},
  };
  for (const auto& c : cases) {
    // Names the failing row by its two type ordinals, formal times 100 plus actual.
    SCOPED_TRACE(static_cast<int>(c.Formal) * 100 + static_cast<int>(c.Actual));
    // The position and expression texts only feed the message. They are the same for every row, so
    // "300" appears there whatever the value is.
    const std::string raised = Raised(
        [&] { TzvSqlExecStatement::CheckArgumentType(c.Formal, c.Actual, u" at line 1, pos 6", u"300", c.Value); });
    if (c.Passes)
      EXPECT_EQ(raised, "(none)");
    else
      EXPECT_EQ(raised, "EzvBaseException: Type mismatch between formal and actual argument at line 1, pos 6 (expression: \"300\")");
  }
}

TEST_F(SqlStoredProcedureNodes, CallAndLogNodesPrintAndStream) {
  auto* call = Only<TzvSqlExecStatement>(u"CALL d.p(1, 'x', a + 1)");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->ToString(), u"CALL d.p(1, 'x', a + 1)");
  std::unique_ptr<TzvMemoryStream> stream = Written(*call);
  auto back = ReadBack<TzvSqlExecStatement>(*stream);
  EXPECT_EQ(back->ToString(), call->ToString());
  EXPECT_FALSE(back->FFunctionCall);
  // The stored name is a lower-case p with the qualifier d; the match ignores case and needs no
  // qualifier.
  EXPECT_TRUE(back->RefersTo(u"P")); // the routine's name counts as a table name
  EXPECT_EQ(Raised([&] { call->Clone(nullptr); }), "EzvBaseException: Error in statement: Method not implemented:");

  auto* log = Only<TzvSqlLogStatement>(u"LOGMESSAGE(1, NULL, 'a')");
  ASSERT_NE(log, nullptr);
  // The statement is parsed as LOGMESSAGE but prints as LOG, so the printed form is not the source
  // text.
  EXPECT_EQ(log->ToString(), u"LOG(1, NULL, 'a')");
  std::unique_ptr<TzvMemoryStream> logStream = Written(*log);
  auto logBack = ReadBack<TzvSqlLogStatement>(*logStream);
  EXPECT_EQ(logBack->ToString(), log->ToString());
  TzvSqlNode* copy = log->Clone(nullptr);
  EXPECT_EQ(copy->ToString(), log->ToString());
  copy->Free();
}

TEST_F(SqlStoredProcedureNodes, LogWritesOneLineAndNothingWhenLoggingIsOff) {
  // The unknown name in the second message passes the parser; it matters only when the argument is
  // evaluated.
  TzvSqlBlock& script = Script(u"LOGMESSAGE(1, NULL, 'a'); LOGMESSAGE(nosuch + 1)");
  TzvSqlContext context(nullptr, zvNow(), nullptr);
  bool live = false;
  TzvSqlTableProxy* cursor = nullptr;
  int32_t read = 0;
  int32_t affected = 0;
  // Logging off: nothing is evaluated, so the unknown name does not fail.
  for (int32_t i = 0; i < 2; ++i)
    EXPECT_EQ(script.Statement(i)->Execute(&context, live, cursor, read, affected), 0);
  // Logging is switched on at the script, and its statements follow it; the same two nodes now
  // behave differently.
  script.SetLogging(true);
  // Counting first makes the test independent of lines already in the list, and the old count is
  // also the index of the new line.
  const int32_t before = script.LogList()->Count();
  EXPECT_EQ(script.Statement(0)->Execute(&context, live, cursor, read, affected), 0);
  ASSERT_EQ(script.LogList()->Count(), before + 1);
  const std::string line = zvStringToUtf8(script.LogList()->Get(before));
  // "1, <null>, a" is 12 characters long, so only the end of the line is compared and whatever
  // precedes the message stays open.
  EXPECT_EQ(line.substr(line.size() - 12), "1, <null>, a") << line;
  // With logging on the argument is evaluated, so the statement that returned 0 above now raises.
  EXPECT_THROW(script.Statement(1)->Execute(&context, live, cursor, read, affected), std::exception);
}
