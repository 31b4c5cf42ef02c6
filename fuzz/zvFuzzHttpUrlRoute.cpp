// Routing of the HTTP server layer: URL prefixes, then a Host header and a path, to the index of the prefix that
// takes them; the answer must be a prefix that could take the request.
#include <string>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvplHttpUrlRoute.h"

ZV_FUZZ_TARGET(HttpUrlRoute) {
  // Lines: the prefixes, then an empty line, the Host header and the path.
  const std::string text(reinterpret_cast<const char*>(aData), aSize);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<TzvplHttpUrlPrefix> prefixes;
  size_t i = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    TzvplHttpUrlPrefix p;
    if (zvplParseUrlPrefix(lines[i], p)) prefixes.push_back(p);
  }
  const std::string host = i + 1 < lines.size() ? lines[i + 1] : std::string();
  const std::string path = i + 2 < lines.size() ? lines[i + 2] : std::string("/");
  const uint16_t port = prefixes.empty() ? 443 : prefixes.front().Port;
  const int route = zvplHttpRoute(prefixes, port, host, path);
  if (route < -1 || route >= static_cast<int>(prefixes.size())) __builtin_trap();
  if (route >= 0 && prefixes[static_cast<size_t>(route)].Port != port) __builtin_trap();
}
