#pragma once

// Sessions and the objects that share a session's lock and carry a time-out.

#include <cstdint>
#include <mutex>

#include "zvllSessionNotifications.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvsdServerObjects.h"
#include "zvsdEngineHooks.h"
#include "zvsdSimpleLock.h"
#include "zvsdTypes.h"

class TzvAbstractSession;
class TzvBaseTransContext;
class TzvAbstractDatabase;
class TzvAbstractTransContext;
class TzvAbstractTaskInfo;
class TzvLocaleDescriptor;

// The client and server version this layer reports.
inline constexpr int32_t zvcSessionDefaultVersion = 47500;

// ---- TzvAbstractTimeoutObject --------------------------------------------------------------------------------------

// Base of every object that shares its session's lock and has a time-out. The public option operations and Close
// run under the session lock.
class TzvAbstractTimeoutObject : public TzvExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)

  TzvAbstractTimeoutObject(TzvExtendableServerObject* aParent, uint32_t aTimeout);
  TzvAbstractTimeoutObject(TzvExtendableServerObject* aParent, uint32_t aTimeout, TzvOutsideKeptAnswers);
  // Leaves the session's time-out batch list.
  ~TzvAbstractTimeoutObject() override;

  virtual void atoSetTimeout(uint32_t aValue);
  // The session's own answer; False without a session.
  virtual bool atoSessionCheck(int32_t aValue);
  // Forwarded to the session; -1 without one.
  virtual int32_t BeginTimeoutBatch();
  virtual int32_t EndTimeoutBatch();

  // Locked forms.
  TzvResult Close() override;
  TzvResult OptionClear(const TzvString& aName) override;
  TzvResult OptionSet(const TzvString& aName, const TzvString& aValue) override;
  TzvResult OptionGet(const TzvString& aName, TzvString& aValue) override;
  TzvResult OptionGetEffective(const TzvString& aName, TzvString& aValue) override;
  TzvResult OptionList(TzvStringList& aList) override;
  TzvResult OptionListEffective(TzvStringList& aList) override;

  // The lock's last release (its current tick while held); 0 without a lock.
  virtual uint64_t LastLocked();
  // The session lock this object shares (the only implementation of IzvSimpleLock is TzvSimpleLock).
  TzvSimpleLock* asoRequestLock() noexcept override { return atoSessionLock(); }
  // The same without the virtual call, for the frames of the public operations.
  TzvSimpleLock* atoSessionLock() const noexcept { return static_cast<TzvSimpleLock*>(atoLock.Get()); }

  uint32_t Timeout() const noexcept { return atoTimeout; }
  void SetTimeout(uint32_t aValue) { atoSetTimeout(aValue); }
  IzvSimpleLock* SessionLock() const noexcept { return atoLock.Get(); }
  TzvRef<IzvSimpleLock> atoLockRef() const { return atoLock; }

protected:
  friend class TzvAbstractSession;
  TzvAbstractTimeoutObject* atoTimeoutBatchPrev = nullptr;
  TzvAbstractTimeoutObject* atoTimeoutBatchNext = nullptr;
  bool atoInTimeoutBatch = false;
  TzvRef<IzvSimpleLock> atoLock;
  uint32_t atoTimeout;

public:
  // The rule of every public engine operation: arm the calling thread's request deadline from Timeout, take the
  // session lock (its refusals raise here, before any work), optionally freeze the deadline for the inner public
  // calls of the worker, run the worker, and release the lock with the result, also when the worker raised. An
  // exception of the Exception family becomes the result through asoConvertException; any other passes on after
  // the lock was released.
  template <class F> TzvResult atoPublicOperation(bool aFreezeDeadline, F&& aWorker) {
    zvSetTimeoutHook(atoTimeout, false);
    TzvRef<TzvSimpleLock> lock(atoSessionLock());
    if (lock) lock->Lock();
    if (aFreezeDeadline) zvLockTimeoutHook();
    TzvResult result = 0;
    try {
      result = aWorker();
    } catch (const Exception&) {
      result = asoConvertException(std::current_exception());
    } catch (...) {
      if (aFreezeDeadline) zvUnlockTimeoutHook();
      TzvResult ignored = result;
      if (lock) lock->Unlock(ignored);
      throw;
    }
    if (aFreezeDeadline) zvUnlockTimeoutHook();
    if (lock) lock->Unlock(result);
    return result;
  }

protected:
  // Runs aOperation between Lock and Unlock of the session lock; Unlock also runs when the operation raised.
  template <class F> TzvResult atoLocked(F&& aOperation) {
    TzvRef<TzvSimpleLock> lock(atoSessionLock());
    if (!lock) return aOperation();
    lock->Lock();
    TzvResult result = 0;
    try {
      result = aOperation();
    } catch (...) {
      TzvResult ignored = result;
      lock->Unlock(ignored);
      throw;
    }
    lock->Unlock(result);
    return result;
  }
};

// ---- TzvAbstractSession --------------------------------------------------------------------------------------------

class TzvAbstractSession : public TzvAbstractTimeoutObject {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // The user name, the password and the connected-from address are the log-in's; the password is kept for the
  // concrete session and never written into diagnostics.
  TzvAbstractSession(TzvBaseServerEngine* aServerEngine, uint32_t aTimeout, const TzvString& aUserName,
                     const TzvString& aPassword, const TzvString& aConnectedFrom);
  ~TzvAbstractSession() override;

  // --- virtual operations ---
  virtual int32_t asGetClientVersion() { return zvcSessionDefaultVersion; }
  virtual int32_t asGetServerVersion() { return zvcSessionDefaultVersion; }
  virtual TzvLocaleDescriptor* asGetClientDefaultLocale() { return nullptr; }
  // Leaves the engine's session list.
  virtual void asRemoveFromEngine();
  virtual void asFailed(bool aPermanent, bool aWait);
  // The failed-session cleanup: prepares and frees the task infos, databases and transaction contexts.
  virtual void asPrepareDestroyChildren(TzvObject* aSender);
  // Whether every task info on the list has let go (TzvAbstractTaskInfo::atiLetGo).
  bool asTaskInfosLetGo();
  virtual TzvSessionStats* asCreateStats();

  virtual TzvResult AliasAdd(const TzvString& aAlias, const TzvString& aPath, bool aEnforce) = 0;
  virtual TzvResult AliasDelete(const TzvString& aAlias) = 0;
  virtual TzvResult AliasModify(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                                bool aEnforce) = 0;
  // aList receives TzvAliasDescriptor objects.
  virtual TzvResult AliasGetList(TzvStringList& aList) = 0;
  virtual TzvResult AliasGetPath(const TzvString& aAlias, TzvString& aPath) = 0;
  virtual TzvResult PasswordAdd(const TzvString& aPassword) = 0;
  virtual TzvResult PasswordRemove(const TzvString& aPassword) = 0;
  virtual TzvResult PasswordRemoveAll() = 0;
  virtual TzvResult CloseInactiveFolders() = 0;
  virtual TzvResult CloseInactiveTables() = 0;
  virtual TzvResult DatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType, const TzvString& aAlias,
                                 TzvAbstractTransContext* aTransContext, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                                 uint32_t aTimeout) = 0;
  // Not supported here.
  virtual TzvResult DatabaseCacheOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType,
                                      const TzvString& aAlias, TzvAbstractTransContext* aTransContext,
                                      TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout);
  // Open a temporary database on the alias and hand the stream operation to it.
  virtual TzvResult TableStreamRead(const TzvString& aAliasName, const TzvString& aTableName,
                                    const TzvString& aPassword, const TzvString& aStreamName, TzvStream* aStream);
  virtual TzvResult TableStreamWrite(const TzvString& aAliasName, const TzvString& aTableName,
                                     const TzvString& aPassword, const TzvString& aStreamName, TzvStream* aStream);
  virtual TzvResult TableExists(const TzvString& aAliasName, const TzvString& aTableName, const TzvString& aPassword,
                                bool& aExists, bool aAllowSystem);
  virtual TzvResult TransContextCreate(TzvAbstractTransContext*& aTransContext, uint32_t aTimeout) = 0;
  virtual TzvResult GetRegisteredClassList(TzvClassListType aClassListType, TzvStringList& aList) = 0;
  virtual TzvResult GetUserInfo(TzvStringList& aStrings);

  // --- overrides ---
  int32_t asoGetMinVersion() override;
  TzvBaseServerEngine* asoGetServerEngine() override { return asServerEngine; }
  bool asoIsSession() const override { return true; }
  void AfterConstruction() override;
  void BeforeDestruction() override;
  // Fails the session for good, waits until its children are cleaned up, then the extendable step.
  void PrepareDestroy() override;
  // The locked OptionSet; "_CurrentClientInfo" also becomes the client text reported with exceptions.
  TzvResult OptionSet(const TzvString& aName, const TzvString& aValue) override;
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // Nothing for a session being destroyed; else asFailed(aPermanent, False).
  void Failed(bool aPermanent);

  // The session behind a session handle (0 and 9990 for anything else).
  static TzvResult LookupByID(TzvSessionID aSessionID, TzvAbstractSession*& aSession) noexcept;

  // --- properties ---
  TzvBaseServerEngine* ServerEngine() const noexcept { return asServerEngine; }
  int32_t ClientVersion() { return asGetClientVersion(); }
  int32_t ServerVersion() { return asGetServerVersion(); }
  TzvLocaleDescriptor* ClientDefaultLocale() { return asGetClientDefaultLocale(); }
  const TzvString& UserName() const noexcept { return asUserName; }
  const TzvString& Password() const noexcept { return asPassword; }
  const TzvString& ConnectedFrom() const noexcept { return asConnectedFrom; }
  TDateTime ConnectedSince() const noexcept { return asConnectedSince; }
  bool Authenticated() const noexcept { return asAuthenticated; }
  void SetAuthenticated(bool aValue) noexcept { asAuthenticated = aValue; }
  bool MustBeAuthenticated() const noexcept { return asMustBeAuthenticated; }
  void SetMustBeAuthenticated(bool aValue) noexcept { asMustBeAuthenticated = aValue; }
  bool CleanedUp() const noexcept { return asCleanedUp.load(); }
  TzvSimpleLock* Lock() const noexcept { return asLock.Get(); }
  // Created on first use.
  IzvSessionNotifications* SessionNotifications();

  // --- child lists (kept by the children themselves, each under its padlock) ---
  void asDatabaseAdd(TzvAbstractDatabase* aDatabase);
  void asDatabaseRemove(TzvAbstractDatabase* aDatabase);
  void asTransContextAdd(TzvAbstractTransContext* aTransContext);
  void asTransContextRemove(TzvAbstractTransContext* aTransContext);
  void asTaskInfoAdd(TzvAbstractTaskInfo* aTaskInfo);
  void asTaskInfoRemove(TzvAbstractTaskInfo* aTaskInfo);
  void asTimeoutBatchRemove(TzvAbstractTimeoutObject* aObject);
  int32_t DatabaseCount();
  int32_t TransContextCount();
  int32_t TaskInfoCount();

protected:
  TzvRef<TzvSimpleLock> asLock;
  TzvRef<TzvSessionNotifications> asSessionNotifications;
  std::mutex asSessionNotificationsLock;
  std::atomic<bool> asCleanedUp{false};
  TzvBaseServerEngine* asServerEngine;
  TzvPadlock* asDatabasesPadlock;
  TzvAbstractDatabase* asDatabasesHead = nullptr;
  TzvAbstractDatabase* asDatabasesTail = nullptr;
  TzvPadlock* asTransContextsPadlock;
  TzvAbstractTransContext* asTransContextsHead = nullptr;
  TzvAbstractTransContext* asTransContextsTail = nullptr;
  TzvPadlock* asTaskInfosPadlock;
  TzvAbstractTaskInfo* asTaskInfosHead = nullptr;
  TzvAbstractTaskInfo* asTaskInfosTail = nullptr;
  TzvPadlock* asTimeoutBatchPadlock;
  TzvAbstractTimeoutObject* asTimeoutBatchHead = nullptr;
  TzvAbstractTimeoutObject* asTimeoutBatchTail = nullptr;
  TDateTime asConnectedSince;
  bool asLockedIncDone = false;
  TzvString asUserName;
  TzvString asPassword;
  bool asAuthenticated = false;
  bool asMustBeAuthenticated = false;
  TzvString asConnectedFrom;

private:
  template <class F> TzvResult asWithTemporaryDatabase(const TzvString& aAliasName, TzvOpenMode aOpenMode, F&& aWork);
};

// Splits an instance path of CreateInstanceFor at its first "." (a missing rest is "<Self>") and answers whether the
// first part equals aPart, ignoring case.
bool zvInstancePathStartsWith(const TzvString& aName, std::u16string_view aPart, TzvString& aRest);
