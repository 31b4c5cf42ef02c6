// The SQL layer's view of one server database: tables by name (base, system metadata and statement temporary
// tables), result tables, transactions on the database's transaction context, other databases reached by alias,
// table passwords, the last auto-increment value and the cache of table dictionaries. Every open goes through the
// server database's own opens, so rights and confinement are the engine's.
//
// A proxy belongs to one statement (or filter, CHECK statement, column calculator) and is used only by the thread
// executing it, inside the session lock that statement holds. The stored-module dictionary is the database's, shared
// by its proxies (zvsqlPSMDictionary.h). Callers get their own proxy from
// DatabaseProxyFromDatabase / DatabaseProxyFromCursor and give it back with ClearProxy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "dictionary/zvsdTypes.h"
#include "zvllConst.h"
#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvllVariant.h"

class TzvAbstractCursor;
class TzvDataDictionary;
class TzvSqlAbstractCursor;
class TzvSqlAbstractDatabase;
class TzvSqlFieldDefList;
class TzvSqlTableProxy;
class TzvSqlDatabaseProxy;
class TzvSqlPSMDictionary;
class TzvSqlForeignKeyConstraint;
enum class TzvSqlReferenceAction : uint8_t;
enum class TzvTableScope : uint8_t;

enum class TzvSqlOpenmode : uint8_t { somReadOnly, somWriteShared, somWriteExclusive };
enum class TzvSqlPSMDictionaryMode : uint8_t { dmPersistant, dmTemporaryGlobal, dmTemporaryDatabase, dmDisabled };

// Engine codes the proxies answer themselves.
inline constexpr TzvResult zvSqlRcTableDoesNotExist = 10024; // "Table does not exist."
inline constexpr TzvResult zvSqlRcTableReadOnly = 10763;     // "Table is read only."
inline constexpr TzvResult zvSqlRcIndexDoesNotExist = 9997;  // "Index does not exist."
// At most this many key columns in a result table's index.
inline constexpr int32_t zvSqlMaxIndexColumns = 64;

// The registry of system metadata tables ("#TABLES" ...): an upper-cased name and the maker of its table proxy.
using TzvSqlSystemTableMaker = std::function<TzvSqlTableProxy*(TzvObject* aOwner, TzvSqlDatabaseProxy* aDatabase)>;
void zvSqlRegisterSystemTable(const TzvString& aUpperName, TzvSqlSystemTableMaker aMaker);
void zvSqlUnregisterSystemTable(const TzvString& aUpperName);
// True for a statement temporary name that names a registered system table (after upper-casing).
bool IsReservedTableName(const TzvString& aName);

// The settings SQL reads and writes values with for locale aLCID: the locale's, with ISO dates ("yyyy-mm-dd", "-")
// and "." and "," as decimal and thousand separators. Made once per locale and kept for the process; thread-safe.
const TzvFormatSettings& zvSqlFormatSettings(uint32_t aLCID);

// One other database a proxy opened by alias; owns the secondary proxy.
class TzvSqlSecondaryDatabase : public TzvObject {
public:
  TzvSqlSecondaryDatabase(TzvSqlDatabaseProxy* aDatabase, const TzvString& aAlias);
  ~TzvSqlSecondaryDatabase() override;
  TzvSqlDatabaseProxy* Database() const noexcept { return FDatabase; }
  const TzvString& Alias() const noexcept { return FAlias; }

private:
  TzvSqlDatabaseProxy* FDatabase;
  TzvRef<IzvLifetimeMonitorRef> FDatabaseMonitor;
  TzvString FAlias;
};

// Table dictionaries read once per cache lifetime; a table that cannot be read is not cached.
class TzvSqlDictionaryCache : public TzvObject {
public:
  explicit TzvSqlDictionaryCache(TzvSqlAbstractDatabase* aDatabase);
  ~TzvSqlDictionaryCache() override;
  // Nil when the database cannot give the table's dictionary (asked again next time).
  TzvDataDictionary* GetDictionary(const TzvString& aTableName);

private:
  TzvFastStringListIC FDictionaryList;
  TzvSqlAbstractDatabase* FDatabase;
};

class TzvSqlDatabaseProxy : public TzvLifetimeTrackedObject {
public:
  // aLCID must not be negative. The proxy takes a reference on its database's shared stored-module dictionary (the
  // master database's, when it has one), or in dmDisabled makes a dictionary of its own; aWithPsmDictionary clear
  // (the shared dictionary's own proxy) takes none.
  TzvSqlDatabaseProxy(const TzvString& aAliasName, TzvSqlDatabaseProxy* aPrimary, TzvSqlAbstractDatabase* aDatabase,
                      int32_t aLCID, TzvSqlPSMDictionaryMode aMode, bool aWithPsmDictionary = true);
  ~TzvSqlDatabaseProxy() override;

  // Releases everything the proxy owns except the server database; runs once.
  void PrepareDestroy();
  // Frees the temporary tables and secondary databases and clears the explicit-transaction flag; stays usable.
  void CleanUp();

  // ---- transactions ----
  TzvResult StartTransaction(const std::vector<TzvSqlTableProxy*>& aTables, bool aChecked, bool aNoMoreNested,
                             bool aForceNested, bool aForceWrite, bool aOverrideSecurity);
  // The same for tables the caller already holds in place (no list is built per call).
  TzvResult StartTransactionWith(std::span<TzvSqlTableProxy* const> aTables, bool aChecked, bool aNoMoreNested,
                                 bool aForceNested, bool aForceWrite, bool aOverrideSecurity);
  // Never raises.
  TzvResult StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested, bool aOverrideSecurity);
  // A transaction (not a snapshot) started where none is open: TransactionOpen and StartTransaction(false, false,
  // false, false) in one, asking the server's own context once. aStarted tells whether this call started it.
  // aStartTime (0: none): a reading of the clock its caller took as the work began, the new transaction's start time
  // where the server's context takes it. Never raises.
  TzvResult StartTransactionIfNone(bool& aStarted, TzvDateTime aStartTime = 0);
  void Commit();
  void AbortTransaction();

  // ---- tables ----
  // Nil when the open fails and aFail is clear, and for an unknown statement temporary name whatever aFail says.
  TzvSqlTableProxy* TableByName(TzvObject* aOwner, const TzvString& aDatabaseAlias, const TzvString& aName,
                                const TzvString& aAlias, TzvSqlOpenmode aOpenMode, bool aFail,
                                const TzvString& aKey);
  bool TableExists(const TzvString& aName, const TzvString& aKey);
  TzvResult DeleteTableEx(const TzvString& aTableName);
  void DeleteTable(const TzvString& aTableName);
  TzvSqlTableProxy* CreateTemporaryTableWithoutIndex(TzvObject* aOwner, const TzvSqlFieldDefList& aFieldDef);
  TzvSqlTableProxy* CreateTemporaryTableWithIndex(TzvObject* aOwner, const TzvSqlFieldDefList& aFieldDef,
                                                  int32_t aIndexFields, const std::vector<int32_t>& aIndexColumns,
                                                  const TzvString& aIndexName);
  // Registers aCursor (owned from now on) as statement temporary table aName, replacing one of that name.
  void MakeTempFromCursor(const TzvString& aName, TzvSqlAbstractCursor* aCursor);

  // ---- table creation ----
  // Builds table aTableName from column definitions, key entries (per key: kind 0 unique, 1 plain, 2 unique with
  // repeatable NULLs; primary flag; index into aConstraintNames; pairs of field number and descending flag; -1),
  // CHECK entries ("name@expression") and the file options. A statement temporary name ("#...") or the unnamed scope
  // makes a result set held by this proxy. aEncryptionKey is not used: aTableKey protects the table. Raises on every
  // failure; the dictionary built is never left behind.
  void CreateTable(TzvObject* aOwner, const TzvString& aTableName, const TzvSqlFieldDefList& aFieldDef,
                   const std::vector<int32_t>* aIndexes, TzvBlockSize aBlockSize, int32_t aInitialSize,
                   int32_t aGrowSize, const TzvString& aDescription, const TzvString& aStorageEngine,
                   const TzvString& aEncryptionEngine, const TzvString& aEncryptionKey,
                   const std::vector<TzvSqlForeignKeyConstraint*>* aForeignKeyConstraints, uint32_t aDefaultLocale,
                   uint32_t aDefaultCodepage, const TzvString& aTableKey, const TzvStringList* aCheckConstraints,
                   const TzvStringList* aConstraintNames, TzvTableScope aTableScope, bool aIgnoreSymbols,
                   bool aIgnoreNonSpace, bool aIgnoreWidth, bool aIgnoreKanaType, bool aUseStringSort);

  // The key of table aTableName that a foreign key of aRefTableName points to: the unique key on aColumnList, or
  // for an empty list the primary key with aColumnCount segments (aColumnList then gets its field names). aRefTable
  // stands for aTableName when that is the table being made or altered.
  TzvString IndexNameFromColumnList(const TzvString& aTableName, const TzvString& aRefTableName,
                                    TzvStringList& aColumnList, int32_t aColumnCount, TzvSqlTableProxy* aRefTable,
                                    const TzvSqlForeignKeyConstraint& aFC, const TzvStringList& aSrcCols,
                                    const TzvString& aPosition);
  // Registers the master side of a foreign key on aMasterTable (aMaster when it is the detail table itself).
  void AttachMasterConstraint(const TzvString& aMasterTable, const TzvString& aDetailTable,
                              const TzvString& aDetailIndexName, const TzvStringList& aFieldList,
                              bool aListHasMasterFields, TzvSqlReferenceAction aUpdateAction,
                              TzvSqlReferenceAction aDeleteAction,
                              TzvSqlTableProxy* aMaster);

  // ---- other databases ----
  TzvSqlDatabaseProxy* GetDatabase(const TzvString& aAliasName);
  bool IsDatabaseName(const TzvString& aAliasName);

  // ---- passwords ----
  void AddPasswords(const TzvStringList& aList);
  void RemovePasswords(const TzvStringList& aList);
  void RemoveAllPasswords();

  // Null before any auto-increment value was produced.
  TzvVariant LastautoincValue() { return LastAutoincValue(); }
  TzvVariant LastAutoincValue();
  // Written by table proxies after an insert changed the auto-increment value.
  void SetLastAutoInc(uint32_t aValue) noexcept { sdpLastAutoInc = aValue; }

  // ---- dictionary cache ----
  void AddRefDictCache();
  void ReleaseDictCache();
  TzvDataDictionary* GetDictionary(const TzvString& aTableName);

  // ---- properties ----
  const TzvString& DefaultDatabaseStr() const noexcept { return fDefaultDatabaseStr; }
  void SetDefaultDatabaseStr(const TzvString& aValue) { fDefaultDatabaseStr = aValue; }
  const TzvString& AliasName() const noexcept { return sdpAliasName; }
  // Nil once the server database has been destroyed.
  TzvSqlAbstractDatabase* ServerDatabase() noexcept;
  int32_t LCID() const noexcept { return sdpLCID; }
  // Shared by every proxy of the same locale and kept for the process (zvSqlFormatSettings).
  const TzvFormatSettings& FormatSettings() const noexcept { return *sdpFormatSettings; }
  // Whether the server database has a transaction open (false without one). Asked inside the session's locked call
  // (a statement's run): the server's own context answers from its transaction field under the context's padlock,
  // without the public operation's second session lock and deadline arming; any other context is asked publicly.
  bool TransactionOpen();
  // A live server database without a transaction open (TransactionOpen's answer, the database asked once).
  bool ServerWithoutTransaction();
  bool ExplicitTransInProgress() const noexcept { return FExplicitTransInProgress; }
  void SetExplicitTransInProgress(bool aValue) noexcept { FExplicitTransInProgress = aValue; }
  TzvSqlPSMDictionary* PsmDictionary() const noexcept { return FPsmDictionary; }
  TzvSqlPSMDictionaryMode Mode() const noexcept { return fMode; }
  bool DestroyPrepared() const noexcept { return sdpDestroyPrepared; }
  bool IsDestroying() const noexcept { return sdpIsDestroying; }
  bool IsSecondary() const noexcept { return sdpIsSecondary; }
  TzvSqlDatabaseProxy* Primary() const noexcept { return sdpPrimary; }
  // The user name of the session that owns the server database.
  TzvString User();
  // The statement temporary tables (name, cursor); table proxies remove their duplicates' cursors from it.
  TzvFastStringListIC* TempTables() noexcept { return sdpTempTables.get(); }

  // The database's transaction context, when it is a server one.
  class TzvServerTransContext* ServerTransContext();
  // The same only when it is of the server's own context class itself (not a class derived from it), else nil.
  class TzvServerTransContext* PlainServerTransContext();

private:
  // Tells whether its level is still the session's innermost one.
  friend class TzvSqlTemporaryLevel;

  // TransactionOpen for aServer, the live server database.
  bool TransactionOpenOn(TzvSqlAbstractDatabase* aServer);
  TzvSqlTableProxy* OpenSystemTable(const TzvString& aName, TzvObject* aOwner);
  TzvSqlTableProxy* OpenTemporaryTable(TzvObject* aOwner, const TzvString& aName);
  TzvSqlTableProxy* CreateResultTable(TzvObject* aOwner, const TzvSqlFieldDefList& aFieldDef, bool aWithIndex,
                                      int32_t aIndexFields, const std::vector<int32_t>& aIndexColumns,
                                      const TzvString& aIndexName);
  void ClearSecondaryDatabases();
  void ClearTempTables();
  TzvSqlDatabaseProxy* ResolveDatabase(const TzvString& aAliasName, bool aOpenForGood, bool& aFound);

  TzvString fDefaultDatabaseStr;
  bool sdpDestroyPrepared = false;
  TzvString sdpAliasName;
  TzvSqlAbstractDatabase* sdpDatabase;
  TzvRef<IzvLifetimeMonitorRef> sdpDatabaseMonitor;
  std::unique_ptr<TzvFastStringListIC> sdpTempTables;
  uint32_t sdpLastAutoInc = 0;
  int32_t sdpLCID;
  const TzvFormatSettings* sdpFormatSettings = nullptr;
  bool FExplicitTransInProgress = false;
  std::vector<TzvSqlSecondaryDatabase*> SecondaryDatabaseList;

public:
  bool MustCloseHandle = false;

private:
  TzvSqlPSMDictionary* FPsmDictionary = nullptr;
  // The dictionary of a dmDisabled proxy, owned; otherwise FPsmDictionary is a reference on a shared one.
  TzvSqlPSMDictionary* FCreatedPsmDictionary = nullptr;
  TzvSqlDictionaryCache* FDictionaryCache = nullptr;
  int32_t FDictCacheUseCount = 0;
  bool sdpIsDestroying = false;
  bool sdpIsSecondary = false;
  TzvSqlDatabaseProxy* sdpPrimary;
  TzvSqlPSMDictionaryMode fMode;
};

TzvSqlDatabaseProxy* DatabaseProxyFromDatabase(TzvSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                               TzvSqlPSMDictionaryMode aMode);
// aCursor's database must be a TzvSqlAbstractDatabase.
TzvSqlDatabaseProxy* DatabaseProxyFromCursor(TzvAbstractCursor* aCursor, int32_t aLCID,
                                             TzvSqlPSMDictionaryMode aMode);
// One of two table names is a child table of the other ("parent:child"), compared without regard to case.
bool ChildAndParent(const TzvString& aA, const TzvString& aB);
// Frees the proxy when set and clears the reference.
void ClearProxy(TzvSqlDatabaseProxy*& aProxy);
