#include "zvsdServerObjects.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "zvllConvertException.h"
#include "zvllException.h"
#include "zvllExceptionData.h"
#include "zvllHandleTable.h"
#include "zvllNames.h"
#include "zvsdServerEngine.h"
#include "zvsdSimpleLock.h"
#include "platform/zvplSpinWait.h"

ZV_DEFINE_CLASSINFO(TzvAbstractServerObject, TzvClassInfo,
                    (u"TzvAbstractServerObject", &TzvLifetimeTrackedPersistent::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvExtendableServerObject, TzvClassInfo,
                    (u"TzvExtendableServerObject", &TzvAbstractServerObject::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvLockedOptionsExtendableServerObject, TzvClassInfo,
                    (u"TzvLockedOptionsExtendableServerObject", &TzvExtendableServerObject::zvClassInfo, nullptr));

namespace {

constexpr int32_t kS_OK = 0;

// The process-wide table of live engine objects (20 slot bits, 12 generation bits), in 16 shards so that sessions
// making and freeing cursors and results at once do not queue on one mutex. Never destroyed, so objects that
// outlive static destruction can still withdraw their handles.
constexpr unsigned kObjectTableShards = 16;
using TzvObjectTable = TzvHandleTable<TzvAbstractServerObject, 20, kObjectTableShards>;
TzvObjectTable& objectTable() {
  static auto* table = new TzvObjectTable();
  return *table;
}

// Lookups hold the shared side of their handle's lock while they read the object; withdrawing a handle takes the
// exclusive side, so a lookup that found the object finishes reading it before destruction goes on. The locks are
// striped by the handle's slot: a lookup waits only for the release of an object on its own stripe, never for every
// object that any session frees.
//
// A stripe is one word: the lookups inside, counted in steps of two, and the withdrawal's bit. A lookup adds itself
// and goes on unless the bit is set, in which case it takes itself out again and waits for the bit to go; a
// withdrawal sets the bit (one withdrawal at a time) and waits until the lookups inside have left. Every request
// looks a handle up, so the shared side is one addition to enter and one to leave; both sides hold the stripe for a
// few instructions only (a table probe and a cast, a slot's release), so a wait spins and then gives the processor up.
class TzvLookupStripe {
public:
  void lock_shared() noexcept {
    for (uint32_t attempt = 0;;) {
      if ((fWord.fetch_add(kLookup, std::memory_order_acquire) & kWithdrawal) == 0) [[likely]]
        return;
      fWord.fetch_sub(kLookup, std::memory_order_relaxed);
      while ((fWord.load(std::memory_order_relaxed) & kWithdrawal) != 0)
        zvplSpinWait(attempt++);
    }
  }
  void unlock_shared() noexcept { fWord.fetch_sub(kLookup, std::memory_order_release); }
  void lock() noexcept {
    uint32_t attempt = 0;
    uint32_t word = fWord.load(std::memory_order_relaxed);
    for (;;) {
      if ((word & kWithdrawal) == 0) {
        if (fWord.compare_exchange_weak(word, word | kWithdrawal, std::memory_order_acquire,
                                        std::memory_order_relaxed))
          break;
        continue;
      }
      zvplSpinWait(attempt++);
      word = fWord.load(std::memory_order_relaxed);
    }
    // The lookups inside read the object until they leave; those that come now see the bit and stay out.
    while ((fWord.load(std::memory_order_acquire) & ~kWithdrawal) != 0)
      zvplSpinWait(attempt++);
  }
  void unlock() noexcept { fWord.fetch_and(~kWithdrawal, std::memory_order_release); }

private:
  static constexpr uint32_t kWithdrawal = 1;
  static constexpr uint32_t kLookup = 2;
  alignas(64) std::atomic<uint32_t> fWord{0};
};
constexpr uint32_t kLookupStripes = 64;
TzvLookupStripe& lookupLock(TzvBaseID aHandle) {
  static auto* stripes = new TzvLookupStripe[kLookupStripes];
  return stripes[TzvObjectTable::SlotOf(aHandle) % kLookupStripes];
}

// The allow-list of creatable class ids, with a registration count each.
struct TzvCreatableClasses {
  std::mutex lock;
  std::vector<std::pair<TzvGuid, int32_t>> ids;
};

TzvCreatableClasses& creatableClasses() {
  static auto* list = new TzvCreatableClasses();
  return *list;
}

TzvAbstractServerObject* sessionOfParent(TzvExtendableServerObject* aParent) {
  if (aParent == nullptr) return nullptr;
  return aParent->asoIsSession() ? aParent : aParent->SessionObject();
}

} // namespace

// ---- creatable classes ----------------------------------------------------------------------------------------------

void zvRegisterCreatableClass(const TzvGuid& aClassID) {
  auto& c = creatableClasses();
  std::lock_guard<std::mutex> guard(c.lock);
  for (auto& e : c.ids)
    if (e.first == aClassID) {
      ++e.second;
      return;
    }
  c.ids.emplace_back(aClassID, 1);
}

void zvUnregisterCreatableClass(const TzvGuid& aClassID) {
  auto& c = creatableClasses();
  std::lock_guard<std::mutex> guard(c.lock);
  for (size_t i = 0; i < c.ids.size(); ++i)
    if (c.ids[i].first == aClassID) {
      if (--c.ids[i].second <= 0) c.ids.erase(c.ids.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

bool zvIsCreatableClass(const TzvGuid& aClassID) {
  auto& c = creatableClasses();
  std::lock_guard<std::mutex> guard(c.lock);
  for (auto& e : c.ids)
    if (e.first == aClassID) return true;
  return false;
}

// ---- TzvEngineNotify ------------------------------------------------------------------------------------------------

TzvResult TzvEngineNotify::operator()(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) const {
  if (enExtender != nullptr) return enExtender->Notify(aAction, aBefore, aArgs);
  if (enObject != nullptr) return enObject->NotifyExtenders(aAction, aBefore, aArgs);
  return 0;
}

// ---- TzvAbstractServerObject ----------------------------------------------------------------------------------------

TzvAbstractServerObject::TzvAbstractServerObject(TzvAbstractServerObject* aSession)
    : asoSession(aSession), asoSessionID(aSession != nullptr ? aSession->asoHandle : 0) {
  asoHandle = objectTable().Allocate(this);
}

TzvAbstractServerObject::~TzvAbstractServerObject() {
  // Objects destroyed without BeforeDestruction (a constructor that raised) still give their handle back.
  asoReleaseHandle();
  asoSession = nullptr;
}

void TzvAbstractServerObject::asoReleaseHandle() noexcept {
  // An object that ends a life and stays keeps its handle: lookups refuse it by the destroying mark, set before this
  // (BeforeDestruction), and may go on reading it, since it is not freed. Its destruction withdraws the handle under
  // the lookup lock as below.
  if (std::exchange(asoKeepSlot, false)) {
    asoHandleLeft = true;
    return;
  }
  asoHandleLeft = false;
  // Destruction asks twice (BeforeDestruction, then the destructor for objects that never got there): a handle no
  // longer live is seen without the locks. Only this object withdraws its handle, and a slot reissued since carries
  // another generation, so the look cannot miss a handle still to be withdrawn.
  if (objectTable().Find(asoHandle) != this) return;
  std::unique_lock<TzvLookupStripe> guard(lookupLock(asoHandle));
  objectTable().Release(asoHandle);
}

void TzvAbstractServerObject::asoIssueHandle() {
  asoReleaseHandle();
  asoHandle = objectTable().Allocate(this);
}

bool TzvAbstractServerObject::asoResumeHandle() noexcept {
  // Only this object withdraws its handle, and that clears the mark: a handle left in place still names it.
  return std::exchange(asoHandleLeft, false);
}

void TzvAbstractServerObject::asoSetSession(TzvAbstractServerObject* aSession) {
  asoSession = aSession;
  asoSessionID = aSession != nullptr ? aSession->asoHandle : 0;
}

uint32_t TzvAbstractServerObject::LiveObjectCount() {
  return objectTable().Count();
}

TzvResult TzvAbstractServerObject::asoLookup(TzvSessionID aSessionID, TzvBaseID aBaseID, void*& aBase,
                                             TzvClassCast aCast) noexcept {
  aBase = nullptr;
  std::shared_lock<TzvLookupStripe> guard(lookupLock(aBaseID));
  TzvAbstractServerObject* obj = objectTable().Find(aBaseID);
  if (obj == nullptr || obj->Destroying() || obj->asoSessionID != aSessionID) return zvrcInvalidHandle;
  void* cast = aCast(obj);
  if (cast == nullptr) return zvrcInvalidHandle;
  // A request being served counts itself in flight on the object's session before it has the object: a failure of
  // the session from now on leaves the cleanup that frees the object to the request's end. A session whose cleanup
  // is claimed already hands out nothing.
  if (TzvRequestCleanupScope* request = TzvRequestCleanupScope::Current(); request != nullptr) {
    TzvSimpleLock* lock = obj->asoRequestLock();
    if (lock != nullptr && !request->Enter(lock)) return zvrcInvalidHandle;
  }
  aBase = cast;
  return 0;
}

TzvSimpleLock* TzvAbstractServerObject::asoRequestLock() noexcept {
  return asoSession != nullptr ? asoSession->asoRequestLock() : nullptr;
}

void TzvAbstractServerObject::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvLifetimeTrackedPersistent::WriteInfo(aContainer);
  if (aContainer != nullptr) aContainer->AddBooleanValue(u"Destroying", Destroying());
}

TzvBaseID TzvAbstractServerObject::asoGetRemoteID() {
  return asoHandle;
}

bool TzvAbstractServerObject::asoGetIsRemote() {
  return false;
}

TzvThreadPriority TzvAbstractServerObject::asoGetRemoteThreadPriority() {
  return 0;
}

void TzvAbstractServerObject::asoSetRemoteThreadPriority(TzvThreadPriority) {}

int32_t TzvAbstractServerObject::asoGetMinVersion() {
  if (asoSession != nullptr) return asoSession->asoGetMinVersion();
  return zvGetCurrentThreadZvVersion();
}

int32_t TzvAbstractServerObject::asoQueryInterfaceForClass(const TzvGuid& aClassID, IzvInterface*,
                                                           TzvInterfaceID aInterfaceID,
                                                           TzvRef<IzvInterface>& aInterface) {
  aInterface = nullptr;
  if (aClassID != zvSelfClassID) return zvE_NOINTERFACE;
  // Only objects that are interfaces themselves can answer for their own class.
  auto* self = dynamic_cast<IzvInterface*>(this);
  if (self == nullptr) return zvE_NOINTERFACE;
  IzvInterface* p = aInterfaceID != nullptr ? aInterfaceID(self) : self;
  if (p == nullptr) return zvE_NOINTERFACE;
  aInterface = TzvRef<IzvInterface>(p);
  return kS_OK;
}

TzvBaseServerEngine* TzvAbstractServerObject::asoGetServerEngine() {
  return nullptr;
}

TzvResult TzvAbstractServerObject::asoConvertException(const std::exception_ptr& aException) {
  TzvBaseServerEngine* engine = nullptr;
  try {
    engine = asoGetServerEngine();
  } catch (...) {
    engine = nullptr;
  }
  if (engine != nullptr) return engine->bseConvertException(aException, this);
  return ConvertException(aException, nullptr, this, MinVersion());
}

void TzvAbstractServerObject::PrepareDestroy() {}

TzvResult TzvAbstractServerObject::Close() {
  if (Destroying()) return zvrcSystemReentered;
  TzvBaseServerEngine* engine = asoGetServerEngine();
  try {
    Free();
  } catch (...) {
    if (engine != nullptr) return engine->bseConvertException(std::current_exception(), nullptr);
    return ConvertException(std::current_exception());
  }
  return 0;
}

int32_t TzvAbstractServerObject::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID,
                                                   IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                                                   TzvRef<IzvInterface>& aInterface) {
  aInterface = nullptr;
  // Only classes a module put on the allow-list are created for clients; the self class id creates nothing.
  if (aClassID != zvSelfClassID && !zvIsCreatableClass(aClassID)) return zvE_NOINTERFACE;
  const size_t dot = aName.find(u'.');
  const TzvString first = aName.substr(0, dot);
  const TzvString rest = dot == TzvString::npos ? TzvString(u"<Self>") : aName.substr(dot + 1);
  if (zvSameTextAscii(first, u"<Self>")) {
    if (zvSameTextAscii(rest, u"<Self>")) return asoQueryInterfaceForClass(aClassID, aOuter, aInterfaceID, aInterface);
    return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  }
  if (zvSameTextAscii(first, u"<Session>")) {
    TzvAbstractServerObject* session = asoIsSession() ? this : asoSession;
    if (session == nullptr) return zvE_NOINTERFACE;
    return session->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  }
  TzvBaseServerEngine* engine = asoGetServerEngine();
  if (engine == nullptr) return zvE_NOINTERFACE;
  return engine->CreateInstanceByName(asoIsSession() ? this : asoSession, aName, aClassID, aOuter, aInterfaceID,
                                      aInterface);
}

void TzvAbstractServerObject::AfterConstruction() {}

void TzvAbstractServerObject::Free() {
  // A second Free (another thread, or a notification during destruction) does nothing.
  if (asoDestroying.exchange(1, std::memory_order_acq_rel) != 0) return;
  Destroy();
}

// ---- the destroy flag ----
//
// The flag may point at another thread's stack (a close request running on another session's cursor), so it is
// written, replaced and judged under one lock: otherwise the destruction could read the flag, the watching thread
// return and its frame be reused, and the destruction then write into it. One lock for all objects: a flag is set
// only while a close request runs or a test watches; the destruction of every other object skips the lock.
namespace {
std::mutex gDestroyFlagLock;
} // namespace

void TzvAbstractServerObject::SetDestroyFlag(int32_t* aFlag) noexcept {
  std::lock_guard<std::mutex> guard(gDestroyFlagLock);
  asoDestroyFlag.store(aFlag, std::memory_order_release);
}

int32_t* TzvAbstractServerObject::BeginDestroyWatch(int32_t* aFlag) noexcept {
  std::lock_guard<std::mutex> guard(gDestroyFlagLock);
  return asoDestroyFlag.exchange(aFlag, std::memory_order_seq_cst);
}

void TzvAbstractServerObject::EndDestroyWatch(TzvAbstractServerObject* aObject, const int32_t& aFlag,
                                              int32_t* aOuter) noexcept {
  std::lock_guard<std::mutex> guard(gDestroyFlagLock);
  if (aFlag != 0) {
    if (aOuter != nullptr) *aOuter = 1;
    return;
  }
  aObject->asoDestroyFlag.store(aOuter, std::memory_order_release);
}

void TzvAbstractServerObject::asoSignalDestroyFlag() noexcept {
  // Against BeginDestroyWatch followed by Destroying(): with the fence either this reads the new flag or the watcher
  // reads asoDestroying set (and runs nothing on the object).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (asoDestroyFlag.load(std::memory_order_relaxed) == nullptr) return;
  std::lock_guard<std::mutex> guard(gDestroyFlagLock);
  if (int32_t* flag = asoDestroyFlag.exchange(nullptr, std::memory_order_relaxed)) *flag = 1;
}

void TzvAbstractServerObject::BeforeDestruction() {
  asoDestroying.store(1, std::memory_order_release);
  asoSignalDestroyFlag();
  asoReleaseHandle();
  TzvLifetimeTrackedPersistent::BeforeDestruction();
  PrepareDestroy();
}

TzvString TzvAbstractServerObject::GetEncodedExceptionData(bool) {
  TzvBaseServerEngine* engine = asoGetServerEngine();
  std::vector<TzvObject*> extra;
  if (engine != nullptr) extra.push_back(engine);
  TzvRef<IzvExceptionDataContainer> container =
      zvCreateExceptionDataContainer(u"ExceptionData", this, std::move(extra));
  WriteInfo(container.Get());
  return container->Encode(zvGetCurrentThreadZvMinVersion());
}

// ---- TzvExtendableServerObject --------------------------------------------------------------------------------------

namespace {
std::atomic<uint64_t> gOptionsGeneration{0};
void optionsChanged() noexcept { gOptionsGeneration.fetch_add(1, std::memory_order_acq_rel); }
} // namespace

uint64_t zvOptionsGeneration() noexcept { return gOptionsGeneration.load(std::memory_order_acquire); }

TzvExtendableServerObject::TzvExtendableServerObject(TzvExtendableServerObject* aParent)
    : TzvAbstractServerObject(sessionOfParent(aParent)), esoParent(aParent) {
  // A new object may take the address of a freed one whose answers a caller kept.
  optionsChanged();
}

TzvExtendableServerObject::TzvExtendableServerObject(TzvExtendableServerObject* aParent, TzvOutsideKeptAnswers)
    : TzvAbstractServerObject(sessionOfParent(aParent)), esoParent(aParent), esoCountsInOptionsGeneration(false) {}

TzvExtendableServerObject::~TzvExtendableServerObject() {
  esoFreeExtenders();
  if (esoNotifiedEngine != nullptr) esoNotifiedEngine->bseExtendableObjectDestroyed(this);
  if (TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).exchange(nullptr)) lock->Free();
  delete esoOptions;
  esoOptions = nullptr;
  if (esoCountsInOptionsGeneration) optionsChanged();
}

void TzvExtendableServerObject::esoEndLife() noexcept {
  esoFreeExtenders();
  if (esoNotifiedEngine != nullptr) esoNotifiedEngine->bseExtendableObjectDestroyed(this);
  esoNotifiedEngine = nullptr;
  // The actions of the extenders gone: the next life starts with none, as a new object does.
  esoExtendersActions.store(0, std::memory_order_release);
  delete esoOptions;
  esoOptions = nullptr;
}

void TzvExtendableServerObject::AfterConstruction() {
  TzvAbstractServerObject::AfterConstruction();
  TzvBaseServerEngine* engine = asoGetServerEngine();
  if (engine != nullptr && esoSupportsExtenders()) {
    esoNotifiedEngine = engine;
    engine->bseExtendableObjectCreated(this);
  }
  TzvResult r = 0;
  if (esoParent != nullptr) r = esoParent->NotifyExtenders(TzvEngineAction::eaChildCreate, false, {this});
  if (r == 0) r = NotifyExtenders(TzvEngineAction::eaCreate, false, {});
  if (r != 0) {
    if (engine != nullptr) engine->bseRaise(r);
    throw EzvBaseException(r);
  }
}

void TzvExtendableServerObject::BeforeDestruction() {
  asoDestroying.store(1, std::memory_order_release);
  asoSignalDestroyFlag();
  NotifyExtenders(TzvEngineAction::eaDestroy, true, {});
  if (esoParent != nullptr) esoParent->NotifyExtenders(TzvEngineAction::eaChildDestroy, true, {this});
  TzvAbstractServerObject::BeforeDestruction();
}

void TzvExtendableServerObject::PrepareDestroy() {
  if (TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).load(std::memory_order_acquire)) {
    TzvPadlockGuard guard(*lock);
    for (TzvBaseEngineExtender* e = esoExtendersHead; e != nullptr; e = e->beeExtendableObjectNext) {
      try {
        e->PrepareDestroy();
      } catch (...) {
        asoConvertException(std::current_exception());
      }
    }
  }
  TzvAbstractServerObject::PrepareDestroy();
}

// The lock order is monitor extenders lock -> object extenders lock (a stopping monitor frees its extenders while
// holding its own lock). Freeing the object's extenders therefore takes each extender's monitor lock first, then
// confirms under the object's lock that the extender is still attached, and never holds the object's lock while it
// frees one.
void TzvExtendableServerObject::esoFreeExtenders() noexcept {
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).load(std::memory_order_acquire);
  if (lock == nullptr) return;
  for (;;) {
    TzvBaseEngineExtender* e;
    TzvBaseEngineMonitor* monitor;
    {
      TzvPadlockGuard guard(*lock);
      e = esoExtendersHead;
      if (e == nullptr) return;
      monitor = e->beeMonitor;
    }
    if (monitor != nullptr) monitor->bemExtendersLock.Lock();
    bool stillHere;
    {
      TzvPadlockGuard guard(*lock);
      stillHere = esoExtendersHead == e && e->beeMonitor == monitor;
    }
    if (stillHere) {
      try {
        e->Free();
      } catch (...) {
        // An extender that refuses to go is unlinked all the same, so the object can be freed.
        esoDetachExtender(e);
      }
    }
    if (monitor != nullptr) monitor->bemExtendersLock.Unlock();
  }
}

void TzvExtendableServerObject::esoAttachExtender(TzvBaseEngineExtender* aExtender) {
  TzvPadlock::CreateAndLock(esoExtendersLock);
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).load(std::memory_order_acquire);
  aExtender->beeExtendableObjectPrev = esoExtendersTail;
  aExtender->beeExtendableObjectNext = nullptr;
  if (esoExtendersTail != nullptr)
    esoExtendersTail->beeExtendableObjectNext = aExtender;
  else
    esoExtendersHead = aExtender;
  esoExtendersTail = aExtender;
  esoExtendersActions.fetch_or(aExtender->beeActions.Bits(), std::memory_order_acq_rel);
  lock->Unlock();
}

void TzvExtendableServerObject::esoDetachExtender(TzvBaseEngineExtender* aExtender) {
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).load(std::memory_order_acquire);
  if (lock == nullptr) return;
  TzvPadlockGuard guard(*lock);
  bool linked = false;
  for (TzvBaseEngineExtender* e = esoExtendersHead; e != nullptr; e = e->beeExtendableObjectNext)
    if (e == aExtender) {
      linked = true;
      break;
    }
  if (!linked) return;
  if (aExtender->beeExtendableObjectPrev != nullptr)
    aExtender->beeExtendableObjectPrev->beeExtendableObjectNext = aExtender->beeExtendableObjectNext;
  else
    esoExtendersHead = aExtender->beeExtendableObjectNext;
  if (aExtender->beeExtendableObjectNext != nullptr)
    aExtender->beeExtendableObjectNext->beeExtendableObjectPrev = aExtender->beeExtendableObjectPrev;
  else
    esoExtendersTail = aExtender->beeExtendableObjectPrev;
  aExtender->beeExtendableObjectNext = nullptr;
  aExtender->beeExtendableObjectPrev = nullptr;
}

bool TzvExtendableServerObject::esoSupportsExtenders() {
  return true;
}

TzvExtendableServerObject* TzvExtendableServerObject::esoGetParent() {
  return esoParent;
}

TzvBaseServerEngine* TzvExtendableServerObject::asoGetServerEngine() {
  if (esoParent != nullptr) return esoParent->asoGetServerEngine();
  if (asoSession != nullptr) return asoSession->asoGetServerEngine();
  return nullptr;
}

int32_t TzvExtendableServerObject::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID,
                                                     IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                                                     TzvRef<IzvInterface>& aInterface) {
  if (zvSameTextAscii(aName, u"<Extenders>")) {
    aInterface = nullptr;
    if (!zvIsCreatableClass(aClassID)) return zvE_NOINTERFACE;
    return esoExtendersQueryInterface(aClassID, aOuter, aInterfaceID, aInterface);
  }
  return TzvAbstractServerObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

// --- options ---

TzvResult TzvExtendableServerObject::esoOptionClear(const TzvString& aName) {
  if (esoOptions == nullptr) return zvrcObjectNotFound;
  const int32_t i = esoOptions->IndexOfName(aName);
  if (i < 0) return zvrcObjectNotFound;
  esoOptions->Delete(i);
  if (esoOptions->Count() == 0) {
    delete esoOptions;
    esoOptions = nullptr;
  }
  optionsChanged();
  esoOptionChanged(aName, TzvString());
  return 0;
}

TzvResult TzvExtendableServerObject::esoOptionSet(const TzvString& aName, const TzvString& aValue) {
  if (esoOptions == nullptr && !aValue.empty()) esoOptions = new TzvStringList();
  if (esoOptions != nullptr) {
    esoOptions->SetValues(aName, aValue);
    if (esoOptions->Count() == 0) {
      delete esoOptions;
      esoOptions = nullptr;
    }
  }
  optionsChanged();
  esoOptionChanged(aName, aValue);
  return 0;
}

void TzvExtendableServerObject::esoOptionChanged(const TzvString&, const TzvString&) {}

TzvResult TzvExtendableServerObject::esoOptionGet(const TzvString& aName, TzvString& aValue) {
  if (esoOptions == nullptr) return zvrcObjectNotFound;
  const int32_t i = esoOptions->IndexOfName(aName);
  if (i < 0) return zvrcObjectNotFound;
  aValue = esoOptions->ValueFromIndex(i);
  return 0;
}

TzvResult TzvExtendableServerObject::esoOptionGetParent(const TzvString& aName, TzvString& aValue) {
  TzvExtendableServerObject* parent = esoGetParent();
  if (parent == nullptr) return zvrcObjectNotFound;
  return parent->esoOptionGetEffective(aName, aValue);
}

TzvResult TzvExtendableServerObject::esoOptionGetEffective(const TzvString& aName, TzvString& aValue) {
  TzvResult r = esoOptionGet(aName, aValue);
  if (r == zvrcObjectNotFound) r = esoOptionGetParent(aName, aValue);
  return r;
}

TzvResult TzvExtendableServerObject::esoOptionList(TzvStringList& aList) {
  aList.BeginUpdate();
  try {
    aList.Clear();
    if (esoOptions != nullptr) aList.AddStrings(*esoOptions);
  } catch (...) {
    aList.EndUpdate();
    throw;
  }
  aList.EndUpdate();
  return 0;
}

TzvResult TzvExtendableServerObject::esoOptionListParent(TzvStringList& aList) {
  TzvExtendableServerObject* parent = esoGetParent();
  if (parent == nullptr) return 0;
  return parent->esoOptionList(aList);
}

TzvResult TzvExtendableServerObject::esoOptionListEffective(TzvStringList& aList) {
  TzvResult r = esoOptionList(aList);
  if (r != 0) return r;
  TzvStringList parentList;
  r = esoOptionListParent(parentList);
  if (r != 0) return r;
  return esoOptionListMerge(aList, parentList);
}

TzvResult TzvExtendableServerObject::esoOptionListMerge(TzvStringList& aList, TzvStringList& aParentList) {
  for (int32_t i = 0; i < aParentList.Count(); ++i)
    if (aList.IndexOfName(aParentList.Names(i)) < 0) aList.Add(aParentList.Strings(i));
  return 0;
}

TzvResult TzvExtendableServerObject::OptionClear(const TzvString& aName) {
  return esoOptionClear(aName);
}

TzvResult TzvExtendableServerObject::OptionSet(const TzvString& aName, const TzvString& aValue) {
  return esoOptionSet(aName, aValue);
}

TzvResult TzvExtendableServerObject::OptionGet(const TzvString& aName, TzvString& aValue) {
  aValue.clear();
  return esoOptionGet(aName, aValue);
}

TzvResult TzvExtendableServerObject::OptionGetEffective(const TzvString& aName, TzvString& aValue) {
  aValue.clear();
  return esoOptionGetEffective(aName, aValue);
}

TzvResult TzvExtendableServerObject::OptionList(TzvStringList& aList) {
  return esoOptionList(aList);
}

TzvResult TzvExtendableServerObject::OptionListEffective(TzvStringList& aList) {
  return esoOptionListEffective(aList);
}

// --- security nesting ---

bool TzvExtendableServerObject::IgnoreSecurity() {
  for (TzvExtendableServerObject* o = this; o != nullptr; o = o->esoGetParent())
    if (o->esoIgnoreSecurity.load(std::memory_order_acquire) > 0) return true;
  return false;
}

// --- extenders ---

TzvResult TzvExtendableServerObject::NotifyExtenders(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  if (!ExtendersActions().Contains(aAction)) return 0;
  // The walk apart, so that the answer for an action nobody took (every object's life tells several) costs no frame.
  auto walk = [this, aAction, aBefore, aArgs]() __attribute__((noinline)) -> TzvResult {
    TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).load(std::memory_order_acquire);
    if (lock == nullptr) return 0;
    try {
      TzvPadlockGuard guard(*lock);
      for (TzvBaseEngineExtender* e = esoExtendersHead; e != nullptr; e = e->beeExtendableObjectNext) {
        if (!e->beeActions.Contains(aAction)) continue;
        TzvResult r;
        try {
          r = e->Notify(aAction, aBefore, aArgs);
        } catch (...) {
          r = asoConvertException(std::current_exception());
        }
        if (r != 0) return r;
      }
    } catch (...) {
      return asoConvertException(std::current_exception());
    }
    return 0;
  };
  return walk();
}

TzvEngineNotify TzvExtendableServerObject::GetNotifyFor(TzvEngineAction aAction) {
  if (!ExtendersActions().Contains(aAction)) return {};
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).load(std::memory_order_acquire);
  if (lock == nullptr) return {};
  TzvPadlockGuard guard(*lock);
  TzvBaseEngineExtender* single = nullptr;
  for (TzvBaseEngineExtender* e = esoExtendersHead; e != nullptr; e = e->beeExtendableObjectNext) {
    if (!e->beeActions.Contains(aAction)) continue;
    if (single != nullptr) return TzvEngineNotify::ForObject(this);
    single = e;
  }
  return single != nullptr ? TzvEngineNotify::ForExtender(single) : TzvEngineNotify();
}

TzvBaseEngineExtender* TzvExtendableServerObject::GetExtenderOfType(TzvClassRef aExtenderClass) {
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).load(std::memory_order_acquire);
  if (lock == nullptr || aExtenderClass == nullptr) return nullptr;
  TzvPadlockGuard guard(*lock);
  for (TzvBaseEngineExtender* e = esoExtendersHead; e != nullptr; e = e->beeExtendableObjectNext)
    if (e->InheritsFrom(aExtenderClass)) return e;
  return nullptr;
}

int32_t TzvExtendableServerObject::ExtenderCount() {
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).load(std::memory_order_acquire);
  if (lock == nullptr) return 0;
  TzvPadlockGuard guard(*lock);
  int32_t n = 0;
  for (TzvBaseEngineExtender* e = esoExtendersHead; e != nullptr; e = e->beeExtendableObjectNext)
    ++n;
  return n;
}

int32_t TzvExtendableServerObject::esoExtendersQueryInterface(const TzvGuid& aClassID, IzvInterface* aOuter,
                                                              TzvInterfaceID aInterfaceID,
                                                              TzvRef<IzvInterface>& aInterface) {
  aInterface = nullptr;
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(esoExtendersLock).load(std::memory_order_acquire);
  if (lock == nullptr) return zvE_NOINTERFACE;
  TzvPadlockGuard guard(*lock);
  if (esoExtendersHead == nullptr) return zvE_NOINTERFACE;
  int32_t r = zvE_NOINTERFACE;
  for (TzvBaseEngineExtender* e = esoExtendersHead; e != nullptr; e = e->beeExtendableObjectNext) {
    r = e->beeQueryInterface(aClassID, aOuter, aInterfaceID, aInterface);
    if (r == kS_OK) break;
  }
  return r;
}

// ---- TzvLockedOptionsExtendableServerObject -------------------------------------------------------------------------

TzvLockedOptionsExtendableServerObject::~TzvLockedOptionsExtendableServerObject() {
  if (loesoOptionsLock != nullptr) loesoOptionsLock->Free();
}

TzvPadlock* TzvLockedOptionsExtendableServerObject::esoOptionsLock() {
  TzvPadlock::CreateAndLock(loesoOptionsLock);
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(loesoOptionsLock).load(std::memory_order_acquire);
  // CreateAndLock leaves it held; the caller takes it again through a guard.
  lock->Unlock();
  return lock;
}

TzvResult TzvLockedOptionsExtendableServerObject::esoOptionClear(const TzvString& aName) {
  TzvPadlockGuard guard(*esoOptionsLock());
  return TzvExtendableServerObject::esoOptionClear(aName);
}

TzvResult TzvLockedOptionsExtendableServerObject::esoOptionSet(const TzvString& aName, const TzvString& aValue) {
  TzvPadlockGuard guard(*esoOptionsLock());
  return TzvExtendableServerObject::esoOptionSet(aName, aValue);
}

TzvResult TzvLockedOptionsExtendableServerObject::esoOptionGet(const TzvString& aName, TzvString& aValue) {
  TzvPadlockGuard guard(*esoOptionsLock());
  return TzvExtendableServerObject::esoOptionGet(aName, aValue);
}

TzvResult TzvLockedOptionsExtendableServerObject::esoOptionList(TzvStringList& aList) {
  TzvPadlockGuard guard(*esoOptionsLock());
  return TzvExtendableServerObject::esoOptionList(aList);
}

void TzvLockedOptionsExtendableServerObject::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvExtendableServerObject::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  TzvPadlockGuard guard(*esoOptionsLock());
  if (esoOptions != nullptr) aContainer->AddObjectValue(u"Options", esoOptions);
}

// ---- name checks
// ------------------------------------------------------------------------------------------------------

namespace {

// The "does not exist" code replaces a failure on an empty name when asked to.
TzvResult emptyAsUnknown(TzvResult aResult, const TzvString& aName, bool aEmptyAsUnknown, TzvResult aUnknownCode) {
  if (aResult != 0 && aEmptyAsUnknown && aName.empty())
    return zvSetMessage(aUnknownCode, zvGetErrorString(aUnknownCode));
  return aResult;
}

TzvResult checkRelativePart(const TzvString& aPart) {
  if (aPart == u"." || aPart == u"..") return 0;
  return zvCheckValidIdent(aPart, zvrcInvalidTableName, false, true);
}

} // namespace

TzvResult zvCheckValidRootTableName(const TzvString& aTableName, bool aEmptyAsUnknown, bool aAllowSystem) {
  TzvResult r;
  const size_t colon = aTableName.find(u':');
  if (colon != TzvString::npos && colon + 1 < aTableName.size()) {
    r = zvSetMessage(zvrcInvalidTableName, zvcOrgMessageMarker() + u" Child name separators \":\" are not allowed.");
  } else {
    TzvString part = aTableName.substr(0, colon);
    if (part.size() >= 3 && part.front() == u'<' && part.back() == u'>') part = part.substr(1, part.size() - 2);
    r = zvCheckValidIdent(part, zvrcInvalidTableName, false, aAllowSystem);
  }
  return emptyAsUnknown(r, aTableName, aEmptyAsUnknown, zvrcTableNotFound);
}

TzvResult zvCheckValidRelativeTableName(const TzvString& aTableName) {
  size_t start = 0;
  for (;;) {
    const size_t colon = aTableName.find(u':', start);
    const TzvResult r =
        checkRelativePart(aTableName.substr(start, colon == TzvString::npos ? TzvString::npos : colon - start));
    if (r != 0 || colon == TzvString::npos) return r;
    start = colon + 1;
  }
}

TzvResult zvCheckValidTableName(const TzvString& aTableName, bool aEmptyAsUnknown, bool aAllowSystem) {
  const size_t colon = aTableName.find(u':');
  TzvResult r = zvCheckValidRootTableName(aTableName.substr(0, colon), false, aAllowSystem);
  if (r == 0 && colon != TzvString::npos) r = zvCheckValidRelativeTableName(aTableName.substr(colon + 1));
  return emptyAsUnknown(r, aTableName, aEmptyAsUnknown, zvrcTableNotFound);
}

TzvResult zvCheckValidAliasName(const TzvString& aAliasName, bool aEmptyAsUnknown) {
  const TzvResult r = zvCheckValidIdent(aAliasName, zvrcInvalidAliasName, false, true);
  return emptyAsUnknown(r, aAliasName, aEmptyAsUnknown, zvrcUnknownDatabase);
}

TzvResult zvCheckValidStoredProcName(const TzvString& aStoredProcName, bool aEmptyAsUnknown) {
  const TzvResult r = zvCheckValidIdent(aStoredProcName, zvrcInvalidName, false, true);
  return emptyAsUnknown(r, aStoredProcName, aEmptyAsUnknown, zvrcObjectNotFound);
}

// ---- table-name classes ---------------------------------------------------------------------------------------------

namespace {

bool isBracketed(const TzvString& s) {
  return s.size() >= 3 && s.front() == u'<' && s.back() == u'>';
}

// Number of leading '#' characters.
size_t hashCount(const TzvString& s) {
  size_t n = 0;
  while (n < s.size() && s[n] == u'#')
    ++n;
  return n;
}

} // namespace

bool zvTableNameIsTempStatement(const TzvString& aTableName) {
  return aTableName.size() >= 2 && hashCount(aTableName) == 1;
}

bool zvTableNameIsTempDatabase(const TzvString& aTableName) {
  return aTableName.size() >= 3 && hashCount(aTableName) == 2;
}

bool zvTableNameIsTempGlobal(const TzvString& aTableName) {
  return isBracketed(aTableName) || (aTableName.size() >= 4 && hashCount(aTableName) == 3);
}

bool zvTableNameIsInMem(const TzvString& aTableName) {
  return isBracketed(aTableName) || (aTableName.size() >= 2 && aTableName.front() == u'#');
}
