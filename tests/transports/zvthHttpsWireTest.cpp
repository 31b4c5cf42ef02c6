// HTTPS end to end over loopback: zv_wire_server serves the server command handler on its engine through a listening
// HTTPS transport on 127.0.0.1 and a free port, with a certificate made here at test time (the CA trusted in "ROOT",
// the server certificate in "MY", bound by address and by SNI "localhost"). The wire client over a send-mode HTTPS
// transport logs in, opens a cursor, inserts records, reads them by key and in a range, writes and reads back a 300 KB
// BLOB, closes and logs out; a client that refuses the server's certificate does not get connected. A client without
// a server name finds the server by WS-Discovery (the discovery endpoint of both processes redirected to 127.0.0.1
// and a free UDP port) and works under the name found.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvllBaseCompressor.h"
#include "zvllEndian.h"
#include "zvplTestCertificates.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvthHttpApiUtils.h"
#include "zvthHttpConfigStore.h"
#include "zvthHttpTransport.h"
#include "zvthWinCryptUtils.h"
#include "platform/http/zvplWSDiscovery.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireRoadFixture.h"

namespace {
constexpr int32_t cHwtRecords = 1000;

uint16_t zvthhwFreePort(int aType = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, aType, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
} // namespace

class zvthHttpsWireTest : public TzvWireRoadFixture {
protected:
  void SetUp() override {
    zvllRegisterCompressors();
    TzvWireRoadFixture::SetUp();

    // The server process and this one share the certificate stores; the bindings are the server's configuration.
    std::filesystem::create_directories(HttpsFolder() + "/http");
    std::filesystem::create_directories(HttpsFolder() + "/certs");
    zvHttpSetConfigFolder(HttpsFolder() + "/http");
    zvCertSetRoot(HttpsFolder() + "/certs");
    TzvplTestCertOptions ca;
    ca.CommonName = "Zorvane Wire Test CA";
    ca.IsCa = true;
    Ca = zvplMakeTestCert(ca);
    TzvplTestCertOptions server;
    server.CommonName = "localhost";
    server.DnsNames = {"localhost"};
    server.IpAddresses = {"127.0.0.1"};
    ServerCert = zvplMakeTestCert(server, Ca.get());
    HttpsPort = zvthhwFreePort();
    TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
    TzvRef<IzvCertContext> c = my->AddCertificate(zvWrapCertContext(ServerCert->CertRef()));
    zvCertStorePrivateKey(my, c, ServerCert->KeyPem());
    TzvSslCertRegistration::CreateForSni(u"localhost", HttpsPort, c->GetHash(), 1024, u"MY").scrAddOrUpdate();
    TzvSslCertRegistration::CreateForIp(u"127.0.0.1", HttpsPort, c->GetHash(), 1024, u"MY").scrAddOrUpdate();
    TzvRef<IzvCertStore> root = zvCertOpenStoreLocalMachine(u"ROOT");
    root->AddCertificate(zvWrapCertContext(Ca->CertRef()));
  }

  void TearDown() override {
    TzvWireRoadFixture::TearDown();
    zvHttpSetConfigFolder({});
    zvCertSetRoot({});
    zvllUnregisterCompressors();
  }

  // aWsdPort not 0: the server also answers WS-Discovery on 127.0.0.1 and that UDP port.
  void StartHttpsServer(uint16_t aWsdPort = 0) {
    std::filesystem::create_directories(DataFolder());
    std::vector<std::string> args = {"--data", DataFolder(), "--insecure", "--road-table", "Road", "--https-port",
                                     std::to_string(HttpsPort), "--https-folder", HttpsFolder()};
    if (aWsdPort != 0) {
      args.insert(args.end(), {"--wsd-port", std::to_string(aWsdPort), "--computer-name", "wire.example.test"});
    }
    ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, args)) << Server.Error();
  }

  // A send-mode HTTPS transport aimed at the server under aName; the wire client that gets it owns it.
  TzvHttpTransport* HttpsClientTransport(const TzvString& aName) const {
    auto* t = new TzvHttpTransport();
    t->SetMode(TzvTransportMode::zvtmSend);
    t->SetServerName(aName);
    t->SetPort(HttpsPort);
    t->ClientConnectAddress = "127.0.0.1";
    return t;
  }

  static std::u16string Text(int32_t aID) { return u"Https" + zvUtf8ToString(std::to_string(aID)); }

  // The whole road of one client: log-in, database and cursor open, aCount inserts under aOffset + 1.., reads by key
  // and a range walked forward, cursor and database closed, log-out.
  void Road(TzvWireClient& aClient, int32_t aOffset, int32_t aCount) {
    ASSERT_EQ(0, aClient.LogIn());
    TzvBaseID db = 0, cursor = 0;
    ASSERT_NO_FATAL_FAILURE(OpenRoad(aClient, DataFolder(), db, cursor));

    for (int32_t i = 0; i < aCount; ++i) {
      const int32_t id = aOffset + (i * 37) % aCount + 1;
      const TzvWireReply r =
          aClient.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(id, Text(id))));
      ASSERT_EQ(0u, r.Code) << "insert " << id;
    }
    // By key (884).
    ASSERT_NO_FATAL_FAILURE(
        ExpectByKey(aClient, cursor, {aOffset + 1, aOffset + aCount / 2, aOffset + aCount}, Text));
    // A range (891) of 50 records, walked forward until the end of the range answers 8706.
    const int32_t first = aOffset + 100, last = aOffset + 149;
    ASSERT_NO_FATAL_FAILURE(ExpectRangeWalk(aClient, cursor, first, last));

    // A 300 KB BLOB written in one request and read back in one reply: both are messages above 64 KB, each one POST
    // or one response.
    ASSERT_NO_FATAL_FAILURE(ExpectBlobRoundTrip(aClient, cursor, size_t(aOffset)));

    EXPECT_EQ(0u, aClient.Send(zvWireCursorClose(cursor)).Code);
    EXPECT_EQ(0u, aClient.Send(zvWireDatabaseClose(db)).Code);
    aClient.LogOut();
  }

  std::string HttpsFolder() const { return Temp.File("https"); }

  std::unique_ptr<TzvplTestCert> Ca, ServerCert;
  uint16_t HttpsPort = 0;
};

// The road over HTTPS, two clients one after the other on the same table, each reading only its own records back.
TEST_F(zvthHttpsWireTest, ClientsWorkOverHttps) {
  StartHttpsServer();
  {
    TzvWireClient client(HttpsClientTransport(u"Main@127.0.0.1"));
    Road(client, 0, cHwtRecords);
  }
  {
    TzvWireClient client(HttpsClientTransport(u"Main@127.0.0.1"));
    Road(client, cHwtRecords, cHwtRecords);
  }
}

// A client whose certificate check refuses the server's certificate is not connected and cannot log in; a trusting
// client still can afterwards.
TEST_F(zvthHttpsWireTest, AClientRefusingTheServerCertificateFailsToConnect) {
  StartHttpsServer();
  {
    TzvHttpTransport* t = HttpsClientTransport(u"Main@127.0.0.1");
    int asked = 0;
    t->OnAcceptServerCertificate = [&asked](TzvHttpTransport*, const std::string&, bool& aAccept) {
      ++asked;
      aAccept = false;
    };
    TzvWireClient refusing(t);
    EXPECT_EQ(TzvResult(zvrcCannotConnect), refusing.Connect());
    EXPECT_NE(0, refusing.LogIn());
    EXPECT_GE(asked, 1);
  }
  TzvWireClient client(HttpsClientTransport(u"Main@127.0.0.1"));
  EXPECT_EQ(0, client.LogIn());
  client.LogOut();
}

// A client without a server name finds "Main@127.0.0.1" by GetServerNames within its time-out, connects under that
// name, logs in, opens a cursor and reads records back.
TEST_F(zvthHttpsWireTest, ClientFindsTheServerByDiscovery) {
  const uint16_t wsdPort = zvthhwFreePort(SOCK_DGRAM);
  zvplWsdSetEndpoint("127.0.0.1", wsdPort);
  struct TResetEndpoint {
    ~TResetEndpoint() { zvplWsdSetEndpoint("", 0); }
  } reset;
  StartHttpsServer(wsdPort);
  TzvHttpTransport* t = HttpsClientTransport(u"");
  TzvWireClient client(t);
  TzvStringList names;
  t->GetServerNames(names, 3000);
  ASSERT_EQ(1, names.Count());
  EXPECT_EQ(TzvString(u"Main@127.0.0.1"), names.Get(0));
  t->SetServerName(names.Get(0));
  Road(client, 0, 200);
}
