/*
 * Drives the server engine through its public calls and its cleanup tick, with substitutes for
 * what it would take from outside: a clock, a sleep hook, memory and disk figures, sessions, and
 * folders and tables that answer as the test tells them. The fixture builds an inactive engine
 * with fixed sizes, and a test configures it before changing its state, because the configuration
 * writers refuse to work in other states. Folders and tables are created with plain new and belong
 * to the engine, which frees them when it cleans up, stops or is destroyed. Their destructors
 * count into fixture members, so the counters must live longer than the engine. Ages come from one
 * fake time in days that the tests move by hand, which lets limits of many hours be crossed
 * without waiting.
 */
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTestUtils.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "zvllClassInfo.h"
#include "zvllConst.h"
#include "zvseAllEngines.h"
#include "zvseEncryptionEngineBlowfishRC4.h"
#include "zvllException.h"
#include "zvllExceptionLog.h"
#include "zvllOSError.h"
#include "zvllSettings.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvsdDataDictionary.h"
#include "zvsdFakeSession.h"
#include "zvsrBufferManager.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTable.h"

namespace {

// A folder whose inactivity the test decides; records its destruction.
class TTestFolder : public TzvServerFolder {
public:
  // The counter is optional, but when given it must outlive the folder, since the destructor
  // writes through the pointer.
  TTestFolder(TzvServerEngine* aEngine, const TzvString& aPath, int* aFreed = nullptr)
      : TzvServerFolder(aEngine, aPath, false), fFreed(aFreed) {}
  ~TTestFolder() override {
    if (fFreed != nullptr) ++*fFreed;
  }
  // Keeps the argument so that a test can tell the tick, which passes false, from the explicit
  // close, which passes true.
  bool sfIsInactive(bool aRequestClose) override {
    LastRequestClose = aRequestClose;
    return Inactive;
  }
  // Counts the call before choosing the answer, so canned and real answers both show up in
  // CloseTablesCalls. An empty CloseTablesResult falls through to the real folder code.
  TzvResult sfCloseInactiveTables() override {
    ++CloseTablesCalls;
    return CloseTablesResult ? CloseTablesResult() : TzvServerFolder::sfCloseInactiveTables();
  }
  // Throwing here stops the free before the destructor, so a failed attempt does not raise the
  // freed count and the folder can be freed again later.
  void BeforeDestruction() override {
    if (RaiseOnFree) {
      RaiseOnFree = false; // once: the engine's cleanup at destruction must succeed
      throw EzvBaseException(zvrcRecordLocked);
    }
  }
  bool Inactive = true;
  bool RaiseOnFree = false;
  bool LastRequestClose = false;
  int CloseTablesCalls = 0;
  std::function<TzvResult()> CloseTablesResult;

private:
  int* fFreed;
};

class TTestTable : public TzvServerRootTable {
public:
  TTestTable(TzvServerFolder* aFolder, int* aFreed)
      : TzvServerRootTable(aFolder, u"", TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                           TzvTableScope::tsPersistent),
        fFreed(aFreed) {}
  ~TTestTable() override { ++*fFreed; }
  // Samples the hold count while the engine is asking, which is the moment that matters.
  // ExtraHoldWhileAsked then adds a hold, as if another user had taken the table between the
  // question and the free.
  bool srtIsInactive(bool, bool, int32_t aHolds) override {
    LastHolds = aHolds;
    HoldsSeen = sbtLockIsInactive.load();
    if (ExtraHoldWhileAsked) sbtLockIsInactive.fetch_add(1);
    return Inactive;
  }
  void BeforeDestruction() override {
    if (RaiseOnFree) {
      RaiseOnFree = false;
      // Must come before the throw: the failed attempt has already marked the table as being
      // destroyed, and with the mark left in place the second Free could not do its work.
      asoDestroying.store(0); // a later Free may try again
      throw EzvBaseException(zvrcRecordLocked);
    }
    TzvServerRootTable::BeforeDestruction();
  }
  bool Inactive = true;
  bool ExtraHoldWhileAsked = false;
  bool RaiseOnFree = false;
  int32_t LastHolds = -1;
  int32_t HoldsSeen = -1;

private:
  int* fFreed;
};

// An engine whose sessions are fake sessions that the test marks authenticated or not.
class TTestEngine : public TzvServerEngine {
public:
  using TzvServerEngine::TzvServerEngine;
  // Both authentication flags are copied into the session as it is created, so a test has to set
  // them before it calls SessionOpenEx. The client version is dropped here, which is why the
  // version test uses a plain engine.
  TzvAbstractSession* seCreateSession(const TzvString& aUserName, const TzvString& aPassword,
                                      const TzvString& aConnectedFrom, uint32_t aTimeout, int32_t) override {
    auto* s = zvCreateServerObject<TzvFakeSession>(this, aTimeout, aUserName, aPassword, aConnectedFrom);
    s->SetMustBeAuthenticated(MustBeAuthenticated);
    s->SetAuthenticated(Authenticate);
    return s;
  }
  bool MustBeAuthenticated = false;
  bool Authenticate = false;
};

class TzvServerEngineTest : public ::testing::Test {
protected:
  // The folder name joins the process id and the test name, so test processes running side by side
  // do not share a temporary store. All settings are made here while the engine is still inactive.
  void SetUp() override {
    fTemp = std::filesystem::temp_directory_path() /
            ("zvsrEngine_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(fTemp);
    fEngine.reset(new TTestEngine(nullptr));
    fEngine->SetName(u"Engine");
    // Explicit sizes are taken as they are, so starting the engine does not depend on the memory
    // or free disk space of the machine that runs the test.
    fEngine->SetMaxRAM(64);
    fEngine->SetTempStoreSize(0);
    fEngine->SetTempStorePath(zvUtf8ToString(fTemp.string()));
    // The engine reads fNow at the time of the call, so changing the member moves its clock at
    // once. The sleep hook returns immediately and records the requested pause, which makes retry
    // loops fast and countable.
    fEngine->Clock = [this] { return fNow; };
    fEngine->Sleep = [this](uint32_t aMs) { fSlept.push_back(aMs); };
  }
  void TearDown() override {
    // The engine is stopped and destroyed first, while the counters, the clock value and the
    // memory source its hooks may use still exist.
    if (fEngine && fEngine->State() != TzvState::zvsInactive) fEngine->ChangeState(TzvState::zvsInactive);
    fEngine.reset();
    // The memory source is shared by the whole process and may hold references to locals of the
    // finished test, so it is cleared for the next one.
    zvSetMemoryStatusSource({});
    // With an error code remove_all reports failure without throwing, so a leftover file does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(fTemp, ec);
  }
  // Counts of freed test folders and tables: members, since the engine frees those a test leaves after its body ended.
  int fFreed = 0;
  int fFreedTables = 0;
  // Appends a folder to the inactive list stamped aAgeDays before fNow.
  void MakeInactive(TzvServerFolder* aFolder, double aAgeDays) {
    // The append takes its time stamp from the engine's clock, so the clock is set back for the
    // call and then restored. Tests append the oldest entry first, which puts it at the head of
    // the list.
    const double keep = fNow;
    fNow = keep - aAgeDays;
    fEngine->seInactiveFolderAppend(aFolder);
    fNow = keep;
  }
  void MakeInactive(TzvServerRootTable* aTable, double aAgeDays) {
    const double keep = fNow;
    fNow = keep - aAgeDays;
    fEngine->seInactiveTableAppend(aTable);
    fNow = keep;
  }
  TzvString Path(int i) { return u"/data/db" + zvIntToDecStr(i); }

  std::filesystem::path fTemp;
  // Reset in TearDown and not left to the fixture's destructor: fNow and fSlept are declared after
  // it and would be destroyed before it, while the engine's hooks still refer to them.
  TOwned<TTestEngine> fEngine;
  double fNow = 1000.0;
  std::vector<uint32_t> fSlept;
};

// The clock counts in days, so one hour is 1/24.
constexpr double kHour = 1.0 / 24.0;

// ---- construction, names and writers -------------------------------------------------------------------------------

TEST_F(TzvServerEngineTest, ConstructionDefaultsAndTheLinkedAliasHandler) {
  // A plain engine, because the fixture's has already had its name and sizes changed.
  TOwned<TzvServerEngine> e(new TzvServerEngine(nullptr));
  // -1 asks the engine to work out the size itself when it is initialised; the sizing tests below
  // show the results.
  EXPECT_EQ(e->MaxRAM(), -1);
  EXPECT_EQ(e->TempStoreSize(), -1);
  EXPECT_EQ(e->TableExtension(), u"zv1");
  EXPECT_NE(e->ServerGuid(), TzvGuid{});
  TOwned<TzvServerEngine> other(new TzvServerEngine(nullptr));
  EXPECT_NE(e->ServerGuid(), other->ServerGuid());

  // The engine makes its own alias handler and the link is known on both sides, so either one can
  // be asked about the other.
  TzvBaseAliasHandler* h = e->AliasHandler();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(dynamic_cast<TzvSimpleAliasHandler*>(h), nullptr);
  EXPECT_EQ(h->DisplayName(), u"Aliases");
  EXPECT_TRUE(e->IsLinkedTo(h));
  EXPECT_TRUE(h->IsLinkedTo(e.get()));

  e->SetName(u"Main");
  EXPECT_EQ(h->Name(), u"Main_AliasHandler");
  // An empty engine name empties the handler's name as well, and does not leave a bare
  // "_AliasHandler".
  e->SetName(u"");
  EXPECT_EQ(h->Name(), u"");
}

TEST_F(TzvServerEngineTest, WritersNeedAnInactiveEngineAndCheckTheExtension) {
  // Path separators, a drive colon, a leading space, a leading dollar sign and the empty string
  // are refused, and a refusal leaves the earlier extension in place.
  for (const TzvString bad : {u"a/b", u" zv", u"", u"$x", u"a:b"}) {
    EXPECT_EQ(CodeOf([&] { fEngine->SetTableExtension(bad); }), zvrcInvalidFileExtension);
    EXPECT_EQ(fEngine->TableExtension(), u"zv1");
  }
  fEngine->SetTableExtension(u"dat");
  EXPECT_EQ(fEngine->TableExtension(), u"dat");

  // Stopped is already too late for a change: the writers want the state to be zvsInactive.
  fEngine->ChangeState(TzvState::zvsStopped);
  // Unchanged values pass for the writers that check only on a change.
  fEngine->SetMaxRAM(64);
  fEngine->SetTempStoreSize(0);
  fEngine->SetTableExtension(u"dat");
  // The first two entries pass the current value and are still refused, so these writers check the
  // state before they compare. The other four need a value that differs, such as 65 against the 64
  // set in SetUp.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"ServerName", [&] { fEngine->SetServerName(fEngine->ServerNameProp()); }},
      {"Options", [&] { fEngine->SetOptions(fEngine->Options()); }},
      {"MaxRAM", [&] { fEngine->SetMaxRAM(65); }},
      {"TempStoreSize", [&] { fEngine->SetTempStoreSize(5); }},
      {"TempStorePath", [&] { fEngine->SetTempStorePath(u"/elsewhere"); }},
      {"TableExtension", [&] { fEngine->SetTableExtension(u"zz"); }},
  };
  for (const auto& [name, call] : refused) {
    // The message is compared as well as the type, and the writer's name is attached, so a failure
    // in the loop shows which entry caused it.
    try {
      call();
      ADD_FAILURE() << name << " changed on an active engine";
    } catch (const EzvServerEngineException& ex) {
      EXPECT_NE(ex.Message().find(u"This component must be inactive when performing this operation."), TzvString::npos)
          << name;
    }
  }
}

// ---- initialisation ------------------------------------------------------------------------------------------------

TEST(TzvServerEngineSizing, CacheLimitAndTemporaryStoreFormulas) {
  // The smaller totals give half of the memory, the larger ones four fifths rounded up: 16384 *
  // 0.8 = 13107.2 becomes 13108, and 65536 * 0.8 = 52428.8 becomes 52429.
  struct {
    uint64_t totalMB;
    int64_t limit;
  } const limits[] = {{4096, 2048}, {16384, 13108}, {65536, 52429}, {1024, 512}};
  for (const auto& c : limits) EXPECT_EQ(zvComputeCacheLimitMB(c.totalMB * 1048576), c.limit) << c.totalMB;

  // Three megabytes in bytes. One megabyte of store is granted for three megabytes of available
  // space or of largest file size, so MB3 * 7 available gives 7. The result is the smallest of the
  // candidates, and a largest file size of 0 or -1 sets no bound.
  constexpr uint64_t MB3 = 3145728;
  struct {
    int64_t limit;
    uint64_t avail;
    int64_t largest;
    int64_t size;
  } const sizes[] = {
      {100, MB3 * 5000, 0, 1000},           // limit x 10
      {100, MB3 * 7, 0, 7},                 // available space
      {100, MB3 * 5000, int64_t(MB3) * 3, 3}, // the volume's largest file
      {100, MB3 * 5000, -1, 1000},          // largest file unknown
  };
  for (const auto& c : sizes) EXPECT_EQ(zvComputeTempStoreSizeMB(c.limit, c.avail, c.largest), c.size);
}

TEST_F(TzvServerEngineTest, InitialisationSizesTheBlockCache) {
  uint64_t totalMB = 4096;
  // The source reads totalMB by reference, so each round of the loop changes what the next
  // initialisation sees. The reference is also why the source must not outlast this test.
  zvSetMemoryStatusSource([&](TzvMemoryStatusEx& s) {
    s.ullTotalPhys = totalMB * 1048576;
    s.ullTotalVirtual = uint64_t(1) << 47;
    return true;
  });
  struct {
    int32_t maxRAM;
    uint64_t totalMB;
    int32_t limit;
  } const cases[] = {{0, 4096, 2048}, {-1, 16384, 13108}, {-1, 65536, 52429}, {3, 65536, 3}};
  // 0 and -1 both lead to the computed limit, while 3 is used unchanged although far more memory
  // is reported. Every round returns to inactive, both to allow the next SetMaxRAM and to check
  // that the buffer manager is gone.
  for (const auto& c : cases) {
    totalMB = c.totalMB;
    fEngine->SetMaxRAM(c.maxRAM);
    fEngine->ChangeState(TzvState::zvsStopped);
    ASSERT_NE(fEngine->BufferManager(), nullptr);
    EXPECT_EQ(fEngine->EffectiveCacheLimit(), c.limit) << c.maxRAM << " " << c.totalMB;
    fEngine->ChangeState(TzvState::zvsInactive);
    EXPECT_EQ(fEngine->BufferManager(), nullptr);
  }

  // A memory status that cannot be read fails the initialisation instead of sizing the cache from 0.
  zvSetMemoryStatusSource([](TzvMemoryStatusEx&) { return false; });
  // An automatic size is needed here, because the last round left an explicit 3, which does not
  // have to be computed from the memory status.
  fEngine->SetMaxRAM(-1);
  EXPECT_ANY_THROW(fEngine->ChangeState(TzvState::zvsStopped));
  EXPECT_EQ(fEngine->BufferManager(), nullptr);
}

TEST_F(TzvServerEngineTest, InitialisationSizesTheTemporaryStore) {
  fEngine->SetMaxRAM(100);
  fEngine->SetTempStoreSize(-1);
  // The first start happens with free space that cannot be read. The start still succeeds and the
  // store gets size 0, unlike the memory status, whose failure stops the initialisation.
  bool readable = false;
  uint64_t avail = 0;
  TzvString askedFor;
  fEngine->FreeSpaceSource = [&](const TzvString& aPath, uint64_t& aAvail) {
    askedFor = aPath;
    aAvail = avail;
    return readable;
  };
  fEngine->MaxFileSizeSource = [](const TzvString&) { return int64_t(0); };
  fEngine->ChangeState(TzvState::zvsStopped);
  EXPECT_EQ(fEngine->EffectiveTempStoreSize(), 0);
  fEngine->ChangeState(TzvState::zvsInactive);

  readable = true;
  // Forty units of 3 MB allow a store of 40 MB. That is below ten times the cache limit of 100,
  // and the largest file size of 0 sets no bound, so the available space decides.
  avail = 3145728ull * 40;
  fEngine->ChangeState(TzvState::zvsStopped);
  EXPECT_EQ(fEngine->EffectiveTempStoreSize(), 40);
  fEngine->ChangeState(TzvState::zvsInactive);

  // A path of blanks counts as no path: the system folder is used both for the free space question
  // and as the effective folder.
  fEngine->SetTempStorePath(u"   ");
  fEngine->ChangeState(TzvState::zvsStopped);
  EXPECT_EQ(askedFor, zvSystemTempFolder());
  EXPECT_EQ(fEngine->EffectiveTempFolder(), zvSystemTempFolder());
}

// ---- options, configuration and the settings stream ----------------------------------------------------------------

TEST_F(TzvServerEngineTest, SaveConfigWritesBothOptionForms) {
  // The combined number is a bit mask by position in the option list: seoIsSecure is bit 5 (32)
  // and seoKeepSessionStats is bit 8 (256), which makes the 288 expected below.
  fEngine->SetOptions({TzvServerEngineOption::seoIsSecure, TzvServerEngineOption::seoKeepSessionStats});
  EXPECT_TRUE(fEngine->IsSecureServer());
  EXPECT_TRUE(fEngine->bseKeepSessionStats());
  TMapConfig config;
  // The store starts with four numbered keys from an earlier, longer list. Saving two options has
  // to blank keys 3 and 4 as well as lower the count, or old names would remain in the store.
  config.Values[u"OptionsCount"] = TzvVariant(int32_t(4));
  for (int k = 1; k <= 4; ++k) config.Values[u"Options" + zvIntToDecStr(k)] = TzvVariant(TzvString(u"seoReadOnly"));
  fEngine->SaveConfig(config);
  EXPECT_EQ(config.Text(u"Options1"), u"seoIsSecure");
  EXPECT_EQ(config.Text(u"Options2"), u"seoKeepSessionStats");
  EXPECT_EQ(config.Text(u"Options3"), u"");
  EXPECT_EQ(config.Text(u"Options4"), u"");
  EXPECT_EQ(config.Text(u"OptionsCount"), u"2");
  EXPECT_EQ(config.Text(u"Options"), u"288");
  EXPECT_EQ(config.Text(u"NewOptionsLogic"), u"1");

  // Loading into a fresh engine proves that the written keys are enough to rebuild the options and
  // the cache size.
  TOwned<TzvServerEngine> loaded(new TzvServerEngine(nullptr));
  loaded->LoadConfig(config);
  EXPECT_EQ(loaded->Options(), fEngine->Options());
  EXPECT_EQ(loaded->MaxRAM(), 64);
}

TEST_F(TzvServerEngineTest, LoadConfigReadsTheNumberedOptionKeysWithoutTheNewLogic) {
  // Names match without regard to case, and an unknown or empty name is skipped without ending the
  // list, so the fourth key still counts. The result replaces the earlier seoIsSecure and does not
  // add to it.
  TMapConfig config;
  config.Values[u"OptionsCount"] = TzvVariant(int32_t(4));
  config.Values[u"Options1"] = TzvVariant(TzvString(u"SEOREADONLY"));
  config.Values[u"Options2"] = TzvVariant(TzvString(u"seoNoSuchOption"));
  config.Values[u"Options3"] = TzvVariant(TzvString());
  config.Values[u"Options4"] = TzvVariant(TzvString(u"seoCloseAllWhenInactive"));
  config.Values[u"Options"] = TzvVariant(int32_t(288)); // ignored without "NewOptionsLogic" 1
  // An unknown journal class in a configuration does not make the load fail; the settings stream
  // is stricter about this.
  config.Values[u"JournalEngineClass"] = TzvVariant(TzvString(u"TNoSuchJournal"));
  fEngine->SetOptions({TzvServerEngineOption::seoIsSecure});
  fEngine->LoadConfig(config);
  EXPECT_EQ(fEngine->Options(), (TzvServerEngineOptions{TzvServerEngineOption::seoReadOnly,
                                                         TzvServerEngineOption::seoCloseAllWhenInactive}));
}

// Absent keys and an empty list mean different things. Treating both as empty would switch off
// security for a store that just does not mention the options.
TEST_F(TzvServerEngineTest, LoadConfigWithoutOptionKeysKeepsTheOptions) {
  // A store with other values of the section but no option keys: the shipped secure, fail-safe options stay.
  TMapConfig config;
  config.Values[u"MaxRAM"] = TzvVariant(int32_t(64));
  const TzvServerEngineOptions shipped{TzvServerEngineOption::seoIsSecure, TzvServerEngineOption::seoForceFailSafe};
  fEngine->SetOptions(shipped);
  fEngine->LoadConfig(config);
  EXPECT_EQ(fEngine->Options(), shipped);
  EXPECT_TRUE(fEngine->IsSecureServer());
  // An explicit empty list still turns them off.
  config.Values[u"OptionsCount"] = TzvVariant(int32_t(0));
  fEngine->LoadConfig(config);
  EXPECT_EQ(fEngine->Options(), TzvServerEngineOptions{});
}

TEST_F(TzvServerEngineTest, SettingsStreamRoundTripsAndRefusesOtherVersions) {
  fEngine->SetServerName(u"Srv");
  fEngine->SetOptions({TzvServerEngineOption::seoInMemOnly, TzvServerEngineOption::seoVerifyTableNames});
  TzvBytesStream stream;
  {
    // The writer lives in its own block, so it is finished before the stream's bytes are read.
    TzvWriter w(stream);
    fEngine->SaveSettingsToStream(w);
  }
  TOwned<TzvServerEngine> copy(new TzvServerEngine(nullptr));
  copy->SetName(u"Engine");
  {
    TzvBytesStream in(stream.Bytes().data(), static_cast<int32_t>(stream.Bytes().size()));
    TzvReader r(in);
    copy->LoadSettingsFromStream(r);
  }
  EXPECT_EQ(copy->ServerNameProp(), u"Srv");
  EXPECT_EQ(copy->MaxRAM(), 64);
  EXPECT_EQ(copy->TempStoreSize(), 0);
  EXPECT_EQ(copy->TempStorePath(), fEngine->TempStorePath());
  EXPECT_EQ(copy->Options(), fEngine->Options());

  // The engine's part with another version, and with a journal class name this process does not know.
  class TWriter : public TzvServerEngine {
  public:
    using TzvServerEngine::TzvServerEngine;
    int32_t Version = 2;
    TzvString Journal;
    // Writes the base part normally and the engine's own part by hand, so the version and the
    // journal name can be varied. The fields must follow the order in which LoadSettingsFromStream
    // reads them, ending with an empty option list.
    void SaveSettingsToStream(TzvWriter& aWriter) override {
      TzvBaseServerEngine::SaveSettingsToStream(aWriter);
      aWriter.WriteInteger(Version);
      aWriter.WriteString(u"S");
      aWriter.WriteInteger(int32_t(1));
      aWriter.WriteInteger(int32_t(1));
      aWriter.WriteString(u"");
      aWriter.WriteString(Journal);
      aWriter.WriteListBegin();
      aWriter.WriteListEnd();
    }
  };
  TOwned<TWriter> writer(new TWriter(nullptr));
  writer->SetName(u"Engine");
  // Builds a new stream for each attempt, since a refused load may stop partway through the old
  // one.
  auto load = [&]() {
    TzvBytesStream out;
    {
      TzvWriter w(out);
      writer->SaveSettingsToStream(w);
    }
    TzvBytesStream in(out.Bytes().data(), static_cast<int32_t>(out.Bytes().size()));
    TzvReader r(in);
    copy->LoadSettingsFromStream(r);
  };
  // Version 2 is refused and version 1 is accepted. With the version right, an unknown journal
  // class still throws, whereas an empty name means no class and loads normally.
  EXPECT_EQ(CodeOf(load), zvrcIncompatibleStream);
  writer->Version = 1;
  writer->Journal = u"TNoSuchJournal";
  EXPECT_ANY_THROW(load());
  writer->Journal = u"";
  load();
  EXPECT_EQ(copy->ServerNameProp(), u"S");
}

TEST_F(TzvServerEngineTest, ConfigSettingsDescribeTheEngine) {
  TzvSettings settings;
  fEngine->GetConfigSettings(settings);
  std::vector<TzvString> names;
  for (int32_t i = 0; i < settings.Count(); ++i) names.push_back(settings.Setting(i)->Name());
  // The order is part of the test, because the checks below pick settings by index: 3 is MaxRam, 6
  // the journal class, 7 and 8 the two option entries.
  const std::vector<TzvString> expected = {u"Active",        u"EventLogEnabled",    u"ServerName", u"MaxRam",
                                           u"TempStoreSize", u"TempStorePath",      u"JournalEngineClass",
                                           u"Options",       u"ActiveOptions",      u"ServerEngine Version",
                                           u"ContentLockWriterPriority", u"DataFolders", u"BlobFileFolder",
                                           u"DefaultTableKey", u"DefaultServerTableKey"};
  ASSERT_EQ(names, expected);
  // The two table keys must have a password setting type, so that whoever displays the settings
  // can tell them from ordinary text.
  for (int32_t i : {13, 14})
    EXPECT_TRUE(zvIsPasswordSettingType(settings.Setting(i)->SettingType())) << i;
  const TzvBaseSetting* maxRam = settings.Setting(3);
  EXPECT_EQ(maxRam->Min().AsInt64(), -1);
  EXPECT_EQ(maxRam->Max().AsInt64(), 131072);
  EXPECT_TRUE(settings.Setting(6)->EnforceValues());
  // The names stand in bit order: IsSecure is sixth, worth 32, and KeepSessionStats ninth, worth
  // 256. Moving a name would no longer match the number that SaveConfig writes.
  EXPECT_EQ(settings.Setting(7)->ValueList(),
            u"ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure,VerifyTableNames,"
            u"CloseAllWhenInactive,KeepSessionStats");
  EXPECT_EQ(settings.Setting(8)->_Label(), u"Active Options");
}

TEST_F(TzvServerEngineTest, DefaultTableKeysComeOnlyFromTheConfiguration) {
  // The default keys belong to the encryption engine classes and not to this server engine, so
  // they are shared across the process. The built-in ones are kept to compare with after each
  // load.
  zvseRegisterAllEngines();
  const TzvAnsiString builtInUser = TzvUserBlowfishRC4EncryptionEngine::GetDefaultKey();
  const TzvAnsiString builtInServer = TzvServerBlowfishRC4EncryptionEngine::GetDefaultKey();
  TMapConfig config;
  // Just the user key is configured, which shows that the server key is handled separately and
  // stays as built in.
  config.Values[u"DefaultTableKey"] = TzvVariant(TzvString(u"user site key"));
  fEngine->LoadConfig(config);
  EXPECT_EQ(TzvUserBlowfishRC4EncryptionEngine::GetDefaultKey(), "user site key");
  EXPECT_EQ(TzvServerBlowfishRC4EncryptionEngine::GetDefaultKey(), builtInServer);
  // Never written back.
  TMapConfig saved;
  fEngine->SaveConfig(saved);
  EXPECT_EQ(saved.Values.count(u"DefaultTableKey"), 0u);
  // A configuration without it restores the built-in key.
  TMapConfig without;
  // This load also undoes the change for the tests that follow, as the keys would otherwise
  // outlive this engine.
  fEngine->LoadConfig(without);
  EXPECT_EQ(TzvUserBlowfishRC4EncryptionEngine::GetDefaultKey(), builtInUser);
  zvseUnregisterAllEngines();
}

TEST_F(TzvServerEngineTest, DisplayValuesAndStatistics) {
  {
    // The scope object sets the switch for its block, so both texts can be checked in one test.
    // The lookup ignores case, as the lower-case name shows.
    TzvDisable30900LocaleFixesScope off(false);
    EXPECT_EQ(fEngine->GetDisplayOnlyValue(u"activeoptions"), u"SecureServer, ZV_PROTECT_SERVER_ON_CRITICAL_ERROR");
  }
  {
    TzvDisable30900LocaleFixesScope on(true);
    EXPECT_EQ(fEngine->GetDisplayOnlyValue(u"ActiveOptions"),
              u"SecureServer, ZV_PROTECT_SERVER_ON_CRITICAL_ERROR, Disable30900LocaleFixes");
  }
  EXPECT_EQ(fEngine->GetDisplayOnlyValue(u"ServerEngine Version"), fEngine->Version());

  // The constructor registers the folder with the engine, so no pointer is needed for the other
  // two. Moving f1 to the inactive list splits the three into two active and one inactive.
  auto* f1 = new TTestFolder(fEngine.get(), Path(1));
  new TTestFolder(fEngine.get(), Path(2));
  new TTestFolder(fEngine.get(), Path(3));
  MakeInactive(f1, 0);
  fEngine->seExecutedStatements.Store(1234567);
  TzvStringList captions, values;
  fEngine->GetStatsCaptions(captions);
  fEngine->GetStatsValues(values); // no buffer manager: its class-level values
  // Captions and values are parallel lists matched by index. A difference in length would pair the
  // wrong ones below, so it ends the test here.
  ASSERT_EQ(captions.Count(), values.Count());
  std::map<TzvString, TzvString> stats;
  for (int32_t i = 0; i < captions.Count(); ++i) stats[captions.Strings(i)] = values.Strings(i);
  EXPECT_EQ(captions.Strings(0), u"Executing Statements");
  EXPECT_EQ(stats[u"Executed Statements"], zvIntToStr(int64_t(1234567)));
  EXPECT_EQ(stats[u"Active Folders"], u"2");
  EXPECT_EQ(stats[u"Inactive Folders"], u"1");
  EXPECT_EQ(stats[u"ThreadPool.LastQueuedRequestCount"], u"0");
  EXPECT_EQ(stats.count(u"Sessions"), 1u);
}

// ---- sessions ------------------------------------------------------------------------------------------------------

TEST_F(TzvServerEngineTest, SessionOpenChecksStateFatalFlagAndAuthentication) {
  // Starts with a pointer that is not null, so the later check proves that a failed open clears
  // the output itself. The value is compared and not dereferenced.
  TzvAbstractSession* s = reinterpret_cast<TzvAbstractSession*>(1);
  try {
    fEngine->SessionOpenEx(s, u"u", u"p", u"here", 1000, 47500);
    ADD_FAILURE() << "opened on an inactive engine";
  } catch (const EzvServerEngineException& ex) {
    EXPECT_NE(ex.Message().find(u"This component must be started when performing this operation."), TzvString::npos);
  }
  EXPECT_EQ(s, nullptr);

  fEngine->ChangeState(TzvState::zvsStarted);
  // The flag is global to the process and must be reset before the next open. The check in between
  // is an EXPECT, which does not leave the function, so the reset still runs. This failure is
  // returned as a code, while the wrong state above is thrown.
  zvFatalExceptionFlag = true;
  EXPECT_EQ(fEngine->SessionOpenEx(s, u"u", u"p", u"here", 1000, 47500), zvrcTransactionCorrupt);
  zvFatalExceptionFlag = false;
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(fEngine->SessionCount(), 0);

  // Authentication is required if the engine is secure or if the session itself demands it; either
  // one is enough to refuse an unauthenticated session. The last row has both demands and meets
  // them.
  struct {
    bool secure, mustAuth, authenticated;
    TzvResult result;
  } const cases[] = {
      {false, false, false, 0},
      {true, false, false, zvrcUnknownUserOrPassword},
      {false, true, false, zvrcUnknownUserOrPassword},
      {true, true, true, 0},
  };
  for (const auto& c : cases) {
    // The options can be set only while inactive, so each case stops the engine fully and starts
    // it again.
    fEngine->ChangeState(TzvState::zvsInactive);
    fEngine->SetOptions(c.secure ? TzvServerEngineOptions{TzvServerEngineOption::seoIsSecure}
                                 : TzvServerEngineOptions{});
    fEngine->ChangeState(TzvState::zvsStarted);
    fEngine->MustBeAuthenticated = c.mustAuth;
    fEngine->Authenticate = c.authenticated;
    EXPECT_EQ(fEngine->SessionOpenEx(s, u"u", u"p", u"here", 1000, 47500), c.result);
    if (c.result == 0) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(fEngine->SessionCount(), 1);
      // The session is freed while the engine is still started, before the next case shuts it
      // down.
      s->Free();
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(fEngine->SessionCount(), 0); // the half-made session was freed
    }
  }
}

TEST_F(TzvServerEngineTest, OpensServerSessionsWithTheClientVersion) {
  // The plain class is used so that the real session creation runs; the test engine would return a
  // fake session and ignore the version 20000.
  TOwned<TzvServerEngine> e(new TzvServerEngine(nullptr));
  e->SetMaxRAM(64);
  e->SetTempStoreSize(0);
  e->SetTempStorePath(zvUtf8ToString(fTemp.string()));
  e->ChangeState(TzvState::zvsStarted);
  TzvAbstractSession* s = nullptr;
  ASSERT_EQ(e->SessionOpenEx(s, u"u", u"p", u"", 0, 20000), 0);
  ASSERT_NE(dynamic_cast<TzvServerSession*>(s), nullptr);
  EXPECT_EQ(s->ClientVersion(), 20000);
  s->Free();
  e->ChangeState(TzvState::zvsInactive);
}

// ---- the folder registry and stopping ------------------------------------------------------------------------------

TEST_F(TzvServerEngineTest, FoldersRegisterByExactPathAndStoppingFreesThem) {
  int& freed = fFreed; // outlives the body: the engine frees what is left in TearDown
  new TTestFolder(fEngine.get(), u"/data/A", &freed);
  new TTestFolder(fEngine.get(), u"/data/a", &freed); // another directory on Linux
  // The exception leaves the base constructor, so the TTestFolder destructor does not run for this
  // object and the freed count stays unchanged. The registry also keeps its two entries.
  EXPECT_EQ(CodeOf([&] { new TTestFolder(fEngine.get(), u"/data/A", &freed); }), zvrcNameNotUnique);
  EXPECT_EQ(fEngine->seFoldersListCount(), 2);
  EXPECT_EQ(fEngine->seFolderCount.load(), 2);

  // A name like this in place of a directory gives a folder held in memory, which is not
  // read-only.
  auto* mem = new TTestFolder(fEngine.get(), u"#mem", &freed);
  EXPECT_TRUE(mem->InMemOnly());
  EXPECT_FALSE(mem->ReadOnly());

  fEngine->ChangeState(TzvState::zvsStarted);
  fEngine->seExecutedStatements.Store(9);
  // Stopping is enough to free all three folders and to reset the statement counter; the engine
  // does not have to become inactive for that.
  fEngine->ChangeState(TzvState::zvsStopped);
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(fEngine->seFoldersListCount(), 0);
  EXPECT_EQ(fEngine->seFolderCount.load(), 0);
  EXPECT_EQ(fEngine->seExecutedStatements.Sum(), 0);
}

// ---- the cleanup tick ----------------------------------------------------------------------------------------------

TEST_F(TzvServerEngineTest, TickClosesFoldersOverTheCountOrTooOld) {
  int& freed = fFreed; // outlives the body: the engine frees what is left in TearDown
  std::vector<TTestFolder*> folders;
  for (int i = 0; i < 17; ++i) {
    folders.push_back(new TTestFolder(fEngine.get(), Path(i), &freed));
    // The ages run from 1.7 hours for folder 0 down to 0.1 hours for folder 16, all far below the
    // age limit, so the first tick can act on the count alone.
    MakeInactive(folders.back(), (17 - i) * kHour / 10); // all young, the first the oldest
  }
  fEngine->seCleanupTick();
  EXPECT_EQ(freed, 1); // 17 inactive: the oldest goes whatever its age
  EXPECT_EQ(fEngine->InactiveFoldersCount(), 16);
  EXPECT_EQ(fEngine->InactiveFoldersHead(), folders[1]);
  EXPECT_FALSE(folders[1]->LastRequestClose);

  // Sixteen entries are allowed to stay, so the second tick finds neither a surplus nor an old
  // folder.
  fEngine->seCleanupTick(); // 16 younger than 16 hours stay
  EXPECT_EQ(freed, 1);

  // Adds 14.65 hours: folders 1, 2 and 3 reach 16.25, 16.15 and 16.05 hours, while folder 4 stops
  // at 15.95. Folder 2 is in use, so two are freed, the list falls from 16 to 13 and the registry
  // from 16 to 14.
  fNow += 16 * kHour - 1.35 * kHour; // now the three oldest have passed 16 hours
  folders[2]->Inactive = false; // in use again: it only leaves the list
  fEngine->seCleanupTick();
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(fEngine->InactiveFoldersCount(), 13);
  EXPECT_EQ(fEngine->seFoldersListCount(), 14);
  EXPECT_FALSE(folders[2]->sfInInactiveList);
}

TEST_F(TzvServerEngineTest, TickEndsWhenALockIsBusyAndNeverSpins) {
  int& freedFolders = fFreed; // outlive the body: the engine frees what is left in TearDown
  int& freedTables = fFreedTables;
  auto* folder = new TTestFolder(fEngine.get(), Path(1), &freedFolders);
  // The folder is in use, so it survives the tick and the table inside it can be watched
  // separately. Both are stamped a day old, which is past either age limit.
  folder->Inactive = false;
  auto* table = new TTestTable(folder, &freedTables);
  MakeInactive(folder, 1.0);
  MakeInactive(table, 1.0);
  {
    // With the folder registry locked the tick gives up at once and does not wait; the entries
    // stay listed for a later tick.
    TBusyPadlock busy(fEngine->FoldersPadlock());
    fEngine->seCleanupTick();
  }
  EXPECT_EQ(fEngine->InactiveFoldersCount(), 1); // nothing happened, tables included
  EXPECT_EQ(fEngine->InactiveTablesCount(), 1);
  EXPECT_EQ(freedTables, 0);
  {
    // Here just the folder's own table list is locked, so the folder step completes and the table
    // step is put off. The next tick, with the lock free, closes the table.
    TBusyPadlock busy(folder->sfTablesPadlock);
    fEngine->seCleanupTick();
  }
  EXPECT_EQ(fEngine->InactiveFoldersCount(), 0); // the folder is in use and left the list
  EXPECT_EQ(fEngine->InactiveTablesCount(), 1);  // its table list was busy
  fEngine->seCleanupTick();
  EXPECT_EQ(freedTables, 1);
  EXPECT_EQ(fEngine->InactiveTablesCount(), 0);

  // A folder that does not leave the list as it is freed must not keep the tick turning.
  auto* raising = new TTestFolder(fEngine.get(), Path(2), &freedFolders);
  MakeInactive(raising, 1.0);
  raising->RaiseOnFree = true;
  // A folder that fails to close lets its exception out of the tick, unlike a failing table, whose
  // error is swallowed. The folder stays registered and is freed later, since it raises once.
  EXPECT_ANY_THROW(fEngine->seCleanupTick());
  EXPECT_EQ(fEngine->InactiveFoldersCount(), 0);
}

TEST_F(TzvServerEngineTest, TickClosesTablesOnlyWhenInactiveAndUnheld) {
  int& freedFolders = fFreed; // outlive the body: the engine frees what is left in TearDown
  int& freed = fFreedTables;
  auto* folder = new TTestFolder(fEngine.get(), Path(1), &freedFolders);
  folder->Inactive = false;
  std::vector<TTestTable*> tables;
  // The limit is 256 tables, so four have to leave the list. Tables 0 to 3 do so in turn, each for
  // a different reason, and the tick stops at 256 with one table actually freed.
  for (int i = 0; i < 260; ++i) {
    tables.push_back(new TTestTable(folder, &freed));
    MakeInactive(tables.back(), kHour); // young
  }
  tables[1]->Inactive = false;            // in use: leaves the list
  tables[0]->ExtraHoldWhileAsked = true;  // someone else holds it: not freed, leaves the list
  tables[2]->RaiseOnFree = true;          // the failure is converted and dropped
  fEngine->seCleanupTick();
  // The tick takes a hold of its own before asking and passes that number, 1, as the count to
  // expect. A higher count afterwards means someone else is using the table.
  EXPECT_EQ(tables[0]->LastHolds, 1);
  EXPECT_EQ(tables[0]->HoldsSeen, 1);
  // The tick gives back its own hold and leaves the one added during the question: 1 + 1 - 1 = 1.
  EXPECT_EQ(tables[0]->sbtLockIsInactive.load(), 1);
  EXPECT_EQ(fEngine->InactiveTablesCount(), 256);
  EXPECT_EQ(freed, 1); // tables[3]
  EXPECT_EQ(fEngine->InactiveTablesHead(), tables[4]);
  EXPECT_FALSE(tables[0]->srtInInactiveList);

  // The remaining tables are now 22 hours old, so age alone removes all 256, and the total becomes
  // 1 + 256 = 257.
  fNow += 21 * kHour; // every table left on the list has been inactive for more than 20 hours
  fEngine->seCleanupTick();
  EXPECT_EQ(freed, 257);
  EXPECT_EQ(fEngine->InactiveTablesCount(), 0);
  // These three left the list without being freed. Table 2 can be freed now because its failed
  // attempt raised once and reset its destroying mark.
  for (int i : {0, 1, 2}) tables[size_t(i)]->Free();
}

// ---- explicit closing --------------------------------------------------------------------------------------------

TEST_F(TzvServerEngineTest, CloseInactiveFoldersRepeatsWalksAndKeepsTheLastError) {
  int& freed = fFreed; // outlives the body: the engine frees what is left in TearDown
  std::vector<TTestFolder*> f;
  // None of these folders is put on the inactive list: the explicit close walks the registry and
  // asks each folder itself.
  for (int i = 0; i < 5; ++i) f.push_back(new TTestFolder(fEngine.get(), Path(i), &freed));
  f[1]->Inactive = false;
  f[3]->RaiseOnFree = true;
  // The error is returned although a later walk succeeded with that folder, so the caller still
  // learns that something went wrong.
  EXPECT_EQ(fEngine->seCloseInactiveFolders(), zvrcRecordLocked);
  EXPECT_TRUE(f[1]->LastRequestClose); // holders are asked to close this time
  // The raising folder was freed on a later walk (it raises once), the busy one stays.
  EXPECT_EQ(freed, 4);
  EXPECT_EQ(fEngine->seFoldersListCount(), 1);
  EXPECT_EQ(fEngine->seFolderFind(Path(1)), f[1]);
  // A folder that is merely in use is not an error, so a repeated call with nothing to close
  // returns 0.
  EXPECT_EQ(fEngine->seCloseInactiveFolders(), 0);
}

TEST_F(TzvServerEngineTest, CloseInactiveTablesRetriesBusyListsAndReportsThemAsSuccess) {
  auto* a = new TTestFolder(fEngine.get(), Path(1));
  auto* b = new TTestFolder(fEngine.get(), Path(2));
  int busyAnswers = 3;
  // The counter answers busy for 3, 2 and 1 and succeeds on the fourth call, which gives four
  // calls with three pauses of 50 ms between them.
  b->CloseTablesResult = [&] { return busyAnswers-- > 0 ? zvrcRecordLocked : TzvResult(0); };
  EXPECT_EQ(fEngine->seCloseInactiveTables(), 0);
  EXPECT_EQ(fSlept, (std::vector<uint32_t>{50, 50, 50}));
  EXPECT_EQ(b->CloseTablesCalls, 4);
  EXPECT_EQ(a->CloseTablesCalls, 1); // walked last to first, and only once b answered 0

  // A list that stays busy: 21 failed attempts, 20 pauses between them, reported as 0.
  fSlept.clear();
  // The call count carries on from the first part, hence 4 + 21 below. No pause follows the last
  // attempt, as nothing is tried after it.
  b->CloseTablesResult = [] { return zvrcRecordLocked; };
  EXPECT_EQ(fEngine->seCloseInactiveTables(), 0);
  EXPECT_EQ(fSlept.size(), 20u);
  EXPECT_EQ(b->CloseTablesCalls, 4 + 21);

  // Another failure ends the walk at once and is the result.
  fSlept.clear();
  // Only a busy answer is worth waiting for, so this error is returned without a single pause.
  b->CloseTablesResult = [] { return zvrcUnknownDatabase; };
  EXPECT_EQ(fEngine->seCloseInactiveTables(), zvrcUnknownDatabase);
  EXPECT_TRUE(fSlept.empty());

  // The real folder answers 10241 while its table list is busy.
  b->CloseTablesResult = nullptr;
  {
    TBusyPadlock busy(b->sfTablesPadlock);
    EXPECT_EQ(b->TzvServerFolder::sfCloseInactiveTables(), zvrcRecordLocked);
  }
  EXPECT_EQ(b->TzvServerFolder::sfCloseInactiveTables(), 0);

  // A busy folder registry counts as a failed attempt too.
  fSlept.clear();
  {
    // The lock stays held during the whole call, so all attempts fail before any folder is asked,
    // and the result is again 0.
    TBusyPadlock busy(fEngine->FoldersPadlock());
    EXPECT_EQ(fEngine->seCloseInactiveTables(), 0);
  }
  EXPECT_EQ(fSlept.size(), 20u);
}

TEST_F(TzvServerEngineTest, LastSessionClosedClosesEverythingOnlyWithTheOption) {
  int& freed = fFreed; // outlives the body: the engine frees what is left in TearDown
  new TTestFolder(fEngine.get(), Path(1), &freed);
  // The round without the option comes first, to show that closing the last session leaves the
  // folder alone by default.
  for (bool option : {false, true}) {
    fEngine->SetOptions(option ? TzvServerEngineOptions{TzvServerEngineOption::seoCloseAllWhenInactive}
                               : TzvServerEngineOptions{});
    fEngine->ChangeState(TzvState::zvsStarted);
    TzvAbstractSession* s = nullptr;
    ASSERT_EQ(fEngine->SessionOpenEx(s, u"u", u"p", u"", 0, 47500), 0);
    // Freeing the only session is the trigger; the engine is still started, so a freed folder
    // cannot be the work of a stop.
    s->Free();
    EXPECT_EQ(freed, option ? 1 : 0);
    EXPECT_EQ(fEngine->seFoldersListCount(), option ? 0 : 1);
    if (!option) {
      // Inactive and not merely stopped, because the next round sets the options. The stop counts
      // one freed folder, so the counter is cleared before the new folder is made.
      fEngine->ChangeState(TzvState::zvsInactive);
      // Stopping freed the folder: open a new one for the second round.
      freed = 0;
      new TTestFolder(fEngine.get(), Path(1), &freed);
    }
  }
}

// ---- links, instances and the cleanup thread ---------------------------------------------------------------------

class TTestSqlEngine : public TzvBaseSqlEngine {
public:
  using TzvBaseSqlEngine::TzvBaseSqlEngine;
  void PrepareShutdown() override { ++Shutdowns; }
  TzvResult StatementAlloc(TzvAbstractDatabase*, TzvAbstractStatement*&, uint32_t) override { return 0; }
  int Shutdowns = 0;
};

TEST_F(TzvServerEngineTest, LinkedSqlEngineIsADependencyAndIsToldOfTheShutdown) {
  TOwned<TTestSqlEngine> sql(new TTestSqlEngine(nullptr));
  // Linking and depending are separate: the SQL engine is both linked and a dependency, while the
  // alias handler is linked but not a dependency.
  fEngine->SetSqlEngine(sql.get());
  EXPECT_TRUE(fEngine->IsLinkedTo(sql.get()));
  EXPECT_TRUE(fEngine->IsDependentOn(sql.get()));
  EXPECT_FALSE(fEngine->IsDependentOn(fEngine->AliasHandler()));
  fEngine->ChangeState(TzvState::zvsStarted);
  fEngine->ChangeState(TzvState::zvsStopped);
  EXPECT_EQ(sql->Shutdowns, 1);
  // Started again so that the SQL engine disappears under a running engine. The engine must let go
  // of the pointer and stop, or it would go on using a deleted object.
  fEngine->ChangeState(TzvState::zvsStarted);
  // The SQL engine going away deactivates the engine and drops the link.
  sql.reset();
  EXPECT_EQ(fEngine->SqlEngine(), nullptr);
  EXPECT_EQ(fEngine->State(), TzvState::zvsInactive);
}

TEST_F(TzvServerEngineTest, CreateInstanceByNameKnowsTheHandlerAndTheRegistry) {
  TzvRef<IzvInterface> intf;
  // The registry name is recognised but has no implementation here, so it answers with the
  // standard not-implemented code and no object.
  EXPECT_EQ(fEngine->CreateInstanceByName(nullptr, u"<registry>", zvComponentInfoClassID, nullptr,
                                          &zvIID<IzvComponentInfo31000>, intf),
            zvE_NOTIMPL);
  ASSERT_EQ(fEngine->CreateInstanceByName(nullptr, u"<AliasHandler>", zvComponentInfoClassID, nullptr,
                                          &zvIID<IzvComponentInfo31000>, intf),
            0);
  ASSERT_TRUE(intf);
  // Asking the returned interface for its name proves that it is this engine's handler, since the
  // name derives from the "Engine" set in SetUp.
  EXPECT_EQ(zvQueryInterface<IzvComponentInfo31000>(intf)->GetName(), u"Engine_AliasHandler");
}

TEST_F(TzvServerEngineTest, TheCleanupThreadRunsWhileStarted) {
  int& freed = fFreed; // outlives the body: the engine frees what is left in TearDown
  auto* f = new TTestFolder(fEngine.get(), Path(1), &freed);
  // Done before the start, because this changes fNow without a lock and the cleanup thread may
  // read it through the clock once it runs.
  MakeInactive(f, 1.0);
  fEngine->ChangeState(TzvState::zvsStarted);
  // The folder's age comes from the fake clock, but the thread wakes in real time, so the test
  // polls for at most 400 * 10 ms = 4 seconds and ends early on success.
  for (int i = 0; i < 400 && fEngine->InactiveFoldersCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fEngine->InactiveFoldersCount(), 0);
  EXPECT_EQ(freed, 1);
  fEngine->ChangeState(TzvState::zvsStopped);
}

TEST(TzvServerEngineRegistration, TheClassIsRegisteredByItsStartCall) {
  TzvServerEngine::RegisterClasses();
  TzvStringList list;
  TzvRegisterableComponent::GetRegisteredClasses<TzvBaseServerEngine>(list);
  EXPECT_GE(list.IndexOf(u"TzvServerEngine"), 0);
  TzvServerEngine::UnregisterClasses();
  // The same list is passed again, so the check also relies on the call replacing the old
  // contents; otherwise the name from the first call would still be found.
  TzvRegisterableComponent::GetRegisteredClasses<TzvBaseServerEngine>(list);
  EXPECT_LT(list.IndexOf(u"TzvServerEngine"), 0);
}

// ---- the journal engine class setting ----------------------------------------------------------------------------

class TTestJournal : public TzvBaseJournalEngine {
public:
  ZV_CLASSINFO(TzvClassInfo)
};
// Registered like a journal class but derived from another base, so a lookup by name succeeds and
// the type check has to reject it.
class TNotAJournal : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)
};

} // namespace

// The name and the parent given here are what the lookup and the type check go by; the parent is
// what separates the two test classes.
ZV_DEFINE_CLASSINFO(TTestJournal, TzvClassInfo, (u"TTestJournal", &TzvBaseJournalEngine::zvClassInfo));
ZV_DEFINE_CLASSINFO(TNotAJournal, TzvClassInfo, (u"TNotAJournal", &TzvPersistent::zvClassInfo));

namespace {

TEST_F(TzvServerEngineTest, JournalEngineClassFromConfigurationAndStream) {
  // Both registrations last until the end of the test, so the names can be found during all loads
  // below.
  TzvClassInfoRegistration journalReg(&TTestJournal::zvClassInfo);
  TzvClassInfoRegistration otherReg(&TNotAJournal::zvClassInfo);
  // The chosen journal class is one setting for the whole process, so the earlier value is kept
  // and put back at the end, before the registrations go away.
  const TzvClassRef before = zvJournalEngineClass();
  zvSetJournalEngineClass(nullptr);

  TMapConfig config;
  // One name is unknown and the other belongs to the wrong kind of class; both leave the setting
  // null and let the load succeed.
  for (const char16_t* name : {u"TNoSuchJournal", u"TNotAJournal"}) {
    config.Values[u"JournalEngineClass"] = TzvVariant(TzvString(name));
    fEngine->LoadConfig(config);
    EXPECT_EQ(zvJournalEngineClass(), nullptr) << zvStringToUtf8(name);
  }
  // The name is matched without regard to case, and saving writes the registered spelling, not the
  // text that was loaded.
  config.Values[u"JournalEngineClass"] = TzvVariant(TzvString(u"ttestjournal"));
  fEngine->LoadConfig(config);
  EXPECT_EQ(zvJournalEngineClass(), &TTestJournal::zvClassInfo);
  TMapConfig saved;
  fEngine->SaveConfig(saved);
  EXPECT_EQ(saved.Text(u"JournalEngineClass"), u"TTestJournal");

  // The stream carries the class name; a non-journal class is ignored there too.
  TzvBytesStream stream;
  {
    TzvWriter w(stream);
    fEngine->SaveSettingsToStream(w);
  }
  // Cleared after saving, so the final check can pass only if loading the stream set the class
  // again.
  zvSetJournalEngineClass(nullptr);
  TOwned<TzvServerEngine> copy(new TzvServerEngine(nullptr));
  copy->SetName(u"Engine");
  TzvBytesStream in(stream.Bytes().data(), static_cast<int32_t>(stream.Bytes().size()));
  TzvReader r(in);
  copy->LoadSettingsFromStream(r);
  EXPECT_EQ(zvJournalEngineClass(), &TTestJournal::zvClassInfo);
  zvSetJournalEngineClass(before);
}

} // namespace
