// The connection filter: a component the TCP transport asks about every accepted connection, before any connection
// object exists. The program supplies no filter of its own; a filter that is set but not active accepts everything.
#pragma once

#include <netinet/in.h>

#include "zvllComponent.h"

class TzvWinsockTransport;

class TzvBaseConnectionFilter : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvStateComponent::TzvStateComponent;

  // Whether the connection from aRemote to aLocal may stay. Runs on the accepting thread of the listen address.
  virtual bool bcfAccept(TzvWinsockTransport* aTransport, const sockaddr_in& aLocal, const sockaddr_in& aRemote) = 0;
};
