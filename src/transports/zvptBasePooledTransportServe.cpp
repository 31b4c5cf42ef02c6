// TzvBasePooledTransport: dispatcher, request serving and replies, registration, workers, client pool, start and
// stop. The wire helpers, connections and records are in zvptBasePooledTransport.cpp.
#include <algorithm>
#include <deque>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <thread>

#include "zvptBasePooledTransport.h"
#include "zvptPooledTransportThreads.h"
#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllEndian.h"
#include "zvllExceptionLog.h"
#include "zvllSyncPortal.h"
#include "zvllTickCount.h"
#include "platform/zvplCompletionQueue.h"
#include "platform/zvplThreadPriority.h"

namespace {

// The request the calling worker serves (btReply answers it).
struct TzvptServeContext {
  TzvBasePooledTransport* scTransport = nullptr;
  TzvBaseHeader* scHeader = nullptr;
  TzvBaseConnection* scConnection = nullptr;
  TzvBaseRemoteSession* scSession = nullptr;
};
thread_local TzvptServeContext* tlPooledServeContext = nullptr;

struct TzvptServeNetIdle {
  TzvNetIdleEvent niHandler;
  uint32_t niInterval = 0;
  uint32_t niMask = 0;
};
thread_local TzvptServeNetIdle tlPooledNetIdle;

// Sets a value for the lifetime of the guard and puts the old one back.
template <class T> struct TzvptServeRestore {
  T& fRef;
  T fOld;
  TzvptServeRestore(T& aRef, T aValue) : fRef(aRef), fOld(aRef) { fRef = aValue; }
  ~TzvptServeRestore() { fRef = fOld; }
};

// Takes a message that was counted (btProcessing or the worker's own count) out of the count when it goes.
struct TzvptServeProcessingGuard {
  std::atomic<int32_t>& fCount;
  explicit TzvptServeProcessingGuard(std::atomic<int32_t>& aCount) : fCount(aCount) {}
  ~TzvptServeProcessingGuard() { --fCount; }
};

// The version handed to exception conversion when the served request has no session record.
constexpr int32_t zvptServeNoRecordVersion = 0;

struct TzvptPortalReadServe {
  explicit TzvptPortalReadServe(TzvInternalReadWritePortal& aPortal) : fPortal(aPortal) { fPortal.BeginRead(); }
  ~TzvptPortalReadServe() { fPortal.EndRead(); }
  TzvInternalReadWritePortal& fPortal;
};


// The breath marker: the worker that takes it signals the event; the last of the two holders gives it back.
struct TzvptServeBreath {
  TzvplEventHandle bEvent;
  std::atomic<int32_t> bRefs{2};
  void Release() {
    if (bRefs.fetch_sub(1) == 1) {
      TzvEventPool* pool = zvEventPool();
      if (pool != nullptr)
        pool->Put(bEvent);
      else
        zvplCloseEvent(bEvent);
      delete this;
    }
  }
};

} // namespace

// ---- worker thread --------------------------------------------------------------------------------------------------

TzvBaseServerThread::TzvBaseServerThread(TzvBasePooledTransport* aTransport)
    : TzvInitThread(aTransport->btServerThreadPriority), stTransport(aTransport) {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] TzvBaseServerThread";
}

TzvThreadExceptionClass TzvBaseServerThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

void TzvBaseServerThread::InnerExecute() {
  stTransport->btWorkerLoop(this);
}

// ---- TzvBasePooledTransport -----------------------------------------------------------------------------------------

TzvBasePooledTransport::TzvBasePooledTransport(TzvComponent* aOwner) : TzvBaseDirectTransport(aOwner) {
  zvPooledTransportCreated();
}

TzvBasePooledTransport::~TzvBasePooledTransport() {
  // A transport destroyed while running stops first (the state component's own destruction does that too; this
  // covers threads a concrete test transport left).
  try {
    btStopHeartbeatAndWatchdog();
    btStopCallbackThreads();
  } catch (...) {
  }
  btStopWorkers();
  zvPooledTransportDestroyed();
}

int32_t TzvBasePooledTransport::WorkerCount() {
  TzvPadlockGuard guard(btServerThreadsLock);
  return static_cast<int32_t>(btServerThreads.size());
}

int32_t TzvBasePooledTransport::RemoteTransportCount() {
  TzvPadlockGuard guard(btRemoteTransportsLock);
  return static_cast<int32_t>(btRemoteTransports.size());
}

int32_t TzvBasePooledTransport::ServerConnectionCount() {
  TzvPadlockGuard guard(btServerConnectionsLock);
  return static_cast<int32_t>(btServerConnections.size());
}

int32_t TzvBasePooledTransport::ClientConnectionCount() {
  TzvPadlockGuard guard(btClientConnectionsLock);
  return static_cast<int32_t>(btClientConnections.size());
}

bool TzvBasePooledTransport::IsConnected() {
  if (btFailed.load()) return false;
  return btMode == TzvTransportMode::zvtmListen ? RemoteTransportCount() > 0 : ClientConnectionCount() > 0;
}

int32_t TzvBasePooledTransport::ConnectionCount() {
  return btMode == TzvTransportMode::zvtmListen ? RemoteTransportCount() : (ClientConnectionCount() > 0 ? 1 : 0);
}

bool TzvBasePooledTransport::Sleep(uint32_t aTimeOut) {
  std::this_thread::sleep_for(std::chrono::milliseconds(aTimeOut));
  return true;
}

TzvBaseRemoteSession* TzvBasePooledTransport::btCreateRemoteSession(TzvBaseRemoteTransport* aRemoteTransport,
                                                                    TzvSessionID aSessionID, uint32_t aClientVersion,
                                                                    uint32_t aServerVersion) {
  return new TzvBaseRemoteSession(this, aRemoteTransport, aSessionID, aClientVersion, aServerVersion);
}

TzvBaseRemoteTransport* TzvBasePooledTransport::btCreateRemoteTransport(TzvBaseServerConnection* aConnection,
                                                                        uint8_t aRemoteMsgVersion,
                                                                        uint32_t aHeartbeatInterval) {
  return new TzvBaseRemoteTransport(this, aConnection, aRemoteMsgVersion, aHeartbeatInterval);
}

TzvSessionID TzvBasePooledTransport::btAddRemoteSession(TzvBaseRemoteTransport* aRemoteTransport,
                                                        TzvSessionID aSessionID, uint32_t aClientVersion,
                                                        uint32_t aServerVersion) {
  return btCreateRemoteSession(aRemoteTransport, aSessionID, aClientVersion, aServerVersion)->Handle();
}

void TzvBasePooledTransport::SetNetIdle(TzvNetIdleEvent aNetIdle, uint32_t aInterval, uint32_t aMask) {
  tlPooledNetIdle.niHandler = std::move(aNetIdle);
  tlPooledNetIdle.niInterval = aInterval;
  tlPooledNetIdle.niMask = aMask;
}

bool TzvBasePooledTransport::GetNetIdle(TzvNetIdleEvent& aNetIdle, uint32_t& aInterval, uint32_t& aMask) {
  if (!tlPooledNetIdle.niHandler) return false;
  aNetIdle = tlPooledNetIdle.niHandler;
  aInterval = tlPooledNetIdle.niInterval;
  aMask = tlPooledNetIdle.niMask;
  return true;
}

// ---- writing --------------------------------------------------------------------------------------------------------

void TzvBasePooledTransport::WriteMessage(TzvBaseConnection* aConnection, TzvTransportID aTransportID,
                                          TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                                          TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                                          uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer,
                                          int32_t aBufferSize) {
  Write(aConnection, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode, aCompressType,
        aUncompressedSize, aBuffer, aBufferSize);
  aConnection->DoWrite(aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode, aCompressType,
                       aUncompressedSize, aBuffer, aBufferSize);
}

void TzvBasePooledTransport::btAnswerTransportError(TzvBaseConnection* aConnection, const TzvBaseHeader& aHeader,
                                                    uint32_t aErrorCode) {
  WriteMessage(aConnection, aHeader.bhTransportID, aHeader.bhSessionID, aHeader.bhThreadPriority, aHeader.bhMsgID,
               zvmtTransportError, aErrorCode, 0, 0, nullptr, 0);
}

uint32_t TzvBasePooledTransport::btBodyLimit(TzvBaseServerConnection* aConnection) const noexcept {
  if (aConnection == nullptr || aConnection->bscRemoteTransport.load() != nullptr) return btMaxMessageSize;
  return std::min(btMaxMessageSize, zvUnregisteredMessageSize);
}

// ---- dispatch -------------------------------------------------------------------------------------------------------

void TzvBasePooledTransport::btDispatchMessage(TzvBaseConnection* aConnection, const TzvBaseHeader& aHeader,
                                               int32_t aDataLen, const void* aData) {
  btSetCurrentTransport();
  struct TClear {
    ~TClear() { TzvBaseTransport::ClearCurrentTransport(); }
  } clear;
  // Counted before the look at the started flag, which the stop clears before it waits for the count to drain (both
  // sequentially consistent): a message either sees the stop and is refused, or the stop waits for it. A refusal is
  // out of the count before it writes. A worker counts in its own block (summed by the stop's wait), so no line is
  // written by every worker.
  TzvTransportThreadCounts* own = btThreadCounts();
  std::atomic<int32_t>& count = own != nullptr ? static_cast<TzvWorkerCounts*>(own)->wcProcessing : btProcessing;
  ++count;
  if (btMode == TzvTransportMode::zvtmListen && !btServerStarted.load()) [[unlikely]] {
    --count;
    btAnswerTransportError(aConnection, aHeader, zvrcLostCommunication);
    return;
  }
  TzvptServeProcessingGuard processing(count);
  // The usual message, a request or a post with its body where it lies: served at once. Nothing below applies to it
  // (the log-in state only quiets the refusals of the receive steps and of unknown types).
  if ((aHeader.bhMsgType == zvmtRequest || aHeader.bhMsgType == zvmtPost) && zvWireBodyAsItCame(aHeader)) [[likely]] {
    ClearLastConvertedException();
    TzvBaseHeader header = aHeader;
    btServeRequest(aConnection, header, aDataLen > 0 ? aDataLen : 0, aDataLen > 0 ? aData : nullptr);
    return;
  }
  auto* server = (aConnection != nullptr ? aConnection->bcAsServer() : nullptr);
  // A peer that has not logged in may send anything: its malformed bodies are expected refusals (no stack trace in
  // the exception log) and each connection gets one event-log line for them.
  const bool beforeLogIn = server != nullptr && btMode == TzvTransportMode::zvtmListen && server->bscBeforeLogIn();
  const auto route = [&](const uint8_t* aBody, int32_t aBodyLen) {
    TzvBaseHeader header = aHeader;
    switch (header.bhMsgType) {
    case zvmtRequest:
    case zvmtPost:
      btServeRequest(aConnection, header, aBodyLen, aBody);
      return;
    case zvmtEstablishConnection:
      btEstablishConnection(aConnection, header, aBodyLen, aBody);
      return;
    case zvmtTerminateConnection:
      btTerminateConnection(aConnection, header, aBodyLen, aBody);
      return;
    case zvmtCloseConnection:
      btCloseConnection(aConnection);
      return;
    case zvmtKeepAlive:
      btKeepAliveReceived(aConnection);
      return;
    default:
      if (zvWireTypeAccepted(header.bhMsgType, server != nullptr)) {
        if (header.bhMsgType == zvmtRegisterTransport)
          btRegisterTransport(server, header, aBodyLen, aBody);
        else if (header.bhMsgType == zvmtAttachConnection)
          btAttachConnection(server, header, aBodyLen, aBody);
        else
          btCallbackConnection(server, header);
        return;
      }
      if (beforeLogIn) server->bscLogProtocolError(zvFormat(u"unknown message type %d", {int32_t(header.bhMsgType)}));
      btAnswerTransportError(aConnection, header, zvrcCapabilityNotSupported);
    }
  };
  // The usual message: its body where it lies, without the receive steps.
  if (zvWireBodyAsItCame(aHeader)) {
    ClearLastConvertedException();
    route(aDataLen > 0 ? static_cast<const uint8_t*>(aData) : nullptr, aDataLen > 0 ? aDataLen : 0);
    return;
  }
  TzvReceivedMessage msg;
  TzvResult refused;
  {
    std::optional<TzvExpectedRefusalScope> quiet;
    if (beforeLogIn) quiet.emplace();
    try {
      refused = zvReceiveWireBody(aHeader, aData, aDataLen, btBodyLimit(server), msg);
    } catch (const Exception& e) {
      if (beforeLogIn) server->bscLogProtocolError(e.Message());
      throw;
    }
  }
  if (refused != 0) {
    if (beforeLogIn) server->bscLogProtocolError(zvFormat(u"message refused with %d", {int32_t(refused)}));
    btAnswerTransportError(aConnection, aHeader, refused);
    return;
  }
  route(msg.rmBody, msg.rmBodyLen);
}

void TzvBasePooledTransport::btLogReceived(const TzvBaseHeader& aHeader, int32_t aBodyLen) {
  const bool sending = btMode == TzvTransportMode::zvtmSend;
  const TzvTransportLogOption option =
      sending ? TzvTransportLogOption::zvtpLogReplies : TzvTransportLogOption::zvtpLogRequests;
  if (!btLogging(option)) return;
  TzvStringList lines;
  lines.Add(zvFormat(sending ? u"RecieveReply [%s: %s]" : u"RecieveRequest [%s: %s]",
                     {Name(), zvTransportModeName(btMode)}));
  lines.Add(zvFormat(u"  bhTransportID:      [%x]", {aHeader.bhTransportID}));
  lines.Add(zvFormat(u"  bhSessionID:        [%x]", {aHeader.bhSessionID}));
  lines.Add(zvFormat(u"  bhVersion:          [%d]", {int32_t(aHeader.bhVersion)}));
  lines.Add(zvFormat(u"  bhThreadPriority:   [%d]", {int32_t(aHeader.bhThreadPriority)}));
  lines.Add(zvFormat(u"  bhMsgID:            [%d/%x]", {aHeader.bhMsgID, aHeader.bhMsgID}));
  lines.Add(zvFormat(u"  bhLength:           [%d]", {aHeader.bhLength}));
  lines.Add(zvFormat(u"  bhParts:            [%d]", {aHeader.bhParts}));
  lines.Add(zvFormat(u"  bhErrorCode:        [%d/%x]", {int32_t(aHeader.bhErrorCode), int32_t(aHeader.bhErrorCode)}));
  lines.Add(zvFormat(u"  bhMsgType:          [%d]", {int32_t(aHeader.bhMsgType)}));
  lines.Add(zvFormat(u"  bhCompressType:     [%d]", {int32_t(aHeader.bhCompressType)}));
  lines.Add(zvFormat(u"  bhUncompressedSize: [%d]", {aHeader.bhUncompressedSize}));
  lines.Add(zvFormat(u"  aBufferSize:        [%d]", {aBodyLen}));
  btLogInfo(option, lines);
}

void TzvBasePooledTransport::btServeRequest(TzvBaseConnection* aConnection, TzvBaseHeader& aHeader, int32_t aDataLen,
                                            const void* aData) {
  // 1. The session.
  TzvResult code = 0;
  TzvSessionID engineSession = 0;
  TzvBaseRemoteSession* session = nullptr;
  if (btMode == TzvTransportMode::zvtmListen) {
    auto* server = (aConnection != nullptr ? aConnection->bcAsServer() : nullptr);
    // The header names the registration: it must be the one of the connection the message came on.
    code = server != nullptr ? server->bscLookupSession(aHeader.bhTransportID, aHeader.bhSessionID, session)
                             : zvrcInvalidHandle;
    if (code == 0) engineSession = session->brsSessionID;
  } else if (aHeader.bhTransportID == 0xFFFFFFFFu) {
    code = TzvBaseRemoteSession::LookupByID(nullptr, aHeader.bhSessionID, session);
    if (code == 0) engineSession = session->brsSessionID;
  } else if (aHeader.bhTransportID == 0) {
    engineSession = aHeader.bhSessionID;
  } else {
    code = zvrcInvalidHandle;
  }
  if (code != 0) {
    WriteMessage(aConnection, aHeader.bhTransportID, aHeader.bhSessionID, aHeader.bhThreadPriority, aHeader.bhMsgID,
                 zvmtReply, code, 0, 0, nullptr, 0);
    return;
  }
  struct TUnlockSession {
    TzvBaseRemoteSession* s;
    ~TUnlockSession() {
      if (s != nullptr) s->Unlock();
    }
  } unlockSession{session};

  // 2. The thread's protocol version.
  const int32_t version = session != nullptr ? static_cast<int32_t>(session->MinVersion()) : zvptServeNoRecordVersion;
  zvSetCurrentThreadZvVersion(version);
  struct TVersionReset {
    ~TVersionReset() { zvSetCurrentThreadZvVersion(0); }
  } versionReset;

  // 3. The data message.
  TzvDataMessage message;
  message.dmMsg = aHeader.bhMsgID;
  message.dmSessionID = engineSession;
  message.dmErrorCode = aHeader.bhErrorCode;
  message.dmData = aDataLen > 0 ? aData : nullptr;
  message.dmDataLen = aDataLen;

  // 4. Breath, 5. request context.
  zvBeginBreathCallback([](void* aTransport) { static_cast<TzvBasePooledTransport*>(aTransport)->btBreath(); }, this);
  struct TBreathEnd {
    ~TBreathEnd() { zvEndBreathCallback(); }
  } breathEnd;
  TzvptServeContext context{this, &aHeader, aConnection, session};
  TzvptServeRestore<TzvptServeContext*> contextGuard(tlPooledServeContext, &context);

  // 6. Statistics and keep-alive, 7. log.
  if (btKeepStats)
    btCountMessage(zvtcMessagesReceived,
                   aHeader.bhUncompressedSize != 0 ? uint64_t(aHeader.bhUncompressedSize) + zvBaseHeaderSize : 0,
                   aHeader.bhLength);
  aConnection->bcKeepAlive();
  if (btLogOptions != 0) btLogReceived(aHeader, aDataLen); // the usual case (no logging) without the call

  // 8. Priority.
  int32_t oldPriority = 0;
  bool priorityChanged = false;
  // Priority 0 within the allowed range (the usual request) asks for nothing: no clamp and no change.
  if (aHeader.bhVersion != 0 &&
      (aHeader.bhThreadPriority != 0 || ThreadPriorityMin() > 0 || ThreadPriorityMax() < 0)) {
    const TzvThreadPriority wanted = ClampThreadPriority(aHeader.bhThreadPriority);
    // Lowered only where it can come back: a serving thread left low would run every later request low.
    if (wanted != 0 && zvplGetCurrentThreadPriority(oldPriority) && wanted != oldPriority &&
        (wanted > oldPriority || zvplMayReturnToReadPriority()))
      priorityChanged = zvplSetCurrentThreadPriority(wanted);
  }
  struct TPriorityRestore {
    bool changed;
    int32_t old;
    ~TPriorityRestore() {
      if (changed) zvplSetCurrentThreadPriority(old);
    }
  } priorityRestore{priorityChanged, oldPriority};

  // 9. The call; 10. a raised exception; 11. no reply.
  try {
    btProcessMessage(&message);
  } catch (const std::exception&) {
    if (aHeader.bhMsgType == zvmtRequest) {
      const TzvResult converted = ConvertException(std::current_exception(), EventLog(), session, version);
      btReply(aHeader.bhMsgID, converted, nullptr, 0);
    }
  }
  if (aHeader.bhMsgType == zvmtRequest) btReply(aHeader.bhMsgID, zvrcMessageUnrecognized, nullptr, 0);
}

void TzvBasePooledTransport::btReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                     int32_t aReplyDataLen) {
  TzvptServeContext* context = tlPooledServeContext;
  if (context == nullptr || context->scTransport != this) return;
  TzvBaseDirectTransport::btReply(aMsgID, aErrorCode, aReplyData, aReplyDataLen);
  TzvBaseHeader& request = *context->scHeader;
  if (request.bhMsgType == zvmtPost) return;
  if (request.bhMsgType != zvmtRequest) zvcRaise(zvrcInvalidHandle);
  request.bhMsgType = zvmtReply;
  // A body the request's compression does not apply to (none asked, or not above the limit) goes as it is, without
  // the compression step's buffer.
  if (request.bhCompressType == 0 || aReplyDataLen <= 0 || static_cast<uint32_t>(aReplyDataLen) <= btCompressLimit) {
    // WriteMessage's two steps written out: every reply passes here, and the call between them moved its eleven
    // arguments once more.
    Write(context->scConnection, request.bhTransportID, request.bhSessionID, request.bhThreadPriority, aMsgID,
          zvmtReply, aErrorCode, 0, 0, aReplyData, aReplyDataLen);
    context->scConnection->DoWrite(request.bhTransportID, request.bhSessionID, request.bhThreadPriority, aMsgID,
                                   zvmtReply, aErrorCode, 0, 0, aReplyData, aReplyDataLen);
    return;
  }
  TzvCompressedBody body;
  zvCompressBody(request.bhCompressType, btCompressLimit, aReplyData, aReplyDataLen, body);
  WriteMessage(context->scConnection, request.bhTransportID, request.bhSessionID, request.bhThreadPriority, aMsgID,
               zvmtReply, aErrorCode, body.cbUncompressedSize != 0 ? request.bhCompressType : 0,
               body.cbUncompressedSize, body.cbData, body.cbLength);
}

TzvRef<IzvSessionCallback> TzvBasePooledTransport::btSessionCallback() {
  TzvptServeContext* context = tlPooledServeContext;
  if (context == nullptr || context->scTransport != this) return nullptr;
  if (context->scSession != nullptr) return context->scSession->GetSessionCallback();
  // A callback of the client's own session: the server names it by the handle it gave out at the log-in.
  if (btMode == TzvTransportMode::zvtmSend && context->scHeader->bhTransportID == 0 &&
      context->scHeader->bhSessionID != 0)
    return btCreateLocalSessionCallback(context->scHeader->bhSessionID);
  return nullptr;
}

// ---- registration ---------------------------------------------------------------------------------------------------

void TzvBasePooledTransport::btRegisterTransport(TzvBaseServerConnection* aConnection, const TzvBaseHeader& aHeader,
                                                 int32_t aDataLen, const void* aData) {
  if (btKeepStats) btCountMessage(zvtcMessagesReceived, aHeader.bhLength, aHeader.bhLength);
  TzvBaseRemoteTransport* existing = aConnection->bscRemoteTransport.load();
  if (existing != nullptr) {
    WriteMessage(aConnection, existing->Handle(), aHeader.bhSessionID, aHeader.bhThreadPriority, aHeader.bhMsgID,
                 zvmtRegisterTransportReply, zvrcInvalidHandle, 0, 0, nullptr, 0);
    return;
  }
  const uint32_t heartbeat = aDataLen == 4 ? zvReadUInt32LE(aData) : 0;
  TzvBaseRemoteTransport* rt = btCreateRemoteTransport(aConnection, aHeader.bhVersion, heartbeat);
  aConnection->bscAttachRemoteTransport(rt);
  uint8_t marker[4];
  zvWriteUInt32LE(marker, rt->brtMarker);
  WriteMessage(aConnection, rt->Handle(), aHeader.bhSessionID, aHeader.bhThreadPriority, aHeader.bhMsgID,
               zvmtRegisterTransportReply, 0, 0, 0, marker, 4);
}

void TzvBasePooledTransport::btAttachConnection(TzvBaseServerConnection* aConnection, const TzvBaseHeader& aHeader,
                                                int32_t aDataLen, const void* aData) {
  TzvBaseRemoteTransport* existing = aConnection->bscRemoteTransport.load();
  if (existing != nullptr) {
    WriteMessage(aConnection, existing->Handle(), aHeader.bhSessionID, aHeader.bhThreadPriority, aHeader.bhMsgID,
                 zvmtRegisterTransportReply, zvrcInvalidHandle, 0, 0, nullptr, 0);
    return;
  }
  TzvBaseRemoteTransport* rt = nullptr;
  TzvResult code = TzvBaseRemoteTransport::LookupByID(aHeader.bhTransportID, rt);
  TzvTransportID handle = 0;
  if (code == 0) {
    handle = rt->Handle();
    // The marker is required: without it a peer that guesses a handle would join another client's registration.
    if (aDataLen != 4 || zvReadUInt32LE(aData) != rt->brtMarker) {
      code = zvrcInvalidHandle;
    } else {
      aConnection->bscAttachRemoteTransport(rt);
    }
    rt->Unlock();
  }
  WriteMessage(aConnection, handle, aHeader.bhSessionID, aHeader.bhThreadPriority, aHeader.bhMsgID,
               zvmtRegisterTransportReply, code, 0, 0, nullptr, 0);
}

void TzvBasePooledTransport::btCloseConnection(TzvBaseConnection* aConnection) {
  aConnection->ForceDisconnect();
}

void TzvBasePooledTransport::btKeepAliveReceived(TzvBaseConnection* aConnection) {
  aConnection->bcKeepAlive();
}

// ---- workers --------------------------------------------------------------------------------------------------------

void TzvBasePooledTransport::btCreateWorkerIfNeeded() {
  if (btCompletionQueue == nullptr || btWaitingThreads.load() != 0) return;
  {
    TzvPadlockGuard guard(btServerThreadsLock);
    if (btServerThreads.size() >= btMaxServerThreads) return; // at the cap completions wait in the queue
    // Counted before the thread exists, so that no second creator sees 0 meanwhile.
    btWaitingThreads.fetch_add(1);
    TzvBaseServerThread* t = nullptr;
    try {
      t = zvCreateThread<TzvBaseServerThread>(this);
    } catch (...) {
      btWaitingThreads.fetch_sub(1);
      throw;
    }
    btServerThreads.push_back(t);
  }
}

TzvWorkerCounts* TzvBasePooledTransport::btTakeWorkerCounts() noexcept {
  std::lock_guard<std::mutex> guard(btWorkerCountsLock);
  if (!btIdleWorkerCounts.empty()) {
    TzvWorkerCounts* kept = btIdleWorkerCounts.back();
    btIdleWorkerCounts.pop_back();
    return kept;
  }
  try {
    btIdleWorkerCounts.reserve(btWorkerCounts.size() + 1); // so that the return cannot fail
    return btWorkerCounts.emplace_back(std::make_unique<TzvWorkerCounts>()).get();
  } catch (const std::bad_alloc&) {
    return nullptr; // the worker counts in the shared counters
  }
}

void TzvBasePooledTransport::btGiveBackWorkerCounts(TzvWorkerCounts* aCounts) noexcept {
  std::lock_guard<std::mutex> guard(btWorkerCountsLock);
  btIdleWorkerCounts.push_back(aCounts);
}

void TzvBasePooledTransport::btAddThreadCounts(uint64_t (&aSums)[zvtcCountKinds]) const {
  std::lock_guard<std::mutex> guard(btWorkerCountsLock);
  for (const auto& block : btWorkerCounts)
    for (uint8_t k = 0; k < zvtcCountKinds; ++k)
      aSums[k] += block->Read(TzvTransportCountKind(k));
}

int32_t TzvBasePooledTransport::btDispatching() const {
  int32_t count = btProcessing.load();
  std::lock_guard<std::mutex> guard(btWorkerCountsLock);
  for (const auto& block : btWorkerCounts)
    count += block->wcProcessing.load();
  return count;
}

void TzvBasePooledTransport::btWorkerLoop(TzvBaseServerThread* aThread) {
  btWaitingThreads.fetch_sub(1); // created-but-not-started ends here
  // The worker's statistics, message count and dispatches go to a block of its own until it leaves the loop.
  struct TOwnCounts {
    TzvBasePooledTransport* fTransport;
    TzvWorkerCounts* fCounts;
    explicit TOwnCounts(TzvBasePooledTransport* aTransport)
        : fTransport(aTransport), fCounts(aTransport->btTakeWorkerCounts()) {
      fTransport->btBindThreadCounts(fCounts);
    }
    ~TOwnCounts() {
      fTransport->btBindThreadCounts(nullptr);
      if (fCounts != nullptr) fTransport->btGiveBackWorkerCounts(fCounts);
    }
  } ownCounts(this);
  TzvplCompletionQueue* q = btCompletionQueue.get();
  for (;;) {
    btBeforeWorkerWait();
    btWaitingThreads.fetch_add(1);
    TzvplCompletion c;
    const uint32_t idle = btIdleThreadTimeout.load();
    const bool got = q->Take(c, idle == 0 ? 0xFFFFFFFFu : idle);
    const int32_t waiting = btWaitingThreads.fetch_sub(1) - 1;
    if (!got) {
      // A wait that timed out holds no completion: the worker may end while others remain.
      if (q->Stopped()) break;
      if (btLeaveIdle(aThread)) return;
      continue;
    }
    if (btServerStarted.load() && waiting == 0) {
      try {
        btCreateWorkerIfNeeded();
      } catch (...) {
      }
    }
    if (c.cKey == zvckQuit) break;
    if (c.cKey == zvckBreath) {
      auto* breath = static_cast<TzvptServeBreath*>(c.cPayload);
      zvplSetEvent(breath->bEvent);
      breath->Release();
      continue;
    }
    if (c.cKey == zvckWatchdog) {
      int32_t expected = 0;
      if (btProcessingWatchdog.compare_exchange_strong(expected, 1)) {
        try {
          btBreath();
          btCheckLostConnections();
        } catch (...) {
        }
        btProcessingWatchdog.store(0);
      } else {
        btWatchdogSkips.fetch_add(1, std::memory_order_relaxed);
      }
      continue;
    }
    // A connection: the completion holds one reference until IoCompleted returned. A completion for a connection
    // already freed holds none (queued completions keep their connection alive): it is skipped, and the object is
    // still there to be read until the delayed release destroys it.
    auto* connection = reinterpret_cast<TzvBaseServerConnection*>(c.cKey);
    if (connection->bcAlive.load(std::memory_order_acquire) != TzvBaseConnection::zvConnectionAlive) continue;
    try {
      if (connection->bcIsAlive()) connection->IoCompleted(c.cBytes, c.cError);
    } catch (...) {
    }
    connection->bcReleaseActive();
  }
  TzvPadlockGuard guard(btServerThreadsLock);
  // A worker that stop already took over (it is being freed and waited for) is not listed again.
  if (std::erase(btServerThreads, aThread) != 0) btFinishedThreads.push_back(aThread);
}

bool TzvBasePooledTransport::btLeaveIdle(TzvBaseServerThread* aThread) {
  std::vector<TzvBaseServerThread*> finished;
  {
    TzvPadlockGuard guard(btServerThreadsLock);
    if (btServerThreads.size() <= std::max<uint32_t>(btMinServerThreads.load(), 1) || btWaitingThreads.load() <= 0)
      return false;
    if (std::erase(btServerThreads, aThread) == 0) return false;
    finished.swap(btFinishedThreads);
    btFinishedThreads.push_back(aThread);
  }
  // Those left their loop before this one: freeing them waits only for their last steps.
  for (TzvBaseServerThread* t : finished)
    t->Free();
  return true;
}

void TzvBasePooledTransport::btBreath() {
  TzvplCompletionQueue* q = btCompletionQueue.get();
  if (q == nullptr) return;
  TzvEventPool* pool = zvEventPool();
  auto* breath = new TzvptServeBreath{pool != nullptr ? pool->Get() : zvplCreateEvent(false, false)};
  zvplResetEvent(breath->bEvent);
  if (!q->Post(zvckBreath, 0, 0, breath)) {
    breath->Release();
    breath->Release();
    return;
  }
  if (zvplWaitForEvent(breath->bEvent, BreathTimeout) != zvplWaitObject0)
    btLogInfo(TzvTransportLogOption::zvtpLogErrors, u"Breath not taken within %d ms", {BreathTimeout});
  breath->Release();
}

// ---- client side ----------------------------------------------------------------------------------------------------

TzvBaseClientConnection* TzvBasePooledTransport::btGetConnection() {
  if (void* idle = btAvailableConnections.Pop()) return static_cast<TzvBaseClientConnection*>(idle);
  if (btFailed.load()) zvcRaise(zvrcLostCommunication);
  const uint64_t deadline = zvGetTickCount64() + btTimeout;
  TzvBaseClientConnection* c = nullptr;
  for (int attempt = 0;; ++attempt) {
    c = btCreateClientConnection();
    try {
      c->Initialize();
      break;
    } catch (...) {
      c->Free();
      c = nullptr;
      if (attempt == 0 && zvGetTickCount64() < deadline) {
        Sleep(100);
        continue;
      }
      btFailed.store(true);
      const bool registered = btTransportID.load() != 0;
      try {
        throw;
      } catch (const EzvBaseException& e) {
        if (e.ErrorCode() == zvrcCannotConnect || e.ErrorCode() == zvrcLostCommunication) throw;
      } catch (...) {
      }
      zvcRaise(registered ? zvrcLostCommunication : zvrcCannotConnect);
    }
  }
  try {
    auto attach = [&] {
      uint8_t marker[4];
      zvWriteUInt32LE(marker, btTransportMarker);
      WriteMessage(c, btTransportID.load(), 0, 0, 0, zvmtAttachConnection, 0, btCompressType, 0, marker, 4);
      TzvBaseHeader answer;
      c->Read(answer, nullptr, 0);
      if (answer.bhMsgType != zvmtRegisterTransportReply || answer.bhErrorCode != 0 ||
          answer.bhTransportID != btTransportID.load())
        zvcRaise(zvrcLostCommunication);
    };
    if (btTransportID.load() != 0) {
      attach();
    } else {
      TzvPadlockGuard guard(btClientConnectionsLock);
      if (btTransportID.load() == 0) {
        uint8_t heartbeat[4];
        zvWriteUInt32LE(heartbeat, btHeartbeatInterval);
        WriteMessage(c, 0, 0, 0, 0, zvmtRegisterTransport, 0, btCompressType, 0, heartbeat, 4);
        TzvBaseHeader answer;
        uint8_t marker[4] = {};
        const int32_t len = c->Read(answer, marker, 4);
        if (answer.bhMsgType != zvmtRegisterTransportReply || answer.bhErrorCode != 0 || len != 4 ||
            answer.bhTransportID == 0)
          zvcRaise(zvrcCannotConnect);
        btTransportMarker = zvReadUInt32LE(marker);
        btTransportID.store(answer.bhTransportID);
      } else {
        // Another thread registered while this one waited: the new connection attaches like any further one.
        attach();
      }
    }
  } catch (...) {
    btFailed.store(true);
    c->Free();
    throw;
  }
  return c;
}

void TzvBasePooledTransport::btDeliverReply(const TzvBaseHeader& aHeader, const void* aData, int32_t aDataLen,
                                            TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  if (aHeader.bhMsgType != zvmtReply) {
    btDoCallBack(aReplyCallback, aHeader.bhMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie, 0);
    return;
  }
  if (zvWireBodyAsItCame(aHeader)) {
    // The usual reply: its body where it lies.
    ClearLastConvertedException();
    btDoCallBack(aReplyCallback, aHeader.bhMsgID, aHeader.bhErrorCode, aDataLen > 0 ? aData : nullptr,
                 aDataLen > 0 ? aDataLen : 0, aReplyCookie, aHeader.bhUncompressedSize != 0 ? aDataLen : 0);
    return;
  }
  TzvReceivedMessage msg;
  TzvResult refused;
  try {
    refused = zvReceiveWireBody(aHeader, aData, aDataLen, btMaxMessageSize, msg);
  } catch (...) {
    refused = zvrcLostCommunication;
  }
  if (refused != 0) {
    btDoCallBack(aReplyCallback, aHeader.bhMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie, 0);
    return;
  }
  btDoCallBack(aReplyCallback, aHeader.bhMsgID, aHeader.bhErrorCode, msg.rmBody, msg.rmBodyLen, aReplyCookie,
               aHeader.bhUncompressedSize != 0 ? aDataLen : 0);
}

TzvResult TzvBasePooledTransport::Request(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                          TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                          const void* aRequestData, int32_t aRequestDataLen,
                                          TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  if (btFailed.load()) {
    btDoCallBack(aReplyCallback, aMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie, 0);
    return zvrcLostCommunication;
  }
  const TzvThreadPriority priority = ClampThreadPriority(aThreadPriority);
  // Server-to-client requests travel over the client's callback connections.
  if (btMode == TzvTransportMode::zvtmListen)
    return btRequestToClient(aTransportID, aSessionID, priority, aMsgID, aTimeOut, aRequestData, aRequestDataLen,
                             aReplyCallback, aReplyCookie);
  if (aTransportID != 0) {
    btDoCallBack(aReplyCallback, aMsgID, zvrcInvalidHandle, nullptr, 0, aReplyCookie, 0);
    return zvrcInvalidHandle;
  }
  TzvBaseClientConnection* c = nullptr;
  try {
    c = btGetConnection();
    TzvCompressedBody body;
    zvCompressBody(btCompressType, btCompressLimit, aRequestData, aRequestDataLen, body);
    c->Transact(btTransportID.load(), aSessionID, priority, aMsgID, zvmtRequest, btCompressType,
                body.cbUncompressedSize, body.cbData, body.cbLength, aReplyCallback, aReplyCookie);
    c->Deactivate();
    return 0;
  } catch (...) {
    if (c != nullptr) c->Free();
    btDoCallBack(aReplyCallback, aMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie, 0);
    return zvrcLostCommunication;
  }
}

namespace {

// A client connection whose exchange failed midway: held writes dropped, the connection freed (never pooled again).
void zvptDropFailedConnection(TzvBaseClientConnection* aConnection) {
  if (aConnection == nullptr) return;
  aConnection->bcHoldWrites(false);
  aConnection->Free();
}

} // namespace

TzvResult TzvBasePooledTransport::RequestTogether(const TzvTogetherRequest* aRequests, size_t aCount,
                                                  TzvThreadPriority aThreadPriority, uint32_t aTimeOut) {
  if (aCount == 0) return 0;
  const auto lost = [&](size_t aFrom) {
    for (size_t i = aFrom; i < aCount; ++i)
      btDoCallBack(aRequests[i].trCallback, aRequests[i].trMsgID, zvrcLostCommunication, nullptr, 0,
                   aRequests[i].trCookie, 0);
    return zvrcLostCommunication;
  };
  if (btFailed.load()) return lost(0);
  const TzvThreadPriority priority = ClampThreadPriority(aThreadPriority);
  if (btMode == TzvTransportMode::zvtmListen) {
    TzvResult result = 0;
    for (size_t i = 0; i < aCount; ++i) {
      const TzvTogetherRequest& r = aRequests[i];
      if (Request(0, r.trSessionID, priority, r.trMsgID, aTimeOut, r.trData, r.trDataLen, r.trCallback,
                  r.trCookie) != 0)
        result = zvrcLostCommunication;
    }
    return result;
  }
  TzvBaseClientConnection* c = nullptr;
  size_t answered = 0;
  try {
    c = btGetConnection();
    const bool together = c->bcCanHoldWrites();
    const auto write = [&](const TzvTogetherRequest& r) { btWriteRequest(c, priority, r); };
    if (!together) {
      // A connection that cannot hold writes (its peer may take one message at a time): one exchange each.
      for (; answered < aCount; ++answered) {
        write(aRequests[answered]);
        c->ReadReplyTo(aRequests[answered].trMsgID, aRequests[answered].trCallback, aRequests[answered].trCookie);
      }
      c->Deactivate();
      return 0;
    }
    // Every request goes out in one send before the first reply is read: the server reads them in order from the
    // stream.
    for (size_t i = 0; i < aCount; ++i) {
      c->bcHoldWrites(i + 1 < aCount);
      write(aRequests[i]);
    }
    for (; answered < aCount; ++answered) {
      if (answered != 0) c->bcMoreRepliesDue();
      c->ReadReplyTo(aRequests[answered].trMsgID, aRequests[answered].trCallback, aRequests[answered].trCookie);
    }
    c->Deactivate();
    return 0;
  } catch (...) {
    zvptDropFailedConnection(c);
    return lost(answered);
  }
}

void TzvBasePooledTransport::btWriteRequest(TzvBaseClientConnection* aConnection, TzvThreadPriority aThreadPriority,
                                            const TzvTogetherRequest& aRequest) {
  // A body the compression does not apply to (none asked, or not above the limit) goes as it is, without the
  // compression step's buffer.
  if (btCompressType == 0 || aRequest.trDataLen <= 0 || static_cast<uint32_t>(aRequest.trDataLen) <= btCompressLimit) {
    // WriteMessage's two steps written out, as in btReply.
    const TzvTransportID transport = btTransportID.load();
    Write(aConnection, transport, aRequest.trSessionID, aThreadPriority, aRequest.trMsgID, zvmtRequest, 0,
          btCompressType, 0, aRequest.trData, aRequest.trDataLen);
    aConnection->DoWrite(transport, aRequest.trSessionID, aThreadPriority, aRequest.trMsgID, zvmtRequest, 0,
                         btCompressType, 0, aRequest.trData, aRequest.trDataLen);
    return;
  }
  TzvCompressedBody body;
  zvCompressBody(btCompressType, btCompressLimit, aRequest.trData, aRequest.trDataLen, body);
  WriteMessage(aConnection, btTransportID.load(), aRequest.trSessionID, aThreadPriority, aRequest.trMsgID, zvmtRequest,
               0, btCompressType, body.cbUncompressedSize, body.cbData, body.cbLength);
}

TzvResult TzvBasePooledTransport::RequestPipelined(const std::function<bool(TzvTogetherRequest&)>& aNext,
                                                   size_t aWindow, TzvThreadPriority aThreadPriority,
                                                   uint32_t aTimeOut) {
  const TzvThreadPriority priority = ClampThreadPriority(aThreadPriority);
  if (btFailed.load() || btMode == TzvTransportMode::zvtmListen) {
    // No connection to hold (a failed transport calls back at once; listen mode has no pipeline): one each.
    TzvResult result = 0;
    TzvTogetherRequest r;
    while (aNext(r))
      if (Request(0, r.trSessionID, priority, r.trMsgID, aTimeOut, r.trData, r.trDataLen, r.trCallback,
                  r.trCookie) != 0)
        result = zvrcLostCommunication;
    return result;
  }
  // The requests written and not answered yet, oldest first.
  std::deque<TzvTogetherRequest> due;
  TzvBaseClientConnection* c = nullptr;
  try {
    c = btGetConnection();
    const size_t window = c->bcCanHoldWrites() ? std::max<size_t>(aWindow, 1) : 1;
    bool more = true;
    for (;;) {
      // Top the window up: every new request in one send.
      size_t added = 0;
      TzvTogetherRequest r;
      while (more && due.size() < window) {
        more = aNext(r);
        if (!more) break;
        if (added++ != 0) {
          // The one before goes out with this one.
          c->bcHoldWrites(true);
          btWriteRequest(c, priority, due.back());
        }
        due.push_back(r);
      }
      if (added != 0) {
        c->bcHoldWrites(false);
        btWriteRequest(c, priority, due.back());
      }
      if (due.empty()) break;
      if (due.size() > 1) c->bcMoreRepliesDue();
      const TzvTogetherRequest answered = due.front();
      c->ReadReplyTo(answered.trMsgID, answered.trCallback, answered.trCookie);
      due.pop_front();
    }
    c->Deactivate();
    return 0;
  } catch (...) {
    zvptDropFailedConnection(c);
    for (const TzvTogetherRequest& r : due)
      btDoCallBack(r.trCallback, r.trMsgID, zvrcLostCommunication, nullptr, 0, r.trCookie, 0);
    return zvrcLostCommunication;
  }
}

TzvResult TzvBasePooledTransport::Post(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                       TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, const void* aRequestData,
                                       int32_t aRequestDataLen, uint32_t aTimeOut) {
  if (btFailed.load()) return 0;
  const TzvThreadPriority priority = ClampThreadPriority(aThreadPriority);
  if (btMode == TzvTransportMode::zvtmListen)
    return btPostToClient(aTransportID, aSessionID, priority, aMsgID, aTimeOut, aRequestData, aRequestDataLen);
  if (aTransportID != 0) zvcRaise(zvrcInvalidHandle);
  TzvBaseClientConnection* c = nullptr;
  try {
    c = btGetConnection();
    TzvCompressedBody body;
    zvCompressBody(btCompressType, btCompressLimit, aRequestData, aRequestDataLen, body);
    WriteMessage(c, btTransportID.load(), aSessionID, priority, aMsgID, zvmtPost, 0, btCompressType,
                 body.cbUncompressedSize, body.cbData, body.cbLength);
    c->Deactivate();
  } catch (...) {
    if (c != nullptr) c->Free();
  }
  return 0;
}

TzvResult TzvBasePooledTransport::Broadcast(TzvMsgID aMsgID, TzvThreadPriority aThreadPriority,
                                            const void* aRequestData, int32_t aRequestDataLen, uint32_t aTimeOut) {
  if (btFailed.load()) return 0;
  std::vector<TzvSessionID> sessions;
  {
    TzvptPortalReadServe portal(btRemoteSessionsPortal);
    for (auto& s : btRemoteSessions)
      sessions.push_back(s.first);
  }
  for (TzvSessionID id : sessions) {
    try {
      Post(0, id, aThreadPriority, aMsgID, aRequestData, aRequestDataLen, aTimeOut);
    } catch (...) {
    }
  }
  return 0;
}

// ---- start and stop -------------------------------------------------------------------------------------------------

void TzvBasePooledTransport::scStarting() {
  btFailed.store(false);
  if (btCompletionQueue == nullptr || btCompletionQueue->Stopped()) btCompletionQueue = std::make_unique<TzvplCompletionQueue>();
  TzvBaseDirectTransport::scStarting();
  if (btMode == TzvTransportMode::zvtmListen) {
    btStartListenThreads();
    return;
  }
  try {
    TzvBaseClientConnection* c = btGetConnection();
    try {
      btStartSendThreads();
    } catch (...) {
      c->Free();
      throw;
    }
    c->Deactivate();
  } catch (const EzvBaseException& e) {
    const TzvResult code = e.ErrorCode();
    if (code == zvrcOSError || code == zvrcUnexpectedException) zvcRaise(zvrcCannotConnect);
    throw;
  } catch (const std::exception&) {
    const TzvResult code = ConvertException(std::current_exception(), EventLog(), this, 0);
    zvcRaise(code == zvrcOSError || code == zvrcUnexpectedException ? zvrcCannotConnect : code);
  }
}

bool TzvBasePooledTransport::btAwaitDispatches() {
  // A stop from inside a request of this transport waits for the others only.
  const int32_t own = tlPooledServeContext != nullptr && tlPooledServeContext->scTransport == this ? 1 : 0;
  for (int i = 0; i < 50 && btDispatching() > own; ++i)
    Sleep(100);
  return btDispatching() <= own;
}

void TzvBasePooledTransport::btStopRegistrations() {
  // Fail every registration that is not failed yet, newest first.
  for (;;) {
    TzvBaseRemoteTransport* rt = nullptr;
    {
      TzvPadlockGuard guard(btRemoteTransportsLock);
      for (auto it = btRemoteTransports.rbegin(); it != btRemoteTransports.rend(); ++it)
        if ((*it)->brtFailed.load() == 0) {
          rt = *it;
          rt->Lock();
          break;
        }
    }
    if (rt == nullptr) break;
    try {
      rt->brtFail();
    } catch (...) {
    }
    rt->Unlock();
  }
  for (int i = 0; i < 50 && RemoteTransportCount() > 0; ++i)
    Sleep(100);
}

void TzvBasePooledTransport::btStopWorkers() {
  int32_t workers;
  {
    TzvPadlockGuard guard(btServerThreadsLock);
    workers = static_cast<int32_t>(btServerThreads.size());
  }
  if (btCompletionQueue != nullptr) {
    for (int32_t i = 0; i < workers * 2; ++i)
      btCompletionQueue->Post(zvckQuit, 0, 0, nullptr);
    if (OnQuitKeysPosted) OnQuitKeysPosted(workers * 2);
    for (int i = 0; i < 201 && WorkerCount() > 0; ++i)
      Sleep(100);
    btCompletionQueue->Stop();
  }
  std::vector<TzvBaseServerThread*> finished;
  {
    TzvPadlockGuard guard(btServerThreadsLock);
    finished.swap(btFinishedThreads);
    // Workers still running once the queue stopped leave their wait at once.
    for (TzvBaseServerThread* t : btServerThreads)
      finished.push_back(t);
    btServerThreads.clear();
  }
  for (TzvBaseServerThread* t : finished)
    t->Free();
}

void TzvBasePooledTransport::btStopClientSide() {
  std::vector<TzvBaseClientConnection*> clients;
  {
    TzvPadlockGuard guard(btClientConnectionsLock);
    clients.assign(btClientConnections.begin(), btClientConnections.end());
  }
  while (btAvailableConnections.Pop() != nullptr) {
  }
  for (TzvBaseClientConnection* c : clients) {
    try {
      c->Free();
    } catch (...) {
    }
  }
}

void TzvBasePooledTransport::scStopping() {
  // The remote sessions as they stand, taken under the portal so that each step works on a list of its own.
  const auto sessionsNow = [this] {
    std::vector<TzvBaseRemoteSession*> sessions;
    TzvptPortalReadServe portal(btRemoteSessionsPortal);
    for (auto& s : btRemoteSessions)
      sessions.push_back(s.second);
    return sessions;
  };
  // 1.
  btServerStarted.store(false);
  try {
    btStopHeartbeatAndWatchdog();
  } catch (...) {
  }
  try {
    TzvBaseDirectTransport::scStopping();
  } catch (...) {
  }
  // 2. Registrations. The messages being served finish first: ending a session frees its cursors, statements and
  // databases, which a request still being served uses without a reference of its own. No new message is served
  // since step 1. Bounded: a request still waiting at the deadline (for a lock, say) is cancelled by its session's
  // end.
  btAwaitDispatches();
  try {
    btStopRegistrations();
  } catch (...) {
  }
  // 3. Sessions.
  try {
    const std::vector<TzvBaseRemoteSession*> sessions = sessionsNow();
    for (TzvBaseRemoteSession* s : sessions)
      s->brsFail();
  } catch (...) {
  }
  // 4. Messages being dispatched.
  btAwaitDispatches();
  // 5. Server connections.
  try {
    for (int pass = 0; pass < 50; ++pass) {
      std::vector<TzvBaseServerConnection*> conns;
      {
        TzvPadlockGuard guard(btServerConnectionsLock);
        if (btServerConnections.empty()) break;
        for (TzvBaseServerConnection* c : btServerConnections)
          if (c->bcTryAddActive()) conns.push_back(c);
      }
      for (TzvBaseServerConnection* c : conns) {
        try {
          c->ForceDisconnect();
        } catch (...) {
        }
        c->bcReleaseActive();
      }
      Sleep(100);
    }
  } catch (...) {
  }
  // 6. Workers and the queue.
  try {
    btStopWorkers();
  } catch (...) {
  }
  // 7. What is left of registrations and sessions.
  try {
    const std::vector<TzvBaseRemoteSession*> sessions = sessionsNow();
    for (TzvBaseRemoteSession* s : sessions)
      s->Free();
    std::vector<TzvBaseRemoteTransport*> regs;
    {
      TzvPadlockGuard guard(btRemoteTransportsLock);
      regs = btRemoteTransports;
    }
    for (TzvBaseRemoteTransport* r : regs)
      r->Free();
  } catch (...) {
  }
  // 8, 9. Client side.
  try {
    btStopCallbackThreads();
  } catch (...) {
  }
  try {
    btStopClientSide();
  } catch (...) {
  }
  btTransportID.store(0);
  btFailed.store(false);
}
