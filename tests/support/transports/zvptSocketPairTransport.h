// A pooled transport over AF_UNIX socket pairs, for the tests of the message layer without TCP.
//
// A sending transport names its listening peer (Peer). Each client connection makes a socket pair, keeps one end
// (blocking, with a receive deadline) and hands the other to the peer's Accept: the server end is non-blocking and
// read through the peer's completion queue, so served messages travel the same way they do over TCP: completion,
// worker, IoCompleted, assembly of whole messages, btDispatchMessage.
//
// Also here: a command handler that runs a test function per message and records the session failures and removals
// it is told about.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "zvllCommandHandler.h"
#include "zvptBasePooledTransport.h"

class TzvSocketPairCommandHandler : public TzvBaseCommandHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvBaseCommandHandler::TzvBaseCommandHandler;

  TzvGuid bchServerGUID() override { return TzvGuid{}; }
  TzvString bchServerName() override { return u"SocketPairServer"; }
  void bchProcess(TzvDataMessage* aMessage) override;
  void bchSessionFailed(TzvBaseTransport* aTransport, TzvSessionID aSessionID) override;
  TzvResult bchRemoveSession(TzvBaseTransport* aTransport, TzvSessionID aSessionID) override;

  std::function<void(TzvDataMessage*)> OnProcess;
  std::mutex Lock;
  std::vector<TzvSessionID> Failed;
  std::vector<TzvSessionID> Removed;
};

class TzvSocketPairTransport : public TzvBasePooledTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvSocketPairTransport(TzvComponent* aOwner = nullptr);

  TzvString GetName() override { return u"SocketPair"; }
  TzvBaseClientConnection* btCreateClientConnection() override;
  void scStarting() override;
  // Records every wait; sleeps for real unless SleepsAreRecordedOnly.
  bool Sleep(uint32_t aTimeOut) override;

  void btBeforeWorkerWait() override {
    if (OnBeforeWorkerWait) OnBeforeWorkerWait();
  }

  // Count, or replace (tests), the keep-alive and lost-connection steps.
  void btKeepAliveReceived(TzvBaseConnection* aConnection) override;
  void btSendKeepAlive() override;
  void btCheckLostConnections() override;

  // Listening side: takes the server end of a pair (non-blocking), reads it through the completion queue.
  TzvBaseServerConnection* Accept(int aSocket);

  // --- test controls ---
  TzvSocketPairTransport* Peer = nullptr; // the listening transport of a sending one
  std::atomic<int32_t> FailConnects{0};   // the next n connects fail
  std::atomic<int32_t> Connects{0};       // connects tried
  bool SleepsAreRecordedOnly = false;
  std::function<void()> OnBeforeWorkerWait; // set before the first connection
  std::mutex WaitLock;
  std::vector<uint32_t> Waits;
  std::function<void(size_t)> OnSleep; // after each recorded wait, with the number recorded so far
  std::atomic<int32_t> KeepAlivesReceived{0};
  std::atomic<int32_t> LostConnectionChecks{0};
  std::function<void()> OnSendKeepAlive;        // replaces the keep-alive step when set
  std::function<void()> OnCheckLostConnections; // runs before the check

  using TzvBasePooledTransport::btGetConnection;
};

// Socket-pair connection objects destroyed so far (by the delayed release).
extern std::atomic<int32_t> zvSocketPairConnectionsDestroyed;

// The deadline of every blocking read of a test client connection.
inline constexpr int zvSocketPairReadDeadlineMs = 10000;

// Writes one whole message on a raw socket and reads the whole answer (header and rest); false on a failure or when
// the deadline passed.
bool zvSocketPairWriteRaw(int aSocket, const std::vector<uint8_t>& aBytes);
bool zvSocketPairReadMessage(int aSocket, TzvBaseHeader& aHeader, std::vector<uint8_t>& aRest);
// A raw client end attached to aServer (the other end goes to Accept). Blocking, with the read deadline.
int zvSocketPairConnectRaw(TzvSocketPairTransport& aServer);
