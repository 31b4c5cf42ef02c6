// The HTTP server layer on 127.0.0.1: routing to queues, receives, bodies, responses, cancel and queue closing,
// bounds and TLS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <thread>

#include "zvplCompletionQueue.h"
#include "zvplHttpTestServer.h"
#include "zvplHttpUrlRoute.h"

namespace {

class HttpServerLayer : public TzvplHttpTestServer {};

const std::string cHttpServerTestGuidPath = "/zorvane/Main/{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}/";

// A raw TLS connection to 127.0.0.1:port with the TLS versions given, for what the client layer does not do.
struct THttpServerTestTls {
  THttpServerTestTls(uint16_t aPort, int aMinVersion, int aMaxVersion, const std::string& aSni = "localhost",
                     long aTimeLimitSeconds = 10, const char* aTls12Ciphers = nullptr) {
    Ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(Ctx, aMinVersion);
    SSL_CTX_set_max_proto_version(Ctx, aMaxVersion);
    SSL_CTX_set_security_level(Ctx, 0);
    if (aTls12Ciphers != nullptr) SSL_CTX_set_cipher_list(Ctx, aTls12Ciphers);
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{aTimeLimitSeconds, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    Ssl = SSL_new(Ctx);
    SSL_set_fd(Ssl, Fd);
    if (!aSni.empty()) SSL_set_tlsext_host_name(Ssl, aSni.c_str());
    Handshake = Connected && SSL_connect(Ssl) == 1;
  }
  ~THttpServerTestTls() {
    SSL_free(Ssl);
    ::close(Fd);
    SSL_CTX_free(Ctx);
  }
  // True when the server closed the connection (a read ends without data).
  bool ClosedByPeer() {
    char c;
    return SSL_read(Ssl, &c, 1) <= 0;
  }
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
  int Fd = -1;
  bool Connected = false;
  bool Handshake = false;
};

} // namespace

TEST(HttpUrlRoute, KernelServerRules) {
  std::vector<TzvplHttpUrlPrefix> p(5);
  ASSERT_TRUE(zvplParseUrlPrefix("https://+:443/zorvane/Main/", p[0]));
  ASSERT_TRUE(zvplParseUrlPrefix("https://+:443/zorvane/Main/new/", p[1]));
  ASSERT_TRUE(zvplParseUrlPrefix("https://127.0.0.1:443/zorvane/", p[2]));
  ASSERT_TRUE(zvplParseUrlPrefix("https://*:443/", p[3]));
  ASSERT_TRUE(zvplParseUrlPrefix("https://Example.Test:8443/a/", p[4]));
  struct Case {
    const char* Host;
    uint16_t Port;
    const char* Path;
    int Expected;
  };
  const Case cases[] = {
      {"127.0.0.1:443", 443, "/zorvane/Main/new/", 1},   // the longest prefix
      {"localhost", 443, "/ZORVANE/main/NEW/x", 1},      // ASCII case ignored
      {"localhost", 443, "/zorvane/Main/new", 1},        // the prefix without its slash
      {"localhost", 443, "/zorvane/Main/{G}/", 0},
      {"127.0.0.1", 443, "/zorvane/other", 2},           // a named host that equals the Host header
      {"localhost", 443, "/zorvane/other", 3},           // only the weak wildcard is left
      {"", 443, "/zorvane/Main/", 0},
      {"example.test:8443", 8443, "/a/b", 4},
      {"other.test", 8443, "/a/b", -1},
      {"localhost", 444, "/zorvane/Main/", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(zvplHttpRoute(p, c.Port, c.Host, c.Path), c.Expected) << c.Host << c.Path;
  TzvplHttpUrlPrefix bad;
  for (const char* url : {"https://+:443/no-slash", "ftp://+:443/", "https://+/", "https://+:0/", "https://+:70000/",
                          "https://:443/", "https://a b:443/"})
    EXPECT_FALSE(zvplParseUrlPrefix(url, bad)) << url;
  EXPECT_EQ(zvplHttpHostOfHeader("[::1]:443"), "::1");
  EXPECT_EQ(zvplHttpHostOfHeader("Host.Test:1"), "Host.Test");
}

TEST_F(HttpServerLayer, UrlGroupsRouteToTheirOwnQueues) {
  const uint64_t creation = MakeQueue("/zorvane/Main/new/");
  const uint64_t connection = MakeQueue(cHttpServerTestGuidPath);
  auto client = Client();

  auto get = Send(*client, "GET", "/zorvane/Main/new/");
  TzvplHttpRequest req;
  const uint32_t rc = Receive(creation, 16384, req);
  if (rc != 0 && Ready(get)) {
    TResult failed = get.get();
    FAIL() << failed.Code << " " << failed.Error;
  }
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Url, "/zorvane/Main/new/");
  EXPECT_EQ(req.FullUrl, "https://127.0.0.1:" + std::to_string(Port) + "/zorvane/Main/new/");
  EXPECT_EQ(req.RemoteAddress.rfind("127.0.0.1:", 0), 0u);
  ASSERT_EQ(zvplHttpSendResponse(creation, req.RequestId, 200, {}, {"0123456789ABCDEF"}), 0u);
  ASSERT_TRUE(Ready(get));
  TResult r = get.get();
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_EQ(r.Response.Status, 200);
  EXPECT_EQ(r.Response.Body, "0123456789ABCDEF");

  auto post = Send(*client, "POST", cHttpServerTestGuidPath, std::string(100, 'x'));
  ASSERT_EQ(Receive(connection, 16384, req), 0u);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.ContentLength, 100);
  ASSERT_EQ(zvplHttpSendResponse(connection, req.RequestId, 200, {}, {}), 0u);
  ASSERT_TRUE(Ready(post));
  EXPECT_EQ(post.get().Response.Status, 200);

  // A URL nobody took is answered by the layer.
  auto unrouted = Send(*client, "GET", "/elsewhere/");
  ASSERT_TRUE(Ready(unrouted));
  r = unrouted.get();
  EXPECT_EQ(r.Code, 0) << r.Error;
  EXPECT_EQ(r.Response.Status, 404);
}

TEST_F(HttpServerLayer, SynchronousReceiveEndsWhenItsQueueCloses) {
  const uint64_t queue = MakeQueue("/zorvane/Main/new/");
  auto receive = std::async(std::launch::async, [queue] {
    TzvplHttpRequest req;
    return zvplHttpReceiveRequest(queue, 16384, req);
  });
  EXPECT_EQ(receive.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(zvplHttpCloseRequestQueue(queue), 0u);
  ASSERT_TRUE(Ready(receive));
  EXPECT_EQ(receive.get(), zvplHttpErrOperationAborted);
  Queues.clear();
  TzvplHttpRequest req;
  EXPECT_EQ(zvplHttpReceiveRequest(queue, 16384, req), zvplHttpErrInvalidHandle);
}

TEST_F(HttpServerLayer, AsynchronousReceivePostsOneCompletionPerRequest) {
  const uint64_t queue = MakeQueue("/zorvane/Main/new/");
  TzvplCompletionQueue port;
  TzvplHttpRequest first, second;
  ASSERT_EQ(zvplHttpReceiveRequestAsync(queue, 16384, port, 7, &first), 0u);
  ASSERT_EQ(zvplHttpReceiveRequestAsync(queue, 16384, port, 8, &second), 0u);
  auto c1 = Client();
  auto c2 = Client();
  auto a = Send(*c1, "GET", "/zorvane/Main/new/a");
  auto b = Send(*c2, "GET", "/zorvane/Main/new/b");
  std::set<std::string> urls;
  for (int i = 0; i < 2; ++i) {
    TzvplCompletion c;
    ASSERT_TRUE(port.Take(c, 20000));
    EXPECT_EQ(c.cError, 0);
    auto* req = static_cast<TzvplHttpRequest*>(c.cPayload);
    EXPECT_EQ(c.cKey, req == &first ? 7u : 8u);
    EXPECT_EQ(c.cBytes, req->Size);
    urls.insert(req->Url);
    ASSERT_EQ(zvplHttpSendResponse(queue, req->RequestId, 200, {}, {"ok"}), 0u);
  }
  EXPECT_EQ(urls, (std::set<std::string>{"/zorvane/Main/new/a", "/zorvane/Main/new/b"}));
  ASSERT_TRUE(Ready(a));
  ASSERT_TRUE(Ready(b));
  EXPECT_EQ(port.Count(), 0u);
  // A receive still waiting when the queue closes completes with 995.
  TzvplHttpRequest third;
  ASSERT_EQ(zvplHttpReceiveRequestAsync(queue, 16384, port, 9, &third), 0u);
  zvplHttpCloseRequestQueue(queue);
  Queues.clear();
  TzvplCompletion c;
  ASSERT_TRUE(port.Take(c, 20000));
  EXPECT_EQ(c.cKey, 9u);
  EXPECT_EQ(c.cError, static_cast<int32_t>(zvplHttpErrOperationAborted));
}

TEST_F(HttpServerLayer, BodyReadsFillTheBufferAndChunksArriveByteForByte) {
  const uint64_t queue = MakeQueue(cHttpServerTestGuidPath);
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 8));
  auto client = Client();
  auto post = Send(*client, "POST", cHttpServerTestGuidPath, body);
  TzvplHttpRequest req;
  ASSERT_EQ(Receive(queue, 16384, req), 0u);
  std::string got;
  char buf[4096];
  size_t n = 0;
  uint32_t rc = 0;
  while ((rc = zvplHttpReceiveBody(queue, req.RequestId, buf, sizeof buf, true, n)) == 0) {
    got.append(buf, n);
    if (got.size() < body.size()) {
      EXPECT_EQ(n, sizeof buf);
    }
  }
  EXPECT_EQ(rc, zvplHttpErrHandleEof);
  EXPECT_TRUE(got == body) << got.size() << " of " << body.size() << " bytes";

  const std::string header(32, '\x01');
  const std::string errorBlock("\0\xFF\x10", 3);
  const std::string payload(70000, '\x7F');
  ASSERT_EQ(zvplHttpSendResponse(queue, req.RequestId, 200, {{"Content-Type", "application/octet-stream"}},
                                 {header, errorBlock, payload}),
            0u);
  ASSERT_TRUE(Ready(post));
  TResult r = post.get();
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_TRUE(r.Response.Body == header + errorBlock + payload) << r.Response.Body.size();
}

TEST_F(HttpServerLayer, OversizedHeadersReport234AndCancelClosesWithoutAResponse) {
  const uint64_t queue = MakeQueue("/zorvane/Main/new/");
  auto client = Client();
  auto big = Send(*client, "GET", "/zorvane/Main/new/", {}, {{"X-Filler", std::string(17000, 'f')}});
  TzvplHttpRequest req;
  ASSERT_EQ(Receive(queue, 16384, req), zvplHttpErrMoreData);
  ASSERT_EQ(zvplHttpCancelRequest(queue, req.RequestId), 0u);
  ASSERT_TRUE(Ready(big));
  TResult r = big.get();
  EXPECT_NE(r.Code, 0);
  EXPECT_EQ(r.Response.Status, 0);
  // The request is gone from the queue: a second cancel finds nothing.
  EXPECT_EQ(zvplHttpCancelRequest(queue, req.RequestId), zvplHttpErrInvalidParameter);
}

TEST_F(HttpServerLayer, ClosingAQueueDropsItsOpenRequests) {
  const uint64_t queue = MakeQueue("/zorvane/Main/new/");
  auto c1 = Client();
  auto c2 = Client();
  auto received = Send(*c1, "GET", "/zorvane/Main/new/1");
  TzvplHttpRequest req;
  ASSERT_EQ(Receive(queue, 16384, req), 0u);
  auto waiting = Send(*c2, "GET", "/zorvane/Main/new/2");
  // Let the second request reach the queue before it closes: a response to another queue's request proves the
  // layer has handled what came before it.
  const uint64_t probe = MakeQueue("/probe/");
  auto c3 = Client();
  auto probing = Send(*c3, "GET", "/probe/");
  TzvplHttpRequest p;
  ASSERT_EQ(Receive(probe, 16384, p), 0u);
  zvplHttpSendResponse(probe, p.RequestId, 204, {}, {});
  ASSERT_TRUE(Ready(probing));

  ASSERT_EQ(zvplHttpCloseRequestQueue(queue), 0u);
  ASSERT_TRUE(Ready(received));
  ASSERT_TRUE(Ready(waiting));
  EXPECT_NE(received.get().Code, 0);
  TResult w = waiting.get();
  EXPECT_TRUE(w.Code != 0 || w.Response.Status == 503) << w.Response.Status;
  EXPECT_EQ(zvplHttpSendResponse(queue, req.RequestId, 200, {}, {}), zvplHttpErrInvalidHandle);
}

TEST_F(HttpServerLayer, AnUnreadBodyCostsOneChunk) {
  const uint64_t queue = MakeQueue(cHttpServerTestGuidPath);
  THttpServerTestTls tls(Port, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(tls.Handshake);
  const std::string head = "POST " + cHttpServerTestGuidPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(1LL << 30) + "\r\n\r\n";
  ASSERT_GT(SSL_write(tls.Ssl, head.data(), static_cast<int>(head.size())), 0);
  TzvplHttpRequest req;
  ASSERT_EQ(Receive(queue, 16384, req), 0u);
  EXPECT_EQ(req.ContentLength, 1LL << 30);
  // Nobody reads: the sender stalls once the socket buffers are full, far below the announced size.
  const int flags = ::fcntl(tls.Fd, F_GETFL);
  ::fcntl(tls.Fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(16384, 'b');
  long long sent = 0;
  int stalls = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stalls < 50 && sent < (256LL << 20) && std::chrono::steady_clock::now() < until) {
    const int n = SSL_write(tls.Ssl, chunk.data(), static_cast<int>(chunk.size()));
    if (n > 0) {
      sent += n;
      stalls = 0;
    } else {
      ERR_clear_error();
      ++stalls;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_LT(sent, 64LL << 20);
  // A reader now gets the first bytes that were sent.
  char buf[100];
  size_t n = 0;
  ASSERT_EQ(zvplHttpReceiveBody(queue, req.RequestId, buf, sizeof buf, true, n), 0u);
  EXPECT_EQ(std::string(buf, n), std::string(100, 'b'));
  ASSERT_EQ(zvplHttpCancelRequest(queue, req.RequestId), 0u);
}

TEST_F(HttpServerLayer, TlsVersionsAndCertificateChoice) {
  MakeQueue("/zorvane/Main/new/");
  {
    THttpServerTestTls tls12(Port, TLS1_2_VERSION, TLS1_2_VERSION);
    EXPECT_TRUE(tls12.Handshake);
    EXPECT_EQ(SSL_version(tls12.Ssl), TLS1_2_VERSION);
  }
  {
    THttpServerTestTls tls13(Port, TLS1_3_VERSION, TLS1_3_VERSION);
    EXPECT_TRUE(tls13.Handshake);
    EXPECT_EQ(SSL_version(tls13.Ssl), TLS1_3_VERSION);
  }
  {
    THttpServerTestTls tls11(Port, TLS1_1_VERSION, TLS1_1_VERSION);
    EXPECT_FALSE(tls11.Handshake);
  }
  // TLS 1.2 offers ephemeral key exchange with authenticated encryption only (the test certificate is P-256).
  struct {
    const char* Ciphers;
    bool Accepted;
  } suites[] = {
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},  {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},  {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA", false},        {"ECDHE-ECDSA-AES128-SHA256", false},
      {"AES128-SHA:AES256-SHA:AES128-GCM-SHA256", false},
  };
  for (const auto& c : suites) {
    THttpServerTestTls tls12(Port, TLS1_2_VERSION, TLS1_2_VERSION, "localhost", 10, c.Ciphers);
    EXPECT_EQ(c.Accepted, tls12.Handshake) << c.Ciphers;
  }
  {
    // The resolver sees the SNI name; an IP-only client sends none.
    THttpServerTestTls noSni(Port, TLS1_2_VERSION, TLS1_3_VERSION, "");
    EXPECT_TRUE(noSni.Handshake);
    std::lock_guard<std::mutex> lock(ResolverLock);
    ASSERT_FALSE(SniSeen.empty());
    EXPECT_EQ(SniSeen.back(), "");
    EXPECT_EQ(SniSeen.front(), "localhost");
  }
  // Without a certificate the handshake fails.
  Serving = false;
  THttpServerTestTls none(Port, TLS1_2_VERSION, TLS1_3_VERSION);
  EXPECT_FALSE(none.Handshake);
}

namespace {
// A short idle time-out, though not the shortest: a loaded machine can hold a client back between the steps of its
// handshake and request for longer than a second, and the server rightly ends such a connection.
class HttpServerIdle : public TzvplHttpTestServer {
protected:
  unsigned IdleTimeout() override { return 2; }
};
} // namespace

TEST_F(HttpServerIdle, IdleConnectionsCloseAndAwaitedRequestsDoNot) {
  const uint64_t queue = MakeQueue("/zorvane/Main/new/");
  THttpServerTestTls idle(Port, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(idle.Handshake);
  // The server ends the idle connection (the read ends; its own time limit is 10 s).
  EXPECT_TRUE(idle.ClosedByPeer());

  // Well past the idle time-out the request still awaits its answer.
  ExpectAnsweredLate(queue, "/zorvane/Main/new/", 3500);
}

namespace {

// A plain TCP connection to 127.0.0.1:port that fails its reads after aSeconds.
int zvplhstConnect(uint16_t aPort, long aSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{aSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(aPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server ended the connection: end of stream or a reset (not the read's own time limit).
bool zvplhstEnded(int aFd) {
  char b[256];
  for (;;) {
    const ssize_t n = ::recv(aFd, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

} // namespace

// The handshake and the first request's head must come within the handshake time-out of the accept (300 ms for the
// hostile sockets here, 10 s shipped), separate from the idle time-out (30 s here): a socket that never starts TLS and
// one that keeps trickling a ClientHello are both ended, while a client that handshook and then waits for its answer
// past the deadline is served.
TEST_F(HttpServerLayer, HandshakesEndAtTheirDeadline) {
  zvplHttpSetHandshakeTimeout(300);
  struct TRestore {
    ~TRestore() { zvplHttpSetHandshakeTimeout(10000); }
  } restore;
  const uint64_t queue = MakeQueue("/zorvane/Main/new/");
  const int silent = zvplhstConnect(Port, 10);
  const int trickle = zvplhstConnect(Port, 10);
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickle, 0);
  std::atomic<bool> stop{false};
  std::thread trickling([&] {
    // The start of a ClientHello record, a byte every 50 ms: never idle, never done.
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
    for (size_t i = 0; !stop.load() && i < 100; ++i) {
      if (::send(trickle, hello + i % sizeof hello, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_TRUE(zvplhstEnded(silent));
  EXPECT_TRUE(zvplhstEnded(trickle));
  stop = true;
  trickling.join();
  ::close(silent);
  ::close(trickle);

  // An honest client handshakes well within 3 s even on a loaded machine; its request, awaited past that, is served.
  zvplHttpSetHandshakeTimeout(3000);
  ExpectAnsweredLate(queue, "/zorvane/Main/new/", 3500);
}

TEST_F(HttpServerLayer, ConnectionsAreCapped) {
  zvplHttpSetConnectionLimit(2);
  MakeQueue("/zorvane/Main/new/");
  THttpServerTestTls a(Port, TLS1_2_VERSION, TLS1_3_VERSION);
  THttpServerTestTls b(Port, TLS1_2_VERSION, TLS1_3_VERSION);
  EXPECT_TRUE(a.Handshake);
  EXPECT_TRUE(b.Handshake);
  // The third waits unanswered in the backlog; its handshake ends at its own time limit.
  THttpServerTestTls c(Port, TLS1_2_VERSION, TLS1_3_VERSION, "localhost", 2);
  EXPECT_FALSE(c.Handshake);
}

TEST_F(HttpServerIdle, AStalledBodyReadEndsWithTheConnection) {
  const uint64_t queue = MakeQueue(cHttpServerTestGuidPath);
  THttpServerTestTls tls(Port, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(tls.Handshake);
  const std::string head = "POST " + cHttpServerTestGuidPath +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n0123456789";
  ASSERT_GT(SSL_write(tls.Ssl, head.data(), static_cast<int>(head.size())), 0);
  TzvplHttpRequest req;
  ASSERT_EQ(Receive(queue, 16384, req), 0u);
  // The sender stops after ten bytes; the read waits for the rest until the idle time-out ends the connection.
  auto reading = std::async(std::launch::async, [&] {
    std::string got;
    char buf[1000];
    size_t n = 0;
    uint32_t rc = 0;
    while ((rc = zvplHttpReceiveBody(queue, req.RequestId, buf, sizeof buf, true, n)) == 0) got.append(buf, n);
    return std::make_pair(rc, got);
  });
  ASSERT_TRUE(Ready(reading));
  const auto [rc, got] = reading.get();
  EXPECT_EQ(rc, zvplHttpErrNetNameDeleted);
  EXPECT_EQ(got, "0123456789");
  EXPECT_TRUE(tls.ClosedByPeer());
}

TEST_F(HttpServerLayer, AResponseBodyInPartsArrivesChunked) {
  const uint64_t queue = MakeQueue("/zorvane/Main/new/");
  auto client = Client();
  auto get = Send(*client, "GET", "/zorvane/Main/new/");
  TzvplHttpRequest req;
  ASSERT_EQ(Receive(queue, 16384, req), 0u);
  ASSERT_EQ(zvplHttpSendResponse(queue, req.RequestId, 200, {}, {"head|"}, true), 0u);
  // A pause, so that the server runs out of body and rests before the next part (the result does not depend on it).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string big(100000, 'm');
  ASSERT_EQ(zvplHttpSendResponseBody(queue, req.RequestId, {big, "|"}, true), 0u);
  ASSERT_EQ(zvplHttpSendResponseBody(queue, req.RequestId, {"tail"}, false), 0u);
  // The last part ends the request for the consumer.
  EXPECT_EQ(zvplHttpSendResponseBody(queue, req.RequestId, {"more"}, false), zvplHttpErrInvalidParameter);
  ASSERT_TRUE(Ready(get));
  TResult r = get.get();
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_TRUE(r.Response.Body == "head|" + big + "|tail") << r.Response.Body.size();
  bool chunked = false;
  for (const auto& h : r.Response.Headers) chunked |= h.first == "Transfer-Encoding" && h.second == "chunked";
  EXPECT_TRUE(chunked);
}

// A thread of its own receives synchronously and answers at once, on a kept-alive connection and on new ones, with
// and without a body: every answer reaches its client. The receive ends at the latest when the queue closes.
TEST_F(HttpServerLayer, SynchronousReceiverOnItsOwnThreadAnswersEveryRequest) {
  const uint64_t queue = MakeQueue(cHttpServerTestGuidPath);
  std::atomic<uint32_t> sendFailure{0};
  auto server = std::async(std::launch::async, [queue, &sendFailure] {
    int answered = 0;
    for (;;) {
      TzvplHttpRequest req;
      if (zvplHttpReceiveRequest(queue, 16384, req) != 0) return answered;
      const std::string body = "answer " + std::to_string(req.RequestId);
      if (const uint32_t rc = zvplHttpSendResponse(queue, req.RequestId, 200, {}, {body})) sendFailure = rc;
      ++answered;
    }
  });
  // Ends the receiving thread before its future is waited for, also when an assertion leaves early.
  struct TCloseOnExit {
    uint64_t Queue;
    ~TCloseOnExit() { zvplHttpCloseRequestQueue(Queue); }
  } closeOnExit{queue};
  auto kept = Client();
  for (int i = 0; i < 40; ++i) {
    auto fresh = Client();
    TzvplHttpClientSession& c = (i % 2 == 0) ? *kept : *fresh;
    auto r = Send(c, i % 3 == 0 ? "GET" : "POST", cHttpServerTestGuidPath, i % 3 == 0 ? "" : std::string(i * 10, 'b'));
    ASSERT_TRUE(Ready(r)) << "round " << i;
    TResult got = r.get();
    ASSERT_EQ(got.Code, 0) << "round " << i << ": " << got.Error;
    EXPECT_EQ(got.Response.Status, 200) << "round " << i;
    EXPECT_EQ(got.Response.Body.rfind("answer ", 0), 0u) << "round " << i;
  }
  ASSERT_EQ(zvplHttpCloseRequestQueue(queue), 0u);
  Queues.clear();
  ASSERT_TRUE(Ready(server));
  EXPECT_EQ(server.get(), 40);
  EXPECT_EQ(sendFailure.load(), 0u);
}

// A port another program listens on is not served: the URL is refused (183) instead of listening beside it, which
// would let the two split the connections between them while the start looked successful. The layer's own endpoints
// of one port share it.
TEST_F(HttpServerLayer, APortAnotherProgramListensOnIsRefused) {
  const int on = 1;
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  // Even a listener that offers to share the port.
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(taken, 4));
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  uint64_t group = 0;
  ASSERT_EQ(zvplHttpCreateUrlGroup(Session, group), 0u);
  EXPECT_EQ(zvplHttpErrAlreadyExists, zvplHttpAddUrlToUrlGroup(group, "https://127.0.0.1:" + port + "/x/"));
  ::close(taken);
  // Free again: served, and a second group of this process shares the endpoint.
  EXPECT_EQ(0u, zvplHttpAddUrlToUrlGroup(group, "https://127.0.0.1:" + port + "/x/"));
  uint64_t second = 0;
  ASSERT_EQ(zvplHttpCreateUrlGroup(Session, second), 0u);
  EXPECT_EQ(0u, zvplHttpAddUrlToUrlGroup(second, "https://127.0.0.1:" + port + "/y/"));
  zvplHttpCloseUrlGroup(second);
  zvplHttpCloseUrlGroup(group);
}
