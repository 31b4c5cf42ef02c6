/*
 * Lets code on the server send requests and posts back to the client of a session. The remote
 * callback keeps handles instead of pointers and looks both records up for each call, so it may
 * outlive them: once Disconnect has zeroed the handles, requests end with lost communication. The
 * local one forwards to its transport with its session handle. Direct requests of both go through
 * one helper that turns the reply callback into a return value. A session record creates its
 * callback on first use, and brsDropCallback disconnects and releases it.
 */
#include "zvptSessionCallback.h"

#include <utility>

#include "zvllConst.h"
#include "zvllTickCount.h"

// ---- the reply slot -------------------------------------------------------------------------------------------------

TzvResult zvSessionRequestDirect(IzvSessionCallback& aCallback, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID,
                                 uint32_t aTimeOut, const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                 uint32_t* aReplyLen, uint8_t aReplyType) {
  // This length and the slot live on the stack, so the reply callback must have run by the time
  // Request returns; a later call would write to a dead frame.
  int32_t replyLen = 0;
  TzvDirectReplyCookie slot;
  slot.drcMsgID = aMsgID;
  slot.drcErrorCode = zvrcNotApplicable; // stays when no reply comes
  slot.drcReply = aReply;
  slot.drcReplyLen = &replyLen;
  // 0 and 1 pass through, each other type becomes 2 (a 7, for example).
  slot.drcReplyMode = aReplyType == 0 ? 0 : aReplyType == 1 ? 1 : 2;
  // The return value of Request is not used, as the outcome travels through the slot;
  // TzvRemoteSessionCallback::Request calls the callback for a failed Lookup too, so that case
  // takes the same path.
  aCallback.Request(aThreadPriority, aMsgID, aTimeOut, aRequestData, static_cast<int32_t>(aRequestDataLen),
                    &TzvBaseTransport::TransportRequestDirectCallback, &slot);
  // The slot reports a signed length; a negative one is answered as 0. A caller that does not need
  // the length may pass null.
  if (aReplyLen != nullptr) *aReplyLen = replyLen > 0 ? static_cast<uint32_t>(replyLen) : 0;
  return static_cast<TzvResult>(slot.drcErrorCode);
}

// ---- TzvRemoteSessionCallback ---------------------------------------------------------------------------------------

TzvRemoteSessionCallback::TzvRemoteSessionCallback(TzvTransportID aTransport, TzvSessionID aSession,
                                                   TzvSessionID aSessionID)
    : rscTransport(aTransport), rscSession(aSession), rscSessionID(aSessionID), rscTickCount(zvGetTickCount()) {}

TzvRemoteSessionCallback::~TzvRemoteSessionCallback() {
  std::map<TzvString, TzvRef<IzvInterface>, TNameLess> data;
  {
    TzvPadlockGuard guard(rscLock);
    data.swap(rscData);
  }
  data.clear(); // the store's references go outside the lock
  if (TzvSessionNotifications* n = rscNotifications.exchange(nullptr)) n->Free();
}

// On 0 both records come back locked and the caller must unlock them; on failure nothing stays
// locked and aRemoteTransport is null. The session is looked up within the transport found, so the
// transport has to come first.
TzvResult TzvRemoteSessionCallback::Lookup(TzvBaseRemoteTransport*& aRemoteTransport,
                                           TzvBaseRemoteSession*& aSession) {
  aRemoteTransport = nullptr;
  aSession = nullptr;
  const TzvTransportID transport = rscTransport.load();
  const TzvSessionID session = rscSession.load();
  // Handles of 0 come from Disconnect, or from brsCreateCallback for a record without a transport.
  if (transport == 0 || session == 0) return zvrcLostCommunication;
  if (TzvBaseRemoteTransport::LookupByID(transport, aRemoteTransport) != 0) return zvrcLostCommunication;
  if (TzvBaseRemoteSession::LookupByID(aRemoteTransport, session, aSession) != 0) {
    aRemoteTransport->Unlock();
    aRemoteTransport = nullptr;
    return zvrcLostCommunication;
  }
  return 0;
}

namespace {
// Unlocks what a session callback's lookup locked.
struct TzvscLookupUnlock {
  TzvBaseRemoteTransport* fTransport;
  TzvBaseRemoteSession* fSession;
  // Releases in the reverse order of Lookup, also when the call made in between raises.
  ~TzvscLookupUnlock() {
    if (fSession != nullptr) fSession->Unlock();
    if (fTransport != nullptr) fTransport->Unlock();
  }
};
} // namespace

TzvResult TzvRemoteSessionCallback::Request(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                            const void* aRequestData, int32_t aRequestDataLen,
                                            TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  TzvBaseRemoteTransport* rt = nullptr;
  TzvBaseRemoteSession* session = nullptr;
  if (Lookup(rt, session) != 0) {
    // The callback is told of the failure as well as the caller, because a caller such as
    // zvSessionRequestDirect looks only at what the callback delivers.
    if (aReplyCallback != nullptr) aReplyCallback(aMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie);
    return zvrcLostCommunication;
  }
  TzvscLookupUnlock unlock{rt, session};
  rt->brtSessionRequest(session, aThreadPriority, aMsgID, aTimeOut, aRequestData, aRequestDataLen, aReplyCallback,
                        aReplyCookie);
  return 0;
}

TzvResult TzvRemoteSessionCallback::Post(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                         const void* aRequestData, int32_t aRequestDataLen) {
  TzvBaseRemoteTransport* rt = nullptr;
  TzvBaseRemoteSession* session = nullptr;
  // A post has no reply callback to carry an error, so one for a session that is gone is dropped
  // and the answer is still 0.
  if (Lookup(rt, session) != 0) return 0;
  TzvscLookupUnlock unlock{rt, session};
  rt->brtSessionPost(session, aThreadPriority, aMsgID, aTimeOut, aRequestData, aRequestDataLen);
  return 0;
}

TzvResult TzvRemoteSessionCallback::ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID,
                                                         uint32_t aTimeout, const void* aRequestData,
                                                         uint32_t aRequestDataLen, void* aReply, uint32_t* aReplyLen,
                                                         uint8_t aReplyType, uint32_t& aExtra) {
  aExtra = 0;
  return zvSessionRequestDirect(*this, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen, aReply,
                                aReplyLen, aReplyType);
}

TzvResult TzvRemoteSessionCallback::ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID,
                                                         uint32_t aTimeout, const void* aRequestData,
                                                         uint32_t aRequestDataLen, void* aReply, uint32_t* aReplyLen,
                                                         uint8_t aReplyType) {
  return zvSessionRequestDirect(*this, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen, aReply,
                                aReplyLen, aReplyType);
}

void TzvRemoteSessionCallback::ProcessPost(TzvObject*, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID,
                                           uint32_t aTimeout, const void* aRequestData, uint32_t aRequestDataLen) {
  Post(aThreadPriority, aMsgID, aTimeout, aRequestData, static_cast<int32_t>(aRequestDataLen));
}

// The first value stored under a name wins. Storing X under a free name sets aExisting to null;
// storing Y under it afterwards leaves X in place and returns X in aExisting. To replace a value,
// the caller must take the old one out with TakeValue first.
void TzvRemoteSessionCallback::StoreValue(const TzvString& aName, IzvInterface* aValue,
                                          TzvRef<IzvInterface>& aExisting) {
  TzvRef<IzvInterface> value(aValue); // taken before the lock: a release inside it could re-enter the store
  // Declared after value and so destroyed before it: when the name is already in use, the lock is
  // released before value drops its reference.
  TzvPadlockGuard guard(rscLock);
  auto it = rscData.find(aName);
  if (it != rscData.end()) {
    aExisting = it->second;
    return;
  }
  aExisting = nullptr;
  rscData.emplace(aName, std::move(value));
}

TzvRef<IzvInterface> TzvRemoteSessionCallback::TakeValue(const TzvString& aName) {
  TzvRef<IzvInterface> taken;
  TzvPadlockGuard guard(rscLock);
  auto it = rscData.find(aName);
  if (it != rscData.end()) {
    taken = std::move(it->second); // the store's reference goes to the caller
    // The entry has given its reference away by the move, so erasing it under the lock releases no
    // object.
    rscData.erase(it);
  }
  return taken;
}

// The returned reference is copied under the lock, so a TakeValue on another thread cannot take
// the value away between the search and the copy.
TzvRef<IzvInterface> TzvRemoteSessionCallback::GetValue(const TzvString& aName) {
  TzvPadlockGuard guard(rscLock);
  auto it = rscData.find(aName);
  return it != rscData.end() ? it->second : TzvRef<IzvInterface>();
}

// Creates the notifications on first use without a lock. Two threads may both find null and build
// one; the exchange lets one through, and for the other it loads the published pointer into n, so
// that thread frees its own object and returns n. Callers thus share one object.
TzvSessionNotifications* TzvRemoteSessionCallback::Notifications() {
  TzvSessionNotifications* n = rscNotifications.load(std::memory_order_acquire);
  if (n != nullptr) return n;
  TzvSessionNotifications* created = zvConstruct<TzvSessionNotifications>(static_cast<IzvSessionInfo*>(this));
  if (rscNotifications.compare_exchange_strong(n, created, std::memory_order_acq_rel)) return created;
  created->Free(); // another thread published first
  return n;
}

TzvNotifierID TzvRemoteSessionCallback::AddNotifier(IzvSessionNotifier* aNotifier) {
  return Notifications()->AddNotifier(aNotifier);
}

void TzvRemoteSessionCallback::RemoveNotifier(const TzvNotifierID& aID) {
  Notifications()->RemoveNotifier(aID);
}

// The handles are zeroed before the notifiers are told, so a notifier that sends a request from
// there already gets lost communication. Stored values stay until they are taken or the callback
// is destroyed.
void TzvRemoteSessionCallback::Disconnect() {
  TzvRef<IzvInterface> self(static_cast<IzvSessionInfo*>(this)); // alive while the notifiers run
  rscTransport.store(0);
  rscSession.store(0);
  if (TzvSessionNotifications* n = rscNotifications.load(std::memory_order_acquire)) n->Disconnected();
}

// ---- TzvLocalSessionCallback ----------------------------------------------------------------------------------------

TzvLocalSessionCallback::TzvLocalSessionCallback(TzvBaseTransport* aTransport, TzvSessionID aSession)
    : lscTransport(aTransport), lscSession(aSession) {}

TzvResult TzvLocalSessionCallback::Request(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                           const void* aRequestData, int32_t aRequestDataLen,
                                           TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  return lscTransport->Request(0, lscSession, aThreadPriority, aMsgID, aTimeOut, aRequestData, aRequestDataLen,
                               aReplyCallback, aReplyCookie);
}

TzvResult TzvLocalSessionCallback::Post(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                        const void* aRequestData, int32_t aRequestDataLen) {
  // This Post takes the time-out third, the transport's takes it last.
  return lscTransport->Post(0, lscSession, aThreadPriority, aMsgID, aRequestData, aRequestDataLen, aTimeOut);
}

TzvResult TzvLocalSessionCallback::ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID,
                                                        uint32_t aTimeout, const void* aRequestData,
                                                        uint32_t aRequestDataLen, void* aReply, uint32_t* aReplyLen,
                                                        uint8_t aReplyType, uint32_t& aExtra) {
  aExtra = 0;
  return zvSessionRequestDirect(*this, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen, aReply,
                                aReplyLen, aReplyType);
}

TzvResult TzvLocalSessionCallback::ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID,
                                                        uint32_t aTimeout, const void* aRequestData,
                                                        uint32_t aRequestDataLen, void* aReply, uint32_t* aReplyLen,
                                                        uint8_t aReplyType) {
  return zvSessionRequestDirect(*this, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen, aReply,
                                aReplyLen, aReplyType);
}

void TzvLocalSessionCallback::ProcessPost(TzvObject*, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID,
                                          uint32_t aTimeout, const void* aRequestData, uint32_t aRequestDataLen) {
  Post(aThreadPriority, aMsgID, aTimeout, aRequestData, static_cast<int32_t>(aRequestDataLen));
}

// ---- the records' side ----------------------------------------------------------------------------------------------

TzvRemoteSessionCallback* TzvBaseRemoteSession::brsCreateCallback() {
  // A record without a remote transport gives handle 0, with which each Lookup fails. The new
  // object's first reference belongs to the caller, which has to Adopt it.
  return new TzvRemoteSessionCallback(brsRemoteTransport != nullptr ? brsRemoteTransport->Handle() : 0, Handle(),
                                      brsSessionID);
}

TzvRef<IzvSessionCallback> TzvBaseRemoteSession::GetSessionCallback() {
  TzvPadlockGuard guard(brsCallbackLock);
  // Tested under the lock that brsDropCallback takes: as long as one of the flags is set before
  // the drop, no new callback can appear after it.
  if (brsDestroying.load() != 0 || brsFailed.load() != 0) return nullptr;
  if (!brsCallback) brsCallback = TzvRef<IzvInternalSessionCallback>::Adopt(brsCreateCallback());
  return TzvRef<IzvSessionCallback>(brsCallback);
}

// Disconnect runs outside the lock because its notifiers may call GetSessionCallback, which takes
// that lock. Others may still hold a reference; the object then lives on, but its requests fail in
// Lookup.
void TzvBaseRemoteSession::brsDropCallback() noexcept {
  TzvRef<IzvInternalSessionCallback> callback;
  {
    TzvPadlockGuard guard(brsCallbackLock);
    callback.Swap(brsCallback);
  }
  if (!callback) return;
  try {
    callback->Disconnect();
    // Released inside the try, so that an exception from the release cannot leave this noexcept
    // function either.
    callback = nullptr;
  } catch (...) {
  }
}

void TzvBaseRemoteTransport::brtSessionRequest(TzvBaseRemoteSession* aSession, TzvThreadPriority aThreadPriority,
                                               TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData,
                                               int32_t aRequestDataLen, TzvReplyCallback aReplyCallback,
                                               void* aReplyCookie) {
  // A callback of the client's own session: transport field 0 and the session handle the client holds.
  Request(0, aSession->Handle(), aThreadPriority, aMsgID, aTimeOut, aRequestData, aRequestDataLen, aReplyCallback,
          aReplyCookie);
}

void TzvBaseRemoteTransport::brtSessionPost(TzvBaseRemoteSession* aSession, TzvThreadPriority aThreadPriority,
                                            TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData,
                                            int32_t aRequestDataLen) {
  Post(0, aSession->Handle(), aThreadPriority, aMsgID, aTimeOut, aRequestData, aRequestDataLen);
}

TzvRef<IzvSessionCallback> TzvBasePooledTransport::btCreateLocalSessionCallback(TzvSessionID aSessionID) {
  // Makes a new object with each call; unlike GetSessionCallback, nothing is kept for the next
  // one.
  return zvNew<TzvLocalSessionCallback>(this, aSessionID);
}
