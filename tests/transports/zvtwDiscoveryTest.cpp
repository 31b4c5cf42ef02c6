// Server discovery over loopback UDP: the request and answer datagrams, a listening transport answering, a client's
// active broadcast collecting the answer; the request is aimed at 127.0.0.1 through the test seam for the target.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "zvTestFreeGuard.h"
#include "zvllSysUtils.h"
#include "zvptSocketPairTransport.h"
#include "zvtwWinsockDiscovery.h"
#include "zvtwWinsockTransport.h"

namespace {

constexpr int zvtwdDeadlineMs = 10000;

// Binds a socket of aType to 127.0.0.1:aPort (0: any); answers the descriptor or -1.
int zvtwdBind(int aType, uint16_t aPort, uint16_t* aChosen = nullptr) {
  const int fd = socket(AF_INET, aType | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(aPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (aChosen != nullptr) *aChosen = ntohs(a.sin_port);
  return fd;
}

// A port P with UDP P, UDP P + 1 and TCP P free on 127.0.0.1.
uint16_t zvtwdFreePorts() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint16_t p = 0;
    const int a = zvtwdBind(SOCK_DGRAM, 0, &p);
    if (a < 0 || p >= 65535) {
      if (a >= 0) close(a);
      continue;
    }
    const int b = zvtwdBind(SOCK_DGRAM, uint16_t(p + 1));
    const int c = zvtwdBind(SOCK_STREAM, p);
    close(a);
    if (b >= 0) close(b);
    if (c >= 0) close(c);
    if (b >= 0 && c >= 0) return p;
  }
  return 0;
}

// Receives one datagram within aTimeoutMs; empty when none came.
std::string zvtwdReceive(int aSocket, int aTimeoutMs) {
  pollfd p{aSocket, POLLIN, 0};
  if (poll(&p, 1, aTimeoutMs) <= 0) return std::string();
  char buffer[512];
  const ssize_t n = recv(aSocket, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

void zvtwdSend(int aSocket, uint16_t aPort, const std::string& aBytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(aPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(aSocket, aBytes.data(), aBytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A client whose local addresses are 127.0.0.2 and 127.0.0.3, so that its senders do not share the server's UDP
// address.
class TzvtwdClient : public TzvIPv4Transport {
public:
  using TzvIPv4Transport::TzvIPv4Transport;
  void GetBoundAddresses(TzvStringList& aList) override {
    aList.Clear();
    aList.Add(u"127.0.0.2");
    aList.Add(u"127.0.0.3");
  }
};

} // namespace

TEST(TzvWinsockDiscovery, RequestMatchingAndAnswerParsing) {
  const std::string request(zvDiscoveryRequest, sizeof zvDiscoveryRequest); // with its NUL
  struct {
    std::string datagram;
    bool matches;
  } cases[] = {
      {request, true},
      {std::string(zvDiscoveryRequest), true}, // the NUL cut off: the text is the same
      {std::string(zvDiscoveryRequest) + "x" + std::string(1, '\0'), false},
      {std::string(zvDiscoveryRequest).substr(1) + std::string(1, '\0'), false},
      {std::string(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.matches, zvIsDiscoveryRequest(c.datagram.data(), c.datagram.size())) << c.datagram;

  TzvGuid id{};
  id.D1 = 0xA1B2C3D4;
  const std::string answer = zvBuildDiscoveryAnswer(u"Main", id);
  EXPECT_EQ(std::string("Zorva/zvWinsock/Server:Main") + '\0' + zvStringToUtf8(zvGuidToString(id)) + '\0' + "47500" +
                '\0',
            answer);
  TzvDiscoveryAnswer parsed;
  in_addr source{};
  inet_pton(AF_INET, "10.1.2.3", &source);
  ASSERT_TRUE(zvParseDiscoveryAnswer(answer.data(), answer.size(), source.s_addr, parsed));
  EXPECT_EQ(u"Main@10.1.2.3", parsed.daServerName);
  TzvRef<TzvBroadcastReply> reply =
      zvNew<TzvBroadcastReply>(nullptr, parsed.daServerName, 16000, parsed.daServerID, parsed.daVersion);
  EXPECT_EQ(id, reply->GetServerID());
  EXPECT_EQ(47500, reply->GetServerVersion());
  EXPECT_EQ(16000, reply->GetServerPort());
  EXPECT_FALSE(zvParseDiscoveryAnswer(request.data(), request.size(), source.s_addr, parsed));
  // Cut short: the texts end at the datagram's end.
  const std::string cut = "Zorva/zvWinsock/Server:Ma";
  ASSERT_TRUE(zvParseDiscoveryAnswer(cut.data(), cut.size(), source.s_addr, parsed));
  EXPECT_EQ(u"Ma@10.1.2.3", parsed.daServerName);
  EXPECT_EQ(u"", parsed.daServerID);
  // A name that fills the whole datagram (no NUL): id and version are empty, nothing is read past the buffer.
  std::string full = "Zorva/zvWinsock/Server:";
  full.resize(zvDiscoveryMaxDatagram + 50, '9');
  ASSERT_TRUE(zvParseDiscoveryAnswer(full.data(), full.size(), source.s_addr, parsed));
  EXPECT_EQ(zvDiscoveryMaxDatagram - 23 + 1 + 8, parsed.daServerName.size()); // name, "@", "10.1.2.3"
  EXPECT_EQ(u"", parsed.daServerID);
  EXPECT_EQ(u"", parsed.daVersion);
  full[zvDiscoveryMaxDatagram - 1] = '\0'; // an empty id at the very end
  ASSERT_TRUE(zvParseDiscoveryAnswer(full.data(), full.size(), source.s_addr, parsed));
  EXPECT_EQ(u"", parsed.daVersion);
}

// A listening transport with RespondToBroadcasts answers the exact request twice on Port + 1 and ignores a request
// with trailing characters; a client's active broadcast finds it; suspending twice and resuming once stays suspended.
TEST(TzvWinsockDiscovery, ServerAnswersAndClientCollects) {
  const uint16_t port = zvtwdFreePorts();
  ASSERT_NE(0, port);
  TzvFreeGuard<TzvSocketPairCommandHandler> handler(new TzvSocketPairCommandHandler());
  TzvFreeGuard<TzvIPv4Transport> server(new TzvIPv4Transport());
  server->SetMode(TzvTransportMode::zvtmListen);
  server->SetServerName(u"Main");
  server->SetPort(port);
  TzvStringList addresses;
  addresses.Add(u"127.0.0.1");
  server->SetListenAddresses(addresses);
  server->SetCommandHandler(handler.Get());
  server->SetRespondToBroadcasts(true);
  server->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, server->State());

  const int probe = zvtwdBind(SOCK_DGRAM, uint16_t(port + 1));
  ASSERT_GE(probe, 0);
  const std::string exact(zvDiscoveryRequest, sizeof zvDiscoveryRequest);
  zvtwdSend(probe, port, std::string(zvDiscoveryRequest) + "!" + std::string(1, '\0'));
  zvtwdSend(probe, port, exact);
  const std::string expected = zvBuildDiscoveryAnswer(u"Main", server->ServerGUID());
  EXPECT_EQ(expected, zvtwdReceive(probe, zvtwdDeadlineMs));
  EXPECT_EQ(expected, zvtwdReceive(probe, zvtwdDeadlineMs));
  // Had the request with trailing characters been answered, two more answers would have come before these.
  EXPECT_EQ(std::string(), zvtwdReceive(probe, 300));
  close(probe);

  TzvFreeGuard<TzvtwdClient> client(new TzvtwdClient());
  client->SetPort(port);
  client->BroadcastTarget = htonl(INADDR_LOOPBACK);
  TzvRef<TzvGetServerNamesHandler> names = zvNew<TzvGetServerNamesHandler>(client.Get());
  TzvRef<IzvActiveBroadcast> active = client->BeginBroadcast(names.Get(), 50);
  auto* winsock = dynamic_cast<TzvWinsockActiveBroadcast*>(active.Get());
  ASSERT_NE(nullptr, winsock);
  EXPECT_EQ(2u, winsock->SenderCount()) << "one sender per local address";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zvtwdDeadlineMs);
  TzvStringList found;
  while (found.Count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    names->CopyTo(found);
  }
  ASSERT_EQ(1, found.Count()) << "both answers name the same server";
  EXPECT_EQ(u"Main@127.0.0.1", found.Get(0));

  active->Suspend();
  active->Suspend();
  active->Resume();
  EXPECT_TRUE(winsock->SendingSuspended());
  active->Resume();
  EXPECT_FALSE(winsock->SendingSuspended());
  active->Stop();
  EXPECT_EQ(0u, winsock->SenderCount());
  active = nullptr;
  server->SetActive(false);
}

// The search handle of a transport that cannot search is released with its last reference (LeakSanitizer checks).
TEST(TzvWinsockDiscovery, NullBroadcastOfThePooledCoreIsReleased) {
  TzvFreeGuard<TzvSocketPairTransport> t(new TzvSocketPairTransport());
  TzvRef<IzvActiveBroadcast> active = t->BeginBroadcast(nullptr, 100);
  ASSERT_TRUE(active);
  active->Suspend();
  active->Stop();
}
