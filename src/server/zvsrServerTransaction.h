// The engine's transactions over the block cache: the folder's transaction manager (next LSN kept in "zvTrans.cfg",
// journals of fail-safe transactions), the transaction and its levels, the transaction a transaction context owns,
// and the link by which one level claims one root table's content, shared or exclusive.
//
// A link lives in at most one of its root table's lists (TzvServerRootTableContent) and, once granted, in its
// level's list and the transaction's link map. Links change table lists only under the table's
// srtTransLinksPadlock, which is never held while a thread waits for a grant.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "zvllClassInfo.h"
#include "zvllSync.h"
#include "zvsdTypes.h"
#include "zvsrBufferManager.h"
#include "zvsrFileHandling.h"
#include "zvsrSpareBlock.h"

class TzvServerFolder;
class TzvServerTransContext;
class TzvServerRootTableContent;
class TzvServerTransaction;
class TzvServerTransactionLevel;
class TzvServerTransactionLevelTableLink;

// The transaction configuration file of a writable database folder: the folder's next LSN, 8 bytes little-endian.
inline constexpr char16_t zvcTransConfigFileName[] = u"zvTrans.cfg";
// The extension of journal files.
inline constexpr char16_t zvcJournalExtension[] = u"n$2";

// ---- group commit --------------------------------------------------------------------------------------------------

class TzvCommitGroup;
class TzvGroupMemberJournal;
class TzvServerTransactionMgr;

// The fail-safe commits of one folder that share one journal use and its syncs. A group collects commits until one
// of its members finds it at the head of the folder's queue with no member still adding blocks: that member (the
// leader) seals and syncs the group's journal once, writes and syncs each table file the group changed once, and
// retires the journal once; then every member returns with the group's outcome. Commits that arrive meanwhile form
// the next group, which is led only after this one is done, so groups reach the disk (and retire) in order.
//
// A commit joins only after it holds the commit padlocks of its tables, and lets them go as soon as its blocks are
// queued (before it waits): the next commit of such a table joins the same group while that one still collects,
// and otherwise waits here, before it changes a block, until the group that writes the table is done.
class TzvCommitGroupQueue {
public:
  explicit TzvCommitGroupQueue(TzvServerTransactionMgr* aManager) : cqManager(aManager) {}
  // Drains the folder's journal worker (no thread is left, no retirement lost).
  ~TzvCommitGroupQueue();
  TzvCommitGroupQueue(const TzvCommitGroupQueue&) = delete;
  TzvCommitGroupQueue& operator=(const TzvCommitGroupQueue&) = delete;

  // Waits until no group of this folder that can no longer take members writes one of aTables; then, when
  // aJoin, joins the collecting group (a new one when none collects) and answers it; else answers nil.
  std::shared_ptr<TzvCommitGroup> Enter(std::span<TzvServerRootTableContent* const> aTables, bool aJoin);
  // Whether a group in this folder writes aTable or may still do so (the table's files must stay open).
  bool Pending(const TzvServerRootTableContent* aTable);
  // The number of groups led so far and the commits they carried (for tests and statistics).
  int64_t GroupsLed() const noexcept { return cqGroupsLed.load(); }
  int64_t CommitsGrouped() const noexcept { return cqCommitsGrouped.load(); }

  // For tests: asked by a member ready to lead a group of aMembers commits; while it answers true the leader waits
  // for more members (at most until the hook answers false).
  static std::atomic<bool (*)(int32_t aMembers)> cqLeadHook;

  // Before a member commits: the used-block counts of the files aTrans binds, as they stand before the group.
  void NoteFiles(TzvCommitGroup& aGroup, TzvBaseTransaction* aTrans) noexcept;
  // The member's part after its blocks are queued (aFlushList: its files pass to the group) or after its commit
  // failed (nil; aChanged when the failed commit had changed blocks already, which breaks the group).
  void Leave(TzvGroupMemberJournal& aMember, TzvFlushList* aFlushList, bool aChanged,
             const std::exception_ptr& aFailure);
  // Leads the group or waits for its leader; raises the group's failure (15445 when its commits stand in memory
  // but are not durable, else the failure's code: no commit took place).
  void AwaitDurable(TzvCommitGroup& aGroup);

  // Waits until the folder's journal worker synced the tables of every group that returned and retired its journal;
  // raises when one of those failed (its journal stays for the next open of the folder). Does nothing without a
  // worker. Called at the folder's close and by every other writer of the folder's files.
  void DrainWorker();
  // For tests: while set, the worker holds every journal handed to it live (a commit returned, its tables written
  // and not synced); DrainWorker and the worker's end release it.
  static std::atomic<bool> cqHoldWorker;
  // Groups whose journal is still live (handed to the worker, not yet retired), and entries carried so far.
  std::size_t LiveJournals();
  int64_t EntriesCarried() const noexcept { return cqCarried.load(); }

  // How long after the last member joined a leader still waits for the writers queued on its tables.
  static constexpr std::chrono::microseconds cMaxJoinGap{3000};

private:
  // The leader's part, outside the queue's lock.
  void Lead(TzvCommitGroup& aGroup);
  // Whether a transaction waits for the content lock or a commit waits for the commit padlock of one of the
  // group's tables (under the queue's lock).
  static bool WritersQueued(const TzvCommitGroup& aGroup) noexcept;

  TzvServerTransactionMgr* cqManager;
  std::mutex cqLock;
  std::condition_variable cqChanged;
  std::deque<std::shared_ptr<TzvCommitGroup>> cqGroups;
  // The size of cqGroups (changed with it, under cqLock), read without the lock by Enter.
  std::atomic<int32_t> cqGroupCount{0};
  std::atomic<int64_t> cqGroupsLed{0};
  std::atomic<int64_t> cqCommitsGrouped{0};
  std::atomic<int64_t> cqCarried{0};
  // The folder's journal worker: made by the first group that defers its table syncs.
  std::mutex cqWorkerLock;
  std::shared_ptr<class TzvJournalWorker> cqWorker;
  class TzvJournalWorker& Worker();
};

// ---- the transaction manager ---------------------------------------------------------------------------------------

// The retired journals of one folder, their files kept open for the folder's next fail-safe commits, so that a
// steady stream of commits neither creates nor removes journal files (and syncs the folder for neither). Shared by
// the folder's transaction manager and the commits that took a journal: one handed back after the manager closed
// the pool (a kept journal completed later) is freed.
class TzvJournalPool {
public:
  TzvJournalPool() = default;
  TzvJournalPool(const TzvJournalPool&) = delete;
  TzvJournalPool& operator=(const TzvJournalPool&) = delete;
  ~TzvJournalPool();
  // A retired journal ready for its next use, or nil.
  TzvBaseJournalEngine* Take() noexcept;
  // Takes aJournal back when it is ready for reuse and the pool is open and below its size; else frees it.
  void Give(TzvBaseJournalEngine* aJournal) noexcept;
  // Frees every journal held (their files go) and frees those handed back later.
  void Close() noexcept;
  // The most journals kept: about the number of commits of one folder in flight at once.
  static constexpr std::size_t cMaxKept = 32;

private:
  std::mutex jpLock;
  std::vector<TzvBaseJournalEngine*> jpFree;
  bool jpClosed = false;
};

// One per folder. Keeps the LSNs handed out by the block cache above every LSN stored in the folder's table files,
// across restarts: at creation the next LSN is the larger of the stored value and the largest table-file LSN + 1,
// and it is stored again at creation and destruction. The configuration file stays open (exclusive, write-through)
// for the folder's life.
class TzvServerTransactionMgr : public TzvBaseTransactionMgr {
public:
  // Restores the next LSN. A writable folder whose configuration file cannot be opened or created is read-only
  // afterwards (ReadOnly; the folder takes the flag over).
  explicit TzvServerTransactionMgr(TzvServerFolder* aFolder);
  // Stores a freshly taken next LSN, closes and frees the configuration file.
  ~TzvServerTransactionMgr() override;

  // The journal of a fail-safe transaction, numbered by the manager; nil when no journal is made.
  TzvBaseJournalEngine* CreateJournal() override;
  // The journal engine of the configured class for "<folder>/<aID>.n$2"; nil for an in-memory or read-only folder
  // or when no journal class is configured.
  TzvBaseJournalEngine* CreateJournal(int32_t aID);
  // The journal a commit uses: a retired one of this folder whose file is kept for reuse, else one under the next
  // number whose file does not exist yet.
  TzvBaseJournalEngine* CreateFreeJournal();
  // Where the folder's commits hand their journals back after retiring them.
  const std::shared_ptr<TzvJournalPool>& JournalPool() const noexcept { return stmJournalPool; }
  // The folder's queue of commit groups.
  TzvCommitGroupQueue& CommitGroups() noexcept { return stmCommitGroups; }

  // The largest LSN found at offset 8 of the folder's table files plus 1 (1 without table files). Files that
  // cannot be read are skipped.
  static TzvLSN ScanTableFiles(const TzvString& aPath, const TzvString& aTableExtension);

  // After a journal replay: the next LSN goes above every LSN now in the folder's table files, and is stored.
  void RaiseNextLSN();

  bool ReadOnly() const noexcept { return stmReadOnly; }
  bool InMemOnly() const noexcept { return stmInMemOnly; }
  // The next LSN the restore arrived at.
  TzvLSN RestoredNextLSN() const noexcept { return stmRestoredNextLSN; }

  TzvServerFolder* stmFolder;
  TzvBaseFile* stmConfigFile = nullptr; // owned

private:
  void RestoreNextLSN();
  void StoreNextLSN() noexcept;
  TzvString ConfigFileName() const;

  bool stmInMemOnly;
  bool stmReadOnly;
  // Read-only by the engine's option: the file is never written then.
  bool stmReadOnlyByConfig;
  TzvLSN stmRestoredNextLSN = 0;
  std::atomic<int32_t> stmNextJournalID{1};
  std::shared_ptr<TzvJournalPool> stmJournalPool = std::make_shared<TzvJournalPool>();
  TzvCommitGroupQueue stmCommitGroups{this};
};

// ---- the journals of one commit ------------------------------------------------------------------------------------

// The journal of a fail-safe commit over several folders: one journal per folder the commit changes, each naming
// only its folder's files. A folder's journal file is made when the first block of that folder is added; all are
// finalized before any table file is written and retired after every file was written.
class TzvFolderJournals : public TzvBaseJournalEngine {
public:
  TzvFolderJournals() : TzvBaseJournalEngine(TzvString()) {}
  // Frees the folders' journals; when this one is to keep its file, so do they.
  ~TzvFolderJournals() override;
  // aFolderPath ends in '/'; takes aJournal over, and hands it back to aPool (when given) once it is retired.
  void Add(const TzvString& aFolderPath, TzvBaseJournalEngine* aJournal,
           std::shared_ptr<TzvJournalPool> aPool = nullptr);
  bool Empty() const noexcept { return fjMembers.empty(); }
  // Prepares every folder's journal now (a group's journal, before its first block).
  void PrepareMembers();
  void PrepareJournal() override {}
  void AddBlock(TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock) override;
  void FinalizeJournal() override;
  void Retire() override;
  bool HoldsAfterImages() const override;

private:
  struct TMember {
    TzvString Folder;
    TzvBaseJournalEngine* Journal;
    bool Prepared;
    std::shared_ptr<TzvJournalPool> Pool;
  };
  TMember* MemberOf(const TzvString& aFileName);
  std::vector<TMember> fjMembers;
};

// ---- cursors working under a link ----------------------------------------------------------------------------------

// The part of a table cursor that a link knows: the cursor's current link and its place in the link's cursor list.
// Links move their cursors to another link when an upgrade completes or falls back, and detach them when freed.
class TzvServerTransLinkCursor {
public:
  TzvServerTransactionLevelTableLink* stcTransLink = nullptr;
  TzvServerTransLinkCursor* stcTransLinkPrev = nullptr;
  TzvServerTransLinkCursor* stcTransLinkNext = nullptr;
};

// ---- links ---------------------------------------------------------------------------------------------------------

enum class TzvServerTransactionLevelTableLinkState : uint8_t {
  ttlsPending,
  ttlsPendingUpgrade,
  ttlsGranted,
  ttlsFailed
};

// Which list of its root table a link is in.
enum class TzvLinkTableList : uint8_t { ltlNone, ltlPending, ltlPendingUpgrade, ltlGranted, ltlSnapshotGranted };

class TzvServerTransactionLevelTableLink : public TzvObject {
public:
  using TState = TzvServerTransactionLevelTableLinkState;
  ZV_SPARE_BLOCK_OPERATORS(TzvServerTransactionLevelTableLink)

  // Requests aTable's content for aLevel: a snapshot transaction's link is granted at once; an upgrade of
  // aConvertFrom (same table and transaction, a level not below it, not being upgraded already) is granted,
  // waits in the table's pending-upgrade slot or fails; any other request is granted, queued or fails. aReason (may
  // be nil) receives the text of a refusal; it belongs to the caller.
  TzvServerTransactionLevelTableLink(TzvServerTransactionLevel* aLevel, TzvServerRootTableContent* aTable,
                                     bool aExclusive, TzvServerTransactionLevelTableLink* aConvertFrom,
                                     TzvLockFailureReason* aReason);
  // Detaches the cursors, unpairs an upgrade and leaves the transaction, the level and the table (whose pending
  // requests are processed again when the link was in one of its lists).
  ~TzvServerTransactionLevelTableLink() override;

  // Creates the event a waiter waits on, unless the request is decided already.
  void ttlPrepareWait();
  // Waits for the grant at most until the thread's request deadline, and not at all with 5 ms or less left (so
  // never without a deadline). 0 when granted, else 10249 "Lock time out.". After a wait that timed out the event
  // is gone and later waits return at once. A granted upgrade is taken over here (ttlCompleteUpgrade), so the owner
  // of a pending request calls WaitFor before it uses or frees the link.
  TzvResult WaitFor();

  // The state as the table last decided it (read under the table's padlock).
  TState State();

  void ttlAddCursor(TzvServerTransLinkCursor* aCursor) noexcept;
  void ttlRemoveCursor(TzvServerTransLinkCursor* aCursor) noexcept;
  // Every cursor of this link goes to aTarget (its stcTransLink becomes aTarget).
  void ttlMoveCursorsTo(TzvServerTransactionLevelTableLink* aTarget) noexcept;
  int32_t ttlCursorCount() const noexcept;

  // The transaction whose levels hold the link: fixed for the link's life (it moves only between levels of that
  // transaction), so another session deciding a request under the table's links padlock reads it without the level,
  // which a commit of a nested level frees after it moved the link below without that padlock.
  TzvServerTransaction* Transaction() const noexcept { return ttlTransaction; }

  TzvLockFailureReason* ttlReason;
  bool ttlTransactionAdded = false;
  bool ttlTransactionLevelAdded = false;
  TzvServerTransactionLevel* ttlTransactionLevel;
  TzvServerTransaction* ttlTransaction;
  TzvServerTransactionLevelTableLink* ttlTransactionLevelPrev = nullptr;
  TzvServerTransactionLevelTableLink* ttlTransactionLevelNext = nullptr;
  bool ttlTableAdded = false;
  TzvLinkTableList ttlTableList = TzvLinkTableList::ltlNone;
  TzvServerRootTableContent* ttlTable;
  TzvServerTransactionLevelTableLink* ttlTablePrev = nullptr;
  TzvServerTransactionLevelTableLink* ttlTableNext = nullptr;
  TState ttlState = TState::ttlsPending;
  bool ttlExclusive;
  bool ttlSnapshot = false;
  TzvServerTransactionLevelTableLink* ttlConvertFrom = nullptr;
  TzvServerTransactionLevelTableLink* ttlConvertTo = nullptr;
  TzvEvent* ttlEvent = nullptr; // owned; created for a waiter, signalled by the table
  TzvServerTransLinkCursor* ttlCursorsHead = nullptr;
  TzvServerTransLinkCursor* ttlCursorsTail = nullptr;

  // A granted upgrade whose transaction side is still to be done (set by the table under its padlock).
  bool ttlUpgradeToComplete = false;
  // Read and written by the owner's thread only: the owner has seen the grant, and the table changes a granted link
  // no more (only its owner takes it out of the table's list). Its state, reason and event are then the owner's
  // alone, so the owner reads them without the table's padlock, and a link already out of the table's list and not
  // paired with an upgrade is freed without it too.
  bool ttlGrantSettled = false;
  // Drops the caller's reason text (the table writes it while the request is undecided).
  void ttlDropReason();
  // The transaction side of a granted upgrade, on the owner's thread (the link's constructor and WaitFor call it):
  // the converted link leaves the transaction's map; at the same level it also leaves the level, gives its cursors
  // to this link and is freed. This link then joins the transaction and its level. The table side (the converted
  // link out of the table, this one into the granted list) was done by the grant, on whichever thread granted it.
  void ttlCompleteUpgrade();

private:
  // The upgrade request of the constructor, under the table's padlock: True when granted at once.
  bool RequestUpgrade(TzvServerTransactionLevelTableLink* aConvertFrom);
};

// ---- levels and transactions ---------------------------------------------------------------------------------------

class TzvServerTransactionLevel : public TzvBaseTransactionLevel {
public:
  ZV_SPARE_BLOCK_OPERATORS(TzvServerTransactionLevel)
  explicit TzvServerTransactionLevel(TzvBaseTransaction* aTrans) : TzvBaseTransactionLevel(aTrans) {}
  // Frees links still in the list (a transaction freed with open levels).
  ~TzvServerTransactionLevel() override;

  void stlAddLink(TzvServerTransactionLevelTableLink* aLink) noexcept;
  void stlRemoveLink(TzvServerTransactionLevelTableLink* aLink) noexcept;
  int32_t stlLinkCount() const noexcept;

  TzvServerTransactionLevelTableLink* stlTableLinksHead = nullptr;
  TzvServerTransactionLevelTableLink* stlTableLinksTail = nullptr;
};

// A transaction's links by root table, at most one per table. A statement's transaction links one to three tables
// and makes and frees its links on every run: the first few entries live in place (no node allocated per link);
// more go to a map.
class TzvLinksByTable {
public:
  using TTable = const TzvServerRootTableContent*;
  using TLink = TzvServerTransactionLevelTableLink;

  TLink* Find(TTable aTable) const noexcept {
    for (uint32_t i = 0; i < fCount; ++i)
      if (fInPlace[i].Table == aTable) return fInPlace[i].Link;
    if (fMore.empty()) return nullptr;
    auto it = fMore.find(aTable);
    return it != fMore.end() ? it->second : nullptr;
  }
  // False when aTable has a link already.
  bool Add(TTable aTable, TLink* aLink) {
    if (Find(aTable) != nullptr) return false;
    if (fCount < cInPlace) {
      fInPlace[fCount++] = {aTable, aLink};
      return true;
    }
    fMore.emplace(aTable, aLink);
    return true;
  }
  // Takes aTable's entry out when it is aLink.
  void Remove(TTable aTable, const TLink* aLink) noexcept {
    for (uint32_t i = 0; i < fCount; ++i) {
      if (fInPlace[i].Table != aTable) continue;
      if (fInPlace[i].Link != aLink) return;
      fInPlace[i] = fInPlace[--fCount];
      fInPlace[fCount] = {};
      return;
    }
    auto it = fMore.find(aTable);
    if (it != fMore.end() && it->second == aLink) fMore.erase(it);
  }
  bool empty() const noexcept { return fCount == 0 && fMore.empty(); }
  size_t size() const noexcept { return fCount + fMore.size(); }

private:
  static constexpr uint32_t cInPlace = 4;
  struct TEntry {
    TTable Table = nullptr;
    TLink* Link = nullptr;
  };
  TEntry fInPlace[cInPlace];
  uint32_t fCount = 0;
  std::map<TTable, TLink*> fMore;
};

class TzvServerTransaction : public TzvBaseTransaction {
public:
  // aOverrideForceFailsafe is for the owning context's choice and not used here; aStartTime as TzvBaseTransaction's.
  TzvServerTransaction(TzvBufferManager* aBufferManager, TzvObject* aOwningSession, bool aSnapshot, bool aFailSafe,
                       bool aOverrideForceFailsafe, TDateTime aStartTime = 0);
  // Releases the links of levels still open (as a rollback would) before the block levels go.
  ~TzvServerTransaction() override;

  // Ends the current level. A virtual nesting step only counts down. A nested level folds into the one below with
  // its links. The outermost level commits to the files: shared links are released before the block commit,
  // exclusive ones hold their table's commit padlock and content portal (write) through it. A failure releases
  // every table taken and passes on. The transaction frees itself with its last level. A failed transaction or a
  // corrupted or deadlocked level raises its state code (15443 / 10255) and changes nothing.
  void Commit() override;
  // Ends the current level. Rolling back a virtual nesting step marks the level corrupted. Otherwise the level's
  // blocks and links are rolled back (an upgrade falls back to its shared link) and the tables linked by this level
  // and those below are told. The transaction frees itself with its last level.
  void Rollback() override;
  // One entry per real level; tiLevel counts virtual nesting steps.
  TzvTransactionInfo stGetInfo() const;

  // Marks aLevel and the levels above it deadlocked, rolls back and frees every level above it (top first), then
  // rolls back aLevel's blocks and releases its links. aLevel stays, so that only a rollback ends it.
  static void stlRollbackDeadlocked(TzvServerTransactionLevel* aLevel);

  TzvServerTransactionLevel* TopLevel() const noexcept {
    return static_cast<TzvServerTransactionLevel*>(btTransLevelsTail);
  }
  // The transaction's link to aTable, nil when none.
  TzvServerTransactionLevelTableLink* stFindLink(const TzvServerRootTableContent* aTable) const;
  bool stAddLink(TzvServerTransactionLevelTableLink* aLink);
  void stRemoveLink(TzvServerTransactionLevelTableLink* aLink) noexcept;

  // Every link of the transaction, by root table (at most one per table).
  TzvLinksByTable stTableLinks;
  // While above 0, cursors run their writes in a nested level.
  std::atomic<int32_t> stForceNested{0};
  // The level 0 of an ended transaction its owner keeps for its next one (stKeep), until stRestart; freed with the
  // transaction.
  TzvServerTransactionLevel* stKeptLevel = nullptr;

  // Starts a kept transaction again as a new one (see TzvBaseTransaction::Restart), fail-safe when aFailSafe.
  void stRestart(bool aFailSafe, TDateTime aStartTime);

protected:
  // Asked when the transaction's last level, aLevel, has ended, before both are freed: true when the owner keeps the
  // transaction for its next one instead (aLevel goes to stKeptLevel). Only a transaction that holds nothing any
  // more is kept (no link, no forced nesting, nothing of the cache).
  virtual bool stKeep(TzvServerTransactionLevel* /*aLevel*/) noexcept { return false; }
  // Whether the ended aLevel and this transaction hold nothing a kept transaction may not hold.
  bool stKeepable(const TzvServerTransactionLevel* aLevel) const noexcept {
    return aLevel->stlTableLinksHead == nullptr && stTableLinks.empty() &&
           stForceNested.load(std::memory_order_relaxed) == 0 && CanRestart(aLevel);
  }

  // Releases every link of aLevel as a rollback does, then tells the engines of the tables linked by aLevel and the
  // levels below.
  void stReleaseLevelLinks(TzvServerTransactionLevel* aLevel);
  // Frees the committed or rolled back level and, with the last level, the transaction.
  void stEndLevel(TzvServerTransactionLevel* aLevel);
  // After aLevel's blocks were rolled back: every table aLevel linked exclusive hears that its changes of the level
  // are gone (srtContentChangesRolledBack), while the links still hold the tables.
  static void stTellChangesRolledBack(TzvServerTransactionLevel* aLevel) noexcept;

private:
  void CommitNested(TzvServerTransactionLevel* aLevel);
  void CommitTopLevel(TzvServerTransactionLevel* aLevel);
  // True where aLevel's commit holds no table through the block commit: it is not fail-safe and has no exclusive
  // link granted (a read's transaction, whose private result tables need no link).
  bool stHoldsNoTable(TzvServerTransactionLevel* aLevel) const;
  // CommitTopLevel's steps for such a level.
  void stCommitHoldingNoTable(TzvServerTransactionLevel* aLevel);
  // After a top-level commit failed before it changed a block: the blocks and the tables' engines are rolled back
  // while the exclusive links still hold the tables, and the transaction is marked for the caller's rollback.
  // aForEachLink(aVisit) calls aVisit with each of those links; nothing here allocates.
  template <class F> void stRollbackUnchangedCommit(const F& aForEachLink) noexcept;
  // The journals of a fail-safe commit: one per folder of the tables aLevel links; nil when no folder gives one.
  TzvBaseJournalEngine* stCreateJournals(TzvServerTransactionLevel* aLevel);
};

// The transaction of a transaction context; it clears the context's current transaction when freed.
class TzvServerTransContextOwnedTransaction : public TzvServerTransaction {
public:
  ZV_SPARE_BLOCK_OPERATORS(TzvServerTransContextOwnedTransaction)
  TzvServerTransContextOwnedTransaction(TzvServerTransContext* aTransContext, bool aSnapshot, bool aFailSafe,
                                        bool aOverrideForceFailsafe, TDateTime aStartTime = 0);
  // With the context's block cache as its caller found it (aTransContext->stcBufferManager()).
  TzvServerTransContextOwnedTransaction(TzvServerTransContext* aTransContext, TzvBufferManager* aBufferManager,
                                        bool aSnapshot, bool aFailSafe, bool aOverrideForceFailsafe,
                                        TDateTime aStartTime);
  ~TzvServerTransContextOwnedTransaction() override;

  TzvServerTransContext* stcotTransContext;

protected:
  // The context keeps its ended transaction for the next one it starts (TzvServerTransContext::stcKeep).
  bool stKeep(TzvServerTransactionLevel* aLevel) noexcept override;
};
