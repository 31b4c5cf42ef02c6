#include "zvllConst.h"
#include "zvllException.h"
#include "zvsrBufferManager.h"
#include "zvsrServerTableCursor.h"

// ---- content lock --------------------------------------------------------------------------------------------------

// Outside a transaction a read enters the root table's content portal as a reader (a cursor opened exclusively takes
// nothing: no one else can change the table) and a write is refused with 10257. Inside a transaction the content lock
// is a transaction-level table link, granted or queued by the root table; until those links exist a content lock
// inside a transaction is refused with 12289, so that no read or write runs unguarded.
TzvResult TzvServerTableCursor::sbcBeginContentLock(bool aExclusive, bool, bool aInternal) {
  if (sbcIsReadOnly && aExclusive && !aInternal) return sbcReadOnlyAnswer();
  if (ActiveTrans() == nullptr) {
    if (aExclusive) return zvrcNoTransactionInProgress;
    if (stcShareMode != TzvShareMode::smExclusive && stcTable != nullptr && stcTable->Root() != nullptr)
      stcTable->Root()->srtContentPortal.BeginRead();
    return 0;
  }
  return NotSupported(u"A content lock inside a transaction");
}

// Ends only the portal read of a lock taken outside a transaction; transaction links stay until their level ends.
void TzvServerTableCursor::sbcEndContentLock() {
  if (stcShareMode == TzvShareMode::smExclusive || ActiveTrans() != nullptr) return;
  if (stcTable != nullptr && stcTable->Root() != nullptr) stcTable->Root()->srtContentPortal.EndRead();
}

TzvResult TzvServerTableCursor::sbcCheckTransactionState() {
  TzvBaseTransaction* trans = ActiveTrans();
  if (trans != nullptr && trans->IsSnapshot() && stcTable != nullptr && stcTable->Root() != nullptr &&
      stcTable->Root()->MainFile() != nullptr) {
    const TzvFileAttributes attributes = stcTable->Root()->MainFile()->fiAttributes;
    const bool temporary = attributes.Contains(TzvFileAttribute::zvfaTemporary);
    const bool inMemory = attributes.Contains(TzvFileAttribute::zvfaMemTable);
    if (!temporary || inMemory) return zvrcTableReadOnly;
  }
  return TzvServerBaseCursor::sbcCheckTransactionState();
}

// ---- write frame ---------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::stcWriteFrame(const std::function<TzvResult()>& aWork) {
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;

  // The table-lock probe: a record lock on the cursor's pseudo reference conflicts with a table lock of another
  // cursor.
  bool probeTaken = false;
  if (stcShareMode != TzvShareMode::smExclusive) {
    const TzvLockResult probe =
        stcTable->Locks().GetRecordLock(ActiveTrans(), this, stcSelfRefNr, false, sbcLockFailureReason);
    if (probe >= TzvLockResult::lrConflictUnknown && probe <= TzvLockResult::lrConflictTransaction)
      return sbcSetLockFailureMessage(zvrcFileLocked);
    probeTaken = probe == TzvLockResult::lrGrantedNew;
  }
  struct TReleaseProbe {
    TzvServerTableCursor* Cursor;
    bool Taken;
    ~TReleaseProbe() {
      if (Taken) Cursor->stcTable->Locks().ReleaseRecordLock(Cursor, Cursor->stcSelfRefNr, nullptr);
    }
  } releaseProbe{this, probeTaken};

  result = sbcTransContext->sctTransactionStart(false, false, true, IsResultSet || IsUnnamed);
  if (result != 0) return result;
  try {
    result = sbcBeginContentLock(true, false, false);
    if (result == 0) {
      try {
        result = aWork();
      } catch (...) {
        sbcEndContentLock();
        throw;
      }
      sbcEndContentLock();
    }
    if (result == 0) return sbcTransContext->sctTransactionCommit();
  } catch (const Exception&) {
    result = asoConvertException(std::current_exception());
  } catch (...) {
    sbcTransContext->sctTransactionRollback();
    throw;
  }
  sbcTransContext->sctTransactionRollback();
  return result;
}
