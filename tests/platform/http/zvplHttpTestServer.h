// The HTTP layers' test harness: a server session on 127.0.0.1 and a free port, URL groups with their own queues,
// certificates of a test CA handed to every handshake by a resolver the test controls, and clients that trust the
// CA. Every wait of a test has a deadline.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <cstring>
#include <set>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "zvplCompletionQueue.h"
#include "zvplHttpClient.h"
#include "zvplHttpServer.h"
#include "zvplTestCertificates.h"

inline constexpr std::chrono::seconds zvplHttpTestDeadline{20};

// A port of 127.0.0.1 that was free a moment ago.
inline uint16_t zvplHttpTestFreePort() {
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

class TzvplHttpTestServer : public ::testing::Test {
protected:
  void SetUp() override {
    TzvplTestCertOptions ca;
    ca.CommonName = "Zorvane Test CA";
    ca.IsCa = true;
    Ca = zvplMakeTestCert(ca);
    TzvplTestCertOptions server;
    server.CommonName = "localhost";
    server.DnsNames = {"localhost"};
    server.IpAddresses = {"127.0.0.1"};
    ServerCert = zvplMakeTestCert(server, Ca.get());
    Port = zvplHttpTestFreePort();
    zvplHttpSetCertResolver([this](const std::string& aSni, const std::string&, uint16_t, std::string& aCert,
                                   std::string& aKey) {
      std::lock_guard<std::mutex> lock(ResolverLock);
      SniSeen.push_back(aSni);
      const TzvplTestCert* c = Handshake != nullptr ? Handshake : ServerCert.get();
      aCert = c->CertPem();
      aKey = c->KeyPem();
      return Serving;
    });
    ASSERT_EQ(zvplHttpCreateServerSession(Session, IdleTimeout()), 0u);
  }
  void TearDown() override {
    for (uint64_t q : Queues) zvplHttpCloseRequestQueue(q);
    zvplHttpCloseServerSession(Session);
    zvplHttpSetCertResolver({});
    zvplHttpSetConnectionLimit(1024);
  }
  virtual unsigned IdleTimeout() { return 30; }

  std::string Url(const std::string& aPath) const { return "https://127.0.0.1:" + std::to_string(Port) + aPath; }

  // A URL group for the path with a queue of its own.
  uint64_t MakeQueue(const std::string& aPath) {
    uint64_t group = 0, queue = 0;
    EXPECT_EQ(zvplHttpCreateUrlGroup(Session, group), 0u);
    EXPECT_EQ(zvplHttpAddUrlToUrlGroup(group, Url(aPath)), 0u);
    EXPECT_EQ(zvplHttpCreateRequestQueue(queue), 0u);
    EXPECT_EQ(zvplHttpBindUrlGroup(group, queue), 0u);
    Queues.push_back(queue);
    return queue;
  }

  // A client of 127.0.0.1 (or of another host name, connecting to 127.0.0.1) on the port, trusting the CA.
  std::unique_ptr<TzvplHttpClientSession> Client(const std::string& aHost = "127.0.0.1", bool aTrust = true) {
    auto c = std::make_unique<TzvplHttpClientSession>(aHost, Port);
    c->SetConnectAddress("127.0.0.1");
    if (aTrust) c->AddTrustedCertificate(Ca->CertPem());
    c->SetTimeouts(10000, 20000);
    return c;
  }

  struct TResult {
    int Code = -1;
    TzvplHttpResponse Response;
    std::string Error;
  };
  // A request on its own thread.
  std::future<TResult> Send(TzvplHttpClientSession& aClient, const std::string& aMethod, const std::string& aPath,
                            std::string aBody = {}, std::vector<std::pair<std::string, std::string>> aHeaders = {}) {
    return std::async(std::launch::async, [&aClient, aMethod, aPath, aBody = std::move(aBody),
                                           aHeaders = std::move(aHeaders)] {
      TResult r;
      size_t offset = 0;
      TzvplHttpBodySource source;
      if (aMethod == "POST")
        source = [&](char* aBuffer, size_t aSize) {
          const size_t n = std::min(aSize, aBody.size() - offset);
          std::memcpy(aBuffer, aBody.data() + offset, n);
          offset += n;
          return n;
        };
      r.Code = aClient.Request(aMethod, aPath, aHeaders, source, static_cast<int64_t>(aBody.size()), r.Response,
                               r.Error);
      return r;
    });
  }

  // The next request of the queue, waited for with the deadline (through an asynchronous receive, so that nothing
  // blocks past it); 0xFFFFFFFF when none came.
  uint32_t Receive(uint64_t aQueue, size_t aBufferSize, TzvplHttpRequest& aRequest) {
    Received.emplace_back();
    TzvplHttpRequest* slot = &Received.back();
    const uintptr_t key = ++ReceiveKey;
    if (const uint32_t r = zvplHttpReceiveRequestAsync(aQueue, aBufferSize, Completions, key, slot)) return r;
    TzvplCompletion c;
    if (!Completions.Take(c, 20000) || c.cKey != key) return 0xFFFFFFFFu;
    aRequest = *slot;
    return static_cast<uint32_t>(c.cError);
  }

  template <class T> static bool Ready(std::future<T>& aFuture) {
    return aFuture.wait_for(zvplHttpTestDeadline) == std::future_status::ready;
  }

  // A client's GET of aPath, received on aQueue and answered "late" only aWaitMs later: the client gets that answer
  // (an awaited request is not cut by the connection's time limits). A server with a short idle time-out may end a
  // client's connection before its request is sent when a loaded machine holds the client back between its steps for
  // longer than that time-out; such a GET fails without ever reaching the queue, so it is sent again on a new
  // connection (at most five times). A client that ends before its request reached the queue without an error, and
  // a request the queue handed out that does not get its late answer, fail the test.
  void ExpectAnsweredLate(uint64_t aQueue, const std::string& aPath, int aWaitMs) {
    Received.emplace_back();
    TzvplHttpRequest* slot = &Received.back();
    const uintptr_t key = ++ReceiveKey;
    ASSERT_EQ(zvplHttpReceiveRequestAsync(aQueue, 16384, Completions, key, slot), 0u);
    auto client = Client();
    auto get = Send(*client, "GET", aPath);
    const auto deadline = std::chrono::steady_clock::now() + zvplHttpTestDeadline;
    TzvplCompletion c;
    for (int sent = 1; !Completions.Take(c, 100);) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the awaited GET was not received";
      if (get.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
      const TResult early = get.get();
      ASSERT_NE(early.Code, 0) << "the GET was answered before its request reached the queue";
      ASSERT_LT(sent, 5) << "every GET ended before its request was received: " << early.Error;
      ++sent;
      client = Client();
      get = Send(*client, "GET", aPath);
    }
    ASSERT_EQ(c.cKey, key);
    ASSERT_EQ(c.cError, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(aWaitMs));
    ASSERT_EQ(zvplHttpSendResponse(aQueue, slot->RequestId, 200, {}, {"late"}), 0u);
    ASSERT_TRUE(Ready(get));
    TResult r = get.get();
    ASSERT_EQ(r.Code, 0) << r.Error;
    EXPECT_EQ(r.Response.Body, "late");
  }

  TzvplCompletionQueue Completions;
  std::deque<TzvplHttpRequest> Received;
  uintptr_t ReceiveKey = 0;
  std::unique_ptr<TzvplTestCert> Ca;
  std::unique_ptr<TzvplTestCert> ServerCert;
  uint16_t Port = 0;
  uint64_t Session = 0;
  std::vector<uint64_t> Queues;
  std::mutex ResolverLock;
  std::vector<std::string> SniSeen;
  const TzvplTestCert* Handshake = nullptr;
  bool Serving = true;
};
