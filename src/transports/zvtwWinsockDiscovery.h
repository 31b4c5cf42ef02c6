// Server discovery by UDP broadcast for the TCP transport.
//
// A client sends the request datagram (8-bit text with its NUL) to the broadcast address on the transport's Port;
// every listening server that answers broadcasts replies, twice, to the request's source address on Port + 1 with
// its name, id and protocol version; the client's listening thread on Port + 1 turns each answer into a
// TzvBroadcastReply for the reply handler. Datagrams are at most 420 bytes.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zvllThread.h"
#include "zvllTransport.h"

class TzvWinsockTransport;

inline constexpr char zvDiscoveryRequest[] = "Siypn/mqLrktgpn/Dtxzfy";
inline constexpr char zvDiscoveryAnswerPrefix[] = "Zorva/zvWinsock/Server:";
inline constexpr char zvDiscoveryVersion[] = "47500";
inline constexpr size_t zvDiscoveryMaxDatagram = 420;

// ---- datagrams (pure functions) -------------------------------------------------------------------------------------

// Whether a received datagram is the request: its text up to the first NUL equals the request exactly.
bool zvIsDiscoveryRequest(const void* aData, size_t aLen);
// The answer with its terminating NUL: prefix, name (8-bit), NUL, braced id, NUL, version, NUL.
std::string zvBuildDiscoveryAnswer(const TzvString& aServerName, const TzvGuid& aServerID);

struct TzvDiscoveryAnswer {
  TzvString daServerName; // name + "@" + the source address
  TzvString daServerID;   // the id text as sent
  TzvString daVersion;    // the version text as sent
};
// Reads an answer datagram from aSource (network byte order); false when the datagram is not an answer. At most
// zvDiscoveryMaxDatagram bytes are looked at.
bool zvParseDiscoveryAnswer(const void* aData, size_t aLen, in_addr_t aSource, TzvDiscoveryAnswer& aAnswer);

// ---- threads --------------------------------------------------------------------------------------------------------

class TzvWinsockBaseBroadcastThread : public TzvInitThread {
public:
  TzvWinsockBaseBroadcastThread(TzvWinsockTransport* aTransport, const TzvString& aAddress,
                                const char16_t* aClassName);
  ~TzvWinsockBaseBroadcastThread() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;
  // Terminates and wakes the thread (Free waits for it).
  virtual void Shutdown();

protected:
  virtual void wsbbtHandleDatagram(const char* aData, size_t aLen, const sockaddr_in& aSource) = 0;
  // The UDP port to bind: Port.
  virtual uint16_t wsbbtPort();
  // A sender switches broadcasting on.
  virtual bool wsbbtSender() { return false; }
  void DoBeforeExecute() override;
  void InnerExecute() override;
  void DoAfterExecute() override;
  void HandleException(Exception& aException) override;

  TzvWinsockTransport* wsbbtTransport;
  TzvString wsbbtAddress;
  sockaddr_in wsbbtAddr{};
  std::atomic<int> wsbbtHandle{-1};
  bool wsbbtReferenced = false;
};

// Server side: answers the request.
class TzvWinsockServerBroadcastThread : public TzvWinsockBaseBroadcastThread {
public:
  TzvWinsockServerBroadcastThread(TzvWinsockTransport* aTransport, const TzvString& aAddress);

protected:
  void wsbbtHandleDatagram(const char* aData, size_t aLen, const sockaddr_in& aSource) override;

private:
  std::string wssbtAnswer;
};

// Client side: collects answers on Port + 1.
class TzvWinsockBroadcastListenThread : public TzvWinsockBaseBroadcastThread {
public:
  TzvWinsockBroadcastListenThread(TzvWinsockTransport* aTransport, IzvBroadcastReplyHandler* aHandler);

protected:
  void wsbbtHandleDatagram(const char* aData, size_t aLen, const sockaddr_in& aSource) override;
  uint16_t wsbbtPort() override;

private:
  TzvRef<IzvBroadcastReplyHandler> wsbltHandler;
};

// Client side: sends the request every interval from one local address.
class TzvWinsockBroadcastSenderThread : public TzvWinsockBaseBroadcastThread {
public:
  TzvWinsockBroadcastSenderThread(TzvWinsockTransport* aTransport, const TzvString& aAddress, uint32_t aInterval);
  void Shutdown() override;
  void SuspendSending();
  void ResumeSending();
  bool SendingSuspended();

protected:
  void wsbbtHandleDatagram(const char*, size_t, const sockaddr_in&) override {}
  bool wsbbtSender() override { return true; }
  void InnerExecute() override;

private:
  uint32_t wsbstInterval;
  std::mutex wsbstLock;
  std::condition_variable wsbstWake;
  int32_t wsbstSuspendCount = 0;
  bool wsbstTerminate = false;
};

class TzvWinsockActiveBroadcast : public TzvInterfacedObject, public IzvActiveBroadcast {
public:
  TzvWinsockActiveBroadcast() = default;
  ~TzvWinsockActiveBroadcast() override;
  void Suspend() override;
  void Resume() override;
  void Stop() override;
  // True while every sender is suspended (and there is at least one).
  bool SendingSuspended();
  size_t SenderCount();

  std::mutex wsabLock;
  std::vector<TzvWinsockBroadcastSenderThread*> wsabBroadcastSenderThreads;
  TzvWinsockBroadcastListenThread* wsabBroadcastListenThread = nullptr;
};

// BeginBroadcast of the TCP transport: one listening thread on "*" (Port + 1), one sender per bound address.
TzvRef<IzvActiveBroadcast> zvBeginWinsockBroadcast(TzvWinsockTransport* aTransport,
                                                   IzvBroadcastReplyHandler* aHandler, uint32_t aInterval);
