// WS-Discovery over UDP: the messages as built and read back, hostile datagrams, and a publisher and a provider over
// loopback (the discovery endpoint redirected to 127.0.0.1 and a free port; no group is joined).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvplWSDiscovery.h"

namespace {

// Checks the discovery messages in memory first, then lets a publisher and a provider exchange
// them over real UDP sockets. The message tests build or hand-write an envelope, pass it to the
// parser and compare the fields. The loopback tests depend on an order: the fixture redirects the
// endpoint, the sink gets its publisher and publication, and only then is it registered and the
// publication announced. One sink class serves both roles, recording its callbacks under a lock
// and waking the test thread, which waits with a time limit.
constexpr char cWsdtNs[] = "urn:zorvane:discovery:2024";

// Binding with port 0 lets the kernel choose a port, and getsockname reads the choice back. The
// socket is closed before returning, so nothing reserves the port: it is only likely to be still
// free when the caller binds it.
uint16_t zvplWsdtFreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a context that knows one type and hands that type's name back through aType. The
// namespace is added before the name that refers to it. The tests use the same aType for
// publishing, probing and comparing, so both sides agree on it.
std::shared_ptr<TzvplWsdXmlContext> zvplWsdtContext(TzvplWsdQName& aType) {
  auto c = std::make_shared<TzvplWsdXmlContext>();
  EXPECT_EQ(0, c->AddNamespace(cWsdtNs, "zv"));
  EXPECT_EQ(0, c->AddNameToNamespace(cWsdtNs, "ZorvaneServer", aType));
  return c;
}

// Wraps aBody in an envelope with a fixed MessageID, urn:uuid:1, which later checks rely on.
// aExtraNs lands inside the Envelope start tag and so must begin with a space, as in "
// xmlns:zv=...". aExtraHeader follows the MessageID inside the Header.
std::string zvplWsdtEnvelope(const std::string& aAction, const std::string& aBody, const std::string& aExtraNs = "",
                             const std::string& aExtraHeader = "") {
  return std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"") + zvplWsdSoapNs + "\" xmlns:a=\"" +
         zvplWsdAddressingNs + "\" xmlns:d=\"" + zvplWsdDiscoveryNs + "\"" + aExtraNs + "><s:Header><a:Action>" +
         zvplWsdDiscoveryNs + "/" + aAction + "</a:Action><a:MessageID>urn:uuid:1</a:MessageID>" + aExtraHeader +
         "</s:Header><s:Body>" + aBody + "</s:Body></s:Envelope>";
}

} // namespace

// Every kind built by us reads back with the same content; an answer carries RelatesTo and the AppSequence.
TEST(WsdMessages, BuiltMessagesReadBack) {
  TzvplWsdQName type;
  auto context = zvplWsdtContext(type);
  TzvplWsdTarget t;
  t.EndpointAddress = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e";
  t.Types = {type};
  t.XAddrs = {"https://a.example.test:443/zorvane/Main/", "https://10.0.0.5:443/zorvane/Main/"};
  t.MetadataVersion = "47500";
  // The four values are MessageID, RelatesTo, InstanceId and MessageNumber. They all differ, so
  // two swapped fields would show up in the comparisons below.
  TzvplWsdHeader h{"urn:uuid:m", "urn:uuid:r", 7, 9};
  for (TzvplWsdAction a : {TzvplWsdAction::Hello, TzvplWsdAction::Bye, TzvplWsdAction::Probe,
                           TzvplWsdAction::ProbeMatches, TzvplWsdAction::Resolve, TzvplWsdAction::ResolveMatches}) {
    // Every kind is built from the same header and target, so the builder itself must choose what
    // to write: a Probe takes the target's types, a Resolve its address.
    const std::string text = zvplWsdBuildMessage(a, h, t, *context);
    ASSERT_FALSE(text.empty());
    TzvplWsdMessage m;
    ASSERT_TRUE(zvplWsdParseMessage(text.data(), text.size(), m)) << text;
    EXPECT_EQ(a, m.Action);
    EXPECT_EQ("urn:uuid:m", m.MessageID);
    // The header holds urn:uuid:r for every kind, so the empty value expected for the other four
    // shows that the builder leaves RelatesTo out of them.
    const bool answer = a == TzvplWsdAction::ProbeMatches || a == TzvplWsdAction::ResolveMatches;
    EXPECT_EQ(answer ? "urn:uuid:r" : "", m.RelatesTo);
    // Only the two requests lack an AppSequence. Hello and Bye carry one just as the answers do.
    const bool request = a == TzvplWsdAction::Probe || a == TzvplWsdAction::Resolve;
    EXPECT_EQ(!request, m.HasAppSequence);
    if (!request) {
      EXPECT_EQ(7u, m.InstanceId);
      EXPECT_EQ(9u, m.MessageNumber);
    }
    if (a == TzvplWsdAction::Probe) {
      EXPECT_EQ(std::vector<TzvplWsdQName>{type}, m.ProbeTypes);
    } else if (a == TzvplWsdAction::Resolve) {
      EXPECT_EQ(t.EndpointAddress, m.ResolveAddress);
    } else {
      ASSERT_EQ(1u, m.Targets.size());
      EXPECT_EQ(t.EndpointAddress, m.Targets[0].EndpointAddress);
      // For a Bye only the address is compared; types, addresses and metadata version are not
      // checked either way.
      if (a != TzvplWsdAction::Bye) {
        EXPECT_EQ(t.Types, m.Targets[0].Types);
        EXPECT_EQ(t.XAddrs, m.Targets[0].XAddrs);
        EXPECT_EQ("47500", m.Targets[0].MetadataVersion);
      }
    }
  }
  // A type whose namespace the context does not know is not written.
  t.Types = {{"urn:other", "X"}};
  // The whole message is refused, signalled by an empty string, rather than sent with the unknown
  // type dropped.
  EXPECT_TRUE(zvplWsdBuildMessage(TzvplWsdAction::Hello, h, t, *context).empty());
}

// QNames resolve against the namespaces in scope: any prefix (or the default namespace) bound to a URI gives that
// URI; an unbound prefix makes the message unreadable.
TEST(WsdMessages, TypesResolveByNamespaceNotByPrefix) {
  // A name without a prefix and without a default namespace is valid and gets an empty namespace,
  // whereas an unbound prefix fails. The last two rows have a bound prefix but a bad local part:
  // one is empty, the other starts with a digit, which XML names may not. Uri is not read for rows
  // that must fail.
  struct {
    const char* Ns;
    const char* Types;
    bool Ok;
    const char* Uri;
  } cases[] = {
      {" xmlns:other=\"urn:zorvane:discovery:2024\"", "other:ZorvaneServer", true, cWsdtNs},
      {" xmlns=\"urn:zorvane:discovery:2024\"", "ZorvaneServer", true, cWsdtNs},
      {" xmlns:zv=\"urn:somebody:else\"", "zv:ZorvaneServer", true, "urn:somebody:else"},
      {"", "zv:ZorvaneServer", false, ""},
      {"", "ZorvaneServer", true, ""},
      {" xmlns:zv=\"urn:zorvane:discovery:2024\"", "zv:", false, ""},
      {" xmlns:zv=\"urn:zorvane:discovery:2024\"", "zv:1bad", false, ""},
  };
  for (const auto& c : cases) {
    // The declarations go on the Envelope, not on Types, so the parser has to find them through
    // the enclosing elements.
    const std::string text = zvplWsdtEnvelope("Probe", std::string("<d:Probe><d:Types>") + c.Types + "</d:Types></d:Probe>", c.Ns);
    TzvplWsdMessage m;
    ASSERT_EQ(c.Ok, zvplWsdParseMessage(text.data(), text.size(), m)) << c.Types << c.Ns;
    if (!c.Ok) continue;
    ASSERT_EQ(1u, m.ProbeTypes.size());
    // The third row binds zv, the context's own prefix, to a foreign URI and must yield that URI.
    EXPECT_EQ(c.Uri, m.ProbeTypes[0].Namespace);
    EXPECT_EQ("ZorvaneServer", m.ProbeTypes[0].LocalName);
  }
}

// Hostile or broken datagrams are ignored: no entity is expanded, no DTD or network is read, and nothing crashes.
TEST(WsdMessages, HostileDatagramsAreIgnored) {
  // The unaltered probe must parse first; otherwise the rows derived from it could fail for a
  // reason they do not mean to test.
  const std::string probe = zvplWsdtEnvelope("Probe", "<d:Probe/>");
  TzvplWsdMessage m;
  ASSERT_TRUE(zvplWsdParseMessage(probe.data(), probe.size(), m));
  // The 5000 elements are never closed, so the row using them is both deeply nested and not
  // well-formed.
  std::string deep;
  for (int i = 0; i < 5000; ++i)
    deep += "<x>";
  // Fully expanded, a is 10 characters, b is 6 times that, 60, and c is 7 times b, 420. The text
  // ends after the DOCTYPE, so a probe can be appended from its Envelope on; its own XML
  // declaration is cut off because one may stand only at the very start.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">"
                       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;\">]>";
  // The row with &c; has no DOCTYPE, so its entity is undeclared. Of the two AppSequence rows, one
  // InstanceId is not a number and the other, 99999999999, is above the 32-bit maximum of
  // 4294967295. The last row is one byte longer than zvplWsdMaxDatagram.
  const std::vector<std::string> bad = {
      "",
      "not xml at all",
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">",
      probe.substr(0, probe.size() / 2),
      laughs + probe.substr(probe.find("<s:Envelope")),
      "<?xml version=\"1.0\"?><!DOCTYPE x SYSTEM \"http://example.invalid/x.dtd\">" + probe.substr(probe.find("<s:Envelope")),
      zvplWsdtEnvelope("Probe", "<d:Probe><d:Types>&c;</d:Types></d:Probe>"),
      zvplWsdtEnvelope("Probe", "<d:Probe>" + deep + "</d:Probe>"),
      zvplWsdtEnvelope("Hello", "<d:Probe/>"),                    // Action and body disagree
      zvplWsdtEnvelope("Hello", "<d:Hello><d:MetadataVersion>1</d:MetadataVersion></d:Hello>"), // no endpoint
      zvplWsdtEnvelope("Hello", "<d:Hello><a:EndpointReference><a:Address>urn:x</a:Address></a:EndpointReference>"
                                "</d:Hello>"),                    // no metadata version
      zvplWsdtEnvelope("Resolve", "<d:Resolve/>"),
      zvplWsdtEnvelope("ProbeMatches", "<d:ProbeMatches/>"),      // no RelatesTo
      zvplWsdtEnvelope("Probe", "<d:Probe/>", "", "<d:AppSequence InstanceId=\"x\" MessageNumber=\"1\"/>"),
      zvplWsdtEnvelope("Probe", "<d:Probe/>", "", "<d:AppSequence InstanceId=\"99999999999\" MessageNumber=\"1\"/>"),
      std::string(zvplWsdMaxDatagram + 1, ' '),
  };
  // Only the return value counts here; m is reused and its content after a failure is not checked.
  // The failure text is cut to 200 characters because some rows are many kilobytes long.
  for (const std::string& d : bad)
    EXPECT_FALSE(zvplWsdParseMessage(d.data(), d.size(), m)) << d.substr(0, 200);
  // Without a MessageID.
  std::string noId = probe;
  // The length comes from the complete element, so this removes exactly that element as long as
  // zvplWsdtEnvelope writes the id urn:uuid:1.
  noId.replace(noId.find("<a:MessageID>"), std::string("<a:MessageID>urn:uuid:1</a:MessageID>").size(), "");
  EXPECT_FALSE(zvplWsdParseMessage(noId.data(), noId.size(), m));
}

// A probe matches when every probed type is ours and no scope is probed.
TEST(WsdMessages, ProbeMatching) {
  // The arguments are the probed types, the probed scopes and our own types. An empty list of
  // probed types matches. Namespace and local name must both agree, and a single scope rejects the
  // probe even when its type is ours.
  const TzvplWsdQName ours{cWsdtNs, "ZorvaneServer"};
  EXPECT_TRUE(zvplWsdProbeMatches({}, {}, {ours}));
  EXPECT_TRUE(zvplWsdProbeMatches({ours}, {}, {ours}));
  EXPECT_FALSE(zvplWsdProbeMatches({{cWsdtNs, "Other"}}, {}, {ours}));
  EXPECT_FALSE(zvplWsdProbeMatches({{"urn:other", "ZorvaneServer"}}, {}, {ours}));
  EXPECT_FALSE(zvplWsdProbeMatches({ours}, {"ldap:///ou=x"}, {ours}));
}

namespace {

// Publisher and Publication must be set before the sink is registered, because the handlers use
// both. Requests, Added and Completed are guarded by Lock, and every addition signals Changed.
class TzvplWsdtSink : public IzvplWsdPublisherSink, public IzvplWsdProviderSink {
public:
  // Not owned; it points to the test's local publisher.
  TzvplWsdPublisher* Publisher = nullptr;
  TzvplWsdPublication Publication;
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<TzvplWsdReceived> Requests;
  std::vector<TzvplWsdTarget> Added;
  std::vector<std::string> Completed;

  // The request is noted before the matching is asked for, so a test that has received the answer
  // already finds the probe in Requests. Note releases Lock before MatchProbe runs.
  int32_t ProbeHandler(const TzvplWsdReceived& aProbe) override {
    Note(aProbe);
    return Publisher->MatchProbe(aProbe, Publication);
  }
  int32_t ResolveHandler(const TzvplWsdReceived& aResolve) override {
    Note(aResolve);
    return Publisher->MatchResolve(aResolve, Publication);
  }
  int32_t Add(const TzvplWsdTarget& aService, const TzvplWsdReceived&, const std::string&) override {
    std::lock_guard<std::mutex> g(Lock);
    Added.push_back(aService);
    Changed.notify_all();
    return 0;
  }
  int32_t Remove(const TzvplWsdTarget&, const std::string&) override { return 0; }
  // A failed search counts as a completed one, so a waiting test wakes at once and fails on its
  // results instead of using up the whole wait.
  int32_t SearchFailed(int32_t, const std::string& aTag) override { return SearchComplete(aTag); }
  int32_t SearchComplete(const std::string& aTag) override {
    std::lock_guard<std::mutex> g(Lock);
    Completed.push_back(aTag);
    Changed.notify_all();
    return 0;
  }
  // The predicate runs with Lock held, so it may read the vectors directly but must not lock
  // again, as std::mutex is not recursive. The result is false if the predicate still fails after
  // 20 seconds.
  template <class P> bool WaitFor(P aPredicate) {
    std::unique_lock<std::mutex> g(Lock);
    return Changed.wait_for(g, std::chrono::seconds(20), aPredicate);
  }

private:
  void Note(const TzvplWsdReceived& aReceived) {
    std::lock_guard<std::mutex> g(Lock);
    Requests.push_back(aReceived);
    Changed.notify_all();
  }
};

// The endpoint is set before the test body creates a publisher and reset after the body's locals
// are destroyed. The send observer is cleared too, so that no test's observer carries over to the
// next.
class WsdLoopback : public ::testing::Test {
protected:
  void SetUp() override { zvplWsdSetEndpoint("127.0.0.1", zvplWsdtFreeUdpPort()); }
  void TearDown() override {
    zvplWsdSetEndpoint("", 0);
    zvplWsdSetSendObserver(nullptr);
  }
};

} // namespace

// A publisher sends its Hello to the endpoint; a provider's probe is answered at its source with the publication, the
// probe arriving from and at 127.0.0.1; the search completes after its window; the Bye goes to the endpoint.
TEST_F(WsdLoopback, PublisherAnswersAProvidersProbe) {
  TzvplWsdQName type;
  auto context = zvplWsdtContext(type);
  std::mutex sentLock;
  std::vector<std::pair<uint16_t, TzvplWsdMessage>> sent;
  // Records every datagram sent by either side, with its destination port in host order for
  // comparison with endpointPort. The lock is needed because sends need not happen on the test
  // thread.
  zvplWsdSetSendObserver([&](const sockaddr_in& aTo, const std::string& aData) {
    TzvplWsdMessage m;
    ASSERT_TRUE(zvplWsdParseMessage(aData.data(), aData.size(), m));
    std::lock_guard<std::mutex> g(sentLock);
    sent.emplace_back(ntohs(aTo.sin_port), m);
  });
  std::string endpointAddress;
  uint16_t endpointPort = 0;
  zvplWsdGetEndpoint(endpointAddress, endpointPort);

  TzvplWsdtSink sink;
  TzvplWsdPublisher publisher(context);
  sink.Publisher = &publisher;
  sink.Publication = {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", 47500, 3, 1, {type},
                      {"https://127.0.0.1:443/zorvane/Main/"}};
  EXPECT_EQ(0, publisher.SetAddressFamily(3));
  EXPECT_NE(0, publisher.SetAddressFamily(2));
  ASSERT_EQ(0, publisher.RegisterNotificationSink(&sink));
  ASSERT_EQ(0, publisher.Publish(sink.Publication));

  TzvplWsdProvider provider(context);
  ASSERT_EQ(0, provider.Attach(&sink));
  ASSERT_EQ(0, provider.SearchByType({type}, "{tag}"));
  // Waiting for the completion rather than for the first Added lets the search window run out, so
  // the count of one below also rules out a duplicate match.
  ASSERT_TRUE(sink.WaitFor([&] { return !sink.Completed.empty(); }));
  {
    std::lock_guard<std::mutex> g(sink.Lock);
    ASSERT_EQ(1u, sink.Added.size());
    EXPECT_EQ(sink.Publication.EndpointAddress, sink.Added[0].EndpointAddress);
    EXPECT_EQ(sink.Publication.XAddrs, sink.Added[0].XAddrs);
    EXPECT_EQ("{tag}", sink.Completed[0]);
    ASSERT_EQ(1u, sink.Requests.size());
    // Socket addresses are kept in network byte order, hence the htonl on the expected side.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), sink.Requests[0].Local.sin_addr.s_addr);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), sink.Requests[0].Remote.sin_addr.s_addr);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), sink.Requests[0].Destination.s_addr) << "sent to the endpoint";
  }
  // A probe for another type gets nothing but still completes.
  ASSERT_EQ(0, provider.SearchByType({{cWsdtNs, "Other"}}, "{second}"));
  // Completed accumulates over both searches, so the second is finished at two entries, while
  // Added must stay at the one entry from the first.
  ASSERT_TRUE(sink.WaitFor([&] { return sink.Completed.size() == 2; }));
  EXPECT_EQ(1u, sink.Added.size());
  EXPECT_EQ(0, provider.Detach());
  EXPECT_EQ(0, publisher.UnPublish(sink.Publication.EndpointAddress, 3, 2));
  EXPECT_EQ(0, publisher.UnRegisterNotificationSink(&sink));

  std::lock_guard<std::mutex> g(sentLock);
  std::vector<TzvplWsdAction> kinds;
  for (const auto& s : sent) {
    kinds.push_back(s.second.Action);
    const bool toEndpoint = s.second.Action != TzvplWsdAction::ProbeMatches;
    // Checks both directions: a ProbeMatches must go to a port other than the endpoint's, and
    // every other kind to exactly that port.
    EXPECT_EQ(toEndpoint, s.first == endpointPort);
  }
  // The exact sequence also proves what was not sent: a second ProbeMatches before the Bye or a
  // repeated Hello would make the lists differ.
  EXPECT_EQ((std::vector<TzvplWsdAction>{TzvplWsdAction::Hello, TzvplWsdAction::Probe, TzvplWsdAction::ProbeMatches,
                                         TzvplWsdAction::Probe, TzvplWsdAction::Bye}),
            kinds);
}

// A resolve of the published endpoint gets ResolveMatches at its source; a resolve of another endpoint nothing.
TEST_F(WsdLoopback, ResolveOfThePublishedEndpoint) {
  TzvplWsdQName type;
  auto context = zvplWsdtContext(type);
  TzvplWsdtSink sink;
  TzvplWsdPublisher publisher(context);
  sink.Publisher = &publisher;
  sink.Publication = {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", 47500, 1, 1, {type}, {"https://h:1/p/"}};
  ASSERT_EQ(0, publisher.RegisterNotificationSink(&sink));
  ASSERT_EQ(0, publisher.Publish(sink.Publication));

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Without this limit a missing answer would block recv forever; with it, recv returns -1 after
  // 10 seconds and the assertion on n fails.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string address;
  uint16_t port = 0;
  zvplWsdGetEndpoint(address, port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const char* endpoint : {"urn:uuid:other", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    TzvplWsdTarget t;
    t.EndpointAddress = endpoint;
    // The instance and message numbers can be zero because a Resolve carries no AppSequence.
    const std::string text = zvplWsdBuildMessage(TzvplWsdAction::Resolve, {"urn:uuid:q", "", 0, 0}, t, *context);
    ASSERT_EQ(ssize_t(text.size()), ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  char buffer[8192];
  // The socket was never bound explicitly; its first sendto gave it a port, and the answer comes
  // back there. An answer longer than the buffer would be truncated and then fail to parse.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  TzvplWsdMessage m;
  ASSERT_TRUE(zvplWsdParseMessage(buffer, size_t(n), m));
  EXPECT_EQ(TzvplWsdAction::ResolveMatches, m.Action);
  EXPECT_EQ("urn:uuid:q", m.RelatesTo);
  ASSERT_EQ(1u, m.Targets.size());
  EXPECT_EQ(sink.Publication.EndpointAddress, m.Targets[0].EndpointAddress);
  // Both resolves are counted, since the sink notes each before MatchResolve decides. The unknown
  // endpoint is therefore turned down by the matching and not earlier.
  ASSERT_TRUE(sink.WaitFor([&] { return sink.Requests.size() == 2; }));
  ::close(fd);
  EXPECT_EQ(0, publisher.UnRegisterNotificationSink(&sink));
}

// A live publisher ignores hostile and broken datagrams (nothing reaches its sink, nothing is answered) and still
// answers the probe that follows them.
TEST_F(WsdLoopback, PublisherIgnoresHostileDatagrams) {
  TzvplWsdQName type;
  auto context = zvplWsdtContext(type);
  TzvplWsdtSink sink;
  TzvplWsdPublisher publisher(context);
  sink.Publisher = &publisher;
  sink.Publication = {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", 47500, 1, 1, {type}, {"https://h:1/p/"}};
  ASSERT_EQ(0, publisher.RegisterNotificationSink(&sink));
  ASSERT_EQ(0, publisher.Publish(sink.Publication));

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string address;
  uint16_t port = 0;
  zvplWsdGetEndpoint(address, port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This probe names no types, so it matches any publication and must be answered when it is sent
  // last.
  const std::string probe = zvplWsdtEnvelope("Probe", "<d:Probe/>");
  std::string deep;
  for (int i = 0; i < 2000; ++i)
    deep += "<x>";
  // The escape \x02 ends before the g only because g is not a hex digit; a letter from a to f
  // would become part of it. The nested row adds 6000 bytes of open tags, and the 40000-byte row
  // still fits into one IPv4 UDP datagram.
  const std::vector<std::string> hostile = {
      "\x01\x02garbage",
      probe.substr(0, 40),
      "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaa\">]>" + probe.substr(probe.find("<s:Envelope")),
      zvplWsdtEnvelope("Probe", "<d:Probe>" + deep + "</d:Probe>"),
      std::string(40000, '<'),
  };
  // The results of these sends are not checked; only the valid probe after them has to be sent in
  // full.
  for (const std::string& d : hostile)
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_EQ(ssize_t(probe.size()),
            ::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  char buffer[8192];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  TzvplWsdMessage m;
  ASSERT_TRUE(zvplWsdParseMessage(buffer, size_t(n), m));
  EXPECT_EQ(TzvplWsdAction::ProbeMatches, m.Action);
  EXPECT_EQ("urn:uuid:1", m.RelatesTo);
  {
    std::lock_guard<std::mutex> g(sink.Lock);
    // Several hostile rows carry the same MessageID as the valid probe, so RelatesTo alone cannot
    // tell which one was answered. The single recorded request shows that none of them reached the
    // sink.
    EXPECT_EQ(1u, sink.Requests.size());
  }
  ::close(fd);
  EXPECT_EQ(0, publisher.UnRegisterNotificationSink(&sink));
}

// Probes are answered only when they were sent to the group the publisher joined (or the unicast test endpoint): a
// probe sent to one of the host's own addresses is dropped, so a forged sender cannot have answers reflected at it.
TEST(WsdMessages, OnlyProbesSentToTheEndpointAreAnswered) {
  auto address = [](const char* aText) {
    in_addr a{};
    inet_pton(AF_INET, aText, &a);
    return a;
  };
  auto endpoint = [&](const char* aText) {
    sockaddr_in e{};
    e.sin_family = AF_INET;
    e.sin_addr = address(aText);
    // 3702 is the standard WS-Discovery port. It is the same in every row, so only the addresses
    // decide the outcome.
    e.sin_port = htons(3702);
    return e;
  };
  struct {
    const char* Endpoint;
    const char* Destination;
    bool Answered;
  } cases[] = {
      {"239.255.255.250", "239.255.255.250", true}, {"239.255.255.250", "192.168.1.20", false},
      {"239.255.255.250", "127.0.0.1", false},      {"239.255.255.250", "239.255.255.251", false},
      {"127.0.0.1", "127.0.0.1", true},             {"127.0.0.1", "0.0.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Answered, zvplWsdArrivedOnEndpoint(address(c.Destination), endpoint(c.Endpoint)))
        << c.Endpoint << " " << c.Destination;
}
