// A WS-Discovery datagram as a publisher or a search receives it: the XML reader (no network, DTD or entities), the
// probe match of the publisher, and for every answering endpoint the type and endpoint checks and the XAddr filter
// of a search, with a strict and an accepting filter.
#include "zvFuzzTarget.h"
#include "zvthWSDiscovery.h"

ZV_FUZZ_TARGET(WsdMessage) {
  TzvplWsdMessage message;
  if (!zvplWsdParseMessage(aData, aSize, message)) return;
  const std::vector<TzvplWsdQName> ours = {{"urn:zorvane:discovery:2024", "ZorvaneServer"}};
  (void)zvplWsdProbeMatches(message.ProbeTypes, message.ProbeScopes, ours);
  TzvWSDSearchFilter strict;
  strict.Template = zvWSDClientUrlTemplate(u"https://{address}:{port}/{path}", u"zorvane/{servername}/");
  strict.AnyServerName = false;
  strict.ServerName = u"Main";
  TzvWSDSearchFilter any = strict;
  any.AnyPort = true;
  any.AnyServerName = true;
  std::vector<TzvWSDFoundServer> found;
  for (const TzvplWsdTarget& t : message.Targets) {
    (void)zvWSDReadAnswer(t, strict, found);
    if (zvWSDReadAnswer(t, any, found))
      for (const TzvWSDFoundServer& f : found) {
        TzvRef<TzvBroadcastReply> reply = zvNew<TzvBroadcastReply>(nullptr, f.ServerName, f.Port, f.ServerID, f.Version);
        (void)reply->GetServerName();
      }
  }
}
