#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zvplCompletionQueue.h"

namespace {

// Generous deadline for a completion that must arrive; a missing one fails the test instead of hanging it.
constexpr uint32_t zvCqTestDeadlineMs = 10000;

struct TzvCqTestPair {
  int fds[2] = {-1, -1};
  TzvCqTestPair() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
  }
  ~TzvCqTestPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// A connected pair of TCP sockets on the loopback address: fds[0] the non-blocking end the queue reads (as a server
// connection), fds[1] the blocking peer.
struct TzvCqTestTcpPair {
  int fds[2] = {-1, -1};
  TzvCqTestTcpPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, listen(listener, 1));
    EXPECT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, connect(fds[1], reinterpret_cast<sockaddr*>(&address), sizeof address));
    fds[0] = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(fds[0], 0);
    close(listener);
    const int one = 1;
    setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TzvCqTestTcpPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// Arms a receive of aSocket and takes completions (posted ones are counted in aPosts, if given) until the socket's
// result comes; its bytes appended to aText. False when no result came within the deadline.
bool zvCqTestReceive(TzvplCompletionQueue& aQueue, int aSocket, uintptr_t aKey, std::string& aText, uint32_t& aBytes) {
  char buf[64];
  if (aQueue.Receive(aSocket, buf, sizeof buf) != 0) return false;
  TzvplCompletion c;
  if (!aQueue.Take(c, zvCqTestDeadlineMs) || c.cKey != aKey || c.cError != 0) return false;
  aBytes = c.cBytes;
  aText.append(buf, c.cBytes);
  return true;
}

// aCount threads that take completions until the queue stops (or none comes within the deadline) and hand each to
// aServe, as a server's workers do.
template <class TServe>
std::vector<std::thread> zvCqTestStartTakers(TzvplCompletionQueue& aQueue, int aCount, TServe aServe) {
  std::vector<std::thread> takers;
  for (int t = 0; t < aCount; ++t)
    takers.emplace_back([&aQueue, aServe] {
      TzvplCompletion c;
      while (aQueue.Take(c, zvCqTestDeadlineMs))
        aServe(c);
    });
  return takers;
}

} // namespace

TEST(CompletionQueue, PostsAndReceivesLeaveInOneFifo) {
  TzvplCompletionQueue q;
  TzvCqTestPair p;
  char buf[64];
  ASSERT_EQ(0, q.Register(p.fds[0], 77));
  ASSERT_EQ(0, q.Receive(p.fds[0], buf, sizeof buf));
  ASSERT_TRUE(q.Post(1, 10, 0, nullptr));
  ASSERT_EQ(5, write(p.fds[1], "hello", 5));
  // The receive completes once the reactor saw the bytes; a post made after that comes behind it.
  TzvplCompletion c;
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(1u, c.cKey);
  EXPECT_EQ(10u, c.cBytes);
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(77u, c.cKey);
  EXPECT_EQ(5u, c.cBytes);
  EXPECT_EQ(0, c.cError);
  EXPECT_EQ(static_cast<void*>(buf), c.cPayload);
  EXPECT_EQ(0, memcmp(buf, "hello", 5));
  ASSERT_TRUE(q.Post(2, 0, 0, &c));
  ASSERT_TRUE(q.Post(3, 0, 0, nullptr));
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(2u, c.cKey);
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(3u, c.cKey);
  EXPECT_FALSE(q.Take(c, 0)) << "nothing left";
}

TEST(CompletionQueue, ReceiveResultsBytesClosedPeerAndErrors) {
  TzvplCompletionQueue q;
  TzvCqTestPair p;
  char buf[4];
  ASSERT_EQ(0, q.Register(p.fds[0], 5));
  ASSERT_EQ(EEXIST, q.Register(p.fds[0], 6));
  ASSERT_EQ(ENOENT, q.Receive(p.fds[1], buf, sizeof buf)) << "not registered";
  // More bytes than the buffer: the receive takes what fits, the next one the rest.
  ASSERT_EQ(6, write(p.fds[1], "abcdef", 6));
  ASSERT_EQ(0, q.Receive(p.fds[0], buf, sizeof buf));
  TzvplCompletion c;
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(4u, c.cBytes);
  ASSERT_EQ(0, q.Receive(p.fds[0], buf, sizeof buf));
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(2u, c.cBytes);
  // Peer closed: 0 bytes, no error.
  close(p.fds[1]);
  p.fds[1] = -1;
  ASSERT_EQ(0, q.Receive(p.fds[0], buf, sizeof buf));
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(5u, c.cKey);
  EXPECT_EQ(0u, c.cBytes);
  EXPECT_EQ(0, c.cError);
}

TEST(CompletionQueue, FailedReceiveCompletesWithTheErrno) {
  TzvplCompletionQueue q;
  TzvCqTestPair p;
  char buf[8];
  ASSERT_EQ(0, q.Register(p.fds[0], 9));
  // A readable socket whose read fails: the buffer address is one the kernel refuses.
  ASSERT_EQ(1, write(p.fds[1], "x", 1));
  ASSERT_EQ(0, q.Receive(p.fds[0], reinterpret_cast<void*>(uintptr_t(8)), sizeof buf));
  TzvplCompletion c;
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(9u, c.cKey);
  EXPECT_EQ(EFAULT, c.cError);
  EXPECT_EQ(0u, c.cBytes);
}

TEST(CompletionQueue, SecondReceiveIsRefusedWhileOneIsPending) {
  TzvplCompletionQueue q;
  TzvCqTestPair p;
  char a[8], b[8];
  ASSERT_EQ(0, q.Register(p.fds[0], 1));
  ASSERT_EQ(0, q.Receive(p.fds[0], a, sizeof a));
  EXPECT_EQ(EBUSY, q.Receive(p.fds[0], b, sizeof b));
  ASSERT_EQ(1, write(p.fds[1], "z", 1));
  TzvplCompletion c;
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(static_cast<void*>(a), c.cPayload);
  EXPECT_EQ(0, q.Receive(p.fds[0], b, sizeof b)) << "armed again once the first completed";
  EXPECT_FALSE(q.Take(c, 20)) << "one pending receive, no data: nothing completes";
}

TEST(CompletionQueue, ClosingWithPendingReceiveQueuesOneErrorBeforeLaterPosts) {
  TzvplCompletionQueue q;
  TzvCqTestPair p;
  char buf[8];
  ASSERT_EQ(0, q.Register(p.fds[0], 42));
  ASSERT_EQ(0, q.Receive(p.fds[0], buf, sizeof buf));
  ASSERT_TRUE(q.CloseSocket(p.fds[0]));
  p.fds[0] = -1;
  ASSERT_TRUE(q.Post(1, 0, 0, nullptr));
  TzvplCompletion c;
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(42u, c.cKey);
  EXPECT_EQ(ECANCELED, c.cError);
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(1u, c.cKey);
  EXPECT_FALSE(q.Take(c, 20)) << "exactly one error completion";
  // Without a pending receive closing queues nothing.
  TzvCqTestPair p2;
  ASSERT_EQ(0, q.Register(p2.fds[0], 43));
  ASSERT_TRUE(q.Unregister(p2.fds[0]));
  EXPECT_FALSE(q.Unregister(p2.fds[0]));
  EXPECT_FALSE(q.Take(c, 20));
}

TEST(CompletionQueue, StopWakesEveryWaiterAndRefusesLaterWork) {
  TzvplCompletionQueue q;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      TzvplCompletion c;
      if (!q.Take(c, zvCqTestDeadlineMs * 3)) ++woken;
    });
  for (int i = 0; i < 2000 && q.Waiters() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  q.Stop();
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(4, woken.load());
  EXPECT_FALSE(q.Post(1, 0, 0, nullptr));
  TzvCqTestPair p;
  EXPECT_EQ(ESHUTDOWN, q.Register(p.fds[0], 1));
}

TEST(CompletionQueue, ManyProducersOneOrderPerProducer) {
  TzvplCompletionQueue q;
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        q.Post(uintptr_t(p), uint32_t(i), 0, nullptr);
    });
  std::vector<int> next(kProducers, 0);
  TzvplCompletion c;
  for (int n = 0; n < kProducers * kEach; ++n) {
    ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
    ASSERT_EQ(uint32_t(next[c.cKey]), c.cBytes);
    ++next[c.cKey];
  }
  for (auto& t : producers)
    t.join();
}

TEST(CompletionQueue, PostsBurstingPastTheWaitersReachTheTakerWaitingOnSockets) {
  // Takers without limit: one of them waits on the sockets, the others on the list. Every burst of posts must reach
  // them, also the items beyond the waiters already woken.
  for (int round = 0; round < 50; ++round) {
    TzvplCompletionQueue q;
    constexpr int kTakers = 3;
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i)
      takers.emplace_back([&] {
        TzvplCompletion c;
        if (q.Take(c, 0xFFFFFFFFu)) ++taken;
      });
    for (int i = 0; i < 2000 && q.Waiters() < kTakers - 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < kTakers; ++i)
      ASSERT_TRUE(q.Post(1, 0, 0, nullptr));
    for (int i = 0; i < 2000 && taken.load() < kTakers; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(kTakers, taken.load()) << "round " << round;
    q.Stop();
    for (auto& t : takers)
      t.join();
  }
}

TEST(CompletionQueue, BytesThatCameWhileNoReceiveWasArmedAreReadWhenItIsArmed) {
  TzvplCompletionQueue q;
  TzvCqTestPair p;
  char buf[16];
  ASSERT_EQ(0, q.Register(p.fds[0], 5));
  ASSERT_EQ(3, write(p.fds[1], "abc", 3));
  TzvplCompletion c;
  EXPECT_FALSE(q.Take(c, 20)) << "no receive armed: nothing completes";
  ASSERT_EQ(0, q.Receive(p.fds[0], buf, sizeof buf));
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(5u, c.cKey);
  ASSERT_EQ(3u, c.cBytes);
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
  // Again after a completed receive, and then a peer that closes while nothing is armed.
  ASSERT_EQ(2, write(p.fds[1], "de", 2));
  EXPECT_FALSE(q.Take(c, 20));
  ASSERT_EQ(0, q.Receive(p.fds[0], buf, sizeof buf));
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  ASSERT_EQ(2u, c.cBytes);
  EXPECT_EQ(0, memcmp(buf, "de", 2));
  close(p.fds[1]);
  p.fds[1] = -1;
  EXPECT_FALSE(q.Take(c, 20));
  ASSERT_EQ(0, q.Receive(p.fds[0], buf, sizeof buf));
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(0u, c.cBytes) << "the closed peer";
  EXPECT_EQ(0, c.cError);
}

// A descriptor number closed while its registration had a receive pending (and its last read had emptied the
// stream) and then taken by a new socket: the new registration starts clean. Its first receive is not refused as a
// second one, reads the bytes that came before it was armed, and completes under the new key; the old registration's
// cancellation is its only completion. Numbers never registered (negative, far beyond any open descriptor) are
// answered without touching the table.
TEST(CompletionQueue, ADescriptorNumberRegisteredAgainStartsClean) {
  TzvplCompletionQueue q;
  TzvCqTestTcpPair old;
  const int number = old.fds[0];
  char buf[64];
  ASSERT_EQ(0, q.Register(number, 7, true));
  ASSERT_EQ(0, q.Receive(number, buf, sizeof buf));
  ASSERT_EQ(3, write(old.fds[1], "abc", 3));
  TzvplCompletion c;
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  ASSERT_EQ(7u, c.cKey);
  ASSERT_EQ(3u, c.cBytes);
  // Read short for an edge: the stream was emptied; this receive waits for the next edge.
  ASSERT_EQ(0, q.Receive(number, buf, sizeof buf));
  ASSERT_TRUE(q.CloseSocket(number));
  old.fds[0] = -1;
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(7u, c.cKey);
  EXPECT_EQ(ECANCELED, c.cError);
  EXPECT_EQ(ENOENT, q.Receive(number, buf, sizeof buf)) << "closed: no longer registered";

  // The same number for a new socket, with bytes waiting before it is registered.
  TzvCqTestPair fresh;
  if (fresh.fds[1] == number) std::swap(fresh.fds[0], fresh.fds[1]); // the pair's ends are alike
  if (fresh.fds[0] != number) {
    ASSERT_EQ(number, dup2(fresh.fds[0], number));
    close(fresh.fds[0]);
    fresh.fds[0] = number;
  }
  ASSERT_EQ(5, write(fresh.fds[1], "hello", 5));
  ASSERT_EQ(0, q.Register(number, 8, true));
  EXPECT_EQ(EEXIST, q.Register(number, 9, true));
  char again[64];
  ASSERT_EQ(0, q.Receive(number, again, sizeof again));
  ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
  EXPECT_EQ(8u, c.cKey);
  EXPECT_EQ(0, c.cError);
  ASSERT_EQ(5u, c.cBytes);
  EXPECT_EQ(0, memcmp(again, "hello", 5));
  EXPECT_EQ(again, c.cPayload);
  EXPECT_FALSE(q.Take(c, 20)) << "nothing else completes";
  ASSERT_TRUE(q.Unregister(number));

  for (const int outside : {-1, 1 << 30}) {
    EXPECT_EQ(ENOENT, q.Receive(outside, buf, sizeof buf)) << outside;
    EXPECT_FALSE(q.Unregister(outside)) << outside;
  }
  EXPECT_EQ(EBADF, q.Register(-1, 1));
}

// Connections come and go while others are served, so descriptor numbers are taken again at once by new
// registrations, as a server's connections are: every request is answered on its own connection, no data completes
// for a connection after its socket was closed, and a closed connection's pending receive is cancelled at most once.
TEST(CompletionQueue, ConnectionsComingAndGoingOnReusedNumbersAreEachServed) {
  constexpr int kClients = 4, kTakers = 3, kRounds = 150;
  TzvplCompletionQueue q;
  struct TConnection {
    std::mutex lock; // the socket's owner: the client closes under it, a taker answers and re-arms under it
    int fds[2] = {-1, -1};
    bool closed = false;
    int cancelled = 0;
    char buf[64];
  };
  std::mutex connectionsLock;
  std::vector<std::unique_ptr<TConnection>> connections; // by key; kept to the end for late completions
  auto connection = [&](uintptr_t aKey) -> TConnection* {
    std::lock_guard<std::mutex> lock(connectionsLock);
    return aKey < connections.size() ? connections[aKey].get() : nullptr;
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> takers = zvCqTestStartTakers(q, kTakers, [&](const TzvplCompletion& c) {
    TConnection* s = connection(c.cKey);
    if (s == nullptr) {
      ++failures;
      return;
    }
    std::lock_guard<std::mutex> lock(s->lock);
    if (c.cError == ECANCELED) {
      if (++s->cancelled > 1 || !s->closed) ++failures;
      return;
    }
    if (s->closed || c.cError != 0 || c.cBytes == 0 || c.cPayload != s->buf) {
      ++failures;
      return;
    }
    if (send(s->fds[0], s->buf, c.cBytes, MSG_NOSIGNAL) != ssize_t(c.cBytes)) ++failures;
    if (q.Receive(s->fds[0], s->buf, sizeof s->buf) != 0) ++failures;
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        auto made = std::make_unique<TConnection>();
        TConnection* s = made.get();
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s->fds) != 0) break;
        fcntl(s->fds[0], F_SETFL, fcntl(s->fds[0], F_GETFL) | O_NONBLOCK);
        const timeval deadline{10, 0};
        setsockopt(s->fds[1], SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        uintptr_t key;
        {
          std::lock_guard<std::mutex> lock(connectionsLock);
          key = connections.size();
          connections.push_back(std::move(made));
        }
        {
          std::lock_guard<std::mutex> lock(s->lock);
          if (q.Register(s->fds[0], key, true) != 0 || q.Receive(s->fds[0], s->buf, sizeof s->buf) != 0) {
            ++failures;
            break;
          }
        }
        const std::string request = std::to_string(i) + ":" + std::to_string(round);
        std::string reply;
        if (send(s->fds[1], request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
          while (reply.size() < request.size()) {
            char part[64];
            const ssize_t n = recv(s->fds[1], part, sizeof part, 0);
            if (n <= 0) break;
            reply.append(part, size_t(n));
          }
        if (reply == request) ++answered;
        {
          // The receive armed after the answer (if the taker got that far) is cancelled by the close.
          std::lock_guard<std::mutex> lock(s->lock);
          s->closed = true;
          q.CloseSocket(s->fds[0]);
          s->fds[0] = -1;
        }
        close(s->fds[1]);
      }
    });
  for (auto& c : clients)
    c.join();
  // The last cancellations are taken before the takers stop.
  for (int i = 0; i < 200 && q.Count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q.Stop();
  for (auto& t : takers)
    t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kClients * kRounds, answered.load());
}

// Several takers serve many sockets at once, as the workers of a server do: every taker re-arms the socket whose
// completion it took. Each socket's stream arrives whole and in order, in pieces smaller than the writes, and every
// post made meanwhile is taken exactly once.
TEST(CompletionQueue, ManyTakersServeManySocketsEachStreamInOrder) {
  constexpr int kSockets = 8, kTakers = 4, kBytes = 3000, kPosts = 500;
  constexpr uint32_t kPiece = 7;
  TzvplCompletionQueue q;
  struct TStream {
    TzvCqTestPair pair;
    uint8_t buf[kPiece];
    int received = 0; // touched only by the taker holding the socket's completion
    bool wrong = false;
  };
  std::vector<std::unique_ptr<TStream>> streams;
  for (int i = 0; i < kSockets; ++i) {
    streams.push_back(std::make_unique<TStream>());
    ASSERT_EQ(0, q.Register(streams.back()->pair.fds[0], uintptr_t(100 + i)));
    ASSERT_EQ(0, q.Receive(streams.back()->pair.fds[0], streams.back()->buf, kPiece));
  }
  std::atomic<int> finished{0}, posts{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTakers; ++t)
    threads.emplace_back([&] {
      TzvplCompletion c;
      while (finished.load() < kSockets || posts.load() < kPosts) {
        if (!q.Take(c, zvCqTestDeadlineMs)) {
          if (!q.Stopped()) ++failures;
          return;
        }
        if (c.cKey == 1) {
          ++posts;
          continue;
        }
        TStream& s = *streams[c.cKey - 100];
        if (c.cError != 0 || c.cBytes == 0) {
          s.wrong = true;
          ++finished;
          continue;
        }
        for (uint32_t k = 0; k < c.cBytes; ++k)
          if (s.buf[k] != uint8_t((s.received + int(k)) % 251)) s.wrong = true;
        s.received += int(c.cBytes);
        if (s.received == kBytes)
          ++finished;
        else if (q.Receive(s.pair.fds[0], s.buf, kPiece) != 0)
          s.wrong = true;
      }
      q.Stop(); // the others leave their waits
    });
  for (int i = 0; i < kSockets; ++i)
    threads.emplace_back([&, i] {
      std::vector<uint8_t> bytes(kBytes);
      for (int k = 0; k < kBytes; ++k)
        bytes[size_t(k)] = uint8_t(k % 251);
      for (int at = 0, n = 1; at < kBytes; at += n, n = n % 61 + 1) {
        n = std::min(n, kBytes - at);
        for (int sent = 0; sent < n;) {
          const ssize_t w = write(streams[size_t(i)]->pair.fds[1], bytes.data() + at + sent, size_t(n - sent));
          if (w > 0) sent += int(w);
          else std::this_thread::yield();
        }
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < kPosts; ++i)
      q.Post(1, uint32_t(i), 0, nullptr);
  });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kPosts, posts.load());
  for (int i = 0; i < kSockets; ++i) {
    EXPECT_FALSE(streams[size_t(i)]->wrong) << "socket " << i;
    EXPECT_EQ(kBytes, streams[size_t(i)]->received) << "socket " << i;
  }
}

// A TCP socket registered as a stream whose short read empties it: after a short read made for an edge, the next
// receive waits for an edge instead of reading first. No bytes may be missed on the way: bytes written before the
// receive is armed (their edge met no pending read), bytes written after it, the peer's close coming with the last
// bytes or after them, and an urgent byte, which ends a read short with bytes behind it.
TEST(CompletionQueue, AStreamEmptiedByAShortReadMissesNoBytesAndNoClose) {
  struct TCase {
    const char* Name;
    bool WriteBeforeArming; // the next bytes come while no receive is armed
    int CloseAt;            // the peer closes after this round's bytes (-1: never)
    bool Urgent;            // the second round's bytes carry an urgent byte in their middle
  };
  const TCase cases[] = {
      {"bytes after arming", false, -1, false},
      {"bytes before arming", true, -1, false},
      {"close after the last bytes", false, 3, false},
      {"close written with the last bytes", true, 3, false},
      {"an urgent byte", true, -1, true},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TzvplCompletionQueue q;
    TzvCqTestTcpPair p;
    ASSERT_EQ(0, q.Register(p.fds[0], 9, true));
    uint32_t bytes = 0;
    // The first read comes for an edge and is short: the socket is known empty afterwards.
    {
      char first[64];
      ASSERT_EQ(0, q.Receive(p.fds[0], first, sizeof first));
      ASSERT_EQ(5, send(p.fds[1], "first", 5, 0));
      TzvplCompletion c;
      ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs));
      ASSERT_EQ(5u, c.cBytes);
    }
    for (int round = 0; round < 5; ++round) {
      std::string expected = "round" + std::to_string(round);
      char buf[64];
      const auto write = [&] {
        if (tc.Urgent && round == 1) {
          ASSERT_EQ(3, send(p.fds[1], "abc", 3, 0));
          ASSERT_EQ(1, send(p.fds[1], "!", 1, MSG_OOB));
          ASSERT_EQ(3, send(p.fds[1], "def", 3, 0));
          expected = "abcdef";
        } else {
          ASSERT_EQ(ssize_t(expected.size()), send(p.fds[1], expected.data(), expected.size(), 0));
        }
        if (tc.CloseAt == round) {
          ASSERT_EQ(0, shutdown(p.fds[1], SHUT_WR));
        }
      };
      if (tc.WriteBeforeArming) {
        ASSERT_NO_FATAL_FAILURE(write());
        // A taker meets the bytes' edge while nothing is armed: it completes nothing, and the receive armed next must
        // still read them.
        TzvplCompletion none;
        EXPECT_FALSE(q.Take(none, 50));
      }
      ASSERT_EQ(0, q.Receive(p.fds[0], buf, sizeof buf));
      if (!tc.WriteBeforeArming) {
        ASSERT_NO_FATAL_FAILURE(write());
      }
      TzvplCompletion c;
      std::string text;
      ASSERT_TRUE(q.Take(c, zvCqTestDeadlineMs)) << "round " << round << ": the bytes were never read";
      ASSERT_EQ(0, c.cError);
      text.append(buf, c.cBytes);
      // Bytes that came in pieces (or behind an urgent byte) are read by further receives.
      while (text.size() < expected.size()) {
        ASSERT_TRUE(zvCqTestReceive(q, p.fds[0], 9, text, bytes)) << "round " << round << " after \"" << text << '"';
        ASSERT_NE(0u, bytes) << "the close came before the bytes";
      }
      EXPECT_EQ(expected, text);
      if (tc.CloseAt == round) {
        ASSERT_TRUE(zvCqTestReceive(q, p.fds[0], 9, text, bytes)) << "the close was never seen";
        EXPECT_EQ(0u, bytes);
        break;
      }
    }
  }
}

// Request and reply over TCP as a server's workers run them: several takers serve many connections, each connection
// sends its next request only once the reply to the last one came, and the taker re-arms the receive after replying
// (when the socket is known empty, without a read). Every request is answered; none waits for an edge that already
// passed.
TEST(CompletionQueue, RequestsAndRepliesOverManyTcpConnectionsAreAllServed) {
  constexpr int kConnections = 8, kTakers = 3, kRounds = 300;
  TzvplCompletionQueue q;
  struct TConnection {
    TzvCqTestTcpPair pair;
    char buf[64];
  };
  std::vector<std::unique_ptr<TConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<TConnection>());
    ASSERT_EQ(0, q.Register(connections.back()->pair.fds[0], uintptr_t(100 + i), true));
    ASSERT_EQ(0, q.Receive(connections.back()->pair.fds[0], connections.back()->buf, sizeof connections.back()->buf));
  }
  std::atomic<int> failures{0};
  // Set before the queue stops: a taker that replied to a client's last request may re-arm only after the stop, which
  // the queue refuses (ESHUTDOWN) as it should.
  std::atomic<bool> stopping{false};
  std::vector<std::thread> takers = zvCqTestStartTakers(q, kTakers, [&](const TzvplCompletion& c) {
    TConnection& s = *connections[c.cKey - 100];
    if (c.cError != 0 || c.cBytes == 0) return; // the client closed
    // The reply: the request's bytes back; then the next receive.
    if (send(s.pair.fds[0], s.buf, c.cBytes, MSG_NOSIGNAL) != ssize_t(c.cBytes)) ++failures;
    if (q.Receive(s.pair.fds[0], s.buf, sizeof s.buf) != 0 && !stopping.load()) ++failures;
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kConnections; ++i)
    clients.emplace_back([&, i] {
      const int fd = connections[size_t(i)]->pair.fds[1];
      const timeval deadline{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
      for (int round = 0; round < kRounds; ++round) {
        const std::string request = std::to_string(i) + ":" + std::to_string(round);
        if (send(fd, request.data(), request.size(), 0) != ssize_t(request.size())) break;
        std::string reply;
        while (reply.size() < request.size()) {
          char part[64];
          const ssize_t n = recv(fd, part, sizeof part, 0);
          if (n <= 0) break;
          reply.append(part, size_t(n));
        }
        if (reply != request) break; // a lost reply ends this client after its deadline
        ++answered;
      }
      shutdown(fd, SHUT_WR);
    });
  for (auto& c : clients)
    c.join();
  stopping.store(true);
  q.Stop();
  for (auto& t : takers)
    t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kConnections * kRounds, answered.load());
}
