// The HTTPS transport: settings, server names and URLs without a network; then a listening TzvHttpTransport on
// 127.0.0.1 and a free port, its certificate made at test time and bound by address and by SNI through the built-in
// HTTP API provider, its CA in "ROOT"; raw HTTP clients of the platform layer and real send-mode transports.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "zvTestFreeGuard.h"
#include "zvTestMemoryProbe.h"
#include "zvTestTempFolder.h"
#include "zvllBaseCompressor.h"
#include "zvllConst.h"
#include "zvllSettings.h"
#include "zvllStreams.h"
#include "zvplHttpClient.h"
#include "zvplHttpServer.h"
#include "zvplTestCertificates.h"
#include "zvptProtocolErrorCapture.h"
#include "zvptSocketPairTransport.h"
#include "zvthHttpApi.h"
#include "zvthHttpApiUtils.h"
#include "zvthHttpTransport.h"
#include "zvthWinCryptUtils.h"
#include "zvthWinHTTPUtils.h"

namespace {

uint16_t zvthtFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string zvthtWire(uint8_t aType, uint32_t aLength, TzvTransportID aTransportID = 0, TzvMsgID aMsgID = 0,
                      TzvSessionID aSessionID = 0) {
  TzvBaseHeader h;
  h.bhSessionID = aSessionID;
  h.bhMsgType = aType;
  h.bhVersion = 2;
  h.bhTransportID = aTransportID;
  h.bhMsgID = aMsgID;
  h.bhLength = aLength;
  std::string wire(aLength < 32 ? 32 : aLength, '\x5A');
  zvEncodeBaseHeader(h, wire.data());
  return wire;
}

struct TzvthtReply {
  std::atomic<int> Calls{0};
  std::atomic<uint32_t> Code{0};
  std::atomic<int32_t> Length{-1};
  static void Callback(TzvMsgID, uint32_t aErrorCode, const void*, int32_t aLen, void* aCookie) {
    auto* r = static_cast<TzvthtReply*>(aCookie);
    r->Code = aErrorCode;
    r->Length = aLen;
    ++r->Calls;
  }
};

// The message texts carry the component's name before and the code after the text itself.
bool zvthtEndsWith(const TzvString& aText, const TzvString& aEnd) {
  return aText.find(aEnd) != TzvString::npos;
}

class TzvthtSettings : public TzvBaseSettings {
public:
  ~TzvthtSettings() override {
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

} // namespace

// ---- without a network ----------------------------------------------------------------------------------------------

TEST(HttpTransportSettings, DefaultsStreamAndConfigurationSettings) {
  TzvFreeGuard<TzvHttpTransport> t(new TzvHttpTransport());
  t->SetName(u"Https");
  EXPECT_EQ(443, t->Port());
  EXPECT_TRUE(t->BroadcastForAnyServerName);
  EXPECT_EQ(0, t->CallbackThreadCount());
  EXPECT_EQ(u"Http", t->GetName());
  EXPECT_FALSE(t->btSupportsCallbackConnection());
  EXPECT_EQ(u"zorvane/{servername}/", t->TemplateBasePath());
  EXPECT_EQ(u"https://{address}:{port}/{path}", t->TemplateBaseUrl());

  // Version 2 round-trips the listen thread priority.
  t->SetListenThreadPriority(TzvTransportThreadPriority::tpHighest);
  TzvMemoryStream stream;
  {
    TzvWriter w(stream);
    t->SaveSettingsToStream(w);
  }
  TzvFreeGuard<TzvHttpTransport> u(new TzvHttpTransport());
  u->SetName(u"Https");
  stream.SetPosition(0);
  {
    TzvReader r(stream);
    u->LoadSettingsFromStream(r);
  }
  EXPECT_EQ(TzvTransportThreadPriority::tpHighest, u->ListenThreadPriority());

  // The settings descriptions the transport adds, after the pooled transport's.
  TzvthtSettings settings;
  t->GetConfigSettings(settings);
  std::vector<TzvString> names;
  for (int32_t i = 0; i < settings.Count(); ++i)
    names.push_back(settings.Setting(i)->Name());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(u"ListenThreadPriority", names[names.size() - 3]);
  EXPECT_EQ(u"ListenAddresses", names[names.size() - 2]);
  EXPECT_EQ(u"BroadcastLocalhost", names[names.size() - 1]);
}

// A settings file keeps every value as text, a Boolean as "True"/"False" (or "1"/"0" as written by hand): each reads
// back as the Boolean it names, text that names none keeps the current value, and a save loads back unchanged.
TEST(HttpTransportSettings, BroadcastLocalhostReadsFromASettingsFile) {
  TzvTestTempFolder folder("zvthSettings");
  TzvthtSettings settings;
  TzvFreeGuard<TzvHttpTransport> described(new TzvHttpTransport());
  described->GetConfigSettings(settings);
  auto section = [](TzvBaseServerConfiguration& aStore) {
    return std::unique_ptr<TzvBaseComponentConfiguration, void (*)(TzvBaseComponentConfiguration*)>(
        aStore.GetComponentConfiguration(u"H"), [](TzvBaseComponentConfiguration* c) { c->Free(); });
  };
  const struct {
    const char16_t* Stored; // nullptr: no value, the description's default applies
    bool Before;
    bool Expected;
  } cases[] = {{u"True", false, true}, {u"true", false, true}, {u"1", false, true},   {u"False", true, false},
               {u"0", true, false},    {nullptr, true, false}, {u"maybe", true, true}, {u"maybe", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored != nullptr ? zvStringToUtf8(c.Stored) : std::string("(none)"));
    TzvINIServerConfiguration store(folder.FileName(u"absent.ini"));
    store.EnsureComponentConfiguration(u"H", settings);
    if (c.Stored != nullptr) store.IniFile().WriteString(u"H", u"BroadcastLocalhost_Value", c.Stored);
    TzvFreeGuard<TzvHttpTransport> t(new TzvHttpTransport());
    t->BroadcastLocalhost = c.Before;
    t->LoadConfig(*section(store));
    EXPECT_EQ(c.Expected, t->BroadcastLocalhost);
  }
  for (const bool value : {true, false}) {
    TzvINIServerConfiguration store(folder.FileName(u"absent.ini"));
    store.EnsureComponentConfiguration(u"H", settings);
    TzvFreeGuard<TzvHttpTransport> saved(new TzvHttpTransport());
    saved->BroadcastLocalhost = value;
    saved->SaveConfig(*section(store));
    TzvFreeGuard<TzvHttpTransport> loaded(new TzvHttpTransport());
    loaded->BroadcastLocalhost = !value;
    loaded->LoadConfig(*section(store));
    EXPECT_EQ(value, loaded->BroadcastLocalhost) << value;
  }
}

// The transport's part of a stream: version 1 holds the port, version 3 is refused with 15498.
TEST(HttpTransportSettings, StreamVersionsOneAndThree) {
  TzvFreeGuard<TzvHttpTransport> base(new TzvHttpTransport());
  base->SetName(u"Https");
  for (int32_t version : {1, 3}) {
    SCOPED_TRACE(version);
    TzvMemoryStream stream;
    {
      TzvWriter w(stream);
      base->TzvBasePooledTransport::SaveSettingsToStream(w);
      w.WriteInteger(version);
      w.WriteInteger(8443);
    }
    stream.SetPosition(0);
    TzvFreeGuard<TzvHttpTransport> t(new TzvHttpTransport());
    t->SetName(u"Https");
    TzvReader r(stream);
    if (version == 1) {
      t->LoadSettingsFromStream(r);
      EXPECT_EQ(8443, t->Port());
    } else {
      try {
        t->LoadSettingsFromStream(r);
        ADD_FAILURE() << "version 3 accepted";
      } catch (const EzvBaseException& e) {
        EXPECT_EQ(zvrcIncompatibleStream, e.ErrorCode());
      }
    }
  }
}

TEST(HttpTransportSettings, ServerNamesByMode) {
  struct TCase {
    TzvTransportMode Mode;
    const char16_t* Name;
    int32_t Code;        // 0: any code
    const char16_t* Tail; // nullptr: accepted
  };
  const TzvString format = u"The server name must be in the format \"name@address\"";
  const TCase cases[] = {
      {TzvTransportMode::zvtmListen, u"a@b", zvrcInvalidName, u"Invalid character in server name: @"},
      {TzvTransportMode::zvtmListen, u" Main ", 0, nullptr},
      {TzvTransportMode::zvtmListen, u"", 0, u"A server name must be specified for the transport"},
      {TzvTransportMode::zvtmSend, u"@x", 0, format.c_str()},
      {TzvTransportMode::zvtmSend, u"x@", 0, format.c_str()},
      {TzvTransportMode::zvtmSend, u"x", 0, format.c_str()},
      {TzvTransportMode::zvtmSend, u"", 0, u"A server name must be specified for the transport"},
      {TzvTransportMode::zvtmSend, u"Main@127.0.0.1", 0, nullptr},
      {TzvTransportMode::zvtmSend, u"Main@::1", 0, nullptr},
      {TzvTransportMode::zvtmSend, u"Main@host/evil", 0, format.c_str()},
      {TzvTransportMode::zvtmSend, u"Main@host:99", 0, format.c_str()},
      {TzvTransportMode::zvtmSend, u"Ma.in@host", zvrcInvalidName, u"Invalid character in server name: ."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Name));
    TzvFreeGuard<TzvHttpTransport> t(new TzvHttpTransport());
    t->SetMode(c.Mode);
    t->SetServerName(c.Name);
    if (c.Tail == nullptr) {
      EXPECT_NO_THROW(t->CheckServerName());
      continue;
    }
    try {
      t->CheckServerName();
      ADD_FAILURE() << "accepted";
    } catch (const EzvBaseException& e) {
      EXPECT_TRUE(zvthtEndsWith(e.Message(), c.Tail)) << zvStringToUtf8(e.Message());
      if (c.Code != 0) {
        EXPECT_EQ(c.Code, e.ErrorCode());
      }
    }
  }
}

TEST(HttpTransportSettings, UrlsAndEffectiveListenAddresses) {
  const TzvString tmpl = zvHttpListenUrlTemplate(u"https://{address}:{port}/{path}", u"zorvane/{servername}/", 443,
                                                 u" Main ");
  EXPECT_EQ(u"https://{address}:443/zorvane/Main/", tmpl);
  EXPECT_EQ(u"https://+:443/zorvane/Main/", zvHttpAddressBaseUrl(tmpl, u"+"));
  EXPECT_EQ(u"https://[::1]:443/zorvane/Main/", zvHttpAddressBaseUrl(tmpl, u"::1"));

  struct TCase {
    std::vector<const char16_t*> Entries;
    std::vector<TzvString> Effective;
  };
  const TCase cases[] = {
      {{}, {u"+"}},
      {{u"localhost", u"*"}, {u"+"}},
      {{u"+"}, {u"+"}},
      {{u" 127.0.0.1 ", u"", u"  ", u"10.0.0.1"}, {u"127.0.0.1", u"10.0.0.1"}},
  };
  for (const TCase& c : cases) {
    TzvStringList list;
    for (const char16_t* e : c.Entries)
      list.Add(e);
    EXPECT_EQ(c.Effective, zvHttpEffectiveListenAddresses(list));
  }

  uint8_t guid[16];
  for (int i = 0; i < 16; ++i)
    guid[i] = uint8_t(i + 1);
  EXPECT_EQ(u"{04030201-0605-0807-090A-0B0C0D0E0F10}", zvHttpGuidText(guid));
  EXPECT_EQ(u"https://Host:1/zorvane/Main/",
            zvHttpRemoveFirstNoCase(u"https://Host:1/zorvane/Main/{abc-DEF}/", u"{ABC-def}/"));

  struct TLength {
    const char* Text;
    bool Ok;
    uint32_t Value;
  };
  const TLength lengths[] = {{"31", true, 31}, {" 65537 ", true, 65537}, {"", false, 0}, {"-1", false, 0},
                             {"12a", false, 0}, {"4294967295", true, 0xFFFFFFFFu}, {"4294967296", false, 0},
                             {"99999999999999999999999", false, 0}};
  for (const TLength& l : lengths) {
    uint32_t v = 0;
    EXPECT_EQ(l.Ok, zvHttpParseContentLength(l.Text, v)) << l.Text;
    if (l.Ok) {
      EXPECT_EQ(l.Value, v) << l.Text;
    }
  }
}

TEST(HttpTransportSettings, ClientSecurityFlagsAndFailureTexts) {
  TzvFreeGuard<TzvHttpTransport> t(new TzvHttpTransport());
  t->htUpdateClientSecurityFlag();
  EXPECT_EQ(0u, t->ClientSecurityFlag());
  t->ClientIgnoreUnknownCA = t->ClientIgnoreCertDateInvalid = t->ClientIgnoreCertCNInvalid =
      t->ClientIgnoreCertWrongUsage = true;
  t->htUpdateClientSecurityFlag();
  EXPECT_EQ(0x100u | 0x2000u | 0x1000u | 0x200u, t->ClientSecurityFlag());
  EXPECT_EQ(u"Zorvane " + t->Version(), t->UserAgent());
  EXPECT_EQ(20000u, t->ClientConnectTimeout());

  const TzvWinHttpCallbackStatusFlags flags = zvWinHttpCallbackStatusFlags(0x80000000u | 0x40u | 0x8u | 0x1u);
  EXPECT_TRUE(flags.Contains(TzvWinHttpCallbackStatusFlag::csfSecurityChannelError));
  EXPECT_TRUE(flags.Contains(TzvWinHttpCallbackStatusFlag::csfInvalidCA));
  EXPECT_EQ(u"Certification revocation checking has been enabled, but the revocation check failed to verify whether "
            u"a certificate has been revoked. The server used to check for revocation might be unreachable.\r\n"
            u"The Certificate Authority that generated the server's certificate is unknown.\r\n"
            u"Internal error loading the SSL libraries.",
            zvWinHttpCallbackStatusFlagsToString(flags));

  try {
    zvRaiseLastWinHTTPError(TzvWinHttpFunction::whfSendRequest, 7, u"Couldn't connect to server");
    ADD_FAILURE();
  } catch (const EzvWinHTTPException& e) {
    EXPECT_EQ(zvrcOSError, e.ErrorCode());
    EXPECT_NE(TzvString::npos, e.Message().find(u"WinHttpSendRequest")) << zvStringToUtf8(e.Message());
    EXPECT_NE(TzvString::npos, e.Message().find(u"Couldn't connect to server"));
  }
}

// Without the HTTP API the transport is not supported and cannot listen; sending needs no server API.
TEST(HttpTransportSettings, MissingProviderFailsListenMode) {
  zvHttpApiResetForTests(nullptr);
  {
    TzvFreeGuard<TzvHttpTransport> t(new TzvHttpTransport());
    EXPECT_FALSE(t->Supported());
    t->SetMode(TzvTransportMode::zvtmListen);
    t->SetServerName(u"Main");
    try {
      t->scInitialize();
      ADD_FAILURE() << "initialized";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(zvrcCapabilityNotSupported, e.ErrorCode());
      EXPECT_NE(TzvString::npos, e.Message().find(u"Can't load http.sys API")) << zvStringToUtf8(e.Message());
    }
    try {
      t->SetActive(true);
    } catch (const std::exception&) {
    }
    EXPECT_NE(TzvState::zvsStarted, t->State());
    TzvFreeGuard<TzvHttpTransport> s(new TzvHttpTransport());
    s->SetMode(TzvTransportMode::zvtmSend);
    TzvStringList bound;
    bound.Add(u"x");
    s->GetBoundAddresses(bound);
    EXPECT_EQ(0, bound.Count());
  }
  zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
}

// ---- over loopback --------------------------------------------------------------------------------------------------

class HttpTransportLoopback : public TzvTempFolderTest {
protected:
  void SetUp() override {
    zvllRegisterCompressors();
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    zvHttpSetConfigFolder(TempFolder.File("http"));
    ::mkdir(TempFolder.File("certs").c_str(), 0755);
    zvCertSetRoot(TempFolder.File("certs"));
    TzvplTestCertOptions ca;
    ca.CommonName = "Zorvane Test CA";
    ca.IsCa = true;
    Ca = zvplMakeTestCert(ca);
    TzvplTestCertOptions server;
    server.CommonName = "localhost";
    server.DnsNames = {"localhost"};
    server.IpAddresses = {"127.0.0.1"};
    ServerCert = zvplMakeTestCert(server, Ca.get());
    Port = zvthtFreePort();
    TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
    TzvRef<IzvCertContext> c = my->AddCertificate(zvWrapCertContext(ServerCert->CertRef()));
    zvCertStorePrivateKey(my, c, ServerCert->KeyPem());
    TzvSslCertRegistration::CreateForSni(u"localhost", Port, c->GetHash(), 1024, u"MY").scrAddOrUpdate();
    TzvSslCertRegistration::CreateForIp(u"127.0.0.1", Port, c->GetHash(), 1024, u"MY").scrAddOrUpdate();

    Handler.Reset(new TzvSocketPairCommandHandler());
    Handler->OnProcess = [this](TzvDataMessage*) { ++Processed; };
    Server.Reset(new TzvHttpTransport());
    Server->SetMode(TzvTransportMode::zvtmListen);
    Server->SetServerName(u"Main");
    Server->SetPort(Port);
    TzvStringList addresses;
    addresses.Add(u"127.0.0.1");
    Server->SetListenAddresses(addresses);
    Server->SetCommandHandler(Handler.Get());
  }
  void TearDown() override {
    Client.Free();
    ClientHandler.Free();
    Server.Free();
    Handler.Free();
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    zvHttpSetConfigFolder({});
    zvCertSetRoot({});
    zvllUnregisterCompressors();
  }
  void TrustCaInRoot() {
    TzvRef<IzvCertStore> root = zvCertOpenStoreLocalMachine(u"ROOT");
    root->AddCertificate(zvWrapCertContext(Ca->CertRef()));
  }
  void Start() {
    Server->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, Server->State());
  }
  std::unique_ptr<TzvplHttpClientSession> Raw() {
    auto s = std::make_unique<TzvplHttpClientSession>("127.0.0.1", Port);
    s->AddTrustedCertificate(Ca->CertPem());
    s->SetTimeouts(10000, 20000);
    return s;
  }
  std::string Base() const { return "/zorvane/Main/"; }
  // Creates a connection; answers its path.
  std::string NewConnection(TzvplHttpClientSession& aSession, std::string* aGuid = nullptr) {
    TzvplHttpResponse r;
    std::string error;
    EXPECT_EQ(0, aSession.Get(Base() + "new/", r, error)) << error;
    EXPECT_EQ(200, r.Status);
    EXPECT_EQ(16u, r.Body.size());
    if (aGuid != nullptr) *aGuid = r.Body;
    if (r.Body.size() != 16) return {};
    return Base() + zvStringToUtf8(zvHttpGuidText(reinterpret_cast<const uint8_t*>(r.Body.data()))) + "/";
  }
  int Post(TzvplHttpClientSession& aSession, const std::string& aPath, const std::string& aBody,
           TzvplHttpResponse& aResponse, int64_t aLength = -2, const std::string& aMethod = "POST") {
    size_t pos = 0;
    std::string error;
    return aSession.Request(aMethod, aPath, {}, [&](char* aOut, size_t aSize) {
      const size_t n = std::min(aSize, aBody.size() - pos);
      std::memcpy(aOut, aBody.data() + pos, n);
      pos += n;
      return n;
    }, aLength == -2 ? int64_t(aBody.size()) : aLength, aResponse, error);
  }
  void MakeClient(const TzvString& aName = u"Main@127.0.0.1") {
    Client.Reset(new TzvHttpTransport());
    Client->SetMode(TzvTransportMode::zvtmSend);
    Client->SetServerName(aName);
    Client->SetPort(Port);
    Client->ClientConnectAddress = "127.0.0.1";
  }

  std::unique_ptr<TzvplTestCert> Ca, ServerCert;
  uint16_t Port = 0;
  TzvFreeGuard<TzvSocketPairCommandHandler> Handler;
  TzvFreeGuard<TzvHttpTransport> Server;
  TzvFreeGuard<TzvHttpTransport> Client;
  TzvFreeGuard<TzvSocketPairCommandHandler> ClientHandler;
  std::atomic<int> Processed{0};

  // Registers over aPath with a raw session; answers the registration's handle.
  TzvTransportID RegisterRaw(TzvplHttpClientSession& aSession, const std::string& aPath) {
    std::string reg = zvthtWire(zvmtRegisterTransport, 36);
    std::memset(reg.data() + 32, 0, 4);
    TzvplHttpResponse r;
    EXPECT_EQ(0, Post(aSession, aPath, reg, r));
    if (r.Body.size() < 32) return 0;
    return zvDecodeBaseHeader(r.Body.data(), 32).bhTransportID;
  }
  // The server connection in aState, held (bcTryAddActive) for the caller; nullptr when none comes in time.
  TzvHttpServerConnection* ConnectionInState(uint8_t aState) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        TzvPadlockGuard guard(Server->btServerConnectionsLock);
        for (TzvBaseServerConnection* b : Server->btServerConnections) {
          auto* h = dynamic_cast<TzvHttpServerConnection*>(b);
          if (h != nullptr && h->State() == aState && h->bcTryAddActive()) return h;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
};

template <class F> bool zvthtWaitUntil(F aCondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Creation GETs give distinct 16-byte GUIDs; a post on the connection URL is answered by one 32-byte type-255 message
// with 8706 carrying the request's ids; the listen thread is named after its creation URL.
TEST_F(HttpTransportLoopback, MappingOfConnectionsAndMessages) {
  Start();
  const std::vector<TzvString> urls = Server->ListenUrls();
  ASSERT_EQ(1u, urls.size());
  EXPECT_EQ(u"https://127.0.0.1:" + zvIntToDecStr(int(Port)) + u"/zorvane/Main/new/", urls[0]);
  const std::vector<TzvString> names = Server->ListenThreadNames();
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(u"[" + Server->Name() + u": TzvHttpTransport] TzvHttpServerListenThread (" + urls[0] + u")", names[0]);
  // Templates change only while inactive; the same value is no change.
  EXPECT_NO_THROW(Server->SetTemplateBasePath(u"zorvane/{servername}/"));
  EXPECT_ANY_THROW(Server->SetTemplateBasePath(u"other/{servername}/"));
  EXPECT_ANY_THROW(Server->SetTemplateBaseUrl(u"https://{address}:{port}/x/{path}"));
  EXPECT_EQ(u"zorvane/{servername}/", Server->TemplateBasePath());
  TzvStringList bound;
  Server->GetBoundAddresses(bound);
  ASSERT_EQ(1, bound.Count());
  EXPECT_EQ(u"127.0.0.1", bound.Get(0));

  auto raw = Raw();
  std::string g1, g2;
  const std::string path1 = NewConnection(*raw, &g1);
  const std::string path2 = NewConnection(*raw, &g2);
  EXPECT_NE(g1, g2);
  EXPECT_NE(path1, path2);

  TzvplHttpResponse r;
  // Unattached, the answer carries version 0.
  ASSERT_EQ(0, Post(*raw, path2, zvthtWire(zvmtPost, 40, 7, 98), r));
  ASSERT_EQ(32u, r.Body.size());
  EXPECT_EQ(0, zvDecodeBaseHeader(r.Body.data(), 32).bhVersion);

  std::string reg = zvthtWire(zvmtRegisterTransport, 36);
  std::memset(reg.data() + 32, 0, 4);
  ASSERT_EQ(0, Post(*raw, path1, reg, r));
  ASSERT_EQ(200, r.Status);
  ASSERT_GE(r.Body.size(), 32u);
  const TzvBaseHeader answer = zvDecodeBaseHeader(r.Body.data(), 32);
  EXPECT_EQ(zvmtRegisterTransportReply, answer.bhMsgType);
  const TzvTransportID id = answer.bhTransportID;
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
  const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
  rt->Unlock();

  ASSERT_EQ(0, Post(*raw, path1, zvthtWire(zvmtPost, 40, id, 99, session), r));
  EXPECT_EQ(200, r.Status);
  ASSERT_EQ(32u, r.Body.size());
  const TzvBaseHeader h = zvDecodeBaseHeader(r.Body.data(), 32);
  EXPECT_EQ(zvmtTransportError, h.bhMsgType);
  EXPECT_EQ(uint16_t(8706), h.bhErrorCode);
  EXPECT_EQ(id, h.bhTransportID);
  EXPECT_EQ(99u, h.bhMsgID);
  EXPECT_EQ(2, h.bhVersion); // the registration's version
  EXPECT_EQ(32u, h.bhLength);
  // The connection takes the next message after the answer; once registered, a message above 65,536 bytes passes.
  ASSERT_EQ(0, Post(*raw, path1, zvthtWire(zvmtPost, 65537, id, 100, session), r));
  EXPECT_EQ(32u, r.Body.size());
  EXPECT_EQ(2, Processed.load());
  // Above MaxMessageSize the connection closes.
  Server->SetMaxMessageSize(70000);
  EXPECT_TRUE(Post(*raw, path1, zvthtWire(zvmtPost, 70001, id, 101, session), r) != 0 || r.Status == 0);
}

// Malformed traffic closes the connection without any HTTP status: the next post on that connection URL finds no
// consumer (the layer's own 404) or the transport's connection closed. Each such connection (none has logged in)
// writes one event-log line naming the reason, as on TCP.
TEST_F(HttpTransportLoopback, MalformedTrafficClosesWithoutAResponse) {
  TzvProtocolErrorCapture errors(*Server.Get());
  Start();
  struct TCase {
    const char* What;
    std::string Method;
    std::string Body;
    int64_t Length;
    const char16_t* Logged; // the reason in the event-log line
  };
  const TCase cases[] = {
      {"length 31", "POST", zvthtWire(zvmtPost, 31).substr(0, 31), 31, u"message length 31 out of range"},
      {"a PUT", "PUT", zvthtWire(zvmtPost, 32), 32, u"a request other than POST"},
      {"chunked, no length", "POST", zvthtWire(zvmtPost, 32), -1, u"no valid Content-Length"},
      {"65537 bytes unregistered", "POST", zvthtWire(zvmtPost, 65537), 65537,
       u"65537-byte message before registration"},
      {"bhLength unequal", "POST", zvthtWire(zvmtPost, 40).substr(0, 36), 36, u"message length 40 in a 36-byte body"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const size_t linesBefore = errors.Lines().size();
    auto raw = Raw();
    const std::string path = NewConnection(*raw);
    TzvplHttpResponse r;
    const int rc = Post(*raw, path, c.Body, r, c.Length, c.Method);
    EXPECT_TRUE(rc != 0 || r.Status == 0) << "status " << r.Status;
    // The connection URL is gone.
    auto again = Raw();
    TzvplHttpResponse r2;
    const int rc2 = Post(*again, path, zvthtWire(zvmtPost, 32), r2);
    EXPECT_TRUE(rc2 != 0 || r2.Status == 404) << "status " << r2.Status;
    ASSERT_EQ(linesBefore + 1, errors.Lines().size());
    EXPECT_NE(TzvString::npos, errors.Lines().back().find(c.Logged)) << zvStringToUtf8(errors.Lines().back());
  }
  // A creation request that is not a GET is cancelled.
  auto raw = Raw();
  TzvplHttpResponse r;
  EXPECT_NE(0, Post(*raw, Base() + "new/", "x", r));
}

// A post that states a huge uncompressed size for one compressed byte, before any registration, closes its connection
// without the server setting anything aside: eight of them cost less than 16 MB.
TEST_F(HttpTransportLoopback, StatedUncompressedSizesCostNoMemoryBeforeRegistering) {
  Start();
  std::string claim = zvthtWire(zvmtRequest, 33);
  TzvBaseHeader h = zvDecodeBaseHeader(claim.data(), 32);
  h.bhCompressType = 1;
  h.bhUncompressedSize = 268435392;
  zvEncodeBaseHeader(h, claim.data());
  claim[32] = '\x78';
  // One client session for all (setting one up reads the trust store); the first claim warms up both sides.
  auto raw = Raw();
  auto claimOnce = [&] {
    const std::string path = NewConnection(*raw);
    TzvplHttpResponse r;
    const int rc = Post(*raw, path, claim, r);
    EXPECT_TRUE(rc != 0 || r.Status == 0) << "status " << r.Status;
  };
  claimOnce();
  const TzvTestMemoryProbe probe;
  for (int i = 0; i < 8; ++i)
    claimOnce();
  EXPECT_LT(probe.Grown(), size_t(16) << 20);
  EXPECT_EQ(0, Processed.load());
}

// A real client registers over HTTPS, trusting the CA through "ROOT": an unanswered request comes back 15522, a
// 100,000-byte reply arrives whole and the receive buffer is back to 64 KB afterwards; the registration knows the
// client's base URL until it is gone. Two force-disconnects send one close message.
TEST_F(HttpTransportLoopback, ClientServesRequestsOverHttps) {
  TrustCaInRoot();
  Start();
  MakeClient();
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  EXPECT_EQ(u"zorvane/Main/", Client->ActualBasePath());
  TzvStringList bound;
  Client->GetBoundAddresses(bound);
  EXPECT_EQ(0, bound.Count());
  const TzvTransportID id = Client->TransportID();
  EXPECT_NE(0u, id);
  EXPECT_EQ(u"https://127.0.0.1:" + zvIntToDecStr(int(Port)) + u"/zorvane/Main/", zvHttpClientBaseUrl(id));
  EXPECT_EQ(u"https://127.0.0.1:" + zvIntToDecStr(int(Port)) + u"/zorvane/Main/", zvHttpServerBaseUrl(id));

  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
  const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
  rt->Unlock();
  // The session's callback answers the registration's URLs.
  TzvRef<IzvHttpSessionInfo> info;
  {
    TzvBaseRemoteSession* rs = nullptr;
    ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
    ASSERT_EQ(0, TzvBaseRemoteSession::LookupByID(rt, session, rs));
    info = zvQueryInterface<IzvHttpSessionInfo>(rs->GetSessionCallback());
    rs->Unlock();
    rt->Unlock();
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(55u, info->GetSessionID());
  EXPECT_EQ(zvHttpClientBaseUrl(id), info->GetClientBaseUrl());
  EXPECT_EQ(zvHttpServerBaseUrl(id), info->GetServerBaseUrl());

  TzvthtReply reply;
  EXPECT_EQ(0, Client->Request(0, session, 0, 4242, 5000, "abc", 3, &TzvthtReply::Callback, &reply));
  EXPECT_EQ(1, reply.Calls.load());
  EXPECT_EQ(uint32_t(zvrcMessageUnrecognized), reply.Code.load());

  Handler->OnProcess = [](TzvDataMessage* m) {
    std::vector<uint8_t> data(100000, 0x44);
    TzvBaseTransport::Reply(m->dmMsg, 0, data.data(), int32_t(data.size()));
  };
  std::vector<uint8_t> big(200000, 0x33);
  EXPECT_EQ(0, Client->Request(0, session, 0, 4243, 5000, big.data(), int32_t(big.size()), &TzvthtReply::Callback,
                               &reply));
  EXPECT_EQ(0u, reply.Code.load());
  EXPECT_EQ(100000, reply.Length.load());
  auto* c = dynamic_cast<TzvHttpClientConnection*>(Client->btGetConnection());
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(size_t(65536), c->InBufferSize());
  // A read without an open request.
  try {
    c->Read(&TzvthtReply::Callback, &reply);
    ADD_FAILURE();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcLostCommunication, e.ErrorCode());
    EXPECT_TRUE(zvthtEndsWith(e.Message(), u"No open request on call to TzvHttpClientConnection.Read"))
        << zvStringToUtf8(e.Message());
  }
  c->ForceDisconnect();
  c->ForceDisconnect();
  EXPECT_EQ(1, c->CloseMessagesSent());
  c->Free();

  Client->SetActive(false);
  Server->SetActive(false); // the registrations fail
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!zvHttpClientBaseUrl(id).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(u"", zvHttpClientBaseUrl(id));
  EXPECT_EQ(u"", info->GetClientBaseUrl());
  EXPECT_EQ(u"", info->GetServerBaseUrl());
}

// A server certificate of an unknown authority fails the start with 11278 and the failure's texts; a retry handler
// that ignores the unknown authority gets the certificate and the flags once, and the second attempt succeeds.
TEST_F(HttpTransportLoopback, UnknownAuthorityAndTheRetryQuestion) {
  Start();
  MakeClient();
  try {
    Client->SetActive(true);
    ADD_FAILURE() << "started";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcCannotConnect, e.ErrorCode());
    EXPECT_TRUE(zvthtEndsWith(e.Message(),
                              u"The Certificate Authority that generated the server's certificate is unknown."))
        << zvStringToUtf8(e.Message());
  }
  Client->SetActive(false);

  int asked = 0;
  std::string offered;
  TzvWinHttpCallbackStatusFlags flagsSeen;
  Client->OnShouldRetryConnection = [&](TzvHttpTransport* aSender, TzvWinHttpCallbackStatusFlags aFlags,
                                        const std::string& aCert, bool& aRetry) {
    ++asked;
    flagsSeen = aFlags;
    offered = aCert;
    aSender->ClientIgnoreUnknownCA = true;
    aRetry = true;
  };
  Client->SetActive(true);
  EXPECT_EQ(TzvState::zvsStarted, Client->State());
  EXPECT_EQ(1, asked);
  EXPECT_TRUE(flagsSeen.Contains(TzvWinHttpCallbackStatusFlag::csfInvalidCA));
  EXPECT_EQ(ServerCert->CertPem(), offered);
}

// OnAcceptServerCertificate answering False fails a trusted server with 11278.
TEST_F(HttpTransportLoopback, RefusedServerCertificate) {
  TrustCaInRoot();
  Start();
  MakeClient(u"Main@localhost");
  int asked = 0;
  Client->OnAcceptServerCertificate = [&](TzvHttpTransport*, const std::string&, bool& aAccept) {
    ++asked;
    aAccept = false;
  };
  try {
    Client->SetActive(true);
    ADD_FAILURE() << "started";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcCannotConnect, e.ErrorCode());
  }
  EXPECT_GE(asked, 1);
}

// A write outside states 5 and 7 raises and sends nothing; a creation GET beyond MaxConnections is cancelled; an
// unregistered connection idle for UnregisteredIdleTimeout is closed.
TEST_F(HttpTransportLoopback, WriteStatesAndConnectionCaps) {
  Server->MaxConnections = 2;
  // Long enough that the cap is checked before the idle close makes room on a loaded machine.
  Server->UnregisteredIdleTimeout = 3000;
  Start();
  auto raw = Raw();
  const std::string path = NewConnection(*raw);
  {
    TzvHttpServerConnection* c = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c == nullptr && std::chrono::steady_clock::now() < deadline) {
      {
        TzvPadlockGuard guard(Server->btServerConnectionsLock);
        for (TzvBaseServerConnection* b : Server->btServerConnections) {
          auto* h = dynamic_cast<TzvHttpServerConnection*>(b);
          if (h != nullptr && h->State() == 2 && h->bcTryAddActive()) {
            c = h;
            break;
          }
        }
      }
      if (c == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(nullptr, c);
    EXPECT_THROW(c->DoWrite(0, 0, 0, 1, zvmtReply, 0, 0, 0, nullptr, 0), EzvHttpTransportException);
    EXPECT_EQ(2, c->State());
    c->bcReleaseActive();
  }
  NewConnection(*raw);
  // The third is refused while two exist.
  TzvplHttpResponse r;
  std::string error;
  const int rc = raw->Get(Base() + "new/", r, error);
  EXPECT_TRUE(rc != 0 || r.Status == 0) << r.Status;
  // Both are unregistered: after the idle limit they close and creation works again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool created = false;
  while (!created && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto again = Raw();
    TzvplHttpResponse r2;
    created = again->Get(Base() + "new/", r2, error) == 0 && r2.Status == 200 && r2.Body.size() == 16;
  }
  EXPECT_TRUE(created);
  // The first connection's URL is gone.
  auto again = Raw();
  const int rc2 = Post(*again, path, zvthtWire(zvmtPost, 32), r);
  EXPECT_TRUE(rc2 != 0 || r.Status == 404) << r.Status;
}

// The client's reply reads on a response given to the connection: a short header, a short body and a reply of
// another type fail with 11276 and their texts; a 100,000-byte reply arrives whole and the buffer is 64 KB after.
TEST(HttpTransportClientReads, RepliesAndTheirFailures) {
  TzvFreeGuard<TzvHttpTransport> t(new TzvHttpTransport());
  auto message = [](uint8_t aType, uint32_t aLength, size_t aCut = 0) {
    std::string m = zvthtWire(aType, aLength);
    if (aCut != 0) m.resize(aCut);
    return m;
  };
  struct TCase {
    const char* What;
    std::string Body;
    const char16_t* Text; // nullptr: delivered
    int32_t Length;
  };
  const TCase cases[] = {
      {"short header", message(zvmtReply, 32, 20), u"Invalid data amount in reply: got 20 bytes, expected at least 32 bytes", 0},
      {"short body", message(zvmtReply, 100, 60), u"Invalid data amount in reply: got 28 bytes, expected 68 bytes", 0},
      {"not a reply", message(zvmtPost, 32), nullptr, -1},
      {"large reply", message(zvmtReply, 100032), nullptr, 100000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    auto* conn = new TzvHttpClientConnection(t.Get());
    conn->bcAddActive();
    conn->SetResponseForTests(200, c.Body);
    TzvthtReply reply;
    try {
      conn->Read(&TzvthtReply::Callback, &reply);
      if (c.Text != nullptr) ADD_FAILURE() << "read";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(zvrcLostCommunication, e.ErrorCode());
      if (c.Text != nullptr) {
        EXPECT_TRUE(zvthtEndsWith(e.Message(), c.Text)) << zvStringToUtf8(e.Message());
      }
    }
    if (c.Text == nullptr) {
      EXPECT_EQ(1, reply.Calls.load());
      if (c.Length < 0) {
        EXPECT_EQ(uint32_t(zvrcLostCommunication), reply.Code.load());
      } else {
        EXPECT_EQ(0u, reply.Code.load());
        EXPECT_EQ(c.Length, reply.Length.load());
      }
    }
    EXPECT_EQ(size_t(65536), conn->InBufferSize());
    conn->ForceDisconnect();
    conn->bcReleaseActive();
    conn->Free();
  }
}

// A start whose second listen address cannot be served (its URL is the first one's: 183) fails and undoes the first
// listening thread: afterwards the same transport starts on the address alone and serves it.
TEST_F(HttpTransportLoopback, FailedStartUndoesItsListenThreads) {
  TzvStringList addresses;
  addresses.Add(u"127.0.0.1");
  addresses.Add(u"127.0.0.1");
  Server->SetListenAddresses(addresses);
  try {
    Server->SetActive(true);
  } catch (const std::exception&) {
  }
  EXPECT_NE(TzvState::zvsStarted, Server->State());
  EXPECT_TRUE(Server->ListenUrls().empty());
  Server->SetActive(false);
  addresses.Clear();
  addresses.Add(u"127.0.0.1");
  Server->SetListenAddresses(addresses);
  Start();
  auto raw = Raw();
  EXPECT_FALSE(NewConnection(*raw).empty());
}

// ---- callback connections -------------------------------------------------------------------------------------------

// With one callback thread the client offers a connection (type 30, answered by nothing): a server request reaches
// the client's handler and the reply comes back as the connection's next POST; a post reaches the client too, whose
// keep-alive brings the connection back among the idle ones, so the next request is served on it; stopping the
// client ends its thread although its POST waits for the server's next message.
TEST_F(HttpTransportLoopback, CallbackConnectionCarriesRequestsAndPosts) {
  TrustCaInRoot();
  Start();
  MakeClient();
  ClientHandler.Reset(new TzvSocketPairCommandHandler());
  std::atomic<int> posts{0}, requests{0};
  std::atomic<TzvSessionID> seen{0};
  ClientHandler->OnProcess = [&](TzvDataMessage* m) {
    seen = m->dmSessionID;
    if (m->dmMsg == 300) {
      ++posts;
      return;
    }
    ++requests;
    TzvBaseTransport::Reply(m->dmMsg, 0, "from client", 11);
  };
  Client->SetCommandHandler(ClientHandler.Get());
  Client->SetCallbackThreadCount(1);
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvTransportID id = Client->TransportID();
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
  struct TUnlock {
    TzvBaseRemoteTransport* r;
    ~TUnlock() { r->Unlock(); }
  } unlock{rt};
  ASSERT_TRUE(zvthtWaitUntil([&] { return rt->CallbackConnectionCount() == 1; }));
  const TzvSessionID own = Server->btAddRemoteSession(rt, 55, 7500, 7500);
  TzvHttpServerConnection* held = ConnectionInState(7);
  ASSERT_NE(nullptr, held);
  held->bcReleaseActive();

  for (TzvMsgID msg : {TzvMsgID(200), TzvMsgID(201)}) {
    TzvthtReply reply;
    std::string data;
    struct TData {
      static void Callback(TzvMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
        auto* d = static_cast<std::pair<uint32_t, std::string>*>(aCookie);
        d->first = aErrorCode;
        d->second.assign(static_cast<const char*>(aData), size_t(aLen > 0 ? aLen : 0));
      }
    };
    std::pair<uint32_t, std::string> got{0xFFFFFFFFu, {}};
    Server->Request(0, 55, 0, msg, 10000, "q", 1, &TData::Callback, &got);
    EXPECT_EQ(0u, got.first) << msg;
    EXPECT_EQ("from client", got.second);
    EXPECT_EQ(own, seen.load()) << "the client sees its own session handle";
    if (msg == 200) {
      // A post: delivered, and the connection is idle again in state 7 (not stuck in 8).
      EXPECT_EQ(0, Server->Post(0, 55, 0, 300, "note", 4, 10000));
      EXPECT_TRUE(zvthtWaitUntil([&] { return posts.load() == 1; }));
      EXPECT_TRUE(zvthtWaitUntil([&] { return rt->CallbackConnectionCount() == 1; }));
      EXPECT_EQ(7, held->State());
    }
  }
  EXPECT_EQ(2, requests.load());
  Client->SetActive(false);
  EXPECT_EQ(0, Client->CallbackThreadCountRunning());
}

// A raw client turns its connection into a callback connection; its answer to a server request that is not a fitting
// message (here a PUT) closes the connection and the request reports 11276; a request that gets no answer within its
// time-out reports 11276 as well.
TEST_F(HttpTransportLoopback, ABadCallbackAnswerClosesAndReports11276) {
  Start();
  struct TCase {
    const char* What;
    std::string Method; // empty: no answer at all
    uint8_t Type;
    uint32_t Length;
  };
  const TCase cases[] = {
      {"a PUT", "PUT", zvmtReply, 32},
      {"bhLength unequal", "POST", zvmtReply, 40},
      {"no answer", "", zvmtReply, 32},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    auto raw = Raw();
    const std::string path = NewConnection(*raw);
    const TzvTransportID id = RegisterRaw(*raw, path);
    ASSERT_NE(0u, id);
    TzvBaseRemoteTransport* rt = nullptr;
    ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
    const TzvSessionID session = Server->btAddRemoteSession(rt, 77, 7500, 7500);
    (void)session;
    // The offer waits for the server's first message.
    TzvplHttpResponse offered;
    std::atomic<int> offerRc{-1};
    std::thread offer([&] { offerRc = Post(*raw, path, zvthtWire(zvmtCallbackConnection, 32, id), offered); });
    EXPECT_TRUE(zvthtWaitUntil([&] { return rt->CallbackConnectionCount() == 1; }));
    std::pair<uint32_t, int> got{0, 0};
    std::thread requester([&] {
      Server->Request(0, 77, 0, 400, 1500,  "q", 1,
                      [](TzvMsgID, uint32_t aErrorCode, const void*, int32_t, void* aCookie) {
                        auto* g = static_cast<std::pair<uint32_t, int>*>(aCookie);
                        g->first = aErrorCode;
                        ++g->second;
                      },
                      &got);
    });
    offer.join();
    EXPECT_EQ(0, offerRc.load());
    ASSERT_GE(offered.Body.size(), 32u);
    const TzvBaseHeader request = zvDecodeBaseHeader(offered.Body.data(), 32);
    EXPECT_EQ(zvmtRequest, request.bhMsgType);
    EXPECT_EQ(400u, request.bhMsgID);
    if (!c.Method.empty()) {
      std::string answer = zvthtWire(c.Type, c.Length, id, request.bhMsgID);
      if (c.Length != 32) answer.resize(32);
      TzvplHttpResponse r;
      const int rc = Post(*raw, path, answer, r, int64_t(answer.size()), c.Method);
      EXPECT_TRUE(rc != 0 || r.Status == 0) << "status " << r.Status;
    }
    requester.join();
    EXPECT_EQ(1, got.second);
    EXPECT_EQ(uint32_t(zvrcLostCommunication), got.first);
    EXPECT_TRUE(zvthtWaitUntil([&] { return rt->CallbackConnectionCount() == 0; }));
    rt->Unlock();
  }
}

// A completion that comes while a message is processed (state 5) force-disconnects the connection: the request in
// hand gets no response.
TEST_F(HttpTransportLoopback, ACompletionWhileAMessageIsProcessedForceDisconnects) {
  std::atomic<bool> inHandler{false}, release{false};
  Handler->OnProcess = [&](TzvDataMessage*) {
    inHandler = true;
    zvthtWaitUntil([&] { return release.load(); });
  };
  Start();
  auto raw = Raw();
  const std::string path = NewConnection(*raw);
  const TzvTransportID id = RegisterRaw(*raw, path);
  ASSERT_NE(0u, id);
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
  const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
  rt->Unlock();
  TzvplHttpResponse r;
  std::atomic<int> rc{-1};
  std::thread poster([&] { rc = Post(*raw, path, zvthtWire(zvmtPost, 32, id, 9, session), r); });
  EXPECT_TRUE(zvthtWaitUntil([&] { return inHandler.load(); }));
  TzvHttpServerConnection* c = ConnectionInState(5);
  EXPECT_NE(nullptr, c);
  if (c != nullptr) {
    c->bscPostCompletion(0, 0);
    // The flag is raised before the close moves the state to 0: wait for both.
    EXPECT_TRUE(zvthtWaitUntil([&] { return c->bcForcedDisconnect.load() && c->State() == 0; }));
    EXPECT_EQ(0, c->State());
    c->bcReleaseActive();
  }
  release = true;
  poster.join();
  EXPECT_TRUE(rc.load() != 0 || r.Status == 0) << "status " << r.Status;
}

// ---- creation answers of a scripted server --------------------------------------------------------------------------

// A server on the HTTP layer itself answers the creation GET as each case says; the client's start fails with 11278,
// the code's own text, two line breaks and the case's text.
TEST_F(HttpTransportLoopback, CreationAnswersOfAScriptedServer) {
  TrustCaInRoot();
  // The provider's server context hands the bound certificate to the handshakes.
  TzvRef<IzvHttpApiServerContext> context = zvHttpAcquireServerContext();
  ASSERT_TRUE(context);
  uint64_t session = 0, group = 0, queue = 0;
  ASSERT_EQ(0u, zvplHttpCreateServerSession(session, 30));
  ASSERT_EQ(0u, zvplHttpCreateUrlGroup(session, group));
  ASSERT_EQ(0u, zvplHttpAddUrlToUrlGroup(group, "https://127.0.0.1:" + std::to_string(Port) + "/zorvane/Main/new/"));
  ASSERT_EQ(0u, zvplHttpCreateRequestQueue(queue));
  ASSERT_EQ(0u, zvplHttpBindUrlGroup(group, queue));

  struct TCase {
    const char* What;
    unsigned Status;
    std::string Body;
    bool Chunked;
    const char16_t* Text;
  };
  const TCase cases[] = {
      {"status 404", 404, std::string(16, 'g'), false, u"Invalid status code in reply: 404"},
      {"Content-Length 20", 200, std::string(20, 'g'), false,
       u"Invalid ContentLength in reply header: got 20, expected 16"},
      {"15 bytes", 200, std::string(15, 'g'), true, u"Invalid data amount in reply: got 15 bytes, expected 16 bytes"},
  };
  std::mutex lock;
  const TCase* current = nullptr;
  std::atomic<int> answered{0};
  std::atomic<uint32_t> sendFailure{0};
  std::thread server([&] {
    for (;;) {
      TzvplHttpRequest request;
      const uint32_t rc = zvplHttpReceiveRequest(queue, 16384, request);
      if (rc == zvplHttpErrOperationAborted) return;
      if (rc != 0) continue;
      std::lock_guard<std::mutex> guard(lock);
      uint32_t sent;
      if (current->Chunked) {
        sent = zvplHttpSendResponse(queue, request.RequestId, current->Status, {}, {current->Body}, true);
        if (sent == 0) sent = zvplHttpSendResponseBody(queue, request.RequestId, {}, false);
      } else {
        sent = zvplHttpSendResponse(queue, request.RequestId, current->Status, {}, {current->Body});
      }
      if (sent != 0) sendFailure = sent;
      ++answered;
    }
  });
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    {
      std::lock_guard<std::mutex> guard(lock);
      current = &c;
    }
    const int before = answered.load();
    MakeClient();
    try {
      Client->SetActive(true);
      ADD_FAILURE() << "started";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(zvrcCannotConnect, e.ErrorCode());
      EXPECT_TRUE(zvthtEndsWith(e.Message(), TzvString(u"Cannot locate or connect to network server.\r\n\r\n") + c.Text))
          << zvStringToUtf8(e.Message());
    }
    EXPECT_GT(answered.load(), before);
    Client.Free();
  }
  EXPECT_EQ(0u, sendFailure.load());
  zvplHttpCloseRequestQueue(queue);
  server.join();
  zvplHttpCloseUrlGroup(group);
  zvplHttpCloseServerSession(session);
}
