// The audit monitor on real folders and sessions: the table "Orders" (ID, Name, Body BLOB) with the "Auditing"
// descriptor, built through TableBuild (which makes its "Audit Log"), changed through table cursors of two sessions
// with transaction contexts of their own while a started TzvAuditMonitor watches the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdAuditDescriptor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvseAllEngines.h"
#include "zvsrAuditMonitor.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerLayer.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"
#include "zvsrSessionFixture.h"

namespace {

using namespace zvsrtest;

// Shared by the transaction contexts, the database opens and the cursor opens.
constexpr uint32_t cAuditTimeout = 5000;
// Positions follow the order of the AddField calls in Build. They hold for the audit log too,
// whose records have the copied fields at the same indexes.
constexpr int32_t cAuditId = 0, cAuditName = 1, cAuditBody = 2;

// One log record copied into plain values, so that the tests can look at it after the log cursor
// has been closed. Body has a meaning just when BodyNull is false.
struct TzvAuditRow {
  int32_t Id = 0;
  std::string Name;
  std::string User;
  std::string Custom;
  std::string Type;
  bool ChangedAtSet = false;
  bool BodyNull = true;
  TzvBlobNr Body = 0;
};

// One user's view of the database: a session with its own transaction context and an open
// database. The pointers are plain and own nothing; the session is freed through the fixture's
// Sessions list.
struct TzvAuditSide {
  TzvServerSession* Session = nullptr;
  TzvServerTransContext* Context = nullptr;
  TzvServerDatabase* Db = nullptr;
};

// Gives each test a started engine, a started monitor and two sessions, A for "Ann" and B for
// "Bert", on the same database folder. Tests usually change data through A and read the log
// through B, which shows that the rows are visible outside the session that caused them.
class AuditMonitorTest : public TSessionFixture {
protected:
  // Runs once for the whole suite: classes, engines and field mappers are registered before the
  // server layer and the monitor layer start. TearDownTestSuite undoes the steps in exactly the
  // reverse order.
  static void SetUpTestSuite() {
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvsdRegisterFieldMappers();
    zvsrServerLayerStart();
    zvsrAuditMonitorStart();
  }
  static void TearDownTestSuite() {
    zvsrAuditMonitorStop();
    zvsrServerLayerStop();
    zvsdUnregisterFieldMappers();
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
  }
  void SetUp() override {
    TSessionFixture::SetUp();
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Monitor = new TzvAuditMonitor(nullptr);
    Monitor->SetServerEngine(Engine.get());
    // The engine is started before the monitor that watches it, and both before a table is opened,
    // because a cursor gets its audit extender while it is being opened.
    Engine->ChangeState(TzvState::zvsStarted);
    Monitor->ChangeState(TzvState::zvsStarted);
    A = OpenSide(u"Ann");
    B = OpenSide(u"Bert");
  }
  void TearDown() override {
    // Cursors go first, then the sessions they were opened in, then the monitor, and the engine
    // last, so that nothing is freed after the object it works on.
    for (TzvAbstractCursor* c : Cursors) c->Free();
    Cursors.clear();
    for (TzvServerSession* s : Sessions) s->Free();
    Sessions.clear();
    Monitor->ChangeState(TzvState::zvsInactive);
    Monitor->Free();
    Engine->ChangeState(TzvState::zvsInactive);
    TSessionFixture::TearDown();
  }
  TzvAuditSide OpenSide(const TzvString& aUser) {
    TzvAuditSide s;
    s.Session = zvCreateServerObject<TzvServerSession>(Engine.get(), 10000u, aUser, TzvString(), TzvString(u"here"),
                                                       47500);
    // Listed at once, so that TearDown frees the session even when one of the following steps
    // fails.
    Sessions.push_back(s.Session);
    TzvAbstractTransContext* context = nullptr;
    EXPECT_EQ(s.Session->TransContextCreate(context, cAuditTimeout), 0);
    s.Context = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(s.Session->DatabaseOpen(d, u"Path", Under("db"), s.Context, TzvOpenMode::omReadWrite,
                                      TzvShareMode::smShared, cAuditTimeout),
              0)
        << zvStringToUtf8(LastMessage());
    s.Db = static_cast<TzvServerDatabase*>(d);
    return s;
  }

  // Orders: ID Int32 (index ByID), Name WideString(20), Body BLOB; audited unless aAudit is false.
  void Build(bool aAudit = true, bool aIncludeBlobs = false, const TzvString& aName = u"Orders") {
    // Builds the table through side A. The audit descriptor is added in either case and aAudit
    // just sets its switch, so an unaudited table here is one with auditing turned off, not one
    // without a descriptor.
    auto dict = std::make_unique<TzvServerDataDict>();
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    f->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"Name", u"", TzvFieldType::zvtWideString, 20, 0, false);
    f->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    static_cast<TzvCompKeyDescriptor*>(dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(u"ID");
    dict->AddBlobDescriptor();
    auto* audit = static_cast<TzvAuditDescriptor*>(
        dict->CustomDescsDescriptor()->AddCustom(zvcAuditDescriptorName, &TzvAuditDescriptor::zvClassInfo));
    audit->SetUseAudit(aAudit);
    audit->SetIncludeBlobFields(aIncludeBlobs);
    // A failed assertion leaves Build but not the calling test, which goes on to its next
    // statement.
    ASSERT_EQ(A.Db->TableBuild(false, aName, TzvString(), dict.get(), TzvTableScope::tsPersistent, false), 0)
        << zvStringToUtf8(LastMessage());
  }
  TzvServerTableCursor* Open(const TzvAuditSide& aSide, const TzvString& aName = u"Orders",
                             TzvResult* aResult = nullptr, TzvShareMode aShare = TzvShareMode::smShared) {
    TzvAbstractCursor* c = nullptr;
    // A caller that passes aResult receives the code and judges it; without it, a failure is
    // reported here. Tests that expect an open to fail therefore pass a pointer.
    const TzvResult r = aSide.Db->CursorOpen(c, aName, TzvString(), TzvOpenMode::omReadWrite, aShare, cAuditTimeout,
                                             u"", -1, false, {}, 500, nullptr);
    if (aResult != nullptr)
      *aResult = r;
    else
      EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    // Remembered for TearDown, so a test may leave its cursors open.
    if (c != nullptr) Cursors.push_back(c);
    return static_cast<TzvServerTableCursor*>(c);
  }
  void Close(TzvAbstractCursor* aCursor) {
    // Taken off the list before it is freed; otherwise TearDown would free the same cursor again.
    std::erase(Cursors, aCursor);
    aCursor->Free();
  }
  static std::vector<uint8_t> Rec(TzvAbstractCursor* aCursor, int32_t aId, const std::u16string& aName,
                                  TzvBlobNr aBody = 0) {
    TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    // Clearing comes before the fields are set, since it would wipe them afterwards. With aBody 0
    // the BLOB field stays as the clearing left it.
    aCursor->RecordBufferClear(r.data());
    f->SetRecordField(cAuditId, r.data(), &aId);
    aCursor->SetFieldAsVariant(r.data(), cAuditName, TzvVariant(TzvString(aName)));
    if (aBody != 0) f->SetRecordField(cAuditBody, r.data(), &aBody);
    return r;
  }
  static TzvResult Insert(TzvAbstractCursor* aCursor, int32_t aId, const std::u16string& aName, TzvBlobNr aBody = 0) {
    std::vector<uint8_t> r = Rec(aCursor, aId, aName, aBody);
    return aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr);
  }
  // Scans from the first record until the ID matches. On success the cursor stands on that record
  // and aRecord holds it, which is what RecordModify and RecordDelete in the tests build on.
  static bool Find(TzvAbstractCursor* aCursor, int32_t aId, std::vector<uint8_t>& aRecord) {
    TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
    aRecord.assign(static_cast<size_t>(f->RecordLength()) + 8, 0);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, aRecord.data()) == 0) {
      bool isNull = false;
      int32_t v = 0;
      f->GetRecordField(cAuditId, aRecord.data(), isNull, &v);
      // The null check keeps a record without an ID from passing for ID 0, the value v starts
      // with.
      if (!isNull && v == aId) return true;
    }
    return false;
  }
  static std::string Text(TzvAbstractCursor* aCursor, const void* aRecord, int32_t aField) {
    const TzvVariant v = aCursor->GetFieldAsVariant(aRecord, aField);
    // An empty variant and an empty text both come out as an empty string, so the tests do not
    // tell them apart.
    return zvVarIsEmpty(v) ? std::string() : zvStringToUtf8(v.ToString());
  }
  // The rows of "Orders:Audit Log" as aSide sees them, in record order.
  std::vector<TzvAuditRow> LogRows(const TzvAuditSide& aSide, const TzvString& aTable = u"Orders") {
    std::vector<TzvAuditRow> rows;
    // The log is a nested table, addressed as table name, colon, log name. It is opened anew for
    // each call and closed at the end, so no reading cursor stays behind on it.
    TzvServerTableCursor* log = Open(aSide, aTable + u":Audit Log");
    if (log == nullptr) return rows;
    TzvFieldsDescriptor* f = log->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    EXPECT_EQ(log->SetToBegin(), 0);
    // The fields that auditing adds are looked up by name, whereas the copied table fields are
    // read at their fixed indexes.
    const int32_t changedAt = f->GetFieldFromName(TzvString(zvcAuditChangedAt));
    while (log->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
      TzvAuditRow row;
      bool isNull = false;
      f->GetRecordField(cAuditId, r.data(), isNull, &row.Id);
      row.Name = Text(log, r.data(), cAuditName);
      row.User = Text(log, r.data(), f->GetFieldFromName(TzvString(zvcAuditUserID)));
      row.Custom = Text(log, r.data(), f->GetFieldFromName(TzvString(zvcAuditCustomData)));
      row.Type = Text(log, r.data(), f->GetFieldFromName(TzvString(zvcAuditUpdateType)));
      row.ChangedAtSet = !f->IsRecordFieldNull(changedAt, r.data());
      row.BodyNull = f->IsRecordFieldNull(cAuditBody, r.data());
      if (!row.BodyNull) f->GetRecordField(cAuditBody, r.data(), isNull, &row.Body);
      rows.push_back(row);
    }
    Close(log);
    return rows;
  }
  // Null when the monitor attached nothing to the cursor; several tests use just that to tell
  // audited from unaudited cursors.
  static TzvAuditExtender* ExtenderOf(TzvServerTableCursor* aCursor) {
    return aCursor->GetExtenderOfType<TzvAuditExtender>();
  }

  TzvAuditMonitor* Monitor = nullptr;
  TzvAuditSide A, B;
  std::vector<TzvAbstractCursor*> Cursors;
};

// ---- rows ------------------------------------------------------------------------------------------------------------

TEST_F(AuditMonitorTest, InsertModifyDeleteEachWriteOneRowThatAnotherSessionReads) {
  Build();
  TzvServerTableCursor* c = Open(A);
  ASSERT_NE(ExtenderOf(c), nullptr);
  // Set on the session before the first change, and expected in all three rows that follow.
  ASSERT_EQ(A.Session->OptionSet(zvcAuditCustomDataOption, u"batch 7"), 0);
  ASSERT_EQ(Insert(c, 1, u"Apple"), 0) << zvStringToUtf8(LastMessage());
  std::vector<uint8_t> r;
  ASSERT_TRUE(Find(c, 1, r));
  c->SetFieldAsVariant(r.data(), cAuditName, TzvVariant(TzvString(u"Pear")));
  ASSERT_EQ(c->RecordModify(r.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  // Places the cursor on the record again, because RecordDelete is given no record and works on
  // the current one.
  ASSERT_TRUE(Find(c, 1, r));
  ASSERT_EQ(c->RecordDelete(nullptr, 0), 0) << zvStringToUtf8(LastMessage());

  const std::vector<TzvAuditRow> rows = LogRows(B);
  ASSERT_EQ(rows.size(), 3u);
  const char* types[] = {"I", "U", "D"};
  // The update row holds the new name, not the one it replaced, and the delete row holds the
  // record as it was last: Apple is inserted, changed to Pear, and deleted as Pear.
  const char* names[] = {"Apple", "Pear", "Pear"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Type, types[i]);
    EXPECT_EQ(rows[i].Id, 1);
    EXPECT_EQ(rows[i].Name, names[i]);
    EXPECT_EQ(rows[i].User, "Ann");
    EXPECT_EQ(rows[i].Custom, "batch 7");
    EXPECT_TRUE(rows[i].ChangedAtSet);
  }
}

TEST_F(AuditMonitorTest, TheRowSharesTheChangesTransaction) {
  Build();
  TzvServerTableCursor* c = Open(A);
  ASSERT_EQ(A.Db->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(c, 1, u"Gone"), 0);
  ASSERT_EQ(A.Db->TransactionRollback(), 0);
  // The log row was written inside the same transaction, so the rollback removes it together with
  // the record.
  EXPECT_TRUE(LogRows(B).empty());

  ASSERT_EQ(A.Db->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(c, 2, u"Kept"), 0);
  ASSERT_EQ(A.Db->TransactionCommit(), 0);
  const std::vector<TzvAuditRow> rows = LogRows(B);
  ASSERT_EQ(rows.size(), 1u);
  // One row with ID 2: the rolled-back insert of ID 1 has left no trace, and the committed one is
  // there.
  EXPECT_EQ(rows[0].Id, 2);
}

TEST_F(AuditMonitorTest, UserNameFallsBackToTheOptionAndIsCut) {
  Build();
  struct TCase {
    const char* What;
    std::u16string SessionUser;
    std::u16string Option; // empty: unset
    std::string Expected;
  };
  const std::u16string longUser(150, u'x');
  const TCase cases[] = {
      {"own name wins", u"Carl", u"Other", "Carl"},
      {"empty name takes the option", u"", u"Xavier", "Xavier"},
      {"empty name and no option", u"", u"", ""},
      {"long name is cut", longUser, u"", std::string(100, 'x')},
  };
  // Serves as record ID and as expected log size at once, since each case adds one record to the
  // same table: after the third case the log has three rows.
  int32_t id = 1;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.What);
    // A new session per case, so an option set for one case cannot reach the next.
    TzvAuditSide s = OpenSide(k.SessionUser);
    if (!k.Option.empty()) {
      ASSERT_EQ(s.Session->OptionSet(zvcAuditUserIDOption, k.Option), 0);
    }
    TzvServerTableCursor* c = Open(s);
    ASSERT_EQ(Insert(c, id, u"n"), 0) << zvStringToUtf8(LastMessage());
    const std::vector<TzvAuditRow> rows = LogRows(B);
    ASSERT_EQ(rows.size(), size_t(id));
    // The log's first index orders by change time, then user: rows written within one clock tick come in the order
    // of their users, so the case's row is found by its ID.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const TzvAuditRow& aRow) { return aRow.Id == id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->User, k.Expected);
    ++id;
  }
}

TEST_F(AuditMonitorTest, NestedTablesTheLogItselfAndUnauditedTablesLogNothing) {
  Build();
  Build(false, false, u"Plain");
  TzvServerTableCursor* log = Open(A, u"Orders:Audit Log");
  // A cursor opened directly on the log gets no extender. If it did, a row written to the log
  // would itself be logged.
  EXPECT_EQ(ExtenderOf(log), nullptr);
  std::vector<uint8_t> r(static_cast<size_t>(log->FieldsDescriptor()->RecordLength()) + 8);
  log->RecordBufferClear(r.data());
  int32_t id = 9;
  log->FieldsDescriptor()->SetRecordField(cAuditId, r.data(), &id);
  ASSERT_EQ(log->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(LogRows(B).size(), 1u); // the row written by hand, nothing about it

  TzvServerTableCursor* plain = Open(A, u"Plain");
  EXPECT_EQ(ExtenderOf(plain), nullptr);
  ASSERT_EQ(Insert(plain, 1, u"n"), 0);
  TzvResult opened = 0;
  // Passing the result pointer keeps Open from reporting the expected failure; the missing cursor
  // is what is checked.
  EXPECT_EQ(Open(B, u"Plain:Audit Log", &opened), nullptr); // auditing off: no log was made
  EXPECT_EQ(LogRows(B).size(), 1u);
}

TEST_F(AuditMonitorTest, AStoppedMonitorAttachesNothingAndItsExtendersWriteNothing) {
  Build();
  TzvServerTableCursor* early = Open(A);
  ASSERT_NE(ExtenderOf(early), nullptr);
  // The monitor stops while a cursor with an extender is still open. TearDown later asks for the
  // same state again.
  Monitor->ChangeState(TzvState::zvsInactive);
  TzvServerTableCursor* late = Open(A);
  // Extenders are attached at opening time, so a cursor opened after the stop has none and its
  // insert goes through unlogged.
  EXPECT_EQ(ExtenderOf(late), nullptr);
  ASSERT_EQ(Insert(late, 1, u"n"), 0);
  EXPECT_TRUE(LogRows(B).empty());
}

TEST_F(AuditMonitorTest, BlobFieldsAreCopiedOnlyWhenAsked) {
  for (bool include : {true, false}) {
    SCOPED_TRACE(include ? "with BLOBs" : "without BLOBs");
    // Both passes share one database, so each needs a table name of its own.
    const TzvString name = include ? u"Docs" : u"Notes";
    Build(true, include, name);
    TzvServerTableCursor* c = Open(A, name);
    TzvBlobNr nr = 0;
    // The BLOB comes before its record: it is created and filled under zvInsertRecID, and the
    // insert then stores its number in the Body field.
    ASSERT_EQ(c->BlobCreate(zvInsertRecID, cAuditBody, nr), 0) << zvStringToUtf8(LastMessage());
    ASSERT_EQ(c->BlobWrite(zvInsertRecID, cAuditBody, nr, 0, 5, "hello"), 0);
    ASSERT_EQ(Insert(c, 1, u"doc", nr), 0) << zvStringToUtf8(LastMessage());
    std::vector<uint8_t> stored;
    ASSERT_TRUE(Find(c, 1, stored));
    TzvBlobNr storedNr = 0;
    bool isNull = false;
    c->FieldsDescriptor()->GetRecordField(cAuditBody, stored.data(), isNull, &storedNr);
    const std::vector<TzvAuditRow> rows = LogRows(B, name);
    ASSERT_EQ(rows.size(), 1u);
    if (!include) {
      EXPECT_TRUE(rows[0].BodyNull);
      continue;
    }
    ASSERT_FALSE(rows[0].BodyNull);
    // The log row must refer to a copy with its own number, not to the BLOB of the audited record.
    EXPECT_NE(rows[0].Body, storedNr);
    TzvServerTableCursor* log = Open(B, name + u":Audit Log");
    std::vector<uint8_t> lr(static_cast<size_t>(log->FieldsDescriptor()->RecordLength()) + 8);
    ASSERT_EQ(log->SetToBegin(), 0);
    ASSERT_EQ(log->RecordGetNext(TzvLockType::zvltNoLock, lr.data()), 0);
    TzvBytesStream s;
    TzvRecID id;
    // BlobRead wants the record that owns the BLOB, so the cursor is first moved to the log's
    // first record and its reference number taken from there.
    id.ridRefNr = log->sacGetRefNr();
    ASSERT_EQ(log->BlobRead(id, cAuditBody, rows[0].Body, 0, 100, &s, false, nullptr), 0)
        << zvStringToUtf8(LastMessage());
    // Up to 100 bytes were asked for, and the five of "hello" came back.
    EXPECT_EQ(s.Size(), 5);
  }
}

// ---- failures ----------------------------------------------------------------------------------------------------

TEST_F(AuditMonitorTest, ALogThatCannotBeOpenedFailsTheChange) {
  Build();
  TzvResult r = 0;
  // Holding the log exclusively in the other session makes it impossible for the audited cursor to
  // open it. The table itself can still be opened.
  TzvServerTableCursor* holder = Open(B, u"Orders:Audit Log", &r, TzvShareMode::smExclusive);
  ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  ASSERT_NE(holder, nullptr);
  TzvServerTableCursor* c = Open(A);
  // The log is first needed here, not when the cursor was opened, so this is where the failure
  // appears. Any error code is accepted.
  const TzvResult inserted = Insert(c, 1, u"n");
  EXPECT_NE(inserted, 0);
  std::vector<uint8_t> rec;
  EXPECT_FALSE(Find(c, 1, rec)); // the change did not stay
  Close(holder);
  // The same cursor works again once the log is free: the earlier failure is not remembered, and
  // the log ends with one row, for ID 2.
  ASSERT_EQ(Insert(c, 2, u"n"), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(LogRows(B).size(), 1u);
}

// ---- release -----------------------------------------------------------------------------------------------------

TEST_F(AuditMonitorTest, ACloseRequestDuringAUseKeepsTheLogCursorAndOneAfterItFreesIt) {
  Build();
  TzvServerTableCursor* c = Open(A);
  // The first change is what opens the log cursor, so the engine has one to hand out below.
  ASSERT_EQ(Insert(c, 1, u"n"), 0);
  TzvAuditExtender* ext = ExtenderOf(c);
  ASSERT_NE(ext, nullptr);
  TzvAuditCursorEngine* engine = ext->CursorEngine();
  // Returns the log cursor that is open at the moment and opens none itself, as the null after the
  // second request shows.
  TzvServerTableCursor* log = engine->OpenCursor();
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(ext->CursorPrepared());

  // A row being written: the request from another thread does nothing.
  engine->BeginUse();
  // Joined at once, so the request has been dealt with completely before the state is checked.
  std::thread([log] { log->sbcRequestClose(); }).join();
  EXPECT_EQ(engine->OpenCursor(), log);
  EXPECT_TRUE(ext->CursorPrepared());
  engine->EndUse();

  // No use: the request frees the log cursor; the next change opens it again and writes.
  std::thread([log] { log->sbcRequestClose(); }).join();
  // From here on log points to a freed cursor and must not be used; the engine is asked for the
  // current one instead.
  EXPECT_EQ(engine->OpenCursor(), nullptr);
  EXPECT_FALSE(ext->CursorPrepared());
  ASSERT_EQ(Insert(c, 2, u"n"), 0) << zvStringToUtf8(LastMessage());
  EXPECT_NE(engine->OpenCursor(), nullptr);
  EXPECT_EQ(LogRows(B).size(), 2u);
}

TEST_F(AuditMonitorTest, DestroyingTheAuditedCursorWhileReleasesRaceFreesNothingTwice) {
  Build();
  // How far the two threads overlap depends on scheduling, so the race is repeated 20 times, each
  // round with a new cursor and a new log cursor.
  for (int round = 0; round < 20; ++round) {
    TzvServerTableCursor* c = Open(A);
    ASSERT_EQ(Insert(c, round, u"n"), 0) << zvStringToUtf8(LastMessage());
    TzvServerTableCursor* log = ExtenderOf(c)->CursorEngine()->OpenCursor();
    ASSERT_NE(log, nullptr);
    // The request-close handler outlives the log cursor: the racing thread holds a reference of its own.
    TzvRef<IzvRequestCloseHandler> handler = log->sbcGetOnRequestClose();
    ASSERT_TRUE(handler);
    std::atomic<bool> go{false};
    std::atomic<bool> closed{false};
    // The thread uses the round's local variables by reference, so it has to be joined before the
    // round ends.
    std::thread releaser([&] {
      // Every wait ends by its deadline: a hang fails the test instead of stopping the run.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!go.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      // Counts the requests made after the audited cursor was freed. At least three are required,
      // so the handler is also proved to cope when its cursor is gone.
      int calls = 0;
      // Requests until the audited cursor has gone, and a few more after it.
      while ((!closed.load() || calls < 3) && std::chrono::steady_clock::now() < deadline) {
        handler->RequestClose(nullptr);
        if (closed.load()) ++calls;
      }
      EXPECT_GE(calls, 3) << "the audited cursor was not freed in time";
    });
    // Released right before the close, so that requests can arrive while the cursor and its log
    // cursor are being destroyed.
    go.store(true);
    Close(c);
    closed.store(true);
    releaser.join();
  }
  // One insert per round gives 20 rows: the racing requests have cost none of them.
  EXPECT_EQ(LogRows(B).size(), 20u);
}

} // namespace

// ---- the copying tasks -----------------------------------------------------------------------------------------------

// Pack, restructure and recovery copy records past the cursor operations: the audited table's log keeps its three
// rows through all three (its own rows are copied along, nothing is added), and the recovered copy's log holds just
// the copied rows.
TEST_F(AuditMonitorTest, PackRestructureAndRecoveryWriteNoLogRows) {
  Build();
  TzvServerTableCursor* a = Open(A);
  for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(Insert(a, id, u"row"), 0);
  // The cursor is closed before the tasks start, and LogRows closes its own, so the test holds no
  // cursor on the table while they run.
  Close(a);
  ASSERT_EQ(LogRows(B).size(), 3u);
  // Starts a task and polls it every two milliseconds until it reports its end, for at most 60
  // seconds. The start result and the final status are checked separately, since a task can start
  // well and fail later. An assertion in here leaves just the lambda.
  auto run = [&](const char* aWhat, const std::function<TzvResult(TzvAbstractTaskInfo*&)>& aStart) {
    SCOPED_TRACE(aWhat);
    TzvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(aStart(task), 0) << zvStringToUtf8(LastMessage());
    ASSERT_NE(task, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool done = false;
    TzvTaskStatus status{};
    while (!done && std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(task->GetStatus(done, status), 0);
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    task->Free();
    ASSERT_TRUE(done);
    EXPECT_EQ(status.tsErrorCode, 0u) << zvStringToUtf8(status.tsErrorMessage);
  };
  run("pack", [&](TzvAbstractTaskInfo*& aTask) { return A.Db->TablePack(u"Orders", u"", aTask); });
  EXPECT_EQ(LogRows(B).size(), 3u);

  TzvServerDataDict orders;
  ASSERT_EQ(A.Db->sdTableGetDictionary(u"Orders", u"", &orders), 0);
  TzvServerDataDict wider;
  // The new layout begins as a copy of the stored dictionary. The read-only state is lifted before
  // the field is added, and orders stays unchanged as the source side of the mapping.
  wider.Assign(&orders);
  wider.ForceOffReadOnly();
  wider.FieldsDescriptor()->AddField(u"Note", u"", TzvFieldType::zvtInt32, 0, 0, false);
  TzvTableMapperDescriptor mapping;
  // Existing fields are paired by name; "Note" exists in the new layout alone and has no source.
  mapping.MapAllTablesAndFieldsByName(&orders, &wider, TzvDataLossAction::dlaFail);
  run("restructure", [&](TzvAbstractTaskInfo*& aTask) {
    return A.Db->TableRestructure(u"Orders", u"", &wider, &mapping, false, aTask);
  });
  EXPECT_EQ(LogRows(B).size(), 3u);

  run("recover", [&](TzvAbstractTaskInfo*& aTask) { return A.Db->TableRecover(u"Orders", u"", aTask); });
  EXPECT_EQ(LogRows(B).size(), 3u);
  EXPECT_EQ(LogRows(B, u"Orders_Recovered").size(), 3u);
  // The copies are there: the tasks ran on this table.
  TzvServerTableCursor* recovered = Open(B, u"Orders_Recovered");
  ASSERT_NE(recovered, nullptr);
  std::vector<uint8_t> r;
  EXPECT_TRUE(Find(recovered, 3, r));
  // ID, Name, Body and the added Note: recovery ran on the restructured table, so its copy has the
  // fourth field too.
  EXPECT_EQ(recovered->FieldsDescriptor()->FieldCount(), 4);
}
