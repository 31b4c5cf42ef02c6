// DROP ROUTINE / PROCEDURE / FUNCTION and DROP TRIGGER where a behaviour file cannot show it: the printed and
// stored statements, the enclosing-procedure test and the rights of the session's user; and routines read by one
// session while another drops and makes them again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "../ddl/zvsqlDdlClient.h"
#include "../exec/zvsqlTableExpTestTrees.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvllStreams.h"
#include "zvsqlClientRun.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlSecureServerFixture.h"

namespace {

class SqlDropRoutineNodes : public SqlDefinitionGrammarBase {};

// The DROP ROUTINE node of a statement nested anywhere in aRoot.
TzvSqlDROPROUTINE* FindDropRoutine(TzvSqlNode* aRoot) {
  TzvSqlDROPROUTINE* found = nullptr;
  aRoot->Traverse(
      [&found](TzvSqlNode* aNode, void*) {
        if (found == nullptr) found = dynamic_cast<TzvSqlDROPROUTINE*>(aNode);
      },
      nullptr, true);
  return found;
}

} // namespace

// Every routine kind prints as DROP ROUTINE, IF EXISTS after the name; DROP TRIGGER prints its name only.
TEST_F(SqlDropRoutineNodes, StatementsPrintAsStored) {
  const struct {
    const char16_t* Sql;
    const char16_t* Printed;
  } cases[] = {
      {u"DROP ROUTINE r", u"DROP ROUTINE r"},
      {u"DROP PROCEDURE IF EXISTS d.p NORESTRICT", u"DROP ROUTINE d.p IF EXISTS"},
      {u"DROP FUNCTION f RESTRICT", u"DROP ROUTINE f"},
      {u"DROP TRIGGER IF EXISTS d.tr", u"DROP TRIGGER tr"},
  };
  for (const auto& c : cases) {
    TzvSqlBlock& block = Script(c.Sql);
    ASSERT_EQ(block.Count(), 1) << zvStringToUtf8(c.Sql);
    EXPECT_EQ(zvStringToUtf8(block.Statement(0)->ToString()), zvStringToUtf8(c.Printed)) << zvStringToUtf8(c.Sql);
  }
}

// Stored and read back, a DROP keeps its names, IF EXISTS, the RESTRICT choice and (DROP ROUTINE) the routine kind,
// and writes the same bytes again; a damaged kind is refused.
TEST_F(SqlDropRoutineNodes, DropsReadBackAsWritten) {
  const struct {
    const char16_t* Sql;
    TzvSqlRoutineType Kind;
    bool Restrict;
  } cases[] = {
      {u"DROP ROUTINE d.r", TzvSqlRoutineType::rtAny, true},
      {u"DROP PROCEDURE IF EXISTS p NORESTRICT", TzvSqlRoutineType::rtProcedure, false},
      {u"DROP FUNCTION f RESTRICT", TzvSqlRoutineType::rtFunction, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    auto* node = Only<TzvSqlDROPROUTINE>(c.Sql);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->FRoutineType, c.Kind);
    EXPECT_EQ(node->FRestrict, c.Restrict);
    const TzvBytes bytes = zvqStreamBytes(*node);
    TzvNodePtr<TzvSqlDROPROUTINE> read = zvqRoundTrip(*node);
    ASSERT_NE(read.get(), nullptr);
    EXPECT_TRUE(read->Equals(node));
    EXPECT_EQ(read->FRoutineType, c.Kind);
    EXPECT_EQ(read->FRestrict, c.Restrict);
    EXPECT_EQ(read->FCheckExists, node->FCheckExists);
    EXPECT_EQ(read->DatabaseNameStr(), node->DatabaseNameStr());
    EXPECT_EQ(zvqStreamBytes(*read), bytes);
    // The kind is the last byte: one beyond the known kinds is a damaged stream.
    TzvBytes damaged = bytes;
    damaged.back() = 9;
    EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(damaged)); }).find("Invalid node stream"),
              std::string::npos);
  }
  auto* trigger = Only<TzvSqlDROPTRIGGER>(u"DROP TRIGGER IF EXISTS d.tr");
  ASSERT_NE(trigger, nullptr);
  TzvNodePtr<TzvSqlDROPTRIGGER> read = zvqRoundTrip(*trigger);
  ASSERT_NE(read.get(), nullptr);
  EXPECT_TRUE(read->Equals(trigger));
  EXPECT_TRUE(read->FCheckExists);
  EXPECT_EQ(zvStringToUtf8(read->DatabaseNameStr()), "d");
  EXPECT_EQ(zvqStreamBytes(*read), zvqStreamBytes(*trigger));
}

// Names compare without regard to case; kind, RESTRICT, IF EXISTS and the database are part of the statement.
TEST_F(SqlDropRoutineNodes, EqualityCoversEveryChoice) {
  const struct {
    const char16_t* Other;
    bool Equal;
  } cases[] = {
      {u"DROP PROCEDURE D.P", true},        {u"DROP FUNCTION d.p", false},
      {u"DROP ROUTINE d.p", false},         {u"DROP PROCEDURE d.p NORESTRICT", false},
      {u"DROP PROCEDURE IF EXISTS d.p", false}, {u"DROP PROCEDURE e.p", false},
      {u"DROP PROCEDURE d.q", false},
  };
  auto* base = Only<TzvSqlDROPROUTINE>(u"DROP PROCEDURE d.p");
  ASSERT_NE(base, nullptr);
  for (const auto& c : cases) {
    auto* other = Only<TzvSqlDROPROUTINE>(c.Other);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(base->Equals(other), c.Equal) << zvStringToUtf8(c.Other);
  }
  // A copy is equal; another class never is.
  TzvNodePtr<TzvSqlNode> copy(base->Clone(nullptr));
  EXPECT_TRUE(base->Equals(copy.get()));
  EXPECT_FALSE(base->Equals(Only<TzvSqlDROPTRIGGER>(u"DROP TRIGGER p")));
}

// The self-exemption looks at the nearest procedure around the statement only.
TEST_F(SqlDropRoutineNodes, InsideProcedureMeansTheEnclosingProcedure) {
  TzvSqlBlock& block = Script(u"CREATE PROCEDURE Outer1() BEGIN IF TRUE THEN DROP PROCEDURE p; END IF; END");
  ASSERT_EQ(block.Count(), 1);
  TzvSqlDROPROUTINE* inner = FindDropRoutine(block.Statement(0));
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->IsInsideProcedure(u"OUTER1"));
  EXPECT_FALSE(inner->IsInsideProcedure(u"p"));
  auto* alone = Only<TzvSqlDROPROUTINE>(u"DROP PROCEDURE Outer1");
  ASSERT_NE(alone, nullptr);
  EXPECT_FALSE(alone->IsInsideProcedure(u"Outer1"));
}

namespace {

class SqlDropRoutineRights : public TzvSqlSecureSalesFixture, public TzvSqlDdlClient {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (HasFatalFailure()) return;
    TzvAbstractDatabase* admin = Sales(Admin(), true);
    ASSERT_EQ(Code(admin, u"CREATE TABLE t (a INT)"), 0);
    ASSERT_EQ(Code(admin, u"CREATE PROCEDURE p(IN v INT) MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (v); END"), 0);
    ASSERT_EQ(Code(admin, u"CREATE FUNCTION f(x INT) RETURNS INT RETURN x"), 0);
  }
};

} // namespace

// Dropping stored code needs the ADMIN right on the database's alias; a refused drop leaves the routine.
TEST_F(SqlDropRoutineRights, OnlyAdministratorsDropRoutines) {
  for (const auto& [user, password] : {std::pair{u"Reader", u"r-pass"}, std::pair{u"Writer", u"w-pass"}}) {
    SCOPED_TRACE(zvStringToUtf8(user));
    TzvAbstractDatabase* sales = Sales(Login(user, password));
    for (const char16_t* sql : {u"DROP PROCEDURE p", u"DROP FUNCTION f", u"DROP ROUTINE IF EXISTS nosuch",
                                u"DROP TRIGGER IF EXISTS nosuch"})
      EXPECT_EQ(Code(sales, sql), zvrcInsufficientTableRights) << zvStringToUtf8(sql);
  }
  TzvAbstractDatabase* admin = Sales(Admin());
  EXPECT_EQ(Code(admin, u"CALL p(1)"), 0);
  EXPECT_EQ(Code(admin, u"DROP PROCEDURE p"), 0);
  EXPECT_EQ(Code(admin, u"DROP ROUTINE f"), 0);
  EXPECT_NE(Code(admin, u"CALL p(1)"), 0);
}

// DROP TRIGGER takes the trigger's table for exclusive use: while another session holds it open the trigger stays;
// once it is closed the trigger goes. A trigger whose table is gone drops without opening anything.
TEST_F(SqlDropRoutineRights, DropTriggerNeedsItsTableAlone) {
  TzvAbstractDatabase* admin = Sales(Admin());
  ASSERT_EQ(Code(admin, u"CREATE TABLE audit (a INT)"), 0);
  ASSERT_EQ(Code(admin, u"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (NEW.a); END"), 0);
  TzvAbstractDatabase* holder = Sales(Admin());
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(holder->CursorOpen(cursor, u"t", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 60000, u"",
                               -1, false, {}, 500, nullptr),
            0);
  std::string message;
  EXPECT_NE(Code(admin, u"DROP TRIGGER tr", &message), 0);
  EXPECT_NE(message.find("Unable to open table: \"t\""), std::string::npos) << message;
  cursor->Close();
  EXPECT_EQ(Code(admin, u"DROP TRIGGER tr", &message), 0) << message;
  EXPECT_NE(Code(admin, u"DROP TRIGGER tr", &message), 0);
  EXPECT_NE(message.find("Unknown trigger:tr"), std::string::npos) << message;

  // The table deleted past SQL: its trigger is still stored, and goes without its table.
  ASSERT_EQ(Code(admin, u"CREATE TABLE gone (a INT)"), 0);
  ASSERT_EQ(Code(admin, u"CREATE TRIGGER gone_tr AFTER INSERT ON gone BEGIN INSERT INTO audit VALUES (NEW.a); END"),
            0);
  ASSERT_EQ(admin->TableDelete(u"gone", u""), 0);
  ASSERT_FALSE(Exists(admin, u"gone"));
  EXPECT_EQ(Code(admin, u"DROP TRIGGER gone_tr", &message), 0) << message;
  EXPECT_EQ(Code(admin, u"DROP TRIGGER IF EXISTS gone_tr"), 0);
  EXPECT_NE(Code(admin, u"DROP TRIGGER gone_tr"), 0);
}

namespace {

// A refusal for a lock another session holds on the dictionary's table for its statement (tried again, never wrong).
bool Contended(const std::string& aMessage) {
  return aMessage.find("could not be granted due to a conflicting") != std::string::npos ||
         aMessage.find("could not be completed in the allotted time") != std::string::npos;
}

} // namespace

// One session calls a procedure and a function over and over while another drops and makes them again: every call
// answers the routine's result, that there is no such routine, or that the other session's change holds the
// dictionary's table; both sessions end cleanly.
TEST_F(SqlDropRoutineRights, CallingWhileAnotherSessionReplacesTheRoutines) {
  TzvAbstractDatabase* admin = Sales(Admin());
  TzvAbstractDatabase* caller = Sales(Admin());
  ASSERT_EQ(Code(admin, u"CREATE TABLE one (a INT)"), 0);
  ASSERT_EQ(Code(admin, u"INSERT INTO one VALUES (7)"), 0);
  std::atomic<bool> done{false};
  std::atomic<int32_t> odd{0};
  std::string firstOdd;
  std::mutex firstOddLock;
  const auto note = [&](const std::string& aWhat) {
    if (odd.fetch_add(1) != 0) return;
    const std::lock_guard<std::mutex> guard(firstOddLock);
    firstOdd = aWhat;
  };
  std::thread calling([&] {
    while (!done.load()) {
      std::string message;
      if (Code(caller, u"CALL p(7)", &message) != 0 &&
          message.find("A stored procedure with the name p does not exist") == std::string::npos && !Contended(message))
        note("CALL p: " + message);
      const TzvSqlLogicOutcome read = zvRunAsClient(caller, u"SELECT f(a) FROM one");
      if (read.Code == 0 ? read.Rows.size() != 1 || read.Rows[0][0].AsInt64() != 7
                         : read.Error.find("Unable to resolve the identifier \"f\"") == std::string::npos &&
                               !Contended(read.Error))
        note("SELECT f: " + read.Error);
    }
  });
  // Each DROP or CREATE is tried until the dictionary's table is free of the caller's transaction lock; a deadline
  // bounds the whole run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto untilDone = [&](const char16_t* aSql) {
    std::string message;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Code(admin, aSql, &message) == 0) return true;
      if (!Contended(message)) break;
      std::this_thread::yield();
    }
    ADD_FAILURE() << zvStringToUtf8(aSql) << ": " << message;
    return false;
  };
  for (int32_t i = 0; i < 40; ++i)
    if (!untilDone(u"DROP PROCEDURE p") ||
        !untilDone(u"CREATE PROCEDURE p(IN v INT) MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (v); END") ||
        !untilDone(u"DROP FUNCTION f") || !untilDone(u"CREATE FUNCTION f(x INT) RETURNS INT RETURN x"))
      break;
  done = true;
  calling.join();
  EXPECT_EQ(odd.load(), 0) << firstOdd;
  EXPECT_EQ(Code(caller, u"CALL p(7)"), 0);
  const TzvSqlLogicOutcome read = zvRunAsClient(caller, u"SELECT f(a) FROM one");
  ASSERT_EQ(read.Rows.size(), 1u) << read.Error;
  EXPECT_EQ(read.Rows[0][0].AsInt64(), 7);
}

// Another session's dictionary reads a procedure, a function or a trigger in one step: the tree as stored, nothing
// (not an error) once it is dropped, and the new tree once it is made again.
TEST_F(SqlDropRoutineRights, AnotherSessionReadsRoutinesAsCommitted) {
  TzvAbstractDatabase* admin = Sales(Admin());
  ASSERT_EQ(Code(admin, u"CREATE TABLE audit (a INT)"), 0);
  ASSERT_EQ(Code(admin, u"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (NEW.a); END"), 0);
  auto* reader = dynamic_cast<TzvSqlAbstractDatabase*>(Sales(Admin()));
  ASSERT_NE(reader, nullptr);
  TzvSqlPSMDictionary* dictionary = TzvSqlPSMDictionary::Acquire(reader, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
  ASSERT_NE(dictionary, nullptr);
  using TLoad = TzvMemoryStream* (TzvSqlPSMDictionary::*)(const TzvString&);
  const struct {
    const char16_t* Name;
    TLoad TryLoad;
    TLoad Load;
    const char* Missing;
    const char16_t* Drop;
    const char16_t* Create;
  } cases[] = {
      {u"p", &TzvSqlPSMDictionary::ProcedureTryLoadBegin, &TzvSqlPSMDictionary::ProcedureLoadBegin,
       "Error loading procedure p", u"DROP PROCEDURE p",
       u"CREATE PROCEDURE p(IN v INT) MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (v + 1); END"},
      {u"f", &TzvSqlPSMDictionary::FunctionTryLoadBegin, &TzvSqlPSMDictionary::FunctionLoadBegin,
       "Error loading function f", u"DROP FUNCTION f", u"CREATE FUNCTION f(x INT) RETURNS INT RETURN x + 1"},
      {u"tr", &TzvSqlPSMDictionary::TriggerTryLoadBegin, &TzvSqlPSMDictionary::TriggerLoadBegin,
       "Error loading trigger tr", u"DROP TRIGGER tr",
       u"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (NEW.a + 1); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Name));
    // The Code bytes the reader's dictionary finds; nullopt when it finds none.
    const auto read = [&]() -> std::optional<TzvBytes> {
      dictionary->Lock();
      TzvMemoryStream* stream = (dictionary->*c.TryLoad)(c.Name);
      std::optional<TzvBytes> bytes;
      if (stream != nullptr) {
        const auto* data = static_cast<const uint8_t*>(stream->Memory());
        bytes.emplace(data, data + stream->Size());
        dictionary->FunctionLoadEnd(stream);
      }
      dictionary->Unlock();
      return bytes;
    };
    const std::optional<TzvBytes> before = read();
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->empty());
    ASSERT_EQ(Code(admin, c.Drop), 0);
    EXPECT_EQ(read(), std::nullopt);
    dictionary->Lock();
    EXPECT_EQ(zvqRaised([&] { (dictionary->*c.Load)(c.Name); }), c.Missing);
    dictionary->Unlock();
    ASSERT_EQ(Code(admin, c.Create), 0);
    const std::optional<TzvBytes> after = read();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);
  }
  TzvSqlPSMDictionary::Release(dictionary);
  // The routines made again are the ones run: p stores v + 1 and f answers x + 1.
  std::string message;
  ASSERT_EQ(Code(reader, u"CALL p(1)", &message), 0) << message;
  const TzvSqlLogicOutcome rows = zvRunAsClient(reader, u"SELECT a, f(a) FROM t");
  ASSERT_EQ(rows.Rows.size(), 1u) << rows.Error;
  EXPECT_EQ(rows.Rows[0][0].AsInt64(), 2);
  EXPECT_EQ(rows.Rows[0][1].AsInt64(), 3);
}
