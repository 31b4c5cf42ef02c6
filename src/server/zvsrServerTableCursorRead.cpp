// Reading records and counting through the table cursor: the current, next and prior record, the record for a key
// and records for a batch of keys, record batches written straight into the reply stream, iteration with callbacks,
// record counts, the deleted records of the graveyard and the check of a cached record's reference number against its
// modify-LSN.
//
// Every read takes the content lock shared and ends it on every path (TContentRead); a read with a write lock inside a
// transaction takes it for writing (stcReadTakesWriteContent). Only active filter engines
// count; a loop that a filter or key filter may keep going runs under the filter time limit (TFilterTime), and the
// key filter's own time-out check writes its verdict into the loop's time-out result. A write-only cursor reads
// nothing: it answers its write-only result or, without one, the code of a missing record of the operation.
#include "zvsrServerTableCursor.h"
#include "zvsrServerTasks.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <typeinfo>

#include "zvllEndian.h"
#include "zvsdBatchStream.h"
#include "zvsdDataSetKeyBuffer.h"
#include "zvsdFilterEngine.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTable.h"
#include "zvsrTableLockContainer.h"
#include "zvseStaticKeyBstarTree.h"

namespace {

using O = TzvRecordGetBatchExOption;
using P = TzvIndexPathPosition;

// The size word of a key batch's error entry: error bit and 4 data bytes (the key's result code).
constexpr uint32_t kErrorEntrySize = 0x80000004u;
// The most deleted records collected before the array first grows.
constexpr int32_t kDeletedInitial = 4096;
// A filtered step may pass over a whole table of rejected records: every this many rejections it checks the
// request's deadline and cancel (zvCheckRemainingTime raises 15461), as other long loops do.
constexpr uint32_t kRejectedCheckEvery = 8;

inline void CheckAfterRejected(uint32_t& aRejected) {
  if (++aRejected % kRejectedCheckEvery == 0) zvCheckRemainingTime();
}

// The bound a walk or step searches for and stops at in place of aBound. The index's order is also the order of
// aBound (then aBound itself), but for a bound on the first characters of a text field compared by a locale
// (zvBoundFollowsKeyOrder), whose keys lie scattered: then the bound on the key fields it compares whole before the
// cut one (aCoarse, inclusive), which holds every key inside aBound and does follow the order (g = 1 of g = 1 AND name
// LIKE 'ab%' IGNORE CASE); nil without such fields (the walk runs to the index's edge on that side).
const TzvRangeInfo* SearchedBound(TzvBaseKeyEngine* aKeys, const TzvRangeInfo& aBound, TzvRangeInfo& aCoarse) {
  // A bound of whole key fields (every bound but such a prefix) follows the order: told without the call, which
  // every walk asks for both ends.
  if (!aBound.riValid || aBound.riPartitial <= 0) return &aBound;
  int32_t whole = 0;
  if (zvBoundFollowsKeyOrder(aKeys, &aBound, &whole)) return &aBound;
  if (whole <= 0) return nullptr;
  aCoarse = {aBound.riKey, whole, 0, false, true};
  return &aCoarse;
}

// Marks the cursor in use (its in-use count) while a walk runs.
struct TCursorInUse {
  int32_t& Count;
  explicit TCursorInUse(int32_t& aCount) : Count(aCount) { ++Count; }
  ~TCursorInUse() { --Count; }
  TCursorInUse(const TCursorInUse&) = delete;
  TCursorInUse& operator=(const TCursorInUse&) = delete;
};

inline TzvBaseFilterEngine* ActiveOrNil(TzvBaseFilterEngine* aFilter) {
  return aFilter != nullptr && aFilter->GetActive() ? aFilter : nullptr;
}

inline void Put32(TzvMemoryStream* aStream, int64_t aAt, uint32_t aValue) {
  zvWriteUInt32LE(aStream->ByteArray() + aAt, aValue);
}

// Ends a batch early and removes its entry: lock, filter and request time-outs.
inline bool EndsKeyBatch(TzvResult aResult) noexcept {
  return aResult == zvrcLockTimeout || aResult == zvrcFilterTimeout || aResult == zvrcTimeout;
}

} // namespace

// ---- small guards --------------------------------------------------------------------------------------------------

// The shared content lock of one read, ended on every path once taken.
class TzvServerTableCursor::TContentRead {
public:
  explicit TContentRead(TzvServerTableCursor* aCursor, bool aExclusive = false)
      : fCursor(aCursor), fExclusive(aExclusive) {}
  ~TContentRead() {
    if (fHeld) fCursor->stcEndContentLock();
  }
  TContentRead(const TContentRead&) = delete;
  TContentRead& operator=(const TContentRead&) = delete;
  TzvResult Begin() {
    const TzvResult r = fCursor->stcBeginContentLock(fExclusive);
    fHeld = r == 0;
    return r;
  }

private:
  TzvServerTableCursor* fCursor;
  bool fExclusive;
  bool fHeld = false;
};

// The filter time limit of one filtered loop: started when a filter or key filter is active, ended on every path.
class TzvServerTableCursor::TFilterTime {
public:
  TFilterTime(TzvServerTableCursor* aCursor, bool aFiltered, TzvResult* aResult)
      : fCursor(aFiltered ? aCursor : nullptr) {
    if (fCursor != nullptr) fCursor->sbcFilterBeginTimeout(aResult);
  }
  ~TFilterTime() {
    if (fCursor != nullptr) fCursor->sbcFilterEndTimeout();
  }
  TFilterTime(const TFilterTime&) = delete;
  TFilterTime& operator=(const TFilterTime&) = delete;

private:
  TzvServerTableCursor* fCursor;
};

// The frame of a read that walks: the shared content lock, the active filters and, while either is active, the
// filter time limit, whose verdict lands in Timeout.
class TzvServerTableCursor::TReadFrame {
public:
  explicit TReadFrame(TzvServerTableCursor* aCursor, bool aExclusive = false)
      : fCursor(aCursor), fContent(aCursor, aExclusive) {}
  TzvResult Begin() {
    const TzvResult r = fContent.Begin();
    if (r != 0) return r;
    Filter = ActiveOrNil(fCursor->sbcFilter);
    KeyFilter = ActiveOrNil(fCursor->sbcKeyFilter);
    fTime.emplace(fCursor, Filter != nullptr || KeyFilter != nullptr, &Timeout);
    return 0;
  }

  TzvBaseFilterEngine* Filter = nullptr;
  TzvBaseFilterEngine* KeyFilter = nullptr;
  TzvResult Timeout = 0;

private:
  TzvServerTableCursor* fCursor;
  TContentRead fContent;
  std::optional<TFilterTime> fTime; // ended before the content lock
};

// ---- shared steps --------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::stcWriteOnlyRead(TzvResult aMissing) {
  return sbcWriteOnlyResult != 0 ? sbcWriteOnlyAnswer() : aMissing;
}

bool TzvServerTableCursor::stcReadTakesWriteContent(TzvLockType aLockType) {
  if (aLockType != TzvLockType::zvltWriteLock || sbcIsReadOnly) return false;
  const TzvServerTransaction* trans = sbcTransContext->sctCurrentServerTransaction();
  return trans != nullptr && !trans->IsSnapshot();
}

void TzvServerTableCursor::stcNotifyRead(TzvLockType aLockType, PzvRecordBuffer aBuffer, TzvRefNr aRefNr) {
  // Reads are frequent: ask the extenders only when one of them (or the referential-integrity engine, which the
  // cursor's notification asks first) may want to hear of them. Their answer is ignored.
  if (stcRefIntEngine == nullptr &&
      (!ExtendersActions().Contains(TzvEngineAction::eaRecordGet) || !GetNotifyFor(TzvEngineAction::eaRecordGet)))
    return;
  (void)NotifyExtenders(TzvEngineAction::eaRecordGet, false,
                        {int64_t(aLockType), static_cast<void*>(aBuffer), int64_t(aRefNr)});
}

// One step of a next or prior read through the current index, with the range and filters; the record is read into
// aBuffer when given. The end of the range or index puts the path at EOF (BOF backward) with 8706 (8705). A bound
// that does not follow the index order is neither searched for nor ends the step by itself: the step keeps to its
// whole leading fields (SearchedBound), or runs to the index's edge without them, and passes over the keys outside
// the bound.
TzvResult TzvServerTableCursor::stcStepIndex(TzvBaseTransaction* aTrans, bool aForward, PzvRecordBuffer aBuffer,
                                             TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                             const TzvResult& aTimeout) {
  TzvBaseIndexPath* path = stcIndexPath;
  TzvBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
  const TzvRangeInfo& near = aForward ? stcRangeStart : stcRangeEnd;
  const TzvRangeInfo& far = aForward ? stcRangeEnd : stcRangeStart;
  auto atEnd = [&]() -> TzvResult {
    if (aForward) {
      path->SetToEof();
      return zvrcEndOfTable;
    }
    path->SetToBof();
    return zvrcBeginningOfTable;
  };
  TzvRangeInfo coarseNear, coarseFar;
  const TzvRangeInfo* nearSearched = SearchedBound(keys, near, coarseNear);
  const TzvRangeInfo* farSearched = SearchedBound(keys, far, coarseFar);
  const bool nearOrdered = nearSearched == &near, farOrdered = farSearched == &far;
  if (nearSearched != nullptr && nearSearched->riValid && (aForward ? path->IsBof() : path->IsEof())) {
    const TzvRangeInfo& n = *nearSearched;
    const TzvSearchKeyAction action =
        aForward ? (n.riExclusive ? TzvSearchKeyAction::skaGreater : TzvSearchKeyAction::skaGreaterEqual)
                 : (n.riExclusive ? TzvSearchKeyAction::skaSmaller : TzvSearchKeyAction::skaSmallerEqual);
    const bool found =
        stcIndexEngine->FindKey(aTrans, n.riKey, n.riFieldCount, n.riPartitial, 0, path, action, nullptr);
    if (!found || (aForward ? path->IsEof() : path->IsBof())) return atEnd();
    if (aForward)
      path->SetToCrackBefore();
    else
      path->SetToCrackAfter();
  }
  TzvResult result = 0;
  uint32_t rejected = 0;
  for (;;) {
    const bool moved =
        aForward ? stcIndexEngine->NextKey(aTrans, path, aKeyFilter) : stcIndexEngine->PrevKey(aTrans, path, aKeyFilter);
    // A key filter whose time ran out stops the step on the rejected entry.
    if (aTimeout != 0) return aTimeout;
    if (!moved) return atEnd();
    if (far.riValid) {
      const int32_t c = keys->CompareKey(far.riKey, path->Key, far.riFieldCount, far.riPartitial);
      if (aForward ? (c < 0 || (c == 0 && far.riExclusive)) : (c > 0 || (c == 0 && far.riExclusive))) {
        if (farOrdered) return atEnd();
        // Past the bound's whole leading fields as well: no key further on lies inside it.
        if (farSearched != nullptr) {
          const int32_t w = keys->CompareKey(farSearched->riKey, path->Key, farSearched->riFieldCount, 0);
          if (aForward ? w < 0 : w > 0) return atEnd();
        }
        CheckAfterRejected(rejected);
        continue;
      }
    }
    if (!nearOrdered && (aForward ? zvKeyBeforeRangeStart(keys, &near, path->Key)
                                  : zvKeyBeyondRangeEnd(keys, &near, path->Key))) {
      CheckAfterRejected(rejected);
      continue;
    }
    if (aBuffer == nullptr) return 0;
    stcTable->RecordEngine()->ReadRecord(aTrans, path->RefNr, aBuffer);
    if (aFilter == nullptr || aFilter->MatchesBuffer(aBuffer)) return 0;
    if (sbcFilterCheckTimeout(result)) return result;
    CheckAfterRejected(rejected);
  }
}

// One step of a next or prior read in physical record order. A path on the crack before (after, backward) its
// record reads that record itself first, so that a read refused by a record lock is repeated on the same record.
namespace {
// No transaction holds the table's data file as its own to refill it (TzvBaseFile::fiPrivateTo): such a refill's
// changes may reach readers outside it at its commit without another write.
bool zvNoPrivateRefill(const TzvBaseRecordEngine* aRecords) noexcept {
  const TzvBlockAccess* data = aRecords->DataFile();
  return data != nullptr && data->baFile != nullptr && data->baFile->fiPrivateTo == nullptr;
}
} // namespace

// The memo's record was the table's last one when a step outside any transaction read it, on a table that only this
// session's cursors and calls reach, one at a time. Every change of a record takes the record engine's storage for
// writing first and moves its stamp; outside a transaction the step read the committed images, and a refill that
// holds the file as its own could publish changes made before the step only through its commit, which the memo
// excludes on both sides. So while the cursor still stands on that record outside any transaction and the stamp has
// not moved, no record follows it.
bool TzvServerTableCursor::stcAtKnownEnd() const noexcept {
  const TzvBaseIndexPath* path = stcIndexPath;
  const TzvEndMemo& memo = stcEndMemo;
  if (memo.RefNr == 0 || stcIndexEngine != nullptr || path->Position != P::ippOnKey || path->RefNr != memo.RefNr ||
      ActiveTrans() != nullptr || stcTransLink != nullptr)
    return false;
  const TzvBaseRecordEngine* records = stcTable->RecordEngine();
  return records == memo.Records && records->WriteStamp() == memo.Writes && zvNoPrivateRefill(records);
}

TzvResult TzvServerTableCursor::stcStepRecords(TzvBaseTransaction* aTrans, bool aForward, PzvRecordBuffer aBuffer,
                                               TzvBaseFilterEngine* aFilter) {
  TzvBaseIndexPath* path = stcIndexPath;
  TzvBaseRecordEngine* records = stcTable->RecordEngine();
  TzvRefNr from = path->RefNr;
  bool includeFrom = false;
  // The first forward step from the beginning, outside a transaction, on a table only this session reaches notes
  // where the table ends when it finds its only record (a one-row result); the steps of a scan pay nothing for it.
  bool seeEnd = false;
  switch (path->Position) {
  case P::ippBof:
  case P::ippEof:
  case P::ippUnknown:
    from = 0;
    seeEnd = aForward && aTrans == nullptr && sbcSessionPrivate;
    break;
  case P::ippOnCrackBefore:
    includeFrom = aForward && from != 0;
    break;
  case P::ippOnCrackAfter:
    includeFrom = !aForward && from != 0;
    break;
  case P::ippOnKey:
    break;
  }
  TzvResult result = 0;
  uint32_t rejected = 0;
  for (;;) {
    TzvRefNr ref = 0;
    if (includeFrom) {
      includeFrom = false;
      // The record the cursor stood on may be gone (deleting all records steps on from each deleted one).
      if (records->TryReadRecord(aTrans, from, aBuffer)) ref = from;
    }
    if (ref == 0) {
      if (seeEnd) [[unlikely]] {
        seeEnd = false;
        // The stamp is read before the step: a change the step may not have seen moves it on.
        const uint64_t writes = records->WriteStamp();
        bool last = false;
        const TzvEndMemo sole = stcSoleMemo;
        const bool image = stcSoleImageCommitted && stcSoleImage.size() == records->RecordLength();
        stcForgetSoleRecord();
        if (sole.RefNr != 0 && sole.Records == records && sole.Writes == writes && records->KeepsWriteStamp() &&
            zvNoPrivateRefill(records)) {
          if (image) {
            if (aBuffer != nullptr) std::memcpy(aBuffer, stcSoleImage.data(), stcSoleImage.size());
            ref = sole.RefNr;
          } else if (records->TryReadRecord(aTrans, sole.RefNr, aBuffer)) {
            ref = sole.RefNr;
          }
          last = ref != 0;
        }
        if (ref == 0) records->ReadNextRecordSeeingEnd(aTrans, from, ref, aBuffer, last);
        if (last && records->KeepsWriteStamp() && zvNoPrivateRefill(records)) stcEndMemo = {ref, records, writes};
      } else if (aForward) {
        records->ReadNextRecord(aTrans, from, ref, aBuffer);
      } else {
        records->ReadPrevRecord(aTrans, from, ref, aBuffer);
      }
    }
    if (ref == 0) {
      if (aForward) {
        path->SetToEof();
        return zvrcEndOfTable;
      }
      path->SetToBof();
      return zvrcBeginningOfTable;
    }
    (void)path->SetToRecord(nullptr, ref);
    if (aFilter == nullptr || aFilter->MatchesBuffer(aBuffer)) return 0;
    if (sbcFilterCheckTimeout(result)) return result;
    CheckAfterRejected(rejected);
    from = ref;
  }
}

// ---- current, next and prior record --------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcRecordGet(TzvLockType aLockType, PzvRecordBuffer aData) {
  return stcRecordGet(aLockType, aData, false);
}

// Only where the path can stand on the record by its own key alone: a key of fields in the static-key B*-tree, no
// range, no filter, no key filter, not a cache cursor. Anything else answers zvrcNoAssociatedIndex before touching the
// path, and the caller reads the record on no index.
TzvResult TzvServerTableCursor::sacGetRecordByIDOnKey(TzvRefNr aRefNr, TzvLockType aLockType, PzvRecordBuffer aData,
                                                      const TzvIndexLeafSpot* aSpot, bool aAlone, bool aToChange) {
  stcChangeHold.Block.Release();
  if (sbcIsWriteOnly) return stcWriteOnlyRead(zvrcNoCurrentRecord);
  if (aData == nullptr || aRefNr == 0 || stcIndexEngine == nullptr || IsCache() || stcRangeStart.riValid ||
      stcRangeEnd.riValid || ActiveOrNil(sbcFilter) != nullptr || ActiveOrNil(sbcKeyFilter) != nullptr ||
      typeid(*stcIndexEngine) != typeid(TzvStaticKeyBstarTreeIndexEngine))
    return zvrcNoAssociatedIndex;
  TzvBaseKeyEngine* keys = KeyEngine();
  if (keys == nullptr || (typeid(*keys) != typeid(TzvCompKeyEngine) && typeid(*keys) != typeid(TzvNoNullCompKeyEngine)))
    return zvrcNoAssociatedIndex;
  stcIndexPath->SetToRecord(nullptr, aRefNr);
  stcReadMemo.Valid = false;
  TzvChangeHold& hold = stcChangeHold;
  stcReadToChange = aToChange && aAlone;
  const TzvResult result = stcRecordGet(aLockType, aData, true, aAlone);
  stcReadToChange = false;
  if (result == 0 && aSpot != nullptr) stcTakeLeafSpot(*aSpot);
  // Kept for the change that follows only when read with its record lock held.
  if (result != 0 || aLockType == TzvLockType::zvltNoLock) stcReadMemo.Valid = false;
  // The held storage stays for the change, with the memo's moment, only where the memo stands (else it goes now).
  if (hold.Block.Block != nullptr) {
    if (!stcReadMemo.Valid || stcReadMemo.RefNr != aRefNr)
      hold.Block.Release();
    else
      hold.RefNr = aRefNr;
  }
  return result;
}

// Under the content lock: reads the path's record into aInto and gives the path that record's own key, built with
// the index's filters. The path stands on the entry without knowing its leaf; a change confirms the entry by the
// record (stcRecordConfirmsPath) and the index engine finds it itself where it moves or removes it. zvrcKeyFiltered
// when the index leaves the record out (it has no entry to stand on).
TzvResult TzvServerTableCursor::stcPlaceOnOwnKey(PzvRecordBuffer aInto) {
  TzvBaseIndexPath* path = stcIndexPath;
  // Only a read that goes without the record lock (stcRecordGet notes it in the memo) holds the storage: the
  // transaction owns the table's content.
  if (stcReadToChange && stcReadMemo.LockUnseen)
    stcTable->RecordEngine()->ReadRecordToChange(ActiveTrans(), path->RefNr, aInto, stcChangeHold.Block);
  else
    stcTable->RecordEngine()->ReadRecord(ActiveTrans(), path->RefNr, aInto);
  if (KeyEngine()->BuildKey(aInto, path->Key, path->RefNr, false) != 0) {
    path->KeyValid = false;
    return zvrcKeyFiltered;
  }
  path->KeyValid = true;
  // As read, before anything else sees the buffer.
  stcKeepReadMemo(aInto);
  return 0;
}

TzvResult TzvServerTableCursor::stcRecordGet(TzvLockType aLockType, PzvRecordBuffer aData, bool aOnOwnKey,
                                             bool aAlone) {
  if (sbcIsWriteOnly) return stcWriteOnlyRead(zvrcNoCurrentRecord);
  const bool lock = aLockType != TzvLockType::zvltNoLock;
  TzvRefNr ref = stcIndexPath->RefNr;
  bool lockedBefore = false;
  bool grantedNew = false;
  TzvResult result = 0;
  const bool exclusive = stcReadTakesWriteContent(aLockType);
  // Inside a transaction the exclusive link comes first and stays to the level's end: a transaction that waited
  // for it holding the record lock could hold up the writer it waits for.
  if (exclusive) {
    result = stcBeginContentLock(true);
    if (result != 0) return result;
  }
  // The read of a change that follows alone (aAlone) goes without a lock no one could meet; its memo says so, and the
  // change asks again (stcLockCurrentRecord).
  const bool unseen = lock && aAlone && ref != 0 && stcRecordLockUnseen();
  if (aOnOwnKey) stcReadMemo.LockUnseen = unseen;
  // The record under the cursor is locked, waiting, before the content lock is taken.
  if (lock && ref != 0) {
    result = stcIndexPath->CheckCurrentState();
    if (result != 0) return result;
    if (!unseen) result = stcLockRecord(ref, false, zvrcRecordLocked, grantedNew);
    if (result != 0) return result;
    lockedBefore = true;
  }
  try {
    TContentRead content(this, exclusive);
    // Without a lock taken in between, the exclusive link just begun (it stays to the level's end) is the content
    // lock: asking again would answer the same.
    result = exclusive && unseen ? 0 : content.Begin();
    if (result == 0) result = aOnOwnKey ? stcPlaceOnOwnKey(aData) : stcValidatePosition();
    if (result == 0 && lock) {
      if (lockedBefore) {
        if (stcIndexPath->RefNr != ref) result = zvrcNoCurrentRecord;
      } else {
        ref = stcIndexPath->RefNr;
        // A new position's lock is taken inside the content lock without waiting.
        result = ref == 0 ? zvrcNoCurrentRecord : stcLockRecord(ref, true, zvrcRecordLocked, grantedNew);
      }
    }
    TzvBaseFilterEngine* keyFilter = ActiveOrNil(sbcKeyFilter);
    if (result == 0 && keyFilter != nullptr && (!stcIndexPath->KeyValid || !keyFilter->MatchesBuffer(stcIndexPath->Key)))
      result = zvrcNoCurrentRecord;
    TzvBaseFilterEngine* filter = ActiveOrNil(sbcFilter);
    PzvRecordBuffer buffer = aData != nullptr || filter == nullptr ? aData : sbcRecordBuffer;
    if (result == 0 && buffer != nullptr) {
      if (!aOnOwnKey) stcTable->RecordEngine()->ReadRecord(ActiveTrans(), stcIndexPath->RefNr, buffer);
      if (filter != nullptr) {
        // The filter sees the stored values, not changes pending in the cursor's BLOB handler.
        sbcBeginReadOrgOverride();
        bool matches = false;
        try {
          matches = filter->MatchesBuffer(buffer);
        } catch (...) {
          sbcEndReadOrgOverride();
          throw;
        }
        sbcEndReadOrgOverride();
        if (!matches) result = zvrcNoCurrentRecord;
      }
      if (result == 0) stcNotifyRead(aLockType, buffer, stcIndexPath->RefNr);
    }
  } catch (const Exception&) {
    result = asoConvertException(std::current_exception());
  }
  if (result != 0 && grantedNew) stcTable->Locks().ReleaseRecordLock(this, ref, nullptr);
  return result;
}

// A read with a lock never waits for a record lock while it holds the content lock: a reader outside transactions
// would hold up every commit of the table for as long as it waits. The step runs under the content lock and takes the
// lock of the record it lands on only when that lock is free at once; otherwise the content lock is ended, the record
// lock waited for, and the step repeated from the starting position under the content lock. A repeat that lands on
// the record now locked ends the read; one that lands elsewhere (the record moved or went, or another came before
// it) gives that lock back and goes on with the record it found.
TzvResult TzvServerTableCursor::stcRecordGetNeighbour(bool aForward, TzvLockType aLockType, PzvRecordBuffer aData) {
  const TzvResult endCode = aForward ? zvrcEndOfTable : zvrcBeginningOfTable;
  if (sbcIsWriteOnly) return stcWriteOnlyRead(endCode);
  if (aForward ? stcIndexPath->IsEof() : stcIndexPath->IsBof()) return endCode;
  const bool lock = aLockType != TzvLockType::zvltNoLock;
  // The step the full road would take answers the end and takes nothing: outside a transaction the private table's
  // content lock is no lock, and no record is read, locked or told of.
  if (aForward && !lock && stcEndMemo.RefNr != 0 && stcAtKnownEnd()) {
    stcIndexPath->SetToEof();
    return endCode;
  }
  struct TStart {
    TzvBaseIndexPath* Path = nullptr;
    ~TStart() {
      if (Path != nullptr) Path->Free();
    }
  } start;
  TzvRefNr held = 0; // the record lock taken while no content lock was held
  bool heldNew = false;
  int32_t repeats = 0;
  TzvResult result = 0;
  const bool exclusive = stcReadTakesWriteContent(aLockType);
  try {
    for (;;) {
      TzvRefNr wanted = 0;
      {
        TReadFrame frame(this, exclusive);
        result = frame.Begin();
        if (result != 0) break;
        if (start.Path != nullptr) {
          stcIndexPath->Assign(start.Path);
        } else if (lock) {
          start.Path = stcIndexPath->Duplicate();
        }
        const bool farBound = (aForward ? stcRangeEnd : stcRangeStart).riValid;
        PzvRecordBuffer buffer =
            aData != nullptr || (frame.Filter == nullptr && !farBound) ? aData : sbcRecordBuffer;
        TzvBaseTransaction* trans = ActiveTrans();
        result = stcIndexEngine != nullptr
                     ? stcStepIndex(trans, aForward, buffer, frame.Filter, frame.KeyFilter, frame.Timeout)
                     : stcStepRecords(trans, aForward, buffer, frame.Filter);
        if (result == 0 && lock && stcIndexPath->RefNr != held) {
          if (heldNew) stcReleaseLock(held, false);
          held = 0;
          heldNew = false;
          const TzvRefNr ref = stcIndexPath->RefNr;
          const TzvLockResult r = stcTable->Locks().GetRecordLock(trans, this, ref, true, nullptr);
          if (r >= TzvLockResult::lrConflictUnknown && r <= TzvLockResult::lrConflictTransaction) {
            wanted = ref;
          } else {
            held = ref;
            heldNew = r == TzvLockResult::lrGrantedNew;
          }
        }
        if (result == 0 && wanted == 0 && buffer != nullptr) stcNotifyRead(aLockType, buffer, stcIndexPath->RefNr);
      }
      if (wanted == 0) break;
      bool grantedNew = false;
      result = stcLockRecord(wanted, false, zvrcRecordLocked, grantedNew);
      if (result != 0) {
        // Back on the crack in front of the record, so that the same call, retried, finds it again.
        if (aForward)
          stcIndexPath->SetToCrackBefore();
        else
          stcIndexPath->SetToCrackAfter();
        break;
      }
      held = wanted;
      heldNew = grantedNew;
      // Each repeat follows a change another transaction made at this place; the request's time bounds them.
      if (++repeats > 1) zvCheckRemainingTime();
    }
  } catch (const Exception&) {
    result = asoConvertException(std::current_exception());
  }
  if (result != 0 && heldNew) stcReleaseLock(held, false);
  return result;
}

// A client's forward step through a query's result: without a lock, on a table only this session reaches, outside a
// transaction (the content lock is then no lock), in record order, with no filter or key filter (no time limit) and
// nothing to tell of the read (no extender hears it, no referential engine). Nothing in such a step waits or reads the
// request's deadline (a step in record order reads neighbouring slots and blocks and checks none), so it arms none,
// and it takes the step of the full road (stcRecordGetNeighbour) without its frame: no content lock, filter time or
// record lock to begin and end, no notification. Any other step arms the deadline and takes the full road.
TzvResult TzvServerTableCursor::sbcRecordGetNextFramed(TzvLockType aLockType, PzvRecordBuffer aData) {
  if (sbcSessionPrivate && aLockType == TzvLockType::zvltNoLock && !sbcIsWriteOnly && stcIndexEngine == nullptr &&
      stcTransLink == nullptr && stcRefIntEngine == nullptr && sbcFilter == nullptr && sbcKeyFilter == nullptr &&
      !ExtendersActions().Contains(TzvEngineAction::eaRecordGet) && ActiveTrans() == nullptr) {
    if (stcIndexPath->IsEof()) return zvrcEndOfTable;
    if (stcEndMemo.RefNr != 0 && stcAtKnownEnd()) {
      stcIndexPath->SetToEof();
      return zvrcEndOfTable;
    }
    try {
      return stcStepRecords(nullptr, true, aData != nullptr || !stcRangeEnd.riValid ? aData : sbcRecordBuffer, nullptr);
    } catch (const Exception&) {
      return asoConvertException(std::current_exception());
    }
  }
  zvSetTimeoutHook(atoTimeout, false);
  return stcRecordGetNeighbour(true, aLockType, aData);
}

TzvResult TzvServerTableCursor::sbcRecordGetNext(TzvLockType aLockType, PzvRecordBuffer aData) {
  return stcRecordGetNeighbour(true, aLockType, aData);
}

TzvResult TzvServerTableCursor::sbcRecordGetPrior(TzvLockType aLockType, PzvRecordBuffer aData) {
  return stcRecordGetNeighbour(false, aLockType, aData);
}

// ---- records for keys ----------------------------------------------------------------------------------------------

// Searches the key in stcKeyBuffer: on the first turn with FindKey when aFirstCall, then by stepping over the keys
// equal to it. A found key outside the range counts as not found (8710, the path at EOF, BOF backward).
TzvResult TzvServerTableCursor::stcFindForKey(TzvBaseTransaction* aTrans, int32_t aFieldCount, int32_t aPartialLen,
                                              PzvRecordBuffer aBuffer, bool aMatchFirst, bool aFirstCall,
                                              TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                              const TzvResult& aTimeout) {
  TzvBaseIndexPath* path = stcIndexPath;
  TzvBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
  TzvResult result = 0;
  uint32_t rejected = 0;
  for (bool first = aFirstCall;; first = false) {
    bool found;
    if (first) {
      found = stcIndexEngine->FindKey(aTrans, stcKeyBuffer, aFieldCount, aPartialLen, 0, path,
                                      aMatchFirst ? TzvSearchKeyAction::skaEqualFirst : TzvSearchKeyAction::skaEqualLast,
                                      aKeyFilter) &&
              path->KeyValid;
    } else {
      found = (aMatchFirst ? stcIndexEngine->NextKey(aTrans, path, aKeyFilter)
                           : stcIndexEngine->PrevKey(aTrans, path, aKeyFilter)) &&
              path->KeyValid && keys->CompareKey(stcKeyBuffer, path->Key, aFieldCount, aPartialLen) == 0;
    }
    if (aTimeout != 0) return aTimeout;
    if (found && stcCompareKeyToRange(path->Key) != 0) found = false;
    if (!found) {
      if (aMatchFirst)
        path->SetToEof();
      else
        path->SetToBof();
      return zvrcRecordNotFound;
    }
    if (aBuffer != nullptr) stcTable->RecordEngine()->ReadRecord(aTrans, path->RefNr, aBuffer);
    if (aFilter != nullptr && !aFilter->MatchesBuffer(aBuffer)) {
      if (sbcFilterCheckTimeout(result)) return result;
      CheckAfterRejected(rejected);
      continue;
    }
    if (aBuffer != nullptr) stcNotifyRead(TzvLockType::zvltNoLock, aBuffer, path->RefNr);
    return 0;
  }
}

TzvResult TzvServerTableCursor::sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                                   PzvKeyOrRecordBuffer aKeyData, PzvRecordBuffer aData,
                                                   bool aMatchFirst, bool aFirstCall) {
  if (sbcIsWriteOnly) return stcWriteOnlyRead(zvrcRecordNotFound);
  if (stcIndexEngine == nullptr) return zvrcNoAssociatedIndex;
  TzvResult result = 0;
  try {
    result = aKeyData != nullptr ? stcKeyFrom(aDirectKey, aKeyData, stcKeyBuffer) : zvrcInvalidParameter;
    if (result != 0) return result;
    TReadFrame frame(this);
    result = frame.Begin();
    if (result != 0) return result;
    PzvRecordBuffer buffer = aData != nullptr || frame.Filter == nullptr ? aData : sbcRecordBuffer;
    result = stcFindForKey(ActiveTrans(), aFieldCount, aPartialLen, buffer, aMatchFirst, aFirstCall, frame.Filter,
                           frame.KeyFilter, frame.Timeout);
  } catch (const Exception&) {
    result = asoConvertException(std::current_exception());
  }
  return result;
}

TzvResult TzvServerTableCursor::sbcRecordGetForKeyBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                                        TzvBatchStreamAccess*& aAccess,
                                                        const TzvDataSetKeyBufferArray& aKeys, bool aMatchFirst,
                                                        bool aFirstCall) {
  aAccess = nullptr;
  if (sbcIsWriteOnly) return stcWriteOnlyRead(zvrcRecordNotFound);
  if (stcIndexEngine == nullptr) return zvrcNoAssociatedIndex;
  TzvBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
  // The keys come from a client: every one is checked before the first search.
  for (const TzvDataSetKeyBuffer* key : aKeys)
    if (!zvDataSetKeyBufferIsValid(key, keys->KeyLength(), acRecordLength, keys->MaxFieldCount()))
      return zvrcInvalidParameter;
  TzvResult result = 0;
  try {
    TReadFrame frame(this);
    result = frame.Begin();
    if (result != 0) return result;
    const int64_t cutoff = aCutoffSize < 0 ? INT32_MAX : aCutoffSize;
    TzvMemoryStream* stream = sbcStartBatch(aOptions, aAccess, cutoff);
    uint32_t bookmarkSize = 0;
    if (aOptions.Contains(O::gboBookmarks)) (void)sbcGetBookmarkSize(bookmarkSize);
    const uint32_t entrySize = acRecordLength + bookmarkSize;
    TzvBaseTransaction* trans = ActiveTrans();

    int32_t count = 0;
    TzvResult stop = 0;
    size_t done = 0;
    for (; done < aKeys.size() && stop == 0 && stream->Size() <= cutoff; ++done) {
      const TzvDataSetKeyBuffer& key = *aKeys[done];
      const int64_t entryStart = stream->Size();
      const int64_t recordAt = entryStart + 4;
      stream->SetSize(recordAt + entrySize);
      Put32(stream, entryStart, entrySize);
      TzvResult r;
      try {
        r = stcKeyFrom(key.dkbDirectKey, key.dkbKeyData, stcKeyBuffer);
        int32_t fieldCount = key.dkbFieldCount == 0 ? keys->MaxFieldCount() : key.dkbFieldCount;
        if (key.dkbPartialLen > 0) --fieldCount;
        if (r == 0) {
          frame.Timeout = 0;
          r = stcFindForKey(trans, fieldCount, key.dkbPartialLen, stream->ByteArray() + recordAt, aMatchFirst,
                            done == 0 ? aFirstCall : true, frame.Filter, frame.KeyFilter, frame.Timeout);
        }
        if (r == 0) r = sbcCompleteBatchEntry(stream, entryStart, entrySize, bookmarkSize, aOptions);
      } catch (const Exception&) {
        r = asoConvertException(std::current_exception());
      }
      if (r != 0 && EndsKeyBatch(r)) {
        stream->SetSize(entryStart);
        stop = r;
        break;
      }
      if (r != 0) {
        stream->SetSize(entryStart + 8);
        Put32(stream, entryStart, kErrorEntrySize);
        Put32(stream, entryStart + 4, static_cast<uint32_t>(r));
      }
      stream->SetPosition(stream->Size());
      ++count;
    }
    const TzvResult inner =
        stop != 0 ? stop : done == aKeys.size() ? (aMatchFirst ? zvrcEndOfTable : zvrcBeginningOfTable) : 0;
    Put32(stream, 0, static_cast<uint32_t>(inner));
    Put32(stream, 4, static_cast<uint32_t>(count));
    result = count > 0 ? 0 : inner;
  } catch (const Exception&) {
    result = asoConvertException(std::current_exception());
  }
  if (aAccess != nullptr) aAccess->Reset();
  return result;
}

// ---- record batches ------------------------------------------------------------------------------------------------

// The state of one record batch while the cursor's iteration fills it.
struct TzvServerTableCursor::TBatchCookie {
  TzvServerTableCursor* Cursor;
  TzvMemoryStream* Stream;
  PzvRecordBuffer Target; // where the engine reads the next record: the pending entry's record
  int64_t EntryStart;
  int64_t Cutoff;
  uint32_t EntrySize;
  uint32_t BookmarkSize;
  int32_t Count;
  int32_t MaxRecords;
  TzvResult Inner;
  TzvResult EndCode;
  bool Pending;
  TzvRecordGetBatchExOptions Options;

  void Reserve() {
    EntryStart = Stream->Size();
    Stream->SetSize(EntryStart + 4 + EntrySize);
    Put32(Stream, EntryStart, EntrySize);
    Target = Stream->ByteArray() + EntryStart + 4;
    Pending = true;
    Inner = EndCode;
  }
};

TzvRecordIteratorResult TzvServerTableCursor::stcRecordGetBatchIterator(void* aCookie, TzvRefNr aRefNr,
                                                                        PzvRecordBuffer) {
  TBatchCookie& c = *static_cast<TBatchCookie*>(aCookie);
  TzvServerTableCursor* self = c.Cursor;
  TzvMemoryStream* stream = c.Stream;
  c.Inner = 0;
  // Without an index the engine moves the path's reference only; the bookmark needs the path on the record.
  if (c.BookmarkSize > 0 && self->stcIndexEngine == nullptr) (void)self->stcIndexPath->SetToRecord(nullptr, aRefNr);
  const TzvResult r = self->sbcCompleteBatchEntry(stream, c.EntryStart, c.EntrySize, c.BookmarkSize, c.Options);
  if (r != 0) {
    stream->SetSize(c.EntryStart);
    c.Pending = false;
    c.Inner = r;
    return TzvRecordIteratorResult::rirStop;
  }
  stream->SetPosition(stream->Size());
  ++c.Count;
  c.Pending = false;
  if (stream->Size() >= c.Cutoff || c.Count >= c.MaxRecords) return TzvRecordIteratorResult::rirStop;
  c.Reserve();
  return TzvRecordIteratorResult::rirContinue;
}

TzvResult TzvServerTableCursor::sbcRecordGetBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                                  TzvBatchStreamAccess*& aAccess, int32_t aMaxRecords, bool aForward) {
  if (aMaxRecords < 1) aMaxRecords = INT32_MAX;
  const int64_t cutoff = aCutoffSize < 0 ? INT32_MAX : aCutoffSize;
  TzvResult result = 0;
  TBatchCookie cookie{};
  try {
    TzvMemoryStream* stream = sbcStartBatch(aOptions, aAccess, cutoff, aMaxRecords);
    cookie.Cursor = this;
    cookie.Stream = stream;
    cookie.Cutoff = cutoff;
    cookie.MaxRecords = aMaxRecords;
    cookie.EndCode = aForward ? zvrcEndOfTable : zvrcBeginningOfTable;
    cookie.Options = aOptions;
    if (aOptions.Contains(O::gboBookmarks)) (void)sbcGetBookmarkSize(cookie.BookmarkSize);
    cookie.EntrySize = acRecordLength + cookie.BookmarkSize;
    cookie.Reserve();

    const bool filtered = ActiveOrNil(sbcFilter) != nullptr || ActiveOrNil(sbcKeyFilter) != nullptr;
    TFilterTime time(this, filtered, &cookie.Inner);
    // A bookmark needs the path's key, which the index walks set only for a key iterator.
    TzvKeyIterator keyIterator;
    if (cookie.BookmarkSize > 0 && stcIndexEngine != nullptr)
      keyIterator = [](void*, TzvRefNr, PzvKeyBuffer) { return TzvKeyIteratorResult::kirContinue; };
    sbcIterate(&cookie.Target, keyIterator, &stcRecordGetBatchIterator, !aForward, &cookie,
               !aOptions.Contains(O::gboSetToBeginOrEnd));
  } catch (const Exception&) {
    result = asoConvertException(std::current_exception());
    cookie.Inner = result;
  }
  if (aAccess != nullptr) {
    TzvMemoryStream* stream = aAccess->Stream();
    if (cookie.Pending) stream->SetSize(cookie.EntryStart);
    if (stream->Size() >= zvcBatchHeaderSize) {
      if (result == 0 && cookie.Inner == zvrcFilterTimeout && cookie.Count == 0) result = zvrcFilterTimeout;
      Put32(stream, 0, static_cast<uint32_t>(cookie.Inner));
      Put32(stream, 4, static_cast<uint32_t>(cookie.Count));
    }
    aAccess->Reset();
  }
  return result;
}

// ---- iteration -----------------------------------------------------------------------------------------------------

// Hands the record aRefNr to aIterator as the engines' walks do: read into *aData when the caller gave a target,
// else lent from the engine. A record deleted meanwhile is passed over.
TzvRecordIteratorResult TzvServerTableCursor::stcIterateOne(TzvBaseTransaction* aTrans, TzvRefNr aRefNr,
                                                            PzvRecordBuffer* aData, const TzvRecordIterator& aIterator,
                                                            void* aCookie, TzvBaseFilterEngine* aFilter) {
  TzvBaseRecordEngine* records = stcTable->RecordEngine();
  try {
    if (aData == nullptr || *aData == nullptr)
      return records->ReadRecordForIterate(aTrans, aRefNr, aData, aIterator, aCookie, aFilter);
    if (!records->TryReadRecord(aTrans, aRefNr, *aData)) return TzvRecordIteratorResult::rirContinue;
  } catch (const EzvBaseException& e) {
    if (e.ErrorCode() != zvrcRecordDeleted) throw;
    return TzvRecordIteratorResult::rirContinue;
  }
  if (aFilter != nullptr && !aFilter->MatchesBuffer(*aData)) return TzvRecordIteratorResult::rirContinue;
  return aIterator(aCookie, aRefNr, *aData);
}

inline bool TzvServerTableCursor::stcVisitOneEntry(TzvBaseTransaction* aTrans, PzvRecordBuffer* aData,
                                            const TzvKeyIterator& aKeyIterator,
                                            const TzvRecordIterator& aRecordIterator, void* aCookie,
                                            TzvBaseFilterEngine* aFilter, const TzvRangeInfo& aStart,
                                            const TzvRangeInfo& aEnd) {
  if (typeid(*stcIndexEngine) != typeid(TzvStaticKeyBstarTreeIndexEngine)) return false;
  auto* bstar = static_cast<TzvStaticKeyBstarTreeIndexEngine*>(stcIndexEngine);
  if (aData == nullptr && !aRecordIterator && aKeyIterator && aFilter == nullptr) {
    bool found = false;
    if (!bstar->FindOneEntry(aTrans, stcIndexPath, aStart, aEnd, found)) return false;
    if (found && aKeyIterator(aCookie, stcIndexPath->RefNr, stcIndexPath->Key) != TzvKeyIteratorResult::kirStop)
      stcIndexPath->SetToEof();
    return true;
  }
  return aRecordIterator && bstar->MayHoldOneEntries() &&
         bstar->IterateOneEntry(aTrans, stcIndexPath, aData, aKeyIterator, aRecordIterator, aCookie, aStart, aEnd,
                                aFilter);
}

void TzvServerTableCursor::stcIterateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer* aData,
                                           const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecordIterator,
                                           void* aCookie, TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                           bool aBackward, bool aKeepPosition) {
  // A bound that does not follow the index order is walked by its whole leading fields (SearchedBound), or left out
  // of the walk, which then runs on to the index's edge; the key iterator passes over the keys outside the range.
  TzvBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
  TzvRangeInfo coarseStart, coarseEnd;
  const TzvRangeInfo* start = SearchedBound(keys, stcRangeStart, coarseStart);
  const TzvRangeInfo* end = SearchedBound(keys, stcRangeEnd, coarseEnd);
  const bool startOrdered = start == &stcRangeStart, endOrdered = end == &stcRangeEnd;
  // Entries only, forward, from no kept position and without filters, over a range that names at most one entry
  // (a search by the whole key of an index without duplicates): the entry is looked up and handed to the key
  // iterator without a walk. The path ends as the walk ends it: on the entry when the iterator stops there, else at
  // the end.
  // With records asked for (a point select by the whole key), the entry is looked up the same way and visited as the
  // walk visits it.
  if (!aBackward && !aKeepPosition && aKeyFilter == nullptr && startOrdered && endOrdered &&
      stcVisitOneEntry(aTrans, aData, aKeyIterator, aRecordIterator, aCookie, aFilter, stcRangeStart, stcRangeEnd))
    return;
  const TzvKeyIterator* keyIterator = &aKeyIterator;
  TzvKeyIterator inRange;
  if (!startOrdered || !endOrdered) {
    inRange = [&](void* aKeyCookie, TzvRefNr aRefNr, PzvKeyBuffer aKey) {
      if (zvCompareKeyToRange(keys, stcRangeStart, stcRangeEnd, aKey) != 0) return TzvKeyIteratorResult::kirSkipKey;
      return aKeyIterator ? aKeyIterator(aKeyCookie, aRefNr, aKey) : TzvKeyIteratorResult::kirContinue;
    };
    keyIterator = &inRange;
  }
  if (aBackward)
    stcIndexEngine->IterateBackward(aTrans, stcIndexPath, aData, *keyIterator, aRecordIterator, aCookie, start, end,
                                    aFilter, aKeyFilter, aKeepPosition);
  else
    stcIndexEngine->Iterate(aTrans, stcIndexPath, aData, *keyIterator, aRecordIterator, aCookie, start, end, aFilter,
                            aKeyFilter, aKeepPosition);
}

TzvResult TzvServerTableCursor::sbcIterate(PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                                           const TzvRecordIterator& aRecordIterator, bool aBackward, void* aCookie,
                                           bool aKeepPosition) {
  if (sbcIsWriteOnly) return 0;
  TContentRead content(this);
  const TzvResult locked = content.Begin();
  if (locked != 0) throw EzvServerEngineException(nullptr, locked);
  const TCursorInUse inUse(stcInUseCount);
  TzvBaseTransaction* trans = ActiveTrans();
  TzvBaseFilterEngine* filter = ActiveOrNil(sbcFilter);
  TzvBaseIndexPath* path = stcIndexPath;
  if (stcIndexEngine != nullptr) {
    stcIterateIndex(trans, aData, aKeyIterator, aRecordIterator, aCookie, filter, ActiveOrNil(sbcKeyFilter), aBackward,
                    aKeepPosition);
    return 0;
  }

  // Physical order: where the walk starts follows from the path's position.
  bool fromEnd = true;   // from the first (last, backward) record
  bool include = false;  // the path's record is visited first
  if (aKeepPosition) {
    switch (path->Position) {
    case P::ippBof:
      if (aBackward) return 0;
      break;
    case P::ippEof:
      if (!aBackward) return 0;
      break;
    case P::ippUnknown:
      break;
    case P::ippOnCrackBefore:
      fromEnd = false;
      include = !aBackward;
      break;
    case P::ippOnCrackAfter:
      fromEnd = false;
      include = aBackward;
      break;
    case P::ippOnKey:
      // Past the record the path stands on, as the index walks and the next and prior reads go: a batch that
      // stopped on a record goes on behind it instead of delivering it twice.
      fromEnd = false;
      break;
    }
    if (path->RefNr == 0) {
      fromEnd = true;
      include = false;
    }
  }
  TzvBaseRecordEngine* records = stcTable->RecordEngine();
  TzvRefNr ref = fromEnd ? 0 : path->RefNr;
  if (include && stcIterateOne(trans, ref, aData, aRecordIterator, aCookie, filter) == TzvRecordIteratorResult::rirStop) {
    (void)path->SetToRecord(nullptr, ref);
    return 0;
  }
  if (aBackward)
    records->IterateBackward(trans, ref, aData, aRecordIterator, aCookie, filter, !fromEnd, false);
  else
    records->Iterate(trans, ref, aData, aRecordIterator, aCookie, filter, !fromEnd, false);
  if (ref != 0)
    (void)path->SetToRecord(nullptr, ref);
  else if (aBackward)
    path->SetToBof();
  else
    path->SetToEof();
  return 0;
}

inline TzvResult TzvServerTableCursor::stcOneKeyReady(bool aEntriesOnly, bool aAtBegin) {
  // What sbcRangeSet leaves: no range (it is set anew, and reset, by the walk's caller otherwise) and the path at
  // the beginning.
  sbcRangeReset();
  if (sbcIsWriteOnly || stcIndexEngine == nullptr ||
      typeid(*stcIndexEngine) != typeid(TzvStaticKeyBstarTreeIndexEngine) ||
      !static_cast<TzvStaticKeyBstarTreeIndexEngine*>(stcIndexEngine)->MayHoldOneEntries() ||
      ActiveOrNil(sbcKeyFilter) != nullptr)
    return zvrcNoAssociatedIndex;
  if (aEntriesOnly && ActiveOrNil(sbcFilter) != nullptr) return zvrcNoAssociatedIndex;
  if (aAtBegin) stcIndexPath->SetToBof();
  return 0;
}

inline TzvResult TzvServerTableCursor::stcOneKeyStart(PzvRecordBuffer aKeyRecord, bool aEntriesOnly) {
  if (aKeyRecord == nullptr) {
    sbcRangeReset();
    return zvrcNoAssociatedIndex;
  }
  if (const TzvResult ready = stcOneKeyReady(aEntriesOnly); ready != 0) return ready;
  // The key goes where a range's start would hold it; both bounds of the one value are that key (one buffer, which
  // the index tells a point by without comparing the two).
  return stcIndexEngine->KeyEngine()->BuildKey(aKeyRecord, stcRangeStart.riKey, 0, true);
}

template <class V> TzvResult TzvServerTableCursor::stcOneKeyPoint(int32_t aFieldCount, const V& aVisit) {
  const TzvRangeInfo point{stcRangeStart.riKey, aFieldCount, 0, false, true};
  TContentRead content(this);
  const TzvResult locked = content.Begin();
  if (locked != 0) throw EzvServerEngineException(nullptr, locked);
  const TCursorInUse inUse(stcInUseCount);
  return aVisit(ActiveTrans(), point) ? 0 : zvrcNoAssociatedIndex;
}

template <class V>
TzvResult TzvServerTableCursor::stcOneKeyVisit(PzvRecordBuffer aKeyRecord, int32_t aFieldCount, bool aEntriesOnly,
                                               const V& aVisit) {
  if (const TzvResult started = stcOneKeyStart(aKeyRecord, aEntriesOnly); started != 0) return started;
  return stcOneKeyPoint(aFieldCount, aVisit);
}

inline bool TzvServerTableCursor::stcVisitPointEntry(TzvBaseTransaction* aTrans, const TzvRangeInfo& aPoint,
                                                     TzvKeyEntryVisit aVisit, void* aTarget) {
  // stcVisitOneEntry's way for entries only (the engine's class is known from the start). The path stands where the
  // lookup leaves it, as after SetToBof and the lookup: on the entry (its cache RefNr none unless the index sets
  // one), at the end where there is none, at the beginning where the index refuses the point or fails before
  // placing the path (at the end where it failed after).
  bool found = false;
  stcIndexPath->CacheRefNr = 0;
  try {
    if (!static_cast<TzvStaticKeyBstarTreeIndexEngine*>(stcIndexEngine)
             ->FindOneEntry(aTrans, stcIndexPath, aPoint, aPoint, found)) {
      stcIndexPath->SetToBof();
      return false;
    }
  } catch (...) {
    if (!stcIndexPath->IsEof()) stcIndexPath->SetToBof();
    throw;
  }
  if (found && aVisit(aTarget, stcIndexPath->RefNr)) stcIndexPath->SetToEof();
  return true;
}

TzvResult TzvServerTableCursor::sacVisitKeyEntry(PzvRecordBuffer aKeyRecord, int32_t aFieldCount,
                                                 TzvKeyEntryVisit aVisit, void* aTarget) {
  return stcOneKeyVisit(aKeyRecord, aFieldCount, true, [&](TzvBaseTransaction* aTrans, const TzvRangeInfo& aPoint) {
    return stcVisitPointEntry(aTrans, aPoint, aVisit, aTarget);
  });
}

inline TzvResult TzvServerTableCursor::stcFieldsKeyStart(const TzvKeyFieldImage* aFields, int32_t aCount,
                                                        bool aEntriesOnly) {
  // The entry's visit places the path whatever it finds (stcVisitPointEntry): it is set to the beginning only where
  // no visit follows.
  if (const TzvResult ready = stcOneKeyReady(aEntriesOnly, !aEntriesOnly); ready != 0) return ready;
  // The key engines of this server's tables, told by their exact classes.
  TzvBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
  if (keys == nullptr ||
      (typeid(*keys) != typeid(TzvCompKeyEngine) && typeid(*keys) != typeid(TzvNoNullCompKeyEngine)) ||
      !static_cast<const TzvCompKeyEngine*>(keys)->BuildSearchKey(aFields, aCount, stcRangeStart.riKey)) {
    if (aEntriesOnly) stcIndexPath->SetToBof();
    return zvrcInvalidParameter;
  }
  return 0;
}

inline bool TzvServerTableCursor::stcVisitPointRecord(TzvBaseTransaction* aTrans, const TzvRangeInfo& aPoint,
                                                      PzvRecordBuffer* aData, TzvRecordVisit aVisit,
                                                      void* aTarget) {
  // stcVisitOneEntry's way for records (the engine's class is known from the start).
  return static_cast<TzvStaticKeyBstarTreeIndexEngine*>(stcIndexEngine)
      ->VisitOneRecord(aTrans, stcIndexPath, aData, aVisit, aTarget, aPoint, aPoint, ActiveOrNil(sbcFilter));
}

TzvResult TzvServerTableCursor::sacVisitKeyFields(const TzvKeyFieldImage* aFields, int32_t aCount,
                                                  TzvKeyEntryVisit aVisit, void* aTarget) {
  if (const TzvResult started = stcFieldsKeyStart(aFields, aCount, true); started != 0) return started;
  return stcOneKeyPoint(aCount, [&](TzvBaseTransaction* aTrans, const TzvRangeInfo& aPoint) {
    return stcVisitPointEntry(aTrans, aPoint, aVisit, aTarget);
  });
}

TzvResult TzvServerTableCursor::sacVisitKeyFieldsRecord(const TzvKeyFieldImage* aFields, int32_t aCount,
                                                        PzvRecordBuffer* aData, TzvRecordVisit aVisit,
                                                        void* aTarget) {
  if (const TzvResult started = stcFieldsKeyStart(aFields, aCount, false); started != 0) return started;
  return stcOneKeyPoint(aCount, [&](TzvBaseTransaction* aTrans, const TzvRangeInfo& aPoint) {
    return stcVisitPointRecord(aTrans, aPoint, aData, aVisit, aTarget);
  });
}

TzvResult TzvServerTableCursor::sacIterateKey(PzvRecordBuffer aKeyRecord, int32_t aFieldCount, PzvRecordBuffer* aData,
                                              const TzvKeyIterator& aKeyIterator,
                                              const TzvRecordIterator& aRecordIterator, void* aCookie) {
  return stcOneKeyVisit(aKeyRecord, aFieldCount, !aRecordIterator,
                        [&](TzvBaseTransaction* aTrans, const TzvRangeInfo& aPoint) {
                          return stcVisitOneEntry(aTrans, aData, aKeyIterator, aRecordIterator, aCookie,
                                                  ActiveOrNil(sbcFilter), aPoint, aPoint);
                        });
}

TzvResult TzvServerTableCursor::sacVisitKeyRecord(PzvRecordBuffer aKeyRecord, int32_t aFieldCount,
                                                  PzvRecordBuffer* aData, TzvRecordVisit aVisit, void* aTarget) {
  return stcOneKeyVisit(aKeyRecord, aFieldCount, false, [&](TzvBaseTransaction* aTrans, const TzvRangeInfo& aPoint) {
    return stcVisitPointRecord(aTrans, aPoint, aData, aVisit, aTarget);
  });
}

TzvResult TzvServerTableCursor::sacIterateRefNrs(const TzvKeyIterator& aIterator, void* aCookie, bool aBackward) {
  if (sbcIsWriteOnly) return 0;
  // Without an index the walk goes by records, and a record filter needs each record read: those stay with
  // sbcIterate.
  if (stcIndexEngine == nullptr || ActiveOrNil(sbcFilter) != nullptr) return zvrcNoAssociatedIndex;
  return sbcIterate(nullptr, aIterator, TzvRecordIterator(), aBackward, aCookie, false);
}

TzvResult TzvServerTableCursor::sacCountRefNrs(int64_t& aCount) {
  aCount = 0;
  if (sbcIsWriteOnly) return 0;
  if (stcIndexEngine == nullptr || ActiveOrNil(sbcFilter) != nullptr) return zvrcNoAssociatedIndex;
  TContentRead content(this);
  const TzvResult locked = content.Begin();
  if (locked != 0) throw EzvServerEngineException(nullptr, locked);
  const TCursorInUse inUse(stcInUseCount);
  TzvBaseTransaction* trans = ActiveTrans();
  TzvBaseFilterEngine* keyFilter = ActiveOrNil(sbcKeyFilter);
  TzvRangeInfo coarseStart, coarseEnd;
  TzvBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
  if (SearchedBound(keys, stcRangeStart, coarseStart) == &stcRangeStart &&
      SearchedBound(keys, stcRangeEnd, coarseEnd) == &stcRangeEnd) {
    aCount = stcIndexEngine->CountRange(trans, stcIndexPath, &stcRangeStart, &stcRangeEnd, keyFilter);
    return 0;
  }
  // Keys of a collated prefix lie scattered: each entry is tested against the range on the walk.
  int64_t count = 0;
  stcIterateIndex(
      trans, nullptr,
      [&count](void*, TzvRefNr, PzvKeyBuffer) {
        ++count;
        return TzvKeyIteratorResult::kirContinue;
      },
      TzvRecordIterator(), nullptr, nullptr, keyFilter, false, false);
  aCount = count;
  return 0;
}

// ---- counts --------------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcGetRecordCount(TzvRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) {
  aRecCount = 0;
  if (sbcIsWriteOnly) return sbcWriteOnlyResult != 0 ? sbcWriteOnlyAnswer() : 0;
  TzvResult result = 0;
  try {
    TContentRead content(this);
    result = content.Begin();
    if (result != 0) return result;
    TzvBaseTransaction* trans = ActiveTrans();
    const bool filtered = ActiveOrNil(sbcFilter) != nullptr || ActiveOrNil(sbcKeyFilter) != nullptr;
    if (aOption == TzvRecordCountOption::rcoTotalRecordCount || stcIndexEngine == nullptr) {
      if (aOption >= TzvRecordCountOption::rcoServerFilteredKeyCount && filtered)
        result = stcCountRecords(aOption, aRecCount);
      else
        stcTable->RecordEngine()->GetRecordCount(trans, aRecCount);
    } else if (aOption >= TzvRecordCountOption::rcoRangedKeyCount &&
               (stcRangeStart.riValid || stcRangeEnd.riValid || filtered)) {
      if (aEstimate)
        result = stcIndexEngine->EstimateRecordCount(trans, &stcRangeStart, &stcRangeEnd, aRecCount, false);
      else
        result = stcCountRecords(aOption, aRecCount);
    } else {
      stcIndexEngine->GetKeyCount(trans, aRecCount);
    }
  } catch (const Exception&) {
    result = asoConvertException(std::current_exception());
  }
  return result;
}

// Counts by walking the cursor: the record number of the last record when the engine gives one, else step by step.
// Below the server-filtered count the filters are detached so that only the range counts; the path, the filters and
// the filter time limit are restored on every path.
TzvResult TzvServerTableCursor::stcCountRecords(TzvRecordCountOption aOption, uint32_t& aCount) {
  struct TRestore {
    TzvServerTableCursor* Self;
    TzvBaseIndexPath* Saved;
    TzvBaseFilterEngine* Filter;
    TzvBaseFilterEngine* KeyFilter;
    bool Detached;
    ~TRestore() {
      if (Detached) {
        Self->sbcFilter = Filter;
        Self->sbcKeyFilter = KeyFilter;
      }
      Self->sbcEnableFilterTimeout();
      Self->stcIndexPath->Assign(Saved);
      Saved->Free();
    }
  } restore{this, stcIndexPath->Duplicate(), sbcFilter, sbcKeyFilter,
            aOption < TzvRecordCountOption::rcoServerFilteredKeyCount};
  if (restore.Detached) {
    sbcFilter = nullptr;
    sbcKeyFilter = nullptr;
  }
  sbcDisableFilterTimeout();
  aCount = 0;
  sbcSetToEnd();
  TzvResult r = sbcRecordGetPrior(TzvLockType::zvltNoLock, nullptr);
  if (r == zvrcBeginningOfTable) return 0;
  if (r != 0) return r;
  uint32_t recNo = 0;
  if (sbcRecNoGet(recNo, false) == 0) {
    aCount = recNo;
    return 0;
  }
  sbcSetToBegin();
  for (;;) {
    r = sbcRecordGetNext(TzvLockType::zvltNoLock, nullptr);
    if (r == zvrcEndOfTable) return 0;
    if (r != 0) return r;
    ++aCount;
  }
}

TzvResult TzvServerTableCursor::stcCountInTask(TzvRecordCountOption aOption, uint32_t aStep,
                                               const std::function<bool(uint32_t aCount)>& aReport,
                                               uint32_t& aCount) {
  struct TRestore {
    TzvServerTableCursor* Self;
    TzvBaseIndexPath* Saved;
    TzvBaseFilterEngine* Filter;
    TzvBaseFilterEngine* KeyFilter;
    bool Detached;
    ~TRestore() {
      if (Detached) {
        Self->sbcFilter = Filter;
        Self->sbcKeyFilter = KeyFilter;
      }
      Self->stcIndexPath->Assign(Saved);
      Saved->Free();
    }
  } restore{this, stcIndexPath->Duplicate(), sbcFilter, sbcKeyFilter,
            aOption < TzvRecordCountOption::rcoServerFilteredKeyCount};
  if (restore.Detached) {
    sbcFilter = nullptr;
    sbcKeyFilter = nullptr;
  }
  if (aStep == 0) aStep = 1;
  aCount = 0;
  TzvResult r = SetToBegin();
  if (r != 0) return r;
  r = RecordGetNext(TzvLockType::zvltNoLock, nullptr);
  while (r == 0 || r == zvrcFilterTimeout) {
    if (r == 0) {
      ++aCount;
      if (aCount % aStep == 0 && aReport(aCount)) return zvrcUpdateAborted;
    }
    r = RecordGetNext(TzvLockType::zvltNoLock, nullptr);
  }
  return r == zvrcEndOfTable ? 0 : r;
}

TzvResult TzvServerTableCursor::GetRecordCountExAsync(TzvRecordCountOption aOption, TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (ResultRolledBack.load(std::memory_order_relaxed)) return zvrcResultRolledBack;
  zvSetTimeoutHook(atoTimeout, false);
  TzvRef<IzvSimpleLock> lock = atoLock;
  if (lock) {
    try {
      lock->Lock();
    } catch (...) {
      return asoConvertException(std::current_exception());
    }
  }
  bool held = lock.Get() != nullptr;
  TzvResult result = 0;
  TzvServerGetRecCountTaskInfo* counting = nullptr;
  try {
    if (sbcIsWriteOnly) {
      // Nothing to count: 0, with the write-only answer.
      result = sbcWriteOnlyResult != 0 ? sbcWriteOnlyAnswer() : 0;
      if (result == 0) {
        auto* done = new TzvServerDoNothingTaskInfo(Session(), 0);
        done->MakeSnapshot(0, 0, 0);
        done->MarkFinished();
        aTaskInfo = done;
      }
    } else {
      uint32_t known = 0;
      bool walk = false;
      {
        TContentRead content(this);
        result = content.Begin();
        if (result == 0) {
          TzvBaseTransaction* trans = ActiveTrans();
          const bool filtered = ActiveOrNil(sbcFilter) != nullptr || ActiveOrNil(sbcKeyFilter) != nullptr;
          if (aOption != TzvRecordCountOption::rcoTotalRecordCount && stcIndexEngine != nullptr) {
            stcIndexEngine->GetKeyCount(trans, known);
            walk = aOption >= TzvRecordCountOption::rcoRangedKeyCount &&
                   (stcRangeStart.riValid || stcRangeEnd.riValid || filtered);
          } else {
            stcTable->RecordEngine()->GetRecordCount(trans, known);
            walk = aOption >= TzvRecordCountOption::rcoServerFilteredKeyCount && filtered;
          }
        }
      }
      if (result == 0 && !walk) {
        auto* done = new TzvServerDoNothingTaskInfo(Session(), known);
        done->MakeSnapshot(known, known, 0);
        done->MarkFinished();
        aTaskInfo = done;
      } else if (result == 0) {
        // One background count per cursor: a second one that needs a walk is refused while the first task lives.
        if (sbcTaskInfo != nullptr) {
          result = zvSetMessage(zvrcObjectInUse, zvGetErrorString(zvrcObjectInUse));
        } else {
          counting = new TzvServerGetRecCountTaskInfo(aOption, this, known);
        }
      }
    }
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  // The count takes the session lock on its own thread: this request gives its hold up first.
  if (held) {
    held = false;
    lock->Unlock(result);
  }
  if (counting != nullptr) {
    if (result == 0) {
      try {
        result = zvStartServerTask(counting, u"Counting records");
      } catch (...) {
        result = asoConvertException(std::current_exception());
      }
    }
    if (result != 0) {
      try {
        counting->Free();
      } catch (...) {
      }
      return result;
    }
    aTaskInfo = counting;
  }
  return result;
}

// ---- graveyard and LSN check -------------------------------------------------------------------------------------

namespace {

// A key of aKeys for the length of one call.
class TTempKey {
public:
  explicit TTempKey(TzvBaseKeyEngine* aKeys) : fKeys(aKeys), fKey(aKeys->AllocKey()) {}
  ~TTempKey() { fKeys->FreeKey(fKey); }
  TTempKey(const TTempKey&) = delete;
  TTempKey& operator=(const TTempKey&) = delete;
  PzvKeyBuffer Get() const noexcept { return fKey; }

private:
  TzvBaseKeyEngine* fKeys;
  PzvKeyBuffer fKey;
};

} // namespace

TzvResult TzvServerTableCursor::GetDeletedRecords(TzvLSN aFromLSN, TzvRecordCacheInfos& aCacheInfos,
                                                  int32_t aMaxCount, TzvLSN* aCurrentLSN) {
  return atoPublicOperation(false, [&] {
    TzvLSN current = 0;
    const TzvResult r = stcGetDeletedRecords(aFromLSN, aCacheInfos, aMaxCount, current);
    if (aCurrentLSN != nullptr) *aCurrentLSN = current;
    return r;
  });
}

TzvResult TzvServerTableCursor::stcGetDeletedRecords(TzvLSN aFromLSN, TzvRecordCacheInfos& aCacheInfos,
                                                     int32_t aMaxCount, TzvLSN& aCurrentLSN) {
  aCacheInfos.clear();
  aCurrentLSN = 0;
  if (sbcIsWriteOnly) return stcWriteOnlyRead(zvrcInsufficientTableRights);
  TzvBaseIndexEngine* graveyard = stcGraveyardLSNIndex.Engine;
  if (graveyard == nullptr) return zvrcNoAssociatedIndex;
  if (aMaxCount < 1) return zvrcInvalidParameter;
  TzvResult result = 0;
  try {
    TContentRead content(this);
    result = content.Begin();
    if (result != 0) return result;

    struct TCollect {
      TzvRecordCacheInfos* Infos;
      int32_t Max;
      int32_t Count = 0;
      bool EndReached = true;
    } collect{&aCacheInfos, aMaxCount};
    aCacheInfos.resize(static_cast<size_t>(std::min(aMaxCount, kDeletedInitial)));
    // The graveyard's LSN index holds the deletion LSN as its key and the deleted record's reference as the entry's.
    auto keyIterator = [](void* aCookie, TzvRefNr aRefNr, PzvKeyBuffer aKey) -> TzvKeyIteratorResult {
      TCollect& c = *static_cast<TCollect*>(aCookie);
      if (static_cast<size_t>(c.Count) == c.Infos->size())
        c.Infos->resize(static_cast<size_t>(std::min<int64_t>(int64_t(c.Count) * 2, c.Max)));
      (*c.Infos)[static_cast<size_t>(c.Count++)] = {aRefNr, zvReadInt64LE(aKey)};
      if (c.Count < c.Max) return TzvKeyIteratorResult::kirSkipKey;
      c.EndReached = false;
      return TzvKeyIteratorResult::kirStop;
    };

    TTempKey from(graveyard->KeyEngine());
    TzvRangeInfo start{};
    if (aFromLSN != 0) {
      graveyard->KeyEngine()->ClearKey(from.Get());
      zvWriteUInt64LE(from.Get(), static_cast<uint64_t>(aFromLSN));
      start = {from.Get(), 1, 0, true, true};
    }
    graveyard->Iterate(ActiveTrans(), stcGraveyardLSNIndex.Path, nullptr, keyIterator, TzvRecordIterator(), &collect,
                       aFromLSN != 0 ? &start : nullptr, nullptr, nullptr, nullptr, false);
    aCacheInfos.resize(static_cast<size_t>(collect.Count));
    if (collect.Count == 0 && collect.EndReached) return zvrcEndOfTable;
    aCurrentLSN = collect.EndReached ? stcGetCurrentLSN() : aCacheInfos.back().rciModifyLSN;
  } catch (const Exception&) {
    aCacheInfos.clear();
    aCurrentLSN = 0;
    result = asoConvertException(std::current_exception());
  }
  return result;
}

TzvResult TzvServerTableCursor::ContainsLSNRefNr(TzvLSN& aLSN, TzvRefNr& aRefNr) {
  if (aLSN == 0 && aRefNr == 0) return zvrcNoCurrentRecord;
  if (!(aLSN != 0 && stcLSNIndex.Engine != nullptr) && !(aRefNr != 0 && stcRefNrIndex.Engine != nullptr))
    return zvrcNoAssociatedIndex;
  return atoPublicOperation(false, [&] { return stcContainsLSNRefNr(aLSN, aRefNr); });
}

TzvResult TzvServerTableCursor::stcContainsLSNRefNr(TzvLSN& aLSN, TzvRefNr& aRefNr) {
  if (sbcIsWriteOnly) return stcWriteOnlyRead(zvrcInsufficientTableRights);
  TzvBaseIndexEngine* byLSN = stcLSNIndex.Engine;
  TzvBaseIndexEngine* byRefNr = stcRefNrIndex.Engine;
  const int32_t lsnField = acSFI != nullptr ? acSFI->sfiFields[size_t(TzvSpecialFieldType::sftModifyLSN)] : -1;
  TzvResult result = 0;
  PzvRecordBuffer record = nullptr;
  try {
    TContentRead content(this);
    result = content.Begin();
    if (result != 0) return result;
    TzvBaseTransaction* trans = ActiveTrans();
    TzvFieldsDescriptor* fields = stcTable->FieldsDescriptor();
    record = RecordBufferAlloc();
    if (aLSN != 0 && byLSN != nullptr && lsnField >= 0) {
      // The key of the modify-LSN index is built from a record that holds the LSN.
      const int64_t lsn = aLSN;
      fields->SetRecordField(lsnField, record, &lsn);
      TTempKey key(byLSN->KeyEngine());
      TzvBaseIndexPath* path = stcLSNIndex.Path;
      result = byLSN->KeyEngine()->BuildKey(record, key.Get(), 0, true);
      if (result == 0) {
        if (!byLSN->FindKey(trans, key.Get(), 1, 0, 0, path, TzvSearchKeyAction::skaAnyEqual, nullptr) ||
            !path->IsOnKey()) {
          result = zvrcRecordNotFound;
        } else {
          const TzvRefNr ref = IsCache() ? path->CacheRefNr : path->RefNr;
          if (aRefNr != 0 && aRefNr != ref)
            result = zvrcRecordDeleted;
          else
            aRefNr = ref;
        }
      }
    } else if (byRefNr == nullptr) {
      result = zvrcNoAssociatedIndex;
    } else {
      TTempKey key(byRefNr->KeyEngine());
      TzvBaseIndexPath* path = stcRefNrIndex.Path;
      // A cache cursor's reference is the cache RefNr, which its sequential access index takes from the records'
      // RefNr field: the key is built from a record holding it, and the entry found names the record's own RefNr,
      // so the search must not also ask for the given number as the entry's RefNr.
      int32_t refNrField = -1;
      if (IsCache() && fields->HasRefNrField(refNrField)) fields->SetRecordField(refNrField, record, &aRefNr);
      result = byRefNr->KeyEngine()->BuildKey(record, key.Get(), aRefNr, true);
      const TzvRefNr entryRefNr = IsCache() ? 0 : aRefNr;
      if (result == 0 &&
          (!byRefNr->FindKey(trans, key.Get(), 0, 0, entryRefNr, path, TzvSearchKeyAction::skaAnyEqual, nullptr) ||
           !path->IsOnKey()))
        result = zvrcRecordNotFound;
      if (result == 0 && lsnField >= 0) {
        stcTable->RecordEngine()->ReadRecord(trans, path->RefNr, record);
        bool isNull = true;
        int64_t stored = 0;
        fields->GetRecordField(lsnField, record, isNull, &stored);
        if (!isNull) {
          if (aLSN != 0 && aLSN != stored)
            result = zvrcRecordDeleted;
          else
            aLSN = stored;
        }
      }
    }
  } catch (const Exception&) {
    result = asoConvertException(std::current_exception());
  }
  if (record != nullptr) RecordBufferFree(record);
  return result;
}
