#include "zvsrServerDatabase.h"
#include "zvsrServerSwapRecord.h"

#include <set>
#include <typeinfo>

#include "zvsrServerTableCursor.h"

#include <sys/statvfs.h>

#include <map>
#include <mutex>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdCursor.h"
#include "zvsdEngineHooks.h"
#include "zvsdSimpleLock.h"
#include "zvsrBlobEngine.h"
#include "zvsrBlobLinkHandler.h"
#include "zvsrBufferManager.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"

ZV_DEFINE_CLASSINFO(TzvServerDatabase, TzvClassInfo, (u"TzvServerDatabase", &TzvSqlAbstractDatabase::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvServerStatement, TzvClassInfo, (u"TzvServerStatement", &TzvAbstractStatement::zvClassInfo));

namespace {

// Class id the remote layer asks a database for.
constexpr TzvGuid kServerDatabaseClassID = {
    0x5C00AAC9, 0xF6CE, 0x4ECB, {0xBE, 0x82, 0xFB, 0xED, 0x01, 0xC2, 0xCC, 0xE6}};

// Sets the deadline, takes aLock (its refusals raise) and runs aCall; the lock is released with the result, also
// when the call raises, and exceptions pass on unconverted. The calling statement or database holds aLock for the
// whole call (neither is freed by its own call), and the lock holds itself while it runs a failed session's cleanup,
// so no reference is taken here.
template <class F> TzvResult LockedCall(TzvSimpleLock* aLock, uint32_t aTimeout, F&& aCall) {
  zvSetTimeoutHook(aTimeout, false);
  TzvSimpleLock* lock = aLock;
  if (lock) lock->Lock();
  TzvResult r = 0;
  try {
    r = aCall();
  } catch (...) {
    TzvResult ignored = r;
    if (lock) lock->Unlock(ignored);
    throw;
  }
  if (lock) lock->Unlock(r);
  return r;
}

const char16_t* OpenModeName(TzvOpenMode aMode) {
  switch (aMode) {
  case TzvOpenMode::omReadOnly:
    return u"omReadOnly";
  case TzvOpenMode::omWriteOnly:
    return u"omWriteOnly";
  case TzvOpenMode::omReadWrite:
    return u"omReadWrite";
  default:
    return u"omNone";
  }
}

const char16_t* ShareModeName(TzvShareMode aMode) {
  switch (aMode) {
  case TzvShareMode::smExclusive:
    return u"smExclusive";
  case TzvShareMode::smShared:
    return u"smShared";
  default:
    return u"smShareRead";
  }
}

} // namespace

// ---- the table mapper ----------------------------------------------------------------------------------------------

TzvTableMapper::TzvTableMapper() {
  tmMappings.SetSorted(true);
  tmMappings.SetDuplicates(TzvDuplicates::dupError);
}

TzvTableMapper::~TzvTableMapper() {
  TzvPadlockGuard guard(tmPadlock);
  while (tmMappings.Count() > 0) {
    const int32_t last = tmMappings.Count() - 1;
    TzvObject* table = tmMappings.Objects(last);
    tmMappings.Delete(last);
    try {
      if (table != nullptr) table->Free();
    } catch (...) {
      // A table that fails to close is gone from the mapper all the same.
    }
  }
}

TzvStringList& TzvTableMapper::LockList() {
  tmPadlock.Lock();
  return tmMappings;
}

void TzvTableMapper::UnlockList() { tmPadlock.Unlock(); }

bool TzvTableMapper::HasTable(const TzvString& aName) {
  TzvPadlockGuard guard(tmPadlock);
  return tmMappings.IndexOf(aName) >= 0;
}

// ---- cursor sources ------------------------------------------------------------------------------------------------

TzvServerDatabaseCursorSourceContainer::TzvServerDatabaseCursorSourceContainer(TzvServerDatabase* aDatabase,
                                                                               IzvDatabaseCursorSource* aSource)
    : cscLock(aDatabase->atoLockRef()), cscDatabase(aDatabase), cscSource(aSource) {
  if (cscLock) cscLock->Lock();
  cscDatabasePrev = aDatabase->sdCursorSourceTail;
  if (cscDatabasePrev != nullptr)
    cscDatabasePrev->cscDatabaseNext = this;
  else
    aDatabase->sdCursorSourceHead = this;
  aDatabase->sdCursorSourceTail = this;
  TzvResult r = 0;
  if (cscLock) cscLock->Unlock(r);
}

TzvServerDatabaseCursorSourceContainer::~TzvServerDatabaseCursorSourceContainer() {
  try {
    Unregister();
  } catch (...) {
    // The lock refused (a failed session): the database takes the container off as it goes.
  }
}

TzvResult TzvServerDatabaseCursorSourceContainer::Unregister() {
  if (cscDatabase == nullptr) return 0;
  TzvRef<IzvSimpleLock> lock = cscLock;
  if (lock) lock->Lock();
  TzvServerDatabase* db = cscDatabase;
  if (db != nullptr) {
    if (cscDatabasePrev != nullptr)
      cscDatabasePrev->cscDatabaseNext = cscDatabaseNext;
    else
      db->sdCursorSourceHead = cscDatabaseNext;
    if (cscDatabaseNext != nullptr)
      cscDatabaseNext->cscDatabasePrev = cscDatabasePrev;
    else
      db->sdCursorSourceTail = cscDatabasePrev;
    cscDatabasePrev = cscDatabaseNext = nullptr;
    cscDatabase = nullptr;
  }
  cscSource = nullptr;
  cscLock = nullptr;
  TzvResult r = 0;
  if (lock) lock->Unlock(r);
  return r;
}

// ---- the database --------------------------------------------------------------------------------------------------

TzvServerDatabase::TzvServerDatabase(TzvServerSession* aSession, TzvAbstractTransContext* aTransContext,
                                     const TzvString& aAlias, TzvServerFolder* aFolder, uint32_t aTimeout,
                                     TzvOpenMode aOpenMode, TzvShareMode aShareMode)
    : TzvSqlAbstractDatabase(aSession, aTransContext, aTimeout), sdAlias(aAlias), sdFolder(aFolder),
      sdTables(zvNew<TzvTableMapper>()), sdIsCache(aFolder->IsCache()) {
  if (TzvBufferManager* bm = aFolder->ServerEngine()->BufferManager(); bm != nullptr)
    sdLastCheckLSN = bm->CurrentLSN();
  sdOpenMode = aOpenMode;
  sdShareMode = aShareMode;
  sdFolderStructureGeneration = aFolder->sfStructureGeneration.load();
  sdJoinFolder();
}

TzvServerDatabase::~TzvServerDatabase() {
  // The link cursors go first, while the database and its cursor list are whole.
  if (TzvBlobLinkHandler* links = sdLinkHandler.exchange(nullptr); links != nullptr) {
    try {
      links->Free();
    } catch (...) {
      (void)asoConvertException(std::current_exception());
    }
  }
  // Cursor sources still registered lose their database.
  for (TzvServerDatabaseCursorSourceContainer* c = sdCursorSourceHead; c != nullptr;) {
    TzvServerDatabaseCursorSourceContainer* next = c->cscDatabaseNext;
    c->cscDatabase = nullptr;
    c->cscDatabasePrev = c->cscDatabaseNext = nullptr;
    c = next;
  }
  sdCursorSourceHead = sdCursorSourceTail = nullptr;
  sdTables = nullptr;
  sdLeaveFolder();
}

TzvBlobLinkHandler* TzvServerDatabase::sdBlobLinkHandler() {
  if (TzvBlobLinkHandler* links = sdLinkHandler.load(std::memory_order_acquire); links != nullptr) return links;
  std::lock_guard guard(sdLinkHandlerLock);
  if (sdLinkHandler.load(std::memory_order_relaxed) == nullptr && !Destroying())
    sdLinkHandler.store(zvCreateServerObject<TzvBlobLinkHandler>(this), std::memory_order_release);
  return sdLinkHandler.load(std::memory_order_acquire);
}

TzvServerEngine* TzvServerDatabase::sdServerEngine() const noexcept {
  return sdFolder != nullptr ? sdFolder->ServerEngine() : nullptr;
}

void TzvServerDatabase::sdJoinFolder() {
  TzvServerFolder* folder = sdFolder;
  TzvPadlockGuard guard(folder->sfDatabasesPadlock);
  sdFolderPrev = folder->sfDatabasesTail;
  if (sdFolderPrev != nullptr)
    sdFolderPrev->sdFolderNext = this;
  else
    folder->sfDatabasesHead = this;
  folder->sfDatabasesTail = this;
  folder->sfDatabaseCount.fetch_add(1);
  sdJoined = true;
  try {
    // The folder's journal is checked (and replayed or discarded) once, by its first database.
    if (!folder->sfJournalChecked && !folder->InMemOnly() && !folder->ReadOnly()) {
      if (TzvClassRef journal = zvJournalEngineClass(); journal != nullptr) {
        // A replay may put blocks back whose LSNs the restore of the next LSN did not see: it looks again.
        if (TzvJournalCheckProc check = zvFindJournalCheck(journal); check != nullptr)
          if (check(sdAlias, folder->Path()) && folder->stTransManager != nullptr)
            folder->stTransManager->RaiseNextLSN();
        folder->sfJournalChecked = true;
      }
    }
    // After the journal: a swap a crash interrupted is finished or undone before any table of the folder opens.
    if (!folder->sfSwapChecked && !folder->InMemOnly() && !folder->ReadOnly() && folder->ServerEngine() != nullptr) {
      zvSwapRecordsRecover(zvStringToUtf8(folder->Path()), folder->ServerEngine()->TableExtension());
      folder->sfSwapChecked = true;
    }
    folder->sfCheckInactive();
  } catch (...) {
    sdLeaveFolder();
    throw;
  }
}

void TzvServerDatabase::sdLeaveFolder() noexcept {
  TzvServerFolder* folder = sdFolder;
  if (folder == nullptr || !sdJoined) return;
  TzvPadlockGuard guard(folder->sfDatabasesPadlock);
  if (sdFolderPrev != nullptr)
    sdFolderPrev->sdFolderNext = sdFolderNext;
  else
    folder->sfDatabasesHead = sdFolderNext;
  if (sdFolderNext != nullptr)
    sdFolderNext->sdFolderPrev = sdFolderPrev;
  else
    folder->sfDatabasesTail = sdFolderPrev;
  sdFolderPrev = sdFolderNext = nullptr;
  folder->sfDatabaseCount.fetch_sub(1);
  sdJoined = false;
  try {
    folder->sfCheckInactive();
  } catch (...) {
    // The cleanup judges the folder again on its next tick.
  }
  sdFolder = nullptr;
}

int32_t TzvServerDatabase::StructureGeneration() {
  if (sdFolder != nullptr) {
    const int32_t now = sdFolder->sfStructureGeneration.load();
    if (now != sdFolderStructureGeneration) {
      sdFolderStructureGeneration = now;
      ++sdStructureGeneration;
    }
  }
  return sdStructureGeneration;
}

TzvResult TzvServerDatabase::sdBuildPasswords(const TzvString& aTableName, const TzvString& aPassword,
                                              TzvUnicodeStrings& aPasswords) {
  // A nested table ("Orders:Audit Log") lives in its root table's files and opens with the root's password: the
  // stored passwords are asked for the root (a nested path is no table name of its own to keep passwords under).
  const size_t colon = aTableName.find(u':');
  const TzvString root = colon == TzvString::npos ? aTableName : aTableName.substr(0, colon);
  if (auto* session = dynamic_cast<TzvServerSession*>(Session()); session != nullptr)
    return session->ssBuildPasswords(sdAlias, root, aPassword, &aPasswords);
  aPasswords.clear();
  if (!aPassword.empty()) aPasswords.push_back(aPassword);
  return 0;
}

// ---- finding tables ------------------------------------------------------------------------------------------------

namespace {

// Whether the stored name of a table differs from the name it was opened by ("$TableName", written at creation);
// aStored gets the stored name. A table without the stream passes.
bool StoredNameDiffers(TzvServerRootTable* aTable, const TzvString& aName, TzvString& aStored) {
  TzvBaseStreamEngine* streams = aTable->StreamEngine();
  if (streams == nullptr) return false;
  TzvMemoryStream stream;
  if (streams->ReadNamedStream(nullptr, u"$TableName", &stream) != 0 || stream.Size() == 0) return false;
  stream.SetPosition(0);
  TzvReader reader(stream);
  aStored = reader.ReadString();
  return !zvSameTextAscii(aStored, aName);
}

} // namespace

TzvResult TzvServerDatabase::sdGetTable(TzvServerBaseTable*& aTable, const TzvString& aTableName,
                                        const TzvString& aPassword, bool aForServer, bool& aIsReadOnly,
                                        bool aInternal, bool aIsCache) {
  aIsReadOnly = false;
  aTable = nullptr;
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  TzvUnicodeStrings passwords;
  if (const TzvResult r = sdBuildPasswords(aTableName, aPassword, passwords); r != 0) return r;
  const size_t colon = aTableName.find(u':');
  const TzvString rootName = colon == TzvString::npos ? aTableName : aTableName.substr(0, colon);
  const TzvString childPath = colon == TzvString::npos ? TzvString() : aTableName.substr(colon + 1);
  TzvResult r = 0;
  {
    TzvServerFolder* folder = sdFolder;
    TzvPadlockGuard tables(folder->sfTablesPadlock);
    TzvStringList& mapped = sdTables->LockList();
    struct TUnlockMapper {
      IzvTableMapper* Mapper;
      ~TUnlockMapper() { Mapper->UnlockList(); }
    } unlockMapper{sdTables.Get()};
    TzvServerRootTable* root = nullptr;
    bool opened = false;
    if (const int32_t i = mapped.IndexOf(rootName); i >= 0) root = static_cast<TzvServerRootTable*>(mapped.Objects(i));
    if (root == nullptr) {
      root = folder->sfFindTable(rootName);
      // A table still open from a recovery lacks its index engines: an ordinary open never shares it (its writes
      // would leave the indices behind). Closed, it opens again from its files; while it is held, it is open.
      if (root != nullptr && root->OpenedForRecovery() && !zvsrRecoveryOpen()) {
        if (!folder->sfTryCloseTable(root, true, true))
          return zvSetMessage(zvrcTableOpen, zvGetErrorString(zvrcTableOpen));
        root = nullptr;
      }
    }
    if (root != nullptr) {
      r = root->srtAuthenticatePassword(passwords);
      if (r == zvrcTableReadOnly) {
        aIsReadOnly = true;
        r = 0;
      }
    } else if (folder->InMemOnly() || folder->sfTableExists(rootName) != 0) {
      r = zvsrRootTableNotFound(rootName);
    } else {
      auto open = [&](TzvOpenMode aMode, TzvShareMode aShare) -> TzvResult {
        root = zvCreateServerObject<TzvServerRootTable>(folder, rootName, aMode, aShare, TzvTableScope::tsPersistent);
        bool readOnly = false;
        TzvResult res = 0;
        try {
          res = root->srtOpenFiles(nullptr, passwords, aForServer, {}, readOnly);
        } catch (...) {
          root->Free();
          root = nullptr;
          throw;
        }
        if (res != 0) {
          root->Free();
          root = nullptr;
        } else if (readOnly) {
          aIsReadOnly = true;
        }
        return res;
      };
      if (folder->ReadOnly()) {
        r = open(TzvOpenMode::omReadOnly, TzvShareMode::smShareRead);
      } else {
        r = open(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive);
        // A table other readers hold opens again for reading, shared with them.
        if (r == zvrcTableNotFound) r = open(TzvOpenMode::omReadOnly, TzvShareMode::smShareRead);
      }
      opened = r == 0;
    }
    if (r == 0) {
      if (root->OpenMode() == TzvOpenMode::omReadOnly) aIsReadOnly = true;
      TzvServerEngine* engine = sdServerEngine();
      TzvString stored;
      if (opened && !aInternal && engine != nullptr &&
          engine->Options().Has(TzvServerEngineOption::seoVerifyTableNames) &&
          StoredNameDiffers(root, rootName, stored)) {
        root->Free();
        return zvSetMessage(zvrcInvalidTableName,
                            u"Table file name (\"%s\") does not match actual table name (\"%s\")",
                            {rootName, stored});
      }
      r = root->GetChild(childPath, aTable);
    }
  }
  if (aTable != nullptr && aTable->IsCache() != aIsCache) {
    aTable = nullptr;
    return zvSetMessage(zvrcCannotAccessFile, u"Table has conflicting cache mode");
  }
  return r;
}

// ---- tables (operations of the table units) ------------------------------------------------------------------------

// A table is reported when its current LSN, as the database's transaction sees it, passed the check point of the
// previous call; a table with several cursors is looked at once.
TzvResult TzvServerDatabase::GetChangedTables(TzvStringList& aTables) {
  return atoPublicOperation(false, [&]() -> TzvResult {
    const TzvEngineArg list = &aTables;
    if (TzvResult r = NotifyExtenders(TzvEngineAction::eaGetChangedTables, true, {list}); r != 0) return r;
    TzvBaseTransaction* trans = zvCurrentTransactionOf(TransContext());
    TzvLSN checkPoint = 0;
    if (trans != nullptr)
      checkPoint = trans->btLSN - 1;
    else if (TzvServerEngine* engine = sdServerEngine(); engine != nullptr && engine->BufferManager() != nullptr)
      checkPoint = engine->BufferManager()->CurrentLSN();
    {
      TzvPadlockGuard guard(*adCursorsPadlock);
      std::set<TzvServerBaseTable*> seen;
      aTables.BeginUpdate();
      try {
        for (TzvAbstractServerObject* object : adCursors) {
          auto* cursor = dynamic_cast<TzvServerTableCursor*>(object);
          if (cursor != nullptr && cursor->Parked()) continue;
          if (cursor == nullptr || cursor->Table() == nullptr || !seen.insert(cursor->Table()).second) continue;
          if (cursor->Table()->sbtCurrentLSN(trans) > sdLastCheckLSN) aTables.Add(cursor->FullName());
        }
      } catch (...) {
        aTables.EndUpdate();
        throw;
      }
      aTables.EndUpdate();
    }
    NotifyExtenders(TzvEngineAction::eaGetChangedTables, false, {list});
    sdLastCheckLSN = checkPoint;
    return TzvResult(0);
  });
}
TzvSqlAbstractCursor* TzvServerDatabase::sadCreateResultSet(TzvDataDictionary* aDictionary, uint32_t aTimeout) {
  return TzvServerTableCursor::CreateResultSet(this, aDictionary, aTimeout);
}

// ---- cursors -------------------------------------------------------------------------------------------------------

void TzvServerDatabase::sdCursorSourceOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName,
                                           TzvResult& aResult) {
  aCursor = nullptr;
  for (TzvServerDatabaseCursorSourceContainer* c = sdCursorSourceHead; c != nullptr; c = c->cscDatabaseNext) {
    if (!c->cscSource) continue;
    if (TzvAbstractCursor* cursor = c->cscSource->CursorOpen(aTableName); cursor != nullptr) {
      aCursor = cursor;
      aResult = 0;
      return;
    }
  }
}

int32_t TzvServerDatabase::CursorSourceCount() {
  int32_t n = 0;
  for (TzvServerDatabaseCursorSourceContainer* c = sdCursorSourceHead; c != nullptr; c = c->cscDatabaseNext) ++n;
  return n;
}

TzvResult TzvServerDatabase::CursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName,
                                        const TzvString& aPassword, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                                        uint32_t aTimeout, const TzvString& aIndexName, int32_t aIndexID,
                                        bool aAllowSystem, TzvCursorOpenOptions, uint32_t aFilterTimeout,
                                        TzvStringList*) {
  aCursor = nullptr;
  if (TzvResult r = zvCheckValidTableName(aTableName, true, aAllowSystem); r != 0) return r;
  if (sdIsCache && !aAllowSystem)
    return zvSetMessage(zvrcCannotAccessFile, u"Database does not support opening of cache cursors");
  return sdLockedCursorOpen(aCursor, aTableName, aPassword, aOpenMode, aShareMode, aTimeout, aIndexName, aIndexID,
                            aFilterTimeout, false);
}

TzvResult TzvServerDatabase::sdInternalCursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName,
                                                  TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout) {
  aCursor = nullptr;
  if (TzvResult r = zvCheckValidTableName(aTableName, true, true); r != 0) return r;
  return atoPublicOperation(false, [&]() -> TzvResult {
    return sdCursorOpen(aCursor, aTableName, TzvString(), false, aOpenMode, aShareMode, false, aTimeout, TzvString(),
                        -1, true, false);
  });
}

TzvResult TzvServerDatabase::CursorCacheOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName,
                                             const TzvString& aPassword, TzvOpenMode aOpenMode,
                                             TzvShareMode aShareMode, uint32_t aTimeout, const TzvString& aIndexName,
                                             int32_t aIndexID, bool aAllowSystem, TzvCursorOpenOptions,
                                             uint32_t aFilterTimeout) {
  aCursor = nullptr;
  if (TzvResult r = zvCheckValidTableName(aTableName, true, aAllowSystem); r != 0) return r;
  if (!sdIsCache) return zvSetMessage(zvrcCannotAccessFile, u"Database does not support opening of cache cursors");
  return sdLockedCursorOpen(aCursor, aTableName, aPassword, aOpenMode, aShareMode, aTimeout, aIndexName, aIndexID,
                            aFilterTimeout, true);
}

TzvResult TzvServerDatabase::sdLockedCursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName,
                                                const TzvString& aPassword, TzvOpenMode aOpenMode,
                                                TzvShareMode aShareMode, uint32_t aTimeout,
                                                const TzvString& aIndexName, int32_t aIndexID,
                                                uint32_t aFilterTimeout, bool aIsCache) {
  return atoPublicOperation(false, [&]() -> TzvResult {
    const TzvResult r = sdCursorOpen(aCursor, aTableName, aPassword, false, aOpenMode, aShareMode, false, aTimeout,
                                     aIndexName, aIndexID, false, aIsCache);
    if (r == 0 && aFilterTimeout != zvcDefaultFilterTimeout)
      if (auto* cursor = dynamic_cast<TzvServerBaseCursor*>(aCursor); cursor != nullptr)
        cursor->SetFilterTimeout(aFilterTimeout);
    return r;
  });
}

namespace {

// The share rules of a new cursor against the cursors open on the table (10253 on a conflict).
bool ShareConflict(TzvServerBaseTable* aTable, TzvOpenMode aOpenMode, TzvShareMode aShareMode) {
  TzvPadlockGuard guard(aTable->sbtCursorsPadlock);
  auto* first = dynamic_cast<TzvServerTableCursor*>(aTable->CursorsHead());
  if (first == nullptr) return false;
  if (first->ShareMode() == TzvShareMode::smExclusive || aShareMode == TzvShareMode::smExclusive) return true;
  for (TzvServerTableCursorLink* l = aTable->CursorsHead(); l != nullptr; l = l->stclNext) {
    auto* c = dynamic_cast<TzvServerTableCursor*>(l);
    if (c == nullptr) continue;
    const bool writes = c->OpenMode() != TzvOpenMode::omReadOnly;
    if (aShareMode == TzvShareMode::smShared && aOpenMode != TzvOpenMode::omReadOnly) {
      if (c->ShareMode() == TzvShareMode::smShareRead) return true;
      if (c->ShareMode() == TzvShareMode::smShared && writes) return false;
    } else if (aShareMode == TzvShareMode::smShareRead) {
      if (writes) return true;
      if (aOpenMode != TzvOpenMode::omReadOnly && c->ShareMode() == TzvShareMode::smShareRead) return true;
    }
  }
  return false;
}

} // namespace

TzvResult TzvServerDatabase::sdCursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName,
                                          const TzvString& aPassword, bool aForServer, TzvOpenMode aOpenMode,
                                          TzvShareMode aShareMode, bool aIgnoreExcl, uint32_t aTimeout,
                                          const TzvString& aIndexName, int32_t aIndexID, bool aInternal,
                                          bool aIsCache) {
  aCursor = nullptr;
  if (aOpenMode == TzvOpenMode::omWriteOnly) aOpenMode = TzvOpenMode::omReadWrite;
  if (OpenMode() == TzvOpenMode::omReadOnly && aOpenMode != TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
  TzvServerTableCursor* cursor = nullptr;
  TzvResult result = 0;
  try {
    TzvServerFolder* folder = sdFolder;
    if (folder == nullptr) return zvrcObjectNotFound;
    TzvPadlockGuard tables(folder->sfTablesPadlock);
    sdTables->LockList();
    struct TUnlockMapper {
      IzvTableMapper* Mapper;
      ~TUnlockMapper() { Mapper->UnlockList(); }
    } unlockMapper{sdTables.Get()};
    TzvServerBaseTable* table = nullptr;
    bool readOnly = false;
    result = sdGetTable(table, aTableName, aPassword, aForServer, readOnly, aInternal, aIsCache);
    if (readOnly) aOpenMode = TzvOpenMode::omReadOnly;
    if (result != 0) {
      TzvAbstractCursor* sourced = nullptr;
      sdCursorSourceOpen(sourced, aTableName, result);
      if (sourced != nullptr) {
        aCursor = sourced;
        return 0;
      }
      return result;
    }
    if (!aIgnoreExcl && ShareConflict(table, aOpenMode, aShareMode)) {
      // Idle cursors may give way: ask them, then look once more.
      TzvServerRootTable* root = table->Root();
      root->sbtLockIsInactive.fetch_add(1);
      try {
        root->srtIsInactive(true, true, 1);
      } catch (...) {
        root->sbtLockIsInactive.fetch_sub(1);
        throw;
      }
      root->sbtLockIsInactive.fetch_sub(1);
      if (ShareConflict(table, aOpenMode, aShareMode)) return zvrcNoExclusiveAccess;
    }
    if (table->Root()->OpenMode() == TzvOpenMode::omReadOnly && aOpenMode != TzvOpenMode::omReadOnly)
      return zvrcTableReadOnly;
    auto* session = Session<TzvAbstractSession>();
    const bool blobCache = session != nullptr && session->ClientVersion() >= 20000;
    cursor = zvCreateServerObject<TzvServerTableCursor>(this, table, aTimeout, aOpenMode, aShareMode, aIndexName,
                                                        aIndexID, blobCache, aInternal);
  } catch (const Exception&) {
    result = asoConvertException(std::current_exception());
  }
  // A cursor left with no rights at all; the message is set here so that no older one is reported with it.
  if (result == 0 && cursor != nullptr && cursor->IsReadOnly() && cursor->IsWriteOnly())
    result = zvSetMessage(zvrcInsufficientTableRights, u"Insufficient table rights for operation.");
  if (result == 0 && cursor == nullptr) result = zvrcExceptionWithoutCode;
  if (result != 0) {
    if (cursor != nullptr) cursor->Free();
    return result;
  }
  aCursor = cursor;
  return 0;
}

TzvResult TzvServerDatabase::RegisterCursorSource(IzvDatabaseCursorSource* aSource,
                                                  TzvRef<IzvDatabaseCursorSourceControl>& aControl) {
  aControl = nullptr;
  if (aSource == nullptr) return zvrcInvalidParameter;
  return zvsrConverted(*this, [&] {
    aControl = zvNew<TzvServerDatabaseCursorSourceContainer>(this, aSource);
    return TzvResult(0);
  });
}

// ---- statements ----------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::sdStatementAlloc(TzvAbstractStatement*& aStatement, uint32_t aTimeout) {
  aStatement = nullptr;
  TzvServerEngine* engine = sdServerEngine();
  TzvBaseSqlEngine* sql = engine != nullptr ? engine->SqlEngine() : nullptr;
  if (sql == nullptr) return zvSetMessage(zvrcCapabilityNotSupported, u"An SQL Engine is required");
  TzvAbstractStatement* statement = nullptr;
  try {
    const TzvResult r = sql->StatementAlloc(this, statement, aTimeout);
    if (r != 0) {
      if (statement != nullptr) statement->Free();
      return r;
    }
  } catch (...) {
    if (statement != nullptr) statement->Free();
    throw;
  }
  aStatement = statement;
  return 0;
}

TzvResult TzvServerDatabase::StatementAlloc(TzvAbstractStatement*& aStatement, uint32_t aTimeout) {
  aStatement = nullptr;
  return atoPublicOperation(false, [&] { return sdStatementAlloc(aStatement, aTimeout); });
}

TzvResult TzvServerDatabase::sdStatementExecDirect(TzvStatementType aStatementType, const TzvString& aQueryText,
                                                   TzvStream* aPrepareStream, const TzvSqlParamList& aParams,
                                                   TzvStream* aSetParamsStream, TzvAbstractCursor*& aCursor,
                                                   TzvOpenMode aOpenMode, TzvStream* aExecStream,
                                                   TzvStream* aGetParamsStream, TzvStatementExecDirectPhase& aPhase) {
  using P = TzvStatementExecDirectPhase;
  aCursor = nullptr;
  aPhase = P::sedAlloc;
  zvLockTimeoutHook();
  TzvAbstractStatement* statement = nullptr;
  TzvResult r = 0;
  try {
    r = sdStatementAlloc(statement, atoTimeout);
    if (r == 0) {
      statement->SetExecDirect(true);
      aPhase = P::sedPrepare;
      auto* server = dynamic_cast<TzvServerStatement*>(statement);
      if (server == nullptr) {
        r = NotSupported(u"StatementExecDirect");
      } else {
        r = server->ssPrepare(aStatementType, aQueryText, aPrepareStream);
        if (r == 0) {
          aPhase = P::sedSetParams;
          r = server->ssSetParams(aParams, aSetParamsStream);
        }
        if (r == 0) {
          aPhase = P::sedExec;
          r = server->ssCountedExec(aCursor, aOpenMode, aExecStream);
        }
        if (r == 0) {
          aPhase = P::sedGetParams;
          if (aGetParamsStream != nullptr) r = server->ssGetParams(aParams, aGetParamsStream);
        }
      }
      if (r == 0) aPhase = P::sedFree;
    }
  } catch (...) {
    if (statement != nullptr) statement->Free();
    if (aCursor != nullptr) {
      aCursor->Free();
      aCursor = nullptr;
    }
    zvUnlockTimeoutHook();
    if (aExecStream == nullptr) throw;
    return asoConvertException(std::current_exception());
  }
  zvUnlockTimeoutHook();
  if (statement != nullptr) statement->Free();
  if (r != 0 && aCursor != nullptr) {
    aCursor->Free();
    aCursor = nullptr;
  }
  return r;
}

TzvResult TzvServerDatabase::StatementExecDirect(uint32_t aTimeout, TzvStatementType aStatementType,
                                                 const TzvString& aQueryText, TzvStream* aPrepareStream,
                                                 const TzvSqlParamList& aParams, TzvStream* aSetParamsStream,
                                                 TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode,
                                                 TzvStream* aExecStream, TzvStream* aGetParamsStream,
                                                 TzvStatementExecDirectPhase& aPhase) {
  aCursor = nullptr;
  aPhase = TzvStatementExecDirectPhase::sedAlloc;
  // The deadline comes from the call's time-out, not the database's.
  return LockedCall(atoSessionLock(), aTimeout, [&] {
    return sdStatementExecDirect(aStatementType, aQueryText, aPrepareStream, aParams, aSetParamsStream, aCursor,
                                 aOpenMode, aExecStream, aGetParamsStream, aPhase);
  });
}

// ---- folder --------------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::GetFreespace(int64_t& aFreeSpace) {
  aFreeSpace = 0;
  return atoPublicOperation(false, [&]() -> TzvResult {
    if (sdFolder == nullptr || sdFolder->InMemOnly()) return zvrcOSError;
    struct statvfs st {};
    if (statvfs(zvStringToUtf8(sdFolder->Path()).c_str(), &st) != 0) return zvrcOSError;
    aFreeSpace = static_cast<int64_t>((static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize) / 1024);
    return TzvResult(0);
  });
}

TzvResult TzvServerDatabase::GetPath(TzvString& aPath) {
  aPath = sdFolder != nullptr ? sdFolder->Path() : TzvString();
  return 0;
}

TzvResult TzvServerDatabase::GetAlias(TzvString& aAlias) {
  aAlias = sdAlias;
  return 0;
}

TzvResult TzvServerDatabase::sadLockTables() {
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  sdFolder->sfTablesPadlock.Lock();
  return 0;
}

TzvResult TzvServerDatabase::sadUnlockTables() {
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  sdFolder->sfTablesPadlock.Unlock();
  return 0;
}

// ---- overrides -----------------------------------------------------------------------------------------------------

int32_t TzvServerDatabase::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                                             TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  TzvString rest;
  if (zvInstancePathStartsWith(aName, u"<Folder>", rest)) {
    aInterface = nullptr;
    return zvE_NOINTERFACE;
  }
  return TzvSqlAbstractDatabase::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

int32_t TzvServerDatabase::asoQueryInterfaceForClass(const TzvGuid& aClassID, IzvInterface* aOuter,
                                                     TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  if (aClassID == kServerDatabaseClassID)
    return TzvSqlAbstractDatabase::asoQueryInterfaceForClass(zvSelfClassID, aOuter, aInterfaceID, aInterface);
  return TzvSqlAbstractDatabase::asoQueryInterfaceForClass(aClassID, aOuter, aInterfaceID, aInterface);
}

TzvResult TzvServerDatabase::esoOptionGetParent(const TzvString& aName, TzvString& aValue) {
  if (sdFolder != nullptr) {
    const TzvResult r = sdFolder->OptionGet(aName, aValue);
    if (r != zvrcObjectNotFound) return r;
  }
  return TzvSqlAbstractDatabase::esoOptionGetParent(aName, aValue);
}

TzvResult TzvServerDatabase::esoOptionListParent(TzvStringList& aList) {
  if (sdFolder != nullptr) {
    if (TzvResult r = sdFolder->OptionList(aList); r != 0) return r;
  }
  TzvStringList parent;
  if (TzvResult r = TzvSqlAbstractDatabase::esoOptionListParent(parent); r != 0) return r;
  return esoOptionListMerge(aList, parent);
}

void TzvServerDatabase::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvSqlAbstractDatabase::WriteInfo(aContainer);
  aContainer->AddStringValue(u"Alias", sdAlias);
  aContainer->AddStringValue(u"Folder", sdFolder != nullptr ? sdFolder->Path() : TzvString());
  aContainer->AddStringValue(u"OpenMode", OpenModeName(sdOpenMode));
  aContainer->AddStringValue(u"ShareMode", ShareModeName(sdShareMode));
}

// ---- the statement -------------------------------------------------------------------------------------------------

TzvServerStatement::TzvServerStatement(TzvAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TzvAbstractStatement(aDatabase, aTimeout) {}

template <class F> TzvResult TzvServerStatement::ssLocked(F&& aCall) {
  return LockedCall(atoSessionLock(), atoTimeout, std::forward<F>(aCall));
}

TzvResult TzvServerStatement::Prepare(TzvStatementType aStatementType, const TzvString& aQueryText,
                                      TzvStream* aStream) {
  return ssLocked([&] {
    const TzvResult r = ssPrepare(aStatementType, aQueryText, aStream);
    if (r == 0) ssParamsFailure.store(0);
    return r;
  });
}

TzvResult TzvServerStatement::ssCountedExec(TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aStream) {
  TzvSessionStats::Count(TzvSessionStatsCounter::sscStatements, 1);
  TzvBaseServerEngine* base = ServerEngine();
  // The exact class first: the general cast costs more than the rest of this frame.
  auto* engine = base != nullptr && typeid(*base) == typeid(TzvServerEngine) ? static_cast<TzvServerEngine*>(base)
                                                                             : dynamic_cast<TzvServerEngine*>(base);
  if (engine == nullptr) return ssExec(aCursor, aOpenMode, aStream);
  engine->seExecutingStatements.Add(1);
  TzvResult r = 0;
  try {
    r = ssExec(aCursor, aOpenMode, aStream);
  } catch (...) {
    engine->seExecutingStatements.Add(-1);
    throw;
  }
  engine->seExecutingStatements.Add(-1);
  engine->seExecutedStatements.Add(1);
  return r;
}

TzvResult TzvServerStatement::Exec(TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aStream) {
  return ssLocked([&] {
    // Parameters in doubt after a failed set: nothing runs.
    if (const TzvResult doubt = ssParamsFailure.load()) return doubt;
    asExecDirect = false;
    return ssCountedExec(aCursor, aOpenMode, aStream);
  });
}

TzvResult TzvServerStatement::SetParams(const TzvSqlParamList& aParams, TzvStream* aStream) {
  bool entered = false;
  try {
    return ssLocked([&] {
      entered = true;
      // In doubt while the values are being set: a set that raises leaves them so.
      ssParamsFailure.store(zvrcInvalidParameter);
      const TzvResult r = ssSetParams(aParams, aStream);
      ssParamsFailure.store(r);
      return r;
    });
  } catch (const EzvBaseException& e) {
    // Refused at the session lock (another thread of the session holds it, the session was cancelled or failed):
    // the set never reached the statement, and an execution written behind it must not run with earlier values.
    if (!entered) ParamsRefused(e.ErrorCode());
    throw;
  } catch (...) {
    if (!entered) ParamsRefused(zvrcInvalidParameter);
    throw;
  }
}

void TzvServerStatement::ParamsRefused(TzvResult aResult) {
  ssParamsFailure.store(aResult != 0 ? aResult : zvrcInvalidParameter);
}

TzvResult TzvServerStatement::GetParams(const TzvSqlParamList& aParams, TzvStream* aStream) {
  return ssLocked([&] { return ssGetParams(aParams, aStream); });
}
