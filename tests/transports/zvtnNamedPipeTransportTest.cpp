// The local-socket transport: names and paths, a listening TzvNamedPipeTransport in a private folder under the test's
// temporary directory (the computer name injected), real client transports and raw SEQPACKET sockets that send any
// parts; discovery over the datagram endpoints.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvllBaseCompressor.h"
#include "zvllConst.h"
#include "zvptProtocolErrorCapture.h"
#include "zvptSocketPairTransport.h"
#include "zvtnNamedPipeDiscovery.h"
#include "zvtnNamedPipeTransport.h"
#include "platform/zvplLocalSocket.h"

namespace {

constexpr int zvtntDeadlineMs = 10000;
constexpr const char* zvtntComputer = "zvtest-host";

class TzvtntTransport : public TzvNamedPipeTransport {
public:
  using TzvNamedPipeTransport::TzvNamedPipeTransport;
  bool Sleep(uint32_t aTimeOut) override {
    {
      std::lock_guard<std::mutex> guard(WaitLock);
      Waits.push_back(aTimeOut);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(aTimeOut));
    return true;
  }
  size_t WaitsOf(uint32_t aValue) {
    std::lock_guard<std::mutex> guard(WaitLock);
    return size_t(std::count(Waits.begin(), Waits.end(), aValue));
  }
  size_t ServerConnections() {
    TzvPadlockGuard guard(btServerConnectionsLock);
    return btServerConnections.size();
  }
  std::mutex WaitLock;
  std::vector<uint32_t> Waits;
};

bool zvtntWaitFor(const std::function<bool()>& aCondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zvtntDeadlineMs);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int zvtntConnect(const std::string& aPath) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  timeval tv{zvtntDeadlineMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un a{};
  socklen_t len = 0;
  if (zvplLocalAddress(aPath, a, len) != 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A message of aLength bytes (header included) with the header values given.
std::vector<uint8_t> zvtntMessage(uint8_t aType, uint32_t aLength, uint32_t aParts, TzvTransportID aTransportID = 0,
                                  TzvMsgID aMsgID = 0) {
  TzvBaseHeader h;
  h.bhMsgType = aType;
  h.bhVersion = 2;
  h.bhTransportID = aTransportID;
  h.bhMsgID = aMsgID;
  h.bhLength = aLength;
  h.bhParts = aParts;
  std::vector<uint8_t> wire(aLength < 32 ? 32 : aLength, 0x5A);
  zvEncodeBaseHeader(h, wire.data());
  return wire;
}

bool zvtntSendPart(int aSocket, const uint8_t* aData, size_t aLen) {
  return send(aSocket, aData, aLen, MSG_NOSIGNAL) == ssize_t(aLen);
}

// Reads one whole message part by part; aParts gets the sizes of the parts.
bool zvtntReadMessage(int aSocket, TzvBaseHeader& aHeader, std::vector<uint8_t>& aWhole,
                      std::vector<size_t>* aParts = nullptr) {
  std::vector<uint8_t> part(70000);
  aWhole.clear();
  for (;;) {
    const ssize_t n = recv(aSocket, part.data(), part.size(), 0);
    if (n <= 0) return false;
    aWhole.insert(aWhole.end(), part.begin(), part.begin() + n);
    if (aParts != nullptr) aParts->push_back(size_t(n));
    if (aWhole.size() < 32) return false;
    aHeader = zvDecodeBaseHeader(aWhole.data(), 32);
    if (aWhole.size() >= aHeader.bhLength) return aWhole.size() == aHeader.bhLength;
  }
}

bool zvtntPeerClosed(int aSocket) {
  uint8_t b[70000];
  for (;;) {
    const ssize_t n = recv(aSocket, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
  }
}

struct TzvtntReply {
  std::atomic<int> Calls{0};
  std::atomic<uint32_t> Code{0};
  std::atomic<int32_t> Length{-1};
  std::vector<uint8_t> Data;
  static void Callback(TzvMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* r = static_cast<TzvtntReply*>(aCookie);
    r->Code = aErrorCode;
    r->Length = aLen;
    r->Data.assign(static_cast<const uint8_t*>(aData), static_cast<const uint8_t*>(aData) + (aLen > 0 ? aLen : 0));
    ++r->Calls;
  }
};

class TzvtntCollector : public TzvInterfacedObject, public IzvBroadcastReplyHandler {
public:
  void BroadcastReply(IzvBroadcastReply* aReply) override {
    std::lock_guard<std::mutex> guard(Lock);
    Names.push_back(aReply->GetServerName());
    IDs.push_back(aReply->GetServerID());
    Versions.push_back(aReply->GetServerVersion());
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(Lock);
    return Names.size();
  }
  std::mutex Lock;
  std::vector<TzvString> Names;
  std::vector<TzvGuid> IDs;
  std::vector<int32_t> Versions;
};

} // namespace

class TzvNamedPipeTransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvllRegisterCompressors();
    zvplSetComputerName(zvtntComputer);
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zvtnXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base.data()));
    Temp = base;
    Folder = Temp + "/sock";
    Handler.Reset(new TzvSocketPairCommandHandler());
    Handler->OnProcess = [this](TzvDataMessage*) { ++Processed; };
    Server.Reset(new TzvtntTransport());
    Server->SetMode(TzvTransportMode::zvtmListen);
    Server->SetServerName(u"Main");
    Server->SetPort(5020);
    Server->SetSocketFolder(Folder);
    Server->SetCommandHandler(Handler.Get());
  }

  void TearDown() override {
    for (int fd : Raw)
      close(fd);
    Client.Free();
    Server.Free();
    Handler.Free();
    zvllUnregisterCompressors();
    zvplSetComputerName(std::string());
    std::error_code ec;
    std::filesystem::remove_all(Temp, ec);
  }

  void Start() {
    Server->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, Server->State());
    Path = Server->ListeningPath();
    ASSERT_FALSE(Path.empty());
  }

  int RawConnect() {
    const int fd = zvtntConnect(Path);
    EXPECT_GE(fd, 0);
    if (fd >= 0) Raw.push_back(fd);
    return fd;
  }

  TzvTransportID Register(int aSocket) {
    std::vector<uint8_t> wire = zvtntMessage(zvmtRegisterTransport, 36, 1);
    std::memset(wire.data() + 32, 0, 4);
    EXPECT_TRUE(zvtntSendPart(aSocket, wire.data(), wire.size()));
    TzvBaseHeader h;
    std::vector<uint8_t> whole;
    EXPECT_TRUE(zvtntReadMessage(aSocket, h, whole));
    EXPECT_EQ(zvmtRegisterTransportReply, h.bhMsgType);
    return h.bhTransportID;
  }

  TzvSessionID Session(TzvTransportID aID) {
    TzvBaseRemoteTransport* rt = nullptr;
    EXPECT_EQ(0, TzvBaseRemoteTransport::LookupByID(aID, rt));
    if (rt == nullptr) return 0;
    const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
    rt->Unlock();
    return session;
  }

  void MakeClient(const TzvString& aName = u"Main") {
    Client.Reset(new TzvNamedPipeTransport());
    Client->SetServerName(aName);
    Client->SetPort(5020);
    Client->SetSocketFolder(Folder);
    Client->ClientReceiveDeadline = zvtntDeadlineMs;
  }

  std::string Temp, Folder, Path;
  TzvFreeGuard<TzvSocketPairCommandHandler> Handler;
  TzvFreeGuard<TzvtntTransport> Server;
  TzvFreeGuard<TzvNamedPipeTransport> Client;
  std::vector<int> Raw;
  std::atomic<int> Processed{0};
};

// Pipe texts, socket paths and part counts; names that would leave their level stay one level.
TEST(TzvNamedPipeNamesTest, PipeTextsPathsAndPartCounts) {
  EXPECT_EQ(TzvString(u"\\\\.\\pipe\\Zorvane\\1.0\\16000\\Zorvane"), zvNamedPipeText(16000, u"Zorvane"));
  EXPECT_EQ("/s/pipe/Zorvane/1.0/16000/zorvane", zvNamedPipeSocketPath("/s", 16000, u"Zorvane"));
  struct {
    const char16_t* name;
  } hostile[] = {{u"a/b"}, {u".."}, {u"."}, {u"../../etc"}, {u"M\u00FCller"}, {u"\u4E2D"}, {u"a\\b"}, {u""}};
  for (const auto& c : hostile) {
    const std::string path = zvNamedPipeSocketPath("/s", 5132, c.name);
    const std::string prefix = "/s/pipe/Zorvane/1.0/5132/";
    ASSERT_EQ(0u, path.compare(0, prefix.size(), prefix));
    const std::string level = path.substr(prefix.size());
    EXPECT_FALSE(level.empty());
    EXPECT_EQ(std::string::npos, level.find('/')) << level;
    EXPECT_NE("..", level);
    EXPECT_NE(".", level);
  }
  struct {
    uint32_t length, parts;
  } parts[] = {{32, 1}, {65503, 1}, {65504, 1}, {65505, 2}, {131008, 2}, {131009, 3}};
  for (const auto& p : parts)
    EXPECT_EQ(p.parts, zvNamedPipeParts(p.length)) << p.length;
}

// Client server names: local forms open the local endpoint, any other host is refused.
TEST(TzvNamedPipeNamesTest, LocalTargetsAndOtherHosts) {
  struct {
    const char16_t* text;
    bool local;
  } cases[] = {{u"Main", true},          {u" Main @ ", true},      {u"Main@zvtest-host", true},
               {u"Main@ZVTEST-HOST", true}, {u"Main@localhost", true}, {u"Main@127.0.0.1", true},
               {u"Main@.", true},        {u"Main@otherhost", false}, {u"Main@10.0.0.1", false}};
  for (const auto& c : cases) {
    TzvString name, host;
    EXPECT_EQ(c.local, zvNamedPipeLocalTarget(c.text, u"zvtest-host", name, host)) << zvStringToUtf8(c.text);
    EXPECT_EQ(TzvString(u"Main"), name);
  }
}

// The part assembler fed hostile sequences: every case fails without reading past its room; valid sequences finish.
TEST(TzvNamedPipeNamesTest, AssemblerRefusesPartsThatDoNotMakeTheMessage) {
  auto header = [](uint8_t* aAt, uint32_t aLength, uint32_t aParts) {
    TzvBaseHeader h;
    h.bhLength = aLength;
    h.bhParts = aParts;
    h.bhMsgType = zvmtRequest;
    zvEncodeBaseHeader(h, aAt);
  };
  struct {
    const char* what;
    uint32_t length, parts;
    std::vector<uint32_t> sizes;
    bool multi;
    uint32_t max;
    bool truncatedLast;
    TzvNamedPipeMessageAssembler::TResult result;
  } cases[] = {
      {"one part", 100, 1, {100}, false, 1000000, false, TzvNamedPipeMessageAssembler::arDone},
      {"two parts", 70000, 2, {65504, 4496}, true, 1000000, false, TzvNamedPipeMessageAssembler::arDone},
      {"first part under 32", 20, 1, {20}, false, 1000000, false, TzvNamedPipeMessageAssembler::arFail},
      {"one part short of bhLength", 100, 1, {90}, false, 1000000, false, TzvNamedPipeMessageAssembler::arFail},
      {"parts not adding up", 70000, 2, {65504, 100}, true, 1000000, false, TzvNamedPipeMessageAssembler::arFail},
      {"part past bhLength", 70000, 3, {65504, 5000}, true, 1000000, false, TzvNamedPipeMessageAssembler::arFail},
      {"truncated part", 70000, 2, {65504, 4496}, true, 1000000, true, TzvNamedPipeMessageAssembler::arFail},
      {"above MaxMessageSize", 70000, 2, {65504}, true, 69999, false, TzvNamedPipeMessageAssembler::arFail},
      {"several parts unregistered", 70000, 2, {65504}, false, 1000000, false, TzvNamedPipeMessageAssembler::arFail},
      {"first part longer than bhLength", 40, 1, {100}, false, 1000000, false, TzvNamedPipeMessageAssembler::arFail},
      {"more parts than bytes", 70000, 10000, {65504}, true, 1000000, false, TzvNamedPipeMessageAssembler::arFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TzvNamedPipeMessageAssembler a;
    a.Reset();
    auto r = TzvNamedPipeMessageAssembler::arMore;
    for (size_t i = 0; i < c.sizes.size() && r == TzvNamedPipeMessageAssembler::arMore; ++i) {
      std::memset(a.NextRoom(), 0x11, c.sizes[i]);
      if (i == 0 && c.sizes[i] >= 32) header(a.NextRoom(), c.length, c.parts);
      r = a.AddPart(c.sizes[i], c.truncatedLast && i + 1 == c.sizes.size(), c.multi, c.max);
    }
    EXPECT_EQ(c.result, r);
    a.Shrink();
    EXPECT_EQ(size_t(65537), a.BufferSize());
  }
}

// A real client registers over the local socket and requests are served small and large, the large ones in parts
// both ways; the client's input buffer shrinks back after a large reply; the statistics captions and values.
TEST_F(TzvNamedPipeTransportTest, ClientAndServerServeRequestsInParts) {
  Start();
  MakeClient();
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvSessionID session = Session(Client->TransportID());
  std::atomic<int32_t> seenLength{-1};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    ++Processed;
    seenLength = int32_t(m->dmDataLen);
    std::vector<uint8_t> data(size_t(m->dmDataLen) * 2 + 1, 0x44);
    TzvBaseTransport::Reply(m->dmMsg, 0, data.data(), int32_t(data.size()));
  };
  for (int32_t size : {3, 65504 - 32, 65505 - 32, 300000}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> body(size_t(size), 0x33);
    TzvtntReply reply;
    EXPECT_EQ(0, Client->Request(0, session, 0, 4242, 5000, body.data(), size, &TzvtntReply::Callback, &reply));
    EXPECT_EQ(1, reply.Calls.load());
    EXPECT_EQ(0u, reply.Code.load());
    EXPECT_EQ(size, seenLength.load());
    EXPECT_EQ(size * 2 + 1, reply.Length.load());
  }
  // The instance that replaces the one the client holds is made by the server's own thread: waited for.
  EXPECT_TRUE(zvtntWaitFor([&] { return Server->WaitingServerConnections() >= 1; }))
      << "a new instance waits while the client holds one";
  TzvStringList captions, values;
  Server->GetStatsCaptions(captions);
  Server->GetStatsValues(values);
  ASSERT_GE(captions.Count(), 5);
  EXPECT_EQ(TzvString(u"Uptime"), captions.Get(0));
  EXPECT_EQ(TzvString(u"Last Start Error"), captions.Get(1));
  EXPECT_EQ(TzvString(u"Idle NamedPipes"), captions.Get(2));
  EXPECT_EQ(TzvString(u"Local Address"), captions.Get(3));
  EXPECT_EQ(TzvString(u"Total NamedPipes"), captions.Get(4));
  EXPECT_EQ(TzvString(u"zvtest-host"), values.Get(3));
  EXPECT_GE(zvStrToInt(values.Get(2)), 1) << "a new instance waits while the client holds one";
}

// Raw sockets: exact part boundaries of what the server writes, its header version, and hostile parts that recycle
// the instance without a dispatch while the server goes on serving new clients. Each hostile peer (none has logged
// in) writes one event-log line naming the reason, as on TCP.
TEST_F(TzvNamedPipeTransportTest, PartsOnTheWireAndHostilePartsRecycle) {
  TzvProtocolErrorCapture errors(*Server.Get());
  Server->SetMaxMessageSize(300000);
  Start();
  const int fd = RawConnect();
  const TzvTransportID id = Register(fd);
  ASSERT_NE(0u, id);
  const TzvSessionID session = Session(id);
  Handler->OnProcess = [&](TzvDataMessage* m) {
    ++Processed;
    std::vector<uint8_t> data(size_t(65505 - 32), 0x44);
    TzvBaseTransport::Reply(m->dmMsg, 0, data.data(), int32_t(data.size()));
  };
  // 65505 bytes from the client as two parts; the reply of 65505 bytes comes as 65504 + 1.
  std::vector<uint8_t> wire = zvtntMessage(zvmtRequest, 65505, 2, id, 77);
  TzvBaseHeader sh = zvDecodeBaseHeader(wire.data(), 32);
  sh.bhSessionID = session;
  zvEncodeBaseHeader(sh, wire.data());
  ASSERT_TRUE(zvtntSendPart(fd, wire.data(), 65504));
  ASSERT_TRUE(zvtntSendPart(fd, wire.data() + 65504, 1));
  TzvBaseHeader h;
  std::vector<uint8_t> whole;
  std::vector<size_t> parts;
  ASSERT_TRUE(zvtntReadMessage(fd, h, whole, &parts));
  EXPECT_EQ(zvmtReply, h.bhMsgType);
  EXPECT_EQ(77u, h.bhMsgID);
  EXPECT_EQ(2u, h.bhParts);
  EXPECT_EQ((std::vector<size_t>{65504, 1}), parts);
  EXPECT_EQ(1, Processed.load());

  struct {
    const char* what;
    bool registered;
    std::vector<size_t> sizes; // parts sent
    uint32_t length, partsInHeader;
    const char16_t* logged; // the reason in the event-log line
  } cases[] = {
      {"first part under 32", false, {20}, 20, 1, u"20-byte part without a whole header"},
      {"one part short of bhLength", false, {100}, 120, 1, u"100-byte part of a 120-byte message"},
      {"several parts before registration", false, {65504, 10}, 65514, 2, u"2-part message before registration"},
      {"parts not adding up", true, {65504, 10}, 70000, 2, u"parts do not add up to the 70000-byte message"},
      {"part past bhLength", true, {65504, 65504}, 70000, 2, u"parts do not add up to the 70000-byte message"},
      {"part longer than the room", true, {65504, 65537}, 200000, 3, u"message part longer than 65536 bytes"},
      {"bhLength above MaxMessageSize", true, {65504}, 300001, 5, u"message length 300001 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int raw = RawConnect();
    if (c.registered) {
      ASSERT_NE(0u, Register(raw));
    }
    const int before = Processed.load();
    const size_t linesBefore = errors.Lines().size();
    size_t total = 0;
    for (size_t s : c.sizes)
      total += s;
    std::vector<uint8_t> msg = zvtntMessage(zvmtRequest, uint32_t(std::max<size_t>(total, 32)), c.partsInHeader);
    TzvBaseHeader mh = zvDecodeBaseHeader(msg.data(), 32);
    mh.bhLength = c.length;
    zvEncodeBaseHeader(mh, msg.data());
    size_t at = 0;
    for (size_t s : c.sizes) {
      // The server may have closed after an earlier part already.
      if (!zvtntSendPart(raw, msg.data() + at, s)) break;
      at += s;
    }
    EXPECT_TRUE(zvtntPeerClosed(raw));
    EXPECT_EQ(before, Processed.load());
    ASSERT_TRUE(zvtntWaitFor([&] { return errors.Lines().size() > linesBefore; }));
    EXPECT_EQ(linesBefore + 1, errors.Lines().size());
    const TzvString line = errors.Lines().back();
    EXPECT_EQ(0u, line.rfind(u"Protocol error before log-in from zvtest-host: ", 0)) << zvStringToUtf8(line);
    EXPECT_NE(TzvString::npos, line.find(c.logged)) << zvStringToUtf8(line);
  }
  // Instances serve client after client: a new client is served.
  const int again = RawConnect();
  EXPECT_NE(0u, Register(again));

  // An error text of 70,000 characters: header and text block exceed the first part and go out as parts.
  Handler->OnProcess = [](TzvDataMessage*) {
    throw EzvBaseException(zvrcInvalidParameter, TzvString(70000, u'e'));
  };
  std::vector<uint8_t> small = zvtntMessage(zvmtRequest, 40, 1, id, 78);
  TzvBaseHeader smallHeader = zvDecodeBaseHeader(small.data(), 32);
  smallHeader.bhSessionID = session;
  zvEncodeBaseHeader(smallHeader, small.data());
  ASSERT_TRUE(zvtntSendPart(fd, small.data(), small.size()));
  parts.clear();
  ASSERT_TRUE(zvtntReadMessage(fd, h, whole, &parts));
  EXPECT_EQ(uint32_t(zvrcInvalidParameter), h.bhErrorCode);
  EXPECT_GT(h.bhLength, 140000u);
  EXPECT_EQ(zvNamedPipeParts(h.bhLength), h.bhParts);
  ASSERT_EQ(size_t(h.bhParts), parts.size());
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    EXPECT_EQ(size_t(65504), parts[i]);
}

// Eight clients connect at once, most of them while no instance waits (their sockets wait for the next instance,
// which takes them as connected before its wait): every one is served, and with all instances busy a new one waits.
TEST_F(TzvNamedPipeTransportTest, ClientsConnectingWhileNoInstanceWaitsAreServed) {
  Start();
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i)
    clients.push_back(RawConnect());
  for (int fd : clients)
    EXPECT_NE(0u, Register(fd));
  // Each instance serves its client again: a second message on every connection.
  for (int fd : clients)
    EXPECT_NE(0u, Register(fd));
  EXPECT_TRUE(zvtntWaitFor([&] { return Server->WaitingServerConnections() >= 1; }));
  EXPECT_GE(Server->ServerConnections(), 9u);
  // A client that leaves frees its instance for the next client.
  const size_t before = Server->ServerConnections();
  close(clients[0]);
  Raw.erase(std::find(Raw.begin(), Raw.end(), clients[0]));
  EXPECT_NE(0u, Register(RawConnect()));
  EXPECT_LE(Server->ServerConnections(), before + 1);
}

// Stopping with clients connected disconnects every instance and frees each through the close protocol; no instance
// stays counted; socket and lock file are removed.
TEST_F(TzvNamedPipeTransportTest, StopDisconnectsEveryInstanceAndRemovesTheSocket) {
  Start();
  const int a = RawConnect();
  const int b = RawConnect();
  ASSERT_NE(0u, Register(a));
  ASSERT_NE(0u, Register(b));
  EXPECT_TRUE(zvtntWaitFor([&] { return Server->WaitingServerConnections() >= 1; }));
  Server->SetActive(false);
  EXPECT_TRUE(zvtntPeerClosed(a));
  EXPECT_TRUE(zvtntPeerClosed(b));
  EXPECT_EQ(0, Server->WaitingServerConnections());
  struct stat st{};
  EXPECT_NE(0, lstat(Path.c_str(), &st));
  EXPECT_NE(0, lstat((Path + ".lock").c_str(), &st));
  EXPECT_EQ(0u, Server->ServerConnections());
}

// Client failures: a search without a server finds nothing; no endpoint fails at once with 11278; another host is refused with a text naming TCP;
// ForceDisconnect from another thread ends a blocked read.
TEST_F(TzvNamedPipeTransportTest, ClientFailuresAndForceDisconnect) {
  MakeClient();
  // No server: the search finds nothing and a client makes no folder of its own.
  TzvStringList found;
  Client->GetServerNames(found, 50);
  EXPECT_EQ(0, found.Count());
  EXPECT_FALSE(std::filesystem::exists(Folder));
  try {
    Client->SetActive(true);
    ADD_FAILURE() << "no server listens";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcCannotConnect, e.ErrorCode());
  }
  MakeClient(u"Main@otherhost");
  try {
    Client->SetActive(true);
    ADD_FAILURE() << "another host";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcCannotConnect, e.ErrorCode());
    EXPECT_NE(TzvString::npos, e.Message().find(u"TCP")) << zvStringToUtf8(e.Message());
  }
  // A raw listener that accepts and never answers.
  ASSERT_EQ(0, zvplPrepareSocketFolder(Folder + "/pipe/Zorvane/1.0/5020", ""));
  const std::string path = zvNamedPipeSocketPath(Folder, 5020, u"Main");
  const int listener = zvplBindLocalSocket(path, SOCK_SEQPACKET);
  ASSERT_GE(listener, 0);
  Raw.push_back(listener);
  MakeClient();
  Client->ClientReceiveDeadline = 0;
  auto* c = new TzvNamedPipeClientConnection(Client.Get());
  c->Initialize();
  std::atomic<int> result{-1};
  std::thread reader([&] {
    try {
      TzvBaseHeader h;
      uint8_t buffer[16];
      c->Read(h, buffer, sizeof buffer);
      result = 0;
    } catch (const EzvBaseException& e) {
      result = e.ErrorCode();
    } catch (...) {
      result = 1;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c->ForceDisconnect();
  reader.join();
  EXPECT_EQ(zvrcLostCommunication, result.load());
  c->Free();
}

// Access: folder 0770, socket 0660; a folder writable by others is refused; a second server on the same name and
// port fails; a dead server's stale socket is replaced; a path too long for a socket address fails the start.
TEST_F(TzvNamedPipeTransportTest, FoldersLocksAndStaleSockets) {
  // An unknown group fails the start; the user's own group is taken.
  Server->SetSocketGroup("zvtn-no-such-group");
  EXPECT_ANY_THROW(Server->SetActive(true));
  EXPECT_NE(TzvState::zvsStarted, Server->State());
  Server->SetActive(false);
  const group* own = getgrgid(getegid());
  ASSERT_NE(nullptr, own);
  Server->SetSocketGroup(own->gr_name);
  Start();
  struct stat st{};
  for (const std::string& level : {Folder, Folder + "/pipe", Path.substr(0, Path.rfind('/'))}) {
    ASSERT_EQ(0, stat(level.c_str(), &st)) << level;
    EXPECT_EQ(0770u, st.st_mode & 07777) << level;
    EXPECT_EQ(getegid(), st.st_gid) << level;
  }
  ASSERT_EQ(0, stat(Path.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  {
    TzvFreeGuard<TzvNamedPipeTransport> second(new TzvNamedPipeTransport());
    second->SetMode(TzvTransportMode::zvtmListen);
    second->SetServerName(u"MAIN");
    second->SetPort(5020);
    second->SetSocketFolder(Folder);
    second->SetCommandHandler(Handler.Get());
    EXPECT_ANY_THROW(second->SetActive(true));
    EXPECT_NE(TzvState::zvsStarted, second->State());
  }
  Server->SetActive(false);
  // A stale socket without a lock holder is replaced.
  const int stale = zvplBindLocalSocket(Path, SOCK_SEQPACKET);
  ASSERT_GE(stale, 0);
  close(stale);
  Start();
  EXPECT_NE(0u, Register(RawConnect()));
  Server->SetActive(false);

  chmod(Folder.c_str(), 0777);
  EXPECT_ANY_THROW(Server->SetActive(true));
  EXPECT_NE(TzvState::zvsStarted, Server->State());
  chmod(Folder.c_str(), 0770);

  Server->SetActive(false);
  Server->SetSocketFolder(Temp + "/" + std::string(120, 'x'));
  try {
    Server->SetActive(true);
    ADD_FAILURE() << "the path does not fit a socket address";
  } catch (const Exception& e) {
    EXPECT_NE(TzvString::npos, e.Message().find(u"too long")) << zvStringToUtf8(e.Message());
  }
  Server->SetActive(false);
  Server->SetSocketFolder(Folder);
  Server->SetServerName(u"");
  Handler->SetActive(false);
  Server->SetCommandHandler(nullptr);
  try {
    Server->SetActive(true);
    ADD_FAILURE() << "listen mode without a server name";
  } catch (const Exception& e) {
    // The transport base refuses an empty name first (15505); the transport's own check says the same in words.
    const TzvString m = e.Message();
    EXPECT_TRUE(m.find(u"A server name must be specified for the transport") != TzvString::npos ||
                m.find(u"15505") != TzvString::npos)
        << zvStringToUtf8(m);
  }
  EXPECT_NE(TzvState::zvsStarted, Server->State());
}

// Discovery: request and answer texts; the listener answers every request (repeated ones too) with one answer per
// server; two broadcasts use different endpoints; suspending twice and resuming once stays suspended; a nil handler
// starts nothing; hostile requests are dropped.
TEST_F(TzvNamedPipeTransportTest, DiscoveryAnswersEveryRequest) {
  EXPECT_EQ("\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\16000\\Client\\12_3",
            zvNamedPipeDiscoveryRequest("zvtest-host", 16000, 12, 3));
  const std::string answer = zvNamedPipeDiscoveryAnswer(u"Main", "host", TzvGuid{});
  EXPECT_EQ(std::string("Main@host") + '\0' + "{00000000-0000-0000-0000-000000000000}" + '\0' + "47500" + '\0', answer);
  EXPECT_EQ(std::string("Main\0", 5), zvNamedPipeDiscoveryAnswer(u"Main", "", TzvGuid{}).substr(0, 5));
  struct {
    std::string text;
    bool valid;
  } requests[] = {
      {"\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\5020\\Client\\12_3", true},
      {"\\\\ZVTEST-HOST\\mailslot\\Zorvane\\1.0\\5020\\Client\\12_3", true},
      {"\\\\.\\mailslot\\Zorvane\\1.0\\5020\\Client\\12_3", true},
      {"\\\\other\\mailslot\\Zorvane\\1.0\\5020\\Client\\12_3", false},
      {"\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\5021\\Client\\12_3", false},
      {"\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\5020\\Client\\..", false},
      {"\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\5020\\Client\\12_3/../../x", false},
      {"\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\5020\\Server", false},
      {"\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\5020\\Other\\12_3", false},
      {"\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\5020\\Client\\12", false},
      {"", false},
  };
  for (const auto& r : requests) {
    std::string target;
    EXPECT_EQ(r.valid, zvNamedPipeRequestTarget(r.text.c_str(), r.text.size() + 1, "zvtest-host", 5020, "/m", target))
        << r.text;
    if (r.valid) {
      EXPECT_EQ("/m/Client/12_3", target);
    }
  }

  Server->SetRespondToBroadcasts(true);
  Start();
  MakeClient();
  TzvRef<TzvtntCollector> none = zvNew<TzvtntCollector>();
  {
    TzvRef<IzvActiveBroadcast> nil = Client->BeginBroadcast(nullptr, 1000);
    EXPECT_FALSE(dynamic_cast<TzvNamedPipeActiveBroadcast*>(nil.Get())->HasThreads());
  }
  std::atomic<int> waits{0};
  TzvNamedPipeBroadcastSenderThread::WaitObserver = [&](uint32_t) { ++waits; };
  TzvRef<TzvtntCollector> first = zvNew<TzvtntCollector>(), second = zvNew<TzvtntCollector>();
  TzvRef<IzvActiveBroadcast> a = Client->BeginBroadcast(first.Get(), 20);
  TzvRef<IzvActiveBroadcast> b = Client->BeginBroadcast(second.Get(), 1000000);
  auto* activeA = dynamic_cast<TzvNamedPipeActiveBroadcast*>(a.Get());
  auto* activeB = dynamic_cast<TzvNamedPipeActiveBroadcast*>(b.Get());
  EXPECT_NE(activeA->npabPath, activeB->npabPath);
  EXPECT_TRUE(zvtntWaitFor([&] { return first->Count() >= 3 && second->Count() >= 1; }))
      << "repeated requests get one answer each";
  {
    std::lock_guard<std::mutex> guard(first->Lock);
    EXPECT_EQ(TzvString(u"Main@zvtest-host"), first->Names[0]);
    EXPECT_EQ(47500, first->Versions[0]);
  }
  a->Suspend();
  a->Suspend();
  a->Resume();
  EXPECT_TRUE(activeA->SendingSuspended());
  a->Resume();
  EXPECT_FALSE(activeA->SendingSuspended());
  a->Stop();
  b->Stop();
  TzvNamedPipeBroadcastSenderThread::WaitObserver = nullptr;
  EXPECT_GE(waits.load(), 3);

  // A datagram over 420 bytes, hostile names and a vanished endpoint are dropped unanswered; a valid request sent
  // after them is answered, and it is the only answer counted.
  const std::string slots = zvNamedPipeMailslotFolder(Folder, 5020);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Raw.push_back(fd);
  sockaddr_un addr{};
  socklen_t len = 0;
  ASSERT_EQ(0, zvplLocalAddress(slots + "/Server", addr, len));
  const int mine = zvplBindLocalSocket(slots + "/Client/1_1", SOCK_DGRAM);
  ASSERT_GE(mine, 0);
  Raw.push_back(mine);
  const uint64_t before = Server->DiscoveryAnswers();
  std::string longer = "\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\5020\\Client\\1_1";
  longer.resize(421, 'x');
  const std::string prefix = "\\\\zvtest-host\\mailslot\\Zorvane\\1.0\\5020\\";
  const std::vector<std::string> dropped = {
      prefix + "Client\\..",  prefix + "Server", "\\\\other\\mailslot\\Zorvane\\1.0\\5020\\Client\\1_1",
      prefix + "Client\\99_99", // a vanished endpoint
  };
  EXPECT_EQ(ssize_t(longer.size()), sendto(fd, longer.data(), longer.size(), 0, reinterpret_cast<sockaddr*>(&addr), len));
  for (const std::string& d : dropped)
    EXPECT_EQ(ssize_t(d.size() + 1), sendto(fd, d.c_str(), d.size() + 1, 0, reinterpret_cast<sockaddr*>(&addr), len));
  const std::string valid = prefix + "Client\\1_1";
  ASSERT_EQ(ssize_t(valid.size() + 1), sendto(fd, valid.c_str(), valid.size() + 1, 0, reinterpret_cast<sockaddr*>(&addr), len));
  pollfd readable{mine, POLLIN, 0};
  ASSERT_EQ(1, poll(&readable, 1, zvtntDeadlineMs)) << "the valid request is answered";
  char answerBuffer[512] = {};
  ASSERT_GT(recv(mine, answerBuffer, sizeof answerBuffer, 0), 0);
  EXPECT_EQ(std::string("Main@zvtest-host"), std::string(answerBuffer));
  // The count follows the send just after the answer arrived.
  EXPECT_TRUE(zvtntWaitFor([&] { return Server->DiscoveryAnswers() >= before + 1; }));
  EXPECT_EQ(before + 1, Server->DiscoveryAnswers());
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(slots + "/Client/99_99", ec));
}
