// WS-Discovery of the HTTPS transport: what is published (pure functions, an injected computer name), the messages a
// publisher sends (golden texts), its answers to probes and resolves over loopback, the answer filter of a search,
// the search thread's probing, suspending and stopping, and a listening HTTPS transport found by a client's
// GetServerNames. The discovery endpoint is redirected to 127.0.0.1 and a free port; no group is joined and no name is
// resolved.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvTestTempFolder.h"
#include "zvllBaseCompressor.h"
#include "zvplTestCertificates.h"
#include "zvptSocketPairTransport.h"
#include "zvthHttpApi.h"
#include "zvthHttpApiUtils.h"
#include "zvthHttpTransport.h"
#include "zvthWSDiscovery.h"
#include "zvthWinCryptUtils.h"
#include "platform/zvplLocalSocket.h"

namespace {

// Binding with port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning so that the code under test can bind the number itself. aType must
// match the later use, since TCP and UDP ports are separate spaces.
uint16_t zvthwdFreePort(int aType) {
  const int fd = ::socket(AF_INET, aType, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The same id in two forms: the GUID as the transport holds it, and the lower-case urn:uuid text
// without braces that goes into messages. Change both together, because the golden texts and the
// answer filter compare one with the other.
const TzvGuid cWsdtGuid = zvStringToGuid(u"{0F8FAD5B-D9CB-469F-A165-70867728950E}");
constexpr char cWsdtId[] = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e";

// Every datagram sent, parsed, with its text.
struct TzvthwdSent {
  uint16_t Port = 0;
  std::string Text;
  TzvplWsdMessage Message;
};

// Collects what the discovery code sends, from whichever thread sends it. The observer captures
// this object, so the destructor removes it before the list and the lock go away. Create the
// recorder before starting a publisher or provider, or the first message is missed.
class TzvthwdRecorder {
public:
  TzvthwdRecorder() {
    zvplWsdSetSendObserver([this](const sockaddr_in& aTo, const std::string& aData) {
      TzvthwdSent s;
      s.Port = ntohs(aTo.sin_port);
      s.Text = aData;
      // Parsing happens before the lock is taken, so a sending thread holds the lock just long
      // enough to append.
      zvplWsdParseMessage(aData.data(), aData.size(), s.Message);
      std::lock_guard<std::mutex> g(fLock);
      fSent.push_back(std::move(s));
      fChanged.notify_all();
    });
  }
  ~TzvthwdRecorder() { zvplWsdSetSendObserver(nullptr); }
  // Returns copies made under the lock, so a test can index the result while other threads go on
  // appending to the list.
  std::vector<TzvthwdSent> Of(TzvplWsdAction aAction) {
    std::lock_guard<std::mutex> g(fLock);
    std::vector<TzvthwdSent> r;
    for (const auto& s : fSent)
      if (s.Message.Action == aAction) r.push_back(s);
    return r;
  }
  size_t Count(TzvplWsdAction aAction) { return Of(aAction).size(); }
  // Waits up to 20 seconds and returns false if the count was not reached. The predicate counts by
  // hand because it runs with fLock already held; calling Count there would lock the same
  // non-recursive mutex a second time.
  bool WaitCount(TzvplWsdAction aAction, size_t aCount) {
    std::unique_lock<std::mutex> g(fLock);
    return fChanged.wait_for(g, std::chrono::seconds(20), [&] {
      size_t n = 0;
      for (const auto& s : fSent)
        n += s.Message.Action == aAction ? 1 : 0;
      return n >= aCount;
    });
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<TzvthwdSent> fSent;
};

// The text with the message id and the instance id replaced by placeholders (the instance id checked first).
std::string zvthwdNormal(std::string aText, uint64_t aInstance) {
  const size_t b = aText.find("<wsa:MessageID>");
  const size_t e = aText.find("</wsa:MessageID>");
  // The opening tag is 15 characters long, so b + 15 is the first character of the id, and e - b -
  // 15 is the length of the id alone. Both tags stay in place.
  if (b != std::string::npos && e != std::string::npos) aText.replace(b + 15, e - b - 15, "{id}");
  const std::string instance = "InstanceId=\"" + std::to_string(aInstance) + "\"";
  // The exact instance id is searched for. A message carrying another id keeps its digits, so the
  // comparison with the golden text fails and shows them.
  const size_t i = aText.find(instance);
  if (i != std::string::npos) aText.replace(i, instance.size(), "InstanceId=\"{instance}\"");
  return aText;
}

// Records each reply field by field, at the same index in every vector, together with the thread
// that delivered it. With Block set, it also holds the delivering thread inside the callback until
// the test sets Released.
class TzvthwdHandler : public TzvInterfacedObject, public IzvBroadcastReplyHandler {
public:
  void BroadcastReply(IzvBroadcastReply* aReply) override {
    std::unique_lock<std::mutex> g(Lock);
    Names.push_back(aReply->GetServerName());
    Ports.push_back(aReply->GetServerPort());
    Ids.push_back(aReply->GetServerID());
    Versions.push_back(aReply->GetServerVersion());
    // The kernel thread id is what the search thread's ThreadID is compared with, to prove on
    // which thread replies arrive.
    Threads.push_back(uint32_t(::syscall(SYS_gettid)));
    Changed.notify_all();
    if (Block) {
      Entered = true;
      Changed.notify_all();
      // Waiting gives up the lock, which lets the test take it to see Entered and to set Released.
      // The 20 second limit keeps a failed test from holding the delivering thread for good.
      Changed.wait_for(g, std::chrono::seconds(20), [&] { return Released; });
    }
  }
  // Waiting on Names alone is enough: the callback fills all the vectors under one hold of the
  // lock, so the other fields of that reply are there as soon as the name can be seen.
  bool WaitReplies(size_t aCount) {
    std::unique_lock<std::mutex> g(Lock);
    return Changed.wait_for(g, std::chrono::seconds(20), [&] { return Names.size() >= aCount; });
  }
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<TzvString> Names;
  std::vector<int32_t> Ports;
  std::vector<TzvGuid> Ids;
  std::vector<int32_t> Versions;
  std::vector<uint32_t> Threads;
  // Set this before the search begins. Entered and Released change while the search runs and are
  // read and written under Lock.
  bool Block = false;
  bool Entered = false;
  bool Released = false;
};

// A UDP socket on 127.0.0.1 that sends to the discovery endpoint and reads answers.
class TzvthwdPeer {
public:
  // No port is set, so the kernel picks one. Answers to a probe go back to the address it came
  // from, which is why one bound socket both sends and receives.
  TzvthwdPeer() {
    fFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~TzvthwdPeer() { ::close(fFd); }
  // The endpoint is looked up at each send, so the peer follows the redirect made in SetUp. Only
  // its port is used; the destination address is fixed to loopback. A failed ASSERT leaves this
  // method but not the calling test.
  void Send(const std::string& aText) {
    std::string address;
    uint16_t port = 0;
    zvplWsdGetEndpoint(address, port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(ssize_t(aText.size()),
              ::sendto(fFd, aText.data(), aText.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  // The next answer within aMs; empty when none came.
  std::string Receive(int aMs) {
    // Splits milliseconds into seconds and microseconds: 300 becomes 0 s and 300000 us, 10000
    // becomes 10 s and 0 us. Do not pass 0, since a zero SO_RCVTIMEO means waiting without a
    // limit.
    timeval tv{aMs / 1000, (aMs % 1000) * 1000};
    ::setsockopt(fFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[16384];
    // One call takes one datagram, so each Receive returns a single whole answer. A time-out gives
    // -1, which becomes the empty string.
    const ssize_t n = ::recv(fFd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }

private:
  int fFd = -1;
};

// aNs is raw attribute text put directly after a closing quote, so it must begin with a space when
// it is not empty. It declares the prefix used in aTypes. An empty aTypes leaves the Types element
// out altogether, which is a probe for any type. The prefixes s, a and d differ from those the
// publisher writes, so its parser has to go by namespace.
std::string zvthwdProbe(const std::string& aMessageID, const std::string& aTypes, const std::string& aNs) {
  return std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"") + zvplWsdSoapNs + "\" xmlns:a=\"" +
         zvplWsdAddressingNs + "\" xmlns:d=\"" + zvplWsdDiscoveryNs + "\"" + aNs + "><s:Header><a:Action>" +
         zvplWsdDiscoveryNs + "/Probe</a:Action><a:MessageID>" + aMessageID +
         "</a:MessageID></s:Header><s:Body><d:Probe>" + (aTypes.empty() ? "" : "<d:Types>" + aTypes + "</d:Types>") +
         "</d:Probe></s:Body></s:Envelope>";
}

// Asks for one endpoint by its address, with the same envelope and prefixes as the probe.
// aMessageID comes back as RelatesTo in the answer, which is how a test tells answers apart.
std::string zvthwdResolve(const std::string& aMessageID, const std::string& aEndpoint) {
  return std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"") + zvplWsdSoapNs + "\" xmlns:a=\"" +
         zvplWsdAddressingNs + "\" xmlns:d=\"" + zvplWsdDiscoveryNs + "\"><s:Header><a:Action>" + zvplWsdDiscoveryNs +
         "/Resolve</a:Action><a:MessageID>" + aMessageID +
         "</a:MessageID></s:Header><s:Body><d:Resolve><a:EndpointReference><a:Address>" + aEndpoint +
         "</a:Address></a:EndpointReference></d:Resolve></s:Body></s:Envelope>";
}

// Gives each test its own UDP port for discovery and a fixed computer name. Both are set through
// free functions outside the fixture, so TearDown has to clear them or the next test would inherit
// them.
class WSDiscovery : public ::testing::Test {
protected:
  void SetUp() override {
    EndpointPort = zvthwdFreePort(SOCK_DGRAM);
    zvplWsdSetEndpoint("127.0.0.1", EndpointPort);
    zvplSetComputerName("db1.example.test");
  }
  void TearDown() override {
    zvplWsdSetEndpoint("", 0);
    zvplSetComputerName("");
  }
  // A transport that is not started, carrying what a listening one publishes.
  TzvHttpTransport* Published(std::vector<TzvString> aXAddrs, const TzvString& aLocalhost) {
    // The fields a listening transport would fill are written directly, so a publisher can be
    // tested without HTTP, certificates or a started transport. The caller owns the result; the
    // tests put it in a TzvFreeGuard.
    auto* t = new TzvHttpTransport();
    t->SetMode(TzvTransportMode::zvtmListen);
    t->htWSDId = zvWSDEndpointId(cWsdtGuid);
    t->htWSDXAddrs = std::move(aXAddrs);
    t->htWSDXAddrsLocalhost = aLocalhost;
    return t;
  }
  uint16_t EndpointPort = 0;
};

} // namespace

// The endpoint id, the addresses a listening transport publishes and the computer name it uses for "+".
TEST_F(WSDiscovery, PublishedIdAndAddresses) {
  EXPECT_EQ(TzvString(u"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"), zvWSDEndpointId(cWsdtGuid));
  EXPECT_EQ(TzvString(u"db1.example.test"), zvWSDComputerName());
  // Port and server name are fixed in the template, so the cases below vary only the listen
  // addresses and the localhost switch.
  const TzvString tpl = zvHttpListenUrlTemplate(u"https://{address}:{port}/{path}", u"zorvane/{servername}/", 443, u"Main");
  // The rules in the table: "+" is published under the computer name; localhost, in whatever case,
  // is kept out of XAddrs and gets its own URL only when the switch is on; an IPv6 literal is put
  // in brackets. With localhost alone and the switch off, nothing is left to publish and Any is
  // false.
  struct {
    std::vector<TzvString> Effective;
    bool Localhost;
    std::vector<TzvString> XAddrs;
    TzvString LocalhostUrl;
  } cases[] = {
      {{u"+"}, false, {u"https://db1.example.test:443/zorvane/Main/"}, u""},
      {{u"+"}, true, {u"https://db1.example.test:443/zorvane/Main/"}, u"https://localhost:443/zorvane/Main/"},
      {{u"localhost", u"10.0.0.5"}, true, {u"https://10.0.0.5:443/zorvane/Main/"}, u"https://localhost:443/zorvane/Main/"},
      {{u"LocalHost", u"10.0.0.5"}, false, {u"https://10.0.0.5:443/zorvane/Main/"}, u""},
      {{u"localhost"}, false, {}, u""},
      {{u"localhost"}, true, {}, u"https://localhost:443/zorvane/Main/"},
      {{u"10.0.0.5", u"fe80::1"}, false, {u"https://10.0.0.5:443/zorvane/Main/", u"https://[fe80::1]:443/zorvane/Main/"}, u""},
  };
  for (const auto& c : cases) {
    const TzvWSDPublishedAddresses a = zvWSDPublishedAddresses(c.Effective, tpl, zvWSDComputerName(), c.Localhost);
    EXPECT_EQ(c.XAddrs, a.XAddrs);
    EXPECT_EQ(c.LocalhostUrl, a.Localhost);
    EXPECT_EQ(!c.XAddrs.empty() || !c.LocalhostUrl.empty(), a.Any());
  }
}

// The client's template split at every "/" and ":" with empty parts kept; the three placeholders found.
TEST_F(WSDiscovery, TemplateSplit) {
  const TzvWSDUrlTemplate t = zvWSDClientUrlTemplate(u"https://{address}:{port}/{path}", u"zorvane/{servername}/");
  EXPECT_EQ((std::vector<TzvString>{u"https", u"", u"", u"{address}", u"{port}", u"zorvane", u"{servername}", u""}),
            t.Parts);
  EXPECT_EQ(3, t.Address);
  EXPECT_EQ(4, t.Port);
  EXPECT_EQ(6, t.ServerName);
  EXPECT_TRUE(t.Valid());
  // Four separators give five parts, including the empty ones at both ends; dropping them would
  // shift the placeholder positions.
  EXPECT_EQ((std::vector<TzvString>{u"", u"a", u"", u"b", u""}), zvWSDSplitUrl(u":a::b:"));
  // Each pair lacks one placeholder, in turn the address, the port and the server name; one
  // missing is enough to make the template invalid.
  for (const auto& [url, path] : std::vector<std::pair<TzvString, TzvString>>{
           {u"https://localhost:{port}/{path}", u"zorvane/{servername}/"},
           {u"https://{address}:443/{path}", u"zorvane/{servername}/"},
           {u"https://{address}:{port}/{path}", u"zorvane/Main/"}})
    EXPECT_FALSE(zvWSDClientUrlTemplate(url, path).Valid()) << zvStringToUtf8(url + path);
}

// The answer filter, a table: each case either yields the servers listed or nothing.
TEST_F(WSDiscovery, AnswerFilter) {
  const std::string ns = "urn:zorvane:discovery:2024";
  // A target that passes the filter as it stands. Each case changes as little as it can from it,
  // so a rejection can be put down to that change.
  TzvplWsdTarget good;
  good.EndpointAddress = cWsdtId;
  good.Types = {{ns, "ZorvaneServer"}};
  good.XAddrs = {"https://db1.example.test:443/zorvane/Main/"};
  good.MetadataVersion = "47500";
  // Port and AnyPort keep their defaults, and the cases show what these amount to: 443 is
  // accepted, 8443 only once AnyPort is set.
  TzvWSDSearchFilter filter;
  filter.Template = zvWSDClientUrlTemplate(u"https://{address}:{port}/{path}", u"zorvane/{servername}/");
  filter.AnyServerName = false;
  filter.ServerName = u"Main";

  struct TCase {
    const char* What;
    std::function<void(TzvplWsdTarget&, TzvWSDSearchFilter&)> Change;
    std::vector<TzvString> Names;
  };
  // The cases for port 0 and port 65536 also set AnyPort, so they fail on the range and not on a
  // port mismatch; the empty name sets AnyServerName for the same reason. The version limits are
  // exact: 4294967296 is 2^32, and 2147483648 is one more than a signed 32-bit integer holds.
  const std::vector<TCase> cases = {
      {"as published", [](auto&, auto&) {}, {u"Main@db1.example.test"}},
      {"type compared without case", [&](auto& t, auto&) { t.Types = {{"URN:Zorvane:Discovery:2024", "zorvaneserver"}}; },
       {u"Main@db1.example.test"}},
      {"wrong namespace", [](auto& t, auto&) { t.Types = {{"urn:other", "ZorvaneServer"}}; }, {}},
      {"wrong local name", [&](auto& t, auto&) { t.Types = {{ns, "OtherServer"}}; }, {}},
      {"no types", [](auto& t, auto&) { t.Types.clear(); }, {}},
      {"endpoint not urn:uuid", [](auto& t, auto&) { t.EndpointAddress = "http://x/0f8fad5b-d9cb-469f-a165-70867728950e"; }, {}},
      {"endpoint too short", [](auto& t, auto&) { t.EndpointAddress = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950"; }, {}},
      {"endpoint upper-case scheme", [](auto& t, auto&) { t.EndpointAddress = "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"; },
       {u"Main@db1.example.test"}},
      {"endpoint not a GUID", [](auto& t, auto&) { t.EndpointAddress = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950x"; }, {}},
      {"IPv6 literal host", [](auto& t, auto&) { t.XAddrs = {"https://[fe80::1]:443/zorvane/Main/"}; }, {}},
      {"port not a number", [](auto& t, auto&) { t.XAddrs = {"https://h:x43/zorvane/Main/"}; }, {}},
      {"port 0", [](auto& t, auto& f) { t.XAddrs = {"https://h:0/zorvane/Main/"}; f.AnyPort = true; }, {}},
      {"port 65536", [](auto& t, auto& f) { t.XAddrs = {"https://h:65536/zorvane/Main/"}; f.AnyPort = true; }, {}},
      {"another port", [](auto& t, auto&) { t.XAddrs = {"https://h:8443/zorvane/Main/"}; }, {}},
      {"another port, any port", [](auto& t, auto& f) { t.XAddrs = {"https://h:8443/zorvane/Main/"}; f.AnyPort = true; },
       {u"Main@h"}},
      {"another name", [](auto& t, auto&) { t.XAddrs = {"https://h:443/zorvane/Other/"}; }, {}},
      {"name compared with case", [](auto& t, auto&) { t.XAddrs = {"https://h:443/zorvane/main/"}; }, {}},
      {"another name, any name", [](auto& t, auto& f) { t.XAddrs = {"https://h:443/zorvane/Other/"}; f.AnyServerName = true; },
       {u"Other@h"}},
      {"empty name", [](auto& t, auto& f) { t.XAddrs = {"https://h:443/zorvane//"}; f.AnyServerName = true; }, {}},
      {"empty host", [](auto& t, auto&) { t.XAddrs = {"https://:443/zorvane/Main/"}; }, {}},
      {"other fixed part", [](auto& t, auto&) { t.XAddrs = {"https://h:443/other/Main/"}; }, {}},
      {"fixed part without case", [](auto& t, auto&) { t.XAddrs = {"HTTPS://h:443/Zorvane/Main/"}; }, {u"Main@h"}},
      {"several XAddrs, some fit",
       [](auto& t, auto&) { t.XAddrs = {"https://a:443/zorvane/Main/", "https://[::1]:443/zorvane/Main/", "https://b:443/zorvane/Main/"}; },
       {u"Main@a", u"Main@b"}},
      {"version beyond 32 bits", [](auto& t, auto&) { t.MetadataVersion = "4294967296"; }, {}},
      {"version beyond signed 32 bits", [](auto& t, auto&) { t.MetadataVersion = "2147483648"; }, {}},
      {"version not a number", [](auto& t, auto&) { t.MetadataVersion = "4x"; }, {}},
      {"template without placeholder", [](auto&, auto& f) { f.Template = zvWSDClientUrlTemplate(u"https://h:{port}/{path}", u"zorvane/{servername}/"); }, {}},
  };
  for (const TCase& c : cases) {
    // Each case works on fresh copies, so no change carries over and the order of the cases does
    // not matter.
    TzvplWsdTarget t = good;
    TzvWSDSearchFilter f = filter;
    c.Change(t, f);
    std::vector<TzvWSDFoundServer> found;
    zvWSDReadAnswer(t, f, found);
    std::vector<TzvString> names;
    for (const auto& s : found) {
      names.push_back(s.ServerName);
      // Id and version can be checked for every server found, because the cases that alter them
      // either yield nothing or, as with the upper-case scheme, still mean the same GUID.
      EXPECT_EQ(cWsdtGuid, s.ServerID) << c.What;
      EXPECT_EQ(47500, s.Version) << c.What;
    }
    // The order counts too: with three XAddrs of which the middle one is an IPv6 literal, only
    // that one is dropped, and the other two come out in the order they were sent.
    EXPECT_EQ(c.Names, names) << c.What;
  }
  std::vector<TzvWSDFoundServer> found;
  ASSERT_TRUE(zvWSDReadAnswer(good, filter, found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(443, found[0].Port);
}

// The publisher's messages, golden: the Hello (only the published addresses), ProbeMatches and ResolveMatches over
// loopback (the localhost address first), and the Bye at its stop; message numbers count from 1 per publisher, the
// instance id goes up by one per publisher.
TEST_F(WSDiscovery, PublisherMessagesAndAnswers) {
  // Created before the publisher starts, since the Hello goes out during Start.
  TzvthwdRecorder sent;
  TzvFreeGuard<TzvHttpTransport> t(Published({u"https://10.0.0.5:443/zorvane/Main/"}, u"https://localhost:443/zorvane/Main/"));
  TzvRef<TzvWSDiscoveryPublisher> p = zvNew<TzvWSDiscoveryPublisher>(t.operator->());
  p->Start();
  ASSERT_TRUE(p->Published());
  // Read at run time, because other tests in the same process may already have used up instance
  // ids. The test relies only on the next publisher getting this value plus one.
  const uint64_t instance = p->InstanceId();
  ASSERT_GE(instance, 1u);

  // The root element is left open here, so each expected text can add the zv namespace declaration
  // and close the tag itself.
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                           "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
                           "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
                           "xmlns:wsd=\"http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01\"";
  const std::string endpoint = "<wsa:EndpointReference><wsa:Address>urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"
                               "</wsa:Address></wsa:EndpointReference>\n";
  // Counted without waiting: Start has sent the Hello by the time it returns.
  ASSERT_EQ(1u, sent.Count(TzvplWsdAction::Hello));
  EXPECT_EQ(EndpointPort, sent.Of(TzvplWsdAction::Hello)[0].Port);
  EXPECT_EQ(head + " xmlns:zv=\"urn:zorvane:discovery:2024\">\n<soap:Header>\n"
                   "<wsa:To>urn:docs-oasis-open-org:ws-dd:ns:discovery:2009:01</wsa:To>\n"
                   "<wsa:Action>http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01/Hello</wsa:Action>\n"
                   "<wsa:MessageID>{id}</wsa:MessageID>\n"
                   "<wsd:AppSequence InstanceId=\"{instance}\" MessageNumber=\"1\"/>\n"
                   "</soap:Header>\n<soap:Body>\n<wsd:Hello>\n" +
                endpoint +
                "<wsd:Types>zv:ZorvaneServer</wsd:Types>\n"
                "<wsd:XAddrs>https://10.0.0.5:443/zorvane/Main/</wsd:XAddrs>\n"
                "<wsd:MetadataVersion>47500</wsd:MetadataVersion>\n"
                "</wsd:Hello>\n</soap:Body>\n</soap:Envelope>\n",
            zvthwdNormal(sent.Of(TzvplWsdAction::Hello)[0].Text, instance));

  TzvthwdPeer peer;
  // Our type under another prefix: answered at the source, the localhost address first (127.0.0.1 to 127.0.0.1).
  peer.Send(zvthwdProbe("urn:uuid:p1", "x:ZorvaneServer", " xmlns:x=\"urn:zorvane:discovery:2024\""));
  const std::string matches = peer.Receive(10000);
  // Message number 2 follows the Hello's 1. The RelatesTo value is the id the probe was sent with.
  EXPECT_EQ(head + " xmlns:zv=\"urn:zorvane:discovery:2024\">\n<soap:Header>\n"
                   "<wsa:To>http://www.w3.org/2005/08/addressing/anonymous</wsa:To>\n"
                   "<wsa:Action>http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01/ProbeMatches</wsa:Action>\n"
                   "<wsa:MessageID>{id}</wsa:MessageID>\n"
                   "<wsa:RelatesTo>urn:uuid:p1</wsa:RelatesTo>\n"
                   "<wsd:AppSequence InstanceId=\"{instance}\" MessageNumber=\"2\"/>\n"
                   "</soap:Header>\n<soap:Body>\n<wsd:ProbeMatches>\n<wsd:ProbeMatch>\n" +
                endpoint +
                "<wsd:Types>zv:ZorvaneServer</wsd:Types>\n"
                "<wsd:XAddrs>https://localhost:443/zorvane/Main/ https://10.0.0.5:443/zorvane/Main/</wsd:XAddrs>\n"
                "<wsd:MetadataVersion>47500</wsd:MetadataVersion>\n"
                "</wsd:ProbeMatch>\n</wsd:ProbeMatches>\n</soap:Body>\n</soap:Envelope>\n",
            zvthwdNormal(matches, instance));
  // Another type: nothing; no type: answered; a resolve of another endpoint: nothing; of ours: ResolveMatches.
  peer.Send(zvthwdProbe("urn:uuid:p2", "zv:OtherServer", " xmlns:zv=\"urn:zorvane:discovery:2024\""));
  // Sent right behind the probe for another type. The next answer read must relate to p3, which
  // shows that p2 got none without waiting for a time-out.
  peer.Send(zvthwdProbe("urn:uuid:p3", "", ""));
  TzvplWsdMessage m;
  const std::string third = peer.Receive(10000);
  ASSERT_TRUE(zvplWsdParseMessage(third.data(), third.size(), m));
  EXPECT_EQ("urn:uuid:p3", m.RelatesTo);
  // The same method for resolves: the foreign endpoint first, then ours, and the one answer read
  // must relate to r2.
  peer.Send(zvthwdResolve("urn:uuid:r1", "urn:uuid:00000000-0000-0000-0000-000000000000"));
  peer.Send(zvthwdResolve("urn:uuid:r2", cWsdtId));
  const std::string resolved = peer.Receive(10000);
  // Number 6 comes from counting everything handled: Hello 1, p1 2, p2 3, p3 4, r1 5, r2 6.
  EXPECT_EQ(head + " xmlns:zv=\"urn:zorvane:discovery:2024\">\n<soap:Header>\n"
                   "<wsa:To>http://www.w3.org/2005/08/addressing/anonymous</wsa:To>\n"
                   "<wsa:Action>http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01/ResolveMatches</wsa:Action>\n"
                   "<wsa:MessageID>{id}</wsa:MessageID>\n"
                   "<wsa:RelatesTo>urn:uuid:r2</wsa:RelatesTo>\n"
                   "<wsd:AppSequence InstanceId=\"{instance}\" MessageNumber=\"6\"/>\n"
                   "</soap:Header>\n<soap:Body>\n<wsd:ResolveMatches>\n<wsd:ResolveMatch>\n" +
                endpoint +
                "<wsd:Types>zv:ZorvaneServer</wsd:Types>\n"
                "<wsd:XAddrs>https://localhost:443/zorvane/Main/ https://10.0.0.5:443/zorvane/Main/</wsd:XAddrs>\n"
                "<wsd:MetadataVersion>47500</wsd:MetadataVersion>\n"
                "</wsd:ResolveMatch>\n</wsd:ResolveMatches>\n</soap:Body>\n</soap:Envelope>\n",
            zvthwdNormal(resolved, instance));
  // The probe for another type and the other resolve got nothing; every probe or resolve handled takes a message
  // number, answered or not (3 and 5 went unused).
  EXPECT_EQ(2u, sent.Count(TzvplWsdAction::ProbeMatches));
  EXPECT_EQ(1u, sent.Count(TzvplWsdAction::ResolveMatches));

  p->Stop();
  EXPECT_FALSE(p->Published());
  ASSERT_EQ(1u, sent.Count(TzvplWsdAction::Bye));
  const std::string bye = zvthwdNormal(sent.Of(TzvplWsdAction::Bye)[0].Text, instance);
  // The closing tag follows the endpoint directly, so this also proves that a Bye carries no
  // types, addresses or version.
  EXPECT_NE(std::string::npos, bye.find("<wsd:Bye>\n" + endpoint + "</wsd:Bye>")) << bye;
  EXPECT_NE(std::string::npos, bye.find("InstanceId=\"{instance}\"")) << bye;
  // Stopped: nothing is answered and a second stop sends no second Bye.
  peer.Send(zvthwdProbe("urn:uuid:p4", "", ""));
  // Here no later answer can stand in for the silence, so the full 300 ms are waited out whenever
  // the test passes.
  EXPECT_TRUE(peer.Receive(300).empty());
  p->Stop();
  EXPECT_EQ(1u, sent.Count(TzvplWsdAction::Bye));

  // The next publisher has the next instance id and counts its messages from 1 again.
  TzvRef<TzvWSDiscoveryPublisher> next = zvNew<TzvWSDiscoveryPublisher>(t.operator->());
  next->Start();
  EXPECT_EQ(instance + 1, next->InstanceId());
  ASSERT_EQ(2u, sent.Count(TzvplWsdAction::Hello));
  // The recorder still holds the first publisher's Hello at index 0, so the new one is at index 1.
  EXPECT_EQ(1u, sent.Of(TzvplWsdAction::Hello)[1].Message.MessageNumber);
  next->Stop();
}

// Probes go out one at a time: a search asked for while one runs waits (only one), and goes out when the running one
// completes.
TEST_F(WSDiscovery, AtMostOneProbeRunningAndOneQueued) {
  TzvthwdRecorder sent;
  TzvFreeGuard<TzvHttpTransport> t(new TzvHttpTransport());
  TzvRef<TzvWSDiscoveryProvider> p = zvNew<TzvWSDiscoveryProvider>(t.operator->(), TzvHWnd(0));
  p->Start();
  ASSERT_TRUE(p->Running());
  // The first call sends a probe at once, the second is remembered, and the third adds nothing
  // because one search is already waiting. One probe has therefore gone out so far.
  p->Search();
  p->Search();
  p->Search();
  EXPECT_EQ(1u, sent.Count(TzvplWsdAction::Probe));
  EXPECT_TRUE(p->Searching());
  // Called by hand in place of the end of a running probe. It starts the waiting search, which
  // makes the second probe; the two calls after it find nothing waiting and send nothing.
  p->SearchComplete("");
  EXPECT_EQ(2u, sent.Count(TzvplWsdAction::Probe));
  p->SearchComplete("");
  p->SearchComplete("");
  EXPECT_EQ(2u, sent.Count(TzvplWsdAction::Probe));
  p->Stop();
  EXPECT_FALSE(p->Running());
  // After Stop a search is ignored and not queued, so the count stays at 2.
  p->Search();
  EXPECT_EQ(2u, sent.Count(TzvplWsdAction::Probe));
  // A cancelled queue sends nothing (a fresh provider: no earlier probe can complete meanwhile).
  TzvRef<TzvWSDiscoveryProvider> q = zvNew<TzvWSDiscoveryProvider>(t.operator->(), TzvHWnd(0));
  q->Start();
  q->Search();
  q->Search();
  // The first search of q was the third probe overall. Cancelling drops only the waiting one; the
  // running probe still has to complete before Searching turns false.
  q->CancelQueuedSearch();
  q->SearchComplete("");
  EXPECT_EQ(3u, sent.Count(TzvplWsdAction::Probe));
  EXPECT_FALSE(q->Searching());
  q->Stop();

  // Without one of the three placeholders the provider does not start and never probes.
  t->SetTemplateBasePath(u"zorvane/Main/");
  // The base path now names Main outright, so {servername} is missing and the template is not
  // valid. The count of 3 below is carried over from the two providers above.
  TzvRef<TzvWSDiscoveryProvider> none = zvNew<TzvWSDiscoveryProvider>(t.operator->(), TzvHWnd(0));
  none->Start();
  EXPECT_FALSE(none->Running());
  none->Search();
  EXPECT_EQ(3u, sent.Count(TzvplWsdAction::Probe));
}

// The search thread probes at once; suspending twice and resuming once stays paused (no queued probe goes out when
// the running one ends); the second resume probes at once. A found server reaches the handler on the search thread.
TEST_F(WSDiscovery, SearchThreadSuspendAndResume) {
  TzvthwdRecorder sent;
  TzvFreeGuard<TzvHttpTransport> server(Published({u"https://127.0.0.1:443/zorvane/Main/"}, u""));
  TzvRef<TzvWSDiscoveryPublisher> publisher = zvNew<TzvWSDiscoveryPublisher>(server.operator->());
  publisher->Start();

  // The client's port is left at its default, which fits the published 443.
  TzvFreeGuard<TzvHttpTransport> client(new TzvHttpTransport());
  TzvRef<TzvthwdHandler> handler = zvNew<TzvthwdHandler>();
  TzvRef<IzvActiveBroadcast> search = client->BeginBroadcast(handler.Get(), 50);
  // The interface does not give access to the thread, so the cast reaches the implementing class.
  // The thread pointer is used only while search still holds the broadcast.
  auto* broadcast = dynamic_cast<TzvWSDActiveBroadcast*>(search.Get());
  ASSERT_NE(nullptr, broadcast);
  TzvWSDActiveBroadcastThread* thread = broadcast->Thread();
  ASSERT_TRUE(sent.WaitCount(TzvplWsdAction::Probe, 1));
  ASSERT_TRUE(handler->WaitReplies(1));
  {
    // The search thread may deliver further replies at this moment, so the vectors are read under
    // the handler's lock.
    std::lock_guard<std::mutex> g(handler->Lock);
    EXPECT_EQ(TzvString(u"Main@127.0.0.1"), handler->Names[0]);
    EXPECT_EQ(443, handler->Ports[0]);
    EXPECT_EQ(cWsdtGuid, handler->Ids[0]);
    EXPECT_EQ(47500, handler->Versions[0]);
    EXPECT_EQ(thread->ThreadID(), handler->Threads[0]);
  }
  search->Suspend();
  search->Suspend();
  search->Resume();
  // Suspends are counted: two suspends less one resume leave 1, and the thread runs again only at
  // 0.
  EXPECT_EQ(1, thread->SuspendCount());
  // How many probes went out before the pause depends on timing, so the later checks compare with
  // this snapshot and not with a fixed number.
  const size_t probes = sent.Count(TzvplWsdAction::Probe);
  // Wait for the running probe's window to end: nothing was queued, so nothing follows while paused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The pause does not cut short a probe already running, so the test polls until it ends, with a
  // deadline in case it never does.
  while (thread->Provider()->Searching() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(thread->Provider()->Searching());
  EXPECT_EQ(probes, sent.Count(TzvplWsdAction::Probe));
  search->Resume();
  EXPECT_EQ(0, thread->SuspendCount());
  // Read straight after Resume without waiting: the probe is sent within the call itself.
  EXPECT_EQ(probes + 1, sent.Count(TzvplWsdAction::Probe));
  // The search is stopped and released while the client, the handler and the publisher it works
  // with still exist.
  search->Stop();
  search = nullptr;
  publisher->Stop();
}

// Stop ends the search while a reply is being delivered (the receiving thread waits on the search thread then).
TEST_F(WSDiscovery, StopWhileAReplyIsDelivered) {
  TzvFreeGuard<TzvHttpTransport> server(Published({u"https://127.0.0.1:443/zorvane/Main/"}, u""));
  TzvRef<TzvWSDiscoveryPublisher> publisher = zvNew<TzvWSDiscoveryPublisher>(server.operator->());
  publisher->Start();
  TzvFreeGuard<TzvHttpTransport> client(new TzvHttpTransport());
  TzvRef<TzvthwdHandler> handler = zvNew<TzvthwdHandler>();
  // Set before the search exists, so no other thread can be reading it yet and no lock is needed.
  handler->Block = true;
  TzvRef<IzvActiveBroadcast> search = client->BeginBroadcast(handler.Get(), 3600000);
  {
    // Makes sure the callback is really inside its wait before Stop is called; otherwise Stop
    // could finish early and the test would prove nothing.
    std::unique_lock<std::mutex> g(handler->Lock);
    ASSERT_TRUE(handler->Changed.wait_for(g, std::chrono::seconds(20), [&] { return handler->Entered; }));
  }
  // Stop is expected to block until the callback returns, and this thread is the one that has to
  // release the callback, so Stop runs on a thread of its own.
  auto stopped = std::async(std::launch::async, [&] { search->Stop(); });
  // A time-out is the result wanted here: after 100 ms Stop must still be waiting for the
  // delivery.
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(100)));
  {
    std::lock_guard<std::mutex> g(handler->Lock);
    // Changed under the lock and then notified, so the waiting callback cannot miss it. Once the
    // callback returns, Stop can finish.
    handler->Released = true;
    handler->Changed.notify_all();
  }
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(20)));
  search = nullptr;
  publisher->Stop();
}

// ---- a listening HTTPS transport --------------------------------------------------------------------------------------

namespace {

// Sets up all that a real listening transport needs, namely certificate stores, an address binding
// and a redirected discovery endpoint, but leaves the transport inactive. Each test decides when
// to start it and can arrange the discovery port first.
class WSDiscoveryHttps : public TzvTempFolderTest {
protected:
  void SetUp() override {
    zvllRegisterCompressors();
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    // The configuration and certificate folders must point into the temporary folder before
    // certificates and bindings are written below, or those would go elsewhere.
    zvHttpSetConfigFolder(TempFolder.File("http"));
    ::mkdir(TempFolder.File("certs").c_str(), 0755);
    zvCertSetRoot(TempFolder.File("certs"));
    TzvplTestCertOptions ca;
    ca.CommonName = "Zorvane Discovery Test CA";
    ca.IsCa = true;
    Ca = zvplMakeTestCert(ca);
    TzvplTestCertOptions cert;
    cert.CommonName = "localhost";
    cert.IpAddresses = {"127.0.0.1"};
    ServerCert = zvplMakeTestCert(cert, Ca.get());
    Port = zvthwdFreePort(SOCK_STREAM);
    TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
    // The order matters: the certificate goes into the store, its private key is stored for that
    // entry, and only then does the binding refer to it by hash and by store name.
    TzvRef<IzvCertContext> c = my->AddCertificate(zvWrapCertContext(ServerCert->CertRef()));
    zvCertStorePrivateKey(my, c, ServerCert->KeyPem());
    TzvSslCertRegistration::CreateForIp(u"127.0.0.1", Port, c->GetHash(), 1024, u"MY").scrAddOrUpdate();
    EndpointPort = zvthwdFreePort(SOCK_DGRAM);
    zvplWsdSetEndpoint("127.0.0.1", EndpointPort);
    // The transport listens on a plain address and not on "+", so this name should not show up in
    // what it publishes; the address test below expects 127.0.0.1.
    zvplSetComputerName("db1.example.test");

    Handler.Reset(new TzvSocketPairCommandHandler());
    Server.Reset(new TzvHttpTransport());
    Server->SetMode(TzvTransportMode::zvtmListen);
    Server->SetServerName(u"Main");
    Server->SetPort(Port);
    TzvStringList addresses;
    addresses.Add(u"127.0.0.1");
    Server->SetListenAddresses(addresses);
    Server->SetCommandHandler(Handler.Get());
    // Turns on publishing for the next start; nothing is sent yet, because the transport is not
    // active.
    Server->SetRespondToBroadcasts(true);
  }
  void TearDown() override {
    // The transport goes first, since it was given a pointer to the handler and works with the
    // folders and settings that are reset after it.
    Server.Free();
    Handler.Free();
    zvplWsdSetEndpoint("", 0);
    zvplSetComputerName("");
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    zvHttpSetConfigFolder({});
    zvCertSetRoot({});
    zvllUnregisterCompressors();
  }
  std::unique_ptr<TzvplTestCert> Ca, ServerCert;
  uint16_t Port = 0;
  uint16_t EndpointPort = 0;
  // Declared before Server, so that even without TearDown the members are destroyed with the
  // transport first and its handler after it.
  TzvFreeGuard<TzvSocketPairCommandHandler> Handler;
  TzvFreeGuard<TzvHttpTransport> Server;
};

} // namespace

// A listening transport publishes its listen address; a client on the same port finds it by GetServerNames; the stop
// sends the Bye and clears what was published.
TEST_F(WSDiscoveryHttps, ListeningTransportIsFound) {
  TzvthwdRecorder sent;
  // Starting is complete when this returns: the state, the publisher, the addresses and the Hello
  // are all checked without waiting.
  Server->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Server->State());
  ASSERT_TRUE(Server->htWSDPublisher);
  EXPECT_EQ(std::vector<TzvString>{u"https://127.0.0.1:" + zvIntToDecStr(int(Port)) + u"/zorvane/Main/"},
            Server->htWSDXAddrs);
  EXPECT_EQ(1u, sent.Count(TzvplWsdAction::Hello));

  TzvFreeGuard<TzvHttpTransport> client(new TzvHttpTransport());
  // Only the port is set. The path template keeps its default, which has to fit the /zorvane/Main/
  // published above.
  client->SetPort(Port);
  TzvStringList names;
  client->GetServerNames(names, 2500);
  ASSERT_EQ(1, names.Count());
  EXPECT_EQ(TzvString(u"Main@127.0.0.1"), names.Get(0));
  // On another port nothing is found unless any port is accepted.
  client->SetPort(uint16_t(Port == 65535 ? 1 : Port + 1));
  client->GetServerNames(names, 2500);
  // The list still held one name from the first search, so a count of 0 also shows that
  // GetServerNames replaces the old contents.
  EXPECT_EQ(0, names.Count());
  // The client's port is still the wrong one, so the server can be found now only because the port
  // is no longer compared.
  client->BroadcastForAnyPort = true;
  client->GetServerNames(names, 2500);
  EXPECT_EQ(1, names.Count());

  Server->SetActive(false);
  // Stopping drops the publisher and the address list, so a later start has to publish anew.
  EXPECT_FALSE(Server->htWSDPublisher);
  EXPECT_TRUE(Server->htWSDXAddrs.empty());
  EXPECT_EQ(1u, sent.Count(TzvplWsdAction::Bye));
}

// A publisher that cannot start (the discovery port is taken) is dropped silently; the transport runs on.
TEST_F(WSDiscoveryHttps, PublishingFailureLeavesTheTransportRunning) {
  // Takes the discovery port before the transport starts. No address reuse option is set on this
  // socket, so a second bind to the same address and port fails, which is the failure wanted here.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(EndpointPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  Server->SetActive(true);
  EXPECT_EQ(TzvState::zvsStarted, Server->State());
  EXPECT_FALSE(Server->htWSDPublisher);
  // One listen URL shows that the HTTPS side is up although there is no publisher.
  EXPECT_EQ(1u, Server->ListenUrls().size());
  Server->SetActive(false);
  ::close(fd);
}
