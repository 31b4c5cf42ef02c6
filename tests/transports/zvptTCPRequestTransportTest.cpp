// The relay transport: its settings text and descriptions, the library it refuses to load, and the life cycle with the
// stand-in connector libraries of the test tree (ZV_RELAY_STUB with all seven entry points, ZV_RELAY_STUB_MINIMAL
// without "Finalize" and "GetStatsValues"). The library is process-wide and never unloaded, so the minimal stub runs in
// a child process of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "zvTestFreeGuard.h"
#include "zvTestTempFolder.h"
#include "zvptTCPRequestTransport.h"

#ifndef ZV_RELAY_STUB
#error "ZV_RELAY_STUB names the stand-in connector library"
#endif

namespace {

class TzvRelayTestConfiguration : public TzvBaseComponentConfiguration {
public:
  TzvRelayTestConfiguration() : TzvBaseComponentConfiguration(nullptr) {}
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override { Values[aName] = aValue; }
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override {
    auto it = Values.find(aName);
    return it == Values.end() ? aDefault : it->second;
  }
  std::map<TzvString, TzvVariant> Values;
};

class TzvRelayTestSettings : public TzvBaseSettings {
public:
  ~TzvRelayTestSettings() override {
    for (auto* s : fItems)
      s->Free();
  }
  TzvBaseSetting* AddSetting(TzvBaseSetting* aSetting) override {
    fItems.push_back(aSetting);
    return aSetting;
  }
  void RemoveSetting(int32_t aIndex) override {
    fItems[size_t(aIndex)]->Free();
    fItems.erase(fItems.begin() + aIndex);
  }
  TzvBaseSetting* Setting(int32_t aIndex) const override { return fItems[size_t(aIndex)]; }
  void SetSetting(int32_t aIndex, TzvBaseSetting* aSetting) override { fItems[size_t(aIndex)] = aSetting; }
  int32_t Count() const override { return int32_t(fItems.size()); }

private:
  std::vector<TzvBaseSetting*> fItems;
};

// The stub's record of calls, read through its own entry point.
struct TzvRelayStubCalls {
  int32_t Initialize = 0, InitializeEmpty = 0, ChangeSetup = 0, Start = 0, Stop = 0, Finalize = 0, Stats = 0,
          StatsZeroed = 0;
  std::string Setup;
};

void* zvRelayStubHandle(const char* aPath) {
  return ::dlopen(aPath, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

bool zvRelayStubRead(const char* aPath, TzvRelayStubCalls& aCalls) {
  void* h = zvRelayStubHandle(aPath);
  if (h == nullptr) return false;
  auto read = reinterpret_cast<void (*)(int32_t*, char*, size_t)>(::dlsym(h, "RelayStubRead"));
  if (read == nullptr) return false;
  int32_t c[8] = {};
  char setup[512] = {};
  read(c, setup, sizeof setup);
  aCalls = {c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], setup};
  ::dlclose(h); // only the reference RTLD_NOLOAD took
  return true;
}

bool zvRelayStubSet(const char* aPath, int32_t aStart, int32_t aStop, uint32_t aStatsVersion) {
  void* h = zvRelayStubHandle(aPath);
  if (h == nullptr) return false;
  auto set = reinterpret_cast<void (*)(int32_t, int32_t, uint32_t)>(::dlsym(h, "RelayStubSetResults"));
  if (set != nullptr) set(aStart, aStop, aStatsVersion);
  ::dlclose(h);
  return set != nullptr;
}

bool zvRelayContains(const TzvString& aText, std::u16string_view aPart) {
  return aText.find(aPart) != TzvString::npos;
}

std::vector<TzvString> zvRelayList(const TzvStringList& aList) {
  std::vector<TzvString> v;
  for (int32_t i = 0; i < aList.Count(); ++i)
    v.push_back(aList.Get(i));
  return v;
}

} // namespace

// ---- settings -------------------------------------------------------------------------------------------------------

TEST(RelayTransportSettings, TextDescriptionsAndConfiguration) {
  TzvFreeGuard<TzvptTCPRequestTransport> t(new TzvptTCPRequestTransport());
  EXPECT_EQ("Port=16080;ServerPort=16000;ServerName=zorvane@127.0.0.1;", t->SettingsText());
  t->SetAdditionalSettings("Mode=x;;Extra = 1");
  EXPECT_EQ("Port=16080;ServerPort=16000;ServerName=zorvane@127.0.0.1;Mode=x;;Extra = 1", t->SettingsText());
  EXPECT_EQ(u"Relay Transport", t->DisplayName());
  EXPECT_EQ(u"Zorvane", t->ServerName());
  // Not registered: the application creates it in code.
  EXPECT_EQ(nullptr, TzvRegisterableComponent::FindRegisteredClass(u"TzvptTCPRequestTransport"));

  TzvRelayTestSettings settings;
  t->GetConfigSettings(settings);
  std::vector<TzvString> names;
  for (int32_t i = 0; i < settings.Count(); ++i) {
    names.push_back(settings.Setting(i)->Name());
    TzvString lower = names.back();
    for (auto& c : lower)
      if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    EXPECT_NE(u"respondtobroadcasts", lower);
  }
  ASSERT_GE(names.size(), 5u);
  const std::vector<TzvString> tail(names.end() - 5, names.end());
  EXPECT_EQ((std::vector<TzvString>{u"Port", u"RemoteServerPort", u"RemoteServerName", u"AdditionalSettings",
                                    u"LibraryPath"}),
            tail);

  TzvRelayTestConfiguration config;
  config.Values[u"Port"] = TzvVariant(int32_t(17000));
  config.Values[u"RemoteServerPort"] = TzvVariant(int32_t(16001));
  config.Values[u"RemoteServerName"] = TzvVariant(TzvString(u"main@10.0.0.1"));
  config.Values[u"LibraryPath"] = TzvVariant(TzvString(u"/opt/relay/librelay.so"));
  t->LoadConfig(config);
  EXPECT_EQ("Port=17000;ServerPort=16001;ServerName=main@10.0.0.1;Mode=x;;Extra = 1", t->SettingsText());
  EXPECT_EQ("/opt/relay/librelay.so", t->LibraryPath());
  TzvRelayTestConfiguration saved;
  t->SaveConfig(saved);
  EXPECT_EQ(17000, saved.Values[u"Port"].AsInt64());
  EXPECT_EQ(u"main@10.0.0.1", saved.Values[u"RemoteServerName"].ToString());
  EXPECT_EQ(u"/opt/relay/librelay.so", saved.Values[u"LibraryPath"].ToString());

  TzvStringList servers;
  servers.Add(u"x");
  t->GetServerNames(servers, 100);
  EXPECT_EQ(0, servers.Count());

  // The linked engine (any component here) is forgotten when it goes.
  auto* engine = new TzvptTCPRequestTransport();
  t->SetServerEngine(engine);
  EXPECT_EQ(engine, t->ServerEngine());
  engine->Free();
  EXPECT_EQ(nullptr, t->ServerEngine());
}

// ---- a library that is not loaded -----------------------------------------------------------------------------------

class RelayTransportRefused : public TzvTempFolderTest {};

// Nothing loads without an absolute path to a regular file that neither group nor others may write (nor its folder);
// the component stays inactive and Error says why.
TEST_F(RelayTransportRefused, PathsThatAreNotLoaded) {
  const std::string safe = TempFolder.File("safe");
  const std::string open = TempFolder.File("open");
  std::filesystem::create_directories(safe);
  std::filesystem::create_directories(open);
  ::chmod(safe.c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  std::filesystem::copy_file(ZV_RELAY_STUB, safe + "/libgroup.so");
  ::chmod((safe + "/libgroup.so").c_str(), 0664);
  std::filesystem::copy_file(ZV_RELAY_STUB, open + "/librelay.so");
  ::chmod((open + "/librelay.so").c_str(), 0755);
  struct TCase {
    const char* What;
    std::string Path;
    const char16_t* Reason;
  };
  const TCase cases[] = {
      {"empty", "", u"No library path is configured"},
      {"relative", "librelay.so", u"not absolute"},
      {"missing", safe + "/none.so", u"was not found: " },
      {"a folder", safe, u"does not name a file"},
      {"file writable by the group", safe + "/libgroup.so", u"written by group or others"},
      {"folder writable by others", open + "/librelay.so", u"folder may be written by group or others"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TzvFreeGuard<TzvptTCPRequestTransport> t(new TzvptTCPRequestTransport());
    t->SetLibraryPath(c.Path);
    EXPECT_NO_THROW(t->SetActive(true));
    EXPECT_EQ(TzvState::zvsInactive, t->State());
    EXPECT_FALSE(t->DllLoaded());
    EXPECT_TRUE(zvRelayContains(t->Error(), u"The transport library was not found")) << zvStringToUtf8(t->Error());
    EXPECT_TRUE(zvRelayContains(t->Error(), c.Reason)) << zvStringToUtf8(t->Error());
  }
  // None of them was loaded.
  EXPECT_EQ(nullptr, zvRelayStubHandle((safe + "/libgroup.so").c_str()));
  EXPECT_EQ(nullptr, zvRelayStubHandle((open + "/librelay.so").c_str()));
}

// ---- the life cycle with the stub -----------------------------------------------------------------------------------

// The first instance loads the stub (DllLoaded), calls "Initialize" with an empty text once, hands the settings text
// to "ChangeSetup" and starts it; statistics carry the three counters of a version-1 record (zeroed before the call)
// and leave them out for another version; a second instance finds the library loaded (DllLoaded False); "Start" below
// 0 leaves the component inactive with "Problem starting Transport" and a later success clears Error; "Stop" below 0
// gives "Error stopping"; after a stop the entry points are looked up again and "Start" is called again; properties
// written while active reach the library at the next start; another library path fails the start.
TEST(RelayTransportLibrary, LifeCycleWithTheStub) {
  ASSERT_TRUE(std::filesystem::exists(ZV_RELAY_STUB));
  TzvFreeGuard<TzvptTCPRequestTransport> a(new TzvptTCPRequestTransport());
  a->SetLibraryPath(ZV_RELAY_STUB);
  TzvStringList before;
  a->GetStatsCaptions(before);
  a->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, a->State()) << zvStringToUtf8(a->Error());
  EXPECT_TRUE(a->DllLoaded());
  EXPECT_TRUE(a->Error().empty());
  TzvRelayStubCalls calls;
  ASSERT_TRUE(zvRelayStubRead(ZV_RELAY_STUB, calls));
  EXPECT_EQ(1, calls.Initialize);
  EXPECT_EQ(1, calls.InitializeEmpty);
  EXPECT_EQ(1, calls.ChangeSetup);
  EXPECT_EQ(1, calls.Start);
  EXPECT_EQ("Port=16080;ServerPort=16000;ServerName=zorvane@127.0.0.1;", calls.Setup);

  TzvStringList captions, values;
  a->GetStatsCaptions(captions);
  a->GetStatsValues(values);
  ASSERT_EQ(before.Count() + 3, captions.Count());
  ASSERT_EQ(captions.Count(), values.Count());
  const std::vector<TzvString> c = zvRelayList(captions), v = zvRelayList(values);
  EXPECT_EQ((std::vector<TzvString>{u"Command Count", u"Messages received", u"Messages sent"}),
            std::vector<TzvString>(c.end() - 3, c.end()));
  EXPECT_EQ((std::vector<TzvString>{u"7000000000", u"11", u"-13"}), std::vector<TzvString>(v.end() - 3, v.end()));
  ASSERT_TRUE(zvRelayStubRead(ZV_RELAY_STUB, calls));
  EXPECT_EQ(1, calls.StatsZeroed);
  ASSERT_TRUE(zvRelayStubSet(ZV_RELAY_STUB, 0, 0, 2));
  captions.Clear();
  a->GetStatsCaptions(captions);
  EXPECT_EQ(before.Count(), captions.Count());

  // A second instance: loaded already, not by it.
  {
    TzvFreeGuard<TzvptTCPRequestTransport> b(new TzvptTCPRequestTransport());
    b->SetLibraryPath(ZV_RELAY_STUB);
    b->SetActive(true);
    EXPECT_EQ(TzvState::zvsStarted, b->State()) << zvStringToUtf8(b->Error());
    EXPECT_FALSE(b->DllLoaded());
    ASSERT_TRUE(zvRelayStubRead(ZV_RELAY_STUB, calls));
    EXPECT_EQ(1, calls.Initialize);
    EXPECT_EQ(2, calls.Start);
    // Another path in the same process is refused.
    TzvFreeGuard<TzvptTCPRequestTransport> other(new TzvptTCPRequestTransport());
    other->SetLibraryPath(ZV_RELAY_STUB_MINIMAL);
    other->SetActive(true);
    EXPECT_EQ(TzvState::zvsInactive, other->State());
    EXPECT_TRUE(zvRelayContains(other->Error(), u"Another transport library is loaded in this process"))
        << zvStringToUtf8(other->Error());
  }
  // b's stop stopped the process-wide library and forgot its entry points.
  ASSERT_TRUE(zvRelayStubRead(ZV_RELAY_STUB, calls));
  EXPECT_EQ(1, calls.Stop);
  EXPECT_EQ(1, calls.Finalize);
  a->SetActive(false);
  EXPECT_EQ(TzvState::zvsInactive, a->State());

  // "Start" below 0.
  ASSERT_TRUE(zvRelayStubSet(ZV_RELAY_STUB, -1, 0, 1));
  a->SetPort(17001); // written while inactive or active alike: seen at the next start
  EXPECT_NO_THROW(a->SetActive(true));
  EXPECT_EQ(TzvState::zvsInactive, a->State());
  EXPECT_TRUE(zvRelayContains(a->Error(), u"Problem starting Transport")) << zvStringToUtf8(a->Error());
  ASSERT_TRUE(zvRelayStubRead(ZV_RELAY_STUB, calls));
  EXPECT_EQ(2, calls.Initialize) << "looked up and initialised again after the stop";
  EXPECT_EQ(3, calls.Start);
  EXPECT_EQ("Port=17001;ServerPort=16000;ServerName=zorvane@127.0.0.1;", calls.Setup);

  // A successful start clears Error; a property written while active reaches the library at the next start.
  ASSERT_TRUE(zvRelayStubSet(ZV_RELAY_STUB, 0, -1, 1));
  a->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, a->State()) << zvStringToUtf8(a->Error());
  EXPECT_TRUE(a->Error().empty());
  a->SetRemoteServerPort(16500);
  ASSERT_TRUE(zvRelayStubRead(ZV_RELAY_STUB, calls));
  const int32_t starts = calls.Start;
  // "Stop" below 0: the component is inactive and Error says so; nothing was forgotten.
  a->SetActive(false);
  EXPECT_EQ(TzvState::zvsInactive, a->State());
  EXPECT_EQ(u"Error stopping", a->Error());
  ASSERT_TRUE(zvRelayStubSet(ZV_RELAY_STUB, 0, 0, 1));
  a->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, a->State()) << zvStringToUtf8(a->Error());
  ASSERT_TRUE(zvRelayStubRead(ZV_RELAY_STUB, calls));
  EXPECT_EQ(starts + 1, calls.Start);
  EXPECT_EQ("Port=17001;ServerPort=16500;ServerName=zorvane@127.0.0.1;", calls.Setup);
  a->SetActive(false);
}

// The stub without "Finalize" and "GetStatsValues" loads (DllLoaded), starts and stops, and the statistics show only
// the transport's own lines. In a child process: the library of this process is fixed by its first load.
namespace {
// The minimal stub's run in the child: 0 when all went as expected.
int zvRelayMinimalRun() {
  TzvptTCPRequestTransport* t = new TzvptTCPRequestTransport();
  TzvStringList before, after;
  t->GetStatsCaptions(before);
  t->SetLibraryPath(ZV_RELAY_STUB_MINIMAL);
  t->SetActive(true);
  bool ok = t->State() == TzvState::zvsStarted && t->DllLoaded();
  t->GetStatsCaptions(after);
  ok = ok && after.Count() == before.Count();
  t->SetActive(false);
  TzvRelayStubCalls calls;
  ok = ok && zvRelayStubRead(ZV_RELAY_STUB_MINIMAL, calls) && calls.Start == 1 && calls.Stop == 1 &&
       calls.Initialize == 1 && t->State() == TzvState::zvsInactive && t->Error().empty();
  t->Free();
  return ok ? 0 : 1;
}
} // namespace

TEST(RelayTransportLibrary, WithoutTheOptionalEntryPoints) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(zvRelayMinimalRun()), ::testing::ExitedWithCode(0), "");
}

namespace {
// The incomplete stub's run in the child: refused, nothing of it called, and the process may load another library.
int zvRelayIncompleteRun() {
  TzvptTCPRequestTransport* t = new TzvptTCPRequestTransport();
  t->SetLibraryPath(ZV_RELAY_STUB_INCOMPLETE);
  t->SetActive(true);
  TzvRelayStubCalls calls;
  bool ok = t->State() == TzvState::zvsInactive && !t->DllLoaded() &&
            zvRelayContains(t->Error(), u"has no entry point \"IsActive\"") &&
            zvRelayStubRead(ZV_RELAY_STUB_INCOMPLETE, calls) && calls.Initialize == 0 && calls.Start == 0;
  t->SetLibraryPath(ZV_RELAY_STUB);
  t->SetActive(true);
  ok = ok && t->State() == TzvState::zvsStarted && t->DllLoaded();
  t->SetActive(false);
  t->Free();
  return ok ? 0 : 1;
}
} // namespace

// A library without a required entry point ("IsActive") is refused: nothing of it is called, the component stays
// inactive with the reason in Error, and the process may still load the right library. In a child process.
TEST(RelayTransportLibrary, AMissingRequiredEntryPointRefusesTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(zvRelayIncompleteRun()), ::testing::ExitedWithCode(0), "");
}
