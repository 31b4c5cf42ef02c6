#include "zvsqlDML.h"

#include "zvsdFmtBcd.h"
#include "zvsqlBlock.h"
#include "zvsqlCondExp.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldTypeMaps.h"
#include "zvsqlIntegerSum.h"
#include "zvsqlLiteral.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExp.h"
#include "zvsqlTableProxy.h"
#include "zvsqlValueArith.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTransaction.h"

#include <typeinfo>

namespace {

// Names of the parse tree compared as the binder compares them: without regard to the case of ASCII letters.
bool zvsqlDMLSameName(const TzvSqlNamePart& a, const TzvSqlNamePart& b) {
  return zvSameTextAscii(a.Get(), b.Get());
}

using FT = TzvFieldType;

bool zvsqlDMLCharacterType(FT aType) noexcept {
  switch (aType) {
  case FT::zvtChar:
  case FT::zvtWideChar:
  case FT::zvtBlobMemo:
  case FT::zvtShortString:
  case FT::zvtNullString:
  case FT::zvtWideString:
  case FT::zvtBlobWideMemo:
    return true;
  default:
    return false;
  }
}

bool zvsqlDMLNumericType(FT aType) noexcept {
  const auto ordinal = static_cast<int32_t>(aType);
  return (ordinal >= static_cast<int32_t>(FT::zvtByte) && ordinal <= static_cast<int32_t>(FT::zvtCurrency)) ||
         aType == FT::zvtRecRev || aType == FT::zvtBCD || aType == FT::zvtFmtBCD || aType == FT::zvtRefNr;
}

bool zvsqlDMLBinaryType(FT aType) noexcept {
  return aType == FT::zvtBlob || aType == FT::zvtBlobGraphic || aType == FT::zvtByteArray;
}

// Reads the items of a typed list: each must be a T.
template <class T> void zvsqlDMLLoadTypedList(TzvSqlNodeList& aList, TzvSqlPSMReader& aStream) {
  aList.Clear();
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i) {
    T* item = aStream.ReadNodeAs<T>(&aList);
    try {
      aList.Add(item);
    } catch (...) {
      item->Free();
      throw;
    }
  }
}

} // namespace

TzvSqlDatabaseProxy* zvSqlStatementDatabase(TzvSqlRootNode* aStatement, TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* proxy = aStatement->Database();
  if (proxy == nullptr && aContext != nullptr) proxy = aContext->DatabaseProxy();
  if (proxy == nullptr) throw EzvSqlDatabaseProxyException(TzvString(u"Database is nil!!"));
  return proxy;
}

// ---- assignment rules ----

bool zvSqlCanInsert(TzvFieldType aSourceType, TzvFieldType aTargetType) noexcept {
  if (aSourceType == aTargetType) return true;
  if (zvsqlDMLCharacterType(aTargetType)) return zvsqlDMLCharacterType(aSourceType);
  if (zvsqlDMLBinaryType(aTargetType)) return zvsqlDMLBinaryType(aSourceType);
  if (zvsqlDMLNumericType(aTargetType)) return zvsqlDMLNumericType(aSourceType);
  return false;
}

namespace {

// The non-strict rule: anything but a binary value into a non-character, non-binary column, or a memo into a
// non-character one.
bool zvsqlDMLNonStrictAssignable(FT aSource, FT aTarget) noexcept {
  const auto target = static_cast<int32_t>(aTarget);
  if (zvsqlDMLBinaryType(aSource) && aTarget != FT::zvtChar && aTarget != FT::zvtWideChar &&
      (target < static_cast<int32_t>(FT::zvtBlob) || target > static_cast<int32_t>(FT::zvtWideString)))
    return false;
  if ((aSource == FT::zvtBlobMemo || aSource == FT::zvtBlobWideMemo) && !zvsqlDMLCharacterType(aTarget)) return false;
  return true;
}

// A value of aSourceType assigned to aField: a floating-point value into a decimal column keeps an exact literal's
// digits (aLiteral, negated when aMinus), and into a BCD column goes through a currency value at the column's scale.
TzvVariant zvsqlDMLAssignedDecimal(TzvVariant aValue, FT aSourceType, TzvSqlFieldProxy* aField, TzvSqlLiteral* aLiteral,
                                   bool aMinus) {
  const FT target = aField->GetType();
  if (aValue.IsNull() || (target != FT::zvtBCD && target != FT::zvtFmtBCD) || aSourceType != FT::zvtDouble)
    return aValue;
  // A literal written with its digits is taken as written, not as the nearest binary value.
  auto* literal = dynamic_cast<TzvSqlFloatLiteral*>(aLiteral);
  if (const TBcd* digits = literal != nullptr ? literal->ExactDigits() : nullptr) {
    TzvVariant exact;
    zvFmtBcdToVariant(*digits, exact);
    if (aMinus) zvFmtBcdVariantUnaryOp(exact, TzvVarUnaryOp::opNegate);
    return exact;
  }
  if (target == FT::zvtFmtBCD) return aValue;
  return TzvVariant::Currency(zvVariantToBcd(aValue, aField->GetSize(), aField->GetDecimals()));
}

} // namespace

bool zvSqlCanAssign(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext, TzvFieldType aTargetType,
                    bool aNonStrict) {
  const FT source = aExpression->GetType(aContext);
  if (aNonStrict) return zvsqlDMLNonStrictAssignable(source, aTargetType);
  if (zvSqlCanInsert(source, aTargetType)) return true;
  if (!aExpression->IsParameter()) return false;
  if ((aTargetType == FT::zvtDate || aTargetType == FT::zvtTime || aTargetType == FT::zvtDateTime) &&
      source == FT::zvtDateTime)
    return true;
  if (aTargetType == FT::zvtGuid && zvsqlDMLCharacterType(source)) return true;
  return aExpression->IsNull(aContext);
}

void zvSqlCheckAssignable(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext, TzvSqlFieldProxy* aField,
                          bool aNonStrict) {
  if (zvSqlCanAssign(aExpression, aContext, aField->GetType(), aNonStrict)) return;
  const FT source = aExpression->GetType(aContext);
  throw EzvInternalSQLException(zvFormat(u"Type mismatch: The source value type (%s) and the target site type "
                                         u"(column: %s, [%s]) are not assignment compatible",
                                         {GetFieldTypeName(source, aExpression->GetDecimals(aContext) == 0),
                                          aField->Name(), GetFieldTypeName(aField->GetType(), aField->GetDecimals() == 0)}));
}

TzvVariant zvSqlAssignedValue(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext, TzvSqlFieldProxy* aField) {
  TzvVariant value;
  zvSqlAssignValue(aExpression, aContext, aField, value);
  return value;
}

void zvSqlAssignValue(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext, TzvSqlFieldProxy* aField,
                      TzvVariant& aValue) {
  aExpression->GetValue(aContext, aValue);
  // Only a DOUBLE into a decimal column changes on the way (zvsqlDMLAssignedDecimal).
  const FT target = aField->GetType();
  if (aValue.IsNull() || (target != FT::zvtBCD && target != FT::zvtFmtBCD) ||
      aExpression->GetType(aContext) != FT::zvtDouble)
    return;
  TzvSqlLiteral* literal = nullptr;
  bool minus = false;
  if (TzvSqlFac* factor = aExpression->SingleFactor()) {
    auto* literalFactor = dynamic_cast<TzvSqlFacLit*>(factor);
    literal = literalFactor != nullptr ? literalFactor->Literal() : nullptr;
    minus = factor->FUnaryMinus;
  }
  aValue = zvsqlDMLAssignedDecimal(std::move(aValue), FT::zvtDouble, aField, literal, minus);
}

bool zvSqlAssignedLiteral(TzvSqlValueItem* aItem, TzvSqlContext* aContext, TzvSqlFieldProxy* aField, bool aNonStrict,
                          TzvVariant& aValue) {
  // A literal kept as its value answers its type and value without the node; a kept float going into a decimal
  // column takes its node (for the exact digits).
  using TKept = TzvSqlValueItem::TKept;
  const TKept kept = aItem->Kept();
  TzvSqlLiteral* literal = nullptr;
  if (kept == TKept::None) {
    literal = aItem->BareLiteral();
    if (literal == nullptr) return false;
  }
  const FT target = aField->GetType();
  FT source;
  if (kept == TKept::Integer) {
    source = TzvSqlIntegerLiteral::TypeOf(aItem->KeptInteger());
  } else if (kept == TKept::Float && target != FT::zvtBCD && target != FT::zvtFmtBCD) {
    source = FT::zvtDouble;
  } else {
    if (literal == nullptr) literal = aItem->BareLiteral();
    source = literal->GetType(aContext);
  }
  const bool minus = aItem->BareLiteralNegated();
  if (minus && !IsNumericType(source)) return false;
  // The strict rule's allowances are a parameter's or a NULL's; a literal here is neither.
  if (aNonStrict ? !zvsqlDMLNonStrictAssignable(source, target) : !zvSqlCanInsert(source, target)) return false;
  // The value is read straight into aValue (a refusal below leaves it for the caller to overwrite); a kept value is
  // set in place, as assigning the variant made from it would (without the temporary and its move).
  if (literal != nullptr)
    literal->GetValue(aContext, aValue);
  else if (kept == TKept::Integer)
    aValue.SetInt64(aItem->KeptInteger());
  else
    aValue.SetDouble(aItem->KeptDouble());
  if (minus && !aValue.IsNull() && !aValue.IsEmpty() && zvSqlNegate(aValue) != TzvSqlArithStatus::asOk) return false;
  // Only a DOUBLE into a decimal column changes on the way (zvsqlDMLAssignedDecimal).
  if (source == FT::zvtDouble && (target == FT::zvtBCD || target == FT::zvtFmtBCD))
    aValue = zvsqlDMLAssignedDecimal(std::move(aValue), source, aField, literal, minus);
  return true;
}

void zvSqlUnbindOnCloseRequest(TzvSqlRootNode& aStatement) {
  IzvSqlLockContainer* container = aStatement.LockContainer();
  container->Lock();
  try {
    if (container->UseCount() == 0) aStatement.Unbind();
  } catch (...) {
    container->UnLock();
    throw;
  }
  container->UnLock();
}

void zvSqlStopCloseRequests(const TzvRef<IzvRequestCloseHandlerEvent>& aHandler) {
  if (aHandler) aHandler->DisconnectAndWait();
}

void zvSqlWatchCloseRequests(TzvSqlRootNode& aStatement, TzvRef<IzvRequestCloseHandlerEvent>& aHandler,
                             TzvSqlTableProxy* aTable) {
  if (!aHandler)
    aHandler = zvNew<TzvRequestCloseHandlerEvent>([&aStatement](TzvObject*) { zvSqlUnbindOnCloseRequest(aStatement); });
  aTable->SetCloseNotification(aHandler.Get());
}

void zvSqlDropCursor(TzvSqlTableProxy*& aCursor) {
  if (aCursor == nullptr) return;
  TzvSqlTableProxy* previous = aCursor;
  aCursor = nullptr;
  previous->Free();
}

void zvSqlAbortQuietly(TzvSqlDatabaseProxy* aDatabase) noexcept {
  try {
    aDatabase->AbortTransaction();
  } catch (const std::exception&) {
  }
}

// The session's transaction is running (not a snapshot, not failed, no level forced by the transaction or the
// table), nobody hears the levels a statement would start and end (the plain context class, no extender of the
// transaction's start, commit or rollback), and the target's cursor changes its current record so that a failure
// leaves nothing behind (TzvServerTableCursor::stcChangeUndoesItself: nobody hears the record change, no full text,
// graveyard or BLOB handler, the table's content already this transaction's and exclusive, so the change's content
// lock is granted without a wait and no other session can change the table between a search and its change). A
// statement that changes one record then either changes it completely or fails with the transaction as it was (or,
// where an engine fails half-way through a delete, marked unable to commit), as within a level of its own; the
// level's start, the saves of every block it changes and its commit are spared.
bool zvSqlChangeUndoesItself(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aTable, TzvEngineAction aAction) {
  // A cursor the engine freed is let go first: its class is then not to be read. A snapshot and nested levels asked
  // for on the cursor are the cursor's part below (stcChangeUndoesItselfIn, on the same transaction); the nesting the
  // transaction forces is its count read here, which is what the cursor's link to its context reads as well.
  if (typeid(*aTable) != typeid(TzvSqlTableProxy)) return false;
  TzvSqlAbstractCursor* cursor = aTable->LiveCursor();
  if (cursor == nullptr || typeid(*cursor) != typeid(TzvServerTableCursor) || aTable->ExternalIndexTable() != nullptr)
    return false;
  TzvServerTransContext* context = aDatabase->PlainServerTransContext();
  if (context == nullptr || context->IsFailed()) return false;
  const TzvEngineActions heard = context->ExtendersActions();
  if (heard.Contains(TzvEngineAction::eaTransactionStart) || heard.Contains(TzvEngineAction::eaTransactionCommit) ||
      heard.Contains(TzvEngineAction::eaTransactionRollback))
    return false;
  const auto* tableCursor = static_cast<const TzvServerTableCursor*>(cursor);
  // Read without the context's padlock, as TzvSqlDatabaseProxy::TransactionOpen and the server cursors read it: the
  // statement runs under the session lock, and the field changes only by that lock's holder or by the failed
  // session's cleanup, which never runs while a call holds the lock.
  const TzvServerTransaction* trans = context->stcTransaction;
  if (trans == nullptr || trans->stForceNested.load() > 0 || tableCursor->ActiveTrans() != trans) return false;
  return tableCursor->stcChangeUndoesItselfIn(aAction, trans);
}

TzvSqlDMLDeadlineCheck& zvSqlDMLDeadlineCheck() noexcept {
  static TzvSqlDMLDeadlineCheck check = &zvCheckRemainingTime;
  return check;
}

TzvSqlDMLPhaseHook& zvSqlDMLPhaseHook() noexcept {
  static TzvSqlDMLPhaseHook hook = nullptr;
  return hook;
}

// ---- TzvSqlINSERT: node duties (execution in zvsqlDMLInsert.cpp) ----

void TzvSqlINSERT::BeforeDestruction() {
  zvSqlStopCloseRequests(siRequestClose);
  TzvSqlColumnListOwner::BeforeDestruction();
}

TzvSqlINSERT::~TzvSqlINSERT() {
  if (siRequestClose) siRequestClose->Disconnect();
  siRequestClose = nullptr;
  Unbind();
  Clear();
}

TzvString TzvSqlINSERT::DatabaseNameStr() const {
  TzvString name = FDatabaseName.Get();
  if (name.empty() && Database() != nullptr) name = Database()->DefaultDatabaseStr();
  return name;
}

void TzvSqlINSERT::SetDatabaseNameStr(const TzvString& aText) {
  if (aText == DatabaseNameStr()) return;
  FDatabaseName.Token = nullptr;
  FDatabaseName.Text = aText;
}

void TzvSqlINSERT::Clear() {
  if (Bound) throw EAssertionFailed(u"TzvSqlINSERT cleared while bound");
  FreeChild(FInsertColumnList);
  FreeChild(FTableExp);
  FreeChild(FValueListList);
}

bool TzvSqlINSERT::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlINSERT*>(aNode);
  return other != nullptr && zvsqlDMLSameName(FTableName, other->FTableName) &&
         zvSameTextAscii(DatabaseNameStr(), other->DatabaseNameStr()) && FDefaultValues == other->FDefaultValues &&
         NodesIdentical(FInsertColumnList, other->FInsertColumnList) && NodesIdentical(FTableExp, other->FTableExp) &&
         NodesIdentical(FValueListList, other->FValueListList);
}

void TzvSqlINSERT::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlINSERT*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  TzvSqlColumnListOwner::Assign(aSource);
  Clear();
  FDefaultValues = source->FDefaultValues;
  FTableName.SetToken(nullptr);
  FTableName.Text = source->TableNameStr();
  FDatabaseName.SetToken(nullptr);
  FDatabaseName.Text = source->FDatabaseName.Get();
  if (source->FInsertColumnList != nullptr)
    FInsertColumnList = static_cast<TzvSqlNodeList*>(source->FInsertColumnList->Clone(this));
  if (source->FTableExp != nullptr) FTableExp = static_cast<TzvSqlTableExp*>(source->FTableExp->Clone(this));
  if (source->FValueListList != nullptr)
    FValueListList = static_cast<TzvSqlValueListList*>(source->FValueListList->Clone(this));
}

TzvString TzvSqlINSERT::ToString() const {
  TzvString text = u"INSERT INTO ";
  const TzvString database = DatabaseNameStr();
  if (!database.empty()) text += database + u".";
  text += TableNameStr();
  if (FDefaultValues) return text + u" DEFAULT VALUES ";
  if (FInsertColumnList != nullptr) text += u"(" + FInsertColumnList->ToString() + u") ";
  // The source's text follows after a blank (the VALUES list and the query print without a leading one).
  const TzvString source = FValueListList != nullptr ? FValueListList->ToString()
                           : FTableExp != nullptr    ? FTableExp->ToString()
                                                     : TzvString();
  if (!source.empty() && source.front() != u' ' && text.back() != u' ') text += u' ';
  return text + source;
}

void TzvSqlINSERT::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FInsertColumnList != nullptr) FInsertColumnList->Traverse(aCallback, aUserData, aIncludeNested);
  if (FTableExp != nullptr) FTableExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FValueListList != nullptr) FValueListList->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlINSERT::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteText(FDatabaseName.Get(), GetVersion());
  aStream.WriteText(TableNameStr(), GetVersion());
  aStream.WriteBool(FDefaultValues);
  if (FDefaultValues) return;
  aStream.WriteBool(FInsertColumnList != nullptr);
  if (FInsertColumnList != nullptr) aStream.WriteNode(*FInsertColumnList);
  aStream.WriteNodeOpt(FTableExp);
  aStream.WriteNodeOpt(FValueListList);
}

void TzvSqlINSERT::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FDatabaseName.SetToken(nullptr);
  FTableName.SetToken(nullptr);
  if (aStream.Version() >= 2) FDatabaseName.Text = aStream.ReadText();
  FTableName.Text = aStream.ReadText();
  FDefaultValues = aStream.ReadBool();
  if (FDefaultValues) return;
  if (aStream.ReadBool()) {
    FInsertColumnList = aStream.ReadNodeAs<TzvSqlNodeList>(this);
    for (int32_t i = 0; i < FInsertColumnList->Count(); ++i)
      if (dynamic_cast<TzvSqlInsertItem*>(FInsertColumnList->GetItem(i)) == nullptr)
        TzvSqlPSMReader::RaiseInvalid(u"INSERT column list");
  }
  FTableExp = aStream.ReadNodeOptAs<TzvSqlTableExp>(this);
  FValueListList = aStream.ReadNodeOptAs<TzvSqlValueListList>(this);
}

bool TzvSqlINSERT::Simplify(TzvSqlContext* aContext) {
  return FTableExp != nullptr && FTableExp->Simplify(aContext);
}

bool TzvSqlINSERT::RefersTo(const TzvString& aTableName) {
  if (zvSameTextAscii(TableNameStr(), aTableName)) return true;
  return FValueListList != nullptr && FValueListList->RefersTo(aTableName);
}

bool TzvSqlINSERT::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return FValueListList != nullptr && FValueListList->RefersTo(aTableName, aColumnName);
}

// ---- TzvSqlUpdateItem ----

TzvSqlUpdateItem::TzvSqlUpdateItem(TzvSqlNode* aParent) : TzvSqlColumnDefiner(aParent) {}

TzvSqlUpdateItem::~TzvSqlUpdateItem() {
  FreeChild(FSimplex);
}

bool TzvSqlUpdateItem::CalcTypedValue(TzvSqlContext* aContext) {
  fTyped = false;
  if (fSumState == 0) {
    fSumState = -1;
    auto sum = std::make_unique<TzvSqlIntegerSum>();
    try {
      if (sum->Choose(FSimplex, aContext)) {
        fSum = std::move(sum);
        fSumState = 1;
      }
    } catch (const std::exception&) {
      // A question the general way asks again (and answers with its own error where it has one).
    }
  }
  int64_t value;
  if (fSumState < 0 || fSum->Expression() != FSimplex || !fSum->Evaluate(aContext, value)) return false;
  // The kind the general way's sum has (zvSqlArith: Int64), set in place.
  FNewValue.SetInt64(value);
  fTypedValue = value;
  fTyped = true;
  return true;
}

void TzvSqlUpdateItem::ForgetTypedValue() noexcept {
  fSum.reset();
  fSumState = 0;
  fTyped = false;
}

bool TzvSqlUpdateItem::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlUpdateItem*>(aNode);
  return other != nullptr && zvsqlDMLSameName(FColumnName, other->FColumnName) && FDefault == other->FDefault &&
         NodesIdentical(FSimplex, other->FSimplex);
}

void TzvSqlUpdateItem::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlUpdateItem*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  FColumnName.SetToken(nullptr);
  FColumnName.Text = source->ColumnNameStr();
  FDefault = source->FDefault;
  ForgetTypedValue();
  FreeChild(FSimplex);
  if (source->FSimplex != nullptr) FSimplex = static_cast<TzvSqlSimpleExpression*>(source->FSimplex->Clone(this));
}

TzvString TzvSqlUpdateItem::ToString() const {
  TzvString text = ColumnNameStr() + u" = ";
  if (FDefault) return text + u"DEFAULT ";
  if (FSimplex != nullptr) return text + FSimplex->ToString();
  return text + u"NULL ";
}

void TzvSqlUpdateItem::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSimplex != nullptr) FSimplex->Traverse(aCallback, aUserData, aIncludeNested);
}

int32_t TzvSqlUpdateItem::GetVersion() const {
  const TzvString name = ColumnNameStr();
  return zvSqlTextVersion({&name});
}

void TzvSqlUpdateItem::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteText(ColumnNameStr(), GetVersion());
  aStream.WriteBool(FDefault);
  aStream.WriteNodeOpt(FSimplex);
}

void TzvSqlUpdateItem::LoadFromStream(TzvSqlPSMReader& aStream) {
  FColumnName.SetToken(nullptr);
  FColumnName.Text = aStream.ReadText();
  FDefault = aStream.ReadBool();
  ForgetTypedValue();
  FreeChild(FSimplex);
  FSimplex = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
}

void TzvSqlUpdateList::LoadFromStream(TzvSqlPSMReader& aStream) {
  zvsqlDMLLoadTypedList<TzvSqlUpdateItem>(*this, aStream);
}

// ---- TzvSqlUPDATE and TzvSqlDELETE: node duties (execution in zvsqlDMLUpdate.cpp) ----

void TzvSqlSearchedChange::BeforeDestruction() {
  zvSqlStopCloseRequests(sdRequestClose);
  TzvSqlColumnListOwner::BeforeDestruction();
}

TzvSqlSearchedChange::~TzvSqlSearchedChange() {
  FreeChild(FTableRef);
  FreeChild(FCondExpWhere);
}

void TzvSqlSearchedChange::SetTableRef(TzvSqlTableRef* aTableRef) {
  if (aTableRef == FTableRef) return;
  FreeChild(FTableRef);
  FTableRef = aTableRef;
}

void TzvSqlSearchedChange::Clear() {
  if (Bound) throw EAssertionFailed(TzvString(ClassName()) + u" cleared while bound");
  FreeChild(FTableRef);
  FreeChild(FCondExpWhere);
}

void TzvSqlSearchedChange::AssignFrame(const TzvSqlNode& aSource) {
  const auto& source = static_cast<const TzvSqlSearchedChange&>(aSource);
  TzvSqlColumnListOwner::Assign(aSource);
  Clear();
  if (source.FTableRef != nullptr) SetTableRef(static_cast<TzvSqlTableRef*>(source.FTableRef->Clone(this)));
  if (source.FCondExpWhere != nullptr)
    FCondExpWhere = static_cast<TzvSqlCondExp*>(source.FCondExpWhere->Clone(this));
}

void TzvSqlSearchedChange::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FTableRef != nullptr) FTableRef->Traverse(aCallback, aUserData, aIncludeNested);
  if (FCondExpWhere != nullptr) FCondExpWhere->Traverse(aCallback, aUserData, aIncludeNested);
}

bool TzvSqlSearchedChange::Simplify(TzvSqlContext* aContext) {
  if (FTableRef != nullptr && FTableRef->Simplify(aContext)) return true;
  return FCondExpWhere != nullptr && FCondExpWhere->Simplify(aContext);
}

bool TzvSqlSearchedChange::RefersTo(const TzvString& aTableName) {
  if (FTableRef != nullptr && FTableRef->RefersTo(aTableName)) return true;
  return FCondExpWhere != nullptr && FCondExpWhere->RefersTo(aTableName);
}

bool TzvSqlSearchedChange::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  if (FTableRef != nullptr && FTableRef->RefersTo(aTableName, aColumnName)) return true;
  return FCondExpWhere != nullptr && FCondExpWhere->RefersTo(aTableName, aColumnName);
}

TzvSqlUPDATE::~TzvSqlUPDATE() {
  if (sdRequestClose) sdRequestClose->Disconnect();
  sdRequestClose = nullptr;
  TzvSqlUPDATE::Unbind();
  FreeChild(FUpdateList);
}

void TzvSqlUPDATE::Clear() {
  TzvSqlSearchedChange::Clear();
  FreeChild(FUpdateList);
}

bool TzvSqlUPDATE::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlUPDATE*>(aNode);
  return other != nullptr && NodesIdentical(FTableRef, other->FTableRef) &&
         NodesIdentical(FUpdateList, other->FUpdateList) && NodesIdentical(FCondExpWhere, other->FCondExpWhere);
}

void TzvSqlUPDATE::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlUPDATE*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  AssignFrame(aSource);
  FreeChild(FUpdateList);
  if (source->FUpdateList != nullptr) FUpdateList = static_cast<TzvSqlUpdateList*>(source->FUpdateList->Clone(this));
}

TzvString TzvSqlUPDATE::ToString() const {
  TzvString text = u"UPDATE " + (FTableRef != nullptr ? FTableRef->ToString() : TzvString()) + u" SET ";
  if (FUpdateList != nullptr) text += FUpdateList->ToString();
  if (FCondExpWhere != nullptr) text += u" WHERE " + FCondExpWhere->ToString();
  return text;
}

void TzvSqlUPDATE::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FTableRef != nullptr) FTableRef->Traverse(aCallback, aUserData, aIncludeNested);
  if (FUpdateList != nullptr) FUpdateList->Traverse(aCallback, aUserData, aIncludeNested);
  if (FCondExpWhere != nullptr) FCondExpWhere->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlUPDATE::SaveToStream(TzvSqlPSMWriter& aStream) const {
  if (FTableRef == nullptr || FUpdateList == nullptr) throw EAssertionFailed(u"UPDATE without target or set list");
  aStream.WriteNode(*FTableRef);
  aStream.WriteNode(*FUpdateList);
  aStream.WriteNodeOpt(FCondExpWhere);
}

void TzvSqlUPDATE::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  SetTableRef(aStream.ReadNodeAs<TzvSqlTableRef>(this));
  FUpdateList = aStream.ReadNodeAs<TzvSqlUpdateList>(this);
  FCondExpWhere = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
}

bool TzvSqlUPDATE::Simplify(TzvSqlContext* aContext) {
  if (TzvSqlSearchedChange::Simplify(aContext)) return true;
  return FUpdateList != nullptr && FUpdateList->Simplify(aContext);
}

bool TzvSqlUPDATE::RefersTo(const TzvString& aTableName) {
  if (TzvSqlSearchedChange::RefersTo(aTableName)) return true;
  return FUpdateList != nullptr && FUpdateList->RefersTo(aTableName);
}

bool TzvSqlUPDATE::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  if (TzvSqlSearchedChange::RefersTo2(aTableName, aColumnName)) return true;
  return FUpdateList != nullptr && FUpdateList->RefersTo2(aTableName, aColumnName);
}

TzvSqlDELETE::~TzvSqlDELETE() {
  if (sdRequestClose) sdRequestClose->Disconnect();
  sdRequestClose = nullptr;
  TzvSqlSearchedChange::Unbind();
}

bool TzvSqlDELETE::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlDELETE*>(aNode);
  return other != nullptr && NodesIdentical(FTableRef, other->FTableRef) &&
         NodesIdentical(FCondExpWhere, other->FCondExpWhere);
}

void TzvSqlDELETE::Assign(const TzvSqlNode& aSource) {
  if (dynamic_cast<const TzvSqlDELETE*>(&aSource) == nullptr) RaiseNotCompatible(aSource);
  AssignFrame(aSource);
}

TzvString TzvSqlDELETE::ToString() const {
  TzvString text = u"DELETE FROM " + (FTableRef != nullptr ? FTableRef->ToString() : TzvString()) + u" ";
  if (FCondExpWhere != nullptr) text += u" WHERE " + FCondExpWhere->ToString();
  return text;
}

void TzvSqlDELETE::SaveToStream(TzvSqlPSMWriter& aStream) const {
  if (FTableRef == nullptr) throw EAssertionFailed(u"DELETE without target");
  aStream.WriteNode(*FTableRef);
  aStream.WriteNodeOpt(FCondExpWhere);
}

void TzvSqlDELETE::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  SetTableRef(aStream.ReadNodeAs<TzvSqlTableRef>(this));
  FCondExpWhere = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
}

// ---- TzvSqlBeginTransaction ----

void TzvSqlBeginTransaction::Assign(const TzvSqlNode& aSource) {
  TzvSqlTransactionStatement::Assign(aSource);
  fSnapshot = static_cast<const TzvSqlBeginTransaction&>(aSource).fSnapshot;
}

bool TzvSqlBeginTransaction::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlBeginTransaction*>(aNode);
  return other != nullptr && other->fSnapshot == fSnapshot;
}

void TzvSqlBeginTransaction::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(fSnapshot);
}

void TzvSqlBeginTransaction::LoadFromStream(TzvSqlPSMReader& aStream) {
  fSnapshot = aStream.Version() >= 2 ? aStream.ReadBool() : false;
}

int32_t TzvSqlBeginTransaction::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvSqlDatabaseProxy* proxy = zvSqlStatementDatabase(this, aContext);
  if (proxy->ExplicitTransInProgress())
    throw EzvInternalSQLException(
        TzvString(u"Explicit transaction already in progress - nested transactions are not supported"));
  const TzvResult result = proxy->StartTransaction(fSnapshot, false, false, false);
  if (result == 0) proxy->SetExplicitTransInProgress(true);
  return result;
}

// ---- TzvSqlCommitTransaction, TzvSqlRollbackTransaction ----

int32_t TzvSqlCommitTransaction::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(u"COMMIT not supported in no processing mode"));
  TzvSqlDatabaseProxy* proxy = zvSqlStatementDatabase(this, aContext);
  if (!proxy->ExplicitTransInProgress())
    throw EzvInternalSQLException(TzvString(u"No explicit transaction is currently in progress"));
  // A failing commit keeps the flag: the script's error handling aborts the transaction.
  proxy->Commit();
  proxy->SetExplicitTransInProgress(false);
  return 0;
}

int32_t TzvSqlRollbackTransaction::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvSqlDatabaseProxy* proxy = zvSqlStatementDatabase(this, aContext);
  if (!proxy->ExplicitTransInProgress())
    throw EzvInternalSQLException(TzvString(u"No explicit transaction is currently in progress"));
  proxy->AbortTransaction();
  proxy->SetExplicitTransInProgress(false);
  return 0;
}

void zvsqlRegisterDML() {
  RegisterNodeType<TzvSqlDELETE>();
  RegisterNodeType<TzvSqlINSERT>();
  RegisterNodeType<TzvSqlUPDATE>();
  RegisterNodeType<TzvSqlUpdateList>();
  RegisterNodeType<TzvSqlUpdateItem>();
  RegisterNodeType<TzvSqlBeginTransaction>();
  RegisterNodeType<TzvSqlCommitTransaction>();
  RegisterNodeType<TzvSqlRollbackTransaction>();
}
