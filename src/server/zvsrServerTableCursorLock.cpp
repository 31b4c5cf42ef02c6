#include "zvllConst.h"
#include "zvllException.h"
#include "zvsrBufferManager.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableContentLock.h"
#include "zvsrServerTransContext.h"

#include <cassert>
#include <mutex>
#include <typeinfo>

// ---- content lock --------------------------------------------------------------------------------------------------

namespace {

// The cursor side of starting a transaction with cursors: a server cursor of a database of the context qualifies,
// and a table cursor takes its content lock for the new level.
class TzvTableCursorStartWith final : public TzvServerStartWithCursors {
public:
  bool IsContextCursor(TzvServerTransContext* aContext, TzvAbstractCursor* aCursor) override {
    TzvServerBaseCursor* cursor = ExactTableCursor(aCursor);
    if (cursor == nullptr) cursor = dynamic_cast<TzvServerBaseCursor*>(aCursor);
    return cursor != nullptr && cursor->Database() != nullptr && cursor->Database()->TransContext() == aContext;
  }
  TzvResult BeginContentLock(TzvAbstractCursor* aCursor, bool aExclusive) override {
    TzvServerTableCursor* cursor = ExactTableCursor(aCursor);
    if (cursor == nullptr) cursor = dynamic_cast<TzvServerTableCursor*>(aCursor);
    if (cursor == nullptr) return zvrcInvalidHandle;
    return cursor->sbcBeginContentLock(aExclusive, false, false);
  }
  void AddSnapShotFiles(TzvAbstractServerObject* aCursor, std::vector<TzvBaseFile*>& aFiles) override {
    auto* cursor = dynamic_cast<TzvServerTableCursor*>(aCursor);
    if (cursor == nullptr || cursor->Table() == nullptr || cursor->Table()->Root() == nullptr) return;
    TzvBaseFile* file = cursor->Table()->Root()->MainFile();
    if (file == nullptr) return;
    // A session's own temporary table sees no other session's commits; it keeps joining at its first read.
    const TzvFileAttributes attributes = file->fiAttributes;
    if (attributes.Contains(TzvFileAttribute::zvfaTemporary) && !attributes.Contains(TzvFileAttribute::zvfaMemTable))
      return;
    aFiles.push_back(file);
  }

private:
  // A statement's level starts with table cursors: the exact type compare spares the casts' hierarchy walk.
  static TzvServerTableCursor* ExactTableCursor(TzvAbstractCursor* aCursor) noexcept {
    if (aCursor == nullptr || typeid(*aCursor) != typeid(TzvServerTableCursor)) return nullptr;
    return static_cast<TzvServerTableCursor*>(aCursor);
  }
};

TzvTableCursorStartWith gTableCursorStartWith;

} // namespace

void zvInstallTableCursorStartWith() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { zvSetServerStartWithCursors(&gTableCursorStartWith); });
}

// ---- content lock --------------------------------------------------------------------------------------------------

void TzvServerTableCursor::stcAddToTransLink(TzvServerTransactionLevelTableLink* aLink) noexcept {
  aLink->ttlAddCursor(this);
}

void TzvServerTableCursor::stcRemoveFromTransLink() noexcept {
  if (stcTransLink != nullptr) stcTransLink->ttlRemoveCursor(this);
  stcTransLink = nullptr;
}

TzvResult TzvServerTableCursor::stcRequestLink(TzvServerTransaction* aTrans, bool aExclusive, bool aConditional,
                                               TzvServerTransactionLevelTableLink* aConvertFrom) {
  TzvServerRootTable* root = stcTable->Root();
  TzvLockFailureReason* reason = sbcFailureReason();
  // A reason left by an earlier refusal goes; an empty one has nothing to clear.
  if (reason->Count() != 0 || reason->SameSession) reason->Clear();
  auto* link = new TzvServerTransactionLevelTableLink(aTrans->TopLevel(), root, aExclusive, aConvertFrom, reason);
  if (link->ttlGrantSettled && link->ttlConvertFrom == nullptr) {
    // Granted at once (the usual request): the link is its owner's alone now, so nothing waits, nothing is asked
    // of the table again and no reason was written.
    link->ttlReason = nullptr;
    stcAddToTransLink(link);
    return 0;
  }
  if (!aConditional) link->ttlPrepareWait();
  // The wait runs outside the links' padlock, bounded by the request deadline.
  TzvResult result = link->WaitFor();
  if (result == 0 && link->State() != TzvServerTransactionLevelTableLink::TState::ttlsGranted)
    result = zvrcLockTimeout;
  link->ttlDropReason();
  if (result != 0) {
    delete link;
    return sbcSetLockFailureMessage(result);
  }
  stcAddToTransLink(link);
  return 0;
}

// Outside a transaction a read enters the root table's content portal as a reader (a cursor opened exclusively takes
// nothing: no one else can change the table) and a write is refused with 10257. Inside a transaction the content lock
// is a link of the transaction's newest level, which the root table grants, queues or refuses; a cursor adopts the
// link its transaction already holds on the table.
TzvResult TzvServerTableCursor::sbcBeginContentLock(bool aExclusive, bool aConditional, bool aInternal) {
  if (sbcIsReadOnly && aExclusive && !aInternal) return sbcReadOnlyAnswer();
  try {
    // Four calls per record change: the context answers the server transaction without a type test.
    TzvServerTransaction* trans = sbcTransContext->sctCurrentServerTransaction();
    assert(trans == dynamic_cast<TzvServerTransaction*>(ActiveTrans()));
    // Table links live only in server transactions.
    if (trans == nullptr && ActiveTrans() != nullptr)
      return NotSupported(u"A content lock in a transaction of this kind");
    TzvServerRootTable* root = stcTable->Root();
    if (stcTransLink == nullptr) {
      if (trans == nullptr) {
        if (aExclusive) return zvrcNoTransactionInProgress;
        if (!stcReadsWithoutPortal()) root->srtContentPortal.BeginRead();
        return 0;
      }
      if (TzvServerTransactionLevelTableLink* found = trans->stFindLink(root); found != nullptr)
        stcAddToTransLink(found);
    }
    if (stcTransLink == nullptr) {
      if (const TzvResult state = trans->CheckState(); state != 0) return state;
      return stcRequestLink(trans, aExclusive, aConditional, nullptr);
    }
    TzvServerTransactionLevelTableLink* link = stcTransLink;
    if (const TzvResult state = link->Transaction()->CheckState(); state != 0) return state;
    if (!aExclusive || link->ttlExclusive) return 0;
    if (link->ttlSnapshot) return zvrcTableReadOnly;
    if (link->ttlConvertTo != nullptr) {
      stcAddToTransLink(link->ttlConvertTo);
      return 0;
    }
    TzvServerTransaction* owner = link->Transaction();
    bool deadlock = false;
    {
      TzvPadlockGuard guard(root->srtTransLinksPadlock);
      // The only granted link, of the newest level: it simply becomes exclusive.
      if (root->srtTransLinksGrantedHead == link && root->srtTransLinksGrantedTail == link &&
          link->ttlTransactionLevel == owner->TopLevel()) {
        link->ttlExclusive = true;
        return 0;
      }
      deadlock = root->srtTransLinksPendingUpgrade != nullptr;
    }
    if (deadlock) {
      // Two transactions that both read the table and both want to write it can never both go on: this one
      // gives way at once.
      TzvServerTransactionLevel* level = link->ttlTransactionLevel;
      if (stcOwnLevel != nullptr && stcOwnLevel == owner->TopLevel() && stcOwnLevel != level) {
        // A change running in a level of its own above its caller's: the change rolls that level back as it ends;
        // the caller's levels stay, marked so that only a rollback ends them (which gives the shared link up).
        level->MarkDeadlock();
        return zvrcDeadlock;
      }
      TzvServerTransaction::stlRollbackDeadlocked(level);
      return zvrcDeadlock;
    }
    return stcRequestLink(owner, true, aConditional, link);
  } catch (const Exception&) {
    return asoConvertException(std::current_exception());
  }
}

// Ends only the portal read of a lock taken outside a transaction; transaction links stay until their level ends.
void TzvServerTableCursor::sbcEndContentLock() {
  if (stcReadsWithoutPortal() || stcTransLink != nullptr || ActiveTrans() != nullptr) return;
  if (stcTable != nullptr && stcTable->Root() != nullptr) stcTable->Root()->srtContentPortal.EndRead();
}

// A read outside a transaction keeps the commits of the table's content out through the table's portal, against
// other sessions' commits. A cursor that opened its table exclusively has none to keep out, nor has any cursor of an
// unnamed temporary table (a statement's result, its client's copies): nobody can open such a table, so only its own
// session's cursors reach it, and that session's calls, its commits among them, run one at a time. The table's scope
// is fixed when it is made, so the lock's end judges as its beginning did.
bool TzvServerTableCursor::stcReadsWithoutPortal() const noexcept {
  if (stcShareMode == TzvShareMode::smExclusive) return true;
  const TzvServerRootTable* root = stcTable != nullptr ? stcTable->Root() : nullptr;
  return root != nullptr && root->TableScope() == TzvTableScope::tsTempUnnamed;
}

TzvResult TzvServerTableCursor::sbcCheckTransactionState() {
  TzvBaseTransaction* trans = ActiveTrans();
  if (trans == nullptr) return 0;
  if (trans->IsSnapshot() && stcTable != nullptr && stcTable->Root() != nullptr &&
      stcTable->Root()->MainFile() != nullptr) {
    const TzvFileAttributes attributes = stcTable->Root()->MainFile()->fiAttributes;
    const bool temporary = attributes.Contains(TzvFileAttribute::zvfaTemporary);
    const bool inMemory = attributes.Contains(TzvFileAttribute::zvfaMemTable);
    if (!temporary || inMemory) return zvrcTableReadOnly;
  }
  // TzvServerBaseCursor's answer, for the transaction already in hand.
  return trans->CheckState();
}

// ---- write frame ---------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::stcWriteFrame(const std::function<TzvResult()>& aWork, bool aInternal) {
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;

  // The table-lock probe: a record lock on the cursor's pseudo reference conflicts with a table lock of another
  // cursor.
  bool probeTaken = false;
  if (stcShareMode != TzvShareMode::smExclusive) {
    const TzvLockResult probe =
        stcTable->Locks().GetRecordLock(ActiveTrans(), this, stcSelfRefNr, false, sbcFailureReason());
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

  TzvBaseTransactionLevel* const below = stcNewestLevel();
  result = sbcTransContext->sctTransactionStart(false, false, true, IsResultSet || IsUnnamed || aInternal);
  if (result != 0) return result;
  // The frame's level, when it is one above the caller's, is the cursor's own for the content lock's deadlock rule.
  TzvBaseTransactionLevel* const savedOwnLevel = stcOwnLevel;
  TzvBaseTransactionLevel* const started = stcNewestLevel();
  if (below != nullptr && started != below) stcOwnLevel = started;
  try {
    result = sbcBeginContentLock(true, false, aInternal);
    if (result == 0) {
      try {
        result = aWork();
      } catch (...) {
        sbcEndContentLock();
        throw;
      }
      sbcEndContentLock();
    }
    stcOwnLevel = savedOwnLevel;
    if (result == 0) return sbcTransContext->sctTransactionCommit();
  } catch (const Exception&) {
    stcOwnLevel = savedOwnLevel;
    result = asoConvertException(std::current_exception());
  } catch (...) {
    stcOwnLevel = savedOwnLevel;
    sbcTransContext->sctTransactionRollback();
    throw;
  }
  sbcTransContext->sctTransactionRollback();
  return result;
}

TzvBaseTransactionLevel* TzvServerTableCursor::stcNewestLevel() const noexcept {
  TzvBaseTransaction* trans = ActiveTrans();
  return trans != nullptr ? trans->btTransLevelsTail : nullptr;
}
