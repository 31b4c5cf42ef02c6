// The built-in provider's server side on 127.0.0.1: handshakes take their certificates from the bindings, the SNI
// binding first, then the address binding, then the 0.0.0.0 binding of the port.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zvTestTempFolder.h"
#include "zvplHttpClient.h"
#include "zvplHttpServer.h"
#include "zvplTestCertificates.h"
#include "zvthHttpApiUtils.h"
#include "zvthWinCryptUtils.h"

namespace {

uint16_t httpServerBindingsFreePort() {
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

class HttpServerBindings : public TzvTempFolderTest {
protected:
  void SetUp() override {
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    zvHttpSetConfigFolder(TempFolder.File("http"));
    ::mkdir(TempFolder.File("certs").c_str(), 0755);
    zvCertSetRoot(TempFolder.File("certs"));
    TzvplTestCertOptions ca;
    ca.CommonName = "Zorvane Test CA";
    ca.IsCa = true;
    Ca = zvplMakeTestCert(ca);
    My = zvCertOpenStoreLocalMachine(u"MY");
    Port = httpServerBindingsFreePort();
    Server = zvHttpAcquireServerContext();
    ASSERT_TRUE(Server);
    const TzvHttpApiProvider& api = zvHttpApi();
    auto entry = [&](const char* aName) { return const_cast<TzvHttpApiProvider&>(api).Slot(aName)[0]; };
    ASSERT_EQ(reinterpret_cast<TzvHttpCreateServerSessionProc>(entry("HttpCreateServerSession"))(Session, 30), 0u);
    uint64_t group = 0;
    ASSERT_EQ(reinterpret_cast<TzvHttpCreateUrlGroupProc>(entry("HttpCreateUrlGroup"))(Session, group), 0u);
    ASSERT_EQ(reinterpret_cast<TzvHttpUrlProc>(entry("HttpAddUrlToUrlGroup"))(
                  group, "https://127.0.0.1:" + std::to_string(Port) + "/zorvane/"),
              0u);
  }
  void TearDown() override {
    zvplHttpCloseServerSession(Session);
    Server = nullptr;
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    zvHttpSetConfigFolder({});
    zvCertSetRoot({});
  }

  // A server certificate in "MY" with its key, answering its hash.
  TzvBytes Install(const std::string& aName) {
    TzvplTestCertOptions o;
    o.CommonName = aName;
    o.DnsNames = {"localhost"};
    o.IpAddresses = {"127.0.0.1"};
    Certs.push_back(zvplMakeTestCert(o, Ca.get()));
    TzvRef<IzvCertContext> c = My->AddCertificate(zvWrapCertContext(Certs.back()->CertRef()));
    zvCertStorePrivateKey(My, c, Certs.back()->KeyPem());
    return c->GetHash();
  }

  // The subject the server presents to a client of aHost (SNI for a name), or "" when the handshake fails.
  std::string Presented(const std::string& aHost) {
    TzvplHttpClientSession client(aHost, Port);
    client.SetConnectAddress("127.0.0.1");
    client.AddTrustedCertificate(Ca->CertPem());
    client.SetTimeouts(10000, 20000);
    TzvplHttpResponse response;
    std::string error;
    client.Get("/elsewhere/", response, error);
    const std::vector<TzvplHttpPeerCert> peers = client.PeerCertificates();
    if (peers.empty()) return {};
    TzvRef<IzvCertContext> c = zvWrapCertContext([&] {
      BIO* bio = BIO_new_mem_buf(peers[0].Pem.data(), static_cast<int>(peers[0].Pem.size()));
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      return x;
    }());
    return c ? zvStringToUtf8(c->GetSubject()) : std::string();
  }

  std::unique_ptr<TzvplTestCert> Ca;
  std::vector<std::unique_ptr<TzvplTestCert>> Certs;
  TzvRef<IzvCertStore> My;
  TzvRef<IzvHttpApiServerContext> Server;
  uint64_t Session = 0;
  uint16_t Port = 0;
};

} // namespace

TEST_F(HttpServerBindings, HandshakesTakeSniThenAddressThenAnyAddress) {
  EXPECT_EQ(Presented("localhost"), "");

  TzvSslCertRegistration::CreateForSni(u"localhost", Port, Install("sni"), 1024, u"MY").scrAddOrUpdate();
  TzvSslCertRegistration::CreateForIp(u"127.0.0.1", Port, Install("address"), 1024, u"MY").scrAddOrUpdate();
  TzvSslCertRegistration::CreateForIp(u"0.0.0.0", Port, Install("any"), 1024, u"MY").scrAddOrUpdate();
  EXPECT_EQ(Presented("localhost"), "sni");
  EXPECT_EQ(Presented("LOCALHOST"), "sni");
  EXPECT_EQ(Presented("127.0.0.1"), "address");

  TzvSslCertRegistration::LoadFromForIp(u"127.0.0.1", Port).scrDelete();
  EXPECT_EQ(Presented("127.0.0.1"), "any");
  TzvSslCertRegistration::LoadFromForIp(u"0.0.0.0", Port).scrDelete();
  EXPECT_EQ(Presented("127.0.0.1"), "");
  EXPECT_EQ(Presented("localhost"), "sni");

  // A binding whose certificate has no key in its store gives no certificate.
  TzvRef<IzvCertStore> root = zvCertOpenStoreLocalMachine(u"ROOT");
  TzvplTestCertOptions o;
  o.CommonName = "keyless";
  Certs.push_back(zvplMakeTestCert(o, Ca.get()));
  TzvRef<IzvCertContext> keyless = root->AddCertificate(zvWrapCertContext(Certs.back()->CertRef()));
  TzvSslCertRegistration::CreateForIp(u"127.0.0.1", Port, keyless->GetHash(), 0, u"ROOT").scrAdd();
  EXPECT_EQ(Presented("127.0.0.1"), "");
}
