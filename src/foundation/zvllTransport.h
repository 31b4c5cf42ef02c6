// The transport base: the abstract component through which clients reach a server (mode zvtmSend) and a server
// receives requests (mode zvtmListen).
//
// What all transports share lives here: the two modes, the server name (with the server engine's name or a server
// search by broadcast as fall-backs), the link to the command handler, session registration, message dispatch, the
// reply path through the thread's current transport, statistics, bandwidth throttling, message logging and the
// direct-reply callback of synchronous requests. The concrete transports implement the abstract operations.
//
// Worker threads: before a worker hands a request to btProcessMessage it calls btSetCurrentTransport (and sets the
// thread's protocol version); after the request, also when it failed, it calls ClearCurrentTransport. Every handler
// on that thread answers through the class operation Reply, which reaches btReply of that transport. Reply on a
// thread that serves no request raises EzvTransportException.
//
// Throttling (MaxBytesPerSecond not 0): the bytes of each direction are counted per second of the tick count
// (zvGetTickCount64). Once the bytes of a second exceed the limit, the traffic waits until that second has ended,
// plus a whole second for each further multiple of the limit; each direction also waits at least PingTime / 2. The
// bytes of the message that opens a new second count towards that second.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "zvllCommandHandler.h"
#include "zvllComponent.h"
#include "zvllDataMessages.h"
#include "zvllStringList.h"
#include "zvllSync.h"

class TzvBaseTransport;

ZV_DECLARE_COMPONENT_EXCEPTION(EzvTransportException, EzvStateComponentException);
extern const TzvComponentExceptionClass zvTransportExceptionClass;

enum class TzvTransportMode : uint8_t { zvtmSend = 0, zvtmListen = 1 };
// "zvtmSend" / "zvtmListen".
TzvString zvTransportModeName(TzvTransportMode aMode);

// Log options, a set in one byte (bit 0 first).
enum class TzvTransportLogOption : uint8_t {
  zvtpLogErrors = 0,   // lpError
  zvtpLogRequests = 1, // lpDebug
  zvtpLogReplies = 2,  // lpDebug
  zvtpLogApiTrace = 3, // lpDebug
};
using TzvTransportLogOptions = uint8_t;
constexpr TzvTransportLogOptions zvTlo(TzvTransportLogOption aOption) noexcept {
  return static_cast<TzvTransportLogOptions>(1u << static_cast<uint8_t>(aOption));
}

// The message id of the remote-invocation channel's requests (given to zvChannelMessageHook when installed).
inline constexpr TzvMsgID zvChannelMessageID = 4609;
// The bytes of the message header counted with every received message.
inline constexpr int32_t zvTransportHeaderBytes = 32;

// ---- events and callbacks ------------------------------------------------------------------------------------------

using TzvAddSessionEvent = std::function<TzvResult(
    TzvObject* aSender, const TzvString& aUserName, const TzvString& aPassword, uint32_t aTimeOut,
    int32_t aClientVersion, TzvSessionID& aSessionID, int32_t& aServerVersion)>;
using TzvRemoveSessionEvent = std::function<TzvResult(TzvObject* aSender, TzvSessionID aSessionID)>;
using TzvConnectionLostEvent = std::function<void(TzvObject* aSender, TzvSessionID aSessionID)>;
using TzvChooseServerEvent =
    std::function<void(TzvObject* aSender, TzvStringList& aServerNames, TzvString& aServerName, bool& aResult)>;
using TzvFindServersEvent = std::function<void(TzvObject* aSender, bool aStarting)>;

// How a sending transport delivers a reply (in listen mode: a received request) to its caller.
using TzvReplyCallback = void (*)(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen,
                                  void* aReplyCookie);

// The cookie of TransportRequestDirectCallback.
struct TzvDirectReplyCookie {
  uint32_t drcMsgID = 0;          // the id the reply must carry
  uint32_t drcErrorCode = 0;      // preset by the caller to the result it wants when no reply comes
  void* drcReply = nullptr;       // mode 0: a void** receiving a new memory-manager block; 1, 2: a TzvStream*
  int32_t* drcReplyLen = nullptr; // may be nil
  uint8_t drcReplyMode = 0;       // 0 new block, 1 append to the stream and rewind it, 2 append only
};

// ---- reply-id fix-up ----------------------------------------------------------------------------------------------

// The process-wide reply-id fix-up hook: before a synchronous request compares the id of its reply with the id it
// sent, the hook may map a compatible reply id onto the request's. The default (zvStubFixCompatibleMsgID, also
// installed by passing nil) leaves the reply id alone; the protocol layer installs its own at start-up.
using TzvFixCompatibleMsgIDProc = void (*)(TzvMsgID aRequestMsgID, TzvMsgID& aReplyMsgID) noexcept;
void zvStubFixCompatibleMsgID(TzvMsgID aRequestMsgID, TzvMsgID& aReplyMsgID) noexcept;
void zvSetFixCompatibleMsgIDHook(TzvFixCompatibleMsgIDProc aProc) noexcept;
TzvFixCompatibleMsgIDProc zvGetFixCompatibleMsgIDHook() noexcept;
// Runs the installed hook.
void zvRunFixCompatibleMsgID(TzvMsgID aRequestMsgID, TzvMsgID& aReplyMsgID) noexcept;

// ---- session and discovery interfaces ------------------------------------------------------------------------------

class IzvSessionInfo : public virtual IzvInterface {
public:
  virtual TzvSessionID GetSessionID() = 0;
};

class IzvHttpSessionInfo : public virtual IzvInterface {
public:
  virtual TzvSessionID GetSessionID() = 0;
  virtual TzvString GetClientBaseUrl() = 0;
  virtual TzvString GetServerBaseUrl() = 0;
};

// Requests a session sends to its server. aReply and aReplyType as in TzvDirectReplyCookie. The first form also
// sets aExtra to 0 before anything else. A post has no result.
class IzvSessionRequests : public virtual IzvInterface {
public:
  virtual TzvResult ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                                         const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                         uint32_t* aReplyLen, uint8_t aReplyType, uint32_t& aExtra) = 0;
  virtual TzvResult ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                                         const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                         uint32_t* aReplyLen, uint8_t aReplyType) = 0;
  virtual void ProcessPost(TzvObject* aSource, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                           const void* aRequestData, uint32_t aRequestDataLen) = 0;
};

// Named interfaces kept with a session.
class IzvSessionDataStore : public virtual IzvInterface {
public:
  // Stores aValue under aName unless the name is present; then answers the stored value in aExisting.
  virtual void StoreValue(const TzvString& aName, IzvInterface* aValue, TzvRef<IzvInterface>& aExisting) = 0;
  virtual TzvRef<IzvInterface> TakeValue(const TzvString& aName) = 0;
  virtual TzvRef<IzvInterface> GetValue(const TzvString& aName) = 0;
};

// The way from the engine back to the client of a session.
class IzvSessionCallback : public virtual IzvInterface {
public:
  virtual TzvResult Request(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                            const void* aRequestData, int32_t aRequestDataLen, TzvReplyCallback aReplyCallback,
                            void* aReplyCookie) = 0;
  virtual TzvResult Post(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                         const void* aRequestData, int32_t aRequestDataLen) = 0;
};

// A running server search.
class IzvActiveBroadcast : public virtual IzvInterface {
public:
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  virtual void Stop() = 0;
};

class IzvBroadcastReply : public virtual IzvInterface {
public:
  virtual TzvBaseTransport* GetTransport() = 0;
  virtual TzvString GetServerName() = 0;
  virtual int32_t GetServerPort() = 0;
  virtual TzvGuid GetServerID() = 0;
  virtual int32_t GetServerVersion() = 0;
};

class IzvBroadcastReplyHandler : public virtual IzvInterface {
public:
  virtual void BroadcastReply(IzvBroadcastReply* aReply) = 0;
};

// The search of transports that cannot search: does nothing.
class TzvNullActiveBroadcast : public TzvInterfacedObject, public IzvActiveBroadcast {
public:
  void Suspend() override {}
  void Resume() override {}
  void Stop() override {}
};

class TzvBroadcastReply : public TzvInterfacedObject, public IzvBroadcastReply {
public:
  TzvBroadcastReply(TzvBaseTransport* aTransport, const TzvString& aServerName, int32_t aServerPort,
                    const TzvGuid& aServerID, int32_t aServerVersion);
  // From texts: an empty id gives the null GUID, otherwise the braced GUID form is required (EConvertError); a
  // version that is empty or not a decimal number gives 0.
  TzvBroadcastReply(TzvBaseTransport* aTransport, const TzvString& aServerName, int32_t aServerPort,
                    const TzvString& aServerIDText, const TzvString& aServerVersionText);

  TzvBaseTransport* GetTransport() override { return brTransport; }
  TzvString GetServerName() override { return brServerName; }
  int32_t GetServerPort() override { return brServerPort; }
  TzvGuid GetServerID() override { return brServerID; }
  int32_t GetServerVersion() override { return brServerVersion; }

private:
  TzvBaseTransport* brTransport;
  TzvString brServerName;
  int32_t brServerPort;
  TzvGuid brServerID{};
  int32_t brServerVersion = 0;
};

// Collects the server names of a search (replies arrive on the transport's receiving threads).
class TzvGetServerNamesHandler : public TzvInterfacedObject, public IzvBroadcastReplyHandler {
public:
  explicit TzvGetServerNamesHandler(TzvBaseTransport* aTransport);
  ~TzvGetServerNamesHandler() override;

  void BroadcastReply(IzvBroadcastReply* aReply) override;
  void Clear();
  // Copies the names (sorted, without duplicates) to aList.
  void CopyTo(TzvStringList& aList);
  TzvBaseTransport* Transport() const noexcept { return gsnhTransport; }

private:
  TzvPadlock gsnhLock;
  TzvStringList gsnhList;
  TzvBaseTransport* gsnhTransport;
};

// ---- counts kept by a thread of its own ----------------------------------------------------------------------------

// The statistics counters and the message count, in the order of a TzvTransportThreadCounts block.
enum TzvTransportCountKind : uint8_t {
  zvtcMessagesSent,
  zvtcUncompressedBytesSent,
  zvtcActualBytesSent,
  zvtcMessagesReceived,
  zvtcUncompressedBytesReceived,
  zvtcActualBytesReceived,
  zvtcCompressTime,
  zvtcUncompressTime,
  zvtcMsgCount,
  zvtcCountKinds
};

// The counts one thread adds for one transport (a server's worker): only that thread writes them (a plain addition,
// no line shared with the other threads), anybody may read them. A block is made and kept by its transport, which
// adds every block it keeps into what it reports (btAddThreadCounts); the counts only grow.
struct alignas(64) TzvTransportThreadCounts {
  uint64_t tcCounts[zvtcCountKinds] = {};
  // The owning thread's addition (nobody else writes the block).
  void Add(TzvTransportCountKind aKind, uint64_t aValue) noexcept {
    std::atomic_ref<uint64_t> count(tcCounts[aKind]);
    count.store(count.load(std::memory_order_relaxed) + aValue, std::memory_order_relaxed);
  }
  uint64_t Read(TzvTransportCountKind aKind) const noexcept {
    return std::atomic_ref<const uint64_t>(tcCounts[aKind]).load(std::memory_order_relaxed);
  }
};

// The calling thread's block and the transport it counts for (see TzvBaseTransport::btBindThreadCounts).
struct TzvTransportThreadBinding {
  const TzvBaseTransport* tbTransport = nullptr;
  TzvTransportThreadCounts* tbCounts = nullptr;
};
inline constinit thread_local TzvTransportThreadBinding zvTransportThreadBinding{};

// ---- TzvBaseTransport ----------------------------------------------------------------------------------------------

class TzvBaseTransport : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBaseTransport(TzvComponent* aOwner = nullptr);
  ~TzvBaseTransport() override;

  // --- virtual operations ---
  virtual void WriteMode(TzvTransportMode aValue);
  virtual void WriteRespondToBroadcasts(bool aValue);
  virtual void WriteCommandHandler(TzvBaseCommandHandler* aValue);
  virtual TzvString NormalizeServerName(const TzvString& aName) { return aName; }
  // Raises "A server name must be specified for the transport" when ServerName is empty.
  virtual void CheckServerName();
  // Sends the reply to the request the calling thread serves. Base: the transport must be started.
  virtual void btReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen);
  virtual TzvRef<IzvSessionCallback> btSessionCallback() { return nullptr; }
  // Makes this transport the calling thread's current transport.
  virtual void btSetCurrentTransport();
  virtual TzvResult btAddSession(const TzvString& aUserName, const TzvString& aPassword,
                                 const TzvString& aConnectedFrom, uint32_t aTimeOut, int32_t aClientVersion,
                                 TzvSessionID& aSessionID, int32_t& aServerVersion);
  virtual TzvResult btRemoveSession(TzvSessionID aSessionID);
  virtual void btSessionFailed(TzvSessionID aSessionID);
  virtual void btProcessMessage(TzvDataMessage* aMessage);
  virtual TzvString btLogCategory() { return u"transport"; }
  // The base part of sending one message, called before it is written: statistics, throttling, log.
  virtual void Write(void* aConnection, TzvTransportID aTransportID, TzvSessionID aSessionID,
                     TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                     uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize);
  virtual TzvString GetName() = 0;
  // Searches servers for aTimeOut ms; aList receives the names (sorted, without duplicates).
  virtual void GetServerNames(TzvStringList& aList, uint32_t aTimeOut);
  virtual TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) = 0;
  virtual bool IsConnected() = 0;
  virtual int32_t ConnectionCount() = 0;
  virtual TzvResult EstablishConnection(TzvTransportID aTransportID, const TzvString& aUserName,
                                        const TzvString& aPassword, uint32_t aTimeOut, int32_t aClientVersion,
                                        int32_t& aServerVersion, TzvSessionID& aSessionID) = 0;
  virtual TzvResult Request(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                            TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
                            TzvReplyCallback aReplyCallback, void* aReplyCookie) = 0;
  virtual TzvResult Post(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                         TzvMsgID aMsgID, const void* aRequestData, int32_t aRequestDataLen, uint32_t aTimeOut) = 0;
  virtual TzvResult Broadcast(TzvMsgID aMsgID, TzvThreadPriority aThreadPriority, const void* aRequestData,
                              int32_t aRequestDataLen, uint32_t aTimeOut) = 0;
  virtual TzvResult TerminateConnection(TzvTransportID aTransportID, TzvSessionID aSessionID, uint32_t aTimeOut) = 0;
  virtual void ResetMsgCount();
  // Waits on behalf of the transport. Base: answers False at once.
  virtual bool Sleep(uint32_t aTimeOut);
  virtual void GetBoundAddresses(TzvStringList& aList);
  virtual TzvString ProtocolName() { return TzvString(); }

  // --- class operations ---
  // btReply of the calling thread's current transport; EzvTransportException when the thread serves no request.
  static void Reply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen);
  // The calling thread's current transport; nil when it serves no request.
  static TzvBaseTransport* CurrentTransport() noexcept;
  // The worker's end of a request: the thread no longer has a current transport.
  static void ClearCurrentTransport() noexcept;
  // btSessionCallback of the current transport; nil without one.
  static TzvRef<IzvSessionCallback> GetSessionCallback();
  // The reply callback of synchronous requests; aReplyCookie is a TzvDirectReplyCookie.
  static void TransportRequestDirectCallback(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                             int32_t aReplyDataLen, void* aReplyCookie);

  // --- properties ---
  TzvTransportMode Mode() const noexcept { return btMode; }
  void SetMode(TzvTransportMode aValue) { WriteMode(aValue); }
  bool RespondToBroadcasts() const noexcept { return btRespondToBroadcasts; }
  void SetRespondToBroadcasts(bool aValue) { WriteRespondToBroadcasts(aValue); }
  TzvBaseCommandHandler* CommandHandler() const noexcept { return btCmdHandler; }
  void SetCommandHandler(TzvBaseCommandHandler* aValue) { WriteCommandHandler(aValue); }
  uint32_t Timeout() const noexcept { return btTimeout; }
  void SetTimeout(uint32_t aValue) noexcept { btTimeout = aValue; }
  TzvTransportLogOptions EventLogOptions() const noexcept { return btLogOptions; }
  void SetEventLogOptions(TzvTransportLogOptions aValue) noexcept { btLogOptions = aValue; }
  // The design-time name in design mode, else the run-time name; when that is empty in listen mode, the command
  // handler's bchServerName.
  TzvString ServerName();
  void SetServerName(const TzvString& aValue);
  const TzvString& ServerNameRuntime() const noexcept { return btServerNameRuntime; }
  void SetServerNameRuntime(const TzvString& aValue);
  const TzvString& ServerNameDesigntime() const noexcept { return btServerNameDesigntime; }
  void SetServerNameDesigntime(const TzvString& aValue);
  // The null GUID, or the command handler's bchServerGUID.
  TzvGuid ServerGUID();
  uint32_t MaxBytesPerSecond();
  void SetMaxBytesPerSecond(uint32_t aValue);
  uint32_t PingTime();
  void SetPingTime(uint32_t aValue);
  TzvThreadPriority ThreadPriorityMin() const noexcept { return btThreadPriorityMin; }
  void SetThreadPriorityMin(TzvThreadPriority aValue) noexcept { btThreadPriorityMin = aValue; }
  TzvThreadPriority ThreadPriorityMax() const noexcept { return btThreadPriorityMax; }
  void SetThreadPriorityMax(TzvThreadPriority aValue) noexcept { btThreadPriorityMax = aValue; }
  bool KeepStats() const noexcept { return btKeepStats; }
  void SetKeepStats(bool aValue) noexcept { btKeepStats = aValue; }
  uint32_t MsgCount() const noexcept;
  uint64_t ActualBytesSent();
  uint64_t ActualBytesReceived();
  uint64_t MessagesSent();
  uint64_t MessagesReceived();
  uint64_t UncompressedBytesSent();
  uint64_t UncompressedBytesReceived();
  uint64_t CompressTime();
  uint64_t UncompressTime();

  TzvAddSessionEvent OnAddSession;
  TzvRemoveSessionEvent OnRemoveSession;
  TzvConnectionLostEvent OnConnectionLost;
  TzvChooseServerEvent OnChooseServer;
  TzvFindServersEvent OnFindServers;

  // --- overrides ---
  bool IsDependentOn(TzvComponent* aOther) override;
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void scInitialize() override;
  void Loaded() override;
  bool StatsShowUptime() override { return true; }
  bool StatsShowLastStartError() override { return true; }
  void ClearStats() override;
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

protected:
  // --- for the concrete transports ---
  // Delivers a received message to aReplyCallback: statistics, log, the call, then receive throttling.
  void btDoCallBack(TzvReplyCallback aReplyCallback, TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                    int32_t aReplyDataLen, void* aReplyCookie, int32_t aReplyCompressedSize);
  // Write to the event log when logging is enabled and aType is in EventLogOptions (message number 0, the option's
  // priority, category btLogCategory, time 0, bias $0FFFFFFF).
  void btLogInfo(TzvTransportLogOption aType, const TzvString& aMsg);
  void btLogInfo(TzvTransportLogOption aType, std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs);
  void btLogInfo(TzvTransportLogOption aType, const TzvStringList& aMsgs);
  void btLogInfo(TzvTransportLogOption aType, const TzvString& aMsg, const void* aData, int32_t aDataLen);
  bool btLogging(TzvTransportLogOption aType);
  TzvThreadPriority ClampThreadPriority(TzvThreadPriority aPriority) const noexcept;
  // One message sent (aFirst zvtcMessagesSent) or received (zvtcMessagesReceived) of aActual bytes, aUncompressed
  // before compression (0: as aActual), as AddStats counts it; the caller looks at KeepStats. Every message of every
  // connection passes here: a thread with a block of its own (a server's worker) adds there, on a line no other
  // thread writes.
  void btCountMessage(TzvTransportCountKind aFirst, uint64_t aUncompressed, uint64_t aActual) noexcept {
    const uint64_t uncompressed = aUncompressed != 0 ? aUncompressed : aActual;
    if (TzvTransportThreadCounts* own = btThreadCounts()) {
      own->Add(aFirst, 1);
      own->Add(TzvTransportCountKind(aFirst + 1), uncompressed);
      own->Add(TzvTransportCountKind(aFirst + 2), aActual);
      return;
    }
    btAddShared(aFirst, 1);
    btAddShared(TzvTransportCountKind(aFirst + 1), uncompressed);
    btAddShared(TzvTransportCountKind(aFirst + 2), aActual);
  }
  void btAddShared(TzvTransportCountKind aKind, uint64_t aValue) noexcept {
    if (aValue != 0) std::atomic_ref<uint64_t>(btSharedCounts[aKind]).fetch_add(aValue, std::memory_order_relaxed);
  }
  // Adds to the counters when KeepStats (to the calling thread's own block when it has one for this transport); an
  // uncompressed 0 counts as the actual value.
  void AddStats(uint64_t aMsgsSent, uint64_t aUncompressedSent, uint64_t aActualSent, uint64_t aMsgsReceived,
                uint64_t aUncompressedReceived, uint64_t aActualReceived, uint64_t aCompressTime,
                uint64_t aUncompressTime);
  // The waits of throttling and of the server search (tests replace it; the send direction uses Sleep).
  virtual void btSystemSleep(uint32_t aMilliseconds);
  // The milliseconds to wait for aBytes more of one direction (0 when throttling is off); updates the counters.
  uint32_t btThrottleDelay(uint64_t& aThisSecond, uint64_t& aLast, uint64_t aBytes);
  void ThrottleSend(uint64_t aBytes);
  void ThrottleReceive(uint64_t aBytes);
  // The server choice of a sending transport without a name (runs on the main thread).
  void ChooseServer();
  // The calling thread counts for this transport in aCounts from now on (nil: in the shared counters again). The
  // block must stay until the thread is unbound, and must be one the transport adds in btAddThreadCounts.
  void btBindThreadCounts(TzvTransportThreadCounts* aCounts) noexcept {
    zvTransportThreadBinding = {aCounts != nullptr ? this : nullptr, aCounts};
  }
  // The calling thread's own block for this transport; nil when it has none.
  TzvTransportThreadCounts* btThreadCounts() const noexcept {
    const TzvTransportThreadBinding& binding = zvTransportThreadBinding;
    return binding.tbTransport == this ? binding.tbCounts : nullptr;
  }
  // Adds the counts of every thread block the transport keeps to aSums (indexed by TzvTransportCountKind). Base: none.
  virtual void btAddThreadCounts(uint64_t (&aSums)[zvtcCountKinds]) const;

  uint64_t btSentThisSecond = 0;
  uint64_t btLastSent = 0;
  uint32_t btPingTime = 0;
  uint64_t btReceivedThisSecond = 0;
  TzvString btServerNameDesigntime;
  TzvString btServerNameRuntime;
  TzvTransportMode btMode = TzvTransportMode::zvtmSend;
  bool btRespondToBroadcasts = false;
  uint32_t btTimeout = 3000;
  TzvBaseCommandHandler* btCmdHandler = nullptr;
  TzvTransportLogOptions btLogOptions = 0;
  TzvPadlock* btStatsPadLock;
  uint32_t btMaxBytesPerSecond = 0;
  uint64_t btLastReceived = 0;
  // The counts of threads without a block of their own (TzvTransportCountKind order), and every count's total at its
  // last clear (ClearStats, ResetMsgCount): a count reads as its total less that. Touched only through
  // std::atomic_ref (AddStats, btProcessMessage, ReadCounter, the clears).
  uint64_t btSharedCounts[zvtcCountKinds] = {};
  uint64_t btClearedCounts[zvtcCountKinds] = {};
  TzvThreadPriority btThreadPriorityMax = 15;
  TzvThreadPriority btThreadPriorityMin = -15;
  bool btKeepStats = true;

private:
  // The count since its last clear: the shared counter and every thread block's.
  uint64_t ReadCounter(TzvTransportCountKind aKind) const;
  uint64_t CountTotal(TzvTransportCountKind aKind) const;
  // The shared counter or the calling thread's block.
  void AddCount(TzvTransportCountKind aKind, uint64_t aValue) noexcept;
};

// The base of transports that own connections.
class TzvBaseDirectTransport : public TzvBaseTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvBaseTransport::TzvBaseTransport;
};

// The base of transports that wrap another transport.
class TzvBaseTransportWrapper : public TzvBaseTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvBaseTransport::TzvBaseTransport;
};
