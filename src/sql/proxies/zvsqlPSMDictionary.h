// The stored-module dictionary of one database: stored functions, procedures, triggers and views kept in compiled
// form (their node streams, byte for byte) in four encrypted tables of the database, "$SQL$FUNCTIONS",
// "$SQL$PROCEDURES", "$SQL$TRIGGERS" and "$SQL$VIEWS". Every other unit reads and writes these tables only through
// this class.
//
// Sharing: a database has one dictionary per mode, made by the first database proxy that asks (Acquire, building
// missing tables when the database is writable) and shared by every proxy of that database after it: the statements
// of a session open the four tables once, not once each. It reads the tables at every call, so what another session
// stores or drops is seen at the next call. It is kept while its database lives, also when no proxy holds it, and
// freed once the database is gone (the database frees the table cursors itself). A proxy in dmDisabled gets a
// dictionary of its own, which opens nothing.
//
// Table format: 4 KB blocks, initial size 4, grow size 1, the default record layout, encryption engine
// "sw5zcbqklxo" under the module-table password (the SQL engine's config-only setting "ModuleTablePassword"; the
// same text is the table key; a database re-keyed by ChangeSystemPassword uses the password the server remembers for
// it, zvsrModuleTablePasswords). The encryption only obscures the files: the tables are protected by the rule that
// only administrators open "$" tables and by the rights every statement checks before it stores or runs a module.
// Fields: Name (zvtNullString 128, required), [Target (zvtNullString 128, required), triggers only], Description
// (zvtWideString 128), Code (zvtBlob), Source (zvtBlobWideMemo), [Order (zvtWord32), Disabled (zvtBoolean),
// triggers only], Filler (zvtByteArray 16). Indices: "ixTarget" on Target (triggers, duplicates allowed) and "ixName"
// on Name (unique), both case-insensitive, "ixName" the default and the current index between operations.
//
// Locking: every operation but the refers-to queries expects the caller to hold Lock (re-entrant for its owner, so a
// routine that loads another routine relocks). While it is held only the four module tables are touched. The
// statements sharing a dictionary run in one session, under its lock; Lock orders the callers of one statement.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllSync.h"
#include "zvsqlDatabaseProxy.h"

class TzvSqlTableProxy;
class TzvDatabaseResolverHub;
class TzvStoredProcsResolver;
class TzvTriggerResolver;

ZV_DECLARE_EXCEPTION(EzvSqlPSMException, EzvBaseException);

// Codes of the dictionary's own failures.
inline constexpr TzvResult zvSqlRcPSMTablesMissing = 10503;
inline constexpr TzvResult zvSqlRcPSMDisabled = 12289;

// The module-table password every database's module tables are built and opened with (the SQL engine's setting
// "ModuleTablePassword"; the default is the text existing tables were built with).
TzvString zvSqlModuleTablePassword();
void zvSqlSetModuleTablePassword(const TzvString& aPassword);
inline constexpr char16_t zvSqlDefaultModuleTablePassword[] = u"{6E1F02B9-7C5A-4E68-B1D4-3A9C8F60E2D7}";

// The four module tables' names.
inline constexpr char16_t zvSqlProceduresTable[] = u"$SQL$PROCEDURES";
inline constexpr char16_t zvSqlViewsTable[] = u"$SQL$VIEWS";
inline constexpr char16_t zvSqlFunctionsTable[] = u"$SQL$FUNCTIONS";
inline constexpr char16_t zvSqlTriggersTable[] = u"$SQL$TRIGGERS";

class TzvSqlPSMDictionary : public TzvObject {
public:
  // Registers the module-table password with the database's session and opens the four tables (building the missing
  // ones on a writable database) inside the server database's table lock. A writable database whose tables cannot
  // be opened raises EzvSqlPSMException 10503; a read-only database without them gets a dictionary that sees none.
  TzvSqlPSMDictionary(TzvSqlDatabaseProxy* aDatabase, TzvSqlPSMDictionaryMode aMode);
  ~TzvSqlPSMDictionary() override;

  // The shared dictionary of aDatabase in aMode (not dmDisabled), made on first demand over a database proxy of its
  // own (aLCID its locale); each call takes a reference, which Release gives back.
  static TzvSqlPSMDictionary* Acquire(TzvSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                      TzvSqlPSMDictionaryMode aMode);
  // Gives back a reference taken by Acquire and clears aDictionary.
  static void Release(TzvSqlPSMDictionary*& aDictionary);
  // How many shared dictionaries exist (tests).
  static int32_t SharedCount();

  void Lock();
  void Unlock();
  // Raises EzvSqlPSMException 12289 in dmDisabled.
  void CheckEnabled();

  // ---- storing: AddBegin gives a new stream for the node tree; AddEnd stores it and frees it on every path ----
  TzvMemoryStream* FunctionAddBegin(const TzvString& aName, bool aCanOverwrite);
  TzvMemoryStream* ProcedureAddBegin(const TzvString& aName, bool aCanOverwrite);
  TzvMemoryStream* TriggerAddBegin(const TzvString& aName, bool aCanOverwrite);
  TzvMemoryStream* ViewAddBegin(const TzvString& aName);
  void FunctionAddEnd(const TzvString& aName, const TzvString& aDescription, const TzvString& aSource,
                      TzvMemoryStream* aPSMStream, bool aCanOverwrite);
  void ProcedureAddEnd(const TzvString& aName, const TzvString& aDescription, const TzvString& aSource,
                       TzvMemoryStream* aPSMStream, bool aCanOverwrite);
  void TriggerAddEnd(const TzvString& aTriggerName, const TzvString& aTargetTableName, const TzvString& aDescription,
                     const TzvString& aSource, TzvMemoryStream* aPSMStream, bool aCanOverwrite);
  void ViewAddEnd(const TzvString& aName, const TzvString& aDescription, const TzvString& aSource,
                  TzvMemoryStream* aPSMStream);

  // ---- loading: the Code bytes in a new stream at position 0; LoadEnd frees it ----
  TzvMemoryStream* FunctionLoadBegin(const TzvString& aName);
  TzvMemoryStream* ProcedureLoadBegin(const TzvString& aName);
  TzvMemoryStream* TriggerLoadBegin(const TzvString& aName);
  TzvMemoryStream* ViewLoadBegin(const TzvString& aName);
  // The LoadBegin of each kind, but nil when there is no record of that name: the look-up and the read are one step
  // under the records' lock, so a record dropped and made again by another session meanwhile is read whole or not
  // found. A damaged record still raises its error.
  TzvMemoryStream* FunctionTryLoadBegin(const TzvString& aName);
  TzvMemoryStream* ProcedureTryLoadBegin(const TzvString& aName);
  TzvMemoryStream* TriggerTryLoadBegin(const TzvString& aName);
  TzvMemoryStream* ViewTryLoadBegin(const TzvString& aName);
  void FunctionLoadEnd(TzvMemoryStream* aStream);
  void ProcedureLoadEnd(TzvMemoryStream* aStream);
  void TriggerLoadEnd(TzvMemoryStream* aStream);
  void ViewLoadEnd(TzvMemoryStream* aStream);

  // ---- queries (false and empty lists in dmDisabled and without the table) ----
  bool FunctionExists(const TzvString& aName);
  bool ProcedureExists(const TzvString& aName);
  bool TriggerExists(const TzvString& aName);
  bool ViewExists(const TzvString& aName);
  bool FunctionQueryInfo(const TzvString& aName, TzvString& aDescription, TzvString& aSource);
  bool ProcedureQueryInfo(const TzvString& aName, TzvString& aDescription, TzvString& aSource);
  bool ViewQueryInfo(const TzvString& aName, TzvString& aDescription, TzvString& aSource);
  bool TriggerQueryInfo(const TzvString& aName, TzvString& aTargetTableName, TzvString& aDescription,
                        TzvString& aSource);
  // New lists of names in "ixName" order, owned by the caller.
  std::unique_ptr<TzvFastStringListIC> FunctionList();
  std::unique_ptr<TzvFastStringListIC> ProcedureList();
  std::unique_ptr<TzvFastStringListIC> GetTriggerList();
  std::unique_ptr<TzvFastStringListIC> ViewList();
  // The triggers of one table; "ixName" is current again afterwards, also after a failure.
  std::unique_ptr<TzvFastStringListIC> TriggerListByTarget(const TzvString& aTargetTableName);

  void FunctionDrop(const TzvString& aName);
  void ProcedureDrop(const TzvString& aName);
  void TriggerDrop(const TzvString& aName);
  void ViewDrop(const TzvString& aName);

  // ---- dependency tests: the first module whose node tree refers to the table (and column); no lock taken ----
  bool AnyFunctionRefersTo(const TzvString& aTableName, TzvString& aModuleName);
  bool AnyProcedureRefersTo(const TzvString& aTableName, TzvString& aModuleName);
  bool AnyTriggerRefersTo(const TzvString& aTableName, TzvString& aModuleName);
  // Skips the view named aTableName and views whose stored tree cannot be read.
  bool AnyViewRefersTo(const TzvString& aTableName, TzvString& aModuleName);
  bool AnyFunctionRefersTo(const TzvString& aTableName, const TzvString& aColumnName, TzvString& aModuleName);
  bool AnyProcedureRefersTo(const TzvString& aTableName, const TzvString& aColumnName, TzvString& aModuleName);
  bool AnyTriggerRefersTo(const TzvString& aTableName, const TzvString& aColumnName, TzvString& aModuleName);
  bool AnyViewRefersTo(const TzvString& aTableName, const TzvString& aColumnName, TzvString& aModuleName);

  // Re-keys the four tables to aPass (the server remembers it for the database and the session learns it first);
  // all four must be open. aEnc is not used.
  void ChangeSystemPassword(const TzvString& aEnc, const TzvString& aPass);

  // ---- function resolvers: the database's hub (server-wide hub first, then the stored routines), its stored-routine
  // and trigger resolvers; made on first use, freed with the dictionary ----
  TzvDatabaseResolverHub* FunctionHub();
  TzvStoredProcsResolver* StoredProcsResolver();
  TzvTriggerResolver* TriggerResolver();

  // ---- properties ----
  TzvSqlDatabaseProxy* Database() const noexcept { return FDatabase; }
  TzvSqlPSMDictionaryMode Mode() const noexcept { return fMode; }
  int32_t LockCount() const noexcept { return FLocked; }
  // True for a dictionary made by Acquire.
  bool IsShared() const noexcept { return fShared; }
  TzvSqlTableProxy* ProcedureTable = nullptr;
  TzvSqlTableProxy* FunctionTable = nullptr;
  TzvSqlTableProxy* TriggerTable = nullptr;
  TzvSqlTableProxy* ViewTable = nullptr;

  // One kind of module: its table and texts.
  enum class TzvKind : uint8_t { kProcedure, kView, kFunction, kTrigger };

  // The refers-to query of a name for DROP ROUTINE: passes over the modules named in aSkip (case-insensitive), so a
  // recursive routine or the procedure running the drop does not block it; no lock taken.
  bool AnyRefersToExcept(TzvKind aKind, const TzvString& aName, const std::vector<TzvString>& aSkip,
                         TzvString& aModuleName);

private:
  TzvSqlTableProxy*& TableOf(TzvKind aKind) noexcept;
  TzvSqlTableProxy* OpenTable(const TzvString& aName);
  // Opens (building when missing and allowed) one module table into its field; true (the field left nil) when its
  // name fields must be converted first (ConvertTable, outside the server database's table lock).
  bool PrepareTable(TzvKind aKind, bool aWritable);
  std::vector<TzvString> NameFieldsToConvert(TzvKind aKind, TzvSqlTableProxy* aTable);
  void ConvertTable(TzvKind aKind, bool aWritable);
  void EnsureIndices(TzvKind aKind, TzvSqlTableProxy* aTable);
  void BuildTable(TzvKind aKind);
  // Converts the named fields to zvtNullString through restructures; the proxy is freed (nil afterwards).
  void ConvertFieldsToANSI(TzvSqlTableProxy*& aTable, const std::vector<TzvString>& aFieldNames);
  void EnsureIndexAndSet(TzvSqlTableProxy* aTable, const TzvString& aIndexName, const TzvString& aFieldName,
                         bool aAllowDups);
  // The table of aKind or the missing-table error.
  TzvSqlTableProxy* NeedTable(TzvKind aKind, bool aChanges);
  // Positions aTable on the record named aName; false when there is none.
  bool FindByName(TzvSqlTableProxy* aTable, const TzvString& aName);
  TzvMemoryStream* AddBegin(TzvKind aKind, const TzvString& aName, bool aCanOverwrite);
  void AddEnd(TzvKind aKind, const TzvString& aName, const TzvString& aTarget, const TzvString& aDescription,
              const TzvString& aSource, TzvMemoryStream* aStream, bool aCanOverwrite);
  // The Code bytes of aName; a missing record raises "Error loading ..." or, with aMissingIsNil, gives nil (as does
  // then a disabled dictionary or one without the kind's table).
  TzvMemoryStream* LoadBegin(TzvKind aKind, const TzvString& aName, bool aMissingIsNil = false);
  void LoadEnd(TzvMemoryStream* aStream);
  bool Exists(TzvKind aKind, const TzvString& aName);
  bool QueryInfo(TzvKind aKind, const TzvString& aName, TzvString* aTarget, TzvString& aDescription,
                 TzvString& aSource);
  std::unique_ptr<TzvFastStringListIC> List(TzvKind aKind);
  void Drop(TzvKind aKind, const TzvString& aName);
  bool AnyRefersTo(TzvKind aKind, const TzvString& aTableName, const TzvString* aColumnName, TzvString& aModuleName,
                   const std::vector<TzvString>* aSkip = nullptr);
  // Frees a shared dictionary whose database is gone without touching its cursors (the database frees them).
  void FreeOrphan() noexcept;
  // Unlists the shared dictionaries whose database is gone; those nobody holds go to aOrphans. Under the registry's
  // lock.
  static void UnlistOrphans(std::vector<TzvSqlPSMDictionary*>& aOrphans);

  void CreateResolvers();

  std::once_flag fResolversOnce;
  TzvDatabaseResolverHub* fFunctionHub = nullptr;
  TzvStoredProcsResolver* fStoredProcsResolver = nullptr;
  TzvTriggerResolver* fTriggerResolver = nullptr;
  TzvPadlock FLock;
  int32_t FLocked = 0;
  TzvSqlDatabaseProxy* FDatabase;
  TzvSqlPSMDictionaryMode fMode;
  // A read-only database without its module tables: they count as empty and cannot change.
  bool fTablesMissingReadOnly = false;
  // ---- sharing (the registry's lock guards the count and the listed flag) ----
  bool fShared = false;
  // Still findable by Acquire; cleared once its database is seen gone.
  bool fListed = false;
  int32_t fSharedRefs = 0;
  TzvSqlAbstractDatabase* fSharedDatabase = nullptr;
  TzvRef<IzvLifetimeMonitorRef> fSharedDatabaseMonitor;
  // The database proxy a shared dictionary works through; freed after the tables.
  TzvSqlDatabaseProxy* fOwnDatabase = nullptr;
};
