/*
 * Moves a table cursor to a place in its table and keeps that place. The current place is held in
 * stcIndexPath, which the methods here move by key, bookmark, reference number, record number,
 * filter or another cursor. With an index engine the work goes through it and the two range
 * bounds; without one, the record engine and the bare reference number serve instead. A path that
 * lands on a key outside the range is pushed to the beginning or end by ApplyRange. The key and
 * filter searches run under a shared content lock, and stcKeyBuffer and sbcRecordBuffer are
 * scratch space that several methods overwrite.
 */
#include "zvllConst.h"
#include "zvllException.h"
#include "zvsrIndexEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerTableCursor.h"
#include "zvseStaticKeyBstarTree.h"

#include <typeinfo>

namespace {

// The standalone bookmark size of a cursor without a path.
constexpr uint32_t zvcNoPathBookmarkSize = 24;

// Tells sbcSetToKey on which side of the found key to park, and to which end of the index a search
// without a match goes.
bool BackwardAction(TzvSearchKeyAction aAction) noexcept {
  using A = TzvSearchKeyAction;
  return aAction == A::skaEqualLast || aAction == A::skaSmallerEqual || aAction == A::skaSmaller;
}

// Only an exact search reports a miss as zvrcRecordNotFound; the other actions answer 0 and leave
// the path at an end.
bool EqualAction(TzvSearchKeyAction aAction) noexcept {
  return aAction == TzvSearchKeyAction::skaEqualFirst || aAction == TzvSearchKeyAction::skaEqualLast;
}

// Runs aWork between the shared content lock and its end.
template <class F> TzvResult UnderSharedContentLock(TzvServerTableCursor* aCursor, F&& aWork) {
  // A refused lock returns before aWork runs and without an end call, since nothing was taken that
  // would have to be given back.
  const TzvResult locked = aCursor->sbcBeginContentLock(false, false, false);
  if (locked != 0) return locked;
  TzvResult result = 0;
  try {
    result = aWork();
  } catch (...) {
    // Outside a transaction the lock is a read entry in the table's portal, so it has to be left
    // on an exception too; otherwise the entry would stay and keep commits out.
    aCursor->sbcEndContentLock();
    throw;
  }
  aCursor->sbcEndContentLock();
  return result;
}

} // namespace

// ---- range test and validation -------------------------------------------------------------------------------------

int32_t TzvServerTableCursor::stcCompareKeyToBounds(const void* aKey) {
  return zvCompareKeyToRange(KeyEngine(), stcRangeStart, stcRangeEnd, aKey);
}

// A path on a key outside the range moves to the end of the range it lies beyond.
static void ApplyRange(TzvServerTableCursor* aCursor, TzvBaseIndexPath* aPath) {
  // A path that is not on a key, or that carries no valid key, stays where it is: there is nothing
  // to compare with the bounds.
  if (aPath == nullptr || !aPath->IsOnKey() || !aPath->KeyValid) return;
  const int32_t side = aCursor->stcCompareKeyToRange(aPath->Key);
  if (side < 0)
    aPath->SetToBof();
  else if (side > 0)
    aPath->SetToEof();
}

// The order matters: revalidation may move the path to another key, so the range is tested
// afterwards, and the state returned is that of the path after both steps. A cursor without an
// index has neither step and answers with the path's state alone.
TzvResult TzvServerTableCursor::stcValidatePosition() {
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  if (stcIndexEngine != nullptr) {
    stcIndexEngine->ValidateIndexPath(ActiveTrans(), stcIndexPath);
    ApplyRange(this, stcIndexPath);
  }
  return stcIndexPath->CheckCurrentState();
}

// ---- save and restore ----------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::SavePath() {
  if (stcIndexPath == nullptr) return 0;
  // RestorePath leaves its replaced path in stcTempPath; taking that object over spares a new
  // allocation. After the swap stcSavePath is either a path to assign into or still null, in which
  // case the current path is duplicated. Either way the saved path is a separate object, so later
  // moves of stcIndexPath do not touch it.
  if (stcSavePath == nullptr) std::swap(stcSavePath, stcTempPath);
  if (stcSavePath != nullptr)
    stcSavePath->Assign(stcIndexPath);
  else
    stcSavePath = stcIndexPath->Duplicate();
  return 0;
}

// Swaps pointers instead of copying. A save is good for one restore: stcSavePath is null
// afterwards, so a second call without a SavePath in between answers zvrcNoCurrentRecord.
TzvResult TzvServerTableCursor::RestorePath() {
  if (stcSavePath == nullptr) return zvrcNoCurrentRecord;
  // The old spare has to be freed before the pointer is overwritten. The path replaced now becomes
  // the new spare, so a pointer to stcIndexPath taken before this call no longer points to the
  // cursor's current path.
  zvFreeAndNil(stcTempPath);
  stcTempPath = stcIndexPath;
  stcIndexPath = stcSavePath;
  stcSavePath = nullptr;
  return 0;
}

// ---- begin, end, position ------------------------------------------------------------------------------------------

void TzvServerTableCursor::sbcSetToBegin() {
  if (stcIndexPath != nullptr) stcIndexPath->SetToBof();
}

void TzvServerTableCursor::sbcSetToEnd() {
  if (stcIndexPath != nullptr) stcIndexPath->SetToEof();
}

TzvIndexPathPosition TzvServerTableCursor::sbcGetPosition() {
  return stcIndexPath != nullptr ? stcIndexPath->Position : TzvIndexPathPosition::ippUnknown;
}

// 0 stands for no record here; sacNoteLeafSpot and sbcSetToFilter treat a reference number of 0
// the same way.
TzvRefNr TzvServerTableCursor::sacGetRefNr() {
  return stcIndexPath != nullptr ? stcIndexPath->RefNr : 0;
}

TzvResult TzvServerTableCursor::sacSetRefNr(TzvRefNr aRefNr) {
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  // No record data goes along, so the path has just the number to work with; sbcSetToCursor passes
  // a record buffer where an index needs one.
  return stcIndexPath->SetToRecord(nullptr, aRefNr);
}

TzvResult TzvServerTableCursor::sacGetRecordByID(TzvRefNr aRefNr, PzvRecordBuffer aRecordBuffer) {
  // Like every other read worker: a cursor without read right reads nothing.
  if (sbcIsWriteOnly) return stcWriteOnlyRead(zvrcRecordNotFound);
  // The read also moves the cursor: its path goes to aRefNr first, and the buffer is filled only
  // if the path accepted that number.
  const TzvResult result = sacSetRefNr(aRefNr);
  if (result == 0 && stcTable->RecordEngine() != nullptr)
    stcTable->RecordEngine()->ReadRecord(ActiveTrans(), aRefNr, aRecordBuffer);
  return result;
}

// ---- a walk's leaf entry, kept for a later change of the same record ----------------------------------------------

bool TzvServerTableCursor::sacNoteLeafSpot(TzvIndexLeafSpot& aSpot) const {
  // Page, item, counter and LSN are members of this one path class, so the index engine must be of
  // exactly the matching type. On a false answer aSpot is left unchanged.
  if (stcIndexEngine == nullptr || stcIndexPath == nullptr ||
      typeid(*stcIndexEngine) != typeid(TzvStaticKeyBstarTreeIndexEngine))
    return false;
  const auto* path = TzvStaticKeyBstarTreeIndexPath::OwnClass(stcIndexPath);
  // A spot is worth noting only for a live entry whose leaf is known; page 0 or reference number 0
  // means there is nothing to find again.
  if (path == nullptr || path->Position != TzvIndexPathPosition::ippOnKey || path->Deleted || path->Page == 0 ||
      path->RefNr == 0)
    return false;
  aSpot = {stcIndexEngine, path->RefNr, path->Page, path->Item, path->Counter, path->LSN};
  return true;
}

// The counterpart of sacNoteLeafSpot: gives a noted leaf position to a path that stands on the
// same record of the same index but may not know its leaf.
void TzvServerTableCursor::stcTakeLeafSpot(const TzvIndexLeafSpot& aSpot) {
  auto* path = TzvStaticKeyBstarTreeIndexPath::OwnClass(stcIndexPath);
  // Only a path standing on that record by its own key: the leaf entry adds where it lies, the index engine checks
  // by the leaf's change counter and LSN that it still lies there before it trusts it.
  if (path == nullptr || aSpot.Index != stcIndexEngine || aSpot.Page == 0 || path->RefNr != aSpot.RefNr ||
      path->Position != TzvIndexPathPosition::ippOnKey || path->Deleted || !path->KeyValid)
    return;
  // The four values belong together: counter and LSN vouch for this page and item, so copying only
  // some of them would defeat the index engine's check.
  path->Page = aSpot.Page;
  path->Item = aSpot.Item;
  path->Counter = aSpot.Counter;
  path->LSN = aSpot.LSN;
}

// ---- keys ----------------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::stcKeyFrom(bool aDirectKey, PzvKeyOrRecordBuffer aKeyData, PzvKeyBuffer aKey) {
  // aDirectKey says what aKeyData points to: a finished key, which is copied, or a record, from
  // which the key is built. The result lands in the caller's aKey, which must already be
  // allocated.
  TzvBaseKeyEngine* keys = KeyEngine();
  if (keys == nullptr) return zvrcNoAssociatedIndex;
  if (aKeyData == nullptr) return zvrcInvalidParameter;
  if (aDirectKey) {
    keys->CopyKey(aKeyData, aKey);
    return 0;
  }
  // The last argument is the filter switch that BuildKey below passes on as aIgnoreFilter: a
  // search or bound value gets its key whether or not the index filter would admit such a record.
  return keys->BuildKey(aKeyData, aKey, 0, true);
}

TzvResult TzvServerTableCursor::BuildKey(PzvRecordBuffer aRecord, PzvKeyBuffer aKey, bool aIgnoreFilter) {
  TzvBaseKeyEngine* keys = KeyEngine();
  if (keys == nullptr) return zvrcNoAssociatedIndex;
  return keys->BuildKey(aRecord, aKey, 0, aIgnoreFilter);
}

TzvResult TzvServerTableCursor::KeyToRecord(PzvKeyBuffer aKey, PzvRecordBuffer aRecord) {
  TzvBaseKeyEngine* keys = KeyEngine();
  if (keys == nullptr) return zvrcNoAssociatedIndex;
  return keys->KeyToRecord(aKey, aRecord);
}

// The temporary keys go back to the key engine on every path.
TzvResult TzvServerTableCursor::sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                               PzvKeyOrRecordBuffer aKeyData1, bool aDirectKey2,
                                               PzvKeyOrRecordBuffer aKeyData2, TzvValueRelationship& aResult) {
  // 0 is also the answer for equal keys, so aResult means something only when the return code is
  // 0.
  aResult = 0;
  TzvBaseKeyEngine* keys = KeyEngine();
  if (keys == nullptr) return zvrcNoAssociatedIndex;
  // Each side starts with a null key and allocates one only when it has to be built from a record;
  // the destructor then frees just what was allocated, also on the early returns below.
  struct TTempKey {
    TzvBaseKeyEngine* Keys;
    PzvKeyBuffer Key = nullptr;
    ~TTempKey() {
      if (Key != nullptr) Keys->FreeKey(Key);
    }
  } temp1{keys}, temp2{keys};
  const void* key1 = aKeyData1;
  const void* key2 = aKeyData2;
  if (!aDirectKey1) {
    temp1.Key = keys->AllocKey();
    if (const TzvResult r = keys->BuildKey(aKeyData1, temp1.Key, 0, true); r != 0) return r;
    key1 = temp1.Key;
  }
  if (!aDirectKey2) {
    temp2.Key = keys->AllocKey();
    if (const TzvResult r = keys->BuildKey(aKeyData2, temp2.Key, 0, true); r != 0) return r;
    key2 = temp2.Key;
  }
  // A direct key is used through the caller's own pointer, without a copy, so a null one is caught
  // here before the comparison.
  if (key1 == nullptr || key2 == nullptr) return zvrcInvalidParameter;
  aResult = static_cast<int8_t>(keys->CompareKey(key1, key2, aFieldCount, aPartialLen));
  return 0;
}

// Only the first key field is compared; the path moves to the key found.
bool TzvServerTableCursor::sacHasKey(int32_t aIndex, TzvVariant& aValue) {
  TzvBaseKeyEngine* keys = KeyEngine();
  if (keys == nullptr || sbcRecordBuffer == nullptr) return false;
  try {
    // Writes the value into the cursor's record buffer, so the buffer's former field content is
    // lost. A value that cannot be converted to the field's type counts as not found rather than
    // as an error.
    SetFieldAsVariantSelf(sbcRecordBuffer, aIndex, aValue);
  } catch (const Exception&) {
    return false;
  }
  if (keys->BuildKey(sbcRecordBuffer, stcKeyBuffer, 0, true) != 0) return false;
  // The key is built with all its fields from the buffer, but the field count of 1 keeps the rest
  // out of the comparison. No key filter is applied and no content lock is taken here.
  return stcIndexEngine->FindKey(ActiveTrans(), stcKeyBuffer, 1, 0, 0, stcIndexPath, TzvSearchKeyAction::skaAnyEqual,
                                 nullptr);
}

TzvResult TzvServerTableCursor::sbcSetToKey(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                                            bool aDirectKey, PzvKeyOrRecordBuffer aKeyData) {
  if (stcIndexEngine == nullptr) return zvrcNoAssociatedIndex;
  // The key is built before the lock is requested, so unusable key data is refused without
  // touching the content lock.
  if (const TzvResult r = stcKeyFrom(aDirectKey, aKeyData, stcKeyBuffer); r != 0) return r;
  return UnderSharedContentLock(this, [&]() -> TzvResult {
    const bool found = stcIndexEngine->FindKey(ActiveTrans(), stcKeyBuffer, aFieldCount, aPartialLen, 0, stcIndexPath,
                                               aSearchAction, sbcKeyFilter);
    const bool backward = BackwardAction(aSearchAction);
    if (found) {
      ApplyRange(this, stcIndexPath);
      if (stcIndexPath->IsOnKey()) {
        // The path is parked beside the key, not on it, so that the next step in the search
        // direction meets the key itself. With keys 10, 20 and 30, skaSmallerEqual for 25 finds 20
        // and parks just after it; skaEqualFirst for 20 parks just before it.
        if (backward)
          stcIndexPath->SetToCrackAfter();
        else
          stcIndexPath->SetToCrackBefore();
        return 0;
      }
      // The key exists but lies outside the range, and ApplyRange has already moved the path to
      // that end. An exact search counts this as a miss.
      return EqualAction(aSearchAction) ? zvrcRecordNotFound : 0;
    }
    // With no match, a backward search has run out at the front and a forward one at the back.
    // With keys 10, 20 and 30, skaSmaller for 10 therefore ends at the beginning.
    if (backward)
      stcIndexPath->SetToBof();
    else
      stcIndexPath->SetToEof();
    return EqualAction(aSearchAction) ? zvrcRecordNotFound : 0;
  });
}

// ---- ranges --------------------------------------------------------------------------------------------------------

void TzvServerTableCursor::sbcRangeReset() {
  // Clears only the flags: the key buffers stay in place for the next sbcRangeSet, and the path is
  // not moved.
  stcRangeStart.riValid = false;
  stcRangeEnd.riValid = false;
}

TzvResult TzvServerTableCursor::sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                            PzvKeyOrRecordBuffer aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                            int32_t aPartialLen2, bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2,
                                            bool aKeyIncl2) {
  // The old range goes first, so a failure further down leaves the cursor without a range rather
  // than with the old one or half of the new one.
  sbcRangeReset();
  if (stcIndexEngine == nullptr) return zvrcNoAssociatedIndex;
  // Called once the bound's key has been written, so riValid never marks a bound whose key failed
  // to build. A bound whose key data is null is not set at all, which leaves that side open.
  const auto setBound = [](TzvRangeInfo& aBound, int32_t aFieldCount, int32_t aPartialLen, bool aInclusive) {
    aBound.riFieldCount = aFieldCount;
    aBound.riPartitial = aPartialLen;
    aBound.riExclusive = !aInclusive;
    aBound.riValid = true;
  };
  if (aKeyData1 != nullptr) {
    if (const TzvResult r = stcKeyFrom(aDirectKey1, aKeyData1, stcRangeStart.riKey); r != 0) {
      sbcRangeReset();
      return r;
    }
    setBound(stcRangeStart, aFieldCount1, aPartialLen1, aKeyIncl1);
  }
  if (aKeyData2 != nullptr) {
    // Both ends from the same data (a range of one key value): the end takes the start's key.
    if (stcRangeStart.riValid && aKeyData2 == aKeyData1 && aDirectKey2 == aDirectKey1) {
      // Saves building the same key twice. Field count, partial length and inclusion are still set
      // separately for the end, so the two bounds may differ in those.
      stcIndexEngine->KeyEngine()->CopyKey(stcRangeStart.riKey, stcRangeEnd.riKey);
    } else if (const TzvResult r = stcKeyFrom(aDirectKey2, aKeyData2, stcRangeEnd.riKey); r != 0) {
      sbcRangeReset();
      return r;
    }
    setBound(stcRangeEnd, aFieldCount2, aPartialLen2, aKeyIncl2);
  }
  // The former position may lie outside the new range, so the cursor starts over at the beginning.
  stcIndexPath->SetToBof();
  return 0;
}

// ---- bookmarks -----------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcGetBookmarkSize(uint32_t& aSize) {
  aSize = stcIndexPath != nullptr ? stcIndexPath->BookmarkSize() : zvcNoPathBookmarkSize;
  return 0;
}

TzvResult TzvServerTableCursor::sbcGetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) {
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  return stcIndexPath->GetBookmark(aBookmark, aSize, false);
}

TzvResult TzvServerTableCursor::sbcGetBookmarkCache(PzvBookmarkBuffer aBookmark, uint32_t aSize) {
  // Only a cache cursor has the path write the cache form, chosen by the true passed below;
  // sbcGetBookmark asks for the ordinary form with false. sbcSetToBookmark has to be told through
  // aIsCache which form it receives.
  if (!IsCache()) return TzvServerBaseCursor::sbcGetBookmarkCache(aBookmark, aSize);
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  return stcIndexPath->GetBookmark(aBookmark, aSize, true);
}

TzvResult TzvServerTableCursor::sbcCompareBookmarks(PzvBookmarkBuffer aBookmark1, PzvBookmarkBuffer aBookmark2,
                                                    uint32_t aSize, TzvValueRelationship& aCompResult) {
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  int32_t c = 0;
  const TzvResult result = stcIndexPath->CompareBookmarks(aBookmark1, aBookmark2, aSize, c);
  aCompResult = c;
  return result;
}

// A bookmark is outside input: the path checks its form; a record it names is taken only when its key lies inside
// the range (the reads revalidate the path and apply the filters before they return a record). A position byte
// that names no position is refused, and a position on or beside a key of an index without a key to find it by
// goes to the beginning, as the index's own revalidation would put it, never onto the bare reference number.
TzvResult TzvServerTableCursor::sbcSetToBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize, bool aIsCache) {
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  const TzvResult result = stcIndexPath->SetToBookmark(aBookmark, aSize, aIsCache);
  if (result != 0) return result;
  using P = TzvIndexPathPosition;
  const P position = stcIndexPath->Position;
  // The second test relies on ippEof being the highest position; a position added after it would
  // be refused here. The path has already taken the bad value, so it is reset before the error is
  // returned.
  if (position == P::ippUnknown || position > P::ippEof) {
    stcIndexPath->SetToBof();
    return zvrcBookmarksMismatch;
  }
  // Beginning and end need no key, and without an index the reference number is enough; only the
  // positions in between depend on a valid key. Going to the beginning here is not reported as an
  // error.
  if (stcIndexEngine != nullptr && position != P::ippBof && position != P::ippEof && !stcIndexPath->KeyValid) {
    stcIndexPath->SetToBof();
    return 0;
  }
  ApplyRange(this, stcIndexPath);
  return 0;
}

TzvResult TzvServerTableCursor::sbcBookmarkAsVariant(PzvBookmarkBuffer aBookmark, uint32_t aSize,
                                                     TzvVariant& aVariant) {
  aVariant = TzvVariant();
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  TzvKeyValues values;
  const TzvResult result = stcIndexPath->BookmarkAsVariant(aBookmark, aSize, values);
  if (result != 0) return result;
  // One key value is returned as it is, and a bookmark without values gives success with an empty
  // variant. Two or more are refused.
  if (values.size() == 1) {
    aVariant = values.front();
    return 0;
  }
  if (values.empty()) return 0;
  return NotSupported(u"BookmarkAsVariant of a key of several fields");
}

// ---- other cursors and filters -------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcSetToCursor(TzvAbstractCursor* aCursor) {
  auto* other = dynamic_cast<TzvServerTableCursor*>(aCursor);
  if (other == nullptr) return zvrcInvalidHandle;
  if (other->stcTable != stcTable) return zvrcDifferentTableCursor;
  if (other->SessionLock() != SessionLock()) return zvrcDifferentSessions;
  if (stcIndexPath == nullptr || other->stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  // On the same index the path can be copied as it stands. On different indexes the other path's
  // key is of no use, so the record is read through the other cursor and this path is set from the
  // record data; this overwrites sbcRecordBuffer.
  if (other->stcIndexEngine == stcIndexEngine) {
    stcIndexPath->Assign(other->stcIndexPath);
  } else {
    const TzvResult read = other->sbcRecordGet(TzvLockType::zvltNoLock, sbcRecordBuffer);
    if (read != 0) return read;
    const TzvResult set = stcIndexPath->SetToRecord(sbcRecordBuffer, other->stcIndexPath->RefNr);
    if (set != 0) return set;
  }
  // The other cursor may have a different range, so its position is tested against this one's. The
  // answer is 0 even if that moves the path to an end.
  ApplyRange(this, stcIndexPath);
  return 0;
}

TzvResult TzvServerTableCursor::sbcSetToFilter(TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                               bool aForward) {
  if (sbcIsWriteOnly) return sbcWriteOnlyResult == 0 ? zvrcNoCurrentRecord : sbcWriteOnlyAnswer();
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  try {
    return UnderSharedContentLock(this, [&]() -> TzvResult {
      TzvSetToFilterCookie cookie{aFilter, aKeyFilter};
      const TzvRecordIterator recordIterator = [](void* aCookie, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
        return sbcSetToFilterRecIterator(aCookie, aRefNr, aRecord) ? TzvRecordIteratorResult::rirStop
                                                                   : TzvRecordIteratorResult::rirContinue;
      };
      // When the order is that of the reference numbers, the records can be walked directly
      // instead of through an index.
      const bool refKeys = stcIndexEngine == nullptr || dynamic_cast<TzvRefKeyEngine*>(KeyEngine()) != nullptr;
      if (refKeys) {
        TzvRefNr refNr = 0;
        PzvRecordBuffer data = sbcRecordBuffer;
        if (aForward)
          stcTable->RecordEngine()->Iterate(ActiveTrans(), refNr, &data, recordIterator, &cookie, sbcFilter, false,
                                            false);
        else
          stcTable->RecordEngine()->IterateBackward(ActiveTrans(), refNr, &data, recordIterator, &cookie, sbcFilter,
                                                    false, false);
        // refNr goes in as 0 and comes back as the record at which the iterator stopped; still 0
        // means that no record matched, and the path goes to the end in either direction.
        if (refNr == 0) {
          stcIndexPath->SetToEof();
        } else {
          const TzvResult set = stcIndexPath->SetToRecord(sbcRecordBuffer, refNr);
          if (set != 0) return set;
          // The walk over the records knows nothing of the range, so the path is checked against
          // index and range afterwards. Its answer is not needed here, because the IsOnKey test at
          // the end decides the result.
          if (stcIndexEngine != nullptr) stcValidatePosition();
        }
      } else {
        const TzvKeyIterator keyIterator = [](void* aCookie, TzvRefNr aRefNr, PzvKeyBuffer aKey) {
          return sbcSetToFilterKeyIterator(aCookie, aRefNr, aKey) ? TzvKeyIteratorResult::kirSkipKey
                                                                  : TzvKeyIteratorResult::kirContinue;
        };
        PzvRecordBuffer data = sbcRecordBuffer;
        // The index walk takes a backward flag, hence the negated aForward.
        stcIterateIndex(ActiveTrans(), &data, keyIterator, recordIterator, &cookie, sbcFilter, sbcKeyFilter, !aForward,
                        false);
      }
      return stcIndexPath->IsOnKey() ? 0 : zvrcNoCurrentRecord;
    });
  } catch (const Exception&) {
    return asoConvertException(std::current_exception());
  }
}

// ---- record numbers ------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) {
  aRecNo = 0;
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  // With an index the number depends on the range bounds and both filters; without one, just the
  // reference number and the record filter go in. aRecNo stays 0 when there is no path.
  if (stcIndexEngine != nullptr)
    return stcIndexEngine->RecNoGet(ActiveTrans(), stcIndexPath, &stcRangeStart, &stcRangeEnd, sbcFilter,
                                    sbcKeyFilter, aRecNo, aFlipOrder);
  return stcTable->RecordEngine()->RecNoGet(ActiveTrans(), stcIndexPath->RefNr, sbcFilter, aRecNo, aFlipOrder);
}

TzvResult TzvServerTableCursor::sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) {
  if (stcIndexPath == nullptr) return zvrcNoCurrentRecord;
  if (stcIndexEngine != nullptr)
    return stcIndexEngine->RecNoSet(ActiveTrans(), aRecNo, stcIndexPath, &stcRangeStart, &stcRangeEnd, sbcFilter,
                                    sbcKeyFilter, aFlipOrder);
  TzvRefNr refNr = 0;
  const TzvResult result = stcTable->RecordEngine()->RecNoSet(ActiveTrans(), aRecNo, refNr, sbcFilter, aFlipOrder);
  // The record engine returns only a reference number, so the path is moved here. Running off
  // either end moves it to that end and still returns the code; on another error the path keeps
  // its place.
  if (result == 0)
    stcIndexPath->SetToRecord(nullptr, refNr);
  else if (result == zvrcBeginningOfTable)
    stcIndexPath->SetToBof();
  else if (result == zvrcEndOfTable)
    stcIndexPath->SetToEof();
  return result;
}
