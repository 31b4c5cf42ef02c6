/*
 * Decides when transaction-level links may share a root table or hold it alone, and brackets a
 * commit so that it can be completed in steps. A request goes through ProcessRequest, which asks
 * srtCheckConflict and then grants it, denies it or leaves it waiting; srtProcessPendingRequests
 * puts the waiting ones through the same path again. The link's state picks its list, so state
 * changes and list changes must follow one another in a fixed order under srtTransLinksPadlock.
 * Commits run srtBeginCommit, srtEndCommitContent and srtEndCommit in that order. The table
 * classes at the end use the lists, the commit padlock and the cursor counts to judge whether a
 * table is out of use.
 */
#include "zvsrServerTableContentLock.h"

#include "zvllException.h"
#include "zvsdSession.h"
#include "zvsrBlobEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTable.h"
#include "zvsrServerTransaction.h"
#include "zvsrTableLockContainer.h"

namespace {

// Relaxed access is enough because no other data is published through this flag. A change affects
// later decisions only; it does not wake or re-examine requests already waiting.
std::atomic<bool> gWriterPriority{true};

using TLink = TzvServerTransactionLevelTableLink;
using TState = TzvServerTransactionLevelTableLinkState;

// The head and tail of one of the table's lists.
struct TzvLinkList {
  // References to the table's own members, so a temporary TzvLinkList built for a single call
  // still updates the real head and tail.
  TLink*& Head;
  TLink*& Tail;

  void Append(TLink* aLink) noexcept { zvsrLinkAppend(Head, Tail, aLink, &TLink::ttlTableNext, &TLink::ttlTablePrev); }
  void Remove(TLink* aLink) noexcept { zvsrLinkRemove(Head, Tail, aLink, &TLink::ttlTableNext, &TLink::ttlTablePrev); }
};

TzvObject* OwningSession(TLink* aLink) noexcept {
  TzvServerTransaction* t = aLink->Transaction();
  return t != nullptr ? t->btOwningSession : nullptr;
}

const char16_t* KindText(bool aExclusive) noexcept {
  return aExclusive ? u"exclusive" : u"shared";
}
const char16_t* Flag(bool aValue) noexcept {
  return aValue ? u"1" : u"0";
}

// The caller must hold srtTransLinksPadlock, or a link could leave the list in the middle of the
// walk.
int32_t CountList(TLink* aHead) noexcept {
  int32_t n = 0;
  for (TLink* l = aHead; l != nullptr; l = l->ttlTableNext)
    ++n;
  return n;
}

} // namespace

bool zvContentLockWriterPriority() noexcept {
  return gWriterPriority.load(std::memory_order_relaxed);
}
void zvSetContentLockWriterPriority(bool aValue) noexcept {
  gWriterPriority.store(aValue, std::memory_order_relaxed);
}

TzvServerRootTableContent::~TzvServerRootTableContent() = default;

// ---- lists ---------------------------------------------------------------------------------------------------------

void TzvServerRootTableContent::srtLinkAdd(TLink* aLink) {
  // A link has one pair of next and previous pointers for these lists, so it must leave its
  // present list before it enters another.
  if (aLink->ttlTableAdded) srtLinkRemove(aLink);
  switch (aLink->ttlState) {
  case TState::ttlsPending:
    TzvLinkList{srtTransLinksPendingHead, srtTransLinksPendingTail}.Append(aLink);
    aLink->ttlTableList = TzvLinkTableList::ltlPending;
    break;
  case TState::ttlsPendingUpgrade:
    // Checked before the slot or the link is written, so a second upgrade raises without
    // displacing the first one.
    if (srtTransLinksPendingUpgrade != nullptr && srtTransLinksPendingUpgrade != aLink)
      throw EAssertionFailed(u"a table has at most one pending upgrade");
    srtTransLinksPendingUpgrade = aLink;
    aLink->ttlTableList = TzvLinkTableList::ltlPendingUpgrade;
    break;
  case TState::ttlsGranted:
    // Snapshot links are kept apart because srtCheckConflict walks the granted list alone: they
    // neither block a writer nor count as a conflict.
    if (aLink->ttlSnapshot) {
      TzvLinkList{srtTransLinksSnapshotGrantedHead, srtTransLinksSnapshotGrantedTail}.Append(aLink);
      aLink->ttlTableList = TzvLinkTableList::ltlSnapshotGranted;
    } else {
      TzvLinkList{srtTransLinksGrantedHead, srtTransLinksGrantedTail}.Append(aLink);
      aLink->ttlTableList = TzvLinkTableList::ltlGranted;
    }
    break;
  // A refused link belongs to no list, and returning here leaves ttlTableAdded false.
  case TState::ttlsFailed:
    return;
  }
  aLink->ttlTableAdded = true;
}

void TzvServerRootTableContent::srtLinkRemove(TLink* aLink) noexcept {
  if (!aLink->ttlTableAdded) return;
  // The list noted when the link was added decides, not ttlState, so a state changed in between
  // cannot unlink it from the wrong list.
  switch (aLink->ttlTableList) {
  case TzvLinkTableList::ltlPending:
    TzvLinkList{srtTransLinksPendingHead, srtTransLinksPendingTail}.Remove(aLink);
    break;
  case TzvLinkTableList::ltlPendingUpgrade:
    if (srtTransLinksPendingUpgrade == aLink) srtTransLinksPendingUpgrade = nullptr;
    break;
  case TzvLinkTableList::ltlGranted:
    TzvLinkList{srtTransLinksGrantedHead, srtTransLinksGrantedTail}.Remove(aLink);
    break;
  case TzvLinkTableList::ltlSnapshotGranted:
    TzvLinkList{srtTransLinksSnapshotGrantedHead, srtTransLinksSnapshotGrantedTail}.Remove(aLink);
    break;
  case TzvLinkTableList::ltlNone:
    break;
  }
  // Resetting both marks makes a second removal do nothing.
  aLink->ttlTableList = TzvLinkTableList::ltlNone;
  aLink->ttlTableAdded = false;
}

// ---- decisions -----------------------------------------------------------------------------------------------------

TLink* TzvServerRootTableContent::PendingWriterAhead(TLink* aLink) {
  TzvServerTransaction* own = aLink->Transaction();
  // The writer ahead first: without one (the usual case of readers only) the granted list is not walked at all. That
  // walk held the padlock for as many links as sessions read the table and read each of their links, which their
  // own threads write, so every reader's request grew with the number of readers beside it.
  TLink* writer = nullptr;
  TLink* upgrade = srtTransLinksPendingUpgrade;
  // An upgrade counts as ahead of every shared request, whatever its age. When it belongs to this
  // same transaction, the queue is searched instead.
  if (upgrade != nullptr && upgrade != aLink && upgrade->Transaction() != own) {
    writer = upgrade;
  } else {
    // The walk stops at aLink, so only older requests hold it back; a request not yet queued is
    // measured against the whole queue. With shared A, exclusive B, shared C from three
    // transactions, C gets B and A gets nothing.
    for (TLink* p = srtTransLinksPendingHead; p != nullptr && p != aLink; p = p->ttlTableNext)
      if (p->ttlExclusive && p->Transaction() != own) {
        writer = p;
        break;
      }
  }
  if (writer == nullptr) return nullptr;
  // A writer that waits for this transaction's own granted link must not hold it back.
  for (TLink* g = srtTransLinksGrantedHead; g != nullptr; g = g->ttlTableNext)
    if (g->Transaction() == own) return nullptr;
  return writer;
}

TzvContentLockDecision TzvServerRootTableContent::srtCheckConflict(TLink* aLink) {
  // An empty reason (no lines, not the same session: the request's usual state) has nothing to clear.
  TzvLockFailureReason* reason = aLink->ttlReason;
  if (reason != nullptr && (reason->Count() != 0 || reason->SameSession)) reason->Clear();
  TLink* head = srtTransLinksGrantedHead;
  // With nothing granted there is nothing to conflict with, and the pending requests are not
  // consulted.
  if (head == nullptr) return TzvContentLockDecision::cldGrant;
  if (aLink->ttlExclusive) {
    TLink* from = aLink->ttlConvertFrom;
    // Head and tail both being the converted link means that it is the only grant, so the upgrade
    // has nobody to wait for.
    if (from != nullptr && head == from && srtTransLinksGrantedTail == from) return TzvContentLockDecision::cldGrant;
    TzvObject* session = OwningSession(aLink);
    // Without a session the test for a conflict with itself below cannot be made; the request
    // waits and no reason is written.
    if (session == nullptr) return TzvContentLockDecision::cldWait;
    TLink* conflict = nullptr;
    for (TLink* g = head; g != nullptr; g = g->ttlTableNext) {
      if (g == from) continue;
      // Another grant of the same session would make the session wait for itself, so the request
      // fails at once. One such link anywhere in the list outweighs the foreign ones passed before
      // it.
      if (OwningSession(g) == session) {
        srtSetLockFailureReason(aLink, g);
        return TzvContentLockDecision::cldFail;
      }
      conflict = g;
    }
    // Never null here: the list is not empty, and the case where it holds just the converted link
    // was answered above. It is the last foreign link of the list.
    srtSetLockFailureReason(aLink, conflict);
    return TzvContentLockDecision::cldWait;
  }
  // The head alone is enough: an exclusive request is granted here only on an empty list or over
  // its own converted link, and shared ones wait behind it, so an exclusive grant stands alone.
  if (head->ttlExclusive) {
    srtSetLockFailureReason(aLink, head);
    return TzvContentLockDecision::cldWait;
  }
  if (zvContentLockWriterPriority()) {
    if (TLink* writer = PendingWriterAhead(aLink)) {
      srtSetLockFailureReason(aLink, writer);
      return TzvContentLockDecision::cldWait;
    }
  }
  return TzvContentLockDecision::cldGrant;
}

// True means settled, by grant or by refusal, so the caller must read ttlState to tell which. A
// waiting link is not queued here.
bool TzvServerRootTableContent::ProcessRequest(TLink* aLink) {
  switch (srtCheckConflict(aLink)) {
  case TzvContentLockDecision::cldGrant:
    GrantRequest(aLink);
    return true;
  case TzvContentLockDecision::cldFail:
    DenyRequest(aLink);
    return true;
  case TzvContentLockDecision::cldWait:
    break;
  }
  return false;
}

void TzvServerRootTableContent::GrantRequest(TLink* aLink) {
  // The link leaves its pending list while its state still says which kind of request it was; the
  // test below depends on that.
  srtLinkRemove(aLink);
  if (aLink->ttlState == TState::ttlsPendingUpgrade) {
    srtGrantUpgrade(aLink);
  } else {
    aLink->ttlState = TState::ttlsGranted;
    srtLinkAdd(aLink);
  }
  // Signalled last, when state and lists are final, so that a woken waiter finds the finished
  // answer.
  if (aLink->ttlEvent != nullptr) aLink->ttlEvent->SignalEvent();
}

void TzvServerRootTableContent::srtGrantUpgrade(TLink* aLink) {
  // Set before srtLinkAdd, which chooses the list by state; left at pending upgrade, the link
  // would go back into the upgrade slot.
  aLink->ttlState = TState::ttlsGranted;
  // The converted link goes first, so the granted list never shows the old and the new link of one
  // upgrade together.
  if (aLink->ttlConvertFrom != nullptr) srtLinkRemove(aLink->ttlConvertFrom);
  srtLinkAdd(aLink);
  aLink->ttlUpgradeToComplete = true;
}

void TzvServerRootTableContent::DenyRequest(TLink* aLink) {
  srtLinkRemove(aLink);
  aLink->ttlState = TState::ttlsFailed;
  if (aLink->ttlEvent != nullptr) aLink->ttlEvent->SignalEvent();
}

void TzvServerRootTableContent::srtProcessPendingRequests() {
  // Returns whatever the answer was, so the queue is looked at only in a call that finds the
  // upgrade slot empty.
  if (srtTransLinksPendingUpgrade != nullptr) {
    ProcessRequest(srtTransLinksPendingUpgrade);
    return;
  }
  // A settled request has left the queue, which brings the next one to the head. From shared A,
  // shared B, exclusive C, shared D of different sessions and no grants, A and B are granted, C
  // waits and D stays behind it.
  while (srtTransLinksPendingHead != nullptr && ProcessRequest(srtTransLinksPendingHead)) {
  }
}

void TzvServerRootTableContent::srtSetLockFailureReason(TLink* aLink, TLink* aConflict) {
  TzvLockFailureReason* reason = aLink->ttlReason;
  if (reason == nullptr) return;
  // Once detached, later checks of the same request find no list and neither clear nor rewrite it,
  // so the text keeps naming the first conflict that was met.
  aLink->ttlReason = nullptr;
  reason->Clear();
  const TzvString head = TzvString(u"The requested ") + KindText(aLink->ttlExclusive) + u" transaction lock" +
                         (aLink->ttlConvertFrom != nullptr ? u" upgrade " : u" ") + u"for table \"" + srtContentName() +
                         u"\"";
  bool multiple = false;
  if (aConflict != nullptr) {
    // Only in the granted list are neighbours fellow holders; a pending writer's neighbours are
    // just other requests in the queue.
    if (aConflict->ttlTableList == TzvLinkTableList::ltlGranted) {
      TLink* from = aLink->ttlConvertFrom;
      // The direct neighbours are tested, leaving out the link being upgraded. With grants F, B, C
      // and F converted, the conflict is C and its neighbour B makes it multiple; with F and B
      // alone it is single.
      multiple = (aConflict->ttlTablePrev != nullptr && aConflict->ttlTablePrev != from) ||
                 (aConflict->ttlTableNext != nullptr && aConflict->ttlTableNext != from);
    }
    const TzvString what = multiple
                               ? zvFormat(u"multiple conflicting %s locks.", {KindText(aConflict->ttlExclusive)})
                               : zvFormat(u"a conflicting %s transaction lock.", {KindText(aConflict->ttlExclusive)});
    reason->Add(head + u" could not be granted due to " + what + zveCustomInfo(u"LockError.Type", u"transaction") +
                zveCustomInfo(u"LockError.RequestExclusive", Flag(aLink->ttlExclusive)) +
                zveCustomInfo(u"LockError.ConflictExclusive", Flag(aConflict->ttlExclusive)) +
                zveCustomInfo(u"LockError.ConflictMultiple", Flag(multiple)));
  } else {
    reason->Add(head + u" could not be granted." + zveCustomInfo(u"LockError.Type", u"transaction") +
                zveCustomInfo(u"LockError.RequestExclusive", Flag(aLink->ttlExclusive)));
  }
  reason->Add(u"");
  // An owner that is not a session counts as unknown.
  auto* other = aConflict != nullptr ? dynamic_cast<TzvAbstractSession*>(OwningSession(aConflict)) : nullptr;
  zvAddLockConflictSession(reason, OwningSession(aLink), other,
                           multiple ? u"One of the conflicting Sessions is:"
                                    : u"The conflict occurred with the following session:");
}

// ---- commit steps --------------------------------------------------------------------------------------------------

void TzvServerRootTableContent::srtBeginCommit(TzvBaseTransaction*) {
  // Raised before blocking and lowered once the padlock is held, so the count covers just the
  // threads still on their way in.
  srtCommitWaiters.fetch_add(1);
  srtCommitPadlock.Lock();
  srtCommitWaiters.fetch_sub(1);
  try {
    srtContentPortal.BeginWrite();
  } catch (...) {
    // A failed BeginWrite must leave nothing held, as the caller will not reach srtEndCommit for a
    // commit that never began.
    srtCommitPadlock.Unlock();
    throw;
  }
}

// The write side is left on success and on failure alike. The commit padlock stays held in both
// cases until srtEndCommit, which the caller still has to run.
void TzvServerRootTableContent::srtEndCommitContent(TzvBaseTransaction* aTrans) {
  try {
    srtContentEndTransaction(aTrans);
  } catch (...) {
    srtContentPortal.EndWrite();
    throw;
  }
  srtContentPortal.EndWrite();
}

void TzvServerRootTableContent::srtEndCommit(TzvBaseTransaction*) {
  srtCommitPadlock.Unlock();
}

// ---- inactivity helpers --------------------------------------------------------------------------------------------

bool TzvServerRootTableContent::srtContentIdle() {
  TzvPadlockGuard guard(srtTransLinksPadlock);
  // The four lists are read under one hold of the padlock and so agree with each other. The block
  // count is shared with the table's files outside this padlock, hence the atomic read.
  return srtTransLinksPendingUpgrade == nullptr && srtTransLinksPendingHead == nullptr &&
         srtTransLinksGrantedHead == nullptr && srtTransLinksSnapshotGrantedHead == nullptr &&
         std::atomic_ref<int32_t>(srtSnapshotBlockCount).load() <= 0;
}

bool TzvServerRootTableContent::srtCommitPadlockFree() {
  // The padlock is let go again at once, so the answer describes a moment and reserves nothing.
  if (!srtCommitPadlock.TryLock()) return false;
  srtCommitPadlock.Unlock();
  return true;
}

void TzvServerRootTableContent::srtFreeGrantedLinks() {
  // Free runs with the padlock released, and the head is read afresh on each pass because the list
  // may have changed meanwhile. The loop relies on a freed link leaving the list.
  for (;;) {
    TLink* link;
    {
      TzvPadlockGuard guard(srtTransLinksPadlock);
      link = srtTransLinksGrantedHead;
    }
    if (link == nullptr) return;
    link->Free();
  }
}

int32_t TzvServerRootTableContent::srtPendingCount() {
  TzvPadlockGuard guard(srtTransLinksPadlock);
  // The upgrade slot lies outside the queue and is added separately.
  return CountList(srtTransLinksPendingHead) + (srtTransLinksPendingUpgrade != nullptr ? 1 : 0);
}

int32_t TzvServerRootTableContent::srtGrantedCount() {
  TzvPadlockGuard guard(srtTransLinksPadlock);
  return CountList(srtTransLinksGrantedHead);
}

int32_t TzvServerRootTableContent::srtSnapshotGrantedCount() {
  TzvPadlockGuard guard(srtTransLinksPadlock);
  return CountList(srtTransLinksSnapshotGrantedHead);
}

// ---- the root table's side: cursors, inactivity, the table tree --------------------------------------------------

void TzvServerBaseTable::sbtEndTransaction(TzvBaseTransaction* aTrans) {
  // Works down the tree, the table's own locks before those of its children.
  sbtLocks.EndTransaction(aTrans);
  for (TzvServerBaseTable* child : sbtChildren)
    child->sbtEndTransaction(aTrans);
}

void TzvServerBaseTable::sbtRollbackEngines(TzvBaseTransaction* aTrans) {
  // Either engine may be absent, and the child tables are still visited.
  if (sbtBlobEngine != nullptr) sbtBlobEngine->Rollback(aTrans);
  if (sbtRecordEngine != nullptr) sbtRecordEngine->Rollback(aTrans);
  for (TzvServerBaseTable* child : sbtChildren)
    child->sbtRollbackEngines(aTrans);
}

bool TzvServerBaseTable::sbtCursorsClosed(bool aIgnoreKeepInMemory, bool aRequestClose, int32_t aLockCount) {
  {
    TzvPadlockGuard guard(sbtCursorsPadlock);
    while (TzvServerTableCursorLink* head = sbtCursorsHead) {
      if (aRequestClose) head->stclRequestClose();
      // A head that is still linked ends the search at once; without aRequestClose that is the
      // answer for any open cursor. If the head closed itself, the loop goes on with the next one.
      if (sbtCursorsHead == head) return false;
      // A cursor closing on another thread unlinks itself under this padlock.
      sbtCursorsPadlock.Unlock();
      sbtCursorsPadlock.Lock();
    }
  }
  for (TzvServerBaseTable* child : sbtChildren)
    if (!child->sbtCursorsClosed(aIgnoreKeepInMemory, aRequestClose, aLockCount)) return false;
  return true;
}

// The data file is named private only by the refill of a table its one cursor alone reaches (unnamed, temporary, no
// child table); the name stays until after the transaction's commit or just before its rollback.
bool TzvServerRootTable::srtContentPrivateTo(const TzvBaseTransaction* aTrans) {
  if (aTrans == nullptr || srtTableScope != TzvTableScope::tsTempUnnamed || !sbtChildren.empty()) return false;
  const TzvBlockAccess* data = sbtRecordEngine != nullptr ? sbtRecordEngine->DataFile() : nullptr;
  return data != nullptr && data->baFile != nullptr && data->baFile->fiPrivateTo == aTrans;
}

void TzvServerRootTable::srtContentChangesRolledBack() noexcept {
  if (srtTableScope != TzvTableScope::tsTempUnnamed) return;
  TzvPadlockGuard guard(sbtCursorsPadlock);
  for (TzvServerTableCursorLink* cursor = sbtCursorsHead; cursor != nullptr; cursor = cursor->stclNext)
    cursor->stclResultRolledBack();
}

void TzvServerRootTable::srtCursorOpened() {
  // fetch_add returns the count before the change, so only the step from 0 to 1 takes the table
  // off the inactive list; 1 to 2 does nothing.
  if (srtCursorCount.fetch_add(1) == 0 && srtTableScope == TzvTableScope::tsPersistent) srtRemoveFromInactiveTables();
}

void TzvServerRootTable::srtCursorClosed() {
  // The old value 1 means that the last cursor has gone. Temporary tables do not enter the
  // inactive list here.
  if (srtCursorCount.fetch_sub(1) == 1 && srtTableScope == TzvTableScope::tsPersistent) srtAddToInactiveTables();
}

void TzvServerRootTable::srtAddToInactiveTables() {
  if (TzvServerEngine* engine = srtEngine()) engine->seInactiveTableAppend(this);
}

void TzvServerRootTable::srtRemoveFromInactiveTables() {
  if (TzvServerEngine* engine = srtEngine()) engine->seInactiveTableRemove(this);
}

// aHolds is the number of holds on sbtLockIsInactive that the caller owns. A root table's closing
// cursor raises it to 1 and passes 1; a second thread's hold makes it 2 and the answer is false.
bool TzvServerRootTable::srtIsInactive(bool aKeepInMemOverride, bool aRequestClose, int32_t aHolds) {
  const int32_t holds = sbtLockIsInactive.load();
  // Grants left over on an unnamed temporary table would make srtContentIdle false below, so they
  // are freed first, once no cursor and no foreign hold remains.
  if (srtTableScope == TzvTableScope::tsTempUnnamed && holds == aHolds && srtCursorCount.load() == 0 &&
      CursorCount() == 0)
    srtFreeGrantedLinks();
  const bool keptInMemory =
      srtTableScope == TzvTableScope::tsTempGlobal || srtTableScope == TzvTableScope::tsTempDatabase;
  // These tests come before sbtCursorsClosed so that cursors are not asked to close for a table
  // that fails anyway.
  if (!srtContentIdle() || holds != aHolds || (keptInMemory && !aKeepInMemOverride)) return false;
  if (!sbtCursorsClosed(aKeepInMemOverride, aRequestClose, aHolds)) return false;
  // Closing cursors takes time; what qualified the table must still hold.
  if (!srtContentIdle() || sbtLockIsInactive.load() != aHolds) return false;
  if (!srtCommitPadlockFree()) return false;
  // A commit group of the folder may still write the table's files after its members let the padlock go (asked
  // after the padlock: a member joins its group before it lets the padlock go).
  TzvServerFolder* folder = srtFolder();
  return folder == nullptr || folder->stTransManager == nullptr ||
         !folder->stTransManager->CommitGroups().Pending(static_cast<const TzvServerRootTableContent*>(this));
}

TzvBaseTransaction* TzvServerRootTable::srtCreatePrivateTransaction(TzvBufferManager* aBufferManager) {
  // Callers must be ready for null when there is no buffer manager.
  if (aBufferManager == nullptr) return nullptr;
  return new TzvServerTransaction(aBufferManager, nullptr, false, false, false);
}
