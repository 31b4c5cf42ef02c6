// Session callbacks: the objects through which code serving a session talks back to the other side.
//
// TzvRemoteSessionCallback belongs to a session record (TzvBaseRemoteSession) and is created on its first use. It
// holds handles, never pointers: every request and post looks up the registration and the session record by handle,
// keeps both locked for the call and goes through the registration (brtSessionRequest / brtSessionPost). Once the
// record fails or goes, the callback is disconnected (handles 0): requests answer 11276 at once, posts do nothing,
// while references to the callback may live on. It also keeps the session's data store (named interfaces) and its
// notifications object, created on first request and published with a compare-exchange.
//
// TzvLocalSessionCallback serves a client that answers a server's request of its own session: its requests and posts
// are ordinary requests of that session through the client transport.
//
// Both answer the synchronous request forms (IzvSessionRequests) through a reply slot: a TzvDirectReplyCookie handed
// to TransportRequestDirectCallback, preset to 10756 (nothing came back); a reply under another message id gives
// 15522.
#pragma once

#include <atomic>
#include <map>

#include "zvllSessionNotifications.h"
#include "zvptBasePooledTransport.h"

// Runs a synchronous request through aCallback's Request with a reply slot; answers the slot's result.
TzvResult zvSessionRequestDirect(IzvSessionCallback& aCallback, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID,
                                 uint32_t aTimeOut, const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                 uint32_t* aReplyLen, uint8_t aReplyType);

class TzvRemoteSessionCallback : public TzvInterfacedObject,
                                 public IzvSessionInfo,
                                 public IzvSessionRequests,
                                 public IzvSessionDataStore,
                                 public IzvInternalSessionCallback,
                                 public IzvSessionNotifications {
public:
  // aTransport: the handle of the session's registration (0 for a session without one); aSession: the handle of the
  // record; aSessionID: its engine session id.
  TzvRemoteSessionCallback(TzvTransportID aTransport, TzvSessionID aSession, TzvSessionID aSessionID);
  // Releases every stored interface, then the notifications object.
  ~TzvRemoteSessionCallback() override;

  // IzvSessionInfo
  TzvSessionID GetSessionID() override { return rscSessionID; }
  // IzvSessionRequests
  TzvResult ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                                 const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                 uint32_t* aReplyLen, uint8_t aReplyType, uint32_t& aExtra) override;
  TzvResult ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                                 const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                 uint32_t* aReplyLen, uint8_t aReplyType) override;
  void ProcessPost(TzvObject* aSource, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                   const void* aRequestData, uint32_t aRequestDataLen) override;
  // IzvSessionDataStore
  void StoreValue(const TzvString& aName, IzvInterface* aValue, TzvRef<IzvInterface>& aExisting) override;
  TzvRef<IzvInterface> TakeValue(const TzvString& aName) override;
  TzvRef<IzvInterface> GetValue(const TzvString& aName) override;
  // IzvSessionCallback
  TzvResult Request(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData,
                    int32_t aRequestDataLen, TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  TzvResult Post(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData,
                 int32_t aRequestDataLen) override;
  // IzvInternalSessionCallback: handles to 0, then the notifiers hear that the session is gone.
  void Disconnect() override;
  // IzvSessionNotifications, through the aggregated notifications object.
  TzvNotifierID AddNotifier(IzvSessionNotifier* aNotifier) override;
  void RemoveNotifier(const TzvNotifierID& aID) override;

  // The notifications object, created on first request.
  TzvSessionNotifications* Notifications();
  TzvTransportID TransportHandle() const noexcept { return rscTransport.load(); }
  TzvSessionID SessionHandle() const noexcept { return rscSession.load(); }
  uint32_t TickCount() const noexcept { return rscTickCount; }

private:
  // Looks up registration and record; 0 with both locked, else 11276.
  TzvResult Lookup(TzvBaseRemoteTransport*& aRemoteTransport, TzvBaseRemoteSession*& aSession);

  TzvPadlock rscLock;
  std::atomic<TzvTransportID> rscTransport;
  std::atomic<TzvSessionID> rscSession;
  TzvSessionID rscSessionID;
  struct TNameLess {
    bool operator()(const TzvString& a, const TzvString& b) const noexcept { return zvCompareTextAscii(a, b) < 0; }
  };
  std::map<TzvString, TzvRef<IzvInterface>, TNameLess> rscData; // under rscLock; names apart from ASCII case
  uint32_t rscTickCount;
  std::atomic<TzvSessionNotifications*> rscNotifications{nullptr};
};

class TzvLocalSessionCallback : public TzvInterfacedObject,
                                public IzvSessionInfo,
                                public IzvSessionRequests,
                                public IzvSessionCallback {
public:
  TzvLocalSessionCallback(TzvBaseTransport* aTransport, TzvSessionID aSession);

  TzvSessionID GetSessionID() override { return lscSession; }
  TzvResult ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                                 const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                 uint32_t* aReplyLen, uint8_t aReplyType, uint32_t& aExtra) override;
  TzvResult ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                                 const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                 uint32_t* aReplyLen, uint8_t aReplyType) override;
  void ProcessPost(TzvObject* aSource, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                   const void* aRequestData, uint32_t aRequestDataLen) override;
  TzvResult Request(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData,
                    int32_t aRequestDataLen, TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  TzvResult Post(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData,
                 int32_t aRequestDataLen) override;

private:
  TzvBaseTransport* lscTransport;
  TzvSessionID lscSession;
};
