#include "zvsrServerTableCursorWrite.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllTickCount.h"
#include "zvsdDefaultValueEngine.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdValidationEngine.h"
#include "zvsrBlobEngine.h"
#include "zvsrBlobHandlerBase.h"
#include "zvsrCursorBlobs.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableCursor.h"
#include "zvseStaticKeyBstarTree.h"
#include "zvseStaticRecordEngine.h"

#include <utility>

TzvBatchRecordLayout TzvBatchRecordLayout::Of(TzvFieldsDescriptor& aFields) {
  TzvBatchRecordLayout layout;
  layout.RecordLength = aFields.RecordLength();
  layout.NullBitmapOffset = aFields.LogRecLenAlign();
  std::vector<int32_t> blobs;
  if (aFields.HasBlobFields(blobs))
    for (int32_t field : blobs) layout.Blobs.push_back({field, aFields.FieldDescriptor(field)->Offset()});
  return layout;
}

namespace {

// Keeps the cursor's BLOB window on both sides of a change open while it lives: a CHECK run by the validations reads
// the BLOBs of the record being written through it, as the full-text index does.
template <class TWindow> class TzvWriteBlobWindow {
public:
  TzvWriteBlobWindow(TWindow& aWindow, const TWindow& aOpen) : fWindow(aWindow) { fWindow = aOpen; }
  ~TzvWriteBlobWindow() { fWindow = TWindow{}; }
  TzvWriteBlobWindow(const TzvWriteBlobWindow&) = delete;
  TzvWriteBlobWindow& operator=(const TzvWriteBlobWindow&) = delete;

private:
  TWindow& fWindow;
};

TzvResult CheckBatchInsertStream(const uint8_t* aStream, int64_t aSize, const TzvBatchRecordLayout& aLayout,
                                 std::vector<TzvBatchInsertEntry>* aEntries) {
  const int64_t recordLength = aLayout.RecordLength;
  if (aStream == nullptr || aSize < zvcBatchInsertFirstRecord || recordLength <= 0) return zvrcInvalidParameter;
  const int64_t count = static_cast<int32_t>(zvReadUInt32LE(aStream + zvcBatchInsertCountOffset));
  // Every record needs its size field and its image: a count the stream cannot hold is refused before anything is
  // sized by it.
  if (count < 0 || count > (aSize - zvcBatchInsertFirstRecord) / (4 + recordLength)) return zvrcInvalidParameter;
  if (aEntries != nullptr) aEntries->reserve(static_cast<size_t>(count));

  int64_t pos = zvcBatchInsertFirstRecord;
  for (int64_t i = 0; i < count; ++i) {
    if (aSize - pos < 4 + recordLength) return zvrcInvalidParameter;
    const int64_t entrySize = zvReadUInt32LE(aStream + pos);
    const int64_t record = pos + 4;
    const uint8_t* image = aStream + record;
    int64_t expected = recordLength;
    for (const TzvBatchRecordLayout::TBlobField& blob : aLayout.Blobs) {
      const uint8_t nulls = image[aLayout.NullBitmapOffset + (blob.Field >> 3)];
      if ((nulls >> (blob.Field & 7)) & 1) continue;
      // The field's first four bytes hold the offset; whatever its other bytes hold is not part of it.
      const int64_t block = zvReadUInt32LE(image + blob.Offset);
      if (block > aSize - 4) return zvrcInvalidParameter;
      const int64_t length = zvReadUInt32LE(aStream + block);
      if (length > aSize - 4 - block) return zvrcInvalidParameter;
      expected += 4 + length;
    }
    if (entrySize != expected || entrySize > aSize - record) return zvrcInvalidParameter;
    pos = record + entrySize;
    if (aEntries != nullptr) aEntries->push_back({record, pos});
  }
  // Bytes after the last record are left over from earlier batches of a re-used stream and are not read.
  return 0;
}

} // namespace

TzvResult zvCheckBatchInsertStream(const uint8_t* aStream, int64_t aSize, const TzvBatchRecordLayout& aLayout,
                                   std::vector<TzvBatchInsertEntry>* aEntries) {
  if (aEntries != nullptr) aEntries->clear();
  const TzvResult result = CheckBatchInsertStream(aStream, aSize, aLayout, aEntries);
  if (result != 0 && aEntries != nullptr) aEntries->clear();
  return result;
}

TzvBatchInsertBlob zvBatchInsertBlob(const uint8_t* aStream, int64_t aValueOffset) noexcept {
  const int64_t block = zvReadUInt32LE(aStream + aValueOffset);
  return {aStream + block + 4, zvReadUInt32LE(aStream + block)};
}

TzvResult zvCheckRecordDiff(const TzvDiffCompressorInfo* aInfo, const void* aDiff, int64_t aSize) noexcept {
  if (aSize == 0) return 0;
  const int64_t bitmapWords = aInfo->dciBitsLengthWord32s;
  if (aDiff == nullptr || aSize < 4 * bitmapWords) return zvrcInvalidParameter;
  const auto* bitmap = static_cast<const uint8_t*>(aDiff);
  const uint32_t recordWords = aInfo->dciSourceWord32Count;
  int64_t set = 0;
  for (int64_t i = 0; i < bitmapWords; ++i) {
    uint32_t bits = zvReadUInt32LE(bitmap + 4 * i);
    // Bits past the record's last word name nothing; a diff that sets them is not one this layout produced.
    const int64_t first = 32 * i;
    if (first + 32 > recordWords) {
      const int64_t valid = recordWords > first ? recordWords - first : 0;
      const uint32_t beyond = valid >= 32 ? 0 : ~((uint32_t{1} << valid) - 1);
      if ((bits & beyond) != 0) return zvrcInvalidParameter;
    }
    set += std::popcount(bits);
  }
  return aSize == 4 * (bitmapWords + set) ? 0 : zvrcInvalidParameter;
}

// ---- the writing workers of the table cursor -------------------------------------------------------------------------

namespace {

// Whether aLength bytes (one to two words of T) agree: the first and the last word of each side, overlapping.
template <class T> bool SameEnds(const uint8_t* aLeft, const uint8_t* aRight, size_t aLength) noexcept {
  T words[4] = {};
  std::memcpy(&words[0], aLeft, sizeof(T));
  std::memcpy(&words[1], aRight, sizeof(T));
  std::memcpy(&words[2], aLeft + aLength - sizeof(T), sizeof(T));
  std::memcpy(&words[3], aRight + aLength - sizeof(T), sizeof(T));
  return ((words[0] ^ words[1]) | (words[2] ^ words[3])) == 0;
}

// Whether the first aLength bytes of aLeft and aRight agree: a key of 4 to 16 bytes without a call.
bool SameBytes(const uint8_t* aLeft, const uint8_t* aRight, size_t aLength) noexcept {
  if (aLength >= 8 && aLength <= 16) return SameEnds<uint64_t>(aLeft, aRight, aLength);
  if (aLength >= 4 && aLength < 8) return SameEnds<uint32_t>(aLeft, aRight, aLength);
  return std::memcmp(aLeft, aRight, aLength) == 0;
}

constexpr bool IsLockConflict(TzvLockResult r) noexcept {
  return r >= TzvLockResult::lrConflictUnknown && r <= TzvLockResult::lrConflictTransaction;
}

// 10258 with a reason after the message marker, so that the code's own text comes first.
TzvResult LockFailedBecause(std::u16string_view aReason) {
  return zvSetMessage(zvrcRecordLockFailed, zvcOrgMessageMarker() + TzvString(aReason));
}

} // namespace


TzvResult TzvServerTableCursor::stcMarkCallerLevelCorrupted() {
  TzvBaseTransaction* trans = ActiveTrans();
  if (trans == nullptr || trans->btTransLevelsTail == nullptr) return zvrcNoTransactionInProgress;
  TzvBaseTransactionLevel* level = trans->btTransLevelsTail;
  if (stcOwnLevel != nullptr && stcOwnLevel->tlPrev != nullptr) level = stcOwnLevel->tlPrev;
  level->MarkCorrupted();
  return 0;
}

// ---- steps shared by the workers -----------------------------------------------------------------------------------

bool TzvServerTableCursor::stcNeedsOwnLevel(bool aAskBlobHandler) {
  if (sbcUseNestedTransaction || ActiveTrans() == nullptr || sbcTransContext->sctForceNested()) return true;
  if (!aAskBlobHandler) return false;
  TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this);
  return blobs != nullptr && blobs->NeedNested();
}

// An insert without any level around it is undone step by step when it fails (the record deleted again, the keys the
// indices engine put in taken out again by that engine, the auto-increment counter set back; see stcInsertSteps), and
// what can fail only after the keys are in marks the transaction corrupted instead. That last part never arises while
// nobody hears the change (no extender, no referential-integrity engine, the plain cursor class), no full-text index
// and no graveyard are kept with it, no BLOB handler takes part and the caller inserts without a lock (zvltNoLock: a
// lock on the new record could fail after the keys are in). The rules that ask for a level (nested levels requested,
// a transaction forcing them) must not, and the table's content must be this transaction's already, exclusive: the
// change's content lock is then granted without a wait, so it can meet neither a lock time-out nor a deadlock, whose
// answer without an own level rolls the caller's levels back. Under these conditions a caller (a one-row SQL INSERT
// inside a transaction) may run the insert without a statement level: it either succeeds or leaves the transaction as
// it found it.
bool TzvServerTableCursor::stcInsertUndoesItself() const noexcept {
  return stcChangeUndoesItself(TzvEngineAction::eaRecordInsert);
}

// The same conditions make a change of the current record safe without a level (a one-row SQL UPDATE or DELETE inside
// a transaction). A modify that releases its record lock (the lock was taken by the read before it) puts the stored
// record back when a CHECK or an index refuses the new one (the indices engine takes back the keys it moved), and
// nothing of it can fail after the keys. A delete fails before its keys go (a refused read or filter) or not at all
// unless an engine fails: a key not found or an exception out of the indices or the record engine then marks the
// transaction corrupted, so that it cannot commit a half-deleted record (within a level of its own the level's
// rollback would have put it back). A modify that keeps its lock may fail after the change to take it, and marks the
// transaction corrupted as well: callers that go without a level modify with the lock released.
bool TzvServerTableCursor::stcChangeUndoesItself(TzvEngineAction aAction) const noexcept {
  const TzvBaseTransaction* trans = ActiveTrans();
  if (trans == nullptr || sbcTransContext == nullptr || sbcTransContext->sctForceNested()) return false;
  return stcChangeUndoesItselfIn(aAction, trans);
}

bool TzvServerTableCursor::stcChangeUndoesItselfIn(TzvEngineAction aAction,
                                                   const TzvBaseTransaction* aTrans) const noexcept {
  const TzvBaseTransaction* trans = aTrans;
  if (trans->IsSnapshot() || sbcIsReadOnly || sbcUseNestedTransaction || IsCache()) return false;
  if (stcNotified(aAction) || stcBlobHandler != nullptr || stcBlobHandlerKind != TzvBlobHandlerKind::bhkNull ||
      stcFulltextEngine != nullptr ||
      stcGraveyardLSNIndex.Path != nullptr || stcGraveyardRefNrIndex.Path != nullptr)
    return false;
  const TzvServerTransactionLevelTableLink* link = stcTransLink;
  return link != nullptr && link->ttlExclusive && !link->ttlSnapshot && link->ttlConvertTo == nullptr &&
         link->Transaction() == trans;
}

// A record lock is taken for a change and given back at its end, to the transaction where the change stays, which
// then owns the table's content. Once the cursor's transaction owns it, no request of another transaction (or of
// none) is granted any lock of the table until it ends (TzvTableLockContainer::OwnedByOther), and a container that
// holds no lock of any cursor then gains one only by a request of this session. So for a change that gives its lock
// back at its end, with nothing of the session run between its read and its end, the lock would be granted anew, meet
// no one while held and leave the container as it found it: the change may go without it. Nothing may hear the change
// (an extender, a trigger or the referential-integrity engine could reach the record through another cursor of the
// session while it runs), and no BLOB handler or full-text index takes part.
bool TzvServerTableCursor::stcRecordLockUnseen() const noexcept {
  const TzvBaseTransaction* trans = ActiveTrans();
  if (trans == nullptr || !stcContentOwnedAlone(trans) || trans->IsSnapshot() || sbcIsReadOnly || IsCache() ||
      stcBlobHandler != nullptr || stcBlobHandlerKind != TzvBlobHandlerKind::bhkNull || stcFulltextEngine != nullptr)
    return false;
  return !stcNotified(TzvEngineAction::eaRecordModify) && !stcNotified(TzvEngineAction::eaRecordDelete);
}

// A level of its own when the rule asks for one, then the content lock exclusive.
inline TzvResult TzvServerTableCursor::stcBeginChangeInline(TzvChange& aChange, bool aAskBlobHandler) {
  if (stcNeedsOwnLevel(aAskBlobHandler)) {
    TzvBaseTransactionLevel* const below = stcNewestLevel();
    const TzvResult started =
        sbcTransContext->sctTransactionStart(false, false, !sbcUseNestedTransaction, IsResultSet || IsUnnamed);
    if (started != 0) return started;
    aChange.OwnLevel = true;
    // The memo was read at the level now below: stcTakeReadMemo finds it there; the held storage goes.
    aChange.ReadStands = aChange.HoldStands = false;
    // A level above the caller's (not a nesting count of a level that takes no more levels) is the change's own.
    TzvBaseTransactionLevel* const level = stcNewestLevel();
    if (below != nullptr && level != below) {
      aChange.SetsOwnLevel = true;
      aChange.SavedOwnLevel = stcOwnLevel;
      stcOwnLevel = level;
    }
  }
  TzvResult locked = 0;
  if (stcLinkServes(true)) {
    locked = stcTransLink->ttlTransactionLevel->tlTransaction->CheckState();
  } else {
    locked = sbcBeginContentLock(true, false, false);
    // The request may have waited, while other sessions ran: the memo's moment is asked for again.
    aChange.ReadStands = aChange.HoldStands = false;
  }
  aChange.ContentLocked = locked == 0;
  return locked;
}

TzvResult TzvServerTableCursor::stcBeginChange(TzvChange& aChange, bool aAskBlobHandler) {
  return stcBeginChangeInline(aChange, aAskBlobHandler);
}

// Commits an own level after success (a failed commit is the result), rolls it back after a failure, and gives back
// the probe and the record lock the change holds: plainly when the change did not stay, else to the transaction.
TzvResult TzvServerTableCursor::stcEndChange(TzvChange& aChange, TzvResult aResult) noexcept {
  if (aChange.SetsOwnLevel) {
    stcOwnLevel = aChange.SavedOwnLevel;
    aChange.SetsOwnLevel = false;
  }
  try {
    if (aChange.ContentLocked) stcEndContentLock();
    if (aChange.OwnLevel && aResult == 0) aResult = sbcTransContext->sctTransactionCommit();
  } catch (...) {
    aResult = asoConvertException(std::current_exception());
  }
  if (aChange.OwnLevel && aResult != 0) {
    try {
      sbcTransContext->sctTransactionRollback();
    } catch (...) {
    }
    aChange.RolledBack = true;
  }
  if (aChange.ReleaseLock) stcReleaseLock(aChange.LockRef, aChange.ContentLocked && !aChange.RolledBack);
  if (aChange.ProbeSlot >= 0) {
    stcTable->Locks().EndQuickProbe(aChange.ProbeSlot);
    aChange.ProbeSlot = -1;
  }
  if (aChange.ProbeTaken) stcReleaseLock(stcSelfRefNr, false);
  return aResult;
}

TzvServerTableCursor::TzvProbeSlotGuard::~TzvProbeSlotGuard() {
  if (Change.ProbeSlot >= 0) Cursor->stcTable->Locks().EndQuickProbe(Change.ProbeSlot);
}

// A probe slot where no table lock is held or asked for; otherwise the record lock on the cursor's own reference,
// which keeps another cursor's table lock out as long as it is held and waits for one held now.
TzvResult TzvServerTableCursor::stcTakeProbe(TzvChange& aChange) {
  if (stcShareMode == TzvShareMode::smExclusive) return 0;
  aChange.ProbeSlot = stcTable->Locks().TryQuickProbe(ActiveTrans(), this);
  if (aChange.ProbeSlot >= 0) return 0;
  return stcLockRecord(stcSelfRefNr, false, zvrcFileLocked, aChange.ProbeTaken);
}

// A record or table lock wait ends by the request's deadline, which the cursor's own time-out set, and no later than
// the time-out its database has now (the one it was opened with, or a later set of the session's or database's
// time-out), as a content-lock wait of a database call does. The deadline is put back when the wait is over.
TzvServerTableCursor::TLockWaitBound::TLockWaitBound(TzvServerTableCursor* aCursor) {
  const TzvAbstractDatabase* database = aCursor->Database();
  const uint32_t limit = database != nullptr ? database->Timeout() : 0;
  if (limit == 0 || limit == UINT32_MAX) return;
  TzvRequestDeadline& rec = zvRequestDeadline();
  const int64_t bound = static_cast<int64_t>(zvGetTickCount64()) + limit;
  if (rec.Deadline == 0 || bound >= rec.Deadline) return;
  fRecord = &rec;
  fSaved = rec.Deadline;
  rec.Deadline = bound;
}

TzvServerTableCursor::TLockWaitBound::~TLockWaitBound() {
  if (fRecord != nullptr) fRecord->Deadline = fSaved;
}

TzvResult TzvServerTableCursor::stcLockRecord(TzvRefNr aRefNr, bool aConditional, TzvResult aConflictCode,
                                              bool& aGrantedNew) {
  aGrantedNew = false;
  std::optional<TLockWaitBound> bound;
  if (!aConditional) {
    // A lock free at once is granted without the wait's bound (it reads the clock); a conflict asks again, waiting.
    const TzvLockResult first = stcTable->Locks().GetRecordLock(ActiveTrans(), this, aRefNr, true, nullptr);
    if (!IsLockConflict(first)) {
      aGrantedNew = first == TzvLockResult::lrGrantedNew;
      return 0;
    }
    bound.emplace(this);
  }
  const TzvLockResult r =
      stcTable->Locks().GetRecordLock(ActiveTrans(), this, aRefNr, aConditional, sbcFailureReason());
  if (IsLockConflict(r)) return sbcSetLockFailureMessage(aConflictCode);
  aGrantedNew = r == TzvLockResult::lrGrantedNew;
  return 0;
}

void TzvServerTableCursor::stcReleaseLock(TzvRefNr aRefNr, bool aToTransaction) noexcept {
  try {
    stcTable->Locks().ReleaseRecordLock(this, aRefNr, aToTransaction ? ActiveTrans() : nullptr);
  } catch (...) {
  }
}

// While the cursor holds a record lock, no other cursor is granted a table lock and the cursor itself no read lock
// (TzvTableLockContainer::EvaluateWrite, EvaluateRead), and the lock ends only by a removal, which moves the
// container's removal stamp. So the record the kept read memo names is still locked by this cursor when the stamp
// read with the lock held (and the transaction) are unchanged.
inline bool TzvServerTableCursor::stcReadMemoHoldsLock(TzvRefNr aRefNr, uint64_t& aStamp) const {
  const TzvReadMemo& memo = stcReadMemo;
  if (!memo.Valid || memo.RefNr != aRefNr || memo.Trans == nullptr || memo.Trans != ActiveTrans() ||
      memo.LockRemovals != stcTable->Locks().RecordLockRemovals())
    return false;
  aStamp = memo.LockRemovals;
  return true;
}

// The rest of stcTakeReadMemo's and stcChangeHoldServes' checks, asked once for the change: the same index, the
// path's key as read, no write of the record storage since, and the level read in is the transaction's current one,
// unchanged. The held storage was taken by that same read: a hold only stays with the memo of its read (see
// stcChangeHold), so the memo's moment is the hold's.
inline void TzvServerTableCursor::stcProveReadMemo(TzvChange& aChange) const {
  const TzvReadMemo& memo = stcReadMemo;
  const TzvBaseRecordEngine* records = stcTable->RecordEngine();
  const TzvBaseIndexPath* path = stcIndexPath;
  const TzvBaseTransactionLevel* level = memo.Trans->btTransLevelsTail;
  if (records == nullptr || memo.Index != stcIndexEngine || !path->KeyValid || memo.Writes != records->WriteStamp() ||
      level == nullptr || level != memo.Level || level->tlStartLSN != memo.LevelLSN ||
      level->tlNestingCount != memo.LevelNesting || memo.Record.size() < records->RecordLength())
    return;
  const size_t keyLength = KeyEngine()->KeyLength();
  if (memo.Key.size() < keyLength || !SameBytes(memo.Key.data(), path->Key, keyLength)) return;
  aChange.ReadStands = true;
  aChange.HoldStands = stcChangeHold.Block.Block != nullptr && stcChangeHold.RefNr == memo.RefNr;
}

// Modify and delete lock the record under the cursor, waiting, before the content lock: the path must stand on a
// record; aHeldBefore tells whether the cursor held that lock already.
TzvResult TzvServerTableCursor::stcLockCurrentRecord(TzvChange& aChange, TzvResult aConflictCode, bool& aHeldBefore,
                                                     bool aMayGoUnlocked) {
  aHeldBefore = false;
  TzvResult result = stcIndexPath->CheckCurrentState();
  if (result != 0 || stcIndexPath->RefNr == 0) return result;
  const TzvRefNr refNr = stcIndexPath->RefNr;
  uint64_t stamp = 0;
  const bool memo = stcReadMemoHoldsLock(refNr, stamp);
  // Proved where no lock is asked for below (a request that may wait leaves the memo to be proved at the read).
  if (memo) stcProveReadMemo(aChange);
  // The read just before went without the lock (the cursor's part of the rule held then, and nothing ran since), and
  // still no one could meet it: nothing to take or give back.
  if (memo && stcReadMemo.LockUnseen && aMayGoUnlocked && stcContentOwnedAlone(stcReadMemo.Trans)) {
    aChange.LockRef = refNr;
    aChange.LockStamp = stamp;
    aChange.ReleaseLock = false;
    return 0;
  }
  if (memo && !stcReadMemo.LockUnseen) {
    // The locked read just before was granted this lock and no record lock was given up since: a request would
    // answer it as existing.
    aHeldBefore = true;
  } else {
    aChange.ReadStands = aChange.HoldStands = false;
    bool grantedNew = false;
    result = stcLockRecord(refNr, false, aConflictCode, grantedNew);
    if (result != 0) return result;
    stamp = stcTable->Locks().RecordLockRemovals();
    aHeldBefore = !grantedNew;
  }
  aChange.LockRef = refNr;
  aChange.LockStamp = stamp;
  aChange.ReleaseLock = !aHeldBefore;
  return 0;
}

// A lock the change still holds (the same record, and no record lock removed since it was held: only a removal ends
// one) would be granted as existing: it is not asked for again.
TzvResult TzvServerTableCursor::stcKeepRecordLock(const TzvChange& aChange, TzvRefNr aRefNr) {
  if (aChange.LockRef != 0 && aRefNr == aChange.LockRef &&
      aChange.LockStamp == stcTable->Locks().RecordLockRemovals())
    return 0;
  bool grantedNew = false;
  return stcLockRecord(aRefNr, true, zvrcRecordLockFailed, grantedNew);
}

// Whether the record the path stands on can be confirmed from the record itself, without revalidating the path in
// its leaf: the path stands on an entry of one of the table's own indices (kept with every change of the records,
// so that a live record always has exactly the entries of its keys), knows its key and RefNr, and the key lies in
// the range (a path moved by the range answers as the revalidation does). Then, under the content lock, the record
// RefNr being live with that same key proves the entry is still there in this transaction's view (snapshot and own
// copies alike); where the entry sits in its leaf does not matter to a change, and the index engine revalidates the
// path itself before it moves an entry with it.
bool TzvServerTableCursor::stcRecordConfirmsPath(const TzvChange& aChange) {
  const TzvBaseIndexPath* path = stcIndexPath;
  if (stcIndexEngine == nullptr || KeyEngine() == nullptr || IsCache() || path->Deleted || !path->KeyValid ||
      path->Position != TzvIndexPathPosition::ippOnKey || path->RefNr == 0 || path->RefNr != aChange.LockRef)
    return false;
  TzvBaseIndicesEngine* indices = stcTable->IndicesEngine();
  const int32_t number = stcIndexEngine->IndexNumber();
  if (indices == nullptr || number < 0 || number >= indices->IndexCount() ||
      indices->biseGetIndex(number) != stcIndexEngine)
    return false;
  return stcCompareKeyToRange(path->Key) == 0;
}

// Reads the record of the path into aInto when it is live and still has the path's key (see stcRecordConfirmsPath);
// False leaves aInto as it was and the path to the full revalidation.
bool TzvServerTableCursor::stcReadConfirmedRecord(PzvRecordBuffer aInto, bool aWantsKey, bool aMemoStands) {
  TzvBaseKeyEngine* keys = KeyEngine();
  // The record the locked read just found, where nothing can have changed it since: the path's key was built from
  // it then.
  bool taken = false;
  if (aMemoStands) {
    TzvReadMemo& memo = stcReadMemo;
    memo.Valid = false;
    std::memcpy(aInto, memo.Record.data(), stcTable->RecordEngine()->RecordLength());
    taken = true;
  } else {
    taken = stcTakeReadMemo(aInto);
  }
  if (taken) {
    if (!aWantsKey) return true;
    if (stcConfirmKey == nullptr) stcConfirmKey = keys->AllocKey();
    keys->CopyKey(stcIndexPath->Key, stcConfirmKey);
    return true;
  }
  const TzvRefNr refNr = stcIndexPath->RefNr;
  const size_t length = static_cast<size_t>(stcTable->FieldsDescriptor()->RecordLength());
  if (stcConfirmRecord.size() < length + 4) stcConfirmRecord.resize(length + 4);
  PzvRecordBuffer record = stcConfirmRecord.data();
  try {
    stcTable->RecordEngine()->ReadRecord(ActiveTrans(), refNr, record);
  } catch (const EzvBaseException&) {
    // Gone or out of reach: the revalidation decides what the path shows now.
    return false;
  }
  if (stcConfirmKey == nullptr) stcConfirmKey = keys->AllocKey();
  // Built with the index's filters: a record the index's filter now leaves out has no entry, whatever its key.
  if (keys->BuildKey(record, stcConfirmKey, refNr, false) != 0 ||
      keys->CompareKey(stcConfirmKey, stcIndexPath->Key) != 0)
    return false;
  std::memcpy(aInto, record, length);
  return true;
}

void TzvServerTableCursor::stcKeepReadMemo(PzvRecordBuffer aRecord) {
  TzvReadMemo& memo = stcReadMemo;
  memo.Valid = false;
  TzvBaseRecordEngine* records = stcTable->RecordEngine();
  TzvBaseTransaction* trans = ActiveTrans();
  if (records == nullptr || !records->KeepsWriteStamp() || trans == nullptr || trans->btTransLevelsTail == nullptr)
    return;
  const size_t length = records->RecordLength();
  if (memo.Record.size() < length) memo.Record.resize(length);
  std::memcpy(memo.Record.data(), aRecord, length);
  const size_t keyLength = KeyEngine()->KeyLength();
  if (memo.Key.size() < keyLength) memo.Key.resize(keyLength);
  std::memcpy(memo.Key.data(), stcIndexPath->Key, keyLength);
  memo.Index = stcIndexEngine;
  memo.RefNr = stcIndexPath->RefNr;
  memo.Trans = trans;
  memo.Level = trans->btTransLevelsTail;
  memo.LevelLSN = memo.Level->tlStartLSN;
  memo.LevelNesting = memo.Level->tlNestingCount;
  memo.Writes = records->WriteStamp();
  memo.LockRemovals = stcTable->Locks().RecordLockRemovals();
  memo.Valid = true;
}

bool TzvServerTableCursor::stcTakeReadMemo(PzvRecordBuffer aRecord) {
  TzvReadMemo& memo = stcReadMemo;
  if (!memo.Valid) return false;
  memo.Valid = false;
  TzvBaseRecordEngine* records = stcTable->RecordEngine();
  TzvBaseTransaction* trans = ActiveTrans();
  const TzvBaseIndexPath* path = stcIndexPath;
  const size_t keyLength = KeyEngine()->KeyLength();
  if (records == nullptr || memo.Trans != trans || memo.RefNr != path->RefNr || memo.Index != stcIndexEngine ||
      !path->KeyValid || memo.Writes != records->WriteStamp() ||
      memo.LockRemovals != stcTable->Locks().RecordLockRemovals() || memo.Record.size() < records->RecordLength() ||
      memo.Key.size() < keyLength || std::memcmp(memo.Key.data(), path->Key, keyLength) != 0)
    return false;
  // The level the record was read in must still be open: the current one or one below it (the change may have
  // opened its own). A level rolled back since may have taken back a change the copy shows.
  const TzvBaseTransactionLevel* level = trans->btTransLevelsTail;
  for (int32_t depth = 0; level != nullptr && level != memo.Level && depth < 4; ++depth)
    level = level->tlPrev;
  if (level == nullptr || level != memo.Level || level->tlStartLSN != memo.LevelLSN ||
      level->tlNestingCount != memo.LevelNesting)
    return false;
  std::memcpy(aRecord, memo.Record.data(), records->RecordLength());
  return true;
}

// Under the content lock: the position revalidated must still be the record locked before (or is locked now), its
// key must pass the key filter, and the record is read into aInto. A record that confirms the path by its own key
// spares the revalidation in the leaf (the change validates the path once, where it moves the entry).
TzvResult TzvServerTableCursor::stcReadRecordToChange(TzvChange& aChange, TzvResult aConflictCode,
                                                      PzvRecordBuffer aInto, TzvRefNr& aRefNr) {
  aChange.KeyConfirmed = false;
  if (stcRecordConfirmsPath(aChange) && stcReadConfirmedRecord(aInto, aChange.WantsConfirmKey, aChange.ReadStands)) {
    aChange.KeyConfirmed = true;
    aRefNr = stcIndexPath->RefNr;
    if (sbcKeyFilter != nullptr && sbcKeyFilter->GetActive() && !sbcKeyFilter->MatchesBuffer(stcIndexPath->Key))
      return zvrcNoCurrentRecord;
    return 0;
  }
  TzvResult result = stcValidatePosition();
  if (result != 0) return result;
  aRefNr = stcIndexPath->RefNr;
  if (aChange.LockRef != 0) {
    if (aRefNr != aChange.LockRef) return zvrcNoCurrentRecord;
  } else {
    if (aRefNr == 0) return zvrcNoCurrentRecord;
    bool grantedNew = false;
    result = stcLockRecord(aRefNr, false, aConflictCode, grantedNew);
    if (result != 0) return result;
    aChange.LockRef = aRefNr;
    aChange.LockStamp = stcTable->Locks().RecordLockRemovals();
    aChange.ReleaseLock = grantedNew;
  }
  if (sbcKeyFilter != nullptr && sbcKeyFilter->GetActive() && stcIndexEngine != nullptr &&
      !sbcKeyFilter->MatchesBuffer(stcIndexPath->Key))
    return zvrcNoCurrentRecord;
  stcTable->RecordEngine()->ReadRecord(ActiveTrans(), aRefNr, aInto);
  return 0;
}

TzvResult TzvServerTableCursor::stcCheckRecordRange(PzvRecordBuffer aRecord, int32_t& aOutside) {
  aOutside = 0;
  TzvBaseKeyEngine* keys = KeyEngine();
  if (keys == nullptr) return 0;
  const TzvResult built = keys->BuildKey(aRecord, stcKeyBuffer, 0, false);
  if (built == 0) aOutside = stcCompareKeyToRange(stcKeyBuffer);
  return built;
}

bool TzvServerTableCursor::stcMatchesKeyFilter(PzvRecordBuffer aRecord) {
  TzvBaseKeyEngine* keys = KeyEngine();
  if (keys == nullptr || sbcKeyFilter == nullptr || !sbcKeyFilter->GetActive()) return true;
  return keys->BuildKey(aRecord, stcKeyBuffer, 0, false) == 0 && sbcKeyFilter->MatchesBuffer(stcKeyBuffer);
}

bool TzvServerTableCursor::stcMatchesFilter(PzvRecordBuffer aRecord) {
  return sbcFilter == nullptr || !sbcFilter->GetActive() || sbcFilter->MatchesBuffer(aRecord);
}

bool TzvServerTableCursor::stcMatchesFilterStored(PzvRecordBuffer aRecord) {
  if (sbcFilter == nullptr || !sbcFilter->GetActive()) return true;
  // The filter sees the stored values, not changes pending in the BLOB handler; a raising filter ends that too.
  sbcBeginReadOrgOverride();
  struct TEnd {
    TzvServerTableCursor* Cursor;
    ~TEnd() { Cursor->sbcEndReadOrgOverride(); }
  } end{this};
  return stcMatchesFilter(aRecord);
}

// Whether the path, after its record changed to aRecord, still shows it: a path on a key must lie inside the range
// and pass the filter (on aRecord) and the key filter (on its key).
bool TzvServerTableCursor::stcPathInView(PzvRecordBuffer aRecord) {
  if (!stcIndexPath->IsOnKey()) return true;
  if (stcIndexEngine != nullptr && stcCompareKeyToRange(stcIndexPath->Key) != 0) return false;
  if (!stcMatchesFilter(aRecord)) return false;
  return sbcKeyFilter == nullptr || !sbcKeyFilter->GetActive() || stcIndexEngine == nullptr ||
         sbcKeyFilter->MatchesBuffer(stcIndexPath->Key);
}

// The record must stay in the cursor's view (modify without releasing its lock): 10258 otherwise.
TzvResult TzvServerTableCursor::stcViewCheck(PzvRecordBuffer aRecord) {
  int32_t outside = 0;
  // Without a range the key counts only when building it may filter the record out: a key every record gets is not
  // built here.
  TzvBaseIndicesEngine* indices = stcTable->IndicesEngine();
  const bool needKey = stcRangeStart.riValid || stcRangeEnd.riValid ||
                       !(indices != nullptr ? indices->IndexKeyNeverFiltered(stcIndexEngine)
                                            : TzvBaseIndicesEngine::KeyNeverFiltered(KeyEngine()));
  const TzvResult built = needKey ? stcCheckRecordRange(aRecord, outside) : 0;
  // The code's own text: a reason an earlier call left in the thread's message slot does not belong to this one.
  if (built == 1 || outside != 0 || !stcMatchesFilter(aRecord) || !stcMatchesKeyFilter(aRecord))
    return zvSetMessage(zvrcRecordLockFailed, TzvString());
  return built;
}

// ---- graveyard -----------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::stcRecordBury(TzvRefNr aRefNr) {
  if (stcGraveyardLSNIndex.Path == nullptr || stcGraveyardRefNrIndex.Path == nullptr) return 0;
  TzvLSN lsn = 1;
  GetNextLSN(lsn);
  TzvBaseTransaction* trans = ActiveTrans();
  if (!stcGraveyardLSNIndex.Engine->InsertKey(trans, &lsn, aRefNr, 0, stcGraveyardLSNIndex.Path) ||
      !stcGraveyardRefNrIndex.Engine->InsertKey(trans, &aRefNr, lsn, 0, stcGraveyardRefNrIndex.Path))
    return zvSetMessage(zvrcTransactionCorrupt,
                        u"The graveyard is corrupted. Could not add deleted RefNr and LSN to graveyard.");
  return 0;
}

TzvResult TzvServerTableCursor::stcRecordResurrect(TzvRefNr aRefNr) {
  if (stcGraveyardLSNIndex.Path == nullptr || stcGraveyardRefNrIndex.Path == nullptr) return 0;
  TzvBaseTransaction* trans = ActiveTrans();
  if (!stcGraveyardRefNrIndex.Engine->FindKey(trans, &aRefNr, 0, 0, 0, stcGraveyardRefNrIndex.Path,
                                             TzvSearchKeyAction::skaAnyEqual, nullptr))
    return 0;
  const TzvLSN lsn = stcGraveyardRefNrIndex.Path->RefNr;
  if (!stcGraveyardRefNrIndex.Engine->DeleteKey(trans, &aRefNr, lsn, 0, stcGraveyardRefNrIndex.Path) ||
      !stcGraveyardLSNIndex.Engine->FindKey(trans, &lsn, 0, 0, aRefNr, stcGraveyardLSNIndex.Path,
                                           TzvSearchKeyAction::skaAnyEqual, nullptr) ||
      !stcGraveyardLSNIndex.Engine->DeleteKey(trans, &lsn, aRefNr, 0, stcGraveyardLSNIndex.Path))
    return zvSetMessage(zvrcTransactionCorrupt,
                        u"The graveyard is corrupted. Could not remove previously deleted RefNr and LSN from graveyard.");
  return 0;
}

// ---- record locks and auto-increment -------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcRecordIsLocked(TzvLockType, TzvLockPresent& aLockPresent) {
  aLockPresent = TzvLockPresent::lpNotAtAll;
  const TzvResult state = stcIndexPath->CheckCurrentState();
  if (state != 0) return state;
  aLockPresent = stcTable->Locks().IsRecordLocked(this, stcIndexPath->RefNr);
  return 0;
}

TzvResult TzvServerTableCursor::sbcRecordLockRelease(bool aAllLocks, bool aCancelBlobs) {
  const bool cancel = aCancelBlobs && acCapabilities.Contains(TzvAbstractCursorCapability::accCancelBlobs);
  if (aAllLocks) {
    stcTable->Locks().ClearRecordLocks(this);
    return cancel ? sbcBlobsCancel(0) : 0;
  }
  const TzvResult state = stcIndexPath->CheckCurrentState();
  if (state != 0) return state;
  stcTable->Locks().ReleaseRecordLock(this, stcIndexPath->RefNr, nullptr);
  if (!cancel) return 0;
  const TzvRefNr ref =
      IsCache() && stcIndexPath->CacheRefNr != 0 ? stcIndexPath->CacheRefNr : stcIndexPath->RefNr;
  return ref == 0 ? 0 : sbcBlobsCancel(ref);
}

uint32_t TzvServerTableCursor::sbcAutoIncGet() {
  TzvBaseAutoIncEngine* engine = stcTable->AutoIncEngine();
  return engine == nullptr ? 0 : engine->ReadAutoIncValue(ActiveTrans());
}

TzvResult TzvServerTableCursor::sbcAutoIncSet(uint32_t aValue) {
  TzvBaseAutoIncEngine* engine = stcTable->AutoIncEngine();
  if (engine == nullptr)
    return zvSetMessage(zvrcCapabilityNotSupported, u"AutoIncSet is only supported for tables with autoinc engines");
  return stcWriteFrame([&]() -> TzvResult {
    engine->SetAutoIncValue(ActiveTrans(), aValue);
    return 0;
  });
}

void TzvServerTableCursor::sbcAutoIncSetDirect(uint32_t aValue) {
  if (TzvBaseAutoIncEngine* engine = stcTable->AutoIncEngine()) engine->SetAutoIncValue(ActiveTrans(), aValue);
}

// ---- insert --------------------------------------------------------------------------------------------------------

namespace {

// Everything an insert needs to undo: the record it found (insert-or-modify) or added, the auto-increment value it
// took and how far it got.
struct TInsert {
  bool Found = false;
  TzvRefNr RefNr = 0;
  PzvRecordBuffer Stored = nullptr;
  bool AutoIncAssigned = false;
  uint32_t PreviousAutoInc = 0;
  int32_t AutoIncField = -1;
  bool InStore = false;
  bool KeysChanged = false;
  // The indices engine was changing the keys when the failure came (an exception out of it, not a refusal).
  bool KeysPending = false;
  TzvBaseIndexPath* Saved = nullptr;
  // The spare path the keys of a new record are placed on in place of the cursor's own, until the keys are in
  // (stcTakePlacingPath): the cursor's path stays as it was meanwhile, so a failure there has nothing to restore.
  TzvBaseIndexPath* Placing = nullptr;
};

} // namespace

TzvResult TzvServerTableCursor::sbcRecordInsert(TzvLockType aLockType, TzvInsertOptions aInsertOptions,
                                                PzvRecordBuffer aData, int64_t* aAutoInc) {
  if (aAutoInc != nullptr) *aAutoInc = -1;
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  TzvChange change;
  const TzvProbeSlotGuard slotGuard{this, change};
  result = stcTakeProbe(change);
  if (result != 0) return result;
  result = stcBeginChange(change, true);
  if (result == 0) result = stcInsertSteps(change, aLockType, aInsertOptions, aData, aAutoInc);
  return stcEndChange(change, result);
}

TzvResult TzvServerTableCursor::stcInsertSteps(TzvChange& aChange, TzvLockType aLockType, TzvInsertOptions aOptions,
                                               PzvRecordBuffer aData, int64_t* aAutoInc) {
  TzvBaseTransaction* trans = ActiveTrans();
  TzvFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  TInsert s;
  std::vector<uint8_t> storedCopy;
  TzvResult result = 0;
  try {
    // Defaults.
    if (aOptions.Contains(TzvInsertOption::ioSetDefault) && sbcDefaultValueHandler != nullptr)
      sbcDefaultValueHandler->SetDefaultValuesInsert(aData);

    // Insert-or-modify on a unique current index: find the record with the same key.
    TzvBaseKeyEngine* keys = KeyEngine();
    if (aOptions.Contains(TzvInsertOption::ioModifyIfFound) && keys != nullptr &&
        (!stcIndexEngine->Dups() || stcIndexEngine->DupsNullOnly()) &&
        keys->BuildKey(aData, stcKeyBuffer, 0, true) == 0 &&
        !(stcIndexEngine->DupsNullOnly() && keys->KeyContainsNulls(stcKeyBuffer))) {
      s.Saved = stcTakeChangePath();
      if (stcIndexEngine->FindKey(trans, stcKeyBuffer, 0, 0, 0, stcIndexPath, TzvSearchKeyAction::skaAnyEqual,
                                  nullptr)) {
        s.Found = true;
        aOptions.Exclude(TzvInsertOption::ioSetAutoInc);
        s.RefNr = stcIndexPath->RefNr;
        bool grantedNew = false;
        result = stcLockRecord(s.RefNr, false, zvrcRecordLockFailed, grantedNew);
        if (result != 0) throw EzvBaseException(result);
        aChange.LockRef = s.RefNr;
        aChange.ReleaseLock = grantedNew;
        if (sbcKeyFilter != nullptr && sbcKeyFilter->GetActive() && !sbcKeyFilter->MatchesBuffer(stcIndexPath->Key))
          throw EzvBaseException(zvrcNoCurrentRecord);
        if (aData == sbcRecordBuffer) {
          storedCopy.resize(static_cast<size_t>(fields->RecordLength()) + 4);
          s.Stored = storedCopy.data();
        } else {
          s.Stored = sbcRecordBuffer;
        }
        stcTable->RecordEngine()->ReadRecord(trans, s.RefNr, s.Stored);
        const bool passes = stcMatchesFilterStored(s.Stored);
        if (!passes) throw EzvBaseException(zvrcNoCurrentRecord);
        if (IsCache()) {
          TzvRecordCacheInfo storedInfo, newInfo;
          if (ExtractCacheInfo(s.Stored, storedInfo) == 0 && ExtractCacheInfo(aData, newInfo) == 0 &&
              rciIsSame(storedInfo, newInfo)) {
            stcKeepChangePath(s.Saved);
            return 0;
          }
        }
        result = stcTable->sbtCheckRefNrField(s.Stored, aData, true, s.RefNr);
        if (result == 0) result = stcTable->sbtCheckRecRevField(s.Stored, aData, true);
        if (result == 0) result = stcTable->sbtCheckLSNFields(this, s.Stored, true, aData);
        if (result != 0) throw EzvBaseException(result);
      }
    }

    // Auto-increment: the next value for a NULL or 0 field.
    TzvBaseAutoIncEngine* autoInc = stcTable->AutoIncEngine();
    if (!IsCache() && autoInc != nullptr && aOptions.Contains(TzvInsertOption::ioSetAutoInc) && acSFI != nullptr) {
      s.AutoIncField = acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftAutoInc)];
      if (s.AutoIncField >= 0) {
        bool isNull = false;
        uint32_t current = 0;
        fields->GetRecordField(s.AutoIncField, aData, isNull, &current);
        if (isNull || current == 0) {
          const uint32_t value = autoInc->NextAutoIncValue(trans, &s.PreviousAutoInc);
          s.AutoIncAssigned = true;
          fields->SetRecordField(s.AutoIncField, aData, &value);
          if (aAutoInc != nullptr) *aAutoInc = value;
        }
      }
    }

    // Before-notification and the BLOB handler.
    TzvRefNr noRefNr = 0;
    if (s.Found)
      result = !stcNotified(TzvEngineAction::eaRecordModify)
                   ? 0
                   : NotifyExtenders(TzvEngineAction::eaRecordModify, true,
                                     {static_cast<void*>(aData), static_cast<void*>(s.Stored), false,
                                      static_cast<void*>(&s.RefNr)});
    else
      result = !stcNotified(TzvEngineAction::eaRecordInsert)
                   ? 0
                   : NotifyExtenders(
                         TzvEngineAction::eaRecordInsert, true,
                         {static_cast<int64_t>(aLockType), static_cast<void*>(aData), static_cast<void*>(&noRefNr)});
    if (result != 0) throw EzvBaseException(result);
    TzvRecID recID{s.RefNr, 0};
    if (s.Found && acSFI != nullptr) {
      const int32_t insertLSN = acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftInsertLSN)];
      bool isNull = false;
      if (insertLSN >= 0) fields->GetRecordField(insertLSN, s.Stored, isNull, &recID.ridInsertLSN);
    }
    if (TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this); blobs != nullptr) {
      result = s.Found ? blobs->BeforeModify(trans, recID, s.Stored, aData) : blobs->BeforeInsert(trans, aData);
      if (result != 0) throw EzvBaseException(result);
    }

    // A new record's special fields.
    if (!s.Found) {
      stcTable->sbtInitRefNrField(aData);
      stcTable->sbtInitRecRevField(aData);
      stcTable->sbtInitLSNFields(this, aData);
    }

    // Validation; a CHECK reads the BLOBs of both sides of the change, as the full-text index does (required fields
    // alone read no BLOB).
    if (aOptions.Contains(TzvInsertOption::ioValidate) && sbcValidationsHandler != nullptr) {
      if (sbcValidationsHandler->OnlyRequiredFields()) {
        sbcValidationsHandler->ValidateRecord(s.Found ? s.Stored : nullptr, aData);
      } else {
        const TzvWriteBlobWindow<TzvFulltextBlobScope> window(stcFulltextBlobs,
                                                             {s.Found ? s.Stored : nullptr, aData, s.RefNr, true});
        sbcValidationsHandler->ValidateRecord(s.Found ? s.Stored : nullptr, aData);
      }
    }

    // A record the cursor is to lock must be one it can see.
    if (aLockType != TzvLockType::zvltNoLock) {
      int32_t outside = 0;
      const TzvResult built = stcCheckRecordRange(aData, outside);
      if (built == 1) throw EzvBaseException(LockFailedBecause(
                          u" Record does not match filter on conditional index. Record not inserted"));
      if (built != 0) throw EzvBaseException(built);
      if (outside != 0)
        throw EzvBaseException(LockFailedBecause(u" Record outside current range. Record not inserted"));
      if (!stcMatchesFilter(aData))
        throw EzvBaseException(LockFailedBecause(u" Record does not match active filter. Record not inserted"));
      if (!stcMatchesKeyFilter(aData))
        throw EzvBaseException(LockFailedBecause(u" Record does not match active key filter. Record not inserted"));
    }

    // Store, keys, full text, graveyard. A failure here is undone step by step without an own level.
    if (s.Saved == nullptr) {
      if (!s.Found) s.Placing = stcTakePlacingPath();
      if (s.Placing == nullptr) s.Saved = stcTakeChangePath();
    }
    if (s.Found)
      stcTable->RecordEngine()->UpdateRecord(trans, s.RefNr, aData, s.Stored);
    else
      stcTable->RecordEngine()->AddRecord(trans, s.RefNr, aData);
    s.InStore = true;
    if (TzvBaseIndicesEngine* indices = stcTable->IndicesEngine()) {
      // A refusal (a result) comes back with the keys undone by the indices engine; an exception may leave some of
      // the keys in place.
      s.KeysPending = true;
      result = s.Found ? indices->UpdateKeys(trans, s.RefNr, s.Stored, s.RefNr, aData, stcIndexPath)
                       : indices->InsertKeys(trans, s.RefNr, aData, s.Placing != nullptr ? s.Placing : stcIndexPath);
      s.KeysPending = false;
      if (result != 0) throw EzvBaseException(result);
    } else {
      stcIndexPath->SetToRecord(aData, s.RefNr);
    }
    if (s.Placing != nullptr) stcTakePlacedPath(s.Placing, s.Saved, s.RefNr);
    s.KeysChanged = true;
    if (stcFulltextEngine != nullptr) {
      result = stcFulltextUpdateIndex(trans, s.Found ? s.Stored : nullptr, s.RefNr, aData, s.RefNr);
      if (result != 0) throw EzvBaseException(result);
    }
    if (!s.Found) {
      result = stcRecordResurrect(s.RefNr);
      if (result != 0) throw EzvBaseException(result);
    }

    // The record and its keys are in place: what fails now cannot be undone step by step.
    if (s.Found && !stcPathInView(aData)) {
      stcIndexPath->Assign(s.Saved);
      stcIndexPath->SetToDeleted();
    }
    if (aLockType != TzvLockType::zvltNoLock) {
      bool lockNew = false;
      const TzvResult locked = stcIndexPath->IsOnKey()
                                   ? stcLockRecord(s.RefNr, true, zvrcRecordLockFailed, lockNew)
                                   : zvrcRecordLockFailed;
      if (locked != 0) {
        sbcTransContext->sctTransactionMarkCorrupted();
        stcKeepChangePath(s.Saved);
        return locked;
      }
    }
    if (s.Found) {
      result = !stcNotified(TzvEngineAction::eaRecordModify)
                   ? 0
                   : NotifyExtenders(TzvEngineAction::eaRecordModify, false,
                                     {static_cast<void*>(aData), static_cast<void*>(s.Stored), false,
                                      static_cast<void*>(&s.RefNr)});
      if (TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this); result == 0 && blobs != nullptr)
        result = blobs->AfterModify(trans, recID, s.Stored, aData);
    } else {
      result = !stcNotified(TzvEngineAction::eaRecordInsert)
                   ? 0
                   : NotifyExtenders(
                         TzvEngineAction::eaRecordInsert, false,
                         {static_cast<int64_t>(aLockType), static_cast<void*>(aData), static_cast<void*>(&s.RefNr)});
      if (result == 0 && stcIndexEngine != nullptr && stcIndexPath->IsOnKey()) {
        const int32_t side = stcCompareKeyToRange(stcIndexPath->Key);
        if (side < 0) stcIndexPath->SetToBof();
        if (side > 0) stcIndexPath->SetToEof();
      }
    }
    if (result != 0) sbcTransContext->sctTransactionMarkCorrupted();
    stcKeepChangePath(s.Saved);
    return result;
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }

  // Failure. Without an own level the change undoes its store itself; keys the indices engine already put in place
  // (a later full-text or graveyard failure) cannot be taken back here, so the transaction may not commit.
  if (!aChange.OwnLevel) {
    try {
      if (s.KeysChanged || s.KeysPending) sbcTransContext->sctTransactionMarkCorrupted();
      if (s.InStore) {
        if (s.Found) {
          stcTable->RecordEngine()->UpdateRecord(trans, s.RefNr, s.Stored, aData);
        } else {
          stcTable->RecordEngine()->DeleteRecord(trans, s.RefNr);
          if (s.AutoIncAssigned) sbcAutoIncSetDirect(s.PreviousAutoInc);
        }
      }
    } catch (...) {
      sbcTransContext->sctTransactionMarkCorrupted();
    }
  }
  // Keys placed on the spare path only (s.Placing): the cursor's path is the one from before the insert.
  stcKeepChangePath(s.Placing);
  if (s.Saved != nullptr) {
    stcIndexPath->Assign(s.Saved);
    stcKeepChangePath(s.Saved);
  }
  if (s.AutoIncAssigned) fields->SetRecordFieldNull(s.AutoIncField, aData, true);
  if (aAutoInc != nullptr) *aAutoInc = -1;
  return result;
}

// ---- the saved path of a change ------------------------------------------------------------------------------------

TzvBaseIndexPath* TzvServerTableCursor::stcTakeChangePath() {
  // Taken out of the cursor while in use, so that a change nested in this one makes a copy of its own.
  TzvBaseIndexPath* path = std::exchange(stcChangePath, nullptr);
  if (path != nullptr && path->IndexEngine() == stcIndexPath->IndexEngine()) {
    path->Assign(stcIndexPath);
    return path;
  }
  zvFreeAndNil(path);
  return stcIndexPath->Duplicate();
}

TzvBaseIndexPath* TzvServerTableCursor::stcTakePlacingPath() {
  // Only where the cursor's index places the path on the entry its insert wrote, with every field of the position
  // (TzvStaticKeyBstarTreeIndexEngine::InsertKey): the spare then takes the place of a copy of the cursor's path.
  // Paths of that class are made by that engine alone, one class for all of its paths: the spare's class tells the
  // engine of both. A cache table's sequential index places the cache RefNr too, which the swap below would undo.
  TzvBaseIndexPath* path = stcChangePath;
  if (path == nullptr || path->IndexEngine() != stcIndexPath->IndexEngine() ||
      typeid(*path) != typeid(TzvStaticKeyBstarTreeIndexPath) || IsCache() || stcTable->IndicesEngine() == nullptr)
    return nullptr;
  stcChangePath = nullptr;
  // Off any entry: the insert of the cursor's index puts it on the new one, a key that index leaves out does not.
  path->Position = TzvIndexPathPosition::ippUnknown;
  path->RefNr = 0;
  return path;
}

void TzvServerTableCursor::stcTakePlacedPath(TzvBaseIndexPath*& aPlacing, TzvBaseIndexPath*& aSaved,
                                             TzvRefNr aRefNr) {
  TzvBaseIndexPath* placed = std::exchange(aPlacing, nullptr);
  if (placed->Position != TzvIndexPathPosition::ippOnKey || placed->RefNr != aRefNr || placed->Deleted) {
    // The cursor's index took no entry of the record (a key it leaves out): the cursor's path stays, with a copy
    // saved as stcTakeChangePath saves it.
    placed->Assign(stcIndexPath);
    aSaved = placed;
    return;
  }
  // The insert placed the spare on the new entry as it would have placed the cursor's path: the two change places,
  // and the cursor's path from before is the saved one. The rest of the position (not the search hints, which every
  // path checks against the index before it trusts them) comes along.
  placed->CacheRefNr = stcIndexPath->CacheRefNr;
  aSaved = std::exchange(stcIndexPath, placed);
}

void TzvServerTableCursor::stcKeepChangePath(TzvBaseIndexPath*& aPath) {
  if (aPath == nullptr) return;
  if (stcChangePath == nullptr)
    stcChangePath = std::exchange(aPath, nullptr);
  else
    zvFreeAndNil(aPath);
}

// ---- modify --------------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcRecordModify(PzvRecordBuffer aData, bool aReleaseLock,
                                                const TzvRecordDiff* aDataDiff) {
  // The storage a read for this modify left held: used by the modify or let go, on every way out of this call.
  const TDropChangeHold dropHold{stcChangeHold};
  if (sbcIsWriteOnly) return sbcWriteOnlyResult != 0 ? sbcWriteOnlyAnswer() : zvrcNoCurrentRecord;
  if (aDataDiff != nullptr && !acStates.Contains(TzvAbstractCursorState::acsIsCacheable))
    return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  if (aDataDiff == nullptr) {
    if (sbcDefaultValueHandler != nullptr) sbcDefaultValueHandler->SetDefaultValuesModify(aData);
    if (!aReleaseLock) {
      result = stcViewCheck(aData);
      if (result != 0) return result;
    }
  }
  TzvChange change;
  change.WantsConfirmKey = false;
  bool heldBefore = false;
  result = stcLockCurrentRecord(change, zvrcRecordLockFailed, heldBefore, aReleaseLock);
  if (result != 0) return result;
  result = stcBeginChangeInline(change, true);
  // A level of the change's own: the held image is the level's below, and the modify takes the block anew.
  if (change.OwnLevel) stcChangeHold.Block.Release();
  if (result == 0) result = stcModifySteps(change, aData, aReleaseLock, aDataDiff);
  // A lock the cursor held before the call is kept, unless a successful modify was asked to release it.
  if (result == 0 && aReleaseLock && heldBefore) change.ReleaseLock = true;
  return stcEndChange(change, result);
}

TzvResult TzvServerTableCursor::stcModifySteps(TzvChange& aChange, PzvRecordBuffer aData, bool aReleaseLock,
                                               const TzvRecordDiff* aDataDiff) {
  TzvBaseTransaction* trans = ActiveTrans();
  TzvFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  // Asked only where a copy is made (out of line: not for every modify).
  const auto recordLength = [fields] { return static_cast<size_t>(fields->RecordLength()); };
  std::vector<uint8_t> storedCopy;
  PzvRecordBuffer stored = sbcRecordBuffer;
  if (aData == sbcRecordBuffer) {
    storedCopy.resize(recordLength() + 4);
    stored = storedCopy.data();
  }
  TzvRefNr refNr = 0;
  // keysPending: the indices engine is moving the keys; an exception out of it (not a refusal, which it takes back
  // itself) may leave some of them moved.
  bool inStore = false, keysPending = false, keysChanged = false;
  // stored holds the record as the read below gives it, handed to no one who could write into it since.
  bool storedAsRead = true;
  TzvBaseIndexPath* saved = nullptr;
  TzvResult result = 0;
  try {
    result = stcReadRecordToChange(aChange, zvrcRecordLockFailed, stored, refNr);
    if (result != 0) return result;
    // A filter is code run between the proof of the hold and its use.
    if (sbcFilter != nullptr) aChange.HoldStands = false;
    const bool passes = stcMatchesFilterStored(stored);
    if (!passes) return zvrcNoCurrentRecord;

    if (aDataDiff != nullptr) {
      storedAsRead = false;
      PzvDiffCompressorInfo dci = nullptr;
      fields->GetDiffCompressionInfo(dci);
      struct TFreeDci {
        PzvDiffCompressorInfo& Info;
        ~TFreeDci() { dciFree(Info); }
      } freeDci{dci};
      if (zvCheckRecordDiff(dci, aDataDiff->rdDiff, aDataDiff->rdDiffSize) != 0)
        return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
      dciDecompress(dci, stored, aDataDiff->rdDiff, aDataDiff->rdDiffSize, aData);
      // The BLOB batch sent with the difference (processed before, its reply holding the resulting numbers) goes
      // into the new record first.
      if (const TzvRecordDiffBlobBatch& batch = aDataDiff->rdBlobBatch; batch.rdbbRequest != nullptr) {
        if (batch.rdbbReply == nullptr)
          return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
        result = BlobBatchApply(aData, *batch.rdbbRequest, *batch.rdbbReply);
        if (result != 0) return result;
      }
      if (aDataDiff->rdFull != nullptr) std::memcpy(aData, aDataDiff->rdFull, recordLength());
      if (sbcDefaultValueHandler != nullptr) sbcDefaultValueHandler->SetDefaultValuesModify(aData);
      if (!aReleaseLock) {
        result = stcViewCheck(aData);
        if (result != 0) return result;
      }
    }

    if (stcTable->sbtHasChangeCheckedFields()) {
      storedAsRead = false;
      result = stcTable->sbtCheckRefNrField(stored, aData, false, refNr);
      if (result == 0) result = stcTable->sbtCheckRecRevField(stored, aData, false);
      if (result == 0) result = stcTable->sbtCheckLSNFields(this, stored, false, aData);
      if (result != 0) return result;
    }

    if (stcNotified(TzvEngineAction::eaRecordModify)) {
      storedAsRead = false;
      result = NotifyExtenders(TzvEngineAction::eaRecordModify, true,
                               {static_cast<void*>(aData), static_cast<void*>(stored), aReleaseLock,
                                static_cast<void*>(&refNr)});
      if (result != 0) return result;
    }
    TzvRecID recID{refNr, 0};
    if (acSFI != nullptr) {
      const int32_t insertLSN = acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftInsertLSN)];
      bool isNull = false;
      if (insertLSN >= 0) fields->GetRecordField(insertLSN, stored, isNull, &recID.ridInsertLSN);
    }
    if (IsCache() && stcIndexPath->CacheRefNr != 0) recID.ridRefNr = stcIndexPath->CacheRefNr;
    if (TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this); blobs != nullptr) {
      storedAsRead = false;
      result = blobs->BeforeModify(trans, recID, stored, aData);
      if (result != 0) return result;
    }

    // The block the read held where it is still the image to change; otherwise it goes before the fetch anew. A held
    // block that serves proves the record unchanged since the read for this change (no record storage of the table
    // taken for writing since, the same level), and stored was read at or after it: stored holds the very image the
    // store replaces, which the store then need not copy out again. Where only the read ran since the change proved
    // the hold (no filter, nothing above that handed stored on), the proof stands; else it is asked again.
    const bool heldServes =
        (aChange.HoldStands && storedAsRead && stcChangeHold.RefNr == refNr) || stcChangeHoldServes(trans, refNr);
    if (!heldServes) stcChangeHold.Block.Release();
    stcTable->RecordEngine()->UpdateRecordHeld(trans, refNr, aData, heldServes && storedAsRead ? nullptr : stored,
                                               stcChangeHold.Block);
    inStore = true;
    if (sbcValidationsHandler != nullptr && sbcValidationsHandler->OnlyRequiredFields()) {
      // Required fields alone read no value and no BLOB.
      sbcValidationsHandler->ValidateRecord(stored, aData);
    } else if (sbcValidationsHandler != nullptr) {
      // A CHECK reads the BLOBs of both sides of the change, as on insert, naming the record as the record itself
      // does (a table without a reference-number field gives 0, as a new record does).
      const TzvWriteBlobWindow<TzvFulltextBlobScope> window(stcFulltextBlobs,
                                                           {stored, aData, acGetRecID(aData).ridRefNr, true});
      sbcValidationsHandler->ValidateRecord(stored, aData);
    }
    // A change that leaves every key as it is moves no index entry and so not the path either: nothing to save,
    // nothing to build.
    TzvBaseIndicesEngine* indices = stcTable->IndicesEngine();
    if (indices != nullptr && !indices->KeysUnchanged(refNr, stored, refNr, aData)) {
      saved = stcTakeChangePath();
      keysPending = true;
      result = indices->UpdateKeys(trans, refNr, stored, refNr, aData, stcIndexPath);
      keysPending = false;
      if (result != 0) throw EzvBaseException(result);
    }
    keysChanged = true;
    if (stcFulltextEngine != nullptr) {
      result = stcFulltextUpdateIndex(trans, stored, refNr, aData, refNr);
      if (result != 0) throw EzvBaseException(result);
    }

    // In place: what fails now cannot be undone step by step. (Without a saved path the path never moved.)
    if (!stcPathInView(aData)) {
      if (saved != nullptr) stcIndexPath->Assign(saved);
      stcIndexPath->SetToDeleted();
    }
    stcKeepChangePath(saved);
    if (!aReleaseLock) {
      const TzvResult locked =
          stcIndexPath->IsOnKey() ? stcKeepRecordLock(aChange, stcIndexPath->RefNr) : zvrcRecordLockFailed;
      if (locked != 0) {
        sbcTransContext->sctTransactionMarkCorrupted();
        return locked;
      }
    }
    result = !stcNotified(TzvEngineAction::eaRecordModify)
                 ? 0
                 : NotifyExtenders(TzvEngineAction::eaRecordModify, false,
                                   {static_cast<void*>(aData), static_cast<void*>(stored), aReleaseLock,
                                    static_cast<void*>(&refNr)});
    if (TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this); result == 0 && blobs != nullptr)
      result = blobs->AfterModify(trans, recID, stored, aData);
    if (result != 0) sbcTransContext->sctTransactionMarkCorrupted();
    return result;
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  if (!aChange.OwnLevel) {
    try {
      if (keysChanged || keysPending) sbcTransContext->sctTransactionMarkCorrupted();
      if (inStore) stcTable->RecordEngine()->UpdateRecord(trans, refNr, stored, aData);
    } catch (...) {
      sbcTransContext->sctTransactionMarkCorrupted();
    }
  }
  if (saved != nullptr) {
    stcIndexPath->Assign(saved);
    stcKeepChangePath(saved);
  }
  return result;
}

// ---- delete --------------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcRecordDelete(PzvRecordBuffer aData, TzvLSN aLSN) {
  // The storage a read for this delete left held: used by the delete or let go, on every way out of this call.
  const TDropChangeHold dropHold{stcChangeHold};
  if (sbcIsWriteOnly) return sbcWriteOnlyResult != 0 ? sbcWriteOnlyAnswer() : zvrcNoCurrentRecord;
  if (aLSN != 0 && (acSFI == nullptr || acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftModifyLSN)] < 0))
    return zvSetMessage(zvrcCapabilityNotSupported, zvGetErrorString(zvrcCapabilityNotSupported));
  if (aData == nullptr) aData = sbcRecordBuffer;
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  TzvChange change;
  bool heldBefore = false;
  result = stcLockCurrentRecord(change, zvrcRecordLocked, heldBefore, true);
  if (result != 0) return result;
  result = stcBeginChangeInline(change, false);
  // A level of the change's own: the held image is the level's below, and the delete takes the block anew.
  if (change.OwnLevel) stcChangeHold.Block.Release();
  if (result == 0) result = stcDeleteSteps(change, aData, aLSN);
  // After a successful delete a lock the cursor held before goes as well.
  if (result == 0 && heldBefore) change.ReleaseLock = true;
  return stcEndChange(change, result);
}

// The held image is the one a fetch for writing would give now: the record it was taken for, by this transaction at
// its current level, with no level made or ended since (a level at the same address has another starting LSN, a
// nested start moves the nesting count) and no record storage of the table taken for writing since.
bool TzvServerTableCursor::stcChangeHoldServes(const TzvBaseTransaction* aTrans, TzvRefNr aRefNr) const noexcept {
  const TzvChangeHold& hold = stcChangeHold;
  // The moment is the read memo's (taken or not, it stays as long as the hold: see stcChangeHold).
  const TzvReadMemo& memo = stcReadMemo;
  if (hold.Block.Block == nullptr || hold.RefNr != aRefNr || memo.RefNr != aRefNr || memo.Trans != aTrans ||
      aTrans == nullptr)
    return false;
  const TzvBaseTransactionLevel* level = aTrans->btTransLevelsTail;
  return level != nullptr && level == memo.Level && level->tlStartLSN == memo.LevelLSN &&
         level->tlNestingCount == memo.LevelNesting && stcTable->RecordEngine()->WriteStamp() == memo.Writes;
}

TzvResult TzvServerTableCursor::stcDeleteSteps(TzvChange& aChange, PzvRecordBuffer aData, TzvLSN aLSN) {
  TzvBaseTransaction* trans = ActiveTrans();
  TzvFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  TzvBaseIndexPath* saved = nullptr;
  // Set as the keys start to go: an exception out of the indices engine may leave some of them deleted.
  bool keysDeleted = false;
  TzvRefNr refNr = 0;
  TzvResult result = 0;
  try {
    result = stcReadRecordToChange(aChange, zvrcRecordLocked, aData, refNr);
    if (result != 0) return result;
    TzvRecID recID{IsCache() && stcIndexPath->CacheRefNr != 0 ? stcIndexPath->CacheRefNr : refNr, 0};
    if (acSFI != nullptr) {
      bool isNull = false;
      const int32_t modifyLSN = acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftModifyLSN)];
      if (aLSN != 0 && modifyLSN >= 0) {
        TzvLSN stored = 0;
        fields->GetRecordField(modifyLSN, aData, isNull, &stored);
        if (!isNull && stored != 0 && stored != aLSN) return zvrcNoCurrentRecord;
      }
      const int32_t insertLSN = acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftInsertLSN)];
      if (insertLSN >= 0) fields->GetRecordField(insertLSN, aData, isNull, &recID.ridInsertLSN);
    }
    const bool passes = sbcFilter == nullptr || stcMatchesFilterStored(aData);
    if (!passes) return zvrcNoCurrentRecord;

    // Whether anyone hears the delete, asked once: the notice after it goes exactly where the notice before went.
    const bool heard = stcNotified(TzvEngineAction::eaRecordDelete);
    result = !heard
                 ? 0
                 : NotifyExtenders(TzvEngineAction::eaRecordDelete, true,
                                   {static_cast<void*>(aData), static_cast<void*>(&refNr)});
    if (result != 0) return result;
    saved = stcTakeChangePath();
    if (TzvBaseIndicesEngine* indices = stcTable->IndicesEngine()) {
      // A record confirmed by its own key, and handed to no extender that could have changed it meanwhile: the key of
      // the cursor's index is the one the confirmation built from it.
      const bool keyBuilt = aChange.KeyConfirmed && !heard;
      keysDeleted = true;
      result = indices->DeleteKeys(trans, refNr, aData, stcIndexPath, keyBuilt ? stcIndexEngine->IndexNumber() : -1,
                                   keyBuilt ? stcConfirmKey : nullptr);
      if (result != 0) throw EzvBaseException(result);
    }
    keysDeleted = true;
    // From here on nothing can be put back step by step: a failure leaves the transaction unable to commit.
    if (stcFulltextEngine != nullptr) result = stcFulltextUpdateIndex(trans, aData, refNr, nullptr, 0);
    if (result == 0) {
      // The block the read held where it is still the image to change; otherwise it goes before the fetch anew.
      if (!stcChangeHoldServes(trans, refNr)) stcChangeHold.Block.Release();
      stcTable->RecordEngine()->DeleteRecordHeld(trans, refNr, stcChangeHold.Block);
      if (stcIndexEngine == nullptr) stcIndexPath->SetToDeleted();
      result = !heard
                   ? 0
                   : NotifyExtenders(TzvEngineAction::eaRecordDelete, false,
                                     {static_cast<void*>(aData), static_cast<void*>(&refNr)});
    }
    if (TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this); result == 0 && blobs != nullptr)
      result = blobs->AfterDelete(trans, recID, aData);
    if (result == 0 && stcGraveyardLSNIndex.Path != nullptr) result = stcRecordBury(refNr);
    if (result != 0) sbcTransContext->sctTransactionMarkCorrupted();
    stcKeepChangePath(saved);
    return result;
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  if (keysDeleted && !aChange.OwnLevel) sbcTransContext->sctTransactionMarkCorrupted();
  if (saved != nullptr) {
    stcIndexPath->Assign(saved);
    stcKeepChangePath(saved);
  }
  return result;
}

// ---- batch insert --------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcRecordInsertBatch(TzvMemoryStream* aStream) {
  return stcRecordInsertBatchRefill(aStream, false);
}

TzvResult TzvServerTableCursor::stcRecordInsertBatchRefill(TzvMemoryStream* aStream, bool aEmptyFirst) {
  stcForgetSoleRecord();
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  // A table private to the transaction takes its one row in place of the last without a table link: no other
  // transaction can reach it, the overwrite takes no record lock and tells nobody, and the blocks it changes are
  // changed in their committed images (or copied into this transaction, whose commit takes them as any). The table
  // link would only have excluded readers nobody can be, and ended record locks nobody took.
  TzvBaseTransaction* const privately = aEmptyFirst && aStream != nullptr ? stcOverwritesPrivately() : nullptr;
  const bool overwriteTried = privately != nullptr;
  if (overwriteTried) {
    // Only a stream of one record without BLOBs can overwrite: that one is checked here as the full check below
    // would check it, and any other goes to the full check and the emptying.
    if (const uint8_t* image = stcSoleBatchRecord(aStream)) {
      bool done = false;
      result = stcOverwriteRefill(image, privately, done);
      if (done) return result;
    }
  }
  return stcInsertBatchChecked(aStream, aEmptyFirst, overwriteTried);
}

TzvResult TzvServerTableCursor::stcInsertBatchChecked(TzvMemoryStream* aStream, bool aEmptyFirst,
                                                      bool aOverwriteTried) {
  TzvResult result = 0;
  // The whole stream is checked before the first record goes in: a malformed one changes nothing.
  const TzvBatchRecordLayout layout = TzvBatchRecordLayout::Of(*stcTable->FieldsDescriptor());
  // Taken from the spare and given back on every way out (a nested batch of an extender finds none and makes its own).
  struct TSpareEntries {
    std::vector<TzvBatchInsertEntry>& Spare;
    std::vector<TzvBatchInsertEntry> Entries;
    explicit TSpareEntries(std::vector<TzvBatchInsertEntry>& aSpare) : Spare(aSpare), Entries(std::move(aSpare)) {
      aSpare.clear();
    }
    ~TSpareEntries() {
      if (Entries.capacity() > 64) return;
      Entries.clear();
      Spare = std::move(Entries);
    }
    TSpareEntries(const TSpareEntries&) = delete;
    TSpareEntries& operator=(const TSpareEntries&) = delete;
  } spare(stcSpareBatchEntries);
  std::vector<TzvBatchInsertEntry>& entries = spare.Entries;
  if (aStream == nullptr ||
      zvCheckBatchInsertStream(aStream->ByteArray(), aStream->Size(), layout, &entries) != 0)
    return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  TzvChange change;
  const TzvProbeSlotGuard slotGuard{this, change};
  result = stcTakeProbe(change);
  if (result != 0) return result;
  result = stcBeginChange(change, false);
  if (result == 0) {
    try {
      if (aEmptyFirst) {
        sbcSetToBegin();
        bool overwritten = false;
        if (!aOverwriteTried && entries.size() == 1 && layout.Blobs.empty())
          result = stcRefillSoleRecord(aStream->ByteArray() + entries[0].RecordOffset, ActiveTrans(), overwritten);
        if (result == 0 && !overwritten) {
          result = stcDeleteRecordsInRecordOrder();
          if (result == 0) result = stcInsertBatchSteps(aStream, entries, layout);
        }
      } else {
        result = stcInsertBatchSteps(aStream, entries, layout);
      }
    } catch (...) {
      result = asoConvertException(std::current_exception());
    }
    if (result != 0 && !change.OwnLevel) sbcTransContext->sctTransactionMarkCorrupted();
  }
  return stcEndChange(change, result);
}

TzvResult TzvServerTableCursor::stcRefillWithSoleRecord(const uint8_t* aImage, int32_t aLength) {
  stcForgetSoleRecord();
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  TzvFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  bool plain = aLength > 0 && aLength == fields->RecordLength();
  // A BLOB column's value would follow the record: only the stream's full check can judge such a record.
  plain = plain && !stcHasBlobColumns();
  TzvBaseTransaction* const privately = plain ? stcOverwritesPrivately() : nullptr;
  const bool overwriteTried = privately != nullptr;
  if (overwriteTried) {
    bool done = false;
    result = stcOverwriteRefill(aImage, privately, done);
    if (done) return result;
  }
  // The stream the batch would have sent: its head, the record's size field and the record.
  TzvMemoryStream stream;
  const int32_t head[2] = {0, 1};
  stream.Write(head, static_cast<int32_t>(sizeof(head)));
  stream.Write(&aLength, 4);
  if (aLength > 0) stream.Write(aImage, aLength);
  return stcInsertBatchChecked(&stream, true, overwriteTried);
}

TzvResult TzvServerTableCursor::stcOverwriteRefill(const uint8_t* aImage, TzvBaseTransaction* aTrans, bool& aDone) {
  bool overwritten = false;
  TzvResult result = 0;
  try {
    sbcSetToBegin();
    result = stcRefillSoleRecord(aImage, aTrans, overwritten);
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  if (result != 0) sbcTransContext->sctTransactionMarkCorrupted();
  aDone = result != 0 || overwritten;
  return result;
}

bool TzvServerTableCursor::stcInsertOptionsTakeSteps(TzvInsertOptions aOptions) const noexcept {
  return (stcTable->AutoIncEngine() != nullptr && aOptions.Contains(TzvInsertOption::ioSetAutoInc)) ||
         (sbcDefaultValueHandler != nullptr && aOptions.Contains(TzvInsertOption::ioSetDefault)) ||
         (sbcValidationsHandler != nullptr && aOptions.Contains(TzvInsertOption::ioValidate));
}

TzvResult TzvServerTableCursor::stcRefillWithFirstRecord(TzvInsertOptions aOptions, PzvRecordBuffer aRecord) {
  stcForgetSoleRecord();
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  // The old record is read into the cursor's own buffer (a record buffer of the engine's length), as the emptying
  // reads each record whose BLOBs it frees.
  PzvRecordBuffer old = sbcRecordBuffer;
  TzvBaseTransaction* const privately =
      old != nullptr && old != aRecord && !stcInsertOptionsTakeSteps(aOptions) ? stcOverwritesPrivately() : nullptr;
  if (privately != nullptr) {
    bool overwritten = false;
    try {
      sbcSetToBegin();
      result = stcRefillSoleRecord(aRecord, privately, overwritten, old);
      // The record's BLOBs were made while the old record's were all in the store, so none of them is one of those:
      // the old record's go as its deletion would free them.
      if (result == 0 && overwritten)
        if (TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this); blobs != nullptr)
          result = blobs->AfterDelete(privately, TzvRecID{stcSoleMemo.RefNr, 0}, old);
    } catch (...) {
      result = asoConvertException(std::current_exception());
    }
    if (result != 0) sbcTransContext->sctTransactionMarkCorrupted();
    if (result != 0 || overwritten) return result;
  }
  result = stcEmptyRefill();
  return result != 0 ? result : sbcRecordInsert(TzvLockType::zvltNoLock, aOptions, aRecord, nullptr);
}

bool TzvServerTableCursor::stcHasBlobColumns() const noexcept {
  if (stcTable == nullptr) return false;
  // The table's special-fields info lists the BLOB columns of its fields.
  if (const PzvSpecialFieldsInfo sfi = stcTable->SFI(); sfi != nullptr) return !sfi->sfiBlobFields.empty();
  const TzvFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  for (int32_t i = 0; i < fields->FieldCount(); ++i)
    if (zvBlobFieldTypes.Contains(fields->FieldDescriptor(i)->FieldType())) return true;
  return false;
}

const uint8_t* TzvServerTableCursor::stcSoleBatchRecord(TzvMemoryStream* aStream) const {
  TzvFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  const int64_t length = fields->RecordLength();
  if (length <= 0 || aStream->Size() < zvcBatchInsertFirstRecord + 4 + length) return nullptr;
  const uint8_t* bytes = aStream->ByteArray();
  if (zvReadUInt32LE(bytes + zvcBatchInsertCountOffset) != 1 ||
      zvReadUInt32LE(bytes + zvcBatchInsertFirstRecord) != length)
    return nullptr;
  // A BLOB column's value lies after the record: its record's size field counts it.
  if (stcHasBlobColumns()) return nullptr;
  return bytes + zvcBatchInsertFirstRecord + 4;
}

TzvBaseTransaction* TzvServerTableCursor::stcOverwritesPrivately() {
  // stcNeedsOwnLevel(false) with the transaction asked for once: no nested levels asked for, a transaction there,
  // none forcing them.
  if (sbcIsReadOnly || stcTransLink != nullptr || stcOwnLevel != nullptr || sbcUseNestedTransaction ||
      sbcTransContext == nullptr)
    return nullptr;
  TzvBaseTransaction* trans = sbcTransContext->sctCurrentTransaction();
  if (trans == nullptr || sbcTransContext->sctForceNested()) return nullptr;
  const TzvBaseRecordEngine* records = stcTable->RecordEngine();
  const TzvBlockAccess* data = records != nullptr ? records->DataFile() : nullptr;
  if (data == nullptr || data->baFile == nullptr || data->baFile->fiPrivateTo != trans) return nullptr;
  // The caller's sbcCheckTransactionState has judged this transaction's state where it is this class's own; another
  // class's answer may not have.
  if (typeid(*this) != typeid(TzvServerTableCursor) && trans->CheckState() != 0) return nullptr;
  // The transaction's content lock would be a server transaction's table link.
  if (sbcTransContext->sctCurrentServerTransaction() != trans) return nullptr;
  TzvServerRootTable* root = stcTable->Root();
  return root == stcTable && root->TableScope() == TzvTableScope::tsTempUnnamed && root->CursorCount() == 1 &&
                 stcTable->ChildCount() == 0
             ? trans
             : nullptr;
}

// Only where adding the record would be the record engine's work alone: no BLOB, index, full-text index, graveyard,
// extender told of inserts, record revision, RefNr or LSN field, and no auto-increment, default or validation the
// insert options would apply. The table's rows are then exactly those of emptying and adding; the record keeps the
// slot its predecessor had.
TzvResult TzvServerTableCursor::stcRefillSoleRecord(const uint8_t* aImage, TzvBaseTransaction* aTrans,
                                                    bool& aOverwritten, PzvRecordBuffer aOldImage) {
  aOverwritten = false;
  // The pass-through handler's part in a deletion is to free the record's BLOBs, which the caller does with the old
  // image; in an insert it has none.
  const bool blobsByCaller = aOldImage != nullptr && stcBlobHandlerKind == TzvBlobHandlerKind::bhkPassthrough;
  if ((!blobsByCaller && (stcBlobHandler != nullptr || stcBlobHandlerKind != TzvBlobHandlerKind::bhkNull)) ||
      stcTable->IndicesEngine() != nullptr || stcFulltextEngine != nullptr || stcGraveyardRefNrIndex.Path != nullptr ||
      stcGraveyardLSNIndex.Path != nullptr || stcNotified(TzvEngineAction::eaRecordInsert) ||
      stcInsertOptionsTakeSteps(sbcInsertOptions))
    return 0;
  if (const PzvSpecialFieldsInfo sfi = stcTable->SFI(); sfi != nullptr) {
    // An absent field is negative: the four AND-ed stay negative only when all four are absent.
    const auto at = [sfi](TzvSpecialFieldType aType) { return sfi->sfiFields[static_cast<size_t>(aType)]; };
    if ((at(TzvSpecialFieldType::sftRecRev) & at(TzvSpecialFieldType::sftRefNr) &
         at(TzvSpecialFieldType::sftModifyLSN) & at(TzvSpecialFieldType::sftInsertLSN)) >= 0)
      return 0;
  }
  // The fixed-length record engine overwrites in place; any other engine empties and adds.
  TzvBaseRecordEngine* records = stcTable->RecordEngine();
  if (records == nullptr || typeid(*records) != typeid(TzvStaticRecordEngine)) return 0;
  // The overwrite reads the engine's record length from the image. Where that passes the table's (the engine's
  // length counts slack the image, a record at the end of a stream, does not have), the record is copied on the stack
  // with zeros behind it; of the table's length it is read where it lies.
  const auto length = static_cast<size_t>(stcTable->FieldsDescriptor()->RecordLength());
  const bool exact = length == records->RecordLength();
  std::array<uint8_t, 1024> local;
  std::unique_ptr<uint8_t[]> large;
  const uint8_t* record = aImage;
  if (!exact) {
    uint8_t* padded = local.data();
    if (length + 4 > local.size()) {
      large = std::make_unique<uint8_t[]>(length + 4);
      padded = large.get();
    }
    std::memcpy(padded, aImage, length);
    std::memset(padded + length, 0, 4);
    record = padded;
  }
  TzvRefNr refNr = 0;
  aOverwritten = static_cast<TzvStaticRecordEngine*>(records)->OverwriteSoleRecord(aTrans, record, &refNr, aOldImage);
  if (aOverwritten) {
    stcSoleMemo = {refNr, records, records->WriteStamp()};
    // The bytes a read of the record gives (the slot, its RefNr field set), kept for the refill's end to confirm.
    if (exact) {
      stcSoleImage.assign(record, record + length);
      records->SetRefNrField(stcSoleImage.data(), refNr);
    } else {
      stcSoleImage.clear();
    }
  }
  return 0;
}

TzvResult TzvServerTableCursor::stcInsertBatchSteps(TzvMemoryStream* aStream,
                                                    const std::vector<TzvBatchInsertEntry>& aEntries,
                                                    const TzvBatchRecordLayout& aLayout) {
  TzvBaseTransaction* trans = ActiveTrans();
  TzvFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  const TzvInsertOptions options = sbcInsertOptions;
  TzvBaseAutoIncEngine* autoInc = IsCache() ? nullptr : stcTable->AutoIncEngine();
  const int32_t autoIncField =
      acSFI != nullptr ? acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftAutoInc)] : -1;
  const uint8_t* bytes = aStream->ByteArray();
  // Each record is copied into a buffer of the record allocator's size: the engines may read a record buffer's
  // slack, which a record at the end of the stream does not have.
  std::vector<uint8_t> buffer(static_cast<size_t>(aLayout.RecordLength) + 4);
  PzvRecordBuffer record = buffer.data();
  // Where nothing between two additions reads or changes the table's file (no index, BLOB, full-text index,
  // graveyard, extender, auto-increment value, default or validation handler), the record engine keeps the blocks it
  // writes held from one record to the next.
  const bool appendOnly =
      stcTable->IndicesEngine() == nullptr && aLayout.Blobs.empty() && stcBlobHandler == nullptr &&
      stcBlobHandlerKind == TzvBlobHandlerKind::bhkNull &&
      stcFulltextEngine == nullptr && stcGraveyardRefNrIndex.Path == nullptr && stcGraveyardLSNIndex.Path == nullptr &&
      !stcNotified(TzvEngineAction::eaRecordInsert) &&
      (autoInc == nullptr || autoIncField < 0 || !options.Contains(TzvInsertOption::ioSetAutoInc)) &&
      (sbcDefaultValueHandler == nullptr || !options.Contains(TzvInsertOption::ioSetDefault)) &&
      (sbcValidationsHandler == nullptr || !options.Contains(TzvInsertOption::ioValidate));
  std::unique_ptr<TzvRecordAppendRun> run;
  if (appendOnly && aEntries.size() > 1) run = stcTable->RecordEngine()->StartAppendRun(trans);
  // The record revision, RefNr and LSN fields are set per record only where the table has any of them.
  bool specialFields = false;
  if (const PzvSpecialFieldsInfo sfi = stcTable->SFI(); sfi != nullptr)
    for (TzvSpecialFieldType type : {TzvSpecialFieldType::sftRecRev, TzvSpecialFieldType::sftRefNr,
                                     TzvSpecialFieldType::sftModifyLSN, TzvSpecialFieldType::sftInsertLSN})
      if (sfi->sfiFields[static_cast<size_t>(type)] >= 0) specialFields = true;
  // A RefNr taken from the graveyard leaves it (stcRecordResurrect); a table without one has nothing to take back.
  const bool graveyard = stcGraveyardLSNIndex.Path != nullptr && stcGraveyardRefNrIndex.Path != nullptr;
  size_t left = aEntries.size();
  for (const TzvBatchInsertEntry& entry : aEntries) {
    std::memcpy(record, bytes + entry.RecordOffset, static_cast<size_t>(aLayout.RecordLength));
    for (const TzvBatchRecordLayout::TBlobField& blob : aLayout.Blobs) {
      if (fields->IsRecordFieldNull(blob.Field, record)) continue;
      const TzvBatchInsertBlob data = zvBatchInsertBlob(bytes, entry.RecordOffset + blob.Offset);
      if (data.Length == 0) {
        fields->SetRecordFieldNull(blob.Field, record, true);
        continue;
      }
      TzvBaseBlobEngine* blobs = stcTable->BlobEngine();
      if (blobs == nullptr) return NotSupported(u"BLOB data without a BLOB engine");
      TzvBlobNr blobNr = 0;
      blobs->AddBlob(trans, blobNr);
      blobs->Write(trans, blobNr, 0, data.Length, data.Data);
      fields->SetRecordField(blob.Field, record, &blobNr);
    }
    if (options.Contains(TzvInsertOption::ioSetDefault) && sbcDefaultValueHandler != nullptr)
      sbcDefaultValueHandler->SetDefaultValuesInsert(record);
    if (autoInc != nullptr && autoIncField >= 0 && options.Contains(TzvInsertOption::ioSetAutoInc)) {
      bool isNull = false;
      uint32_t current = 0;
      fields->GetRecordField(autoIncField, record, isNull, &current);
      if (isNull || current == 0) {
        const uint32_t value = autoInc->NextAutoIncValue(trans, nullptr);
        fields->SetRecordField(autoIncField, record, &value);
      }
    }
    TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this);
    TzvResult result = blobs != nullptr ? blobs->BeforeInsert(trans, record) : 0;
    TzvRefNr refNr = 0;
    if (result == 0)
      result = !stcNotified(TzvEngineAction::eaRecordInsert)
                   ? 0
                   : NotifyExtenders(TzvEngineAction::eaRecordInsert, true,
                                     {static_cast<int64_t>(TzvLockType::zvltNoLock), static_cast<void*>(record),
                                      static_cast<void*>(&refNr)});
    if (result != 0) return result;
    if (specialFields) {
      stcTable->sbtInitRecRevField(record);
      stcTable->sbtInitRefNrField(record);
      stcTable->sbtInitLSNFields(this, record);
    }
    if (options.Contains(TzvInsertOption::ioValidate) && sbcValidationsHandler != nullptr)
      sbcValidationsHandler->ValidateRecord(nullptr, record);
    if (run != nullptr)
      run->Add(refNr, record);
    else
      stcTable->RecordEngine()->AddRecord(trans, refNr, record);
    if (TzvBaseIndicesEngine* indices = stcTable->IndicesEngine()) {
      result = indices->InsertKeys(trans, refNr, record, nullptr);
      if (result != 0) return result;
    }
    if (stcFulltextEngine != nullptr) {
      result = stcFulltextUpdateIndex(trans, nullptr, refNr, record, refNr);
      if (result != 0) return result;
    }
    result = graveyard ? stcRecordResurrect(refNr) : 0;
    if (result == 0)
      result = !stcNotified(TzvEngineAction::eaRecordInsert)
                   ? 0
                   : NotifyExtenders(TzvEngineAction::eaRecordInsert, false,
                                     {static_cast<int64_t>(TzvLockType::zvltNoLock), static_cast<void*>(record),
                                      static_cast<void*>(&refNr)});
    if (result != 0) return result;
    if (--left % 100 == 0) zvCheckRemainingTime();
  }
  return 0;
}
