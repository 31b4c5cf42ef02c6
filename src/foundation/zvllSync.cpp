#include "zvllSync.h"

#include <cerrno>
#include <new>

#include "zvllMemoryManager.h"
#include "platform/zvplFutex.h"

#if defined(ZV_SANITIZE) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define ZV_SYNC_LSAN_ROOTS 1
#endif

// ---------------------------------------------------------------------------------------------------------------
// TzvPadlock

namespace {

constexpr uint32_t zvFastLockSpinCount = 4000;

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

} // namespace

TzvPadlock::TzvPadlock(bool aFastLock) : plSpinCount(aFastLock ? zvFastLockSpinCount : 0) {}

TzvPadlock::~TzvPadlock() = default;

void TzvPadlock::LockSlow(uint32_t aSelf) noexcept {
  // A fast padlock spins first, reading the word and trying to take it only when it looks free.
  for (uint32_t i = plSpinCount; i > 0; --i) {
    uint32_t state = plState.load(std::memory_order_relaxed);
    if (state == 0 &&
        plState.compare_exchange_weak(state, aSelf, std::memory_order_seq_cst, std::memory_order_relaxed))
      return;
    CpuRelax();
  }
  // Then marks the word as slept on and sleeps until a leave wakes it. Taken after that, the padlock keeps the mark,
  // so its leave wakes the next sleeper (or none: a spare wake-up, never a lost one).
  for (;;) {
    uint32_t state = plState.load(std::memory_order_relaxed);
    if (state == 0) {
      if (plState.compare_exchange_weak(state, aSelf | plcWaiters, std::memory_order_seq_cst,
                                        std::memory_order_relaxed))
        return;
      continue;
    }
    if ((state & plcWaiters) == 0) {
      if (!plState.compare_exchange_weak(state, state | plcWaiters, std::memory_order_relaxed,
                                         std::memory_order_relaxed))
        continue;
      state |= plcWaiters;
    }
    zvplFutexWait(plState, state);
  }
}

void TzvPadlock::UnlockSlow(uint32_t aSelf) noexcept {
  // A thread that does not hold the padlock leaves nothing (the owner's entries stay as they are).
  if ((plState.load(std::memory_order_relaxed) & plcOwnerMask) != aSelf) return;
  const uint32_t depth = plDepth.load(std::memory_order_relaxed);
  if (depth != 0) {
    plDepth.store(depth - 1, std::memory_order_relaxed);
    return;
  }
  if ((plState.exchange(0, std::memory_order_seq_cst) & plcWaiters) != 0) zvplFutexWakeOne(plState);
}

void TzvPadlock::CreateAndLock(TzvPadlock*& aPadlock, bool aFastLock) {
  std::atomic_ref<TzvPadlock*> var(aPadlock);
  TzvPadlock* installed = var.load(std::memory_order_acquire);
  if (!installed) {
    // Locked before it is published, so the creator is the first holder.
    auto* own = new TzvPadlock(aFastLock);
    own->Lock();
    if (var.compare_exchange_strong(installed, own, std::memory_order_acq_rel)) return;
    own->Unlock();
    own->Free();
  }
  installed->Lock();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvThreadSafeStack

namespace {

// A node of the stack: the list link and the value.
struct TzvStackNode {
  TzvListEntry Link;
  void* Value;
};

// The first 16 bytes of a page link it on the page list; the rest is cut into nodes.
constexpr int32_t zvStackPageSizeCode = 0;
constexpr std::size_t zvStackPageHeader = 16;
static_assert(sizeof(TzvListEntry) <= zvStackPageHeader, "the page link fits in the page header");
constexpr std::size_t zvStackPageBytes = 4096; // the block size of size code 0
constexpr std::size_t zvStackNodesPerPage = (zvStackPageBytes - zvStackPageHeader) / sizeof(TzvStackNode);

inline TzvStackNode* AsNode(TzvListEntry* aEntry) noexcept {
  return reinterpret_cast<TzvStackNode*>(aEntry);
}

} // namespace

TzvThreadSafeStack::TzvThreadSafeStack() noexcept {
  InitSListHead(tssPagesHead);
  InitSListHead(tssFreeHead);
  InitSListHead(tssStackHead);
}

TzvThreadSafeStack::~TzvThreadSafeStack() {
  LockedFlushSList(tssStackHead);
  LockedFlushSList(tssFreeHead);
  TzvBlockPool* pool = zvCommittedBlockPool(zvStackPageSizeCode);
  TzvListEntry* page = LockedFlushSList(tssPagesHead);
  while (page) {
    TzvListEntry* next = page->leNext;
#ifdef ZV_SYNC_LSAN_ROOTS
    __lsan_unregister_root_region(page, zvStackPageBytes);
#endif
    zvBlockPoolDispose(pool, page);
    page = next;
  }
}

void TzvThreadSafeStack::Push(void* aValue) {
  TzvStackNode* node = AsNode(LockedPopEntrySList(tssFreeHead));
  if (!node) {
    // A new page: keep its first node, put the others on the free list with one push.
    auto* page = static_cast<uint8_t*>(zvBlockPoolAlloc(zvCommittedBlockPool(zvStackPageSizeCode)));
#ifdef ZV_SYNC_LSAN_ROOTS
    // The pages come from mapped memory, which the leak checker does not scan: without this, values a long-lived
    // stack holds (a cipher cache of a table open to the process end) would be reported as leaked.
    __lsan_register_root_region(page, zvStackPageBytes);
#endif
    auto* nodes = reinterpret_cast<TzvStackNode*>(page + zvStackPageHeader);
    for (std::size_t i = 1; i + 1 < zvStackNodesPerPage; ++i)
      nodes[i].Link.leNext = &nodes[i + 1].Link;
    LockedPushEntriesSList(tssFreeHead, &nodes[1].Link, &nodes[zvStackNodesPerPage - 1].Link);
    LockedPushEntrySList(tssPagesHead, reinterpret_cast<TzvListEntry*>(page));
    node = &nodes[0];
  }
  node->Value = aValue;
  LockedPushEntrySList(tssStackHead, &node->Link);
  tssCount.fetch_add(1, std::memory_order_acq_rel);
}

void* TzvThreadSafeStack::Pop() noexcept {
  TzvStackNode* node = AsNode(LockedPopEntrySList(tssStackHead));
  if (!node) return nullptr;
  void* value = node->Value;
  node->Value = nullptr; // a free node keeps no pointer to what it held
  LockedPushEntrySList(tssFreeHead, &node->Link);
  tssCount.fetch_sub(1, std::memory_order_acq_rel);
  return value;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvEventPool and TzvEvent

namespace {

// The process-wide pool; nil before the unit starts and after it ends.
std::atomic<TzvEventPool*> gEventPool{nullptr};

} // namespace

TzvEventPool::TzvEventPool(int32_t aInitialCount, int32_t aRetainCount)
    : epList(new TzvThreadSafeStack), epRetainCount(aRetainCount) {
  for (int32_t i = 0; i < aInitialCount; ++i)
    epList->Push(zvplCreateEvent(false, false));
}

TzvEventPool::~TzvEventPool() {
  epRetainCount = 0;
  Flush();
  epList->Free();
}

TzvplEventHandle TzvEventPool::Get() {
  if (auto* handle = static_cast<TzvplEventHandle>(epList->Pop())) return handle;
  return zvplCreateEvent(false, false);
}

void TzvEventPool::Put(TzvplEventHandle aHandle) noexcept {
  if (!aHandle) return;
  if (epList->Count() < epRetainCount) {
    try {
      epList->Push(aHandle);
      return;
    } catch (const EOutOfMemory&) {
      // No node for it: close it instead.
    }
  }
  zvplCloseEvent(aHandle);
}

void TzvEventPool::Flush() noexcept {
  while (epList->Count() > epRetainCount) {
    auto* handle = static_cast<TzvplEventHandle>(epList->Pop());
    if (!handle) break;
    zvplCloseEvent(handle);
  }
}

TzvEvent::TzvEvent() {
  if (TzvEventPool* pool = zvEventPool()) {
    zveEvent = pool->Get();
    zvplResetEvent(zveEvent);
  } else {
    zveEvent = zvplCreateEvent(false, false);
  }
}

TzvEvent::~TzvEvent() {
  // After the unit has ended the event is closed instead.
  if (TzvEventPool* pool = gEventPool.load(std::memory_order_acquire))
    pool->Put(zveEvent);
  else
    zvplCloseEvent(zveEvent);
}

uint32_t TzvEvent::WaitForQuietly(uint32_t aTimeOut) noexcept {
  return zvplWaitForEvent(zveEvent, aTimeOut == 0 ? zvplInfinite : aTimeOut);
}

void TzvEvent::WaitFor(uint32_t aTimeOut) {
  switch (WaitForQuietly(aTimeOut)) {
  case zvplWaitObject0:
    return;
  case zvplWaitTimeout:
    throw EzvSyncException(zvrcTimeout);
  default:
    throw zvCreateOSErrorFor<EzvSyncException>(EINVAL, zvrcOSError, u"", u"calling WaitForSingleObject");
  }
}

void TzvEvent::SignalEvent() noexcept {
  zvplSetEvent(zveEvent);
}

// ---------------------------------------------------------------------------------------------------------------
// Manual events

namespace {

// The idle events, and the places taken in it (a place is taken before the push, so the cache never passes
// its depth). Nil before the unit starts and after it ends.
std::atomic<TzvThreadSafeStack*> gManualEventCache{nullptr};
std::atomic<int32_t> gManualEventCachePlaces{0};
std::atomic<int32_t> gManualEventInstances{0};

// Puts an idle event into the cache; false when the cache is full or gone.
bool CacheManualEvent(TzvManualEvent* aEvent) noexcept {
  TzvThreadSafeStack* cache = gManualEventCache.load(std::memory_order_acquire);
  if (!cache) return false;
  if (gManualEventCachePlaces.fetch_add(1, std::memory_order_acq_rel) >= TzvManualEvent::zvManualEventCacheDepth) {
    gManualEventCachePlaces.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  try {
    cache->Push(aEvent);
  } catch (const EOutOfMemory&) {
    gManualEventCachePlaces.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

TzvManualEvent* UncacheManualEvent() noexcept {
  TzvThreadSafeStack* cache = gManualEventCache.load(std::memory_order_acquire);
  if (!cache) return nullptr;
  auto* event = static_cast<TzvManualEvent*>(cache->Pop());
  if (event) gManualEventCachePlaces.fetch_sub(1, std::memory_order_acq_rel);
  return event;
}

} // namespace

TzvManualEvent::TzvManualEvent() : meEvent(zvplCreateEvent(true, false)) {
  gManualEventInstances.fetch_add(1, std::memory_order_relaxed);
}

TzvManualEvent::~TzvManualEvent() {
  zvplCloseEvent(meEvent);
  gManualEventInstances.fetch_sub(1, std::memory_order_relaxed);
}

void TzvManualEvent::BeforeDestruction() {
  if (meRefCount.load(std::memory_order_acquire) != 0) zvRaiseInvalidPointer();
}

int32_t TzvManualEvent::InstanceCount() noexcept {
  return gManualEventInstances.load(std::memory_order_relaxed);
}

void TzvManualEvent::SetEvent() noexcept {
  zvplSetEvent(meEvent);
}

void TzvManualEvent::WaitFor() noexcept {
  _AddRef();
  zvplWaitForEvent(meEvent, zvplInfinite);
  _Release();
}

int32_t TzvManualEvent::_AddRef() noexcept {
  return meRefCount.fetch_add(1, std::memory_order_acq_rel) + 1;
}

int32_t TzvManualEvent::_Release() noexcept {
  const int32_t count = meRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    int32_t expected = 0;
    if (meCached.compare_exchange_strong(expected, 1, std::memory_order_acq_rel) && !CacheManualEvent(this))
      Destroy(); // the cache is full
  }
  return count;
}

TzvRef<IzvManualEvent> GetManualEvent() {
  zvEventPool(); // starts the unit, which owns the cache
  TzvManualEvent* event = UncacheManualEvent();
  if (event) {
    zvplResetEvent(event->meEvent);
    event->meCached.store(0, std::memory_order_release);
  } else {
    event = new TzvManualEvent;
  }
  return TzvRef<IzvManualEvent>(event);
}

int32_t zvManualEventCacheCount() noexcept {
  TzvThreadSafeStack* cache = gManualEventCache.load(std::memory_order_acquire);
  return cache ? cache->Count() : 0;
}

void zvFlushManualEventCache() noexcept {
  while (TzvManualEvent* event = UncacheManualEvent())
    event->Destroy(); // idle: no references
}

// ---------------------------------------------------------------------------------------------------------------
// Breath callback

namespace {

// The installed callback is tBreathCall(tBreathContext); a function object is kept in tBreathFunction and called
// through RunBreathFunction. The two pointers are plain thread-locals (no initialisation check on every access).
thread_local void (*tBreathCall)(void*) = nullptr;
thread_local void* tBreathContext = nullptr;
thread_local TzvBreathCallback tBreathFunction;

void RunBreathFunction(void* aFunction) {
  (*static_cast<TzvBreathCallback*>(aFunction))();
}

[[noreturn]] void BreathAssert(const char16_t* aText) {
  throw EAssertionFailed(TzvString(aText));
}

} // namespace

void zvBeginBreathCallback(TzvBreathCallback aCallback) {
  if (tBreathCall != nullptr) BreathAssert(u"A breath callback is already installed");
  if (!aCallback) return;
  tBreathFunction = std::move(aCallback);
  tBreathContext = &tBreathFunction;
  tBreathCall = &RunBreathFunction;
}

void zvBeginBreathCallback(void (*aCall)(void*), void* aContext) {
  if (tBreathCall != nullptr) BreathAssert(u"A breath callback is already installed");
  tBreathContext = aContext;
  tBreathCall = aCall;
}

void zvEndBreathCallback() {
  if (tBreathCall == nullptr) BreathAssert(u"No breath callback is installed");
  if (tBreathCall == &RunBreathFunction) tBreathFunction = nullptr;
  tBreathCall = nullptr;
  tBreathContext = nullptr;
}

void zvBreath() {
  if (tBreathCall != nullptr) tBreathCall(tBreathContext);
}

// ---------------------------------------------------------------------------------------------------------------
// Unit start and end

namespace {

// Created on first use, so that it starts after the memory manager and ends before it.
struct TzvSyncUnit {
  TzvSyncUnit() {
    gManualEventCache.store(new TzvThreadSafeStack, std::memory_order_release);
    gEventPool.store(new TzvEventPool(250, 2500), std::memory_order_release);
  }
  ~TzvSyncUnit() {
    if (TzvEventPool* pool = gEventPool.exchange(nullptr, std::memory_order_acq_rel)) pool->Free();
    zvFlushManualEventCache();
    if (TzvThreadSafeStack* cache = gManualEventCache.exchange(nullptr, std::memory_order_acq_rel)) cache->Free();
  }
};

void StartSyncUnit() {
  static TzvSyncUnit unit;
}

} // namespace

TzvEventPool* zvEventPool() {
  if (TzvEventPool* pool = gEventPool.load(std::memory_order_acquire)) return pool;
  StartSyncUnit();
  return gEventPool.load(std::memory_order_acquire);
}
