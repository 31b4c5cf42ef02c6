/*
 * Carries the part of message transport that is independent of any protocol: naming and finding a
 * server, handing sessions and messages to a command handler, routing replies, and statistics,
 * throttling and logging. A request enters through btProcessMessage, which notes the transport in
 * a thread-local slot; Reply and GetSessionCallback later find it there on the same thread.
 * Outgoing messages are counted, throttled and logged in Write, incoming ones in btDoCallBack.
 * Clearing the statistics does not zero a counter: it stores the current total, which readers then
 * subtract. Starting runs scInitialize, which must end with a server name or raise.
 */
#include "zvllTransport.h"

#include <atomic>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>

#include "zvllLockedFuncs.h"
#include "zvllMemoryManager.h"
#include "zvllPlatformInterface.h"
#include "zvllTickCount.h"

// Passed to the class info of TzvBaseTransport below. The direct transport and the wrapper pass
// nullptr in the same place and name TzvBaseTransport as their parent.
const TzvComponentExceptionClass zvTransportExceptionClass{u"EzvTransportException",
                                                           &zvRaiseComponentExceptionAs<EzvTransportException>};

ZV_DEFINE_CLASSINFO(TzvBaseTransport, TzvComponentClassInfo,
                    (u"TzvBaseTransport", &TzvStateComponent::zvClassInfo, nullptr, &zvTransportExceptionClass));
ZV_DEFINE_CLASSINFO(TzvBaseDirectTransport, TzvComponentClassInfo,
                    (u"TzvBaseDirectTransport", &TzvBaseTransport::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvBaseTransportWrapper, TzvComponentClassInfo,
                    (u"TzvBaseTransportWrapper", &TzvBaseTransport::zvClassInfo, nullptr, nullptr));

namespace {

// The transport whose request this thread serves. It holds no ownership and is not reset when
// btProcessMessage returns: it stays until another transport is set or ClearCurrentTransport runs
// on the same thread.
thread_local TzvBaseTransport* tlCurrentTransport = nullptr;

// Only zvtpLogErrors is logged as an error; requests, replies and whatever else is passed become
// debug entries.
TzvLogPriority LogOptionPriority(TzvTransportLogOption aOption) {
  return aOption == TzvTransportLogOption::zvtpLogErrors ? TzvLogPriority::lpError : TzvLogPriority::lpDebug;
}

// Used by the Boolean property writers below, with false as the fallback for the conversion.
bool VariantToBool(const TzvVariant& aValue) {
  return zvVariantToBoolDef(aValue, false);
}

} // namespace

// Any value other than zvtmListen is named zvtmSend.
TzvString zvTransportModeName(TzvTransportMode aMode) {
  return aMode == TzvTransportMode::zvtmListen ? TzvString(u"zvtmListen") : TzvString(u"zvtmSend");
}

// ---- broadcast replies and the server search -----------------------------------------------------------------------

TzvBroadcastReply::TzvBroadcastReply(TzvBaseTransport* aTransport, const TzvString& aServerName, int32_t aServerPort,
                                     const TzvGuid& aServerID, int32_t aServerVersion)
    : brTransport(aTransport), brServerName(aServerName), brServerPort(aServerPort), brServerID(aServerID),
      brServerVersion(aServerVersion) {}

// Takes the id and the version as text. An empty id text leaves brServerID at its initial value,
// while a version text that is no integer gives version 0 instead of an error.
TzvBroadcastReply::TzvBroadcastReply(TzvBaseTransport* aTransport, const TzvString& aServerName, int32_t aServerPort,
                                     const TzvString& aServerIDText, const TzvString& aServerVersionText)
    : brTransport(aTransport), brServerName(aServerName), brServerPort(aServerPort) {
  if (!aServerIDText.empty()) brServerID = zvStringToGuid(aServerIDText);
  int32_t version = 0;
  // The reset makes a failed parse give 0, whatever zvTryStrToInt left in the variable.
  if (!zvTryStrToInt(aServerVersionText, version)) version = 0;
  brServerVersion = version;
}

// The list is sorted and ignores duplicates, so several replies with one server name leave a
// single entry. ChooseServer relies on distinct names when it treats a count of 1 as no choice to
// make.
TzvGetServerNamesHandler::TzvGetServerNamesHandler(TzvBaseTransport* aTransport) : gsnhTransport(aTransport) {
  gsnhList.SetDuplicates(TzvDuplicates::dupIgnore);
  gsnhList.SetSorted(true);
}

TzvGetServerNamesHandler::~TzvGetServerNamesHandler() = default;

// Replies may come in while another thread clears or copies the list, so the list is touched only
// under gsnhLock. The name is fetched before the lock is taken, which keeps the call into the
// reply object outside it.
void TzvGetServerNamesHandler::BroadcastReply(IzvBroadcastReply* aReply) {
  if (aReply == nullptr) return;
  const TzvString name = aReply->GetServerName();
  TzvPadlockGuard guard(gsnhLock);
  gsnhList.Add(name);
}

void TzvGetServerNamesHandler::Clear() {
  TzvPadlockGuard guard(gsnhLock);
  gsnhList.Clear();
}

// Replaces the contents of aList with the names collected so far. The lock is held for the whole
// copy, so a reply arriving meanwhile waits and is not part of the result.
void TzvGetServerNamesHandler::CopyTo(TzvStringList& aList) {
  TzvPadlockGuard guard(gsnhLock);
  aList.BeginUpdate();
  try {
    aList.Clear();
    aList.AddStrings(gsnhList);
  } catch (...) {
    // BeginUpdate and EndUpdate must balance on the failing path too, or the caller's list would
    // stay in its updating state.
    aList.EndUpdate();
    throw;
  }
  aList.EndUpdate();
}

// ---- TzvBaseTransport ----------------------------------------------------------------------------------------------

TzvBaseTransport::TzvBaseTransport(TzvComponent* aOwner) : TzvStateComponent(aOwner), btStatsPadLock(new TzvPadlock()) {
  SetDisplayCategory(u"Transports");
}

TzvBaseTransport::~TzvBaseTransport() {
  // The padlock is allocated in the constructor and belongs to this transport alone, so it is
  // released here.
  btStatsPadLock->Free();
  btStatsPadLock = nullptr;
}

// --- property writers ---

void TzvBaseTransport::WriteMode(TzvTransportMode aValue) {
  // Writing the present value returns before EnsureInactive, so an active transport accepts it;
  // only a real change demands an inactive one. The writers below follow the same order.
  if (aValue == btMode) return;
  EnsureInactive();
  btMode = aValue;
  // Supported is asked again after btMode has changed, so its answer can depend on the new mode.
  // While the component is loading the state is left alone, and Loaded sets it at the end.
  if (!IsLoading()) scSetStateDirect(Supported() ? TzvState::zvsInactive : TzvState::zvsUnsupported);
}

void TzvBaseTransport::WriteRespondToBroadcasts(bool aValue) {
  if (aValue == btRespondToBroadcasts) return;
  EnsureInactive();
  btRespondToBroadcasts = aValue;
}

void TzvBaseTransport::WriteCommandHandler(TzvBaseCommandHandler* aValue) {
  if (aValue == btCmdHandler) return;
  EnsureInactive();
  // The old handler is unlinked while btCmdHandler still points to it, and the new one is linked
  // only after the field holds it. Keep this order, because HandleNotification compares the sender
  // of an unlink with this field.
  if (btCmdHandler != nullptr) UnlinkComponent(btCmdHandler);
  btCmdHandler = aValue;
  if (btCmdHandler != nullptr) LinkComponent(btCmdHandler);
}

// The name is normalised before the comparison, so another spelling that normalises to the stored
// name counts as no change.
void TzvBaseTransport::SetServerNameRuntime(const TzvString& aValue) {
  const TzvString name = NormalizeServerName(aValue);
  if (name == btServerNameRuntime) return;
  // Only the name now in use is protected: at design time ServerName reads the other field, so the
  // runtime name may change while the transport is active.
  if (!IsDesigning()) EnsureInactive();
  btServerNameRuntime = name;
}

void TzvBaseTransport::SetServerNameDesigntime(const TzvString& aValue) {
  const TzvString name = NormalizeServerName(aValue);
  if (name == btServerNameDesigntime) return;
  // The mirror of SetServerNameRuntime: here the design-time name is the one in use while
  // designing.
  if (IsDesigning()) EnsureInactive();
  btServerNameDesigntime = name;
}

// Writes the same field that ServerName reads, chosen by IsDesigning.
void TzvBaseTransport::SetServerName(const TzvString& aValue) {
  if (IsDesigning())
    SetServerNameDesigntime(aValue);
  else
    SetServerNameRuntime(aValue);
}

// The transport's own name comes first. Only a listening transport with an empty name falls back
// to the name of its command handler; a sending one returns the empty name, which makes
// scInitialize search for a server.
TzvString TzvBaseTransport::ServerName() {
  TzvString name = IsDesigning() ? btServerNameDesigntime : btServerNameRuntime;
  if (name.empty() && btMode == TzvTransportMode::zvtmListen && btCmdHandler != nullptr)
    name = btCmdHandler->bchServerName();
  return name;
}

TzvGuid TzvBaseTransport::ServerGUID() {
  // The dependents list held for reading keeps the command handler from being unlinked meanwhile.
  TzvListReadLock lock(*zvcDependentListLock());
  // Tested under the lock, so the handler cannot go away between this test and the call on the
  // next line. Without a handler the result is a default TzvGuid.
  if (btCmdHandler == nullptr) return TzvGuid{};
  return btCmdHandler->bchServerGUID();
}

void TzvBaseTransport::CheckServerName() {
  if (ServerName().empty()) zvcRaise(TzvString(u"A server name must be specified for the transport"));
}

// Adds nothing here. A class whose btThreadCounts returns blocks must add all of them to the array
// in its own version, or what its threads counted would be missing from CountTotal.
void TzvBaseTransport::btAddThreadCounts(uint64_t (&)[zvtcCountKinds]) const {}

// Sums the shared counter and the threads' blocks: 40 counted in the shared counter and 60 in the
// blocks give 100. The total has never been reduced by a clear; ReadCounter does that subtraction.
uint64_t TzvBaseTransport::CountTotal(TzvTransportCountKind aKind) const {
  uint64_t sums[zvtcCountKinds] = {};
  btAddThreadCounts(sums);
  return std::atomic_ref<const uint64_t>(btSharedCounts[aKind]).load(std::memory_order_relaxed) + sums[aKind];
}

uint64_t TzvBaseTransport::ReadCounter(TzvTransportCountKind aKind) const {
  // The total at the last clear first (acquire, against the clear's release): every count read after it has grown at
  // least to what the clear read, so the difference never goes below 0.
  const uint64_t cleared = std::atomic_ref<const uint64_t>(btClearedCounts[aKind]).load(std::memory_order_acquire);
  // With a total of 120 at the last clear and 150 now, the result is 30.
  return CountTotal(aKind) - cleared;
}

// A thread with its own block adds there; every other thread adds to the shared counter.
// CountTotal sums both, so a value must go to one of them only.
void TzvBaseTransport::AddCount(TzvTransportCountKind aKind, uint64_t aValue) noexcept {
  if (TzvTransportThreadCounts* own = btThreadCounts())
    own->Add(aKind, aValue);
  else
    btAddShared(aKind, aValue);
}

uint32_t TzvBaseTransport::MaxBytesPerSecond() {
  TzvPadlockGuard guard(*btStatsPadLock);
  return btMaxBytesPerSecond;
}

void TzvBaseTransport::SetMaxBytesPerSecond(uint32_t aValue) {
  TzvPadlockGuard guard(*btStatsPadLock);
  // Also stored atomically: the throttle reads it without the padlock to skip the lock when throttling is off.
  std::atomic_ref<uint32_t>(btMaxBytesPerSecond).store(aValue);
}

uint32_t TzvBaseTransport::PingTime() {
  TzvPadlockGuard guard(*btStatsPadLock);
  return btPingTime;
}

void TzvBaseTransport::SetPingTime(uint32_t aValue) {
  TzvPadlockGuard guard(*btStatsPadLock);
  btPingTime = aValue;
}

// Keeps the low 32 bits of the 64-bit counter, so the result starts again at 0 after 4294967295.
uint32_t TzvBaseTransport::MsgCount() const noexcept {
  return static_cast<uint32_t>(ReadCounter(zvtcMsgCount));
}

uint64_t TzvBaseTransport::ActualBytesSent() {
  return ReadCounter(zvtcActualBytesSent);
}
uint64_t TzvBaseTransport::ActualBytesReceived() {
  return ReadCounter(zvtcActualBytesReceived);
}
uint64_t TzvBaseTransport::MessagesSent() {
  return ReadCounter(zvtcMessagesSent);
}
uint64_t TzvBaseTransport::MessagesReceived() {
  return ReadCounter(zvtcMessagesReceived);
}
uint64_t TzvBaseTransport::UncompressedBytesSent() {
  return ReadCounter(zvtcUncompressedBytesSent);
}
uint64_t TzvBaseTransport::UncompressedBytesReceived() {
  return ReadCounter(zvtcUncompressedBytesReceived);
}
uint64_t TzvBaseTransport::CompressTime() {
  return ReadCounter(zvtcCompressTime);
}
uint64_t TzvBaseTransport::UncompressTime() {
  return ReadCounter(zvtcUncompressTime);
}

// --- the reply path ---

void TzvBaseTransport::btReply(TzvMsgID, uint32_t, const void*, int32_t) {
  // The base only checks that the transport is started and does nothing with the reply's
  // arguments.
  EnsureStarted();
}

// Must run on the thread that serves the request, since the slot it fills is visible to that
// thread alone.
void TzvBaseTransport::btSetCurrentTransport() {
  tlCurrentTransport = this;
}

TzvBaseTransport* TzvBaseTransport::CurrentTransport() noexcept {
  return tlCurrentTransport;
}

void TzvBaseTransport::ClearCurrentTransport() noexcept {
  tlCurrentTransport = nullptr;
}

// The target is the transport noted for the calling thread. A thread that has none gets an
// exception, because there is no transport to send the reply through.
void TzvBaseTransport::Reply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen) {
  TzvBaseTransport* transport = tlCurrentTransport;
  if (transport == nullptr)
    throw EzvTransportException(nullptr, TzvString(u"Reply called on a thread that serves no transport request"));
  transport->btReply(aMsgID, aErrorCode, aReplyData, aReplyDataLen);
}

// Unlike Reply, a thread without a current transport is no error here and gets nullptr.
TzvRef<IzvSessionCallback> TzvBaseTransport::GetSessionCallback() {
  TzvBaseTransport* transport = tlCurrentTransport;
  return transport != nullptr ? transport->btSessionCallback() : nullptr;
}

namespace {
// Never holds nullptr: it starts with the stub, and the setter replaces nullptr by the stub.
// zvRunFixCompatibleMsgID can therefore call it without a test.
std::atomic<TzvFixCompatibleMsgIDProc> zvTransportFixCompatibleMsgIDHook{&zvStubFixCompatibleMsgID};
} // namespace

// Leaves the reply id as it is, so without an installed hook the ids must match exactly.
void zvStubFixCompatibleMsgID(TzvMsgID, TzvMsgID&) noexcept {}

// Passing nullptr removes an installed hook by putting the stub back.
void zvSetFixCompatibleMsgIDHook(TzvFixCompatibleMsgIDProc aProc) noexcept {
  zvTransportFixCompatibleMsgIDHook.store(aProc != nullptr ? aProc : &zvStubFixCompatibleMsgID,
                                          std::memory_order_release);
}

TzvFixCompatibleMsgIDProc zvGetFixCompatibleMsgIDHook() noexcept {
  return zvTransportFixCompatibleMsgIDHook.load(std::memory_order_acquire);
}

// The reply id is passed by reference so that the hook can rewrite it to the id the requester
// expects.
void zvRunFixCompatibleMsgID(TzvMsgID aRequestMsgID, TzvMsgID& aReplyMsgID) noexcept {
  zvGetFixCompatibleMsgIDHook()(aRequestMsgID, aReplyMsgID);
}

// Hands a reply to a requester through the cookie it supplied. The cookie names the expected
// message id, where the error code and length go, and in which form drcReply takes the data.
// Without a cookie the reply is dropped.
void TzvBaseTransport::TransportRequestDirectCallback(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                                      int32_t aReplyDataLen, void* aReplyCookie) {
  auto* cookie = static_cast<TzvDirectReplyCookie*>(aReplyCookie);
  if (cookie == nullptr) return;
  zvRunFixCompatibleMsgID(cookie->drcMsgID, aMsgID);
  // The hook has had its chance to translate the id, so a difference now means the reply does not
  // belong to this request. Only the error code is set; length and data stay untouched.
  if (aMsgID != cookie->drcMsgID) {
    cookie->drcErrorCode = static_cast<uint32_t>(zvrcMessageUnrecognized);
    return;
  }
  cookie->drcErrorCode = aErrorCode;
  // Stored before the test for empty data, so a reply without data still reports its length while
  // drcReply is left as the caller set it.
  if (cookie->drcReplyLen != nullptr) *cookie->drcReplyLen = aReplyDataLen;
  if (aReplyData == nullptr || aReplyDataLen <= 0 || cookie->drcReply == nullptr) return;
  switch (cookie->drcReplyMode) {
  // In mode 0 drcReply points to a pointer, which receives a new block of exactly aReplyDataLen
  // bytes. Nothing here frees the block: it passes to the requester.
  case 0: {
    void* block = zvGetMem(static_cast<size_t>(aReplyDataLen));
    std::memcpy(block, aReplyData, static_cast<size_t>(aReplyDataLen));
    *static_cast<void**>(cookie->drcReply) = block;
    break;
  }
  // In modes 1 and 2 drcReply is a stream and the data is appended to what it already holds. Mode
  // 1 then rewinds to the start for reading; mode 2 leaves the position behind the new data, ready
  // for more.
  case 1:
  case 2: {
    auto* stream = static_cast<TzvStream*>(cookie->drcReply);
    stream->Seek(0, TzvSeekOrigin::soEnd);
    stream->WriteBuffer(aReplyData, aReplyDataLen);
    if (cookie->drcReplyMode == 1) stream->SetPosition(0);
    break;
  }
  // With any other mode the requester gets the error code and the length but no data.
  default:
    break;
  }
}

// --- sessions and dispatch ---

TzvResult TzvBaseTransport::btAddSession(const TzvString& aUserName, const TzvString& aPassword,
                                         const TzvString& aConnectedFrom, uint32_t aTimeOut, int32_t aClientVersion,
                                         TzvSessionID& aSessionID, int32_t& aServerVersion) {
  // An assigned OnAddSession replaces the command handler completely; the two are not run one
  // after the other. The event does not receive aConnectedFrom, which goes to the handler only.
  if (OnAddSession)
    return OnAddSession(this, aUserName, aPassword, aTimeOut, aClientVersion, aSessionID, aServerVersion);
  if (btCmdHandler != nullptr)
    return btCmdHandler->bchAddSession(this, aUserName, aPassword, aConnectedFrom, aTimeOut, aClientVersion, aSessionID,
                                       aServerVersion);
  // With neither an event nor a handler nobody can create a session, so the caller gets an error
  // result instead of an exception.
  return zvSetMessage(zvrcCapabilityNotSupported,
                      TzvString(u"btAddSession requires an OnAddSession handler or an attached CommandHandler"));
}

TzvResult TzvBaseTransport::btRemoveSession(TzvSessionID aSessionID) {
  // The same precedence as in btAddSession: the event if assigned, else the handler, else
  // zvrcCapabilityNotSupported.
  if (OnRemoveSession) return OnRemoveSession(this, aSessionID);
  if (btCmdHandler != nullptr) return btCmdHandler->bchRemoveSession(this, aSessionID);
  return zvSetMessage(zvrcCapabilityNotSupported,
                      TzvString(u"btRemoveSession requires an OnRemoveSession handler or an attached CommandHandler"));
}

// There is no event for this case, so without a command handler the notice is dropped.
void TzvBaseTransport::btSessionFailed(TzvSessionID aSessionID) {
  if (btCmdHandler != nullptr) btCmdHandler->bchSessionFailed(this, aSessionID);
}

// The current transport is set first because the hook and the handler may call Reply, which throws
// on a thread without one. The message is counted before anyone handles it, so a null message or
// one taken by the hook counts too.
void TzvBaseTransport::btProcessMessage(TzvDataMessage* aMessage) {
  btSetCurrentTransport();
  AddCount(zvtcMsgCount, 1);
  // A channel message ends here only if the hook returns true; otherwise it goes to the command
  // handler like any other message.
  if (aMessage != nullptr && aMessage->dmMsg == zvChannelMessageID && zvCallChannelMessageHook(aMessage)) return;
  if (btCmdHandler != nullptr) btCmdHandler->bchProcess(aMessage);
}

// Makes the current total the new zero of MsgCount alone; ClearStats leaves this count out.
void TzvBaseTransport::ResetMsgCount() {
  TzvPadlockGuard guard(*btStatsPadLock);
  std::atomic_ref<uint64_t>(btClearedCounts[zvtcMsgCount]).store(CountTotal(zvtcMsgCount), std::memory_order_release);
}

// Returns false without waiting. ThrottleSend passes its delay here and ignores the result.
bool TzvBaseTransport::Sleep(uint32_t) {
  return false;
}

void TzvBaseTransport::GetBoundAddresses(TzvStringList&) {}

void TzvBaseTransport::btSystemSleep(uint32_t aMilliseconds) {
  // usleep takes microseconds, hence the factor of 1000; a delay of 0 returns without a system
  // call.
  if (aMilliseconds != 0) usleep(static_cast<useconds_t>(aMilliseconds) * 1000u);
}

// --- statistics, throttling and logging ---

TzvThreadPriority TzvBaseTransport::ClampThreadPriority(TzvThreadPriority aPriority) const noexcept {
  if (aPriority < btThreadPriorityMin) return btThreadPriorityMin;
  if (aPriority > btThreadPriorityMax) return btThreadPriorityMax;
  return aPriority;
}

void TzvBaseTransport::AddStats(uint64_t aMsgsSent, uint64_t aUncompressedSent, uint64_t aActualSent,
                                uint64_t aMsgsReceived, uint64_t aUncompressedReceived, uint64_t aActualReceived,
                                uint64_t aCompressTime, uint64_t aUncompressTime) {
  // KeepStats governs the eight counters written here but not MsgCount, which btProcessMessage
  // counts through AddCount in any case.
  if (!btKeepStats) return;
  // Every message of every connection passes here (twice when it is answered). A thread with a block of its own (a
  // server's worker) adds there, on a line no other thread writes; the others add to the shared counters without a
  // lock. A reader sees each counter whole; a clear may fall before or after an addition.
  const uint64_t values[zvtcMsgCount] = {aMsgsSent,
                                         aUncompressedSent != 0 ? aUncompressedSent : aActualSent,
                                         aActualSent,
                                         aMsgsReceived,
                                         aUncompressedReceived != 0 ? aUncompressedReceived : aActualReceived,
                                         aActualReceived,
                                         aCompressTime,
                                         aUncompressTime};
  if (TzvTransportThreadCounts* own = btThreadCounts()) {
    // The index is cast to the count's kind, so the values above must stand in the order of
    // TzvTransportCountKind. An uncompressed size of 0 means the message was not compressed: 0
    // with 300 actual bytes counts 300 in both.
    for (uint8_t k = 0; k < zvtcMsgCount; ++k)
      if (values[k] != 0) own->Add(TzvTransportCountKind(k), values[k]);
    return;
  }
  for (uint8_t k = 0; k < zvtcMsgCount; ++k)
    btAddShared(TzvTransportCountKind(k), values[k]);
}

void TzvBaseTransport::ClearStats() {
  {
    // The totals now become the counts' zero (the threads' blocks cannot be written by anybody but their thread).
    TzvPadlockGuard guard(*btStatsPadLock);
    // Stops before zvtcMsgCount, so the message count survives; ResetMsgCount clears that one. The
    // release store pairs with the acquire load in ReadCounter.
    for (uint8_t k = 0; k < zvtcMsgCount; ++k)
      std::atomic_ref<uint64_t>(btClearedCounts[k])
          .store(CountTotal(TzvTransportCountKind(k)), std::memory_order_release);
  }
  // Called after the block above has released the padlock, so the inherited code does not run
  // under it.
  TzvStateComponent::ClearStats();
}

// Adds aBytes to the current second of one direction and returns how many milliseconds the caller
// should wait. It does not wait itself, so the padlock is free again during the caller's sleep.
// aThisSecond and aLast must always be passed as the pair of one direction, since they are changed
// together under the padlock.
uint32_t TzvBaseTransport::btThrottleDelay(uint64_t& aThisSecond, uint64_t& aLast, uint64_t aBytes) {
  // With no limit set nothing is delayed or tallied; the ping time alone causes no wait.
  if (std::atomic_ref<uint32_t>(btMaxBytesPerSecond).load(std::memory_order_relaxed) == 0) return 0;
  // A second is a whole thousand of the tick count and not the time since the last message: ticks
  // 5900 and 6100 lie in different seconds.
  const uint64_t now = zvGetTickCount64();
  TzvPadlockGuard guard(*btStatsPadLock);
  const uint64_t limit = btMaxBytesPerSecond;
  // Tested again because the limit may have been set to 0 between the unlocked test and taking the
  // padlock; the divisions below need it above 0.
  if (limit == 0) return 0;
  uint64_t delay = 0;
  // The bytes of a message count towards the second it starts in, also when it opens a new second.
  if (aLast / 1000 == now / 1000)
    aThisSecond += aBytes;
  else
    aThisSecond = aBytes;
  // A tally equal to the limit passes without a wait; only going beyond it does not.
  if (aThisSecond > limit) {
    // Wait for the rest of this second, and a whole second for each further multiple of the limit.
    delay = 1000 - now % 1000;
    // With a limit of 1000, a tally of 3500 and a tick count of 5300, the rest of the second is
    // 700, the quotient is 3, and two more seconds make 2700 ms.
    const uint64_t multiples = aThisSecond / limit;
    if (multiples > 1) delay += (multiples - 1) * 1000;
  }
  // Half the ping time is a lower bound and is not added: a ping time of 200 turns a delay of 30
  // into 100 and leaves 700 alone.
  const uint64_t halfPing = btPingTime / 2;
  if (delay < halfPing) delay = halfPing;
  // Records the time before the wait, so the next call compares its second with the one this
  // message started in.
  aLast = now;
  // The sum is built in 64 bits and capped here, since a huge message under a tiny limit would not
  // fit the 32-bit result.
  return delay > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(delay);
}

void TzvBaseTransport::ThrottleSend(uint64_t aBytes) {
  const uint32_t delay = btThrottleDelay(btSentThisSecond, btLastSent, aBytes);
  if (delay != 0) Sleep(delay);
}

void TzvBaseTransport::ThrottleReceive(uint64_t aBytes) {
  // Receiving has its own tally and time, so each direction may use the full limit. The wait goes
  // through btSystemSleep, where sending uses Sleep.
  const uint32_t delay = btThrottleDelay(btReceivedThisSecond, btLastReceived, aBytes);
  if (delay != 0) btSystemSleep(delay);
}

// Both conditions must hold: the bit of this kind in btLogOptions and an enabled event log.
bool TzvBaseTransport::btLogging(TzvTransportLogOption aType) {
  return (btLogOptions & zvTlo(aType)) != 0 && EventLogEnabled();
}

void TzvBaseTransport::btLogInfo(TzvTransportLogOption aType, const TzvString& aMsg) {
  if (btLogging(aType)) lcLog(aMsg, 0, LogOptionPriority(aType), btLogCategory(), 0, zvLogWhenBiasUnknown);
}

void TzvBaseTransport::btLogInfo(TzvTransportLogOption aType, std::u16string_view aMsg,
                                 std::initializer_list<TzvFormatArg> aArgs) {
  // Text and arguments are handed on separately, so with logging off no message is formatted.
  if (btLogging(aType)) lcLog(aMsg, aArgs, 0, LogOptionPriority(aType), btLogCategory(), 0, zvLogWhenBiasUnknown);
}

void TzvBaseTransport::btLogInfo(TzvTransportLogOption aType, const TzvStringList& aMsgs) {
  if (btLogging(aType)) lcLogs(aMsgs, 0, LogOptionPriority(aType), btLogCategory(), 0, zvLogWhenBiasUnknown);
}

void TzvBaseTransport::btLogInfo(TzvTransportLogOption aType, const TzvString& aMsg, const void* aData,
                                 int32_t aDataLen) {
  if (btLogging(aType))
    lcLog(aMsg, aData, aDataLen, 0, LogOptionPriority(aType), btLogCategory(), 0, zvLogWhenBiasUnknown);
}

void TzvBaseTransport::Write(void*, TzvTransportID aTransportID, TzvSessionID aSessionID,
                             TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                             uint8_t aCompressType, uint32_t aUncompressedSize, const void*, int32_t aBufferSize) {
  // A negative size counts as 0 bytes, as a direct cast would turn it into a huge unsigned number.
  const uint64_t actual = aBufferSize > 0 ? static_cast<uint64_t>(aBufferSize) : 0;
  // The mode tells the direction: a sending transport writes requests, a listening one writes
  // replies.
  const bool sending = btMode == TzvTransportMode::zvtmSend;
  const TzvTransportLogOption option =
      sending ? TzvTransportLogOption::zvtpLogRequests : TzvTransportLogOption::zvtpLogReplies;
  // Every message sent passes here. Without throttling and without this direction's log the step is the statistics
  // alone, taken without a call that would keep the arguments for the steps after it; otherwise the three steps run
  // in their order out of line.
  if (std::atomic_ref<uint32_t>(btMaxBytesPerSecond).load(std::memory_order_relaxed) == 0 &&
      (btLogOptions & zvTlo(option)) == 0) [[likely]] {
    // Returning here skips nothing that would have an effect: ThrottleSend gives no delay without
    // a limit, and btLogging is false without the option's bit.
    if (btKeepStats) btCountMessage(zvtcMessagesSent, aUncompressedSize, actual);
    return;
  }
  const auto steps = [](TzvBaseTransport* aSelf, TzvTransportID aTransport, TzvSessionID aSession,
                        TzvThreadPriority aPriority, TzvMsgID aMsg, uint8_t aType, uint32_t aError, uint8_t aCompress,
                        uint32_t aUncompressed, int32_t aSize) __attribute__((noinline)) {
    const uint64_t bytes = aSize > 0 ? static_cast<uint64_t>(aSize) : 0;
    if (aSelf->btKeepStats) aSelf->btCountMessage(zvtcMessagesSent, aUncompressed, bytes);
    // Comes before the logging, so the entry is made after the wait. The message is already
    // counted by then.
    aSelf->ThrottleSend(bytes);
    const bool toServer = aSelf->btMode == TzvTransportMode::zvtmSend;
    const TzvTransportLogOption kind =
        toServer ? TzvTransportLogOption::zvtpLogRequests : TzvTransportLogOption::zvtpLogReplies;
    // Tested before the lines are built, because this path is also taken when only the throttling
    // is on.
    if (!aSelf->btLogging(kind)) return;
    TzvStringList lines;
    lines.Add(zvFormat(toServer ? u"SendRequest [%s: %s]" : u"SendReply [%s: %s]",
                       {aSelf->Name(), zvTransportModeName(aSelf->btMode)}));
    lines.Add(zvFormat(u"  aTransportID:       [%x]", {aTransport}));
    lines.Add(zvFormat(u"  aSessionID:         [%x]", {aSession}));
    lines.Add(zvFormat(u"  aThreadPriority:    [%d]", {static_cast<int32_t>(aPriority)}));
    // The value is passed twice because the format shows it in decimal and in hexadecimal.
    lines.Add(zvFormat(u"  aMsgID:             [%d/%x]", {aMsg, aMsg}));
    lines.Add(zvFormat(u"  aMsgType:           [%d]", {static_cast<int32_t>(aType)}));
    lines.Add(zvFormat(u"  aErrorCode:         [%d/%x]", {aError, aError}));
    lines.Add(zvFormat(u"  aCompressType:      [%d]", {static_cast<int32_t>(aCompress)}));
    lines.Add(zvFormat(u"  aUncompressedSize:  [%d]", {aUncompressed}));
    lines.Add(zvFormat(u"  aBufferSize:        [%d]", {aSize}));
    aSelf->btLogInfo(kind, lines);
  };
  steps(this, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode, aCompressType,
        aUncompressedSize, aBufferSize);
}

void TzvBaseTransport::btDoCallBack(TzvReplyCallback aReplyCallback, TzvMsgID aMsgID, uint32_t aErrorCode,
                                    const void* aReplyData, int32_t aReplyDataLen, void* aReplyCookie,
                                    int32_t aReplyCompressedSize) {
  // A positive aReplyCompressedSize marks compressed data. For 1000 bytes that arrived as 400, the
  // statistics get 1000 and 400, each plus zvTransportHeaderBytes. For 1000 bytes that were not
  // compressed, the uncompressed size is passed as 0 and the actual one is 1000 plus the header.
  const uint64_t dataLen = aReplyDataLen > 0 ? static_cast<uint64_t>(aReplyDataLen) : 0;
  // Counted as AddStats(0, 0, 0, 1, uncompressed, actual, 0, 0) counts it, without its general path.
  if (btKeepStats)
    btCountMessage(zvtcMessagesReceived, aReplyCompressedSize > 0 ? dataLen + zvTransportHeaderBytes : 0,
                   (aReplyCompressedSize > 0 ? static_cast<uint64_t>(aReplyCompressedSize) : dataLen) +
                       zvTransportHeaderBytes);
  // The reverse of Write: what a sending transport receives are replies, what a listening one
  // receives are requests.
  const bool sending = btMode == TzvTransportMode::zvtmSend;
  const TzvTransportLogOption option =
      sending ? TzvTransportLogOption::zvtpLogReplies : TzvTransportLogOption::zvtpLogRequests;
  if (btLogging(option)) {
    // Every reply a client receives passes here: the log's lines are made out of line.
    const auto log = [](TzvBaseTransport* aSelf, bool aSending, TzvTransportLogOption aOption, TzvMsgID aMsg,
                        uint32_t aError, int32_t aLen, int32_t aCompressed) __attribute__((noinline, cold)) {
      TzvStringList lines;
      lines.Add(zvFormat(aSending ? u"RecieveReply [%s: %s]" : u"RecieveRequest [%s: %s]",
                         {aSelf->Name(), zvTransportModeName(aSelf->btMode)}));
      lines.Add(zvFormat(u"  aMsgID:               [%d/%x]", {aMsg, aMsg}));
      lines.Add(zvFormat(u"  aErrorCode:           [%d/%x]", {aError, aError}));
      lines.Add(zvFormat(u"  aReplyDataLen:        [%d]", {aLen}));
      lines.Add(zvFormat(u"  aReplyCompressedSize: [%d]", {aCompressed}));
      aSelf->btLogInfo(aOption, lines);
    };
    log(this, sending, option, aMsgID, aErrorCode, aReplyDataLen, aReplyCompressedSize);
  }
  // The callback gets the data before the throttling, so the wait does not hold back this message
  // but delays the thread's next one.
  if (aReplyCallback != nullptr) aReplyCallback(aMsgID, aErrorCode, aReplyData, aReplyDataLen, aReplyCookie);
  ThrottleReceive(dataLen);
}

// --- the server search and the start ---

void TzvBaseTransport::GetServerNames(TzvStringList& aList, uint32_t aTimeOut) {
  // Held by a counted reference for the whole call, since the names are read from it after the
  // search has ended.
  TzvRef<TzvGetServerNamesHandler> handler = zvNew<TzvGetServerNamesHandler>(this);
  handler->Clear();
  {
    // The search is given a quarter of the timeout while this thread waits for all of it: 2000 ms
    // give 500.
    TzvRef<IzvActiveBroadcast> search = BeginBroadcast(handler.Get(), aTimeOut / 4);
    // Stops the search when an exception leaves the block. Errors of Stop are swallowed because an
    // exception leaving a destructor would end the process.
    struct TzvStopSearch {
      TzvRef<IzvActiveBroadcast>& fSearch;
      ~TzvStopSearch() {
        if (fSearch) {
          try {
            fSearch->Stop();
          } catch (...) {
          }
          fSearch = nullptr;
        }
      }
    } stop{search};
    btSystemSleep(aTimeOut);
    // On the normal path an error of Stop reaches the caller. Setting search to nullptr afterwards
    // leaves the guard nothing to do.
    if (search) search->Stop();
    search = nullptr;
  }
  // Copied only after the search has been stopped; aList is untouched if anything above throws.
  handler->CopyTo(aList);
}

// Blocks for btTimeout while it looks for servers, then stores one of the names found. A name that
// is already set ends it at once, without a search or an event.
void TzvBaseTransport::ChooseServer() {
  if (!ServerName().empty()) return;
  TzvString result;
  TzvStringList names;
  names.SetDuplicates(TzvDuplicates::dupIgnore);
  names.SetSorted(true);
  // OnFindServers is called with true before the search and with false after it. The catch below
  // keeps the pair complete when the search fails.
  if (OnFindServers) OnFindServers(this, true);
  try {
    GetServerNames(names, btTimeout);
  } catch (...) {
    if (OnFindServers) OnFindServers(this, false);
    throw;
  }
  if (OnFindServers) OnFindServers(this, false);
  // A single server is taken without asking. If none answered, result stays empty and scInitialize
  // reports the failure.
  if (names.Count() == 1) {
    result = names.Get(0);
  } else if (names.Count() > 1) {
    bool chosen = false;
    // The event has precedence over the platform's picker. If neither exists or no choice was
    // made, the first name in sorted order is taken.
    if (OnChooseServer)
      OnChooseServer(this, names, result, chosen);
    else if (zvPlatformPickServer != nullptr)
      chosen = zvPlatformPickServer(names, result);
    if (!chosen) result = names.Get(0);
  }
  SetServerName(result);
}

// An empty name is filled in before the final check: when listening from a dependent server
// engine, when sending from a search for servers.
void TzvBaseTransport::scInitialize() {
  TzvStateComponent::scInitialize();
  if (!Supported()) zvcRaise(zvrcCapabilityNotSupported);
  if (ServerName().empty()) {
    if (btMode == TzvTransportMode::zvtmListen) {
      // The deleter calls Free, so the list is released also if reading or setting the name
      // raises.
      std::unique_ptr<TzvIterationList, void (*)(TzvIterationList*)> list(IterateDependents(),
                                                                          [](TzvIterationList* l) { l->Free(); });
      for (int32_t i = 0; i < list->Count(); ++i) {
        TzvComponent* c = list->Components(i);
        // Class and property are found by their text, so renaming either of them breaks this
        // without a compile error. The first match ends the loop even if its name is empty.
        if (c->ClassName() == u"TzvServerEngine") {
          const TzvVariant value = c->GetPropertyValue(u"ServerName");
          SetServerName(value.ToString());
          break;
        }
      }
    } else {
      // The check below needs the name, so ChooseServer must have finished when zvSynchronize
      // returns.
      zvSynchronize([this] { ChooseServer(); });
    }
  }
  if (ServerName().empty()) zvcRaise(btMode == TzvTransportMode::zvtmListen ? zvrcServerNameNotSet : zvrcCannotConnect);
}

void TzvBaseTransport::Loaded() {
  // WriteMode leaves the state alone during loading, so it is settled here from the loaded mode. A
  // state of zvsStopped or above is kept.
  if (State() < TzvState::zvsStopped) scSetStateDirect(Supported() ? TzvState::zvsInactive : TzvState::zvsUnsupported);
  TzvStateComponent::Loaded();
}

// Reports only the direct link to the command handler; the null test keeps a transport without a
// handler from matching nullptr.
bool TzvBaseTransport::IsDependentOn(TzvComponent* aOther) {
  return aOther != nullptr && aOther == btCmdHandler;
}

void TzvBaseTransport::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == btCmdHandler) {
    // The transport is made inactive while the handler pointer is still valid, and only then is
    // the pointer dropped. The field is assigned directly, since WriteCommandHandler would call
    // UnlinkComponent for a link that is already being removed.
    SetActive(false);
    btCmdHandler = nullptr;
  }
  TzvStateComponent::HandleNotification(aSender, aNotifyOp, aData);
}

// --- settings ---

void TzvBaseTransport::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvStateComponent::GetConfigSettings(aSettings);
  // LoadConfig and SaveConfig use the same text as key, so the three must change together.
  aSettings.AddSetting(new TzvBaseSetting(u"RespondToBroadcasts", TzvVariant(TzvString(u"false")),
                                          TzvSettingType::zvstBoolean, u"RespondToBroadcasts"));
}

void TzvBaseTransport::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvStateComponent::LoadConfig(aConfig);
  // The current value serves as the default twice, for a missing entry and for one that does not
  // convert, so either leaves the setting as it is.
  const bool current = btRespondToBroadcasts;
  SetRespondToBroadcasts(zvVariantToBoolDef(aConfig.GetValue(u"RespondToBroadcasts", TzvVariant(current)), current));
}

void TzvBaseTransport::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvStateComponent::SaveConfig(aConfig);
  aConfig.SetValue(u"RespondToBroadcasts", TzvVariant(btRespondToBroadcasts));
}

void TzvBaseTransport::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvStateComponent::SaveSettingsToStream(aWriter);
  // The 1 marks the layout that follows, and LoadSettingsFromStream refuses any other number.
  // Whoever adds a field must change both methods together.
  aWriter.WriteInteger(int32_t(1));
  aWriter.WriteBoolean(btRespondToBroadcasts);
}

void TzvBaseTransport::LoadSettingsFromStream(TzvReader& aReader) {
  TzvStateComponent::LoadSettingsFromStream(aReader);
  // Read in the order of writing: the inherited settings, the number, then the flag. A mismatch
  // raises before the flag is read or changed.
  if (aReader.ReadInteger() != 1) zvcRaise(zvrcIncompatibleStream);
  SetRespondToBroadcasts(aReader.ReadBoolean());
}

void TzvBaseTransport::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvStateComponent::GetPublishedProperties(aTable);
  // The getters receive a const component, but some of the methods they call, such as PingTime,
  // are not const because they take the padlock. The cast does not check the type, so the entries
  // may be used only with a TzvBaseTransport or a descendant.
  auto self = [](const TzvComponent& c) -> TzvBaseTransport& {
    return const_cast<TzvBaseTransport&>(static_cast<const TzvBaseTransport&>(c));
  };
  auto asInt = [](const TzvVariant& v) { return v.AsInt64(); };
  aTable.push_back(zvEventProperty(u"OnChooseServer", &TzvBaseTransport::OnChooseServer));
  aTable.push_back(zvEventProperty(u"OnFindServers", &TzvBaseTransport::OnFindServers));
  // The command handler by its component id (0: none).
  aTable.push_back({u"CommandHandler", TzvPropertyType::ptComponent,
                    [self](const TzvComponent& c) {
                      const TzvBaseCommandHandler* h = self(c).CommandHandler();
                      return TzvVariant(int64_t(h != nullptr ? h->GetComponentID() : 0));
                    },
                    [self](TzvComponent& c, const TzvVariant& v) {
                      // An empty variant counts as id 0, which removes the handler.
                      const int64_t id = zvVarIsEmpty(v) ? 0 : v.AsInt64();
                      TzvBaseCommandHandler* handler = nullptr;
                      if (id != 0) {
                        // Checked before the narrowing cast below, which could otherwise turn an
                        // id out of range into that of another component.
                        if (id < 0 || id > int64_t(UINT32_MAX)) throw Exception(u"Invalid ComponentID");
                        handler = dynamic_cast<TzvBaseCommandHandler*>(
                            TzvComponent::LookupByComponentID(static_cast<TzvComponentID>(id)));
                        // The dynamic_cast gives nullptr both for an unknown id and for a
                        // component that is no command handler, so both end in the same conversion
                        // error.
                        if (handler == nullptr) throw EConvertError(u"Invalid variant type conversion");
                      }
                      self(c).SetCommandHandler(handler);
                    }});
  aTable.push_back({u"EventLogOptions", TzvPropertyType::ptInteger,
                    [self](const TzvComponent& c) { return TzvVariant(int32_t(self(c).EventLogOptions())); },
                    [self, asInt](TzvComponent& c, const TzvVariant& v) {
                      self(c).SetEventLogOptions(static_cast<TzvTransportLogOptions>(asInt(v)));
                    }});
  aTable.push_back({u"Mode", TzvPropertyType::ptInteger,
                    [self](const TzvComponent& c) { return TzvVariant(int32_t(self(c).Mode())); },
                    [self, asInt](TzvComponent& c, const TzvVariant& v) {
                      // Only 1 selects zvtmListen; every other number selects zvtmSend rather than
                      // raising.
                      self(c).SetMode(asInt(v) == 1 ? TzvTransportMode::zvtmListen : TzvTransportMode::zvtmSend);
                    }});
  // Read as a 64-bit integer, so values above 2147483647 do not turn negative; MaxBytesPerSecond
  // and PingTime do the same. Writing keeps the low 32 bits.
  aTable.push_back(
      {u"Timeout", TzvPropertyType::ptInteger,
       [self](const TzvComponent& c) { return TzvVariant(int64_t(self(c).Timeout())); },
       [self, asInt](TzvComponent& c, const TzvVariant& v) { self(c).SetTimeout(static_cast<uint32_t>(asInt(v))); }});
  aTable.push_back(zvEventProperty(u"OnAddSession", &TzvBaseTransport::OnAddSession));
  aTable.push_back(zvEventProperty(u"OnConnectionLost", &TzvBaseTransport::OnConnectionLost));
  aTable.push_back(zvEventProperty(u"OnRemoveSession", &TzvBaseTransport::OnRemoveSession));
  aTable.push_back(
      {u"RespondToBroadcasts", TzvPropertyType::ptBoolean,
       [self](const TzvComponent& c) { return TzvVariant(self(c).RespondToBroadcasts()); },
       [self](TzvComponent& c, const TzvVariant& v) { self(c).SetRespondToBroadcasts(VariantToBool(v)); }});
  // Both names are published separately, so each is read and written whether or not the component
  // is being designed.
  aTable.push_back({u"ServerNameRuntime", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).ServerNameRuntime()); },
                    [self](TzvComponent& c, const TzvVariant& v) { self(c).SetServerNameRuntime(v.ToString()); }});
  aTable.push_back({u"ServerNameDesigntime", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).ServerNameDesigntime()); },
                    [self](TzvComponent& c, const TzvVariant& v) { self(c).SetServerNameDesigntime(v.ToString()); }});
  aTable.push_back({u"MaxBytesPerSecond", TzvPropertyType::ptInteger,
                    [self](const TzvComponent& c) { return TzvVariant(int64_t(self(c).MaxBytesPerSecond())); },
                    [self, asInt](TzvComponent& c, const TzvVariant& v) {
                      self(c).SetMaxBytesPerSecond(static_cast<uint32_t>(asInt(v)));
                    }});
  aTable.push_back(
      {u"PingTime", TzvPropertyType::ptInteger,
       [self](const TzvComponent& c) { return TzvVariant(int64_t(self(c).PingTime())); },
       [self, asInt](TzvComponent& c, const TzvVariant& v) { self(c).SetPingTime(static_cast<uint32_t>(asInt(v))); }});
  aTable.push_back({u"ThreadPriorityMin", TzvPropertyType::ptInteger,
                    [self](const TzvComponent& c) { return TzvVariant(int32_t(self(c).ThreadPriorityMin())); },
                    [self, asInt](TzvComponent& c, const TzvVariant& v) {
                      self(c).SetThreadPriorityMin(static_cast<TzvThreadPriority>(asInt(v)));
                    }});
  aTable.push_back({u"ThreadPriorityMax", TzvPropertyType::ptInteger,
                    [self](const TzvComponent& c) { return TzvVariant(int32_t(self(c).ThreadPriorityMax())); },
                    [self, asInt](TzvComponent& c, const TzvVariant& v) {
                      self(c).SetThreadPriorityMax(static_cast<TzvThreadPriority>(asInt(v)));
                    }});
  aTable.push_back({u"KeepStats", TzvPropertyType::ptBoolean,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).KeepStats()); },
                    [self](TzvComponent& c, const TzvVariant& v) { self(c).SetKeepStats(VariantToBool(v)); }});
}
