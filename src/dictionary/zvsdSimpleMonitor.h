// The simple monitor: an engine monitor for hosting code that observes or vetoes engine actions through ordinary
// events instead of an extender class of its own. While it runs it attaches one extender to every session,
// database, cursor and/or transaction context created, and turns each action notified to that extender into a call
// of OnAction and of the event of that action. A handler that raises vetoes the action: the exception, converted to
// a result code, becomes the action's result.
//
// An extender takes a snapshot of the monitor's events when it is created: its subscription and the handlers it
// calls stay as they were then, so events assigned later reach only extenders created later, and notifications
// never read the monitor's fields while another thread changes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "zvsdServerEngine.h"
#include "zvsdServerObjects.h"
#include "zvsdTypes.h"

class TzvSimpleMonitorExtender;
class TzvDataDictionary;
class TzvIndexDescriptor;
class TzvStringList;
class TzvList;

// The kinds of engine object the monitor attaches to (ordinals fixed).
enum class TzvAttachTo : uint8_t { natSession = 0, natDatabase = 1, natCursor = 2, natTransContext = 3 };

using TzvAttachToSet = TzvEnumSet<TzvAttachTo, uint8_t>;

// ---- Event types: every handler gets the extender and whether the action is about to happen (true) or done. ----

using TzvExtenderAction =
    std::function<void(TzvSimpleMonitorExtender* aExtender, TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs)>;
using TzveaNoArgs = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore)>;
using TzveaCreate = TzveaNoArgs;
using TzveaDestroy = TzveaNoArgs;
using TzveaCloseInactiveFolders = TzveaNoArgs;
using TzveaCloseInactiveTables = TzveaNoArgs;
using TzveaTransactionCommit = TzveaNoArgs;
using TzveaTransactionRollback = TzveaNoArgs;
using TzveaName = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, const TzvString& aName)>;
using TzveaAliasAdd = TzveaName;
using TzveaAliasDelete = TzveaName;
using TzveaAliasModify = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, const TzvString& aAlias,
                                            const TzvString& aNewName, const TzvString& aNewPath)>;
// The list of alias descriptors.
using TzveaAliasGetList = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, TzvList* aList)>;
using TzveaAliasGetPath =
    std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, const TzvString& aAlias, TzvString* aPath)>;
using TzveaGetRegisteredClassList = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore,
                                                       TzvClassListType aEngineType, TzvStringList* aList)>;
using TzveaTransactionStart =
    std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, bool aFailSafe, bool aSnapShot)>;
using TzveaTableBuild = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, bool aOverWrite,
                                           const TzvString& aTableName, TzvDataDictionary* aDictionary)>;
using TzveaTablePack = TzveaName;
using TzveaTableDelete = TzveaName;
using TzveaTableEmpty = TzveaName;
using TzveaTableRecover = TzveaName;
using TzveaTableRebuildIndex = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore,
                                                  const TzvString& aTableName, int32_t aIndexID)>;
using TzveaTableRestructure =
    std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, const TzvString& aTableName,
                       TzvDataDictionary* aDictionary, TzvStringList* aFieldMap)>;
using TzveaTableAddIndex = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore,
                                              const TzvString& aTableName, TzvIndexDescriptor* aIndexDesc)>;
using TzveaTableDropIndex = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore,
                                               const TzvString& aTableName, const TzvString& aIndexName,
                                               int32_t IndexID)>;
using TzveaTableRename = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore,
                                            const TzvString& aOldName, const TzvString& aNewName)>;
using TzveaTableExists = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore,
                                            const TzvString& aTableName, bool* aExists)>;
using TzveaTableGetDictionary = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore,
                                                   const TzvString& aTableName, TzvDataDictionary* aDictionary)>;
using TzveaTableGetList = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, TzvStringList* aList)>;
using TzveaRecordGet = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, TzvLockType aLockType,
                                          PzvRecordBuffer aData)>;
using TzveaRecordInsert = TzveaRecordGet;
using TzveaRecordModify = std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore,
                                             PzvRecordBuffer aNewData, PzvRecordBuffer aOldData, bool aReleaseLock)>;
using TzveaRecordDelete =
    std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, PzvRecordBuffer aOldData)>;
using TzveaRecordFulltextUpdate =
    std::function<void(TzvSimpleMonitorExtender* aExtender, bool aBefore, int32_t aMainIndex,
                       const TzvString& aToken, TzvRefNr aRefNr, uint32_t aLocation, bool aAdded)>;

// The monitor's events, in the order of its fields. An extender holds one immutable snapshot.
struct TzvSimpleMonitorEvents {
  TzvExtenderAction OnAction;
  TzveaAliasAdd OnAliasAdd;
  TzveaAliasDelete OnAliasDelete;
  TzveaAliasGetList OnAliasGetList;
  TzveaAliasGetPath OnAliasGetPath;
  TzveaAliasModify OnAliasModify;
  TzveaCloseInactiveFolders OnCloseInactiveFolders;
  TzveaCloseInactiveTables OnCloseInactiveTables;
  TzveaCreate OnCreate;
  TzveaDestroy OnDestroy;
  TzveaRecordFulltextUpdate OnRecordFulltextUpdate;
  TzveaRecordDelete OnRecordDelete;
  TzveaRecordGet OnRecordGet;
  TzveaRecordInsert OnRecordInsert;
  TzveaRecordModify OnRecordModify;
  TzveaTableAddIndex OnTableAddIndex;
  TzveaTableBuild OnTableBuild;
  TzveaTableDelete OnTableDelete;
  TzveaTableDropIndex OnTableDropIndex;
  TzveaTableEmpty OnTableEmpty;
  TzveaTableRecover OnTableRecover;
  TzveaTableExists OnTableExists;
  TzveaTableGetDictionary OnTableGetDictionary;
  TzveaTableGetList OnTableGetList;
  TzveaTablePack OnTablePack;
  TzveaTableRebuildIndex OnTableRebuildIndex;
  TzveaTableRename OnTableRename;
  TzveaTableRestructure OnTableRestructure;
  TzveaTransactionCommit OnTransactionCommit;
  TzveaTransactionRollback OnTransactionRollback;
  TzveaTransactionStart OnTransactionStart;
  TzveaGetRegisteredClassList OnGetRegisteredClassList;

  // The actions whose own event is assigned (eaRecordFulltextUpdate included).
  TzvEngineActions AssignedActions() const;
};

// ---- TzvCustomSimpleMonitor ----------------------------------------------------------------------------------------

class TzvCustomSimpleMonitor : public TzvBaseEngineMonitor {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvCustomSimpleMonitor(TzvComponent* aOwner = nullptr);

  // Attaches one extender to aObject when AttachTo contains its kind.
  void ExtendableObjectCreated(TzvExtendableServerObject* aObject) override;

  TzvAttachToSet AttachTo() const;
  void SetAttachTo(TzvAttachToSet aValue);

  // Reading the events answers a copy; changing them takes effect for extenders created afterwards.
  TzvSimpleMonitorEvents Events() const;
  // Changes the events through aChange (under the monitor's event lock; aChange must not call back into the monitor).
  void ChangeEvents(const std::function<void(TzvSimpleMonitorEvents&)>& aChange);
  // The snapshot a new extender takes.
  std::shared_ptr<const TzvSimpleMonitorEvents> EventsSnapshot() const;

  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

private:
  mutable std::mutex csmLock;
  TzvAttachToSet csmAttachTo;
  std::shared_ptr<const TzvSimpleMonitorEvents> csmEvents;
};

// The published form: the same monitor, registered with the component class registry.
class TzvSimpleMonitor : public TzvCustomSimpleMonitor {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvCustomSimpleMonitor::TzvCustomSimpleMonitor;

  // Event setters by the published names.
#define ZV_SIMPLE_MONITOR_EVENT(Name)                                                                                  \
  void Set##Name(decltype(TzvSimpleMonitorEvents::Name) aHandler) {                                                    \
    ChangeEvents([&](TzvSimpleMonitorEvents& e) { e.Name = std::move(aHandler); });                                   \
  }
  ZV_SIMPLE_MONITOR_EVENT(OnAction)
  ZV_SIMPLE_MONITOR_EVENT(OnCreate)
  ZV_SIMPLE_MONITOR_EVENT(OnDestroy)
  ZV_SIMPLE_MONITOR_EVENT(OnAliasAdd)
  ZV_SIMPLE_MONITOR_EVENT(OnAliasDelete)
  ZV_SIMPLE_MONITOR_EVENT(OnAliasModify)
  ZV_SIMPLE_MONITOR_EVENT(OnAliasGetList)
  ZV_SIMPLE_MONITOR_EVENT(OnAliasGetPath)
  ZV_SIMPLE_MONITOR_EVENT(OnCloseInactiveFolders)
  ZV_SIMPLE_MONITOR_EVENT(OnCloseInactiveTables)
  ZV_SIMPLE_MONITOR_EVENT(OnGetRegisteredClassList)
  ZV_SIMPLE_MONITOR_EVENT(OnTransactionStart)
  ZV_SIMPLE_MONITOR_EVENT(OnTransactionCommit)
  ZV_SIMPLE_MONITOR_EVENT(OnTransactionRollback)
  ZV_SIMPLE_MONITOR_EVENT(OnTableBuild)
  ZV_SIMPLE_MONITOR_EVENT(OnTablePack)
  ZV_SIMPLE_MONITOR_EVENT(OnTableRebuildIndex)
  ZV_SIMPLE_MONITOR_EVENT(OnTableRestructure)
  ZV_SIMPLE_MONITOR_EVENT(OnTableAddIndex)
  ZV_SIMPLE_MONITOR_EVENT(OnTableDropIndex)
  ZV_SIMPLE_MONITOR_EVENT(OnTableRename)
  ZV_SIMPLE_MONITOR_EVENT(OnTableDelete)
  ZV_SIMPLE_MONITOR_EVENT(OnTableEmpty)
  ZV_SIMPLE_MONITOR_EVENT(OnTableExists)
  ZV_SIMPLE_MONITOR_EVENT(OnTableGetDictionary)
  ZV_SIMPLE_MONITOR_EVENT(OnTableGetList)
  ZV_SIMPLE_MONITOR_EVENT(OnRecordGet)
  ZV_SIMPLE_MONITOR_EVENT(OnRecordInsert)
  ZV_SIMPLE_MONITOR_EVENT(OnRecordModify)
  ZV_SIMPLE_MONITOR_EVENT(OnRecordDelete)
  ZV_SIMPLE_MONITOR_EVENT(OnRecordFulltextUpdate)
  ZV_SIMPLE_MONITOR_EVENT(OnTableRecover)
#undef ZV_SIMPLE_MONITOR_EVENT
};

// ---- TzvSimpleMonitorExtender --------------------------------------------------------------------------------------

// Arguments of the notifications, in the order the events take them: texts as text, Booleans as Boolean, integers
// and enumerations as integers, objects as objects, record buffers and answer slots as untyped pointers. An
// argument of another kind, a missing one or an integer out of its parameter's range raises EInvalidCast or
// ERangeError, which becomes the action's result like a handler's exception.
class TzvSimpleMonitorExtender : public TzvBaseEngineExtender {
public:
  ZV_CLASSINFO(TzvClassInfo)
  TzvSimpleMonitorExtender(TzvCustomSimpleMonitor* aMonitor, TzvExtendableServerObject* aExtendableObject);

  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override;

private:
  TzvSimpleMonitorExtender(TzvCustomSimpleMonitor* aMonitor, TzvExtendableServerObject* aExtendableObject,
                           std::shared_ptr<const TzvSimpleMonitorEvents> aEvents);
  void Dispatch(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs);

  std::shared_ptr<const TzvSimpleMonitorEvents> smeEvents;
};
