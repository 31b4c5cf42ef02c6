// The row builder's execution over real tables: the shared join cases against their model, outer joins through
// the result-table writer, the plain nested loop's reads and pruning, limits, no-processing mode, the read
// counters and the context bracket, repeated runs, the plan log, the planned state (key relations copied back),
// the full-text CONTAINS scan, the deadline and cancel, and two sessions at once.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "zvllConst.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlCPContains.h"
#include "zvsqlCondTree.h"
#include "zvsqlExceptions.h"
#include "zvsqlFulltextDocs.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlRecordHash.h"
#include "zvsqlRowBuilderFixture.h"
#include "zvsrRequestDeadline.h"

namespace {

using Mode = TzvSqlOuterJoinMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A block that records every log line the builder passes it, normal ones as they are and verbose ones with "v ".
class RecordingBlock : public TzvSqlBlock {
public:
  // With aLogging both normal and verbose logging are on.
  explicit RecordingBlock(bool aLogging = false) {
    SetLogging(aLogging);
    SetVerboseLogging(aLogging);
  }
  void LogNormal(const TzvString& aText) override {
    Lines.push_back(std::string(static_cast<size_t>(Indentation()) * 2, ' ') + zvStringToUtf8(aText));
  }
  void LogVerbose(const TzvString& aText) override {
    Lines.push_back("v " + std::string(static_cast<size_t>(Indentation()) * 2, ' ') + zvStringToUtf8(aText));
  }
  bool Has(const std::string& aPart) const {
    return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& l) { return l.find(aPart) != std::string::npos; });
  }
  std::vector<std::string> Lines;
};

// The text of the exception aCall raises (empty when none).
template <class F> std::string RaisedText(F aCall) {
  try {
    aCall();
  } catch (const Exception& e) {
    return zvStringToUtf8(e.Message());
  }
  return {};
}

// The result code of the server exception aCall raises (0 when none).
template <class F> TzvResult RaisedCode(F aCall) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

SqlRbTable Numbers(const TzvString& aName, int32_t aCount, std::vector<TzvString> aIndexed = {}) {
  SqlRbTable table{aName, {u"X", u"Y"}, {}, std::move(aIndexed)};
  for (int32_t i = 1; i <= aCount; ++i) table.Rows.push_back({i, i * 10});
  return table;
}

// Plans every term of aCondition as aTables (innermost first) without key relations and marks the builder planned.
// Runs without indices then keep this plan: no automatic join index makes the builder plan again.
void HandPlan(TzvSqlRowBuilder& aBuilder, TzvSqlCondExp* aCondition, const std::vector<TzvSqlTableProxy*>& aTables) {
  for (int32_t i = 0; i < aCondition->CondTermCount(); ++i) {
    auto* list = new TzvSqlRowRangeList(&aBuilder);
    for (TzvSqlTableProxy* table : aTables) list->Add(new TzvSqlRowRange(table));
    aCondition->CondTerm(i)->OrderedSources = list;
  }
  aBuilder.OptimizeCalled = true;
  aBuilder.WasOptimized = true;
}

TzvSqlRowRangeList* Planned(TzvSqlCondExp* aCondition, int32_t aTerm) {
  return static_cast<TzvSqlRowRangeList*>(aCondition->CondTerm(aTerm)->OrderedSources);
}

class ExecuteTest : public SqlRowBuilderFixture {};

// ---- the shared join cases ----

TEST_F(ExecuteTest, EveryJoinCaseGivesTheModelsRows) {
  for (const SqlJoinCase& c : zvSqlJoinCases()) {
    for (bool useIndex : {false, true}) {
      SCOPED_TRACE(std::string(c.Title) + (useIndex ? " (indices allowed)" : ""));
      EXPECT_EQ(RunCase(c, useIndex), zvSqlJoinModel(c));
    }
  }
}

TEST_F(ExecuteTest, OuterRowsGoThroughTheResultWriterWithTheOtherSideNull) {
  // LEFT with the right side empty: every left row once, the right columns NULL.
  TzvSqlTableProxy* a = Table(Numbers(u"A", 3));
  TzvSqlTableProxy* b = Table({u"B", {u"X", u"Y"}, {}, {}});
  auto builder = Builder({a, b}, Condition(u"A.X = B.X"));
  TzvSqlTableProxy* result = ResultTable(*builder, u"R");
  int32_t read = 0;
  builder->Execute(Context.get(), false, TzvSqlRowBuilderCallback(), Mode::jmLeft, nullptr, read);
  EXPECT_THAT(ResultRows(result), ElementsAre("1,10|~,~", "2,20|~,~", "3,30|~,~"));
  EXPECT_EQ(builder->RecordsWritten, 3);
  EXPECT_EQ(builder->RecListL, nullptr);
  EXPECT_EQ(builder->RecListR, nullptr);
}

TEST_F(ExecuteTest, FullJoinGivesThePairsThenTheLeftOnlyThenTheRightOnlyRows) {
  TzvSqlTableProxy* a = Table({u"A", {u"X", u"Y"}, {{1, 1}, {2, 2}, {5, 5}}, {}});
  TzvSqlTableProxy* b = Table({u"B", {u"X", u"Y"}, {{2, 20}, {3, 30}, {1, 10}}, {}});
  auto builder = Builder({a, b}, Condition(u"A.X = B.X"));
  const std::vector<std::string> rows = Collect(*builder, Mode::jmFull, true, nullptr, false);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(rows.begin(), rows.begin() + 2),
              ::testing::UnorderedElementsAre("1,1|1,10", "2,2|2,20"));
  EXPECT_EQ(rows[2], "5,5|~,~");
  EXPECT_EQ(rows[3], "~,~|3,30");
  EXPECT_FALSE(builder->WasOptimized);
  // The marks are set again by every run.
  EXPECT_TRUE(builder->Sources()->GetItem(0)->FOuter);
  EXPECT_EQ(builder->Sources()->GetItem(0)->FOpposite, b);
  Collect(*builder, Mode::jmRight);
  EXPECT_FALSE(builder->Sources()->GetItem(0)->FOuter);
  EXPECT_TRUE(builder->Sources()->GetItem(1)->FOuter);
  EXPECT_EQ(builder->Sources()->GetItem(1)->FOpposite, a);
}

TEST_F(ExecuteTest, ANilCookieReachesTheRowHandlerAsTheBuilderAndAGivenOneUnchanged) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 2));
  auto builder = Builder({a}, nullptr);
  std::vector<void*> cookies;
  int32_t read = 0;
  const auto loop = [&](void* aCookie) {
    cookies.push_back(aCookie);
    return true;
  };
  builder->Execute(Context.get(), false, loop, Mode::jmNone, nullptr, read);
  int marker = 0;
  builder->Execute(Context.get(), false, loop, Mode::jmNone, &marker, read);
  EXPECT_THAT(cookies, ElementsAre(builder.get(), builder.get(), &marker, &marker));
}

// ---- the plain nested loop ----

TEST_F(ExecuteTest, ThePlainLoopReadsTheInnermostOncePerOuterCombinationAndPrunesEarly) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 3));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 2));
  TzvSqlTableProxy* c = Table(Numbers(u"C", 4));
  // C is the outermost level, A the innermost.
  auto cross = Builder({a, b, c}, nullptr);
  int32_t read = 0;
  EXPECT_EQ(Collect(*cross, Mode::jmNone, false, &read).size(), 24u);
  EXPECT_EQ(read, 4 + 4 * 2 + 4 * 2 * 3);
  EXPECT_EQ(cross->Level, 2);
  // C.X = 1 depends on the outermost level only: B is read for one C row, A for the one B row that matches it.
  auto pruned = Builder({a, b, c}, Condition(u"C.X = 1 AND B.X = C.X AND A.X = B.X"));
  read = 0;
  EXPECT_THAT(Collect(*pruned, Mode::jmNone, false, &read), ElementsAre("1,10|1,10|1,10"));
  EXPECT_EQ(read, 4 + 2 + 3);
  EXPECT_EQ(pruned->Level, 2);
}

TEST_F(ExecuteTest, ALimitStopsEveryLevelAndTheWriterSkipsTheStartRows) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 10));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 10));
  auto builder = Builder({a, b}, nullptr);
  builder->Limit = 10;
  int32_t read = 0;
  EXPECT_EQ(Collect(*builder, Mode::jmNone, false, &read).size(), 10u);
  EXPECT_TRUE(builder->LimitReached);
  // One outer record and ten inner ones: no level reads on.
  EXPECT_EQ(read, 11);
  // TOP 5 START AT 4 through the result writer: three rows skipped, five written.
  auto top = Builder({a, b}, Condition(u"A.X = B.X"));
  TzvSqlTableProxy* result = ResultTable(*top, u"R");
  top->Limit = 5;
  top->LimitStart = 3;
  read = 0;
  top->Execute(Context.get(), false, TzvSqlRowBuilderCallback(), Mode::jmNone, nullptr, read);
  EXPECT_EQ(ResultRows(result).size(), 5u);
  EXPECT_EQ(top->RecordsWritten, 8);
  EXPECT_TRUE(top->LimitReached);
  // A second run starts the limit afresh.
  top->Execute(Context.get(), false, TzvSqlRowBuilderCallback(), Mode::jmNone, nullptr, read);
  EXPECT_EQ(ResultRows(result).size(), 10u);
}

TEST_F(ExecuteTest, ALimitThatDependsOnAnOrderTheAccessPathDoesNotDeliverIsLeftToTheOwner) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 8));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 8));
  for (bool optimized : {false, true}) {
    SCOPED_TRACE(optimized ? "optimized" : "plain");
    TzvSqlCondExp* condition = Condition(u"A.X = B.X");
    auto builder = Builder({a, b}, condition);
    if (optimized) HandPlan(*builder, condition, {a, b});
    builder->Limit = 5;
    builder->LimitDependsOnMatchingSort = true;
    EXPECT_EQ(Collect(*builder, Mode::jmNone, false).size(), 8u);
    EXPECT_EQ(builder->Limit, -1);
    EXPECT_EQ(builder->SortedState, TzvSqlSortedState::ssUnordered);
    EXPECT_FALSE(builder->ReadReversed);
  }
}

TEST_F(ExecuteTest, ALimitStopsAtTheFifthRowWhenAnIndexDeliversTheOrder) {
  TzvSqlTableProxy* a = Table({u"A", {u"X", u"Y"}, {{5, 0}, {3, 0}, {8, 0}, {1, 0}, {9, 0}, {2, 0}, {7, 0}, {4, 0},
                                                     {6, 0}, {10, 0}}, {u"X"}});
  TzvSqlOrderByScope scope;
  scope.AddColumn(u"X");
  scope.AddColumn(u"Y");
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    auto builder = Builder({a}, nullptr);
    TzvIndexDescriptor* order = TzvIndexDescriptor::CreateStandalone(0, u"OrderBy", 0);
    static_cast<TzvCompKeyDescriptor*>(order->KeyDescriptor())->Add(0)->SetAscend(ascending);
    builder->SetOrderByDescriptor(order);
    builder->OrderByScope = &scope;
    builder->Limit = 5;
    builder->LimitStart = 2;
    builder->LimitDependsOnMatchingSort = true;
    int32_t read = 0;
    const std::vector<std::string> rows = Collect(*builder, Mode::jmNone, true, &read, false);
    // Two rows skipped by the owner's count and five taken: the loop stops after the seventh.
    EXPECT_EQ(rows.size(), 7u);
    EXPECT_EQ(read, 7);
    EXPECT_EQ(builder->Limit, 5);
    EXPECT_TRUE(builder->LimitReached);
    EXPECT_EQ(builder->ReadReversed, !ascending);
    EXPECT_EQ(rows.front(), ascending ? "1,0" : "10,0");
    EXPECT_EQ(rows.back(), ascending ? "7,0" : "4,0");
  }
}

TEST_F(ExecuteTest, TheUnmatchedPassStopsAtTheLimitToo) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 6));
  TzvSqlTableProxy* b = Table({u"B", {u"X", u"Y"}, {{1, 1}}, {}});
  auto builder = Builder({a, b}, Condition(u"A.X = B.X"));
  builder->Limit = 3;
  EXPECT_EQ(Collect(*builder, Mode::jmLeft).size(), 3u);
  EXPECT_TRUE(builder->LimitReached);
}

TEST_F(ExecuteTest, NoProcessingModeReadsNoRecordAndProducesNoRow) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 3));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 3));
  for (Mode mode : {Mode::jmNone, Mode::jmLeft, Mode::jmFull}) {
    auto builder = Builder({a, b}, Condition(u"A.X = B.X"));
    ++zvSqlNoProcessingCounter();
    int32_t read = 0;
    std::vector<std::string> rows;
    try {
      rows = Collect(*builder, mode, false, &read);
    } catch (...) {
      --zvSqlNoProcessingCounter();
      throw;
    }
    --zvSqlNoProcessingCounter();
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(read, 0);
  }
}

// ---- counters and the context bracket ----

TEST_F(ExecuteTest, TheReadCountSaturatesAndAFailedRunAddsNothing) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 5));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 5));
  auto builder = Builder({a, b}, Condition(u"A.X = B.X"));
  int32_t read = INT32_MAX - 10;
  Collect(*builder, Mode::jmNone, false, &read);
  EXPECT_EQ(read, INT32_MAX);
  read = 7;
  Collect(*builder, Mode::jmNone, false, &read);
  EXPECT_EQ(read, 7 + 5 + 25);

  // The caller's generation and read count come back after a run, and after a failed one; the failed run adds
  // nothing to the caller's count.
  Context->RecordsRead = 1234;
  const int32_t generation = Context->Generation();
  int32_t seenGeneration = 0;
  read = 3;
  builder->Execute(Context.get(), false,
                   [&](void*) {
                     seenGeneration = Context->Generation();
                     return true;
                   },
                   Mode::jmNone, nullptr, read);
  EXPECT_NE(seenGeneration, generation);
  EXPECT_EQ(Context->Generation(), generation);
  EXPECT_EQ(Context->RecordsRead, 1234);
  read = 3;
  EXPECT_THROW(builder->Execute(Context.get(), false, [](void*) -> bool { throw EzvSqlException(u"stop"); },
                                Mode::jmLeft, nullptr, read),
               EzvSqlException);
  EXPECT_EQ(read, 3);
  EXPECT_EQ(Context->Generation(), generation);
  EXPECT_EQ(Context->RecordsRead, 1234);
  EXPECT_EQ(builder->RecListL, nullptr);
  EXPECT_EQ(builder->Level, 1);
}

TEST_F(ExecuteTest, ANilContextIsAnInternalError) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 1));
  auto builder = Builder({a}, nullptr);
  int32_t read = 0;
  EXPECT_THROW(builder->Execute(nullptr, false, TzvSqlRowBuilderCallback(), Mode::jmNone, nullptr, read),
               EAssertionFailed);
}

// ---- repeated runs ----

TEST_F(ExecuteTest, ASecondRunSeesTheTablesAsTheyAreThen) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 3));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 2));
  auto builder = Builder({a, b}, Condition(u"A.X = B.X"));
  EXPECT_THAT(Collect(*builder, Mode::jmLeft), ElementsAre("1,10|1,10", "2,20|2,20", "3,30|~,~"));
  b->Insert();
  SetField(b, u"X", TzvVariant(int32_t(3)));
  SetField(b, u"Y", TzvVariant(int32_t(33)));
  ASSERT_EQ(b->Post(false), 0);
  EXPECT_THAT(Collect(*builder, Mode::jmLeft), ElementsAre("1,10|1,10", "2,20|2,20", "3,30|3,33"));
}

TEST_F(ExecuteTest, AutomaticJoinIndicesMakeTheFirstRunPlanAgainAndASecondRunPlansNothing) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 30));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 30));
  RecordingBlock block(true);
  auto builder = Builder({a, b}, Condition(u"A.X = B.X AND A.Y = B.Y"), &block);
  int32_t read = 0;
  EXPECT_EQ(Collect(*builder, Mode::jmNone, true, &read).size(), 30u);
  // Neither table had an index: the indices added for the join make the run plan again, and the join uses them.
  EXPECT_TRUE(builder->OptimizeCalled);
  EXPECT_TRUE(builder->WasOptimized);
  EXPECT_LT(read, 30 + 30 * 30);
  const auto analyzed = [&] {
    return std::count_if(block.Lines.begin(), block.Lines.end(),
                         [](const std::string& l) { return l.find("Analyzing relation") != std::string::npos; });
  };
  EXPECT_EQ(analyzed(), 2);
  block.Lines.clear();
  EXPECT_EQ(Collect(*builder, Mode::jmNone, true).size(), 30u);
  EXPECT_EQ(analyzed(), 0);
  EXPECT_TRUE(block.Has("Processing row build on behalf of"));
}

// ---- the plan log ----

TEST_F(ExecuteTest, ThePlanLogFramesTheRunAndNamesTheStrategies) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 1200));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 2));
  RecordingBlock block(true);
  auto builder = Builder({a, b}, Condition(u"A.X = B.X"), &block);
  Collect(*builder, Mode::jmNone);
  EXPECT_TRUE(block.Has("Processing row build on behalf of"));
  EXPECT_TRUE(block.Has("  Participating tables:"));
  EXPECT_TRUE(block.Has("  A, B, "));
  EXPECT_TRUE(block.Has("v   A - Rows in table: " + zvStringToUtf8(zvFormat(u"%.0n", {1200.0}))));
  EXPECT_TRUE(block.Has("Hash join deemed unsuitable"));
  EXPECT_TRUE(block.Has("Merge join deemed unsuitable"));
  EXPECT_TRUE(block.Has("Using standard join"));
  EXPECT_TRUE(block.Has("Rows written: 2"));
  EXPECT_TRUE(block.Has("Elapsed in rowbuilder:"));

  // With logging off the frame is left out, the strategy lines are still handed to the log.
  RecordingBlock quiet;
  auto silent = Builder({a, b}, Condition(u"A.X = B.X"), &quiet);
  Collect(*silent, Mode::jmNone);
  EXPECT_FALSE(quiet.Has("Processing row build on behalf of"));
  EXPECT_FALSE(quiet.Has("Rows written"));
  EXPECT_TRUE(quiet.Has("Hash join deemed unsuitable"));
  EXPECT_TRUE(quiet.Has("Merge join deemed unsuitable"));
  EXPECT_TRUE(quiet.Has("Using standard join"));
}

TEST_F(ExecuteTest, AColumnSubqueryBuilderLogsItsFirstRunOnly) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 2));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 2));
  RecordingBlock block(true);
  auto builder = Builder({a, b}, Condition(u"A.X = B.X"), &block, true);
  Collect(*builder, Mode::jmNone);
  EXPECT_TRUE(block.Has("Processing row build on behalf of"));
  EXPECT_TRUE(block.Has("v Rowset used as column sub-query - only this first pass is logged"));
  EXPECT_TRUE(builder->NotFirstPass);
  block.Lines.clear();
  EXPECT_EQ(Collect(*builder, Mode::jmNone).size(), 2u);
  EXPECT_TRUE(block.Lines.empty());
}

// ---- planned state ----

TEST_F(ExecuteTest, KeyRelationsAreCopiedBackPassingTheOutermostAndLaterTermsWin) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 1));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 1));
  TzvSqlTableProxy* c = Table(Numbers(u"C", 1));
  TzvSqlCondExp* condition = Condition(u"A.X = B.X AND B.X = C.X OR A.Y = B.Y");
  auto builder = Builder({a, b, c}, condition);
  // Term 0 planned inner to outer as A, B, C with relations on all three; term 1 as B, A with a relation on B.
  const auto plan = [](TzvSqlCondTerm* aTerm, std::vector<std::pair<TzvSqlTableProxy*, bool>> aRanges) {
    auto* list = new TzvSqlRowRangeList(nullptr);
    for (const auto& [table, related] : aRanges) {
      TzvSqlRowRange* range = list->Add(new TzvSqlRowRange(table));
      if (related) range->SetKeyRelation(new TzvSqlKeyRelation());
    }
    aTerm->OrderedSources = list;
    return list;
  };
  TzvSqlRowRangeList* first = plan(condition->CondTerm(0), {{a, true}, {b, true}, {c, true}});
  TzvSqlRowRangeList* second = plan(condition->CondTerm(1), {{b, true}, {a, false}});
  builder->Sources()->GetItem(2)->FKeyRelationRef = first->GetItem(0)->FKeyRelation; // stale, cleared
  builder->CopyBackKeyRelations();
  EXPECT_EQ(builder->Sources()->GetItem(0)->FKeyRelationRef, first->GetItem(0)->FKeyRelation);
  EXPECT_EQ(builder->Sources()->GetItem(1)->FKeyRelationRef, second->GetItem(0)->FKeyRelation);
  EXPECT_EQ(builder->Sources()->GetItem(2)->FKeyRelationRef, nullptr);

  RecordingBlock block;
  block.SetVerboseLogging(true);
  builder->FOwnerStatement = &block;
  EXPECT_FALSE(builder->FullyOptimized());
  EXPECT_TRUE(block.Has("v Not fully optimized"));
  second->GetItem(1)->SetKeyRelation(new TzvSqlKeyRelation());
  block.Lines.clear();
  EXPECT_TRUE(builder->FullyOptimized());
  EXPECT_TRUE(block.Lines.empty());
  builder->FOwnerStatement = nullptr;
}

// ---- deadline and cancel ----

class DeadlineTest : public ExecuteTest {
protected:
  void BuildCube() {
    for (const char16_t* name : {u"A", u"B", u"C"}) Cube.push_back(Table(Numbers(name, 1000)));
  }
  std::vector<TzvSqlTableProxy*> Cube;
};

TEST_F(DeadlineTest, ACrossJoinEndsAtTheRequestDeadline) {
  BuildCube();
  auto builder = Builder(Cube, nullptr);
  int64_t rows = 0;
  int32_t read = 0;
  zvSetTimeout(300, true);
  // The deadline check raises the time-out code (15461), whose text names the allotted time.
  const TzvResult code = RaisedCode([&] {
    builder->Execute(Context.get(), false,
                     [&](void*) {
                       ++rows;
                       return true;
                     },
                     Mode::jmNone, nullptr, read);
  });
  zvSetTimeout(0, true);
  EXPECT_EQ(code, zvrcTimeout);
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, int64_t(1000) * 1000 * 1000);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(builder->Level, 2);
}

TEST_F(DeadlineTest, ACrossJoinEndsAtACancelFromAnotherThread) {
  BuildCube();
  auto builder = Builder(Cube, Condition(u"A.X = B.X OR B.Y = C.Y"));
  bool* flag = zvGetFailedFlag();
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!started.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic_ref<bool>(*flag).store(true);
  });
  int32_t read = 0;
  const std::string text = RaisedText([&] {
    builder->Execute(Context.get(), false,
                     [&](void*) {
                       started.store(true);
                       return true;
                     },
                     Mode::jmNone, nullptr, read);
  });
  canceller.join();
  std::atomic_ref<bool>(*flag).store(false);
  EXPECT_THAT(text, HasSubstr("Processing cancelled"));
}

// ---- the optimized path over a plan made by hand ----

TEST_F(ExecuteTest, TheOptimizedPathProducesAPairThatSeveralTermsReachOnce) {
  TzvSqlTableProxy* a = Table({u"A", {u"X", u"Y"}, {{1, 1}, {2, 5}, {3, 3}}, {}});
  TzvSqlTableProxy* b = Table({u"B", {u"X", u"Y"}, {{1, 1}, {2, 2}, {4, 3}}, {}});
  TzvSqlCondExp* condition = Condition(u"A.X = B.X OR A.Y = B.Y");
  auto builder = Builder({a, b}, condition);
  HandPlan(*builder, condition, {a, b});
  // Per row: the term running (0 or 1), the size of the duplicate hash, whether the ranges carry global filters.
  std::vector<std::string> rows;
  std::vector<int32_t> dupCounts;
  int32_t read = 0;
  builder->Execute(Context.get(), false,
                   [&](void*) {
                     rows.push_back(CurrentRow({a, b}));
                     EXPECT_NE(builder->DupList, nullptr);
                     dupCounts.push_back(builder->DupList->Count());
                     for (int32_t t = 0; t < 2; ++t)
                       for (TzvSqlRowRange* range : Planned(condition, t)->FList)
                         EXPECT_EQ(range->GlobalFilters() != nullptr, t == (builder->FirstCondTerm ? 0 : 1));
                     ++builder->RecordsWritten;
                     return true;
                   },
                   Mode::jmNone, nullptr, read);
  std::sort(rows.begin(), rows.end());
  // (1,1)-(1,1) holds both terms and comes once; (2,5)-(2,2) by X, (3,3)-(4,3) by Y.
  EXPECT_THAT(rows, ElementsAre("1,1|1,1", "2,5|2,2", "3,3|4,3"));
  // The first term's two pairs were recorded while a later term remained; the last term records nothing.
  EXPECT_THAT(dupCounts, ElementsAre(0, 1, 2));
  EXPECT_EQ(builder->DupList, nullptr);
  for (int32_t t = 0; t < 2; ++t)
    for (TzvSqlRowRange* range : Planned(condition, t)->FList) EXPECT_EQ(range->GlobalFilters(), nullptr);
  // Each term reads B once and A per B row; a second run counts its own reads only.
  EXPECT_EQ(read, 2 * (3 + 3 * 3));
  read = 0;
  Collect(*builder, Mode::jmNone, false, &read);
  EXPECT_EQ(read, 2 * (3 + 3 * 3));
}

TEST_F(ExecuteTest, OneTermBuildsNoDuplicateHashAndAFailedTermFreesItsFilters) {
  TzvSqlTableProxy* a = Table(Numbers(u"A", 3));
  TzvSqlTableProxy* b = Table(Numbers(u"B", 3));
  TzvSqlCondExp* condition = Condition(u"A.X = B.X");
  auto builder = Builder({a, b}, condition);
  HandPlan(*builder, condition, {a, b});
  int32_t read = 0;
  int32_t calls = 0;
  builder->Execute(Context.get(), false,
                   [&](void*) {
                     EXPECT_EQ(builder->DupList, nullptr);
                     EXPECT_NE(Planned(condition, 0)->GetItem(0)->GlobalFilters(), nullptr);
                     return ++calls > 0;
                   },
                   Mode::jmNone, nullptr, read);
  EXPECT_EQ(calls, 3);
  EXPECT_THROW(builder->Execute(Context.get(), false, [](void*) -> bool { throw EzvSqlException(u"stop"); },
                                Mode::jmNone, nullptr, read),
               EzvSqlException);
  for (TzvSqlRowRange* range : Planned(condition, 0)->FList) EXPECT_EQ(range->GlobalFilters(), nullptr);
  EXPECT_EQ(builder->DupList, nullptr);
}

TEST_F(ExecuteTest, AnOuterJoinOverSeveralTermsTakesThePlainPath) {
  // Each term's optimized join would write its own NULL row for a left row that only another term matches.
  TzvSqlTableProxy* a = Table({u"A", {u"X", u"Y"}, {{1, 1}, {2, 5}, {3, 9}}, {}});
  TzvSqlTableProxy* b = Table({u"B", {u"X", u"Y"}, {{1, 7}, {8, 5}}, {}});
  TzvSqlCondExp* condition = Condition(u"A.X = B.X OR A.Y = B.Y");
  auto builder = Builder({a, b}, condition);
  HandPlan(*builder, condition, {a, b});
  EXPECT_THAT(Collect(*builder, Mode::jmLeft, false), ElementsAre("1,1|1,7", "2,5|8,5", "3,9|~,~"));
  EXPECT_FALSE(builder->WasOptimized);
}

// ---- CONTAINS ----

class ContainsTest : public ExecuteTest {
protected:
  // Docs(ID Word32, Title WideString): index ByID (the location of the words) and index Tokens holding one key per
  // word and record of Title.
  TzvSqlTableProxy* Docs(const std::vector<std::u16string>& aTitles, const TzvString& aName = u"Docs") {
    TzvServerDataDict dict;
    zvSqlFulltextDocsDict(dict, u"ID", u"Title");
    EXPECT_EQ(Db->TableBuild(true, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
    Tables.emplace_back(Proxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
    TzvSqlTableProxy* docs = Tables.back().get();
    TzvSqlBatchPostScope batch(docs);
    for (size_t i = 0; i < aTitles.size(); ++i) {
      docs->Insert();
      SetField(docs, u"ID", TzvVariant(static_cast<int32_t>(i + 1)));
      SetField(docs, u"Title", TzvVariant(TzvString(aTitles[i])));
      EXPECT_EQ(docs->Post(false), 0);
    }
    batch.Finish();
    Statement->Tables.push_back(docs);
    return docs;
  }
  // A builder over aDocs searching with aSearch.
  std::unique_ptr<TzvSqlRowBuilder> Searcher(TzvSqlTableProxy* aDocs, const TzvString& aSearch) {
    TzvSqlCondExp* condition = Condition(u"CONTAINS(" + aSearch + u")");
    auto builder = Builder({aDocs}, condition);
    builder->ContainsSearch = condition->GetContainsPrimary();
    return builder;
  }
  // The IDs the search finds, sorted.
  std::vector<int32_t> Search(TzvSqlTableProxy* aDocs, const TzvString& aSearch) {
    auto builder = Searcher(aDocs, aSearch);
    std::vector<int32_t> ids;
    int32_t read = 0;
    builder->Execute(Context.get(), true,
                     [&](void*) {
                       EXPECT_EQ(TzvSqlCurrentContainsScope::Current(), builder->ContainsSearch);
                       ids.push_back(static_cast<int32_t>(aDocs->FieldByName(u"ID")->GetValue().AsInt64()));
                       return true;
                     },
                     Mode::jmNone, nullptr, read);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(ContainsTest, TermsAndFactorsCombineAsSetsOfRecords) {
  TzvSqlTableProxy* docs = Docs({u"red apple", u"green apple pie", u"red pear", u"blue sky", u"applesauce"});
  struct Case {
    const char16_t* Search;
    std::vector<int32_t> Ids;
  };
  const Case cases[] = {
      {u"Tokens, 'apple'", {1, 2}},
      {u"Tokens, 'apple' AND NOT 'pie'", {1}},
      {u"Tokens, 'apple' AND 'red'", {1}},
      {u"Tokens, NOT 'apple'", {3, 4, 5}},
      {u"Tokens, 'pear' OR 'sky'", {3, 4}},
      {u"Tokens, 'apple' OR 'red'", {1, 2, 3}},
      {u"Tokens, STARTS WITH 'apple'", {1, 2, 5}},
      {u"Tokens, STARTS WITH 'app' AND NOT 'pie'", {1, 5}},
      {u"Tokens, 'appl'", {}},
      {u"Tokens, 'nothing'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Search));
    EXPECT_EQ(Search(docs, c.Search), c.Ids);
  }
}

TEST_F(ContainsTest, AnIndexThatIsNotFullTextIsRefusedAndTheCurrentPredicateComesBack) {
  TzvSqlTableProxy* docs = Docs({u"red apple"});
  TzvSqlCondExp* outer = Condition(u"CONTAINS(Tokens, 'red')");
  TzvSqlCurrentContainsScope scope(outer->GetContainsPrimary());
  EXPECT_THAT(RaisedText([&] { Search(docs, u"ByID, 'red'"); }),
              HasSubstr("The index \"ByID\" is not a full-text index. Only full-text indices can be used in a "
                        "CONTAINS clause"));
  EXPECT_EQ(TzvSqlCurrentContainsScope::Current(), outer->GetContainsPrimary());
  // A failing row handler inside the scan.
  TzvSqlCondExp* condition = Condition(u"CONTAINS(Tokens, 'red')");
  auto builder = Builder({docs}, condition);
  builder->ContainsSearch = condition->GetContainsPrimary();
  int32_t read = 0;
  EXPECT_THROW(builder->Execute(Context.get(), true, [](void*) -> bool { throw EzvSqlException(u"stop"); },
                                Mode::jmNone, nullptr, read),
               EzvSqlException);
  EXPECT_EQ(TzvSqlCurrentContainsScope::Current(), outer->GetContainsPrimary());
  // A scan inside another scan's row handler sees its own predicate, and the outer one its own again afterwards.
  TzvSqlTableProxy* notes = Docs({u"red note", u"blue note"}, u"Notes");
  std::vector<int32_t> inner;
  builder->Execute(Context.get(), true,
                   [&](void*) {
                     inner = Search(notes, u"Tokens, 'note'");
                     EXPECT_EQ(TzvSqlCurrentContainsScope::Current(), builder->ContainsSearch);
                     return true;
                   },
                   Mode::jmNone, nullptr, read);
  EXPECT_THAT(inner, ElementsAre(1, 2));
  EXPECT_EQ(TzvSqlCurrentContainsScope::Current(), outer->GetContainsPrimary());
}

// The session that deletes a record while the scan collects; the deadline hook reaches it.
struct ContainsDeleter {
  TzvSqlTableProxy* Table = nullptr;
  int32_t Id = 0;
  int32_t Calls = 0;
};
ContainsDeleter* gContainsDeleter = nullptr;

TEST_F(ContainsTest, ARecordDeletedAfterTheCollectionIsSkippedAndTheCollectionChecksTheDeadline) {
  std::vector<std::u16string> titles(1500, u"common word");
  TzvSqlTableProxy* docs = Docs(titles);
  // Another session deletes record 700 at the first deadline check, that is while the matches are collected.
  TzvSqlDatabaseProxy* other = NewProxy(OpenDb(NewSession()));
  SqlTableRef otherDocs(other->TableByName(nullptr, u"", u"Docs", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  ContainsDeleter deleter{otherDocs.get(), 700, 0};
  gContainsDeleter = &deleter;
  zvSqlJoinDeadlineCheck() = [] {
    ContainsDeleter& d = *gContainsDeleter;
    if (d.Calls++ > 0) return;
    d.Table->SetIndex(u"ByID");
    d.Table->SetRange1(TzvVariant(d.Id));
    ASSERT_TRUE(d.Table->First());
    ASSERT_EQ(d.Table->Delete(), 0);
  };
  const std::vector<int32_t> ids = Search(docs, u"Tokens, 'common'");
  zvSqlJoinDeadlineCheck() = SavedDeadlineCheck;
  gContainsDeleter = nullptr;
  EXPECT_GE(deleter.Calls, 1);
  EXPECT_EQ(ids.size(), 1499u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 700), 0);
}

TEST_F(ContainsTest, TheRecordNumberSetsCountAgainstTheMemoryCap) {
  std::vector<std::u16string> titles(3000, u"common word");
  TzvSqlTableProxy* docs = Docs(titles);
  auto builder = Searcher(docs, u"Tokens, 'common'");
  int32_t read = 0;
  TzvSqlMemoryBudget budget(64 * 1024);
  TzvSqlMemoryBudgetScope scope(budget);
  // 3000 numbers take three pages of the pool per set: more than the cap allows.
  const TzvResult code = RaisedCode([&] {
    builder->Execute(Context.get(), true, [](void*) { return true; }, Mode::jmNone, nullptr, read);
  });
  EXPECT_EQ(code, 9473);
  EXPECT_EQ(budget.Used(), 0u);
  // Within a cap that holds them the search runs.
  budget.SetLimit(4 * 1024 * 1024);
  int32_t rows = 0;
  builder->Execute(Context.get(), true, [&](void*) { return ++rows > 0; }, Mode::jmNone, nullptr, read);
  EXPECT_EQ(rows, 3000);
  EXPECT_EQ(budget.Used(), 0u);
}

// ---- two sessions ----

TEST_F(ExecuteTest, TwoSessionsRunBuildersOverTheSameTablesWhileOneInserts) {
  Table(Numbers(u"A", 50));
  Table(Numbers(u"B", 50));
  // Each session joins A and B through its own proxies; the second one inserts partners above 1000 as it goes.
  const auto session = [&](bool aInserting, std::vector<std::string>& aFailures) {
    zvSetTimeout(0, true);
    TzvSqlDatabaseProxy* proxy = nullptr;
    {
      static std::mutex setup;
      std::lock_guard<std::mutex> lock(setup);
      proxy = NewProxy(OpenDb(NewSession()));
    }
    SqlTableRef a(proxy->TableByName(nullptr, u"", u"A", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    SqlTableRef b(proxy->TableByName(nullptr, u"", u"B", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    TzvSqlTestTableStatement statement(nullptr);
    statement.Tables = {a.get(), b.get()};
    TzvSqlContext context(proxy, 0, nullptr);
    TzvSqlCompiledCondition condition =
        zvSqlCompileCondition(aInserting ? u"A.X = B.X AND A.X > 1000" : u"A.X = B.X AND A.X <= 1000", &statement);
    auto* cond = static_cast<TzvSqlCondExp*>(condition.Condition.get());
    cond->CheckIfStatic(&context);
    TzvSqlRowBuilder builder(&context, nullptr, nullptr, proxy, nullptr, cond, false, false);
    builder.Sources()->Add(new TzvSqlRowRange(a.get()));
    builder.Sources()->Add(new TzvSqlRowRange(b.get()));
    for (int32_t round = 1; round <= 20; ++round) {
      if (aInserting) {
        for (TzvSqlTableProxy* t : {a.get(), b.get()}) {
          t->Insert();
          SetField(t, u"X", TzvVariant(int32_t(1000 + round)));
          SetField(t, u"Y", TzvVariant(int32_t(round)));
          if (t->Post(false) != 0) aFailures.push_back("insert failed");
        }
      }
      int64_t rows = 0;
      int32_t read = 0;
      builder.Execute(&context, false,
                      [&](void*) {
                        ++rows;
                        return true;
                      },
                      Mode::jmNone, nullptr, read);
      const int64_t expected = aInserting ? round : 50;
      if (rows != expected)
        aFailures.push_back("round " + std::to_string(round) + ": " + std::to_string(rows) + " rows");
    }
  };
  std::vector<std::string> readerFailures, writerFailures;
  std::thread reader([&] { session(false, readerFailures); });
  std::thread writer([&] { session(true, writerFailures); });
  reader.join();
  writer.join();
  EXPECT_TRUE(readerFailures.empty()) << readerFailures.front();
  EXPECT_TRUE(writerFailures.empty()) << writerFailures.front();
}

} // namespace
