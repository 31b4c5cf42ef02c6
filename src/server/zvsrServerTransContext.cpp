/*
 * Starts, nests, commits and rolls back the one transaction a session's context can have open. The
 * public operations wrap the stc workers in atoPublicOperation, and the workers turn exceptions
 * into result codes. A start passes through StartPrim, which either nests in stcTransaction or
 * makes a new transaction; an end passes through EndCurrentLevel to the transaction itself, which
 * clears stcTransaction when its last level goes. An ended transaction may wait in
 * stcKeptTransaction and be started again by NewTransaction. Both fields change under
 * stcTransactionPadlock, which the same thread may take again while it holds it.
 * TransactionStartWith reaches table cursors only through the installed gStartWithCursors object.
 */
#include "zvsrServerTransContext.h"

#include <algorithm>
#include <atomic>
#include <typeinfo>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdCursor.h"
#include "zvsrServerEngine.h"

namespace {

// Admits no cursor until the table cursor unit installs its side.
class TzvNoStartWithCursors : public TzvServerStartWithCursors {
public:
  bool IsContextCursor(TzvServerTransContext*, TzvAbstractCursor*) override { return false; }
  TzvResult BeginContentLock(TzvAbstractCursor*, bool) override { return zvrcInvalidHandle; }
};

// Stands in for "nothing installed", so that the pointer below is never null and its readers need
// no test before calling through it.
TzvNoStartWithCursors gNoCursors;
std::atomic<TzvServerStartWithCursors*> gStartWithCursors{&gNoCursors};

constexpr char16_t kLevelInUse[] = u"The current transaction level is in use. Can't commit or rollback";

} // namespace

// The default object is hidden from callers: it is answered as null, and null installs it again. A
// caller can therefore restore the earlier state by passing back whatever this returned, for
// example null, then X, then null. The object is not owned here, so it must outlive its
// installation.
TzvServerStartWithCursors* zvSetServerStartWithCursors(TzvServerStartWithCursors* aCursors) noexcept {
  TzvServerStartWithCursors* previous = gStartWithCursors.exchange(aCursors != nullptr ? aCursors : &gNoCursors);
  return previous == &gNoCursors ? nullptr : previous;
}

ZV_DEFINE_CLASSINFO(TzvServerTransContext, TzvClassInfo,
                    (u"TzvServerTransContext", &TzvAbstractTransContext::zvClassInfo, nullptr));

TzvServerTransContext::TzvServerTransContext(TzvAbstractSession* aSession, uint32_t aTimeout)
    : TzvAbstractTransContext(aSession, aTimeout) {}

TzvServerTransContext::~TzvServerTransContext() {
  // The inherited destructor can no longer reach this class's rollback.
  try {
    atcForceRollback();
  } catch (...) {
  }
  // The kept transaction is unhooked under the padlock but freed after it is released. With its
  // context pointer cleared, its destructor does not come back to this context's padlock or
  // fields.
  TzvServerTransContextOwnedTransaction* kept;
  {
    TzvPadlockGuard guard(stcTransactionPadlock);
    if (auto* owned = dynamic_cast<TzvServerTransContextOwnedTransaction*>(stcTransaction)) {
      // A transaction whose rollback failed must not clear a field of a freed context later.
      owned->stcotTransContext = nullptr;
    }
    stcTransaction = nullptr;
    kept = stcKeptTransaction;
    stcKeptTransaction = nullptr;
    if (kept != nullptr) kept->stcotTransContext = nullptr;
  }
  if (kept != nullptr) kept->Free();
}

// Runs inside the ending transaction's last commit or rollback. On true, the ended level has been
// detached and stored in stKeptLevel, where a restart or the transaction's destructor picks it up,
// and the context counts as having no transaction. On false nothing has been changed, and
// stEndLevel goes on to free the level and the transaction. There is one slot, so a second ended
// transaction is not kept.
bool TzvServerTransContext::stcKeep(TzvServerTransContextOwnedTransaction* aTrans,
                                    TzvServerTransactionLevel* aLevel) noexcept {
  TzvPadlockGuard guard(stcTransactionPadlock);
  if (stcTransaction != aTrans || stcKeptTransaction != nullptr || atcFailed) return false;
  aTrans->DetachEndedLevel();
  aTrans->stKeptLevel = aLevel;
  stcTransaction = nullptr;
  stcKeptTransaction = aTrans;
  return true;
}

// The kept transaction fits only a non-snapshot start on the same buffer manager; otherwise it
// stays in its slot and a new object is made. aFailSafe arrives already decided by
// NewTransactionFailSafe, so a restart needs no override flag. The slot is emptied before the
// restart, which leaves it free to take the transaction back when it ends.
TzvServerTransContextOwnedTransaction* TzvServerTransContext::NewTransaction(TzvBufferManager* aCache, bool aSnapShot,
                                                                             bool aFailSafe,
                                                                             bool aOverrideForceFailsafe,
                                                                             TDateTime aStartTime) {
  TzvServerTransContextOwnedTransaction* kept = stcKeptTransaction;
  if (kept != nullptr && !aSnapShot && kept->btBufferManager == aCache) {
    stcKeptTransaction = nullptr;
    kept->stRestart(aFailSafe, aStartTime);
    return kept;
  }
  return new TzvServerTransContextOwnedTransaction(this, aCache, aSnapShot, aFailSafe, aOverrideForceFailsafe,
                                                   aStartTime);
}

namespace {
// The server engine behind a context; the exact class is compared first (every transaction start asks twice).
TzvServerEngine* ContextServerEngine(TzvBaseServerEngine* aEngine) {
  if (aEngine != nullptr && typeid(*aEngine) == typeid(TzvServerEngine)) return static_cast<TzvServerEngine*>(aEngine);
  return dynamic_cast<TzvServerEngine*>(aEngine);
}
} // namespace

// Answers null when the session has no engine or one that is not a TzvServerEngine. The cast drops
// const only because ServerEngine() is not callable on a const context.
TzvBufferManager* TzvServerTransContext::stcBufferManager() const {
  TzvServerEngine* engine = ContextServerEngine(const_cast<TzvServerTransContext*>(this)->ServerEngine());
  return engine != nullptr ? engine->BufferManager() : nullptr;
}

// ---- public operations ---------------------------------------------------------------------------------------------

TzvResult TzvServerTransContext::TransactionStart(bool aFailSafe, bool aSnapShot) {
  // The four trailing false values mean that a public caller cannot override a forced fail-safe,
  // forbid further nesting, force a nested level or override security; those choices are open to
  // direct callers of the worker.
  return atoPublicOperation(false,
                            [&] { return stcTransactionStart(aFailSafe, aSnapShot, false, false, false, false); });
}

TzvResult TzvServerTransContext::TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                      const std::vector<TzvAbstractCursor*>& aCursors) {
  return atoPublicOperation(
      false, [&] { return stcTransactionStartWith(aFailSafe, aSnapShot, aCursors, false, false, false, false); });
}

TzvResult TzvServerTransContext::TransactionCommit() {
  return atoPublicOperation(false, [&] { return stcTransactionCommit(); });
}

TzvResult TzvServerTransContext::TransactionRollback() {
  return atoPublicOperation(false, [&] { return stcTransactionRollback(); });
}

TzvResult TzvServerTransContext::TransactionCorrupted() {
  return atoPublicOperation(false, [&] { return stcTransactionMarkCorrupted(); });
}

// Without a transaction aTransLevel keeps whatever value the caller had in it, so the result code
// must be checked first.
TzvResult TzvServerTransContext::TransactionGetLevel(int32_t& aTransLevel) {
  return atoPublicOperation(false, [&]() -> TzvResult {
    if (stcTransaction == nullptr) return zvrcNoTransactionInProgress;
    aTransLevel = stcTransaction->btTransLevelsTail->Level();
    return 0;
  });
}

TzvResult TzvServerTransContext::TransactionGetInfo(TzvTransactionInfo& aTransInfo, bool /*aAllowCached*/) {
  // Cleared before the operation begins, so the caller's structure holds no old data whichever way
  // the operation ends.
  aTransInfo = TzvTransactionInfo();
  return atoPublicOperation(false, [&]() -> TzvResult {
    if (stcTransaction == nullptr) {
      aTransInfo = TzvTransactionInfo();
      return zvrcNoTransactionInProgress;
    }
    aTransInfo = stcTransaction->stGetInfo();
    return 0;
  });
}

// One Rollback call may only undo one nested start of a level, so the loop repeats until the
// transaction is gone. It ends because the last level's end clears stcTransaction, either in
// stcKeep or in the owned transaction's destructor. Both take the padlock already held here, so
// that padlock has to stay re-entrant.
void TzvServerTransContext::atcForceRollback() {
  TzvAbstractTransContext::atcForceRollback();
  TzvPadlockGuard guard(stcTransactionPadlock);
  while (stcTransaction != nullptr)
    stcTransaction->Rollback();
}

// The padlock is held across both steps, so a start on another thread cannot install a new
// transaction between the context's failure and the look at stcTransaction. The starts test
// atcFailed again under the same padlock for this reason.
void TzvServerTransContext::Failed() {
  TzvPadlockGuard guard(stcTransactionPadlock);
  TzvAbstractTransContext::Failed();
  if (stcTransaction != nullptr) stcTransaction->Failed();
}

// ---- workers -------------------------------------------------------------------------------------------------------

bool TzvServerTransContext::Heard(TzvEngineAction aAction) {
  return typeid(*this) != typeid(TzvServerTransContext) || ExtendersActions().Contains(aAction);
}

bool TzvServerTransContext::StartHeard() {
  return Heard(TzvEngineAction::eaTransactionStart);
}

// A request for fail-safe wins over the override, which cancels only the forcing. With forcing on,
// asking false gives true, and asking false with the override gives false; asking true with the
// override still gives true.
bool TzvServerTransContext::NewTransactionFailSafe(const TzvServerEngine* aEngine, bool aFailSafe,
                                                   bool aOverrideForceFailsafe) const {
  // The engine's ForceFailSafe option makes every new transaction fail-safe unless the caller overrides it.
  const bool force =
      stcForceFailSafe || (aEngine != nullptr && aEngine->Options().Has(TzvServerEngineOption::seoForceFailSafe));
  return aFailSafe || (force && !aOverrideForceFailsafe);
}

TzvResult TzvServerTransContext::NotifyStart(bool aBefore, bool aFailSafe, bool aSnapShot, bool aForceNested,
                                             bool aOverrideSecurity) {
  // Every statement starts a level: the arguments are built only where the call can be heard (an extender takes the
  // action, or a derived context answers NotifyExtenders itself); otherwise the answer is the 0 the call would give.
  if (!StartHeard()) return 0;
  // For a new transaction the third argument is null before the start and the new object after it.
  // For a nested start it is the same open transaction both times.
  return NotifyExtenders(
      TzvEngineAction::eaTransactionStart, aBefore,
      {aFailSafe, aSnapShot, static_cast<TzvObject*>(stcTransaction), aForceNested, aOverrideSecurity});
}

void TzvServerTransContext::JoinOpenTables() {
  TzvServerTransaction* trans = stcTransaction;
  if (trans == nullptr || !trans->IsSnapshot()) return;
  TzvServerStartWithCursors* cursors = gStartWithCursors.load();
  std::vector<TzvBaseFile*> files;
  // Two cursors open on one table add the same file twice, so the list is sorted and reduced
  // before the join: files B, A, B become A, B. Sorting has to come first because std::unique
  // drops only neighbouring duplicates.
  atcForEachCursor([&](TzvAbstractServerObject* aCursor) { cursors->AddSnapShotFiles(aCursor, files); });
  if (files.empty()) return;
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  trans->btBufferManager->JoinSnapShot(trans, files);
}

TzvResult TzvServerTransContext::StartPrim(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                           bool aForceNested, bool aOverrideSecurity, bool aNotifyAfter) {
  if (TzvServerTransaction* trans = stcTransaction) {
    // A failure of the context is passed on to the open transaction first, so that CheckState
    // refuses the nested start with the transaction's own code. The extenders are asked only after
    // that, and a non-zero answer from them stops the start before the nesting has changed.
    if (atcFailed) trans->MarkCorrupted();
    TzvResult result = trans->CheckState();
    if (result != 0) return result;
    result = NotifyStart(true, aFailSafe, aSnapShot, aForceNested, aOverrideSecurity);
    if (result != 0) return result;
    trans->StartNested(aForceNested);
    if (aNotifyAfter) NotifyStart(false, aFailSafe, aSnapShot, aForceNested, aOverrideSecurity);
    return 0;
  }
  if (atcFailed) return zvrcTransactionCorrupt;
  TzvResult result = NotifyStart(true, aFailSafe, aSnapShot, aForceNested, aOverrideSecurity);
  if (result != 0) return result;
  // The engine is looked up once, for the fail-safe rule and the block cache.
  TzvServerEngine* engine = ContextServerEngine(ServerEngine());
  const bool failSafe = NewTransactionFailSafe(engine, aFailSafe, aOverrideForceFailsafe);
  TzvBufferManager* cache = engine != nullptr ? engine->BufferManager() : nullptr;
  {
    TzvPadlockGuard guard(stcTransactionPadlock);
    // Tested a second time because the context may have failed on another thread since the first
    // test, during the notification for instance. Without it a failed context could be given a
    // fresh transaction that nobody rolls back.
    if (atcFailed)
      result = zvrcTransactionCorrupt;
    else
      stcTransaction = NewTransaction(cache, aSnapShot, failSafe, aOverrideForceFailsafe, 0);
  }
  // Comes after the padlocked block because JoinOpenTables works on stcTransaction, which must
  // already be the new snapshot.
  if (result == 0 && aSnapShot) JoinOpenTables();
  if (aNotifyAfter) NotifyStart(false, aFailSafe, aSnapShot, aForceNested, aOverrideSecurity);
  return result;
}

TzvResult TzvServerTransContext::stcTransactionStart(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                                     bool aNoMoreNested, bool aForceNested, bool aOverrideSecurity) {
  try {
    const TzvResult result =
        StartPrim(aFailSafe, aSnapShot, aOverrideForceFailsafe, aForceNested, aOverrideSecurity, true);
    if (result == 0 && aNoMoreNested && stcTransaction != nullptr) stcTransaction->MarkNoMoreNested();
    return result;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTransContext::stcTransactionStartIfNone(bool& aStarted, TDateTime aStartTime) {
  aStarted = false;
  try {
    if (StartHeard()) {
      {
        TzvPadlockGuard guard(stcTransactionPadlock);
        // An open transaction is answered with 0 and aStarted false, without a look at its state.
        // The caller should end only a transaction that aStarted reports as its own, or it would
        // end a level belonging to the work around it.
        if (stcTransaction != nullptr) return 0;
      }
      const TzvResult result = stcTransactionStart(false, false, false, false, false, false);
      aStarted = result == 0;
      return result;
    }
    // Nobody hears the start: StartPrim's steps for a new transaction without its notifications. An open transaction
    // (a nested query's run inside its statement's) answers first; otherwise the engine is looked up once, for the
    // fail-safe rule (which reads the engine's options only) and the block cache, under the lock.
    TzvPadlockGuard guard(stcTransactionPadlock);
    if (stcTransaction != nullptr) return 0;
    TzvServerEngine* engine = ContextServerEngine(ServerEngine());
    const bool failSafe = NewTransactionFailSafe(engine, false, false);
    TzvBufferManager* cache = engine != nullptr ? engine->BufferManager() : nullptr;
    if (atcFailed) return zvrcTransactionCorrupt;
    stcTransaction = NewTransaction(cache, false, failSafe, false, aStartTime);
    aStarted = true;
    return 0;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTransContext::stcTransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                         std::span<TzvAbstractCursor* const> aCursors,
                                                         bool aOverrideForceFailsafe, bool aNoMoreNested,
                                                         bool aForceNested, bool aOverrideSecurity) {
  try {
    // Loaded once, so the object that approved the cursors is also the one that locks their
    // tables, even if another is installed meanwhile.
    TzvServerStartWithCursors* cursors = gStartWithCursors.load();
    // Every cursor is checked before anything starts, so one unsuitable cursor refuses the call
    // with no level to undo. An empty list passes and gives a plain start.
    for (TzvAbstractCursor* cursor : aCursors) {
      bool qualifies = false;
      try {
        qualifies = cursor != nullptr && cursors->IsContextCursor(this, cursor);
      } catch (...) {
        qualifies = false;
      }
      if (!qualifies) return zvrcInvalidHandle;
    }
    // The last argument holds back the after-notification: extenders hear of the start only once
    // the content locks have been taken.
    TzvResult result = StartPrim(aFailSafe, aSnapShot, aOverrideForceFailsafe, aForceNested, aOverrideSecurity, false);
    if (result != 0) return result;
    for (TzvAbstractCursor* cursor : aCursors) {
      try {
        result = cursors->BeginContentLock(cursor, !aSnapShot);
      } catch (...) {
        result = asoConvertException(std::current_exception());
      }
      if (result != 0) break;
    }
    if (result != 0) {
      // The level just started goes again, and with it the locks the earlier cursors took.
      if (stcTransaction != nullptr) stcTransaction->Rollback();
      return result;
    }
    NotifyStart(false, aFailSafe, aSnapShot, aForceNested, aOverrideSecurity);
    if (aNoMoreNested && stcTransaction != nullptr) stcTransaction->MarkNoMoreNested();
    return 0;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

// Does not test the transaction's state, because a corrupted transaction must still be able to
// roll back; the commit makes that test itself. The exception for a level in use is raised inside
// the try, so callers receive it as a result code.
template <class F> TzvResult TzvServerTransContext::EndCurrentLevel(F&& aEnd) {
  try {
    TzvServerTransaction* trans = stcTransaction;
    if (trans == nullptr) return zvrcNoTransactionInProgress;
    if (trans->IsLocked()) throw EzvServerException(zvrcSystemReentered, TzvString(kLevelInUse));
    return aEnd(trans);
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTransContext::stcTransactionCommit() {
  return EndCurrentLevel([this](TzvServerTransaction* aTrans) {
    if (atcFailed) aTrans->MarkCorrupted();
    TzvResult result = aTrans->CheckState();
    if (result != 0) return result;
    // Every statement's own transaction commits here: the notifications are made only where they can be heard.
    const bool heard = Heard(TzvEngineAction::eaTransactionCommit);
    if (heard) {
      result = NotifyExtenders(TzvEngineAction::eaTransactionCommit, true, {});
      if (result != 0) return result;
    }
    // When this ends the last level, the transaction has been freed or moved to the kept slot, so
    // aTrans must not be used after this line.
    aTrans->Commit();
    if (heard) NotifyExtenders(TzvEngineAction::eaTransactionCommit, false, {});
    return TzvResult(0);
  });
}

TzvResult TzvServerTransContext::stcTransactionRollback() {
  return EndCurrentLevel([this](TzvServerTransaction* aTrans) {
    // A rollback cannot be vetoed: the before-notification's answer is not used.
    NotifyExtenders(TzvEngineAction::eaTransactionRollback, true, {});
    aTrans->Rollback();
    NotifyExtenders(TzvEngineAction::eaTransactionRollback, false, {});
    return TzvResult(0);
  });
}

// Ends nothing: the transaction stays open with its locks, and later commits and nested starts are
// refused by CheckState until it is rolled back.
TzvResult TzvServerTransContext::stcTransactionMarkCorrupted() {
  try {
    if (stcTransaction == nullptr) return zvrcNoTransactionInProgress;
    stcTransaction->MarkCorrupted();
    return 0;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}
