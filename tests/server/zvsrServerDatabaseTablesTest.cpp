// The table operations of a server database on real folders and sessions: notifications of database and folder,
// name and mode checks, "##" tables of one database, build, existence, rename with the stored name, empty, delete,
// the password and auto-increment operations and the dictionary iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrSessionFixture.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseAutoIncEngineSimple.h"

namespace {

using namespace zvsrtest;

// Records the table actions of one object as "<tag><+|-><action number>"; answers aVeto before aVetoAction.
class TzvTablesTestRecorder : public TzvBaseEngineExtender {
public:
  // The log is borrowed, not owned: the vector must still be alive whenever one of aActions is
  // notified, and the tests keep it as a local while db and its folder live on until TearDown.
  TzvTablesTestRecorder(TzvExtendableServerObject* aObject, std::string aTag, std::vector<std::string>* aLog,
                        TzvEngineActions aActions)
      : TzvBaseEngineExtender(nullptr, aObject, aActions), fTag(std::move(aTag)), fLog(aLog) {}
  // The note is written before the veto is decided, so a refused action still leaves its "+"
  // entry. An after notification is answered with 0 whatever Veto holds.
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) override {
    fLog->push_back(fTag + (aBefore ? "+" : "-") + std::to_string(static_cast<int>(aAction)));
    return aBefore && aAction == VetoAction ? Veto : 0;
  }
  // This default is harmless while Veto is 0, because the answer is then 0 for the matching action
  // too. A test that wants a refusal sets both fields.
  TzvEngineAction VetoAction = TzvEngineAction::eaCreate;
  TzvResult Veto = 0;

private:
  std::string fTag;
  std::vector<std::string>* fLog;
};

// A record of the harness table: ID aId, Name "n<id>".
std::vector<uint8_t> TablesTestRecord(TzvServerBaseTable* aTable, int32_t aId) {
  // InitRecord has to run before the fields are set, since it prepares the whole buffer. The short
  // string is a length byte followed by up to 20 characters: for aId 12 the text is "n12", so byte
  // 0 holds 3 and bytes 1 to 3 hold the text. Even the longest int32_t value gives 12 characters
  // and fits.
  TzvFieldsDescriptor* f = aTable->FieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
  f->InitRecord(r.data());
  f->SetRecordField(0, r.data(), &aId);
  const std::string name = "n" + std::to_string(aId);
  uint8_t shortString[21] = {};
  shortString[0] = static_cast<uint8_t>(name.size());
  std::memcpy(shortString + 1, name.data(), name.size());
  f->SetRecordField(1, r.data(), shortString);
  return r;
}

// Lets a test change an open table's dictionary in memory.
struct TzvTablesTestDictionaryAccess : TzvDataDictionary {
  // C++ lets a derived class take the address of a protected base member only when it is named
  // through the derived class, hence the qualification. The resulting pointer still belongs to the
  // declaring base, so it can be applied to a dictionary that is not of this struct's type.
  static void ClearReadOnly(TzvDataDictionary* aDictionary) {
    (aDictionary->*(&TzvTablesTestDictionaryAccess::ClearReadOnlyFlag))();
  }
};

// Builds the text that TzvTablesTestRecorder::Notify writes; the two formats must change together
// or the log comparisons fail. For tag "D", a before call and an action numbered 7 it gives "D+7".
std::string TablesTestNote(const char* aTag, bool aBefore, TzvEngineAction aAction) {
  return std::string(aTag) + (aBefore ? "+" : "-") + std::to_string(static_cast<int>(aAction));
}

class DatabaseTableOperations : public TSessionFixture {
protected:
  // Registration happens once per suite, not per test, and the rename fixture is a suite of its
  // own, so it goes through this pair again. TearDownTestSuite undoes the two steps in reverse
  // order.
  static void SetUpTestSuite() {
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
  }
  static void TearDownTestSuite() {
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
  }
  // The engine is configured first, then started, and the databases are opened last. The two
  // databases sit on the same folder but on different sessions, which lets a test play two users
  // of one table.
  void SetUp() override {
    TSessionFixture::SetUp();
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    // The flag is looked at here and nowhere later, so a derived fixture has to set it before it
    // calls this method.
    if (VerifyTableNames) {
      TzvServerEngineOptions options = Engine->Options();
      options.Include(TzvServerEngineOption::seoVerifyTableNames);
      Engine->SetOptions(options);
    }
    Engine->ChangeState(TzvState::zvsStarted);
    db = OpenDb(Session);
    other = OpenDb(NewSession());
  }
  // Cursors go first, then the sessions, and the engine is stopped only after that. Both lists are
  // cleared once their objects are freed, so that no stale pointer is left for the base TearDown
  // to meet.
  void TearDown() override {
    for (TzvAbstractCursor* c : cursors) c->Free();
    cursors.clear();
    for (TzvServerSession* s : Sessions) s->Free();
    Sessions.clear();
    Engine->ChangeState(TzvState::zvsInactive);
    TSessionFixture::TearDown();
  }
  // An empty aPath stands for the fixture's "db" folder. A failed open is recorded as a test
  // failure but does not end the test, and the returned pointer is then whatever OpenPath left in
  // d, which starts as null.
  TzvServerDatabase* OpenDb(TzvServerSession* aSession, TzvOpenMode aMode = TzvOpenMode::omReadWrite,
                            const TzvString& aPath = TzvString()) {
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(OpenPath(aSession, aPath.empty() ? Under("db") : aPath, d, aMode), 0) << zvStringToUtf8(LastMessage());
    return static_cast<TzvServerDatabase*>(d);
  }
  // The requested scope is persistent for every name, so when a "##" table or a table of an
  // in-memory folder ends up with another scope, the database operation has made that choice
  // itself. The dictionary lives only for the duration of the call.
  TzvResult Build(TzvServerDatabase* aDb, const TzvString& aName, bool aOverWrite = false,
                  const TzvString& aPassword = u"") {
    auto dict = TzvServerTableHarness::NewDictionary();
    return aDb->TableBuild(aOverWrite, aName, aPassword, dict.get(), TzvTableScope::tsPersistent, false);
  }
  // A refused open gives a null result and leaves its code in aResult, if one was passed, without
  // failing the test, so callers can check for expected refusals. An opened cursor is entered in
  // cursors and is freed by Close or, at the latest, by TearDown.
  TzvServerTableCursor* Open(TzvServerDatabase* aDb, const TzvString& aName, TzvResult* aResult = nullptr,
                             const TzvString& aPassword = u"") {
    TzvAbstractCursor* c = nullptr;
    const TzvResult r = aDb->CursorOpen(c, aName, aPassword, TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000,
                                        u"", -1, false, {}, 500, nullptr);
    if (aResult != nullptr) *aResult = r;
    if (c != nullptr) cursors.push_back(c);
    return static_cast<TzvServerTableCursor*>(c);
  }
  // The cursor leaves the list before it is freed, otherwise TearDown would free it a second time.
  // It must be in the list: erasing the end iterator is undefined.
  void Close(TzvAbstractCursor* aCursor) {
    cursors.erase(std::find(cursors.begin(), cursors.end(), aCursor));
    aCursor->Free();
  }
  // IDs start at 1 on every call, so Fill(c, 3) inserts 1, 2 and 3. The ASSERT leaves this helper
  // only; the calling test goes on and notices the shortage through its own count.
  void Fill(TzvServerTableCursor* aCursor, int32_t aCount) {
    for (int32_t i = 1; i <= aCount; ++i) {
      std::vector<uint8_t> r = TablesTestRecord(aCursor->Table(), i);
      ASSERT_EQ(aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
    }
  }
  // Opens a cursor of its own and closes it again, so a rename, empty or delete may follow without
  // finding the table in use. It opens with an empty password, so it does not suit a table built
  // with one.
  uint32_t Count(TzvServerDatabase* aDb, const TzvString& aName) {
    TzvServerTableCursor* c = Open(aDb, aName);
    EXPECT_NE(c, nullptr);
    // No test expects this value, so a failed open cannot pass for an empty table.
    if (c == nullptr) return UINT32_MAX;
    uint32_t n = 0;
    EXPECT_EQ(c->GetRecordCount(n, false), 0);
    Close(c);
    return n;
  }
  // The result code and the answer are checked apart: a missing table has to give code 0 and
  // false, so an error can't hide behind a plain "no".
  bool Exists(TzvServerDatabase* aDb, const TzvString& aName) {
    bool exists = false;
    EXPECT_EQ(aDb->TableExists(aName, u"", exists, false), 0) << zvStringToUtf8(LastMessage());
    return exists;
  }
  static bool Listed(TzvServerDatabase* aDb, const TzvString& aName) {
    TzvStringList list;
    EXPECT_EQ(aDb->TableGetList(list), 0);
    return list.IndexOf(aName) >= 0;
  }
  // Looks at the disk directly instead of asking the engine, and covers the "db" folder only.
  bool FileExists(const char* aFile) const { return std::filesystem::exists(Root / "db" / aFile); }
  TzvString MainFile(const TzvString& aName) const { return aName + u"." + Engine->TableExtension(); }

  bool VerifyTableNames = false;
  TzvServerDatabase* db = nullptr;
  // Opened through a second session, so its cursors count as those of another user when db asks
  // for a table alone.
  TzvServerDatabase* other = nullptr;
  std::vector<TzvAbstractCursor*> cursors;
};

// With the engine checking stored table names as tables open.
class DatabaseTableRename : public DatabaseTableOperations {
protected:
  void SetUp() override {
    // Must come before the base SetUp, which copies the flag into the engine options before the
    // engine starts.
    VerifyTableNames = true;
    DatabaseTableOperations::SetUp();
  }
};

} // namespace

// ---- notifications -------------------------------------------------------------------------------------------------

TEST_F(DatabaseTableOperations, DatabaseNotifiesAroundTheFolderAndAfterOnlyOnSuccess) {
  using A = TzvEngineAction;
  const TzvEngineActions actions{A::eaTableBuild, A::eaTableRename, A::eaTableEmpty, A::eaTableDelete,
                                 A::eaTableExists, A::eaTableGetList, A::eaTableGetDictionary};
  std::vector<std::string> log;
  // The tag must be a single character, since the filter below cuts off exactly two characters,
  // tag and sign.
  auto* onDb = new TzvTablesTestRecorder(db, "D", &log, actions);          // owned by the database
  auto* onFolder = new TzvTablesTestRecorder(db->Folder(), "F", &log, actions); // owned by the folder
  (void)onFolder;
  // The expected nesting: the database is asked first and told last, with the folder's pair
  // inside, so the order is D+, F+, F-, D-.
  auto around = [](A aAction) {
    return std::vector<std::string>{TablesTestNote("D", true, aAction), TablesTestNote("F", true, aAction),
                                    TablesTestNote("F", false, aAction), TablesTestNote("D", false, aAction)};
  };
  // Picks the notes of one action by the text after tag and sign, "12" out of "D+12". An operation
  // may set off other recorded actions on its way, and those must not disturb the comparison.
  auto only = [&](A aAction) {
    std::vector<std::string> kept;
    for (const std::string& s : log)
      if (s.substr(2) == std::to_string(static_cast<int>(aAction))) kept.push_back(s);
    return kept;
  };
  ASSERT_EQ(Build(db, u"N"), 0);
  EXPECT_EQ(only(A::eaTableBuild), around(A::eaTableBuild));
  log.clear();
  ASSERT_EQ(db->TableRename(u"N", u"M", u""), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(only(A::eaTableRename), around(A::eaTableRename));
  log.clear();
  ASSERT_EQ(db->TableEmpty(u"M", u""), 0);
  EXPECT_EQ(only(A::eaTableEmpty), around(A::eaTableEmpty));
  log.clear();
  EXPECT_TRUE(Exists(db, u"M"));
  // The whole log is compared without the filter: although the folder's recorder also listens for
  // this action, it must stay silent, because the existence check notifies at the database only.
  EXPECT_EQ(log, (std::vector<std::string>{TablesTestNote("D", true, A::eaTableExists),
                                           TablesTestNote("D", false, A::eaTableExists)}));
  log.clear();
  EXPECT_FALSE(Exists(db, u""));
  EXPECT_TRUE(log.empty()) << "an empty name answers at once";
  TzvServerDataDict dict;
  ASSERT_EQ(db->TableGetDictionary(u"M", u"", &dict), 0);
  EXPECT_EQ(dict.FieldsDescriptor()->FieldCount(), 2);
  EXPECT_EQ(only(A::eaTableGetDictionary), (std::vector<std::string>{TablesTestNote("D", true, A::eaTableGetDictionary),
                                                                     TablesTestNote("D", false, A::eaTableGetDictionary)}));

  // A refusal before the work ends the operation: nothing is done and nobody hears of an after.
  log.clear();
  // The outermost listener refuses, so the single note is D+ and the folder is never asked. The
  // veto code comes back unchanged as the result, and the file check shows that the table is still
  // there.
  onDb->VetoAction = A::eaTableDelete;
  onDb->Veto = 10500;
  EXPECT_EQ(db->TableDelete(u"M", u""), 10500);
  EXPECT_EQ(log, (std::vector<std::string>{TablesTestNote("D", true, A::eaTableDelete)}));
  EXPECT_TRUE(FileExists(zvStringToUtf8(MainFile(u"M")).c_str()));
  log.clear();
  // Here the inner listener refuses. The database's before has already been heard, so the log
  // holds D+ and F+, yet neither listener gets an after. The veto still set on onDb concerns
  // deletes only and does not touch this build.
  onFolder->VetoAction = A::eaTableBuild;
  onFolder->Veto = 10501;
  EXPECT_EQ(Build(db, u"Vetoed"), 10501);
  EXPECT_EQ(log, (std::vector<std::string>{TablesTestNote("D", true, A::eaTableBuild),
                                           TablesTestNote("F", true, A::eaTableBuild)}));
  EXPECT_FALSE(Exists(db, u"Vetoed"));
  // Lifts the delete veto so that the same delete now runs to its end; the folder's veto remains
  // but matches builds only.
  onDb->Veto = 0;
  log.clear();
  ASSERT_EQ(db->TableDelete(u"M", u""), 0);
  EXPECT_EQ(only(A::eaTableDelete), around(A::eaTableDelete));
  EXPECT_FALSE(Exists(db, u"M"));
}

// ---- names and modes -----------------------------------------------------------------------------------------------

TEST_F(DatabaseTableOperations, NamesAndModesAreCheckedFirst) {
  ASSERT_EQ(Build(db, u"T"), 0);
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvServerDataDict read;
  // Opened in read-only mode on the same folder as db, so the table T built above is the one that
  // its refused changes name.
  TzvServerDatabase* readOnly = OpenDb(Session, TzvOpenMode::omReadOnly);
  // The calls are stored as lambdas and run only in the loop below, in the order of the rows. They
  // share T: each change aimed at it has to be refused, or a later row would fail with a different
  // code.
  const struct {
    const char* What;
    std::function<TzvResult()> Call;
    TzvResult Expected;
  } cases[] = {
      {"delete of a child name", [&] { return db->TableDelete(u"T:C", u""); }, zvrcInvalidTableName},
      {"build of a child name",
       [&] { return db->TableBuild(false, u"T:C", u"", dict.get(), TzvTableScope::tsPersistent, false); },
       zvrcInvalidTableName},
      {"rename to a child name", [&] { return db->TableRename(u"T", u"T:C", u""); }, zvrcInvalidTableName},
      {"empty of an empty name", [&] { return db->TableEmpty(u"", u""); }, zvrcTableNotFound},
      {"drop of an index that is no identifier", [&] { return db->TableDropIndex(u"T", u"", u" x", 0); },
       zvrcInvalidIndexName},
      {"dictionary without a dictionary", [&] { return db->TableGetDictionary(u"T", u"", nullptr); },
       zvrcInvalidParameter},
      {"build on a read-only database",
       [&] { return readOnly->TableBuild(false, u"R", u"", dict.get(), TzvTableScope::tsPersistent, false); },
       zvrcDatabaseReadOnly},
      {"delete on a read-only database", [&] { return readOnly->TableDelete(u"T", u""); }, zvrcDatabaseReadOnly},
      {"rename on a read-only database", [&] { return readOnly->TableRename(u"T", u"R", u""); },
       zvrcDatabaseReadOnly},
      {"empty on a read-only database", [&] { return readOnly->TableEmpty(u"T", u""); }, zvrcDatabaseReadOnly},
      {"password on a read-only database", [&] { return readOnly->TableChangePassword(u"T", u"", u"x"); },
       zvrcDatabaseReadOnly},
      {"dictionary on a read-only database", [&] { return readOnly->TableGetDictionary(u"T", u"", &read); }, 0},
      {"missing table's dictionary", [&] { return db->TableGetDictionary(u"Nope", u"", &read); }, zvrcTableNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Call(), c.Expected) << c.What;
  bool exists = false;
  EXPECT_EQ(readOnly->TableExists(u"T", u"", exists, false), 0);
  EXPECT_TRUE(exists);
  // An invalid dictionary raises to the caller and builds nothing.
  TzvServerDataDict empty;
  // Unlike the refusals in the table above, this one arrives as an exception and not as a result
  // code, so a caller has to be ready for both.
  EXPECT_ANY_THROW(db->TableBuild(false, u"Bad", u"", &empty, TzvTableScope::tsPersistent, false));
  EXPECT_FALSE(Exists(db, u"Bad"));
}

// ---- build ---------------------------------------------------------------------------------------------------------

TEST_F(DatabaseTableOperations, AHashHashTableBelongsToItsDatabase) {
  // The helper asks for a persistent table, so the "##" prefix alone makes the table private to
  // this database.
  ASSERT_EQ(Build(db, u"##Tmp"), 0) << zvStringToUtf8(LastMessage());
  EXPECT_TRUE(Exists(db, u"##Tmp"));
  EXPECT_FALSE(Exists(other, u"##Tmp")) << "another session's database does not see it";
  EXPECT_FALSE(Listed(other, u"##Tmp"));
  EXPECT_FALSE(FileExists("##Tmp.zv1"));
  TzvResult r = 0;
  EXPECT_EQ(Open(other, u"##Tmp", &r), nullptr);
  EXPECT_EQ(r, zvrcTableNotFound);
  EXPECT_EQ(Build(db, u"##Tmp"), zvrcTableExists);

  TzvServerTableCursor* c = Open(db, u"##Tmp");
  ASSERT_NE(c, nullptr);
  Fill(c, 3);
  EXPECT_EQ(Build(db, u"##Tmp", true), zvrcTableOpen) << "a table with an open cursor stays";
  uint32_t n = 0;
  // The refused overwrite must not have touched the contents: the three records are still counted
  // through the cursor that blocked it.
  EXPECT_EQ(c->GetRecordCount(n, false), 0);
  EXPECT_EQ(n, 3u);
  Close(c);
  EXPECT_EQ(Count(db, u"##Tmp"), 3u);
  ASSERT_EQ(Build(db, u"##Tmp", true), 0) << "overwritten once nobody uses it";
  EXPECT_EQ(Count(db, u"##Tmp"), 0u);

  // Rename, empty and delete work on the mapped table; the folder hears nothing of them.
  c = Open(db, u"##Tmp");
  Fill(c, 2);
  Close(c);
  std::vector<std::string> log;
  using A = TzvEngineAction;
  const TzvEngineActions actions{A::eaTableRename, A::eaTableEmpty, A::eaTableDelete};
  new TzvTablesTestRecorder(db, "D", &log, actions);            // owned by the database
  new TzvTablesTestRecorder(db->Folder(), "F", &log, actions);  // owned by the folder
  // The build is not among the recorded actions, so it adds nothing to the log, and neither do the
  // Exists and Count calls below. This table only serves as an occupied target name.
  ASSERT_EQ(Build(db, u"OnDisk"), 0);
  // A new name is checked against the folder's tables too, not just against the mapped ones.
  EXPECT_EQ(db->TableRename(u"##Tmp", u"OnDisk", u""), zvrcTableExists);
  ASSERT_EQ(db->TableRename(u"##Tmp", u"##Two", u""), 0) << zvStringToUtf8(LastMessage());
  EXPECT_FALSE(Exists(db, u"##Tmp"));
  EXPECT_EQ(Count(db, u"##Two"), 2u);
  ASSERT_EQ(db->TableEmpty(u"##Two", u""), 0);
  EXPECT_EQ(Count(db, u"##Two"), 0u);
  ASSERT_EQ(db->TableDelete(u"##Two", u""), 0);
  EXPECT_FALSE(Exists(db, u"##Two"));
  for (const std::string& note : log) EXPECT_EQ(note[0], 'D') << note;
  // The refused rename leaves D+ alone, which is 1 note; the successful rename, the empty and the
  // delete leave D+ and D- each, which is 6 more, so 7 in all.
  EXPECT_EQ(log.size(), 1u + 2u + 2u + 2u) << "a refused rename notifies before only";
}

TEST_F(DatabaseTableOperations, APersistentNameOnAnInMemoryFolderBuildsAGlobalTemporaryTable) {
  TzvServerDatabase* mem = OpenDb(Session, TzvOpenMode::omReadWrite, u"#mem");
  ASSERT_EQ(Build(mem, u"G"), 0) << zvStringToUtf8(LastMessage());
  // The table list stays locked while the table is looked up and its scope is read; the pointer is
  // not used after the unlock. A table that was not found yields tsPersistent, so the check below
  // fails instead of a null pointer being followed.
  mem->Folder()->LockTables();
  TzvServerRootTable* table = mem->Folder()->sfFindTable(u"G");
  const TzvTableScope scope = table != nullptr ? table->TableScope() : TzvTableScope::tsPersistent;
  mem->Folder()->UnlockTables();
  EXPECT_EQ(scope, TzvTableScope::tsTempGlobal);
  EXPECT_TRUE(Exists(OpenDb(NewSession(), TzvOpenMode::omReadWrite, u"#mem"), u"G")) << "global: every database";
}

// ---- exists, rename, empty, delete ---------------------------------------------------------------------------------

TEST_F(DatabaseTableOperations, ExistenceOfRootsAndChildPaths) {
  ASSERT_EQ(Build(db, u"T"), 0);
  EXPECT_TRUE(Exists(db, u"T"));
  EXPECT_TRUE(Exists(other, u"T"));
  EXPECT_FALSE(Exists(db, u"Missing"));
  // A missing parent is an ordinary "no", not an error, since the helper also demands result code
  // 0.
  EXPECT_FALSE(Exists(db, u"Missing:Child"));
  EXPECT_FALSE(Exists(db, u"T:NoChild")) << "the parent is opened and knows no such child";
  EXPECT_TRUE(Exists(db, u"T:.")) << "the parent itself";
}

TEST_F(DatabaseTableRename, RenameStoresTheNewNameForTheNameCheck) {
  ASSERT_EQ(Build(db, u"Old"), 0);
  TzvServerTableCursor* c = Open(db, u"Old");
  ASSERT_NE(c, nullptr);
  Fill(c, 4);
  // The cursor is db's own, so the session that holds a table is no more able to rename it than
  // another one would be.
  EXPECT_EQ(db->TableRename(u"Old", u"New", u""), zvrcTableOpen) << "a cursor holds it";
  Close(c);
  ASSERT_EQ(Build(db, u"Taken"), 0);
  EXPECT_EQ(db->TableRename(u"Old", u"Taken", u""), zvrcTableExists);
  ASSERT_EQ(db->TableRename(u"Old", u"New", u""), 0) << zvStringToUtf8(LastMessage());
  EXPECT_FALSE(Exists(db, u"Old"));
  // Drops the table from memory, so the open below has to read the file again and compare the name
  // stored in it. Without this step a table still held in memory could answer and the stored name
  // would go untested.
  ASSERT_EQ(db->Folder()->sfCloseInactiveTables(), 0);
  // Opened afresh, the stored name agrees with the file name.
  TzvResult r = 0;
  EXPECT_NE(Open(other, u"New", &r), nullptr);
  EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Count(other, u"New"), 4u);
}

TEST_F(DatabaseTableOperations, StructureGenerationMovesForNamedTablesOnly) {
  const int32_t mine = db->StructureGeneration();
  const int32_t theirs = other->StructureGeneration();
  auto dict = TzvServerTableHarness::NewDictionary();
  // Calls the inner build directly, because the point is a name with a leading blank.
  ASSERT_EQ(db->sdTableBuild(false, u" Internal", u"", dict.get(), TzvTableScope::tsPersistent), 0)
      << zvStringToUtf8(LastMessage());
  EXPECT_EQ(db->StructureGeneration(), mine) << "a name beginning with a blank is no structure change";
  ASSERT_EQ(db->sdTableRename(u" Internal", u" Other", u""), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(db->StructureGeneration(), mine);
  ASSERT_EQ(Build(db, u"Named"), 0);
  EXPECT_EQ(db->StructureGeneration(), mine + 1);
  // Only a rise is demanded here and no exact step, whereas db's own counter must move by exactly
  // 1 for each named build.
  EXPECT_GT(other->StructureGeneration(), theirs) << "other databases see the folder move on their next read";
  // A table mapped to this database counts as a structure change as well, although it never
  // reaches the folder: mine + 1 becomes mine + 2.
  ASSERT_EQ(Build(db, u"##Mapped"), 0);
  EXPECT_EQ(db->StructureGeneration(), mine + 2);
}

TEST_F(DatabaseTableOperations, EmptyAndDeleteWaitForOtherSessionsCursors) {
  ASSERT_EQ(Build(db, u"T"), 0);
  TzvServerTableCursor* theirs = Open(other, u"T");
  ASSERT_NE(theirs, nullptr);
  Fill(theirs, 5);
  EXPECT_EQ(db->TableEmpty(u"T", u""), zvrcTableOpen);
  EXPECT_EQ(db->TableDelete(u"T", u""), zvrcTableOpen);
  Close(theirs);
  // Neither refusal may have removed a record. Count closes its cursor again, which the TableEmpty
  // that follows depends on.
  EXPECT_EQ(Count(db, u"T"), 5u);
  ASSERT_EQ(db->TableEmpty(u"T", u""), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Count(other, u"T"), 0u);
  ASSERT_EQ(db->TableDelete(u"T", u""), 0);
  EXPECT_FALSE(Exists(other, u"T"));
  EXPECT_FALSE(FileExists(zvStringToUtf8(MainFile(u"T")).c_str()));
}

TEST_F(DatabaseTableOperations, ListShowsFolderAndMappedTables) {
  ASSERT_EQ(Build(db, u"B"), 0);
  ASSERT_EQ(Build(db, u"A"), 0);
  ASSERT_EQ(Build(db, u"##Mine"), 0);
  TzvStringList list;
  ASSERT_EQ(db->TableGetList(list), 0);
  std::vector<TzvString> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
  // The tables were built as B, A, ##Mine, so this also shows that the list comes back in name
  // order and not in build order.
  EXPECT_EQ(names, (std::vector<TzvString>{u"##Mine", u"A", u"B"}));
  TzvStringList theirs;
  ASSERT_EQ(other->TableGetList(theirs), 0);
  // The other database sees A and B but not the mapped table.
  EXPECT_EQ(theirs.Count(), 2);
}

// ---- password and auto-increment value -----------------------------------------------------------------------------

TEST_F(DatabaseTableOperations, AWrongOldPasswordFailsAtTheCursorOpen) {
  ASSERT_EQ(Build(db, u"P", false, u"secret1"), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(db->TableChangePassword(u"P", u"wrong", u"new"), zvrcInvalidPassword);
  // Forces the next open to check the password against the stored table and not against one kept
  // in memory, so a half-done change would show.
  ASSERT_EQ(db->Folder()->sfCloseInactiveTables(), 0);
  TzvResult r = 0;
  EXPECT_NE(Open(other, u"P", &r, u"secret1"), nullptr) << "the old password still opens it";
  EXPECT_EQ(r, 0);
}

TEST_F(DatabaseTableOperations, AutoIncrementValueThroughAReadOnlyCursor) {
  ASSERT_EQ(Build(db, u"T"), 0);
  // Preset to a value that can't be the answer, so the zeros below prove that the call writes its
  // output, even when it fails because the table is missing.
  uint32_t value = 99;
  EXPECT_EQ(db->TableAutoIncGet(u"T", u"", value), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(value, 0u);
  value = 99;
  EXPECT_EQ(db->TableAutoIncGet(u"Missing", u"", value), zvrcTableNotFound);
  EXPECT_EQ(value, 0u);
  TzvServerDatabase* readOnly = OpenDb(Session, TzvOpenMode::omReadOnly);
  EXPECT_EQ(readOnly->TableAutoIncGet(u"T", u"", value), 0);
}

// ---- dictionaries --------------------------------------------------------------------------------------------------

TEST_F(DatabaseTableOperations, IterationVisitsEveryDictionaryAndStops) {
  for (const char16_t* name : {u"A", u"B", u"C"}) ASSERT_EQ(Build(db, name), 0);
  // B is held open while A and C are not, so the iteration has to cope with open and closed tables
  // in one pass.
  TzvServerTableCursor* open = Open(db, u"B");
  ASSERT_NE(open, nullptr);
  std::vector<TzvString> seen;
  // Stops when the number of names seen equals the cookie. The name is added before the
  // comparison, so the size is at least 1 and a cookie of 0 means that the visit runs to the end.
  auto visit = [&](TzvDataDictionary* aDictionary, void* aCookie) {
    seen.push_back(aDictionary->BaseName());
    return seen.size() == *static_cast<size_t*>(aCookie) ? TzvIteratorResult::irStop : TzvIteratorResult::irContinue;
  };
  size_t stopAt = 0;
  EXPECT_EQ(db->sdIterateDictionaries(visit, false, false, &stopAt), TzvIteratorResult::irContinue);
  EXPECT_EQ(seen, (std::vector<TzvString>{u"A", u"B", u"C"}));
  seen.clear();
  stopAt = 2;
  // With a limit of 2 the visitor stops at the second table, and its irStop is passed on to the
  // caller; a full pass answers irContinue.
  EXPECT_EQ(db->sdIterateDictionaries(visit, false, false, &stopAt), TzvIteratorResult::irStop);
  EXPECT_EQ(seen.size(), 2u);

  // A table whose dictionary is of the first version requires a pack; the open table's dictionary is the one read.
  TzvUnicodeStrings pack;
  ASSERT_EQ(db->sdTablesRequiringPack(pack), 0);
  EXPECT_TRUE(pack.empty());
  // This is the dictionary the open cursor's table is using, not a copy, which is why a change in
  // memory is enough to make the check report B.
  TzvServerDataDict* dictionary = open->Table()->Root()->Dictionary();
  const int32_t version = dictionary->Version();
  // The flag has to be cleared before SetVersion; afterwards the version is put back first and the
  // read-only state second, so the cursor goes on with the dictionary it had.
  TzvTablesTestDictionaryAccess::ClearReadOnly(dictionary);
  dictionary->SetVersion(1);
  ASSERT_EQ(db->sdTablesRequiringPack(pack), 0);
  dictionary->SetVersion(version);
  dictionary->MakeReadOnly();
  EXPECT_EQ(pack, (TzvUnicodeStrings{u"B"}));
}

TEST_F(DatabaseTableOperations, AResultSetIsACursorOnATableOfItsOwn) {
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvSqlAbstractCursor* set = db->sadCreateResultSet(dict.get(), 1000);
  ASSERT_NE(set, nullptr);
  // The caller owns the result set's cursor, so it is handed to the list that TearDown frees.
  cursors.push_back(set);
  // The cast proves that a result set is a full table cursor, which Fill needs for its inserts and
  // its access to the table.
  auto* cursor = dynamic_cast<TzvServerTableCursor*>(set);
  ASSERT_NE(cursor, nullptr);
  Fill(cursor, 6);
  uint32_t n = 0;
  EXPECT_EQ(cursor->GetRecordCount(n, false), 0);
  EXPECT_EQ(n, 6u);
  TzvStringList list;
  ASSERT_EQ(db->TableGetList(list), 0);
  EXPECT_EQ(list.Count(), 0) << "an unnamed table is nobody's to list";
}

// A read outside a transaction keeps out of a commit's content phase (the table's portal held for writing) on a table
// other sessions reach, and waits for it to end; a result set's table only its own session's cursors reach, so a read
// of it, through the set's own cursor or a shared copy of it, goes on while a commit holds that portal.
TEST_F(DatabaseTableOperations, ReadsWaitForACommitsContentPhaseOnlyOnTablesOtherSessionsReach) {
  ASSERT_EQ(Build(db, u"Shared"), 0);
  TzvServerTableCursor* shared = Open(db, u"Shared");
  ASSERT_NE(shared, nullptr);
  Fill(shared, 3);
  auto dict = TzvServerTableHarness::NewDictionary();
  auto* set = dynamic_cast<TzvServerTableCursor*>(db->sadCreateResultSet(dict.get(), 1000));
  ASSERT_NE(set, nullptr);
  cursors.push_back(set);
  Fill(set, 3);
  TzvAbstractCursor* copied = nullptr;
  // The copy works on the table of the set, so the case below takes that table's portal from set.
  ASSERT_EQ(set->sbcDuplicate(TzvOpenMode::omReadOnly, copied, true), 0);
  ASSERT_NE(copied, nullptr);
  cursors.push_back(copied);
  struct TCase {
    const char* Name;
    TzvAbstractCursor* Reader;
    TzvServerRootTable* Table;
    bool Waits;
  };
  const TCase cases[] = {{"a shared cursor of a named table", shared, shared->Table()->Root(), true},
                         {"a result set's own cursor", set, set->Table()->Root(), false},
                         {"a shared copy of a result set's cursor", copied, set->Table()->Root(), false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cursor is positioned before the portal is taken, so RecordGetNext is the one call that
    // is tested against it.
    ASSERT_EQ(c.Reader->SetToBegin(), 0);
    // The commit's content phase: the portal held for writing by a thread of its own until released.
    std::atomic<bool> held{false}, release{false}, read{false};
    // The same thread begins and ends the write, and it keeps the portal until the main thread
    // sets release.
    std::thread commit([&] {
      c.Table->srtContentPortal.BeginWrite();
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c.Table->srtContentPortal.EndWrite();
    });
    // A time limit on the wait, so a portal that is never granted becomes a test failure and not a
    // hang.
    const auto heldBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!held && std::chrono::steady_clock::now() < heldBy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!held) {
      ADD_FAILURE() << "the portal was not taken for writing";
      // release has to be set before the join, or the commit thread would loop for ever once it
      // got the portal. Leaving by break and not by a return keeps the closing loop at the end of
      // the test in play.
      release = true;
      commit.join();
      break;
    }
    // Starts at a value other than 0, so a read that never stored its result can't pass. It needs
    // no atomic, since it is looked at only after the reader has been joined.
    TzvResult readResult = -1;
    std::vector<uint8_t> record(static_cast<size_t>(c.Reader->RecordLength()) + 16);
    std::thread reader([&] {
      readResult = c.Reader->RecordGetNext(TzvLockType::zvltNoLock, record.data());
      read = true;
    });
    // A read that does not wait is done within its deadline; one that waits is still waiting after a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.Waits ? 0 : 20) +
                          std::chrono::milliseconds(c.Waits ? 300 : 0);
    while (!read && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // EXPECT and not ASSERT, because returning here would destroy two threads that are still
    // joinable, which ends the whole program.
    EXPECT_EQ(read.load(), !c.Waits) << (c.Waits ? "the read went on inside a commit" : "the read waited for a commit");
    // A waiting reader can finish only once the portal is given up, so the release comes before
    // both joins. The result check then shows that the delayed read succeeded and was not refused.
    release = true;
    commit.join();
    reader.join();
    EXPECT_EQ(readResult, 0);
  }
  // The copy is closed before the set it was made from. Close also takes both out of the list, so
  // TearDown does not free them again.
  for (TzvAbstractCursor* c : {copied, static_cast<TzvAbstractCursor*>(set)}) Close(c);
}

// ---- structure changes and the password through a cursor -----------------------------------------------------------

namespace {

// The harness table's fields on versioned variable records, which take added fields.
std::unique_ptr<TzvServerDataDict> TablesTestVersionedDictionary() {
  auto dict = std::make_unique<TzvServerDataDict>();
  // The same two fields as TablesTestRecord fills, in the same order, ID at 0 and Name at 1 with
  // 20 characters, so that Fill works on tables built from this dictionary.
  dict->FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict->FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
  auto* record =
      static_cast<TzvHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
  record->SetRecordEngine(u"VariableVersioned");
  TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
  heap->SetHeapEngine(TzvString(zvcSimpleEngineName));
  heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(TzvString(zvcSimpleEngineName));
  TzvBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
  compression->SetRecordCompressionEngine(u"Compressor");
  compression->SetCompressType(6);
  return dict;
}

} // namespace

TEST_F(DatabaseTableOperations, AddFieldNeedsTheTableAloneAndClosesItAfterwards) {
  auto dict = TablesTestVersionedDictionary();
  ASSERT_EQ(db->TableBuild(false, u"V", u"", dict.get(), TzvTableScope::tsPersistent, false), 0)
      << zvStringToUtf8(LastMessage());
  // Serves only as the owner of the field descriptor, which is passed to several calls below, so
  // it must live until the last of them.
  TzvServerDataDict source;
  TzvFieldDescriptor* extra = source.FieldsDescriptor()->AddField(u"Extra", u"", TzvFieldType::zvtInt32, 0, 0, false);
  TzvServerTableCursor* theirs = Open(other, u"V");
  ASSERT_NE(theirs, nullptr);
  Fill(theirs, 3);
  EXPECT_EQ(db->TableAddField(u"V", u"", extra), zvrcNoExclusiveAccess) << "the exclusive open, not the close";
  Close(theirs);

  std::vector<std::string> log;
  using A = TzvEngineAction;
  new TzvTablesTestRecorder(db, "D", &log, TzvEngineActions{A::eaTableAddField});           // owned by the database
  new TzvTablesTestRecorder(db->Folder(), "F", &log, TzvEngineActions{A::eaTableAddField}); // owned by the folder
  ASSERT_EQ(db->TableAddField(u"V", u"", extra), 0) << zvStringToUtf8(LastMessage());
  // The nesting is the reverse of that for build or rename: here the folder is the outer listener
  // and the database the inner one, F+, D+, D-, F-.
  EXPECT_EQ(log, (std::vector<std::string>{TablesTestNote("F", true, A::eaTableAddField),
                                           TablesTestNote("D", true, A::eaTableAddField),
                                           TablesTestNote("D", false, A::eaTableAddField),
                                           TablesTestNote("F", false, A::eaTableAddField)}));
  db->Folder()->LockTables();
  EXPECT_EQ(db->Folder()->sfFindTable(u"V"), nullptr) << "closed, so the next open reads the new structure";
  db->Folder()->UnlockTables();
  TzvServerTableCursor* again = Open(other, u"V");
  ASSERT_NE(again, nullptr);
  // ID and Name plus the added Extra; the count below shows that the three records written under
  // the old structure are still there.
  EXPECT_EQ(again->Table()->FieldsDescriptor()->FieldCount(), 3);
  uint32_t n = 0;
  EXPECT_EQ(again->GetRecordCount(n, false), 0);
  EXPECT_EQ(n, 3u);
  Close(again);

  // A database-scope table is no place for an added field.
  ASSERT_EQ(db->TableBuild(false, u"##V", u"", dict.get(), TzvTableScope::tsPersistent, false), 0);
  EXPECT_EQ(db->TableAddField(u"##V", u"", extra), zvrcCapabilityNotSupported);
  TzvServerDatabase* readOnly = OpenDb(Session, TzvOpenMode::omReadOnly);
  EXPECT_EQ(readOnly->TableAddField(u"V", u"", extra), zvrcDatabaseReadOnly);
}

TEST_F(DatabaseTableOperations, IndicesComeAndGoThroughTheDatabase) {
  ASSERT_EQ(Build(db, u"T"), 0);
  TzvServerTableCursor* c = Open(db, u"T");
  Fill(c, 4);
  Close(c);
  TzvServerDataDict source;
  // The source dictionary needs a field of this name because the index key refers to its field by
  // name.
  source.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
  TzvIndexDescriptor* byName = source.IndicesDescriptor()->AddIndex(u"ByName", 0, true);
  static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"Name");
  std::vector<std::string> log;
  using A = TzvEngineAction;
  const TzvEngineActions actions{A::eaTableAddIndex, A::eaTableDropIndex};
  new TzvTablesTestRecorder(db, "D", &log, actions);           // owned by the database
  new TzvTablesTestRecorder(db->Folder(), "F", &log, actions); // owned by the folder
  ASSERT_EQ(db->TableAddIndex(u"T", u"", byName, false), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(log, (std::vector<std::string>{TablesTestNote("F", true, A::eaTableAddIndex),
                                           TablesTestNote("D", true, A::eaTableAddIndex),
                                           TablesTestNote("D", false, A::eaTableAddIndex),
                                           TablesTestNote("F", false, A::eaTableAddIndex)}));
  TzvServerDataDict read;
  ASSERT_EQ(db->TableGetDictionary(u"T", u"", &read), 0);
  EXPECT_GE(read.IndicesDescriptor()->GetIndexFromName(u"ByName"), 0);
  TzvServerTableCursor* theirs = Open(other, u"T");
  // The other session's open cursor is enough to refuse the drop, since it needs the table alone.
  EXPECT_EQ(db->TableDropIndex(u"T", u"", u"ByName", -1), zvrcNoExclusiveAccess);
  Close(theirs);
  // Removes whatever the refused attempt has logged, so the comparison covers the successful drop
  // only.
  log.clear();
  ASSERT_EQ(db->TableDropIndex(u"T", u"", u"ByName", -1), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(log, (std::vector<std::string>{TablesTestNote("F", true, A::eaTableDropIndex),
                                           TablesTestNote("D", true, A::eaTableDropIndex),
                                           TablesTestNote("D", false, A::eaTableDropIndex),
                                           TablesTestNote("F", false, A::eaTableDropIndex)}));
  // The same object is filled again; the index found in it earlier must now be gone, which shows
  // as a negative position.
  ASSERT_EQ(db->TableGetDictionary(u"T", u"", &read), 0);
  EXPECT_LT(read.IndicesDescriptor()->GetIndexFromName(u"ByName"), 0);
  EXPECT_EQ(Count(other, u"T"), 4u);
}

TEST_F(DatabaseTableOperations, ANewPasswordOpensTheTableAfterAReopenAndTheOldOneNoLonger) {
  ASSERT_EQ(Build(db, u"P", false, u"secret1"), 0) << zvStringToUtf8(LastMessage());
  TzvServerTableCursor* c = Open(db, u"P", nullptr, u"secret1");
  ASSERT_NE(c, nullptr);
  Fill(c, 2);
  Close(c);
  ASSERT_EQ(db->TableChangePassword(u"P", u"secret1", u"secret2"), 0) << zvStringToUtf8(LastMessage());
  // Without this a table still in memory could answer the opens below; closed, it has to be opened
  // with the password that was stored.
  ASSERT_EQ(db->Folder()->sfCloseInactiveTables(), 0);
  TzvResult r = 0;
  // The old password is tried first, while no cursor holds the table, so the refusal comes from a
  // fresh open.
  EXPECT_EQ(Open(other, u"P", &r, u"secret1"), nullptr);
  EXPECT_EQ(r, zvrcInvalidPassword);
  EXPECT_NE(Open(other, u"P", &r, u"secret2"), nullptr);
  EXPECT_EQ(r, 0);
}
