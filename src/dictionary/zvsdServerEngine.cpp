/*
 * Keeps track of an engine's open sessions, object counts and linked monitors, and passes
 * extendable object events on to the monitors that are started. A monitor enters the engine's list
 * when it is linked as a dependent, and its extenders sit in two linked lists at once, the
 * monitor's and the extended object's. Stopping an engine frees its sessions and stopping a
 * monitor frees its extenders; both loops rely on the freed item taking itself off the list under
 * a padlock the loop already holds. The last part wraps a callback as a close request handler that
 * can be disconnected while other threads are calling it.
 */
#include "zvsdServerEngine.h"

#include <algorithm>
#include <mutex>

#include "zvllConvertException.h"
#include "zvllException.h"
#include "zvllExceptionData.h"
#include "zvllList.h"

ZV_DEFINE_CLASSINFO(TzvBaseServerEngine, TzvComponentClassInfo,
                    (u"TzvBaseServerEngine", &TzvStateComponent::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvBaseEngineExtender, TzvClassInfo,
                    (u"TzvBaseEngineExtender", &TzvLifetimeTrackedPersistent::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvBaseEngineMonitor, TzvComponentClassInfo,
                    (u"TzvBaseEngineMonitor", &TzvStateComponent::zvClassInfo, nullptr, nullptr));

namespace {
constexpr TzvComponentExceptionClass zvAbstractSecurityMonitorExceptionClass{
    u"EzvAbstractSecurityMonitorException", &zvRaiseComponentExceptionAs<EzvAbstractSecurityMonitorException>};
} // namespace

ZV_DEFINE_CLASSINFO(TzvAbstractSecurityMonitor, TzvComponentClassInfo,
                    (u"TzvAbstractSecurityMonitor", &TzvBaseEngineMonitor::zvClassInfo, nullptr,
                     &zvAbstractSecurityMonitorExceptionClass));

// ---- TzvBaseServerEngine --------------------------------------------------------------------------------------------

TzvBaseServerEngine::TzvBaseServerEngine(TzvComponent* aOwner) : TzvStateComponent(aOwner) {}

TzvBaseServerEngine::~TzvBaseServerEngine() = default;

// Converting an error must not fail because of the object it came from. MinVersion may itself
// throw, and the handler then falls back to the default version, so the original exception is
// still the one converted.
TzvResult TzvBaseServerEngine::bseConvertException(const std::exception_ptr& aException,
                                                   TzvAbstractServerObject* aObject) {
  int32_t version = zvEngineDefaultClientVersion;
  if (aObject != nullptr) {
    try {
      version = aObject->MinVersion();
    } catch (...) {
      version = zvEngineDefaultClientVersion;
    }
  }
  return ConvertException(aException, EventLog(), aObject, version);
}

void TzvBaseServerEngine::bseExtendableObjectCreated(TzvExtendableServerObject* aExtendableObject) {
  // The acquire load pairs with the release store in AddDependent and RemoveDependent. A monitor
  // being linked at this very moment may miss the object, just as if it had been linked a little
  // later.
  if (!bseHasMonitors.load(std::memory_order_acquire)) return;
  // The read side stays held while the monitors run. A monitor must therefore not link or unlink a
  // monitor on this engine from the call: that needs the write side of the same lock, which this
  // thread would block itself.
  std::shared_lock<std::shared_mutex> guard(bseMonitorsLock);
  for (TzvBaseEngineMonitor* m : bseMonitors)
    if (m->State() == TzvState::zvsStarted) m->ExtendableObjectCreated(aExtendableObject);
}

// Same path and same locking rule as bseExtendableObjectCreated. A monitor started between the two
// calls is told of the destruction without having been told of the creation, so monitors must cope
// with objects they do not know.
void TzvBaseServerEngine::bseExtendableObjectDestroyed(TzvExtendableServerObject* aExtendableObject) {
  if (!bseHasMonitors.load(std::memory_order_acquire)) return;
  std::shared_lock<std::shared_mutex> guard(bseMonitorsLock);
  for (TzvBaseEngineMonitor* m : bseMonitors)
    if (m->State() == TzvState::zvsStarted) m->ExtendableObjectDestroyed(aExtendableObject);
}

int32_t TzvBaseServerEngine::CreateInstanceByName(TzvAbstractServerObject* aSession, const TzvString& aName,
                                                  const TzvGuid& aClassID, IzvInterface* aOuter,
                                                  TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  // Cleared before the first return, so a refused class id does not leave the caller's earlier
  // reference in place.
  aInterface = nullptr;
  if (!zvIsCreatableClass(aClassID)) return zvE_NOINTERFACE;
  if (SameTextIC(aName, u"<ServerEngine>"))
    return zvcCreateInstance(aSession, aClassID, aOuter, aInterfaceID, aInterface);
  // Take a copy of the dependents, so that a taker may link or unlink components while it answers.
  std::vector<TzvComponent*> dependents;
  {
    TzvListReadLock lock(*zvcDependentListLock());
    TzvWriteableList& list = lock.List();
    for (int32_t i = 0; i < list.Count(); ++i)
      dependents.push_back(static_cast<TzvComponent*>(list.Items(i)));
  }
  for (TzvComponent* c : dependents) {
    if (!aName.empty() && !SameTextIC(c->Name(), aName)) continue;
    const int32_t r = c->zvcCreateInstance(aSession, aClassID, aOuter, aInterfaceID, aInterface);
    // Zero counts as an answer too; only negative results move on to the next dependent. If the
    // first of two dependents with the same name returns zvE_NOINTERFACE and the second returns 0,
    // the second one's result is handed back.
    if (r >= 0) return r;
    // A dependent that refused may still have set the reference; dropping it keeps a failed call
    // from returning an interface.
    aInterface = nullptr;
  }
  return zvE_NOINTERFACE;
}

TzvResult TzvBaseServerEngine::SessionOpen(TzvAbstractSession*& aSession, const TzvString& aUserName,
                                           const TzvString& aPassword, const TzvString& aConnectedFrom,
                                           uint32_t aTimeout) {
  return SessionOpenEx(aSession, aUserName, aPassword, aConnectedFrom, aTimeout, zvEngineDefaultClientVersion);
}

void TzvBaseServerEngine::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvStateComponent::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  TzvRef<IzvExceptionDataContainer> sessions = aContainer->AddContainer(u"Sessions");
  // Held for the whole walk, so the indexes written match one state of the list and no session
  // leaves it from another thread meanwhile.
  TzvPadlockGuard guard(bseSessionsPadlock);
  for (size_t i = 0; i < bseSessions.size(); ++i)
    sessions->AddObjectValue(zvFormat(u"[%d]", {static_cast<int64_t>(i)}), bseSessions[i]);
}

void TzvBaseServerEngine::AddDependent(TzvComponent* aItem) {
  // The base class links first and RemoveDependent unlinks it last, so a monitor is in bseMonitors
  // only while the base class also has it as a dependent.
  TzvStateComponent::AddDependent(aItem);
  if (auto* m = dynamic_cast<TzvBaseEngineMonitor*>(aItem)) {
    std::unique_lock<std::shared_mutex> guard(bseMonitorsLock);
    // The binary search keeps the vector sorted by address and finds a monitor that is already
    // there, so adding it twice leaves one entry and one notification for each event.
    auto it = std::lower_bound(bseMonitors.begin(), bseMonitors.end(), m);
    if (it == bseMonitors.end() || *it != m) bseMonitors.insert(it, m);
    bseHasMonitors.store(true, std::memory_order_release);
  }
}

void TzvBaseServerEngine::RemoveDependent(TzvComponent* aItem) {
  if (auto* m = dynamic_cast<TzvBaseEngineMonitor*>(aItem)) {
    std::unique_lock<std::shared_mutex> guard(bseMonitorsLock);
    auto it = std::lower_bound(bseMonitors.begin(), bseMonitors.end(), m);
    if (it != bseMonitors.end() && *it == m) bseMonitors.erase(it);
    // Worked out from the list and not simply set to false, since other monitors may remain.
    // Stored while the write side is still held, so the flag cannot overtake a concurrent
    // AddDependent.
    bseHasMonitors.store(!bseMonitors.empty(), std::memory_order_release);
  }
  TzvStateComponent::RemoveDependent(aItem);
}

int32_t TzvBaseServerEngine::MonitorCount() {
  std::shared_lock<std::shared_mutex> guard(bseMonitorsLock);
  return static_cast<int32_t>(bseMonitors.size());
}

// The order must follow the values of TzvEngineCounter, because GetStatsValues writes the counts
// by index 0 to 4. Both methods append the base class's entries last; a change to one needs the
// same change in the other.
void TzvBaseServerEngine::GetStatsCaptions(TzvStringList& aList) {
  aList.Add(u"Sessions");
  aList.Add(u"Databases");
  aList.Add(u"Transaction Contexts");
  aList.Add(u"Cursors");
  aList.Add(u"Statements");
  TzvStateComponent::GetStatsCaptions(aList);
}

void TzvBaseServerEngine::GetStatsValues(TzvStringList& aList) {
  for (int i = 0; i < 5; ++i)
    aList.Add(zvIntToStr(static_cast<int64_t>(bseCount(static_cast<TzvEngineCounter>(i)))));
  TzvStateComponent::GetStatsValues(aList);
}

void TzvBaseServerEngine::scStopping() {
  TzvStateComponent::scStopping();
  // The padlock must allow the same thread to enter again: bseSessionRemove takes it while this
  // loop holds it. LastSessionClosed, when reached from here, thus runs with the padlock still
  // held.
  TzvPadlockGuard guard(bseSessionsPadlock);
  while (!bseSessions.empty()) {
    TzvAbstractServerObject* session = bseSessions.back();
    // After this call the pointer may refer to a destroyed session. The lines below only compare
    // its address and do not look into it.
    session->Free();
    // A session leaves the list as it is destroyed; one that did not is taken out here so the loop ends.
    if (!bseSessions.empty() && bseSessions.back() == session) bseSessionRemove(session);
  }
}

void TzvBaseServerEngine::bseSessionAdd(TzvAbstractServerObject* aSession) {
  TzvPadlockGuard guard(bseSessionsPadlock);
  bseSessions.push_back(aSession);
  // Changed under the same padlock as the list, so the session count and the list's length move
  // together.
  bseCountChanged(TzvEngineCounter::ecSession, 1);
}

void TzvBaseServerEngine::bseSessionRemove(TzvAbstractServerObject* aSession) {
  bool last = false;
  {
    TzvPadlockGuard guard(bseSessionsPadlock);
    auto it = std::find(bseSessions.begin(), bseSessions.end(), aSession);
    // A session that is not in the list changes nothing: the count stays as it is and
    // LastSessionClosed is not called a second time.
    if (it == bseSessions.end()) return;
    bseSessions.erase(it);
    bseCountChanged(TzvEngineCounter::ecSession, -1);
    last = bseSessions.empty();
  }
  // Called after this method's own guard has ended, so an override does not run under it. The flag
  // was taken under the padlock, so another session may have joined by now.
  if (last) LastSessionClosed();
}

void TzvBaseServerEngine::bseForEachSession(const std::function<void(TzvAbstractServerObject*)>& aProc) {
  TzvPadlockGuard guard(bseSessionsPadlock);
  // Iterating over a copy lets aProc remove the session it was given without upsetting the loop.
  // The padlock holds off other threads, but aProc must not free a session that is still to come,
  // since the copy would keep its pointer.
  std::vector<TzvAbstractServerObject*> copy = bseSessions;
  for (TzvAbstractServerObject* s : copy)
    aProc(s);
}

// The first three counters use the plain atomics and the rest the stripes: ecTransContext is 2 and
// goes to bseCounts[2], ecCursor is 3 and goes to stripe 0, ecStatement is 4 and goes to stripe 1.
// bseCount splits the index the same way. Relaxed order is enough because no other data is
// published through these numbers.
void TzvBaseServerEngine::bseCountChanged(TzvEngineCounter aCounter, int32_t aDelta) noexcept {
  const int index = static_cast<int>(aCounter);
  if (index < bsecPlainCounts)
    bseCounts[index].fetch_add(aDelta, std::memory_order_relaxed);
  else
    bseStripedCounts[index - bsecPlainCounts].Add(aDelta);
}

void TzvBaseServerEngine::bseRaise(TzvResult aCode) {
  EzvComponentException built(this, aCode);
  const TzvComponentExceptionClass* cls = bseGetExceptionClass();
  // Raise is expected to throw the engine's specific class. The plain throw below serves an engine
  // without a class or without a Raise function.
  if (cls != nullptr && cls->Raise != nullptr) cls->Raise(std::move(built));
  throw built;
}

// ---- TzvBaseEngineExtender ------------------------------------------------------------------------------------------

TzvBaseEngineExtender::TzvBaseEngineExtender(TzvBaseEngineMonitor* aMonitor,
                                             TzvExtendableServerObject* aExtendableObject, TzvEngineActions aActions)
    : beeMonitor(aMonitor), beeExtendableObject(aExtendableObject), beeActions(aActions) {
  // Actions() returns the expanded set, so an extender made with no actions does not report an
  // empty one. eaRecordFulltextUpdate has to be asked for by name.
  if (beeActions.Empty()) {
    beeActions = TzvEngineActions::All();
    beeActions.Exclude(TzvEngineAction::eaRecordFulltextUpdate);
  }
  if (beeMonitor != nullptr) {
    TzvPadlockGuard guard(beeMonitor->bemExtendersLock);
    // Appends at the tail. In an empty list the tail is null, so this extender becomes the head as
    // well.
    beeMonitorPrev = beeMonitor->bemExtendersTail;
    if (beeMonitor->bemExtendersTail != nullptr)
      beeMonitor->bemExtendersTail->beeMonitorNext = this;
    else
      beeMonitor->bemExtendersHead = this;
    beeMonitor->bemExtendersTail = this;
  }
  if (beeExtendableObject != nullptr) beeExtendableObject->esoAttachExtender(this);
}

TzvBaseEngineExtender::~TzvBaseEngineExtender() {
  if (beeExtendableObject != nullptr) beeExtendableObject->esoDetachExtender(this);
  if (beeMonitor != nullptr) {
    TzvPadlockGuard guard(beeMonitor->bemExtendersLock);
    // Each neighbour is pointed past this extender, and an end without a neighbour moves the head
    // or tail instead. Removing B from A, B, C gives A next C and C previous A; removing a lone
    // extender sets both ends to null.
    if (beeMonitorPrev != nullptr)
      beeMonitorPrev->beeMonitorNext = beeMonitorNext;
    else if (beeMonitor->bemExtendersHead == this)
      beeMonitor->bemExtendersHead = beeMonitorNext;
    if (beeMonitorNext != nullptr)
      beeMonitorNext->beeMonitorPrev = beeMonitorPrev;
    else if (beeMonitor->bemExtendersTail == this)
      beeMonitor->bemExtendersTail = beeMonitorPrev;
  }
}

void TzvBaseEngineExtender::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvLifetimeTrackedPersistent::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  aContainer->AddObjectValue(u"Monitor", beeMonitor);
  aContainer->AddObjectValue(u"ExtendableObject", beeExtendableObject);
}

// The base extender offers no interfaces; a derived class overrides this to answer for the class
// ids it knows.
int32_t TzvBaseEngineExtender::beeQueryInterface(const TzvGuid&, IzvInterface*, TzvInterfaceID,
                                                 TzvRef<IzvInterface>& aInterface) {
  aInterface = nullptr;
  return zvE_NOINTERFACE;
}

// ---- TzvBaseEngineMonitor -------------------------------------------------------------------------------------------

TzvBaseEngineMonitor::TzvBaseEngineMonitor(TzvComponent* aOwner) : TzvStateComponent(aOwner) {}

TzvBaseEngineMonitor::~TzvBaseEngineMonitor() {
  // Normally stopping has freed the extenders already.
  TzvPadlockGuard guard(bemExtendersLock);
  // The loop moves on only because each Free runs the extender's destructor, which advances
  // bemExtendersHead. That destructor takes bemExtendersLock again on this thread.
  while (bemExtendersHead != nullptr)
    bemExtendersHead->Free();
}

void TzvBaseEngineMonitor::bemSetServerEngine(TzvBaseServerEngine* aValue) {
  // Tested before EnsureInactive, so assigning the engine already set is accepted even on an
  // active monitor.
  if (aValue == bemServerEngine) return;
  EnsureInactive();
  if (bemServerEngine != nullptr) {
    TzvBaseServerEngine* old = bemServerEngine;
    // Cleared before unlinking, so IsDependentOn and HandleNotification no longer match the old
    // engine while UnlinkComponent runs.
    bemServerEngine = nullptr;
    UnlinkComponent(old);
  }
  bemServerEngine = aValue;
  if (aValue != nullptr) LinkComponent(aValue);
}

void TzvBaseEngineMonitor::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  // The engine is going away or letting go of the monitor; dropping the pointer here keeps
  // ServerEngine() from returning it afterwards.
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == bemServerEngine) bemServerEngine = nullptr;
  TzvStateComponent::HandleNotification(aSender, aNotifyOp, aData);
}

// The two hooks run at opposite ends: the stopping hook in the query phase, before the base class
// reacts, and the started hook in the phase after the query, once the base class has reacted.
// State changes of other components reach only the base class.
void TzvBaseEngineMonitor::FollowStateChange(TzvComponent* aOther, bool aIsQuery, TzvState aFrom, TzvState aTo) {
  const bool fromEngine = aOther != nullptr && aOther == bemServerEngine;
  const TzvStateTransition t = zvStateTransition(aFrom, aTo);
  if (fromEngine && aIsQuery && t == TzvStateTransition::zvstStopping) bemServerEngineStopping();
  TzvStateComponent::FollowStateChange(aOther, aIsQuery, aFrom, aTo);
  if (fromEngine && !aIsQuery && t == TzvStateTransition::zvstStarting) bemServerEngineStarted();
}

bool TzvBaseEngineMonitor::IsDependentOn(TzvComponent* aOther) {
  return (aOther != nullptr && aOther == bemServerEngine) || TzvStateComponent::IsDependentOn(aOther);
}

void TzvBaseEngineMonitor::scStopping() {
  TzvStateComponent::scStopping();
  TzvPadlockGuard guard(bemExtendersLock);
  while (bemExtendersHead != nullptr)
    bemExtendersHead->Free();
}

void TzvBaseEngineMonitor::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvStateComponent::GetPublishedProperties(aTable);
  // The engine is published by its name.
  aTable.push_back({u"ServerEngine",
                    TzvPropertyType::ptString,
                    [](const TzvComponent& c) -> TzvVariant {
                      // Without an engine the property reads as an empty string. The empty last
                      // field is where other properties give their setter, so this one has none.
                      auto* e = static_cast<const TzvBaseEngineMonitor&>(c).ServerEngine();
                      return TzvVariant(e != nullptr ? e->Name() : TzvString());
                    },
                    {}});
}

// Counts by walking the list under the lock, so the cost grows with the number of extenders.
int32_t TzvBaseEngineMonitor::ExtenderCount() {
  TzvPadlockGuard guard(bemExtendersLock);
  int32_t n = 0;
  for (TzvBaseEngineExtender* e = bemExtendersHead; e != nullptr; e = e->beeMonitorNext)
    ++n;
  return n;
}

// ---- TzvAbstractSecurityMonitor -------------------------------------------------------------------------------------

TzvAbstractSecurityMonitor::TzvAbstractSecurityMonitor(TzvComponent* aOwner) : TzvBaseEngineMonitor(aOwner) {}

void TzvAbstractSecurityMonitor::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBaseEngineMonitor::GetPublishedProperties(aTable);
  aTable.push_back({u"MaxSessionCount", TzvPropertyType::ptInteger,
                    [](const TzvComponent& c) -> TzvVariant {
                      return TzvVariant(static_cast<const TzvAbstractSecurityMonitor&>(c).MaxSessionCount());
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvAbstractSecurityMonitor&>(c).SetMaxSessionCount(static_cast<int32_t>(v.AsInt64()));
                    }});
  aTable.push_back({u"AlwaysLoginAdmins", TzvPropertyType::ptBoolean,
                    [](const TzvComponent& c) -> TzvVariant {
                      return TzvVariant(static_cast<const TzvAbstractSecurityMonitor&>(c).AlwaysLoginAdmins());
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvAbstractSecurityMonitor&>(c).SetAlwaysLoginAdmins(v.AsBoolean());
                    }});
}

// ---- TzvRequestCloseHandlerEvent ------------------------------------------------------------------------------------

TzvRequestCloseHandlerEvent::TzvRequestCloseHandlerEvent(TzvNotifyEvent aEvent)
    : rcheEvent(std::move(aEvent)), rcheDisconnected(!rcheEvent) {}

namespace {

// The request-close events running on this thread, innermost last (a request may close a cursor whose own close
// request runs another event).
thread_local std::vector<const TzvRequestCloseHandlerEvent*> tRequestCloseRunning;

} // namespace

// The event runs outside the lock (it may take padlocks of its own and free cursors), counted in rcheRunning so that
// DisconnectAndWait can wait for it to end. The count is taken under the lock that DisconnectAndWait sets the
// disconnection under, so a request either counts itself before the wait looks or finds the event disconnected: no
// event starts once a wait has returned. The thread's list grows before the count does (growing may throw; a count
// taken and never given back would hold every later wait for good).
void TzvRequestCloseHandlerEvent::RequestClose(TzvObject* aSender) {
  tRequestCloseRunning.push_back(this);
  // Undoes the bookkeeping however the method is left: on a normal end, on the early return or
  // when the event throws. Nested requests end in reverse order, so the last list entry is the one
  // this call pushed.
  struct TEnd {
    TzvRequestCloseHandlerEvent& Self;
    bool Counted = false;
    ~TEnd() {
      tRequestCloseRunning.pop_back();
      if (!Counted) return;
      std::lock_guard<std::mutex> guard(Self.rcheLock);
      if (--Self.rcheRunning == 0) Self.rcheIdle.notify_all();
    }
  } end{*this};
  // Declared after end and so destroyed before it. The copy and whatever it captured are gone
  // before the run is counted out, so a finished wait does not leave a copy alive on another
  // thread.
  TzvNotifyEvent event;
  {
    std::lock_guard<std::mutex> guard(rcheLock);
    // Leaves with Counted still false, so only the list entry is taken back and rcheRunning is not
    // lowered for a run that did not start.
    if (rcheDisconnected) return;
    // A copy: a Disconnect on another thread drops the stored event while this one runs.
    event = rcheEvent;
    ++rcheRunning;
    end.Counted = true;
  }
  event(aSender);
}

// Returns at once, even if another thread is still running its copy of the event. An owner about
// to free what the event refers to needs DisconnectAndWait.
void TzvRequestCloseHandlerEvent::Disconnect() {
  std::lock_guard<std::mutex> guard(rcheLock);
  rcheDisconnected = true;
  rcheEvent = nullptr;
}

// The runs of this event on the calling thread are the callers' own frames further up: waiting for them would wait
// for ever. Nothing is held while waiting but the wait's own lock, which a running event takes only to count itself
// out; a caller must hold no lock the event takes (the statements' lock containers, the table's cursor list).
void TzvRequestCloseHandlerEvent::DisconnectAndWait() {
  // The list belongs to this thread, so it is read without the lock. If the event itself calls
  // this and no other thread runs it, mine and rcheRunning are both 1 and the wait ends
  // immediately.
  const auto mine = static_cast<int32_t>(
      std::count(tRequestCloseRunning.begin(), tRequestCloseRunning.end(), this));
  std::unique_lock<std::mutex> guard(rcheLock);
  rcheDisconnected = true;
  rcheEvent = nullptr;
  rcheIdle.wait(guard, [&] { return rcheRunning <= mine; });
}

// The returned interface offers only RequestClose; a holder that must disconnect later needs the
// IzvRequestCloseHandlerEvent side of the same object.
TzvRef<IzvRequestCloseHandler> zvRequestCloseHandlerEvent(TzvNotifyEvent aEvent) {
  return TzvRef<IzvRequestCloseHandler>(zvNew<TzvRequestCloseHandlerEvent>(std::move(aEvent)));
}
