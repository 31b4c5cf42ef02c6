// Abstract server objects: the base of every object the engine hands out (sessions, databases, transaction
// contexts, cursors, statements, task infos and the engine's folders and tables).
//
// Handles. An object's wire identity (TzvBaseID) is a handle of one process-wide TzvHandleTable, never an address:
//
//   bit 31 .......... 20 | 19 ............. 0
//     generation (12)    |  slot index + 1 (20)
//
// Up to 1,048,575 live engine objects, 4,096 generations per slot; 0 is never issued. The handle is issued when the
// object is constructed and withdrawn as its destruction begins, so a freed object's handle is refused until its
// slot's generation wraps (a slot is reused oldest-first). LookupByID never reads memory behind an unknown value:
// the table answers the object only for a live handle, and the check of class, destroying flag and session runs
// under the table's lookup lock, which destruction takes before the object goes away.
//
// Two-phase creation. Creation notifications must reach derived overrides, which a C++ constructor cannot do.
// Engine objects are therefore created only through zvCreateServerObject<T>(args...): it constructs the object, then
// runs its AfterConstruction step; when that step raises, the object is destroyed through the normal path (Free,
// which runs BeforeDestruction and so the destruction notifications) and the exception is raised again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <shared_mutex>
#include <typeinfo>
#include <variant>

#include "zvllDataMessages.h"
#include "zvllComponent.h"
#include "zvllConst.h"
#include "zvllStringList.h"
#include "zvllSync.h"
#include "zvllSysUtils.h"
#include "zvllThread.h"
#include "zvllTypes.h"
#include "zvsdTypes.h"

class TzvAbstractServerObject;
class TzvExtendableServerObject;
class TzvSimpleLock;
class TzvAbstractSession;
class TzvBaseServerEngine;
class TzvBaseEngineExtender;
class TzvBaseEngineMonitor;

// ---- Engine actions -------------------------------------------------------------------------------------------------

// The actions extenders can be notified of. The ordinals are fixed.
enum class TzvEngineAction : uint8_t {
  eaCreate = 0,
  eaDestroy = 1,
  eaChildCreate = 2,
  eaChildDestroy = 3,
  eaAliasAdd = 4,
  eaAliasDelete = 5,
  eaAliasModify = 6,
  eaAliasGetList = 7,
  eaAliasGetPath = 8,
  eaCloseInactiveFolders = 9,
  eaCloseInactiveTables = 10,
  eaBuildPasswords = 11,
  eaGetRegisteredClassList = 12,
  eaTransactionStart = 13,
  eaTransactionCommit = 14,
  eaTransactionRollback = 15,
  eaTableBuild = 16,
  eaTablePack = 17,
  eaTableBackup = 18,
  eaTableRebuildIndex = 19,
  eaTableRestructure = 20,
  eaTableAddField = 21,
  eaTableAddIndex = 22,
  eaTableDropIndex = 23,
  eaTableRename = 24,
  eaTableRecover = 25,
  eaTableVerifyChecksum = 26,
  eaTableDelete = 27,
  eaTableEmpty = 28,
  eaTableExists = 29,
  eaTableGetDictionary = 30,
  eaTableGetList = 31,
  eaGetChangedTables = 32,
  eaOpenFile = 33,
  eaOpenFiles = 34,
  eaRecordGet = 35,
  eaRecordInsert = 36,
  eaRecordModify = 37,
  eaRecordDelete = 38,
  eaRecordFulltextUpdate = 39,
  eaStatementPrepare = 40,
  eaStatementExec = 41,
  eaStatementSetParams = 42,
  eaStatementGetParams = 43
};

inline constexpr int zvEngineActionCount = 44;

// A set of engine actions (stored in 6 bytes: bit n = ordinal n).
class TzvEngineActions {
public:
  constexpr TzvEngineActions() noexcept = default;
  constexpr TzvEngineActions(std::initializer_list<TzvEngineAction> aActions) noexcept {
    for (TzvEngineAction a : aActions)
      eaBits |= Bit(a);
  }
  static constexpr TzvEngineActions FromBits(uint64_t aBits) noexcept {
    TzvEngineActions r;
    r.eaBits = aBits & kAll;
    return r;
  }
  // Every action.
  static constexpr TzvEngineActions All() noexcept { return FromBits(kAll); }

  constexpr bool Contains(TzvEngineAction aAction) const noexcept { return (eaBits & Bit(aAction)) != 0; }
  constexpr bool Empty() const noexcept { return eaBits == 0; }
  constexpr uint64_t Bits() const noexcept { return eaBits; }
  constexpr void Include(TzvEngineAction aAction) noexcept { eaBits |= Bit(aAction); }
  constexpr void Exclude(TzvEngineAction aAction) noexcept { eaBits &= ~Bit(aAction); }
  constexpr TzvEngineActions operator|(TzvEngineActions aOther) const noexcept {
    return FromBits(eaBits | aOther.eaBits);
  }
  constexpr bool operator==(const TzvEngineActions&) const noexcept = default;

private:
  static constexpr uint64_t kAll = (uint64_t(1) << zvEngineActionCount) - 1;
  static constexpr uint64_t Bit(TzvEngineAction a) noexcept { return uint64_t(1) << static_cast<unsigned>(a); }
  uint64_t eaBits = 0;
};

// One argument of an action notification (the engine's "array of const"): Booleans, integers, texts, objects
// (child objects, string lists, data dictionaries, descriptors) and untyped pointers (record buffers, answers).
using TzvEngineArg = std::variant<std::monostate, bool, int64_t, TzvString, TzvObject*, void*>;
using TzvEngineArgs = std::initializer_list<TzvEngineArg>;

// The cheapest callable for one action (GetNotifyFor): nothing, one extender's Notify, or the object's
// NotifyExtenders when several extenders want the action.
class TzvEngineNotify {
public:
  TzvEngineNotify() noexcept = default;
  static TzvEngineNotify ForExtender(TzvBaseEngineExtender* aExtender) noexcept {
    TzvEngineNotify r;
    r.enExtender = aExtender;
    return r;
  }
  static TzvEngineNotify ForObject(TzvExtendableServerObject* aObject) noexcept {
    TzvEngineNotify r;
    r.enObject = aObject;
    return r;
  }
  explicit operator bool() const noexcept { return enExtender != nullptr || enObject != nullptr; }
  TzvBaseEngineExtender* Extender() const noexcept { return enExtender; }
  TzvExtendableServerObject* Object() const noexcept { return enObject; }
  // Calls the target; 0 when there is none.
  TzvResult operator()(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) const;

private:
  TzvBaseEngineExtender* enExtender = nullptr;
  TzvExtendableServerObject* enObject = nullptr;
};

// ---- Class ids a client may create inside engine objects -----------------------------------------------------------

// The self class id: CreateInstanceFor with this id answers the object's own interfaces.
inline constexpr TzvGuid zvSelfClassID = {0x762A2DA1, 0x44B8, 0x447A, {0x8C, 0xCA, 0x74, 0xEB, 0xEA, 0xA4, 0xE9, 0xF1}};

// Only class ids on this list can be created through CreateInstanceFor and CreateInstanceByName; any other id gives
// E_NOINTERFACE. Modules add the classes they mean to be created this way when they start and remove them again.
// Registrations nest (a count per id).
void zvRegisterCreatableClass(const TzvGuid& aClassID);
void zvUnregisterCreatableClass(const TzvGuid& aClassID);
bool zvIsCreatableClass(const TzvGuid& aClassID);

// ---- TzvAbstractServerObject ----------------------------------------------------------------------------------------

class TzvAbstractServerObject : public TzvLifetimeTrackedPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // aSession is the session the object belongs to (nil for a session itself), passed as its server-object base.
  explicit TzvAbstractServerObject(TzvAbstractServerObject* aSession);
  ~TzvAbstractServerObject() override;

  // Adds "Destroying".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // --- virtual operations ---
  // The handle of this object.
  virtual TzvBaseID asoGetRemoteID();
  virtual bool asoGetIsRemote();
  virtual TzvThreadPriority asoGetRemoteThreadPriority();
  virtual void asoSetRemoteThreadPriority(TzvThreadPriority aValue);
  // The session's MinVersion; without a session the calling thread's protocol version.
  virtual int32_t asoGetMinVersion();
  virtual int32_t asoQueryInterfaceForClass(const TzvGuid& aClassID, IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                                            TzvRef<IzvInterface>& aInterface);
  // Nil here; extendable objects ask their parent, a session answers its engine.
  virtual TzvBaseServerEngine* asoGetServerEngine();
  // Converts the exception (call inside catch with std::current_exception()) through the engine, which logs it;
  // without an engine through the boundary conversion with this object's client version.
  virtual TzvResult asoConvertException(const std::exception_ptr& aException);
  // First phase of destruction (nothing here).
  virtual void PrepareDestroy();
  // Frees the object: 0, 8455 when it is being destroyed already, a converted exception from the destruction.
  virtual TzvResult Close();
  virtual int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                                    TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface);
  // The after-construction step (see zvCreateServerObject); nothing here.
  virtual void AfterConstruction();
  // True for sessions (their asoSession is nil and they are their children's session).
  virtual bool asoIsSession() const { return false; }
  // The lock of the session the object belongs to, on which a request that looks the object up counts itself in
  // flight (see TzvRequestCleanupScope); here the session's, nil without one.
  virtual TzvSimpleLock* asoRequestLock() noexcept;

  // LookupByID: the live object behind aBaseID when it is a T (or descends from it), is not being destroyed and
  // belongs to the session whose handle is aSessionID (0 for sessions themselves): 0; otherwise aBase is nil and the
  // result 9990 "Invalid handle to the function.". Never raises.
  template <class T> static TzvResult LookupByID(TzvSessionID aSessionID, TzvBaseID aBaseID, T*& aBase) noexcept {
    void* found = nullptr;
    // The cast runs under the lookup lock, while the object is sure to be alive.
    const TzvResult r = asoLookup(aSessionID, aBaseID, found, [](TzvAbstractServerObject* aObj) noexcept -> void* {
      return asoCastTo<T>(aObj);
    });
    aBase = static_cast<T*>(found);
    return r;
  }

  // dynamic_cast<T*>(aObj), for a handle's lookup on every request. Within one most-derived type the answer is
  // always the same place relative to the whole object (or none), so each thread keeps the answer for the last
  // dynamic type it met: a repeat costs a type comparison instead of a walk of the class graph (a failed or deep cast
  // costs hundreds of instructions, a cursor's about 700). Any other type takes the cast and becomes the kept one.
  template <class T> static T* asoCastTo(TzvAbstractServerObject* aObj) noexcept {
    struct TKept {
      const std::type_info* Type = nullptr;
      std::ptrdiff_t Offset = 0; // of the T part from the whole object; PTRDIFF_MIN: not a T
    };
    thread_local TKept kept;
    const std::type_info* type = &typeid(*aObj);
    char* whole = static_cast<char*>(dynamic_cast<void*>(aObj));
    if (type != kept.Type) {
      T* cast = dynamic_cast<T*>(aObj);
      kept.Offset = cast != nullptr ? reinterpret_cast<char*>(cast) - whole : PTRDIFF_MIN;
      kept.Type = type;
      return cast;
    }
    return kept.Offset == PTRDIFF_MIN ? nullptr : reinterpret_cast<T*>(whole + kept.Offset);
  }

  // Does nothing while the object is being destroyed.
  void Free() override;
  // Sets asoDestroying and the destroy flag first, then (extendable objects) the destruction notifications, the
  // lifetime tracker and PrepareDestroy.
  void BeforeDestruction() override;

  // Encoded exception data describing this object ("ExceptionData" container, the engine as extra object).
  TzvString GetEncodedExceptionData(bool aIncludeChildren);

  // --- properties ---
  TzvThreadPriority RemoteThreadPriority() { return asoGetRemoteThreadPriority(); }
  void SetRemoteThreadPriority(TzvThreadPriority aValue) { asoSetRemoteThreadPriority(aValue); }
  TzvBaseID RemoteID() { return asoGetRemoteID(); }
  // The object's handle ("SelfPtr" of its exception data).
  TzvHandle PersistentHandle() const noexcept override { return asoHandle; }
  bool IsRemote() { return asoGetIsRemote(); }
  int32_t MinVersion() { return asoGetMinVersion(); }
  bool Destroying() const noexcept { return asoDestroying.load(std::memory_order_acquire) != 0; }
  // The session as its server-object base (nil for a session).
  TzvAbstractServerObject* SessionObject() const noexcept { return asoSession; }
  // The session, typed; instantiated where TzvAbstractSession is complete.
  template <class S = TzvAbstractSession> S* Session() const noexcept { return static_cast<S*>(asoSession); }
  // The handle of the session the object belongs to (0 for a session).
  TzvSessionID SessionID() const noexcept { return asoSessionID; }
  TzvBaseServerEngine* ServerEngine() { return asoGetServerEngine(); }
  // When set, *aFlag becomes True as destruction begins (on whichever thread destroys the object); the flag is then
  // dropped, so that it is written once.
  void SetDestroyFlag(int32_t* aFlag) noexcept;
  // A thread about to run code that may free this object, which the object's own thread may free meanwhile (a close
  // request for another session's cursor), watches with a flag on its own stack: BeginDestroyWatch installs aFlag
  // and answers the flag it replaced; EndDestroyWatch puts that one back unless the destruction began (aFlag set),
  // and then only passes the news on to aOuter, leaving the object (which may be gone) alone. The destruction writes
  // the flag under the same lock: once EndDestroyWatch returned, no thread writes through aFlag any more.
  int32_t* BeginDestroyWatch(int32_t* aFlag) noexcept;
  static void EndDestroyWatch(TzvAbstractServerObject* aObject, const int32_t& aFlag, int32_t* aOuter) noexcept;

  // Live engine objects (handles issued and not yet withdrawn), for tests and statistics.
  static uint32_t LiveObjectCount();

protected:
  // Re-binds the object to another session (used while a session builds its own children).
  void asoSetSession(TzvAbstractServerObject* aSession);
  // Withdraws the handle; afterwards LookupByID refuses the object. Safe to call more than once.
  void asoReleaseHandle() noexcept;
  // A new handle for an object whose handle was withdrawn, as it begins another life under the same address (a
  // closed result cursor handed out again): the old handle stays refused, the new one finds the object.
  void asoIssueHandle();
  // The next withdrawal of the handle (BeforeDestruction's) leaves it in place for an object that ends a life and
  // stays, to begin the next under the same handle: the handle still names the object, so no other object is issued
  // its slot, and every lookup refuses it by the destroying mark, which stays set until the next life clears it
  // (asoResumeHandle says whether the handle is still there for it). Its withdrawal then is the destruction's: the
  // destructor, or asoReleaseHandle called again. asoKeepHandle(false) takes back a wish the withdrawal has not met.
  void asoKeepHandle(bool aKeep) noexcept { asoKeepSlot = aKeep; }
  // Whether the handle left in place by the last withdrawal still names this object, for its next life.
  bool asoResumeHandle() noexcept;

  // The destruction's start: sets the destroy flag and drops it (see SetDestroyFlag). Called after asoDestroying.
  void asoSignalDestroyFlag() noexcept;
  bool asoHasDestroyFlag() const noexcept { return asoDestroyFlag.load(std::memory_order_acquire) != nullptr; }

  std::atomic<int32_t> asoDestroying{0};
  // Written under the destroy-flag lock only; read without it only to skip the lock when no flag is set.
  std::atomic<int32_t*> asoDestroyFlag{nullptr};
  TzvAbstractServerObject* asoSession = nullptr;

private:
  // Answers the object cast to the expected class, or nil when it is not one.
  using TzvClassCast = void* (*)(TzvAbstractServerObject*) noexcept;
  static TzvResult asoLookup(TzvSessionID aSessionID, TzvBaseID aBaseID, void*& aBase, TzvClassCast aCast) noexcept;

  TzvBaseID asoHandle = 0;
  TzvSessionID asoSessionID = 0;
  // Owned by the object's life (its own thread): the next withdrawal leaves the handle in place; the last one did.
  bool asoKeepSlot = false;
  bool asoHandleLeft = false;
};

// Creates an engine object in two phases: the constructor, then the after-construction step, which reaches the
// overrides of the derived class. When the step raises, the object is freed through the normal destruction path and
// the exception propagates.
template <class T, class... A> T* zvCreateServerObject(A&&... aArgs) {
  T* obj = new T(std::forward<A>(aArgs)...);
  try {
    obj->AfterConstruction();
  } catch (...) {
    obj->Free();
    throw;
  }
  return obj;
}

// ---- TzvExtendableServerObject --------------------------------------------------------------------------------------

// Raised whenever an option is set or cleared on any object, and whenever an extendable object is made or freed: an
// answer read from an options chain is still that chain's answer while this count stays the same. It lets a caller
// keep an answer across executions and read the chain again only after a change anywhere. Cursors are made and
// freed without raising it (see TzvOutsideKeptAnswers): no kept answer is a cursor's, and no cursor lies in the chain
// of an object whose answer is kept.
uint64_t zvOptionsGeneration() noexcept;

// Marks an extendable object that is never the owner of a kept answer nor in the options chain of one: making and
// freeing it leave the options count alone (an option set on it still raises it).
enum class TzvOutsideKeptAnswers { Yes };

class TzvExtendableServerObject : public TzvAbstractServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // aParent: a session's children have the session, a database's children the database; nil for a session. The
  // session is the parent when it is a session, else the parent's session.
  explicit TzvExtendableServerObject(TzvExtendableServerObject* aParent);
  TzvExtendableServerObject(TzvExtendableServerObject* aParent, TzvOutsideKeptAnswers);
  ~TzvExtendableServerObject() override;

  // --- virtual operations ---
  virtual bool esoSupportsExtenders();
  virtual TzvExtendableServerObject* esoGetParent();
  virtual TzvResult esoOptionClear(const TzvString& aName);
  virtual TzvResult esoOptionSet(const TzvString& aName, const TzvString& aValue);
  virtual void esoOptionChanged(const TzvString& aName, const TzvString& aValue);
  virtual TzvResult esoOptionGet(const TzvString& aName, TzvString& aValue);
  virtual TzvResult esoOptionGetParent(const TzvString& aName, TzvString& aValue);
  virtual TzvResult esoOptionGetEffective(const TzvString& aName, TzvString& aValue);
  virtual TzvResult esoOptionList(TzvStringList& aList);
  virtual TzvResult esoOptionListParent(TzvStringList& aList);
  virtual TzvResult esoOptionListEffective(TzvStringList& aList);
  virtual TzvResult esoOptionListMerge(TzvStringList& aList, TzvStringList& aParentList);
  virtual int32_t esoExtendersQueryInterface(const TzvGuid& aClassID, IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                                             TzvRef<IzvInterface>& aInterface);
  virtual TzvResult OptionClear(const TzvString& aName);
  virtual TzvResult OptionSet(const TzvString& aName, const TzvString& aValue);
  virtual TzvResult OptionGet(const TzvString& aName, TzvString& aValue);
  virtual TzvResult OptionGetEffective(const TzvString& aName, TzvString& aValue);
  virtual TzvResult OptionList(TzvStringList& aList);
  virtual TzvResult OptionListEffective(TzvStringList& aList);
  // Notifies the extenders subscribed to aAction in attach order; the first non-zero result ends the walk.
  virtual TzvResult NotifyExtenders(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs);

  // --- overrides ---
  TzvBaseServerEngine* asoGetServerEngine() override;
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  // Tells the engine (whose started monitors may attach extenders), then eaChildCreate to the parent and eaCreate to
  // itself; a non-zero result raises the engine's exception class with that code.
  void AfterConstruction() override;
  // Every extender's PrepareDestroy (exceptions converted, results ignored).
  void PrepareDestroy() override;
  void BeforeDestruction() override;

  void BeginIgnoreSecurity() { esoIgnoreSecurity.fetch_add(1); }
  void EndIgnoreSecurity() { esoIgnoreSecurity.fetch_sub(1); }
  // True when this object's count or that of any ancestor is above 0.
  bool IgnoreSecurity();
  TzvEngineNotify GetNotifyFor(TzvEngineAction aAction);
  // The first attached extender that is an instance of aExtenderClass (or descends from it), or nil.
  TzvBaseEngineExtender* GetExtenderOfType(TzvClassRef aExtenderClass);
  template <class E> E* GetExtenderOfType() { return static_cast<E*>(GetExtenderOfType(&E::zvClassInfo)); }

  TzvExtendableServerObject* Parent() const noexcept { return esoParent; }
  TzvEngineActions ExtendersActions() const noexcept {
    return TzvEngineActions::FromBits(esoExtendersActions.load(std::memory_order_acquire));
  }
  int32_t ExtenderCount();

protected:
  friend class TzvBaseEngineExtender;
  // Extender list maintenance, called by the extender's constructor and destructor (takes the extenders lock).
  void esoAttachExtender(TzvBaseEngineExtender* aExtender);
  void esoDetachExtender(TzvBaseEngineExtender* aExtender);
  // What the destructor does for the world outside, run early by an object that ends a life after BeforeDestruction
  // and may begin another under the same address: its extenders freed, the engine told, its options dropped.
  // AfterConstruction begins the next life (the engine told, eaChildCreate, eaCreate), as for a new object.
  void esoEndLife() noexcept;
  // The options lock of locked-options objects; nil here.
  virtual TzvPadlock* esoOptionsLock() { return nullptr; }

  TzvExtendableServerObject* esoParent;
  TzvPadlock* esoExtendersLock = nullptr;
  TzvBaseEngineExtender* esoExtendersHead = nullptr;
  TzvBaseEngineExtender* esoExtendersTail = nullptr;
  std::atomic<uint64_t> esoExtendersActions{0};
  TzvStringList* esoOptions = nullptr;
  std::atomic<int32_t> esoIgnoreSecurity{0};

private:
  void esoFreeExtenders() noexcept;
  // False for objects made with TzvOutsideKeptAnswers: their end does not raise the options count.
  bool esoCountsInOptionsGeneration = true;
  // The engine that was told of the creation (it is told of the destruction too).
  TzvBaseServerEngine* esoNotifiedEngine = nullptr;
};

// An extendable object whose options are guarded by their own padlock (created on first use).
class TzvLockedOptionsExtendableServerObject : public TzvExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvExtendableServerObject::TzvExtendableServerObject;
  ~TzvLockedOptionsExtendableServerObject() override;

  TzvResult esoOptionClear(const TzvString& aName) override;
  TzvResult esoOptionSet(const TzvString& aName, const TzvString& aValue) override;
  TzvResult esoOptionGet(const TzvString& aName, TzvString& aValue) override;
  TzvResult esoOptionList(TzvStringList& aList) override;
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

protected:
  TzvPadlock* esoOptionsLock() override;
  TzvPadlock* loesoOptionsLock = nullptr;
};

// ---- Small records -------------------------------------------------------------------------------------------------

// One alias of a session's alias list.
class TzvAliasDescriptor : public TzvObject {
public:
  TzvString adAlias;
  TzvString adPath;
};

// One table file found in a folder.
class TzvTableDescriptor : public TzvObject {
public:
  TzvString tdTableName;
  TzvString tdExt;
  int64_t tdSize = 0;
  uint32_t tdTimeStamp = 0;
};

// ---- Name checks and table-name classes ----------------------------------------------------------------------------

TzvResult zvCheckValidRootTableName(const TzvString& aTableName, bool aEmptyAsUnknown, bool aAllowSystem);
TzvResult zvCheckValidRelativeTableName(const TzvString& aTableName);
TzvResult zvCheckValidTableName(const TzvString& aTableName, bool aEmptyAsUnknown, bool aAllowSystem);
TzvResult zvCheckValidAliasName(const TzvString& aAliasName, bool aEmptyAsUnknown);
TzvResult zvCheckValidStoredProcName(const TzvString& aStoredProcName, bool aEmptyAsUnknown);

bool zvTableNameIsTempGlobal(const TzvString& aTableName);
bool zvTableNameIsTempDatabase(const TzvString& aTableName);
bool zvTableNameIsTempStatement(const TzvString& aTableName);
bool zvTableNameIsInMem(const TzvString& aTableName);
