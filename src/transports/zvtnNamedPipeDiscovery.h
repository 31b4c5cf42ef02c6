// Discovery of local-socket servers: datagram sockets in "<socket folder>/mailslot/Zorvane/1.0/<port>/".
//
// The server endpoint is "Server" (one per port and machine: its lock file makes a second listener fail its start);
// a client's reply endpoint is "Client/<pid>_<n>", n from a process-wide counter. A request is the reply endpoint's
// network name "\\<computer>\mailslot\Zorvane\1.0\<port>\Client\<pid>_<n>" and a NUL; the server answers only to
// names of exactly that form (its own computer name or ".", its port, digits), mapped into its own discovery
// folder, and drops every other request unanswered. The answer is three NUL-terminated texts: "name@computer" (the
// name alone without a computer name), the server id in braces, "47500".
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "zvllThread.h"
#include "zvllTransport.h"

class TzvNamedPipeTransport;

inline constexpr size_t zvNamedPipeMaxDatagram = 420;
inline constexpr size_t zvNamedPipeDatagramBuffer = 422;

// "<folder>/mailslot/Zorvane/1.0/<port>".
std::string zvNamedPipeMailslotFolder(const std::string& aFolder, uint16_t aPort);
// The request text (without its NUL) of reply endpoint <aPid>_<aNumber>.
std::string zvNamedPipeDiscoveryRequest(const std::string& aComputerName, uint16_t aPort, uint64_t aPid,
                                        uint64_t aNumber);
// Checks a received request (the text up to the first NUL within 420 bytes) and maps it to the reply endpoint's
// path in aMailslotFolder. False for anything but a client endpoint of aPort on this computer.
bool zvNamedPipeRequestTarget(const char* aData, size_t aLen, const std::string& aComputerName, uint16_t aPort,
                              const std::string& aMailslotFolder, std::string& aPath);
// The answer, every text NUL-terminated.
std::string zvNamedPipeDiscoveryAnswer(const TzvString& aServerName, const std::string& aComputerName,
                                       const TzvGuid& aServerID);
// Splits an answer at its NUL bytes (within 420 bytes) into name, id text and version text.
void zvParseNamedPipeAnswer(const char* aData, size_t aLen, TzvString& aName, TzvString& aID, TzvString& aVersion);

class TzvNamedPipeBroadcastListener : public TzvInitThread {
public:
  explicit TzvNamedPipeBroadcastListener(TzvNamedPipeTransport* aTransport);
  ~TzvNamedPipeBroadcastListener() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;
  void Shutdown();
  // Requests answered so far.
  uint64_t Answered() const noexcept { return npblAnswered.load(); }

protected:
  void DoBeforeExecute() override;
  void InnerExecute() override;

private:
  TzvNamedPipeTransport* npblTransport;
  std::atomic<int> npblHandle{-1};
  int npblLock = -1;
  std::string npblPath, npblFolder, npblAnswer, npblComputer;
  std::atomic<uint64_t> npblAnswered{0};
};

class TzvNamedPipeBroadcastSenderThread : public TzvInitThread {
public:
  TzvNamedPipeBroadcastSenderThread(TzvNamedPipeTransport* aTransport, const std::string& aRequest,
                                    const std::string& aTarget, uint32_t aInterval);
  ~TzvNamedPipeBroadcastSenderThread() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;
  void SuspendSending();
  void ResumeSending();
  bool SendingSuspended();
  void Shutdown();
  // Test seam: called before every wait of the interval with the interval.
  static std::function<void(uint32_t)> WaitObserver;

protected:
  void DoBeforeExecute() override;
  void InnerExecute() override;

private:
  uint32_t npbstInterval;
  std::string npbstLocalMailSlot;  // the request text
  std::string npbstRemoteMailSlot; // the server endpoint's path
  int npbstMailSlotHandle = -1;
  std::mutex npbstLock;
  std::condition_variable npbstWake;
  std::atomic<int32_t> npbstSuspendCount{0};
  bool npbstTerminate = false;
};

class TzvNamedPipeBroadcastListenThread : public TzvInitThread {
public:
  TzvNamedPipeBroadcastListenThread(TzvNamedPipeTransport* aTransport, IzvBroadcastReplyHandler* aHandler,
                                    const std::string& aPath);
  ~TzvNamedPipeBroadcastListenThread() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;

protected:
  void DoBeforeExecute() override;
  void InnerExecute() override;

private:
  TzvNamedPipeTransport* npbltTransport;
  TzvRef<IzvBroadcastReplyHandler> npbltHandler;
  std::string npbltLocalMailSlot;
  int npbltMailSlotHandle = -1;
};

class TzvNamedPipeActiveBroadcast : public TzvInterfacedObject, public IzvActiveBroadcast {
public:
  ~TzvNamedPipeActiveBroadcast() override;
  void Suspend() override;
  void Resume() override;
  void Stop() override;
  bool SendingSuspended();
  bool HasThreads() const noexcept { return npabBroadcastSenderThread != nullptr; }

  std::mutex npabLock;
  TzvNamedPipeBroadcastSenderThread* npabBroadcastSenderThread = nullptr;
  TzvNamedPipeBroadcastListenThread* npabBroadcastListenThread = nullptr;
  std::string npabPath;
};

TzvRef<IzvActiveBroadcast> zvBeginNamedPipeBroadcast(TzvNamedPipeTransport* aTransport,
                                                     IzvBroadcastReplyHandler* aHandler, uint32_t aInterval);
