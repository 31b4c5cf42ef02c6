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

void TzvplCompletionQueue::WakePoller() {
  uint64_t one = 1;
  ssize_t w = write(fWake, &one, sizeof(one));
  (void)w;
}

void TzvplCompletionQueue::PushLocked(const TzvplCompletion& aCompletion, bool aFromPoller) {
  fQueue.push_back(aCompletion);
  if (fWaiters > 0) fQueueCond.notify_one();
  // The poller is woken as well: a notified waiter may not have left its wait yet when the next item comes, and
  // an item no waiter takes must not sit behind a poller that waits without limit.
  if (fPolling && !aFromPoller) WakePoller();
}

void TzvplCompletionQueue::Push(const TzvplCompletion& aCompletion, bool aFromPoller) {
  std::lock_guard<std::mutex> lock(fQueueLock);
  if (fStopped) return;
  PushLocked(aCompletion, aFromPoller);
}

bool TzvplCompletionQueue::Post(uintptr_t aKey, uint32_t aBytes, int32_t aError, void* aPayload) {
  std::lock_guard<std::mutex> lock(fQueueLock);
  if (fStopped) return false;
  PushLocked(TzvplCompletion{aKey, aBytes, aError, aPayload}, false);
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
  if (it->second.sPending) Push(TzvplCompletion{it->second.sKey, 0, ECANCELED, it->second.sBuffer}, false);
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
  using TClock = std::chrono::steady_clock;
  const bool limited = aTimeOutMs != 0xFFFFFFFFu;
  TClock::time_point deadline{};
  bool deadlineSet = false;
  std::unique_lock<std::mutex> lock(fQueueLock);
  for (;;) {
    if (fStopped) return false;
    if (!fQueue.empty()) {
      aCompletion = fQueue.front();
      fQueue.pop_front();
      // More work: hand it to a waiting taker, or to the poller.
      if (!fQueue.empty()) {
        if (fWaiters > 0)
          fQueueCond.notify_one();
        else if (fPolling)
          WakePoller();
      }
      return true;
    }
    int remaining = -1;
    if (limited) {
      // The clock is read only once a wait is needed: the common take finds an item at once.
      if (!deadlineSet) {
        deadline = TClock::now() + std::chrono::milliseconds(aTimeOutMs);
        deadlineSet = true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) {
        // One last look at the sockets without waiting, unless another taker is polling them.
        if (fPolling) return false;
        remaining = 0;
      } else {
        remaining = static_cast<int>(left);
      }
    }
    if (!fPolling) {
      fPolling = true;
      lock.unlock();
      PollOnce(remaining);
      lock.lock();
      fPolling = false;
      // Another taker becomes the poller, or takes what this poll queued beyond the head.
      if (fWaiters > 0) fQueueCond.notify_one();
      if (remaining == 0 && fQueue.empty()) return false;
      continue;
    }
    ++fWaiters;
    if (limited)
      fQueueCond.wait_until(lock, deadline);
    else
      fQueueCond.wait(lock);
    --fWaiters;
  }
}

void TzvplCompletionQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(fQueueLock);
    if (fStopped) return;
    fStopped = true;
    fQueueCond.notify_all();
  }
  WakePoller(); // left signalled: a later poll returns at once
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

void TzvplCompletionQueue::PollOnce(int aTimeOutMs) {
  epoll_event events[64];
  int n = epoll_wait(fEpoll, events, 64, aTimeOutMs);
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = events[i].data.u64;
    if (tag == zvplCqWakeTag) {
      if (!Stopped()) {
        uint64_t count;
        ssize_t r = read(fWake, &count, sizeof count);
        (void)r;
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(fSocketLock);
    auto t = fTags.find(tag);
    if (t == fTags.end()) continue; // unregistered meanwhile
    auto it = fSockets.find(t->second);
    if (it == fSockets.end() || !it->second.sPending) continue;
    TSocket& s = it->second;
    ssize_t got = recv(t->second, s.sBuffer, s.sSize, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // Spurious readiness: arm again.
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
    Push(c, true); // the poller takes it itself
  }
}
