// The table operations of a server database that finish within the request: build, delete, existence, dictionary,
// list, rename, empty, password and auto-increment value, with the dictionary iteration built on them.
//
// Each public operation checks its names first (their result is returned as it is), then sets the deadline, takes
// the session lock and runs its worker. "##" tables live in the database's mapper and are handled here; every other
// table goes to the folder, whose operations notify the folder's extenders themselves. The workers take the folder's
// table list lock before the mapper's lock, the order every path of the database keeps.
#include "zvsrServerDatabase.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvsdDataDictionary.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsdIndexDescriptor.h"
#include "zvsrBlobEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"

namespace {

// The folder's table list lock, then the mapper's lock; released in the other order.
class TzvDatabaseTablesGuard {
public:
  // Takes both locks or neither. The folder is used without a test for nil, so an operation checks
  // sdFolder before it makes a guard.
  TzvDatabaseTablesGuard(TzvServerFolder* aFolder, IzvTableMapper* aMapper)
      : dtgFolder(aFolder), dtgMapper(aMapper) {
    dtgFolder->sfTablesPadlock.Lock();
    // If LockList throws, the object was never fully constructed and its destructor will not run,
    // so the folder's lock has to be given back here before the exception goes on.
    try {
      dtgList = &dtgMapper->LockList();
    } catch (...) {
      dtgFolder->sfTablesPadlock.Unlock();
      throw;
    }
  }
  ~TzvDatabaseTablesGuard() {
    dtgMapper->UnlockList();
    dtgFolder->sfTablesPadlock.Unlock();
  }
  // A copy would release both locks a second time.
  TzvDatabaseTablesGuard(const TzvDatabaseTablesGuard&) = delete;
  TzvDatabaseTablesGuard& operator=(const TzvDatabaseTablesGuard&) = delete;

  // The list belongs to the mapper and may be read or changed just as long as the guard lives.
  TzvStringList& List() const noexcept { return *dtgList; }
  // The mapped root table of that name, or nil; aIndex its place in the list.
  TzvServerRootTable* Find(const TzvString& aName, int32_t& aIndex) const {
    // IndexOf answers a negative value for an unknown name, and aIndex then holds that value. The
    // place stays good for PutObject or Delete only while nothing else changes the list.
    aIndex = dtgList->IndexOf(aName);
    return aIndex >= 0 ? static_cast<TzvServerRootTable*>(dtgList->Objects(aIndex)) : nullptr;
  }

private:
  // The guard owns neither object; both have to outlive it.
  TzvServerFolder* dtgFolder;
  IzvTableMapper* dtgMapper;
  TzvStringList* dtgList = nullptr;
};

// Cuts a child path at its first colon: "Orders:Lines:Notes" gives "Orders". A name without a
// colon comes back unchanged, so equal lengths tell a caller that it had a root name.
TzvString DatabaseTablesRootName(const TzvString& aTableName) {
  const size_t colon = aTableName.find(u':');
  return colon == TzvString::npos ? aTableName : aTableName.substr(0, colon);
}

// An empty name and a name that begins with a space do not count as a change of the database's
// structure; see sdStructureChanged.
bool DatabaseTablesStructural(const TzvString& aName) { return !aName.empty() && aName[0] != u' '; }

// The one string of a typed value stream.
void DatabaseTablesWriteName(TzvMemoryStream& aStream, const TzvString& aName) {
  {
    // The inner block ends the writer before the stream is rewound. The flush brings the buffered
    // string into the stream first.
    TzvWriter writer(aStream);
    writer.WriteString(aName);
    writer.FlushBuffer();
  }
  // Back to the start, so that whoever reads the stream next begins at the string and not behind
  // it.
  aStream.SetPosition(0);
}

} // namespace

// ---- helpers -------------------------------------------------------------------------------------------------------

void TzvServerDatabase::sdStructureChanged(TzvResult aResult, int32_t aFolderBefore, const TzvString& aName,
                                           const TzvString& aName2) {
  // A failed operation leaves both generation values as they were.
  if (aResult != 0 || sdFolder == nullptr) return;
  const int32_t now = sdFolder->sfStructureGeneration.load();
  // With both names structural the database's own generation goes up, and the folder's value is
  // marked as seen, so that the same change is not counted again through the folder. A rename
  // passes both its names: if one of them begins with a space, the other branch is taken.
  if (DatabaseTablesStructural(aName) && DatabaseTablesStructural(aName2)) {
    ++sdStructureGeneration;
    // Example for the other branch: the database last saw 7 and the folder stood at 7 before the
    // operation. If it is now 8, 8 is taken over and the database's own generation stays. If it is
    // now 9, someone else changed it too, and 7 is kept so that the difference remains visible.
    // Had the database last seen 5, nothing would be taken over, as an older change is still
    // waiting to be noticed.
    sdFolderStructureGeneration = now;
  } else if (sdFolderStructureGeneration == aFolderBefore) {
    // Only what this operation moved is taken over; a change of another database still shows on the next read.
    if (now - aFolderBefore <= 1) sdFolderStructureGeneration = now;
  }
}

// Build, delete and empty report a false result as zvrcTableOpen and leave the list entry alone.
// After a true result they no longer touch the table, but replace or delete its entry in the
// mapper's list.
bool TzvServerDatabase::sdTryCloseTable(TzvServerRootTable* aTable) {
  return sdFolder->sfTryCloseTable(aTable, true, true);
}

// Opens a cursor for the table operations that work through one. On success the caller owns
// aCursor and has to free it, which the holder below does; on a failure aCursor is nil.
TzvResult TzvServerDatabase::sdOpenTableCursor(TzvServerTableCursor*& aCursor, const TzvString& aTableName,
                                               const TzvString& aPassword, TzvOpenMode aOpenMode,
                                               TzvShareMode aShareMode, uint32_t aTimeout, bool aInternal) {
  aCursor = nullptr;
  TzvAbstractCursor* cursor = nullptr;
  const TzvResult r = sdCursorOpen(cursor, aTableName, aPassword, false, aOpenMode, aShareMode, false, aTimeout, u"",
                                   -1, aInternal, sdIsCache);
  if (r != 0) return r;
  // The general open hands out an abstract cursor, while the operations need the table cursor's
  // own methods. A cursor of another class gives nil here and is freed below, since the caller
  // would not get to see it.
  aCursor = dynamic_cast<TzvServerTableCursor*>(cursor);
  if (aCursor == nullptr) {
    // A cursor source answered for a name that is no table: a table operation has nothing to work on.
    if (cursor != nullptr) cursor->Free();
    return zvsrRootTableNotFound(DatabaseTablesRootName(aTableName));
  }
  return 0;
}

namespace {

// Frees the internal cursor of a table operation on every path.
struct TzvDatabaseTablesCursorHolder {
  // Handed to sdOpenTableCursor as its out parameter, so the holder owns the cursor from the
  // moment it exists. Code that frees the cursor earlier must set this back to nil, or it is freed
  // twice.
  TzvServerTableCursor* Cursor = nullptr;
  ~TzvDatabaseTablesCursorHolder() {
    if (Cursor != nullptr) Cursor->Free();
  }
};

} // namespace

// ---- build ---------------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableBuild(bool aOverWrite, const TzvString& aTableName, const TzvString& aPassword,
                                        TzvDataDictionary* aDictionary, TzvTableScope aTableScope,
                                        bool aAllowSystem) {
  // An empty name skips the check here and goes on to the worker.
  if (!aTableName.empty())
    if (const TzvResult r = zvCheckValidRootTableName(aTableName, false, aAllowSystem); r != 0) return r;
  // Has to come before CheckValid, which is called through this pointer.
  if (aDictionary == nullptr) return zvrcInvalidParameter;
  // An invalid dictionary raises to the caller, before the deadline is set.
  aDictionary->CheckValid(true);
  return atoPublicOperation(false, [&] {
    return sdTableBuild(aOverWrite, aTableName, aPassword, aDictionary, aTableScope);
  });
}

// Creates the table where its scope puts it: a tsTempDatabase table goes into the mapper's list,
// the others are built by the folder. With aOverWrite an existing table of the name is closed and
// replaced.
TzvResult TzvServerDatabase::sdTableBuild(bool aOverWrite, const TzvString& aTableName, const TzvString& aPassword,
                                          TzvDataDictionary* aDictionary, TzvTableScope aTableScope) {
  if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  // Only tsPersistent is refined by the name and the folder; a caller who asks for a temporary
  // scope keeps it. The name test for tsTempDatabase comes first, so such a table stays with this
  // database even in a folder that is in memory only.
  TzvTableScope scope = aTableScope;
  if (scope == TzvTableScope::tsPersistent) {
    if (zvTableNameIsTempDatabase(aTableName))
      scope = TzvTableScope::tsTempDatabase;
    else if (sdFolder->InMemOnly() || zvTableNameIsTempGlobal(aTableName))
      scope = TzvTableScope::tsTempGlobal;
  }
  auto* dictArg = static_cast<TzvObject*>(aDictionary);
  // The scope is passed by address and read again below, so an extender that writes to it in the
  // before-call decides where the table is made.
  if (const TzvResult veto = NotifyExtenders(TzvEngineAction::eaTableBuild, true,
                                             {aOverWrite, aTableName, dictArg, static_cast<void*>(&scope)});
      veto != 0)
    return veto;
  // Read before the folder is changed, so that sdStructureChanged can tell how far this operation
  // moved it.
  const int32_t folderBefore = sdFolder->sfStructureGeneration.load();
  TzvResult r = 0;
  {
    TzvDatabaseTablesGuard tables(sdFolder, sdTables.Get());
    int32_t index = -1;
    TzvServerRootTable* mapped = tables.Find(aTableName, index);
    // From here on a mapped table of the name implies aOverWrite, which is why the closes below do
    // not ask again.
    if (mapped != nullptr && !aOverWrite) return zvrcTableExists;
    const bool temporary = scope == TzvTableScope::tsTempGlobal || scope == TzvTableScope::tsTempDatabase;
    // A zero result of sfTableExists means that the table is there. The test is made here for
    // temporary tables; for the others aOverWrite goes to sfTableBuild.
    if (temporary && !aOverWrite && sdFolder->sfTableExists(aTableName) == 0) return zvrcTableExists;
    if (scope == TzvTableScope::tsTempDatabase) {
      TzvServerRootTable* table = nullptr;
      r = sdFolder->sfCreateTable(u"", aPassword, table, scope, aDictionary, false);
      if (r != 0) return r;
      // Until the list has taken the new table, nothing else refers to it. The refusal of the
      // close and the exception path therefore both free it.
      try {
        table->srtRename(aTableName);
        if (mapped == nullptr) {
          tables.List().AddObject(aTableName, table);
        } else if (sdTryCloseTable(mapped)) {
          // Puts the new table in the place of the closed one; the entry keeps its name and
          // position.
          tables.List().PutObject(index, table);
        } else {
          table->Free();
          return zvrcTableOpen;
        }
      } catch (...) {
        table->Free();
        throw;
      }
    } else {
      // The name leaves the mapper and goes to the folder. An entry left behind would hide the new
      // table, because lookups ask the mapper first.
      if (mapped != nullptr) {
        if (!sdTryCloseTable(mapped)) return zvrcTableOpen;
        tables.List().Delete(index);
      }
      r = sdFolder->sfTableBuild(aOverWrite, aTableName, aPassword, false, aDictionary, scope);
    }
    // Not reached by the early returns above, which end the operation without a structure change
    // to record.
    sdStructureChanged(r, folderBefore, aTableName);
  }
  // The after-call is made when both locks are released, and only for a table that was really
  // built.
  if (r == 0)
    NotifyExtenders(TzvEngineAction::eaTableBuild, false,
                    {aOverWrite, aTableName, dictArg, static_cast<void*>(&scope)});
  return r;
}

// ---- delete --------------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableDelete(const TzvString& aTableName, const TzvString& aPassword) {
  if (const TzvResult r = zvCheckValidRootTableName(aTableName, true, false); r != 0) return r;
  return atoPublicOperation(false, [&] { return sdTableDelete(aTableName, aPassword); });
}

// Deletes a mapped table by closing it and dropping its entry; any other name is passed to the
// folder. Both happen under the two locks, so the answer of Find still holds when the table goes.
TzvResult TzvServerDatabase::sdTableDelete(const TzvString& aTableName, const TzvString& aPassword) {
  TzvUnicodeStrings passwords;
  // The passwords are put together before anything is locked, notified or changed, so a failure
  // here has no effects to undo.
  if (const TzvResult pr = sdBuildPasswords(aTableName, aPassword, passwords); pr != 0) return pr;
  if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  const int32_t folderBefore = sdFolder->sfStructureGeneration.load();
  TzvResult r = 0;
  {
    TzvDatabaseTablesGuard tables(sdFolder, sdTables.Get());
    int32_t index = -1;
    if (TzvServerRootTable* mapped = tables.Find(aTableName, index); mapped != nullptr) {
      // A copy of the scope for the before-call. The after-call below is shared with the folder's
      // tables and passes the name alone.
      TzvTableScope scope = mapped->TableScope();
      if (const TzvResult veto =
              NotifyExtenders(TzvEngineAction::eaTableDelete, true, {aTableName, static_cast<void*>(&scope)});
          veto != 0)
        return veto;
      // The order counts: an extender's veto is reported before a wrong password, and a wrong
      // password before a table in use. Closing comes last because it cannot be taken back.
      if (const TzvResult pw = mapped->srtAuthenticatePassword(passwords); pw != 0) return pw;
      if (!sdTryCloseTable(mapped)) return zvrcTableOpen;
      // A temporary table has no files: closing it was the whole work.
      tables.List().Delete(index);
    } else {
      if (const TzvResult veto = NotifyExtenders(TzvEngineAction::eaTableDelete, true, {aTableName}); veto != 0)
        return veto;
      // No password check is made on this side; the passwords go along for the folder to use.
      r = sdFolder->sfTableDelete(aTableName, passwords, false);
    }
  }
  if (r == 0) NotifyExtenders(TzvEngineAction::eaTableDelete, false, {aTableName});
  sdStructureChanged(r, folderBefore, aTableName);
  return r;
}

// ---- existence -----------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableExists(const TzvString& aTableName, const TzvString& aPassword, bool& aExists,
                                         bool aAllowSystem) {
  // Set first, so that an empty name, a refused name or a veto leaves the caller with false.
  aExists = false;
  if (aTableName.empty()) return 0;
  if (const TzvResult r = zvCheckValidTableName(aTableName, true, aAllowSystem); r != 0) return r;
  return atoPublicOperation(false, [&]() -> TzvResult {
    // Extenders get the address of the caller's flag and so see the answer itself in the
    // after-call.
    const TzvEngineArg exists = static_cast<void*>(&aExists);
    if (const TzvResult veto = NotifyExtenders(TzvEngineAction::eaTableExists, true, {aTableName, exists});
        veto != 0)
      return veto;
    // A missing table is an answer and not an error: zvrcObjectNotFound becomes 0 with aExists
    // false. Another error is returned as it is and gets no after-call.
    TzvResult r = sdTableExists(aTableName, aPassword, false);
    if (r == 0)
      aExists = true;
    else if (r == zvrcObjectNotFound)
      r = 0;
    if (r == 0) NotifyExtenders(TzvEngineAction::eaTableExists, false, {aTableName, exists});
    return r;
  });
}

// Returns 0 if the table exists and zvrcObjectNotFound if not. A path is answered in two steps:
// first its root by name, then the child by resolving the whole path.
TzvResult TzvServerDatabase::sdTableExists(const TzvString& aTableName, const TzvString& aPassword,
                                           bool aForServer) {
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  TzvDatabaseTablesGuard tables(sdFolder, sdTables.Get());
  const TzvString root = DatabaseTablesRootName(aTableName);
  int32_t index = -1;
  // The folder is asked only when the mapper does not know the name.
  const bool exists = tables.Find(root, index) != nullptr || sdFolder->sfTableExists(root) == 0;
  if (!exists) return zvrcObjectNotFound;
  // Equal lengths mean that no colon was cut off, so the root was all that was asked for.
  if (root.size() == aTableName.size()) return 0;
  // A child path: the parent is opened to resolve it.
  TzvServerBaseTable* table = nullptr;
  bool readOnly = false;
  // Runs with both locks still held, so the root just found cannot be deleted or renamed through
  // this database before the path is resolved.
  const TzvResult r = sdGetTable(table, aTableName, aPassword, aForServer, readOnly, false, sdIsCache);
  // Turned into the code that TableExists reads as "does not exist". Without it a missing child
  // would come back as an error, while a missing root gives plain false.
  return r == zvrcTableNotFound ? zvrcObjectNotFound : r;
}

// ---- dictionary ----------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableGetDictionary(const TzvString& aTableName, const TzvString& aPassword,
                                                TzvDataDictionary* aDictionary) {
  if (const TzvResult r = zvCheckValidRootTableName(aTableName, true, false); r != 0) return r;
  if (aDictionary == nullptr) return zvrcInvalidParameter;
  return atoPublicOperation(false, [&] { return sdTableGetDictionary(aTableName, aPassword, aDictionary); });
}

// Fills the caller's dictionary, from the open table if the mapper has it and otherwise through
// the folder. sdIterateDictionaries calls this directly, without the checks of the public
// operation.
TzvResult TzvServerDatabase::sdTableGetDictionary(const TzvString& aTableName, const TzvString& aPassword,
                                                  TzvDataDictionary* aDictionary) {
  if (aDictionary == nullptr) return zvrcInvalidParameter;
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  auto* dictArg = static_cast<TzvObject*>(aDictionary);
  if (const TzvResult veto = NotifyExtenders(TzvEngineAction::eaTableGetDictionary, true, {aTableName, dictArg});
      veto != 0)
    return veto;
  TzvUnicodeStrings passwords;
  if (const TzvResult pr = sdBuildPasswords(aTableName, aPassword, passwords); pr != 0) return pr;
  {
    // The locks keep the mapped table in place until its dictionary has been assigned to the
    // caller's.
    TzvDatabaseTablesGuard tables(sdFolder, sdTables.Get());
    int32_t index = -1;
    if (TzvServerRootTable* mapped = tables.Find(aTableName, index); mapped != nullptr) {
      if (const TzvResult pw = mapped->srtAuthenticatePassword(passwords); pw != 0) return pw;
      aDictionary->Assign(mapped->Dictionary());
      // This after-call runs with both locks held, unlike the one for the folder's tables below.
      NotifyExtenders(TzvEngineAction::eaTableGetDictionary, false, {aTableName, dictArg});
      return 0;
    }
  }
  // The guard's block has ended, so the folder is called without the locks taken here.
  const TzvResult r = sdFolder->sfTableGetDictionary(aTableName, passwords, false, aDictionary);
  if (r == 0) NotifyExtenders(TzvEngineAction::eaTableGetDictionary, false, {aTableName, dictArg});
  return r;
}

// ---- list ----------------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableGetList(TzvStringList& aList) {
  const bool allowSystem = adGetExplicitAllowSystem();
  return atoPublicOperation(false, [&] { return sdTableGetList(aList, allowSystem); });
}

// Joins the folder's tables with the mapped ones in a work list and then fills aList in one go.
// Without a folder or after a veto aList is left empty.
TzvResult TzvServerDatabase::sdTableGetList(TzvStringList& aList, bool aAllowSystem) {
  aList.BeginUpdate();
  // Ends the update on each way out, including the early returns and exceptions.
  struct TzvEndListUpdate {
    TzvStringList& List;
    ~TzvEndListUpdate() { List.EndUpdate(); }
  } endUpdate{aList};
  aList.Clear();
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  const TzvEngineArg listArg = &aList;
  if (const TzvResult veto = NotifyExtenders(TzvEngineAction::eaTableGetList, true, {listArg}); veto != 0)
    return veto;
  // Sorted and blind to case, with duplicates ignored: if the folder gives "Orders" and the mapper
  // "ORDERS", a single entry remains. The folder's names are added first, so its spelling is the
  // one kept.
  TzvStringList work(false);
  work.SetSorted(true);
  work.SetDuplicates(TzvDuplicates::dupIgnore);
  work.SetCaseSensitive(false);
  TzvResult r = 0;
  {
    // One hold for both sources, so that a table is not missed or counted twice while it moves
    // between them.
    TzvDatabaseTablesGuard tables(sdFolder, sdTables.Get());
    r = sdFolder->sfTableGetList(work);
    const TzvStringList& mapped = tables.List();
    for (int32_t i = 0; i < mapped.Count(); ++i) work.Add(mapped.Strings(i));
  }
  // Goes backwards because Delete moves the later entries down. With 5 names and entry 3 deleted,
  // the old entry 4 becomes 3, which was checked already, and the loop goes on at 2.
  for (int32_t i = work.Count() - 1; i >= 0; --i)
    if (zvCheckValidRootTableName(work.Strings(i), false, aAllowSystem) != 0) work.Delete(i);
  aList.AddStrings(work);
  if (r == 0) NotifyExtenders(TzvEngineAction::eaTableGetList, false, {listArg});
  return r;
}

// ---- rename --------------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableRename(const TzvString& aOldName, const TzvString& aNewName,
                                         const TzvString& aPassword) {
  // The old name has to pass the check; an empty new name is let through, and the worker deals
  // with it after the extenders were asked.
  if (const TzvResult r = zvCheckValidRootTableName(aOldName, true, false); r != 0) return r;
  if (!aNewName.empty())
    if (const TzvResult r = zvCheckValidRootTableName(aNewName, false, false); r != 0) return r;
  return atoPublicOperation(false, [&] { return sdTableRename(aOldName, aNewName, aPassword); });
}

// Renames in two steps: first the table itself, in the mapper or the folder, then the name stored
// inside the table. The second step opens the table by its new name, so it can come only after the
// first.
TzvResult TzvServerDatabase::sdTableRename(const TzvString& aOldName, const TzvString& aNewName,
                                           const TzvString& aPassword) {
  TzvUnicodeStrings passwords;
  if (const TzvResult pr = sdBuildPasswords(aOldName, aPassword, passwords); pr != 0) return pr;
  if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  const int32_t folderBefore = sdFolder->sfStructureGeneration.load();
  TzvResult r = 0;
  {
    TzvDatabaseTablesGuard tables(sdFolder, sdTables.Get());
    int32_t index = -1;
    if (TzvServerRootTable* mapped = tables.Find(aOldName, index); mapped != nullptr) {
      TzvTableScope scope = mapped->TableScope();
      if (const TzvResult veto = NotifyExtenders(TzvEngineAction::eaTableRename, true,
                                                 {aOldName, aNewName, static_cast<void*>(&scope)});
          veto != 0)
        return veto;
      // A variable of its own, as index must keep the place of the old name for the Delete below.
      int32_t taken = -1;
      if (aNewName.empty()) return zvrcInvalidTableName;
      // The new name has to be free in the mapper and in the folder alike, or two tables would
      // answer to it.
      if (tables.Find(aNewName, taken) != nullptr || sdFolder->sfTableExists(aNewName) == 0) return zvrcTableExists;
      if (const TzvResult pw = mapped->srtAuthenticatePassword(passwords); pw != 0) return pw;
      mapped->srtRename(aNewName);
      // The table object stays the same and only its entry is made anew, so that the list files it
      // under the new name. Delete takes the entry out first, while index is still right.
      tables.List().Delete(index);
      tables.List().AddObject(aNewName, mapped);
    } else {
      if (const TzvResult veto = NotifyExtenders(TzvEngineAction::eaTableRename, true, {aOldName, aNewName});
          veto != 0)
        return veto;
      r = sdFolder->sfTableRename(aOldName, aNewName, passwords, false);
    }
  }
  if (r == 0) {
    // Extenders hear of the rename before the stored name is written, and with the locks already
    // released.
    NotifyExtenders(TzvEngineAction::eaTableRename, false, {aOldName, aNewName});
    // The stored name follows, so that the name check of a later open agrees with the new name.
    TzvDatabaseTablesCursorHolder holder;
    // Exclusive, and marked as internal. The timeout is a fixed 10000 here, where the other
    // operations pass atoTimeout.
    r = sdOpenTableCursor(holder.Cursor, aNewName, aPassword, TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                          10000, true);
    if (r == 0) {
      TzvMemoryStream stream;
      DatabaseTablesWriteName(stream, aNewName);
      r = holder.Cursor->sbcTableStreamWrite(u"$TableName", &stream, true);
    }
  }
  // Both names count: the change is structural only if neither is empty or begins with a space.
  sdStructureChanged(r, folderBefore, aOldName, aNewName);
  return r;
}

// ---- empty ---------------------------------------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableEmpty(const TzvString& aTableName, const TzvString& aPassword) {
  if (const TzvResult r = zvCheckValidRootTableName(aTableName, true, false); r != 0) return r;
  return atoPublicOperation(false, [&] { return sdTableEmpty(aTableName, aPassword); });
}

// Empties a mapped table by putting a new one with the same dictionary, password and scope in its
// place; the folder empties its own tables. The structure stays as it was, so no generation is
// recorded.
TzvResult TzvServerDatabase::sdTableEmpty(const TzvString& aTableName, const TzvString& aPassword) {
  TzvUnicodeStrings passwords;
  if (const TzvResult pr = sdBuildPasswords(aTableName, aPassword, passwords); pr != 0) return pr;
  if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
  if (sdFolder == nullptr) return zvrcObjectNotFound;
  TzvResult r = 0;
  {
    TzvDatabaseTablesGuard tables(sdFolder, sdTables.Get());
    int32_t index = -1;
    if (TzvServerRootTable* mapped = tables.Find(aTableName, index); mapped != nullptr) {
      TzvTableScope scope = mapped->TableScope();
      if (const TzvResult veto =
              NotifyExtenders(TzvEngineAction::eaTableEmpty, true, {aTableName, static_cast<void*>(&scope)});
          veto != 0)
        return veto;
      // Refused before the password is looked at and before a replacement is made.
      if (mapped->FileIsLink()) return zvrcTableReadOnly;
      if (const TzvResult pw = mapped->srtAuthenticatePassword(passwords); pw != 0) return pw;
      // The new table is made from a copy first, so that a failed close leaves the old one whole.
      TzvServerDataDict dict;
      // Dictionary, password and the ForServer flag are all read from the old table now, since it
      // may not be used once sdTryCloseTable has succeeded.
      dict.Assign(mapped->Dictionary());
      const TzvString password = mapped->ExtractPassword();
      TzvServerRootTable* table = nullptr;
      r = sdFolder->sfCreateTable(u"", password, table, scope, &dict, mapped->ForServer());
      if (r != 0) return r;
      // The replacement belongs to this code until PutObject has stored it, so a refused close and
      // an exception both free it.
      try {
        table->srtRename(aTableName);
        if (!sdTryCloseTable(mapped)) {
          table->Free();
          return zvrcTableOpen;
        }
        // The index from Find still fits, because the list has been locked and unchanged since.
        tables.List().PutObject(index, table);
      } catch (...) {
        table->Free();
        throw;
      }
    } else {
      if (const TzvResult veto = NotifyExtenders(TzvEngineAction::eaTableEmpty, true, {aTableName}); veto != 0)
        return veto;
      r = sdFolder->sfTableEmpty(aTableName, passwords, false);
    }
  }
  if (r == 0) NotifyExtenders(TzvEngineAction::eaTableEmpty, false, {aTableName});
  return r;
}

// ---- structure changes through a cursor ----------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableAddField(const TzvString& aTableName, const TzvString& aPassword,
                                           TzvFieldDescriptor* aFieldDesc) {
  if (const TzvResult r = zvCheckValidTableName(aTableName, true, false); r != 0) return r;
  if (aFieldDesc == nullptr) return zvrcInvalidParameter;
  return atoPublicOperation(false, [&]() -> TzvResult {
    if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
    TzvDatabaseTablesCursorHolder holder;
    // Opened exclusively, since the structure is about to change under whoever else would have the
    // table open.
    if (const TzvResult r = sdOpenTableCursor(holder.Cursor, aTableName, aPassword, TzvOpenMode::omReadWrite,
                                              TzvShareMode::smExclusive, atoTimeout, false);
        r != 0)
      return r;
    // Taken while the cursor is there to ask; it is needed after the cursor is gone.
    TzvServerRootTable* root = holder.Cursor->Table()->Root();
    TzvTableScope scope = root->TableScope();
    // The scope is known only once the table is open. The holder closes the cursor on this return.
    if (scope != TzvTableScope::tsPersistent) return zvrcCapabilityNotSupported;
    // Held through notifying, changing and closing, so that no other session opens the table in between.
    TzvServerFolder* folder = root->srtFolder();
    TzvPadlockGuard tables(folder->sfTablesPadlock);
    auto* fieldArg = static_cast<TzvObject*>(aFieldDesc);
    const TzvEngineArgs args = {aTableName, fieldArg, static_cast<void*>(&scope)};
    // The folder is asked first and the database's extenders second; the after-calls run the other
    // way round. A refusal by either skips the change, and a failed change skips both after-calls.
    TzvResult r = folder->sfNotify(TzvEngineAction::eaTableAddField, true, args);
    if (r == 0) {
      r = NotifyExtenders(TzvEngineAction::eaTableAddField, true, args);
      if (r == 0) {
        r = holder.Cursor->stcAddField(aFieldDesc);
        if (r == 0) NotifyExtenders(TzvEngineAction::eaTableAddField, false, args);
      }
      if (r == 0) folder->sfNotify(TzvEngineAction::eaTableAddField, false, args);
    }
    // The cursor goes before its table. Closing it may already have ended the root table, so below
    // the pointer is only compared with the folder's list, and the table is freed just if it is
    // still listed there.
    holder.Cursor->Free();
    // Keeps the holder from freeing the cursor a second time.
    holder.Cursor = nullptr;
    // The next open reads the new structure from the files.
    if (folder->sfTables.IndexOfObject(root) >= 0) root->Free();
    return r;
  });
}

// Opens the table for this one change and closes it again through the holder. Unlike TableAddField
// it takes tables of any scope and passes the scope on to the extenders.
TzvResult TzvServerDatabase::TableAddIndex(const TzvString& aTableName, const TzvString& aPassword,
                                           TzvIndexDescriptor* aIndexDesc, bool aNewDefault) {
  if (const TzvResult r = zvCheckValidTableName(aTableName, true, false); r != 0) return r;
  if (aIndexDesc == nullptr) return zvrcInvalidParameter;
  return atoPublicOperation(false, [&]() -> TzvResult {
    if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
    TzvDatabaseTablesCursorHolder holder;
    if (const TzvResult r = sdOpenTableCursor(holder.Cursor, aTableName, aPassword, TzvOpenMode::omReadWrite,
                                              TzvShareMode::smExclusive, atoTimeout, false);
        r != 0)
      return r;
    return sdAddIndexOn(holder.Cursor, aTableName, aIndexDesc, aNewDefault);
  });
}

// The same change on a cursor that the caller already has open. The cursor stays the caller's and
// is not freed here.
TzvResult TzvServerDatabase::TableAddIndexOn(TzvServerTableCursor* aCursor, TzvIndexDescriptor* aIndexDesc,
                                             bool aNewDefault) {
  // A cursor of another database is refused, because the read-only check and the extenders used
  // below are those of this one.
  if (aCursor == nullptr || aIndexDesc == nullptr || aCursor->Database() != this) return zvrcInvalidParameter;
  if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
  // This path does not go through atoPublicOperation, so it turns exceptions into result codes
  // itself.
  try {
    return sdAddIndexOn(aCursor, aCursor->sbcGetRootName(), aIndexDesc, aNewDefault);
  } catch (const Exception&) {
    return asoConvertException(std::current_exception());
  }
}

// The checks of an index change (the folder's and the extenders' before-calls, which refuse what the user's rights
// do not allow), the change, then the after-calls.
TzvResult TzvServerDatabase::sdIndexChange(TzvServerTableCursor* aCursor, TzvEngineAction aAction,
                                           const TzvEngineArgs& aBefore, const TzvEngineArgs& aAfter,
                                           const std::function<TzvResult()>& aChange) {
  // Without a folder its two notifications are left out and the database's extenders alone decide.
  TzvServerFolder* folder = aCursor->Table()->Root()->srtFolder();
  TzvResult r = folder != nullptr ? folder->sfNotify(aAction, true, aBefore) : 0;
  if (r == 0) {
    // Example: the folder agrees and an extender refuses. The change is not run, no after-call is
    // made on either side, and the extender's code is returned.
    r = NotifyExtenders(aAction, true, aBefore);
    if (r == 0) {
      r = aChange();
      if (r == 0) NotifyExtenders(aAction, false, aAfter);
    }
    if (r == 0 && folder != nullptr) folder->sfNotify(aAction, false, aAfter);
  }
  return r;
}

// Shared by both ways of adding an index. The scope is passed by address, so it has to live until
// sdIndexChange has made the last after-call; here it does, as a local of this method.
TzvResult TzvServerDatabase::sdAddIndexOn(TzvServerTableCursor* aCursor, const TzvString& aTableName,
                                          TzvIndexDescriptor* aIndexDesc, bool aNewDefault) {
  TzvTableScope scope = aCursor->Table()->Root()->TableScope();
  auto* indexArg = static_cast<TzvObject*>(aIndexDesc);
  const TzvEngineArgs args = {aTableName, indexArg, aNewDefault, static_cast<void*>(&scope)};
  return sdIndexChange(aCursor, TzvEngineAction::eaTableAddIndex, args, args,
                       [&] { return aCursor->stcAddIndex(aIndexDesc, aNewDefault); });
}

TzvResult TzvServerDatabase::TableDropIndex(const TzvString& aTableName, const TzvString& aPassword,
                                            const TzvString& aIndexName, int32_t aIndexID) {
  if (const TzvResult r = zvCheckValidTableName(aTableName, true, false); r != 0) return r;
  // An empty index name is allowed, and the index number then goes on together with it.
  if (!aIndexName.empty())
    if (const TzvResult r = zvCheckValidIdent(aIndexName, zvrcInvalidIndexName, false, false); r != 0) return r;
  return atoPublicOperation(false, [&]() -> TzvResult {
    if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
    TzvDatabaseTablesCursorHolder holder;
    if (const TzvResult r = sdOpenTableCursor(holder.Cursor, aTableName, aPassword, TzvOpenMode::omReadWrite,
                                              TzvShareMode::smExclusive, atoTimeout, false);
        r != 0)
      return r;
    return sdDropIndexOn(holder.Cursor, aTableName, aIndexName, aIndexID);
  });
}

// The counterpart of TableAddIndexOn: the cursor is the caller's, must be of this database, and
// stays open.
TzvResult TzvServerDatabase::TableDropIndexOn(TzvServerTableCursor* aCursor, const TzvString& aIndexName,
                                              int32_t aIndexID) {
  if (aCursor == nullptr || aCursor->Database() != this) return zvrcInvalidParameter;
  if (!aIndexName.empty())
    if (const TzvResult r = zvCheckValidIdent(aIndexName, zvrcInvalidIndexName, false, false); r != 0) return r;
  if (sdOpenMode == TzvOpenMode::omReadOnly) return zvrcDatabaseReadOnly;
  try {
    return sdDropIndexOn(aCursor, aCursor->sbcGetRootName(), aIndexName, aIndexID);
  } catch (const Exception&) {
    return asoConvertException(std::current_exception());
  }
}

// Name and number are both handed on; stcDropIndex settles which index they mean.
TzvResult TzvServerDatabase::sdDropIndexOn(TzvServerTableCursor* aCursor, const TzvString& aTableName,
                                           const TzvString& aIndexName, int32_t aIndexID) {
  TzvTableScope scope = aCursor->Table()->Root()->TableScope();
  // Widened for the argument list of the extenders; the change itself uses the original 32-bit
  // number.
  const int64_t indexID = aIndexID;
  const TzvEngineArgs before = {aTableName, aIndexName, indexID, static_cast<void*>(&scope)};
  // The after-call goes without the scope, so an extender may not expect the same number of
  // arguments in both calls.
  const TzvEngineArgs after = {aTableName, aIndexName, indexID};
  return sdIndexChange(aCursor, TzvEngineAction::eaTableDropIndex, before, after,
                       [&] { return aCursor->stcDropIndex(aIndexName, aIndexID); });
}

// ---- password and auto-increment value -----------------------------------------------------------------------------

TzvResult TzvServerDatabase::TableChangePassword(const TzvString& aTableName, const TzvString& aOldPassword,
                                                 const TzvString& aNewPassword) {
  if (const TzvResult r = zvCheckValidRootTableName(aTableName, true, false); r != 0) return r;
  return atoPublicOperation(false, [&]() -> TzvResult {
    // The old password opens the table, so a failure to open ends the operation before the
    // password is touched. The share mode is smShared, where the structure changes above ask for
    // smExclusive.
    TzvDatabaseTablesCursorHolder holder;
    const TzvResult r = sdOpenTableCursor(holder.Cursor, aTableName, aOldPassword, TzvOpenMode::omReadWrite,
                                          TzvShareMode::smShared, atoTimeout, false);
    if (r != 0) return r;
    return holder.Cursor->sbcChangePassword(aNewPassword);
  });
}

TzvResult TzvServerDatabase::TableAutoIncGet(const TzvString& aTableName, const TzvString& aPassword,
                                             uint32_t& aValue) {
  // Cleared first, so that the caller reads 0 after a failure and not an old value.
  aValue = 0;
  if (const TzvResult r = zvCheckValidTableName(aTableName, true, false); r != 0) return r;
  return atoPublicOperation(false, [&]() -> TzvResult {
    TzvDatabaseTablesCursorHolder holder;
    // Reading the value needs no more than a read-only, shared open.
    const TzvResult r = sdOpenTableCursor(holder.Cursor, aTableName, aPassword, TzvOpenMode::omReadOnly,
                                          TzvShareMode::smShared, atoTimeout, false);
    if (r != 0) return r;
    aValue = holder.Cursor->sbcAutoIncGet();
    return TzvResult(0);
  });
}

// ---- dictionaries --------------------------------------------------------------------------------------------------

TzvIteratorResult TzvServerDatabase::sdIterateDictionaries(TzvDictionaryIterator aIterator, bool aAllowSystem,
                                                           bool aIgnoreError, void* aCookie) {
  // Errors are thrown here, since the return value is taken by the iterator's own result.
  if (sdFolder == nullptr) throw EzvServerException(zvrcObjectNotFound);
  // Held over the whole loop, so that the open tables found below stay valid while the iterator
  // uses their dictionaries. sdTableGetList and sdTableGetDictionary take the same locks again on
  // this thread, so both locks have to allow that. The iterator, too, runs with them held.
  TzvDatabaseTablesGuard tables(sdFolder, sdTables.Get());
  TzvStringList names(false);
  if (const TzvResult r = sdTableGetList(names, aAllowSystem); r != 0) throw EzvServerException(r);
  TzvIteratorResult result = TzvIteratorResult::irContinue;
  for (int32_t i = 0; i < names.Count(); ++i) {
    const TzvString& name = names.Strings(i);
    int32_t index = -1;
    // An open table is looked for in the mapper first and then in the folder; only a table found
    // in neither has its dictionary read.
    TzvServerRootTable* open = tables.Find(name, index);
    if (open == nullptr) open = sdFolder->sfFindTable(name);
    if (open != nullptr) {
      // The iterator gets the dictionary of the open table itself and not a copy, so a change made
      // to it would reach the table.
      result = aIterator(open->Dictionary(), aCookie);
    } else {
      // Lives for this one round; the iterator must not keep the pointer.
      TzvServerDataDict dict;
      const TzvResult r = sdTableGetDictionary(name, u"", &dict);
      if (r != 0) {
        // The table is passed over and the loop goes on, with result still holding the last
        // iterator's answer.
        if (aIgnoreError) continue;
        throw EzvServerException(r);
      }
      result = aIterator(&dict, aCookie);
    }
    if (result == TzvIteratorResult::irStop) break;
  }
  return result;
}

// Appends to aList without clearing it. Errors are ignored for single tables, so one whose
// dictionary cannot be read is missing from the list and does not fail the call.
TzvResult TzvServerDatabase::sdTablesRequiringPack(TzvUnicodeStrings& aList) {
  return atoPublicOperation(false, [&]() -> TzvResult {
    sdIterateDictionaries(
        [&](TzvDataDictionary* aDictionary, void*) {
          if (aDictionary->RequiresPack()) aList.push_back(aDictionary->BaseName());
          return TzvIteratorResult::irContinue;
        },
        adGetExplicitAllowSystem(), true, nullptr);
    return TzvResult(0);
  });
}
