// The pooled transport core: the message layer every network transport stands on.
//
// Wire format: every message is a 32-byte TzvBaseHeader (zvllDataMessages), an optional error-text block (4-byte
// character count, then the characters: UTF-16 for a peer of version 2, ANSI 1252 for version 1; none for version
// 0), then the body, compressed with a registered compressor when it is above CompressLimit and shrinks.
//
// Listen mode (server): the concrete transport accepts connections and creates TzvBaseServerConnection objects;
// their completed reads arrive through the transport's completion queue (zvplCompletionQueue) on a pool of worker
// threads, the connection assembles whole messages and hands each to btDispatchMessage, which checks it and routes
// it: requests and posts to the command handler (btServeRequest), types 10 and 12 to the registration records
// (TzvBaseRemoteTransport, one per client program), 23 and 254 to the connection. Replies come back through
// TzvBaseTransport::Reply to btReply on the same worker and are written on the connection the request came on.
//
// Send mode (client): a pool of TzvBaseClientConnection objects, reused last-in-first-out. The first connection
// registers the client (type 10, answered with a handle and a random marker), every further one attaches to that
// registration (type 12 with handle and marker).
//
// Reference counts: a connection's bcActive counts references beyond its own; every completion queued for a
// connection holds one until IoCompleted returned, so a completion never reaches a freed connection. Registration and
// session records are found by handle (two process-wide handle tables); a lookup runs under the read side and Free
// under the write side of a process-wide portal, so a record found is locked before it can be freed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "zvllDataMessages.h"
#include "zvllEndian.h"
#include "zvllHandleTable.h"
#include "zvllTickCount.h"
#include "zvptLoginThrottle.h"
#include "zvllSync.h"
#include "zvllSyncPortal.h"
#include "zvllThread.h"
#include "zvllTransport.h"

class TzvplCompletionQueue;
class TzvHeartbeatThread;
class TzvWatchdogThread;
class TzvBaseCallbackThread;

ZV_DECLARE_COMPONENT_EXCEPTION(EzvPooledTransportException, EzvTransportException);
extern const TzvComponentExceptionClass zvPooledTransportExceptionClass;

class TzvBasePooledTransport;
class TzvBaseRemoteTransport;
class TzvBaseRemoteSession;
class TzvBaseServerConnection;
class TzvBlowFishRC4;
class TzvRemoteSessionCallback;

// The session callback a session record holds: the callback operations and the disconnection that ends them (the
// record's fail or destruction). Implemented by TzvRemoteSessionCallback (zvptSessionCallback.h).
class IzvInternalSessionCallback : public virtual IzvSessionCallback {
public:
  virtual void Disconnect() = 0;
};

// ---- message types and wire helpers ---------------------------------------------------------------------------------

inline constexpr uint8_t zvmtRequest = 1;
inline constexpr uint8_t zvmtReply = 2;
inline constexpr uint8_t zvmtPost = 3;
inline constexpr uint8_t zvmtRegisterTransport = 10;
inline constexpr uint8_t zvmtRegisterTransportReply = 11;
inline constexpr uint8_t zvmtAttachConnection = 12;
inline constexpr uint8_t zvmtEstablishConnection = 20;
inline constexpr uint8_t zvmtEstablishConnectionReply = 21;
inline constexpr uint8_t zvmtTerminateConnection = 22;
inline constexpr uint8_t zvmtCloseConnection = 23;
inline constexpr uint8_t zvmtCallbackConnection = 30;
inline constexpr uint8_t zvmtCallbackConnectionReply = 31;
inline constexpr uint8_t zvmtKeepAlive = 254;
inline constexpr uint8_t zvmtTransportError = 255;

// The message-format version a client sends; 3 and above are refused.
inline constexpr uint8_t zvClientMsgVersion = 2;

// Completion keys below this value are control keys; anything else is a server connection.
inline constexpr uintptr_t zvckQuit = 1;
inline constexpr uintptr_t zvckBreath = 2;
inline constexpr uintptr_t zvckWatchdog = 3;

// Builds one whole message: header, error-text block (when aErrorCode is not 0, the peer's version is 1 or more and
// the thread's last converted exception has that code and a text; the slot is cleared after placing it), body.
// bhLength is set from the parts. A code above 65535 goes out as 15521 with the original value in the error text.
std::vector<uint8_t> zvBuildWireMessage(uint8_t aPeerVersion, TzvTransportID aTransportID, TzvSessionID aSessionID,
                                        TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                        uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                        const void* aBuffer, int32_t aBufferSize);
// The header of a message without an error-text block (the header zvBuildWireMessage writes for result code 0),
// aBodySize bytes of body behind it, written at aHead (zvBaseHeaderSize bytes): a reply's header without a buffer
// made for it.
// Written field by field in zvEncodeBaseHeader's layout, inline: four replies a prepared point select.
inline void zvEncodeWireHead(uint8_t aPeerVersion, TzvTransportID aTransportID, TzvSessionID aSessionID,
                             TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                             uint8_t aCompressType, uint32_t aUncompressedSize, uint32_t aBodySize,
                             uint8_t* aHead) noexcept {
  zvWriteUInt32LE(aHead + 0, aTransportID);
  zvWriteUInt32LE(aHead + 4, aSessionID);
  aHead[8] = aPeerVersion;
  aHead[9] = static_cast<uint8_t>(aThreadPriority);
  aHead[10] = 0; // flags
  aHead[11] = 0; // reserved
  zvWriteUInt32LE(aHead + 12, aMsgID);
  zvWriteUInt32LE(aHead + 16, static_cast<uint32_t>(zvBaseHeaderSize) + aBodySize);
  zvWriteUInt32LE(aHead + 20, 0); // parts
  zvWriteUInt16LE(aHead + 24, 0); // error code
  aHead[26] = aMsgType;
  aHead[27] = aCompressType;
  zvWriteUInt32LE(aHead + 28, aUncompressedSize);
}

// A message's header as zvBuildWireMessage writes it, error-text block included, for aBodySize bytes of body sent
// behind it from the caller's buffer (one gather send, the body not copied). Result 0, every request and nearly every
// reply, has no text block: its header is written here on the spot, without a buffer made and freed for it.
class TzvWireHead {
public:
  TzvWireHead(uint8_t aPeerVersion, TzvTransportID aTransportID, TzvSessionID aSessionID,
              TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
              uint8_t aCompressType, uint32_t aUncompressedSize, uint32_t aBodySize) {
    if (aErrorCode == 0)
      zvEncodeWireHead(aPeerVersion, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aCompressType,
                       aUncompressedSize, aBodySize, fPlain);
    else
      BuildWithText(aPeerVersion, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode,
                    aCompressType, aUncompressedSize, aBodySize);
  }
  TzvWireHead(const TzvWireHead&) = delete;
  TzvWireHead& operator=(const TzvWireHead&) = delete;
  const uint8_t* data() const noexcept { return fData; }
  size_t size() const noexcept { return fSize; }

private:
  void BuildWithText(uint8_t aPeerVersion, TzvTransportID aTransportID, TzvSessionID aSessionID,
                     TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                     uint8_t aCompressType, uint32_t aUncompressedSize, uint32_t aBodySize);
  uint8_t fPlain[zvBaseHeaderSize];
  std::vector<uint8_t> fText; // header and text block, when the result code has one
  const uint8_t* fData = fPlain;
  size_t fSize = zvBaseHeaderSize;
};

// The result of compressing a body for sending: either the caller's bytes (cbUncompressedSize 0) or cbBuffer.
struct TzvCompressedBody {
  const void* cbData = nullptr;
  int32_t cbLength = 0;
  uint32_t cbUncompressedSize = 0; // 0: not compressed
  std::vector<uint8_t> cbBuffer;
};
// Compresses a body when aCompressType is registered and not 0, the body is longer than aCompressLimit and the
// result is smaller; else the body goes as it is.
void zvCompressBody(uint8_t aCompressType, uint32_t aCompressLimit, const void* aData, int32_t aDataLen,
                    TzvCompressedBody& aResult);

// A received message after the receive steps: header checked, error-text block read, body decompressed.
struct TzvReceivedMessage {
  TzvBaseHeader rmHeader;
  const uint8_t* rmBody = nullptr; // into the received bytes or rmBuffer
  int32_t rmBodyLen = 0;
  bool rmHasErrorText = false;
  TzvString rmErrorText;
  std::vector<uint8_t> rmBuffer; // the decompressed body
};

// Whether the receive steps leave the bytes behind aHeader as they came: a version this side reads, no error-text
// block, not compressed (every message of a session without compression that carries no error text). Such a body is
// used where it lies; the steps would only clear the thread's last converted exception (the caller does that).
inline bool zvWireBodyAsItCame(const TzvBaseHeader& aHeader) noexcept {
  return aHeader.bhVersion <= 2 &&
         (aHeader.bhVersion == 0 || (aHeader.bhFlags & zvMhf(TzvMessageHeaderFlag::mhfErrorMessage)) == 0) &&
         (aHeader.bhUncompressedSize == 0 || aHeader.bhCompressType == 0);
}

// The receive steps on the bytes behind a header (aData, aDataLen: error block and body). Answers 0, or the code of
// the refusal: 12039 version, 11276 unreadable error text; an unregistered compressor, a body that does not
// decompress to exactly bhUncompressedSize, that declares more than aMaxMessageSize or more than the received bytes can
// expand to raise EzvPooledTransportException (15498). The body expands in steps into a buffer that grows with the
// output, so a false size costs no memory up front. Sets or clears the thread's last converted exception as the block says.
TzvResult zvReceiveWireBody(const TzvBaseHeader& aHeader, const void* aData, int32_t aDataLen,
                            uint32_t aMaxMessageSize, TzvReceivedMessage& aMessage);

// The most a connection that has not registered may send: its message (bhLength) and its body once decompressed.
inline constexpr uint32_t zvUnregisteredMessageSize = 65536;
// The default of a pooled transport's "WriteTimeout" (ms).
inline constexpr uint32_t zvDefaultWriteTimeout = 30000;
// Closes a connection's socket: through the queue (which takes it off its watch list and always closes it, so a
// pending receive completes with ECANCELED first), or directly without a queue. Never both: a second close of the
// same number can hit a socket another thread opened meanwhile.
void zvCloseThroughQueue(TzvplCompletionQueue* aQueue, int aSocket);
// Milliseconds from aThen to aNow, 0 when aThen is later: a sweep reads the clock once and then walks connections
// whose activity may have moved on meanwhile (an accept, a message), which must not look ages old.
inline uint64_t zvTicksSince(uint64_t aNow, uint64_t aThen) noexcept {
  return aThen < aNow ? aNow - aThen : 0;
}

// A handle for the wire: never 0 (the table does not issue it) and never 0xFFFFFFFF, which the last slot issues in
// its last generation: that one is withdrawn at once (its generation moves on) and another is drawn.
template <class T, unsigned SlotBits> TzvHandle zvAllocateWireHandle(TzvHandleTable<T, SlotBits>& aTable, T* aObject) {
  TzvHandle h = aTable.Allocate(aObject);
  while (h == 0xFFFFFFFFu) {
    aTable.Release(h);
    h = aTable.Allocate(aObject);
  }
  return h;
}

// Whether the dispatcher routes a message of aType (else it answers 255 with 12289): types 1, 3, 20, 22, 23 and
// 254 everywhere, 10, 12 and 30 only on a server connection.
bool zvWireTypeAccepted(uint8_t aType, bool aServerConnection) noexcept;

// The receive steps of one whole message as a connection hands it to the dispatcher (aBytes: header, error block,
// body): the header is decoded, bhLength must be aLen (else 11276), then zvReceiveWireBody and the type check. Answers
// 0 or the code the dispatcher would answer with; raises what zvReceiveWireBody raises.
TzvResult zvCheckWireMessage(const void* aBytes, size_t aLen, bool aServerConnection, uint32_t aMaxMessageSize,
                             TzvReceivedMessage& aMessage);

// ---- log-in record (zvptBasePooledTransportLogin.cpp) ---------------------------------------------------------------
//
// The body of a log-in (type 20), 536 bytes: user name at 0 and password at 256, each a length byte (0..255) and that
// many bytes (UTF-8 from client version 30900, else ANSI 1252); time-out (ms, signed) at 512; client version at 516;
// the two IV halves at 520 and 524; the cipher's 8-byte final value at 528. Bytes 0-519 travel enciphered under the
// transport's log-in key. Every peer must know that key, so on a plain transport the record is obfuscation only.

inline constexpr int32_t zvLoginRecordSize = 536;
inline constexpr int32_t zvLoginEncipheredSize = 520;
inline constexpr int32_t zvLoginPasswordOffset = 256;
inline constexpr int32_t zvLoginTimeOutOffset = 512;
inline constexpr int32_t zvLoginClientVersionOffset = 516;
inline constexpr int32_t zvLoginIVLeftOffset = 520;
inline constexpr int32_t zvLoginIVRightOffset = 524;
inline constexpr int32_t zvLoginCheckOffset = 528;
inline constexpr int32_t zvLoginMaxTextBytes = 255;
// From this client version on names and passwords are UTF-8.
inline constexpr int32_t zvLoginUtf8ClientVersion = 30900;
// The message id of a log-in and of its answer.
inline constexpr TzvMsgID zvLoginMsgID = 1;
// The length of the built-in log-in key.
inline constexpr size_t zvLoginKeySize = 64;

using TzvLoginRecord = std::array<uint8_t, zvLoginRecordSize>;

// The built-in 64-byte log-in key: the default of the pooled transports' LoginKey.
const TzvAnsiString& zvDefaultLoginKey();
// The UTF-8 bytes of aText, cut to at most aMax bytes at a character boundary.
TzvAnsiString zvLoginTextBytes(const TzvString& aText, size_t aMax = zvLoginMaxTextBytes);
// Fills the plain record (everything but IV and check value, which stay 0).
void zvFillLoginRecord(const TzvString& aUserName, const TzvString& aPassword, int32_t aTimeOut,
                       int32_t aClientVersion, uint8_t* aRecord);
// Draws a fresh IV, stores it, enciphers bytes 0-519 and stores the check value. The caller holds the cipher's lock.
void zvEncipherLoginRecord(TzvBlowFishRC4& aCipher, uint8_t* aRecord);
// The same with a given IV (golden-byte tests).
void zvEncipherLoginRecord(TzvBlowFishRC4& aCipher, uint8_t* aRecord, uint32_t aIVLeft, uint32_t aIVRight);
// Deciphers bytes 0-519 in place under the stored IV; true when the check value matches (compared in constant
// time). The caller holds the cipher's lock.
bool zvDecipherLoginRecord(TzvBlowFishRC4& aCipher, uint8_t* aRecord);

// The fields of a deciphered record as the server reads them. The texts are wiped when the object goes.
struct TzvLoginFields {
  TzvString lfUserName;
  TzvString lfPassword;
  int32_t lfTimeOut = 0;
  int32_t lfClientVersion = 0;
  ~TzvLoginFields() { Wipe(); }
  void Wipe() noexcept;
};
// Reads a deciphered record: names as ANSI 1252 below client version 30900, else UTF-8.
void zvReadLoginRecord(const uint8_t* aRecord, TzvLoginFields& aFields);
// Overwrites memory that held a secret (not removed by the optimiser).
void zvWipeSecret(void* aData, size_t aLen) noexcept;
void zvWipeSecret(TzvString& aText) noexcept;
// Releases the transport's log-in cipher.
struct TzvLoginCipherFree {
  void operator()(TzvBlowFishRC4* aCipher) const noexcept;
};

// What a client connection calls while its thread waits for network I/O (set per thread with SetNetIdle).
using TzvNetIdleEvent = std::function<void(TzvObject* aSender, TzvplEventHandle aWaitEvent)>;

// One whole message read by a connection for the dispatcher: header, then error block and body (aDataLen bytes).
using TzvMessageReceived = std::function<void(const TzvBaseHeader& aHeader, int32_t aDataLen, const void* aData)>;

// ---- thread priorities of the settings -------------------------------------------------------------------------------

// The seven priorities the settings offer; the configuration stores the ordinal, settings streams the name ("tpIdle"
// .. "tpTimeCritical").
enum class TzvTransportThreadPriority : uint8_t {
  tpIdle = 0,
  tpLowest = 1,
  tpLower = 2,
  tpNormal = 3,
  tpHigher = 4,
  tpHighest = 5,
  tpTimeCritical = 6
};
// A whole number of a component configuration (stored as text or typed); aCurrent when it is missing or not a
// number.
int64_t zvptSettingsReadInt(TzvBaseComponentConfiguration& aConfig, const TzvString& aName, int64_t aCurrent);
// A thread priority of a component configuration: its ordinal (0-6, as saved) or its name ("tpHigher", as the
// settings describe it and a hand-written INI file gives it); aCurrent when missing or neither.
TzvTransportThreadPriority zvptSettingsReadPriority(TzvBaseComponentConfiguration& aConfig, const TzvString& aName,
                                                    TzvTransportThreadPriority aCurrent);
TzvString zvTransportThreadPriorityName(TzvTransportThreadPriority aValue);
// False for a text that names none of them (exact case).
bool zvTransportThreadPriorityFromName(const TzvString& aName, TzvTransportThreadPriority& aValue);
// The system priority a thread of this setting runs with.
TzvThreadPriority zvTransportThreadPrioritySystem(TzvTransportThreadPriority aValue) noexcept;

// ---- connections ----------------------------------------------------------------------------------------------------

class TzvBaseConnection : public TzvObject {
public:
  static constexpr int32_t zvConnectionAlive = 0x5A76436E;

  explicit TzvBaseConnection(TzvBasePooledTransport* aTransport);
  ~TzvBaseConnection() override;

  virtual TzvString bcLogCategory();
  // The connection as a server connection, nullptr for a client connection. Every served request asks twice (the
  // dispatch and the serve step): a virtual call where a dynamic_cast cost about 200 instructions each time.
  virtual TzvBaseServerConnection* bcAsServer() noexcept { return nullptr; }
  virtual void bcKeepAlive() {}
  virtual TzvString bcGetRemoteAddress() { return TzvString(); }
  virtual void Deactivate() = 0;
  virtual void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                       TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                       uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) = 0;
  // Reads one message: the header, the body into aBuffer as far as it fits (the rest is read and dropped). Answers
  // the body length the header gives.
  virtual int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) = 0;
  // Reads one reply and hands it to the callback (btDeliverReply).
  virtual void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) = 0;
  // Writes through the transport's Write, then reads the reply on this connection.
  void Transact(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                TzvMsgID aMsgID, uint8_t aMsgType, uint8_t aCompressType, uint32_t aUncompressedSize,
                const void* aBuffer, int32_t aBufferSize, TzvReplyCallback aReplyCallback, void* aReplyCookie);
  // Reads the reply to a request of aRequestMsgID (the reply's id fixed up as for Transact) into the callback.
  void ReadReplyTo(TzvMsgID aRequestMsgID, TzvReplyCallback aReplyCallback, void* aReplyCookie);
  virtual void ForceDisconnect() = 0;
  // The message-format version written to the peer: 2 for a client, the registration's version for a server.
  virtual uint8_t bcPeerVersion() { return zvClientMsgVersion; }

  // One more reference (a queued completion, a worker inside).
  void bcAddActive() noexcept { bcActive.fetch_add(1, std::memory_order_acq_rel); }
  // One more reference unless the connection is already going (the count reached -1). Callers that found the
  // connection in a list hold that list's lock: the connection leaves the list in its destructor, under that lock.
  bool bcTryAddActive() noexcept {
    int32_t v = bcActive.load(std::memory_order_acquire);
    while (v >= 0)
      if (bcActive.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return true;
    return false;
  }
  // Drops a reference; the one that reaches -1 frees the connection: bcFinalize runs and the object is handed to the
  // delayed release (zvptPooledTransportThreads.h), which destroys it two and a half to three minutes later.
  void bcReleaseActive() noexcept;
  // Once: drops the connection's own reference.
  void Free() override;
  bool bcIsAlive() const noexcept {
    return bcAlive.load(std::memory_order_acquire) == zvConnectionAlive && bcDestroying.load() == 0;
  }

  // ---- callback connections and release ----
  // Reads one whole message and hands it to aMessageReceived; used by callback threads on a client connection and
  // waits until a message comes or the connection is force-disconnected. Base: raises 12289.
  virtual void ReadMessage(const TzvMessageReceived& aMessageReceived);
  // At the free (the count reached -1), once: the socket and buffers go and the connection leaves its transport's
  // lists; the object itself stays until the delayed release destroys it. Overrides call the inherited one last.
  virtual void bcFinalize() {}
  // ---- end callback connections and release ----

  std::atomic<int32_t> bcAlive{zvConnectionAlive};
  TzvBaseConnection* bcNextFree = nullptr;
  TzvBasePooledTransport* bcTransport;
  std::atomic<bool> bcForcedDisconnect{false};
  std::atomic<int32_t> bcDestroying{0};
  std::atomic<int32_t> bcActive{0};
  int32_t bcConnectionID;
  TzvString bcLogPrefix;
};

class TzvBaseServerConnection : public TzvBaseConnection {
public:
  explicit TzvBaseServerConnection(TzvBasePooledTransport* aTransport);
  ~TzvBaseServerConnection() override;

  TzvBaseServerConnection* bcAsServer() noexcept final { return this; }
  void bcKeepAlive() override;
  uint8_t bcPeerVersion() override;
  virtual void bscDetachRemoteTransport();

  // ---- callback connections ----
  // Only for a connection in callback mode: drops the user's reference and, while the connection still has its
  // registration, puts it back into the registration's idle callback list. Other connections: nothing.
  void Deactivate() override;
  // Turns the connection into a callback connection: completions no longer read it (the concrete connection stops
  // arming receives once bscIsCallback is set), one reference is taken and Deactivate makes it idle.
  virtual void SetAsCallback();
  void bcFinalize() override;
  std::atomic<bool> bscIsCallback{false};
  // The limit (ms) of the next blocking read of a callback connection; 0: the transport's Timeout.
  std::atomic<uint32_t> bscReadTimeout{0};
  // ---- end callback connections ----
  // A completion of this connection taken by a worker: aBytes read, or aError (0 when none).
  virtual void IoCompleted(uint32_t aBytes, int32_t aError) = 0;
  // Queues a completion for this connection (it holds one reference until IoCompleted returned).
  void bscPostCompletion(uint32_t aBytes, int32_t aError);

  // ---- log-in delays ----
  // Hands a log-in whose check must wait aDelay ms to the connection, which dispatches it again after the wait
  // without a worker waiting (bscLoginDelayServed set for that dispatch) and reads nothing further meanwhile. False
  // when the connection cannot (the base): the log-in is then refused at once.
  virtual bool bscDeferMessage(const TzvBaseHeader&, const void*, int32_t, uint32_t) { return false; }
  std::atomic<bool> bscLoginDelayServed{false};

  // ---- protocol errors before log-in ----
  // Whether the peer has not logged in yet: no registration, or a registration without a session.
  bool bscBeforeLogIn();
  // A protocol error of a peer that has not logged in: one event-log line per connection (its address and aReason),
  // within the process-wide limit of such lines. After log-in: nothing.
  void bscLogProtocolError(const TzvString& aReason);
  std::atomic<bool> bscProtocolErrorLogged{false};

  // Set by the code that made the connection once it is whole: the object enters the transport's list in this base's
  // constructor, while the concrete connection's members are still being built, so a walker of that list that acts on
  // the concrete connection (the idle sweep) passes over one not yet published.
  std::atomic<bool> bscPublished{false};

  std::atomic<TzvBaseRemoteTransport*> bscRemoteTransport{nullptr};
  std::atomic<int32_t> bscClosing{0};
  int32_t bscShutdownCount = 2;

  // ---- the records of a request ----
  // Attaches the connection to aRecord (a registration made or joined on this connection): the connection holds a
  // reference on it from here until its free, so that the record outlives every request served on the connection
  // even when another thread detaches the connection meanwhile (a registration's fail).
  void bscAttachRemoteTransport(TzvBaseRemoteTransport* aRecord);
  // The session record a request on this connection names, locked: 0, or 9990 unless aTransportID is the
  // registration the connection is attached to (live) and aSessionID one of its live sessions. The session the
  // connection served last is found again without a lock, as long as no session has left the registration since (the
  // registration's count of sessions that left, read while the registration counts this connection among its
  // finders, which a leaving session waits out before its record can go); any other goes through the process-wide
  // lookup.
  TzvResult bscLookupSession(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvBaseRemoteSession*& aRecord);
  // Drops the connection's reference on the registration it was attached to (its free, after the detach).
  void bscReleaseRemoteTransport() noexcept;

private:
  // The registration the connection was last attached to, with a reference of the connection's (dropped at its free).
  // Written only by the requests that attach the connection, which are served one at a time, and by the free.
  TzvBaseRemoteTransport* bscHeldRemoteTransport = nullptr;
  // The session the last request named (no reference), its handle, and the registration's count of sessions that had
  // left it at that time. Written under the registration's list lock; read by the requests of this connection, which
  // are served one at a time (and by the writers, at the attach and the free, when no request is served).
  TzvBaseRemoteSession* bscLastSession = nullptr;
  TzvSessionID bscLastSessionHandle = 0;
  uint64_t bscLastSessionLeft = 0;
};

class TzvBaseClientConnection : public TzvBaseConnection {
public:
  explicit TzvBaseClientConnection(TzvBasePooledTransport* aTransport);
  ~TzvBaseClientConnection() override;

  // Connects; called by btGetConnection right after construction. Base: nothing.
  virtual void Initialize() {}
  // Whether the connection can hold written messages and send them with the next write (bcHoldWrites). Base: no.
  virtual bool bcCanHoldWrites() const { return false; }
  // While set, DoWrite keeps the message (a copy) instead of sending it; the next write with it cleared sends the
  // kept messages and its own in one send. Base: nothing.
  virtual void bcHoldWrites(bool aHold) { (void)aHold; }
  // Called between the replies of requests written together, while more replies are due: a connection whose peer
  // could hold back the next reply until this side acknowledges the last one asks its stack to acknowledge at once.
  // Base: nothing.
  virtual void bcMoreRepliesDue() {}
  // Back onto the idle stack.
  void Deactivate() override;
  void bcFinalize() override;
};

// ---- registration and session records -------------------------------------------------------------------------------

class TzvBaseRemoteTransport : public TzvObject {
public:
  static constexpr uint32_t zvRemoteTransportMagic = 0x5A765254;

  TzvBaseRemoteTransport(TzvBasePooledTransport* aTransport, TzvBaseServerConnection* aConnection,
                         uint8_t aRemoteMsgVersion, uint32_t aHeartbeatInterval);
  ~TzvBaseRemoteTransport() override;

  virtual void brtTouch();
  virtual void brtFail();

  void brtAddConnection(TzvBaseServerConnection* aConnection);
  void brtRemoveConnection(TzvBaseServerConnection* aConnection);
  void Lock() noexcept { brtLock.fetch_add(1, std::memory_order_acq_rel); }
  void Unlock();
  // Once, under the registration portal's write lock: withdraws the handle and drops the record's own reference.
  void Free() override;
  // Answers 0 and the locked record, or 9990.
  static TzvResult LookupByID(TzvTransportID aID, TzvBaseRemoteTransport*& aRecord);
  // Called after a connection whose peer closed or reset its end left the registration aID: when that left the
  // registration without connections (the client's process ended or let every connection go), nothing can come back
  // on it, so it fails now (its sessions end, their transactions roll back) rather than after the lost-connection
  // time-out. A registration that still has a connection stays.
  static void brtFailIfLost(TzvTransportID aID) noexcept;
  int32_t ConnectionCount();
  int32_t SessionCount();

  TzvTransportID Handle() const noexcept { return brtHandle; }

  std::atomic<uint32_t> brtMagicNumber{zvRemoteTransportMagic};
  uint32_t brtMarker;
  TzvString brtRemoteAddress;
  uint8_t brtRemoteMsgVersion;
  TzvBasePooledTransport* brtTransport;
  std::atomic<uint64_t> brtLastMessage{0};
  // When the record was made, and whether a session was ever opened in it (the log-in deadline of its connections).
  const uint64_t brtCreatedAt = zvGetTickCount64();
  std::atomic<bool> brtHadSession{false};
  uint64_t brtHeartbeatInterval;
  std::atomic<bool> brtIsLost{false};
  TzvPadlock brtListLock;
  std::vector<TzvBaseServerConnection*> brtConnections;
  std::vector<TzvBaseRemoteSession*> brtSessions;
  std::vector<TzvBaseServerConnection*> brtCallbacks;
  std::atomic<int32_t> brtWaitingForCallbacks{0};
  std::atomic<bool> brtSupportsCallbacks{false};
  std::atomic<int32_t> brtDestroying{0}, brtFailed{0}, brtFreeing{0};
  std::atomic<int32_t> brtLock{0};
  // How many sessions have left brtSessions (moved on under brtListLock): a session a connection found while this
  // count stood still is alive as long as the count stands still.
  std::atomic<uint64_t> brtSessionsLeft{0};
  // Connections inside the re-find of the session they served last (bscLookupSession without the list lock): a
  // session that left brtSessions waits until none is inside before its record can go (brtAwaitSessionFinders).
  std::atomic<int32_t> brtSessionFinders{0};
  // Waits until no connection is inside the re-find of its last session: one that read brtSessionsLeft before it moved
  // on has locked the session it found by then. The re-find runs a few instructions and never blocks.
  void brtAwaitSessionFinders() const noexcept;
  // brtSessions' size, stored under brtListLock with each change and read without it (SessionCount: every message's
  // check whether its peer has logged in yet).
  std::atomic<int32_t> brtSessionCount{0};
  // Neither failed nor freed nor being destroyed: what a lookup of the handle requires besides the handle.
  bool brtLive() const noexcept {
    return brtMagicNumber.load() == zvRemoteTransportMagic && brtDestroying.load() == 0 && brtFailed.load() == 0 &&
           brtFreeing.load() == 0;
  }

  // ---- session callbacks (zvptSessionCallback.cpp) ----
  // A request and a post of a session callback to this registration's client, as a callback for aSession (locked by
  // the caller). They travel over the registration's callback connections; without those a request calls back
  // 11276 and a post does nothing.
  virtual void brtSessionRequest(TzvBaseRemoteSession* aSession, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID,
                                 uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
                                 TzvReplyCallback aReplyCallback, void* aReplyCookie);
  virtual void brtSessionPost(TzvBaseRemoteSession* aSession, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID,
                              uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen);
  // ---- callback connections (server to client) ----
  // Auto-reset: signalled when a callback connection becomes idle, and by a failing registration once per waiter.
  TzvplEventHandle brtCallbackEvent = nullptr;
  // Marks the client as offering callbacks and adds an idle callback connection (only while the connection is still
  // one of this registration's); signals brtCallbackEvent.
  void brtAddCallbackConnection(TzvBaseServerConnection* aConnection);
  // The most recently added idle callback connection, with one reference for the caller (give it back with its
  // Deactivate). Waits until one is given back, at most aTimeOut ms (the transport's Timeout when aTimeOut is 0).
  // Raises 11276 "RemoteTransport is closing" when the registration ends meanwhile, 11276 at the deadline and when
  // MaxPendingCallbacks threads already wait.
  TzvBaseServerConnection* brtTakeCallbackConnection(uint32_t aTimeOut);
  int32_t CallbackConnectionCount();
  // A request or post to the client over a callback connection: aTransportField is the bhTransportID the client
  // sees (0: a callback of the client's own session, 0xFFFFFFFF: a session the server opened at the client),
  // aSessionID the session handle. A request always ends in its callback (11276 on any failure, and without
  // callback support); a post fails silently.
  void Request(TzvTransportID aTransportField, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
               TzvReplyCallback aReplyCallback, void* aReplyCookie);
  void Post(TzvTransportID aTransportField, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
            TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen);
  // Ends a session the server opened at the client (type 22 over a callback connection); errors are ignored.
  void TerminateConnection(TzvSessionID aSessionID, uint32_t aTimeOut);
  // The server's log-in at the client (type 20 over a callback connection, bhTransportID 0xFFFFFFFF). 12289
  // "Callbacks are not supported by this connection" when the client offered none; 11276 after a connection error
  // (the connection is dropped). On success the connection goes back to the idle ones.
  TzvResult EstablishConnection(const TzvString& aUserName, const TzvString& aPassword, uint32_t aTimeOut,
                                int32_t aClientVersion, int32_t& aServerVersion, TzvSessionID& aSessionID);
  // ---- end callback connections ----

private:
  void Destroy();
  TzvTransportID brtHandle = 0;
};

class TzvBaseRemoteSession : public TzvObject {
public:
  static constexpr uint32_t zvRemoteSessionMagic = 0x5A765253;

  // Locks the registration (when given) and joins its list and the transport's btRemoteSessions.
  TzvBaseRemoteSession(TzvBasePooledTransport* aTransport, TzvBaseRemoteTransport* aRemoteTransport,
                       TzvSessionID aSessionID, uint32_t aClientVersion, uint32_t aServerVersion);
  ~TzvBaseRemoteSession() override;

  // Once: reports btSessionFailed.
  virtual void brsFail();

  void Lock() noexcept { brsLock.fetch_add(1, std::memory_order_acq_rel); }
  void Unlock();
  void Free() override;
  // 9990 unless the handle names a live record of aRemoteTransport; success locks it.
  static TzvResult LookupByID(TzvBaseRemoteTransport* aRemoteTransport, TzvSessionID aID,
                              TzvBaseRemoteSession*& aRecord);
  uint32_t MinVersion() const noexcept { return brsClientVersion < brsServerVersion ? brsClientVersion : brsServerVersion; }
  TzvSessionID Handle() const noexcept { return brsHandle; }
  // Neither failed nor freed nor being destroyed: what a lookup of the handle requires besides the handle.
  bool brsLive() const noexcept {
    return brsMagicNumber.load() == zvRemoteSessionMagic && brsDestroying.load() == 0 && brsFailed.load() == 0 &&
           brsFreeing.load() == 0;
  }

  std::atomic<uint32_t> brsMagicNumber{zvRemoteSessionMagic};
  uint32_t brsClientVersion, brsServerVersion;
  TzvBasePooledTransport* brsTransport;
  TzvBaseRemoteTransport* brsRemoteTransport;
  bool brsAddedToTransport = false, brsAddedToRemoteTransport = false;
  TzvSessionID brsSessionID;
  std::atomic<int32_t> brsLock{0};
  std::atomic<int32_t> brsFailed{0}, brsDestroying{0}, brsFreeing{0};

  // ---- session callback (zvptSessionCallback.cpp) ----
  // The record's callback, created on first use through brsCreateCallback; nil once the record is destroying or
  // failed.
  TzvRef<IzvSessionCallback> GetSessionCallback();
  // The callback class of the record: base TzvRemoteSessionCallback.
  virtual TzvRemoteSessionCallback* brsCreateCallback();
  // Disconnects and drops the callback (on fail and on destruction); references to it may live on.
  void brsDropCallback() noexcept;
  TzvPadlock brsCallbackLock;
  TzvRef<IzvInternalSessionCallback> brsCallback;

private:
  void Destroy();
  TzvSessionID brsHandle = 0;
};

// ---- worker thread --------------------------------------------------------------------------------------------------

class TzvBaseServerThread : public TzvInitThread {
public:
  explicit TzvBaseServerThread(TzvBasePooledTransport* aTransport);
  TzvThreadExceptionClass ThreadExceptionClass() const override;

protected:
  void InnerExecute() override;

private:
  TzvBasePooledTransport* stTransport;
};

// A worker's own counts: the statistics and message count (the base block) and the messages it is dispatching now.
struct TzvWorkerCounts : TzvTransportThreadCounts {
  std::atomic<int32_t> wcProcessing{0};
};

// ---- the transport --------------------------------------------------------------------------------------------------

// One request of RequestTogether: the session it names, its id and body, the callback of its reply.
struct TzvTogetherRequest {
  TzvSessionID trSessionID = 0;
  TzvMsgID trMsgID = 0;
  const void* trData = nullptr;
  int32_t trDataLen = 0;
  TzvReplyCallback trCallback = nullptr;
  void* trCookie = nullptr;
};

class TzvBasePooledTransport : public TzvBaseDirectTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBasePooledTransport(TzvComponent* aOwner = nullptr);
  ~TzvBasePooledTransport() override;

  // --- virtual operations introduced here ---
  // Client: one keep-alive (type 254) on a pooled connection, retried on another connection until one went out or
  // the transport is failed.
  virtual void btSendKeepAlive();
  // Server: fails every registration whose client has been silent longer than twice its heartbeat interval, or that
  // has been lost (no ordinary connection) longer than LostConnectionTimeout.
  virtual void btCheckLostConnections();
  // Returns once every completion queued before the call has been taken by a worker (at most 30 s).
  virtual void btBreath();
  // Client: one more callback thread (it offers a pooled connection to the server for server-to-client messages).
  virtual void btCreateCallbackThread();
  // Creates a client connection of the concrete transport (not yet connected).
  virtual TzvBaseClientConnection* btCreateClientConnection() = 0;
  virtual void btBeforeWorkerWait() {}
  virtual TzvBaseRemoteSession* btCreateRemoteSession(TzvBaseRemoteTransport* aRemoteTransport,
                                                      TzvSessionID aSessionID, uint32_t aClientVersion,
                                                      uint32_t aServerVersion);
  virtual TzvBaseRemoteTransport* btCreateRemoteTransport(TzvBaseServerConnection* aConnection,
                                                          uint8_t aRemoteMsgVersion, uint32_t aHeartbeatInterval);
  // A whole received message (aData: error block and body, aDataLen = bhLength - 32) on a worker.
  virtual void btDispatchMessage(TzvBaseConnection* aConnection, const TzvBaseHeader& aHeader, int32_t aDataLen,
                                 const void* aData);
  virtual void btServeRequest(TzvBaseConnection* aConnection, TzvBaseHeader& aHeader, int32_t aDataLen,
                              const void* aData);
  virtual void btRegisterTransport(TzvBaseServerConnection* aConnection, const TzvBaseHeader& aHeader,
                                   int32_t aDataLen, const void* aData);
  virtual void btAttachConnection(TzvBaseServerConnection* aConnection, const TzvBaseHeader& aHeader,
                                  int32_t aDataLen, const void* aData);
  // Log-in (type 20) and end of a session (type 22); zvptBasePooledTransportLogin.cpp.
  virtual void btEstablishConnection(TzvBaseConnection* aConnection, const TzvBaseHeader& aHeader, int32_t aDataLen,
                                     const void* aData);
  virtual void btTerminateConnection(TzvBaseConnection* aConnection, const TzvBaseHeader& aHeader, int32_t aDataLen,
                                     const void* aData);
  // One event-log line for a refused log-in: the user name and the remote address, never the password.
  void btLogLoginRefused(const TzvString& aUserName, const TzvString& aAddress, TzvResult aCode);
  virtual void btCloseConnection(TzvBaseConnection* aConnection);
  virtual void btKeepAliveReceived(TzvBaseConnection* aConnection);
  virtual void btCallbackConnection(TzvBaseServerConnection* aConnection, const TzvBaseHeader& aHeader);
  virtual bool btSupportsCallbackConnection() { return true; }

  // --- TzvBaseTransport ---
  TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler*, uint32_t) override {
    return zvNew<TzvNullActiveBroadcast>();
  }
  bool IsConnected() override;
  int32_t ConnectionCount() override;
  TzvResult EstablishConnection(TzvTransportID aTransportID, const TzvString& aUserName, const TzvString& aPassword,
                                uint32_t aTimeOut, int32_t aClientVersion, int32_t& aServerVersion,
                                TzvSessionID& aSessionID) override;
  TzvResult Request(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                    TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
                    TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  TzvResult Post(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                 TzvMsgID aMsgID, const void* aRequestData, int32_t aRequestDataLen, uint32_t aTimeOut) override;
  // Send mode: the requests of aRequests in order on one connection, written together in one send before their
  // replies are read in the same order, where the connection can hold writes (TCP); else one exchange after the
  // other on that connection. Each reply goes to its request's callback. The server serves a connection's requests one after the other, so each
  // request sees what the ones before it did. A request whose reply could not be read (a lost connection) calls back
  // with 11276, as Request does; so does every request on a failed transport. Listen mode: one Request each.
  // Answers 0, or 11276 when any request got no reply.
  TzvResult RequestTogether(const TzvTogetherRequest* aRequests, size_t aCount, TzvThreadPriority aThreadPriority,
                            uint32_t aTimeOut);
  // Send mode: a stream of requests on one connection with up to aWindow of them written ahead of their replies
  // (where the connection can hold writes; else aWindow is 1). aNext gives the next request (answers false when none
  // follows); the request's data must stay valid until its reply was delivered. aNext is asked again after each
  // reply, so a reply can end the stream; the replies of requests already written are still read and delivered, in
  // order, so the connection stays in step. A lost connection calls back every request written and not answered with
  // 11276 and asks aNext for no more. Every read has the connection's receive deadline. Answers 0, or 11276.
  TzvResult RequestPipelined(const std::function<bool(TzvTogetherRequest&)>& aNext, size_t aWindow,
                             TzvThreadPriority aThreadPriority, uint32_t aTimeOut);
  TzvResult Broadcast(TzvMsgID aMsgID, TzvThreadPriority aThreadPriority, const void* aRequestData,
                      int32_t aRequestDataLen, uint32_t aTimeOut) override;
  TzvResult TerminateConnection(TzvTransportID aTransportID, TzvSessionID aSessionID, uint32_t aTimeOut) override;
  void btReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen) override;
  // The base step (statistics, throttling, log), then the connection's DoWrite.
  void WriteMessage(TzvBaseConnection* aConnection, TzvTransportID aTransportID, TzvSessionID aSessionID,
                    TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                    uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize);
  // The waits of stop and of the client pool's retry (tests replace it).
  bool Sleep(uint32_t aTimeOut) override;
  void scStarting() override;
  void scStopping() override;

  // --- for the concrete transports ---
  // The reply of a waiting reader: type 2 expected (else 11276), error text, decompression, then the callback.
  void btDeliverReply(const TzvBaseHeader& aHeader, const void* aData, int32_t aDataLen,
                      TzvReplyCallback aReplyCallback, void* aReplyCookie);
  // A pooled client connection: idle one, or a new one that registers or attaches.
  TzvBaseClientConnection* btGetConnection();
  // Writes one request of RequestTogether or RequestPipelined on aConnection (compressed as the transport says).
  void btWriteRequest(TzvBaseClientConnection* aConnection, TzvThreadPriority aThreadPriority,
                      const TzvTogetherRequest& aRequest);
  // A worker when none waits (the concrete transport calls it when it accepts a connection).
  void btCreateWorkerIfNeeded();
  TzvplCompletionQueue* CompletionQueue() const noexcept { return btCompletionQueue.get(); }
  // The calling thread's idle handler for network waits, with its interval (ms) and mask; an empty handler removes
  // it. GetNetIdle answers false when the thread has none.
  static void SetNetIdle(TzvNetIdleEvent aNetIdle, uint32_t aInterval, uint32_t aMask);
  static bool GetNetIdle(TzvNetIdleEvent& aNetIdle, uint32_t& aInterval, uint32_t& aMask);
  // Answers a refused message with type 255 and aErrorCode (copying ids, priority and message id; no body).
  void btAnswerTransportError(TzvBaseConnection* aConnection, const TzvBaseHeader& aHeader, uint32_t aErrorCode);
  // Creates a session record for a registration (the log-in exchange does this); answers its handle.
  TzvSessionID btAddRemoteSession(TzvBaseRemoteTransport* aRemoteTransport, TzvSessionID aSessionID,
                                  uint32_t aClientVersion, uint32_t aServerVersion);

  // --- properties ---
  uint32_t CompressLimit() const noexcept { return btCompressLimit; }
  void SetCompressLimit(uint32_t aValue) noexcept { btCompressLimit = aValue; }
  uint8_t CompressType() const noexcept { return btCompressType; }
  void SetCompressType(uint8_t aValue) noexcept { btCompressType = aValue; }
  uint32_t HeartbeatInterval() const noexcept { return btHeartbeatInterval; }
  void SetHeartbeatInterval(uint32_t aValue); // only while inactive
  uint8_t ConcurrentIOCPThreads() const noexcept { return btConcurrentIOCPThreads; }
  void SetConcurrentIOCPThreads(uint8_t aValue); // while inactive or stopped
  uint32_t MaxServerThreads() const noexcept { return btMaxServerThreads; }
  void SetMaxServerThreads(uint32_t aValue) noexcept { btMaxServerThreads = aValue; }
  // Workers made for a burst end once they waited this long (ms) for work, while more than MinServerThreads run and
  // another worker still waits; 0 keeps every worker to the stop. Configuration only ("IdleThreadTimeout",
  // "MinServerThreads"); read by each worker at its next wait.
  uint32_t IdleThreadTimeout() const noexcept { return btIdleThreadTimeout.load(); }
  void SetIdleThreadTimeout(uint32_t aValue) noexcept { btIdleThreadTimeout.store(aValue); }
  uint32_t MinServerThreads() const noexcept { return btMinServerThreads.load(); }
  void SetMinServerThreads(uint32_t aValue) noexcept { btMinServerThreads.store(aValue); }
  uint32_t MaxMessageSize() const noexcept { return btMaxMessageSize; }
  void SetMaxMessageSize(uint32_t aValue) noexcept { btMaxMessageSize = aValue; }
  // The most a body received on aConnection may decompress to: MaxMessageSize once it registered, else
  // zvUnregisteredMessageSize (client connections: MaxMessageSize).
  uint32_t btBodyLimit(TzvBaseServerConnection* aConnection) const noexcept;
  // How long (ms) a reply or post write on a server connection may go without a byte taken by the peer before the
  // connection is force-disconnected and its worker freed. A deadline on progress, so a slow honest reader of a large
  // body is never cut. Setting "WriteTimeout".
  uint32_t WriteTimeout() const noexcept { return btWriteTimeout.load(); }
  void SetWriteTimeout(uint32_t aValue) noexcept { btWriteTimeout.store(aValue); }
  // The most sessions one registration may hold at once; a further log-in is refused with 9486. Setting
  // "MaxSessionsPerRegistration" (0: no limit).
  uint32_t MaxSessionsPerRegistration() const noexcept { return btMaxSessionsPerRegistration.load(); }
  void SetMaxSessionsPerRegistration(uint32_t aValue) noexcept { btMaxSessionsPerRegistration.store(aValue); }
  // The slowing of refused log-ins per user and per remote address (settings "LoginFailureLimit",
  // "LoginFailureWindow", "LoginFailureDelay", "LoginFailureMaxDelay").
  TzvLoginThrottle& LoginThrottle() noexcept { return btLoginThrottle; }
  bool Failed() const noexcept { return btFailed.load(); }
  TzvTransportID TransportID() const noexcept { return btTransportID.load(); }
  uint32_t TransportMarker() const noexcept { return btTransportMarker; }
  int32_t WorkerCount();
  int32_t WaitingWorkers() const noexcept { return btWaitingThreads.load(); }
  int32_t RemoteTransportCount();
  int32_t ServerConnectionCount();
  int32_t ClientConnectionCount();
  int32_t IdleConnectionCount() const noexcept { return btAvailableConnections.Count(); }

  // ---- log-in exchange and session callbacks (zvptBasePooledTransportLogin.cpp, zvptSessionCallback.cpp) ----
  // The callback of the request this thread serves: the session record's, a local one for the client's own session
  // (send mode), else nil.
  TzvRef<IzvSessionCallback> btSessionCallback() override;
  // A TzvLocalSessionCallback of this client for its own session aSessionID.
  TzvRef<IzvSessionCallback> btCreateLocalSessionCallback(TzvSessionID aSessionID);
  // The key of the log-in records (64 bytes by default, the built-in key). Never logged or shown; refused while the
  // transport is started.
  const TzvAnsiString& LoginKey() const noexcept { return btLoginKey; }
  void SetLoginKey(const TzvAnsiString& aValue);
  // Fills and enciphers a log-in record under the log-in cipher's lock.
  void btBuildLoginRecord(const TzvString& aUserName, const TzvString& aPassword, int32_t aTimeOut,
                          int32_t aClientVersion, uint8_t* aRecord);
  // Deciphers a received record in place under the lock; false when the check value differs.
  bool btOpenLoginRecord(uint8_t* aRecord);
  // The log-in exchange on a connection: writes type 20 (bhTransportID aHeaderTransportID, message id 1) and reads
  // the type-21 answer. Answers the code (11276 for a wrong answer type or id); aServerVersion and aSessionID are set
  // on success. An error of the connection raises.
  TzvResult btLogInOnConnection(TzvBaseConnection* aConnection, TzvTransportID aHeaderTransportID,
                                const TzvString& aUserName, const TzvString& aPassword, uint32_t aTimeOut,
                                int32_t aClientVersion, int32_t& aServerVersion, TzvSessionID& aSessionID);
  TzvPadlock btBlowFishPadlock;
  std::unique_ptr<TzvBlowFishRC4, TzvLoginCipherFree> btBlowFish; // created on first use, under the padlock
  TzvAnsiString btLoginKey = zvDefaultLoginKey();

  // Test hooks: called by stop with every number of quit keys it posts; the breath wait limit in ms.
  std::function<void(int32_t)> OnQuitKeysPosted;
  uint32_t BreathTimeout = 30000;

  // --- state shared with the connections, records and workers ---
  std::atomic<int32_t> btProcessingWatchdog{0};
  // Watchdog keys a worker took while another worker's check ran, and so skipped (diagnostics; the tests wait for it).
  std::atomic<int32_t> btWatchdogSkips{0};
  // Messages being dispatched by threads that are not workers of this transport (the workers count in their blocks).
  std::atomic<int32_t> btProcessing{0};
  // Every worker block made (kept until the transport goes, so the counts in them stay summed) and those no running
  // worker holds; under btWorkerCountsLock. A worker takes a block when it starts and gives it back when it ends.
  mutable std::mutex btWorkerCountsLock;
  std::vector<std::unique_ptr<TzvWorkerCounts>> btWorkerCounts;
  std::vector<TzvWorkerCounts*> btIdleWorkerCounts;
  std::atomic<bool> btFailed{false};
  std::unique_ptr<TzvplCompletionQueue> btCompletionQueue;
  TzvPadlock btServerConnectionsLock;
  std::set<TzvBaseServerConnection*> btServerConnections;
  TzvPadlock btRemoteTransportsLock;
  std::vector<TzvBaseRemoteTransport*> btRemoteTransports;
  TzvInternalReadWritePortal btRemoteSessionsPortal;
  std::map<TzvSessionID, TzvBaseRemoteSession*> btRemoteSessions;
  std::atomic<bool> btServerStarted{false};
  TzvThreadPriority btServerThreadPriority = 0;
  TzvPadlock btServerThreadsLock;
  std::vector<TzvBaseServerThread*> btServerThreads;   // running workers
  std::vector<TzvBaseServerThread*> btFinishedThreads; // ended, freed by stop
  std::atomic<int32_t> btWaitingThreads{0};
  uint32_t btHeartbeatInterval = 10000;
  uint32_t btCompressLimit = 512;
  uint8_t btCompressType = 0;
  TzvPadlock btClientConnectionsLock;
  std::set<TzvBaseClientConnection*> btClientConnections;
  TzvThreadSafeStack btAvailableConnections;
  uint8_t btConcurrentIOCPThreads = 0;
  uint16_t btPort = 16000;
  std::atomic<TzvTransportID> btTransportID{0};
  uint32_t btTransportMarker = 0;
  uint32_t btMaxServerThreads = 1024;
  std::atomic<uint32_t> btIdleThreadTimeout{60000};
  std::atomic<uint32_t> btMinServerThreads{1};
  uint32_t btMaxMessageSize = 256u * 1024u * 1024u;
  std::atomic<uint32_t> btWriteTimeout{zvDefaultWriteTimeout};
  std::atomic<uint32_t> btMaxSessionsPerRegistration{64};
  TzvLoginThrottle btLoginThrottle;

  // ---- heartbeat, watchdog, callback threads and callback connections ----
  // The most threads of one registration that may wait for an idle callback connection (11276 beyond).
  uint32_t MaxPendingCallbacks() const noexcept { return btMaxPendingCallbacks; }
  void SetMaxPendingCallbacks(uint32_t aValue) noexcept { btMaxPendingCallbacks = aValue; }
  int32_t CallbackThreadCountRunning();
  // The waits of the heartbeat and the watchdog between ticks: true when aShutdown was set (the thread ends), false
  // after aInterval ms. Tests may replace it (ThreadWait) to drive the ticks themselves.
  bool btThreadWait(TzvplEventHandle aShutdown, uint32_t aInterval);
  std::function<bool(TzvplEventHandle aShutdown, uint32_t aInterval)> ThreadWait;

  TzvHeartbeatThread* btHeartbeatThread = nullptr;
  TzvWatchdogThread* btWatchdogThread = nullptr;
  TzvPadlock btCallbackThreadsLock;
  std::vector<TzvBaseCallbackThread*> btCallbackThreads;
  uint32_t btMaxPendingCallbacks = 1024;
  // ---- end heartbeat, watchdog, callback threads and callback connections ----

  friend class TzvBaseServerThread;
  friend class TzvBaseRemoteTransport; // its server-to-client requests call back through btDoCallBack

  // ==== settings, configuration, settings stream and statistics (zvptBasePooledTransportSettings.cpp) ==============
  // The properties below check the component's state as their comment says (EnsureInactive /
  // EnsureInactiveOrStopped); a setter given the current value does nothing.
  uint16_t Port() const noexcept { return btPort; }
  void SetPort(uint16_t aValue); // only while inactive
  TzvTransportThreadPriority ServerThreadPriority() const noexcept { return btServerThreadPriorityLevel; }
  void SetServerThreadPriority(TzvTransportThreadPriority aValue); // only while inactive
  TzvTransportThreadPriority HeartbeatThreadPriority() const noexcept { return btHeartbeatThreadPriority; }
  void SetHeartbeatThreadPriority(TzvTransportThreadPriority aValue); // only while inactive
  TzvTransportThreadPriority WatchdogThreadPriority() const noexcept { return btWatchdogThreadPriority; }
  void SetWatchdogThreadPriority(TzvTransportThreadPriority aValue); // only while inactive
  uint32_t WatchdogInterval() const noexcept { return btWatchdogInterval; }
  void SetWatchdogInterval(uint32_t aValue); // only while inactive
  uint32_t LostConnectionTimeout() const noexcept { return btLostConnectionTimeout; }
  void SetLostConnectionTimeout(uint32_t aValue); // only while inactive
  bool OverlappedClient() const noexcept { return btOverlappedClient; }
  void SetOverlappedClient(bool aValue); // only while inactive
  TzvTransportThreadPriority CallbackThreadPriority() const noexcept { return btCallbackThreadPriority; }
  void SetCallbackThreadPriority(TzvTransportThreadPriority aValue); // only while inactive
  uint8_t CallbackThreadCount() const noexcept { return btCallbackThreadCount; }
  void SetCallbackThreadCount(uint8_t aValue); // while inactive or stopped

  // The noun of the connection count in the statistics: "Connections" here.
  virtual TzvString btConnectionsCaption() { return u"Connections"; }
  void GetStatsCaptions(TzvStringList& aList) override;
  void GetStatsValues(TzvStringList& aList) override;
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

  TzvTransportThreadPriority btServerThreadPriorityLevel = TzvTransportThreadPriority::tpNormal;
  TzvTransportThreadPriority btHeartbeatThreadPriority = TzvTransportThreadPriority::tpTimeCritical;
  TzvTransportThreadPriority btWatchdogThreadPriority = TzvTransportThreadPriority::tpHighest;
  uint32_t btWatchdogInterval = 10000;
  uint32_t btLostConnectionTimeout = 10000;
  bool btOverlappedClient = false;
  TzvTransportThreadPriority btCallbackThreadPriority = TzvTransportThreadPriority::tpNormal;
  uint8_t btCallbackThreadCount = 0;
  // ==== end of settings ===========================================================================================

protected:
  void btWorkerLoop(TzvBaseServerThread* aThread);
  // A worker whose wait for work timed out: True when it leaves (listed as finished; the workers that finished before
  // it are freed here), False when it must stay (at the minimum, or no other worker waits).
  bool btLeaveIdle(TzvBaseServerThread* aThread);
  void btLogReceived(const TzvBaseHeader& aHeader, int32_t aBodyLen);
  // Stop steps, each one its own function so an error in one leaves the rest to run.
  void btStopRegistrations();
  void btStopWorkers();
  // Waits until no message of this transport is being served (besides the caller's own), at most 50 passes of 100 ms
  // through Sleep; false at the deadline. New messages must be refused already (btServerStarted cleared).
  bool btAwaitDispatches();
  // Messages of this transport being dispatched now: the shared count and every worker's (sequentially consistent).
  int32_t btDispatching() const;
  // A worker's block of counts (a kept one no worker holds, else a new one; nil without memory) and its return when
  // the worker ends.
  TzvWorkerCounts* btTakeWorkerCounts() noexcept;
  void btGiveBackWorkerCounts(TzvWorkerCounts* aCounts) noexcept;
  void btAddThreadCounts(uint64_t (&aSums)[zvtcCountKinds]) const override;
  void btStopClientSide();
  // ---- heartbeat, watchdog, callback threads ----
  // Start (send mode: heartbeat and callback threads; listen mode: watchdog) and stop of the threads of this side.
  void btStartListenThreads();
  void btStartSendThreads();
  void btStopHeartbeatAndWatchdog();
  void btStopCallbackThreads();
  // Listen-mode Request, Post and TerminateConnection: to a client over its callback connections.
  TzvResult btRequestToClient(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                              TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
                              TzvReplyCallback aReplyCallback, void* aReplyCookie);
  TzvResult btPostToClient(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                           TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen);
  TzvResult btTerminateAtClient(TzvTransportID aTransportID, TzvSessionID aSessionID, uint32_t aTimeOut);
  TzvResult btLogInAtClient(TzvTransportID aTransportID, const TzvString& aUserName, const TzvString& aPassword,
                            uint32_t aTimeOut, int32_t aClientVersion, int32_t& aServerVersion,
                            TzvSessionID& aSessionID);
  // ---- end heartbeat, watchdog, callback threads ----
};
