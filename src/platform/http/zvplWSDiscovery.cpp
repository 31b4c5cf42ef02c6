// WS-Discovery over UDP: messages (libxml2 reading, text building), the endpoint, the publisher and the provider.
#include "zvplWSDiscovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "zvplMessageQueue.h"

namespace {

// Guards the address, the port and the observer below. They are copied out under it, so no send
// and no observer call runs while it is held.
std::mutex gZvplWsdEndpointLock;
std::string gZvplWsdEndpointAddress;
uint16_t gZvplWsdEndpointPort = 0;
TzvplWsdSendObserver gZvplWsdObserver;

// Limits of what one message may carry.
constexpr size_t cZvplWsdMaxItems = 64;

// Taken from the steady clock, so a search's deadline does not move when the system time is set.
// The value is only good for comparing with other values of this function.
uint64_t zvplWsdNowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Works on bytes: anything from 0x80 up is accepted, so UTF-8 letters pass without being decoded.
// A colon is refused, which the callers rely on to reject names such as "a:b".
bool zvplWsdIsNCName(const std::string& aText) {
  if (aText.empty()) return false;
  for (size_t i = 0; i < aText.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(aText[i]);
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
    const bool rest = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (i == 0 ? !start : !rest) return false;
  }
  return true;
}

// The apostrophe stays as it is, so an escaped text may stand in element content or between double
// quotes, but not in an attribute quoted with apostrophes.
std::string zvplWsdEscape(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  for (char c : aText) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += c;
    }
  }
  return out;
}

const char* zvplWsdActionName(TzvplWsdAction aAction) {
  switch (aAction) {
  case TzvplWsdAction::Hello: return "Hello";
  case TzvplWsdAction::Bye: return "Bye";
  case TzvplWsdAction::Probe: return "Probe";
  case TzvplWsdAction::ProbeMatches: return "ProbeMatches";
  case TzvplWsdAction::Resolve: return "Resolve";
  case TzvplWsdAction::ResolveMatches: return "ResolveMatches";
  // Null marks an action that has no message; zvplWsdBuildMessage refuses to build on it.
  default: return nullptr;
  }
}

// ---- reading ----

bool zvplWsdIsElement(const xmlNode* aNode, const char* aNs, const char* aName) {
  // The namespace is compared by its URI, so a sender may use whatever prefix it likes. An element
  // without a namespace does not match.
  return aNode != nullptr && aNode->type == XML_ELEMENT_NODE && aNode->ns != nullptr && aNode->ns->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(aNode->ns->href), aNs) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(aNode->name), aName) == 0;
}

const xmlNode* zvplWsdChild(const xmlNode* aParent, const char* aNs, const char* aName) {
  // A null parent gives null, so lookups can be nested without a check at each level, as
  // zvplWsdEndpointOf does.
  if (aParent == nullptr) return nullptr;
  for (const xmlNode* n = aParent->children; n != nullptr; n = n->next)
    if (zvplWsdIsElement(n, aNs, aName)) return n;
  return nullptr;
}

// The element's own text (text and CDATA children), blanks around it removed. Entity references are not followed.
std::string zvplWsdText(const xmlNode* aNode) {
  std::string text;
  if (aNode == nullptr) return text;
  // Only direct children count: text inside nested elements is left out.
  for (const xmlNode* n = aNode->children; n != nullptr; n = n->next)
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content != nullptr)
      text += reinterpret_cast<const char*>(n->content);
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// Splits a whitespace-separated list; false when it has more than cZvplWsdMaxItems items.
bool zvplWsdSplitList(const std::string& aText, std::vector<std::string>& aItems) {
  aItems.clear();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < aText.size()) {
    while (i < aText.size() && blank(aText[i]))
      ++i;
    size_t e = i;
    while (e < aText.size() && !blank(aText[e]))
      ++e;
    if (e > i) {
      // Tested before adding, so 64 items pass and the 65th makes the call fail; the first 64 are
      // then still in aItems.
      if (aItems.size() >= cZvplWsdMaxItems) return false;
      aItems.push_back(aText.substr(i, e - i));
    }
    // With blanks at the end of the text, e equals i here, nothing was added and the outer loop
    // ends.
    i = e;
  }
  return true;
}

// The QNames of a Types element, each prefix resolved against the namespaces in scope there; false for an unbound
// prefix or a malformed name.
bool zvplWsdReadTypes(const xmlNode* aTypes, std::vector<TzvplWsdQName>& aOut) {
  aOut.clear();
  // A missing Types element is an empty list, not an error. In a Probe it means that no particular
  // type is asked for.
  if (aTypes == nullptr) return true;
  std::vector<std::string> items;
  if (!zvplWsdSplitList(zvplWsdText(aTypes), items)) return false;
  for (const std::string& item : items) {
    // The split is at the first colon. "a:b:c" gives the local name "b:c", which then fails the
    // name check.
    const size_t colon = item.find(':');
    std::string prefix, local = item;
    if (colon != std::string::npos) {
      prefix = item.substr(0, colon);
      local = item.substr(colon + 1);
      if (!zvplWsdIsNCName(prefix)) return false;
    }
    if (!zvplWsdIsNCName(local)) return false;
    // A null prefix asks for the default namespace in scope. If there is none, the name is kept
    // with an empty namespace, while a prefix that is not bound refuses the whole list.
    const xmlNs* ns = xmlSearchNs(aTypes->doc, const_cast<xmlNode*>(aTypes),
                                  prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
    if (ns == nullptr && !prefix.empty()) return false;
    TzvplWsdQName q;
    if (ns != nullptr && ns->href != nullptr) q.Namespace = reinterpret_cast<const char*>(ns->href);
    q.LocalName = local;
    aOut.push_back(std::move(q));
  }
  return true;
}

std::string zvplWsdEndpointOf(const xmlNode* aParent) {
  // If the reference or its address is missing, the null is passed through and the result is an
  // empty string, which the callers take as absent.
  return zvplWsdText(
      zvplWsdChild(zvplWsdChild(aParent, zvplWsdAddressingNs, "EndpointReference"), zvplWsdAddressingNs, "Address"));
}

// A Hello, Bye, ProbeMatch or ResolveMatch; the endpoint address is required, the metadata version unless aBye.
bool zvplWsdReadTarget(const xmlNode* aNode, bool aBye, TzvplWsdTarget& aTarget) {
  // The target is filled step by step, so after a false it may hold part of the data; the callers
  // here drop it.
  aTarget.EndpointAddress = zvplWsdEndpointOf(aNode);
  if (aTarget.EndpointAddress.empty()) return false;
  if (!zvplWsdReadTypes(zvplWsdChild(aNode, zvplWsdDiscoveryNs, "Types"), aTarget.Types)) return false;
  if (!zvplWsdSplitList(zvplWsdText(zvplWsdChild(aNode, zvplWsdDiscoveryNs, "Scopes")), aTarget.Scopes)) return false;
  if (!zvplWsdSplitList(zvplWsdText(zvplWsdChild(aNode, zvplWsdDiscoveryNs, "XAddrs")), aTarget.XAddrs)) return false;
  aTarget.MetadataVersion = zvplWsdText(zvplWsdChild(aNode, zvplWsdDiscoveryNs, "MetadataVersion"));
  return aBye || !aTarget.MetadataVersion.empty();
}

bool zvplWsdReadUnsigned(const xmlNode* aNode, const char* aAttr, uint64_t& aValue) {
  xmlChar* text = xmlGetNoNsProp(const_cast<xmlNode*>(aNode), reinterpret_cast<const xmlChar*>(aAttr));
  if (text == nullptr) return false;
  // The attribute text is allocated by libxml2. It is copied and released at once, so the early
  // returns below need not free it.
  const std::string s = reinterpret_cast<const char*>(text);
  xmlFree(text);
  // Ten digits is the length of 4294967295, the largest value let through. The sum stays below
  // 10,000,000,000 and fits 64 bits, so "4294967296" passes here and is refused by the range check
  // after the loop.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  aValue = v;
  return true;
}

// The first element in the Body decides the action, and the rest is read accordingly. After a
// false, aMessage may be partly filled and must not be used.
bool zvplWsdReadDocument(const xmlDoc* aDoc, TzvplWsdMessage& aMessage) {
  // Comes on top of the text search in zvplWsdParseMessage: a document that was parsed with a DTD
  // subset is refused before any of its content is read.
  if (aDoc->intSubset != nullptr || aDoc->extSubset != nullptr) return false;
  const xmlNode* env = xmlDocGetRootElement(aDoc);
  if (!zvplWsdIsElement(env, zvplWsdSoapNs, "Envelope")) return false;
  const xmlNode* header = zvplWsdChild(env, zvplWsdSoapNs, "Header");
  const xmlNode* body = zvplWsdChild(env, zvplWsdSoapNs, "Body");
  if (header == nullptr || body == nullptr) return false;
  const xmlNode* content = nullptr;
  // Stops at the first element, so blanks and comments before it are skipped and further elements
  // after it are ignored.
  for (const xmlNode* n = body->children; n != nullptr && content == nullptr; n = n->next)
    if (n->type == XML_ELEMENT_NODE) content = n;
  if (content == nullptr || content->ns == nullptr ||
      std::strcmp(reinterpret_cast<const char*>(content->ns->href), zvplWsdDiscoveryNs) != 0)
    return false;
  static const TzvplWsdAction kinds[] = {TzvplWsdAction::Hello,        TzvplWsdAction::Bye,
                                         TzvplWsdAction::Probe,        TzvplWsdAction::ProbeMatches,
                                         TzvplWsdAction::Resolve,      TzvplWsdAction::ResolveMatches};
  aMessage.Action = TzvplWsdAction::Unknown;
  for (TzvplWsdAction k : kinds)
    if (std::strcmp(reinterpret_cast<const char*>(content->name), zvplWsdActionName(k)) == 0) aMessage.Action = k;
  if (aMessage.Action == TzvplWsdAction::Unknown) return false;
  const std::string action = zvplWsdText(zvplWsdChild(header, zvplWsdAddressingNs, "Action"));
  // The Action header must agree with the body: a Probe element needs the discovery namespace
  // followed by "/Probe". A message whose two parts disagree is refused.
  if (action != std::string(zvplWsdDiscoveryNs) + "/" + zvplWsdActionName(aMessage.Action)) return false;
  aMessage.MessageID = zvplWsdText(zvplWsdChild(header, zvplWsdAddressingNs, "MessageID"));
  if (aMessage.MessageID.empty()) return false;
  aMessage.RelatesTo = zvplWsdText(zvplWsdChild(header, zvplWsdAddressingNs, "RelatesTo"));
  // The sequence element is optional, but once it is there both numbers must be readable, or the
  // message is refused. HasAppSequence tells the absent case apart from zeros.
  if (const xmlNode* seq = zvplWsdChild(header, zvplWsdDiscoveryNs, "AppSequence")) {
    if (!zvplWsdReadUnsigned(seq, "InstanceId", aMessage.InstanceId) ||
        !zvplWsdReadUnsigned(seq, "MessageNumber", aMessage.MessageNumber))
      return false;
    aMessage.HasAppSequence = true;
  }
  switch (aMessage.Action) {
  case TzvplWsdAction::Hello:
  case TzvplWsdAction::Bye: {
    TzvplWsdTarget t;
    if (!zvplWsdReadTarget(content, aMessage.Action == TzvplWsdAction::Bye, t)) return false;
    aMessage.Targets.push_back(std::move(t));
    return true;
  }
  case TzvplWsdAction::Probe:
    return zvplWsdReadTypes(zvplWsdChild(content, zvplWsdDiscoveryNs, "Types"), aMessage.ProbeTypes) &&
           zvplWsdSplitList(zvplWsdText(zvplWsdChild(content, zvplWsdDiscoveryNs, "Scopes")), aMessage.ProbeScopes);
  case TzvplWsdAction::Resolve:
    aMessage.ResolveAddress = zvplWsdEndpointOf(content);
    return !aMessage.ResolveAddress.empty();
  case TzvplWsdAction::ProbeMatches:
  case TzvplWsdAction::ResolveMatches: {
    // An answer that names no request could not be tied to a search, so it is refused.
    if (aMessage.RelatesTo.empty()) return false;
    const char* item = aMessage.Action == TzvplWsdAction::ProbeMatches ? "ProbeMatch" : "ResolveMatch";
    // Other elements between the matches are skipped. An answer without a match is valid and
    // leaves Targets empty, but a single malformed match, or a 65th one, refuses the whole
    // message.
    for (const xmlNode* n = content->children; n != nullptr; n = n->next) {
      if (!zvplWsdIsElement(n, zvplWsdDiscoveryNs, item)) continue;
      if (aMessage.Targets.size() >= cZvplWsdMaxItems) return false;
      TzvplWsdTarget t;
      if (!zvplWsdReadTarget(n, false, t)) return false;
      aMessage.Targets.push_back(std::move(t));
    }
    return true;
  }
  default:
    return false;
  }
}

// Lets the first parse initialise libxml2 exactly once, as publisher and provider threads may
// parse at the same time.
std::once_flag gZvplWsdXmlInit;

// ---- sockets ----

bool zvplWsdEndpointSockaddr(sockaddr_in& aAddr, bool& aMulticast) {
  std::string address;
  uint16_t port = 0;
  // Goes through the getter so that the default group and port apply when no endpoint was set.
  zvplWsdGetEndpoint(address, port);
  aAddr = sockaddr_in{};
  aAddr.sin_family = AF_INET;
  aAddr.sin_port = htons(port);
  // Takes a dotted IPv4 address only; a host name fails here, as nothing is resolved.
  if (inet_pton(AF_INET, address.c_str(), &aAddr.sin_addr) != 1) return false;
  // IN_MULTICAST expects host byte order, hence the conversion.
  aMulticast = IN_MULTICAST(ntohl(aAddr.sin_addr.s_addr));
  return true;
}

int32_t zvplWsdSend(int aSocket, const sockaddr_in& aTo, const std::string& aData) {
  // The empty case also catches the empty text with which zvplWsdBuildMessage refuses; UnPublish
  // relies on this, since it passes the text on unchecked.
  if (aData.empty() || aData.size() > zvplWsdMaxDatagram) return zvplWsdE_INVALIDARG;
  TzvplWsdSendObserver observer;
  {
    // The observer is copied under the lock and called outside it, so it may itself set another
    // observer or endpoint without a deadlock.
    std::lock_guard<std::mutex> guard(gZvplWsdEndpointLock);
    observer = gZvplWsdObserver;
  }
  if (observer) observer(aTo, aData);
  // Tested after the observer has run, so the observer sees the datagram even when there is no
  // socket to send it on.
  if (aSocket < 0) return zvplWsdE_ABORT;
  const ssize_t n =
      ::sendto(aSocket, aData.data(), aData.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&aTo), sizeof aTo);
  // A datagram goes out whole or not at all; should fewer bytes be reported, the result is the one
  // for EMSGSIZE, since errno is not set then.
  return n == ssize_t(aData.size()) ? 0 : zvplWsdErrnoResult(n < 0 ? errno : EMSGSIZE);
}

// Receives one datagram with its local address; false when nothing could be read. aData is cleared when the datagram
// is too long.
bool zvplWsdReceiveOne(int aSocket, std::string& aData, sockaddr_in& aLocal, sockaddr_in& aRemote,
                       in_addr& aDestination) {
  // Larger than any UDP payload over IPv4, and kept once per thread so that a receive does not
  // allocate it anew.
  static thread_local std::vector<char> buffer(65536);
  alignas(cmsghdr) char control[256];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &aRemote;
  msg.msg_namelen = sizeof aRemote;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // A readable socket can turn out empty, for instance when a datagram is dropped for a bad
  // checksum. Not blocking here lets the caller return to poll, where it still notices a stop.
  const ssize_t n = ::recvmsg(aSocket, &msg, MSG_DONTWAIT);
  if (n < 0) return false;
  // Only the address is filled in from the control data below; the port of aLocal stays 0.
  aLocal = sockaddr_in{};
  aLocal.sin_family = AF_INET;
  aDestination = in_addr{};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      // Copied out, since the control data need not be aligned for the structure.
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      aDestination = info.ipi_addr;
      // A datagram sent to a group is local to the interface's address.
      aLocal.sin_addr = IN_MULTICAST(ntohl(info.ipi_addr.s_addr)) ? info.ipi_spec_dst : info.ipi_addr;
    }
  }
  // The datagram has been taken off the socket even when it is too long, so the result is still
  // true; the callers skip the empty text.
  if ((msg.msg_flags & MSG_TRUNC) != 0 || size_t(n) > zvplWsdMaxDatagram)
    aData.clear();
  else
    aData.assign(buffer.data(), size_t(n));
  return true;
}

int zvplWsdOpenSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  // A TTL of 1 keeps multicast within the local network, and the loop option lets programs on the
  // same host hear each other.
  const unsigned char ttl = 1, loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  return fd;
}

void zvplWsdCloseWake(int (&aWake)[2]) {
  // Closed ends are set to -1, so a second call does nothing. The thread polling the pipe must
  // have ended, or not have started, before this is called.
  for (int& fd : aWake)
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
}

} // namespace

bool zvplWsdArrivedOnEndpoint(const in_addr& aDestination, const sockaddr_in& aEndpoint) noexcept {
  return aDestination.s_addr == aEndpoint.sin_addr.s_addr;
}

int32_t zvplWsdErrnoResult(int aErrno) noexcept {
  // Puts the error number into the low 16 bits of a failure code: 98 (0x62) gives 0x80070062,
  // which is negative as int32_t. SearchByType tests for failure with "< 0".
  return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(aErrno) & 0xFFFFu));
}

void zvplWsdSetEndpoint(const std::string& aAddress, uint16_t aPort) {
  std::lock_guard<std::mutex> guard(gZvplWsdEndpointLock);
  gZvplWsdEndpointAddress = aAddress;
  // An empty address means the default endpoint, so a port given with it is not kept.
  gZvplWsdEndpointPort = aAddress.empty() ? 0 : aPort;
}

void zvplWsdGetEndpoint(std::string& aAddress, uint16_t& aPort) {
  std::lock_guard<std::mutex> guard(gZvplWsdEndpointLock);
  aAddress = gZvplWsdEndpointAddress.empty() ? std::string(zvplWsdDefaultGroup) : gZvplWsdEndpointAddress;
  aPort = gZvplWsdEndpointAddress.empty() ? zvplWsdDefaultPort : gZvplWsdEndpointPort;
}

void zvplWsdSetSendObserver(TzvplWsdSendObserver aObserver) {
  std::lock_guard<std::mutex> guard(gZvplWsdEndpointLock);
  gZvplWsdObserver = std::move(aObserver);
}

// ---- context ----

int32_t TzvplWsdXmlContext::AddNamespace(const std::string& aUri, const std::string& aPrefix) {
  // The three prefixes are declared by zvplWsdBuildMessage on each envelope, and declaring one
  // again would make the XML malformed. Names beginning with "xml" are reserved by the XML
  // standard.
  if (aUri.empty() || !zvplWsdIsNCName(aPrefix) || aPrefix == "soap" || aPrefix == "wsa" || aPrefix == "wsd" ||
      aPrefix.rfind("xml", 0) == 0)
    return zvplWsdE_INVALIDARG;
  std::lock_guard<std::mutex> guard(fLock);
  for (const auto& n : fNamespaces) {
    // A URI that is already known succeeds but keeps its first prefix, so the prefix in use may
    // differ from the one passed. A prefix held by another URI is refused.
    if (n.first == aUri) return 0;
    if (n.second == aPrefix) return zvplWsdE_INVALIDARG;
  }
  fNamespaces.emplace_back(aUri, aPrefix);
  return 0;
}

int32_t TzvplWsdXmlContext::AddNameToNamespace(const std::string& aUri, const std::string& aName,
                                               TzvplWsdQName& aQName) {
  // Only registered URIs can give a name. PrefixOf takes fLock itself, so the lock must not be
  // held here.
  if (!zvplWsdIsNCName(aName) || PrefixOf(aUri).empty()) return zvplWsdE_INVALIDARG;
  aQName.Namespace = aUri;
  aQName.LocalName = aName;
  return 0;
}

std::string TzvplWsdXmlContext::PrefixOf(const std::string& aUri) const {
  std::lock_guard<std::mutex> guard(fLock);
  for (const auto& n : fNamespaces)
    if (n.first == aUri) return n.second;
  // Empty can stand for "not registered", because AddNamespace does not accept an empty prefix.
  return std::string();
}

// ---- messages ----

bool zvplWsdParseMessage(const void* aData, size_t aLen, TzvplWsdMessage& aMessage) {
  // Cleared first, so nothing of an earlier message remains whatever the result.
  aMessage = TzvplWsdMessage{};
  if (aData == nullptr || aLen == 0 || aLen > zvplWsdMaxDatagram) return false;
  // Document type and entity declarations are refused before the parser sees them.
  const std::string_view raw(static_cast<const char*>(aData), aLen);
  // XML knows these keywords in upper case only. The search covers the raw text, so a message that
  // merely mentions them in a comment is refused too.
  if (raw.find("<!DOCTYPE") != std::string_view::npos || raw.find("<!ENTITY") != std::string_view::npos) return false;
  std::call_once(gZvplWsdXmlInit, [] { xmlInitParser(); });
  // No network access and no output to stderr. CDATA is merged into text, and entity substitution
  // is not switched on, so references stay separate nodes that zvplWsdText passes over.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  xmlDoc* doc = xmlReadMemory(static_cast<const char*>(aData), int(aLen), nullptr, "UTF-8", options);
  if (doc == nullptr) return false;
  bool ok = false;
  // Building strings can throw, and the libxml2 tree has no destructor to release it, so it is
  // freed on both ways out.
  try {
    ok = zvplWsdReadDocument(doc, aMessage);
  } catch (...) {
    xmlFreeDoc(doc);
    throw;
  }
  xmlFreeDoc(doc);
  return ok;
}

// Builds the whole envelope as text, the types first, because their namespaces must be declared on
// the root element. Returns an empty string for an action without a name, a type whose namespace
// the context does not know, or a malformed local name.
std::string zvplWsdBuildMessage(TzvplWsdAction aAction, const TzvplWsdHeader& aHeader, const TzvplWsdTarget& aTarget,
                                const TzvplWsdXmlContext& aContext) {
  const char* name = zvplWsdActionName(aAction);
  if (name == nullptr) return std::string();
  // Namespaces of the types, each declared once with the context's prefix.
  std::vector<std::pair<std::string, std::string>> declared;
  std::string types;
  for (const TzvplWsdQName& q : aTarget.Types) {
    const std::string prefix = aContext.PrefixOf(q.Namespace);
    if (prefix.empty() || !zvplWsdIsNCName(q.LocalName)) return std::string();
    // Two types of one namespace share a declaration: A and B under prefix p give one xmlns:p and
    // the list "p:A p:B".
    if (std::find(declared.begin(), declared.end(), std::make_pair(q.Namespace, prefix)) == declared.end())
      declared.emplace_back(q.Namespace, prefix);
    if (!types.empty()) types += ' ';
    types += prefix + ":" + q.LocalName;
  }
  // Hello and Bye are neither: they go to the discovery address like a request, but carry the
  // sequence numbers like an answer. Only answers name the message they relate to.
  const bool answer = aAction == TzvplWsdAction::ProbeMatches || aAction == TzvplWsdAction::ResolveMatches;
  const bool request = aAction == TzvplWsdAction::Probe || aAction == TzvplWsdAction::Resolve;
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  x += "<soap:Envelope xmlns:soap=\"" + std::string(zvplWsdSoapNs) + "\" xmlns:wsa=\"" + zvplWsdAddressingNs +
       "\" xmlns:wsd=\"" + zvplWsdDiscoveryNs + "\"";
  for (const auto& d : declared)
    x += " xmlns:" + d.second + "=\"" + zvplWsdEscape(d.first) + "\"";
  x += ">\n<soap:Header>\n";
  x += std::string("<wsa:To>") + (answer ? zvplWsdAnonymousTo : zvplWsdDiscoveryTo) + "</wsa:To>\n";
  x += "<wsa:Action>" + std::string(zvplWsdDiscoveryNs) + "/" + name + "</wsa:Action>\n";
  x += "<wsa:MessageID>" + zvplWsdEscape(aHeader.MessageID) + "</wsa:MessageID>\n";
  if (answer) x += "<wsa:RelatesTo>" + zvplWsdEscape(aHeader.RelatesTo) + "</wsa:RelatesTo>\n";
  if (!request)
    x += "<wsd:AppSequence InstanceId=\"" + std::to_string(aHeader.InstanceId) + "\" MessageNumber=\"" +
         std::to_string(aHeader.MessageNumber) + "\"/>\n";
  x += "</soap:Header>\n<soap:Body>\n<wsd:" + std::string(name) + ">\n";
  const std::string endpoint = "<wsa:EndpointReference><wsa:Address>" + zvplWsdEscape(aTarget.EndpointAddress) +
                               "</wsa:Address></wsa:EndpointReference>\n";
  auto list = [](const std::vector<std::string>& aItems) {
    std::string s;
    for (const std::string& i : aItems)
      s += (s.empty() ? "" : " ") + zvplWsdEscape(i);
    return s;
  };
  switch (aAction) {
  // Only the types are written. Without any the element is left out, and the Probe then matches a
  // publication of any type.
  case TzvplWsdAction::Probe:
    if (!types.empty()) x += "<wsd:Types>" + types + "</wsd:Types>\n";
    break;
  case TzvplWsdAction::Resolve:
  case TzvplWsdAction::Bye:
    x += endpoint;
    break;
  default: {
    // The same description serves three messages: a Hello holds it directly, while the two answers
    // wrap it in exactly one match element.
    std::string item = endpoint;
    if (!types.empty()) item += "<wsd:Types>" + types + "</wsd:Types>\n";
    if (!aTarget.Scopes.empty()) item += "<wsd:Scopes>" + list(aTarget.Scopes) + "</wsd:Scopes>\n";
    if (!aTarget.XAddrs.empty()) item += "<wsd:XAddrs>" + list(aTarget.XAddrs) + "</wsd:XAddrs>\n";
    item += "<wsd:MetadataVersion>" + zvplWsdEscape(aTarget.MetadataVersion) + "</wsd:MetadataVersion>\n";
    if (aAction == TzvplWsdAction::ProbeMatches)
      x += "<wsd:ProbeMatch>\n" + item + "</wsd:ProbeMatch>\n";
    else if (aAction == TzvplWsdAction::ResolveMatches)
      x += "<wsd:ResolveMatch>\n" + item + "</wsd:ResolveMatch>\n";
    else
      x += item;
  }
  }
  x += "</wsd:" + std::string(name) + ">\n</soap:Body>\n</soap:Envelope>\n";
  return x;
}

std::string zvplWsdNewMessageID() {
  uint8_t b[16] = {};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so it is
  // repeated until all 16 are there.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += size_t(n);
    else if (errno != EINTR) break;
  }
  // Sets the version (4) and variant bits of a random UUID and keeps the rest: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  static const char digits[] = "0123456789abcdef";
  std::string id = "urn:uuid:";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += digits[b[i] >> 4];
    id += digits[b[i] & 0xF];
  }
  return id;
}

bool zvplWsdProbeMatches(const std::vector<TzvplWsdQName>& aProbeTypes, const std::vector<std::string>& aProbeScopes,
                         const std::vector<TzvplWsdQName>& aTypes) {
  // Publications are sent without scopes here, so a Probe that asks for any cannot be met.
  if (!aProbeScopes.empty()) return false;
  // Each type asked for must be offered, compared as a whole name; an empty list is met by
  // anything.
  for (const TzvplWsdQName& p : aProbeTypes)
    if (std::find(aTypes.begin(), aTypes.end(), p) == aTypes.end()) return false;
  return true;
}

// ---- publisher ----

TzvplWsdPublisher::TzvplWsdPublisher(std::shared_ptr<const TzvplWsdXmlContext> aContext)
    : fContext(std::move(aContext)) {}

TzvplWsdPublisher::~TzvplWsdPublisher() {
  // The thread uses the members, so it has to be joined before they are destroyed.
  StopThread();
}

void TzvplWsdPublisher::StopThread() {
  // The order matters: wake the thread, join it, then close. Closing first would leave it polling
  // descriptors whose numbers may already belong to something else. Before the first Publish there
  // is nothing to wake or join.
  if (fWake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fWake[1], &byte, 1);
  }
  if (fThread.joinable()) fThread.join();
  const int fd = fSocket.exchange(-1);
  if (fd >= 0) ::close(fd);
  zvplWsdCloseWake(fWake);
}

int32_t TzvplWsdPublisher::SetAddressFamily(uint32_t aFamily) {
  // Only checks the flags and stores nothing. IPv4 must be among them; IPv6 may be added, but the
  // sockets stay IPv4.
  return (aFamily & zvplWsdIPv4) != 0 && (aFamily & ~(zvplWsdIPv4 | zvplWsdIPv6)) == 0 ? 0 : zvplWsdE_INVALIDARG;
}

int32_t TzvplWsdPublisher::RegisterNotificationSink(IzvplWsdPublisherSink* aSink) {
  if (aSink == nullptr) return zvplWsdE_INVALIDARG;
  std::lock_guard<std::mutex> guard(fSinkLock);
  fSink = aSink;
  return 0;
}

int32_t TzvplWsdPublisher::UnRegisterNotificationSink(IzvplWsdPublisherSink* aSink) {
  // Receive holds this lock while a handler runs, so the call waits for that handler, and
  // afterwards the sink is not called again. A handler must not call it itself, as the lock is not
  // recursive.
  std::lock_guard<std::mutex> guard(fSinkLock);
  if (fSink != aSink) return zvplWsdE_INVALIDARG;
  fSink = nullptr;
  return 0;
}

// The first call opens the socket, joins the group and starts the receiving thread; later calls
// only send another Hello. The endpoint is read at that first start, so changing it afterwards
// does not move a running publisher.
int32_t TzvplWsdPublisher::Publish(const TzvplWsdPublication& aPublication) {
  {
    // Keeps two first calls from each opening a socket and starting a thread.
    std::lock_guard<std::mutex> guard(fStartLock);
    if (fSocket.load() < 0) {
      bool multicast = false;
      if (!zvplWsdEndpointSockaddr(fEndpoint, multicast)) return zvplWsdE_INVALIDARG;
      const int fd = zvplWsdOpenSocket();
      if (fd < 0) return zvplWsdErrnoResult(errno);
      // Lets several programs on the host listen on the same multicast port.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in bindAddr = fEndpoint;
      // Bound to all addresses for a group, so datagrams sent straight to this host arrive as
      // well; Receive sorts out the Probes among them by destination.
      if (multicast) bindAddr.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&bindAddr), sizeof bindAddr) != 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        ::close(fd);
        return zvplWsdErrnoResult(e);
      }
      if (multicast) {
        ip_mreq m{};
        m.imr_multiaddr = fEndpoint.sin_addr;
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
          const int e = errno;
          ::close(fd);
          return zvplWsdErrnoResult(e);
        }
      }
      if (::pipe2(fWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        return zvplWsdErrnoResult(e);
      }
      // Stored before the thread starts, as Receive reads it once at its beginning.
      fSocket.store(fd);
      try {
        fThread = std::thread([this] { Receive(); });
      } catch (...) {
        // Everything is put back, so the next Publish starts afresh.
        fSocket.store(-1);
        ::close(fd);
        zvplWsdCloseWake(fWake);
        return zvplWsdE_FAIL;
      }
    }
  }
  TzvplWsdTarget t;
  t.EndpointAddress = aPublication.EndpointAddress;
  t.Types = aPublication.Types;
  t.XAddrs = aPublication.XAddrs;
  t.MetadataVersion = std::to_string(aPublication.MetadataVersion);
  TzvplWsdHeader h;
  h.MessageID = zvplWsdNewMessageID();
  h.InstanceId = aPublication.InstanceId;
  h.MessageNumber = aPublication.MessageNumber;
  const std::string text = zvplWsdBuildMessage(TzvplWsdAction::Hello, h, t, *fContext);
  // Nothing was sent, but the socket and the thread stay up and later calls use them.
  if (text.empty()) return zvplWsdE_INVALIDARG;
  return zvplWsdSend(fSocket.load(), fEndpoint, text);
}

int32_t TzvplWsdPublisher::UnPublish(const std::string& aEndpointAddress, uint64_t aInstanceId,
                                     uint64_t aMessageNumber) {
  // Without a socket nothing has been published, so there is nothing to say goodbye to.
  if (fSocket.load() < 0) return zvplWsdE_ABORT;
  TzvplWsdTarget t;
  t.EndpointAddress = aEndpointAddress;
  TzvplWsdHeader h;
  h.MessageID = zvplWsdNewMessageID();
  h.InstanceId = aInstanceId;
  h.MessageNumber = aMessageNumber;
  return zvplWsdSend(fSocket.load(), fEndpoint, zvplWsdBuildMessage(TzvplWsdAction::Bye, h, t, *fContext));
}

int32_t TzvplWsdPublisher::Answer(TzvplWsdAction aAction, const TzvplWsdReceived& aRequest,
                                  const TzvplWsdPublication& aPublication) {
  TzvplWsdTarget t;
  t.EndpointAddress = aPublication.EndpointAddress;
  t.Types = aPublication.Types;
  t.XAddrs = aPublication.XAddrs;
  t.MetadataVersion = std::to_string(aPublication.MetadataVersion);
  TzvplWsdHeader h;
  h.MessageID = zvplWsdNewMessageID();
  // Ties the answer to the request; the provider finds its search by this value.
  h.RelatesTo = aRequest.Message.MessageID;
  h.InstanceId = aPublication.InstanceId;
  h.MessageNumber = aPublication.MessageNumber;
  const std::string text = zvplWsdBuildMessage(aAction, h, t, *fContext);
  if (text.empty()) return zvplWsdE_INVALIDARG;
  // Goes straight to the sender of the request, not to the group.
  return zvplWsdSend(fSocket.load(), aRequest.Remote, text);
}

int32_t TzvplWsdPublisher::MatchProbe(const TzvplWsdReceived& aProbe, const TzvplWsdPublication& aPublication) {
  if (aProbe.Message.Action != TzvplWsdAction::Probe) return zvplWsdE_INVALIDARG;
  // No match counts as success: 0 is returned and nothing is sent, so the asker simply gets no
  // answer from here.
  if (!zvplWsdProbeMatches(aProbe.Message.ProbeTypes, aProbe.Message.ProbeScopes, aPublication.Types)) return 0;
  return Answer(TzvplWsdAction::ProbeMatches, aProbe, aPublication);
}

int32_t TzvplWsdPublisher::MatchResolve(const TzvplWsdReceived& aResolve, const TzvplWsdPublication& aPublication) {
  if (aResolve.Message.Action != TzvplWsdAction::Resolve) return zvplWsdE_INVALIDARG;
  // Addresses are compared exactly, case included; a Resolve for another endpoint is passed over
  // with 0.
  if (aResolve.Message.ResolveAddress != aPublication.EndpointAddress) return 0;
  return Answer(TzvplWsdAction::ResolveMatches, aResolve, aPublication);
}

// Body of the publisher's thread: waits for datagrams, drops what is not a readable Probe or
// Resolve, and hands the rest to the sink, which can answer through MatchProbe or MatchResolve.
void TzvplWsdPublisher::Receive() {
  const int fd = fSocket.load();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {fWake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so a stop comes ahead of waiting datagrams. The byte is not read,
    // as the pipe serves only to stop this thread.
    if (p[1].revents != 0) return;
    // An error with data still to read goes on to the read; an error alone ends the thread, as
    // poll would otherwise return at once again and again.
    if ((p[0].revents & (POLLERR | POLLNVAL)) != 0 && (p[0].revents & POLLIN) == 0) return;
    TzvplWsdReceived r;
    std::string data;
    if (!zvplWsdReceiveOne(fd, data, r.Local, r.Remote, r.Destination)) continue;
    if (data.empty() || !zvplWsdParseMessage(data.data(), data.size(), r.Message)) continue;
    if (r.Message.Action != TzvplWsdAction::Probe && r.Message.Action != TzvplWsdAction::Resolve) continue;
    // A Probe must have been sent to the endpoint's own address, while a Resolve is taken
    // whichever way it came.
    if (r.Message.Action == TzvplWsdAction::Probe && !zvplWsdArrivedOnEndpoint(r.Destination, fEndpoint)) continue;
    // Held through the handler, so that the sink cannot be unregistered in the middle of a call.
    std::lock_guard<std::mutex> guard(fSinkLock);
    if (fSink == nullptr) continue;
    try {
      if (r.Message.Action == TzvplWsdAction::Probe)
        fSink->ProbeHandler(r);
      else
        fSink->ResolveHandler(r);
    } catch (...) {
      // A sink's failure ends the handling of that datagram only.
    }
  }
}

// ---- provider ----

TzvplWsdProvider::TzvplWsdProvider(std::shared_ptr<const TzvplWsdXmlContext> aContext)
    : fContext(std::move(aContext)) {}

TzvplWsdProvider::~TzvplWsdProvider() {
  Detach();
}

int32_t TzvplWsdProvider::SetAddressFamily(uint32_t aFamily) {
  return (aFamily & zvplWsdIPv4) != 0 && (aFamily & ~(zvplWsdIPv4 | zvplWsdIPv6)) == 0 ? 0 : zvplWsdE_INVALIDARG;
}

int32_t TzvplWsdProvider::Attach(IzvplWsdProviderSink* aSink) {
  if (aSink == nullptr) return zvplWsdE_INVALIDARG;
  // One sink at a time: Detach has to come before another Attach.
  if (fSocket.load() >= 0) return zvplWsdE_FAIL;
  const int fd = zvplWsdOpenSocket();
  if (fd < 0) return zvplWsdErrnoResult(errno);
  // Address and port are zero, so the system picks a free port. Probes leave from it, and the
  // answers come back to it.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::pipe2(fWake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    zvplWsdCloseWake(fWake);
    return zvplWsdErrnoResult(e);
  }
  // The sink, the socket and the latch are all set before the thread starts, because it uses them
  // without a lock.
  fSink = aSink;
  fSocket.store(fd);
  fEnd = std::make_shared<TzvplLatch>();
  try {
    // The thread holds its own reference to the latch, so the latch outlives the Set call whatever
    // happens to fEnd.
    fThread = std::thread([this, end = fEnd] {
      Receive();
      end->Set();
    });
  } catch (...) {
    fSocket.store(-1);
    ::close(fd);
    zvplWsdCloseWake(fWake);
    fSink = nullptr;
    return zvplWsdE_FAIL;
  }
  return 0;
}

int32_t TzvplWsdProvider::Detach() {
  // With no thread and no socket there is nothing to detach, so repeated calls, such as the
  // destructor's, succeed.
  if (!fThread.joinable()) return fSocket.load() < 0 ? 0 : zvplWsdE_FAIL;
  // Set before the byte is written, so the thread finds the flag when it wakes.
  fStopping.store(true);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(fWake[1], &byte, 1);
  // The receiving thread may be handing an answer to this very thread: serve it while waiting.
  fEnd->WaitServing(zvplNoLimit);
  // The latch is set as the thread's last step, so this join is short. Only then may the
  // descriptors be closed and the sink dropped.
  fThread.join();
  const int fd = fSocket.exchange(-1);
  if (fd >= 0) ::close(fd);
  zvplWsdCloseWake(fWake);
  fSink = nullptr;
  // Cleared so that a later Attach can run its thread.
  fStopping.store(false);
  std::lock_guard<std::mutex> guard(fLock);
  // Searches still open are dropped without a SearchComplete call.
  fSearches.clear();
  return 0;
}

// Sends a Probe and returns without waiting. Matches reach the sink's Add and the end of the time
// window its SearchComplete, both on the receiving thread and with aTag to tell searches apart.
int32_t TzvplWsdProvider::SearchByType(const std::vector<TzvplWsdQName>& aTypes, const std::string& aTag) {
  const int fd = fSocket.load();
  if (fd < 0) return zvplWsdE_ABORT;
  sockaddr_in to{};
  bool multicast = false;
  if (!zvplWsdEndpointSockaddr(to, multicast)) return zvplWsdE_INVALIDARG;
  TzvplWsdTarget t;
  t.Types = aTypes;
  TzvplWsdHeader h;
  h.MessageID = zvplWsdNewMessageID();
  const std::string text = zvplWsdBuildMessage(TzvplWsdAction::Probe, h, t, *fContext);
  if (text.empty()) return zvplWsdE_INVALIDARG;
  {
    // Entered before sending, since an answer may arrive before sendto returns and would be
    // dropped if its search were not known yet.
    std::lock_guard<std::mutex> guard(fLock);
    fSearches.push_back({h.MessageID, aTag, zvplWsdNowMs() + zvplWsdMatchWindowMs});
  }
  const int32_t rc = zvplWsdSend(fd, to, text);
  if (rc < 0) {
    std::lock_guard<std::mutex> guard(fLock);
    // A search that could not be sent is taken back, as the caller learns of the failure from the
    // result.
    fSearches.erase(std::remove_if(fSearches.begin(), fSearches.end(),
                                   [&](const TSearch& s) { return s.MessageID == h.MessageID; }),
                    fSearches.end());
    return rc;
  }
  // The receiving thread recomputes its wait.
  const char byte = 0;
  // Without this a poll begun while no search was open would wait with no limit, and the new
  // search's end would go unnoticed until some datagram came in.
  [[maybe_unused]] const ssize_t n = ::write(fWake[1], &byte, 1);
  return 0;
}

// Body of the provider's thread. Each round first closes the searches whose time is up, then waits
// for a datagram, a wake byte or the next deadline, and passes matches of open searches to the
// sink.
void TzvplWsdProvider::Receive() {
  const int fd = fSocket.load();
  while (!fStopping.load()) {
    // -1 lets poll wait without limit and stays so while no search is open.
    int timeout = -1;
    std::vector<std::string> completed;
    {
      std::lock_guard<std::mutex> guard(fLock);
      const uint64_t now = zvplWsdNowMs();
      for (auto it = fSearches.begin(); it != fSearches.end();) {
        if (it->Deadline <= now) {
          completed.push_back(it->Tag);
          it = fSearches.erase(it);
        } else {
          const int left = int(it->Deadline - now);
          // The nearest deadline sets the wait: with 1200 ms and 300 ms left, poll gets 300.
          timeout = timeout < 0 ? left : std::min(timeout, left);
          ++it;
        }
      }
    }
    // Called after fLock is released, so the sink may start a new search from here without a
    // deadlock.
    for (const std::string& tag : completed) {
      try {
        fSink->SearchComplete(tag);
      } catch (...) {
      }
    }
    // The calls took time and may have added searches, so the wait is computed again before
    // polling.
    if (!completed.empty()) continue;
    pollfd p[2] = {{fd, POLLIN, 0}, {fWake[0], POLLIN, 0}};
    const int rc = ::poll(p, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) {
      // A byte 0 tells of a new search (the wait is computed again), anything else of the stop.
      char bytes[64];
      // Takes up to 64 bytes at once, so several searches started together cost one round.
      const ssize_t got = ::read(fWake[0], bytes, sizeof bytes);
      // The stop is recognised by fStopping, which Detach sets before it writes; the value of the
      // bytes is not looked at.
      if (got <= 0 || fStopping.load()) return;
      continue;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    TzvplWsdReceived r;
    std::string data;
    if (!zvplWsdReceiveOne(fd, data, r.Local, r.Remote, r.Destination)) continue;
    if (data.empty() || !zvplWsdParseMessage(data.data(), data.size(), r.Message)) continue;
    if (r.Message.Action != TzvplWsdAction::ProbeMatches) continue;
    std::string tag;
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(fLock);
      // The tag is copied under the lock, because SearchByType on another thread may change the
      // list once it is released.
      for (const TSearch& s : fSearches)
        if (s.MessageID == r.Message.RelatesTo) {
          tag = s.Tag;
          found = true;
        }
    }
    // Drops answers to unknown searches, including those that come after their search was
    // completed.
    if (!found) continue;
    // One call for each match in the answer. A sink that throws on one still gets the others, and
    // repeated answers are passed on as they come, so the same target may be added twice.
    for (const TzvplWsdTarget& t : r.Message.Targets) {
      try {
        fSink->Add(t, r, tag);
      } catch (...) {
      }
    }
  }
}
