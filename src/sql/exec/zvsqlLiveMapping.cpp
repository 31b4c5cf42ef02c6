/*
 * Gives a table proxy a second cursor that shows the select list's layout, and translates records
 * between that layout and the table's. Control starts in zvSqlInstallLiveMapping, which refuses
 * parameters, and goes on in SetMappingCursor, which builds the handler, the mapped fields, the
 * two number maps and the mapping cursor. PrepareFieldPairs comes last, because it needs both
 * inner proxies, and turns the maps into a copy plan. MapRecordIn and MapRecordOut then point the
 * proxies at the caller's records and run that plan in opposite directions. CloseMappingCursor
 * takes the arrangement down again.
 */
#include "zvsqlLiveMapping.h"

#include <cstring>

#include "zvllException.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsqlBase.h"
#include "zvsqlColumnCalculator.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlExprNode.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFilter.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableProxy.h"
#include "zvsrServerBaseCursor.h"
#include "zvsrServerDataDict.h"

namespace {

// A copy of a base field in the mapped layout, with the locale it compares by (its own, else the table's).
TzvFieldDescriptor* zvLiveMapCopyField(TzvFieldsDescriptor* aTo, TzvFieldDescriptor* aFrom) {
  TzvFieldDescriptor* field = aTo->AddField(aFrom);
  if (field->LocaleDescriptor() == nullptr)
    if (TzvLocaleDescriptor* used = aFrom->UsedLocaleDescriptor(); used != nullptr)
      field->AddLocaleDescriptor()->Assign(used);
  return field;
}

// A table proxy over aCursor with a database proxy of its own; it never closes the cursor.
TzvSqlTableProxy* zvLiveMapInnerProxy(TzvObject* aOwner, TzvSqlAbstractCursor* aCursor, const TzvString& aName,
                                      int32_t aLCID, TzvSqlPSMDictionaryMode aMode) {
  TzvSqlDatabaseProxy* database = DatabaseProxyFromCursor(aCursor, aLCID, aMode);
  TzvSqlTableProxy* proxy = nullptr;
  try {
    proxy = new TzvSqlTableProxy(aOwner, database, aCursor, aName, TzvString(), TzvSqlOpenmode::somWriteShared, true);
  } catch (...) {
    // Until the table proxy exists nobody else holds the database proxy, so a throwing constructor
    // has to clear it here.
    ClearProxy(database);
    throw;
  }
  proxy->SetLeaveCursorOpen(true);
  return proxy;
}

// Frees a proxy of the handler without touching its cursor.
void zvLiveMapFreeInner(TzvSqlTableProxy*& aProxy) noexcept {
  TzvSqlTableProxy* proxy = aProxy;
  aProxy = nullptr;
  if (proxy == nullptr) return;
  // The owner link is cut because this runs in the destructor of that owner, and the cursor is let
  // go before Free because it does not belong to this proxy.
  proxy->SetOwner(nullptr);
  proxy->ReleaseCursor();
  // A destructor calls this noexcept function, so an exception leaving Free would end the process;
  // it is swallowed instead.
  try {
    proxy->Free();
  } catch (...) {
  }
}

// Points a proxy's record buffer at a caller's record for a scope (also left by an exception).
class TzvLiveMapBufferScope {
public:
  TzvLiveMapBufferScope(TzvSqlTableProxy* aProxy, const void* aRecord)
      : fProxy(aProxy), fOld(aProxy->SwapRecordBuffer(static_cast<PzvRecordBuffer>(const_cast<void*>(aRecord)))) {}
  ~TzvLiveMapBufferScope() { fProxy->SwapRecordBuffer(fOld); }
  TzvLiveMapBufferScope(const TzvLiveMapBufferScope&) = delete;
  TzvLiveMapBufferScope& operator=(const TzvLiveMapBufferScope&) = delete;

private:
  TzvSqlTableProxy* fProxy;
  PzvRecordBuffer fOld;
};

bool zvLiveMapHasParameter(TzvSqlNode* aNode) {
  bool found = false;
  aNode->Traverse([&](TzvSqlNode* aChild, void*) { found = found || dynamic_cast<TzvSqlFacParm*>(aChild) != nullptr; },
                  nullptr, true);
  return found;
}

} // namespace

// ---- TzvSqlLiveCursorMappingHandler -------------------------------------------------------------------------------

TzvSqlLiveCursorMappingHandler::TzvSqlLiveCursorMappingHandler(TzvFieldsDescriptor* aInternalFields)
    : InternalFieldsDescriptor(aInternalFields), fDictionary(std::make_unique<TzvServerDataDict>()) {
  bmhDictionary = fDictionary.get();
  bmhTableDescriptor = fDictionary.get();
}

TzvSqlLiveCursorMappingHandler::~TzvSqlLiveCursorMappingHandler() {
  zvLiveMapFreeInner(ExternalCursorProxy);
  zvLiveMapFreeInner(InternalCursorProxy);
  for (TzvSqlColumnCalculator*& calculator : fExprEvaluator) zvFreeAndNil(calculator);
}

int32_t TzvSqlLiveCursorMappingHandler::MapFieldNoIn(int32_t aFieldNo) {
  return aFieldNo >= 0 && static_cast<size_t>(aFieldNo) < ExternalToInternalMap.size()
             ? ExternalToInternalMap[static_cast<size_t>(aFieldNo)]
             : -1;
}

int32_t TzvSqlLiveCursorMappingHandler::MapFieldNoOut(int32_t aFieldNo) {
  return aFieldNo >= 0 && static_cast<size_t>(aFieldNo) < InternalToExternalMap.size()
             ? InternalToExternalMap[static_cast<size_t>(aFieldNo)]
             : -1;
}

// Compares the field definitions once so that the copying of a record need not. Needs both inner
// proxies and a filled ExternalToInternalMap. Entries of -1 make no pair, which keeps calculated
// columns out of both directions: a map of {2, -1, 0} gives the pairs 2/0 and 0/2, base number
// first.
void TzvSqlLiveCursorMappingHandler::PrepareFieldPairs() {
  fPairs.clear();
  for (size_t j = 0; j < ExternalToInternalMap.size(); ++j) {
    const int32_t internal = ExternalToInternalMap[j];
    if (internal < 0) continue;
    TzvSqlFieldProxy* from = InternalCursorProxy->FieldNC(internal);
    TzvSqlFieldProxy* to = ExternalCursorProxy->FieldNC(static_cast<int32_t>(j));
    // Equal definitions of a type that is no text copy their bytes: the value would come back the same.
    const bool raw = !from->IsBlob() && !IsCharType(from->GetType()) && from->GetType() == to->GetType() &&
                     from->Descriptor()->FieldType() == to->Descriptor()->FieldType() &&
                     from->FieldBufferLength() == to->FieldBufferLength();
    fPairs.push_back({internal, static_cast<int32_t>(j), from->IsBlob(), raw});
  }
}

void TzvSqlLiveCursorMappingHandler::CopyField(TzvSqlTableProxy* aFrom, int32_t aFromNo, TzvSqlTableProxy* aTo,
                                               int32_t aToNo, const TzvLiveFieldPair& aPair) {
  TzvSqlFieldProxy* from = aFrom->FieldNC(aFromNo);
  TzvSqlFieldProxy* to = aTo->FieldNC(aToNo);
  if (aPair.Blob) {
    // The BLOB itself stays where it is: only its number moves (0 makes the field NULL).
    to->SetBLOBNo(from->GetBLOBNo());
    return;
  }
  if (aPair.Raw) {
    const bool isNull = aFrom->FieldsDescriptor()->IsRecordFieldNullFast(aFromNo, aFrom->RecordBuffer());
    if (!isNull) std::memcpy(to->GetFieldBuffer(), from->GetFieldBuffer(), static_cast<size_t>(from->FieldBufferLength()));
    // The flag is written for values too, since the target buffer may still carry NULL from its
    // earlier content. For a NULL source the old bytes stay and the flag alone counts.
    aTo->FieldsDescriptor()->SetRecordFieldNull(aToNo, aTo->RecordBuffer(), isNull);
    return;
  }
  // Text and fields whose definitions differ go through a variant, so that the target field fits
  // or refuses the value itself.
  to->SetValue(from->GetValue(nullptr, false, TzvFieldType::zvtBoolean, true), false, true);
}

TzvResult TzvSqlLiveCursorMappingHandler::MapRecordIn(const void* aMappedRecord, void* aBaseRecord) {
  // No exception is caught here: the scopes put both buffers back and the error goes on to the
  // caller. Base fields without a pair are not touched, so aBaseRecord keeps what it held for
  // them.
  TzvLiveMapBufferScope internal(InternalCursorProxy, aBaseRecord);
  TzvLiveMapBufferScope external(ExternalCursorProxy, aMappedRecord);
  // Calculated columns have no base field: whatever the client wrote there is not written back.
  for (const TzvLiveFieldPair& pair : fPairs)
    CopyField(ExternalCursorProxy, pair.External, InternalCursorProxy, pair.Internal, pair);
  return 0;
}

TzvResult TzvSqlLiveCursorMappingHandler::MapRecordOut(const void* aBaseRecord, void* aMappedRecord) {
  // The scopes live inside the try block, so the proxies have their old buffers back before the
  // catch block converts the error.
  try {
    TzvLiveMapBufferScope internal(InternalCursorProxy, aBaseRecord);
    TzvLiveMapBufferScope external(ExternalCursorProxy, aMappedRecord);
    for (const TzvLiveFieldPair& pair : fPairs)
      CopyField(InternalCursorProxy, pair.Internal, ExternalCursorProxy, pair.External, pair);
    TzvVariant value;
    for (size_t i = 0; i < fExprEvaluator.size(); ++i) {
      if (fExprEvaluator[i] == nullptr) continue;
      // Calculators read the base record, not the mapped one, so an expression may use fields the
      // select list leaves out. The index i serves as field number too, because SetMappingCursor
      // adds the select-list columns first and in order.
      fExprEvaluator[i]->GetValue(aBaseRecord, value);
      ExternalCursorProxy->FieldNC(static_cast<int32_t>(i))->SetValue(value, false, true);
    }
  } catch (const Exception&) {
    if (bmhMappingCursor == nullptr) throw;
    return bmhMappingCursor->asoConvertException(std::current_exception());
  }
  return 0;
}

// ---- the table proxy's mapping cursor -----------------------------------------------------------------------------

void TzvSqlTableProxy::SetMappingCursor(TzvSqlContext* aContext, const TzvString& aFilterExpr,
                                        TzvStringList& aFieldList) {
  CheckCursorAlive();
  auto* base = dynamic_cast<TzvServerBaseCursor*>(stpCursor);
  if (base == nullptr || FMappingCursor != nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
  const int32_t lcid = FDataBase != nullptr ? FDataBase->LCID() : 0;
  const TzvSqlPSMDictionaryMode mode = FDataBase != nullptr ? FDataBase->Mode() : TzvSqlPSMDictionaryMode{};

  // 1, 2. The handler and its proxy over the base cursor.
  auto handler = std::make_unique<TzvSqlLiveCursorMappingHandler>(fFields);
  handler->InternalCursorProxy = zvLiveMapInnerProxy(handler.get(), base, FName, lcid, mode);
  TzvFieldsDescriptor* mapped = handler->bmhTableDescriptor->FieldsDescriptor();

  // 3. The result columns in select-list order.
  const int32_t columns = aFieldList.Count();
  // Sized to the select list alone; hidden key fields added later get numbers from columns upward
  // and have no entry.
  handler->fExprEvaluator.assign(static_cast<size_t>(columns), nullptr);
  for (int32_t i = 0; i < columns; ++i) {
    const TzvString name = aFieldList.Strings(i);
    if (auto* node = dynamic_cast<TzvSqlExprNode*>(aFieldList.Objects(i))) {
      TzvFieldType type = node->GetType(aContext);
      int32_t size = node->GetSize(aContext);
      if (IsCharType(type) && size <= 0) size = 255;
      TzvFieldDescriptor* field =
          mapped->AddField(ValidColumnName(name), TzvString(), type, size, node->GetDecimals(aContext), false);
      auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(node);
      if (TzvLocaleDescriptor* locale = expression != nullptr ? expression->GetLocaleDesc(aContext) : nullptr)
        field->AddLocaleDescriptor()->Assign(locale);
      // The calculator gets the expression as text, over the base fields and the base cursor. It
      // is stored at once, so the handler frees it if a later column raises.
      handler->fExprEvaluator[static_cast<size_t>(i)] =
          new TzvSqlColumnCalculator(fFields, base, zvSqlTrimmedText(node->ToString()));
      continue;
    }
    const int32_t field = fFields->GetFieldFromName(name);
    if (field < 0) throw EzvInternalSQLException(u"Column not found:\"" + name + u"\"");
    zvLiveMapCopyField(mapped, fFields->FieldDescriptor(field));
  }

  // 4. Key fields of the active index that no column shows, hidden from the client.
  if (CurIndex != zvSqlUnknownIndexName)
    if (TzvCompKeyDescriptor* key = ActiveKey(); key != nullptr)
      for (int32_t k = 0; k < key->KeyFieldCount(); ++k) {
        TzvFieldDescriptor* field = fFields->FieldDescriptor(key->KeyFields(k)->FieldNumber());
        // The second test catches names that the layout holds but the list does not, such as one
        // that ValidColumnName changed or a key field just added. With an index on City and Name
        // and a select list of Name, City is appended as field 1 and Name is skipped.
        if (aFieldList.IndexOf(field->Name()) >= 0 || mapped->GetFieldFromName(field->Name()) >= 0) continue;
        zvLiveMapCopyField(mapped, field)->SetNoClientAccess(true);
      }
  handler->fDictionary->AddBlobDescriptor();

  // 5. WHERE filters the base cursor.
  if (!aFilterExpr.empty()) {
    TzvSqlFilterDescriptor descriptor(aFilterExpr);
    TzvFilterID id = 0;
    if (const TzvResult added = base->FilterAddCustom(&descriptor, id, false); added != 0)
      throw EzvSqlDatabaseProxyException(added);
    if (const TzvResult activated = base->FilterActivate(id); activated != 0)
      throw EzvSqlDatabaseProxyException(activated);
  }

  // 6. The field maps by name; a calculated column stands for no base field, and a base field whose name it took is
  // not shown.
  const auto calculated = [&](int32_t aMapped) {
    // The range test comes first because -1 and the hidden key fields lie outside fExprEvaluator.
    return aMapped >= 0 && aMapped < columns && handler->fExprEvaluator[static_cast<size_t>(aMapped)] != nullptr;
  };
  // Example without an active index: base fields Id, Name, City and a select list of Name and an
  // expression called City give {-1, 0, -1} here and {1, -1} in ExternalToInternalMap.
  handler->InternalToExternalMap.assign(static_cast<size_t>(fFields->FieldCount()), -1);
  for (int32_t i = 0; i < fFields->FieldCount(); ++i) {
    const int32_t out = mapped->GetFieldFromName(fFields->FieldDescriptor(i)->Name());
    if (!calculated(out)) handler->InternalToExternalMap[static_cast<size_t>(i)] = out;
  }
  handler->ExternalToInternalMap.assign(static_cast<size_t>(mapped->FieldCount()), -1);
  for (int32_t j = 0; j < mapped->FieldCount(); ++j)
    if (!calculated(j))
      handler->ExternalToInternalMap[static_cast<size_t>(j)] = fFields->GetFieldFromName(mapped->FieldDescriptor(j)->Name());

  // 7. The mapping cursor owns the base cursor and the handler from here; this proxy frees it on Close.
  // A failed construction leaves both with us; a failed after-construction step frees both with the cursor.
  TzvSqlLiveCursorMappingHandler* mapping = handler.get();
  auto* cursor = new TzvServerMappingCursor(base, mapping);
  handler.release();
  FMappingCursor = cursor;
  LiveCursorMappingHandler = mapping;
  try {
    cursor->AfterConstruction();
  } catch (...) {
    // The proxy forgets the mapping cursor, the handler and the base cursor before Free takes all
    // three, so it keeps no pointer to a freed object.
    FMappingCursor = nullptr;
    LiveCursorMappingHandler = nullptr;
    ReleaseCursor();
    cursor->Free();
    throw;
  }

  // 8. The proxy over the mapping cursor.
  mapping->ExternalCursorProxy = zvLiveMapInnerProxy(mapping, FMappingCursor, FName, lcid, mode);
  mapping->PrepareFieldPairs();
}

TzvSqlAbstractCursor* TzvSqlTableProxy::ResultCursor() const noexcept {
  return FMappingCursor != nullptr ? static_cast<TzvSqlAbstractCursor*>(FMappingCursor) : stpCursor;
}

void TzvSqlTableProxy::CloseMappingCursor() {
  // Call this only with a mapping installed, since the pointer is used without a test. The members
  // are cleared before the cursor is freed, so nothing reaches it through the proxy meanwhile.
  TzvServerMappingCursor* cursor = FMappingCursor;
  FMappingCursor = nullptr;
  LiveCursorMappingHandler = nullptr;
  // The base cursor goes with the mapping cursor.
  ReleaseCursor();
  // A cursor that is already being destroyed must not be freed a second time.
  if (cursor->Destroying()) return;
  cursor->sbcSetOnRequestClose(nullptr);
  cursor->Free();
}

void zvSqlInstallLiveMapping(TzvSqlContext* aContext, TzvSqlTableProxy* aProxy, const TzvString& aFilter,
                             TzvStringList& aColumnMap) {
  // All columns are checked before anything is built, so a refusal leaves the proxy as it was.
  // Entries without a node, the plain base columns, pass.
  for (int32_t i = 0; i < aColumnMap.Count(); ++i)
    if (auto* node = dynamic_cast<TzvSqlNode*>(aColumnMap.Objects(i)); node != nullptr && zvLiveMapHasParameter(node))
      throw EzvInternalSQLException(u"A calculated column with a parameter cannot be mapped");
  aProxy->SetMappingCursor(aContext, aFilter, aColumnMap);
}
