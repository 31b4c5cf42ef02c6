/*
 * Parses URL prefixes and picks the one that takes a request. A prefix string is checked and split
 * into scheme, host, port and path by the parser, and the router then walks a list of such
 * prefixes, comparing port, path and the host cut from the Host header. The functions keep no
 * state, so the result depends on the arguments alone.
 */
#include "zvplHttpUrlRoute.h"

namespace {

char httpRouteLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool httpRouteSameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (httpRouteLower(a[i]) != httpRouteLower(b[i])) return false;
  return true;
}

// Whether the path lies under the prefix path ("/a/b" counts as under "/a/b/").
bool httpRoutePathUnder(std::string_view aPath, std::string_view aPrefixPath) {
  // One character short of the prefix: "/a/b" (4) against "/a/b/" (5) compares only the first four
  // characters.
  if (aPath.size() + 1 == aPrefixPath.size())
    return httpRouteSameAscii(aPath, aPrefixPath.substr(0, aPath.size()));
  // The prefix ends with "/", so "/a/bc" does not fall under "/a/b/": the fifth characters "c" and
  // "/" differ.
  return aPath.size() >= aPrefixPath.size() && httpRouteSameAscii(aPath.substr(0, aPrefixPath.size()), aPrefixPath);
}

} // namespace

bool zvplParseUrlPrefix(std::string_view aUrl, TzvplHttpUrlPrefix& aPrefix) {
  const size_t schemeEnd = aUrl.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  TzvplHttpUrlPrefix p;
  for (char c : aUrl.substr(0, schemeEnd)) p.Scheme += httpRouteLower(c);
  if (p.Scheme != "https" && p.Scheme != "http") return false;
  const std::string_view rest = aUrl.substr(schemeEnd + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view authority = rest.substr(0, slash);
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  p.Host = std::string(authority.substr(0, colon));
  const std::string_view portText = authority.substr(colon + 1);
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (portText.empty() || portText.size() > 5) return false;
  uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return false;
  p.Port = static_cast<uint16_t>(port);
  p.Path = std::string(rest.substr(slash));
  if (p.Path.back() != '/') return false;
  for (char c : p.Host)
    if (c == '/' || c == '@' || c == ' ' || c == '[' || c == ']') return false;
  // Written only on success; a refused URL leaves the caller's prefix as it was.
  aPrefix = std::move(p);
  return true;
}

std::string zvplHttpHostOfHeader(std::string_view aHostHeader) {
  if (aHostHeader.empty()) return {};
  if (aHostHeader.front() == '[') {
    const size_t close = aHostHeader.find(']');
    // An opening bracket without a closing one gives an empty host, which only "+" and "*"
    // prefixes can still take.
    if (close == std::string_view::npos) return {};
    return std::string(aHostHeader.substr(1, close - 1));
  }
  const size_t colon = aHostHeader.find(':');
  return std::string(colon == std::string_view::npos ? aHostHeader : aHostHeader.substr(0, colon));
}

int zvplHttpRoute(const std::vector<TzvplHttpUrlPrefix>& aPrefixes, uint16_t aPort, std::string_view aHostHeader,
                  std::string_view aPath) {
  const std::string host = zvplHttpHostOfHeader(aHostHeader);
  int best = -1;
  int weakBest = -1;
  for (size_t i = 0; i < aPrefixes.size(); ++i) {
    const TzvplHttpUrlPrefix& p = aPrefixes[i];
    if (p.Port != aPort || !httpRoutePathUnder(aPath, p.Path)) continue;
    if (p.Host == "*") {
      // Strictly longer, here and below, so of two equally long paths the earlier prefix in the
      // list wins.
      if (weakBest < 0 || p.Path.size() > aPrefixes[static_cast<size_t>(weakBest)].Path.size())
        weakBest = static_cast<int>(i);
      continue;
    }
    if (p.Host != "+" && (host.empty() || !httpRouteSameAscii(p.Host, host))) continue;
    if (best < 0 || p.Path.size() > aPrefixes[static_cast<size_t>(best)].Path.size()) best = static_cast<int>(i);
  }
  // A "*" prefix is used only when no other matched, even if its path is longer than the winner's.
  return best >= 0 ? best : weakBest;
}
