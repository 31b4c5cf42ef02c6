// A datagram received by a discovery thread: the request check of the server side and the answer parsing of the
// client side, which also builds the reply (an id text that is not a braced GUID is refused with EConvertError).
#include <arpa/inet.h>

#include "zvFuzzTarget.h"
#include "zvllTransport.h"
#include "zvtwWinsockDiscovery.h"

ZV_FUZZ_TARGET(DiscoveryDatagram) {
  (void)zvIsDiscoveryRequest(aData, aSize);
  TzvDiscoveryAnswer answer;
  if (!zvParseDiscoveryAnswer(aData, aSize, htonl(0x0A010203), answer)) return;
  TzvRef<TzvBroadcastReply> reply =
      zvNew<TzvBroadcastReply>(nullptr, answer.daServerName, 16000, answer.daServerID, answer.daVersion);
  (void)reply->GetServerVersion();
}
