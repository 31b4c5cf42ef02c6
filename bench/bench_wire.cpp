// The completion queue of the message layer beside peers built from std primitives and blocking threads:
//   - post and take of one completion (peer: std::mutex + std::condition_variable + std::deque), by one thread and by
//     several threads that each post and take;
//   - an echo over an AF_UNIX socket pair: the echo side reads through the queue (a receive armed per message, the
//     reactor reads, a taker writes the bytes back), the peer echo side is a thread blocked in recv.
// The server over loopback TCP beside PostgreSQL 15 (libpq), at 1 and 16 clients (one client program per thread):
//   - a round trip the server answers: a request of an id nobody handles (15522) on a logged-in session of
//     zvServer, against a prepared "SELECT 1" (PQexecPrepared);
//   - a client's whole visit: connect, register, log in and log out (the transport started and stopped again per
//     visit), against PQconnectdb and PQfinish;
//   - a secure visit: connect, register, log in as a stored user (the administrator with the first password the
//     server wrote), open a database and log out on a server with its security monitor checking, against a
//     password-authenticated connect, the first query and finish;
//   - cursor open and close on a server with its security monitor beside one without (the monitor's cost).
// SQL over loopback TCP beside PostgreSQL 15 on the road table below, at 1, 8 and 16 clients: a point SELECT by ID and
// a SELECT of a 1% ID range, each prepared once and executed per round with its rows read in batches, against the
// same SELECTs prepared with libpq; the point SELECT also sent as text per round (578, a result table per round); a LEFT JOIN of two half-overlapping 1% ranges (1,000 rows) the same way; a hash
// join of the table with itself over 10,000 IDs and a correlated EXISTS over 100 IDs, the same way; a statement's whole
// life in one execute-direct request (578) with its one row read, against the prepared "SELECT 1".
// The road over loopback TCP, and over the local-socket and shared-memory transports beside PostgreSQL 15 over its
// Unix socket (point reads and the batch scan), beside PostgreSQL 15, on a table of the road's shape (ID, Name, Amount, a BLOB field;
// 100,000 rows, Amount and the BLOB NULL) and a PostgreSQL table of the same row shape (id primary key, name
// varchar(20), amount numeric(18,4), body bytea), each client with its own session, at 1 and 16 clients:
//   - point reads: 884 on the unique index ByID, and 2164 naming the record's cache info (a warm client cache: the
//     server answers 2 and the 16 bytes; on a cacheable copy of the table), against a prepared SELECT by primary key;
//   - inserts: a transaction per record (start, 817, commit), commits not fail-safe against BEGIN, a prepared INSERT,
//     COMMIT with synchronous_commit off, fail-safe against the same with synchronous_commit on;
//   - a full scan by 901 batches of 256 KB with two requests in flight (the batch line by count: 1,000 records, one
//     request at a time, as the client asked before), every value of every record read in place, against FETCH 1000
//     from a cursor with every value of every row read (PQgetvalue).
//   The point reads (884) and the scan also run through the Blowfish/RC4 tunnel (a zv_wire_server of their own with
//   --secured-key: the server executable's work settings carry no tunnel key yet; the client over a send-mode secured
//   transport around its TCP transport), compared with the same runs over plain TCP (the tunnel's cost) and with
//   PostgreSQL.
//   The point reads (884) and the scan run over the HTTPS transport too (a zv_wire_server of their own with
//   --https-port: certificates made here at start, a CA trusted in "ROOT" and the server's certificate bound to the
//   port; the client over a send-mode HTTPS transport, "Main@127.0.0.1"), compared with plain TCP and with PostgreSQL
//   over TLS (ZV_BENCH_PG_TLS: the private cluster with ssl on and a certificate made at bench time, the client with
//   sslmode=require).
//   These runs use a zvServer of their own on a temporary home folder; both tables are built over the wire (529)
//   before the load; the engine's cache is 64 MB, as are the private cluster's shared buffers (scripts/bench.sh).
//   That server is a child of this program, not the one at ZV_WIRE_PORT: to trace the road's commits, attach to the
//   child with all its threads (strace -f -p <child>, e.g. for fdatasync); the server at ZV_WIRE_PORT sees none.
// The servers are the server executable zvServer (ZV_SERVER_PROGRAM, or the program ZV_BENCH_SERVER names), each in
// the foreground on a temporary home folder whose work settings file puts its TCP/IPv4 transport on 127.0.0.1 and a free port and sets the engine: 64 MB
// of cache, commits fail-safe only when the client asks (the shipped forced fail-safe off, so that the peer's
// synchronous_commit pairs stay like for like), and the secure option on where the run measures the security monitor
// (off elsewhere: a log-in needs no stored user). ZV_WIRE_PORT names the port of a running zvServer started so without
// the secure option (scripts/bench.sh does that), else the program starts one of its own. PostgreSQL: ZV_BENCH_PG is
// the connection string of a private
// cluster (scripts/bench.sh starts one); without it, or when the program was built without libpq, the peer's runs
// report the peer as unavailable and no ratio is printed for them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zvplCompletionQueue.h"
#include "zvBenchPeers.h"
#include "zvStorageRoad.h"
#include "zvllBaseCompressor.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFmtBcd.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtmSharedMemoryTransport.h"
#include "zvplTestCertificates.h"
#include "zvthHttpApiUtils.h"
#include "zvthHttpConfigStore.h"
#include "zvthHttpTransport.h"
#include "zvthWinCryptUtils.h"
#include "zvtnNamedPipeTransport.h"
#include "zvtwWinsockTransport.h"
#include "zvtwWireClient.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"
#include "zvtwWireServerProcess.h"

#ifndef ZV_SERVER_PROGRAM
#error "ZV_SERVER_PROGRAM names the zvServer program of the build"
#endif

namespace {
// The zvServer the runs start: ZV_BENCH_SERVER names another build's program (a copy kept from before a change, so
// that old and new servers can be measured alternately by the same client program), else the build's own.
const char* zvWireBenchServerProgram() {
  const char* other = std::getenv("ZV_BENCH_SERVER");
  return other != nullptr && *other != 0 ? other : ZV_SERVER_PROGRAM;
}
}  // namespace

#ifdef ZV_BENCH_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

TzvplCompletionQueue& zvWireBenchQueue() {
  static TzvplCompletionQueue* queue = new TzvplCompletionQueue();
  return *queue;
}

void BM_CompletionQueuePostTake(benchmark::State& state) {
  TzvplCompletionQueue& q = zvWireBenchQueue();
  TzvplCompletion c;
  for (auto _ : state) {
    q.Post(5, 1, 0, nullptr);
    benchmark::DoNotOptimize(q.Take(c, 0xFFFFFFFFu));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompletionQueuePostTake)->Threads(1)->Threads(4)->UseRealTime();

struct TzvWireBenchPeerQueue {
  std::mutex lock;
  std::condition_variable cond;
  std::deque<TzvplCompletion> items;
};

TzvWireBenchPeerQueue& zvWireBenchPeer() {
  static TzvWireBenchPeerQueue* queue = new TzvWireBenchPeerQueue();
  return *queue;
}

void BM_PeerMutexCondDequePostTake(benchmark::State& state) {
  TzvWireBenchPeerQueue& q = zvWireBenchPeer();
  TzvplCompletion c;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> guard(q.lock);
      q.items.push_back(TzvplCompletion{5, 1, 0, nullptr});
    }
    q.cond.notify_one();
    std::unique_lock<std::mutex> guard(q.lock);
    q.cond.wait(guard, [&] { return !q.items.empty(); });
    c = q.items.front();
    q.items.pop_front();
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerMutexCondDequePostTake)->Threads(1)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_CompletionQueuePostTake, BM_PeerMutexCondDequePostTake);

constexpr size_t zvWireBenchMessage = 64;

bool zvWireBenchReadAll(int aFd, char* aBuf, size_t aLen) {
  while (aLen > 0) {
    ssize_t n = recv(aFd, aBuf, aLen, 0);
    if (n <= 0) return false;
    aBuf += n;
    aLen -= static_cast<size_t>(n);
  }
  return true;
}

void BM_CompletionQueueSocketEcho(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  TzvplCompletionQueue q;
  char echoBuf[zvWireBenchMessage * 4];
  q.Register(fds[1], 7);
  q.Receive(fds[1], echoBuf, sizeof echoBuf);
  std::thread echo([&] {
    TzvplCompletion c;
    while (q.Take(c, 0xFFFFFFFFu)) {
      if (c.cError != 0 || c.cBytes == 0) return;
      ssize_t w = send(fds[1], c.cPayload, c.cBytes, MSG_NOSIGNAL);
      (void)w;
      if (q.Receive(fds[1], echoBuf, sizeof echoBuf) != 0) return;
    }
  });
  char msg[zvWireBenchMessage] = {};
  char back[zvWireBenchMessage];
  for (auto _ : state) {
    if (send(fds[0], msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg) ||
        !zvWireBenchReadAll(fds[0], back, sizeof back)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  q.Stop();
  echo.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_CompletionQueueSocketEcho)->UseRealTime();

void BM_PeerBlockingSocketEcho(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([&] {
    char buf[zvWireBenchMessage * 4];
    for (;;) {
      ssize_t n = recv(fds[1], buf, sizeof buf, 0);
      if (n <= 0) return;
      if (send(fds[1], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  char msg[zvWireBenchMessage] = {};
  char back[zvWireBenchMessage];
  for (auto _ : state) {
    if (send(fds[0], msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg) ||
        !zvWireBenchReadAll(fds[0], back, sizeof back)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_PeerBlockingSocketEcho)->UseRealTime();
ZV_BENCH_PEER(BM_CompletionQueueSocketEcho, BM_PeerBlockingSocketEcho);

// ---- the server over loopback TCP -------------------------------------------------------------------------------------

constexpr uint32_t zvWireBenchTimeout = 30000;
// An id no handler declares: the dispatcher answers it with 15522.
constexpr TzvMsgID zvWireBenchUnknownID = 15000;

// A zvServer of these runs on a temporary home folder (removed when it ends), started on first use and stopped at
// exit; aSecure keeps the engine's secure option. Home + "/Data/road" is a database folder in the engine's data folder.
struct TzvWireBenchServer {
  TzvWireServerProcess Process;
  std::string Home;
  std::string Error;
  explicit TzvWireBenchServer(bool aSecure) {
    zvllRegisterCompressors();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvBenchServerXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      Error = "mkdtemp failed";
      return;
    }
    Home = pattern;
    std::vector<std::string> engine = {"MaxRAM_Value=64"};
    if (aSecure)
      engine.insert(engine.end(), {"OptionsCount_Value=1", "Options1_Value=seoIsSecure"});
    else
      engine.push_back("OptionsCount_Value=0");
    if (!Process.StartServer(zvWireBenchServerProgram(), Home, engine)) {
      Error = "zvServer: " + Process.Error();
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(DatabaseFolder(), ec);
    if (ec) Error = "could not make " + DatabaseFolder() + ": " + ec.message();
  }
  ~TzvWireBenchServer() {
    Process.Stop();
    std::error_code ignored;
    if (!Home.empty()) std::filesystem::remove_all(Home, ignored);
  }
  TzvWireBenchServer(const TzvWireBenchServer&) = delete;
  TzvWireBenchServer& operator=(const TzvWireBenchServer&) = delete;
  std::string DatabaseFolder() const { return Home + "/Data/road"; }
  // Logs aClient in: as the administrator with the first password on a secure server, else as anyone.
  TzvResult LogIn(TzvWireClient& aClient) const {
    return Process.AdminPassword().empty()
               ? aClient.LogIn()
               : aClient.LogIn(u"Administrator", zvUtf8ToString(Process.AdminPassword()));
  }
};

// Builds aTable of the road's shape (ID, Name, Amount; indices ByID and ByName) with a BLOB field "Body" in the
// database aDatabase over the wire (529); with aCacheable clients may cache its records (they carry reference numbers
// and LSNs). An empty text or what failed.
std::string zvWireBenchBuildRoadTable(TzvWireClient& aClient, TzvBaseID aDatabase, const TzvString& aTable,
                                      bool aCacheable) {
  static const bool registered = [] {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
    return true;
  }();
  (void)registered;
  auto dict = TzvStorageRoad::NewDictionary();
  dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
  auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
  blobs->SetBlobEngine(u"sw5zCbqklxo");
  blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
  if (aCacheable) dict->MakeCacheable(true);
  const TzvWireReply r = aClient.Send(zvWireDatabaseTableBuild(aDatabase, aTable, *dict));
  if (r.Calls != 1 || r.Code != 0) return "building " + zvStringToUtf8(aTable) + ": " + std::to_string(r.Code);
  return {};
}

// 290 by path: the database's ID, 0 on failure.
TzvBaseID zvWireBenchOpenDatabase(TzvWireClient& aClient, const std::string& aFolder) {
  const TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(aFolder)));
  if (r.Calls != 1 || r.Code != 0) return 0;
  TzvWireTypedReader reader(r.Data);
  reader.R().ReadBoolean();
  reader.R().ReadInteger();
  return static_cast<TzvBaseID>(reader.R().ReadInteger());
}

// The road's tables aTables (name and whether cacheable) built in aServer's database folder by a client of its own.
std::string zvWireBenchBuildTables(const TzvWireBenchServer& aServer,
                                   std::initializer_list<std::pair<const char16_t*, bool>> aTables) {
  TzvWireClient client(aServer.Process.Port(), zvWireBenchTimeout);
  if (const TzvResult r = aServer.LogIn(client); r != 0) return "log-in failed: " + std::to_string(r);
  const TzvBaseID database = zvWireBenchOpenDatabase(client, aServer.DatabaseFolder());
  if (database == 0) return "the database did not open";
  for (const auto& [table, cacheable] : aTables)
    if (std::string error = zvWireBenchBuildRoadTable(client, database, table, cacheable); !error.empty())
      return error;
  client.Send(zvWireDatabaseClose(database));
  client.LogOut();
  return {};
}

// The port of the server: ZV_WIRE_PORT, else a zvServer started here without the secure option (stopped at exit); 0
// when none runs.
uint16_t zvWireBenchPort(std::string& aError) {
  struct TServer {
    std::unique_ptr<TzvWireBenchServer> Own;
    uint16_t Port = 0;
    std::string Error;
    TServer() {
      zvllRegisterCompressors();
      if (const char* env = std::getenv("ZV_WIRE_PORT"); env != nullptr && *env != 0) {
        Port = static_cast<uint16_t>(std::strtoul(env, nullptr, 10));
        if (Port == 0) Error = "ZV_WIRE_PORT is not a port";
        return;
      }
      Own = std::make_unique<TzvWireBenchServer>(false);
      Error = Own->Error;
      if (Error.empty()) Port = Own->Process.Port();
    }
  };
  static TServer server;
  aError = server.Error;
  return server.Port;
}

void BM_WireUnknownRequest(benchmark::State& state) {
  std::string error;
  const uint16_t port = zvWireBenchPort(error);
  if (port == 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  TzvWireClient client(port, zvWireBenchTimeout);
  if (const TzvResult r = client.LogIn(); r != 0) {
    state.SkipWithError(("log-in failed: " + std::to_string(r)).c_str());
    return;
  }
  const TzvWireRequest request = zvWireRaw(zvWireBenchUnknownID, {1, 2, 3, 4});
  for (auto _ : state) {
    const TzvWireReply reply = client.Send(request);
    if (reply.Calls != 1 || reply.Code != uint32_t(zvrcMessageUnrecognized)) {
      state.SkipWithError(("unexpected reply " + std::to_string(reply.Code)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.LogOut();
  client.Disconnect();
}
BENCHMARK(BM_WireUnknownRequest)->Threads(1)->Threads(16)->UseRealTime();

void BM_WireConnectLogInLogOut(benchmark::State& state) {
  std::string error;
  const uint16_t port = zvWireBenchPort(error);
  if (port == 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  // One client program per thread that visits the server again and again: each visit starts its transport (connect,
  // register), logs in, logs out and stops it (the connection closes). The program's log-in cipher, made on its
  // first log-in, stays as it would in a client program.
  TzvWireClient client(port, zvWireBenchTimeout);
  for (auto _ : state) {
    if (const TzvResult r = client.LogIn(); r != 0) {
      state.SkipWithError(("log-in failed: " + std::to_string(r)).c_str());
      break;
    }
    client.LogOut();
    client.Disconnect();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireConnectLogInLogOut)->Threads(1)->Threads(16)->UseRealTime();

// ---- the peer: PostgreSQL 15 over loopback TCP -------------------------------------------------------------------------

// The connection string of the peer's cluster, or nil (aError says why) when the peer cannot be measured.
const char* zvWireBenchPeerConnInfo(std::string& aError) {
#ifdef ZV_BENCH_HAVE_LIBPQ
  const char* info = std::getenv("ZV_BENCH_PG");
  if (info == nullptr || *info == 0) {
    aError = "PostgreSQL unavailable: ZV_BENCH_PG is not set (scripts/bench.sh starts a private cluster)";
    return nullptr;
  }
  return info;
#else
  aError = "PostgreSQL unavailable: built without libpq";
  return nullptr;
#endif
}

void BM_PeerPgPreparedSelect1(benchmark::State& state) {
  std::string error;
  const char* info = zvWireBenchPeerConnInfo(error);
  if (info == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
#ifdef ZV_BENCH_HAVE_LIBPQ
  PGconn* conn = PQconnectdb(info);
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError((std::string("PostgreSQL unavailable: ") + PQerrorMessage(conn)).c_str());
    PQfinish(conn);
    return;
  }
  PGresult* prepared = PQprepare(conn, "one", "SELECT 1", 0, nullptr);
  const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
  PQclear(prepared);
  if (!ok) {
    state.SkipWithError("PQprepare failed");
    PQfinish(conn);
    return;
  }
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(conn, "one", 0, nullptr, nullptr, nullptr, 0);
    const bool good = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    if (!good) {
      state.SkipWithError("PQexecPrepared failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  PQfinish(conn);
#endif
}
BENCHMARK(BM_PeerPgPreparedSelect1)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireUnknownRequest, BM_PeerPgPreparedSelect1);

void BM_PeerPgConnectFinish(benchmark::State& state) {
  std::string error;
  const char* info = zvWireBenchPeerConnInfo(error);
  if (info == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
#ifdef ZV_BENCH_HAVE_LIBPQ
  for (auto _ : state) {
    PGconn* conn = PQconnectdb(info);
    const bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) state.SkipWithError((std::string("PostgreSQL unavailable: ") + PQerrorMessage(conn)).c_str());
    PQfinish(conn);
    if (!ok) break;
  }
  state.SetItemsProcessed(state.iterations());
#endif
}
BENCHMARK(BM_PeerPgConnectFinish)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireConnectLogInLogOut, BM_PeerPgConnectFinish);


// ---- the road over loopback TCP beside PostgreSQL ------------------------------------------------------------------------

constexpr int32_t zvRoadBenchRows = 100000;
constexpr int32_t zvRoadBenchLoadChunk = 1000;
constexpr int32_t zvRoadBenchScanBatch = 1000;
constexpr int32_t zvRoadBenchWarmRows = 10000;
// Inserted IDs lie above the loaded rows, a range per thread and run.
constexpr int32_t zvRoadBenchInsertBase = 1000000;
constexpr uint8_t zvRoadBenchSetToBegin = 0x10; // gboSetToBeginOrEnd
constexpr uint32_t zvRoadBenchAtEnd = 8706;

// The client's view of a road table: the server's dictionary, made the same way.
struct TzvRoadBenchLayout {
  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
  int32_t RefNrAt = -1;
  int32_t ModifyLSNAt = -1;

  explicit TzvRoadBenchLayout(bool aCacheable) : Dict(TzvStorageRoad::NewDictionary()) {
    Dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    if (aCacheable) Dict->MakeCacheable(true);
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
    PzvSpecialFieldsInfo sfi = nullptr;
    Dict->FieldsDescriptor()->GetSpecialFieldsInfo(sfi);
    if (sfi != nullptr) {
      RefNrAt = sfi->sfiOffsets[static_cast<size_t>(TzvSpecialFieldType::sftRefNr)];
      ModifyLSNAt = sfi->sfiOffsets[static_cast<size_t>(TzvSpecialFieldType::sftModifyLSN)];
      sfiFree(sfi);
    }
  }
  std::vector<uint8_t> Record(int32_t aID) const {
    std::vector<uint8_t> r(RecordLength + 8u, 0);
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aID);
    const std::u16string name = u"N" + zvUtf8ToString(std::to_string(aID));
    char16_t text[TzvStorageRoad::cNameChars + 1] = {};
    std::copy_n(name.data(), std::min<size_t>(name.size(), TzvStorageRoad::cNameChars), text);
    f->SetRecordField(1, r.data(), text);
    r.resize(RecordLength);
    return r;
  }
  TzvRecordCacheInfo CacheInfo(const uint8_t* aRecord) const {
    TzvRecordCacheInfo info{};
    if (RefNrAt >= 0) info.rciRefNr = zvReadInt64LE(aRecord + RefNrAt);
    if (ModifyLSNAt >= 0) info.rciModifyLSN = zvReadInt64LE(aRecord + ModifyLSNAt);
    return info;
  }
};

const TzvRoadBenchLayout& zvRoadBenchLayout(bool aCacheable) {
  // The dictionary classes the layouts are made of (a cacheable table's special fields have default values).
  static const bool registered = [] {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
    return true;
  }();
  (void)registered;
  static const TzvRoadBenchLayout plain(false);
  static const TzvRoadBenchLayout cached(true);
  return aCacheable ? cached : plain;
}

// Logs aClient in on the road server, opens a database on its folder (with a transaction context of its own, which
// the inserts start and commit) and a cursor on ByID of aTable; an empty text or what failed.
std::string zvRoadBenchOpen(TzvWireClient& aClient, const std::string& aFolder, const TzvString& aTable,
                            TzvBaseID& aContext, TzvBaseID& aCursor) {
  if (const TzvResult r = aClient.LogIn(); r != 0) return "log-in failed: " + std::to_string(r);
  TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(aFolder)));
  if (r.Code != 0) return "database open: " + std::to_string(r.Code);
  TzvBaseID db = 0;
  {
    // The database's own transaction context, then the database.
    TzvWireTypedReader reader(r.Data);
    if (!reader.R().ReadBoolean()) return "the database has no transaction context of its own";
    aContext = static_cast<TzvBaseID>(reader.R().ReadInteger());
    db = static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  r = aClient.Send(zvWireCursorOpen4(db, aTable, u"ByID", -1, 0));
  if (r.Code != 0 || r.Data.size() < 8) return "cursor open: " + std::to_string(r.Code);
  TzvWireTypedReader reader(r.Data);
  aCursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
  return {};
}

// The insert batch (898) of the records aFirst .. aFirst + aCount - 1.
TzvWireRequest zvRoadBenchInsertBatch(const TzvRoadBenchLayout& aLayout, TzvBaseID aCursor, int32_t aFirst,
                                      int32_t aCount) {
  TzvWirePacked p;
  p.UInt32(aCursor).UInt32(static_cast<uint32_t>(aCount));
  for (int32_t i = 0; i < aCount; ++i) {
    const std::vector<uint8_t> record = aLayout.Record(aFirst + i);
    p.UInt32(static_cast<uint32_t>(record.size())).Raw(record.data(), record.size());
  }
  return {zvnmCursorRecordInsertBatch, p.Bytes()};
}

// The tunnel's key phrase of the secured road server.
constexpr const char* zvRoadBenchTunnelKey = "road bench tunnel";

// Loads both road tables of a running server through one client each; the error, empty when all went well.
std::string zvRoadBenchLoadTables(uint16_t aPort, const std::string& aFolder, bool aSecured) {
  for (const bool cached : {false, true}) {
    TzvWireClient client(aPort, zvWireBenchTimeout);
    if (aSecured) client.UseSecuredTransport(zvRoadBenchTunnelKey);
    TzvBaseID context = 0, cursor = 0;
    std::string error = zvRoadBenchOpen(client, aFolder, cached ? u"RoadCached" : u"Road", context, cursor);
    if (!error.empty()) return error;
    for (int32_t first = 1; first <= zvRoadBenchRows; first += zvRoadBenchLoadChunk) {
      const TzvWireReply r =
          client.Send(zvRoadBenchInsertBatch(zvRoadBenchLayout(cached), cursor, first, zvRoadBenchLoadChunk));
      if (r.Code != 0) return "loading: " + std::to_string(r.Code);
    }
    client.Send(zvWireCursorClose(cursor));
    client.LogOut();
  }
  return {};
}

// The order table of the aggregate range line over SQL: ord (id, cust_id, amount, k) made from the road's rows, cust_id
// spreading each thousand IDs over 1,000 customers (100 orders each), amounts in eighths (exact in a DOUBLE, so both
// sides sum alike), an index on cust_id; PostgreSQL makes the same rows from its road table.
constexpr const char* zvRoadBenchOrdTable =
    "ord (id INTEGER PRIMARY KEY, cust_id INTEGER, amount DOUBLE PRECISION, k INTEGER)";
constexpr const char* zvRoadBenchOrdRows =
    "SELECT id, MOD(id * 7919, 1000), MOD(id, 1000) / 8.0, MOD(id, 100) FROM road";

std::string zvRoadBenchBuildOrders(uint16_t aPort, const std::string& aFolder) {
  TzvWireClient client(aPort, zvWireBenchTimeout);
  if (client.LogIn() != 0) return "log-in failed";
  const TzvBaseID db = zvWireBenchOpenDatabase(client, aFolder);
  if (db == 0) return "the database did not open";
  for (const std::string& sql : {std::string("CREATE TABLE ") + zvRoadBenchOrdTable,
                                 std::string("INSERT INTO ord ") + zvRoadBenchOrdRows,
                                 std::string("CREATE INDEX ord_cust ON ord (cust_id)")}) {
    const TzvWireSqlResult r = zvWireExecSql(client, db, zvUtf8ToString(sql), {}, 3, 600000);
    if (r.Code != 0) return sql + ": " + r.Error;
    client.Send(zvWireObjectID(zvnmStatementClose, r.Statement));
  }
  // The rows are the ones the peer makes: one range's answer checked against its known value (PostgreSQL gives it too).
  int64_t count = 0;
  double sum = 0;
  for (int32_t id = 1; id <= zvRoadBenchRows; ++id)
    if (const int32_t c = static_cast<int32_t>((int64_t{id} * 7919) % 1000); c >= 5 && c <= 14) {
      ++count;
      sum += (id % 1000) / 8.0;
    }
  TzvWireSqlResult r =
      zvWireExecSql(client, db, u"SELECT COUNT(*), SUM(amount) FROM ord WHERE cust_id BETWEEN 5 AND 14", {}, 0, 600000);
  if (r.Code != 0 || r.Dictionary == nullptr) return "the check of ord failed: " + r.Error;
  const auto rows = zvWireReadRows(client, r.Cursor, *r.Dictionary);
  if (rows.size() != 1 || rows[0].size() != 2 || rows[0][0].AsInt64() != count || rows[0][1].AsDouble() != sum)
    return "ord answers another COUNT/SUM than expected (" + std::to_string(count) + ", " + std::to_string(sum) + ")";
  client.Send(zvWireCursorClose(r.Cursor));
  client.Send(zvWireObjectID(zvnmStatementClose, r.Statement));
  client.LogOut();
  return "";
}

// The road server of these runs: its own zvServer (without the secure option) on a temporary folder with both tables
// built and loaded (started on first use, stopped at exit).
struct TzvRoadBenchServer {
  TzvWireBenchServer Server{false};
  TzvWireServerProcess& Process = Server.Process;
  std::string Folder = Server.DatabaseFolder();
  std::string Error = Server.Error;

  TzvRoadBenchServer() {
    if (!Error.empty()) return;
    Error = zvWireBenchBuildTables(Server, {{u"Road", false}, {u"RoadCached", true}});
    if (Error.empty()) Error = zvRoadBenchLoadTables(Process.Port(), Folder, false);
    if (Error.empty()) Error = zvRoadBenchBuildOrders(Process.Port(), Folder);
  }
};

// How a run's clients reach the road: plain TCP to zvServer; the Blowfish/RC4 tunnel, the local-socket, shared-memory
// or HTTPS transport to a zv_wire_server of their own (the executable's work settings carry no tunnel key, socket
// folder or certificate for the benchmark yet).
enum class TzvRoadBenchPath { rbpTcp, rbpTunnel, rbpLocal, rbpShared, rbpHttps };

// The HTTPS road server's certificates, made here at start: a CA trusted in the "ROOT" store of aFolder's "certs",
// the server's certificate (localhost, 127.0.0.1) in "MY" bound to 127.0.0.1:aPort and to SNI "localhost" in the
// HTTP configuration of aFolder's "http"; this process reads the same folders (the client's trust).
std::string zvRoadBenchHttpsCertificates(const std::string& aFolder, uint16_t aPort) {
  std::error_code ec;
  std::filesystem::create_directories(aFolder + "/http", ec);
  std::filesystem::create_directories(aFolder + "/certs", ec);
  if (ec) return "https folder: " + ec.message();
  zvHttpSetConfigFolder(aFolder + "/http");
  zvCertSetRoot(aFolder + "/certs");
  TzvplTestCertOptions ca;
  ca.CommonName = "Zorvane Bench CA";
  ca.IsCa = true;
  const std::unique_ptr<TzvplTestCert> caCert = zvplMakeTestCert(ca);
  TzvplTestCertOptions server;
  server.CommonName = "localhost";
  server.DnsNames = {"localhost"};
  server.IpAddresses = {"127.0.0.1"};
  const std::unique_ptr<TzvplTestCert> serverCert = zvplMakeTestCert(server, caCert.get());
  if (!caCert || !serverCert) return "making the certificates failed";
  TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
  TzvRef<IzvCertContext> c = my->AddCertificate(zvWrapCertContext(serverCert->CertRef()));
  zvCertStorePrivateKey(my, c, serverCert->KeyPem());
  TzvSslCertRegistration::CreateForSni(u"localhost", aPort, c->GetHash(), 1024, u"MY").scrAddOrUpdate();
  TzvSslCertRegistration::CreateForIp(u"127.0.0.1", aPort, c->GetHash(), 1024, u"MY").scrAddOrUpdate();
  zvCertOpenStoreLocalMachine(u"ROOT")->AddCertificate(zvWrapCertContext(caCert->CertRef()));
  return {};
}

// A port of 127.0.0.1 that was free a moment ago.
uint16_t zvRoadBenchFreePort() {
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

// The tunnel's or the local sockets' road server: a zv_wire_server with --secured-key or --socket-folder on a
// temporary folder, both tables loaded over TCP (through the tunnel for the tunnel's server; started on first use,
// stopped at exit).
struct TzvRoadBenchWireServer {
  TzvWireServerProcess Process;
  std::string Folder;
  std::string Error;
  uint16_t HttpsPort = 0;

  explicit TzvRoadBenchWireServer(TzvRoadBenchPath aPath) {
    zvllRegisterCompressors();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvRoadBenchXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      Error = "mkdtemp failed";
      return;
    }
    Folder = pattern;
    std::vector<std::string> args = {"--data", Folder, "--insecure", "--road-table", "Road", "--cached-road-table",
                                     "RoadCached"};
    if (aPath == TzvRoadBenchPath::rbpTunnel) {
      args.insert(args.end(), {"--secured-key", zvRoadBenchTunnelKey});
    } else if (aPath == TzvRoadBenchPath::rbpShared) {
      args.insert(args.end(), {"--shared-memory-folder", Folder + "/shm"});
    } else if (aPath == TzvRoadBenchPath::rbpHttps) {
      HttpsPort = zvRoadBenchFreePort();
      Error = zvRoadBenchHttpsCertificates(Folder + "/https", HttpsPort);
      if (!Error.empty()) return;
      args.insert(args.end(), {"--https-port", std::to_string(HttpsPort), "--https-folder", Folder + "/https"});
    } else {
      args.insert(args.end(), {"--socket-folder", Folder + "/sock", "--computer-name", "bench-host"});
    }
    if (!Process.Start(ZV_WIRE_SERVER, args)) {
      Error = "zv_wire_server: " + Process.Error();
      return;
    }
    Error = zvRoadBenchLoadTables(Process.Port(), Folder, aPath == TzvRoadBenchPath::rbpTunnel);
  }
  ~TzvRoadBenchWireServer() {
    Process.Stop();
    std::error_code ignored;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ignored);
  }
};

// Where a run's clients connect: the port, the data folder and the server's start error.
struct TzvRoadBenchTarget {
  uint16_t Port = 0;
  std::string Folder;
  std::string Error;
  uint16_t HttpsPort = 0;
};

TzvRoadBenchTarget zvRoadBenchServer(TzvRoadBenchPath aPath = TzvRoadBenchPath::rbpTcp) {
  if (aPath == TzvRoadBenchPath::rbpTunnel) {
    static TzvRoadBenchWireServer tunnel(TzvRoadBenchPath::rbpTunnel);
    return {tunnel.Process.Port(), tunnel.Folder, tunnel.Error};
  }
  if (aPath == TzvRoadBenchPath::rbpLocal) {
    static TzvRoadBenchWireServer local(TzvRoadBenchPath::rbpLocal);
    return {local.Process.Port(), local.Folder, local.Error};
  }
  if (aPath == TzvRoadBenchPath::rbpShared) {
    static TzvRoadBenchWireServer shared(TzvRoadBenchPath::rbpShared);
    return {shared.Process.Port(), shared.Folder, shared.Error};
  }
  if (aPath == TzvRoadBenchPath::rbpHttps) {
    static TzvRoadBenchWireServer https(TzvRoadBenchPath::rbpHttps);
    return {https.Process.Port(), https.Folder, https.Error, https.HttpsPort};
  }
  static TzvRoadBenchServer server;
  return {server.Process.Port(), server.Folder, server.Error};
}

// Each benchmark thread's client; nil and a skipped run when the server or the client could not start.
// aPath: plain TCP, the tunnel or the local-socket transport.
std::unique_ptr<TzvWireClient> zvRoadBenchConnect(benchmark::State& aState, bool aCacheable, TzvBaseID& aContext,
                                                  TzvBaseID& aCursor,
                                                  TzvRoadBenchPath aPath = TzvRoadBenchPath::rbpTcp) {
  const TzvRoadBenchTarget server = zvRoadBenchServer(aPath);
  if (!server.Error.empty()) {
    aState.SkipWithError(server.Error.c_str());
    return nullptr;
  }
  std::unique_ptr<TzvWireClient> client;
  if (aPath == TzvRoadBenchPath::rbpLocal) {
    auto* pipes = new TzvNamedPipeTransport();
    pipes->SetServerName(u"wire");
    pipes->SetPort(server.Port);
    pipes->SetSocketFolder(server.Folder + "/sock");
    client = std::make_unique<TzvWireClient>(pipes, zvWireBenchTimeout);
  } else if (aPath == TzvRoadBenchPath::rbpShared) {
    auto* shared = new TzvSharedMemoryTransport();
    shared->SetServerName(u"wire");
    shared->SetPort(server.Port);
    shared->SetSocketFolder(server.Folder + "/shm");
    client = std::make_unique<TzvWireClient>(shared, zvWireBenchTimeout);
  } else if (aPath == TzvRoadBenchPath::rbpHttps) {
    auto* https = new TzvHttpTransport();
    https->SetMode(TzvTransportMode::zvtmSend);
    https->SetServerName(u"Main@127.0.0.1");
    https->SetPort(server.HttpsPort);
    https->ClientConnectAddress = "127.0.0.1";
    client = std::make_unique<TzvWireClient>(https, zvWireBenchTimeout);
  } else {
    client = std::make_unique<TzvWireClient>(server.Port, zvWireBenchTimeout);
    if (aPath == TzvRoadBenchPath::rbpTunnel) client->UseSecuredTransport(zvRoadBenchTunnelKey);
  }
  const std::string error =
      zvRoadBenchOpen(*client, server.Folder, aCacheable ? u"RoadCached" : u"Road", aContext, aCursor);
  if (!error.empty()) {
    aState.SkipWithError(error.c_str());
    return nullptr;
  }
  return client;
}

void zvRoadBenchDisconnect(TzvWireClient& aClient, TzvBaseID aCursor) {
  aClient.Send(zvWireCursorClose(aCursor));
  aClient.LogOut();
  aClient.Disconnect();
}

// 2164: the record for a key of ByID with the client's cache info of it.
TzvWireRequest zvRoadBenchGetForKeyCached(const TzvRoadBenchLayout& aLayout, TzvBaseID aCursor, int32_t aID,
                                          const TzvRecordCacheInfo& aInfo) {
  const std::vector<uint8_t> key = aLayout.Record(aID);
  TzvWirePacked p;
  p.UInt32(aCursor).Int32(1).Int32(0).Byte(1).Byte(1).Word(aLayout.RecordLength).Word(0).Byte(0);
  p.UInt32(static_cast<uint32_t>(aInfo.rciRefNr)).UInt32(static_cast<uint32_t>(aInfo.rciRefNr >> 32));
  p.UInt32(static_cast<uint32_t>(aInfo.rciModifyLSN)).UInt32(static_cast<uint32_t>(aInfo.rciModifyLSN >> 32));
  p.Byte(0).Word(0).Word(static_cast<uint16_t>(key.size())).Raw(key.data(), key.size());
  return {zvnmCursorRecordGetForKeyCached, p.Bytes()};
}

// A cheap generator of the keys to read, one per thread.
struct TzvRoadBenchKeys {
  uint64_t State;
  explicit TzvRoadBenchKeys(int aThread) : State(0x9E3779B97F4A7C15ull * static_cast<uint64_t>(aThread + 1)) {}
  int32_t Next(int32_t aRange) {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return static_cast<int32_t>(State % static_cast<uint64_t>(aRange)) + 1;
  }
};

void zvRoadBenchGetForKey(benchmark::State& state, TzvRoadBenchPath aPath) {
  TzvBaseID context = 0, cursor = 0;
  auto client = zvRoadBenchConnect(state, false, context, cursor, aPath);
  if (client == nullptr) return;
  const TzvRoadBenchLayout& layout = zvRoadBenchLayout(false);
  TzvRoadBenchKeys keys(state.thread_index());
  for (auto _ : state) {
    const TzvWireReply r = client->Send(zvWireCursorRecordGetForKey(cursor, 1, layout.Record(keys.Next(zvRoadBenchRows)),
                                                                    false, layout.RecordLength));
    if (r.Calls != 1 || r.Code != 0) {
      state.SkipWithError(("884 failed: " + std::to_string(r.Code)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  zvRoadBenchDisconnect(*client, cursor);
}

void BM_WireRoadGetForKey(benchmark::State& state) {
  zvRoadBenchGetForKey(state, TzvRoadBenchPath::rbpTcp);
}
BENCHMARK(BM_WireRoadGetForKey)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
// The same point reads over the local-socket transport.
void BM_WireRoadGetForKeyLocal(benchmark::State& state) { zvRoadBenchGetForKey(state, TzvRoadBenchPath::rbpLocal); }
BENCHMARK(BM_WireRoadGetForKeyLocal)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireRoadGetForKeyLocal, BM_WireRoadGetForKey);
// The same point reads over the shared-memory transport.
void BM_WireRoadGetForKeyShared(benchmark::State& state) { zvRoadBenchGetForKey(state, TzvRoadBenchPath::rbpShared); }
BENCHMARK(BM_WireRoadGetForKeyShared)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireRoadGetForKeyShared, BM_WireRoadGetForKey);
ZV_BENCH_PEER(BM_WireRoadGetForKeyShared, BM_WireRoadGetForKeyLocal);

void BM_WireTunnelRoadGetForKey(benchmark::State& state) {
  zvRoadBenchGetForKey(state, TzvRoadBenchPath::rbpTunnel);
}
BENCHMARK(BM_WireTunnelRoadGetForKey)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireTunnelRoadGetForKey, BM_WireRoadGetForKey);
// The same point reads over the HTTPS transport (one POST per message on a kept TLS connection).
void BM_WireHttpsRoadGetForKey(benchmark::State& state) { zvRoadBenchGetForKey(state, TzvRoadBenchPath::rbpHttps); }
BENCHMARK(BM_WireHttpsRoadGetForKey)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireHttpsRoadGetForKey, BM_WireRoadGetForKey);

void BM_WireRoadGetForKeyWarmCache(benchmark::State& state) {
  TzvBaseID context = 0, cursor = 0;
  auto client = zvRoadBenchConnect(state, true, context, cursor);
  if (client == nullptr) return;
  const TzvRoadBenchLayout& layout = zvRoadBenchLayout(true);
  // The client's cache: the first rows, read once without a cache info.
  std::vector<TzvRecordCacheInfo> cache(zvRoadBenchWarmRows + 1);
  for (int32_t id = 1; id <= zvRoadBenchWarmRows; ++id) {
    const TzvWireReply r = client->Send(zvRoadBenchGetForKeyCached(layout, cursor, id, {}));
    std::vector<TzvWireReplyPart> parts;
    if (r.Code != 0 || !zvWireReplyParts(r.Data, parts) || parts.empty() || parts[0].Data.size() < layout.RecordLength) {
      state.SkipWithError(("warming the cache failed: " + std::to_string(r.Code)).c_str());
      zvRoadBenchDisconnect(*client, cursor);
      return;
    }
    cache[static_cast<size_t>(id)] = layout.CacheInfo(parts[0].Data.data());
  }
  TzvRoadBenchKeys keys(state.thread_index());
  for (auto _ : state) {
    const int32_t id = keys.Next(zvRoadBenchWarmRows);
    const TzvWireReply r = client->Send(zvRoadBenchGetForKeyCached(layout, cursor, id, cache[static_cast<size_t>(id)]));
    // The answer of a valid cache: result 2 in the first part and the 16 bytes.
    if (r.Calls != 1 || r.Code != 0 || r.Data.size() < 12 || zvReadUInt32LE(r.Data.data() + 8) != 2) {
      state.SkipWithError(("2164 did not answer from the cache: " + std::to_string(r.Code)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  zvRoadBenchDisconnect(*client, cursor);
}
BENCHMARK(BM_WireRoadGetForKeyWarmCache)->Threads(1)->Threads(16)->UseRealTime();

// The road table as it was loaded, for the runs after a changing one: the rows the inserting runs added (IDs from
// zvRoadBenchInsertBase on) taken out, the names the UPDATE line set put back (the scans count the loaded rows, the
// hash join pairs the names). Called after the timed loop; google benchmark's threads leave the loop together, so the
// first thread does it alone when every change of the run is committed.
void zvRoadBenchPutBack(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  const TzvRoadBenchTarget server = zvRoadBenchServer();
  if (!server.Error.empty()) return;
  TzvWireClient client(server.Port, zvWireBenchTimeout);
  std::string error;
  const TzvBaseID db = client.LogIn() == 0 ? zvWireBenchOpenDatabase(client, server.Folder) : 0;
  if (db == 0) error = "the database did not open";
  for (const std::string& sql : {"DELETE FROM Road WHERE ID >= " + std::to_string(zvRoadBenchInsertBase),
                                 std::string("UPDATE Road SET Name = 'N' || CAST(ID AS VARCHAR(12)) WHERE Name = 'U'")}) {
    if (!error.empty()) break;
    const TzvWireSqlResult r = zvWireExecSql(client, db, zvUtf8ToString(sql), {}, 0, 600000);
    if (r.Code != 0) error = sql + ": " + r.Error;
    client.Send(zvWireObjectID(zvnmStatementClose, r.Statement));
  }
  if (error.empty()) {
    // The loaded rows (IDs 1 .. zvRoadBenchRows, unique) with their loaded names, and no others.
    TzvWireSqlResult r = zvWireExecSql(client, db,
                                       u"SELECT COUNT(*), MAX(ID), SUM(CASE WHEN Name = 'N' || CAST(ID AS VARCHAR(12)) "
                                       u"THEN 1 ELSE 0 END) FROM Road",
                                       {}, 0, 600000);
    const auto rows = r.Code == 0 && r.Dictionary != nullptr ? zvWireReadRows(client, r.Cursor, *r.Dictionary)
                                                             : std::vector<std::vector<TzvVariant>>{};
    if (rows.size() != 1 || rows[0].size() != 3 ||
        std::any_of(rows[0].begin(), rows[0].end(), [](const TzvVariant& v) { return v.AsInt64() != zvRoadBenchRows; }))
      error = r.Code != 0 ? "the check of the table failed: " + r.Error : "the table does not hold the loaded rows";
    if (r.Cursor != 0) client.Send(zvWireCursorClose(r.Cursor));
    client.Send(zvWireObjectID(zvnmStatementClose, r.Statement));
  }
  client.LogOut();
  if (!error.empty()) state.SkipWithError(("putting the road table back failed: " + error).c_str());
}

// One insert in a transaction of its own: start (fail-safe or not), 817, commit.
void zvRoadBenchInserts(benchmark::State& state, bool aFailSafe) {
  TzvBaseID context = 0, cursor = 0;
  auto client = zvRoadBenchConnect(state, false, context, cursor);
  if (client == nullptr) return;
  const TzvRoadBenchLayout& layout = zvRoadBenchLayout(false);
  static std::atomic<int32_t> runs{0};
  const int32_t run = runs.fetch_add(1);
  int32_t next = zvRoadBenchInsertBase + run * 1000000;
  const TzvWireRequest start = zvWireTransContextStart(zvnmTransContextTransactionStart, context, aFailSafe, false);
  const TzvWireRequest commit = zvWireObjectID(zvnmTransContextTransactionCommit, context);
  for (auto _ : state) {
    TzvWireReply r = client->Send(start);
    if (r.Code == 0) r = client->Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, layout.Record(next++)));
    if (r.Code == 0) r = client->Send(commit);
    if (r.Calls != 1 || r.Code != 0) {
      state.SkipWithError(("insert failed: " + std::to_string(r.Code)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  zvRoadBenchDisconnect(*client, cursor);
  zvRoadBenchPutBack(state);
}

void BM_WireRoadInsert(benchmark::State& state) {
  zvRoadBenchInserts(state, false);
}
BENCHMARK(BM_WireRoadInsert)->Threads(1)->Threads(16)->UseRealTime();

void BM_WireRoadInsertFailSafe(benchmark::State& state) {
  zvRoadBenchInserts(state, true);
}
BENCHMARK(BM_WireRoadInsertFailSafe)->Threads(1)->Threads(16)->UseRealTime();

// Reads every value of a road record as a client program would: the ID, the name's characters up to its end, and
// for the other fields their NULL state (their first byte when set); answers a checksum.
int64_t zvRoadBenchTouchRecord(const TzvFieldsDescriptor& aFields, int32_t aFieldCount, const uint8_t* aRecord) {
  int64_t sum = 0;
  for (int32_t i = 0; i < aFieldCount; ++i) {
    const void* value = nullptr;
    int32_t size = 0;
    TzvFieldType type{};
    if (!aFields.GetRecordFieldForFilter(i, aRecord, value, size, type)) {
      ++sum;
      continue;
    }
    const auto* p = static_cast<const uint8_t*>(value);
    if (type == TzvFieldType::zvtInt32) {
      sum += zvReadInt32LE(p);
    } else if (type == TzvFieldType::zvtWideString) {
      int32_t n = 0;
      while (n + 1 < size && (p[n] | p[n + 1]) != 0)
        n += 2;
      sum += n;
    } else {
      sum += p[0];
    }
  }
  return sum;
}

// How a scan asks for its batches: aCutoff bytes or aMaxRecords records per batch (-1: no limit), aWindow batch
// requests in flight.
struct TzvRoadBenchScanShape {
  int32_t Cutoff = -1;
  int32_t MaxRecords = zvRoadBenchScanBatch;
  size_t Window = 1;
};

// Byte-sized batches with several in flight; ZV_BENCH_SCAN_CUTOFF (bytes) and ZV_BENCH_SCAN_WINDOW change them. 256 KB
// and two in flight gave the least time and CPU of the shapes tried (16 KB to 256 KB, one to four in flight).
TzvRoadBenchScanShape zvRoadBenchStreamShape() {
  TzvRoadBenchScanShape shape{256 * 1024, -1, 2};
  if (const char* v = std::getenv("ZV_BENCH_SCAN_CUTOFF"); v != nullptr && *v != 0) shape.Cutoff = std::atoi(v);
  if (const char* v = std::getenv("ZV_BENCH_SCAN_WINDOW"); v != nullptr && *v != 0)
    shape.Window = static_cast<size_t>(std::max(1, std::atoi(v)));
  return shape;
}

// A full scan of the road table by 901 batches, every value of every record read in place; the rows seen.
void zvRoadBenchScan(benchmark::State& state, TzvRoadBenchPath aPath,
                     const TzvRoadBenchScanShape& aShape = zvRoadBenchStreamShape()) {
  TzvBaseID context = 0, cursor = 0;
  auto client = zvRoadBenchConnect(state, false, context, cursor, aPath);
  if (client == nullptr) return;
  const TzvRoadBenchLayout& layout = zvRoadBenchLayout(false);
  const TzvFieldsDescriptor& fields = *layout.Dict->FieldsDescriptor();
  const int32_t fieldCount = fields.FieldCount();
  int64_t rows = 0, sum = 0;
  for (auto _ : state) {
    int64_t seen = 0;
    bool ended = false;
    std::string error;
    const TzvResult sent = zvWireScanBatches(
        *client, cursor, aShape.Cutoff, aShape.MaxRecords, aShape.Window, [&](const TzvWireReplyView& aReply) {
          TzvWireBatchHeader header;
          if (aReply.Code != 0 || !zvWireBatchRecords(aReply.Data, aReply.Size, layout.RecordLength, header,
                                                      [&](const uint8_t* aRecord) {
                                                        sum += zvRoadBenchTouchRecord(fields, fieldCount, aRecord);
                                                      })) {
            if (error.empty()) error = "901 failed: " + std::to_string(aReply.Code);
            return false;
          }
          if (ended && header.Count != 0 && error.empty()) error = "a batch came after the end";
          seen += header.Count;
          if (header.Count == 0 || header.InnerError == zvRoadBenchAtEnd) ended = true;
          return !ended;
        });
    if (sent != 0 && error.empty()) error = "the connection was lost";
    if (error.empty() && seen != zvRoadBenchRows) error = "the scan saw " + std::to_string(seen) + " rows";
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    rows += seen;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(rows);
  zvRoadBenchDisconnect(*client, cursor);
}

void BM_WireRoadScan(benchmark::State& state) {
  zvRoadBenchScan(state, TzvRoadBenchPath::rbpTcp);
}
BENCHMARK(BM_WireRoadScan)->Threads(1)->Threads(16)->UseRealTime();
// The scan as the client asked before: batches of 1,000 records, one request at a time.
void BM_WireRoadScanByCount(benchmark::State& state) {
  zvRoadBenchScan(state, TzvRoadBenchPath::rbpTcp, TzvRoadBenchScanShape{});
}
BENCHMARK(BM_WireRoadScanByCount)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireRoadScan, BM_WireRoadScanByCount);
void BM_WireRoadScanLocal(benchmark::State& state) { zvRoadBenchScan(state, TzvRoadBenchPath::rbpLocal); }
BENCHMARK(BM_WireRoadScanLocal)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireRoadScanLocal, BM_WireRoadScan);
void BM_WireRoadScanShared(benchmark::State& state) { zvRoadBenchScan(state, TzvRoadBenchPath::rbpShared); }
BENCHMARK(BM_WireRoadScanShared)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireRoadScanShared, BM_WireRoadScan);
ZV_BENCH_PEER(BM_WireRoadScanShared, BM_WireRoadScanLocal);

void BM_WireTunnelRoadScan(benchmark::State& state) {
  zvRoadBenchScan(state, TzvRoadBenchPath::rbpTunnel);
}
BENCHMARK(BM_WireTunnelRoadScan)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireTunnelRoadScan, BM_WireRoadScan);
void BM_WireHttpsRoadScan(benchmark::State& state) { zvRoadBenchScan(state, TzvRoadBenchPath::rbpHttps); }
BENCHMARK(BM_WireHttpsRoadScan)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireHttpsRoadScan, BM_WireRoadScan);

#ifdef ZV_BENCH_HAVE_LIBPQ
bool zvRoadBenchPgOk(PGresult* aResult, ExecStatusType aStatus = PGRES_COMMAND_OK) {
  const bool ok = PQresultStatus(aResult) == aStatus;
  PQclear(aResult);
  return ok;
}

// The peer's table, made and loaded once; an empty text when it is there.
std::string zvRoadBenchPgTable(const char* aInfo) {
  static const std::string error = [aInfo]() -> std::string {
    PGconn* conn = PQconnectdb(aInfo);
    std::string e;
    if (PQstatus(conn) != CONNECTION_OK) {
      e = std::string("PostgreSQL unavailable: ") + PQerrorMessage(conn);
    } else if (!zvRoadBenchPgOk(PQexec(conn, "DROP TABLE IF EXISTS road")) ||
               !zvRoadBenchPgOk(PQexec(conn, "CREATE TABLE road (id integer PRIMARY KEY, name varchar(20), "
                                             "amount numeric(18,4), body bytea)")) ||
               !zvRoadBenchPgOk(PQexec(conn, ("INSERT INTO road SELECT g, 'N' || g, NULL, NULL FROM "
                                              "generate_series(1, " + std::to_string(zvRoadBenchRows) + ") g")
                                                 .c_str())) ||
               !zvRoadBenchPgOk(PQexec(conn, "VACUUM ANALYZE road")) ||
               !zvRoadBenchPgOk(PQexec(conn, "DROP TABLE IF EXISTS ord")) ||
               !zvRoadBenchPgOk(PQexec(conn, (std::string("CREATE TABLE ") + zvRoadBenchOrdTable).c_str())) ||
               !zvRoadBenchPgOk(PQexec(conn, (std::string("INSERT INTO ord ") + zvRoadBenchOrdRows).c_str())) ||
               !zvRoadBenchPgOk(PQexec(conn, "CREATE INDEX ord_cust ON ord (cust_id)")) ||
               !zvRoadBenchPgOk(PQexec(conn, "VACUUM ANALYZE ord"))) {
      e = std::string("PostgreSQL: making the table failed: ") + PQerrorMessage(conn);
    }
    PQfinish(conn);
    return e;
  }();
  return error;
}

// A connection of the peer with the road table there and aStatements prepared; nil and a skipped run otherwise.
// aOtherInfo: nil for the peer's TCP connection string, else the variable naming another way to the same cluster
// (ZV_BENCH_PG_SOCKET its Unix socket, ZV_BENCH_PG_TLS TCP with sslmode=require; scripts/bench.sh sets both).
PGconn* zvRoadBenchPgConnect(benchmark::State& aState,
                             const std::vector<std::pair<const char*, const char*>>& aStatements,
                             const char* aOtherInfo = nullptr) {
  std::string error;
  const char* info = zvWireBenchPeerConnInfo(error);
  if (info != nullptr && aOtherInfo != nullptr) {
    info = std::getenv(aOtherInfo);
    if (info == nullptr || *info == 0) {
      aState.SkipWithError((std::string("PostgreSQL unavailable this way: ") + aOtherInfo + " is not set").c_str());
      return nullptr;
    }
    if (!(error = zvRoadBenchPgTable(zvWireBenchPeerConnInfo(error))).empty()) {
      aState.SkipWithError(error.c_str());
      return nullptr;
    }
  }
  if (info == nullptr || !(error = zvRoadBenchPgTable(info)).empty()) {
    aState.SkipWithError(error.c_str());
    return nullptr;
  }
  PGconn* conn = PQconnectdb(info);
  if (PQstatus(conn) != CONNECTION_OK) {
    aState.SkipWithError((std::string("PostgreSQL unavailable: ") + PQerrorMessage(conn)).c_str());
    PQfinish(conn);
    return nullptr;
  }
  for (const auto& [name, text] : aStatements)
    if (!zvRoadBenchPgOk(PQprepare(conn, name, text, 0, nullptr))) {
      aState.SkipWithError((std::string("PQprepare failed: ") + PQerrorMessage(conn)).c_str());
      PQfinish(conn);
      return nullptr;
    }
  return conn;
}

// The peer's road table as it was loaded, as zvRoadBenchPutBack does for ours, and vacuumed (the deleted rows lie at
// the end of its heap, which the vacuum cuts off).
void zvRoadBenchPgPutBack(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  PGconn* conn = zvRoadBenchPgConnect(state, {});
  if (conn == nullptr) return;
  const std::string remove = "DELETE FROM road WHERE id >= " + std::to_string(zvRoadBenchInsertBase);
  bool ok = true;
  for (const char* sql : {remove.c_str(), "UPDATE road SET name = 'N' || id WHERE name = 'U'", "VACUUM road"})
    ok = ok && zvRoadBenchPgOk(PQexec(conn, sql));
  if (ok) {
    // The loaded rows with their loaded names, and no others (as ours is checked).
    PGresult* r = PQexec(conn, "SELECT count(*), max(id), sum(CASE WHEN name = 'N' || id THEN 1 ELSE 0 END) FROM road");
    ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    for (int column = 0; ok && column < 3; ++column)
      ok = std::strtol(PQgetvalue(r, 0, column), nullptr, 10) == zvRoadBenchRows;
    PQclear(r);
  }
  if (!ok) state.SkipWithError((std::string("putting the road table back failed: ") + PQerrorMessage(conn)).c_str());
  PQfinish(conn);
}

bool zvRoadBenchPgExec(PGconn* aConn, const char* aName, int32_t aParam, ExecStatusType aStatus) {
  const std::string text = std::to_string(aParam);
  const char* values[1] = {text.c_str()};
  return zvRoadBenchPgOk(PQexecPrepared(aConn, aName, aParam != 0 ? 1 : 0, aParam != 0 ? values : nullptr, nullptr,
                                        nullptr, 0),
                         aStatus);
}
#endif

void zvRoadBenchPgSelectByKey(benchmark::State& state, const char* aOtherInfo) {
#ifdef ZV_BENCH_HAVE_LIBPQ
  PGconn* conn =
      zvRoadBenchPgConnect(state, {{"get", "SELECT id, name, amount, body FROM road WHERE id = $1"}}, aOtherInfo);
  if (conn == nullptr) return;
  TzvRoadBenchKeys keys(state.thread_index());
  for (auto _ : state)
    if (!zvRoadBenchPgExec(conn, "get", keys.Next(zvRoadBenchRows), PGRES_TUPLES_OK)) {
      state.SkipWithError("SELECT failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
  PQfinish(conn);
#else
  (void)aOtherInfo;
  state.SkipWithError("PostgreSQL unavailable: built without libpq");
#endif
}
void BM_PeerPgSelectByKey(benchmark::State& state) { zvRoadBenchPgSelectByKey(state, nullptr); }
BENCHMARK(BM_PeerPgSelectByKey)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
void BM_PeerPgSelectByKeySocket(benchmark::State& state) { zvRoadBenchPgSelectByKey(state, "ZV_BENCH_PG_SOCKET"); }
BENCHMARK(BM_PeerPgSelectByKeySocket)->Threads(1)->Threads(16)->UseRealTime();
void BM_PeerPgSelectByKeyTls(benchmark::State& state) { zvRoadBenchPgSelectByKey(state, "ZV_BENCH_PG_TLS"); }
BENCHMARK(BM_PeerPgSelectByKeyTls)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireHttpsRoadGetForKey, BM_PeerPgSelectByKeyTls);
ZV_BENCH_PEER(BM_WireRoadGetForKeyLocal, BM_PeerPgSelectByKeySocket);
ZV_BENCH_PEER(BM_WireRoadGetForKeyShared, BM_PeerPgSelectByKeySocket);
ZV_BENCH_PEER(BM_WireRoadGetForKey, BM_PeerPgSelectByKey);
ZV_BENCH_PEER(BM_WireTunnelRoadGetForKey, BM_PeerPgSelectByKey);
ZV_BENCH_PEER(BM_WireRoadGetForKeyWarmCache, BM_PeerPgSelectByKey);

#ifdef ZV_BENCH_HAVE_LIBPQ
void zvRoadBenchPgInserts(benchmark::State& state, bool aSynchronous) {
  PGconn* conn = zvRoadBenchPgConnect(
      state, {{"begin", "BEGIN"},
              {"insert",
               "INSERT INTO road (id, name, amount, body) VALUES ($1::integer, 'N' || $1::integer, NULL, NULL)"},
              {"commit", "COMMIT"}});
  if (conn == nullptr) return;
  if (!zvRoadBenchPgOk(PQexec(conn, aSynchronous ? "SET synchronous_commit = on" : "SET synchronous_commit = off"))) {
    state.SkipWithError("SET synchronous_commit failed");
    PQfinish(conn);
    return;
  }
  static std::atomic<int32_t> runs{0};
  const int32_t run = runs.fetch_add(1);
  int32_t next = zvRoadBenchInsertBase + run * 1000000;
  for (auto _ : state)
    if (!zvRoadBenchPgExec(conn, "begin", 0, PGRES_COMMAND_OK) ||
        !zvRoadBenchPgExec(conn, "insert", next++, PGRES_COMMAND_OK) ||
        !zvRoadBenchPgExec(conn, "commit", 0, PGRES_COMMAND_OK)) {
      state.SkipWithError((std::string("INSERT failed: ") + PQerrorMessage(conn)).c_str());
      break;
    }
  state.SetItemsProcessed(state.iterations());
  PQfinish(conn);
  zvRoadBenchPgPutBack(state);
}
#endif

void BM_PeerPgInsertAsync(benchmark::State& state) {
#ifdef ZV_BENCH_HAVE_LIBPQ
  zvRoadBenchPgInserts(state, false);
#else
  state.SkipWithError("PostgreSQL unavailable: built without libpq");
#endif
}
BENCHMARK(BM_PeerPgInsertAsync)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireRoadInsert, BM_PeerPgInsertAsync);

void BM_PeerPgInsertSync(benchmark::State& state) {
#ifdef ZV_BENCH_HAVE_LIBPQ
  zvRoadBenchPgInserts(state, true);
#else
  state.SkipWithError("PostgreSQL unavailable: built without libpq");
#endif
}
BENCHMARK(BM_PeerPgInsertSync)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireRoadInsertFailSafe, BM_PeerPgInsertSync);

void zvRoadBenchPgCursorFetch(benchmark::State& state, const char* aOtherInfo) {
#ifdef ZV_BENCH_HAVE_LIBPQ
  PGconn* conn = zvRoadBenchPgConnect(state, {}, aOtherInfo);
  if (conn == nullptr) return;
  const std::string fetch = "FETCH " + std::to_string(zvRoadBenchScanBatch) + " FROM scan";
  int64_t rows = 0, sum = 0;
  for (auto _ : state) {
    bool ok = zvRoadBenchPgOk(PQexec(conn, "BEGIN")) &&
              zvRoadBenchPgOk(PQexec(conn, "DECLARE scan NO SCROLL CURSOR FOR SELECT id, name, amount, body FROM road"));
    int64_t seen = 0;
    while (ok) {
      PGresult* r = PQexec(conn, fetch.c_str());
      ok = PQresultStatus(r) == PGRES_TUPLES_OK;
      const int n = ok ? PQntuples(r) : 0;
      // Every value read, as the road's scan reads its records: the id, the name's length, the others' NULL state.
      const int columns = ok ? PQnfields(r) : 0;
      for (int row = 0; row < n; ++row) {
        for (int column = 0; column < columns; ++column) {
          if (PQgetisnull(r, row, column)) {
            ++sum;
          } else if (column == 0) {
            sum += std::strtol(PQgetvalue(r, row, column), nullptr, 10);
          } else if (column == 1) {
            sum += PQgetlength(r, row, column);
          } else {
            sum += static_cast<uint8_t>(PQgetvalue(r, row, column)[0]);
          }
        }
      }
      PQclear(r);
      seen += n;
      if (n == 0) break;
    }
    ok = ok && zvRoadBenchPgOk(PQexec(conn, "CLOSE scan")) && zvRoadBenchPgOk(PQexec(conn, "COMMIT"));
    if (!ok || seen < zvRoadBenchRows) {
      state.SkipWithError((std::string("the cursor scan failed: ") + PQerrorMessage(conn)).c_str());
      break;
    }
    rows += seen;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(rows);
  PQfinish(conn);
#else
  (void)aOtherInfo;
  state.SkipWithError("PostgreSQL unavailable: built without libpq");
#endif
}
void BM_PeerPgCursorFetch(benchmark::State& state) { zvRoadBenchPgCursorFetch(state, nullptr); }
BENCHMARK(BM_PeerPgCursorFetch)->Threads(1)->Threads(16)->UseRealTime();
void BM_PeerPgCursorFetchSocket(benchmark::State& state) { zvRoadBenchPgCursorFetch(state, "ZV_BENCH_PG_SOCKET"); }
BENCHMARK(BM_PeerPgCursorFetchSocket)->Threads(1)->Threads(16)->UseRealTime();
void BM_PeerPgCursorFetchTls(benchmark::State& state) { zvRoadBenchPgCursorFetch(state, "ZV_BENCH_PG_TLS"); }
BENCHMARK(BM_PeerPgCursorFetchTls)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireHttpsRoadScan, BM_PeerPgCursorFetchTls);
ZV_BENCH_PEER(BM_WireRoadScanLocal, BM_PeerPgCursorFetchSocket);
ZV_BENCH_PEER(BM_WireRoadScanShared, BM_PeerPgCursorFetchSocket);
ZV_BENCH_PEER(BM_WireRoadScan, BM_PeerPgCursorFetch);
ZV_BENCH_PEER(BM_WireTunnelRoadScan, BM_PeerPgCursorFetch);

// ---- SQL over the wire: point select and a 1% range on the road table ----------------------------------------------
// Each client allocates and prepares its SELECT once (577, 1025) and executes it per round (1026), reads its record
// batches (901, sized by bytes) and closes the result cursor, the close written ahead of the next round's execute in
// the same send (ZV_BENCH_CLOSE_AT_ONCE=1: its own exchange); the key (the range's first key) is the client's next one
// every round, set as parameters written ahead of the execute in the same send (the "Fixed" lines: written into the
// text once, the same rows every round). PostgreSQL: the same SELECTs prepared (PQprepare) with the key as a parameter.
// Figures (release, shared machine at load 11, 2026-12-14), ours / PostgreSQL: point select 13 x at 1 client (1.09 ms
// against 84 us), 35 x at 16; 1% range 15 x at 1 client (5.4 ms against 0.36 ms), 33 x at 16.

constexpr int32_t zvRoadBenchSqlRange = zvRoadBenchRows / 100;

// Logs aClient in on the road server and opens its database; the database, or 0 with the run skipped.
TzvBaseID zvRoadBenchSqlOpen(benchmark::State& state, TzvWireClient& aClient, const std::string& aFolder) {
  if (aClient.LogIn() != 0) {
    state.SkipWithError("log-in failed");
    return 0;
  }
  const TzvBaseID db = zvWireBenchOpenDatabase(aClient, aFolder);
  if (db == 0) state.SkipWithError("the database did not open");
  return db;
}

TzvBaseID zvRoadBenchSqlPrepare(benchmark::State& state, TzvWireClient& aClient, const std::string& aFolder,
                                const std::string& aSql) {
  const TzvBaseID db = zvRoadBenchSqlOpen(state, aClient, aFolder);
  if (db == 0) return 0;
  const TzvWireReply r = aClient.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, db, zvWireBenchTimeout));
  if (r.Code != 0 || r.Data.size() < 4) {
    state.SkipWithError(("577 failed: " + std::to_string(r.Code)).c_str());
    return 0;
  }
  const TzvBaseID statement = zvReadUInt32LE(r.Data.data());
  if (const uint32_t code = aClient.Send(zvWireStatementPrepare(statement, -1, zvUtf8ToString(aSql))).Code) {
    state.SkipWithError(("1025 failed: " + std::to_string(code)).c_str());
    return 0;
  }
  return statement;
}

// ZV_BENCH_CLOSE_AT_ONCE=1: a result cursor's close is its own exchange, as before the close went with the next
// request (three exchanges per SELECT instead of two).
bool zvRoadBenchCloseAtOnce() {
  static const bool atOnce = [] {
    const char* v = std::getenv("ZV_BENCH_CLOSE_AT_ONCE");
    return v != nullptr && *v == '1';
  }();
  return atOnce;
}

// Whether every request that went ahead of aReply's (a result cursor's close) was answered with 0.
bool zvRoadBenchAheadOk(const TzvWireReply& aReply) {
  return std::all_of(aReply.Ahead.begin(), aReply.Ahead.end(),
                     [](const TzvWireReply& r) { return r.Calls == 1 && r.Code == 0; });
}

// The SQL lines' record batches are sized by bytes (any record count): a 1% range of the road table (about 100 KB)
// comes in one batch, which also tells that the result ended. ZV_BENCH_BATCH_RECORDS=1: 1,000 records a batch, as
// before (a result of exactly 1,000 rows then takes one more read to learn its end).
constexpr int32_t zvRoadBenchSqlBatchBytes = 256 * 1024;
bool zvRoadBenchBatchByRecords() {
  static const bool records = [] {
    const char* v = std::getenv("ZV_BENCH_BATCH_RECORDS");
    return v != nullptr && *v == '1';
  }();
  return records;
}
int32_t zvRoadBenchBatchCutoff() { return zvRoadBenchBatchByRecords() ? -1 : zvRoadBenchSqlBatchBytes; }
int32_t zvRoadBenchBatchCount() { return zvRoadBenchBatchByRecords() ? zvRoadBenchScanBatch : -1; }

// The records of a batch stream (901's reply data) and whether it is the result's last; -1 when malformed.
int64_t zvRoadBenchBatchRecords(const uint8_t* aData, size_t aSize, bool& aLast) {
  if (aSize < 8) return -1;
  const uint32_t count = zvReadUInt32LE(aData + 4);
  aLast = count == 0 || zvReadUInt32LE(aData) == zvRoadBenchAtEnd;
  return count;
}

// A result cursor's batch read (901) from its start (aFirst) or on.
TzvWireRequest zvRoadBenchBatchRead(TzvBaseID aCursor, bool aFirst) {
  return zvWireCursorRecordGetBatch2(aCursor, zvRoadBenchBatchCutoff(), zvRoadBenchBatchCount(),
                                     aFirst ? zvRoadBenchSetToBegin : 0);
}

// Reads a result cursor's rows to the end in batches (901), the first one's reply aFirst when given (it went with the
// execution), and closes it (1023) unless aClose is false; the close goes with the client's next request (SendLater)
// unless ZV_BENCH_CLOSE_AT_ONCE; the rows read.
int64_t zvRoadBenchReadAndClose(TzvWireClient& aClient, TzvBaseID aCursor, const TzvWireReply* aFirst = nullptr,
                                bool aClose = true) {
  int64_t seen = 0;
  for (bool first = true;; first = false) {
    TzvWireReply read;
    const TzvWireReply& batch =
        first && aFirst != nullptr ? *aFirst : (read = aClient.Send(zvRoadBenchBatchRead(aCursor, first)));
    bool last = true;
    const int64_t count = batch.Code == 0 ? zvRoadBenchBatchRecords(batch.Data.data(), batch.Data.size(), last) : -1;
    if (count < 0) break;
    seen += count;
    if (last) break;
  }
  if (!aClose) return seen;
  if (zvRoadBenchCloseAtOnce())
    aClient.Send(zvWireCursorClose(aCursor));
  else
    aClient.SendLater(zvWireCursorClose(aCursor));
  return seen;
}

// ZV_BENCH_READ_APART=1: an execution's first batch read is an exchange of its own, as before the client wrote it
// with the execution (two exchanges per prepared SELECT instead of one).
bool zvRoadBenchReadApart() {
  static const bool apart = [] {
    const char* v = std::getenv("ZV_BENCH_READ_APART");
    return v != nullptr && *v == '1';
  }();
  return apart;
}

// The result cursor of an execute-direct reply (578), or 0: the phase byte, then the prepare, set-parameters and
// execute streams, each behind its 32-bit length; the execute stream starts with the result cursor's handle.
uint32_t zvRoadBenchDirectCursor(const TzvWireReply& aReply) {
  size_t at = 1;
  for (int32_t skip = 0; skip < 2 && aReply.Code == 0 && at + 4 <= aReply.Data.size(); ++skip)
    at += 4 + zvReadUInt32LE(aReply.Data.data() + at);
  return aReply.Code == 0 && !aReply.Data.empty() && aReply.Data[0] == 5 && at + 8 <= aReply.Data.size()
             ? zvReadUInt32LE(aReply.Data.data() + at + 4)
             : 0;
}

// aSql prepared once and executed per round; with aParams, the values it gives are set as the statement's Int32
// parameters in the same send as each execution (1027 written ahead of 1026: one exchange, as a bound execution).
void zvRoadBenchSql(benchmark::State& state, const std::string& aSql, int64_t aRowsPerRound,
                    const std::function<void(std::vector<int32_t>&)>& aParams = {}) {
  const TzvRoadBenchTarget server = zvRoadBenchServer();
  if (!server.Error.empty()) {
    state.SkipWithError(server.Error.c_str());
    return;
  }
  TzvWireClient client(server.Port, zvWireBenchTimeout);
  const TzvBaseID statement = zvRoadBenchSqlPrepare(state, client, server.Folder, aSql);
  if (statement == 0) return;
  TzvWireReply r;
  int64_t rows = 0;
  // The first batch read goes with the execution once the server gives the result the last one's handle (one
  // exchange), unless ZV_BENCH_READ_APART.
  TzvWireResultRounds rounds(client, statement);
  const bool apart = zvRoadBenchReadApart();
  const auto firstRead = [](TzvBaseID aCursor) { return zvRoadBenchBatchRead(aCursor, true); };
  // The replies are written into these two at every round, and the parameters' values and request into these two,
  // each keeping its room (as a client keeps its buffers).
  TzvWireReply first;
  std::vector<int32_t> values;
  TzvWireRequest params;
  for (auto _ : state) {
    if (aParams) {
      values.clear();
      aParams(values);
      zvWireStatementSetInt32ParamsInto(params, statement, values.data(), values.size());
      client.SendLater(params);
    }
    if (apart)
      r = client.Send(zvWireStatementExec(statement, 0));
    else
      rounds.Execute(0, firstRead, r, first);
    const TzvBaseID cursor =
        r.Code == 0 && r.Data.size() >= 4 ? static_cast<TzvBaseID>(zvReadInt32LE(r.Data.data())) : 0;
    if (cursor == 0 || !zvRoadBenchAheadOk(r)) {
      state.SkipWithError(("1026, its parameters or the last close failed: " + std::to_string(r.Code)).c_str());
      break;
    }
    const int64_t seen = zvRoadBenchReadAndClose(client, cursor, apart ? nullptr : &first, apart);
    if (!apart) rounds.Close(!zvRoadBenchCloseAtOnce());
    if (seen != aRowsPerRound) {
      state.SkipWithError(("the SELECT gave " + std::to_string(seen) + " rows").c_str());
      break;
    }
    rows += seen;
  }
  if (!apart) state.counters["missed"] = static_cast<double>(rounds.Missed());
  benchmark::DoNotOptimize(rows);
  state.SetItemsProcessed(state.iterations());
  client.Send(zvWireObjectID(zvnmStatementClose, statement));
  client.LogOut();
}

// The key is the client's next one every round, bound as a parameter (as PostgreSQL's line binds it).
void BM_WireSqlPointSelect(benchmark::State& state) {
  auto keys = std::make_shared<TzvRoadBenchKeys>(state.thread_index());
  zvRoadBenchSql(state, "SELECT ID, Name, Amount, Body FROM Road WHERE ID = ?", 1,
                 [keys](std::vector<int32_t>& aValues) { aValues.push_back(keys->Next(zvRoadBenchRows)); });
}
BENCHMARK(BM_WireSqlPointSelect)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
// The former form: the key written into the text, the same row every round.
void BM_WireSqlPointSelectFixed(benchmark::State& state) {
  const int32_t key = TzvRoadBenchKeys(state.thread_index()).Next(zvRoadBenchRows);
  zvRoadBenchSql(state, "SELECT ID, Name, Amount, Body FROM Road WHERE ID = " + std::to_string(key), 1);
}
BENCHMARK(BM_WireSqlPointSelectFixed)->Threads(1)->UseRealTime();
// W1 sent as text per round through execute-direct (578): a statement and a result table of its own per request, so
// the result table's making and freeing are in every round (against PostgreSQL's prepared point select).
void zvRoadBenchSqlDirect(benchmark::State& state, const std::string& aSql, int64_t aRowsPerRound);
void BM_WireSqlPointSelectDirect(benchmark::State& state) {
  const int32_t key = TzvRoadBenchKeys(state.thread_index()).Next(zvRoadBenchRows);
  zvRoadBenchSqlDirect(state, "SELECT ID, Name, Amount, Body FROM Road WHERE ID = " + std::to_string(key), 1);
}
BENCHMARK(BM_WireSqlPointSelectDirect)->Threads(1)->Threads(8)->UseRealTime();
// The range's first key is the client's next one every round, bound as parameters (PostgreSQL binds it the same way).
void BM_WireSqlRange1Percent(benchmark::State& state) {
  auto keys = std::make_shared<TzvRoadBenchKeys>(state.thread_index());
  zvRoadBenchSql(state, "SELECT ID, Name, Amount, Body FROM Road WHERE ID >= ? AND ID < ?", zvRoadBenchSqlRange,
                 [keys](std::vector<int32_t>& aValues) {
                   const int32_t first = keys->Next(zvRoadBenchRows - zvRoadBenchSqlRange);
                   aValues.insert(aValues.end(), {first, first + zvRoadBenchSqlRange});
                 });
}
// The former form: the bounds written into the text, prepared once, the same range every round.
void BM_WireSqlRange1PercentFixed(benchmark::State& state) {
  const int32_t first = TzvRoadBenchKeys(state.thread_index()).Next(zvRoadBenchRows - zvRoadBenchSqlRange);
  zvRoadBenchSql(state,
                 "SELECT ID, Name, Amount, Body FROM Road WHERE ID >= " + std::to_string(first) + " AND ID < " +
                     std::to_string(first + zvRoadBenchSqlRange),
                 zvRoadBenchSqlRange);
}
BENCHMARK(BM_WireSqlRange1PercentFixed)->Threads(1)->UseRealTime();
BENCHMARK(BM_WireSqlRange1Percent)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// One prepared SELECT of PostgreSQL executed per round with the parameter aParam answers.
void zvRoadBenchPgSelect(benchmark::State& state, const char* aSql, const std::function<int32_t()>& aParam) {
#ifdef ZV_BENCH_HAVE_LIBPQ
  PGconn* conn = zvRoadBenchPgConnect(state, {{"select", aSql}}, nullptr);
  if (conn == nullptr) return;
  for (auto _ : state)
    if (!zvRoadBenchPgExec(conn, "select", aParam(), PGRES_TUPLES_OK)) {
      state.SkipWithError("SELECT failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
  PQfinish(conn);
#else
  (void)aSql;
  (void)aParam;
  state.SkipWithError("PostgreSQL unavailable: built without libpq");
#endif
}

void BM_PeerPgSelectRange1Percent(benchmark::State& state) {
  TzvRoadBenchKeys keys(state.thread_index());
  zvRoadBenchPgSelect(state, "SELECT id, name, amount, body FROM road WHERE id >= $1 AND id < $1 + 1000",
                      [&keys] { return keys.Next(zvRoadBenchRows - zvRoadBenchSqlRange); });
}
BENCHMARK(BM_PeerPgSelectRange1Percent)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
// The issue's aggregate range (W2): COUNT and SUM over 10 customers' orders (1,000 rows of ord through its cust_id
// index), the first customer the client's next key every round; one row back.
void BM_WireSqlRangeSum(benchmark::State& state) {
  auto keys = std::make_shared<TzvRoadBenchKeys>(state.thread_index());
  zvRoadBenchSql(state, "SELECT COUNT(*), SUM(amount) FROM ord WHERE cust_id BETWEEN ? AND ?", 1,
                 [keys](std::vector<int32_t>& aValues) {
                   const int32_t first = keys->Next(990);
                   aValues.insert(aValues.end(), {first, first + 9});
                 });
}
BENCHMARK(BM_WireSqlRangeSum)->Threads(1)->Threads(8)->UseRealTime();
void BM_PeerPgSelectRangeSum(benchmark::State& state) {
  TzvRoadBenchKeys keys(state.thread_index());
  zvRoadBenchPgSelect(state, "SELECT COUNT(*), SUM(amount) FROM ord WHERE cust_id BETWEEN $1 AND $1 + 9",
                      [&keys] { return keys.Next(990); });
}
BENCHMARK(BM_PeerPgSelectRangeSum)->Threads(1)->Threads(8)->UseRealTime();
ZV_BENCH_PEER(BM_WireSqlRangeSum, BM_PeerPgSelectRangeSum);
ZV_BENCH_PEER(BM_WireSqlPointSelect, BM_PeerPgSelectByKey);
ZV_BENCH_PEER(BM_WireSqlPointSelectDirect, BM_PeerPgSelectByKey);
ZV_BENCH_PEER(BM_WireSqlRange1Percent, BM_PeerPgSelectRange1Percent);
ZV_BENCH_PEER(BM_WireSqlPointSelectFixed, BM_PeerPgSelectByKey);
ZV_BENCH_PEER(BM_WireSqlRange1PercentFixed, BM_PeerPgSelectRange1Percent);

// The grouped road query (WHERE, GROUP BY, ORDER BY; one group, Amount being NULL throughout) over the road table,
// beside the same query prepared with libpq.
void BM_WireSqlGroupedRoad(benchmark::State& state) {
  zvRoadBenchSql(state, "SELECT Amount, COUNT(*) FROM Road WHERE ID > 1 GROUP BY Amount ORDER BY Amount", 1);
}
BENCHMARK(BM_WireSqlGroupedRoad)->Threads(1)->Threads(16)->UseRealTime();

void BM_PeerPgGroupedRoad(benchmark::State& state) {
  zvRoadBenchPgSelect(state, "SELECT amount, count(*) FROM road WHERE id > $1 GROUP BY amount ORDER BY amount",
                      [] { return 1; });
}
BENCHMARK(BM_PeerPgGroupedRoad)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireSqlGroupedRoad, BM_PeerPgGroupedRoad);

// ---- SQL over the wire: single-row INSERT and UPDATE by key, prepared once with one parameter --------------------------
// Each client prepares its statement once (577, 1025) and per round sets the key as an Int32 parameter (1027, format
// 2) and executes it (1026), both written together in one send and answered in order (one exchange: a failed set
// makes the server refuse the execution behind it), each execution its own implicit transaction, checking that one
// row changed. Inserted IDs
// lie above the loaded rows, a range per thread and run; updates rename loaded rows. After each run both sides take the
// inserted rows out and put the names back (outside the timing), so the runs after it read the loaded table.
// PostgreSQL: the same statements prepared with libpq, autocommit, synchronous_commit off (the server's commits are
// not fail-safe unless the client asks). Figures (release, shared machine at load 12-17, 2026-12-14), PostgreSQL time
// / ours: INSERT 0.18 at 1 client (464 us against 83 us), 0.31 at 16; UPDATE by key 2.44 at 1 client (140 us against
// 340 us), 0.49 at 16. The point select of the section above took 1.32 ms in the same run: a SELECT's result set costs
// far more than a change.

// ZV_BENCH_PARAMS_APART=1: a change's parameters are an exchange of their own before its execution (two exchanges per
// change, as before the server refused an execution behind a failed set).
bool zvRoadBenchParamsApart() {
  static const bool apart = [] {
    const char* v = std::getenv("ZV_BENCH_PARAMS_APART");
    return v != nullptr && *v == '1';
  }();
  return apart;
}

TzvWireRequest zvRoadBenchInt32Param(TzvBaseID aStatement, int32_t aValue) {
  return zvWireStatementSetInt32Params(aStatement, {aValue});
}

void zvRoadBenchSqlChange(benchmark::State& state, const std::string& aSql, const std::function<int32_t()>& aKey) {
  const TzvRoadBenchTarget server = zvRoadBenchServer();
  if (!server.Error.empty()) {
    state.SkipWithError(server.Error.c_str());
    return;
  }
  TzvWireClient client(server.Port, zvWireBenchTimeout);
  const TzvBaseID statement = zvRoadBenchSqlPrepare(state, client, server.Folder, aSql);
  if (statement == 0) return;
  // The execute request is built once, the parameters' request written over and the reply written into r at every
  // round (each keeps its room).
  TzvWireReply r;
  const TzvWireRequest exec = zvWireStatementExec(statement, 0);
  TzvWireRequest params;
  const bool apart = zvRoadBenchParamsApart();
  for (auto _ : state) {
    if (apart) {
      if (const uint32_t code = client.Send(zvRoadBenchInt32Param(statement, aKey())).Code) {
        state.SkipWithError(("1027 failed: " + std::to_string(code)).c_str());
        break;
      }
    } else {
      const int32_t key = aKey();
      zvWireStatementSetInt32ParamsInto(params, statement, &key, 1);
      client.SendLater(params);
    }
    client.SendInto(exec, r);
    if (!zvRoadBenchAheadOk(r)) {
      state.SkipWithError("1027 written with the execution failed");
      break;
    }
    // A change answers 0 (no cursor), the records read and the rows affected.
    if (r.Code != 0 || r.Data.size() < 12 || zvReadInt32LE(r.Data.data()) != 0 || zvReadInt32LE(r.Data.data() + 8) != 1) {
      state.SkipWithError(("1026 failed: " + std::to_string(r.Code)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.Send(zvWireObjectID(zvnmStatementClose, statement));
  client.LogOut();
  zvRoadBenchPutBack(state);
}

// The next free ID of an inserting run: a range of 10^6 per thread and run above the peers' ranges.
std::function<int32_t()> zvRoadBenchSqlInsertKeys(int32_t aBase) {
  static std::atomic<int32_t> runs{0};
  auto next = std::make_shared<int32_t>(aBase + runs.fetch_add(1) * 1000000);
  return [next] { return (*next)++; };
}

void BM_WireSqlInsertRow(benchmark::State& state) {
  zvRoadBenchSqlChange(state, "INSERT INTO Road (ID, Name) VALUES (?, 'N')",
                       zvRoadBenchSqlInsertKeys(zvRoadBenchInsertBase + 500000000));
}
BENCHMARK(BM_WireSqlInsertRow)->Threads(1)->Threads(16)->UseRealTime();
void BM_WireSqlUpdateByKey(benchmark::State& state) {
  auto keys = std::make_shared<TzvRoadBenchKeys>(state.thread_index());
  zvRoadBenchSqlChange(state, "UPDATE Road SET Name = 'U' WHERE ID = ?",
                       [keys] { return keys->Next(zvRoadBenchRows); });
}
BENCHMARK(BM_WireSqlUpdateByKey)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

void zvRoadBenchPgChange(benchmark::State& state, const char* aSql, const std::function<int32_t()>& aKey) {
#ifdef ZV_BENCH_HAVE_LIBPQ
  PGconn* conn = zvRoadBenchPgConnect(state, {{"change", aSql}});
  if (conn == nullptr) return;
  if (!zvRoadBenchPgOk(PQexec(conn, "SET synchronous_commit = off"))) {
    state.SkipWithError("SET synchronous_commit failed");
    PQfinish(conn);
    return;
  }
  for (auto _ : state)
    if (!zvRoadBenchPgExec(conn, "change", aKey(), PGRES_COMMAND_OK)) {
      state.SkipWithError((std::string("change failed: ") + PQerrorMessage(conn)).c_str());
      break;
    }
  state.SetItemsProcessed(state.iterations());
  PQfinish(conn);
  zvRoadBenchPgPutBack(state);
#else
  (void)aSql;
  (void)aKey;
  state.SkipWithError("PostgreSQL unavailable: built without libpq");
#endif
}

void BM_PeerPgInsertRow(benchmark::State& state) {
  zvRoadBenchPgChange(state, "INSERT INTO road (id, name, amount, body) VALUES ($1::integer, 'N', NULL, NULL)",
                      zvRoadBenchSqlInsertKeys(zvRoadBenchInsertBase + 600000000));
}
BENCHMARK(BM_PeerPgInsertRow)->Threads(1)->Threads(16)->UseRealTime();
void BM_PeerPgUpdateByKey(benchmark::State& state) {
  auto keys = std::make_shared<TzvRoadBenchKeys>(state.thread_index());
  zvRoadBenchPgChange(state, "UPDATE road SET name = 'U' WHERE id = $1::integer",
                      [keys] { return keys->Next(zvRoadBenchRows); });
}
BENCHMARK(BM_PeerPgUpdateByKey)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireSqlInsertRow, BM_PeerPgInsertRow);
ZV_BENCH_PEER(BM_WireSqlUpdateByKey, BM_PeerPgUpdateByKey);
// ---- SQL over the wire: a LEFT JOIN on the road table ---------------------------------------------------------------
// Two 1% ranges of the road table half overlapping, joined with LEFT JOIN on ID (1,000 rows, half of them without a
// partner), through the join node's materialised result; against the same SELECT prepared with libpq.

std::string zvRoadBenchLeftJoinSql(const std::string& aFirst) {
  return "SELECT a.ID, b.Name FROM (SELECT ID FROM Road WHERE ID >= " + aFirst + " AND ID < " + aFirst + " + 1000) a " +
         "LEFT JOIN (SELECT ID, Name FROM Road WHERE ID >= " + aFirst + " + 500 AND ID < " + aFirst +
         " + 1500) b ON a.ID = b.ID";
}

void BM_WireSqlLeftJoin(benchmark::State& state) {
  const int32_t first = TzvRoadBenchKeys(state.thread_index()).Next(zvRoadBenchRows - 2 * zvRoadBenchSqlRange);
  zvRoadBenchSql(state, zvRoadBenchLeftJoinSql(std::to_string(first)), zvRoadBenchSqlRange);
}
BENCHMARK(BM_WireSqlLeftJoin)->Threads(1)->Threads(16)->UseRealTime();

void BM_PeerPgLeftJoin(benchmark::State& state) {
#ifdef ZV_BENCH_HAVE_LIBPQ
  // Unquoted names fold to lower case in PostgreSQL: the same text names the same table and columns.
  const std::string sql = zvRoadBenchLeftJoinSql("$1");
  PGconn* conn = zvRoadBenchPgConnect(state, {{"leftjoin", sql.c_str()}}, nullptr);
  if (conn == nullptr) return;
  TzvRoadBenchKeys keys(state.thread_index());
  for (auto _ : state)
    if (!zvRoadBenchPgExec(conn, "leftjoin", keys.Next(zvRoadBenchRows - 2 * zvRoadBenchSqlRange), PGRES_TUPLES_OK)) {
      state.SkipWithError("SELECT failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
  PQfinish(conn);
#else
  state.SkipWithError("PostgreSQL unavailable: built without libpq");
#endif
}
BENCHMARK(BM_PeerPgLeftJoin)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireSqlLeftJoin, BM_PeerPgLeftJoin);

// ---- SQL over the wire: one statement's whole life per request, a hash join and a correlated EXISTS -----------------
// Execute-direct (578): each round allocates, prepares, executes and frees a statement in one request on the server
// ("SELECT 1 FROM #DUMMY"), then reads the result's one row (901) and closes the result cursor, against PostgreSQL's
// prepared "SELECT 1" (BM_PeerPgPreparedSelect1): three exchanges against one, since the result rows are read
// through a cursor of their own.
// The hash join: the road table joined with itself on the unindexed Name over the first 10,000 IDs (a hash table of
// the inner side), counted; the correlated EXISTS: the first 100 IDs that have a successor, counted (the subquery
// reads one key of the unique ID index per outer row); each prepared once and executed per round, against the same
// SELECTs prepared with libpq.

// Per round one execute-direct request (578) of aSql, its result read to the end and closed.
void zvRoadBenchSqlDirect(benchmark::State& state, const std::string& aSql, int64_t aRowsPerRound) {
  const TzvRoadBenchTarget server = zvRoadBenchServer();
  if (!server.Error.empty()) {
    state.SkipWithError(server.Error.c_str());
    return;
  }
  TzvWireClient client(server.Port, zvWireBenchTimeout);
  const TzvBaseID db = zvRoadBenchSqlOpen(state, client, server.Folder);
  if (db == 0) return;
  const TzvString sql = zvUtf8ToString(aSql);
  for (auto _ : state) {
    const TzvWireReply r = client.Send(
        zvWireDatabaseStatementExecDirect(db, sql, {}, std::nullopt, std::nullopt, 0, zvWireBenchTimeout));
    const uint32_t cursor = zvRoadBenchDirectCursor(r);
    if (cursor == 0 || !zvRoadBenchAheadOk(r)) {
      state.SkipWithError(("578 or the last close failed: " + std::to_string(r.Code)).c_str());
      break;
    }
    const int64_t seen = zvRoadBenchReadAndClose(client, cursor);
    if (seen != aRowsPerRound) {
      state.SkipWithError(("the SELECT gave " + std::to_string(seen) + " rows").c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.LogOut();
}

void BM_WireSqlExecDirect(benchmark::State& state) { zvRoadBenchSqlDirect(state, "SELECT 1 FROM #DUMMY", 1); }
BENCHMARK(BM_WireSqlExecDirect)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireSqlExecDirect, BM_PeerPgPreparedSelect1);

void BM_WireSqlHashJoin(benchmark::State& state) {
  zvRoadBenchSql(state, "SELECT COUNT(*) FROM Road a JOIN Road b ON a.Name = b.Name WHERE a.ID <= 10000", 1);
}
BENCHMARK(BM_WireSqlHashJoin)->Threads(1)->Threads(16)->UseRealTime();
void BM_PeerPgHashJoin(benchmark::State& state) {
  zvRoadBenchPgSelect(state, "SELECT count(*) FROM road a JOIN road b ON a.name = b.name WHERE a.id <= $1",
                      [] { return 10000; });
}
BENCHMARK(BM_PeerPgHashJoin)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireSqlHashJoin, BM_PeerPgHashJoin);

void BM_WireSqlCorrelatedExists(benchmark::State& state) {
  zvRoadBenchSql(state,
                 "SELECT COUNT(*) FROM Road a WHERE a.ID <= 100 AND EXISTS (SELECT b.ID FROM Road b WHERE b.ID = a.ID + 1)",
                 1);
}
BENCHMARK(BM_WireSqlCorrelatedExists)->Threads(1)->Threads(16)->UseRealTime();
void BM_PeerPgCorrelatedExists(benchmark::State& state) {
  zvRoadBenchPgSelect(
      state, "SELECT count(*) FROM road a WHERE a.id <= $1 AND EXISTS (SELECT b.id FROM road b WHERE b.id = a.id + 1)",
      [] { return 100; });
}
BENCHMARK(BM_PeerPgCorrelatedExists)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireSqlCorrelatedExists, BM_PeerPgCorrelatedExists);

// ---- secure log-in and cursors: the security monitor's cost -------------------------------------------------------

// A zvServer run secure (its security monitor checks the administrator's password and rights) on a home folder with
// the table "Road" in its database folder, started here once and stopped at exit. The server of the same shape without
// the secure option (every log-in passes, no rights asked) is the reference for the cursor pair.
struct TzvWireBenchShapedServer {
  TzvWireBenchServer Server;
  uint16_t Port = 0;
  std::string Error;
  std::string Data;
  explicit TzvWireBenchShapedServer(bool aSecure) : Server(aSecure), Error(Server.Error), Data(Server.DatabaseFolder()) {
    if (Error.empty()) Error = zvWireBenchBuildTables(Server, {{u"Road", false}});
    if (Error.empty()) Port = Server.Process.Port();
  }
};

TzvWireBenchShapedServer& zvWireBenchShaped(bool aSecure) {
  if (aSecure) {
    static TzvWireBenchShapedServer secure(true);
    return secure;
  }
  static TzvWireBenchShapedServer insecure(false);
  return insecure;
}

// A client's whole visit to a secure server: connect, register, log in as a stored user (the monitor checks the
// password), open a database, log out (the transport stopped again).
void BM_WireSecureVisit(benchmark::State& state) {
  TzvWireBenchShapedServer& server = zvWireBenchShaped(true);
  if (server.Port == 0) {
    state.SkipWithError(server.Error.c_str());
    return;
  }
  TzvWireClient client(server.Port, zvWireBenchTimeout);
  for (auto _ : state) {
    if (const TzvResult r = server.Server.LogIn(client); r != 0) {
      state.SkipWithError(("log-in failed: " + std::to_string(r)).c_str());
      break;
    }
    if (zvWireBenchOpenDatabase(client, server.Data) == 0) {
      state.SkipWithError("the database did not open");
      break;
    }
    client.LogOut();
    client.Disconnect();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireSecureVisit)->Threads(1)->Threads(16)->UseRealTime();

// The peer's visit with password authentication: connect (the private cluster asks for the password over TCP), the
// first query, finish.
void BM_PeerPgPasswordConnectQuery(benchmark::State& state) {
  std::string error;
  const char* info = zvWireBenchPeerConnInfo(error);
  if (info == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
#ifdef ZV_BENCH_HAVE_LIBPQ
  for (auto _ : state) {
    PGconn* conn = PQconnectdb(info);
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) {
      state.SkipWithError((std::string("PostgreSQL unavailable: ") + PQerrorMessage(conn)).c_str());
    } else {
      PGresult* r = PQexec(conn, "SELECT 1");
      ok = PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
      if (!ok) state.SkipWithError("SELECT 1 failed");
    }
    PQfinish(conn);
    if (!ok) break;
  }
  state.SetItemsProcessed(state.iterations());
#endif
}
BENCHMARK(BM_PeerPgPasswordConnectQuery)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireSecureVisit, BM_PeerPgPasswordConnectQuery);

// Cursor open (564) and close (the cursor's close) on one logged-in session: with the monitor every open asks the
// user's rights; without it nothing is asked.
void zvWireBenchCursorOpenClose(benchmark::State& state, bool aSecure) {
  TzvWireBenchShapedServer& server = zvWireBenchShaped(aSecure);
  if (server.Port == 0) {
    state.SkipWithError(server.Error.c_str());
    return;
  }
  TzvWireClient client(server.Port, zvWireBenchTimeout);
  const TzvResult logIn = server.Server.LogIn(client);
  if (logIn != 0) {
    state.SkipWithError(("log-in failed: " + std::to_string(logIn)).c_str());
    return;
  }
  const TzvBaseID database = zvWireBenchOpenDatabase(client, server.Data);
  if (database == 0) {
    state.SkipWithError("the database did not open");
    return;
  }
  for (auto _ : state) {
    const TzvWireReply r = client.Send(zvWireCursorOpen4(database, u"Road", u"ByID", -1, 0));
    if (r.Code != 0 || r.Data.size() < 4) {
      state.SkipWithError(("cursor open failed: " + std::to_string(r.Code)).c_str());
      break;
    }
    TzvWireTypedReader reader(r.Data);
    const auto cursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
    if (client.Send(zvWireCursorClose(cursor)).Code != 0) {
      state.SkipWithError("cursor close failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.LogOut();
  client.Disconnect();
}

void BM_WireCursorOpenCloseMonitor(benchmark::State& state) { zvWireBenchCursorOpenClose(state, true); }
BENCHMARK(BM_WireCursorOpenCloseMonitor)->Threads(1)->Threads(16)->UseRealTime();
void BM_WireCursorOpenCloseNoMonitor(benchmark::State& state) { zvWireBenchCursorOpenClose(state, false); }
BENCHMARK(BM_WireCursorOpenCloseNoMonitor)->Threads(1)->Threads(16)->UseRealTime();
ZV_BENCH_PEER(BM_WireCursorOpenCloseMonitor, BM_WireCursorOpenCloseNoMonitor);

// ---- catalogue over the wire ---------------------------------------------------------------------------------------
// The system tables over a database of 1,000 tables (t0000 .. t0999: an integer primary key and four more columns,
// made with CREATE TABLE) on a zvServer of their own, read over loopback TCP: each SELECT prepared once (577, 1025),
// executed per round (1026) and its rows read in batches (901); "#TABLES" and "#FIELDS" whole and with a TABLE_NAME
// filter that walks one table. PostgreSQL: the same 1,000 tables in a schema of their own, read through
// information_schema.tables and information_schema.columns with the same filters, prepared with libpq. Figures
// (release, shared machine at load 9-13, 2026-12-14), ours / PostgreSQL by real time: #TABLES 2.2 (4.0 ms against
// 1.8 ms), one table 9.6 (1.09 ms against 0.11 ms); #FIELDS 6.9 (112 ms against 16 ms), one table 5.3 (1.23 ms
// against 0.23 ms). The first round, untimed, reads the dictionaries into the server's cache; cold it took 0.8 s
// (#TABLES) and 1.0 s (#FIELDS).

constexpr int32_t zvCatalogueBenchTables = 1000;

// The CREATE TABLE of table aTable; aSchema (PostgreSQL) qualifies its name.
std::string zvCatalogueBenchCreate(int32_t aTable, const char* aSchema) {
  char name[8];
  std::snprintf(name, sizeof name, "t%04d", aTable);
  const bool peer = aSchema != nullptr;
  return std::string("CREATE TABLE ") + (peer ? std::string(aSchema) + "." : std::string()) + name +
         " (id INTEGER PRIMARY KEY, name " + (peer ? "VARCHAR(40)" : "NVARCHAR(40)") +
         ", amount DOUBLE PRECISION, created TIMESTAMP, flag BOOLEAN)";
}

// The catalogue's server: started on first use with its 1,000 tables, stopped at exit.
struct TzvCatalogueBenchServer {
  TzvWireBenchServer Server{false};
  std::string Error = Server.Error;
  TzvCatalogueBenchServer() {
    if (!Error.empty()) return;
    TzvWireClient client(Server.Process.Port(), zvWireBenchTimeout);
    if (client.LogIn() != 0) {
      Error = "log-in failed";
      return;
    }
    const TzvBaseID db = zvWireBenchOpenDatabase(client, Server.DatabaseFolder());
    const TzvWireReply alloc = client.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, db, zvWireBenchTimeout));
    if (db == 0 || alloc.Code != 0 || alloc.Data.size() < 4) {
      Error = "no statement on the catalogue's database";
      return;
    }
    const TzvBaseID statement = zvReadUInt32LE(alloc.Data.data());
    for (int32_t t = 0; t < zvCatalogueBenchTables && Error.empty(); ++t) {
      const TzvString sql = zvUtf8ToString(zvCatalogueBenchCreate(t, nullptr));
      uint32_t code = client.Send(zvWireStatementPrepare(statement, -1, sql)).Code;
      if (code == 0) code = client.Send(zvWireStatementExec(statement, 0)).Code;
      if (code != 0) Error = "CREATE TABLE " + std::to_string(t) + " failed: " + std::to_string(code);
    }
    client.Send(zvWireObjectID(zvnmStatementClose, statement));
    client.Send(zvWireDatabaseClose(db));
    client.LogOut();
  }
};

// Rows of a result cursor read to its end in batches; -1 when a batch failed.
int64_t zvCatalogueBenchReadAll(TzvWireClient& aClient, TzvBaseID aCursor) {
  int64_t rows = 0;
  uint8_t options = zvRoadBenchSetToBegin;
  for (;;) {
    const TzvWireReply batch = aClient.Send(zvWireCursorRecordGetBatch2(aCursor, -1, zvRoadBenchScanBatch, options));
    options = 0;
    if (batch.Code != 0 || batch.Data.size() < 8) return batch.Code == zvRoadBenchAtEnd ? rows : -1;
    const uint32_t count = zvReadUInt32LE(batch.Data.data() + 4);
    rows += count;
    if (count == 0 || zvReadUInt32LE(batch.Data.data()) == zvRoadBenchAtEnd) return rows;
  }
}

void zvCatalogueBenchOurs(benchmark::State& state, const std::string& aSql, int64_t aRows) {
  static TzvCatalogueBenchServer server;
  if (!server.Error.empty()) {
    state.SkipWithError(server.Error.c_str());
    return;
  }
  TzvWireClient client(server.Server.Process.Port(), zvWireBenchTimeout);
  const TzvBaseID statement = zvRoadBenchSqlPrepare(state, client, server.Server.DatabaseFolder(), aSql);
  if (statement == 0) return;
  const auto round = [&]() -> int64_t {
    const TzvWireReply r = client.Send(zvWireStatementExec(statement, 0));
    const int32_t cursor = r.Code == 0 && r.Data.size() >= 4 ? zvReadInt32LE(r.Data.data()) : 0;
    const int64_t rows = cursor != 0 ? zvCatalogueBenchReadAll(client, static_cast<TzvBaseID>(cursor)) : -1;
    if (cursor != 0) client.Send(zvWireCursorClose(static_cast<TzvBaseID>(cursor)));
    return rows;
  };
  // One round before the clock runs: the first reads the 1,000 tables' dictionaries into the server's cache.
  round();
  for (auto _ : state)
    if (const int64_t rows = round(); rows != aRows) {
      state.SkipWithError(("the SELECT gave " + std::to_string(rows) + " rows").c_str());
      break;
    }
  state.SetItemsProcessed(state.iterations());
  client.Send(zvWireObjectID(zvnmStatementClose, statement));
  client.LogOut();
}

void zvCatalogueBenchPeer(benchmark::State& state, const char* aSql, int64_t aRows) {
#ifdef ZV_BENCH_HAVE_LIBPQ
  std::string error;
  const char* info = zvWireBenchPeerConnInfo(error);
  if (info == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  static const std::string made = [info]() -> std::string {
    PGconn* conn = PQconnectdb(info);
    std::string e;
    std::string tables = "DO $$ BEGIN ";
    for (int32_t t = 0; t < zvCatalogueBenchTables; ++t) tables += "EXECUTE '" + zvCatalogueBenchCreate(t, "catalogue") + "'; ";
    tables += "END $$";
    if (PQstatus(conn) != CONNECTION_OK)
      e = std::string("PostgreSQL unavailable: ") + PQerrorMessage(conn);
    else if (!zvRoadBenchPgOk(PQexec(conn, "DROP SCHEMA IF EXISTS catalogue CASCADE")) ||
             !zvRoadBenchPgOk(PQexec(conn, "CREATE SCHEMA catalogue")) ||
             !zvRoadBenchPgOk(PQexec(conn, tables.c_str())))
      e = std::string("PostgreSQL: making the tables failed: ") + PQerrorMessage(conn);
    PQfinish(conn);
    return e;
  }();
  if (!made.empty()) {
    state.SkipWithError(made.c_str());
    return;
  }
  PGconn* conn = PQconnectdb(info);
  if (PQstatus(conn) != CONNECTION_OK || !zvRoadBenchPgOk(PQprepare(conn, "catalogue", aSql, 0, nullptr))) {
    state.SkipWithError((std::string("PostgreSQL: ") + PQerrorMessage(conn)).c_str());
    PQfinish(conn);
    return;
  }
  for (auto _ : state) {
    PGresult* result = PQexecPrepared(conn, "catalogue", 0, nullptr, nullptr, nullptr, 0);
    const int64_t rows = PQresultStatus(result) == PGRES_TUPLES_OK ? PQntuples(result) : -1;
    PQclear(result);
    if (rows != aRows) {
      state.SkipWithError(("the SELECT gave " + std::to_string(rows) + " rows").c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  PQfinish(conn);
#else
  (void)aSql;
  (void)aRows;
  state.SkipWithError("PostgreSQL unavailable: built without libpq");
#endif
}

#define ZV_BENCH_WIRE_CATALOGUE(aName, aOurs, aPeer, aRows)                                                           \
  void BM_WireCatalogue##aName(benchmark::State& state) { zvCatalogueBenchOurs(state, aOurs, aRows); }               \
  void BM_PeerPgCatalogue##aName(benchmark::State& state) { zvCatalogueBenchPeer(state, aPeer, aRows); }             \
  BENCHMARK(BM_WireCatalogue##aName)->Unit(benchmark::kMillisecond)->UseRealTime();                                \
  BENCHMARK(BM_PeerPgCatalogue##aName)->Unit(benchmark::kMillisecond)->UseRealTime();                              \
  ZV_BENCH_PEER(BM_WireCatalogue##aName, BM_PeerPgCatalogue##aName);

ZV_BENCH_WIRE_CATALOGUE(Tables, "SELECT TABLE_NAME, COLUMNS, RECORD_COUNT FROM \"#TABLES\"",
                        "SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = 'catalogue'",
                        zvCatalogueBenchTables)
ZV_BENCH_WIRE_CATALOGUE(TablesOneTable,
                        "SELECT TABLE_NAME, COLUMNS, RECORD_COUNT FROM \"#TABLES\" WHERE TABLE_NAME = 't0500'",
                        "SELECT table_name, table_type FROM information_schema.tables "
                        "WHERE table_schema = 'catalogue' AND table_name = 't0500'",
                        1)
ZV_BENCH_WIRE_CATALOGUE(Fields, "SELECT TABLE_NAME, FIELD_NAME, FIELD_TYPE_SQL FROM \"#FIELDS\"",
                        "SELECT table_name, column_name, data_type FROM information_schema.columns "
                        "WHERE table_schema = 'catalogue'",
                        5 * zvCatalogueBenchTables)
ZV_BENCH_WIRE_CATALOGUE(FieldsOneTable,
                        "SELECT TABLE_NAME, FIELD_NAME, FIELD_TYPE_SQL FROM \"#FIELDS\" WHERE TABLE_NAME = 't0500'",
                        "SELECT table_name, column_name, data_type FROM information_schema.columns "
                        "WHERE table_schema = 'catalogue' AND table_name = 't0500'",
                        5)

} // namespace
