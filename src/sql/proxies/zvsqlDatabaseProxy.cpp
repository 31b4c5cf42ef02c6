/*
 * Gives SQL statements their view of an engine database: opening, creating and deleting tables,
 * transactions, other databases, session passwords and table definitions. Most calls go through
 * ServerDatabase first, which notices through a lifetime monitor when the engine has already freed
 * the database. Temporary tables live as cursors in a list of the proxy, system tables come from
 * makers in a process-wide registry, and other databases hang as secondary proxies on the primary
 * one. Teardown gives up the dictionaries, temporary cursors and secondary proxies before it lets
 * go of the database itself.
 */
#include "zvsqlDatabaseProxy.h"

#include <algorithm>
#include <array>
#include <span>
#include <typeinfo>
#include <map>
#include <mutex>

#include "zvllLocale.h"
#include "zvplIcu.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsdSession.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTransaction.h"

namespace {

// Makers is read and changed only with Lock held, since registration and statements may run on
// different threads.
struct TzvSqlSystemTableRegistry {
  std::mutex Lock;
  std::map<TzvString, TzvSqlSystemTableMaker> Makers;
};

// Constructed on first use, so a registration made while other static objects are still being
// initialized finds it ready.
TzvSqlSystemTableRegistry& SystemTables() {
  static TzvSqlSystemTableRegistry registry;
  return registry;
}

// Upper case by the locale-aware rules (the registry's names are stored upper case and compared exactly).
TzvString DbProxyUpper(const TzvString& aText) {
  // Used both when a name is registered and when it is looked up, so the two agree whichever way
  // the conversion went. If the library call fails, only a to z are raised and other letters keep
  // their case.
  std::u16string upper;
  if (zvplIcuToUpper(0, aText, upper) == TzvplIcuStatus::Ok) return upper;
  TzvString s = aText;
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return s;
}

// The cursor list of a database, read under its padlock.
struct TzvDbProxyCursorAccess : TzvAbstractDatabase {
  // The pointers to members are taken through this derived type and applied to the plain database,
  // so no object of this type needs to exist. A database without the padlock counts as having no
  // result set. Parked cursors are passed over, and the answer describes only the moment the
  // padlock was held.
  static bool AnyResultSet(TzvAbstractDatabase* aDatabase) {
    TzvPadlock* lock = aDatabase->*(&TzvDbProxyCursorAccess::adCursorsPadlock);
    if (lock == nullptr) return false;
    TzvPadlockGuard guard(*lock);
    for (TzvAbstractServerObject* o : aDatabase->*(&TzvDbProxyCursorAccess::adCursors))
      if (auto* c = dynamic_cast<TzvAbstractCursor*>(o); c != nullptr && c->IsResultSet && !c->Parked()) return true;
    return false;
  }
};

// Accepts null and lets nothing escape, because it runs in teardown and inside catch blocks, where
// a second exception would end the process or hide the first.
void DbProxyFreeCursor(TzvObject* aCursor) noexcept {
  try {
    if (aCursor != nullptr) aCursor->Free();
  } catch (...) {
    // A temporary table that cannot be closed has nothing more to give.
  }
}

} // namespace

// Registering a name again replaces its maker.
void zvSqlRegisterSystemTable(const TzvString& aUpperName, TzvSqlSystemTableMaker aMaker) {
  std::lock_guard<std::mutex> guard(SystemTables().Lock);
  SystemTables().Makers[DbProxyUpper(aUpperName)] = std::move(aMaker);
}

// A name that was not registered is ignored. An open already under way is not disturbed, as
// OpenSystemTable works on its own copy of the maker.
void zvSqlUnregisterSystemTable(const TzvString& aUpperName) {
  std::lock_guard<std::mutex> guard(SystemTables().Lock);
  SystemTables().Makers.erase(DbProxyUpper(aUpperName));
}

// The form of the name is tested first, so ordinary table names are answered without taking the
// lock.
bool IsReservedTableName(const TzvString& aName) {
  if (!zvTableNameIsTempStatement(aName)) return false;
  std::lock_guard<std::mutex> guard(SystemTables().Lock);
  return SystemTables().Makers.count(DbProxyUpper(aName)) != 0;
}

// ---- TzvSqlSecondaryDatabase ----

TzvSqlSecondaryDatabase::TzvSqlSecondaryDatabase(TzvSqlDatabaseProxy* aDatabase, const TzvString& aAlias)
    : FDatabase(aDatabase), FDatabaseMonitor(aDatabase->GetLifetimeMonitor()), FAlias(aAlias) {}

// The entry owns its proxy and frees it here, unless the monitor says that it has gone already.
// The monitor has to be asked first, since the pointer may be dangling by then.
TzvSqlSecondaryDatabase::~TzvSqlSecondaryDatabase() {
  if (FDatabaseMonitor && !FDatabaseMonitor->IsAlive()) FDatabase = nullptr;
  if (FDatabase != nullptr) FDatabase->Free();
}

// ---- TzvSqlDictionaryCache ----

TzvSqlDictionaryCache::TzvSqlDictionaryCache(TzvSqlAbstractDatabase* aDatabase)
    : FDictionaryList(TzvDuplicates::dupError), FDatabase(aDatabase) {
  // The list owns the dictionaries, so a pointer handed out by GetDictionary is good only as long
  // as this cache lives.
  FDictionaryList.SetOwnsObjects(true);
}

TzvSqlDictionaryCache::~TzvSqlDictionaryCache() = default;

TzvDataDictionary* TzvSqlDictionaryCache::GetDictionary(const TzvString& aTableName) {
  // A table is read from the database once and answered from the list afterwards, so a later
  // change of its definition is not seen through this cache. A failed read returns null and is not
  // remembered; the next call asks the database again.
  int32_t index = -1;
  if (FDictionaryList.Find(aTableName, index)) return static_cast<TzvDataDictionary*>(FDictionaryList.Objects(index));
  auto* dictionary = new TzvDataDictionary();
  try {
    if (FDatabase == nullptr || FDatabase->TableGetDictionary(aTableName, TzvString(), dictionary) != 0) {
      dictionary->Free();
      return nullptr;
    }
    FDictionaryList.AddObject(aTableName, dictionary);
  } catch (...) {
    // The list takes over the dictionary only when AddObject succeeds; until then it has to be
    // freed here.
    dictionary->Free();
    throw;
  }
  return dictionary;
}

// ---- the SQL format settings ----

const TzvFormatSettings& zvSqlFormatSettings(uint32_t aLCID) {
  // Every proxy (one per statement, and one per cursor a trigger monitor looks at) reads values with these settings,
  // and they depend on the locale only: each locale's are made once and kept for the process (never freed, so a
  // reference stays valid), instead of building and copying a record of 45 strings per proxy. The thread remembers
  // the last locale it asked for, so the usual case takes no lock.
  struct TCache {
    std::mutex Lock;
    std::map<uint32_t, std::unique_ptr<const TzvFormatSettings>> ByLocale;
  };
  thread_local const TzvFormatSettings* lastSettings = nullptr;
  thread_local uint32_t lastLCID = 0;
  // The null test is needed because lastLCID starts at 0, which would otherwise look like a
  // remembered locale 0.
  if (lastSettings != nullptr && lastLCID == aLCID) return *lastSettings;
  static TCache* cache = new TCache();
  std::lock_guard<std::mutex> guard(cache->Lock);
  // Indexing creates an empty entry for a new locale. Should building the settings throw, the
  // entry stays empty and the next call fills it.
  std::unique_ptr<const TzvFormatSettings>& entry = cache->ByLocale[aLCID];
  if (!entry) {
    // The locale's names and currency; dates, decimals and thousands as SQL text writes them.
    auto settings = std::make_unique<TzvFormatSettings>(zvFormatSettingFromLocaleID(aLCID));
    settings->DateSeparator = u'-';
    settings->ShortDateFormat = u"yyyy-mm-dd";
    settings->DecimalSeparator = u'.';
    settings->ThousandSeparator = u',';
    entry = std::move(settings);
  }
  // Set only once the entry is complete, so a failed build leaves the thread's last good pair in
  // place.
  lastLCID = aLCID;
  lastSettings = entry.get();
  return *lastSettings;
}

// ---- TzvSqlDatabaseProxy ----

TzvSqlDatabaseProxy::TzvSqlDatabaseProxy(const TzvString& aAliasName, TzvSqlDatabaseProxy* aPrimary,
                                         TzvSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                         TzvSqlPSMDictionaryMode aMode, bool aWithPsmDictionary)
    : sdpAliasName(aAliasName), sdpDatabase(aDatabase),
      sdpTempTables(std::make_unique<TzvFastStringListIC>(TzvDuplicates::dupError)), sdpLCID(aLCID),
      sdpPrimary(aPrimary), fMode(aMode) {
  // Checked before the cast below, which would turn a negative id into a large unsigned one.
  if (aLCID < 0) throw EzvInternalSQLException(u"Invalid locale id");
  sdpFormatSettings = &zvSqlFormatSettings(static_cast<uint32_t>(aLCID));
  // Inside a snapshot transaction the requested mode is overridden. As ResolveDatabase passes
  // fMode on, secondary proxies opened later get the same mode.
  if (TzvServerTransContext* context = ServerTransContext(); context != nullptr) {
    TzvPadlockGuard guard(context->stcTransactionPadlock);
    if (context->stcTransaction != nullptr && context->stcTransaction->IsSnapshot())
      fMode = TzvSqlPSMDictionaryMode::dmDisabled;
  }
  // The monitor has to be taken while the database is still alive; from here on ServerDatabase can
  // tell when it goes.
  if (sdpDatabase != nullptr) sdpDatabaseMonitor = sdpDatabase->GetLifetimeMonitor();
  if (sdpDatabase == nullptr || !aWithPsmDictionary) return;
  // In this mode the dictionary belongs to this proxy alone, and FCreatedPsmDictionary records
  // that PrepareDestroy must free it. In the other modes it is acquired from a shared store and
  // has to be given back with Release.
  if (fMode == TzvSqlPSMDictionaryMode::dmDisabled) {
    FCreatedPsmDictionary = new TzvSqlPSMDictionary(this, fMode);
    FPsmDictionary = FCreatedPsmDictionary;
  } else {
    // A database with a master shares the master's dictionary.
    TzvSqlAbstractDatabase* owner =
        sdpDatabase->MasterDatabase() != nullptr ? sdpDatabase->MasterDatabase() : sdpDatabase;
    FPsmDictionary = TzvSqlPSMDictionary::Acquire(owner, aLCID, fMode);
  }
  // Hands out this proxy before its constructor has returned, so the fields the hub may ask for
  // have to be set above.
  FPsmDictionary->FunctionHub()->LoadAllFunctions(this);
}

// The monitor is consulted before anything else, so that no later step touches a database already
// freed. PrepareDestroy then runs while a live database is still reachable, because temporary
// cursors and dictionaries may need it.
TzvSqlDatabaseProxy::~TzvSqlDatabaseProxy() {
  if (sdpDatabaseMonitor && !sdpDatabaseMonitor->IsAlive()) sdpDatabase = nullptr;
  sdpIsDestroying = true;
  PrepareDestroy();
  // Only a proxy that owns its handle gives up the database, as those made by ResolveDatabase do.
  if (MustCloseHandle && sdpDatabase != nullptr && !sdpDatabase->Destroying()) {
    // A result set may outlive the statement that opened it. Freeing the database now would pull
    // it away, so the database is switched to cursor auto-free instead.
    if (TzvDbProxyCursorAccess::AnyResultSet(sdpDatabase))
      sdpDatabase->SetCursorAutoFree(true);
    else
      sdpDatabase->Free();
  }
  sdpDatabase = nullptr;
}

void TzvSqlDatabaseProxy::PrepareDestroy() {
  // May be called ahead of the destructor, which calls it again; the flag turns the second call
  // into a no-op.
  if (sdpDestroyPrepared) return;
  sdpDestroyPrepared = true;
  while (FDictCacheUseCount > 0) ReleaseDictCache();
  // In this case FPsmDictionary points to the same object. It is cleared first, so that the
  // Release below is not given a dictionary that has just been freed.
  if (FCreatedPsmDictionary != nullptr) {
    FPsmDictionary = nullptr;
    TzvSqlPSMDictionary* dictionary = FCreatedPsmDictionary;
    FCreatedPsmDictionary = nullptr;
    dictionary->Free();
  }
  TzvSqlPSMDictionary::Release(FPsmDictionary);
  ClearTempTables();
  ClearSecondaryDatabases();
}

// Drops what a run has left behind but keeps the database and the dictionaries, so the proxy can
// be used again. Only the flag is reset; an open transaction is not ended here.
void TzvSqlDatabaseProxy::CleanUp() {
  ClearTempTables();
  ClearSecondaryDatabases();
  FExplicitTransInProgress = false;
}

void TzvSqlDatabaseProxy::ClearTempTables() {
  if (!sdpTempTables) return;
  while (sdpTempTables->Count() > 0) {
    // Each cursor leaves the list before it is freed, so the list does not hold a dead pointer at
    // any moment. Working from the end avoids moving the remaining entries.
    TzvObject* cursor = sdpTempTables->Objects(sdpTempTables->Count() - 1);
    sdpTempTables->Delete(sdpTempTables->Count() - 1);
    DbProxyFreeCursor(cursor);
  }
}

void TzvSqlDatabaseProxy::ClearSecondaryDatabases() {
  std::vector<TzvSqlSecondaryDatabase*> list;
  // The member list is emptied before the first entry is freed, so code reached during that
  // teardown finds no half-freed entries. Freeing an entry frees its proxy too, and with it the
  // database that proxy owns.
  list.swap(SecondaryDatabaseList);
  for (TzvSqlSecondaryDatabase* entry : list) entry->Free();
}

// Once the database is found dead the pointer is cleared for good. Callers use sdpDatabase
// directly after this check, so any step that might free the database calls for asking again.
TzvSqlAbstractDatabase* TzvSqlDatabaseProxy::ServerDatabase() noexcept {
  if (sdpDatabase != nullptr && sdpDatabaseMonitor && !sdpDatabaseMonitor->IsAlive()) sdpDatabase = nullptr;
  return sdpDatabase;
}

TzvServerTransContext* TzvSqlDatabaseProxy::ServerTransContext() {
  if (ServerDatabase() == nullptr) return nullptr;
  TzvAbstractTransContext* context = sdpDatabase->TransContext();
  // The server's own context class is the common case; the type compare spares the full cast's hierarchy walk.
  if (context != nullptr && typeid(*context) == typeid(TzvServerTransContext))
    return static_cast<TzvServerTransContext*>(context);
  // Covers classes derived from the server's context, and a null context, for which the cast gives
  // null.
  return dynamic_cast<TzvServerTransContext*>(context);
}

// Unlike ServerTransContext, this gives null for a derived context class as well.
TzvServerTransContext* TzvSqlDatabaseProxy::PlainServerTransContext() {
  if (ServerDatabase() == nullptr) return nullptr;
  TzvAbstractTransContext* context = sdpDatabase->TransContext();
  return context != nullptr && typeid(*context) == typeid(TzvServerTransContext)
             ? static_cast<TzvServerTransContext*>(context)
             : nullptr;
}

bool TzvSqlDatabaseProxy::TransactionOpen() {
  TzvSqlAbstractDatabase* server = ServerDatabase();
  return server != nullptr && TransactionOpenOn(server);
}

// Not the negation of TransactionOpen: when the database is gone, both return false.
bool TzvSqlDatabaseProxy::ServerWithoutTransaction() {
  TzvSqlAbstractDatabase* server = ServerDatabase();
  return server != nullptr && !TransactionOpenOn(server);
}

bool TzvSqlDatabaseProxy::TransactionOpenOn(TzvSqlAbstractDatabase* aServer) {
  if (TzvAbstractTransContext* context = aServer->TransContext();
      context != nullptr && typeid(*context) == typeid(TzvServerTransContext)) {
    // Read without the context's padlock, as the server cursors read it: a statement runs under the session lock,
    // and the field changes only by that lock's holder (a level's start and end) or by the failed session's cleanup,
    // which never runs while a call holds the lock; so nothing changes it while this thread asks (three times a run).
    return static_cast<TzvServerTransContext*>(context)->stcTransaction != nullptr;
  }
  // Other context classes are asked for their level. Only zvrcNoTransactionInProgress counts as
  // "none"; any other result, even another error, is taken as an open transaction.
  int32_t level = 0;
  return aServer->TransactionGetLevel(level) != zvrcNoTransactionInProgress;
}

TzvString TzvSqlDatabaseProxy::User() {
  if (ServerDatabase() == nullptr || sdpDatabase->Session() == nullptr) return {};
  return sdpDatabase->Session()->UserName();
}

// ---- transactions ----

TzvResult TzvSqlDatabaseProxy::StartTransaction(const std::vector<TzvSqlTableProxy*>& aTables, bool aChecked,
                                                bool aNoMoreNested, bool aForceNested, bool aForceWrite,
                                                bool aOverrideSecurity) {
  return StartTransactionWith(aTables, aChecked, aNoMoreNested, aForceNested, aForceWrite, aOverrideSecurity);
}

TzvResult TzvSqlDatabaseProxy::StartTransactionWith(std::span<TzvSqlTableProxy* const> aTables, bool aChecked,
                                                    bool aNoMoreNested, bool aForceNested, bool aForceWrite,
                                                    bool aOverrideSecurity) {
  TzvServerTransContext* context = ServerTransContext();
  // A missing context throws even when aChecked is set; that flag only decides how a refusal at
  // the end is reported.
  if (context == nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
  // Stays true for an empty list, so a start without tables is not refused below for being inside
  // a snapshot.
  bool allTemp = true;
  for (TzvSqlTableProxy* table : aTables) {
    if (!table->IsTemp()) allTemp = false;
    // One such table is enough to lift the ban on further nesting for the whole start.
    if (table->IsForceNested()) aNoMoreNested = false;
  }
  TzvResult result = 0;
  {
    // The padlock covers only the look at the open transaction and is released before the start
    // call further down.
    TzvPadlockGuard guard(context->stcTransactionPadlock);
    if (context->stcTransaction != nullptr) {
      // Within a snapshot only temporary tables may be written, so one ordinary table in the list
      // refuses the start.
      if (context->stcTransaction->IsSnapshot() && !allTemp) result = zvSqlRcTableReadOnly;
      if (context->stcTransaction->stForceNested.load() > 0) aNoMoreNested = false;
    }
  }
  if (result == 0) {
    if (!aTables.empty()) {
      // A statement names one or two tables: their cursors go on the stack, more go to the heap.
      std::array<TzvAbstractCursor*, 4> few{};
      std::vector<TzvAbstractCursor*> many;
      // The vector is sized only when the array is too small: three tables use the first three
      // places of few, five give many five entries. Either way the span has exactly one place for
      // each table.
      if (aTables.size() > few.size()) many.resize(aTables.size());
      const std::span<TzvAbstractCursor*> cursors =
          many.empty() ? std::span<TzvAbstractCursor*>(few.data(), aTables.size()) : std::span(many);
      for (size_t i = 0; i < aTables.size(); ++i) cursors[i] = aTables[i]->Cursor();
      result = context->stcTransactionStartWith(false, false, cursors, false, aNoMoreNested, aForceNested,
                                                aOverrideSecurity);
    } else {
      // The second argument is the one that the overload below fills with aSnapShot, so a start
      // without tables asks for a snapshot unless aForceWrite is set.
      result = context->stcTransactionStart(false, !aForceWrite, false, aNoMoreNested, aForceNested,
                                            aOverrideSecurity);
    }
  }
  if (result != 0 && !aChecked) throw EzvSqlDatabaseProxyException(result);
  return result;
}

TzvResult TzvSqlDatabaseProxy::StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested,
                                                bool aOverrideSecurity) {
  // Reports failures as codes, where the overload that takes tables throws for a missing context
  // and, without aChecked, for a refused start.
  TzvServerTransContext* context = ServerTransContext();
  if (context == nullptr) return zvrcInvalidParameter;
  // Without the padlock, as TransactionOpen reads the field.
  if (context->stcTransaction != nullptr && context->stcTransaction->stForceNested.load() > 0) aNoMoreNested = false;
  try {
    return context->stcTransactionStart(false, aSnapShot, false, aNoMoreNested, aForceNested, aOverrideSecurity);
  } catch (const EzvBaseException& e) {
    // An exception carrying code 0 would read as success, so it is replaced by a real error code.
    // Exceptions of other families pass through.
    return e.ErrorCode() != 0 ? e.ErrorCode() : zvrcInvalidParameter;
  }
}

TzvResult TzvSqlDatabaseProxy::StartTransactionIfNone(bool& aStarted, TzvDateTime aStartTime) {
  // aStarted tells the caller whether this call opened the transaction and so whether ending it is
  // the caller's business. If one was open already, the result is 0 and aStarted stays false.
  aStarted = false;
  if (ServerDatabase() == nullptr) return zvrcInvalidParameter;
  TzvAbstractTransContext* context = sdpDatabase->TransContext();
  // Any other context class goes the longer way of asking first and starting afterwards;
  // aStartTime has no part in that.
  if (context == nullptr || typeid(*context) != typeid(TzvServerTransContext)) {
    if (TransactionOpen()) return 0;
    const TzvResult result = StartTransaction(false, false, false, false);
    aStarted = result == 0;
    return result;
  }
  // The server's own context: its transaction field is asked once, and with none open the force-nested rule that
  // StartTransaction consults has nothing to look at.
  return static_cast<TzvServerTransContext*>(context)->stcTransactionStartIfNone(aStarted, aStartTime);
}

void TzvSqlDatabaseProxy::Commit() {
  TzvServerTransContext* context = ServerTransContext();
  if (context == nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
  if (const TzvResult result = context->stcTransactionCommit(); result != 0)
    throw EzvSqlDatabaseProxyException(result);
}

// Does nothing without a context or an open transaction, whereas Commit throws when there is no
// context, so cleanup code can call it without asking first. A rollback that fails still throws.
void TzvSqlDatabaseProxy::AbortTransaction() {
  TzvServerTransContext* context = ServerTransContext();
  if (context == nullptr) return;
  bool open = false;
  {
    TzvPadlockGuard guard(context->stcTransactionPadlock);
    open = context->stcTransaction != nullptr;
  }
  if (!open) return;
  if (const TzvResult result = context->stcTransactionRollback(); result != 0)
    throw EzvSqlDatabaseProxyException(result);
}

// ---- tables ----

TzvSqlTableProxy* TzvSqlDatabaseProxy::OpenSystemTable(const TzvString& aName, TzvObject* aOwner) {
  // The maker is copied under the lock and called after the lock is released. A maker receives
  // this proxy and may open further tables through it, which would come back to the registry;
  // std::mutex cannot be taken twice by one thread.
  TzvSqlSystemTableMaker maker;
  {
    std::lock_guard<std::mutex> guard(SystemTables().Lock);
    auto it = SystemTables().Makers.find(DbProxyUpper(aName));
    if (it == SystemTables().Makers.end()) return nullptr;
    maker = it->second;
  }
  TzvSqlTableProxy* table = maker(aOwner, this);
  if (table != nullptr) table->SetIsMetaTable(true);
  return table;
}

TzvSqlTableProxy* TzvSqlDatabaseProxy::OpenTemporaryTable(TzvObject* aOwner, const TzvString& aName) {
  int32_t index = -1;
  // Null means only that no such table is listed; a listed table that cannot be opened throws
  // instead.
  if (!sdpTempTables->Find(aName, index)) return nullptr;
  // The stored cursor stays in the list as the table itself, and each open works on a duplicate of
  // it.
  auto* stored = static_cast<TzvSqlAbstractCursor*>(sdpTempTables->Objects(index));
  TzvAbstractCursor* duplicate = nullptr;
  TzvResult result = stored->sbcDuplicate(stored->OpenMode(), duplicate, false);
  // A failed duplicate is tried once more with the same arguments before the open gives up.
  if (result != 0 || duplicate == nullptr) result = stored->sbcDuplicate(stored->OpenMode(), duplicate, false);
  if (result != 0 || duplicate == nullptr)
    throw EzvInternalSQLException(u"Can't open temporary table \"" + aName + u"\"");
  auto* cursor = static_cast<TzvSqlAbstractCursor*>(duplicate);
  TzvSqlTableProxy* table = nullptr;
  // Until the table proxy exists the duplicate belongs to this function, so a failing constructor
  // must not leave it open.
  try {
    table = new TzvSqlTableProxy(aOwner, this, cursor, aName, TzvString(), TzvSqlOpenmode::somWriteShared, false);
  } catch (...) {
    DbProxyFreeCursor(cursor);
    throw;
  }
  table->SetIsTemp(true);
  return table;
}

namespace {

// The reason a failed open of a table gives: the text the engine left with the failure's code (the open's own words,
// often the code's marker followed by details and custom infos such as the exception data of the objects involved),
// else the marker alone, which stands for the code's own text wherever the message is formatted. The exception
// raised with it takes the text out of the thread's slot.
TzvString DbProxyOpenFailureReason(TzvResult aCode) {
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  // The text is used only if it was left with this very code; a message from an earlier, different
  // failure must not be attached to this one.
  return code == aCode && !text.empty() ? text : zvcOrgMessageMarker();
}

} // namespace

TzvSqlTableProxy* TzvSqlDatabaseProxy::TableByName(TzvObject* aOwner, const TzvString& aDatabaseAlias,
                                                   const TzvString& aName, const TzvString& aAlias,
                                                   TzvSqlOpenmode aOpenMode, bool aFail, const TzvString& aKey) {
  // The alias is passed on empty, so the other proxy handles the name as its own and the recursion
  // ends there. An unknown alias throws in GetDatabase, even when aFail is false.
  if (!aDatabaseAlias.empty())
    return GetDatabase(aDatabaseAlias)->TableByName(aOwner, TzvString(), aName, aAlias, aOpenMode, aFail, aKey);
  if (aName.empty()) {
    if (!aFail) return nullptr;
    throw EzvSqlDatabaseProxyException(zvSqlRcTableDoesNotExist, u"Unable to open cursor on table \"\". Reason: " +
                                                                     zvcOrgMessageMarker());
  }
  // Names of this form do not reach the database. A system table takes precedence over a temporary
  // table of the same name, and if neither exists the result is null whatever aFail says.
  if (zvTableNameIsTempStatement(aName)) {
    TzvSqlTableProxy* table = OpenSystemTable(aName, aOwner);
    if (table == nullptr) {
      table = OpenTemporaryTable(aOwner, aName);
      if (table != nullptr) table->SetAlias(aAlias);
    }
    return table;
  }
  if (ServerDatabase() == nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
  // somReadOnly opens read-only and shared, somWriteExclusive read-write and exclusive, and any
  // other mode read-write and shared.
  TzvOpenMode open = aOpenMode == TzvSqlOpenmode::somReadOnly ? TzvOpenMode::omReadOnly : TzvOpenMode::omReadWrite;
  TzvShareMode share =
      aOpenMode == TzvSqlOpenmode::somWriteExclusive ? TzvShareMode::smExclusive : TzvShareMode::smShared;
  TzvAbstractCursor* cursor = nullptr;
  const TzvResult result =
      sdpDatabase->CursorOpen(cursor, aName, aKey, open, share, static_cast<uint32_t>(zvGetRemainingTime()),
                              TzvString(), -1, true, {}, 500, nullptr);
  if (result != 0 || cursor == nullptr) {
    if (cursor != nullptr) DbProxyFreeCursor(cursor);
    // A caller that words its own "not opened" error still gets the statement's end as it is: a cancelled or timed-out
    // request (15461) and a session that failed meanwhile (9990) are not a table that could not be opened.
    if (!aFail && result != zvrcTimeout && result != zvrcInvalidHandle) return nullptr;
    // A call that reports success but delivers no cursor has no code of its own, so it is treated
    // as a missing table; the exception then carries a code other than 0.
    const TzvResult code = result != 0 ? result : zvSqlRcTableDoesNotExist;
    throw EzvSqlDatabaseProxyException(code, u"Unable to open cursor on table \"" + aName + u"\". Reason: " +
                                                 DbProxyOpenFailureReason(code));
  }
  // The proxy works on SQL cursors only, so a cursor of any other class is freed and refused.
  auto* sqlCursor = dynamic_cast<TzvSqlAbstractCursor*>(cursor);
  if (sqlCursor == nullptr) {
    DbProxyFreeCursor(cursor);
    throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
  }
  try {
    return new TzvSqlTableProxy(aOwner, this, sqlCursor, aName, aAlias, aOpenMode, false);
  } catch (...) {
    DbProxyFreeCursor(sqlCursor);
    throw;
  }
}

// A failed lookup answers false just like a missing table; the caller cannot tell the two apart.
// Temporary names are sought in the registry and in this proxy's list only.
bool TzvSqlDatabaseProxy::TableExists(const TzvString& aName, const TzvString& aKey) {
  if (aName.empty() || ServerDatabase() == nullptr) return false;
  if (zvTableNameIsTempStatement(aName)) {
    int32_t index = -1;
    return IsReservedTableName(aName) || sdpTempTables->Find(aName, index);
  }
  bool exists = false;
  return sdpDatabase->TableExists(aName, aKey, exists, true) == 0 && exists;
}

TzvResult TzvSqlDatabaseProxy::DeleteTableEx(const TzvString& aTableName) {
  if (aTableName.empty()) return zvSqlRcTableDoesNotExist;
  if (zvTableNameIsTempStatement(aTableName)) {
    int32_t index = -1;
    // Only tables of this proxy's list can be deleted this way. A name that exists solely as a
    // system table gives zvSqlRcTableDoesNotExist.
    if (!sdpTempTables->Find(aTableName, index)) return zvSqlRcTableDoesNotExist;
    TzvObject* cursor = sdpTempTables->Objects(index);
    sdpTempTables->Delete(index);
    DbProxyFreeCursor(cursor);
    return 0;
  }
  if (ServerDatabase() == nullptr) return zvrcInvalidParameter;
  return sdpDatabase->TableDelete(aTableName, TzvString());
}

void TzvSqlDatabaseProxy::DeleteTable(const TzvString& aTableName) {
  if (const TzvResult result = DeleteTableEx(aTableName); result != 0) throw EzvSqlDatabaseProxyException(result);
}

// The list takes over the cursor, which is freed when the table is deleted or the list cleared.
// aName must have the form zvTableNameIsTempStatement accepts, because TableByName and DeleteTable
// choose between this list and the database by that form.
void TzvSqlDatabaseProxy::MakeTempFromCursor(const TzvString& aName, TzvSqlAbstractCursor* aCursor) {
  int32_t index = -1;
  // The list is set up to reject duplicates, so an older table of this name has to go before the
  // new one is added.
  if (sdpTempTables->Find(aName, index)) DeleteTable(aName);
  sdpTempTables->AddObject(aName, aCursor);
}

TzvSqlTableProxy* TzvSqlDatabaseProxy::CreateResultTable(TzvObject* aOwner, const TzvSqlFieldDefList& aFieldDef,
                                                         bool aWithIndex, int32_t aIndexFields,
                                                         const std::vector<int32_t>& aIndexColumns,
                                                         const TzvString& aIndexName) {
  if (ServerDatabase() == nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
  // Bounds the loop that reads aIndexColumns further down. More columns than aIndexFields are
  // allowed; fewer are not.
  if (aWithIndex && (aIndexFields < 0 || aIndexFields > zvSqlMaxIndexColumns ||
                     aIndexFields > static_cast<int32_t>(aIndexColumns.size())))
    throw EzvInternalSQLException(u"Too many index columns for a result table");
  // The dictionary is released through Free on every way out, by exception as well as after the
  // result set has been made from it.
  std::unique_ptr<TzvDataDictionary, void (*)(TzvDataDictionary*)> dictionary(
      new TzvDataDictionary(), [](TzvDataDictionary* d) { d->Free(); });
  TzvFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  for (int32_t i = 0; i < aFieldDef.Count(); ++i) {
    const TzvSqlFieldDefProxyRec* def = aFieldDef.Field(i);
    // fdRequired takes effect only for a table with an index; without one, each field is created
    // as not required.
    TzvFieldDescriptor* field = fields->AddField(def->fdName, TzvString(), def->fdType, def->fdUnits,
                                                 def->fdDecimals, aWithIndex && def->fdRequired);
    field->SetNoClientAccess(def->fdInternalField);
    if (def->fdLocaleDesc != nullptr)
      field->AddLocaleDescriptor()->Assign(const_cast<TzvLocaleDescriptor*>(def->fdLocaleDesc));
  }
  if (!aWithIndex) {
    dictionary->RemoveIndicesDescriptor();
  } else {
    TzvIndexDescriptor* index =
        dictionary->EnsureIndicesDescriptor()->AddIndex(aIndexName, 0, TzvIndexDups::idAll, TzvString());
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    // The order of aIndexColumns is the order of the key: columns {2, 0, 5} with aIndexFields 2
    // add column 2, then column 0, and leave out 5.
    for (int32_t i = 0; i < aIndexFields; ++i) key->Add(aIndexColumns[static_cast<size_t>(i)]);
  }
  TzvSqlAbstractCursor* cursor =
      sdpDatabase->sadCreateResultSet(dictionary.get(), static_cast<uint32_t>(zvGetRemainingTime()));
  if (cursor == nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
  TzvSqlTableProxy* table = nullptr;
  try {
    // The table gets no name and is not entered in sdpTempTables, so TableByName cannot find it;
    // the returned proxy is the way to reach it.
    table = new TzvSqlTableProxy(aOwner, this, cursor, TzvString(), TzvString(), TzvSqlOpenmode::somWriteShared,
                                 false);
  } catch (...) {
    DbProxyFreeCursor(cursor);
    throw;
  }
  // Marked as temporary, it does not count as an ordinary table in StartTransactionWith and can be
  // written inside a snapshot.
  table->SetIsTemp(true);
  return table;
}

TzvSqlTableProxy* TzvSqlDatabaseProxy::CreateTemporaryTableWithoutIndex(TzvObject* aOwner,
                                                                        const TzvSqlFieldDefList& aFieldDef) {
  return CreateResultTable(aOwner, aFieldDef, false, 0, {}, TzvString());
}

TzvSqlTableProxy* TzvSqlDatabaseProxy::CreateTemporaryTableWithIndex(TzvObject* aOwner,
                                                                     const TzvSqlFieldDefList& aFieldDef,
                                                                     int32_t aIndexFields,
                                                                     const std::vector<int32_t>& aIndexColumns,
                                                                     const TzvString& aIndexName) {
  return CreateResultTable(aOwner, aFieldDef, true, aIndexFields, aIndexColumns, aIndexName);
}

// ---- other databases ----

TzvSqlDatabaseProxy* TzvSqlDatabaseProxy::ResolveDatabase(const TzvString& aAliasName, bool aOpenForGood,
                                                          bool& aFound) {
  // Assumed found, and reset only where opening fails. An empty alias or this database's own alias
  // means this proxy.
  aFound = true;
  if (aAliasName.empty() || (ServerDatabase() != nullptr && zvSameTextAscii(aAliasName, sdpDatabase->sadGetAlias())))
    return this;
  // A secondary proxy passes the question to its primary, so the open databases are kept in one
  // list and each alias is opened once.
  if (sdpPrimary != nullptr) return sdpPrimary->ResolveDatabase(aAliasName, aOpenForGood, aFound);
  for (TzvSqlSecondaryDatabase* entry : SecondaryDatabaseList)
    if (zvSameTextAscii(entry->Alias(), aAliasName)) return entry->Database();
  // Without a session nothing can be opened: an error when a database is wanted, a plain "not
  // found" when only the name is being tested.
  if (ServerDatabase() == nullptr || sdpDatabase->Session() == nullptr) {
    if (aOpenForGood) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
    aFound = false;
    return nullptr;
  }
  TzvAbstractSession* session = sdpDatabase->Session();
  TzvAbstractDatabase* opened = nullptr;
  // The alias is tried as a name first and as a path second. The other database receives this
  // one's transaction context, open mode, share mode and timeout.
  TzvResult result = session->DatabaseOpen(opened, u"Name", aAliasName, sdpDatabase->TransContext(),
                                           sdpDatabase->OpenMode(), sdpDatabase->ShareMode(), sdpDatabase->Timeout());
  if (result != 0 || opened == nullptr) {
    opened = nullptr;
    result = session->DatabaseOpen(opened, u"Path", aAliasName, sdpDatabase->TransContext(), sdpDatabase->OpenMode(),
                                   sdpDatabase->ShareMode(), sdpDatabase->Timeout());
  }
  if (result != 0 || opened == nullptr) {
    if (opened != nullptr) opened->Free();
    if (aOpenForGood) throw EzvSqlDatabaseProxyException(result != 0 ? result : zvrcInvalidParameter);
    aFound = false;
    return nullptr;
  }
  auto* database = dynamic_cast<TzvSqlAbstractDatabase*>(opened);
  // When only the name is being tested, the database is closed again and null is returned with
  // aFound true. Null alone therefore does not mean "not found".
  if (!aOpenForGood || database == nullptr) {
    opened->Free();
    if (database == nullptr && aOpenForGood) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
    aFound = database != nullptr;
    return nullptr;
  }
  TzvSqlDatabaseProxy* proxy = nullptr;
  try {
    proxy = new TzvSqlDatabaseProxy(aAliasName, this, database, sdpLCID, fMode);
  } catch (...) {
    database->Free();
    throw;
  }
  // Set only after the constructor has succeeded. Before that, the catch block above frees the
  // database; from now on the proxy's destructor does, so it is freed by one of them and not by
  // both.
  proxy->MustCloseHandle = true;
  proxy->sdpIsSecondary = true;
  SecondaryDatabaseList.push_back(new TzvSqlSecondaryDatabase(proxy, aAliasName));
  return proxy;
}

// Throws for an alias that cannot be opened, so the caller needs no null check.
TzvSqlDatabaseProxy* TzvSqlDatabaseProxy::GetDatabase(const TzvString& aAliasName) {
  bool found = false;
  return ResolveDatabase(aAliasName, true, found);
}

// For an alias not yet in the list this really opens the database and closes it again, so it is no
// cheap test.
bool TzvSqlDatabaseProxy::IsDatabaseName(const TzvString& aAliasName) {
  bool found = false;
  ResolveDatabase(aAliasName, false, found);
  return found;
}

// ---- passwords ----

void TzvSqlDatabaseProxy::AddPasswords(const TzvStringList& aList) {
  // Passwords go to the session, not to this proxy, so they outlast it until they are removed
  // there.
  if (ServerDatabase() == nullptr || sdpDatabase->Session() == nullptr) return;
  for (int32_t i = 0; i < aList.Count(); ++i) sdpDatabase->Session()->PasswordAdd(aList.Strings(i));
}

void TzvSqlDatabaseProxy::RemovePasswords(const TzvStringList& aList) {
  if (ServerDatabase() == nullptr || sdpDatabase->Session() == nullptr) return;
  for (int32_t i = 0; i < aList.Count(); ++i) sdpDatabase->Session()->PasswordRemove(aList.Strings(i));
}

// Clears the whole session, including passwords that did not come from this proxy.
void TzvSqlDatabaseProxy::RemoveAllPasswords() {
  if (ServerDatabase() != nullptr && sdpDatabase->Session() != nullptr) sdpDatabase->Session()->PasswordRemoveAll();
}

TzvVariant TzvSqlDatabaseProxy::LastAutoincValue() {
  // 0 stands for "no value yet". The proxy's own value comes first, the database's second, and SQL
  // null is returned if both are 0.
  uint32_t value = sdpLastAutoInc;
  if (value == 0 && ServerDatabase() != nullptr) value = sdpDatabase->LastAutoInc();
  if (value == 0) return TzvVariant::Null();
  return TzvVariant(value);
}

// ---- dictionary cache ----

void TzvSqlDatabaseProxy::AddRefDictCache() {
  // The first reference creates the cache and later ones only count, so each call needs its own
  // ReleaseDictCache.
  if (++FDictCacheUseCount == 1) FDictionaryCache = new TzvSqlDictionaryCache(sdpDatabase);
}

void TzvSqlDatabaseProxy::ReleaseDictCache() {
  // Checked before counting down, so the count cannot become negative and the cache cannot be
  // freed twice.
  if (FDictCacheUseCount <= 0) throw EzvInternalSQLException(u"Dictionary cache released more often than taken");
  if (--FDictCacheUseCount == 0) {
    // The last release frees all cached dictionaries, so pointers obtained from GetDictionary must
    // not be used afterwards.
    FDictionaryCache->Free();
    FDictionaryCache = nullptr;
  }
}

TzvDataDictionary* TzvSqlDatabaseProxy::GetDictionary(const TzvString& aTableName) {
  // The caller must hold a reference from AddRefDictCache; the cache is not created on demand
  // here.
  if (FDictionaryCache == nullptr) throw EzvInternalSQLException(u"Dictionary cache used without a reference");
  return FDictionaryCache->GetDictionary(aTableName);
}

// ---- lifetime ----

TzvSqlDatabaseProxy* DatabaseProxyFromDatabase(TzvSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                               TzvSqlPSMDictionaryMode aMode) {
  // Having no primary, the new proxy keeps its own list of secondary databases. A null database is
  // accepted and gives an empty alias.
  return new TzvSqlDatabaseProxy(aDatabase != nullptr ? aDatabase->sadGetAlias() : TzvString(), nullptr, aDatabase,
                                 aLCID, aMode);
}

TzvSqlDatabaseProxy* DatabaseProxyFromCursor(TzvAbstractCursor* aCursor, int32_t aLCID,
                                             TzvSqlPSMDictionaryMode aMode) {
  auto* database = aCursor != nullptr ? dynamic_cast<TzvSqlAbstractDatabase*>(aCursor->Database()) : nullptr;
  // Raised for a null cursor as well as for one whose database is of another class.
  if (database == nullptr) throw EzvInternalSQLException(u"The cursor has no SQL database");
  return DatabaseProxyFromDatabase(database, aLCID, aMode);
}

void ClearProxy(TzvSqlDatabaseProxy*& aProxy) {
  TzvSqlDatabaseProxy* proxy = aProxy;
  // The caller's variable is cleared before the proxy is freed, so code that runs during the
  // teardown does not find a dying proxy in it. A null variable is fine.
  aProxy = nullptr;
  if (proxy != nullptr) proxy->Free();
}
