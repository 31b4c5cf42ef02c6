/*
 * Grants, queues and releases the write, read and record locks that cursors hold on a table's
 * content. Every blocking request runs through Request, which evaluates under the gate and, on a
 * conflict, joins a queue and sleeps outside the gate. Releases signal the head of that queue, and
 * a woken request that is still blocked hands the signal on. Quick probes avoid the gate by using
 * atomic slots, with tlcTableGuard telling them when a table lock request is active. A transaction
 * that owns the content (tlcTrans) blocks new locks of other transactions until EndTransaction.
 */
#include "zvsrTableLockContainer.h"

#include <algorithm>
#include <optional>

#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdSession.h"
#include "zvsrBufferManager.h"
#include "zvsrFileHandling.h"
#include "zvsrRequestDeadline.h"

namespace {

// A wait needs more than this many milliseconds left; with less the request evaluates once more and gives up.
constexpr int32_t zvcMinLockWait = 5;

bool NoDisclosure(TzvAbstractSession*, TzvAbstractSession*) {
  return false;
}

// Never null, since zvSetLockDisclosure stores NoDisclosure in place of a null procedure; the
// caller can therefore invoke it untested. Atomic, so it can be exchanged while requests are
// failing on other threads.
std::atomic<TzvLockDisclosureProc> gDisclosure{&NoDisclosure};

bool IsConflict(TzvLockResult aResult) noexcept {
  // Relies on the order of the enum: both granted values come before lrConflictUnknown and the
  // conflicts follow it. A new granted value has to be placed before it.
  return aResult >= TzvLockResult::lrConflictUnknown;
}

// The session of a cursor is its database's session.
TzvObject* SessionOfCursor(TzvAbstractCursor* aCursor) noexcept {
  // A null result means that no session is known. Callers test for it before comparing, so two
  // cursors without a session do not pass for the same session.
  if (aCursor == nullptr) return nullptr;
  TzvAbstractDatabase* db = aCursor->Database();
  return db != nullptr ? db->SessionObject() : nullptr;
}

// Inserts aValue at aIndex among the aCount used entries, growing the array by zvcLockListGrowth when it is full.
template <class T> void InsertEntry(std::vector<T>& aList, int32_t& aCount, int32_t aIndex, const T& aValue) {
  // The vector's size is only the capacity; aCount says how many entries are valid, and those
  // beyond it are leftovers. If the resize throws, the used entries and the count are unchanged.
  if (aCount == static_cast<int32_t>(aList.size())) aList.resize(aList.size() + zvcLockListGrowth);
  // Moves from the back because source and target overlap: with aCount 3 and aIndex 1, entry 2
  // goes to 3 and then entry 1 to 2.
  std::move_backward(aList.begin() + aIndex, aList.begin() + aCount, aList.begin() + aCount + 1);
  aList[static_cast<size_t>(aIndex)] = aValue;
  ++aCount;
}

// Bisection over the aCount used entries sorted by aKeyOf: the index of aKey, or -(insertion place) - 1.
template <class T, class K, class F>
int32_t Bisect(const std::vector<T>& aList, int32_t aCount, K aKey, F aKeyOf) noexcept {
  // For the keys 10, 20, 30 and a search for 25, mid 1 (20) sets lo to 2, mid 2 (30) sets hi to 1,
  // and the result is -3; a caller gets the insertion place 2 back as -(-3) - 1. The extra -1
  // keeps a miss at place 0 apart from a hit at index 0.
  int32_t lo = 0;
  int32_t hi = aCount - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) >> 1;
    const K at = aKeyOf(aList[static_cast<size_t>(mid)]);
    if (at < aKey)
      lo = mid + 1;
    else if (aKey < at)
      hi = mid - 1;
    else
      return mid;
  }
  return -lo - 1;
}

template <class T> void RemoveEntry(std::vector<T>& aList, int32_t& aCount, int32_t aIndex) {
  // Closes the gap without changing the order, which Bisect depends on. The array keeps its size,
  // so the next insertion needs no allocation.
  std::move(aList.begin() + aIndex + 1, aList.begin() + aCount, aList.begin() + aIndex);
  --aCount;
}

// Indexed by TzvLockRequestType, so the texts must stay in the order of the enum.
constexpr const char16_t* cRequestTexts[] = {u"record lock", u"read lock", u"write lock"};

const char16_t* ConflictText(TzvLockResult aResult) noexcept {
  switch (aResult) {
  case TzvLockResult::lrConflictCursorWriteLock:
    return u"write lock";
  case TzvLockResult::lrConflictCursorReadLockSingle:
  case TzvLockResult::lrConflictCursorReadLockMultiple:
    return u"read lock";
  case TzvLockResult::lrConflictCursorRecordLockSingle:
  case TzvLockResult::lrConflictCursorRecordLockMultiple:
    return u"record lock";
  case TzvLockResult::lrConflictTransaction:
    return u"transaction";
  default:
    return u"unknown";
  }
}

TzvString Index(int32_t aIndex) {
  // Appended, not u"[" + ...: g++ 12 warns falsely (-Wrestrict) on the inlined prefix insert in release builds.
  TzvString text(u"[");
  text += zvIntToDecStr(aIndex);
  text += u']';
  return text;
}

} // namespace

const char16_t* zvLockResultName(TzvLockResult aResult) noexcept {
  static constexpr const char16_t* names[] = {
      u"lrGrantedNew",
      u"lrGrantedExisting",
      u"lrConflictUnknown",
      u"lrConflictCursorWriteLock",
      u"lrConflictCursorReadLockSingle",
      u"lrConflictCursorReadLockMultiple",
      u"lrConflictCursorRecordLockSingle",
      u"lrConflictCursorRecordLockMultiple",
      u"lrConflictTransaction",
  };
  // A negative value becomes a very large index through the cast, so the single comparison below
  // covers both ends of the range.
  const auto i = static_cast<size_t>(aResult);
  return i < std::size(names) ? names[i] : u"";
}

const char16_t* zvLockRequestTypeName(TzvLockRequestType aType) noexcept {
  static constexpr const char16_t* names[] = {u"lrtRecordLock", u"lrtReadLock", u"lrtWriteLock"};
  const auto i = static_cast<size_t>(aType);
  return i < std::size(names) ? names[i] : u"";
}

TzvLockDisclosureProc zvSetLockDisclosure(TzvLockDisclosureProc aProc) noexcept {
  // Returns the previous procedure, so a caller can put it back later.
  return gDisclosure.exchange(aProc != nullptr ? aProc : &NoDisclosure);
}

void zvAddLockConflictSession(TzvLockFailureReason* aReason, TzvObject* aOwn, TzvObject* aOther,
                              const TzvString& aOtherHeader) {
  if (aOther == nullptr) {
    aReason->Add(u"The conflict occurred with an unknown session." + zveCustomInfo(u"LockError.UnknownSession", u"1"));
  } else if (aOther == aOwn) {
    aReason->Add(zveCustomInfo(u"LockError.SameSession", u"1"));
    aReason->SameSession = true;
  } else {
    aReason->Add(aOtherHeader);
    // Where and when another user connected, and who it is, is shown only where the server allows it.
    auto* otherSession = dynamic_cast<TzvAbstractSession*>(aOther);
    auto* ownSession = dynamic_cast<TzvAbstractSession*>(aOwn);
    // ownSession is null when the requesting cursor has no known session, so a disclosure
    // procedure has to accept a null first argument.
    if (otherSession != nullptr && gDisclosure.load()(ownSession, otherSession)) otherSession->GetUserInfo(*aReason);
  }
}

// ---- waiting requests ----------------------------------------------------------------------------------------------

TzvWaitingLockRequest::TzvWaitingLockRequest(TzvTableLockContainer* aContainer, TzvLockRequestType aType,
                                             TzvAbstractCursor* aCursor, TzvRefNr aRefNr)
    : wlrContainer(aContainer), wlrType(aType), wlrCursor(aCursor), wlrRefNr(aRefNr) {
  // Joins at the tail, so the queue keeps the order of arrival. The links have no lock of their
  // own: construction and destruction both need the container's gate.
  wlrPrev = aContainer->tlcWaitingTail;
  if (wlrPrev != nullptr)
    wlrPrev->wlrNext = this;
  else
    aContainer->tlcWaitingHead = this;
  aContainer->tlcWaitingTail = this;
}

TzvWaitingLockRequest::~TzvWaitingLockRequest() {
  // A missing neighbour means that this request was the head or the tail, so the container's own
  // pointer is moved instead.
  if (wlrPrev != nullptr)
    wlrPrev->wlrNext = wlrNext;
  else
    wlrContainer->tlcWaitingHead = wlrNext;
  if (wlrNext != nullptr)
    wlrNext->wlrPrev = wlrPrev;
  else
    wlrContainer->tlcWaitingTail = wlrPrev;
}

bool TzvWaitingLockRequest::WaitFor() noexcept {
  try {
    // A failure of the session ends the wait at once (the failing thread signals the event); the remaining time is
    // read after the scope is in place and is 1 (no wait) for a request already failed.
    const TzvFailureWakeScope wake(&wlrEvent);
    const int32_t remaining = zvGetRemainingTime();
    // With 5 ms left this returns without sleeping; with 6 ms it sleeps for at most 6.
    if (remaining <= zvcMinLockWait) return false;
    // True tells the caller only that the event was signalled, not that the lock is free. After a
    // session failure the caller evaluates again, and if it is still blocked the next call finds 1
    // ms left and returns false.
    return wlrEvent.WaitForQuietly(static_cast<uint32_t>(remaining)) == zvplWaitObject0;
  } catch (...) {
    // Whatever breaks the wait ends it like a time-out: the caller evaluates once more and returns.
    return false;
  }
}

void TzvWaitingLockRequest::GetExceptionData(IzvExceptionDataContainer* aContainer) {
  aContainer->AddStringValue(u"Type", zvLockRequestTypeName(wlrType));
  aContainer->AddObjectValue(u"Cursor", wlrCursor);
  if (wlrType == TzvLockRequestType::lrtRecordLock) aContainer->AddIntegerValue(u"RefNr", wlrRefNr);
}

// ---- the container -------------------------------------------------------------------------------------------------

TzvTableLockContainer::TzvTableLockContainer() = default;

TzvTableLockContainer::~TzvTableLockContainer() = default;

int32_t TzvTableLockContainer::FindReadLock(TzvAbstractCursor* aCursor) const noexcept {
  // The list is sorted by cursor address, compared as integers because C++ leaves the order of
  // unrelated pointers with < unspecified.
  return Bisect(tlcReadLockList, tlcReadLockListCount, reinterpret_cast<uintptr_t>(aCursor),
                [](const TzvCursorLock& aLock) { return reinterpret_cast<uintptr_t>(aLock.clCursor); });
}

int32_t TzvTableLockContainer::FindRecordLock(TzvRefNr aRefNr) const noexcept {
  return Bisect(tlcRecordLockList, tlcRecordLockListCount, aRefNr,
                [](const TzvRecordLock& aLock) { return aLock.rlRefNr; });
}

bool TzvTableLockContainer::OwnedByOther(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor,
                                         TzvEvaluation& aEval) const {
  TzvBaseTransaction* owner = tlcTrans.load(std::memory_order_relaxed);
  if (owner == nullptr || owner == aTrans) return false;
  aEval.Result = TzvLockResult::lrConflictTransaction;
  aEval.Blocker = nullptr;
  TzvObject* session = SessionOfCursor(aCursor);
  // A transaction conflict has no blocking cursor, so the own-session test in Request cannot
  // recognise it. This flag carries the finding there and keeps a session from waiting for its own
  // transaction.
  if (session != nullptr && owner->btOwningSession == session) aEval.Conditional = true;
  return true;
}

TzvTableLockContainer::TzvEvaluation TzvTableLockContainer::EvaluateWrite(TzvBaseTransaction* aTrans,
                                                                          TzvAbstractCursor* aCursor) {
  TzvEvaluation ev{TzvLockResult::lrGrantedNew, nullptr, false};
  // Evaluation and grant are one step here and in the two methods below: a free lock is entered at
  // once, so the caller must hold the gate.
  if (OwnedByOther(aTrans, aCursor, ev)) return ev;
  if (tlcWriteLockPresent > 0) {
    if (tlcWriteLockCursor == aCursor) {
      // Nested grants are counted: after two grants, one ReleaseWriteLock leaves the count at 1
      // and the table locked.
      ++tlcWriteLockPresent;
      ev.Result = TzvLockResult::lrGrantedExisting;
    } else {
      ev.Result = TzvLockResult::lrConflictCursorWriteLock;
      ev.Blocker = tlcWriteLockCursor;
    }
    return ev;
  }
  // Record locks are looked at only when no other cursor reads; otherwise the read locks alone
  // decide the result.
  if (tlcReadLockListCount == 0 || (tlcReadLockListCount == 1 && tlcReadLockList[0].clCursor == aCursor)) {
    // Record locks (and probes) of other cursors block; the cursor's own do not (the write-lock holder may lock
    // records).
    const auto note = [&ev](TzvAbstractCursor* aHolder) {
      // The first call records a single conflict and returns false to go on; the second turns it
      // into a multiple one and returns true to stop. Blocker stays the first holder found. Locks
      // are counted, not cursors, so two record locks of one other cursor also report a multiple
      // conflict.
      if (ev.Blocker != nullptr) {
        ev.Result = TzvLockResult::lrConflictCursorRecordLockMultiple;
        return true;
      }
      ev.Result = TzvLockResult::lrConflictCursorRecordLockSingle;
      ev.Blocker = aHolder;
      return false;
    };
    bool multiple = false;
    for (int32_t i = tlcRecordLockListCount - 1; i >= 0 && !multiple; --i) {
      const TzvRecordLock& lock = tlcRecordLockList[static_cast<size_t>(i)];
      if (lock.rlCursor != aCursor) multiple = note(lock.rlCursor);
    }
    if (!multiple) ForEachProbe(aCursor, note);
    if (ev.Blocker == nullptr) {
      // Granted; a cursor holding the only read lock so upgrades and keeps its read lock.
      tlcWriteLockPresent = 1;
      tlcWriteLockCursor = aCursor;
    }
    return ev;
  }
  // A single read lock that gets this far belongs to another cursor, as the own one was handled
  // above.
  if (tlcReadLockListCount == 1) {
    ev.Result = TzvLockResult::lrConflictCursorReadLockSingle;
    ev.Blocker = tlcReadLockList[0].clCursor;
    return ev;
  }
  // A cursor has one entry however often it was granted, so among two or more entries at least one
  // is foreign and Blocker ends up set. With the holders A, aCursor, B the loop finds B (single),
  // skips aCursor, then finds A and reports a multiple conflict with A as blocker.
  for (int32_t i = tlcReadLockListCount - 1; i >= 0; --i) {
    TzvAbstractCursor* holder = tlcReadLockList[static_cast<size_t>(i)].clCursor;
    if (holder == aCursor) continue;
    const bool first = ev.Blocker == nullptr;
    ev.Blocker = holder;
    if (first) {
      ev.Result = TzvLockResult::lrConflictCursorReadLockSingle;
    } else {
      ev.Result = TzvLockResult::lrConflictCursorReadLockMultiple;
      break;
    }
  }
  return ev;
}

TzvTableLockContainer::TzvEvaluation TzvTableLockContainer::EvaluateRead(TzvBaseTransaction* aTrans,
                                                                         TzvAbstractCursor* aCursor) {
  TzvEvaluation ev{TzvLockResult::lrGrantedNew, nullptr, false};
  if (OwnedByOther(aTrans, aCursor, ev)) return ev;
  // A read lock and record locks (probes too) exclude each other, also within one cursor.
  int32_t records = tlcRecordLockListCount;
  TzvAbstractCursor* prober = nullptr;
  // Null leaves no holder out, so the requesting cursor's own probes count too. The walk ends once
  // the total exceeds 1, because the result only distinguishes one from several: with three listed
  // locks the first probe already ends it.
  ForEachProbe(nullptr, [&](TzvAbstractCursor* aHolder) {
    if (prober == nullptr) prober = aHolder;
    return ++records > 1;
  });
  if (records > 0) {
    ev.Result = records == 1 ? TzvLockResult::lrConflictCursorRecordLockSingle
                             : TzvLockResult::lrConflictCursorRecordLockMultiple;
    // May be the requesting cursor itself. Request then finds its own session as the blocker and
    // fails at once instead of waiting for a lock that only this cursor can release.
    ev.Blocker = tlcRecordLockListCount > 0 ? tlcRecordLockList[0].rlCursor : prober;
    return ev;
  }
  // The holder of the write lock may add a read lock; both are then held and released separately.
  if (tlcWriteLockPresent > 0 && tlcWriteLockCursor != aCursor) {
    ev.Result = TzvLockResult::lrConflictCursorWriteLock;
    ev.Blocker = tlcWriteLockCursor;
    return ev;
  }
  const int32_t at = FindReadLock(aCursor);
  if (at >= 0) {
    ++tlcReadLockList[static_cast<size_t>(at)].clCount;
    ev.Result = TzvLockResult::lrGrantedExisting;
  } else {
    // Turns the miss back into the insertion place: -1 gives 0 and -3 gives 2, which keeps the
    // list sorted.
    InsertEntry(tlcReadLockList, tlcReadLockListCount, -at - 1, TzvCursorLock{aCursor, 1});
  }
  return ev;
}

TzvTableLockContainer::TzvEvaluation TzvTableLockContainer::EvaluateRecord(TzvBaseTransaction* aTrans,
                                                                           TzvAbstractCursor* aCursor,
                                                                           TzvRefNr aRefNr) {
  TzvEvaluation ev{TzvLockResult::lrGrantedNew, nullptr, false};
  if (tlcWriteLockPresent != 0 && tlcWriteLockCursor != aCursor) {
    ev.Result = TzvLockResult::lrConflictCursorWriteLock;
    ev.Blocker = tlcWriteLockCursor;
    return ev;
  }
  if (tlcReadLockListCount > 0) {
    // Read locks of the requesting cursor count as well, so a cursor has to give up its read lock
    // before it locks a record.
    ev.Result = tlcReadLockListCount == 1 ? TzvLockResult::lrConflictCursorReadLockSingle
                                          : TzvLockResult::lrConflictCursorReadLockMultiple;
    ev.Blocker = tlcReadLockList[0].clCursor;
    return ev;
  }
  const int32_t at = FindRecordLock(aRefNr);
  if (at >= 0) {
    TzvAbstractCursor* owner = tlcRecordLockList[static_cast<size_t>(at)].rlCursor;
    if (owner == aCursor) {
      // Record locks carry no count: however often the same cursor was granted this one, a single
      // ReleaseRecordLock frees it.
      ev.Result = TzvLockResult::lrGrantedExisting;
    } else {
      ev.Result = TzvLockResult::lrConflictCursorRecordLockSingle;
      ev.Blocker = owner;
    }
    return ev;
  }
  // Tested last on purpose: a cursor that already holds the record is confirmed even while another
  // transaction owns the content, and only a new lock is refused.
  if (OwnedByOther(aTrans, aCursor, ev)) return ev;
  InsertEntry(tlcRecordLockList, tlcRecordLockListCount, -at - 1, TzvRecordLock{aCursor, aRefNr});
  return ev;
}

// Each pass evaluates under the gate and returns on a grant or on a conflict that may not wait;
// otherwise the request queues itself, sleeps and tries again. A wait that times out only sets
// conditional, so one more evaluation follows and a lock freed at the last moment is still
// granted.
TzvLockResult TzvTableLockContainer::Request(TzvLockRequestType aType, TzvBaseTransaction* aTrans,
                                             TzvAbstractCursor* aCursor, TzvRefNr aRefNr, bool aConditional,
                                             TzvLockFailureReason* aReason) {
  // The request lives on this call's stack: an uncontended lock allocates nothing.
  std::optional<TzvWaitingLockRequest> request;
  // A table lock request counts itself in tlcTableGuard from before its first evaluation to after its last.
  bool guarded = false;
  // When an exception leaves the loop, the request leaves the queue under the gate and hands a wake-up on, so no
  // waiter behind it sleeps while its lock may be free.
  struct TzvRequestCleanup {
    // Refers to locals of Request that are declared earlier and are therefore still alive when
    // this destructor runs.
    TzvTableLockContainer* fContainer;
    std::optional<TzvWaitingLockRequest>& fRequest;
    bool& fGuarded;
    ~TzvRequestCleanup() {
      // On a normal return both are already cleared, so the gate is not entered a second time.
      if (!fRequest && !fGuarded) return;
      TzvGate gate(*fContainer);
      if (fGuarded) fContainer->EndTableRequest(fGuarded);
      if (!fRequest) return;
      // Read before the reset, which destroys the request together with its link.
      TzvWaitingLockRequest* next = fRequest->wlrNext;
      fRequest.reset();
      if (next != nullptr) next->Signal();
    }
  } cleanup{this, request, guarded};

  bool conditional = aConditional;
  for (;;) {
    {
      // Held for this block only. Sleeping with the gate would shut out the very releases that are
      // to end the wait.
      TzvGate gate(*this);
      if (!guarded && aType != TzvLockRequestType::lrtRecordLock) {
        // Raised before the evaluation reads the probe slots, while TryQuickProbe fills its slot
        // before it reads this counter. As both sides are sequentially consistent, at least one of
        // them sees the other. The count stays up during a wait, so new probes are refused
        // meanwhile.
        tlcTableGuard.fetch_add(1, std::memory_order_seq_cst);
        guarded = true;
      }
      TzvEvaluation ev;
      switch (aType) {
      case TzvLockRequestType::lrtWriteLock:
        ev = EvaluateWrite(aTrans, aCursor);
        break;
      case TzvLockRequestType::lrtReadLock:
        ev = EvaluateRead(aTrans, aCursor);
        break;
      default:
        ev = EvaluateRecord(aTrans, aCursor, aRefNr);
        break;
      }
      if (ev.Conditional) conditional = true;
      const bool conflict = IsConflict(ev.Result);
      // Requests of one session never wait for each other: a conflict with the own session fails at once.
      if (!conditional && conflict && ev.Blocker != nullptr) {
        TzvObject* session = SessionOfCursor(aCursor);
        if (session != nullptr && SessionOfCursor(ev.Blocker) == session) conditional = true;
      }
      if (!conflict || conditional) {
        if (request) {
          TzvWaitingLockRequest* next = request->wlrNext;
          request.reset();
          // After a wait that ended in a grant, the new head may be compatible with this lock, for
          // example a second reader, and gets a chance at once.
          if (!conditional)
            SignalHead();
          else if (next != nullptr)
            next->Signal(); // leaving after a time-out: the request behind may find its lock free
        }
        // Built while the gate is held, so a blocker found in the lists cannot drop its lock
        // before its session has been read.
        if (conditional && conflict && aReason != nullptr)
          BuildLockFailureReason(aReason, aType, ev.Blocker, aCursor, ev.Result);
        // After the last use of a blocker seen in a probe slot (EndQuickProbe).
        if (guarded) EndTableRequest(guarded);
        return ev.Result;
      }
      // Queued once only: a request woken in vain keeps its place and does not go to the back.
      if (!request)
        request.emplace(this, aType, aCursor, aRefNr);
      else if (request->wlrNext != nullptr)
        request->wlrNext->Signal(); // woken and still blocked: pass the wake-up on
    }
    if (!request->WaitFor()) conditional = true;
  }
}

TzvLockResult TzvTableLockContainer::GetWriteLock(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor,
                                                  bool aConditional, TzvLockFailureReason* aReason) {
  // The 0 only fills the record number, which the evaluation of a table lock does not use.
  return Request(TzvLockRequestType::lrtWriteLock, aTrans, aCursor, 0, aConditional, aReason);
}

TzvLockResult TzvTableLockContainer::GetReadLock(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor,
                                                 bool aConditional, TzvLockFailureReason* aReason) {
  return Request(TzvLockRequestType::lrtReadLock, aTrans, aCursor, 0, aConditional, aReason);
}

TzvLockResult TzvTableLockContainer::GetRecordLock(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor,
                                                   TzvRefNr aRefNr, bool aConditional,
                                                   TzvLockFailureReason* aReason) {
  return Request(TzvLockRequestType::lrtRecordLock, aTrans, aCursor, aRefNr, aConditional, aReason);
}

void TzvTableLockContainer::EndTableRequest(bool& aGuarded) noexcept {
  // A granted table lock is counted as held before the request stops counting itself.
  NoteHeld();
  tlcTableGuard.fetch_sub(1, std::memory_order_seq_cst);
  // Cleared so that the cleanup in Request does not count the same request down twice.
  aGuarded = false;
}

int32_t TzvTableLockContainer::TryQuickProbe(TzvBaseTransaction* aTrans, TzvAbstractCursor* aCursor) noexcept {
  // A cheap early exit for the common refusal; the decision rests on the second read, after the
  // slot is filled. A result of -1 means that no slot is held and the probe was not granted, also
  // when all slots are taken.
  if (tlcTableGuard.load(std::memory_order_relaxed) != 0) return -1;
  for (int32_t i = 0; i < zvcQuickProbeSlots; ++i) {
    // Set anew in each round, because a failed exchange overwrites it with the slot's occupant.
    TzvAbstractCursor* expected = nullptr;
    if (!tlcProbes[static_cast<size_t>(i)].compare_exchange_strong(expected, aCursor, std::memory_order_seq_cst))
      continue;
    // The slot is visible now: a table lock request counted from here on sees it; one counted before is seen here.
    const TzvBaseTransaction* owner = tlcTrans.load(std::memory_order_seq_cst);
    if (tlcTableGuard.load(std::memory_order_seq_cst) == 0 && (owner == nullptr || owner == aTrans)) return i;
    // Not a plain store: a table request may already have counted this slot as its blocker and
    // gone to sleep, and then needs the wake-up.
    EndQuickProbe(i);
    return -1;
  }
  return -1;
}

void TzvTableLockContainer::EndQuickProbe(int32_t aSlot) noexcept {
  // Cleared before the guard is read: a table request counted later finds the slot empty, and one
  // counted earlier is noticed on the next line and woken.
  tlcProbes[static_cast<size_t>(aSlot)].store(nullptr, std::memory_order_seq_cst);
  if (tlcTableGuard.load(std::memory_order_seq_cst) == 0) return;
  // Besides protecting the queue, this holds the prober back until an evaluation that saw its
  // cursor as a blocker has finished with it.
  TzvGate gate(*this);
  SignalHead();
}

void TzvTableLockContainer::SignalHead() noexcept {
  // Waking the head is enough, since Request passes the signal along while requests stay blocked.
  // The caller holds the gate, so the head cannot leave the queue meanwhile.
  if (tlcWaitingHead != nullptr) tlcWaitingHead->Signal();
}

bool TzvTableLockContainer::DropWriteLock(TzvAbstractCursor* aCursor, bool aAll) {
  if (tlcWriteLockPresent == 0 || tlcWriteLockCursor != aCursor) return false;
  tlcWriteLockPresent = aAll ? 0 : tlcWriteLockPresent - 1;
  if (tlcWriteLockPresent == 0) {
    tlcWriteLockCursor = nullptr;
    // With aAll the caller signals, once, after it has dropped all kinds of lock it is clearing.
    if (!aAll) SignalHead();
  }
  return true;
}

bool TzvTableLockContainer::DropReadLock(TzvAbstractCursor* aCursor, bool aAll) {
  const int32_t at = FindReadLock(aCursor);
  if (at < 0) return false;
  TzvCursorLock& lock = tlcReadLockList[static_cast<size_t>(at)];
  // A count going from 2 to 1 keeps the entry, so the cursor stays a reader and nobody is woken.
  lock.clCount = aAll ? 0 : lock.clCount - 1;
  if (lock.clCount <= 0) {
    // Shifts the entries, after which the reference lock no longer denotes this cursor's entry and
    // must not be used.
    RemoveEntry(tlcReadLockList, tlcReadLockListCount, at);
    if (!aAll) SignalHead();
  }
  return true;
}

bool TzvTableLockContainer::DropRecordLocks(TzvAbstractCursor* aCursor) {
  // Compacts the list in one pass and keeps it sorted: locks of the cursors A, B, A, C become B, C
  // for a call with A. kept never runs ahead of i, so no entry is overwritten before it has been
  // read.
  int32_t kept = 0;
  for (int32_t i = 0; i < tlcRecordLockListCount; ++i) {
    const TzvRecordLock& lock = tlcRecordLockList[static_cast<size_t>(i)];
    if (lock.rlCursor != aCursor) tlcRecordLockList[static_cast<size_t>(kept++)] = lock;
  }
  const bool dropped = kept != tlcRecordLockListCount;
  tlcRecordLockListCount = kept;
  // Raised once per call that removed something, not once per lock. ReleaseRecordLock does the
  // same, so any further code that removes record locks has to raise it too.
  if (dropped) tlcRecordLockRemovals.fetch_add(1, std::memory_order_release);
  return dropped;
}

bool TzvTableLockContainer::ReleaseWriteLock(TzvAbstractCursor* aCursor) {
  TzvGate gate(*this);
  return DropWriteLock(aCursor, false);
}

bool TzvTableLockContainer::ReleaseReadLock(TzvAbstractCursor* aCursor) {
  TzvGate gate(*this);
  return DropReadLock(aCursor, false);
}

bool TzvTableLockContainer::ReleaseRecordLock(TzvAbstractCursor* aCursor, TzvRefNr aRefNr, TzvBaseTransaction* aTrans) {
  TzvGate gate(*this);
  // Comes before the lock is removed and under the same gate, so no other transaction can take the
  // record in between without seeing the new owner. The ownership stays even if the method then
  // returns false because aCursor does not hold the record.
  if (aTrans != nullptr) TakeContentOwnership(aTrans);
  const int32_t at = FindRecordLock(aRefNr);
  if (at < 0 || tlcRecordLockList[static_cast<size_t>(at)].rlCursor != aCursor) return false;
  RemoveEntry(tlcRecordLockList, tlcRecordLockListCount, at);
  tlcRecordLockRemovals.fetch_add(1, std::memory_order_release);
  SignalHead();
  return true;
}

// Like the two queries below, this reports one moment: once the gate is left, other cursors may
// take or release locks, so a negative answer promises nothing for a later request.
TzvLockPresent TzvTableLockContainer::IsWriteLocked(TzvAbstractCursor* aCursor) {
  TzvGate gate(*this);
  if (tlcWriteLockPresent == 0) return TzvLockPresent::lpNotAtAll;
  return tlcWriteLockCursor == aCursor ? TzvLockPresent::lpYesByUs : TzvLockPresent::lpYesByAnother;
}

TzvLockPresent TzvTableLockContainer::IsReadLocked(TzvAbstractCursor* aCursor) {
  TzvGate gate(*this);
  // The own lock is looked for first, so lpYesByUs does not mean that the cursor is the only
  // reader.
  if (FindReadLock(aCursor) >= 0) return TzvLockPresent::lpYesByUs;
  return tlcReadLockListCount > 0 ? TzvLockPresent::lpYesByAnother : TzvLockPresent::lpNotAtAll;
}

TzvLockPresent TzvTableLockContainer::IsRecordLocked(TzvAbstractCursor* aCursor, TzvRefNr aRefNr) {
  TzvGate gate(*this);
  const int32_t at = FindRecordLock(aRefNr);
  if (at < 0) return TzvLockPresent::lpNotAtAll;
  return tlcRecordLockList[static_cast<size_t>(at)].rlCursor == aCursor ? TzvLockPresent::lpYesByUs
                                                                       : TzvLockPresent::lpYesByAnother;
}

void TzvTableLockContainer::ClearCursorLocks(TzvAbstractCursor* aCursor) {
  TzvGate gate(*this);
  // Kept in separate variables, because a single expression with || would skip the second call
  // once the first had dropped something.
  const bool read = DropReadLock(aCursor, true);
  const bool write = DropWriteLock(aCursor, true);
  if (read || write) SignalHead();
}

void TzvTableLockContainer::ClearRecordLocks(TzvAbstractCursor* aCursor) {
  TzvGate gate(*this);
  if (DropRecordLocks(aCursor)) SignalHead();
}

void TzvTableLockContainer::ClearAllLocks(TzvAbstractCursor* aCursor) {
  // A lock of aCursor stays in the lists until a call for aCursor drops it, so every gate left after its grant noted
  // a lock. The grant happened before this call (on the cursor's thread, which this one follows: a cursor is
  // closed after its last use, on whatever thread), so the note read here is that one or a later one: none means
  // aCursor holds none.
  if (!tlcHoldsLocks.load(std::memory_order_acquire)) return;
  TzvGate gate(*this);
  const bool read = DropReadLock(aCursor, true);
  const bool write = DropWriteLock(aCursor, true);
  const bool records = DropRecordLocks(aCursor);
  if (read || write || records) SignalHead();
}

void TzvTableLockContainer::TakeContentOwnership(TzvBaseTransaction* aTrans) {
  // A corrupted or deadlocked level is being rolled back: its changes never reach the content.
  const TzvBaseTransactionLevel* level = aTrans->btTransLevelsTail;
  if (level != nullptr && (level->tlState.Contains(TzvTransactionLevelState::tlsCorrupted) ||
                           level->tlState.Contains(TzvTransactionLevelState::tlsDeadlocked)))
    return;
  // A repeated call by the owner changes nothing. A second transaction raises, and in
  // ReleaseRecordLock that happens before the record lock is touched.
  TzvBaseTransaction* owner = tlcTrans.load(std::memory_order_relaxed);
  if (owner == nullptr)
    tlcTrans.store(aTrans, std::memory_order_release);
  else if (owner != aTrans)
    throw EAssertionFailed(u"Assertion failure: two transactions own the table content (zvsrTableLockContainer)");
}

void TzvTableLockContainer::EndTransaction(TzvBaseTransaction* aTrans) {
  // Avoids the gate when nobody owns the content. A transaction that took it has stored itself
  // earlier and so does not read null here.
  if (tlcTrans.load(std::memory_order_acquire) == nullptr) return;
  TzvGate gate(*this);
  // Clears only the own entry, so ending a transaction that never took the content leaves another
  // owner in place. The signal that follows then costs at most some evaluations in vain.
  if (tlcTrans.load(std::memory_order_relaxed) == aTrans) tlcTrans.store(nullptr, std::memory_order_release);
  SignalHead();
}

void TzvTableLockContainer::BuildLockFailureReason(TzvLockFailureReason* aReason, TzvLockRequestType aType,
                                                   TzvAbstractCursor* aBlocker, TzvAbstractCursor* aCursor,
                                                   TzvLockResult aResult) {
  // Cleared before the test, so a granted result leaves an empty reason instead of the text of an
  // earlier failure.
  aReason->Clear();
  if (!IsConflict(aResult)) return;
  const bool multiple = aResult == TzvLockResult::lrConflictCursorReadLockMultiple ||
                        aResult == TzvLockResult::lrConflictCursorRecordLockMultiple;
  // The ending is chosen before formatting, so both forms take the same two arguments. A write
  // request against one reader gives "The requested content write lock could not be granted due to
  // a read lock conflict."
  TzvString text = u"The requested content %s could not be granted due to ";
  text += multiple ? u"multiple %s conflicts." : u"a %s conflict.";
  aReason->Add(zvFormat(text, {cRequestTexts[static_cast<size_t>(aType)], ConflictText(aResult)}) +
               zveCustomInfo(u"LockError.Type", u"content") +
               zveCustomInfo(u"LockError.Request", zvLockRequestTypeName(aType)) +
               zveCustomInfo(u"LockError.Result", zvLockResultName(aResult)));
  aReason->Add(u"");

  TzvObject* other = nullptr;
  // Such a conflict comes without a blocking cursor, so the session is taken from the owning
  // transaction. If it is missing or not a TzvAbstractSession, other stays null and the text names
  // an unknown session.
  if (aResult == TzvLockResult::lrConflictTransaction) {
    TzvBaseTransaction* owner = tlcTrans.load(std::memory_order_relaxed);
    if (owner != nullptr) other = dynamic_cast<TzvAbstractSession*>(owner->btOwningSession);
  } else {
    other = SessionOfCursor(aBlocker);
  }
  zvAddLockConflictSession(aReason, SessionOfCursor(aCursor), other,
                           u"The conflict occurred with the following session:");
}

int32_t TzvTableLockContainer::WaitingRequestCount() {
  TzvGate gate(*this);
  int32_t n = 0;
  // Counts requests that were signalled but have not yet evaluated again, since they stay linked
  // until they are granted or give up.
  for (TzvWaitingLockRequest* r = tlcWaitingHead; r != nullptr; r = r->wlrNext) ++n;
  return n;
}

void TzvTableLockContainer::GetExceptionData(IzvExceptionDataContainer* aContainer) {
  // Held for the whole dump, so that the locks and the queue show the same moment.
  TzvGate gate(*this);
  TzvRef<IzvExceptionDataContainer> active = aContainer->AddContainer(u"ActiveLocks");
  TzvRef<IzvExceptionDataContainer> table = active->AddContainer(u"TableLocks");
  TzvRef<IzvExceptionDataContainer> write = table->AddContainer(u"WriteLock");
  write->AddIntegerValue(u"Count", tlcWriteLockPresent);
  if (tlcWriteLockCursor != nullptr) write->AddObjectValue(u"Cursor", tlcWriteLockCursor);
  TzvRef<IzvExceptionDataContainer> reads = table->AddContainer(u"ReadLocks");
  // Bounded by the count and not by the vector's size, as the entries beyond it are leftovers that
  // may name cursors long closed.
  for (int32_t i = 0; i < tlcReadLockListCount; ++i) {
    const TzvCursorLock& lock = tlcReadLockList[static_cast<size_t>(i)];
    TzvRef<IzvExceptionDataContainer> entry = reads->AddContainer(Index(i));
    entry->AddIntegerValue(u"Count", lock.clCount);
    entry->AddObjectValue(u"Cursor", lock.clCursor);
  }
  TzvRef<IzvExceptionDataContainer> records = active->AddContainer(u"RecordLocks");
  for (int32_t i = 0; i < tlcRecordLockListCount; ++i) {
    const TzvRecordLock& lock = tlcRecordLockList[static_cast<size_t>(i)];
    TzvRef<IzvExceptionDataContainer> entry = records->AddContainer(Index(i));
    entry->AddIntegerValue(u"RefNr", lock.rlRefNr);
    entry->AddObjectValue(u"Cursor", lock.rlCursor);
  }
  TzvRef<IzvExceptionDataContainer> waiting = aContainer->AddContainer(u"WaitingLockRequest");
  int32_t i = 0;
  for (TzvWaitingLockRequest* r = tlcWaitingHead; r != nullptr; r = r->wlrNext)
    r->GetExceptionData(waiting->AddContainer(Index(i++)).Get());
}
