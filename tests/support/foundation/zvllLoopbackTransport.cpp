/*
 * Passes messages between two transports in one process. Request packs header and payload into one
 * buffer and has a new thread run ServeRequest on the peer, which decodes them and dispatches the
 * message. The handler's answer comes back through btReply, which finds the waiting client in a
 * thread-local context, so it works just on a thread that is inside ServeRequest. Request joins
 * that thread, which makes the whole exchange synchronous for the sender. Log entries are
 * collected under a lock, and waits are noted and can move a shared test clock instead of
 * blocking.
 */
#include "zvllLoopbackTransport.h"

#include <cstring>
#include <exception>
#include <thread>

#include "zvllConvertException.h"
#include "zvllTickCount.h"

ZV_DEFINE_CLASSINFO(TzvLoopbackLog, TzvComponentClassInfo,
                    (u"TzvLoopbackLog", &TzvBaseLog::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvLoopbackCommandHandler, TzvComponentClassInfo,
                    (u"TzvLoopbackCommandHandler", &TzvBaseCommandHandler::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvLoopbackTransport, TzvComponentClassInfo,
                    (u"TzvLoopbackTransport", &TzvBaseDirectTransport::zvClassInfo, nullptr, nullptr));

// ---- log -----------------------------------------------------------------------------------------------------------

void TzvLoopbackLog::WriteBlock(const TzvString& S, const void*, int32_t, int32_t aMsgNumber, TzvLogPriority aPriority,
                                const TzvString& aCategory, TDateTime, int32_t) {
  std::lock_guard<std::mutex> lock(fLock);
  fEntries.push_back({S, aMsgNumber, aPriority, aCategory, false});
}

void TzvLoopbackLog::WriteString(const TzvString& aMsg, int32_t aMsgNumber, TzvLogPriority aPriority,
                                 const TzvString& aCategory, TDateTime, int32_t) {
  std::lock_guard<std::mutex> lock(fLock);
  fEntries.push_back({aMsg, aMsgNumber, aPriority, aCategory, false});
}

void TzvLoopbackLog::WriteString(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs,
                                 int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory, TDateTime,
                                 int32_t) {
  // Formatted before the lock is taken: a format that throws leaves no entry, and other writers do
  // not wait for it.
  TzvString text = zvFormat(aMsg, aArgs);
  std::lock_guard<std::mutex> lock(fLock);
  fEntries.push_back({text, aMsgNumber, aPriority, aCategory, false});
}

void TzvLoopbackLog::WriteStrings(const TzvStringList& Msgs, int32_t aMsgNumber, TzvLogPriority aPriority,
                                  const TzvString& aCategory, TDateTime, int32_t) {
  std::lock_guard<std::mutex> lock(fLock);
  fEntries.push_back({Msgs.Text(), aMsgNumber, aPriority, aCategory, true});
}

std::vector<TzvLoopbackLog::TEntry> TzvLoopbackLog::Entries() {
  // Returns a copy taken under the lock, so a test can walk it while other threads go on logging.
  std::lock_guard<std::mutex> lock(fLock);
  return fEntries;
}

// ---- test clock ----------------------------------------------------------------------------------------------------

std::atomic<uint64_t> TzvLoopbackTransport::TestClock{0};

namespace {

uint64_t ReadTestClock() noexcept {
  return TzvLoopbackTransport::TestClock.load();
}

// One search: counts its Stop calls.
class TzvLoopbackBroadcast : public TzvInterfacedObject, public IzvActiveBroadcast {
public:
  explicit TzvLoopbackBroadcast(std::atomic<int32_t>* aStops) : fStops(aStops) {}
  void Suspend() override {}
  void Resume() override {}
  void Stop() override { ++*fStops; }

private:
  std::atomic<int32_t>* fStops;
};

} // namespace

void TzvLoopbackTransport::InstallTestClock(uint64_t aStart) {
  // Set before the source is switched, so the new source does not hand out a value left by an
  // earlier test.
  TestClock = aStart;
  zvSetTickCountSource(&ReadTestClock);
}

void TzvLoopbackTransport::RemoveTestClock() {
  zvSetTickCountSource(nullptr);
}

// ---- the transport -------------------------------------------------------------------------------------------------

// The request a worker thread serves.
struct TzvLoopbackTransport::TRequestContext {
  TzvLoopbackTransport* Client;
  TzvReplyCallback Callback;
  void* Cookie;
  TzvSessionID SessionID;
  // Set by btReply and read by ServeRequest to decide whether a fallback reply is still owed.
  bool Replied;
};

namespace {
// One pointer per thread keeps workers that serve the same peer at once from answering each
// other's client.
thread_local TzvLoopbackTransport::TRequestContext* tlRequest = nullptr;
}

TzvLoopbackTransport::TzvLoopbackTransport(TzvComponent* aOwner) : TzvBaseDirectTransport(aOwner) {}

TzvRef<IzvActiveBroadcast> TzvLoopbackTransport::BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t) {
  if (BroadcastFails) throw Exception(u"search failed");
  for (const TzvString& name : AdvertisedNames) {
    TzvRef<IzvBroadcastReply> reply = zvNew<TzvBroadcastReply>(this, name, 0, TzvGuid{}, zvcZorvaneVersion);
    // Delivered before the search object is returned, so the handler runs while the caller has
    // nothing to stop yet.
    aHandler->BroadcastReply(reply.Get());
  }
  return zvNew<TzvLoopbackBroadcast>(&BroadcastStops);
}

TzvResult TzvLoopbackTransport::EstablishConnection(TzvTransportID, const TzvString& aUserName,
                                                    const TzvString& aPassword, uint32_t aTimeOut,
                                                    int32_t aClientVersion, int32_t& aServerVersion,
                                                    TzvSessionID& aSessionID) {
  if (Peer == nullptr) return zvrcCannotConnect;
  return Peer->btAddSession(aUserName, aPassword, u"127.0.0.1", aTimeOut, aClientVersion, aSessionID, aServerVersion);
}

TzvResult TzvLoopbackTransport::TerminateConnection(TzvTransportID, TzvSessionID aSessionID, uint32_t) {
  if (Peer == nullptr) return zvrcCannotConnect;
  return Peer->btRemoveSession(aSessionID);
}

TzvResult TzvLoopbackTransport::Request(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                        TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t,
                                        const void* aRequestData, int32_t aRequestDataLen,
                                        TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  if (Peer == nullptr) return zvrcCannotConnect;
  // A null pointer or a length of zero or less counts as no payload, so the buffer is never
  // shorter than the header.
  const int32_t len = aRequestData != nullptr && aRequestDataLen > 0 ? aRequestDataLen : 0;
  // The message as it would go on the wire: header, then the payload.
  std::vector<uint8_t> wire(static_cast<size_t>(zvBaseHeaderSize + len));
  TzvBaseHeader header;
  header.bhTransportID = aTransportID;
  header.bhSessionID = aSessionID;
  header.bhVersion = 1;
  header.bhThreadPriority = ClampThreadPriority(aThreadPriority);
  header.bhMsgID = aMsgID;
  // With the 32-byte header, 10 bytes of payload give bhLength 42 and bhUncompressedSize 10.
  header.bhLength = static_cast<uint32_t>(wire.size());
  header.bhParts = 1;
  header.bhUncompressedSize = static_cast<uint32_t>(len);
  zvEncodeBaseHeader(header, wire.data());
  if (len > 0) std::memcpy(wire.data() + zvBaseHeaderSize, aRequestData, static_cast<size_t>(len));
  Write(nullptr, aTransportID, aSessionID, header.bhThreadPriority, aMsgID, 1, 0, 0, 0, wire.data() + zvBaseHeaderSize,
        len);
  TzvLoopbackTransport* server = Peer;
  const int32_t version = ClientVersion;
  // The buffer is captured by reference, which holds only because the join below keeps this frame
  // alive until the worker ends.
  std::thread worker([server, this, &wire, aReplyCallback, aReplyCookie, version] {
    server->ServeRequest(this, wire, aReplyCallback, aReplyCookie, version);
  });
  // The sender waits here while the handler and callback run, so a lock it holds that the worker
  // needs would deadlock.
  worker.join();
  // Says only that the request was carried; the handler's result code reaches the sender through
  // the callback.
  return 0;
}

TzvResult TzvLoopbackTransport::Post(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                     TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, const void* aRequestData,
                                     int32_t aRequestDataLen, uint32_t aTimeOut) {
  // Goes through Request, so it too blocks until the peer is done; the reply is still made but
  // there is no callback to take it.
  return Request(aTransportID, aSessionID, aThreadPriority, aMsgID, aTimeOut, aRequestData, aRequestDataLen, nullptr,
                 nullptr);
}

void TzvLoopbackTransport::ServeRequest(TzvLoopbackTransport* aClient, const std::vector<uint8_t>& aWire,
                                        TzvReplyCallback aCallback, void* aCookie, int32_t aVersion) {
  TRequestContext context{aClient, aCallback, aCookie, 0, false};
  TzvMsgID msgID = 0;
  try {
    const TzvBaseHeader header = zvDecodeBaseHeader(aWire.data(), static_cast<intptr_t>(aWire.size()));
    msgID = header.bhMsgID;
    context.SessionID = header.bhSessionID;
    TzvDataMessage message;
    message.dmMsg = header.bhMsgID;
    message.dmSource = this;
    message.dmSessionID = header.bhSessionID;
    message.dmData = aWire.size() > static_cast<size_t>(zvBaseHeaderSize) ? aWire.data() + zvBaseHeaderSize : nullptr;
    message.dmDataLen = static_cast<intptr_t>(aWire.size()) - zvBaseHeaderSize;
    // Published once the header has been decoded; a decode failure goes straight to the outer
    // catch, where no reply is sent.
    tlRequest = &context;
    btSetCurrentTransport();
    zvSetCurrentThreadZvVersion(aVersion);
    btDoCallBack(nullptr, message.dmMsg, 0, message.dmData, static_cast<int32_t>(message.dmDataLen), nullptr, 0);
    try {
      btProcessMessage(&message);
      WorkerVersionSeen = zvGetCurrentThreadZvVersion();
    } catch (...) {
      const TzvResult code = ConvertException(std::current_exception(), nullptr, nullptr, aVersion);
      // A handler that replied and then threw keeps its first reply, and the converted code is
      // dropped.
      if (!context.Replied) btReply(msgID, static_cast<uint32_t>(code), nullptr, 0);
    }
    // Replied is still false here only when the handler returned normally without answering, since
    // the catch above has already replied.
    if (!context.Replied) btReply(msgID, static_cast<uint32_t>(zvrcMessageUnrecognized), nullptr, 0);
  } catch (...) {
    // A transport failure while answering: the client gets nothing, as with a broken connection.
  }
  // The outer catch swallows everything, so this cleanup runs on failures too; tlRequest must not
  // outlive the context, which is on this stack frame.
  zvSetCurrentThreadZvVersion(0);
  ClearCurrentTransport();
  tlRequest = nullptr;
  WorkerStateClearedAfter = CurrentTransport() == nullptr;
}

void TzvLoopbackTransport::btReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                   int32_t aReplyDataLen) {
  TzvBaseDirectTransport::btReply(aMsgID, aErrorCode, aReplyData, aReplyDataLen);
  TRequestContext* context = tlRequest;
  if (context == nullptr) throw EzvTransportException(this, TzvString(u"No request is being served"));
  Write(nullptr, 0, context->SessionID, 0, aMsgID, 2, aErrorCode, 0, 0, aReplyData, aReplyDataLen);
  // Marked before the callback runs: if the callback throws, ServeRequest must not send a second
  // reply.
  context->Replied = true;
  context->Client->btDoCallBack(context->Callback, aMsgID, aErrorCode, aReplyData, aReplyDataLen, context->Cookie, 0);
}

void TzvLoopbackTransport::RecordWait(uint32_t aMilliseconds) {
  std::lock_guard<std::mutex> lock(fWaitLock);
  Waits.push_back(aMilliseconds);
  // The clock is static, so waits of different transports add up: from 1000, waits of 100 and 250
  // leave it at 1350.
  if (SleepAdvancesClock) TestClock += aMilliseconds;
}

bool TzvLoopbackTransport::Sleep(uint32_t aTimeOut) {
  RecordWait(aTimeOut);
  return true;
}

void TzvLoopbackTransport::btSystemSleep(uint32_t aMilliseconds) {
  RecordWait(aMilliseconds);
}
