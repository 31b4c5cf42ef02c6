// The hash join: the shared join cases and seeded random table pairs give the nested loop's rows, the refusals and
// short circuits with their plan-log lines, the plan limits, the memory check and the fallback after a failed build,
// the order of duplicates, colliding hashes, the limit, the WHERE transfer and the clean-up after a cancel; joins
// whose build passes the build limit spill into partitions and give the in-memory and the nested loop's rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "zvsqlRowBuilderFixture.h"
#include "zvllException.h"
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlExceptions.h"
#include "zvsqlHashJoinSpill.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableProxy.h"
#include "zvsqlTestTableStatement.h"
#include "zvsrRequestDeadline.h"

namespace {

using Mode = TzvSqlOuterJoinMode;
using ::testing::ElementsAre;

using HashLog = SqlRbPlanLog;

class HashJoinTest : public SqlRowBuilderFixture {
public:
  void SetUp() override {
    SqlRowBuilderFixture::SetUp();
    AllowSetJoins(true, false);
    Select = std::make_unique<TzvSqlSELECT>(Statement.get());
  }
  void TearDown() override {
    TzvSqlRowBuilder::HashJoinKeyHash() = SavedHash;
    TzvSqlRowBuilder::HashJoinAvailableRAM() = nullptr;
    zvSqlHashJoinBuildLimitOverride() = 0;
    if (Select != nullptr) Select->SetCondExpWhere(nullptr);
    Select.reset();
    Join.reset();
    SqlRowBuilderFixture::TearDown();
  }

  // A builder owned by the test SELECT (and the joined table expression when one is made).
  std::unique_ptr<TzvSqlRowBuilder> Owned(const std::vector<TzvSqlTableProxy*>& aTables, TzvSqlCondExp* aCondition,
                                          TzvSqlBlock* aLog = nullptr) {
    auto builder = std::make_unique<TzvSqlRowBuilder>(Context.get(), Select.get(), Join.get(), Proxy, aLog,
                                                      aCondition, false, false);
    for (TzvSqlTableProxy* table : aTables) builder->Sources()->Add(new TzvSqlRowRange(table));
    return builder;
  }
  std::vector<std::string> RunOwned(const SqlJoinCase& aCase, TzvSqlBlock* aLog = nullptr) {
    std::vector<TzvSqlTableProxy*> tables;
    for (const SqlRbTable& table : aCase.Tables) tables.push_back(Table(table));
    auto builder = Owned(tables, aCase.Condition.empty() ? nullptr : Condition(aCase.Condition), aLog);
    return Collect(*builder, aCase.Mode, true);
  }
  void MakeJoin(TzvSqlJoinType aType) {
    Join = std::make_unique<TzvSqlJoinTableExp>(Statement.get());
    Join->SetJoinType(aType);
  }

  // One session's run of the hash join of table Driving with table B on X.
  struct SessionRun {
    TzvSqlDatabaseProxy* Proxy = nullptr;
    std::vector<std::string> Rows;
    std::string Error;
    std::vector<std::string> Log;
    uint64_t Peak = 0;
  };
  // Runs aRun's join on this thread in its own session as a statement does (a deadline of aDeadlineMs, none for 0,
  // and none that the run's cursor calls could set), under a statement cap of aCap bytes; an exception's message
  // goes to Error.
  void RunSessionJoin(SessionRun& aRun, const TzvString& aDriving, Mode aMode, uint64_t aCap,
                      uint32_t aDeadlineMs = 0) {
    try {
      zvSetTimeout(aDeadlineMs, true);
      zvLockTimeout();
      struct TzvUnlock {
        ~TzvUnlock() { zvUnlockTimeout(); }
      } unlock;
      TzvSqlContext context(aRun.Proxy, 0, nullptr);
      context.DefineLocals({});
      context.MemoryBudget().SetLimit(aCap);
      TzvSqlMemoryBudgetScope scope(context.MemoryBudget());
      TzvSqlTestTableStatement statement(nullptr);
      SqlTableRef a(aRun.Proxy->TableByName(nullptr, u"", aDriving, u"", TzvSqlOpenmode::somReadOnly, true, u""));
      SqlTableRef b(aRun.Proxy->TableByName(nullptr, u"", u"B", u"", TzvSqlOpenmode::somReadOnly, true, u""));
      statement.Tables = {a.get(), b.get()};
      TzvSqlCompiledCondition compiled = zvSqlCompileCondition(aDriving + u".X = B.X", &statement);
      auto* condition = static_cast<TzvSqlCondExp*>(compiled.Condition.get());
      condition->CheckIfStatic(&context);
      TzvSqlSELECT select(&statement);
      HashLog log(false);
      TzvSqlRowBuilder builder(&context, &select, nullptr, aRun.Proxy, &log, condition, false, false);
      builder.Sources()->Add(new TzvSqlRowRange(a.get()));
      builder.Sources()->Add(new TzvSqlRowRange(b.get()));
      int32_t read = 0;
      builder.Execute(
          &context, true,
          [&](void*) {
            aRun.Rows.push_back(CurrentRow({a.get(), b.get()}));
            ++builder.RecordsWritten;
            return true;
          },
          aMode, nullptr, read);
      aRun.Log = log.Lines;
      aRun.Peak = context.MemoryBudget().Peak();
    } catch (const Exception& e) {
      aRun.Error = zvStringToUtf8(e.Message());
    }
  }
  // Sessions 0 .. aCount - 1 at once, each its own table A<s> with B.
  std::vector<SessionRun> RunSessionsAtOnce(int32_t aCount, Mode aMode, uint64_t aCap) {
    std::vector<SessionRun> runs(static_cast<size_t>(aCount));
    for (SessionRun& run : runs) run.Proxy = NewProxy(OpenDb(NewSession()));
    std::vector<std::thread> threads;
    for (int32_t s = 0; s < aCount; ++s)
      threads.emplace_back([&, s]() {
        RunSessionJoin(runs[static_cast<size_t>(s)], u"A" + zvUtf8ToString(std::to_string(s)), aMode, aCap);
      });
    for (std::thread& t : threads) t.join();
    return runs;
  }
  // The rows of A joined with B on X by a new session (with a deadline of two minutes).
  std::vector<std::string> NewSessionRows(Mode aMode) {
    SessionRun run;
    run.Proxy = NewProxy(OpenDb(NewSession()));
    RunSessionJoin(run, u"A", aMode, 0, 120000);
    EXPECT_EQ(run.Error, "");
    return run.Rows;
  }
  static bool LogHas(const std::vector<std::string>& aLines, const std::string& aStart) {
    return std::any_of(aLines.begin(), aLines.end(), [&](const std::string& l) { return l.rfind(aStart, 0) == 0; });
  }

  std::unique_ptr<TzvSqlSELECT> Select;
  std::unique_ptr<TzvSqlJoinTableExp> Join;
  TzvSqlRowBuilder::TzvSqlHashJoinKeyHash SavedHash = TzvSqlRowBuilder::HashJoinKeyHash();
};

bool zvHashTestIsHashCase(const SqlJoinCase& aCase) {
  return aCase.Tables.size() == 2 && !aCase.Condition.empty() && aCase.Condition.find(u" OR ") == TzvString::npos &&
         aCase.Condition.find(u" AND A.Y") == TzvString::npos;
}

// ---- equivalence ----

TEST_F(HashJoinTest, EveryJoinCaseGivesTheModelsRowsAndTheSimpleOnesRunAsHashJoin) {
  for (const SqlJoinCase& c : zvSqlJoinCases()) {
    SCOPED_TRACE(c.Title);
    HashLog log(true);
    EXPECT_EQ(RunOwned(c, &log), zvSqlJoinModel(c));
    const bool hashed = std::any_of(log.Lines.begin(), log.Lines.end(),
                                    [](const std::string& l) { return l.rfind("Hash join. Driving", 0) == 0; });
    const bool empty = std::any_of(c.Tables.begin(), c.Tables.end(), [](const SqlRbTable& t) { return t.Rows.empty(); });
    if (zvHashTestIsHashCase(c) && !empty) {
      EXPECT_TRUE(hashed);
    }
  }
}

TEST_F(HashJoinTest, CollidingHashesMatchOnlyTheirOwnKeys) {
  TzvSqlRowBuilder::HashJoinKeyHash() = [](const TzvVariant*, int32_t, TzvLocaleDescriptor* const*, uint8_t*,
                                           int32_t) -> uint32_t { return 7; };
  for (const SqlJoinCase& c : zvSqlJoinCases()) {
    if (!zvHashTestIsHashCase(c)) continue;
    SCOPED_TRACE(c.Title);
    EXPECT_EQ(RunOwned(c), zvSqlJoinModel(c));
  }
}

TEST_F(HashJoinTest, RandomTablePairsGiveTheNestedLoopsRows) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const Mode modes[] = {Mode::jmNone, Mode::jmLeft, Mode::jmRight, Mode::jmFull};
  const int32_t extremes[] = {INT32_MIN, INT32_MAX, 0, -1};
  const auto makeRows = [&](int32_t aCount) {
    std::vector<SqlRbRow> rows;
    for (int32_t i = 0; i < aCount; ++i) {
      SqlRbValue key;
      const uint32_t pick = random() % 10;
      if (pick == 0) {
        key = std::nullopt;
      } else if (pick == 1) {
        key = extremes[random() % 4];
      } else {
        key = static_cast<int32_t>(random() % 6);
      }
      rows.push_back({key, static_cast<int32_t>(i)});
    }
    return rows;
  };
  for (int32_t pair = 0; pair < 200; ++pair) {
    SqlJoinCase c{"random",
                  {zvSqlRbKeyTable(u"A", makeRows(static_cast<int32_t>(random() % 9))),
                   zvSqlRbKeyTable(u"B", makeRows(static_cast<int32_t>(random() % 9)))},
                  u"A.X = B.X",
                  modes[random() % 4],
                  [](const std::vector<const SqlRbRow*>& r) { return zvSqlRbEq((*r[0])[0], (*r[1])[0]); }};
    SCOPED_TRACE("pair " + std::to_string(pair));
    TzvSqlTableProxy* a = Table(c.Tables[0]);
    TzvSqlTableProxy* b = Table(c.Tables[1]);
    AllowSetJoins(true, false);
    auto hashBuilder = Owned({a, b}, Condition(c.Condition));
    const std::vector<std::string> hashed = Collect(*hashBuilder, c.Mode, true);
    AllowSetJoins(false, false);
    auto nestedBuilder = Owned({a, b}, Condition(c.Condition));
    const std::vector<std::string> nested = Collect(*nestedBuilder, c.Mode, true);
    ASSERT_EQ(hashed, nested);
    ASSERT_EQ(hashed, zvSqlJoinModel(c));
  }
}

// ---- refusals and short circuits ----

TEST_F(HashJoinTest, RefusalsWriteTheirLineAndLeaveTheJoinToTheNestedLoop) {
  const std::vector<SqlRbRow> rows = {{1, 1}, {2, 2}};
  struct RefusalCase {
    const char* Line;
    TzvString Condition;
    bool UseIndex;
    bool Disabled;
  };
  const RefusalCase cases[] = {
      {"Hashjoin disabled: $SQL$NO_HASH_JOIN = true", u"A.X = B.X", true, true},
      {"v optimization disabled", u"A.X = B.X", false, false},
      {"v More than one logical term in join condition", u"A.X = B.X OR A.Y = B.Y", true, false},
      {"v  A.X > B.X is not a simple relation between A and B", u"A.X > B.X", true, false},
  };
  for (const RefusalCase& rc : cases) {
    SCOPED_TRACE(rc.Line);
    AllowSetJoins(!rc.Disabled, false);
    TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows));
    TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rows));
    HashLog log(!rc.Disabled);
    auto builder = Owned({a, b}, Condition(rc.Condition), &log);
    Collect(*builder, Mode::jmNone, rc.UseIndex);
    EXPECT_TRUE(log.Contains(rc.Line)) << ::testing::PrintToString(log.Lines);
    EXPECT_TRUE(log.Contains("Using standard join"));
  }
  // Without a join condition there is nothing to try; a meta table is refused.
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rows));
  HashLog log(true);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  int32_t read = 0;
  builder->FContext = Context.get();
  b->SetIsMetaTable(true);
  EXPECT_FALSE(builder->TryHashJoin(true, Mode::jmNone, TzvSqlRowBuilderCallback(), nullptr, read));
  EXPECT_TRUE(log.Contains("v One more table is a meta-table, cannot hash-join those"));
  b->SetIsMetaTable(false);
  auto single = Owned({a}, Condition(u"A.X = 1"), &log);
  single->FContext = Context.get();
  EXPECT_FALSE(single->TryHashJoin(true, Mode::jmNone, TzvSqlRowBuilderCallback(), nullptr, read));
  EXPECT_TRUE(log.Contains("v Not a binary join"));
  auto cross = Owned({a, b}, nullptr, &log);
  cross->FContext = Context.get();
  EXPECT_FALSE(cross->TryHashJoin(true, Mode::jmNone, TzvSqlRowBuilderCallback(), nullptr, read));
  EXPECT_TRUE(log.Contains("v No join condition"));
}

TEST_F(HashJoinTest, ABuilderWithoutAnOwningSelectRaises) {
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", {{1, 1}}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", {{1, 1}}));
  auto builder = Builder({a, b}, Condition(u"A.X = B.X"));
  try {
    Collect(*builder, Mode::jmNone, true);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(zvStringToUtf8(e.Message()).find("Illegal join syntax. (Bracketed SELECT?)"), std::string::npos);
  }
}

TEST_F(HashJoinTest, AnInnerJoinWithAnEmptySideProducesNothingAndReadsNothing) {
  MakeJoin(TzvSqlJoinType::jtInner);
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", {{1, 1}, {2, 2}}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", {}));
  HashLog log(false);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  int32_t read = 0;
  EXPECT_TRUE(Collect(*builder, Mode::jmNone, true, &read).empty());
  EXPECT_EQ(read, 0);
  EXPECT_TRUE(log.Contains("INNER JOIN with at least one source table empty - shortcircuiting"));
  EXPECT_FALSE(log.Contains("Using standard join"));
}

TEST_F(HashJoinTest, AnOuterJoinWhoseNeededSideIsEmptyProducesNothing) {
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", {}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", {{1, 1}}));
  HashLog log(false);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  EXPECT_TRUE(Collect(*builder, Mode::jmLeft, true).empty());
  EXPECT_TRUE(log.Contains("non-OUTER table is empty - JOIN can't ever produce output - shortcircuting"));
}

TEST_F(HashJoinTest, AnOnFilterWithAnIndexGivesTheModelsRowsAndLeavesNoRange) {
  std::vector<SqlRbRow> rb;
  for (int32_t i = 0; i < 40; ++i) rb.push_back({i % 4, i});
  SqlJoinCase c{"filtered",
                {zvSqlRbKeyTable(u"A", {{1, 1}, {2, 2}}), zvSqlRbKeyTable(u"B", rb, {u"X", u"Y"})},
                u"A.X = B.X AND B.Y > 30",
                Mode::jmNone,
                [](const std::vector<const SqlRbRow*>& r) {
                  return zvSqlRbEq((*r[0])[0], (*r[1])[0]) && (*r[1])[1].has_value() && *(*r[1])[1] > 30;
                }};
  for (Mode mode : {Mode::jmNone, Mode::jmLeft}) {
    c.Mode = mode;
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(RunOwned(c), zvSqlJoinModel(c));
    EXPECT_FALSE(Get(u"A")->InSetRange());
    EXPECT_FALSE(Get(u"B")->InSetRange());
  }
}

// ---- plan limits and memory ----

TEST_F(HashJoinTest, BucketCountsAndSizeLimits) {
  const std::pair<uint64_t, uint32_t> buckets[] = {{0, 1021},      {4092, 1021},   {4093, 4093},   {16380, 4093},
                                                   {16381, 16381}, {65478, 16381}, {65479, 65479}, {10000000, 65479}};
  for (const auto& [records, count] : buckets) EXPECT_EQ(TzvSqlRowBuilder::HashJoinBucketCount(records), count);
  const auto refusal = [](uint64_t aDriving, uint64_t aSecond) {
    const char16_t* text = TzvSqlRowBuilder::HashJoinSizeRefusal(aDriving, aSecond);
    return text == nullptr ? std::string() : zvStringToUtf8(text);
  };
  EXPECT_EQ(refusal(1000002, 10), "Driver table too small or too large for hash join");
  EXPECT_EQ(refusal(1000001, 1000001), "");
  EXPECT_EQ(refusal(100000, 2000002), "Secondary table too small or too large for hash join");
  EXPECT_EQ(refusal(10, 10009), "");
  EXPECT_EQ(refusal(10, 10010), "Driver/secondary table ratio too high for hash join");
  EXPECT_EQ(refusal(0, 5), "Driver/secondary table ratio too high for hash join");
}

TEST_F(HashJoinTest, TheMemoryCheckCountsAtLeast64MiB) {
  HashLog log(false);
  auto builder = Owned({}, nullptr, &log);
  EXPECT_TRUE(builder->HashJoinMemoryFits(1000, 1, 16, 10 * 1024 * 1024));
  EXPECT_TRUE(log.Contains("v Always allow Hash joins with less than 64 megs ram use"));
  EXPECT_TRUE(log.Contains("v Enough memory is available to perform hash join"));
  EXPECT_TRUE(log.Contains("v   Hash table memory requirement:" + zvStringToUtf8(zvFormat(u"%0.n", {4084.0}))))
      << ::testing::PrintToString(log.Lines);
  log.Lines.clear();
  // Under a cap too small to spill, the whole table must fit.
  Context->MemoryBudget().SetLimit(512 * 1024);
  TzvSqlMemoryBudgetScope scope(Context->MemoryBudget());
  EXPECT_FALSE(builder->HashJoinMemoryFits(1000000, 4, 4000, 10 * 1024 * 1024));
  EXPECT_TRUE(log.Contains("v Not enough memory is available to perform hash join"));
  Context->MemoryBudget().SetLimit(0);
}

// The memory check counts the entries at the arenas' sizes (no entry per hash; a key entry of header, key values and
// record image and a duplicate entry of header and image, each rounded to 8 bytes), and under a build limit at most
// the limit, since a build that passes it spills. Before, pool items rounded up to a divisor of 4096 and an entry
// per hash refused 420,000 records of two join columns and 16 bytes (74.2 MB of 64 MiB); now they fit (64.1 MB),
// and a million records or 4,000-byte records fit under a build limit.
TEST_F(HashJoinTest, TheMemoryCheckCountsTheArenasSizesAndAtMostTheBuildLimit) {
  static_assert(sizeof(TzvVariant) == 48, "the figures below count 48 bytes per key value");
  struct FitCase {
    uint64_t Records;
    int32_t Columns;
    int32_t RecordLen;
    uint64_t Limit;
    bool Fits;
    double KeyPool, DupPool, Total;
  };
  const FitCase cases[] = {
      {420000, 2, 16, 0, true, 420000.0 * 128, 420000.0 * 24, 420000.0 * 152 + 4 * 65479},
      {1000000, 2, 16, 0, false, 1000000.0 * 128, 1000000.0 * 24, 1000000.0 * 152 + 4 * 65479},
      {1000000, 2, 16, 16ull << 20, true, 1000000.0 * 128, 1000000.0 * 24, 1000000.0 * 152 + 4 * 65479},
      {1000000, 4, 4000, 0, false, 1000000.0 * 4208, 1000000.0 * 4008, 1000000.0 * 8216 + 4 * 65479},
      {1000000, 4, 4000, 16ull << 20, true, 1000000.0 * 4208, 1000000.0 * 4008, 1000000.0 * 8216 + 4 * 65479},
      // Odd record lengths round each entry to 8 bytes; a limit above the need leaves the need.
      {1000, 1, 13, 16ull << 20, true, 1000.0 * 80, 1000.0 * 24, 1000.0 * 104 + 4 * 1021},
  };
  const auto number = [](double aValue) { return zvStringToUtf8(zvFormat(u"%0.n", {aValue})); };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Records) + " x " + std::to_string(c.RecordLen) + " limit " +
                 std::to_string(c.Limit));
    HashLog log(false);
    auto builder = Owned({}, nullptr, &log);
    // No limit: a statement cap too small to spill.
    zvSqlHashJoinBuildLimitOverride() = c.Limit;
    Context->MemoryBudget().SetLimit(c.Limit == 0 ? 512 * 1024 : 0);
    bool fits = false;
    {
      TzvSqlMemoryBudgetScope scope(Context->MemoryBudget());
      fits = builder->HashJoinMemoryFits(c.Records, c.Columns, c.RecordLen, 10 * 1024 * 1024);
    }
    Context->MemoryBudget().SetLimit(0);
    EXPECT_EQ(fits, c.Fits);
    EXPECT_TRUE(log.Contains("v   Hash table pool memory requirement:" + number(0)))
        << ::testing::PrintToString(log.Lines);
    EXPECT_TRUE(log.Contains("v   Key entry pool memory requirement:" + number(c.KeyPool)))
        << ::testing::PrintToString(log.Lines);
    EXPECT_TRUE(log.Contains("v   Duplicate entry pool memory requirement:" + number(c.DupPool)));
    EXPECT_TRUE(log.Contains("v   Total memory requirement:" + number(c.Total)));
    const bool capped = c.Limit != 0 && c.Total > static_cast<double>(c.Limit);
    EXPECT_EQ(log.Contains("v   Build limit (the join spills beyond it):" + number(static_cast<double>(c.Limit))),
              capped);
  }
  // A run passes its build limit to the check.
  std::vector<SqlRbRow> ra, rb;
  for (int32_t i = 0; i < 4000; ++i) ra.push_back({i, i});
  for (int32_t i = 0; i < 4000; ++i) rb.push_back({i * 2, i});
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", ra));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rb));
  zvSqlHashJoinBuildLimitOverride() = 96 * 1024;
  HashLog log(false);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  EXPECT_EQ(Collect(*builder, Mode::jmLeft, true).size(), 4000u);
  EXPECT_TRUE(log.Contains("v   Build limit (the join spills beyond it):" + number(96 * 1024)))
      << ::testing::PrintToString(log.Lines);
  EXPECT_TRUE(log.Has("Hash join build passed its limit of 98304 bytes"));
}

TEST_F(HashJoinTest, AFailedBuildLeavesEveryRowToTheNextMethodOnce) {
  std::vector<SqlRbRow> ra, rb;
  for (int32_t i = 0; i < 1500; ++i) ra.push_back({i, i});
  for (int32_t i = 0; i < 1600; ++i) rb.push_back({i * 2, i});
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", ra));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rb, {u"X"}));
  HashLog log(false);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  // The statement's memory cap stops the build part way through: the rows come from the nested loop, each once.
  Context->MemoryBudget().SetLimit(TzvSqlMemoryAccount::cChunk);
  TzvSqlMemoryBudgetScope scope(Context->MemoryBudget());
  const std::vector<std::string> got = Collect(*builder, Mode::jmNone, true);
  Context->MemoryBudget().SetLimit(0);
  std::vector<std::string> expected;
  for (int32_t i = 0; i < 1500; i += 2) expected.push_back(std::to_string(i) + "," + std::to_string(i) + "|" +
                                                          std::to_string(i) + "," + std::to_string(i / 2));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(log.Contains("!!! Hash join failed - most likely due to a low-memory condition"));
  EXPECT_TRUE(log.Contains("Using standard join"));
}

// ---- rows ----

TEST_F(HashJoinTest, DuplicatesOfAKeyComeOutStoredFirstThenLatestFirst) {
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", {{1, 1}, {1, 2}, {1, 3}}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", {{1, 0}, {2, 0}, {3, 0}}));
  HashLog log(false);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  EXPECT_THAT(Collect(*builder, Mode::jmNone, true, nullptr, false), ElementsAre("1,1|1,0", "1,3|1,0", "1,2|1,0"));
  EXPECT_TRUE(log.Contains("Hash join. Driving (outer) table: \"A\""));
}

TEST_F(HashJoinTest, ALimitEndsTheProbeAfterItsRecordAndDeclinesEveryFurtherRow) {
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", {{1, 1}, {1, 2}, {1, 3}, {5, 5}}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", {{1, 0}, {2, 0}, {3, 0}, {1, 9}}));
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"));
  builder->Limit = 2;
  int32_t read = 0;
  EXPECT_EQ(Collect(*builder, Mode::jmLeft, true, &read).size(), 2u);
  EXPECT_TRUE(builder->LimitReached);
  // The build read all four, the probe stopped after its first record.
  EXPECT_EQ(read, 5);
}

TEST_F(HashJoinTest, ALimitThatDependsOnTheSortIsLeftToTheOwner) {
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", {{1, 1}, {2, 2}}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", {{1, 0}, {2, 0}}));
  HashLog log(false);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  builder->Limit = 1;
  builder->LimitDependsOnMatchingSort = true;
  EXPECT_EQ(Collect(*builder, Mode::jmNone, true).size(), 2u);
  EXPECT_EQ(builder->Limit, -1);
  EXPECT_TRUE(log.Contains("About to perform a hash join, limit depending on sort order active - disable limit "
                           "optimization (limit must be applied after sorting result)"));
}

TEST_F(HashJoinTest, ConstantWhereFactorsNarrowBothSidesOfAnInnerJoinOnly) {
  MakeJoin(TzvSqlJoinType::jtInner);
  const std::vector<SqlRbRow> ra = {{1, 1}, {2, 2}, {2, 3}, {3, 3}};
  const std::vector<SqlRbRow> rb = {{1, 0}, {2, 0}, {2, 1}, {3, 0}};
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", ra));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rb));
  Select->SetCondExpWhere(Condition(u"A.X = 2"));
  HashLog log(true);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  EXPECT_THAT(Collect(*builder, Mode::jmNone, true), ElementsAre("2,2|2,0", "2,2|2,1", "2,3|2,0", "2,3|2,1"));
  EXPECT_TRUE(log.Contains("v - is a constant filter on A ( )"));
  EXPECT_TRUE(log.Contains("v - equal transition to B"));

  // LEFT: a factor on the null-supplying side stays with the owner, so the join keeps every partner.
  MakeJoin(TzvSqlJoinType::jtLeftOuter);
  Select->SetCondExpWhere(Condition(u"B.Y IS NULL"));
  HashLog outer(true);
  auto left = Owned({a, b}, Condition(u"A.X = B.X"), &outer);
  SqlJoinCase c{"left", {zvSqlRbKeyTable(u"A", ra), zvSqlRbKeyTable(u"B", rb)}, u"A.X = B.X", Mode::jmLeft,
                [](const std::vector<const SqlRbRow*>& r) { return zvSqlRbEq((*r[0])[0], (*r[1])[0]); }};
  EXPECT_EQ(Collect(*left, Mode::jmLeft, true), zvSqlJoinModel(c));
  EXPECT_TRUE(outer.Contains("v - not applicable in this context."));
}

// ---- cancel and clean-up ----

int gHashTestChecks = 0;

TEST_F(HashJoinTest, ACancelInTheProbeLeavesTheTablesAsTheyWere) {
  std::vector<SqlRbRow> many;
  for (int32_t i = 0; i < 5000; ++i) many.push_back({i % 50, i});
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", {{1, 1}, {2, 2}, {3, 3}}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", many));
  const PzvRecordBuffer ownA = a->RecordBuffer();
  gHashTestChecks = 0;
  zvSqlJoinDeadlineCheck() = []() {
    if (++gHashTestChecks >= 1) throw EzvSqlException(u"Processing cancelled");
  };
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"));
  EXPECT_THROW(Collect(*builder, Mode::jmFull, true), EzvSqlException);
  EXPECT_EQ(gHashTestChecks, 1);
  EXPECT_EQ(a->RecordBuffer(), ownA);
  EXPECT_FALSE(a->InSetRange());
  EXPECT_FALSE(b->InSetRange());
  // The builder runs again to the end.
  zvSqlJoinDeadlineCheck() = SavedDeadlineCheck;
  EXPECT_EQ(Collect(*builder, Mode::jmFull, true).size(), 5000u);
}

// ---- several sessions ----

// Four sessions, each with its own database handle, proxy, context and memory cap, hash-join their own driving
// table with one shared table of 10^5 rows at the same time; each gets exactly its own rows. Filling the shared
// table takes a few seconds under the sanitizers: a deliberate exception.
TEST_F(HashJoinTest, FourSessionsHashJoinAtOnceEachGettingItsOwnRows) {
  constexpr int32_t cShared = 100000;
  constexpr int32_t cSessions = 4;
  constexpr int32_t cDriving = 500;
  std::vector<SqlRbRow> shared;
  shared.reserve(cShared);
  for (int32_t i = 0; i < cShared; ++i) shared.push_back({i, i % 7});
  Table(zvSqlRbKeyTable(u"B", shared));
  for (int32_t s = 0; s < cSessions; ++s) {
    // Session s drives keys s, s + 4, s + 8, ... (each twice, the second copy beyond the shared keys).
    std::vector<SqlRbRow> rows;
    for (int32_t i = 0; i < cDriving; ++i) rows.push_back({s + i * cSessions * 40, s});
    rows.push_back({cShared + s, s});
    Table(zvSqlRbKeyTable(u"A" + zvUtf8ToString(std::to_string(s)), rows));
  }
  const std::vector<SessionRun> runs = RunSessionsAtOnce(cSessions, Mode::jmNone, 64ull << 20);
  for (int32_t s = 0; s < cSessions; ++s) {
    SCOPED_TRACE(s);
    const SessionRun& run = runs[static_cast<size_t>(s)];
    EXPECT_EQ(run.Error, "");
    EXPECT_TRUE(LogHas(run.Log, "Hash join. Driving"));
    std::vector<std::string> expected;
    for (int32_t i = 0; i < cDriving; ++i) {
      const int32_t key = s + i * cSessions * 40;
      if (key < cShared)
        expected.push_back(std::to_string(key) + "," + std::to_string(s) + "|" + std::to_string(key) + "," +
                           std::to_string(key % 7));
    }
    std::vector<std::string> got = run.Rows;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// ---- spilling ----

// The build limit of the spill cases below and the line a build that passes it writes. The limit is low so that
// tables of a thousand or two records spill, are split into about a dozen partitions and, where one key takes most
// of a partition, join it in several batches: the tests check the rows against the join built in memory and against
// the nested loop, whose time grows with the product of the two tables' sizes, so the tables are kept that small. It
// stays two arena chunks (16 KB each) above the bucket array, so a batch still holds many entries.
constexpr uint64_t cHashTestSpillLimit = 32 * 1024;
const std::string cHashTestSpillLine =
    "Hash join build passed its limit of " + std::to_string(cHashTestSpillLimit) + " bytes";

// The number that follows aStart in the first line starting with it; -1 without one.
int64_t zvHashTestLineNumber(const HashLog& aLog, const std::string& aStart) {
  for (const std::string& line : aLog.Lines)
    if (line.rfind(aStart, 0) == 0) return std::stoll(line.substr(aStart.size()));
  return -1;
}

// Key columns for the spill cases: NULLs, a spread of keys and, when skewed, key 7 taking most rows.
std::vector<SqlRbRow> zvHashTestSpillRows(std::mt19937& aRandom, int32_t aCount, int32_t aKeys, bool aSkewed) {
  std::vector<SqlRbRow> rows;
  rows.reserve(static_cast<size_t>(aCount));
  for (int32_t i = 0; i < aCount; ++i) {
    const uint32_t pick = aRandom() % 20;
    SqlRbValue key;
    if (pick == 0)
      key = std::nullopt;
    else if (aSkewed && pick < 18)
      key = 7;
    else
      key = static_cast<int32_t>(aRandom() % static_cast<uint32_t>(aKeys));
    rows.push_back({key, i});
  }
  return rows;
}

// Each join kind over spread, duplicated and skewed keys (most of the driving side one key) with NULLs on both sides, and with every hash the same (one
// partition takes all): under a build limit of 32 KB the join spills, joins a partition that stays too large in
// batches, and gives the same rows as the join built in memory and as the nested loop (over the tables' indices).
// About 25 s under the sanitizers (the nested loop's share grows with the square of the rows).
TEST_F(HashJoinTest, SpillingJoinsGiveTheInMemoryAndTheNestedLoopsRows) {
  struct SpillCase {
    const char* Title;
    int32_t Keys;
    bool Skewed;
    bool OneHash;
  };
  const SpillCase cases[] = {
      {"spread", 4000, false, false},
      {"duplicates", 300, false, false},
      {"skewed", 1000, true, false},
      {"one hash", 2000, false, true},
  };
  const Mode modes[] = {Mode::jmNone, Mode::jmLeft, Mode::jmRight, Mode::jmFull};
  constexpr int32_t cDriving = 1500, cSecond = 1750;
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const SpillCase& sc : cases) {
    TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", zvHashTestSpillRows(random, cDriving, sc.Keys, sc.Skewed), {u"X"}));
    // Only the driving side is skewed: key 7 a few times on the other keeps the rows few.
    TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", zvHashTestSpillRows(random, cSecond, sc.Keys, false), {u"X"}));
    for (const Mode mode : modes) {
      SCOPED_TRACE(std::string(sc.Title) + " mode " + std::to_string(static_cast<int>(mode)));
      if (sc.OneHash)
        TzvSqlRowBuilder::HashJoinKeyHash() = [](const TzvVariant*, int32_t, TzvLocaleDescriptor* const*, uint8_t*,
                                                 int32_t) -> uint32_t { return 7; };
      AllowSetJoins(true, false);
      zvSqlHashJoinBuildLimitOverride() = 0;
      HashLog memoryLog(false);
      auto inMemory = Owned({a, b}, Condition(u"A.X = B.X"), &memoryLog);
      const std::vector<std::string> memoryRows = Collect(*inMemory, mode, true);
      EXPECT_TRUE(memoryLog.Has("Hash join. Driving"));
      EXPECT_FALSE(memoryLog.Has("Hash join build passed its limit"));

      zvSqlHashJoinBuildLimitOverride() = cHashTestSpillLimit;
      HashLog spillLog(false);
      auto spilled = Owned({a, b}, Condition(u"A.X = B.X"), &spillLog);
      int32_t read = 0;
      const std::vector<std::string> spillRows = Collect(*spilled, mode, true, &read);
      EXPECT_TRUE(spillLog.Has(cHashTestSpillLine))
          << ::testing::PrintToString(spillLog.Lines);
      const int64_t batches = zvHashTestLineNumber(spillLog, "Partition batches joined: ");
      EXPECT_GE(batches, 2);
      if (sc.Skewed || sc.OneHash) {
        // The partition holding the big key (or every key) passed the limit again and was joined in batches.
        const std::string& line = *std::find_if(spillLog.Lines.begin(), spillLog.Lines.end(), [](const std::string& l) {
          return l.rfind("Partition batches joined: ", 0) == 0;
        });
        EXPECT_GT(batches, std::stoll(line.substr(line.find(" for ") + 5))) << line;
      }
      // Both tables were read in full once more after the build gave up (their reads are counted).
      EXPECT_GT(read, cDriving + cSecond);
      TzvSqlRowBuilder::HashJoinKeyHash() = SavedHash;

      AllowSetJoins(false, false);
      auto nested = Owned({a, b}, Condition(u"A.X = B.X"));
      const std::vector<std::string> nestedRows = Collect(*nested, mode, true);
      ASSERT_EQ(spillRows, memoryRows);
      ASSERT_EQ(spillRows, nestedRows);
    }
  }
}

// Text keys compared without regard to accents (locale 1033) and long enough to live outside the value: a spilled
// join puts keys the collation calls equal into one partition and gives the in-memory join's and the nested loop's
// pairs for every join kind. About 8 s under the sanitizers.
TEST_F(HashJoinTest, SpilledTextKeysMeetUnderTheirCollation) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const TzvString prefixes[] = {u"e-", u"\u00e9-", u"E-"};
  const auto makeRows = [&](int32_t aCount) {
    std::vector<std::vector<TzvVariant>> rows;
    for (int32_t i = 0; i < aCount; ++i) {
      const uint32_t pick = random() % 16;
      TzvVariant key = pick == 0 ? TzvVariant::Null()
                                 : TzvVariant(prefixes[random() % 3] + u"key-" +
                                              zvUtf8ToString(std::to_string(random() % 300)));
      rows.push_back({key, TzvVariant(i)});
    }
    return rows;
  };
  const std::vector<SqlRbColumn> columns = {{u"K", TzvFieldType::zvtWideString, 20, 1033, true}, {u"N"}};
  TzvSqlTableProxy* a = TypedTable(u"A", columns, makeRows(750));
  TzvSqlTableProxy* b = TypedTable(u"B", columns, makeRows(800));
  // The pairs of N values (-1 for a NULL side), sorted.
  const auto pairs = [&](TzvSqlRowBuilder& aBuilder, Mode aMode) {
    std::vector<std::string> got;
    int32_t read = 0;
    const auto number = [](TzvSqlTableProxy* aTable) {
      const TzvVariant v = aTable->FieldNC(1)->GetValue();
      return v.IsNull() ? std::string("-") : std::to_string(v.AsInt64());
    };
    aBuilder.Execute(
        Context.get(), true,
        [&](void*) {
          got.push_back(number(a) + "|" + number(b));
          ++aBuilder.RecordsWritten;
          return true;
        },
        aMode, nullptr, read);
    std::sort(got.begin(), got.end());
    return got;
  };
  for (const Mode mode : {Mode::jmNone, Mode::jmLeft, Mode::jmRight, Mode::jmFull}) {
    SCOPED_TRACE(static_cast<int>(mode));
    AllowSetJoins(true, false);
    zvSqlHashJoinBuildLimitOverride() = 0;
    auto inMemory = Owned({a, b}, Condition(u"A.K = B.K"));
    const std::vector<std::string> memoryRows = pairs(*inMemory, mode);
    zvSqlHashJoinBuildLimitOverride() = cHashTestSpillLimit;
    HashLog log(false);
    auto spilled = Owned({a, b}, Condition(u"A.K = B.K"), &log);
    const std::vector<std::string> spillRows = pairs(*spilled, mode);
    EXPECT_TRUE(log.Has(cHashTestSpillLine)) << ::testing::PrintToString(log.Lines);
    AllowSetJoins(false, false);
    auto nested = Owned({a, b}, Condition(u"A.K = B.K"));
    const std::vector<std::string> nestedRows = pairs(*nested, mode);
    ASSERT_EQ(spillRows, memoryRows);
    ASSERT_EQ(spillRows, nestedRows);
  }
}

// A limit on the rows ends a spilled join part way through: exactly that many rows, every further one declined.
TEST_F(HashJoinTest, ALimitEndsASpilledJoin) {
  std::vector<SqlRbRow> ra, rb;
  for (int32_t i = 0; i < 4000; ++i) ra.push_back({i % 1000, i});
  for (int32_t i = 0; i < 4000; ++i) rb.push_back({i % 1000, i});
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", ra));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rb));
  zvSqlHashJoinBuildLimitOverride() = 96 * 1024;
  for (const Mode mode : {Mode::jmNone, Mode::jmFull}) {
    HashLog log(false);
    auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
    builder->Limit = 25;
    EXPECT_EQ(Collect(*builder, mode, true).size(), 25u);
    EXPECT_TRUE(builder->LimitReached);
    EXPECT_TRUE(log.Has("Hash join build passed its limit"));
  }
}

// The build limit follows the statement's memory cap: a quarter of it up to 16 MB, none (no spilling) under a cap
// of less than 1 MB; a limit set for tests is lowered by the cap too.
TEST_F(HashJoinTest, TheBuildLimitFollowsTheStatementsCap) {
  EXPECT_EQ(zvSqlHashJoinBuildLimit(0), cHashJoinBuildLimit);
  EXPECT_EQ(zvSqlHashJoinBuildLimit(1024ull << 20), cHashJoinBuildLimit);
  EXPECT_EQ(zvSqlHashJoinBuildLimit(8ull << 20), 2ull << 20);
  EXPECT_EQ(zvSqlHashJoinBuildLimit(1ull << 20), 256ull << 10);
  EXPECT_EQ(zvSqlHashJoinBuildLimit((1ull << 20) - 4), 0u);
  zvSqlHashJoinBuildLimitOverride() = 100000;
  EXPECT_EQ(zvSqlHashJoinBuildLimit(0), 100000u);
  EXPECT_EQ(zvSqlHashJoinBuildLimit(200000), 50000u);
}

// Two sessions join at once under a statement cap of 2 MB, each its own driving table of about 2 MB of entries
// against a shared table: both builds pass the limit the cap gives (512 KB), both spill and each gets its own rows.
TEST_F(HashJoinTest, TwoSessionsSpillAtOnceUnderASmallCapEachGettingItsOwnRows) {
  constexpr int32_t cShared = 30000;
  constexpr int32_t cSessions = 2;
  constexpr int32_t cDriving = 20000;
  std::vector<SqlRbRow> shared;
  shared.reserve(cShared);
  for (int32_t i = 0; i < cShared; ++i) shared.push_back({i, i % 7});
  Table(zvSqlRbKeyTable(u"B", shared));
  for (int32_t s = 0; s < cSessions; ++s) {
    // Session s drives keys 3i + s (those at or past cShared have no partner), every tenth twice.
    std::vector<SqlRbRow> rows;
    for (int32_t i = 0; i < cDriving; ++i) {
      rows.push_back({i * 3 + s, s});
      if (i % 10 == 0) rows.push_back({i * 3 + s, s + 10});
    }
    Table(zvSqlRbKeyTable(u"A" + zvUtf8ToString(std::to_string(s)), rows));
  }
  const std::vector<SessionRun> runs = RunSessionsAtOnce(cSessions, Mode::jmLeft, 2ull << 20);
  for (int32_t s = 0; s < cSessions; ++s) {
    SCOPED_TRACE(s);
    const SessionRun& run = runs[static_cast<size_t>(s)];
    EXPECT_EQ(run.Error, "");
    EXPECT_TRUE(LogHas(run.Log, "Hash join build passed its limit of 524288 bytes"));
    EXPECT_LE(run.Peak, 2ull << 20);
    std::vector<std::string> expected;
    for (int32_t i = 0; i < cDriving; ++i) {
      const int32_t key = i * 3 + s;
      const std::string other = key < cShared ? std::to_string(key) + "," + std::to_string(key % 7) : "~,~";
      expected.push_back(std::to_string(key) + "," + std::to_string(s) + "|" + other);
      if (i % 10 == 0) expected.push_back(std::to_string(key) + "," + std::to_string(s + 10) + "|" + other);
    }
    std::vector<std::string> got = run.Rows;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// ---- inside a session's transaction ----

// The session's open transaction as text: per level its number, virtual nesting steps, changed blocks and whether it
// is corrupted; "none" without one.
std::string zvHashTestLevels(TzvServerDatabase* aDb) {
  TzvTransactionInfo info;
  if (aDb->TransContext()->TransactionGetInfo(info, false) != 0) return "none";
  std::string text;
  for (const TzvTransactionLevelInfo& level : info.tiLevels)
    text += "[" + std::to_string(level.tliLevel) + " +" + std::to_string(level.tliNestingCount) + " blocks " +
            std::to_string(level.tliBlockCount) +
            (level.tliState.Contains(TzvTransactionLevelState::tlsCorrupted) ? " corrupted" : "") + "]";
  return text;
}

// A spilling join inside the session's own transaction, one that nests levels and one whose level takes no further
// level (as an ATOMIC block's or an INSERT's): the join sees the session's uncommitted rows of both tables and gives
// the nested loop's rows; the transaction keeps its levels, their blocks and its state (the partitions leave nothing
// in it); the session's rollback then undoes its rows and its commit makes them seen by another session. About 10 s
// under the sanitizers.
TEST_F(HashJoinTest, ASpillInsideTheSessionsTransactionSeesItsRowsAndLeavesTheTransactionAsItWas) {
  struct TransCase {
    const char* Title;
    bool NoMoreNested;
    bool Commit;
  };
  const TransCase cases[] = {
      {"nesting levels, rolled back", false, false},
      {"no further levels, rolled back", true, false},
      {"no further levels, committed", true, true},
  };
  // Committed: keys 0..499 three times on each side; the session adds keys 5000..5199 once on each side.
  constexpr int32_t cCommitted = 1500, cAdded = 200;
  std::vector<SqlRbRow> rows;
  for (int32_t i = 0; i < cCommitted; ++i) rows.push_back({i % 500, i});
  // Rows whose first key has four digits: the added ones.
  const auto countAdded = [](const std::vector<std::string>& aRows) {
    return std::count_if(aRows.begin(), aRows.end(), [](const std::string& r) { return r.size() > 4 && r[4] == ','; });
  };
  for (const TransCase& tc : cases) {
    SCOPED_TRACE(tc.Title);
    TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows, {u"X"}));
    TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rows, {u"X"}));
    ASSERT_EQ(Proxy->StartTransaction(false, tc.NoMoreNested, false, false), 0);
    for (TzvSqlTableProxy* table : {a, b}) {
      for (int32_t i = 0; i < cAdded; ++i) {
        table->Insert();
        SetField(table, u"X", TzvVariant(5000 + i));
        SetField(table, u"Y", TzvVariant(-i));
        ASSERT_EQ(table->Post(false), 0);
      }
    }
    const std::string levels = zvHashTestLevels(Db);
    ASSERT_NE(levels, "none");
    for (const Mode mode : {Mode::jmNone, Mode::jmFull}) {
      SCOPED_TRACE(static_cast<int>(mode));
      zvSqlHashJoinBuildLimitOverride() = cHashTestSpillLimit;
      AllowSetJoins(true, false);
      HashLog log(false);
      auto spilled = Owned({a, b}, Condition(u"A.X = B.X"), &log);
      const std::vector<std::string> spillRows = Collect(*spilled, mode, true);
      EXPECT_TRUE(log.Has(cHashTestSpillLine)) << ::testing::PrintToString(log.Lines);
      EXPECT_EQ(zvHashTestLevels(Db), levels);
      AllowSetJoins(false, false);
      auto nested = Owned({a, b}, Condition(u"A.X = B.X"));
      EXPECT_EQ(spillRows, Collect(*nested, mode, true));
      EXPECT_EQ(spillRows.size(), static_cast<size_t>(cCommitted * 3 + cAdded));
      EXPECT_EQ(countAdded(spillRows), cAdded);
    }
    // The session's own level ends as it would have without the join.
    EXPECT_EQ(zvHashTestLevels(Db), levels);
    if (tc.Commit)
      EXPECT_NO_THROW(Proxy->Commit());
    else
      EXPECT_NO_THROW(Proxy->AbortTransaction());
    EXPECT_EQ(zvHashTestLevels(Db), "none");
    const std::vector<std::string> after = NewSessionRows(Mode::jmFull);
    EXPECT_EQ(after.size(), static_cast<size_t>(cCommitted * 3 + (tc.Commit ? cAdded : 0)));
    EXPECT_EQ(countAdded(after), tc.Commit ? cAdded : 0);
  }
}

// A spilling join inside a snapshot transaction while a second session adds rows to both tables and commits them:
// the join gives the snapshot's rows only, writes its partitions although the snapshot may not change the tables,
// and leaves the snapshot as it was; after the snapshot ends the session sees the added rows.
TEST_F(HashJoinTest, ASpillInsideASnapshotGivesTheSnapshotsRowsWhileAnotherSessionCommits) {
  constexpr int32_t cCommitted = 1500, cAdded = 200;
  std::vector<SqlRbRow> rows;
  for (int32_t i = 0; i < cCommitted; ++i) rows.push_back({i % 500, i});
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows, {u"X"}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rows, {u"X"}));
  ASSERT_EQ(Proxy->StartTransaction(true, false, false, false), 0);
  const std::string levels = zvHashTestLevels(Db);
  // The snapshot holds from the tables' first read in it.
  {
    AllowSetJoins(false, false);
    auto nested = Owned({a, b}, Condition(u"A.X = B.X"));
    EXPECT_EQ(Collect(*nested, Mode::jmNone, true).size(), static_cast<size_t>(cCommitted * 3));
    AllowSetJoins(true, false);
  }
  TzvSqlDatabaseProxy* other = NewProxy(OpenDb(NewSession()));
  for (const TzvString& name : {TzvString(u"A"), TzvString(u"B")}) {
    SqlTableRef table(other->TableByName(nullptr, u"", name, u"", TzvSqlOpenmode::somWriteShared, true, u""));
    for (int32_t i = 0; i < cAdded; ++i) {
      table->Insert();
      SetField(table.get(), u"X", TzvVariant(5000 + i));
      SetField(table.get(), u"Y", TzvVariant(-i));
      ASSERT_EQ(table->Post(false), 0);
    }
  }
  zvSqlHashJoinBuildLimitOverride() = cHashTestSpillLimit;
  const auto spill = [&](Mode aMode) {
    HashLog log(false);
    auto spilled = Owned({a, b}, Condition(u"A.X = B.X"), &log);
    const std::vector<std::string> got = Collect(*spilled, aMode, true);
    EXPECT_TRUE(log.Has(cHashTestSpillLine)) << ::testing::PrintToString(log.Lines);
    return got;
  };
  for (const Mode mode : {Mode::jmNone, Mode::jmFull}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::vector<std::string> got = spill(mode);
    EXPECT_EQ(got.size(), static_cast<size_t>(cCommitted * 3));
    EXPECT_EQ(zvHashTestLevels(Db), levels);
    AllowSetJoins(false, false);
    auto nested = Owned({a, b}, Condition(u"A.X = B.X"));
    EXPECT_EQ(got, Collect(*nested, mode, true));
    AllowSetJoins(true, false);
  }
  EXPECT_NO_THROW(Proxy->Commit());
  EXPECT_EQ(zvHashTestLevels(Db), "none");
  EXPECT_EQ(spill(Mode::jmNone).size(), static_cast<size_t>(cCommitted * 3 + cAdded));
}

// A spill cancelled while it writes its partitions, inside the session's transaction whose level takes no further
// level (as an ATOMIC block's): the statement fails, but the session's level stays whole, keeps its rows and commits.
TEST_F(HashJoinTest, ASpillCancelledInsideTheSessionsTransactionLeavesItsWorkToCommit) {
  std::vector<SqlRbRow> rows;
  for (int32_t i = 0; i < 5000; ++i) rows.push_back({i % 1000, i});
  TzvSqlTableProxy* a = Table(zvSqlRbKeyTable(u"A", rows, {u"X"}));
  TzvSqlTableProxy* b = Table(zvSqlRbKeyTable(u"B", rows, {u"X"}));
  ASSERT_EQ(Proxy->StartTransaction(false, true, false, false), 0);
  a->Insert();
  SetField(a, u"X", TzvVariant(5000));
  SetField(a, u"Y", TzvVariant(1));
  ASSERT_EQ(a->Post(false), 0);
  const std::string levels = zvHashTestLevels(Db);
  zvSqlHashJoinBuildLimitOverride() = 64 * 1024;
  // The build gives up long before its 4096th record; the first check comes while the partitions are written.
  gHashTestChecks = 0;
  zvSqlJoinDeadlineCheck() = []() {
    if (++gHashTestChecks >= 1) throw EzvSqlException(u"Processing cancelled");
  };
  HashLog log(false);
  auto builder = Owned({a, b}, Condition(u"A.X = B.X"), &log);
  EXPECT_THROW(Collect(*builder, Mode::jmLeft, true), EzvSqlException);
  zvSqlJoinDeadlineCheck() = SavedDeadlineCheck;
  EXPECT_EQ(gHashTestChecks, 1);
  EXPECT_TRUE(log.Has("Hash join build passed its limit")) << ::testing::PrintToString(log.Lines);
  // (Asserted: a session left in its transaction would keep the other session below waiting for its lock.)
  ASSERT_EQ(zvHashTestLevels(Db), levels);
  ASSERT_NO_THROW(Proxy->Commit());
  ASSERT_EQ(zvHashTestLevels(Db), "none");
  EXPECT_EQ(NewSessionRows(Mode::jmLeft).size(), 5u * 5000u + 1u);
}

} // namespace
