// The engine's transaction context: at most one transaction (nested to any depth), started, committed and rolled
// back through the public operations of the abstract context (deadline from the time-out, session lock, result
// codes) or directly through the workers stc..., which table cursors, engine tasks and the SQL layer call under
// the session lock they already hold.
#pragma once

#include <span>
#include <vector>

#include "zvllSync.h"
#include "zvsdDatabase.h"
#include "zvsrServerTransaction.h"

class TzvAbstractCursor;
class TzvServerTransContext;

// The cursor side of TransactionStartWith, filled by the table cursor unit: which cursors qualify, and how a cursor
// takes its table's content lock for the level just started. Until a cursor unit installs one, no cursor qualifies.
class TzvServerStartWithCursors {
public:
  virtual ~TzvServerStartWithCursors() = default;
  // Whether aCursor is a server base cursor of a database that belongs to aContext. Raising counts as False.
  virtual bool IsContextCursor(TzvServerTransContext* aContext, TzvAbstractCursor* aCursor) = 0;
  // The cursor's content lock for the new level (shared for a snapshot, exclusive otherwise, unconditional, not
  // internal); 9990 when aCursor is not a table cursor.
  virtual TzvResult BeginContentLock(TzvAbstractCursor* aCursor, bool aExclusive) = 0;
  // Adds the main file of aCursor's table to aFiles when aCursor is a table cursor of a shared table (a snapshot
  // joins the table's other files with it); the default adds nothing.
  virtual void AddSnapShotFiles(TzvAbstractServerObject* /*aCursor*/, std::vector<TzvBaseFile*>& /*aFiles*/) {}
};

// Installs the cursor side (nil: the default, which admits no cursor) and answers the previous one.
TzvServerStartWithCursors* zvSetServerStartWithCursors(TzvServerStartWithCursors* aCursors) noexcept;

class TzvServerTransContext : public TzvAbstractTransContext {
public:
  ZV_CLASSINFO(TzvClassInfo)

  TzvServerTransContext(TzvAbstractSession* aSession, uint32_t aTimeout);
  // Rolls back whatever is still open.
  ~TzvServerTransContext() override;

  // --- public operations ---
  TzvResult TransactionStart(bool aFailSafe, bool aSnapShot) override;
  TzvResult TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                 const std::vector<TzvAbstractCursor*>& aCursors) override;
  TzvResult TransactionCommit() override;
  TzvResult TransactionRollback() override;
  TzvResult TransactionCorrupted() override;
  TzvResult TransactionGetLevel(int32_t& aTransLevel) override;
  TzvResult TransactionGetInfo(TzvTransactionInfo& aTransInfo, bool aAllowCached) override;
  // Rolls the transaction back level by level until none is left.
  void atcForceRollback() override;
  // Marks the context failed for good (its transaction is rolled back), then the transaction, if one is left.
  void Failed() override;

  // --- workers (no deadline, no session lock; the caller holds it) ---
  TzvResult stcTransactionStart(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe, bool aNoMoreNested,
                                bool aForceNested, bool aOverrideSecurity);
  TzvResult stcTransactionStartWith(bool aFailSafe, bool aSnapShot, std::span<TzvAbstractCursor* const> aCursors,
                                    bool aOverrideForceFailsafe, bool aNoMoreNested, bool aForceNested,
                                    bool aOverrideSecurity);
  // A new plain transaction (not fail-safe unless forced, not a snapshot) when none is open; aStarted tells whether
  // this call started it. With nobody to hear the start, the open transaction is asked and the new one made under
  // one hold of the padlock, and then takes aStartTime (when not 0) as its start time instead of reading the clock:
  // a reading its caller took as the work it runs began (where the start is heard, the time is the clock's).
  TzvResult stcTransactionStartIfNone(bool& aStarted, TDateTime aStartTime = 0);
  TzvResult stcTransactionCommit();
  TzvResult stcTransactionRollback();
  TzvResult stcTransactionMarkCorrupted();

  // The block cache of the session's server engine (nil without one).
  TzvBufferManager* stcBufferManager() const;

  TzvPadlock stcTransactionPadlock{true};
  // The current transaction; the transaction clears this field itself, under the padlock, when it is freed or kept.
  TzvServerTransaction* stcTransaction = nullptr;
  // The context's last transaction, ended and holding nothing, with its level 0: the next new transaction that is not
  // a snapshot starts it again (new serial, start time and LSNs) instead of making a new pair. Under the padlock;
  // freed with the context.
  TzvServerTransContextOwnedTransaction* stcKeptTransaction = nullptr;
  // Called by the current transaction aTrans when its last level aLevel has ended and it holds nothing: keeps both,
  // unless another transaction is kept already or the context failed (false: the caller frees them).
  bool stcKeep(TzvServerTransContextOwnedTransaction* aTrans, TzvServerTransactionLevel* aLevel) noexcept;
  // A new transaction is fail-safe even when the caller did not ask, unless it overrides; the engine's
  // ForceFailSafe option has the same effect for every context.
  bool stcForceFailSafe = false;

private:
  // Steps 1 and 2 of a start: a nested level or a new transaction, with the before-notification and, when
  // aNotifyAfter, the after-notification.
  TzvResult StartPrim(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe, bool aForceNested,
                      bool aOverrideSecurity, bool aNotifyAfter);
  // A new snapshot joins the tables the context's cursors have open, all at once, so that it sees none of them
  // change after its start; tables opened later join at their first read.
  void JoinOpenTables();
  TzvResult NotifyStart(bool aBefore, bool aFailSafe, bool aSnapShot, bool aForceNested, bool aOverrideSecurity);
  // Whether aAction is heard at all (an extender takes the action, or a derived context answers for itself).
  bool Heard(TzvEngineAction aAction);
  bool StartHeard();
  // Whether a new transaction is fail-safe: asked, or forced by the context or the engine and not overridden.
  bool NewTransactionFailSafe(const class TzvServerEngine* aEngine, bool aFailSafe, bool aOverrideForceFailsafe) const;
  // A new transaction over aCache, the kept one started again where it fits; under the padlock.
  TzvServerTransContextOwnedTransaction* NewTransaction(TzvBufferManager* aCache, bool aSnapShot, bool aFailSafe,
                                                        bool aOverrideForceFailsafe, TDateTime aStartTime);
  // Commit and rollback: 10257 without a transaction, 8455 when its current level is in use, else aEnd on the
  // transaction; exceptions become the result.
  template <class F> TzvResult EndCurrentLevel(F&& aEnd);
};
