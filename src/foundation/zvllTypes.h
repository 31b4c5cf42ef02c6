// Base objects and reference-counted interfaces.
//
// TzvObject          root of the server's classes; instances come from the memory manager. Destroy with Free()
//                    or zvFreeAndNil, never with a bare delete (Free runs BeforeDestruction first).
// IzvInterface       root of every reference-counted interface (IzvXxx). Interfaces derive from it *virtually*,
//                    so a class can implement several interfaces and still have one count:
//                      class IzvFoo : public virtual IzvInterface { ... };
//                      class TzvBar : public TzvInterfacedObject, public IzvFoo, public IzvBaz { ... };
// TzvRef<T>          the one intrusive smart pointer for interfaces and interfaced objects: holds one reference,
//                    AddRef on copy, Release on reset/destruction. Cast between interfaces with zvQueryInterface
//                    (dynamic_cast; nil when the object does not implement the interface).
// TzvInterfacedObject
//                    intrusive count (ioRefCount). The count is 1 while the constructor runs, so a constructor may
//                    hand out and drop references without freeing the object; zvNew<T>(...) then adopts that
//                    construction reference into the TzvRef it answers. zvConstruct<T>(...) instead drops it and
//                    answers a raw pointer with count 0 (the owner keeps the object, usually kept-alive, and
//                    ends it with Free()).
//                    A kept-alive object survives its count reaching 0 and dies in Free(); otherwise the last
//                    Release destroys it (once: ioReleased is set with a compare-exchange).
// TzvAggregatableObject
//                    counts through its host when it has one (the host's count keeps it alive; the host frees it).
// TzvLifetimeTrackedObject / TzvLifetimeMonitor
//                    weak references: GetLifetimeMonitor() answers an IzvLifetimeMonitorRef whose IsAlive turns
//                    false when the object is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "zvllLockedFuncs.h"
#include "zvllMemoryManager.h"
#include "zvllSysUtils.h"

// A thread priority: the system's values -15 .. 15; a signed byte where it is stored or sent (message headers).
using TzvThreadPriority = int8_t;

// A dynamic array of strings.
using TzvUnicodeStrings = std::vector<TzvString>;

// The same strings in reverse order.
TzvUnicodeStrings zvReverseStringArray(std::initializer_list<TzvString> aStrings);
TzvUnicodeStrings zvReverseStringArray(const TzvUnicodeStrings& aStrings);

// --- TzvObject ------------------------------------------------------------------------------------------------------

class TzvObject {
public:
  TzvObject() = default;
  TzvObject(const TzvObject&) = delete;
  TzvObject& operator=(const TzvObject&) = delete;
  virtual ~TzvObject() = default;

  // Instances live in blocks of the memory manager.
  static void* operator new(std::size_t aSize) { return zvGetMem(aSize == 0 ? 1 : aSize); }
  static void operator delete(void* aP) noexcept {
    if (aP != nullptr) zvMemoryManagerTable.FreeMem(aP);
  }

  // Runs before any destructor; may refuse the destruction by raising (the object then stays alive).
  virtual void BeforeDestruction() {}

  // Ends the object: BeforeDestruction, then the destructors. Interfaced objects override this to honour their
  // references and keep-alive.
  virtual void Free() { Destroy(); }

  // Destroys unconditionally (BeforeDestruction still runs first and may raise).
  void Destroy() {
    BeforeDestruction();
    delete this;
  }
};

// Takes the object out of the variable with one atomic exchange, then frees it when it was not nil. Two threads
// calling this on one variable free the object once.
template <class T> inline void zvFreeAndNil(T*& aObject) {
  static_assert(std::is_base_of_v<TzvObject, T>, "zvFreeAndNil frees TzvObject descendants");
  if (T* old = zvTakeAndNil(aObject)) static_cast<TzvObject*>(old)->Free();
}

// --- interfaces and the smart pointer -------------------------------------------------------------------------------

class IzvInterface {
public:
  // Answer the new count.
  virtual int32_t _AddRef() = 0;
  virtual int32_t _Release() = 0;

protected:
  virtual ~IzvInterface() = default;
};

template <class T> class TzvRef {
public:
  using element_type = T;

  constexpr TzvRef() noexcept = default;
  constexpr TzvRef(std::nullptr_t) noexcept {}
  // Takes a new reference on aP.
  TzvRef(T* aP) noexcept : fP(aP) {
    if (fP != nullptr) fP->_AddRef();
  }
  TzvRef(const TzvRef& aOther) noexcept : TzvRef(aOther.fP) {}
  TzvRef(TzvRef&& aOther) noexcept : fP(std::exchange(aOther.fP, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TzvRef(const TzvRef<U>& aOther) noexcept : TzvRef(static_cast<T*>(aOther.Get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TzvRef(TzvRef<U>&& aOther) noexcept : fP(static_cast<T*>(aOther.Detach())) {}
  ~TzvRef() {
    if (fP != nullptr) fP->_Release();
  }

  TzvRef& operator=(const TzvRef& aOther) {
    TzvRef(aOther).Swap(*this);
    return *this;
  }
  TzvRef& operator=(TzvRef&& aOther) noexcept {
    TzvRef(std::move(aOther)).Swap(*this);
    return *this;
  }
  TzvRef& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  // Wraps a pointer whose reference the caller hands over (no AddRef).
  static TzvRef Adopt(T* aP) noexcept {
    TzvRef r;
    r.fP = aP;
    return r;
  }
  // Gives up the held reference without releasing it; the caller now owns it.
  T* Detach() noexcept { return std::exchange(fP, nullptr); }

  void Reset() {
    if (T* old = std::exchange(fP, nullptr)) old->_Release();
  }
  void Swap(TzvRef& aOther) noexcept { std::swap(fP, aOther.fP); }

  T* Get() const noexcept { return fP; }
  T* operator->() const noexcept { return fP; }
  T& operator*() const noexcept { return *fP; }
  explicit operator bool() const noexcept { return fP != nullptr; }

  // Takes the pointer out with one atomic exchange, none when it is nil (for zvIntfNil).
  T* ExchangeNil() noexcept { return zvTakeAndNil(fP); }

private:
  T* fP = nullptr;
};

template <class T, class U> bool operator==(const TzvRef<T>& a, const TzvRef<U>& b) noexcept {
  return a.Get() == b.Get();
}
template <class T> bool operator==(const TzvRef<T>& a, std::nullptr_t) noexcept {
  return a.Get() == nullptr;
}

// The interface T of the object behind aP, or nil when it does not implement T.
template <class T, class U> TzvRef<T> zvQueryInterface(U* aP) {
  return TzvRef<T>(aP == nullptr ? nullptr : dynamic_cast<T*>(aP));
}
template <class T, class U> TzvRef<T> zvQueryInterface(const TzvRef<U>& aP) {
  return zvQueryInterface<T>(aP.Get());
}

// Takes the interface out of the variable with one atomic exchange, then releases it. Two threads calling this on
// one variable release once.
template <class T> inline void zvIntfNil(TzvRef<T>& aRef) {
  if (T* old = aRef.ExchangeNil()) old->_Release();
}

// --- TzvInterfacedObject --------------------------------------------------------------------------------------------

class TzvInterfacedObject : public TzvObject, public virtual IzvInterface {
public:
  explicit TzvInterfacedObject(bool aKeepAlive = false) noexcept : ioKeepAlive(aKeepAlive) {}

  int32_t _AddRef() override;
  int32_t _Release() override;

  int32_t RefCount() const noexcept { return std::atomic_ref<const int32_t>(ioRefCount).load(); }
  bool KeptAlive() const noexcept { return ioKeepAlive.load(); }

  // Drops the construction reference without destroying (count 1 → 0). Called once by zvConstruct.
  void AfterConstruction() noexcept { LockedDec(ioRefCount); }

  // Drops the object's keep-alive: the object dies as soon as its last reference goes, at the latest here.
  void Free() override;

  // Refuses destruction while references exist (EInvalidPointer).
  void BeforeDestruction() override;

protected:
  // Runs in Free() before a kept-alive object loses its keep-alive.
  virtual void BeforeFree() {}

  // The object's own count, bypassing any controller.
  int32_t InnerAddRefImpl() noexcept { return LockedInc(ioRefCount); }
  int32_t InnerReleaseImpl();

private:
  int32_t ioRefCount = 1; // 1 while constructing
  int32_t ioReleased = 0; // set once, atomically, by the destroying release
  std::atomic<bool> ioKeepAlive;
};

// Creates an interfaced object and answers a reference that adopts its construction reference.
template <class T, class... A> TzvRef<T> zvNew(A&&... aArgs) {
  static_assert(std::is_base_of_v<TzvInterfacedObject, T>, "zvNew creates interfaced objects");
  return TzvRef<T>::Adopt(new T(std::forward<A>(aArgs)...));
}

// Creates an interfaced object and drops its construction reference: the caller owns it (ends it with Free()).
template <class T, class... A> T* zvConstruct(A&&... aArgs) {
  static_assert(std::is_base_of_v<TzvInterfacedObject, T>, "zvConstruct creates interfaced objects");
  T* obj = new T(std::forward<A>(aArgs)...);
  obj->AfterConstruction();
  return obj;
}

// --- TzvAggregatableObject ------------------------------------------------------------------------------------------

// An object that may live inside a host: its interface references count through aoHost (held without a reference)
// when a host is set, else through its own count.
class TzvAggregatableObject : public TzvInterfacedObject {
public:
  explicit TzvAggregatableObject(IzvInterface* aHost, bool aKeepAlive = false) noexcept
      : TzvInterfacedObject(aKeepAlive), aoHost(aHost) {}

  IzvInterface* Host() const noexcept { return aoHost; }

  int32_t _AddRef() override { return ControllerAddRef(); }
  int32_t _Release() override { return ControllerRelease(); }

  virtual int32_t InnerAddRef() { return InnerAddRefImpl(); }
  virtual int32_t InnerRelease() { return InnerReleaseImpl(); }
  virtual int32_t ControllerAddRef() { return aoHost != nullptr ? aoHost->_AddRef() : InnerAddRef(); }
  virtual int32_t ControllerRelease() { return aoHost != nullptr ? aoHost->_Release() : InnerRelease(); }

private:
  IzvInterface* aoHost;
};

// --- lifetime monitors ----------------------------------------------------------------------------------------------

// Held by weak references.
class IzvLifetimeMonitorRef : public virtual IzvInterface {
public:
  // True while the tracked object exists.
  virtual bool IsAlive() = 0;
};

// Held by the tracked object: its references also count the monitor's object references.
class IzvLifetimeMonitorObject : public virtual IzvInterface {
public:
  // Marks the tracked object as destroyed.
  virtual void MarkDead() = 0;
  // The weak-reference face of the same monitor.
  virtual TzvRef<IzvLifetimeMonitorRef> MonitorRef() = 0;
  // For an object between two lives under the same address: when the caller's object reference is the only reference
  // of the monitor, of either face (no weak reference exists, so nobody has seen it or can ask it anything), clears
  // its dead mark and answers true: the monitor may serve the next life. False otherwise, nothing changed.
  virtual bool ReuseIfUnseen() = 0;
};

class TzvLifetimeMonitor : public TzvInterfacedObject, public IzvLifetimeMonitorRef {
public:
  TzvLifetimeMonitor() noexcept : TzvInterfacedObject(false), fObjectSide(*this) {}

  bool IsAlive() override;

  // The object face; references through it count ltmObjectRefCount as well.
  IzvLifetimeMonitorObject* ObjectInterface() noexcept { return &fObjectSide; }

private:
  class TObjectSide final : public IzvLifetimeMonitorObject {
  public:
    explicit TObjectSide(TzvLifetimeMonitor& aOwner) noexcept : fOwner(aOwner) {}
    int32_t _AddRef() override;
    int32_t _Release() override;
    void MarkDead() override;
    TzvRef<IzvLifetimeMonitorRef> MonitorRef() override;
    bool ReuseIfUnseen() override;

  private:
    TzvLifetimeMonitor& fOwner;
  };

  int32_t ltmObjectRefCount = 0;
  std::atomic<bool> ltmIsDead{false};
  TObjectSide fObjectSide;
};

// A new monitor, seen from the tracked object's side.
TzvRef<IzvLifetimeMonitorObject> zvCreateLifetimeMonitor();

// The lazily created lifetime monitor of an object: created on first demand and published by compare-exchange
// (a thread that loses the race releases its own monitor). MarkDead tells weak references the object is gone.
class TzvLifetimeMonitorSlot {
public:
  TzvLifetimeMonitorSlot() = default;
  TzvLifetimeMonitorSlot(const TzvLifetimeMonitorSlot&) = delete;
  TzvLifetimeMonitorSlot& operator=(const TzvLifetimeMonitorSlot&) = delete;
  ~TzvLifetimeMonitorSlot();

  TzvRef<IzvLifetimeMonitorRef> Get();
  void MarkDead() noexcept;
  // Ends the monitor's life for an object that begins a new life under the same address: weak references still held
  // see the object gone (the monitor is marked dead and let go, the next Get makes a fresh one). A monitor nobody
  // holds a weak reference of stays for the next life: no reference of the ended life exists to see it alive again.
  void Renew() noexcept;

private:
  IzvLifetimeMonitorObject* fMonitor = nullptr; // one reference held
};

class TzvLifetimeTrackedObject : public TzvObject {
public:
  TzvLifetimeTrackedObject() = default;

  // The monitor of this object, created on first demand (racing callers get the same one).
  TzvRef<IzvLifetimeMonitorRef> GetLifetimeMonitor();

  // Marks the monitor dead.
  void BeforeDestruction() override;

private:
  TzvLifetimeMonitorSlot ltoLifetimeMonitor;
};
