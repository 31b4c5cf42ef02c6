/*
 * Manages the tables of one database folder, on disk or in memory, from lookup and listing to
 * creation, rename and deletion. Named open tables sit in sfTables under sfTablesPadlock, unnamed
 * temporary ones in a linked list under sfUnnamedPadlock, and both count when the folder is tested
 * for inactivity. A change asks the extenders first, checks write access, closes the open table,
 * works on the files and then tells the extenders. Emptying goes through building, and building
 * over an existing table through deleting, so one thread takes sfTablesPadlock several times in
 * nested calls. Converted turns exceptions from this work into result codes.
 */
#include "zvsrServerFolder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvsdDataDictionary.h"
#include "zvsdFileDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsrBufferManager.h"
#include "zvsrFileHandling.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTransaction.h"
#include "zvsrServerTable.h"

namespace {

// A table name usable as a file name: one plain path component.
bool IsFileTableName(const TzvString& aName) {
  if (aName.empty() || aName == u"." || aName == u"..") return false;
  // A separator would lead out of the folder when the name is joined to sfPath. Characters below
  // the blank are refused too, which also keeps the private keys of sfTableKey, with their
  // character 1, from being taken as file names.
  for (char16_t c : aName)
    if (c < u' ' || c == u'/' || c == u'\\') return false;
  return zvVerifyFileName(aName);
}

bool SameTextAscii(const TzvString& a, const TzvString& b) { return zvSameTextAscii(a, b); }

// Failures to read a table's dictionary that say nothing about damage: a refused or read-only password, a cipher or
// engine this server lacks, a file another process holds, a missing or unusable name. The files stay.
bool KeepsTheFiles(TzvResult aResult) {
  // sfTableDelete returns these codes unchanged. Other non-zero codes lead it to delete the main
  // file, so a code added to the engine that does not mean damage belongs in this list.
  return aResult == zvrcInvalidPassword || aResult == zvrcTableReadOnly || aResult == zvrcEncryptedNotSupported ||
         aResult == zvrcSubEngineNotSupported || aResult == zvrcCannotAccessFile || aResult == zvrcTableNotFound ||
         aResult == zvrcInvalidTableName;
}

// Whether aPasswords let a caller change the open table: 0, the password check's refusal (10015, 10763), or 10763
// for a link or a persistent table open read-only. Nobody changes a table without a password that lets them write.
TzvResult WriteAccess(TzvServerRootTable* aTable, const TzvUnicodeStrings& aPasswords) {
  // The password comes first, so a caller with a wrong one learns nothing about links or open
  // modes. The last test is limited to persistent tables: a temporary table open read-only still
  // passes.
  if (const TzvResult pw = aTable->srtAuthenticatePassword(aPasswords); pw != 0) return pw;
  if (aTable->FileIsLink()) return zvrcTableReadOnly;
  if (aTable->OpenMode() == TzvOpenMode::omReadOnly && aTable->TableScope() == TzvTableScope::tsPersistent)
    return zvrcTableReadOnly;
  return 0;
}

// Runs aWork in place and returns its result. The padlock guards inside aWork are released by
// stack unwinding before the catch block runs, so the conversion happens without them.
template <class F> TzvResult Converted(TzvServerEngine* aEngine, F&& aWork) {
  try {
    return aWork();
  } catch (...) {
    return aEngine->bseConvertException(std::current_exception(), nullptr);
  }
}

} // namespace

TzvResult zvsrRootTableNotFound(const TzvString& aRootName) {
  return zvSetMessage(zvrcTableNotFound, zvcOrgMessageMarker() + u" Root table \"" + aRootName + u"\" not found");
}

ZV_DEFINE_CLASSINFO(TzvServerFolder, TzvClassInfo,
                    (u"TzvServerFolder", &TzvLockedOptionsExtendableServerObject::zvClassInfo, nullptr));

TzvServerFolder::TzvServerFolder(TzvServerEngine* aServerEngine, const TzvString& aPath, bool aIsCache)
    : TzvLockedOptionsExtendableServerObject(nullptr), sfServerEngine(aServerEngine), sfPath(aPath), sfIsCache(aIsCache) {
  // The list refuses a second entry whose name differs only in case: with "Orders" open, adding
  // "ORDERS" is an error.
  sfTables.SetSorted(true);
  sfTables.SetDuplicates(TzvDuplicates::dupError);
  sfTables.SetCaseSensitive(false);
  const TzvServerEngineOptions options = aServerEngine->Options();
  // A path such as "#work" makes the folder memory-only whatever the engine options say. The test
  // for an empty path must stay before the look at its first character.
  sfInMemOnly = options.Has(TzvServerEngineOption::seoInMemOnly) || aPath.empty() || aPath[0] == u'#';
  // The engine's read-only option does not count for a memory-only folder, but the transaction
  // manager below can still make either kind read-only.
  sfReadOnly = !sfInMemOnly && options.Has(TzvServerEngineOption::seoReadOnly);
  stTransManager = new TzvServerTransactionMgr(this);
  if (stTransManager->ReadOnly()) sfReadOnly = true;
  // Registration comes after the fields are set, so the engine gets a folder whose mode is already
  // decided. If the path is taken, the constructor throws and the destructor does not run, so the
  // manager has to be freed here by hand.
  if (!aServerEngine->seFolderAdd(aPath, this)) {
    zvFreeAndNil(stTransManager);
    throw EzvBaseException(zvrcNameNotUnique);
  }
  aServerEngine->seFolderCount.fetch_add(1);
  // Tells the destructor that seFolderCount was raised, so that it lowers the count once and only
  // in that case.
  sfLockedIncDone = true;
}

TzvServerFolder::~TzvServerFolder() {
  // Held for the whole destruction, so sfCheckInactive, which takes the same padlock, cannot put
  // the folder back on the engine's inactive list in between.
  TzvPadlockGuard guard(sfDatabasesPadlock);
  sfServerEngine->seInactiveFolderRemove(this);
  sfServerEngine->seFolderRemove(this);
  // The unnamed tables left (their sessions did not close them): each leaves the list first, then goes.
  for (;;) {
    TzvServerRootTable* table = nullptr;
    {
      // The padlock covers just the unlinking and is released before Free. Since the table is off
      // the list by then, a Free that throws cannot make the loop meet the same table again.
      TzvPadlockGuard unnamed(sfUnnamedPadlock);
      table = sfUnnamedHead;
      if (table != nullptr) sfUnnamedUnlink(table);
    }
    if (table == nullptr) break;
    try {
      table->Free();
    } catch (...) {
      sfServerEngine->bseConvertException(std::current_exception(), nullptr);
    }
  }
  {
    TzvPadlockGuard tables(sfTablesPadlock);
    while (sfTables.Count() > 0) {
      // Works from the end, and remembers index and pointer to find out after Free whether the
      // table took itself off the list.
      const int32_t last = sfTables.Count() - 1;
      auto* table = static_cast<TzvServerRootTable*>(sfTables.Objects(last));
      try {
        table->Free();
      } catch (...) {
        sfServerEngine->bseConvertException(std::current_exception(), nullptr);
      }
      // A table whose destruction failed before it left the list must not stop the loop.
      if (sfTables.Count() > last && sfTables.Objects(last) == table) sfTables.Delete(last);
    }
  }
  if (sfLockedIncDone) sfServerEngine->seFolderCount.fetch_sub(1);
  zvFreeAndNil(stTransManager);
}

// ---- inactivity ----------------------------------------------------------------------------------------------------

bool TzvServerFolder::sfIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose) {
  // Open databases and unnamed tables settle the answer without taking the padlock or asking a
  // table.
  if (sfDatabaseCount.load() != 0 || sfUnnamedCount.load() != 0) return false;
  TzvPadlockGuard guard(sfTablesPadlock);
  // With five tables the loop starts at 4. If testing entry 4 leaves two tables in the list,
  // min(3, 1) goes on with entry 1 instead of an index past the end.
  int32_t i = sfTables.Count() - 1;
  while (i >= 0) {
    auto* table = static_cast<TzvServerRootTable*>(sfTables.Objects(i));
    if (!table->srtIsInactive(aIgnoreKeepInMemory, aRequestClose, 0)) return false;
    // The test may have closed tables: go on from the list's current end.
    i = std::min(i - 1, sfTables.Count() - 1);
  }
  return true;
}

// The single argument is aRequestClose, not aIgnoreKeepInMemory: sfIsInactive(false) means that no
// closing is requested.
bool TzvServerFolder::sfIsInactive(bool aRequestClose) { return sfIsInactive(false, aRequestClose); }

void TzvServerFolder::sfCheckInactive() {
  // Decision and list change happen under one padlock, so the engine's list matches the state just
  // tested. The databases padlock is taken before sfTablesPadlock, as in the destructor; new code
  // should keep that order.
  TzvPadlockGuard guard(sfDatabasesPadlock);
  if (sfDatabaseCount.load() == 0 && sfIsInactive(false))
    sfServerEngine->seInactiveFolderAppend(this);
  else
    sfServerEngine->seInactiveFolderRemove(this);
}

bool TzvServerFolder::sfTryCloseTable(TzvServerRootTable* aTable, bool aIgnoreKeepInMemory, bool aRequestClose) {
  // The raised count marks the table as being tested here, and the last argument 1 passes this
  // hold on; callers without a hold pass 0. It must be lowered on the exception path too, or the
  // table could not be closed again. The callers in this class hold sfTablesPadlock.
  aTable->sbtLockIsInactive.fetch_add(1);
  bool inactive = false;
  try {
    inactive = aTable->srtIsInactive(aIgnoreKeepInMemory, aRequestClose, 1);
  } catch (...) {
    aTable->sbtLockIsInactive.fetch_sub(1);
    throw;
  }
  aTable->sbtLockIsInactive.fetch_sub(1);
  int32_t expected = 0;
  // The exchange succeeds only at zero. If another thread has raised the count to 1 meanwhile, it
  // fails, and the table stays open although it tested inactive. After a result of true the caller
  // must not use the table pointer again.
  if (!inactive || !aTable->sbtLockIsInactive.compare_exchange_strong(expected, 0)) return false;
  try {
    aTable->Free();
  } catch (...) {
    aTable->asoConvertException(std::current_exception());
  }
  return true;
}

TzvResult TzvServerFolder::sfCloseInactiveTables() {
  // Does not wait: when another thread has the padlock, the caller gets zvrcRecordLocked and can
  // try later.
  if (!sfTablesPadlock.TryLock()) return zvrcRecordLocked;
  // The padlock was taken by TryLock, not by a guard, so this local object gives it back, also
  // when sfTryCloseTable throws.
  struct TUnlock {
    TzvPadlock& Padlock;
    ~TUnlock() { Padlock.Unlock(); }
  } unlock{sfTablesPadlock};
  bool freed = true;
  // Passes repeat until one frees nothing, so a table that can be closed only after another has
  // gone is still picked up.
  while (freed) {
    freed = false;
    int32_t i = sfTables.Count() - 1;
    while (i >= 0) {
      auto* table = static_cast<TzvServerRootTable*>(sfTables.Objects(i));
      if (sfTryCloseTable(table, false, true)) freed = true;
      i = std::min(i - 1, sfTables.Count() - 1);
    }
  }
  return 0;
}

// ---- unnamed temporary tables --------------------------------------------------------------------------------------

void TzvServerFolder::sfUnnamedLink(TzvServerRootTable* aTable) noexcept {
  // The caller must hold sfUnnamedPadlock, and the table must not be in the list. It becomes the
  // new head, and both counts go up together with the flag.
  aTable->srtUnnamedPrev = nullptr;
  aTable->srtUnnamedNext = sfUnnamedHead;
  if (sfUnnamedHead != nullptr) sfUnnamedHead->srtUnnamedPrev = aTable;
  sfUnnamedHead = aTable;
  aTable->srtInUnnamedList = true;
  sfUnnamedCount.fetch_add(1);
  sfInMemoryCount.fetch_add(1);
}

void TzvServerFolder::sfUnnamedUnlink(TzvServerRootTable* aTable) noexcept {
  // Without a predecessor the table is the head, so the head moves on. Links and flag are cleared
  // so that a later sfUnnamedRemove does nothing and the counts go down once per table. The caller
  // must hold sfUnnamedPadlock.
  if (aTable->srtUnnamedPrev != nullptr)
    aTable->srtUnnamedPrev->srtUnnamedNext = aTable->srtUnnamedNext;
  else
    sfUnnamedHead = aTable->srtUnnamedNext;
  if (aTable->srtUnnamedNext != nullptr) aTable->srtUnnamedNext->srtUnnamedPrev = aTable->srtUnnamedPrev;
  aTable->srtUnnamedPrev = aTable->srtUnnamedNext = nullptr;
  aTable->srtInUnnamedList = false;
  sfUnnamedCount.fetch_sub(1);
  sfInMemoryCount.fetch_sub(1);
}

void TzvServerFolder::sfUnnamedAdd(TzvServerRootTable* aTable) noexcept {
  TzvPadlockGuard guard(sfUnnamedPadlock);
  // The flag is tested under the padlock, which makes a second call harmless: the table is linked
  // and counted once.
  if (!aTable->srtInUnnamedList) sfUnnamedLink(aTable);
}

void TzvServerFolder::sfUnnamedRemove(TzvServerRootTable* aTable) noexcept {
  TzvPadlockGuard guard(sfUnnamedPadlock);
  if (aTable->srtInUnnamedList) sfUnnamedUnlink(aTable);
}

bool TzvServerFolder::sfUnnamedTakeIfInactive(TzvServerRootTable* aTable) {
  // Test and unlinking share one hold of the padlock, so of two threads asking for the same table
  // just one gets true. The table is not freed here; the caller learns that it is off the list.
  TzvPadlockGuard guard(sfUnnamedPadlock);
  if (!aTable->srtInUnnamedList) return false;
  bool inactive = false;
  try {
    inactive = aTable->srtIsInactive(true, false, 0);
  } catch (...) {
    // A test that fails counts as "in use", so the table stays linked.
    inactive = false;
  }
  if (inactive) sfUnnamedUnlink(aTable);
  return inactive;
}

void TzvServerFolder::sfUnnamedFreeIfLeft(TzvServerRootTable* aTable) {
  {
    TzvPadlockGuard guard(sfUnnamedPadlock);
    // aTable is merely compared until it is found in the list, so a pointer to a table that has
    // already left is not followed. A table that still has cursors stays.
    TzvServerRootTable* t = sfUnnamedHead;
    while (t != nullptr && t != aTable)
      t = t->srtUnnamedNext;
    if (t == nullptr || t->CursorsHead() != nullptr) return;
    sfUnnamedUnlink(t);
  }
  // Outside the inner block, so the padlock is free again while the table is destroyed.
  aTable->Free();
}

// ---- engine object -------------------------------------------------------------------------------------------------

TzvBaseServerEngine* TzvServerFolder::asoGetServerEngine() { return sfServerEngine; }

void TzvServerFolder::Free() {
  // Of several callers the first gets 0 from the exchange and destroys the folder; the others
  // return at once. When Destroy throws, the mark goes back to 0 so that a later call can try
  // again.
  if (asoDestroying.exchange(1, std::memory_order_acq_rel) != 0) return;
  try {
    Destroy();
  } catch (...) {
    asoDestroying.store(0, std::memory_order_release);
    throw;
  }
}

void TzvServerFolder::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvLockedOptionsExtendableServerObject::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  aContainer->AddStringValue(u"Path", sfPath);
  aContainer->AddBooleanValue(u"InMemOnly", sfInMemOnly);
  aContainer->AddBooleanValue(u"ReadOnly", sfReadOnly);
  aContainer->AddIntegerValue(u"OpenDatabases", sfDatabaseCount.load());
  // Named and unnamed tables are kept apart, so both are added: three named and two unnamed tables
  // give 5.
  aContainer->AddIntegerValue(u"OpenTables", sfTables.Count() + sfUnnamedCount.load());
}

TzvResult TzvServerFolder::sfNotify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  // With aBefore true, a non-zero result is a veto that callers return unchanged. An exception
  // from an extender becomes a result code in the same way. The results of the calls made after a
  // change are ignored.
  return Converted(sfServerEngine, [&]() -> TzvResult { return NotifyExtenders(aAction, aBefore, aArgs); });
}

// ---- names and files -----------------------------------------------------------------------------------------------

TzvString TzvServerFolder::sfTableKey(const TzvString& aName, TzvTableScope aScope, TzvHandle aHandle) {
  // Database-scope and unnamed tables get a key with their handle, so two databases can each have
  // a table "Tmp". With handle 12 the key is "Tmp", the character 1, then "12". Tables of the
  // other scopes are listed under their plain name.
  if (aScope != TzvTableScope::tsTempDatabase && aScope != TzvTableScope::tsTempUnnamed) return aName;
  return aName + u'\x01' + zvIntToDecStr(static_cast<unsigned long long>(aHandle));
}

TzvServerRootTable* TzvServerFolder::sfFindTable(const TzvString& aTableName) {
  // Callers hold sfTablesPadlock, and the pointer may be used only while they do, since closing a
  // table frees it.
  const int32_t i = sfTables.IndexOf(aTableName);
  if (i < 0) return nullptr;
  auto* table = static_cast<TzvServerRootTable*>(sfTables.Objects(i));
  // A name that spells out a private key finds nothing.
  const TzvTableScope scope = table->TableScope();
  return scope == TzvTableScope::tsTempDatabase || scope == TzvTableScope::tsTempUnnamed ? nullptr : table;
}

TzvString TzvServerFolder::sfStripExtension(const TzvString& aTableName) {
  const TzvString ending = u"." + sfServerEngine->TableExtension();
  // With the extension "abc", "Orders.ABC" becomes "Orders". The size test is strict, so ".abc"
  // alone stays as it is and does not turn into an empty name.
  if (aTableName.size() > ending.size() &&
      SameTextAscii(aTableName.substr(aTableName.size() - ending.size()), ending))
    return aTableName.substr(0, aTableName.size() - ending.size());
  return aTableName;
}

TzvString TzvServerFolder::sfMainFileName(const TzvString& aTableName) {
  return zvsrResolveFileNameCase(
      zvMakeFullFileName(sfPath, zvMakeFileNameExt(aTableName, sfServerEngine->TableExtension())));
}

std::vector<TzvString> TzvServerFolder::sfTableFiles(const TzvString& aTableName, TzvDataDictionary* aDict) {
  // The main file is entry 0, and the loop over the descriptors starts at 1 so as not to list it
  // twice. Without a dictionary the main file is the whole list. sfTableRename relies on this
  // order.
  std::vector<TzvString> files{sfMainFileName(aTableName)};
  if (TzvFilesDescriptor* fd = aDict != nullptr ? aDict->FilesDescriptor() : nullptr; fd != nullptr)
    for (int32_t i = 1; i < fd->FileCount(); ++i)
      files.push_back(zvsrResolveFileNameCase(
          zvMakeFullFileName(sfPath, zvMakeFileNameExt(aTableName, fd->FileDescriptor(i)->Extension()))));
  return files;
}

void TzvServerFolder::sfRenameFile(const TzvString& aOldName, const TzvString& aNewName) {
  zvRenameFile(aOldName, aNewName);
}

TzvBaseTransaction* TzvServerFolder::sfCreateTransaction() {
  TzvBufferManager* bm = sfServerEngine->BufferManager();
  // Null when the engine has no buffer manager; sfCreateTable turns that into an error code.
  return bm != nullptr ? new TzvServerTransaction(bm, nullptr, false, false, false) : nullptr;
}

// ---- existence, dictionary, listing --------------------------------------------------------------------------------

TzvResult TzvServerFolder::sfTableExists(const TzvString& aTableName) {
  // Returns 0 when the table exists and zvrcObjectNotFound when it does not, so callers compare
  // with 0. Open tables are asked before the disk, because temporary ones have no file to find.
  return Converted(sfServerEngine, [&]() -> TzvResult {
    const TzvString name = sfStripExtension(aTableName);
    TzvPadlockGuard guard(sfTablesPadlock);
    if (TzvServerRootTable* table = sfFindTable(name); table != nullptr) {
      const TzvTableScope scope = table->TableScope();
      return scope == TzvTableScope::tsTempDatabase || scope == TzvTableScope::tsTempUnnamed ? zvrcObjectNotFound
                                                                                            : TzvResult(0);
    }
    // For memory-only folders and temporary names the list of open tables is the full answer; the
    // disk is not looked at.
    if (sfInMemOnly || zvTableNameIsTempGlobal(name) || zvTableNameIsTempDatabase(name) || !IsFileTableName(name))
      return zvrcObjectNotFound;
    // With the error code overload, a path that cannot be examined counts as not found instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(zvStringToUtf8(sfMainFileName(name)), ec) ? TzvResult(0)
                                                                                     : zvrcObjectNotFound;
  });
}

TzvResult TzvServerFolder::sfGetDictionaryPrim(const TzvString& aTableName, const TzvUnicodeStrings& aPasswords,
                                               bool aForServer, TzvDataDictionary* aDict, bool& aFileIsLink,
                                               TzvString* aPassword, bool& aReadOnly) {
  // The outputs are set before the first exit, so a refusal does not leave old values behind. The
  // dictionary comes from the open table if there is one, otherwise from a reader opened on the
  // files for this call.
  aFileIsLink = false;
  aReadOnly = false;
  if (aPassword != nullptr) aPassword->clear();
  TzvPadlockGuard guard(sfTablesPadlock);
  auto take = [&](TzvServerRootTable* aTable) {
    if (aDict != nullptr) aDict->Assign(aTable->Dictionary());
    if (aPassword != nullptr) *aPassword = aTable->ExtractPassword();
    aFileIsLink = aTable->FileIsLink();
  };
  TzvResult r = 0;
  if (TzvServerRootTable* table = sfFindTable(aTableName); table != nullptr) {
    r = table->srtAuthenticatePassword(aPasswords);
    // A password that allows reading only still yields the dictionary: the result is
    // zvrcTableReadOnly with aDict filled. Callers that need write access must treat that as a
    // refusal.
    if (r == 0 || r == zvrcTableReadOnly) {
      aReadOnly = r == zvrcTableReadOnly || table->OpenMode() == TzvOpenMode::omReadOnly;
      take(table);
    }
  } else if (sfInMemOnly) {
    r = zvsrRootTableNotFound(aTableName);
  } else if (!IsFileTableName(aTableName)) {
    r = zvrcInvalidTableName;
  } else {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(zvStringToUtf8(sfMainFileName(aTableName)), ec)) {
      r = zvsrRootTableNotFound(aTableName);
    } else {
      // The reader serves this call alone and is freed on both ways out, also when copying the
      // dictionary throws. It is opened read-only with read sharing, since nothing is written
      // through it.
      auto* reader = zvCreateServerObject<TzvServerRootTable>(this, aTableName, TzvOpenMode::omReadOnly,
                                                              TzvShareMode::smShareRead, TzvTableScope::tsPersistent);
      try {
        bool readOnly = false;
        r = reader->srtOpenFiles(nullptr, aPasswords, aForServer, {}, readOnly);
        if (r == 0) {
          // The reader is read-only by its open mode; what the passwords allow decides write access.
          aReadOnly = reader->srtAuthenticatePassword(aPasswords) == zvrcTableReadOnly;
          take(reader);
        }
      } catch (...) {
        reader->Free();
        throw;
      }
      reader->Free();
    }
  }
  // zvrcTableReadOnly is left out because aDict was filled for it above; other failures leave an
  // empty dictionary.
  if (r != 0 && r != zvrcTableReadOnly && aDict != nullptr) aDict->Clear(false);
  return r;
}

TzvResult TzvServerFolder::sfTableGetDictionary(const TzvString& aTableName, const TzvUnicodeStrings& aPasswords,
                                                bool aForServer, TzvDataDictionary* aDict, bool* aFileIsLink,
                                                TzvString* aPassword) {
  // Set before the work starts, so the caller has a defined value even when an exception ends the
  // work before link is copied.
  if (aFileIsLink != nullptr) *aFileIsLink = false;
  return Converted(sfServerEngine, [&]() -> TzvResult {
    bool link = false;
    bool readOnly = false;
    TzvResult r = sfGetDictionaryPrim(aTableName, aPasswords, aForServer, aDict, link, aPassword, readOnly);
    // Here a read-only result counts as a refusal, so the dictionary that sfGetDictionaryPrim
    // filled is emptied again.
    if (r == zvrcTableReadOnly && aDict != nullptr) aDict->Clear(false);
    if (aFileIsLink != nullptr) *aFileIsLink = link;
    return r;
  });
}

TzvResult TzvServerFolder::sfTableGetList(TzvStringList& aList) {
  return Converted(sfServerEngine, [&]() -> TzvResult {
    aList.BeginUpdate();
    // Ends the update when the block is left, also by an exception, so the caller's list does not
    // stay in update mode.
    struct TEnd {
      TzvStringList& List;
      ~TEnd() { List.EndUpdate(); }
    } end{aList};
    aList.Clear();
    auto nameSet = [](TzvStringList& aList) {
      aList.SetSorted(true);
      aList.SetDuplicates(TzvDuplicates::dupIgnore);
      aList.SetCaseSensitive(false);
    };
    // Names are merged in a list of their own, whatever sorting the caller's list uses. Duplicates
    // are ignored without regard to case, so a table that is open and also has a file appears
    // once, with the table object from the first entry.
    TzvStringList work(false);
    nameSet(work);
    // Names of open database-scope and unnamed tables, which stay hidden also when a file carries them.
    TzvStringList hidden(false);
    nameSet(hidden);
    // Held while tables and files are gathered, so a rename or delete in this folder cannot fall
    // between the two. sfUnnamedPadlock is taken inside it.
    TzvPadlockGuard guard(sfTablesPadlock);
    for (int32_t i = 0; i < sfTables.Count(); ++i) {
      auto* table = static_cast<TzvServerRootTable*>(sfTables.Objects(i));
      const TzvTableScope scope = table->TableScope();
      if (scope == TzvTableScope::tsTempDatabase || scope == TzvTableScope::tsTempUnnamed)
        hidden.Add(table->srtName());
      else
        work.AddObject(sfTables.Strings(i), table);
    }
    {
      TzvPadlockGuard unnamed(sfUnnamedPadlock);
      for (TzvServerRootTable* table = sfUnnamedHead; table != nullptr; table = table->srtUnnamedNext)
        hidden.Add(table->srtName());
    }
    if (!sfInMemOnly) {
      const TzvString ext = sfServerEngine->TableExtension();
      std::error_code ec;
      // A folder that cannot be read ends the loop without an error: the list then holds the names
      // found so far, and the result is still 0.
      for (std::filesystem::directory_iterator it(zvStringToUtf8(sfPath), ec), end; !ec && it != end;
           it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const TzvString file = zvUtf8ToString(it->path().filename().string());
        // The last dot counts. With the extension "abc", "Orders.v2.abc" gives "Orders.v2", while
        // ".abc" and "Orders.bak" are skipped.
        const size_t dot = file.rfind(u'.');
        if (dot == TzvString::npos || dot == 0 || !SameTextAscii(file.substr(dot + 1), ext)) continue;
        const TzvString name = file.substr(0, dot);
        if (hidden.IndexOf(name) < 0) work.Add(name);
      }
    }
    aList.AddStrings(work);
    return TzvResult(0);
  });
}

TzvResult TzvServerFolder::sfTableMakeUniqueName(const TzvString& aBaseName, TzvString& aTableName) {
  TzvPadlockGuard guard(sfTablesPadlock);
  aTableName = aBaseName;
  // Tries the plain name first, then numbers: if "Orders" and "Orders1" exist, the result is
  // "Orders2". Nothing reserves the name, so it is known to be free only while the padlock is
  // held.
  for (int64_t n = 1; sfTableExists(aTableName) == 0; ++n) aTableName = aBaseName + zvIntToDecStr(n);
  return 0;
}

// ---- changes -------------------------------------------------------------------------------------------------------

TzvResult TzvServerFolder::sfTableDelete(const TzvString& aTableName, const TzvUnicodeStrings& aPasswords,
                                         bool aForServer) {
  // The extenders are asked before the read-only and name tests, so they also hear of deletions
  // that are then refused.
  if (const TzvResult veto = sfNotify(TzvEngineAction::eaTableDelete, true, {aTableName}); veto != 0) return veto;
  if (sfReadOnly) return zvrcDatabaseReadOnly;
  if (aTableName.empty()) return zvrcInvalidTableName;
  bool notifyAfter = true;
  const TzvResult result = Converted(sfServerEngine, [&]() -> TzvResult {
    TzvPadlockGuard guard(sfTablesPadlock);
    TzvServerDataDict dict;
    bool isLink = false;
    TzvResult r = 0;
    if (TzvServerRootTable* table = sfFindTable(aTableName); table != nullptr) {
      if (const TzvResult w = WriteAccess(table, aPasswords); w != 0) return w;
      const bool persistent = table->TableScope() == TzvTableScope::tsPersistent;
      // Must come before the closing, which frees the table and its dictionary; the list of files
      // to delete is made from this copy.
      if (persistent) dict.Assign(table->Dictionary());
      if (!sfTryCloseTable(table, true, true)) return zvrcTableOpen;
      // A temporary table has no files: closing it was the whole work.
      if (!persistent) {
        notifyAfter = false;
        return 0;
      }
    } else {
      // In a memory-only folder such a name goes on to sfGetDictionaryPrim, which answers that the
      // table was not found.
      if (!IsFileTableName(aTableName) && !sfInMemOnly) return zvrcInvalidTableName;
      bool readOnly = false;
      r = sfGetDictionaryPrim(aTableName, aPasswords, aForServer, &dict, isLink, nullptr, readOnly);
      // For a closed table sfGetDictionaryPrim can return 0 and report read-only access in the
      // flag alone, so the flag has to become a refusal here.
      if (r == 0 && readOnly) r = zvrcTableReadOnly;
    }
    if (isLink) return zvrcTableReadOnly;
    if (KeepsTheFiles(r)) return r;
    if (r == 0) {
      for (const TzvString& file : sfTableFiles(aTableName, &dict)) {
        std::error_code ec;
        // The main file goes to zvDeleteFile without a test. The other files may be absent
        // although the dictionary names them, so they are looked for first.
        if (file == sfMainFileName(aTableName) || std::filesystem::exists(zvStringToUtf8(file), ec))
          zvDeleteFile(file);
      }
    } else {
      // A main file whose dictionary cannot be read (damage) is deleted alone.
      zvDeleteFile(sfMainFileName(aTableName));
      r = 0;
    }
    // Reached after files were deleted: refusals and the closing of a temporary table return
    // earlier.
    sfStructureGeneration.fetch_add(1);
    return r;
  });
  // Sent after the work has succeeded and its own hold on the padlock has ended.
  if (result == 0 && notifyAfter) sfNotify(TzvEngineAction::eaTableDelete, false, {aTableName});
  return result;
}

TzvResult TzvServerFolder::sfTableEmpty(const TzvString& aTableName, const TzvUnicodeStrings& aPasswords,
                                        bool aForServer) {
  // A table is emptied by building it anew with the same dictionary, password and scope, not by
  // removing its records.
  if (sfReadOnly) return zvrcDatabaseReadOnly;
  if (aTableName.empty()) return zvrcInvalidTableName;
  const TzvResult result = Converted(sfServerEngine, [&]() -> TzvResult {
    TzvPadlockGuard guard(sfTablesPadlock);
    TzvServerDataDict dict;
    TzvString password;
    bool isLink = false;
    TzvTableScope scope = TzvTableScope::tsPersistent;
    if (TzvServerRootTable* table = sfFindTable(aTableName); table != nullptr) {
      // The extenders get the address of scope, so a value they write there is the one
      // sfTableBuild receives below.
      scope = table->TableScope();
      if (const TzvResult veto =
              sfNotify(TzvEngineAction::eaTableEmpty, true, {aTableName, static_cast<void*>(&scope)});
          veto != 0)
        return veto;
      if (const TzvResult w = WriteAccess(table, aPasswords); w != 0) return w;
      // Dictionary and password are copied while the table still exists; sfTryCloseTable frees it,
      // and the rebuild needs both.
      dict.Assign(table->Dictionary());
      password = table->ExtractPassword();
      if (!sfTryCloseTable(table, true, true)) return zvrcTableOpen;
    } else {
      if (const TzvResult veto =
              sfNotify(TzvEngineAction::eaTableEmpty, true, {aTableName, static_cast<void*>(&scope)});
          veto != 0)
        return veto;
      bool readOnly = false;
      TzvResult r = sfGetDictionaryPrim(aTableName, aPasswords, aForServer, &dict, isLink, &password, readOnly);
      if (r == 0 && readOnly) r = zvrcTableReadOnly;
      // Unlike deletion, a failed read ends the work here: without the dictionary there is nothing
      // to build the new table from.
      if (r != 0) return r;
      if (isLink) return zvrcTableReadOnly;
    }
    // The password does two jobs: it opens the way to delete the old files and becomes the
    // password of the new table. The extenders also hear of this build, and of the deletion if
    // files exist, and can still veto either.
    return sfTableBuild(true, aTableName, password, aForServer, &dict, scope);
  });
  if (result == 0) sfNotify(TzvEngineAction::eaTableEmpty, false, {aTableName});
  return result;
}

TzvResult TzvServerFolder::sfCreateTable(const TzvString& aTableName, const TzvString& aPassword,
                                         TzvServerRootTable*& aTable, TzvTableScope aTableScope,
                                         TzvDataDictionary* aDictionary, bool aForServer) {
  // Stays null on every failure, so callers may use the table only after a result of 0.
  aTable = nullptr;
  // Database-scope and unnamed temporary tables pass this test, so they can be created in a
  // read-only folder.
  if (sfReadOnly && (aTableScope == TzvTableScope::tsPersistent || aTableScope == TzvTableScope::tsTempGlobal))
    return zvrcDatabaseReadOnly;
  if (sfInMemOnly && aTableScope == TzvTableScope::tsPersistent)
    return zvSetMessage(zvrcCapabilityNotSupported,
                        u"TableScope tsPersistent is not supported for in-memory database");
  return Converted(sfServerEngine, [&]() -> TzvResult {
    auto* table = zvCreateServerObject<TzvServerRootTable>(this, aTableName, TzvOpenMode::omReadWrite,
                                                           TzvShareMode::smExclusive, aTableScope);
    TzvResult r = 0;
    try {
      // The transaction frees itself when its only level commits or rolls back.
      TzvBaseTransaction* trans = sfCreateTransaction();
      if (trans == nullptr) {
        r = zvSetMessage(zvrcCapabilityNotSupported, u"Creating a table needs the engine's block cache");
      } else {
        TzvFileAttributes attributes;
        // A persistent table gets no attribute and an unnamed one just zvfaTemporary, while global
        // and database-scope temporary tables get zvfaMemTable as well.
        if (aTableScope != TzvTableScope::tsPersistent) attributes.Include(TzvFileAttribute::zvfaTemporary);
        if (aTableScope == TzvTableScope::tsTempGlobal || aTableScope == TzvTableScope::tsTempDatabase)
          attributes.Include(TzvFileAttribute::zvfaMemTable);
        TzvUnicodeStrings passwords;
        // No password is passed on as an empty list, not as a list with one empty string.
        if (!aPassword.empty()) passwords.push_back(aPassword);
        try {
          r = table->srtCreateFiles(trans, passwords, aTableName, nullptr, attributes, aDictionary, aForServer);
        } catch (...) {
          // A rollback that fails has not released the transaction through its normal end, so it
          // is freed directly.
          try {
            trans->Rollback();
          } catch (...) {
            trans->Free();
          }
          // Rethrows the failure of srtCreateFiles: an exception from the rollback has been dealt
          // with in the inner catch and does not replace it.
          throw;
        }
        if (r == 0)
          trans->Commit();
        else
          trans->Rollback();
      }
    } catch (...) {
      // Also covers a Commit or Rollback that throws, so a half-made table does not stay in the
      // folder.
      table->Free();
      throw;
    }
    if (r != 0) {
      table->Free();
      return r;
    }
    aTable = table;
    return TzvResult(0);
  });
}

TzvResult TzvServerFolder::sfTableBuild(bool aOverWrite, const TzvString& aTableName, const TzvString& aPassword,
                                        bool aForServer, TzvDataDictionary* aDictionary, TzvTableScope aTableScope) {
  // The extenders may change the scope the table is built with.
  TzvTableScope scope = aTableScope;
  auto* dictArg = static_cast<TzvObject*>(aDictionary);
  if (const TzvResult veto =
          sfNotify(TzvEngineAction::eaTableBuild, true, {aOverWrite, aTableName, dictArg, static_cast<void*>(&scope)});
      veto != 0)
    return veto;
  // Stricter than sfCreateTable: in a read-only folder temporary scopes are refused here too.
  if (sfReadOnly) return zvrcDatabaseReadOnly;
  const TzvResult result = Converted(sfServerEngine, [&]() -> TzvResult {
    TzvPadlockGuard guard(sfTablesPadlock);
    // An unused open table of this name is closed even without aOverWrite. For a persistent one
    // the file remains and is judged below; a temporary one is gone with the closing, which leaves
    // the name free.
    if (TzvServerRootTable* open = sfFindTable(aTableName); open != nullptr && !sfTryCloseTable(open, true, true))
      return zvrcTableOpen;
    // Tested with scope, not aTableScope, because the extenders may have changed it. Only
    // persistent tables need a name that can be a file name.
    if (aTableName.empty() || (scope == TzvTableScope::tsPersistent && !IsFileTableName(aTableName)))
      return zvrcInvalidTableName;
    TzvResult r = 0;
    if (sfTableExists(aTableName) == 0) {
      if (!aOverWrite) return zvrcTableExists;
      TzvUnicodeStrings passwords;
      if (!aPassword.empty()) passwords.push_back(aPassword);
      r = sfTableDelete(aTableName, passwords, aForServer);
      // Apart from a wrong password, each failed deletion is reported as zvrcTableReadOnly, even
      // an extender's veto or a table still in use.
      if (r != 0) return r == zvrcInvalidPassword ? r : zvrcTableReadOnly;
    }
    TzvServerRootTable* table = nullptr;
    r = sfCreateTable(aTableName, aPassword, table, scope, aDictionary, aForServer);
    if (r != 0) return r;
    // A new table nobody uses is closed at once; an in-memory temporary table lives while it is open.
    if (table->srtIsInactive(false, false, 0)) table->Free();
    sfStructureGeneration.fetch_add(1);
    return TzvResult(0);
  });
  if (result == 0)
    sfNotify(TzvEngineAction::eaTableBuild, false, {aOverWrite, aTableName, dictArg, static_cast<void*>(&scope)});
  return result;
}

TzvResult TzvServerFolder::sfTableRename(const TzvString& aOldName, const TzvString& aNewName,
                                         const TzvUnicodeStrings& aPasswords, bool aForServer) {
  if (sfReadOnly) return zvrcDatabaseReadOnly;
  bool notifyAfter = true;
  const TzvResult result = Converted(sfServerEngine, [&]() -> TzvResult {
    // "Orders" and "Orders" with the table extension mean the same table from here on. The
    // extenders still get the names as the caller wrote them.
    const TzvString oldName = sfStripExtension(aOldName);
    const TzvString newName = sfStripExtension(aNewName);
    TzvPadlockGuard guard(sfTablesPadlock);
    // An unused table under the new name is closed first. If it was temporary, the name is then
    // free; if it has a file, the next test still refuses the rename.
    if (TzvServerRootTable* open = sfFindTable(newName); open != nullptr && !sfTryCloseTable(open, false, true))
      return zvrcTableExists;
    if (sfTableExists(newName) == 0) return zvrcTableExists;
    TzvServerDataDict dict;
    bool isLink = false;
    bool wasOpen = false;
    if (TzvServerRootTable* table = sfFindTable(oldName); table != nullptr) {
      TzvTableScope scope = table->TableScope();
      if (const TzvResult veto = sfNotify(TzvEngineAction::eaTableRename, true,
                                          {aOldName, aNewName, static_cast<void*>(&scope)});
          veto != 0)
        return veto;
      if (const TzvResult w = WriteAccess(table, aPasswords); w != 0) return w;
      if (table->TableScope() != TzvTableScope::tsPersistent) {
        // A temporary table has no files: it takes the new name in memory and stays open.
        if (newName.empty()) return zvrcInvalidTableName;
        table->srtRename(newName);
        sfStructureGeneration.fetch_add(1);
        // A rename in memory sends no closing notification to the extenders, though they were
        // asked before it.
        notifyAfter = false;
        return TzvResult(0);
      }
      // Passes false for aIgnoreKeepInMemory, where delete, empty and build pass true.
      if (!sfTryCloseTable(table, false, true)) return zvrcTableOpen;
      // The extenders were already asked above with the scope; this keeps them from being asked a
      // second time below.
      wasOpen = true;
    }
    if (!wasOpen) {
      if (const TzvResult veto = sfNotify(TzvEngineAction::eaTableRename, true, {aOldName, aNewName}); veto != 0)
        return veto;
    }
    if (!IsFileTableName(oldName) || !IsFileTableName(newName)) return zvrcInvalidTableName;
    bool readOnly = false;
    // The table is closed by now, so this reads the dictionary from the files. It is needed to
    // know which further files belong to the table, and it checks the passwords for a table that
    // was not open.
    TzvResult r = sfGetDictionaryPrim(oldName, aPasswords, aForServer, &dict, isLink, nullptr, readOnly);
    if (r == 0 && readOnly) r = zvrcTableReadOnly;
    if (r != 0) return r;
    if (isLink) return zvrcTableReadOnly;
    const std::vector<TzvString> from = sfTableFiles(oldName, &dict);
    std::vector<TzvString> to;
    const TzvString ext = sfServerEngine->TableExtension();
    // Built in the same order as sfTableFiles, so equal indexes in from and to mean the same file:
    // with three descriptors, entry 0 is the main file and 1 and 2 the others. The new names are
    // used as given, without zvsrResolveFileNameCase.
    to.push_back(zvMakeFullFileName(sfPath, zvMakeFileNameExt(newName, ext)));
    if (TzvFilesDescriptor* fd = dict.FilesDescriptor(); fd != nullptr)
      for (int32_t i = 1; i < fd->FileCount(); ++i)
        to.push_back(zvMakeFullFileName(sfPath, zvMakeFileNameExt(newName, fd->FileDescriptor(i)->Extension())));
    // Counts the entries dealt with, skipped ones included, and lives outside the try block so
    // that the catch block can use it. If entry 2 fails, moved is 2, and entries 1 and 0 are put
    // back.
    size_t moved = 0;
    try {
      for (; moved < from.size() && moved < to.size(); ++moved) {
        std::error_code ec;
        // Further files may be absent and are then skipped. The main file is not tested, so its
        // absence is left to sfRenameFile.
        if (moved > 0 && !std::filesystem::exists(zvStringToUtf8(from[moved]), ec)) continue;
        sfRenameFile(from[moved], to[moved]);
      }
    } catch (...) {
      // Put back what was moved, the last first, so the table stays whole under its old name.
      while (moved > 0) {
        --moved;
        try {
          // An entry skipped on the way forward has normally no file under the new name, so it is
          // looked for before moving back.
          std::error_code ec;
          if (std::filesystem::exists(zvStringToUtf8(to[moved]), ec)) zvRenameFile(to[moved], from[moved]);
        } catch (...) {
          // Nothing more can be done for this file; the failure below is reported.
        }
      }
      // Passes on the failure that stopped the rename, so Converted reports that one and not a
      // failure while putting files back.
      throw;
    }
    sfStructureGeneration.fetch_add(1);
    return TzvResult(0);
  });
  if (result == 0 && notifyAfter) sfNotify(TzvEngineAction::eaTableRename, false, {aOldName, aNewName});
  return result;
}
