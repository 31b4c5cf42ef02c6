// Binding and executing UPDATE and DELETE: the target through the table reference, column resolution inside the
// statement, and the two-phase frame (search by the row builder collecting record identities, then re-read each by
// identity under a write lock and change it) inside one implicit transaction.
#include "zvsdServerEngine.h"
#include "zvsqlBlock.h"
#include "zvsqlCPComp.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDML.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldRef.h"
#include "zvsqlLiteral.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExp.h"
#include "zvsqlTableProxy.h"
#include "zvsrServerTableCursor.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <typeinfo>

// ---- binding ----

void TzvSqlSearchedChange::Bind(bool aPrebinding, TzvSqlContext* aContext) {
  if (aPrebinding) return;
  TzvSqlLockUse use(*this);
  zvSqlBindOnce(Binding, [&] {
    if (FTableRef == nullptr) throw EAssertionFailed(TzvString(ClassName()) + u" without a table reference");
    FT = FTableRef->GetTable(aContext, this, TzvSqlOpenmode::somWriteShared);
    if (FT == nullptr) RaiseTableNotOpened(FTableRef->SQLName(), TzvString());
    zvSqlWatchCloseRequests(*this, sdRequestClose, FT);
    if (!fColumns) fColumns = std::make_unique<TzvColumnList>();
    FColumnList = fColumns.get();
    FColumnList->Clear();
    BindTargets(aContext);
    if (FCondExpWhere != nullptr) FCondExpWhere->MatchType(aContext, TzvFieldType::zvtBoolean);
    Bound = true;
  });
}

void TzvSqlSearchedChange::Unbind() {
  TzvSqlLockUse use(*this);
  ForgetKeySearch();
  delete RowBuilder;
  RowBuilder = nullptr;
  if (FColumnList != nullptr) FColumnList->Clear();
  if (FTableRef != nullptr) {
    if (FT != nullptr && FT->Owner() == this) FT->SetOwner(FTableRef);
    FTableRef->Unbind();
  } else if (FT != nullptr && FT->Owner() == this) {
    FT->Free();
  }
  FT = nullptr;
  if (FCondExpWhere != nullptr) FCondExpWhere->Unbind();
  fPlainExpressions = -1;
  Bound = false;
}

TzvSqlFieldProxy* TzvSqlSearchedChange::BindColumn(TzvSqlContext* aContext, bool aInAggregate,
                                                   const TzvString& aDatabaseName, const TzvString& aTableName,
                                                   const TzvString& aColumnName, const TzvString& aSourceLoc,
                                                   TzvSqlNode*& aBindingNode, TzvSqlBindingStyle& aBindingStyle,
                                                   bool& aIsOuterReference, bool aMustSucceed) {
  aIsOuterReference = false;
  if (FT != nullptr && FTableRef != nullptr &&
      (aTableName.empty() || zvSameTextAscii(aTableName, FTableRef->TablenameStr()) ||
       zvSameTextAscii(aTableName, FTableRef->AliasStr())))
    if (TzvSqlFieldProxy* field = FT->FieldByName(aColumnName)) return field;
  if (TzvSqlNode* up = ContextParent())
    if (TzvSqlFieldProxy* field = up->BindColumn(aContext, aInAggregate, aDatabaseName, aTableName, aColumnName,
                                                 aSourceLoc, aBindingNode, aBindingStyle, aIsOuterReference, false))
      return field;
  if (!aMustSucceed) return nullptr;
  RaiseStatementError(u"Unknown column: " + aColumnName + aSourceLoc);
}

void TzvSqlUPDATE::BindTargets(TzvSqlContext* aContext) {
  if (FUpdateList == nullptr) throw EAssertionFailed(u"UPDATE without a set list");
  for (int32_t i = 0; i < FUpdateList->Count(); ++i) {
    TzvSqlUpdateItem* item = FUpdateList->Item(i);
    if (item->FColumnName.Token != nullptr)
      FColumnList->AddColumn(item->FColumnName.Token, item);
    else
      FColumnList->AddColumn(item->ColumnNameStr(), item);
    TzvSqlFieldProxy* field = FT->FieldByName(item->ColumnNameStr());
    if (field == nullptr) {
      if (item->FColumnName.Token != nullptr)
        RaiseUnknownColumnToken(item->ColumnNameStr(), item->FColumnName.Location());
      RaiseUnknownQualifiedColumn(FTableRef->SQLName(), item->ColumnNameStr());
    }
    item->F = field;
    // The expression learns its target's type; under non-strict assignment a value of another type is left to the
    // conversion of each row (the type check would refuse it here already).
    if (item->FSimplex != nullptr && !FT->UseNonStrictAssignment()) item->FSimplex->MatchType(aContext, field->GetType());
  }
}

void TzvSqlUPDATE::Unbind() {
  TzvSqlLockUse use(*this);
  fTypesChecked = 0;
  TzvSqlSearchedChange::Unbind();
  if (FUpdateList != nullptr) FUpdateList->Unbind();
}

// ---- the set list ----

void TzvSqlUpdateItem::CalcNewValue(TzvSqlContext* aContext) {
  fTyped = false;
  FNewValue = TzvVariant::Null();
  if (FSimplex != nullptr) FSimplex->GetValue(aContext, FNewValue);
}

void TzvSqlUpdateItem::AssignNewValue() {
  if (FDefault) {
    // A column without a default ends NULL.
    F->SetFieldToNull();
    F->SetDefault();
  } else if (fTyped && F->StoreInteger(fTypedValue)) {
    // The typed sum's value, written as SetValue writes that Int64 (anything it would convert or refuse goes there).
  } else if (FNewValue.IsNull()) {
    F->SetFieldToNull();
  } else {
    F->SetValue(FNewValue);
  }
}

bool TzvSqlUpdateList::CheckTypes(TzvSqlContext* aContext, bool aNonStrict) {
  bool byTypes = true;
  for (int32_t i = 0; i < Count(); ++i) {
    TzvSqlUpdateItem* item = Item(i);
    if (item->FSimplex == nullptr) continue;
    zvSqlCheckAssignable(item->FSimplex, aContext, item->F, aNonStrict);
    // The strict rule's allowances for parameters may read the value (a NULL goes anywhere).
    if (!aNonStrict && !zvSqlCanInsert(item->FSimplex->GetType(aContext), item->F->GetType())) byTypes = false;
  }
  return byTypes;
}

TzvResult TzvSqlUpdateList::Update(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  // Every value sees the record as it was before this change (SET a = b, b = a exchanges the two).
  for (int32_t i = 0; i < Count(); ++i) {
    TzvSqlUpdateItem* item = Item(i);
    if (item->FSimplex != nullptr && !item->FDefault) {
      if (!item->CalcTypedValue(aContext)) zvSqlAssignValue(item->FSimplex, aContext, item->F, item->FNewValue);
    } else {
      item->CalcNewValue(aContext);
    }
  }
  for (int32_t i = 0; i < Count(); ++i) Item(i)->AssignNewValue();
  return aTable->Update();
}

bool TzvSqlUpdateList::Simplify(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i)
    if (Item(i)->FSimplex != nullptr && Item(i)->FSimplex->Simplify(aContext)) {
      Item(i)->ForgetTypedValue();
      return true;
    }
  return false;
}

void TzvSqlUpdateList::Unbind() {
  for (int32_t i = 0; i < Count(); ++i) {
    TzvSqlUpdateItem* item = Item(i);
    item->F = nullptr;
    item->FNewValue = TzvVariant::Null();
    item->ForgetTypedValue();
    if (item->FSimplex != nullptr) item->FSimplex->Unbind();
  }
}

bool TzvSqlUpdateList::RefersTo(const TzvString& aTableName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (Item(i)->FSimplex != nullptr && Item(i)->FSimplex->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlUpdateList::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (Item(i)->FSimplex != nullptr && Item(i)->FSimplex->RefersTo2(aTableName, aColumnName)) return true;
  return false;
}

// ---- the frame ----

namespace {

// The target's cursor where it is a table cursor of this server, else nil.
TzvServerTableCursor* zvTargetTableCursor(TzvSqlTableProxy* aTable) {
  TzvSqlAbstractCursor* cursor = aTable->Cursor();
  return cursor != nullptr && typeid(*cursor) == typeid(TzvServerTableCursor) ? static_cast<TzvServerTableCursor*>(cursor)
                                                                             : nullptr;
}

// The change phase reads each record again by its identity, wherever its key lies now, as a read on no index does.
// A search through an index leaves the target's cursor on that index; switching it to no index here and back on the
// next search cost two index switches per execution. Where the cursor's path can stand on the record by the record's
// own key (TzvServerTableCursor::sacGetRecordByIDOnKey: read by identity, no search in the index, no range or filter
// of the cursor in the way) the cursor stays on its index, and a change through it confirms the entry by the record.
// Any other cursor, and a record the index leaves out, switch the target to no index for the rest of the statement.
// aAlone: the statement's condition and values are plain (nothing of the session runs between a record's read and
// its change), so the cursor may read without a record lock no one could meet; such a read leaves the record's
// storage held for the change that follows (taken for writing once). The change (a delete or a modify) lets it go, a
// read that fails lets it go, and one that raises or a change that fails leaves it to zvReleaseChangeLocks on the way
// out.
class TzvChangeReader {
public:
  TzvChangeReader(TzvSqlTableProxy* aTable, bool aAlone) : fTable(aTable), fAlone(aAlone) {
    TzvServerTableCursor* cursor = zvTargetTableCursor(aTable);
    const TzvString& index = aTable->IndexName();
    // The marker compared as a view of its known length (a view made from the bare array counts its characters on
    // every run), and a name of another length differs without a call.
    constexpr std::u16string_view unknown(zvSqlUnknownIndexName, std::size(zvSqlUnknownIndexName) - 1);
    if (cursor != nullptr && aTable->ExternalIndexTable() == nullptr && !aTable->HoldsNewRecord() && !index.empty() &&
        std::u16string_view(index) != unknown)
      fCursor = cursor;
    else
      aTable->SetIndex(TzvString());
  }

  // aSpot: where the search's walk found the record in the index, when it noted it.
  TzvResult Read(TzvRefNr aID, const TzvIndexLeafSpot* aSpot) {
    if (fCursor != nullptr) {
      const TzvResult result =
          fCursor->sacGetRecordByIDOnKey(aID, TzvLockType::zvltWriteLock, fTable->RecordBuffer(), aSpot, fAlone,
                                         true);
      if (result != zvrcNoAssociatedIndex && result != zvrcKeyFiltered) {
        fTable->NoRecord = result != 0;
        return result;
      }
      fCursor = nullptr;
      fTable->SetIndex(TzvString());
    }
    return fTable->GetRecordByID(aID, TzvLockType::zvltWriteLock);
  }


private:
  TzvSqlTableProxy* fTable;
  bool fAlone;
  TzvServerTableCursor* fCursor = nullptr;
};

// What the search's row handler fills: one pointer to it keeps the handler within std::function's own storage.
struct TzvChangeSearch {
  // The identities of the first records found lie in the frame itself (a keyed change finds one): bounded and made
  // for every execution anew, like the frame's other locals. Those beyond go to a list charged to the statement's
  // memory cap as it grows.
  static constexpr size_t cInFrame = 4;

  explicit TzvChangeSearch(TzvSqlTableProxy* aTable) noexcept : Table(aTable) {}

  size_t Count() const noexcept { return fCount; }
  TzvRefNr Identity(size_t aIndex) const noexcept {
    return aIndex < cInFrame ? fInFrame[aIndex] : fMore[aIndex - cInFrame];
  }
  void Add(TzvRefNr aID) {
    if (fCount < cInFrame) {
      fInFrame[fCount++] = aID;
      return;
    }
    if (fMore.size() == fMore.capacity()) {
      // Room for eight more at first, then doubling; charged as taken.
      const size_t more = std::max<size_t>(fMore.capacity(), 8);
      fMoreBytes.Charge(more * sizeof(TzvRefNr));
      fMore.reserve(fMore.capacity() + more);
    }
    fMore.push_back(aID);
    ++fCount;
  }

  TzvSqlTableProxy* Table;
  // The target's own table cursor, where it is one: the index entry the walk found the first record on is noted,
  // so that a change through the index takes the entry in its leaf instead of a second descent (a keyed DELETE).
  TzvServerTableCursor* Cursor = nullptr;
  bool HasFirstSpot = false;
  TzvIndexLeafSpot FirstSpot; // set where HasFirstSpot

private:
  size_t fCount = 0;
  TzvRefNr fInFrame[cInFrame];
  std::vector<TzvRefNr> fMore;
  TzvSqlMemoryAccount fMoreBytes;
};


// Gives up the record locks the target's cursor still holds of its own after a change that failed or raised. The
// change phase's locked read takes each record's lock for the cursor; a change that stays hands it to the
// transaction, but a refused or failed one (a duplicate key, a refused check, an error in a SET value) left it with
// the cursor, where nothing ever released it: the record stayed locked past the statement's and the transaction's
// end, against this session's other statements and every other session. The failed change is undone with the
// statement, so its record needs no lock; the content lock the transaction holds on the table is not touched. A
// record block a read for a change left held (a read or a SET value that raised) goes as well, before the level ends.
void zvReleaseChangeLocks(TzvSqlTableProxy* aTable) noexcept {
  if (TzvServerTableCursor* cursor = zvTargetTableCursor(aTable)) cursor->sacDropChangeHold();
  try {
    if (TzvSqlAbstractCursor* cursor = aTable->Cursor()) cursor->RecordLockRelease(true, false);
  } catch (...) {
  }
}

// The search's row handler: notes the identity of the record the target stands on (aSearch: its TzvChangeSearch).
bool zvNoteChangeIdentity(void* aSearch) {
  auto* found = static_cast<TzvChangeSearch*>(aSearch);
  const TzvRefNr id = found->Table->GetCurrentRecordID();
  if (found->Count() == 0 && found->Cursor != nullptr)
    found->HasFirstSpot = found->Cursor->sacNoteLeafSpot(found->FirstSpot) && found->FirstSpot.RefNr == id;
  found->Add(id);
  return true;
}

} // namespace

void TzvSqlSearchedChange::ForgetKeySearch() noexcept {
  fKeyRange = nullptr;
  fKeyTerm = nullptr;
  fKeyPlan = TzvSqlRowRange::TzvParameterKey();
  fKeyPlanAsked = false;
  fKeySpotUnused = false;
}

// Asked once the row builder has planned (its first run): the plan's shape stays until the binding goes, and with
// it the builder, its ranges and the condition's nodes the key names.
void TzvSqlSearchedChange::PlanKeySearch() {
  fKeyPlanAsked = true;
  const TzvSqlRowBuilder* builder = RowBuilder;
  // RunOneRange's shape: one table, one AND-term, nothing hashed, ordered, limited by an order or counted, rows
  // handed to the caller's handler as they come. The AND-term is the key's factor alone, so that every entry of the
  // key is a row (ProcessRecord's test of the term would pass each).
  if (builder == nullptr || !builder->OptimizeCalled || !builder->WasOptimized || !builder->IdentitiesOnly ||
      builder->FJoinCondition == nullptr || builder->ContainsSearch != nullptr || builder->LimitDependsOnMatchingSort ||
      builder->DupList != nullptr || builder->RecListL != nullptr || builder->RecListR != nullptr ||
      builder->CountHandler != nullptr || builder->Sources()->Count() != 1 ||
      builder->FJoinCondition->CondTermCount() != 1)
    return;
  TzvSqlCondTerm* term = builder->FJoinCondition->CondTerm(0);
  auto* ordered = static_cast<TzvSqlRowRangeList*>(term->OrderedSources);
  if (ordered == nullptr || ordered->Count() != 1) return;
  TzvSqlRowRange* range = ordered->GetItem(0);
  if (range->FTable != FT || range->FKeyRelation == nullptr || term->CondFactorCount() != 1 ||
      term->CondFactor(0) != range->FKeyRelation->FCondF || !range->PlanParameterKey(fKeyPlan))
    return;
  fKeyRange = range;
  fKeyTerm = term;
  fKeySpotUnused = !MayMoveEntry(fKeyPlan);
}

bool TzvSqlSearchedChange::RunKeySearch(TzvSqlContext* aContext, bool (*aVisit)(void*), void* aTarget) {
  const TzvSqlRowBuilder* builder = RowBuilder;
  // What RunOneRange and the walk ask of the run each time: no limit, forward, the term not known beforehand, and no
  // log of the plan (a first-pass-only builder past its first pass logs nothing).
  if (fKeyRange == nullptr || builder->Limit >= 0 || builder->ReadReversed ||
      fKeyTerm->ctKnownValue != TzvSqlKnownValue::kvUnknown ||
      (!(builder->FLogFirstPassOnly && builder->NotFirstPass) && (builder->Logging() || builder->VerboseLogging())))
    return false;
  return fKeyRange->VisitPlannedParameterKey(aContext, fKeyPlan, aVisit, aTarget) == TzvSqlKeyVisit::kvWalked;
}

bool TzvSqlSearchedChange::PlainExpressions() {
  if (fPlainExpressions < 0) {
    // Only these node classes: any other (a function, a routine, a subquery, a predicate of its own) keeps the
    // statement's level, whatever it does.
    bool plain = true;
    const TzvSqlCallback visit = [&plain](TzvSqlNode* aNode, void*) {
      const std::type_info& type = typeid(*aNode);
      // A column's reference, without arguments (with them it names a call), and a literal of any kind.
      if (type == typeid(TzvSqlFieldRef)) {
        plain = plain && static_cast<TzvSqlFieldRef*>(aNode)->ArgCount() == 0;
        return;
      }
      plain = plain && (dynamic_cast<TzvSqlLiteral*>(aNode) != nullptr || type == typeid(TzvSqlCondExp) ||
                        type == typeid(TzvSqlCondTerm) ||
                        type == typeid(TzvSqlCondFactor) || type == typeid(TzvSqlCPSimple) ||
                        type == typeid(TzvSqlCPBetween) || type == typeid(TzvSqlCPIs) ||
                        type == typeid(TzvSqlSimpleExpression) || type == typeid(TzvSqlTerm) ||
                        type == typeid(TzvSqlFacColumn) || type == typeid(TzvSqlFacParm) ||
                        type == typeid(TzvSqlFacLit) || type == typeid(TzvSqlUpdateList) ||
                        type == typeid(TzvSqlUpdateItem));
    };
    if (FCondExpWhere != nullptr) FCondExpWhere->Traverse(visit, nullptr, true);
    TraverseValues(visit, nullptr);
    fPlainExpressions = plain ? 1 : 0;
  }
  return fPlainExpressions > 0;
}

int32_t TzvSqlSearchedChange::Run(TzvSqlContext* aContext, int32_t& aRecordsRead, int32_t& aRowsAffected) {
  // A target whose cursor the engine freed since the last execution is opened again: the binding goes, as a close
  // request would have taken it (the builder, its plan and the set columns all name the old target).
  if (Bound && FT->CursorFreed()) Unbind();
  if (!Bound) Bind(false, aContext);
  if (FT->IsReadOnly()) return zvSqlRcTableReadOnly;
  TzvSqlDatabaseProxy* database = FT->Database();
  // Inside a running transaction that holds the table exclusively, a statement that finds one record changes it
  // without a level of its own (zvSqlChangeUndoesItself): the search reads under the transaction's exclusive content
  // lock either way, and only a search that finds more records starts the level, before the first change. Its
  // condition and values must change nothing themselves (a routine could write what a failing change would leave).
  const bool plain = PlainExpressions();
  const TzvEngineAction action = RecordAction();
  bool level = !plain || !zvSqlChangeUndoesItself(database, FT, action);
  int32_t result = level ? database->StartTransactionWith({&FT, 1}, true, true, false, false, false) : 0;
  if (result != 0) return result;
  aRowsAffected = 0;
  TzvChangeSearch search(FT);
  int32_t done = 0;
  try {
    BeforeSearch(aContext);
    if (!RowBuilder) {
      ForgetKeySearch();
      RowBuilder = new TzvSqlRowBuilder(aContext, nullptr, nullptr, zvSqlStatementDatabase(this, aContext),
                                                      ParentBlock(), FCondExpWhere, CopyBlobs(), false);
      RowBuilder->Sources()->Add(new TzvSqlRowRange(FT));
      // The search copies no columns: the builder's empty column list serves every execution of the binding.
      RowBuilder->ClearColumnList();
      // Its row handler takes record identities only: a key range that answers the whole condition is walked
      // without reading the records, which the change phase reads under their locks anyway.
      RowBuilder->IdentitiesOnly = true;
    }
    RowBuilder->FTargetTable = nullptr;
    // The leaf entry only where the change may move the entry (a key of a trigger's making finds it anew).
    search.Cursor = fKeySpotUnused ? nullptr : zvTargetTableCursor(FT);
    // The planned key walk looks up one entry of a unique key: a bounded step, like the change of the one record it
    // finds, with the deadline checked just before the statement (its block checks before each statement). So the
    // record it finds goes without a check of its own; any other search checks before the first record, as its
    // length is the data's.
    const bool keyWalked = RunKeySearch(aContext, &zvNoteChangeIdentity, &search);
    if (keyWalked) {
      // Each entry walked is a record read, as the row builder counts it.
      aRecordsRead = static_cast<int32_t>(std::min<int64_t>(
          static_cast<int64_t>(aRecordsRead) + static_cast<int64_t>(search.Count()), INT32_MAX));
    } else {
      RowBuilder->Execute(
          aContext, UseIndexes(), [found = &search](void*) { return zvNoteChangeIdentity(found); },
          TzvSqlOuterJoinMode::jmNone, nullptr, aRecordsRead);
      if (!fKeyPlanAsked) PlanKeySearch();
    }
    if (TzvSqlDMLPhaseHook hook = zvSqlDMLPhaseHook()) hook(FT);
    if (!level && search.Count() > 1) {
      result = database->StartTransactionWith({&FT, 1}, true, true, false, false, false);
      level = result == 0;
    }
    TzvChangeReader reader(FT, plain);
    for (size_t i = 0; i < search.Count() && result == 0; ++i) {
      if (i > 0 || !keyWalked) CheckDeadline(i, done, true);
      result = reader.Read(search.Identity(i), i == 0 && search.HasFirstSpot ? &search.FirstSpot : nullptr);
      if (result == 0) result = ChangeRecord(aContext, i, done);
      CheckDeadline(i, done, false);
      if (result == 0) ++done;
    }
    if (result != 0) {
      zvReleaseChangeLocks(FT);
      if (level) database->AbortTransaction();
    } else {
      if (level) database->Commit();
      aRowsAffected = done;
    }
  } catch (...) {
    aRowsAffected = 0;
    zvReleaseChangeLocks(FT);
    if (level) zvSqlAbortQuietly(database);
    throw;
  }
  return result;
}

int32_t TzvSqlUPDATE::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                              int32_t& aRowsAffected) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(u"UPDATE not supported in no processing mode"));
  TzvSqlLockUse use(*this);
  zvSqlDropCursor(aCursor);
  FRowsAffected = 0;
  return Run(aContext, aRecordsRead, aRowsAffected);
}

void TzvSqlUPDATE::BeforeSearch(TzvSqlContext* aContext) {
  // The types of a binding's values and columns stay until it is unbound (a parameter of another declared type
  // unbinds it): a check that held by the types alone holds for every later execution under the same rule.
  const bool nonStrict = FT->UseNonStrictAssignment();
  const int8_t rule = nonStrict ? 2 : 1;
  if (fTypesChecked == rule) return;
  fTypesChecked = 0;
  if (FUpdateList->CheckTypes(aContext, nonStrict)) fTypesChecked = rule;
}

TzvResult TzvSqlUPDATE::ChangeRecord(TzvSqlContext* aContext, size_t, int32_t) {
  if (aContext != nullptr) ++aContext->RecordsRead;
  return FUpdateList->Update(aContext, FT);
}

void TzvSqlUPDATE::CheckDeadline(size_t aIndex, int32_t, bool aBefore) {
  if (aBefore && aIndex % 128 == 0) zvSqlDMLDeadlineCheck()();
}

TzvEngineAction TzvSqlUPDATE::RecordAction() const noexcept { return TzvEngineAction::eaRecordModify; }

bool TzvSqlUPDATE::MayMoveEntry(const TzvSqlRowRange::TzvParameterKey& aKey) const {
  if (FUpdateList == nullptr) return true;
  for (int32_t i = 0; i < FUpdateList->Count(); ++i) {
    const TzvSqlFieldProxy* field = FUpdateList->Item(i)->F;
    if (field == nullptr) return true;
    for (int32_t k = 0; k < aKey.Count; ++k)
      if (aKey.Fields[static_cast<size_t>(k)]->Index() == field->Index()) return true;
  }
  return false;
}

void TzvSqlUPDATE::TraverseValues(const TzvSqlCallback& aCallback, void* aUserData) {
  if (FUpdateList != nullptr) FUpdateList->Traverse(aCallback, aUserData, true);
}

int32_t TzvSqlDELETE::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t& aRecordsRead,
                              int32_t& aRowsAffected) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(u"DELETE FROM not supported in no processing mode"));
  TzvSqlLockUse use(*this);
  return Run(aContext, aRecordsRead, aRowsAffected);
}

TzvResult TzvSqlDELETE::ChangeRecord(TzvSqlContext*, size_t, int32_t) {
  return FT->Delete();
}

void TzvSqlDELETE::CheckDeadline(size_t, int32_t aDoneSoFar, bool aBefore) {
  if (!aBefore && aDoneSoFar % 100 == 1) zvSqlDMLDeadlineCheck()();
}

TzvEngineAction TzvSqlDELETE::RecordAction() const noexcept { return TzvEngineAction::eaRecordDelete; }
