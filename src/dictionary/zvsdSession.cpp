/*
 * Gives session-bound objects their shared lock and time-out, and runs the life of a session from
 * joining the engine to freeing its children. Public operations take the session lock, do their
 * work and pass the result to Unlock; a lock that refuses ends the operation before any work.
 * Databases, transaction contexts, task infos and time-out batch members hang on intrusive lists
 * in the session, each list under its own padlock. Failing a session for good leads to
 * asPrepareDestroyChildren, which the lock receives as a callback and which first prepares the
 * children and then frees them. The constructor joins the engine last, and the destructor leaves
 * it before the padlocks go.
 */
#include "zvsdSession.h"

#include <time.h>

#include "zvllConvertException.h"
#include "zvllException.h"
#include "zvsdDatabase.h"
#include "zvsdEngineHooks.h"
#include "zvsdServerEngine.h"
#include "zvsdStatement.h"

// The second argument names the class info of the parent, so these two definitions have to follow
// the C++ inheritance.
ZV_DEFINE_CLASSINFO(TzvAbstractTimeoutObject, TzvClassInfo,
                    (u"TzvAbstractTimeoutObject", &TzvExtendableServerObject::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvAbstractSession, TzvClassInfo, (u"TzvAbstractSession", &TzvAbstractTimeoutObject::zvClassInfo));

namespace {

// Splits the time for nanosleep: 1500 ms becomes 1 s and 500000000 ns. A signal can end the sleep
// early, and the remaining time is then dropped, so callers may rely on it only as a pause.
void SleepMs(int aMs) noexcept {
  timespec ts{aMs / 1000, static_cast<long>(aMs % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

bool* CurrentFailedFlag() {
  // Read once, so that the null test and the call use the same pointer.
  TzvGetFailedFlagProc hook = zvGetFailedFlagHook;
  return hook != nullptr ? hook() : nullptr;
}

// Converts an exception raised while freeing an object: through the engine when there is one.
TzvResult ConvertFreeException(TzvBaseServerEngine* aEngine, const std::exception_ptr& aException) {
  if (aEngine != nullptr) return aEngine->bseConvertException(aException, nullptr);
  return ConvertException(aException);
}

// Frees the tail of an intrusive list until the list is empty, each under the list's padlock. An object whose
// destruction raises is taken off the list so the loop always ends.
template <class T, class Unlink> void FreeFromTail(TzvPadlock* aPadlock, T*& aHead, T*& aTail, Unlink aUnlink) {
  // The padlock stays held over Free and aUnlink. The unlink callbacks take the same padlock
  // again, so it must let its own thread in a second time.
  TzvPadlockGuard guard(*aPadlock);
  while (aTail != nullptr) {
    T* last = aTail;
    try {
      last->Free();
    } catch (...) {
    }
    // An object that took itself off the list has already moved aTail. If the tail is still the
    // same, nothing unlinked it, and without this step the loop would free it again without end.
    if (aTail == last) aUnlink(last);
  }
  (void)aHead;
}

} // namespace

// Example: "Session.Tables.X" with the part "session" answers true and leaves "Tables.X" in aRest;
// "Session" alone leaves "<Self>"; "Session." leaves an empty rest. Only the first dot splits, so
// the rest can be taken apart by another call.
bool zvInstancePathStartsWith(const TzvString& aName, std::u16string_view aPart, TzvString& aRest) {
  const size_t dot = aName.find(u'.');
  const TzvString first = dot == TzvString::npos ? aName : aName.substr(0, dot);
  // On a mismatch aRest keeps its old content, so it may be read only after a true answer.
  if (zvCompareTextOrdinal(first, TzvString(aPart)) != 0) return false;
  aRest = dot == TzvString::npos ? TzvString(u"<Self>") : aName.substr(dot + 1);
  return true;
}

// ---- TzvAbstractTimeoutObject --------------------------------------------------------------------------------------

TzvAbstractTimeoutObject::TzvAbstractTimeoutObject(TzvExtendableServerObject* aParent, uint32_t aTimeout)
    : TzvExtendableServerObject(aParent), atoTimeout(aTimeout) {}

TzvAbstractTimeoutObject::TzvAbstractTimeoutObject(TzvExtendableServerObject* aParent, uint32_t aTimeout,
                                                   TzvOutsideKeptAnswers aOutside)
    : TzvExtendableServerObject(aParent, aOutside), atoTimeout(aTimeout) {}

TzvAbstractTimeoutObject::~TzvAbstractTimeoutObject() {
  // Runs for objects in no batch too; asTimeoutBatchRemove returns at once when their flag is not
  // set.
  if (TzvAbstractSession* session = Session(); session != nullptr) session->asTimeoutBatchRemove(this);
}

// Only stores the value. Operations read it when they arm their deadline, so a request already
// running keeps the deadline it started with.
void TzvAbstractTimeoutObject::atoSetTimeout(uint32_t aValue) {
  atoTimeout = aValue;
}

bool TzvAbstractTimeoutObject::atoSessionCheck(int32_t aValue) {
  TzvAbstractSession* session = Session();
  // The test against this stops a session that inherits this method from calling itself without
  // end when Session() answers the session itself. The two batch methods below need it for the
  // same reason.
  return session != nullptr && session != this ? session->atoSessionCheck(aValue) : false;
}

int32_t TzvAbstractTimeoutObject::BeginTimeoutBatch() {
  TzvAbstractSession* session = Session();
  return session != nullptr && session != this ? session->BeginTimeoutBatch() : -1;
}

int32_t TzvAbstractTimeoutObject::EndTimeoutBatch() {
  TzvAbstractSession* session = Session();
  return session != nullptr && session != this ? session->EndTimeoutBatch() : -1;
}

uint64_t TzvAbstractTimeoutObject::LastLocked() {
  return atoLock ? atoLock->LastLocked() : 0;
}

TzvResult TzvAbstractTimeoutObject::Close() {
  // A Close that arrives from within the object's own destruction must not free it a second time.
  if (Destroying()) return zvrcSystemReentered;
  // This local reference keeps the lock alive after Free has destroyed the object together with
  // its atoLock member.
  TzvRef<TzvSimpleLock> lock(atoSessionLock());
  TzvResult result = 0;
  // A permanently failed session is closed without its lock (its cleanup may hold it).
  if (lock && lock->IsFailedPermanent()) lock = nullptr;
  if (lock) {
    try {
      lock->Lock();
    } catch (...) {
      // A refused lock leaves the object unfreed and nothing to release, so the caller still owns
      // an open object.
      return asoConvertException(std::current_exception());
    }
  }
  if (lock && asoIsSession()) {
    // The last release of a permanently failed session cleans up all its children.
    lock->Failed(true, false);
    // A session gives up its lock before Free, because PrepareDestroy waits for the cleanup that
    // the last release starts. Failed was told not to wait for the same reason: this thread was
    // still holding the lock.
    lock->Unlock(result);
    lock = nullptr;
  }
  // Fetched before Free, since afterwards the object can no longer be asked for its engine or
  // convert an exception itself.
  TzvBaseServerEngine* engine = asoGetServerEngine();
  try {
    Free();
  } catch (...) {
    // An error from Free replaces the result so far, including one that the Unlock of a session
    // left there.
    result = ConvertFreeException(engine, std::current_exception());
  }
  // Reached with a lock only for objects other than sessions. The object may be gone by now, so
  // only locals are used from Free onwards.
  if (lock) lock->Unlock(result);
  return result;
}

// The base method is named with its class on purpose: a plain call would dispatch back to this
// override and recurse. atoLocked releases the lock also when the base call raises, then passes
// the exception on. The other option methods follow the same pattern.
TzvResult TzvAbstractTimeoutObject::OptionClear(const TzvString& aName) {
  return atoLocked([&] { return TzvExtendableServerObject::OptionClear(aName); });
}

TzvResult TzvAbstractTimeoutObject::OptionSet(const TzvString& aName, const TzvString& aValue) {
  return atoLocked([&] { return TzvExtendableServerObject::OptionSet(aName, aValue); });
}

TzvResult TzvAbstractTimeoutObject::OptionGet(const TzvString& aName, TzvString& aValue) {
  return atoLocked([&] { return TzvExtendableServerObject::OptionGet(aName, aValue); });
}

TzvResult TzvAbstractTimeoutObject::OptionGetEffective(const TzvString& aName, TzvString& aValue) {
  return atoLocked([&] { return TzvExtendableServerObject::OptionGetEffective(aName, aValue); });
}

TzvResult TzvAbstractTimeoutObject::OptionList(TzvStringList& aList) {
  return atoLocked([&] { return TzvExtendableServerObject::OptionList(aList); });
}

TzvResult TzvAbstractTimeoutObject::OptionListEffective(TzvStringList& aList) {
  return atoLocked([&] { return TzvExtendableServerObject::OptionListEffective(aList); });
}

// ---- TzvAbstractSession --------------------------------------------------------------------------------------------

TzvAbstractSession::TzvAbstractSession(TzvBaseServerEngine* aServerEngine, uint32_t aTimeout,
                                       const TzvString& aUserName, const TzvString& aPassword,
                                       const TzvString& aConnectedFrom)
    : TzvAbstractTimeoutObject(nullptr, aTimeout), asServerEngine(aServerEngine), asConnectedSince(zvNow()),
      asUserName(aUserName), asPassword(aPassword), asConnectedFrom(aConnectedFrom) {
  TzvSessionStats* stats = nullptr;
  // Called from a constructor, so this class's asCreateStats runs even if a derived class
  // overrides it. Without an engine, or when the engine keeps no statistics, the lock gets a null
  // pointer.
  if (asServerEngine != nullptr && asServerEngine->bseKeepSessionStats()) stats = asCreateStats();
  // The callback holds a plain pointer to the session, so the cleanup has to run before the
  // session is gone; PrepareDestroy takes care of the case where the last Unlock would come too
  // late.
  asLock = zvNew<TzvSimpleLock>([this] { asPrepareDestroyChildren(this); }, stats, &CurrentFailedFlag);
  // A reference into the lock's own record, not a copy. The client text is filled in later by
  // OptionSet.
  TzvExceptionHookInfo& info = asLock->ExceptionHookInfo();
  info.ehiUserName = asUserName;
  info.ehiConnectedFrom = asConnectedFrom;
  info.ehiSessionID = RemoteID();
  // Both members refer to the same lock: the inherited operations go through atoLock, the
  // session's own code through asLock.
  atoLock = asLock;
  asDatabasesPadlock = new TzvPadlock();
  asTransContextsPadlock = new TzvPadlock();
  asTaskInfosPadlock = new TzvPadlock();
  asTimeoutBatchPadlock = new TzvPadlock();
  // The last step, so that the lock and all padlocks exist once the engine knows the session.
  // Constructors of derived classes have not run yet at this point.
  if (asServerEngine != nullptr) asServerEngine->bseSessionAdd(this);
}

TzvAbstractSession::~TzvAbstractSession() {
  if (asSessionNotifications) {
    asSessionNotifications->Disconnected();
    asSessionNotifications = nullptr;
  }
  // Leaves the engine while the padlocks still exist. If the session has already left, this does
  // nothing.
  asRemoveFromEngine();
  // The pointers become null as well as freed, and the remove methods test for that, so a child
  // that leaves later returns without touching a deleted padlock.
  zvFreeAndNil(asDatabasesPadlock);
  zvFreeAndNil(asTransContextsPadlock);
  zvFreeAndNil(asTaskInfosPadlock);
  {
    // Clearing the flags keeps objects that outlive this list from trying to unlink themselves
    // later. The inner scope lets go of the padlock before it is deleted below.
    TzvPadlockGuard guard(*asTimeoutBatchPadlock);
    for (TzvAbstractTimeoutObject* o = asTimeoutBatchHead; o != nullptr; o = o->atoTimeoutBatchNext)
      o->atoInTimeoutBatch = false;
    asTimeoutBatchHead = asTimeoutBatchTail = nullptr;
  }
  zvFreeAndNil(asTimeoutBatchPadlock);
}

void TzvAbstractSession::asRemoveFromEngine() {
  // The exchange hands the engine to one caller only, so concurrent or repeated calls remove the
  // session once; later callers get null. From here on asoGetServerEngine answers null too.
  TzvBaseServerEngine* engine = std::atomic_ref<TzvBaseServerEngine*>(asServerEngine).exchange(nullptr);
  if (engine != nullptr) engine->bseSessionRemove(this);
}

void TzvAbstractSession::asFailed(bool aPermanent, bool aWait) {
  if (asLock) asLock->Failed(aPermanent, aWait);
}

// Runs as the lock's callback or directly from PrepareDestroy. All children are prepared before
// the first one is freed. Exceptions from single children are swallowed, so that one failing child
// does not keep the others from being prepared.
void TzvAbstractSession::asPrepareDestroyChildren(TzvObject* /*aSender*/) {
  // Task infos first: preparing one cancels its task; give running tasks up to 20 passes to let go. A pass ends the
  // wait once every task info left has let go (its task ended and only the session frees it): waiting on would only
  // delay the session's end by the full two seconds.
  for (int pass = 0; pass < 20 && TaskInfoCount() > 0; ++pass) {
    // The first pass prepares without delay. With 20 passes the pauses add up to 19 x 100 ms + 20
    // x 1 ms = 1920 ms at most, besides the time spent in PrepareDestroy.
    if (pass > 0) {
      if (asTaskInfosLetGo()) break;
      SleepMs(100);
    }
    {
      // Held only for the walk and released during both pauses, so that task infos can take
      // themselves off the list in between.
      TzvPadlockGuard guard(*asTaskInfosPadlock);
      for (TzvAbstractTaskInfo* t = asTaskInfosHead; t != nullptr; t = t->atiSessionNext) {
        try {
          // The link to the next item is read after this call. PrepareDestroy must therefore leave
          // the item on the list, because ListRemove clears its links and the walk would stop
          // early.
          t->PrepareDestroy();
        } catch (...) {
        }
      }
    }
    SleepMs(1);
  }
  {
    TzvPadlockGuard guard(*asDatabasesPadlock);
    for (TzvAbstractDatabase* d = asDatabasesHead; d != nullptr; d = d->adSessionNext) {
      try {
        d->PrepareDestroy();
      } catch (...) {
      }
    }
  }
  {
    TzvPadlockGuard guard(*asTransContextsPadlock);
    for (TzvAbstractTransContext* c = asTransContextsHead; c != nullptr; c = c->atcSessionNext) {
      try {
        c->PrepareDestroy();
      } catch (...) {
      }
    }
  }
  // Each list is emptied from the tail, so the children added last go first. Task infos still
  // listed when the waiting ends are freed here as well.
  FreeFromTail(asTaskInfosPadlock, asTaskInfosHead, asTaskInfosTail,
               [this](TzvAbstractTaskInfo* aTask) { asTaskInfoRemove(aTask); });
  FreeFromTail(asDatabasesPadlock, asDatabasesHead, asDatabasesTail,
               [this](TzvAbstractDatabase* aDatabase) { asDatabaseRemove(aDatabase); });
  FreeFromTail(asTransContextsPadlock, asTransContextsHead, asTransContextsTail,
               [this](TzvAbstractTransContext* aContext) { asTransContextRemove(aContext); });
  // Set first, so that CleanedUp is already true when the lock learns that the cleanup is over.
  asCleanedUp.store(true);
  if (asLock) asLock->SetFailedCleanupDone();
}

TzvSessionStats* TzvAbstractSession::asCreateStats() {
  return new TzvSessionStats(asUserName, asConnectedFrom);
}

TzvResult TzvAbstractSession::DatabaseCacheOpen(TzvAbstractDatabase*& aDatabase, const TzvString&, const TzvString&,
                                                TzvAbstractTransContext*, TzvOpenMode, TzvShareMode, uint32_t) {
  aDatabase = nullptr;
  return NotSupported(u"DatabaseCacheOpen");
}

// Follows the order of atoPublicOperation: arm the deadline, lock, freeze the deadline, work,
// unfreeze, unlock. The freeze makes DatabaseOpen and aWork share one deadline, where each inner
// public call would otherwise arm a new one. Unlike there, a refused lock and exceptions of any
// type become the result instead of being raised.
template <class F>
TzvResult TzvAbstractSession::asWithTemporaryDatabase(const TzvString& aAliasName, TzvOpenMode aOpenMode, F&& aWork) {
  TzvResult result = 0;
  zvSetTimeoutHook(Timeout(), false);
  // Needs no null test, because the constructor sets atoLock.
  TzvRef<IzvSimpleLock> lock = atoLock;
  try {
    lock->Lock();
  } catch (...) {
    // Returns before the deadline is frozen, so there is nothing to undo.
    return asoConvertException(std::current_exception());
  }
  try {
    zvLockTimeoutHook();
    TzvAbstractDatabase* database = nullptr;
    result = DatabaseOpen(database, u"Name", aAliasName, nullptr, aOpenMode, TzvShareMode::smShared, Timeout());
    if (result == 0 && database != nullptr) {
      try {
        result = aWork(database);
      } catch (...) {
        // The temporary database belongs to this method and has to go on the error path too. The
        // rethrown exception is turned into the result by the outer handler.
        database->Free();
        throw;
      }
      database->Free();
    }
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  // Reached after success and failure alike; a path that skipped it would leave the thread's
  // deadline frozen for later requests.
  zvUnlockTimeoutHook();
  lock->Unlock(result);
  return result;
}

TzvResult TzvAbstractSession::TableStreamRead(const TzvString& aAliasName, const TzvString& aTableName,
                                              const TzvString& aPassword, const TzvString& aStreamName,
                                              TzvStream* aStream) {
  return asWithTemporaryDatabase(aAliasName, TzvOpenMode::omReadOnly, [&](TzvAbstractDatabase* aDatabase) {
    return aDatabase->TableStreamRead(aTableName, aPassword, aStreamName, aStream);
  });
}

TzvResult TzvAbstractSession::TableStreamWrite(const TzvString& aAliasName, const TzvString& aTableName,
                                               const TzvString& aPassword, const TzvString& aStreamName,
                                               TzvStream* aStream) {
  // Writing needs the database opened for read and write; the other two users of the temporary
  // database open it read-only.
  return asWithTemporaryDatabase(aAliasName, TzvOpenMode::omReadWrite, [&](TzvAbstractDatabase* aDatabase) {
    return aDatabase->TableStreamWrite(aTableName, aPassword, aStreamName, aStream);
  });
}

TzvResult TzvAbstractSession::TableExists(const TzvString& aAliasName, const TzvString& aTableName,
                                          const TzvString& aPassword, bool& aExists, bool aAllowSystem) {
  // Gives the caller a defined answer even when the lock or the opening of the database fails and
  // the worker does not run.
  aExists = false;
  return asWithTemporaryDatabase(aAliasName, TzvOpenMode::omReadOnly, [&](TzvAbstractDatabase* aDatabase) {
    // System tables are allowed if either the caller or the opened database allows them.
    return aDatabase->TableExists(aTableName, aPassword, aExists, aAllowSystem || aDatabase->ExplicitAllowSystem());
  });
}

TzvResult TzvAbstractSession::GetUserInfo(TzvStringList& aStrings) {
  // The password is never part of the user info.
  const TzvString since = zvDateTimeToStr(asConnectedSince);
  // The list grows by two strings, or three when the connected-from text is not empty. The
  // readable text and the custom info for the same values share one string.
  aStrings.Add(zveCustomInfo(u"Session.ID", zvIntToDecStr(static_cast<long long>(RemoteID()))) + u"Connected since: " +
               since + zveCustomInfo(u"Session.ConnectedSince", since));
  if (!asUserName.empty()) {
    aStrings.Add(u"Username: " + asUserName + u" [" +
                 (asAuthenticated ? TzvString(u"authenticated") : TzvString(u"not authenticated")) + u"]" +
                 zveCustomInfo(u"Session.UserName", asUserName) +
                 zveCustomInfo(u"Session.Authenticated", asAuthenticated ? u"1" : u"0"));
  } else {
    // An anonymous session reports an empty user name and no authenticated entry, so readers of
    // the custom info must cope with its absence.
    aStrings.Add(u"anonymous User" + zveCustomInfo(u"Session.UserName", u""));
  }
  if (!asConnectedFrom.empty())
    aStrings.Add(u"Connected from: " + asConnectedFrom + zveCustomInfo(u"Session.ConnectedFrom", asConnectedFrom));
  return 0;
}

// The lower version wins, so neither side is taken for newer than it is: client 47500 and server
// 47600 give 47500.
int32_t TzvAbstractSession::asoGetMinVersion() {
  const int32_t client = ClientVersion();
  const int32_t server = ServerVersion();
  return client < server ? client : server;
}

void TzvAbstractSession::AfterConstruction() {
  TzvAbstractTimeoutObject::AfterConstruction();
  // The engine counts a session while it is on its session list (joined in the constructor, left in the
  // destructor), so there is no separate count here.
  asLockedIncDone = true;
}

void TzvAbstractSession::BeforeDestruction() {
  asLockedIncDone = false;
  TzvAbstractTimeoutObject::BeforeDestruction();
}

void TzvAbstractSession::PrepareDestroy() {
  // Close has already failed a session without waiting; here the call also waits. It comes before
  // the base step, so that the children are dealt with while the session is still whole.
  asFailed(true, true);
  // Destroyed by the thread that holds the lock (inside one of its own requests): the cleanup cannot wait for
  // that thread's last Unlock, which would run it on a session that no longer exists, so it runs here.
  if (asLock && asLock->LockingThread() == zvplCurrentThreadId() && asLock->TakeFailedCleanup())
    asPrepareDestroyChildren(this);
  TzvAbstractTimeoutObject::PrepareDestroy();
}

TzvResult TzvAbstractSession::OptionSet(const TzvString& aName, const TzvString& aValue) {
  TzvResult result = TzvAbstractTimeoutObject::OptionSet(aName, aValue);
  TzvString client;
  // Read back after each call, whatever option was set and whether or not that worked, so the text
  // follows what is really stored. A failed read clears it. The returned result remains that of
  // the setting.
  if (esoOptionGet(u"_CurrentClientInfo", client) != 0) client.clear();
  if (asLock) asLock->ExceptionHookInfo().ehiClient = client;
  return result;
}

void TzvAbstractSession::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvAbstractTimeoutObject::WriteInfo(aContainer);
  // The password is never written into diagnostics.
  aContainer->AddStringValue(u"UserName", asUserName);
  aContainer->AddStringValue(u"ConnectedFrom", asConnectedFrom);
  aContainer->AddStringValue(u"ConnectedSince", zvDateTimeToStr(asConnectedSince));
  aContainer->AddBooleanValue(u"Authenticated", asAuthenticated);
  aContainer->AddIntegerValue(u"ClientVersion", ClientVersion());
  aContainer->AddBooleanValue(u"CleanedUp", CleanedUp());
}

void TzvAbstractSession::Failed(bool aPermanent) {
  if (Destroying()) return;
  // Does not wait, so it can be called by a thread that holds the session lock.
  asFailed(aPermanent, false);
}

TzvResult TzvAbstractSession::LookupByID(TzvSessionID aSessionID, TzvAbstractSession*& aSession) noexcept {
  return TzvAbstractServerObject::LookupByID<TzvAbstractSession>(0, aSessionID, aSession);
}

IzvSessionNotifications* TzvAbstractSession::SessionNotifications() {
  // Without the mutex two threads could both see an empty member on first use and create two
  // objects. The session keeps the reference, so the returned pointer holds only as long as the
  // session does, unless the caller takes a reference.
  std::lock_guard<std::mutex> guard(asSessionNotificationsLock);
  if (!asSessionNotifications) asSessionNotifications = zvNew<TzvSessionNotifications>();
  return asSessionNotifications.Get();
}

// ---- child lists -------------------------------------------------------------------------------------------------

namespace {

// The link members are template arguments, so one implementation serves classes whose links have
// different names. The caller holds the list's padlock, and the item must not be on a list
// already, since its links are overwritten.
template <class T, T* T::*Prev, T* T::*Next> void ListAppend(T*& aHead, T*& aTail, T* aItem) {
  aItem->*Prev = aTail;
  aItem->*Next = nullptr;
  if (aTail != nullptr)
    aTail->*Next = aItem;
  else
    aHead = aItem;
  aTail = aItem;
}

template <class T, T* T::*Prev, T* T::*Next> void ListRemove(T*& aHead, T*& aTail, T* aItem) {
  // Only items on this list are unlinked.
  bool found = false;
  // The search compares addresses only and does not read aItem until it is found. That makes a
  // second removal harmless, at the cost of a walk over the list.
  for (T* p = aHead; p != nullptr; p = p->*Next)
    if (p == aItem) {
      found = true;
      break;
    }
  if (!found) return;
  // With A, B, C on the list, removing B links A and C to each other; removing A makes B the head
  // and clears its back link; removing the only item leaves head and tail null.
  if (aItem->*Prev != nullptr)
    (aItem->*Prev)->*Next = aItem->*Next;
  else
    aHead = aItem->*Next;
  if (aItem->*Next != nullptr)
    (aItem->*Next)->*Prev = aItem->*Prev;
  else
    aTail = aItem->*Prev;
  aItem->*Prev = nullptr;
  aItem->*Next = nullptr;
}

// Counts by walking the list, so the caller must hold the padlock; the number may be out of date
// once it is released.
template <class T, T* T::*Next> int32_t ListCount(T* aHead) {
  int32_t n = 0;
  for (T* p = aHead; p != nullptr; p = p->*Next)
    ++n;
  return n;
}

} // namespace

void TzvAbstractSession::asDatabaseAdd(TzvAbstractDatabase* aDatabase) {
  TzvPadlockGuard guard(*asDatabasesPadlock);
  ListAppend<TzvAbstractDatabase, &TzvAbstractDatabase::adSessionPrev, &TzvAbstractDatabase::adSessionNext>(
      asDatabasesHead, asDatabasesTail, aDatabase);
}

void TzvAbstractSession::asDatabaseRemove(TzvAbstractDatabase* aDatabase) {
  // The destructor has set the padlock to null when a child leaves this late, and the list is no
  // longer used then. The add methods have no such test and need a live session.
  if (asDatabasesPadlock == nullptr) return;
  TzvPadlockGuard guard(*asDatabasesPadlock);
  ListRemove<TzvAbstractDatabase, &TzvAbstractDatabase::adSessionPrev, &TzvAbstractDatabase::adSessionNext>(
      asDatabasesHead, asDatabasesTail, aDatabase);
}

void TzvAbstractSession::asTransContextAdd(TzvAbstractTransContext* aTransContext) {
  TzvPadlockGuard guard(*asTransContextsPadlock);
  ListAppend<TzvAbstractTransContext, &TzvAbstractTransContext::atcSessionPrev,
             &TzvAbstractTransContext::atcSessionNext>(asTransContextsHead, asTransContextsTail, aTransContext);
}

void TzvAbstractSession::asTransContextRemove(TzvAbstractTransContext* aTransContext) {
  if (asTransContextsPadlock == nullptr) return;
  TzvPadlockGuard guard(*asTransContextsPadlock);
  ListRemove<TzvAbstractTransContext, &TzvAbstractTransContext::atcSessionPrev,
             &TzvAbstractTransContext::atcSessionNext>(asTransContextsHead, asTransContextsTail, aTransContext);
}

void TzvAbstractSession::asTaskInfoAdd(TzvAbstractTaskInfo* aTaskInfo) {
  TzvPadlockGuard guard(*asTaskInfosPadlock);
  ListAppend<TzvAbstractTaskInfo, &TzvAbstractTaskInfo::atiSessionPrev, &TzvAbstractTaskInfo::atiSessionNext>(
      asTaskInfosHead, asTaskInfosTail, aTaskInfo);
}

void TzvAbstractSession::asTaskInfoRemove(TzvAbstractTaskInfo* aTaskInfo) {
  if (asTaskInfosPadlock == nullptr) return;
  TzvPadlockGuard guard(*asTaskInfosPadlock);
  ListRemove<TzvAbstractTaskInfo, &TzvAbstractTaskInfo::atiSessionPrev, &TzvAbstractTaskInfo::atiSessionNext>(
      asTaskInfosHead, asTaskInfosTail, aTaskInfo);
}

void TzvAbstractSession::asTimeoutBatchRemove(TzvAbstractTimeoutObject* aObject) {
  // The flag is tested before the padlock is taken, which spares objects in no batch the locking
  // when they are destroyed.
  if (asTimeoutBatchPadlock == nullptr || !aObject->atoInTimeoutBatch) return;
  TzvPadlockGuard guard(*asTimeoutBatchPadlock);
  ListRemove<TzvAbstractTimeoutObject, &TzvAbstractTimeoutObject::atoTimeoutBatchPrev,
             &TzvAbstractTimeoutObject::atoTimeoutBatchNext>(asTimeoutBatchHead, asTimeoutBatchTail, aObject);
  // Cleared while the padlock is still held, so that flag and list change together for others who
  // hold it.
  aObject->atoInTimeoutBatch = false;
}

int32_t TzvAbstractSession::DatabaseCount() {
  TzvPadlockGuard guard(*asDatabasesPadlock);
  return ListCount<TzvAbstractDatabase, &TzvAbstractDatabase::adSessionNext>(asDatabasesHead);
}

int32_t TzvAbstractSession::TransContextCount() {
  TzvPadlockGuard guard(*asTransContextsPadlock);
  return ListCount<TzvAbstractTransContext, &TzvAbstractTransContext::atcSessionNext>(asTransContextsHead);
}

bool TzvAbstractSession::asTaskInfosLetGo() {
  TzvPadlockGuard guard(*asTaskInfosPadlock);
  // An empty list answers true, and the first task info that still holds on ends the walk with
  // false.
  for (TzvAbstractTaskInfo* t = asTaskInfosHead; t != nullptr; t = t->atiSessionNext)
    if (!t->atiLetGo()) return false;
  return true;
}

int32_t TzvAbstractSession::TaskInfoCount() {
  TzvPadlockGuard guard(*asTaskInfosPadlock);
  return ListCount<TzvAbstractTaskInfo, &TzvAbstractTaskInfo::atiSessionNext>(asTaskInfosHead);
}
