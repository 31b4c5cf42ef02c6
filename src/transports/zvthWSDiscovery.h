// WS-Discovery for the HTTPS transport: a listening transport with RespondToBroadcasts publishes itself (a Hello at
// its start, answers to probes and resolves while it runs, a Bye at its stop), and BeginBroadcast runs a search
// thread that probes for the server type at an interval and hands every fitting answer to the caller's reply handler
// as a TzvBroadcastReply, on the search thread.
//
// What is published: the endpoint "urn:uuid:" + the server GUID (lower case, no braces); the type ZorvaneServer in
// the namespace htWSDNamespaceUri (prefix "zv"); no scopes; the base URLs of the transport with a host in place of
// "{address}" as XAddrs; the metadata version 47500; the process-wide instance id and the publisher's message numbers.
// A localhost address (BroadcastLocalhost) is never in the Hello and goes first in answers to probes and resolves
// that came in over loopback (127.0.0.1 to 127.0.0.1).
//
// Concurrency: publisher callbacks and provider callbacks run on the receiving threads of the platform layer. The
// provider's padlock guards its search state only; a reply is sent to the search thread's window (message 1525)
// outside the padlock, so the receiving thread never holds it while it waits for the search thread, and the search
// thread's stop serves such a send while it waits for the receiving thread to end.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "zvllThread.h"
#include "zvllTransport.h"
#include "platform/http/zvplWSDiscovery.h"

class TzvHttpTransport;

inline constexpr char16_t htWSDNamespaceUri[] = u"urn:zorvane:discovery:2024";
inline constexpr char16_t htWSDNamespacePrefix[] = u"zv";
inline constexpr char16_t htWSDTypeName[] = u"ZorvaneServer";
inline constexpr int32_t zvWSDMetadataVersion = 47500;
// Window messages of the search thread: suspend (lParam 1) or resume (0); a reply to deliver (lParam the reply).
inline constexpr uint32_t zvWSDSuspendResumeMessage = WM_USER + 500;
inline constexpr uint32_t zvWSDReplyMessage = WM_USER + 501;
// The shortest repeat interval of a search (ms).
inline constexpr uint32_t zvWSDMinInterval = 10;

// ---- pure functions -------------------------------------------------------------------------------------------------

// "urn:uuid:" + the GUID in lower case without braces.
TzvString zvWSDEndpointId(const TzvGuid& aServerGUID);

struct TzvWSDPublishedAddresses {
  std::vector<TzvString> XAddrs; // in the Hello and every answer
  TzvString Localhost;           // empty: none
  // Whether anything is published (a publisher is made).
  bool Any() const noexcept { return !XAddrs.empty() || !Localhost.empty(); }
};
// The addresses a listening transport publishes: aListenUrlTemplate is the listen URL template (with "{address}");
// aEffective the effective listen addresses.
TzvWSDPublishedAddresses zvWSDPublishedAddresses(const std::vector<TzvString>& aEffective,
                                                 const TzvString& aListenUrlTemplate, const TzvString& aComputerName,
                                                 bool aBroadcastLocalhost);

// Splits at every "/" and ":", empty parts kept.
std::vector<TzvString> zvWSDSplitUrl(const TzvString& aUrl);

// The client's URL template split, with the positions of "{address}", "{port}" and "{servername}" (-1: missing).
struct TzvWSDUrlTemplate {
  std::vector<TzvString> Parts;
  int32_t Address = -1;
  int32_t Port = -1;
  int32_t ServerName = -1;
  bool Valid() const noexcept { return Address >= 0 && Port >= 0 && ServerName >= 0; }
};
// aTemplateBaseUrl with "{path}" replaced by aTemplateBasePath, split.
TzvWSDUrlTemplate zvWSDClientUrlTemplate(const TzvString& aTemplateBaseUrl, const TzvString& aTemplateBasePath);

// What a search accepts.
struct TzvWSDSearchFilter {
  TzvWSDUrlTemplate Template;
  bool AnyPort = false;
  int32_t Port = 443;
  bool AnyServerName = true;
  TzvString ServerName;
};

struct TzvWSDFoundServer {
  TzvString ServerName; // name "@" host
  int32_t Port = 0;
  TzvGuid ServerID;
  int32_t Version = 0;
};

// The servers one answering endpoint names (one per fitting XAddr); false when the answer as a whole does not fit
// (type, endpoint address, metadata version).
bool zvWSDReadAnswer(const TzvplWsdTarget& aAnswer, const TzvWSDSearchFilter& aFilter,
                     std::vector<TzvWSDFoundServer>& aFound);

// Whether a request came in and goes out over loopback: both addresses 127.0.0.1.
bool zvWSDIsLoopbackExchange(const sockaddr_in& aLocal, const sockaddr_in& aRemote) noexcept;

// The computer name published for "+": the fully qualified name, else the host name, else empty (the injectable
// provider of the local-socket layer).
TzvString zvWSDComputerName();

// ---- interfaces -----------------------------------------------------------------------------------------------------

class IzvWSDiscoveryBase : public virtual IzvInterface {
public:
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class IzvWSDiscoveryPublisher : public virtual IzvWSDiscoveryBase {};

class IzvWSDiscoveryProvider : public virtual IzvWSDiscoveryBase {
public:
  virtual void Search() = 0;
  virtual void CancelQueuedSearch() = 0;
};

// ---- classes --------------------------------------------------------------------------------------------------------

class TzvWSDiscoveryBase : public TzvInterfacedObject, public virtual IzvWSDiscoveryBase {
public:
  explicit TzvWSDiscoveryBase(TzvHttpTransport* aTransport) : wsdbTransport(aTransport) {}
  void Start() override { wsdbInitialize(); }
  void Stop() override { wsdbFinalize(); }

protected:
  // Once: the XML context with the namespace and the type name. A failure finalizes and passes the error on.
  virtual void wsdbInitialize();
  virtual void wsdbFinalize();

  TzvHttpTransport* wsdbTransport;
  std::shared_ptr<TzvplWsdXmlContext> wsdbContext;
  std::string wsdbNamespace;
  TzvplWsdQName wsdbTypeName;
  std::vector<TzvplWsdQName> wsdbTypes;
};

class TzvWSDiscoveryPublisher : public TzvWSDiscoveryBase,
                                public IzvplWsdPublisherSink,
                                public virtual IzvWSDiscoveryPublisher {
public:
  explicit TzvWSDiscoveryPublisher(TzvHttpTransport* aTransport) : TzvWSDiscoveryBase(aTransport) {}
  ~TzvWSDiscoveryPublisher() override;

  int32_t ProbeHandler(const TzvplWsdReceived& aProbe) override;
  int32_t ResolveHandler(const TzvplWsdReceived& aResolve) override;

  bool Published() const noexcept { return wsdpuPublished.load(); }
  uint64_t InstanceId() const noexcept { return wsdpuInstanceId; }

protected:
  void wsdbInitialize() override;
  void wsdbFinalize() override;

private:
  // The publication an answer carries (with the localhost address first over loopback), with the next message number.
  TzvplWsdPublication Publication(bool aWithLocalhost);

  std::unique_ptr<TzvplWsdPublisher> wsdpuPublisher;
  std::atomic<bool> wsdpuPublished{false};
  std::atomic<bool> wsdpuRunning{false};
  uint64_t wsdpuInstanceId = 0;
  std::atomic<uint64_t> wsdpuMessageNumber{0};
  std::vector<std::string> wsdpuXAddrsList;
  std::vector<std::string> wsdpuXAddrsLHList;
  std::string wsdpuId;
};

class TzvWSDiscoveryProvider : public TzvWSDiscoveryBase,
                               public IzvplWsdProviderSink,
                               public virtual IzvWSDiscoveryProvider {
public:
  // aHandle: the window that receives the replies (message 1525).
  TzvWSDiscoveryProvider(TzvHttpTransport* aTransport, TzvHWnd aHandle)
      : TzvWSDiscoveryBase(aTransport), wsdprHandle(aHandle) {}
  ~TzvWSDiscoveryProvider() override;

  void Start() override;
  void Stop() override;
  void Search() override;
  void CancelQueuedSearch() override;

  int32_t Add(const TzvplWsdTarget& aService, const TzvplWsdReceived& aAnswer, const std::string& aTag) override;
  int32_t Remove(const TzvplWsdTarget& aService, const std::string& aTag) override;
  int32_t SearchFailed(int32_t aResult, const std::string& aTag) override;
  int32_t SearchComplete(const std::string& aTag) override;

  // For tests: whether a probe is running, and whether the provider runs at all.
  bool Searching();
  bool Running();

private:
  void SearchEnded();
  void StartSearchLocked();

  TzvPadlock wsdprPadlock;
  TzvHWnd wsdprHandle;
  std::unique_ptr<TzvplWsdProvider> wsdprProvider;
  std::string wsdprTag;
  bool wsdprSearching = false;
  bool wsdprSearchQueued = false;
  TzvWSDSearchFilter wsdprFilter;
};

class TzvWSDActiveBroadcastThread : public TzvMessageThread {
public:
  TzvWSDActiveBroadcastThread(TzvHttpTransport* aTransport, IzvBroadcastReplyHandler* aHandler, uint32_t aInterval);
  ~TzvWSDActiveBroadcastThread() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;

  // Synchronous sends to the thread.
  void SuspendSending();
  void ResumeSending();

  // For tests.
  int32_t SuspendCount() const noexcept { return wsdabtSuspended.load(); }
  TzvWSDiscoveryProvider* Provider() const noexcept { return wsdabtProvider.Get(); }

protected:
  void DoBeforeExecute() override;
  void InnerExecute() override;
  void DoAfterExecute() override;
  void HandleMessage(TzvMessage& aMessage) override;

private:
  void StartTimer();

  TzvHttpTransport* wsdabtTransport;
  TzvRef<IzvBroadcastReplyHandler> wsdabtHandler;
  uint32_t wsdabtInterval;
  TzvRef<TzvWSDiscoveryProvider> wsdabtProvider;
  std::atomic<int32_t> wsdabtSuspended{0};
  uintptr_t wsdabtTimerID = 1;
};

class TzvWSDActiveBroadcast : public TzvInterfacedObject, public IzvActiveBroadcast {
public:
  TzvWSDActiveBroadcast(TzvHttpTransport* aTransport, uint32_t aInterval, IzvBroadcastReplyHandler* aHandler);
  ~TzvWSDActiveBroadcast() override;

  void Suspend() override;
  void Resume() override;
  void Stop() override;
  TzvWSDActiveBroadcastThread* Thread() const noexcept { return wsdabThread; }

private:
  TzvWSDActiveBroadcastThread* wsdabThread = nullptr;
};

// ---- the transport's hooks ------------------------------------------------------------------------------------------

// At the end of a listening transport's start: computes what is published and starts the publisher when there is
// something; any failure drops the publisher without an error.
void zvWSDStartPublishing(TzvHttpTransport* aTransport, const std::vector<TzvString>& aEffective,
                          const TzvString& aListenUrlTemplate) noexcept;
// At the stop: stops and drops the publisher (its Bye), clears the published addresses.
void zvWSDStopPublishing(TzvHttpTransport* aTransport) noexcept;
