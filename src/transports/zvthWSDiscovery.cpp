// WS-Discovery for the HTTPS transport: published addresses, the answer filter, the publisher, the provider, the
// search thread and the transport's hooks.
#include "zvthWSDiscovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "zvllOSError.h"
#include "zvllSysUtils.h"
#include "zvthHttpTransport.h"
#include "platform/zvplLocalSocket.h"
#include "platform/zvplTimerQueue.h"

namespace {

// The process-wide instance id: one more for every publisher started.
std::atomic<uint64_t> gZvWSDInstanceId{0};

// Only the first occurrence is replaced. A text without aWhat comes back unchanged.
TzvString zvWSDReplaceFirst(const TzvString& aText, std::u16string_view aWhat, const TzvString& aWith) {
  const size_t at = aText.find(aWhat);
  if (at == TzvString::npos) return aText;
  TzvString result = aText;
  result.replace(at, aWhat.size(), aWith);
  return result;
}

std::vector<std::string> zvWSDUtf8List(const std::vector<TzvString>& aList) {
  std::vector<std::string> out;
  out.reserve(aList.size());
  for (const TzvString& s : aList)
    out.push_back(zvStringToUtf8(s));
  return out;
}

// A decimal port of at most 5 digits; -1 otherwise.
int32_t zvWSDPortOf(const TzvString& aText) {
  // The limit of five digits keeps the value at 99999 or below, so the sum cannot overflow. The
  // result can still exceed 65535, and the caller checks that range.
  if (aText.empty() || aText.size() > 5) return -1;
  int32_t v = 0;
  for (char16_t c : aText) {
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + int32_t(c - u'0');
  }
  return v;
}

} // namespace

// ---- pure functions -------------------------------------------------------------------------------------------------

TzvString zvWSDEndpointId(const TzvGuid& aServerGUID) {
  // Drops the first and last character, the braces of the GUID text, and lowers the letters. What
  // is left is 36 characters after a 9 character prefix, the exact length that zvWSDReadAnswer
  // demands.
  TzvString text = zvGuidToString(aServerGUID);
  if (text.size() >= 2) text = text.substr(1, text.size() - 2);
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return u"urn:uuid:" + text;
}

// Localhost is kept apart from the other addresses because the publisher tells it only to a
// requester on the same machine. For "localhost" and "host1" with aBroadcastLocalhost set, XAddrs
// holds the URL of host1 and Localhost its own URL. With the switch off, the localhost entry is
// dropped.
TzvWSDPublishedAddresses zvWSDPublishedAddresses(const std::vector<TzvString>& aEffective,
                                                 const TzvString& aListenUrlTemplate, const TzvString& aComputerName,
                                                 bool aBroadcastLocalhost) {
  TzvWSDPublishedAddresses result;
  bool wantLocalhost = false;
  // A single "+" names no host that a client could connect to, so the computer name takes its
  // place in the URL.
  if (aEffective.size() == 1 && aEffective[0] == u"+") {
    result.XAddrs.push_back(zvHttpAddressBaseUrl(aListenUrlTemplate, aComputerName));
    wantLocalhost = aBroadcastLocalhost;
  } else {
    for (const TzvString& a : aEffective) {
      if (zvSameTextAscii(a, u"localhost"))
        wantLocalhost = wantLocalhost || aBroadcastLocalhost;
      else
        result.XAddrs.push_back(zvHttpAddressBaseUrl(aListenUrlTemplate, a));
    }
  }
  if (wantLocalhost) result.Localhost = zvHttpAddressBaseUrl(aListenUrlTemplate, u"localhost");
  return result;
}

std::vector<TzvString> zvWSDSplitUrl(const TzvString& aUrl) {
  std::vector<TzvString> parts;
  size_t start = 0;
  for (size_t i = 0; i <= aUrl.size(); ++i) {
    if (i == aUrl.size() || aUrl[i] == u'/' || aUrl[i] == u':') {
      parts.push_back(aUrl.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

TzvWSDUrlTemplate zvWSDClientUrlTemplate(const TzvString& aTemplateBaseUrl, const TzvString& aTemplateBasePath) {
  TzvWSDUrlTemplate t;
  // The path goes in before the split, because it may contain slashes and placeholders that have
  // to become parts of their own.
  t.Parts = zvWSDSplitUrl(zvWSDReplaceFirst(aTemplateBaseUrl, u"{path}", aTemplateBasePath));
  for (size_t i = 0; i < t.Parts.size(); ++i) {
    if (t.Parts[i] == u"{address}" && t.Address < 0) t.Address = int32_t(i);
    if (t.Parts[i] == u"{port}" && t.Port < 0) t.Port = int32_t(i);
    if (t.Parts[i] == u"{servername}" && t.ServerName < 0) t.ServerName = int32_t(i);
  }
  return t;
}

// The result tells whether the answer has the right type, a readable id and a readable version. It
// can be true with aFound empty, when none of the addresses fits the template or the filter.
bool zvWSDReadAnswer(const TzvplWsdTarget& aAnswer, const TzvWSDSearchFilter& aFilter,
                     std::vector<TzvWSDFoundServer>& aFound) {
  aFound.clear();
  // Must stay first: the three positions are used as indexes below, and a missing placeholder
  // leaves a negative one.
  if (!aFilter.Template.Valid()) return false;
  // The type.
  const TzvString ns = htWSDNamespaceUri, name = htWSDTypeName;
  // One matching type among several is enough. Namespace and local name must match in the same
  // entry, both without regard to ASCII case.
  bool typed = false;
  for (const TzvplWsdQName& q : aAnswer.Types)
    typed = typed || (zvSameTextAscii(zvUtf8ToString(q.Namespace), ns) && zvSameTextAscii(zvUtf8ToString(q.LocalName), name));
  if (!typed) return false;
  // The endpoint address gives the server id.
  const TzvString endpoint = zvUtf8ToString(aAnswer.EndpointAddress);
  // 9 is the length of "urn:uuid:" and 36 that of a GUID without braces. The length is tested
  // first, so both substr calls stay within the text; the braces are put back for the parser.
  if (endpoint.size() != 9 + 36 || !zvSameTextAscii(endpoint.substr(0, 9), u"urn:uuid:")) return false;
  TzvGuid id;
  if (!zvTryStringToGuid(u"{" + endpoint.substr(9) + u"}", id)) return false;
  // The metadata version: a decimal number that fits a signed 32-bit value.
  const std::string& v = aAnswer.MetadataVersion;
  // Ten digits at most keep std::stoull from throwing on overflow. They still allow values such as
  // 2147483648, which the range check after the conversion refuses.
  if (v.empty() || v.size() > 10 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const uint64_t version = std::stoull(v);
  if (version > 0x7FFFFFFFull) return false;
  const TzvWSDUrlTemplate& t = aFilter.Template;
  // An address that does not fit is skipped without rejecting the others, so one answer can yield
  // several servers, all with the same id and version.
  for (const std::string& x : aAnswer.XAddrs) {
    const std::vector<TzvString> parts = zvWSDSplitUrl(zvUtf8ToString(x));
    if (parts.size() != t.Parts.size()) continue;
    bool same = true;
    // Only the fixed parts are compared, such as the scheme and the constant pieces of the path.
    // The positions of address, port and server name differ from server to server and are read
    // below.
    for (size_t i = 0; i < parts.size() && same; ++i)
      if (int32_t(i) != t.Address && int32_t(i) != t.Port && int32_t(i) != t.ServerName)
        same = zvSameTextAscii(parts[i], t.Parts[i]);
    if (!same) continue;
    const TzvString& host = parts[size_t(t.Address)];
    const int32_t port = zvWSDPortOf(parts[size_t(t.Port)]);
    const TzvString& server = parts[size_t(t.ServerName)];
    // Text that is no port came back as -1 and falls out here, as do 0 and values from 65536 to
    // 99999.
    if (host.empty() || port < 1 || port > 65535) continue;
    if (!aFilter.AnyPort && port != aFilter.Port) continue;
    if (server.empty()) continue;
    // Compared exactly, case included, unlike the fixed parts of the URL.
    if (!aFilter.AnyServerName && server != aFilter.ServerName) continue;
    // Joined as "name@address", the form of a client's server name, which
    // TzvWSDiscoveryProvider::Start cuts apart again at the "@".
    aFound.push_back({server + u"@" + host, port, id, int32_t(version)});
  }
  return true;
}

// Both ends must be the IPv4 loopback address itself. Everything else, IPv6 included, counts as
// remote. The constant is in host order and sin_addr in network order, hence htonl.
bool zvWSDIsLoopbackExchange(const sockaddr_in& aLocal, const sockaddr_in& aRemote) noexcept {
  return aLocal.sin_family == AF_INET && aRemote.sin_family == AF_INET &&
         aLocal.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && aRemote.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

TzvString zvWSDComputerName() {
  return zvUtf8ToString(zvplQualifiedComputerName());
}

// ---- base -----------------------------------------------------------------------------------------------------------

void TzvWSDiscoveryBase::wsdbInitialize() {
  // A second call does nothing. A context that is set means that namespace, type name and type
  // list are filled as well, since a failure on the way clears them all.
  if (wsdbContext) return;
  try {
    auto context = std::make_shared<TzvplWsdXmlContext>();
    const std::string uri = zvStringToUtf8(htWSDNamespaceUri);
    zvHRCheck(context->AddNamespace(uri, zvStringToUtf8(htWSDNamespacePrefix)), u"IWSDXMLContext.AddNamespace");
    TzvplWsdQName type;
    zvHRCheck(context->AddNameToNamespace(uri, zvStringToUtf8(htWSDTypeName), type),
              u"IWSDXMLContext.AddNameToNamespace");
    // Stored only after both registrations succeeded; until then the local pointer owns the
    // context and frees it on an exception.
    wsdbContext = std::move(context);
    wsdbNamespace = uri;
    wsdbTypeName = type;
    wsdbTypes = {type};
  } catch (...) {
    wsdbFinalize();
    throw;
  }
}

void TzvWSDiscoveryBase::wsdbFinalize() {
  wsdbTypes.clear();
  wsdbTypeName = TzvplWsdQName{};
  wsdbNamespace.clear();
  wsdbContext.reset();
}

// ---- publisher ------------------------------------------------------------------------------------------------------

TzvWSDiscoveryPublisher::~TzvWSDiscoveryPublisher() {
  // An exception must not leave a destructor. An instance that was never started, or was already
  // finalized, passes through here without sending anything.
  try {
    wsdbFinalize();
  } catch (...) {
  }
}

void TzvWSDiscoveryPublisher::wsdbInitialize() {
  if (wsdpuPublisher) return;
  TzvWSDiscoveryBase::wsdbInitialize();
  try {
    // Every start gets a higher number, beginning with 1, so that receivers can tell messages of a
    // restarted publisher from older ones.
    wsdpuInstanceId = ++gZvWSDInstanceId;
    wsdpuPublished.store(false);
    wsdpuId = zvStringToUtf8(wsdbTransport->htWSDId);
    wsdpuXAddrsList = zvWSDUtf8List(wsdbTransport->htWSDXAddrs);
    // The second list is the first with the localhost URL in front. Without such a URL both are
    // equal, and loopback requests get the ordinary addresses.
    wsdpuXAddrsLHList = wsdpuXAddrsList;
    if (!wsdbTransport->htWSDXAddrsLocalhost.empty())
      wsdpuXAddrsLHList.insert(wsdpuXAddrsLHList.begin(), zvStringToUtf8(wsdbTransport->htWSDXAddrsLocalhost));
    wsdpuPublisher = std::make_unique<TzvplWsdPublisher>(wsdbContext);
    zvHRCheck(wsdpuPublisher->SetAddressFamily(zvplWsdIPv4 | zvplWsdIPv6), u"IWSDiscoveryPublisher.SetAddressFamily");
    zvHRCheck(wsdpuPublisher->RegisterNotificationSink(this), u"IWSDiscoveryPublisher.RegisterNotificationSink");
    // Set before Publish, because probes can arrive as soon as the service is announced, and the
    // handlers refuse them while this is false.
    wsdpuRunning.store(true);
    zvHRCheck(wsdpuPublisher->Publish(Publication(false)), u"IWSDiscoveryPublisher.Publish");
    // Set only after a successful Publish: wsdbFinalize sends the withdrawal only for something
    // that was announced.
    wsdpuPublished.store(true);
  } catch (...) {
    wsdbFinalize();
    throw;
  }
}

void TzvWSDiscoveryPublisher::wsdbFinalize() {
  // The order matters. The handlers are told to refuse first, then the service is withdrawn under
  // the id and instance it was announced with, then the sink is removed, and only then does the
  // publisher go. Results are ignored so that a failing step does not stop the rest of the
  // teardown.
  wsdpuRunning.store(false);
  if (wsdpuPublisher) {
    if (wsdpuPublished.load())
      static_cast<void>(wsdpuPublisher->UnPublish(wsdpuId, wsdpuInstanceId, ++wsdpuMessageNumber));
    static_cast<void>(wsdpuPublisher->UnRegisterNotificationSink(this));
    wsdpuPublisher.reset();
  }
  wsdpuPublished.store(false);
  TzvWSDiscoveryBase::wsdbFinalize();
}

TzvplWsdPublication TzvWSDiscoveryPublisher::Publication(bool aWithLocalhost) {
  TzvplWsdPublication p;
  p.EndpointAddress = wsdpuId;
  p.MetadataVersion = uint64_t(zvWSDMetadataVersion);
  p.InstanceId = wsdpuInstanceId;
  // Each publication built takes the next number, whether it is an announcement or an answer, and
  // the withdrawal continues the same count.
  p.MessageNumber = ++wsdpuMessageNumber;
  p.Types = wsdbTypes;
  p.XAddrs = aWithLocalhost ? wsdpuXAddrsLHList : wsdpuXAddrsList;
  return p;
}

int32_t TzvWSDiscoveryPublisher::ProbeHandler(const TzvplWsdReceived& aProbe) {
  // Covers requests that come before the start is complete or after the shutdown has begun.
  if (!wsdpuRunning.load() || !wsdpuPublisher) return zvplWsdE_ABORT;
  // The localhost URL is offered only when the probe came over loopback, since on another machine
  // it would lead to that machine itself.
  return wsdpuPublisher->MatchProbe(aProbe, Publication(zvWSDIsLoopbackExchange(aProbe.Local, aProbe.Remote)));
}

// Follows the same rules as ProbeHandler, so a resolve over loopback sees the same address list as
// a probe did.
int32_t TzvWSDiscoveryPublisher::ResolveHandler(const TzvplWsdReceived& aResolve) {
  if (!wsdpuRunning.load() || !wsdpuPublisher) return zvplWsdE_ABORT;
  return wsdpuPublisher->MatchResolve(aResolve, Publication(zvWSDIsLoopbackExchange(aResolve.Local, aResolve.Remote)));
}

// ---- provider -------------------------------------------------------------------------------------------------------

TzvWSDiscoveryProvider::~TzvWSDiscoveryProvider() {
  try {
    Stop();
  } catch (...) {
  }
}

void TzvWSDiscoveryProvider::Start() {
  TzvPadlockGuard guard(wsdprPadlock);
  if (wsdprProvider) return;
  TzvWSDSearchFilter filter;
  filter.Template = zvWSDClientUrlTemplate(wsdbTransport->TemplateBaseUrl(), wsdbTransport->TemplateBasePath());
  // Without the three placeholders nothing can be read from an answer: the provider stays off and finds nothing.
  if (!filter.Template.Valid()) return;
  // The filter is a snapshot of the transport's settings. Later changes there have no effect until
  // the provider is stopped and started again.
  filter.AnyPort = wsdbTransport->BroadcastForAnyPort;
  filter.Port = int32_t(wsdbTransport->Port());
  filter.AnyServerName = wsdbTransport->BroadcastForAnyServerName;
  // A client's name is "name@address": its name part is compared.
  const TzvString name = wsdbTransport->ServerName();
  const size_t at = name.find(u'@');
  // "srv@host1" is reduced to "srv"; a name without "@" is used whole.
  filter.ServerName = at == TzvString::npos ? name : name.substr(0, at);
  try {
    wsdbInitialize();
    auto provider = std::make_unique<TzvplWsdProvider>(wsdbContext);
    zvHRCheck(provider->SetAddressFamily(zvplWsdIPv4 | zvplWsdIPv6), u"IWSDiscoveryProvider.SetAddressFamily");
    zvHRCheck(provider->Attach(this), u"IWSDiscoveryProvider.Attach");
    // Filter and provider are stored last, when nothing more can fail halfway. The other methods
    // take a non-null wsdprProvider as the sign that the filter and the context are ready.
    wsdprFilter = std::move(filter);
    wsdprProvider = std::move(provider);
  } catch (...) {
    wsdbFinalize();
    throw;
  }
}

void TzvWSDiscoveryProvider::Stop() {
  std::unique_ptr<TzvplWsdProvider> provider;
  {
    TzvPadlockGuard guard(wsdprPadlock);
    wsdprSearchQueued = false;
    wsdprSearching = false;
    // Moving the provider out makes Search, SearchEnded and Add see a stopped provider from here
    // on, even while the detach is still under way.
    provider = std::move(wsdprProvider);
  }
  // Outside the padlock: the receiving thread may wait for it, and the detach waits for that thread.
  if (provider) static_cast<void>(provider->Detach());
  // The provider was built on the shared context, so it goes before wsdbFinalize releases that
  // context.
  provider.reset();
  TzvPadlockGuard guard(wsdprPadlock);
  wsdbFinalize();
}

// The caller must hold wsdprPadlock and have checked that wsdprProvider is set. If the probe
// fails, the exception leaves both flags as they were.
void TzvWSDiscoveryProvider::StartSearchLocked() {
  zvHRCheck(wsdprProvider->SearchByType(wsdbTypes, wsdprTag), u"IWSDiscoveryProvider.SearchByType");
  wsdprSearchQueued = false;
}

void TzvWSDiscoveryProvider::Search() {
  TzvPadlockGuard guard(wsdprPadlock);
  if (!wsdprProvider) return;
  // The tag is created at the first search and reused by all later ones.
  if (wsdprTag.empty()) wsdprTag = zvStringToUtf8(zvGuidToString(zvCreateGuid()));
  // Only one search runs at a time. Requests made meanwhile collapse into one flag: three calls
  // during a running search lead to a single further search when it ends.
  if (!wsdprSearching)
    StartSearchLocked();
  else
    wsdprSearchQueued = true;
  // Reached only if the probe went out. After an exception the flag stays false, so the next call
  // tries again instead of waiting for an end that would not come.
  wsdprSearching = true;
}

void TzvWSDiscoveryProvider::CancelQueuedSearch() {
  TzvPadlockGuard guard(wsdprPadlock);
  // Only the waiting search is dropped. One already running goes on, and its answers are still
  // delivered.
  wsdprSearchQueued = false;
}

bool TzvWSDiscoveryProvider::Searching() {
  TzvPadlockGuard guard(wsdprPadlock);
  return wsdprSearching;
}

bool TzvWSDiscoveryProvider::Running() {
  TzvPadlockGuard guard(wsdprPadlock);
  return wsdprProvider != nullptr;
}

void TzvWSDiscoveryProvider::SearchEnded() {
  TzvPadlockGuard guard(wsdprPadlock);
  // Cleared before the queue is looked at, so the provider counts as idle unless the queued search
  // really starts.
  wsdprSearching = false;
  if (!wsdprSearchQueued || !wsdprProvider) return;
  try {
    StartSearchLocked();
    wsdprSearching = true;
  } catch (...) {
    // The queued probe could not go out; the next interval tries again.
    wsdprSearchQueued = false;
  }
}

int32_t TzvWSDiscoveryProvider::SearchFailed(int32_t, const std::string&) {
  // A failure ends the search just as completion does. Otherwise wsdprSearching would stay true
  // and every later Search would only queue.
  SearchEnded();
  return 0;
}

int32_t TzvWSDiscoveryProvider::SearchComplete(const std::string&) {
  SearchEnded();
  return 0;
}

int32_t TzvWSDiscoveryProvider::Remove(const TzvplWsdTarget&, const std::string&) {
  return 0;
}

int32_t TzvWSDiscoveryProvider::Add(const TzvplWsdTarget& aService, const TzvplWsdReceived&, const std::string&) {
  try {
    TzvWSDSearchFilter filter;
    {
      // The filter is copied so that the padlock is free during the send below. The search thread
      // takes the same padlock in Search and Stop, and holding it while waiting for that thread
      // could block both.
      TzvPadlockGuard guard(wsdprPadlock);
      if (!wsdprProvider) return 0;
      filter = wsdprFilter;
    }
    std::vector<TzvWSDFoundServer> found;
    if (!zvWSDReadAnswer(aService, filter, found)) return 0;
    for (const TzvWSDFoundServer& f : found) {
      // This reference keeps the reply alive until the send returns; the message carries only a
      // bare pointer. The cast to IzvBroadcastReply* must stay, because HandleMessage casts the
      // number back to exactly that type.
      TzvRef<TzvBroadcastReply> reply = zvNew<TzvBroadcastReply>(wsdbTransport, f.ServerName, f.Port, f.ServerID,
                                                                 f.Version);
      // Synchronously: the handler runs on the search thread while this thread waits; a window that is gone
      // answers at once.
      zvplSendMessage(wsdprHandle, zvWSDReplyMessage, 0,
                      reinterpret_cast<intptr_t>(static_cast<IzvBroadcastReply*>(reply.Get())));
    }
  } catch (...) {
    // An answer that cannot be handled is ignored.
  }
  return 0;
}

// ---- search thread --------------------------------------------------------------------------------------------------

TzvWSDActiveBroadcastThread::TzvWSDActiveBroadcastThread(TzvHttpTransport* aTransport,
                                                         IzvBroadcastReplyHandler* aHandler, uint32_t aInterval)
    : TzvMessageThread(zvtpNormal), wsdabtTransport(aTransport), wsdabtHandler(aHandler),
      wsdabtInterval(std::max(aInterval, zvWSDMinInterval)) {}

TzvWSDActiveBroadcastThread::~TzvWSDActiveBroadcastThread() = default;

TzvThreadExceptionClass TzvWSDActiveBroadcastThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvMessageThread>(u"EzvMessageThread");
}

void TzvWSDActiveBroadcastThread::SuspendSending() {
  // The last argument selects the action in HandleMessage: 1 suspends, 0 resumes. The count and
  // the timer are thus changed in the message handler.
  PerformSend(zvWSDSuspendResumeMessage, 0, 1);
}

void TzvWSDActiveBroadcastThread::ResumeSending() {
  PerformSend(zvWSDSuspendResumeMessage, 0, 0);
}

void TzvWSDActiveBroadcastThread::DoBeforeExecute() {
  TzvMessageThread::DoBeforeExecute();
  try {
    // The provider gets this thread's handle, to which Add sends its replies. If the start fails,
    // the provider is dropped before the exception goes on.
    wsdabtProvider = zvNew<TzvWSDiscoveryProvider>(wsdabtTransport, Handle());
    wsdabtProvider->Start();
  } catch (...) {
    wsdabtProvider = nullptr;
    throw;
  }
}

void TzvWSDActiveBroadcastThread::StartTimer() {
  if (!zvplSetTimer(Handle(), wsdabtTimerID, wsdabtInterval)) zvRaiseLastOSError(u"SetTimer", 0);
}

void TzvWSDActiveBroadcastThread::InnerExecute() {
  StartTimer();
  // Its destructor stops the timer on every way out of this method, exceptions included.
  struct TKill {
    TzvWSDActiveBroadcastThread* self;
    ~TKill() { zvplKillTimer(self->Handle(), self->wsdabtTimerID); }
  } kill{this};
  try {
    // The first search goes out at once instead of after one interval. An error in it is reported
    // but does not end the thread, and the next timer tick searches again.
    if (wsdabtProvider) wsdabtProvider->Search();
  } catch (Exception& e) {
    HandleException(e);
  }
  TzvMessageThread::InnerExecute();
}

void TzvWSDActiveBroadcastThread::DoAfterExecute() {
  // The provider stops before the base class cleans up, since its receiving thread may still send
  // to this thread's handle. An exception from Stop is swallowed so that the base part runs in any
  // case.
  if (wsdabtProvider) {
    try {
      wsdabtProvider->Stop();
    } catch (...) {
    }
    wsdabtProvider = nullptr;
  }
  TzvMessageThread::DoAfterExecute();
}

void TzvWSDActiveBroadcastThread::HandleMessage(TzvMessage& aMessage) {
  if (aMessage.Msg == WM_TIMER && aMessage.WParam == wsdabtTimerID) {
    // A tick posted before the timer was killed by a suspend does not search.
    if (wsdabtProvider && wsdabtSuspended.load() <= 0) wsdabtProvider->Search();
    return;
  }
  if (aMessage.Msg == zvWSDSuspendResumeMessage && (aMessage.LParam == 0 || aMessage.LParam == 1)) {
    if (aMessage.LParam == 1) {
      // Suspends are counted, and sending is on while the count is 0 or less. After two suspends
      // the first resume only lowers 2 to 1; the second reaches 0 and starts the timer again.
      if (++wsdabtSuspended >= 1) {
        zvplKillTimer(Handle(), wsdabtTimerID);
        if (wsdabtProvider) wsdabtProvider->CancelQueuedSearch();
      }
    } else if (--wsdabtSuspended <= 0) {
      // A resume also searches right away, so results need not wait for the first full interval.
      StartTimer();
      if (wsdabtProvider) wsdabtProvider->Search();
    }
    return;
  }
  if (aMessage.Msg == zvWSDReplyMessage) {
    // The reply belongs to the sender, which waits in Add until this returns. A handler that wants
    // it for longer must take its own reference.
    auto* reply = reinterpret_cast<IzvBroadcastReply*>(aMessage.LParam);
    if (reply != nullptr && wsdabtHandler) wsdabtHandler->BroadcastReply(reply);
    return;
  }
  TzvMessageThread::HandleMessage(aMessage);
}

// ---- active broadcast -----------------------------------------------------------------------------------------------

TzvWSDActiveBroadcast::TzvWSDActiveBroadcast(TzvHttpTransport* aTransport, uint32_t aInterval,
                                             IzvBroadcastReplyHandler* aHandler) {
  wsdabThread = zvCreateThread<TzvWSDActiveBroadcastThread>(aTransport, aHandler, aInterval);
}

TzvWSDActiveBroadcast::~TzvWSDActiveBroadcast() {
  try {
    Stop();
  } catch (...) {
  }
}

void TzvWSDActiveBroadcast::Suspend() {
  if (wsdabThread != nullptr) wsdabThread->SuspendSending();
}

void TzvWSDActiveBroadcast::Resume() {
  if (wsdabThread != nullptr) wsdabThread->ResumeSending();
}

void TzvWSDActiveBroadcast::Stop() {
  // The pointer is null afterwards, which is what Suspend and Resume test, and the destructor can
  // call this again after an explicit Stop.
  zvFreeAndNil(wsdabThread);
}

// ---- hooks ----------------------------------------------------------------------------------------------------------

void zvWSDStartPublishing(TzvHttpTransport* aTransport, const std::vector<TzvString>& aEffective,
                          const TzvString& aListenUrlTemplate) noexcept {
  try {
    // These transport fields are filled before the publisher starts, because its wsdbInitialize
    // copies the id and both address lists from them. The computer name comes first, as the
    // addresses may be built from it.
    aTransport->htComputerName = zvWSDComputerName();
    aTransport->htWSDId = zvWSDEndpointId(aTransport->ServerGUID());
    const TzvWSDPublishedAddresses a = zvWSDPublishedAddresses(aEffective, aListenUrlTemplate,
                                                               aTransport->htComputerName,
                                                               aTransport->BroadcastLocalhost);
    aTransport->htWSDXAddrs = a.XAddrs;
    aTransport->htWSDXAddrsLocalhost = a.Localhost;
    // With nothing to announce, no publisher is created and htWSDPublisher is left as it was.
    if (!a.Any()) return;
    TzvRef<TzvWSDiscoveryPublisher> publisher = zvNew<TzvWSDiscoveryPublisher>(aTransport);
    publisher->Start();
    // Stored only after a successful start, so the transport does not hold a publisher that failed
    // to start.
    aTransport->htWSDPublisher = publisher;
  } catch (...) {
    // The transport runs on without discovery.
    aTransport->htWSDPublisher = nullptr;
  }
}

void zvWSDStopPublishing(TzvHttpTransport* aTransport) noexcept {
  // The transport's field is emptied before Stop runs, so the transport no longer refers to a
  // publisher that is shutting down.
  TzvRef<IzvWSDiscoveryPublisher> publisher = std::move(aTransport->htWSDPublisher);
  aTransport->htWSDPublisher = nullptr;
  if (publisher) {
    try {
      publisher->Stop();
    } catch (...) {
    }
  }
  // The last step of the release comes before the address lists are cleared, and it happens even
  // when Stop has thrown.
  publisher = nullptr;
  aTransport->htWSDXAddrs.clear();
  aTransport->htWSDXAddrsLocalhost.clear();
}
