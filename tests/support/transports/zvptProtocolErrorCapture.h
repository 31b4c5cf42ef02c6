// The pre-log-in protocol error lines of a transport under test: an event log of its own for the transport, and the
// process-wide limit of such lines raised for the test (other tests of the process may have used the window); both go
// back when the capture ends.
#pragma once

#include <vector>

#include "zvTestFreeGuard.h"
#include "zvllComponent.h"
#include "zvllLoopbackTransport.h"
#include "zvptProtocolErrorLog.h"

class TzvProtocolErrorCapture {
public:
  explicit TzvProtocolErrorCapture(TzvLoggableComponent& aTransport)
      : pecTransport(aTransport), pecLog(new TzvLoopbackLog()) {
    zvProtocolErrorLogLimiter().SetLimit(100, 60000);
    pecTransport.SetEventLog(pecLog.Get());
    pecTransport.SetEventLogEnabled(true);
  }
  ~TzvProtocolErrorCapture() {
    pecTransport.SetEventLog(nullptr);
    zvProtocolErrorLogLimiter().SetLimit(10, 1000);
  }
  TzvProtocolErrorCapture(const TzvProtocolErrorCapture&) = delete;
  TzvProtocolErrorCapture& operator=(const TzvProtocolErrorCapture&) = delete;

  // The lines written so far, oldest first.
  std::vector<TzvString> Lines() {
    std::vector<TzvString> lines;
    for (const auto& e : pecLog->Entries())
      if (e.Text.rfind(u"Protocol error before log-in from ", 0) == 0) lines.push_back(e.Text);
    return lines;
  }

private:
  TzvLoggableComponent& pecTransport;
  TzvFreeGuard<TzvLoopbackLog> pecLog;
};
