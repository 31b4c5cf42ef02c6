// The folder's transaction manager: the next LSN across restarts ("zvTrans.cfg" and the table files), read-only and
// in-memory folders, and the journal of fail-safe transactions.
#include "zvsrServerTransaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllEndian.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTestUtils.h"

namespace {

// A journal that shows the file it was made for.
class TNamedJournal : public TzvBaseJournalEngine {
public:
  using TzvBaseJournalEngine::TzvBaseJournalEngine;
  // The three overrides are empty because these tests only create a journal and look at its name;
  // no transaction ever commits through it.
  void PrepareJournal() override {}
  void AddBlock(TzvBaseTransaction*, TzvReadOnlyBlock*) override {}
  void FinalizeJournal() override {}
  const TzvString& FileName() const { return bjeFileName; }
};

// Has the signature that the class info below takes as its factory, so CreateJournal can build a
// TNamedJournal knowing nothing but the registered class.
TzvBaseJournalEngine* NewNamedJournal(const TzvString& aFileName) {
  return new TNamedJournal(aFileName);
}
const TzvJournalEngineClassInfo kNamedJournalClass(u"TNamedJournal", &TzvBaseJournalEngine::zvClassInfo,
                                                   &NewNamedJournal);

// Each test gets a new data directory and a stopped engine. The members depend on their order:
// fData is built from fTemp, and fEngine comes last so that it is destroyed before the directory
// it works in.
class TransactionMgrTest : public ::testing::Test {
protected:
  void SetUp() override { fEngine.reset(NewEngine({})); }
  void TearDown() override {
    fEngine.reset();
    // The journal class is set through a free function, not on an engine, so it would outlive the
    // test. The journal test starts by expecting that none is configured.
    zvSetJournalEngineClass(nullptr);
  }

  // The caller owns the result and has to end it by switching to zvsInactive and then calling
  // Free, as TEngineGuard and the deleter of fEngine do.
  TzvServerEngine* NewEngine(TzvServerEngineOptions aOptions) {
    auto* e = new TzvServerEngine(nullptr);
    e->SetMaxRAM(64);
    e->SetTempStoreSize(0);
    e->SetTempStorePath(fTemp.PathString());
    e->SetOptions(aOptions);
    e->ChangeState(TzvState::zvsStopped);
    return e;
  }
  // Declare the guard before any folder opened on its engine: locals are destroyed in reverse
  // order, so the folder still finds its engine while it closes.
  struct TEngineGuard {
    TzvServerEngine* e;
    ~TEngineGuard() {
      e->ChangeState(TzvState::zvsInactive);
      e->Free();
    }
  };
  // A folder of the engine on the data directory (or on aPath).
  TOwned<TzvServerFolder> Open(TzvServerEngine* aEngine = nullptr, const TzvString& aPath = TzvString()) {
    TzvServerEngine* e = aEngine != nullptr ? aEngine : fEngine.get();
    return TOwned<TzvServerFolder>(new TzvServerFolder(e, aPath.empty() ? Data() : aPath, false));
  }
  TzvString Data() const { return zvUtf8ToString(fData); }
  // Plain concatenation is enough because fData ends with a slash.
  std::string File(const std::string& aName) const { return fData + aName; }

  // A table file whose block 0 carries aLSN at offset 8.
  void WriteTable(const std::string& aName, TzvLSN aLSN, std::size_t aSize = 64) {
    std::vector<uint8_t> bytes(aSize, 0);
    // The LSN occupies bytes 8 to 15, so a file needs 16 bytes to hold it. A shorter one, such as
    // the 12-byte "d.zv1", is written as zeros only and its LSN never reaches the disk.
    if (aSize >= 16) {
      std::memcpy(bytes.data(), "TST!", 4);
      zvWriteUInt64LE(bytes.data() + 8, static_cast<uint64_t>(aLSN));
    }
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a folder scans it.
    std::ofstream(File(aName), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // With a size of 12 the value still fills the first 8 bytes and four zeros follow. A reader that
  // ignored the size would therefore find 7000, which is what the last restore case rules out.
  void WriteConfig(uint64_t aValue, std::size_t aSize = 8) {
    std::vector<uint8_t> bytes(aSize, 0);
    if (aSize >= 8) zvWriteUInt64LE(bytes.data(), aValue);
    std::ofstream(File("zvTrans.cfg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The stored value, nil when the file is missing or not 8 bytes long.
  std::optional<uint64_t> StoredConfig() const {
    // Also called while a folder is open, so the manager's open file must admit a second reader.
    std::ifstream in(File("zvTrans.cfg"), std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != 8) return std::nullopt;
    return zvReadUInt64LE(bytes.data());
  }

  TzvTestTempFolder fTemp{"zvsrTransMgr"};
  std::string fData = [this] {
    std::filesystem::create_directories(fTemp.File("data"));
    return fTemp.File("data/");
  }();
  std::unique_ptr<TzvServerEngine, void (*)(TzvServerEngine*)> fEngine{nullptr, [](TzvServerEngine* e) {
                                                                         if (e == nullptr) return;
                                                                         e->ChangeState(TzvState::zvsInactive);
                                                                         e->Free();
                                                                       }};
};

// The expected value is the largest of 1, the highest table LSN plus 1, and the stored value.
// Tables at 10 and 300 give 301; a table at 300 with 1000 stored gives 1000; a table at 100 with 5
// stored gives 101.
TEST_F(TransactionMgrTest, RestoredNextLSNIsAboveEveryStoredLSN) {
  struct TTable {
    std::string Name;
    TzvLSN LSN;
    std::size_t Size;
  };
  struct TCase {
    const char* Name;
    std::vector<TTable> Tables;
    // The value and the size of the file to write; without a pair no file is written.
    std::optional<std::pair<uint64_t, std::size_t>> Config;
    TzvLSN Expected;
  };
  const TCase cases[] = {
      {"new folder", {}, std::nullopt, 1},
      {"table files of any letter case; other files and short ones skipped",
       {{"a.zv1", 10, 64}, {"B.ZV1", 300, 64}, {"c.txt", 9999, 64}, {"d.zv1", 9999, 12}},
       std::nullopt,
       301},
      {"the stored value above the tables", {{"a.zv1", 300, 64}}, std::make_pair(1000, 8), 1000},
      {"a table above the stored value, however new the file", {{"a.zv1", 100, 64}}, std::make_pair(5, 8), 101},
      {"a file of another size is not read", {{"a.zv1", 40, 64}}, std::make_pair(7000, 12), 41},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Files left from an earlier case would raise the result: "B.ZV1" with 300 would turn the
    // expected 101 into 301.
    std::filesystem::remove_all(fData);
    std::filesystem::create_directories(fData);
    for (const TTable& t : c.Tables)
      WriteTable(t.Name, t.LSN, t.Size);
    if (c.Config) WriteConfig(c.Config->first, c.Config->second);
    // A new engine for each case, since one that had already reached 1000 could meet the later
    // lower bounds by itself.
    TEngineGuard engine{NewEngine({})};
    {
      TOwned<TzvServerFolder> folder = Open(engine.e);
      TzvServerTransactionMgr* mgr = folder->stTransManager;
      ASSERT_NE(mgr, nullptr);
      EXPECT_EQ(mgr->RestoredNextLSN(), c.Expected);
      EXPECT_FALSE(folder->ReadOnly());
      ASSERT_NE(mgr->stmConfigFile, nullptr);
      EXPECT_TRUE(mgr->stmConfigFile->FileIsOpen()) << "kept open for the folder's life";
      // Stored at once, above what the cache hands out next.
      const std::optional<uint64_t> stored = StoredConfig();
      ASSERT_TRUE(stored.has_value()) << "exactly 8 bytes";
      // A lower bound only: for an expected 301 any stored value from 301 up passes.
      EXPECT_GT(*stored, static_cast<uint64_t>(c.Expected) - 1);
      EXPECT_GT(engine.e->BufferManager()->NextLSN(), c.Expected - 1);
      for (const TTable& t : c.Tables) {
        // Leaves out the tables the scan must skip; otherwise "c.txt" would demand an LSN above
        // 9999.
        if (t.Name.find(".txt") == std::string::npos && t.Size >= 16) {
          EXPECT_GT(engine.e->BufferManager()->NextLSN(), t.LSN);
        }
      }
    }
  }
}

TEST_F(TransactionMgrTest, DestroyStoresAFreshNextLSN) {
  TzvLSN handedOut = 0;
  {
    // The inner scope destroys the folder, and that is the moment whose stored value is checked
    // below.
    TOwned<TzvServerFolder> folder = Open();
    for (int i = 0; i < 50; ++i)
      handedOut = fEngine->BufferManager()->NextLSN();
  }
  ASSERT_TRUE(StoredConfig().has_value());
  EXPECT_GT(*StoredConfig(), static_cast<uint64_t>(handedOut));

  // The next folder object on the same directory continues above it.
  TEngineGuard restarted{NewEngine({})};
  // This engine has its own buffer manager and the directory holds no table files, so only the
  // stored value can lift it above handedOut.
  TOwned<TzvServerFolder> folder = Open(restarted.e);
  EXPECT_GT(restarted.e->BufferManager()->NextLSN(), handedOut);
}

// Runs once without the file, where the table's 10 gives 11, and once with 50 stored, which wins
// over 11. Both checks of the file come after the folder is destroyed, so they cover opening and
// closing.
TEST_F(TransactionMgrTest, ReadOnlyFolderNeverWritesTheFile) {
  TEngineGuard engine{NewEngine({TzvServerEngineOption::seoReadOnly})};
  WriteTable("a.zv1", 10);
  {
    TOwned<TzvServerFolder> folder = Open(engine.e);
    EXPECT_TRUE(folder->ReadOnly());
    EXPECT_EQ(folder->stTransManager->RestoredNextLSN(), 11) << "from the scan";
  }
  EXPECT_FALSE(std::filesystem::exists(File("zvTrans.cfg")));

  WriteConfig(50);
  {
    TOwned<TzvServerFolder> folder = Open(engine.e);
    EXPECT_EQ(folder->stTransManager->RestoredNextLSN(), 50);
    // Moves the counter on, so a folder that stored its LSN on closing would change the 50.
    engine.e->BufferManager()->NextLSN();
  }
  EXPECT_EQ(StoredConfig(), std::optional<uint64_t>(50));
}

TEST_F(TransactionMgrTest, InMemoryFolderUsesOneAndNoFile) {
  TOwned<TzvServerFolder> folder = Open(nullptr, u"#memory");
  EXPECT_TRUE(folder->InMemOnly());
  EXPECT_EQ(folder->stTransManager->RestoredNextLSN(), 1);
  EXPECT_EQ(folder->stTransManager->stmConfigFile, nullptr);
  EXPECT_FALSE(folder->ReadOnly());
}

TEST_F(TransactionMgrTest, FolderWhoseFileCannotBeCreatedBecomesReadOnly) {
  // The fixture creates only "data", so the parent of this path does not exist. Opening must not
  // throw; the failure shows in ReadOnly alone.
  TOwned<TzvServerFolder> folder = Open(nullptr, zvUtf8ToString(fTemp.File("missing/folder/")));
  EXPECT_TRUE(folder->ReadOnly());
  EXPECT_TRUE(folder->stTransManager->ReadOnly());
  EXPECT_EQ(folder->stTransManager->RestoredNextLSN(), 1);
}

TEST_F(TransactionMgrTest, JournalsAreMadeOnlyForWritableFoldersWithAJournalClass) {
  TOwned<TzvServerFolder> folder = Open();
  EXPECT_EQ(folder->stTransManager->CreateJournal(7), nullptr) << "no journal class configured";

  zvSetJournalEngineClass(&kNamedJournalClass);
  TzvBaseJournalEngine* journal = folder->stTransManager->CreateJournal(7);
  ASSERT_NE(journal, nullptr);
  // The cast is valid only because the class registered above makes TNamedJournal objects. Number
  // 7 becomes the file "7.n$2" in the folder's directory.
  EXPECT_EQ(static_cast<TNamedJournal*>(journal)->FileName(), zvMakeFullFileName(Data(), u"7.n$2"));
  // The journal belongs to the caller, as no transaction has taken it.
  journal->Free();

  // The journal class is still registered here, so the nil results below come from the kind of
  // folder.
  TOwned<TzvServerFolder> memory = Open(nullptr, u"#memory");
  EXPECT_EQ(memory->stTransManager->CreateJournal(7), nullptr);
  TEngineGuard readOnly{NewEngine({TzvServerEngineOption::seoReadOnly})};
  TOwned<TzvServerFolder> other = Open(readOnly.e, zvUtf8ToString(fTemp.File("other/")));
  EXPECT_EQ(other->stTransManager->CreateJournal(7), nullptr);
}

} // namespace
