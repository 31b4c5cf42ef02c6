// Server tables: the engine's in-memory objects of an open table.
//
// TzvServerRootTable stands for one table file set of a folder: the main file ("<name>.<TableExtension>") and one
// further file per additional file descriptor of the data dictionary. It owns the files, the dictionary, the stream
// engine, the content-lock state and its place in the folder's table list and in the engine's inactive table list.
// TzvServerBaseTable is what a root table shares with its child tables (further tables of the same dictionary that
// live in the same files): descriptor, sub-engines, lock container, open cursors, and the child tables by name.
//
// Ownership: a root table owns its children (freed with the files), its files, block accesses and engines. Every
// table descends from the extendable server object, so extenders can watch it; the tables are created through
// zvCreateServerObject and freed through Free.
//
// Seams for the units built on top of the tables:
// - Cursor list: the cursors open on a table are TzvServerTableCursorLink objects (links, the owning table, a
//   virtual close request, free, next LSN and the owner identities for statistics). The table cursor derives from
//   it; tests use small doubles. sbtLinkCursor / sbtUnlinkCursor keep the list under sbtCursorsPadlock.
// - Content locks: the root table is a TzvServerRootTableContent (zvsrServerTableContentLock.h: the link lists, the
//   commit padlock, the content portal and the decisions); cursor counting, inactivity and the commit and rollback
//   steps of the table and its children are implemented in zvsrServerTableContentLock.cpp behind this header.
// - Private transaction: without a caller's transaction, the open rewrites the dictionary after a file ID change in
//   a server transaction of its own (srtCreatePrivateTransaction), which frees itself when it commits or rolls back.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zvllMemoryManager.h"
#include "zvllStringList.h"
#include "zvllSync.h"
#include "zvllSyncPortal.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvsdDatabase.h"
#include "zvsdServerObjects.h"
#include "zvsdTypes.h"
#include "zvsrSubEngine.h"
#include "zvsrServerTableContentLock.h"
#include "zvsrTableLockContainer.h"

class TzvServerFolder;
class TzvServerEngine;
class TzvServerBaseTable;
class TzvServerRootTable;
class TzvServerDataDict;
class TzvBaseTableDescriptor;
class TzvFieldsDescriptor;
class TzvFileDescriptor;
class TzvDataDictionary;
class TzvBaseRecordEngine;
class TzvBaseBlobEngine;
class TzvBaseAutoIncEngine;
class TzvBaseIndicesEngine;
class TzvBaseStreamEngine;
class TzvBaseFulltextTableEngine;
class TzvServerTransactionLevelTableLink;

// ---- the cursor list entry -----------------------------------------------------------------------------------------

// One entry of a table's cursor list: the table cursor derives from it. The links and the table are kept by the
// table under its sbtCursorsPadlock. As a TzvServerTransLinkCursor it is also in the cursor list of the content-lock
// link it works under.
class TzvServerTableCursorLink : public TzvServerTransLinkCursor {
public:
  TzvServerTableCursorLink() = default;
  virtual ~TzvServerTableCursorLink() = default;
  TzvServerTableCursorLink(const TzvServerTableCursorLink&) = delete;
  TzvServerTableCursorLink& operator=(const TzvServerTableCursorLink&) = delete;

  // The table asks the cursor's owner to close it (inactivity, a table operation that needs the files).
  virtual void stclRequestClose() = 0;
  // Frees the cursor; called by a table that is destroyed while the cursor is still on its list (already unlinked).
  virtual void stclFree() = 0;
  // The next LSN of the cursor's transaction; False when it cannot supply one.
  virtual bool stclGetNextLSN(TzvLSN& aLSN) {
    aLSN = 0;
    return false;
  }
  // The table's rows that the cursor's result was written as went with a rolled back transaction level (an unnamed
  // temporary table's srtContentChangesRolledBack); called under the table's sbtCursorsPadlock.
  virtual void stclResultRolledBack() noexcept {}
  // The database and session the cursor belongs to (identities only, for the table statistics).
  virtual const void* stclDatabase() const noexcept { return nullptr; }
  virtual const void* stclSession() const noexcept { return nullptr; }

  TzvServerBaseTable* stclTable = nullptr;
  TzvServerTableCursorLink* stclPrev = nullptr;
  TzvServerTableCursorLink* stclNext = nullptr;
};

// ---- statistics ----------------------------------------------------------------------------------------------------

struct TzvServerTableStats {
  uint32_t stsUsedBlocks = 0;
  uint32_t stsAvailableBlocks = 0;
  uint32_t stsHeaderSignature = 0;
  TzvString stsMainFileName;
  int64_t stsMainFileSize = 0;
  int32_t stsFileVersion = 0;
  int32_t stsOpenCursors = 0;
  int32_t stsOpenByDatabases = 0;
  int32_t stsOpenBySessions = 0;
  uint32_t stsNamedStreamCount = 0;
};

// The recovery-open flag of the calling thread: while set, tables open without their indices, internal indices and
// full-text engines (the table recovery opens a damaged table this way). The scope sets it and restores the old
// value.
bool zvsrRecoveryOpen() noexcept;
class TzvRecoveryOpenScope {
public:
  TzvRecoveryOpenScope() noexcept;
  ~TzvRecoveryOpenScope();
  TzvRecoveryOpenScope(const TzvRecoveryOpenScope&) = delete;
  TzvRecoveryOpenScope& operator=(const TzvRecoveryOpenScope&) = delete;

private:
  bool fOld;
};

// The file version of a new table file: 30000 for dictionaries below version 5, else 47005.
int32_t zvsrTableFileVersion(int32_t aDictionaryVersion) noexcept;

// The name of an existing file for aFileName: the name itself when it exists; otherwise the single file of its
// folder whose name equals it ignoring case; aFileName unchanged when there is none. Several such files raise
// EzvServerException 10024 naming them (the open cannot choose).
TzvString zvsrResolveFileNameCase(const TzvString& aFileName);

// ---- base table ----------------------------------------------------------------------------------------------------

class TzvServerBaseTable : public TzvLockedOptionsExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // A child table of aParent (named aName within it) on aTableDescriptor (not owned).
  TzvServerBaseTable(TzvServerBaseTable* aParent, const TzvString& aName, TzvBaseTableDescriptor* aTableDescriptor);
  // Lowers the engine's table count, frees what is left of the cursors, engines and children.
  ~TzvServerBaseTable() override;

  virtual TzvString FullName();
  // FullName's first code unit, -1 for an empty name, without building the name (keep the two alike).
  virtual int32_t FullNameFirstUnit();
  TzvBaseServerEngine* asoGetServerEngine() override;
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // "" gives this table; "a:b" the child b of child a; "." this table, ".." the parent. 10024 with the message set
  // (zvSetMessage) for an unknown child or a missing parent; aTable is then nil.
  TzvResult GetChild(const TzvString& aChildName, TzvServerBaseTable*& aTable);
  bool IsCache() const;

  // The LSN of the main file as aTrans sees it, read inside the root's content portal.
  TzvLSN sbtCurrentLSN(TzvBaseTransaction* aTrans);
  // Fills aStats (zeroed first).
  void sbtGetStats(TzvBaseTransaction* aTrans, TzvServerTableStats& aStats);

  // ---- record special fields (nothing for a cache table, a field the table does not have, or a nil record) ----
  // Both LSN fields := the cursor's next LSN, or 1.
  void sbtInitLSNFields(TzvServerTableCursorLink* aCursor, void* aRecord);
  // A NULL RecRev field := 0.
  void sbtInitRecRevField(void* aRecord);
  // The RefNr field := NULL.
  void sbtInitRefNrField(void* aRecord);
  // 10259 when the ModifyLSN (then the InsertLSN) of the stored record differs from the expected one; the ModifyLSN
  // of aNew advances.
  TzvResult sbtCheckLSNFields(TzvServerTableCursorLink* aCursor, const void* aStored, bool aIgnoreClient, void* aNew);
  TzvResult CheckLSNField(TzvSpecialFieldType aField, bool aAdvance, TzvServerTableCursorLink* aCursor,
                          const void* aStored, bool aIgnoreClient, void* aNew);
  // 10259 when the RecRev differs; otherwise aNew's RecRev := expected + 1.
  TzvResult sbtCheckRecRevField(const void* aStored, void* aNew, bool aIgnoreClient);
  // 9996 when the client changed the RefNr; an unset RefNr of aNew is written with aRefNr.
  TzvResult sbtCheckRefNrField(const void* aStored, void* aNew, bool aIgnoreClient, TzvRefNr aRefNr);
  // Whether the table has any field the three checks above look after (RefNr, RecRev, ModifyLSN, InsertLSN); a
  // table without one (most of them) answers all three with 0, and a change may skip them.
  bool sbtHasChangeCheckedFields() const noexcept {
    if (sbtSFI == nullptr) return false;
    const TzvSpecialFields& fields = sbtSFI->sfiFields;
    return fields[static_cast<size_t>(TzvSpecialFieldType::sftRefNr)] >= 0 ||
           fields[static_cast<size_t>(TzvSpecialFieldType::sftRecRev)] >= 0 ||
           fields[static_cast<size_t>(TzvSpecialFieldType::sftModifyLSN)] >= 0 ||
           fields[static_cast<size_t>(TzvSpecialFieldType::sftInsertLSN)] >= 0;
  }

  // ---- content lock side (zvsrServerTableContentLock.cpp) ----
  // Ends aTrans in the lock container of this table, then of every child table.
  void sbtEndTransaction(TzvBaseTransaction* aTrans);
  // The BLOB and record engines' Rollback for aTrans, then the same for every child table (a table may lack a
  // BLOB engine).
  void sbtRollbackEngines(TzvBaseTransaction* aTrans);
  // Whether every cursor of this table and its children is closed; with aRequestClose each cursor is asked to close
  // first, and one that stays answers False.
  bool sbtCursorsClosed(bool aIgnoreKeepInMemory, bool aRequestClose, int32_t aLockCount);

  // ---- cursor list ----
  void sbtLinkCursor(TzvServerTableCursorLink* aCursor);
  void sbtUnlinkCursor(TzvServerTableCursorLink* aCursor);
  // The number of cursors linked now, read without the padlock: it changes only under the padlock, and a caller
  // asking whether its own cursor is the only one (no other can open while it asks on the session's thread) learns
  // no less than under the padlock, whose answer may be stale the moment it is given anyway.
  int32_t CursorCount() const noexcept { return sbtCursorCount.load(std::memory_order_acquire); }
  // The first cursor of the list (the caller holds sbtCursorsPadlock while it walks the list).
  TzvServerTableCursorLink* CursorsHead() const noexcept { return sbtCursorsHead; }

  // ---- properties ----
  TzvServerRootTable* Root() const noexcept { return sbtRoot; }
  TzvServerBaseTable* ParentTable() const noexcept { return sbtParent; }
  const TzvString& Name() const noexcept { return sbtNameInScope; }
  TzvBaseTableDescriptor* TableDescriptor() const noexcept { return sbtTableDescriptor; }
  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return sbtFieldsDescriptor; }
  TzvMemoryPool RecordAllocator() const noexcept { return sbtRecordAllocator; }
  PzvSpecialFieldsInfo SFI() const noexcept { return sbtSFI; }
  TzvBaseAutoIncEngine* AutoIncEngine() const noexcept { return sbtAutoIncEngine; }
  TzvBaseRecordEngine* RecordEngine() const noexcept { return sbtRecordEngine; }
  TzvBaseBlobEngine* BlobEngine() const noexcept { return sbtBlobEngine; }
  TzvBaseIndicesEngine* IndicesEngine() const noexcept { return sbtIndicesEngine; }
  TzvBaseIndicesEngine* InternalIndicesEngine() const noexcept { return sbtInternalIndicesEngine; }
  TzvBaseFulltextTableEngine* FulltextEngine() const noexcept { return sbtFulltextEngine; }
  const TzvBlockAccessList& BlockAccess() const noexcept { return sbtBlockAccess; }
  // Installs aEngine (nil: none) as the table's indices engine, freeing the one it had (structure changes).
  void sbtSetIndicesEngine(TzvBaseIndicesEngine* aEngine);
  TzvTableLockContainer& Locks() noexcept { return sbtLocks; }
  int32_t ChildCount() const noexcept { return static_cast<int32_t>(sbtChildren.size()); }
  TzvServerBaseTable* Child(int32_t aIndex) const { return sbtChildren.at(static_cast<size_t>(aIndex)); }

  TzvPadlock sbtCursorsPadlock;
  // Holds that keep the table from being judged inactive (atomic changes only); 0 when the table is destroyed.
  std::atomic<int32_t> sbtLockIsInactive{0};

protected:
  // The root table's own constructor: no parent table, the engine given.
  TzvServerBaseTable(TzvServerEngine* aEngine);

  void sbtSetTableDescriptor(TzvBaseTableDescriptor* aDescriptor);
  void sbtCreateBlockAccess();
  void sbtCreateEngines(TzvBaseTransaction* aTrans);
  void sbtCreateChildren(TzvBaseTransaction* aTrans);
  void sbtFreeChildren() noexcept;
  void sbtFreeEngines() noexcept;
  void sbtFreeBlockAccess() noexcept;
  // The base part of the destruction: the cursors (tail first), the children and this table's engines.
  void sbtDestroyBase() noexcept;

  TzvServerRootTable* sbtRoot = nullptr;
  TzvServerBaseTable* sbtParent = nullptr;
  std::vector<TzvServerBaseTable*> sbtChildren;
  TzvStringList sbtChildNames{false};
  TzvString sbtNameInScope;
  TzvServerTableCursorLink* sbtCursorsHead = nullptr;
  TzvServerTableCursorLink* sbtCursorsTail = nullptr;
  std::atomic<int32_t> sbtCursorCount{0}; // changed under sbtCursorsPadlock only
  TzvTableLockContainer sbtLocks;
  TzvBaseTableDescriptor* sbtTableDescriptor = nullptr;
  TzvFieldsDescriptor* sbtFieldsDescriptor = nullptr;
  TzvMemoryPool sbtRecordAllocator;
  PzvSpecialFieldsInfo sbtSFI = nullptr;
  TzvBlockAccessList sbtBlockAccess;
  TzvBaseAutoIncEngine* sbtAutoIncEngine = nullptr;
  TzvBaseRecordEngine* sbtRecordEngine = nullptr;
  TzvBaseBlobEngine* sbtBlobEngine = nullptr;
  TzvBaseIndicesEngine* sbtIndicesEngine = nullptr;
  TzvBaseIndicesEngine* sbtInternalIndicesEngine = nullptr;
  TzvBaseFulltextTableEngine* sbtFulltextEngine = nullptr;
  // Bit 0: counted in the engine's table count.
  uint32_t sbtStates = 0;

private:
  void sbtCountTable(TzvServerEngine* aEngine);
  // The special field's number, or -1 when the check does not apply (cache table, no such field, nil record).
  int32_t sbtSpecialField(TzvSpecialFieldType aField, const void* aRecord) const;
  int64_t sbtGetInt(int32_t aField, const void* aRecord, bool& aIsNull) const;
  void sbtSetInt(int32_t aField, void* aRecord, int64_t aValue) const;

  TzvServerEngine* sbtEngine = nullptr;
};

// ---- root table ----------------------------------------------------------------------------------------------------

class TzvServerRootTable : public TzvServerBaseTable, public TzvServerRootTableContent {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // Names the table (an empty aName gives " UnnamedTable_<handle>_<sequence>"), creates an empty dictionary and the
  // content-lock objects and enters the folder's table list (10009 when the name is taken). The files stay closed.
  TzvServerRootTable(TzvServerFolder* aFolder, const TzvString& aName, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                     TzvTableScope aTableScope);
  // Leaves the folder's list and the engine's inactive list, frees the cursors, closes the files, frees the rest.
  ~TzvServerRootTable() override;

  TzvString FullName() override;
  int32_t FullNameFirstUnit() override;
  TzvBaseServerEngine* asoGetServerEngine() override;
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // Whether the table can be closed now: no link, no kept snapshot block, no other hold than the caller's aHolds,
  // persistent or unnamed (or aKeepInMemOverride), every cursor closed (asked to with aRequestClose) and no commit
  // in progress. An unnamed temporary table without cursors first frees the granted links left on it. Never waits.
  virtual bool srtIsInactive(bool aKeepInMemOverride, bool aRequestClose, int32_t aHolds);

  // ---- cursor counting and the engine's inactive list ----
  // The first cursor of a persistent table takes it off the engine's inactive list.
  void srtCursorOpened();
  // The last cursor of a persistent table puts it on the engine's inactive list.
  void srtCursorClosed();
  void srtAddToInactiveTables();
  void srtRemoveFromInactiveTables();

  // ---- what the content lock asks of the table ----
  TzvString srtContentName() override { return FullName(); }
  TzvTableScope srtContentScope() override { return srtTableScope; }
  void srtContentEndTransaction(TzvBaseTransaction* aTrans) override { sbtEndTransaction(aTrans); }
  void srtContentRollbackEngines(TzvBaseTransaction* aTrans) override { sbtRollbackEngines(aTrans); }
  bool srtContentPrivateTo(const TzvBaseTransaction* aTrans) override;
  // An unnamed temporary table (a query's result) tells its cursors (stclResultRolledBack).
  void srtContentChangesRolledBack() noexcept override;

  // ---- files ----
  // Opens the files of an existing table; aIsReadOnly tells whether it came up read-only.
  TzvResult srtOpenFiles(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords, bool aForServer,
                         TzvFileAttributes aAttributes, bool& aIsReadOnly);
  // Creates the files of a new table from aDictionary (copied) in aTrans.
  TzvResult srtCreateFiles(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                           const TzvString& aTableName, TzvBaseTempStorage* aTempStore, TzvFileAttributes aAttributes,
                           TzvDataDictionary* aDictionary, bool aForServer);
  // Closes and frees everything that belongs to the open files; always ends with no files.
  TzvResult srtCloseFiles();
  // Deletes every file of the table from the folder; failures are ignored.
  void srtDeleteFiles();
  TzvResult srtAuthenticatePassword(const TzvUnicodeStrings& aPasswords);
  TzvResult srtChangePassword(TzvBaseTransaction* aTrans, const TzvString& aNewPassword);
  // The password of the main file's encryption engine (a secret: internal use only, never logged or shown).
  TzvString ExtractPassword();
  // Every file's owner-ID limit := the dictionary's current ID.
  void srtUpdateMaxID();

  // ---- folder list ----
  // Takes a new name in memory (name, name in scope, the dictionary's table name): the table leaves the folder's
  // list and enters it again under the new name (10009, and the old name kept, when that name is taken).
  void srtRename(const TzvString& aNewName);
  void srtAddToFolder();
  void srtRemoveFromFolder() noexcept;

  // ---- properties ----
  TzvServerFolder* srtFolder() const noexcept { return fFolder; }
  TzvServerEngine* srtEngine() const noexcept;
  TzvServerDataDict* Dictionary() const noexcept { return srtDictionary; }
  TzvBaseStreamEngine* StreamEngine() const noexcept { return srtStreamEngine; }
  TzvTableScope TableScope() const noexcept { return srtTableScope; }
  const TzvString& srtName() const noexcept { return fName; }
  TzvOpenMode OpenMode() const noexcept { return srtOpenMode; }
  TzvShareMode ShareMode() const noexcept { return srtShareMode; }
  bool ForServer() const noexcept { return srtForServer; }
  bool FileIsLink() const noexcept { return srtFileIsLink; }
  // Opened while the recovery-open flag was set: without index, internal index and full-text engines.
  bool OpenedForRecovery() const noexcept { return srtOpenedForRecovery; }
  int32_t FileCount() const noexcept { return static_cast<int32_t>(srtFiles.size()); }
  TzvBaseFile* File(int32_t aIndex) const { return srtFiles.at(static_cast<size_t>(aIndex)); }
  TzvBaseFile* MainFile() const noexcept { return srtMainFile; }

  // Cursors open on the table or any of its children.
  std::atomic<int32_t> srtCursorCount{0};

  // Inactive list membership, kept under the engine's inactive-tables padlock.
  TDateTime srtInactiveSince = 0;
  TzvServerRootTable* srtInactivePrev = nullptr;
  TzvServerRootTable* srtInactiveNext = nullptr;
  bool srtInInactiveList = false;

  // Membership of an unnamed temporary table in its folder's unnamed list, kept under the folder's
  // sfUnnamedPadlock.
  TzvServerRootTable* srtUnnamedPrev = nullptr;
  TzvServerRootTable* srtUnnamedNext = nullptr;
  bool srtInUnnamedList = false;

  // The content-lock state (commit padlock, content portal, link lists, srtSnapshotBlockCount, which every file of
  // the table counts into) comes with TzvServerRootTableContent.

protected:
  // The transaction of the dictionary rewrite after a file ID change when the open got none: a server transaction
  // on the main file's buffer manager, which frees itself when its level ends. Nil: the rewrite is skipped.
  virtual TzvBaseTransaction* srtCreatePrivateTransaction(TzvBufferManager* aBufferManager);

private:
  TzvResult srtCreateFile(int32_t aIndex, TzvBaseTransaction* aTrans, TzvBaseTempStorage* aTempStore,
                          TzvFileAttributes aAttributes, bool aForServer, const TzvUnicodeStrings& aPasswords);
  void srtOpenFilesPrim(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords, bool aForServer,
                        TzvFileAttributes aAttributes, bool& aIsReadOnly);
  void srtCreateFilesPrim(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                          const TzvString& aTableName, TzvBaseTempStorage* aTempStore, TzvFileAttributes aAttributes,
                          TzvDataDictionary* aDictionary, bool aForServer);
  // Registers a file with the buffer manager (its block 0 released at once); lowers the open mode when read-only.
  void srtAddFile(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords);
  // A file object named aFileName with the table's settings: snapshot counter, attributes, server flag, log names
  // and, with aDescriptor (nil while the dictionary is not read), its sizes, owner-ID limit and extension.
  TzvBaseFile* srtAllocFile(const TzvString& aFileName, TzvBufferManager* aBufferManager,
                            TzvFileAttributes aAttributes, bool aForServer, const TzvFileDescriptor* aDescriptor);
  // The file name of file aIndex: folder path, table name, "." and the table or file descriptor's extension.
  TzvString srtFileName(int32_t aIndex) const;
  // Takes the letter case of the main file's name (the table leaves and re-enters the folder list).
  void srtAdoptFileNameCase(const TzvString& aFileName);
  void srtNotifyExtenders(TzvEngineAction aAction, TzvEngineArgs aArgs);

  TzvServerFolder* fFolder;
  TzvString fName;
  bool srtForServer = false;
  TzvTableScope srtTableScope;
  TzvOpenMode srtOpenMode;
  TzvShareMode srtShareMode;
  bool srtFileIsLink = false;
  bool srtOpenedForRecovery = false;
  bool srtInFolder = false;
  // The create has begun to make files (only then does a failed create of a persistent table delete them).
  bool srtCreatingFiles = false;
  std::vector<TzvBaseFile*> srtFiles;
  TzvBaseFile* srtMainFile = nullptr;
  TzvServerDataDict* srtDictionary = nullptr;
  TzvBaseStreamEngine* srtStreamEngine = nullptr;
};
