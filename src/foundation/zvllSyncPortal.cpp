#include "zvllSyncPortal.h"

#include <new>

#include "zvllMemoryManager.h"
#include "zvllSysUtils.h"

namespace {

// Thread-state records come from one memory pool of their own size (24 bytes on 64-bit), taken on first use.
const TzvMemoryPool& ThreadStatePool() {
  static const TzvMemoryPool pool = zvGetPool(sizeof(TzvThreadState));
  return pool;
}

TzvThreadState* NewThreadState() {
  return new (ThreadStatePool().Alloc()) TzvThreadState{};
}

void FreeThreadState(TzvThreadState* aState) noexcept {
  aState->~TzvThreadState();
  try {
    ThreadStatePool().DisposeDirect(aState);
  } catch (const EInvalidPointer&) {
    // A refused dispose leaves the record to the pool; the portal is gone either way.
  }
}

[[noreturn]] void PortalAssert(const char16_t* aText) {
  throw EAssertionFailed(TzvString(aText));
}

inline bool IsWriterWake(int32_t aValue) noexcept {
  // A writer waits until the readers have left: the counter is back at the free value, or a writer has
  // tentatively taken its 65535 (or several writers theirs) and nothing else remains.
  return aValue == TzvInternalReadWritePortal::zvPortalFree || (aValue <= 0 && aValue % 65535 == 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvThreadStates

TzvThreadStates::TzvThreadStates() noexcept {
  for (auto& head : tlcHashTable)
    head.store(nullptr, std::memory_order_relaxed);
}

TzvThreadStates::~TzvThreadStates() {
  for (auto& head : tlcHashTable) {
    TzvThreadState* state = head.exchange(nullptr, std::memory_order_acquire);
    while (state) {
      TzvThreadState* next = state->tsNext.load(std::memory_order_relaxed);
      FreeThreadState(state);
      state = next;
    }
  }
}

TzvThreadState* TzvThreadStates::Find() const noexcept {
  const uint32_t id = zvplCurrentThreadId();
  for (TzvThreadState* s = tlcHashTable[BucketOf(id)].load(std::memory_order_acquire); s;
       s = s->tsNext.load(std::memory_order_acquire))
    if (s->tsID.load(std::memory_order_acquire) == id) return s;
  return nullptr;
}

TzvThreadState* TzvThreadStates::Acquire() {
  if (TzvThreadState* own = Find()) return own;
  const uint32_t id = zvplCurrentThreadId();
  std::atomic<TzvThreadState*>& head = tlcHashTable[BucketOf(id)];
  TzvThreadState* claimed = nullptr;
  for (TzvThreadState* s = head.load(std::memory_order_acquire); s; s = s->tsNext.load(std::memory_order_acquire)) {
    int32_t expected = 0;
    if (s->tsInUse.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
      claimed = s;
      break;
    }
  }
  if (!claimed) {
    claimed = NewThreadState();
    claimed->tsInUse.store(-1, std::memory_order_relaxed);
    // Records never leave a chain while the table lives, so a plain compare-exchange push is safe; the link is
    // set before the record becomes visible, so a concurrent walker never sees a cut chain.
    TzvThreadState* first = head.load(std::memory_order_relaxed);
    do {
      claimed->tsNext.store(first, std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(first, claimed, std::memory_order_release, std::memory_order_relaxed));
  }
  claimed->tsCount = 0;
  // The claim gives this thread the record alone, so binding it needs no compare-exchange: a free record's id is 0.
  if (claimed->tsID.load(std::memory_order_relaxed) != 0)
    PortalAssert(u"Thread state record could not be bound to the thread");
  claimed->tsID.store(id, std::memory_order_release);
  return claimed;
}

void TzvThreadStates::WaitUntilReleased(uint32_t aExceptThreadID) const noexcept {
  for (const auto& head : tlcHashTable)
    for (TzvThreadState* s = head.load(std::memory_order_acquire); s; s = s->tsNext.load(std::memory_order_acquire))
      while (s->tsInUse.load(std::memory_order_acquire) != 0 &&
             s->tsID.load(std::memory_order_acquire) != aExceptThreadID)
        zvplYield();
}

void TzvThreadStates::Release(TzvThreadState* aState) noexcept {
  aState->tsID.store(0, std::memory_order_release);
  aState->tsInUse.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvInternalReadWritePortal

TzvInternalReadWritePortal::TzvInternalReadWritePortal() = default;

TzvInternalReadWritePortal::~TzvInternalReadWritePortal() {
  // Wait for every reader and writer to leave; the thread-state table frees its records afterwards.
  const uint32_t self = zvplCurrentThreadId();
  if (rwpWriterID.load(std::memory_order_acquire) != self) EnterWrite();
  // A thread whose release let us in may still be setting an event. A writer counts itself in rwpLeaving; a
  // reader keeps its state record claimed until its last access to the portal.
  while (rwpLeaving.load(std::memory_order_acquire) != 0)
    zvplYield();
  rwpThreadStates.WaitUntilReleased(self);
}

void TzvInternalReadWritePortal::BeginRead() {
  TzvThreadState* state = rwpThreadStates.Acquire();
  ++state->tsCount;
  // The writer's reads and nested reads take no unit.
  if (state->tsCount > 1 || rwpWriterID.load(std::memory_order_acquire) == zvplCurrentThreadId()) return;
  for (;;) {
    rwpReadEvent.Wait(zvplInfinite);
    if (rwpPortal.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
    // A writer holds or claims the portal: give the unit back and wait for the read event again.
    if (rwpPortal.fetch_add(1, std::memory_order_acq_rel) + 1 == zvPortalFree) rwpWriteEvent.Set();
    zvplYield();
  }
}

void TzvInternalReadWritePortal::EndRead() {
  TzvThreadState* state = rwpThreadStates.Find();
  if (!state || state->tsCount <= 0) PortalAssert(u"EndRead without BeginRead");
  if (--state->tsCount > 0) return;
  if (rwpWriterID.load(std::memory_order_acquire) == zvplCurrentThreadId()) {
    TzvThreadStates::Release(state);
    // Reads begun inside the write took no unit. A read begun before an upgrade did: give it back now, while the
    // writer is still inside, so that EndWrite leaves the counter free.
    if (rwpWriterHoldsUnit) {
      rwpWriterHoldsUnit = false;
      rwpPortal.fetch_add(1, std::memory_order_acq_rel);
    }
    return;
  }
  // Giving the unit back may let a destructor in. The record stays claimed until the event call is done and is
  // released last: the destructor waits for claimed records, so the portal outlives this call.
  if (IsWriterWake(rwpPortal.fetch_add(1, std::memory_order_seq_cst) + 1)) rwpWriteEvent.Set();
  TzvThreadStates::Release(state);
}

void TzvInternalReadWritePortal::EnterWrite() {
  for (;;) {
    if (rwpPortal.fetch_sub(zvPortalFree, std::memory_order_acq_rel) == zvPortalFree) return;
    // Readers (or another writer) are inside: put the claim back; when the value before that was 0 the others
    // left meanwhile, so try again at once, else wait until the last of them wakes us.
    if (rwpPortal.fetch_add(zvPortalFree, std::memory_order_acq_rel) != 0) rwpWriteEvent.Wait(zvplInfinite);
  }
}

bool TzvInternalReadWritePortal::BeginWrite() {
  const uint32_t id = zvplCurrentThreadId();
  if (rwpWriterID.load(std::memory_order_acquire) == id) {
    ++rwpWriterCount;
    return true;
  }
  rwpReadEvent.Reset();
  const uint32_t generation = rwpGeneration.load(std::memory_order_acquire);
  // A reader upgrading to writer gives its unit back so that it does not wait for itself. A thread outside a write
  // that reads holds one unit for as long as it reads, which keeps the counter below the free value (what other
  // threads add back for a while is only units they took): a free counter says that this thread reads nothing, and
  // its thread state is not looked up.
  const TzvThreadState* state =
      rwpPortal.load(std::memory_order_acquire) == zvPortalFree ? nullptr : rwpThreadStates.Find();
  const bool heldUnit = state && state->tsCount > 0;
  if (heldUnit) rwpPortal.fetch_add(1, std::memory_order_acq_rel);
  EnterWrite();
  // Another writer's EndWrite may have set the read event while this one waited.
  rwpReadEvent.Reset();
  if (heldUnit) rwpPortal.fetch_sub(1, std::memory_order_acq_rel);
  rwpWriterID.store(id, std::memory_order_release);
  rwpWriterHoldsUnit = heldUnit;
  // Only the writer inside changes the generation, so a plain increment is atomic here.
  const uint32_t entered = rwpGeneration.load(std::memory_order_relaxed) + 1;
  rwpGeneration.store(entered, std::memory_order_release);
  const bool undisturbed = entered == generation + 1;
  ++rwpWriterCount;
  return undisturbed;
}

void TzvInternalReadWritePortal::EndWrite() {
  if (rwpWriterID.load(std::memory_order_acquire) != zvplCurrentThreadId())
    PortalAssert(u"EndWrite by a thread that is not the writer");
  if (--rwpWriterCount > 0) return;
  // Reads begun inside the write took no unit. When they outlive the write, the thread becomes an ordinary
  // reader and keeps one unit, which its last EndRead gives back.
  int32_t giveBack = zvPortalFree;
  if (!rwpWriterHoldsUnit) {
    const TzvThreadState* state = rwpThreadStates.Find();
    if (state && state->tsCount > 0) giveBack = zvPortalFree - 1;
  }
  rwpWriterHoldsUnit = false;
  rwpLeaving.fetch_add(1, std::memory_order_seq_cst);
  rwpWriterID.store(0, std::memory_order_release);
  rwpPortal.fetch_add(giveBack, std::memory_order_seq_cst);
  rwpWriteEvent.Set();
  rwpReadEvent.Set();
  rwpLeaving.fetch_sub(1, std::memory_order_release);
}

void TzvInternalReadWritePortal::CreateAndRead(TzvInternalReadWritePortal*& aPortal) {
  std::atomic_ref<TzvInternalReadWritePortal*> var(aPortal);
  TzvInternalReadWritePortal* installed = var.load(std::memory_order_acquire);
  if (!installed) {
    auto* own = new TzvInternalReadWritePortal;
    own->BeginRead();
    if (var.compare_exchange_strong(installed, own, std::memory_order_acq_rel)) return;
    own->EndRead();
    own->Free();
  }
  installed->BeginRead();
}

bool TzvInternalReadWritePortal::CreateAndWrite(TzvInternalReadWritePortal*& aPortal) {
  std::atomic_ref<TzvInternalReadWritePortal*> var(aPortal);
  TzvInternalReadWritePortal* installed = var.load(std::memory_order_acquire);
  if (!installed) {
    auto* own = new TzvInternalReadWritePortal;
    const bool result = own->BeginWrite();
    if (var.compare_exchange_strong(installed, own, std::memory_order_acq_rel)) return result;
    own->EndWrite();
    own->Free();
  }
  return installed->BeginWrite();
}
