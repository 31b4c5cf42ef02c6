/*
 * Keeps the SQL modules of a database (procedures, views, functions and triggers) in four system
 * tables, one record per module with its source text and its serialized statement tree. The
 * constructor opens, builds or converts the tables; Acquire instead hands out one
 * reference-counted dictionary per database and mode from a process-wide registry. Storing goes
 * from AddBegin, through a stream the caller fills, to AddEnd; loading goes from LoadBegin to
 * LoadEnd. Most lookups go through FindByName, which needs "ixName" to be the active index and
 * leaves a range that its caller clears. Writers hold the records' lock exclusively inside a
 * transaction, while loads share it.
 */
#include "zvsqlPSMDictionary.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsdSession.h"
#include "zvsrModuleTablePasswords.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"

namespace {

using TKind = TzvSqlPSMDictionary::TzvKind;

// One row of texts per module kind, so that the shared AddBegin, LoadBegin, Drop and BuildTable
// can serve the four kinds without branching on wording. Lower and NotFound go into messages with
// the module's name filled in, and NoTable is a complete message.
struct TzvPsmKindTexts {
  const char16_t* Table;
  const char16_t* Noun;        // "Function" in "Function name cannot be blank"
  const char16_t* Lower;       // "function" in "Error loading function %s"
  const char16_t* FileDesc;    // the table file's description
  const char16_t* NameDesc;    // description of the Name field
  const char16_t* SourceDesc;  // description of the Source field
  const char16_t* NoTable;     // the missing-table message
  const char16_t* NotFound;    // the drop's not-found message
};

// The kind's integer value is the row index, so the rows must stay in the order of the
// enumeration: 0 procedure, 1 view, 2 function, 3 trigger. A new or moved kind needs its row at
// the matching place.
const TzvPsmKindTexts& KindTexts(TKind aKind) {
  static const TzvPsmKindTexts texts[] = {
      {zvSqlProceduresTable, u"Procedure", u"procedure", u"Stored procedures", u"The name of the stored procedure",
       u"The SQL source block the procedure was defined with", u"No stored procedure table exists for this database",
       u"Procedure %s was not found"},
      {zvSqlViewsTable, u"View", u"view", u"Stored procedures", u"The name of the view",
       u"The SQL source block the view was defined with", u"No view table is available for this database",
       u"View %s was not found"},
      {zvSqlFunctionsTable, u"Function", u"function", u"Functions", u"The name of the function",
       u"The SQL source block the function was defined with", u"No function table exists for this database",
       u"Function %s was not found"},
      {zvSqlTriggersTable, u"Trigger", u"trigger", u"Triggers", u"The name of the trigger",
       u"The SQL source block the trigger was defined with", u"No trigger table is available for this database",
       u"Trigger %s was not found"},
  };
  return texts[static_cast<int>(aKind)];
}

// Shared by every place where a module table is needed but could not be opened: the constructor,
// the conversions, NeedTable for changes and the password change.
constexpr char16_t cTablesMissingText[] =
    u"One or more system tables can not be opened. Encrypted but no or wrong password, or check that file access is "
    u"not read only?";

// The password a database's module tables are opened and built with: the one the server remembers for the database
// since it was re-keyed, else the "ModuleTablePassword" setting.
TzvString PsmTablePassword(TzvSqlAbstractDatabase* aDatabase) {
  TzvString folder;
  TzvString password;
  // The database's folder is the key of the remembered password. With no database, a failing
  // GetPath or nothing remembered for the folder, control falls through to the process-wide
  // setting.
  if (aDatabase != nullptr && aDatabase->GetPath(folder) == 0 && zvModuleTablePasswordFor(folder, password))
    return password;
  return zvSqlModuleTablePassword();
}

// The process-wide setting with the mutex that guards it. It holds the default until
// zvSqlSetModuleTablePassword replaces it.
struct TzvPsmPassword {
  std::mutex Lock;
  TzvString Value = zvSqlDefaultModuleTablePassword;
};

// Built at the first call, which C++ makes thread-safe for a local static, so the setting can be
// read or changed during the start-up of other units too.
TzvPsmPassword& PsmPassword() {
  static TzvPsmPassword password;
  return password;
}

// The server database's table lock, released on every exit.
class TzvPsmTablesLock {
public:
  explicit TzvPsmTablesLock(TzvSqlAbstractDatabase* aDatabase) : FDatabase(aDatabase) {
    // FDatabase also tells whether the lock is held. When sadLockTables reports an error it is set
    // to null, so the destructor does not give back a lock that was never taken.
    if (FDatabase != nullptr && FDatabase->sadLockTables() != 0) FDatabase = nullptr;
  }
  ~TzvPsmTablesLock() {
    if (FDatabase != nullptr) FDatabase->sadUnlockTables();
  }
  TzvPsmTablesLock(const TzvPsmTablesLock&) = delete;
  TzvPsmTablesLock& operator=(const TzvPsmTablesLock&) = delete;

private:
  TzvSqlAbstractDatabase* FDatabase;
};

// Security checks suspended on a server object for the guard's lifetime.
class TzvPsmIgnoreSecurity {
public:
  // Accepts null, in which case both ends do nothing. Otherwise every Begin is matched by one End,
  // also when an exception leaves the scope.
  explicit TzvPsmIgnoreSecurity(TzvExtendableServerObject* aObject) : FObject(aObject) {
    if (FObject != nullptr) FObject->BeginIgnoreSecurity();
  }
  ~TzvPsmIgnoreSecurity() {
    if (FObject != nullptr) FObject->EndIgnoreSecurity();
  }
  TzvPsmIgnoreSecurity(const TzvPsmIgnoreSecurity&) = delete;
  TzvPsmIgnoreSecurity& operator=(const TzvPsmIgnoreSecurity&) = delete;

private:
  TzvExtendableServerObject* FObject;
};

// The lenient way to read a field: a missing field, a null and an empty variant all come back as
// empty text, so a caller cannot tell them apart. Writing goes through PsmField, which insists on
// the field.
TzvString PsmFieldText(TzvSqlTableProxy* aTable, const char16_t* aField) {
  TzvSqlFieldProxy* field = aTable->FieldByName(aField);
  if (field == nullptr || field->IsNull()) return {};
  const TzvVariant value = field->GetValue();
  if (value.VarType() == zvVarNull || value.VarType() == zvVarEmpty) return {};
  return value.ToString();
}

// Never returns null: a field that the table lacks raises an internal error, so callers can use
// the result directly.
TzvSqlFieldProxy* PsmField(TzvSqlTableProxy* aTable, const char16_t* aField) {
  TzvSqlFieldProxy* field = aTable->FieldByName(aField);
  if (field == nullptr)
    throw EzvInternalSQLException(zvFormat(u"Internal error. System table field not found:%s", {TzvString(aField)}));
  return field;
}

// A transaction that write-locks one module table from its start, so that two sessions storing or dropping at once
// take turns instead of each waiting on the other's record and BLOB locks. Rolled back unless committed.
// Every session of a database reads and replaces the module records through a dictionary of its own: a record is
// read whole (its Code included) while no other session replaces or drops one, so a caller never sees a torn tree.
std::shared_mutex& PsmRecordsLock() {
  // One lock for the whole process, not one per database or kind. LoadBegin takes it shared, while
  // AddEnd and Drop take it exclusively before they start their transaction. Exists, QueryInfo and
  // the lists do not take it.
  static std::shared_mutex lock;
  return lock;
}

class TzvPsmWriteTransaction {
public:
  TzvPsmWriteTransaction(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aTable) : FDatabase(aDatabase) {
    FDatabase->StartTransaction(std::vector<TzvSqlTableProxy*>{aTable}, false, false, false, true, true);
    // Set only after StartTransaction has returned. If that call throws, the constructor fails and
    // the destructor does not run, so nothing is aborted that was not started.
    FOpen = true;
  }
  ~TzvPsmWriteTransaction() {
    if (!FOpen) return;
    // A destructor may run while another exception is unwinding, and a second one leaving it would
    // end the process; hence the catch of everything.
    try {
      FDatabase->AbortTransaction();
    } catch (...) {
      // The failure that brought us here is the one to report.
    }
  }
  TzvPsmWriteTransaction(const TzvPsmWriteTransaction&) = delete;
  TzvPsmWriteTransaction& operator=(const TzvPsmWriteTransaction&) = delete;
  void Commit() {
    // Cleared before the call, so an exception from Commit is not followed by an AbortTransaction
    // from the destructor.
    FOpen = false;
    FDatabase->Commit();
  }

private:
  TzvSqlDatabaseProxy* FDatabase;
  bool FOpen = false;
};

// Takes the pointer by reference and nulls it, so a second call on the same variable does nothing;
// deleting null is harmless in C++.
void PsmFreeStream(TzvMemoryStream*& aStream) noexcept {
  delete aStream;
  aStream = nullptr;
}

} // namespace

TzvString zvSqlModuleTablePassword() {
  std::lock_guard<std::mutex> guard(PsmPassword().Lock);
  // The copy is made while the lock is still held, so a caller never reads the text while another
  // thread is replacing it.
  return PsmPassword().Value;
}

void zvSqlSetModuleTablePassword(const TzvString& aPassword) {
  std::lock_guard<std::mutex> guard(PsmPassword().Lock);
  // The old characters are overwritten in place first, because the assignment below may give up
  // their buffer or leave a longer old text behind a shorter new one.
  std::fill(PsmPassword().Value.begin(), PsmPassword().Value.end(), u'\0');
  PsmPassword().Value = aPassword;
}

// ---- creation ----

TzvSqlPSMDictionary::TzvSqlPSMDictionary(TzvSqlDatabaseProxy* aDatabase, TzvSqlPSMDictionaryMode aMode)
    : FLock(false), FDatabase(aDatabase), fMode(aMode) {
  // The order matters here: passwords go to the session first, since opening an encrypted table
  // needs them; then each table is prepared under the table lock; then conversions run without
  // that lock; last comes the check that all four tables are there.
  TzvSqlAbstractDatabase* db = FDatabase->ServerDatabase();
  if (db != nullptr && db->Session() != nullptr) {
    // Both the setting and the database's own password: tables left half re-keyed by a failure still open.
    for (TzvString password : {zvSqlModuleTablePassword(), PsmTablePassword(db)}) {
      db->Session()->PasswordAdd(password);
      std::fill(password.begin(), password.end(), u'\0');
    }
  }
  const bool writable = db != nullptr && db->OpenMode() != TzvOpenMode::omReadOnly;
  // A disabled dictionary, or one without a server database, is still a valid object with no
  // tables. Queries on it find nothing, while storing and dropping throw.
  if (fMode == TzvSqlPSMDictionaryMode::dmDisabled || db == nullptr) return;
  try {
    // Spans both the preparation and the conversions, so creating, opening and restructuring the
    // system tables does not depend on the rights of the current user.
    TzvPsmIgnoreSecurity security(db);
    std::vector<TKind> convert;
    {
      // One lock is held over all four tables, so another session taking the same lock cannot
      // build some of them in between. PrepareTable returns true for the kinds whose names need
      // converting, and these are collected for later.
      TzvPsmTablesLock tables(db);
      for (TKind kind : {TKind::kProcedure, TKind::kView, TKind::kFunction, TKind::kTrigger})
        if (PrepareTable(kind, writable)) convert.push_back(kind);
    }
    // Conversions restructure the table on a task thread, which takes the table lock itself: outside ours.
    for (TKind kind : convert) ConvertTable(kind, writable);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the tables opened so
    // far must be freed here before the exception goes on.
    for (TKind kind : {TKind::kProcedure, TKind::kView, TKind::kFunction, TKind::kTrigger}) {
      TzvSqlTableProxy*& table = TableOf(kind);
      if (table != nullptr) table->Free();
      table = nullptr;
    }
    throw;
  }
  // All four tables or none: one missing table closes the others and fails. The exception is a
  // read-only database that lacks some, where the dictionary keeps what it could open and a
  // missing kind counts as empty.
  if (ProcedureTable == nullptr || ViewTable == nullptr || FunctionTable == nullptr || TriggerTable == nullptr) {
    if (fTablesMissingReadOnly) return;
    for (TKind kind : {TKind::kProcedure, TKind::kView, TKind::kFunction, TKind::kTrigger}) {
      TzvSqlTableProxy*& table = TableOf(kind);
      if (table != nullptr) table->Free();
      table = nullptr;
    }
    throw EzvSqlPSMException(zvSqlRcPSMTablesMissing, TzvString(cTablesMissingText));
  }
}

TzvSqlPSMDictionary::~TzvSqlPSMDictionary() {
  // The trigger and stored-routine resolvers first, then the hub (which leaves the server-wide hub alone).
  for (TzvBaseSqlFunctionResolver* resolver : {static_cast<TzvBaseSqlFunctionResolver*>(fTriggerResolver),
                                               static_cast<TzvBaseSqlFunctionResolver*>(fStoredProcsResolver),
                                               static_cast<TzvBaseSqlFunctionResolver*>(fFunctionHub)})
    if (resolver != nullptr) resolver->Free();
  for (TKind kind : {TKind::kProcedure, TKind::kView, TKind::kFunction, TKind::kTrigger}) {
    TzvSqlTableProxy*& table = TableOf(kind);
    if (table != nullptr) {
      // The tables were opened with this dictionary as their owner. The link is cut before each is
      // freed, as the dictionary is itself being taken down.
      table->SetOwner(nullptr);
      table->Free();
    }
    table = nullptr;
  }
  // Comes last because the tables and resolvers above work through this database proxy. Within
  // this unit only Acquire sets it; a dictionary made directly on a caller's proxy leaves that
  // proxy to the caller.
  ClearProxy(fOwnDatabase);
}

// ---- function resolvers ----

void TzvSqlPSMDictionary::CreateResolvers() {
  // The three resolvers are made together at the first request for any of them, and call_once
  // makes threads that arrive meanwhile wait until the pointers are set. A dictionary that is
  // never asked for one creates none.
  std::call_once(fResolversOnce, [this] {
    fFunctionHub = new TzvDatabaseResolverHub();
    fTriggerResolver = new TzvTriggerResolver();
    fTriggerResolver->SetDatabase(FDatabase);
    fTriggerResolver->SetDictionary(this);
    fStoredProcsResolver = new TzvStoredProcsResolver();
    fStoredProcsResolver->SetDatabase(FDatabase);
    fStoredProcsResolver->SetDictionary(this);
    // Only the stored-routine resolver joins the hub, so a lookup through the hub does not reach
    // the trigger resolver; that one is handed out by TriggerResolver alone.
    fFunctionHub->AddResolver(fStoredProcsResolver);
  });
}

TzvDatabaseResolverHub* TzvSqlPSMDictionary::FunctionHub() {
  CreateResolvers();
  return fFunctionHub;
}

TzvStoredProcsResolver* TzvSqlPSMDictionary::StoredProcsResolver() {
  CreateResolvers();
  return fStoredProcsResolver;
}

TzvTriggerResolver* TzvSqlPSMDictionary::TriggerResolver() {
  CreateResolvers();
  return fTriggerResolver;
}

// ---- sharing ----

namespace {

// Lock guards the list and also the fSharedRefs and fListed of the dictionaries, including those
// that have been taken off the list but are still referenced.
struct TzvPsmRegistry {
  std::mutex Lock;
  std::vector<TzvSqlPSMDictionary*> Dictionaries;
};

TzvPsmRegistry& PsmRegistry() {
  // Never destroyed: no exit-time destructor runs after the layers a dictionary uses have gone.
  static TzvPsmRegistry* registry = new TzvPsmRegistry;
  return *registry;
}

} // namespace

void TzvSqlPSMDictionary::UnlistOrphans(std::vector<TzvSqlPSMDictionary*>& aOrphans) {
  // The registry's lock must be held by the caller. A dictionary whose database has gone leaves
  // the list at once, but is handed over for freeing only when nobody references it; otherwise the
  // last Release frees it. Freeing is left to the caller, to be done after the lock is given back.
  std::erase_if(PsmRegistry().Dictionaries, [&](TzvSqlPSMDictionary* d) {
    if (!d->fSharedDatabaseMonitor || d->fSharedDatabaseMonitor->IsAlive()) return false;
    d->fListed = false;
    if (d->fSharedRefs == 0) aOrphans.push_back(d);
    return true;
  });
}

// A database is gone once its monitor says so: from then on its destruction frees the tables' cursors, so the
// dictionary lets go of them without touching them.
void TzvSqlPSMDictionary::FreeOrphan() noexcept {
  // The cursors must be let go before Free, since the destructor frees the table proxies and would
  // otherwise reach cursors that belong to the dead database.
  for (TKind kind : {TKind::kProcedure, TKind::kView, TKind::kFunction, TKind::kTrigger})
    if (TzvSqlTableProxy* table = TableOf(kind); table != nullptr) table->ReleaseCursor();
  try {
    Free();
  } catch (...) {
    // Nothing of the database is touched; what is left has nowhere to go.
  }
}

// Returns the dictionary with one reference taken for the caller, who gives it back through
// Release. The search key is the database object and the mode; aLCID is used only when a new
// dictionary has to be made.
TzvSqlPSMDictionary* TzvSqlPSMDictionary::Acquire(TzvSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                                  TzvSqlPSMDictionaryMode aMode) {
  if (aDatabase == nullptr || aMode == TzvSqlPSMDictionaryMode::dmDisabled)
    throw EzvInternalSQLException(u"A shared stored-module dictionary needs a database and an enabled mode");
  TzvPsmRegistry& registry = PsmRegistry();
  // Takes a reference on the live dictionary of the database, if there is one. The registry's lock is held.
  const auto find = [&](std::vector<TzvSqlPSMDictionary*>& aOrphans) -> TzvSqlPSMDictionary* {
    // Dead entries go before the search, because databases are compared by address and a new
    // database may be allocated where a destroyed one used to be.
    UnlistOrphans(aOrphans);
    for (TzvSqlPSMDictionary* d : registry.Dictionaries)
      if (d->fSharedDatabase == aDatabase && d->fMode == aMode) {
        ++d->fSharedRefs;
        return d;
      }
    return nullptr;
  };
  std::vector<TzvSqlPSMDictionary*> orphans;
  TzvSqlPSMDictionary* found = nullptr;
  {
    std::lock_guard<std::mutex> guard(registry.Lock);
    found = find(orphans);
  }
  // Freed outside the registry's lock, so that other callers do not wait for the teardown.
  for (TzvSqlPSMDictionary* d : orphans) d->FreeOrphan();
  // The same vector is filled again by the second search; without the clear, dictionaries already
  // freed above would be freed twice.
  orphans.clear();
  if (found != nullptr) return found;

  // Made outside the registry's lock: opening may build the tables and waits on the database's table lock.
  TzvRef<IzvLifetimeMonitorRef> monitor = aDatabase->GetLifetimeMonitor();
  auto* proxy = new TzvSqlDatabaseProxy(aDatabase->sadGetAlias(), nullptr, aDatabase, aLCID, aMode, false);
  TzvSqlPSMDictionary* dictionary = nullptr;
  try {
    dictionary = new TzvSqlPSMDictionary(proxy, aMode);
  } catch (...) {
    // The dictionary was never completed and so did not take the proxy over; it must be freed
    // here. After fOwnDatabase is set below, the dictionary's destructor does this.
    proxy->Free();
    throw;
  }
  dictionary->fOwnDatabase = proxy;
  dictionary->fShared = true;
  dictionary->fSharedDatabase = aDatabase;
  dictionary->fSharedDatabaseMonitor = monitor;
  {
    std::lock_guard<std::mutex> guard(registry.Lock);
    // The search is repeated because the lock was given up while the tables were opened. Example:
    // threads A and B both find nothing and both build a dictionary; A lists its own with one
    // reference, then B finds A's, raises the count to 2 and discards its own.
    found = find(orphans);
    if (found == nullptr) {
      // The single reference belongs to this caller. Count and listing are set under the lock,
      // before another thread can find the dictionary.
      dictionary->fSharedRefs = 1;
      dictionary->fListed = true;
      registry.Dictionaries.push_back(dictionary);
    }
  }
  for (TzvSqlPSMDictionary* d : orphans) d->FreeOrphan();
  if (found == nullptr) return dictionary;
  // Another caller on the same database made one meanwhile: use that.
  dictionary->Free();
  return found;
}

void TzvSqlPSMDictionary::Release(TzvSqlPSMDictionary*& aDictionary) {
  TzvSqlPSMDictionary* dictionary = aDictionary;
  // The caller's pointer is cleared before anything can throw, so it does not keep a reference
  // that has been given up. Releasing null does nothing.
  aDictionary = nullptr;
  if (dictionary == nullptr) return;
  if (!dictionary->fShared) throw EzvInternalSQLException(u"A stored-module dictionary released but never shared");
  std::vector<TzvSqlPSMDictionary*> orphans;
  {
    // A dictionary reaches the orphans by one of two ways, never both: here when its count falls
    // to 0 and it is already off the list, or through UnlistOrphans when it is still listed and
    // its database has gone. Example: with 2 references when the database dies, the next sweep
    // unlists it, and the releases 2 to 1 to 0 end in freeing it.
    std::lock_guard<std::mutex> guard(PsmRegistry().Lock);
    if (dictionary->fSharedRefs <= 0)
      throw EzvInternalSQLException(u"A stored-module dictionary released more often than taken");
    // Kept while listed, so that the next statement of the database finds its tables open.
    if (--dictionary->fSharedRefs == 0 && !dictionary->fListed) orphans.push_back(dictionary);
    UnlistOrphans(orphans);
  }
  for (TzvSqlPSMDictionary* d : orphans) d->FreeOrphan();
}

int32_t TzvSqlPSMDictionary::SharedCount() {
  std::lock_guard<std::mutex> guard(PsmRegistry().Lock);
  // Counts the listed dictionaries, including idle ones with no reference. It does not sweep, so
  // one whose database has gone still counts until the next Acquire or Release.
  return static_cast<int32_t>(PsmRegistry().Dictionaries.size());
}

// Returns a reference to the member itself, so callers can open, replace or null the table of a
// kind through it. Any value other than the first three kinds selects the trigger table.
TzvSqlTableProxy*& TzvSqlPSMDictionary::TableOf(TKind aKind) noexcept {
  switch (aKind) {
    case TKind::kProcedure:
      return ProcedureTable;
    case TKind::kView:
      return ViewTable;
    case TKind::kFunction:
      return FunctionTable;
    case TKind::kTrigger:
    default:
      return TriggerTable;
  }
}

TzvSqlTableProxy* TzvSqlPSMDictionary::OpenTable(const TzvString& aName) {
  TzvSqlAbstractDatabase* db = FDatabase->ServerDatabase();
  // The open mode follows the database's: shared writing, so that several sessions can have the
  // tables open at once, or read-only when the database is.
  const bool writable = db != nullptr && db->OpenMode() != TzvOpenMode::omReadOnly;
  TzvSqlTableProxy* table =
      FDatabase->TableByName(this, TzvString(), aName, TzvString(),
                             writable ? TzvSqlOpenmode::somWriteShared : TzvSqlOpenmode::somReadOnly, false, TzvString());
  // The dictionary reads and writes its tables whatever the user's table rights are; its callers check the rights
  // of the statement first.
  if (table != nullptr && table->Cursor() != nullptr) table->Cursor()->BeginIgnoreSecurity();
  return table;
}

// Creates the table on disk but does not open it or add its indices; PrepareTable does both
// afterwards. Triggers get three fields more than the other kinds: Target, Order and Disabled.
// Field names are used as literals throughout this unit, so a rename here must be carried through.
void TzvSqlPSMDictionary::BuildTable(TKind aKind) {
  const TzvPsmKindTexts& texts = KindTexts(aKind);
  TzvSqlFieldDefList fields;
  const TzvVariant none;
  fields.AddField(u"Name", texts.NameDesc, TzvFieldType::zvtNullString, 128, 0, 1, 1, true,
                  TzvSqlDefaultType::dtNull, none, false, nullptr, nullptr, nullptr);
  if (aKind == TKind::kTrigger)
    fields.AddField(u"Target", u"The name of the target table for the trigger", TzvFieldType::zvtNullString, 128, 0,
                    1, 1, true, TzvSqlDefaultType::dtNull, none, false, nullptr, nullptr, nullptr);
  fields.AddField(u"Description", u"A descriptive explanation", TzvFieldType::zvtWideString, 128, 0, 1, 1, false,
                  TzvSqlDefaultType::dtNull, none, false, nullptr, nullptr, nullptr);
  fields.AddField(u"Code", u"The actual code", TzvFieldType::zvtBlob, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull,
                  none, false, nullptr, nullptr, nullptr);
  fields.AddField(u"Source", texts.SourceDesc, TzvFieldType::zvtBlobWideMemo, 0, 0, 1, 1, false,
                  TzvSqlDefaultType::dtNull, none, false, nullptr, nullptr, nullptr);
  if (aKind == TKind::kTrigger) {
    fields.AddField(u"Order", u"Firing order. Zero is first. Placeholder - not currently utilized.",
                    TzvFieldType::zvtWord32, 4, 0, 1, 1, false, TzvSqlDefaultType::dtNull, none, false, nullptr,
                    nullptr, nullptr);
    fields.AddField(u"Disabled", u"When true, prevents the trigger from firing. Placeholder - not currently utilized.",
                    TzvFieldType::zvtBoolean, 1, 0, 1, 1, false, TzvSqlDefaultType::dtNull, none, false, nullptr,
                    nullptr, nullptr);
  }
  fields.AddField(u"Filler", u"Empty spaced for future enhancements", TzvFieldType::zvtByteArray, 16, 0, 1, 1, false,
                  TzvSqlDefaultType::dtNull, none, false, nullptr, nullptr, nullptr);
  TzvString password = PsmTablePassword(FDatabase->ServerDatabase());
  // The dictionary mode is reinterpreted as the table scope by its number, so the values of the
  // two enumerations have to correspond. Changing either one changes where or how the tables are
  // created.
  const TzvTableScope scope = static_cast<TzvTableScope>(static_cast<uint8_t>(fMode));
  try {
    FDatabase->CreateTable(FDatabase, texts.Table, fields, nullptr, TzvBlockSize::zvbs4k, 4, 1, texts.FileDesc,
                           TzvString(), u"sw5zcbqklxo", password, nullptr, 0, 0, password, nullptr, nullptr, scope,
                           false, false, false, false, false);
  } catch (...) {
    // The local copy of the password is wiped on both ways out, here and after a successful
    // creation.
    std::fill(password.begin(), password.end(), u'\0');
    throw;
  }
  std::fill(password.begin(), password.end(), u'\0');
}

// Returns true only when the table holds names in another string type and must go through
// ConvertTable; its member is then null. On false the table is either open with its indices set,
// or null because it is missing in a read-only database or did not open.
bool TzvSqlPSMDictionary::PrepareTable(TKind aKind, bool aWritable) {
  const TzvString name = KindTexts(aKind).Table;
  TzvSqlTableProxy*& table = TableOf(aKind);
  if (!FDatabase->TableExists(name, TzvString())) {
    if (!aWritable) {
      // A read-only database never had modules stored: the table counts as empty.
      fTablesMissingReadOnly = true;
      return false;
    }
    try {
      BuildTable(aKind);
    } catch (const EzvBaseException&) {
      // Another session may have built it in between (another process on the same folder): open what is there.
      if (!FDatabase->TableExists(name, TzvString())) throw;
    }
  }
  table = OpenTable(name);
  if (table == nullptr) return false;
  // Indices are set up only on a table that needs no conversion, since restructuring closes the
  // proxy and ConvertTable ensures them afterwards.
  if (!NameFieldsToConvert(aKind, table).empty()) {
    // Converted once the table lock is given back (ConvertTable).
    table->SetOwner(nullptr);
    table->Free();
    table = nullptr;
    return true;
  }
  EnsureIndices(aKind, table);
  return false;
}

// Returns the key fields that are not yet zvtNullString; an empty result means there is nothing to
// convert. Target is looked at for triggers only, and an absent field is passed over. Example: a
// trigger table with Name in a wide string type and Target already zvtNullString gives just
// "Name".
std::vector<TzvString> TzvSqlPSMDictionary::NameFieldsToConvert(TKind aKind, TzvSqlTableProxy* aTable) {
  std::vector<TzvString> fields;
  for (const char16_t* field : {u"Name", u"Target"})
    if (TzvSqlFieldProxy* proxy = aTable->FieldByName(field);
        proxy != nullptr && (aKind == TKind::kTrigger || field == std::u16string_view(u"Name")) &&
        proxy->GetRealType() != TzvFieldType::zvtNullString)
      fields.push_back(field);
  return fields;
}

void TzvSqlPSMDictionary::ConvertTable(TKind aKind, bool aWritable) {
  // Names stored in another string type become zvtNullString (keeping every record), then the table opens again.
  if (!aWritable) throw EzvSqlPSMException(zvSqlRcPSMTablesMissing, TzvString(cTablesMissingText));
  const TzvString name = KindTexts(aKind).Table;
  TzvSqlTableProxy*& table = TableOf(aKind);
  // The table is opened again because PrepareTable closed it, and the fields to convert are worked
  // out anew from this fresh proxy.
  table = OpenTable(name);
  if (table == nullptr) return;
  ConvertFieldsToANSI(table, NameFieldsToConvert(aKind, table));
  table = OpenTable(name);
  if (table != nullptr) EnsureIndices(aKind, table);
}

// The order counts: each call leaves its index active, so "ixName" must come last. FindByName
// depends on it being the active index.
void TzvSqlPSMDictionary::EnsureIndices(TKind aKind, TzvSqlTableProxy* aTable) {
  if (aKind == TKind::kTrigger) EnsureIndexAndSet(aTable, u"ixTarget", u"Target", true);
  EnsureIndexAndSet(aTable, u"ixName", u"Name", false);
}

void TzvSqlPSMDictionary::ConvertFieldsToANSI(TzvSqlTableProxy*& aTable, const std::vector<TzvString>& aFieldNames) {
  // Each conversion restructures the table and leaves the proxy closed; the next one works on a new proxy.
  const TzvString name = aTable->Name();
  // The first round uses the proxy passed in, later rounds open a new one. With Name and Target to
  // convert, Name is cast on the caller's proxy, the table is reopened, and Target is cast on the
  // second proxy; aTable is null afterwards.
  for (size_t i = 0; i < aFieldNames.size(); ++i) {
    if (i > 0) {
      aTable = OpenTable(name);
      if (aTable == nullptr) throw EzvSqlPSMException(zvSqlRcPSMTablesMissing, TzvString(cTablesMissingText));
    }
    TzvSqlFieldProxy* field = aTable->FieldByName(aFieldNames[i]);
    if (field == nullptr)
      throw EzvInternalSQLException(zvFormat(u"Internal error. System table field not found:%s", {aFieldNames[i]}));
    // The declared size is read from the old field and handed to the cast, so the converted field
    // keeps its length.
    const int32_t units = field->GetSize();
    const TzvResult result = aTable->CastField(aFieldNames[i], TzvFieldType::zvtNullString, 0, units, nullptr, false);
    aTable->SetOwner(nullptr);
    aTable->Free();
    aTable = nullptr;
    // Checked only after the proxy has been freed and nulled, so a failed cast leaves no
    // half-closed table behind in the caller's member.
    if (result != 0) throw EzvSqlDatabaseProxyException(result);
  }
}

// Adds the index if it is missing and then makes it the active one in either case. aAllowDups
// decides two things: whether equal keys are accepted, and, when false, that the index becomes the
// table's default.
void TzvSqlPSMDictionary::EnsureIndexAndSet(TzvSqlTableProxy* aTable, const TzvString& aIndexName,
                                            const TzvString& aFieldName, bool aAllowDups) {
  if (!aTable->IndexExists(aIndexName)) {
    TzvSqlFieldProxy* field = aTable->FieldByName(aFieldName);
    if (field == nullptr)
      throw EzvInternalSQLException(zvFormat(u"Internal error. System table field not found:%s", {aFieldName}));
    // Case-insensitive; only "ixName" becomes the default index (a table has one).
    TzvIndexFieldDef* key = new TzvIndexFieldDef(field->Index(), false, true, false, false, false, false, 0, false,
                                                 TzvNullBehaviour::nbTop);
    // Frees the key definition when the block ends, whether AddIndex returns or throws.
    struct TFree {
      TzvIndexFieldDef* Key;
      ~TFree() { Key->Free(); }
    } free{key};
    aTable->AddIndex(aIndexName, TzvString(), aAllowDups ? TzvIndexDups::idAll : TzvIndexDups::idNone, !aAllowDups,
                     {key}, TzvString());
  }
  aTable->SetIndex(aIndexName);
}

// ---- locking ----

void TzvSqlPSMDictionary::Lock() {
  FLock.Lock();
  // FLocked changes only while FLock is held: raised after locking and lowered before unlocking.
  // That keeps the plain counter consistent, and Unlock uses it to reject a call without a
  // matching Lock.
  ++FLocked;
}

void TzvSqlPSMDictionary::Unlock() {
  if (FLocked <= 0) throw EzvInternalSQLException(u"PSM dictionary unlocked without a lock");
  --FLocked;
  FLock.Unlock();
}

// Called by the operations that store, load or drop, which must fail loudly in disabled mode.
// Exists, QueryInfo and the lists test the mode themselves and answer as if the dictionary were
// empty.
void TzvSqlPSMDictionary::CheckEnabled() {
  if (fMode == TzvSqlPSMDictionaryMode::dmDisabled)
    throw EzvSqlPSMException(zvSqlRcPSMDisabled, TzvString(u"PSM Dictionary mode has been set to dmDisabled"));
}

TzvSqlTableProxy* TzvSqlPSMDictionary::NeedTable(TKind aKind, bool aChanges) {
  TzvSqlTableProxy* table = TableOf(aKind);
  if (table != nullptr) return table;
  // A change asked of a read-only database without the tables gets the documented SQL error code;
  // a read, or a table missing for another reason, gets an internal error with the text of the
  // kind. The result is never null.
  if (aChanges && fTablesMissingReadOnly)
    throw EzvSqlPSMException(zvSqlRcPSMTablesMissing, TzvString(cTablesMissingText));
  throw EzvInternalSQLException(TzvString(KindTexts(aKind).NoTable));
}

bool TzvSqlPSMDictionary::FindByName(TzvSqlTableProxy* aTable, const TzvString& aName) {
  // Limits the table to the records whose key in the active index equals aName, which has to be
  // "ixName", and moves to the first. On true the record is current and its fields can be read.
  // The range stays set, so each caller must clear it or later walks would see only this name.
  aTable->SetRange1(TzvVariant(aName));
  return aTable->First();
}

// ---- storing ----

TzvMemoryStream* TzvSqlPSMDictionary::AddBegin(TKind aKind, const TzvString& aName, bool aCanOverwrite) {
  // First half of storing: checks the mode and the name, then hands out an empty stream that the
  // caller owns, fills with the serialized module and passes to the matching AddEnd. Nothing is
  // written to the table yet.
  CheckEnabled();
  const TzvPsmKindTexts& texts = KindTexts(aKind);
  if (aName.empty()) throw EzvInternalSQLException(TzvString(texts.Noun) + u" name cannot be blank");
  // An early check only, made without the records' lock; another session may store the same name
  // before AddEnd runs. The "ixName" index, created without duplicates, is what stands against a
  // second record then.
  if (!aCanOverwrite && Exists(aKind, aName))
    throw EzvInternalSQLException(zvFormat(u"Error in %sAddBegin: %s already exists: %s",
                                           {TzvString(texts.Noun), TzvString(texts.Noun), aName}));
  return new TzvMemoryStream();
}

void TzvSqlPSMDictionary::AddEnd(TKind aKind, const TzvString& aName, const TzvString& aTarget,
                                 const TzvString& aDescription, const TzvString& aSource, TzvMemoryStream* aStream,
                                 bool aCanOverwrite) {
  // AddEnd owns the stream from its first statement, so it is freed on every exit, including the
  // errors thrown before anything is stored. Callers must not free it or use it afterwards.
  struct TStreamGuard {
    TzvMemoryStream* Stream;
    ~TStreamGuard() { PsmFreeStream(Stream); }
  } guard{aStream};
  CheckEnabled();
  TzvSqlTableProxy* table = NeedTable(aKind, true);
  // Locals are destroyed in reverse order, so the transaction is committed or rolled back before
  // the records' lock is given up, and a load waiting on it does not see a record halfway through
  // a change.
  std::unique_lock<std::shared_mutex> records(PsmRecordsLock());
  TzvPsmWriteTransaction transaction(FDatabase, table);
  bool found = false;
  // Only an allowed overwrite looks for an existing record. Views are left out: they are always
  // inserted as new records, whatever the flag says.
  if (aCanOverwrite && aKind != TKind::kView) {
    found = FindByName(table, aName);
    if (found && aKind == TKind::kTrigger) {
      // Replacing a trigger may change its code and texts but not its table. The stored target is
      // compared first, and the exception is thrown before any field has been touched.
      const TzvString stored = PsmFieldText(table, u"Target");
      if (zvCompareTextOrdinal(stored, aTarget) != 0) {
        table->ClearRange();
        throw EzvInternalSQLException(
            zvFormat(u"Can't change target table of existing trigger %s from %s to %s", {aName, stored, aTarget}));
      }
    }
  }
  // From here on found, not the range, decides between updating the existing record and inserting
  // a new one.
  table->ClearRange();
  TzvBytes code;
  if (aStream != nullptr && aStream->Size() > 0) {
    // The bytes are copied out of the stream from its start, whatever its current position is, so
    // the caller need not rewind it.
    code.resize(static_cast<size_t>(aStream->Size()));
    std::memcpy(code.data(), aStream->Memory(), code.size());
  }
  try {
    if (!found) table->Insert();
    PsmField(table, u"Name")->SetValue(TzvVariant(aName));
    if (aKind == TKind::kTrigger) PsmField(table, u"Target")->SetValue(TzvVariant(aTarget));
    PsmField(table, u"Description")->SetValue(TzvVariant(aDescription));
    PsmField(table, u"Source")->SetValue(TzvVariant(aSource));
    // An empty or null stream is stored as a null Code, not as a BLOB of length zero. This also
    // clears the old code when an existing record is replaced.
    if (code.empty())
      PsmField(table, u"Code")->SetFieldToNull();
    else
      PsmField(table, u"Code")->SetValue(TzvVariant(std::move(code)));
    if (found) {
      // Update reports failure by its result, which must be turned into an exception here;
      // otherwise the commit below would go ahead.
      if (const TzvResult result = table->Update(); result != 0) throw EzvSqlDatabaseProxyException(result);
    } else {
      table->Post(false);
    }
    // Kept inside the try, so a failing commit also releases the pending record in the handler.
    transaction.Commit();
  } catch (...) {
    // The pending record goes, with the BLOBs written for it.
    if (table->Cursor() != nullptr) table->Cursor()->RecordLockRelease(true, true);
    throw;
  }
}

TzvMemoryStream* TzvSqlPSMDictionary::FunctionAddBegin(const TzvString& aName, bool aCanOverwrite) {
  return AddBegin(TKind::kFunction, aName, aCanOverwrite);
}
TzvMemoryStream* TzvSqlPSMDictionary::ProcedureAddBegin(const TzvString& aName, bool aCanOverwrite) {
  return AddBegin(TKind::kProcedure, aName, aCanOverwrite);
}
TzvMemoryStream* TzvSqlPSMDictionary::TriggerAddBegin(const TzvString& aName, bool aCanOverwrite) {
  return AddBegin(TKind::kTrigger, aName, aCanOverwrite);
}
// Views have no overwrite flag: an existing name always raises the error in AddBegin, so a view
// has to be dropped before it can be stored again.
TzvMemoryStream* TzvSqlPSMDictionary::ViewAddBegin(const TzvString& aName) {
  return AddBegin(TKind::kView, aName, false);
}
void TzvSqlPSMDictionary::FunctionAddEnd(const TzvString& aName, const TzvString& aDescription,
                                         const TzvString& aSource, TzvMemoryStream* aPSMStream, bool aCanOverwrite) {
  AddEnd(TKind::kFunction, aName, TzvString(), aDescription, aSource, aPSMStream, aCanOverwrite);
}
void TzvSqlPSMDictionary::ProcedureAddEnd(const TzvString& aName, const TzvString& aDescription,
                                          const TzvString& aSource, TzvMemoryStream* aPSMStream, bool aCanOverwrite) {
  AddEnd(TKind::kProcedure, aName, TzvString(), aDescription, aSource, aPSMStream, aCanOverwrite);
}
// The only kind that passes a target table; the other three hand AddEnd an empty one, which it
// ignores.
void TzvSqlPSMDictionary::TriggerAddEnd(const TzvString& aTriggerName, const TzvString& aTargetTableName,
                                        const TzvString& aDescription, const TzvString& aSource,
                                        TzvMemoryStream* aPSMStream, bool aCanOverwrite) {
  AddEnd(TKind::kTrigger, aTriggerName, aTargetTableName, aDescription, aSource, aPSMStream, aCanOverwrite);
}
void TzvSqlPSMDictionary::ViewAddEnd(const TzvString& aName, const TzvString& aDescription, const TzvString& aSource,
                                     TzvMemoryStream* aPSMStream) {
  AddEnd(TKind::kView, aName, TzvString(), aDescription, aSource, aPSMStream, false);
}

// ---- loading ----

TzvMemoryStream* TzvSqlPSMDictionary::LoadBegin(TKind aKind, const TzvString& aName, bool aMissingIsNil) {
  // Asked for nil when missing, a name is first looked up as Exists does, without the records' lock: a miss (the
  // common case, as every identifier of a statement is asked for as a routine) stays off the lock that a DROP or
  // CREATE holds while it waits for the dictionary table's transaction lock, which the asking statement may hold.
  // A name found is looked up again under the lock below, so one dropped in between is still nil.
  if (aMissingIsNil && !Exists(aKind, aName)) return nullptr;
  // Reached in disabled mode only by a plain load, which throws here. A Try load has already
  // returned null, since Exists answers false for a disabled dictionary.
  CheckEnabled();
  TzvSqlTableProxy* table = NeedTable(aKind, false);
  // Held until the function returns, so the lookup and the reading of the whole Code belong to the
  // same version of the record. Several loads can hold it at once.
  std::shared_lock<std::shared_mutex> records(PsmRecordsLock());
  const bool found = FindByName(table, aName);
  TzvBytes code;
  bool oversized = false;
  if (found) {
    // A stored tree larger than the statement may hold is damaged: it is refused before it is read.
    TzvSqlFieldProxy* field = PsmField(table, u"Code");
    const TzvSqlMemoryBudget* budget = TzvSqlMemoryBudget::Current();
    // No current budget, or a limit of 0, means no cap. With a limit of 1000, a stored length of
    // 1000 is read and 1001 is refused, judged by the stored length alone without fetching the
    // BLOB.
    oversized = budget != nullptr && budget->Limit() != 0 && field->StoredBlobLength() > budget->Limit();
    if (!oversized) {
      const TzvVariant value = field->GetValue();
      // Any other value, such as the null written for an empty module, leaves code empty, and the
      // caller then gets an empty stream rather than an error.
      if (zvVarIsByteArrayKind(value.VarType())) code = value.AsBytes();
    }
  }
  // Cleared before the outcomes are sorted out below, so neither the null return nor the two
  // exceptions leave the table limited to this name.
  table->ClearRange();
  if (!found && aMissingIsNil) return nullptr;
  if (!found) throw EzvInternalSQLException(zvFormat(u"Error loading %s %s", {TzvString(KindTexts(aKind).Lower), aName}));
  if (oversized)
    throw EzvInternalSQLException(zvFormat(u"Invalid node stream: %s",
                                           {TzvString(u"the stored code of ") + aName + u" exceeds the statement's memory cap"}));
  // Held by a unique_ptr while it is filled, so an exception in between frees it. The caller
  // receives ownership, with the position back at 0 for reading.
  auto stream = std::make_unique<TzvMemoryStream>();
  if (!code.empty()) stream->WriteBuffer(code.data(), static_cast<int32_t>(code.size()));
  stream->SetPosition(0);
  return stream.release();
}

// Frees the stream even when CheckEnabled throws, because the guard is set up first. A null stream
// is accepted.
void TzvSqlPSMDictionary::LoadEnd(TzvMemoryStream* aStream) {
  struct TStreamGuard {
    TzvMemoryStream* Stream;
    ~TStreamGuard() { PsmFreeStream(Stream); }
  } guard{aStream};
  CheckEnabled();
}

TzvMemoryStream* TzvSqlPSMDictionary::FunctionLoadBegin(const TzvString& aName) {
  return LoadBegin(TKind::kFunction, aName);
}
TzvMemoryStream* TzvSqlPSMDictionary::ProcedureLoadBegin(const TzvString& aName) {
  return LoadBegin(TKind::kProcedure, aName);
}
TzvMemoryStream* TzvSqlPSMDictionary::TriggerLoadBegin(const TzvString& aName) {
  return LoadBegin(TKind::kTrigger, aName);
}
TzvMemoryStream* TzvSqlPSMDictionary::ViewLoadBegin(const TzvString& aName) { return LoadBegin(TKind::kView, aName); }
// The Try forms return null for a module that does not exist, where the plain forms throw. Other
// failures, such as code over the memory cap, are thrown by both.
TzvMemoryStream* TzvSqlPSMDictionary::FunctionTryLoadBegin(const TzvString& aName) {
  return LoadBegin(TKind::kFunction, aName, true);
}
TzvMemoryStream* TzvSqlPSMDictionary::ProcedureTryLoadBegin(const TzvString& aName) {
  return LoadBegin(TKind::kProcedure, aName, true);
}
TzvMemoryStream* TzvSqlPSMDictionary::TriggerTryLoadBegin(const TzvString& aName) {
  return LoadBegin(TKind::kTrigger, aName, true);
}
TzvMemoryStream* TzvSqlPSMDictionary::ViewTryLoadBegin(const TzvString& aName) {
  return LoadBegin(TKind::kView, aName, true);
}
void TzvSqlPSMDictionary::FunctionLoadEnd(TzvMemoryStream* aStream) { LoadEnd(aStream); }
void TzvSqlPSMDictionary::ProcedureLoadEnd(TzvMemoryStream* aStream) { LoadEnd(aStream); }
void TzvSqlPSMDictionary::TriggerLoadEnd(TzvMemoryStream* aStream) { LoadEnd(aStream); }
void TzvSqlPSMDictionary::ViewLoadEnd(TzvMemoryStream* aStream) { LoadEnd(aStream); }

// ---- queries ----

bool TzvSqlPSMDictionary::Exists(TKind aKind, const TzvString& aName) {
  // A disabled dictionary and a missing table both count as not found, so this test can be used
  // without checking the mode first.
  TzvSqlTableProxy* table = fMode == TzvSqlPSMDictionaryMode::dmDisabled ? nullptr : TableOf(aKind);
  if (table == nullptr) return false;
  const bool found = FindByName(table, aName);
  table->ClearRange();
  return found;
}

// The output texts are written only when the module is found; on false they keep what the caller
// had in them. aTarget is null for every kind but triggers, as only their table has that field.
bool TzvSqlPSMDictionary::QueryInfo(TKind aKind, const TzvString& aName, TzvString* aTarget,
                                    TzvString& aDescription, TzvString& aSource) {
  TzvSqlTableProxy* table = fMode == TzvSqlPSMDictionaryMode::dmDisabled ? nullptr : TableOf(aKind);
  if (table == nullptr) return false;
  const bool found = FindByName(table, aName);
  if (found) {
    if (aTarget != nullptr) *aTarget = PsmFieldText(table, u"Target");
    aDescription = PsmFieldText(table, u"Description");
    aSource = PsmFieldText(table, u"Source");
  }
  table->ClearRange();
  return found;
}

std::unique_ptr<TzvFastStringListIC> TzvSqlPSMDictionary::List(TKind aKind) {
  auto list = std::make_unique<TzvFastStringListIC>();
  TzvSqlTableProxy* table = fMode == TzvSqlPSMDictionaryMode::dmDisabled ? nullptr : TableOf(aKind);
  if (table == nullptr) return list;
  // A range left from a lookup would cut the walk short. The names are copied into the list, so
  // the caller can go on using the table while going through them.
  table->ClearRange();
  for (bool ok = table->First(); ok; ok = table->Next()) list->Add(PsmFieldText(table, u"Name"));
  return list;
}

std::unique_ptr<TzvFastStringListIC> TzvSqlPSMDictionary::TriggerListByTarget(const TzvString& aTargetTableName) {
  auto list = std::make_unique<TzvFastStringListIC>();
  TzvSqlTableProxy* table = fMode == TzvSqlPSMDictionaryMode::dmDisabled ? nullptr : TriggerTable;
  if (table == nullptr) return list;
  // Puts "ixName" back on every exit, including an exception during the walk. Were "ixTarget" left
  // active, FindByName would compare module names with target tables. It is declared before the
  // index is switched, so a failing SetIndex is covered too.
  struct TIndexBack {
    TzvSqlTableProxy* Table;
    ~TIndexBack() {
      try {
        Table->ClearRange();
        Table->SetIndex(u"ixName");
      } catch (...) {
        // The next operation sets its range again; a table that cannot switch has failed already.
      }
    }
  } back{table};
  table->SetIndex(u"ixTarget");
  // The active index is now "ixTarget", so the range selects by target table. That index allows
  // duplicates, so one table can yield several triggers.
  table->SetRange1(TzvVariant(aTargetTableName));
  for (bool ok = table->First(); ok; ok = table->Next()) list->Add(PsmFieldText(table, u"Name"));
  return list;
}

bool TzvSqlPSMDictionary::FunctionExists(const TzvString& aName) { return Exists(TKind::kFunction, aName); }
bool TzvSqlPSMDictionary::ProcedureExists(const TzvString& aName) { return Exists(TKind::kProcedure, aName); }
bool TzvSqlPSMDictionary::TriggerExists(const TzvString& aName) { return Exists(TKind::kTrigger, aName); }
bool TzvSqlPSMDictionary::ViewExists(const TzvString& aName) { return Exists(TKind::kView, aName); }
bool TzvSqlPSMDictionary::FunctionQueryInfo(const TzvString& aName, TzvString& aDescription, TzvString& aSource) {
  return QueryInfo(TKind::kFunction, aName, nullptr, aDescription, aSource);
}
bool TzvSqlPSMDictionary::ProcedureQueryInfo(const TzvString& aName, TzvString& aDescription, TzvString& aSource) {
  return QueryInfo(TKind::kProcedure, aName, nullptr, aDescription, aSource);
}
bool TzvSqlPSMDictionary::ViewQueryInfo(const TzvString& aName, TzvString& aDescription, TzvString& aSource) {
  return QueryInfo(TKind::kView, aName, nullptr, aDescription, aSource);
}
bool TzvSqlPSMDictionary::TriggerQueryInfo(const TzvString& aName, TzvString& aTargetTableName,
                                           TzvString& aDescription, TzvString& aSource) {
  return QueryInfo(TKind::kTrigger, aName, &aTargetTableName, aDescription, aSource);
}
std::unique_ptr<TzvFastStringListIC> TzvSqlPSMDictionary::FunctionList() { return List(TKind::kFunction); }
std::unique_ptr<TzvFastStringListIC> TzvSqlPSMDictionary::ProcedureList() { return List(TKind::kProcedure); }
std::unique_ptr<TzvFastStringListIC> TzvSqlPSMDictionary::GetTriggerList() { return List(TKind::kTrigger); }
std::unique_ptr<TzvFastStringListIC> TzvSqlPSMDictionary::ViewList() { return List(TKind::kView); }

// ---- dropping ----

void TzvSqlPSMDictionary::Drop(TKind aKind, const TzvString& aName) {
  CheckEnabled();
  TzvSqlTableProxy* table = NeedTable(aKind, true);
  // Taken in the same order as in AddEnd, lock first and transaction second, so a drop and a store
  // cannot each hold what the other is waiting for.
  std::unique_lock<std::shared_mutex> records(PsmRecordsLock());
  TzvPsmWriteTransaction transaction(FDatabase, table);
  const bool found = FindByName(table, aName);
  TzvResult result = 0;
  // The result is kept and judged only after the range has been cleared. Both exceptions below
  // leave the transaction uncommitted, so its destructor rolls it back.
  if (found) result = table->Delete();
  table->ClearRange();
  if (!found) throw EzvInternalSQLException(zvFormat(KindTexts(aKind).NotFound, {aName}));
  if (result != 0) throw EzvSqlDatabaseProxyException(result);
  transaction.Commit();
}

void TzvSqlPSMDictionary::FunctionDrop(const TzvString& aName) { Drop(TKind::kFunction, aName); }
void TzvSqlPSMDictionary::ProcedureDrop(const TzvString& aName) { Drop(TKind::kProcedure, aName); }
void TzvSqlPSMDictionary::TriggerDrop(const TzvString& aName) { Drop(TKind::kTrigger, aName); }
void TzvSqlPSMDictionary::ViewDrop(const TzvString& aName) { Drop(TKind::kView, aName); }

// ---- dependency tests ----

bool TzvSqlPSMDictionary::AnyRefersTo(TKind aKind, const TzvString& aTableName, const TzvString* aColumnName,
                                      TzvString& aModuleName, const std::vector<TzvString>* aSkip) {
  if (fMode == TzvSqlPSMDictionaryMode::dmDisabled || TableOf(aKind) == nullptr) return false;
  // The names are collected before any module is loaded, because LoadBegin moves the same table
  // and changes its range, which would break a walk in progress.
  const std::unique_ptr<TzvFastStringListIC> names = List(aKind);
  // Set when views are searched for a reference to a whole table. It switches on two exceptions:
  // the view with the searched name is passed over, and a view that cannot be loaded is skipped.
  // Example: a search for Orders passes over a view called Orders but still examines OrderTotals.
  const bool viewByTable = aKind == TKind::kView && aColumnName == nullptr;
  for (int32_t i = 0; i < names->Count(); ++i) {
    const TzvString& name = names->Get(i);
    if (viewByTable && zvCompareTextOrdinal(name, aTableName) == 0) continue;
    // Modules named by the caller are left out before they are loaded, so an unreadable one among
    // them does not fail the search.
    if (aSkip != nullptr && std::any_of(aSkip->begin(), aSkip->end(), [&name](const TzvString& aSkipped) {
          return zvCompareTextOrdinal(name, aSkipped) == 0;
        }))
      continue;
    TzvSqlRootNode* node = nullptr;
    try {
      // Owned here by the unique_ptr, so LoadEnd is not called. A module dropped since the names
      // were listed makes LoadBegin throw, and is handled like an unreadable one.
      std::unique_ptr<TzvMemoryStream> stream(LoadBegin(aKind, name));
      TzvSqlPSMReader reader(*stream);
      // Every stored module is a statement: another root class is a damaged stream.
      node = reader.ReadNodeAs<TzvSqlRootNode>(nullptr);
    } catch (const std::exception&) {
      // A view whose stored tree cannot be read refers to nothing any more; other modules fail the search.
      if (viewByTable) continue;
      throw;
    }
    bool refers = false;
    try {
      // Without a column the tree is asked about the table alone, with one about that column of
      // the table. The node is freed by hand on both paths, as it is a raw pointer.
      refers = node != nullptr &&
               (aColumnName == nullptr ? node->RefersTo(aTableName) : node->RefersTo2(aTableName, *aColumnName));
    } catch (...) {
      node->Free();
      throw;
    }
    if (node != nullptr) node->Free();
    if (refers) {
      // The search ends at the first module that refers to the table, in the order of the list.
      // aModuleName is written only in this case and keeps its old content when the result is
      // false.
      aModuleName = name;
      return true;
    }
  }
  return false;
}

// Searches for references to a whole name, not to a column, while leaving out the modules in
// aSkip, for instance those that a caller means to handle together.
bool TzvSqlPSMDictionary::AnyRefersToExcept(TKind aKind, const TzvString& aName, const std::vector<TzvString>& aSkip,
                                            TzvString& aModuleName) {
  return AnyRefersTo(aKind, aName, nullptr, aModuleName, &aSkip);
}

bool TzvSqlPSMDictionary::AnyFunctionRefersTo(const TzvString& aTableName, TzvString& aModuleName) {
  return AnyRefersTo(TKind::kFunction, aTableName, nullptr, aModuleName);
}
bool TzvSqlPSMDictionary::AnyProcedureRefersTo(const TzvString& aTableName, TzvString& aModuleName) {
  return AnyRefersTo(TKind::kProcedure, aTableName, nullptr, aModuleName);
}
bool TzvSqlPSMDictionary::AnyTriggerRefersTo(const TzvString& aTableName, TzvString& aModuleName) {
  return AnyRefersTo(TKind::kTrigger, aTableName, nullptr, aModuleName);
}
bool TzvSqlPSMDictionary::AnyViewRefersTo(const TzvString& aTableName, TzvString& aModuleName) {
  return AnyRefersTo(TKind::kView, aTableName, nullptr, aModuleName);
}
// The overloads with a column pass its address, which makes AnyRefersTo look for that column. For
// views this also turns off the two exceptions, so an unreadable view then raises its error.
bool TzvSqlPSMDictionary::AnyFunctionRefersTo(const TzvString& aTableName, const TzvString& aColumnName,
                                              TzvString& aModuleName) {
  return AnyRefersTo(TKind::kFunction, aTableName, &aColumnName, aModuleName);
}
bool TzvSqlPSMDictionary::AnyProcedureRefersTo(const TzvString& aTableName, const TzvString& aColumnName,
                                               TzvString& aModuleName) {
  return AnyRefersTo(TKind::kProcedure, aTableName, &aColumnName, aModuleName);
}
bool TzvSqlPSMDictionary::AnyTriggerRefersTo(const TzvString& aTableName, const TzvString& aColumnName,
                                             TzvString& aModuleName) {
  return AnyRefersTo(TKind::kTrigger, aTableName, &aColumnName, aModuleName);
}
bool TzvSqlPSMDictionary::AnyViewRefersTo(const TzvString& aTableName, const TzvString& aColumnName,
                                          TzvString& aModuleName) {
  return AnyRefersTo(TKind::kView, aTableName, &aColumnName, aModuleName);
}

// ---- password ----

void TzvSqlPSMDictionary::ChangeSystemPassword(const TzvString&, const TzvString& aPass) {
  TzvSqlAbstractDatabase* db = FDatabase->ServerDatabase();
  // All four tables must be open before anything is changed, so a dictionary with only some of
  // them does not start a partial change of password.
  if (db == nullptr || ProcedureTable == nullptr || ViewTable == nullptr || FunctionTable == nullptr ||
      TriggerTable == nullptr)
    throw EzvSqlPSMException(zvSqlRcPSMTablesMissing, TzvString(cTablesMissingText));
  // Remembered for the database first: every other session, and the server after a restart, opens the tables with it.
  TzvString folder;
  if (const TzvResult result = db->GetPath(folder); result != 0) throw EzvSqlDatabaseProxyException(result);
  zvRememberModuleTablePassword(folder, aPass);
  if (db->Session() != nullptr) {
    // Removed before it is added, so that repeating a change with the same password does not leave
    // it in the session's list twice.
    db->Session()->PasswordRemove(aPass);
    db->Session()->PasswordAdd(aPass);
  }
  // The tables are changed one after another and the first error stops the loop: those before it
  // already have aPass, the failed one and those after it were not completed. This is the mixed
  // state for which the constructor adds both passwords to the session.
  for (TzvSqlTableProxy* table : {ProcedureTable, ViewTable, FunctionTable, TriggerTable})
    if (const TzvResult result = table->Cursor()->sbcChangePassword(aPass); result != 0)
      throw EzvSqlDatabaseProxyException(result);
}
