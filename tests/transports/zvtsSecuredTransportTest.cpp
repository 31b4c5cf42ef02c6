// The secured transport tunnelled through the TCP transport over loopback: a listening TzvIPv4Transport feeds a
// TzvSecuredCommandHandler, whose listening TzvBlowfishRC4SecuredTransport hands the deciphered messages to a test
// engine handler; clients are send-mode secured transports around a TCP client that records (and may alter) the
// inner traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvllLoopbackTransport.h"
#include "zvllBaseCompressor.h"
#include "zvllCipherUtils.h"
#include "zvllConst.h"
#include "zvllSettings.h"
#include "zvllStreams.h"
#include "zvtsBlowfishRC4SecuredTransport.h"
#include "zvtwWinsockTransport.h"

namespace {

constexpr int zvtstDeadlineMs = 10000;
constexpr int32_t zvtstVersion = 47500;

bool zvtstWaitFor(const std::function<bool()>& aCondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zvtstDeadlineMs);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The engine side: log-in of "alice"/"secret", a session count, and a message function (default: echo).
class TzvtstEngineHandler : public TzvBaseCommandHandler {
public:
  using TzvBaseCommandHandler::TzvBaseCommandHandler;
  TzvGuid bchServerGUID() override { return TzvGuid{}; }
  TzvResult bchAddSession(TzvBaseTransport*, const TzvString& aUserName, const TzvString& aPassword,
                          const TzvString& aConnectedFrom, uint32_t aTimeOut, int32_t aClientVersion,
                          TzvSessionID& aSessionID, int32_t& aServerVersion) override {
    aServerVersion = ServerVersion;
    {
      std::lock_guard<std::mutex> guard(Lock);
      LastConnectedFrom = aConnectedFrom;
      LastTimeOut = aTimeOut;
      LastClientVersion = aClientVersion;
    }
    ++Logins;
    if (aUserName != u"alice" || aPassword != u"secret")
      return zvSetMessage(zvrcUnknownUserOrPassword, TzvString(u"refused by the engine"));
    aSessionID = NextSession++;
    ++Sessions;
    return 0;
  }
  TzvResult bchRemoveSession(TzvBaseTransport*, TzvSessionID) override {
    --Sessions;
    return 0;
  }
  void bchProcess(TzvDataMessage* aMessage) override {
    ++Processed;
    if (OnProcess) return OnProcess(aMessage);
    TzvBaseTransport::Reply(aMessage->dmMsg, 0, aMessage->dmData, int32_t(aMessage->dmDataLen));
  }
  std::function<void(TzvDataMessage*)> OnProcess;
  std::atomic<int> Sessions{0};
  std::atomic<int> Logins{0};
  std::atomic<int> Processed{0};
  std::atomic<TzvSessionID> NextSession{100};
  int32_t ServerVersion = zvtstVersion;
  std::mutex Lock;
  TzvString LastConnectedFrom;
  uint32_t LastTimeOut = 0;
  int32_t LastClientVersion = 0;
};

// A TCP client that records the inner traffic and may alter it on the way.
class TzvtstCapturingTransport : public TzvIPv4Transport {
public:
  using TzvIPv4Transport::TzvIPv4Transport;
  struct TPacket {
    TzvMsgID Id;
    bool Reply;
    uint32_t Code;
    std::vector<uint8_t> Bytes;
  };
  TzvResult EstablishConnection(TzvTransportID aTransportID, const TzvString& aUserName, const TzvString& aPassword,
                                uint32_t aTimeOut, int32_t aClientVersion, int32_t& aServerVersion,
                                TzvSessionID& aSessionID) override {
    ++Establishes;
    return TzvIPv4Transport::EstablishConnection(aTransportID, aUserName, aPassword, aTimeOut, aClientVersion,
                                                 aServerVersion, aSessionID);
  }
  TzvResult Request(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                    TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
                    TzvReplyCallback aReplyCallback, void* aReplyCookie) override {
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(aRequestData),
                               static_cast<const uint8_t*>(aRequestData) + (aRequestDataLen > 0 ? aRequestDataLen : 0));
    Record({aMsgID, false, 0, bytes});
    if (MutateRequest) MutateRequest(bytes);
    TWrap wrap{this, aReplyCallback, aReplyCookie};
    return TzvIPv4Transport::Request(aTransportID, aSessionID, aThreadPriority, aMsgID, aTimeOut, bytes.data(),
                                     int32_t(bytes.size()), &Wrapped, &wrap);
  }
  TzvResult Post(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                 TzvMsgID aMsgID, const void* aRequestData, int32_t aRequestDataLen, uint32_t aTimeOut) override {
    Record({aMsgID, false, 0,
            std::vector<uint8_t>(static_cast<const uint8_t*>(aRequestData),
                                 static_cast<const uint8_t*>(aRequestData) + aRequestDataLen)});
    return TzvIPv4Transport::Post(aTransportID, aSessionID, aThreadPriority, aMsgID, aRequestData, aRequestDataLen,
                                  aTimeOut);
  }
  std::vector<TPacket> Packets() {
    std::lock_guard<std::mutex> guard(Lock);
    return Captured;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(Lock);
    Captured.clear();
  }
  std::function<void(std::vector<uint8_t>&)> MutateRequest;
  std::function<void(std::vector<uint8_t>&)> MutateReply;
  std::atomic<int> Establishes{0};

private:
  struct TWrap {
    TzvtstCapturingTransport* Self;
    TzvReplyCallback Callback;
    void* Cookie;
  };
  static void Wrapped(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* w = static_cast<TWrap*>(aCookie);
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(aData),
                               static_cast<const uint8_t*>(aData) + (aData != nullptr && aLen > 0 ? aLen : 0));
    w->Self->Record({aMsgID, true, aErrorCode, bytes});
    if (w->Self->MutateReply) w->Self->MutateReply(bytes);
    if (w->Callback != nullptr)
      w->Callback(aMsgID, aErrorCode, bytes.empty() ? nullptr : bytes.data(), int32_t(bytes.size()), w->Cookie);
  }
  void Record(TPacket aPacket) {
    std::lock_guard<std::mutex> guard(Lock);
    Captured.push_back(std::move(aPacket));
  }
  std::mutex Lock;
  std::vector<TPacket> Captured;
};

// The server's secured command handler, remembering the id of the last proxy it made.
class TzvtstTunnel : public TzvSecuredCommandHandler {
public:
  using TzvSecuredCommandHandler::TzvSecuredCommandHandler;
  TzvResult bchAddSession(TzvBaseTransport* aTransport, const TzvString& aUserName, const TzvString& aPassword,
                          const TzvString& aConnectedFrom, uint32_t aTimeOut, int32_t aClientVersion,
                          TzvSessionID& aSessionID, int32_t& aServerVersion) override {
    const TzvResult code = TzvSecuredCommandHandler::bchAddSession(aTransport, aUserName, aPassword, aConnectedFrom,
                                                                   aTimeOut, aClientVersion, aSessionID,
                                                                   aServerVersion);
    if (code == 0) LastProxy = aSessionID;
    return code;
  }
  std::atomic<TzvSessionID> LastProxy{0};
};

struct TzvtstReply {
  std::atomic<int> Calls{0};
  TzvMsgID MsgID = 0xFFFF;
  uint32_t Code = 0;
  std::vector<uint8_t> Data;
  bool DataWasNil = false;
  static void Callback(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* r = static_cast<TzvtstReply*>(aCookie);
    r->MsgID = aMsgID;
    r->Code = aErrorCode;
    r->DataWasNil = aData == nullptr;
    r->Data.assign(static_cast<const uint8_t*>(aData),
                   static_cast<const uint8_t*>(aData) + (aData != nullptr && aLen > 0 ? aLen : 0));
    ++r->Calls;
  }
};

std::string zvtstText(const std::vector<uint8_t>& a) {
  return std::string(a.begin(), a.end());
}

bool zvtstContains(const std::vector<uint8_t>& aBytes, const std::string& aNeedle) {
  return std::search(aBytes.begin(), aBytes.end(), aNeedle.begin(), aNeedle.end()) != aBytes.end();
}

} // namespace

class TzvSecuredTransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvllRegisterCompressors();
    Engine.Reset(new TzvtstEngineHandler());
    SecuredServer.Reset(new TzvBlowfishRC4SecuredTransport());
    SecuredServer->SetMode(TzvTransportMode::zvtmListen);
    SecuredServer->SetKey("shared phrase");
    SecuredServer->SetCommandHandler(Engine.Get());
    Tunnel.Reset(new TzvtstTunnel());
    Tunnel->SetAllowWeakKey(true);
    Tunnel->SetSecuredTransport(SecuredServer.Get());
    Tcp.Reset(new TzvIPv4Transport());
    Tcp->SetMode(TzvTransportMode::zvtmListen);
    Tcp->SetServerName(u"tcp");
    Tcp->SetPort(0);
    TzvStringList addresses;
    addresses.Add(u"127.0.0.1");
    Tcp->SetListenAddresses(addresses);
    Tcp->SetCommandHandler(Tunnel.Get());
  }

  void StartServer() {
    SecuredServer->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, SecuredServer->State());
    Tcp->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, Tcp->State());
    ASSERT_EQ(1u, Tcp->ListeningPorts().size());
    Port = Tcp->ListeningPorts()[0];
  }

  // A send-mode secured transport around a new recording TCP client; aKey its phrase.
  void MakeClient(const TzvAnsiString& aKey = "shared phrase", bool aCallbacks = false) {
    ClientTcp.Reset(new TzvtstCapturingTransport());
    ClientTcp->SetServerName(u"tcp@127.0.0.1");
    ClientTcp->SetPort(Port);
    ClientTcp->ClientReceiveDeadline = zvtstDeadlineMs;
    SecuredClient.Reset(new TzvBlowfishRC4SecuredTransport());
    SecuredClient->SetTransport(ClientTcp.Get());
    SecuredClient->SetKey(aKey);
    SecuredClient->SetAllowWeakKey(true); // the fixture's tunnel keeps the built-in service log-in
    if (aCallbacks) {
      ClientEngine.Reset(new TzvtstEngineHandler());
      SecuredClient->SetCommandHandler(ClientEngine.Get());
      ClientTunnel.Reset(new TzvtstTunnel());
      ClientTunnel->SetAllowWeakKey(true);
      ClientTunnel->SetSecuredTransport(SecuredClient.Get());
      ClientTcp->SetCommandHandler(ClientTunnel.Get());
      ClientTcp->SetCallbackThreadCount(2);
    }
    ClientTcp->SetActive(true);
    SecuredClient->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, SecuredClient->State());
  }

  TzvResult Login(TzvSessionID& aSession, const TzvString& aUser = u"alice", const TzvString& aPassword = u"secret",
                  int32_t aVersion = zvtstVersion) {
    int32_t serverVersion = 0;
    aSession = 0;
    LastServerVersion = 0;
    const TzvResult code =
        SecuredClient->EstablishConnection(0, aUser, aPassword, 5000, aVersion, serverVersion, aSession);
    LastServerVersion = serverVersion;
    return code;
  }

  void TearDown() override {
    SecuredClient.Free();
    ClientTcp.Free();
    ClientTunnel.Free();
    ClientEngine.Free();
    Tcp.Free();
    Tunnel.Free();
    SecuredServer.Free();
    Engine.Free();
    zvllUnregisterCompressors();
  }

  TzvFreeGuard<TzvtstEngineHandler> Engine;
  TzvFreeGuard<TzvBlowfishRC4SecuredTransport> SecuredServer;
  TzvFreeGuard<TzvtstTunnel> Tunnel;
  TzvFreeGuard<TzvIPv4Transport> Tcp;
  TzvFreeGuard<TzvtstCapturingTransport> ClientTcp;
  TzvFreeGuard<TzvBlowfishRC4SecuredTransport> SecuredClient;
  TzvFreeGuard<TzvtstEngineHandler> ClientEngine;
  TzvFreeGuard<TzvSecuredCommandHandler> ClientTunnel;
  uint16_t Port = 0;
  int32_t LastServerVersion = 0;
};

// ---- the packet on its own ----------------------------------------------------------------------------------------

// The layout: IV at 0 and 4, check value at 8, id, time-out or result and N at 16, 20, 24, data at 28, zero padding;
// sizes 32 for a request without data and 40 for a 4-byte reply with an empty text. Every byte from offset 8 on
// takes part in the check.
TEST(TzvSecuredPacketTest, LayoutSizesAndCheckValue) {
  EXPECT_EQ(32, zvSecuredPacketSize(0, false, 0));
  EXPECT_EQ(40, zvSecuredPacketSize(4, true, 0));
  EXPECT_EQ(32, zvSecuredPacketSize(4, false, 0));
  EXPECT_EQ(48, zvSecuredPacketSize(5, true, 3)); // 28 + 5 + 4 + 6 = 43
  EXPECT_EQ(-1, zvSecuredPacketSize(-1, false, 0));

  const TzvString text = u"oops";
  const int64_t size = zvSecuredPacketSize(5, true, int32_t(text.size()));
  std::vector<uint8_t> packet(size_t(size), 0xEE);
  zvSecuredPacketWriteFields(packet.data(), packet.size(), 4242, 9990, "hello", 5, true, text);
  const std::vector<uint8_t> plain = packet;
  EXPECT_EQ(4242u, plain[16] | plain[17] << 8);
  EXPECT_EQ(9990u, plain[20] | plain[21] << 8);
  EXPECT_EQ(5u, plain[24]);
  EXPECT_EQ("hello", std::string(plain.begin() + 28, plain.begin() + 33));
  EXPECT_EQ(4u, plain[33]); // L
  EXPECT_EQ('o', plain[37]);
  for (size_t i = 32 + 5 + 8; i < plain.size(); ++i)
    EXPECT_EQ(0, plain[i]) << "padding at " << i;

  TzvBlowFishRC4 cipher("k");
  zvSecuredPacketEncipher(cipher, packet.data(), packet.size());
  EXPECT_NE(0, std::memcmp(packet.data() + 16, plain.data() + 16, packet.size() - 16));
  std::vector<uint8_t> copy = packet;
  ASSERT_TRUE(zvSecuredPacketDecipher(cipher, copy.data(), copy.size()));
  EXPECT_EQ(0, std::memcmp(copy.data() + 16, plain.data() + 16, packet.size() - 16));
  TzvSecuredPacketFields f;
  ASSERT_TRUE(zvSecuredPacketReadFields(copy.data(), copy.size(), true, f));
  EXPECT_EQ(4242u, f.spfMsgID);
  EXPECT_EQ(9990u, f.spfWord);
  EXPECT_EQ(5, f.spfDataLen);
  EXPECT_EQ(u"oops", f.spfText);

  for (size_t i = 8; i < packet.size(); ++i) {
    std::vector<uint8_t> flipped = packet;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(zvSecuredPacketDecipher(cipher, flipped.data(), flipped.size())) << "flipped byte " << i;
  }
  TzvBlowFishRC4 other("other");
  copy = packet;
  EXPECT_FALSE(zvSecuredPacketDecipher(other, copy.data(), copy.size()));
  EXPECT_FALSE(zvSecuredPacketDecipher(cipher, packet.data(), 24));
  EXPECT_FALSE(zvSecuredPacketDecipher(cipher, packet.data(), 36));
}

// Fields that point outside the packet are refused before anything is read.
TEST(TzvSecuredPacketTest, FieldReaderRefusesLengthsOutsideThePacket) {
  struct TCase {
    int32_t N;
    bool WithText;
    int32_t L;
    size_t Size;
    bool Ok;
  } cases[] = {
      {0, false, 0, 32, true},      {4, false, 0, 32, true},       {5, false, 0, 32, false}, {4, true, 0, 40, true},
      {-1, false, 0, 32, false},    {INT32_MAX, false, 0, 32, false}, {4, true, 0, 32, false},
      {4, true, 1, 32, false},      {4, true, -1, 40, false},      {4, true, 2, 40, true},
      {4, true, 3, 40, false},      {8, true, 0, 32, false},       {0, true, INT32_MAX, 48, false},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> p(c.Size + 8, 0);
    auto put = [&](size_t at, int32_t v) {
      for (int i = 0; i < 4; ++i)
        if (at + size_t(i) < p.size()) p[at + size_t(i)] = uint8_t(uint32_t(v) >> (8 * i));
    };
    put(24, c.N);
    if (c.N >= 0 && size_t(c.N) + 32 <= c.Size) put(28 + size_t(c.N), c.L);
    TzvSecuredPacketFields f;
    EXPECT_EQ(c.Ok, zvSecuredPacketReadFields(p.data(), c.Size, c.WithText, f))
        << "N " << c.N << " L " << c.L << " size " << c.Size;
  }
}

// The tunnelled log-in record: typed values with the tags the string rule picks, integers in their smallest form.
TEST(TzvSecuredPacketTest, TunnelledLoginRecordGoldenBytes) {
  TzvFreeGuard<TzvBlowfishRC4SecuredTransport> t(new TzvBlowfishRC4SecuredTransport());
  TzvBaseSecuredConnectionProxy* proxy = t->bstConnectionProxyClass(TzvTransportMode::zvtmSend);
  auto record = [&](const TzvString& aUser, const TzvString& aPassword, uint32_t aTimeOut, int32_t aVersion) {
    TzvMemoryStream s;
    {
      TzvWriter w(s);
      proxy->bscpWriteLogin(w, aUser, aPassword, aTimeOut, aVersion);
      w.FlushBuffer();
    }
    const auto* b = static_cast<const uint8_t*>(s.Memory());
    return std::vector<uint8_t>(b, b + s.Size());
  };
  EXPECT_EQ((std::vector<uint8_t>{6, 3, 'b', 'o', 'b', 18, 0, 0, 0, 0, 2, 100, 4, 0x8C, 0xB9, 0, 0}),
            record(u"bob", u"", 100, 47500));
  const std::vector<uint8_t> longName = record(TzvString(300, u'x'), u"p", 1000, -5);
  ASSERT_EQ(size_t(1 + 4 + 300 + 3 + 3 + 2), longName.size());
  EXPECT_EQ(12, longName[0]);
  EXPECT_EQ(44, longName[1]); // 300 = 0x12C
  EXPECT_EQ(1, longName[2]);
  EXPECT_EQ((std::vector<uint8_t>{6, 1, 'p', 3, 0xE8, 0x03, 2, 0xFB}),
            std::vector<uint8_t>(longName.end() - 8, longName.end()));
  EXPECT_EQ((std::vector<uint8_t>{20, 3, 0, 0, 0, 'a', 0xC3, 0xBC, 18, 2, 0, 0, 0, 0xE5, 0x65, 0x2C, 0x67, 2, 0, 2, 0}),
            record(u"a\u00FC", u"\u65E5\u672C", 0, 0));
  proxy->FreeProxy();
}

// ---- over loopback ----------------------------------------------------------------------------------------------

// Requests, replies and posts travel enciphered: inner id 65535 for request and reply, 65534 for a post, inner result
// 0; a request without data is 32 bytes, a 4-byte reply with an empty text 40; no plain text shows on the wire; the
// tunnelled log-in reaches the engine with its time-out, version and the peer's address.
TEST_F(TzvSecuredTransportTest, TrafficTravelsEncipheredInPacketsOfTheGivenLayout) {
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  ASSERT_EQ(0, Login(session));
  EXPECT_EQ(zvtstVersion, LastServerVersion);
  EXPECT_EQ(1, Engine->Sessions.load());
  EXPECT_EQ(5000u, Engine->LastTimeOut);
  EXPECT_EQ(zvtstVersion, Engine->LastClientVersion);
  EXPECT_NE(TzvString::npos, Engine->LastConnectedFrom.find(u"127.0.0.1"));
  EXPECT_EQ(1, SecuredServer->ConnectionCount());
  EXPECT_EQ(1, SecuredServer->IncomingConnectionCount());
  EXPECT_EQ(1, SecuredClient->ConnectionCount());
  EXPECT_TRUE(SecuredClient->IsConnected());

  ClientTcp->Clear();
  Engine->OnProcess = [](TzvDataMessage* m) {
    if (m->dmMsg == 10) TzvBaseTransport::Reply(10, 0, "abcd", 4);
    if (m->dmMsg == 11)
      TzvBaseTransport::Reply(11, 0, "a confidential answer", 21);
  };
  TzvtstReply reply;
  EXPECT_EQ(0, SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvtstReply::Callback, &reply));
  EXPECT_EQ(1, reply.Calls.load());
  EXPECT_EQ(10u, reply.MsgID);
  EXPECT_EQ(0u, reply.Code);
  EXPECT_EQ("abcd", zvtstText(reply.Data));
  EXPECT_EQ(0, SecuredClient->Request(0, session, 0, 11, 5000, "a secret question", 17, &TzvtstReply::Callback,
                                      &reply));
  EXPECT_EQ("a confidential answer", zvtstText(reply.Data));
  std::atomic<int> posts{0};
  Engine->OnProcess = [&](TzvDataMessage* m) {
    if (m->dmMsg == 12 && zvtstText(std::vector<uint8_t>((const uint8_t*)m->dmData,
                                                         (const uint8_t*)m->dmData + m->dmDataLen)) == "posted")
      ++posts;
  };
  EXPECT_EQ(0, SecuredClient->Post(0, session, 0, 12, "posted", 6, 5000));
  EXPECT_TRUE(zvtstWaitFor([&] { return posts.load() == 1; }));

  const auto packets = ClientTcp->Packets();
  ASSERT_EQ(5u, packets.size());
  EXPECT_EQ(65535u, packets[0].Id);
  EXPECT_FALSE(packets[0].Reply);
  EXPECT_EQ(32u, packets[0].Bytes.size());
  EXPECT_TRUE(packets[1].Reply);
  EXPECT_EQ(65535u, packets[1].Id);
  EXPECT_EQ(0u, packets[1].Code);
  EXPECT_EQ(40u, packets[1].Bytes.size());
  EXPECT_EQ(48u, packets[2].Bytes.size()); // 28 + 17
  EXPECT_EQ(56u, packets[3].Bytes.size()); // 28 + 21 + 4
  EXPECT_EQ(65534u, packets[4].Id);
  EXPECT_EQ(40u, packets[4].Bytes.size());
  for (const auto& p : packets) {
    EXPECT_FALSE(zvtstContains(p.Bytes, "secret"));
    EXPECT_FALSE(zvtstContains(p.Bytes, "confidential"));
    EXPECT_FALSE(zvtstContains(p.Bytes, "posted"));
  }
}

// Below version 30000 no text fields are written: a 4-byte reply is 32 bytes.
TEST_F(TzvSecuredTransportTest, OldPeersExchangeNoErrorTexts) {
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  ASSERT_EQ(0, Login(session, u"alice", u"secret", 20000));
  ClientTcp->Clear();
  Engine->OnProcess = [](TzvDataMessage* m) {
    zvSetMessage(9990, TzvString(u"server text"));
    TzvBaseTransport::Reply(m->dmMsg, 9990, "abcd", 4);
  };
  SetLastConvertedException(123, u"client slot");
  TzvtstReply reply;
  SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvtstReply::Callback, &reply);
  EXPECT_EQ(9990u, reply.Code);
  const auto packets = ClientTcp->Packets();
  ASSERT_EQ(2u, packets.size());
  EXPECT_EQ(32u, packets[1].Bytes.size());
  SetLastConvertedException(0, TzvString());
}

// With both versions at 30000 or more a reply carries the server thread's text when its code is the reply's; the
// server's slot is cleared after sending; the client sets or clears its own slot.
TEST_F(TzvSecuredTransportTest, ErrorTextsTravelWithTheirCodeOnly) {
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  ASSERT_EQ(0, Login(session));
  std::atomic<TzvResult> leftAfterReply{-1};
  Engine->OnProcess = [&](TzvDataMessage* m) {
    zvSetMessage(9990, TzvString(u"server text"));
    TzvBaseTransport::Reply(m->dmMsg, m->dmMsg == 10 ? 9990 : 9991, nullptr, 0);
    TzvResult code = 0;
    TzvString text;
    GetLastConvertedException(code, text);
    leftAfterReply = code;
  };
  TzvtstReply reply;
  SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvtstReply::Callback, &reply);
  EXPECT_EQ(9990u, reply.Code);
  EXPECT_TRUE(zvtstWaitFor([&] { return leftAfterReply.load() != -1; }));
  EXPECT_EQ(0, leftAfterReply.load());
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  EXPECT_EQ(9990, code);
  EXPECT_EQ(u"server text", text);

  leftAfterReply = -1;
  SecuredClient->Request(0, session, 0, 11, 5000, nullptr, 0, &TzvtstReply::Callback, &reply);
  EXPECT_EQ(9991u, reply.Code);
  EXPECT_TRUE(zvtstWaitFor([&] { return leftAfterReply.load() != -1; })); // the handler is done with this frame
  GetLastConvertedException(code, text);
  EXPECT_EQ(0, code);
  EXPECT_TRUE(text.empty());
}

// A flipped byte at offset 8 or later: the requester hears (0, 11276, no data) for a reply; a request is dropped by
// the server, so the pooled inner transport answers 15522. Short replies and lengths that are not a multiple of 8
// are refused like a failed check. A caller using TransportRequestDirectCallback sees 15522 (id 0 is not its id).
TEST_F(TzvSecuredTransportTest, TamperedPacketsAreRefused) {
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  ASSERT_EQ(0, Login(session));
  Engine->OnProcess = [](TzvDataMessage* m) { TzvBaseTransport::Reply(m->dmMsg, 0, "abcd", 4); };
  for (size_t offset : {size_t(8), size_t(15), size_t(16), size_t(27), size_t(28), size_t(39)}) {
    ClientTcp->MutateReply = [offset](std::vector<uint8_t>& b) {
      if (b.size() > offset) b[offset] ^= 0x80;
    };
    TzvtstReply reply;
    SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvtstReply::Callback, &reply);
    EXPECT_EQ(1, reply.Calls.load());
    EXPECT_EQ(0u, reply.MsgID) << offset;
    EXPECT_EQ(11276u, reply.Code) << offset;
    EXPECT_TRUE(reply.DataWasNil);
  }
  for (size_t cut : {size_t(24), size_t(36), size_t(0)}) {
    ClientTcp->MutateReply = [cut](std::vector<uint8_t>& b) { b.resize(cut); };
    TzvtstReply reply;
    SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvtstReply::Callback, &reply);
    EXPECT_EQ(0u, reply.MsgID);
    EXPECT_EQ(11276u, reply.Code) << cut;
  }
  ClientTcp->MutateReply = nullptr;
  const int served = Engine->Processed.load();
  ClientTcp->MutateRequest = [](std::vector<uint8_t>& b) { b[20] ^= 0x01; };
  TzvtstReply reply;
  SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvtstReply::Callback, &reply);
  EXPECT_EQ(0u, reply.MsgID);
  EXPECT_EQ(15522u, reply.Code);
  EXPECT_EQ(served, Engine->Processed.load());

  ClientTcp->MutateRequest = nullptr;
  ClientTcp->MutateReply = [](std::vector<uint8_t>& b) { b[30] ^= 0x01; };
  TzvDirectReplyCookie direct;
  direct.drcMsgID = 10;
  direct.drcErrorCode = zvrcNotApplicable;
  SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvBaseTransport::TransportRequestDirectCallback,
                         &direct);
  EXPECT_EQ(uint32_t(zvrcMessageUnrecognized), direct.drcErrorCode);
  ClientTcp->MutateReply = nullptr;
  // The ciphers of the failed packets all came back.
  EXPECT_EQ(SecuredClient->CipherCount(), SecuredClient->IdleCipherCount());
  EXPECT_EQ(SecuredServer->CipherCount(), SecuredServer->IdleCipherCount());
}

// A packet that passes the check but whose N points past its end is refused like a failed check: the server side
// builds such a reply (a bigger N written before enciphering is not possible from outside, so the field reader's
// refusal is shown through the transport with a reply the client mangles and re-enciphers under the shared key).
TEST_F(TzvSecuredTransportTest, ACheckedPacketWithBadLengthsIsRefused) {
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  ASSERT_EQ(0, Login(session));
  Engine->OnProcess = [](TzvDataMessage* m) { TzvBaseTransport::Reply(m->dmMsg, 0, "abcd", 4); };
  for (int32_t n : {-1, 100, 12}) {
    ClientTcp->MutateReply = [n](std::vector<uint8_t>& b) {
      TzvBlowFishRC4 cipher("shared phrase");
      ASSERT_TRUE(zvSecuredPacketDecipher(cipher, b.data(), b.size()));
      for (int i = 0; i < 4; ++i)
        b[24 + size_t(i)] = uint8_t(uint32_t(n) >> (8 * i));
      zvSecuredPacketEncipher(cipher, b.data(), b.size());
    };
    TzvtstReply reply;
    SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvtstReply::Callback, &reply);
    EXPECT_EQ(0u, reply.MsgID) << n;
    EXPECT_EQ(11276u, reply.Code) << n;
  }
  // The same re-enciphering with the right N passes: the refusals above come from the lengths.
  ClientTcp->MutateReply = [](std::vector<uint8_t>& b) {
    TzvBlowFishRC4 cipher("shared phrase");
    ASSERT_TRUE(zvSecuredPacketDecipher(cipher, b.data(), b.size()));
    zvSecuredPacketEncipher(cipher, b.data(), b.size());
  };
  TzvtstReply reply;
  SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvtstReply::Callback, &reply);
  EXPECT_EQ(0u, reply.Code);
  EXPECT_EQ("abcd", zvtstText(reply.Data));
  ClientTcp->MutateReply = nullptr;
}

// Different key phrases cannot talk: the tunnelled log-in ends with 15522. Key changes while active: the same value
// is accepted, another refused.
TEST_F(TzvSecuredTransportTest, KeysMustMatchAndChangeOnlyWhileInactive) {
  StartServer();
  MakeClient("another phrase");
  TzvSessionID session = 0;
  EXPECT_EQ(15522, Login(session));
  EXPECT_EQ(0u, session);
  EXPECT_EQ(0, Engine->Logins.load());
  EXPECT_EQ(0, SecuredClient->ConnectionCount());
  zvtstWaitFor([&] { return SecuredServer->ConnectionCount() == 0; });
  EXPECT_EQ(0, SecuredServer->ConnectionCount()) << "the inner session ended with the failed log-in";

  EXPECT_NO_THROW(SecuredServer->SetKey("shared phrase"));
  try {
    SecuredServer->SetKey("new");
    FAIL() << "another key while active";
  } catch (const EzvComponentException& e) {
    EXPECT_NE(TzvString::npos, e.Message().find(u"This component must be inactive when performing this operation."));
  }
  EXPECT_EQ("shared phrase", SecuredServer->Key());
}

// The settings stream: version 1 and one 8-bit string holding the wrapped key (never the phrase); a stream ending
// before the version leaves the key; version 2 raises 15498; a phrase written in clear still loads.
TEST(TzvSecuredSettingsTest, KeyStreamWrapsTheKeyAndReadsOldStreams) {
  const std::filesystem::path keyFile =
      std::filesystem::temp_directory_path() / ("zvts-settings-" + std::to_string(::getpid()) + ".key");
  const std::u16string keyName = keyFile.u16string();
  zvSetSettingsKeyFile(TzvString(keyName.begin(), keyName.end()));
  zvInstallSettingsSecretCodec();
  TzvFreeGuard<TzvBlowfishRC4SecuredTransport> a(new TzvBlowfishRC4SecuredTransport());
  TzvFreeGuard<TzvBlowfishRC4SecuredTransport> b(new TzvBlowfishRC4SecuredTransport());
  a->SetName(u"tunnel");
  b->SetName(u"tunnel");
  a->SetKey("the phrase");
  b->SetKey("old");
  auto bytesOf = [](TzvMemoryStream& s) {
    const auto* p = static_cast<const uint8_t*>(s.Memory());
    return std::vector<uint8_t>(p, p + s.Size());
  };
  {
    TzvMemoryStream s;
    {
      TzvWriter w(s);
      a->SaveSettingsToStream(w);
      w.FlushBuffer();
    }
    EXPECT_FALSE(zvtstContains(bytesOf(s), "the phrase"));
    s.SetPosition(0);
    TzvReader r(s);
    b->LoadSettingsFromStream(r);
    EXPECT_EQ("the phrase", b->Key());
  }
  auto basePart = [&](TzvMemoryStream& s, TzvWriter& w) {
    (void)s;
    a->TzvBaseSecuredTransport::SaveSettingsToStream(w);
  };
  {
    b->SetKey("old");
    TzvMemoryStream s;
    {
      TzvWriter w(s);
      basePart(s, w);
      w.FlushBuffer();
    }
    s.SetPosition(0);
    TzvReader r(s);
    b->LoadSettingsFromStream(r);
    EXPECT_EQ("old", b->Key());
  }
  {
    TzvMemoryStream s;
    {
      TzvWriter w(s);
      basePart(s, w);
      w.WriteInteger(int32_t(1));
      w.WriteAnsiString("plain phrase");
      w.FlushBuffer();
    }
    s.SetPosition(0);
    TzvReader r(s);
    b->LoadSettingsFromStream(r);
    EXPECT_EQ("plain phrase", b->Key());
  }
  {
    TzvMemoryStream s;
    {
      TzvWriter w(s);
      basePart(s, w);
      w.WriteInteger(int32_t(2));
      w.WriteAnsiString("x");
      w.FlushBuffer();
    }
    s.SetPosition(0);
    TzvReader r(s);
    try {
      b->LoadSettingsFromStream(r);
      FAIL() << "version 2";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(zvrcIncompatibleStream, e.ErrorCode());
    }
  }
  // The configuration descriptions: Key and ServicePassword are secrets nobody may query.
  zvSetPasswordSettingCodec({});
  zvSetSettingsKeyFile(TzvString());
  std::filesystem::remove(keyFile);
}

// One cipher per packet in flight: concurrent requests leave every cipher back in the pool; bfstGetCipher on a
// stopped transport raises; deactivation frees the pool.
TEST_F(TzvSecuredTransportTest, CipherPoolLendsOnePerPacketAndEmptiesOnDeactivation) {
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  ASSERT_EQ(0, Login(session));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        TzvtstReply reply;
        SecuredClient->Request(0, session, 0, 10, 5000, "x", 1, &TzvtstReply::Callback, &reply);
        if (reply.Code == 0 && zvtstText(reply.Data) == "x") ++ok;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(80, ok.load());
  EXPECT_GE(4, SecuredClient->CipherCount()); // at most one per thread at a time
  EXPECT_LE(1, SecuredClient->CipherCount());
  EXPECT_EQ(SecuredClient->CipherCount(), SecuredClient->IdleCipherCount());
  EXPECT_EQ(SecuredServer->CipherCount(), SecuredServer->IdleCipherCount());

  SecuredClient->SetActive(false);
  EXPECT_EQ(0, SecuredClient->CipherCount());
  try {
    SecuredClient->bfstGetCipher();
    FAIL() << "stopped";
  } catch (const EzvComponentException& e) {
    EXPECT_NE(TzvString::npos, e.Message().find(u"This component must be started when performing this operation."));
  }
}

// EstablishConnection with a transport id or on a listening transport: 11276 without touching the inner transport.
// GetServerNames, broadcasts and the port.
TEST_F(TzvSecuredTransportTest, ClientOperationsOutsideTheTunnel) {
  StartServer();
  MakeClient();
  const int before = ClientTcp->Establishes.load();
  int32_t version = 0;
  TzvSessionID session = 0;
  EXPECT_EQ(11276, SecuredClient->EstablishConnection(7, u"alice", u"secret", 1000, zvtstVersion, version, session));
  EXPECT_EQ(11276, SecuredServer->EstablishConnection(0, u"alice", u"secret", 1000, zvtstVersion, version, session));
  EXPECT_EQ(before, ClientTcp->Establishes.load());

  TzvStringList names;
  SecuredClient->GetServerNames(names, 100);
  ASSERT_EQ(1, names.Count());
  EXPECT_EQ(u"Tunnel", names.Strings(0));
  SecuredServer->GetServerNames(names, 100);
  EXPECT_EQ(0, names.Count());
  EXPECT_EQ(u"Tunnel", SecuredClient->NormalizeServerName(u"anything"));
  EXPECT_EQ(u"", SecuredClient->NormalizeServerName(u""));

  struct TCollect : TzvInterfacedObject, IzvBroadcastReplyHandler {
    std::vector<std::tuple<TzvString, int32_t, TzvGuid, int32_t>> Replies;
    void BroadcastReply(IzvBroadcastReply* r) override {
      Replies.emplace_back(r->GetServerName(), r->GetServerPort(), r->GetServerID(), r->GetServerVersion());
    }
  };
  TzvRef<TCollect> collect = zvNew<TCollect>();
  TzvRef<IzvActiveBroadcast> search = SecuredClient->BeginBroadcast(collect.Get(), 10);
  ASSERT_TRUE(search);
  ASSERT_EQ(1u, collect->Replies.size());
  EXPECT_EQ(u"Tunnel", std::get<0>(collect->Replies[0]));
  EXPECT_EQ(-1, std::get<1>(collect->Replies[0]));
  EXPECT_EQ(TzvGuid{}, std::get<2>(collect->Replies[0]));
  EXPECT_EQ(0, std::get<3>(collect->Replies[0]));
  try {
    SecuredClient->Broadcast(5, 0, nullptr, 0, 100);
    FAIL() << "broadcast";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcCapabilityNotSupported, e.ErrorCode());
    EXPECT_NE(TzvString::npos, e.Message().find(u"Broadcast is not supported by TzvBlowfishRC4SecuredTransport"));
  }
  EXPECT_EQ(17000, TzvBlowfishRC4SecuredTransport::DefaultTransportPort());
  TzvStringList captions, values;
  SecuredServer->GetStatsCaptions(captions);
  SecuredServer->GetStatsValues(values);
  ASSERT_EQ(captions.Count(), values.Count());
  EXPECT_EQ(u"Total Connections", captions.Strings(captions.Count() - 1));
  EXPECT_EQ(u"0", values.Strings(values.Count() - 1));
}

// The inner log-in: only the service log-in opens a proxy (10036 otherwise); without a started secured transport
// 11114; adding a session outside listen mode 12289 with a text saying why.
TEST_F(TzvSecuredTransportTest, InnerLogInAcceptsOnlyTheServiceLogIn) {
  StartServer();
  TzvFreeGuard<TzvIPv4Transport> raw(new TzvIPv4Transport());
  raw->SetServerName(u"tcp@127.0.0.1");
  raw->SetPort(Port);
  raw->ClientReceiveDeadline = zvtstDeadlineMs;
  raw->SetActive(true);
  int32_t version = 0;
  TzvSessionID inner = 0;
  EXPECT_EQ(10036, raw->EstablishConnection(0, u"utmntoqJzdf", u"InnerLinkPhrase", 1000, zvtstVersion, version, inner));
  EXPECT_EQ(10036, raw->EstablishConnection(0, u"UtmntoqJzdf", u"innerLinkPhrase", 1000, zvtstVersion, version, inner));
  EXPECT_EQ(0, SecuredServer->ConnectionCount());
  ASSERT_EQ(0, raw->EstablishConnection(0, u"UtmntoqJzdf", u"InnerLinkPhrase", 1000, zvtstVersion, version, inner));
  EXPECT_EQ(1, SecuredServer->ConnectionCount());

  // A request for a session whose proxy is gone is answered in clear with its id and 11276.
  {
    TzvBaseSecuredConnectionProxy* p = nullptr;
    ASSERT_EQ(0, TzvBaseSecuredConnectionProxy::LookupByID(Tunnel->LastProxy.load(), p));
    p->FreeProxy();
    p->Unpin();
  }
  EXPECT_EQ(0, SecuredServer->ConnectionCount());
  TzvtstReply reply;
  raw->Request(0, inner, 0, 77, 5000, "x", 1, &TzvtstReply::Callback, &reply);
  EXPECT_EQ(77u, reply.MsgID);
  EXPECT_EQ(11276u, reply.Code);
  EXPECT_TRUE(reply.DataWasNil);

  // Without a started secured transport: 11114.
  TzvSessionID unused = 0;
  TzvFreeGuard<TzvSecuredCommandHandler> lone(new TzvSecuredCommandHandler());
  EXPECT_EQ(11114, lone->bchAddSession(Tcp.Get(), u"UtmntoqJzdf", u"InnerLinkPhrase", u"here", 1000, zvtstVersion,
                                       unused, version));
  EXPECT_EQ(11114, lone->bchRemoveSession(Tcp.Get(), 5));
  TzvFreeGuard<TzvBlowfishRC4SecuredTransport> stopped(new TzvBlowfishRC4SecuredTransport());
  stopped->SetMode(TzvTransportMode::zvtmListen);
  lone->SetSecuredTransport(stopped.Get());
  EXPECT_EQ(11114, lone->bchAddSession(Tcp.Get(), u"UtmntoqJzdf", u"InnerLinkPhrase", u"here", 1000, zvtstVersion,
                                       unused, version));
  EXPECT_EQ(10036, lone->bchAddSession(Tcp.Get(), u"x", u"InnerLinkPhrase", u"here", 1000, zvtstVersion, unused,
                                       version)) << "the service log-in is checked first";
  lone.Free();
  stopped.Free();

  TzvSessionID id = 0;
  int32_t serverVersion = 0;
  TzvFreeGuard<TzvBlowfishRC4SecuredTransport> sender(new TzvBlowfishRC4SecuredTransport());
  SetLastConvertedException(0, TzvString());
  EXPECT_EQ(12289, sender->bstAddSession(Tcp.Get(), u"here", zvtstVersion, id, serverVersion));
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  EXPECT_EQ(12289, code);
  EXPECT_NE(TzvString::npos, text.find(u"only in listen mode"));
  SetLastConvertedException(0, TzvString());
  raw.Free();
}

// The service log-in comes from the configuration of both sides: changed on one side only, the client cannot get in.
TEST_F(TzvSecuredTransportTest, ServiceLogInIsConfigurable) {
  Tunnel->SetServiceUserName(u"svc");
  Tunnel->SetServicePassword(u"pw");
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  EXPECT_EQ(10036, Login(session));
  SecuredClient->SetActive(false);
  SecuredClient->SetServiceUserName(u"svc");
  SecuredClient->SetServicePassword(u"pw");
  SecuredClient->SetActive(true);
  EXPECT_EQ(0, Login(session));
}

// A refused tunnelled log-in still brings the server's version, and the client answers the refusing code; an accepted
// one whose reply is not 4 bytes gives 11276; a second log-in on a proxy is ignored (the pooled inner transport then
// answers 15522).
TEST_F(TzvSecuredTransportTest, TunnelledLogInRefusalAndRepeat) {
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  EXPECT_EQ(10036, Login(session, u"alice", u"wrong"));
  EXPECT_EQ(0u, session);
  EXPECT_EQ(0, SecuredClient->ConnectionCount());
  EXPECT_TRUE(zvtstWaitFor([&] { return SecuredServer->ConnectionCount() == 0; }));
  {
    // The refusal still carried the server's version: id 0, the code, 4 bytes.
    const auto packets = ClientTcp->Packets();
    ASSERT_EQ(2u, packets.size());
    std::vector<uint8_t> reply = packets[1].Bytes;
    TzvBlowFishRC4 cipher("shared phrase");
    ASSERT_TRUE(zvSecuredPacketDecipher(cipher, reply.data(), reply.size()));
    TzvSecuredPacketFields f;
    ASSERT_TRUE(zvSecuredPacketReadFields(reply.data(), reply.size(), false, f));
    EXPECT_EQ(0u, f.spfMsgID);
    EXPECT_EQ(10036u, f.spfWord);
    ASSERT_EQ(4, f.spfDataLen);
    EXPECT_EQ(zvtstVersion, int32_t(f.spfData[0] | f.spfData[1] << 8 | f.spfData[2] << 16 | f.spfData[3] << 24));
  }
  // An accepted log-in whose reply is not 4 bytes: 11276 (the reply re-enciphered with N = 3).
  ClientTcp->MutateReply = [](std::vector<uint8_t>& b) {
    TzvBlowFishRC4 cipher("shared phrase");
    ASSERT_TRUE(zvSecuredPacketDecipher(cipher, b.data(), b.size()));
    b[24] = 3;
    zvSecuredPacketEncipher(cipher, b.data(), b.size());
  };
  EXPECT_EQ(11276, Login(session));
  ClientTcp->MutateReply = nullptr;
  EXPECT_EQ(0, SecuredClient->ConnectionCount());
  EXPECT_TRUE(zvtstWaitFor([&] { return Engine->Sessions.load() == 0; })) << "the engine session went with the proxy";

  ASSERT_EQ(0, Login(session));
  TzvMemoryStream s;
  {
    TzvWriter w(s);
    w.WriteString(u"alice");
    w.WriteString(u"secret");
    w.WriteInteger(int32_t(100));
    w.WriteInteger(zvtstVersion);
    w.FlushBuffer();
  }
  TzvtstReply reply;
  SecuredClient->Request(0, session, 0, 0, 5000, s.Memory(), int32_t(s.Size()), &TzvtstReply::Callback, &reply);
  EXPECT_EQ(0u, reply.MsgID);
  EXPECT_EQ(15522u, reply.Code);
  EXPECT_EQ(1, Engine->Sessions.load());
  EXPECT_EQ(3, Engine->Logins.load());
}

// Session ids that name no proxy of this transport (0, all ones, random, stale, freed) answer 11276 through the
// callback and posts do nothing; a request after TerminateConnection gives 11276; the engine session is closed.
TEST_F(TzvSecuredTransportTest, UnknownAndStaleSessionsAnswer11276) {
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  ASSERT_EQ(0, Login(session));
  std::mt19937 random(42);
  std::vector<TzvSessionID> ids = {0, 0xFFFFFFFFu, TzvSessionID(random()), TzvSessionID(random()), session + 1};
  ids.push_back(session);
  EXPECT_EQ(0, SecuredClient->TerminateConnection(0, session, 1000));
  EXPECT_TRUE(zvtstWaitFor([&] { return Engine->Sessions.load() == 0; }));
  EXPECT_TRUE(zvtstWaitFor([&] { return SecuredServer->ConnectionCount() == 0; }));
  EXPECT_EQ(0, SecuredClient->ConnectionCount());
  for (TzvSessionID id : ids) {
    TzvtstReply reply;
    SecuredClient->Request(0, id, 0, 33, 1000, "x", 1, &TzvtstReply::Callback, &reply);
    EXPECT_EQ(1, reply.Calls.load()) << id;
    EXPECT_EQ(33u, reply.MsgID);
    EXPECT_EQ(11276u, reply.Code) << id;
    EXPECT_EQ(0, SecuredClient->Post(0, id, 0, 34, "x", 1, 1000));
  }
  // Another transport's proxy is not this transport's.
  ASSERT_EQ(0, Login(session));
  TzvtstReply reply;
  SecuredServer->Request(1, session, 0, 33, 1000, nullptr, 0, &TzvtstReply::Callback, &reply);
  EXPECT_EQ(11276u, reply.Code);
  // Removing a session through another inner transport than its own.
  EXPECT_EQ(9990, SecuredServer->bstRemoveSession(ClientTcp.Get(), Tunnel->LastProxy.load()));
  EXPECT_EQ(1, SecuredServer->ConnectionCount());
}

// Requests racing with TerminateConnection never reach a freed proxy: each hears exactly one answer (a request whose
// inner session ended under it hears the inner transport's code).
TEST_F(TzvSecuredTransportTest, RequestsRacingWithTerminationAreSafe) {
  StartServer();
  MakeClient();
  for (int round = 0; round < 3; ++round) {
    TzvSessionID session = 0;
    ASSERT_EQ(0, Login(session));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        while (!stop.load()) {
          TzvtstReply reply;
          SecuredClient->Request(0, session, 0, 10, 5000, "y", 1, &TzvtstReply::Callback, &reply);
          if (reply.Calls.load() != 1) ++bad;
          if (reply.Code == 11276) break;
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SecuredClient->TerminateConnection(0, session, 1000);
    stop = true;
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(0, bad.load());
  }
  EXPECT_EQ(0, SecuredClient->ConnectionCount());
}

// Stopping frees every proxy; listen-side proxies close their engine sessions; the session map is counted in the
// statistics; unlinking the inner transport deactivates the secured one.
TEST_F(TzvSecuredTransportTest, StoppingFreesEveryProxyAndClosesEngineSessions) {
  StartServer();
  MakeClient();
  TzvSessionID a = 0, b = 0;
  ASSERT_EQ(0, Login(a));
  ASSERT_EQ(0, Login(b));
  EXPECT_EQ(2, Engine->Sessions.load());
  TzvStringList values;
  SecuredServer->GetStatsValues(values);
  EXPECT_EQ(u"2", values.Strings(values.Count() - 1));
  const uint32_t handles = TzvBaseSecuredConnectionProxy::LiveHandleCount();
  SecuredServer->SetActive(false);
  EXPECT_EQ(0, SecuredServer->ConnectionCount());
  EXPECT_EQ(0, SecuredServer->IncomingConnectionCount());
  EXPECT_EQ(0, Engine->Sessions.load());
  EXPECT_EQ(handles - 2, TzvBaseSecuredConnectionProxy::LiveHandleCount());

  EXPECT_EQ(TzvState::zvsStarted, SecuredClient->State());
  ClientTcp.Free();
  EXPECT_NE(TzvState::zvsStarted, SecuredClient->State());
  EXPECT_EQ(nullptr, SecuredClient->Transport());
  EXPECT_EQ(0, SecuredClient->ConnectionCount());
}

// The engine reaches the client through btSessionCallback: its requests travel enciphered over the client's callback
// connections to the client's send-mode secured command handler and the reply comes back (another reply id gives
// 15522); the data store keeps a name's first value without regard to case; after Disconnect requests answer 11276
// without reaching the proxy.
TEST_F(TzvSecuredTransportTest, SessionCallbackReachesTheClientThroughTheTunnel) {
  StartServer();
  MakeClient("shared phrase", true);
  TzvSessionID session = 0;
  ASSERT_EQ(0, Login(session));
  ClientEngine->OnProcess = [](TzvDataMessage* m) {
    if (m->dmMsg == 300) TzvBaseTransport::Reply(300, 0, "from client", 11);
    if (m->dmMsg == 301) TzvBaseTransport::Reply(999, 0, nullptr, 0);
  };
  TzvRef<IzvSessionCallback> callback;
  Engine->OnProcess = [&](TzvDataMessage* m) {
    callback = TzvBaseTransport::GetSessionCallback();
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  TzvtstReply reply;
  SecuredClient->Request(0, session, 0, 10, 5000, nullptr, 0, &TzvtstReply::Callback, &reply);
  ASSERT_TRUE(callback);
  TzvRef<IzvSessionRequests> requests = zvQueryInterface<IzvSessionRequests>(callback.Get());
  ASSERT_TRUE(requests);
  void* block = nullptr;
  uint32_t len = 0;
  // The client's callback connections are offered after its start: ask until one serves.
  TzvResult last = 0;
  EXPECT_TRUE(zvtstWaitFor([&] {
    if (block != nullptr) zvFreeMem(block);
    block = nullptr;
    last = requests->ProcessRequestDirect(0, 300, 5000, "q", 1, &block, &len, 0);
    return last == 0;
  })) << "last answer " << last;
  ASSERT_NE(nullptr, block);
  EXPECT_EQ("from client", std::string(static_cast<const char*>(block), len));
  zvFreeMem(block);
  EXPECT_GE(ClientEngine->Processed.load(), 1); // reached through the client's secured command handler: deciphered
  // A reply under another id: 15522.
  EXPECT_EQ(15522, requests->ProcessRequestDirect(0, 301, 5000, "q", 1, nullptr, nullptr, 0));

  TzvRef<IzvSessionDataStore> store = zvQueryInterface<IzvSessionDataStore>(callback.Get());
  ASSERT_TRUE(store);
  TzvRef<IzvInterface> first = zvNew<TzvInterfacedObject>();
  TzvRef<IzvInterface> second = zvNew<TzvInterfacedObject>();
  TzvRef<IzvInterface> existing;
  store->StoreValue(u"Name", first.Get(), existing);
  EXPECT_FALSE(existing);
  store->StoreValue(u"NAME", second.Get(), existing);
  EXPECT_EQ(first.Get(), existing.Get());
  EXPECT_EQ(first.Get(), store->GetValue(u"name").Get());
  EXPECT_EQ(first.Get(), store->TakeValue(u"nAmE").Get());
  EXPECT_FALSE(store->GetValue(u"Name"));

  TzvRef<TzvBaseSecuredTransport::IzvInternalSessionCallback> internal =
      zvQueryInterface<TzvBaseSecuredTransport::IzvInternalSessionCallback>(callback.Get());
  ASSERT_TRUE(internal);
  internal->Disconnect();
  internal = nullptr;
  EXPECT_EQ(11276, requests->ProcessRequestDirect(0, 300, 5000, "q", 1, nullptr, nullptr, 0));
  requests = nullptr;
  store = nullptr;
  callback = nullptr;
}

// A weak secret keeps the tunnel down unless "AllowWeakKey" says so: an empty key phrase (either mode), the built-in
// service password on a sending transport and on the secured command handler. Each refusal is an error line in the
// event log naming the setting; with the setting the start goes on.
TEST_F(TzvSecuredTransportTest, WeakSecretsRefuseTheStartUnlessAllowed) {
  TzvFreeGuard<TzvLoopbackLog> log(new TzvLoopbackLog());
  StartServer();
  MakeClient(); // the inner TCP client a sending tunnel needs, connected to the fixture's server
  SecuredClient->SetActive(false);
  struct {
    const char* What;
    TzvTransportMode Mode;
    TzvAnsiString Key;
    bool OwnPassword;
  } cases[] = {
      {"empty phrase, listening", TzvTransportMode::zvtmListen, "", false},
      {"empty phrase, sending", TzvTransportMode::zvtmSend, "", true},
      {"built-in service password, sending", TzvTransportMode::zvtmSend, "phrase", false},
  };
  for (const auto& c : cases) {
    for (const bool allow : {false, true}) {
      TzvFreeGuard<TzvBlowfishRC4SecuredTransport> t(new TzvBlowfishRC4SecuredTransport());
      t->SetEventLog(log.Get());
      t->SetEventLogEnabled(true);
      t->SetMode(c.Mode);
      if (c.Mode == TzvTransportMode::zvtmSend) t->SetTransport(ClientTcp.Get());
      else t->SetCommandHandler(Engine.Get());
      t->SetKey(c.Key);
      if (c.OwnPassword) t->SetServicePassword(u"own password");
      t->SetAllowWeakKey(allow);
      const size_t before = log->Entries().size();
      bool started = false;
      try {
        t->SetActive(true);
        started = t->State() == TzvState::zvsStarted;
      } catch (const std::exception&) {
      }
      const auto entries = log->Entries();
      bool named = false;
      for (size_t i = before; i < entries.size(); ++i)
        named = named || entries[i].Text.find(u"\"AllowWeakKey\"") != TzvString::npos;
      EXPECT_EQ(!allow, named) << c.What << (allow ? ", allowed" : "");
      EXPECT_EQ(allow, started) << c.What;
      t->SetActive(false);
    }
  }
  TzvFreeGuard<TzvSecuredCommandHandler> handler(new TzvSecuredCommandHandler());
  handler->SetEventLog(log.Get());
  handler->SetEventLogEnabled(true);
  EXPECT_ANY_THROW(handler->SetActive(true));
  const auto entries = log->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(entries.back().Text.find(u"\"AllowWeakKey\""), TzvString::npos);
  handler->SetServicePassword(u"own password");
  handler->SetActive(true);
  EXPECT_TRUE(handler->Active());
  handler->SetActive(false);
}

// The user's log-in inside the tunnel passes the same throttle as a plain log-in: past the failure limit it is refused
// without its password being checked until the delay has run, and every refusal is one event-log line.
TEST_F(TzvSecuredTransportTest, TunnelledLogInsPassTheLogInThrottle) {
  TzvFreeGuard<TzvLoopbackLog> log(new TzvLoopbackLog());
  SecuredServer->SetEventLog(log.Get());
  SecuredServer->SetEventLogEnabled(true);
  SecuredServer->LoginThrottle().SetSettings({3, 60000, 60000, 60000});
  StartServer();
  MakeClient();
  TzvSessionID session = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(10036, Login(session, u"alice", u"guess"));
  const int checked = Engine->Logins.load();
  EXPECT_EQ(10036, Login(session)) << "the right password, refused while the delay runs";
  EXPECT_EQ(checked, Engine->Logins.load()) << "not checked";
  int lines = 0;
  for (const auto& e : log->Entries())
    if (e.Text.rfind(u"Log-in refused: user \"alice\" from ", 0) == 0) ++lines;
  EXPECT_EQ(4, lines);
  // Once the delay has run (shortened here) the right password gets in and clears the entries.
  SecuredServer->LoginThrottle().SetSettings({3, 60000, 0, 0});
  EXPECT_EQ(0, Login(session));
  EXPECT_EQ(0u, SecuredServer->LoginThrottle().EntryCount());
  SecuredServer->SetEventLog(nullptr);
}
