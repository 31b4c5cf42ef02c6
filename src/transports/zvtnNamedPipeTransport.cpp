// TzvNamedPipeTransport: names, the part assembler, the server instances and their state machine, the accepting
// thread, start and stop. The client connection is in zvtnNamedPipeTransportClient.cpp.
#include "zvtnNamedPipeTransport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "zvllConst.h"
#include "zvllHomeFolder.h"
#include "zvllOSError.h"
#include "zvllSysUtils.h"
#include "zvtnNamedPipeDiscovery.h"
#include "platform/zvplCompletionQueue.h"
#include "platform/zvplLocalSocket.h"
#include "zvtlLocalSocketListener.h"

namespace {

// Implements the server side of a transport over local message sockets, with a socket path built
// from port and server name. An accept thread hands new sockets to waiting connection instances,
// or queues them until an instance waits. Each instance is a state machine driven by completions
// on the transport's queue: it waits for a client, receives parts, assembles a message, dispatches
// it, reads again, and is recycled for the next client. Workers keep at least one instance waiting
// while the server runs. Starting locks and binds the path before the accept thread runs; stopping
// clears the started flag first and then releases those resources.
TzvObject* zvtnCreateNamedPipeTransport(TzvObject* aOwner) {
  return new TzvNamedPipeTransport(dynamic_cast<TzvComponent*>(aOwner));
}

// Longest single poll in DoWrite and ReceivePart, so a handle closed by another thread is noticed
// after at most about this time.
constexpr int zvtnPollSliceMs = 250;
// Sockets accepted while no instance waits are kept up to this many; more are closed.
constexpr size_t zvtnMaxEarlySockets = 64;

// Strips every character up to and including the space at both ends, so tabs and line breaks go
// too. A text of nothing else becomes empty.
TzvString zvtnTrim(const TzvString& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= u' ')
    ++b;
  while (e > b && aText[e - 1] <= u' ')
    --e;
  return aText.substr(b, e - b);
}

// Changes the letters A to Z only, so the result does not depend on a locale.
TzvString zvtnLower(const TzvString& aText) {
  TzvString result = aText;
  for (char16_t& c : result)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return result;
}

// A header plus error-text block and the caller's body cut into parts of at most 65504 bytes: sends each part with
// aSend(iov, count); the pieces never copy the body.
template <class TSend>
void zvtnSendParts(const std::vector<uint8_t>& aHead, const void* aBody, uint32_t aBodyLen, TSend aSend) {
  // With a head of 40 bytes and a body of 100000, total is 100040. The first part carries the 40
  // head bytes and 65464 of the body; the second starts at body offset 65504 - 40 = 65464 and
  // carries the remaining 34536.
  const uint64_t total = uint64_t(aHead.size()) + aBodyLen;
  uint64_t offset = 0;
  do {
    const uint64_t end = std::min<uint64_t>(offset + zvNamedPipePartSize, total);
    iovec iov[2];
    int count = 0;
    // A part can hold the end of the head and the start of the body, hence up to two pieces that
    // go out as one message.
    if (offset < aHead.size()) {
      const uint64_t headEnd = std::min<uint64_t>(end, aHead.size());
      iov[count++] = {const_cast<uint8_t*>(aHead.data()) + offset, size_t(headEnd - offset)};
    }
    if (end > aHead.size()) {
      const uint64_t from = std::max<uint64_t>(offset, aHead.size()) - aHead.size();
      iov[count++] = {static_cast<uint8_t*>(const_cast<void*>(aBody)) + from, size_t(end - aHead.size() - from)};
    }
    aSend(iov, count);
    offset = end;
  } while (offset < total);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvNamedPipeTransport, TzvComponentClassInfo,
                    (u"TzvNamedPipeTransport", &TzvBasePooledTransport::zvClassInfo, &zvtnCreateNamedPipeTransport,
                     nullptr));

// ---- names ----------------------------------------------------------------------------------------------------------

uint32_t zvNamedPipeParts(uint32_t aLength) noexcept {
  // Rounds up: 65504 bytes need 1 part, 65505 need 2. The sum is done in 64 bits because a length
  // near the top of uint32_t would wrap.
  return uint32_t((uint64_t(aLength) + zvNamedPipePartSize - 1) / zvNamedPipePartSize);
}

TzvString zvNamedPipeText(uint16_t aPort, const TzvString& aServerName) {
  return u"\\\\.\\pipe\\Zorvane\\1.0\\" + zvIntToDecStr(aPort) + u"\\" + aServerName;
}

std::string zvNamedPipeSocketPath(const std::string& aFolder, uint16_t aPort, const TzvString& aServerName) {
  // Lower-casing makes names that differ only in the case of A to Z lead to the same socket file,
  // whichever side builds the path.
  TzvString level = zvPathEncode(zvtnLower(aServerName));
  // A name of dots only would climb: its dots are escaped too.
  if (!level.empty() && level.find_first_not_of(u'.') == TzvString::npos) {
    // Here level consists of dots alone, so one escape per character is right: ".." becomes
    // "%2E%2E".
    TzvString escaped;
    for (size_t i = 0; i < level.size(); ++i)
      escaped += u"%2E";
    level = escaped;
  }
  // An empty name needs a level of its own, otherwise the path would end at the port's folder.
  if (level.empty()) level = u"%00";
  return aFolder + "/pipe/Zorvane/1.0/" + std::to_string(aPort) + "/" + zvStringToUtf8(level);
}

// Splits "name@host" at the first '@' and tells whether the host means this computer. " Srv @
// LOCALHOST " gives the name "Srv", the host "LOCALHOST" in its original case, and true. A text
// without '@' has an empty host and counts as local.
bool zvNamedPipeLocalTarget(const TzvString& aServerName, const TzvString& aComputerName, TzvString& aName,
                            TzvString& aHost) {
  const TzvString trimmed = zvtnTrim(aServerName);
  const size_t at = trimmed.find(u'@');
  aName = zvtnTrim(trimmed.substr(0, at));
  aHost = at == TzvString::npos ? TzvString() : zvtnTrim(trimmed.substr(at + 1));
  const TzvString host = zvtnLower(aHost);
  return host.empty() || host == u"." || host == u"localhost" || host == u"127.0.0.1" ||
         (!aComputerName.empty() && host == zvtnLower(aComputerName));
}

// ---- the part assembler ---------------------------------------------------------------------------------------------

TzvNamedPipeMessageAssembler::TzvNamedPipeMessageAssembler() : naBuffer(RoomSize()) {}

// A zero naLength is what makes AddPart treat the next part as the first of a message. The buffer
// keeps its size and its old bytes.
void TzvNamedPipeMessageAssembler::Reset() noexcept {
  naFailure.clear();
  naUsed = 0;
  naMissingParts = 0;
  naLength = 0;
}

// Decodes the start of the buffer, so the result has a meaning only once a first part with a whole
// header has arrived.
TzvBaseHeader TzvNamedPipeMessageAssembler::Header() const noexcept {
  return zvDecodeBaseHeader(naBuffer.data(), zvBaseHeaderSize);
}

// Swapping with a new vector gives the memory of a large message back, which resize would not do.
// Pointers into the old buffer become invalid.
void TzvNamedPipeMessageAssembler::Shrink() {
  if (naBuffer.size() > RoomSize()) std::vector<uint8_t>(RoomSize()).swap(naBuffer);
}

// Takes account of bytes already received into the buffer and checks them against the header. For
// a message of 100040 bytes in 2 parts, the first part of 65504 sets naLength and leaves one part
// missing; the second of 34536 brings naUsed to 100040 and gives arDone. After arFail the caller
// has to give up the connection, as the position in the stream of parts is lost.
TzvNamedPipeMessageAssembler::TResult TzvNamedPipeMessageAssembler::AddPart(uint32_t aBytes, bool aTruncated,
                                                                            bool aMultiPartAllowed,
                                                                            uint32_t aMaxLength) {
  const auto fail = [this](const TzvString& aReason) {
    naFailure = aReason;
    return arFail;
  };
  // The room is larger than a part may be, so an oversized part is seen either by its byte count
  // or by the truncation flag.
  if (aTruncated || aBytes > zvNamedPipeInBufferSize)
    return fail(zvFormat(u"message part longer than %d bytes", {int64_t(zvNamedPipeInBufferSize)}));
  if (naLength == 0) {
    // The first part: the whole header at least, and no more than the message it announces.
    if (aBytes < uint32_t(zvBaseHeaderSize))
      return fail(zvFormat(u"%d-byte part without a whole header", {int64_t(aBytes)}));
    const TzvBaseHeader h = Header();
    // The upper limit is checked before anything else relies on the announced length.
    if (h.bhLength < uint32_t(zvBaseHeaderSize) || h.bhLength > aMaxLength)
      return fail(zvFormat(u"message length %d out of range", {int64_t(h.bhLength)}));
    // A message of one part must be exactly as long as announced; the first of several may be
    // shorter but not longer.
    if (aBytes > h.bhLength || (h.bhParts <= 1 && aBytes != h.bhLength))
      return fail(zvFormat(u"%d-byte part of a %d-byte message", {int64_t(aBytes), int64_t(h.bhLength)}));
    naLength = h.bhLength;
    naUsed = aBytes;
    if (h.bhParts <= 1) return arDone;
    // Every further part carries one byte at least.
    if (!aMultiPartAllowed) return fail(zvFormat(u"%d-part message before registration", {int64_t(h.bhParts)}));
    // For example, 5 parts are refused when just 3 bytes are left after the first, since 4 more
    // parts need at least 4 bytes.
    if (h.bhParts - 1 > naLength - aBytes)
      return fail(zvFormat(u"%d parts for a %d-byte message", {int64_t(h.bhParts), int64_t(naLength)}));
    naMissingParts = h.bhParts - 1;
    // Resizing can move the buffer, so the address for the next receive must be asked for again
    // with NextRoom.
    naBuffer.resize(size_t(naUsed) + RoomSize());
    return arMore;
  }
  // A part that would carry the message past bhLength is refused before it is counted.
  const auto parts = [this, &fail] {
    return fail(zvFormat(u"parts do not add up to the %d-byte message", {int64_t(naLength)}));
  };
  // Added in 64 bits so that the sum cannot wrap and pass the comparison.
  if (aBytes == 0 || uint64_t(naUsed) + aBytes > naLength) return parts();
  naUsed += aBytes;
  // The last announced part must complete the length exactly; a message that ends short is
  // refused.
  if (--naMissingParts == 0) return naUsed == naLength ? arDone : parts();
  // All bytes are there while parts are still missing. As those would have to be empty, the
  // message can no longer be completed.
  if (naUsed == naLength) return parts();
  // The buffer grows with the parts received, never by the announced length alone.
  if (naBuffer.size() < size_t(naUsed) + RoomSize()) naBuffer.resize(size_t(naUsed) + RoomSize());
  return arMore;
}

// ---- server instance ------------------------------------------------------------------------------------------------

TzvNamedPipeServerConnection::TzvNamedPipeServerConnection(TzvNamedPipeTransport* aTransport)
    : TzvBaseServerConnection(aTransport) {
  // The instance counts as waiting from its creation on, so btBeforeWorkerWait does not create
  // further ones while the first completion is still queued. That completion, posted with zeros,
  // starts the state machine in npsIdle.
  CountWaiting();
  if (!Post(0, 0)) {
    UncountWaiting();
    npscOpen.store(false);
    bscClosing.store(1);
    Free();
  }
}

TzvNamedPipeServerConnection::~TzvNamedPipeServerConnection() {
  // Freed through the close protocol, which ForceDisconnect starts: the instance left the waiting list and its count
  // there (the transport may be gone by now: the delayed release runs until the pooled transport's destructor).
  bcForcedDisconnect.store(true);
  npscOpen.store(false);
  std::lock_guard<std::mutex> guard(npscHandleLock);
  const int old = npscHandle.exchange(-1);
  if (old >= 0) {
    TzvplCompletionQueue* q = bcTransport->CompletionQueue();
    zvCloseThroughQueue(q, old);
  }
}

TzvNamedPipeTransport* TzvNamedPipeServerConnection::Transport() const noexcept {
  return static_cast<TzvNamedPipeTransport*>(bcTransport);
}

// The flag remembers whether this instance is in the transport's count, so repeated calls change
// the count once. UncountWaiting is the counterpart and does nothing for an instance that is not
// counted.
void TzvNamedPipeServerConnection::CountWaiting() {
  if (!npscWaitingRegistered.exchange(true)) Transport()->nptpWaitingServerConnections.fetch_add(1);
}

void TzvNamedPipeServerConnection::UncountWaiting() {
  if (npscWaitingRegistered.exchange(false)) Transport()->nptpWaitingServerConnections.fetch_sub(1);
}

bool TzvNamedPipeServerConnection::Post(uint32_t aBytes, int32_t aError) {
  // The reference is taken before posting because another worker may handle the completion before
  // Post returns. It belongs to the completion and is given back here only if nothing was queued.
  bcAddActive();
  TzvplCompletionQueue* q = bcTransport->CompletionQueue();
  if (q != nullptr && q->Post(reinterpret_cast<uintptr_t>(this), aBytes, aError, nullptr)) return true;
  bcReleaseActive();
  return false;
}

// Starts the next receive into the assembler's free room. On false, aError holds the reason and no
// completion will follow, so Step carries on with the error itself.
bool TzvNamedPipeServerConnection::ArmReceive(int32_t& aError) {
  // Held until the receive is queued, so CloseClient cannot close the descriptor between reading
  // it and using it.
  std::lock_guard<std::mutex> guard(npscHandleLock);
  const int fd = npscHandle.load();
  if (fd < 0) {
    aError = ECANCELED;
    return false;
  }
  TzvplCompletionQueue* q = bcTransport->CompletionQueue();
  bcAddActive(); // the completion holds it
  // Room for one byte more than a part may have: a longer part shows as more bytes than the room.
  aError = q != nullptr ? q->Receive(fd, npscIn.NextRoom(), npscIn.RoomSize()) : ESHUTDOWN;
  if (aError == 0) return true;
  bcReleaseActive();
  return false;
}

// The exchange under the lock lets one caller close the socket; others find -1 and do nothing.
void TzvNamedPipeServerConnection::CloseClient() {
  std::lock_guard<std::mutex> guard(npscHandleLock);
  const int old = npscHandle.exchange(-1);
  if (old >= 0) {
    // A pending receive completes with ECANCELED, queued before anything posted afterwards.
    TzvplCompletionQueue* q = bcTransport->CompletionQueue();
    zvCloseThroughQueue(q, old);
  }
}

// Takes over aSocket in every case: it is either stored as the instance's handle or closed. Called
// from the accepting side for an instance taken off the waiting list.
void TzvNamedPipeServerConnection::npscAccept(int aSocket) {
  int32_t error = 0;
  {
    std::lock_guard<std::mutex> guard(npscHandleLock);
    // Refuses the socket when the instance was closed meanwhile or already has a client.
    if (!npscOpen.load() || npscHandle.load() >= 0) {
      ::close(aSocket);
      return;
    }
    TzvplCompletionQueue* q = bcTransport->CompletionQueue();
    error = q != nullptr ? q->Register(aSocket, reinterpret_cast<uintptr_t>(this)) : ESHUTDOWN;
    if (error != 0)
      ::close(aSocket);
    else
      npscHandle.store(aSocket);
  }
  // A registration error travels with the completion, and Step then recycles the instance in
  // npsConnecting. If not even the post succeeds, nobody would serve the client, so it is closed.
  if (!Post(0, error)) CloseClient();
}

void TzvNamedPipeServerConnection::StartCloseProtocol() {
  // The exchange lets the first caller alone start the close, so the markers are not queued twice.
  // The marker stands in both values, so IoCompleted can tell it from an ordinary completion.
  if (bscClosing.exchange(1) == 0)
    if (!Post(zvNamedPipeCloseMarker, static_cast<int32_t>(zvNamedPipeCloseMarker))) Free();
}

// Ends the current client and puts the instance back to waiting for another, or starts the close
// if it is no longer open. The reference held by the local object keeps the instance alive through
// the calls below on every way out.
void TzvNamedPipeServerConnection::Recycle() {
  bcAddActive();
  struct TRelease {
    TzvNamedPipeServerConnection* c;
    ~TRelease() { c->bcReleaseActive(); }
  } release{this};
  // Closing comes before the new start-up post, so the cancelled receive of the old client reaches
  // Step first and is ignored there in npsIdle.
  CloseClient();
  TzvBaseServerConnection::bscDetachRemoteTransport();
  if (!npscOpen.load()) {
    StartCloseProtocol();
    return;
  }
  // Once per client: a second recycle of the same client would start a second wait.
  const TzvNamedPipeServerState old = npscState.exchange(TzvNamedPipeServerState::npsIdle);
  if (old == TzvNamedPipeServerState::npsIdle) return;
  bscIsCallback.store(false);
  // Without this completion the idle instance would never move again, so a failed post ends it for
  // good.
  if (!Post(0, 0)) ForceDisconnect();
}

// Detaching the session ends the client as well. Recycle calls the base version by its qualified
// name; a virtual call there would come back here without end.
void TzvNamedPipeServerConnection::bscDetachRemoteTransport() {
  Recycle();
}

// Closes the instance for good, whatever state it is in. It holds a reference of its own because
// the close protocol it starts can lead to the release of the object.
void TzvNamedPipeServerConnection::ForceDisconnect() {
  bcAddActive();
  bcForcedDisconnect.store(true);
  {
    std::lock_guard<std::mutex> guard(npscHandleLock);
    // Cleared under the handle lock, so npscAccept either stores its socket before this and
    // CloseClient closes it, or sees the flag and refuses.
    npscOpen.store(false);
  }
  CloseClient();
  // Taken off the list before the close begins, so nptpAccepted no longer picks this instance for
  // a new client.
  Transport()->nptpRemoveWaiting(this);
  UncountWaiting();
  if (npscState.load() == TzvNamedPipeServerState::npsCallback) npscState.store(TzvNamedPipeServerState::npsIdle);
  StartCloseProtocol();
  bcReleaseActive();
}

void TzvNamedPipeServerConnection::SetAsCallback() {
  // Makes the exchange in npsFinishedReading fail, so Step starts no further receive and leaves
  // the socket to direct calls of Read and DoWrite.
  npscState.store(TzvNamedPipeServerState::npsCallback);
  TzvBaseServerConnection::SetAsCallback();
}

// Without a client the address is empty.
TzvString TzvNamedPipeServerConnection::bcGetRemoteAddress() {
  // Only local clients reach a pipe.
  return npscHandle.load() >= 0 ? zvUtf8ToString(zvplComputerName()) : TzvString();
}

// Entry point for completions of this instance. While it is open they drive Step; once it is
// closed, the markers count down to Free and any other completion makes sure that the close
// protocol has begun.
void TzvNamedPipeServerConnection::IoCompleted(uint32_t aBytes, int32_t aError) {
  if (!npscOpen.load()) {
    if (aBytes == zvNamedPipeCloseMarker && aError == static_cast<int32_t>(zvNamedPipeCloseMarker)) {
      // As on TCP: the second marker goes behind what was queued meanwhile, without holding the worker.
      if (--bscShutdownCount != 0) {
        if (!Post(zvNamedPipeCloseMarker, static_cast<int32_t>(zvNamedPipeCloseMarker))) Free();
      } else {
        Free();
      }
    } else {
      StartCloseProtocol();
    }
    return;
  }
  // Steps that complete at once continue here, without recursion.
  while (Step(aBytes, aError)) {
  }
}

// Does the work of one state. True means that the next state can run at once with the values left
// in aBytes and aError; false means that another completion or the accepting thread has to
// continue. The usual round is npsIdle, npsConnecting, npsConnected, npsReading, with
// npsReadingMoreData for further parts, then npsFinishedReading and back to npsConnected.
bool TzvNamedPipeServerConnection::Step(uint32_t& aBytes, int32_t& aError) {
  using S = TzvNamedPipeServerState;
  switch (npscState.load()) {
  case S::npsIdle: {
    if (aError == ECANCELED) return false; // the cancelled receive of the previous client
    // The count is dropped before the checks, so an instance that leaves here is not taken for a
    // waiting one.
    UncountWaiting();
    if (!Transport()->ServerStarted()) {
      ForceDisconnect();
      return false;
    }
    if (bcDestroying.load() != 0) return false;
    // Set before the instance is put on the waiting list, because the accepting thread may post
    // its completion immediately afterwards.
    npscState.store(S::npsConnecting);
    CountWaiting();
    const int early = Transport()->nptpTakeAcceptedOrWait(this);
    if (early < 0) return false; // the accepting thread completes the connect
    {
      std::lock_guard<std::mutex> guard(npscHandleLock);
      TzvplCompletionQueue* q = bcTransport->CompletionQueue();
      // The socket is registered with the queue before it is stored, so a stored handle can be
      // used for receives.
      aError = q != nullptr ? q->Register(early, reinterpret_cast<uintptr_t>(this)) : ESHUTDOWN;
      if (aError != 0)
        ::close(early);
      else
        npscHandle.store(early);
    }
    aBytes = 0;
    if (aError == 0) aError = zvNamedPipeConnectedBeforeWait; // the client came before the wait
    return true;
  }
  case S::npsConnecting:
    UncountWaiting();
    if (aError == zvNamedPipeConnectedBeforeWait) aError = 0;
    if (aError == ECANCELED) return false;
    // A completion without a client is a stray start-up post of a recycle that raced with the reader: the instance
    // goes on waiting.
    if (aError == 0 && npscHandle.load() < 0) {
      // Puts back the count taken away at the top of this case.
      CountWaiting();
      return false;
    }
    if (aError != 0) {
      Recycle();
      return false;
    }
    // A new client of this instance: its protocol errors get a line of their own.
    bscProtocolErrorLogged.store(false);
    npscState.store(S::npsConnected);
    aBytes = 0;
    return true;
  case S::npsConnected:
    // Each message starts with an empty assembler.
    npscIn.Reset();
    npscState.store(S::npsReading);
    // If the receive cannot be started, the loop goes on in npsReading with the error, which
    // recycles the instance.
    if (ArmReceive(aError)) return false;
    aBytes = 0;
    return true;
  case S::npsReading:
  case S::npsReadingMoreData: {
    // Zero bytes without an error mean that the client has closed its end.
    if (aError != 0 || aBytes == 0) {
      Recycle();
      return false;
    }
    // A message of several parts only from a registered client.
    const auto r = npscIn.AddPart(aBytes, aBytes > zvNamedPipeInBufferSize, bscRemoteTransport.load() != nullptr,
                                  bcTransport->MaxMessageSize());
    if (r == TzvNamedPipeMessageAssembler::arFail) {
      // Logged before Recycle detaches the client.
      bscLogProtocolError(npscIn.FailureReason());
      Recycle();
      return false;
    }
    if (r == TzvNamedPipeMessageAssembler::arMore) {
      npscState.store(S::npsReadingMoreData);
      if (ArmReceive(aError)) return false;
      aBytes = 0;
      return true;
    }
    npscState.store(S::npsFinishedReading);
    aBytes = 0;
    aError = 0;
    return true;
  }
  case S::npsFinishedReading: {
    const TzvBaseHeader h = npscIn.Header();
    // AddPart refuses a first part shorter than the header, so this is never negative.
    const int32_t bodyLen = static_cast<int32_t>(npscIn.Used()) - zvBaseHeaderSize;
    bool failed = false;
    // An exception from the dispatch must not reach the worker; it costs this client its
    // connection instead.
    try {
      bcTransport->btDispatchMessage(this, h, bodyLen, bodyLen > 0 ? npscIn.Data() + zvBaseHeaderSize : nullptr);
    } catch (...) {
      failed = true;
    }
    // Gives back the room of a large message before the next wait, so idle connections do not keep
    // it.
    npscIn.Shrink();
    if (!npscOpen.load()) return false;
    // The dispatch may have changed the state. If the exchange fails, expected receives the actual
    // state: npsCallback means that the socket is used directly from now on, npsIdle that the
    // client was already recycled. After an exception the exchange is skipped and expected keeps
    // its value, so Recycle runs.
    S expected = S::npsFinishedReading;
    if (!failed && npscState.compare_exchange_strong(expected, S::npsConnected)) {
      aBytes = 0;
      aError = 0;
      return true;
    }
    if (expected == S::npsCallback) return false;
    if (expected != S::npsIdle) Recycle();
    return false;
  }
  case S::npsCallback:
    return false;
  }
  return false;
}

void TzvNamedPipeServerConnection::DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                           TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                           uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                           const void* aBuffer, int32_t aBufferSize) {
  // After a forced disconnect the reply is dropped without an error.
  if (bcForcedDisconnect.load()) return;
  const TzvNamedPipeServerState state = npscState.load();
  // Writing is allowed while a message is being dispatched or after the connection has become a
  // callback connection; in other states there is no request to answer.
  if (state != TzvNamedPipeServerState::npsFinishedReading && state != TzvNamedPipeServerState::npsCallback)
    throw EzvPooledTransportException(bcTransport, TzvString(u"The connection is not handling a message"));
  if (aBufferSize < 0) aBufferSize = 0;
  // Built without the body, which is sent straight from the caller's memory. The length and part
  // count in the header must therefore be set afterwards: a head of 40 bytes and a body of 100000
  // give 100040 and 2.
  std::vector<uint8_t> head = zvBuildWireMessage(bcPeerVersion(), aTransportID, aSessionID, aThreadPriority, aMsgID,
                                                 aMsgType, aErrorCode, aCompressType, aUncompressedSize, nullptr, 0);
  TzvBaseHeader h = zvDecodeBaseHeader(head.data(), zvBaseHeaderSize);
  h.bhLength = static_cast<uint32_t>(head.size()) + static_cast<uint32_t>(aBufferSize);
  h.bhParts = zvNamedPipeParts(h.bhLength);
  zvEncodeBaseHeader(h, head.data());
  // Held for the whole message, so the parts of two writers cannot mix. The deadline is taken
  // after it, so waiting for another writer does not use up the time.
  std::lock_guard<std::mutex> writer(npscWriteLock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bcTransport->Timeout());
  int failure = 0;
  zvtnSendParts(head, aBuffer, uint32_t(aBufferSize), [&](iovec* aIov, int aCount) {
    // The sending loop cannot be stopped from here, so after a failure the remaining parts are
    // passed over.
    if (failure != 0) return;
    msghdr msg{};
    msg.msg_iov = aIov;
    msg.msg_iovlen = size_t(aCount);
    for (;;) {
      int fd;
      ssize_t n;
      {
        // The send runs under the handle lock, so the descriptor cannot be closed and reused in
        // the middle. It does not block, which keeps CloseClient from waiting long; the poll below
        // runs without the lock.
        std::lock_guard<std::mutex> guard(npscHandleLock);
        fd = npscHandle.load();
        if (fd < 0) {
          failure = ECONNRESET;
          return;
        }
        n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (n >= 0) return; // a message socket sends a part whole or not at all
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failure = errno;
        return;
      }
      // A full socket: wait in slices up to the transport's time-out, the handle checked again before each send.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        failure = ETIMEDOUT;
        return;
      }
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, int(std::min<int64_t>(left, zvtnPollSliceMs)));
    }
  });
  if (failure != 0) {
    // A message broken off midway cannot be continued, so the client is dropped. errno is set
    // after this call because the clean-up may overwrite it.
    Recycle();
    errno = failure;
    zvRaiseLastOSError(u"TzvNamedPipeServerConnection", 0);
  }
}

// Waits for one part on the calling thread, for callers of Read rather than the state machine. The
// result is above zero; a closed connection, an error or the time-out is reported by an exception.
uint32_t TzvNamedPipeServerConnection::ReceivePart(uint8_t* aBuffer, uint32_t aRoom, bool& aTruncated) {
  // A read time-out of zero means that the transport's own applies.
  const uint32_t limit = bscReadTimeout.load() != 0 ? bscReadTimeout.load() : bcTransport->Timeout();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    int fd;
    ssize_t n;
    msghdr msg{};
    iovec iov{aBuffer, aRoom};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    {
      std::lock_guard<std::mutex> guard(npscHandleLock);
      fd = npscHandle.load();
      if (fd < 0) throw EzvBaseException(zvrcLostCommunication);
      n = recvmsg(fd, &msg, MSG_DONTWAIT);
    }
    if (n > 0) {
      aTruncated = (msg.msg_flags & MSG_TRUNC) != 0;
      return uint32_t(n);
    }
    // The peer has closed its end.
    if (n == 0) throw EzvBaseException(zvrcLostCommunication);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) zvRaiseLastOSError(u"TzvNamedPipeServerConnection", 0);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      zvRaiseLastOSError(u"TzvNamedPipeServerConnection", 0);
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, int(std::min<int64_t>(left, zvtnPollSliceMs)));
  }
}

// Receives parts until the assembler reports a whole message. The room is asked for again in every
// round because AddPart may have moved the buffer.
void TzvNamedPipeServerConnection::ReadWhole(TzvNamedPipeMessageAssembler& aAssembler) {
  aAssembler.Reset();
  for (;;) {
    bool truncated = false;
    const uint32_t n = ReceivePart(aAssembler.NextRoom(), aAssembler.RoomSize(), truncated);
    const auto r = aAssembler.AddPart(n, truncated, bscRemoteTransport.load() != nullptr, bcTransport->MaxMessageSize());
    if (r == TzvNamedPipeMessageAssembler::arDone) return;
    if (r == TzvNamedPipeMessageAssembler::arFail) {
      // The connection cannot be framed any more.
      ForceDisconnect();
      throw EzvBaseException(zvrcLostCommunication);
    }
  }
}

// Returns the full body length even if the buffer is smaller: a body of 500 bytes and a buffer of
// 200 store 200 and return 500. The caller must compare the two to notice a cut-off body.
int32_t TzvNamedPipeServerConnection::Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) {
  TzvNamedPipeMessageAssembler in;
  ReadWhole(in);
  aHeader = in.Header();
  const uint32_t body = in.Used() - zvBaseHeaderSize;
  const uint32_t stored = std::min<uint32_t>(body, aBufferSize > 0 ? uint32_t(aBufferSize) : 0);
  if (stored > 0) std::memcpy(aBuffer, in.Data() + zvBaseHeaderSize, stored);
  return static_cast<int32_t>(body);
}

// The data passed to the callback lies in the local assembler and is gone when this call returns.
void TzvNamedPipeServerConnection::Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  TzvNamedPipeMessageAssembler in;
  ReadWhole(in);
  const TzvBaseHeader h = in.Header();
  bcTransport->btDeliverReply(h, in.Data() + zvBaseHeaderSize, static_cast<int32_t>(in.Used()) - zvBaseHeaderSize,
                              aReplyCallback, aReplyCookie);
}

// ---- the transport --------------------------------------------------------------------------------------------------

TzvNamedPipeTransport::TzvNamedPipeTransport(TzvComponent* aOwner) : TzvBasePooledTransport(aOwner) {
  btPort = 16000;
}

TzvNamedPipeTransport::~TzvNamedPipeTransport() {
  StopListening();
}

void TzvNamedPipeTransport::RegisterClasses() {
  TzvRegisterableComponent::RegisterClass<TzvNamedPipeTransport>();
}

void TzvNamedPipeTransport::UnregisterClasses() {
  TzvRegisterableComponent::UnregisterClass<TzvNamedPipeTransport>();
}

TzvBaseClientConnection* TzvNamedPipeTransport::btCreateClientConnection() {
  return new TzvNamedPipeClientConnection(this);
}

void TzvNamedPipeTransport::SetSecurityDescriptor(const TzvString& aValue) {
  EnsureInactive();
  nptpSecurityDescriptor = aValue;
}

void TzvNamedPipeTransport::SetSocketFolder(const std::string& aValue) {
  // Setting the same value again is allowed on an active transport; only a real change requires it
  // to be inactive.
  if (aValue == nptpSocketFolder) return;
  EnsureInactive();
  nptpSocketFolder = aValue;
}

void TzvNamedPipeTransport::SetSocketGroup(const std::string& aValue) {
  if (aValue == nptpSocketGroup) return;
  EnsureInactive();
  nptpSocketGroup = aValue;
}

// An explicit folder wins. Otherwise a listener uses the one default folder, while a client gets a
// list of candidates to look in.
std::vector<std::string> TzvNamedPipeTransport::SocketFolders() const {
  if (!nptpSocketFolder.empty()) return {nptpSocketFolder};
  if (btMode == TzvTransportMode::zvtmListen) return {zvplDefaultSocketFolder()};
  return zvplSocketFolderCandidates();
}

std::string TzvNamedPipeTransport::ListeningPath() {
  // The path is swapped out by StopListening under this lock, so the copy must be made under it
  // too.
  std::lock_guard<std::mutex> guard(nptpAcceptLock);
  return nptpSocketPath;
}

uint64_t TzvNamedPipeTransport::DiscoveryAnswers() const noexcept {
  return nptpBroadcastListener != nullptr ? nptpBroadcastListener->Answered() : 0;
}

void TzvNamedPipeTransport::GetBoundAddresses(TzvStringList& aList) {
  aList.Clear();
  aList.Add(zvUtf8ToString(zvplComputerName()));
}

void TzvNamedPipeTransport::GetStatsCaptions(TzvStringList& aList) {
  TzvBasePooledTransport::GetStatsCaptions(aList);
  // GetStatsValues inserts at the same position, so that caption and value stay in the same row.
  // The minimum covers a base list with fewer than two entries.
  aList.Insert(std::min<int32_t>(2, aList.Count()), u"Idle NamedPipes");
}

void TzvNamedPipeTransport::GetStatsValues(TzvStringList& aList) {
  TzvBasePooledTransport::GetStatsValues(aList);
  aList.Insert(std::min<int32_t>(2, aList.Count()),
               zvFormat(u"%.0n", {double(nptpWaitingServerConnections.load())}));
}

// Called before a worker goes to wait. It creates an instance when none is waiting; the
// constructor raises the count, which ends the loop.
void TzvNamedPipeTransport::btBeforeWorkerWait() {
  TzvBasePooledTransport::btBeforeWorkerWait();
  try {
    while (btServerStarted.load() && nptpWaitingServerConnections.load() < 1) {
      TzvPadlockGuard guard(btClientConnectionsLock);
      // Checked again under the lock, because another worker may have created the instance in the
      // meantime.
      if (btServerStarted.load() && nptpWaitingServerConnections.load() < 1) new TzvNamedPipeServerConnection(this);
    }
  } catch (Exception& e) {
    // Logged instead of passed on, so a failed creation does not end the worker.
    nptpLogThreadError(u"TzvNamedPipeServerConnection", e.Message());
  } catch (const std::exception&) {
  }
}

void TzvNamedPipeTransport::nptpAddWaiting(TzvNamedPipeServerConnection* aConnection) {
  std::lock_guard<std::mutex> guard(nptpAcceptLock);
  nptpWaitingList.push_back(aConnection);
}

// Does nothing for an instance that is not listed, so ForceDisconnect can call it in any state.
void TzvNamedPipeTransport::nptpRemoveWaiting(TzvNamedPipeServerConnection* aConnection) {
  std::lock_guard<std::mutex> guard(nptpAcceptLock);
  nptpWaitingList.erase(std::remove(nptpWaitingList.begin(), nptpWaitingList.end(), aConnection),
                        nptpWaitingList.end());
}

// Returns a queued socket, or lists the instance and returns -1. Both happen under one lock, so a
// socket accepted at the same moment is either found here or finds the instance on the list.
int TzvNamedPipeTransport::nptpTakeAcceptedOrWait(TzvNamedPipeServerConnection* aConnection) {
  std::lock_guard<std::mutex> guard(nptpAcceptLock);
  if (!nptpAcceptedSockets.empty()) {
    const int fd = nptpAcceptedSockets.front();
    nptpAcceptedSockets.pop_front();
    return fd;
  }
  // Listed once, however often it starts to wait.
  if (std::find(nptpWaitingList.begin(), nptpWaitingList.end(), aConnection) == nptpWaitingList.end())
    nptpWaitingList.push_back(aConnection);
  return -1;
}

// Gives a new socket to the instance that has waited longest, or queues it. The socket is owned
// here and ends up with an instance, in the queue or closed.
void TzvNamedPipeTransport::nptpAccepted(int aSocket) {
  TzvNamedPipeServerConnection* c = nullptr;
  {
    std::lock_guard<std::mutex> guard(nptpAcceptLock);
    // Tested under the lock before anything is queued; once the server has stopped, late sockets
    // are closed at once.
    if (!btServerStarted.load()) {
      ::close(aSocket);
      return;
    }
    while (!nptpWaitingList.empty() && c == nullptr) {
      c = nptpWaitingList.front();
      nptpWaitingList.pop_front();
      // The reference keeps the instance alive after the lock is released. An instance that no
      // longer grants one is passed over and stays off the list.
      if (!c->bcTryAddActive()) c = nullptr;
    }
    if (c == nullptr) {
      // No instance waits: the next one to wait takes it.
      if (nptpAcceptedSockets.size() >= zvtnMaxEarlySockets)
        ::close(aSocket);
      else
        nptpAcceptedSockets.push_back(aSocket);
    }
  }
  if (c != nullptr) {
    c->npscAccept(aSocket);
    c->bcReleaseActive();
  }
  // A worker that goes to wait replaces the instance just used, through btBeforeWorkerWait.
  btCreateWorkerIfNeeded();
}

// An error while logging is swallowed, because callers use this where no exception may leave, such
// as in handlers and thread callbacks.
void TzvNamedPipeTransport::nptpLogThreadError(const TzvString& aThreadName, const TzvString& aMessage) {
  try {
    btLogInfo(TzvTransportLogOption::zvtpLogErrors, aThreadName + u": " + aMessage);
  } catch (...) {
  }
}

void TzvNamedPipeTransport::scInitialize() {
  TzvBasePooledTransport::scInitialize();
  // The server name becomes part of the socket path, so a listener has it checked before it
  // starts.
  if (btMode == TzvTransportMode::zvtmListen) CheckServerName();
}

void TzvNamedPipeTransport::scStarting() {
  TzvBasePooledTransport::scStarting();
  // Clients have nothing to open here, and a server that is already started is left as it is.
  if (btMode != TzvTransportMode::zvtmListen || btServerStarted.load()) return;
  try {
    if (!nptpSecurityDescriptor.empty())
      nptpLogThreadError(GetName(), u"SecurityDescriptor is not applied here: the socket folder's mode and group "
                                    u"control access");
    const std::string folder = SocketFolders().front();
    const std::string path = zvNamedPipeSocketPath(folder, btPort, ServerName());
    sockaddr_un addr{};
    socklen_t len = 0;
    // Checked before any folder or lock is made, so a path that cannot be used as a socket address
    // leaves nothing behind.
    if (int rc = zvplLocalAddress(path, addr, len); rc != 0) {
      errno = rc;
      zvRaiseLastOSError(u"TzvNamedPipeTransport", 0);
    }
    // The outer folder is prepared before the port's folder that lies inside it.
    for (const std::string& level : {folder, path.substr(0, path.rfind('/'))})
      if (int rc = zvplPrepareSocketFolder(level, nptpSocketGroup); rc != 0) {
        errno = rc;
        zvRaiseLastOSError(u"TzvNamedPipeTransport", 0);
      }
    const auto [lock, fd] = zvtlLockAndBindListenSocket(path, u"TzvNamedPipeTransport");
    {
      // The three values are stored together, so ListeningPath and StopListening do not see a
      // half-finished set.
      std::lock_guard<std::mutex> guard(nptpAcceptLock);
      nptpLockFile = lock;
      nptpSocketPath = path;
      nptpListenSocket.store(fd);
    }
    // Must come before the accept thread is created: nptpAccepted closes every socket that arrives
    // while this is false.
    btServerStarted.store(true);
    nptpAcceptThread = zvCreateThread<TzvLocalSocketAcceptThread>(
        this, u"TzvNamedPipeAcceptThread", [this] { return ListenSocket(); },
        [this](int aSocket) { nptpAccepted(aSocket); },
        [this](const TzvString& aThreadName, const TzvString& aMessage) { nptpLogThreadError(aThreadName, aMessage); });
    // One worker: its first wait creates the first instance.
    btCreateWorkerIfNeeded();
    if (btRespondToBroadcasts) nptpBroadcastListener = zvCreateThread<TzvNamedPipeBroadcastListener>(this);
  } catch (...) {
    // Cleared before the clean-up, so sockets that still arrive are closed and workers create no
    // more instances.
    btServerStarted.store(false);
    StopListening();
    throw;
  }
}

// Ends discovery first, then the accept thread, and closes the queued sockets after that thread
// can add no more. What it takes is replaced by null, -1 or an empty value, so it can be called
// again, as the destructor does after a normal stop.
void TzvNamedPipeTransport::StopListening() {
  if (nptpBroadcastListener != nullptr) {
    TzvNamedPipeBroadcastListener* l = nptpBroadcastListener;
    nptpBroadcastListener = nullptr;
    try {
      l->Shutdown();
      l->Free();
    } catch (...) {
    }
  }
  zvtlEndAcceptThread(nptpAcceptThread);
  std::deque<int> early;
  int listen = -1, lock = -1;
  std::string path;
  {
    std::lock_guard<std::mutex> guard(nptpAcceptLock);
    early.swap(nptpAcceptedSockets);
    listen = nptpListenSocket.exchange(-1);
    lock = nptpLockFile;
    nptpLockFile = -1;
    path.swap(nptpSocketPath);
  }
  // Closed outside the lock; no instance has taken these sockets over.
  for (int fd : early)
    ::close(fd);
  zvtlReleaseListenSocket(listen, path, lock);
}

void TzvNamedPipeTransport::scStopping() {
  // With the flag down, an instance that becomes idle during the stop disconnects itself instead
  // of waiting for a client.
  btServerStarted.store(false);
  StopListening();
  TzvBasePooledTransport::scStopping();
  std::lock_guard<std::mutex> guard(nptpAcceptLock);
  // Cleared after the base class has stopped, so entries added by instances during the stop go as
  // well.
  nptpWaitingList.clear();
}

TzvRef<IzvActiveBroadcast> TzvNamedPipeTransport::BeginBroadcast(IzvBroadcastReplyHandler* aHandler,
                                                                 uint32_t aInterval) {
  return zvBeginNamedPipeBroadcast(this, aHandler, aInterval);
}

void TzvNamedPipeTransport::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  // The base settings are read first. The two setters below reject a changed value while the
  // transport is active.
  TzvBasePooledTransport::LoadConfig(aConfig);
  SetSocketFolder(zvtlConfigText(aConfig, u"SocketFolder", nptpSocketFolder));
  SetSocketGroup(zvtlConfigText(aConfig, u"SocketGroup", nptpSocketGroup));
}

void TzvNamedPipeTransport::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBasePooledTransport::SaveConfig(aConfig);
  zvtlSaveSocketConfig(aConfig, nptpSocketFolder, nptpSocketGroup);
}

void TzvNamedPipeTransport::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBasePooledTransport::GetPublishedProperties(aTable);
  using T = TzvNamedPipeTransport;
  // The getters receive a const component but share this helper with the setters, hence the
  // const_cast.
  auto self = [](const TzvComponent& c) -> T& { return const_cast<T&>(static_cast<const T&>(c)); };
  aTable.push_back({u"SecurityDescriptor", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).SecurityDescriptor()); },
                    [self](TzvComponent& c, const TzvVariant& v) { self(c).SetSecurityDescriptor(v.ToString()); }});
  aTable.push_back({u"BroadcastListenerPriority", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) {
                      return TzvVariant(zvTransportThreadPriorityName(self(c).BroadcastListenerPriority()));
                    },
                    [self](TzvComponent& c, const TzvVariant& v) {
                      TzvTransportThreadPriority p;
                      // An unknown name throws before the setter is reached, so the old priority
                      // stays.
                      if (!zvTransportThreadPriorityFromName(v.ToString(), p))
                        throw EConvertError(u"Invalid property value");
                      self(c).SetBroadcastListenerPriority(p);
                    }});
}
