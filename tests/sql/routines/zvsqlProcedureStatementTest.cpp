// A statement prepared by procedure name, as a client's stored-procedure component prepares it: the procedure's tree
// is read once, its arguments are set by position, OUT and INOUT values are read back after each run, a result set
// comes back as the statement's cursor, and the statement's database keeps its default database whatever the body
// does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zvsdCursor.h"
#include "zvsdStatement.h"
#include "zvsqlClientRun.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlStatement.h"

namespace {

TzvSqlParamDesc zvIntParam(TzvParamType aType, int32_t aValue) {
  TzvSqlParamDesc p;
  p.piParamType = aType;
  p.piDataType = TzvFieldType::zvtInt32;
  if (aType != TzvParamType::zvptOutput) {
    p.piData.resize(4);
    std::memcpy(p.piData.data(), &aValue, 4);
  }
  return p;
}

// A text parameter (type zvtChar, the bytes of aText).
TzvSqlParamDesc zvTextParam(TzvParamType aType, const std::string& aText) {
  TzvSqlParamDesc p;
  p.piParamType = aType;
  p.piDataType = TzvFieldType::zvtChar;
  p.piData.assign(aText.begin(), aText.end());
  return p;
}

int32_t zvIntOf(const TzvSqlParamDesc& aParam) {
  int32_t value = -1;
  if (aParam.piData.size() == 4) std::memcpy(&value, aParam.piData.data(), 4);
  return value;
}

class SqlProcedureStatement : public TzvSqlSecureSalesFixture {
protected:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (HasFatalFailure()) return;
    BuildIdTables({u"T"});
    Admin_ = Sales(Admin());
    for (const char* sql :
         {"INSERT INTO T VALUES (1), (2)",
          "CREATE PROCEDURE calc(IN a INTEGER, OUT b INTEGER, INOUT c INTEGER) BEGIN SET b = a * 2; SET c = c + a; END",
          "CREATE PROCEDURE ids(IN lim INTEGER) READS SQL DATA BEGIN SELECT ID FROM T WHERE ID > lim; END",
          "CREATE PROCEDURE addid(IN v INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO T VALUES (v); END",
          "CREATE FUNCTION twice(x INTEGER) RETURNS INTEGER RETURN x * 2"}) {
      const TzvSqlLogicOutcome made = zvRunAsClient(Admin_, zvUtf8ToString(sql));
      ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
    }
  }
  void TearDown() override {
    for (TzvAbstractStatement* statement : Statements)
      statement->Close();
    TzvSqlSecureSalesFixture::TearDown();
  }
  // A statement of aDatabase prepared by procedure name: the prepare's code, the error text in aError.
  TzvResult Prepare(TzvAbstractDatabase* aDatabase, const TzvString& aName, TzvAbstractStatement*& aStatement,
                    std::string* aError = nullptr) {
    EXPECT_EQ(aDatabase->StatementAlloc(aStatement, 10000), 0);
    Statements.push_back(aStatement);
    TzvMemoryStream stream;
    const TzvResult code = aStatement->Prepare(TzvStatementType::stStoredProcedure, aName, &stream);
    if (aError != nullptr && code != 0) *aError = zvReplyErrorText(code, stream);
    return code;
  }
  // Runs the statement; the rows of its cursor (first column as numbers), the code and error text in aOutcome.
  static TzvSqlLogicOutcome Exec(TzvAbstractStatement* aStatement) {
    TzvSqlLogicOutcome outcome;
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    outcome.Code = aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
    if (cursor != nullptr) {
      outcome.Rows = zvSqlCursorRows(cursor);
      cursor->Close();
    }
    if (outcome.Code != 0) outcome.Error = zvReplyErrorText(outcome.Code, stream);
    return outcome;
  }

  TzvAbstractDatabase* Admin_ = nullptr;
  std::vector<TzvAbstractStatement*> Statements;
};

} // namespace

TEST_F(SqlProcedureStatement, ArgumentsGoInAndOutAndValuesComeBackAfterEachRun) {
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Prepare(Admin_, u"calc", statement), 0);
  // Each run: a, c in; b and c read back.
  const struct {
    int32_t A, C, B, NewC;
  } runs[] = {{5, 10, 10, 15}, {-3, 1, -6, -2}, {0, 7, 0, 7}};
  for (const auto& run : runs) {
    TzvSqlParamList in{zvIntParam(TzvParamType::zvptInput, run.A), zvIntParam(TzvParamType::zvptOutput, 0),
                       zvIntParam(TzvParamType::zvptInputOutput, run.C)};
    ASSERT_EQ(statement->SetParams(in, nullptr), 0);
    const TzvSqlLogicOutcome outcome = Exec(statement);
    ASSERT_EQ(outcome.Code, 0) << outcome.Error;
    TzvSqlParamList out{zvIntParam(TzvParamType::zvptInput, 0), zvIntParam(TzvParamType::zvptOutput, 0),
                        zvIntParam(TzvParamType::zvptInputOutput, 0)};
    out[0].piData.clear();
    ASSERT_EQ(statement->GetParams(out, nullptr), 0);
    EXPECT_EQ(zvIntOf(out[1]), run.B) << run.A;
    EXPECT_EQ(zvIntOf(out[2]), run.NewC) << run.A;
    EXPECT_TRUE(out[0].piData.empty()); // an IN parameter is not read back
  }
  // More values than the procedure has parameters are refused.
  TzvSqlParamList tooMany(4, zvIntParam(TzvParamType::zvptInput, 1));
  EXPECT_NE(statement->SetParams(tooMany, nullptr), 0);
}

// Texts for integer parameters: one that reads as a number runs; one that does not fails with the conversion's text
// as an SQL error; what a client sends for an OUT parameter is never read, so a text there is no error.
TEST_F(SqlProcedureStatement, TextArgumentsOfIntegerParametersMustReadAsNumbers) {
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Prepare(Admin_, u"calc", statement), 0);
  const struct {
    const char* A;
    const char* C;
    const char* Error; // nullptr: runs
  } cases[] = {{"4", "1", nullptr}, {"-", "1", "'-' is not a valid integer value"}, {"4", "x", "'x' is not a valid"}};
  for (const auto& c : cases) {
    TzvSqlParamList in{zvTextParam(TzvParamType::zvptInput, c.A), zvTextParam(TzvParamType::zvptOutput, "not read"),
                       zvTextParam(TzvParamType::zvptInputOutput, c.C)};
    ASSERT_EQ(statement->SetParams(in, nullptr), 0);
    const TzvSqlLogicOutcome outcome = Exec(statement);
    if (c.Error == nullptr) {
      ASSERT_EQ(outcome.Code, 0) << outcome.Error;
      TzvSqlParamList out{zvIntParam(TzvParamType::zvptInput, 0), zvIntParam(TzvParamType::zvptOutput, 0),
                          zvIntParam(TzvParamType::zvptInputOutput, 0)};
      ASSERT_EQ(statement->GetParams(out, nullptr), 0);
      EXPECT_EQ(zvIntOf(out[1]), 8);
      // Values are stored as given, so c + a of the two texts "1" and "4" joins them.
      EXPECT_EQ(zvIntOf(out[2]), 14);
    } else {
      EXPECT_EQ(outcome.Code, 15520) << outcome.Error;
      EXPECT_NE(outcome.Error.find(c.Error), std::string::npos) << outcome.Error;
      EXPECT_EQ(outcome.Error.find("Unexpected exception"), std::string::npos) << outcome.Error;
    }
  }
}

TEST_F(SqlProcedureStatement, AResultSetComesBackAsTheStatementsCursor) {
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Prepare(Admin_, u"IDS", statement), 0); // names ignore case
  for (const int32_t lim : {0, 1, 2}) {
    TzvSqlParamList in{zvIntParam(TzvParamType::zvptInput, lim)};
    ASSERT_EQ(statement->SetParams(in, nullptr), 0);
    const TzvSqlLogicOutcome outcome = Exec(statement);
    ASSERT_EQ(outcome.Code, 0) << outcome.Error;
    std::vector<int64_t> ids;
    for (const auto& row : outcome.Rows) ids.push_back(row.at(0).AsInt64());
    std::vector<int64_t> expected;
    for (int64_t id = lim + 1; id <= 2; ++id) expected.push_back(id);
    EXPECT_EQ(ids, expected) << lim;
  }
}

TEST_F(SqlProcedureStatement, PreparingWhatIsNoProcedureFailsAndLeavesNothingToRun) {
  const struct {
    const char16_t* Name;
    const char* Error;
  } cases[] = {{u"nothere", "A stored procedure with the name nothere does not exist"},
               {u"twice", "Invalid class typecast"}};
  for (const auto& c : cases) {
    TzvAbstractStatement* statement = nullptr;
    std::string error;
    EXPECT_NE(Prepare(Admin_, c.Name, statement, &error), 0);
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    EXPECT_EQ(Exec(statement).Code, zvrcNotApplicable);
  }
}

TEST_F(SqlProcedureStatement, AProcedureRunsWithTheRightsOfTheStatementsUser) {
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Prepare(Sales(Login(u"Reader", u"r-pass")), u"addid", statement), 0);
  TzvSqlParamList in{zvIntParam(TzvParamType::zvptInput, 7)};
  ASSERT_EQ(statement->SetParams(in, nullptr), 0);
  EXPECT_EQ(Exec(statement).Code, zvrcInsufficientTableRights);
  const TzvSqlLogicOutcome read = zvRunAsClient(Admin_, u"SELECT COUNT(*) FROM T WHERE ID = 7");
  ASSERT_EQ(read.Code, 0) << read.Error;
  EXPECT_EQ(read.Rows.at(0).at(0).AsInt64(), 0);
}

TEST_F(SqlProcedureStatement, TheDefaultDatabaseIsPutBackAfterARunAlsoWhenTheBodyFails) {
  ASSERT_EQ(zvRunAsClient(Admin_, u"CREATE ALIAS other FROM MEMORY").Code, 0);
  for (const char* sql : {"CREATE PROCEDURE hop() MODIFIES SQL DATA BEGIN USE other; END",
                          "CREATE PROCEDURE hopfail() MODIFIES SQL DATA BEGIN USE other; INSERT INTO nosuch VALUES (1); END"}) {
    const TzvSqlLogicOutcome made = zvRunAsClient(Admin_, zvUtf8ToString(sql));
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }
  for (const auto& [name, fails] : {std::pair{u"hop", false}, std::pair{u"hopfail", true}}) {
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(Prepare(Admin_, name, statement), 0);
    TzvSqlDatabaseProxy* proxy = dynamic_cast<TzvSqlStatement*>(statement)->DatabaseProxy();
    ASSERT_NE(proxy, nullptr);
    const TzvString before = proxy->DefaultDatabaseStr();
    ASSERT_NE(before, u"other");
    EXPECT_EQ(Exec(statement).Code != 0, fails) << zvStringToUtf8(name);
    EXPECT_EQ(proxy->DefaultDatabaseStr(), before) << zvStringToUtf8(name);
  }
}
