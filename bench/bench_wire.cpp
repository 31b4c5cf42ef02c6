// The completion queue of the message layer beside peers built from std primitives and blocking threads:
//   - post and take of one completion (peer: std::mutex + std::condition_variable + std::deque), by one thread and by
//     several threads that each post and take;
//   - an echo over an AF_UNIX socket pair: the echo side reads through the queue (a receive armed per message, the
//     reactor reads, a taker writes the bytes back), the peer echo side is a thread blocked in recv.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/zvplCompletionQueue.h"
#include "zvBenchPeers.h"

namespace {

TzvplCompletionQueue& zvWireBenchQueue() {
  static TzvplCompletionQueue* queue = new TzvplCompletionQueue();
  return *queue;
}

void BM_CompletionQueuePostTake(benchmark::State& state) {
  TzvplCompletionQueue& q = zvWireBenchQueue();
  TzvplCompletion c;
  for (auto _ : state) {
    q.Post(5, 1, 0, nullptr);
    benchmark::DoNotOptimize(q.Take(c, 0xFFFFFFFFu));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompletionQueuePostTake)->Threads(1)->Threads(4)->UseRealTime();

struct TzvWireBenchPeerQueue {
  std::mutex lock;
  std::condition_variable cond;
  std::deque<TzvplCompletion> items;
};

TzvWireBenchPeerQueue& zvWireBenchPeer() {
  static TzvWireBenchPeerQueue* queue = new TzvWireBenchPeerQueue();
  return *queue;
}

void BM_PeerMutexCondDequePostTake(benchmark::State& state) {
  TzvWireBenchPeerQueue& q = zvWireBenchPeer();
  TzvplCompletion c;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> guard(q.lock);
      q.items.push_back(TzvplCompletion{5, 1, 0, nullptr});
    }
    q.cond.notify_one();
    std::unique_lock<std::mutex> guard(q.lock);
    q.cond.wait(guard, [&] { return !q.items.empty(); });
    c = q.items.front();
    q.items.pop_front();
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerMutexCondDequePostTake)->Threads(1)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_CompletionQueuePostTake, BM_PeerMutexCondDequePostTake);

constexpr size_t zvWireBenchMessage = 64;

bool zvWireBenchReadAll(int aFd, char* aBuf, size_t aLen) {
  while (aLen > 0) {
    ssize_t n = recv(aFd, aBuf, aLen, 0);
    if (n <= 0) return false;
    aBuf += n;
    aLen -= static_cast<size_t>(n);
  }
  return true;
}

void BM_CompletionQueueSocketEcho(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  TzvplCompletionQueue q;
  char echoBuf[zvWireBenchMessage * 4];
  q.Register(fds[1], 7);
  q.Receive(fds[1], echoBuf, sizeof echoBuf);
  std::thread echo([&] {
    TzvplCompletion c;
    while (q.Take(c, 0xFFFFFFFFu)) {
      if (c.cError != 0 || c.cBytes == 0) return;
      ssize_t w = send(fds[1], c.cPayload, c.cBytes, MSG_NOSIGNAL);
      (void)w;
      if (q.Receive(fds[1], echoBuf, sizeof echoBuf) != 0) return;
    }
  });
  char msg[zvWireBenchMessage] = {};
  char back[zvWireBenchMessage];
  for (auto _ : state) {
    if (send(fds[0], msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg) ||
        !zvWireBenchReadAll(fds[0], back, sizeof back)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  q.Stop();
  echo.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_CompletionQueueSocketEcho)->UseRealTime();

void BM_PeerBlockingSocketEcho(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([&] {
    char buf[zvWireBenchMessage * 4];
    for (;;) {
      ssize_t n = recv(fds[1], buf, sizeof buf, 0);
      if (n <= 0) return;
      if (send(fds[1], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  char msg[zvWireBenchMessage] = {};
  char back[zvWireBenchMessage];
  for (auto _ : state) {
    if (send(fds[0], msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg) ||
        !zvWireBenchReadAll(fds[0], back, sizeof back)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_PeerBlockingSocketEcho)->UseRealTime();
ZV_BENCH_PEER(BM_CompletionQueueSocketEcho, BM_PeerBlockingSocketEcho);

} // namespace
