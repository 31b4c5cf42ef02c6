// The merge join of two tables: each input is brought into join-key order (the table itself through an index on the
// join columns, else a sorted copy of its qualifying records' join values and record numbers), then both are read
// in step and every pair of equal-key runs is written.
//
// One order for everything: the copy is sorted, runs are collected and the two inputs' keys are compared through
// key engines of the same shape (the columns' locales, case-sensitive); values compare as stored, as the join
// predicate compares two columns of one type. A table is read directly only when no join column is text,
// so an index's own collation never decides. Two keys the engines call equal are checked once more with the
// predicate's comparison before their rows are written.
#include "zvsqlTableExpRowBuilder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "dictionary/zvsdDataDictionary.h"
#include "dictionary/zvsdIndexDescriptor.h"
#include "dictionary/zvsdIndicesDescriptor.h"
#include "dictionary/zvsdKeyDescriptor.h"
#include "dictionary/zvsdKeyEngine.h"
#include "zvllTickCount.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableProxy.h"
#include "zvsqlVarCmp.h"
#include "zvsrServerTableCursor.h"

namespace {

using Mode = TzvSqlOuterJoinMode;

constexpr int32_t cMergeDeadlineTurns = 1024;
constexpr int32_t cMergeDeadlineRecords = 1024;

bool zvMergeIsText(TzvFieldType aType) noexcept {
  switch (aType) {
  case TzvFieldType::zvtChar:
  case TzvFieldType::zvtWideChar:
  case TzvFieldType::zvtShortString:
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtWideString:
    return true;
  default:
    return false;
  }
}

void zvMergeFreeTable(TzvSqlTableProxy* aTable) noexcept {
  if (aTable == nullptr) return;
  aTable->SetOwner(nullptr);
  aTable->Free();
}

// A table's record buffer switched to another one until the scope ends.
class TzvMergeBufferSwap {
public:
  TzvMergeBufferSwap(TzvSqlTableProxy* aTable, PzvRecordBuffer aBuffer) noexcept
      : FTable(aTable), FOwn(aTable->SwapRecordBuffer(aBuffer)) {}
  ~TzvMergeBufferSwap() { FTable->SwapRecordBuffer(FOwn); }
  TzvMergeBufferSwap(const TzvMergeBufferSwap&) = delete;
  TzvMergeBufferSwap& operator=(const TzvMergeBufferSwap&) = delete;

private:
  TzvSqlTableProxy* FTable;
  PzvRecordBuffer FOwn;
};

// One input of the merge: its source table and join columns, the prepared table and what reads it. Everything it
// made is released when it goes, also after an error; a direct input (the source itself) is never freed.
struct TMergeInput {
  TzvSqlTableProxy* Source = nullptr;
  std::vector<TzvSqlFieldProxy*> Columns;
  TzvSqlTableProxy* Input = nullptr;
  bool Direct = false;
  // The join values as the prepared table holds them, and the source record number of a copy.
  std::vector<TzvSqlFieldProxy*> Keys;
  TzvSqlFieldProxy* RecNo = nullptr;
  TzvBaseKeyEngine* Engine = nullptr;
  TzvDataDictionary* Dictionary = nullptr;
  int32_t KeyFieldCount = 0;
  std::vector<uint8_t> Spare;
  TzvSqlRecPosList Run;
  int64_t NextID = 0;
  bool HasRecords = false;
  bool CheckBound = false;
  std::vector<std::pair<uint32_t, uint32_t>> Compare;

  TMergeInput() = default;
  TMergeInput(const TMergeInput&) = delete;
  TMergeInput& operator=(const TMergeInput&) = delete;
  ~TMergeInput() { Release(); }

  void Release() noexcept {
    if (Engine != nullptr) Engine->Free();
    Engine = nullptr;
    if (Dictionary != nullptr) Dictionary->Free();
    Dictionary = nullptr;
    if (!Direct) zvMergeFreeTable(Input);
    Input = nullptr;
    Keys.clear();
    RecNo = nullptr;
    Spare.clear();
    Spare.shrink_to_fit();
  }

  bool KeyHasNull() const {
    for (TzvSqlFieldProxy* key : Keys)
      if (key->IsNull()) return true;
    return false;
  }
  // Positions the prepared table on aID and, for a copy, the source table on the record it stands for.
  void Position(int64_t aID) {
    if (const TzvResult r = Input->GetRecordByID(aID, TzvLockType::zvltNoLock); r != 0)
      throw EzvSqlTableProxyException(r);
    Input->ClearNoRecordFlag();
    if (Direct) return;
    const TzvVariant recno = RecNo->GetValue();
    if (const TzvResult r = Source->GetRecordByIDDirect(recno.AsInt64()); r != 0) throw EzvSqlTableProxyException(r);
    Source->ClearNoRecordFlag();
  }
  // Moves to the record after the current run; false when there is none.
  bool MovePastRun() {
    if (NextID == 0) {
      HasRecords = false;
      return false;
    }
    if (const TzvResult r = Input->GetRecordByID(NextID, TzvLockType::zvltNoLock); r != 0)
      throw EzvSqlTableProxyException(r);
    Input->ClearNoRecordFlag();
    return true;
  }
  // Writes aOther's current key values into this input's spare buffer (the bound key of a skip).
  void StoreBound(const TMergeInput& aOther) {
    std::vector<TzvVariant> values;
    values.reserve(aOther.Keys.size());
    for (TzvSqlFieldProxy* key : aOther.Keys) values.push_back(key->GetValue());
    TzvMergeBufferSwap swap(Input, reinterpret_cast<PzvRecordBuffer>(Spare.data()));
    for (size_t i = 0; i < Keys.size(); ++i) Keys[i]->SetValue(values[i]);
  }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The inputs

TzvSqlTableProxy* TzvSqlRowBuilder::PrepareTable(TzvSqlTableProxy* aTable,
                                                 const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                                                 bool& aHasJoinIndex, TzvSqlFactorList& aFilters) {
  aHasJoinIndex = false;
  const bool verbose = VerboseLogging();
  if (verbose) LogVerbose(u"Preparing " + TableNameStr(aTable));
  const bool anyText = std::any_of(aJoinFields.begin(), aJoinFields.end(),
                                   [](TzvSqlFieldProxy* f) { return zvMergeIsText(f->GetType()); });
  if (aFilters.empty()) {
    if (verbose) LogVerbose(u"No filters");
    bool unique = false;
    if (!anyText && FindJoinIndex(aTable, aJoinFields, unique, true, true)) {
      if (verbose) LogVerbose(u"Table seems to have a join index");
      aHasJoinIndex = true;
      return aTable;
    }
  } else if (verbose) {
    LogVerbose(u"Filters:");
    for (TzvObject* filter : aFilters) LogVerbose(static_cast<TzvSqlCondFactor*>(filter)->ToString());
  }
  if (verbose) LogVerbose(u"Table has no join index - building indirection table");

  // One column per join field (a repeated or reserved name gets a number), then the record number.
  TzvSqlFieldDefList defs;
  std::vector<TzvString> names;
  for (size_t i = 0; i < aJoinFields.size(); ++i) {
    TzvString name = aJoinFields[i]->Name();
    const auto taken = [&](const TzvString& aName) {
      if (zvSameTextAscii(aName, u"recno")) return true;
      return std::any_of(names.begin(), names.end(), [&](const TzvString& n) { return zvSameTextAscii(n, aName); });
    };
    if (taken(name)) name += u"#" + zvIntToDecStr(static_cast<long long>(i));
    names.push_back(name);
    TzvFieldDescriptor* descriptor = aJoinFields[i]->Descriptor();
    defs.AddField(name, TzvString(), descriptor->FieldType(), descriptor->Units(), descriptor->DecPl(), 1, 1, false,
                  TzvSqlDefaultType::dtNull, TzvVariant(), false, aJoinFields[i]->GetLocaleDesc(), nullptr, nullptr);
  }
  defs.AddField(u"recno", TzvString(), TzvFieldType::zvtInt64, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull,
                TzvVariant(), false, nullptr, nullptr, nullptr);
  std::unique_ptr<TzvSqlTableProxy, void (*)(TzvSqlTableProxy*) noexcept> copy(
      FDatabase->CreateTemporaryTableWithoutIndex(nullptr, defs), &zvMergeFreeTable);
  const int32_t count = static_cast<int32_t>(aJoinFields.size());
  TzvSqlRecordCopier copier(false, false);
  bool copierUsed = false;
  for (int32_t i = 0; i < count; ++i) {
    if (zvMergeIsText(aJoinFields[static_cast<size_t>(i)]->GetType())) continue;
    copier.Add(aJoinFields[static_cast<size_t>(i)], copy->FieldNC(i));
    copierUsed = true;
  }
  TzvSqlFieldProxy* recno = copy->FieldNC(count);

  if (!aFilters.empty()) ApplyJoinFilterRange(aTable, aFilters);
  int64_t read = 0, copied = 0;
  if (const TzvResult started = FDatabase->StartTransaction(false, false, false, false); started != 0)
    throw EzvSqlTableProxyException(started);
  try {
    TzvSqlBatchPostScope batch(copy.get());
    const TzvResult r = aTable->Iterate(
        [&](void*) {
          ++read;
          ++FContext->RecordsRead;
          if (read % cMergeDeadlineRecords == 0) zvSqlJoinDeadlineCheck()();
          for (TzvObject* filter : aFilters)
            if (static_cast<TzvSqlCondFactor*>(filter)->AsBoolean(FContext) != TzvSqlTriStateBool::tsbTrue)
              return true;
          copy->Insert();
          if (copierUsed) copier.Execute();
          for (int32_t i = 0; i < count; ++i) {
            TzvSqlFieldProxy* field = aJoinFields[static_cast<size_t>(i)];
            if (!zvMergeIsText(field->GetType())) continue;
            const TzvVariant value = field->GetValue();
            if (value.IsNull())
              copy->FieldNC(i)->SetFieldToNull();
            else
              copy->FieldNC(i)->SetValue(value);
          }
          recno->SetValue(TzvVariant(static_cast<int64_t>(aTable->GetCurrentRecordID())));
          if (const TzvResult posted = copy->Post(false); posted != 0) throw EzvSqlTableProxyException(posted);
          ++copied;
          return true;
        },
        nullptr, false, false);
    if (r != 0) throw EzvSqlTableProxyException(r);
    batch.Finish();
  } catch (...) {
    FDatabase->AbortTransaction();
    throw;
  }
  FDatabase->Commit();
  LogVerboseInt(u"Rows copied:", copied);
  FSetJoinRead += read;

  // Physical sort by the join values (fewer than two rows are in order already; the sort's set-up is not free).
  if (copied < 2) return copy.release();
  TzvIndexDescriptor* index = TzvIndexDescriptor::CreateStandalone(0, u"SortIndex", 0);
  struct TzvFreeIndex {
    TzvIndexDescriptor* Index;
    ~TzvFreeIndex() { Index->Free(); }
  } freeIndex{index};
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  for (int32_t i = 0; i < count; ++i) {
    TzvKeyFieldDescriptor* keyField =
        zvMergeIsText(aJoinFields[static_cast<size_t>(i)]->GetType())
            ? key->Add(i, &TzvTextKeyFieldDescriptor::zvClassInfo)
            : key->Add(i);
    keyField->SetAscend(true);
    keyField->SetNullBehaviour(TzvNullBehaviour::nbTop);
  }
  index->SetDups(TzvIndexDups::idAll);
  auto* cursor = dynamic_cast<TzvServerTableCursor*>(copy->Cursor());
  if (cursor == nullptr) throw EzvSqlException(zvrcCapabilityNotSupported);
  copy->SetIndex(TzvString());
  if (const TzvResult sorted = cursor->stcSortRecords(index); sorted != 0) throw EzvSqlException(sorted);
  return copy.release();
}

TzvBaseKeyEngine* TzvSqlRowBuilder::CreateCompareEngine(const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                                                        TzvSqlTableProxy* aTable, bool aDirect,
                                                        TzvDataDictionary*& aDictionary, int32_t& aKeyFieldCount) {
  aDictionary = nullptr;
  aKeyFieldCount = 0;
  std::unique_ptr<TzvDataDictionary, void (*)(TzvDataDictionary*)> dictionary(
      new TzvDataDictionary(), [](TzvDataDictionary* aD) { aD->Free(); });
  TzvDataDictionary* source = aTable->Cursor()->Dictionary();
  dictionary->Assign(source);
  dictionary->SetUseByteOrderForWideString(source->UseByteOrderForWideString());
  dictionary->RemoveIndicesDescriptor();
  TzvIndexDescriptor* index = dictionary->EnsureIndicesDescriptor()->AddIndex(u"CompareIndex", 0, true);
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  const int32_t count = aDirect ? static_cast<int32_t>(aJoinFields.size()) : aTable->FieldCount() - 1;
  for (int32_t i = 0; i < count; ++i) {
    TzvSqlFieldProxy* field = aDirect ? aJoinFields[static_cast<size_t>(i)] : aTable->FieldNC(i);
    TzvKeyFieldDescriptor* keyField = zvMergeIsText(field->GetType())
                                          ? key->Add(field->Index(), &TzvTextKeyFieldDescriptor::zvClassInfo)
                                          : key->Add(field->Index());
    keyField->SetAscend(true);
    keyField->SetNullBehaviour(TzvNullBehaviour::nbTop);
  }
  TzvBaseKeyEngine* engine = TzvBaseKeyEngine::CreateFor(key);
  aKeyFieldCount = count;
  aDictionary = dictionary.release();
  return engine;
}

void TzvSqlRowBuilder::GetMatching(TzvSqlTableProxy* aTable, TzvBaseKeyEngine* aKeyEngine, bool aCheckBound,
                                   PzvRecordBuffer aBoundRecord, int64_t& aNextRecordID, TzvSqlRecPosList& aList,
                                   int32_t aKeyFieldCount) {
  const TzvRefNr start = aTable->GetCurrentRecordID();
  if (start == 0) throw EAssertionFailed(u"GetMatching without a current record");
  aList.Clear();
  const std::vector<uint8_t> kept(aTable->RecordBuffer(), aTable->RecordBuffer() + aTable->RecordLen());
  aList.Add(start);
  aNextRecordID = 0;
  struct TzvBack {
    TzvSqlTableProxy* Table;
    TzvRefNr Start;
    ~TzvBack() {
      Table->ClearNoRecordFlag();
      Table->GetRecordByID(Start, TzvLockType::zvltNoLock);
    }
  } back{aTable, start};
  while (aTable->Next()) {
    const PzvRecordBuffer record = aTable->RecordBuffer();
    const bool member =
        (aCheckBound && aKeyEngine->CompareRecord(aBoundRecord, 0, record, 0, aKeyFieldCount, 0) > 0) ||
        aKeyEngine->CompareRecord(kept.data(), 0, record, 0, aKeyFieldCount, 0) == 0;
    if (!member) {
      aNextRecordID = aTable->GetCurrentRecordID();
      break;
    }
    aList.Add(aTable->GetCurrentRecordID());
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TryMergeJoin

bool TzvSqlRowBuilder::TryMergeJoin(bool aUseIndex, TzvSqlOuterJoinMode aOuterJoinMode,
                                    const TzvSqlRowBuilderCallback& aLoopProc, void* aUserData,
                                    int32_t& aRecordsRead) {
  if (FOwnerJoin == nullptr) return false;
  const bool verbose = VerboseLogging();
  if (verbose) {
    LogVerbose(u"");
    LogVerbose(u"Considering merge join");
  }
  if (SetJoinDisabled(zvSqlNoMergeJoinLocal, u"Mergejoin disabled: $SQL$NO_MERGE_JOIN = true")) return false;
  if (aOuterJoinMode != Mode::jmNone) {
    LogNormal(u"Mergejoin not possible with outer join.");
    return false;
  }
  if (FOwnerJoin->Natural() || (FOwnerJoin->UsingList() != nullptr && FOwnerJoin->UsingList()->Count() > 0)) {
    LogVerbose(u"Join is natural or using -> Can't use merge join.");
    return false;
  }
  if (!aUseIndex) return RefuseSetJoin(u"optimization disabled");
  if (aUserData != nullptr) return RefuseSetJoin(u"UserData is <> nil");
  if (FJoinCondition == nullptr) return RefuseSetJoin(u"No join condition");
  if (FSources->Count() != 2) return RefuseSetJoin(u"Not a binary join");
  TzvSqlTableProxy* t0 = FSources->GetItem(0)->FTable;
  TzvSqlTableProxy* t1 = FSources->GetItem(1)->FTable;
  if (t0->IsMetaTable() || t1->IsMetaTable())
    return RefuseSetJoin(u"One more table is a meta-table, cannot merge-join those");
  if (FOwnerJoin->JoinType() == TzvSqlJoinType::jtInner && (t0->GetRecordCount() == 0 || t1->GetRecordCount() == 0)) {
    LogNormal(u"INNER JOIN with at least one source table empty - shortcircuiting");
    RecordsWritten = 0;
    return true;
  }
  if (FJoinCondition->CondTermCount() > 1) return RefuseSetJoin(u"More than one logical term in join condition");
  if (aLoopProc) return RefuseSetJoin(u"Loop proc assigned (not a row-producing expression)");
  TzvSqlFactorList relations, filters0, filters1;
  TzvSqlFactorListFree free0(filters0), free1(filters1);
  if (!SetJoinRelations(t0, t1, aOuterJoinMode, relations, filters0, filters1)) return false;
  if (MergeJoin(aOuterJoinMode, relations, filters0, filters1, aRecordsRead)) return true;
  return RefuseSetJoin(u"Simple merge join execution failed or was deemed sub-optimal");
}

// ---------------------------------------------------------------------------------------------------------------
// MergeJoin

bool TzvSqlRowBuilder::MergeJoin(TzvSqlOuterJoinMode aOuterJoinMode, TzvSqlFactorList& aJoinRelations,
                                 TzvSqlFactorList& aFilters0, TzvSqlFactorList& aFilters1, int32_t& aRecordsRead) {
  (void)aOuterJoinMode;
  const bool verbose = VerboseLogging();
  if (verbose) LogVerbose(u"Preparing for possible merge join");
  auto* select = dynamic_cast<TzvSqlSELECT*>(FOwnerSelect);
  TzvSqlCondExp* where = select != nullptr ? select->CondExpWhere() : nullptr;
  if (verbose && where != nullptr) LogVerbose(u"Outer filter expression: " + where->ToString());
  TzvSqlTableProxy* t0 = FSources->GetItem(0)->FTable;
  TzvSqlTableProxy* t1 = FSources->GetItem(1)->FTable;
  t0->ClearRange();
  t1->ClearRange();
  if (t0->Cursor()->Dictionary()->UsedStorageCodePage() != t1->Cursor()->Dictionary()->UsedStorageCodePage()) {
    LogVerbose(u"Codepages of tables don't match. Can't merge join.");
    return false;
  }
  if (verbose) {
    LogVerbose(u"Simple outer join between " + TableNameStr(t0) + u" and " + TableNameStr(t1));
    for (TzvSqlTableProxy* t : {t0, t1})
      LogVerbose(TableNameStr(t) + u" - Rows in table:" +
                 zvFormat(u"%.0n", {static_cast<double>(t->GetRecordCount())}));
  }

  // Join columns: equal types and sizes, compatible collations.
  TMergeInput in0, in1;
  in0.Source = t0;
  in1.Source = t1;
  if (!SetJoinColumns(aJoinRelations, t0, t1, in0.Columns, in1.Columns, true,
                      u"Join field types are no exact match. Can't use merge join", false))
    return false;
  const uint64_t startTick = zvGetTickCount64();
  StartSetJoinRun();

  // Constant WHERE factors narrow their table, and through an equality of the join their partner's.
  TransferWhereFilters(where, t0, t1, aJoinRelations, aFilters0, aFilters1, Mode::jmNone, false);
  TzvSqlRangesClear clearRanges{t0, t1};

  const uint32_t before0 = t0->GetRecordCount();
  const uint32_t before1 = t1->GetRecordCount();
  const auto prepare = [&](TMergeInput& aIn, TzvSqlFactorList& aFilters) {
    aIn.Input = PrepareTable(aIn.Source, aIn.Columns, aIn.Direct, aFilters);
    if (verbose) LogVerbose(u"");
    aIn.Spare.assign(static_cast<size_t>(aIn.Input->RecordLen()) + 4, 0);
    if (aIn.Direct) {
      aIn.Keys = aIn.Columns;
    } else {
      for (size_t i = 0; i < aIn.Columns.size(); ++i) aIn.Keys.push_back(aIn.Input->FieldNC(static_cast<int32_t>(i)));
      aIn.RecNo = aIn.Input->FieldNC(static_cast<int32_t>(aIn.Columns.size()));
    }
    for (TzvSqlFieldProxy* c : aIn.Columns) aIn.Compare.emplace_back(c->GetLocale(), c->GetLocaleFlags());
  };
  prepare(in0, aFilters0);
  prepare(in1, aFilters1);
  {
    const int64_t n0 = in0.Input->GetRecordCount();
    const int64_t n1 = in1.Input->GetRecordCount();
    const auto abandon = [](int64_t aSmall, int64_t aBig, int64_t aSmallBefore, int64_t aBigBefore) {
      return 10 * aSmall < aBig && aSmall >= aSmallBefore / 10 && aBig >= aBigBefore / 10;
    };
    if ((in1.Direct && abandon(n0, n1, before0, before1)) || (in0.Direct && abandon(n1, n0, before1, before0)))
      return false;
  }

  LogNormal(u"");
  LogNormal(u"Merge join");
  LogNormal(u"");
  LogNormal(u"Prep-time:" + zvIntToDecStr(static_cast<long long>(zvGetTickCount64() - startTick)));
  const int64_t readSum = static_cast<int64_t>(aRecordsRead) + FSetJoinRead;
  aRecordsRead = static_cast<int32_t>(std::min<int64_t>(readSum, INT32_MAX));
  LogNormal(u"Records read:" + zvIntToDecStr(static_cast<long long>(aRecordsRead)));

  for (TMergeInput* in : {&in0, &in1}) {
    in->HasRecords = in->Input->First();
    in->Engine = CreateCompareEngine(in->Columns, in->Input, in->Direct, in->Dictionary, in->KeyFieldCount);
  }

  if (LimitDependsOnMatchingSort && Limit >= 0) {
    const TzvSqlSortedState order = KeyRelationOutputOrder(nullptr);
    if (order == TzvSqlSortedState::ssUnordered) {
      LogNormal(u"About to perform a merge join, limit depending on sort order active and sort order doesn't match - "
                u"disable limit optimization (limit must be applied after sorting result)");
      Limit = -1;
    } else if (order == TzvSqlSortedState::ssReversed) {
      LogNormal(u"About to perform a merge join, limit depending on sort order active and sort order is reverse - "
                u"disable limit optimization (limit must be applied after sorting result)");
      Limit = -1;
    }
  }

  int64_t turns = 0;
  bool goOn = true;
  while (goOn && in0.HasRecords && in1.HasRecords) {
    if (++turns % cMergeDeadlineTurns == 0) zvSqlJoinDeadlineCheck()();
    for (TMergeInput* in : {&in0, &in1})
      GetMatching(in->Input, in->Engine, in->CheckBound, reinterpret_cast<PzvRecordBuffer>(in->Spare.data()),
                  in->NextID, in->Run, in->KeyFieldCount);
    in0.CheckBound = false;
    in1.CheckBound = false;

    const bool null0 = in0.KeyHasNull();
    const bool null1 = in1.KeyHasNull();
    if (null0 || null1) {
      if (null0) in0.MovePastRun();
      if (null1) in1.MovePastRun();
      continue;
    }
    // Input 1's key in input 0's layout, compared by input 0's engine: the order both inputs are sorted in.
    in0.StoreBound(in1);
    const int32_t cmp = in0.Engine->CompareRecord(in0.Input->RecordBuffer(), 0, in0.Spare.data(), 0,
                                                  in0.KeyFieldCount, 0);
    if (cmp < 0) {
      if (in0.MovePastRun()) in0.CheckBound = true;
      continue;
    }
    if (cmp > 0) {
      in1.StoreBound(in0);
      if (in1.MovePastRun()) in1.CheckBound = true;
      continue;
    }
    // Equal keys; the predicate's comparison has the last word.
    bool equal = true;
    for (size_t i = 0; i < in0.Keys.size() && equal; ++i)
      equal = zvVarCmp(in0.Keys[i]->GetValue(), in1.Keys[i]->GetValue(), in0.Compare[i].first,
                       in0.Compare[i].second) == zvVarCmpEqual;
    // Every pair of the two runs is handed on (declined once the limit is reached); the last one's answer
    // decides whether another turn follows.
    if (equal) {
      for (int32_t i = 0; i < in0.Run.Count() && !LimitReached; ++i) {
        in0.Position(in0.Run.Item(i));
        for (int32_t j = 0; j < in1.Run.Count() && !LimitReached; ++j) {
          in1.Position(in1.Run.Item(j));
          goOn = HandOn(FRowCookie);
          ++FSetJoinWritten;
        }
      }
      if (LimitReached) goOn = false;
    }
    if (!goOn) break;
    in0.MovePastRun();
    in1.MovePastRun();
  }

  in0.Release();
  in1.Release();
  FRecordRead = FSetJoinRead;
  LogNormal(u"Elapsed:" + zvIntToDecStr(static_cast<long long>(zvGetTickCount64() - startTick)));
  LogNormal(u"Records written:" + zvIntToDecStr(static_cast<long long>(FSetJoinWritten)));
  LogNormal(u"");
  return true;
}
