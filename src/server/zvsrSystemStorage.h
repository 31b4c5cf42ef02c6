// The system database: the server's own administrative tables (settings, users and rights, application lists) in a
// private database that lives in one folder and is served by a second, private server engine of this process.
//
// Process-wide state: the system folder (set once, before the first open) and the private engine (created by the
// first zvGetSystemDatabaseEx, published once, freed by zvSystemStorageStop). The engine holds an exclusive flock on
// "zvSystem.lock" in the folder from its creation to the stop, so a second process on the same folder is refused with
// the "already active" text instead of meeting the first one's table files. Its block cache is 1 MB, it has no
// temporary store, its only data folder is the system folder and every commit on it is fail-safe
// (seoForceFailSafe): a crash never tears the users or settings tables.
//
// TzvSystemDatabase gives each caller its own session and database on the private engine; TzvDatabaseWrapper opens
// and builds tables on it; TzvsdCursorWrapper walks one cursor record by record. The wrapper's IzvCursor operations
// never let an exception out (a failure status, the text in LastError); the cw... forms raise.
#pragma once

#include <memory>
#include <vector>

#include "zvsdInteropWrappers.h"
#include "zvsdTypes.h"

class TzvAbstractCursor;
class TzvAbstractDatabase;
class TzvAbstractSession;
class TzvDataDictionary;
class TzvFieldsDescriptor;
class TzvServerEngine;
class TzvsdCursorWrapper;

// ---- the folder and the private engine ----------------------------------------------------------------------------

// Stores the folder and answers true while the private engine does not exist yet; afterwards false, nothing changed.
bool zvSetSystemDatabaseFolder(const TzvString& aFolder);
// The folder as set (empty until set).
TzvString zvSystemDatabaseFolder();
// The folder a path stands for: a path not starting with "/" lies below the executable's folder.
TzvString zvResolveSystemDatabasePath(const TzvString& aPath);

class TzvSystemDatabase;
// False (aDatabase nil) while no folder is set. Otherwise creates the folder ("Could not create system database
// folder: <folder>"), the private engine when there is none, and a new opened TzvSystemDatabase owned by the caller.
bool zvGetSystemDatabaseEx(std::unique_ptr<TzvSystemDatabase>& aDatabase);
// The private engine; nil before the first open (diagnostics and tests).
TzvServerEngine* zvSystemServerEngine() noexcept;

// The unit's start: installs the cursor-wrapper factory of the interop wrappers and the settings store's
// system-database provider. Counted: only the first call installs.
void zvSystemStorageStart();
// The unit's shutdown: closes the private engine's inactive tables and folders; raises EzvBaseException when a
// session, database or table is still left (nothing changes then); otherwise frees the engine, releases the folder
// lock, clears the folder and (with the last start) removes the hooks. Tests reset the unit through it.
void zvSystemStorageStop();

// ---- the database wrappers ----------------------------------------------------------------------------------------

class TzvDatabaseWrapper {
public:
  // aDatabase is not owned.
  explicit TzvDatabaseWrapper(TzvAbstractDatabase* aDatabase) : sdDatabase(aDatabase) {}
  virtual ~TzvDatabaseWrapper() = default;
  TzvDatabaseWrapper(const TzvDatabaseWrapper&) = delete;
  TzvDatabaseWrapper& operator=(const TzvDatabaseWrapper&) = delete;

  // Nothing here.
  virtual void Open() {}
  // A new cursor wrapper over the table's default index (system tables allowed), on its first record. A failed open
  // raises EzvBaseDictionaryException with the engine's code.
  virtual TzvRef<TzvsdCursorWrapper> GetTable(const TzvString& aTableName);

  // Whether the table exists; an engine error reads as "does not exist".
  bool TableExists(const TzvString& aTableName);
  // Builds the table from aDict when it does not exist (true); false when it existed. A failed build raises
  // EzvBaseDictionaryException with the code.
  bool EnsureTable(const TzvString& aTableName, TzvDataDictionary* aDict);

  TzvAbstractDatabase* Database() const noexcept { return sdDatabase; }
  // Raises EzvBaseDictionaryException for a code other than 0.
  static void sdCheck(TzvResult aResult);

protected:
  TzvAbstractDatabase* sdDatabase;
};

class TzvSystemDatabase : public TzvDatabaseWrapper {
public:
  // A path not starting with "/" lies below the executable's folder; the folder is created with its parents.
  explicit TzvSystemDatabase(const TzvString& aPath);
  ~TzvSystemDatabase() override;

  // Nothing when open. Opens a session ("internal system database") and a database by path on the private engine;
  // a failure raises the "already active" text.
  void Open() override;
  TzvRef<TzvsdCursorWrapper> GetTable(const TzvString& aTableName) override;
  // Closes the database, then the session.
  void Close();

  const TzvString& Path() const noexcept { return sdPath; }
  TzvAbstractSession* Session() const noexcept { return sdSession; }

private:
  TzvString sdPath;
  TzvAbstractSession* sdSession = nullptr;
};

// The text of a system database that cannot be opened (another server holds the folder).
extern const char16_t zvcSystemDatabaseInUseText[];

// ---- the cursor wrapper -------------------------------------------------------------------------------------------

enum class TzvsdCursorWrapperState : uint8_t { zvdsBrowse = 0, zvdsInsert = 1, zvdsEdit = 2 };

// A marker of objects an extendable server object may hand out; no operations.
class IzvExtendableServerObject : public virtual IzvInterface {
public:
  static constexpr TzvGuid IID{0x5B0D5C38, 0x6A1E, 0x4E31, {0x9C, 0x1B, 0x7F, 0x42, 0x0D, 0x55, 0x93, 0x21}};
};

class TzvsdCursorWrapper : public TzvBasewrapper, public IzvExtendableServerObject, public IzvCursor {
public:
  // Owns aCursor; with aDoFirst moves to the first record (raising on failure).
  explicit TzvsdCursorWrapper(TzvAbstractCursor* aCursor, const TzvString& aTableName = TzvString(),
                              bool aDoFirst = true);
  ~TzvsdCursorWrapper() override;

  // ---- IzvCursor: failures answer zvE_UNEXPECTED with the text in LastError ----
  int32_t GetTableName(TzvString& aName) override;
  int32_t GetFieldCount(int32_t& aCount) override;
  int32_t GetFieldIndex(const TzvString& aName, int32_t& aIndex) override;
  int32_t GetFieldName(int32_t aIndex, TzvString& aName) override;
  int32_t Eof(int16_t& aValue) override;
  int32_t Bof(int16_t& aValue) override;
  int32_t First() override;
  int32_t Last() override;
  int32_t Next() override;
  int32_t Prior() override;
  int32_t Edit() override;
  int32_t EditBuffer() override;
  int32_t Insert() override;
  int32_t Post() override;
  int32_t PostBuffer() override;
  int32_t Cancel() override;
  int32_t Delete() override;
  int32_t RecordCount(int32_t& aCount) override;
  int32_t EmptyTable() override;
  int32_t GetFieldByName(const TzvString& aName, TzvVariant& aValue) override;
  int32_t SetFieldByName(const TzvString& aName, const TzvVariant& aValue) override;
  int32_t GetFieldByIndex(int32_t aIndex, TzvVariant& aValue) override;
  int32_t SetFieldByIndex(int32_t aIndex, const TzvVariant& aValue) override;
  int32_t GetFieldType(int32_t aIndex, int32_t& aType) override;
  int32_t GetFieldLength(int32_t aIndex, int32_t& aLength) override;
  int32_t GetFieldRequired(int32_t aIndex, int16_t& aRequired) override;
  int32_t QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) override;

  // ---- the raising forms (the server's own code and scripts) ----
  void cwFirst();
  void cwLast();
  void cwNext();
  void cwPrior();
  void cwEdit();
  void cwEditBuffer();
  void cwInsert();
  void cwPost();
  void cwPostBuffer();
  void cwCancel();
  void cwDelete();
  int32_t cwRecordCount();
  void cwEmptyTable();
  TzvVariant cwGetFieldByName(const TzvString& aName);
  void cwSetFieldByName(const TzvString& aName, const TzvVariant& aValue);
  TzvVariant cwGetFieldByIndex(int32_t aIndex);
  void cwSetFieldByIndex(int32_t aIndex, const TzvVariant& aValue);
  int32_t cwGetFieldIndex(const TzvString& aName);
  // The text of a memo or wide memo field: NULL or an empty BLOB give "". Unknown field 10038, other types 10000.
  TzvString GetBlob(const TzvString& aFieldName);
  // Replaces the text of a memo or wide memo field (the record is posted by the caller). "" sets the field NULL.
  void SetBlobValue(const TzvString& aFieldName, const TzvString& aValue);
  // The bytes of any BLOB field as stored (NULL or empty: none), and their replacement ("" sets the field NULL);
  // unknown field 10038, a field of no BLOB type 10000.
  TzvBytes GetBlobBytes(const TzvString& aFieldName);
  void SetBlobBytes(const TzvString& aFieldName, const TzvBytes& aValue);
  // Searches the current index for the first two values (at least two are needed: a range error otherwise; further
  // values and aIndexName are ignored); on a match reads the record with a read lock. Answers whether it matched.
  bool FindKey(const TzvString& aIndexName, const std::vector<TzvVariant>& aValues);

  // ---- properties ----
  bool OwnCursor() const noexcept { return fOwnCursor; }
  void SetOwnCursor(bool aValue) noexcept { fOwnCursor = aValue; }
  bool IsEof() const noexcept { return cwEof; }
  bool IsBof() const noexcept { return cwBof; }
  TzvAbstractCursor* Cursor() const noexcept { return cwCursor; }
  TzvsdCursorWrapperState State() const noexcept { return cwState; }
  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return cwFieldsDescriptor; }
  int32_t FieldCount() const;
  TzvString FieldName(int32_t aIndex) const;
  PzvRecordBuffer RecordBuffer() const noexcept { return cwRecordBuffer; }

  // Raises EzvBaseDictionaryException for a code other than 0.
  static void cwCheck(TzvResult aResult);

private:
  // Leaving zvdsEdit releases the cursor's record locks (pending BLOB changes cancelled).
  void cwSetState(TzvsdCursorWrapperState aState);
  void cwReread();
  void cwPostPrim(bool aReread);
  // The field's index, 10038 when no field has the name.
  int32_t cwBlobField(const TzvString& aFieldName);
  // The stored bytes of BLOB field aField of the current record, and their replacement.
  TzvBytes cwReadBlob(int32_t aField);
  void cwWriteBlob(int32_t aField, const TzvBytes& aData);
  // A field index that must exist (range error).
  void cwCheckFieldIndex(int32_t aIndex) const;

  bool fOwnCursor = true;
  TzvAbstractCursor* cwCursor = nullptr;
  TzvFieldsDescriptor* cwFieldsDescriptor = nullptr;
  PzvRecordBuffer cwRecordBuffer = nullptr;
  TzvString cwTableName;
  TzvsdCursorWrapperState cwState = TzvsdCursorWrapperState::zvdsBrowse;
  bool cwBof = false;
  bool cwEof = false;
};
