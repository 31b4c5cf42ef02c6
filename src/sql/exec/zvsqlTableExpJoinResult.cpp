// The result table of a joined table: always materialised into a temporary table (one field per join column),
// filled by one row builder over the two inputs in batch-post mode inside a nested transaction level; the
// outer-join mode comes from the join type. A filled result is reused only within the context it was filled for.
#include "zvsqlTableExpQuery.h"

#include "zvsqlCPPredicates.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlIn.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"
#include "zvsqlTemporaryLevel.h"

namespace {

// Up to this many rows an old fill is emptied in place; beyond it the table gets a new cursor.
constexpr uint32_t cJoinEmptyByRows = 256;

TzvSqlOuterJoinMode zvJoinOuterMode(TzvSqlJoinType aType) {
  switch (aType) {
  case TzvSqlJoinType::jtLeftOuter: return TzvSqlOuterJoinMode::jmLeft;
  case TzvSqlJoinType::jtRightOuter: return TzvSqlOuterJoinMode::jmRight;
  case TzvSqlJoinType::jtFullOuter: return TzvSqlOuterJoinMode::jmFull;
  default: return TzvSqlOuterJoinMode::jmNone;
  }
}

// Frees a table the join owns (owner cleared first).
void zvJoinReleaseTable(TzvSqlTableProxy*& aTable, const TzvObject* aOwner) noexcept {
  TzvSqlTableProxy* table = aTable;
  aTable = nullptr;
  if (table == nullptr || table->Owner() != aOwner) return;
  table->SetOwner(nullptr);
  table->Free();
}

// A field name not yet in the definition list: the name itself, else the name followed directly by 2, 3, ...
TzvString zvJoinResultName(const TzvSqlFieldDefList& aDefs, const TzvString& aName) {
  if (!aDefs.FieldExists(aName)) return aName;
  for (int64_t k = 2;; ++k) {
    TzvString name = aName + zvIntToDecStr(static_cast<long long>(k));
    if (!aDefs.FieldExists(name)) return name;
  }
}

// The location of a reference without its leading " at " (the message supplies the word).
TzvString zvJoinBareLocation(const TzvSqlFieldRef* aRef) {
  const TzvString text = zvSqlTrimmedText(aRef->LocationStr());
  return text.starts_with(u"at ") ? text.substr(3) : text;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Result table

TzvSqlTableProxy* TzvSqlJoinTableExp::GetResultTable(TzvSqlContext* aContext) {
  EnsureResultTable(true, aContext);
  return FResultTable;
}

void TzvSqlJoinTableExp::EnsureResultTable(bool aNeedData, TzvSqlContext* aContext) {
  TzvSqlLockUse use(*this);
  if (!Bound) BindJoin(aContext);
  // Rows filled for another execution are stale: the inputs may have changed since.
  if (aNeedData && HaveData && aContext != nullptr && aContext->ContextID() != FLastContextID) HaveData = false;
  TzvSqlTableProxy* old = nullptr;
  if (aNeedData && !HaveData) {
    old = FResultTable;
    FResultTable = nullptr;
  }
  if (FResultTable != nullptr) return;
  int32_t recordsRead = 0;
  TzvSqlTableProxy* table = CreateResultTable(aNeedData, aContext, old, recordsRead);
  FResultTable = table;
  HaveData = aNeedData;
  if (old != nullptr && old != table) zvJoinReleaseTable(old, this);
  if (HaveData) {
    FLastContext = aContext;
    FLastContextID = aContext != nullptr ? aContext->ContextID() : -1;
    FLastGeneration = aContext != nullptr ? aContext->Generation() : -1;
    FLastRecordsRead = aContext != nullptr ? aContext->RecordsRead : -1;
  }
}

TzvSqlTableProxy* TzvSqlJoinTableExp::CreateResultTable(bool aNeedData, TzvSqlContext* aContext,
                                                        TzvSqlTableProxy* aReuse, int32_t& aRecordsRead) {
  if (!Bound) BindJoin(aContext);
  return BuildResultTable(aNeedData, aContext, aReuse, aRecordsRead);
}

TzvSqlTableProxy* TzvSqlJoinTableExp::BuildResultTable(bool aNeedData, TzvSqlContext* aContext,
                                                       TzvSqlTableProxy* aReuse, int32_t& aRecordsRead) {
  auto* statement = dynamic_cast<TzvSqlTableExp*>(Owner());
  if (statement == nullptr) throw EAssertionFailed(u"Join outside a query expression");
  TzvSqlDatabaseProxy* database = statement->Database();
  if (database == nullptr && aContext != nullptr) database = aContext->DatabaseProxy();
  if (database == nullptr) throw EAssertionFailed(u"Join without a database");
  TzvSqlTableProxy* result = aReuse;
  try {
    // 1. The table: one field per join column. A reused one keeps its object (the outer query holds it); a large
    // old fill goes with a cursor of its own, dropped whole, where deleting its rows one by one would cost more than
    // the fill.
    const auto newTable = [&] {
      TzvSqlFieldDefList defs;
      for (int32_t i = 0; i < Columns->Count(); ++i) {
        const TzvString name = zvJoinResultName(defs, ValidColumnName(Columns->Strings(i)));
        TzvObject* object = Columns->Objects(i);
        if (auto* field = dynamic_cast<TzvSqlFieldProxy*>(object))
          defs.AddField(name, TzvString(), field->GetType(), field->GetSize(), field->GetDecimals(), 1, 1, false,
                        TzvSqlDefaultType::dtNull, TzvVariant::Null(), false, field->GetLocaleDesc(), nullptr, nullptr);
        else if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(object))
          defs.AddField(name, TzvString(), expression->GetType(aContext), expression->GetSize(aContext),
                        expression->GetDecimals(aContext), 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant::Null(),
                        false, nullptr, nullptr, nullptr);
        else
          throw EzvInternalSQLException(u"Unexpected node type");
      }
      return database->CreateTemporaryTableWithoutIndex(this, defs);
    };
    if (result != nullptr) {
      if (result->GetRecordCount() > cJoinEmptyByRows)
        result->TransplantCursorFrom(newTable());
      else
        result->Empty();
    } else {
      result = newTable();
      result->IsJoinResult = true;
      for (int32_t i = 0; i < Columns->Count() && i < result->FieldCount(); ++i) {
        TzvObject* object = Columns->Objects(i);
        auto* field = dynamic_cast<TzvSqlFieldProxy*>(object);
        auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(object);
        if ((field != nullptr && field->ExactReference()) ||
            (expression != nullptr && expression->LeftFullSlaveField != nullptr &&
             expression->LeftFullSlaveField->ExactReference()))
          result->FieldNC(i)->SetExactReference(true);
      }
    }

    // 2. The row builder over the two inputs, once.
    auto* select = dynamic_cast<TzvSqlSELECT*>(OwnerSelect());
    if (FRowBuilder == nullptr) {
      FRowBuilder = new TzvSqlRowBuilder(aContext, select, this, database, statement->ParentBlock(),
                                         UsingCondExp != nullptr ? UsingCondExp : FCondExp, statement->CopyBlobs(),
                                         select != nullptr && select->IsSelection());
      FRowBuilder->FSources->Add(new TzvSqlRowRange(TL2));
      FRowBuilder->FSources->Add(new TzvSqlRowRange(TR2));
    }

    // 3. An unqualified selection column that both inputs of an ON or CROSS join have is refused before any row.
    if (!FNatural && FUsingList == nullptr && select != nullptr && select->SelectionList() != nullptr) {
      TzvSqlSelectionList* list = select->SelectionList();
      for (int32_t i = 0; i < list->Count(); ++i) {
        TzvSqlSelection* item = list->GetItem(i);
        item->Traverse(
            [&](TzvSqlNode* aNode, void*) {
              auto* ref = dynamic_cast<TzvSqlFieldRef*>(aNode);
              if (ref == nullptr || !ref->TableNameStr().empty()) return;
              const TzvString column = StripQuotes(ref->FieldNameStr());
              if (TL2->FieldByName(column) == nullptr || TR2->FieldByName(column) == nullptr) return;
              throw EzvInternalSQLException(zvFormat(
                  u"Ambiguous column reference in selection list: Field \"%s\" in (%s) - TableRef1: %s - TableRef2: %s - at %s",
                  {column, zvSqlTrimmedText(item->ToString()), TL2->Name(), TR2->Name(), zvJoinBareLocation(ref)}));
            },
            nullptr, true);
      }
    }

    // 4. The columns.
    FRowBuilder->ClearColumnList();
    for (int32_t i = 0; i < Columns->Count(); ++i) {
      TzvObject* object = Columns->Objects(i);
      if (auto* field = dynamic_cast<TzvSqlFieldProxy*>(object))
        FRowBuilder->AddColumnField(field, result->FieldNC(i));
      else
        FRowBuilder->AddColumnExpression(static_cast<TzvSqlSimpleExpression*>(object), result->FieldNC(i));
    }

    // 5. The rows, inside a level of their own: a failure aborts only that level.
    if (aNeedData) {
      FRowBuilder->FTargetTable = result;
      // A writable level: the automatic join indices of the inputs are built inside it.
      {
        TzvSqlTemporaryLevel level(database);
        {
          TzvSqlBatchPostScope batch(result);
          if (RL) RL(aContext);
          if (RR) RR(aContext);
          TzvSqlRowBuilderCallback rows;
          if (TestFailPostAtRow > 0)
            rows = [this, builder = FRowBuilder, posted = int64_t(0)](void* aCookie) mutable {
              if (++posted == TestFailPostAtRow) throw EzvSqlDatabaseProxyException(zvrcWriteFailure);
              return builder->WriteResultRow(aCookie);
            };
          FRowBuilder->Execute(aContext, statement->UseIndexes(), rows, zvJoinOuterMode(FJoinType), nullptr,
                               aRecordsRead);
          batch.Finish();
        }
        level.Commit();
      }
      ++FillCount;
    }

    // 6. IN and MATCH need their rows in full-key order.
    const TzvSqlNode* user = statement->Parent();
    if (aNeedData && (dynamic_cast<const TzvSqlIn*>(user) != nullptr || dynamic_cast<const TzvSqlCPMatch*>(user) != nullptr))
      result->TransplantCursorFrom(result->CopySortedOnAllFields(this));
  } catch (...) {
    zvJoinReleaseTable(result, this);
    throw;
  }
  return result;
}

int32_t TzvSqlJoinTableExp::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                    int32_t& aRecordsRead) {
  if (TzvSqlTableProxy* passed = aCursor) {
    aCursor = nullptr;
    passed->Free();
  }
  TzvSqlLockUse use(*this);
  if (Owner() == nullptr) throw EAssertionFailed(u"Join executed without a statement");
  aLiveResult = false;
  TzvSqlTableProxy* table = CreateResultTable(true, aContext, nullptr, aRecordsRead);
  // The caller owns the table and its open cursor from here on.
  if (table->Owner() == this) table->SetOwner(nullptr);
  aCursor = table;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Refresh

TzvSqlTableRefresher TzvSqlJoinTableExp::Refresh() {
  if (!FIsDependent && !IsInRoutineOrLoop()) return {};
  return [this](TzvSqlContext* aContext) { RefreshResult(aContext); };
}

void TzvSqlJoinTableExp::RefreshResult(TzvSqlContext* aContext) {
  TzvSqlLockUse use(*this);
  if (HaveData && aContext != nullptr && aContext == FLastContext && aContext->ContextID() == FLastContextID &&
      aContext->Generation() == FLastGeneration && aContext->RecordsRead == FLastRecordsRead)
    return;
  HaveData = false;
  EnsureResultTable(true, aContext);
}

// ---------------------------------------------------------------------------------------------------------------
// Life cycle

void TzvSqlJoinTableExp::HandleRequestClose() {
  IzvSqlLockContainer* container = LockContainer();
  container->Lock();
  try {
    if (container->UseCount() == 0) Unbind();
  } catch (...) {
    container->UnLock();
    throw;
  }
  container->UnLock();
}

namespace {

// Hands an input back to its reference (an input freed elsewhere is only forgotten) and unbinds the reference.
void zvJoinDropInput(TzvSqlJoinTableExp* aJoin, TzvSqlTableProxy*& aTable, TzvRef<IzvLifetimeMonitorRef>& aMonitor,
                     TzvSqlTableRef* aRef) {
  if (aTable != nullptr && (!aMonitor || !aMonitor->IsAlive())) aTable = nullptr;
  if (aTable != nullptr && aTable->Owner() == aJoin) aTable->SetOwner(aRef);
  if (aRef != nullptr) aRef->Unbind();
  aTable = nullptr;
  aMonitor = nullptr;
}

} // namespace

void TzvSqlJoinTableExp::Unbind() {
  TzvSqlLockUse use(*this);
  ClearColumns();
  if (FCondExp != nullptr) FCondExp->Unbind();
  delete FRowBuilder;
  FRowBuilder = nullptr;
  zvJoinDropInput(this, TL2, TL2Monitor, FTableRef1);
  zvJoinDropInput(this, TR2, TR2Monitor, FTableRef2);
  RL = nullptr;
  RR = nullptr;
  zvJoinReleaseTable(FResultTable, this);
  FResultTable = nullptr;
  HaveData = false;
  Bound = false;
}

void TzvSqlJoinTableExp::BeforeDestruction() {
  // A close request running on another thread unbinds this join (its inputs, its result): it ends before the join
  // is freed, and none starts afterwards.
  if (sjteRequestClose) sjteRequestClose->DisconnectAndWait();
  TzvSqlLockNode::BeforeDestruction();
}

void TzvSqlJoinTableExp::ReleaseJoin() {
  if (sjteRequestClose) sjteRequestClose->Disconnect();
  sjteRequestClose = nullptr;
  ClearColumns();
  delete FRowBuilder;
  FRowBuilder = nullptr;
  for (TzvSqlTableProxy** input : {&TL2, &TR2}) {
    TzvSqlTableProxy* table = *input;
    *input = nullptr;
    TzvRef<IzvLifetimeMonitorRef>& monitor = input == &TL2 ? TL2Monitor : TR2Monitor;
    if (table != nullptr && monitor && monitor->IsAlive() && table->Owner() == this) {
      table->SetOwner(nullptr);
      table->Free();
    }
  }
  TL2Monitor = nullptr;
  TR2Monitor = nullptr;
  zvJoinReleaseTable(FResultTable, this);
  FreeChild(UsingCondExp);
}
