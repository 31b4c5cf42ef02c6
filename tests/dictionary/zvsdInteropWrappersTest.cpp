/*
 * Checks the wrapper layer that hands engine, session, database and cursor objects to a host as
 * reference-counted interfaces. The fixture puts an engine wrapper over a fake engine whose
 * factory builds a recording session, so a test calls a wrapper and then reads from the fakes
 * which modes and time-outs arrived. Outcomes travel on three channels: the returned status, the
 * aResult parameter and a text fetched through LastError. An engine refusal comes back as zvS_OK
 * with the code in aResult, while a bad argument ends, depending on the call, as aResult -1 or as
 * zvE_UNEXPECTED. Live-object counts show whether releasing a wrapper also frees the engine object
 * behind it.
 */
#include "zvsdInteropWrappers.h"

#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeSession.h"

namespace {

// A database whose tables open as fake cursors; it records the modes and time-out of the last open.
class TzvCursorDatabase : public TzvFakeDatabase {
public:
  using TzvFakeDatabase::TzvFakeDatabase;
  // The arguments are recorded before the table name is looked up, so a refused open overwrites
  // the Last fields as well. An unknown table returns zvrcTableNotFound with aCursor already set
  // to null.
  TzvResult CursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString&,
                       TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout, const TzvString&,
                       int32_t aIndexID, bool, TzvCursorOpenOptions, uint32_t aFilterTimeout,
                       TzvStringList*) override {
    aCursor = nullptr;
    LastTable = aTableName;
    LastOpenMode = aOpenMode;
    LastShareMode = aShareMode;
    LastTimeout = aTimeout;
    LastIndexID = aIndexID;
    LastFilterTimeout = aFilterTimeout;
    if (Tables.count(aTableName) == 0) return zvrcTableNotFound;
    aCursor = zvCreateServerObject<TzvFakeCursor>(this, Table, 0);
    return 0;
  }
  // Borrowed from the fixture and not freed here. It has to be set before the first successful
  // open, because the fake cursor is built from it; CursorDatabase does that.
  TzvDataDictionary* Table = nullptr;
  TzvString LastTable;
  TzvOpenMode LastOpenMode{};
  TzvShareMode LastShareMode{};
  uint32_t LastTimeout = 0;
  // Starts at 0, so the -1 that the table test expects can only have come from an open.
  int32_t LastIndexID = 0;
  uint32_t LastFilterTimeout = 0;
};

// A session that records the modes of its last database open and serves a fixed alias list.
class TzvRecordingSession : public TzvFakeSession {
public:
  using TzvFakeSession::TzvFakeSession;
  TzvResult DatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType, const TzvString& aAlias,
                         TzvAbstractTransContext* aTransContext, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                         uint32_t aTimeout) override {
    LastAliasType = aAliasType;
    LastOpenMode = aOpenMode;
    LastShareMode = aShareMode;
    LastTimeout = aTimeout;
    // The base class still does the open, so the wrapper under test gets a usable fake database
    // and the result is the fake's own.
    return TzvFakeSession::DatabaseOpen(aDatabase, aAliasType, aAlias, aTransContext, aOpenMode, aShareMode, aTimeout);
  }
  TzvString LastAliasType;
  TzvOpenMode LastOpenMode{};
  TzvShareMode LastShareMode{};
  uint32_t LastTimeout = 0;
};

// The cursor interface the factory hands out: it owns its cursor.
class TzvTestCursorWrapper final : public TzvInterfacedObject, public IzvCursor {
public:
  explicit TzvTestCursorWrapper(TzvAbstractCursor* aCursor) : Cursor(aCursor) {}
  // Ownership passes in at construction: dropping the last reference to the wrapper frees the
  // engine cursor. The pointer is used without a test, so a wrapper must be built over a real
  // cursor.
  ~TzvTestCursorWrapper() override { Cursor->Free(); }
  // The record operations are the system-storage wrapper's; these tests only look at ownership.
  int32_t GetTableName(TzvString&) override { return zvS_OK; }
  // Out parameters stay as the caller passed them, here and in the getters below, so zvS_OK from
  // this wrapper says nothing about the data.
  int32_t GetFieldCount(int32_t&) override { return zvS_OK; }
  int32_t GetFieldIndex(const TzvString&, int32_t&) override { return zvS_OK; }
  int32_t GetFieldName(int32_t, TzvString&) override { return zvS_OK; }
  int32_t Eof(int16_t&) override { return zvS_OK; }
  int32_t Bof(int16_t&) override { return zvS_OK; }
  int32_t First() override { return zvS_OK; }
  int32_t Last() override { return zvS_OK; }
  int32_t Next() override { return zvS_OK; }
  int32_t Prior() override { return zvS_OK; }
  int32_t Edit() override { return zvS_OK; }
  int32_t EditBuffer() override { return zvS_OK; }
  int32_t Insert() override { return zvS_OK; }
  int32_t Post() override { return zvS_OK; }
  int32_t PostBuffer() override { return zvS_OK; }
  int32_t Cancel() override { return zvS_OK; }
  int32_t Delete() override { return zvS_OK; }
  int32_t RecordCount(int32_t&) override { return zvS_OK; }
  int32_t EmptyTable() override { return zvS_OK; }
  int32_t GetFieldByName(const TzvString&, TzvVariant&) override { return zvS_OK; }
  int32_t SetFieldByName(const TzvString&, const TzvVariant&) override { return zvS_OK; }
  int32_t GetFieldByIndex(int32_t, TzvVariant&) override { return zvS_OK; }
  int32_t SetFieldByIndex(int32_t, const TzvVariant&) override { return zvS_OK; }
  int32_t GetFieldType(int32_t, int32_t&) override { return zvS_OK; }
  int32_t GetFieldLength(int32_t, int32_t&) override { return zvS_OK; }
  int32_t GetFieldRequired(int32_t, int16_t&) override { return zvS_OK; }
  TzvAbstractCursor* Cursor;
};

// Counts the factory calls. It is a global because TestFactory is a free function that cannot
// reach the fixture; SetUp sets it back to 0 for each test.
int gWrapped = 0;
// GetTable is expected to pass an empty table name, even when the host asked for Orders, and true
// for aDoFirst. Both checks are non-fatal, so the cursor still gets an owner when one of them
// fails.
TzvRef<IzvCursor> TestFactory(TzvAbstractCursor* aCursor, const TzvString& aTableName, bool aDoFirst) {
  ++gWrapped;
  EXPECT_TRUE(aTableName.empty());
  EXPECT_TRUE(aDoFirst);
  return zvNew<TzvTestCursorWrapper>(aCursor);
}

// Reading the text also clears it: the session test reads twice and gets an empty string the
// second time. Call this once per failure and keep the returned text if more than one check needs
// it.
TzvString TakeLastError(IzvErrorInt* aWrapper) {
  TzvString text;
  EXPECT_EQ(aWrapper->LastError(text), zvS_OK);
  return text;
}

// Gives each test a fresh fake engine, a wrapper over it and a filled table description. The
// cursor wrapper factory is shared state outside the fixture, so it is swapped in SetUp and put
// back in TearDown.
class InteropTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.Reset(new TzvFakeServerEngine());
    // The lambda keeps a pointer to the session it creates, which lets a test look behind the
    // interface it got from the wrapper. It must be in place before the first GetSession call.
    engine->SessionFactory = [this](TzvFakeServerEngine& aEngine, const TzvFakeSessionOpenCall& aCall,
                                    TzvAbstractSession*& aSession) -> TzvResult {
      lastSession = zvCreateServerObject<TzvRecordingSession>(&aEngine, aCall.Timeout, aCall.UserName, aCall.Password,
                                                              aCall.ConnectedFrom);
      lastSession->Aliases[u"SHOP"] = {u"Shop", u"/data/shop"};
      lastSession->Aliases[u"ARCHIVE"] = {u"Archive", u"/data/archive"};
      aSession = lastSession;
      return 0;
    };
    engineWrapper = zvNew<TzvServerEngineWrapper>(engine.Get());
    previousFactory = zvSetCursorWrapperFactory(&TestFactory);
    gWrapped = 0;
    zvBuildFakeCursorTable(table);
  }
  // The engine wrapper only borrows the engine, so it is released first and the engine is freed
  // last. Restoring the factory also undoes the null that the table test installs.
  void TearDown() override {
    zvSetCursorWrapperFactory(previousFactory);
    engineWrapper = nullptr;
    engine.Free();
  }
  TzvRef<IzvSession> OpenSession() {
    TzvRef<IzvSession> session;
    // Starts at a value no check expects, so the 0 below shows that the wrapper wrote it. The
    // checks are EXPECT because the fatal ASSERT forms cannot be used in a function that returns a
    // value.
    int32_t result = -7;
    EXPECT_EQ(engineWrapper->GetSession(u"user", u"pw", 1000, session, result), zvS_OK);
    EXPECT_EQ(result, 0);
    return session;
  }
  // A database wrapper over a cursor database of the session behind aSession.
  TzvRef<IzvDatabase> CursorDatabase(TzvAbstractSession* aSession, TzvCursorDatabase*& aDatabase) {
    // The database is built directly instead of through DatabaseByName, so the test keeps a typed
    // pointer for reading the Last fields. An open needs both members filled below: Tables for the
    // name check and Table for the cursor.
    aDatabase = zvCreateServerObject<TzvCursorDatabase>(aSession, nullptr, 0);
    aDatabase->Table = &table;
    aDatabase->Tables = {u"Orders"};
    return zvNew<TzvInterfacedDatabase>(aDatabase, u"Shop");
  }

  // Owns the engine. Members are destroyed in reverse order of declaration, so the wrapper
  // declared after it goes first even without TearDown.
  TzvFreeGuard<TzvFakeServerEngine> engine;
  // Borrowed: the session wrapper frees this object, so the pointer may be used only while the
  // reference returned by OpenSession is held.
  TzvRecordingSession* lastSession = nullptr;
  TzvRef<TzvServerEngineWrapper> engineWrapper;
  TzvCursorWrapperFactory previousFactory = nullptr;
  TzvDataDictionary table;
};

TEST_F(InteropTest, SessionsOpenAsTheProgramsVersionAndRefusalsKeepTheirText) {
  TzvRef<IzvSession> session = OpenSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(engine->LastOpen.UserName, u"user");
  EXPECT_EQ(engine->LastOpen.Timeout, 1000u);
  // GetSession has no version parameter; the wrapper supplies this constant itself.
  EXPECT_EQ(engine->LastOpen.ClientVersion, zvcZorvaneVersion);

  // With no factory installed, the fake engine answers the next open with OpenResult.
  engine->SessionFactory = nullptr;
  engine->OpenResult = zvrcInvalidHandle;
  // Starts as a live reference, so the EXPECT_FALSE below proves that a refusal clears the out
  // parameter instead of leaving the old session in it.
  TzvRef<IzvSession> refused = session;
  int32_t result = 0;
  EXPECT_EQ(engineWrapper->GetSession(u"user", u"bad", 0, refused, result), zvS_OK);
  EXPECT_EQ(result, zvrcInvalidHandle);
  EXPECT_FALSE(refused);
  EXPECT_EQ(TakeLastError(engineWrapper.Get()), zvGetErrorString(zvrcInvalidHandle));
  EXPECT_EQ(TakeLastError(engineWrapper.Get()), u"");

  // A negative time-out escapes as E_UNEXPECTED with its text; aResult is left alone.
  result = 12345;
  EXPECT_EQ(engineWrapper->GetSession(u"user", u"pw", -1, refused, result), zvE_UNEXPECTED);
  EXPECT_EQ(result, 12345);
  EXPECT_NE(TakeLastError(engineWrapper.Get()), u"");
}

TEST_F(InteropTest, DatabaseModesMapByTheHostTable) {
  TzvRef<IzvSession> session = OpenSession();
  // On the host side 0 means read-write or shared and 1 means read-only or exclusive. The third
  // row sets the two apart, so swapped arguments would show up as read-only and shared.
  struct Case {
    int16_t open, share;
    TzvOpenMode openMode;
    TzvShareMode shareMode;
  } cases[] = {{0, 0, TzvOpenMode::omReadWrite, TzvShareMode::smShared},
               {1, 1, TzvOpenMode::omReadOnly, TzvShareMode::smExclusive},
               {0, 1, TzvOpenMode::omReadWrite, TzvShareMode::smExclusive}};
  for (const Case& c : cases) {
    TzvRef<IzvDatabase> database;
    int32_t result = -7;
    // MyAlias is not one of the two aliases the fixture registers; the test relies on the fake
    // opening it all the same.
    ASSERT_EQ(session->DatabaseByName(u"MyAlias", c.open, c.share, 500, database, result), zvS_OK);
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(database);
    // The host passes only a name, and the wrapper adds the alias type.
    EXPECT_EQ(lastSession->LastAliasType, u"Name");
    EXPECT_EQ(lastSession->LastOpenMode, c.openMode);
    EXPECT_EQ(lastSession->LastShareMode, c.shareMode);
    EXPECT_EQ(lastSession->LastTimeout, 500u);
    TzvString name;
    EXPECT_EQ(database->DatabaseName(name), zvS_OK);
    EXPECT_EQ(name, u"MyAlias");
    EXPECT_EQ(database->Open(), zvS_OK);
    EXPECT_EQ(database->Close(), zvS_OK);
  }
  // Values outside the table and a negative time-out: aResult -1, the range-error text, success towards the host.
  struct Bad {
    // Each row breaks one argument and leaves the other two at a valid 0, so a failure points to a
    // single check.
    int16_t open, share;
    int32_t timeout;
  } bad[] = {{2, 0, 0}, {0, -1, 0}, {0, 0, -5}};
  for (const Bad& c : bad) {
    TzvRef<IzvDatabase> database;
    int32_t result = 0;
    EXPECT_EQ(session->DatabaseByName(u"MyAlias", c.open, c.share, c.timeout, database, result), zvS_OK);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(database);
    // The text is kept on the session wrapper, since the failed call produced no database wrapper
    // to ask.
    EXPECT_NE(TakeLastError(zvQueryInterface<IzvErrorInt>(session).Get()), u"");
  }
}

TEST_F(InteropTest, AliasesCountAndNameWithIndexErrorsAsResultMinusOne) {
  TzvRef<IzvSession> session = OpenSession();
  int32_t count = -1, result = -7;
  EXPECT_EQ(session->AliasCount(count, result), zvS_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(result, 0);
  TzvString name;
  // SHOP was registered first yet comes back at index 1, so the aliases are not listed in the
  // order they were added.
  EXPECT_EQ(session->AliasName(1, name, result), zvS_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(name, u"Shop");
  // With two aliases, 2 is the first index past the end and -1 lies just below the start.
  for (int32_t index : {2, -1}) {
    result = 0;
    EXPECT_EQ(session->AliasName(index, name, result), zvS_OK);
    EXPECT_EQ(result, -1);
    EXPECT_NE(TakeLastError(zvQueryInterface<IzvErrorInt>(session).Get()).find(u"index"), TzvString::npos);
  }
}

TEST_F(InteropTest, TablesOpenThroughTheCursorWrapperFactory) {
  TzvRef<IzvSession> session = OpenSession();
  TzvCursorDatabase* db = nullptr;
  TzvRef<IzvDatabase> database = CursorDatabase(lastSession, db);
  TzvRef<IzvCursor> cursor;
  int32_t result = -7;
  ASSERT_EQ(database->GetTable(u"Orders", u"", 1, 0, 250, cursor, result), zvS_OK);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(cursor);
  EXPECT_EQ(gWrapped, 1);
  EXPECT_EQ(db->LastOpenMode, TzvOpenMode::omReadOnly);
  EXPECT_EQ(db->LastShareMode, TzvShareMode::smShared);
  EXPECT_EQ(db->LastTimeout, 250u);
  // Neither this value nor the filter time-out below appears in the call; the wrapper supplies -1
  // and 500. The 500 differs from the 250 passed in, so the two time-outs cannot be mixed up
  // unnoticed.
  EXPECT_EQ(db->LastIndexID, -1);
  EXPECT_EQ(db->LastFilterTimeout, 500u);
  // Drops the only reference, which runs the wrapper's destructor and frees the engine cursor.
  cursor = nullptr;

  // An engine refusal: S_OK, the code, its text, no cursor.
  ASSERT_EQ(database->GetTable(u"Missing", u"", 0, 0, 0, cursor, result), zvS_OK);
  EXPECT_EQ(result, zvrcTableNotFound);
  EXPECT_FALSE(cursor);
  EXPECT_NE(TakeLastError(zvQueryInterface<IzvErrorInt>(database).Get()), u"");

  // A bad share mode escapes as E_UNEXPECTED; aResult stays unset and the text is kept.
  result = 4242;
  // The open mode 0 is valid and only the share mode 2 lies outside the table. DatabaseByName
  // turns the same kind of error into aResult -1; GetTable lets it out as the status.
  EXPECT_EQ(database->GetTable(u"Orders", u"", 0, 2, 0, cursor, result), zvE_UNEXPECTED);
  EXPECT_EQ(result, 4242);
  EXPECT_FALSE(cursor);
  EXPECT_NE(TakeLastError(zvQueryInterface<IzvErrorInt>(database).Get()).find(u"share mode"), TzvString::npos);

  // Without a factory the opened cursor is freed and the call fails.
  const uint32_t live = TzvAbstractServerObject::LiveObjectCount();
  // The live count was taken just before, so an equal count afterwards means the call left no
  // cursor behind. TearDown brings the saved factory back.
  zvSetCursorWrapperFactory(nullptr);
  EXPECT_EQ(database->GetTable(u"Orders", u"", 0, 0, 0, cursor, result), zvE_UNEXPECTED);
  EXPECT_FALSE(cursor);
  EXPECT_EQ(TzvAbstractServerObject::LiveObjectCount(), live);
}

TEST_F(InteropTest, TableListAndQueries) {
  TzvRef<IzvSession> session = OpenSession();
  TzvCursorDatabase* db = nullptr;
  TzvRef<IzvDatabase> database = CursorDatabase(lastSession, db);
  db->Tables = {u"A", u"B", u"C"};
  int32_t count = 0;
  EXPECT_EQ(database->TableCount(count), zvS_OK);
  EXPECT_EQ(count, 3);
  TzvString name;
  EXPECT_EQ(database->TableName(2, name), zvS_OK);
  EXPECT_EQ(name, u"C");
  // Three tables make 2 the last index. TableName has no aResult parameter, so a range error can
  // be reported only through the status.
  EXPECT_EQ(database->TableName(3, name), zvE_UNEXPECTED);
  EXPECT_NE(TakeLastError(zvQueryInterface<IzvErrorInt>(database).Get()), u"");

  // The fake database runs no statements: its refusal comes back as the result.
  TzvRef<IzvCursor> cursor;
  int32_t result = 0;
  EXPECT_EQ(database->ExecuteQuery(u"SELECT 1", 0, cursor, result), zvS_OK);
  EXPECT_EQ(result, zvrcCapabilityNotSupported);
  EXPECT_FALSE(cursor);
  // The same statement now fails on its time-out, and with a different status: a bad argument is
  // no engine refusal and does not come back through aResult.
  EXPECT_EQ(database->ExecuteQuery(u"SELECT 1", -1, cursor, result), zvE_UNEXPECTED);
}

TEST_F(InteropTest, AdoInterfaceDebugSinkAndIdentities) {
  TzvRef<IzvInterface> ado;
  int32_t result = -1;
  // Success here comes without an object, so a caller has to test the reference and not just the
  // status.
  EXPECT_EQ(engineWrapper->GetADOInterface(ado, result), zvS_OK);
  EXPECT_FALSE(ado);
  EXPECT_EQ(result, 0);

  TzvRef<TzvDummyDebug> debug = zvNew<TzvDummyDebug>();
  EXPECT_EQ(debug->AddDebug(u"anything"), zvS_OK);

  TzvRef<IzvSession> session = OpenSession();
  TzvRef<IzvDatabase> database;
  ASSERT_EQ(session->DatabaseByName(u"A", 0, 0, 0, database, result), zvS_OK);
  struct Case {
    const char* what;
    // The session and database interfaces are cross-cast to the query interface. A dynamic_cast
    // gives null when the object does not implement it, which is why the loop asserts on the
    // pointer before calling through it.
    IzvGuidQuery* object;
    TzvGuid iid;
    bool answered;
  } cases[] = {
      {"engine as engine", engineWrapper.Get(), IzvServerEngine::IID, true},
      {"engine as error", engineWrapper.Get(), IzvErrorInt::IID, true},
      {"engine as session", engineWrapper.Get(), IzvSession::IID, false},
      {"session as session", dynamic_cast<IzvGuidQuery*>(session.Get()), IzvSession::IID, true},
      {"session as database", dynamic_cast<IzvGuidQuery*>(session.Get()), IzvDatabase::IID, false},
      {"database as database", dynamic_cast<IzvGuidQuery*>(database.Get()), IzvDatabase::IID, true},
      {"database as error", dynamic_cast<IzvGuidQuery*>(database.Get()), IzvErrorInt::IID, true},
      {"debug as debug", debug.Get(), IzvInterOpDebug::IID, true},
      {"debug as error", debug.Get(), IzvErrorInt::IID, false},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.object, nullptr) << c.what;
    TzvRef<IzvInterface> found;
    EXPECT_EQ(c.object->QueryInterface(c.iid, found), c.answered ? zvS_OK : zvE_NOINTERFACE) << c.what;
    EXPECT_EQ(bool(found), c.answered) << c.what;
  }
  TzvRef<IzvInterface> found;
  ASSERT_EQ(engineWrapper->QueryInterface(IzvServerEngine::IID, found), zvS_OK);
  // The interface pointer is cast back to the class before comparing, because with several base
  // classes the address of an interface part can differ from that of the object.
  EXPECT_EQ(dynamic_cast<TzvServerEngineWrapper*>(found.Get()), engineWrapper.Get());
}

TEST_F(InteropTest, ReleasingWrappersFreesTheirEngineObjectsButNotTheEngine) {
  // The engine already exists, so this baseline includes whatever it holds. Growth is checked with
  // greater-than, which leaves open how many counted objects one open creates.
  const uint32_t live = TzvAbstractServerObject::LiveObjectCount();
  {
    TzvRef<IzvSession> session = OpenSession();
    const uint32_t withSession = TzvAbstractServerObject::LiveObjectCount();
    EXPECT_GT(withSession, live);
    TzvRef<IzvDatabase> database;
    int32_t result = -7;
    ASSERT_EQ(session->DatabaseByName(u"A", 0, 0, 0, database, result), zvS_OK);
    EXPECT_GT(TzvAbstractServerObject::LiveObjectCount(), withSession);
    database = nullptr;
    // The session is still held here, so an exact match shows that releasing the database wrapper
    // frees all that opening it added and leaves the session alone.
    EXPECT_EQ(TzvAbstractServerObject::LiveObjectCount(), withSession);
  }
  EXPECT_EQ(TzvAbstractServerObject::LiveObjectCount(), live);
  // TearDown clears the reference again, which does nothing on an empty one.
  engineWrapper = nullptr;
  // The engine still serves.
  TzvFakeSession* s = zvOpenFakeSession(*engine);
  ASSERT_NE(s, nullptr);
  // This session was opened without a wrapper, so no reference will close it; the test does so
  // before TearDown frees the engine.
  s->Close();
}

} // namespace
