/*
 * Ties databases to the transaction contexts that carry their transactions, and both to the
 * session they belong to. A database is given a context, which others may share, or has the
 * session create one that it then owns; its transaction calls go straight to the context in use. A
 * context keeps its databases in a linked list, a database its statements in a linked list and its
 * cursors in a vector, each under its own padlock. Tearing down a list enters its padlock again
 * from the same thread, so the padlocks have to be re-entrant. PrepareDestroy rolls back and
 * prepares the children before the destructors unlink and free them.
 */
#include "zvsdDatabase.h"

#include <algorithm>

#include "zvsdCursor.h"

#include "zvllException.h"
#include "zvsdEngineHooks.h"
#include "zvsdServerEngine.h"
#include "zvsdStatement.h"

// Each class information names that of the C++ base class, so the chain runs from
// TzvSqlAbstractDatabase over TzvAbstractDatabase and TzvBaseTransContext to
// TzvAbstractTimeoutObject. A change of base class in the header has to be repeated here.
ZV_DEFINE_CLASSINFO(TzvBaseTransContext, TzvClassInfo,
                    (u"TzvBaseTransContext", &TzvAbstractTimeoutObject::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvAbstractTransContext, TzvClassInfo,
                    (u"TzvAbstractTransContext", &TzvBaseTransContext::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvAbstractDatabase, TzvClassInfo, (u"TzvAbstractDatabase", &TzvBaseTransContext::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvSqlAbstractDatabase, TzvClassInfo,
                    (u"TzvSqlAbstractDatabase", &TzvAbstractDatabase::zvClassInfo));

namespace {

// A session's lock reference for a child created in it (nil without a session).
TzvRef<IzvSimpleLock> SessionLockOf(TzvAbstractSession* aSession) {
  return aSession != nullptr ? aSession->atoLockRef() : TzvRef<IzvSimpleLock>();
}

} // namespace

// ---- TzvAbstractTransContext ---------------------------------------------------------------------------------------

TzvAbstractTransContext::TzvAbstractTransContext(TzvAbstractSession* aSession, uint32_t aTimeout)
    : TzvBaseTransContext(aSession, aTimeout), atcDatabasesPadlock(new TzvPadlock()) {
  // The context works under the session's own lock rather than a new one, so work on it and on its
  // session is serialized together.
  atoLock = SessionLockOf(aSession);
  if (aSession != nullptr) aSession->asTransContextAdd(this);
}

TzvAbstractTransContext::~TzvAbstractTransContext() {
  // An exception that left a destructor would end the program, so a failing rollback is dropped
  // and the unlinking below still takes place.
  try {
    atcForceRollback();
  } catch (...) {
  }
  // The context leaves the session before its databases are detached, because each of them then
  // asks that same session for a new context.
  if (TzvAbstractSession* session = Session(); session != nullptr) session->asTransContextRemove(this);
  {
    // Databases still using this context each take a new one of their own.
    TzvPadlockGuard guard(*atcDatabasesPadlock);
    // The loop ends because adDetachTransContext takes the database off this list first, which
    // moves the head on. That removal enters the padlock held here a second time.
    while (atcDatabasesHead != nullptr)
      atcDatabasesHead->adDetachTransContext();
  }
  // Goes last: the removals above still lock it.
  zvFreeAndNil(atcDatabasesPadlock);
}

void TzvAbstractTransContext::Failed() {
  // Set before the rollback, so the context already counts as failed while atcForceRollback runs
  // and stays so if that throws.
  atcFailed = true;
  atcForceRollback();
}

TzvResult TzvAbstractTransContext::SetCacheTransContext(TzvBaseTransContext*) {
  return NotSupported(u"SetCacheTransContext");
}

void TzvAbstractTransContext::AfterConstruction() {
  TzvBaseTransContext::AfterConstruction();
  if (TzvBaseServerEngine* engine = ServerEngine(); engine != nullptr) {
    engine->bseCountChanged(TzvEngineCounter::ecTransContext, 1);
    // Remembers that the engine has counted this context. BeforeDestruction counts down only when
    // this is set, so a context made without an engine does not lower the counter.
    atcLockedIncDone = true;
  }
}

void TzvAbstractTransContext::BeforeDestruction() {
  if (atcLockedIncDone) {
    // Cleared before counting down, so a second call cannot count the same context off twice.
    atcLockedIncDone = false;
    if (TzvBaseServerEngine* engine = ServerEngine(); engine != nullptr)
      engine->bseCountChanged(TzvEngineCounter::ecTransContext, -1);
  }
  TzvBaseTransContext::BeforeDestruction();
}

void TzvAbstractTransContext::PrepareDestroy() {
  TzvBaseTransContext::PrepareDestroy();
  // At this point the derived class is still whole, so the virtual calls reach its own Failed and
  // atcForceRollback. Inside the destructor of this class they would stop at the versions declared
  // here.
  Failed();
}

int32_t TzvAbstractTransContext::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID,
                                                   IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                                                   TzvRef<IzvInterface>& aInterface) {
  TzvString rest;
  // A path that starts at the transaction context means this object, so the prefix is replaced by
  // "<Self>." and the base class resolves the rest. Other names go to the base class unchanged.
  if (zvInstancePathStartsWith(aName, u"<TransContext>", rest))
    return TzvBaseTransContext::CreateInstanceFor(u"<Self>." + rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TzvBaseTransContext::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TzvAbstractTransContext::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseTransContext::WriteInfo(aContainer);
  aContainer->AddObjectValue(u"Session", SessionObject());
  const int32_t n = AttachedDatabaseCount();
  aContainer->AddStringValue(u"AttachedDatabases", n == 0 ? u"None" : (n == 1 ? u"One" : u"Multiple"));
}

int32_t TzvAbstractTransContext::AttachedDatabaseCount() {
  // The databases are counted by walking the list under the padlock. The number can be out of date
  // as soon as the method returns, so it suits reports such as WriteInfo rather than decisions
  // about the list.
  TzvPadlockGuard guard(*atcDatabasesPadlock);
  int32_t n = 0;
  for (TzvAbstractDatabase* d = atcDatabasesHead; d != nullptr; d = d->adTransContextNext)
    ++n;
  return n;
}

void TzvAbstractTransContext::atcForEachCursor(const std::function<void(TzvAbstractServerObject*)>& aVisit) {
  TzvPadlockGuard guard(*atcDatabasesPadlock);
  for (TzvAbstractDatabase* d = atcDatabasesHead; d != nullptr; d = d->adTransContextNext) {
    if (d->adCursorsPadlock == nullptr) continue;
    // The order is the context's database list first, then the cursor list of one database. Code
    // that needs both padlocks has to take them in this order, or two threads can block each
    // other.
    TzvPadlockGuard cursors(*d->adCursorsPadlock);
    // This walks the vector itself and not a copy. A cursor that joined or left during aVisit
    // would invalidate the loop's iterators, and the padlock does not prevent that on the same
    // thread.
    for (TzvAbstractServerObject* c : d->adCursors)
      if (!TzvAbstractDatabase::adParked(c)) aVisit(c);
  }
}

void TzvAbstractTransContext::atcDatabaseAdd(TzvAbstractDatabase* aDatabase) {
  // Appends at the tail, so the databases stand in the order in which they joined. The links are
  // stored in the database itself, so it can be in the list of one context at a time.
  TzvPadlockGuard guard(*atcDatabasesPadlock);
  aDatabase->adTransContextPrev = atcDatabasesTail;
  aDatabase->adTransContextNext = nullptr;
  if (atcDatabasesTail != nullptr)
    atcDatabasesTail->adTransContextNext = aDatabase;
  else
    atcDatabasesHead = aDatabase;
  atcDatabasesTail = aDatabase;
}

void TzvAbstractTransContext::atcDatabaseRemove(TzvAbstractDatabase* aDatabase) {
  TzvPadlockGuard guard(*atcDatabasesPadlock);
  // The list is searched before any link is touched. A database that is not in it has two null
  // links and would look like the sole entry: with A and B listed, unlinking such a C would set
  // both head and tail to null and lose A and B. The search also makes a repeated removal do
  // nothing.
  bool found = false;
  for (TzvAbstractDatabase* d = atcDatabasesHead; d != nullptr; d = d->adTransContextNext)
    if (d == aDatabase) {
      found = true;
      break;
    }
  if (!found) return;
  if (aDatabase->adTransContextPrev != nullptr)
    aDatabase->adTransContextPrev->adTransContextNext = aDatabase->adTransContextNext;
  else
    atcDatabasesHead = aDatabase->adTransContextNext;
  if (aDatabase->adTransContextNext != nullptr)
    aDatabase->adTransContextNext->adTransContextPrev = aDatabase->adTransContextPrev;
  else
    atcDatabasesTail = aDatabase->adTransContextPrev;
  // Cleared so that the database can join the list of another context, as adDetachTransContext
  // does.
  aDatabase->adTransContextPrev = nullptr;
  aDatabase->adTransContextNext = nullptr;
}

// ---- TzvAbstractDatabase -------------------------------------------------------------------------------------------

TzvAbstractDatabase::TzvAbstractDatabase(TzvAbstractSession* aSession, TzvAbstractTransContext* aTransContext,
                                         uint32_t aTimeout)
    : TzvBaseTransContext(aSession, aTimeout), adCursorsPadlock(new TzvPadlock()),
      adStatementsPadlock(new TzvPadlock()) {
  atoLock = SessionLockOf(aSession);
  if (aSession != nullptr) aSession->asDatabaseAdd(this);
  // Without a context the database has the session create one. With neither a context nor a
  // session it stays without one, and its transaction methods answer through NoTransContext.
  if (aTransContext == nullptr && aSession != nullptr) {
    TzvAbstractTransContext* own = nullptr;
    const TzvResult r = aSession->TransContextCreate(own, aTimeout);
    if (r != 0 || own == nullptr) {
      // The destructor does not run for an object whose constructor throws, so what was done so
      // far is undone by hand: the session forgets the database and both padlocks are freed.
      aSession->asDatabaseRemove(this);
      zvFreeAndNil(adCursorsPadlock);
      zvFreeAndNil(adStatementsPadlock);
      // A session that reports success but hands over no context is a failure too; as 0 would mean
      // success, zvrcObjectNotFound is thrown instead.
      throw EzvBaseException(r != 0 ? r : zvrcObjectNotFound);
    }
    // Marks the context as owned: the database passes its timeout on to it, prepares its
    // destruction and frees it. For a context handed in by the caller this stays null and none of
    // that happens.
    adOwnedTransContext = own;
    aTransContext = own;
  }
  adTransContext = aTransContext;
  if (adTransContext != nullptr) adTransContext->atcDatabaseAdd(this);
}

TzvAbstractDatabase::~TzvAbstractDatabase() {
  // The database leaves its context and session first, so neither can reach it through its list
  // while it is taken apart. It also means that freeing the owned context below does not call
  // adDetachTransContext on this database.
  if (adTransContext != nullptr) adTransContext->atcDatabaseRemove(this);
  if (TzvAbstractSession* session = Session(); session != nullptr) session->asDatabaseRemove(this);
  if (adStatementsPadlock != nullptr) {
    TzvPadlockGuard guard(*adStatementsPadlock);
    while (adStatementsHead != nullptr) {
      TzvAbstractStatement* s = adStatementsHead;
      try {
        s->Free();
      } catch (...) {
      }
      // Freeing normally takes the statement off the list. If Free failed and left it at the head,
      // it is removed here, since the loop would otherwise meet the same statement forever.
      if (adStatementsHead == s) adStatementRemove(s);
    }
  }
  if (adCursorsPadlock != nullptr) {
    TzvPadlockGuard guard(*adCursorsPadlock);
    while (!adCursors.empty()) {
      TzvAbstractServerObject* c = adCursors.front();
      // A parked copy only leaves the list: the cursor whose dock holds it (a cursor of this database) destroys it.
      try {
        if (!adParked(c)) c->Free();
      } catch (...) {
      }
      // Removes the entry when it is still in front, which is the case for a parked copy and for a
      // cursor whose Free failed. Without this the loop would not end.
      if (!adCursors.empty() && adCursors.front() == c) adCursors.erase(adCursors.begin());
    }
  }
  // The owned context is freed after the statements and cursors, so it still exists while they go.
  // The members are cleared first, so nothing finds the context through this database while it is
  // being destroyed. Other databases that still share it take new contexts of their own in its
  // destructor.
  TzvAbstractTransContext* owned = adOwnedTransContext;
  adOwnedTransContext = nullptr;
  adTransContext = nullptr;
  if (owned != nullptr) {
    try {
      owned->Free();
    } catch (...) {
    }
  }
  zvFreeAndNil(adCursorsPadlock);
  zvFreeAndNil(adStatementsPadlock);
}

void TzvAbstractDatabase::adDetachTransContext() {
  TzvAbstractSession* session = Session();
  // Leaving the list is what lets the loop in the context's destructor end, so it has to happen
  // even when no new context can be had.
  if (adTransContext != nullptr) adTransContext->atcDatabaseRemove(this);
  adTransContext = nullptr;
  // Only forgotten, not freed: the caller is the context in use, which is already being destroyed,
  // and freeing it here would destroy it twice.
  adOwnedTransContext = nullptr;
  if (session == nullptr) return;
  TzvAbstractTransContext* own = nullptr;
  // A failure is not reported, as the caller is a destructor. The database then has no context and
  // its transaction methods answer zvrcObjectNotFound.
  if (session->TransContextCreate(own, Timeout()) == 0 && own != nullptr) {
    adOwnedTransContext = own;
    adTransContext = own;
    own->atcDatabaseAdd(this);
  }
}

namespace {

// The transaction operations of a database without a context (its session could not give it one).
TzvResult NoTransContext() {
  return zvSetMessage(zvrcObjectNotFound, TzvString(u"The database has no transaction context"));
}

} // namespace

TzvResult TzvAbstractDatabase::TransactionStart(bool aFailSafe, bool aSnapShot) {
  return adTransContext != nullptr ? adTransContext->TransactionStart(aFailSafe, aSnapShot) : NoTransContext();
}

TzvResult TzvAbstractDatabase::TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                    const std::vector<TzvAbstractCursor*>& aCursors) {
  return adTransContext != nullptr ? adTransContext->TransactionStartWith(aFailSafe, aSnapShot, aCursors)
                                   : NoTransContext();
}

TzvResult TzvAbstractDatabase::TransactionCommit() {
  return adTransContext != nullptr ? adTransContext->TransactionCommit() : NoTransContext();
}

TzvResult TzvAbstractDatabase::TransactionRollback() {
  return adTransContext != nullptr ? adTransContext->TransactionRollback() : NoTransContext();
}

TzvResult TzvAbstractDatabase::TransactionCorrupted() {
  return adTransContext != nullptr ? adTransContext->TransactionCorrupted() : NoTransContext();
}

TzvResult TzvAbstractDatabase::TransactionGetLevel(int32_t& aTransLevel) {
  return adTransContext != nullptr ? adTransContext->TransactionGetLevel(aTransLevel) : NoTransContext();
}

TzvResult TzvAbstractDatabase::TransactionGetInfo(TzvTransactionInfo& aTransInfo, bool aAllowCached) {
  // Reset first, so the caller gets default values and not old ones when there is no context.
  aTransInfo = TzvTransactionInfo{};
  return adTransContext != nullptr ? adTransContext->TransactionGetInfo(aTransInfo, aAllowCached) : NoTransContext();
}

bool TzvAbstractDatabase::adGetExplicitAllowSystem() {
  // The database's own option only: a value set on the session or the context does not count.
  TzvString value;
  // An option that cannot be read counts as not set, so access to system tables needs the exact
  // value "1" on this database.
  if (OptionGet(zvcAllowSystemTableAccessOption, value) != 0) return false;
  return value == u"1";
}

TzvResult TzvAbstractDatabase::SetCacheDatabase(TzvAbstractDatabase*) {
  return NotSupported(u"SetCacheDatabase");
}

TzvResult TzvAbstractDatabase::RegisterCursorSource(IzvDatabaseCursorSource*,
                                                    TzvRef<IzvDatabaseCursorSourceControl>& aControl) {
  // Cleared even though the call fails, so the caller does not keep using a control from an
  // earlier registration.
  aControl = nullptr;
  return NotSupported(u"RegisterCursorSource");
}

TzvResult TzvAbstractDatabase::CursorCacheOpen(TzvAbstractCursor*& aCursor, const TzvString&, const TzvString&,
                                               TzvOpenMode, TzvShareMode, uint32_t, const TzvString&, int32_t, bool,
                                               TzvCursorOpenOptions, uint32_t) {
  aCursor = nullptr;
  return NotSupported(u"CursorCacheOpen");
}

TzvResult TzvAbstractDatabase::adCursorTableStream(TzvAbstractCursor* aCursor, bool aWrite,
                                                   const TzvString& aStreamName, TzvStream* aStream) {
  // The exception is turned into a result here so that Close below is reached in every case. The
  // error of the stream operation wins over that of Close: results 7 and 5 give 7, while 0 and 5
  // give 5, so a failed Close is not lost.
  TzvResult result = 0;
  try {
    result = aWrite ? aCursor->TableStreamWrite(aStreamName, aStream) : aCursor->TableStreamRead(aStreamName, aStream);
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  const TzvResult closed = aCursor->Close();
  return result != 0 ? result : closed;
}

// Shared by TableStreamRead and TableStreamWrite: it takes the session's lock, opens a cursor on
// the table, has adCursorTableStream do the work and close the cursor, and releases the lock.
// Exceptions on the way are converted into results.
TzvResult TzvAbstractDatabase::adTableStream(const TzvString& aTableName, const TzvString& aPassword,
                                             const TzvString& aStreamName, TzvStream* aStream, bool aWrite) {
  TzvResult result = 0;
  zvSetTimeoutHook(Timeout(), false);
  // A reference of its own keeps the lock alive and makes sure that the object unlocked at the end
  // is the one locked here, even if atoLock changes meanwhile. Without a session there is no lock
  // and the steps run without one.
  TzvRef<IzvSimpleLock> lock = atoLock;
  if (lock) {
    try {
      lock->Lock();
    } catch (...) {
      // Returns at once: the lock was not obtained and the timeout hook not yet locked, so the
      // unlocking at the end must not run.
      return asoConvertException(std::current_exception());
    }
  }
  try {
    zvLockTimeoutHook();
    TzvAbstractCursor* cursor = nullptr;
    result = CursorOpen(cursor, aTableName, aPassword, aWrite ? TzvOpenMode::omReadWrite : TzvOpenMode::omReadOnly,
                        TzvShareMode::smShared, Timeout(), TzvString(), -1, ExplicitAllowSystem(), {},
                        zvcTableStreamFilterTimeout, nullptr);
    if (result == 0 && cursor != nullptr) result = adCursorTableStream(cursor, aWrite, aStreamName, aStream);
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  // Undone in reverse order, the timeout hook before the lock. Both are reached after a failure
  // too, since the handler above turns exceptions into a result, which Unlock is also given.
  zvUnlockTimeoutHook();
  if (lock) lock->Unlock(result);
  return result;
}

TzvResult TzvAbstractDatabase::TableStreamRead(const TzvString& aTableName, const TzvString& aPassword,
                                               const TzvString& aStreamName, TzvStream* aStream) {
  return adTableStream(aTableName, aPassword, aStreamName, aStream, false);
}

TzvResult TzvAbstractDatabase::TableStreamWrite(const TzvString& aTableName, const TzvString& aPassword,
                                                const TzvString& aStreamName, TzvStream* aStream) {
  return adTableStream(aTableName, aPassword, aStreamName, aStream, true);
}

TzvExtendableServerObject* TzvAbstractDatabase::esoGetParent() {
  return adTransContext;
}

void TzvAbstractDatabase::atoSetTimeout(uint32_t aValue) {
  TzvBaseTransContext::atoSetTimeout(aValue);
  // A context handed in by the caller keeps its own timeout, because other databases may be using
  // it.
  if (adOwnedTransContext != nullptr) adOwnedTransContext->SetTimeout(aValue);
}

void TzvAbstractDatabase::AfterConstruction() {
  TzvBaseTransContext::AfterConstruction();
  if (TzvBaseServerEngine* engine = ServerEngine(); engine != nullptr) {
    engine->bseCountChanged(TzvEngineCounter::ecDatabase, 1);
    // Pairs with BeforeDestruction in the same way as in the transaction context: only a database
    // that was counted is counted off again, and only once.
    adLockedIncDone = true;
  }
}

void TzvAbstractDatabase::BeforeDestruction() {
  if (adLockedIncDone) {
    adLockedIncDone = false;
    if (TzvBaseServerEngine* engine = ServerEngine(); engine != nullptr)
      engine->bseCountChanged(TzvEngineCounter::ecDatabase, -1);
  }
  TzvBaseTransContext::BeforeDestruction();
}

void TzvAbstractDatabase::PrepareDestroy() {
  TzvBaseTransContext::PrepareDestroy();
  // The owned context comes first, so its open transactions are rolled back before the cursors and
  // statements are prepared. A shared context is left alone, as its other databases may go on
  // using it.
  if (adOwnedTransContext != nullptr) adOwnedTransContext->PrepareDestroy();
  {
    TzvPadlockGuard guard(*adCursorsPadlock);
    // Preparing one cursor may free others of this database (a table cursor frees the private cursor of its BLOB
    // cache handler): walk a copy and pass over the cursors gone meanwhile.
    // A parked copy was prepared when its life ended.
    const std::vector<TzvAbstractServerObject*> cursors = adCursors;
    for (TzvAbstractServerObject* c : cursors)
      if (std::find(adCursors.begin(), adCursors.end(), c) != adCursors.end() && !adParked(c)) c->PrepareDestroy();
  }
  TzvPadlockGuard guard(*adStatementsPadlock);
  // Unlike the cursors, the statements are walked directly: the next link is read after
  // PrepareDestroy, so preparing a statement must not free it or take it off the list.
  for (TzvAbstractStatement* s = adStatementsHead; s != nullptr; s = s->asDatabaseNext)
    s->PrepareDestroy();
}

int32_t TzvAbstractDatabase::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                                               TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  TzvString rest;
  if (zvInstancePathStartsWith(aName, u"<Database>", rest))
    return TzvBaseTransContext::CreateInstanceFor(u"<Self>." + rest, aClassID, aOuter, aInterfaceID, aInterface);
  if (zvInstancePathStartsWith(aName, u"<TransContext>", rest)) {
    if (adTransContext == nullptr) return zvE_NOINTERFACE;
    // The name is passed on whole, prefix included, because the context recognizes
    // "<TransContext>" itself and strips it there.
    return adTransContext->CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
  }
  return TzvBaseTransContext::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TzvAbstractDatabase::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseTransContext::WriteInfo(aContainer);
  aContainer->AddObjectValue(u"TransContext", adTransContext);
}

bool TzvAbstractDatabase::adParked(const TzvAbstractServerObject* aCursor) noexcept {
  // The list holds general server objects, so the type is tested at run time. An entry that is not
  // a TzvAbstractCursor counts as not parked.
  const auto* cursor = dynamic_cast<const TzvAbstractCursor*>(aCursor);
  return cursor != nullptr && cursor->Parked();
}

void TzvAbstractDatabase::adCursorAdd(TzvAbstractServerObject* aCursor) {
  TzvPadlockGuard guard(*adCursorsPadlock);
  adCursors.push_back(aCursor);
}

void TzvAbstractDatabase::adCursorRemove(TzvAbstractServerObject* aCursor) {
  // The destructor sets the padlock to null after emptying the list, so there is nothing left to
  // remove then.
  if (adCursorsPadlock == nullptr) return;
  TzvPadlockGuard guard(*adCursorsPadlock);
  // From the back: a cursor leaves mostly in the reverse order of joining (a query's client copy, made and closed per
  // execution, is usually the last).
  for (auto it = adCursors.end(); it != adCursors.begin();)
    if (*--it == aCursor) {
      // Erasing invalidates the iterator, so the method returns at once. It removes one entry per
      // call, matching the one that adCursorAdd appended.
      adCursors.erase(it);
      return;
    }
}

int32_t TzvAbstractDatabase::CursorCount() {
  TzvPadlockGuard guard(*adCursorsPadlock);
  // With three entries of which one is parked the answer is 2, so the result can be smaller than
  // the size of the list.
  return static_cast<int32_t>(std::count_if(adCursors.begin(), adCursors.end(),
                                            [](const TzvAbstractServerObject* c) { return !adParked(c); }));
}

void TzvAbstractDatabase::adStatementAdd(TzvAbstractStatement* aStatement) {
  // Appends at the tail through links stored in the statement, so a statement can belong to one
  // database at a time.
  TzvPadlockGuard guard(*adStatementsPadlock);
  aStatement->asDatabasePrev = adStatementsTail;
  aStatement->asDatabaseNext = nullptr;
  if (adStatementsTail != nullptr)
    adStatementsTail->asDatabaseNext = aStatement;
  else
    adStatementsHead = aStatement;
  adStatementsTail = aStatement;
}

void TzvAbstractDatabase::adStatementRemove(TzvAbstractStatement* aStatement) {
  if (adStatementsPadlock == nullptr) return;
  TzvPadlockGuard guard(*adStatementsPadlock);
  bool found = false;
  for (TzvAbstractStatement* s = adStatementsHead; s != nullptr; s = s->asDatabaseNext)
    if (s == aStatement) {
      found = true;
      break;
    }
  // As in atcDatabaseRemove, a statement that is not listed must not be unlinked, since its null
  // links would clear head and tail. This also covers the destructor, which may remove a statement
  // after a failed Free.
  if (!found) return;
  if (aStatement->asDatabasePrev != nullptr)
    aStatement->asDatabasePrev->asDatabaseNext = aStatement->asDatabaseNext;
  else
    adStatementsHead = aStatement->asDatabaseNext;
  if (aStatement->asDatabaseNext != nullptr)
    aStatement->asDatabaseNext->asDatabasePrev = aStatement->asDatabasePrev;
  else
    adStatementsTail = aStatement->asDatabasePrev;
  aStatement->asDatabasePrev = nullptr;
  aStatement->asDatabaseNext = nullptr;
}

int32_t TzvAbstractDatabase::StatementCount() {
  TzvPadlockGuard guard(*adStatementsPadlock);
  int32_t n = 0;
  for (TzvAbstractStatement* s = adStatementsHead; s != nullptr; s = s->asDatabaseNext)
    ++n;
  return n;
}
