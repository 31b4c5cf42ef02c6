// An in-process transport for tests: a sending loopback transport hands its requests to a paired listening one,
// which serves each on a worker thread of its own the way the pooled transports do: the request travels with a
// 32-byte message header, the worker sets the current transport and the protocol version, converts an exception
// into the reply's result code, answers a request that got no reply with 15522 and clears its thread state after.
//
// Also here: a log that records its entries, and a command handler with a fixed server id and name.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zvllCommandHandler.h"
#include "zvllComponent.h"
#include "zvllTransport.h"
#include "zvTestFreeGuard.h"

// Holds a component created with new and ends it with Free (the name the transport tests use).
template <class T> using TzvTestOwned = TzvFreeGuard<T>;

// Records every entry written to it.
class TzvLoopbackLog : public TzvBaseLog {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvBaseLog::TzvBaseLog;

  struct TEntry {
    TzvString Text;
    int32_t MsgNumber;
    TzvLogPriority Priority;
    TzvString Category;
    bool MultiLine;
  };

  void WriteBlock(const TzvString& S, const void*, int32_t, int32_t aMsgNumber, TzvLogPriority aPriority,
                  const TzvString& aCategory, TDateTime, int32_t) override;
  void WriteString(const TzvString& aMsg, int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory,
                   TDateTime, int32_t) override;
  void WriteString(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs, int32_t aMsgNumber,
                   TzvLogPriority aPriority, const TzvString& aCategory, TDateTime, int32_t) override;
  void WriteStrings(const TzvStringList& Msgs, int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory,
                    TDateTime, int32_t) override;
  void WriteLogData(IzvLogData*) override {}

  std::vector<TEntry> Entries();

private:
  std::mutex fLock;
  std::vector<TEntry> fEntries;
};

// A command handler with a fixed server id and name.
class TzvLoopbackCommandHandler : public TzvBaseCommandHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvBaseCommandHandler::TzvBaseCommandHandler;

  TzvGuid bchServerGUID() override { return ServerID; }
  TzvString bchServerName() override { return ServerNameText; }

  TzvGuid ServerID{0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
  TzvString ServerNameText;
};

class TzvLoopbackTransport : public TzvBaseDirectTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvLoopbackTransport(TzvComponent* aOwner = nullptr);

  // --- the abstract operations ---
  TzvString GetName() override { return u"Loopback"; }
  // Answers once with every name of AdvertisedNames (BroadcastFails: raises instead).
  TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) override;
  bool IsConnected() override { return State() == TzvState::zvsStarted; }
  int32_t ConnectionCount() override { return IsConnected() ? 1 : 0; }
  TzvResult EstablishConnection(TzvTransportID aTransportID, const TzvString& aUserName, const TzvString& aPassword,
                                uint32_t aTimeOut, int32_t aClientVersion, int32_t& aServerVersion,
                                TzvSessionID& aSessionID) override;
  // Serves the request on a worker thread of the peer and returns once the reply was delivered.
  TzvResult Request(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                    TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
                    TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  TzvResult Post(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                 TzvMsgID aMsgID, const void* aRequestData, int32_t aRequestDataLen, uint32_t aTimeOut) override;
  TzvResult Broadcast(TzvMsgID, TzvThreadPriority, const void*, int32_t, uint32_t) override { return 0; }
  TzvResult TerminateConnection(TzvTransportID aTransportID, TzvSessionID aSessionID, uint32_t aTimeOut) override;

  // Writes the reply of the request the calling worker serves.
  void btReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen) override;
  // Waits are recorded, not slept.
  bool Sleep(uint32_t aTimeOut) override;
  void btSystemSleep(uint32_t aMilliseconds) override;

  // --- what the concrete transports use, opened for tests ---
  using TzvBaseTransport::AddStats;
  using TzvBaseTransport::btDoCallBack;
  using TzvBaseTransport::ChooseServer;
  using TzvBaseTransport::ClampThreadPriority;

  // The session callback a handler served by this (listening) transport sees; nil unless a test sets it.
  TzvRef<IzvSessionCallback> btSessionCallback() override { return SessionCallbackValue; }

  // --- test controls ---
  TzvLoopbackTransport* Peer = nullptr;   // the listening side of a sending transport
  TzvRef<IzvSessionCallback> SessionCallbackValue;
  std::vector<TzvString> AdvertisedNames; // what a search finds
  bool BroadcastFails = false;
  std::atomic<int32_t> BroadcastStops{0};
  int32_t ClientVersion = zvcZorvaneVersion;
  // Every wait (Sleep and system sleep), in order; SleepAdvancesClock moves the test clock by each wait.
  std::vector<uint32_t> Waits;
  bool SleepAdvancesClock = false;
  // Seen by the worker while it served the last request.
  int32_t WorkerVersionSeen = 0;
  bool WorkerStateClearedAfter = false;

  // The test clock read by zvGetTickCount64 while installed.
  static std::atomic<uint64_t> TestClock;
  static void InstallTestClock(uint64_t aStart);
  static void RemoveTestClock();

  struct TRequestContext;

private:
  void ServeRequest(TzvLoopbackTransport* aClient, const std::vector<uint8_t>& aWire, TzvReplyCallback aCallback,
                    void* aCookie, int32_t aVersion);
  void RecordWait(uint32_t aMilliseconds);

  std::mutex fWaitLock;
};
