// Test certificates for the HTTPS transport, made in process on a temporary certificate root and HTTP
// configuration: the certificate's fields, its key's mode, the trust copy, both bindings and the reservation; a second
// run; a port bound to another certificate; a port that is not a number.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "zvTestTempFolder.h"
#include "zvllCommandLine.h"
#include "zvsrSelfSignedCert.h"
#include "zvsrServiceCheck.h"
#include "zvthHttpApiUtils.h"
#include "zvthHttpConfigStore.h"
#include "zvthWinCryptUtils.h"

namespace {

// Redirects the certificate stores and the HTTP configuration into a temporary folder, so each
// test starts without certificates, bindings or reservations and leaves those of the machine
// alone.
class SelfSignedCertTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Kept because the test of the command line switch replaces the parameters of the whole
    // process.
    OldParams = zvCmdLineParams();
    std::filesystem::create_directories(Temp.File("certs"));
    std::filesystem::create_directories(Temp.File("http"));
    zvCertSetRoot(Temp.File("certs"));
    zvHttpSetConfigFolder(Temp.File("http"));
  }
  void TearDown() override {
    zvSetCmdLineParams(OldParams);
    // Both redirections are dropped while the temporary folder still exists: Temp is a member and
    // is destroyed only after TearDown.
    zvHttpSetConfigFolder({});
    zvCertSetRoot({});
  }

  // The files of a store with that extension.
  std::set<std::string> Files(const std::string& aStore, const std::string& aExtension) const {
    std::set<std::string> names;
    const std::string folder = Temp.File("certs/" + aStore);
    // A store that nothing was written to may have no folder, and the directory iterator would
    // throw on it; it counts as empty.
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == aExtension) names.insert(e.path().stem().string());
    return names;
  }

  // Gives the hash a binding points to, or no bytes when there is no binding. The record comes by
  // value because loading fills it in, and each lookup also checks the store name and the flags.
  TzvBytes Bound(TzvSslCertRegistration aRecord) {
    if (!aRecord.scrExists()) return {};
    aRecord.scrLoad();
    EXPECT_EQ(aRecord.GetCertStoreName(), u"MY");
    EXPECT_EQ(aRecord.GetDefaultFlags(), 1024u);
    return aRecord.GetCertHash();
  }
  TzvBytes BoundByName(uint16_t aPort) {
    // The record is only a key made of host and port; its empty hash is replaced by the stored one
    // on loading.
    return Bound(TzvSslCertRegistration::CreateForSni(u"localhost", aPort, TzvBytes{}, 0, u"MY"));
  }
  TzvBytes BoundByAddress(uint16_t aPort) {
    return Bound(TzvSslCertRegistration::CreateForIp(u"127.0.0.1", aPort, TzvBytes{}, 0, u"MY"));
  }

  TzvStringArray OldParams;
  TzvTestTempFolder Temp{"zvCerts"};
};

} // namespace

TEST_F(SelfSignedCertTest, TheCertificateIsTrustedBoundAndReserved) {
  zvCreateLocalhostCertificates(8443, false);
  const std::set<std::string> mine = Files("MY", ".pem");
  // The folder was empty before, so exactly one certificate was made, and its file name is needed
  // below.
  ASSERT_EQ(mine.size(), 1u);
  const std::string thumb = *mine.begin();
  EXPECT_EQ(Files("ROOT", ".pem"), mine) << "the trust copy";
  EXPECT_TRUE(Files("ROOT", ".key").empty()) << "no key beside the trust copy";
  struct stat st {};
  ASSERT_EQ(::stat(Temp.File("certs/MY/" + thumb + ".key").c_str(), &st), 0);
  // The mask drops the file type bits; what remains lets the owner alone read and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Looked up by the hash in the binding and not by the file name, which proves that the binding
  // leads to a certificate present in the store.
  TzvRef<IzvCertContext> c = zvCertOpenStoreLocalMachine(u"MY")->FindByHash(BoundByName(8443));
  ASSERT_TRUE(c);
  EXPECT_EQ(BoundByAddress(8443), c->GetHash());
  EXPECT_EQ(c->GetSubject(), u"localhost");
  EXPECT_EQ(c->GetIssuer(), u"localhost");
  EXPECT_EQ(c->GetDnsNames(), std::vector<TzvString>{u"localhost"});
  EXPECT_EQ(c->GetIpAddresses(), std::vector<uint32_t>{0x0100007Fu});
  // Searching backwards from position 0 tests only the beginning, so whatever follows the brace
  // may differ from one certificate to the next.
  EXPECT_EQ(c->GetFriendlyName().rfind(TzvString(zvSelfSignedCertName) + u" {", 0), 0u);
  X509* x = c->GetContext();
  // The two bits are 128 and 32. Equality also rules out any further usage.
  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT)) << "160";
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  char group[32] = {};
  size_t groupLength = 0;
  EXPECT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength), 1);
  EXPECT_STREQ(group, "prime256v1");
  // A self-signed certificate has no other issuer to vouch for it, so the chain holds only because
  // of the copy in ROOT.
  EXPECT_EQ(c->GetChain()->GetTrustErrorStatus(), 0) << "trusted through ROOT";

  const std::vector<TzvUrlAcl> acls = zvLoadUrlAcls();
  ASSERT_EQ(acls.size(), 1u);
  EXPECT_EQ(acls[0].GetUrlPrefix(), u"https://+:8443/zorvane/");

  // Again: a second certificate, the bindings move to it, still one reservation.
  zvCreateLocalhostCertificates(8443, false);
  EXPECT_EQ(Files("MY", ".pem").size(), 2u);
  const TzvBytes second = BoundByName(8443);
  // The context c still holds the first certificate, so a differing hash means that the binding
  // has moved. The first one stays in the store, hence the count of two.
  EXPECT_NE(second, c->GetHash());
  EXPECT_EQ(BoundByAddress(8443), second);
  EXPECT_EQ(zvLoadUrlAcls().size(), 1u);
}

TEST_F(SelfSignedCertTest, ABindingToAnotherCertificateIsReplacedOnlyWhenAskedTo) {
  std::string keyPem;
  TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
  TzvRef<IzvCertContext> other = my->AddCertificate(zvCreateSelfSignedCert(u"db.example.test", {}, {}, keyPem));
  zvCertStorePrivateKey(my, other, keyPem);
  zvCertSetFriendlyName(other, u"The administrator's certificate");
  // Only the address binding is taken and the name binding stays free, so one conflict is enough
  // to refuse the whole run.
  TzvSslCertRegistration::CreateForIp(u"127.0.0.1", 9443, other->GetHash(), 0, u"MY").scrAddOrUpdate();

  try {
    zvCreateLocalhostCertificates(9443, false);
    ADD_FAILURE() << "the binding was overwritten";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(u"/REPLACEBINDINGS"), TzvString::npos);
  }
  // The one file is the certificate added above. Together with the two checks below it shows that
  // a refusal leaves nothing half set up.
  EXPECT_EQ(Files("MY", ".pem").size(), 1u) << "nothing was added";
  EXPECT_TRUE(BoundByName(9443).empty());
  EXPECT_TRUE(zvLoadUrlAcls().empty());

  zvCreateLocalhostCertificates(9443, true);
  EXPECT_EQ(Files("MY", ".pem").size(), 2u);
  // The other certificate loses its binding but stays in the store, which therefore holds two.
  EXPECT_NE(BoundByAddress(9443), other->GetHash());
  EXPECT_EQ(BoundByAddress(9443), BoundByName(9443));
}

TEST_F(SelfSignedCertTest, TheCommandLineSwitch) {
  // Says is compared with the start of the output only, since an error text follows in the failing
  // row. Port 0 marks the row where no binding is looked up. Without a number the switch uses 443.
  struct {
    const char16_t* Param;
    bool Done;
    uint16_t Port;
    const char* Says;
  } cases[] = {
      {u"/CREATECERTIFICATES", true, 443, "Certificates for localhost and 127.0.0.1 successfully created.\n"},
      {u"/CREATECERTIFICATES:7443", true, 7443, "Certificates for localhost and 127.0.0.1 successfully created.\n"},
      {u"/CREATECERTIFICATES:port", false, 0, "Certificate creation failed, error: "},
  };
  for (const auto& c : cases) {
    zvSetCmdLineParams({c.Param});
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateCertificates(), c.Done) << zvStringToUtf8(c.Param);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(c.Says, 0), 0u) << out;
    if (c.Port != 0) {
      EXPECT_FALSE(BoundByName(c.Port).empty()) << c.Port;
    }
  }
  // One reservation each for 443 and 7443.
  EXPECT_EQ(zvLoadUrlAcls().size(), 2u) << "nothing for the port that is not a number";
  // Without the switch the call returns false.
  zvSetCmdLineParams({u"/INTERACTIVE"});
  EXPECT_FALSE(CreateCertificates());
}
