#include "zvllTypes.h"

TzvUnicodeStrings zvReverseStringArray(std::initializer_list<TzvString> aStrings) {
  return TzvUnicodeStrings(std::rbegin(aStrings), std::rend(aStrings));
}

TzvUnicodeStrings zvReverseStringArray(const TzvUnicodeStrings& aStrings) {
  return TzvUnicodeStrings(aStrings.rbegin(), aStrings.rend());
}

// --- TzvInterfacedObject --------------------------------------------------------------------------------------------

int32_t TzvInterfacedObject::_AddRef() {
  return InnerAddRefImpl();
}

int32_t TzvInterfacedObject::_Release() {
  return InnerReleaseImpl();
}

int32_t TzvInterfacedObject::InnerReleaseImpl() {
  int32_t count = LockedDec(ioRefCount);
  if (count == 0 && !ioKeepAlive.load() && LockedCompareExchange(ioReleased, 1, 0) == 0) Destroy();
  return count;
}

void TzvInterfacedObject::Free() {
  // The temporary reference goes to the object's own count, never to a host: a host frees its aggregated objects
  // from its destructor, when its own count must not move again.
  InnerAddRefImpl();
  struct TDropReference {
    TzvInterfacedObject* Self;
    ~TDropReference() noexcept(false) { Self->InnerReleaseImpl(); }
  } drop{this};
  if (ioKeepAlive.load()) {
    BeforeFree();
    ioKeepAlive.store(false);
  }
}

void TzvInterfacedObject::BeforeDestruction() {
  if (RefCount() != 0) zvRaiseInvalidPointer();
}

// --- lifetime monitors ----------------------------------------------------------------------------------------------

bool TzvLifetimeMonitor::IsAlive() {
  return !ltmIsDead.load() && std::atomic_ref<int32_t>(ltmObjectRefCount).load() >= 1;
}

int32_t TzvLifetimeMonitor::TObjectSide::_AddRef() {
  LockedInc(fOwner.ltmObjectRefCount);
  return fOwner._AddRef();
}

int32_t TzvLifetimeMonitor::TObjectSide::_Release() {
  LockedDec(fOwner.ltmObjectRefCount);
  return fOwner._Release();
}

void TzvLifetimeMonitor::TObjectSide::MarkDead() {
  fOwner.ltmIsDead.store(true);
}

TzvRef<IzvLifetimeMonitorRef> TzvLifetimeMonitor::TObjectSide::MonitorRef() {
  return TzvRef<IzvLifetimeMonitorRef>(&fOwner);
}

bool TzvLifetimeMonitor::TObjectSide::ReuseIfUnseen() {
  // Each object reference counts on the owner as well: one reference of the owner is the caller's own.
  if (fOwner.RefCount() != 1) return false;
  fOwner.ltmIsDead.store(false);
  return true;
}

TzvRef<IzvLifetimeMonitorObject> zvCreateLifetimeMonitor() {
  TzvRef<TzvLifetimeMonitor> monitor = zvNew<TzvLifetimeMonitor>();
  return TzvRef<IzvLifetimeMonitorObject>(monitor->ObjectInterface());
}

TzvLifetimeMonitorSlot::~TzvLifetimeMonitorSlot() {
  if (IzvLifetimeMonitorObject* m = zvTakeAndNil(fMonitor)) {
    m->MarkDead();
    m->_Release();
  }
}

TzvRef<IzvLifetimeMonitorRef> TzvLifetimeMonitorSlot::Get() {
  std::atomic_ref<IzvLifetimeMonitorObject*> slot(fMonitor);
  IzvLifetimeMonitorObject* cur = slot.load(std::memory_order_acquire);
  if (cur == nullptr) {
    TzvRef<IzvLifetimeMonitorObject> fresh = zvCreateLifetimeMonitor();
    IzvLifetimeMonitorObject* expected = nullptr;
    if (slot.compare_exchange_strong(expected, fresh.Get(), std::memory_order_acq_rel)) {
      cur = fresh.Detach(); // the slot keeps this reference
    } else {
      cur = expected; // another thread published first; ours is released with `fresh`
    }
  }
  return cur->MonitorRef();
}

void TzvLifetimeMonitorSlot::Renew() noexcept {
  // A weak reference is taken through Get or copied from one held; with none held and the object between its lives
  // (nobody may call Get on it now), none can appear before the next life begins.
  IzvLifetimeMonitorObject* cur = std::atomic_ref<IzvLifetimeMonitorObject*>(fMonitor).load(std::memory_order_acquire);
  if (cur != nullptr && cur->ReuseIfUnseen()) return;
  if (IzvLifetimeMonitorObject* m = zvTakeAndNil(fMonitor)) {
    m->MarkDead();
    m->_Release();
  }
}

void TzvLifetimeMonitorSlot::MarkDead() noexcept {
  if (IzvLifetimeMonitorObject* m = std::atomic_ref<IzvLifetimeMonitorObject*>(fMonitor).load()) m->MarkDead();
}

TzvRef<IzvLifetimeMonitorRef> TzvLifetimeTrackedObject::GetLifetimeMonitor() {
  return ltoLifetimeMonitor.Get();
}

void TzvLifetimeTrackedObject::BeforeDestruction() {
  ltoLifetimeMonitor.MarkDead();
}
