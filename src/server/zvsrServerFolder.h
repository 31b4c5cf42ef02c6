// A database folder as the server engine sees it: its path, cache and mode flags, its padlocks, its place in the
// engine's folder registry and inactive folder list, the databases and root tables open on it, and the table
// operations that work on the files of its directory (build, delete, empty, rename, existence, dictionary, listing,
// unique names). Databases call the table operations after their own checks.
//
// Table names become file names: a name that is not one plain path component never reaches the file system.
//
// The folder is an engine object of its own: its options (under their own padlock) are the parents of its
// databases' options, and its extenders are told of its table builds, deletes, empties and renames (a non-zero
// answer before the work is the operation's result and nothing is done; the answer after it is ignored).
#pragma once

#include <atomic>
#include <vector>

#include "zvllStringList.h"
#include "zvllSync.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvsdDatabase.h"
#include "zvsdServerObjects.h"

class TzvServerEngine;
class TzvServerDatabase;
class TzvServerRootTable;
class TzvDataDictionary;
class TzvBaseTransaction;
class TzvServerTransactionMgr;

// 10024 "Table does not exist." with the message marker and ` Root table "<name>" not found` after it.
TzvResult zvsrRootTableNotFound(const TzvString& aRootName);

class TzvServerFolder : public TzvLockedOptionsExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // Stores engine, path and cache mode, derives the in-memory and read-only flags from the engine's options and
  // the path ("" or "#..." is in memory), and joins the engine's folder registry. A path already registered raises
  // 10009. The folder has no parent object; create it with zvCreateServerObject so the engine's monitors can
  // attach extenders to it.
  TzvServerFolder(TzvServerEngine* aServerEngine, const TzvString& aPath, bool aIsCache);
  // Leaves the engine's inactive folder list and folder registry, then frees the unnamed temporary tables left, then
  // the open root tables, the last in the table list first (a failure is converted and the loop goes on), and last
  // the transaction manager (which stores the folder's next LSN).
  ~TzvServerFolder() override;

  // Whether nothing uses the folder: no database, no unnamed temporary table (such a table lives only while
  // something holds it), and every open root table inactive (tested from the last to the first under
  // sfTablesPadlock); aRequestClose asks holders of inactive tables to close.
  virtual bool sfIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose);
  // The same with the keep-in-memory rule applied (the engine's cleanup asks this).
  virtual bool sfIsInactive(bool aRequestClose);
  // Puts the folder on the engine's inactive list when nothing uses it, else takes it off.
  void sfCheckInactive();
  // Closes the folder's inactive root tables, pass after pass until a pass frees none: 10241 at once when the table
  // list is busy, else 0. Unnamed temporary tables are left to their last cursor, which frees them.
  virtual TzvResult sfCloseInactiveTables();

  // ---- databases (kept by the databases under sfDatabasesPadlock) ----
  TzvServerDatabase* DatabasesHead() const noexcept { return sfDatabasesHead; }
  int32_t DatabaseCount() const noexcept { return sfDatabaseCount.load(); }
  bool JournalChecked() const noexcept { return sfJournalChecked; }
  // Raised by every table build, delete and rename of the folder.
  std::atomic<int32_t> sfStructureGeneration{0};

  // The folder's options are the inherited ones: an empty value removes an option, OptionGet answers 8712 for an
  // option that is not set; the databases on the folder read them as their parent options.
  TzvBaseServerEngine* asoGetServerEngine() override;
  // Frees the folder; when its destruction raises, the folder stays usable and a later Free tries again (the
  // engine's cleanup walks retry such a folder instead of spinning over one that can never go).
  void Free() override;
  // Adds "Path", "InMemOnly", "ReadOnly", "OpenDatabases" and "OpenTables".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // ---- table operations (each under sfTablesPadlock) ----
  void LockTables() { sfTablesPadlock.Lock(); }
  void UnlockTables() { sfTablesPadlock.Unlock(); }
  // The open root table of that name (ignoring case), or nil; call under sfTablesPadlock. Database-scope ("##")
  // and unnamed tables are not found: each database has its own, so they are kept under keys of their own.
  TzvServerRootTable* sfFindTable(const TzvString& aTableName);
  // The closing attempt: hold the table, judge it with one hold, let go; free it only when it was inactive and no
  // other hold appeared. True when the table was freed.
  bool sfTryCloseTable(TzvServerRootTable* aTable, bool aIgnoreKeepInMemory, bool aRequestClose);
  TzvResult sfTableBuild(bool aOverWrite, const TzvString& aTableName, const TzvString& aPassword, bool aForServer,
                         TzvDataDictionary* aDictionary, TzvTableScope aTableScope);
  // 0 when the table exists, 8712 when not.
  TzvResult sfTableExists(const TzvString& aTableName);
  // The base name, or the base name followed by 1, 2, ... : the first that names no table.
  TzvResult sfTableMakeUniqueName(const TzvString& aBaseName, TzvString& aTableName);
  TzvResult sfTableGetDictionary(const TzvString& aTableName, const TzvUnicodeStrings& aPasswords, bool aForServer,
                                 TzvDataDictionary* aDict, bool* aFileIsLink = nullptr,
                                 TzvString* aPassword = nullptr);
  // The open tables (but "##" and unnamed ones) and the table files of the directory, sorted.
  TzvResult sfTableGetList(TzvStringList& aList);
  TzvResult sfTableDelete(const TzvString& aTableName, const TzvUnicodeStrings& aPasswords, bool aForServer);
  TzvResult sfTableEmpty(const TzvString& aTableName, const TzvUnicodeStrings& aPasswords, bool aForServer);
  TzvResult sfTableRename(const TzvString& aOldName, const TzvString& aNewName, const TzvUnicodeStrings& aPasswords,
                          bool aForServer);
  TzvResult sfCreateTable(const TzvString& aTableName, const TzvString& aPassword, TzvServerRootTable*& aTable,
                          TzvTableScope aTableScope, TzvDataDictionary* aDictionary, bool aForServer);

  TzvServerEngine* ServerEngine() const noexcept { return sfServerEngine; }
  const TzvString& Path() const noexcept { return sfPath; }
  bool IsCache() const noexcept { return sfIsCache; }
  bool InMemOnly() const noexcept { return sfInMemOnly; }
  bool ReadOnly() const noexcept { return sfReadOnly; }

  TzvPadlock sfDatabasesPadlock;
  // Guards sfTables and serialises the folder's table operations (re-entrant for its owner).
  TzvPadlock sfTablesPadlock;
  // The folder's transaction manager (owned), made with the folder; it turns the folder read-only when it cannot
  // create the folder's transaction configuration file.
  TzvServerTransactionMgr* stTransManager = nullptr;
  // The open root tables but the unnamed ones: sorted by name ignoring case, duplicates refused (10009), object = the
  // root table. The tables enter and leave it themselves (TzvServerRootTable::srtAddToFolder / srtRemoveFromFolder) under
  // sfTableKey, so tables of several databases' own scopes never collide.
  TzvStringList sfTables{false};
  // The key of a root table in sfTables: its name, or for a database-scope or unnamed table its name followed by a
  // control character and its handle (no name a client can look up ends that way).
  static TzvString sfTableKey(const TzvString& aName, TzvTableScope aScope, TzvHandle aHandle);
  // Open root tables that are not persistent (in-memory temporary tables).
  std::atomic<int32_t> sfInMemoryCount{0};

  // ---- unnamed temporary tables (result tables, BLOB caches) ----
  // They are kept apart from sfTables, in a list of their own under sfUnnamedPadlock: nothing finds them by name,
  // and their cursors belong to one session, so making and freeing one never takes the folder's table-list padlock
  // (sessions making result tables at once no longer queue behind each other or behind the folder's table
  // operations). The padlock is held only to link, unlink or judge, never around making or freeing a table. A table
  // leaves the list for good in exactly one place: its destruction, the folder's destruction, or
  // sfUnnamedTakeIfInactive, whose caller then frees it.
  void sfUnnamedAdd(TzvServerRootTable* aTable) noexcept;
  // Unlinks the table when it is listed (its destruction calls this).
  void sfUnnamedRemove(TzvServerRootTable* aTable) noexcept;
  // When the table is still listed and inactive (no cursor, no hold but none), unlinks it and answers true: the
  // caller owns it and frees it. Otherwise false and nothing changes.
  bool sfUnnamedTakeIfInactive(TzvServerRootTable* aTable);
  // After a failed first cursor open on a new unnamed table: frees the table when it is still listed and has no
  // cursor (the failed cursor may have freed it already, so the table is found by its address, never read first).
  void sfUnnamedFreeIfLeft(TzvServerRootTable* aTable);
  int32_t UnnamedCount() const noexcept { return sfUnnamedCount.load(); }

  // Inactive list membership, kept under the engine's inactive-folders padlock.
  TDateTime sfInactiveSince = 0;
  TzvServerFolder* sfInactivePrev = nullptr;
  TzvServerFolder* sfInactiveNext = nullptr;
  bool sfInInactiveList = false;

protected:
  // The transaction a new table's files are created in: a server transaction on the engine's block cache (nil, and
  // 12289, while the engine has none). It frees itself when it commits or rolls back.
  virtual TzvBaseTransaction* sfCreateTransaction();
  // Moves a file; a test may make a move fail.
  virtual void sfRenameFile(const TzvString& aOldName, const TzvString& aNewName);

  bool sfReadOnly = false;

  // The copying tasks name a table's files for the swap record.
  friend class TzvServerRestructureContainer;

private:
  friend class TzvServerDatabase;
  // The folder's extenders around a table operation (exceptions become the result).
  TzvResult sfNotify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs);
  // The dictionary of a table with the write access its passwords give (aReadOnly).
  TzvResult sfGetDictionaryPrim(const TzvString& aTableName, const TzvUnicodeStrings& aPasswords, bool aForServer,
                                TzvDataDictionary* aDict, bool& aFileIsLink, TzvString* aPassword, bool& aReadOnly);
  // The file names of a table with dictionary aDict, the main file first.
  std::vector<TzvString> sfTableFiles(const TzvString& aTableName, TzvDataDictionary* aDict);
  TzvString sfMainFileName(const TzvString& aTableName);
  // The name without a "." + table extension ending (compared ignoring case).
  TzvString sfStripExtension(const TzvString& aTableName);

  TzvServerDatabase* sfDatabasesHead = nullptr;
  TzvServerDatabase* sfDatabasesTail = nullptr;
  std::atomic<int32_t> sfDatabaseCount{0};
  bool sfJournalChecked = false;
  // The folder's swap records were finished (zvsrServerSwapRecord), once, by its first database.
  bool sfSwapChecked = false;

  // Link and unlink under sfUnnamedPadlock.
  void sfUnnamedLink(TzvServerRootTable* aTable) noexcept;
  void sfUnnamedUnlink(TzvServerRootTable* aTable) noexcept;

  TzvPadlock sfUnnamedPadlock;
  TzvServerRootTable* sfUnnamedHead = nullptr;
  std::atomic<int32_t> sfUnnamedCount{0};

  TzvServerEngine* sfServerEngine;
  TzvString sfPath;
  bool sfIsCache;
  bool sfInMemOnly;
  bool sfLockedIncDone = false;
};
