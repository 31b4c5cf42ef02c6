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
#include "dictionary/zvsdFieldsDescriptor.h"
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
#include "zvsqlMemoryBudget.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableProxy.h"
#include "zvsqlTemporaryLevel.h"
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

// A join column of one of these types is sorted in memory (see PrepareTable); its width in the record.
int32_t zvMergeIntegerWidth(TzvFieldType aType) noexcept {
  switch (aType) {
  case TzvFieldType::zvtInt8:
  case TzvFieldType::zvtByte:
    return 1;
  case TzvFieldType::zvtInt16:
  case TzvFieldType::zvtWord16:
    return 2;
  case TzvFieldType::zvtInt32:
  case TzvFieldType::zvtWord32:
    return 4;
  case TzvFieldType::zvtInt64:
    return 8;
  default:
    return 0;
  }
}

// The value of an integer field of type aType from its aWidth bytes.
int64_t zvMergeIntegerValue(TzvFieldType aType, const uint8_t* aBytes) noexcept {
  switch (aType) {
  case TzvFieldType::zvtInt8: return static_cast<int8_t>(aBytes[0]);
  case TzvFieldType::zvtByte: return aBytes[0];
  case TzvFieldType::zvtInt16: { int16_t v; std::memcpy(&v, aBytes, 2); return v; }
  case TzvFieldType::zvtWord16: { uint16_t v; std::memcpy(&v, aBytes, 2); return v; }
  case TzvFieldType::zvtInt32: { int32_t v; std::memcpy(&v, aBytes, 4); return v; }
  case TzvFieldType::zvtWord32: { uint32_t v; std::memcpy(&v, aBytes, 4); return v; }
  default: { int64_t v; std::memcpy(&v, aBytes, 8); return v; }
  }
}

// Up to this many source records a one-column integer key is sorted in memory (16 bytes a key, counted against
// the statement's memory cap); larger inputs go through a copy and the table's own sort, which spills.
constexpr uint32_t cMergeMemorySortRows = 2000000;

// A record read while preparing an input: counted (the deadline checked every cMergeDeadlineRecords), and whether
// every filter of its table holds.
bool zvMergeQualifies(TzvSqlContext* aContext, int64_t& aRead, const std::vector<TzvObject*>& aFilters) {
  ++aRead;
  ++aContext->RecordsRead;
  if (aRead % cMergeDeadlineRecords == 0) zvSqlJoinDeadlineCheck()();
  for (TzvObject* filter : aFilters)
    if (static_cast<TzvSqlCondFactor*>(filter)->AsBoolean(aContext) != TzvSqlTriStateBool::tsbTrue) return false;
  return true;
}

// Sorts keys and record numbers by key, equal keys kept in their order: a radix sort by bytes (the sign bit turned,
// so that negative keys come first), passing over the bytes in which all keys agree; short lists by comparison.
void zvMergeSortKeys(std::vector<std::pair<int64_t, int64_t>>& aEntries, TzvSqlMemoryAccount& aAccount) {
  const size_t n = aEntries.size();
  if (n < 256) {
    std::stable_sort(aEntries.begin(), aEntries.end(),
                     [](const auto& aA, const auto& aB) { return aA.first < aB.first; });
    return;
  }
  const auto digit = [](int64_t aKey, int aPass) {
    return static_cast<uint32_t>((static_cast<uint64_t>(aKey) ^ (uint64_t{1} << 63)) >> (8 * aPass)) & 0xFFu;
  };
  aAccount.Charge(n * sizeof(aEntries.front()));
  std::vector<std::pair<int64_t, int64_t>> other(n);
  for (int pass = 0; pass < 8; ++pass) {
    size_t counts[257] = {};
    for (const auto& entry : aEntries) ++counts[digit(entry.first, pass) + 1];
    if (std::any_of(counts + 1, counts + 257, [n](size_t aCount) { return aCount == n; })) continue;
    for (int d = 0; d < 256; ++d) counts[d + 1] += counts[d];
    for (const auto& entry : aEntries) other[counts[digit(entry.first, pass)]++] = entry;
    aEntries.swap(other);
  }
  other.clear();
  other.shrink_to_fit();
  aAccount.Release(n * sizeof(aEntries.front()));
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
  // The source record of each run member (a copy's "recno"; a direct input's own id), and the source record the
  // source table stands on (0: unknown), so that a run of one is positioned once for all its pairs.
  std::vector<int64_t> RunSources;
  int64_t Positioned = 0;
  std::vector<TzvVariant> BoundValues;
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
  // Collects the run at the current record (and the source record of each member).
  void CollectRun() {
    RunSources.clear();
    TzvSqlRowBuilder::GetMatching(Input, Engine, CheckBound, reinterpret_cast<PzvRecordBuffer>(Spare.data()), NextID,
                                  Run, KeyFieldCount, Direct ? nullptr : &RunSources,
                                  Direct ? -1 : RecNo->Index());
    if (Direct)
      for (int32_t i = 0; i < Run.Count(); ++i) RunSources.push_back(Run.Item(i));
    CheckBound = false;
    // GetMatching leaves the prepared table on the run's first record: a direct input's source stands there.
    Positioned = Direct ? Run.Item(0) : 0;
  }
  // Positions the source table on the record of run member aMember (a direct input is its own source: the
  // prepared table moves with it). The copy itself stays on the run's first record.
  void Position(int32_t aMember) {
    const int64_t id = RunSources[static_cast<size_t>(aMember)];
    if (id == Positioned) return;
    const TzvResult r =
        Direct ? Input->GetRecordByID(id, TzvLockType::zvltNoLock) : Source->GetRecordByIDDirect(id);
    if (r != 0) throw EzvSqlTableProxyException(r);
    Source->ClearNoRecordFlag();
    Positioned = id;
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
    BoundValues.resize(aOther.Keys.size());
    for (size_t i = 0; i < aOther.Keys.size(); ++i) BoundValues[i] = aOther.Keys[i]->GetValue();
    TzvMergeBufferSwap swap(Input, reinterpret_cast<PzvRecordBuffer>(Spare.data()));
    for (size_t i = 0; i < Keys.size(); ++i) Keys[i]->SetValue(BoundValues[i]);
  }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The inputs

TzvSqlTableProxy* TzvSqlRowBuilder::PrepareTable(TzvSqlTableProxy* aTable,
                                                 const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                                                 bool& aHasJoinIndex, TzvSqlFactorList& aFilters) {
  return PrepareInput(aTable, aJoinFields, aHasJoinIndex, aFilters, nullptr);
}

TzvSqlTableProxy* TzvSqlRowBuilder::PrepareInput(TzvSqlTableProxy* aTable,
                                                 const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                                                 bool& aHasJoinIndex, TzvSqlFactorList& aFilters,
                                                 TzvSqlMergeKeys* aKeys) {
  aHasJoinIndex = false;
  const bool verbose = VerboseLogging();
  if (verbose) LogVerbose(u"Preparing " + TableNameStr(aTable));
  const bool anyText = std::any_of(aJoinFields.begin(), aJoinFields.end(),
                                   [](TzvSqlFieldProxy* f) { return zvMergeIsText(f->GetType()); });
  if (aFilters.empty()) {
    if (verbose) LogVerbose(u"No filters");
    bool unique = false;
    if (!anyText && FindJoinIndex(aTable, aJoinFields, unique, true, true)) {
      // An index the proxy keeps beside the table (an automatic join index of an earlier nested loop) serves
      // ranges, but the table is not stepped in its order: such a table is copied.
      if (aTable->ExternalIndexTable() == nullptr) {
        if (verbose) LogVerbose(u"Table seems to have a join index");
        aHasJoinIndex = true;
        return aTable;
      }
      aTable->SetIndex(u"");
    }
  } else if (verbose) {
    LogVerbose(u"Filters:");
    for (TzvObject* filter : aFilters) LogVerbose(static_cast<TzvSqlCondFactor*>(filter)->ToString());
  }
  if (verbose) LogVerbose(u"Table has no join index - building indirection table");
  if (aKeys != nullptr && aJoinFields.size() == 1 && zvMergeIntegerWidth(aJoinFields.front()->GetType()) > 0 &&
      aTable->GetRecordCount() <= cMergeMemorySortRows) {
    if (!aFilters.empty()) ApplyJoinFilterRange(aTable, aFilters);
    CollectIntegerKeys(aTable, aJoinFields.front(), aFilters, *aKeys);
    return nullptr;
  }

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
  {
    TzvSqlTemporaryLevel level(FDatabase);
    TzvSqlBatchPostScope batch(copy.get());
    const TzvResult r = aTable->Iterate(
        [&](void*) {
          if (!zvMergeQualifies(FContext, read, aFilters)) return true;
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
    level.Commit();
  }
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

// One integer join column: the qualifying records' keys and record numbers are sorted in memory (ascending, as the
// copy's key engines order them); the merge then needs no temporary table.
void TzvSqlRowBuilder::CollectIntegerKeys(TzvSqlTableProxy* aTable, TzvSqlFieldProxy* aJoinField,
                                          TzvSqlFactorList& aFilters, TzvSqlMergeKeys& aKeys) {
  const TzvFieldType type = aJoinField->GetType();
  const int32_t sourceField = aJoinField->Index();
  aKeys.Entries.clear();
  aKeys.Nulls = 0;
  int64_t read = 0;
  const TzvResult r = aTable->Iterate(
      [&](void*) {
        if (!zvMergeQualifies(FContext, read, aFilters)) return true;
        uint8_t bytes[8] = {};
        bool isNull = false;
        aTable->FieldsDescriptor()->GetRecordField(sourceField, aTable->RecordBuffer(), isNull, bytes);
        if (isNull) {
          ++aKeys.Nulls;
          return true;
        }
        if (aKeys.Entries.size() == aKeys.Entries.capacity()) {
          const size_t more = std::max<size_t>(1024, aKeys.Entries.size());
          aKeys.Account.Charge(more * sizeof(aKeys.Entries.front()));
          aKeys.Entries.reserve(aKeys.Entries.size() + more);
        }
        aKeys.Entries.emplace_back(zvMergeIntegerValue(type, bytes), static_cast<int64_t>(aTable->GetCurrentRecordID()));
        return true;
      },
      nullptr, false, false);
  if (r != 0) throw EzvSqlTableProxyException(r);
  FSetJoinRead += read;
  zvMergeSortKeys(aKeys.Entries, aKeys.Account);
  LogVerboseInt(u"Rows copied:", aKeys.Count());
}

TzvSqlTableProxy* TzvSqlRowBuilder::WriteIntegerCopy(TzvSqlFieldProxy* aJoinField, const TzvSqlMergeKeys& aKeys) {
  TzvSqlFieldDefList defs;
  TzvFieldDescriptor* descriptor = aJoinField->Descriptor();
  defs.AddField(aJoinField->Name(), TzvString(), descriptor->FieldType(), descriptor->Units(), descriptor->DecPl(), 1,
                1, false, TzvSqlDefaultType::dtNull, TzvVariant(), false, aJoinField->GetLocaleDesc(), nullptr, nullptr);
  defs.AddField(zvSameTextAscii(aJoinField->Name(), u"recno") ? u"recno#1" : u"recno", TzvString(),
                TzvFieldType::zvtInt64, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(), false, nullptr,
                nullptr, nullptr);
  std::unique_ptr<TzvSqlTableProxy, void (*)(TzvSqlTableProxy*) noexcept> copy(
      FDatabase->CreateTemporaryTableWithoutIndex(nullptr, defs), &zvMergeFreeTable);
  const TzvFieldsDescriptor* fields = copy->FieldsDescriptor();
  {
    TzvSqlTemporaryLevel level(FDatabase);
    TzvSqlBatchPostScope batch(copy.get());
    int64_t written = 0;
    for (const auto& [key, recno] : aKeys.Entries) {
      if (++written % cMergeDeadlineRecords == 0) zvSqlJoinDeadlineCheck()();
      copy->Insert();
      fields->SetRecordField(0, copy->RecordBuffer(), &key); // little-endian: the value in its own width
      fields->SetRecordField(1, copy->RecordBuffer(), &recno);
      if (const TzvResult posted = copy->Post(false); posted != 0) throw EzvSqlTableProxyException(posted);
    }
    batch.Finish();
    level.Commit();
  }
  return copy.release();
}

void TzvSqlRowBuilder::MergeKeyLists(TzvSqlTableProxy* aT0, const TzvSqlMergeKeys& aKeys0, TzvSqlTableProxy* aT1,
                                     const TzvSqlMergeKeys& aKeys1) {
  const auto& e0 = aKeys0.Entries;
  const auto& e1 = aKeys1.Entries;
  const auto position = [](TzvSqlTableProxy* aTable, int64_t aID) {
    if (const TzvResult r = aTable->GetRecordByIDDirect(aID); r != 0) throw EzvSqlTableProxyException(r);
    aTable->ClearNoRecordFlag();
  };
  size_t i = 0, j = 0;
  int64_t turns = 0;
  bool goOn = true;
  while (goOn && i < e0.size() && j < e1.size()) {
    if (++turns % cMergeDeadlineTurns == 0) zvSqlJoinDeadlineCheck()();
    const int64_t key = e0[i].first;
    if (key < e1[j].first) {
      // Input 0 is behind: pass every key below input 1's in one step.
      i = static_cast<size_t>(std::lower_bound(e0.begin() + static_cast<ptrdiff_t>(i), e0.end(), e1[j].first,
                                               [](const auto& aE, int64_t aK) { return aE.first < aK; }) -
                              e0.begin());
      continue;
    }
    if (key > e1[j].first) {
      j = static_cast<size_t>(std::lower_bound(e1.begin() + static_cast<ptrdiff_t>(j), e1.end(), key,
                                               [](const auto& aE, int64_t aK) { return aE.first < aK; }) -
                              e1.begin());
      continue;
    }
    size_t end0 = i, end1 = j;
    while (end0 < e0.size() && e0[end0].first == key) ++end0;
    while (end1 < e1.size() && e1[end1].first == key) ++end1;
    // Every pair of the two runs, input 1's fastest; a run of one on input 1 is positioned once.
    for (size_t a = i; a < end0 && !LimitReached; ++a) {
      position(aT0, e0[a].second);
      for (size_t b = j; b < end1 && !LimitReached; ++b) {
        if (a == i || end1 - j > 1) position(aT1, e1[b].second);
        goOn = HandOn(FRowCookie);
        ++FSetJoinWritten;
      }
    }
    if (LimitReached) goOn = false;
    i = end0;
    j = end1;
  }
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
                                   int32_t aKeyFieldCount, std::vector<int64_t>* aSourceIds, int32_t aSourceField) {
  const TzvRefNr start = aTable->GetCurrentRecordID();
  if (start == 0) throw EAssertionFailed(u"GetMatching without a current record");
  aList.Clear();
  // The run's first record, kept in a buffer of the thread (nothing below runs another run on it).
  thread_local std::vector<uint8_t> kept;
  kept.assign(aTable->RecordBuffer(), aTable->RecordBuffer() + aTable->RecordLen());
  const TzvFieldsDescriptor* fields = aSourceIds != nullptr ? aTable->FieldsDescriptor() : nullptr;
  const auto addSource = [&] {
    if (fields == nullptr) return;
    int64_t id = 0;
    bool isNull = false;
    fields->GetRecordField(aSourceField, aTable->RecordBuffer(), isNull, &id);
    aSourceIds->push_back(id);
  };
  aList.Add(start);
  addSource();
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
    addSource();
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
  // One integer join column is sorted in memory (no copy table) when both inputs can be; otherwise as a copy.
  TzvSqlMergeKeys keys0, keys1;
  const bool inMemory = in0.Columns.size() == 1 && zvMergeIntegerWidth(in0.Columns.front()->GetType()) > 0;
  const auto prepare = [&](TMergeInput& aIn, TzvSqlFactorList& aFilters, TzvSqlMergeKeys& aKeys) {
    aIn.Input = PrepareInput(aIn.Source, aIn.Columns, aIn.Direct, aFilters, inMemory ? &aKeys : nullptr);
    if (verbose) LogVerbose(u"");
  };
  const auto finish = [&](TMergeInput& aIn, TzvSqlMergeKeys& aKeys) {
    if (aIn.Input == nullptr) aIn.Input = WriteIntegerCopy(aIn.Columns.front(), aKeys);
    aIn.Spare.assign(static_cast<size_t>(aIn.Input->RecordLen()) + 4, 0);
    if (aIn.Direct) {
      aIn.Keys = aIn.Columns;
    } else {
      for (size_t i = 0; i < aIn.Columns.size(); ++i) aIn.Keys.push_back(aIn.Input->FieldNC(static_cast<int32_t>(i)));
      aIn.RecNo = aIn.Input->FieldNC(static_cast<int32_t>(aIn.Columns.size()));
    }
    for (TzvSqlFieldProxy* c : aIn.Columns) aIn.Compare.emplace_back(c->GetLocale(), c->GetLocaleFlags());
  };
  prepare(in0, aFilters0, keys0);
  prepare(in1, aFilters1, keys1);
  {
    const int64_t n0 = in0.Input != nullptr ? in0.Input->GetRecordCount() : keys0.Count();
    const int64_t n1 = in1.Input != nullptr ? in1.Input->GetRecordCount() : keys1.Count();
    const auto abandon = [](int64_t aSmall, int64_t aBig, int64_t aSmallBefore, int64_t aBigBefore) {
      return 10 * aSmall < aBig && aSmall >= aSmallBefore / 10 && aBig >= aBigBefore / 10;
    };
    if ((in1.Direct && abandon(n0, n1, before0, before1)) || (in0.Direct && abandon(n1, n0, before1, before0)))
      return false;
  }
  const bool keyLists = in0.Input == nullptr && in1.Input == nullptr;
  if (!keyLists) {
    finish(in0, keys0);
    finish(in1, keys1);
  }

  LogNormal(u"");
  LogNormal(u"Merge join");
  LogNormal(u"");
  LogNormal(u"Prep-time:" + zvIntToDecStr(static_cast<long long>(zvGetTickCount64() - startTick)));
  const int64_t readSum = static_cast<int64_t>(aRecordsRead) + FSetJoinRead;
  aRecordsRead = static_cast<int32_t>(std::min<int64_t>(readSum, INT32_MAX));
  LogNormal(u"Records read:" + zvIntToDecStr(static_cast<long long>(aRecordsRead)));

  if (!keyLists)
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

  if (keyLists) MergeKeyLists(t0, keys0, t1, keys1);
  int64_t turns = 0;
  bool goOn = true;
  while (!keyLists && goOn && in0.HasRecords && in1.HasRecords) {
    if (++turns % cMergeDeadlineTurns == 0) zvSqlJoinDeadlineCheck()();
    in0.CollectRun();
    in1.CollectRun();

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
        in0.Position(i);
        for (int32_t j = 0; j < in1.Run.Count() && !LimitReached; ++j) {
          in1.Position(j);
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
