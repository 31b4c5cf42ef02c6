#include "zvplCompletionQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace {
// The epoll tag of the wake-up descriptor; socket tags start at 1.
constexpr uint64_t zvplCqWakeTag = 0;
} // namespace

TzvplCompletionQueue::TzvplCompletionQueue() {
  fEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (fEpoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  fWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fWake < 0) {
    int err = errno;
    close(fEpoll);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = zvplCqWakeTag;
  if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWake, &ev) != 0) {
    int err = errno;
    close(fWake);
    close(fEpoll);
    throw std::system_error(err, std::generic_category(), "epoll_ctl");
  }
  fReactor = std::thread([this] { ReactorLoop(); });
}

TzvplCompletionQueue::~TzvplCompletionQueue() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(fSocketLock);
    for (auto& s : fSockets)
      epoll_ctl(fEpoll, EPOLL_CTL_DEL, s.first, nullptr);
    fSockets.clear();
    fTags.clear();
  }
  close(fWake);
  close(fEpoll);
}

void TzvplCompletionQueue::PushLocked(const TzvplCompletion& aCompletion) {
  fQueue.push_back(aCompletion);
  if (fWaiters > 0) fQueueCond.notify_one();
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

int32_t TzvplCompletionQueue::Register(int aSocket, uintptr_t aKey) {
  std::lock_guard<std::mutex> lock(fSocketLock);
  if (Stopped()) return ESHUTDOWN;
  if (fSockets.count(aSocket) != 0) return EEXIST;
  const uint64_t tag = fNextTag++;
  epoll_event ev{};
  ev.events = 0; // armed by Receive
  ev.data.u64 = tag;
  if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, aSocket, &ev) != 0) return errno;
  fSockets.emplace(aSocket, TSocket{aKey, tag});
  fTags.emplace(tag, aSocket);
  return 0;
}

int32_t TzvplCompletionQueue::Receive(int aSocket, void* aBuffer, uint32_t aSize) {
  std::lock_guard<std::mutex> lock(fSocketLock);
  if (Stopped()) return ESHUTDOWN;
  auto it = fSockets.find(aSocket);
  if (it == fSockets.end()) return ENOENT;
  TSocket& s = it->second;
  if (s.sPending) return EBUSY;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = s.sTag;
  s.sPending = true;
  s.sBuffer = aBuffer;
  s.sSize = aSize;
  if (epoll_ctl(fEpoll, EPOLL_CTL_MOD, aSocket, &ev) != 0) {
    s.sPending = false;
    return errno;
  }
  return 0;
}

bool TzvplCompletionQueue::UnregisterLocked(int aSocket) {
  auto it = fSockets.find(aSocket);
  if (it == fSockets.end()) return false;
  epoll_ctl(fEpoll, EPOLL_CTL_DEL, aSocket, nullptr);
  if (it->second.sPending) Push(TzvplCompletion{it->second.sKey, 0, ECANCELED, it->second.sBuffer});
  fTags.erase(it->second.sTag);
  fSockets.erase(it);
  return true;
}

bool TzvplCompletionQueue::Unregister(int aSocket) {
  std::lock_guard<std::mutex> lock(fSocketLock);
  return UnregisterLocked(aSocket);
}

bool TzvplCompletionQueue::CloseSocket(int aSocket) {
  bool found;
  {
    std::lock_guard<std::mutex> lock(fSocketLock);
    found = UnregisterLocked(aSocket);
    // Closed under the lock: the descriptor number cannot be reused and registered in between.
    close(aSocket);
  }
  return found;
}

bool TzvplCompletionQueue::Take(TzvplCompletion& aCompletion, uint32_t aTimeOutMs) {
  std::unique_lock<std::mutex> lock(fQueueLock);
  auto ready = [this] { return fStopped || !fQueue.empty(); };
  if (!ready()) {
    ++fWaiters;
    if (aTimeOutMs == 0xFFFFFFFFu)
      fQueueCond.wait(lock, ready);
    else
      fQueueCond.wait_for(lock, std::chrono::milliseconds(aTimeOutMs), ready);
    --fWaiters;
  }
  if (fStopped || fQueue.empty()) return false;
  aCompletion = fQueue.front();
  fQueue.pop_front();
  return true;
}

void TzvplCompletionQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(fQueueLock);
    if (fStopped) return;
    fStopped = true;
    fQueueCond.notify_all();
  }
  uint64_t one = 1;
  ssize_t w = write(fWake, &one, sizeof(one));
  (void)w;
  if (fReactor.joinable() && fReactor.get_id() != std::this_thread::get_id()) fReactor.join();
}

bool TzvplCompletionQueue::Stopped() const {
  std::lock_guard<std::mutex> lock(fQueueLock);
  return fStopped;
}

size_t TzvplCompletionQueue::Count() const {
  std::lock_guard<std::mutex> lock(fQueueLock);
  return fQueue.size();
}

int32_t TzvplCompletionQueue::Waiters() const {
  std::lock_guard<std::mutex> lock(fQueueLock);
  return fWaiters;
}

void TzvplCompletionQueue::ReactorLoop() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(fEpoll, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == zvplCqWakeTag) return;
      std::lock_guard<std::mutex> lock(fSocketLock);
      auto t = fTags.find(tag);
      if (t == fTags.end()) continue; // unregistered meanwhile
      auto it = fSockets.find(t->second);
      if (it == fSockets.end() || !it->second.sPending) continue;
      TSocket& s = it->second;
      ssize_t got = recv(t->second, s.sBuffer, s.sSize, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // Spurious wake-up: arm again.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = s.sTag;
        if (epoll_ctl(fEpoll, EPOLL_CTL_MOD, t->second, &ev) == 0) continue;
        got = -1;
      }
      TzvplCompletion c{s.sKey, 0, 0, s.sBuffer};
      if (got < 0)
        c.cError = errno != 0 ? errno : EIO;
      else
        c.cBytes = static_cast<uint32_t>(got);
      s.sPending = false;
      Push(c);
    }
  }
}
