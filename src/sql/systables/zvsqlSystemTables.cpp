/*
 * Supplies the base for virtual system tables: rows are produced by walking database metadata, and
 * columns are calculated on request. TzvSqlDicTable drives the walk through First and Next, while
 * TzvSqlDicField asks its table for the value of the current row. ForceCache and FillCache can
 * copy the rows into a temporary table, and once fCached is set, navigation and column reads go to
 * that copy. TryToLimit picks a table name out of a WHERE clause, and SetTableList then shortens
 * the list of tables that a walk visits. A registry at the end ties each system table name to the
 * function that creates it.
 */
#include "zvsqlSystemTables.h"
#include "zvsqlSystemTablesImpl.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "zvllLocale.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdSession.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlTemporaryLevel.h"
#include "zvsrSecurityMonitorLogIn.h"
#include "zvsrRequestDeadline.h"
#include "zvsdNativeVariantConverter.h"
#include "zvplIcu.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlCPComp.h"
#include "zvsqlCondTree.h"
#include "zvsqlFieldRef.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpSelect.h"

// ---- TzvSqlDicField -------------------------------------------------------------------------------------------------

TzvSqlDicField::TzvSqlDicField(TzvSqlDicTable* aOwnerTable, int32_t aPosition, int32_t aColumn, TzvFieldType aType,
                               int32_t aSize, const TzvString& aName)
    : TzvSqlFieldProxy(aOwnerTable, aPosition), fDicTable(aOwnerTable), fColumn(aColumn), fSize(aSize) {
  FCalculatedField = true;
  fName = aName;
  FType = aType;
  FRealType = aType;
  // The blob flag is kept because GetValue returns blob values as they are, whatever type the
  // caller asks for.
  FIsBlob = aType == TzvFieldType::zvtBlob || aType == TzvFieldType::zvtBlobMemo ||
            aType == TzvFieldType::zvtBlobGraphic || aType == TzvFieldType::zvtBlobWideMemo;
}

bool TzvSqlDicField::IsNull() {
  return GetValue().IsNull();
}

// Reads the live row, never the cache. After NullRecord the table reports itself as nulled, and
// every column then yields null without asking ColumnValue.
void TzvSqlDicField::InnerGetValue(TzvVariant& aValue) {
  if (fDicTable->Nulled()) {
    aValue = TzvVariant::Null();
    return;
  }
  aValue = fDicTable->ColumnValue(fColumn);
}

TzvVariant TzvSqlDicField::GetValue(TzvSqlContext* aContext, bool aCast, TzvFieldType aAsType, bool aPad) {
  // Once the table is cached, the walk no longer marks the current row, the cache's own position
  // does. The value must therefore come from the cache's column, which is looked up by name.
  if (fDicTable->Cached()) {
    TzvSqlFieldProxy* field = fDicTable->Cache()->FieldByName(fName);
    if (field == nullptr) throw EzvInternalSQLException(u"Column " + fName + u" missing in the system table cache");
    return field->GetValue(aContext, aCast, aAsType, aPad);
  }
  TzvVariant value;
  InnerGetValue(value);
  // No conversion is needed when the caller wants none or already asks for the column's type.
  // Nulls and blobs also leave here, so the code below only sees non-null, non-blob values.
  if (!aCast || aAsType == FType || value.IsNull() || FIsBlob) return value;
  // A cast goes through the column's stored form, as for a stored column.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(fFieldBufferLength, 1)) + 8, 0);
  // The value is written in the column's own type and read back as aAsType. The buffer is at least
  // 9 bytes long, even for a field length of 0, so its data pointer is valid.
  VariantToNative(FType, 0, fSize, 0, value, buffer.data(), fFieldBufferLength);
  TzvVariant result;
  VariantFromNative(aAsType, 0, fSize, 0, buffer.data(), fFieldBufferLength, result);
  return result;
}

// ---- TzvSqlDicTable -------------------------------------------------------------------------------------------------

namespace {

// Deleter for fColumns: the dictionary is released through its own Free method, not with delete.
void FreeColumns(TzvDataDictionary* aDictionary) {
  if (aDictionary != nullptr) aDictionary->Free();
}

// Folds a name for comparisons that ignore case. If ICU reports a failure the text comes back
// unchanged, so the comparison then becomes case-sensitive instead of failing.
TzvString DicUpper(const TzvString& aText) {
  std::u16string upper;
  if (zvplIcuToUpper(0, aText, upper) != TzvplIcuStatus::Ok) return aText;
  return upper;
}

bool HoldsSqlMarker(const TzvString& aName) {
  return aName.find(u"$SQL$") != TzvString::npos;
}

} // namespace

TzvSqlDicTable::TzvSqlDicTable(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName)
    : TzvSqlTableProxy(aOwner, aDataBase, aName), fColumns(nullptr, FreeColumns) {
  if (aOwner == nullptr) throw EzvInternalSQLException(u"A system table needs an owner");
  FIsReadOnly = true;
  // Also when made directly rather than through the registry: copiers and the executor go by this flag.
  FIsMetaTable = true;
  // The reference taken on the dictionary cache lasts as long as this table. fDictCacheRef records
  // that it was taken, so the destructor releases it once at most.
  if (FDataBase != nullptr) {
    FDataBase->AddRefDictCache();
    fDictCacheRef = true;
  }
}

TzvSqlDicTable::~TzvSqlDicTable() {
  // The cache was created with FOwner as its owner, so it is detached from that owner before being
  // freed here. Otherwise the owner would be left holding a freed object.
  if (fCache != nullptr) {
    fCache->SetOwner(nullptr);
    fCache->Free();
    fCache = nullptr;
  }
  // A database proxy that prepared its destruction has already let its dictionary cache go.
  if (fDictCacheRef && FDataBase != nullptr && !FDataBase->DestroyPrepared() && !FDataBase->IsDestroying())
    FDataBase->ReleaseDictCache();
  // The columns go before their descriptors.
  if (fFieldList) fFieldList->Clear();
  // fFields points into the dictionary held by fColumns, which goes away with the members after
  // this body has run. Clearing it leaves no dangling pointer for the base class.
  fFields = nullptr;
}

// Builds the column layout from aColumns in two passes: first the descriptors, then one
// TzvSqlDicField for each. The index i serves as both position and column number, so ColumnValue
// is called with the place of a column in aColumns.
void TzvSqlDicTable::DefineColumns(const std::vector<TzvSqlDicColumn>& aColumns) {
  fColumns.reset(new TzvDataDictionary());
  TzvFieldsDescriptor* fields = fColumns->FieldsDescriptor();
  for (const TzvSqlDicColumn& c : aColumns) {
    int32_t units = c.Size;
    // A wide string column declared without a size gets room for 1024 units in its descriptor. A
    // declared size, such as 260, is kept.
    if (c.Type == TzvFieldType::zvtWideString && units <= 0) units = 1024;
    fields->AddField(c.Name, TzvString(), c.Type, units, 0, false);
  }
  fFields = fields;
  AllocateRecordBuffers();
  for (int32_t i = 0; i < static_cast<int32_t>(aColumns.size()); ++i) {
    const TzvSqlDicColumn& c = aColumns[static_cast<size_t>(i)];
    fFieldList->AddField(new TzvSqlDicField(this, i, i, c.Type, c.Size, c.Name));
  }
}

namespace {

// The security extender of the session behind aDatabase; nil without a security monitor.
TzvRef<IzvSecurityExtender31000> DicSessionSecurity(TzvSqlDatabaseProxy* aDatabase) {
  // Each step from proxy to database to session may be null, and any gap gives the same empty
  // result as a session without an extender.
  TzvSqlAbstractDatabase* database = aDatabase != nullptr ? aDatabase->ServerDatabase() : nullptr;
  TzvAbstractSession* session = database != nullptr ? database->Session() : nullptr;
  if (session == nullptr) return {};
  TzvRef<IzvInterface> found;
  if (session->CreateInstanceFor(u"<Extenders>", zvSecurityExtenderClassID, nullptr, &zvIID<IzvSecurityExtender31000>,
                                 found) != 0 ||
      !found)
    return {};
  return zvQueryInterface<IzvSecurityExtender31000>(found);
}

} // namespace

bool zvSqlSessionHasSecurity(TzvSqlDatabaseProxy* aDatabase) { return static_cast<bool>(DicSessionSecurity(aDatabase)); }

// An empty result has two possible causes: there is no security extender, or the extender has no
// logged-in user. Callers that must tell them apart also ask zvSqlSessionHasSecurity, as
// UserIsAdmin does.
TzvRef<IzvLoggedInUser46000> zvSqlSessionUser(TzvSqlDatabaseProxy* aDatabase) {
  TzvRef<IzvSecurityExtender31000> extender = DicSessionSecurity(aDatabase);
  return extender ? extender->GetLoggedInUser() : TzvRef<IzvLoggedInUser46000>();
}

bool TzvSqlDicTable::HasSecurityMonitor() { return zvSqlSessionHasSecurity(FDataBase); }

bool TzvSqlDicTable::UserIsAdmin() {
  // A negative fAdmin means the answer is not known yet. It is worked out once and then kept as 0
  // or 1 for the life of the table, so a later change of rights is not noticed by this object.
  if (fAdmin < 0) {
    TzvRef<IzvLoggedInUser46000> user = zvSqlSessionUser(FDataBase);
    if (!user) {
      // Without a security monitor everything shows; with one that answers no user, nothing privileged does.
      fAdmin = HasSecurityMonitor() ? 0 : 1;
    } else {
      // A session that logged in as no user (a server without the secure option) gets no checks from the extenders.
      fAdmin = !user->GetIsUser() || user->GetIsAdmin() ? 1 : 0;
    }
  }
  return fAdmin == 1;
}

// Fills dtFullTableList with the names this session may see, then dtTableList with every one of
// them paired with its index. Both lists are cleared first, so a missing database or a failed
// listing leaves them empty.
void TzvSqlDicTable::LoadTableList() {
  dtFullTableList.clear();
  dtTableList.clear();
  TzvSqlAbstractDatabase* database = FDataBase != nullptr ? FDataBase->ServerDatabase() : nullptr;
  if (database == nullptr) return;
  TzvStringList names;
  if (database->TableGetList(names) != 0) return;
  TzvRef<IzvLoggedInUser46000> user = zvSqlSessionUser(FDataBase);
  // Rights are checked table by table only for a real user who is not an administrator. For all
  // others the alias and the rights interface are not fetched.
  const bool filterRights = user && user->GetIsUser() && !user->GetIsAdmin();
  auto* rights = filterRights ? dynamic_cast<IzvLoggedInUserInternal*>(user.Get()) : nullptr;
  const TzvString alias = filterRights ? database->sadGetAlias() : TzvString();
  for (int32_t i = 0; i < names.Count(); ++i) {
    const TzvString& name = names.Get(i);
    // Names that contain the marker $SQL$ are left out for everyone, administrators included.
    if (HoldsSqlMarker(name)) continue;
    if (filterRights) {
      // The rights the navigational interface applies: the table's own, else the user's global ones.
      TzvSecurityTokens tokens;
      try {
        if (rights != nullptr) tokens = rights->GetEffectiveAccessTokens(alias, name);
      } catch (const EzvBaseException&) {
        // A failed lookup must not end the whole listing. The tokens are reset, so nothing half
        // filled counts, and the test below decides on this table alone.
        tokens = TzvSecurityTokens();
      }
      // Either the read or the admin right is enough to list the table.
      if (!tokens.Contains(TzvSecurityToken::stRead) && !tokens.Contains(TzvSecurityToken::stAdmin)) continue;
    }
    dtFullTableList.push_back(name);
  }
  for (int32_t i = 0; i < static_cast<int32_t>(dtFullTableList.size()); ++i)
    dtTableList.emplace_back(dtFullTableList[static_cast<size_t>(i)], i);
}

// Looks at the current, possibly narrowed list. The result is at least 1, so a column sized from
// it has a usable width even when the list is empty.
int32_t TzvSqlDicTable::LongestTableName() const {
  size_t longest = 1;
  for (const auto& entry : dtTableList)
    longest = std::max(longest, entry.first.size());
  return static_cast<int32_t>(longest);
}

TzvDataDictionary* TzvSqlDicTable::Dictionary() {
  if (dtTableIndex < 0 || dtTableIndex >= static_cast<int32_t>(dtTableList.size())) return nullptr;
  // The dictionary is fetched once per table and reused while the walk stays on it, since several
  // columns of a row may ask for it. A null result is not remembered: the next call tries again.
  if (dtTableIndex != dtLastTableIndex || dtDictionary == nullptr) {
    dtLastTableIndex = dtTableIndex;
    dtDictionary = FDataBase != nullptr ? FDataBase->GetDictionary(CurrentTableName()) : nullptr;
  }
  return dtDictionary;
}

// Translates the position in the narrowed list to the index in the full list. With the tables A, B
// and C and a filter on B, position 0 yields 1, so the number is the same with or without the
// filter.
int32_t TzvSqlDicTable::GetTableIndex() const {
  if (dtTableIndex < 0 || dtTableIndex >= static_cast<int32_t>(dtTableList.size())) return dtTableIndex;
  return dtTableList[static_cast<size_t>(dtTableIndex)].second;
}

// Returns a reference into dtTableList, or to a shared empty string when no table is current. The
// reference does not survive a call of SetTableList or LoadTableList, which rebuild the list.
const TzvString& TzvSqlDicTable::CurrentTableName() const {
  static const TzvString none;
  if (dtTableIndex < 0 || dtTableIndex >= static_cast<int32_t>(dtTableList.size())) return none;
  return dtTableList[static_cast<size_t>(dtTableIndex)].first;
}

TzvString TzvSqlDicTable::DatabaseAlias() {
  TzvSqlAbstractDatabase* database = FDataBase != nullptr ? FDataBase->ServerDatabase() : nullptr;
  return database != nullptr ? database->sadGetAlias() : TzvString();
}

// Rebuilds the list to walk from dtFullTableList, which must have been loaded before. A filter
// only narrows it to the single matching table, or to none if no name matches.
void TzvSqlDicTable::SetTableList() {
  dtTableList.clear();
  // The count must be exactly 1: with TABLE_NAME = 'A' AND TABLE_NAME = 'B' it reaches 2 and the
  // full list is walked, leaving the WHERE clause to reject the rows. A name holding a percent
  // sign is not used for narrowing either.
  if (dtTableFilterCount == 1 && dtTableFilter.find(u'%') == TzvString::npos) {
    for (int32_t i = 0; i < static_cast<int32_t>(dtFullTableList.size()); ++i)
      if (DicUpper(dtFullTableList[static_cast<size_t>(i)]) == DicUpper(dtTableFilter)) {
        dtTableList.emplace_back(dtFullTableList[static_cast<size_t>(i)], i);
        break;
      }
  } else {
    for (int32_t i = 0; i < static_cast<int32_t>(dtFullTableList.size()); ++i)
      dtTableList.emplace_back(dtFullTableList[static_cast<size_t>(i)], i);
  }
  // Positions now mean other tables, so the remembered dictionary is dropped. Without this,
  // position 0 could still return the dictionary of the table that was there before.
  dtLastTableIndex = -1;
  dtDictionary = nullptr;
}

namespace {
// Counts visited tables over all system tables and threads of the process. Relaxed order is enough
// because the number guards no other data.
std::atomic<int64_t> gTablesWalked{0};
} // namespace

int64_t zvSqlDicTablesWalked() noexcept {
  return gTablesWalked.load(std::memory_order_relaxed);
}

// Returns the check by reference, so that a caller can put another function in place of the
// default zvCheckRemainingTime.
TzvSqlDicWalkCheck& zvSqlDicWalkCheck() noexcept {
  static TzvSqlDicWalkCheck check = &zvCheckRemainingTime;
  return check;
}

// Moves the walk to a table and returns false at the end of the list. The index is stored even
// then, so Dictionary and CurrentTableName report no table after the last one.
bool TzvSqlDicTable::SeekTable(int32_t aIndex) {
  dtTableIndex = aIndex;
  if (aIndex >= static_cast<int32_t>(dtTableList.size())) return false;
  ++fTablesVisited;
  gTablesWalked.fetch_add(1, std::memory_order_relaxed);
  // A walk over many tables gives up at the request's deadline.
  zvSqlDicWalkCheck()();
  return true;
}

// ---- navigation ----

bool TzvSqlDicTable::First() {
  // A filled cache has its own position and record numbers, so the counters and flags of the live
  // walk are left alone.
  if (fCached) return fCache->First();
  fNulled = false;
  NoRecord = false;
  fRecID = 0;
  return DoFirst();
}

bool TzvSqlDicTable::Next() {
  if (fCached) return fCache->Next();
  fNulled = false;
  NoRecord = false;
  if (!DoNext()) return false;
  // The number grows only when a row was found: three rows get 0, 1 and 2, and the failing call at
  // the end leaves it at 2.
  ++fRecID;
  return true;
}

bool TzvSqlDicTable::Last() {
  return RequireCache(u"Last")->Last();
}

TzvResult TzvSqlDicTable::GetRecordByID(TzvRefNr, TzvLockType) {
  throw EzvInternalSQLException(u"GetRecordByID is not supported on virtual meta-tables");
}

TzvRefNr TzvSqlDicTable::GetCurrentRecordID() {
  return fCached ? fCache->GetCurrentRecordID() : static_cast<TzvRefNr>(fRecID);
}

// Without a filled cache the rows are counted by walking all of them. That moves the current
// position: afterwards the table stands past its last row, and a caller must start again with
// First.
uint32_t TzvSqlDicTable::GetRecordCount() {
  if (fCached) return fCache->GetRecordCount();
  uint32_t count = 0;
  for (bool more = First(); more; more = Next())
    ++count;
  return count;
}

void TzvSqlDicTable::NullRecord() {
  // Column reads go to the cache once it is filled, so the cache needs its own null record. The
  // flags below cover reads of the live row.
  if (fCached) fCache->NullRecord();
  fNulled = true;
  NoRecord = true;
}

TzvResult TzvSqlDicTable::Iterate(const TzvSqlTableIterator& aIterator, void* aCookie, bool aBackward, bool aCopyData) {
  if (aBackward) throw EzvSqlTableProxyException(12289, u"TzvSqlDicTable.Iterate does not support reverse iteration");
  // Only an unfiltered walk may fill the cache, since a cache of narrowed rows would be wrong for
  // later readers. If fCanCache forbids a cache, fCached stays false and the live walk below is
  // used.
  if (dtTableFilter.empty()) {
    ForceCache();
    if (!fCached) FillCache();
  }
  if (!fCached || !dtTableFilter.empty()) {
    SetTableList();
    // The walk runs on the table's own rows: the cache, if any, is bypassed.
    const bool wasCached = fCached;
    // First, Next and the column reads all test fCached, so it has to be off for the whole live
    // walk. The guard object puts the old value back on every way out, also when the iterator
    // throws.
    fCached = false;
    struct TRestore {
      bool& Flag;
      bool Value;
      ~TRestore() { Flag = Value; }
    } restore{fCached, wasCached};
    // The iterator ends the walk early by returning false, which still counts as success.
    for (bool more = First(); more; more = Next())
      if (!aIterator(aCookie)) break;
    return 0;
  }
  return fCache->Iterate(aIterator, aCookie, aBackward, aCopyData);
}

// ---- indices ----

TzvSqlTableProxy* TzvSqlDicTable::RequireCache(const char16_t* aWhat) {
  if (fCache == nullptr)
    throw EzvInternalSQLException(TzvString(u"TzvSqlDicTable.") + aWhat + u" needs the table's cache");
  return fCache;
}

void TzvSqlDicTable::SetCloseNotification(IzvRequestCloseHandler* aHandler) {
  if (fCache != nullptr) fCache->SetCloseNotification(aHandler);
}

void TzvSqlDicTable::SetIndex(const TzvString& aIndexName) {
  if (fCache != nullptr) fCache->SetIndex(aIndexName);
}

int32_t TzvSqlDicTable::GetSegments() {
  return RequireCache(u"GetSegments")->GetSegments();
}

void TzvSqlDicTable::SetRange(const std::vector<TzvVariant>& aStartValues, const std::vector<TzvVariant>& aEndValues,
                              int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                              int32_t aPartialLength) {
  RequireCache(u"SetRange")
      ->SetRange(aStartValues, aEndValues, aLowCount, aHighCount, aIncludeLowLimit, aIncludeHighLimit, aPartialLength);
}

int32_t TzvSqlDicTable::IndexCount() {
  return fCache != nullptr ? fCache->IndexCount() : 0;
}

TzvString TzvSqlDicTable::IndexName(int32_t aIndex) {
  return RequireCache(u"IndexName")->IndexName(aIndex);
}

int32_t TzvSqlDicTable::GetIndexIndex(const TzvString& aIndexName) {
  return RequireCache(u"GetIndexIndex")->GetIndexIndex(aIndexName);
}

void TzvSqlDicTable::GetIndexProperties(const TzvString& aIndexName, TzvIndexDups& aDups, bool& aFiltered,
                                        int32_t& aIndexFieldCount, TzvSqlIndexSegmentInfoArray& aSegmentInfo,
                                        TzvString& aConstraintName, int32_t& aIndex) {
  RequireCache(u"GetIndexProperties")
      ->GetIndexProperties(aIndexName, aDups, aFiltered, aIndexFieldCount, aSegmentInfo, aConstraintName, aIndex);
}

int32_t TzvSqlDicTable::IndexesOnField(TzvSqlFieldProxy* aField, bool aMustBeCaseInsensitive, bool aMustHaveNulls,
                                       bool aMustSupportRangeIntervals, TzvSqlStringArray& aIndexRefs) {
  aIndexRefs.clear();
  if (fCache == nullptr) return 0;
  // aField belongs to this table, while the indexes are defined on the cache's columns. The column
  // of the same name in the cache takes its place.
  TzvSqlFieldProxy* field = fCache->FieldByName(aField->Name());
  if (field == nullptr) return 0;
  return fCache->IndexesOnField(field, aMustBeCaseInsensitive, aMustHaveNulls, aMustSupportRangeIntervals, aIndexRefs);
}

void TzvSqlDicTable::AddIndex(const TzvString& aName, const TzvString& aEngine,
                              const std::vector<TzvString>& aColumnList, TzvIndexDups aDups, bool aDefault,
                              bool aCaseInsensitive) {
  RequireCache(u"AddIndex")->AddIndex(aName, aEngine, aColumnList, aDups, aDefault, aCaseInsensitive);
}

TzvSqlAbstractCursor* TzvSqlDicTable::EffectiveCursor() const noexcept {
  return fCache != nullptr ? fCache->Cursor() : stpCursor;
}

// ---- the cache ----

namespace {

// The column a comparison side names: a column reference first, or UPPER/LOWER of an expression led by one.
bool NamedColumn(TzvSqlSimpleExpression* aSide, TzvString& aColumn, TzvString& aQualifier) {
  if (aSide == nullptr || aSide->TermCount() == 0 || aSide->Term(0)->FactorCount() == 0) return false;
  auto* column = dynamic_cast<TzvSqlFacColumn*>(aSide->Term(0)->Factor(0));
  if (column == nullptr || column->FieldRef() == nullptr) return false;
  TzvSqlFieldRef* ref = column->FieldRef();
  if (!ref->HasArgList()) {
    aColumn = ref->FieldNameStr();
    aQualifier = ref->TableNameStr();
    return true;
  }
  // UPPER and LOWER are accepted because SetTableList compares names without regard to case. Any
  // other function could change the name in ways the filter does not follow, so it is refused.
  const TzvString function = DicUpper(ref->FieldNameStr());
  if ((function != u"UPPER" && function != u"LOWER") || ref->ArgCount() != 1) return false;
  TzvSqlSimpleExpression* argument = ref->GetArg(0);
  if (argument == nullptr || argument->TermCount() == 0 || argument->Term(0)->FactorCount() == 0) return false;
  auto* inner = dynamic_cast<TzvSqlFacColumn*>(argument->Term(0)->Factor(0));
  if (inner == nullptr || inner->FieldRef() == nullptr || inner->FieldRef()->HasArgList()) return false;
  aColumn = inner->FieldRef()->FieldNameStr();
  aQualifier = inner->FieldRef()->TableNameStr();
  return true;
}

} // namespace

void zvSqlDicTryToLimit(TzvSqlTableProxy* aTable, TzvSqlNode* aOwner, TzvSqlContext* aContext) {
  auto* table = dynamic_cast<TzvSqlDicTable*>(aTable);
  auto* select = dynamic_cast<TzvSqlSELECT*>(aOwner);
  // aOwner may be the SELECT itself or a node inside it. In the second case the enclosing SELECT
  // supplies the WHERE clause.
  if (select == nullptr && aOwner != nullptr) select = dynamic_cast<TzvSqlSELECT*>(aOwner->OwnerSelect());
  if (table == nullptr || select == nullptr) return;
  // The context must be set first, because TryToLimit evaluates the compared value in it.
  table->SetLimitContext(aContext);
  table->TryToLimit(select);
}

// Searches the WHERE clause for an equality between TABLE_NAME and a value that is already known,
// and keeps that value as the table filter. This only saves work: the rows must still pass the
// WHERE clause.
void TzvSqlDicTable::TryToLimit(TzvSqlSELECT* aSQLSelect) {
  TzvSqlCondExp* where = aSQLSelect != nullptr ? aSQLSelect->CondExpWhere() : nullptr;
  // With a single term all its factors are joined by AND, so each one must hold for every result
  // row. In TABLE_NAME = 'A' OR TABLE_NAME = 'B' there are two terms, and narrowing to either
  // would lose rows.
  if (where == nullptr || where->CondTermCount() != 1) return;
  TzvSqlCondTerm* term = where->CondTerm(0);
  for (int32_t f = 0; f < term->CondFactorCount(); ++f) {
    TzvSqlCondFactor* factor = term->CondFactor(f);
    // A negated comparison asks for all the other tables, so it cannot name the one to keep.
    if (factor->UnaryNot()) continue;
    auto* simple = dynamic_cast<TzvSqlCPSimple*>(factor->CondPrimary());
    if (simple == nullptr || simple->RelOp() != TzvSqlRelOp::roEQ || simple->AllOrAnyClause() != nullptr) continue;
    TzvSqlSimpleExpression* sides[2] = {simple->SimpleExp1(), simple->SimpleExp2()};
    // Both orders are tried, so 'ORDERS' = TABLE_NAME narrows the walk just as TABLE_NAME =
    // 'ORDERS' does.
    for (int32_t s = 0; s < 2; ++s) {
      TzvSqlSimpleExpression* value = sides[s];
      TzvSqlSimpleExpression* other = sides[1 - s];
      if (value == nullptr || other == nullptr) continue;
      TzvString column, qualifier;
      if (!NamedColumn(other, column, qualifier) || DicUpper(column) != u"TABLE_NAME") continue;
      // A column of another table of the statement narrows nothing here.
      if (!qualifier.empty() && DicUpper(qualifier) != DicUpper(FName) && DicUpper(qualifier) != DicUpper(FAlias))
        continue;
      try {
        // The value must be computable before any row is read. One that depends on a column of
        // another table has no fixed result yet and is passed over.
        if (value->HasStaticValue(fLimitContext) != TzvSqlHasStaticValue::hsvYes) continue;
        TzvVariant name;
        value->GetValue(fLimitContext, name);
        // Null or empty text names no table, so the filter stays as it was and the search goes on
        // with the next factor.
        if (name.IsNull() || name.IsEmpty()) break;
        const TzvString text = zvVarToOleStr(name);
        // Repeating the same name, even in other case, is not counted again. 'Orders' followed by
        // 'ORDERS' leaves the count at 1, so SetTableList can still narrow the walk.
        if (DicUpper(text) != DicUpper(dtTableFilter)) {
          dtTableFilter = text;
          ++dtTableFilterCount;
        }
      } catch (const EzvBaseException&) {
        // A value that cannot be computed here leaves the walk unnarrowed; the WHERE clause decides anyway.
      }
      break;
    }
  }
}

// Creates the cache table with the same columns but without rows; FillCache copies the rows later.
// Calling it again does nothing, nor does it when the table may not be cached.
void TzvSqlDicTable::ForceCache() {
  if (fCache != nullptr || !fCanCache) return;
  std::unique_ptr<TzvSqlFieldDefList> definitions(ExtractFieldDef());
  fCache = FDataBase->CreateTemporaryTableWithoutIndex(FOwner, *definitions);
  FIsTemp = true;
}

// Runs while another exception is being handled, so an error of the database layer raised here
// must not replace it.
void TzvSqlDicTable::EmptyCacheAfterFailure() noexcept {
  try {
    fCache->Empty();
  } catch (const EzvBaseException&) {
    // The first failure is the one reported; a cache that cannot be emptied is filled again from scratch anyway.
  }
}

// Copies every row of the live walk into the cache, once. It does nothing without a cache table,
// so ForceCache has to come first.
void TzvSqlDicTable::FillCache() {
  if (fCache == nullptr || fCached) return;
  TzvSqlRecordCopier copier(true, false);
  for (int32_t i = 0; i < FieldCount(); ++i)
    copier.Add(FieldNC(i), fCache->FieldNC(i));
  try {
    // All inserts run within one temporary level that is committed only after the last row. On an
    // exception the level goes out of scope before the handler below empties the cache.
    TzvSqlTemporaryLevel level(FDataBase);
    for (bool more = First(); more; more = Next()) {
      fCache->Insert();
      copier.Execute();
      fCache->Post(false);
    }
    level.Commit();
  } catch (...) {
    EmptyCacheAfterFailure();
    // The caller gets the original exception, including one from the deadline check in SeekTable.
    // fCached is still false, so a later call starts the copy again.
    throw;
  }
  // Set last on purpose: while it is false, First, Next and the source columns use the live rows.
  // Set earlier, the copy would read from the very table it is filling.
  fCached = true;
}

// ---- the registry
// ----------------------------------------------------------------------------------------------------

const std::vector<TzvSqlDicRegistryEntry>& zvSqlDicRegistry() {
  // The list is built on first use and lives until the program ends, so references to its entries
  // stay valid. #INDICES and #INDEXES share one creating function and differ only in name and
  // description.
  static const std::vector<TzvSqlDicRegistryEntry> registry = {
      {u"#META", u"This table", zvSqlDicMakeMeta},
      {u"#TABLES", u"Base tables", zvSqlDicMakeTables},
      {u"#FIELDS", u"Fields", zvSqlDicMakeFields},
      {u"#INDICES", u"Indices", zvSqlDicMakeIndices},
      {u"#INDEXES", u"Indexes", zvSqlDicMakeIndices},
      {u"#INDEXFIELDS", u"Index segments", zvSqlDicMakeIndexFields},
      {u"#FILES", u"Physical files", zvSqlDicMakeFiles},
      {u"#DUMMY", u"Virtual test table with NULL as only row/column", zvSqlDicMakeNull},
      {u"#FUNCTIONS", u"User-defined functions", zvSqlDicMakeFunctions},
      {u"#PROCEDURES", u"Stored procedures", zvSqlDicMakeProcedures},
      {u"#PROCEDURE_ARGUMENTS", u"Stored procedure arguments", zvSqlDicMakeProcedureArgs},
      {u"#TRIGGERS", u"Triggers", zvSqlDicMakeTriggers},
      {u"#VIEWS", u"Views", zvSqlDicMakeViews},
      {u"#COLLATIONS", u"Supported collations", zvSqlDicMakeCollations},
      {u"#CODEPAGES", u"Supported code pages", zvSqlDicMakeCodePages},
      {u"#CHECK_CONSTRAINTS", u"Check constraints", zvSqlDicMakeChecks},
      {u"#REFERENCES", u"Referential constraints", zvSqlDicMakeReferences},
      {u"#FUNCTION_ARGUMENTS", u"Stored function arguments", zvSqlDicMakeFunctionArgs},
      {u"#SCHEMAS", u"Known database aliases", zvSqlDicMakeSchemas},
      {u"#FOREIGNKEY_CONSTRAINTS", u"Foreign Key Constraints", zvSqlDicMakeForeignKeys},
      {u"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS", u"Foreign Key Constraints Referencing Columns",
       zvSqlDicMakeForeignKeysReferencing},
      {u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", u"Foreign Key Constraints Referenced Columns",
       zvSqlDicMakeForeignKeysReferenced},
      {u"#ASSEMBLIES", u"Known assemblies", zvSqlDicMakeAssemblies},
      {u"#ASSEMBLYFUNCTIONS", u"Functions of an Assembly", zvSqlDicMakeAssemblyFunctions},
      {u"#SERVER_SETTINGS", u"Server Settings", zvSqlDicMakeServerSettings},
      {u"#SESSIONS_STATS", u"Sessions Statistics", zvSqlDicMakeSessionStats},
      {u"#CURRENT_SESSION_STATS", u"Current Session Statistics", zvSqlDicMakeCurrentSessionStats},
      {u"#USERS", u"Users", zvSqlDicMakeUsers},
      {u"#USERTABLEPASSWORDS", u"Table Passwords stored for Users", zvSqlDicMakeUserTablePasswords},
      {u"#USERACCESS", u"Access Rights for Users", zvSqlDicMakeUserAccess},
  };
  return registry;
}

void zvsqlRegisterSystemTables() {
  for (const TzvSqlDicRegistryEntry& entry : zvSqlDicRegistry()) {
    // The function pointer is copied into the lambda, so the registered creator does not depend on
    // the loop's entry.
    auto create = entry.Create;
    zvSqlRegisterSystemTable(
        entry.Name, [create](TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) { return create(aOwner, aDataBase); });
  }
}
