/*
 * Turns engine notifications into calls of assigned handlers. When the engine reports a new server
 * object, the monitor compares its kind with the attach set and, on a match, creates an extender
 * that takes the current event snapshot and derives from it the actions to subscribe to. Each
 * notification then runs through Notify, which guards Dispatch against exceptions; Dispatch calls
 * the general handler first and then unpacks the arguments for the action's own handler. Monitor
 * and extenders share immutable event sets: a change installs a new set under the monitor's mutex,
 * so dispatching needs no lock.
 */
#include "zvsdSimpleMonitor.h"

#include <limits>
#include <variant>

#include "zvllConvertException.h"
#include "zvllList.h"
#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdSession.h"

ZV_DEFINE_CLASSINFO(TzvCustomSimpleMonitor, TzvComponentClassInfo,
                    (u"TzvCustomSimpleMonitor", &TzvBaseEngineMonitor::zvClassInfo, nullptr, nullptr));

namespace {
// An owner that is null or not a component becomes a null owner through the dynamic_cast, so
// creation goes ahead without an owner instead of failing.
TzvObject* CreateSimpleMonitor(TzvObject* aOwner) {
  return new TzvSimpleMonitor(dynamic_cast<TzvComponent*>(aOwner));
}
} // namespace

// This registration passes a creator function, where the one for TzvCustomSimpleMonitor passes
// nullptr.
ZV_DEFINE_CLASSINFO(TzvSimpleMonitor, TzvComponentClassInfo,
                    (u"TzvSimpleMonitor", &TzvCustomSimpleMonitor::zvClassInfo, &CreateSimpleMonitor, nullptr));
ZV_DEFINE_CLASSINFO(TzvSimpleMonitorExtender, TzvClassInfo,
                    (u"TzvSimpleMonitorExtender", &TzvBaseEngineExtender::zvClassInfo, nullptr));

namespace {

using EA = TzvEngineAction;

// Reads the notification's arguments in order, checking each one's kind.
class TzvArgReader {
public:
  // The reader borrows the range and copies nothing, so the arguments must outlive it.
  TzvArgReader(const TzvEngineArg* aBegin, const TzvEngineArg* aEnd) noexcept : arIt(aBegin), arEnd(aEnd) {}

  // The reference points into the argument itself and is valid as long as the notification's
  // arguments are.
  const TzvString& Text() { return As<TzvString>(); }
  bool Bool() { return As<bool>(); }
  // Both bounds are inclusive. Callers narrow or cast the result, so the range has to be checked
  // here, while the value still has its full 64 bits.
  int64_t Int(int64_t aMin, int64_t aMax) {
    const int64_t v = As<int64_t>();
    if (v < aMin || v > aMax) throw ERangeError(zvFormat(u"Notification argument out of range: %d", {v}));
    return v;
  }
  // The check precedes the cast, so 3000000000 raises ERangeError instead of wrapping to
  // -1294967296.
  int32_t Int32() {
    return static_cast<int32_t>(Int(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  }
  // An untyped pointer carries no class to check, so the notifying side and the case in Dispatch
  // must agree on what it points to. A null pointer is passed on as it is.
  template <class T> T* Ptr() { return static_cast<T*>(As<void*>()); }
  // An object of class T, or nil; an object of another class is refused.
  template <class T> T* Obj() {
    TzvObject* o = As<TzvObject*>();
    // Nil must be tested before the cast: dynamic_cast answers nil both for a nil object and for
    // one of another class, and only the second is an error.
    if (o == nullptr) return nullptr;
    T* t = dynamic_cast<T*>(o);
    if (t == nullptr) throw EInvalidCast(u"Invalid class typecast");
    return t;
  }

private:
  // The kind must match exactly, with no conversion: an integer argument read through Bool raises
  // EInvalidCast. The position advances only after a successful check.
  template <class T> const T& As() {
    if (arIt == arEnd) throw EInvalidCast(u"Missing notification argument");
    const T* v = std::get_if<T>(arIt);
    if (v == nullptr) throw EInvalidCast(u"Invalid notification argument type");
    ++arIt;
    return *v;
  }
  const TzvEngineArg* arIt;
  const TzvEngineArg* arEnd;
};

TzvLockType LockType(TzvArgReader& aArgs) {
  // The upper bound is the ordinal of zvltWriteLock, so a lock type added after it would be
  // refused with ERangeError until this bound is moved.
  return static_cast<TzvLockType>(aArgs.Int(0, static_cast<int64_t>(TzvLockType::zvltWriteLock)));
}

} // namespace

// ---- TzvSimpleMonitorEvents -----------------------------------------------------------------------------------------

TzvEngineActions TzvSimpleMonitorEvents::AssignedActions() const {
  TzvEngineActions r;
  // OnAction has no entry below because it belongs to no single action; SubscribedActions deals
  // with it. A new event needs its own line here, otherwise its action is not subscribed when
  // other events are assigned.
  const auto add = [&r](bool aAssigned, EA aAction) {
    if (aAssigned) r.Include(aAction);
  };
  add(bool(OnCreate), EA::eaCreate);
  add(bool(OnDestroy), EA::eaDestroy);
  add(bool(OnAliasAdd), EA::eaAliasAdd);
  add(bool(OnAliasDelete), EA::eaAliasDelete);
  add(bool(OnAliasModify), EA::eaAliasModify);
  add(bool(OnAliasGetList), EA::eaAliasGetList);
  add(bool(OnAliasGetPath), EA::eaAliasGetPath);
  add(bool(OnCloseInactiveFolders), EA::eaCloseInactiveFolders);
  add(bool(OnCloseInactiveTables), EA::eaCloseInactiveTables);
  add(bool(OnGetRegisteredClassList), EA::eaGetRegisteredClassList);
  add(bool(OnTransactionStart), EA::eaTransactionStart);
  add(bool(OnTransactionCommit), EA::eaTransactionCommit);
  add(bool(OnTransactionRollback), EA::eaTransactionRollback);
  add(bool(OnTableBuild), EA::eaTableBuild);
  add(bool(OnTablePack), EA::eaTablePack);
  add(bool(OnTableRebuildIndex), EA::eaTableRebuildIndex);
  add(bool(OnTableRestructure), EA::eaTableRestructure);
  add(bool(OnTableAddIndex), EA::eaTableAddIndex);
  add(bool(OnTableDropIndex), EA::eaTableDropIndex);
  add(bool(OnTableRename), EA::eaTableRename);
  add(bool(OnTableRecover), EA::eaTableRecover);
  add(bool(OnTableDelete), EA::eaTableDelete);
  add(bool(OnTableEmpty), EA::eaTableEmpty);
  add(bool(OnTableExists), EA::eaTableExists);
  add(bool(OnTableGetDictionary), EA::eaTableGetDictionary);
  add(bool(OnTableGetList), EA::eaTableGetList);
  add(bool(OnRecordGet), EA::eaRecordGet);
  add(bool(OnRecordInsert), EA::eaRecordInsert);
  add(bool(OnRecordModify), EA::eaRecordModify);
  add(bool(OnRecordDelete), EA::eaRecordDelete);
  add(bool(OnRecordFulltextUpdate), EA::eaRecordFulltextUpdate);
  return r;
}

// ---- TzvCustomSimpleMonitor ----------------------------------------------------------------------------------------

TzvCustomSimpleMonitor::TzvCustomSimpleMonitor(TzvComponent* aOwner)
    : TzvBaseEngineMonitor(aOwner), csmEvents(std::make_shared<const TzvSimpleMonitorEvents>()) {}

void TzvCustomSimpleMonitor::ExtendableObjectCreated(TzvExtendableServerObject* aObject) {
  TzvBaseEngineMonitor::ExtendableObjectCreated(aObject);
  // One copy of the set serves all the tests below, so a concurrent SetAttachTo cannot change it
  // halfway. The lock is already released again here, which matters because the extender's
  // constructor calls EventsSnapshot and that locks the same non-recursive mutex.
  const TzvAttachToSet attach = AttachTo();
  if (attach.Empty() || aObject == nullptr) return;
  // The kinds are joined in one condition, so an object matching several of them still gets a
  // single extender. With natSession and natCursor in the set, a cursor gets one, while an object
  // that is just a database gets none.
  if ((attach.Contains(TzvAttachTo::natCursor) && dynamic_cast<TzvAbstractCursor*>(aObject) != nullptr) ||
      (attach.Contains(TzvAttachTo::natDatabase) && dynamic_cast<TzvAbstractDatabase*>(aObject) != nullptr) ||
      (attach.Contains(TzvAttachTo::natSession) && dynamic_cast<TzvAbstractSession*>(aObject) != nullptr) ||
      (attach.Contains(TzvAttachTo::natTransContext) && dynamic_cast<TzvAbstractTransContext*>(aObject) != nullptr))
    new TzvSimpleMonitorExtender(this, aObject); // owned by the monitor's and the object's extender lists
}

TzvAttachToSet TzvCustomSimpleMonitor::AttachTo() const {
  std::lock_guard<std::mutex> guard(csmLock);
  return csmAttachTo;
}

// Only the stored set changes: objects that already exist neither gain nor lose an extender, and
// the new value counts from the next object created.
void TzvCustomSimpleMonitor::SetAttachTo(TzvAttachToSet aValue) {
  std::lock_guard<std::mutex> guard(csmLock);
  csmAttachTo = aValue;
}

TzvSimpleMonitorEvents TzvCustomSimpleMonitor::Events() const {
  // The copy is made after the lock is released. That works because a published event set is not
  // modified any more, and the temporary shared pointer keeps it alive until the copy is done.
  return *EventsSnapshot();
}

void TzvCustomSimpleMonitor::ChangeEvents(const std::function<void(TzvSimpleMonitorEvents&)>& aChange) {
  // The lock is held from the copy to the replacement, so two threads changing different events
  // cannot overwrite each other's change.
  std::lock_guard<std::mutex> guard(csmLock);
  // The change is applied to a private copy. If aChange throws, the current events stay as they
  // were, and extenders holding the old set do not see a half-made change.
  auto changed = std::make_shared<TzvSimpleMonitorEvents>(*csmEvents);
  aChange(*changed);
  csmEvents = std::move(changed);
}

std::shared_ptr<const TzvSimpleMonitorEvents> TzvCustomSimpleMonitor::EventsSnapshot() const {
  // Copying the shared pointer needs the lock, since ChangeEvents may be assigning it at the same
  // moment. Afterwards the caller's reference keeps that set alive even when the monitor moves on
  // to another.
  std::lock_guard<std::mutex> guard(csmLock);
  return csmEvents;
}

void TzvCustomSimpleMonitor::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBaseEngineMonitor::GetPublishedProperties(aTable);
  // The set as its bits: natSession 1, natDatabase 2, natCursor 4, natTransContext 8. The events are set in code.
  aTable.push_back({u"AttachTo", TzvPropertyType::ptInteger,
                    [](const TzvComponent& c) -> TzvVariant {
                      return TzvVariant(int32_t(static_cast<const TzvCustomSimpleMonitor&>(c).AttachTo().GetBits()));
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      const int64_t bits = v.AsInt64();
                      // 15 is 1 + 2 + 4 + 8, all four kinds. A value of 5 selects sessions and
                      // cursors; 16 is refused. The test is made on the 64-bit value, because the
                      // cast to uint8_t would turn 256 into the empty set.
                      if (bits < 0 || bits > 15) throw ERangeError(zvFormat(u"Invalid AttachTo value: %d", {bits}));
                      static_cast<TzvCustomSimpleMonitor&>(c).SetAttachTo(
                          TzvAttachToSet::FromBits(static_cast<uint8_t>(bits)));
                    }});
}

// ---- TzvSimpleMonitorExtender --------------------------------------------------------------------------------------

namespace {
// With OnAction assigned every action but the full-text update; else the actions whose events are assigned (none
// assigned: the same default). The full-text update is added whenever its event is assigned.
TzvEngineActions SubscribedActions(const TzvSimpleMonitorEvents& aEvents) {
  // With OnAction assigned the set starts empty on purpose, so that it falls into the default
  // below whatever other events are assigned.
  TzvEngineActions r = aEvents.OnAction ? TzvEngineActions() : aEvents.AssignedActions();
  // Removing the full-text update before the emptiness test means it does not count as a choice of
  // its own: with only OnTablePack assigned the result is eaTablePack alone, but with only
  // OnRecordFulltextUpdate assigned it is the default plus the full-text update, hence every
  // action.
  r.Exclude(EA::eaRecordFulltextUpdate);
  if (r.Empty()) {
    r = TzvEngineActions::All();
    r.Exclude(EA::eaRecordFulltextUpdate);
  }
  if (aEvents.OnRecordFulltextUpdate) r.Include(EA::eaRecordFulltextUpdate);
  return r;
}
} // namespace

// Delegating lets one snapshot serve both the subscription and the handlers. Two separate calls of
// EventsSnapshot could return different sets if the events changed in between.
TzvSimpleMonitorExtender::TzvSimpleMonitorExtender(TzvCustomSimpleMonitor* aMonitor,
                                                   TzvExtendableServerObject* aExtendableObject)
    : TzvSimpleMonitorExtender(aMonitor, aExtendableObject, aMonitor->EventsSnapshot()) {}

// The base class is initialized before smeEvents, so SubscribedActions reads *aEvents before the
// pointer is moved from. The pointer must not be null.
TzvSimpleMonitorExtender::TzvSimpleMonitorExtender(TzvCustomSimpleMonitor* aMonitor,
                                                   TzvExtendableServerObject* aExtendableObject,
                                                   std::shared_ptr<const TzvSimpleMonitorEvents> aEvents)
    : TzvBaseEngineExtender(aMonitor, aExtendableObject, SubscribedActions(*aEvents)), smeEvents(std::move(aEvents)) {}

TzvResult TzvSimpleMonitorExtender::Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  auto* monitor = dynamic_cast<TzvCustomSimpleMonitor*>(Monitor());
  // Without a simple monitor behind it the extender answers 0, the same result as a dispatch that
  // raised nothing, and calls no handler.
  if (monitor == nullptr) return 0;
  try {
    Dispatch(aAction, aBefore, aArgs);
    return 0;
  } catch (...) {
    TzvExtendableServerObject* o = ExtendableObject();
    return ConvertException(std::current_exception(), monitor->EventLog(), this,
                            o != nullptr ? o->MinVersion() : 0);
  }
}

void TzvSimpleMonitorExtender::Dispatch(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  const TzvSimpleMonitorEvents& e = *smeEvents;
  // The general handler gets the raw, unchecked arguments. If it raises, the action's own event is
  // not called.
  if (e.OnAction) e.OnAction(this, aAction, aBefore, aArgs);
  // Arguments are read only inside a case whose handler is assigned, so a missing or mistyped one
  // goes unnoticed when nobody listens to that action.
  TzvArgReader a(aArgs.begin(), aArgs.end());
  // Each case reads its arguments in order into locals first: the order of evaluation of a call's arguments is
  // unspecified in C++.
  switch (aAction) {
  case EA::eaCreate:
    if (e.OnCreate) e.OnCreate(this, aBefore);
    break;
  case EA::eaDestroy:
    if (e.OnDestroy) e.OnDestroy(this, aBefore);
    break;
  case EA::eaAliasAdd:
    if (e.OnAliasAdd) e.OnAliasAdd(this, aBefore, a.Text());
    break;
  case EA::eaAliasDelete:
    if (e.OnAliasDelete) e.OnAliasDelete(this, aBefore, a.Text());
    break;
  case EA::eaAliasModify:
    if (e.OnAliasModify) {
      // Three texts in a row look alike to the kind check, so only the order of these reads keeps
      // alias, new name and new path apart.
      const TzvString& alias = a.Text();
      const TzvString& newName = a.Text();
      const TzvString& newPath = a.Text();
      e.OnAliasModify(this, aBefore, alias, newName, newPath);
    }
    break;
  case EA::eaAliasGetList:
    if (e.OnAliasGetList) e.OnAliasGetList(this, aBefore, a.Obj<TzvList>());
    break;
  case EA::eaAliasGetPath:
    if (e.OnAliasGetPath) {
      const TzvString& alias = a.Text();
      // The last read can stay inside the call: the earlier ones are complete by then and no other
      // argument of the call touches the reader.
      e.OnAliasGetPath(this, aBefore, alias, a.Ptr<TzvString>());
    }
    break;
  case EA::eaCloseInactiveFolders:
    if (e.OnCloseInactiveFolders) e.OnCloseInactiveFolders(this, aBefore);
    break;
  case EA::eaCloseInactiveTables:
    if (e.OnCloseInactiveTables) e.OnCloseInactiveTables(this, aBefore);
    break;
  case EA::eaGetRegisteredClassList:
    if (e.OnGetRegisteredClassList) {
      // The range is checked before the cast, with setRIActionDescriptors as the highest ordinal
      // accepted; a class list type placed after it would need a new bound.
      const auto type =
          static_cast<TzvClassListType>(a.Int(0, static_cast<int64_t>(TzvClassListType::setRIActionDescriptors)));
      e.OnGetRegisteredClassList(this, aBefore, type, a.Obj<TzvStringList>());
    }
    break;
  case EA::eaTransactionStart:
    if (e.OnTransactionStart) {
      const bool failSafe = a.Bool();
      const bool snapShot = a.Bool();
      e.OnTransactionStart(this, aBefore, failSafe, snapShot);
    }
    break;
  case EA::eaTransactionCommit:
    if (e.OnTransactionCommit) e.OnTransactionCommit(this, aBefore);
    break;
  case EA::eaTransactionRollback:
    if (e.OnTransactionRollback) e.OnTransactionRollback(this, aBefore);
    break;
  case EA::eaTableBuild:
    if (e.OnTableBuild) {
      // The overwrite flag comes before the table name in this notification, unlike the other
      // table actions, which begin with the name.
      const bool overWrite = a.Bool();
      const TzvString& table = a.Text();
      e.OnTableBuild(this, aBefore, overWrite, table, a.Obj<TzvDataDictionary>());
    }
    break;
  case EA::eaTablePack:
    if (e.OnTablePack) e.OnTablePack(this, aBefore, a.Text());
    break;
  case EA::eaTableRebuildIndex:
    if (e.OnTableRebuildIndex) {
      const TzvString& table = a.Text();
      e.OnTableRebuildIndex(this, aBefore, table, a.Int32());
    }
    break;
  case EA::eaTableRestructure:
    if (e.OnTableRestructure) {
      const TzvString& table = a.Text();
      TzvDataDictionary* dictionary = a.Obj<TzvDataDictionary>();
      e.OnTableRestructure(this, aBefore, table, dictionary, a.Obj<TzvStringList>());
    }
    break;
  case EA::eaTableAddIndex:
    if (e.OnTableAddIndex) {
      const TzvString& table = a.Text();
      e.OnTableAddIndex(this, aBefore, table, a.Obj<TzvIndexDescriptor>());
    }
    break;
  case EA::eaTableDropIndex:
    if (e.OnTableDropIndex) {
      const TzvString& table = a.Text();
      const TzvString& index = a.Text();
      e.OnTableDropIndex(this, aBefore, table, index, a.Int32());
    }
    break;
  case EA::eaTableRename:
    if (e.OnTableRename) {
      const TzvString& oldName = a.Text();
      e.OnTableRename(this, aBefore, oldName, a.Text());
    }
    break;
  case EA::eaTableRecover:
    if (e.OnTableRecover) e.OnTableRecover(this, aBefore, a.Text());
    break;
  case EA::eaTableDelete:
    if (e.OnTableDelete) e.OnTableDelete(this, aBefore, a.Text());
    break;
  case EA::eaTableEmpty:
    if (e.OnTableEmpty) e.OnTableEmpty(this, aBefore, a.Text());
    break;
  case EA::eaTableExists:
    if (e.OnTableExists) {
      const TzvString& table = a.Text();
      // The handler receives the pointer itself, not the Boolean behind it, so it can read or set
      // the answer in place.
      e.OnTableExists(this, aBefore, table, a.Ptr<bool>());
    }
    break;
  case EA::eaTableGetDictionary:
    if (e.OnTableGetDictionary) {
      const TzvString& table = a.Text();
      e.OnTableGetDictionary(this, aBefore, table, a.Obj<TzvDataDictionary>());
    }
    break;
  case EA::eaTableGetList:
    if (e.OnTableGetList) e.OnTableGetList(this, aBefore, a.Obj<TzvStringList>());
    break;
  case EA::eaRecordGet:
    if (e.OnRecordGet) {
      const TzvLockType lock = LockType(a);
      e.OnRecordGet(this, aBefore, lock, a.Ptr<uint8_t>());
    }
    break;
  case EA::eaRecordInsert:
    if (e.OnRecordInsert) {
      const TzvLockType lock = LockType(a);
      e.OnRecordInsert(this, aBefore, lock, a.Ptr<uint8_t>());
    }
    break;
  case EA::eaRecordModify:
    if (e.OnRecordModify) {
      // New data comes first, then old. Both are untyped pointers, so swapping these two lines
      // would raise no error and hand the handler the buffers the wrong way round.
      PzvRecordBuffer newData = a.Ptr<uint8_t>();
      PzvRecordBuffer oldData = a.Ptr<uint8_t>();
      e.OnRecordModify(this, aBefore, newData, oldData, a.Bool());
    }
    break;
  case EA::eaRecordDelete:
    if (e.OnRecordDelete) e.OnRecordDelete(this, aBefore, a.Ptr<uint8_t>());
    break;
  case EA::eaRecordFulltextUpdate:
    if (e.OnRecordFulltextUpdate) {
      const int32_t mainIndex = a.Int32();
      const TzvString& token = a.Text();
      // The bounds span all of int64_t, so no reference number is refused; the call serves to
      // check the kind and move on to the next argument.
      const TzvRefNr refNr = a.Int(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      // A location of 4294967295 is accepted, while -1 raises ERangeError instead of wrapping to
      // that same value.
      const auto location = static_cast<uint32_t>(a.Int(0, std::numeric_limits<uint32_t>::max()));
      e.OnRecordFulltextUpdate(this, aBefore, mainIndex, token, refNr, location, a.Bool());
    }
    break;
  default:
    // Actions without an event of their own reach only OnAction.
    break;
  }
}
