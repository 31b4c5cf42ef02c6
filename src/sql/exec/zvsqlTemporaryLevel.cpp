/*
 * Holds one forced nested transaction level for the lifetime of the object. The constructor starts
 * it and keeps the address of the session's innermost level as its identity; Commit forgets that
 * identity, and the destructor aborts only while the same level is still innermost.
 */
#include "zvsqlTemporaryLevel.h"

#include "zvsqlDatabaseProxy.h"
#include "zvsqlProxyExceptions.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTransaction.h"

TzvSqlTemporaryLevel::TzvSqlTemporaryLevel(TzvSqlDatabaseProxy* aDatabase) : fDatabase(aDatabase) {
  // The force-nested start: a real level also where a plain start would only count a step.
  if (const TzvResult started = fDatabase->StartTransaction(false, false, true, false); started != 0)
    throw EzvSqlTableProxyException(started);
  fLevel = TopLevel();
}

TzvSqlTemporaryLevel::~TzvSqlTemporaryLevel() {
  // Aborting acts on whatever level is innermost, so a changed top means this level is gone and a
  // rollback would hit another one.
  if (fLevel == nullptr || TopLevel() != fLevel) return;
  try {
    fDatabase->AbortTransaction();
  } catch (...) {
  }
}

void TzvSqlTemporaryLevel::Commit() {
  fDatabase->Commit();
  // Reached only when the commit did not throw; otherwise fLevel stays set and the destructor
  // decides by comparing levels.
  fLevel = nullptr;
}

const void* TzvSqlTemporaryLevel::TopLevel() const {
  TzvServerTransContext* context = fDatabase->ServerTransContext();
  if (context == nullptr) return nullptr;
  TzvPadlockGuard guard(context->stcTransactionPadlock);
  return context->stcTransaction != nullptr ? context->stcTransaction->TopLevel() : nullptr;
}
