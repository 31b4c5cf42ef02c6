// The completion queue: our stand-in for an I/O completion port. One first-in-first-out list of completions (key,
// byte count, error, pointer payload) fed from two sides:
//   - Post, which queues a completion made by the caller (quit keys, breath markers, timer ticks);
//   - an epoll reactor that owns the registered non-blocking sockets. Receive arms one read of a socket (at most one
//     pending per socket): when the socket holds bytes already (or the peer closed) the read is done at once and its
//     result queued; else the reactor reads when the socket becomes readable and queues the result: the bytes read,
//     0 when the peer closed, or the errno of the failed read. Sockets stay in epoll edge-triggered from Register to
//     Unregister, so arming a read costs no epoll call; an edge that comes while no read is pending is noted and
//     dropped (the next Receive reads the bytes at once). A socket registered as a stream socket whose last read was
//     made for an edge, came back short and met no hang-up, error or urgent byte was empty at that moment: its next
//     Receive waits for the next edge without trying a read first, unless an edge came since.
// Workers take completions with Take. Every taker that finds the list empty waits in epoll itself, for one event at
// a time (EPOLLONESHOT hands each armed socket to exactly one of them), performs the read and goes on with the result
// at once: a completion reaches a worker without a hand-off between threads, and idle workers do not queue behind one
// poller. A Post while takers wait wakes one of them through an edge-triggered eventfd; the taker that finds more
// items behind the one it took wakes the next. A socket result met while posted items are queued goes behind them, so
// that the list stays first-in-first-out for what was queued. Unregister (and CloseSocket) queue exactly one
// ECANCELED completion for a socket whose receive was still pending, before anything posted after the call returns.
// Stop wakes every waiter (each one leaving passes the wake-up on); after it Take answers false at once.
//
// The queue does not limit how many takers run at once: Linux cannot tell a blocked worker from a running one, so the
// concurrency value of a completion port is only stored by its users.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

struct TzvplCompletion {
  uintptr_t cKey = 0;        // completion key: a small number or the address of the object the I/O belongs to
  uint32_t cBytes = 0;       // bytes transferred (0 for a closed peer)
  int32_t cError = 0;        // 0 or the errno of the failed operation
  void* cPayload = nullptr;  // posted: the caller's pointer; a receive: the buffer it was given
};

class TzvplCompletionQueue {
public:
  // Raises std::system_error when epoll or the wake-up descriptor cannot be made.
  TzvplCompletionQueue();
  // Stops and drops whatever is still queued (the owner drains first when it must).
  ~TzvplCompletionQueue();
  TzvplCompletionQueue(const TzvplCompletionQueue&) = delete;
  TzvplCompletionQueue& operator=(const TzvplCompletionQueue&) = delete;

  // Queues a completion at the tail. False once stopped (nothing queued).
  bool Post(uintptr_t aKey, uint32_t aBytes, int32_t aError, void* aPayload);

  // Hands the non-blocking socket aSocket to the reactor under aKey. Answers 0, EEXIST when it is registered already,
  // ESHUTDOWN once stopped, EBADF for a negative number, EMFILE for a number beyond the socket table (the larger of
  // 2^20 and the process's hard limit of open descriptors when the queue was made, at most 2^26), ENOMEM, or the errno
  // of epoll_ctl. aShortReadDrains: a TCP stream socket, whose short read (no
  // hang-up, error or urgent byte reported with its edge) proves that nothing was left to read; a receive armed after
  // it skips its first read until an edge comes (the read would find nothing).
  int32_t Register(int aSocket, uintptr_t aKey, bool aShortReadDrains = false);
  // Arms one receive of up to aSize bytes into aBuffer. Answers 0, EBUSY when a receive of the socket is pending,
  // ENOENT when the socket is not registered, ESHUTDOWN once stopped, or the errno of epoll_ctl.
  // Without a buffer (nullptr, 0) it arms a readiness watch instead: the completion (0 bytes, no error, no payload)
  // says the descriptor became readable and nothing was read. Any pollable descriptor may be registered for that (an
  // eventfd, an epoll set); the owner consumes what made it readable before it arms the next watch.
  int32_t Receive(int aSocket, void* aBuffer, uint32_t aSize);
  // The same, but a read that completes at once is answered to the caller instead of queued: aDone true and the
  // result in aAtOnce (no read is pending then). A worker uses it to go on with the bytes without a trip through the
  // list and a wake-up.
  int32_t Receive(int aSocket, void* aBuffer, uint32_t aSize, TzvplCompletion& aAtOnce, bool& aDone);
  // Takes the socket from the reactor; a pending receive completes with ECANCELED (queued before this returns). The
  // socket stays open. Answers false when it was not registered.
  bool Unregister(int aSocket);
  // Unregister, then close the socket.
  bool CloseSocket(int aSocket);

  // Takes the head completion, waiting up to aTimeOutMs (0xFFFFFFFF: no limit). False on time-out or once stopped.
  bool Take(TzvplCompletion& aCompletion, uint32_t aTimeOutMs);

  // Wakes every waiter (the poller too) and makes every later Take answer false. Idempotent.
  void Stop();
  bool Stopped() const;
  // Completions waiting in the queue.
  size_t Count() const;
  // Threads blocked in Take now.
  int32_t Waiters() const;

private:
  // One descriptor number's entry. Entries live in fixed chunks indexed by the number and are never moved or freed
  // before the queue: a taker holding an epoll event of a registration that is gone meanwhile still finds an entry to
  // lock, and its tag tells that the event is stale. Every field is under sLock. Each entry has cache lines of its
  // own: neighbouring descriptor numbers belong to connections served by different workers at once.
  struct alignas(64) TSocket {
    std::mutex sLock; // the registration and the pending read: armed by Receive, completed by one taker
    uintptr_t sKey = 0;
    uint64_t sTag = 0;        // the registration's tag carried in its epoll events; 0 while not registered
    uint32_t sGeneration = 0; // registrations of this number so far (the tag's upper half)
    bool sPending = false;
    void* sBuffer = nullptr;
    uint32_t sSize = 0;
    bool sShortReadDrains = false; // as registered
    bool sDrained = false;         // the last read, made for an edge, came back short: the socket was empty then
    bool sEdge = false;            // an edge came since the last read began
    // A new registration's state (aTag 0: none), nothing pending or remembered of an earlier one.
    void Reset(uint64_t aTag, uintptr_t aKey, bool aShortReadDrains) noexcept {
      sTag = aTag;
      sKey = aKey;
      sShortReadDrains = aShortReadDrains;
      sPending = sDrained = sEdge = false;
      sBuffer = nullptr;
      sSize = 0;
    }
  };
  static constexpr uint32_t zvplCqChunkBits = 10;
  static constexpr uint32_t zvplCqChunkSize = 1u << zvplCqChunkBits;
  struct TSocketChunk {
    TSocket cSockets[zvplCqChunkSize];
  };

  void PushLocked(const TzvplCompletion& aCompletion);
  void Push(const TzvplCompletion& aCompletion);
  // What one epoll event of a socket gave: a completion to deliver, or nothing (unregistered meanwhile, or spurious
  // readiness, armed again). Called without fQueueLock.
  bool ReadReady(uint64_t aTag, uint32_t aEvents, TzvplCompletion& aCompletion);
  // The head of the list under fQueueLock: false once stopped (the next waiter is woken), else aTaken says whether
  // there was one.
  bool TakeQueued(TzvplCompletion& aCompletion, bool& aTaken);
  // Wakes one taker waiting in epoll.
  void WakeOne();
  // The entry of descriptor number aSocket, nil when its chunk was never made (nothing of that range registered yet)
  // or the number lies beyond the table. Needs no lock.
  TSocket* Find(int aSocket) const noexcept;
  // The same, making its chunk when needed; nil (errno-style code in aError) beyond the table or without memory.
  TSocket* FindOrMake(int aSocket, int32_t& aError);
  // Takes the entry (its sLock held) from the reactor and answers whether it was registered.
  bool UnregisterLocked(int aSocket, TSocket& aEntry);
  // One non-blocking read for the pending receive of aSocket (its sLock held): false when nothing is there yet,
  // else the completion.
  static bool ReadNow(int aSocket, TSocket& aEntry, TzvplCompletion& aCompletion);

  mutable std::mutex fQueueLock;
  std::deque<TzvplCompletion> fQueue; // under fQueueLock
  // Lock-free looks for the takers: a taker counts itself in fWaiters before it looks at fQueued, a pusher sets
  // fQueued before it looks at fWaiters, so one of the two always sees the other and no item waits for a wake-up
  // nobody sends. Both sequentially consistent; fQueued and fStopped are written under fQueueLock.
  std::atomic<size_t> fQueued{0};
  std::atomic<int32_t> fWaiters{0}; // takers between counting themselves and coming back from epoll
  std::atomic<bool> fStopped{false};

  // The socket table: chunks of entries by descriptor number, made on first use and kept until the queue goes, so
  // that Receive and the takers' reads find an entry with two loads and lock only that entry (no table-wide lock
  // written by every receive of every connection). fChunkLock only orders the making of chunks.
  std::mutex fChunkLock;
  std::unique_ptr<std::atomic<TSocketChunk*>[]> fChunks;
  uint32_t fChunkCount = 0;
  int fEpoll = -1;
  int fWake = -1; // eventfd (edge-triggered) that wakes one taker per write
};
