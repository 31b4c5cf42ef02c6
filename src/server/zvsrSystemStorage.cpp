/*
 * Runs one engine over the folder of the system tables and gives the settings store and other
 * callers cursors on them. A start installs the database provider and the cursor factory, but the
 * engine is made by the first request for the system database, under a lock file that keeps a
 * second process out. Each system database then opens its own session on that engine, and its
 * tables come back as wrappers holding one record buffer and a browse, edit or insert state. Field
 * reads and writes work on that buffer until a post. The folder has to be set before the engine
 * exists, and a stop is refused while anything is still open.
 */
#include "zvsrSystemStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllHomeFolder.h"
#include "zvllLocale.h"
#include "zvllStreams.h"
#include "zvplFile.h"
#include "zvplHomeFolder.h"
#include "zvplIcu.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdSession.h"
#include "zvsdSystemSettings.h"
#include "zvsrModuleTablePasswords.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"

// Also raised when the lock file cannot be opened and when the session or the database does not
// open, so this text alone does not tell which step failed.
const char16_t zvcSystemDatabaseInUseText[] =
    u"Zorvane Server is already active from this folder. You can not have more than one instance running accessing "
    u"the same settings and systems files. If you need more than one server, please start it from a different "
    u"location and make sure to set the transport ports to different values to avoid collisions";

namespace {

constexpr uint32_t cSystemStorageTimeout = 10000;
// Used where a table is opened through the general CursorOpen; the internal cursor of the server
// takes no filter timeout.
constexpr uint32_t cSystemStorageFilterTimeout = 500;
// The lock is the flock held on this file, not the file's existence: a file left over from an
// earlier run does not block the next start.
constexpr char cSystemStorageLockFile[] = "zvSystem.lock";

// The process-wide state. The folder and the lock file change only under gSystemStorageLock; the engine is
// published once (release) and read without the lock.
std::mutex gSystemStorageLock;
// Kept as the caller gave it, so it may be relative; zvResolveSystemDatabasePath makes it absolute
// when it is used.
TzvString gSystemStorageFolder;
std::atomic<TzvServerEngine*> gSystemStorageEngine{nullptr};
// Stays open as long as the engine runs, because closing the descriptor gives up the flock. -1
// means that no lock is held.
int gSystemStorageLockFd = -1;
// The engine's folder, whose new files are owner-only while the engine runs.
std::string gSystemStoragePrivateFolder;
// Starts not yet matched by a stop. The hooks are installed on the step from 0 to 1 and removed on
// the step from 1 to 0.
int gSystemStorageStarts = 0;
// What the first start found installed; the last stop puts it back.
TzvCursorWrapperFactory gSystemStoragePreviousFactory = nullptr;

// The users' keys and the settings live here: the folder's files are the owner's alone. Files of an older build
// that group or others could read are narrowed at the start; new ones are created owner-only.
void SystemStorageMakeFilesPrivate(const std::string& aFolder) {
  // The error_code forms keep the walk from raising: a folder that cannot be read, or a step that
  // fails, just ends it, and the engine's start goes on.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(aFolder, ec), end; !ec && it != end; it.increment(ec)) {
    // lstat looks at a symbolic link itself, so S_ISREG skips it and chmod does not reach a file
    // outside the folder. Files of another owner are left alone too.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // 077 covers the bits of group and others. A file with 0644 becomes 0600 and one with 0755
    // becomes 0700, while 0600 needs no change.
    if ((st.st_mode & 077) != 0) ::chmod(it->path().c_str(), st.st_mode & 0700);
  }
}

// Creates the engine for aFolder (absolute): takes the folder lock, starts the engine. Raises on failure with
// nothing left behind.
TzvServerEngine* SystemStorageCreateEngine(const TzvString& aFolder) {
  const std::string lockPath = zvStringToUtf8(aFolder) + "/" + cSystemStorageLockFile;
  // 0600 counts only when the file is created here. O_CLOEXEC matters for the lock: a program
  // started by this process would otherwise inherit the descriptor and keep the flock after it is
  // closed here.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw EzvBaseException(TzvString(zvcSystemDatabaseInUseText));
  // LOCK_NB makes a held lock fail at once instead of waiting. The flock belongs to this one open
  // of the file, so a second open within the same process is refused as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw EzvBaseException(TzvString(zvcSystemDatabaseInUseText));
  }
  const std::string folder = zvStringToUtf8(aFolder);
  // Both steps come after the lock and before the engine: no other holder of the lock is at work
  // on the files, and files the engine creates while starting already fall under the private
  // folder.
  SystemStorageMakeFilesPrivate(folder);
  zvplFileAddPrivateFolder(folder);
  TzvServerEngine* engine = nullptr;
  try {
    engine = new TzvServerEngine(nullptr);
    engine->SetMaxRAM(1);
    engine->SetTempStoreSize(0);
    engine->SetDataFolders(aFolder);
    // The current options are read, extended and written back, so the ones already set stay in
    // force.
    TzvServerEngineOptions options = engine->Options();
    options.Include(TzvServerEngineOption::seoForceFailSafe);
    engine->SetOptions(options);
    engine->ChangeState(TzvState::zvsStarted);
  } catch (...) {
    // Undoes the steps in reverse order, with the lock given up last. engine is still null when
    // its constructor raised. The bare throw passes on the original exception.
    if (engine != nullptr) engine->Free();
    zvplFileRemovePrivateFolder(folder);
    ::close(fd);
    throw;
  }
  // Set only after the engine has started, so a failed attempt leaves the globals as they were and
  // a later call can try again. The caller holds gSystemStorageLock.
  gSystemStorageLockFd = fd;
  gSystemStoragePrivateFolder = folder;
  return engine;
}

// aFolder counts only for the call that creates the engine; later calls get the running engine,
// whatever folder they pass.
TzvServerEngine* SystemStorageEnsureEngine(const TzvString& aFolder) {
  if (TzvServerEngine* e = gSystemStorageEngine.load(std::memory_order_acquire)) return e;
  // One creator at a time: a second engine would fail on the folder lock the first one holds.
  std::lock_guard<std::mutex> lock(gSystemStorageLock);
  // Looked at again under the lock: a thread that waited here finds the engine the first one made
  // and must not create another.
  if (TzvServerEngine* e = gSystemStorageEngine.load(std::memory_order_acquire)) return e;
  TzvServerEngine* engine = SystemStorageCreateEngine(aFolder);
  TzvServerEngine* expected = nullptr;
  // The pointer is written only under the lock, so it is still null here and the exchange
  // succeeds. Its release half lets readers without the lock see the engine fully started.
  gSystemStorageEngine.compare_exchange_strong(expected, engine, std::memory_order_acq_rel);
  return engine;
}

// ---- the settings store's view of the system database ----

// Field 2 of the settings table is its memo: its text goes through GetBlob / SetBlobValue.
class TzvSystemSettingsTableAccess final : public TzvSystemTableAccess {
public:
  explicit TzvSystemSettingsTableAccess(TzvRef<TzvsdCursorWrapper> aCursor) : fCursor(std::move(aCursor)) {}
  // The key is the pair of values; the wrapper's FindKey takes a name as well but does not use it,
  // so an empty one is passed.
  bool FindKey(const TzvVariant& aValue0, const TzvVariant& aValue1) override {
    return fCursor->FindKey(TzvString(), {aValue0, aValue1});
  }
  // These four report failures as result codes through Run. The search and the field access let
  // their exceptions through to the caller.
  TzvResult Edit() override { return Run([&] { fCursor->cwEdit(); }); }
  TzvResult Insert() override { return Run([&] { fCursor->cwInsert(); }); }
  TzvResult Post() override { return Run([&] { fCursor->cwPost(); }); }
  TzvResult Cancel() override { return Run([&] { fCursor->cwCancel(); }); }
  TzvVariant GetFieldValue(int32_t aField) override {
    // GetBlob takes a field name, hence the way from index to name. A NULL memo reads as empty
    // text, not as a NULL variant.
    if (IsMemo(aField)) return TzvVariant(fCursor->GetBlob(fCursor->FieldName(aField)));
    return fCursor->cwGetFieldByIndex(aField);
  }
  void SetFieldValue(int32_t aField, const TzvVariant& aValue) override {
    if (IsMemo(aField)) {
      // An empty variant and an empty string end up the same: both are stored as NULL and read
      // back as empty text.
      const TzvString text = zvVarIsEmpty(aValue) ? TzvString() : aValue.ToString();
      // SetBlobValue leaves a truncated BLOB behind when it sets NULL, which the record's modify then refuses
      // (11896): an emptied value goes NULL through the field write, which removes the BLOB.
      if (text.empty()) {
        fCursor->cwSetFieldByIndex(aField, TzvVariant::Null());
        return;
      }
      fCursor->SetBlobValue(fCursor->FieldName(aField), text);
      return;
    }
    fCursor->cwSetFieldByIndex(aField, aValue);
  }

private:
  bool IsMemo(int32_t aField) const {
    // An index out of range counts as no memo, so it goes on to the plain field access, which
    // raises the error for it.
    if (aField < 0 || aField >= fCursor->FieldCount()) return false;
    const TzvFieldType t = fCursor->FieldsDescriptor()->FieldDescriptor(aField)->FieldType();
    return t == TzvFieldType::zvtBlobMemo || t == TzvFieldType::zvtBlobWideMemo;
  }
  // A state error or an engine failure as a result code (the engine's, or 12289 for one without a code).
  template <class F> static TzvResult Run(F&& aCall) {
    // Exceptions that are not EzvBaseException pass through. The message is recorded beside the
    // code because the return value carries just the number.
    try {
      aCall();
      return 0;
    } catch (const EzvBaseException& e) {
      if (e.ErrorCode() != 0) {
        SetLastConvertedException(e.ErrorCode(), e.Message());
        return e.ErrorCode();
      }
      return zvSetMessage(zvrcCapabilityNotSupported, e.Message());
    }
  }
  TzvRef<TzvsdCursorWrapper> fCursor;
};

// Owns the system database, whose session and database therefore stay open until this object is
// destroyed. While it lives, zvSystemStorageStop finds them in its counts and refuses.
class TzvSystemSettingsDatabaseAccess final : public TzvSystemDatabaseAccess {
public:
  explicit TzvSystemSettingsDatabaseAccess(std::unique_ptr<TzvSystemDatabase> aDatabase)
      : fDatabase(std::move(aDatabase)) {}
  bool TableExists(const TzvString& aTableName) override { return fDatabase->TableExists(aTableName); }
  bool EnsureTable(const TzvString& aTableName, TzvDataDictionary& aDict) override {
    return fDatabase->EnsureTable(aTableName, &aDict);
  }
  std::unique_ptr<TzvSystemTableAccess> GetTable(const TzvString& aTableName) override {
    return std::make_unique<TzvSystemSettingsTableAccess>(fDatabase->GetTable(aTableName));
  }
  // The database is open by now: zvGetSystemDatabaseEx calls Open before it hands the object over.
  TzvResult TransactionStart() override { return fDatabase->Database()->TransactionStart(true, false); }
  TzvResult TransactionCommit() override { return fDatabase->Database()->TransactionCommit(); }
  TzvResult TransactionRollback() override { return fDatabase->Database()->TransactionRollback(); }

private:
  std::unique_ptr<TzvSystemDatabase> fDatabase;
};

// Null means that no folder is set. A folder that cannot be created or opened raises instead, so
// the two cases stay apart.
std::unique_ptr<TzvSystemDatabaseAccess> SystemStorageProvider() {
  std::unique_ptr<TzvSystemDatabase> db;
  if (!zvGetSystemDatabaseEx(db)) return nullptr;
  return std::make_unique<TzvSystemSettingsDatabaseAccess>(std::move(db));
}

// The cursor passes to the wrapper at once: its constructor frees the cursor itself when it
// raises.
TzvRef<IzvCursor> SystemStorageCursorFactory(TzvAbstractCursor* aCursor, const TzvString& aTableName, bool aDoFirst) {
  return zvNew<TzvsdCursorWrapper>(aCursor, aTableName, aDoFirst);
}

int16_t SystemStorageBool(bool aValue) {
  // True is -1, all 16 bits set, as in a COM VARIANT_BOOL: a bitwise not of it gives 0.
  return aValue ? int16_t{-1} : int16_t{0};
}

} // namespace

// ---- folder and engine ---------------------------------------------------------------------------------------------

bool zvSetSystemDatabaseFolder(const TzvString& aFolder) {
  std::lock_guard<std::mutex> lock(gSystemStorageLock);
  // Once the engine runs the folder is fixed, and false is returned even for the same folder.
  // After a stop it can be set again.
  if (gSystemStorageEngine.load(std::memory_order_acquire) != nullptr) return false;
  gSystemStorageFolder = aFolder;
  return true;
}

TzvString zvSystemDatabaseFolder() {
  std::lock_guard<std::mutex> lock(gSystemStorageLock);
  // Returned as a copy made under the lock, since another thread may change the folder right
  // after.
  return gSystemStorageFolder;
}

TzvString zvResolveSystemDatabasePath(const TzvString& aPath) {
  // A relative path is appended to the executable's folder with no separator added, and an empty
  // one gives that folder itself. An absolute path comes back unchanged, so a path can go through
  // here twice, as it does on the way into TzvSystemDatabase.
  if (!aPath.empty() && aPath.front() == u'/') return aPath;
  return zvExecutableFolder() + aPath;
}

TzvServerEngine* zvSystemServerEngine() noexcept {
  // Null before the first zvGetSystemDatabaseEx and after a stop. The caller does not own the
  // engine, and the pointer alone does not keep it alive; an open session does, because the stop
  // then refuses.
  return gSystemStorageEngine.load(std::memory_order_acquire);
}

bool zvGetSystemDatabaseEx(std::unique_ptr<TzvSystemDatabase>& aDatabase) {
  // Emptied first, so the caller holds no earlier database when this returns false or raises.
  aDatabase.reset();
  // The folder is copied and the lock is free again before SystemStorageEnsureEngine takes the
  // same mutex, which is not recursive.
  const TzvString folder = zvSystemDatabaseFolder();
  if (folder.empty()) return false;
  const TzvString path = zvResolveSystemDatabasePath(folder);
  // Has to come before the engine, whose lock file is opened inside this folder.
  if (!zvplForceDirectories(zvStringToUtf8(path)))
    throw EzvBaseException(u"Could not create system database folder: " + folder);
  SystemStorageEnsureEngine(path);
  auto db = std::make_unique<TzvSystemDatabase>(path);
  // Opened before it is handed over: if Open raises, aDatabase stays null and db's destructor
  // closes a session that was already opened.
  db->Open();
  aDatabase = std::move(db);
  return true;
}

void zvSystemStorageStart() {
  std::lock_guard<std::mutex> lock(gSystemStorageLock);
  // Later starts just add to the count. Installing the hooks again would save this unit's own
  // factory as the previous one, and the last stop could not restore the real one.
  if (gSystemStorageStarts++ > 0) return;
  gSystemStoragePreviousFactory = zvSetCursorWrapperFactory(&SystemStorageCursorFactory);
  zvSetSystemDatabaseProvider(&SystemStorageProvider);
}

void zvSystemStorageStop() {
  // The module-table passwords were read from this system database: the next one is read afresh. Outside the lock:
  // a password lookup holds its own lock while it opens the system database.
  zvForgetModuleTablePasswords();
  std::lock_guard<std::mutex> lock(gSystemStorageLock);
  if (TzvServerEngine* engine = gSystemStorageEngine.load(std::memory_order_acquire)) {
    // Tables and folders kept open without a user are closed first, so the counts below show just
    // what is really in use.
    engine->seCloseInactiveTables();
    engine->seCloseInactiveFolders();
    // Checked before the engine, the lock or the start count is touched: after this exception the
    // storage still runs, and the stop can be repeated once the users have closed.
    if (engine->SessionCount() != 0 || engine->DatabaseCount() != 0 || engine->seTableCount.load() != 0)
      throw EzvBaseException(zvFormat(u"The system database is still in use (%d sessions, %d databases, %d tables)",
                                      {engine->SessionCount(), engine->DatabaseCount(), engine->seTableCount.load()}));
    // Taken out of reach before it is shut down, so zvSystemServerEngine no longer hands out an
    // engine that is going away.
    gSystemStorageEngine.store(nullptr, std::memory_order_release);
    engine->ChangeState(TzvState::zvsInactive);
    engine->Free();
    // The lock goes after the engine is freed, so another process cannot start on the folder while
    // this engine is still closing its files. The private folder is also removed this late, to
    // cover files written during the shutdown.
    if (gSystemStorageLockFd >= 0) ::close(gSystemStorageLockFd);
    gSystemStorageLockFd = -1;
    zvplFileRemovePrivateFolder(gSystemStoragePrivateFolder);
    gSystemStoragePrivateFolder.clear();
  }
  // From here zvGetSystemDatabaseEx returns false until a folder is set again.
  gSystemStorageFolder.clear();
  // The count governs the hooks alone; engine and folder are dropped above without regard to it. A
  // stop without a start leaves the count at 0 and the hooks untouched.
  if (gSystemStorageStarts > 0 && --gSystemStorageStarts == 0) {
    zvSetCursorWrapperFactory(gSystemStoragePreviousFactory);
    gSystemStoragePreviousFactory = nullptr;
    zvSetSystemDatabaseProvider(nullptr);
  }
}

// ---- TzvDatabaseWrapper --------------------------------------------------------------------------------------------

void TzvDatabaseWrapper::sdCheck(TzvResult aResult) {
  if (aResult != 0) throw EzvBaseDictionaryException(aResult);
}

// Opens the database when needed. A lookup that fails reads as a missing table.
bool TzvDatabaseWrapper::TableExists(const TzvString& aTableName) {
  Open();
  bool exists = false;
  if (sdDatabase->TableExists(aTableName, TzvString(), exists, true) != 0) return false;
  return exists;
}

// True means that this call created the table. An existing one is left as it is and not compared
// with aDict.
bool TzvDatabaseWrapper::EnsureTable(const TzvString& aTableName, TzvDataDictionary* aDict) {
  Open();
  if (TableExists(aTableName)) return false;
  sdCheck(sdDatabase->TableBuild(false, aTableName, TzvString(), aDict, TzvTableScope::tsPersistent, true));
  return true;
}

// Each call opens a new cursor, so two callers on the same table have their own positions and
// record buffers.
TzvRef<TzvsdCursorWrapper> TzvDatabaseWrapper::GetTable(const TzvString& aTableName) {
  Open();
  TzvAbstractCursor* cursor = nullptr;
  // The system tables keep BLOBs in records without a reference number: the server's own cursors are internal.
  if (auto* server = dynamic_cast<TzvServerDatabase*>(sdDatabase))
    sdCheck(server->sdInternalCursorOpen(cursor, aTableName, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                         cSystemStorageTimeout));
  else
    sdCheck(sdDatabase->CursorOpen(cursor, aTableName, TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                   cSystemStorageTimeout, TzvString(), -1, true, {}, cSystemStorageFilterTimeout,
                                   nullptr));
  // Reached only after the open was checked, because the wrapper's constructor uses the cursor
  // right away.
  return zvNew<TzvsdCursorWrapper>(cursor);
}

// ---- TzvSystemDatabase ---------------------------------------------------------------------------------------------

TzvSystemDatabase::TzvSystemDatabase(const TzvString& aPath)
    : TzvDatabaseWrapper(nullptr), sdPath(zvResolveSystemDatabasePath(aPath)) {
  // Done here as well for a database constructed directly. The result is not looked at, unlike in
  // zvGetSystemDatabaseEx, which raises.
  zvplForceDirectories(zvStringToUtf8(sdPath));
}

TzvSystemDatabase::~TzvSystemDatabase() {
  Close();
}

void TzvSystemDatabase::Open() {
  // Repeated calls cost nothing, which is why the table methods call Open first; after a Close the
  // next of them opens the database again.
  if (sdDatabase != nullptr) return;
  // Open does not create the engine: zvGetSystemDatabaseEx must have done so before.
  TzvServerEngine* engine = zvSystemServerEngine();
  if (engine == nullptr) throw EzvBaseException(TzvString(zvcSystemDatabaseInUseText));
  if (sdSession == nullptr) {
    TzvAbstractSession* session = nullptr;
    const TzvResult r = engine->SessionOpenEx(session, TzvString(), TzvString(), u"internal system database",
                                              cSystemStorageTimeout, zvcZorvaneVersion);
    if (r != 0) throw EzvBaseException(TzvString(zvcSystemDatabaseInUseText));
    // Stored before the database is opened: if that fails, Close still finds the session to free,
    // and another Open uses it again.
    sdSession = session;
  }
  TzvAbstractDatabase* db = nullptr;
  const TzvResult r = sdSession->DatabaseOpen(db, u"Path", sdPath, nullptr, TzvOpenMode::omReadWrite,
                                              TzvShareMode::smShared, cSystemStorageTimeout);
  if (r != 0 || db == nullptr) throw EzvBaseException(TzvString(zvcSystemDatabaseInUseText));
  sdDatabase = db;
}

TzvRef<TzvsdCursorWrapper> TzvSystemDatabase::GetTable(const TzvString& aTableName) {
  return TzvDatabaseWrapper::GetTable(aTableName);
}

// The database goes before the session it was opened through. Each pointer is cleared before its
// object is freed, so a second Close, such as the destructor's, finds nothing to do.
void TzvSystemDatabase::Close() {
  if (sdDatabase != nullptr) {
    TzvAbstractDatabase* db = sdDatabase;
    sdDatabase = nullptr;
    db->Free();
  }
  if (sdSession != nullptr) {
    TzvAbstractSession* session = sdSession;
    sdSession = nullptr;
    session->Free();
  }
}

// ---- TzvsdCursorWrapper --------------------------------------------------------------------------------------------

TzvsdCursorWrapper::TzvsdCursorWrapper(TzvAbstractCursor* aCursor, const TzvString& aTableName, bool aDoFirst)
    : cwCursor(aCursor), cwTableName(aTableName) {
  // The destructor does not run for an object whose constructor raises, so the handler frees what
  // was acquired. An empty table is no failure: cwFirst then sets cwEof.
  try {
    cwFieldsDescriptor = cwCursor->FieldsDescriptor();
    cwRecordBuffer = cwCursor->RecordBufferAlloc();
    if (aDoFirst) cwFirst();
  } catch (...) {
    // The cursor allocated the buffer and has to free it, so the buffer goes first. The destructor
    // keeps the same order.
    if (cwRecordBuffer != nullptr) cwCursor->RecordBufferFree(cwRecordBuffer);
    cwCursor->Free();
    throw;
  }
}

TzvsdCursorWrapper::~TzvsdCursorWrapper() {
  if (cwRecordBuffer != nullptr) cwCursor->RecordBufferFree(cwRecordBuffer);
  // Without fOwnCursor the cursor belongs to someone else, who must keep it until this wrapper is
  // gone, as the buffer above is freed through it.
  if (fOwnCursor && cwCursor != nullptr) cwCursor->Free();
}

void TzvsdCursorWrapper::cwCheck(TzvResult aResult) {
  if (aResult != 0) throw EzvBaseDictionaryException(aResult);
}

int32_t TzvsdCursorWrapper::FieldCount() const {
  return cwFieldsDescriptor->FieldCount();
}

void TzvsdCursorWrapper::cwCheckFieldIndex(int32_t aIndex) const {
  // With three fields, 0 to 2 pass, while -1 and 3 raise.
  if (aIndex < 0 || aIndex >= cwFieldsDescriptor->FieldCount())
    throw ERangeError(zvFormat(u"Field index out of range: %d", {aIndex}));
}

TzvString TzvsdCursorWrapper::FieldName(int32_t aIndex) const {
  cwCheckFieldIndex(aIndex);
  return cwFieldsDescriptor->FieldDescriptor(aIndex)->Name();
}

// Every change of state goes through here, so leaving edit mode gives up the record lock whether
// by post, cancel or a move. An insert holds no such lock.
void TzvsdCursorWrapper::cwSetState(TzvsdCursorWrapperState aState) {
  if (aState == cwState) return;
  if (cwState == TzvsdCursorWrapperState::zvdsEdit) cwCursor->RecordLockRelease(true, true);
  cwState = aState;
}

// Loads the cursor's current record into the buffer without a lock. The result is ignored, because
// the post or cancel that calls this has already done its work.
void TzvsdCursorWrapper::cwReread() {
  (void)cwCursor->RecordGet(TzvLockType::zvltNoLock, cwRecordBuffer);
}

void TzvsdCursorWrapper::cwFirst() {
  cwEof = false;
  // cwBof is true while the first record is in the buffer. On an empty table cwEof becomes true
  // too, so both set means no records.
  cwBof = true;
  // Comes before the move, so an edit lock is released while the cursor is still on its record.
  // Changes not yet posted are lost, since the read below overwrites the buffer; the other moves
  // do the same.
  cwSetState(TzvsdCursorWrapperState::zvdsBrowse);
  cwCheck(cwCursor->SetToBegin());
  // SetToBegin just positions the cursor; this reads the record. Any nonzero result counts as the
  // end, not just a missing record.
  if (cwCursor->RecordGetNext(TzvLockType::zvltNoLock, cwRecordBuffer) != 0) cwEof = true;
}

void TzvsdCursorWrapper::cwLast() {
  cwEof = false;
  cwBof = false;
  cwSetState(TzvsdCursorWrapperState::zvdsBrowse);
  cwCheck(cwCursor->SetToEnd());
  if (cwCursor->RecordGetPrior(TzvLockType::zvltNoLock, cwRecordBuffer) != 0) cwBof = true;
  // Mirrors cwFirst: cwEof is true although the buffer holds the last record, so a loop that runs
  // until cwEof does nothing after cwLast.
  cwEof = true;
}

void TzvsdCursorWrapper::cwNext() {
  cwEof = false;
  cwBof = false;
  cwSetState(TzvsdCursorWrapperState::zvdsBrowse);
  // Unlike cwFirst and cwLast, a plain step sets its flag when it finds no further record, not
  // when it reaches the outermost one.
  if (cwCursor->RecordGetNext(TzvLockType::zvltNoLock, cwRecordBuffer) != 0) cwEof = true;
}

void TzvsdCursorWrapper::cwPrior() {
  cwEof = false;
  cwBof = false;
  cwSetState(TzvsdCursorWrapperState::zvdsBrowse);
  if (cwCursor->RecordGetPrior(TzvLockType::zvltNoLock, cwRecordBuffer) != 0) cwBof = true;
}

void TzvsdCursorWrapper::cwEdit() {
  if (cwState != TzvsdCursorWrapperState::zvdsBrowse) throw EzvBaseException(TzvString(u"Already in Insert or Edit mode"));
  // A lock not obtained here shows when posting.
  (void)cwCursor->RecordGet(TzvLockType::zvltWriteLock, cwRecordBuffer);
  // Entered whatever the read returned, so that leaving the state releases a lock that was
  // obtained.
  cwSetState(TzvsdCursorWrapperState::zvdsEdit);
}

// Starts an edit on the buffer as it stands, with no fresh read and no write lock. Changes by
// others since the buffer was read are not picked up here.
void TzvsdCursorWrapper::cwEditBuffer() {
  if (cwState != TzvsdCursorWrapperState::zvdsBrowse) throw EzvBaseException(TzvString(u"Already in Insert or Edit mode"));
  cwSetState(TzvsdCursorWrapperState::zvdsEdit);
}

void TzvsdCursorWrapper::cwInsert() {
  if (cwState != TzvsdCursorWrapperState::zvdsBrowse) throw EzvBaseException(TzvString(u"Already in Insert or Edit mode"));
  // Cleared first, so anything InitRecord does not set is zero instead of a value of the record
  // shown before, such as its BLOB number.
  std::memset(cwRecordBuffer, 0, static_cast<size_t>(cwCursor->RecordLength()));
  cwFieldsDescriptor->InitRecord(cwRecordBuffer);
  cwSetState(TzvsdCursorWrapperState::zvdsInsert);
}

// A refused insert or modify raises before the state changes, so the caller is still in its mode
// with the values in the buffer and can correct and post again, or cancel.
void TzvsdCursorWrapper::cwPostPrim(bool aReread) {
  if (cwState == TzvsdCursorWrapperState::zvdsBrowse) throw EzvBaseException(TzvString(u"Not in Insert or Edit mode"));
  if (cwState == TzvsdCursorWrapperState::zvdsInsert)
    cwCheck(cwCursor->RecordInsert(TzvLockType::zvltNoLock, cwRecordBuffer, nullptr));
  else
    cwCheck(cwCursor->RecordModify(cwRecordBuffer, true, nullptr));
  // Read while the edit state still lasts; the lock is released by the line after it. cwPostBuffer
  // skips the read and keeps the buffer it sent.
  if (aReread) cwReread();
  cwSetState(TzvsdCursorWrapperState::zvdsBrowse);
}

void TzvsdCursorWrapper::cwPost() {
  cwPostPrim(true);
}

void TzvsdCursorWrapper::cwPostBuffer() {
  cwPostPrim(false);
}

void TzvsdCursorWrapper::cwCancel() {
  if (cwState == TzvsdCursorWrapperState::zvdsBrowse) throw EzvBaseException(TzvString(u"Not in Insert or Edit mode"));
  // The lock is released first, then the stored record replaces the edited values in the buffer.
  cwSetState(TzvsdCursorWrapperState::zvdsBrowse);
  cwReread();
}

void TzvsdCursorWrapper::cwDelete() {
  cwCheck(cwCursor->RecordDelete(cwRecordBuffer, 0));
  // Steps back so that a following cwNext reaches the record after the deleted one: of 1, 2, 3,
  // deleting 2 leaves 1 in the buffer and cwNext gives 3. When the first is deleted there is none
  // before it, so the next is loaded and cwBof set; when none is left, both flags are set.
  if (cwCursor->RecordGetPrior(TzvLockType::zvltNoLock, cwRecordBuffer) != 0) {
    cwBof = true;
    if (cwCursor->RecordGetNext(TzvLockType::zvltNoLock, cwRecordBuffer) != 0) cwEof = true;
  }
}

int32_t TzvsdCursorWrapper::cwRecordCount() {
  uint32_t count = 0;
  cwCheck(cwCursor->GetRecordCount(count, false));
  return static_cast<int32_t>(count);
}

void TzvsdCursorWrapper::cwEmptyTable() {
  cwCheck(cwCursor->DeleteRecords());
  // Also ends a pending edit or insert, and on the emptied table sets both cwBof and cwEof.
  cwFirst();
}

int32_t TzvsdCursorWrapper::cwGetFieldIndex(const TzvString& aName) {
  return cwFieldsDescriptor->GetFieldFromName(aName);
}

TzvVariant TzvsdCursorWrapper::cwGetFieldByIndex(int32_t aIndex) {
  // An index outside the fields raises the fields descriptor's 9999 "Index out of bounds".
  if (aIndex < 0 || aIndex >= FieldCount()) return cwFieldsDescriptor->fsdGetFieldByIndexAsVariant(cwRecordBuffer, aIndex);
  // NULL is answered from the record itself, without asking the cursor to convert the field.
  if (cwFieldsDescriptor->IsRecordFieldNull(aIndex, cwRecordBuffer)) return TzvVariant::Null();
  return cwCursor->GetFieldAsVariant(cwRecordBuffer, aIndex);
}

TzvVariant TzvsdCursorWrapper::cwGetFieldByName(const TzvString& aName) {
  // An unknown name comes back as a negative index, so it ends in the index error and not in one
  // about the name. The BLOB methods go through cwBlobField, which does report the name.
  return cwGetFieldByIndex(cwGetFieldIndex(aName));
}

void TzvsdCursorWrapper::cwSetFieldByIndex(int32_t aIndex, const TzvVariant& aValue) {
  if (cwState == TzvsdCursorWrapperState::zvdsBrowse) throw EzvBaseException(TzvString(u"Not in Insert or Edit mode"));
  if (aIndex < 0 || aIndex >= FieldCount()) {
    // NULL goes to the fields descriptor, which raises its 9999; any other value is a range error.
    if (zvVarIsEmpty(aValue)) cwFieldsDescriptor->fsdSetFieldByIndexAsVariant(cwRecordBuffer, aIndex, aValue);
    // Raises for every index that gets here, so the write below sees valid ones only.
    cwCheckFieldIndex(aIndex);
  }
  cwCursor->SetFieldAsVariantSelf(cwRecordBuffer, aIndex, aValue);
}

void TzvsdCursorWrapper::cwSetFieldByName(const TzvString& aName, const TzvVariant& aValue) {
  cwSetFieldByIndex(cwGetFieldIndex(aName), aValue);
}

int32_t TzvsdCursorWrapper::cwBlobField(const TzvString& aFieldName) {
  const int32_t field = cwGetFieldIndex(aFieldName);
  if (field < 0) throw EzvBaseException(zvrcInvalidFieldName);
  return field;
}

// Returns the stored bytes without conversion. A NULL field and a BLOB of length 0 both give an
// empty result, so a caller who must tell them apart has to check for NULL itself.
TzvBytes TzvsdCursorWrapper::cwReadBlob(int32_t aField) {
  TzvFieldDescriptor* fd = cwFieldsDescriptor->FieldDescriptor(aField);
  if (cwFieldsDescriptor->IsRecordFieldNull(aField, cwRecordBuffer)) return {};
  const TzvRecID id = cwCursor->acGetRecID(cwRecordBuffer);
  TzvBlobNr nr = 0;
  bool isNull = false;
  // The record holds just the BLOB's number; the content is fetched with the record's id, the
  // field and that number.
  cwFieldsDescriptor->GetRecordField(aField, cwRecordBuffer, isNull, &nr);
  uint32_t length = 0;
  cwCheck(cwCursor->BlobGetLength(id, aField, nr, length, false, nullptr));
  if (length == 0) return {};
  // A wide memo takes two bytes per character. With 5 bytes GetBlob would build 2 characters and
  // silently drop the last byte, so this is refused before anything is read.
  if (fd->FieldType() == TzvFieldType::zvtBlobWideMemo && length % 2 != 0)
    throw EzvBaseException(zvrcInvalidFieldType,
                           zvFormat(u"Wide memo field \"%s\" holds an odd number of bytes (%d)", {fd->Name(), length}));
  TzvBytesStream stream;
  cwCheck(cwCursor->BlobRead(id, aField, nr, 0, length, &stream, false, nullptr));
  TzvBytes bytes = stream.Bytes();
  // A short read raises, so callers do not take part of a BLOB for the whole.
  if (bytes.size() != length)
    throw EzvBaseException(zvrcInvalidFieldType,
                           zvFormat(u"BLOB of field \"%s\" read short (%d of %d bytes)",
                                    {fd->Name(), static_cast<int32_t>(bytes.size()), length}));
  return bytes;
}

TzvString TzvsdCursorWrapper::GetBlob(const TzvString& aFieldName) {
  const int32_t field = cwBlobField(aFieldName);
  TzvFieldDescriptor* fd = cwFieldsDescriptor->FieldDescriptor(field);
  const TzvFieldType type = fd->FieldType();
  if (type != TzvFieldType::zvtBlobMemo && type != TzvFieldType::zvtBlobWideMemo)
    throw EzvBaseException(zvrcInvalidFieldType);
  const TzvBytes bytes = cwReadBlob(field);
  if (type == TzvFieldType::zvtBlobWideMemo) {
    // Low byte first, whatever the machine's own order: the bytes AC 20 give 0x20AC. SetBlobValue
    // writes the same order, and the two must stay in step.
    TzvString text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(bytes[i * 2] | (bytes[i * 2 + 1] << 8));
    return text;
  }
  TzvString text;
  // The data pointer of an empty vector may be null, so it is not given to the conversion.
  if (bytes.empty()) return text;
  if (!zvCodePageToString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                          fd->GetFieldCodePage(), text))
    zvRaiseLastOSError(u"GetBlob", zvrcOSError);
  return text;
}

// Takes every type in zvBlobFieldTypes, not just memos, and applies no code page.
TzvBytes TzvsdCursorWrapper::GetBlobBytes(const TzvString& aFieldName) {
  const int32_t field = cwBlobField(aFieldName);
  if (!zvBlobFieldTypes.Contains(cwFieldsDescriptor->FieldDescriptor(field)->FieldType()))
    throw EzvBaseException(zvrcInvalidFieldType);
  return cwReadBlob(field);
}

void TzvsdCursorWrapper::SetBlobValue(const TzvString& aFieldName, const TzvString& aValue) {
  const int32_t field = cwBlobField(aFieldName);
  TzvFieldDescriptor* fd = cwFieldsDescriptor->FieldDescriptor(field);
  const TzvFieldType type = fd->FieldType();
  TzvBytes data;
  if (type == TzvFieldType::zvtBlobWideMemo) {
    // Three characters need six bytes; 0x20AC is stored as AC 20, the reverse of the loop in
    // GetBlob.
    data.resize(aValue.size() * 2);
    for (size_t i = 0; i < aValue.size(); ++i) {
      data[i * 2] = static_cast<uint8_t>(aValue[i]);
      data[i * 2 + 1] = static_cast<uint8_t>(aValue[i] >> 8);
    }
  } else if (type == TzvFieldType::zvtBlobMemo) {
    // The memo's storage code page; a character it cannot hold is refused rather than stored altered.
    const uint16_t codePage = fd->GetFieldCodePage();
    TzvAnsiString bytes;
    if (!zvStringToCodePage(aValue, codePage, bytes)) zvRaiseLastOSError(u"SetBlobValue", zvrcOSError);
    // Asked right after the conversion it is about, before another one can change the count.
    // Nothing has been written at this point, so the field keeps its old text.
    if (zvplIcuLastReplacedCount() != 0)
      throw EzvBaseException(zvrcTranslateOutOfBounds,
                             zvFormat(u"Memo field \"%s\" cannot hold the text in its code page %d",
                                      {fd->Name(), static_cast<int32_t>(codePage)}));
    data.assign(bytes.begin(), bytes.end());
  } else {
    throw EzvBaseException(zvrcInvalidFieldType);
  }
  // The limit is 2147483647 bytes, so at most 1073741823 characters in a wide memo. It also keeps
  // the cast to 32 bits in cwWriteBlob exact.
  if (data.size() > UINT32_MAX / 2) throw ERangeError(u"BLOB text too long");
  cwWriteBlob(field, data);
}

// Stores the bytes as given. For a wide memo the caller must pass an even number of them, since
// cwReadBlob refuses an odd length.
void TzvsdCursorWrapper::SetBlobBytes(const TzvString& aFieldName, const TzvBytes& aValue) {
  const int32_t field = cwBlobField(aFieldName);
  if (!zvBlobFieldTypes.Contains(cwFieldsDescriptor->FieldDescriptor(field)->FieldType()))
    throw EzvBaseException(zvrcInvalidFieldType);
  if (aValue.size() > UINT32_MAX / 2) throw ERangeError(u"BLOB too long");
  cwWriteBlob(field, aValue);
}

// Content goes to the cursor at once, while the field's number or NULL changes in the record
// buffer and needs a post to be stored. An existing BLOB is overwritten under its number;
// otherwise a new one is made.
void TzvsdCursorWrapper::cwWriteBlob(int32_t aField, const TzvBytes& aData) {
  const int32_t field = aField;
  const uint32_t count = static_cast<uint32_t>(aData.size());
  const TzvRecID id = cwCursor->acGetRecID(cwRecordBuffer);
  TzvBlobNr nr = 0;
  bool isNull = cwFieldsDescriptor->IsRecordFieldNull(field, cwRecordBuffer);
  if (!isNull) cwFieldsDescriptor->GetRecordField(field, cwRecordBuffer, isNull, &nr);
  // Number 0 is treated like NULL: there is no BLOB to overwrite.
  if (!isNull && nr != 0) {
    uint32_t length = 0;
    cwCheck(cwCursor->BlobGetLength(id, field, nr, length, false, nullptr));
    // Going from 10 bytes to 4, the BLOB is cut to 4 first, or the old bytes 5 to 10 would stay
    // behind the new text. Going from 10 to 12 needs no cut, as the write runs past the old end.
    if (count < length) cwCheck(cwCursor->BlobTruncate(id, field, nr, count));
    if (count != 0)
      cwCheck(cwCursor->BlobWrite(id, field, nr, 0, count, aData.data()));
    else
      cwFieldsDescriptor->SetRecordFieldNull(field, cwRecordBuffer, true);
    return;
  }
  // With no BLOB and nothing to store, none is created.
  if (count == 0) {
    cwFieldsDescriptor->SetRecordFieldNull(field, cwRecordBuffer, true);
    return;
  }
  // The new number enters the record last, so the buffer does not point to a BLOB whose creation
  // or writing failed.
  cwCheck(cwCursor->BlobCreate(id, field, nr));
  cwCheck(cwCursor->BlobWrite(id, field, nr, 0, count, aData.data()));
  cwFieldsDescriptor->SetRecordField(field, cwRecordBuffer, &nr);
}

// The values go into fields 0 and 1, in that order; the name is not used and values after the
// second are ignored.
bool TzvsdCursorWrapper::FindKey(const TzvString&, const std::vector<TzvVariant>& aValues) {
  if (aValues.size() < 2) throw ERangeError(zvFormat(u"FindKey needs two values, got %d", {static_cast<int32_t>(aValues.size())}));
  // The search values get their own buffer, so a key that is not found leaves the current record
  // in cwRecordBuffer as it was.
  PzvRecordBuffer scratch = cwCursor->RecordBufferAlloc();
  // Frees the scratch buffer on every way out, including exceptions from setting the values or
  // reading the record.
  struct TFree {
    TzvAbstractCursor* C;
    PzvRecordBuffer B;
    ~TFree() { C->RecordBufferFree(B); }
  } freeScratch{cwCursor, scratch};
  cwFieldsDescriptor->fsdSetFieldByIndexAsVariant(scratch, 0, aValues[0]);
  cwFieldsDescriptor->fsdSetFieldByIndexAsVariant(scratch, 1, aValues[1]);
  // Any nonzero result counts as not found. A hit just positions the cursor, so the record still
  // has to be read, here with a read lock; cwEof and cwBof keep their earlier values.
  if (cwCursor->SetToKey(TzvSearchKeyAction::skaEqualFirst, 2, 0, false, scratch) != 0) return false;
  cwCheck(cwCursor->RecordGetNext(TzvLockType::zvltReadLock, cwRecordBuffer));
  return true;
}

// ---- IzvCursor forms -----------------------------------------------------------------------------------------------

int32_t TzvsdCursorWrapper::GetTableName(TzvString& aName) {
  // The interface forms hold no logic of their own: the work runs inside Safecall, whose result is
  // returned, and values go out through the reference parameters.
  return Safecall([&] { aName = cwTableName; });
}
int32_t TzvsdCursorWrapper::GetFieldCount(int32_t& aCount) {
  return Safecall([&] { aCount = FieldCount(); });
}
int32_t TzvsdCursorWrapper::GetFieldIndex(const TzvString& aName, int32_t& aIndex) {
  return Safecall([&] { aIndex = cwGetFieldIndex(aName); });
}
int32_t TzvsdCursorWrapper::GetFieldName(int32_t aIndex, TzvString& aName) {
  return Safecall([&] { aName = FieldName(aIndex); });
}
int32_t TzvsdCursorWrapper::Eof(int16_t& aValue) {
  // Needs no Safecall, as copying a flag cannot raise.
  aValue = SystemStorageBool(cwEof);
  return zvS_OK;
}
int32_t TzvsdCursorWrapper::Bof(int16_t& aValue) {
  aValue = SystemStorageBool(cwBof);
  return zvS_OK;
}
int32_t TzvsdCursorWrapper::First() {
  return Safecall([&] { cwFirst(); });
}
int32_t TzvsdCursorWrapper::Last() {
  return Safecall([&] { cwLast(); });
}
int32_t TzvsdCursorWrapper::Next() {
  return Safecall([&] { cwNext(); });
}
int32_t TzvsdCursorWrapper::Prior() {
  return Safecall([&] { cwPrior(); });
}
int32_t TzvsdCursorWrapper::Edit() {
  return Safecall([&] { cwEdit(); });
}
int32_t TzvsdCursorWrapper::EditBuffer() {
  return Safecall([&] { cwEditBuffer(); });
}
int32_t TzvsdCursorWrapper::Insert() {
  return Safecall([&] { cwInsert(); });
}
int32_t TzvsdCursorWrapper::Post() {
  return Safecall([&] { cwPost(); });
}
int32_t TzvsdCursorWrapper::PostBuffer() {
  return Safecall([&] { cwPostBuffer(); });
}
int32_t TzvsdCursorWrapper::Cancel() {
  return Safecall([&] { cwCancel(); });
}
int32_t TzvsdCursorWrapper::Delete() {
  return Safecall([&] { cwDelete(); });
}
int32_t TzvsdCursorWrapper::RecordCount(int32_t& aCount) {
  return Safecall([&] { aCount = cwRecordCount(); });
}
int32_t TzvsdCursorWrapper::EmptyTable() {
  return Safecall([&] { cwEmptyTable(); });
}
int32_t TzvsdCursorWrapper::GetFieldByName(const TzvString& aName, TzvVariant& aValue) {
  return Safecall([&] { aValue = cwGetFieldByName(aName); });
}
int32_t TzvsdCursorWrapper::SetFieldByName(const TzvString& aName, const TzvVariant& aValue) {
  return Safecall([&] { cwSetFieldByName(aName, aValue); });
}
int32_t TzvsdCursorWrapper::GetFieldByIndex(int32_t aIndex, TzvVariant& aValue) {
  return Safecall([&] { aValue = cwGetFieldByIndex(aIndex); });
}
int32_t TzvsdCursorWrapper::SetFieldByIndex(int32_t aIndex, const TzvVariant& aValue) {
  return Safecall([&] { cwSetFieldByIndex(aIndex, aValue); });
}
int32_t TzvsdCursorWrapper::GetFieldType(int32_t aIndex, int32_t& aType) {
  return Safecall([&] {
    cwCheckFieldIndex(aIndex);
    // The type goes out as its enum value plus 100: value 3 is reported as 103. Reordering
    // TzvFieldType would therefore change what callers of the interface see.
    aType = static_cast<int32_t>(cwFieldsDescriptor->FieldDescriptor(aIndex)->FieldType()) + 100;
  });
}
int32_t TzvsdCursorWrapper::GetFieldLength(int32_t aIndex, int32_t& aLength) {
  return Safecall([&] {
    cwCheckFieldIndex(aIndex);
    aLength = cwFieldsDescriptor->FieldDescriptor(aIndex)->Units();
  });
}
int32_t TzvsdCursorWrapper::GetFieldRequired(int32_t aIndex, int16_t& aRequired) {
  return Safecall([&] {
    cwCheckFieldIndex(aIndex);
    aRequired = SystemStorageBool(cwFieldsDescriptor->FieldDescriptor(aIndex)->Required());
  });
}

int32_t TzvsdCursorWrapper::QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) {
  // Cleared first, so the caller's earlier reference does not survive a request that finds nothing
  // here.
  aInterface = nullptr;
  if (aIID == IzvCursor::IID) {
    // The object has more than one base that leads to IzvInterface, and their addresses can
    // differ. Going through the requested interface gives the caller the part it can cast back to
    // that interface.
    IzvInterface& base = static_cast<IzvCursor&>(*this);
    aInterface = TzvRef<IzvInterface>(&base);
    return zvS_OK;
  }
  if (aIID == IzvExtendableServerObject::IID) {
    IzvInterface& base = static_cast<IzvExtendableServerObject&>(*this);
    aInterface = TzvRef<IzvInterface>(&base);
    return zvS_OK;
  }
  return TzvBasewrapper::QueryInterface(aIID, aInterface);
}
