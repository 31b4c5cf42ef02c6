// Server tables: naming and the folder's table list, creating and opening the files, child tables, file names,
// read-only files, file IDs, sharing, failed creates, passwords, closing, extenders, special fields, statistics and
// destruction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsdFakeEngine.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvseStaticRecordEngine.h"
#include "zvsrBlobEngine.h"
#include "zvsrEncryptionEngineBase.h"
#include "zvsrIndicesEngine.h"
#include "zvsrServerTableHarness.h"
#include "zvsrTestCipher.h"
#include "zvsrTestDoubles.h"

namespace fs = std::filesystem;

namespace {

TzvString LastMessage() {
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  return message;
}

class ServerTableTest : public ::testing::Test {
protected:
  TzvServerTableHarness H;
};

// ---- naming, folder list and counts --------------------------------------------------------------------------------

TEST_F(ServerTableTest, UnnamedTablesGetALeadingBlankTheHandleAndAGrowingSequence) {
  TzvServerRootTable* a = H.NewTable(u"");
  TzvServerRootTable* b = H.NewTable(u"");
  const TzvString prefixA = u" UnnamedTable_" + zvIntToDecStr(static_cast<unsigned long long>(a->PersistentHandle())) + u"_";
  const TzvString prefixB = u" UnnamedTable_" + zvIntToDecStr(static_cast<unsigned long long>(b->PersistentHandle())) + u"_";
  ASSERT_EQ(a->srtName().rfind(prefixA, 0), 0u) << zvStringToUtf8(a->srtName());
  ASSERT_EQ(b->srtName().rfind(prefixB, 0), 0u) << zvStringToUtf8(b->srtName());
  const long long seqA = std::stoll(zvStringToUtf8(a->srtName().substr(prefixA.size())));
  const long long seqB = std::stoll(zvStringToUtf8(b->srtName().substr(prefixB.size())));
  EXPECT_EQ(seqB, seqA + 1);
  EXPECT_EQ(a->FullName(), a->srtName());
  EXPECT_EQ(a->Name(), a->srtName());
  a->Free();
  b->Free();
}

TEST_F(ServerTableTest, TablesKeepTheFolderListTheInMemoryCountAndTheEngineCount) {
  const int32_t tablesBefore = H.Engine->seTableCount.load();
  TzvServerRootTable* orders = H.NewTable(u"Orders");
  TzvServerRootTable* temp = H.NewTable(u"<Temp", TzvTableScope::tsTempGlobal);
  TzvServerRootTable* items = H.NewTable(u"items");
  EXPECT_EQ(H.Engine->seTableCount.load(), tablesBefore + 3);
  EXPECT_EQ(H.Folder->sfInMemoryCount.load(), 1);
  // Sorted, names ignoring case; the object is the table.
  ASSERT_EQ(H.Folder->sfTables.Count(), 3);
  EXPECT_EQ(H.Folder->sfTables.Strings(0), u"<Temp");
  EXPECT_EQ(H.Folder->sfTables.Strings(1), u"items");
  EXPECT_EQ(H.Folder->sfTables.Strings(2), u"Orders");
  EXPECT_EQ(H.Folder->sfTables.Objects(H.Folder->sfTables.IndexOf(u"ORDERS")), orders);
  // A second table of the same name (in any case) is refused and leaves nothing behind.
  TzvResult code = 0;
  try {
    H.NewTable(u"ORDERS");
  } catch (const EzvBaseException& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, zvrcNameNotUnique);
  EXPECT_EQ(H.Folder->sfTables.Count(), 3);
  EXPECT_EQ(H.Engine->seTableCount.load(), tablesBefore + 3);

  temp->Free();
  EXPECT_EQ(H.Folder->sfInMemoryCount.load(), 0);
  orders->Free();
  EXPECT_EQ(H.Folder->sfTables.Count(), 1);
  EXPECT_EQ(H.Engine->seTableCount.load(), tablesBefore + 1);
  items->Free();
  EXPECT_EQ(H.Engine->seTableCount.load(), tablesBefore);
}

TEST(ServerFolderTest, DestructionFreesTheOpenTablesTheLastFirst) {
  std::vector<std::string> freed;
  struct TRecordingTable : TzvServerRootTable {
    TRecordingTable(TzvServerFolder* aFolder, const TzvString& aName, std::vector<std::string>* aFreed)
        : TzvServerRootTable(aFolder, aName, TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                             TzvTableScope::tsPersistent),
          fFreed(aFreed) {}
    ~TRecordingTable() override { fFreed->push_back(zvStringToUtf8(srtName())); }
    std::vector<std::string>* fFreed;
  };
  {
    TzvServerTableHarness h;
    for (const char16_t* name : {u"b", u"C", u"a"})
      new TRecordingTable(h.Folder, name, &freed);
    h.Folder->Free();
    h.Folder = nullptr;
    EXPECT_EQ(h.Engine->seTableCount.load(), 0);
  }
  EXPECT_EQ(freed, (std::vector<std::string>{"C", "b", "a"}));
}

// ---- creating and opening ------------------------------------------------------------------------------------------

TEST_F(ServerTableTest, CreateThenOpenRoundTripsTheDictionaryAndTheTableName) {
  auto dict = TzvServerTableHarness::NewDictionary();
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
  const TzvGuid guid = t->Dictionary()->Guid();
  t->Free();

  bool readOnly = true;
  t = H.OpenTable(u"Orders", &r, &readOnly);
  ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  EXPECT_FALSE(readOnly);
  EXPECT_EQ(t->Dictionary()->Guid(), guid);
  EXPECT_EQ(t->Dictionary()->FieldsDescriptor()->FieldCount(), 2);
  EXPECT_EQ(t->Dictionary()->FieldsDescriptor()->OriginalFieldCount(), 2);
  EXPECT_TRUE(t->Dictionary()->ReadOnly());
  // "Static" names the same class as "sw5zCbqklxo".
  EXPECT_NE(dynamic_cast<TzvStaticRecordEngine*>(t->RecordEngine()), nullptr);
  EXPECT_NE(t->IndicesEngine(), nullptr);
  ASSERT_NE(t->StreamEngine(), nullptr);
  // "$TableName" holds the name as the typed writer wrote it.
  TzvMemoryStream stored, expected;
  ASSERT_EQ(t->StreamEngine()->ReadNamedStream(nullptr, u"$TableName", &stored), 0);
  {
    TzvWriter w(expected);
    w.WriteString(TzvString(u"Orders"));
    w.FlushBuffer();
  }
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
  dict->RecordDescriptor()->SetRecordEngine(u"NoSuchEngine");
  TzvResult r = 0;
  EXPECT_EQ(H.CreateTable(u"Bad", dict.get(), {}, TzvTableScope::tsPersistent, &r), nullptr);
  EXPECT_EQ(r, zvrcSubEngineNotSupported);
  EXPECT_FALSE(H.FileExists("Bad.zv1"));

  // A file whose dictionary names an engine that is no longer registered.
  dict = TzvServerTableHarness::NewDictionary();
  H.CreateTable(u"Good", dict.get())->Free();
  TzvBaseSubEngine::UnregisterEngineClass(&TzvStaticRecordEngine::zvClassInfo);
  TzvServerRootTable* t = H.NewTable(u"Good");
  bool readOnly = false;
  r = t->srtOpenFiles(nullptr, {}, false, {}, readOnly);
  zvseRegisterStaticRecordEngine();
  EXPECT_EQ(r, zvrcSubEngineNotSupported);
  EXPECT_NE(LastMessage().find(u"Unknown Record engine: \"Static\""), TzvString::npos) << zvStringToUtf8(LastMessage());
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
  EXPECT_NE(t->RecordEngine(), nullptr);
  EXPECT_EQ(t->IndicesEngine(), nullptr);
  EXPECT_EQ(t->InternalIndicesEngine(), nullptr);
  EXPECT_EQ(t->FulltextEngine(), nullptr);
  EXPECT_EQ(t->srtCloseFiles(), 0); // nil engines are skipped
  t->Free();
}

} // namespace
