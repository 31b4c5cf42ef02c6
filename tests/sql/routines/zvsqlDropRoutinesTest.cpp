// DROP ROUTINE / PROCEDURE / FUNCTION and DROP TRIGGER where a behaviour file cannot show it: the printed and
// stored statements, the enclosing-procedure test and the rights of the session's user.
#include <gtest/gtest.h>

#include "../ddl/zvsqlDdlClient.h"
#include "../exec/zvsqlTableExpTestTrees.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvllStreams.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDataDefinition.h"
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
