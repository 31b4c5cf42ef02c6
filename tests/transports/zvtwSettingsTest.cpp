// Settings, configuration, settings stream and statistics of the pooled and the TCP transport.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvTestTempFolder.h"
#include "zvllBlowFishRC4.h"
#include "zvllCipherUtils.h"
#include "zvllSettings.h"
#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvptSocketPairTransport.h"
#include "zvtwWinsockTransport.h"

namespace {

class TzvtwsConfiguration : public TzvBaseComponentConfiguration {
public:
  TzvtwsConfiguration() : TzvBaseComponentConfiguration(nullptr) {}
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override { Values[aName] = aValue; }
  // An absent key hands back the caller's default and is not inserted, so a configuration holding
  // a few keys can be loaded without side effects on the map.
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override {
    auto it = Values.find(aName);
    return it == Values.end() ? aDefault : it->second;
  }
  // Keys match by exact spelling. Reading through the index operator inserts a missing key, so
  // checks for absence must use count instead.
  std::map<TzvString, TzvVariant> Values;
};

// Owns the settings added to it: they are released with Free when removed or when the list is
// destroyed. Indexes are not range-checked, so callers stay within 0 to Count() - 1.
class TzvtwsSettings : public TzvBaseSettings {
public:
  ~TzvtwsSettings() override {
    for (auto* s : fItems)
      s->Free();
  }
  TzvBaseSetting* AddSetting(TzvBaseSetting* aSetting) override {
    fItems.push_back(aSetting);
    return aSetting;
  }
  void RemoveSetting(int32_t aIndex) override {
    // The object is freed while its pointer is still in the list; erasing first would lose the
    // pointer.
    fItems[size_t(aIndex)]->Free();
    fItems.erase(fItems.begin() + aIndex);
  }
  TzvBaseSetting* Setting(int32_t aIndex) const override { return fItems[size_t(aIndex)]; }
  void SetSetting(int32_t aIndex, TzvBaseSetting* aSetting) override { fItems[size_t(aIndex)] = aSetting; }
  int32_t Count() const override { return int32_t(fItems.size()); }
  // Linear search by exact name, returning the first match or nullptr. Most callers dereference
  // the result directly, so a missing description ends the test program instead of failing one
  // check.
  const TzvBaseSetting* Find(const TzvString& aName) const {
    for (auto* s : fItems)
      if (s->Name() == aName) return s;
    return nullptr;
  }

private:
  std::vector<TzvBaseSetting*> fItems;
};

// Loads a stream into a transport and returns 0, or the error code of the EzvBaseException that
// refused it. Exceptions of other types pass through and fail the calling test.
TzvResult zvtwsLoadCode(TzvBaseTransport& aTransport, TzvMemoryStream& aStream) {
  // The stream was just written, so its position is at the end; without the rewind the reader
  // would find no data.
  aStream.SetPosition(0);
  TzvReader reader(aStream);
  try {
    aTransport.LoadSettingsFromStream(reader);
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

} // namespace

// Defaults are read from a TCP transport that is never started. The rules that depend on the state
// use a socket pair transport, which is started and then stopped.
TEST(TzvTransportSettings, DefaultsAndStateChecks) {
  TzvFreeGuard<TzvIPv4Transport> t(new TzvIPv4Transport());
  EXPECT_EQ(16000, t->Port());
  EXPECT_EQ(512u, t->CompressLimit());
  EXPECT_EQ(0, t->CompressType());
  EXPECT_EQ(0, t->ConcurrentIOCPThreads());
  EXPECT_EQ(10000u, t->HeartbeatInterval());
  EXPECT_EQ(10000u, t->WatchdogInterval());
  EXPECT_EQ(10000u, t->LostConnectionTimeout());
  EXPECT_FALSE(t->OverlappedClient());
  EXPECT_EQ(TzvTransportThreadPriority::tpNormal, t->ServerThreadPriority());
  EXPECT_EQ(TzvTransportThreadPriority::tpTimeCritical, t->HeartbeatThreadPriority());
  EXPECT_EQ(TzvTransportThreadPriority::tpHighest, t->WatchdogThreadPriority());
  EXPECT_EQ(TzvTransportThreadPriority::tpNormal, t->ListenThreadPriority());
  EXPECT_EQ(TzvTransportThreadPriority::tpNormal, t->BroadcastThreadPriority());
  EXPECT_EQ(TzvTransportThreadPriority::tpNormal, t->CallbackThreadPriority());
  EXPECT_EQ(u"Winsock TCP/IPv4", t->GetName());
  EXPECT_EQ(u"ipv4", t->ProtocolName());

  // On a started transport: Port refused (unless unchanged), CompressLimit accepted; stopped: the thread count too.
  TzvFreeGuard<TzvSocketPairTransport> p(new TzvSocketPairTransport());
  p->SetMode(TzvTransportMode::zvtmListen);
  p->SetServerName(u"pair");
  p->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, p->State());
  EXPECT_ANY_THROW(p->SetPort(17000));
  // 16000 is the default the transport already holds, so this is the unchanged case that is let
  // through.
  EXPECT_NO_THROW(p->SetPort(16000));
  EXPECT_ANY_THROW(p->SetWatchdogInterval(5));
  EXPECT_ANY_THROW(p->SetServerThreadPriority(TzvTransportThreadPriority::tpLowest));
  EXPECT_ANY_THROW(p->SetConcurrentIOCPThreads(4));
  EXPECT_NO_THROW(p->SetCompressLimit(1000));
  EXPECT_EQ(1000u, p->CompressLimit());
  // Changes the state alone; SetActive(false) is not called.
  p->ChangeState(TzvState::zvsStopped);
  ASSERT_EQ(TzvState::zvsStopped, p->State());
  EXPECT_NO_THROW(p->SetConcurrentIOCPThreads(4));
  EXPECT_EQ(4, p->ConcurrentIOCPThreads());
  // Port has a stricter rule than the thread count: the stopped state that just admitted 4 threads
  // is not enough to change it.
  EXPECT_ANY_THROW(p->SetPort(17000));
}

TEST(TzvTransportSettings, DescriptionsAndConfiguration) {
  TzvFreeGuard<TzvIPv4Transport> t(new TzvIPv4Transport());
  TzvtwsSettings settings;
  t->GetConfigSettings(settings);
  // Ours follow those of the base transport, in this order.
  const char16_t* names[] = {u"CompressLimit",        u"WatchDogInterval",        u"Port",
                             u"ConcurrentIOCPThreads", u"ServerThreadPriority",    u"ListenThreadPriority",
                             u"BroadCastThreadPriority", u"ListenAddresses"};
  // Must stop the test here: with fewer than 8 settings the start index below would be negative.
  ASSERT_GE(settings.Count(), 8);
  // The base transport's settings come first and their number is left open. With 13 settings in
  // all, the eight checked here would start at index 5.
  const int32_t first = settings.Count() - 8;
  for (int32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(TzvString(names[i]), settings.Setting(first + i)->Name());
    EXPECT_EQ(TzvString(names[i]), settings.Setting(first + i)->PropertyName());
  }
  EXPECT_EQ(65535, settings.Find(u"Port")->Max().AsInt64());
  EXPECT_EQ(16000, settings.Find(u"Port")->DefaultValue().AsInt64());
  EXPECT_EQ(1024, settings.Find(u"ConcurrentIOCPThreads")->Max().AsInt64());
  EXPECT_EQ(TzvSettingType::zvstThreadPriority, settings.Find(u"ServerThreadPriority")->SettingType());
  EXPECT_EQ(u"127.0.0.1", settings.Find(u"ListenAddresses")->DefaultValue().ToString());

  // Saved keys: the priorities as ordinals, the empty address list as loopback, the caps of the serving side.
  t->SetPort(17001);
  t->SetWatchdogInterval(2500);
  t->SetServerThreadPriority(TzvTransportThreadPriority::tpHigher);
  t->SetBroadcastThreadPriority(TzvTransportThreadPriority::tpLowest);
  t->SetListenThreadPriority(TzvTransportThreadPriority::tpIdle);
  t->SetMaxMessageSize(123456);
  t->SetMaxServerThreads(77);
  TzvtwsConfiguration config;
  t->SaveConfig(config);
  EXPECT_EQ(17001, config.Values[u"Port"].AsInt64());
  EXPECT_EQ(2500, config.Values[u"WatchdogInterval"].AsInt64());
  // Priorities are stored by their position in the enumeration: tpHigher is 4, tpLowest is 1 and
  // tpIdle is 0.
  EXPECT_EQ(4, config.Values[u"ServerThreadPriority"].AsInt64());
  EXPECT_EQ(1, config.Values[u"BroadcastThreadPriority"].AsInt64());
  EXPECT_EQ(0, config.Values[u"ListenThreadPriority"].AsInt64());
  EXPECT_EQ(u"127.0.0.1", config.Values[u"ListenAddresses"].ToString());
  EXPECT_EQ(123456, config.Values[u"MaxMessageSize"].AsInt64());
  EXPECT_EQ(77, config.Values[u"MaxServerThreads"].AsInt64());
  // The described names and the saved keys differ in letter case: the description says
  // WatchDogInterval, the configuration key is WatchdogInterval. Renaming either one breaks this
  // pair of checks or the name list above.
  EXPECT_EQ(0u, config.Values.count(u"WatchDogInterval"));
  EXPECT_EQ(0u, config.Values.count(u"BroadCastThreadPriority"));

  // Three saved values are replaced; the other keys keep what the first transport wrote, so the
  // load below checks both kinds.
  config.Values[u"ListenAddresses"] = TzvVariant(TzvString(u"127.0.0.1,10.0.0.1"));
  config.Values[u"CompressLimit"] = TzvVariant(int64_t(4096));
  config.Values[u"Port"] = TzvVariant(int64_t(70000)); // out of range: kept
  TzvFreeGuard<TzvIPv4Transport> u(new TzvIPv4Transport());
  u->LoadConfig(config);
  // The fresh transport keeps its own default, not the 17001 saved earlier. A value cut to 16 bits
  // would have shown up as 70000 - 65536 = 4464.
  EXPECT_EQ(16000, u->Port());
  EXPECT_EQ(4096u, u->CompressLimit());
  EXPECT_EQ(2500u, u->WatchdogInterval());
  EXPECT_EQ(TzvTransportThreadPriority::tpHigher, u->ServerThreadPriority());
  EXPECT_EQ(TzvTransportThreadPriority::tpLowest, u->BroadcastThreadPriority());
  EXPECT_EQ(TzvTransportThreadPriority::tpIdle, u->ListenThreadPriority());
  EXPECT_EQ(123456u, u->MaxMessageSize());
  EXPECT_EQ(77u, u->MaxServerThreads());
  ASSERT_EQ(2, u->ListenAddresses().Count());
  EXPECT_EQ(u"10.0.0.1", u->ListenAddresses().Get(1));

  // A priority is read by name as the settings describe it (text of a hand-written INI file) or as an ordinal, in
  // text or typed; anything else keeps the current value.
  struct TzvPriorityCase {
    TzvVariant Value;
    TzvTransportThreadPriority Expected;
  };
  // The last four rows expect tpHigher, the value set before the load, which means the input was
  // refused: an unknown name, a name in the wrong letter case, and the ordinals 7 and -1 outside 0
  // to 6.
  const TzvPriorityCase cases[] = {
      {TzvVariant(TzvString(u"tpHighest")), TzvTransportThreadPriority::tpHighest},
      {TzvVariant(TzvString(u"tpIdle")), TzvTransportThreadPriority::tpIdle},
      {TzvVariant(TzvString(u"2")), TzvTransportThreadPriority::tpLower},
      {TzvVariant(int64_t(6)), TzvTransportThreadPriority::tpTimeCritical},
      {TzvVariant(TzvString(u"tpFastest")), TzvTransportThreadPriority::tpHigher},
      {TzvVariant(TzvString(u"TPHIGHEST")), TzvTransportThreadPriority::tpHigher},
      {TzvVariant(TzvString(u"7")), TzvTransportThreadPriority::tpHigher},
      {TzvVariant(int64_t(-1)), TzvTransportThreadPriority::tpHigher},
  };
  for (const TzvPriorityCase& c : cases) {
    TzvFreeGuard<TzvIPv4Transport> w(new TzvIPv4Transport());
    // tpHigher differs from the default tpNormal, so a load that fell back to the default on bad
    // input would be noticed.
    w->SetServerThreadPriority(TzvTransportThreadPriority::tpHigher);
    w->SetListenThreadPriority(TzvTransportThreadPriority::tpHigher);
    w->SetBroadcastThreadPriority(TzvTransportThreadPriority::tpHigher);
    TzvtwsConfiguration named;
    named.Values[u"ServerThreadPriority"] = c.Value;
    named.Values[u"ListenThreadPriority"] = c.Value;
    named.Values[u"BroadcastThreadPriority"] = c.Value;
    w->LoadConfig(named);
    const TzvString shown = c.Value.ToString();
    EXPECT_EQ(c.Expected, w->ServerThreadPriority()) << zvStringToUtf8(shown);
    EXPECT_EQ(c.Expected, w->ListenThreadPriority()) << zvStringToUtf8(shown);
    EXPECT_EQ(c.Expected, w->BroadcastThreadPriority()) << zvStringToUtf8(shown);
  }
}

// First a round trip between two transports, then hand-written blocks that show which fields each
// version carries and which versions are refused.
TEST(TzvTransportSettings, SettingsStreamVersions) {
  TzvFreeGuard<TzvSocketPairTransport> a(new TzvSocketPairTransport()), b(new TzvSocketPairTransport());
  a->SetName(u"T");
  b->SetName(u"T");
  a->SetCompressLimit(999);
  a->SetPort(17002);
  a->SetConcurrentIOCPThreads(3);
  a->SetServerThreadPriority(TzvTransportThreadPriority::tpLower);
  a->SetWatchdogInterval(1234);
  a->SetMaxMessageSize(5555); // not in the stream
  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    a->SaveSettingsToStream(writer);
    // Moves the writer's buffered bytes into the stream before it is rewound and read.
    writer.FlushBuffer();
  }
  ASSERT_EQ(0, zvtwsLoadCode(*b, stream));
  EXPECT_EQ(999u, b->CompressLimit());
  EXPECT_EQ(17002, b->Port());
  EXPECT_EQ(3, b->ConcurrentIOCPThreads());
  EXPECT_EQ(TzvTransportThreadPriority::tpLower, b->ServerThreadPriority());
  EXPECT_EQ(1234u, b->WatchdogInterval());
  EXPECT_NE(5555u, b->MaxMessageSize());

  // Hand-made blocks of older and newer versions after the inherited parts.
  auto block = [&](int32_t aVersion) {
    TzvMemoryStream s;
    TzvWriter w(s);
    // The qualified call bypasses the override, so just the inherited parts are written and the
    // version and fields after them can be chosen by hand.
    a->TzvBaseDirectTransport::SaveSettingsToStream(w);
    w.WriteInteger(aVersion);
    w.WriteInteger(int32_t(77));
    // Fields accumulate by version: 1 has the compress limit, 2 adds port, thread count and
    // priority name, 3 adds the watchdog interval. Their order must match what the loader reads.
    if (aVersion >= 2) {
      w.WriteInteger(int32_t(17003));
      w.WriteInteger(int32_t(5));
      w.WriteString(TzvString(u"tpHighest"));
    }
    if (aVersion >= 3) w.WriteInteger(int32_t(4321));
    w.FlushBuffer();
    TzvFreeGuard<TzvSocketPairTransport> c(new TzvSocketPairTransport());
    c->SetName(u"T");
    // A recognisable value set beforehand: it survives versions 1 and 2, which lack the field, and
    // is replaced by 4321 in version 3.
    c->SetWatchdogInterval(8888);
    const TzvResult code = zvtwsLoadCode(*c, s);
    // The results are copied out here because the transport is freed when the lambda returns.
    return std::make_tuple(code, c->CompressLimit(), c->Port(), c->WatchdogInterval());
  };
  EXPECT_EQ(std::make_tuple(TzvResult(0), 77u, uint16_t(16000), 8888u), block(1));
  EXPECT_EQ(std::make_tuple(TzvResult(0), 77u, uint16_t(17003), 8888u), block(2));
  EXPECT_EQ(std::make_tuple(TzvResult(0), 77u, uint16_t(17003), 4321u), block(3));
  // This block holds all the fields of version 3, so it is refused for its version number and not
  // for missing data.
  EXPECT_EQ(zvrcIncompatibleStream, std::get<0>(block(4)));
  EXPECT_EQ(zvrcIncompatibleStream, std::get<0>(block(0)));
}

TEST(TzvTransportSettings, TcpSettingsStreamVersions) {
  TzvFreeGuard<TzvIPv4Transport> a(new TzvIPv4Transport());
  a->SetName(u"T");
  a->SetListenThreadPriority(TzvTransportThreadPriority::tpHigher);
  a->SetBroadcastThreadPriority(TzvTransportThreadPriority::tpTimeCritical);
  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    a->SaveSettingsToStream(writer);
    writer.FlushBuffer();
  }
  TzvFreeGuard<TzvIPv4Transport> b(new TzvIPv4Transport());
  b->SetName(u"T");
  ASSERT_EQ(0, zvtwsLoadCode(*b, stream));
  EXPECT_EQ(TzvTransportThreadPriority::tpHigher, b->ListenThreadPriority());
  EXPECT_EQ(TzvTransportThreadPriority::tpTimeCritical, b->BroadcastThreadPriority());

  // Writes the pooled transport's part through a qualified call, then a TCP block made of the
  // version, the integers and the texts, in that order. Returns the load's code and the resulting
  // port.
  auto block = [&](int32_t aVersion, std::vector<int32_t> aInts, std::vector<TzvString> aTexts) {
    TzvMemoryStream s;
    TzvWriter w(s);
    a->TzvBasePooledTransport::SaveSettingsToStream(w);
    w.WriteInteger(aVersion);
    for (int32_t v : aInts)
      w.WriteInteger(v);
    for (const TzvString& v : aTexts)
      w.WriteString(v);
    w.FlushBuffer();
    TzvFreeGuard<TzvIPv4Transport> c(new TzvIPv4Transport());
    c->SetName(u"T");
    const TzvResult code = zvtwsLoadCode(*c, s);
    return std::make_pair(code, c->Port());
  };
  // Version 1 of the TCP block is a single integer, the port, and the loaded transport ends up
  // with 17005 instead of the default 16000.
  EXPECT_EQ(std::make_pair(TzvResult(0), uint16_t(17005)), block(1, {17005}, {}));
  EXPECT_EQ(zvrcIncompatibleStream, block(3, {}, {u"tpNormal", u"tpNormal"}).first);
  // An unknown priority name makes the stream incompatible, whereas the same mistake in a
  // configuration just keeps the current value.
  EXPECT_EQ(zvrcIncompatibleStream, block(2, {}, {u"tpNormal", u"fast"}).first);
}

TEST(TzvTransportSettings, EffectiveListenAddresses) {
  struct {
    const char16_t* configured;
    std::vector<TzvString> effective;
  } cases[] = {
      {u"", {u"127.0.0.1"}},
      {u"*", {u"*"}},
      {u"10.0.0.1, *", {u"*"}},
      {u"10.0.0.1,*,10.0.0.2", {u"*"}},
      {u" 10.0.0.1 ,, 10.0.0.2", {u"10.0.0.1", u"10.0.0.2"}},
      {u" , ", {u"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    TzvStringList list;
    TzvString text = c.configured;
    size_t start = 0;
    // The text is never shortened, so this condition only matters on entry: an empty text adds no
    // entry at all. Otherwise the loop ends at the break after the last piece.
    while (!text.empty()) {
      const size_t comma = text.find(u',', start);
      list.Add(text.substr(start, comma == TzvString::npos ? TzvString::npos : comma - start));
      if (comma == TzvString::npos) break;
      start = comma + 1;
    }
    EXPECT_EQ(c.effective, zvEffectiveListenAddresses(list)) << zvStringToUtf8(text);
  }
  // Only an address beyond loopback draws the warning, and it names that address and the HTTPS transport.
  EXPECT_EQ(TzvString(), zvPlainListenWarning({u"127.0.0.1", u"127.1.2.3", u"localhost"}));
  for (const TzvString& open : {TzvString(u"*"), TzvString(u"10.0.0.1"), TzvString(u"0.0.0.0")}) {
    const TzvString warning = zvPlainListenWarning({u"127.0.0.1", open});
    EXPECT_NE(TzvString::npos, warning.find(open + u":")) << zvStringToUtf8(open);
    EXPECT_NE(TzvString::npos, warning.find(u"HttpTransport"));
    // The loopback address is in the same list but must not be named in the warning.
    EXPECT_EQ(TzvString::npos, warning.find(u"127.0.0.1"));
  }
}

TEST(TzvTransportSettings, StatisticsBeforeTraffic) {
  TzvFreeGuard<TzvSocketPairTransport> t(new TzvSocketPairTransport());
  TzvStringList captions, values;
  t->GetStatsCaptions(captions);
  t->GetStatsValues(values);
  const char16_t* expected[] = {u"Uptime",
                                u"Last Start Error",
                                u"Local Address",
                                u"Total Connections",
                                u"Connected Transports",
                                u"Open Sessions",
                                u"Messages sent",
                                u"Actual bytes sent",
                                u"Uncompressed bytes sent",
                                u"Ratio sent",
                                u"Messages received",
                                u"Actual bytes received",
                                u"Uncompressed bytes received",
                                u"Ratio received"};
  // Both counts are asserted before the loops and fixed indexes below rely on them.
  ASSERT_EQ(int32_t(std::size(expected)), captions.Count());
  ASSERT_EQ(captions.Count(), values.Count());
  for (int32_t i = 0; i < captions.Count(); ++i)
    EXPECT_EQ(TzvString(expected[i]), captions.Get(i));
  // Indexes 9 and 13 are the two ratios. With no bytes counted yet they read 1.00, not the result
  // of dividing zero by zero.
  EXPECT_EQ(u"1.00", values.Get(9));
  EXPECT_EQ(u"1.00", values.Get(13));
  EXPECT_EQ(u"0", values.Get(3));
  EXPECT_EQ(u"0", values.Get(6));

  TzvFreeGuard<TzvIPv4Transport> tcp(new TzvIPv4Transport());
  TzvStringList tcpCaptions;
  tcp->GetStatsCaptions(tcpCaptions);
  // The TCP transport has its own caption at index 3, where the socket pair transport shows Total
  // Connections.
  EXPECT_EQ(u"Total Sockets", tcpCaptions.Get(3));
}

TEST(TzvTransportSettings, TheLogInKeyIsStoredWrappedAndOnlyInTheConfiguration) {
  TzvTestTempFolder dir("zvtwsKey");
  zvSetSettingsKeyFile(dir.FileName(u"/settings.key"));
  // The codec, the cipher registration and the key file path are process-wide. A destructor undoes
  // them even when an ASSERT leaves the test early, and it runs before the temporary folder
  // declared above it is destroyed.
  struct TCodecReset {
    ~TCodecReset() {
      zvSetPasswordSettingCodec({});
      zvllUnregisterBlowFishRC4();
      zvSetSettingsKeyFile(TzvString());
    }
  } reset;
  zvInstallSettingsSecretCodec();
  const TzvString file = dir.FileName(u"/s.ini");
  // 64 equal bytes, easy to search for in both forms: "5A5A" as hexadecimal text and "ZZZZ" as raw
  // characters.
  const TzvAnsiString key(64, '\x5A');
  TzvFreeGuard<TzvIPv4Transport> t(new TzvIPv4Transport());
  TzvtwsSettings settings;
  t->GetConfigSettings(settings);
  ASSERT_NE(nullptr, settings.Find(u"LoginKey"));
  EXPECT_TRUE(zvIsPasswordSettingType(settings.Find(u"LoginKey")->SettingType()));
  EXPECT_EQ(1024, settings.Find(u"MaxPendingCallbacks")->DefaultValue().AsInt64());
  // Wraps a component's configuration so that it is released with Free. The temporary lives until
  // the end of the full expression, long enough for the SaveConfig or LoadConfig call it is passed
  // to.
  auto section = [](TzvBaseServerConfiguration& aStore) {
    return std::unique_ptr<TzvBaseComponentConfiguration, void (*)(TzvBaseComponentConfiguration*)>(
        aStore.GetComponentConfiguration(u"T"), [](TzvBaseComponentConfiguration* c) { c->Free(); });
  };
  {
    TzvINIServerConfiguration store(file);
    store.EnsureComponentConfiguration(u"T", settings);
    // The built-in key is saved as empty text.
    t->SaveConfig(*section(store));
    EXPECT_EQ(TzvString(), store.IniFile().ReadString(u"T", u"LoginKey_Value", u""));
    t->SetLoginKey(key);
    t->SetMaxPendingCallbacks(7);
    t->SaveConfig(*section(store));
    EXPECT_EQ(0, store.Errors().Count());
    const TzvString stored = store.IniFile().ReadString(u"T", u"LoginKey_Value", u"");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(TzvString::npos, stored.find(u"5A5A")) << "the key is stored wrapped, not as its hexadecimal text";
    // Writes the file that is read back below, first as raw bytes and then through a second store.
    store.Save();
  }
  std::ifstream raw(dir.File("/s.ini"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, bytes.find("5A5A5A5A"));
  EXPECT_EQ(std::string::npos, bytes.find("ZZZZ"));

  // A new store on the same file, so the key and the callback limit must come from disk and not
  // from the first store's memory. The codec is still installed, which lets the wrapped key be
  // read back.
  TzvINIServerConfiguration again(file);
  TzvFreeGuard<TzvIPv4Transport> u(new TzvIPv4Transport());
  u->LoadConfig(*section(again));
  EXPECT_EQ(key, u->LoginKey());
  EXPECT_EQ(7u, u->MaxPendingCallbacks());
  // Neither travels in the settings stream.
  u->SetName(u"T");
  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    u->SaveSettingsToStream(writer);
  }
  // Built with an explicit length, because the binary stream may contain zero bytes that would end
  // a C string early.
  const std::string streamed(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  EXPECT_EQ(std::string::npos, streamed.find(key));
}
