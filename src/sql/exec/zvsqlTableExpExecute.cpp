// The row builder's execution: the strategy order, the optimized and the plain nested-loop joins, outer joins,
// the limit, the read counters, the plan log and the full-text CONTAINS scan.
#include "zvsqlTableExpRowBuilder.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "zvllConst.h"
#include "zvllSysUtils.h"
#include "zvllTickCount.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdTokenKeyDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlCPContains.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlRecordHash.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpPools.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableProxy.h"

namespace {

[[noreturn]] void zvExecuteAssert(const char16_t* aWhat) {
  throw EAssertionFailed(TzvString(aWhat) + u" (zvsqlTableExpExecute)");
}

// Puts a saved value back when the scope ends, also on an exception.
template <class T> class TzvExecuteRestore {
public:
  TzvExecuteRestore(T& aTarget, T aValue) noexcept : FTarget(aTarget), FValue(aValue) {}
  ~TzvExecuteRestore() { FTarget = FValue; }
  TzvExecuteRestore(const TzvExecuteRestore&) = delete;
  TzvExecuteRestore& operator=(const TzvExecuteRestore&) = delete;

private:
  T& FTarget;
  T FValue;
};

// The context's generation and read count are the caller's again after the run, however it ends.
class TzvExecuteContextBracket {
public:
  explicit TzvExecuteContextBracket(TzvSqlContext* aContext) noexcept
      : FContext(aContext), FGeneration(aContext->Generation()), FRecordsRead(aContext->RecordsRead) {}
  ~TzvExecuteContextBracket() {
    FContext->SetGeneration(FGeneration);
    FContext->RecordsRead = FRecordsRead;
  }
  TzvExecuteContextBracket(const TzvExecuteContextBracket&) = delete;
  TzvExecuteContextBracket& operator=(const TzvExecuteContextBracket&) = delete;

private:
  TzvSqlContext* FContext;
  int32_t FGeneration;
  int64_t FRecordsRead;
};

// The key descriptor of aTable's current index when that index holds one key per word and record; nil otherwise.
const TzvMainIndexTokenKeyDescriptor* zvExecuteFulltextKey(TzvSqlTableProxy* aTable) {
  TzvSqlAbstractCursor* cursor = aTable->Cursor();
  int32_t id = -1;
  if (cursor == nullptr || cursor->sbcGetIndexID(id) != 0 || id < 0) return nullptr;
  TzvDataDictionary* dictionary = cursor->Dictionary();
  if (dictionary == nullptr || dictionary->IndicesDescriptor() == nullptr) return nullptr;
  TzvMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (indices->IndexDescriptor(i)->Number() == id)
      return dynamic_cast<const TzvMainIndexTokenKeyDescriptor*>(indices->IndexDescriptor(i)->KeyDescriptor());
  return nullptr;
}

// A full-text search key: the word's length in UTF-16 units, then its units, little-endian 16-bit words, with room
// behind the word for the longest key of the index.
std::vector<uint8_t> zvExecuteWordKey(const TzvString& aWord, int32_t aMaxTokenSize) {
  const size_t words = std::max(aWord.size() + 1, static_cast<size_t>(aMaxTokenSize) + 3) + 1024;
  std::vector<uint8_t> key(words * 2, 0);
  const auto put = [&](size_t aAt, uint16_t aValue) {
    key[aAt * 2] = static_cast<uint8_t>(aValue & 0xFF);
    key[aAt * 2 + 1] = static_cast<uint8_t>(aValue >> 8);
  };
  put(0, static_cast<uint16_t>(std::min<size_t>(aWord.size(), 0xFFFF)));
  for (size_t i = 0; i < aWord.size(); ++i) put(i + 1, static_cast<uint16_t>(aWord[i]));
  return key;
}

// The row handler of an enclosing run of the same builder comes back when a run ends, however it ends.
struct TzvExecuteRunHandler {
  const TzvSqlRowBuilderCallback*& Slot;
  const TzvSqlRowBuilderCallback* Saved;
  ~TzvExecuteRunHandler() { Slot = Saved; }
};

// The record hashes of a run; the builder's pointers to them are cleared when the run ends.
class TzvExecuteHash {
public:
  explicit TzvExecuteHash(TzvNRecordHash*& aSlot) : FSlot(aSlot) {}
  ~TzvExecuteHash() { FSlot = nullptr; }
  TzvExecuteHash(const TzvExecuteHash&) = delete;
  TzvExecuteHash& operator=(const TzvExecuteHash&) = delete;

  TzvNRecordHash* Make(std::initializer_list<TzvSqlTableProxy*> aTables) {
    FHash = std::make_unique<TzvNRecordHash>();
    for (TzvSqlTableProxy* table : aTables) FHash->AddTable(table);
    FSlot = FHash.get();
    return FSlot;
  }
  TzvNRecordHash* Get() const noexcept { return FHash.get(); }

private:
  TzvNRecordHash*& FSlot;
  std::unique_ptr<TzvNRecordHash> FHash;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Execute

void TzvSqlRowBuilder::Execute(TzvSqlContext* aContext, bool aUseIndex, const TzvSqlRowBuilderCallback& aLoopProc,
                               TzvSqlOuterJoinMode aOuterJoinMode, void* aUserData, int32_t& aRecordsRead) {
  if (aContext == nullptr) zvExecuteAssert(u"Row build without a context");
  if (aOuterJoinMode != TzvSqlOuterJoinMode::jmNone && FSources->Count() != 2)
    zvExecuteAssert(u"Outer join without exactly two sources");
  // A run of one planned range (asked here first: every other run pays its shape tests only).
  if (aOuterJoinMode == TzvSqlOuterJoinMode::jmNone && RunOneRange(aContext, aLoopProc, aUserData, aRecordsRead))
    return;
  TzvExecuteContextBracket bracket(aContext);
  aContext->IncGeneration();
  FOuterJoinMode = aOuterJoinMode;
  FContext = aContext;
  // The caller's handler is valid for the run; the one of an enclosing run of this builder comes back after it.
  const TzvExecuteRunHandler runHandler{fRunRowHandler, fRunRowHandler};
  if (aLoopProc) {
    fRunRowHandler = &aLoopProc;
  } else {
    fRunRowHandler = nullptr;
    if (!InnerRowHandler) InnerRowHandler = [this](void* aCookie) { return WriteResultRow(aCookie); };
  }
  // A nil cookie reaches the row handler as the builder on every path.
  void* cookie = aUserData != nullptr ? aUserData : this;
  FRowCookie = cookie;
  const int64_t sourcesReadBefore = FSources->FRecordsRead;

  // The run's elapsed time only for a statement that logs, and the plan lines below made once: an inner run of a
  // correlated subquery would otherwise build three texts and read the clock twice per outer row. The plan's header
  // only for a statement that logs (the strategy lines below go to the statement's log whatever it does with them).
  // A first-pass-only builder past its first pass logs nothing (LogNormal drops its lines): neither the log's state
  // nor the lines are asked for.
  const bool quiet = FLogFirstPassOnly && NotFirstPass;
  const bool logging = !quiet && Logging();
  if (logging) WritePlanHeader();
  static const TzvString hashUnsuitable(u"Hash join deemed unsuitable");
  static const TzvString mergeUnsuitable(u"Merge join deemed unsuitable");
  static const TzvString standardJoin(u"Using standard join");

  if (FJoinCondition != nullptr) {
    const bool pair = FSources->Count() == 2 && !FLogFirstPassOnly;
    if (pair && TryHashJoin(aUseIndex, aOuterJoinMode, aLoopProc, aUserData, aRecordsRead)) return;
    if (!quiet) LogNormal(hashUnsuitable);
    if (pair && TryMergeJoin(aUseIndex, aOuterJoinMode, aLoopProc, aUserData, aRecordsRead)) return;
    if (!quiet) {
      LogNormal(mergeUnsuitable);
      LogNormal(standardJoin);
    }
  }

  StartRunCounts();

  // Outer-join marks, set afresh by every run.
  FSources->FOuterJoin = aOuterJoinMode != TzvSqlOuterJoinMode::jmNone;
  for (TzvSqlRowRange* range : FSources->FList) {
    range->FOuter = false;
    range->FOpposite = nullptr;
  }
  if (aOuterJoinMode == TzvSqlOuterJoinMode::jmLeft || aOuterJoinMode == TzvSqlOuterJoinMode::jmFull) {
    FSources->GetItem(0)->FOuter = true;
    FSources->GetItem(0)->FOpposite = FSources->GetItem(1)->FTable;
  } else if (aOuterJoinMode == TzvSqlOuterJoinMode::jmRight) {
    FSources->GetItem(1)->FOuter = true;
    FSources->GetItem(1)->FOpposite = FSources->GetItem(0)->FTable;
  }

  const uint64_t startTick = logging ? zvGetTickCount64() : 0;
  Plan(aUseIndex);

  // The plain loop serves a FULL join, an outer join whose condition has several OR'ed parts (each part's optimized
  // join would write its own NULL row for a record another part matched) and the full-text scan.
  if (aOuterJoinMode == TzvSqlOuterJoinMode::jmFull ||
      (aOuterJoinMode != TzvSqlOuterJoinMode::jmNone && FJoinCondition != nullptr &&
       FJoinCondition->CondTermCount() > 1) ||
      ContainsSearch != nullptr)
    WasOptimized = false;

  if (WasOptimized)
    RunOptimized(cookie);
  else
    RunPlain(cookie);

  AddRecordsRead(aRecordsRead, sourcesReadBefore);
  // The footer as the header: for a statement that logs; a first-pass-only builder (a column subquery's, which
  // runs once per outer row) marks its pass whether or not.
  if (logging)
    WritePlanFooter(static_cast<int64_t>(zvGetTickCount64() - startTick));
  else if (FLogFirstPassOnly)
    NotFirstPass = true;
}

void TzvSqlRowBuilder::StartRunCounts() {
  ReadReversed = false;
  LimitReached = false;
  FRecordRead = 0;
  FContext->RecordsRead = 0;
  RecordsWritten = 0;
  // The same handler for every run: made by the first.
  if (!RowHandler) RowHandler = [this](void* aCookie) { return HandleRow(aCookie); };
}

void TzvSqlRowBuilder::AddRecordsRead(int32_t& aRecordsRead, int64_t aSourcesReadBefore) const {
  int64_t sum = static_cast<int64_t>(aRecordsRead) + FRecordRead;
  if (sum > INT32_MAX) {
    aRecordsRead = INT32_MAX;
  } else {
    sum += FSources->FRecordsRead - aSourcesReadBefore;
    aRecordsRead = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
  }
}

void TzvSqlRowBuilder::WritePlanHeader() {
  if (!Logging() || (FLogFirstPassOnly && NotFirstPass)) return;
  LogNormal(u"");
  LogNormal(u"Processing row build on behalf of");
  TzvString owner;
  if (FOwnerJoin != nullptr)
    owner = FOwnerJoin->ToString();
  else if (FOwnerSelect != nullptr)
    owner = FOwnerSelect->ToString();
  FOwnerStatement->Indent();
  LogNormal(owner);
  FOwnerStatement->Outdent();
  LogNormal(u"");
  FOwnerStatement->Indent();
  LogNormal(u"Participating tables:");
  TzvString tables;
  const bool verbose = VerboseLogging();
  for (TzvSqlRowRange* range : FSources->FList) {
    tables += TableNameStr(range->FTable) + u", ";
    if (verbose)
      LogVerbose(TableNameStr(range->FTable) + u" - Rows in table: " +
                 zvFormat(u"%.0n", {static_cast<double>(range->FTable->GetRecordCount())}));
  }
  LogNormal(tables);
  FOwnerStatement->Outdent();
  LogNormal(u"");
}

void TzvSqlRowBuilder::WritePlanFooter(int64_t aElapsedMs) {
  if (Logging()) {
    LogNormal(zvFormat(u"Rows written: %.0n", {static_cast<double>(RecordsWritten)}));
    LogNormal(u"Elapsed in rowbuilder:" + zvIntToDecStr(static_cast<long long>(aElapsedMs)));
    LogNormal(u"");
    if (FLogFirstPassOnly && VerboseLogging()) {
      LogVerbose(u"Rowset used as column sub-query - only this first pass is logged");
      LogVerbose(u"");
      NotFirstPass = true;
    }
  }
  if (FLogFirstPassOnly) NotFirstPass = true;
}

// ---------------------------------------------------------------------------------------------------------------
// Row handlers

bool TzvSqlRowBuilder::HandOn(void* aCookie) {
  if (LimitReached) return false;
  bool result = fRunRowHandler != nullptr ? (*fRunRowHandler)(aCookie) : InnerRowHandler(aCookie);
  if (result && Limit >= 0 && RecordsWritten >= LimitEnd()) {
    LimitReached = true;
    result = false;
  }
  return result;
}

bool TzvSqlRowBuilder::HandleRow(void* aCookie) {
  if (DupList != nullptr && !FirstCondTerm && DupList->Exists()) return true;
  const bool result = HandOn(aCookie);
  if (DupList != nullptr && !LastCondTerm) DupList->Add();
  if (RecListL != nullptr) RecListL->Add();
  if (RecListR != nullptr) RecListR->Add();
  return result;
}

bool TzvSqlRowBuilder::WriteUnmatchedRow(void* aCookie) {
  auto* matched = static_cast<TzvNRecordHash*>(aCookie);
  if (!matched->Exists()) HandOn(FRowCookie);
  return !LimitReached;
}

// ---------------------------------------------------------------------------------------------------------------
// Planned state

bool TzvSqlRowBuilder::FullyOptimized() {
  if (FJoinCondition == nullptr) return true;
  for (int32_t i = 0; i < FJoinCondition->CondTermCount(); ++i) {
    auto* ordered = static_cast<TzvSqlRowRangeList*>(FJoinCondition->CondTerm(i)->OrderedSources);
    if (ordered == nullptr) continue;
    for (const TzvSqlRowRange* range : ordered->FList)
      if (range->FKeyRelation == nullptr) {
        if (VerboseLogging()) LogVerbose(u"Not fully optimized");
        return false;
      }
  }
  return true;
}

void TzvSqlRowBuilder::CopyBackKeyRelations() {
  for (TzvSqlRowRange* range : FSources->FList) range->FKeyRelationRef = nullptr;
  if (FJoinCondition == nullptr) return;
  for (int32_t i = 0; i < FJoinCondition->CondTermCount(); ++i) {
    auto* ordered = static_cast<TzvSqlRowRangeList*>(FJoinCondition->CondTerm(i)->OrderedSources);
    if (ordered == nullptr) continue;
    for (int32_t j = ordered->Count() - 2; j >= 0; --j) {
      TzvSqlRowRange* planned = ordered->GetItem(j);
      if (planned->FKeyRelation == nullptr) continue;
      for (TzvSqlRowRange* source : FSources->FList)
        if (source->FTable == planned->FTable) source->FKeyRelationRef = planned->FKeyRelation;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The optimized join

void TzvSqlRowBuilder::Plan(bool aUseIndex) {
  const bool planning = !OptimizeCalled;
  Optimize(aUseIndex, FContext);
  // The key relations handed back serve only the automatic join indices below, which only the planning run asks
  // for; a later run keeps the plan and with it the relations the planning run handed back.
  if (aUseIndex && planning) CopyBackKeyRelations();
  // Automatic join indices only while the plan leaves a level without a key, and only in the run that planned: the
  // outermost level of a join never has a key, so asking again on every later run would plan every run anew, while
  // the indices added once stay on the tables.
  if (!planning || NotFirstPass || (WasOptimized && FullyOptimized())) return;
  if (aUseIndex && AddAutoJoinIndices()) {
    OptimizeCalled = false;
    Optimize(aUseIndex, FContext);
    FillPlannedJoinIndices();
  }
}

void TzvSqlRowBuilder::FillPlannedJoinIndices() {
  // The automatic indices come empty; those the plan reads through are filled now, before the first row is read
  // (as the plan saw the tables), and the others only if something makes them active later.
  if (FJoinCondition == nullptr) return;
  for (int32_t i = 0; i < FJoinCondition->CondTermCount(); ++i) {
    auto* ordered = static_cast<TzvSqlRowRangeList*>(FJoinCondition->CondTerm(i)->OrderedSources);
    if (ordered == nullptr) continue;
    for (TzvSqlRowRange* range : ordered->FList) {
      if (range->FKeyRelation == nullptr || !range->FTable->HasExternalIndices()) continue;
      const uint64_t start = zvGetTickCount64();
      if (range->FTable->FillExternalIndex(range->FKeyRelation->FIndexName) && Logging())
        LogNormal(u" Filled index " + range->FKeyRelation->FIndexName + u" of table " + TableNameStr(range->FTable) +
                  u" elapsed:" + zvIntToDecStr(static_cast<long long>(zvGetTickCount64() - start)));
    }
  }
}

namespace {

// A filter list owned until it is handed to a range: its factors are freed with it.
struct TzvExecuteFilterListFree {
  void operator()(std::vector<TzvObject*>* aList) const {
    for (TzvObject* factor : *aList)
      if (factor != nullptr) factor->Free();
    delete aList;
  }
};
using TzvExecuteFilterList = std::unique_ptr<std::vector<TzvObject*>, TzvExecuteFilterListFree>;

// The global filters of a term's ranges are released when its join ends, however it ends: a run's own list is
// freed, a list the builder keeps is only let go of.
class TzvExecuteGlobalFilters {
public:
  explicit TzvExecuteGlobalFilters(TzvSqlRowRangeList* aList) noexcept : FList(aList) {}
  ~TzvExecuteGlobalFilters() {
    for (TzvSqlRowRange* range : FList->FList) {
      if (range->GlobalListKept) {
        range->fGLobalList = nullptr;
        range->GlobalListKept = false;
      } else {
        range->SetGlobalFilters(nullptr);
      }
    }
  }
  TzvExecuteGlobalFilters(const TzvExecuteGlobalFilters&) = delete;
  TzvExecuteGlobalFilters& operator=(const TzvExecuteGlobalFilters&) = delete;

private:
  TzvSqlRowRangeList* FList;
};

// Lends a range the builder's kept filter list for the run (TzvExecuteGlobalFilters lets go of it).
void zvExecuteLendFilters(TzvSqlRowRange* aRange, std::vector<TzvObject*>* aKept) {
  if (aRange->fGLobalList != nullptr) aRange->SetGlobalFilters(nullptr);
  aRange->fGLobalList = aKept;
  aRange->GlobalListKept = true;
}

// A filter clone holding a nested query is not kept between runs: the query binds and reads per run.
bool zvExecuteHoldsQuery(TzvObject* aFactor) {
  bool found = false;
  static_cast<TzvSqlNode*>(aFactor)->Traverse(
      [&found](TzvSqlNode* aNode, void*) {
        if (!found && (dynamic_cast<TzvSqlTableExp*>(aNode) != nullptr || dynamic_cast<TzvSqlSELECT*>(aNode) != nullptr))
          found = true;
      },
      nullptr, true);
  return found;
}

} // namespace

std::vector<TzvObject*>* TzvSqlRowBuilder::KeptWhereFilters(TzvSqlTableProxy* aTable) {
  for (const TKeptWhereFilters& kept : fKeptWhereFilters)
    if (kept.Table == aTable) return kept.List;
  TzvExecuteFilterList filters(new std::vector<TzvObject*>);
  TzvSqlFactorList unused, relations;
  GetWhereFiltersOnPair(aTable, nullptr, *filters, unused, relations);
  const bool keepable = std::none_of(filters->begin(), filters->end(), zvExecuteHoldsQuery);
  fKeptWhereFilters.push_back({aTable, keepable ? filters.release() : nullptr});
  return fKeptWhereFilters.back().List;
}

void TzvSqlRowBuilder::FreeKeptWhereFilters() noexcept {
  for (TKeptWhereFilters& kept : fKeptWhereFilters) TzvExecuteFilterList release(kept.List);
  fKeptWhereFilters.clear();
}

inline void TzvSqlRowBuilder::JoinTerm(TzvSqlRowRangeList* aOrdered, TzvSqlCondTerm* aTerm,
                                const TzvSqlRowBuilderCallback& aRows, void* aCookie, bool aProcess) {
  if (aProcess) {
    const int64_t before = aOrdered->FRecordsRead;
    aOrdered->Join(FContext, aTerm, aRows, aCookie, ReadReversed);
    FRecordRead += aOrdered->FRecordsRead - before;
  }
  FContext->RecordsRead = FRecordRead;
  FirstCondTerm = false;
}

void TzvSqlRowBuilder::RunOptimized(void* aCookie) {
  // Asked once per run (an inner run of a correlated subquery comes here once per outer row).
  const bool verbose = VerboseLogging();
  if (verbose) LogVerbose(u"Was optimized");
  if (LimitDependsOnMatchingSort) {
    const TzvSqlSortedState order = KeyRelationOutputOrder(nullptr);
    if (order == TzvSqlSortedState::ssUnordered)
      Limit = -1;
    else if (order == TzvSqlSortedState::ssReversed)
      ReadReversed = true;
  }
  const int32_t terms = FJoinCondition != nullptr ? FJoinCondition->CondTermCount() : 0;
  TzvExecuteHash duplicates(DupList);
  if (terms >= 2) {
    duplicates.Make({});
    for (TzvSqlRowRange* range : FSources->FList) duplicates.Get()->AddTable(range->FTable);
  }
  // WHERE filters narrow the side an outer join preserves only: on the other side they would reject the partners
  // before the NULL row is made.
  TzvSqlTableProxy* preserved = nullptr;
  if (FOuterJoinMode == TzvSqlOuterJoinMode::jmLeft) preserved = FSources->GetItem(0)->FTable;
  if (FOuterJoinMode == TzvSqlOuterJoinMode::jmRight) preserved = FSources->GetItem(1)->FTable;
  const bool noProcessing = zvSqlNoProcessingCounter() > 0;
  FirstCondTerm = true;
  for (int32_t i = 0; i < terms; ++i) {
    TzvSqlCondTerm* term = FJoinCondition->CondTerm(i);
    auto* ordered = static_cast<TzvSqlRowRangeList*>(term->OrderedSources);
    if (ordered == nullptr) zvExecuteAssert(u"Optimized join without a plan");
    LastCondTerm = i == terms - 1;
    ordered->FOuterJoin = FOuterJoinMode != TzvSqlOuterJoinMode::jmNone;
    ordered->IdentitiesOnly = IdentitiesOnly;
    // Counted rows pass by HandleRow, which then has nothing to do: one AND-term drops no duplicates, no limit ends
    // the run, no outer join keeps a list of matched records.
    ordered->CountRows =
        IdentitiesOnly && terms == 1 && Limit < 0 && DupList == nullptr && RecListL == nullptr && RecListR == nullptr
            ? CountHandler
            : nullptr;
    TzvExecuteGlobalFilters release(ordered);
    TzvSqlFactorList scratch;
    for (TzvSqlRowRange* range : ordered->FList) {
      // The run's own list only where the builder keeps none for the table (no allocation per run otherwise).
      const bool filtered = preserved == nullptr || range->FTable == preserved;
      std::vector<TzvObject*>* kept = filtered ? KeptWhereFilters(range->FTable) : nullptr;
      TzvExecuteFilterList filters(kept == nullptr ? new std::vector<TzvObject*> : nullptr);
      if (filtered && kept == nullptr) {
        TzvExecuteFilterList relations(new std::vector<TzvObject*>);
        GetWhereFiltersOnPair(range->FTable, nullptr, *filters, scratch, *relations);
      }
      for (TzvObject* factor : scratch)
        if (factor != nullptr) factor->Free();
      scratch.clear();
      const std::vector<TzvObject*>& used = kept != nullptr ? *kept : *filters;
      if (verbose) {
        LogVerbose(u"Global join filters on table \"" + range->FTable->Name() + u"\"");
        if (FOwnerStatement != nullptr) FOwnerStatement->Indent();
        for (TzvObject* factor : used) LogVerbose(static_cast<TzvSqlCondFactor*>(factor)->ToString());
        if (used.empty()) LogVerbose(u"  (none)");
        if (FOwnerStatement != nullptr) FOwnerStatement->Outdent();
      }
      if (kept != nullptr) {
        zvExecuteLendFilters(range, kept);
      } else {
        range->SetGlobalFilters(filters.release());
      }
    }
    JoinTerm(ordered, term, RowHandler, aCookie, !noProcessing);
  }
  SortedState = TzvSqlSortedState::ssUnordered;
  if (terms == 1) {
    auto* ordered = static_cast<TzvSqlRowRangeList*>(FJoinCondition->CondTerm(0)->OrderedSources);
    if (ordered->Count() == 0 || ordered->GetItem(0)->IterateCalled <= 1) CheckCurrentIndexOrder();
  }
  if (SortedState == TzvSqlSortedState::ssReversed)
    ReadReversed = true;
  else if (SortedState == TzvSqlSortedState::ssUnordered && LimitDependsOnMatchingSort)
    Limit = -1;
}

bool TzvSqlRowBuilder::RunOneRange(TzvSqlContext* aContext, const TzvSqlRowBuilderCallback& aLoopProc,
                                   void* aUserData, int32_t& aRecordsRead) {
  // The run's shape, asked before anything changes: a planned, optimized AND-term over one table whose WHERE
  // filters the builder keeps, and nothing that Execute or RunOptimized would hash, order, limit by an order or read
  // by a full-text index.
  if (!OptimizeCalled || !WasOptimized || FJoinCondition == nullptr || ContainsSearch != nullptr ||
      LimitDependsOnMatchingSort || DupList != nullptr || RecListL != nullptr || RecListR != nullptr ||
      FSources->Count() != 1 || FJoinCondition->CondTermCount() != 1)
    return false;
  TzvSqlCondTerm* term = FJoinCondition->CondTerm(0);
  auto* ordered = static_cast<TzvSqlRowRangeList*>(term->OrderedSources);
  if (ordered == nullptr || ordered->Count() != 1) return false;
  // A first-pass-only builder past its first pass logs nothing; any other run only while its statement does not
  // log (the plan's header, footer and verbose lines are the general way's).
  const bool quiet = FLogFirstPassOnly && NotFirstPass;
  if (!quiet && (Logging() || VerboseLogging())) return false;
  TzvSqlRowRange* range = ordered->GetItem(0);
  std::vector<TzvObject*>* kept = KeptWhereFilters(range->FTable);
  if (kept == nullptr) return false;

  // Execute's steps for such a run.
  TzvExecuteContextBracket bracket(aContext);
  aContext->IncGeneration();
  FOuterJoinMode = TzvSqlOuterJoinMode::jmNone;
  FContext = aContext;
  const TzvExecuteRunHandler runHandler{fRunRowHandler, fRunRowHandler};
  const TzvSqlRowBuilderCallback* rows = &aLoopProc;
  if (aLoopProc) {
    fRunRowHandler = &aLoopProc;
  } else {
    fRunRowHandler = nullptr;
    if (!InnerRowHandler) InnerRowHandler = [this](void* aCookie) { return WriteResultRow(aCookie); };
    rows = &InnerRowHandler;
  }
  void* cookie = aUserData != nullptr ? aUserData : this;
  FRowCookie = cookie;
  const int64_t sourcesReadBefore = FSources->FRecordsRead;
  if (!quiet) {
    // The strategy lines go to the statement's log, which drops them while it does not log.
    static const TzvString hashUnsuitable(u"Hash join deemed unsuitable");
    static const TzvString mergeUnsuitable(u"Merge join deemed unsuitable");
    static const TzvString standardJoin(u"Using standard join");
    LogNormal(hashUnsuitable);
    LogNormal(mergeUnsuitable);
    LogNormal(standardJoin);
  }
  StartRunCounts();
  FSources->FOuterJoin = false;
  TzvSqlRowRange* source = FSources->GetItem(0);
  source->FOuter = false;
  source->FOpposite = nullptr;

  // RunOptimized's steps for its one term.
  FirstCondTerm = true;
  LastCondTerm = true;
  ordered->FOuterJoin = false;
  ordered->IdentitiesOnly = IdentitiesOnly;
  ordered->CountRows = IdentitiesOnly && Limit < 0 ? CountHandler : nullptr;
  {
    const TzvExecuteGlobalFilters release(ordered);
    zvExecuteLendFilters(range, kept);
    // Without a limit HandleRow only hands the row on (this shape keeps no duplicate or outer-join lists): the
    // run's handler takes the rows itself.
    JoinTerm(ordered, term, Limit < 0 ? *rows : RowHandler, cookie, zvSqlNoProcessingCounter() <= 0);
  }
  SortedState = TzvSqlSortedState::ssUnordered;
  if (range->IterateCalled <= 1) CheckCurrentIndexOrder();
  if (SortedState == TzvSqlSortedState::ssReversed) ReadReversed = true;

  AddRecordsRead(aRecordsRead, sourcesReadBefore);
  // Execute's footer without logging: a first-pass-only builder marks its pass.
  if (FLogFirstPassOnly) NotFirstPass = true;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The plain nested loop

void TzvSqlRowBuilder::RunPlain(void* aCookie) {
  if (VerboseLogging()) LogVerbose(u"Was not optimized");
  SortedState = TzvSqlSortedState::ssOrdered;
  switch (SelectOutputOrderIndex(OrderByScope)) {
  case TzvSqlSortedState::ssUnordered:
    if (LimitDependsOnMatchingSort) Limit = -1;
    SortedState = TzvSqlSortedState::ssUnordered;
    break;
  case TzvSqlSortedState::ssReversed:
    ReadReversed = true;
    break;
  default:
    break;
  }
  TzvExecuteHash left(RecListL), right(RecListR);
  TzvSqlTableProxy* leftTable = FSources->Count() > 0 ? FSources->GetItem(0)->FTable : nullptr;
  TzvSqlTableProxy* rightTable = FSources->Count() > 1 ? FSources->GetItem(1)->FTable : nullptr;
  if (FOuterJoinMode == TzvSqlOuterJoinMode::jmLeft || FOuterJoinMode == TzvSqlOuterJoinMode::jmFull)
    left.Make({leftTable});
  if (FOuterJoinMode == TzvSqlOuterJoinMode::jmRight || FOuterJoinMode == TzvSqlOuterJoinMode::jmFull)
    right.Make({rightTable});
  if (FJoinCondition != nullptr) {
    std::vector<TzvSqlTableProxy*> tables;
    tables.reserve(FSources->FList.size());
    for (TzvSqlRowRange* range : FSources->FList) tables.push_back(range->FTable);
    FJoinCondition->SetLevelDep(FContext, tables);
  }
  {
    TzvExecuteRestore<int32_t> level(Level, FSources->Count() - 1);
    Level = FSources->Count() - 1;
    if (Level >= 0) IterateLevel(aCookie);
  }
  // In no-processing mode no record is read, the preserved side included.
  if (zvSqlNoProcessingCounter() > 0) return;
  const auto unmatched = [this](void* aHash) { return WriteUnmatchedRow(aHash); };
  if (left.Get() != nullptr && !LimitReached) {
    rightTable->NullRecord();
    leftTable->Iterate(unmatched, left.Get(), false, false);
  }
  if (right.Get() != nullptr && !LimitReached) {
    leftTable->NullRecord();
    rightTable->Iterate(unmatched, right.Get(), false, false);
  }
}

void TzvSqlRowBuilder::IterateLevel(void* aCookie) {
  if (zvSqlNoProcessingCounter() > 0) return;
  TzvSqlRowRange* range = FSources->GetItem(Level);
  if (ContainsSearch != nullptr)
    IterateContainsSearch(FContext, range->FTable, aCookie);
  else
    range->Iterate([this](void* aC) { return ProcessLevelRecord(aC); }, aCookie, ReadReversed);
}

bool TzvSqlRowBuilder::ProcessLevelRecord(void* aCookie) {
  if (LimitReached) return false;
  ++FRecordRead;
  FContext->RecordsRead = FRecordRead;
  if ((FRecordRead & 1023) == 0) zvSqlJoinDeadlineCheck()();
  if (Level > 0) {
    if (FOuterJoinMode != TzvSqlOuterJoinMode::jmNone || FJoinCondition == nullptr ||
        FJoinCondition->AsBooleanLevel(Level, FContext) == TzvSqlTriStateBool::tsbTrue) {
      --Level;
      IterateLevel(aCookie);
      ++Level;
    }
  } else if (FJoinCondition == nullptr || FJoinCondition->AsBoolean(FContext) == TzvSqlTriStateBool::tsbTrue) {
    RowHandler(aCookie);
  }
  if (Limit < 0 || RecordsWritten < LimitEnd()) return true;
  LimitReached = true;
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// The CONTAINS scan

void TzvSqlRowBuilder::IterateContainsSearch(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, void* aCookie) {
  TzvSqlCPContains* search = ContainsSearch;
  const TzvString indexName = search->IndexNameStr();
  aTable->SetIndex(indexName);
  const TzvMainIndexTokenKeyDescriptor* tokenKey = zvExecuteFulltextKey(aTable);
  if (tokenKey == nullptr)
    throw EzvSqlException(
        u"The index \"%s\" is not a full-text index. Only full-text indices can be used in a CONTAINS clause",
        {indexName});
  TzvSqlCurrentContainsScope current(search);
  TzvSqlAbstractCursor* cursor = aTable->Cursor();
  const auto collect = [this](void* aSet, TzvRefNr aRefNr, PzvKeyBuffer aKey) {
    return CollectRefNr(aSet, aRefNr, aKey);
  };
  const auto check = [](TzvResult aResult) {
    if (aResult != 0) throw EzvSqlTableProxyException(aResult);
  };
  FContainsKeys = 0;
  auto result = std::make_unique<TzvSqlRefNrSet>();
  {
    // The range is the table's again when the collection ends, however it ends.
    struct TzvRangeReset {
      TzvSqlAbstractCursor* Cursor;
      ~TzvRangeReset() { Cursor->sbcRangeReset(); }
    } reset{cursor};
    for (int32_t t = 0; t < search->TermCount(); ++t) {
      TzvSqlFullTextSearchTerm* term = search->Term(t);
      auto termSet = std::make_unique<TzvSqlRefNrSet>();
      for (int32_t j = 0; j < term->FactorCount(); ++j) {
        TzvSqlFullTextSearchFactor* factor = term->Factor(j);
        TzvVariant value;
        factor->Expr()->GetValue(aContext, value);
        const TzvString word = value.IsNull() ? TzvString() : value.ToString();
        std::vector<uint8_t> key = zvExecuteWordKey(word, tokenKey->MaxTokenSize());
        const int32_t partial = factor->StartsWith() ? static_cast<int32_t>(word.size()) : 0;
        cursor->sbcRangeReset();
        check(cursor->sbcRangeSet(1, partial, true, key.data(), true, 1, partial, true, key.data(), true));
        auto factorSet = std::make_unique<TzvSqlRefNrSet>();
        check(aTable->IterateIndex(collect, factorSet.get()));
        if (j > 0) {
          termSet->Intersect(*factorSet, factor->Negated());
        } else if (factor->Negated()) {
          cursor->sbcRangeReset();
          check(aTable->IterateIndex(collect, termSet.get()));
          termSet->Intersect(*factorSet, true);
        } else {
          termSet.swap(factorSet);
        }
      }
      result->Add(*termSet);
    }
  }
  result->Iterate([&](TzvRefNr aRefNr, void*) { ProcessContainsMatch(aRefNr, aCookie); }, nullptr);
}

bool TzvSqlRowBuilder::CollectRefNr(void* aCookie, TzvRefNr aRefNr, PzvKeyBuffer) {
  if ((++FContainsKeys & 1023) == 0) zvSqlJoinDeadlineCheck()();
  static_cast<TzvSqlRefNrSet*>(aCookie)->Add(aRefNr);
  return true;
}

void TzvSqlRowBuilder::ProcessContainsMatch(TzvRefNr aRefNr, void* aCookie) {
  if (LimitReached) return;
  TzvSqlTableProxy* table = FSources->GetItem(Level)->FTable;
  // A record another session deleted since the collection is no match any more (the read answers or raises it).
  TzvResult read = 0;
  try {
    read = table->GetRecordByIDDirect(aRefNr);
  } catch (const EzvBaseException& e) {
    if (e.ErrorCode() != zvrcRecordDeleted) throw;
    read = zvrcRecordDeleted;
  }
  if (read == zvrcRecordDeleted) return;
  if (read != 0) throw EzvSqlTableProxyException(read);
  table->ClearNoRecordFlag();
  ProcessLevelRecord(aCookie);
}
