// The shared-memory transport: a listening TzvSharedMemoryTransport in a private folder under the test's temporary
// directory, real client transports, raw in-process peers that write any fills, and a peer process that is killed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvllBaseCompressor.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvptProtocolErrorCapture.h"
#include "zvptSocketPairTransport.h"
#include "zvtmSharedMemoryTransport.h"
#include "platform/zvplLocalSocket.h"
#include "platform/zvplSharedMemoryPeerProcess.h"

namespace {

constexpr int zvtmttDeadlineMs = 10000;

bool zvtmttWaitFor(const std::function<bool()>& aCondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zvtmttDeadlineMs);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct TzvtmttReply {
  std::atomic<int> Calls{0};
  std::atomic<uint32_t> Code{0};
  std::atomic<int32_t> Length{-1};
  static void Callback(TzvMsgID, uint32_t aErrorCode, const void*, int32_t aLen, void* aCookie) {
    auto* r = static_cast<TzvtmttReply*>(aCookie);
    r->Code = aErrorCode;
    r->Length = aLen;
    ++r->Calls;
  }
};

class TzvtmttCollector : public TzvInterfacedObject, public IzvBroadcastReplyHandler {
public:
  void BroadcastReply(IzvBroadcastReply* aReply) override {
    std::lock_guard<std::mutex> guard(Lock);
    Names.push_back(aReply->GetServerName());
    Versions.push_back(aReply->GetServerVersion());
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(Lock);
    return Names.size();
  }
  std::mutex Lock;
  std::vector<TzvString> Names;
  std::vector<int32_t> Versions;
};

class TzvtmttServer : public TzvSharedMemoryTransport {
public:
  using TzvSharedMemoryTransport::TzvSharedMemoryTransport;
  size_t ServerConnections() {
    TzvPadlockGuard guard(btServerConnectionsLock);
    return btServerConnections.size();
  }
};

// A peer in this process that speaks the protocol by hand: connects, announces, takes the server's channel, and
// writes whatever fills a test gives.
struct TzvtmttRawPeer {
  int Socket = -1;
  TzvSharedMemoryServer* In = nullptr;
  TzvSharedMemoryClient* Out = nullptr;
  ~TzvtmttRawPeer() {
    if (Out != nullptr) Out->Free();
    if (In != nullptr) In->Free();
    if (Socket >= 0) close(Socket);
  }
  bool Connect(const std::string& aPath) {
    Socket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    socklen_t len = 0;
    if (zvplLocalAddress(aPath, a, len) != 0 || connect(Socket, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
    In = new TzvSharedMemoryServer();
    In->LinkWith(Socket);
    TzvSharedMemoryHandles h;
    if (zvSharedMemorySendHandles(Socket, zvSharedMemoryAnnounceKind, In->Handles()) != 0 ||
        zvSharedMemoryReceiveHandles(Socket, zvSharedMemoryHandshakeKind, zvtmttDeadlineMs, h) != 0)
      return false;
    Out = new TzvSharedMemoryClient(h, true);
    Out->LinkWith(Socket);
    Out->HandOverTimeout = zvtmttDeadlineMs;
    return true;
  }
  // One fill: aBytes at the start of the buffer.
  void Fill(const std::vector<uint8_t>& aBytes) {
    uint8_t* view = Out->Write();
    std::memcpy(view, aBytes.data(), std::min<size_t>(aBytes.size(), zvSharedMemorySize));
    Out->Unlock();
  }
  bool Reply(TzvSharedMemoryAssembler& aIn) {
    return zvSharedMemoryReadMessage(*In, aIn, false, zvtmttDeadlineMs, true, 1u << 30);
  }
  // Whether the server dropped the connection: the ends report it (waiting up to the deadline).
  bool Dropped() {
    return zvtmttWaitFor([this] { return In->Disconnected() || Out->Disconnected(); });
  }
};

std::vector<uint8_t> zvtmttFill(uint8_t aType, uint32_t aLength, uint32_t aParts, uint8_t aVersion = 2,
                                TzvTransportID aTransportID = 0, TzvSessionID aSession = 0) {
  TzvBaseHeader h;
  h.bhMsgType = aType;
  h.bhVersion = aVersion;
  h.bhTransportID = aTransportID;
  h.bhSessionID = aSession;
  h.bhMsgID = 7;
  h.bhLength = aLength;
  h.bhParts = aParts;
  std::vector<uint8_t> fill(zvSharedMemorySize, 0x5A);
  zvEncodeBaseHeader(h, fill.data());
  return fill;
}

} // namespace

class TzvSharedMemoryTransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvllRegisterCompressors();
    zvplSetComputerName("zvtest-host");
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zvtmXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base.data()));
    Temp = base;
    Folder = Temp + "/sock";
    Handler.Reset(new TzvSocketPairCommandHandler());
    Handler->OnProcess = [this](TzvDataMessage*) { ++Processed; };
    Server.Reset(MakeServer(u"Main"));
  }

  void TearDown() override {
    Clients.clear();
    Client.Free();
    Server.Free();
    Handler.Free();
    zvllUnregisterCompressors();
    zvplSetComputerName(std::string());
    std::error_code ec;
    std::filesystem::remove_all(Temp, ec);
  }

  TzvtmttServer* MakeServer(const TzvString& aName) {
    auto* s = new TzvtmttServer();
    s->SetMode(TzvTransportMode::zvtmListen);
    s->SetServerName(aName);
    s->SetPort(5020);
    s->SetSocketFolder(Folder);
    s->SetRespondToBroadcasts(true);
    s->SetCommandHandler(Handler.Get());
    // The watchdog never ticks: a connection is dropped only by what the transport sees itself.
    s->ThreadWait = [](TzvplEventHandle aShutdown, uint32_t) {
      while (zvplWaitForEvent(aShutdown, 20) != zvplWaitObject0) {
      }
      return true;
    };
    return s;
  }

  void Start() {
    Server->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, Server->State());
    Path = Server->ListeningPath();
    ASSERT_FALSE(Path.empty());
  }

  TzvSharedMemoryTransport* MakeClient(const TzvString& aName = u"Main") {
    auto* c = new TzvSharedMemoryTransport();
    c->SetServerName(aName);
    c->SetPort(5020);
    c->SetSocketFolder(Folder);
    c->SetHeartbeatInterval(0);
    c->ClientReceiveDeadline = zvtmttDeadlineMs;
    return c;
  }

  TzvSessionID Session(TzvTransportID aID) {
    TzvBaseRemoteTransport* rt = nullptr;
    EXPECT_EQ(0, TzvBaseRemoteTransport::LookupByID(aID, rt));
    if (rt == nullptr) return 0;
    const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
    rt->Unlock();
    return session;
  }

  TzvTransportID Register(TzvtmttRawPeer& aPeer, uint8_t aVersion) {
    std::vector<uint8_t> fill = zvtmttFill(zvmtRegisterTransport, 36, 1, aVersion);
    std::memset(fill.data() + 32, 0, 4);
    aPeer.Fill(fill);
    TzvSharedMemoryAssembler in;
    EXPECT_TRUE(aPeer.Reply(in));
    EXPECT_EQ(zvmtRegisterTransportReply, in.Header().bhMsgType);
    EXPECT_EQ(aVersion, in.Header().bhVersion) << "the server writes the registration's version";
    return in.Header().bhTransportID;
  }

  struct TFree {
    void operator()(TzvObject* aObject) const { aObject->Free(); }
  };
  std::string Temp, Folder, Path;
  TzvFreeGuard<TzvSocketPairCommandHandler> Handler;
  TzvFreeGuard<TzvtmttServer> Server;
  TzvFreeGuard<TzvSharedMemoryTransport> Client;
  std::vector<std::unique_ptr<TzvSharedMemoryTransport, TFree>> Clients;
  std::atomic<int> Processed{0};
};

TEST_F(TzvSharedMemoryTransportTest, NamesPropertiesScopesAndFolders) {
  TzvFreeGuard<TzvSharedMemoryTransport> plain(new TzvSharedMemoryTransport());
  EXPECT_EQ(TzvString(u"SharedMemory"), plain->GetName());
  EXPECT_EQ(TzvString(u"sm"), plain->ProtocolName());
  EXPECT_EQ(16000, plain->Port());
  EXPECT_EQ(TzvSharedMemTransportScope::smtsGlobal, plain->TransportScope());
  TzvStringList captions;
  plain->GetStatsCaptions(captions);
  EXPECT_GE(captions.IndexOf(u"Total SharedMemory Sections"), 0);
  // Scopes and their folders: Global is the configured folder, Local a per-user folder inside it.
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(Folder, zvSharedMemoryScopeFolder(TzvSharedMemTransportScope::smtsGlobal, Folder));
  EXPECT_EQ(Folder + "/user-" + uid, zvSharedMemoryScopeFolder(TzvSharedMemTransportScope::smtsLocal, Folder));
  EXPECT_EQ("/run/zorvane", zvSharedMemoryScopeFolder(TzvSharedMemTransportScope::smtsGlobal, ""));
  // Auto: Global when this process may write there (or make it), else Local.
  EXPECT_EQ(Folder, zvSharedMemoryScopeFolder(TzvSharedMemTransportScope::smtsAuto, Folder));
  EXPECT_EQ(Folder + "/missing/deeper/user-" + uid,
            zvSharedMemoryScopeFolder(TzvSharedMemTransportScope::smtsAuto, Folder + "/missing/deeper"))
      << "the Global folder can neither be written nor made";
  EXPECT_EQ(Folder + "/shm/zvSharedMemoryTransport_5020_main",
            zvSharedMemoryRendezvousPath(Folder, 5020, u"Main"));
  EXPECT_EQ(Folder + "/shm/zvSharedMemoryTransport_5020_%2E%2E", zvSharedMemoryRendezvousPath(Folder, 5020, u".."));
  // The scope is published and changes only while the transport is inactive.
  TzvPropertyTable table;
  Server->GetPublishedProperties(table);
  auto scope = std::find_if(table.begin(), table.end(), [](const TzvPropertyInfo& p) { return p.Name == u"TransportScope"; });
  ASSERT_NE(table.end(), scope);
  scope->Setter(*Server.Get(), TzvVariant(TzvString(u"smtsLocal")));
  EXPECT_EQ(TzvSharedMemTransportScope::smtsLocal, Server->TransportScope());
  EXPECT_EQ(TzvString(u"smtsLocal"), scope->Getter(*Server.Get()).ToString());
  Server->SetTransportScope(TzvSharedMemTransportScope::smtsGlobal);
  Start();
  EXPECT_THROW(Server->SetTransportScope(TzvSharedMemTransportScope::smtsLocal), Exception);
  EXPECT_TRUE(Server->Supported());
}

TEST_F(TzvSharedMemoryTransportTest, StartAndStop) {
  // Listen mode without a server name fails.
  // (Without a command handler: a handler's own server name would stand in.)
  TzvFreeGuard<TzvtmttServer> nameless(MakeServer(u""));
  nameless->SetCommandHandler(nullptr);
  try {
    nameless->SetActive(true);
  } catch (const Exception&) {
  }
  EXPECT_NE(TzvState::zvsStarted, nameless->State());
  // A client without a running server finds nothing, makes no folder, and fails its start with 11278.
  Client.Reset(MakeClient());
  TzvStringList none;
  Client->GetServerNames(none, 0);
  EXPECT_EQ(0, none.Count());
  EXPECT_FALSE(std::filesystem::exists(Folder));
  try {
    Client->SetActive(true);
    ADD_FAILURE() << "no server runs";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcCannotConnect, e.ErrorCode());
  }
  Start();
  EXPECT_TRUE(std::filesystem::exists(Path));
  EXPECT_EQ(zvSharedMemoryRendezvousPath(Folder, 5020, u"Main"), Path);
  // Listed in the directory at once.
  TzvStringList names;
  Client->GetServerNames(names, 0);
  ASSERT_EQ(1, names.Count());
  EXPECT_EQ(TzvString(u"Main"), names.Get(0));
  // A second server with the same name and port cannot start; another name can.
  TzvFreeGuard<TzvtmttServer> twin(MakeServer(u"MAIN"));
  EXPECT_THROW(twin->SetActive(true), Exception);
  TzvFreeGuard<TzvtmttServer> other(MakeServer(u"Other"));
  other->SetActive(true);
  names.Clear();
  Client->GetServerNames(names, 0);
  EXPECT_EQ(2, names.Count());
  other->SetActive(false);
  // A connected client's connection is freed by the stop; the entry and the socket go.
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  ASSERT_TRUE(zvtmttWaitFor([&] { return Server->ServerConnections() == 1; }));
  Server->SetActive(false);
  EXPECT_EQ(0u, Server->ServerConnections());
  EXPECT_FALSE(std::filesystem::exists(Path));
  names.Clear();
  Client->GetServerNames(names, 0);
  EXPECT_EQ(0, names.Count());
  TzvtmttReply reply;
  EXPECT_NE(0, Client->Request(0, 1, 0, 1, 2000, "x", 1, &TzvtmttReply::Callback, &reply));
}

// A socket at the rendezvous path that never takes announcements: the client gives up with 11276.
TEST_F(TzvSharedMemoryTransportTest, AnAnnouncementNotTakenFailsTheStart) {
  ASSERT_EQ(0, zvplPrepareSocketFolder(Folder + "/shm", ""));
  const std::string path = zvSharedMemoryRendezvousPath(Folder, 5020, u"Main");
  const int listener = zvplBindLocalSocket(path, SOCK_SEQPACKET);
  ASSERT_GE(listener, 0);
  Client.Reset(MakeClient());
  Client->AnnounceTimeout = 100; // the 2,000 ms limit, shortened
  try {
    Client->SetActive(true);
    ADD_FAILURE() << "nobody took the announcement";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcLostCommunication, e.ErrorCode());
  }
  close(listener);
}

TEST_F(TzvSharedMemoryTransportTest, RequestsAndRepliesOfOneAndMoreFills) {
  Start();
  Client.Reset(MakeClient());
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvSessionID session = Session(Client->TransportID());
  std::atomic<int32_t> seenLength{-1};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    seenLength = int32_t(m->dmDataLen);
    std::vector<uint8_t> data(size_t(m->dmDataLen) * 2 + 1, 0x44);
    TzvBaseTransport::Reply(m->dmMsg, 0, data.data(), int32_t(data.size()));
  };
  for (int32_t size : {3, 65536 - 36, 65537 - 36, 300000}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> body(size_t(size), 0x33);
    TzvtmttReply reply;
    EXPECT_EQ(0, Client->Request(0, session, 0, 4242, 5000, body.data(), size, &TzvtmttReply::Callback, &reply));
    EXPECT_EQ(1, reply.Calls.load());
    EXPECT_EQ(0u, reply.Code.load());
    EXPECT_EQ(size, seenLength.load());
    EXPECT_EQ(size * 2 + 1, reply.Length.load());
  }
  TzvStringList captions, values;
  Server->GetStatsCaptions(captions);
  Server->GetStatsValues(values);
  const int32_t local = captions.IndexOf(u"Local Address");
  ASSERT_GE(local, 0);
  EXPECT_EQ(TzvString(u"zvtest-host"), values.Get(local));
  // A client that stops lets its connections go at once: the server sees them end.
  ASSERT_GE(Server->ServerConnections(), 1u);
  Client->SetActive(false);
  EXPECT_TRUE(zvtmttWaitFor([&] { return Server->ServerConnections() == 0; }));
}

// Raw peers: hostile fills drop the connection without a dispatch, while the server goes on serving. Each hostile
// peer (none has logged in) writes one event-log line naming the reason, as on TCP.
TEST_F(TzvSharedMemoryTransportTest, HostileFillsDropTheConnection) {
  TzvProtocolErrorCapture errors(*Server.Get());
  Server->SetMaxMessageSize(300000);
  Start();
  struct TCase {
    const char* what;
    bool registered;
    uint32_t length, parts;
    const char16_t* logged; // the reason in the event-log line
  };
  const TCase cases[] = {
      {"one fill under 32 bytes", true, 20, 1, u"message length 20 out of range"},
      {"one fill above 65,536 bytes", true, 65537, 0, u"message length 65537 out of range"},
      {"parts that do not match the length", true, 200000, 2, u"2 parts for a 200000-byte message"},
      {"above MaxMessageSize", true, 300001, 5, u"message length 300001 out of range"},
      {"several fills before registration", false, 70000, 2, u"70000-byte message before registration"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TzvtmttRawPeer peer;
    ASSERT_TRUE(peer.Connect(Path));
    TzvTransportID id = 0;
    if (c.registered) id = Register(peer, 2);
    const int before = Processed.load();
    const size_t linesBefore = errors.Lines().size();
    peer.Fill(zvtmttFill(zvmtRequest, c.length, c.parts, 2, id));
    EXPECT_TRUE(peer.Dropped());
    EXPECT_EQ(before, Processed.load());
    ASSERT_TRUE(zvtmttWaitFor([&] { return errors.Lines().size() > linesBefore; }));
    EXPECT_EQ(linesBefore + 1, errors.Lines().size());
    EXPECT_NE(TzvString::npos, errors.Lines().back().find(c.logged)) << zvStringToUtf8(errors.Lines().back());
  }
  // A peer that sends no descriptors is dropped before anything is mapped; a good peer is still served.
  {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    socklen_t len = 0;
    ASSERT_EQ(0, zvplLocalAddress(Path, a, len));
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), len));
    ASSERT_EQ(0, zvplSendDescriptors(fd, "ZVSM\1\0\0\0", 8, nullptr, 0));
    char b[16];
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(0, recv(fd, b, sizeof b, 0)) << "closed by the server";
    close(fd);
  }
  TzvtmttRawPeer good;
  ASSERT_TRUE(good.Connect(Path));
  const TzvTransportID id = Register(good, 1);
  EXPECT_NE(0u, id);
  // A message of several fills from a registered peer.
  std::vector<uint8_t> first = zvtmttFill(zvmtRequest, 70000, 2, 1, id, Session(id));
  good.Fill(first);
  good.Fill(std::vector<uint8_t>(zvSharedMemorySize, 0x11));
  EXPECT_TRUE(zvtmttWaitFor([&] { return Processed.load() > 0; }));
}

// The server copies a message out of the buffer before it looks at it: a peer that rewrites the buffer after handing
// it over changes nothing the handler sees.
TEST_F(TzvSharedMemoryTransportTest, MessagesAreCopiedOutBeforeUse) {
  Start();
  TzvtmttRawPeer peer;
  ASSERT_TRUE(peer.Connect(Path));
  const TzvTransportID id = Register(peer, 2);
  const TzvSessionID session = Session(id);
  std::atomic<bool> entered{false}, scribbled{false}, same{false};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    entered = true;
    zvtmttWaitFor([&] { return scribbled.load(); });
    const auto* data = static_cast<const uint8_t*>(m->dmData);
    bool ok = m->dmDataLen == 1000;
    for (int32_t i = 0; ok && i < m->dmDataLen; ++i)
      ok = data[i] == 0x5A;
    same = ok;
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  peer.Fill(zvtmttFill(zvmtRequest, 1032, 1, 2, id, session));
  ASSERT_TRUE(zvtmttWaitFor([&] { return entered.load(); }));
  // The peer still maps the buffer: it overwrites header and body.
  std::memset(peer.Out->View(), 0xEE, zvSharedMemorySize);
  scribbled = true;
  TzvSharedMemoryAssembler in;
  ASSERT_TRUE(peer.Reply(in));
  EXPECT_TRUE(same.load());
}

// A client process killed while connected: its connection is dropped and its session failed at once, with no
// heartbeat or watchdog involved.
TEST_F(TzvSharedMemoryTransportTest, AKilledClientDropsItsConnectionAndSessions) {
  Start();
  TzvSharedMemoryPeerProcess peer;
  ASSERT_TRUE(peer.Start({"client", Path}));
  const std::string line = peer.Line();
  ASSERT_EQ(0u, line.find("registered ")) << line;
  const TzvTransportID id = TzvTransportID(std::stoul(line.substr(11)));
  const TzvSessionID session = Session(id);
  ASSERT_NE(0u, session);
  ASSERT_EQ(1u, Server->ServerConnections());
  peer.Kill();
  EXPECT_TRUE(zvtmttWaitFor([&] {
    std::lock_guard<std::mutex> guard(Handler->Lock);
    // The command handler hears of the engine's session id.
    return std::find(Handler->Failed.begin(), Handler->Failed.end(), TzvSessionID(55)) != Handler->Failed.end();
  }));
  EXPECT_TRUE(zvtmttWaitFor([&] { return Server->RemoteTransportCount() == 0; }));
}

// Clients announcing at the same moment are served one after the other; a client of the other scope finds nothing.
TEST_F(TzvSharedMemoryTransportTest, ConcurrentAnnouncementsAndScopes) {
  Start();
  std::vector<std::thread> starters;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i)
    Clients.emplace_back(MakeClient());
  for (auto& c : Clients)
    starters.emplace_back([&c, &started] {
      try {
        c->SetActive(true);
        if (c->State() == TzvState::zvsStarted) ++started;
      } catch (...) {
      }
    });
  for (auto& t : starters)
    t.join();
  EXPECT_EQ(4, started.load());
  EXPECT_EQ(4u, Server->smtpAnnouncements.load());
  Clients.clear();

  Client.Reset(MakeClient());
  Client->SetTransportScope(TzvSharedMemTransportScope::smtsLocal);
  try {
    Client->SetActive(true);
    ADD_FAILURE() << "the server runs in the Global scope";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcCannotConnect, e.ErrorCode());
  }
  TzvStringList names;
  Client->GetServerNames(names, 0);
  EXPECT_EQ(0, names.Count());
  Client->SetTransportScope(TzvSharedMemTransportScope::smtsGlobal);
  Client->SetActive(true);
  EXPECT_EQ(TzvState::zvsStarted, Client->State());
}

TEST_F(TzvSharedMemoryTransportTest, BroadcastReportsTheDirectoryAndSuspendsByCount) {
  Start();
  Client.Reset(MakeClient());
  TzvRef<TzvtmttCollector> collector = zvNew<TzvtmttCollector>();
  TzvRef<IzvActiveBroadcast> b = Client->BeginBroadcast(collector.Get(), 10);
  ASSERT_TRUE(zvtmttWaitFor([&] { return collector->Count() >= 2; })) << "reported every interval";
  {
    std::lock_guard<std::mutex> guard(collector->Lock);
    EXPECT_EQ(TzvString(u"Main"), collector->Names[0]);
    EXPECT_EQ(zvSharedMemoryServerVersion, collector->Versions[0]);
  }
  b->Suspend();
  b->Suspend();
  b->Resume();
  EXPECT_TRUE(zvSharedMemoryBroadcastSuspended(b.Get())) << "suspended twice, resumed once";
  b->Resume();
  EXPECT_FALSE(zvSharedMemoryBroadcastSuspended(b.Get()));
  b->Stop();
  TzvRef<IzvActiveBroadcast> none = Client->BeginBroadcast(nullptr, 10);
  EXPECT_FALSE(zvSharedMemoryBroadcastSuspended(none.Get()));
}

// Idle connections hold no worker: with 200 idle clients the pool stays small and any of them is served.
TEST_F(TzvSharedMemoryTransportTest, IdleClientsHoldNoWorker) {
  Start();
  Handler->OnProcess = [&](TzvDataMessage* m) { TzvBaseTransport::Reply(m->dmMsg, 0, "ok", 2); };
  for (int i = 0; i < 200; ++i) {
    Clients.emplace_back(MakeClient());
    Clients.back()->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, Clients.back()->State()) << i;
  }
  ASSERT_TRUE(zvtmttWaitFor([&] { return Server->ServerConnections() == 200; }));
  EXPECT_LE(Server->WorkerCount(), 16);
  for (size_t i : {size_t(0), size_t(117), size_t(199)}) {
    SCOPED_TRACE(i);
    const TzvSessionID session = Session(Clients[i]->TransportID());
    TzvtmttReply reply;
    EXPECT_EQ(0, Clients[i]->Request(0, session, 0, 9, 5000, "q", 1, &TzvtmttReply::Callback, &reply));
    EXPECT_EQ(2, reply.Length.load());
  }
  EXPECT_LE(Server->WorkerCount(), 16);
}

// Callback connections: the server's requests reach the client's command handler over connections the client
// offered, which the server reads directly instead of through the completion queue.
TEST_F(TzvSharedMemoryTransportTest, ServerRequestsTravelOverCallbackConnections) {
  Start();
  TzvFreeGuard<TzvSocketPairCommandHandler> clientHandler(new TzvSocketPairCommandHandler());
  Client.Reset(MakeClient());
  Client->SetCommandHandler(clientHandler.Get());
  Client->SetCallbackThreadCount(2);
  Client->SetActive(true);
  const TzvTransportID handle = Client->TransportID();
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(handle, rt));
  ASSERT_TRUE(zvtmttWaitFor([&] { return rt->CallbackConnectionCount() == 2; }));
  rt->Unlock();
  const TzvSessionID own = Server->btAddRemoteSession(rt, 31, 7500, 7500);
  std::atomic<TzvSessionID> seen{0};
  std::vector<uint8_t> big(200000, 0x21);
  clientHandler->OnProcess = [&](TzvDataMessage* m) {
    seen = m->dmSessionID;
    if (m->dmMsg == 200) TzvBaseTransport::Reply(m->dmMsg, 0, big.data(), int32_t(big.size()));
  };
  TzvtmttReply reply;
  Server->Request(0, 31, 0, 200, 5000, "q", 1, &TzvtmttReply::Callback, &reply);
  EXPECT_EQ(1, reply.Calls.load());
  EXPECT_EQ(0u, reply.Code.load());
  EXPECT_EQ(int32_t(big.size()), reply.Length.load()) << "a reply of several fills";
  EXPECT_EQ(own, seen.load());
  // A taken callback connection read directly: nothing comes within its limit, 11276.
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(handle, rt));
  TzvBaseServerConnection* c = rt->brtTakeCallbackConnection(1000);
  rt->Unlock();
  ASSERT_NE(nullptr, c);
  c->bscReadTimeout.store(30);
  TzvBaseHeader h;
  uint8_t got[8];
  try {
    c->Read(h, got, 8);
    ADD_FAILURE() << "a read without an answer returned";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcLostCommunication, e.ErrorCode());
  }
  c->Deactivate();
  Client->SetActive(false);
  EXPECT_EQ(0, Client->CallbackThreadCountRunning());
}
