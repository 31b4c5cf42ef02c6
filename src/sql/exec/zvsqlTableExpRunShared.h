// What the SELECT node's execution units share (zvsqlTableExpRun.cpp, zvsqlTableExpGroup.cpp): the run's
// transaction, the release of an owned result table and the look through the parser's wrapping of select items.
#pragma once

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdDatabase.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableProxy.h"

class TzvSqlCondExp;
class TzvSqlContext;
class TzvSqlSimpleExpression;

// The transaction of one run: started only when none is open on the proxy, so that an error aborts only what the
// run started and an explicit transaction keeps its earlier work. aStartTime: the statement's start where the run
// is the first of its statement to start a transaction (TzvSqlContext::TakeRunStart), else 0 (the clock's now).
class TzvSqlRunTransaction {
public:
  explicit TzvSqlRunTransaction(TzvSqlDatabaseProxy* aDatabase, TzvDateTime aStartTime = 0) : fDatabase(aDatabase) {
    bool started = false;
    zvCheck(aDatabase->StartTransactionIfNone(started, aStartTime));
    fStarted = started;
  }
  ~TzvSqlRunTransaction() { Abort(); }
  TzvSqlRunTransaction(const TzvSqlRunTransaction&) = delete;
  TzvSqlRunTransaction& operator=(const TzvSqlRunTransaction&) = delete;

  void Commit() {
    if (!fStarted) return;
    fDatabase->Commit();
    fStarted = false;
  }
  bool Started() const noexcept { return fStarted; }
  // Never raises: it runs while another exception passes.
  void Abort() noexcept {
    if (!fStarted) return;
    fStarted = false;
    try {
      fDatabase->AbortTransaction();
    } catch (...) {
    }
  }

private:
  TzvSqlDatabaseProxy* fDatabase;
  bool fStarted = false;
};

// A result table emptied at the start of a run in the run's own transaction, which its owner drops unread should
// that transaction roll back: neither the emptying nor the rows written after it need images from before
// (TzvSqlTableProxy::EmptyDroppedOnRollback). Declared after the transaction, so that the table's private changes
// end before the rollback; End after the commit.
class TzvSqlPrivateResult {
public:
  TzvSqlPrivateResult() = default;
  ~TzvSqlPrivateResult() { End(); }
  TzvSqlPrivateResult(const TzvSqlPrivateResult&) = delete;
  TzvSqlPrivateResult& operator=(const TzvSqlPrivateResult&) = delete;

  // Empties aTable: privately where the transaction is the run's own and aOwner owns the table, else as always.
  void Empty(TzvSqlTableProxy* aTable, const TzvSqlRunTransaction& aTransaction, const TzvObject* aOwner) {
    if (aTransaction.Started() && aTable->Owner() == aOwner) {
      if (aTable->EmptyDroppedOnRollback()) fTable = aTable;
    } else {
      aTable->Empty();
    }
  }
  // Empty for a table the run refills through batch post mode only: privately, the emptying waits for the first
  // batch (TzvSqlTableProxy::BeginPrivateRefill), so that one row refilling one row overwrites it. Settle before the
  // commit and before anything but the batch reads or changes the table.
  void EmptyForRefill(TzvSqlTableProxy* aTable, const TzvSqlRunTransaction& aTransaction, const TzvObject* aOwner) {
    if (aTransaction.Started() && aTable->Owner() == aOwner && aTable->BeginPrivateRefill()) {
      fTable = aTable;
      return;
    }
    Empty(aTable, aTransaction, aOwner);
  }
  void Settle() {
    if (fTable != nullptr) fTable->SettleRefill();
  }
  // aCommitted: right after the run's own transaction committed.
  void End(bool aCommitted = false) noexcept {
    if (fTable != nullptr) fTable->EndDroppedOnRollback(aCommitted);
    fTable = nullptr;
  }

private:
  TzvSqlTableProxy* fTable = nullptr;
};

// Frees a result table aOwner owns (owner cleared first) and forgets it.
void DropOwnedTable(TzvSqlTableProxy*& aTable, const TzvObject* aOwner) noexcept;

// The expression a select item stands for, the parser's "(a)" wrapping looked through.
TzvSqlSimpleExpression* BareExpression(TzvSqlSimpleExpression* aExpression);

// A condition whose every predicate compares values that never change within the statement.
bool IsConstantCondition(TzvSqlCondExp* aCondition, TzvSqlContext* aContext);
