/*
 * Google Test cases drive a server folder and, through a session's database, table lookup on that
 * folder, working with real files in a temporary directory. The base fixture swaps its own folder
 * subclass into a shared harness, so helpers and tests act on one folder object. A typical test
 * makes a table, which leaves files behind but nothing open, calls a folder operation and compares
 * the result code, the files on disk, the list of open tables and the structure generation
 * counter. Doubles defined here decide when a file move fails, whether a table counts as idle and
 * what an extender answers. A derived fixture adds a session and a database, which must be torn
 * down before the harness goes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFakeEngine.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsrEncryptionEngineBase.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTestUtils.h"
#include "zvsrSessionFixture.h"
#include "zvsrServerTableHarness.h"
#include "zvsrTestCipher.h"
#include "zvsrTestDoubles.h"

namespace fs = std::filesystem;

namespace {


// A folder whose n-th file move can be made to fail.
class TFolderUnderTest : public TzvServerFolder {
public:
  using TzvServerFolder::TzvServerFolder;
  // Countdown to the failing move; 0 means no failure, because the first decrement already takes
  // it to -1.
  int FailMove = 0;
  // Sets the inherited flag directly, so a test needs no directory that is really unwritable.
  void MakeReadOnly() { sfReadOnly = true; }

protected:
  void sfRenameFile(const TzvString& aOldName, const TzvString& aNewName) override {
    // The decrement comes first and the throw precedes the real move, so the failing file stays
    // where it is. With FailMove = 2 the first move leaves 1 and passes, the second reaches 0 and
    // throws, and later moves go negative and pass, which lets a rollback through this method
    // succeed.
    if (--FailMove == 0) throw EzvBaseException(zvrcCannotAccessFile);
    TzvServerFolder::sfRenameFile(aOldName, aNewName);
  }
};

// A root table whose inactivity the test decides.
class TJudgedTable : public TzvServerRootTable {
public:
  // Builds no files itself. Tests create it through zvCreateServerObject, after which a named one
  // stands in the folder's sfTables.
  TJudgedTable(TzvServerFolder* aFolder, const TzvString& aName, TzvTableScope aScope, bool aInactive)
      : TzvServerRootTable(aFolder, aName, TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, aScope),
        Inactive(aInactive) {}
  // Ignores its three arguments, so the answer depends on the Inactive flag alone and not on
  // cursors or elapsed time.
  bool srtIsInactive(bool, bool, int32_t) override { return Inactive; }
  // Public and mutable, so that a test can turn a busy table idle while it stays open.
  bool Inactive;
};

// Gives every test a fresh folder on a temporary directory. Folder and H.Folder must name the same
// object: the harness helpers go through one, the tests through the other.
class ServerFolder : public ::testing::Test {
protected:
  // Frees the harness's own folder before a TFolderUnderTest opens on the same path, then stores
  // the new one in H.Folder so that CreateTable and the other helpers work on it.
  void SetUp() override {
    H.Folder->Free();
    Folder = new TFolderUnderTest(H.Engine, H.Temp.PathString(), false);
    H.Folder = Folder;
    Dict = TzvServerTableHarness::NewDictionary();
  }
  // Creates the files of a table and closes it again.
  void MakeTable(const TzvString& aName, TzvDataDictionary* aDict = nullptr,
                 const TzvUnicodeStrings& aPasswords = {}) {
    // Starts at a value that fails the check below, so a CreateTable that never sets the result is
    // noticed.
    TzvResult r = -1;
    TzvServerRootTable* t = H.CreateTable(aName, aDict != nullptr ? aDict : Dict.get(), aPasswords,
                                          TzvTableScope::tsPersistent, &r);
    // ASSERT_EQ returns from this helper only; the calling test goes on with its next line.
    ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    // With the table closed, later calls have to find it by its files and do not run into an open
    // table.
    t->Free();
  }
  bool Exists(const char* aFile) const { return H.FileExists(aFile); }
  // Makes a table that is open in memory and has no file. The default scope is one the folder
  // finds by name; with tsTempDatabase or tsTempUnnamed the folder does not report it as its own.
  TJudgedTable* Judged(const TzvString& aName, bool aInactive, TzvTableScope aScope = TzvTableScope::tsTempGlobal) {
    return zvCreateServerObject<TJudgedTable>(Folder, aName, aScope, aInactive);
  }

  // Declared first and therefore destroyed last, after Dict.
  TzvServerTableHarness H;
  // The same object as H.Folder, kept under its derived type to reach FailMove and MakeReadOnly. A
  // test that frees it must also set H.Folder to null.
  TFolderUnderTest* Folder = nullptr;
  // The dictionary MakeTable falls back on. It has two fields, which is the count the tests expect
  // when they read it back.
  std::unique_ptr<TzvServerDataDict> Dict;
};

// A root table that counts its destruction.
class TCountedTable : public TJudgedTable {
public:
  // The table always reports itself busy. aFreed is written from the destructor, so the counter
  // must outlive the table.
  TCountedTable(TzvServerFolder* aFolder, const TzvString& aName, TzvTableScope aScope, int* aFreed)
      : TJudgedTable(aFolder, aName, aScope, false), Freed(aFreed) {}
  ~TCountedTable() override { ++*Freed; }
  int* Freed;
};

// An extender of the folder that notes every notification as "<action>:<B|A>:<arguments>", answers the
// before-notification of Veto with VetoResult and every after-notification with AfterResult.
class TFolderExtender : public TzvRecordingExtender {
public:
  using TzvRecordingExtender::TzvRecordingExtender;
  // Turns the arguments into text by their type, in the order they arrive, so one string
  // comparison checks action, phase and arguments together. A new build of T comes out as
  // "build:B:new:T:dict:scope0". An argument of a type not tested for below adds nothing.
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override {
    std::string entry = Name(aAction) + (aBefore ? ":B" : ":A");
    for (const TzvEngineArg& a : aArgs) {
      // get_if returns a pointer that is null when the type does not match. A bool argument of
      // false is therefore still recognised, and is written as "new". The void pointer is read as
      // the address of a TzvTableScope, which holds for the notifications these tests provoke.
      if (const auto* text = std::get_if<TzvString>(&a))
        entry += ":" + zvStringToUtf8(*text);
      else if (const auto* flag = std::get_if<bool>(&a))
        entry += *flag ? ":overwrite" : ":new";
      else if (std::holds_alternative<TzvObject*>(a))
        entry += ":dict";
      else if (const auto* p = std::get_if<void*>(&a))
        entry += ":scope" + std::to_string(static_cast<int>(*static_cast<TzvTableScope*>(*p)));
    }
    // Recorded before the answer is chosen, so a refused notification appears in Seen as well.
    Seen.push_back(entry);
    if (aBefore) return aAction == Veto ? VetoResult : 0;
    return AfterResult;
  }
  // Actions without a name here show up as their number, so an unexpected notification makes the
  // comparison fail visibly and is not lost.
  static std::string Name(TzvEngineAction aAction) {
    switch (aAction) {
    case TzvEngineAction::eaTableBuild: return "build";
    case TzvEngineAction::eaTableDelete: return "delete";
    case TzvEngineAction::eaTableEmpty: return "empty";
    case TzvEngineAction::eaTableRename: return "rename";
    default: return std::to_string(static_cast<int>(aAction));
    }
  }
  std::vector<std::string> Seen;
  // Together with VetoResult = 0 this refuses nothing until a test sets both.
  TzvEngineAction Veto = TzvEngineAction::eaCreate;
  TzvResult VetoResult = 0;
  TzvResult AfterResult = 0;
};

// A dictionary whose table has a second file with the extension "ix".
std::unique_ptr<TzvServerDataDict> TwoFileDictionary() {
  auto dict = TzvServerTableHarness::NewDictionary();
  // A table T built from this dictionary consists of T.zv1 and T.ix, which is what the tests for
  // multi-file delete and rename rely on.
  dict->FilesDescriptor()->AddFile(u"ix");
  return dict;
}

} // namespace

// ---- names, existence, listing -------------------------------------------------------------------------------------

TEST_F(ServerFolder, ExistenceFollowsFilesAndOpenTables) {
  MakeTable(u"T");
  Judged(u"<G>", false);
  Judged(u"##D", false, TzvTableScope::tsTempDatabase);
  // T is found with its extension and in either case. The open global temporary table counts as
  // existing without a file, while the database-scope one does not, although it is open too. Empty
  // names, dots, path separators and control characters give plain "not found" here, whereas
  // build, delete and rename answer such paths with zvrcInvalidTableName.
  const std::vector<std::pair<TzvString, TzvResult>> cases = {
      {u"T", 0},          {u"T.ZV1", 0},         {u"t", 0},        {u"<G>", 0},
      {u"##D", zvrcObjectNotFound},  {u"Missing", zvrcObjectNotFound}, {u"", zvrcObjectNotFound},
      {u".", zvrcObjectNotFound},    {u"..", zvrcObjectNotFound},      {u"../T", zvrcObjectNotFound},
      {u"a/b", zvrcObjectNotFound},  {TzvString(u"T\x01"), zvrcObjectNotFound},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(zvStringToUtf8(name));
    EXPECT_EQ(Folder->sfTableExists(name), expected);
  }
  // The harness folder has a file for T at this point, so "not found" shows that the in-memory
  // folder does not look at those files.
  TOwned<TzvServerFolder> mem(new TzvServerFolder(H.Engine, u"#mem", false));
  EXPECT_EQ(mem->sfTableExists(u"T"), zvrcObjectNotFound);
}

TEST_F(ServerFolder, TheListIsSortedAndHidesDatabaseTables) {
  MakeTable(u"b");
  MakeTable(u"A");
  // A valid table file with an upper-case extension must be listed too, while notes.txt, written
  // next, must not.
  fs::copy_file(H.FilePath("b.zv1"), H.FilePath("C.ZV1"));
  std::ofstream(H.FilePath("notes.txt")) << "x";
  Judged(u"<G>", false);
  Judged(u"##D", false, TzvTableScope::tsTempDatabase);
  Judged(u"", false, TzvTableScope::tsTempUnnamed);
  TzvStringList list;
  // An entry left from before must vanish, which shows that the list is cleared and not appended
  // to.
  list.Add(u"stale");
  ASSERT_EQ(Folder->sfTableGetList(list), 0);
  std::vector<TzvString> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
  // The order ignores case: by character code "C" would come before "b". "<" sorts ahead of the
  // letters, so <G> leads. Extensions are cut off, and the database-scope and unnamed tables are
  // absent.
  EXPECT_EQ(names, (std::vector<TzvString>{u"<G>", u"A", u"b", u"C"}));
}

TEST_F(ServerFolder, UniqueNamesCountUp) {
  TzvString name;
  ASSERT_EQ(Folder->sfTableMakeUniqueName(u"$PACK", name), 0);
  // The bare name is offered first, and a number is appended once it is taken. The call itself
  // reserves nothing, since MakeTable can still create a table under the returned name. With $PACK
  // and $PACK1 both present the answer is $PACK2.
  EXPECT_EQ(name, u"$PACK");
  MakeTable(u"$PACK");
  ASSERT_EQ(Folder->sfTableMakeUniqueName(u"$PACK", name), 0);
  EXPECT_EQ(name, u"$PACK1");
  MakeTable(u"$PACK1");
  ASSERT_EQ(Folder->sfTableMakeUniqueName(u"$PACK", name), 0);
  EXPECT_EQ(name, u"$PACK2");
}

TEST_F(ServerFolder, DictionariesOfClosedTablesLeaveNothingOpen) {
  MakeTable(u"T");
  TzvServerDataDict dict;
  // Starts as true, so that the false below proves the call wrote it.
  bool link = true;
  ASSERT_EQ(Folder->sfTableGetDictionary(u"T", {}, false, &dict, &link), 0);
  EXPECT_EQ(dict.FieldsDescriptor()->FieldCount(), 2);
  EXPECT_FALSE(link);
  // The table was closed before the call, so reading its dictionary must not leave it open in the
  // folder.
  EXPECT_EQ(Folder->sfTables.Count(), 0);
  EXPECT_EQ(Folder->sfTableGetDictionary(u"Missing", {}, false, &dict), zvrcTableNotFound);
  EXPECT_NE(LastMessage().find(u" Root table \"Missing\" not found"), TzvString::npos);
  // The first call had filled dict with two fields. A failed lookup empties it, so a caller cannot
  // go on with the fields of another table.
  EXPECT_EQ(dict.FieldsDescriptor()->FieldCount(), 0);
  EXPECT_EQ(Folder->sfTableGetDictionary(u"../T", {}, false, &dict), zvrcInvalidTableName);
}

// ---- build ---------------------------------------------------------------------------------------------------------

TEST_F(ServerFolder, BuildRefusesBadNamesAndExistingTables) {
  // The counter is compared before and after: a successful build raises it by exactly one.
  const int32_t generation = Folder->sfStructureGeneration.load();
  ASSERT_EQ(Folder->sfTableBuild(false, u"T", u"", false, Dict.get(), TzvTableScope::tsPersistent), 0)
      << zvStringToUtf8(LastMessage());
  EXPECT_TRUE(Exists("T.zv1"));
  EXPECT_EQ(Folder->sfFindTable(u"T"), nullptr); // nobody uses it: closed at once
  EXPECT_EQ(Folder->sfStructureGeneration.load(), generation + 1);
  for (const TzvString& bad : {TzvString(), TzvString(u".."), TzvString(u"a/b"), TzvString(u"../x")}) {
    SCOPED_TRACE(zvStringToUtf8(bad));
    EXPECT_EQ(Folder->sfTableBuild(false, bad, u"", false, Dict.get(), TzvTableScope::tsPersistent),
              zvrcInvalidTableName);
  }
  // "../x" would have landed in the parent directory, so the refusal is also checked on disk and
  // not by result code alone.
  EXPECT_FALSE(fs::exists(fs::path(H.Temp.Path()).parent_path() / "x.zv1"));
  EXPECT_EQ(Folder->sfTableBuild(false, u"T", u"", false, Dict.get(), TzvTableScope::tsPersistent), zvrcTableExists);
  // Without the overwrite flag an existing T is refused; with it T is replaced. The third field
  // makes old and new distinguishable: a count of 3 afterwards means that the file really carries
  // the new dictionary.
  auto wider = TzvServerTableHarness::NewDictionary();
  wider->FieldsDescriptor()->AddField(u"More", u"", TzvFieldType::zvtInt32, 0, 0, false);
  ASSERT_EQ(Folder->sfTableBuild(true, u"T", u"", false, wider.get(), TzvTableScope::tsPersistent), 0)
      << zvStringToUtf8(LastMessage());
  TzvServerDataDict dict;
  ASSERT_EQ(Folder->sfTableGetDictionary(u"T", {}, false, &dict), 0);
  EXPECT_EQ(dict.FieldsDescriptor()->FieldCount(), 3);
}

TEST_F(ServerFolder, ReadOnlyAndInMemoryFoldersLimitTheScopes) {
  TOwned<TzvServerFolder> mem(new TzvServerFolder(H.Engine, u"#mem", false));
  EXPECT_EQ(mem->sfTableBuild(false, u"T", u"", false, Dict.get(), TzvTableScope::tsPersistent),
            zvrcCapabilityNotSupported);
  EXPECT_NE(LastMessage().find(u"TableScope tsPersistent is not supported for in-memory database"), TzvString::npos);
  // A global temporary table lives while it is open.
  ASSERT_EQ(mem->sfTableBuild(false, u"<G>", u"", false, Dict.get(), TzvTableScope::tsTempGlobal), 0)
      << zvStringToUtf8(LastMessage());
  // Unlike a persistent table, which is closed right after the build, this one stays open because
  // it has no file to come back from.
  EXPECT_NE(mem->sfFindTable(u"<G>"), nullptr);
  EXPECT_EQ(mem->sfTableExists(u"<G>"), 0);

  // A folder the transaction manager could not write to is read-only.
  fs::create_directories(H.FilePath("ro"));
  TOwned<TFolderUnderTest> ro(new TFolderUnderTest(H.Engine, H.Temp.PathString() + u"ro", false));
  // The directory itself remains writable; the flag alone has to stop the four operations.
  ro->MakeReadOnly();
  TzvServerFolder& readOnly = *ro;
  EXPECT_EQ(readOnly.sfTableBuild(false, u"T", u"", false, Dict.get(), TzvTableScope::tsPersistent),
            zvrcDatabaseReadOnly);
  // This folder holds no table T. Getting zvrcDatabaseReadOnly and not zvrcTableNotFound shows
  // that the read-only check comes before the lookup.
  EXPECT_EQ(readOnly.sfTableDelete(u"T", {}, false), zvrcDatabaseReadOnly);
  EXPECT_EQ(readOnly.sfTableEmpty(u"T", {}, false), zvrcDatabaseReadOnly);
  EXPECT_EQ(readOnly.sfTableRename(u"T", u"U", {}, false), zvrcDatabaseReadOnly);
}

// ---- delete, empty, rename -----------------------------------------------------------------------------------------

TEST_F(ServerFolder, DeleteRemovesEveryFileOrTheDamagedMainFile) {
  auto two = TwoFileDictionary();
  MakeTable(u"T", two.get());
  ASSERT_TRUE(Exists("T.ix"));
  const int32_t generation = Folder->sfStructureGeneration.load();
  EXPECT_EQ(Folder->sfTableDelete(u"T", {}, false), 0) << zvStringToUtf8(LastMessage());
  EXPECT_FALSE(Exists("T.zv1"));
  EXPECT_FALSE(Exists("T.ix"));
  // One step for the whole table, although two files were removed.
  EXPECT_EQ(Folder->sfStructureGeneration.load(), generation + 1);

  EXPECT_EQ(Folder->sfTableDelete(u"T", {}, false), zvrcTableNotFound);
  std::ofstream(H.FilePath("Other.zv1")) << "kept";
  // A file that cannot be read as a table offers no dictionary to list its other files, so its
  // main file alone is deleted and the neighbour Other.zv1 stays.
  std::ofstream(H.FilePath("Broken.zv1")) << "not a table file";
  EXPECT_EQ(Folder->sfTableDelete(u"Broken", {}, false), 0);
  EXPECT_FALSE(Exists("Broken.zv1"));
  EXPECT_TRUE(Exists("Other.zv1"));
  EXPECT_EQ(Folder->sfTableDelete(u"../Other", {}, false), zvrcInvalidTableName);
}

TEST_F(ServerFolder, ChangesNeedTheTablesPassword) {
  // Register and Unregister take the address of this object. Being static, it stays valid even if
  // the test is left early with the cipher still registered.
  static const TzvBaseEncryptionEngine::TzvClass cipher = TzvXorTestEngine::Class();
  TzvBaseEncryptionEngine::Register(&cipher, u"zvsAesCcm256", false, 0);
  MakeTable(u"Secret", Dict.get(), {u"pw"});
  // The test cipher refuses "refuse" and grants "readonly" reading only.
  const std::vector<std::tuple<const char*, std::function<TzvResult()>, TzvResult>> refused = {
      {"delete", [&] { return Folder->sfTableDelete(u"Secret", {u"refuse"}, false); }, zvrcInvalidPassword},
      {"read-only delete", [&] { return Folder->sfTableDelete(u"Secret", {u"readonly"}, false); }, zvrcTableReadOnly},
      {"empty", [&] { return Folder->sfTableEmpty(u"Secret", {u"readonly"}, false); }, zvrcTableReadOnly},
      {"rename", [&] { return Folder->sfTableRename(u"Secret", u"Open", {u"refuse"}, false); }, zvrcInvalidPassword},
      {"overwrite",
       [&] { return Folder->sfTableBuild(true, u"Secret", u"refuse", false, Dict.get(), TzvTableScope::tsPersistent); },
       zvrcInvalidPassword},
  };
  for (const auto& [name, call, code] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), code);
    // Checked after every call, so a refusal has neither removed nor moved the file and the next
    // case starts from the same state.
    EXPECT_TRUE(Exists("Secret.zv1"));
    EXPECT_FALSE(Exists("Open.zv1"));
  }
  // A cipher this server lacks is no damage: the file stays.
  TzvBaseEncryptionEngine::Unregister(&cipher);
  EXPECT_NE(Folder->sfTableDelete(u"Secret", {u"pw"}, false), 0);
  EXPECT_TRUE(Exists("Secret.zv1"));
  // The cipher must be back before the rename and delete below, which have to open the encrypted
  // table to check its password.
  TzvBaseEncryptionEngine::Register(&cipher, u"zvsAesCcm256", false, 0);
  EXPECT_EQ(Folder->sfTableRename(u"Secret", u"Open", {u"pw"}, false), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Folder->sfTableDelete(u"Open", {u"pw"}, false), 0);
  EXPECT_FALSE(Exists("Open.zv1"));
  TzvBaseEncryptionEngine::Unregister(&cipher);
}

TEST_F(ServerFolder, OpenTablesAreClosedFirstOrTheChangeIsRefused) {
  MakeTable(u"T");
  TzvResult r = -1;
  TzvServerRootTable* open = H.OpenTable(u"T", &r);
  ASSERT_EQ(r, 0);
  auto* cursor = new TzvTestTableCursor();
  // A linked cursor puts the table in use, and that is what makes the following three changes fail
  // with zvrcTableOpen.
  open->sbtLinkCursor(cursor);
  EXPECT_EQ(Folder->sfTableDelete(u"T", {}, false), zvrcTableOpen);
  EXPECT_EQ(Folder->sfTableRename(u"T", u"U", {}, false), zvrcTableOpen);
  EXPECT_EQ(Folder->sfTableBuild(true, u"T", u"", false, Dict.get(), TzvTableScope::tsPersistent), zvrcTableOpen);
  EXPECT_TRUE(Exists("T.zv1"));
  // A change places a hold on the table while it tries to close it. Zero after three refusals
  // shows that none of them left its hold behind.
  EXPECT_EQ(open->sbtLockIsInactive.load(), 0);

  // An inactive temporary table is simply closed; a held one stays.
  TJudgedTable* idle = Judged(u"<Idle>", true);
  (void)idle;
  EXPECT_EQ(Folder->sfTableDelete(u"<Idle>", {}, false), 0);
  EXPECT_EQ(Folder->sfFindTable(u"<Idle>"), nullptr);
  TJudgedTable* held = Judged(u"<Held>", true);
  // The table calls itself inactive, so the hold count alone must prevent the delete. The hold is
  // taken back below to leave the count balanced.
  held->sbtLockIsInactive.fetch_add(1); // another hold, as the cleanup's
  EXPECT_EQ(Folder->sfTableDelete(u"<Held>", {}, false), zvrcTableOpen);
  held->sbtLockIsInactive.fetch_sub(1);
}

TEST_F(ServerFolder, RenameMovesEveryFileOrPutsThemBack) {
  auto two = TwoFileDictionary();
  MakeTable(u"T", two.get());
  MakeTable(u"Taken");
  EXPECT_EQ(Folder->sfTableRename(u"T", u"Taken", {}, false), zvrcTableExists);
  EXPECT_EQ(Folder->sfTableRename(u"T", u"../U", {}, false), zvrcInvalidTableName);
  // T has two files. The first move succeeds and the second throws, so the first file has to be
  // moved back: T.zv1 is there again and no U.zv1 remains. The code carried by the exception
  // becomes the result of the rename.
  Folder->FailMove = 2; // the second file
  EXPECT_EQ(Folder->sfTableRename(u"T", u"U", {}, false), zvrcCannotAccessFile);
  EXPECT_TRUE(Exists("T.zv1"));
  EXPECT_TRUE(Exists("T.ix"));
  EXPECT_FALSE(Exists("U.zv1"));
  Folder->FailMove = 0;
  const int32_t generation = Folder->sfStructureGeneration.load();
  // The old name may carry its extension; T.zv1 and T mean the same table.
  ASSERT_EQ(Folder->sfTableRename(u"T.zv1", u"U", {}, false), 0) << zvStringToUtf8(LastMessage());
  EXPECT_FALSE(Exists("T.zv1"));
  EXPECT_TRUE(Exists("U.zv1"));
  EXPECT_TRUE(Exists("U.ix"));
  EXPECT_EQ(Folder->sfStructureGeneration.load(), generation + 1);
}

TEST_F(ServerFolder, EmptyRebuildsWithTheSameDictionary) {
  auto two = TwoFileDictionary();
  MakeTable(u"T", two.get());
  ASSERT_EQ(Folder->sfTableEmpty(u"T", {}, false), 0) << zvStringToUtf8(LastMessage());
  // The second file and the field count below show that the rebuild used the table's own
  // dictionary, as the caller passes none.
  EXPECT_TRUE(Exists("T.ix"));
  TzvServerDataDict dict;
  ASSERT_EQ(Folder->sfTableGetDictionary(u"T", {}, false, &dict), 0);
  EXPECT_EQ(dict.FieldsDescriptor()->FieldCount(), 2);
  EXPECT_EQ(Folder->sfTableEmpty(u"Missing", {}, false), zvrcTableNotFound);
}

// ---- inactivity ----------------------------------------------------------------------------------------------------

TEST_F(ServerFolder, ClosingInactiveTablesSkipsHeldOnesAndABusyList) {
  // The busy table sits between two idle ones, so the closing loop has to cope with entries
  // vanishing on both sides of the one it skips.
  Judged(u"<A>", true);
  TJudgedTable* busy = Judged(u"<B>", false);
  Judged(u"<C>", true);
  // One busy table is enough to keep the whole folder from counting as inactive.
  EXPECT_FALSE(Folder->sfIsInactive(false, false));
  // A skipped table is no error: the result is 0 and <B> stays in the list.
  ASSERT_EQ(Folder->sfCloseInactiveTables(), 0);
  ASSERT_EQ(Folder->sfTables.Count(), 1);
  EXPECT_EQ(Folder->sfTables.Objects(0), busy);
  busy->Inactive = true;
  EXPECT_TRUE(Folder->sfIsInactive(false, false));

  // Two signals fix the order between the threads: locked says that the holder has the list lock,
  // release tells it to let go. Without the first, the call below could run before the lock is
  // taken.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    Folder->LockTables();
    locked.set_value();
    release.get_future().wait();
    Folder->UnlockTables();
  });
  locked.get_future().wait();
  // The call must give up at once and not wait for the lock, because the holder is released only
  // after it returns. Waiting would hang the test.
  EXPECT_EQ(Folder->sfCloseInactiveTables(), zvrcRecordLocked);
  release.set_value();
  holder.join();
  // <B> is idle by now, yet it survived the refused attempt; the next call, with the lock free,
  // closes it.
  EXPECT_EQ(Folder->sfTables.Count(), 1);
  EXPECT_EQ(Folder->sfCloseInactiveTables(), 0);
  EXPECT_EQ(Folder->sfTables.Count(), 0);
}

// ---- finding tables through a database -----------------------------------------------------------------------------

namespace {

// A database of a test session on the harness folder (with the given engine options on an engine of its own when
// aOptions is not empty).
class DatabaseTables : public ServerFolder {
protected:
  // The base SetUp has to run first, as the session needs the harness engine and the database is
  // opened on Folder.
  void SetUp() override {
    ServerFolder::SetUp();
    Session = zvCreateServerObject<zvsrtest::TTestSession>(H.Engine, 10000u, TzvString(u"u"), TzvString(u""),
                                                           TzvString(u""), 47500);
    Db = OpenOn(Session, Folder);
  }
  // Runs before the fixture's members are destroyed, so the sessions go while the harness and its
  // folder still exist. The separate engine is set inactive and freed after the session that uses
  // it.
  void TearDown() override {
    Session->Free();
    if (OwnSession != nullptr) OwnSession->Free();
    if (OwnEngine != nullptr) {
      OwnEngine->ChangeState(TzvState::zvsInactive);
      OwnEngine->Free();
    }
  }
  static TzvServerDatabase* OpenOn(TzvServerSession* aSession, TzvServerFolder* aFolder) {
    TzvAbstractDatabase* db = nullptr;
    // EXPECT is used because Google Test's ASSERT macros cannot return from a function with a
    // result. After a failure the test continues with whatever db holds, which is null if the call
    // did not set it.
    EXPECT_EQ(aSession->ssDatabaseOpen(db, u"", nullptr, aFolder, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                       false, 1000),
              0);
    return static_cast<TzvServerDatabase*>(db);
  }
  // Fixes the flags these tests do not vary. aTable and aReadOnly are written by the call, so
  // tests preset them with the opposite of what they expect.
  TzvResult Get(TzvServerDatabase* aDb, const TzvString& aName, TzvServerBaseTable*& aTable, bool& aReadOnly,
                bool aIsCache = false, const TzvString& aPassword = u"") {
    return aDb->sdGetTable(aTable, aName, aPassword, false, aReadOnly, false, aIsCache);
  }
  // An engine with seoVerifyTableNames and a folder on a sub-directory of the harness folder.
  TzvServerDatabase* VerifyingDatabase() {
    OwnEngine = new TzvServerEngine(nullptr);
    OwnEngine->SetMaxRAM(64);
    OwnEngine->SetTempStoreSize(0);
    OwnEngine->SetTempStorePath(H.Temp.PathString());
    OwnEngine->SetOptions({TzvServerEngineOption::seoVerifyTableNames});
    OwnEngine->ChangeState(TzvState::zvsStopped);
    // The sub-directory is created before the folder is constructed on it, and it keeps these
    // files apart from those of the harness folder.
    fs::create_directories(H.FilePath("verify"));
    OwnFolder = new TFolderUnderTest(OwnEngine, H.Temp.PathString() + u"verify", false);
    OwnSession = zvCreateServerObject<zvsrtest::TTestSession>(OwnEngine, 10000u, TzvString(u"u"), TzvString(u""),
                                                              TzvString(u""), 47500);
    return OpenOn(OwnSession, OwnFolder);
  }

  zvsrtest::TTestSession* Session = nullptr;
  TzvServerDatabase* Db = nullptr;
  // Null unless VerifyingDatabase was called; TearDown uses that to decide what there is to free.
  TzvServerEngine* OwnEngine = nullptr;
  TFolderUnderTest* OwnFolder = nullptr;
  zvsrtest::TTestSession* OwnSession = nullptr;
};

} // namespace

TEST_F(DatabaseTables, FindsMappedOpenAndFileTables) {
  MakeTable(u"T");
  TzvServerBaseTable* table = nullptr;
  bool readOnly = true;
  ASSERT_EQ(Get(Db, u"T", table, readOnly), 0) << zvStringToUtf8(LastMessage());
  ASSERT_NE(table, nullptr);
  EXPECT_FALSE(readOnly);
  EXPECT_EQ(table, Folder->sfFindTable(u"T")); // now open on the folder
  TzvServerBaseTable* again = nullptr;
  // Another spelling of the name must lead to the table already open, not to a second object for
  // the same file.
  ASSERT_EQ(Get(Db, u"t", again, readOnly), 0);
  EXPECT_EQ(again, table);

  // A database-scope table of the mapper shadows a table of the same name.
  auto* mapped = zvCreateServerObject<TzvServerRootTable>(Folder, u"##T", TzvOpenMode::omReadWrite,
                                                          TzvShareMode::smExclusive, TzvTableScope::tsTempDatabase);
  TzvStringList& list = Db->Tables()->LockList();
  list.AddObject(u"T", mapped);
  // The list is unlocked before Get, which has to consult the same mapper.
  Db->Tables()->UnlockList();
  ASSERT_EQ(Get(Db, u"T", table, readOnly), 0);
  EXPECT_EQ(table, mapped);
}

TEST_F(DatabaseTables, MissingTablesChildrenAndCacheModes) {
  // A non-null dummy that is never dereferenced; finding null afterwards proves that a failed
  // lookup resets the pointer.
  TzvServerBaseTable* table = reinterpret_cast<TzvServerBaseTable*>(1);
  bool readOnly = false;
  EXPECT_EQ(Get(Db, u"Nothing", table, readOnly), zvrcTableNotFound);
  EXPECT_EQ(table, nullptr);
  EXPECT_NE(LastMessage().find(u" Root table \"Nothing\" not found"), TzvString::npos);
  MakeTable(u"T");
  // The root table T exists here, so it is the part after the colon that cannot be found. The root
  // must not be handed out in its place.
  EXPECT_EQ(Get(Db, u"T:Nope", table, readOnly), zvrcTableNotFound);
  EXPECT_EQ(table, nullptr);
  // The same T, now asked for in cache mode, which conflicts with its own.
  EXPECT_EQ(Get(Db, u"T", table, readOnly, true), zvrcCannotAccessFile);
  EXPECT_NE(LastMessage().find(u"Table has conflicting cache mode"), TzvString::npos);
  EXPECT_EQ(table, nullptr);
}

TEST_F(DatabaseTables, AReadOnlyPasswordOpensForReading) {
  static const TzvBaseEncryptionEngine::TzvClass cipher = TzvXorTestEngine::Class();
  TzvBaseEncryptionEngine::Register(&cipher, u"zvsAesCcm256", false, 0);
  MakeTable(u"Secret", Dict.get(), {u"pw"});
  // Get passes an empty password, so the one that opens the table has to come from the session.
  ASSERT_EQ(Session->PasswordAdd(u"readonly"), 0);
  TzvServerBaseTable* table = nullptr;
  bool readOnly = false;
  // A password good for reading is no failure: the call returns 0 and reports the restriction
  // through readOnly.
  EXPECT_EQ(Get(Db, u"Secret", table, readOnly), 0) << zvStringToUtf8(LastMessage());
  EXPECT_TRUE(readOnly);
  // Open now: the same answer from the folder's table.
  readOnly = false;
  EXPECT_EQ(Get(Db, u"Secret", table, readOnly), 0);
  EXPECT_TRUE(readOnly);
  while (Folder->sfTables.Count() > 0) Folder->sfTables.Objects(0)->Free();
  // The loop above frees the open tables first, so that none is still using the cipher when it is
  // unregistered.
  TzvBaseEncryptionEngine::Unregister(&cipher);
}

TEST_F(DatabaseTables, RenamedFilesFailTheNameCheck) {
  TzvServerDatabase* db = VerifyingDatabase();
  ASSERT_EQ(OwnFolder->sfTableBuild(false, u"T", u"", false, Dict.get(), TzvTableScope::tsPersistent), 0)
      << zvStringToUtf8(LastMessage());
  // Moves the file behind the folder's back. The build has closed the table, and the name stored
  // inside remains T, so the name check finds U outside and T inside.
  fs::rename(H.FilePath("verify/T.zv1"), H.FilePath("verify/U.zv1"));
  TzvServerBaseTable* table = nullptr;
  bool readOnly = false;
  EXPECT_EQ(Get(db, u"U", table, readOnly), zvrcInvalidTableName);
  EXPECT_NE(LastMessage().find(u"Table file name (\"U\") does not match actual table name (\"T\")"), TzvString::npos)
      << zvStringToUtf8(LastMessage());
  // The file had to be opened to read its stored name; the refused table must not stay in the
  // list. With the old file name restored the same table opens.
  EXPECT_EQ(OwnFolder->sfTables.Count(), 0);
  fs::rename(H.FilePath("verify/U.zv1"), H.FilePath("verify/T.zv1"));
  EXPECT_EQ(Get(db, u"T", table, readOnly), 0);
}

TEST_F(ServerFolder, AFailedCreateLeavesNoTableBehind) {
  TzvServerDataDict empty; // no fields: the build check refuses it
  // A dummy again, to show that a failed create sets the pointer to null.
  TzvServerRootTable* table = reinterpret_cast<TzvServerRootTable*>(1);
  EXPECT_NE(Folder->sfCreateTable(u"T", u"", table, TzvTableScope::tsPersistent, &empty, false), 0);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(Folder->sfTables.Count(), 0);
  EXPECT_FALSE(Exists("T.zv1"));
  // A plain folder creates its tables in a server transaction.
  fs::create_directories(H.FilePath("plain"));
  TOwned<TzvServerFolder> plain(new TzvServerFolder(H.Engine, H.Temp.PathString() + u"plain", false));
  ASSERT_EQ(plain->sfCreateTable(u"T", u"", table, TzvTableScope::tsPersistent, Dict.get(), false), 0)
      << zvStringToUtf8(LastMessage());
  // Unlike sfTableBuild, sfCreateTable hands the table back open, so the folder finds the very
  // same object.
  EXPECT_EQ(plain->sfFindTable(u"T"), table);
  EXPECT_TRUE(Exists("plain/T.zv1"));
}

// ---- extenders, in-memory renames, database-scope tables ----------------------------------------------------------

TEST_F(ServerFolder, ExtendersBracketTheTableChanges) {
  // Declared before the monitor that points to it, so it is destroyed after the monitor.
  TzvNotifyJournal journal;
  TOwned<TzvRecordingMonitor> monitor(new TzvRecordingMonitor(&journal));
  auto* ext = new TFolderExtender(monitor.get(), Folder, "F", nullptr);
  ext->AfterResult = zvrcTableOpen; // the answer after the work changes nothing
  using V = std::vector<std::string>;
  ASSERT_EQ(Folder->sfTableBuild(false, u"T", u"", false, Dict.get(), TzvTableScope::tsPersistent), 0);
  EXPECT_EQ(ext->Seen, (V{"build:B:new:T:dict:scope0", "build:A:new:T:dict:scope0"}));
  ext->Seen.clear();
  ASSERT_EQ(Folder->sfTableRename(u"T", u"U", {}, false), 0);
  EXPECT_EQ(ext->Seen, (V{"rename:B:T:U", "rename:A:T:U"}));
  ext->Seen.clear();
  ASSERT_EQ(Folder->sfTableEmpty(u"U", {}, false), 0) << zvStringToUtf8(LastMessage());
  // Emptying is a rebuild with overwrite, and the rebuild deletes the old table first, so the
  // notifications nest: empty encloses build, build encloses delete, and the after-notifications
  // come in reverse order.
  EXPECT_EQ(ext->Seen, (V{"empty:B:U:scope0", "build:B:overwrite:U:dict:scope0", "delete:B:U", "delete:A:U",
                          "build:A:overwrite:U:dict:scope0", "empty:A:U"}));
  ext->Seen.clear();
  ASSERT_EQ(Folder->sfTableDelete(u"U", {}, false), 0);
  EXPECT_EQ(ext->Seen, (V{"delete:B:U", "delete:A:U"}));
  // Failed work gets no after-notification.
  ext->Seen.clear();
  EXPECT_EQ(Folder->sfTableDelete(u"U", {}, false), zvrcTableNotFound);
  EXPECT_EQ(ext->Seen, (V{"delete:B:U"}));
  // Freed by hand while the monitor and the folder it is attached to still exist.
  ext->Free();
}

TEST_F(ServerFolder, AnExtenderCanRefuseEachTableChange) {
  MakeTable(u"T");
  TzvNotifyJournal journal;
  TOwned<TzvRecordingMonitor> monitor(new TzvRecordingMonitor(&journal));
  auto* ext = new TFolderExtender(monitor.get(), Folder, "F", nullptr);
  // The table has no password, so this code cannot come from the operations themselves and must be
  // the extender's answer passed through.
  ext->VetoResult = zvrcInvalidPassword;
  struct TCase {
    const char* Name;
    TzvEngineAction Action;
    std::function<TzvResult()> Run;
  };
  const std::vector<TCase> cases = {
      {"build", TzvEngineAction::eaTableBuild,
       [&] { return Folder->sfTableBuild(true, u"T", u"", false, Dict.get(), TzvTableScope::tsPersistent); }},
      {"build new", TzvEngineAction::eaTableBuild,
       [&] { return Folder->sfTableBuild(false, u"N", u"", false, Dict.get(), TzvTableScope::tsPersistent); }},
      {"delete", TzvEngineAction::eaTableDelete, [&] { return Folder->sfTableDelete(u"T", {}, false); }},
      {"empty", TzvEngineAction::eaTableEmpty, [&] { return Folder->sfTableEmpty(u"T", {}, false); }},
      {"rename", TzvEngineAction::eaTableRename, [&] { return Folder->sfTableRename(u"T", u"U", {}, false); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // One action is refused per case. Emptying also builds and deletes inside, but a refusal of
    // the outer action has to stop it before either begins, which the count of one entry confirms.
    ext->Veto = c.Action;
    ext->Seen.clear();
    const int32_t generation = Folder->sfStructureGeneration.load();
    EXPECT_EQ(c.Run(), zvrcInvalidPassword);
    EXPECT_EQ(ext->Seen.size(), 1u); // the refusing before-notification alone
    EXPECT_EQ(Folder->sfStructureGeneration.load(), generation);
    EXPECT_TRUE(Exists("T.zv1"));
    EXPECT_FALSE(Exists("N.zv1"));
    EXPECT_FALSE(Exists("U.zv1"));
  }
  ext->Free();
}

TEST_F(ServerFolder, ATemporaryTableIsRenamedInMemory) {
  ASSERT_EQ(Folder->sfTableBuild(false, u"<A", u"", false, Dict.get(), TzvTableScope::tsTempGlobal), 0)
      << zvStringToUtf8(LastMessage());
  TzvServerRootTable* table = Folder->sfFindTable(u"<A");
  ASSERT_NE(table, nullptr);
  const int32_t generation = Folder->sfStructureGeneration.load();
  ASSERT_EQ(Folder->sfTableRename(u"<A", u"<B", {}, false), 0) << zvStringToUtf8(LastMessage());
  // The pointer is unchanged: the open table is renamed in place and not rebuilt. Its three
  // records of the name, checked below, have to change together.
  EXPECT_EQ(Folder->sfFindTable(u"<B"), table);
  EXPECT_EQ(Folder->sfFindTable(u"<A"), nullptr);
  EXPECT_EQ(table->srtName(), u"<B");
  EXPECT_EQ(table->Name(), u"<B");
  EXPECT_EQ(table->Dictionary()->BaseName(), u"<B");
  EXPECT_EQ(Folder->sfTableExists(u"<B"), 0);
  EXPECT_EQ(Folder->sfTableExists(u"<A"), zvrcObjectNotFound);
  EXPECT_GT(Folder->sfStructureGeneration.load(), generation);
  // A busy table under the new name stays, and so does the old name.
  Judged(u"<C", false);
  EXPECT_EQ(Folder->sfTableRename(u"<B", u"<C", {}, false), zvrcTableExists);
  EXPECT_EQ(Folder->sfFindTable(u"<B"), table);
  EXPECT_EQ(table->srtName(), u"<B");
  // The root table's own rename refuses a taken name and keeps its own.
  EXPECT_ANY_THROW(table->srtRename(u"<c"));
  EXPECT_EQ(Folder->sfFindTable(u"<B"), table);
  EXPECT_EQ(table->Name(), u"<B");
  EXPECT_EQ(Folder->sfTables.Count(), 2);
}

TEST_F(ServerFolder, DatabaseScopeTablesOfOneNameLiveSideBySide) {
  // Two databases' mappers each hold a "##T"; unnamed tables may share a name too.
  int freed = 0;
  TzvServerRootTable* first = nullptr;
  TzvServerRootTable* second = nullptr;
  ASSERT_NO_THROW(first = zvCreateServerObject<TCountedTable>(Folder, u"##T", TzvTableScope::tsTempDatabase, &freed));
  // "##t" equals "##T" when case is ignored, so this fails if the folder insists on unique names
  // for database-scope tables.
  ASSERT_NO_THROW(second = zvCreateServerObject<TCountedTable>(Folder, u"##t", TzvTableScope::tsTempDatabase, &freed));
  ASSERT_NO_THROW(zvCreateServerObject<TCountedTable>(Folder, u"R", TzvTableScope::tsTempUnnamed, &freed));
  ASSERT_NO_THROW(zvCreateServerObject<TCountedTable>(Folder, u"R", TzvTableScope::tsTempUnnamed, &freed));
  EXPECT_NE(first, second);
  // The unnamed ones are listed apart.
  EXPECT_EQ(Folder->sfTables.Count(), 2);
  EXPECT_EQ(Folder->UnnamedCount(), 2);
  // None of them is the folder's: not found, not existing, not listed, also when a file carries the name.
  MakeTable(u"R");
  EXPECT_EQ(Folder->sfFindTable(u"##T"), nullptr);
  EXPECT_EQ(Folder->sfTableExists(u"##T"), zvrcObjectNotFound);
  TzvStringList list;
  ASSERT_EQ(Folder->sfTableGetList(list), 0);
  EXPECT_EQ(list.Count(), 0);
  // One leaves, the other stays; the folder frees the rest.
  first->Free();
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(Folder->sfTables.Count() + Folder->UnnamedCount(), 3);
  // Looked up by object, because the name alone could not tell the two apart.
  EXPECT_EQ(Folder->sfTables.Objects(Folder->sfTables.IndexOfObject(second)), second);
  // Freed inside the test and not left to the fixture: the tables write to the local counter when
  // destroyed, and it must still exist then. The three that remain take it from 1 to 4.
  Folder->Free();
  // Keeps the harness from using the folder that has just been freed.
  H.Folder = nullptr;
  EXPECT_EQ(freed, 4);
}

TEST_F(DatabaseTables, TwoDatabasesEachFindTheirOwnDatabaseScopeTable) {
  // A second database of the same session on the same folder, so the mapper is the one thing that
  // separates the two lookups.
  TzvServerDatabase* other = OpenOn(Session, Folder);
  ASSERT_NE(other, nullptr);
  // Creates a table of the shared name and enters it in the mapper of the given database, with the
  // list locked just for the insertion.
  auto map = [&](TzvServerDatabase* aDb) {
    auto* table = zvCreateServerObject<TzvServerRootTable>(Folder, u"##T", TzvOpenMode::omReadWrite,
                                                           TzvShareMode::smExclusive, TzvTableScope::tsTempDatabase);
    aDb->Tables()->LockList().AddObject(u"##T", table);
    aDb->Tables()->UnlockList();
    return table;
  };
  TzvServerRootTable* mine = nullptr;
  TzvServerRootTable* theirs = nullptr;
  ASSERT_NO_THROW(mine = map(Db));
  ASSERT_NO_THROW(theirs = map(other));
  TzvServerBaseTable* table = nullptr;
  bool readOnly = false;
  // Both tables live in one folder under one name. Each database must return the table from its
  // own mapper, while the folder itself reports that no such table exists.
  ASSERT_EQ(Get(Db, u"##T", table, readOnly), 0);
  EXPECT_EQ(table, mine);
  ASSERT_EQ(Get(other, u"##T", table, readOnly), 0);
  EXPECT_EQ(table, theirs);
  EXPECT_EQ(Folder->sfTableExists(u"##T"), zvrcObjectNotFound);
}
