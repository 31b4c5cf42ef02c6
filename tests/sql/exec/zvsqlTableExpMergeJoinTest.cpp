// The merge join: the shared join cases and seeded random table pairs of several key types give one multiset through
// the hash join, the merge join and the nested loop; the refusals of both set-based joins with their plan-log
// lines; the prepared inputs and the runs; the order of the rows, the abandon rule, the limit and the clean-up after
// a cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <random>

#include "dictionary/zvsdDataDictionary.h"
#include "dictionary/zvsdKeyEngine.h"
#include "zvllException.h"
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlRowBuilderFixture.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableProxy.h"

namespace {

using Mode = TzvSqlOuterJoinMode;
using ::testing::ElementsAre;

using MergeLog = SqlRbPlanLog;

// NULL becomes "~" so that it stays apart from an empty text, which gives "". Both row collectors
// below use it, so their texts can be compared directly.
std::string zvMergeValueText(const TzvVariant& aValue) {
  return aValue.IsNull() ? std::string("~") : zvStringToUtf8(aValue.ToString());
}

// Holds the SELECT and the join expression that builders from Owned point to with raw pointers, so
// both must outlive the use of those builders. A test starts with an inner join for which the
// merge is allowed and the hash join is not.
class MergeJoinTest : public SqlRowBuilderFixture {
public:
  void SetUp() override {
    SqlRowBuilderFixture::SetUp();
    // The first argument allows the hash join, the second the merge join. With both off, the
    // nested loop remains, which the tests use as their reference.
    AllowSetJoins(false, true);
    Select = std::make_unique<TzvSqlSELECT>(Statement.get());
    MakeJoin(TzvSqlJoinType::jtInner);
  }
  // Goes down in reverse: a WHERE condition set by a test is detached before the SELECT is
  // destroyed, and SELECT and join go before the base fixture, whose statement they were made
  // with. The null check covers a SetUp that ended before the SELECT existed.
  void TearDown() override {
    if (Select != nullptr) Select->SetCondExpWhere(nullptr);
    Select.reset();
    Join.reset();
    SqlRowBuilderFixture::TearDown();
  }
  // Replaces the current join and destroys the old one with everything set on it. A test also uses
  // this to get rid of a USING list.
  void MakeJoin(TzvSqlJoinType aType) {
    Join = std::make_unique<TzvSqlJoinTableExp>(Statement.get());
    Join->SetJoinType(aType);
  }
  // A builder owned by the test SELECT and the joined table expression.
  std::unique_ptr<TzvSqlRowBuilder> Owned(const std::vector<TzvSqlTableProxy*>& aTables, TzvSqlCondExp* aCondition,
                                          TzvSqlBlock* aLog = nullptr) {
    auto builder = std::make_unique<TzvSqlRowBuilder>(Context.get(), Select.get(), Join.get(), Proxy, aLog,
                                                      aCondition, false, false);
    // The order of the sources is the order of the tables: the first is the left side of the join
    // and comes first in the row texts.
    for (TzvSqlTableProxy* table : aTables) builder->Sources()->Add(new TzvSqlRowRange(table));
    return builder;
  }
  // Runs the builder into a result table with the sources' column types and answers its rows: each source's values
  // joined by ",", the sources by "|", sorted unless asked not to.
  std::vector<std::string> Rows(TzvSqlRowBuilder& aBuilder, Mode aMode, bool aSorted = true,
                                int32_t* aRecordsRead = nullptr) {
    // The counter gives each run a result table name of its own, since a test often runs several
    // builders one after another.
    TzvSqlTableProxy* result = ResultTable(aBuilder, u"R" + zvUtf8ToString(std::to_string(++fResults)));
    const std::vector<int32_t> split = ResultSplit;
    int32_t read = 0;
    // The empty callback matters: with a loop procedure assigned TryMergeJoin refuses, so the
    // merge can be tested only through a result table.
    aBuilder.Execute(Context.get(), true, TzvSqlRowBuilderCallback(), aMode, nullptr, read);
    if (aRecordsRead != nullptr) *aRecordsRead = read;
    std::vector<std::string> rows;
    result->SetIndex(u"");
    for (bool ok = result->First(); ok; ok = result->Next()) {
      std::string text;
      int32_t field = 0;
      for (size_t s = 0; s < split.size(); ++s) {
        if (s > 0) text += "|";
        // field runs on across the sources while c starts again for each, so commas stand only
        // inside a source. With a split of {2, 2}, fields 0 to 3 give a text such as "2,1|2,10".
        for (int32_t c = 0; c < split[s]; ++c, ++field)
          text += (c > 0 ? "," : "") + zvMergeValueText(result->FieldNC(field)->GetValue());
      }
      rows.push_back(text);
    }
    // Sorting takes the order out of the comparison but keeps duplicates, so two sorted lists are
    // equal just when the multisets are.
    if (aSorted) std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The same rows collected through a LoopProc (no merge join then), sorted.
  std::vector<std::string> LoopRows(TzvSqlRowBuilder& aBuilder, Mode aMode) {
    std::vector<std::string> rows;
    int32_t read = 0;
    aBuilder.Execute(
        Context.get(), true,
        [&](void*) {
          std::string text;
          for (TzvSqlRowRange* range : aBuilder.Sources()->FList) {
            // The separator depends on text no longer being empty. The tables passed here have two
            // columns, so even an empty key leaves at least a comma before the second source is
            // reached.
            if (!text.empty()) text += "|";
            for (int32_t c = 0; c < range->FTable->FieldCount(); ++c)
              text += (c > 0 ? "," : "") + zvMergeValueText(range->FTable->FieldNC(c)->GetValue());
          }
          rows.push_back(text);
          // The callback takes the row from the current records of the sources, and so it also
          // counts the row itself. Returning true lets the join go on.
          ++aBuilder.RecordsWritten;
          return true;
        },
        aMode, nullptr, read);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Creates the tables of the case in their given order and runs it through a result table. An
  // empty condition text becomes a null condition, not a parsed empty one.
  std::vector<std::string> RunOwned(const SqlJoinCase& aCase, TzvSqlBlock* aLog = nullptr) {
    std::vector<TzvSqlTableProxy*> tables;
    for (const SqlRbTable& table : aCase.Tables) tables.push_back(Table(table));
    auto builder = Owned(tables, aCase.Condition.empty() ? nullptr : Condition(aCase.Condition), aLog);
    return Rows(*builder, aCase.Mode);
  }

  std::unique_ptr<TzvSqlSELECT> Select;
  std::unique_ptr<TzvSqlJoinTableExp> Join;

private:
  int32_t fResults = 0;
};

// Picks the cases that must run as a merge join: two non-empty tables, no outer join and a
// condition without OR. The search is for " OR " in capitals with blanks around it, so a case that
// writes it differently would count as simple. For the other cases just the rows are checked, not
// the method.
bool zvMergeTestIsSimple(const SqlJoinCase& aCase) {
  return aCase.Tables.size() == 2 && aCase.Mode == Mode::jmNone && !aCase.Condition.empty() &&
         aCase.Condition.find(u" OR ") == TzvString::npos &&
         std::none_of(aCase.Tables.begin(), aCase.Tables.end(), [](const SqlRbTable& t) { return t.Rows.empty(); });
}

// ---- equivalence ----

TEST_F(MergeJoinTest, EveryJoinCaseGivesTheModelsRowsAndTheSimpleInnerOnesRunAsMergeJoin) {
  for (const SqlJoinCase& c : zvSqlJoinCases()) {
    SCOPED_TRACE(c.Title);
    MergeLog log(true);
    EXPECT_EQ(RunOwned(c, &log), zvSqlJoinModel(c));
    if (zvMergeTestIsSimple(c)) {
      EXPECT_TRUE(log.Contains("Merge join")) << ::testing::PrintToString(log.Lines);
    }
  }
}

// Keys of several types: duplicates, NULLs, extremes, -0.0 and 0.0, text with trailing blanks and an
// accent-insensitive collation, empty sides. Hash join, merge join and nested loop give the same rows.
TEST_F(MergeJoinTest, RandomTablePairsGiveOneMultisetThroughEveryMethod) {
  // The seed differs from run to run and goes into the trace, so a failing run can be repeated by
  // setting that value here. Keys, row counts and indexes come from the same generator; an added
  // or removed draw changes all the tables after it.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  struct KeyKind {
    const char* Name;
    SqlRbColumn Column;
    std::vector<TzvVariant> Values;
  };
  // Each kind has six values, few enough for keys to repeat and meet in both tables. 4294967296 is
  // 2 to the power of 32: its low 32 bits are zero, so a comparison cut to 32 bits would wrongly
  // match it with 0. -0.0 and 0.0 differ in their bits but are equal as numbers, which catches a
  // comparison of raw bytes.
  const std::vector<KeyKind> kinds = {
      {"int64",
       {u"K", TzvFieldType::zvtInt64},
       {TzvVariant(int64_t{INT64_MIN}), TzvVariant(int64_t{INT64_MAX}), TzvVariant(int64_t{0}), TzvVariant(int64_t{-1}),
        TzvVariant(int64_t{4294967296}), TzvVariant(int64_t{7})}},
      {"double",
       {u"K", TzvFieldType::zvtDouble},
       {TzvVariant(-0.0), TzvVariant(0.0), TzvVariant(1.5), TzvVariant(-2.25), TzvVariant(1e300), TzvVariant(DBL_MAX)}},
      {"text",
       {u"K", TzvFieldType::zvtWideString, 8},
       {TzvVariant(TzvString(u"a")), TzvVariant(TzvString(u"a  ")), TzvVariant(TzvString(u"B")),
        TzvVariant(TzvString(u"b")), TzvVariant(TzvString(u"")), TzvVariant(TzvString(u"ab"))}},
      {"text, accent-insensitive",
       {u"K", TzvFieldType::zvtWideString, 8, 1033, true},
       {TzvVariant(TzvString(u"e")), TzvVariant(TzvString(u"\u00e9")), TzvVariant(TzvString(u"E")),
        TzvVariant(TzvString(u"e ")), TzvVariant(TzvString(u"f")), TzvVariant(TzvString(u"\u00e8a"))}},
  };
  const auto makeRows = [&](const KeyKind& aKind, int32_t aCount) {
    std::vector<std::vector<TzvVariant>> rows;
    for (int32_t i = 0; i < aCount; ++i) {
      // One key in eight is NULL on average. The second column is the row's number, so rows with
      // equal keys remain distinct and a lost or doubled pair shows up in the texts.
      const uint32_t pick = random() % 8;
      TzvVariant key = pick == 0 ? TzvVariant::Null() : aKind.Values[random() % aKind.Values.size()];
      rows.push_back({key, TzvVariant(i)});
    }
    return rows;
  };
  for (int32_t pair = 0; pair < 200; ++pair) {
    // The kinds take turns, so 200 pairs give 50 of each of the four.
    const KeyKind& kind = kinds[static_cast<size_t>(pair) % kinds.size()];
    SCOPED_TRACE("pair " + std::to_string(pair) + " " + kind.Name);
    const std::vector<SqlRbColumn> columns = {kind.Column, {u"N"}};
    // Now and then the second table has an index on its numeric key, so the merge reads it directly. (Not on text:
    // the nested loop's index lookup misses stored trailing blanks, so it would not be the reference there.)
    const bool numeric = kind.Column.Type != TzvFieldType::zvtWideString;
    const bool indexed = numeric && random() % 3 == 0;
    // The remainder by 9 gives 0 to 8 rows, so empty tables occur on either side. A draws its own
    // one-in-three chance of an index, independent of B's, so the merge meets none, one or two
    // indexed inputs.
    TzvSqlTableProxy* a = TypedTable(u"A", columns, makeRows(kind, static_cast<int32_t>(random() % 9)),
                                     numeric && random() % 3 == 0 ? std::vector<TzvString>{u"K"}
                                                                  : std::vector<TzvString>{});
    TzvSqlTableProxy* b = TypedTable(u"B", columns, makeRows(kind, static_cast<int32_t>(random() % 9)),
                                     indexed ? std::vector<TzvString>{u"K"} : std::vector<TzvString>{});
    std::vector<std::string> got[3];
    // Read the two arrays by column: run 0 is the nested loop, run 1 the hash join, run 2 the
    // merge join. Run 0 is the reference for the other two.
    const bool hash[] = {false, true, false};
    const bool merge[] = {false, false, true};
    TzvSqlCondExp* condition = Condition(u"A.K = B.K");
    for (int m = 0; m < 3; ++m) {
      AllowSetJoins(hash[m], merge[m]);
      auto builder = Owned({a, b}, condition);
      // The merge run needs a result table, as a loop procedure rules the merge out. The other two
      // go through LoopRows; both collectors build the same text format.
      got[m] = merge[m] ? Rows(*builder, Mode::jmNone) : LoopRows(*builder, Mode::jmNone);
    }
    ASSERT_EQ(got[1], got[0]) << "hash join";
    ASSERT_EQ(got[2], got[0]) << "merge join";
  }
}

TEST_F(MergeJoinTest, TwoJoinColumnsGiveTheModelsRowsThroughEveryMethod) {
  // Six pairs are expected: (1,2) stands twice on each side and gives 2 * 2 = 4, (1,1) and (2,1)
  // give one each. Rows with a NULL in either column match nothing, even where the other table
  // holds the same row. (3,3) and (2,2) have no partner, and (2,2) would pair wrongly with (2,1)
  // if the second column were ignored.
  const std::vector<SqlRbRow> ra = {{1, 1}, {1, 2}, {1, 2}, {2, 1}, {std::nullopt, 1}, {1, std::nullopt}, {3, 3}};
  const std::vector<SqlRbRow> rb = {{1, 2}, {1, 2}, {2, 1}, {1, std::nullopt}, {std::nullopt, 1}, {2, 2}, {1, 1}};
  const SqlJoinCase c{"two columns",
                      {zvSqlRbKeyTable(u"A", ra), zvSqlRbKeyTable(u"B", rb, {u"X"})},
                      u"A.X = B.X AND A.Y = B.Y",
                      Mode::jmNone,
                      [](const std::vector<const SqlRbRow*>& r) {
                        return zvSqlRbEq((*r[0])[0], (*r[1])[0]) && zvSqlRbEq((*r[0])[1], (*r[1])[1]);
                      }};
  const bool hash[] = {false, true, false};
  const bool merge[] = {false, false, true};
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    AllowSetJoins(hash[m], merge[m]);
    MergeLog log(false);
    EXPECT_EQ(RunOwned(c, &log), zvSqlJoinModel(c));
    // The log is checked for the merge run alone; equal rows by themselves would not show that the
    // merge was used and not the nested loop.
    if (merge[m]) {
      EXPECT_TRUE(log.Contains("Merge join")) << ::testing::PrintToString(log.Lines);
    }
  }
}

// Trailing blanks count, also for columns whose decimals ask for padding: the nested loop compares two columns of
// one type as stored, and the set-based joins follow it.
TEST_F(MergeJoinTest, TrailingBlanksCountInEveryMethod) {
  struct PadCase {
    int32_t DecimalsA;
    int32_t DecimalsB;
    size_t Rows;
  };
  const PadCase cases[] = {{0, 0, 1}, {1, 1, 1}};
  for (const PadCase& pc : cases) {
    SCOPED_TRACE(std::to_string(pc.DecimalsA) + "/" + std::to_string(pc.DecimalsB));
    // Gives the text column the wanted decimals and adds N, which tells the rows apart in the
    // result.
    const auto column = [](int32_t aDecimals) {
      SqlRbColumn c{u"K", TzvFieldType::zvtWideString, 8};
      c.Decimals = aDecimals;
      return std::vector<SqlRbColumn>{c, {u"N"}};
    };
    TzvSqlTableProxy* a = TypedTable(u"A", column(pc.DecimalsA),
                                     {{TzvVariant(TzvString(u"a")), TzvVariant(1)},
                                      {TzvVariant(TzvString(u"b  ")), TzvVariant(2)}});
    TzvSqlTableProxy* b = TypedTable(u"B", column(pc.DecimalsB),
                                     {{TzvVariant(TzvString(u"a  ")), TzvVariant(3)},
                                      {TzvVariant(TzvString(u"b")), TzvVariant(4)},
                                      {TzvVariant(TzvString(u"b  ")), TzvVariant(5)}});
    TzvSqlCondExp* condition = Condition(u"A.K = B.K");
    std::vector<std::string> got[3];
    const bool hash[] = {false, true, false};
    const bool merge[] = {false, false, true};
    for (int m = 0; m < 3; ++m) {
      AllowSetJoins(hash[m], merge[m]);
      auto builder = Owned({a, b}, condition);
      got[m] = merge[m] ? Rows(*builder, Mode::jmNone) : LoopRows(*builder, Mode::jmNone);
    }
    // One row comes out, "b  " with "b  ". If trailing blanks were ignored, "a" would also meet "a
    // " and "b  " would also meet "b", and there would be three.
    EXPECT_EQ(got[0].size(), pc.Rows) << ::testing::PrintToString(got[0]);
    EXPECT_EQ(got[1], got[0]) << "hash join";
    EXPECT_EQ(got[2], got[0]) << "merge join";
  }
}

// ---- refusals ----

TEST_F(MergeJoinTest, MergeRefusalsWriteTheirLineAndLeaveTheJoinToTheNestedLoop) {
  // Both tables hold the same keys 1 and 2, so an outer join has no unmatched row to add and two
  // rows are right for each mode below.
  const std::vector<SqlRbRow> rows = {{1, 1}, {2, 2}};
  struct RefusalCase {
    const char* Line;
    Mode JoinMode;
    bool Disabled;
  };
  const RefusalCase cases[] = {
      {"Mergejoin disabled: $SQL$NO_MERGE_JOIN = true", Mode::jmNone, true},
      {"Mergejoin not possible with outer join.", Mode::jmLeft, false},
      {"Mergejoin not possible with outer join.", Mode::jmRight, false},
      {"Mergejoin not possible with outer join.", Mode::jmFull, false},
  };
  for (const RefusalCase& rc : cases) {
    SCOPED_TRACE(std::string(rc.Line) + " " + std::to_string(static_cast<int>(rc.JoinMode)));
    AllowSetJoins(false, !rc.Disabled);
    TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows));
    TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rows));
    // The lines looked for here have no "v " in front, so the log is made with false. Tests that
    // look for lines beginning with "v " make it with true.
    MergeLog log(false);
    auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
    EXPECT_EQ(Rows(*builder, rc.JoinMode).size(), 2u);
    EXPECT_TRUE(log.Contains(rc.Line)) << ::testing::PrintToString(log.Lines);
    EXPECT_TRUE(log.Contains("Using standard join"));
  }
  AllowSetJoins(false, true);
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rows));
  int32_t read = 0;
  {
    // A natural join; then user data and a loop procedure.
    Join->SetNatural(true);
    MergeLog log(true);
    auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
    // TryMergeJoin is called directly here, without Execute, which is otherwise handed the
    // context; so the test sets it first. The other direct calls to Try methods and PrepareTable
    // do the same.
    builder->FContext = Context.get();
    EXPECT_FALSE(builder->TryMergeJoin(true, Mode::jmNone, TzvSqlRowBuilderCallback(), nullptr, read));
    EXPECT_TRUE(log.Contains("v Join is natural or using -> Can't use merge join."));
    // Reset so that the next two calls are refused for their own reason. The log keeps its earlier
    // lines, which does no harm because each check looks for a different text.
    Join->SetNatural(false);
    int cookie = 0;
    EXPECT_FALSE(builder->TryMergeJoin(true, Mode::jmNone, TzvSqlRowBuilderCallback(), &cookie, read));
    EXPECT_TRUE(log.Contains("v UserData is <> nil"));
    EXPECT_FALSE(builder->TryMergeJoin(true, Mode::jmNone, [](void*) { return true; }, nullptr, read));
    EXPECT_TRUE(log.Contains("v Loop proc assigned (not a row-producing expression)"));
  }
  {
    // Text join columns of different sizes.
    TzvSqlTableProxy* s = TypedTable(u"S", {{u"T", TzvFieldType::zvtWideString, 10}}, {{TzvVariant(TzvString(u"a"))}});
    TzvSqlTableProxy* l = TypedTable(u"L", {{u"T", TzvFieldType::zvtWideString, 20}}, {{TzvVariant(TzvString(u"a"))}});
    MergeLog log(true);
    auto builder = Owned({s, l}, Condition(u"S.T = L.T"), &log);
    // The refusal concerns the method, not the comparison: sizes 10 and 20 still join, and the row
    // comes out by another way.
    EXPECT_THAT(Rows(*builder, Mode::jmNone), ElementsAre("a|a"));
    EXPECT_TRUE(log.Contains("v Join field types are no exact match. Can't use merge join"));
  }
  {
    // Outside a joined table expression there is nothing to consider.
    MergeLog log(true);
    auto builder = std::make_unique<TzvSqlRowBuilder>(Context.get(), Select.get(), nullptr, Proxy, &log,
                                                      Condition(u"A.X = B.X"), false, false);
    builder->Sources()->Add(new TzvSqlRowRange(a));
    builder->Sources()->Add(new TzvSqlRowRange(b));
    builder->FContext = Context.get();
    // Drops whatever was logged while the builder was set up, so that the check below sees the
    // lines of TryMergeJoin alone.
    log.Lines.clear();
    EXPECT_FALSE(builder->TryMergeJoin(true, Mode::jmNone, TzvSqlRowBuilderCallback(), nullptr, read));
    EXPECT_TRUE(log.Lines.empty()) << ::testing::PrintToString(log.Lines);
  }
}

TEST_F(MergeJoinTest, HashRefusalsOfNaturalUsingAndMismatchedTypes) {
  // With the merge off as well, a refused hash join leaves the rows to the nested loop, and the
  // row counts below check that result too.
  AllowSetJoins(true, false);
  const std::vector<SqlRbRow> rows = {{1, 1}, {2, 2}};
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rows));
  int32_t read = 0;
  {
    Join->SetNatural(true);
    MergeLog log(true);
    auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
    EXPECT_EQ(Rows(*builder, Mode::jmNone).size(), 2u);
    EXPECT_TRUE(log.Contains("v Natural join selected, can't use hash join"));
    Join->SetNatural(false);
  }
  {
    auto* usingList = new TzvSqlUsingList(Join.get());
    // A single item without content is enough, as the refusal depends on the list not being empty.
    usingList->Add(new TzvSqlUsingItem(usingList));
    Join->SetUsingList(usingList);
    MergeLog log(true);
    auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
    builder->FContext = Context.get();
    EXPECT_FALSE(builder->TryHashJoin(true, Mode::jmNone, TzvSqlRowBuilderCallback(), nullptr, read));
    EXPECT_TRUE(log.Contains("v UsingList is not empty -> hash join not possible!"));
    // The same builder is now asked for a merge, so the switches change over; the USING list rules
    // out both methods. They are set back afterwards for the type check that follows.
    AllowSetJoins(false, true);
    EXPECT_FALSE(builder->TryMergeJoin(true, Mode::jmNone, TzvSqlRowBuilderCallback(), nullptr, read));
    EXPECT_TRUE(log.Contains("v Join is natural or using -> Can't use merge join."));
    AllowSetJoins(true, false);
    // A new join drops the USING list; otherwise the last block could be refused for that list and
    // not for its column types.
    MakeJoin(TzvSqlJoinType::jtInner);
  }
  {
    TzvSqlTableProxy* i32 = TypedTable(u"I", {{u"K", TzvFieldType::zvtInt32}}, {{TzvVariant(5)}});
    TzvSqlTableProxy* i64 = TypedTable(u"J", {{u"K", TzvFieldType::zvtInt64}}, {{TzvVariant(int64_t{5})}});
    MergeLog log(true);
    auto builder = Owned({i32, i64}, Condition(u"I.K = J.K"), &log);
    EXPECT_THAT(Rows(*builder, Mode::jmNone), ElementsAre("5|5"));
    EXPECT_TRUE(log.Contains("v Join attribute types don't match - can't use hash join"));
  }
}

// ---- inputs and runs ----

TEST_F(MergeJoinTest, PrepareTableUsesAJoinIndexOrBuildsASortedCopy) {
  // PrepareTable has two outcomes, told apart by direct: true means the returned table is the
  // source itself, read through its index; false means a sorted copy that has to be released
  // separately.
  TzvSqlTableProxy* indexed = Table(zvSqlRbKeyTable(u"A", {{3, 0}, {1, 1}, {2, 2}}, {u"X"}));
  TzvSqlTableProxy* plain = Table(zvSqlRbKeyTable(u"B", {{3, 0}, {std::nullopt, 1}, {1, 2}, {3, 3}}));
  MergeLog log(true);
  auto builder = Owned({indexed, plain}, Condition(u"A.X = B.X"), &log);
  builder->FContext = Context.get();
  TzvSqlRowBuilder::TzvSqlFactorList none;
  bool direct = false;
  EXPECT_EQ(builder->PrepareTable(indexed, {indexed->FieldByName(u"X")}, direct, none), indexed);
  EXPECT_TRUE(direct);
  EXPECT_TRUE(log.Contains("v Table seems to have a join index"));

  TzvSqlTableProxy* copy = builder->PrepareTable(plain, {plain->FieldByName(u"X")}, direct, none);
  // Releases the copy at the end of the test, also when an ASSERT leaves early. It is detached
  // from its owner before Free.
  std::unique_ptr<TzvSqlTableProxy, void (*)(TzvSqlTableProxy*)> owned(copy, [](TzvSqlTableProxy* t) {
    t->SetOwner(nullptr);
    t->Free();
  });
  EXPECT_FALSE(direct);
  EXPECT_TRUE(log.Contains("v Table has no join index - building indirection table"));
  EXPECT_TRUE(log.Contains("v Rows copied: 4"));
  ASSERT_EQ(copy->FieldCount(), 2);
  EXPECT_EQ(zvStringToUtf8(copy->FieldNC(1)->Name()), "recno");
  // Sorted by the key, NULL first; "recno" leads back to the source record.
  std::vector<std::string> keys;
  for (bool ok = copy->First(); ok; ok = copy->Next()) {
    keys.push_back(zvMergeValueText(copy->FieldNC(0)->GetValue()));
    // Follows the record number from the copy back to the source and compares the keys there. The
    // key alone could not do this, as 3 occurs twice.
    ASSERT_EQ(plain->GetRecordByIDDirect(copy->FieldNC(1)->GetValue().AsInt64()), 0);
    EXPECT_EQ(zvMergeValueText(plain->FieldByName(u"X")->GetValue()), keys.back());
  }
  EXPECT_THAT(keys, ElementsAre("~", "1", "3", "3"));
}

TEST_F(MergeJoinTest, GetMatchingCollectsARunOrSkipsBelowABoundInOnePass) {
  std::vector<SqlRbRow> rows;
  for (int32_t k : {1, 2, 2, 3, 5, 5, 5, 8}) rows.push_back({k, 0});
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows, {u"X"}));
  auto builder = Owned({a}, nullptr);
  TzvDataDictionary* dictionary = nullptr;
  int32_t count = 0;
  // CreateCompareEngine also hands back a dictionary and the number of key fields. The test frees
  // engine and dictionary itself at the end, the engine first.
  TzvBaseKeyEngine* engine =
      TzvSqlRowBuilder::CreateCompareEngine({a->FieldByName(u"X")}, a, true, dictionary, count);
  ASSERT_EQ(count, 1);
  // A run is found by walking forward while the key stays the same, so equal keys must be
  // adjacent; the index on X provides that.
  a->SetIndex(u"ByX");
  const auto key = [&]() { return a->FieldByName(u"X")->GetValue().AsInt64(); };
  TzvSqlRecPosList run;
  int64_t next = 0;
  ASSERT_TRUE(a->First());
  ASSERT_TRUE(a->Next());
  const TzvRefNr first2 = a->GetCurrentRecordID();
  // Starts at the current record, the first 2, and collects both. Afterwards the table stands on
  // the first record of the run again, which is why the next call can start from there without
  // repositioning.
  TzvSqlRowBuilder::GetMatching(a, engine, false, nullptr, next, run, count);
  EXPECT_EQ(run.Count(), 2);
  EXPECT_EQ(a->GetCurrentRecordID(), first2);
  // The bound 5: one pass takes 2, 2 and 3 and stops on the first 5.
  std::vector<uint8_t> bound(static_cast<size_t>(a->RecordLen()) + 4, 0);
  {
    // Swaps the prepared buffer in so that SetValue writes the 5 into it and not into the table's
    // current record. The table's own buffer must go back before the pass below, which reads
    // records into it.
    const PzvRecordBuffer own = a->SwapRecordBuffer(reinterpret_cast<PzvRecordBuffer>(bound.data()));
    a->FieldByName(u"X")->SetValue(TzvVariant(5));
    a->SwapRecordBuffer(own);
  }
  TzvSqlRowBuilder::GetMatching(a, engine, true, reinterpret_cast<PzvRecordBuffer>(bound.data()), next, run, count);
  // The list held two entries from the call before; 3 and not 5 shows that it is filled anew each
  // time.
  EXPECT_EQ(run.Count(), 3);
  // next is the ID of the first record that was not taken. Moving there is the caller's job, and
  // the following call then collects the three 5s.
  ASSERT_EQ(a->GetRecordByID(next, TzvLockType::zvltNoLock), 0);
  EXPECT_EQ(key(), 5);
  TzvSqlRowBuilder::GetMatching(a, engine, false, nullptr, next, run, count);
  EXPECT_EQ(run.Count(), 3);
  // The last record: a run of one and nothing after it.
  ASSERT_EQ(a->GetRecordByID(next, TzvLockType::zvltNoLock), 0);
  TzvSqlRowBuilder::GetMatching(a, engine, false, nullptr, next, run, count);
  EXPECT_EQ(run.Count(), 1);
  // Zero in next means that no record follows, so a caller must test for it before using it as a
  // record ID.
  EXPECT_EQ(next, 0);
  EXPECT_EQ(key(), 8);
  engine->Free();
  dictionary->Free();
}

// ---- rows ----

TEST_F(MergeJoinTest, EqualRunsGiveEveryPairInKeyOrderWithTheSecondInputFastest) {
  // Key 2 stands three times in A and twice in B, giving 3 * 2 = 6 pairs, and key 7 adds one:
  // seven rows. The NULLs do not match each other, and 9 and 5 have no partner. The keys are
  // stored out of order, so the order of the result comes from the join.
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", {{7, 1}, {2, 1}, {2, 2}, {std::nullopt, 0}, {2, 3}, {9, 0}}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", {{2, 10}, {std::nullopt, 0}, {7, 0}, {2, 20}, {5, 0}}));
  MergeLog log(false);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  const std::vector<std::string> rows = Rows(*builder, Mode::jmNone, false);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_TRUE(log.Contains("Merge join"));
  EXPECT_TRUE(log.Contains("Records written:7"));
  // Runs of three and two keys 2: input 1 varies fastest within each left record; then key 7.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)].substr(0, 2), "2,") << i;
  // In a text such as "2,1|2,10" the first four characters are the left record and the rest is the
  // right one; this holds because A's values have one digit. Rows 0 and 1, 2 and 3, 4 and 5 must
  // differ on the right. Which of the equal keys comes first is left open.
  for (int i = 0; i < 6; i += 2) EXPECT_NE(rows[static_cast<size_t>(i)].substr(4), rows[static_cast<size_t>(i) + 1].substr(4));
  EXPECT_EQ(rows[0].substr(0, 4), rows[1].substr(0, 4));
  EXPECT_EQ(rows[6], "7,1|7,0");
}

TEST_F(MergeJoinTest, AnIndexedTableTenTimesLargerLeavesTheJoinToTheNestedLoop) {
  std::vector<SqlRbRow> big;
  for (int32_t i = 0; i < 400; ++i) big.push_back({i, i});
  // Tests both sides of the limit against the 400 indexed rows of B: 39 * 10 = 390 is less than
  // 400, so the merge is given up; 40 * 10 = 400 is not, so it runs.
  for (const auto& [small, merged] : {std::pair{39, false}, std::pair{40, true}}) {
    SCOPED_TRACE(small);
    std::vector<SqlRbRow> rows;
    for (int32_t i = 0; i < small; ++i) rows.push_back({i * 3, i});
    TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows));
    TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", big, {u"X"}));
    MergeLog log(true);
    auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
    // The keys are multiples of 3, and 134 of those lie below 400, from 0 to 399. With 39 or 40
    // rows each key finds its partner, so the count is that of A.
    EXPECT_EQ(Rows(*builder, Mode::jmNone).size(), static_cast<size_t>(std::min(small, 134)));
    EXPECT_EQ(log.Contains("Merge join"), merged);
    EXPECT_EQ(log.Contains("v Simple merge join execution failed or was deemed sub-optimal"), !merged);
    EXPECT_FALSE(a->InSetRange());
    EXPECT_FALSE(b->InSetRange());
  }
}

TEST_F(MergeJoinTest, ALimitStopsTheMergeAndWhereFactorsNarrowBothInputs) {
  std::vector<SqlRbRow> ra, rb;
  // A holds each key from 0 to 4 four times, B each from 0 to 3 five times. The full join would
  // have 4 * 4 * 5 = 80 rows, far above the limit of 3.
  for (int32_t i = 0; i < 20; ++i) {
    ra.push_back({i % 5, i});
    rb.push_back({i % 4, i});
  }
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", ra));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rb));
  auto limited = Owned({a, b}, Condition(u"A.X = B.X"));
  limited->Limit = 3;
  EXPECT_EQ(Rows(*limited, Mode::jmNone).size(), 3u);
  EXPECT_TRUE(limited->LimitReached);

  // Key 2 occurs in four rows of A and five of B, hence 20 rows below. Five rows copied, rather
  // than 20, shows that the condition on A.X reached B by way of A.X = B.X.
  Select->SetCondExpWhere(Condition(u"A.X = 2"));
  MergeLog log(true);
  auto filtered = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  const std::vector<std::string> rows = Rows(*filtered, Mode::jmNone);
  EXPECT_EQ(rows.size(), 20u);
  for (const std::string& row : rows) EXPECT_EQ(row.substr(0, 2), "2,");
  // The clone moved to B narrowed its copy too.
  EXPECT_TRUE(log.Contains("v Rows copied: 5")) << ::testing::PrintToString(log.Lines);
}

// ---- cancel and clean-up ----

int gMergeTestChecks = 0;

TEST_F(MergeJoinTest, ACancelInTheCopyOrTheMergeLeavesTheTablesAsTheyWere) {
  std::vector<SqlRbRow> many, other;
  // 3000 records contain two full spans of 1024, so each table's copy makes two checks, four in
  // all. The sixth check therefore comes after both copies are complete; fewer records would move
  // it or never reach it.
  for (int32_t i = 0; i < 3000; ++i) many.push_back({i, i});
  for (int32_t i = 0; i < 3000; ++i) other.push_back({i, 0});
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", many));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", other));
  // The join may swap record buffers while it works. Comparing these pointers after a cancel shows
  // whether each table has its own back.
  const PzvRecordBuffer ownA = a->RecordBuffer();
  const PzvRecordBuffer ownB = b->RecordBuffer();
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"));
  // The first check comes in the copy (every 1024 records), the sixth in the merge loop (every 1024 turns).
  for (int cancelAt : {1, 6}) {
    SCOPED_TRACE(cancelAt);
    gMergeTestChecks = cancelAt;
    zvSqlJoinDeadlineCheck() = []() {
      // Counts down and throws at the chosen check. The lambda captures nothing, so the counter is
      // a variable at namespace level.
      if (--gMergeTestChecks == 0) throw EzvSqlException(u"Processing cancelled");
    };
    EXPECT_THROW(Rows(*builder, Mode::jmNone), EzvSqlException);
    // Zero shows both that the chosen check was reached and that no further check ran after the
    // throw, which would have made the counter negative.
    EXPECT_EQ(gMergeTestChecks, 0);
    EXPECT_EQ(a->RecordBuffer(), ownA);
    EXPECT_EQ(b->RecordBuffer(), ownB);
    EXPECT_FALSE(a->InSetRange());
    EXPECT_FALSE(b->InSetRange());
  }
  zvSqlJoinDeadlineCheck() = SavedDeadlineCheck;
  // The builder that was cancelled twice runs once more with the saved check in place. The keys 0
  // to 2999 match one to one, so leftovers of the broken runs would show in the count.
  EXPECT_EQ(Rows(*builder, Mode::jmNone).size(), 3000u);
}

} // namespace
