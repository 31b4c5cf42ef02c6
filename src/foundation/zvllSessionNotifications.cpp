/*
 * Keeps a locked, doubly linked list of notifiers for a session and tells each of them once when
 * the session ends. AddNotifier links an item and packs its handles into an id; RemoveNotifier
 * decodes and checks that id before it unlinks the item. Both ways out of the list go through
 * Unlink under the lock, and whoever unlinked an item then frees it outside the lock. The isolator
 * registers itself as a notifier and passes the end of the session on to its owner, unless Detach
 * has cut the relation first.
 */
#include "zvllSessionNotifications.h"

#include <atomic>

#include "zvllEndian.h"

namespace {

// Registries and registrations are known by handle; an id never carries an address. The tables are never
// destroyed: a registry held by a static that outlives them would otherwise release its handles into freed memory.
TzvHandleTable<TzvSessionNotifications>& RegistryTable() {
  static auto* table = new TzvHandleTable<TzvSessionNotifications>();
  return *table;
}

TzvHandleTable<TzvSessionNotifierItem>& ItemTable() {
  static auto* table = new TzvHandleTable<TzvSessionNotifierItem>();
  return *table;
}

// Item handle 0x00012345 is split into D2 = 0x2345 and D3 = 0x0001; DecodeID joins the halves
// again.
TzvNotifierID MakeID(TzvHandle aRegistry, TzvHandle aItem, uint32_t aTick) noexcept {
  TzvNotifierID id{};
  id.D1 = aRegistry;
  id.D2 = static_cast<uint16_t>(aItem & 0xFFFFu);
  id.D3 = static_cast<uint16_t>(aItem >> 16);
  zvWriteUInt32LE(&id.D4[0], aTick);
  zvWriteUInt32LE(&id.D4[4], aRegistry ^ aItem ^ aTick);
  return id;
}

struct TzvDecodedID {
  TzvHandle Registry;
  TzvHandle Item;
  uint32_t Tick;
  uint32_t Check;
};

// Only unpacks the fields; RemoveNotifier compares Check with the other three.
TzvDecodedID DecodeID(const TzvNotifierID& aID) noexcept {
  return {aID.D1, static_cast<uint32_t>(aID.D2) | (static_cast<uint32_t>(aID.D3) << 16), zvReadUInt32LE(&aID.D4[0]),
          zvReadUInt32LE(&aID.D4[4])};
}

} // namespace

// ---- TzvSessionNotifierItem ----------------------------------------------------------------------------------------

TzvSessionNotifierItem::TzvSessionNotifierItem(TzvSessionNotifications* aParent, IzvSessionNotifier* aNotifier,
                                               uint32_t aTickCount)
    : sniTickCount(aTickCount), sniParent(aParent), sniNotifier(aNotifier) {}

TzvSessionNotifierItem::~TzvSessionNotifierItem() {
  sniTickCount = 0;
  try {
    // The reference is dropped explicitly inside the try, because the member's own destruction
    // runs after the body, where an exception could not be caught here.
    sniNotifier.Reset();
  } catch (...) {
    // The last reference of a notifier may run arbitrary code; the registration ends regardless.
  }
}

// ---- TzvSessionNotifications ---------------------------------------------------------------------------------------

TzvSessionNotifications::TzvSessionNotifications(IzvInterface* aController)
    : TzvAggregatableObject(aController), snHandle(RegistryTable().Allocate(this)) {}

// The padlock goes last because Disconnected takes it for every item, even to find the list empty.
TzvSessionNotifications::~TzvSessionNotifications() {
  Disconnected();
  RegistryTable().Release(snHandle);
  if (snPadlock != nullptr) snPadlock->Free();
}

// Returns with the lock held, so each caller must unlock it on every path. The pointer is read
// again after creation because another thread may have installed the padlock first.
TzvPadlock* TzvSessionNotifications::Lock() {
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(snPadlock).load(std::memory_order_acquire);
  if (lock != nullptr) {
    lock->Lock();
    return lock;
  }
  TzvPadlock::CreateAndLock(snPadlock, true);
  return std::atomic_ref<TzvPadlock*>(snPadlock).load(std::memory_order_acquire);
}

// The caller must hold the list lock and becomes responsible for freeing the item. Releasing the
// handle here means that a later lookup by an old id no longer finds the item.
void TzvSessionNotifications::Unlink(TzvSessionNotifierItem* aItem) noexcept {
  if (aItem->sniPrev != nullptr)
    aItem->sniPrev->sniNext = aItem->sniNext;
  else
    snHead = aItem->sniNext;
  if (aItem->sniNext != nullptr)
    aItem->sniNext->sniPrev = aItem->sniPrev;
  else
    snTail = aItem->sniPrev;
  aItem->sniPrev = aItem->sniNext = nullptr;
  ItemTable().Release(aItem->sniHandle);
  aItem->sniHandle = 0;
  aItem->sniTickCount = 0;
  --snCount;
}

TzvNotifierID TzvSessionNotifications::AddNotifier(IzvSessionNotifier* aNotifier) {
  if (aNotifier == nullptr) return TzvNotifierID{};
  uint32_t tick = zvGetTickCount();
  if (tick == 0) tick = 1; // 0 marks an item that is being removed
  auto* item = new TzvSessionNotifierItem(this, aNotifier, tick);
  TzvHandle handle;
  {
    TzvPadlock* lock = Lock();
    try {
      // The item is not linked yet, so a failure here only needs the unlock and the Free.
      handle = ItemTable().Allocate(item);
    } catch (...) {
      lock->Unlock();
      item->Free();
      throw;
    }
    item->sniHandle = handle;
    // Appending at the tail gives the registration order in which Disconnected, taking from the
    // head, tells the notifiers.
    item->sniPrev = snTail;
    if (snTail != nullptr)
      snTail->sniNext = item;
    else
      snHead = item;
    snTail = item;
    ++snCount;
    lock->Unlock();
  }
  // Built from local values only: once the lock is released, another thread may already have freed
  // the item.
  return MakeID(snHandle, handle, tick);
}

void TzvSessionNotifications::RemoveNotifier(const TzvNotifierID& aID) {
  const TzvDecodedID id = DecodeID(aID);
  // The null id ends here, since its item handle is 0.
  if (id.Registry != snHandle || id.Item == 0) return;
  if ((id.Registry ^ id.Item ^ id.Tick) != id.Check) return;
  TzvSessionNotifierItem* item;
  {
    TzvPadlock* lock = Lock();
    // Under the list lock an item found by its handle is registered here and alive: registrations leave the item
    // table before their item is freed, and only under this lock.
    item = ItemTable().Find(id.Item);
    // The item table is shared by all registries, hence the parent test; the tick tells apart two
    // items that had the same handle at different times.
    if (item == nullptr || item->sniParent != this || item->sniTickCount != id.Tick) {
      lock->Unlock();
      return;
    }
    Unlink(item);
    lock->Unlock();
  }
  item->Free(); // releases the notifier outside the lock
}

// The head is read afresh in each round, so notifiers may add or remove registrations during the
// call; one added meanwhile is told as well. An item being told is already unlinked, so removing
// it by its id does nothing and it is freed once.
void TzvSessionNotifications::Disconnected() {
  for (;;) {
    TzvSessionNotifierItem* item;
    {
      TzvPadlock* lock = Lock();
      item = snHead;
      if (item != nullptr) Unlink(item);
      lock->Unlock();
    }
    if (item == nullptr) return;
    try {
      if (item->sniNotifier) item->sniNotifier->Disconnected();
    } catch (...) {
      // One notifier's failure does not keep the others from being told.
    }
    item->Free();
  }
}

int32_t TzvSessionNotifications::Count() {
  TzvPadlock* lock = Lock();
  const int32_t n = snCount;
  lock->Unlock();
  return n;
}

// ---- TzvSessionNotifierIsolator ------------------------------------------------------------------------------------

TzvSessionNotifierIsolator::TzvSessionNotifierIsolator(IzvSessionNotifier* aOwner,
                                                       IzvSessionNotifications* aSessionNotifications)
    : sniOwner(aOwner), sniSessionNotifications(aSessionNotifications) {
  // The registry's item now holds a reference to this isolator, which in turn holds the registry.
  // Disconnected or Detach must break this ring before either can go.
  if (sniSessionNotifications) sniNotifierID = sniSessionNotifications->AddNotifier(this);
}

TzvSessionNotifierIsolator::~TzvSessionNotifierIsolator() {
  if (sniPadlock != nullptr) sniPadlock->Free();
}

TzvPadlock* TzvSessionNotifierIsolator::Lock() {
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(sniPadlock).load(std::memory_order_acquire);
  if (lock != nullptr) {
    lock->Lock();
    return lock;
  }
  TzvPadlock::CreateAndLock(sniPadlock);
  return std::atomic_ref<TzvPadlock*>(sniPadlock).load(std::memory_order_acquire);
}

void TzvSessionNotifierIsolator::Disconnected() {
  // Declared before the unlock guard and so destroyed after it: the padlock is released before the
  // last reference can free it.
  TzvRef<IzvSessionNotifierIsolator> self(this); // the registry may drop the last reference meanwhile
  TzvPadlock* lock = Lock();
  struct TzvUnlock {
    TzvPadlock* fLock;
    ~TzvUnlock() { fLock->Unlock(); }
  } unlock{lock};
  // The owner is taken out before the call, so a second call finds null and tells nobody. The call
  // runs under the lock, which makes a Detach on another thread wait until the owner has returned.
  IzvSessionNotifier* owner = sniOwner;
  sniOwner = nullptr;
  sniSessionNotifications = nullptr;
  if (owner != nullptr) owner->Disconnected();
}

void TzvSessionNotifierIsolator::Detach() {
  TzvRef<IzvSessionNotifierIsolator> self(this);
  TzvPadlock* lock = Lock();
  struct TzvUnlock {
    TzvPadlock* fLock;
    ~TzvUnlock() { fLock->Unlock(); }
  } unlock{lock};
  // Moved to a local so that the member is already empty when RemoveNotifier drops the registry's
  // reference to this isolator. If the registry has already unlinked the item, the id is ignored,
  // and a Disconnected waiting for the lock finds no owner.
  TzvRef<IzvSessionNotifications> registry = std::move(sniSessionNotifications);
  sniOwner = nullptr;
  if (registry) registry->RemoveNotifier(sniNotifierID);
}
