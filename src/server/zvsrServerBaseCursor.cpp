/*
 * Implements the server-side base of a cursor: the public operations, filters, time limits and
 * batch reads that concrete cursors build on. Most public methods are thin wrappers that pass a
 * worker, usually a method prefixed sbc, to sbcRun, which applies the guards, takes the session
 * lock and turns exceptions into results as asked. The transaction is reached through
 * sbcTransContext, set in the constructor and shared by the workers. Steps that need virtual calls
 * wait for AfterConstruction. Workers expect the session lock to be held already, so code inside
 * one calls other workers rather than the public methods.
 */
#include "zvsrServerBaseCursor.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <typeinfo>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllTickCount.h"
#include "zvsdBatchStream.h"
#include "zvsdDataDictionary.h"
#include "zvsdDefaultValueEngine.h"
#include "zvsdEngineHooks.h"
#include "zvsdServerEngine.h"
#include "zvsdStatement.h"
#include "zvsdValidationEngine.h"
#include "zvsrBufferManager.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTable.h"
#include "zvsrServerTransContext.h"

ZV_DEFINE_CLASSINFO(TzvServerBaseCursor, TzvClassInfo, (u"TzvServerBaseCursor", &TzvSqlAbstractCursor::zvClassInfo));

namespace {

using O = TzvRecordGetBatchExOption;

// Stores the value with the lowest byte first, whatever the machine's byte order: 0x00000102
// becomes 02 01 00 00. It writes straight into the stream's memory and doesn't grow it, so the
// caller must have sized the stream to at least aAt + 4 before.
void Put32(TzvMemoryStream* aStream, int64_t aAt, uint32_t aValue) {
  uint8_t* p = aStream->ByteArray() + aAt;
  p[0] = static_cast<uint8_t>(aValue);
  p[1] = static_cast<uint8_t>(aValue >> 8);
  p[2] = static_cast<uint8_t>(aValue >> 16);
  p[3] = static_cast<uint8_t>(aValue >> 24);
}

// The low half goes first, so the eight bytes together are again lowest byte first. The stream
// must reach aAt + 8.
void Put64(TzvMemoryStream* aStream, int64_t aAt, uint64_t aValue) {
  Put32(aStream, aAt, static_cast<uint32_t>(aValue));
  Put32(aStream, aAt + 4, static_cast<uint32_t>(aValue >> 32));
}

// Marks are packed 32 to a word: index 37 is bit 5 of word 1. The index counts positions in the
// list of blob fields, not field numbers. An index beyond the stored words reads as unmarked, so a
// short or empty array is a valid argument.
bool MarkedBit(const TzvMarkedBlobsByBlobIdx& aMarks, size_t aIndex) noexcept {
  return aIndex / 32 < aMarks.size() && ((aMarks[aIndex / 32] >> (aIndex % 32)) & 1u) != 0;
}

// The request deadline has passed.
bool DeadlinePassed(uint64_t aNow) noexcept {
  // A negative deadline counts as already passed and must be caught before the cast, which would
  // turn it into a huge unsigned time. The comparison is strict: with a deadline of 5000 the tick
  // 5000 is still in time and 5001 is not.
  const int64_t deadline = zvGetTimeout();
  return deadline < 0 || static_cast<uint64_t>(deadline) < aNow;
}

// The cursor's view of a server transaction context: its current transaction and its lock-free workers.
class TzvServerTransContextLink final : public IzvServerCursorTransContext {
public:
  // Only borrows the context: the link has no destructor of its own that would free it, so the
  // context has to outlive the cursor that holds the link.
  explicit TzvServerTransContextLink(TzvServerTransContext* aContext) noexcept : fContext(aContext) {}
  TzvBaseTransaction* sctCurrentTransaction() noexcept override { return fContext->stcTransaction; }
  // The server context's transaction is a server transaction by its declared type: no type test per call.
  TzvServerTransaction* sctCurrentServerTransaction() noexcept override { return fContext->stcTransaction; }
  // Passes false for the override of the forced fail-safe mode; a caller that needs to choose it
  // uses sctTransactionStartEx, which hands its own value on in the same position.
  TzvResult sctTransactionStart(bool aFailSafe, bool aSnapShot, bool aNoMoreNested, bool aOverrideSecurity) override {
    return fContext->stcTransactionStart(aFailSafe, aSnapShot, false, aNoMoreNested, false, aOverrideSecurity);
  }
  TzvResult sctTransactionStartEx(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe, bool aNoMoreNested,
                                  bool aOverrideSecurity) override {
    return fContext->stcTransactionStart(aFailSafe, aSnapShot, aOverrideForceFailsafe, aNoMoreNested, false,
                                         aOverrideSecurity);
  }
  TzvResult sctTransactionCommit() override { return fContext->stcTransactionCommit(); }
  TzvResult sctTransactionRollback() override { return fContext->stcTransactionRollback(); }
  // The method is noexcept, so an exception leaving it would end the process. Marking is therefore
  // best effort, and a failure to mark is swallowed here.
  void sctTransactionMarkCorrupted() noexcept override {
    try {
      fContext->stcTransactionMarkCorrupted();
    } catch (...) {
    }
  }
  // With no current transaction there is nothing to nest in, so the answer is false; otherwise a
  // positive counter on the transaction demands nesting.
  bool sctForceNested() noexcept override {
    return fContext->stcTransaction != nullptr && fContext->stcTransaction->stForceNested > 0;
  }

private:
  TzvServerTransContext* fContext;
};

} // namespace

// General fallback for contexts that know their transaction only by its base type. It yields null
// both when there is no transaction and when the transaction is not a server one.
// TzvServerTransContextLink overrides it to save the cast.
TzvServerTransaction* IzvServerCursorTransContext::sctCurrentServerTransaction() noexcept {
  return dynamic_cast<TzvServerTransaction*>(sctCurrentTransaction());
}

// A context can be the server context itself or an object that implements the cursor's transaction
// interface, so both are tried in that order. A null or foreign context falls through both casts
// and gives null, which callers can't tell from a context without a running transaction.
TzvBaseTransaction* zvCurrentTransactionOf(TzvAbstractTransContext* aContext) noexcept {
  if (auto* server = dynamic_cast<TzvServerTransContext*>(aContext); server != nullptr) return server->stcTransaction;
  auto* link = dynamic_cast<IzvServerCursorTransContext*>(aContext);
  return link != nullptr ? link->sctCurrentTransaction() : nullptr;
}

// ---- construction and destruction ----------------------------------------------------------------------------------

TzvServerBaseCursor::TzvServerBaseCursor(TzvAbstractDatabase* aDatabase, uint32_t aTimeout, TzvOpenMode aOpenMode,
                                         bool aIsCache)
    : TzvSqlAbstractCursor(aDatabase, aTimeout), sbcOpenMode(aOpenMode) {
  // The link is built inside the cursor's own storage instead of on the heap, so its size and
  // alignment are checked at compile time. Adding a field to the link may require a larger
  // sbcLinkStorage.
  static_assert(sizeof(TzvServerTransContextLink) <= sizeof(sbcLinkStorage) &&
                alignof(TzvServerTransContextLink) <= alignof(void*));
  // Default behaviour of inserts made through RecordInsert; esoOptionChanged can switch these
  // flags later, and ioModifyIfFound starts switched off.
  sbcInsertOptions = {TzvInsertOption::ioSetDefault, TzvInsertOption::ioSetAutoInc, TzvInsertOption::ioValidate};
  if (aIsCache) acStates.Include(TzvAbstractCursorState::acsIsCache);
  TzvAbstractTransContext* context = aDatabase != nullptr ? aDatabase->TransContext() : nullptr;
  // The server context has no descendants: its exact class is compared before the general cast.
  TzvServerTransContext* server = nullptr;
  // The null test must come first: typeid on a dereferenced null pointer of a polymorphic type
  // throws. When the exact type doesn't match, the slower cast still decides.
  if (context != nullptr)
    server = typeid(*context) == typeid(TzvServerTransContext) ? static_cast<TzvServerTransContext*>(context)
                                                                : dynamic_cast<TzvServerTransContext*>(context);
  if (server != nullptr) {
    // sbcLinkMade records that an object now lives in the storage. The destructor needs it,
    // because in the other branch sbcTransContext points to an object the cursor didn't make and
    // must not destroy.
    sbcTransContext = new (sbcLinkStorage) TzvServerTransContextLink(server);
    sbcLinkMade = true;
  } else {
    // The cast of a null context gives null as well, so a missing database, a database without a
    // context and an unsuitable context all end at the same check below.
    sbcTransContext = dynamic_cast<IzvServerCursorTransContext*>(context);
  }
  sbcIsReadOnly = aOpenMode == TzvOpenMode::omReadOnly;
  // A destructor doesn't run for an object whose constructor throws. That leaves no link behind,
  // since this point is reached with a null pointer only when none was made.
  if (sbcTransContext == nullptr)
    throw EzvServerException(zvrcInvalidHandle,
                             u"The database's transaction context cannot serve server cursors");
}

// The owned objects go before the link, so the transaction context is still reachable while they
// are destroyed. If PrepareDestroy has run, sbcFreeOwned finds null pointers and does nothing
// more. The client default handler is freed only here. The link came from placement new and so
// needs an explicit destructor call.
TzvServerBaseCursor::~TzvServerBaseCursor() {
  sbcFreeOwned();
  zvFreeAndNil(sbcDefaultValueHandlerClient);
  if (sbcLinkMade)
    std::launder(reinterpret_cast<TzvServerTransContextLink*>(sbcLinkStorage))->~TzvServerTransContextLink();
}

// Shared by PrepareDestroy and the destructor, so it has to stand being called twice: each pointer
// is null after its first pass.
void TzvServerBaseCursor::sbcFreeOwned() noexcept {
  if (sbcTaskInfo != nullptr) {
    try {
      zvFreeAndNil(sbcTaskInfo);
    } catch (...) {
      // Destroying the task failed; the pointer is dropped so that the second call doesn't try to
      // free the same object again.
      sbcTaskInfo = nullptr;
    }
  }
  zvFreeAndNil(sbcFilter);
  zvFreeAndNil(sbcKeyFilter);
  zvFreeAndNil(sbcDefaultValueHandler);
  zvFreeAndNil(sbcValidationsHandler);
}

// Releases the filters and handlers, which were created with this cursor as argument, while the
// inherited part of the cursor is still whole. Only then does the inherited step run.
void TzvServerBaseCursor::PrepareDestroy() {
  sbcFreeOwned();
  TzvSqlAbstractCursor::PrepareDestroy();
}

// The steps that need the descendant's table run here, after every constructor: virtual calls reach the descendant
// only once it is fully constructed.
void TzvServerBaseCursor::AfterConstruction() {
  // The order counts: the record layout must exist before the fields and blob list are looked at,
  // and the cursor is placed at its beginning last, once layout, handlers and read-only state are
  // settled.
  TzvSqlAbstractCursor::AfterConstruction();
  if (acSFI == nullptr) acInitRecordInfo();
  TzvFieldsDescriptor* fields = FieldsDescriptor();
  if (!IsCache() && !zvsrRecoveryOpen() && fields != nullptr) {
    // The handlers follow from the fields' descriptors alone: a copy over the same fields as a cursor that needed
    // none needs none either.
    TzvServerBaseCursor* from = sbcCopiedFrom;
    // Three conditions must hold for the shortcut: a source cursor, its finding that no handlers
    // were needed, and the very same descriptor object. A source that did need handlers gives no
    // shortcut, because handlers are made for one cursor and are not shared.
    if (from != nullptr && from->sbcNoHandlersNeeded && from->FieldsDescriptor() == fields) {
      sbcNoHandlersNeeded = true;
    } else {
      sbcDefaultValueHandler = TzvDefaultValueHandler::CreateFor(fields, TzvApplyAt::aaServer, this);
      sbcValidationsHandler = TzvValidationsHandler::CreateFor(fields, TzvApplyAt::aaServer, this);
      // Remembers the negative result so that a later copy of this cursor can skip the two factory
      // calls. If either handler was made, the flag stays false and copies build their own.
      sbcNoHandlersNeeded = sbcDefaultValueHandler == nullptr && sbcValidationsHandler == nullptr;
    }
  }
  // Set only when the record has blob fields. BlobsCancel checks the same two things and answers
  // without a worker when there are none.
  if (acSFI != nullptr && !acSFI->sfiBlobFields.empty()) acCapabilities.Include(TzvAbstractCursorCapability::accCancelBlobs);
  if (!sbcIsReadOnly) {
    TzvDataDictionary* dictionary = acGet_Dictionary();
    // Tables with a dictionary version below 2 can be read but not written. The stored code and
    // text are what the write operations guarded by gReadOnly will answer. A cursor that is
    // read-only already keeps its own reason, as the block is skipped for it.
    if (dictionary != nullptr && dictionary->Version() < 2)
      SetReadOnly(zvrcHigherTableLevel, u"Table format outdated. Table must be packed to enable write access");
  }
  sbcSetToBegin();
}

// While tables are opened for recovery the answer is false whatever the inherited method would
// say, so the cursor works without extenders, just as AfterConstruction makes no handlers then.
bool TzvServerBaseCursor::esoSupportsExtenders() {
  return !zvsrRecoveryOpen() && TzvSqlAbstractCursor::esoSupportsExtenders();
}

// The inherited part runs before the null test, so a null container is still passed on to it; only
// the additions made here are skipped.
void TzvServerBaseCursor::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvSqlAbstractCursor::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  aContainer->AddIntegerValue(u"OpenMode", static_cast<int64_t>(sbcOpenMode));
  aContainer->AddBooleanValue(u"IsReadOnly", sbcIsReadOnly);
  aContainer->AddBooleanValue(u"IsWriteOnly", sbcIsWriteOnly);
  aContainer->AddBooleanValue(u"IsResultSet", IsResultSet);
  aContainer->AddBooleanValue(u"IsUnnamed", IsUnnamed);
  aContainer->AddBooleanValue(u"UseNestedTransaction", sbcUseNestedTransaction);
  aContainer->AddObjectValue(u"Filter", sbcFilter);
  aContainer->AddObjectValue(u"KeyFilter", sbcKeyFilter);
}

// Maps the four option names to insert flags. A value that doesn't compare equal to "True" removes
// the flag, so "False", "1" and an empty text have the same effect. A name outside the list
// changes nothing here, though the inherited method has seen it already.
void TzvServerBaseCursor::esoOptionChanged(const TzvString& aName, const TzvString& aValue) {
  TzvSqlAbstractCursor::esoOptionChanged(aName, aValue);
  static constexpr struct {
    std::u16string_view Name;
    TzvInsertOption Option;
  } kOptions[] = {{u"INSERT_OPTIONS_SETDEFAULT", TzvInsertOption::ioSetDefault},
                  {u"INSERT_OPTIONS_SETAUTOINC", TzvInsertOption::ioSetAutoInc},
                  {u"INSERT_OPTIONS_VALIDATE", TzvInsertOption::ioValidate},
                  {u"INSERT_OPTIONS_MODIFYIFFOUND", TzvInsertOption::ioModifyIfFound}};
  for (const auto& o : kOptions) {
    if (!zvSameTextAscii(aName, o.Name)) continue;
    if (zvSameTextAscii(aValue, u"True"))
      sbcInsertOptions.Include(o.Option);
    else
      sbcInsertOptions.Exclude(o.Option);
  }
}

// Judges by the first character of the full name only; the test for an empty name keeps the index
// valid.
bool TzvServerBaseCursor::IsSystemTable() {
  const TzvString name = FullName();
  return !name.empty() && name[0] == u'$';
}

// A later call replaces the earlier code and text, so callers see the most recent reason. The flag
// takes effect in sbcRun for operations guarded by gReadOnly; operations guarded by gNone still
// reach their workers, which have to check for themselves.
void TzvServerBaseCursor::SetReadOnly(TzvResult aResult, const TzvString& aMessage) {
  sbcIsReadOnly = true;
  sbcReadOnlyResult = aResult;
  sbcReadOnlyResultMessage = aMessage;
}

// Counterpart for reading. Only operations run with gWriteOnly are refused by sbcRun: the two
// reads by key, RecordGetForKey and RecordGetForKeyBatch.
void TzvServerBaseCursor::SetWriteOnly(TzvResult aResult, const TzvString& aMessage) {
  sbcIsWriteOnly = true;
  sbcWriteOnlyResult = aResult;
  sbcWriteOnlyResultMessage = aMessage;
}

// ---- the frame -----------------------------------------------------------------------------------------------------

TzvResult TzvServerBaseCursor::sbcReadOnlyAnswer() {
  // With a text the code goes through zvSetMessage so that the caller gets both; without one the
  // bare code is enough.
  if (!sbcReadOnlyResultMessage.empty()) return zvSetMessage(sbcReadOnlyResult, sbcReadOnlyResultMessage);
  return sbcReadOnlyResult;
}

TzvResult TzvServerBaseCursor::sbcWriteOnlyAnswer() {
  // A write-only cursor without a stored code has to answer something other than 0, since 0 would
  // tell the caller that a record was delivered. It reports that no record was found, as if the
  // table held no match.
  if (sbcWriteOnlyResult == 0) return zvrcRecordNotFound;
  if (!sbcWriteOnlyResultMessage.empty()) return zvSetMessage(sbcWriteOnlyResult, sbcWriteOnlyResultMessage);
  return sbcWriteOnlyResult;
}

// The frame around the public operations. It refuses early without locking, then runs aWorker
// under the session lock and, if aContentLock is set, under the content lock too. aConvert decides
// whether an Exception becomes a result or reaches the caller. Whatever way the worker ends, the
// locks taken here are released, content lock first. The guards are read before the lock is taken.
template <class F>
TzvResult TzvServerBaseCursor::sbcRun(TzvGuard aGuard, bool aConvert, bool aContentLock, F&& aWorker, TzvArm aArm) {
  // A result whose rows a rollback took back answers every request with that, never with an empty table.
  if (ResultRolledBack.load(std::memory_order_relaxed)) return zvrcResultRolledBack;
  if (aGuard == TzvGuard::gReadOnly && sbcIsReadOnly) return sbcReadOnlyAnswer();
  if (aGuard == TzvGuard::gWriteOnly && sbcIsWriteOnly) return sbcWriteOnlyAnswer();
  // Arming before the lock makes the time spent waiting for it count against the timeout. With
  // aByWorker nothing is armed here; the worker arms the deadline itself or does without one.
  if (aArm == TzvArm::aBeforeLock) zvSetTimeoutHook(atoTimeout, false);
  // No reference of its own per call: the cursor holds the lock for as long as it lives, and the one step that may
  // free the cursor (the failed session's cleanup in the last release) keeps the lock alive itself.
  TzvSimpleLock* lock = atoSessionLock();
  // The lock may be absent, so each use tests the pointer.
  if (lock) lock->Lock();
  TzvResult result = 0;
  try {
    if (!aContentLock) {
      result = aWorker();
    } else {
      // If the content lock can't be had, its code becomes the result and the worker isn't called.
      // sbcEndContentLock is then skipped as well, because it must pair with a successful begin.
      result = sbcBeginContentLock(false, false, false);
      if (result == 0) {
        try {
          result = aWorker();
        } catch (...) {
          // The content lock is released before the exception reaches the outer handlers, which
          // deal with the session lock. Without this step a failing worker would leave the content
          // locked.
          sbcEndContentLock();
          throw;
        }
        sbcEndContentLock();
      }
    }
  } catch (const Exception&) {
    if (!aConvert) {
      // The exception carries the failure, so whatever code Unlock is handed here is not looked at
      // again.
      TzvResult ignored = result;
      if (lock) lock->Unlock(ignored);
      throw;
    }
    // The conversion happens while the session lock is still held, and the converted code is what
    // the Unlock below receives.
    result = asoConvertException(std::current_exception());
  } catch (...) {
    // Exceptions that don't derive from Exception, such as std::bad_alloc, are passed on even if
    // aConvert is set; only the lock is put right.
    TzvResult ignored = result;
    if (lock) lock->Unlock(ignored);
    throw;
  }
  // The last step that uses the lock. It may free the cursor, so after it only the local result is
  // read; code added behind it must not touch members.
  if (lock) lock->Unlock(result);
  return result;
}

// ---- public operations ---------------------------------------------------------------------------------------------

namespace {
// Names for the two neighbouring bool arguments of sbcRun. Both have the same type, so swapping
// them would compile without a complaint; the names make such a slip visible at the call.
constexpr bool kConverted = true;
constexpr bool kNotConverted = false;
constexpr bool kContentLock = true;
constexpr bool kNoContentLock = false;
} // namespace

using G = TzvServerBaseCursor::TzvGuard;

// Placing the cursor at either end waits for nothing and reads no deadline: no arm.
TzvResult TzvServerBaseCursor::SetToBegin() {
  // The comma expression discards what the step yields and gives the lambda a TzvResult of 0, so a
  // failure can show itself only as an exception, which is converted.
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcSetToBegin(), TzvResult(0); }, TzvArm::aByWorker);
}

TzvResult TzvServerBaseCursor::SetToEnd() {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcSetToEnd(), TzvResult(0); }, TzvArm::aByWorker);
}

TzvResult TzvServerBaseCursor::SetToCursor(TzvAbstractCursor* aCursor) {
  // Placing a cursor on itself changes nothing, so this is answered before any guard or lock.
  if (aCursor == this) return 0;
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcSetToCursor(aCursor); });
}

TzvResult TzvServerBaseCursor::SetToFilter(TzvBaseFilterDescriptor* aFilter, TzvBaseFilterDescriptor* aKeyFilter,
                                           bool aForward) {
  // Builds engines for this one search and hands them to sbcSetToFilter. They aren't added to
  // sbcFilter or sbcKeyFilter, so filters set on the cursor stay as they are. Either descriptor
  // may be null, and the engine for it then stays null.
  return sbcRun(G::gNone, kNotConverted, kNoContentLock, [&] {
    TzvBaseFilterEngine* filter = nullptr;
    TzvBaseFilterEngine* keyFilter = nullptr;
    // The guard holds references to both pointers and is set up before either engine exists. If
    // making the key filter fails, the record filter made before it is still freed; on success
    // both are freed after the search has returned.
    struct TFree {
      TzvBaseFilterEngine*& A;
      TzvBaseFilterEngine*& B;
      ~TFree() {
        zvFreeAndNil(A);
        zvFreeAndNil(B);
      }
    } freeBoth{filter, keyFilter};
    if (aFilter != nullptr) {
      filter = TzvBaseFilterEngine::CreateFor(aFilter, this);
      filter->ActivateFilter(0);
    }
    if (aKeyFilter != nullptr) {
      // Key filters see keys, not whole records, so their fields are resolved against the key
      // fields source instead of the cursor.
      keyFilter = TzvBaseFilterEngine::CreateFor(aKeyFilter, sbcGetKeyFieldsSource());
      keyFilter->ActivateFilter(0);
    }
    return sbcSetToFilter(filter, keyFilter, aForward);
  });
}

TzvResult TzvServerBaseCursor::GetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcGetBookmark(aBookmark, aSize); });
}

TzvResult TzvServerBaseCursor::GetBookmarkCache(PzvBookmarkBuffer aBookmark, uint32_t aSize) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcGetBookmarkCache(aBookmark, aSize); });
}

TzvResult TzvServerBaseCursor::CompareBookmarks(PzvBookmarkBuffer aBookmark1, PzvBookmarkBuffer aBookmark2,
                                                uint32_t aSize, TzvValueRelationship& aCompResult) {
  return sbcRun(G::gNone, kConverted, kNoContentLock,
                [&] { return sbcCompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult); });
}

// Shares its worker with SetToCacheBookmark; the last argument tells the worker which of the two
// kinds of bookmark it gets.
TzvResult TzvServerBaseCursor::SetToBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcSetToBookmark(aBookmark, aSize, false); });
}

TzvResult TzvServerBaseCursor::SetToCacheBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcSetToBookmark(aBookmark, aSize, true); });
}

TzvResult TzvServerBaseCursor::BookmarkAsVariant(PzvBookmarkBuffer aBookmark, uint32_t aSize, TzvVariant& aVariant) {
  // Emptied before the guards, so a refused or failed call doesn't leave the caller with a value
  // from an earlier one.
  aVariant = TzvVariant();
  return sbcRun(G::gNone, kConverted, kNoContentLock,
                [&] { return sbcBookmarkAsVariant(aBookmark, aSize, aVariant); });
}

TzvResult TzvServerBaseCursor::RecNoGet(uint32_t& aRecNo, bool aFlipOrder) {
  // Record numbers are read under the content lock, so the worker runs only if sbcBeginContentLock
  // succeeded; otherwise aRecNo is left as the caller passed it.
  return sbcRun(G::gNone, kConverted, kContentLock, [&] { return sbcRecNoGet(aRecNo, aFlipOrder); });
}

TzvResult TzvServerBaseCursor::RecNoSet(uint32_t aRecNo, bool aFlipOrder) {
  return sbcRun(G::gNone, kConverted, kContentLock, [&] { return sbcRecNoSet(aRecNo, aFlipOrder); });
}

TzvResult TzvServerBaseCursor::RecordGet(TzvLockType aLockType, PzvRecordBuffer aData) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock, [&] { return sbcRecordGet(aLockType, aData); });
}

// The step arms the deadline itself (sbcRecordGetNextFramed), as its first thing under the session lock where it
// arms one: the lock is taken without waiting, so a wait's time is counted as before.
TzvResult TzvServerBaseCursor::RecordGetNext(TzvLockType aLockType, PzvRecordBuffer aData) {
  return sbcRun(
      G::gNone, kNotConverted, kNoContentLock, [&] { return sbcRecordGetNextFramed(aLockType, aData); },
      TzvArm::aByWorker);
}

TzvResult TzvServerBaseCursor::sbcRecordGetNextFramed(TzvLockType aLockType, PzvRecordBuffer aData) {
  zvSetTimeoutHook(atoTimeout, false);
  return sbcRecordGetNext(aLockType, aData);
}

TzvResult TzvServerBaseCursor::RecordGetPrior(TzvLockType aLockType, PzvRecordBuffer aData) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock, [&] { return sbcRecordGetPrior(aLockType, aData); });
}

TzvResult TzvServerBaseCursor::RecordInsert(TzvLockType aLockType, PzvRecordBuffer aData, int64_t* aAutoInc) {
  // Passes the cursor's current insert options, so a change made through esoOptionChanged applies
  // from the next insert on.
  return sbcRun(G::gNone, kNotConverted, kNoContentLock,
                [&] { return sbcRecordInsert(aLockType, sbcInsertOptions, aData, aAutoInc); });
}

TzvResult TzvServerBaseCursor::RecordModify(PzvRecordBuffer aData, bool aReleaseLock,
                                            const TzvRecordDiff* aDataDiff) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock,
                [&] { return sbcRecordModify(aData, aReleaseLock, aDataDiff); });
}

TzvResult TzvServerBaseCursor::RecordDelete(PzvRecordBuffer aData, TzvLSN aLSN) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock, [&] { return sbcRecordDelete(aData, aLSN); });
}

TzvResult TzvServerBaseCursor::RecordIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) {
  // The output is preset to "not locked" because sbcRun may return before the worker has run.
  // Callers must still look at the result first.
  aLockPresent = TzvLockPresent::lpNotAtAll;
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcRecordIsLocked(aLockType, aLockPresent); });
}

TzvResult TzvServerBaseCursor::RecordLockRelease(bool aAllLocks, bool aCancelBlobs) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcRecordLockRelease(aAllLocks, aCancelBlobs); });
}

TzvResult TzvServerBaseCursor::AutoIncGet(uint32_t& aValue, bool) {
  // Reads the counter under the content lock. aValue is written only when the worker runs, and the
  // bool argument has no effect here.
  return sbcRun(G::gNone, kConverted, kContentLock, [&] {
    aValue = sbcAutoIncGet();
    return 0;
  });
}

TzvResult TzvServerBaseCursor::AutoIncSet(uint32_t aValue) {
  return sbcRun(G::gReadOnly, kConverted, kNoContentLock, [&] { return sbcAutoIncSet(aValue); });
}

TzvResult TzvServerBaseCursor::SwitchToIndex(const TzvString& aIndexName, int32_t aIndexID, TzvPosnOnRec aPosnOnRec) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock,
                [&] { return sbcSwitchToIndex(aIndexName, aIndexID, aPosnOnRec); });
}

TzvResult TzvServerBaseCursor::GetIndexID(int32_t& aIndexID) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcGetIndexID(aIndexID); });
}

TzvResult TzvServerBaseCursor::GetKeyLength(uint32_t& aLength) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcGetKeyLength(aLength); });
}

// Default for cursors without an index: the length is set to 0 and the call answers that no index
// is associated. Descendants that have keys override it.
TzvResult TzvServerBaseCursor::sbcGetKeyLength(uint32_t& aLength) {
  aLength = 0;
  return zvrcNoAssociatedIndex;
}

TzvResult TzvServerBaseCursor::SetToKey(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                                        bool aDirectKey, PzvKeyOrRecordBuffer aKeyData) {
  return sbcRun(G::gNone, kConverted, kNoContentLock,
                [&] { return sbcSetToKey(aSearchAction, aFieldCount, aPartialLen, aDirectKey, aKeyData); });
}

TzvResult TzvServerBaseCursor::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                               PzvKeyOrRecordBuffer aKeyData, PzvRecordBuffer aData, bool aMatchFirst,
                                               bool aFirstCall) {
  // One of the reads that a write-only cursor refuses: sbcRun answers with sbcWriteOnlyAnswer
  // before the lock is taken, and aData stays untouched.
  return sbcRun(G::gWriteOnly, kConverted, kNoContentLock, [&] {
    return sbcRecordGetForKey(aFieldCount, aPartialLen, aDirectKey, aKeyData, aData, aMatchFirst, aFirstCall);
  });
}

TzvResult TzvServerBaseCursor::RecordGetForKeyBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                                    TzvBatchStreamAccess*& aAccess,
                                                    const TzvDataSetKeyBufferArray& aKeys, bool aMatchFirst,
                                                    bool aFirstCall) {
  return sbcRun(G::gWriteOnly, kConverted, kNoContentLock, [&] {
    return sbcRecordGetForKeyBatch(aCutoffSize, aOptions, aAccess, aKeys, aMatchFirst, aFirstCall);
  });
}

TzvResult TzvServerBaseCursor::RangeReset() {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] {
    sbcRangeReset();
    return 0;
  });
}

TzvResult TzvServerBaseCursor::RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                        PzvKeyOrRecordBuffer aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                        int32_t aPartialLen2, bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2,
                                        bool aKeyIncl2) {
  // A range is either set completely or not at all. sbcRangeSet can fail by code or by exception,
  // and both ways end in sbcRangeReset, so no half-made range limits later reads. A range that was
  // set before the failing call is gone too.
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] {
    TzvResult result = 0;
    try {
      result = sbcRangeSet(aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1, aFieldCount2, aPartialLen2,
                           aDirectKey2, aKeyData2, aKeyIncl2);
    } catch (...) {
      sbcRangeReset();
      throw;
    }
    if (result != 0) sbcRangeReset();
    return result;
  });
}

TzvResult TzvServerBaseCursor::CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                           PzvKeyOrRecordBuffer aKeyData1, bool aDirectKey2,
                                           PzvKeyOrRecordBuffer aKeyData2, TzvValueRelationship& aResult) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] {
    return sbcCompareKeys(aFieldCount, aPartialLen, aDirectKey1, aKeyData1, aDirectKey2, aKeyData2, aResult);
  });
}

TzvResult TzvServerBaseCursor::RecordGetBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                              TzvBatchStreamAccess*& aAccess, int32_t aMaxRecords, bool aForward) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock,
                [&] { return sbcRecordGetBatch(aCutoffSize, aOptions, aAccess, aMaxRecords, aForward); });
}

TzvResult TzvServerBaseCursor::RecordInsertBatch(TzvMemoryStream* aStream) {
  return sbcRun(G::gReadOnly, kNotConverted, kNoContentLock, [&] { return sbcRecordInsertBatch(aStream); });
}

TzvResult TzvServerBaseCursor::CopyRecords(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode,
                                           int32_t aMaxTransSize) {
  // Differs from CopyRecordsEx only in the last argument, which is fixed to true here.
  return sbcRun(G::gNone, kConverted, kNoContentLock,
                [&] { return sbcCopyRecords(aDestCursor, aBlobCopyMode, aMaxTransSize, true); });
}

TzvResult TzvServerBaseCursor::CopyRecordsEx(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode,
                                             int32_t aMaxTransSize, bool aCheckValFields) {
  return sbcRun(G::gNone, kConverted, kNoContentLock,
                [&] { return sbcCopyRecords(aDestCursor, aBlobCopyMode, aMaxTransSize, aCheckValFields); });
}

TzvResult TzvServerBaseCursor::DeleteRecords() {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcDeleteRecords(); });
}

TzvResult TzvServerBaseCursor::BlobsCancel(TzvRefNr aRefNr) {
  // With nothing that could be cancelled the call succeeds without a worker. This test stands
  // before the one for the capability, so a read-only cursor gets 0 and not an error even if it
  // lacks accCancelBlobs.
  if (sbcIsReadOnly || acSFI == nullptr || acSFI->sfiBlobFields.empty()) return 0;
  if (!acCapabilities.Contains(TzvAbstractCursorCapability::accCancelBlobs)) return zvrcCapabilityNotSupported;
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcBlobsCancel(aRefNr); });
}

TzvResult TzvServerBaseCursor::BlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) {
  // Blob operations that change data run with gReadOnly and so are refused on a read-only cursor
  // before its worker is reached; BlobModified only asks and runs unguarded.
  return sbcRun(G::gReadOnly, kConverted, kNoContentLock, [&] { return sbcBlobCreate(aRecID, aFieldNo, aBlobNr); });
}

TzvResult TzvServerBaseCursor::BlobCreateFile(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aFileName,
                                              TzvBlobNr& aBlobNr) {
  return sbcRun(G::gReadOnly, kConverted, kNoContentLock,
                [&] { return sbcBlobCreateFile(aRecID, aFieldNo, aFileName, aBlobNr); });
}

TzvResult TzvServerBaseCursor::BlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) {
  return sbcRun(G::gReadOnly, kConverted, kNoContentLock, [&] { return sbcBlobDelete(aRecID, aFieldNo, aBlobNr); });
}

TzvResult TzvServerBaseCursor::BlobFree(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) {
  return sbcRun(G::gReadOnly, kConverted, kNoContentLock, [&] { return sbcBlobFree(aRecID, aFieldNo, aBlobNr); });
}

TzvResult TzvServerBaseCursor::BlobWrite(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                         uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  return sbcRun(G::gReadOnly, kConverted, kNoContentLock,
                [&] { return sbcBlobWrite(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aBlob); });
}

TzvResult TzvServerBaseCursor::BlobReplace(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr,
                                           uint32_t aLen, const void* aBlob) {
  return sbcRun(G::gReadOnly, kConverted, kNoContentLock,
                [&] { return sbcBlobReplace(aRecID, aFieldNo, aBlobNr, aLen, aBlob); });
}

TzvResult TzvServerBaseCursor::BlobTruncate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                            uint32_t aBlobLength) {
  return sbcRun(G::gReadOnly, kConverted, kNoContentLock,
                [&] { return sbcBlobTruncate(aRecID, aFieldNo, aBlobNr, aBlobLength); });
}

TzvResult TzvServerBaseCursor::BlobModified(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                            bool& aModified) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock,
                [&] { return sbcBlobModified(aRecID, aFieldNo, aBlobNr, aModified); });
}

TzvResult TzvServerBaseCursor::BlobAddToCache(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                              uint32_t aLen, const void* aBlob) {
  // Only a cache cursor with a valid record ID, a field number of 0 or more, a blob number other
  // than 0 and a non-null buffer takes the path below. Everything else goes to the inherited
  // method, so the worker need not test these again.
  if (!IsCache() || !ridIsValid(aRecID) || aFieldNo < 0 || aBlobNr == 0 || aBlob == nullptr)
    return TzvSqlAbstractCursor::BlobAddToCache(aRecID, aFieldNo, aBlobNr, aLen, aBlob);
  return sbcRun(G::gReadOnly, kConverted, kNoContentLock,
                [&] { return sbcBlobAddToCache(aRecID, aFieldNo, aBlobNr, aLen, aBlob); });
}

TzvResult TzvServerBaseCursor::TableStreamGetList(TzvStringList& aStreams) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock, [&] { return sbcTableStreamGetList(aStreams, false); });
}

TzvResult TzvServerBaseCursor::TableStreamWrite(const TzvString& aName, TzvStream* aStream) {
  return sbcRun(G::gReadOnly, kNotConverted, kNoContentLock,
                [&] { return sbcTableStreamWrite(aName, aStream, false); });
}

TzvResult TzvServerBaseCursor::TableStreamRead(const TzvString& aName, TzvStream* aStream) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock, [&] { return sbcTableStreamRead(aName, aStream, false); });
}

TzvResult TzvServerBaseCursor::TableStreamDelete(const TzvString& aName) {
  return sbcRun(G::gReadOnly, kNotConverted, kNoContentLock, [&] { return sbcTableStreamDelete(aName, false); });
}

TzvResult TzvServerBaseCursor::TableIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) {
  // Preset for the same reason as in RecordIsLocked. The worker returns the answer itself instead
  // of a code, so its failures can arrive only as exceptions, which are converted here.
  aLockPresent = TzvLockPresent::lpNotAtAll;
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] {
    aLockPresent = sbcTableIsLocked(aLockType);
    return 0;
  });
}

TzvResult TzvServerBaseCursor::TableLockAcquire(TzvLockType aLockType) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock, [&] { return sbcTableLockAcquire(aLockType); });
}

TzvResult TzvServerBaseCursor::TableLockRelease(TzvLockType aLockType, bool aAllLocks) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock, [&] { return sbcTableLockRelease(aLockType, aAllLocks); });
}

TzvResult TzvServerBaseCursor::Duplicate(TzvOpenMode aOpenMode, TzvAbstractCursor*& aNewCursor) {
  return sbcRun(G::gNone, kNotConverted, kNoContentLock, [&] { return sbcDuplicate(aOpenMode, aNewCursor, false); });
}

TzvResult TzvServerBaseCursor::ChangePassword(const TzvString& aNewPassword) {
  return sbcRun(G::gReadOnly, kNotConverted, kNoContentLock, [&] { return sbcChangePassword(aNewPassword); });
}

TzvResult TzvServerBaseCursor::GetRecordCount(uint32_t& aRecCount, bool aEstimate) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] {
    return sbcGetRecordCount(TzvRecordCountOption::rcoClientFilteredKeyCount, aRecCount, aEstimate);
  });
}

TzvResult TzvServerBaseCursor::GetRecordCountAsync(TzvAbstractTaskInfo*& aTaskInfo) {
  // Uses the same counting option as the synchronous GetRecordCount, so both mean the same set of
  // records. A change to the option in one belongs in the other too.
  return GetRecordCountExAsync(TzvRecordCountOption::rcoClientFilteredKeyCount, aTaskInfo);
}

TzvResult TzvServerBaseCursor::GetRecordCountEx(TzvRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) {
  return sbcRun(G::gNone, kConverted, kNoContentLock,
                [&] { return sbcGetRecordCount(aOption, aRecCount, aEstimate); });
}

// ---- workers with a behaviour here ---------------------------------------------------------------------------------

TzvResult TzvServerBaseCursor::sbcRenameField(int32_t, const TzvString&) {
  // Default for cursors that can't rename a field. The message names the operation and the actual
  // class, which shows which descendant lacks the override.
  return zvSetMessage(zvrcCapabilityNotSupported, u"%s is not supported by %s",
                      {std::u16string_view(u"sbcRenameField"), ClassName()});
}

TzvResult TzvServerBaseCursor::sbcCheckTransactionState() {
  // Without an active transaction there is no state that could be bad, so the answer is 0.
  TzvBaseTransaction* trans = ActiveTrans();
  return trans != nullptr ? trans->CheckState() : 0;
}

// Refuses by default. sbcCompleteBatchEntry calls this worker instead of sbcGetBookmark on cache
// cursors, so a cache cursor that is to deliver bookmarks in batches has to override it.
TzvResult TzvServerBaseCursor::sbcGetBookmarkCache(PzvBookmarkBuffer, uint32_t) {
  return zvrcCapabilityNotSupported;
}

// BlobAddToCache comes here after checking its arguments; a cache cursor that stores blobs must
// override this.
TzvResult TzvServerBaseCursor::sbcBlobAddToCache(const TzvRecID&, int32_t, TzvBlobNr, uint32_t, const void*) {
  return NotSupported(u"sbcBlobAddToCache");
}

void TzvServerBaseCursor::RecordBufferClear(PzvRecordBuffer aBuffer) {
  TzvSqlAbstractCursor::RecordBufferClear(aBuffer);
  // The client handler is made on the first clear, not when the cursor is built. A flag of its own
  // is needed because a null pointer is a valid outcome, meaning that no client defaults exist;
  // testing the pointer alone would ask the factory again on each clear.
  if (!sbcDefaultValueHandlerClientCreated) {
    sbcDefaultValueHandlerClientCreated = true;
    TzvServerBaseCursor* from = sbcCopiedFrom;
    if (TzvFieldsDescriptor* fields = FieldsDescriptor(); fields != nullptr) {
      // As for the server handlers: the cursor copied found none needed for the same fields.
      const bool noneNeeded = from != nullptr && from->sbcDefaultValueHandlerClientCreated &&
                              from->sbcDefaultValueHandlerClient == nullptr && from->FieldsDescriptor() == fields;
      if (!noneNeeded)
        sbcDefaultValueHandlerClient = TzvDefaultValueHandler::CreateFor(fields, TzvApplyAt::aaClient, this);
    }
  }
  // Runs after the inherited clear, which would otherwise wipe the defaults again.
  if (sbcDefaultValueHandlerClient != nullptr && aBuffer != nullptr)
    sbcDefaultValueHandlerClient->SetDefaultValuesInsert(aBuffer);
}

// Uses the server-side handler made in AfterConstruction. Without one, as on cache cursors or
// during recovery, the field keeps its content.
void TzvServerBaseCursor::sacSetDefault(PzvRecordBuffer aRecordBuffer, int32_t aIndex) {
  if (sbcDefaultValueHandler != nullptr) sbcDefaultValueHandler->SetDefaultValue(aRecordBuffer, aIndex);
}

void TzvServerBaseCursor::sacSetDefaultsInsert(PzvRecordBuffer aRecordBuffer) {
  if (sbcDefaultValueHandler != nullptr) sbcDefaultValueHandler->SetDefaultValuesInsert(aRecordBuffer);
}

// ---- BLOB reads in a snapshot --------------------------------------------------------------------------------------

bool TzvServerBaseCursor::acSnapshotRequiredForBlobRead(const TzvRecID&, int32_t, TzvBlobNr, bool) {
  // An active transaction is enough for reading a blob, so a snapshot of its own is asked for only
  // when there is none. The arguments don't matter for this answer.
  return ActiveTrans() == nullptr;
}

TzvResult TzvServerBaseCursor::acTransactionStartForBlobReadSnapshoted() {
  // Starts a snapshot transaction that isn't fail-safe. Marking it with tsForBlobRead is what lets
  // the matching rollback recognise it later; without the mark,
  // acTransactionRollbackForBlobReadSnapshoted would refuse to end it.
  const TzvResult result = sbcTransContext->sctTransactionStart(false, true);
  if (result != 0) return result;
  if (TzvBaseTransaction* trans = ActiveTrans(); trans != nullptr)
    trans->btState.Include(TzvTransactionState::tsForBlobRead);
  return 0;
}

TzvResult TzvServerBaseCursor::acTransactionRollbackForBlobReadSnapshoted() {
  TzvBaseTransaction* trans = ActiveTrans();
  // Both marks must be present, so a transaction that was started for another purpose can't be
  // rolled back by the end of a blob read. In that case the call answers as if no transaction were
  // running.
  if (trans == nullptr || !trans->btState.Contains(TzvTransactionState::tsSnapshot) ||
      !trans->btState.Contains(TzvTransactionState::tsForBlobRead))
    return zvrcNoTransactionInProgress;
  return sbcTransContext->sctTransactionRollback();
}

// ---- filters -------------------------------------------------------------------------------------------------------

void TzvServerBaseCursor::sbcAddEngine(TzvBaseFilterEngine*& aTarget, TzvBaseFilterEngine* aEngine) {
  // Keeps the slot at the simplest shape that works. The first filter A is stored as it is; adding
  // B replaces it by a hub of A and B; a third one, C, joins that hub. A cursor with one filter
  // thus doesn't go through a hub. The slot takes over the engine.
  if (aTarget == nullptr)
    aTarget = aEngine;
  else if (auto* hub = dynamic_cast<TzvFilterEngineHub*>(aTarget); hub != nullptr)
    hub->AddFilter(aEngine);
  else
    aTarget = TzvFilterEngineHub::CreatePair(aTarget, aEngine);
}

// The ID 0 stands for the whole slot: everything in it is freed, and that succeeds even if it is
// empty. With another ID an empty slot is an invalid handle, and otherwise the engine decides.
TzvResult TzvServerBaseCursor::sbcRemoveEngine(TzvBaseFilterEngine*& aTarget, TzvFilterID aFilterID) {
  if (aFilterID == 0) {
    zvFreeAndNil(aTarget);
    return 0;
  }
  if (aTarget == nullptr) return zvrcInvalidFilterHandle;
  return aTarget->RemoveFilter(aFilterID, aTarget);
}

// Shared by the record and key filters. An empty slot is reported as an invalid handle, also for
// the ID 0, unlike in sbcRemoveEngine.
TzvResult TzvServerBaseCursor::sbcFilterSwitch(TzvBaseFilterEngine* aFilter, TzvFilterID aFilterID, bool aActivate) {
  if (aFilter == nullptr) return zvrcInvalidFilterHandle;
  return aActivate ? aFilter->ActivateFilter(aFilterID) : aFilter->DeactivateFilter(aFilterID);
}

void TzvServerBaseCursor::sbcFilterAddCustom(TzvBaseFilterEngine* aFilter, TzvFilterID& aFilterID, bool aActivated) {
  sbcAddEngine(sbcFilter, aFilter);
  // The ID comes from the engine itself, not from the hub it may have joined, so the caller can
  // address this one filter later. Activation uses the same ID and leaves the other filters alone.
  aFilterID = aFilter->FilterID();
  if (aActivated) aFilter->ActivateFilter(aFilterID);
}

void TzvServerBaseCursor::sbcKeyFilterAddCustomEngine(TzvBaseFilterEngine* aKeyFilter, TzvKeyFilterID& aKeyFilterID) {
  sbcAddEngine(sbcKeyFilter, aKeyFilter);
  // Unlike sbcFilterAddCustom, this doesn't activate anything; KeyFilterActivate with the returned
  // ID does that.
  aKeyFilterID = aKeyFilter->FilterID();
}

TzvResult TzvServerBaseCursor::FilterAddCustom(TzvBaseFilterDescriptor* aFilter, TzvFilterID& aFilterID,
                                               bool aActivated) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] {
    TzvBaseFilterEngine* engine = TzvBaseFilterEngine::CreateFor(aFilter, this);
    try {
      sbcFilterAddCustom(engine, aFilterID, aActivated);
    } catch (...) {
      zvFreeAndNil(engine);
      throw;
    }
    return 0;
  });
}

TzvResult TzvServerBaseCursor::FilterReplaceCustom(TzvBaseFilterDescriptor* aFilter, TzvFilterID& aFilterID,
                                                   bool aActivated, bool aIgnoreDropError) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] {
    // The new engine is made before the old filter is removed, so a descriptor that can't be
    // turned into an engine leaves the existing filter in place.
    TzvBaseFilterEngine* engine = TzvBaseFilterEngine::CreateFor(aFilter, this);
    try {
      TzvResult result = sbcRemoveEngine(sbcFilter, aFilterID);
      // With aIgnoreDropError a stale or unknown ID doesn't stop the new filter from being added.
      // Note that an aFilterID of 0 drops all filters of the cursor first.
      if (aIgnoreDropError) result = 0;
      if (result != 0) {
        // The old filter could not be removed and the new one hasn't been handed to the cursor
        // yet, so it is still this method's to free.
        zvFreeAndNil(engine);
        return result;
      }
      aFilterID = 0;
      sbcFilterAddCustom(engine, aFilterID, aActivated);
    } catch (...) {
      zvFreeAndNil(engine);
      throw;
    }
    return 0;
  });
}

TzvResult TzvServerBaseCursor::FilterSetTimeout(uint32_t aTimeout) {
  // Only stores the limit under the lock. A filter run already under way keeps its end time;
  // sbcFilterBeginTimeout picks up the new value at the next one.
  return atoLocked([&] {
    sbcFilterTimeout = aTimeout;
    return 0;
  });
}

TzvResult TzvServerBaseCursor::FilterActivate(TzvFilterID aFilterID) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcFilterSwitch(sbcFilter, aFilterID, true); });
}

TzvResult TzvServerBaseCursor::FilterDeactivate(TzvFilterID aFilterID) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcFilterSwitch(sbcFilter, aFilterID, false); });
}

TzvResult TzvServerBaseCursor::FilterRemove(TzvFilterID aFilterID) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcRemoveEngine(sbcFilter, aFilterID); });
}

TzvResult TzvServerBaseCursor::sbcKeyFilterAddCustom(TzvBaseFilterDescriptor* aKeyFilter,
                                                     TzvKeyFilterID& aKeyFilterID) {
  // The engine is built over the key fields source, so the worker needs a cursor that has one.
  // Until the engine is added, the handler below frees it if something fails.
  TzvBaseFilterEngine* engine = TzvBaseFilterEngine::CreateFor(aKeyFilter, sbcGetKeyFieldsSource());
  try {
    sbcKeyFilterAddCustomEngine(engine, aKeyFilterID);
  } catch (...) {
    zvFreeAndNil(engine);
    throw;
  }
  return 0;
}

TzvResult TzvServerBaseCursor::sbcKeyFilterDeactivate(TzvKeyFilterID aKeyFilterID) {
  return sbcFilterSwitch(sbcKeyFilter, aKeyFilterID, false);
}

TzvResult TzvServerBaseCursor::KeyFilterAddCustom(TzvBaseFilterDescriptor* aKeyFilter, TzvKeyFilterID& aKeyFilterID) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcKeyFilterAddCustom(aKeyFilter, aKeyFilterID); });
}

TzvResult TzvServerBaseCursor::KeyFilterActivate(TzvKeyFilterID aKeyFilterID) {
  return sbcRun(G::gNone, kConverted, kNoContentLock,
                [&] { return sbcFilterSwitch(sbcKeyFilter, aKeyFilterID, true); });
}

TzvResult TzvServerBaseCursor::KeyFilterDeactivate(TzvKeyFilterID aKeyFilterID) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcKeyFilterDeactivate(aKeyFilterID); });
}

TzvResult TzvServerBaseCursor::KeyFilterRemove(TzvKeyFilterID aKeyFilterID) {
  return sbcRun(G::gNone, kConverted, kNoContentLock, [&] { return sbcRemoveEngine(sbcKeyFilter, aKeyFilterID); });
}

bool TzvServerBaseCursor::sbcSetToFilterRecIterator(void* aCookie, TzvRefNr, const void* aRecord) {
  // Answers true if the record passes. A missing record filter lets each record through.
  const auto* cookie = static_cast<const TzvSetToFilterCookie*>(aCookie);
  return cookie->RecordFilter == nullptr || cookie->RecordFilter->MatchesBuffer(aRecord);
}

bool TzvServerBaseCursor::sbcSetToFilterKeyIterator(void* aCookie, TzvRefNr, const void* aKey) {
  // The sense is the reverse of the record iterator: true means that the key is rejected. A
  // missing key filter gives false, so no key is rejected. Mixing up the two senses would turn the
  // search around.
  const auto* cookie = static_cast<const TzvSetToFilterCookie*>(aCookie);
  return cookie->KeyFilter != nullptr && !cookie->KeyFilter->MatchesBuffer(aKey);
}

// ---- filter time limit ---------------------------------------------------------------------------------------------

void TzvServerBaseCursor::sbcFilterBeginTimeout(TzvResult* aResult) {
  // Works out the tick at which filtering must stop; 0 stands for no limit. The earlier of the
  // filter's own limit and the request deadline wins: at tick 10000 with a filter timeout of 500
  // the end is 10500, but a deadline of 10200 lowers it to 10200.
  if (sbcFilterTimeout > 0) {
    sbcFilterUntil = zvGetTickCount64() + sbcFilterTimeout;
    const int64_t deadline = zvGetTimeout();
    if (deadline < 0)
      sbcFilterUntil = 0;
    else if (static_cast<uint64_t>(deadline) < sbcFilterUntil)
      sbcFilterUntil = static_cast<uint64_t>(deadline);
  } else {
    sbcFilterUntil = 0;
  }
  if (sbcKeyFilter == nullptr) return;
  if (sbcFilterUntil != 0 && aResult != nullptr) {
    // The key filter gets a callback that holds this cursor and the caller's result variable by
    // address. The caller must therefore keep that variable alive until sbcFilterEndTimeout has
    // removed both hooks.
    sbcKeyFilter->kfCheckTimeOut = [this, aResult] { return sbcFilterCheckTimeout(*aResult); };
    sbcKeyFilter->kfResult = aResult;
  } else {
    // Without a limit, or without a place for the result, hooks from an earlier run are cleared so
    // that the key filter can't write through an old address.
    sbcKeyFilter->kfCheckTimeOut = nullptr;
    sbcKeyFilter->kfResult = nullptr;
  }
}

// When both times have passed the request deadline is named: the filter time was lowered to it, so it is the cause.
bool TzvServerBaseCursor::sbcFilterCheckTimeout(TzvResult& aResult) {
  // Returns true when the scan has to stop, with the reason in aResult; on false aResult is left
  // alone. The tick is read once, so both tests judge the same moment.
  const uint64_t now = zvGetTickCount64();
  if (DeadlinePassed(now)) {
    aResult = zvrcTimeout;
    return true;
  }
  // A positive sbcFilterTimeoutLock suspends the filter's own limit, but not the request deadline
  // tested above. The limit is exceeded only after its tick: with an end of 10500, tick 10500 goes
  // on and 10501 stops.
  if (sbcFilterTimeoutLock > 0 || sbcFilterUntil == 0 || sbcFilterUntil >= now) return false;
  aResult = zvrcFilterTimeout;
  return true;
}

// Must follow each sbcFilterBeginTimeout, also when the scan failed, because the hooks point to
// the result variable of that scan.
void TzvServerBaseCursor::sbcFilterEndTimeout() {
  sbcFilterUntil = 0;
  if (sbcKeyFilter == nullptr) return;
  sbcKeyFilter->kfCheckTimeOut = nullptr;
  sbcKeyFilter->kfResult = nullptr;
}

// ---- lock failure message and close request ------------------------------------------------------------------------

TzvResult TzvServerBaseCursor::sbcSetLockFailureMessage(TzvResult aErrorCode) {
  // A lock wait that the cancellation or failure of the session ended (or never began) answers that, not a conflict.
  if (zvRequestFailed()) {
    // The collected reason belongs to the wait that was just ended; left in place it would turn up
    // in the message of a later lock failure.
    if (sbcLockFailureReason != nullptr) sbcLockFailureReason->Clear();
    return zvSetMessage(zvrcTimeout, TzvString(zvcProcessingCancelledMessage));
  }
  TzvString text = zvcOrgMessageMarker();
  if (sbcLockFailureReason != nullptr && sbcLockFailureReason->Count() > 0) {
    // A lock held by the same session gets its own code in place of the one passed in, since the
    // conflict then lies within the session itself.
    if (sbcLockFailureReason->SameSession) aErrorCode = zvrcConflictingLock;
    text += u"\r\r";
    text += sbcLockFailureReason->Text();
    sbcLockFailureReason->Clear();
  }
  const TzvString name = FullName();
  text += u"\r\rTableName: ";
  text += name;
  // Adds the table name a second time through zveCustomInfo, next to the readable line above it.
  text += zveCustomInfo(u"TableName", name);
  return zvSetMessage(aErrorCode, text);
}

// The handler runs outside the request-close padlock: it may free the cursor, whose destructor frees that padlock.
// A destroy watch with a flag on this frame tells afterwards whether the cursor was freed (here, or by its own
// session's thread meanwhile), so that nothing of a freed cursor is touched. Destroying is asked after the watch is
// in place: a destruction that began before is seen here, one that begins after sets the flag.
void TzvServerBaseCursor::sbcRequestClose() {
  if (Destroying()) return;
  // Held in a local variable that is declared before the watch guard, so it is destroyed after it.
  // The handler's reference doesn't depend on the cursor still being there when the call returns.
  TzvRef<IzvRequestCloseHandler> handler = sbcGetOnRequestClose();
  if (!handler) return;
  int32_t freed = 0;
  // The previous watch flag is kept and handed back when this one ends, so watches can be nested
  // on one cursor.
  int32_t* outerFlag = BeginDestroyWatch(&freed);
  struct TEnd {
    TzvAbstractServerObject* Self; // converted while the cursor surely lives
    const int32_t& Freed;
    int32_t* Outer;
    ~TEnd() { EndDestroyWatch(Self, Freed, Outer); }
  } end{this, freed, outerFlag};
  // This early return already passes through the guard, which ends the watch; a plain return
  // before the guard was set up would have left the address of a dead local variable behind.
  if (asoDestroying.load(std::memory_order_seq_cst) != 0) return;
  handler->RequestClose(this);
}

// ---- record batch --------------------------------------------------------------------------------------------------

TzvResult TzvServerBaseCursor::sbcRecordGetBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                                 TzvBatchStreamAccess*& aAccess, int32_t aMaxRecords, bool aForward) {
  // Fills one stream with as many records as fit. A limit below 1 means no limit. RecordGetBatch
  // runs this without conversion and without the content lock, so both are handled here: one
  // content lock covers the whole batch, and an Exception becomes a result below.
  if (aMaxRecords < 1) aMaxRecords = INT32_MAX;
  TzvResult result = sbcBeginContentLock(false, false, false);
  if (result != 0) return result;
  try {
    TzvMemoryStream* stream = sbcStartBatch(aOptions, aAccess, aCutoffSize, aMaxRecords);
    const bool bookmarks = aOptions.Contains(O::gboBookmarks);
    uint32_t bookmarkSize = 0;
    uint32_t entrySize = acRecordLength;
    TzvResult last = 0;
    if (bookmarks) {
      last = sbcGetBookmarkSize(bookmarkSize);
      // The bookmark is part of the fixed size of an entry: a record of 100 bytes with a bookmark
      // of 16 gives 116. If its size can't be found, the loop doesn't start and the code goes into
      // the batch header.
      entrySize += bookmarkSize;
    }
    if (last == 0 && aOptions.Contains(O::gboSetToBeginOrEnd)) {
      if (aForward)
        sbcSetToBegin();
      else
        sbcSetToEnd();
    }
    int32_t count = 0;
    // The cut-off is checked before an entry is added, not after. With a cut-off of 1000 and 990
    // bytes used, one more whole entry is read, so the stream may end above the cut-off.
    while (last == 0 && stream->Size() < aCutoffSize && count < aMaxRecords) {
      const int64_t entryStart = stream->Size();
      const int64_t recordAt = entryStart + 4;
      // Makes room for the four-byte size and the fixed part of the entry. An entry at offset 8
      // with 116 bytes has its record at 12 and the stream then ends at 128. ByteArray is asked
      // for after this, because growing may move the memory.
      stream->SetSize(recordAt + entrySize);
      Put32(stream, entryStart, entrySize);
      last = aForward ? sbcRecordGetNext(TzvLockType::zvltNoLock, stream->ByteArray() + recordAt)
                      : sbcRecordGetPrior(TzvLockType::zvltNoLock, stream->ByteArray() + recordAt);
      if (last == 0) last = sbcCompleteBatchEntry(stream, entryStart, entrySize, bookmarkSize, aOptions);
      if (last == 0) {
        stream->SetPosition(stream->Size());
        ++count;
      } else {
        // The room was made before it was known whether a record would come. Cutting it off again
        // keeps the stream to whole entries, whether the read hit the end or a bookmark or blob
        // step failed.
        stream->SetSize(entryStart);
        stream->SetPosition(entryStart);
      }
    }
    // What ended the loop is stored in the batch, not returned: 7 records followed by the end of
    // the table give a result of 0, with the end code and the count 7 in the header. Only a filter
    // timeout before the first record is also the result of the call.
    result = last == zvrcFilterTimeout && count == 0 ? zvrcFilterTimeout : 0;
    Put32(stream, 0, static_cast<uint32_t>(last));
    Put32(stream, 4, static_cast<uint32_t>(count));
  } catch (const Exception&) {
    sbcEndContentLock();
    // The exception may have come before sbcStartBatch made the access object, so the pointer can
    // still be null here.
    if (aAccess != nullptr) aAccess->Reset();
    return asoConvertException(std::current_exception());
  } catch (...) {
    sbcEndContentLock();
    throw;
  }
  sbcEndContentLock();
  aAccess->Reset();
  return result;
}

// Prepares an empty batch with a zeroed header. An access object passed in is cleared and used
// again; otherwise a new one is handed back through aAccess.
TzvMemoryStream* TzvServerBaseCursor::sbcStartBatch(TzvRecordGetBatchExOptions& aOptions,
                                                    TzvBatchStreamAccess*& aAccess, int64_t aCutoff,
                                                    int32_t aMaxRecords) {
  // aOptions is a reference so that this correction reaches the caller: without blob fields the
  // entries that follow skip the blob step.
  if (acSFI == nullptr || acSFI->sfiBlobFields.empty()) aOptions.Exclude(O::gboBlobs);
  if (aAccess != nullptr)
    aAccess->Clear(false);
  else
    aAccess = CreateBatchStreamAccess(nullptr, aOptions);
  TzvMemoryStream* stream = aAccess->Stream();
  // The capacity is a hint: a client's cut-off never reserves more than an unlimited batch starts with, and a batch
  // of a few records (a point select's one-row result asked for with a count) gets room for that count only: a
  // stream's committed bytes are cleared when it is freed, so committing 512 KB for one row cleared 512 KB per
  // request. The stream grows as entries arrive.
  int64_t capacity =
      aCutoff == INT32_MAX ? zvcUnlimitedBatchCapacity : std::min<int64_t>(aCutoff, zvcUnlimitedBatchCapacity);
  if (aMaxRecords > 0 && aMaxRecords < INT32_MAX)
    capacity = std::min<int64_t>(capacity, zvcBatchHeaderSize + int64_t(aMaxRecords) * (4 + int64_t(acRecordLength)));
  // Only raises the capacity; a reused stream that is larger already keeps its memory. For one
  // record of 100 bytes the request is the header plus 104 bytes. Bookmarks and blobs are not
  // counted in.
  if (capacity > stream->Capacity()) stream->SetCapacity(capacity);
  stream->SetSize(zvcBatchHeaderSize);
  // Result and count start at 0 and are overwritten once the loop has ended and both are known.
  Put32(stream, 0, 0);
  Put32(stream, 4, 0);
  stream->SetPosition(zvcBatchHeaderSize);
  return stream;
}

// Adds the optional parts behind a record that has just been read: first the bookmark in the space
// reserved for it, then the blob blocks at the end of the stream. A code other than 0 makes the
// caller drop the whole entry.
TzvResult TzvServerBaseCursor::sbcCompleteBatchEntry(TzvMemoryStream* aStream, int64_t aEntryStart,
                                                     uint32_t aEntrySize, uint32_t aBookmarkSize,
                                                     TzvRecordGetBatchExOptions aOptions) {
  const int64_t recordAt = aEntryStart + 4;
  TzvResult result = 0;
  if (aOptions.Contains(O::gboBookmarks)) {
    PzvBookmarkBuffer bookmark = aStream->ByteArray() + recordAt + acRecordLength;
    // A cache cursor delivers its bookmarks through a different worker than other cursors do.
    result = IsCache() ? sbcGetBookmarkCache(bookmark, aBookmarkSize) : sbcGetBookmark(bookmark, aBookmarkSize);
  }
  if (result == 0 && aOptions.Contains(O::gboBlobs)) {
    uint32_t size = aEntrySize;
    result = sbcCopyBlobsToBatchStream(size, recordAt, aStream, aOptions.Contains(O::gboBlobNrs),
                                       aOptions.Contains(O::gboBlobsOnlyMarked));
    // Blob blocks make the entry longer than its fixed part, so the size written when the entry
    // was started is corrected. It counts the bytes behind the size field, not the field itself.
    if (result == 0 && size != aEntrySize) Put32(aStream, aEntryStart, size);
  }
  return result;
}

// Appends the blobs of one record as blocks of a four-byte length, the data and, if asked for, the
// eight-byte blob number. In the copied record the blob number is replaced by the block's offset
// in the stream. For a stream of 128 bytes and a blob of 10 bytes the block lies at 128, the field
// holds 128, and aSize grows by 14, or by 22 with the number.
TzvResult TzvServerBaseCursor::sbcCopyBlobsToBatchStream(uint32_t& aSize, int64_t aOffset, TzvMemoryStream* aStream,
                                                         bool aAddBlobNr, bool aOnlyMarked) {
  // Nothing is marked, so nothing is copied: the blob fields in the record keep their blob numbers
  // instead of offsets.
  if (aOnlyMarked && acMarkedBlobs.empty()) return 0;
  if (acSFI == nullptr || acFieldsDescriptor == nullptr) return 0;
  // The fixed part of the record has to lie wholly inside the stream, as the fields are read and
  // changed in place.
  if (aStream == nullptr || aOffset < 0 || aOffset + static_cast<int64_t>(acRecordLength) > aStream->Size())
    return zvrcReadFailure;
  const std::vector<int32_t>& fields = acSFI->sfiBlobFields;
  const bool skipData = HasAnyCursorOptions({TzvAbstractCursorOption::acoSkipReadingBlobDataForBatch});
  // Raises the counter for as long as this method reads blobs of its own record; the destructor
  // lowers it again on a normal return as well as when an exception passes through.
  struct TzvOwnRecordBlobReads {
    int32_t& Count;
    explicit TzvOwnRecordBlobReads(int32_t& aCount) : Count(aCount) { ++Count; }
    ~TzvOwnRecordBlobReads() { --Count; }
  } ownReads(sbcOwnRecordBlobReads);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (aOnlyMarked && !MarkedBit(acMarkedBlobs, i)) continue;
    const int32_t field = fields[i];
    // The record moves whenever the stream grows: address it anew each time.
    auto record = [&] { return aStream->ByteArray() + aOffset; };
    if (acFieldsDescriptor->IsRecordFieldNull(field, record())) continue;
    // Must be read before the field is overwritten with the offset, as the number is needed for
    // the reads and for the optional trailer.
    const TzvBlobNr blobNr = acBlobNrOf(record(), field);
    if (blobNr == 0) {
      acFieldsDescriptor->SetRecordFieldNull(field, record(), true);
      continue;
    }
    const TzvRecID recID = acGetRecID(record());
    uint32_t length = 0;
    const TzvResult lengthResult = sbcBlobGetLength(recID, field, blobNr, length, false, nullptr);
    // A blob of length 0 is sent as NULL and takes no block. This changes the copy in the stream,
    // not the stored record.
    if (lengthResult == 0 && length == 0) {
      acFieldsDescriptor->SetRecordFieldNull(field, record(), true);
      continue;
    }
    const int64_t blockAt = aStream->Size();
    // A failed length query doesn't end the batch. The block gets a marker in place of the length,
    // followed by the error code. Setting length to 4 counts that code as the data, so aSize grows
    // by the right 8 bytes.
    if (lengthResult != 0) {
      aStream->SetSize(blockAt + 8);
      Put32(aStream, blockAt, zvcBatchBlobErrorLength);
      Put32(aStream, blockAt + 4, static_cast<uint32_t>(lengthResult));
      length = 4;
    } else {
      aStream->SetSize(blockAt + 4);
      Put32(aStream, blockAt, length);
      TzvResult read = 0;
      if (skipData) {
        // Reserves the space without reading, so length and offsets are the same as with the data,
        // but the bytes themselves carry no blob content.
        aStream->SetSize(blockAt + 4 + length);
      } else {
        aStream->SetPosition(blockAt + 4);
        try {
          read = sbcBlobRead(recID, field, blobNr, 0, length, aStream, false, nullptr);
        } catch (const Exception&) {
          read = asoConvertException(std::current_exception());
        }
      }
      // Compares what arrived with the length asked for before. A block of the wrong size would
      // shift whatever follows it, so a difference counts as a failed read.
      if (read == 0 && aStream->Size() - (blockAt + 4) != static_cast<int64_t>(length)) read = zvrcReadFailure;
      if (read != 0) {
        // Removes the partial block, so the next one starts at this offset. The field is set to
        // NULL because it still holds a blob number, which a reader would take for an offset.
        aStream->SetSize(blockAt);
        aStream->SetPosition(blockAt);
        acFieldsDescriptor->SetRecordFieldNull(field, record(), true);
        continue;
      }
    }
    if (aAddBlobNr) {
      const int64_t at = aStream->Size();
      aStream->SetSize(at + 8);
      Put64(aStream, at, blobNr);
      aSize += 8;
    }
    // The offset counts from the start of the stream, not from the entry, so entries can't be
    // moved within a batch without correcting these fields.
    const uint64_t position = static_cast<uint64_t>(blockAt);
    acFieldsDescriptor->SetRecordField(field, record(), &position);
    aSize += length + 4;
    // Leaves the position at the end, where the next block or entry is appended.
    aStream->SetPosition(aStream->Size());
  }
  return 0;
}
