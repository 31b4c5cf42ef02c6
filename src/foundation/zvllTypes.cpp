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

TzvRef<IzvLifetimeMonitorObject> zvCreateLifetimeMonitor() {
  TzvRef<TzvLifetimeMonitor> monitor = zvNew<TzvLifetimeMonitor>();
  return TzvRef<IzvLifetimeMonitorObject>(monitor->ObjectInterface());
}

TzvLifetimeTrackedObject::~TzvLifetimeTrackedObject() {
  if (IzvLifetimeMonitorObject* monitor =
          LockedExchange(ltoLifetimeMonitor, static_cast<IzvLifetimeMonitorObject*>(nullptr))) {
    monitor->MarkDead();
    monitor->_Release();
  }
}

TzvRef<IzvLifetimeMonitorRef> TzvLifetimeTrackedObject::GetLifetimeMonitor() {
  IzvLifetimeMonitorObject* monitor = std::atomic_ref<IzvLifetimeMonitorObject*>(ltoLifetimeMonitor).load();
  if (monitor == nullptr) {
    IzvLifetimeMonitorObject* created = zvCreateLifetimeMonitor().Detach();
    monitor = LockedCompareExchange(ltoLifetimeMonitor, created, static_cast<IzvLifetimeMonitorObject*>(nullptr));
    if (monitor == nullptr) {
      monitor = created;
    } else {
      created->_Release(); // another thread installed its monitor first
    }
  }
  return monitor->MonitorRef();
}

void TzvLifetimeTrackedObject::BeforeDestruction() {
  if (IzvLifetimeMonitorObject* monitor = std::atomic_ref<IzvLifetimeMonitorObject*>(ltoLifetimeMonitor).load())
    monitor->MarkDead();
}
