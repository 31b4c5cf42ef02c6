// The completion queue of the message layer beside peers built from std primitives and blocking threads:
//   - post and take of one completion (peer: std::mutex + std::condition_variable + std::deque), by one thread and by
//     several threads that each post and take;
//   - an echo over an AF_UNIX socket pair: the echo side reads through the queue (a receive armed per message, the
//     reactor reads, a taker writes the bytes back), the peer echo side is a thread blocked in recv.
// The server over loopback TCP beside PostgreSQL 15 (libpq), at 1 and 16 clients (one client program per thread):
//   - a round trip the server answers: a request of an id nobody handles (15522) on a logged-in session of
//     zv_wire_server, against a prepared "SELECT 1" (PQexecPrepared);
//   - a client's whole visit: connect, register, log in and log out (the transport started and stopped again per
//     visit), against PQconnectdb and PQfinish;
//   - a secure visit: connect, register, log in as a stored user, open a database and log out on a server with its
//     security monitor, against a password-authenticated connect, the first query and finish;
//   - cursor open and close on a server with its security monitor beside one without (the monitor's cost).
// The server: ZV_WIRE_PORT names the port of a running zv_wire_server started --insecure (scripts/bench.sh does
// that), else the program starts one of its own. PostgreSQL: ZV_BENCH_PG is the connection string of a private
// cluster (scripts/bench.sh starts one); without it, or when the program was built without libpq, the peer's runs
// report the peer as unavailable and no ratio is printed for them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/zvplCompletionQueue.h"
#include "zvBenchPeers.h"
#include "zvllBaseCompressor.h"
#include "zvllConst.h"
#include "zvtwWinsockTransport.h"
#include "zvtwWireClient.h"
#include "zvtwWireServerProcess.h"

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

// The port of the server: ZV_WIRE_PORT, else a zv_wire_server started here (stopped at exit); 0 when none runs.
uint16_t zvWireBenchPort(std::string& aError) {
  struct TServer {
    TzvWireServerProcess Process;
    uint16_t Port = 0;
    std::string Error;
    TServer() {
      zvllRegisterCompressors();
      if (const char* env = std::getenv("ZV_WIRE_PORT"); env != nullptr && *env != 0) {
        Port = static_cast<uint16_t>(std::strtoul(env, nullptr, 10));
        if (Port == 0) Error = "ZV_WIRE_PORT is not a port";
        return;
      }
      if (Process.Start(ZV_WIRE_SERVER, {"--insecure"}))
        Port = Process.Port();
      else
        Error = "zv_wire_server: " + Process.Error();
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

// ---- secure log-in and cursors: the security monitor's cost -------------------------------------------------------

// A zv_wire_server run secure (a security monitor on a system database of its own) with a user "bench" that is an
// administrator, on a data folder with the table "Road", started here once and stopped at exit. The insecure server
// of the same shape (no monitor) is the reference for the cursor pair.
struct TzvWireBenchShapedServer {
  TzvWireServerProcess Process;
  uint16_t Port = 0;
  std::string Error;
  std::string Data;
  explicit TzvWireBenchShapedServer(bool aSecure) {
    zvllRegisterCompressors();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvBenchWireXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      Error = "mkdtemp failed";
      return;
    }
    Data = pattern;
    if (Data.empty()) return;
    std::vector<std::string> args = {"--data", Data, "--road-table", "Road"};
    if (aSecure) {
      args.insert(args.end(), {"--system", Data + ".system", "--user", "bench:bench-pass:arw"});
    } else {
      args.push_back("--insecure");
    }
    if (Process.Start(ZV_WIRE_SERVER, args))
      Port = Process.Port();
    else
      Error = "zv_wire_server: " + Process.Error();
  }
  ~TzvWireBenchShapedServer() {
    Process.Stop();
    std::error_code ec;
    std::filesystem::remove_all(Data, ec);
    std::filesystem::remove_all(Data + ".system", ec);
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

// 290 by path: the database's ID, 0 on failure.
TzvBaseID zvWireBenchOpenDatabase(TzvWireClient& aClient, const std::string& aFolder) {
  const TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(aFolder)));
  if (r.Calls != 1 || r.Code != 0) return 0;
  TzvWireTypedReader reader(r.Data);
  reader.R().ReadBoolean();
  reader.R().ReadInteger();
  return static_cast<TzvBaseID>(reader.R().ReadInteger());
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
    if (const TzvResult r = client.LogIn(u"bench", u"bench-pass"); r != 0) {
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
  const TzvResult logIn = aSecure ? client.LogIn(u"bench", u"bench-pass") : client.LogIn();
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

} // namespace
