// URL prefixes of the HTTP server layer and the routing of a request to the prefix that takes it, as the kernel HTTP
// server routes: a "+" host takes any host, a name or address takes a request whose Host header names it (no case),
// a "*" host only what no other prefix takes; among the candidates the longest path prefix wins, ASCII case ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TzvplHttpUrlPrefix {
  std::string Scheme; // "https" or "http", lower case
  std::string Host;   // "+", "*", a name or an IPv4 address
  uint16_t Port = 0;
  std::string Path;   // begins and ends with "/"
};

// Parses "scheme://host:port/path/"; the path must end with "/". False for anything else.
bool zvplParseUrlPrefix(std::string_view aUrl, TzvplHttpUrlPrefix& aPrefix);

// The host of a Host header value (the port and the brackets of an IPv6 literal taken off); empty when malformed.
std::string zvplHttpHostOfHeader(std::string_view aHostHeader);

// The index of the prefix that takes a request arriving on aPort with the Host header aHostHeader and the path
// aPath (no query); -1 when none does.
int zvplHttpRoute(const std::vector<TzvplHttpUrlPrefix>& aPrefixes, uint16_t aPort, std::string_view aHostHeader,
                  std::string_view aPath);
