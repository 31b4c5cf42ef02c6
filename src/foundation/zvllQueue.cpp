/*
 * Passes owned items between threads, and builds on that to hold interface references for a
 * limited time. Consumers of the thread-safe queue look in the ready list first and turn to the
 * producers' chain only when it is empty. The items-available flag is set and cleared under the
 * padlock, which keeps it in step with both lists. The keep-alive thread is the one consumer of
 * its queue: it waits out each item, then frees it, and Terminate signals both thread and queue
 * before joining.
 */
#include "zvllQueue.h"

#include <chrono>

#include "zvllTickCount.h"

// ---- plain queue ---------------------------------------------------------------------------------------------------

TzvQueueItem::TzvQueueItem(TzvQueue* aQueue) {
  if (aQueue != nullptr) aQueue->Append(this);
}

TzvQueueItem::~TzvQueueItem() {
  if (qiQueue != nullptr) qiQueue->Unlink(this);
}

// Dequeue unlinks each item first, so the item's destructor finds qiQueue null and leaves the list
// alone.
TzvQueue::~TzvQueue() {
  while (TzvQueueItem* item = Dequeue()) item->Free();
}

void TzvQueue::Append(TzvQueueItem* aItem) noexcept {
  aItem->qiQueue = this;
  aItem->qiQueuePrev = tsqItemsTail;
  aItem->qiQueueNext = nullptr;
  if (tsqItemsTail != nullptr)
    tsqItemsTail->qiQueueNext = aItem;
  else
    tsqItemsHead = aItem;
  tsqItemsTail = aItem;
}

void TzvQueue::Unlink(TzvQueueItem* aItem) noexcept {
  if (aItem->qiQueuePrev != nullptr)
    aItem->qiQueuePrev->qiQueueNext = aItem->qiQueueNext;
  else
    tsqItemsHead = aItem->qiQueueNext;
  if (aItem->qiQueueNext != nullptr)
    aItem->qiQueueNext->qiQueuePrev = aItem->qiQueuePrev;
  else
    tsqItemsTail = aItem->qiQueuePrev;
  aItem->qiQueue = nullptr;
  aItem->qiQueuePrev = nullptr;
  aItem->qiQueueNext = nullptr;
}

TzvQueueItem* TzvQueue::Dequeue() noexcept {
  TzvQueueItem* item = tsqItemsHead;
  if (item != nullptr) Unlink(item);
  return item;
}

int32_t TzvQueue::Count() const noexcept {
  int32_t count = 0;
  for (const TzvQueueItem* item = tsqItemsHead; item != nullptr; item = item->qiQueueNext) ++count;
  return count;
}

// ---- item chain ----------------------------------------------------------------------------------------------------

namespace {

void FreeChain(TzvThreadSafeQueueItem* aItem) noexcept {
  while (aItem != nullptr) {
    TzvThreadSafeQueueItem* next = aItem->tqiListEntry;
    aItem->Free();
    aItem = next;
  }
}

} // namespace

TzvQueueItemList::~TzvQueueItemList() {
  FreeChain(qilHead);
}

void TzvQueueItemList::Add(TzvThreadSafeQueueItem* aItem) noexcept {
  aItem->tqiListEntry = nullptr;
  if (qilTail != nullptr)
    qilTail->tqiListEntry = aItem;
  else
    qilHead = aItem;
  qilTail = aItem;
}

void TzvQueueItemList::Add(TzvQueueItemList* aList) {
  if (aList == nullptr) return;
  if (aList->qilHead != nullptr) {
    if (qilTail != nullptr)
      qilTail->tqiListEntry = aList->qilHead;
    else
      qilHead = aList->qilHead;
    qilTail = aList->qilTail;
    // The source gives up its chain before it is freed, as its destructor would otherwise free the
    // items just moved.
    aList->qilHead = nullptr;
    aList->qilTail = nullptr;
  }
  aList->Free();
}

// ---- thread-safe queue ---------------------------------------------------------------------------------------------

TzvThreadSafeQueue::TzvThreadSafeQueue() : tsqListPadlock(new TzvPadlock(true)), tsqList(new TzvQueueItemList) {}

void TzvThreadSafeQueue::BeforeDestruction() {
  Terminate();
}

TzvThreadSafeQueue::~TzvThreadSafeQueue() {
  FreeChain(tsqHead);
  tsqHead = nullptr;
  tsqList->Free();
  tsqListPadlock->Free();
}

void TzvThreadSafeQueue::SetItemsAvailable() noexcept {
  {
    std::lock_guard<std::mutex> lock(tsqSignalLock);
    tsqItemsAvailableEvent = true;
  }
  // All are woken because Dequeue and WaitForDie share this condition variable: a single wake-up
  // could go to a thread waiting only for the end.
  tsqSignal.notify_all();
}

void TzvThreadSafeQueue::Enqueue(TzvThreadSafeQueueItem* aItem) {
  if (aItem == nullptr) return;
  // The padlock covers both the append and the signal. A consumer clears the signal under it after
  // finding both lists empty, so it cannot wipe out the signal of a new item.
  TzvPadlockGuard guard(*tsqListPadlock);
  tsqList->Add(aItem);
  SetItemsAvailable();
}

void TzvThreadSafeQueue::Enqueue(TzvQueueItemList* aList) {
  if (aList == nullptr) return;
  TzvPadlockGuard guard(*tsqListPadlock);
  tsqList->Add(aList);
  if (!tsqList->IsEmpty()) SetItemsAvailable();
}

TzvThreadSafeQueueItem* TzvThreadSafeQueue::PopReady() noexcept {
  std::lock_guard<std::mutex> lock(tsqReadyLock);
  TzvThreadSafeQueueItem* item = tsqHead;
  if (item != nullptr) {
    tsqHead = item->tqiListEntry;
    item->tqiListEntry = nullptr;
  }
  return item;
}

void TzvThreadSafeQueue::PushReadyChain(TzvThreadSafeQueueItem* aFirst, TzvThreadSafeQueueItem* aLast) noexcept {
  // The chain goes on top as a whole with its first item first, so its items leave in chain order.
  std::lock_guard<std::mutex> lock(tsqReadyLock);
  aLast->tqiListEntry = tsqHead;
  tsqHead = aFirst;
}

TzvThreadSafeQueueItem* TzvThreadSafeQueue::Dequeue(uint32_t aTimeout) {
  using TClock = std::chrono::steady_clock;
  const bool limited = aTimeout != zvplInfinite;
  // Fixed once, so wake-ups that bring no item do not extend the limit.
  const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(limited ? aTimeout : 0);
  for (;;) {
    // Termination wins over items still queued; the destructor frees those.
    if (Terminated()) return nullptr;
    if (TzvThreadSafeQueueItem* item = PopReady()) return item;

    TzvThreadSafeQueueItem* item = nullptr;
    {
      TzvPadlockGuard guard(*tsqListPadlock);
      if (!tsqList->IsEmpty()) {
        // With A, B, C in the chain, A is returned, B and C go to the ready list and the chain is
        // left empty.
        item = tsqList->qilHead;
        TzvThreadSafeQueueItem* rest = item->tqiListEntry;
        item->tqiListEntry = nullptr;
        if (rest != nullptr) {
          PushReadyChain(rest, tsqList->qilTail);
          tsqList->qilHead = nullptr;
          tsqList->qilTail = nullptr;
          // Other waiting consumers wake and take from the ready list.
          SetItemsAvailable();
        } else {
          tsqList->qilHead = nullptr;
          tsqList->qilTail = nullptr;
        }
      } else {
        // Another consumer may have moved the chain to the ready list after the first look. That
        // list is filled only under the padlock, so if it is still empty here no item is left and
        // the signal can be cleared.
        item = PopReady();
      }
      if (item == nullptr) {
        std::lock_guard<std::mutex> lock(tsqSignalLock);
        tsqItemsAvailableEvent = false;
      }
    }
    if (item != nullptr) return item;

    std::unique_lock<std::mutex> lock(tsqSignalLock);
    auto signalled = [this] { return tsqDieEvent || tsqItemsAvailableEvent; };
    if (!limited) {
      tsqSignal.wait(lock, signalled);
    } else if (!tsqSignal.wait_until(lock, deadline, signalled)) {
      return nullptr;
    }
    if (tsqDieEvent) return nullptr;
  }
}

void TzvThreadSafeQueue::Terminate() {
  // Two flags: the atomic one answers Terminated without a lock, while tsqDieEvent is read under
  // the mutex by threads about to sleep.
  tsqTerminated.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(tsqSignalLock);
    tsqDieEvent = true;
  }
  tsqSignal.notify_all();
}

bool TzvThreadSafeQueue::WaitForDie(uint32_t aTimeout) {
  std::unique_lock<std::mutex> lock(tsqSignalLock);
  return tsqSignal.wait_for(lock, std::chrono::milliseconds(aTimeout), [this] { return tsqDieEvent; });
}

// ---- keep-alive ----------------------------------------------------------------------------------------------------

uint32_t zvKeepAliveRemaining(uint32_t aSince, uint32_t aUntil, uint32_t aNow) noexcept {
  bool pending;
  if (aSince < aUntil)
    pending = aNow < aUntil;
  else // the deadline lies past a wrap of the tick count
    pending = aNow >= aSince || aNow < aUntil;
  // Unsigned subtraction gives the right count across the wrap: since 4294957296 and until 20000
  // lie 30000 apart, and at 4294962296 the result is 25000. At 20000 neither test holds and it is
  // 0.
  return pending ? aUntil - aNow : 0;
}

TzvKeepAliveItem::TzvKeepAliveItem(TzvKeepAliveQueue* aQueue, IzvInterface* aInterface)
    : kaiQueue(aQueue), kaiKeepAlive(aInterface) {
  kaiKeepAliveSince = zvGetTickCount();
  kaiKeepAliveUntil = kaiKeepAliveSince + aQueue->KeepAliveTime();
}

// One thread is enough because all items of a queue get the same time and so fall due in about the
// order they were added. If B came 5000 ms after A, B still has about 5000 left once A is freed.
void TzvKeepAliveItem::WaitFor() {
  const uint32_t remaining = zvKeepAliveRemaining(kaiKeepAliveSince, kaiKeepAliveUntil, zvGetTickCount());
  if (remaining > 99) kaiQueue->WaitForDie(remaining);
}

TzvKeepAliveThread::TzvKeepAliveThread(TzvKeepAliveQueue* aQueue) : TzvThread(false, zvtpNormal), katQueue(aQueue) {}

void TzvKeepAliveThread::DoExecute() {
  while (!Terminated()) {
    TzvThreadSafeQueueItem* item = katQueue->Dequeue(zvplInfinite);
    if (item == nullptr) continue;
    static_cast<TzvKeepAliveItem*>(item)->WaitFor();
    item->Free();
  }
}

TzvKeepAliveQueue::TzvKeepAliveQueue(uint32_t aKeepAliveTime) : kaqKeepAliveTime(aKeepAliveTime) {}

TzvKeepAliveQueue* TzvKeepAliveQueue::Create(uint32_t aKeepAliveTime) {
  return CreateAs<TzvKeepAliveQueue>(aKeepAliveTime);
}

void TzvKeepAliveQueue::StartThread() {
  kaqThread = zvCreateThread<TzvKeepAliveThread>(this);
}

TzvKeepAliveQueue::~TzvKeepAliveQueue() {
  zvFreeAndNil(kaqThread);
}

void TzvKeepAliveQueue::Terminate() {
  // The thread is told first: Dequeue returns null at once on a terminated queue, so DoExecute
  // would spin if its own flag were not yet set. kaqThread is null when the thread could not be
  // started.
  if (kaqThread != nullptr) kaqThread->Terminate();
  TzvThreadSafeQueue::Terminate();
  if (kaqThread != nullptr) kaqThread->WaitFor();
}

TzvKeepAliveQueue* zvEnsureKeepAliveQueue(TzvKeepAliveQueue*& aSlot, uint32_t aKeepAliveTime) {
  std::atomic_ref<TzvKeepAliveQueue*> slot(aSlot);
  TzvKeepAliveQueue* queue = slot.load(std::memory_order_acquire);
  if (queue != nullptr) return queue;
  TzvKeepAliveQueue* own = TzvKeepAliveQueue::Create(aKeepAliveTime);
  // On failure the exchange loads the winner's pointer into queue, which is what gets returned.
  if (slot.compare_exchange_strong(queue, own, std::memory_order_acq_rel)) return own;
  own->Free();
  return queue;
}

namespace {

// Freed when the process ends; references still held are released then. Created on first use, after the units it
// relies on, so that it ends before them.
struct TzvKeepAliveHolder {
  TzvKeepAliveQueue* Queue = nullptr;
  ~TzvKeepAliveHolder() { zvFreeAndNil(Queue); }
};

TzvKeepAliveHolder& KeepAliveHolder() {
  static TzvKeepAliveHolder* const holder = [] {
    // Touched before h is constructed, as statics are destroyed in reverse order and h still has a
    // thread to stop.
    zvEventPool();
    static TzvKeepAliveHolder h;
    return &h;
  }();
  return *holder;
}

} // namespace

void zvAddKeepAlive(IzvInterface* aInterface) {
  TzvKeepAliveQueue* queue = zvEnsureKeepAliveQueue(KeepAliveHolder().Queue, zvKeepAliveTime);
  queue->Enqueue(new TzvKeepAliveItem(queue, aInterface));
}
