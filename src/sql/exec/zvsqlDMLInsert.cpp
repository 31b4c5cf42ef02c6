// Binding and executing INSERT: the target by name, the target columns, and the three source forms (DEFAULT
// VALUES, VALUES rows, a query) under one implicit transaction.
#include <typeinfo>

#include "zvsdServerEngine.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlDML.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFactors.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExp.h"
#include "zvsqlTableProxy.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTransaction.h"

namespace {

constexpr const char16_t* cInsertColumnCountText =
    u"Error in INSERT statement:Source table expression's column count does not match target table";

// The value slot of a VALUES item that is a lone parameter without a sign, going into a column that takes the value
// as it is (a decimal column's value from a DOUBLE goes through a currency value first); nil for any other item and
// while the parameter has no slot. The field is then set from the slot itself instead of from copies of it made
// through the expression, its term and the factor.
TzvSqlFacParm* zvsqlInsertLoneParameter(TzvSqlSimpleExpression* aExpression, TzvSqlFieldProxy* aField) {
  TzvSqlFac* factor = aExpression->SingleFactor();
  if (factor == nullptr || factor->FUnaryMinus || typeid(*factor) != typeid(TzvSqlFacParm)) return nullptr;
  const TzvFieldType target = aField->GetType();
  if (target == TzvFieldType::zvtBCD || target == TzvFieldType::zvtFmtBCD) return nullptr;
  return static_cast<TzvSqlFacParm*>(factor);
}
const TzvVariant* zvsqlInsertParameterSlot(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext,
                                           TzvSqlFieldProxy* aField) {
  TzvSqlFacParm* parameter = zvsqlInsertLoneParameter(aExpression, aField);
  return parameter != nullptr ? parameter->Slot(aContext) : nullptr;
}

// Whether one row inserted into aTable needs no statement level of its own: the session's transaction is running (not
// a snapshot, not failed, no level forced), nobody hears the levels a statement would start and end, and the table's
// cursor inserts so that a failure leaves nothing behind (TzvServerTableCursor::stcInsertUndoesItself: nobody hears
// the record change, the table's content already this transaction's, exclusive). The row then either goes in
// completely or the statement fails with the transaction as it was, as within a level of its own; the level's start,
// the saves of every block it changes and its commit are spared.
bool zvsqlInsertUndoesItself(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aTable) {
  return zvSqlChangeUndoesItself(aDatabase, aTable, TzvEngineAction::eaRecordInsert);
}

} // namespace

void TzvSqlINSERT::Bind(bool aPrebinding, TzvSqlContext* aContext) {
  if (aPrebinding) return;
  TzvSqlLockUse use(*this);
  zvSqlBindOnce(Binding, [&] {
    TzvSqlDatabaseProxy* database = zvSqlStatementDatabase(this, aContext);
    if (FT == nullptr)
      FT = database->TableByName(this, FDatabaseName.Get(), TableNameStr(), TzvString(), TzvSqlOpenmode::somWriteShared,
                                 false, TzvString());
    if (FT == nullptr) RaiseTableNotOpenedAt(TableNameStr(), FTableName.Location());
    zvSqlWatchCloseRequests(*this, siRequestClose, FT);
    if (!fColumns) fColumns = std::make_unique<TzvColumnList>();
    FColumnList = fColumns.get();
    FColumnList->Clear();
    if (FInsertColumnList != nullptr) {
      for (int32_t i = 0; i < FInsertColumnList->Count(); ++i) {
        const TzvString name = static_cast<TzvSqlInsertItem*>(FInsertColumnList->GetItem(i))->ColumnNameStr();
        TzvSqlFieldProxy* field = FT->FieldByName(name);
        if (field == nullptr) RaiseUnknownQualifiedColumn(TableNameStr(), name);
        FColumnList->AddColumn(name, field);
      }
    } else {
      for (int32_t i = 0; i < FT->FieldCount(); ++i)
        FColumnList->AddColumn(FT->FieldNC(i)->Name(), FT->FieldNC(i));
    }
    Bound = true;
  });
}

void TzvSqlINSERT::Unbind() {
  TzvSqlLockUse use(*this);
  fLoneColumns.clear();
  fLoneParametersKnown = false;
  if (FColumnList != nullptr) FColumnList->Clear();
  if (FT != nullptr && FT->Owner() == this) {
    TzvSqlTableProxy* table = FT;
    FT = nullptr;
    table->SetCloseNotification(nullptr);
    table->Free();
  }
  FT = nullptr;
  if (FTableExp != nullptr) FTableExp->Unbind();
  if (FValueListList != nullptr) FValueListList->Unbind();
  Bound = false;
}

int32_t TzvSqlINSERT::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*& aCursor, int32_t&,
                              int32_t& aRowsAffected) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(u"INSERT INTO not supported in no processing mode"));
  TzvSqlLockUse use(*this);
  zvSqlDropCursor(aCursor);
  // The query source is bound afresh at each execution.
  struct TUnbindSource {
    TzvSqlTableExp* Source;
    ~TUnbindSource() {
      if (Source != nullptr) Source->Unbind();
    }
  } unbindSource{FTableExp};
  if (!Bound) Bind(false, aContext);
  if (FT->IsReadOnly()) return zvSqlRcTableReadOnly;
  TzvSqlDatabaseProxy* database = FT->Database();
  if (FValueListList != nullptr && FTableExp == nullptr && !FDefaultValues && FValueListList->Count() == 1 &&
      zvsqlInsertUndoesItself(database, FT)) {
    // Without a level: a failure before the post changed nothing, a failed post undid itself.
    aRowsAffected = 0;
    const int32_t result = InsertValues(aContext, aRowsAffected);
    if (result != 0) aRowsAffected = 0;
    return result;
  }
  int32_t result = database->StartTransactionWith({&FT, 1}, true, true, false, false, false);
  if (result != 0) return result;
  aRowsAffected = 0;
  try {
    if (FDefaultValues) {
      FT->Insert();
      FT->SetDefaults();
      result = FT->Post(true);
      if (result == 0) aRowsAffected = 1;
    } else if (FTableExp != nullptr) {
      result = InsertQuery(aContext, aRowsAffected);
    } else if (FValueListList != nullptr) {
      result = InsertValues(aContext, aRowsAffected);
    }
    if (result != 0) {
      aRowsAffected = 0;
      database->AbortTransaction();
    } else {
      database->Commit();
    }
  } catch (...) {
    aRowsAffected = 0;
    zvSqlAbortQuietly(database);
    throw;
  }
  return result;
}

int32_t TzvSqlINSERT::InsertQuery(TzvSqlContext* aContext, int32_t& aRowsAffected) {
  TzvSqlTableProxy* source = FTableExp->GetResultTable(aContext, true);
  if (source == nullptr) throw EAssertionFailed(u"INSERT query source without a result");
  const bool hasRow = source->First();
  std::vector<TzvSqlFieldProxy*> sourceFields;
  for (int32_t i = 0; i < source->FieldCount(); ++i)
    if (!source->FieldNC(i)->IsHidden()) sourceFields.push_back(source->FieldNC(i));
  const int32_t targets = FColumnList->Count();
  if (static_cast<int32_t>(sourceFields.size()) != targets)
    throw EzvInternalSQLException(9985, TzvString(cInsertColumnCountText));
  std::vector<TzvSqlFieldProxy*> targetFields;
  for (int32_t k = 0; k < targets; ++k) targetFields.push_back(static_cast<TzvSqlFieldProxy*>(FColumnList->GetColumn(k)->FInfo));
  if (hasRow) {
    for (int32_t k = 0; k < targets; ++k) {
      if (sourceFields[k]->IsNull()) continue;
      if (!zvSqlCanInsert(sourceFields[k]->GetType(), targetFields[k]->GetType()))
        RaiseStatementError(zvFormat(u"The type for source column %d (column name \"%s\") is incompatible with the "
                                     u"type for  target column %d (column name \"%s\")",
                                     {k, sourceFields[k]->Name(), k, targetFields[k]->Name()}));
    }
  }
  for (bool ok = hasRow; ok && !source->Eof(); ok = source->Next()) {
    FT->Insert();
    FT->SetDefaults();
    for (int32_t k = 0; k < targets; ++k) {
      const TzvVariant value = sourceFields[k]->GetValue();
      if (value.IsNull())
        targetFields[k]->SetFieldToNull();
      else
        targetFields[k]->SetValue(value);
    }
    if (const TzvResult r = FT->PostNoDefaults(); r != 0) return r;
    ++aRowsAffected;
  }
  return 0;
}

void TzvSqlINSERT::FindLoneParameters(TzvSqlContext*) {
  fLoneColumns.clear();
  fLoneParametersKnown = true;
  TzvSqlValueList* row = FValueListList->GetItem(0);
  if (row->Count() > FColumnList->Count()) return; // refused by each execution
  for (int32_t i = 0; i < row->Count(); ++i) {
    TzvSqlValueItem* item = row->GetItem(i);
    auto* field = static_cast<TzvSqlFieldProxy*>(FColumnList->GetColumn(i)->FInfo);
    TzvSqlSimpleExpression* expression = item->Default() || item->BareLiteral() != nullptr ? nullptr : item->Simplex();
    TzvLoneColumn& column = fLoneColumns.emplace_back();
    column.Parameter = expression != nullptr ? zvsqlInsertLoneParameter(expression, field) : nullptr;
    column.Field = field;
    column.StoresOwnNumbers = typeid(*field) == typeid(TzvSqlFieldProxy) && field->OwnerTable() == FT;
  }
}

int32_t TzvSqlINSERT::InsertValues(TzvSqlContext* aContext, int32_t& aRowsAffected) {
  const int32_t targets = FColumnList->Count();
  const bool nonStrict = FT->UseNonStrictAssignment();
  const bool oneRow = FValueListList->Count() == 1;
  if (oneRow && !fLoneParametersKnown) FindLoneParameters(aContext);
  for (int32_t r = 0; r < FValueListList->Count(); ++r) {
    TzvSqlValueList* row = FValueListList->GetItem(r);
    FT->Insert();
    FT->SetDefaults();
    if (row->Count() > targets)
      throw EzvInternalSQLException(
          9985, zvFormat(u"Column number mismatch. Source has more columns than target (%d vs %d)",
                         {row->Count(), targets}));
    if (FInsertColumnList == nullptr && row->Count() != targets)
      throw EzvInternalSQLException(9985, TzvString(cInsertColumnCountText));
    for (int32_t i = 0; i < row->Count(); ++i) {
      TzvSqlValueItem* item = row->GetItem(i);
      if (oneRow && static_cast<size_t>(i) < fLoneColumns.size() && fLoneColumns[i].Parameter != nullptr) {
        // A lone parameter (no default, no literal, one factor): its type checked as below, again only where the
        // last check does not stand for this execution (TypeChecked).
        TzvLoneColumn& lone = fLoneColumns[static_cast<size_t>(i)];
        TzvSqlFieldProxy* field = lone.Field;
        if (lone.TypeChecked != static_cast<int8_t>(nonStrict)) {
          zvSqlCheckAssignable(item->Simplex(), aContext, field, nonStrict);
          lone.TypeChecked = -1;
        }
        if (const TzvVariant* slot = lone.Parameter->Slot(aContext)) {
          if (slot->IsNull()) {
            field->SetFieldToNull();
            continue;
          }
          // Passed with a value that is not NULL: by the two types and the strictness alone.
          lone.TypeChecked = static_cast<int8_t>(nonStrict);
          if (!lone.StoresOwnNumbers || FT->IsReadOnly() || !field->StoreOwnNumber(*slot))
            field->SetValue(*slot);
          continue;
        }
      }
      auto* field = static_cast<TzvSqlFieldProxy*>(FColumnList->GetColumn(i)->FInfo);
      if (item->Default()) continue;
      TzvVariant value;
      if (!zvSqlAssignedLiteral(item, aContext, field, nonStrict, value)) {
        TzvSqlSimpleExpression* expression = item->Simplex();
        if (expression == nullptr) {
          field->SetFieldToNull();
          continue;
        }
        zvSqlCheckAssignable(expression, aContext, field, nonStrict);
        if (const TzvVariant* slot = zvsqlInsertParameterSlot(expression, aContext, field)) {
          if (slot->IsNull())
            field->SetFieldToNull();
          else
            field->SetValue(*slot);
          continue;
        }
        value = zvSqlAssignedValue(expression, aContext, field);
      }
      if (value.IsNull())
        field->SetFieldToNull();
      else
        field->SetValue(value);
    }
    if (const TzvResult result = FT->PostNoDefaults(); result != 0) return result;
    ++aRowsAffected;
  }
  return 0;
}
