// The maintenance operations of a server database that run in a background task: each prepares, under the session
// lock, a private second database on the folder and the cursors the task needs, hands them to the maker of its task
// class, and starts the task after the session lock is released (zvsrServerTaskInfo).
#include <exception>
#include <memory>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdServerObjects.h"
#include "zvsdTableDescriptor.h"
#include "zvsdTokenKeyEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTaskInfo.h"

namespace {

// What a preparation made, undone in reverse order unless handed to a task: the cursors (newest first), the new
// tables (deleted through the database that stands for them), the mapping, then the private database.
struct TzvTaskPreparation {
  // Records one table built during preparation, with what is needed to delete it again: the
  // database to delete it through, its name, and the password it was built with. Entries are added
  // right after a successful build and before the table is opened, so a failing open still gets
  // the table deleted.
  struct TNewTable {
    TzvServerDatabase* Via;
    TzvString Name;
    TzvString Password;
  };
  TzvServerDatabase* Database = nullptr;
  // A backup's private database on the target's folder.
  TzvServerDatabase* TargetDatabase = nullptr;
  // The cursor on the table the operation works on, opened through Database. Cursors on newly
  // built tables go into More instead.
  TzvServerTableCursor* Cursor = nullptr;
  std::vector<TzvServerTableCursor*> More;
  std::vector<TNewTable> NewTables;
  // Held here only until the maker has returned a task. Makers are given the raw pointer, so
  // ownership moves only in HandOver, and an exception or a null task before that still deletes
  // the mapping here.
  TzvDescriptorPtr<TzvBaseTableMapperDescriptor> Mapping;
  // Runs on each way out of a preparation, including an early return or an exception. After
  // HandOver the members are empty, so it then does nothing.
  ~TzvTaskPreparation() { Undo(); }
  // The order matters: cursors are closed before their tables are deleted, since the new tables
  // are opened exclusively, and the databases go last because cursors and deletions work through
  // them. Each step has its own try block, so one failure does not stop the later ones and no
  // exception leaves this noexcept function, which would end the process.
  void Undo() noexcept {
    for (auto it = More.rbegin(); it != More.rend(); ++it) {
      try {
        (*it)->Free();
      } catch (...) {
      }
    }
    More.clear();
    try {
      if (Cursor != nullptr) Cursor->Free();
    } catch (...) {
    }
    Cursor = nullptr;
    // The Via database must still be open here, which is why the databases are freed only after
    // this loop.
    for (auto it = NewTables.rbegin(); it != NewTables.rend(); ++it) {
      try {
        it->Via->sdTableDelete(it->Name, it->Password);
      } catch (...) {
      }
    }
    NewTables.clear();
    Mapping.reset();
    // Loops over the addresses of the two members so that each can also be set to null. The
    // target's database is freed first, then the source's. In operations other than a backup
    // TargetDatabase stays null and is skipped.
    for (TzvServerDatabase** database : {&TargetDatabase, &Database}) {
      try {
        if (*database != nullptr) (*database)->Free();
      } catch (...) {
      }
      *database = nullptr;
    }
  }
  // The task owns the cursors, the mapping and the new tables, and through the cursors the private database.
  void HandOver() noexcept {
    // Forgets the pointers without freeing anything: clearing the vectors drops only their
    // entries, and release() gives up the mapping without deleting it. Call it only once the maker
    // has returned a non-null task, and with no step after it that can fail.
    Cursor = nullptr;
    More.clear();
    NewTables.clear();
    (void)Mapping.release();
    Database = nullptr;
    TargetDatabase = nullptr;
  }
};

// Gives the common error for a server in which no maker is registered for an operation. The
// operation's name fills the first placeholder, so "Packing tables" gives "Packing tables is not
// supported by this server".
TzvResult TaskMakerMissing(const char16_t* aOperation) {
  return zvSetMessage(zvrcCapabilityNotSupported, u"%s is not supported by %s",
                      {std::u16string_view(aOperation), std::u16string_view(u"this server")});
}

// Tells a path to a child table from a plain table name by the colon: "Orders:Lines" gives true,
// "Orders" gives false. Operations that work on a whole root table use it to refuse child paths.
bool TaskTableHasChildPath(const TzvString& aTableName) {
  return aTableName.find(u':') != TzvString::npos;
}

} // namespace

// Opens a second database through this database's own session, with the same alias, folder, modes
// and timeout, so that a task's cursors do not hang on the caller's database object. The caller
// owns the result and must free it. On failure aDatabase stays null, which lets a preparation pass
// its member directly and undo without further checks.
TzvResult TzvServerDatabase::sdOpenPrivateDatabase(TzvServerDatabase*& aDatabase,
                                                   TzvAbstractTransContext* aTransContext) {
  aDatabase = nullptr;
  auto* session = Session<TzvServerSession>();
  if (session == nullptr) return zvrcInvalidParameter;
  TzvAbstractDatabase* opened = nullptr;
  const TzvResult r =
      session->ssDatabaseOpen(opened, sdAlias, aTransContext, sdFolder, sdOpenMode, sdShareMode, true, atoTimeout);
  if (r != 0) return r;
  aDatabase = static_cast<TzvServerDatabase*>(opened);
  // The caller's "##" tables are visible to the task.
  aDatabase->sdTables = sdTables;
  return 0;
}

// Runs aPrepare inside atoPublicOperation and then starts the task it made. The preparation must
// set its task only as its last step, after everything else has succeeded, and must return an
// error when it makes none. aTaskInfo is set only after a successful start, so the caller never
// receives a task that did not start.
TzvResult TzvServerDatabase::sdTaskFrame(TzvAbstractTaskInfo*& aTaskInfo, const TzvString& aOperation,
                                         const std::function<TzvResult(TzvServerTaskInfo*&)>& aPrepare) {
  TzvServerTaskInfo* task = nullptr;
  TzvResult r = atoPublicOperation(false, [&]() -> TzvResult { return aPrepare(task); });
  // With no task there is nothing to start or free: the preparation has already undone its own
  // work, and its error goes straight to the caller.
  if (task == nullptr) return r;
  if (r == 0) {
    try {
      // After the session lock: the task's thread may need it at once.
      r = zvStartServerTask(task, aOperation);
    } catch (...) {
      r = asoConvertException(std::current_exception());
    }
  }
  // Reached with a task when the start failed or when the operation reported an error after the
  // task was made. By then the preparation has handed over its cursors and tables, so freeing the
  // task is the only way left to release them. An exception from Free is swallowed so that the
  // first error is the one returned.
  if (r != 0) {
    try {
      task->Free();
    } catch (...) {
    }
    return r;
  }
  aTaskInfo = task;
  return 0;
}

// ---- rebuild index -------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableRebuildIndex(const TzvString& aTableName, const TzvString& aPassword,
                                               const TzvString& aIndexName, int32_t aIndexID,
                                               TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const TzvResult r = zvCheckValidTableName(aTableName, true, false); r != 0) return r;
  // An empty name is allowed and means that the index is chosen by aIndexID.
  if (!aIndexName.empty())
    if (const TzvResult r = zvCheckValidIdent(aIndexName, zvrcInvalidIndexName, false, false); r != 0) return r;
  return sdTableRebuildIndex(aTableName, aPassword, aIndexName, aIndexID, aTaskInfo);
}

// Does the work without checking the form of the names, which TableRebuildIndex does first. The
// table is opened for writing and exclusively, because its index is rebuilt in place; no new table
// is built, so undoing a failed preparation only closes the cursor and the private database.
TzvResult TzvServerDatabase::sdTableRebuildIndex(const TzvString& aTableName, const TzvString& aPassword,
                                                 const TzvString& aIndexName, int32_t aIndexID,
                                                 TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  return sdTaskFrame(aTaskInfo, u"Rebuilding indices", [&](TzvServerTaskInfo*& aTask) -> TzvResult {
    if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
    TzvTaskPreparation made;
    if (const TzvResult r = sdOpenPrivateDatabase(made.Database, nullptr); r != 0) return r;
    if (const TzvResult r = made.Database->sdOpenTableCursor(made.Cursor, aTableName, aPassword,
                                                             TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                                                             atoTimeout, false);
        r != 0)
      return r;
    TzvServerBaseTable* table = made.Cursor->Table();
    TzvMainIndicesDescriptor* indices = table->TableDescriptor()->IndicesDescriptor();
    if (indices == nullptr) return zvSetMessage(zvrcIndexNotFound, zvGetErrorString(zvrcIndexNotFound));
    // A non-empty name wins over aIndexID. The result of either way goes through the same range
    // check below: with three indices 0, 1 and 2 are accepted, while -1 and 3 are answered with
    // the index-not-found error.
    int32_t number = aIndexID;
    if (!aIndexName.empty()) number = indices->GetIndexFromName(aIndexName);
    if (number < 0 || number >= indices->IndexCount() || table->IndicesEngine() == nullptr)
      return zvSetMessage(zvrcIndexNotFound, zvGetErrorString(zvrcIndexNotFound));
    // Whether an index can be rebuilt from the records is a class property of its key engine: a main index kept by
    // the main-index token engine gets its keys from a full-text index, not from the records. (The bit-array token
    // engine's indices can be rebuilt.)
    TzvBaseIndexEngine* index = table->IndicesEngine()->biseGetIndex(number);
    if (index != nullptr && dynamic_cast<TzvMainIndexTokenKeyEngine*>(index->KeyEngine()) != nullptr &&
        !TzvMainIndexTokenKeyEngine::SupportsReindex())
      return zvSetMessage(zvrcCapabilityNotSupported, u"Rebuilding is not supported for this index");
    // The table may be a child, but folder and scope are taken from its root.
    TzvServerRootTable* root = table->Root();
    TzvServerFolder* folder = root->srtFolder();
    TzvTableScope scope = root->TableScope();
    const int64_t indexNumber = number;
    const TzvEngineArgs args = {aTableName, indexNumber, static_cast<void*>(&scope)};
    // The folder is asked before the database's extenders, and an error from the first skips the
    // second. Both are asked before the task is made, so either can still refuse the operation,
    // and the preparation then closes what it opened.
    TzvResult r = folder->sfNotify(TzvEngineAction::eaTableRebuildIndex, true, args);
    if (r == 0) r = NotifyExtenders(TzvEngineAction::eaTableRebuildIndex, true, args);
    if (r != 0) return r;
    const TzvServerTaskMakers makers = zvServerTaskMakers();
    if (!makers.RebuildIndex) return TaskMakerMissing(u"Rebuilding indices");
    aTask = makers.RebuildIndex(made.Cursor, number);
    if (aTask == nullptr) return zvrcCapabilityNotSupported;
    made.HandOver();
    return 0;
  });
}

// ---- verify checksum -----------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableVerifyChecksum(const TzvString& aTableName, const TzvString& aPassword, bool aRaw,
                                                 bool aForceRecheck, TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const TzvResult r = zvCheckValidRootTableName(aTableName, true, false); r != 0) return r;
  return sdTableVerifyChecksum(aTableName, aPassword, aRaw, aForceRecheck, aTaskInfo);
}

TzvResult TzvServerDatabase::sdTableVerifyChecksum(const TzvString& aTableName, const TzvString& aPassword, bool aRaw,
                                                   bool aForceRecheck, TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  return sdTaskFrame(aTaskInfo, u"Verifying checksums", [&](TzvServerTaskInfo*& aTask) -> TzvResult {
    // Checked here as well, since this method can be called without passing through
    // TableVerifyChecksum.
    if (TaskTableHasChildPath(aTableName)) return zvrcInvalidParameter;
    // Local copies whose addresses go to the extenders, which can therefore change them. The task
    // is made with the values as they stand after the notification, not with the caller's
    // arguments.
    bool raw = aRaw;
    bool force = aForceRecheck;
    const TzvEngineArgs args = {aTableName, static_cast<void*>(&raw), static_cast<void*>(&force)};
    if (const TzvResult r = NotifyExtenders(TzvEngineAction::eaTableVerifyChecksum, true, args); r != 0) return r;
    TzvTaskPreparation made;
    if (const TzvResult r = sdOpenPrivateDatabase(made.Database, nullptr); r != 0) return r;
    // Read-only is enough because the file is only checked, and exclusive use keeps other cursors
    // from changing it while the task runs.
    if (const TzvResult r = made.Database->sdOpenTableCursor(made.Cursor, aTableName, aPassword,
                                                             TzvOpenMode::omReadOnly, TzvShareMode::smExclusive,
                                                             atoTimeout, false);
        r != 0)
      return r;
    // Checksums belong to the root table's main file. A checksum size of 0 means that there are
    // none to verify, so the operation ends with an error instead of a task that could check
    // nothing.
    TzvBaseFile* file = made.Cursor->Table()->Root()->MainFile();
    if (file == nullptr || file->fiCheckSumSize == 0)
      return zvSetMessage(zvrcCapabilityNotSupported,
                          u"Table %s is not using an encryption engine that supports file checksums.",
                          {std::u16string_view(aTableName)});
    const TzvServerTaskMakers makers = zvServerTaskMakers();
    if (!makers.VerifyChecksum) return TaskMakerMissing(u"Verifying checksums");
    aTask = makers.VerifyChecksum(made.Cursor, raw, force);
    if (aTask == nullptr) return zvrcCapabilityNotSupported;
    made.HandOver();
    return 0;
  });
}

// ---- pack ----------------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TablePack(const TzvString& aTableName, const TzvString& aPassword,
                                       TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const TzvResult r = zvCheckValidRootTableName(aTableName, true, false); r != 0) return r;
  return sdTaskFrame(aTaskInfo, u"Packing tables", [&](TzvServerTaskInfo*& aTask) -> TzvResult {
    if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
    TzvTaskPreparation made;
    if (const TzvResult r = sdOpenPrivateDatabase(made.Database, nullptr); r != 0) return r;
    if (const TzvResult r = made.Database->sdOpenTableCursor(made.Cursor, aTableName, aPassword,
                                                             TzvOpenMode::omReadOnly, TzvShareMode::smExclusive,
                                                             atoTimeout, false);
        r != 0)
      return r;
    TzvServerRootTable* root = made.Cursor->Table()->Root();
    TzvServerFolder* folder = root->srtFolder();
    // Passed to the notifications by address and used afterwards to build the new table, so it
    // must be read before them and not read again from the root later.
    TzvTableScope scope = root->TableScope();
    const TzvEngineArgs args = {aTableName, static_cast<void*>(&scope)};
    TzvResult r = folder->sfNotify(TzvEngineAction::eaTablePack, true, args);
    if (r == 0) r = NotifyExtenders(TzvEngineAction::eaTablePack, true, args);
    if (r != 0) return r;
    const TzvString password = root->ExtractPassword();
    if (root->FileIsLink()) return zvSetMessage(zvrcTableReadOnly, zvGetErrorString(zvrcTableReadOnly));
    // The swap at the end of a pack deletes the table that snapshot readers still hold blocks of.
    if (root->srtSnapshotBlockCount > 0) return zvSetMessage(zvrcTableOpen, zvGetErrorString(zvrcTableOpen));
    // A private copy, so that clearing the read-only settings does not touch the dictionary of the
    // open table. The new table has to accept the records being copied into it.
    TzvServerDataDict dictionary;
    dictionary.Assign(root->Dictionary());
    dictionary.ForceOffReadOnly();
    {
      // The name is chosen, the table built and opened under the folder's table list lock, so that two
      // preparations never choose one name.
      const TzvPadlockGuard tables(folder->sfTablesPadlock);
      TzvString newName;
      if (r = folder->sfTableMakeUniqueName(u"$PACK", newName); r != 0) return r;
      dictionary.CheckValid(true);
      // The first argument forbids overwriting: the name was just chosen as unique, so an existing
      // table of that name must be an error and not be replaced.
      if (r = made.Database->sdTableBuild(false, newName, password, &dictionary, scope); r != 0) return r;
      made.NewTables.push_back({this, newName, password});
      TzvServerTableCursor* target = nullptr;
      if (r = made.Database->sdOpenTableCursor(target, newName, password, TzvOpenMode::omReadWrite,
                                               TzvShareMode::smExclusive, atoTimeout, false);
          r != 0)
        return r;
      made.More.push_back(target);
    }
    {
      auto* mapping = new TzvTableMapperDescriptor();
      made.Mapping.reset(mapping);
      // Source and target are the same dictionary, so matching by name pairs each table and field
      // with itself. With dlaFail, a loss of data is an error and not silently accepted.
      mapping->MapAllTablesAndFieldsByName(&dictionary, &dictionary, TzvDataLossAction::dlaFail);
    }
    const TzvServerTaskMakers makers = zvServerTaskMakers();
    if (!makers.Restructure) return TaskMakerMissing(u"Packing tables");
    // The source comes first, then the mapping, then the target. The target is the only entry in
    // More, so back() gives the cursor opened above.
    aTask = makers.Restructure(made.Cursor, made.Mapping.get(), made.More.back());
    if (aTask == nullptr) return zvrcCapabilityNotSupported;
    made.HandOver();
    return 0;
  });
}

// ---- recover -------------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableRecover(const TzvString& aTableName, const TzvString& aPassword,
                                          TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (TaskTableHasChildPath(aTableName)) return zvrcInvalidParameter;
  if (const TzvResult r = zvCheckValidRootTableName(aTableName, true, false); r != 0) return r;
  return sdTaskFrame(aTaskInfo, u"Recovering tables", [&](TzvServerTaskInfo*& aTask) -> TzvResult {
    if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
    if (const TzvResult r = NotifyExtenders(TzvEngineAction::eaTableRecover, true, {aTableName}); r != 0) return r;
    TzvTaskPreparation made;
    if (const TzvResult r = sdOpenPrivateDatabase(made.Database, nullptr); r != 0) return r;
    {
      // The source opens without its index engines, so that a damaged index does not keep its records from the
      // task.
      const TzvRecoveryOpenScope recovery;
      if (const TzvResult r = made.Database->sdOpenTableCursor(made.Cursor, aTableName, aPassword,
                                                               TzvOpenMode::omReadOnly, TzvShareMode::smExclusive,
                                                               atoTimeout, false);
          r != 0)
        return r;
    }
    TzvServerRootTable* root = made.Cursor->Table()->Root();
    TzvServerFolder* folder = root->srtFolder();
    const TzvTableScope scope = root->TableScope();
    const TzvString password = root->ExtractPassword();
    if (root->srtSnapshotBlockCount > 0) return zvSetMessage(zvrcTableOpen, zvGetErrorString(zvrcTableOpen));
    TzvDataDictionary* source = made.Cursor->Dictionary();
    TzvServerDataDict failedDictionary;
    // The table for failed records takes over only the fields of the source, while the recovered
    // table is built from the source's full dictionary.
    failedDictionary.AssignOnlyFields(source);
    {
      const TzvPadlockGuard tables(folder->sfTablesPadlock);
      // Clients find these two by name: both are overwritten.
      struct TTarget {
        TzvString Name;
        TzvDataDictionary* Dictionary;
      };
      // For a table "Orders" this builds "Orders_Recovered" first and "Orders_Failed" second. The
      // order fixes the positions in More: index 0 is the recovered table, index 1 the failed one.
      // If the second step fails, the undo also closes and deletes the first table.
      for (const TTarget& target : {TTarget{aTableName + u"_Recovered", source},
                                    TTarget{aTableName + u"_Failed", &failedDictionary}}) {
        if (const TzvResult r = made.Database->sdTableBuild(true, target.Name, password, target.Dictionary, scope);
            r != 0)
          return r;
        made.NewTables.push_back({made.Database, target.Name, password});
        TzvServerTableCursor* cursor = nullptr;
        if (const TzvResult r = made.Database->sdOpenTableCursor(cursor, target.Name, password,
                                                                 TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                                                                 atoTimeout, false);
            r != 0)
          return r;
        made.More.push_back(cursor);
      }
    }
    const TzvServerTaskMakers makers = zvServerTaskMakers();
    if (!makers.Recover) return TaskMakerMissing(u"Recovering tables");
    // The maker takes the failed table before the recovered one, so the two entries are passed in
    // the reverse of the order in which they were built. Changing the loop above means changing
    // these indexes too.
    aTask = makers.Recover(made.Cursor, made.More[1], made.More[0]);
    if (aTask == nullptr) return zvrcCapabilityNotSupported;
    made.HandOver();
    return 0;
  });
}

// ---- restructure ---------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableRestructure(const TzvString& aTableName, const TzvString& aPassword,
                                              TzvDataDictionary* aDictionary, TzvBaseTableMapperDescriptor* aMapperDesc,
                                              bool aAllowSystem, TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  // aAllowSystem affects only this check of the name. Access to a system table through the private
  // database depends on the option passed on in sdTableRestructure.
  if (const TzvResult r = zvCheckValidRootTableName(aTableName, true, aAllowSystem); r != 0) return r;
  return sdTableRestructure(aTableName, aPassword, aDictionary, aMapperDesc, aTaskInfo);
}

// Builds a new table from the caller's dictionary and gives the task a mapping that carries the
// old records over. Both descriptions are required, and a null one is refused before any lock is
// taken or database opened.
TzvResult TzvServerDatabase::sdTableRestructure(const TzvString& aTableName, const TzvString& aPassword,
                                                TzvDataDictionary* aDictionary,
                                                TzvBaseTableMapperDescriptor* aMapperDesc,
                                                TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (aDictionary == nullptr || aMapperDesc == nullptr) return zvrcInvalidParameter;
  return sdTaskFrame(aTaskInfo, u"Restructuring tables", [&](TzvServerTaskInfo*& aTask) -> TzvResult {
    if (TaskTableHasChildPath(aTableName)) return zvrcInvalidParameter;
    if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
    TzvTaskPreparation made;
    if (const TzvResult r = sdOpenPrivateDatabase(made.Database, nullptr); r != 0) return r;
    // The private database does not go by the caller's own setting, so the permission is passed on
    // as an option. This must come before the cursor is opened, as the table may itself be a
    // system table.
    if (adGetExplicitAllowSystem())
      if (const TzvResult r = made.Database->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"); r != 0) return r;
    if (const TzvResult r = made.Database->sdOpenTableCursor(made.Cursor, aTableName, aPassword,
                                                             TzvOpenMode::omReadOnly, TzvShareMode::smExclusive,
                                                             atoTimeout, false);
        r != 0)
      return r;
    TzvServerRootTable* root = made.Cursor->Table()->Root();
    TzvServerFolder* folder = root->srtFolder();
    TzvTableScope scope = root->TableScope();
    // The dictionary and the mapping go to the listeners as the caller's own objects, not as
    // copies. The password and the new table are worked out only after both notifications, so they
    // follow the dictionary as it stands then.
    const TzvEngineArgs args = {aTableName, static_cast<TzvObject*>(aDictionary), static_cast<TzvObject*>(aMapperDesc),
                                static_cast<void*>(&scope)};
    TzvResult r = folder->sfNotify(TzvEngineAction::eaTableRestructure, true, args);
    if (r == 0) r = NotifyExtenders(TzvEngineAction::eaTableRestructure, true, args);
    if (r != 0) return r;
    // The old password goes on only into a new dictionary that is encrypted.
    const TzvString password = aDictionary->EncryptionEngine().empty() ? TzvString() : root->ExtractPassword();
    if (root->srtSnapshotBlockCount > 0) return zvSetMessage(zvrcTableOpen, zvGetErrorString(zvrcTableOpen));
    if (root->FileIsLink()) return zvSetMessage(zvrcTableReadOnly, zvGetErrorString(zvrcTableReadOnly));
    {
      const TzvPadlockGuard tables(folder->sfTablesPadlock);
      TzvString newName;
      if (r = folder->sfTableMakeUniqueName(u"$REST", newName); r != 0) return r;
      if (r = made.Database->sdTableBuild(false, newName, password, aDictionary, scope); r != 0) return r;
      // Registered before the open below, so that a failure there deletes the half-prepared table.
      made.NewTables.push_back({made.Database, newName, password});
      TzvServerTableCursor* target = nullptr;
      if (r = made.Database->sdOpenTableCursor(target, newName, password, TzvOpenMode::omReadWrite,
                                               TzvShareMode::smExclusive, atoTimeout, false);
          r != 0)
        return r;
      made.More.push_back(target);
    }
    // The caller keeps its description; the task gets a copy.
    made.Mapping.reset(aMapperDesc->Duplicate());
    const TzvServerTaskMakers makers = zvServerTaskMakers();
    if (!makers.Restructure) return TaskMakerMissing(u"Restructuring tables");
    aTask = makers.Restructure(made.Cursor, made.Mapping.get(), made.More.back());
    if (aTask == nullptr) return zvrcCapabilityNotSupported;
    made.HandOver();
    return 0;
  });
}

// ---- backup --------------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableBackup(const TzvString& aTableName, const TzvString& aPassword,
                                         TzvAbstractDatabase* aTargetDatabase, TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const TzvResult r = zvCheckValidRootTableName(aTableName, true, false); r != 0) return r;
  // Before the deadline and the session lock.
  auto* target = dynamic_cast<TzvServerDatabase*>(aTargetDatabase);
  // A null target and a database of another class both end here, because dynamic_cast gives null
  // for each.
  if (target == nullptr) return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  // The preparation works on the target under this session's lock, so the target has to belong to
  // the same session.
  if (target->Session<TzvServerSession>() != Session<TzvServerSession>())
    return zvSetMessage(zvrcDifferentSessions, zvGetErrorString(zvrcDifferentSessions));
  // The copy keeps the name of the source table, so within one folder it would fall on the source
  // itself.
  if (target->sdFolder == sdFolder) return zvSetMessage(zvrcSameTable, zvGetErrorString(zvrcSameTable));
  return sdTaskFrame(aTaskInfo, u"Backing up tables", [&](TzvServerTaskInfo*& aTask) -> TzvResult {
    // Only the target has to be writable. A backup from a database that was opened read-only is
    // allowed, since the source is just read.
    if (target->sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
    const TzvEngineArgs args = {aTableName, static_cast<TzvObject*>(target)};
    if (const TzvResult r = NotifyExtenders(TzvEngineAction::eaTableBackup, true, args); r != 0) return r;
    TzvTaskPreparation made;
    // Passes on the caller's transaction context, where the other operations pass null.
    if (const TzvResult r = sdOpenPrivateDatabase(made.Database, TransContext()); r != 0) return r;
    if (const TzvResult r = made.Database->sdOpenTableCursor(made.Cursor, aTableName, aPassword,
                                                             TzvOpenMode::omReadOnly, TzvShareMode::smShared,
                                                             atoTimeout, false);
        r != 0)
      return r;
    TzvServerRootTable* root = made.Cursor->Table()->Root();
    const TzvTableScope scope = root->TableScope();
    const TzvString password = root->ExtractPassword();
    // The target's private database, through the target's session.
    if (const TzvResult r = target->sdOpenPrivateDatabase(made.TargetDatabase, nullptr); r != 0) return r;
    TzvServerDataDict dictionary;
    // Only the fields are taken over, so the copy is built without the source's indices.
    dictionary.AssignOnlyFields(root->Dictionary());
    const TzvString name = made.Cursor->sbcGetRootName();
    {
      // The lock is that of the target's folder, where the new table appears; the source's folder
      // gains no table.
      TzvServerFolder* folder = target->sdFolder;
      const TzvPadlockGuard tables(folder->sfTablesPadlock);
      dictionary.CheckValid(true);
      // Overwriting is off: if the target folder already holds a table of this name, the backup
      // fails and leaves that table alone. It is not entered in NewTables, so the undo does not
      // delete it either.
      if (const TzvResult r = made.TargetDatabase->TableBuild(false, name, password, &dictionary, scope, false);
          r != 0)
        return r;
      made.NewTables.push_back({made.TargetDatabase, name, password});
      TzvServerTableCursor* copy = nullptr;
      if (const TzvResult r = made.TargetDatabase->sdOpenTableCursor(copy, name, password, TzvOpenMode::omReadWrite,
                                                                     TzvShareMode::smExclusive, atoTimeout, false);
          r != 0)
        return r;
      made.More.push_back(copy);
    }
    {
      auto* mapping = new TzvTableMapperDescriptor();
      made.Mapping.reset(mapping);
      // Here the two sides are different dictionaries, the source's full one and the reduced one
      // of the copy, matched by table and field names.
      mapping->MapAllTablesAndFieldsByName(root->Dictionary(), &dictionary, TzvDataLossAction::dlaFail);
    }
    const TzvServerTaskMakers makers = zvServerTaskMakers();
    if (!makers.Restructure) return TaskMakerMissing(u"Backing up tables");
    aTask = makers.Restructure(made.Cursor, made.Mapping.get(), made.More.back());
    if (aTask == nullptr) return zvrcCapabilityNotSupported;
    made.HandOver();
    return 0;
  });
}
