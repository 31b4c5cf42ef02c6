// The logical locks of one open table: the table write lock (counted), the shared table read locks (counted per
// cursor), record locks by reference number and the transaction that owns the table's changed content. Requests that
// conflict with another session's locks wait, each on its own auto-reset event, until a release wakes them or the
// calling thread's request deadline (zvsrRequestDeadline) runs out; conflicts within one session fail at once.
// Conflicts are results (TzvLockResult), never exceptions, and are explained in a TzvLockFailureReason.
//
// The gate is held only while the lists change and while a reason or exception data is built, never while waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "zvllExceptionData.h"
#include "zvllSync.h"
#include "zvsdTypes.h"

class TzvAbstractCursor;
class TzvAbstractSession;
class TzvBaseTransaction;
class TzvLockFailureReason;
class TzvTableLockContainer;

struct TzvCursorLock {
  TzvAbstractCursor* clCursor;
  int32_t clCount; // how many times the cursor holds the read lock
};
using TzvCursorLockList = std::vector<TzvCursorLock>;

struct TzvRecordLock {
  TzvAbstractCursor* rlCursor;
  TzvRefNr rlRefNr;
};
using TzvRecordLockList = std::vector<TzvRecordLock>;

// The arrays of read and record locks grow by this many entries and never shrink.
inline constexpr int32_t zvcLockListGrowth = 64;
// Probe slots of one container (TzvTableLockContainer::TryQuickProbe).
inline constexpr int32_t zvcQuickProbeSlots = 8;

// One waiting request. It lives for one Get call (on that call's stack) and is in the container's queue from
// construction to destruction; both run under the container's gate.
class TzvWaitingLockRequest : public TzvObject {
public:
  TzvWaitingLockRequest(TzvTableLockContainer* aContainer, TzvLockRequestType aType, TzvAbstractCursor* aCursor,
                        TzvRefNr aRefNr);
  ~TzvWaitingLockRequest() override;
  TzvWaitingLockRequest(const TzvWaitingLockRequest&) = delete;
  TzvWaitingLockRequest& operator=(const TzvWaitingLockRequest&) = delete;

  void Signal() noexcept { wlrEvent.SignalEvent(); }
  // Waits for a signal at most the time left before the calling thread's request deadline. False at once with 5 ms
  // or less left (and so always without a deadline); false on a time-out and on any failure of the wait.
  bool WaitFor() noexcept;
  // "Type", "Cursor" and, for record requests, "RefNr".
  void GetExceptionData(IzvExceptionDataContainer* aContainer);

  TzvTableLockContainer* wlrContainer;
  TzvLockRequestType wlrType;
  TzvAbstractCursor* wlrCursor;
  TzvRefNr wlrRefNr;
  TzvWaitingLockRequest* wlrPrev = nullptr;
  TzvWaitingLockRequest* wlrNext = nullptr;
  TzvEvent wlrEvent;
};

// Whether the user information of another session may go into a lock-failure reason shown to aAsking.
using TzvLockDisclosureProc = bool (*)(TzvAbstractSession* aAsking, TzvAbstractSession* aOther);
// Installs the predicate (nil: the default, which discloses nothing) and returns the previous one. The server engine
// installs one that answers its setting or whether aAsking is an administrator.
TzvLockDisclosureProc zvSetLockDisclosure(TzvLockDisclosureProc aProc) noexcept;
// The session line of a lock-failure reason: an unknown session (aOther nil), the marker of the requester's own
// session (SameSession set), or aOtherHeader followed by the other session's user information where the installed
// predicate allows it.
void zvAddLockConflictSession(TzvLockFailureReason* aReason, TzvObject* aOwn, TzvObject* aOther,
                              const TzvString& aOtherHeader);

class TzvTableLockContainer : public TzvObject {
public:
  TzvTableLockContainer();
  ~TzvTableLockContainer() override;
  TzvTableLockContainer(const TzvTableLockContainer&) = delete;
  TzvTableLockContainer& operator=(const TzvTableLockContainer&) = delete;

  // aTrans: the cursor's current transaction (may be nil). aReason (may be nil) is filled only when the call ends
  // with a conflict.
  TzvLockResult GetWriteLock(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor, bool aConditional,
                             TzvLockFailureReason* aReason);
  bool ReleaseWriteLock(TzvAbstractCursor* aCursor);
  TzvLockPresent IsWriteLocked(TzvAbstractCursor* aCursor);
  TzvLockResult GetReadLock(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor, bool aConditional,
                            TzvLockFailureReason* aReason);
  bool ReleaseReadLock(TzvAbstractCursor* aCursor);
  TzvLockPresent IsReadLocked(TzvAbstractCursor* aCursor);
  TzvLockResult GetRecordLock(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor, TzvRefNr aRefNr,
                              bool aConditional, TzvLockFailureReason* aReason);
  // With aTrans, first makes aTrans the content owner (whether or not the lock is found). True when a lock of the
  // cursor was removed.
  bool ReleaseRecordLock(TzvAbstractCursor* aCursor, TzvRefNr aRefNr, TzvBaseTransaction* aTrans);
  TzvLockPresent IsRecordLocked(TzvAbstractCursor* aCursor, TzvRefNr aRefNr);
  // The table-lock probe of a single change, taken without the gate: aCursor in a free slot, where it counts as a
  // record lock of aCursor for every table lock request (evaluated, waited for and named in reasons as one), while no
  // table lock is held or asked for and the content belongs to no other transaction. The slot's index, or -1 (nothing
  // taken) when any of that does not hold or every slot is taken: the caller then takes the record lock on its own
  // reference instead, which waits and answers as any record request. The slot is written before the table locks
  // are read, and a table lock request counts itself before it reads the slots, so one of the two sees the other.
  int32_t TryQuickProbe(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor) noexcept;
  // Gives the slot back; wakes the queue's head where a table lock is held or asked for. A request that saw the
  // slot's cursor had counted itself, so this passes the gate after it and the cursor outlives its use there.
  void EndQuickProbe(int32_t aSlot) noexcept;
  // Drops the cursor's write and read locks entirely.
  void ClearCursorLocks(TzvAbstractCursor* aCursor);
  void ClearRecordLocks(TzvAbstractCursor* aCursor);
  // Nothing to do, without the gate, while the container holds no lock at all (the usual close of a cursor that
  // never locked).
  void ClearAllLocks(TzvAbstractCursor* aCursor);
  // Ends the content ownership of aTrans.
  void EndTransaction(TzvBaseTransaction* aTrans);
  // "ActiveLocks" (table and record locks) and "WaitingLockRequest" (the queue from its head).
  void GetExceptionData(IzvExceptionDataContainer* aContainer);

  // A stamp that moves whenever a record lock is removed (released or cleared), read without the gate. Only a
  // removal ends a record lock, and while it lasts no other cursor gets a read or write lock that would make the
  // holder's request for it conflict: a cursor that was granted a record lock and later reads the stamp it read
  // then still holds that lock, and a request for it would answer lrGrantedExisting.
  uint64_t RecordLockRemovals() const noexcept { return tlcRecordLockRemovals.load(std::memory_order_acquire); }

  // The transaction that owns the content, nil none.
  TzvBaseTransaction* ContentOwner() const noexcept { return tlcTrans.load(std::memory_order_acquire); }
  // No record, read or write lock of any cursor, as the last gate left the lists (read without the gate). While a
  // transaction owns the content no request of another transaction, or of none, is granted (OwnedByOther), so for
  // the owner's session the answer stays true until that session asks for a lock itself.
  bool HoldsNoLock() const noexcept { return !tlcHoldsLocks.load(std::memory_order_acquire); }
  int32_t WaitingRequestCount();

private:
  friend class TzvWaitingLockRequest;

  struct TzvEvaluation {
    TzvLockResult Result;
    TzvAbstractCursor* Blocker;
    bool Conditional; // the rules turned the call conditional (same session as the content owner)
  };

  TzvLockResult Request(TzvLockRequestType aType, TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor,
                        TzvRefNr aRefNr, bool aConditional, TzvLockFailureReason* aReason);
  // Under the gate: a table lock request stops counting itself in tlcTableGuard.
  void EndTableRequest(bool& aGuarded) noexcept;
  TzvEvaluation EvaluateWrite(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor);
  TzvEvaluation EvaluateRead(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor);
  TzvEvaluation EvaluateRecord(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor, TzvRefNr aRefNr);
  // lrConflictTransaction when another transaction (or none) meets an owned content; Conditional when the owner
  // belongs to the cursor's session.
  bool OwnedByOther(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor, TzvEvaluation& aEval) const;

  bool DropWriteLock(TzvAbstractCursor* aCursor, bool aAll);
  bool DropReadLock(TzvAbstractCursor* aCursor, bool aAll);
  bool DropRecordLocks(TzvAbstractCursor* aCursor);
  void TakeContentOwnership(TzvBaseTransaction* aTrans);
  void BuildLockFailureReason(TzvLockFailureReason* aReason, TzvLockRequestType aType, TzvAbstractCursor* aBlocker,
                              TzvAbstractCursor* aCursor, TzvLockResult aResult);
  void SignalHead() noexcept;

  // The cursors of the probe slots other than aSkip (nil: none skipped), seen from a table lock request: calls
  // aNote(cursor) for each until it answers true.
  template <class F> void ForEachProbe(TzvAbstractCursor* aSkip, F aNote) const noexcept {
    for (const std::atomic<TzvAbstractCursor*>& slot : tlcProbes) {
      TzvAbstractCursor* holder = slot.load(std::memory_order_seq_cst);
      if (holder != nullptr && holder != aSkip && aNote(holder)) return;
    }
  }

  // Bisection: the index of the entry, or -(insertion place) - 1.
  int32_t FindReadLock(TzvAbstractCursor* aCursor) const noexcept;
  int32_t FindRecordLock(TzvRefNr aRefNr) const noexcept;

  // Holds the gate; as it leaves, notes in tlcHoldsLocks whether any lock is held now.
  class TzvGate {
  public:
    explicit TzvGate(TzvTableLockContainer& aContainer) noexcept : fContainer(aContainer) { fContainer.tlcGate.Lock(); }
    ~TzvGate() {
      fContainer.NoteHeld();
      fContainer.tlcGate.Unlock();
    }
    TzvGate(const TzvGate&) = delete;
    TzvGate& operator=(const TzvGate&) = delete;

  private:
    TzvTableLockContainer& fContainer;
  };
  void NoteHeld() noexcept {
    const bool held = tlcWriteLockPresent != 0 || tlcReadLockListCount != 0 || tlcRecordLockListCount != 0;
    if (tlcHoldsLocks.load(std::memory_order_relaxed) != held) tlcHoldsLocks.store(held, std::memory_order_release);
    const bool tableLocked = tlcWriteLockPresent != 0 || tlcReadLockListCount != 0;
    if (tableLocked != tlcTableLockNoted) {
      tlcTableLockNoted = tableLocked;
      tlcTableGuard.fetch_add(tableLocked ? 1 : -1, std::memory_order_seq_cst);
    }
  }

  // Without the padlock's spin phase: its spinning trylock loop keeps the lock's cache line moving between the
  // waiting cores, which made contended requests several times slower (bench/bench_locks.cpp).
  TzvPadlock tlcGate{false};
  std::atomic<TzvBaseTransaction*> tlcTrans{nullptr};
  std::atomic<uint64_t> tlcRecordLockRemovals{0};
  // Whether a write, read or record lock was held as the gate was last left (written under the gate only).
  std::atomic<bool> tlcHoldsLocks{false};
  // One while a table lock is held, plus one for each table lock request under way (from before its first look at
  // the probe slots until after its last); changed under the gate only, read by TryQuickProbe without it.
  std::atomic<int32_t> tlcTableGuard{0};
  bool tlcTableLockNoted = false; // the held part of tlcTableGuard, under the gate
  std::array<std::atomic<TzvAbstractCursor*>, zvcQuickProbeSlots> tlcProbes{};
  TzvWaitingLockRequest* tlcWaitingHead = nullptr;
  TzvWaitingLockRequest* tlcWaitingTail = nullptr;
  int32_t tlcWriteLockPresent = 0;
  TzvAbstractCursor* tlcWriteLockCursor = nullptr;
  TzvCursorLockList tlcReadLockList;
  int32_t tlcReadLockListCount = 0;
  TzvRecordLockList tlcRecordLockList;
  int32_t tlcRecordLockListCount = 0;
};

// The enumeration names used in lock-failure texts and exception data.
const char16_t* zvLockResultName(TzvLockResult aResult) noexcept;
const char16_t* zvLockRequestTypeName(TzvLockRequestType aType) noexcept;
