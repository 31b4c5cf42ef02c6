// TzvBasePooledTransport: callback connections. A client offers pooled connections to the server (type 30); the
// server keeps them per registration as idle callback connections and sends its requests and posts to the client on
// them (listen-mode Request, Post, Broadcast, TerminateConnection). The connection's release (bcFinalize and the
// hand-over to the delayed release) is here too.
#include <algorithm>
#include <chrono>
#include <thread>

#include "zvptBasePooledTransport.h"
#include "zvptPooledTransportThreads.h"
#include "zvllConst.h"
#include "zvllTickCount.h"
#include "zvllSyncPortal.h"

namespace {

struct TzvptCallbackPortalRead {
  explicit TzvptCallbackPortalRead(TzvInternalReadWritePortal& aPortal) : fPortal(aPortal) { fPortal.BeginRead(); }
  ~TzvptCallbackPortalRead() { fPortal.EndRead(); }
  TzvInternalReadWritePortal& fPortal;
};

// A waiter that finds its registration closing passes the wake-up on (the event wakes one waiter per signal), so
// every waiter leaves at once.
[[noreturn]] void zvptRaiseClosing(TzvBasePooledTransport* aTransport, TzvplEventHandle aCallbackEvent) {
  zvplSetEvent(aCallbackEvent);
  throw EzvPooledTransportException(aTransport, TzvString(u"RemoteTransport is closing"), zvrcLostCommunication);
}

} // namespace

// ---- connections: release -------------------------------------------------------------------------------------------

void TzvBaseConnection::bcReleaseActive() noexcept {
  if (bcActive.fetch_sub(1, std::memory_order_acq_rel) != 0) return;
  // The last reference: finalise once, then park the object for the delayed release.
  if (bcAlive.exchange(0, std::memory_order_acq_rel) != zvConnectionAlive) return;
  try {
    bcFinalize();
  } catch (...) {
  }
  zvParkFreedConnection(this);
}

void TzvBaseConnection::ReadMessage(const TzvMessageReceived&) {
  throw EzvPooledTransportException(nullptr, zvrcCapabilityNotSupported);
}

void TzvBaseServerConnection::bcFinalize() {
  {
    TzvPadlockGuard guard(bcTransport->btServerConnectionsLock);
    bcTransport->btServerConnections.erase(this);
  }
  bscDetachRemoteTransport();
  bscReleaseRemoteTransport();
  TzvBaseConnection::bcFinalize();
}

void TzvBaseClientConnection::bcFinalize() {
  {
    TzvPadlockGuard guard(bcTransport->btClientConnectionsLock);
    bcTransport->btClientConnections.erase(this);
  }
  TzvBaseConnection::bcFinalize();
}

// ---- server connections in callback mode ----------------------------------------------------------------------------

void TzvBaseServerConnection::SetAsCallback() {
  bscIsCallback.store(true);
  bcAddActive();
  Deactivate();
}

void TzvBaseServerConnection::Deactivate() {
  if (!bscIsCallback.load()) return;
  TzvBaseRemoteTransport* rt = bscRemoteTransport.load();
  if (rt != nullptr) rt->brtAddCallbackConnection(this);
  bcReleaseActive();
}

// ---- registration: idle callback connections ------------------------------------------------------------------------

void TzvBaseRemoteTransport::brtAddCallbackConnection(TzvBaseServerConnection* aConnection) {
  {
    TzvPadlockGuard guard(brtListLock);
    // A connection that left meanwhile (closed, detached) is not listed again: nothing would take it out.
    if (std::find(brtConnections.begin(), brtConnections.end(), aConnection) == brtConnections.end()) return;
    brtSupportsCallbacks.store(true);
    if (std::find(brtCallbacks.begin(), brtCallbacks.end(), aConnection) == brtCallbacks.end())
      brtCallbacks.push_back(aConnection);
  }
  zvplSetEvent(brtCallbackEvent);
}

int32_t TzvBaseRemoteTransport::CallbackConnectionCount() {
  TzvPadlockGuard guard(brtListLock);
  return static_cast<int32_t>(brtCallbacks.size());
}

TzvBaseServerConnection* TzvBaseRemoteTransport::brtTakeCallbackConnection(uint32_t aTimeOut) {
  const auto closing = [this] {
    return brtDestroying.load() != 0 || brtFailed.load() != 0 || brtFreeing.load() != 0;
  };
  const int32_t waiting = brtWaitingForCallbacks.fetch_add(1) + 1;
  struct TLeave {
    std::atomic<int32_t>& fCount;
    ~TLeave() { fCount.fetch_sub(1); }
  } leave{brtWaitingForCallbacks};
  // The deadline: the request's own time-out, else the transport's; both 0 wait until the registration ends.
  const uint32_t limit = aTimeOut != 0 ? aTimeOut : brtTransport->Timeout();
  const uint64_t deadline = limit != 0 ? zvGetTickCount64() + limit : UINT64_MAX;
  for (bool first = true;; first = false) {
    if (closing()) zvptRaiseClosing(brtTransport, brtCallbackEvent);
    {
      TzvPadlockGuard guard(brtListLock);
      while (!brtCallbacks.empty()) {
        TzvBaseServerConnection* c = brtCallbacks.back();
        brtCallbacks.pop_back();
        if (c->bcTryAddActive()) return c;
        // A connection already going is dropped from the list here; its release detaches it.
      }
    }
    if (first && static_cast<uint32_t>(waiting) > brtTransport->MaxPendingCallbacks())
      throw EzvPooledTransportException(brtTransport, u"More than %d threads wait for a callback connection",
                                        {int64_t(brtTransport->MaxPendingCallbacks())}, zvrcLostCommunication);
    uint32_t wait = aTimeOut != 0 ? aTimeOut : 1000;
    if (brtIsLost.load()) {
      if (closing()) zvptRaiseClosing(brtTransport, brtCallbackEvent);
      wait = 1;
    }
    const uint64_t now = zvGetTickCount64();
    if (now >= deadline)
      throw EzvPooledTransportException(brtTransport, u"No callback connection became free within %d ms",
                                        {int64_t(limit)}, zvrcLostCommunication);
    if (deadline - now < wait) wait = static_cast<uint32_t>(deadline - now);
    zvplWaitForEvent(brtCallbackEvent, wait);
  }
}

void TzvBaseRemoteTransport::Request(TzvTransportID aTransportField, TzvSessionID aSessionID,
                                     TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                     const void* aRequestData, int32_t aRequestDataLen,
                                     TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  TzvBasePooledTransport* t = brtTransport;
  if (!brtSupportsCallbacks.load()) {
    t->btDoCallBack(aReplyCallback, aMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie, 0);
    return;
  }
  TzvBaseServerConnection* c = nullptr;
  try {
    c = brtTakeCallbackConnection(aTimeOut);
  } catch (...) {
    t->btDoCallBack(aReplyCallback, aMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie, 0);
    return;
  }
  try {
    TzvCompressedBody body;
    zvCompressBody(t->CompressType(), t->CompressLimit(), aRequestData, aRequestDataLen, body);
    c->bscReadTimeout.store(aTimeOut);
    c->Transact(aTransportField, aSessionID, aThreadPriority, aMsgID, zvmtRequest,
                body.cbUncompressedSize != 0 ? t->CompressType() : 0, body.cbUncompressedSize, body.cbData,
                body.cbLength, aReplyCallback, aReplyCookie);
  } catch (...) {
    // The stream cannot be trusted any more: the connection is closed and dropped.
    try {
      c->ForceDisconnect();
    } catch (...) {
    }
    c->bcReleaseActive();
    t->btDoCallBack(aReplyCallback, aMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie, 0);
    return;
  }
  c->Deactivate();
}

void TzvBaseRemoteTransport::Post(TzvTransportID aTransportField, TzvSessionID aSessionID,
                                  TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                  const void* aRequestData, int32_t aRequestDataLen) {
  if (!brtSupportsCallbacks.load()) return;
  TzvBasePooledTransport* t = brtTransport;
  TzvBaseServerConnection* c = nullptr;
  try {
    c = brtTakeCallbackConnection(aTimeOut);
  } catch (...) {
    return;
  }
  try {
    TzvCompressedBody body;
    zvCompressBody(t->CompressType(), t->CompressLimit(), aRequestData, aRequestDataLen, body);
    t->WriteMessage(c, aTransportField, aSessionID, aThreadPriority, aMsgID, zvmtPost, 0,
                    body.cbUncompressedSize != 0 ? t->CompressType() : 0, body.cbUncompressedSize, body.cbData,
                    body.cbLength);
  } catch (...) {
    try {
      c->ForceDisconnect();
    } catch (...) {
    }
    c->bcReleaseActive();
    return;
  }
  c->Deactivate();
}

void TzvBaseRemoteTransport::TerminateConnection(TzvSessionID aSessionID, uint32_t aTimeOut) {
  if (!brtSupportsCallbacks.load()) return;
  TzvBaseServerConnection* c = nullptr;
  try {
    c = brtTakeCallbackConnection(aTimeOut);
  } catch (...) {
    return;
  }
  try {
    brtTransport->WriteMessage(c, 0xFFFFFFFFu, aSessionID, 0, 0, zvmtTerminateConnection, 0, 0, 0, nullptr, 0);
  } catch (...) {
    try {
      c->ForceDisconnect();
    } catch (...) {
    }
    c->bcReleaseActive();
    return;
  }
  c->Deactivate();
}

// ---- transport: type 30 and the listen-mode operations --------------------------------------------------------------

void TzvBasePooledTransport::btCallbackConnection(TzvBaseServerConnection* aConnection, const TzvBaseHeader& aHeader) {
  TzvBaseRemoteTransport* rt = nullptr;
  TzvResult code = TzvBaseRemoteTransport::LookupByID(aHeader.bhTransportID, rt);
  // The header must name the registration of the connection it came on: a peer must not hand its connection to
  // another client's registration.
  if (code == 0 && aConnection->bscRemoteTransport.load() != rt) code = zvrcInvalidParameter;
  if (code != 0) {
    if (rt != nullptr) rt->Unlock();
    WriteMessage(aConnection, aHeader.bhTransportID, aHeader.bhSessionID, aHeader.bhThreadPriority, aHeader.bhMsgID,
                 zvmtCallbackConnectionReply, code, 0, 0, nullptr, 0);
    return;
  }
  struct TUnlock {
    TzvBaseRemoteTransport* r;
    ~TUnlock() { r->Unlock(); }
  } unlock{rt};
  // From here on completions no longer read the connection; the answer goes out before the connection becomes
  // idle, so no server request can reach the client ahead of it.
  aConnection->bscIsCallback.store(true);
  if (btSupportsCallbackConnection())
    WriteMessage(aConnection, aHeader.bhTransportID, 0, aHeader.bhThreadPriority, aHeader.bhMsgID,
                 zvmtCallbackConnectionReply, 0, 0, 0, nullptr, 0);
  aConnection->SetAsCallback();
}

TzvResult TzvBasePooledTransport::btRequestToClient(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                                    TzvThreadPriority aThreadPriority, TzvMsgID aMsgID,
                                                    uint32_t aTimeOut, const void* aRequestData,
                                                    int32_t aRequestDataLen, TzvReplyCallback aReplyCallback,
                                                    void* aReplyCookie) {
  TzvBaseRemoteTransport* rt = nullptr;
  TzvTransportID field = 0;
  TzvSessionID handle = 0;
  TzvResult code;
  if (aTransportID == 0) {
    // A callback of the client's own session: the engine session id names the record.
    TzvTransportID owner = 0;
    {
      TzvptCallbackPortalRead portal(btRemoteSessionsPortal);
      auto it = btRemoteSessions.find(aSessionID);
      if (it != btRemoteSessions.end() && it->second->brsRemoteTransport != nullptr &&
          it->second->brsFreeing.load() == 0) {
        owner = it->second->brsRemoteTransport->Handle();
        handle = it->second->Handle();
      }
    }
    code = owner != 0 ? TzvBaseRemoteTransport::LookupByID(owner, rt) : zvrcInvalidHandle;
  } else {
    // A session the server opened at the client: the client's handle travels with 0xFFFFFFFF.
    field = 0xFFFFFFFFu;
    handle = aSessionID;
    code = TzvBaseRemoteTransport::LookupByID(aTransportID, rt);
  }
  if (code != 0) return code; // no registration: the caller is not called back
  struct TUnlock {
    TzvBaseRemoteTransport* r;
    ~TUnlock() { r->Unlock(); }
  } unlock{rt};
  rt->Request(field, handle, aThreadPriority, aMsgID, aTimeOut, aRequestData, aRequestDataLen, aReplyCallback,
              aReplyCookie);
  return 0;
}

TzvResult TzvBasePooledTransport::btPostToClient(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                                 TzvThreadPriority aThreadPriority, TzvMsgID aMsgID,
                                                 uint32_t aTimeOut, const void* aRequestData,
                                                 int32_t aRequestDataLen) {
  TzvBaseRemoteTransport* rt = nullptr;
  TzvTransportID field = 0;
  TzvSessionID handle = 0;
  TzvResult code;
  if (aTransportID == 0) {
    TzvTransportID owner = 0;
    {
      TzvptCallbackPortalRead portal(btRemoteSessionsPortal);
      auto it = btRemoteSessions.find(aSessionID);
      if (it != btRemoteSessions.end() && it->second->brsRemoteTransport != nullptr &&
          it->second->brsFreeing.load() == 0) {
        owner = it->second->brsRemoteTransport->Handle();
        handle = it->second->Handle();
      }
    }
    code = owner != 0 ? TzvBaseRemoteTransport::LookupByID(owner, rt) : zvrcInvalidHandle;
  } else {
    field = 0xFFFFFFFFu;
    handle = aSessionID;
    code = TzvBaseRemoteTransport::LookupByID(aTransportID, rt);
  }
  if (code != 0) return 0;
  rt->Post(field, handle, aThreadPriority, aMsgID, aTimeOut, aRequestData, aRequestDataLen);
  rt->Unlock();
  return 0;
}

TzvResult TzvBasePooledTransport::btTerminateAtClient(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                                      uint32_t aTimeOut) {
  TzvBaseRemoteTransport* rt = nullptr;
  if (TzvBaseRemoteTransport::LookupByID(aTransportID, rt) != 0) return 0;
  try {
    rt->TerminateConnection(aSessionID, aTimeOut);
  } catch (...) {
  }
  rt->Unlock();
  return 0;
}
