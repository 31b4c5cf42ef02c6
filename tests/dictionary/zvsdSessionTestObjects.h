/*
 * Builds a working engine, session and database family whose operations either succeed with the
 * simplest result or report that they are not supported. Opening a session on the engine leads to
 * SessionOpenEx, the session creates databases, contexts and, through a database, task infos, and
 * the database creates cursors and statements. Several calls store their arguments or raise
 * counters, which tests read back to see what reached the lower level. The fixture at the end ties
 * this together: it opens one session on a new engine, and closes the session before it frees the
 * engine.
 */
#pragma once

// Minimal concrete sessions, transaction contexts, databases, cursors, statements and task infos on a minimal
// engine, for the tests of the session, database and statement units. Each test file gets its own copy.

#include <atomic>
#include <cstring>

#include "zvllException.h"
#include "zvsdDatabase.h"
#include "zvsdFakeSession.h"
#include "zvsdServerEngine.h"
#include "zvsdSession.h"
#include "zvsdStatement.h"

namespace {

// Name of the table that the test database does not have.
inline const TzvString kMissingTable = u"Missing";
// Bytes the test cursor writes for a stream read.
inline const char kStreamPayload[] = "table stream";
// Cancels of every test task info, including freed ones.
std::atomic<int32_t> gSlTaskCancels{0};

// Engine whose behaviour a test steers through KeepStats and observes through LastClientVersion.
class TzvSlTestEngine : public TzvBaseServerEngine {
public:
  const TzvComponentExceptionClass* bseGetExceptionClass() override { return nullptr; }
  TzvGuid bseGetServerGuid() override { return TzvGuid{}; }
  TzvString bseGetServerName() override { return u"TestEngine"; }
  // Read when the engine asks, so a change of KeepStats affects sessions opened afterwards and not
  // those already open.
  bool bseKeepSessionStats() override { return KeepStats; }
  // Defined further down, because it creates a TzvSlTestSession and needs that class to be
  // complete.
  TzvResult SessionOpenEx(TzvAbstractSession*& aSession, const TzvString& aUserName, const TzvString& aPassword,
                          const TzvString& aConnectedFrom, uint32_t aTimeout, int32_t aClientVersion) override;
  bool KeepStats = false;
  int32_t LastClientVersion = 0;
};

// The transaction context double is the shared one.
using TzvSlTestTransContext = TzvFakeTransContext;

// The minimal cursor: a child object of the database that keeps itself on the database's cursor list.
class TzvSlTestCursor : public TzvAbstractTimeoutObject {
public:
  // Takes over the database's lock before joining its cursor list, so the cursor is already
  // guarded by the same lock as its database when it becomes visible there.
  TzvSlTestCursor(TzvAbstractDatabase* aDatabase, uint32_t aTimeout)
      : TzvAbstractTimeoutObject(aDatabase, aTimeout), fDatabase(aDatabase) {
    atoLock = aDatabase->atoLockRef();
    fDatabase->adCursorAdd(this);
  }
  // Undoes the registration made in the constructor, so the list keeps no pointer to a freed
  // cursor.
  ~TzvSlTestCursor() override { fDatabase->adCursorRemove(this); }

private:
  // Not owned. It must still be alive when the cursor is destroyed, as the destructor calls it.
  TzvAbstractDatabase* fDatabase;
};

// Statement that accepts any SQL and parameters without looking at them.
class TzvSlTestStatement : public TzvAbstractStatement {
public:
  using TzvAbstractStatement::TzvAbstractStatement;
  TzvResult Prepare(TzvStatementType, const TzvString&, TzvStream*) override { return 0; }
  // Succeeds with a null cursor, like a statement without a result set, so a caller must test the
  // cursor and not just the result.
  TzvResult Exec(TzvAbstractCursor*& aCursor, TzvOpenMode, TzvStream*) override {
    aCursor = nullptr;
    return 0;
  }
  TzvResult SetParams(const TzvSqlParamList&, TzvStream*) override { return 0; }
  TzvResult GetParams(const TzvSqlParamList&, TzvStream*) override { return 0; }
};

// Task info without any work behind it: it stays unfinished until somebody cancels it, which lets
// a test decide when the task ends.
class TzvSlTestTaskInfo : public TzvAbstractTaskInfo {
public:
  using TzvAbstractTaskInfo::TzvAbstractTaskInfo;
  TzvResult GetStatus(bool& aCompleted, TzvTaskStatus& aStatus) override {
    aCompleted = Cancelled.load() > 0;
    aStatus = TzvTaskStatus{};
    return 0;
  }
  // Raises its own counter last: a thread waiting for Cancelled may free this object as soon as it
  // changes, so no member may be touched after that. Repeated cancels are counted each time.
  TzvResult Cancel() override {
    gSlTaskCancels.fetch_add(1);
    Cancelled.fetch_add(1);
    return 0;
  }
  // Zero means still running; any higher value makes GetStatus report completion.
  std::atomic<int32_t> Cancelled{0};
};

// Database double. Operations the tests do not need pass their own name to NotSupported; the
// others ignore most arguments and touch no real tables.
class TzvSlTestDatabase : public TzvSqlAbstractDatabase {
public:
  using TzvSqlAbstractDatabase::TzvSqlAbstractDatabase;

  TzvResult TableBuild(bool, const TzvString&, const TzvString&, TzvDataDictionary*, TzvTableScope, bool) override {
    return NotSupported(u"TableBuild");
  }
  // The task info is created on the session, not on this database, so it belongs to the session's
  // children. The table name is not checked, so packing kMissingTable succeeds as well.
  TzvResult TablePack(const TzvString&, const TzvString&, TzvAbstractTaskInfo*& aTaskInfo) override {
    aTaskInfo = zvCreateServerObject<TzvSlTestTaskInfo>(Session());
    return 0;
  }
  TzvResult TableBackup(const TzvString&, const TzvString&, TzvAbstractDatabase*, TzvAbstractTaskInfo*&) override {
    return NotSupported(u"TableBackup");
  }
  TzvResult TableRebuildIndex(const TzvString&, const TzvString&, const TzvString&, int32_t,
                              TzvAbstractTaskInfo*&) override {
    return NotSupported(u"TableRebuildIndex");
  }
  TzvResult TableRestructure(const TzvString&, const TzvString&, TzvDataDictionary*, TzvBaseTableMapperDescriptor*,
                             bool, TzvAbstractTaskInfo*&) override {
    return NotSupported(u"TableRestructure");
  }
  TzvResult TableAddField(const TzvString&, const TzvString&, TzvFieldDescriptor*) override {
    return NotSupported(u"TableAddField");
  }
  TzvResult TableAddIndex(const TzvString&, const TzvString&, TzvIndexDescriptor*, bool) override {
    return NotSupported(u"TableAddIndex");
  }
  TzvResult TableDropIndex(const TzvString&, const TzvString&, const TzvString&, int32_t) override {
    return NotSupported(u"TableDropIndex");
  }
  TzvResult TableRename(const TzvString&, const TzvString&, const TzvString&) override {
    return NotSupported(u"TableRename");
  }
  TzvResult TableRecover(const TzvString&, const TzvString&, TzvAbstractTaskInfo*&) override {
    return NotSupported(u"TableRecover");
  }
  TzvResult TableVerifyChecksum(const TzvString&, const TzvString&, bool, bool, TzvAbstractTaskInfo*&) override {
    return NotSupported(u"TableVerifyChecksum");
  }
  TzvResult TableDelete(const TzvString&, const TzvString&) override { return NotSupported(u"TableDelete"); }
  TzvResult TableEmpty(const TzvString&, const TzvString&) override { return NotSupported(u"TableEmpty"); }
  TzvResult TableChangePassword(const TzvString&, const TzvString&, const TzvString&) override {
    return NotSupported(u"TableChangePassword");
  }
  // Every name except kMissingTable exists: "Customers" gives true and "Missing" gives false. Both
  // return 0, because a missing table is an answer here and not an error.
  TzvResult TableExists(const TzvString& aTableName, const TzvString&, bool& aExists, bool aAllowSystem) override {
    aExists = aTableName != kMissingTable;
    LastAllowSystem = aAllowSystem;
    return 0;
  }
  TzvResult TableGetDictionary(const TzvString&, const TzvString&, TzvDataDictionary*) override {
    return NotSupported(u"TableGetDictionary");
  }
  TzvResult TableGetList(TzvStringList&) override { return NotSupported(u"TableGetList"); }
  TzvResult TableAutoIncGet(const TzvString&, const TzvString&, uint32_t&) override {
    return NotSupported(u"TableAutoIncGet");
  }
  TzvResult GetChangedTables(TzvStringList&) override { return NotSupported(u"GetChangedTables"); }
  // Records the arguments before it looks at the table name, so a test can check them after a
  // failed open too. The cursor output is cleared first and stays null when the result is
  // zvrcTableNotFound. The new cursor gets the database's own timeout; aFilterTimeout is merely
  // recorded.
  TzvResult CursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString&,
                       TzvOpenMode aOpenMode, TzvShareMode, uint32_t, const TzvString&, int32_t aIndexID,
                       bool aAllowSystem, TzvCursorOpenOptions, uint32_t aFilterTimeout, TzvStringList*) override {
    aCursor = nullptr;
    LastOpenMode = aOpenMode;
    LastAllowSystem = aAllowSystem;
    LastIndexID = aIndexID;
    LastFilterTimeout = aFilterTimeout;
    if (aTableName == kMissingTable) return zvrcTableNotFound;
    // The test cursor stands in for the cursor class; it is only handed back to this database.
    aCursor = reinterpret_cast<TzvAbstractCursor*>(zvCreateServerObject<TzvSlTestCursor>(this, Timeout()));
    return 0;
  }
  // Unlike the cursor, the statement gets the timeout the caller passed.
  TzvResult StatementAlloc(TzvAbstractStatement*& aStatement, uint32_t aTimeout) override {
    aStatement = zvCreateServerObject<TzvSlTestStatement>(this, aTimeout);
    return 0;
  }
  // Sets both outputs before refusing, so the caller finds a null cursor and the phase sedAlloc
  // along with the error.
  TzvResult StatementExecDirect(uint32_t, TzvStatementType, const TzvString&, TzvStream*, const TzvSqlParamList&,
                                TzvStream*, TzvAbstractCursor*& aCursor, TzvOpenMode, TzvStream*, TzvStream*,
                                TzvStatementExecDirectPhase& aPhase) override {
    aCursor = nullptr;
    aPhase = TzvStatementExecDirectPhase::sedAlloc;
    return NotSupported(u"StatementExecDirect");
  }
  TzvResult GetFreespace(int64_t& aFreeSpace) override {
    aFreeSpace = 0;
    return 0;
  }
  // Clears the string, so a value left by the caller is not mistaken for a path; GetAlias does the
  // same.
  TzvResult GetPath(TzvString& aPath) override {
    aPath.clear();
    return 0;
  }
  TzvResult GetAlias(TzvString& aAlias) override {
    aAlias.clear();
    return 0;
  }
  TzvResult sdTableRebuildIndex(const TzvString&, const TzvString&, const TzvString&, int32_t,
                                TzvAbstractTaskInfo*&) override {
    return NotSupported(u"sdTableRebuildIndex");
  }
  TzvResult sdTableRestructure(const TzvString&, const TzvString&, TzvDataDictionary*, TzvBaseTableMapperDescriptor*,
                               TzvAbstractTaskInfo*&) override {
    return NotSupported(u"sdTableRestructure");
  }
  // Creates nothing, so code that needs a result set cannot run on this double.
  TzvSqlAbstractCursor* sadCreateResultSet(TzvDataDictionary*, uint32_t) override { return nullptr; }
  // Never calls the iterator and reports irContinue, as a walk over no dictionaries would.
  TzvIteratorResult sdIterateDictionaries(TzvDictionaryIterator, bool, bool, void*) override {
    return TzvIteratorResult::irContinue;
  }
  // Locking and unlocking succeed without any effect, so they do not show whether the calls are
  // balanced.
  TzvResult sadLockTables() override { return 0; }
  TzvResult sadUnlockTables() override { return 0; }

  // Arguments of the latest call. LastAllowSystem is written by both TableExists and CursorOpen,
  // so read it before the other one runs.
  TzvOpenMode LastOpenMode = TzvOpenMode::omNone;
  bool LastAllowSystem = false;
  int32_t LastIndexID = 0;
  uint32_t LastFilterTimeout = 0;

protected:
  // Ends the life of the cursor it receives: aCursor must come from this class's CursorOpen, whose
  // cast is reversed here, and must not be used afterwards.
  TzvResult adCursorTableStream(TzvAbstractCursor* aCursor, bool aWrite, const TzvString&,
                                TzvStream* aStream) override {
    auto* cursor = reinterpret_cast<TzvSlTestCursor*>(aCursor);
    TzvResult result = 0;
    // The terminating zero is left out, so a read puts 12 bytes into the stream. For a write the
    // stream is left untouched.
    if (!aWrite) aStream->WriteBuffer(kStreamPayload, static_cast<int32_t>(std::strlen(kStreamPayload)));
    cursor->Free();
    return result;
  }
};

// Session double that can open databases and create contexts, while alias and password operations
// are refused.
class TzvSlTestSession : public TzvAbstractSession {
public:
  using TzvAbstractSession::TzvAbstractSession;

  TzvResult AliasAdd(const TzvString&, const TzvString&, bool) override { return NotSupported(u"AliasAdd"); }
  TzvResult AliasDelete(const TzvString&) override { return NotSupported(u"AliasDelete"); }
  TzvResult AliasModify(const TzvString&, const TzvString&, const TzvString&, bool) override {
    return NotSupported(u"AliasModify");
  }
  TzvResult AliasGetList(TzvStringList&) override { return NotSupported(u"AliasGetList"); }
  TzvResult AliasGetPath(const TzvString&, TzvString&) override { return NotSupported(u"AliasGetPath"); }
  TzvResult PasswordAdd(const TzvString&) override { return NotSupported(u"PasswordAdd"); }
  TzvResult PasswordRemove(const TzvString&) override { return NotSupported(u"PasswordRemove"); }
  TzvResult PasswordRemoveAll() override { return NotSupported(u"PasswordRemoveAll"); }
  TzvResult CloseInactiveFolders() override { return 0; }
  TzvResult CloseInactiveTables() override { return 0; }
  // Ignores name, alias and modes, and hands a null aTransContext on unchanged to the database.
  // The counter also covers databases that the session opens for itself, as TableExists does.
  TzvResult DatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString&, const TzvString&,
                         TzvAbstractTransContext* aTransContext, TzvOpenMode, TzvShareMode,
                         uint32_t aTimeout) override {
    aDatabase = zvCreateServerObject<TzvSlTestDatabase>(this, aTransContext, aTimeout);
    ++DatabasesOpened;
    return 0;
  }
  TzvResult TransContextCreate(TzvAbstractTransContext*& aTransContext, uint32_t aTimeout) override {
    aTransContext = zvCreateServerObject<TzvSlTestTransContext>(this, aTimeout);
    return 0;
  }
  TzvResult GetRegisteredClassList(TzvClassListType, TzvStringList&) override { return 0; }
  // Counts the call and then leaves the work to the base class; without that second step the
  // children would not be prepared for destruction.
  void asPrepareDestroyChildren(TzvObject* aSender) override {
    Cleanups.fetch_add(1);
    TzvAbstractSession::asPrepareDestroyChildren(aSender);
  }

  // Shortcut for tests. The result can be ignored since DatabaseOpen above returns 0 in all cases,
  // and the cast holds because it creates this very class.
  TzvSlTestDatabase* OpenDatabase(TzvAbstractTransContext* aTransContext = nullptr) {
    TzvAbstractDatabase* db = nullptr;
    DatabaseOpen(db, u"Name", u"Alias", aTransContext, TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000);
    return static_cast<TzvSlTestDatabase*>(db);
  }
  TzvSlTestTransContext* CreateTransContext() {
    TzvAbstractTransContext* c = nullptr;
    TransContextCreate(c, 1000);
    return static_cast<TzvSlTestTransContext*>(c);
  }

  // Number of times asPrepareDestroyChildren was entered. It lives in the session, so it has to be
  // read before the session is freed.
  std::atomic<int32_t> Cleanups{0};
  // Total of opens so far, not of open databases: it does not fall when one is closed.
  int32_t DatabasesOpened = 0;
};

// Notes the client version before creating the session and does not check the user or password, so
// any login is accepted.
inline TzvResult TzvSlTestEngine::SessionOpenEx(TzvAbstractSession*& aSession, const TzvString& aUserName,
                                                const TzvString& aPassword, const TzvString& aConnectedFrom,
                                                uint32_t aTimeout, int32_t aClientVersion) {
  LastClientVersion = aClientVersion;
  aSession = zvCreateServerObject<TzvSlTestSession>(this, aTimeout, aUserName, aPassword, aConnectedFrom);
  return 0;
}

// The message the last result-returning call left in the thread's slot.
inline TzvString LastSlotMessage(TzvResult& aCode) {
  TzvString message;
  GetLastConvertedException(aCode, message);
  return message;
}

// An engine with one open session, freed after the test.
class TzvSessionFixtureBase {
public:
  // The downcast is valid because SessionOpenEx of this engine creates nothing but
  // TzvSlTestSession objects.
  TzvSessionFixtureBase() {
    Engine = new TzvSlTestEngine();
    TzvAbstractSession* s = nullptr;
    Engine->SessionOpen(s, u"", u"", u"", 1000);
    Session = static_cast<TzvSlTestSession*>(s);
  }
  // Skips the close if the test has ended the session itself and set Session to nullptr. The
  // session goes first because it was created on the engine.
  ~TzvSessionFixtureBase() {
    if (Session != nullptr) Session->Close();
    Engine->Free();
  }
  TzvSlTestEngine* Engine;
  // Null once a test has closed or otherwise ended the session; a stale pointer here would be
  // closed again by the destructor.
  TzvSlTestSession* Session;
};

} // namespace
