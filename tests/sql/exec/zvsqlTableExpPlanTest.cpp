// The row builder's join planner over real tables of the embedded engine: conditions compiled from text, tables of
// chosen sizes and indices. The tests assert the decisions (ordered lists, key relations, chosen index, state) and
// the few plan-log lines that name a decision, not whole logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <tuple>
#include <memory>

#include "../proxies/zvsqlProxyFixture.h"
#include "../proxies/zvsqlRangeProbeTable.h"
#include "zvllConst.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlCPContains.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlLogList.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExp.h"
#include "zvsqlTestTableStatement.h"
#include "zvsrRequestDeadline.h"

namespace {

using PFT = TzvFieldType;
using POp = TzvSqlRelOp;

using TzvPlanProbeTable = TzvSqlRangeProbeTable;
using PlanProbeFree = TzvSqlRangeProbeFree;

// Renders a cell as text so that rows and range bounds can be compared as plain strings. NULL
// becomes "~", which keeps it apart from an empty text.
std::string zvPlanCell(const TzvVariant& aValue) {
  return aValue.IsNull() ? "~" : zvStringToUtf8(aValue.ToString());
}

// One index of a test table: name, duplicates rule and its fields (number, ascending).
struct PlanIndexDef {
  const char16_t* Name;
  TzvIndexDups Dups;
  // The numbers are zero-based positions in the column list given to Table, in key order. {{0,
  // true}, {1, false}} is a key over the first column ascending, then the second descending.
  std::vector<std::pair<int32_t, bool>> Fields;
  // Read for text columns alone; on an Int32 column the flag has no effect.
  bool IgnoreCase = false; // text segments
  // Given to each field of the key, so one index cannot mix null rules here.
  TzvNullBehaviour Nulls = TzvNullBehaviour::nbTop;
};

// Fixture for planner tests. Table creates and fills a table and registers it with the statement,
// Condition compiles text against the registered tables, and Builder joins both into a row builder
// whose Optimize or single decisions a test then calls. Tables must therefore be created before a
// condition names them. The fixture holds tables, conditions and builders until TearDown, so the
// raw pointers its helpers return stay valid through a test and must not be freed by it.
class PlanTest : public SqlProxyFixture {
protected:
  void SetUp() override {
    SqlProxyFixture::SetUp();
    zvSetTimeout(0, true);
    zvLockTimeout();
    Proxy = NewProxy();
    // The block comes first because the statement is constructed on it and then handed to it. The
    // context needs only the proxy.
    Block = std::make_unique<TzvSqlBlock>();
    Statement = new TzvSqlTestTableStatement(Block.get());
    Block->AddStatement(Statement);
    Context = std::make_unique<TzvSqlContext>(Proxy, 0, nullptr);
  }
  // Releases in the reverse order of use: builders point to conditions, context and block, and
  // conditions point to the statement and the tables. Freeing the tables or the block earlier
  // would leave the builders with dangling pointers while they are destroyed.
  void TearDown() override {
    zvUnlockTimeout();
    Builders.clear();
    Conditions.clear();
    Context.reset();
    Block.reset();
    Tables.clear();
    SqlProxyFixture::TearDown();
  }

  // Table aName with Int32 columns aColumns (a text column when the name starts with "t": WideString 20), the
  // given indices, and aRows records whose column c of row i is aValue(i, c) (NULL for a negative value).
  TzvPlanProbeTable* Table(const TzvString& aName, std::vector<TzvString> aColumns, std::vector<PlanIndexDef> aIndices,
                           int32_t aRows, const std::function<int32_t(int32_t, int32_t)>& aValue = nullptr) {
    TzvServerDataDict dict;
    for (const TzvString& c : aColumns)
      dict.FieldsDescriptor()->AddField(c, u"", c[0] == u't' ? PFT::zvtWideString : PFT::zvtInt32,
                                        c[0] == u't' ? 20 : 0, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    for (const PlanIndexDef& def : aIndices) {
      // The key descriptor is cast to the compound kind because fields are added to it one by one,
      // in the order of the definition; that order decides which columns form a usable key prefix.
      auto* key = static_cast<TzvCompKeyDescriptor*>(
          dict.EnsureIndicesDescriptor()->AddIndex(def.Name, 0, def.Dups)->KeyDescriptor());
      for (const auto& [field, ascending] : def.Fields) {
        TzvKeyFieldDescriptor* kf = nullptr;
        if (aColumns[static_cast<size_t>(field)][0] == u't') {
          // A text column needs a key field of the text class, since only that one carries the
          // ignore-case flag. The plain Add in the other branch names no class.
          auto* text = static_cast<TzvTextKeyFieldDescriptor*>(key->Add(field, &TzvTextKeyFieldDescriptor::zvClassInfo));
          text->SetIgnoreCase(def.IgnoreCase);
          kf = text;
        } else {
          kf = key->Add(field);
        }
        kf->SetAscend(ascending);
        kf->SetNullBehaviour(def.Nulls);
      }
    }
    EXPECT_EQ(Db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
    SqlTableRef opened(Proxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
    EXPECT_NE(opened, nullptr);
    // The probe is built over the cursor of the table just opened, and that table then releases
    // the cursor, so that the probe alone holds it. The probe also records the ranges set on it in
    // Calls, which the range tests read.
    auto* probe = new TzvPlanProbeTable(nullptr, Proxy, opened->Cursor(), aName, u"", TzvSqlOpenmode::somWriteShared,
                                        false);
    opened->ReleaseCursor();
    Tables.emplace_back(probe);
    {
      // The rows are posted as one batch. The inner block ends the scope right after Finish, so
      // the table is out of batch mode before a test uses it.
      TzvSqlBatchPostScope batch(probe);
      for (int32_t i = 0; i < aRows; ++i) {
        probe->Insert();
        for (int32_t c = 0; c < static_cast<int32_t>(aColumns.size()); ++c) {
          // Without a value function each column of row i holds i, so the values are unique and a
          // range such as 5 to 5 covers exactly one row.
          const int32_t v = aValue ? aValue(i, c) : i;
          TzvSqlFieldProxy* field = probe->FieldNC(c);
          if (v < 0)
            field->SetFieldToNull();
          else if (aColumns[static_cast<size_t>(c)][0] == u't')
            field->SetValue(TzvVariant(TzvString(u"v") + zvIntToDecStr(v)));
          else
            field->SetValue(TzvVariant(v));
        }
        EXPECT_EQ(probe->Post(false), 0);
      }
      batch.Finish();
    }
    // Conditions are compiled against this list, so a table becomes known by name only from here
    // on, even where a test ignores the returned pointer.
    Statement->Tables.push_back(probe);
    return probe;
  }

  // Compiles aText over the tables registered so far. The result stays owned by Conditions, and
  // the tests take its first term and address factors by their position in the text.
  TzvSqlCondExp* Condition(const TzvString& aText) {
    Conditions.push_back(zvSqlCompileCondition(aText, Statement));
    return static_cast<TzvSqlCondExp*>(Conditions.back().Condition.get());
  }
  // A builder over aSources (FROM order) joined by aText (none when empty), logging into the block.
  TzvSqlRowBuilder* Builder(const TzvString& aText, std::vector<TzvSqlTableProxy*> aSources) {
    // With no text the builder gets a null condition, and Optimize then plans nothing. Tests that
    // call one decision of the builder directly use this form.
    TzvSqlCondExp* condition = aText.empty() ? nullptr : Condition(aText);
    Builders.push_back(std::make_unique<TzvSqlRowBuilder>(Context.get(), nullptr, nullptr, Proxy, Block.get(),
                                                          condition, false, false));
    TzvSqlRowBuilder* builder = Builders.back().get();
    // Each builder gets its own range objects, so several builders in one test can plan over the
    // same tables without sharing key relations.
    for (TzvSqlTableProxy* t : aSources) builder->Sources()->Add(new TzvSqlRowRange(t));
    return builder;
  }
  // The ordered list hangs on the condition term, not on the builder. It is still null after an
  // Optimize that allows no indices, and Plan does not check for that, so call Plan only after
  // Optimize(true, ...).
  static TzvSqlRowRangeList* Ordered(TzvSqlRowBuilder* aBuilder, int32_t aTerm = 0) {
    return static_cast<TzvSqlRowRangeList*>(aBuilder->JoinCondition()->CondTerm(aTerm)->OrderedSources);
  }
  // The plan of a term, inner to outer: "table:index(segments)" or "table:-".
  static std::vector<std::string> Plan(TzvSqlRowBuilder* aBuilder, int32_t aTerm = 0) {
    std::vector<std::string> plan;
    TzvSqlRowRangeList* list = Ordered(aBuilder, aTerm);
    // Item 0 is the innermost table. {"K:ByAB(2)", "O:-"} reads: O is scanned outside, and for
    // each of its rows K is looked up through two segments of ByAB.
    for (int32_t i = 0; i < list->Count(); ++i) {
      TzvSqlRowRange* r = list->GetItem(i);
      std::string s = zvStringToUtf8(r->FTable->Name()) + ":";
      if (r->FKeyRelation == nullptr)
        s += "-";
      else
        s += zvStringToUtf8(r->FKeyRelation->FIndexName) + "(" + std::to_string(r->FKeyRelation->RelationFieldCount()) +
             ")";
      plan.push_back(s);
    }
    return plan;
  }
  // Tests that read decisions from the log must call this before the planner runs, because the
  // lines are written while it decides.
  void Verbose(bool aOn = true) {
    Block->SetLogging(aOn);
    Block->SetVerboseLogging(aOn);
  }
  // Matches a part of a line anywhere in the log, including lines of earlier steps. Call ClearLog
  // first when a line must come from one step, or must be absent from it.
  bool Logged(const TzvString& aText) {
    TzvSqlLogList* log = Block->LogList();
    for (int32_t i = 0; i < log->Count(); ++i)
      if (log->Strings(i).find(aText) != TzvString::npos) return true;
    return false;
  }
  // Returns the number of the first matching line at or after aFrom, or -1. Calling it again with
  // the result plus one walks through all matches.
  int32_t LoggedAt(const TzvString& aText, int32_t aFrom = 0) {
    TzvSqlLogList* log = Block->LogList();
    for (int32_t i = aFrom; i < log->Count(); ++i)
      if (log->Strings(i).find(aText) != TzvString::npos) return i;
    return -1;
  }
  // An empty log gives an empty text instead of an access before the first line.
  TzvString LastLine() {
    TzvSqlLogList* log = Block->LogList();
    return log->Count() > 0 ? log->Strings(log->Count() - 1) : TzvString();
  }
  void ClearLog() { Block->LogList()->Clear(); }

  TzvSqlDatabaseProxy* Proxy = nullptr;
  std::unique_ptr<TzvSqlBlock> Block;
  TzvSqlTestTableStatement* Statement = nullptr; // owned by the block
  std::unique_ptr<TzvSqlContext> Context;
  // Owns the probes through a custom deleter; the statement's own list holds plain pointers to the
  // same objects.
  std::vector<std::unique_ptr<TzvPlanProbeTable, PlanProbeFree>> Tables;
  std::vector<TzvSqlCompiledCondition> Conditions;
  std::vector<std::unique_ptr<TzvSqlRowBuilder>> Builders;
};

// ---------------------------------------------------------------------------------------------------------------
// Comparing key relations

TEST_F(PlanTest, IsBetterKeyRelationDecidesByTheFirstDecidingCriterion) {
  TzvPlanProbeTable* k = Table(u"K", {u"a", u"b"}, {}, 0);
  // J is needed only so that the condition can name its columns; the relations compared below are
  // all on K.
  Table(u"J", {u"x", u"y"}, {}, 0);
  // Factors are numbered in text order: 0 is K.a = 1, 1 is K.a = J.x, 2 is K.b = 2, 3 is K.b > 3,
  // 4 is K.b < 9, 5 is K.b > J.y, 6 is K.b >= 3, 7 is K.a > 3 and 8 is K.a < 9. The case table
  // refers to these numbers, so a factor may be added only at the end.
  TzvSqlCondTerm* term = Condition(
                             u"K.a = 1 AND K.a = J.x AND K.b = 2 AND K.b > 3 AND K.b < 9 AND K.b > J.y AND K.b >= 3 "
                             u"AND K.a > 3 AND K.a < 9")
                             ->CondTerm(0);
  // Hand-built relations: segments from factors; aSecond the second bound of the last segment (-1: none).
  const auto rel = [&](std::vector<int32_t> aFactors, int32_t aSecond, int32_t aKeyFields, bool aUnique) {
    auto r = std::make_unique<TzvSqlKeyRelation>();
    r->FCondF = term->CondFactor(aFactors.front());
    r->FIndexName = u"ix";
    r->FRelationKeyFieldCount = aKeyFields;
    r->FRelationKeyIsUnique = aUnique;
    // One segment per factor. IsRelationTo fills the segment's field, operator and argument
    // itself, so the hand-built relation carries what the condition really says, and a factor that
    // is no relation to K fails the test.
    for (int32_t f : aFactors) {
      TzvSqlKeyRelationSegmentData* s = r->AddSegment();
      bool isNull = false;
      EXPECT_TRUE(term->CondFactor(f)->IsRelationTo(Context.get(), k, s->RelationField, s->RelationOperator,
                                                     s->ArgExpression, s->SameCase, isNull, true));
    }
    // A second bound goes into the last segment and adds none: {3} with second 4 is the single
    // segment K.b > 3 AND K.b < 9. The field and case results go to locals, so the first bound's
    // values are not overwritten.
    if (aSecond >= 0) {
      TzvSqlKeyRelationSegmentData* s = r->BottomSegment;
      TzvSqlFieldProxy* field = nullptr;
      bool sameCase = false, isNull = false;
      s->RelationB = term->CondFactor(aSecond);
      EXPECT_TRUE(s->RelationB->IsRelationTo(Context.get(), k, field, s->RelationOperatorB, s->ArgExpressionB,
                                             sameCase, isNull, true));
    }
    return r;
  };
  struct Case {
    std::vector<int32_t> New;
    // The key field count is that of the whole index. One factor with a count of 2 means that the
    // second field of the key stays unused.
    int32_t NewSecond, NewKeyFields;
    bool NewUnique;
    std::vector<int32_t> Best;
    int32_t BestSecond, BestKeyFields;
    bool BestUnique;
    bool Expected;
    const char16_t* Reason;
  };
  // Each row is built so that the named criterion is reached and decides. In {0, 3} with 4 against
  // {2}, the new relation ends in a range and the old one is an exact value, yet depth wins
  // because it is looked at earlier: two segments against one.
  const Case cases[] = {
      {{0, 2}, -1, 2, false, {0}, -1, 2, false, true, u"new is deeper"},
      {{0}, -1, 2, false, {0, 2}, -1, 2, false, false, u"old is deeper"},
      {{0}, -1, 2, false, {0}, -1, 1, false, false, u"old is more specific, keep old."},
      {{0}, -1, 1, false, {0}, -1, 1, true, false, u"old is more specific, keep old."},
      {{0}, -1, 1, true, {0}, -1, 1, false, true, u"old and new are same, chose new."},
      {{3}, 4, 1, false, {3}, -1, 1, false, true, u"new is closed"},
      {{3}, -1, 1, false, {3}, 4, 1, false, false, u"old is closed"},
      {{0, 2}, -1, 2, false, {2}, -1, 2, false, true, u"new has deeper equal depth"},
      {{2}, -1, 2, false, {0, 2}, -1, 2, false, false, u"old has deeper equal depth"},
      {{0, 3}, 4, 2, false, {2}, -1, 2, false, true, u"new is deeper"},
      // Closed alike and as deep: an exact last value wins.
      {{3, 0}, -1, 2, false, {7, 3}, 4, 2, false, true, u"new is unique value"},
      {{7, 3}, 4, 2, false, {3, 0}, -1, 2, false, false, u"new is not unique value but best is"},
      // A relation to another table is preferred to one to a constant.
      {{3}, -1, 1, false, {5}, -1, 1, false, false, u"new is literal"},
      {{5}, -1, 1, false, {3}, -1, 1, false, true, u"old is literal"},
      {{3}, -1, 1, true, {6}, -1, 1, false, true, u"new is unique relation key"},
      {{3}, -1, 1, false, {6}, -1, 1, true, false, u"old is unique relation key"},
      {{3}, -1, 1, false, {6}, -1, 1, false, false, u"relations have similar properties"},
  };
  Verbose();
  TzvSqlRowBuilder* builder = Builder(u"", {k});
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Reason));
    auto n = rel(c.New, c.NewSecond, c.NewKeyFields, c.NewUnique);
    auto b = rel(c.Best, c.BestSecond, c.BestKeyFields, c.BestUnique);
    EXPECT_EQ(builder->IsBetterKeyRelation(Context.get(), n.get(), b.get()), c.Expected);
    // The answer is only true or false, so a wrong criterion could give the right one by chance.
    // The last log line shows which criterion decided.
    EXPECT_NE(LastLine().find(c.Reason), TzvString::npos) << zvStringToUtf8(LastLine());
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The driver table

TEST_F(PlanTest, ChooseDriverTableRules) {
  // The sizes set up the rules: S to N is 40 to 100, within a factor of 10, while T to L is 10 to
  // 300, a factor of 30. All four tables have the same index, so only size, flags and ranges tell
  // them apart.
  TzvPlanProbeTable* small = Table(u"S", {u"a"}, {{u"ByA", TzvIndexDups::idAll, {{0, true}}}}, 40);
  TzvPlanProbeTable* large = Table(u"L", {u"a"}, {{u"ByA", TzvIndexDups::idAll, {{0, true}}}}, 300);
  TzvPlanProbeTable* near = Table(u"N", {u"a"}, {{u"ByA", TzvIndexDups::idAll, {{0, true}}}}, 100);
  TzvPlanProbeTable* tiny = Table(u"T", {u"a"}, {{u"ByA", TzvIndexDups::idAll, {{0, true}}}}, 10);
  // The four tables are shared by all cases, so a range, current index or flag left by one case
  // would decide the next. It also runs once after the loop, so TearDown sees ordinary tables.
  const auto reset = [&] {
    for (auto& t : Tables) {
      t->ClearRange();
      t->SetIndex(u"");
      t->SetIsTemp(false);
      t->IsJoinResult = false;
    }
  };
  const auto withRelation = [](TzvSqlRowRange& aRange, bool aUnique) {
    auto* r = new TzvSqlKeyRelation();
    r->FRelationKeyIsUnique = aUnique;
    aRange.SetKeyRelation(r);
  };
  struct Case {
    const char* What;
    TzvSqlTableProxy* A;
    TzvSqlTableProxy* B;
    std::function<void(TzvSqlRowRange&, TzvSqlRowRange&)> Setup;
    bool FeatureOff;
    // The number of the range to iterate first, that is outermost: 0 for A, 1 for B.
    uint8_t Expected;
    const char16_t* Line;
  };
  // The index is made current before the range is set, as the bounds are keys of that index.
  // Column a holds the row number, so the range 5 to 5 leaves one row.
  const auto rangeOn = [](TzvSqlTableProxy* aTable) {
    aTable->SetIndex(u"ByA");
    aTable->SetRange({TzvVariant(int32_t(5))}, {TzvVariant(int32_t(5))}, 1, 1, true, true, 0);
  };
  const Case cases[] = {
      {"a join result first", large, small, [](TzvSqlRowRange& a, TzvSqlRowRange&) { a.FTable->IsJoinResult = true; },
       false, 0, nullptr},
      {"B a join result", small, large, [](TzvSqlRowRange&, TzvSqlRowRange& b) { b.FTable->IsJoinResult = true; },
       false, 1, nullptr},
      {"a range in force on B wins", small, large, [&](TzvSqlRowRange&, TzvSqlRowRange& b) { rangeOn(b.FTable); },
       false, 1, u"L chosen based on filter"},
      {"a range in force on A wins", large, small, [&](TzvSqlRowRange& a, TzvSqlRowRange&) { rangeOn(a.FTable); },
       false, 0, u"L chosen based on filter"},
      {"a temporary A of 40 keys goes inside", small, large, [](TzvSqlRowRange& a, TzvSqlRowRange&) { a.FTable->SetIsTemp(true); },
       false, 1, u"L chosen based on the other being a temp"},
      {"a temporary B of 40 keys goes inside", large, small, [](TzvSqlRowRange&, TzvSqlRowRange& b) { b.FTable->SetIsTemp(true); },
       false, 0, u"L chosen based on the other being a temp"},
      {"a temporary table of 10 keys does not", tiny, large, [](TzvSqlRowRange& a, TzvSqlRowRange&) { a.FTable->SetIsTemp(true); },
       false, 0, u"Picked table \"T\" as the better table to iterate over first"},
      {"the smaller estimate first", large, small, nullptr, false, 1,
       u"Picked table \"S\" as the better table to iterate over first"},
      {"within a factor of 10 only A unique: B first", small, near,
       [&](TzvSqlRowRange& a, TzvSqlRowRange& b) {
         // A unique key finds at most one row for each outer row, so that table belongs inside and
         // the other one drives. The log counts from 1: its "2 is better" goes with the result 1.
         withRelation(a, true);
         withRelation(b, false);
       },
       false, 1, u"2 is better, unique relation key"},
      {"within a factor of 10 only B unique: A first", near, small,
       [&](TzvSqlRowRange& a, TzvSqlRowRange& b) {
         withRelation(a, false);
         withRelation(b, true);
       },
       false, 0, u"1 is better, unique relation key"},
      {"beyond a factor of 10 the estimate decides", tiny, large,
       [&](TzvSqlRowRange& a, TzvSqlRowRange& b) {
         // The same relations as in the case where B won through uniqueness. With 10 against 300
         // rows that rule is not reached, and the smaller table stays first.
         withRelation(a, true);
         withRelation(b, false);
       },
       false, 0, nullptr},
      {"switched off: no filter rule", small, large, [&](TzvSqlRowRange&, TzvSqlRowRange& b) { rangeOn(b.FTable); },
       true, 1, nullptr},
      {"switched off: no temp rule", small, large, [](TzvSqlRowRange& a, TzvSqlRowRange&) { a.FTable->SetIsTemp(true); },
       true, 0, nullptr},
  };
  Verbose();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    reset();
    ClearLog();
    std::vector<TzvSqlBlock::TzvFeatureSwitch> switches;
    if (c.FeatureOff) switches.push_back({u"ChooseDriverTableBasedOnFilterOrTemp", false});
    Block->SetFeatureSwitches(&switches);
    TzvSqlRowBuilder* builder = Builder(u"", {c.A, c.B});
    // The ranges under test are locals beside the builder's own sources, so a key relation set by
    // one case disappears with them.
    TzvSqlRowRange a(c.A), b(c.B);
    if (c.Setup) c.Setup(a, b);
    EXPECT_EQ(builder->ChooseDriverTable(&a, &b, nullptr, nullptr, Context.get()), c.Expected);
    if (c.Line != nullptr) {
      EXPECT_TRUE(Logged(c.Line)) << zvStringToUtf8(LastLine());
    }
    if (c.FeatureOff) {
      // With the filter rule switched off, B is still expected, the same answer the rule would
      // give. Only the missing log line shows that the rule was not applied.
      EXPECT_FALSE(Logged(u"chosen based on"));
    }
  }
  reset();
}

// ---------------------------------------------------------------------------------------------------------------
// Key relations

TEST_F(PlanTest, KeyRelationsFollowTheIndexSegments) {
  // Row i holds i % 10 in a, i % 20 in b and "v" with i % 20 in tc. The two tc indices differ only
  // in case handling, and b alone leads just the index that leaves NULL keys out.
  TzvPlanProbeTable* k = Table(u"K", {u"a", u"b", u"tc"},
                               {{u"ByAB", TzvIndexDups::idAll, {{0, true}, {1, true}}},
                                {u"ByTcCS", TzvIndexDups::idAll, {{2, true}}, false},
                                {u"ByTcCI", TzvIndexDups::idAll, {{2, true}}, true},
                                {u"ByBNoNulls", TzvIndexDups::idAll, {{1, true}}, false, TzvNullBehaviour::nbFilterNull},
                                {u"ByA", TzvIndexDups::idAll, {{0, true}}}},
                               200, [](int32_t i, int32_t c) { return c == 0 ? i % 10 : i % 20; });
  TzvPlanProbeTable* o = Table(u"O", {u"x"}, {}, 5);
  // Plans a fresh builder for the text and returns the relation chosen for K, or null when K ended
  // up without an index. The relation belongs to the planned range, and Builders keeps that alive
  // until TearDown.
  const auto relationOf = [&](const TzvString& aText) -> TzvSqlKeyRelation* {
    TzvSqlRowBuilder* builder = Builder(aText, {k, o});
    builder->Optimize(true, Context.get());
    TzvSqlRowRangeList* list = Ordered(builder);
    for (int32_t i = 0; i < list->Count(); ++i)
      if (list->GetItem(i)->FTable == k) return list->GetItem(i)->FKeyRelation;
    return nullptr;
  };
  {
    SCOPED_TRACE("equality prefix and a two-sided range");
    TzvSqlKeyRelation* r = relationOf(u"K.a = O.x AND K.b > 2 AND K.b < 9");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FIndexName, u"ByAB");
    // Three factors give two segments, because both bounds on b share the second one: the
    // greater-than is its first bound and the less-than its second. With both sides bounded the
    // segment counts as closed.
    ASSERT_EQ(r->RelationFieldCount(), 2);
    EXPECT_EQ(r->Segment(0)->RelationOperator, POp::roEQ);
    EXPECT_TRUE(r->Segment(0)->RelationKeyIndexAsc);
    EXPECT_EQ(r->Segment(1)->RelationOperator, POp::roG);
    EXPECT_EQ(r->Segment(1)->RelationOperatorB, POp::roL);
    EXPECT_TRUE(r->Segment(1)->RelationKeyIndexAsc);
    EXPECT_FALSE(r->Segment(1)->RelationKeyIsCaseInsensitive);
    EXPECT_TRUE(r->ClosedSegment());
  }
  {
    SCOPED_TRACE("a case-insensitive need takes only the case-insensitive index");
    TzvSqlKeyRelation* r = relationOf(u"K.tc LIKE 'v3' IGNORE CASE");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FIndexName, u"ByTcCI");
    TzvSqlKeyRelation* sensitive = relationOf(u"K.tc = 'v3'");
    ASSERT_NE(sensitive, nullptr);
    EXPECT_EQ(sensitive->FIndexName, u"ByTcCS");
  }
  {
    SCOPED_TRACE("IS NULL needs an index with NULLs");
    // b leads only an index that filters NULL keys out.
    EXPECT_EQ(relationOf(u"K.b IS NULL"), nullptr);
    // ByAB and ByA give alike relations: the later one is taken (the loser is freed).
    TzvSqlKeyRelation* r = relationOf(u"K.a IS NULL");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FIndexName, u"ByA");
    EXPECT_TRUE(r->Segment(0)->IsNullTest);
  }
  {
    SCOPED_TRACE("an IN list on a number column reaches its index, though IN never claims the same case");
    TzvSqlKeyRelation* r = relationOf(u"K.a IN (3, 1)");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Segment(0)->RelationOperator, POp::roInList);
  }
  {
    SCOPED_TRACE("an IN relation ends the segment chain");
    TzvSqlKeyRelation* r = relationOf(u"K.a = 1 AND K.b IN (1, 2)");
    ASSERT_NE(r, nullptr);
    // The IN factor on b cannot become a second segment after a, so only a = 1 is left as a key.
    // ByA is used whole by that, while ByAB would leave its second field unused.
    EXPECT_EQ(r->FIndexName, u"ByA");
    EXPECT_EQ(r->RelationFieldCount(), 1);
  }
  {
    SCOPED_TRACE("the second bound lies on the other side");
    TzvSqlKeyRelation* r = relationOf(u"K.a = 1 AND K.b > 2 AND K.b >= 5 AND K.b <= 13");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->RelationFieldCount(), 2);
    // The first bound taken is b > 2. The factor b >= 5 bounds the same side and cannot complete
    // the range, so the second bound is b <= 13. The skipped factor remains a condition on the
    // rows.
    EXPECT_EQ(r->Segment(1)->RelationOperator, POp::roG);
    EXPECT_EQ(r->Segment(1)->RelationOperatorB, POp::roLE);
  }
}

// Two bounds on one side never make a range that drops rows the other admits: the plan's join gives what a scan
// gives.
TEST_F(PlanTest, RangesOfThePlanKeepEveryQualifyingRow) {
  TzvPlanProbeTable* k = Table(u"K", {u"a", u"b"}, {{u"ByAB", TzvIndexDups::idAll, {{0, true}, {1, true}}}}, 200,
                               [](int32_t i, int32_t c) { return c == 0 ? i % 10 : i % 13; });
  TzvPlanProbeTable* o = Table(u"O", {u"x"}, {}, 3, [](int32_t i, int32_t) { return i + 1; });
  // The texts repeat a bound on one side in different orders. In the third, b may be 4 to 7; a
  // range built from b < 12 alone would also let 8 to 11 through, so the rest of the term still
  // has to be checked on each row.
  for (const char16_t* text : {u"K.a = O.x AND K.b > 2 AND K.b >= 5", u"K.a = O.x AND K.b >= 5 AND K.b > 2",
                               u"K.a = O.x AND K.b < 12 AND K.b <= 7 AND K.b > 3"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    TzvSqlRowBuilder* builder = Builder(text, {k, o});
    builder->Optimize(true, Context.get());
    TzvSqlCondTerm* term = builder->JoinCondition()->CondTerm(0);
    std::vector<std::string> joined;
    // Runs the planned join and notes one string per joined row, read while the tables stand on
    // it: a = 1 and b = 11 joined to x = 1 gives "1/11/1".
    Ordered(builder)->Join(
        Context.get(), term,
        [&](void*) {
          joined.push_back(zvPlanCell(k->FieldNC(0)->GetValue()) + "/" + zvPlanCell(k->FieldNC(1)->GetValue()) + "/" +
                           zvPlanCell(o->FieldNC(0)->GetValue()));
          return true;
        },
        nullptr, false);
    // The reference result: with no index current, two nested scans visit the row pairs and the
    // condition alone decides. Clearing the index matters, since the join has just worked through
    // ByAB.
    std::vector<std::string> model;
    k->SetIndex(u"");
    o->SetIndex(u"");
    for (bool ok = o->First(); ok; ok = o->Next())
      for (bool ok2 = k->First(); ok2; ok2 = k->Next())
        if (term->AsBoolean(Context.get()) == TzvSqlTriStateBool::tsbTrue)
          model.push_back(zvPlanCell(k->FieldNC(0)->GetValue()) + "/" + zvPlanCell(k->FieldNC(1)->GetValue()) + "/" +
                          zvPlanCell(o->FieldNC(0)->GetValue()));
    // The join delivers rows in the order of its plan and the scan in table order, so both lists
    // are sorted. Duplicates stay in, which means a row joined twice would also be noticed.
    std::sort(joined.begin(), joined.end());
    std::sort(model.begin(), model.end());
    // Two empty lists would compare as equal and prove nothing.
    EXPECT_FALSE(model.empty());
    EXPECT_EQ(joined, model);
    EXPECT_EQ(Plan(builder), (std::vector<std::string>{"K:ByAB(2)", "O:-"}));
  }
}

// Inequality and negated conditions offer no key to look up, so no table gets an index.
TEST_F(PlanTest, RelationsThatAreNeverUsed) {
  TzvPlanProbeTable* k = Table(u"K", {u"a", u"ta"}, {{u"ByA", TzvIndexDups::idAll, {{0, true}}},
                                                    {u"ByTa", TzvIndexDups::idAll, {{1, true}}}},
                               20);
  TzvPlanProbeTable* o = Table(u"O", {u"x"}, {}, 5);
  for (const char16_t* text : {u"K.a <> O.x", u"NOT K.ta LIKE 'v1%'", u"K.a NOT IN (1, 2)"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    TzvSqlRowBuilder* builder = Builder(text, {k, o});
    builder->Optimize(true, Context.get());
    EXPECT_FALSE(builder->WasOptimized);
    // Even without an optimised plan the ordered list is filled. FROM order is K, O with the first
    // outermost, so reading from the inside gives O before K.
    EXPECT_EQ(Plan(builder), (std::vector<std::string>{"O:-", "K:-"}));
  }
  // With a CONTAINS search in the query the passes place nothing.
  TzvSqlRowBuilder* builder = Builder(u"K.a = O.x", {k, o});
  TzvSqlCPContains contains(Statement);
  builder->ContainsSearch = &contains;
  builder->Optimize(true, Context.get());
  EXPECT_FALSE(builder->WasOptimized);
  // The search object is a local of this test, while the builder lives until TearDown; without the
  // reset it would keep a pointer to a destroyed object.
  builder->ContainsSearch = nullptr;
}

TEST_F(PlanTest, ATableThatAPlacedTableDependsOnGoesToTheOuterEnd) {
  TzvPlanProbeTable* a = Table(u"A", {u"id"}, {{u"ByID", TzvIndexDups::idAll, {{0, true}}}}, 30);
  TzvPlanProbeTable* b = Table(u"B", {u"id"}, {{u"ByID", TzvIndexDups::idAll, {{0, true}}}}, 30);
  Verbose();
  // Whichever table goes inside first, the other's relation depends on it and it depends on the other.
  TzvSqlRowBuilder* builder = Builder(u"A.id = B.id AND A.id = B.id + 0", {a, b});
  builder->Optimize(true, Context.get());
  EXPECT_TRUE(builder->WasOptimized);
  const std::vector<std::string> plan = Plan(builder);
  ASSERT_EQ(plan.size(), 2u);
  // Either table may end up inside, so the test checks only the shape: the inner one is looked up
  // through ByID and the outer one has no relation.
  EXPECT_NE(plan[0].find(":ByID(1)"), std::string::npos);
  EXPECT_NE(plan[1].find(":-"), std::string::npos);
  EXPECT_TRUE(Logged(u"Can't use this - something else depends on it"));
}

TEST_F(PlanTest, TheNullExtendedTableOfAnOuterJoinEndsInnermost) {
  TzvPlanProbeTable* a = Table(u"A", {u"id"}, {{u"ByID", TzvIndexDups::idNone, {{0, true}}}}, 50);
  TzvPlanProbeTable* b = Table(u"B", {u"id"}, {{u"ByID", TzvIndexDups::idAll, {{0, true}}}}, 5);
  Verbose();
  // LEFT JOIN b: A is the preserved side. Without the outer flag the smaller B would be iterated first.
  TzvSqlRowBuilder* builder = Builder(u"A.id = B.id", {a, b});
  // The flag is set on item 0, which is A, the first source. It has to be set before Optimize,
  // because the planner consults it while placing tables.
  builder->Sources()->GetItem(0)->FOuter = true;
  builder->Optimize(true, Context.get());
  EXPECT_EQ(Plan(builder), (std::vector<std::string>{"B:ByID(1)", "A:-"}));
  EXPECT_TRUE(Logged(u"but using would violate the outer join, so we can't use it. Skipped."));
  // The same tables and condition without the flag give the opposite order: the 5 rows of B drive,
  // and A is found through its unique index. This shows that the flag alone turned the plan round.
  TzvSqlRowBuilder* inner = Builder(u"A.id = B.id", {a, b});
  inner->Optimize(true, Context.get());
  EXPECT_EQ(Plan(inner), (std::vector<std::string>{"A:ByID(1)", "B:-"}));
}

// ---------------------------------------------------------------------------------------------------------------
// The passes

TEST_F(PlanTest, PassesPlaceSingleSolutionTablesFirstAndKeepFromOrderForTheRest) {
  // C has one candidate relation, D two; E and F none.
  TzvPlanProbeTable* c = Table(u"C", {u"id"}, {{u"ByID", TzvIndexDups::idNone, {{0, true}}}}, 40);
  TzvPlanProbeTable* d = Table(u"D", {u"id", u"k"}, {{u"ByID", TzvIndexDups::idAll, {{0, true}}},
                                                      {u"ByK", TzvIndexDups::idAll, {{1, true}}}},
                               40);
  TzvPlanProbeTable* e = Table(u"E", {u"id"}, {}, 40);
  TzvPlanProbeTable* f = Table(u"F", {u"id"}, {}, 40);
  Verbose();
  TzvSqlRowBuilder* builder = Builder(u"C.id = E.id AND D.id = F.id AND D.k = 3", {e, c, f, d});
  builder->Optimize(true, Context.get());
  EXPECT_TRUE(builder->WasOptimized);
  // The tables without a relation keep FROM order, the first outermost.
  EXPECT_EQ(Plan(builder), (std::vector<std::string>{"C:ByID(1)", "D:ByID(1)", "F:-", "E:-"}));
  const int32_t single = LoggedAt(u"Ordered list (inner to outer) after single-solution relations:");
  const int32_t multiple = LoggedAt(u"Ordered list (inner to outer) after multiple-solution relations:");
  EXPECT_GE(single, 0);
  // The tables with a single candidate are placed by an earlier pass than D, so its heading must
  // come first in the log.
  EXPECT_GT(multiple, single);
  // Without a join condition, or without indices allowed, nothing is planned.
  TzvSqlRowBuilder* none = Builder(u"", {e, c});
  none->Optimize(true, Context.get());
  EXPECT_FALSE(none->WasOptimized);
  // The call is remembered even when nothing could be planned, so OptimizeCalled and WasOptimized
  // must not be taken for one another.
  EXPECT_TRUE(none->OptimizeCalled);
  TzvSqlRowBuilder* noIndex = Builder(u"C.id = E.id", {e, c});
  noIndex->Optimize(false, Context.get());
  EXPECT_FALSE(noIndex->WasOptimized);
  EXPECT_EQ(Ordered(noIndex), nullptr);
}

TEST_F(PlanTest, ABuilderPlansOnceUntilItsFlagIsCleared) {
  TzvPlanProbeTable* c = Table(u"C", {u"id"}, {{u"ByID", TzvIndexDups::idNone, {{0, true}}}}, 20);
  TzvPlanProbeTable* e = Table(u"E", {u"id"}, {}, 20);
  Verbose();
  TzvSqlRowBuilder* builder = Builder(u"C.id = E.id", {e, c});
  builder->Optimize(true, Context.get());
  TzvSqlRowRangeList* first = Ordered(builder);
  // The log is emptied between the two calls, so that the missing "Analyzing relation" line speaks
  // for the second call alone.
  ClearLog();
  builder->Optimize(true, Context.get());
  // The same list object, not just an equal plan, shows that the second call returned without
  // building anything.
  EXPECT_EQ(Ordered(builder), first);
  EXPECT_FALSE(Logged(u"Analyzing relation"));
  EXPECT_TRUE(builder->WasOptimized);
  // This flag is what stops a repeated Optimize. After it is cleared the condition is analysed
  // again and gives the same plan.
  builder->OptimizeCalled = false;
  builder->Optimize(true, Context.get());
  EXPECT_TRUE(Logged(u"Analyzing relation"));
  EXPECT_EQ(Plan(builder), (std::vector<std::string>{"C:ByID(1)", "E:-"}));
}

TEST_F(PlanTest, TheVerboseLogOfAThreeTablePlan) {
  TzvPlanProbeTable* a = Table(u"A", {u"id"}, {{u"ByID", TzvIndexDups::idNone, {{0, true}}}}, 20);
  // The index is on column 1, aid, and descending, so that the log lines checked at the end differ
  // from those of A's ascending unique index.
  TzvPlanProbeTable* b = Table(u"B", {u"id", u"aid"}, {{u"ByAid", TzvIndexDups::idAll, {{1, false}}}}, 30);
  TzvPlanProbeTable* c = Table(u"C", {u"bid"}, {}, 10);
  Verbose();
  TzvSqlRowBuilder* builder = Builder(u"A.id = B.aid AND B.id = C.bid", {a, b, c});
  builder->Optimize(true, Context.get());
  EXPECT_TRUE(Logged(u"Relation term 1 of 1"));
  EXPECT_TRUE(Logged(u"Ordered list (inner to outer) after single-solution relations:"));
  const int32_t path = LoggedAt(u"Using access path:");
  ASSERT_GE(path, 0);
  // "Table:" lines from the outermost to the innermost range.
  std::vector<std::string> order;
  // The search starts at the access path heading, which leaves out earlier mentions of tables, and
  // goes on after each match until none is left.
  for (int32_t at = LoggedAt(u"Table:", path); at >= 0; at = LoggedAt(u"Table:", at + 1)) {
    const TzvString line = Block->LogList()->Strings(at);
    // Takes the one character after "Table:", whose length is 6. This works because the tables
    // here have names of a single letter.
    order.push_back(zvStringToUtf8(line.substr(line.find(u"Table:") + 6, 1)));
  }
  TzvSqlRowRangeList* list = Ordered(builder);
  std::vector<std::string> expected;
  // The ordered list runs from inner to outer and the log from outer to inner, so the list is read
  // backwards.
  for (int32_t i = list->Count() - 1; i >= 0; --i) expected.push_back(zvStringToUtf8(list->GetItem(i)->FTable->Name()));
  EXPECT_EQ(order, expected);
  // The index lines of LogIndices.
  EXPECT_TRUE(Logged(u"ix#:1 (ByID), Unique, Unfiltered, segments:1"));
  EXPECT_TRUE(Logged(u"seg#:0, aid, descending, case-sensitive, nulls at top"));
}

// ---------------------------------------------------------------------------------------------------------------
// Automatic join indices

TEST_F(PlanTest, AutomaticJoinIndicesOverTheJoinedColumns) {
  TzvPlanProbeTable* t1 = Table(u"T1", {u"a", u"b", u"c", u"d", u"e", u"f", u"g"}, {}, 50);
  TzvPlanProbeTable* t2 = Table(u"T2", {u"x", u"y"}, {}, 1);
  Verbose();
  TzvSqlRowBuilder* builder = Builder(u"T1.a = T2.x AND T1.b = T2.y", {t1, t2});
  EXPECT_TRUE(builder->AddAutoJoinIndices());
  EXPECT_TRUE(Logged(u"Table too small"));
  // Joins the names of an index's key columns in key order, so "ba" stands for an index on (b, a).
  const auto segments = [&](TzvSqlTableProxy* aTable, const TzvString& aName) {
    TzvIndexDups dups{};
    bool filtered = false;
    int32_t count = 0;
    TzvSqlIndexSegmentInfoArray info;
    TzvString constraint;
    aTable->GetIndexProperties(aName, dups, filtered, count, info, constraint);
    std::string s;
    for (const TzvSqlIndexSegmentInfo& i : info) s += zvStringToUtf8(aTable->FieldNC(i.FieldNo)->Name());
    return s;
  };
  ASSERT_TRUE(t1->IndexExists(u"$AUTO_JOIN_INDEX#1"));
  ASSERT_TRUE(t1->IndexExists(u"$AUTO_JOIN_INDEX#2"));
  // A join over two columns suggests both orders of the pair, so that either column can lead a
  // later lookup. T2 with its single row gets none, as the log line about its size says.
  EXPECT_EQ(segments(t1, u"$AUTO_JOIN_INDEX#1"), "ba");
  EXPECT_EQ(segments(t1, u"$AUTO_JOIN_INDEX#2"), "ab");
  EXPECT_FALSE(t2->IndexExists(u"$AUTO_JOIN_INDEX#1"));
  // Four columns (e, c, a, d): one-column indices under the next free numbers; the one over a is redundant
  // beside (a, b) and rejected.
  TzvPlanProbeTable* t3 = Table(u"T3", {u"a", u"b"}, {}, 50);
  ClearLog();
  TzvSqlRowBuilder* four = Builder(u"T1.a = T3.a AND T1.c = T3.b AND T1.d IN (1, 2) AND T1.e = 3", {t1, t3});
  ASSERT_TRUE(four->AddAutoJoinIndices());
  // The numbers go on after the two existing automatic indices, and the rejected suggestion over a
  // uses none up. So e, c and d take 3, 4 and 5, and 6 must not exist.
  EXPECT_EQ(segments(t1, u"$AUTO_JOIN_INDEX#3"), "e");
  EXPECT_EQ(segments(t1, u"$AUTO_JOIN_INDEX#4"), "c");
  EXPECT_EQ(segments(t1, u"$AUTO_JOIN_INDEX#5"), "d");
  EXPECT_FALSE(t1->IndexExists(u"$AUTO_JOIN_INDEX#6"));
  EXPECT_TRUE(Logged(u" rejected as redundant or sub-optimal"));
  // T1 and T2 were built without indices, so a relation in this plan can come only from the
  // automatic ones added above.
  TzvSqlRowBuilder* planned = Builder(u"T1.a = T2.x AND T1.b = T2.y", {t1, t2});
  planned->Optimize(true, Context.get());
  EXPECT_TRUE(planned->WasOptimized);
}

TEST_F(PlanTest, AutomaticJoinIndicesCountAndSkip) {
  TzvPlanProbeTable* t1 = Table(u"T1", {u"a", u"b", u"c", u"d", u"e", u"f", u"g"}, {}, 50);
  TzvPlanProbeTable* t2 = Table(u"T2", {u"a", u"b", u"c", u"d", u"e", u"f", u"g"}, {}, 50);
  // Recognises automatic indices by their name prefix, so indices a table was built with would not
  // be counted.
  const auto count = [&](TzvSqlTableProxy* aTable) {
    int32_t n = 0;
    for (int32_t i = 0; i < aTable->IndexCount(); ++i)
      if (aTable->IndexName(i).starts_with(u"$AUTO_JOIN_INDEX#")) ++n;
    return n;
  };
  // IS NULL tests and operators other than = and IN suggest nothing.
  TzvSqlRowBuilder* none = Builder(u"T1.a > T2.a AND T1.b IS NULL AND T1.c <> T2.c", {t1, t2});
  EXPECT_FALSE(none->AddAutoJoinIndices());
  EXPECT_EQ(count(t1), 0);
  // Seven columns: six one-column indices (on each table).
  TzvSqlRowBuilder* seven = Builder(u"T1.a = T2.a AND T1.b = T2.b AND T1.c = T2.c AND T1.d = T2.d AND T1.e = T2.e "
                                    u"AND T1.f = T2.f AND T1.g = T2.g",
                                    {t1, t2});
  EXPECT_TRUE(seven->AddAutoJoinIndices());
  EXPECT_EQ(count(t1), 6);
  EXPECT_EQ(count(t2), 6);
  // A system table never gets one.
  TzvPlanProbeTable* t3 = Table(u"T3", {u"a"}, {}, 50);
  // An ordinary table is marked as a system table for this step, and the mark is taken off again
  // at the end. The builder's result is not checked, because T1 takes part as well.
  t3->SetIsMetaTable(true);
  TzvSqlRowBuilder* meta = Builder(u"T3.a = T1.a", {t3, t1});
  meta->AddAutoJoinIndices();
  EXPECT_EQ(count(t3), 0);
  t3->SetIsMetaTable(false);
}

// A temporary table whose index additions fail: keys of two or more columns as on a read-only dictionary, or
// every key with another error.
class TzvPlanFailingIndexTable : public TzvSqlTableProxy {
public:
  using TzvSqlTableProxy::TzvSqlTableProxy;
  void AddIndex(const TzvString& aName, const TzvString&, const std::vector<TzvString>& aColumnList, TzvIndexDups,
                bool, bool) override {
    // Tested first, so with OtherError set even a key of one column fails and shortening cannot
    // help.
    if (OtherError) throw EzvBaseException(zvrcInvalidParameter);
    if (aColumnList.size() >= 2) throw EzvBaseException(zvrcDictionaryReadOnly);
    // Only notes the name and the leading column; no index is created, so the table goes on
    // reporting none under that name.
    Added.push_back(zvStringToUtf8(aName) + ":" + zvStringToUtf8(aColumnList.front()));
  }
  bool OtherError = false;
  std::vector<std::string> Added;
};

TEST_F(PlanTest, AutomaticIndexFailuresShortenTheKeyOrPropagate) {
  Table(u"TT", {u"a", u"b"}, {}, 20);
  TzvPlanProbeTable* other = Table(u"OT", {u"x", u"y"}, {}, 20);
  SqlTableRef opened(Proxy->TableByName(nullptr, u"", u"TT", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  ASSERT_NE(opened, nullptr);
  // A second table object over TT, built on a newly opened cursor so that the overridden AddIndex
  // is the one called. It is not in Tables, so it needs its own deleter that calls Free.
  std::unique_ptr<TzvPlanFailingIndexTable, void (*)(TzvPlanFailingIndexTable*)> temp(
      new TzvPlanFailingIndexTable(nullptr, Proxy, opened->Cursor(), u"TT", u"", TzvSqlOpenmode::somWriteShared, false),
      [](TzvPlanFailingIndexTable* aTable) { aTable->Free(); });
  opened->ReleaseCursor();
  temp->SetIsTemp(true);
  // Put in front of the plain table of the same name, so that TT in the conditions below means
  // this object.
  Statement->Tables.insert(Statement->Tables.begin(), temp.get());
  Verbose();
  // The read-only dictionary takes no two-column key: each pair is shortened to its first column.
  TzvSqlRowBuilder* builder = Builder(u"TT.a = OT.x AND TT.b = OT.y", {temp.get(), other});
  EXPECT_TRUE(builder->AddAutoJoinIndices());
  // The pairs (b, a) and (a, b) are both refused and tried again with their first column alone.
  // Both entries carry number 1, because the override creates nothing and the name stays free.
  EXPECT_EQ(temp->Added, (std::vector<std::string>{"$AUTO_JOIN_INDEX#1:b", "$AUTO_JOIN_INDEX#1:a"}));
  EXPECT_FALSE(Logged(u"add index failed"));
  // Any other failure is logged and propagates.
  temp->OtherError = true;
  TzvSqlRowBuilder* failing = Builder(u"TT.a = OT.x AND TT.b = OT.y", {temp.get(), other});
  EXPECT_THROW(failing->AddAutoJoinIndices(), EzvBaseException);
  EXPECT_TRUE(Logged(u"add index failed"));
  // Removes the pointer from the statement before the object is freed at the end of the test.
  Statement->Tables.erase(Statement->Tables.begin());
}

// ---------------------------------------------------------------------------------------------------------------
// Join and filter ranges

TEST_F(PlanTest, JoinRangesAreKeptOnlyWhenTheyPay) {
  TzvPlanProbeTable* k = Table(u"K", {u"a", u"b"}, {{u"ByA", TzvIndexDups::idAll, {{0, true}}},
                                                    {u"ByAB", TzvIndexDups::idAll, {{0, true}, {1, true}}}},
                               400, [](int32_t i, int32_t c) { return c == 0 ? i % 40 : i % 7; });
  Verbose();
  TzvSqlRowBuilder* builder = Builder(u"", {k});
  builder->ApplyJoinRange(k, u"ByA", TzvVariant(int32_t(3)), TzvVariant(int32_t(6)));
  const auto rows = [&] {
    int32_t n = 0;
    for (bool ok = k->First(); ok; ok = k->Next()) ++n;
    return n;
  };
  // The column holds i % 40 over 400 rows, so each value has 10 rows. The range 3 to 6 covers four
  // values, which is 40 rows, a tenth of the table.
  EXPECT_EQ(rows(), 40);
  EXPECT_EQ(k->IndexName(), u"ByA");
  EXPECT_FALSE(Logged(u"Not applying join range (suboptimal)"));
  builder->ApplyJoinRange(k, u"ByA", TzvVariant(int32_t(0)), TzvVariant(int32_t(30)));
  // The range 0 to 30 would cover 31 values, 310 of the 400 rows. It is judged not worth it, and
  // both the range and the current index are gone afterwards, so the scan sees the whole table.
  EXPECT_EQ(rows(), 400);
  EXPECT_EQ(k->IndexName(), u"");
  EXPECT_TRUE(Logged(u"Not applying join range (suboptimal)"));
  EXPECT_TRUE(Logged(u"- Estimated range count without range:"));
  EXPECT_TRUE(Logged(u"- Estimated range count with range:"));

  // Filters a = 1 AND b > 5 on (a, b): depth 2, start [1, 5] exclusive low, end [1].
  TzvSqlCondTerm* term = Condition(u"K.a = 1 AND K.b > 5")->CondTerm(0);
  // The filters are clones, so the test can free them below without touching the compiled
  // condition, which Conditions still owns.
  std::vector<TzvObject*> filters{term->CondFactor(0)->Clone(term), term->CondFactor(1)->Clone(term)};
  // The join ranges above were set on the same table, so the record is emptied; the count of one
  // then belongs to the filter range.
  k->Calls.clear();
  ClearLog();
  EXPECT_TRUE(builder->ApplyJoinFilterRange(k, filters));
  ASSERT_EQ(k->Calls.size(), 1u);
  const TzvPlanProbeTable::TCall& call = k->Calls[0];
  EXPECT_EQ(k->IndexName(), u"ByAB");
  EXPECT_EQ(call.LowCount, 2);
  // b > 5 sets no upper limit, so the high end is the prefix a = 1 alone. It is included, which
  // lets the range run to the last b within a = 1.
  EXPECT_EQ(call.HighCount, 1);
  EXPECT_FALSE(call.IncludeLow);
  EXPECT_TRUE(call.IncludeHigh);
  ASSERT_EQ(call.Start.size(), 2u);
  EXPECT_EQ(zvPlanCell(call.Start[0]) + "," + zvPlanCell(call.Start[1]), "1,5");
  EXPECT_EQ(zvPlanCell(call.End[0]), "1");
  EXPECT_TRUE(Logged(u" range - low depth:2 high depth:1 ilo:No ihi:Yes"));
  for (TzvObject* f : filters) f->Free();
  // No index serves a filter on b alone.
  std::vector<TzvObject*> onB{term->CondFactor(1)->Clone(term)};
  EXPECT_FALSE(builder->ApplyJoinFilterRange(k, onB));
  EXPECT_TRUE(Logged(u"No suitable index found"));
  for (TzvObject* f : onB) f->Free();
}

TEST_F(PlanTest, FindJoinIndexAndFindJoinRangeIndex) {
  TzvPlanProbeTable* k =
      Table(u"K", {u"a", u"b", u"tc"},
            {{u"BA", TzvIndexDups::idAll, {{1, true}, {0, true}}},
             {u"ANoNulls", TzvIndexDups::idAll, {{0, true}}, false, TzvNullBehaviour::nbFilterNull},
             {u"ADesc", TzvIndexDups::idAll, {{0, false}}},
             {u"AB", TzvIndexDups::idAll, {{0, true}, {1, true}}},
             {u"ABUnique", TzvIndexDups::idNone, {{0, true}, {1, true}}},
             {u"ABLater", TzvIndexDups::idAll, {{0, true}, {1, true}}},
             {u"TcCI", TzvIndexDups::idAll, {{2, true}}, true},
             {u"B", TzvIndexDups::idNone, {{1, true}}}},
            10);
  TzvSqlRowBuilder* builder = Builder(u"", {k});
  TzvSqlFieldProxy* a = k->FieldNC(0);
  TzvSqlFieldProxy* b = k->FieldNC(1);
  TzvSqlFieldProxy* tc = k->FieldNC(2);
  struct Case {
    const char* What;
    std::vector<TzvSqlFieldProxy*> Fields;
    bool CheckOrder;
    bool Found, Unique;
    const char16_t* Current;
  };
  // Matches go in index order. For (a, b) plain AB is found first, then ABUnique ends the search,
  // so ABLater is not reached. For a alone ABUnique is no unique match, as only part of its key is
  // asked for, and the search runs on to ABLater.
  const Case cases[] = {
      {"a unique match stops the search", {a, b}, true, true, true, u"ABUnique"},
      {"b alone: the unique one-field index", {b}, true, true, true, u"B"},
      {"a with order: a later match replaces an earlier", {a}, true, true, false, u"ABLater"},
      {"a without order: the descending one too, later still replaces", {a}, false, true, false, u"ABLater"},
      {"other segment order", {b, a}, true, true, false, u"BA"},
      {"case-insensitive text without order check", {tc}, false, true, false, u"TcCI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    k->SetIndex(u"");
    // Starts with the opposite of the expected value, so the check passes only if the call really
    // sets it.
    bool unique = !c.Unique;
    EXPECT_EQ(builder->FindJoinIndex(k, c.Fields, unique, c.CheckOrder, true), c.Found);
    EXPECT_EQ(unique, c.Unique);
    EXPECT_EQ(k->IndexName(), c.Current);
  }
  TzvString name;
  int32_t position = -1;
  // With no candidate fields there is nothing an index could lead with, so the answer is no even
  // on a table with many indices.
  EXPECT_FALSE(builder->FindJoinRangeIndex({}, name, position, {}, k));
  // b is led by BA and the unique one-field B (which ends the search); a by AB and its later twins.
  EXPECT_TRUE(builder->FindJoinRangeIndex({}, name, position, {a, b}, k));
  EXPECT_EQ(name, u"B");
  // The position counts within the candidate list passed in, not within the table: b is second in
  // {a, b}, and a is first in {a}.
  EXPECT_EQ(position, 1);
  EXPECT_TRUE(builder->FindJoinRangeIndex({}, name, position, {a}, k));
  EXPECT_EQ(name, u"ABLater");
  EXPECT_EQ(position, 0);
  // A case-insensitive text segment never serves a join range.
  EXPECT_FALSE(builder->FindJoinRangeIndex({}, name, position, {tc}, k));
}

TEST_F(PlanTest, IsSimpleRelationBetweenSplitsTheTerm) {
  TzvPlanProbeTable* l = Table(u"L", {u"id", u"v"}, {}, 5);
  TzvPlanProbeTable* r = Table(u"R", {u"id", u"w"}, {}, 5);
  struct Case {
    const char16_t* Text;
    TzvSqlOuterJoinMode Mode;
    bool Expected;
    size_t Relations, Filters1, Filters2;
  };
  using M = TzvSqlOuterJoinMode;
  // A left join must keep L rows that fail L.v = 1, so that factor cannot become a filter on L and
  // the split fails; a filter on R is allowed. For a right join the sides swap. A term with only
  // filters, or with a factor mixing both tables, is no simple relation either, and the lists keep
  // what was gathered before.
  const Case cases[] = {
      {u"L.id = R.id AND L.v = 1 AND R.w = 2", M::jmNone, true, 1, 1, 1},
      {u"L.id = R.id AND L.v = 1", M::jmLeft, false, 1, 0, 0},
      {u"L.id = R.id AND R.w = 2", M::jmLeft, true, 1, 0, 1},
      {u"L.id = R.id AND R.w = 2", M::jmRight, false, 1, 0, 0},
      {u"L.v = 1", M::jmNone, false, 0, 1, 0},
      {u"L.id = R.id AND L.v + R.w = 3", M::jmNone, false, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlCondTerm* term = Condition(c.Text)->CondTerm(0);
    std::vector<TzvObject*> relations, filters1, filters2;
    int32_t index = -1;
    EXPECT_EQ(TzvSqlRowBuilder::IsSimpleRelationBetween(Context.get(), term, l, r, c.Mode, false, index, relations,
                                                        filters1, filters2),
              c.Expected);
    EXPECT_EQ(relations.size(), c.Relations);
    EXPECT_EQ(filters1.size(), c.Filters1);
    EXPECT_EQ(filters2.size(), c.Filters2);
    // The filters handed out are the caller's to free, also after a false result. The relations
    // are not freed here.
    for (TzvObject* f : filters1) f->Free();
    for (TzvObject* f : filters2) f->Free();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Output order

class PlanOrderTest : public PlanTest {
protected:
  // T: a, b Int32 and tc text; result columns a = 0, b = 1, tc = 2 in the ORDER BY scope.
  void SetUp() override {
    PlanTest::SetUp();
    T = Table(u"T", {u"a", u"b", u"tc"},
              {{u"AB", TzvIndexDups::idAll, {{0, true}, {1, true}}},
               {u"ADescBDesc", TzvIndexDups::idAll, {{0, false}, {1, false}}},
               {u"BA", TzvIndexDups::idAll, {{1, true}, {0, true}}},
               {u"TcCI", TzvIndexDups::idAll, {{2, true}}, true}},
              30, [](int32_t i, int32_t c) { return c == 0 ? i % 5 : i % 7; });
    // Columns are added in table order, so their positions in the scope agree with the field
    // numbers, and OrderBy can use 0, 1 and 2 for both.
    Scope.AddColumn(u"a");
    Scope.AddColumn(u"b");
    Scope.AddColumn(u"tc");
  }
  // ORDER BY over result columns: (column, ascending, null behaviour); a text column's key field ignores case when
  // aIgnoreCase.
  void OrderBy(TzvSqlRowBuilder* aBuilder, std::vector<std::tuple<int32_t, bool, TzvNullBehaviour>> aFields,
               bool aIgnoreCase = false) {
    // Builds a key descriptor that belongs to no table and describes the wanted order only. Its
    // field numbers are result columns, which the builder has to map to table fields through the
    // scope.
    TzvIndexDescriptor* order = TzvIndexDescriptor::CreateStandalone(0, u"OrderBy", 0);
    auto* key = static_cast<TzvCompKeyDescriptor*>(order->KeyDescriptor());
    for (const auto& [column, ascending, nulls] : aFields) {
      TzvKeyFieldDescriptor* kf = nullptr;
      if (column == 2) {
        auto* text = static_cast<TzvTextKeyFieldDescriptor*>(key->Add(column, &TzvTextKeyFieldDescriptor::zvClassInfo));
        text->SetIgnoreCase(aIgnoreCase);
        kf = text;
      } else {
        kf = key->Add(column);
      }
      kf->SetAscend(ascending);
      kf->SetNullBehaviour(nulls);
    }
    aBuilder->SetOrderByDescriptor(order);
    // The scope is a member of the fixture and is destroyed after TearDown has cleared the
    // builders, so the plain pointer stays valid.
    aBuilder->OrderByScope = &Scope;
  }
  TzvPlanProbeTable* T = nullptr;
  TzvSqlOrderByScope Scope;
};

TEST_F(PlanOrderTest, SelectOutputOrderIndexFindsTheIndexOfTheRequestedOrder) {
  using SS = TzvSqlSortedState;
  constexpr TzvNullBehaviour top = TzvNullBehaviour::nbTop, bottom = TzvNullBehaviour::nbBottom;
  struct Case {
    const char* What;
    std::vector<std::tuple<int32_t, bool, TzvNullBehaviour>> Fields;
    bool IgnoreCase;
    SS Expected;
    const char16_t* Current;
    const char16_t* Line;
  };
  // A reverse match needs every direction flipped: ORDER BY b DESC, a DESC is BA read backwards,
  // while a ascending with b descending fits AB neither way. For a DESC, b DESC the exact index
  // ADescBDesc wins, although AB backwards would give the same order and comes earlier.
  const Case cases[] = {
      {"same columns and direction", {{0, true, top}, {1, true, top}}, false, SS::ssOrdered, u"AB", u"Match! :1: AB"},
      {"all descending under an ascending order", {{0, false, top}, {1, false, top}}, false, SS::ssOrdered,
       u"ADescBDesc", u"Match! :2: ADescBDesc"},
      {"one descending index reversed", {{1, false, top}, {0, false, top}}, false, SS::ssReversed, u"BA",
       u"Reverse match! :BA"},
      {"mixed directions match nothing", {{0, true, top}, {1, false, top}}, false, SS::ssUnordered, u"AB",
       u"No match. Best candidate:AB"},
      {"null behaviour", {{0, true, bottom}, {1, true, bottom}}, false, SS::ssUnordered, u"AB", u"Null-behavior mismatch"},
      {"casing: a case-insensitive index for a case-sensitive order", {{2, true, top}}, false, SS::ssUnordered, u"",
       u"Casing mismatch"},
      {"casing matched", {{2, true, top}}, true, SS::ssOrdered, u"TcCI", u"Match! :"},
  };
  Verbose();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    T->SetIndex(u"");
    ClearLog();
    TzvSqlRowBuilder* builder = Builder(u"", {T});
    OrderBy(builder, c.Fields, c.IgnoreCase);
    EXPECT_EQ(builder->SelectOutputOrderIndex(&Scope), c.Expected);
    // The current index is set even without a match: the best candidate AB stays selected while
    // the state is unordered. With the casing mismatch no candidate is left and the name is empty.
    EXPECT_EQ(T->IndexName(), c.Current);
    EXPECT_TRUE(Logged(c.Line));
  }
  // Two sources, or no requested order: not looked at.
  TzvPlanProbeTable* other = Table(u"O", {u"x"}, {}, 2);
  TzvSqlRowBuilder* two = Builder(u"", {T, other});
  OrderBy(two, {{0, true, top}});
  EXPECT_EQ(two->SelectOutputOrderIndex(&Scope), SS::ssUnordered);
}

TEST_F(PlanOrderTest, KeyRelationOutputOrderAndTheCurrentIndex) {
  using SS = TzvSqlSortedState;
  constexpr TzvNullBehaviour top = TzvNullBehaviour::nbTop;
  struct Case {
    const char* What;
    const char16_t* Condition;
    std::vector<std::tuple<int32_t, bool, TzvNullBehaviour>> Fields;
    SS Expected;
  };
  // Once a = 3 is fixed, the rows in AB follow b, so ORDER BY b holds, and ORDER BY a, b as well.
  // Under a > 3 several values of a may follow each other and b starts again with each, so b alone
  // is not ordered. The decision rests on the relation, not on the data.
  const Case cases[] = {
      {"a column fixed by an equality stays ordered", u"T.a = 3", {{1, true, top}}, SS::ssOrdered},
      {"the fixed column itself, then the next", u"T.a = 3", {{0, true, top}, {1, true, top}}, SS::ssOrdered},
      {"reversed", u"T.a = 3", {{1, false, top}}, SS::ssReversed},
      {"a range orders by its own column", u"T.a > 3", {{0, true, top}, {1, true, top}}, SS::ssOrdered},
      {"a range does not fix its column", u"T.a > 3", {{1, true, top}}, SS::ssUnordered},
      // An IN list is scanned in list order (3, 1, 2): the rows are not in key order.
      {"IN list", u"T.a IN (3, 1, 2)", {{0, true, top}}, SS::ssUnordered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TzvSqlRowBuilder* builder = Builder(c.Condition, {T});
    OrderBy(builder, c.Fields);
    builder->Optimize(true, Context.get());
    TzvSqlRowRange* range = Ordered(builder)->GetItem(0);
    ASSERT_NE(range->FKeyRelation, nullptr);
    // A start value that no index has, so that the comparison below shows the call wrote the
    // number, in the unordered cases too.
    int32_t index = -7;
    EXPECT_EQ(builder->KeyRelationOutputOrder(&index), c.Expected);
    EXPECT_EQ(index, T->GetIndexIndex(Ordered(builder)->GetItem(0)->FKeyRelation->FIndexName));
  }
  // After the join: under a SELECT the current index must be the relation's; the special IN-subquery form drops the
  // order.
  auto* select = new TzvSqlSELECT(Block.get());
  Block->AddStatement(select);
  for (bool inSubquery : {false, true}) {
    SCOPED_TRACE(inSubquery ? "IN subquery" : "plain");
    // Builder() passes no SELECT, and this check depends on one, so the builder is constructed
    // here and given its source by hand.
    Builders.push_back(std::make_unique<TzvSqlRowBuilder>(Context.get(), select, nullptr, Proxy, Block.get(),
                                                          Condition(u"T.a = 3"), false, false));
    TzvSqlRowBuilder* builder = Builders.back().get();
    builder->Sources()->Add(new TzvSqlRowRange(T));
    OrderBy(builder, {{1, true, top}});
    builder->Optimize(true, Context.get());
    select->SetSpecialInSubquery(inSubquery);
    // Sets the index the join would have left current. It is the relation's own, so the planned
    // order still holds, unless the IN-subquery form drops it.
    T->SetIndex(u"AB");
    builder->CheckCurrentIndexOrder();
    EXPECT_EQ(builder->SortedState, inSubquery ? SS::ssUnordered : SS::ssOrdered);
    EXPECT_EQ(builder->fCheckedIndex, T->GetIndexIndex(u"AB"));
    // Rows read through BA no longer come in the planned order, so a state already accepted has to
    // be withdrawn and the remembered index number goes back to -1.
    T->SetIndex(u"BA");
    builder->CheckCurrentIndexOrder();
    EXPECT_EQ(builder->SortedState, SS::ssUnordered);
    EXPECT_EQ(builder->fCheckedIndex, -1);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Hostile plans

// 64 tables joined in a chain by 200 factors: the planner's work grows polynomially, and a cancelled request ends
// it with "Processing cancelled".
TEST_F(PlanTest, AWideJoinPlansInBoundedTimeAndCanBeCancelled) {
  std::vector<TzvSqlTableProxy*> tables;
  for (int32_t t = 0; t < 64; ++t)
    tables.push_back(Table(u"W" + zvIntToDecStr(t), {u"id", u"k"},
                           {{u"ByID", TzvIndexDups::idAll, {{0, true}}}, {u"ByK", TzvIndexDups::idAll, {{1, true}}}},
                           2));
  TzvString text;
  for (int32_t f = 0; f < 200; ++f) {
    // The remainder keeps t between 0 and 62, so t + 1 reaches at most the last table, W63.
    // Factors 0 to 125 run twice through the chain as equalities such as W0.id = W1.k; the
    // remaining 74 are comparisons such as W0.k > W1.k, beginning with factor 126.
    const int32_t t = f % 63;
    if (!text.empty()) text += u" AND ";
    text += u"W" + zvIntToDecStr(t) + (f < 126 ? u".id = W" : u".k > W") + zvIntToDecStr(t + 1) + u".k";
  }
  TzvSqlRowBuilder* builder = Builder(text, tables);
  const auto start = std::chrono::steady_clock::now();
  builder->Optimize(true, Context.get());
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(builder->WasOptimized);
  // All 64 tables must be in the list, as the plan has to place each one, with or without an
  // index.
  EXPECT_EQ(Ordered(builder)->Count(), 64);
  EXPECT_LT(seconds, 60.0); // a guard against exponential work, not a timing of the planner
  // A request cancelled while planning ends it.
  TzvSqlRowBuilder* cancelled = Builder(text, tables);
  *zvGetFailedFlag() = true;
  std::string message;
  // The exception is caught here so that the flag can be cleared before later work, TearDown
  // included, runs into it. If nothing is thrown, the message stays empty and the last check
  // fails.
  try {
    cancelled->Optimize(true, Context.get());
  } catch (const std::exception& e) {
    message = e.what();
    // For the engine's own exceptions the text is taken from Message() and converted, instead of
    // relying on what().
    if (const auto* base = dynamic_cast<const EzvBaseException*>(&e)) message = zvStringToUtf8(base->Message());
  }
  *zvGetFailedFlag() = false;
  EXPECT_NE(message.find("Processing cancelled"), std::string::npos) << message;
}

} // namespace
