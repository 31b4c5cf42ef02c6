// The HTTP client layer against the server layer: requests, peer certificates per connection, and each
// verification problem reported and accepted or refused by the caller.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "zvplHttpTestServer.h"

namespace {

class HttpClientLayer : public TzvplHttpTestServer {
protected:
  // Answers every request of the queue with its method, path and body until the test ends.
  void Echo(uint64_t aQueue, int aCount) {
    for (int i = 0; i < aCount; ++i) {
      TzvplHttpRequest req;
      ASSERT_EQ(Receive(aQueue, 16384, req), 0u);
      std::string body;
      char buf[8192];
      size_t n = 0;
      while (zvplHttpReceiveBody(aQueue, req.RequestId, buf, sizeof buf, false, n) == 0) body.append(buf, n);
      ASSERT_EQ(zvplHttpSendResponse(aQueue, req.RequestId, 200, {{"X-Method", req.Method}}, {req.Url, "|", body}), 0u);
    }
  }
};

} // namespace

TEST_F(HttpClientLayer, GetAndStreamedPost) {
  const uint64_t queue = MakeQueue("/zorvane/");
  auto client = Client();
  auto get = Send(*client, "GET", "/zorvane/a");
  Echo(queue, 1);
  ASSERT_TRUE(Ready(get));
  TResult r = get.get();
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_EQ(r.Response.Body, "/zorvane/a|");

  std::string body(300000, 'p');
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  auto post = Send(*client, "POST", "/zorvane/b", body);
  Echo(queue, 1);
  ASSERT_TRUE(Ready(post));
  r = post.get();
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_TRUE(r.Response.Body == "/zorvane/b|" + body) << r.Response.Body.size();
  bool sawMethod = false;
  for (const auto& h : r.Response.Headers) sawMethod |= h.first == "X-Method" && h.second == "POST";
  EXPECT_TRUE(sawMethod);
  // Both requests went over one kept-alive connection: one peer certificate, the server's, without problems.
  const std::vector<TzvplHttpPeerCert> peers = client->PeerCertificates();
  EXPECT_EQ(client->ConnectionCount(), 1);
  ASSERT_EQ(peers.size(), 1u);
  for (const TzvplHttpPeerCert& p : peers) {
    EXPECT_EQ(p.Problems, 0u);
    EXPECT_EQ(p.Pem, ServerCert->CertPem());
  }
  // Another session makes another connection.
  auto other = Client();
  auto third = Send(*other, "GET", "/zorvane/c");
  Echo(queue, 1);
  ASSERT_TRUE(Ready(third));
  EXPECT_EQ(other->PeerCertificates().size(), 1u);
}

TEST_F(HttpClientLayer, EachProblemIsReportedAndDecidedByTheCaller) {
  const uint64_t queue = MakeQueue("/zorvane/");
  TzvplTestCertOptions expired;
  expired.DnsNames = {"localhost"};
  expired.IpAddresses = {"127.0.0.1"};
  expired.NotBeforeOffset = -10 * 86400;
  expired.NotAfterOffset = -86400;
  auto expiredCert = zvplMakeTestCert(expired, Ca.get());
  TzvplTestCertOptions clientOnly;
  clientOnly.DnsNames = {"localhost"};
  clientOnly.IpAddresses = {"127.0.0.1"};
  clientOnly.ServerAuth = false;
  auto clientOnlyCert = zvplMakeTestCert(clientOnly, Ca.get());
  struct Case {
    const char* Name;
    const TzvplTestCert* Cert;
    std::string Host;
    bool Trust;
    unsigned Problem;
  };
  const Case cases[] = {
      {"unknown CA", ServerCert.get(), "127.0.0.1", false, zvplCertUnknownCa},
      {"expired", expiredCert.get(), "127.0.0.1", true, zvplCertInvalidDate},
      {"name mismatch", ServerCert.get(), "other.test", true, zvplCertNameMismatch},
      {"wrong usage", clientOnlyCert.get(), "127.0.0.1", true, zvplCertWrongUsage},
  };
  for (const Case& c : cases) {
    Handshake = c.Cert;
    std::string path = std::string("/zorvane/") + c.Name;
    std::replace(path.begin(), path.end(), ' ', '-');
    for (bool accept : {false, true}) {
      auto client = Client(c.Host, c.Trust);
      client->SetCertCheck([&](const TzvplHttpPeerCert& aPeer) { return accept && aPeer.Problems == c.Problem; });
      // The name-mismatch client sends the Host of the URL it reaches.
      auto result = Send(*client, "GET", path, {},
                         {{"Host", "127.0.0.1:" + std::to_string(Port)}});
      if (accept) Echo(queue, 1);
      ASSERT_TRUE(Ready(result)) << c.Name;
      TResult r = result.get();
      const std::vector<TzvplHttpPeerCert> peers = client->PeerCertificates();
      ASSERT_EQ(peers.size(), 1u) << c.Name << " " << r.Error;
      EXPECT_EQ(peers[0].Problems, c.Problem) << c.Name;
      EXPECT_EQ(peers[0].Pem, c.Cert->CertPem()) << c.Name;
      if (accept) {
        EXPECT_EQ(r.Code, 0) << c.Name << " " << r.Error;
        EXPECT_EQ(r.Response.Body, path + "|");
      } else {
        EXPECT_NE(r.Code, 0) << c.Name;
        EXPECT_EQ(r.Response.Status, 0) << c.Name;
      }
    }
  }
  // A refusal sends nothing: the first request the queue sees after all refusals is an accepted one.
  Handshake = nullptr;
  auto client = Client();
  auto last = Send(*client, "GET", "/zorvane/last");
  TzvplHttpRequest req;
  ASSERT_EQ(Receive(queue, 16384, req), 0u);
  EXPECT_EQ(req.Url, "/zorvane/last");
  zvplHttpSendResponse(queue, req.RequestId, 200, {}, {});
  ASSERT_TRUE(Ready(last));
}

TEST_F(HttpClientLayer, ProxyVariablesAreIgnored) {
  const uint64_t queue = MakeQueue("/zorvane/");
  const std::string unused = "http://127.0.0.1:" + std::to_string(zvplHttpTestFreePort());
  ::setenv("https_proxy", unused.c_str(), 1);
  ::setenv("HTTPS_PROXY", unused.c_str(), 1);
  ::setenv("all_proxy", unused.c_str(), 1);
  auto client = Client();
  auto get = Send(*client, "GET", "/zorvane/direct");
  Echo(queue, 1);
  ASSERT_TRUE(Ready(get));
  TResult r = get.get();
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_EQ(r.Response.Body, "/zorvane/direct|");
}

// A request that waits for an answer without a time limit (the server holds it) ends when another thread aborts the
// session, and the session refuses requests afterwards.
TEST_F(HttpClientLayer, AbortEndsARequestWaitingForItsAnswer) {
  const uint64_t queue = MakeQueue("/zorvane/");
  auto client = Client();
  client->SetTimeouts(10000, 0);
  auto held = Send(*client, "POST", "/zorvane/held", "offer");
  TzvplHttpRequest req;
  ASSERT_EQ(Receive(queue, 16384, req), 0u); // received, never answered
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  client->Abort();
  EXPECT_TRUE(client->Aborted());
  ASSERT_TRUE(Ready(held));
  const TResult r = held.get();
  EXPECT_NE(r.Code, 0);
  EXPECT_EQ(r.Response.Status, 0);
  auto again = Send(*client, "GET", "/zorvane/again");
  ASSERT_TRUE(Ready(again));
  EXPECT_NE(again.get().Code, 0);
  zvplHttpCancelRequest(queue, req.RequestId);
}
