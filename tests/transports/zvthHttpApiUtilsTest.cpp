// Certificate bindings and URL reservations over the file-backed configuration store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "zvTestTempFolder.h"
#include "zvllUtils.h"
#include "zvthHttpApiUtils.h"

namespace {

class HttpBindings : public TzvTempFolderTest {
protected:
  void SetUp() override {
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    zvHttpSetConfigFolder(TempFolder.File("http"));
    Context = zvHttpAcquireConfigContext();
    ASSERT_TRUE(Context);
  }
  void TearDown() override {
    Context = nullptr;
    zvDefaultHttpConfigContext = nullptr;
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    zvHttpSetConfigFolder({});
  }
  std::string ReadFile(const std::string& aName) {
    std::ifstream in(TempFolder.File("http/" + aName), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFile(const std::string& aName, const std::string& aText) {
    std::ofstream(TempFolder.File("http/" + aName), std::ios::binary) << aText;
  }

  TzvRef<IzvHttpApiConfigContext> Context;
};

TzvBytes httpBindingsTestHash(uint8_t aSeed) {
  TzvBytes h(20);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(aSeed + i);
  return h;
}

// A query that does not know the SNI kind, as an older system answers.
uint32_t httpBindingsTestQueryWithoutSni(uint32_t aQueryType, const TzvHttpServiceConfig& aKey, uint32_t aToken,
                                         TzvHttpServiceConfig& aOut) {
  if (aKey.ConfigId == zvcHttpConfigSslSniCertInfo) return zvhecInvalidParameter;
  const auto builtIn = reinterpret_cast<TzvHttpConfigQueryProc>(
      const_cast<TzvHttpApiProvider&>(zvBuiltInHttpApiProvider()).Slot("HttpQueryServiceConfiguration")[0]);
  return builtIn(aQueryType, aKey, aToken, aOut);
}

void expectHttpError(uint32_t aCode, const std::function<void()>& aCall) {
  try {
    aCall();
    ADD_FAILURE() << "no exception for " << aCode;
  } catch (const EzvHttpApiException& e) {
    EXPECT_EQ(e.OSError(), static_cast<int32_t>(aCode)) << zvStringToUtf8(e.Message());
  }
}

} // namespace

TEST_F(HttpBindings, CreatedRecordsAnswerEveryReader) {
  const TzvGuid app = zvStringToGuid(u"{11111111-2222-3333-4444-555555555555}");
  TzvSslCertRegistration ip =
      TzvSslCertRegistration::CreateForIp(u"127.0.0.1", 8443, u"00112233445566778899AABBCCDDEEFF00112233", 1024,
                                          u"MY", app);
  EXPECT_EQ(ip.GetType(), TzvSslCertRegistrationType::scrtIp);
  EXPECT_EQ(ip.GetPort(), 8443);
  EXPECT_EQ(ip.GetHostName(), u"127.0.0.1");
  EXPECT_EQ(ip.GetCertHash(), zvHexStrToByteArray(u"00112233445566778899AABBCCDDEEFF00112233"));
  EXPECT_EQ(ip.GetCertStoreName(), u"MY");
  EXPECT_EQ(ip.GetDefaultFlags(), 1024u);
  EXPECT_EQ(ip.GetAppId(), app);

  TzvSslCertRegistration sni = TzvSslCertRegistration::CreateForSni(u"localhost", 8443, httpBindingsTestHash(1), 0,
                                                                    u"MY");
  EXPECT_EQ(sni.GetPort(), 8443);
  EXPECT_EQ(sni.GetHostName(), u"localhost");
  EXPECT_TRUE(sni.GetAppId().IsEmpty());

  TzvSslCertRegistration ccs = TzvSslCertRegistration::CreateForCcs(9443, 3);
  EXPECT_EQ(ccs.GetPort(), 9443);
  EXPECT_EQ(ccs.GetHostName(), u"");
  TzvSslCertRegistration scoped = TzvSslCertRegistration::CreateForScopedCcs(u"scope.example", 9443, 0);
  EXPECT_EQ(scoped.GetHostName(), u"scope.example");

  // Setting the host name of an address binding parses it with the current port.
  ip.SetHostName(u"10.1.2.3");
  EXPECT_EQ(ip.GetIp(), u"10.1.2.3");
  EXPECT_EQ(ip.GetPort(), 8443);

  try {
    TzvSslCertRegistration::CreateForSni(u"localhost", 443, TzvString(u"ABC"), 0, u"MY");
    FAIL() << "odd hex accepted";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 9985);
    EXPECT_NE(e.Message().find(u"Hex string has an odd length"), TzvString::npos);
  }
}

TEST_F(HttpBindings, FlagOperations) {
  struct Case {
    const char* Name;
    uint32_t Start;
    uint32_t Arg;
    bool Add, Remove, All, Any;
    uint32_t AfterAdd, AfterRemove;
  };
  const Case cases[] = {
      {"none set", 0x0, 0x3, true, false, false, false, 0x3, 0x0},
      {"some set", 0x1, 0x3, true, true, false, true, 0x3, 0x0},
      {"all set", 0x7, 0x3, false, true, true, true, 0x7, 0x4},
      {"others set", 0x4, 0x3, true, false, false, false, 0x7, 0x4},
  };
  for (const Case& c : cases) {
    TzvSslCertRegistration a = TzvSslCertRegistration::CreateForCcs(443, c.Start);
    EXPECT_EQ(a.scrHasAllFlags(c.Arg), c.All) << c.Name;
    EXPECT_EQ(a.scrHasAnyFlags(c.Arg), c.Any) << c.Name;
    EXPECT_EQ(a.scrAddFlags(c.Arg), c.Add) << c.Name;
    EXPECT_EQ(a.GetDefaultFlags(), c.AfterAdd) << c.Name;
    TzvSslCertRegistration r = TzvSslCertRegistration::CreateForCcs(443, c.Start);
    EXPECT_EQ(r.scrRemoveFlags(c.Arg), c.Remove) << c.Name;
    EXPECT_EQ(r.GetDefaultFlags(), c.AfterRemove) << c.Name;
  }
  TzvSslCertRegistration none;
  EXPECT_FALSE(none.scrAddFlags(1));
  EXPECT_FALSE(none.scrRemoveFlags(1));
  EXPECT_FALSE(none.scrHasAllFlags(0));
  EXPECT_FALSE(none.scrHasAnyFlags(1));
}

TEST_F(HttpBindings, AddLoadUpdateDeleteAndExists) {
  TzvSslCertRegistration none;
  EXPECT_FALSE(none.scrExists());
  expectHttpError(2, [&] { none.scrLoad(); });

  TzvSslCertRegistration sni = TzvSslCertRegistration::CreateForSni(u"localhost", 8443, httpBindingsTestHash(1),
                                                                    1024, u"MY");
  EXPECT_FALSE(sni.scrExists());
  expectHttpError(2, [&] { TzvSslCertRegistration::LoadFromForSni(u"localhost", 8443, Context); });
  sni.scrAdd();
  EXPECT_TRUE(sni.scrExists());
  expectHttpError(zvhecAlreadyExists, [&] { sni.scrAdd(); });

  // Host names are keys without case; add-or-update of an existing key replaces its parameters.
  TzvSslCertRegistration again = TzvSslCertRegistration::CreateForSni(u"LOCALHOST", 8443, httpBindingsTestHash(7),
                                                                      0, u"ROOT");
  EXPECT_TRUE(again.scrExists());
  again.scrAddOrUpdate();
  TzvSslCertRegistration loaded = TzvSslCertRegistration::LoadFromForSni(u"localhost", 8443, Context);
  EXPECT_EQ(loaded.GetCertHash(), httpBindingsTestHash(7));
  EXPECT_EQ(loaded.GetCertStoreName(), u"ROOT");
  EXPECT_EQ(loaded.GetDefaultFlags(), 0u);
  EXPECT_EQ(zvLoadSslCertRegistrations(0, {TzvSslCertRegistrationType::scrtSni}, Context).size(), 1u);

  // A binding on another port is another key.
  TzvSslCertRegistration other = TzvSslCertRegistration::CreateForSni(u"localhost", 9443, httpBindingsTestHash(1),
                                                                      0, u"MY");
  EXPECT_FALSE(other.scrExists());
  other.scrAddOrUpdate();
  EXPECT_TRUE(other.scrExists());

  loaded.scrDelete();
  EXPECT_FALSE(loaded.scrExists());
  expectHttpError(2, [&] { loaded.scrDelete(); });
  expectHttpError(2, [&] { loaded.scrUpdate(); });
}

TEST_F(HttpBindings, ListingsInKindOrderFilteredByPort) {
  TzvSslCertRegistration::CreateForScopedCcs(u"scope", 443, 0).scrAdd();
  TzvSslCertRegistration::CreateForSni(u"b.example", 443, httpBindingsTestHash(2), 0, u"MY").scrAdd();
  TzvSslCertRegistration::CreateForCcs(443, 0).scrAdd();
  TzvSslCertRegistration::CreateForIp(u"127.0.0.1", 8443, httpBindingsTestHash(3), 0, u"MY").scrAdd();
  TzvSslCertRegistration::CreateForIp(u"127.0.0.1", 443, httpBindingsTestHash(4), 0, u"MY").scrAdd();
  TzvSslCertRegistration::CreateForSni(u"a.example", 8443, httpBindingsTestHash(5), 0, u"MY").scrAdd();

  const TzvSslCertRegistrationTypes all{TzvSslCertRegistrationType::scrtIp, TzvSslCertRegistrationType::scrtSni,
                                        TzvSslCertRegistrationType::scrtCcs,
                                        TzvSslCertRegistrationType::scrtScopedCcs};
  std::vector<TzvSslCertRegistration> list = Context->LoadSslCertRegistrations(0, all);
  std::vector<std::pair<TzvSslCertRegistrationType, uint16_t>> seen;
  for (const TzvSslCertRegistration& r : list) seen.emplace_back(r.GetType(), r.GetPort());
  const std::vector<std::pair<TzvSslCertRegistrationType, uint16_t>> expected = {
      {TzvSslCertRegistrationType::scrtIp, 8443},  {TzvSslCertRegistrationType::scrtIp, 443},
      {TzvSslCertRegistrationType::scrtSni, 443},  {TzvSslCertRegistrationType::scrtSni, 8443},
      {TzvSslCertRegistrationType::scrtCcs, 443},  {TzvSslCertRegistrationType::scrtScopedCcs, 443}};
  EXPECT_EQ(seen, expected);

  list = zvLoadSslCertRegistrations(443, {TzvSslCertRegistrationType::scrtIp, TzvSslCertRegistrationType::scrtSni},
                                    Context);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].GetCertHash(), httpBindingsTestHash(4));
  EXPECT_EQ(list[1].GetHostName(), u"b.example");
  // The records keep the context they were listed with.
  EXPECT_EQ(list[0].scrContext.Get(), Context.Get());

  // A system that does not know SNI still lists the address bindings.
  TzvHttpApiProvider withoutSni = zvBuiltInHttpApiProvider();
  withoutSni.Set("HttpQueryServiceConfiguration", static_cast<TzvHttpConfigQueryProc>(&httpBindingsTestQueryWithoutSni));
  Context = nullptr;
  zvHttpApiResetForTests(&withoutSni);
  list = zvLoadSslCertRegistrations(0, all);
  EXPECT_EQ(list.size(), 2u + 0u + 1u + 1u);
}

TEST_F(HttpBindings, RecordsSurviveReopeningTheStore) {
  TzvSslCertRegistration::CreateForIp(u"127.0.0.1", 443, httpBindingsTestHash(9), 1024, u"MY").scrAdd();
  TzvUrlAcl::Create(u"https://+:443/zorvane/", {TzvSidType::stLocalSystem}).uaAdd();
  Context = nullptr;
  zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
  TzvSslCertRegistration r = TzvSslCertRegistration::LoadFromForIp(u"127.0.0.1", 443);
  EXPECT_EQ(r.GetCertHash(), httpBindingsTestHash(9));
  EXPECT_EQ(r.GetDefaultFlags(), 1024u);
  EXPECT_EQ(TzvUrlAcl::Load(u"https://+:443/zorvane/").GetSecurityDescriptor(), u"D:(A;;GX;;;SY)");

  struct stat st {};
  ASSERT_EQ(::stat(TempFolder.File("http/bindings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(TempFolder.File("http/urlacls").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(::stat(TempFolder.File("http/bindings.tmp").c_str(), &st), 0);
}

TEST_F(HttpBindings, DamagedStoreLoadsNothingAndNamesItsLine) {
  TzvSslCertRegistration::CreateForIp(u"127.0.0.1", 443, httpBindingsTestHash(9), 0, u"MY").scrAdd();
  const std::string good = ReadFile("bindings");
  const std::string damagedLines[] = {
      "ip\t127.0.0.1\t70000\t\t00\tMY\t0\t",              // port out of range
      "ip\t127.0.0.1\t443\t\t0\tMY\t0\t",                 // odd hash
      "sni\t0.0.0.0\t443\t\t00\tMY\t0\t",                 // SNI without host
      "tcp\t0.0.0.0\t443\t\t00\tMY\t0\t",                 // unknown kind
      "ip\t127.0.0.1\t444\t\t00\tMY%4\t0\t",              // broken escape
      "ip\t127.0.0.1\t444\t\t00\tMY\t0",                  // missing field
      "ip\t127.0.0.1\t443\t\t00\tMY\t0\t",                // duplicate key
      "ccs\t0.0.0.0\t443\t\t\t\t0\t{not-a-guid}",          // bad application id
  };
  for (const std::string& line : damagedLines) {
    WriteFile("bindings", good + line + "\n");
    try {
      zvLoadSslCertRegistrations(0, {TzvSslCertRegistrationType::scrtIp, TzvSslCertRegistrationType::scrtCcs},
                                 Context);
      ADD_FAILURE() << line;
    } catch (const EzvHttpApiException& e) {
      EXPECT_EQ(e.OSError(), 13) << line;
      const std::string msg = zvStringToUtf8(e.Message());
      EXPECT_NE(msg.find(TempFolder.File("http/bindings")), std::string::npos) << msg;
      EXPECT_NE(msg.find("line 3"), std::string::npos) << msg;
    }
    // A change refuses to write over a damaged file.
    EXPECT_THROW(TzvSslCertRegistration::CreateForCcs(1, 0).scrAdd(), EzvHttpApiException) << line;
    EXPECT_EQ(ReadFile("bindings"), good + line + "\n");
  }
}

TEST_F(HttpBindings, StoreTextsRoundTripEscapedFields) {
  TzvHttpSslBinding b;
  b.Kind = TzvSslCertRegistrationType::scrtSni;
  b.Address = zvMakeSockAddrIn({0, 0, 0, 0}, 443);
  b.HostName = u"h\u00e9st\t%\n";
  b.CertHash = httpBindingsTestHash(3);
  b.CertStoreName = u"M Y";
  b.DefaultFlags = 0xFFFFFFFFu;
  b.AppId = zvStringToGuid(u"{11111111-2222-3333-4444-555555555555}");
  const std::vector<TzvHttpSslBinding> read = zvHttpParseBindings(zvHttpFormatBindings({b}), "x");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].HostName, b.HostName);
  EXPECT_EQ(read[0].CertStoreName, b.CertStoreName);
  EXPECT_EQ(read[0].CertHash, b.CertHash);
  EXPECT_EQ(read[0].DefaultFlags, b.DefaultFlags);
  EXPECT_EQ(read[0].AppId, b.AppId);
  EXPECT_EQ(read[0].Address, b.Address);

  // A prefix beginning with "#" must not read back as a comment line (it was lost that way).
  const TzvHttpUrlAclEntry a{u"https://+:443/a\tb/", u"D:(A;;GX;;;SY)"};
  const TzvHttpUrlAclEntry hash{u"#https://+:443/c/", u"#"};
  const std::vector<TzvHttpUrlAclEntry> acls = zvHttpParseUrlAcls(zvHttpFormatUrlAcls({a, hash}), "y");
  ASSERT_EQ(acls.size(), 2u);
  EXPECT_EQ(acls[0].UrlPrefix, a.UrlPrefix);
  EXPECT_EQ(acls[0].SecurityDescriptor, a.SecurityDescriptor);
  EXPECT_EQ(acls[1].UrlPrefix, hash.UrlPrefix);
  EXPECT_EQ(acls[1].SecurityDescriptor, hash.SecurityDescriptor);
}

TEST_F(HttpBindings, Reservations) {
  expectHttpError(2, [&] { TzvUrlAcl::Load(u"https://+:443/zorvane/", Context); });
  TzvUrlAcl first = TzvUrlAcl::Create(u"https://+:443/zorvane/", TzvString(u"D:(A;;GX;;;WD)"));
  EXPECT_FALSE(first.uaExists());
  first.uaAdd();
  EXPECT_TRUE(first.uaExists());
  expectHttpError(zvhecAlreadyExists, [&] { first.uaAdd(); });

  // The server application's reservation: replaces the existing one.
  TzvUrlAcl app = TzvUrlAcl::Create(u"https://+:443/zorvane/", {TzvSidType::stLocalSystem,
                                                                  TzvSidType::stNetworkService,
                                                                  TzvSidType::stCurrentUser});
  app.uaAddOrUpdate();
  EXPECT_EQ(TzvUrlAcl::Load(u"https://+:443/zorvane/").GetSecurityDescriptor(),
            u"D:(A;;GX;;;SY)(A;;GX;;;NS)(A;;GX;;;" + zvGetCurrentUserSid() + u")");

  TzvUrlAcl second = TzvUrlAcl::Create(u"https://127.0.0.1:8443/x/", TzvSidTypes{});
  second.uaAddOrUpdate();
  second.uaSetSecurityDescriptorToSidTypes({TzvSidType::stEveryone});
  second.uaUpdate();
  const std::vector<TzvUrlAcl> all = zvLoadUrlAcls(Context);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].GetUrlPrefix(), u"https://+:443/zorvane/");
  EXPECT_EQ(all[1].GetSecurityDescriptor(), u"D:(A;;GX;;;WD)");
  second.uaDelete();
  EXPECT_EQ(Context->LoadUrlAcls().size(), 1u);
  expectHttpError(2, [&] { second.uaDelete(); });
}

TEST_F(HttpBindings, DefaultContextIsUsedAndKept) {
  zvDefaultHttpConfigContext = Context;
  TzvSslCertRegistration r = TzvSslCertRegistration::CreateForCcs(443, 0);
  r.scrAdd();
  EXPECT_EQ(r.scrContext.Get(), Context.Get());
}
