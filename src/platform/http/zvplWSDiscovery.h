// A minimal WS-Discovery of our own over UDP (IPv4): the XML context, the messages Hello, Bye, Probe, ProbeMatches,
// Resolve and ResolveMatches, a publisher that announces one endpoint and answers probes and resolves, and a provider
// that probes for a type and reports the answers.
//
// Messages are SOAP 1.2 envelopes with WS-Addressing headers in the discovery namespace of WS-Discovery 1.1; each goes
// out once. Hello, Bye and Probe go to the discovery endpoint (the group 239.255.255.250, port 3702); answers go
// unicast to the sender of the probe or resolve at once. A search collects the answers that relate to its probe
// during a match window of zvplWsdMatchWindowMs and then completes.
//
// The discovery endpoint is one seam (zvplWsdSetEndpoint): when its address is not a multicast group (tests use
// 127.0.0.1 and a free port) the publisher binds that address instead of joining a group, and probes are sent to it.
//
// Received datagrams are read with libxml2 without network access, DTD loading or entity substitution; a document
// with a document type declaration, a datagram over zvplWsdMaxDatagram bytes, or one that lacks a required element
// is ignored. QNames in Types are resolved against the namespaces in scope at their element.
//
// Results are COM-style: 0 for success, a negative value (0x80070000 | errno, or zvplWsdE_*) for a failure.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TzvplLatch;

inline constexpr char zvplWsdDefaultGroup[] = "239.255.255.250";
inline constexpr uint16_t zvplWsdDefaultPort = 3702;
inline constexpr uint32_t zvplWsdMatchWindowMs = 2000;
// WS-Discovery's limit of a UDP message.
inline constexpr size_t zvplWsdMaxDatagram = 32767;

inline constexpr char zvplWsdSoapNs[] = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr char zvplWsdAddressingNs[] = "http://www.w3.org/2005/08/addressing";
inline constexpr char zvplWsdDiscoveryNs[] = "http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01";
inline constexpr char zvplWsdDiscoveryTo[] = "urn:docs-oasis-open-org:ws-dd:ns:discovery:2009:01";
inline constexpr char zvplWsdAnonymousTo[] = "http://www.w3.org/2005/08/addressing/anonymous";

inline constexpr int32_t zvplWsdE_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t zvplWsdE_INVALIDARG = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t zvplWsdE_ABORT = static_cast<int32_t>(0x80004004u);
// The failure of an operating-system call: 0x80070000 | errno.
int32_t zvplWsdErrnoResult(int aErrno) noexcept;

// Address families of SetAddressFamily: 1 IPv4, 2 IPv6, 3 both. Only IPv4 is served; 2 alone is refused.
inline constexpr uint32_t zvplWsdIPv4 = 1;
inline constexpr uint32_t zvplWsdIPv6 = 2;

// ---- the discovery endpoint -----------------------------------------------------------------------------------------

// Sets the endpoint for the process (an empty address: the default group and port). A unicast address is bound by
// the publisher in place of joining a group.
void zvplWsdSetEndpoint(const std::string& aAddress, uint16_t aPort);
void zvplWsdGetEndpoint(std::string& aAddress, uint16_t& aPort);
// Test seam: sees every datagram sent by a publisher or a provider (destination, text) before it is sent; nil: none.
using TzvplWsdSendObserver = std::function<void(const sockaddr_in& aTo, const std::string& aData)>;
void zvplWsdSetSendObserver(TzvplWsdSendObserver aObserver);

// ---- names and messages ---------------------------------------------------------------------------------------------

struct TzvplWsdQName {
  std::string Namespace;
  std::string LocalName;
  friend bool operator==(const TzvplWsdQName&, const TzvplWsdQName&) = default;
};

// Namespaces with their preferred prefixes, and the names registered in them.
class TzvplWsdXmlContext {
public:
  // A prefix must be an NCName and not one of the message's own ("soap", "wsa", "wsd"); a namespace once added keeps
  // its prefix.
  int32_t AddNamespace(const std::string& aUri, const std::string& aPrefix);
  // The name in a namespace added before; an NCName.
  int32_t AddNameToNamespace(const std::string& aUri, const std::string& aName, TzvplWsdQName& aQName);
  // The prefix of a namespace; empty when it was not added.
  std::string PrefixOf(const std::string& aUri) const;

private:
  mutable std::mutex fLock;
  std::vector<std::pair<std::string, std::string>> fNamespaces; // uri, prefix
};

enum class TzvplWsdAction : uint8_t { Unknown, Hello, Bye, Probe, ProbeMatches, Resolve, ResolveMatches };

// One endpoint as a Hello, Bye, ProbeMatch or ResolveMatch names it.
struct TzvplWsdTarget {
  std::string EndpointAddress;
  std::vector<TzvplWsdQName> Types;
  std::vector<std::string> Scopes;
  std::vector<std::string> XAddrs;
  std::string MetadataVersion; // the text as sent; empty when missing
};

struct TzvplWsdMessage {
  TzvplWsdAction Action = TzvplWsdAction::Unknown;
  std::string MessageID;
  std::string RelatesTo;
  bool HasAppSequence = false;
  uint64_t InstanceId = 0;
  uint64_t MessageNumber = 0;
  // Probe
  std::vector<TzvplWsdQName> ProbeTypes;
  std::vector<std::string> ProbeScopes;
  // Resolve
  std::string ResolveAddress;
  // Hello, Bye, ProbeMatches, ResolveMatches
  std::vector<TzvplWsdTarget> Targets;
};

// Reads one datagram; false (aMessage unspecified) when it is not a well-formed message of the six kinds.
bool zvplWsdParseMessage(const void* aData, size_t aLen, TzvplWsdMessage& aMessage);

// What goes into the header of a message we send.
struct TzvplWsdHeader {
  std::string MessageID;
  std::string RelatesTo;       // answers only
  uint64_t InstanceId = 0;     // with MessageNumber: the AppSequence (not in Probe and Resolve)
  uint64_t MessageNumber = 0;
};

// The text of a Hello, Bye, ProbeMatches or ResolveMatches for aTarget (types written with the context's prefixes;
// a type whose namespace the context lacks is refused: empty result), or of a Probe for aTarget's types or a
// Resolve of its endpoint address.
std::string zvplWsdBuildMessage(TzvplWsdAction aAction, const TzvplWsdHeader& aHeader, const TzvplWsdTarget& aTarget,
                                const TzvplWsdXmlContext& aContext);
// A new message id: "urn:uuid:" and a random UUID.
std::string zvplWsdNewMessageID();
// Whether a probe for aProbeTypes and aProbeScopes matches an endpoint of aTypes without scopes: every probed type is
// one of aTypes, and no scope is probed.
bool zvplWsdProbeMatches(const std::vector<TzvplWsdQName>& aProbeTypes, const std::vector<std::string>& aProbeScopes,
                         const std::vector<TzvplWsdQName>& aTypes);

// A received message with the addresses it came from and arrived at (IP_PKTINFO).
struct TzvplWsdReceived {
  TzvplWsdMessage Message;
  sockaddr_in Local{};
  sockaddr_in Remote{};
  // The address the datagram was sent to (the group for a multicast one).
  in_addr Destination{};
};

// Whether a request sent to aDestination came the way the publisher listens: to its group (or, with the unicast test
// endpoint, to that address). A probe sent to one of the host's own addresses does not, and gets no answer, so the
// publisher cannot be used to reflect answers at a forged sender.
bool zvplWsdArrivedOnEndpoint(const in_addr& aDestination, const sockaddr_in& aEndpoint) noexcept;

// ---- publisher ------------------------------------------------------------------------------------------------------

class IzvplWsdPublisherSink {
public:
  virtual ~IzvplWsdPublisherSink() = default;
  virtual int32_t ProbeHandler(const TzvplWsdReceived& aProbe) = 0;
  virtual int32_t ResolveHandler(const TzvplWsdReceived& aResolve) = 0;
};

// What a publisher announces.
struct TzvplWsdPublication {
  std::string EndpointAddress;
  uint64_t MetadataVersion = 0;
  uint64_t InstanceId = 0;
  uint64_t MessageNumber = 0;
  std::vector<TzvplWsdQName> Types;
  std::vector<std::string> XAddrs;
};

class TzvplWsdPublisher {
public:
  explicit TzvplWsdPublisher(std::shared_ptr<const TzvplWsdXmlContext> aContext);
  ~TzvplWsdPublisher();
  TzvplWsdPublisher(const TzvplWsdPublisher&) = delete;
  TzvplWsdPublisher& operator=(const TzvplWsdPublisher&) = delete;

  int32_t SetAddressFamily(uint32_t aFamily);
  int32_t RegisterNotificationSink(IzvplWsdPublisherSink* aSink);
  // After it returns no call of the sink runs any more.
  int32_t UnRegisterNotificationSink(IzvplWsdPublisherSink* aSink);
  // Opens the endpoint's socket and its receiving thread on the first call, then sends the Hello.
  int32_t Publish(const TzvplWsdPublication& aPublication);
  // Sends the Bye.
  int32_t UnPublish(const std::string& aEndpointAddress, uint64_t aInstanceId, uint64_t aMessageNumber);
  // Answers a probe with ProbeMatches at its source when it matches aPublication's types; a probe that does not match
  // is answered by nothing (and 0).
  int32_t MatchProbe(const TzvplWsdReceived& aProbe, const TzvplWsdPublication& aPublication);
  // Answers a resolve of aPublication's endpoint with ResolveMatches at its source; another endpoint: nothing.
  int32_t MatchResolve(const TzvplWsdReceived& aResolve, const TzvplWsdPublication& aPublication);

private:
  void Receive();
  int32_t Answer(TzvplWsdAction aAction, const TzvplWsdReceived& aRequest, const TzvplWsdPublication& aPublication);
  void StopThread();

  std::shared_ptr<const TzvplWsdXmlContext> fContext;
  std::mutex fSinkLock;
  IzvplWsdPublisherSink* fSink = nullptr;
  std::atomic<int> fSocket{-1};
  int fWake[2] = {-1, -1};
  std::thread fThread;
  sockaddr_in fEndpoint{};
  std::mutex fStartLock;
};

// ---- provider -------------------------------------------------------------------------------------------------------

class IzvplWsdProviderSink {
public:
  virtual ~IzvplWsdProviderSink() = default;
  // One endpoint of an answer to the search aTag.
  virtual int32_t Add(const TzvplWsdTarget& aService, const TzvplWsdReceived& aAnswer, const std::string& aTag) = 0;
  virtual int32_t Remove(const TzvplWsdTarget& aService, const std::string& aTag) = 0;
  virtual int32_t SearchFailed(int32_t aResult, const std::string& aTag) = 0;
  virtual int32_t SearchComplete(const std::string& aTag) = 0;
};

class TzvplWsdProvider {
public:
  explicit TzvplWsdProvider(std::shared_ptr<const TzvplWsdXmlContext> aContext);
  ~TzvplWsdProvider();
  TzvplWsdProvider(const TzvplWsdProvider&) = delete;
  TzvplWsdProvider& operator=(const TzvplWsdProvider&) = delete;

  int32_t SetAddressFamily(uint32_t aFamily);
  // Opens a socket on an ephemeral port and its receiving thread, which calls the sink.
  int32_t Attach(IzvplWsdProviderSink* aSink);
  // Ends the receiving thread; a sink call in progress finishes first. The wait serves the calling thread's sent
  // messages (a sink that sends to this thread is served). No sink call follows.
  int32_t Detach();
  // Sends one probe for aTypes (no scopes); its answers within the match window go to Add, then SearchComplete.
  int32_t SearchByType(const std::vector<TzvplWsdQName>& aTypes, const std::string& aTag);

private:
  void Receive();

  struct TSearch {
    std::string MessageID;
    std::string Tag;
    uint64_t Deadline = 0; // steady milliseconds
  };
  std::shared_ptr<const TzvplWsdXmlContext> fContext;
  IzvplWsdProviderSink* fSink = nullptr;
  std::atomic<int> fSocket{-1};
  int fWake[2] = {-1, -1};
  std::thread fThread;
  std::shared_ptr<TzvplLatch> fEnd;
  std::atomic<bool> fStopping{false};
  std::mutex fLock;
  std::vector<TSearch> fSearches;
};
