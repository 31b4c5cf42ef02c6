// Shared-memory channels: the two ends and their hand-over, fill assembly, the descriptor exchange, names.
#include "zvtmSharedMemoryTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllHomeFolder.h"
#include "zvllOSError.h"
#include "zvllSysUtils.h"
#include "platform/zvplSharedMemory.h"

namespace {

constexpr const char16_t* zvtmDisconnectedText = u"SharedMemory has been disconnected";
constexpr const char16_t* zvtmLockedText = u"SharedMemory is locked";
// Leads each record of the descriptor exchange; the receiver compares these four bytes before it
// accepts any descriptor.
constexpr uint8_t zvtmRecordMagic[4] = {'Z', 'V', 'S', 'M'};
// Four magic bytes plus the kind as a 32-bit little-endian number: 4 + 4 = 8.
constexpr size_t zvtmRecordSize = 8;

// Puts the saved code back into errno first, because cleanup between the failure and this call may
// have overwritten it.
[[noreturn]] void zvtmRaiseOS(const char16_t* aAction, int aError) {
  errno = aError;
  zvRaiseLastOSError(aAction, 0);
}

// Leaves -1 behind, so that a second call cannot close a number the process has since reused.
void zvtmCloseFd(int& aFd) noexcept {
  if (aFd >= 0) ::close(aFd);
  aFd = -1;
}

// Folds A to Z only, so the result does not depend on a locale; other letters, such as an accented
// capital, keep their case.
TzvString zvtmLowerName(const TzvString& aText) {
  TzvString result = aText;
  for (char16_t& c : result)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return result;
}

} // namespace

// ---- names ----------------------------------------------------------------------------------------------------------

uint32_t zvSharedMemoryParts(uint32_t aLength) noexcept {
  // Rounds up. The sum is taken in 64 bits because a length near the 32-bit limit would wrap. One
  // byte more than a fill gives 2, a length of 0 gives 0.
  return uint32_t((uint64_t(aLength) + zvSharedMemorySize - 1) / zvSharedMemorySize);
}

// Only works out a path and creates nothing. A configured "/srv/x" under effective user 1000 gives
// "/srv/x" for global and "/srv/x/user-1000" for local. The auto scope depends on the rights of
// the calling process, so two processes can get different folders and then do not meet.
std::string zvSharedMemoryScopeFolder(TzvSharedMemTransportScope aScope, const std::string& aConfigured) {
  const std::string uid = std::to_string(geteuid());
  const std::string global = aConfigured.empty() ? std::string("/run/zorvane") : aConfigured;
  std::string local;
  if (!aConfigured.empty()) {
    local = aConfigured + "/user-" + uid;
  } else {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset; otherwise the folder would land directly under the root.
    local = (xdg != nullptr && *xdg != 0 ? std::string(xdg) : "/run/user/" + uid) + "/zorvane";
  }
  switch (aScope) {
  case TzvSharedMemTransportScope::smtsGlobal:
    return global;
  case TzvSharedMemTransportScope::smtsLocal:
    return local;
  case TzvSharedMemTransportScope::smtsAuto:
    break;
  }
  // Global when this process may write the system-wide folder, or make it in its parent.
  if (access(global.c_str(), W_OK | X_OK) == 0) return global;
  struct stat st{};
  // For "/run/zorvane" the parent is "/run". A folder directly under the root has an empty parent
  // here and so falls to the local one.
  const std::string parent = global.substr(0, global.rfind('/'));
  // Only a missing folder qualifies; one that exists but cannot be written leads to the local
  // folder.
  if (stat(global.c_str(), &st) != 0 && errno == ENOENT && !parent.empty() && access(parent.c_str(), W_OK | X_OK) == 0)
    return global;
  return local;
}

// Client and server must derive the same path, so the name is lower-cased before it is encoded:
// "Orders" and "ORDERS" share one socket. The directory's liveness check appends ".lock" to this
// same path.
std::string zvSharedMemoryRendezvousPath(const std::string& aFolder, uint16_t aPort, const TzvString& aServerName) {
  TzvString level = zvPathEncode(zvtmLowerName(aServerName));
  // A name of dots only, or "/", must not climb or split: everything that is not a letter or digit is escaped.
  TzvString escaped;
  for (char16_t c : level) {
    if (c == u'.' || c == u'/') {
      static const char16_t hex[] = u"0123456789ABCDEF";
      escaped += u'%';
      // The two nibbles become two hex digits: '.' is 0x2E and gives "%2E", '/' is 0x2F and gives
      // "%2F".
      escaped += hex[(c >> 4) & 15];
      escaped += hex[c & 15];
    } else {
      escaped += c;
    }
  }
  return aFolder + "/shm/zvSharedMemoryTransport_" + std::to_string(aPort) + "_" + zvStringToUtf8(escaped);
}

std::string zvSharedMemoryDictionaryPath(const std::string& aFolder, uint16_t aPort, const char* aSuffix) {
  return aFolder + "/shm/TzvSharedMemoryDictionary_" + std::to_string(aPort) + "_" + aSuffix;
}

// ---- channel ends ---------------------------------------------------------------------------------------------------

TzvSharedMemoryBase::~TzvSharedMemoryBase() {
  // Has to come before the closes below: it tells the peer even when Disconnect was not called on
  // this end.
  if (smDisconnectOnDestroy && smEventDisconnected >= 0) zvplSignalEventFd(smEventDisconnected);
  zvplUnmapSharedBuffer(smSharedMemoryView);
  smSharedMemoryView = nullptr;
  zvtmCloseFd(smSharedMemoryHandle);
  zvtmCloseFd(smEventWriterReady);
  zvtmCloseFd(smEventReaderReady);
  zvtmCloseFd(smEventDisconnected);
  zvtmCloseFd(smLinkedSocket);
}

void TzvSharedMemoryBase::RaiseDisconnected() {
  throw EzvSharedMemoryDisconnected(TzvString(zvtmDisconnectedText));
}

// Looks at this end's flag only. A disconnect by the peer is noticed in WaitReady or Disconnected,
// which then set the flag.
void TzvSharedMemoryBase::CheckConnected() {
  if (smDisconnected.load()) RaiseDisconnected();
}

// Hands the buffer to the other end by signalling smUnlockEvent, which is ReaderReady for the
// reading end and WriterReady for the writing end. A repeated call does nothing, so one hand-over
// gives one signal; Read relies on this when the fill was already handed back.
void TzvSharedMemoryBase::Unlock() {
  CheckConnected();
  if (smUnlocked) return;
  // The peer may touch the buffer from this signal on, so this end's last access must lie before
  // it.
  zvplSignalEventFd(smUnlockEvent);
  smUnlocked = true;
}

// Keeps a duplicate, so the caller stays the owner of its socket and may close it. The first link
// wins and a negative socket is ignored. The link lets this end notice a peer that ended without
// signalling the disconnect event.
void TzvSharedMemoryBase::LinkWith(int aSocket) {
  if (smLinkedSocket >= 0 || aSocket < 0) return;
  smLinkedSocket = fcntl(aSocket, F_DUPFD_CLOEXEC, 0);
  if (smLinkedSocket < 0) zvtmRaiseOS(u"TzvSharedMemoryBase", errno);
}

void TzvSharedMemoryBase::Disconnect() noexcept {
  int32_t expected = 0;
  // Only the first caller gets past the exchange, so threads that disconnect at the same time
  // signal the event once.
  if (!smDisconnecting.compare_exchange_strong(expected, 1)) return;
  // The event wakes this end's waiter and the peer's; the descriptors stay open until the end is destroyed.
  if (smEventDisconnected >= 0) zvplSignalEventFd(smEventDisconnected);
  smDisconnected.store(true);
}

// Asks without waiting, and turns a disconnect seen from the peer into one of this end. The event
// is polled but not consumed, so it stays readable for the waiters on both ends.
bool TzvSharedMemoryBase::Disconnected() {
  if (!smDisconnected.load()) {
    pollfd p[2] = {{smEventDisconnected, POLLIN, 0}, {smLinkedSocket, POLLRDHUP, 0}};
    // Without a linked socket only the first entry is polled; the second keeps its zero revents,
    // so the test below can still read it.
    const int n = poll(p, smLinkedSocket >= 0 ? 2 : 1, 0);
    if (smEventDisconnected < 0 || (n > 0 && ((p[0].revents & (POLLIN | POLLERR | POLLNVAL)) != 0 ||
                                              (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)))
      Disconnect();
  }
  return smDisconnected.load();
}

// Returns true after taking one hand-over and false when the time is up, and throws on a
// disconnect. A negative timeout waits without limit; 0 looks once.
bool TzvSharedMemoryBase::WaitReady(int aReady, int aTimeoutMs, bool aUseNetIdle) {
  CheckConnected();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs < 0 ? 0 : aTimeoutMs);
  for (;;) {
    TzvNetIdleEvent idle;
    uint32_t interval = 0, mask = 0;
    // Asked again in each round, so a handler set or removed during the wait takes effect at the
    // next one.
    const bool idleWait = aUseNetIdle && TzvBasePooledTransport::GetNetIdle(idle, interval, mask);
    int timeout = -1;
    if (idleWait) timeout = interval > uint32_t(INT_MAX) ? -1 : int(interval);
    if (aTimeoutMs >= 0) {
      // Measured against the fixed deadline, so interrupted polls and idle rounds do not lengthen
      // the wait.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      const int limit = left <= 0 ? 0 : int(std::min<int64_t>(left, INT_MAX));
      // A negative timeout means no limit yet and must be replaced, since the minimum of -1 and
      // the limit would wait forever. With an idle interval of 250 and 100 ms left, the poll gets
      // 100.
      timeout = timeout < 0 ? limit : std::min(timeout, limit);
    }
    pollfd p[3] = {{smEventDisconnected, POLLIN, 0}, {aReady, POLLIN, 0}, {smLinkedSocket, POLLRDHUP, 0}};
    const int count = smLinkedSocket >= 0 ? 3 : 2;
    const int n = poll(p, nfds_t(count), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      Disconnect();
      RaiseDisconnected();
    }
    // The disconnect and the peer's end win over the ready event.
    if ((p[0].revents & (POLLIN | POLLERR | POLLNVAL)) != 0 ||
        (count == 3 && (p[2].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) || smDisconnected.load()) {
      Disconnect();
      RaiseDisconnected();
    }
    if ((p[1].revents & POLLIN) != 0) {
      // Polling does not reserve the signal: another waiter can take it first, and only a
      // successful consume gives this end the buffer.
      if (zvplConsumeEventFd(aReady)) return true;
      continue; // taken meanwhile: wait on
    }
    // A broken ready descriptor can bring no further hand-over, so the channel is ended instead of
    // polled in a tight loop.
    if ((p[1].revents & (POLLERR | POLLNVAL)) != 0) {
      Disconnect();
      RaiseDisconnected();
    }
    if (n == 0) {
      // The clock decides, not the poll result: the poll may have ended at the idle interval, or
      // early because the remaining time was cut to whole milliseconds.
      if (aTimeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
      if (idleWait) idle(this, TzvplEventHandle{});
    }
  }
}

TzvSharedMemoryServer::TzvSharedMemoryServer() {
  smSharedMemoryHandle = zvplCreateSharedBuffer();
  if (smSharedMemoryHandle >= 0) smSharedMemoryView = zvplMapSharedBuffer(smSharedMemoryHandle);
  // Each step runs only if the one before succeeded, so a negative smEventDisconnected at the end
  // stands for a failure anywhere in the chain.
  if (smSharedMemoryView != nullptr) smEventWriterReady = zvplCreateEventFd();
  if (smEventWriterReady >= 0) smEventReaderReady = zvplCreateEventFd();
  if (smEventReaderReady >= 0) smEventDisconnected = zvplCreateEventFd();
  if (smEventDisconnected < 0) {
    // Saved before the cleanup, whose calls may change errno.
    const int error = errno;
    zvplUnmapSharedBuffer(smSharedMemoryView);
    smSharedMemoryView = nullptr;
    zvtmCloseFd(smSharedMemoryHandle);
    zvtmCloseFd(smEventWriterReady);
    zvtmCloseFd(smEventReaderReady);
    zvtmRaiseOS(u"TzvSharedMemoryServer", error);
  }
  // This end reads, so its Unlock signals the event that the client's Write waits for.
  smUnlockEvent = smEventReaderReady;
  smDisconnectOnDestroy = true;
  // The reader starts by handing the empty buffer to the writer.
  smUnlocked = false;
  // smUnlocked has to be false at this point, or Unlock would return without signalling and the
  // client's first Write would find no buffer handed over.
  Unlock();
}

TzvSharedMemoryServer::~TzvSharedMemoryServer() {
  zvtmCloseFd(smWaitSet);
}

// The descriptors stay owned by this object, so the numbers are valid only while it lives.
TzvSharedMemoryHandles TzvSharedMemoryServer::Handles() const noexcept {
  return TzvSharedMemoryHandles{smSharedMemoryHandle, smEventWriterReady, smEventReaderReady, smEventDisconnected};
}

// The returned fill may be used until the next Read or Unlock; after that the writer may overwrite
// it. A null result means a timeout that left the channel usable, and a later Read simply goes on
// waiting.
const uint8_t* TzvSharedMemoryServer::Read(bool aUseNetIdle, int aTimeoutMs, bool aDisconnectOnTimeout) {
  CheckConnected();
  Unlock();
  if (!WaitReady(smEventWriterReady, aTimeoutMs, aUseNetIdle)) {
    if (aDisconnectOnTimeout) {
      Disconnect();
      RaiseDisconnected();
    }
    return nullptr;
  }
  smUnlocked = false;
  return smSharedMemoryView;
}

// Gives one descriptor that becomes ready on a fill, a disconnect or the end of the linked peer.
// It is built once and kept until destruction, so a socket linked after the first call is not
// watched.
int TzvSharedMemoryServer::WaitSet() {
  if (smWaitSet >= 0) return smWaitSet;
  const int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) zvtmRaiseOS(u"TzvSharedMemoryServer", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  bool ok = epoll_ctl(set, EPOLL_CTL_ADD, smEventDisconnected, &ev) == 0 &&
            epoll_ctl(set, EPOLL_CTL_ADD, smEventWriterReady, &ev) == 0;
  if (ok && smLinkedSocket >= 0) {
    // Plain input is left out, so bytes arriving on the socket do not wake the waiter; epoll
    // reports hang-up and errors without being asked.
    ev.events = EPOLLRDHUP;
    ok = epoll_ctl(set, EPOLL_CTL_ADD, smLinkedSocket, &ev) == 0;
  }
  if (!ok) {
    const int error = errno;
    ::close(set);
    zvtmRaiseOS(u"TzvSharedMemoryServer", error);
  }
  smWaitSet = set;
  return smWaitSet;
}

// Takes ownership of the descriptors before checking them: if the constructor throws, the base
// destructor still runs and closes them.
TzvSharedMemoryClient::TzvSharedMemoryClient(const TzvSharedMemoryHandles& aHandles, bool aDisconnectOnDestroy) {
  smSharedMemoryHandle = aHandles.Buffer;
  smEventWriterReady = aHandles.WriterReady;
  smEventReaderReady = aHandles.ReaderReady;
  smEventDisconnected = aHandles.Disconnected;
  // This end writes, so its Unlock signals the event that the server's Read waits for.
  smUnlockEvent = smEventWriterReady;
  // Every descriptor is checked before the buffer is mapped.
  if (smSharedMemoryHandle < 0 || zvplCheckSharedBuffer(smSharedMemoryHandle) != 0 || smEventWriterReady < 0 ||
      zvplCheckEventFd(smEventWriterReady) != 0 || smEventReaderReady < 0 || zvplCheckEventFd(smEventReaderReady) != 0 ||
      smEventDisconnected < 0 || zvplCheckEventFd(smEventDisconnected) != 0 ||
      (smSharedMemoryView = zvplMapSharedBuffer(smSharedMemoryHandle)) == nullptr)
    throw EzvBaseException(zvrcLostCommunication, TzvString(u"The shared-memory channel offered is not usable"));
  smDisconnectOnDestroy = aDisconnectOnDestroy;
}

// Returns the buffer once the reader has handed it back. Each Write must be followed by Unlock; a
// second Write before that throws, as it would wait for a buffer this end holds itself.
uint8_t* TzvSharedMemoryClient::Write() {
  CheckConnected();
  if (!smUnlocked) throw EzvSharedMemoryLocked(TzvString(zvtmLockedText));
  // Capped because WaitReady takes an int, where a larger value could turn negative and mean no
  // limit. A reader that keeps the buffer longer than this loses the channel.
  if (!WaitReady(smEventReaderReady, int(std::min<uint32_t>(HandOverTimeout, INT_MAX)), false)) {
    Disconnect();
    RaiseDisconnected();
  }
  smUnlocked = false;
  return smSharedMemoryView;
}

// Sends one fill without any framing. Bytes beyond zvSharedMemorySize are not sent; longer data
// goes through zvSharedMemoryWriteMessage.
void TzvSharedMemoryClient::WriteBuffer(const void* aBuffer, uint32_t aSize) {
  uint8_t* view = Write();
  std::memcpy(view, aBuffer, std::min<uint32_t>(aSize, zvSharedMemorySize));
  Unlock();
}

// ---- fill assembly --------------------------------------------------------------------------------------------------

void TzvSharedMemoryAssembler::Reset() noexcept {
  saFailure.clear();
  saLength = 0;
  saUsed = 0;
  // Zero makes AddFill take the next fill as the first of a message. The buffer itself is kept for
  // reuse.
  saMissing = 0;
}

// Needs an accepted first fill, since it decodes the assembled copy and not the shared buffer.
TzvBaseHeader TzvSharedMemoryAssembler::Header() const noexcept {
  return zvDecodeBaseHeader(saBuffer.data(), zvBaseHeaderSize);
}

void TzvSharedMemoryAssembler::Shrink() {
  // Swaps in a new vector because resizing down would keep the memory. The assembled message is
  // lost, so this belongs after its last use.
  if (saBuffer.size() > zvSharedMemorySize) std::vector<uint8_t>(zvSharedMemorySize).swap(saBuffer);
}

// Copies one fill into the message; saMissing tells a first fill from a later one. With a fill
// size of S and a length of 2S + 10, the header must state 3 parts: the first two fills copy S
// bytes each and return arMore, the third copies 10 and returns arDone.
TzvSharedMemoryAssembler::TResult TzvSharedMemoryAssembler::AddFill(const uint8_t* aFill, bool aMultiFillAllowed,
                                                                    uint32_t aMaxLength) {
  if (saMissing == 0) {
    // The first fill: the header is read from a copy, so that the peer cannot change it between checks.
    uint8_t head[zvBaseHeaderSize];
    std::memcpy(head, aFill, zvBaseHeaderSize);
    const TzvBaseHeader h = zvDecodeBaseHeader(head, zvBaseHeaderSize);
    // Part counts 0 and 1 both mean a message that fits one fill.
    if (h.bhParts < 2) {
      // The lower bound keeps the subtraction in the body copy from wrapping; the upper one keeps
      // that copy inside the shared buffer.
      if (h.bhLength < uint32_t(zvBaseHeaderSize) || h.bhLength > zvSharedMemorySize)
        return Fail(zvFormat(u"message length %d out of range", {int64_t(h.bhLength)}));
      if (saBuffer.size() < zvSharedMemorySize) saBuffer.resize(zvSharedMemorySize);
      std::memcpy(saBuffer.data(), head, zvBaseHeaderSize);
      std::memcpy(saBuffer.data() + zvBaseHeaderSize, aFill + zvBaseHeaderSize, h.bhLength - zvBaseHeaderSize);
      saLength = saUsed = h.bhLength;
      return arDone;
    }
    if (!aMultiFillAllowed)
      return Fail(zvFormat(u"%d-byte message before registration", {int64_t(h.bhLength)}));
    // Checked before the resize, so the stated length cannot make the buffer grow past aMaxLength.
    // A message that would fit one fill may not come in parts.
    if (h.bhLength <= zvSharedMemorySize || h.bhLength > aMaxLength)
      return Fail(zvFormat(u"message length %d out of range", {int64_t(h.bhLength)}));
    // An exact match is required, so that the last expected fill also completes the length.
    if (h.bhParts != zvSharedMemoryParts(h.bhLength))
      return Fail(zvFormat(u"%d parts for a %d-byte message", {int64_t(h.bhParts), int64_t(h.bhLength)}));
    saBuffer.resize(h.bhLength);
    std::memcpy(saBuffer.data(), head, zvBaseHeaderSize);
    std::memcpy(saBuffer.data() + zvBaseHeaderSize, aFill + zvBaseHeaderSize, zvSharedMemorySize - zvBaseHeaderSize);
    saLength = h.bhLength;
    saUsed = zvSharedMemorySize;
    saMissing = h.bhParts - 1;
    return arMore;
  }
  // The last fill usually holds less than a full buffer; what lies behind the message in it is
  // ignored.
  const uint32_t take = std::min<uint32_t>(zvSharedMemorySize, saLength - saUsed);
  std::memcpy(saBuffer.data() + saUsed, aFill, take);
  saUsed += take;
  --saMissing;
  if (saMissing == 0 ? saUsed == saLength : saUsed < saLength) return saMissing == 0 ? arDone : arMore;
  return Fail(zvFormat(u"parts do not add up to the %d-byte message", {int64_t(saLength)}));
}

TzvSharedMemoryAssembler::TResult TzvSharedMemoryAssembler::Fail(const TzvString& aReason) {
  // The reason stays in the assembler until Reset; zvSharedMemoryReadMessage throws only the
  // general disconnect text.
  saFailure = aReason;
  return arFail;
}

// Leaves the whole message in aAssembler. False means that no first fill came in time, and the
// channel stays usable; a bad fill or a stall after the first one disconnects and throws.
bool zvSharedMemoryReadMessage(TzvSharedMemoryServer& aIn, TzvSharedMemoryAssembler& aAssembler, bool aUseNetIdle,
                               int aFirstTimeoutMs, bool aMultiFillAllowed, uint32_t aMaxLength) {
  aAssembler.Reset();
  const uint8_t* fill = aIn.Read(aUseNetIdle, aFirstTimeoutMs, false);
  if (fill == nullptr) return false;
  for (;;) {
    const auto r = aAssembler.AddFill(fill, aMultiFillAllowed, aMaxLength);
    if (r == TzvSharedMemoryAssembler::arDone) {
      // The message has been copied, so the writer gets the buffer back before the caller starts
      // to process it.
      aIn.Unlock();
      return true;
    }
    if (r == TzvSharedMemoryAssembler::arFail) {
      // The channel cannot be framed any more.
      aIn.Disconnect();
      throw EzvSharedMemoryDisconnected(TzvString(zvtmDisconnectedText));
    }
    // Read hands this fill back before it waits for the next; a peer that stalls mid-message is dropped.
    fill = aIn.Read(false, int(std::min<uint32_t>(aIn.HandOverTimeout, INT_MAX)), true);
  }
}

// aHead must begin with a base header, whose length and part count are filled in here. Callers
// must keep writers of one channel apart, because the fills carry no mark of the message they
// belong to.
void zvSharedMemoryWriteMessage(TzvSharedMemoryClient& aOut, std::vector<uint8_t>& aHead, const void* aBody,
                                uint32_t aBodyLen) {
  TzvBaseHeader h = zvDecodeBaseHeader(aHead.data(), zvBaseHeaderSize);
  h.bhLength = static_cast<uint32_t>(aHead.size()) + aBodyLen;
  h.bhParts = zvSharedMemoryParts(h.bhLength);
  zvEncodeBaseHeader(h, aHead.data());
  const uint64_t total = uint64_t(aHead.size()) + aBodyLen;
  const uint8_t* body = static_cast<const uint8_t*>(aBody);
  uint64_t offset = 0;
  do {
    uint8_t* view = aOut.Write();
    const uint64_t end = std::min<uint64_t>(offset + zvSharedMemorySize, total);
    uint64_t at = offset;
    // Head and body are laid end to end over the fills. With a fill size of S, a 100-byte head and
    // a body of S bytes, the first fill takes the head and S - 100 body bytes, and the second
    // takes the last 100 from body index S - 100.
    if (at < aHead.size()) {
      const uint64_t headEnd = std::min<uint64_t>(end, aHead.size());
      std::memcpy(view, aHead.data() + at, size_t(headEnd - at));
      at = headEnd;
    }
    if (at < end) std::memcpy(view + (at - offset), body + (at - aHead.size()), size_t(end - at));
    // Hands over this fill; the Write of the next round waits until the reader has returned it.
    aOut.Unlock();
    offset = end;
  } while (offset < total);
}

// ---- the descriptor exchange ----------------------------------------------------------------------------------------

int zvSharedMemorySendHandles(int aSocket, uint32_t aKind, const TzvSharedMemoryHandles& aHandles) {
  uint8_t record[zvtmRecordSize];
  std::memcpy(record, zvtmRecordMagic, 4);
  zvWriteUInt32LE(record + 4, aKind);
  // The order is part of the exchange: the receiver checks and assigns the descriptors by
  // position.
  const int fds[4] = {aHandles.Buffer, aHandles.WriterReady, aHandles.ReaderReady, aHandles.Disconnected};
  return zvplSendDescriptors(aSocket, record, sizeof record, fds, 4);
}

// On success the caller owns the four descriptors. On failure aHandles stays at its default and
// the result is an error code.
int zvSharedMemoryReceiveHandles(int aSocket, uint32_t aKind, int aTimeoutMs, TzvSharedMemoryHandles& aHandles) {
  aHandles = TzvSharedMemoryHandles{};
  // One byte larger than the record, so that a longer one shows up with a length of 9 instead of
  // being cut to 8 and accepted.
  uint8_t record[zvtmRecordSize + 1] = {};
  size_t len = 0;
  std::vector<int> fds;
  const int rc = zvplReceiveDescriptors(aSocket, record, sizeof record, len, fds, aTimeoutMs);
  if (rc != 0) return rc == EBADMSG ? EPROTO : rc;
  // Exactly the record and four descriptors of the right kinds; nothing is mapped here.
  if (len != zvtmRecordSize || std::memcmp(record, zvtmRecordMagic, 4) != 0 || zvReadUInt32LE(record + 4) != aKind ||
      fds.size() != 4 || zvplCheckSharedBuffer(fds[0]) != 0 || zvplCheckEventFd(fds[1]) != 0 ||
      zvplCheckEventFd(fds[2]) != 0 || zvplCheckEventFd(fds[3]) != 0) {
    // The received descriptors are already open in this process and would leak on refusal.
    zvplCloseDescriptors(fds);
    return EPROTO;
  }
  aHandles = TzvSharedMemoryHandles{fds[0], fds[1], fds[2], fds[3]};
  return 0;
}
