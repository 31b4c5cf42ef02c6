/*
 * Carries out the requests of one client session on the server engine: alias upkeep, the session's
 * passwords, closing inactive folders and tables, opening databases, and listing registered
 * classes. Alias, close-inactive and class-list requests notify the extenders first, stop when one
 * returns a non-zero result, and notify again only after success. Opening a database turns an
 * alias or a path into a folder key, finds or makes the folder object under the engine's folder
 * lock, then tests sharing and creates the database under that folder's own lock. Paths on disk,
 * whether stored in an alias or opened, must lie within the configured data folders.
 */
#include "zvsrServerSession.h"

#include <filesystem>
#include <system_error>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllHomeFolder.h"
#include "zvllNames.h"
#include "zvllRegisterableEngine.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdValidationDescriptor.h"
#include "zvsrBlobEngine.h"
#include "zvsrEncryptionEngineBase.h"
#include "zvsrIndexEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTransContext.h"

ZV_DEFINE_CLASSINFO(TzvServerSession, TzvClassInfo, (u"TzvServerSession", &TzvAbstractSession::zvClassInfo));

namespace fs = std::filesystem;

namespace {

// Strips spaces and control characters, that is every character up to U+0020, from both ends: a
// tab, "/data" and a space give "/data". Text made only of such characters gives an empty string,
// because the first loop stops at last.
TzvString Trimmed(const TzvString& aText) {
  size_t first = 0;
  size_t last = aText.size();
  while (first < last && aText[first] <= u' ') ++first;
  while (last > first && aText[last - 1] <= u' ') --last;
  return aText.substr(first, last - first);
}

// Overwrites a password before its memory goes back to the allocator.
void Wipe(TzvString& aText) noexcept {
  // Written through a volatile pointer, because the compiler may otherwise drop writes to memory
  // that is never read again. The clear must come after the loop, which takes its length from
  // size().
  volatile char16_t* p = aText.data();
  for (size_t i = 0; i < aText.size(); ++i) p[i] = 0;
  aText.clear();
}

// Callers trim first; with a leading space, "#name" would count as a path on disk.
bool IsInMemoryPath(const TzvString& aPath) { return aPath.empty() || aPath[0] == u'#'; }

// aPath made canonical as far as it exists; the rest is normalised lexically ("." and ".." folded).
fs::path Canonical(const fs::path& aPath) {
  // The error_code overload reports a failure in ec instead of throwing. weakly_canonical also
  // resolves symbolic links in the part that exists, so the containment test sees the real place
  // of a folder and not the name it was reached by.
  std::error_code ec;
  fs::path result = fs::weakly_canonical(aPath, ec);
  if (ec) result = aPath.lexically_normal();
  return result;
}

// True when aPath is aRoot or lies below it, by whole path components.
bool IsWithin(const fs::path& aPath, const fs::path& aRoot) {
  // Both paths are walked in step, component by component, so a shared text prefix is not enough:
  // with the root "/data", "/data/a" is inside, while "/database" fails at its second component.
  // Both arguments must be canonical already, as ".." is compared like a plain name here.
  auto p = aPath.begin();
  for (auto r = aRoot.begin(); r != aRoot.end(); ++r, ++p) {
    if (r->empty()) continue; // a trailing "/" of the root
    if (p == aPath.end() || *p != *r) return false;
  }
  return true;
}

TzvString WithTrailingSlash(const fs::path& aPath) {
  TzvString s = zvUtf8ToString(aPath.string());
  if (s.empty() || s.back() != u'/') s += u'/';
  return s;
}

const char16_t* const kAliasBroadcastIgnored[] = {u"TzvSession", u"TzvDatabase", u"TzvCursor"};

} // namespace

// ---- data folders --------------------------------------------------------------------------------------------------

TzvUnicodeStrings zvDataFolderList(const TzvString& aDataFolders) {
  // Splits the setting at ";" and keeps only absolute entries: "/data/a/; rel ;/data/b" gives
  // "/data/a" and "/data/b" when no links are involved. Relative entries are dropped silently. The
  // order matters, since zvConfineFolderPath resolves relative paths below the first entry.
  TzvUnicodeStrings result;
  size_t start = 0;
  // The bound is inclusive so that the text after the last ";" is handled even when it is empty.
  // An empty setting makes one pass: end is 0, nothing is added, and start becomes 1.
  while (start <= aDataFolders.size()) {
    size_t end = aDataFolders.find(u';', start);
    if (end == TzvString::npos) end = aDataFolders.size();
    const TzvString entry = Trimmed(aDataFolders.substr(start, end - start));
    if (!entry.empty() && entry[0] == u'/') {
      TzvString folder = zvUtf8ToString(Canonical(fs::path(zvStringToUtf8(entry))).string());
      while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
      result.push_back(folder);
    }
    start = end + 1;
  }
  // The default folder stands in only for a blank setting. A setting with text but no absolute
  // entry, such as "rel" or ";", gives an empty list, and zvConfineFolderPath then refuses every
  // path instead of falling back to a folder nobody configured.
  if (result.empty() && Trimmed(aDataFolders).empty()) {
    // The server's one home folder (the same sub-path as the settings key, the logs and the system database).
    TzvString folder = zvAppHomeDirectory(u"Zorvane4\\zvServer") + u"Data";
    result.push_back(zvUtf8ToString(Canonical(fs::path(zvStringToUtf8(folder))).string()));
  }
  return result;
}

// Resolves aPath and accepts it only within one of aDataFolders. With the folder "/data" and no
// links, "db1" gives "/data/db1/", while "x/../../etc" folds to "/etc" and is refused. On success
// aFolder ends in "/"; on failure it is empty. aFolder must not be the same string as aPath,
// because it is cleared before aPath is read.
TzvResult zvConfineFolderPath(const TzvUnicodeStrings& aDataFolders, const TzvString& aPath, bool aMustExist,
                              TzvString& aFolder) {
  aFolder.clear();
  const TzvString path = Trimmed(aPath);
  // A null character is refused because system calls end a path there: the folder checked would
  // not be the folder opened.
  if (path.empty() || aDataFolders.empty() || path.find(u'\0') != TzvString::npos)
    return zvSetMessage(zvrcCannotAccessDirectory, u"Cannot access directory. \"%s\"", {aPath});
  fs::path full(zvStringToUtf8(path));
  if (!full.is_absolute()) full = fs::path(zvStringToUtf8(aDataFolders.front())) / full;
  // The path must be canonical before the comparison; otherwise ".." or a link could lead out of a
  // root that the text seems to lie in.
  const fs::path canonical = Canonical(full);
  bool inside = false;
  for (const TzvString& root : aDataFolders)
    if (IsWithin(canonical, fs::path(zvStringToUtf8(root)))) {
      inside = true;
      break;
    }
  if (!inside) return zvSetMessage(zvrcCannotAccessDirectory, u"Cannot access directory. \"%s\"", {aPath});
  if (aMustExist) {
    // Existence is tested only after containment, so a path outside the data folders gets the same
    // answer whether it exists or not. A file in place of the folder, or an error while asking,
    // also counts as not found.
    std::error_code ec;
    if (!fs::is_directory(canonical, ec)) return zvrcAliasDirectoryNotFound;
  }
  aFolder = WithTrailingSlash(canonical);
  return 0;
}

// ---- the session ---------------------------------------------------------------------------------------------------

TzvServerSession::TzvServerSession(TzvServerEngine* aServerEngine, uint32_t aTimeout, const TzvString& aUserName,
                                   const TzvString& aPassword, const TzvString& aConnectedFrom,
                                   int32_t aClientVersion)
    : TzvAbstractSession(aServerEngine, aTimeout, aUserName, aPassword, aConnectedFrom),
      ssClientVersion(aClientVersion) {}

// The session owns the locale made by asGetClientDefaultLocale, so a pointer obtained there must
// not outlive the session.
TzvServerSession::~TzvServerSession() {
  for (TzvString& p : ssPasswords) Wipe(p);
  zvFreeAndNil(ssClientDefaultLocale);
}

// Gives null when the session was built on another kind of engine; callers test for that before
// they use the result.
TzvServerEngine* TzvServerSession::ssServerEngine() const noexcept {
  return dynamic_cast<TzvServerEngine*>(asServerEngine);
}

// ---- aliases -------------------------------------------------------------------------------------------------------

TzvResult TzvServerSession::ssAliasOperation(const char16_t* aName, TzvEngineAction aAction, TzvEngineArgs aArgs,
                                             const std::function<TzvResult(TzvBaseAliasHandler&)>& aCall,
                                             bool aBroadcast) {
  // The common frame of the alias methods: they pass their work as aCall and run it only when a
  // handler exists and the extenders agree. Without a handler the method returns before the
  // extenders or the dependents hear of anything.
  zvSetTimeoutHook(atoTimeout, false);
  TzvServerEngine* engine = ssServerEngine();
  TzvBaseAliasHandler* handler = engine != nullptr ? engine->AliasHandler() : nullptr;
  if (handler == nullptr)
    return zvSetMessage(zvrcCapabilityNotSupported, u"%s requires an AliasHandler", {TzvString(aName)});
  // The handler's dependents hear of every attempted change, whatever its result.
  struct TBroadcast {
    TzvBaseAliasHandler* Handler;
    bool Enabled;
    ~TBroadcast() {
      if (!Enabled) return;
      // Destructors are noexcept by default, so an exception leaving this one would end the
      // process.
      try {
        Handler->BroadcastToDependents(8, nullptr, {std::begin(kAliasBroadcastIgnored), std::end(kAliasBroadcastIgnored)});
      } catch (...) {
        // A dependent's failure does not change the alias operation's result.
      }
    }
  } broadcast{handler, aBroadcast};
  // The broadcast object already exists here, so a refusal by an extender still leads to a
  // broadcast when aBroadcast is set. On success the broadcast comes last, after the second
  // notification.
  TzvResult r = NotifyExtenders(aAction, true, aArgs);
  if (r != 0) return r;
  r = aCall(*handler);
  if (r == 0) NotifyExtenders(aAction, false, aArgs);
  return r;
}

// Prepares an alias path for the handler: aConfined starts as the text given and is replaced only
// for a relative path that passed the check.
TzvResult TzvServerSession::ssConfineAliasPath(const TzvString& aPath, TzvString& aConfined) {
  aConfined = aPath;
  if (aPath.empty()) return 0; // the handler refuses an empty path itself, or keeps the old one
  TzvServerEngine* engine = ssServerEngine();
  TzvString folder;
  // The folder need not exist yet, so aMustExist is false. An in-memory name is tested like a
  // relative one: with the data folder "/data", "#tmp" is checked as "/data/#tmp" and then handed
  // on as "#tmp".
  const TzvResult r = zvConfineFolderPath(zvDataFolderList(engine != nullptr ? engine->DataFolders() : TzvString()),
                                          aPath, false, folder);
  // A relative path was checked below the first data folder: the handler gets that folder, not a path it would take
  // from the working folder. Absolute paths and in-memory names pass as written.
  if (r == 0 && aPath.front() != u'#' && aPath.front() != u'/') aConfined = folder;
  return r;
}

// The name is checked before ssAliasOperation, so an invalid one reaches neither the extenders nor
// the handler and causes no broadcast.
TzvResult TzvServerSession::AliasAdd(const TzvString& aAlias, const TzvString& aPath, bool aEnforce) {
  return zvsrConverted(*this, [&] {
    if (TzvResult r = zvCheckValidAliasName(aAlias, false); r != 0) return r;
    return ssAliasOperation(
        u"AliasAdd", TzvEngineAction::eaAliasAdd, {aAlias, aPath, aEnforce},
        [&](TzvBaseAliasHandler& h) {
          TzvString path;
          // Confinement runs inside the call, after the first notification: the extenders get the
          // path as the client wrote it, the handler gets the confined one. A refused path skips
          // the second notification but is still broadcast.
          if (TzvResult r = ssConfineAliasPath(aPath, path); r != 0) return r;
          return h.Add(aAlias, path, aEnforce);
        },
        true);
  });
}

TzvResult TzvServerSession::AliasDelete(const TzvString& aAlias) {
  return zvsrConverted(*this, [&] {
    if (TzvResult r = zvCheckValidAliasName(aAlias, true); r != 0) return r;
    return ssAliasOperation(
        u"AliasDelete", TzvEngineAction::eaAliasDelete, {aAlias},
        [&](TzvBaseAliasHandler& h) { return h.Delete(aAlias); }, true);
  });
}

TzvResult TzvServerSession::AliasModify(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                                        bool aEnforce) {
  return zvsrConverted(*this, [&] {
    if (TzvResult r = zvCheckValidAliasName(aAlias, true); r != 0) return r;
    return ssAliasOperation(
        u"AliasModify", TzvEngineAction::eaAliasModify, {aAlias, aNewName, aNewPath, aEnforce},
        [&](TzvBaseAliasHandler& h) {
          TzvString path;
          if (TzvResult r = ssConfineAliasPath(aNewPath, path); r != 0) return r;
          return h.Modify(aAlias, aNewName, path, aEnforce);
        },
        true);
  });
}

// The list is not emptied first, so names already in it stay, though they too go through the name
// filter at the end. That filter runs from the back because a deletion shifts the entries after
// it.
TzvResult TzvServerSession::AliasGetList(TzvStringList& aList) {
  return zvsrConverted(*this, [&] {
    // Both notifications happen within this call, so the extenders see the list before the filter
    // below removes names.
    TzvResult r = ssAliasOperation(
        u"AliasGetList", TzvEngineAction::eaAliasGetList, {static_cast<TzvObject*>(&aList)},
        [&](TzvBaseAliasHandler& h) {
          std::vector<std::unique_ptr<TzvAliasDescriptor>> items;
          const TzvResult res = h.GetList(items);
          for (auto& item : items) {
            // The name is taken before release(), since the order in which the arguments of one
            // call are evaluated is not fixed and item could already be null when its alias is
            // read.
            const TzvString name = item->adAlias;
            // A descriptor is handed over only to a list that frees its objects. For other lists
            // just the name is added, and the descriptor is freed with items.
            if (aList.OwnsObjects())
              aList.AddObject(name, item.release());
            else
              aList.Add(name);
          }
          return res;
        },
        false);
    // Names a client could not use again are left out, whatever the handler answered.
    for (int32_t i = aList.Count() - 1; i >= 0; --i)
      if (zvCheckValidIdent(aList.Strings(i), zvrcInvalidAliasName, false, false) != 0) aList.Delete(i);
    return r;
  });
}

TzvResult TzvServerSession::AliasGetPath(const TzvString& aAlias, TzvString& aPath) {
  return zvsrConverted(*this, [&] {
    if (TzvResult r = zvCheckValidAliasName(aAlias, true); r != 0) return r;
    // Emptied so that a failed lookup leaves no earlier path behind; an invalid name returns
    // before this and leaves aPath as it was. The extenders receive the address of aPath, and
    // their second call comes once the handler has filled it.
    aPath.clear();
    return ssAliasOperation(
        u"AliasGetPath", TzvEngineAction::eaAliasGetPath, {aAlias, static_cast<void*>(&aPath)},
        [&](TzvBaseAliasHandler& h) { return h.GetPath(aAlias, aPath); }, false);
  });
}

// ---- passwords -----------------------------------------------------------------------------------------------------

TzvResult TzvServerSession::ssPasswordAdd(const TzvString& aPassword) {
  if (aPassword.empty()) return zvrcInvalidParameter;
  // Keeping the entries unique lets ssPasswordRemove stop at its first match.
  for (const TzvString& p : ssPasswords)
    if (p == aPassword) return zvrcNameNotUnique;
  ssPasswords.push_back(aPassword);
  return 0;
}

TzvResult TzvServerSession::ssPasswordRemove(const TzvString& aPassword) {
  if (aPassword.empty()) return zvrcInvalidParameter;
  for (auto it = ssPasswords.begin(); it != ssPasswords.end(); ++it)
    if (*it == aPassword) {
      // Wiped first, because erasing does not overwrite the characters. The method must then
      // return at once, as the erase invalidates the iterator.
      Wipe(*it);
      ssPasswords.erase(it);
      return 0;
    }
  return zvrcObjectNotFound;
}

TzvResult TzvServerSession::ssPasswordRemoveAll() {
  for (TzvString& p : ssPasswords) Wipe(p);
  ssPasswords.clear();
  return 0;
}

TzvResult TzvServerSession::PasswordAdd(const TzvString& aPassword) {
  return zvsrConverted(*this, [&] { return atoPublicOperation(false, [&] { return ssPasswordAdd(aPassword); }); });
}

TzvResult TzvServerSession::PasswordRemove(const TzvString& aPassword) {
  return zvsrConverted(*this, [&] { return atoPublicOperation(false, [&] { return ssPasswordRemove(aPassword); }); });
}

TzvResult TzvServerSession::PasswordRemoveAll() {
  return zvsrConverted(*this, [&] { return atoPublicOperation(false, [&] { return ssPasswordRemoveAll(); }); });
}

// This form drops the extenders' result: the list comes back even when their notification failed.
// Use the other overload where that result matters.
TzvUnicodeStrings TzvServerSession::ssBuildPasswords(const TzvString& aAlias, const TzvString& aTableName,
                                                     const TzvString& aExtra) {
  TzvUnicodeStrings result;
  ssBuildPasswords(aAlias, aTableName, aExtra, &result);
  return result;
}

// Gathers the passwords to try for a table: the session's in the order they were added, then
// aExtra if not empty, without a test for duplicates. Passwords "a" and "b" with the extra "c"
// give "a", "b", "c". The extenders get a pointer to the finished list and may change it.
// aPasswords must not be null.
TzvResult TzvServerSession::ssBuildPasswords(const TzvString& aAlias, const TzvString& aTableName,
                                             const TzvString& aExtra, TzvUnicodeStrings* aPasswords) {
  TzvUnicodeStrings& result = *aPasswords;
  result = ssPasswords;
  if (!aExtra.empty()) result.push_back(aExtra);
  return NotifyExtenders(TzvEngineAction::eaBuildPasswords, false, {aAlias, aTableName, static_cast<void*>(&result)});
}

// ---- close inactive ------------------------------------------------------------------------------------------------

TzvResult TzvServerSession::ssCloseInactive(TzvEngineAction aAction, const char16_t* aName,
                                            TzvResult (TzvServerEngine::*aClose)()) {
  // Both close methods share this frame and differ in the action, the name and the engine method
  // aClose points to. The extenders are asked before the engine is looked up, so they hear of the
  // request even when it ends in NotSupported.
  return zvsrConverted(*this, [&] {
    zvSetTimeoutHook(atoTimeout, false);
    TzvResult r = NotifyExtenders(aAction, true, {});
    if (r != 0) return r;
    TzvServerEngine* engine = ssServerEngine();
    r = engine != nullptr ? (engine->*aClose)() : NotSupported(aName);
    if (r == 0) NotifyExtenders(aAction, false, {});
    return r;
  });
}

TzvResult TzvServerSession::CloseInactiveFolders() {
  return ssCloseInactive(TzvEngineAction::eaCloseInactiveFolders, u"CloseInactiveFolders",
                         &TzvServerEngine::seCloseInactiveFolders);
}

TzvResult TzvServerSession::CloseInactiveTables() {
  return ssCloseInactive(TzvEngineAction::eaCloseInactiveTables, u"CloseInactiveTables",
                         &TzvServerEngine::seCloseInactiveTables);
}

// ---- databases -----------------------------------------------------------------------------------------------------

TzvResult TzvServerSession::DatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType,
                                         const TzvString& aAlias, TzvAbstractTransContext* aTransContext,
                                         TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout) {
  return ssDoDatabaseOpen(aDatabase, aAliasType, aAlias, aTransContext, aOpenMode, aShareMode, aTimeout, false);
}

TzvResult TzvServerSession::DatabaseCacheOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType,
                                              const TzvString& aAlias, TzvAbstractTransContext* aTransContext,
                                              TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout) {
  return ssDoDatabaseOpen(aDatabase, aAliasType, aAlias, aTransContext, aOpenMode, aShareMode, aTimeout, true);
}

TzvResult TzvServerSession::ssDoDatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType,
                                             const TzvString& aAlias, TzvAbstractTransContext* aTransContext,
                                             TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout,
                                             bool aIsCache) {
  // Cleared before anything can fail, so the caller never keeps an old pointer after an error.
  aDatabase = nullptr;
  return zvsrConverted(*this, [&]() -> TzvResult {
    zvSetTimeoutHook(atoTimeout, false);
    TzvServerEngine* engine = ssServerEngine();
    if (engine == nullptr) return NotSupported(u"DatabaseOpen");
    TzvString path;
    TzvString aliasName;
    if (zvSameTextAscii(aAliasType, u"Name")) {
      if (TzvResult r = zvCheckValidAliasName(aAlias, true); r != 0) return r;
      TzvBaseAliasHandler* handler = engine->AliasHandler();
      if (handler == nullptr)
        return zvSetMessage(zvrcCapabilityNotSupported, u"%s requires an AliasHandler",
                            {TzvString(u"AliasType = 'Name'")});
      if (TzvResult r = handler->GetPath(aAlias, path); r != 0) return r;
      // Set only for the type "Name"; a database opened by path is created with an empty alias.
      aliasName = aAlias;
    } else if (zvSameTextAscii(aAliasType, u"Path")) {
      path = aAlias;
    } else {
      return zvSetMessage(zvrcCapabilityNotSupported, u"AliasType '%s' not supported", {aAliasType});
    }
    path = Trimmed(path);
    // An in-memory path is its own key. A path on disk is replaced by its canonical folder, so
    // "/data/db1" and "/data/x/../db1" both find the folder object "/data/db1/". The check runs at
    // each open, also for paths from the alias handler, so a changed data folder setting applies
    // to aliases stored earlier.
    TzvString key = path;
    if (!IsInMemoryPath(path))
      if (TzvResult r = zvConfineFolderPath(zvDataFolderList(engine->DataFolders()), path, true, key); r != 0)
        return r;

    // Held from the lookup to the end of the open, so two sessions cannot both miss the same key
    // and create two folder objects for it. ssDatabaseOpen takes the folder's database lock inside
    // this one; code that needs both must keep that order.
    TzvPadlockGuard folders(engine->FoldersPadlock());
    TzvServerFolder* folder = engine->seFolderFind(key);
    if (folder != nullptr && folder->IsCache() != aIsCache)
      return zvSetMessage(zvrcCannotAccessDirectory, u"Folder already open with conflicting cache mode");
    if (folder == nullptr) folder = zvCreateServerObject<TzvServerFolder>(engine, key, aIsCache);
    return ssDatabaseOpen(aDatabase, aliasName, aTransContext, folder, aOpenMode, aShareMode, false, aTimeout);
  });
}

namespace {

// Whether a new database of aShareMode and effective mode aMode conflicts with those open on the folder.
bool ShareConflict(TzvServerDatabase* aFirst, TzvShareMode aShareMode, TzvOpenMode aMode) {
  // aFirst must not be null. Since at least one database is then open, a request for exclusive use
  // conflicts at once.
  if (aFirst->ShareMode() == TzvShareMode::smExclusive || aShareMode == TzvShareMode::smExclusive) return true;
  for (TzvServerDatabase* db = aFirst; db != nullptr; db = db->FolderNext()) {
    if (aShareMode == TzvShareMode::smShared) {
      // A shared newcomer that only reads fits beside smShareRead; one that can write does not.
      if (aMode != TzvOpenMode::omReadOnly && db->ShareMode() == TzvShareMode::smShareRead) return true;
    } else if (aShareMode == TzvShareMode::smShareRead) {
      // A newcomer with smShareRead accepts only readers beside it: an open omReadWrite database
      // conflicts even if the newcomer just reads. The next test covers the other direction, so
      // two smShareRead databases can coexist only when both are omReadOnly.
      if (db->OpenMode() != TzvOpenMode::omReadOnly) return true;
      if (aMode != TzvOpenMode::omReadOnly && db->ShareMode() == TzvShareMode::smShareRead) return true;
    }
  }
  return false;
}

} // namespace

TzvResult TzvServerSession::ssDatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAlias,
                                           TzvAbstractTransContext* aTransContext, TzvServerFolder* aFolder,
                                           TzvOpenMode aOpenMode, TzvShareMode aShareMode, bool aIgnoreShare,
                                           uint32_t aTimeout) {
  aDatabase = nullptr;
  TzvServerFolder* folder = aFolder;
  if (folder == nullptr) return zvrcInvalidParameter;
  // A database shares only a context of this engine's kind.
  if (aTransContext != nullptr && dynamic_cast<TzvServerTransContext*>(aTransContext) == nullptr)
    return zvrcInvalidParameter;
  // Sharing is judged by this effective mode and not by the requested one. In a read-only folder
  // two requests for omReadWrite with smShareRead both become omReadOnly and can be open together;
  // elsewhere the second is refused.
  TzvOpenMode mode = aOpenMode;
  if (folder->ReadOnly())
    mode = TzvOpenMode::omReadOnly;
  else if (aOpenMode == TzvOpenMode::omWriteOnly)
    mode = TzvOpenMode::omReadWrite;

  // Covers both the conflict test and the creation, so two opens cannot each pass the test before
  // the other's database exists.
  TzvPadlockGuard databases(folder->sfDatabasesPadlock);
  // Runs on each exit from here on, also after a refusal, so that a folder made for an open that
  // failed is judged too. Declared after the lock guard, it is destroyed first, and
  // sfCheckInactive therefore runs with the database lock still held.
  struct TRecheck {
    TzvServerFolder* Folder;
    ~TRecheck() {
      try {
        Folder->sfCheckInactive();
      } catch (...) {
        // The cleanup judges the folder again on its next tick.
      }
    }
  } recheck{folder};
  if (!aIgnoreShare && folder->DatabasesHead() != nullptr && ShareConflict(folder->DatabasesHead(), aShareMode, mode))
    return zvrcNoExclusiveAccess;
  aDatabase = zvCreateServerObject<TzvServerDatabase>(this, aTransContext, aAlias, folder, aTimeout, mode, aShareMode);
  return 0;
}

TzvAbstractTransContext* TzvServerSession::ssCreateTransContext(uint32_t aTimeout) {
  return zvCreateServerObject<TzvServerTransContext>(this, aTimeout);
}

TzvResult TzvServerSession::TransContextCreate(TzvAbstractTransContext*& aTransContext, uint32_t aTimeout) {
  aTransContext = nullptr;
  return zvsrConverted(*this, [&] {
    aTransContext = ssCreateTransContext(aTimeout);
    return aTransContext != nullptr ? TzvResult(0) : NotSupported(u"TransContextCreate");
  });
}

// ---- class lists ---------------------------------------------------------------------------------------------------

TzvResult TzvServerSession::GetRegisteredClassList(TzvClassListType aClassListType, TzvStringList& aList) {
  return zvsrConverted(*this, [&] {
    aList.Clear();
    aList.BeginUpdate();
    // Pairs with BeginUpdate on each way out: a refusal by an extender, an unknown list type, an
    // exception or success.
    struct TEndUpdate {
      TzvStringList& List;
      ~TEndUpdate() { List.EndUpdate(); }
    } endUpdate{aList};
    TzvResult r = NotifyExtenders(TzvEngineAction::eaGetRegisteredClassList, true,
                                  {static_cast<int64_t>(aClassListType), static_cast<TzvObject*>(&aList)});
    if (r != 0) return r;
    // Collected apart from aList, so the cache filter touches only registered names and not
    // entries an extender added in the first notification.
    TzvStringList names;
    using E = TzvBaseRegisterableEngine;
    using D = TzvBaseRegisterableDescriptor;
    switch (aClassListType) {
    case TzvClassListType::setAutoIncEngines:
      E::GetRegisteredEngines(&TzvBaseAutoIncEngine::zvClassInfo, names, true);
      break;
    case TzvClassListType::setBlobEngines:
      D::GetRegisteredDescriptors(&TzvBaseBlobDescriptor::zvClassInfo, names, true);
      break;
    case TzvClassListType::setIndexEngines:
      E::GetRegisteredEngines(&TzvBaseIndexEngine::zvClassInfo, names, true);
      // Cache index engines serve the engine's own cache tables; clients never choose them.
      for (int32_t i = names.Count() - 1; i >= 0; --i) {
        // Only this copy is lowered, for the comparison; the list keeps the registered spelling.
        // The match is anywhere in the name, so an index engine meant for clients must not have
        // "cache" in its name in any casing.
        TzvString lower = names.Strings(i);
        for (char16_t& c : lower)
          if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (lower.find(u"cache") != TzvString::npos) names.Delete(i);
      }
      break;
    case TzvClassListType::setEncryptionEngines:
      TzvBaseEncryptionEngine::GetRegisteredEngines(names, false);
      break;
    case TzvClassListType::setDefaultDescriptors:
      D::GetRegisteredDescriptors(&TzvBaseDefaultValueDescriptor::zvClassInfo, names, true);
      break;
    case TzvClassListType::setValidationDescriptors:
      D::GetRegisteredDescriptors(&TzvBaseFieldValidationDescriptor::zvClassInfo, names, true);
      break;
    case TzvClassListType::setRecordDescriptors:
      E::GetRegisteredEngines(&TzvBaseRecordEngine::zvClassInfo, names, true);
      break;
    case TzvClassListType::setRIActionDescriptors:
      D::GetRegisteredDescriptors(&TzvBaseActionDescriptor::zvClassInfo, names, true);
      break;
    default:
      // Leaves before the copy and the second notification, so an unknown type adds nothing to
      // aList.
      return zvrcObjectNotFound;
    }
    for (int32_t i = 0; i < names.Count(); ++i) aList.Add(names.Strings(i));
    NotifyExtenders(TzvEngineAction::eaGetRegisteredClassList, false,
                    {static_cast<int64_t>(aClassListType), static_cast<TzvObject*>(&aList)});
    return TzvResult(0);
  });
}

// ---- locale and failure --------------------------------------------------------------------------------------------

TzvLocaleDescriptor* TzvServerSession::asGetClientDefaultLocale() {
  // The option is evaluated once per session, and a null result is remembered like a real one. The
  // flag is set before the work, so after an exception later calls return null instead of trying
  // again, and a later change of the option has no effect here.
  if (ssClientDefaultLocaleChecked) return ssClientDefaultLocale;
  ssClientDefaultLocaleChecked = true;
  TzvString value;
  if (esoOptionGetEffective(u"SQL_DEFAULT_LOCALE", value) != 0 || value.empty()) return nullptr;
  int32_t id = -1;
  // A failed parse resets id, so whatever it left there is not used. "1033" goes on to SetLocale
  // as 1033, while "abc", "0" and "-5" give null.
  if (!zvTryStrToInt(value, id)) id = -1;
  if (id <= 0) return nullptr;
  auto* locale = new TzvLocaleDescriptor(nullptr);
  try {
    locale->SetIsDefaultStringLiteralLocale(true);
    locale->SetLocale(static_cast<uint32_t>(id));
  } catch (...) {
    // The member is assigned only after both setters succeed, so until then nothing else would
    // free the new object.
    locale->Free();
    throw;
  }
  ssClientDefaultLocale = locale;
  return ssClientDefaultLocale;
}

void TzvServerSession::Kick() { Failed(true); }
