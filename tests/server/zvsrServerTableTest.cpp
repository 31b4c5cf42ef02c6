// Server tables: naming and the folder's table list, creating and opening the files, child tables, file names,
// read-only files, file IDs, sharing, failed creates, passwords, closing, extenders, special fields, statistics and
// destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFakeEngine.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvseEncryptionEngineBlowfishRC4.h"
#include "zvseStaticRecordEngine.h"
#include "zvsrBlobEngine.h"
#include "zvsrEncryptionEngineBase.h"
#include "zvsrFileImplWin32.h"
#include "zvsrIndicesEngine.h"
#include "zvsrServerTableHarness.h"
#include "zvsrTestCipher.h"
#include "zvsrTestDoubles.h"
#include "zvsrServerTestUtils.h"

namespace fs = std::filesystem;

namespace {

// Takes the registered Blowfish/RC4 engines out for a test that needs "sw5zCbqklxo" free (or no engine at all), and
// puts them back at its end.
struct TzvWithoutBlowfishEngine {
  // The destructor puts the engines back also when an ASSERT leaves the test early, since that is
  // a plain return. The object has to be a named local: a temporary would register the engines
  // again at the end of its own statement.
  TzvWithoutBlowfishEngine() { zvseUnregisterEncryptionEngineBlowfishRC4(); }
  ~TzvWithoutBlowfishEngine() { zvseRegisterEncryptionEngineBlowfishRC4(); }
};

// gtest builds a new fixture object for each test, so every test gets a harness of its own, and
// tables, files and counts of one test do not reach the next.
class ServerTableTest : public ::testing::Test {
protected:
  TzvServerTableHarness H;
};

// ---- naming, folder list and counts --------------------------------------------------------------------------------

TEST_F(ServerTableTest, UnnamedTablesGetALeadingBlankTheHandleAndAGrowingSequence) {
  TzvServerRootTable* a = H.NewTable(u"");
  TzvServerRootTable* b = H.NewTable(u"");
  // The prefix is built from each table's own handle, so what is left after cutting it off is just
  // the sequence number that stoll reads below.
  const TzvString prefixA = u" UnnamedTable_" + zvIntToDecStr(static_cast<unsigned long long>(a->PersistentHandle())) + u"_";
  const TzvString prefixB = u" UnnamedTable_" + zvIntToDecStr(static_cast<unsigned long long>(b->PersistentHandle())) + u"_";
  ASSERT_EQ(a->srtName().rfind(prefixA, 0), 0u) << zvStringToUtf8(a->srtName());
  ASSERT_EQ(b->srtName().rfind(prefixB, 0), 0u) << zvStringToUtf8(b->srtName());
  const long long seqA = std::stoll(zvStringToUtf8(a->srtName().substr(prefixA.size())));
  const long long seqB = std::stoll(zvStringToUtf8(b->srtName().substr(prefixB.size())));
  // The check is on the step, not on the number itself, because the sequence may already have been
  // used. It holds as long as no other unnamed table is created between a and b.
  EXPECT_EQ(seqB, seqA + 1);
  EXPECT_EQ(a->FullName(), a->srtName());
  EXPECT_EQ(a->Name(), a->srtName());
  a->Free();
  b->Free();
}

TEST_F(ServerTableTest, TablesKeepTheFolderListTheInMemoryCountAndTheEngineCount) {
  // The engine may count tables before the test begins, so the count is compared as a difference
  // from this value and not as an absolute number.
  const int32_t tablesBefore = H.Engine->seTableCount.load();
  TzvServerRootTable* orders = H.NewTable(u"Orders");
  TzvServerRootTable* temp = H.NewTable(u"<Temp", TzvTableScope::tsTempGlobal);
  TzvServerRootTable* items = H.NewTable(u"items");
  EXPECT_EQ(H.Engine->seTableCount.load(), tablesBefore + 3);
  EXPECT_EQ(H.Folder->sfInMemoryCount.load(), 1);
  // Sorted, names ignoring case; the object is the table.
  ASSERT_EQ(H.Folder->sfTables.Count(), 3);
  // "<" sorts before the letters. "items" comes before "Orders" because case is ignored; compared
  // by code unit, "O" would come before "i" and the two would change places.
  EXPECT_EQ(H.Folder->sfTables.Strings(0), u"<Temp");
  EXPECT_EQ(H.Folder->sfTables.Strings(1), u"items");
  EXPECT_EQ(H.Folder->sfTables.Strings(2), u"Orders");
  EXPECT_EQ(H.Folder->sfTables.Objects(H.Folder->sfTables.IndexOf(u"ORDERS")), orders);
  // A second table of the same name (in any case) is refused and leaves nothing behind.
  TzvResult code = 0;
  // The refusal arrives as an exception out of the table's creation. If nothing is thrown, code
  // keeps its 0 and the check after the catch fails, so a silently accepted duplicate is noticed.
  try {
    H.NewTable(u"ORDERS");
  } catch (const EzvBaseException& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, zvrcNameNotUnique);
  EXPECT_EQ(H.Folder->sfTables.Count(), 3);
  EXPECT_EQ(H.Engine->seTableCount.load(), tablesBefore + 3);

  // The temporary table goes first so the in-memory count can be seen to fall to 0 while two
  // persistent tables are still listed; freeing those afterwards must move the folder list and the
  // engine count alone.
  temp->Free();
  EXPECT_EQ(H.Folder->sfInMemoryCount.load(), 0);
  orders->Free();
  EXPECT_EQ(H.Folder->sfTables.Count(), 1);
  EXPECT_EQ(H.Engine->seTableCount.load(), tablesBefore + 1);
  items->Free();
  EXPECT_EQ(H.Engine->seTableCount.load(), tablesBefore);
}

// The tables are made in the order b, C, a, but the folder lists them sorted without regard to
// case as a, b, C. Freeing from the end of that list gives C, b, a; the reverse of the creation
// order would be a, C, b, so the expected result tells the two apart.
TEST(ServerFolderTest, DestructionFreesTheOpenTablesTheLastFirst) {
  std::vector<std::string> freed;
  struct TRecordingTable : TzvServerRootTable {
    TRecordingTable(TzvServerFolder* aFolder, const TzvString& aName, std::vector<std::string>* aFreed)
        : TzvServerRootTable(aFolder, aName, TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                             TzvTableScope::tsPersistent),
          fFreed(aFreed) {}
    // A derived destructor's body runs before the base class is torn down, so the name can still
    // be read here.
    ~TRecordingTable() override { fFreed->push_back(zvStringToUtf8(srtName())); }
    std::vector<std::string>* fFreed;
  };
  {
    TzvServerTableHarness h;
    // The pointers are not kept: constructing a table enters it in the folder, and the folder
    // frees it. The journal is declared outside the block because the destructors write to it
    // while the folder goes.
    for (const char16_t* name : {u"b", u"C", u"a"})
      new TRecordingTable(h.Folder, name, &freed);
    h.Folder->Free();
    // Cleared so that the harness is not left with a pointer to the folder just freed.
    h.Folder = nullptr;
    EXPECT_EQ(h.Engine->seTableCount.load(), 0);
  }
  EXPECT_EQ(freed, (std::vector<std::string>{"C", "b", "a"}));
}

// ---- creating and opening ------------------------------------------------------------------------------------------

TEST_F(ServerTableTest, CreateThenOpenRoundTripsTheDictionaryAndTheTableName) {
  auto dict = TzvServerTableHarness::NewDictionary();
  // Starts at a value other than 0, so a create that does not report a result fails the assertion
  // instead of passing by accident.
  TzvResult r = -1;
  TzvServerRootTable* t = H.CreateTable(u"Orders", dict.get(), {}, TzvTableScope::tsPersistent, &r);
  ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(H.FileExists("Orders.zv1"));
  EXPECT_NE(t->StreamEngine(), nullptr);
  EXPECT_NE(dynamic_cast<TzvStaticRecordEngine*>(t->RecordEngine()), nullptr);
  EXPECT_NE(t->IndicesEngine(), nullptr);
  EXPECT_EQ(t->BlobEngine(), nullptr); // the dictionary has no BLOB descriptor
  EXPECT_EQ(t->MainFile()->fiZorvaVersion, 30000);
  // Copied before the table is freed, because the dictionary it comes from belongs to the table.
  const TzvGuid guid = t->Dictionary()->Guid();
  t->Free();

  // Starts as true so that the false expected below must have been written by the open.
  bool readOnly = true;
  t = H.OpenTable(u"Orders", &r, &readOnly);
  ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  EXPECT_FALSE(readOnly);
  EXPECT_EQ(t->Dictionary()->Guid(), guid);
  EXPECT_EQ(t->Dictionary()->FieldsDescriptor()->FieldCount(), 2);
  EXPECT_EQ(t->Dictionary()->FieldsDescriptor()->OriginalFieldCount(), 2);
  // The dictionary an open table gives out is closed to changes; a test that wants another layout
  // has to build a new dictionary and create a table from it.
  EXPECT_TRUE(t->Dictionary()->ReadOnly());
  // "Static" names the same class as "sw5zCbqklxo".
  EXPECT_NE(dynamic_cast<TzvStaticRecordEngine*>(t->RecordEngine()), nullptr);
  EXPECT_NE(t->IndicesEngine(), nullptr);
  ASSERT_NE(t->StreamEngine(), nullptr);
  // "$TableName" holds the name as the typed writer wrote it.
  TzvMemoryStream stored, expected;
  ASSERT_EQ(t->StreamEngine()->ReadNamedStream(nullptr, u"$TableName", &stored), 0);
  {
    // The writer buffers, so the flush has to come before the size of the expected stream is read.
    // Building the bytes with the same writer keeps the test free of any assumption about how a
    // string is laid out.
    TzvWriter w(expected);
    w.WriteString(TzvString(u"Orders"));
    w.FlushBuffer();
  }
  // Equal sizes are asserted first, so the memcmp below stays inside both buffers.
  ASSERT_EQ(stored.Size(), expected.Size());
  EXPECT_EQ(std::memcmp(stored.Memory(), expected.Memory(), static_cast<size_t>(expected.Size())), 0);
  t->Free();
}

TEST_F(ServerTableTest, FileVersionFollowsTheDictionaryVersion) {
  EXPECT_EQ(zvsrTableFileVersion(3), 30000);
  EXPECT_EQ(zvsrTableFileVersion(4), 30000);
  EXPECT_EQ(zvsrTableFileVersion(5), 47005);
  // The check before a build settles the version: 4 for a plain table, 5 once a RefNr field needs it.
  struct Case {
    const char16_t* name;
    bool refNrField;
    int32_t dictVersion;
    int32_t fileVersion;
  };
  // Each version is checked twice, on the table just created and after closing and opening it, so
  // the number is shown to come back from the file and not merely to be set in memory by the
  // create.
  for (const Case& c : {Case{u"Plain", false, 4, 30000}, Case{u"WithRefNr", true, 5, 47005}}) {
    auto dict = TzvServerTableHarness::NewDictionary();
    if (c.refNrField) dict->FieldsDescriptor()->AddField(u"Ref", u"", TzvFieldType::zvtRefNr, 0, 0, false);
    TzvResult r = -1;
    TzvServerRootTable* t = H.CreateTable(c.name, dict.get(), {}, TzvTableScope::tsPersistent, &r);
    ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(t->Dictionary()->Version(), c.dictVersion);
    EXPECT_EQ(t->MainFile()->fiZorvaVersion, c.fileVersion) << zvStringToUtf8(c.name);
    t->Free();
    t = H.OpenTable(c.name, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(t->MainFile()->fiZorvaVersion, c.fileVersion) << zvStringToUtf8(c.name);
    t->Free();
  }
}

TEST_F(ServerTableTest, AnUnknownEngineFailsTheCreateOrOpenAndLeavesNoFile) {
  auto dict = TzvServerTableHarness::NewDictionary();
  // The dictionary is otherwise usable, so the engine name alone makes the create fail, and the
  // missing file shows that the failure left nothing in the folder.
  dict->RecordDescriptor()->SetRecordEngine(u"NoSuchEngine");
  TzvResult r = 0;
  EXPECT_EQ(H.CreateTable(u"Bad", dict.get(), {}, TzvTableScope::tsPersistent, &r), nullptr);
  EXPECT_EQ(r, zvrcSubEngineNotSupported);
  EXPECT_FALSE(H.FileExists("Bad.zv1"));

  // A file whose dictionary names an engine that is no longer registered.
  dict = TzvServerTableHarness::NewDictionary();
  H.CreateTable(u"Good", dict.get())->Free();
  // The registry is shared by the whole process. The class is registered again directly after the
  // open and ahead of every check, so a failed check cannot leave later tests without the record
  // engine.
  TzvBaseSubEngine::UnregisterEngineClass(&TzvStaticRecordEngine::zvClassInfo);
  // The table object is made first and srtOpenFiles is called on it directly, so the object
  // outlives the failed open. Its state can then be examined, and the same object can be opened
  // again once the engine is back.
  TzvServerRootTable* t = H.NewTable(u"Good");
  bool readOnly = false;
  r = t->srtOpenFiles(nullptr, {}, false, {}, readOnly);
  zvseRegisterStaticRecordEngine();
  EXPECT_EQ(r, zvrcSubEngineNotSupported);
  EXPECT_NE(LastMessage().find(u"Unknown Record engine: \"Static\""), TzvString::npos) << zvStringToUtf8(LastMessage());
  // A failed open has to take back everything it had set up: no files, no main file and no
  // engines, the state of a table that was not opened yet.
  EXPECT_EQ(t->FileCount(), 0);
  EXPECT_EQ(t->MainFile(), nullptr);
  EXPECT_EQ(t->RecordEngine(), nullptr);
  EXPECT_EQ(t->StreamEngine(), nullptr);
  // The files were closed: another open gets them.
  EXPECT_EQ(t->srtOpenFiles(nullptr, {}, false, {}, readOnly), 0);
  t->Free();
}

TEST_F(ServerTableTest, RecoveryOpenLeavesTheIndexEnginesOut) {
  auto dict = TzvServerTableHarness::NewDictionary();
  H.CreateTable(u"T", dict.get())->Free();
  TzvServerRootTable* t = nullptr;
  {
    TzvRecoveryOpenScope recovery;
    EXPECT_TRUE(zvsrRecoveryOpen());
    TzvResult r = -1;
    t = H.OpenTable(u"T", &r);
    ASSERT_EQ(r, 0);
  }
  EXPECT_FALSE(zvsrRecoveryOpen());
  // The recovery scope has ended by now, yet the table still has no index engines: which engines
  // it gets is settled while it opens, and leaving the scope adds none afterwards.
  EXPECT_NE(t->RecordEngine(), nullptr);
  EXPECT_EQ(t->IndicesEngine(), nullptr);
  EXPECT_EQ(t->InternalIndicesEngine(), nullptr);
  EXPECT_EQ(t->FulltextEngine(), nullptr);
  EXPECT_EQ(t->srtCloseFiles(), 0); // nil engines are skipped
  t->Free();
}

// ---- child tables --------------------------------------------------------------------------------------------------

// A dictionary with the child table "Audit" holding the child "Sub", and a second child "Notes".
std::unique_ptr<TzvServerDataDict> FamilyDictionary() {
  auto dict = TzvServerTableHarness::NewDictionary();
  for (const char16_t* name : {u"Audit", u"Notes"}) {
    TzvNestedTableDescriptor* child = dict->TablesDescriptor()->AddTable(name);
    child->FieldsDescriptor()->AddField(u"Line", u"", TzvFieldType::zvtInt32, 0, 0, false);
    child->AddRecordDescriptor()->SetRecordEngine(u"Static");
    // The name is wrapped in a TzvString because comparing two char16_t pointers would compare
    // addresses and not text.
    if (TzvString(name) == u"Audit") {
      TzvNestedTableDescriptor* sub = child->TablesDescriptor()->AddTable(u"Sub");
      sub->FieldsDescriptor()->AddField(u"X", u"", TzvFieldType::zvtInt32, 0, 0, false);
      sub->AddRecordDescriptor()->SetRecordEngine(u"Static");
    }
  }
  return dict;
}

// Creates aName on FamilyDictionary's layout and opens it again, its children built from the stored dictionary; nil
// (with a failed assertion) when either step fails.
TzvServerRootTable* CreateAndOpenFamily(TzvServerTableHarness& aHarness, const char16_t* aName) {
  auto dict = FamilyDictionary();
  TzvResult r = -1;
  TzvServerRootTable* created = aHarness.CreateTable(aName, dict.get(), {}, TzvTableScope::tsPersistent, &r);
  EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  if (r != 0) return nullptr;
  // The created table is released before the second open, so the table handed back has been built
  // from what the file holds and shares nothing with the dictionary made here.
  created->Free();
  TzvServerRootTable* opened = aHarness.OpenTable(aName, &r);
  EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  return r == 0 ? opened : nullptr;
}

TEST_F(ServerTableTest, ChildTablesAreBuiltInDescriptorOrderAndFoundByPath) {
  TzvServerRootTable* t = CreateAndOpenFamily(H, u"T");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->ChildCount(), 2);
  TzvServerBaseTable* audit = t->Child(0);
  TzvServerBaseTable* notes = t->Child(1);
  ASSERT_EQ(audit->ChildCount(), 1);
  TzvServerBaseTable* sub = audit->Child(0);
  EXPECT_EQ(audit->Name(), u"Audit");
  EXPECT_EQ(notes->Name(), u"Notes");
  EXPECT_EQ(sub->FullName(), u"T:Audit:Sub");
  EXPECT_EQ(sub->Root(), t);
  EXPECT_EQ(sub->ParentTable(), audit);
  EXPECT_NE(sub->RecordEngine(), nullptr);
  // Each child reaches the root's files through accesses of its own that stamp its dictionary ID on its blocks.
  for (TzvServerBaseTable* child : {audit, notes, sub}) {
    // The table has one file, so each child has one access. It differs from the root's access in
    // its ID, while baMain and baFile lead back to the root's access and file; the root's own
    // access keeps the ID 0.
    ASSERT_EQ(child->BlockAccess().size(), 1u);
    EXPECT_EQ(child->BlockAccess()[0]->baID, child->TableDescriptor()->ID());
    EXPECT_NE(child->BlockAccess()[0]->baID, 0);
    EXPECT_EQ(child->BlockAccess()[0]->baMain, t->BlockAccess()[0]);
    EXPECT_EQ(child->BlockAccess()[0]->baFile, t->MainFile());
  }
  EXPECT_EQ(t->BlockAccess()[0]->baID, 0);

  struct Case {
    const char16_t* path;
    TzvServerBaseTable* from;
    TzvServerBaseTable* found;
  };
  // An empty path or "." stays on the table, ".." goes to the parent, a name goes to a child
  // without regard to case, and ":" separates the steps. "Sub:..:.." from audit goes down to Sub,
  // up to Audit and up again to T.
  const Case found[] = {
      {u"", t, t},           {u"Audit", t, audit},     {u"audit:SUB", t, sub}, {u"Audit:Sub", t, sub},
      {u".:Notes", t, notes}, {u"..", sub, audit},     {u"..:..", sub, t},      {u"..:Notes", audit, notes},
      {u".", audit, audit},  {u"Sub:..:..", audit, t},
  };
  for (const Case& c : found) {
    TzvServerBaseTable* result = nullptr;
    EXPECT_EQ(c.from->GetChild(c.path, result), 0) << zvStringToUtf8(c.path);
    EXPECT_EQ(result, c.found) << zvStringToUtf8(c.path);
  }
  struct Failure {
    const char16_t* path;
    TzvServerBaseTable* from;
    const char16_t* message;
  };
  // The message names the table at which the walk got stuck, not the one it started from. In
  // "Audit:..:..:.." the first ".." is back at T, so the second finds no parent and T is named; in
  // "Audit:Nope" the walk has already reached "T:Audit".
  const Failure failures[] = {
      {u"..", t, u" No parent for table \"T\""},
      {u"Audit:..:..:..", t, u" No parent for table \"T\""},
      {u"x", t, u" No child table called \"x\" in table \"T\""},
      {u"Audit:Nope", t, u" No child table called \"Nope\" in table \"T:Audit\""},
  };
  for (const Failure& f : failures) {
    // Set to a real table beforehand, so the nil expected below proves that a failing search
    // clears its result and does not leave the caller with the old pointer.
    TzvServerBaseTable* result = t;
    EXPECT_EQ(f.from->GetChild(f.path, result), zvrcTableNotFound) << zvStringToUtf8(f.path);
    EXPECT_EQ(result, nullptr) << zvStringToUtf8(f.path);
    EXPECT_EQ(LastMessage(), zvcOrgMessageMarker() + f.message) << zvStringToUtf8(f.path);
  }
  t->Free();
}

// The first unit of a full name is read in place (a cursor asks it of its table to tell a system table): it must be
// FullName's own for root tables of every kind of name and for children at any depth.
TEST_F(ServerTableTest, TheFullNamesFirstUnitIsTheBuiltNamesOwn) {
  TzvServerRootTable* family = CreateAndOpenFamily(H, u"$Family");
  ASSERT_NE(family, nullptr);
  ASSERT_EQ(family->ChildCount(), 2);
  ASSERT_EQ(family->Child(0)->ChildCount(), 1);
  TzvServerRootTable* system = H.NewTable(u"$SYS");
  TzvServerRootTable* plain = H.NewTable(u"Orders");
  TzvServerRootTable* unnamed = H.NewTable(u"");
  TzvServerRootTable* temp = H.NewTable(u"<Temp", TzvTableScope::tsTempGlobal);
  // The array mixes roots of different kinds of name with children one and two levels deep. A
  // child's full name begins with its root's name, so the root decides the first unit at every
  // depth.
  TzvServerBaseTable* const tables[] = {system, plain, unnamed, temp, family, family->Child(0), family->Child(1),
                                        family->Child(0)->Child(0)};
  for (TzvServerBaseTable* table : tables) {
    const TzvString name = table->FullName();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(table->FullNameFirstUnit(), int32_t{name[0]}) << zvStringToUtf8(name);
  }
  EXPECT_EQ(family->Child(0)->Child(0)->FullNameFirstUnit(), int32_t{u'$'}) << "a child of a system table leads with $";
  EXPECT_EQ(unnamed->FullNameFirstUnit(), int32_t{u' '});
  // The loop frees the roots and no child: the children in the array belong to the tree of family,
  // and freeing them here as well would release them twice.
  for (TzvServerRootTable* table : {system, plain, unnamed, temp, family}) table->Free();
}

// ---- file names, read-only files, file IDs and sharing -------------------------------------------------------------

TEST_F(ServerTableTest, AFileNameThatDiffersInCaseGivesTheTableItsSpelling) {
  auto dict = TzvServerTableHarness::NewDictionary();
  H.CreateTable(u"Orders", dict.get())->Free();
  TzvResult r = -1;
  // Opened in a different case, the table takes over the spelling of the file on disk. The new
  // spelling has to reach the name, the full name, the dictionary's base name and the folder's
  // list, which must still hold a single entry for the same object.
  TzvServerRootTable* t = H.OpenTable(u"ORDERS", &r);
  ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(t->srtName(), u"Orders");
  EXPECT_EQ(t->Name(), u"Orders");
  EXPECT_EQ(t->FullName(), u"Orders");
  EXPECT_EQ(t->Dictionary()->BaseName(), u"Orders");
  ASSERT_EQ(H.Folder->sfTables.Count(), 1);
  EXPECT_EQ(H.Folder->sfTables.Strings(0), u"Orders");
  EXPECT_EQ(H.Folder->sfTables.Objects(0), t);
  t->Free();

  // Two files that both match ignoring case: the open refuses to choose and names them.
  fs::copy_file(H.FilePath("Orders.zv1"), H.FilePath("ORDERS.zv1"));
  EXPECT_EQ(H.OpenTable(u"orders", &r), nullptr);
  // An ambiguous name gives the same code as a table that is not found, so the message is what
  // tells them apart. It lists the files by code unit, "ORDERS.zv1" ahead of "Orders.zv1", because
  // "R" sorts before "r".
  EXPECT_EQ(r, zvrcTableNotFound);
  EXPECT_NE(LastMessage().find(u"\"ORDERS.zv1\", \"Orders.zv1\""), TzvString::npos) << zvStringToUtf8(LastMessage());
  // A missing table stays missing.
  EXPECT_EQ(H.OpenTable(u"Nothing", &r), nullptr);
  EXPECT_NE(r, 0);
}

// A dictionary whose table has a second file with the extension "ix".
std::unique_ptr<TzvServerDataDict> TwoFileDictionary() {
  // The main file is number 0 and the added one number 1, so a table named T consists of T.zv1 and
  // T.ix.
  auto dict = TzvServerTableHarness::NewDictionary();
  dict->FilesDescriptor()->AddFile(u"ix");
  return dict;
}

TEST_F(ServerTableTest, AReadOnlyMainFileMakesTheTableReadOnlyAndEveryFileMustAgree) {
  auto dict = TwoFileDictionary();
  TzvResult r = -1;
  TzvServerRootTable* t = H.CreateTable(u"T", dict.get(), {}, TzvTableScope::tsPersistent, &r);
  ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(t->FileCount(), 2);
  EXPECT_TRUE(H.FileExists("T.ix"));
  t->Free();

  const auto perms = [&](const char* aFile, bool aWritable) {
    // Without further options fs::permissions replaces the whole mode, so the writable case has to
    // name the read permission too.
    fs::permissions(H.FilePath(aFile), aWritable ? fs::perms::owner_read | fs::perms::owner_write
                                                 : fs::perms::owner_read);
  };
  perms("T.zv1", false);
  perms("T.ix", false);
  bool readOnly = false;
  // No open mode is passed, so read-only is not asked for here. The table ends up in omReadOnly
  // because its main file cannot be written, and the caller learns of it through the flag.
  t = H.OpenTable(u"T", &r, &readOnly);
  ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  EXPECT_TRUE(readOnly);
  EXPECT_EQ(t->OpenMode(), TzvOpenMode::omReadOnly);
  t->Free();

  // Asked read-only: the same answer with writable files.
  perms("T.zv1", true);
  perms("T.ix", true);
  t = H.OpenTable(u"T", &r, &readOnly, TzvOpenMode::omReadOnly, TzvShareMode::smShareRead);
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(readOnly);
  t->Free();

  // A further file that cannot follow a writable main file fails the open, and nothing stays open.
  perms("T.ix", false);
  // The table object is kept so that it can be opened again after the failure. The flag starts as
  // true and must come back false: the main file is writable and decides the answer even though
  // the open then fails on T.ix.
  TzvServerRootTable* table = H.NewTable(u"T");
  readOnly = true;
  EXPECT_NE(table->srtOpenFiles(nullptr, {}, false, {}, readOnly), 0);
  EXPECT_FALSE(readOnly);
  EXPECT_EQ(table->FileCount(), 0);
  EXPECT_EQ(table->MainFile(), nullptr);
  // The other way round the further file is opened read-only as the main file is: the two agree.
  perms("T.zv1", false);
  perms("T.ix", true);
  // This is the same object that failed just before, so the success also shows that the failed
  // open left neither file held.
  EXPECT_EQ(table->srtOpenFiles(nullptr, {}, false, {}, readOnly), 0) << zvStringToUtf8(LastMessage());
  EXPECT_TRUE(readOnly);
  EXPECT_EQ(table->File(1)->fiOpenMode, TzvOpenMode::omReadOnly);
  table->Free();
  perms("T.zv1", true);
  perms("T.ix", true);
  t = H.OpenTable(u"T", &r);
  EXPECT_EQ(r, 0);
  t->Free();
}

// A table whose rewrite transaction, without the caller's, is an engine transaction of its own.
class TPrivateTransTable : public TzvServerRootTable {
public:
  using TzvServerRootTable::TzvServerRootTable;

protected:
  TzvBaseTransaction* srtCreatePrivateTransaction(TzvBufferManager* aBufferManager) override {
    // Counts the call and leaves the work to the base class, so the transaction is the ordinary
    // one and a test can tell whether the open asked for it.
    ++Created;
    return TzvServerRootTable::srtCreatePrivateTransaction(aBufferManager);
  }

public:
  int Created = 0;
};

TEST_F(ServerTableTest, AChangedFileIDGivesANewGuidThatIsWrittenUnlessReadOnly) {
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvServerRootTable* a = H.CreateTable(u"A", dict.get());
  const TzvGuid original = a->Dictionary()->Guid();
  a->Free();
  // Looks a GUID up through a read-only open, which may change the GUID in memory but writes
  // nothing. Calling it therefore leaves the file as it was, and the same lookup can be used
  // before and after a change.
  const auto guidOf = [&](const TzvString& aName) {
    TzvResult r = -1;
    TzvServerRootTable* t = H.OpenTable(aName, &r, nullptr, TzvOpenMode::omReadOnly, TzvShareMode::smShareRead);
    EXPECT_EQ(r, 0);
    const TzvGuid g = t != nullptr ? t->Dictionary()->Guid() : TzvGuid{};
    if (t != nullptr) t->Free();
    return g;
  };

  // Read-only: the copy gets a new GUID in memory only.
  fs::copy_file(H.FilePath("A.zv1"), H.FilePath("B.zv1"));
  EXPECT_NE(guidOf(u"B"), original);
  EXPECT_EQ(guidOf(u"A"), original);

  // With the caller's transaction: written there.
  {
    TzvServerRootTable* b = H.NewTable(u"B");
    TzvTestTransaction trans(H.Engine->BufferManager());
    bool readOnly = false;
    ASSERT_EQ(b->srtOpenFiles(&trans, {}, false, {}, readOnly), 0) << zvStringToUtf8(LastMessage());
    const TzvGuid changed = b->Dictionary()->Guid();
    EXPECT_NE(changed, original);
    const TzvString id = b->MainFile()->GetFileID();
    // The stored file ID has to be renewed along with the GUID. If it stayed as it was, the next
    // open would find the same mismatch and change the GUID once more.
    EXPECT_EQ(b->Dictionary()->FilesDescriptor()->FileDescriptor(0)->FileID(), id);
    // The change is committed and the table freed before the lookups, so these read the GUID from
    // the file and not from the open table.
    trans.Commit();
    b->Free();
    EXPECT_EQ(guidOf(u"B"), changed);
    EXPECT_EQ(guidOf(u"B"), changed); // the IDs match now: no further change
  }

  // Without one: in a private transaction, committed after the write.
  fs::copy_file(H.FilePath("A.zv1"), H.FilePath("C.zv1"));
  {
    auto* c = zvCreateServerObject<TPrivateTransTable>(H.Folder, u"C", TzvOpenMode::omReadWrite,
                                                       TzvShareMode::smExclusive, TzvTableScope::tsPersistent);
    bool readOnly = false;
    ASSERT_EQ(c->srtOpenFiles(nullptr, {}, false, {}, readOnly), 0) << zvStringToUtf8(LastMessage());
    // With no transaction passed in, the open has to ask for one itself, and exactly once. The
    // lookup after the free then shows that this transaction was committed, for otherwise the file
    // would still hold the old IDs.
    EXPECT_EQ(c->Created, 1);
    const TzvGuid changed = c->Dictionary()->Guid();
    c->Free();
    EXPECT_EQ(guidOf(u"C"), changed);
  }
}

TEST_F(ServerTableTest, ATableHeldExclusivelyElsewhereFailsWithTheOpenMessage) {
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvServerRootTable* held = H.CreateTable(u"T", dict.get());
  ASSERT_NE(held, nullptr);
  // A second folder object on the same directory, as another database server would have.
  TzvString other = H.Temp.PathString();
  other.pop_back();
  // The new folder object has a table list of its own, so a second T is not refused as a duplicate
  // name. The two tables clash where they open the file, which is what this test is about.
  auto* folder = new TzvServerFolder(H.Engine, other, false);
  auto* t = zvCreateServerObject<TzvServerRootTable>(folder, u"T", TzvOpenMode::omReadWrite,
                                                     TzvShareMode::smExclusive, TzvTableScope::tsPersistent);
  bool readOnly = false;
  // The caller gets the code for a table that is not found although the file exists; the message
  // is what says that opening the files failed.
  EXPECT_EQ(t->srtOpenFiles(nullptr, {}, false, {}, readOnly), zvrcTableNotFound);
  EXPECT_EQ(LastMessage(), zvcOrgMessageMarker() + u" Error opening files for root table \"T\"");
  EXPECT_EQ(t->MainFile(), nullptr);
  held->Free();
  // The same object opens once the holder is gone, so the refused attempt left the table in a
  // state from which it can be tried again.
  EXPECT_EQ(t->srtOpenFiles(nullptr, {}, false, {}, readOnly), 0);
  folder->Free(); // frees t
}

// ---- failed creates and passwords ----------------------------------------------------------------------------------

TEST_F(ServerTableTest, AFailedCreateOfAPersistentTableLeavesNoneOfItsFiles) {
  // The second file cannot be made: a folder holds its name.
  fs::create_directory(H.FilePath("T.ix"));
  auto dict = TwoFileDictionary();
  TzvResult r = 0;
  EXPECT_EQ(H.CreateTable(u"T", dict.get(), {}, TzvTableScope::tsPersistent, &r), nullptr);
  EXPECT_EQ(r, zvrcCannotAccessFile); // the file layer's own code comes through
  // T.zv1 is made before the second file fails, so it has to be removed again. The directory that
  // stands in the way was not made by this create and must stay.
  EXPECT_FALSE(H.FileExists("T.zv1"));
  EXPECT_TRUE(fs::is_directory(H.FilePath("T.ix")));
  EXPECT_EQ(H.Folder->sfTables.Count(), 0);
}

TEST_F(ServerTableTest, AFailedCreateBeforeAnyFileDeletesNothingAndATemporaryTableOnlyCloses) {
  // Without an encryption engine a create with a password fails before any file.
  const TzvWithoutBlowfishEngine noEngine;
  // A file of that name that the create never reached stays, for either scope.
  std::ofstream(H.FilePath("T.zv1")) << "not ours";
  for (TzvTableScope scope : {TzvTableScope::tsPersistent, TzvTableScope::tsTempGlobal}) {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvResult r = 0;
    EXPECT_EQ(H.CreateTable(u"T", dict.get(), {u"secret"}, scope, &r), nullptr);
    // The encryption engine is settled before any file is touched, so the two scopes fail alike
    // and the file that was there survives.
    EXPECT_EQ(r, zvrcCapabilityNotSupported);
    EXPECT_TRUE(H.FileExists("T.zv1"));
  }
  EXPECT_EQ(H.Folder->sfInMemoryCount.load(), 0);
  // A temporary table lives in memory: its create never touches a file of the folder.
  auto dict = TzvServerTableHarness::NewDictionary();
  // No password is given, so this create succeeds although the encryption engines are still
  // unregistered; noEngine lives until the end of the test.
  TzvServerRootTable* temp = H.CreateTable(u"T", dict.get(), {}, TzvTableScope::tsTempGlobal);
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(H.Folder->sfInMemoryCount.load(), 1);
  temp->Free();
  std::ifstream in(H.FilePath("T.zv1"));
  std::string text;
  std::getline(in, text);
  // Comparing the text shows more than that the file exists: a create that had emptied or
  // rewritten it would fail here.
  EXPECT_EQ(text, "not ours");
}

TEST_F(ServerTableTest, PasswordsTakeTheStrongestRegisteredEncryptionEngine) {
  {
    // With the table engines' own cipher: a password table is encrypted by the Blowfish/RC4 engine and asks for it.
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvResult r = -1;
    TzvServerRootTable* t = H.CreateTable(u"B", dict.get(), {u"secret"}, TzvTableScope::tsPersistent, &r);
    ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(t->MainFile()->fiEncryptionEngineName, zvcBlowfishRC4EngineName);
    EXPECT_NE(dynamic_cast<TzvBlowfishRC4EncryptionEngine*>(t->MainFile()->fiEncryptionEngine), nullptr);
    EXPECT_EQ(t->srtAuthenticatePassword({u"secret"}), 0);
    EXPECT_EQ(t->srtAuthenticatePassword({u"other"}), zvrcInvalidPassword);
    t->Free();
  }
  // Declared after the block above, which needs the real engine. From here to the end of the test
  // the name "sw5zCbqklxo" is free, so the table of cases can register a test class under it.
  const TzvWithoutBlowfishEngine noEngine;
  // Copies of the test cipher's class, so that they can be unregistered without the test cipher itself.
  static const TzvBaseEncryptionEngine::TzvClass aes256 = TzvXorTestEngine::Class();
  static const TzvBaseEncryptionEngine::TzvClass aes128 = TzvXorTestEngine::Class();
  static const TzvBaseEncryptionEngine::TzvClass blowfish = TzvXorTestEngine::Class();
  struct Case {
    std::vector<const TzvBaseEncryptionEngine::TzvClass*> registered; // 256, 128, sw5z (nil: not registered)
    bool passwords;
    const char16_t* chosen; // nil: the create fails
  };
  // The first three rows take away the strongest engine one at a time, and each time the next one
  // must be chosen. The fourth has none left and fails. The last has all three but no password, so
  // the table gets no engine at all.
  const Case cases[] = {
      {{&aes256, &aes128, &blowfish}, true, u"zvsAesCcm256"},
      {{nullptr, &aes128, &blowfish}, true, u"zvsAesCcm128"},
      {{nullptr, nullptr, &blowfish}, true, u"sw5zCbqklxo"},
      {{nullptr, nullptr, nullptr}, true, nullptr},
      {{&aes256, &aes128, &blowfish}, false, u""},
  };
  const char16_t* names[] = {u"zvsAesCcm256", u"zvsAesCcm128", u"sw5zCbqklxo"};
  int n = 0;
  for (const Case& c : cases) {
    for (size_t i = 0; i < 3; ++i)
      if (c.registered[i] != nullptr) TzvBaseEncryptionEngine::Register(c.registered[i], names[i], false, 0);
    auto dict = TzvServerTableHarness::NewDictionary();
    // Each case creates a table of its own, P0 to P4, so none of them runs into a file left by an
    // earlier one.
    const TzvString name = u"P" + zvIntToDecStr(n++);
    TzvResult r = -1;
    TzvServerRootTable* t = H.CreateTable(name, dict.get(), c.passwords ? TzvUnicodeStrings{u"secret"} : TzvUnicodeStrings{},
                                          TzvTableScope::tsPersistent, &r);
    if (c.chosen == nullptr) {
      EXPECT_EQ(r, zvrcCapabilityNotSupported);
      EXPECT_NE(LastMessage().find(u"No encryption engine is registered"), TzvString::npos);
      EXPECT_FALSE(H.FileExists(zvStringToUtf8(name) + ".zv1"));
    } else {
      ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
      EXPECT_EQ(t->Dictionary()->EncryptionEngine(), c.chosen);
      EXPECT_EQ(t->MainFile()->fiEncryptionEngineName, c.chosen);
      EXPECT_EQ(t->MainFile()->fiEncryptionEngine != nullptr, c.passwords);
      // This holds for the row without passwords too: a table that is not encrypted accepts any
      // password, so 0 alone does not say that a table is protected.
      EXPECT_EQ(t->srtAuthenticatePassword({u"secret"}), 0);
      t->Free();
    }
    // Whatever a case registered is taken out before the next one starts; otherwise the stronger
    // engine of an earlier row would still be found and chosen in a later one.
    for (const auto* cls : c.registered)
      if (cls != nullptr) TzvBaseEncryptionEngine::Unregister(cls);
  }
  // The test cipher's own entries were left alone.
  EXPECT_TRUE(TzvBaseEncryptionEngine::HasEngine(u"xortest", false));
}

// ---- closing -------------------------------------------------------------------------------------------------------

// Table files that journal their closing and can be made to fail it.
std::vector<std::string>* gClosed = nullptr;
// Part of the name of the file whose closing shall fail; while it is empty, no file fails.
std::string gFailClose;
class TRecordingFile : public TzvOverlappedWin32File {
public:
  void CloseFile() override {
    // A file is journalled only if it is open at that moment, so closing it a second time adds no
    // entry and the journal shows the order of the real closes.
    if (gClosed != nullptr && FileIsOpen()) gClosed->push_back(zvStringToUtf8(fs::path(zvStringToUtf8(fiName)).filename().u16string()));
    if (!gFailClose.empty() && zvStringToUtf8(fiName).find(gFailClose) != std::string::npos) {
      // The file is really closed before the exception is thrown. The caller sees a failure, but
      // the handle is gone, which is why the files can be opened again later in the test.
      TzvOverlappedWin32File::CloseFile();
      throw EzvServerException(zvrcCannotAccessFile);
    }
    TzvOverlappedWin32File::CloseFile();
  }
};

TEST_F(ServerTableTest, CloseGoesFromTheLastFileToTheFirstAndSurvivesAFailingFile) {
  // The class used for table files is one global setting. It is saved here and put back at the
  // end, and the table has to be created in between for its files to be of the journalling kind.
  const TzvBaseFile::TzvFileClass saved = TzvBaseFile::TableFileInfoClass;
  TzvBaseFile::TableFileInfoClass = []() -> TzvBaseFile* { return new TRecordingFile(); };
  std::vector<std::string> closed;
  gClosed = &closed;
  auto dict = TwoFileDictionary();
  dict->FilesDescriptor()->AddFile(u"bx");
  TzvServerRootTable* t = H.CreateTable(u"T", dict.get());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->FileCount(), 3);
  // The failing file is the middle one of T.zv1, T.ix and T.bx. T.zv1 is closed after it, so its
  // entry in the journal proves that the exception does not end the loop over the files.
  gFailClose = "T.ix";
  // The exception does not come out of the call, nor does it show in the result: closing reports 0
  // and still drops all files and engines.
  EXPECT_EQ(t->srtCloseFiles(), 0);
  EXPECT_EQ(closed, (std::vector<std::string>{"T.bx", "T.ix", "T.zv1"}));
  EXPECT_EQ(t->FileCount(), 0);
  EXPECT_EQ(t->MainFile(), nullptr);
  EXPECT_EQ(t->StreamEngine(), nullptr);
  EXPECT_EQ(t->RecordEngine(), nullptr);
  // Switched off before the files open again, so that freeing the table closes them without a
  // failure.
  gFailClose.clear();
  // Everything was let go: the files open again.
  bool readOnly = false;
  EXPECT_EQ(t->srtOpenFiles(nullptr, {}, false, {}, readOnly), 0) << zvStringToUtf8(LastMessage());
  t->Free();
  // The journal is a local of this test, so the global pointer must be cleared before it goes out
  // of scope; files closed while the fixture is torn down would otherwise write to a dead vector.
  gClosed = nullptr;
  TzvBaseFile::TableFileInfoClass = saved;
}

// ---- extenders -----------------------------------------------------------------------------------------------------

// Journals the open notifications and the file each names.
class TOpenExtender : public TzvBaseEngineExtender {
public:
  TOpenExtender(TzvExtendableServerObject* aObject, std::vector<std::string>* aJournal)
      : TzvBaseEngineExtender(nullptr, aObject,
                              TzvEngineActions{TzvEngineAction::eaOpenFile, TzvEngineAction::eaOpenFiles}),
        fJournal(aJournal) {}
  // Turns one notification into a text such as "OpenFile:after:T.zv1": the action, whether it came
  // before or after, and the name of any argument that is a file. An action whose arguments hold
  // no file leaves the last part out.
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override {
    std::string entry = aAction == TzvEngineAction::eaOpenFile ? "OpenFile" : "OpenFiles";
    entry += aBefore ? ":before" : ":after";
    for (const TzvEngineArg& a : aArgs)
      if (auto* const* o = std::get_if<TzvObject*>(&a))
        if (auto* f = dynamic_cast<TzvBaseFile*>(*o)) entry += ":" + fs::path(zvStringToUtf8(f->fiName)).filename().string();
    fJournal->push_back(entry);
    return zvrcCapabilityNotSupported; // not used by the open
  }

private:
  std::vector<std::string>* fJournal;
};

TEST_F(ServerTableTest, ExtendersHearEachFileOpenAndTheEndOfTheOpen) {
  auto dict = TwoFileDictionary();
  H.CreateTable(u"T", dict.get())->Free();
  TzvServerRootTable* t = H.NewTable(u"T");
  std::vector<std::string> journal;
  // The extender has to be attached before the open, since notifications sent earlier would not
  // reach it.
  new TOpenExtender(t, &journal); // owned by the table
  bool readOnly = false;
  ASSERT_EQ(t->srtOpenFiles(nullptr, {}, false, {}, readOnly), 0) << zvStringToUtf8(LastMessage());
  // Each file is announced once it is open, the main file first, and the end of the whole open
  // comes last. There is no entry with "before", so an extender cannot count on hearing of an open
  // in advance.
  EXPECT_EQ(journal, (std::vector<std::string>{"OpenFile:after:T.zv1", "OpenFile:after:T.ix", "OpenFiles:after"}));
  t->Free();
}


// ---- special fields ------------------------------------------------------------------------------------------------

class SpecialFieldsTest : public ServerTableTest {
protected:
  void SetUp() override {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    f->AddField(u"Rev", u"", TzvFieldType::zvtRecRev, 0, 0, false);
    f->AddField(u"Ref", u"", TzvFieldType::zvtRefNr, 0, 0, false);
    f->AddField(u"ModLSN", u"", TzvFieldType::zvtInt64, 0, 0, false)->AddDefaultValue(zvNextLSNDefaultValueDescriptorClass);
    // Both LSN fields have the same type and the same kind of default value. Turning off its use
    // on modify is what makes this one the insert LSN and leaves ModLSN as the modify LSN.
    static_cast<TzvNextLSNDefaultValueDescriptor*>(
        f->AddField(u"InsLSN", u"", TzvFieldType::zvtInt64, 0, 0, false)->AddDefaultValue(zvNextLSNDefaultValueDescriptorClass))
        ->SetApplyOnModify(false);
    TzvResult r = -1;
    T = H.CreateTable(u"S", dict.get(), {}, TzvTableScope::tsPersistent, &r);
    ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    Fields = T->FieldsDescriptor();
    // A negative index means that the table did not recognise the field. The calls under test
    // would then leave that field alone, so this is asserted before any test relies on them.
    for (TzvSpecialFieldType k : {TzvSpecialFieldType::sftRecRev, TzvSpecialFieldType::sftRefNr,
                                  TzvSpecialFieldType::sftModifyLSN, TzvSpecialFieldType::sftInsertLSN})
      ASSERT_GE(T->SFI()->sfiFields[static_cast<size_t>(k)], 0);
  }
  void TearDown() override { T->Free(); }

  std::vector<uint8_t> Record() const {
    std::vector<uint8_t> r(static_cast<size_t>(Fields->RecordLength()) + 4);
    Fields->InitRecord(r.data());
    return r;
  }
  // Field values by name; std::nullopt is NULL.
  std::optional<int64_t> Get(const std::vector<uint8_t>& aRecord, const char16_t* aField) const {
    const int32_t i = Fields->GetFieldFromName(aField);
    bool isNull = false;
    int64_t v = 0;
    // A RecRev field holds 32 bits, the other fields read here 64. It is read into a variable of
    // its own size and then widened; read straight into v, it would fill just part of it.
    if (Fields->FieldDescriptor(i)->FieldType() == TzvFieldType::zvtRecRev) {
      int32_t v32 = 0;
      Fields->GetRecordField(i, aRecord.data(), isNull, &v32);
      v = v32;
    } else {
      Fields->GetRecordField(i, aRecord.data(), isNull, &v);
    }
    if (isNull) return std::nullopt;
    return v;
  }
  void Set(std::vector<uint8_t>& aRecord, const char16_t* aField, std::optional<int64_t> aValue) const {
    const int32_t i = Fields->GetFieldFromName(aField);
    if (!aValue) {
      Fields->SetRecordFieldNull(i, aRecord.data(), true);
    } else if (Fields->FieldDescriptor(i)->FieldType() == TzvFieldType::zvtRecRev) {
      const auto v32 = static_cast<int32_t>(*aValue);
      Fields->SetRecordField(i, aRecord.data(), &v32);
    } else {
      Fields->SetRecordField(i, aRecord.data(), &*aValue);
    }
  }

  TzvServerRootTable* T = nullptr;
  TzvFieldsDescriptor* Fields = nullptr;
};

// Hands out a new LSN on every call, as a cursor in a transaction does.
class TzvAdvancingLSNCursor : public TzvTestTableCursor {
public:
  bool stclGetNextLSN(TzvLSN& aLSN) override {
    // Handing out a different number each time exposes a second request: if the two LSN fields
    // were filled from separate calls, one would get 40 and the other 41.
    aLSN = NextLSN++;
    return true;
  }
};

TEST_F(SpecialFieldsTest, InsertValues) {
  // The silent cursor is given no next LSN. The LSN fields must then become 1, the same value as
  // with no cursor at all.
  TzvTestTableCursor supplying, silent;
  supplying.NextLSN = 77;
  TzvAdvancingLSNCursor advancing;
  advancing.NextLSN = 40;
  struct Case {
    const char* what;
    TzvServerTableCursorLink* cursor;
    int64_t lsn;
  };
  for (const Case& c : {Case{"cursor with a next LSN", &supplying, 77}, Case{"cursor without one", &silent, 1},
                        Case{"no cursor", nullptr, 1}, Case{"both fields from one LSN", &advancing, 40}}) {
    std::vector<uint8_t> rec = Record();
    // Filled with a number first, so the NULL expected below must come from the init call and not
    // from the state of a new record.
    Set(rec, u"Ref", 123);
    T->sbtInitLSNFields(c.cursor, rec.data());
    T->sbtInitRecRevField(rec.data());
    T->sbtInitRefNrField(rec.data());
    EXPECT_EQ(Get(rec, u"ModLSN"), c.lsn) << c.what;
    EXPECT_EQ(Get(rec, u"InsLSN"), c.lsn) << c.what;
    EXPECT_EQ(Get(rec, u"Rev"), 0) << c.what;
    EXPECT_EQ(Get(rec, u"Ref"), std::nullopt) << c.what;
  }
  // A RecRev that is set stays; a nil record is left alone.
  std::vector<uint8_t> rec = Record();
  // The init call gives a RecRev of 0 just where the record has none; a value that is already
  // there is kept, in contrast to Ref, which is cleared even when set.
  Set(rec, u"Rev", 9);
  T->sbtInitRecRevField(rec.data());
  EXPECT_EQ(Get(rec, u"Rev"), 9);
  // These calls have no result to compare: the test passes if a nil record is not touched.
  T->sbtInitLSNFields(&supplying, nullptr);
  T->sbtInitRecRevField(nullptr);
  T->sbtInitRefNrField(nullptr);
}

TEST_F(SpecialFieldsTest, LSNAndRecRevChecks) {
  TzvTestTableCursor supplying, silent;
  supplying.NextLSN = 500;
  using O = std::optional<int64_t>;
  struct Case {
    const char* what;
    O storedMod, storedIns, newMod, newIns;
    bool ignoreClient;
    TzvServerTableCursorLink* cursor;
    TzvResult result;
    O afterMod, afterIns;
  };
  // A cursor that supplies an LSN gives the new modify LSN, here 500. Without one it is the stored
  // value plus 1, so 10 becomes 11, and a stored NULL counts as 0 and becomes 1. The insert LSN is
  // not renewed; it must match the stored one, or is replaced by it when the client's values are
  // ignored.
  const Case cases[] = {
      {"unchanged, cursor LSN", 10, 4, 10, 4, false, &supplying, 0, 500, 4},
      {"unchanged, no cursor LSN", 10, 4, 10, 4, false, &silent, 0, 11, 4},
      {"NULL counts as 0", std::nullopt, std::nullopt, 0, std::nullopt, false, nullptr, 0, 1, std::nullopt},
      {"modify LSN changed", 10, 4, 9, 4, false, &supplying, zvrcRecordChanged, 9, 4},
      {"insert LSN changed", 10, 4, 10, 5, false, &supplying, zvrcRecordChanged, 500, 5},
      {"client ignored: the stored insert LSN stays", 10, 4, 3, 99, true, nullptr, 0, 11, 4},
      {"client ignored, nothing stored", 10, std::nullopt, 3, 99, true, nullptr, 0, 11, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> stored = Record(), rec = Record();
    // The first record stands for the one in the table, the second for the one a client sends to
    // replace it. The check compares the two and writes its results into the second.
    Set(stored, u"ModLSN", c.storedMod);
    Set(stored, u"InsLSN", c.storedIns);
    Set(rec, u"ModLSN", c.newMod);
    Set(rec, u"InsLSN", c.newIns);
    EXPECT_EQ(T->sbtCheckLSNFields(c.cursor, stored.data(), c.ignoreClient, rec.data()), c.result) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(LastMessage(), u"Couldn't perform the edit because another user changed the record.") << c.what;
    }
    // The modify LSN is checked and written before the insert LSN is looked at. In the row where
    // the insert LSN differs, the record therefore already holds 500 when the call fails; a
    // refused record is not restored and should not be used further.
    EXPECT_EQ(Get(rec, u"ModLSN"), c.afterMod) << c.what;
    EXPECT_EQ(Get(rec, u"InsLSN"), c.afterIns) << c.what;
  }

  struct RevCase {
    const char* what;
    O stored, given;
    bool ignoreClient;
    TzvResult result;
    O after;
  };
  // The new RecRev is computed from the stored one: 4 becomes 5 and NULL, counted as 0, becomes 1.
  // With the client ignored, its 1 does not matter and the result is again 5. A refused record
  // keeps the 3 it came with.
  const RevCase revCases[] = {
      {"unchanged", 4, 4, false, 0, 5},
      {"NULL counts as 0", std::nullopt, std::nullopt, false, 0, 1},
      {"changed", 4, 3, false, zvrcRecordChanged, 3},
      {"client ignored", 4, 1, true, 0, 5},
  };
  for (const RevCase& c : revCases) {
    std::vector<uint8_t> stored = Record(), rec = Record();
    Set(stored, u"Rev", c.stored);
    Set(rec, u"Rev", c.given);
    EXPECT_EQ(T->sbtCheckRecRevField(stored.data(), rec.data(), c.ignoreClient), c.result) << c.what;
    EXPECT_EQ(Get(rec, u"Rev"), c.after) << c.what;
  }
}

TEST_F(SpecialFieldsTest, RefNrCheck) {
  using O = std::optional<int64_t>;
  // The value is 5 times 2 to the 32nd plus 7, which is 21474836487. Cut to 32 bits anywhere on
  // the way it would become 7, so the comparisons below would notice.
  const TzvRefNr real = (TzvRefNr(5) << 32) | 7; // above 32 bits
  struct Case {
    const char* what;
    O stored, given;
    bool ignoreClient;
    TzvResult result;
    O after;
  };
  const Case cases[] = {
      {"both NULL: the real number is written", std::nullopt, std::nullopt, false, 0, real},
      {"the same number", real, real, false, 0, real},
      {"NULL stored stands for the real number", std::nullopt, real, false, 0, real},
      {"client changed it", real, 42, false, zvrcInvalidModifyRequest, 42},
      {"client ignored: the real number is written", real, 42, true, 0, real},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> stored = Record(), rec = Record();
    Set(stored, u"Ref", c.stored);
    Set(rec, u"Ref", c.given);
    // The record number of the row is passed as the last argument and is the authority: it is
    // written when the client's value agrees or is ignored, and stands in for a stored NULL. A
    // refused record keeps the client's 42.
    EXPECT_EQ(T->sbtCheckRefNrField(stored.data(), rec.data(), c.ignoreClient, real), c.result) << c.what;
    EXPECT_EQ(Get(rec, u"Ref"), c.after) << c.what;
  }
  std::vector<uint8_t> stored = Record(), rec = Record();
  Set(stored, u"Ref", real);
  Set(rec, u"Ref", 42);
  ASSERT_EQ(T->sbtCheckRefNrField(stored.data(), rec.data(), false, real), zvrcInvalidModifyRequest);
  EXPECT_EQ(LastMessage(), u"Invalid modify request. RefNr has changed.\r\nExpected: [21474836487]\r\nFound: [42]");
  // Nothing for a nil record.
  EXPECT_EQ(T->sbtCheckRefNrField(stored.data(), nullptr, false, real), 0);
  EXPECT_EQ(T->sbtCheckLSNFields(nullptr, stored.data(), false, nullptr), 0);
  EXPECT_EQ(T->sbtCheckRecRevField(stored.data(), nullptr, false), 0);
}

TEST_F(ServerTableTest, ATableWithoutSpecialFieldsIsLeftAlone) {
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvServerRootTable* t = H.CreateTable(u"Plain", dict.get());
  // Both buffers are filled with the same arbitrary byte. As the table has none of the special
  // fields, the calls have nothing to read or write in them, and any byte they did change would
  // show in the final comparison.
  std::vector<uint8_t> stored(static_cast<size_t>(t->FieldsDescriptor()->RecordLength()) + 4, 0xAB);
  std::vector<uint8_t> rec = stored;
  t->sbtInitLSNFields(nullptr, rec.data());
  t->sbtInitRecRevField(rec.data());
  t->sbtInitRefNrField(rec.data());
  EXPECT_EQ(t->sbtCheckLSNFields(nullptr, stored.data(), false, rec.data()), 0);
  EXPECT_EQ(t->sbtCheckRecRevField(stored.data(), rec.data(), false), 0);
  EXPECT_EQ(t->sbtCheckRefNrField(stored.data(), rec.data(), false, 1), 0);
  EXPECT_EQ(rec, stored);
  t->Free();
}

// ---- statistics, LSN and destruction -------------------------------------------------------------------------------

TEST_F(ServerTableTest, StatsFillEveryField) {
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvServerRootTable* t = H.CreateTable(u"Stats", dict.get());
  // These variables serve as identities: the cursors are given their addresses, and the equal
  // values do not matter.
  const int db1 = 0, db2 = 0, session = 0;
  std::vector<TzvTestTableCursor*> cursors;
  // Three cursors, two of them on the same database and all in one session, so the counts of
  // cursors, databases and sessions come out as 3, 2 and 1 and cannot be mistaken for one another.
  for (const int* db : {&db1, &db1, &db2}) {
    cursors.push_back(new TzvTestTableCursor());
    cursors.back()->Database = db;
    cursors.back()->Session = &session;
    t->sbtLinkCursor(cursors.back());
  }
  TzvServerTableStats stats;
  // Stale values are put in first, so the checks prove that the call overwrites the structure and
  // does not add to what it finds.
  stats.stsMainFileName = u"stale";
  stats.stsOpenBySessions = 99;
  t->sbtGetStats(nullptr, stats);
  std::unique_ptr<TzvBaseFileHeaderAccess, void (*)(TzvBaseFileHeaderAccess*)> header(
      t->BlockAccess()[0]->HeaderAccess(nullptr, false), [](TzvBaseFileHeaderAccess* a) { a->Free(); });
  EXPECT_EQ(stats.stsUsedBlocks, header->GetUsedBlocks());
  EXPECT_GT(stats.stsUsedBlocks, 0u);
  EXPECT_EQ(stats.stsAvailableBlocks, header->GetAvailableBlocks());
  EXPECT_EQ(stats.stsHeaderSignature, zvBlockField<uint32_t>(zvcHeaderSignatureV2.data(), 0));
  EXPECT_EQ(stats.stsMainFileName, t->MainFile()->FileName());
  EXPECT_EQ(stats.stsMainFileSize, static_cast<int64_t>(fs::file_size(H.FilePath("Stats.zv1"))));
  EXPECT_EQ(stats.stsFileVersion, 30000);
  EXPECT_EQ(stats.stsOpenCursors, 3);
  EXPECT_EQ(stats.stsOpenByDatabases, 2);
  EXPECT_EQ(stats.stsOpenBySessions, 1);
  EXPECT_EQ(stats.stsNamedStreamCount, 1u); // "$TableName"
  EXPECT_EQ(t->sbtCurrentLSN(nullptr), t->BlockAccess()[0]->baGetCurrentLSN(nullptr));
  // The portal must be free again after the statistics and the LSN were read; a count left behind
  // would mean that the table is still held.
  EXPECT_EQ(t->srtContentPortal.PortalCount(), TzvInternalReadWritePortal::zvPortalFree);
  delete cursors[1]; // leaves the list itself
  EXPECT_EQ(t->CursorCount(), 2);
  t->Free(); // frees the other two
}

// The cursor count is read without the list's padlock. Four threads link cursors and hand each to the next thread,
// which unlinks it (a cursor closed on another thread than the one that opened it), while a fifth reads the count:
// it never leaves the range the list can have, and ends exact.
TEST_F(ServerTableTest, TheCursorCountStaysExactWhileThreadsLinkAndCloseEachOthersCursors) {
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvServerRootTable* t = H.CreateTable(u"Counted", dict.get());
  constexpr int cThreads = 4, cCursors = 300;
  // The outer vector gets its full size before any thread starts, and each thread appends to its
  // own inner vector, so the threads need no lock of their own and contend for the table's list
  // alone.
  std::vector<std::vector<TzvTestTableCursor*>> made(cThreads);
  std::atomic<int> linked{0};
  std::atomic<bool> done{false}, outOfRange{false};
  std::thread reader([&] {
    while (!done.load()) {
      // The reader runs through both phases, the linking and the closing. A count below 0 or above
      // 4 times 300, that is 1200, is one the list cannot have, however the threads interleave.
      const int32_t n = t->CursorCount();
      if (n < 0 || n > cThreads * cCursors) outOfRange = true;
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < cThreads; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < cCursors; ++n) {
        made[static_cast<size_t>(i)].push_back(new TzvTestTableCursor());
        t->sbtLinkCursor(made[static_cast<size_t>(i)].back());
      }
      linked.fetch_add(1);
    });
  // All linking threads are joined before the second phase begins, so the vectors are complete and
  // visible to the threads that take them over.
  for (std::thread& th : threads)
    th.join();
  threads.clear();
  EXPECT_EQ(t->CursorCount(), cThreads * cCursors);
  // Thread i takes the cursors of thread i + 1, and thread 3 those of thread 0. Each vector is
  // thus emptied by exactly one thread, and no cursor is freed twice.
  for (int i = 0; i < cThreads; ++i)
    threads.emplace_back([&, i] {
      // The next thread's cursors: every other one closed by its destructor, the rest unlinked and then freed.
      std::vector<TzvTestTableCursor*>& theirs = made[static_cast<size_t>((i + 1) % cThreads)];
      for (size_t n = 0; n < theirs.size(); ++n) {
        if (n % 2 == 0) {
          delete theirs[n];
        } else {
          // Unlinked by hand first, the cursor is no longer in the list when its destructor runs.
          // The destructor must notice that, or the count would go down twice for one cursor and
          // end below 0.
          t->sbtUnlinkCursor(theirs[n]);
          delete theirs[n];
        }
      }
    });
  for (std::thread& th : threads)
    th.join();
  // Set before the reader is joined, since its loop ends on this flag alone and the join would
  // otherwise wait forever.
  done = true;
  reader.join();
  EXPECT_FALSE(outOfRange.load());
  EXPECT_EQ(linked.load(), cThreads);
  EXPECT_EQ(t->CursorCount(), 0);
  // The count can be read apart from the list itself, so both are checked: a count of 0 would not
  // show a cursor still hanging in the list.
  EXPECT_EQ(t->CursorsHead(), nullptr);
  t->Free();
}

TEST_F(ServerTableTest, DestructionFreesTheCursorsTailFirstAndLeavesTheLists) {
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvServerRootTable* t = H.CreateTable(u"T", dict.get());
  std::vector<int> freed;
  // Linked in the order 1, 2, 3. Each cursor notes its tag as it is freed, so 3, 2, 1 shows that
  // the table starts from the one linked last.
  for (int tag : {1, 2, 3})
    t->sbtLinkCursor(new TzvTestTableCursor(tag, &freed));
  // The table is put on the engine's list of inactive tables so that its destruction has to take
  // it off; an entry left there would point to freed memory.
  H.Engine->seInactiveTableAppend(t);
  ASSERT_EQ(H.Engine->InactiveTablesCount(), 1);
  const int32_t tables = H.Engine->seTableCount.load();
  t->Free();
  EXPECT_EQ(freed, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(H.Engine->InactiveTablesCount(), 0);
  EXPECT_EQ(H.Folder->sfTables.Count(), 0);
  EXPECT_EQ(H.Engine->seTableCount.load(), tables - 1);
  // The files were closed and released: the table opens again.
  TzvResult r = -1;
  TzvServerRootTable* again = H.OpenTable(u"T", &r);
  EXPECT_EQ(r, 0);
  if (again != nullptr) again->Free();
}


TEST(ServerEngineTablesTest, DeactivatingTheEngineClosesOpenTablesBeforeTheBlockCache) {
  TzvServerTableHarness h;
  auto dict = TzvServerTableHarness::NewDictionary();
  ASSERT_NE(h.CreateTable(u"T", dict.get()), nullptr);
  std::vector<int> freed;
  // Asserted before the first entry is fetched, because index 0 exists only in a list that is not
  // empty.
  ASSERT_EQ(h.Folder->sfTables.Count(), 1);
  static_cast<TzvServerRootTable*>(h.Folder->sfTables.Objects(0))->sbtLinkCursor(new TzvTestTableCursor(1, &freed));
  h.Folder = nullptr; // the engine owns it from here
  // Deactivating the engine frees its folders, through them the tables and with those their
  // cursors. The cursor's tag in the journal and the two counts at 0 show that the whole chain has
  // run by the time this call returns.
  h.Engine->ChangeState(TzvState::zvsInactive);
  EXPECT_EQ(freed, std::vector<int>{1});
  EXPECT_EQ(h.Engine->seFolderCount.load(), 0);
  EXPECT_EQ(h.Engine->seTableCount.load(), 0);
}

} // namespace
