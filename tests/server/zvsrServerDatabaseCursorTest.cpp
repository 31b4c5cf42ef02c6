// Opening table cursors through a server database: the share rules among the table's cursors with one retry after
// idle cursors were asked to close, the read-only database and table checks, cursors without rights, cache kinds,
// names that are no table, and the list of changed tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerCursorTestDouble.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrSessionFixture.h"

namespace {

using namespace zvsrtest;

// A cursor source that answers every name with a cursor double.
class TSource : public TzvInterfacedObject, public IzvDatabaseCursorSource {
public:
  TSource(TzvAbstractDatabase* aDatabase, TzvDataDictionary* aTable) : fDatabase(aDatabase), fTable(aTable) {}
  int32_t _AddRef() override { return TzvInterfacedObject::_AddRef(); }
  int32_t _Release() override { return TzvInterfacedObject::_Release(); }
  // The name is ignored, so this source also answers for tables that do not exist; a new cursor is
  // made at each call.
  TzvAbstractCursor* CursorOpen(const TzvString&) override {
    return zvCreateServerObject<TzvScriptedServerCursor>(fDatabase, fTable, TzvOpenMode::omReadOnly);
  }

private:
  TzvAbstractDatabase* fDatabase;
  TzvDataDictionary* fTable;
};

// Stands in for the security set-up of a later layer: when a cursor is created under the database it takes away
// the rights the test names.
class TRightsExtender : public TzvBaseEngineExtender {
public:
  TRightsExtender(TzvExtendableServerObject* aDatabase, bool aNoRead, bool aNoWrite)
      : TzvBaseEngineExtender(nullptr, aDatabase, TzvEngineActions{TzvEngineAction::eaChildCreate}),
        fNoRead(aNoRead), fNoWrite(aNoWrite) {}
  // Acts after the creation, when there is a cursor to restrict; the object arrives among the
  // arguments, and children that are no server cursor are passed over. The answer is always 0, so
  // the extender never vetoes: with both rights gone it is the database's open that fails.
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override {
    if (aAction != TzvEngineAction::eaChildCreate || aBefore) return 0;
    for (const TzvEngineArg& a : aArgs)
      if (auto* const* o = std::get_if<TzvObject*>(&a))
        if (auto* cursor = dynamic_cast<TzvServerBaseCursor*>(*o)) {
          if (fNoWrite) cursor->SetReadOnly(zvrcInsufficientTableRights, u"no write right");
          if (fNoRead) cursor->SetWriteOnly(zvrcInsufficientTableRights, u"no read right");
        }
    return 0;
  }

private:
  bool fNoRead, fNoWrite;
};

// Holds a started engine with one session, one read-write database and two empty tables, T and U,
// for each test. Cursors a test leaves open are kept in cursors and freed in TearDown, so a test
// may reuse its cursor variable without closing first.
class DatabaseCursorOpen : public TSessionFixture {
protected:
  static void SetUpTestSuite() {
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
  }
  static void TearDownTestSuite() {
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
  }
  void SetUp() override {
    TSessionFixture::SetUp();
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Engine->ChangeState(TzvState::zvsStarted);
    session = Session;
    db = OpenDb();
    Build(u"T");
    Build(u"U");
  }
  // Creates the files of a table in the database's folder and closes it again.
  void Build(const TzvString& aName) {
    auto dict = TzvServerTableHarness::NewDictionary();
    auto* t = zvCreateServerObject<TzvServerRootTable>(db->Folder(), aName, TzvOpenMode::omReadWrite,
                                                       TzvShareMode::smExclusive, TzvTableScope::tsPersistent);
    {
      TzvTestTransaction trans(Engine->BufferManager());
      ASSERT_EQ(t->srtCreateFiles(&trans, {}, aName, nullptr, {}, dict.get(), false), 0) << zvStringToUtf8(LastMessage());
      trans.Commit();
    }
    // The table was opened exclusively; it has to be gone before a test opens it again.
    t->Free();
  }
  // Frees from the inside out: cursors, then the sessions, then the engine is stopped. The loop
  // calls Free directly because Close would erase from the vector being walked.
  void TearDown() override {
    for (TzvAbstractCursor* c : cursors)
      c->Free();
    for (TzvServerSession* s : Sessions)
      s->Free();
    // The list belongs to the base fixture, whose TearDown runs last and must not find freed
    // sessions in it.
    Sessions.clear();
    Engine->ChangeState(TzvState::zvsInactive);
    TSessionFixture::TearDown();
  }
  TzvServerDatabase* OpenDb(TzvOpenMode aMode = TzvOpenMode::omReadWrite) {
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(OpenPath(session, Under("db"), d, aMode), 0) << zvStringToUtf8(LastMessage());
    return static_cast<TzvServerDatabase*>(d);
  }
  // The result is returned unchecked because several cases expect a refusal. aCursor is cleared
  // first, so null afterwards shows that no cursor came back, and one that did is entered in
  // cursors at once for TearDown.
  TzvResult Open(TzvAbstractCursor*& aCursor, TzvOpenMode aMode, TzvShareMode aShare, const TzvString& aName = u"T",
                 TzvServerDatabase* aDb = nullptr) {
    aCursor = nullptr;
    const TzvResult r = (aDb != nullptr ? aDb : db)->CursorOpen(aCursor, aName, u"", aMode, aShare, 1000, u"", -1,
                                                                 false, {}, 500, nullptr);
    if (aCursor != nullptr) cursors.push_back(aCursor);
    return r;
  }
  // For cursors that are in the list only. The entry goes first, so TearDown does not free the
  // cursor a second time.
  void Close(TzvAbstractCursor* aCursor) {
    cursors.erase(std::find(cursors.begin(), cursors.end(), aCursor));
    aCursor->Free();
  }

  TzvServerSession* session = nullptr;
  TzvServerDatabase* db = nullptr;
  std::vector<TzvAbstractCursor*> cursors;
};

TEST_F(DatabaseCursorOpen, ShareRulesAmongTheTablesCursors) {
  using O = TzvOpenMode;
  using S = TzvShareMode;
  struct Case {
    const char* Name;
    O FirstMode;
    S FirstShare;
    O Mode;
    S Share;
    TzvResult Expected;
  };
  // The rows show that a conflict depends on both cursors and not only on the newcomer. Exclusive
  // clashes with a reader in either order. Share-read tolerates readers and refuses writers: a
  // shared writer fails after it, it fails itself after a writer, and two share-read cursors clash
  // when the second wants to write.
  const Case cases[] = {
      {"two shared writers", O::omReadWrite, S::smShared, O::omReadWrite, S::smShared, 0},
      {"after an exclusive cursor", O::omReadWrite, S::smExclusive, O::omReadOnly, S::smShared, zvrcNoExclusiveAccess},
      {"exclusive asked", O::omReadOnly, S::smShared, O::omReadOnly, S::smExclusive, zvrcNoExclusiveAccess},
      {"shared writer after a share-read", O::omReadOnly, S::smShareRead, O::omReadWrite, S::smShared,
       zvrcNoExclusiveAccess},
      {"shared reader after a share-read", O::omReadOnly, S::smShareRead, O::omReadOnly, S::smShared, 0},
      {"share-read after a writer", O::omReadWrite, S::smShared, O::omReadOnly, S::smShareRead, zvrcNoExclusiveAccess},
      {"share-read after a reader", O::omReadOnly, S::smShared, O::omReadOnly, S::smShareRead, 0},
      {"share-read writer after a share-read", O::omReadOnly, S::smShareRead, O::omReadWrite, S::smShareRead,
       zvrcNoExclusiveAccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvAbstractCursor* first = nullptr;
    ASSERT_EQ(Open(first, c.FirstMode, c.FirstShare), 0) << zvStringToUtf8(LastMessage());
    TzvAbstractCursor* second = nullptr;
    EXPECT_EQ(Open(second, c.Mode, c.Share), c.Expected);
    EXPECT_EQ(second != nullptr, c.Expected == 0);
    // Both cursors are closed so that the next case meets a table without cursors.
    if (second != nullptr) Close(second);
    Close(first);
  }
}

// The exclusive cursor would refuse the second open, but its handler closes it when asked, and the
// retry then succeeds.
TEST_F(DatabaseCursorOpen, IdleCursorsAreAskedToCloseBeforeAConflictIsFinal) {
  TzvAbstractCursor* idle = nullptr;
  ASSERT_EQ(Open(idle, TzvOpenMode::omReadWrite, TzvShareMode::smExclusive), 0);
  int32_t requests = 0;
  // Close is used instead of a plain Free, so that the cursor also leaves the fixture's list; idle
  // is not valid after the request.
  TzvRef<IzvRequestCloseHandler> handler = zvRequestCloseHandlerEvent([&](TzvObject* aSender) {
    ++requests;
    Close(static_cast<TzvAbstractCursor*>(aSender));
  });
  static_cast<TzvServerTableCursor*>(idle)->sbcSetOnRequestClose(handler.Get());
  TzvAbstractCursor* second = nullptr;
  EXPECT_EQ(Open(second, TzvOpenMode::omReadWrite, TzvShareMode::smShared), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(requests, 1);
}

TEST_F(DatabaseCursorOpen, ReadOnlyDatabasesTablesAndCursorsWithoutRights) {
  TzvServerDatabase* readOnly = OpenDb(TzvOpenMode::omReadOnly);
  TzvAbstractCursor* c = nullptr;
  // The database's mode limits its cursors: the same table can be written through db, yet here
  // only the read-only request passes.
  EXPECT_EQ(Open(c, TzvOpenMode::omReadWrite, TzvShareMode::smShared, u"T", readOnly), zvrcDatabaseReadOnly);
  EXPECT_EQ(Open(c, TzvOpenMode::omReadOnly, TzvShareMode::smShared, u"T", readOnly), 0);
  // A write-only request opens for reading and writing.
  EXPECT_EQ(Open(c, TzvOpenMode::omWriteOnly, TzvShareMode::smShared), 0);
  EXPECT_EQ(static_cast<TzvServerTableCursor*>(c)->OpenMode(), TzvOpenMode::omReadWrite);
  // A name that is no table: the cursor sources answer, else the table's error stands.
  EXPECT_NE(Open(c, TzvOpenMode::omReadOnly, TzvShareMode::smShared, u"Missing"), 0);
  TzvDataDictionary plain;
  zvBuildFakeCursorTable(plain);
  TzvRef<IzvDatabaseCursorSourceControl> control;
  TzvRef<TSource> source = zvNew<TSource>(db, &plain);
  // Once the source is registered, the name that has just failed opens, and the cast below shows
  // that the cursor came from the source.
  ASSERT_EQ(db->RegisterCursorSource(source.Get(), control), 0);
  EXPECT_EQ(Open(c, TzvOpenMode::omReadOnly, TzvShareMode::smShared, u"Missing"), 0);
  EXPECT_NE(dynamic_cast<TzvScriptedServerCursor*>(c), nullptr);
  // A cache cursor on a database that is not a cache database.
  TzvAbstractCursor* cache = nullptr;
  EXPECT_EQ(db->CursorCacheOpen(cache, u"T", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000, u"", -1,
                                false, {}, 500),
            zvrcCannotAccessFile);
  EXPECT_EQ(LastMessage(), u"Database does not support opening of cache cursors");
  // The filter time-out reaches the cursor when it is not the default.
  TzvAbstractCursor* timed = nullptr;
  // Called directly because Open passes a fixed 500; 120 must come back from the cursor. The
  // cursor therefore has to be entered in the list by hand.
  ASSERT_EQ(db->CursorOpen(timed, u"U", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000, u"", -1, false,
                           {}, 120, nullptr),
            0);
  cursors.push_back(timed);
  EXPECT_EQ(static_cast<TzvServerBaseCursor*>(timed)->FilterTimeout(), 120u);
}

TEST_F(DatabaseCursorOpen, ATableWithReadOnlyFilesOpensOnlyForReading) {
  // The files of a table share its name as their stem, so the stem selects those of U and leaves T
  // alone. The new permissions replace the old ones, which takes the write right away. U is closed
  // at this point, so the next open meets the changed files.
  for (const auto& entry : std::filesystem::directory_iterator(Root / "db"))
    if (entry.path().stem() == "U")
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read,
                                   std::filesystem::perm_options::replace);
  struct Case {
    const char* Name;
    TzvOpenMode Mode;
  };
  // The three modes end alike: the open succeeds and falls back to reading, for the root table as
  // well as for the cursor.
  const Case cases[] = {{"read-write", TzvOpenMode::omReadWrite},
                        {"write-only", TzvOpenMode::omWriteOnly},
                        {"read-only", TzvOpenMode::omReadOnly}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Open(cursor, c.Mode, TzvShareMode::smShared, u"U"), 0) << zvStringToUtf8(LastMessage());
    auto* table = static_cast<TzvServerTableCursor*>(cursor);
    EXPECT_EQ(table->Table()->Root()->OpenMode(), TzvOpenMode::omReadOnly);
    EXPECT_EQ(table->OpenMode(), TzvOpenMode::omReadOnly);
    // Writes are refused with the read-only answer.
    EXPECT_EQ(cursor->AutoIncSet(7), zvrcTableReadOnly);
    Close(cursor);
  }
}

TEST_F(DatabaseCursorOpen, RightsTakenAwayAtCreation) {
  struct Case {
    const char* Name;
    bool NoRead, NoWrite;
    TzvResult Expected;
  };
  const Case cases[] = {
      {"all rights", false, false, 0},
      {"no write right", false, true, 0},
      {"no read right", true, false, 0},
      {"no rights at all", true, true, zvrcInsufficientTableRights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto* rights = new TRightsExtender(db, c.NoRead, c.NoWrite); // owned by the database
    // Taken before the open, so that a refused cursor left behind in the database would show as a
    // higher count.
    const int32_t before = db->CursorCount();
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(Open(cursor, TzvOpenMode::omReadWrite, TzvShareMode::smShared), c.Expected);
    EXPECT_EQ(cursor != nullptr, c.Expected == 0);
    if (c.Expected != 0) {
      EXPECT_EQ(LastMessage(), u"Insufficient table rights for operation.");
      // The refused cursor is gone: nothing left in the database or the table.
      EXPECT_EQ(db->CursorCount(), before);
      TzvAbstractCursor* next = nullptr;
      // The extender has to go first, or it would take the rights from the next cursor too. An
      // exclusive open fails beside another cursor of the table, so its success shows that the
      // refused one holds no share.
      delete rights;
      ASSERT_EQ(Open(next, TzvOpenMode::omReadWrite, TzvShareMode::smExclusive), 0) << zvStringToUtf8(LastMessage());
      Close(next);
      continue;
    }
    delete rights;
    if (c.NoWrite) {
      EXPECT_EQ(cursor->AutoIncSet(7), zvrcInsufficientTableRights);
    }
    Close(cursor);
  }
}

// A plain second open beside an exclusive cursor is refused; a duplicate is let through, on the
// same table object and with shared instead of exclusive mode.
TEST_F(DatabaseCursorOpen, DuplicatesOpenThroughTheDatabaseBesideAnExclusiveCursor) {
  TzvAbstractCursor* original = nullptr;
  ASSERT_EQ(Open(original, TzvOpenMode::omReadWrite, TzvShareMode::smExclusive), 0);
  // Gives the original a position that the copy can be seen to take over.
  original->SetToEnd();
  TzvAbstractCursor* copy = nullptr;
  ASSERT_EQ(original->Duplicate(TzvOpenMode::omReadWrite, copy), 0) << zvStringToUtf8(LastMessage());
  cursors.push_back(copy);
  auto* dup = dynamic_cast<TzvServerTableCursor*>(copy);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->Table(), static_cast<TzvServerTableCursor*>(original)->Table());
  EXPECT_EQ(dup->ShareMode(), TzvShareMode::smShared);
  EXPECT_EQ(dup->sbcGetPosition(), TzvIndexPathPosition::ippEof);
  EXPECT_EQ(db->CursorCount(), 2);
}

// GetChangedTables reports what changed since the call before it on this database, so the order of
// the three calls matters. Two cursors are open on T to show that a table is listed once and not
// once per cursor.
TEST_F(DatabaseCursorOpen, ChangedTablesAreListedOnceAndOnlyAfterChanges) {
  TzvAbstractCursor* a = nullptr;
  TzvAbstractCursor* b = nullptr;
  TzvAbstractCursor* u = nullptr;
  ASSERT_EQ(Open(a, TzvOpenMode::omReadWrite, TzvShareMode::smShared), 0);
  ASSERT_EQ(Open(b, TzvOpenMode::omReadWrite, TzvShareMode::smShared), 0);
  ASSERT_EQ(Open(u, TzvOpenMode::omReadWrite, TzvShareMode::smShared, u"U"), 0);
  // Both tables were created after the database opened; afterwards only changes count.
  TzvStringList created;
  // This first call also uses up the two creations; without it U would be in the later list too.
  ASSERT_EQ(db->GetChangedTables(created), 0);
  EXPECT_EQ(created.Count(), 2);
  // Write a record into T through its engines, in a committed transaction.
  auto* table = static_cast<TzvServerTableCursor*>(a)->Table();
  {
    // The write goes to the record engine and past the cursors, so the list cannot depend on a
    // cursor having done the write.
    TzvTestTransaction trans(Engine->BufferManager());
    std::vector<uint8_t> record(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 4);
    table->FieldsDescriptor()->InitRecord(record.data());
    TzvRefNr refNr = 0;
    table->RecordEngine()->AddRecord(&trans, refNr, record.data());
    trans.Commit();
  }
  TzvStringList changed;
  ASSERT_EQ(db->GetChangedTables(changed), 0);
  ASSERT_EQ(changed.Count(), 1);
  EXPECT_EQ(changed.Strings(0), u"T");
  TzvStringList again;
  ASSERT_EQ(db->GetChangedTables(again), 0);
  EXPECT_EQ(again.Count(), 0);
}

} // namespace
