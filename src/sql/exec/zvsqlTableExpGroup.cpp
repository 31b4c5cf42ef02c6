// The SELECT node's aggregate paths: the sort-based GROUP BY (a grouping table ordered on the grouping columns and
// one scan that detects group boundaries), aggregate queries without GROUP BY (the COUNT(*) shortcut, aggregation
// while the row builder runs with the MIN/MAX one-row read, aggregation over an intermediate table).
//
// Decisions:
// - The row builder is asked for grouping order through a key whose field numbers are the positions of the grouping
//   columns in the ORDER BY scope (the scope holds their output names), the form the builder's order check reads.
//   With one source the grouping table then gets "TempGroupByIndex" instead of a sort.
// - COUNT(*) is counted by its accumulator's increment; its Double column in the grouping table stays unfilled.
// - The group's result row is written with the context's generation raised, so that a correlated subquery of the
//   select list is computed afresh for every group.
// - The MIN/MAX one-row read counts only rows whose argument is not NULL, so it reads past NULL keys that an
//   index places first.
// - TOP applies to the one-row result as well (TOP 0 gives no row).
#include "zvsqlTableExpSelect.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "zvllSysUtils.h"
#include "zvllTickCount.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlAggregate.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFactors.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlIn.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpRunShared.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"
#include "zvsqlVarCmp.h"
#include "zvsrIndexEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableCursor.h"

namespace {

using FTy = TzvFieldType;

// A node list freed with its holder (it does not own the aggregates it lists).
struct TzvGroupNodeFree {
  void operator()(TzvSqlNode* aNode) const noexcept { aNode->Free(); }
};
using TzvGroupAggList = std::unique_ptr<TzvSqlAggregateList, TzvGroupNodeFree>;

// The aggregate list of one run: the node's kept list, or a list of the run's own while an outer run of the same node
// holds the kept one.
class TzvGroupRunAggList {
public:
  explicit TzvGroupRunAggList(TzvSqlSELECT& aSelect) : fSelect(aSelect) {
    if (aSelect.fRunAggListLent) {
      fOwn.reset(new TzvSqlAggregateList(&aSelect));
      fList = fOwn.get();
      return;
    }
    if (!aSelect.fRunAggList) aSelect.fRunAggList.reset(new TzvSqlAggregateList(&aSelect));
    aSelect.fRunAggListLent = true;
    fList = aSelect.fRunAggList.get();
  }
  ~TzvGroupRunAggList() {
    if (!fOwn) fSelect.fRunAggListLent = false;
  }
  TzvGroupRunAggList(const TzvGroupRunAggList&) = delete;
  TzvGroupRunAggList& operator=(const TzvGroupRunAggList&) = delete;
  TzvSqlAggregateList* get() const noexcept { return fList; }
  TzvSqlAggregateList* operator->() const noexcept { return fList; }

private:
  TzvSqlSELECT& fSelect;
  TzvGroupAggList fOwn;
  TzvSqlAggregateList* fList = nullptr;
};

// Every accumulator of a pass is deleted when the pass ends, however it ends. A pass that runs again over the same
// aggregates (a scalar subquery's row, once per outer row) restarts them instead: each is emptied at its end and
// kept for the next run rather than deleted and made again; none keeps a value.
class TzvGroupCounters {
public:
  explicit TzvGroupCounters(TzvSqlAggregateList* aList) noexcept : fList(aList) {}
  TzvGroupCounters(TzvSqlAggregateList* aList, TzvSqlContext* aRestartIn) : fList(aList), fKeep(true) {
    for (int32_t i = 0; i < fList->Count(); ++i) {
      TzvSqlAggregate* aggregate = fList->GetItem(i);
      aggregate->RestartCounter(aggregate->Argument(), aRestartIn);
    }
  }
  ~TzvGroupCounters() {
    for (int32_t i = 0; i < fList->Count(); ++i) {
      if (fKeep)
        fList->GetItem(i)->EndPass();
      else
        fList->GetItem(i)->DeleteCounter();
    }
  }
  TzvGroupCounters(const TzvGroupCounters&) = delete;
  TzvGroupCounters& operator=(const TzvGroupCounters&) = delete;

private:
  TzvSqlAggregateList* fList;
  bool fKeep = false;
};

// The value expression of a result column (the plain expression class is tested first: it is the usual one and
// the cheaper test, this runs once per subquery run).
TzvSqlSimpleExpression* zvGroupColumnExpression(const TzvColumn* aColumn) {
  TzvObject* info = aColumn->FInfo;
  auto* expression = info != nullptr && typeid(*info) == typeid(TzvSqlSimpleExpression)
                         ? static_cast<TzvSqlSimpleExpression*>(info)
                         : dynamic_cast<TzvSqlSimpleExpression*>(info);
  if (expression == nullptr) throw EAssertionFailed(u"Result column without a value expression");
  return expression;
}

// The aggregate factor a result column's value is: the parser's "(a)" wrapping and a lone term and factor looked
// through, each of which hands its one part's value on unchanged (an aggregate keeps no value in the expression
// cache, so none of them answers from a cache either). Nil for anything else, and for a truth value, which the
// condition wrappers turn into a Boolean of their own.
TzvSqlFac* zvGroupPassThroughFactor(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext) {
  TzvSqlSimpleExpression* bare = BareExpression(aExpression);
  if (bare == nullptr || bare->TermCount() != 1 || bare->Term(0)->FactorCount() != 1) return nullptr;
  TzvSqlFac* factor = bare->Term(0)->Factor(0);
  if (factor == nullptr || typeid(*factor) != typeid(TzvSqlFacAgg)) return nullptr;
  if (aExpression->GetType(aContext) == FTy::zvtBoolean || factor->GetType(aContext) == FTy::zvtBoolean)
    return nullptr;
  return factor;
}

// The text types, which compare and sort under a locale.
constexpr TzvFieldTypes zvGroupTextTypes{FTy::zvtChar, FTy::zvtWideChar, FTy::zvtShortString, FTy::zvtNullString,
                                         FTy::zvtWideString};

// The grouping-table column of aggregate j: AVG a Double with 2 decimals, COUNT(*) a Double, any other the
// argument's type, size and decimals. An argument of an unsuitable type raises.
void zvGroupAddAggregateField(TzvSqlFieldDefList& aDefs, TzvSqlAggregate* aAggregate, int32_t aIndex,
                              TzvSqlContext* aContext) {
  TzvSqlSimpleExpression* argument = aAggregate->Argument();
  if (argument != nullptr && !aAggregate->ValidType(argument->GetType(aContext)))
    throw EzvInternalSQLException(zvFormat(u"The %s aggregate function requires a numeric expression as its argument.",
                                           {TzvString(zvSqlAggFunctionName(aAggregate->AgFunction()))}));
  const TzvString name = ValidColumnName(aAggregate->GetTitle(false)) + u"$" + zvIntToDecStr(aIndex);
  FTy type = FTy::zvtDouble;
  int32_t size = 0, decimals = 0;
  TzvLocaleDescriptor* locale = nullptr;
  if (aAggregate->AgFunction() == TzvSQLAggFunction::agAvg) {
    decimals = 2;
  } else if (argument != nullptr) {
    type = argument->GetType(aContext);
    size = argument->GetSize(aContext);
    decimals = argument->GetDecimals(aContext);
    locale = argument->GetLocaleDesc(aContext);
  }
  aDefs.AddField(name, TzvString(), type, size, decimals, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant::Null(),
                 false, locale, aAggregate, nullptr);
}

// The first factor of the first term of a select item, looked through the parser's wrapping.
TzvSqlFac* zvGroupFirstFactor(TzvSqlSimpleExpression* aExpression) {
  TzvSqlSimpleExpression* bare = BareExpression(aExpression);
  if (bare == nullptr || bare->TermCount() == 0 || bare->Term(0)->FactorCount() == 0) return nullptr;
  return bare->Term(0)->Factor(0);
}

// The column reference of a select item that is one plain column, else nil.
TzvSqlFieldRef* zvGroupPlainColumn(TzvSqlSimpleExpression* aExpression) {
  TzvSqlSimpleExpression* bare = BareExpression(aExpression);
  if (bare == nullptr || bare->TermCount() != 1 || bare->Term(0)->FactorCount() != 1) return nullptr;
  auto* factor = dynamic_cast<TzvSqlFacColumn*>(bare->Term(0)->Factor(0));
  if (factor == nullptr || factor->FUnaryMinus) return nullptr;
  return factor->FieldRef();
}

// A grouped or aggregate query's parent decides how its rows are ordered: IN and MATCH want them on all fields.
bool zvGroupOrdersByList(TzvSqlSELECT* aSelect) {
  const TzvSqlSELECT::TParentKind kind = aSelect->ParentKind();
  return (kind != TzvSqlSELECT::TParentKind::pkIn || aSelect->SpecialInSubquery()) &&
         kind != TzvSqlSELECT::TParentKind::pkMatch;
}

// When HAVING is absent or true: one row of aTable with the values of the column expressions; true when written.
bool zvGroupWriteRow(TzvSqlCondExp* aHaving, TzvSqlContext* aContext, TzvSqlTableProxy* aTable,
                     const std::vector<TzvSqlSimpleExpression*>& aExpressions) {
  if (aHaving != nullptr && aHaving->AsBoolean(aContext) != TzvSqlTriStateBool::tsbTrue) return false;
  aTable->Insert();
  for (size_t i = 0; i < aExpressions.size(); ++i) {
    TzvVariant value;
    aExpressions[i]->GetValue(aContext, value);
    aTable->FieldNC(static_cast<int32_t>(i))->SetValue(value);
  }
  zvCheck(aTable->Post(false));
  return true;
}

// The segments of index aName of aTable; aFiltered tells a key filter.
TzvSqlIndexSegmentInfoArray zvGroupIndexSegments(TzvSqlTableProxy* aTable, const TzvString& aName, bool& aFiltered) {
  TzvIndexDups dups{};
  int32_t count = 0;
  TzvSqlIndexSegmentInfoArray segments;
  TzvString constraint;
  aTable->GetIndexProperties(aName, dups, aFiltered, count, segments, constraint);
  return segments;
}

// The nodes of class T in the trees.
template <class T> std::vector<T*> zvGroupNodesOf(const std::vector<TzvSqlNode*>& aRoots, bool aIncludeNested) {
  std::vector<T*> nodes;
  const TzvSqlCallback collect = [&nodes](TzvSqlNode* aNode, void*) {
    if (auto* node = dynamic_cast<T*>(aNode)) nodes.push_back(node);
  };
  for (TzvSqlNode* root : aRoots) root->Traverse(collect, nullptr, aIncludeNested);
  return nodes;
}


// The trees a grouped pass rebinds to the grouping table: the result expressions and HAVING.
template <class R>
void zvGroupRebindRoots(R& aData, TzvSqlContext* aContext, TzvSqlTableProxy* aGrouping,
                        const std::vector<TzvSqlFieldProxy*>& aSourceFields,
                        const std::vector<TzvSqlSimpleExpression*>& aExpressions, TzvSqlCondExp* aHaving) {
  aData.Context = aContext;
  aData.Grouping = aGrouping;
  aData.SourceFields = &aSourceFields;
  aData.Roots.assign(aExpressions.begin(), aExpressions.end());
  if (aHaving != nullptr) aData.Roots.push_back(aHaving);
}

// Gives the rebound references their fields back when the pass ends, however it ends.
template <class R> struct TzvGroupRebindRestore {
  R& Data;
  ~TzvGroupRebindRestore() { Data.Restore(); }
};
template <class R> TzvGroupRebindRestore(R&) -> TzvGroupRebindRestore<R>;

// ---- grouping by hash ----

// At most this many groups are held in memory; a query with more groups is grouped by sorting (which spills).
constexpr size_t cHashGroupsMax = size_t(1) << 18;

// A grouping column the hash path takes: an integer, or a text compared unit by unit (no locale), whose equality and
// order the encoded key and zvHashGroupLess reproduce exactly.
bool zvHashGroupField(TzvSqlFieldProxy* aField) {
  switch (aField->GetType()) {
  case FTy::zvtByte:
  case FTy::zvtWord16:
  case FTy::zvtWord32:
  case FTy::zvtInt8:
  case FTy::zvtInt16:
  case FTy::zvtInt32:
  case FTy::zvtInt64:
  case FTy::zvtAutoInc:
    return true;
  case FTy::zvtChar:
  case FTy::zvtWideChar:
  case FTy::zvtShortString:
  case FTy::zvtNullString:
  case FTy::zvtWideString:
    return aField->GetLocale() == 0;
  default:
    return false;
  }
}

// An aggregate the hash path feeds from the source row as the one-row aggregation does: COUNT, SUM, AVG, MIN and MAX
// without DISTINCT over nothing, an integer or a floating argument.
bool zvHashGroupAggregate(TzvSqlAggregate* aAggregate, TzvSqlContext* aContext) {
  if (aAggregate->Distinct()) return false;
  switch (aAggregate->AgFunction()) {
  case TzvSQLAggFunction::agCount:
  case TzvSQLAggFunction::agSum:
  case TzvSQLAggFunction::agAvg:
  case TzvSQLAggFunction::agMin:
  case TzvSQLAggFunction::agMax:
    break;
  default:
    return false;
  }
  TzvSqlSimpleExpression* argument = aAggregate->Argument();
  if (argument == nullptr) return true;
  const FTy type = argument->GetType(aContext);
  return IsIntType(type) || type == FTy::zvtDouble || type == FTy::zvtSingle;
}

// Appends one grouping value to a group's key: a tag byte (Null, integer, text), then the payload. False for a value
// the key cannot represent so that equal keys mean equal values: a text beyond ASCII (whose order as a key may differ
// from its order as units) or any other kind.
bool zvHashKeyAppend(std::string& aKey, const TzvVariant& aValue) {
  if (aValue.IsNull()) {
    aKey.push_back('\0');
    return true;
  }
  if (aValue.IsInteger()) {
    const int64_t v = aValue.AsInt64();
    aKey.push_back('\1');
    aKey.append(reinterpret_cast<const char*>(&v), sizeof v);
    return true;
  }
  if (aValue.VarType() != zvVarOleStr) return false;
  const TzvString& text = aValue.AsOleStr();
  const auto length = static_cast<uint32_t>(text.size());
  aKey.push_back('\2');
  aKey.append(reinterpret_cast<const char*>(&length), sizeof length);
  for (const char16_t unit : text) {
    if (unit >= 0x80) return false;
    aKey.push_back(static_cast<char>(unit));
  }
  return true;
}

// The order of the sorted grouping: Null first, integers by value, (ASCII) texts unit by unit.
int32_t zvHashValueOrder(const TzvVariant& aA, const TzvVariant& aB) {
  if (aA.IsNull() || aB.IsNull()) return aA.IsNull() == aB.IsNull() ? 0 : (aA.IsNull() ? -1 : 1);
  if (aA.IsInteger()) return aA.AsInt64() < aB.AsInt64() ? -1 : (aB.AsInt64() < aA.AsInt64() ? 1 : 0);
  const int c = aA.AsOleStr().compare(aB.AsOleStr());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The groups' slots by hash: open addressing over 8-byte slots, each the upper half of the key's hash (which also
// gives the slot's position, so that growth needs no key) beside the group's number + 1 (0: empty), at most half of
// them used. A lookup reads one slot line and then the candidate group's record, where its key lies.
class TzvHashGroupIndex {
public:
  // The group whose key aEquals accepts among those of aHash, else -1.
  template <class E> int64_t Find(uint64_t aHash, const E& aEquals) const {
    if (fSlots.empty()) return -1;
    const uint64_t tag = aHash & cTagMask;
    for (size_t i = Position(tag);; i = (i + 1) & fMask) {
      const uint64_t slot = fSlots[i];
      if (slot == 0) return -1;
      if ((slot & cTagMask) == tag) {
        const auto group = static_cast<uint32_t>(slot) - 1;
        if (aEquals(group)) return group;
      }
    }
  }
  // Adds group aGroup (the next group number) under aHash.
  void Add(uint64_t aHash, uint32_t aGroup) {
    if ((fCount + 1) * 2 > fSlots.size()) Grow();
    Place((aHash & cTagMask) | (uint64_t(aGroup) + 1));
    ++fCount;
  }
  static constexpr size_t cSlotBytes = sizeof(uint64_t);

private:
  static constexpr uint64_t cTagMask = ~uint64_t(0xFFFFFFFF);
  size_t Position(uint64_t aTag) const noexcept { return static_cast<size_t>(aTag >> 32) & fMask; }
  void Place(uint64_t aSlot) {
    size_t i = Position(aSlot & cTagMask);
    while (fSlots[i] != 0) i = (i + 1) & fMask;
    fSlots[i] = aSlot;
  }
  void Grow() {
    std::vector<uint64_t> old(fSlots.empty() ? 64 : fSlots.size() * 2, 0);
    old.swap(fSlots);
    fMask = fSlots.size() - 1;
    for (const uint64_t slot : old)
      if (slot != 0) Place(slot);
  }
  std::vector<uint64_t> fSlots;
  size_t fMask = 0;
  size_t fCount = 0;
};

// The groups of one hash grouping. Each group is one record of a chunk: its encoded key (in the record up to the
// record's key room, beyond it in a side store) followed by its accumulators, constructed in the record. Feeding a
// row reads a slot and then one record of a few adjacent lines, which the processor fetches at once; before, the
// slot, the key store, the group, its accumulator vector and each accumulator were separate allocations read one
// after the other, and at 10^5 groups (10-20 MB) nearly every one of those dependent loads missed the CPU caches.
// The grouping values are kept apart (the output's order and rows read them, a row never does).
class TzvHashGroups {
public:
  // aKeyRoom: the longest key held in the record (longer ones go to the side store).
  TzvHashGroups(const std::vector<TzvSqlAggregate*>& aAggregates, size_t aKeyRoom, size_t aColumns)
      : fAggregates(aAggregates), fColumns(aColumns) {
    constexpr size_t align = alignof(std::max_align_t);
    const auto round = [](size_t aBytes) { return (aBytes + align - 1) / align * align; };
    fKeyRoom = round(cHeader + aKeyRoom) - cHeader;
    size_t offset = cHeader + fKeyRoom;
    for (TzvSqlAggregate* aggregate : aAggregates) {
      fCounterOffsets.push_back(offset);
      offset += round(aggregate->CounterSize());
    }
    fStride = offset;
  }
  ~TzvHashGroups() {
    for (size_t g = 0; g < fCount; ++g)
      for (size_t j = 0; j < fAggregates.size(); ++j) Counter(Record(g), j)->~TAggCounter();
  }
  TzvHashGroups(const TzvHashGroups&) = delete;
  TzvHashGroups& operator=(const TzvHashGroups&) = delete;

  size_t Count() const noexcept { return fCount; }
  // What one more group holds, aKeyBytes its key's length: its record, its slots and its grouping values.
  uint64_t GroupBytes(size_t aKeyBytes) const noexcept {
    return fStride + 2 * TzvHashGroupIndex::cSlotBytes + fColumns * sizeof(TzvVariant) +
           (aKeyBytes > fKeyRoom ? aKeyBytes : 0) + (fCount % cChunkGroups == 0 ? sizeof(void*) : 0);
  }
  // The record of aKey, else nil.
  std::byte* Find(std::string_view aKey, uint64_t aHash) const {
    const int64_t group = fIndex.Find(aHash, [this, aKey](uint32_t aGroup) {
      const std::byte* record = Record(aGroup);
      Prefetch(record);
      return KeyOf(record) == aKey;
    });
    return group < 0 ? nullptr : Record(static_cast<size_t>(group));
  }
  // A new group of aKey with empty accumulators of the kinds the aggregates chose.
  std::byte* Add(std::string_view aKey, uint64_t aHash) {
    // Left uninitialised (a record is written before it is read): zeroing each chunk cost a pass over it.
    if (fCount % cChunkGroups == 0) {
      std::unique_ptr<std::byte[]> chunk(new std::byte[cChunkGroups * fStride]);
      fChunks.push_back(std::move(chunk));
    }
    std::byte* record = Record(fCount);
    THeader header{static_cast<uint32_t>(aKey.size()), 0, 0};
    if (aKey.size() > fKeyRoom) {
      header.Side = fSideKeys.size();
      fSideKeys.append(aKey);
    } else {
      std::memcpy(record + cHeader, aKey.data(), aKey.size());
    }
    std::memcpy(record, &header, sizeof header);
    size_t made = 0;
    try {
      for (; made < fAggregates.size(); ++made) fAggregates[made]->NewCounterAt(record + fCounterOffsets[made]);
      fIndex.Add(aHash, static_cast<uint32_t>(fCount));
    } catch (...) {
      while (made > 0) Counter(record, --made)->~TAggCounter();
      throw;
    }
    ++fCount;
    return record;
  }
  std::byte* Record(size_t aGroup) const noexcept {
    return fChunks[aGroup / cChunkGroups].get() + (aGroup % cChunkGroups) * fStride;
  }
  TAggCounter* Counter(std::byte* aRecord, size_t aAggregate) const noexcept {
    return std::launder(reinterpret_cast<TAggCounter*>(aRecord + fCounterOffsets[aAggregate]));
  }
  // Asks the processor for the record's lines beyond the first (the key's, which the comparison reads), so that the
  // accumulators' lines arrive while the key is compared.
  void Prefetch(const std::byte* aRecord) const noexcept {
    const auto first = reinterpret_cast<uintptr_t>(aRecord);
    for (uintptr_t line = (first | 63) + 1; line < first + fStride; line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
  }

  std::vector<TzvVariant> Values; // the grouping values, fColumns per group in group order
  TzvSqlMemoryAccount Memory;

private:
  struct THeader {
    uint32_t Length;
    uint32_t Spare;
    uint64_t Side; // the key's place in the side store when it is longer than the key room
  };
  static constexpr size_t cHeader = sizeof(THeader);
  static constexpr size_t cChunkGroups = 1024;
  std::string_view KeyOf(const std::byte* aRecord) const noexcept {
    THeader header;
    std::memcpy(&header, aRecord, sizeof header);
    if (header.Length > fKeyRoom) return std::string_view(fSideKeys).substr(header.Side, header.Length);
    return std::string_view(reinterpret_cast<const char*>(aRecord + cHeader), header.Length);
  }

  const std::vector<TzvSqlAggregate*>& fAggregates;
  size_t fColumns;
  size_t fKeyRoom = 0;
  size_t fStride = 0;
  std::vector<size_t> fCounterOffsets;
  std::vector<std::unique_ptr<std::byte[]>> fChunks;
  std::string fSideKeys;
  size_t fCount = 0;
  TzvHashGroupIndex fIndex;
};

// Runs aAction with one group's accumulators in the aggregates' places (feeding a row, writing the group's row); they
// go back to the group afterwards, also when aAction raises.
template <class A>
void zvHashGroupRun(const std::vector<TzvSqlAggregate*>& aAggregates, const TzvHashGroups& aGroups, std::byte* aRecord,
                    std::vector<TAggCounter*>& aHeld, const A& aAction) {
  const size_t count = aAggregates.size();
  for (size_t j = 0; j < count; ++j) aHeld[j] = aAggregates[j]->ExchangeCounter(aGroups.Counter(aRecord, j));
  try {
    aAction();
  } catch (...) {
    for (size_t j = 0; j < count; ++j) aAggregates[j]->ExchangeCounter(aHeld[j]);
    throw;
  }
  for (size_t j = 0; j < count; ++j) aAggregates[j]->ExchangeCounter(aHeld[j]);
}
} // namespace

TzvSqlSELECT::TzvSqlGroupSortSeam& TzvSqlSELECT::GroupSortSeam() noexcept {
  static TzvSqlGroupSortSeam seam = nullptr;
  return seam;
}

void TzvSqlSELECT::TRebindData::Restore() noexcept {
  if (Rebound.empty()) return;
  std::unordered_map<TzvSqlFieldRef*, TzvSqlFieldProxy*> previous(Rebound.begin(), Rebound.end());
  Rebound.clear();
  try {
    for (TzvSqlFieldRef* ref : zvGroupNodesOf<TzvSqlFieldRef>(Roots, true))
      if (const auto found = previous.find(ref); found != previous.end()) ref->SetField(found->second);
    for (TzvSqlCPIsNullFilterOnField* test : zvGroupNodesOf<TzvSqlCPIsNullFilterOnField>(Roots, true)) test->Unbind();
  } catch (...) {
    // Restoring allocates only a traversal list: a failure leaves the references to their next binding.
  }
}

void TzvSqlSELECT::RebindTrees(TRebindData& aData) {
  // Conditions settle their static form first: an IS NULL on a column becomes a test of the field's NULL bit, which
  // must then read the grouping field.
  for (TzvSqlCondFactor* factor : zvGroupNodesOf<TzvSqlCondFactor>(aData.Roots, false))
    factor->HasStaticValue(aData.Context);
  const TzvSqlCallback callback = [this, &aData](TzvSqlNode* aNode, void*) { RebindToGroupingTable(aNode, aData); };
  for (TzvSqlNode* root : aData.Roots) root->Traverse(callback, nullptr, true);
  for (TzvSqlCPIsNullFilterOnField* test : zvGroupNodesOf<TzvSqlCPIsNullFilterOnField>(aData.Roots, true))
    test->Setup(aData.Context);
}

bool TzvSqlSELECT::EnsureRowBuilder(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase) {
  if (FRowBuilder != nullptr) return false;
  FRowBuilder = new TzvSqlRowBuilder(aContext, this, nullptr, aDatabase, ParentBlock(), FCondExpWhere, CopyBlobs(),
                                     IsSelection());
  for (int32_t i = 0; i < TablesReferencedByOrder->Count(); ++i) {
    TzvInternalTableRef* entry = TablesReferencedByOrder->GetItem(i);
    if (entry->Table() == nullptr && entry->TableExp != nullptr)
      entry->SetTable(entry->TableExp->GetResultTable(aContext, true));
    if (entry->Table() == nullptr) throw EAssertionFailed(u"FROM item without a table");
    FRowBuilder->FSources->Add(new TzvSqlRowRange(entry->Table()));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Validation

void TzvSqlSELECT::CheckGroupedSelection(TzvSqlContext* aContext) {
  for (int32_t i = 0; FSelectionList != nullptr && i < FSelectionList->Count(); ++i) {
    TzvSqlSelection* selection = FSelectionList->GetItem(i);
    selection->GetType(aContext);
    TzvSqlSimpleExpression* bare = BareExpression(selection->SimpleExpression());
    if (bare->IsAggregateExpression(true)) continue;
    const auto text = [selection] { return u"\"" + zvSqlTrimmedText(selection->ToString()) + u"\""; };
    if (bare->IsColumnRefExpr()) {
      TzvSqlFieldRef* ref = zvGroupPlainColumn(selection->SimpleExpression());
      if (ref != nullptr && !ref->HasArgList() && FGroupColumnList != nullptr &&
          !FGroupColumnList->Contains(aContext, StripQuotes(ref->FieldNameStr())))
        RaiseStatementError(u"Column references must either be in aggregate functions or grouped on: " + text());
      continue;
    }
    auto* sub = dynamic_cast<TzvSqlFacSub*>(zvGroupFirstFactor(selection->SimpleExpression()));
    auto* query = sub != nullptr ? dynamic_cast<TzvSqlSELECT*>(sub->FSubQuery) : nullptr;
    if (query != nullptr && query->IsCorrelatedSubquery(aContext) && !ReachesOnlyThroughAggregates(aContext, query))
      RaiseStatementError(u"The selection must be either a columnd reference or an aggregate: " + text());
  }
}

bool TzvSqlSELECT::ReachesOnlyThroughAggregates(TzvSqlContext* aContext, TzvSqlSELECT* aNested) {
  // Every column of this query's tables that the nested query names sits inside an aggregate: the aggregate is
  // computed over this query's groups and the nested query runs again for each group.
  bool only = true;
  aNested->Traverse(
      [&](TzvSqlNode* aNode, void*) {
        auto* ref = dynamic_cast<TzvSqlFieldRef*>(aNode);
        if (!only || ref == nullptr || ref->IsOwnedByAggregate()) return;
        TzvSqlFieldProxy* field = ref->GetField(aContext, false);
        for (int32_t i = 0; field != nullptr && i < TablesReferencedByOrder->Count(); ++i)
          if (TablesReferencedByOrder->GetItem(i)->Table() == field->OwnerTable()) only = false;
      },
      nullptr, true);
  return only;
}

void TzvSqlSELECT::CheckAggregatedSelection(TzvSqlContext* aContext, bool aFlag) {
  struct TClear {
    bool& Flag;
    ~TClear() { Flag = false; }
  } clear{InGlobalAggregatedQuery};
  InGlobalAggregatedQuery = aFlag;
  for (int32_t i = 0; FSelectionList != nullptr && i < FSelectionList->Count(); ++i) {
    TzvSqlSelection* selection = FSelectionList->GetItem(i);
    selection->GetType(aContext);
    TzvSqlSimpleExpression* bare = BareExpression(selection->SimpleExpression());
    if (bare->IsAggregateExpression(true) || !bare->IsColumnRefExpr()) continue;
    TzvSqlFieldRef* ref = zvGroupPlainColumn(selection->SimpleExpression());
    const TzvString name = ref != nullptr ? StripQuotes(ref->FieldNameStr()) : TzvString();
    if (FGroupColumnList == nullptr || !FGroupColumnList->Contains(aContext, name))
      RaiseStatementError(u"Column references must either be in aggregate functions or grouped on: \"" +
                          zvSqlTrimmedText(selection->ToString()) + u"\"");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Rebinding column references to the grouping table

void TzvSqlSELECT::RebindToGroupingTable(TzvSqlNode* aNode, TRebindData& aData) {
  if (auto* nested = dynamic_cast<TzvSqlSELECT*>(aNode)) {
    if (nested != this && nested->Bound < 1) nested->Bind(false, aData.Context);
    return;
  }
  auto* ref = dynamic_cast<TzvSqlFieldRef*>(aNode);
  if (ref == nullptr) return;
  TzvSqlFieldProxy* field = ref->GetField(aData.Context, false);
  if (field == nullptr) return;
  const bool outer = ref->IsOuterReference(aData.Context);
  if (ref->IsOwnedByAggregate() && !outer) return;
  TzvSqlFieldProxy* target = nullptr;
  TzvSqlTableProxy* grouping = aData.Grouping;
  if (grouping != nullptr && aData.SourceFields != nullptr &&
      std::find(aData.SourceFields->begin(), aData.SourceFields->end(), field) != aData.SourceFields->end()) {
    const int32_t groupCount = static_cast<int32_t>(aData.SourceFields->size());
    const auto byName = [&](const TzvString& aName) -> TzvSqlFieldProxy* {
      for (int32_t i = 0; i < groupCount; ++i)
        if (zvSameTextAscii(grouping->FieldNC(i)->Name(), aName)) return grouping->FieldNC(i);
      return nullptr;
    };
    const TzvString tableName = StripQuotes(ref->TableNameStr());
    const TzvString fieldName = field->Name();
    target = byName(fieldName);
    if (target == nullptr && !tableName.empty()) target = byName(ValidColumnName(tableName + u"." + fieldName));
    if (target == nullptr && field->OwnerTable() != nullptr && !field->OwnerTable()->Alias().empty())
      target = byName(ValidColumnName(field->OwnerTable()->Alias() + u"." + fieldName));
    for (int32_t i = 0; target == nullptr && tableName.empty() && i < groupCount; ++i) {
      const TzvString name = grouping->FieldNC(i)->Name();
      const size_t period = name.find(u'.');
      if (period != TzvString::npos && zvSameTextAscii(name.substr(period + 1), fieldName))
        target = grouping->FieldNC(i);
    }
    if (target == nullptr)
      target = byName(ValidColumnName(tableName.empty() ? StripQuotes(ref->FieldNameStr())
                                                        : tableName + u"." + StripQuotes(ref->FieldNameStr())));
    if (target != nullptr) {
      aData.Rebound.emplace_back(ref, field);
      ref->SetField(target);
      return;
    }
  }
  if (outer) return;
  for (int32_t i = 0; i < TablesReferencedByOrder->Count(); ++i)
    if (TablesReferencedByOrder->GetItem(i)->Table() == field->OwnerTable())
      throw EzvInternalSQLException(zvFormat(
          u"The column reference \"%s\" must either appear in the grouping list or in an aggregate expression",
          {field->Name()}));
}

// ---------------------------------------------------------------------------------------------------------------
// The grouped path

TzvSqlTableProxy* TzvSqlSELECT::CreateGroupingTable(TzvSqlContext* aContext, int32_t aGroupCount,
                                                    TzvSqlAggregateList* aAggList,
                                                    std::vector<TzvSqlFieldProxy*>& aSourceFields) {
  TzvSqlFieldDefList defs;
  for (int32_t i = 0; i < aGroupCount; ++i) {
    TzvSqlGroupColumn* column = FGroupColumnList->Item(i);
    const TzvString tableName = StripQuotes(column->TableNameStr());
    TzvSqlNode* bindingNode = column;
    TzvSqlBindingStyle style = TzvSqlBindingStyle::bsNormal;
    bool outer = false;
    TzvSqlFieldProxy* field = BindColumn(aContext, false, TzvString(), tableName, StripQuotes(column->FieldNameStr()),
                                         column->FieldNameLoc(), bindingNode, style, outer, false);
    if (field == nullptr)
      RaiseInvalidColumnRef(u":" + tableName + u"." + StripQuotes(column->FieldNameStr()) + column->FieldNameLoc());
    aSourceFields.push_back(field);
    const TzvString name = ValidColumnName(column->QualifiedName(aContext));
    if (defs.FieldExists(name)) throw EzvInternalSQLException(u"Duplicate Group by item: " + name);
    defs.AddField(name, TzvString(), field->GetType(), field->GetSize(), field->GetDecimals(), 1, 1, false,
                  TzvSqlDefaultType::dtNull, TzvVariant::Null(), false, field->GetLocaleDesc(), nullptr, nullptr);
  }
  CollectAggregates(aContext, aAggList);
  for (int32_t j = 0; j < aAggList->Count(); ++j) zvGroupAddAggregateField(defs, aAggList->GetItem(j), j, aContext);
  CheckGroupedSelection(aContext);
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  TzvSqlTableProxy* table = database->CreateTemporaryTableWithoutIndex(this, defs);
  table->DebugComment = u"grouping table for \"" + zvSqlTrimmedText(ToString()) + u"\"";
  return table;
}

TzvSqlTableProxy* TzvSqlSELECT::ExecuteGrouped(TzvSqlContext* aContext, bool aNeedData, int32_t& aRecordsRead,
                                               TzvSqlTableProxy* aOldResult) {
  TzvSqlLockUse use(*this);
  LogNormal(u"Grouped query");
  const uint64_t started = zvGetTickCount64();
  RequestLive = false;
  TzvGroupRunAggList aggList(*this);
  CollectRunAggregates(aContext, aggList.get());

  const int32_t groupCount = FGroupColumnList->Count();
  // Every grouping column's table is a FROM item, before any path runs (key iteration never binds the names).
  for (int32_t i = 0; i < groupCount; ++i) {
    TzvSqlGroupColumn* column = FGroupColumnList->Item(i);
    const TzvString tableName = StripQuotes(column->TableNameStr());
    if (!tableName.empty() && TablesReferencedByOrder->IndexOf(TzvString(), tableName) < 0 &&
        (TableAliases == nullptr || TableAliases->IndexOf(tableName) < 0) &&
        // A table inside a joined FROM item is not in the registry: the join answers for its inputs.
        (FTableRefList == nullptr || FTableRefList->FindTable(aContext, this, TzvString(), tableName) == nullptr))
      throw EzvInternalSQLException(
          zvFormat(u"Grouping field \"%s\" references a table that is not valid in this context.",
                   {zvSqlTrimmedText(column->ToString())}));
  }
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  TzvSqlTableProxy* grouping = nullptr;
  TzvSqlTableProxy* result = nullptr;
  try {
    // Counted groups of one table with an index led by the grouping columns come from the index keys alone.
    if (aNeedData && !aggList->NeedToReadRecords(aContext) && TablesReferencedByOrder->Count() == 1 &&
        FCondExpWhere == nullptr) {
      TzvSqlFieldDefList defs;
      BuildResultFieldDefs(defs, aContext);
      result = database->CreateTemporaryTableWithoutIndex(this, defs);
      EnsureRowBuilder(aContext, database);
      if (TryKeyIteration(aContext, result, false)) {
        LogVerbose(u"Aggregates can be built on the fly using an index.");
        if (zvGroupOrdersByList(this)) {
          OrderAndLimit(aContext, result);
        } else {
          ApplyTopLimit(result);
          SortOnAllFields(result);
        }
        DropOwnedTable(aOldResult, this);
        return result;
      }
      DropOwnedTable(result, this);
    }
    aggList->Clear();
    LogVerbose(u"Building sorted intermediate result");
    std::vector<TzvSqlFieldProxy*> sources;
    grouping = CreateGroupingTable(aContext, groupCount, aggList.get(), sources);
    const bool noRows = FCondExpWhere != nullptr && IsConstantCondition(FCondExpWhere, aContext) &&
                        FCondExpWhere->AsBoolean(aContext) != TzvSqlTriStateBool::tsbTrue;
    bool hashed = false;
    if (!noRows && aNeedData) {
      EnsureRowBuilder(aContext, database);
      result = GroupByHash(aContext, grouping, aggList.get(), sources, aRecordsRead);
      hashed = result != nullptr;
      if (hashed) {
        DropOwnedTable(grouping, this);
        grouping = nullptr;
      }
    }
    bool ordered = false;
    if (!noRows && !hashed) {
      EnsureRowBuilder(aContext, database);
      FRowBuilder->ClearColumnList();
      for (int32_t i = 0; i < groupCount; ++i) FRowBuilder->AddColumnField(sources[static_cast<size_t>(i)],
                                                                          grouping->FieldNC(i));
      for (int32_t j = 0; j < aggList->Count(); ++j)
        if (TzvSqlSimpleExpression* argument = aggList->GetItem(j)->Argument())
          FRowBuilder->AddColumnExpression(argument, grouping->FieldNC(groupCount + j));
      if (aNeedData) {
        FRowBuilder->FTargetTable = grouping;
        FRowBuilder->Limit = -1;
        FRowBuilder->LimitStart = 0;
        FRowBuilder->LimitDependsOnMatchingSort = false;
        FRowBuilder->ContainsSearch = WhereContainsSearch();
        if (FRowBuilder->ContainsSearch != nullptr && FRowBuilder->FSources->Count() > 1)
          throw EzvInternalSQLException(u"CONTAINS search on multi-table queries is not currently supported");
        TzvSqlRunTransaction transaction(database);
        const bool single = FRowBuilder->FSources->Count() == 1;
        FRowBuilder->SetOrderByDescriptor(nullptr);
        TzvSqlTableProxy* source = single ? FRowBuilder->FSources->GetItem(0)->FTable : nullptr;
        if (source != nullptr && source->Cursor() != nullptr) {
          // The wanted order: key field i is the scope position of grouping column i's output name.
          FOrderByScope->Clear();
          TzvIndexDescriptor* index = TzvIndexDescriptor::CreateStandalone(0, u"GroupByIndex", 0);
          try {
            auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
            for (int32_t i = 0; i < groupCount; ++i) {
              TzvSqlFieldProxy* field = sources[static_cast<size_t>(i)];
              FOrderByScope->AddColumn(OutputColumnName(field->OwnerTable(), field->Name()));
              if (zvGroupTextTypes.Contains(field->GetType()))
                static_cast<TzvTextKeyFieldDescriptor*>(key->Add(i, &TzvTextKeyFieldDescriptor::zvClassInfo))
                    ->SetIgnoreCase(false);
              else
                key->Add(i);
            }
            index->SetDups(TzvIndexDups::idAll);
          } catch (...) {
            index->Free();
            throw;
          }
          FRowBuilder->OrderByScope = FOrderByScope;
          FRowBuilder->SetOrderByDescriptor(index);
        }
        {
          TzvSqlBatchPostScope batch(grouping);
          FRowBuilder->Execute(aContext, UseIndexes(), TzvSqlRowBuilderCallback(), TzvSqlOuterJoinMode::jmNone,
                               nullptr, aRecordsRead);
          batch.Finish();
        }
        if (FRowBuilder->OrderByDescriptor() != nullptr) {
          std::vector<TzvString> names;
          for (int32_t i = 0; i < groupCount; ++i) names.push_back(grouping->FieldNC(i)->Name());
          grouping->AddIndex(u"TempGroupByIndex", TzvString(), names, TzvIndexDups::idAll, false, false);
          if (grouping->IndexExists(u"TempGroupByIndex")) {
            grouping->SetIndex(u"TempGroupByIndex");
            ordered = true;
          }
          FRowBuilder->SetOrderByDescriptor(nullptr);
        }
        transaction.Commit();
      }
    }
    if (!ordered && aNeedData && !hashed) {
      TzvResult code = grouping->Sort(
          aContext,
          [this](TzvSqlContext* aCtx, TzvDataDictionary* aDict, const TzvSqlColumnResolver&, bool aCase, bool,
                 bool) { return BuildGroupByIndex(aCtx, aDict, aCase); },
          [this](TzvSqlContext* aCtx, TzvDataDictionary* aDict, const TzvString& aName) {
            return GroupColumnFieldNo(aCtx, aDict, aName);
          },
          true, false);
      if (GroupSortSeam() != nullptr) code = GroupSortSeam()(code);
      if (code == 12289) throw EzvSqlException(u"Not all columns specified in GROUP BY clause are sortable");
      if (code != 0) throw EzvSqlException(code);
    }
    LogVerbose(u"Elapsed (intermediate result):" +
               zvIntToDecStr(static_cast<long long>(zvGetTickCount64() - started)));
    if (!hashed) {
      TzvSqlTableProxy* filled = grouping;
      grouping = nullptr;
      result = BuildGroupedResult(filled, aContext, aggList.get(), sources);
    }
    if (zvGroupOrdersByList(this))
      SortByOrderList(aContext, result, aNeedData);
    else
      SortOnAllFields(result);
    ApplyTopLimit(result);
    if (aOldResult != nullptr) {
      // The transplant frees the new result.
      aOldResult->TransplantCursorFrom(result);
      result = aOldResult;
      aOldResult = nullptr;
    }
  } catch (...) {
    DropOwnedTable(grouping, this);
    DropOwnedTable(result, this);
    DropOwnedTable(aOldResult, this);
    throw;
  }
  return result;
}

TzvSqlTableProxy* TzvSqlSELECT::BuildGroupedResult(TzvSqlTableProxy* aGrouping, TzvSqlContext* aContext,
                                                   TzvSqlAggregateList* aAggList,
                                                   const std::vector<TzvSqlFieldProxy*>& aSourceFields) {
  LogVerbose(u"Grouping result");
  const uint64_t started = zvGetTickCount64();
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  TzvSqlTableProxy* result = nullptr;
  try {
    TzvSqlFieldDefList defs;
    BuildResultFieldDefs(defs, aContext);
    result = database->CreateTemporaryTableWithoutIndex(this, defs);
    TGrouperData data;
    data.Context = aContext;
    data.AggList = aAggList;
    for (int32_t i = 0; i < FColumnList->Count(); ++i)
      data.AggExpList.push_back(zvGroupColumnExpression(FColumnList->GetColumn(i)));
    DoCopyGrouped(aGrouping, result, FGroupColumnList->Count(), aSourceFields, data);
  } catch (...) {
    DropOwnedTable(result, this);
    DropOwnedTable(aGrouping, this);
    throw;
  }
  DropOwnedTable(aGrouping, this);
  LogNormal(u"Elapsed (grouping):" + zvIntToDecStr(static_cast<long long>(zvGetTickCount64() - started)));
  return result;
}

void TzvSqlSELECT::DoCopyGrouped(TzvSqlTableProxy* aGrouping, TzvSqlTableProxy* aResult, int32_t aGroupCount,
                                 const std::vector<TzvSqlFieldProxy*>& aSourceFields, TGrouperData& aData) {
  TzvSqlContext* context = aData.Context;
  TzvSqlDatabaseProxy* database = aGrouping->Database();
  TzvSqlRunTransaction transaction(database);
  TzvSqlAggregateList* aggregates = aData.AggList;
  TzvGroupCounters counters(aggregates);
  for (int32_t j = 0; j < aggregates->Count(); ++j) {
    TzvSqlAggregate* aggregate = aggregates->GetItem(j);
    if (aggregate->Argument() == nullptr)
      aggregate->CreateCounter(static_cast<TzvSqlSimpleExpression*>(nullptr), context);
    else
      aggregate->CreateCounter(aGrouping->FieldNC(aGroupCount + j));
  }
  TRebindData rebind;
  zvGroupRebindRoots(rebind, context, aGrouping, aSourceFields, aData.AggExpList, FCondExpHaving);
  const TzvGroupRebindRestore restore{rebind};
  RebindTrees(rebind);

  aData.IsFirst = true;
  aData.HaveGroup = false;
  aData.SourceFieldCount = aGroupCount;
  aData.Source = aGrouping;
  aData.Target = aResult;
  for (int32_t i = 0; i < aGroupCount; ++i) aData.SourceFields.push_back(aGrouping->FieldNC(i));
  aData.LastValues.assign(static_cast<size_t>(aGroupCount), TzvVariant());
  std::vector<uint8_t> previous(static_cast<size_t>(aGrouping->RecordLen()) + 4, 0);
  aData.PrevBuffer = previous.data();
  // The proxy's own buffer comes back after the iteration, whichever buffer the swaps left in place.
  const PzvRecordBuffer own = aGrouping->RecordBuffer();
  struct TOwnBuffer {
    TzvSqlTableProxy* Table;
    PzvRecordBuffer Own;
    ~TOwnBuffer() { Table->SwapRecordBuffer(Own); }
  } ownBuffer{aGrouping, own};
  {
    TzvSqlBatchPostScope batch(aResult);
    const TzvResult iterated = aGrouping->Iterate(
        [this, &aData](void*) { return GroupRowCallback(aData); }, nullptr, false, true);
    if (iterated != 0) throw EzvSqlException(iterated);
    if (aData.HaveGroup) {
      // The last row of the scan is in PrevBuffer.
      const PzvRecordBuffer current = aGrouping->SwapRecordBuffer(aData.PrevBuffer);
      WriteGroupRow(aData);
      aGrouping->SwapRecordBuffer(current);
    }
    batch.Finish();
  }
  transaction.Commit();
  LogNormal(u"Groups written:" + zvIntToDecStr(static_cast<long long>(aData.GroupCounter)));
}

TzvSqlTableProxy* TzvSqlSELECT::GroupByHash(TzvSqlContext* aContext, TzvSqlTableProxy* aGrouping,
                                            TzvSqlAggregateList* aAggList,
                                            const std::vector<TzvSqlFieldProxy*>& aSourceFields,
                                            int32_t& aRecordsRead) {
  if (FRowBuilder == nullptr || FRowBuilder->FSources->Count() != 1 ||
      WhereContainsSearch() != nullptr)
    return nullptr;
  for (TzvSqlFieldProxy* field : aSourceFields)
    if (!zvHashGroupField(field)) return nullptr;
  std::vector<TzvSqlAggregate*> aggregates;
  for (int32_t j = 0; j < aAggList->Count(); ++j) {
    TzvSqlAggregate* aggregate = aAggList->GetItem(j);
    if (!zvHashGroupAggregate(aggregate, aContext)) return nullptr;
    aggregates.push_back(aggregate);
  }
  LogVerbose(u"Grouping by hash");
  TzvSqlDatabaseProxy* database = aGrouping->Database();
  // The aggregates' own accumulators fix the kind each group's accumulators take.
  TzvGroupCounters counters(aAggList);
  for (TzvSqlAggregate* aggregate : aggregates) aggregate->CreateCounter(aggregate->Argument(), aContext);
  // Integer keys have a fixed length; a text's room is its declared length up to 24 units (longer keys go to the
  // groups' side store).
  size_t keyRoom = 0;
  for (TzvSqlFieldProxy* field : aSourceFields)
    keyRoom += 1 + (IsIntType(field->GetType()) ? sizeof(int64_t)
                                                : sizeof(uint32_t) + static_cast<size_t>(std::clamp(
                                                                         field->GetSize(), int32_t(0), int32_t(24))));
  TzvHashGroups groups(aggregates, keyRoom, aSourceFields.size());
  std::vector<TAggCounter*> held(aggregates.size(), nullptr);
  std::string key;
  bool suited = true;
  int64_t rows = 0;
  const auto onRow = [&](void*) {
    key.clear();
    for (TzvSqlFieldProxy* field : aSourceFields)
      if (!zvHashKeyAppend(key, field->GetValue(aContext))) {
        suited = false;
        return false;
      }
    const uint64_t hash = std::hash<std::string_view>()(key);
    std::byte* record = groups.Find(key, hash);
    if (record == nullptr) {
      if (groups.Count() >= cHashGroupsMax) {
        suited = false;
        return false;
      }
      try {
        groups.Memory.Charge(groups.GroupBytes(key.size()));
      } catch (const EzvSqlException&) {
        // Beyond the statement's memory the sorted grouping takes over.
        suited = false;
        return false;
      }
      const size_t valuesBefore = groups.Values.size();
      try {
        for (TzvSqlFieldProxy* field : aSourceFields) groups.Values.push_back(field->GetValue(aContext));
        record = groups.Add(key, hash);
      } catch (...) {
        groups.Values.resize(valuesBefore);
        throw;
      }
    }
    zvHashGroupRun(aggregates, groups, record, held, [&aggregates, aContext] {
      for (TzvSqlAggregate* aggregate : aggregates) aggregate->Update(aContext);
    });
    if (++rows % 4096 == 0) zvCheckRemainingTime();
    return true;
  };
  int32_t recordsRead = 0;
  {
    FRowBuilder->ClearColumnList();
    FRowBuilder->FTargetTable = nullptr;
    FRowBuilder->Limit = -1;
    FRowBuilder->LimitStart = 0;
    FRowBuilder->LimitDependsOnMatchingSort = false;
    FRowBuilder->ContainsSearch = nullptr;
    FRowBuilder->SetOrderByDescriptor(nullptr);
    TzvSqlRunTransaction transaction(database);
    FRowBuilder->Execute(aContext, UseIndexes(), onRow, TzvSqlOuterJoinMode::jmNone, nullptr, recordsRead);
    transaction.Commit();
  }
  if (!suited) {
    LogVerbose(u"Too many groups or a key that does not suit: grouping by sorting");
    return nullptr;
  }
  aRecordsRead = recordsRead;
  LogVerbose(u"Grouping result");
  const uint64_t started = zvGetTickCount64();

  // The groups in the order of their grouping values, as the sorted grouping writes them.
  const size_t columns = aSourceFields.size();
  std::vector<uint32_t> order(groups.Count());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&groups, columns](uint32_t aA, uint32_t aB) {
    const TzvVariant* a = groups.Values.data() + size_t(aA) * columns;
    const TzvVariant* b = groups.Values.data() + size_t(aB) * columns;
    for (size_t i = 0; i < columns; ++i)
      if (const int32_t c = zvHashValueOrder(a[i], b[i]); c != 0) return c < 0;
    return false;
  });

  // The result expressions read the grouping values from a record of the grouping table.
  std::vector<TzvSqlSimpleExpression*> expressions;
  for (int32_t i = 0; i < FColumnList->Count(); ++i)
    expressions.push_back(zvGroupColumnExpression(FColumnList->GetColumn(i)));
  TRebindData rebind;
  zvGroupRebindRoots(rebind, aContext, aGrouping, aSourceFields, expressions, FCondExpHaving);
  const TzvGroupRebindRestore restore{rebind};
  RebindTrees(rebind);
  std::vector<uint8_t> record(static_cast<size_t>(aGrouping->RecordLen()) + 4, 0);
  struct TOwnBuffer {
    TzvSqlTableProxy* Table;
    PzvRecordBuffer Own;
    ~TOwnBuffer() { Table->SwapRecordBuffer(Own); }
  } ownBuffer{aGrouping, aGrouping->SwapRecordBuffer(record.data())};
  const int32_t groupCount = static_cast<int32_t>(aSourceFields.size());
  int64_t written = 0;
  TzvSqlFieldDefList defs;
  BuildResultFieldDefs(defs, aContext);
  TzvSqlTableProxy* result = database->CreateTemporaryTableWithoutIndex(this, defs);
  try {
    TzvSqlRunTransaction transaction(database);
    TzvSqlBatchPostScope batch(result);
    for (const uint32_t position : order) {
      const TzvVariant* values = groups.Values.data() + size_t(position) * columns;
      for (int32_t i = 0; i < groupCount; ++i) aGrouping->FieldNC(i)->SetValue(values[i]);
      zvHashGroupRun(aggregates, groups, groups.Record(position), held, [&] {
        aContext->IncGeneration();
        if (zvGroupWriteRow(FCondExpHaving, aContext, result, expressions)) ++written;
      });
    }
    batch.Finish();
    transaction.Commit();
  } catch (...) {
    DropOwnedTable(result, this);
    throw;
  }
  LogNormal(u"Elapsed (grouping):" + zvIntToDecStr(static_cast<long long>(zvGetTickCount64() - started)));
  LogNormal(u"Groups written:" + zvIntToDecStr(static_cast<long long>(written)));
  return result;
}

bool TzvSqlSELECT::GroupRowCallback(TGrouperData& aData) {
  bool newGroup = aData.IsFirst;
  aData.IsFirst = false;
  for (int32_t i = 0; !newGroup && i < aData.SourceFieldCount; ++i) {
    TzvSqlFieldProxy* field = aData.SourceFields[static_cast<size_t>(i)];
    const TzvVariant value = field->GetValue(aData.Context);
    newGroup = zvVarCmp2(value, aData.LastValues[static_cast<size_t>(i)], field->GetLocale(),
                         field->GetLocaleFlags()) != zvVarCmpEqual;
  }
  if (newGroup) {
    if (aData.HaveGroup) {
      const PzvRecordBuffer current = aData.Source->SwapRecordBuffer(aData.PrevBuffer);
      WriteGroupRow(aData);
      aData.Source->SwapRecordBuffer(current);
    }
    for (int32_t i = 0; i < aData.SourceFieldCount; ++i)
      aData.LastValues[static_cast<size_t>(i)] = aData.SourceFields[static_cast<size_t>(i)]->GetValue(aData.Context);
    aData.HaveGroup = true;
  }
  for (int32_t j = 0; j < aData.AggList->Count(); ++j) aData.AggList->GetItem(j)->Update(aData.Context);
  aData.PrevBuffer = aData.Source->SwapRecordBuffer(aData.PrevBuffer);
  ++aData.Counter;
  if (aData.Counter % 4096 == 0) zvCheckRemainingTime();
  return true;
}

void TzvSqlSELECT::WriteGroupRow(TGrouperData& aData) {
  TzvSqlContext* context = aData.Context;
  if (context != nullptr) context->IncGeneration();
  if (zvGroupWriteRow(FCondExpHaving, context, aData.Target, aData.AggExpList)) ++aData.GroupCounter;
  for (int32_t j = 0; j < aData.AggList->Count(); ++j) aData.AggList->GetItem(j)->ResetCounters();
}

// ---------------------------------------------------------------------------------------------------------------
// Aggregates without GROUP BY

void TzvSqlSELECT::TAggListFree::operator()(TzvSqlAggregateList* aList) const noexcept {
  aList->Free();
}

void TzvSqlSELECT::CheckAggregatedSelectionOnce(TzvSqlContext* aContext) {
  if (fSelectionCheckedBindCount == fBindCount && Bound >= 1) return;
  CheckAggregatedSelection(aContext, true);
  if (Bound >= 1) fSelectionCheckedBindCount = fBindCount;
}

bool TzvSqlSELECT::PureAggregateColumns() {
  if (fPureAggregatesBindCount == fBindCount && Bound >= 1) return fPureAggregates;
  const bool pure = AllColumnsPureAggregates(nullptr);
  if (Bound >= 1) {
    fPureAggregates = pure;
    fPureAggregatesBindCount = fBindCount;
  }
  return pure;
}

void TzvSqlSELECT::CollectRunAggregates(TzvSqlContext* aContext, TzvSqlAggregateList* aList) {
  // The kept list still holds the binding's aggregates: nothing to collect.
  if (Bound >= 1 && fAggregatesBindCount == fBindCount && aList->Count() == static_cast<int32_t>(fKeptAggregates.size())) {
    bool same = true;
    for (int32_t i = 0; same && i < aList->Count(); ++i)
      same = aList->TzvSqlNodeList::GetItem(i) == fKeptAggregates[static_cast<size_t>(i)];
    if (same) {
      if (BindingContext == nullptr) BindingContext = aContext;
      return;
    }
  }
  CollectAggregates(aContext, aList);
}

bool TzvSqlSELECT::AllColumnsPureAggregates(TzvSqlAggregateList*) {
  for (int32_t i = 0; i < FColumnList->Count(); ++i) {
    auto* expression = BareExpression(dynamic_cast<TzvSqlSimpleExpression*>(FColumnList->GetColumn(i)->FInfo));
    if (expression == nullptr || !expression->IsPureAggregateExpression()) return false;
  }
  return true;
}

TzvSqlFacAgg* TzvSqlSELECT::CountShortcutFactor() {
  if (FCondExpWhere != nullptr || FCondExpHaving != nullptr || TablesReferencedByOrder->Count() != 1 ||
      FSelectionList == nullptr || FSelectionList->Count() != 1)
    return nullptr;
  TzvSqlSimpleExpression* bare = BareExpression(FSelectionList->GetItem(0)->SimpleExpression());
  auto* factor = bare != nullptr && bare->TermCount() == 1 && bare->Term(0)->FactorCount() == 1
                     ? dynamic_cast<TzvSqlFacAgg*>(bare->Term(0)->Factor(0))
                     : nullptr;
  if (factor == nullptr || factor->Aggregate() == nullptr ||
      factor->Aggregate()->AgFunction() != TzvSQLAggFunction::agCount || factor->Aggregate()->Argument() != nullptr)
    return nullptr;
  return factor;
}

TzvSqlTableProxy* TzvSqlSELECT::ExecuteAggregated(TzvSqlContext* aContext, bool aNeedData,
                                                  TzvSqlTableProxy* aOldResult, int32_t& aRecordsRead) {
  TzvSqlLockUse use(*this);
  RequestLive = false;
  // The COUNT(*) shortcut: one table, no WHERE, no HAVING, the one selection a lone COUNT(*) factor.
  if (TzvSqlFacAgg* factor = CountShortcutFactor()) {
    TzvSqlSelection* selection = FSelectionList->GetItem(0);
    const TzvString name = selection->Column() != nullptr ? selection->Column()->ColumnNameStr() : u"COUNT()";
    TzvInternalTableRef* source = TablesReferencedByOrder->GetItem(0);
    source->Refresh(aContext);
    if (source->Table() == nullptr && source->TableExp != nullptr)
      source->SetTable(source->TableExp->GetResultTable(aContext, true));
    TzvSqlTableProxy* count = BuildCountResult(name, factor->FUnaryMinus, aOldResult, aContext);
    try {
      ApplyTopLimit(count);
    } catch (...) {
      DropOwnedTable(count, this);
      throw;
    }
    return count;
  }
  TzvSqlTableProxy* result = nullptr;
  try {
    CheckAggregatedSelectionOnce(aContext);
    TzvGroupRunAggList aggList(*this);
    CollectRunAggregates(aContext, aggList.get());
    BindingContext = aContext;
    TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
    EnsureRowBuilder(aContext, database);
    if (PureAggregateColumns()) {
      // The old result is the builder's from here: it reuses or drops it, also when it raises.
      TzvSqlTableProxy* old = aOldResult;
      aOldResult = nullptr;
      result = BuildAggregateRow(aContext, aNeedData, aRecordsRead, old, aggList.get());
    } else {
      DropOwnedTable(aOldResult, this);
      TzvSqlTableProxy* source = CreateAggregateSourceTable(aContext, aggList.get());
      result = source;
      FRowBuilder->ClearColumnList();
      for (int32_t j = 0; j < aggList->Count(); ++j)
        if (TzvSqlSimpleExpression* argument = aggList->GetItem(j)->Argument())
          FRowBuilder->AddColumnExpression(argument, source->FieldNC(j));
      if (aNeedData) {
        FRowBuilder->FTargetTable = source;
        FRowBuilder->Limit = -1;
        FRowBuilder->LimitStart = 0;
        FRowBuilder->LimitDependsOnMatchingSort = false;
        FRowBuilder->SetOrderByDescriptor(nullptr);
        TzvSqlRunTransaction transaction(database);
        {
          TzvSqlBatchPostScope batch(source);
          FRowBuilder->Execute(aContext, UseIndexes(), TzvSqlRowBuilderCallback(), TzvSqlOuterJoinMode::jmNone,
                               nullptr, aRecordsRead);
          batch.Finish();
        }
        transaction.Commit();
      }
      result = nullptr;
      result = BuildAggregateRowFromTable(source, aContext, aggList.get());
    }
    if (zvGroupOrdersByList(this))
      SortByOrderList(aContext, result, aNeedData);
    else
      SortOnAllFields(result);
    ApplyTopLimit(result);
  } catch (...) {
    DropOwnedTable(aOldResult, this);
    DropOwnedTable(result, this);
    throw;
  }
  return result;
}

namespace {

// The value expressions of the result columns, in column order.
std::vector<TzvSqlSimpleExpression*> zvGroupColumnExpressions(TzvColumnList* aColumns) {
  std::vector<TzvSqlSimpleExpression*> expressions;
  for (int32_t i = 0; i < aColumns->Count(); ++i)
    expressions.push_back(zvGroupColumnExpression(aColumns->GetColumn(i)));
  return expressions;
}

// A counter per aggregate of the one-row pass, each over its argument.
void zvGroupCreateRowCounters(TzvSqlAggregateList* aAggList, TzvSqlContext* aContext) {
  for (int32_t j = 0; j < aAggList->Count(); ++j)
    aAggList->GetItem(j)->CreateCounter(aAggList->GetItem(j)->Argument(), aContext);
}

} // namespace

TzvSqlTableProxy* TzvSqlSELECT::AggregateRowTable(TzvSqlContext* aContext, TzvSqlTableProxy* aOldResult,
                                                  TzvSqlAggregateList* aAggList, bool aEmpty, bool& aCreated) {
  aCreated = aOldResult == nullptr || aOldResult->FieldCount() != FColumnList->Count();
  if (!aCreated) {
    try {
      if (aEmpty) aOldResult->Empty();
    } catch (...) {
      DropOwnedTable(aOldResult, this);
      throw;
    }
    return aOldResult;
  }
  DropOwnedTable(aOldResult, this);
  for (int32_t j = 0; j < aAggList->Count(); ++j) {
    TzvSqlAggregate* aggregate = aAggList->GetItem(j);
    if (aggregate->Argument() != nullptr && !aggregate->ValidType(aggregate->Argument()->GetType(aContext)))
      throw EzvInternalSQLException(
          zvFormat(u"The %s aggregate function requires a numeric expression as its argument.",
                   {TzvString(zvSqlAggFunctionName(aggregate->AgFunction()))}));
  }
  TzvSqlFieldDefList defs;
  int32_t paired = 0;
  for (int32_t i = 0; i < FColumnList->Count(); ++i) {
    TzvSqlSimpleExpression* expression = zvGroupColumnExpression(FColumnList->GetColumn(i));
    FTy type = expression->GetType(aContext);
    int32_t size = expression->GetSize(aContext);
    int32_t decimals = expression->GetDecimals(aContext);
    const auto code = static_cast<int32_t>(type);
    const bool plain =
        type == FTy::zvtBoolean || type == FTy::zvtChar || type == FTy::zvtWideChar ||
        (code >= static_cast<int32_t>(FTy::zvtDouble) && code <= static_cast<int32_t>(FTy::zvtDateTime)) ||
        type == FTy::zvtShortString || type == FTy::zvtNullString || type == FTy::zvtWideString;
    if (type == FTy::zvtBCD || type == FTy::zvtFmtBCD) {
      size = 20 - decimals;
    } else if (!plain && paired < aAggList->Count()) {
      const TzvSQLAggFunction function = aAggList->GetItem(paired++)->AgFunction();
      if (function == TzvSQLAggFunction::agCount) {
        type = FTy::zvtInt64;
        size = 0;
        decimals = 0;
      } else if (function != TzvSQLAggFunction::agMin && function != TzvSQLAggFunction::agMax) {
        size = 8;
      }
    }
    defs.AddField(FColumnList->GetColumn(i)->Name(), TzvString(), type, size, decimals, 1, 1, false,
                  TzvSqlDefaultType::dtNull, TzvVariant::Null(), false, expression->GetLocaleDesc(aContext), nullptr,
                  nullptr);
  }
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  return database->CreateTemporaryTableWithoutIndex(this, defs);
}

void TzvSqlSELECT::RunAggregateRow(TzvSqlContext* aContext, TzvSqlAggregateList* aAggList, int32_t& aRecordsRead,
                                   bool aCreated) {
  try {
    FRowBuilder->FTargetTable = nullptr;
    TAggCalcDataPacket packet;
    packet.Context = aContext;
    packet.AggList = aAggList;
    packet.AggListCount = aAggList->Count();
    FRowBuilder->Limit = -1;
    FRowBuilder->LimitStart = 0;
    FRowBuilder->LimitDependsOnMatchingSort = false;
    FRowBuilder->SetOrderByDescriptor(nullptr);
    const TzvSQLAggFunction function =
        aAggList->Count() == 1 ? aAggList->GetItem(0)->AgFunction() : TzvSQLAggFunction::agCount;
    // A lone MIN or MAX of a plain column over one table reads one row in the column's order; the column is looked
    // for only then (every correlated run of an aggregate subquery passes here).
    const bool minMax = (function == TzvSQLAggFunction::agMin || function == TzvSQLAggFunction::agMax) &&
                        FRowBuilder->FSources->Count() == 1 && aAggList->GetItem(0)->Argument() != nullptr;
    TzvSqlFieldRef* single = minMax ? zvGroupPlainColumn(aAggList->GetItem(0)->Argument()) : nullptr;
    TzvSqlFieldProxy* minMaxField = single != nullptr ? single->GetField(aContext, false) : nullptr;
    if (minMaxField != nullptr) {
      FRowBuilder->Limit = 1;
      FRowBuilder->LimitDependsOnMatchingSort = true;
      FOrderByScope->Clear();
      FOrderByScope->AddColumn(OutputColumnName(minMaxField->OwnerTable(), minMaxField->Name()));
      FRowBuilder->OrderByScope = FOrderByScope;
      FRowBuilder->SetOrderByDescriptor(BuildSingleColumnIndex(minMaxField, function == TzvSQLAggFunction::agMax));
      packet.RowBuilder = FRowBuilder;
    }
    // COUNT(*) alone over one table asks nothing of a row: where the key range answers the whole condition, the
    // walk hands index entries on without reading their records (TzvSqlRowRangeList::RecordsUnasked).
    bool countsOnly = minMaxField == nullptr && FRowBuilder->FSources->Count() == 1;
    for (int32_t j = 0; countsOnly && j < aAggList->Count(); ++j) {
      const TzvSqlAggregate* aggregate = aAggList->GetItem(j);
      countsOnly = aggregate->AgFunction() == TzvSQLAggFunction::agCount && aggregate->Argument() == nullptr;
    }
    // Such rows may also come as a number (a range's index entries counted in the tree, CountHandler).
    static const TzvSqlRowCountCallback countRows = [](void* aCookie, int64_t aRows) {
      const auto& counted = *static_cast<TAggCalcDataPacket*>(aCookie);
      for (int32_t j = 0; j < counted.AggListCount; ++j)
        counted.AggList->GetItem(j)->UpdateRows(counted.Context, aRows);
    };
    FRowBuilder->IdentitiesOnly = countsOnly;
    FRowBuilder->CountHandler = countsOnly ? &countRows : nullptr;
    // The packet carries everything a row needs: one handler serves every run (no function object made per run).
    static const TzvSqlRowBuilderCallback handleRow = [](void* aCookie) {
      return AggregateRowHandler(*static_cast<TAggCalcDataPacket*>(aCookie));
    };
    FRowBuilder->Execute(aContext, UseIndexes(), handleRow, TzvSqlOuterJoinMode::jmNone, &packet, aRecordsRead);
    FRowBuilder->IdentitiesOnly = false;
    FRowBuilder->CountHandler = nullptr;
    FRowBuilder->SetOrderByDescriptor(nullptr);
  } catch (...) {
    if (FRowBuilder != nullptr) {
      FRowBuilder->IdentitiesOnly = false;
      FRowBuilder->CountHandler = nullptr;
      FRowBuilder->SetOrderByDescriptor(nullptr);
    }
    throw;
  }
  if (aCreated && FCondExpHaving != nullptr) {
    TRebindData rebind;
    rebind.Context = aContext;
    rebind.Roots.push_back(FCondExpHaving);
    RebindTrees(rebind);
  }
}

TzvSqlTableProxy* TzvSqlSELECT::BuildAggregateRow(TzvSqlContext* aContext, bool aNeedData, int32_t& aRecordsRead,
                                                  TzvSqlTableProxy* aOldResult, TzvSqlAggregateList* aAggList) {
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  const std::vector<TzvSqlSimpleExpression*> expressions = zvGroupColumnExpressions(FColumnList);
  bool created = false;
  // A reused row is emptied inside the run's transaction when there is a run: the delete needs no level of its own.
  TzvSqlTableProxy* result = AggregateRowTable(aContext, aOldResult, aAggList, !aNeedData, created);
  try {
    FRowBuilder->ClearColumnList();
    if (!aNeedData) return result;
    TzvGroupCounters counters(aAggList);
    zvGroupCreateRowCounters(aAggList, aContext);
    TzvSqlRunTransaction transaction(database);
    TzvSqlPrivateResult privateResult;
    if (!created) privateResult.Empty(result, transaction, this);
    RunAggregateRow(aContext, aAggList, aRecordsRead, created);
    aContext->IncGeneration();
    zvGroupWriteRow(FCondExpHaving, aContext, result, expressions);
    transaction.Commit();
    privateResult.End();
  } catch (...) {
    DropOwnedTable(result, this);
    throw;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// A scalar subquery's aggregate row as a kept value

bool TzvSqlSELECT::ScalarAggregateShape() {
  if (fScalarShapeBindCount == fBindCount) return fScalarShape;
  fScalarShape = dynamic_cast<const TzvSqlFacSub*>(Parent()) != nullptr && TargetTablestr().empty() &&
                 FGroupColumnList == nullptr && (FHaveAggregates || FCondExpHaving != nullptr) &&
                 FOrderList == nullptr && !FDistinct && !FSpecialInSubquery && FColumnList != nullptr &&
                 FColumnList->Count() == 1 && !FColumnList->GetColumn(0)->FHidden &&
                 TablesReferencedByOrder != nullptr && CountShortcutFactor() == nullptr &&
                 AllColumnsPureAggregates(nullptr);
  fScalarShapeBindCount = fBindCount;
  return fScalarShape;
}

bool TzvSqlSELECT::ScalarAggregateValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  TzvSqlLockUse use(*this);
  CheckRebind(aContext);
  if (Bound < 1) Bind(true, aContext);
  // TOP (also TOP 0, which leaves no row) goes the table's way.
  if (aContext == nullptr || LimitInt() >= 0 || FLimitPercent || !ScalarAggregateShape()) return false;
  // Asked at most once per run: nothing between the two questions below changes the answer.
  int8_t isVolatile = -1;
  const auto volatileRun = [&] {
    if (isVolatile < 0) isVolatile = Volatile(aContext) ? 1 : 0;
    return isVolatile == 1;
  };
  if (fScalarKept && fScalarBindCount == fBindCount && fScalarRunCount == RunCount && !volatileRun()) {
    aValue = fScalarValue;
    return true;
  }
  fScalarKept = false;
  // The steps of EnsureResult before a run: a result table of an earlier run (made without data, or by a run of
  // the table path) brings the sources up to date and lends its columns; a binding that does not hold for this
  // row is made again.
  TzvSqlTableProxy* table = FResultTable;
  FResultTable = nullptr;
  HaveData = false;
  try {
    if (table != nullptr) {
      const bool runVolatile = volatileRun();
      RefreshSources(aContext);
      if (runVolatile && !BindingHoldsForNextRow(aContext) && IsNestedQuery(this)) Unbind();
    }
    if (Bound < 1) Bind(true, aContext);
  } catch (...) {
    DropOwnedTable(table, this);
    throw;
  }
  if (!ScalarAggregateShape()) {
    FResultTable = table;
    return false;
  }
  RequestLive = false;
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  TzvVariant value = TzvVariant::Null();
  try {
    // The selection's types and columns hold while the binding does: checked once per binding.
    CheckAggregatedSelectionOnce(aContext);
    TzvGroupRunAggList aggList(*this);
    CollectRunAggregates(aContext, aggList.get());
    BindingContext = aContext;
    bool created = false;
    TzvSqlFieldProxy* field = nullptr;
    // The frame the last run of this path left (its result table with its column checked, the builder without
    // columns) serves this run as it stands while nothing ran or bound in between: the next run of a correlated
    // subquery restarts the counters only. Taken away until this run ends well.
    const bool framed = fScalarFrame.BindCount == fBindCount && fScalarFrame.RunCount == RunCount &&
                        table != nullptr && table == fScalarFrame.Table && FRowBuilder != nullptr &&
                        FRowBuilder == fScalarFrame.Builder;
    fScalarFrame.Table = nullptr;
    if (framed) {
      field = table->FieldNC(0);
    } else {
      EnsureRowBuilder(aContext, database);
      // The earlier table is AggregateRowTable's from here: it keeps or drops it, also when it raises.
      TzvSqlTableProxy* earlier = table;
      table = nullptr;
      table = AggregateRowTable(aContext, earlier, aggList.get(), false, created);
      field = table->FieldNC(0);
      if (field->IsBlob() || field->IsHidden()) {
        // Left to the table path (which writes BLOBs through the table): the table is its result without data.
        fScalarShape = false;
        FResultTable = table;
        return false;
      }
      // A builder that never had columns (the aggregate row writes none) keeps its copier.
      if (FRowBuilder->ColumnExpressionCount() != 0 || FRowBuilder->Copier() == nullptr ||
          !FRowBuilder->Copier()->FieldCopiers().empty() || FRowBuilder->Copier()->CantBlitSet())
        FRowBuilder->ClearColumnList();
    }
    const TzvGroupCounters counters(aggList.get(), aContext);
    ++RunCount;
    TzvSqlRunTransaction transaction(database);
    int32_t recordsRead = 0;
    RunAggregateRow(aContext, aggList.get(), recordsRead, created);
    aContext->IncGeneration();
    // The value the table path's row holds and the scalar factor reads back: it converts into the column's type
    // (and raises) as that row's did. Computed into the kept value itself; a value the column holds as it is (a
    // NULL, a number of the column's own kind) needs no trip through the record buffer, every other passes through
    // the field there (the buffer only: no row is written).
    if (FCondExpHaving == nullptr || FCondExpHaving->AsBoolean(aContext) == TzvSqlTriStateBool::tsbTrue) {
      TzvSqlSimpleExpression* expression = zvGroupColumnExpression(FColumnList->GetColumn(0));
      if (fScalarFactorBindCount == fBindCount && fScalarFactorOf == expression) {
        if (fScalarFactor != nullptr)
          fScalarFactor->GetValue(aContext, value);
        else
          expression->GetValue(aContext, value);
      } else {
        // The first run of a binding evaluates the whole expression (its one-time type checks run there).
        expression->GetValue(aContext, value);
        fScalarFactor = zvGroupPassThroughFactor(expression, aContext);
        fScalarFactorOf = expression;
        fScalarFactorBindCount = fBindCount;
      }
      if (!field->KeepsValueUnchanged(value)) {
        const TzvVariant computed = std::move(value);
        table->Insert();
        field->SetValue(computed);
        value = field->GetValue();
      }
    }
    transaction.Commit();
  } catch (...) {
    DropOwnedTable(table, this);
    throw;
  }
  FResultTable = table;
  fScalarFrame = {fBindCount, RunCount, table, FRowBuilder};
  // NULL over NULL (a run that found no row after another) is left as it is.
  if (!value.IsNull() || !fScalarValue.IsNull()) fScalarValue = value;
  fScalarKept = true;
  fScalarBindCount = fBindCount;
  fScalarRunCount = RunCount;
  FLastContext = aContext;
  FLastContextID = aContext->ContextID();
  FLastGeneration = aContext->Generation();
  FLastRecordsRead = aContext->RecordsRead;
  if (!value.IsNull() || !aValue.IsNull()) aValue = std::move(value);
  return true;
}

bool TzvSqlSELECT::AggregateRowHandler(TAggCalcDataPacket& aPacket) {
  for (int32_t j = 0; j < aPacket.AggListCount; ++j) aPacket.AggList->GetItem(j)->Update(aPacket.Context);
  if (aPacket.RowBuilder != nullptr) {
    // The one-row read ends at the first row whose value counts (NULL keys placed first are read past).
    TzvVariant value;
    aPacket.AggList->GetItem(0)->Argument()->GetValue(aPacket.Context, value);
    if (!value.IsNull()) ++aPacket.RowBuilder->RecordsWritten;
  }
  return true;
}

TzvIndexDescriptor* TzvSqlSELECT::BuildSingleColumnIndex(TzvSqlFieldProxy* aField, bool aDescending) {
  TzvIndexDescriptor* index = TzvIndexDescriptor::CreateStandalone(0, u"singlecolumnindex", 0);
  try {
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    TzvKeyFieldDescriptor* keyField;
    TzvLocaleDescriptor* locale = aField->GetLocaleDesc();
    if (zvGroupTextTypes.Contains(aField->GetType())) {
      auto* text = static_cast<TzvExtTextKeyFieldDescriptor*>(key->Add(0, &TzvExtTextKeyFieldDescriptor::zvClassInfo));
      if (locale != nullptr) {
        TzvLocaleDescriptor* own = text->AddLocaleDescriptor();
        own->SetLocale(locale->Locale());
        own->SetFlags(locale->Flags());
      }
      keyField = text;
    } else {
      keyField = key->Add(0);
    }
    keyField->SetAscend(!aDescending);
  } catch (...) {
    index->Free();
    throw;
  }
  return index;
}

TzvSqlTableProxy* TzvSqlSELECT::CreateAggregateSourceTable(TzvSqlContext* aContext, TzvSqlAggregateList* aAggList) {
  TzvSqlFieldDefList defs;
  for (int32_t j = 0; j < aAggList->Count(); ++j) zvGroupAddAggregateField(defs, aAggList->GetItem(j), j, aContext);
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  return database->CreateTemporaryTableWithoutIndex(this, defs);
}

TzvSqlTableProxy* TzvSqlSELECT::BuildAggregateRowFromTable(TzvSqlTableProxy* aSource, TzvSqlContext* aContext,
                                                           TzvSqlAggregateList* aAggList) {
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  TzvSqlTableProxy* result = nullptr;
  try {
    TzvSqlFieldDefList defs;
    std::vector<TzvSqlSimpleExpression*> expressions;
    for (int32_t i = 0; i < FColumnList->Count(); ++i) {
      TzvSqlSimpleExpression* expression = zvGroupColumnExpression(FColumnList->GetColumn(i));
      expressions.push_back(expression);
      FTy type = expression->GetType(aContext);
      const auto code = static_cast<int32_t>(type);
      if ((code >= static_cast<int32_t>(FTy::zvtByte) && code <= static_cast<int32_t>(FTy::zvtAutoInc)) ||
          type == FTy::zvtRecRev || type == FTy::zvtRefNr)
        type = FTy::zvtInt64;
      defs.AddField(FColumnList->GetColumn(i)->Name(), TzvString(), type, expression->GetSize(aContext),
                    expression->GetDecimals(aContext), 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant::Null(),
                    false, expression->GetLocaleDesc(aContext), nullptr, nullptr);
    }
    result = database->CreateTemporaryTableWithoutIndex(this, defs);
    TzvSqlRunTransaction transaction(database);
    TCalcAggIteratorData data;
    data.Context = aContext;
    data.AggListCount_1 = aAggList->Count() - 1;
    TzvGroupCounters counters(aAggList);
    for (int32_t j = 0; j < aAggList->Count(); ++j) {
      TzvSqlAggregate* aggregate = aAggList->GetItem(j);
      if (aggregate->Argument() == nullptr)
        aggregate->CreateCounter(static_cast<TzvSqlSimpleExpression*>(nullptr), aContext);
      else
        aggregate->CreateCounter(aSource->FieldNC(j));
      data.AggArray.push_back(aggregate);
    }
    const TzvResult iterated =
        aSource->Iterate([this, &data](void*) { return UpdateAggregatesRow(data); }, nullptr, false, true);
    if (iterated != 0) throw EzvSqlException(iterated);
    aContext->IncGeneration();
    zvGroupWriteRow(FCondExpHaving, aContext, result, expressions);
    transaction.Commit();
  } catch (...) {
    DropOwnedTable(result, this);
    DropOwnedTable(aSource, this);
    throw;
  }
  DropOwnedTable(aSource, this);
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Key iteration

bool TzvSqlSELECT::FindIterationIndex(TzvSqlContext* aContext, TzvSqlAggregateList* aAggList,
                                      TzvSqlKeyIterateInfo& aInfo) {
  if (TablesReferencedByOrder->Count() != 1 || FCondExpWhere != nullptr || FColumnList == nullptr) return false;
  if (FCondExpHaving != nullptr && FCondExpHaving->CondTermCount() > 0) return false;
  LogVerbose(u"Looking for index to iterate grouping");
  CheckGroupedSelection(aContext);
  TzvSqlTableProxy* base = TablesReferencedByOrder->GetItem(0)->Table();
  if (base == nullptr || base->Cursor() == nullptr) return false;
  // The result columns: plain columns of the table first, then lone aggregates (the counts).
  std::vector<TzvSqlFieldProxy*> fields;
  bool inAggregates = false;
  for (int32_t i = 0; i < FColumnList->Count(); ++i) {
    const TzvColumn* column = FColumnList->GetColumn(i);
    TzvSqlSimpleExpression* expression = zvGroupColumnExpression(column);
    if (column->FHidden) return false;
    if (TzvSqlFieldRef* ref = zvGroupPlainColumn(expression); ref != nullptr && !inAggregates) {
      TzvSqlFieldProxy* field = ref->GetField(aContext, false);
      if (field == nullptr || field->OwnerTable() != base) return false;
      fields.push_back(field);
      continue;
    }
    TzvSqlSimpleExpression* bare = BareExpression(expression);
    auto* factor = bare != nullptr && bare->TermCount() == 1 && bare->Term(0)->FactorCount() == 1
                       ? dynamic_cast<TzvSqlFacAgg*>(bare->Term(0)->Factor(0))
                       : nullptr;
    if (factor == nullptr || factor->FUnaryMinus || aAggList == nullptr) return false;
    inAggregates = true;
  }
  if (fields.empty()) return false;
  if (FGroupColumnList != nullptr) {
    // Every grouping column is one of the leading plain columns, in order: the key prefix is the group.
    if (FGroupColumnList->Count() != static_cast<int32_t>(fields.size())) return false;
    for (int32_t i = 0; i < FGroupColumnList->Count(); ++i)
      if (!zvSameTextAscii(StripQuotes(FGroupColumnList->Item(i)->FieldNameStr()),
                           fields[static_cast<size_t>(i)]->Name()))
        return false;
  } else if (inAggregates) {
    return false;
  }
  TzvString name = base->IndexOnFields(fields, false, true, false, nullptr, true);
  if (name.empty()) {
    LogVerbose(u"No current index found");
    if (base->IsTemp()) {
      LogVerbose(u"Table is temp result - creating index for grouping!");
      std::vector<TzvString> names;
      for (TzvSqlFieldProxy* field : fields) names.push_back(field->Name());
      base->AddIndex(u"tempdistinctindex", TzvString(), names, TzvIndexDups::idAll, false, false);
      if (base->IndexExists(u"tempdistinctindex")) name = u"tempdistinctindex";
    }
    if (name.empty()) return false;
  }
  auto* cursor = dynamic_cast<TzvServerTableCursor*>(base->Cursor());
  if (cursor == nullptr) return false;
  bool filtered = false;
  zvGroupIndexSegments(base, name, filtered);
  if (filtered) return false;
  base->SetIndex(name);
  TzvBaseIndexEngine* indexEngine = cursor->IndexEngine();
  auto* engine = dynamic_cast<TzvCompKeyEngine*>(indexEngine != nullptr ? indexEngine->KeyEngine() : nullptr);
  bool usable = engine != nullptr && engine->GetFieldCount() >= static_cast<int32_t>(fields.size());
  for (int32_t k = 0; usable && k < static_cast<int32_t>(fields.size()); ++k)
    usable = engine->KeyFieldEngine(k)->KeySameAsRecordFormat() && !engine->KeyFieldEngine(k)->InvertNull();
  if (!usable) {
    base->SetIndex(TzvString());
    return false;
  }
  aInfo.KeyEngine = engine;
  aInfo.BaseTable = base;
  aInfo.IndexIndex = 0;
  aInfo.LastField = static_cast<int32_t>(fields.size());
  aInfo.SourceFieldNames.clear();
  aInfo.SourceFieldKeyIndices.clear();
  aInfo.SourceFieldKeyOffsets.clear();
  for (int32_t k = 0; k < aInfo.LastField; ++k) {
    aInfo.SourceFieldNames.push_back(fields[static_cast<size_t>(k)]->Name());
    aInfo.SourceFieldKeyIndices.push_back(k);
    aInfo.SourceFieldKeyOffsets.push_back(engine->GetKeyFieldOffset(k));
  }
  aInfo.Expressions.assign(static_cast<size_t>(aInfo.LastField), nullptr);
  LogNormal(u"Using index \"" + name + u"\" to iterate.");
  return true;
}

bool TzvSqlSELECT::TryKeyIteration(TzvSqlContext* aContext, TzvSqlTableProxy* aResult, bool aProbe) {
  if (TablesReferencedByOrder->Count() != 1 || FCondExpWhere != nullptr) return false;
  TzvGroupAggList aggList(new TzvSqlAggregateList(this));
  CollectAggregates(aContext, aggList.get());
  if (aggList->Count() > 0 && (FGroupColumnList == nullptr || aggList->NeedToReadRecords(aContext))) return false;
  TzvSqlKeyIterateInfo info;
  info.Context = aContext;
  if (!FindIterationIndex(aContext, aggList->Count() > 0 ? aggList.get() : nullptr, info)) return false;
  TzvSqlTableProxy* base = info.BaseTable;
  struct TResetIndex {
    TzvSqlTableProxy* Table;
    TzvBytes& Buffer;
    ~TResetIndex() {
      Table->SetIndex(TzvString());
      Buffer.clear();
    }
  } resetIndex{base, OldIteratorValue};
  // Key bytes go straight into the result's fields: each must have the key field's type and length.
  for (int32_t i = 0; i < info.LastField; ++i) {
    TzvSqlFieldProxy* source = base->FieldByName(info.SourceFieldNames[static_cast<size_t>(i)]);
    TzvSqlFieldProxy* target = aResult->FieldNC(i);
    if (source == nullptr || source->GetType() != target->GetType() ||
        source->FieldBufferLength() != target->FieldBufferLength())
      return false;
  }
  // Direction: one ORDER BY item over the one key column is served by iterating that way.
  bool backward = false;
  bool ordered = false;
  if (FOrderList != nullptr && FOrderList->Count() == 1 && info.LastField == 1) {
    TzvSqlOrderItem* item = FOrderList->GetItem(0);
    int32_t column = item->Index() - 1;
    if (item->Column() != nullptr)
      column = OrderColumnFieldNo(aContext, aResult->Cursor()->Dictionary(), item->Column()->QualifiedName());
    bool filtered = false;
    const TzvSqlIndexSegmentInfoArray segmentInfo = zvGroupIndexSegments(base, base->IndexName(), filtered);
    if (column == 0 && !segmentInfo.empty() && !segmentInfo[0].IsTextKey &&
        segmentInfo[0].NullBehaviour == item->NullBehaviour()) {
      ordered = true;
      backward = item->Descending() == segmentInfo[0].Ascending;
    }
  }
  FRowBuilder->SortedState = ordered ? TzvSqlSortedState::ssOrdered : TzvSqlSortedState::ssUnordered;
  FRowBuilder->ReadReversed = false;
  FRowBuilder->Limit = -1;

  TzvGroupCounters counters(aggList.get());
  for (int32_t j = 0; j < aggList->Count(); ++j) {
    TzvSqlAggregate* aggregate = aggList->GetItem(j);
    aggregate->CreateCounter(aggregate->Argument(), aContext);
    info.AggArray.push_back(aggregate);
    int32_t keyField = -1;
    TzvSqlFieldProxy* field = nullptr;
    if (aggregate->Argument() != nullptr && aggregate->Argument()->IsField(aContext, field) && field != nullptr)
      for (int32_t i = 0; i < info.LastField && keyField < 0; ++i)
        if (zvSameTextAscii(info.SourceFieldNames[static_cast<size_t>(i)], field->Name())) keyField = i;
    info.CountKeyFields.push_back(keyField);
  }
  info.AggArrayCount = aggList->Count();
  info.DestinationTable = aResult;
  info.FieldsDescriptor = aResult->FieldsDescriptor();
  info.Probe = aProbe;
  OldIteratorValue.assign(static_cast<size_t>(info.KeyEngine->KeyLength()) + 4, 0);
  fIsUniqueKeyIteration = true;
  TzvSqlRunTransaction transaction(aResult->Database());
  {
    TzvSqlBatchPostScope batch(aResult);
    bool stopped = false;
    base->Cursor()->sbcIterate(
        nullptr,
        [&](void*, TzvRefNr, PzvKeyBuffer aKey) {
          if (KeyIterationCallback(info, aKey) == 1) return TzvKeyIteratorResult::kirContinue;
          stopped = true;
          return TzvKeyIteratorResult::kirStop;
        },
        TzvRecordIterator(), backward, nullptr, false);
    if (!fIsUniqueKeyIteration && !stopped) KeyIterationCallback(info, nullptr);
    batch.Finish();
  }
  transaction.Commit();
  return true;
}

void TzvSqlSELECT::UpdateAggregates(TzvSqlKeyIterateInfo& aInfo) {
  const uint8_t* key = OldIteratorValue.data();
  const bool hasNulls = aInfo.KeyEngine->GetFieldsOffset() > 0;
  for (int32_t j = 0; j < aInfo.AggArrayCount; ++j) {
    const int32_t field = aInfo.CountKeyFields[static_cast<size_t>(j)];
    if (field >= 0 && hasNulls && ((key[field >> 3] >> (field & 7)) & 1u) != 0) continue;
    aInfo.AggArray[static_cast<size_t>(j)]->Counter()->Increment();
  }
}

int32_t TzvSqlSELECT::KeyIterationCallback(TzvSqlKeyIterateInfo& aInfo, const uint8_t* aKey) {
  ++aInfo.Keys;
  if (aInfo.Keys % 4096 == 0) zvCheckRemainingTime();
  uint8_t* previous = OldIteratorValue.data();
  TzvBaseKeyEngine* engine = aInfo.KeyEngine;
  if (fIsUniqueKeyIteration) {
    engine->CopyKey(aKey, previous);
    fIsUniqueKeyIteration = false;
    return 1;
  }
  UpdateAggregates(aInfo);
  if (aKey != nullptr && engine->CompareKey(aKey, previous, aInfo.LastField, 0) == 0) return 1;
  // A new key prefix (or the end): the row of the previous one.
  TzvSqlTableProxy* target = aInfo.DestinationTable;
  target->Insert();
  const bool hasNulls = engine->GetFieldsOffset() > 0;
  for (int32_t i = 0; i < aInfo.LastField; ++i) {
    const int32_t offset = aInfo.SourceFieldKeyOffsets[static_cast<size_t>(i)];
    const int32_t keyField = aInfo.SourceFieldKeyIndices[static_cast<size_t>(i)];
    if (offset < 0 || (hasNulls && ((previous[keyField >> 3] >> (keyField & 7)) & 1u) != 0)) continue;
    aInfo.FieldsDescriptor->SetRecordField(i, target->RecordBuffer(), previous + offset);
  }
  for (int32_t j = 0; j < aInfo.AggArrayCount; ++j) {
    TAggCounter* counter = aInfo.AggArray[static_cast<size_t>(j)]->Counter();
    target->FieldNC(aInfo.LastField + j)->SetValue(TzvVariant(counter->Count()));
    counter->Reset();
  }
  zvCheck(target->Post(false));
  ++aInfo.Emitted;
  if (aKey != nullptr) engine->CopyKey(aKey, previous);
  return aInfo.Probe && aInfo.Emitted >= 2 ? 2 : 1;
}
