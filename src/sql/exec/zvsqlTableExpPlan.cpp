// The row builder's join planner: for each AND-term of the join condition, the order in which its tables are
// nested and the key relation through which each is reached, and the driver-table choice of a pair.
//
// The method is greedy and rule-based. Planning reads no rows: the only statistic is the cursor's estimated key
// count of a range. A builder plans once (OptimizeCalled); the executor clears the flag only after it added
// automatic join indices.
#include "zvsqlTableExpRowBuilder.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "zvllSysUtils.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableCursor.h"

using PlanOp = TzvSqlRelOp;

namespace {

TzvString zvPlanInt(int64_t aValue) {
  return zvIntToDecStr(static_cast<long long>(aValue));
}

// Null gives an empty string, so log lines can pass optional arguments without testing them first.
TzvString zvPlanText(const TzvSqlNode* aNode) {
  return aNode != nullptr ? aNode->ToString() : TzvString();
}

// Strips every character up to and including the blank at both ends, so tabs and line breaks go
// too. For empty or all-blank text the two indices meet and the result is empty.
TzvString zvPlanTrim(const TzvString& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= u' ') ++b;
  while (e > b && aText[e - 1] <= u' ') --e;
  return aText.substr(b, e - b);
}

// The operators a key relation may use.
bool zvPlanUsableOp(PlanOp aOp) {
  // A relation with an operator outside this list is dropped in zvPlanRelationsOf, before any
  // index is looked up, so the rest of the planner handles just these seven. An operator added
  // here also needs a place in the bound tests below and in the choice between the equality and
  // the range variant in OrderSourcesPass.
  switch (aOp) {
  case PlanOp::roEQ:
  case PlanOp::roLE:
  case PlanOp::roL:
  case PlanOp::roG:
  case PlanOp::roGE:
  case PlanOp::roBeginsWith:
  case PlanOp::roInList:
    return true;
  default:
    return false;
  }
}

bool zvPlanIsLowerBound(PlanOp aOp) {
  return aOp == PlanOp::roG || aOp == PlanOp::roGE;
}

bool zvPlanIsUpperBound(PlanOp aOp) {
  return aOp == PlanOp::roL || aOp == PlanOp::roLE;
}

// A case-insensitive key orders 'Zz' after 'p' while a case-exact comparison puts it before, so an inequality can
// bound such a segment only by dropping rows: case-insensitive text segments take equalities (and prefixes) only.
bool zvPlanCaseBlindInequality(PlanOp aOp, bool aSegmentIgnoresCase) {
  return aSegmentIgnoresCase && (zvPlanIsLowerBound(aOp) || zvPlanIsUpperBound(aOp));
}

// A case-sensitive key on a text column with a locale orders by the locale's rules, which do not keep the keys that
// begin with one prefix together ('abc' < 'aBc' < 'abz'): such a segment takes no BEGINS WITH, neither as the
// first segment of an index nor after equalities. (A plain key field on a text column is such a key too.)
// A case-blind key with a locale scatters a prefix as well (accents still count after the base letters of the whole
// text: 'ábc' sorts between 'abc' and 'abd'), yet it keeps its prefix plan: the index reads and counts such a range
// right by passing over the keys outside it, keeping to the equality segments before it (zvseBstarRange.h).
bool zvPlanPrefixOutOfOrder(TzvSqlTableProxy* aTable, PlanOp aOp, const TzvSqlIndexSegmentInfo& aSegment) {
  // A locale number of 0 is treated like no locale at all, so prefixes stay usable on such a
  // segment.
  if (aOp != PlanOp::roBeginsWith || aSegment.IgnoreCase || aSegment.siLocale == nullptr ||
      aSegment.siLocale->Locale() == 0)
    return false;
  TzvSqlFieldProxy* field = aTable->FieldNC(aSegment.FieldNo);
  // The text test looks at both the segment and the column: a segment not marked as a text key
  // still counts as one when its column has a character type. A missing column proxy counts as not
  // text.
  return aSegment.IsTextKey || (field != nullptr && IsCharType(field->GetType()));
}

// Leaves out of aNames the indices whose first segment aOp may not bound: an inequality on a case-blind segment, a
// prefix on a case-sensitive one with a locale.
void zvPlanDropUnorderedFirstSegments(TzvSqlTableProxy* aTable, PlanOp aOp, std::vector<TzvString>& aNames) {
  // Equalities and IN lists do not depend on how keys between two values are ordered, so their
  // index lists pass through unchanged.
  if (!zvPlanIsLowerBound(aOp) && !zvPlanIsUpperBound(aOp) && aOp != PlanOp::roBeginsWith) return;
  std::erase_if(aNames, [&](const TzvString& aName) {
    TzvIndexDups dups{};
    bool filtered = false;
    int32_t fieldCount = 0, number = 0;
    TzvSqlIndexSegmentInfoArray segments;
    TzvString constraint;
    aTable->GetIndexProperties(aName, dups, filtered, fieldCount, segments, constraint, number);
    // An index that reports no segments is kept, because there is no first segment to judge. Just
    // the first segment is tested here; BestEqualKeyRelation applies the same two tests to the
    // later ones.
    return !segments.empty() && (zvPlanCaseBlindInequality(aOp, segments.front().IgnoreCase) ||
                                 zvPlanPrefixOutOfOrder(aTable, aOp, segments.front()));
  });
}

// A simple expression whose static-ness is hsvYes, or a list whose items all are.
bool zvPlanStaticArg(TzvSqlNode* aArg, TzvSqlContext* aContext) {
  // Any static-ness other than a plain yes counts as not static.
  if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(aArg))
    return expression->HasStaticValue(aContext) == TzvSqlHasStaticValue::hsvYes;
  // An empty list counts as static, since no item contradicts it.
  if (auto* list = dynamic_cast<TzvSqlSimpleExpressionList*>(aArg)) {
    for (int32_t i = 0; i < list->Count(); ++i)
      if (list->GetExpr(i)->HasStaticValue(aContext) != TzvSqlHasStaticValue::hsvYes) return false;
    return true;
  }
  // Whatever is neither a simple expression nor a list, a null argument included, is reported as
  // not static.
  return false;
}

// Outdents a log node when the scope ends, also on an exception.
class TzvPlanIndentScope {
public:
  explicit TzvPlanIndentScope(TzvSqlNode* aNode) : FNode(aNode) {
    if (FNode != nullptr) FNode->Indent();
  }
  ~TzvPlanIndentScope() {
    if (FNode != nullptr) FNode->Outdent();
  }
  TzvPlanIndentScope(const TzvPlanIndentScope&) = delete;
  TzvPlanIndentScope& operator=(const TzvPlanIndentScope&) = delete;

private:
  // Borrowed, so the node has to outlive the scope. Null turns the guard into a no-op, which lets
  // callers pass an absent owner statement.
  TzvSqlNode* FNode;
};

// Frees the factors of a filter list it owns.
class TzvPlanOwnedFactors {
public:
  TzvPlanOwnedFactors() = default;
  ~TzvPlanOwnedFactors() {
    // The entries are clones made by GetWhereFiltersOnPair, and they are released through Free,
    // the way that method releases the clones it rejects.
    for (TzvObject* factor : List) factor->Free();
  }
  TzvPlanOwnedFactors(const TzvPlanOwnedFactors&) = delete;
  TzvPlanOwnedFactors& operator=(const TzvPlanOwnedFactors&) = delete;
  // Public because GetWhereFiltersOnPair fills it directly. It is bound to a TzvSqlFactorList
  // reference there, so the two types have to stay the same.
  std::vector<TzvObject*> List;
};

// The number of key fields of the range in force on a table cursor; -1 for any other cursor.
int32_t zvPlanCursorRangeFields(TzvSqlTableProxy* aTable) {
  auto* cursor = dynamic_cast<TzvServerTableCursor*>(aTable->Cursor());
  // The -1 keeps "this cursor cannot tell" apart from 0, "no range in force". ChooseDriverTable
  // logs the filter count for 0 and above, but treats both answers as unfiltered.
  if (cursor == nullptr) return -1;
  int32_t count = 0;
  // A valid bound with a field count of 0 still counts as one field, so a range in force is not
  // mistaken for none. The larger side wins: a start over 2 fields and an end over 1 give 2.
  if (cursor->RangeStart().riValid) count = std::max(count, std::max<int32_t>(cursor->RangeStart().riFieldCount, 1));
  if (cursor->RangeEnd().riValid) count = std::max(count, std::max<int32_t>(cursor->RangeEnd().riFieldCount, 1));
  return count;
}

} // namespace

// One usable relation of a factor to a table, as IsRelationTo answered it.
struct TzvPlanRelation {
  TzvSqlCondFactor* Factor;
  TzvSqlFieldProxy* Field;
  PlanOp Op;
  // Points into the factor's own expression tree and is not owned. It also serves as half of the
  // key of the Depends cache.
  TzvSqlNode* Arg;
  bool SameCase;
  bool IsNullTest;
};

// The relations of the term being planned, asked once per factor and table: planning asks the same question for
// every table in every step, and a join of many tables and factors must stay polynomial and cheap.
struct TzvSqlRowBuilder::TPlanMemo {
  // The cached answers hold for this term alone; zvPlanMemoFor compares it before it hands the
  // memo out.
  TzvSqlCondTerm* Term = nullptr;
  // A map keeps its elements in place when others are added. OrderSourcesPass and
  // zvPlanFirstRelation rely on that, since they hold references and pointers into one table's
  // vector while the memo may grow.
  std::map<TzvSqlTableProxy*, std::vector<TzvPlanRelation>> Relations;
  std::map<std::pair<TzvSqlNode*, TzvSqlTableProxy*>, bool> Depends;
};

namespace {

// The memo of the term being planned, or aLocal set up for aTerm.
TzvSqlRowBuilder::TPlanMemo& zvPlanMemoFor(TzvSqlRowBuilder::TPlanMemo* aCurrent, TzvSqlCondTerm* aTerm,
                                           TzvSqlRowBuilder::TPlanMemo& aLocal) {
  // Reuse is tied to the term, so a caller asking about another term gets its own local memo
  // instead of wrong relations. The returned reference may be to aLocal, which therefore has to
  // live as long as the result is used.
  if (aCurrent != nullptr && aCurrent->Term == aTerm) return *aCurrent;
  aLocal.Term = aTerm;
  return aLocal;
}

// Whether the argument of a relation depends on aTable (a subquery depends on nothing here).
bool zvPlanArgDependsOn(TzvSqlNode* aArg, TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(aArg)) return expression->DependsOn(aContext, aTable);
  // One dependent item is enough to make the whole IN list dependent, because all its values have
  // to be known before the range can be set.
  if (auto* list = dynamic_cast<TzvSqlSimpleExpressionList*>(aArg)) {
    for (int32_t i = 0; i < list->Count(); ++i)
      if (list->GetExpr(i)->DependsOn(aContext, aTable)) return true;
  }
  return false;
}

bool zvPlanDependsOn(TzvSqlRowBuilder::TPlanMemo* aMemo, TzvSqlNode* aArg, TzvSqlContext* aContext,
                     TzvSqlTableProxy* aTable) {
  if (aMemo == nullptr) return zvPlanArgDependsOn(aArg, aContext, aTable);
  // A single lookup both finds the entry and reserves it; the tree walk behind the answer runs
  // just when the pair of argument and table is new.
  auto [it, added] = aMemo->Depends.try_emplace({aArg, aTable}, false);
  if (added) it->second = zvPlanArgDependsOn(aArg, aContext, aTable);
  return it->second;
}

// The usable relations of aTerm's factors to aTable, in factor order. Every factor's static-ness is computed anew
// first: the check may replace a predicate, and with it the argument a relation points at.
const std::vector<TzvPlanRelation>& zvPlanRelationsOf(TzvSqlRowBuilder::TPlanMemo& aMemo, TzvSqlContext* aContext,
                                                      TzvSqlTableProxy* aTable) {
  // The entry is made before it is filled. Its presence means "already asked", so a table without
  // a usable relation is remembered as an empty vector and not examined again.
  auto [it, added] = aMemo.Relations.try_emplace(aTable);
  if (!added) return it->second;
  try {
    for (TzvSqlCondFactor* factor : aMemo.Term->CondFactorList()) {
      // Has to come before IsRelationTo, which hands out the argument pointer that is stored
      // below.
      factor->ForceCheckIfStatic(aContext);
      TzvPlanRelation r{factor, nullptr, PlanOp::roNone, nullptr, false, false};
      if (factor->IsRelationTo(aContext, aTable, r.Field, r.Op, r.Arg, r.SameCase, r.IsNullTest, true) &&
          zvPlanUsableOp(r.Op))
        it->second.push_back(r);
    }
  } catch (...) {
    // A half-filled entry would pass for a complete answer on the next call, so it is removed
    // before the exception goes on.
    aMemo.Relations.erase(it);
    throw;
  }
  return it->second;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Helpers

uint32_t TzvSqlRowBuilder::PlanEstimatedKeys(TzvSqlTableProxy* aTable) {
  TzvSqlAbstractCursor* cursor = aTable->Cursor();
  // A missing cursor and a failed count both give 0, the same as an empty range. ChooseDriverTable
  // then sees such a table as the smallest one.
  uint32_t count = 0;
  if (cursor == nullptr || cursor->sbcGetRecordCount(TzvRecordCountOption::rcoRangedKeyCount, count, true) != 0)
    return 0;
  return count;
}

// Safe to call without an owner statement, like its counterpart PlanOutdent; each call needs a
// matching one to keep the log's indentation level.
void TzvSqlRowBuilder::PlanIndent() {
  if (FOwnerStatement != nullptr) FOwnerStatement->Indent();
}

void TzvSqlRowBuilder::PlanOutdent() {
  if (FOwnerStatement != nullptr) FOwnerStatement->Outdent();
}

// ---------------------------------------------------------------------------------------------------------------
// Optimize

void TzvSqlRowBuilder::Optimize(bool aUseIndex, TzvSqlContext* aContext) {
  // The flag is set at the very end, so a plan that ended in an exception is made again on the
  // next call, while a finished plan is kept.
  if (OptimizeCalled) return;
  WasOptimized = false;
  // Without a join condition or without permission to use indices nothing is ordered and
  // WasOptimized stays false, yet the builder still counts as planned.
  if (FJoinCondition != nullptr && aUseIndex) {
    const bool logging = Logging();
    if (logging) {
      LogNormal(u"");
      LogNormal(u"Analyzing relation " + zvPlanTrim(FJoinCondition->ToString()) + u";");
    }
    if (VerboseLogging()) {
      LogVerbose(u"");
      LogVerbose(u"Scanning for indexed relations");
    }
    TzvPlanIndentScope planIndent(FOwnerStatement);
    if (logging) LogIndices();
    const int32_t termCount = FJoinCondition->CondTermCount();
    for (int32_t t = 0; t < termCount; ++t) {
      TzvSqlCondTerm* term = FJoinCondition->CondTerm(t);
      if (term->VerboseLogging()) {
        term->LogVerbose(TzvString(60, u'-'));
        term->LogVerbose(u"Relation term " + zvPlanInt(t + 1) + u" of " + zvPlanInt(termCount) + u" : " +
                         zvPlanTrim(term->ToString()));
      }
      TzvPlanIndentScope termIndent(term);
      // The list of an earlier plan is freed and the new one is attached to the term at once,
      // because zvPlanFirstRelation and OrderSourcesPass read the placed tables from the term and
      // not from a parameter.
      zvFreeAndNil(term->OrderedSources);
      auto* ordered = new TzvSqlRowRangeList(this);
      term->OrderedSources = ordered;
      // The passes consume this list, taking out each range they place. Working on an assigned
      // list leaves FSources complete for the next term, which starts again from all tables.
      std::unique_ptr<TzvSqlRowRangeList, void (*)(TzvSqlRowRangeList*)> work(
          new TzvSqlRowRangeList(this), [](TzvSqlRowRangeList* aList) { aList->Free(); });
      work->Assign(*FSources);

      TPlanMemo memo;
      memo.Term = term;
      // Shares one memo between both passes and the key relation methods they call. The memo lives
      // on the stack of this loop round, so the pointer has to be cleared before the round ends.
      fPlanMemo = &memo;
      struct TMemoReset {
        TzvSqlRowBuilder* Builder;
        // Runs on normal exit and on an exception alike. Being declared after the memo, it is
        // destroyed before it, so the builder is not left with a pointer to a dead object.
        ~TMemoReset() { Builder->fPlanMemo = nullptr; }
      } memoReset{this};

      const auto pass = [&](bool aMultiple, const char16_t* aHeading, const char16_t* aTitle) {
        if (term->VerboseLogging()) {
          term->LogVerbose(u"");
          term->LogVerbose(aHeading);
        }
        TzvPlanIndentScope passIndent(term);
        // Set when any pass of any term placed at least one table through an index; the leftover
        // tables added further down do not count.
        if (OrderSourcesPass(aContext, work.get(), aMultiple, term)) WasOptimized = true;
        LogRowRanges(ordered, aTitle);
      };
      // Tables with a single usable relation go first because they leave no choice. Placing them
      // uses up factors, which can reduce the choices of the tables that remain.
      pass(false, u"Looking for relations with exactly one possible index solution",
           u"Ordered list (inner to outer) after single-solution relations:");
      // This pass accepts every table with at least one relation, so it also takes those that come
      // down to exactly one while it runs.
      pass(true, u"Looking for relations with more than one possible index solution",
           u"Ordered list (inner to outer) after multiple-solution relations:");

      // The tables left over go to the outer end, the first remaining FROM table outermost.
      while (work->Count() > 0) {
        // Taken from the back: with A, B and C left over in FROM order, C is appended first, then
        // B, then A, which makes A the outermost table. The range is still used after Delete, so
        // Delete has to detach it without freeing it.
        const int32_t last = work->Count() - 1;
        TzvSqlRowRange* range = work->GetItem(last);
        work->Delete(last);
        ordered->Add(range);
      }
      if (work->Count() != 0) throw EAssertionFailed(u"Work list not empty after planning (zvsqlTableExpPlan)");

      if (term->Logging()) {
        term->LogNormal(u"");
        term->LogNormal(u"Using access path:");
        term->LogNormal(u"");
        TzvPlanIndentScope pathIndent(term);
        // Collects one indent scope per table, so each nested table is printed one level deeper
        // than the one around it. The scopes are released together once the path is complete.
        std::vector<std::unique_ptr<TzvPlanIndentScope>> depth;
        // The list runs from inner to outer, so it is walked backwards to print the outermost
        // table first, in the order of the nesting.
        for (int32_t i = ordered->Count() - 1; i >= 0; --i) {
          TzvSqlRowRange* range = ordered->GetItem(i);
          depth.push_back(std::make_unique<TzvPlanIndentScope>(term));
          // The estimate is printed as stored on the range by EstimateRangeCount during the
          // comparisons; nothing is counted for the log.
          term->LogNormal(u"Table:" + TableNameStr(range->FTable) + u" (Estimated records: " +
                          zvPlanInt(range->fEstimatedRangeCount) + u")");
          if (range->FKeyRelation != nullptr)
            LogAccessPathRelation(range->FKeyRelation);
          else
            term->LogNormal(u"no relation");
          term->LogNormal(u"");
        }
        while (!depth.empty()) depth.pop_back();
        term->LogNormal(TzvString(60, u'-'));
      }
    }
  }
  if (FJoinCondition != nullptr && aUseIndex && Logging()) LogNormal(u"");
  // Set even when nothing could be ordered, so a builder without usable relations is not planned
  // again on every call.
  OptimizeCalled = true;
}

// ---------------------------------------------------------------------------------------------------------------
// OrderSourcesPass

bool TzvSqlRowBuilder::OrderSourcesPass(TzvSqlContext* aContext, TzvSqlRowRangeList* aWork, bool aMultipleSolutions,
                                        TzvSqlCondTerm* aTerm) {
  // With a contains search no table is placed through an index here. All of them stay in the work
  // list and Optimize adds them as leftovers in FROM order.
  if (ContainsSearch != nullptr) return false;
  auto* ordered = static_cast<TzvSqlRowRangeList*>(aTerm->OrderedSources);
  TPlanMemo localMemo;
  TPlanMemo* memo = &zvPlanMemoFor(fPlanMemo, aTerm, localMemo);
  const bool verbose = aTerm->VerboseLogging();
  bool result = false;
  // Each round scores every remaining table anew and places one. Scores cannot be carried over,
  // because a newly placed table uses up a factor and can add dependencies. The loop ends because
  // each further round has removed one range from aWork.
  for (;;) {
    for (int32_t r = 0; r < aWork->Count(); ++r) {
      zvCheckRemainingTime();
      TzvSqlRowRange* range = aWork->GetItem(r);
      TzvSqlTableProxy* table = range->FTable;
      // Counts factors with at least one suitable index, not indices: one factor served by three
      // indices still counts as one solution.
      range->FRelations = 0;
      if (verbose) aTerm->LogVerbose(u"Looking for relations on " + TableNameStr(table));
      TzvPlanIndentScope rangeIndent(aTerm);
      TzvSqlKeyRelation* best = nullptr;
      std::unique_ptr<TzvSqlKeyRelation> bestGuard;
      // A table without indices keeps a count of 0, so neither pass can choose it and it ends up
      // among the leftovers.
      if (table->IndexCount() <= 0) {
        if (verbose) aTerm->LogVerbose(u"table has no indices");
      } else {
        for (const TzvPlanRelation& rel : zvPlanRelationsOf(*memo, FContext, table)) {
          // A factor serves one table. Once a.x = b.y is used to reach a, it cannot also be used
          // to reach b, as each side would wait for the other's value.
          if (ordered->RelationUsed(rel.Factor)) continue;
          if (range->FOuter) {
            if (verbose) {
              aTerm->LogVerbose(zvPlanTrim(rel.Factor->ToString()) + u" is a relation to " + TableNameStr(table) +
                                u". Arg expression:" + zvPlanText(rel.Arg));
              aTerm->LogVerbose(u"but using would violate the outer join, so we can't use it. Skipped.");
            }
            continue;
          }
          if (verbose) {
            aTerm->LogVerbose(zvPlanTrim(rel.Factor->ToString()) + u" is a relation to " + TableNameStr(table));
            aTerm->LogVerbose(u"Arg expression:" + zvPlanText(rel.Arg));
            aTerm->LogVerbose(u"");
            aTerm->LogVerbose(u"Checking dependencies on deeper tables for :" + zvPlanText(rel.Arg));
          }
          int32_t depIndex = -1;
          // Searches from the outer end, so the result is the outermost placed table the argument
          // needs. With A, B, C placed at 0, 1, 2 and an argument that uses A and C, depIndex is
          // 2. It stays -1 when the argument needs no placed table.
          for (int32_t i = ordered->Count() - 1; i >= 0; --i)
            if (zvPlanDependsOn(memo, rel.Arg, FContext, ordered->GetItem(i)->FTable)) {
              depIndex = i;
              break;
            }
          int32_t depLocation = -1;
          // Asks the opposite question, whether a placed table depends on this one. The answer
          // matters just when this relation itself needs a placed table, so it is not asked
          // otherwise.
          if (depIndex != -1) depLocation = ordered->DependencyExists(FContext, table);
          if (verbose) {
            if (depIndex == -1)
              aTerm->LogVerbose(u"No deeper dependency found on " + zvPlanText(rel.Arg));
            else
              aTerm->LogVerbose(u"Deeper dependency found:" + zvPlanText(rel.Arg) + u" : " +
                                TableNameStr(ordered->GetItem(depIndex)->FTable) + u" Position:" +
                                zvPlanInt(depIndex) + u" Location of dependency in ordered list:" +
                                zvPlanInt(depLocation));
          }
          // The argument's table has to be read before this one, so this table would go further
          // in, while another placed table needs this one outside it. The relation is given up
          // without a search for an order that satisfies both. Either dependency alone is
          // acceptable.
          if (depIndex != -1 && depLocation != -1) {
            if (verbose) aTerm->LogVerbose(u"Can't use this - something else depends on it");
            continue;
          }
          auto* argExpression = dynamic_cast<TzvSqlSimpleExpression*>(rel.Arg);
          // Comparing with a NULL literal asks for an index that contains null keys. A list or any
          // other argument that is not a simple expression leaves this false.
          const bool mustHaveNulls = argExpression != nullptr && argExpression->IsNullLiteral();
          std::vector<TzvString> indexNames;
          // Case matters only on text: an IN relation, which never claims the same case, must still find the
          // index of a number or date column.
          const bool needsIgnoreCase = !rel.SameCase && IsCharType(rel.Field->GetType());
          table->IndexesOnField(rel.Field, needsIgnoreCase, mustHaveNulls, rel.Op != PlanOp::roEQ, indexNames);
          // Has to run before the count is taken: a relation whose indices are all dropped here
          // must not add to FRelations, or the table would look solvable without having a key
          // relation.
          zvPlanDropUnorderedFirstSegments(table, rel.Op, indexNames);
          const int32_t found = static_cast<int32_t>(indexNames.size());
          if (verbose) {
            aTerm->LogVerbose(u"Relation found:" + zvPlanTrim(rel.Factor->ToString()));
            aTerm->LogVerbose(u"Column:" + rel.Field->Name());
            aTerm->LogVerbose(u"Is same case?:" + zvPlanInt(rel.SameCase ? 1 : 0));
            aTerm->LogVerbose(TzvString(u"Operator:") + zvSqlPlanRelOpWord(rel.Op));
            aTerm->LogVerbose(u"Argument expression:" + zvPlanText(rel.Arg));
            aTerm->LogVerbose(u"Looking for indexes on that column");
            if (found > 0) {
              aTerm->LogVerbose(zvPlanInt(found) + u" found");
              for (int32_t k = 0; k < found; ++k) {
                TzvIndexDups dups{};
                bool filtered = false;
                int32_t fieldCount = 0, number = 0;
                TzvSqlIndexSegmentInfoArray segments;
                TzvString constraint;
                table->GetIndexProperties(indexNames[static_cast<size_t>(k)], dups, filtered, fieldCount, segments,
                                          constraint, number);
                TzvString line = u"Index#" + zvPlanInt(number) + u": Dups?:" + zvPlanInt(static_cast<int>(dups)) +
                                 u" Segments:" + zvPlanInt(fieldCount) + u"(";
                for (const TzvSqlIndexSegmentInfo& segment : segments)
                  line += table->FieldNC(segment.FieldNo)->Name() + u" ";
                aTerm->LogVerbose(line + u")");
              }
            } else {
              aTerm->LogVerbose(u"none found");
            }
          }
          if (found > 0) {
            // Both methods below take ownership of best as soon as they start. The guard has to
            // let go first, or an exception inside them would free the relation twice.
            bestGuard.release();
            // An equality may continue into the index's later segments. Every other operator stays
            // on the first segment, optionally with a bound for its other side.
            if (rel.Op == PlanOp::roEQ)
              best = BestEqualKeyRelation(best, table, rel.IsNullTest, rel.Factor, aTerm, rel.Arg, rel.Field, depIndex,
                                          indexNames);
            else
              best = BestRangeKeyRelation(best, table, rel.Factor, aTerm, rel.Op, rel.Arg, rel.Field, depIndex,
                                          indexNames);
            bestGuard.reset(best);
            ++range->FRelations;
          }
        }
      }
      // Hands the best relation to the range, or null if this round found none. The check of
      // chosen->FKeyRelation below depends on this being set in every round.
      range->SetKeyRelation(bestGuard.release());
    }

    if (verbose) {
      aTerm->LogVerbose(TzvString(32, u'-'));
      aTerm->LogVerbose(u"Comparing key relations (if any)");
    }
    TzvSqlRowRange* chosen = nullptr;
    {
      TzvPlanIndentScope compareIndent(aTerm);
      for (int32_t r = 0; r < aWork->Count(); ++r) {
        TzvSqlRowRange* candidate = aWork->GetItem(r);
        // The first pass wants exactly one relation, the second at least one.
        if (aMultipleSolutions ? candidate->FRelations <= 0 : candidate->FRelations != 1) continue;
        if (verbose)
          aTerm->LogVerbose(TableNameStr(candidate->FTable) + u" number of relations:" +
                            zvPlanInt(candidate->FRelations));
        // The better range is the one to be nested further in, not the one to be read first; see
        // how IsBetterRowRange reads the driver choice.
        if (IsBetterRowRange(aContext, candidate, chosen)) chosen = candidate;
      }
    }
    if (verbose) {
      aTerm->LogVerbose(TzvString(32, u'-'));
      aTerm->LogVerbose(u"");
    }
    // Nothing left to place through an index in this pass. What remains in aWork is kept for the
    // next pass or for the leftovers.
    if (chosen == nullptr || chosen->FKeyRelation == nullptr) break;
    for (int32_t r = 0; r < aWork->Count(); ++r)
      if (aWork->GetItem(r) == chosen) {
        aWork->Delete(r);
        break;
      }
    // A relation that needs no placed table can go to the outer end. One with a dependency may not
    // simply be appended, as it would then be read before the table that supplies its argument.
    if (chosen->FKeyRelation->FDepIndex == -1)
      ordered->Add(chosen);
    else
      ordered->Insert(chosen);
    LogRowRanges(ordered, u"Ordered list so far(inner to outer):");
    result = true;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Key relations

namespace {

// The properties of an index as planning reads them.
struct TzvPlanIndex {
  TzvIndexDups Dups{};
  bool Filtered = false;
  int32_t FieldCount = 0;
  int32_t Number = 0;
  TzvSqlIndexSegmentInfoArray Segments;
};

// Bundles the output parameters of GetIndexProperties; the constraint text is fetched because the
// call demands it and then dropped.
TzvPlanIndex zvPlanIndexOf(TzvSqlTableProxy* aTable, const TzvString& aName) {
  TzvPlanIndex index;
  TzvString constraint;
  aTable->GetIndexProperties(aName, index.Dups, index.Filtered, index.FieldCount, index.Segments, constraint,
                             index.Number);
  return index;
}

// A new relation over index aName with its first segment on aField.
TzvSqlKeyRelation* zvPlanNewRelation(const TzvPlanIndex& aIndex, const TzvString& aName, TzvSqlCondFactor* aFactor,
                                     TzvSqlFieldProxy* aField, TzvSqlNode* aArg, int32_t aDepIndex) {
  auto* relation = new TzvSqlKeyRelation();
  relation->FCondF = aFactor;
  relation->FIndexName = aName;
  relation->FRelationKeyFieldCount = aIndex.FieldCount;
  // Every duplicate mode other than idAll is treated as unique.
  relation->FRelationKeyIsUnique = aIndex.Dups != TzvIndexDups::idAll;
  // Describes the first segment's argument only. OrderSourcesPass reads it to decide between Add
  // and Insert.
  relation->FDepIndex = aDepIndex;
  TzvSqlKeyRelationSegmentData* segment = relation->AddSegment();
  segment->RelationField = aField;
  segment->ArgExpression = aArg;
  // Means that there is no second bound. zvPlanSecondBound overwrites it if it finds one, and the
  // log methods test it before they print that bound.
  segment->RelationOperatorB = PlanOp::roNone;
  if (!aIndex.Segments.empty()) {
    segment->RelationKeyIsCaseInsensitive = aIndex.Segments.front().IgnoreCase;
    segment->RelationKeyIndexAsc = aIndex.Segments.front().Ascending;
    const TzvSqlIndexSegmentInfo& first = aIndex.Segments.front();
    // True for a case-sensitive segment without a locale, or with locale number 0.
    segment->RelationKeyByteOrder =
        !first.IgnoreCase && (first.siLocale == nullptr || first.siLocale->Locale() == 0);
  }
  // The caller owns the relation; both callers put it into a unique_ptr at once.
  return relation;
}

} // namespace

namespace {

// The first relation of the term on exactly aField of aTable that aAccept takes, that no placed range uses and
// whose argument depends on no placed table.
template <class P>
const TzvPlanRelation* zvPlanFirstRelation(TzvSqlRowBuilder::TPlanMemo& aMemo, TzvSqlContext* aContext,
                                           TzvSqlTableProxy* aTable, TzvSqlFieldProxy* aField, P&& aAccept) {
  auto* ordered = static_cast<TzvSqlRowRangeList*>(aMemo.Term->OrderedSources);
  for (const TzvPlanRelation& rel : zvPlanRelationsOf(aMemo, aContext, aTable)) {
    // Compares field proxies by address, so aField has to be the proxy the table itself hands out.
    if (rel.Field != aField || !aAccept(rel)) continue;
    if (ordered != nullptr && ordered->RelationUsed(rel.Factor)) continue;
    bool depends = false;
    // A key relation records one dependency position, that of its first factor. A further factor
    // that needed a placed table would not be reflected there, so it is refused even if its index
    // segment fits. Without an ordered list there is nothing to check.
    for (int32_t i = 0; ordered != nullptr && i < ordered->Count() && !depends; ++i)
      depends = zvPlanDependsOn(&aMemo, rel.Arg, aContext, ordered->GetItem(i)->FTable);
    if (!depends) return &rel;
  }
  return nullptr;
}

// The second bound of a range segment whose first relation is aFirst (operator aFirstOp): a relation on the same
// field bounding the other side. A bound on the same side would take the first one's place in the range and could
// drop rows that the first admits at its edge (b > 2 AND b >= 5 would start after 5), so only the other side counts.
void zvPlanSecondBound(TzvSqlRowBuilder::TPlanMemo& aMemo, TzvSqlContext* aContext, TzvSqlTableProxy* aTable,
                       TzvSqlFieldProxy* aField, PlanOp aFirstOp, TzvSqlCondFactor* aFirst,
                       TzvSqlCondFactor* aFactor, TzvSqlKeyRelationSegmentData& aSegment) {
  const bool lower = zvPlanIsLowerBound(aFirstOp);
  // Equalities, prefixes and IN lists are complete by themselves and take no second bound.
  if (!lower && !zvPlanIsUpperBound(aFirstOp)) return;
  // For b > 2 AND b < 9 with b > 2 as the first relation, the search accepts roL or roLE and finds
  // b < 9, giving a range open at neither end. Both factors already in use are excluded; aFirst
  // may be null, which excludes nothing.
  const TzvPlanRelation* bound = zvPlanFirstRelation(aMemo, aContext, aTable, aField, [&](const TzvPlanRelation& r) {
    return r.Factor != aFirst && r.Factor != aFactor && (lower ? zvPlanIsUpperBound(r.Op) : zvPlanIsLowerBound(r.Op));
  });
  // The segment keeps the roNone its creator set, which leaves the range open on the other side.
  if (bound == nullptr) return;
  aSegment.RelationB = bound->Factor;
  aSegment.RelationOperatorB = bound->Op;
  aSegment.ArgExpressionB = bound->Arg;
  aSegment.SameCaseB = bound->SameCase;
}

} // namespace

// Finds a further relation on one index column, for the segments after the first. It returns the
// first match in factor order, not the most selective one. Null means none was found, and then the
// output parameters are left untouched.
TzvSqlCondFactor* TzvSqlRowBuilder::FindSecondaryRelation(TzvSqlContext* aContext, TzvSqlCondTerm* aTerm,
                                                          bool& aIsNullTest, bool& aSameCase,
                                                          TzvSqlNode*& aArgExpression, TzvSqlRelOp& aOp,
                                                          TzvSqlFieldProxy* aField, TzvSqlTableProxy* aTable,
                                                          TzvSqlCondFactor* aExclude1, TzvSqlCondFactor* aExclude2) {
  (void)aContext;
  TPlanMemo local;
  // The result points into the memo, which may be the local one, so its values are copied out
  // before this method returns.
  const TzvPlanRelation* rel = zvPlanFirstRelation(
      zvPlanMemoFor(fPlanMemo, aTerm, local), FContext, aTable, aField,
      [&](const TzvPlanRelation& r) { return r.Factor != aExclude1 && r.Factor != aExclude2; });
  if (rel == nullptr) return nullptr;
  aIsNullTest = rel->IsNullTest;
  aSameCase = rel->SameCase;
  aArgExpression = rel->Arg;
  aOp = rel->Op;
  return rel->Factor;
}

// Keeps the better of two relations in aBest and frees the other through its unique_ptr. An empty
// aBest takes the new one without a comparison. aEqualVariant changes just the layout of the
// verbose log.
void TzvSqlRowBuilder::KeepBetterKeyRelation(std::unique_ptr<TzvSqlKeyRelation>& aBest,
                                             std::unique_ptr<TzvSqlKeyRelation> aNew, bool aEqualVariant) {
  const bool verbose = VerboseLogging();
  if (aBest == nullptr) {
    if (verbose) {
      if (aEqualVariant) {
        LogKeyRelation(aNew.get());
        LogVerbose(u"");
      }
      LogVerbose(u"Initial key relation");
      LogKeyRelation(aNew.get());
    }
    aBest = std::move(aNew);
    return;
  }
  if (verbose) LogVerbose(u"Comparing key relations");
  TzvPlanIndentScope compareIndent(FOwnerStatement);
  if (verbose) {
    LogKeyRelation(aBest.get());
    LogKeyRelation(aNew.get());
  }
  // Returning here destroys aNew, so the earlier relation stays in place when the comparison is
  // lost.
  if (!IsBetterKeyRelation(FContext, aNew.get(), aBest.get())) return;
  if (verbose) {
    if (aEqualVariant) {
      LogVerbose(u"");
      LogVerbose(u"New best key relation");
      LogKeyRelationChoice(aNew.get(), aBest.get());
    } else {
      LogKeyRelationChoice(aNew.get(), aBest.get());
      LogVerbose(u"New best key relation");
    }
    LogKeyRelation(aNew.get());
  }
  aBest = std::move(aNew);
}

// Builds one candidate per index and extends each over as many leading segments as the term can
// bound. For an index on (a, b, c) and a = 1 AND b = 2 AND c > 3 AND c < 9, the result has three
// segments: two equalities and a range on c with both bounds. Takes ownership of aBest, which may
// be null, and returns a relation the caller owns.
TzvSqlKeyRelation* TzvSqlRowBuilder::BestEqualKeyRelation(TzvSqlKeyRelation* aBest, TzvSqlTableProxy* aTable,
                                                          bool aIsNullTest, TzvSqlCondFactor* aFactor,
                                                          TzvSqlCondTerm* aTerm, TzvSqlNode* aArgExpression,
                                                          TzvSqlFieldProxy* aField, int32_t aDepIndex,
                                                          const std::vector<TzvString>& aIndexNames) {
  std::unique_ptr<TzvSqlKeyRelation> best(aBest);
  for (const TzvString& name : aIndexNames) {
    const TzvPlanIndex index = zvPlanIndexOf(aTable, name);
    std::unique_ptr<TzvSqlKeyRelation> relation(
        zvPlanNewRelation(index, name, aFactor, aField, aArgExpression, aDepIndex));
    TzvSqlKeyRelationSegmentData* first = relation->BottomSegment;
    first->RelationOperator = PlanOp::roEQ;
    first->IsNullTest = aIsNullTest;
    if (!index.Segments.empty())
      first->RelationKeyFieldIsAlpha = IsCharType(aTable->FieldNC(index.Segments.front().FieldNo)->GetType());
    // Starts after the first segment, which aFactor already covers, and stops at whichever is
    // shorter, the stated field count or the segment array.
    for (int32_t p = 1; p < index.FieldCount && p < static_cast<int32_t>(index.Segments.size()); ++p) {
      const TzvSqlIndexSegmentInfo& info = index.Segments[static_cast<size_t>(p)];
      TzvSqlFieldProxy* field = aTable->FieldNC(info.FieldNo);
      bool isNull = false, sameCase = false;
      TzvSqlNode* arg = nullptr;
      PlanOp op = PlanOp::roNone;
      TzvSqlCondFactor* found =
          FindSecondaryRelation(FContext, aTerm, isNull, sameCase, arg, op, field, aTable, nullptr, aFactor);
      // Any of these ends the relation instead of skipping the segment, since a key range cannot
      // bound c in (a, b, c) while b is open. Besides a missing relation these are an IN list, a
      // comparison that ignores case on a segment that does not, and the two ordering problems
      // described at the helper functions.
      if (found == nullptr || op == PlanOp::roInList || (!sameCase && !info.IgnoreCase) ||
          zvPlanCaseBlindInequality(op, info.IgnoreCase) || zvPlanPrefixOutOfOrder(aTable, op, info))
        break;
      TzvSqlKeyRelationSegmentData* segment = relation->AddSegment();
      segment->RelationField = field;
      segment->RelationOperator = op;
      segment->ArgExpression = arg;
      segment->IsNullTest = isNull;
      segment->SameCase = sameCase;
      segment->RelationOperatorB = PlanOp::roNone;
      // The direction of every segment, an equality's too: the bounds of a padded text segment are widened by it.
      segment->RelationKeyIndexAsc = info.Ascending;
      // After an inequality or a prefix the keys of the next segment are no longer in one run, so
      // this segment is the last. It may still receive a bound for its other side.
      if (op != PlanOp::roEQ) {
        TPlanMemo local;
        zvPlanSecondBound(zvPlanMemoFor(fPlanMemo, aTerm, local), FContext, aTable, field, op, found, aFactor,
                          *segment);
        break;
      }
    }
    // The relation changes hands here: it either becomes the best one or is freed.
    KeepBetterKeyRelation(best, std::move(relation), true);
  }
  return best.release();
}

// Builds one single-segment candidate per index. With a > 5 AND a < 9 AND b = 1 on an index over
// (a, b), the segment gets both bounds on a, and b is left out because equal values of b are
// scattered across the range of a. Ownership of aBest works as in BestEqualKeyRelation.
TzvSqlKeyRelation* TzvSqlRowBuilder::BestRangeKeyRelation(TzvSqlKeyRelation* aBest, TzvSqlTableProxy* aTable,
                                                          TzvSqlCondFactor* aFactor, TzvSqlCondTerm* aTerm,
                                                          TzvSqlRelOp aOp, TzvSqlNode* aArgExpression,
                                                          TzvSqlFieldProxy* aField, int32_t aDepIndex,
                                                          const std::vector<TzvString>& aIndexNames) {
  std::unique_ptr<TzvSqlKeyRelation> best(aBest);
  for (const TzvString& name : aIndexNames) {
    const TzvPlanIndex index = zvPlanIndexOf(aTable, name);
    std::unique_ptr<TzvSqlKeyRelation> relation(
        zvPlanNewRelation(index, name, aFactor, aField, aArgExpression, aDepIndex));
    TzvSqlKeyRelationSegmentData* segment = relation->BottomSegment;
    segment->RelationOperator = aOp;
    segment->IsNullTest = false;
    segment->RelationKeyFieldIsAlpha = false;
    TPlanMemo local;
    // No first factor is passed apart from aFactor, since aFactor itself is the first relation
    // here.
    zvPlanSecondBound(zvPlanMemoFor(fPlanMemo, aTerm, local), FContext, aTable, aField, aOp, nullptr, aFactor,
                      *segment);
    KeepBetterKeyRelation(best, std::move(relation), false);
  }
  return best.release();
}

// Answers true if aNew should replace aBest. The tests run from strongest to weakest and the first
// one that tells the two apart decides, so changing their order changes plans. The answer lambda
// logs the reason along with the result.
bool TzvSqlRowBuilder::IsBetterKeyRelation(TzvSqlContext* aContext, TzvSqlKeyRelation* aNew,
                                           TzvSqlKeyRelation* aBest) {
  const auto answer = [&](bool aResult, const char16_t* aReason) {
    if (VerboseLogging()) LogVerbose(aReason);
    return aResult;
  };
  const int32_t n = aNew->RelationFieldCount(), m = aBest->RelationFieldCount();
  bool alike = true;
  // Compares just the segments both relations have. If these are equal, one relation is the same
  // as the other or an extension of it, and a simpler set of rules applies.
  for (int32_t i = 0; i < std::min(n, m) && alike; ++i)
    alike = TzvSqlKeyRelation::IsEqual(aNew->Segment(i), aBest->Segment(i));
  if (alike) {
    // With a = 1 AND b = 2, an index on (a, b) gives two segments and an index on (a) gives one.
    // The shared segment is alike, so the deeper relation wins.
    if (n > m) return answer(true, u"new is deeper");
    if (n < m) return answer(false, u"old is deeper");
    // At equal depth the old relation stays if its key has fewer fields, or if it is unique and
    // the new one is not. For one bound segment, an old two-field key is kept against a new
    // three-field key. In the remaining cases the new one wins, even when nothing differs.
    if (aBest->FRelationKeyFieldCount < aNew->FRelationKeyFieldCount ||
        (aBest->FRelationKeyIsUnique && !aNew->FRelationKeyIsUnique))
      return answer(false, u"old is more specific, keep old.");
    return answer(true, u"old and new are same, chose new.");
  }
  // Whether the range is closed comes before its depth: a closed relation beats one that is not
  // closed, even if that one has more segments.
  const bool newClosed = aNew->ClosedSegment(), bestClosed = aBest->ClosedSegment();
  if (newClosed && !bestClosed) return answer(true, u"new is closed");
  if (bestClosed && !newClosed) return answer(false, u"old is closed");
  if (newClosed && bestClosed) {
    // Among closed relations the number of equalities counts first, then the number of segments.
    // If both agree, the uniqueness tests below decide.
    const int32_t newDepth = aNew->EqualKeyDepth(), bestDepth = aBest->EqualKeyDepth();
    if (newDepth > bestDepth) return answer(true, u"new has deeper equal depth");
    if (newDepth < bestDepth) return answer(false, u"old has deeper equal depth");
    if (n > m) return answer(true, u"new is deeper");
    if (n < m) return answer(false, u"old is deeper");
  }
  const bool newUnique = aNew->UniqueValue(), bestUnique = aBest->UniqueValue();
  if (newUnique && !bestUnique) return answer(true, u"new is unique value");
  if (bestUnique && !newUnique) return answer(false, u"new is not unique value but best is");
  // A relation to another table is preferred to a relation to a constant.
  const bool newStatic = zvPlanStaticArg(aNew->Segment(0)->ArgExpression, aContext);
  const bool bestStatic = zvPlanStaticArg(aBest->Segment(0)->ArgExpression, aContext);
  // Given T.x = U.y and T.z = 5 on two indices that tie so far, the relation through U.y wins.
  if (newStatic && !bestStatic) return answer(false, u"new is literal");
  if (bestStatic && !newStatic) return answer(true, u"old is literal");
  if (aNew->FRelationKeyIsUnique && !aBest->FRelationKeyIsUnique) return answer(true, u"new is unique relation key");
  if (aBest->FRelationKeyIsUnique && !aNew->FRelationKeyIsUnique) return answer(false, u"old is unique relation key");
  // A tie keeps the old relation, so among equals the one found first stays. The branch for alike
  // segments above does the reverse.
  return answer(false, u"relations have similar properties");
}

// ---------------------------------------------------------------------------------------------------------------
// The driver table

bool TzvSqlRowBuilder::IsBetterRowRange(TzvSqlContext* aContext, TzvSqlRowRange* aCandidate, TzvSqlRowRange* aBest) {
  // The first candidate wins without an estimate, so a table that is the sole candidate is not
  // counted here.
  if (aBest == nullptr) {
    if (VerboseLogging()) LogVerbose(u"no previous relation");
    return true;
  }
  // A result of 1 means that aBest should be read first. The candidate is then the better inner
  // table, and since the ordered list is built from inner to outer, it is the one to place now.
  // Null filter lists make ChooseDriverTable collect the filters from the WHERE clause itself.
  return ChooseDriverTable(aCandidate, aBest, nullptr, nullptr, aContext) == 1;
}

// Sets the filter range first and counts afterwards, so the estimate covers the filtered keys. The
// range is not taken off again here, and ChooseDriverTable depends on that when it asks the
// cursors for their range fields.
void TzvSqlRowBuilder::EstimateRangeCount(TzvSqlRowRange* aRange, TzvSqlFactorList* aFilters) {
  if (aFilters != nullptr && !aFilters->empty()) ApplyJoinFilterRange(aRange->FTable, *aFilters);
  aRange->fEstimatedRangeCount = PlanEstimatedKeys(aRange->FTable);
}

// Returns 0 if aA and 1 if aB should be iterated first. The rules in order: a join result drives,
// then a filtered table, then the one that is not a large temporary table, then the smaller
// estimate, which a unique key can override when the sizes are close.
uint8_t TzvSqlRowBuilder::ChooseDriverTable(TzvSqlRowRange* aA, TzvSqlRowRange* aB, TzvSqlFactorList* aFiltersA,
                                            TzvSqlFactorList* aFiltersB, TzvSqlContext* aContext) {
  (void)aContext;
  const bool verbose = VerboseLogging();
  TzvSqlTableProxy* a = aA->FTable;
  TzvSqlTableProxy* b = aB->FTable;
  if (verbose) {
    LogVerbose(u"Deciding on better table for resolving relation between " + TableNameStr(a) + u" and " +
               TableNameStr(b));
    LogVerbose(u"Estimating participating keys ...");
  }
  // Decided before any estimate is made, so the ranges keep the counts they had.
  if (a->IsJoinResult && !b->IsJoinResult) return 0;
  if (b->IsJoinResult && !a->IsJoinResult) return 1;
  // Filters are looked up here if the caller gave neither list. If one is given, the null side is
  // estimated without applying a filter. The clones collected here live until the end of this
  // block, which covers both estimates.
  if (aFiltersA == nullptr && aFiltersB == nullptr) {
    TzvPlanOwnedFactors filtersA, filtersB;
    TzvSqlFactorList relations;
    GetWhereFiltersOnPair(a, b, filtersA.List, filtersB.List, relations);
    EstimateRangeCount(aA, &filtersA.List);
    EstimateRangeCount(aB, &filtersB.List);
  } else {
    EstimateRangeCount(aA, aFiltersA);
    EstimateRangeCount(aB, aFiltersB);
  }
  const uint32_t estA = aA->fEstimatedRangeCount, estB = aB->fEstimatedRangeCount;
  // Must follow the estimates, because these put the filter ranges on the cursors.
  const int32_t rangeA = zvPlanCursorRangeFields(a), rangeB = zvPlanCursorRangeFields(b);
  if (verbose) {
    if (rangeA >= 0) LogVerbose(TableNameStr(a) + u" has " + zvPlanInt(rangeA) + u" filters");
    if (rangeB >= 0) LogVerbose(TableNameStr(b) + u" has " + zvPlanInt(rangeB) + u" filters");
    LogVerbose(TableNameStr(a) + u" has " + zvPlanInt(estA) + u" estimated keys");
    LogVerbose(TableNameStr(b) + u" has " + zvPlanInt(estB) + u" estimated keys");
  }
  const auto picked = [&](uint8_t aResult) {
    if (verbose)
      LogVerbose(u"Picked table \"" + TableNameStr(aResult == 0 ? a : b) + u"\" as the better table to iterate over first");
    return aResult;
  };
  // The feature is on by default, and also on when there is no owner statement to ask.
  const bool filterOrTemp = FOwnerStatement == nullptr ||
                            FOwnerStatement->FeatureEnabled(u"ChooseDriverTableBasedOnFilterOrTemp", true);
  if (filterOrTemp) {
    // Cursors that report -1 fall on the unfiltered side, just like those without a range. If both
    // tables are filtered, or neither is, the decision passes on to the next rule.
    const bool inForceA = rangeA > 0, inForceB = rangeB > 0;
    if (inForceB && !inForceA) {
      if (verbose) LogVerbose(TableNameStr(b) + u" chosen based on filter");
      return picked(1);
    }
    if (inForceA && !inForceB) {
      if (verbose) LogVerbose(TableNameStr(a) + u" chosen based on filter");
      return picked(0);
    }
    // A temporary table with 11 or more estimated keys gives way to a permanent one whatever the
    // other's size. With 10 keys it is still judged by count, so against a table of 5000 keys it
    // drives.
    if (a->IsTemp() && !b->IsTemp() && estA >= 11) {
      if (verbose) LogVerbose(TableNameStr(b) + u" chosen based on the other being a temp");
      return picked(1);
    }
    if (b->IsTemp() && !a->IsTemp() && estB >= 11) {
      if (verbose) LogVerbose(TableNameStr(a) + u" chosen based on the other being a temp");
      return picked(0);
    }
  }
  // The smaller estimate drives; equal estimates go to aA.
  uint8_t result = estB >= estA ? 0 : 1;
  const double smaller = std::min(estA, estB), larger = std::max(estA, estB);
  // Adding 1 keeps the division defined when both estimates are 0, which gives a ratio of 1. The
  // sum is done in double, so the largest 32-bit count does not wrap.
  const double ratio = (smaller + 1) / (larger + 1);
  // Unique keys matter just when the sizes are comparable. Estimates of 10 and 99 give 11/100 =
  // 0.11 and let the key decide; 9 and 999 give 10/1000 = 0.01 and leave the smaller table as the
  // driver. Both ranges need a key relation for the test.
  if (ratio > 0.1 && aA->FKeyRelation != nullptr && aB->FKeyRelation != nullptr) {
    // The table with the unique key is better as the inner one, where each lookup matches few
    // rows, so the other table becomes the driver. If both are unique or neither is, the count
    // decides.
    const bool uniqueA = aA->FKeyRelation->FRelationKeyIsUnique, uniqueB = aB->FKeyRelation->FRelationKeyIsUnique;
    if (uniqueA && !uniqueB) {
      if (verbose) LogVerbose(u"2 is better, unique relation key");
      result = 1;
    } else if (uniqueB && !uniqueA) {
      if (verbose) LogVerbose(u"1 is better, unique relation key");
      result = 0;
    }
  }
  return picked(result);
}

// Collects the WHERE factors that restrict one of the two tables to constants, as clones the
// caller has to free. Without an owner SELECT or a WHERE clause the lists stay as they are.
void TzvSqlRowBuilder::GetWhereFiltersOnPair(TzvSqlTableProxy* aT1, TzvSqlTableProxy* aT2, TzvSqlFactorList& aList1,
                                             TzvSqlFactorList& aList2, TzvSqlFactorList& aRelations) {
  (void)aRelations;
  auto* select = dynamic_cast<TzvSqlSELECT*>(FOwnerSelect);
  TzvSqlCondExp* where = select != nullptr ? select->CondExpWhere() : nullptr;
  if (where == nullptr || where->CondTermCount() == 0) return;
  TzvSqlCondTerm* first = where->CondTerm(0);
  for (TzvSqlCondFactor* factor : first->CondFactorList()) {
    // A filter may narrow a table just if every OR-term contains it, or rows that another term
    // admits would be lost. From (a.x = 1 AND b.y = 2) OR (a.x = 1 AND b.y = 3) only a.x = 1 is
    // taken. Scanning the first term is enough, since a common factor has to appear there.
    bool everywhere = true;
    for (int32_t t = 1; t < where->CondTermCount() && everywhere; ++t) {
      const TzvSqlCondFactorArray& others = where->CondTerm(t)->CondFactorList();
      everywhere = std::any_of(others.begin(), others.end(), [&](TzvSqlCondFactor* f) { return f->Equals(factor); });
    }
    if (!everywhere || dynamic_cast<TzvSqlCPUnique*>(factor->CondPrimary()) != nullptr) continue;
    // The clone is attached to the owner join when there is one, and otherwise to the parent of
    // the original factor.
    TzvSqlNode* parent = FOwnerJoin != nullptr ? static_cast<TzvSqlNode*>(FOwnerJoin) : factor->Parent();
    auto* clone = static_cast<TzvSqlCondFactor*>(factor->Clone(parent));
    try {
      // The first table is asked first, so a factor goes into one list at most. Factors that refer
      // to context variables are left out even if they are constant for the table.
      if (aT1 != nullptr && clone->IsConstantFilterOn(FContext, aT1) && !clone->RefersToContextVars(FContext)) {
        aList1.push_back(clone);
      } else if (aT2 != nullptr && clone->IsConstantFilterOn(FContext, aT2) && !clone->RefersToContextVars(FContext)) {
        aList2.push_back(clone);
      } else {
        // Fits neither table, so it is in no list and nobody else would free it.
        clone->Free();
      }
    } catch (...) {
      // Reached if a check or the push_back throws. The clone is in no list at that point, so it
      // is freed here; clones already listed still belong to the caller.
      clone->Free();
      throw;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The plan log

void TzvSqlRowBuilder::LogIndices() {
  // Returns before touching the tables, since reading the properties of every index is wasted work
  // when nothing is printed.
  if (!VerboseLogging()) return;
  LogVerbose(u"Indices");
  LogVerbose(u"-------");
  for (int32_t s = 0; s < FSources->Count(); ++s) {
    TzvSqlTableProxy* table = FSources->GetItem(s)->FTable;
    TzvPlanIndentScope tableIndent(FOwnerStatement);
    LogVerbose(u"");
    LogVerbose(u"Table: " + TableNameStr(table));
    const int32_t count = table->IndexCount();
    if (count <= 0) {
      LogVerbose(u"No indices");
      continue;
    }
    LogVerbose(u"Indices:");
    TzvPlanIndentScope indexIndent(FOwnerStatement);
    for (int32_t i = 0; i < count; ++i) {
      const TzvString name = table->IndexName(i);
      const TzvPlanIndex index = zvPlanIndexOf(table, name);
      LogVerbose(zvFormat(u"ix#:%d (%s), %s, %s, segments:%d",
                          {i, name, TzvString(zvSqlPlanDupsWord(index.Dups)),
                           TzvString(zvSqlPlanFilterWord(index.Filtered)), index.FieldCount}));
      TzvPlanIndentScope segmentIndent(FOwnerStatement);
      if (index.Segments.empty()) LogVerbose(u"no segments");
      for (size_t k = 0; k < index.Segments.size(); ++k) {
        const TzvSqlIndexSegmentInfo& segment = index.Segments[k];
        LogVerbose(zvFormat(u"seg#:%d, %s, %s, %s, %s",
                            {static_cast<int32_t>(k), table->FieldNC(segment.FieldNo)->Name(),
                             TzvString(zvSqlPlanDirectionWord(segment.Ascending)),
                             TzvString(zvSqlPlanCaseWord(segment.IgnoreCase)),
                             TzvString(zvSqlPlanNullsWord(segment.NullBehaviour))}));
      }
    }
  }
  LogVerbose(u"=======");
}

// Used for the intermediate state and for the result of each pass. A range without a key relation,
// or with one that has no factor, is listed as having none.
void TzvSqlRowBuilder::LogRowRanges(TzvSqlRowRangeList* aList, const TzvString& aTitle) {
  if (!VerboseLogging()) return;
  LogVerbose(u"");
  LogVerbose(aTitle);
  TzvPlanIndentScope listIndent(FOwnerStatement);
  for (int32_t i = 0; i < aList->Count(); ++i) {
    TzvSqlRowRange* range = aList->GetItem(i);
    LogVerbose(TableNameStr(range->FTable));
    TzvSqlKeyRelation* relation = range->FKeyRelation;
    if (relation == nullptr || relation->FCondF == nullptr) {
      LogVerbose(u"No relation found");
      continue;
    }
    LogVerbose(zvFormat(u"Number of columns in relation: %d", {relation->RelationFieldCount()}));
    TzvString line = u"(";
    for (const TzvSqlKeyRelationSegmentData& segment : relation->SegmentData) {
      line += u" Column name:" + (segment.RelationField != nullptr ? segment.RelationField->Name() : TzvString()) +
              u" Primary argument expression:" + zvPlanText(segment.ArgExpression) + u" Operator:" +
              zvSqlPlanRelOpWord(segment.RelationOperator);
      // Checks the argument as well as the operator, so a second bound without an expression is
      // not printed.
      if (segment.RelationOperatorB != PlanOp::roNone && segment.ArgExpressionB != nullptr)
        line += u" Secondary argument expression:" + zvPlanText(segment.ArgExpressionB) + u" Operator:" +
                zvSqlPlanRelOpWord(segment.RelationOperatorB);
    }
    LogVerbose(line + u")");
    LogVerbose(u"Index name:" + relation->FIndexName);
  }
}

namespace {

// aKind is the format string and needs three string places, for column, operator and argument, in
// that order. A missing field or argument prints as empty text.
TzvString zvPlanRelationLine(const char16_t* aKind, TzvSqlFieldProxy* aField, PlanOp aOp, TzvSqlNode* aArg) {
  return zvFormat(aKind, {aField != nullptr ? aField->Name() : TzvString(), TzvString(zvSqlPlanRelOpWord(aOp)),
                          zvPlanText(aArg)});
}

} // namespace

// Writes the complete relation to the verbose log for the comparisons in KeepBetterKeyRelation.
// LogAccessPathRelation prints a shorter form to the normal log for the final path.
void TzvSqlRowBuilder::LogKeyRelation(TzvSqlKeyRelation* aRelation) {
  if (!VerboseLogging()) return;
  LogVerbose(u"---------------");
  LogVerbose(u"Conditional factor:" + zvPlanText(aRelation->FCondF));
  LogVerbose(u"Index name:" + aRelation->FIndexName);
  LogVerbose(zvFormat(u"Columns in the key:%d", {aRelation->FRelationKeyFieldCount}));
  LogVerbose(zvFormat(u"Columns in the relation:%d", {aRelation->RelationFieldCount()}));
  for (const TzvSqlKeyRelationSegmentData& segment : aRelation->SegmentData) {
    LogVerbose(zvPlanRelationLine(u"Primary relation:%s %s %s", segment.RelationField, segment.RelationOperator,
                                  segment.ArgExpression));
    if (segment.RelationOperatorB != PlanOp::roNone)
      LogVerbose(zvPlanRelationLine(u"Secondary relation:%s %s %s", segment.RelationField,
                                    segment.RelationOperatorB, segment.ArgExpressionB));
  }
  LogVerbose(u"===============");
}

// Tests the normal logging level, not the verbose one, because the chosen path is part of the
// regular plan output.
void TzvSqlRowBuilder::LogAccessPathRelation(TzvSqlKeyRelation* aRelation) {
  if (!Logging()) return;
  LogNormal(u"Index name:" + aRelation->FIndexName);
  for (const TzvSqlKeyRelationSegmentData& segment : aRelation->SegmentData) {
    LogNormal(zvPlanRelationLine(u"Primary relation:%s %s %s", segment.RelationField, segment.RelationOperator,
                                 segment.ArgExpression));
    if (segment.RelationOperatorB != PlanOp::roNone)
      LogNormal(zvPlanRelationLine(u"Secondary relation:%s %s %s", segment.RelationField, segment.RelationOperatorB,
                                   segment.ArgExpressionB));
  }
}

// Describes a choice already made by IsBetterKeyRelation and has no influence on it. Its tests run
// in a different order, starting with the unique value, and it may print nothing, for example when
// two alike relations differ in key size alone.
void TzvSqlRowBuilder::LogKeyRelationChoice(TzvSqlKeyRelation* aNew, TzvSqlKeyRelation* aOld) {
  if (!VerboseLogging()) return;
  if (aNew->UniqueValue() && !aOld->UniqueValue()) {
    LogVerboseBool(u"New key is unique", true);
  } else if (aNew->ClosedSegment()) {
    if (!aOld->ClosedSegment())
      LogVerboseBool(u"New key is a closed interval", true);
    else if (aNew->EqualKeyDepth() > aOld->EqualKeyDepth())
      LogVerboseBool(u"New key has more equal segments", true);
    else if (aNew->RelationFieldCount() > aOld->RelationFieldCount())
      LogVerboseBool(u"New key has more segments", true);
  } else if (aNew->FRelationKeyIsUnique && !aOld->FRelationKeyIsUnique) {
    LogVerboseBool(u"New key is unique", true);
  }
}
