#include "zvplCompletionQueue.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <system_error>

namespace {
// The epoll tag of the wake-up descriptor. A socket's tag is its registration's generation (from 1) in the upper half
// and its descriptor number in the lower, so it is never 0 and names the entry without a lookup.
constexpr uint64_t zvplCqWakeTag = 0;

uint64_t zvplCqTag(uint32_t aGeneration, int aSocket) {
  return (uint64_t(aGeneration) << 32) | uint32_t(aSocket);
}

int zvplCqTagSocket(uint64_t aTag) {
  return int(uint32_t(aTag));
}

// How many descriptor numbers the socket table covers: the hard limit of open descriptors (a process cannot hold a
// number at or above it), at least 2^20 in case it is raised later, at most 2^26.
uint64_t zvplCqTableSize() {
  constexpr uint64_t least = uint64_t(1) << 20, most = uint64_t(1) << 26;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return most;
  return std::clamp<uint64_t>(limit.rlim_max, least, most);
}
} // namespace

TzvplCompletionQueue::TzvplCompletionQueue() {
  fChunkCount = uint32_t((zvplCqTableSize() + zvplCqChunkSize - 1) >> zvplCqChunkBits);
  fChunks.reset(new std::atomic<TSocketChunk*>[fChunkCount]());
  fEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (fEpoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  fWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fWake < 0) {
    int err = errno;
    close(fEpoll);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  // Edge-triggered: each write wakes one waiter, and the counter is never drained to keep it readable.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = zvplCqWakeTag;
  if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWake, &ev) != 0) {
    int err = errno;
    close(fWake);
    close(fEpoll);
    throw std::system_error(err, std::generic_category(), "epoll_ctl");
  }
}

TzvplCompletionQueue::~TzvplCompletionQueue() {
  Stop();
  for (uint32_t c = 0; c < fChunkCount; ++c) {
    TSocketChunk* chunk = fChunks[c].load(std::memory_order_acquire);
    if (chunk == nullptr) continue;
    for (uint32_t i = 0; i < zvplCqChunkSize; ++i) {
      TSocket& s = chunk->cSockets[i];
      std::lock_guard<std::mutex> entryLock(s.sLock);
      if (s.sTag != 0) epoll_ctl(fEpoll, EPOLL_CTL_DEL, int((c << zvplCqChunkBits) | i), nullptr);
      s.sTag = 0;
    }
    delete chunk;
  }
  close(fWake);
  close(fEpoll);
}

void TzvplCompletionQueue::WakeOne() {
  uint64_t one = 1;
  ssize_t w = write(fWake, &one, sizeof(one));
  if (w < 0 && errno == EAGAIN) {
    // The counter is full (never in practice): empty it; the write after that is a new edge.
    uint64_t count;
    ssize_t r = read(fWake, &count, sizeof count);
    (void)r;
    w = write(fWake, &one, sizeof(one));
  }
  (void)w;
}

void TzvplCompletionQueue::PushLocked(const TzvplCompletion& aCompletion) {
  fQueue.push_back(aCompletion);
  fQueued.store(fQueue.size());
  if (fWaiters.load() > 0) WakeOne();
}

void TzvplCompletionQueue::Push(const TzvplCompletion& aCompletion) {
  std::lock_guard<std::mutex> lock(fQueueLock);
  if (fStopped) return;
  PushLocked(aCompletion);
}

bool TzvplCompletionQueue::Post(uintptr_t aKey, uint32_t aBytes, int32_t aError, void* aPayload) {
  std::lock_guard<std::mutex> lock(fQueueLock);
  if (fStopped) return false;
  PushLocked(TzvplCompletion{aKey, aBytes, aError, aPayload});
  return true;
}

TzvplCompletionQueue::TSocket* TzvplCompletionQueue::Find(int aSocket) const noexcept {
  const uint32_t chunk = uint32_t(aSocket) >> zvplCqChunkBits;
  if (aSocket < 0 || chunk >= fChunkCount) return nullptr;
  TSocketChunk* c = fChunks[chunk].load(std::memory_order_acquire);
  return c != nullptr ? &c->cSockets[uint32_t(aSocket) & (zvplCqChunkSize - 1)] : nullptr;
}

TzvplCompletionQueue::TSocket* TzvplCompletionQueue::FindOrMake(int aSocket, int32_t& aError) {
  if (aSocket < 0) {
    aError = EBADF;
    return nullptr;
  }
  const uint32_t chunk = uint32_t(aSocket) >> zvplCqChunkBits;
  if (chunk >= fChunkCount) {
    aError = EMFILE;
    return nullptr;
  }
  if (TSocket* s = Find(aSocket)) return s;
  std::lock_guard<std::mutex> lock(fChunkLock);
  if (fChunks[chunk].load(std::memory_order_relaxed) == nullptr) {
    auto* made = new (std::nothrow) TSocketChunk();
    if (made == nullptr) {
      aError = ENOMEM;
      return nullptr;
    }
    fChunks[chunk].store(made, std::memory_order_release);
  }
  return Find(aSocket);
}

int32_t TzvplCompletionQueue::Register(int aSocket, uintptr_t aKey, bool aShortReadDrains) {
  if (Stopped()) return ESHUTDOWN;
  int32_t error = 0;
  TSocket* entry = FindOrMake(aSocket, error);
  if (entry == nullptr) return error;
  TSocket& s = *entry;
  std::lock_guard<std::mutex> entryLock(s.sLock);
  if (s.sTag != 0) return EEXIST;
  // A generation that comes round to 0 again is skipped: the tag must never be the wake-up descriptor's.
  uint32_t generation = s.sGeneration + 1;
  if (generation == 0) generation = 1;
  const uint64_t tag = zvplCqTag(generation, aSocket);
  epoll_event ev{};
  // EPOLLPRI: an urgent byte ends a TCP read short with bytes still behind it, so its edge must say so.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLET;
  ev.data.u64 = tag;
  if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, aSocket, &ev) != 0) return errno;
  s.sGeneration = generation;
  s.Reset(tag, aKey, aShortReadDrains);
  return 0;
}

bool TzvplCompletionQueue::ReadNow(int aSocket, TSocket& aEntry, TzvplCompletion& aCompletion) {
  // This read (or look) takes whatever the edges so far announced; only ReadReady may judge a read to have emptied
  // the socket.
  aEntry.sEdge = false;
  aEntry.sDrained = false;
  if (aEntry.sBuffer == nullptr && aEntry.sSize == 0) {
    // A readiness watch: nothing is read, the owner reads (or consumes) the descriptor itself.
    pollfd p{aSocket, POLLIN, 0};
    int n;
    do
      n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) return false;
    aCompletion = TzvplCompletion{aEntry.sKey, 0, n < 0 ? (errno != 0 ? errno : EIO) : 0, nullptr};
    aEntry.sPending = false;
    return true;
  }
  ssize_t got;
  do
    got = recv(aSocket, aEntry.sBuffer, aEntry.sSize, MSG_DONTWAIT);
  while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  aCompletion = TzvplCompletion{aEntry.sKey, 0, 0, aEntry.sBuffer};
  if (got < 0)
    aCompletion.cError = errno != 0 ? errno : EIO;
  else
    aCompletion.cBytes = static_cast<uint32_t>(got);
  aEntry.sPending = false;
  return true;
}

int32_t TzvplCompletionQueue::Receive(int aSocket, void* aBuffer, uint32_t aSize) {
  TzvplCompletion c;
  bool done = false;
  const int32_t rc = Receive(aSocket, aBuffer, aSize, c, done);
  if (done) Push(c);
  return rc;
}

int32_t TzvplCompletionQueue::Receive(int aSocket, void* aBuffer, uint32_t aSize, TzvplCompletion& aAtOnce,
                                      bool& aDone) {
  aDone = false;
  if (Stopped()) return ESHUTDOWN;
  TSocket* entry = Find(aSocket);
  if (entry == nullptr) return ENOENT;
  TSocket& s = *entry;
  std::lock_guard<std::mutex> entryLock(s.sLock);
  if (s.sTag == 0) return ENOENT;
  if (s.sPending) return EBUSY;
  s.sPending = true;
  s.sBuffer = aBuffer;
  s.sSize = aSize;
  // Bytes that came before the read was armed raised no edge that anybody took: read them now. A stream socket that
  // the last read left empty, with no edge since, has nothing yet: the read would only answer EAGAIN.
  if (s.sDrained && !s.sEdge && aBuffer != nullptr) return 0;
  aDone = ReadNow(aSocket, s, aAtOnce);
  return 0;
}

bool TzvplCompletionQueue::UnregisterLocked(int aSocket, TSocket& aEntry) {
  if (aEntry.sTag == 0) return false;
  epoll_ctl(fEpoll, EPOLL_CTL_DEL, aSocket, nullptr);
  if (aEntry.sPending) Push(TzvplCompletion{aEntry.sKey, 0, ECANCELED, aEntry.sBuffer});
  aEntry.Reset(0, 0, false);
  return true;
}

bool TzvplCompletionQueue::Unregister(int aSocket) {
  TSocket* entry = Find(aSocket);
  if (entry == nullptr) return false;
  std::lock_guard<std::mutex> entryLock(entry->sLock);
  return UnregisterLocked(aSocket, *entry);
}

bool TzvplCompletionQueue::CloseSocket(int aSocket) {
  TSocket* entry = Find(aSocket);
  if (entry == nullptr) {
    close(aSocket);
    return false;
  }
  std::lock_guard<std::mutex> entryLock(entry->sLock);
  const bool found = UnregisterLocked(aSocket, *entry);
  // Closed under the entry's lock: the descriptor number cannot be reused and registered in between.
  close(aSocket);
  return found;
}

bool TzvplCompletionQueue::TakeQueued(TzvplCompletion& aCompletion, bool& aTaken) {
  std::lock_guard<std::mutex> lock(fQueueLock);
  aTaken = false;
  if (fStopped.load()) {
    WakeOne(); // the next waiter leaves as well
    return false;
  }
  if (!fQueue.empty()) {
    aCompletion = fQueue.front();
    fQueue.pop_front();
    fQueued.store(fQueue.size());
    // More work: hand it to a waiting taker.
    if (!fQueue.empty() && fWaiters.load() > 0) WakeOne();
    aTaken = true;
  }
  return true;
}

bool TzvplCompletionQueue::Take(TzvplCompletion& aCompletion, uint32_t aTimeOutMs) {
  using TClock = std::chrono::steady_clock;
  const bool limited = aTimeOutMs != 0xFFFFFFFFu;
  TClock::time_point deadline{};
  bool deadlineSet = false;
  for (;;) {
    fWaiters.fetch_add(1);
    if (fQueued.load() != 0 || fStopped.load()) {
      fWaiters.fetch_sub(1);
      bool taken;
      if (!TakeQueued(aCompletion, taken)) return false;
      if (taken) return true;
      continue; // another taker was quicker
    }
    int remaining = -1;
    if (limited) {
      // The clock is read only once a wait is needed (the common take finds an item at once), and once a wait.
      const TClock::time_point now = TClock::now();
      if (!deadlineSet) {
        deadline = now + std::chrono::milliseconds(aTimeOutMs);
        deadlineSet = true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      remaining = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    epoll_event ev{};
    const int n = epoll_wait(fEpoll, &ev, 1, remaining);
    TzvplCompletion got;
    const bool have = n == 1 && ev.data.u64 != zvplCqWakeTag && ReadReady(ev.data.u64, ev.events, got);
    fWaiters.fetch_sub(1);
    if (have) {
      if (fQueued.load() == 0 && !fStopped.load()) {
        aCompletion = got;
        return true;
      }
      std::lock_guard<std::mutex> lock(fQueueLock);
      if (fStopped.load()) {
        WakeOne();
        return false;
      }
      // Posted items came first: this one goes behind them.
      fQueue.push_back(got);
      aCompletion = fQueue.front();
      fQueue.pop_front();
      fQueued.store(fQueue.size());
      if (!fQueue.empty() && fWaiters.load() > 0) WakeOne();
      return true;
    }
    // Woken, an edge that brought nothing to read, or the time is up: another look at the list (above), unless the
    // time is up and there is nothing.
    if (n == 0 && remaining == 0 && fQueued.load() == 0 && !fStopped.load()) return false;
  }
}

void TzvplCompletionQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(fQueueLock);
    if (fStopped.load()) return;
    fStopped.store(true);
  }
  WakeOne(); // every taker that leaves wakes the next
}

bool TzvplCompletionQueue::Stopped() const {
  return fStopped.load();
}

size_t TzvplCompletionQueue::Count() const {
  std::lock_guard<std::mutex> lock(fQueueLock);
  return fQueue.size();
}

int32_t TzvplCompletionQueue::Waiters() const {
  return fWaiters.load();
}

bool TzvplCompletionQueue::ReadReady(uint64_t aTag, uint32_t aEvents, TzvplCompletion& aCompletion) {
  const int socket = zvplCqTagSocket(aTag);
  TSocket* entry = Find(socket);
  if (entry == nullptr) return false;
  TSocket& s = *entry;
  std::lock_guard<std::mutex> entryLock(s.sLock);
  if (s.sTag != aTag) return false; // unregistered meanwhile (and its number perhaps registered again)
  // No read pending: the bytes wait for the next Receive, which reads them at once. Nothing there yet (another
  // taker read them): the next edge comes with the next bytes.
  if (!s.sPending) {
    s.sEdge = true;
    return false;
  }
  const uint32_t asked = s.sSize;
  const bool done = ReadNow(socket, s, aCompletion);
  // Bytes that come after this read raise a new edge; a short read whose edge reported no hang-up, error or urgent
  // byte left nothing behind.
  if (done && s.sShortReadDrains && s.sBuffer != nullptr && aCompletion.cError == 0 && aCompletion.cBytes != 0 &&
      aCompletion.cBytes < asked && (aEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) == 0)
    s.sDrained = true;
  return done;
}
