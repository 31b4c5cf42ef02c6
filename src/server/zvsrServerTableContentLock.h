// The content lock of a root table: the queue of transaction-level links (pending requests oldest first, one
// pending-upgrade slot, the granted list and the snapshot-granted list), the decisions on them, and the commit
// padlock and content portal that a committing writer holds so that readers outside transactions never see half a
// commit. The root table derives from this class and answers the few questions about itself below.
//
// Every decision runs under srtTransLinksPadlock, which the caller holds and which is never held while waiting.
#pragma once

#include <atomic>
#include <cstdint>

#include "zvllSync.h"
#include "zvllSyncPortal.h"
#include "zvsdDatabase.h"
#include "zvsrServerTransaction.h"

// When on, a new shared request also waits while an exclusive request or an upgrade of another transaction is
// pending, so that a stream of readers cannot starve a writer; a request is never held back when its own
// transaction holds a granted link on the table (the writer waits for that transaction). Waiting requests are
// granted in their order, so writers do not starve readers either; snapshot readers take no content lock and are
// never held back. On by default; the server engine's "ContentLockWriterPriority" setting turns it off.
bool zvContentLockWriterPriority() noexcept;
void zvSetContentLockWriterPriority(bool aValue) noexcept;

// How long a request for the table's links padlock spins before it sleeps (rounds of about 45 ns here).
inline constexpr uint32_t zvcContentLinksSpinCount = 100;

// The answers of srtCheckConflict.
enum class TzvContentLockDecision : int32_t { cldGrant = 0, cldWait = 1, cldFail = 2 };

class TzvServerRootTableContent {
public:
  using TLink = TzvServerTransactionLevelTableLink;

  TzvServerRootTableContent() = default;
  virtual ~TzvServerRootTableContent();
  TzvServerRootTableContent(const TzvServerRootTableContent&) = delete;
  TzvServerRootTableContent& operator=(const TzvServerRootTableContent&) = delete;

  // --- what the content lock asks of the table ---
  // The table's full name, for failure reasons.
  virtual TzvString srtContentName() = 0;
  virtual TzvTableScope srtContentScope() = 0;
  // Ends aTrans in the lock containers of the table and its child tables (sbtEndTransaction).
  virtual void srtContentEndTransaction(TzvBaseTransaction* aTrans) = 0;
  // Tells the record and BLOB engines of the table and its child tables that aTrans rolled back
  // (sbtRollbackEngines).
  virtual void srtContentRollbackEngines(TzvBaseTransaction* aTrans) = 0;
  // Whether nobody but aTrans can reach the table now: an unnamed temporary table whose one cursor changes it in
  // aTrans with its data file private to aTrans (TzvBaseFile::fiPrivateTo). Its commit keeps out no reader and waits
  // for no other commit, so it takes neither the commit padlock nor the portal. False unless the table says so.
  virtual bool srtContentPrivateTo(const TzvBaseTransaction* /*aTrans*/) { return false; }
  // A transaction level that held the table exclusive was rolled back: what it changed in the table is gone. Nothing
  // unless the table says so.
  virtual void srtContentChangesRolledBack() noexcept {}

  // --- decisions (the caller holds srtTransLinksPadlock) ---
  // Grant, wait or fail; writes the reason of a wait or failure for the conflicting link.
  TzvContentLockDecision srtCheckConflict(TLink* aLink);
  // Decides aLink: grants or refuses it (True) or leaves it where it is (False).
  bool ProcessRequest(TLink* aLink);
  void GrantRequest(TLink* aLink);
  // The table side of a granted upgrade: the converted link leaves the table's list, aLink enters the granted list,
  // and its owner completes the transaction side (ttlCompleteUpgrade) on its own thread.
  void srtGrantUpgrade(TLink* aLink);
  void DenyRequest(TLink* aLink);
  // A pending upgrade alone, else the queue from its head until a request must wait.
  void srtProcessPendingRequests();
  // Writes the reason text once per request (the link's reason list is taken off the link).
  void srtSetLockFailureReason(TLink* aLink, TLink* aConflict);
  // Enters aLink into the list of its state (pending queue, upgrade slot, granted or snapshot-granted list).
  void srtLinkAdd(TLink* aLink);
  // Takes aLink out of whichever list it is in; nothing when in none.
  void srtLinkRemove(TLink* aLink) noexcept;

  // --- commit steps ---
  // The commit padlock, then the portal's write side.
  void srtBeginCommit(TzvBaseTransaction* aTrans);
  // The lock containers end aTrans, then the portal's write side is left.
  void srtEndCommitContent(TzvBaseTransaction* aTrans);
  void srtEndCommit(TzvBaseTransaction* aTrans);

  // --- inactivity helpers ---
  // No pending request or upgrade, no granted or snapshot link and no kept snapshot block.
  bool srtContentIdle();
  // Whether no commit holds the commit padlock now (tried without waiting).
  bool srtCommitPadlockFree();
  // Frees the granted links left (an unnamed temporary table without cursors).
  void srtFreeGrantedLinks();

  // For tests and diagnostics (under the padlock).
  int32_t srtPendingCount();
  int32_t srtGrantedCount();
  int32_t srtSnapshotGrantedCount();

  // Every session's request and give-back of a link writes the padlock and the lists below, while the fields around
  // them (the table's engines and states, this part's vtable pointer, the commit padlock and portal) are read without
  // the padlock by every statement: 64 bytes on each side keep those writes off their lines, whatever alignment the
  // table's allocator gives it.
  [[maybe_unused]] char srtLinksPadBefore[64] = {};
  // Held only for a few list updates, by every session's statements at once: a waiter spins briefly first, since
  // sleeping on it cost each a futex wait and its leaver a wake (with more sessions than cores, about one in ten
  // point selects), and sleeps when the holder has lost its core.
  TzvPadlock srtTransLinksPadlock{zvcContentLinksSpinCount};
  TLink* srtTransLinksPendingUpgrade = nullptr;
  TLink* srtTransLinksPendingHead = nullptr;
  TLink* srtTransLinksPendingTail = nullptr;
  TLink* srtTransLinksGrantedHead = nullptr;
  TLink* srtTransLinksGrantedTail = nullptr;
  TLink* srtTransLinksSnapshotGrantedHead = nullptr;
  TLink* srtTransLinksSnapshotGrantedTail = nullptr;
  [[maybe_unused]] char srtLinksPadAfter[64] = {};
  TzvPadlock srtCommitPadlock;
  // Commits waiting for the commit padlock now (a commit group's leader lets them join before it closes the group).
  std::atomic<int32_t> srtCommitWaiters{0};
  TzvInternalReadWritePortal srtContentPortal;
  // Old block images kept for snapshots in the table's files (the files share this counter).
  int32_t srtSnapshotBlockCount = 0;

private:
  // The first pending exclusive request or upgrade of another transaction that a new shared request must not
  // overtake (writer priority), nil when none.
  TLink* PendingWriterAhead(TLink* aLink);
};
