#include "zvplHttpServer.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "zvplCompletionQueue.h"
#include "zvplHttpUrlRoute.h"

namespace {

struct THttpEndpoint {
  std::string Address;
  uint16_t Port = 0;
  MHD_Daemon* Daemon = nullptr;
  int Refs = 0;
};

struct THttpReq {
  uint64_t Id = 0;
  const void* Endpoint = nullptr;
  MHD_Connection* Conn = nullptr;
  int Fd = -1;
  TzvplHttpRequest Info;
  uint64_t Queue = 0;
  bool Suspended = false;
  bool Gone = false;
  bool Cancel = false;
  bool BodyDone = false;
  bool ResponseQueued = false;
  MHD_Response* Response = nullptr;
  unsigned ResponseStatus = 200;
  // A status the layer answers itself (no route, no queue).
  unsigned LayerStatus = 0;
  // A response whose body the consumer sends in parts (chunked): what is not sent yet, and whether the last part
  // has come.
  bool Streaming = false;
  std::string StreamBuf;
  size_t StreamPos = 0;
  bool StreamEnded = false;
  // A consumer's read in progress.
  char* ReadBuf = nullptr;
  size_t ReadWant = 0;
  size_t ReadGot = 0;
  bool ReadFill = false;
  // Body bytes handed to readers so far.
  int64_t BodyTaken = 0;
  std::condition_variable Cv;
};
using THttpReqPtr = std::shared_ptr<THttpReq>;

struct THttpAsyncReceive {
  TzvplCompletionQueue* Port = nullptr;
  uintptr_t Key = 0;
  TzvplHttpRequest* Out = nullptr;
  size_t BufferSize = 0;
};

struct THttpQueue {
  bool Closed = false;
  std::deque<THttpReqPtr> Pending;
  std::map<uint64_t, THttpReqPtr> Received;
  std::deque<THttpAsyncReceive> Async;
  std::condition_variable Cv;
};

struct THttpGroup {
  uint64_t Session = 0;
  uint64_t Queue = 0;
  std::vector<std::pair<std::string, TzvplHttpUrlPrefix>> Urls;
};

struct THttpSession {
  unsigned IdleTimeout = 120;
};

// The per-connection box MHD keeps for us: the request of the connection's current exchange.
struct THttpConnBox {
  THttpReqPtr Req;
};

struct THttpState {
  std::mutex M;
  uint64_t NextId = 1;
  std::map<uint64_t, THttpSession> Sessions;
  std::map<uint64_t, THttpGroup> Groups;
  std::map<uint64_t, std::shared_ptr<THttpQueue>> Queues;
  std::map<std::string, std::unique_ptr<THttpEndpoint>> Endpoints;
  TzvplHttpCertResolver Resolver;
  unsigned ConnectionLimit = 1024;
  // Parsed certificates by their PEM texts, kept for the process (handshakes point into them).
  struct TCert {
    std::vector<gnutls_pcert_st> Certs;
    gnutls_privkey_t Key = nullptr;
  };
  std::map<std::string, std::unique_ptr<TCert>> CertCache;
};

THttpState& httpState() {
  static THttpState* state = new THttpState();
  return *state;
}

// Held shared from the moment a connection is taken out of the suspended state (under the state lock) until it is
// resumed, and exclusively while a daemon stops: a daemon never frees a connection that is about to be resumed.
// Taken before the state lock (the other order could deadlock with a stopping daemon whose thread waits for the
// state lock).
std::shared_mutex gHttpResumeLock;

// Resumes a connection that the caller took out of the suspended state under the lock.
void httpResume(MHD_Connection* aConn) {
  if (aConn != nullptr) MHD_resume_connection(aConn);
}

// Under the lock: marks the request to be resumed; answers the connection to resume after unlocking.
MHD_Connection* httpTakeForResume(THttpReq& r) {
  if (!r.Suspended || r.Conn == nullptr) return nullptr;
  r.Suspended = false;
  return r.Conn;
}

std::string httpEndpointKey(const std::string& aAddress, uint16_t aPort) {
  return aAddress + ":" + std::to_string(aPort);
}

bool httpIsIPv4(const std::string& aHost) {
  in_addr a{};
  return ::inet_pton(AF_INET, aHost.c_str(), &a) == 1;
}

// ---- Delivery to consumers (under the lock) ----

size_t httpRequestSize(const TzvplHttpRequest& aInfo) {
  size_t n = aInfo.Method.size() + aInfo.Url.size() + 16;
  for (const auto& h : aInfo.Headers) n += h.first.size() + h.second.size() + 4;
  return n;
}

void httpDeliverAsync(THttpQueue& aQueue) {
  while (!aQueue.Async.empty() && !aQueue.Pending.empty()) {
    THttpAsyncReceive a = aQueue.Async.front();
    aQueue.Async.pop_front();
    THttpReqPtr r = aQueue.Pending.front();
    aQueue.Pending.pop_front();
    aQueue.Received[r->Id] = r;
    *a.Out = r->Info;
    const uint32_t err = r->Info.Size > a.BufferSize ? zvplHttpErrMoreData : 0;
    a.Port->Post(a.Key, static_cast<uint32_t>(r->Info.Size), static_cast<int32_t>(err), a.Out);
  }
}

// ---- libmicrohttpd callbacks ----

MHD_Result httpCollectHeader(void* aCls, MHD_ValueKind, const char* aKey, const char* aValue) {
  auto* headers = static_cast<TzvplHttpHeaders*>(aCls);
  headers->emplace_back(aKey != nullptr ? aKey : "", aValue != nullptr ? aValue : "");
  return MHD_YES;
}

MHD_Result httpQueueStatus(MHD_Connection* aConn, unsigned aStatus) {
  static const char body[] = "";
  MHD_Response* resp = MHD_create_response_from_buffer(0, const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
  const MHD_Result r = MHD_queue_response(aConn, aStatus, resp);
  MHD_destroy_response(resp);
  return r;
}

void httpHandshakeDone(MHD_Connection* aConn);

MHD_Result httpAccess(void* aCls, MHD_Connection* aConn, const char* aUrl, const char* aMethod, const char*,
                      const char* aUpload, size_t* aUploadSize, void** aConCls) {
  auto* ep = static_cast<THttpEndpoint*>(aCls);
  THttpState& s = httpState();
  auto* box = static_cast<THttpConnBox*>(*aConCls);
  if (box == nullptr) {
    // A new request: route it and queue it, its connection suspended until a consumer acts on it.
    httpHandshakeDone(aConn);
    auto r = std::make_shared<THttpReq>();
    r->Conn = aConn;
    r->Endpoint = ep;
    const MHD_ConnectionInfo* fdInfo = MHD_get_connection_info(aConn, MHD_CONNECTION_INFO_CONNECTION_FD);
    r->Fd = fdInfo != nullptr ? fdInfo->connect_fd : -1;
    TzvplHttpRequest& info = r->Info;
    info.Method = aMethod != nullptr ? aMethod : "";
    info.Url = aUrl != nullptr ? aUrl : "";
    MHD_get_connection_values(aConn, MHD_HEADER_KIND, &httpCollectHeader, &info.Headers);
    const char* host = MHD_lookup_connection_value(aConn, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    info.Host = host != nullptr ? host : "";
    const char* length = MHD_lookup_connection_value(aConn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const char* te = MHD_lookup_connection_value(aConn, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    info.ContentLength = length != nullptr ? std::strtoll(length, nullptr, 10) : (te != nullptr ? -1 : 0);
    info.LocalPort = ep->Port;
    info.FullUrl = "https://" + zvplHttpHostOfHeader(info.Host) + ":" + std::to_string(ep->Port) + info.Url;
    const MHD_ConnectionInfo* addrInfo = MHD_get_connection_info(aConn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (addrInfo != nullptr && addrInfo->client_addr != nullptr && addrInfo->client_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(addrInfo->client_addr);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      info.RemoteAddress = std::string(text) + ":" + std::to_string(ntohs(sin->sin_port));
    }
    info.Size = httpRequestSize(info);
    std::string path = info.Url;
    const size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q);

    std::unique_lock<std::mutex> lock(s.M);
    std::vector<TzvplHttpUrlPrefix> prefixes;
    std::vector<uint64_t> owners;
    for (const auto& [id, g] : s.Groups)
      for (const auto& u : g.Urls) {
        prefixes.push_back(u.second);
        owners.push_back(id);
      }
    // Answers are queued on a later call: an answer queued in this first call makes libmicrohttpd close the
    // connection afterwards, as it cannot know the request has been read.
    *aConCls = new THttpConnBox{r};
    const int route = zvplHttpRoute(prefixes, ep->Port, info.Host, path);
    if (route < 0) {
      r->LayerStatus = MHD_HTTP_NOT_FOUND;
      return MHD_YES;
    }
    const uint64_t queueId = s.Groups[owners[static_cast<size_t>(route)]].Queue;
    auto qit = s.Queues.find(queueId);
    if (qit == s.Queues.end() || qit->second->Closed) {
      r->LayerStatus = MHD_HTTP_SERVICE_UNAVAILABLE;
      return MHD_YES;
    }
    r->Id = s.NextId++;
    info.RequestId = r->Id;
    r->Queue = queueId;
    THttpQueue& queue = *qit->second;
    queue.Pending.push_back(r);
    httpDeliverAsync(queue);
    queue.Cv.notify_all();
    return MHD_YES;
  }

  THttpReq& r = *box->Req;
  std::unique_lock<std::mutex> lock(s.M);
  if (r.Cancel) return MHD_NO;
  if (r.LayerStatus != 0) {
    // The layer's own answer, once the request has been read; its body is dropped.
    if (*aUploadSize > 0) {
      *aUploadSize = 0;
      return MHD_YES;
    }
    const unsigned status = r.LayerStatus;
    r.LayerStatus = 0;
    r.ResponseQueued = true;
    return httpQueueStatus(aConn, status);
  }
  if (r.Response != nullptr && !r.ResponseQueued) {
    // The answer is due. Body bytes nobody read are dropped: a small rest is read to its end, so that the connection
    // stays usable; with a large one the answer goes at once and the connection closes after it.
    if (*aUploadSize > 0) {
      const int64_t rest = r.Info.ContentLength - r.BodyTaken - static_cast<int64_t>(*aUploadSize);
      r.BodyTaken += static_cast<int64_t>(*aUploadSize);
      *aUploadSize = 0;
      if (r.Info.ContentLength >= 0 && rest <= 65536) return MHD_YES;
    }
    MHD_Response* resp = r.Response;
    r.Response = nullptr;
    r.ResponseQueued = true;
    *aUploadSize = 0;
    const MHD_Result result = MHD_queue_response(aConn, r.ResponseStatus, resp);
    MHD_destroy_response(resp);
    return result;
  }
  if (r.ResponseQueued) {
    *aUploadSize = 0;
    return MHD_YES;
  }
  if (*aUploadSize > 0) {
    if (r.ReadBuf != nullptr && r.ReadGot < r.ReadWant) {
      const size_t n = std::min(*aUploadSize, r.ReadWant - r.ReadGot);
      std::memcpy(r.ReadBuf + r.ReadGot, aUpload, n);
      r.ReadGot += n;
      r.BodyTaken += static_cast<int64_t>(n);
      *aUploadSize -= n;
      if (r.ReadGot == r.ReadWant || !r.ReadFill) {
        r.ReadBuf = nullptr;
        r.Cv.notify_all();
      }
    }
    // Without a reader waiting for more the connection rests; what was not taken stays with libmicrohttpd.
    if (r.ReadBuf == nullptr) {
      MHD_suspend_connection(aConn);
      r.Suspended = true;
    }
    return MHD_YES;
  }
  // A call without data before the announced length has arrived: the body goes on.
  if (r.Info.ContentLength > 0 && r.BodyTaken < r.Info.ContentLength) {
    if (r.ReadBuf == nullptr) {
      MHD_suspend_connection(aConn);
      r.Suspended = true;
    }
    return MHD_YES;
  }
  // The body has ended: wake a reader and wait for the answer.
  r.BodyDone = true;
  if (r.ReadBuf != nullptr) {
    r.ReadBuf = nullptr;
    r.Cv.notify_all();
  }
  MHD_suspend_connection(aConn);
  r.Suspended = true;
  return MHD_YES;
}

void httpCompleted(void*, MHD_Connection*, void** aConCls, MHD_RequestTerminationCode) {
  auto* box = static_cast<THttpConnBox*>(*aConCls);
  if (box == nullptr) return;
  *aConCls = nullptr;
  THttpState& s = httpState();
  {
    std::lock_guard<std::mutex> lock(s.M);
    THttpReq& r = *box->Req;
    r.Gone = true;
    r.Conn = nullptr;
    r.Suspended = false;
    r.ReadBuf = nullptr;
    if (r.Response != nullptr) {
      MHD_destroy_response(r.Response);
      r.Response = nullptr;
    }
    auto qit = s.Queues.find(r.Queue);
    if (qit != s.Queues.end()) {
      auto& pending = qit->second->Pending;
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->get() == &r) {
          pending.erase(it);
          break;
        }
    }
    r.Cv.notify_all();
  }
  delete box;
}

// ---- Streamed response bodies ----

// Gives what the consumer has sent; without anything to give the connection rests until the next part comes.
ssize_t httpStreamRead(void* aCls, uint64_t, char* aBuf, size_t aMax) {
  THttpReq& r = **static_cast<THttpReqPtr*>(aCls);
  std::lock_guard<std::mutex> lock(httpState().M);
  if (r.Cancel || r.Gone) return MHD_CONTENT_READER_END_WITH_ERROR;
  const size_t avail = r.StreamBuf.size() - r.StreamPos;
  if (avail > 0) {
    const size_t n = std::min(avail, aMax);
    std::memcpy(aBuf, r.StreamBuf.data() + r.StreamPos, n);
    r.StreamPos += n;
    if (r.StreamPos == r.StreamBuf.size()) {
      r.StreamBuf.clear();
      r.StreamPos = 0;
    }
    return static_cast<ssize_t>(n);
  }
  if (r.StreamEnded) return MHD_CONTENT_READER_END_OF_STREAM;
  if (r.Conn != nullptr && !r.Suspended) {
    MHD_suspend_connection(r.Conn);
    r.Suspended = true;
  }
  return 0;
}

void httpStreamFree(void* aCls) {
  delete static_cast<THttpReqPtr*>(aCls);
}

// ---- TLS ----

// The connections by MHD connection: their descriptors (for the handshake's certificate choice) and their handshake
// deadlines. A connection must finish its TLS handshake and send its first request's head within the handshake
// time-out of its accept, however busy it keeps the socket (the idle time-out alone let a socket that never starts TLS
// stay for minutes). A watcher thread shuts late sockets down and MHD then closes them. A record leaves when MHD lets
// its connection go, before the descriptor is closed, and the watcher shuts down only under the same lock, so it never
// reaches a descriptor number that was closed and given to another socket.
struct THttpConnRecord {
  int Fd = -1;
  std::chrono::steady_clock::time_point Deadline;
  bool Done = false; // the first request came, or the socket was shut down
};
struct THttpConns {
  std::mutex M;
  std::condition_variable Cv;
  std::map<const void*, THttpConnRecord> ByConn;
  unsigned HandshakeTimeoutMs = 10000;
  bool Watching = false;
};

THttpConns& httpConns() {
  static auto* conns = new THttpConns();
  return *conns;
}

[[noreturn]] void httpWatchHandshakes() {
  THttpConns& c = httpConns();
  std::unique_lock<std::mutex> lock(c.M);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    for (auto& [conn, r] : c.ByConn) {
      if (r.Done) continue;
      if (r.Deadline <= now) {
        r.Done = true;
        ::shutdown(r.Fd, SHUT_RDWR);
      } else {
        next = std::min(next, r.Deadline);
      }
    }
    c.Cv.wait_until(lock, next);
  }
}

void httpNotifyConnection(void*, MHD_Connection* aConn, void**, MHD_ConnectionNotificationCode aCode) {
  THttpConns& c = httpConns();
  std::lock_guard<std::mutex> lock(c.M);
  if (aCode != MHD_CONNECTION_NOTIFY_STARTED) {
    c.ByConn.erase(aConn);
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(aConn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  THttpConnRecord& r = c.ByConn[aConn];
  r.Fd = info->connect_fd;
  r.Done = c.HandshakeTimeoutMs == 0;
  r.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.HandshakeTimeoutMs);
  if (r.Done) return;
  if (!c.Watching) {
    // One thread for the process, for as long as it runs (it holds nothing but this table).
    std::thread(&httpWatchHandshakes).detach();
    c.Watching = true;
  }
  c.Cv.notify_one();
}

// The first request of a connection came: its handshake is over.
void httpHandshakeDone(MHD_Connection* aConn) {
  THttpConns& c = httpConns();
  std::lock_guard<std::mutex> lock(c.M);
  auto it = c.ByConn.find(aConn);
  if (it != c.ByConn.end()) it->second.Done = true;
}

THttpState::TCert* httpParseCert(const std::string& aCertPem, const std::string& aKeyPem) {
  auto cert = std::make_unique<THttpState::TCert>();
  gnutls_datum_t certData{reinterpret_cast<unsigned char*>(const_cast<char*>(aCertPem.data())),
                          static_cast<unsigned>(aCertPem.size())};
  gnutls_pcert_st pcerts[8];
  unsigned count = 8;
  if (gnutls_pcert_list_import_x509_raw(pcerts, &count, &certData, GNUTLS_X509_FMT_PEM, 0) < 0 || count == 0)
    return nullptr;
  cert->Certs.assign(pcerts, pcerts + count);
  gnutls_datum_t keyData{reinterpret_cast<unsigned char*>(const_cast<char*>(aKeyPem.data())),
                         static_cast<unsigned>(aKeyPem.size())};
  if (gnutls_privkey_init(&cert->Key) < 0 ||
      gnutls_privkey_import_x509_raw(cert->Key, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
    if (cert->Key != nullptr) gnutls_privkey_deinit(cert->Key);
    for (auto& c : cert->Certs) gnutls_pcert_deinit(&c);
    return nullptr;
  }
  return cert.release();
}

int httpRetrieveCert(gnutls_session_t aSession, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                     gnutls_pcert_st** aCerts, unsigned int* aCount, gnutls_privkey_t* aKey) {
  char name[256] = {};
  size_t nameLen = sizeof name - 1;
  unsigned type = 0;
  std::string sni;
  if (gnutls_server_name_get(aSession, name, &nameLen, &type, 0) == GNUTLS_E_SUCCESS && type == GNUTLS_NAME_DNS)
    sni.assign(name, nameLen);
  int fd = -1;
  {
    THttpConns& c = httpConns();
    std::lock_guard<std::mutex> lock(c.M);
    auto it = c.ByConn.find(gnutls_transport_get_ptr(aSession));
    fd = it != c.ByConn.end() ? it->second.Fd : gnutls_transport_get_int(aSession);
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return -1;
  char addr[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, addr, sizeof addr);
  THttpState& s = httpState();
  TzvplHttpCertResolver resolver;
  {
    std::lock_guard<std::mutex> lock(s.M);
    resolver = s.Resolver;
  }
  std::string certPem, keyPem;
  if (!resolver || !resolver(sni, addr, ntohs(local.sin_port), certPem, keyPem)) return -1;
  std::lock_guard<std::mutex> lock(s.M);
  std::string cacheKey = certPem + keyPem;
  auto it = s.CertCache.find(cacheKey);
  if (it == s.CertCache.end()) {
    THttpState::TCert* parsed = httpParseCert(certPem, keyPem);
    if (parsed == nullptr) return -1;
    it = s.CertCache.emplace(std::move(cacheKey), std::unique_ptr<THttpState::TCert>(parsed)).first;
  }
  *aCerts = it->second->Certs.data();
  *aCount = static_cast<unsigned>(it->second->Certs.size());
  *aKey = it->second->Key;
  return 0;
}

// ---- Endpoints (under the lock; stopping happens outside it) ----

// Whether another socket listens on aAddress:aPort (or on an address overlapping it): a plain bind of our own, which
// shares nothing, fails then. Only ports on which this process has no endpoint yet are probed.
bool httpPortTakenElsewhere(const std::string& aAddress, uint16_t aPort) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const int on = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); // TIME_WAIT remains of our own do not count
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(aPort);
  ::inet_pton(AF_INET, aAddress.c_str(), &sin.sin_addr);
  const bool taken = ::bind(probe, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 && errno == EADDRINUSE;
  ::close(probe);
  return taken;
}

uint32_t httpStartEndpoint(THttpState& s, const std::string& aAddress, uint16_t aPort, unsigned aIdleTimeout,
                           THttpEndpoint*& aEndpoint) {
  const std::string key = httpEndpointKey(aAddress, aPort);
  auto it = s.Endpoints.find(key);
  if (it != s.Endpoints.end()) {
    ++it->second->Refs;
    aEndpoint = it->second.get();
    return 0;
  }
  // The listeners share their port (SO_REUSEPORT) so that this process can listen on a single address and on all
  // addresses of one port at once, as the kernel server does; a port that another program listens on is refused,
  // or the two would split the connections between them.
  bool portInUse = false;
  for (const auto& [k, e] : s.Endpoints)
    portInUse = portInUse || e->Port == aPort;
  if (!portInUse && httpPortTakenElsewhere(aAddress, aPort)) return zvplHttpErrAlreadyExists;
  auto ep = std::make_unique<THttpEndpoint>();
  ep->Address = aAddress;
  ep->Port = aPort;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(aPort);
  ::inet_pton(AF_INET, aAddress.c_str(), &sin.sin_addr);
  static gnutls_certificate_retrieve_function2* retrieve = &httpRetrieveCert;
  // TLS 1.3 and 1.2 with forward secrecy and authenticated encryption only: no static RSA or finite-field key
  // exchange, no CBC, no SHA-1 MAC.
  static const char* const tlsPriorities =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-RSA:-DHE-RSA:-DHE-DSS:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
      "+CHACHA20-POLY1305:-MAC-ALL:+AEAD";
  ep->Daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_TLS | MHD_ALLOW_SUSPEND_RESUME, aPort, nullptr, nullptr,
      &httpAccess, ep.get(), MHD_OPTION_SOCK_ADDR, &sin, MHD_OPTION_HTTPS_CERT_CALLBACK, retrieve,
      MHD_OPTION_HTTPS_PRIORITIES, tlsPriorities, MHD_OPTION_CONNECTION_LIMIT,
      s.ConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, aIdleTimeout, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(128 * 1024), MHD_OPTION_NOTIFY_COMPLETED, &httpCompleted, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, &httpNotifyConnection, nullptr, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
      MHD_OPTION_END);
  if (ep->Daemon == nullptr) return zvplHttpErrInvalidParameter;
  ep->Refs = 1;
  aEndpoint = ep.get();
  s.Endpoints[key] = std::move(ep);
  return 0;
}

// Drops one reference; answers the endpoint to stop (outside the lock) when it was the last.
std::unique_ptr<THttpEndpoint> httpReleaseEndpoint(THttpState& s, const std::string& aAddress, uint16_t aPort) {
  auto it = s.Endpoints.find(httpEndpointKey(aAddress, aPort));
  if (it == s.Endpoints.end() || --it->second->Refs > 0) return nullptr;
  std::unique_ptr<THttpEndpoint> ep = std::move(it->second);
  s.Endpoints.erase(it);
  return ep;
}

// Under the lock: cancels a request; answers its connection to resume after unlocking (its socket shut down).
MHD_Connection* httpCancelLocked(THttpReq& r) {
  r.Cancel = true;
  r.ReadBuf = nullptr;
  r.Cv.notify_all();
  MHD_Connection* c = httpTakeForResume(r);
  if (c != nullptr && r.Fd >= 0) ::shutdown(r.Fd, SHUT_RDWR);
  return c;
}

// Cancels every request of the endpoint (a daemon stops only without suspended connections).
std::vector<MHD_Connection*> httpCancelEndpointLocked(THttpState& s, const THttpEndpoint* aEndpoint) {
  std::vector<MHD_Connection*> resume;
  for (auto& [id, q] : s.Queues) {
    for (auto& r : q->Pending)
      if (r->Endpoint == aEndpoint)
        if (MHD_Connection* c = httpCancelLocked(*r)) resume.push_back(c);
    for (auto& [rid, r] : q->Received)
      if (r->Endpoint == aEndpoint)
        if (MHD_Connection* c = httpCancelLocked(*r)) resume.push_back(c);
  }
  return resume;
}

THttpReqPtr httpFindReceived(THttpState& s, uint64_t aQueue, uint64_t aRequest, uint32_t& aError) {
  auto qit = s.Queues.find(aQueue);
  if (qit == s.Queues.end()) {
    aError = zvplHttpErrInvalidHandle;
    return nullptr;
  }
  auto rit = qit->second->Received.find(aRequest);
  if (rit == qit->second->Received.end()) {
    aError = zvplHttpErrInvalidParameter;
    return nullptr;
  }
  aError = 0;
  return rit->second;
}

} // namespace

// ---- Public calls ----

void zvplHttpSetCertResolver(TzvplHttpCertResolver aResolver) {
  THttpState& s = httpState();
  std::lock_guard<std::mutex> lock(s.M);
  s.Resolver = std::move(aResolver);
}

void zvplHttpSetHandshakeTimeout(unsigned aMilliseconds) {
  THttpConns& c = httpConns();
  std::lock_guard<std::mutex> lock(c.M);
  c.HandshakeTimeoutMs = aMilliseconds;
}

void zvplHttpSetConnectionLimit(unsigned aLimit) {
  THttpState& s = httpState();
  std::lock_guard<std::mutex> lock(s.M);
  s.ConnectionLimit = aLimit == 0 ? 1 : aLimit;
}

uint32_t zvplHttpCreateServerSession(uint64_t& aSession, unsigned aIdleTimeoutSeconds) {
  THttpState& s = httpState();
  std::lock_guard<std::mutex> lock(s.M);
  aSession = s.NextId++;
  s.Sessions[aSession].IdleTimeout = aIdleTimeoutSeconds == 0 ? 1 : aIdleTimeoutSeconds;
  return 0;
}

uint32_t zvplHttpCloseServerSession(uint64_t aSession) {
  THttpState& s = httpState();
  std::vector<uint64_t> groups;
  {
    std::lock_guard<std::mutex> lock(s.M);
    if (s.Sessions.erase(aSession) == 0) return zvplHttpErrInvalidHandle;
    for (const auto& [id, g] : s.Groups)
      if (g.Session == aSession) groups.push_back(id);
  }
  for (uint64_t g : groups) zvplHttpCloseUrlGroup(g);
  return 0;
}

uint32_t zvplHttpCreateUrlGroup(uint64_t aSession, uint64_t& aGroup) {
  THttpState& s = httpState();
  std::lock_guard<std::mutex> lock(s.M);
  if (s.Sessions.count(aSession) == 0) return zvplHttpErrInvalidHandle;
  aGroup = s.NextId++;
  s.Groups[aGroup].Session = aSession;
  return 0;
}

uint32_t zvplHttpCloseUrlGroup(uint64_t aGroup) {
  THttpState& s = httpState();
  std::vector<std::string> urls;
  {
    std::lock_guard<std::mutex> lock(s.M);
    auto it = s.Groups.find(aGroup);
    if (it == s.Groups.end()) return zvplHttpErrInvalidHandle;
    for (const auto& u : it->second.Urls) urls.push_back(u.first);
  }
  for (const std::string& u : urls) zvplHttpRemoveUrlFromUrlGroup(aGroup, u);
  std::lock_guard<std::mutex> lock(s.M);
  s.Groups.erase(aGroup);
  return 0;
}

uint32_t zvplHttpAddUrlToUrlGroup(uint64_t aGroup, const std::string& aUrl) {
  TzvplHttpUrlPrefix prefix;
  if (!zvplParseUrlPrefix(aUrl, prefix) || prefix.Scheme != "https") return zvplHttpErrInvalidParameter;
  THttpState& s = httpState();
  std::lock_guard<std::mutex> lock(s.M);
  auto git = s.Groups.find(aGroup);
  if (git == s.Groups.end()) return zvplHttpErrInvalidHandle;
  for (const auto& [id, g] : s.Groups)
    for (const auto& u : g.Urls)
      if (u.second.Port == prefix.Port && u.second.Path == prefix.Path && u.second.Host == prefix.Host)
        return zvplHttpErrAlreadyExists;
  const std::string address = httpIsIPv4(prefix.Host) ? prefix.Host : "0.0.0.0";
  THttpEndpoint* ep = nullptr;
  if (const uint32_t r = httpStartEndpoint(s, address, prefix.Port, s.Sessions[git->second.Session].IdleTimeout, ep))
    return r;
  git->second.Urls.emplace_back(aUrl, prefix);
  return 0;
}

uint32_t zvplHttpRemoveUrlFromUrlGroup(uint64_t aGroup, const std::string& aUrl) {
  THttpState& s = httpState();
  std::unique_ptr<THttpEndpoint> stop;
  std::vector<MHD_Connection*> resume;
  std::shared_lock<std::shared_mutex> resuming(gHttpResumeLock);
  {
    std::lock_guard<std::mutex> lock(s.M);
    auto git = s.Groups.find(aGroup);
    if (git == s.Groups.end()) return zvplHttpErrInvalidHandle;
    auto& urls = git->second.Urls;
    auto it = std::find_if(urls.begin(), urls.end(), [&](const auto& u) { return u.first == aUrl; });
    if (it == urls.end()) return zvplHttpErrInvalidParameter;
    const TzvplHttpUrlPrefix prefix = it->second;
    urls.erase(it);
    stop = httpReleaseEndpoint(s, httpIsIPv4(prefix.Host) ? prefix.Host : "0.0.0.0", prefix.Port);
    if (stop) resume = httpCancelEndpointLocked(s, stop.get());
  }
  for (MHD_Connection* c : resume) httpResume(c);
  resuming.unlock();
  if (stop) {
    std::unique_lock<std::shared_mutex> stopping(gHttpResumeLock);
    MHD_stop_daemon(stop->Daemon);
  }
  return 0;
}

uint32_t zvplHttpBindUrlGroup(uint64_t aGroup, uint64_t aQueue) {
  THttpState& s = httpState();
  std::lock_guard<std::mutex> lock(s.M);
  auto git = s.Groups.find(aGroup);
  if (git == s.Groups.end() || (aQueue != 0 && s.Queues.count(aQueue) == 0)) return zvplHttpErrInvalidHandle;
  git->second.Queue = aQueue;
  return 0;
}

uint32_t zvplHttpCreateRequestQueue(uint64_t& aQueue) {
  THttpState& s = httpState();
  std::lock_guard<std::mutex> lock(s.M);
  aQueue = s.NextId++;
  s.Queues[aQueue] = std::make_shared<THttpQueue>();
  return 0;
}

uint32_t zvplHttpCloseRequestQueue(uint64_t aQueue) {
  THttpState& s = httpState();
  std::vector<MHD_Connection*> resume;
  std::shared_lock<std::shared_mutex> resuming(gHttpResumeLock);
  {
    std::lock_guard<std::mutex> lock(s.M);
    auto qit = s.Queues.find(aQueue);
    if (qit == s.Queues.end()) return zvplHttpErrInvalidHandle;
    std::shared_ptr<THttpQueue> q = qit->second;
    s.Queues.erase(qit);
    q->Closed = true;
    for (auto& r : q->Pending)
      if (MHD_Connection* c = httpCancelLocked(*r)) resume.push_back(c);
    for (auto& [id, r] : q->Received)
      if (MHD_Connection* c = httpCancelLocked(*r)) resume.push_back(c);
    q->Pending.clear();
    q->Received.clear();
    for (const THttpAsyncReceive& a : q->Async)
      a.Port->Post(a.Key, 0, static_cast<int32_t>(zvplHttpErrOperationAborted), a.Out);
    q->Async.clear();
    q->Cv.notify_all();
    for (auto& [id, g] : s.Groups)
      if (g.Queue == aQueue) g.Queue = 0;
  }
  for (MHD_Connection* c : resume) httpResume(c);
  return 0;
}

uint32_t zvplHttpReceiveRequest(uint64_t aQueue, size_t aBufferSize, TzvplHttpRequest& aRequest) {
  THttpState& s = httpState();
  std::unique_lock<std::mutex> lock(s.M);
  auto qit = s.Queues.find(aQueue);
  if (qit == s.Queues.end()) return zvplHttpErrInvalidHandle;
  std::shared_ptr<THttpQueue> q = qit->second;
  q->Cv.wait(lock, [&] { return q->Closed || !q->Pending.empty(); });
  if (q->Closed) return zvplHttpErrOperationAborted;
  THttpReqPtr r = q->Pending.front();
  q->Pending.pop_front();
  q->Received[r->Id] = r;
  aRequest = r->Info;
  return r->Info.Size > aBufferSize ? zvplHttpErrMoreData : 0;
}

uint32_t zvplHttpReceiveRequestAsync(uint64_t aQueue, size_t aBufferSize, TzvplCompletionQueue& aPort, uintptr_t aKey,
                                     TzvplHttpRequest* aRequest) {
  if (aRequest == nullptr) return zvplHttpErrInvalidParameter;
  THttpState& s = httpState();
  std::lock_guard<std::mutex> lock(s.M);
  auto qit = s.Queues.find(aQueue);
  if (qit == s.Queues.end()) return zvplHttpErrInvalidHandle;
  qit->second->Async.push_back({&aPort, aKey, aRequest, aBufferSize});
  httpDeliverAsync(*qit->second);
  return 0;
}

uint32_t zvplHttpReceiveBody(uint64_t aQueue, uint64_t aRequest, void* aBuffer, size_t aSize, bool aFill,
                             size_t& aRead) {
  aRead = 0;
  if (aSize == 0 || aBuffer == nullptr) return zvplHttpErrInvalidParameter;
  THttpState& s = httpState();
  std::shared_lock<std::shared_mutex> resuming(gHttpResumeLock);
  std::unique_lock<std::mutex> lock(s.M);
  uint32_t err = 0;
  THttpReqPtr r = httpFindReceived(s, aQueue, aRequest, err);
  if (!r) return err;
  if (r->Gone || r->Cancel) return zvplHttpErrNetNameDeleted;
  if (r->BodyDone) return zvplHttpErrHandleEof;
  if (r->ReadBuf != nullptr) return zvplHttpErrInvalidParameter;
  r->ReadBuf = static_cast<char*>(aBuffer);
  r->ReadWant = aSize;
  r->ReadGot = 0;
  r->ReadFill = aFill;
  MHD_Connection* c = httpTakeForResume(*r);
  lock.unlock();
  httpResume(c);
  resuming.unlock();
  lock.lock();
  r->Cv.wait(lock, [&] { return r->ReadBuf == nullptr; });
  aRead = r->ReadGot;
  if (aRead > 0) return 0;
  if (r->Gone || r->Cancel) return zvplHttpErrNetNameDeleted;
  return zvplHttpErrHandleEof;
}

uint32_t zvplHttpSendResponse(uint64_t aQueue, uint64_t aRequest, unsigned aStatus, const TzvplHttpHeaders& aHeaders,
                              const std::vector<std::string_view>& aChunks, bool aMoreData) {
  std::string body;
  for (std::string_view c : aChunks) body.append(c);
  THttpState& s = httpState();
  std::shared_lock<std::shared_mutex> resuming(gHttpResumeLock);
  std::unique_lock<std::mutex> lock(s.M);
  uint32_t err = 0;
  THttpReqPtr r = httpFindReceived(s, aQueue, aRequest, err);
  if (r && (r->Gone || r->Cancel)) err = zvplHttpErrNetNameDeleted;
  if (r && (r->Response != nullptr || r->ResponseQueued || r->Streaming)) err = zvplHttpErrInvalidParameter;
  if (err != 0) {
    if (r && (r->Gone || r->Cancel)) s.Queues[aQueue]->Received.erase(aRequest);
    return err;
  }
  MHD_Response* resp = nullptr;
  if (aMoreData) {
    // The body follows in parts: sent chunked, the request stays received until its last part.
    resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, &httpStreamRead, new THttpReqPtr(r),
                                             &httpStreamFree);
    r->Streaming = true;
    r->StreamBuf = std::move(body);
  } else {
    resp = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (resp == nullptr) {
    r->Streaming = false;
    return zvplHttpErrInvalidParameter;
  }
  for (const auto& h : aHeaders) MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
  r->Response = resp;
  r->ResponseStatus = aStatus;
  if (!aMoreData) s.Queues[aQueue]->Received.erase(aRequest);
  MHD_Connection* c = httpTakeForResume(*r);
  lock.unlock();
  httpResume(c);
  resuming.unlock();
  return 0;
}

uint32_t zvplHttpSendResponseBody(uint64_t aQueue, uint64_t aRequest, const std::vector<std::string_view>& aChunks,
                                  bool aMoreData) {
  THttpState& s = httpState();
  std::shared_lock<std::shared_mutex> resuming(gHttpResumeLock);
  std::unique_lock<std::mutex> lock(s.M);
  uint32_t err = 0;
  THttpReqPtr r = httpFindReceived(s, aQueue, aRequest, err);
  if (!r) return err;
  if (!r->Streaming || r->StreamEnded) return zvplHttpErrInvalidParameter;
  if (r->Gone || r->Cancel) {
    s.Queues[aQueue]->Received.erase(aRequest);
    return zvplHttpErrNetNameDeleted;
  }
  for (std::string_view c : aChunks) r->StreamBuf.append(c);
  if (!aMoreData) {
    r->StreamEnded = true;
    s.Queues[aQueue]->Received.erase(aRequest);
  }
  MHD_Connection* c = httpTakeForResume(*r);
  lock.unlock();
  httpResume(c);
  resuming.unlock();
  return 0;
}

uint32_t zvplHttpCancelRequest(uint64_t aQueue, uint64_t aRequest) {
  THttpState& s = httpState();
  MHD_Connection* c = nullptr;
  std::shared_lock<std::shared_mutex> resuming(gHttpResumeLock);
  {
    std::lock_guard<std::mutex> lock(s.M);
    uint32_t err = 0;
    THttpReqPtr r = httpFindReceived(s, aQueue, aRequest, err);
    if (!r) return err;
    s.Queues[aQueue]->Received.erase(aRequest);
    c = httpCancelLocked(*r);
  }
  httpResume(c);
  return 0;
}
