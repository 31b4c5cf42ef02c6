// Queues between the parts of the server.
//
// TzvQueue / TzvQueueItem
//     a plain first-in first-out list of items that append themselves when they are created; not locked, the
//     owner guards it (the event log's entry queues).
// TzvThreadSafeQueue
//     a blocking queue between any number of producer and consumer threads, with a time-out and a termination
//     signal. Producers append to a chain under a padlock; a consumer that finds the ready list empty takes the
//     first item of that chain and moves the rest to the ready list in one step, so other consumers take from the
//     ready list without the padlock. With one consumer items leave in arrival order; with several none is lost or
//     handed out twice, but later items may leave before earlier ones.
// Keep-alive
//     one process-wide queue and thread that hold interface references for 30 seconds after zvAddKeepAlive, so an
//     object outlives the request that let go of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zvllSync.h"
#include "zvllThread.h"
#include "zvllTypes.h"

// ---- plain queue ---------------------------------------------------------------------------------------------------

class TzvQueue;

// An item of a TzvQueue; subclasses add the payload.
class TzvQueueItem : public TzvObject {
public:
  // Appends the item at the tail of aQueue (nil: in no queue).
  explicit TzvQueueItem(TzvQueue* aQueue);
  // Unlinks the item from its queue when it is in one.
  ~TzvQueueItem() override;

  TzvQueue* qiQueue = nullptr;
  TzvQueueItem* qiQueuePrev = nullptr;
  TzvQueueItem* qiQueueNext = nullptr;
};

class TzvQueue : public TzvObject {
public:
  TzvQueue() = default;
  // Frees every item still in the queue.
  ~TzvQueue() override;

  // Unlinks the head item and returns it (nil when empty); the caller owns it.
  TzvQueueItem* Dequeue() noexcept;
  bool IsEmpty() const noexcept { return tsqItemsHead == nullptr; }
  int32_t Count() const noexcept;

private:
  friend class TzvQueueItem;
  void Append(TzvQueueItem* aItem) noexcept;
  void Unlink(TzvQueueItem* aItem) noexcept;

  TzvQueueItem* tsqItemsHead = nullptr;
  TzvQueueItem* tsqItemsTail = nullptr;
};

// ---- thread-safe queue ---------------------------------------------------------------------------------------------

// An item of a TzvThreadSafeQueue; subclasses add the payload. The link is the item's own, so the queue allocates
// nothing per item.
class TzvThreadSafeQueueItem : public TzvObject {
public:
  TzvThreadSafeQueueItem() = default;

  TzvThreadSafeQueueItem* tqiListEntry = nullptr; // the next item in a chain
};

// A singly linked chain of items in arrival order; frees the items still in it.
class TzvQueueItemList : public TzvObject {
public:
  TzvQueueItemList() = default;
  ~TzvQueueItemList() override;

  void Add(TzvThreadSafeQueueItem* aItem) noexcept;
  // Appends all items of aList in their order, empties aList and frees it.
  void Add(TzvQueueItemList* aList);
  bool IsEmpty() const noexcept { return qilHead == nullptr; }

  TzvThreadSafeQueueItem* qilHead = nullptr;
  TzvThreadSafeQueueItem* qilTail = nullptr;
};

class TzvThreadSafeQueue : public TzvObject {
public:
  TzvThreadSafeQueue();
  // Frees every item still queued.
  ~TzvThreadSafeQueue() override;
  // Terminates the queue, so that waiting consumers return before the queue goes away.
  void BeforeDestruction() override;

  // The queue owns the items from here on.
  void Enqueue(TzvThreadSafeQueueItem* aItem);
  // Appends every item of aList in order and frees aList (an empty list adds nothing).
  void Enqueue(TzvQueueItemList* aList);
  // The next item, or nil when the queue is terminated or aTimeout milliseconds pass without one (zvplInfinite:
  // no limit; 0: only a look). The caller owns the item.
  TzvThreadSafeQueueItem* Dequeue(uint32_t aTimeout);
  // Every waiting and every later Dequeue returns nil.
  virtual void Terminate();
  bool Terminated() const noexcept { return tsqTerminated.load(std::memory_order_acquire); }

protected:
  // Waits at most aTimeout ms for the termination signal; true when the queue is terminated. Keep-alive items use
  // this to wait out their time.
  virtual bool WaitForDie(uint32_t aTimeout);

private:
  TzvThreadSafeQueueItem* PopReady() noexcept;
  void PushReadyChain(TzvThreadSafeQueueItem* aFirst, TzvThreadSafeQueueItem* aLast) noexcept;
  void SetItemsAvailable() noexcept;

  std::atomic<bool> tsqTerminated{false};
  // Items ready to be taken, in order. Guarded by a short lock of its own rather than a lock-free stack: a consumer
  // frees an item as soon as it owns it, and a lock-free pop racing with that would read the freed link.
  std::mutex tsqReadyLock;
  TzvThreadSafeQueueItem* tsqHead = nullptr;
  TzvPadlock* tsqListPadlock;
  TzvQueueItemList* tsqList;
  // The die and items-available signals: two manual-reset flags under one mutex, so a consumer waits for either.
  std::mutex tsqSignalLock;
  std::condition_variable tsqSignal;
  bool tsqDieEvent = false;
  bool tsqItemsAvailableEvent = false;

  friend class TzvKeepAliveItem;
};

// ---- keep-alive ----------------------------------------------------------------------------------------------------

class TzvKeepAliveQueue;

// One held reference: released when the item is freed.
class TzvKeepAliveItem : public TzvThreadSafeQueueItem {
public:
  // Takes a counted reference; since := now, until := now + the queue's keep-alive time (wrapping ms).
  TzvKeepAliveItem(TzvKeepAliveQueue* aQueue, IzvInterface* aInterface);

  // Waits until the item's time is up or the queue is terminated; 99 ms or less are not waited.
  void WaitFor();

  TzvKeepAliveQueue* kaiQueue;
  TzvRef<IzvInterface> kaiKeepAlive;
  uint32_t kaiKeepAliveSince;
  uint32_t kaiKeepAliveUntil;
};

// The milliseconds left until aUntil at aNow, for an item created at aSince, on the wrapping 32-bit tick count;
// 0 once the deadline has passed.
uint32_t zvKeepAliveRemaining(uint32_t aSince, uint32_t aUntil, uint32_t aNow) noexcept;

class TzvKeepAliveThread : public TzvThread {
public:
  explicit TzvKeepAliveThread(TzvKeepAliveQueue* aQueue);

protected:
  // Until terminated: take the next item without limit, wait for it, free it.
  void DoExecute() override;

private:
  TzvKeepAliveQueue* katQueue;
};

class TzvKeepAliveQueue : public TzvThreadSafeQueue {
public:
  // The queue, then its thread, which starts at once.
  explicit TzvKeepAliveQueue(uint32_t aKeepAliveTime);
  // Starts the thread once every constructor has run; create keep-alive queues with Create.
  static TzvKeepAliveQueue* Create(uint32_t aKeepAliveTime);
  template <class Q, class... A> static Q* CreateAs(A&&... aArgs) {
    Q* q = new Q(std::forward<A>(aArgs)...);
    try {
      q->StartThread();
    } catch (...) {
      q->Destroy();
      throw;
    }
    return q;
  }
  // Frees the thread after the inherited destruction released every reference still queued.
  ~TzvKeepAliveQueue() override;
  // Terminates the thread and the queue (which wakes the thread) and waits for the thread to end.
  void Terminate() override;

  uint32_t KeepAliveTime() const noexcept { return kaqKeepAliveTime; }

protected:
  void StartThread();

private:
  uint32_t kaqKeepAliveTime;
  TzvKeepAliveThread* kaqThread = nullptr;
};

// Holds a reference to aInterface for 30 seconds (the process-wide keep-alive queue is created on first use).
void zvAddKeepAlive(IzvInterface* aInterface);
// Creates the keep-alive queue in aSlot when it is nil and publishes it by compare-and-exchange (a loser frees its
// own queue); answers the queue in aSlot.
TzvKeepAliveQueue* zvEnsureKeepAliveQueue(TzvKeepAliveQueue*& aSlot, uint32_t aKeepAliveTime);
// The process-wide keep-alive time in milliseconds.
inline constexpr uint32_t zvKeepAliveTime = 30000;
