/*
 * Turns messages into wire bytes and back, and keeps the server's records of connections, client
 * registrations and sessions alive while several threads use them. Outgoing bodies may pass
 * zvCompressBody before they are framed; incoming bytes pass zvCheckWireMessage, which splits off
 * error text and unpacks the body. A session record holds a reference to its registration, and a
 * connection holds one to the registration it was attached to. Both record kinds are found by
 * handle under a portal's read side and come back locked, so the finder must Unlock. Free
 * withdraws the handle and gives up the base reference; the last Unlock destroys the record.
 */
#include "zvptBasePooledTransport.h"
#include "zvptProtocolErrorLog.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "zvllBaseCompressor.h"
#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllEndian.h"
#include "zvllHandleTable.h"
#include "zvllLocale.h"
#include "zvllSyncPortal.h"
#include "zvllTickCount.h"
#include "platform/zvplCompletionQueue.h"
#include "platform/zvplThreadPriority.h"

const TzvComponentExceptionClass zvPooledTransportExceptionClass{
    u"EzvPooledTransportException", &zvRaiseComponentExceptionAs<EzvPooledTransportException>};

ZV_DEFINE_CLASSINFO(TzvBasePooledTransport, TzvComponentClassInfo,
                    (u"TzvBasePooledTransport", &TzvBaseDirectTransport::zvClassInfo, nullptr,
                     &zvPooledTransportExceptionClass));

namespace {

// Source of connection ids: the constructor adds 1 to the value it fetched, so the first
// connection gets 1.
std::atomic<int32_t> gPooledConnectionCounter{0};

// The process-wide handle tables of the records and the portals that order lookups against Free.
TzvHandleTable<TzvBaseRemoteTransport>& zvptRemoteTransportHandles() {
  // Built on the first call, which the language makes safe between threads, so it does not depend
  // on the order of static construction.
  static TzvHandleTable<TzvBaseRemoteTransport> table;
  return table;
}
TzvHandleTable<TzvBaseRemoteSession>& zvptRemoteSessionHandles() {
  static TzvHandleTable<TzvBaseRemoteSession> table;
  return table;
}
TzvInternalReadWritePortal& zvptRemoteTransportPortal() {
  static TzvInternalReadWritePortal portal;
  return portal;
}
TzvInternalReadWritePortal& zvptRemoteSessionPortal() {
  static TzvInternalReadWritePortal portal;
  return portal;
}

// Holds the read side for a scope, so the early returns in the LookupByID methods leave the portal
// too.
struct TzvptPortalRead {
  explicit TzvptPortalRead(TzvInternalReadWritePortal& aPortal) : fPortal(aPortal) { fPortal.BeginRead(); }
  ~TzvptPortalRead() { fPortal.EndRead(); }
  TzvInternalReadWritePortal& fPortal;
};
// Holds the write side for a scope. While it lasts no lookup is between finding a record and
// locking it.
struct TzvptPortalWrite {
  explicit TzvptPortalWrite(TzvInternalReadWritePortal& aPortal) : fPortal(aPortal) { fPortal.BeginWrite(); }
  ~TzvptPortalWrite() { fPortal.EndWrite(); }
  TzvInternalReadWritePortal& fPortal;
};

// Zero is drawn again because a zero marker means that TzvBaseRemoteTransport::Destroy has already
// started on the record.
uint32_t zvptRandomMarker() {
  uint32_t marker = 0;
  while (marker == 0)
    zvGetRandomBytes(&marker, sizeof marker);
  return marker;
}

} // namespace

// ---- wire helpers ---------------------------------------------------------------------------------------------------

namespace {

// The header fields of a message with result code 0 and no error text.
TzvBaseHeader zvWireHeader(uint8_t aPeerVersion, TzvTransportID aTransportID, TzvSessionID aSessionID,
                           TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType, uint8_t aCompressType,
                           uint32_t aUncompressedSize, uint32_t aLength) noexcept {
  TzvBaseHeader h;
  h.bhTransportID = aTransportID;
  h.bhSessionID = aSessionID;
  h.bhVersion = aPeerVersion;
  h.bhThreadPriority = aThreadPriority;
  h.bhMsgID = aMsgID;
  h.bhLength = aLength;
  h.bhMsgType = aMsgType;
  h.bhCompressType = aCompressType;
  h.bhUncompressedSize = aUncompressedSize;
  return h;
}

} // namespace

// Lays out header, optional error block and body in one buffer; bhLength counts all three. The
// error block is a 4-byte little-endian count followed by the text. For a version 2 peer, a text
// of 3 characters takes 4 + 6 = 10 bytes, so with a body of 20 bytes the message is the header
// size plus 30.
std::vector<uint8_t> zvBuildWireMessage(uint8_t aPeerVersion, TzvTransportID aTransportID, TzvSessionID aSessionID,
                                        TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                        uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                        const void* aBuffer, int32_t aBufferSize) {
  if (aErrorCode > 0xFFFFu) {
    // The code cannot travel: the peer gets 15521 and the value in the text, never no reply at all.
    SetLastConvertedException(zvrcUnexpectedException,
                              zvFormat(u"Result code %d does not fit into a message", {int64_t(aErrorCode)}));
    // The text was stored under this same code just above, so the comparison below matches and the
    // text travels with the reply.
    aErrorCode = zvrcUnexpectedException;
  }
  std::vector<uint8_t> block;
  // A version 0 peer gets the bare code, since zvReceiveWireBody looks for an error block from
  // version 1 on.
  if (aErrorCode != 0 && aPeerVersion >= 1) {
    TzvResult code = 0;
    TzvString text;
    GetLastConvertedException(code, text);
    // The stored text is attached only when it belongs to this very code; a text left by some
    // other failure stays out of the message.
    if (code == static_cast<TzvResult>(aErrorCode) && !text.empty()) {
      if (aPeerVersion >= 2) {
        block.resize(4 + text.size() * 2);
        // The count is in characters here but in bytes in the code page form below; the receiver
        // doubles it only when the Unicode flag is set.
        zvWriteUInt32LE(block.data(), static_cast<uint32_t>(text.size()));
        for (size_t i = 0; i < text.size(); ++i)
          zvWriteUInt16LE(block.data() + 4 + i * 2, static_cast<uint16_t>(text[i]));
      } else {
        TzvAnsiString ansi;
        // A text that cannot be converted leaves a block with count 0. The block is still sent and
        // flagged, and the code reaches the peer without words.
        if (!zvStringToCodePage(text, zvProcessAnsiCodePage, ansi)) ansi.clear();
        block.resize(4 + ansi.size());
        zvWriteUInt32LE(block.data(), static_cast<uint32_t>(ansi.size()));
        if (!ansi.empty()) std::memcpy(block.data() + 4, ansi.data(), ansi.size());
      }
      // The text is used up by this message, so a later message with the same code does not repeat
      // it.
      SetLastConvertedException(0, TzvString());
    }
  }
  // A negative size counts as an empty body, and aBuffer is then not read, which lets
  // BuildWithText pass nullptr.
  const size_t bodyLen = aBufferSize > 0 ? static_cast<size_t>(aBufferSize) : 0;
  std::vector<uint8_t> wire(zvBaseHeaderSize + block.size() + bodyLen);
  TzvBaseHeader h = zvWireHeader(aPeerVersion, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType,
                                 aCompressType, aUncompressedSize, static_cast<uint32_t>(wire.size()));
  // The flags must agree with the block built above: without mhfErrorMessage the receiver would
  // take the block for the start of the body.
  if (!block.empty())
    h.bhFlags = static_cast<TzvMessageHeaderFlags>(
        zvMhf(TzvMessageHeaderFlag::mhfErrorMessage) |
        (aPeerVersion >= 2 ? zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode) : 0));
  h.bhErrorCode = static_cast<uint16_t>(aErrorCode);
  zvEncodeBaseHeader(h, wire.data());
  if (!block.empty()) std::memcpy(wire.data() + zvBaseHeaderSize, block.data(), block.size());
  if (bodyLen != 0) std::memcpy(wire.data() + zvBaseHeaderSize + block.size(), aBuffer, bodyLen);
  return wire;
}

// Builds the head of a message whose body is sent separately. The message is first framed without
// a body, then its length is raised by aBodySize, so the peer expects the body bytes right behind
// fData.
void TzvWireHead::BuildWithText(uint8_t aPeerVersion, TzvTransportID aTransportID, TzvSessionID aSessionID,
                                TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                uint32_t aBodySize) {
  fText = zvBuildWireMessage(aPeerVersion, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode,
                             aCompressType, aUncompressedSize, nullptr, 0);
  TzvBaseHeader h = zvDecodeBaseHeader(fText.data(), zvBaseHeaderSize);
  h.bhLength = static_cast<uint32_t>(fText.size()) + aBodySize;
  zvEncodeBaseHeader(h, fText.data());
  // fData points into fText and holds until fText is next changed.
  fData = fText.data();
  fSize = fText.size();
}

// Leaves in aResult either the caller's own bytes or a compressed copy in cbBuffer. In the plain
// case cbData still points at aData, which must outlive the use of aResult. A cbUncompressedSize
// of 0 marks a plain body, which is also how the receiver tells the two apart.
void zvCompressBody(uint8_t aCompressType, uint32_t aCompressLimit, const void* aData, int32_t aDataLen,
                    TzvCompressedBody& aResult) {
  aResult.cbData = aData;
  aResult.cbLength = aDataLen;
  aResult.cbUncompressedSize = 0;
  aResult.cbBuffer.clear();
  // The limit itself still goes plain: with a limit of 1000, a body of 1000 bytes is left alone
  // and one of 1001 is tried.
  if (aDataLen <= 0 || aCompressType == 0 || static_cast<uint32_t>(aDataLen) <= aCompressLimit) return;
  TzvCompressorClass cls = CompressorClasses[aCompressType];
  if (cls == nullptr) return;
  const uint32_t len = static_cast<uint32_t>(aDataLen);
  // Rounds down to blocks of 16 and adds two, which leaves 17 to 32 bytes more than the input: 100
  // bytes get (6 + 2) * 16 = 128. Data that grows a little under compression thus still has room.
  aResult.cbBuffer.resize((static_cast<size_t>(len / 16) + 2) * 16);
  uint32_t got = 0;
  try {
    got = cls->Compress(aData, aResult.cbBuffer.data(), len, static_cast<uint32_t>(aResult.cbBuffer.size()));
  } catch (...) {
    got = 0; // a compressor that fails sends the body plain
  }
  // The compressed form is taken only when it is really shorter; otherwise the peer would unpack
  // for no gain.
  if (got != 0 && got < len) {
    aResult.cbData = aResult.cbBuffer.data();
    aResult.cbLength = static_cast<int32_t>(got);
    aResult.cbUncompressedSize = len;
  } else {
    aResult.cbBuffer.clear();
  }
}

// Splits what follows the header into error text and body, and unpacks the body where the header
// asks for it. Bad framing comes back as a result code, while an unknown compressor or damaged
// compressed data raises EzvPooledTransportException. An uncompressed rmBody points into aData, so
// those bytes must live as long as aMessage is read.
TzvResult zvReceiveWireBody(const TzvBaseHeader& aHeader, const void* aData, int32_t aDataLen,
                            uint32_t aMaxMessageSize, TzvReceivedMessage& aMessage) {
  aMessage.rmHeader = aHeader;
  aMessage.rmBody = nullptr;
  aMessage.rmBodyLen = 0;
  aMessage.rmHasErrorText = false;
  aMessage.rmErrorText.clear();
  aMessage.rmBuffer.clear();
  if (aHeader.bhVersion > 2) return zvrcIncompatibleServerVersion;
  const auto* p = static_cast<const uint8_t*>(aData);
  size_t len = aDataLen > 0 ? static_cast<size_t>(aDataLen) : 0;
  if (aHeader.bhVersion >= 1 && (aHeader.bhFlags & zvMhf(TzvMessageHeaderFlag::mhfErrorMessage)) != 0) {
    if (len < 4) return zvrcLostCommunication;
    // Kept in 64 bits so that doubling cannot wrap: a count of 0x80000000 gives 0x100000000 bytes
    // and is refused below, where 32 bits would have given 0.
    const uint64_t count = zvReadUInt32LE(p);
    const bool unicode = (aHeader.bhFlags & zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode)) != 0;
    const uint64_t bytes = count * (unicode ? 2u : 1u);
    // At least 4 bytes are known to be there, so the subtraction cannot go below zero. The test
    // comes before the resize, so the text buffer is bounded by what was received.
    if (bytes > len - 4) return zvrcLostCommunication;
    if (unicode) {
      aMessage.rmErrorText.resize(count);
      for (uint64_t i = 0; i < count; ++i)
        aMessage.rmErrorText[i] = static_cast<char16_t>(zvReadUInt16LE(p + 4 + i * 2));
    } else if (count != 0) {
      if (!zvCodePageToString(std::string_view(reinterpret_cast<const char*>(p + 4), count), zvProcessAnsiCodePage,
                              aMessage.rmErrorText))
        aMessage.rmErrorText.clear();
    }
    // Set even when the text is empty or could not be converted: it says that the block was there,
    // not that it is readable.
    aMessage.rmHasErrorText = true;
    SetLastConvertedException(aHeader.bhErrorCode, aMessage.rmErrorText);
    p += 4 + bytes;
    len -= 4 + bytes;
  } else {
    // Without this a text kept from an earlier message could be taken for the explanation of this
    // one.
    ClearLastConvertedException();
  }
  aMessage.rmBody = len != 0 ? p : nullptr;
  aMessage.rmBodyLen = static_cast<int32_t>(len);
  // Both fields must be set; a compress type with an uncompressed size of 0 is a body that was
  // sent plain.
  if (aHeader.bhUncompressedSize != 0 && aHeader.bhCompressType != 0) {
    TzvCompressorClass cls = CompressorClasses[aHeader.bhCompressType];
    if (cls == nullptr)
      throw EzvPooledTransportException(nullptr, u"Unknown CompressType \"%d\"", {int32_t(aHeader.bhCompressType)},
                                        zvrcIncompatibleStream);
    // Checked before unpacking, because the declared size comes from the peer and would otherwise
    // decide how much memory is used.
    if (aHeader.bhUncompressedSize > aMaxMessageSize)
      throw EzvPooledTransportException(nullptr, u"Damaged compressed data: %d bytes declared, at most %d allowed",
                                        {int64_t(aHeader.bhUncompressedSize), int64_t(aMaxMessageSize)},
                                        zvrcIncompatibleStream);
    // A size the received bytes cannot expand to is refused before anything is set aside for it.
    if (aHeader.bhUncompressedSize > cls->UncompressedSizeBound(static_cast<uint32_t>(len)))
      throw EzvPooledTransportException(nullptr, u"Damaged compressed data: %d bytes declared for %d compressed",
                                        {int64_t(aHeader.bhUncompressedSize), int64_t(len)}, zvrcIncompatibleStream);
    // Failures of the compressor are turned into the transport's own exception with
    // zvrcIncompatibleStream, so callers handle damaged data in one way.
    try {
      cls->UncompressGrowing(p, static_cast<uint32_t>(len), aHeader.bhUncompressedSize, aMessage.rmBuffer);
    } catch (const EzvBaseException& e) {
      throw EzvPooledTransportException(nullptr, TzvString(u"Damaged compressed data: ") + e.Message(),
                                        zvrcIncompatibleStream);
    } catch (const std::exception&) {
      throw EzvPooledTransportException(nullptr, TzvString(u"Damaged compressed data"), zvrcIncompatibleStream);
    }
    aMessage.rmBody = aMessage.rmBuffer.data();
    aMessage.rmBodyLen = static_cast<int32_t>(aHeader.bhUncompressedSize);
  }
  return 0;
}

// Requests, posts and the connection upkeep types pass on both sides. Registering, attaching and
// callback connections pass only where this end is the server; every other value is refused.
bool zvWireTypeAccepted(uint8_t aType, bool aServerConnection) noexcept {
  switch (aType) {
  case zvmtRequest:
  case zvmtPost:
  case zvmtEstablishConnection:
  case zvmtTerminateConnection:
  case zvmtCloseConnection:
  case zvmtKeepAlive:
    return true;
  case zvmtRegisterTransport:
  case zvmtAttachConnection:
  case zvmtCallbackConnection:
    return aServerConnection;
  default:
    return false;
  }
}

// Checks a complete message held in memory. The length tests come first, as the header cannot be
// decoded from fewer bytes. The type is judged last, so a message refused with
// zvrcCapabilityNotSupported has already been split into aMessage and its error text stored.
TzvResult zvCheckWireMessage(const void* aBytes, size_t aLen, bool aServerConnection, uint32_t aMaxMessageSize,
                             TzvReceivedMessage& aMessage) {
  if (aLen < static_cast<size_t>(zvBaseHeaderSize)) return zvrcLostCommunication;
  const TzvBaseHeader h = zvDecodeBaseHeader(aBytes, static_cast<intptr_t>(aLen));
  // The declared length must match exactly; both missing and surplus bytes count as a broken
  // stream.
  if (h.bhLength != aLen) return zvrcLostCommunication;
  const TzvResult refused =
      zvReceiveWireBody(h, static_cast<const uint8_t*>(aBytes) + zvBaseHeaderSize,
                        static_cast<int32_t>(aLen - zvBaseHeaderSize), aMaxMessageSize, aMessage);
  if (refused != 0) return refused;
  return zvWireTypeAccepted(h.bhMsgType, aServerConnection) ? 0 : zvrcCapabilityNotSupported;
}

// ---- connections ----------------------------------------------------------------------------------------------------

TzvBaseConnection::TzvBaseConnection(TzvBasePooledTransport* aTransport)
    : bcTransport(aTransport), bcConnectionID(gPooledConnectionCounter.fetch_add(1) + 1) {
  // Connection 7 logs with the prefix {7}.
  bcLogPrefix = u"{" + zvIntToDecStr(bcConnectionID) + u"}";
}

TzvBaseConnection::~TzvBaseConnection() {
  bcAlive.store(0, std::memory_order_release);
}

TzvString TzvBaseConnection::bcLogCategory() {
  return bcTransport->btLogCategory() + u"_connection";
}

void zvCloseThroughQueue(TzvplCompletionQueue* aQueue, int aSocket) {
  if (aQueue != nullptr)
    aQueue->CloseSocket(aSocket);
  else
    ::close(aSocket);
}

// Ends the owner's hold on the connection. The exchange lets just the first call give up that
// reference, so repeated calls do no harm, and threads that have added an active reference can
// finish first.
void TzvBaseConnection::Free() {
  if (bcDestroying.exchange(1) != 0) return;
  bcReleaseActive();
}

namespace {

// The reply of a request reaches its caller through the reply-id fix-up hook: a reply under an id compatible with
// the request's is delivered under the request's id.
struct TzvPooledFixupCookie {
  TzvReplyCallback pfcCallback;
  void* pfcCookie;
  TzvMsgID pfcRequestMsgID;
};

void zvPooledFixupReplyCallback(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen,
                                void* aReplyCookie) {
  auto* f = static_cast<TzvPooledFixupCookie*>(aReplyCookie);
  // Must run before the callback, since it may replace aMsgID with the request's id, which is the
  // id the caller waits for.
  zvRunFixCompatibleMsgID(f->pfcRequestMsgID, aMsgID);
  f->pfcCallback(aMsgID, aErrorCode, aReplyData, aReplyDataLen, f->pfcCookie);
}

} // namespace

// One synchronous exchange: the request goes out with result code 0 and the reply is then read on
// the same connection by the same call.
void TzvBaseConnection::Transact(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                 TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                 uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer,
                                 int32_t aBufferSize, TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  bcTransport->WriteMessage(this, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, 0, aCompressType,
                            aUncompressedSize, aBuffer, aBufferSize);
  ReadReplyTo(aMsgID, aReplyCallback, aReplyCookie);
}

void TzvBaseConnection::ReadReplyTo(TzvMsgID aRequestMsgID, TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  if (aReplyCallback == nullptr) {
    Read(aReplyCallback, aReplyCookie);
    return;
  }
  // The cookie lives on this stack frame, so the callback has to run before Read returns.
  TzvPooledFixupCookie fixup{aReplyCallback, aReplyCookie, aRequestMsgID};
  Read(&zvPooledFixupReplyCallback, &fixup);
}

TzvBaseServerConnection::TzvBaseServerConnection(TzvBasePooledTransport* aTransport) : TzvBaseConnection(aTransport) {
  TzvPadlockGuard guard(aTransport->btServerConnectionsLock);
  aTransport->btServerConnections.insert(this);
}

// Leaving the transport's list and the registration happens at the free (bcFinalize), not here: the object may be
// destroyed by the delayed release after its transport is gone.
TzvBaseServerConnection::~TzvBaseServerConnection() = default;

// Looks at the sessions of this moment: a connection without a registration, or whose registration
// has none, counts as not logged in, even if sessions existed earlier.
bool TzvBaseServerConnection::bscBeforeLogIn() {
  TzvBaseRemoteTransport* rt = bscRemoteTransport.load();
  return rt == nullptr || rt->SessionCount() == 0;
}

void TzvBaseServerConnection::bscLogProtocolError(const TzvString& aReason) {
  // The order matters: the log-in test comes first, so a call made after log-in does not use up
  // the connection's single log entry.
  if (!bscBeforeLogIn() || bscProtocolErrorLogged.exchange(true)) return;
  try {
    zvLogProtocolError(*bcTransport, bcGetRemoteAddress(), aReason);
  } catch (...) {
  }
}

// The exchange makes the detachment happen once even when brtFail and the connection's own thread
// both try. The reference in bscHeldRemoteTransport stays, so a thread still working with the
// record keeps it alive until bscReleaseRemoteTransport or the next attach.
void TzvBaseServerConnection::bscDetachRemoteTransport() {
  TzvBaseRemoteTransport* rt = bscRemoteTransport.exchange(nullptr);
  if (rt != nullptr) rt->brtRemoveConnection(this);
}

void TzvBaseServerConnection::bscAttachRemoteTransport(TzvBaseRemoteTransport* aRecord) {
  // Taken before the old reference is dropped, so attaching the record already held cannot destroy
  // it in between.
  aRecord->Lock();
  TzvBaseRemoteTransport* before = std::exchange(bscHeldRemoteTransport, aRecord);
  if (before != nullptr) {
    {
      TzvPadlockGuard guard(before->brtListLock);
      // The remembered session was noted with the old record's leave count, which says nothing
      // once it is compared with the count of another record.
      bscLastSession = nullptr;
    }
    before->Unlock();
  }
  bscRemoteTransport.store(aRecord);
  aRecord->brtAddConnection(this);
}

// Gives back the reference taken by bscAttachRemoteTransport. A second call finds nullptr and does
// nothing.
void TzvBaseServerConnection::bscReleaseRemoteTransport() noexcept {
  TzvBaseRemoteTransport* rt = std::exchange(bscHeldRemoteTransport, nullptr);
  if (rt == nullptr) return;
  {
    TzvPadlockGuard guard(rt->brtListLock);
    bscLastSession = nullptr;
  }
  rt->Unlock();
}

// Finds a session for a message and returns it locked; the caller must Unlock it. The session used
// last is tried first without the portal, and the handle table is asked when that shortcut cannot
// be trusted. A detached connection, a foreign transport id and the reserved ids 0 and 0xFFFFFFFF
// are refused.
TzvResult TzvBaseServerConnection::bscLookupSession(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                                    TzvBaseRemoteSession*& aRecord) {
  aRecord = nullptr;
  // The held record is alive whatever other threads do; it is this connection's registration while still attached.
  TzvBaseRemoteTransport* rt = bscHeldRemoteTransport;
  if (rt == nullptr || bscRemoteTransport.load() != rt || rt->Handle() != aTransportID || !rt->brtLive() ||
      aSessionID == 0 || aSessionID == 0xFFFFFFFFu)
    return zvrcInvalidHandle;
  // The remembered pointer may be stale, so at this point just the handle noted beside it is
  // compared and the session itself is not touched.
  if (TzvBaseRemoteSession* s = bscLastSession; s != nullptr && bscLastSessionHandle == aSessionID) {
    // A session leaves the list (and its count moves on) and then waits out the finders before its record can go, so
    // a finder that still reads the count it found the session at holds a live record until it leaves (both sides
    // sequentially consistent: either the finder reads the moved count or the leaving session sees the finder).
    rt->brtSessionFinders.fetch_add(1, std::memory_order_seq_cst);
    const bool same = bscLastSessionLeft == rt->brtSessionsLeft.load(std::memory_order_seq_cst);
    const bool live = same && s->brsLive();
    // The reference must be taken before this thread stops counting as a finder: Free waits for
    // the finders and then gives up its own reference.
    if (live) s->Lock();
    rt->brtSessionFinders.fetch_sub(1, std::memory_order_release);
    // An equal count settles the answer here. If it moved, say from 4 to 5, some session left,
    // perhaps another one; the slow path then decides and notes the new count.
    if (same) {
      if (!live) return zvrcInvalidHandle;
      aRecord = s;
      return 0;
    }
  }
  TzvBaseRemoteSession* s = nullptr;
  const TzvResult code = TzvBaseRemoteSession::LookupByID(rt, aSessionID, s);
  if (code != 0) return code;
  {
    // A leaving session moves the count under this same lock after setting brsFreeing. Seeing
    // brsFreeing at 0 here therefore means that the count noted below is from before its leaving,
    // and the later comparison will notice it.
    TzvPadlockGuard guard(rt->brtListLock);
    // Not freed yet: it is still in the list, and its leaving moves the count on.
    if (s->brsFreeing.load() == 0) {
      bscLastSession = s;
      bscLastSessionHandle = aSessionID;
      bscLastSessionLeft = rt->brtSessionsLeft.load(std::memory_order_relaxed);
    }
  }
  aRecord = s;
  return 0;
}

void TzvBaseServerConnection::bcKeepAlive() {
  TzvBaseRemoteTransport* rt = bscRemoteTransport.load();
  if (rt != nullptr) rt->brtTouch();
}

// Answers 0 while no registration is attached, the version for which zvBuildWireMessage sends no
// error text.
uint8_t TzvBaseServerConnection::bcPeerVersion() {
  TzvBaseRemoteTransport* rt = bscRemoteTransport.load();
  return rt != nullptr ? rt->brtRemoteMsgVersion : 0;
}

// The active reference taken here travels with the posted completion and keeps the connection
// alive until it is handled. If there is no queue or it refuses the post, nobody will handle it,
// so the reference is given back at once.
void TzvBaseServerConnection::bscPostCompletion(uint32_t aBytes, int32_t aError) {
  bcAddActive();
  TzvplCompletionQueue* q = bcTransport->CompletionQueue();
  if (q == nullptr || !q->Post(reinterpret_cast<uintptr_t>(this), aBytes, aError, nullptr)) bcReleaseActive();
}

TzvBaseClientConnection::TzvBaseClientConnection(TzvBasePooledTransport* aTransport) : TzvBaseConnection(aTransport) {
  TzvPadlockGuard guard(aTransport->btClientConnectionsLock);
  aTransport->btClientConnections.insert(this);
}

TzvBaseClientConnection::~TzvBaseClientConnection() = default;

// Offers the connection for reuse. Another thread may take it as soon as it is pushed, so the
// caller must be finished with it.
void TzvBaseClientConnection::Deactivate() {
  bcTransport->btAvailableConnections.Push(this);
}

// ---- registration records -------------------------------------------------------------------------------------------

TzvBaseRemoteTransport::TzvBaseRemoteTransport(TzvBasePooledTransport* aTransport,
                                               TzvBaseServerConnection* aConnection, uint8_t aRemoteMsgVersion,
                                               uint32_t aHeartbeatInterval)
    : brtMarker(zvptRandomMarker()), brtRemoteMsgVersion(aRemoteMsgVersion), brtTransport(aTransport),
      brtHeartbeatInterval(aHeartbeatInterval) {
  if (aConnection != nullptr) brtRemoteAddress = aConnection->bcGetRemoteAddress();
  brtCallbackEvent = zvplCreateEvent(false, false);
  brtTouch();
  {
    TzvptPortalWrite portal(zvptRemoteTransportPortal());
    // From here on lookups can find the record, which is why the address, event and time stamp are
    // set before.
    brtHandle = zvAllocateWireHandle(zvptRemoteTransportHandles(), this);
  }
  TzvPadlockGuard guard(aTransport->btRemoteTransportsLock);
  aTransport->btRemoteTransports.push_back(this);
}

TzvBaseRemoteTransport::~TzvBaseRemoteTransport() {
  zvplCloseEvent(brtCallbackEvent);
}

// Without a heartbeat interval no time is kept here.
void TzvBaseRemoteTransport::brtTouch() {
  if (brtHeartbeatInterval > 0) brtLastMessage.store(zvGetTickCount64());
}

// Spins until no connection is inside the shortcut of bscLookupSession. It must be called after
// brtSessionsLeft has moved, so that finders entering later see the new count and leave the
// session alone. The wait is short, as a finder just compares, locks and leaves.
void TzvBaseRemoteTransport::brtAwaitSessionFinders() const noexcept {
  while (brtSessionFinders.load(std::memory_order_seq_cst) != 0)
    std::this_thread::yield();
}

void TzvBaseRemoteTransport::brtAddConnection(TzvBaseServerConnection* aConnection) {
  brtTouch();
  TzvPadlockGuard guard(brtListLock);
  brtConnections.push_back(aConnection);
  // A client that connects again in time rescues its registration: brtFailIfLost then finds the
  // mark cleared.
  brtIsLost.store(false);
}

void TzvBaseRemoteTransport::brtRemoveConnection(TzvBaseServerConnection* aConnection) {
  // A reference of our own for the whole step: when two connections of a registration go at once, the other one's
  // thread may fail the registration (brtFailIfLost) and drop its last reference between our list update and the
  // Free below, which would then touch a destroyed record. While the calling connection is still listed the record
  // cannot be destroyed, so taking the reference here is safe; the last Unlock destroys it.
  Lock();
  struct TUnlock {
    TzvBaseRemoteTransport* r;
    ~TUnlock() { r->Unlock(); }
  } unlock{this};
  bool freeNow = false;
  {
    TzvPadlockGuard guard(brtListLock);
    std::erase(brtCallbacks, aConnection);
    std::erase(brtConnections, aConnection);
    // Callback connections are listed in brtConnections as well and do not keep a registration
    // going. With 3 connections of which 2 are callbacks, 1 remains; when that one leaves, 2 - 2 =
    // 0 and the registration is lost.
    const size_t remaining = brtConnections.size() - (brtSupportsCallbacks ? brtCallbacks.size() : 0);
    if (brtDestroying.load() == 0 && remaining == 0) {
      brtLastMessage.store(zvGetTickCount64());
      brtIsLost.store(true);
      // With sessions left the record stays, marked as lost, so that a new connection can still
      // take them over.
      freeNow = brtSessions.empty();
    }
  }
  // Done after the list lock is left, because freeing can lead to Destroy and brtFail, which take
  // that lock again.
  if (freeNow) Free();
}

int32_t TzvBaseRemoteTransport::ConnectionCount() {
  TzvPadlockGuard guard(brtListLock);
  return static_cast<int32_t>(brtConnections.size());
}

// Reads the copy of the list size that is stored under brtListLock at each change, so callers need
// no lock.
int32_t TzvBaseRemoteTransport::SessionCount() {
  return brtSessionCount.load(std::memory_order_acquire);
}

// Shuts a registration down, once. The sessions fail first, then threads waiting for callbacks are
// woken, the connections are cut and the sessions freed, and at last the record itself is freed.
// The reference taken at the start keeps the record alive through all of it.
void TzvBaseRemoteTransport::brtFail() {
  Lock();
  struct TUnlock {
    TzvBaseRemoteTransport* r;
    ~TUnlock() { r->Unlock(); }
  } unlock{this};
  if (brtFailed.exchange(1) != 0) return;
  size_t noted;
  std::vector<TzvBaseRemoteSession*> sessions;
  {
    TzvPadlockGuard guard(brtListLock);
    // Noted before anything is cut, because a record that had no connections to begin with has
    // nobody else to free it.
    noted = brtConnections.size();
    sessions = brtSessions;
  }
  {
    TzvptPortalRead portal(zvptRemoteSessionPortal());
    for (TzvBaseRemoteSession* s : sessions) {
      try {
        s->brsFail();
      } catch (...) {
      }
    }
  }
  // Every thread waiting for a callback connection wakes, sees the failed record and raises "RemoteTransport is
  // closing"; the record waits until they are out (bounded: a woken waiter leaves at once).
  for (int32_t i = brtWaitingForCallbacks.load(); i >= 0; --i)
    zvplSetEvent(brtCallbackEvent);
  // At most 500 passes of 10 ms, about 5 seconds. The event is set again each time, in case a
  // thread began to wait after the first round.
  for (int pass = 0; pass < 500 && brtWaitingForCallbacks.load() > 0; ++pass) {
    zvplSetEvent(brtCallbackEvent);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Every connection is cut; the concrete connection detaches itself when it goes.
  for (int pass = 0; pass < 500; ++pass) {
    std::vector<TzvBaseServerConnection*> conns;
    {
      TzvPadlockGuard guard(brtListLock);
      if (brtConnections.empty()) break;
      for (TzvBaseServerConnection* c : brtConnections)
        if (c->bcTryAddActive()) conns.push_back(c);
    }
    for (TzvBaseServerConnection* c : conns) {
      try {
        // Called outside brtListLock, which brtRemoveConnection takes itself. It also shortens the
        // list, and that is what ends the outer loop.
        c->bscDetachRemoteTransport();
        c->ForceDisconnect();
      } catch (...) {
      }
      c->bcReleaseActive();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    TzvPadlockGuard guard(brtListLock);
    // Copied anew, since sessions may have come or gone during the cutting. The loop needs a copy
    // because Free erases each session from brtSessions.
    sessions = brtSessions;
  }
  for (TzvBaseRemoteSession* s : sessions) {
    try {
      s->Free();
    } catch (...) {
    }
  }
  // Freed when it had no connections, or once the cut connections have all left (ours leave at once; a record
  // whose connections left while its sessions were still there would otherwise stay).
  if (noted == 0 || ConnectionCount() == 0) Free();
}

// Takes the id instead of a pointer, because the registration may be gone by the time this runs;
// the lookup then fails and nothing happens.
void TzvBaseRemoteTransport::brtFailIfLost(TzvTransportID aID) noexcept {
  TzvBaseRemoteTransport* rt = nullptr;
  if (aID == 0 || LookupByID(aID, rt) != 0) return;
  try {
    if (rt->brtIsLost.load()) rt->brtFail();
  } catch (...) {
  }
  rt->Unlock();
}

void TzvBaseRemoteTransport::Unlock() {
  // fetch_sub returns the value before the subtraction, so the record goes when the count falls
  // from 0 to -1. A count of 0 thus still stands for one reference, the one that Free gives up.
  if (brtLock.fetch_sub(1, std::memory_order_acq_rel) == 0) Destroy();
}

void TzvBaseRemoteTransport::Free() {
  {
    TzvptPortalWrite portal(zvptRemoteTransportPortal());
    // Tested under the write side, so the handle is released once and a second Free cannot give up
    // a reference that is not its own.
    if (brtFreeing.exchange(1) != 0) return;
    zvptRemoteTransportHandles().Release(brtHandle);
  }
  // The portal is left first: this Unlock may run Destroy, whose brtFail can call Free and enter
  // the write side again.
  Unlock();
}

void TzvBaseRemoteTransport::Destroy() {
  if (brtMarker == 0) return;
  // Tells brtRemoveConnection not to mark the record as lost or free it while its connections are
  // being cut below.
  brtDestroying.store(1);
  brtMarker = 0;
  // The count never reaches -1 again: brtFail locks and unlocks the record itself.
  brtLock.store(1 << 30);
  try {
    brtFail();
  } catch (...) {
  }
  {
    TzvPadlockGuard guard(brtTransport->btRemoteTransportsLock);
    std::erase(brtTransport->btRemoteTransports, this);
  }
  brtMagicNumber.store(0);
  delete this;
}

// Returns the record with a reference added inside the read side; the caller must Unlock it.
TzvResult TzvBaseRemoteTransport::LookupByID(TzvTransportID aID, TzvBaseRemoteTransport*& aRecord) {
  aRecord = nullptr;
  if (aID == 0 || aID == 0xFFFFFFFFu) return zvrcInvalidHandle;
  TzvptPortalRead portal(zvptRemoteTransportPortal());
  TzvBaseRemoteTransport* r = zvptRemoteTransportHandles().Find(aID);
  // The handle is withdrawn under the write side before the record can go, so a found record is alive here.
  if (r == nullptr || !r->brtLive()) return zvrcInvalidHandle;
  r->Lock();
  aRecord = r;
  return 0;
}

// ---- session records ------------------------------------------------------------------------------------------------

TzvBaseRemoteSession::TzvBaseRemoteSession(TzvBasePooledTransport* aTransport,
                                           TzvBaseRemoteTransport* aRemoteTransport, TzvSessionID aSessionID,
                                           uint32_t aClientVersion, uint32_t aServerVersion)
    : brsClientVersion(aClientVersion), brsServerVersion(aServerVersion), brsTransport(aTransport),
      brsRemoteTransport(aRemoteTransport), brsSessionID(aSessionID) {
  if (aRemoteTransport != nullptr) {
    // Given back at the end of Destroy, so the registration outlives each of its session records.
    aRemoteTransport->Lock();
    TzvPadlockGuard guard(aRemoteTransport->brtListLock);
    aRemoteTransport->brtSessions.push_back(this);
    aRemoteTransport->brtSessionCount.store(static_cast<int32_t>(aRemoteTransport->brtSessions.size()),
                                            std::memory_order_release);
    aRemoteTransport->brtHadSession.store(true);
    brsAddedToRemoteTransport = true;
  }
  {
    TzvptPortalWrite portal(zvptRemoteSessionPortal());
    // Peers name the session by this handle, which LookupByID searches for; brsSessionID is the
    // key used within the transport.
    brsHandle = zvAllocateWireHandle(zvptRemoteSessionHandles(), this);
  }
  TzvptPortalWrite portal(aTransport->btRemoteSessionsPortal);
  aTransport->btRemoteSessions[aSessionID] = this;
  brsAddedToTransport = true;
}

TzvBaseRemoteSession::~TzvBaseRemoteSession() = default;

void TzvBaseRemoteSession::brsFail() {
  // Stands before the test, so a callback is dropped on every call, while the transport hears of
  // the failure once.
  brsDropCallback();
  if (brsFailed.exchange(1) != 0) return;
  brsTransport->btSessionFailed(brsSessionID);
}

void TzvBaseRemoteSession::Unlock() {
  // Counts as in TzvBaseRemoteTransport::Unlock: the step from 0 to -1 destroys the record.
  if (brsLock.fetch_sub(1, std::memory_order_acq_rel) == 0) Destroy();
}

// Takes the session out of reach step by step: first the handle, then the transport's map, then
// the registration's list. The base reference is given up only after that, so no new finder can
// reach a record that is about to go. Threads that locked it earlier keep it until their own
// Unlock.
void TzvBaseRemoteSession::Free() {
  {
    TzvptPortalWrite portal(zvptRemoteSessionPortal());
    if (brsFreeing.exchange(1) != 0) return;
    zvptRemoteSessionHandles().Release(brsHandle);
  }
  if (brsAddedToTransport) {
    TzvptPortalWrite portal(brsTransport->btRemoteSessionsPortal);
    auto it = brsTransport->btRemoteSessions.find(brsSessionID);
    // The entry is erased only if it is still this record, as a later session with the same id
    // overwrites it in the constructor.
    if (it != brsTransport->btRemoteSessions.end() && it->second == this) brsTransport->btRemoteSessions.erase(it);
    brsAddedToTransport = false;
  }
  if (brsAddedToRemoteTransport) {
    {
      TzvPadlockGuard guard(brsRemoteTransport->brtListLock);
      std::erase(brsRemoteTransport->brtSessions, this);
      brsRemoteTransport->brtSessionCount.store(static_cast<int32_t>(brsRemoteTransport->brtSessions.size()),
                                                std::memory_order_release);
      // Moved under the list lock together with the erase, so bscLookupSession cannot note the new
      // count for a session that has already left.
      brsRemoteTransport->brtSessionsLeft.fetch_add(1, std::memory_order_seq_cst);
      brsAddedToRemoteTransport = false;
    }
    // A connection that found this session again before the count moved on has locked it once none is inside.
    brsRemoteTransport->brtAwaitSessionFinders();
  }
  Unlock();
}

void TzvBaseRemoteSession::Destroy() {
  brsDestroying.store(1);
  brsDropCallback();
  try {
    brsTransport->btRemoveSession(brsSessionID);
  } catch (...) {
  }
  brsMagicNumber.store(0);
  // Saved because the member is gone after the delete. The registration is unlocked last, since
  // this may be the reference that destroys it.
  TzvBaseRemoteTransport* rt = brsRemoteTransport;
  delete this;
  if (rt != nullptr) rt->Unlock();
}

TzvResult TzvBaseRemoteSession::LookupByID(TzvBaseRemoteTransport* aRemoteTransport, TzvSessionID aID,
                                           TzvBaseRemoteSession*& aRecord) {
  aRecord = nullptr;
  if (aID == 0 || aID == 0xFFFFFFFFu) return zvrcInvalidHandle;
  TzvptPortalRead portal(zvptRemoteSessionPortal());
  TzvBaseRemoteSession* s = zvptRemoteSessionHandles().Find(aID);
  // A session of another registration is answered like an unknown handle, so a client reaches just
  // the sessions of its own registration.
  if (s == nullptr || !s->brsLive() || s->brsRemoteTransport != aRemoteTransport) return zvrcInvalidHandle;
  s->Lock();
  aRecord = s;
  return 0;
}
