// A datagram received by local-socket discovery: the server's check of the reply endpoint a request names (which
// must map into its own folder, one level under "Client") and the client's parsing of an answer into a reply.
#include <string>

#include "zvFuzzTarget.h"
#include "zvllTransport.h"
#include "zvtnNamedPipeDiscovery.h"

ZV_FUZZ_TARGET(MailslotDatagram) {
  const char* data = reinterpret_cast<const char*>(aData);
  std::string path;
  if (zvNamedPipeRequestTarget(data, aSize, "fuzz-host", 16000, "/m", path)) {
    const std::string prefix = "/m/Client/";
    if (path.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
    const std::string rest = path.substr(prefix.size());
    if (rest.find('/') != std::string::npos || rest.find("..") != std::string::npos || rest.empty()) __builtin_trap();
  }
  TzvString name, id, version;
  zvParseNamedPipeAnswer(data, aSize, name, id, version);
  try {
    TzvRef<TzvBroadcastReply> reply = zvNew<TzvBroadcastReply>(nullptr, name, 16000, id, version);
    (void)reply->GetServerVersion();
  } catch (const EConvertError&) {
    // An id text that is not a braced GUID.
  }
}
