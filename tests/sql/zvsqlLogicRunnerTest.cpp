// The behaviour-file runner on a target with canned outcomes: records, sorting, formats, hashing, error matching,
// and the failure report of each kind of mismatch.
#include <gtest/gtest.h>

#include <map>

#include "zvsqlLogicTest.h"
#include "zvsqlLogicWire.h"

namespace {

// Answers each SQL text with the outcome the test gave it; unknown texts fail with code 1.
class CannedTarget : public TzvSqlLogicTarget {
public:
  void Open(const std::string& aName) override { Opened.push_back(aName); }
  void Close() override { ++Closed; }
  TzvSqlLogicOutcome Run(const std::string& aSql, bool) override {
    // Recorded before the lookup, so a text without a canned outcome still shows up in Ran.
    Ran.push_back(aSql);
    auto it = Outcomes.find(aSql);
    if (it == Outcomes.end()) return {1, "unknown statement", {}};
    return it->second;
  }
  // The key is the whole SQL text; a statement over several lines is joined with line breaks, as
  // in "Q2\nmore".
  std::map<std::string, TzvSqlLogicOutcome> Outcomes;
  std::vector<std::string> Opened;
  std::vector<std::string> Ran;
  int Closed = 0;
};

TzvSqlLogicOutcome Rows(std::vector<std::vector<TzvVariant>> aRows) { return {0, "", std::move(aRows)}; }

} // namespace

TEST(SqlLogicRunner, ValueFormats) {
  // The type letter decides the text, not the value's own type: the integer 3 prints as 3.000
  // under R, and true prints as 1 under I. An empty string gets a visible word so that it differs
  // from NULL.
  struct Case {
    TzvVariant Value;
    char Type;
    const char* Text;
  } cases[] = {
      {TzvVariant::Null(), 'I', "NULL"},       {TzvVariant::Null(), 'T', "NULL"},
      {TzvVariant(TzvString()), 'T', "(empty)"}, {TzvVariant(TzvString(u"a b")), 'T', "a b"},
      {TzvVariant(int32_t(-7)), 'I', "-7"},    {TzvVariant(int64_t(1) << 40), 'I', "1099511627776"},
      {TzvVariant(2.5), 'R', "2.500"},         {TzvVariant(int32_t(3)), 'R', "3.000"},
      {TzvVariant(1.0 / 3), 'R', "0.333"},     {TzvVariant(true), 'I', "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(zvSqlLogicFormat(c.Value, c.Type), c.Text) << c.Text;
  // The hash line of the usual form: MD5 over each value and a line break.
  EXPECT_EQ(zvSqlLogicHash({"1", "2"}), "2 values hashing to 6ddb4095eb719e2a9f0a3f95677d24e0");
}

TEST(SqlLogicRunner, PassingFileWithEveryRecordKind) {
  CannedTarget target;
  target.Outcomes["CREATE x"] = {0, "", {}};
  target.Outcomes["BAD"] = {8712, "\"cursor\" is not a valid option owner", {}};
  // The rows arrive as (2, b), (1, NULL). rowsort moves whole rows, so the file expects 1, NULL,
  // 2, b with one value per line.
  target.Outcomes["Q1"] = Rows({{TzvVariant(int32_t(2)), TzvVariant(TzvString(u"b"))},
                                {TzvVariant(int32_t(1)), TzvVariant::Null()}});
  // valuesort orders the single values, turning 3, 1, 2 into 1.000, 2.000, 3.000.
  target.Outcomes["Q2\nmore"] = Rows({{TzvVariant(3.0)}, {TzvVariant(1.0)}, {TzvVariant(2.0)}});
  // Two values exceed the threshold of 1, yet the file may still list them plainly; the second Q3
  // record gives the hash line instead. Both forms must pass.
  target.Outcomes["Q3"] = Rows({{TzvVariant(int32_t(1))}, {TzvVariant(int32_t(2))}});
  // The three error records cover the ways to match BAD: by its code 8712, by a piece of its
  // message, and with nothing given, which accepts any error.
  const std::string file = R"(# a comment
statement ok
CREATE x

statement error 8712
BAD

statement error not a valid
BAD

statement error
BAD

query IT rowsort
Q1
----
1
NULL
2
b

query R valuesort
Q2
more
----
1.000
2.000
3.000

hash-threshold 1

query I nosort
Q3
----
1
2

query I nosort
Q3
----
2 values hashing to 6ddb4095eb719e2a9f0a3f95677d24e0

halt

statement ok
NEVER
)";
  const auto failure = zvSqlLogicRun("f.test", file, target, 60000);
  // The streamed text is evaluated only if the expectation fails, so the empty result is not
  // dereferenced on success.
  EXPECT_FALSE(failure.has_value()) << failure->Text();
  EXPECT_EQ(target.Opened, std::vector<std::string>{"f.test"});
  EXPECT_EQ(target.Closed, 1);
  // halt must stop the run before this text reaches the target; otherwise it would also fail as an
  // unknown statement.
  EXPECT_EQ(std::count(target.Ran.begin(), target.Ran.end(), "NEVER"), 0);
}

TEST(SqlLogicRunner, MismatchesNameFileLineSqlExpectedAndGot) {
  CannedTarget target;
  target.Outcomes["OK"] = {0, "", {}};
  target.Outcomes["FAILS"] = {15521, "boom", {}};
  target.Outcomes["Q"] = Rows({{TzvVariant(int32_t(1))}});
  struct Case {
    const char* File;
    // Lines count from 1 and name the line where the record starts, not its SQL. In the first case
    // the second statement follows two lines and a blank one, hence 4; in the next a leading blank
    // line makes it 2.
    int32_t Line;
    const char* Expected;
    const char* Got;
  } cases[] = {
      {"statement ok\nOK\n\nstatement ok\nFAILS\n", 4, "success", "error 15521: boom"},
      {"\nstatement error\nOK\n", 2, "error ", "success"},
      {"statement error 99\nFAILS\n", 1, "error 99", "error 15521: boom"},
      {"statement error bang\nFAILS\n", 1, "error bang", "error 15521: boom"},
      {"query I\nQ\n----\n2\n", 1, "2", "1"},
      {"query II\nQ\n----\n1\n", 1, "2 columns", "1 columns"},
      {"query I\nFAILS\n----\n1\n", 1, "rows", "error 15521: boom"},
      {"statement maybe\nOK\n", 1, "statement ok or statement error", "statement maybe"},
      {"frobnicate\n", 1, "a record", "frobnicate"},
  };
  for (const Case& c : cases) {
    const auto failure = zvSqlLogicRun("m.test", c.File, target, 60000);
    // This must stop the test rather than just record a failure, because the lines below
    // dereference the result.
    ASSERT_TRUE(failure.has_value()) << c.File;
    EXPECT_EQ(failure->File, "m.test");
    EXPECT_EQ(failure->Line, c.Line) << c.File;
    EXPECT_EQ(failure->Expected, c.Expected) << c.File;
    EXPECT_EQ(failure->Got, c.Got) << c.File;
  }
  const auto failure = zvSqlLogicRun("m.test", "statement ok\nOK\n\nstatement ok\nFAILS\n", target, 60000);
  EXPECT_EQ(failure->Text(), "m.test:4: FAILS\n  expected: success\n  got: error 15521: boom");
  // A passed deadline fails the file at the record that passed it.
  const auto late = zvSqlLogicRun("d.test", "statement ok\nOK\n", target, 0);
  ASSERT_TRUE(late.has_value());
  // The statement itself would succeed, so with a deadline of 0 the failure can only come from the
  // time check.
  EXPECT_EQ(late->Got, "the deadline passed at this record");
}

TEST(SqlLogicRunner, WireMarkIsOneWholeLine) {
  struct Case {
    const char* Text;
    // The mark counts only as a full line with exact spacing. A carriage return at the end is
    // tolerated, but a further word, a second space after the # or the same text inside a query or
    // its result is not a mark.
    bool Marked;
  } cases[] = {
      {"# about\n# target: wire\nstatement ok\nX\n", true},
      {"# target: wire\r\nstatement ok\r\n", true},
      {"statement ok\nX\n", false},
      {"# target: wire too\n", false},
      {"#  target: wire\n", false},
      {"query T\nSELECT '# target: wire'\n----\nx # target: wire\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(zvSqlLogicMarkedForWire(c.Text), c.Marked) << c.Text;
}

TEST(SqlLogicRunner, TableRecordsReachTheTargetWhole) {
  class TableTarget : public CannedTarget {
  public:
    // An empty answer means the table was built; other text is a refusal, which the runner turns
    // into a failure of the record.
    std::string BuildTable(const TzvSqlLogicTable& aTable) override {
      Tables.push_back(aTable);
      return aTable.Name == "bad" ? "refused" : "";
    }
    std::vector<TzvSqlLogicTable> Tables;
  } target;
  const auto passed = zvSqlLogicRun("t.test", "table t a:I name:T10\nunique a\nindex name,a\n----\n1|x y\n2|NULL\n",
                                    target, 60000);
  EXPECT_FALSE(passed.has_value()) << passed->Text();
  // Checked before Tables[0] is read, and it also shows that one record leads to exactly one
  // build.
  ASSERT_EQ(target.Tables.size(), 1u);
  const TzvSqlLogicTable& t = target.Tables[0];
  EXPECT_EQ(t.Name, "t");
  EXPECT_EQ(t.Columns, (std::vector<std::pair<std::string, std::string>>{{"a", "I"}, {"name", "T10"}}));
  ASSERT_EQ(t.Indices.size(), 2u);
  // The flag is set for the unique line; the column list keeps the order written, so "name,a"
  // stays name first.
  EXPECT_TRUE(t.Indices[0].first);
  EXPECT_EQ(t.Indices[1].second, (std::vector<std::string>{"name", "a"}));
  // Cells are split at the bar and handed over as plain text: the space in "x y" stays, and NULL
  // is still the word, left for the target to interpret.
  EXPECT_EQ(t.Rows, (std::vector<std::vector<std::string>>{{"1", "x y"}, {"2", "NULL"}}));
  // A malformed record and a refused build fail the file at the record.
  for (const char* text : {"table t a\n", "table t a:I\nprimary a\n", "table t a:I b:I\n----\n1\n", "table bad a:I\n"}) {
    // In turn: a column without a type, an unknown index keyword, a row with one cell for two
    // columns, and a well-formed table that the target refuses.
    const auto failure = zvSqlLogicRun("t.test", text, target, 60000);
    ASSERT_TRUE(failure.has_value()) << text;
    EXPECT_EQ(failure->Line, 1);
    EXPECT_EQ(failure->Expected, "the table built");
  }
}
