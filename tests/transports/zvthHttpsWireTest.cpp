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
#include "zvtwWireServerFixture.h"

namespace {
constexpr int32_t cHwtRecords = 1000;
constexpr int32_t cHwtFieldName = 1;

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

class zvthHttpsWireTest : public TzvWireServerFixture {
protected:
  void SetUp() override {
    zvllRegisterCompressors();
    Dict = TzvStorageRoad::NewDictionary();
    Dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());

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
    TzvWireServerFixture::TearDown();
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

  std::vector<uint8_t> Record(int32_t aID, const std::u16string& aName) const {
    std::vector<uint8_t> r(RecordLength + 8u, 0);
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aID);
    char16_t name[32] = {};
    std::copy_n(aName.data(), std::min<size_t>(aName.size(), 20), name);
    f->SetRecordField(cHwtFieldName, r.data(), name);
    r.resize(RecordLength);
    return r;
  }

  int32_t ID(const std::vector<uint8_t>& aRecord) const {
    int32_t id = -1;
    bool isNull = true;
    if (aRecord.size() < RecordLength) return -1;
    Dict->FieldsDescriptor()->GetRecordField(0, aRecord.data(), isNull, &id);
    return isNull ? -1 : id;
  }

  std::u16string Name(const std::vector<uint8_t>& aRecord) const {
    char16_t name[32] = {};
    bool isNull = true;
    if (aRecord.size() < RecordLength) return u"?";
    Dict->FieldsDescriptor()->GetRecordField(cHwtFieldName, aRecord.data(), isNull, name);
    return isNull ? std::u16string() : std::u16string(name);
  }

  static std::u16string Text(int32_t aID) { return u"Https" + zvUtf8ToString(std::to_string(aID)); }

  // The whole road of one client: log-in, database and cursor open, aCount inserts under aOffset + 1.., reads by key
  // and a range walked forward, cursor and database closed, log-out.
  void Road(TzvWireClient& aClient, int32_t aOffset, int32_t aCount) {
    ASSERT_EQ(0, aClient.LogIn());
    TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DataFolder())));
    ASSERT_EQ(0u, r.Code);
    TzvBaseID db = 0;
    {
      TzvWireTypedReader reader(r.Data);
      reader.R().ReadBoolean();
      reader.R().ReadInteger();
      db = static_cast<TzvBaseID>(reader.R().ReadInteger());
    }
    ASSERT_NE(0u, db);
    r = aClient.Send(zvWireCursorOpen4(db, u"Road", u"ByID", -1, 0));
    ASSERT_EQ(0u, r.Code);
    TzvBaseID cursor = 0;
    {
      TzvWireTypedReader reader(r.Data);
      cursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
    }
    ASSERT_NE(0u, cursor);

    for (int32_t i = 0; i < aCount; ++i) {
      const int32_t id = aOffset + (i * 37) % aCount + 1;
      r = aClient.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(id, Text(id))));
      ASSERT_EQ(0u, r.Code) << "insert " << id;
    }
    // By key (884).
    for (int32_t id : {aOffset + 1, aOffset + aCount / 2, aOffset + aCount}) {
      r = aClient.Send(zvWireCursorRecordGetForKey(cursor, 1, Record(id, u""), false, RecordLength));
      ASSERT_EQ(0u, r.Code);
      std::vector<TzvWireReplyPart> parts;
      ASSERT_TRUE(zvWireReplyParts(r.Data, parts));
      ASSERT_FALSE(parts.empty());
      EXPECT_EQ(id, ID(parts[0].Data));
      EXPECT_EQ(Text(id), Name(parts[0].Data));
    }
    // A range (891) of 50 records, walked forward until the end of the range answers 8706.
    const int32_t first = aOffset + 100, last = aOffset + 149;
    r = aClient.Send(zvWireCursorRangeSet2(cursor, 1, Record(first, u""), false, Record(last, u""), false, false,
                                           false, RecordLength));
    ASSERT_EQ(0u, r.Code);
    std::vector<int32_t> ids;
    for (int i = 0; i < 60; ++i) {
      r = aClient.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, cursor, 0, RecordLength));
      if (r.Code != 0) {
        EXPECT_EQ(8706u, r.Code);
        break;
      }
      ids.push_back(ID(r.Data));
    }
    ASSERT_EQ(size_t(last - first + 1), ids.size());
    for (int32_t i = 0; i <= last - first; ++i)
      EXPECT_EQ(first + i, ids[size_t(i)]);

    // A 300 KB BLOB written in one request and read back in one reply: both are messages above 64 KB, each one POST
    // or one response.
    std::vector<uint8_t> blob(300 * 1024);
    for (size_t i = 0; i < blob.size(); ++i)
      blob[i] = static_cast<uint8_t>((i * 131 + 7 + size_t(aOffset)) % 251);
    r = aClient.Send(zvWireCursorBlob(zvnmCursorBlobCreate3, Blob(cursor, 0)));
    ASSERT_EQ(0u, r.Code);
    ASSERT_EQ(8u, r.Data.size());
    const TzvBlobNr nr = zvReadInt64LE(r.Data.data());
    TzvWireBlobArgs w = Blob(cursor, nr);
    w.Data = blob;
    w.Len = static_cast<int32_t>(blob.size());
    ASSERT_EQ(0u, aClient.Send(zvWireCursorBlob(zvnmCursorBlobWrite3, w)).Code);
    TzvWireBlobArgs rd = Blob(cursor, nr);
    rd.Len = static_cast<int32_t>(blob.size());
    r = aClient.Send(zvWireCursorBlob(zvnmCursorBlobRead3, rd));
    ASSERT_EQ(0u, r.Code);
    ASSERT_EQ(blob.size() + 13, r.Data.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), r.Data.begin() + 13));

    EXPECT_EQ(0u, aClient.Send(zvWireCursorClose(cursor)).Code);
    EXPECT_EQ(0u, aClient.Send(zvWireDatabaseClose(db)).Code);
    aClient.LogOut();
  }

  TzvWireBlobArgs Blob(TzvBaseID aCursor, TzvBlobNr aNr) const {
    TzvWireBlobArgs a;
    a.CursorID = aCursor;
    a.FieldNo = 3;
    a.RecID = TzvRecID{-1, -1};
    a.BlobNr = aNr;
    return a;
  }

  std::string HttpsFolder() const { return Temp.File("https"); }

  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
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
