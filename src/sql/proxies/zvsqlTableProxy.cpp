#include "zvsqlTableProxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <typeinfo>

#include "zvllComponent.h"
#include "zvllConvertException.h"
#include "zvllEndian.h"
#include "zvllSerials.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsdDatabase.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdServerEngine.h"
#include "zvsdSession.h"
#include "zvsqlExceptions.h"
#include "zvsqlProxyExceptions.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableCursor.h"

namespace {

// The batch stream's first capacity, below the largest pooled block.
constexpr int64_t cSqlBatchPostFirstCapacity = 16384;

TzvString TableProxyUpper(TzvString aText) {
  for (char16_t& c : aText)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return aText;
}

// The sequence of the proxies' serials (see zvNextSerial).
struct TzvSqlTableProxySerials;

} // namespace

uint64_t zvSqlNextTableProxySerial() noexcept {
  return zvNextSerial<TzvSqlTableProxySerials, uint64_t>();
}

TzvSqlTableProxy::TzvSqlTableProxy(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, TzvSqlAbstractCursor* aCursor,
                                   const TzvString& aName, const TzvString& aAlias, TzvSqlOpenmode aOpenMode,
                                   bool aOwnDatabase)
    : stpCursor(aCursor), FDataBase(aDataBase), FOwner(aOwner), fOwnDatabase(aOwnDatabase), stpOpenMode(aOpenMode) {
  if (aCursor == nullptr) throw EzvInternalSQLException(u"A table proxy needs a cursor");
  // The root's own spelling when it names the same table; an unnamed proxy stays unnamed either way (only an empty
  // root matches an empty name), so its cursor is not asked.
  if (!aName.empty()) {
    const TzvString root = aCursor->RootName();
    FName = TableProxyUpper(root) == TableProxyUpper(aName) ? root : aName;
  }
  FAlias = aAlias;
  stpCursorMonitor = aCursor->GetLifetimeMonitor();
  fFields = aCursor->FieldsDescriptor();
  AllocateRecordBuffers();
  if (aCursor->OpenMode() == TzvOpenMode::omReadOnly) FIsReadOnly = true;
  fFieldList = std::make_unique<TzvSQLFieldList>(this);
  fFieldListPending = true;
}

void TzvSqlTableProxy::BuildFieldList() const {
  auto* self = const_cast<TzvSqlTableProxy*>(this);
  try {
    for (int32_t i = fFieldList->Count(); i < FieldCount(); ++i) fFieldList->AddField(zvSqlCreateFieldProxy(self, i));
  } catch (...) {
    // Asked again next time, from the start.
    fFieldList->Clear();
    throw;
  }
  fFieldListPending = false;
}

TzvSqlTableProxy::TzvSqlTableProxy(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName)
    : stpCursor(nullptr), FName(aName), FDataBase(aDataBase), FOwner(aOwner), fOwnDatabase(false),
      stpOpenMode(TzvSqlOpenmode::somReadOnly) {
  fFieldList = std::make_unique<TzvSQLFieldList>(this);
}

void TzvSqlTableProxy::AllocateRecordBuffers() {
  DropPendingRecord();
  FRecordLen = fFields != nullptr ? fFields->RecordLength() : 0;
  const size_t one = static_cast<size_t>(FRecordLen) + 4;
  fBuffers.assign(one * 3, 0);
  FRecordBuffer = fBuffers.data();
  FRecordBufferOrg = FRecordBuffer;
  KeyBuffer1 = FRecordBuffer + one;
  KeyBuffer2 = KeyBuffer1 + one;
  if (fFields != nullptr) fFields->InitRecord(FRecordBuffer);
}

TzvSqlTableProxy::~TzvSqlTableProxy() {
  CheckCursorAlive();
  try {
    SetCloseNotification(nullptr);
  } catch (...) {
    // The handler belongs to a cursor that is about to go.
  }
  std::vector<TzvSqlDestroyNotification> handlers;
  handlers.swap(fDestroyNotification);
  for (const TzvSqlDestroyNotification& h : handlers) {
    try {
      if (h.Code != nullptr) h.Code(h.Data, this);
    } catch (...) {
      // A destroy handler cannot stop the destruction.
    }
  }
  BatchPostStream.reset();
  fSpareBatchStream.reset();
  RemoveExternalIndices();
  if (stpCursor != nullptr) {
    ForgetTempTableEntry();
    if (!FLeaveOpen) {
      try {
        Close();
      } catch (const Exception& e) {
        TzvBaseServerEngine* engine = nullptr;
        if (TzvAbstractDatabase* db = stpCursor != nullptr ? stpCursor->Database() : nullptr;
            db != nullptr && db->Session() != nullptr)
          engine = db->Session()->ServerEngine();
        if (engine != nullptr)
          engine->lcLog(u"Exception when closing TzvSqlTableProxy: %s", {e.Message()}, 0, TzvLogPriority::lpError,
                        u"default");
      } catch (...) {
      }
    }
  }
  stpCursor = nullptr;
  stpCursorMonitor = nullptr;
  if (fOwnDatabase) ClearProxy(FDataBase);
}

void TzvSqlTableProxy::ForgetTempTableEntry() {
  if (FDataBase == nullptr || FDataBase->IsDestroying() || FDataBase->TempTables() == nullptr) return;
  const int32_t index = FDataBase->TempTables()->IndexOfObject(stpCursor);
  if (index >= 0) FDataBase->TempTables()->Delete(index);
}

void TzvSqlTableProxy::CheckCursorAlive() noexcept {
  if (stpCursor != nullptr && stpCursorMonitor && !stpCursorMonitor->IsAlive()) {
    stpCursor = nullptr;
    stpCursorMonitor = nullptr;
  }
}

void TzvSqlTableProxy::Close() {
  if (FMappingCursor != nullptr) return CloseMappingCursor();
  CheckCursorAlive();
  TzvSqlAbstractCursor* cursor = stpCursor;
  if (cursor != nullptr && !cursor->Destroying()) {
    stpCursor = nullptr;
    stpCursorMonitor = nullptr;
    cursor->sbcSetOnRequestClose(nullptr);
    cursor->Free();
  }
  stpCursor = nullptr;
  stpCursorMonitor = nullptr;
}

TzvSqlTableProxy* TzvSqlTableProxy::NewCarrier(TzvSqlDatabaseProxy* aDataBase, TzvSqlAbstractCursor* aCursor,
                                               TzvSqlOpenmode aOpenMode) {
  auto* carrier = new TzvSqlTableProxy(nullptr, aDataBase, aCursor, TzvString(), TzvString(), aOpenMode, false);
  carrier->fCarrier = true;
  return carrier;
}

void TzvSqlTableProxy::Carry(TzvSqlDatabaseProxy* aDataBase, TzvSqlAbstractCursor* aCursor, TzvSqlOpenmode aOpenMode) {
  if (aCursor == nullptr) throw EzvInternalSQLException(u"A table proxy needs a cursor");
  if (!fCarrier || stpCursor != nullptr) throw EzvInternalSQLException(u"Only a released carrier carries another cursor");
  // Everything a proxy over aCursor starts with; ReleaseCarried has made sure nothing else was set.
  stpCursorMonitor = aCursor->GetLifetimeMonitor();
  stpCursor = aCursor;
  FDataBase = aDataBase;
  FOwner = nullptr;
  fMetaOwnerKnown = false;
  stpOpenMode = aOpenMode;
  FIsTemp = FLeaveOpen = FIsOld = FIsMetaTable = fHasMetaTableBase = fNewRecord = false;
  NoRecord = IsJoinResult = Fetched = false;
  fIterationRefNr = 0;
  fExternalIndexIterationID = 0;
  DropPendingRecord();
  BatchPostCount = 0;
  // Into the capacity it has, and only when a use changed it (a carrier's cursor seldom switches its index).
  if (const std::u16string_view unknown(zvSqlUnknownIndexName, std::size(zvSqlUnknownIndexName) - 1);
      CurIndex != unknown)
    CurIndex.assign(unknown);
  fUseNonstrict.clear();
  fUseNonstrictSession = nullptr;
  fUseNonstrictGeneration = 0;
  fFields = aCursor->FieldsDescriptor();
  const int32_t length = fFields != nullptr ? fFields->RecordLength() : 0;
  if (length != FRecordLen) {
    AllocateRecordBuffers();
  } else {
    // As AllocateRecordBuffers leaves them: all zero but the record, which starts as a new one (InitRecord clears
    // the record's own bytes itself, so they are not cleared twice).
    FRecordBuffer = FRecordBufferOrg = fBuffers.data();
    const bool initialises = fFields != nullptr && fFields->FieldCount() > 0;
    std::fill(fBuffers.begin() + (initialises ? length : 0), fBuffers.end(), uint8_t{0});
    if (initialises) fFields->InitRecord(FRecordBuffer);
  }
  FIsReadOnly = aCursor->OpenMode() == TzvOpenMode::omReadOnly;
  fFieldListPending = true;
  fProxySerial = zvSqlNextTableProxySerial();
}

bool TzvSqlTableProxy::ReleaseCarried() noexcept {
  CheckCursorAlive();
  // What freeing the proxy would do for its cursor, the cursor left open.
  try {
    // SetCloseNotification(nullptr) without a second look at the monitor.
    if (stpCursor != nullptr) {
      if (stpCursor->sbcGetOnRequestClose() != nullptr) stpCursor->sbcSetOnRequestClose(nullptr);
      ForgetTempTableEntry();
    }
  } catch (...) {
    // The cursor goes on without this proxy either way.
  }
  // Field proxies read their cursor's descriptor: they go while it is there.
  fFieldList->Clear();
  fFieldListPending = true;
  stpCursor = nullptr;
  stpCursorMonitor = nullptr;
  return fCarrier && typeid(*this) == typeid(TzvSqlTableProxy) && FName.empty() && FAlias.empty() &&
         DebugComment.empty() && fDestroyNotification.empty() && fExternalIndices.empty() &&
         fExternalIndexTable == nullptr && !BatchPostMode && BatchPostStream == nullptr && FMappingCursor == nullptr &&
         LiveCursorMappingHandler == nullptr && !FInSetRange && !fOwnDatabase;
}

void TzvSqlTableProxy::ReleaseCursor() noexcept {
  stpCursor = nullptr;
  stpCursorMonitor = nullptr;
}

void TzvSqlTableProxy::SetCloseNotification(IzvRequestCloseHandler* aHandler) {
  CheckCursorAlive();
  if (stpCursor == nullptr) return;
  IzvRequestCloseHandler* handler = FDataBase != nullptr && FDataBase->DestroyPrepared() ? nullptr : aHandler;
  // Clearing a handler the cursor never had would only make the cursor's padlock for it (a carried result's cursor
  // passes through here on every execution).
  if (handler == nullptr && stpCursor->sbcGetOnRequestClose() == nullptr) return;
  stpCursor->sbcSetOnRequestClose(handler);
}

void TzvSqlTableProxy::AddDestroyNotifification(const TzvSqlDestroyNotification& aOnRequestDestroy) {
  fDestroyNotification.push_back(aOnRequestDestroy);
}

void TzvSqlTableProxy::RemoveDestroyNotifification(const TzvSqlDestroyNotification& aOnRequestDestroy) {
  std::erase_if(fDestroyNotification,
                [&](const TzvSqlDestroyNotification& h) { return h.Code == aOnRequestDestroy.Code; });
}

bool TzvSqlTableProxy::IsForceNested() {
  CheckCursorAlive();
  return stpCursor != nullptr && stpCursor->sbcUseNestedTransaction;
}

bool TzvSqlTableProxy::UseNonStrictAssignment() {
  // A value once read is kept; while none is set the session's chain is read again, but only after an option
  // changed somewhere since the last read for the same session.
  if (fUseNonstrict.empty() && stpCursor != nullptr && stpCursor->Database() != nullptr &&
      stpCursor->Database()->Session() != nullptr) {
    TzvAbstractSession* session = stpCursor->Database()->Session();
    const uint64_t generation = zvOptionsGeneration();
    if (session != fUseNonstrictSession || generation != fUseNonstrictGeneration) {
      static const TzvString kName(u"NONSTRICTASSIGNMENT");
      session->esoOptionGetEffective(kName, fUseNonstrict);
      fUseNonstrictSession = session;
      fUseNonstrictGeneration = generation;
    }
  }
  return fUseNonstrict.size() == 1 && fUseNonstrict[0] == u'1';
}

bool TzvSqlTableProxy::IsWrapper() {
  CheckCursorAlive();
  return stpCursor != nullptr && stpCursor->sacIsWrapper();
}

// ---- fields ----

int32_t TzvSqlTableProxy::FieldCount() const noexcept {
  return fFields != nullptr ? fFields->FieldCount() : 0;
}

int32_t TzvSqlTableProxy::CheckFieldIndex(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= FieldCount())
    throw ERangeError(u"Field Index out of range (" + zvIntToDecStr(aIndex) + u")");
  return aIndex;
}

int32_t TzvSqlTableProxy::VisibleFieldCount() const {
  const TzvSQLFieldList* list = FieldList();
  int32_t count = 0;
  for (int32_t i = 0; i < list->Count(); ++i)
    if (!list->GetItem(i)->IsHidden()) ++count;
  return count;
}

TzvSqlFieldProxy* TzvSqlTableProxy::FirstVisibleField() const {
  const TzvSQLFieldList* list = FieldList();
  for (int32_t i = 0; i < list->Count(); ++i)
    if (!list->GetItem(i)->IsHidden()) return list->GetItem(i);
  throw EzvInternalSQLException(u"No visible fields in table");
}

// ---- navigation ----

bool TzvSqlTableProxy::First() {
  stpCursor->sbcSetToBegin();
  return Next();
}

bool TzvSqlTableProxy::Last() {
  stpCursor->sbcSetToEnd();
  return Prior();
}

namespace {

// A move that did not read a record: false at the end of the rows, raised otherwise. The exception takes the code's
// text the engine left in the thread's slot (the lock holder, the table), else the code's own text.
[[gnu::cold]] bool TableProxyMoveFailed(TzvResult aResult) {
  if (aResult == zvrcEndOfTable || aResult == zvrcBeginningOfTable) return false;
  throw EzvSqlTableProxyException(aResult);
}

} // namespace

bool TzvSqlTableProxy::Next() {
  fNewRecord = false;
  DropPendingRecord();
  const TzvResult result = stpCursor->sbcRecordGetNext(TzvLockType::zvltNoLock, FRecordBuffer);
  NoRecord = result != 0;
  return result == 0 || TableProxyMoveFailed(result);
}

bool TzvSqlTableProxy::Prior() {
  fNewRecord = false;
  DropPendingRecord();
  const TzvResult result = stpCursor->sbcRecordGetPrior(TzvLockType::zvltNoLock, FRecordBuffer);
  NoRecord = result != 0;
  return result == 0 || TableProxyMoveFailed(result);
}

bool TzvSqlTableProxy::Eof() {
  return stpCursor->Position() == TzvIndexPathPosition::ippEof;
}

bool TzvSqlTableProxy::RangeIsEmpty() {
  const TzvResult result = stpCursor->sbcRecordGetNext(TzvLockType::zvltNoLock, nullptr);
  NoRecord = true;
  return result != 0 && !TableProxyMoveFailed(result);
}

TzvResult TzvSqlTableProxy::GetRecordByIDDirect(TzvRefNr aID) {
  fNewRecord = false;
  DropPendingRecord();
  return stpCursor->sacGetRecordByID(aID, FRecordBuffer);
}

TzvResult TzvSqlTableProxy::GetRecordByID(TzvRefNr aID, TzvLockType aLockType) {
  fNewRecord = false;
  DropPendingRecord();
  if (const TzvResult result = stpCursor->sacSetRefNr(aID); result != 0) return result;
  // The buffer holds the record now: its BLOB fields name it (an UPDATE writing a BLOB column of the record).
  const TzvResult result = stpCursor->sbcRecordGet(aLockType, FRecordBuffer);
  NoRecord = result != 0;
  return result;
}

void TzvSqlTableProxy::ReadPendingIndexRow() const {
  TzvSqlTableProxy* index = fPendingIndexTable;
  const TzvRefNr row = fPendingIndexRefNr;
  fPendingIndexRefNr = 0;
  if (index == nullptr) throw EzvInternalSQLException(u"An external index row without its table");
  if (const TzvResult read = index->GetRecordByIDDirect(row); read != 0) throw EzvSqlTableProxyException(read);
  int64_t id = 0;
  bool isNull = false;
  index->FieldsDescriptor()->GetRecordField(index->FieldCount() - 1, index->RecordBuffer(), isNull, &id);
  fExternalIndexIterationID = static_cast<TzvRefNr>(id);
  fPendingRecordID = static_cast<TzvRefNr>(id);
}

void TzvSqlTableProxy::ReadPendingRecord() const {
  if (fPendingIndexRefNr != 0) ReadPendingIndexRow();
  const TzvRefNr id = fPendingRecordID;
  fPendingRecordID = 0;
  fRowPending = false;
  if (id == 0) return;
  if (const TzvResult read = stpCursor->sacGetRecordByID(id, FRecordBuffer); read != 0)
    throw EzvSqlTableProxyException(read);
}

PzvRecordBuffer TzvSqlTableProxy::PendingRecordBuffer() const noexcept {
  try {
    ReadPendingRecord();
  } catch (...) {
    // Readers of the buffer cannot fail: the walk raises this when the row's iterator returns.
    DropPendingRecord();
    if (!fPendingReadFailure) fPendingReadFailure = std::current_exception();
    if (fFields != nullptr) fFields->InitRecord(FRecordBuffer);
  }
  return FRecordBuffer;
}

TzvRefNr TzvSqlTableProxy::GetCurrentRecordID() {
  if (fPendingIndexRefNr != 0) ReadPendingIndexRow();
  if (fExternalIndexIterationID != 0) return fExternalIndexIterationID;
  // The walk hands each record's id to its iterator; the cursor's own position need not follow it.
  if (fIterationRefNr != 0) return fIterationRefNr;
  if (NoRecord) return 0;
  return stpCursor->sacGetRefNr();
}

uint32_t TzvSqlTableProxy::GetRecordCount() {
  uint32_t count = 0;
  if (const TzvResult result =
          stpCursor->sbcGetRecordCount(TzvRecordCountOption::rcoClientFilteredKeyCount, count, false);
      result != 0)
    throw EzvSqlTableProxyException(result);
  return count;
}

void TzvSqlTableProxy::NullRecord() {
  DropPendingRecord();
  if (fFields != nullptr) fFields->InitRecord(FRecordBuffer);
  NoRecord = true;
}

PzvRecordBuffer TzvSqlTableProxy::SwapRecordBuffer(PzvRecordBuffer aNewBuffer) noexcept {
  // A pending row belongs in the buffer being taken away (its holder may read it later).
  PzvRecordBuffer old = RecordBuffer();
  FRecordBuffer = aNewBuffer;
  return old;
}

// ---- writes ----

void TzvSqlTableProxy::Insert() {
  fNewRecord = true;
  DropPendingRecord();
  if (fFields != nullptr) fFields->InitRecord(FRecordBuffer);
}

void TzvSqlTableProxy::SetDefaults() {
  stpCursor->sacSetDefaultsInsert(RecordBuffer());
}

void TzvSqlTableProxy::RecordAutoIncChange(uint32_t aBefore, uint32_t aAfter) noexcept {
  if (aBefore == aAfter) return;
  if (FDataBase != nullptr) FDataBase->SetLastAutoInc(aAfter);
  if (auto* db = dynamic_cast<TzvSqlAbstractDatabase*>(stpCursor->Database()); db != nullptr)
    db->SetLastAutoInc(aAfter);
}

bool TzvSqlTableProxy::HasMetaTableBase() const {
  if (fHasMetaTableBase) return true;
  if (!fMetaOwnerKnown) {
    fMetaOwner = dynamic_cast<IzvSqlMetaTableBaseOwner*>(FOwner);
    fMetaOwnerKnown = true;
  }
  return fMetaOwner != nullptr && fMetaOwner->OwnerHasMetaTableBase();
}

TzvResult TzvSqlTableProxy::Post(bool aResultChecked) {
  if (BatchPostMode && fBatchDeferred) {
    if (BatchPostCount == 0) {
      fSoleRow.assign(RecordBuffer(), RecordBuffer() + FRecordLen);
      BatchPostCount = 1;
      return 0;
    }
    OpenDeferredBatch();
  }
  if (BatchPostMode && BatchPostStream) {
    if (BatchPostCount > zvSqlBatchPostRecords - 1) {
      SendBatch();
      zvCheckRemainingTime();
    }
    const int32_t length = FRecordLen;
    BatchPostStream->Write(&length, 4);
    BatchPostStream->Write(RecordBuffer(), FRecordLen);
    ++BatchPostCount;
    return 0;
  }
  const uint32_t before = stpCursor->sbcAutoIncGet();
  TzvInsertOptions options;
  options.Include(TzvInsertOption::ioSetDefault);
  options.Include(TzvInsertOption::ioSetAutoInc);
  options.Include(TzvInsertOption::ioValidate);
  TzvResult result = 0;
  if (fRefillPending) {
    // The first row of a private refill with a BLOB column (BeginBatchPostMode).
    fRefillPending = false;
    result = static_cast<TzvServerTableCursor*>(stpCursor)->stcRefillWithFirstRecord(options, RecordBuffer());
  } else {
    result = stpCursor->sbcRecordInsert(TzvLockType::zvltNoLock, options, RecordBuffer(), nullptr);
  }
  const uint32_t after = stpCursor->sbcAutoIncGet();
  if (result != 0 && !aResultChecked) throw EzvSqlDatabaseProxyException(result);
  NoRecord = false;
  RecordAutoIncChange(before, after);
  return result;
}

TzvResult TzvSqlTableProxy::PostNoDefaults() noexcept {
  try {
    const uint32_t before = stpCursor->sbcAutoIncGet();
    TzvInsertOptions options;
    options.Include(TzvInsertOption::ioSetAutoInc);
    options.Include(TzvInsertOption::ioValidate);
    const TzvResult result = stpCursor->sbcRecordInsert(TzvLockType::zvltNoLock, options, RecordBuffer(), nullptr);
    NoRecord = false;
    RecordAutoIncChange(before, stpCursor->sbcAutoIncGet());
    return result;
  } catch (const EzvBaseException& e) {
    return e.ErrorCode() != 0 ? e.ErrorCode() : zvrcInvalidParameter;
  } catch (...) {
    return zvrcInvalidParameter;
  }
}

TzvResult TzvSqlTableProxy::Update() {
  return stpCursor->sbcRecordModify(RecordBuffer(), true, nullptr);
}

TzvResult TzvSqlTableProxy::Delete() {
  return stpCursor->sbcRecordDelete(RecordBuffer(), 0);
}

void TzvSqlTableProxy::BeginBatchPostMode() {
  if (BatchPostMode) throw EzvInternalSQLException(u"Batch post mode is already on");
  // A private refill without a BLOB column most often has one row: its stream waits for a second. With one, the rows
  // go one by one and the first takes the place of what the table held (Post). The proxy's fields are its cursor's
  // table's.
  bool hasBlob = fRefillPending && static_cast<TzvServerTableCursor*>(stpCursor)->stcHasBlobColumns();
  if (fRefillPending && !hasBlob) {
    fBatchDeferred = true;
    BatchPostCount = 0;
    BatchPostMode = true;
    return;
  }
  for (int32_t i = 0; i < FieldCount() && !hasBlob; ++i)
    if (FieldNC(i)->IsBlob()) hasBlob = true;
  if (!hasBlob)
    OpenBatchStream();
  else
    BatchPostStream.reset();
  BatchPostMode = true;
}

void TzvSqlTableProxy::OpenBatchStream() {
  const int64_t capacity = static_cast<int64_t>(FRecordLen) * zvSqlBatchPostRecords + 2056;
  FBatchMemory.Charge(static_cast<uint64_t>(capacity));
  try {
    // The full batch is charged, but the stream grows as records come: a result of a few rows (a point select)
    // stays a small pooled block instead of a fresh mapping made and unmapped on every execution.
    if (fSpareBatchStream != nullptr) {
      BatchPostStream = std::move(fSpareBatchStream);
      BatchPostStream->SetPosition(0);
      BatchPostStream->SetSize(0);
    } else {
      BatchPostStream = std::make_unique<TzvMemoryStream>();
      BatchPostStream->SetCapacity(std::min<int64_t>(capacity, cSqlBatchPostFirstCapacity));
    }
  } catch (...) {
    BatchPostStream.reset();
    FBatchMemory.ReleaseAll();
    throw;
  }
  // The head: a word nobody reads and the record count, written as the batch goes (SendBatch).
  const int32_t head[2] = {0, 0};
  BatchPostStream->Write(head, 8);
  BatchPostCount = 0;
}

void TzvSqlTableProxy::OpenDeferredBatch() {
  fBatchDeferred = false;
  const int32_t held = BatchPostCount;
  OpenBatchStream();
  if (held == 0) return;
  const int32_t length = FRecordLen;
  BatchPostStream->Write(&length, 4);
  BatchPostStream->Write(fSoleRow.data(), length);
  BatchPostCount = 1;
}

void TzvSqlTableProxy::SendSoleRow() {
  const uint32_t before = stpCursor->sbcAutoIncGet();
  // The first batch of a private refill empties the table in the same change (BeginPrivateRefill).
  fRefillPending = false;
  const TzvResult result =
      static_cast<TzvServerTableCursor*>(stpCursor)->stcRefillWithSoleRecord(fSoleRow.data(), FRecordLen);
  RecordAutoIncChange(before, stpCursor->sbcAutoIncGet());
  if (result != 0) throw EzvSqlDatabaseProxyException(result);
}

void TzvSqlTableProxy::SendBatch() {
  // The count goes into the head in place (the stream holds at least the head); the stream ends at the last record.
  const int64_t end = BatchPostStream->Position();
  std::memcpy(BatchPostStream->ByteArray() + 4, &BatchPostCount, 4);
  if (BatchPostStream->Size() != end) BatchPostStream->SetSize(end);
  const uint32_t before = stpCursor->sbcAutoIncGet();
  TzvResult result = 0;
  if (fRefillPending) {
    // The first batch of a private refill empties the table in the same change (BeginPrivateRefill).
    fRefillPending = false;
    result = static_cast<TzvServerTableCursor*>(stpCursor)->stcRecordInsertBatchRefill(BatchPostStream.get(), true);
  } else {
    result = stpCursor->sbcRecordInsertBatch(BatchPostStream.get());
  }
  RecordAutoIncChange(before, stpCursor->sbcAutoIncGet());
  BatchPostCount = 0;
  BatchPostStream->SetPosition(8);
  if (result != 0) throw EzvSqlDatabaseProxyException(result);
}

void TzvSqlTableProxy::EndBatchPostMode(bool aCancel) {
  if (!BatchPostMode) throw EzvInternalSQLException(u"Batch post mode is not on");
  if (fBatchDeferred) {
    // No second row came: one row goes as itself, none as the empty batch (which empties the table).
    if (aCancel || BatchPostCount == 1) {
      fBatchDeferred = false;
      BatchPostMode = false;
      const bool send = !aCancel;
      BatchPostCount = 0;
      if (send) SendSoleRow();
      return;
    }
    OpenDeferredBatch();
  }
  BatchPostMode = false;
  if (BatchPostStream) {
    std::unique_ptr<TzvMemoryStream> stream;
    if (!aCancel) {
      try {
        BatchPostMode = true;
        SendBatch();
        BatchPostMode = false;
      } catch (...) {
        BatchPostMode = false;
        BatchPostStream.reset();
        FBatchMemory.ReleaseAll();
        throw;
      }
    }
    // A stream that grew past its first size goes; a small one serves the next batch (the next execution's).
    if (BatchPostStream->Capacity() <= cSqlBatchPostFirstCapacity) fSpareBatchStream = std::move(BatchPostStream);
    BatchPostStream.reset();
    FBatchMemory.ReleaseAll();
  }
}

// ---- index ----

void TzvSqlTableProxy::SetIndex(const TzvString& aIndexName) {
  if (TzvSqlTableProxy* external = FindExternalIndex(aIndexName); external != nullptr) {
    if (!fUnfilledExternalIndices.empty()) FillExternalIndex(aIndexName);
    fExternalIndexTable = external;
    CurIndex = aIndexName;
    return;
  }
  if (aIndexName == CurIndex && fExternalIndexTable == nullptr) return;
  if (const TzvResult result = stpCursor->sbcSwitchToIndex(aIndexName, -1, TzvPosnOnRec::porFalse); result != 0)
    throw EzvSqlDatabaseProxyException(result, u"Unable to set active index to \"" + aIndexName + u"\" on table \"" +
                                                   FName + u"\". Reason: " + zvcOrgMessageMarker());
  CurIndex = aIndexName;
  fExternalIndexTable = nullptr;
}

int32_t TzvSqlTableProxy::GetCurrentIndexIndex() {
  int32_t id = -1;
  if (const TzvResult result = stpCursor->sbcGetIndexID(id); result != 0) throw EzvSqlTableProxyException(result);
  return id;
}

void TzvSqlTableProxy::ClearRange() {
  if (fExternalIndexTable != nullptr) {
    fExternalIndexTable->ClearRange();
    return;
  }
  stpCursor->sbcRangeReset();
}

TzvCompKeyDescriptor* TzvSqlTableProxy::ActiveKey() {
  int32_t id = -1;
  if (stpCursor->sbcGetIndexID(id) != 0 || id < 0) return nullptr;
  TzvDataDictionary* dictionary = stpCursor->Dictionary();
  if (dictionary == nullptr || dictionary->IndicesDescriptor() == nullptr) return nullptr;
  TzvMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
  const int32_t count = indices->IndexCount();
  // An index's number is its place in the list (the descriptor numbers them so): that place is looked at first,
  // the others only where it holds another number.
  TzvIndexDescriptor* index = id < count ? indices->IndexDescriptor(id) : nullptr;
  if (index == nullptr || index->Number() != id) {
    index = nullptr;
    for (int32_t i = 0; i < count && index == nullptr; ++i)
      if (indices->IndexDescriptor(i)->Number() == id) index = indices->IndexDescriptor(i);
    if (index == nullptr) return nullptr;
  }
  // Asked on every run of a query: the exact class, which the keys of SQL tables have, before the general cast.
  auto* key = index->KeyDescriptor();
  if (key != nullptr && typeid(*key) == typeid(TzvCompKeyDescriptor)) return static_cast<TzvCompKeyDescriptor*>(key);
  return dynamic_cast<TzvCompKeyDescriptor*>(key);
}

int32_t TzvSqlTableProxy::GetSegments() {
  TzvCompKeyDescriptor* key = ActiveKey();
  return key != nullptr ? key->KeyFieldCount() : 0;
}

bool TzvSqlTableProxy::SetRangeValue(int32_t aFieldNumber, const TzvVariant& aValue) {
  return FieldNC(aFieldNumber)->SetValue(aValue, true, false);
}

int32_t TzvSqlTableProxy::BuildRangeKey(TzvCompKeyDescriptor* aKey, const std::vector<TzvVariant>& aValues,
                                        int32_t aCount, PzvRecordBuffer aKeyBuffer) {
  int32_t n = aCount;
  if (n <= 0 || aKey == nullptr) return 0;
  DropPendingRecord();
  fFields->InitRecord(FRecordBuffer);
  static const TzvVariant unassigned;
  for (int32_t i = n - 1; i >= 0; --i) {
    const TzvVariant& value = static_cast<size_t>(i) < aValues.size() ? aValues[static_cast<size_t>(i)] : unassigned;
    const bool stored = SetRangeValue(aKey->ckdGetKeyField(i)->FieldNumber(), value);
    if (!stored && i == n - 1 && !(value.IsNull() && n <= 1)) --n;
  }
  if (n > 0) std::memcpy(aKeyBuffer, FRecordBuffer, static_cast<size_t>(FRecordLen));
  return n;
}

namespace {
// Marks a range being set for as long as it lives (the fields of a read-only table take values meanwhile).
struct TzvSqlRangeFlag {
  bool& Flag;
  explicit TzvSqlRangeFlag(bool& aFlag) : Flag(aFlag) { Flag = true; }
  ~TzvSqlRangeFlag() { Flag = false; }
  TzvSqlRangeFlag(const TzvSqlRangeFlag&) = delete;
  TzvSqlRangeFlag& operator=(const TzvSqlRangeFlag&) = delete;
};
} // namespace

void TzvSqlTableProxy::SetRange(const std::vector<TzvVariant>& aStartValues, const std::vector<TzvVariant>& aEndValues,
                                int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                                int32_t aPartialLength) {
  const TzvSqlRangeFlag inRange(FInSetRange);
  if (fExternalIndexTable != nullptr) {
    fExternalIndexTable->SetRange(aStartValues, aEndValues, aLowCount, aHighCount, aIncludeLowLimit,
                                  aIncludeHighLimit, aPartialLength);
    return;
  }
  TzvCompKeyDescriptor* key = ActiveKey();
  const int32_t segments = key != nullptr ? key->KeyFieldCount() : 0;
  const int32_t extra = aPartialLength > 0 ? 1 : 0;
  const int32_t low = std::min(segments, std::min(aLowCount, segments) + extra);
  const int32_t high = std::min(segments, std::min(aHighCount, segments) + extra);
  const int32_t builtLow = BuildRangeKey(key, aStartValues, low, KeyBuffer1);
  // One array for both ends (a key of equalities): the second build would give the same bytes.
  const bool sameEnds = &aStartValues == &aEndValues && low == high;
  const int32_t builtHigh = sameEnds ? builtLow : BuildRangeKey(key, aEndValues, high, KeyBuffer2);
  // The built counts go to the cursor: a dropped trailing value must not bound its segment at NULL.
  const TzvResult result =
      stpCursor->sbcRangeSet(builtLow, aPartialLength, false, builtLow > 0 ? KeyBuffer1 : nullptr, aIncludeLowLimit,
                             builtHigh, aPartialLength, false, builtHigh > 0 ? (sameEnds ? KeyBuffer1 : KeyBuffer2) : nullptr,
                             aIncludeHighLimit);
  if (result != 0) throw EzvSqlTableProxyException(result);
}

// The field proxies of the first key fields of aKey, looked up once for an equal range's tests and writes (kept for
// keys of up to eight fields, looked up per use beyond).
class TzvSqlTableProxy::TKeyFields {
public:
  TKeyFields(const TzvSqlTableProxy* aTable, TzvCompKeyDescriptor* aKey, int32_t aCount)
      : fTable(aTable), fKey(aKey), fKept(aCount <= static_cast<int32_t>(cMost)) {
    if (fKept)
      for (int32_t i = 0; i < aCount; ++i) fFields[static_cast<size_t>(i)] = Find(i);
  }
  TzvSqlFieldProxy* operator[](int32_t aIndex) const {
    return fKept ? fFields[static_cast<size_t>(aIndex)] : Find(aIndex);
  }

private:
  static constexpr size_t cMost = 8;
  TzvSqlFieldProxy* Find(int32_t aIndex) const { return fTable->FieldNC(fKey->ckdGetKeyField(aIndex)->FieldNumber()); }
  const TzvSqlTableProxy* fTable;
  TzvCompKeyDescriptor* fKey;
  bool fKept;
  std::array<TzvSqlFieldProxy*, cMost> fFields{};
};

void TzvSqlTableProxy::SetEqualRangeFromRecord(int32_t aCount) {
  // The cursor builds both bounds' key from the record during the call and keeps no pointer to it.
  if (const TzvResult result =
          stpCursor->sbcRangeSet(aCount, 0, false, FRecordBuffer, true, aCount, 0, false, FRecordBuffer, true);
      result != 0)
    throw EzvSqlTableProxyException(result);
}

bool TzvSqlTableProxy::WriteEqualKeyFromFields(TzvSqlFieldProxy* const* aSources, int32_t aCount) {
  if (fExternalIndexTable != nullptr || aCount <= 0 || fFields == nullptr) return false;
  TzvCompKeyDescriptor* key = ActiveKey();
  if (key == nullptr || aCount > key->KeyFieldCount()) return false;
  const TKeyFields fields(this, key, aCount);
  for (int32_t i = 0; i < aCount; ++i) {
    const TzvSqlFieldProxy* source = aSources[i];
    if (source == nullptr || source->OwnerTable() == this || !fields[i]->TakesNumberOf(*source)) return false;
  }
  DropPendingRecord();
  fFields->InitRecord(FRecordBuffer);
  for (int32_t i = 0; i < aCount; ++i) fields[i]->CopyNumberFrom(*aSources[i]);
  return true;
}

bool TzvSqlTableProxy::WriteEqualKeyFromValues(const TzvVariant* const* aValues, int32_t aCount) {
  if (fExternalIndexTable != nullptr || aCount <= 0 || fFields == nullptr) return false;
  TzvCompKeyDescriptor* key = ActiveKey();
  if (key == nullptr || aCount > key->KeyFieldCount()) return false;
  const TKeyFields fields(this, key, aCount);
  // NULL is stored as it is as well, but matches no key: the value way answers it.
  for (int32_t i = 0; i < aCount; ++i)
    if (aValues[i]->IsNull() || !fields[i]->StoresValueAsIs(*aValues[i])) return false;
  // A read-only table's fields take values while a range is set (a SELECT's table).
  const TzvSqlRangeFlag inRange(FInSetRange);
  DropPendingRecord();
  fFields->InitRecord(FRecordBuffer);
  // The bytes BuildRangeKey writes for these values.
  for (int32_t i = 0; i < aCount; ++i) fields[i]->SetValue(*aValues[i], true);
  return true;
}

void TzvSqlTableProxy::SetRange1(const TzvVariant& aValue) {
  SetRange({aValue}, {aValue}, 1, 1, true, true, 0);
}

TzvResult TzvSqlTableProxy::Iterate(const TzvSqlTableIterator& aIterator, void* aCookie, bool aBackward,
                                    bool aCopyData) {
  if (fExternalIndexTable != nullptr) {
    // The index table's keys in their order; the row of each names the base row. Both rows are read when something
    // first asks for them: the buffer (RecordBuffer) reads both, the walked record's number (GetCurrentRecordID,
    // WalkedRecordID) the index table's row. A statement that reads none of this table's columns for a row (the
    // join's key relation holds by the range, a COUNT(*)) reads neither. The row the walk ends on is read before the
    // walk returns, so the buffer holds afterwards what a walk reading every row leaves in it.
    TzvSqlTableProxy* index = fExternalIndexTable;
    struct TzvIterationID {
      TzvSqlTableProxy& Proxy;
      ~TzvIterationID() {
        Proxy.fExternalIndexIterationID = 0;
        Proxy.DropPendingRecord();
        Proxy.fPendingIndexTable = nullptr;
        Proxy.fPendingReadFailure = nullptr;
      }
    } resetID{*this};
    DropPendingRecord();
    fPendingIndexTable = index;
    TzvRefNr last = 0;
    const TzvResult result = index->stpCursor->sbcIterate(
        nullptr,
        [&](void* aC, TzvRefNr aRefNr, PzvKeyBuffer) {
          fNewRecord = false;
          fExternalIndexIterationID = 0;
          fPendingRecordID = 0;
          fPendingIndexRefNr = aRefNr;
          fRowPending = true;
          last = aRefNr;
          const bool more = aIterator(aC);
          if (fPendingIndexRefNr == 0 && fPendingRecordID == 0) last = 0; // read meanwhile: the buffer holds it
          DropPendingRecord();
          fExternalIndexIterationID = 0;
          if (fPendingReadFailure) std::rethrow_exception(std::exchange(fPendingReadFailure, nullptr));
          return more ? TzvKeyIteratorResult::kirContinue : TzvKeyIteratorResult::kirStop;
        },
        TzvRecordIterator(), aBackward, aCookie, false);
    if (last != 0) {
      fPendingIndexRefNr = last;
      fRowPending = true;
      ReadPendingRecord();
    }
    return result;
  }
  return WalkRecords(aIterator, aCopyData, [&](PzvRecordBuffer, const TzvRecordIterator& aRecords) {
    return stpCursor->sbcIterate(&FRecordBuffer, TzvKeyIterator(), aRecords, aBackward, aCookie, false);
  });
}

template <class W> TzvResult TzvSqlTableProxy::WalkRecordsFrame(bool aCopyData, W&& aWalk) {
  NoRecord = false;
  DropPendingRecord();
  PzvRecordBuffer own = FRecordBuffer;
  if (!aCopyData) FRecordBuffer = nullptr;
  TzvResult result = 0;
  try {
    result = aWalk(own);
  } catch (...) {
    FRecordBuffer = own;
    NoRecord = true;
    fIterationRefNr = 0;
    throw;
  }
  FRecordBuffer = own;
  NoRecord = true;
  fIterationRefNr = 0;
  return result;
}

template <class W>
TzvResult TzvSqlTableProxy::WalkRecords(const TzvSqlTableIterator& aIterator, bool aCopyData, W&& aWalk) {
  return WalkRecordsFrame(aCopyData, [&](PzvRecordBuffer aOwn) {
    return aWalk(aOwn, [&](void* aC, TzvRefNr aRefNr, PzvRecordBuffer) {
      fIterationRefNr = aRefNr;
      return aIterator(aC) ? TzvRecordIteratorResult::rirContinue : TzvRecordIteratorResult::rirStop;
    });
  });
}

namespace {
// A walk's record identity, cleared when the walk ends however it ends.
struct TzvIterationRefNr {
  TzvRefNr& RefNr;
  ~TzvIterationRefNr() { RefNr = 0; }
};
} // namespace

template <class W> TzvResult TzvSqlTableProxy::WalkEntries(const TzvSqlTableIterator& aIterator, W&& aWalk) {
  NoRecord = true;
  const TzvIterationRefNr reset{fIterationRefNr};
  return aWalk([&](void* aC, TzvRefNr aRefNr, PzvKeyBuffer) {
    fIterationRefNr = aRefNr;
    return aIterator(aC) ? TzvKeyIteratorResult::kirContinue : TzvKeyIteratorResult::kirStop;
  });
}

TzvServerTableCursor* TzvSqlTableProxy::EntryWalkCursor() const {
  if (fExternalIndexTable != nullptr || typeid(*this) != typeid(TzvSqlTableProxy) || stpCursor == nullptr ||
      typeid(*stpCursor) != typeid(TzvServerTableCursor))
    return nullptr;
  return static_cast<TzvServerTableCursor*>(stpCursor);
}

bool TzvSqlTableProxy::IterateRefNrs(const TzvSqlTableIterator& aIterator, void* aCookie, bool aBackward) {
  TzvServerTableCursor* cursor = EntryWalkCursor();
  if (cursor == nullptr) return false;
  const TzvResult result = WalkEntries(
      aIterator, [&](const TzvKeyIterator& aEntries) { return cursor->sacIterateRefNrs(aEntries, aCookie, aBackward); });
  if (result == zvrcNoAssociatedIndex) return false;
  if (result != 0) throw EzvSqlTableProxyException(result);
  return true;
}

bool TzvSqlTableProxy::IterateEqualKey(int32_t aCount, const TzvSqlTableIterator& aIterator, void* aCookie,
                                       bool aEntriesOnly) {
  struct TCall {
    const TzvSqlTableIterator& Iterator;
    void* Cookie;
  } call{aIterator, aCookie};
  const TzvSqlEntryVisit visit = [](void* aTarget) {
    auto* c = static_cast<TCall*>(aTarget);
    return c->Iterator(c->Cookie);
  };
  return aEntriesOnly ? VisitEqualKeyEntry(aCount, visit, &call) : VisitEqualKeyRecord(aCount, visit, &call);
}

namespace {
// A one-key visit's result from the cursor, any error other than its refusals (no single entry walked, a key the
// engine cannot build) raised.
TzvResult zvKeyVisitRefusalOrWalked(TzvResult aResult) {
  if (aResult != 0 && aResult != zvrcNoAssociatedIndex && aResult != zvrcInvalidParameter)
    throw EzvSqlTableProxyException(aResult);
  return aResult;
}
} // namespace

template <class C> TzvResult TzvSqlTableProxy::VisitKeyEntry(C&& aCursorVisit, TzvSqlEntryVisit aVisit, void* aTarget) {
  // As WalkEntries leaves the table for its iterator.
  NoRecord = true;
  const TzvIterationRefNr reset{fIterationRefNr};
  struct TVisit {
    TzvSqlTableProxy* Table;
    TzvSqlEntryVisit Visit;
    void* Target;
  } visit{this, aVisit, aTarget};
  return zvKeyVisitRefusalOrWalked(aCursorVisit(
      [](void* aVisitTarget, TzvRefNr aRefNr) {
        auto* v = static_cast<TVisit*>(aVisitTarget);
        v->Table->fIterationRefNr = aRefNr;
        return v->Visit(v->Target);
      },
      &visit));
}

bool TzvSqlTableProxy::VisitEqualKeyEntry(int32_t aCount, TzvSqlEntryVisit aVisit, void* aTarget) {
  TzvServerTableCursor* cursor = EntryWalkCursor();
  if (cursor == nullptr) return false;
  const TzvResult result = VisitKeyEntry(
      [&](TzvServerTableCursor::TzvKeyEntryVisit aEntry, void* aEntryTarget) {
        return cursor->sacVisitKeyEntry(FRecordBuffer, aCount, aEntry, aEntryTarget);
      },
      aVisit, aTarget);
  if (result == zvrcInvalidParameter) throw EzvSqlTableProxyException(result);
  return result == 0;
}

namespace {
// The most key fields a key built from values' bytes takes.
constexpr int32_t cKeyValuesMost = 8;

// The field images of a key built from values' bytes (TzvSqlTableProxy::VisitEqualKeyValues).
struct TzvKeyValueImages {
  std::array<TzvKeyFieldImage, cKeyValuesMost> Images;
  std::array<std::array<uint8_t, 8>, cKeyValuesMost> Bytes;
  // False where a field is not aTable's, or its value is NULL or no number the field stores as it is.
  bool Build(const TzvSqlTableProxy* aTable, TzvSqlFieldProxy* const* aFields, const TzvVariant* const* aValues,
             int32_t aCount) noexcept {
    for (int32_t i = 0; i < aCount; ++i) {
      const TzvSqlFieldProxy* field = aFields[i];
      if (field == nullptr || field->OwnerTable() != aTable || aValues[i]->IsNull()) return false;
      uint8_t* image = Bytes[static_cast<size_t>(i)].data();
      const int32_t length = field->NumberImage(*aValues[i], image);
      if (length == 0) return false;
      Images[static_cast<size_t>(i)] = TzvKeyFieldImage{field->Index(), field->GetType(), length, image};
    }
    return true;
  }
  // Build for fields whose NumberKind is aKinds[i] (asked before, not zvVarEmpty): false where a value is of another
  // kind.
  bool BuildKinds(TzvSqlFieldProxy* const* aFields, const TzvVarType* aKinds, const TzvVariant* const* aValues,
                  int32_t aCount) {
    for (int32_t i = 0; i < aCount; ++i) {
      const TzvVariant& value = *aValues[i];
      const TzvVarType kind = aKinds[i];
      if (value.VarType() != kind) return false;
      uint8_t* image = Bytes[static_cast<size_t>(i)].data();
      int32_t length = 8;
      if (kind == zvVarInteger) {
        zvWriteInt32LE(image, static_cast<int32_t>(value.AsInt64()));
        length = 4;
      } else if (kind == zvVarInt64) {
        zvWriteInt64LE(image, value.AsInt64());
      } else {
        zvWriteDoubleLE(image, value.AsDouble());
      }
      const TzvSqlFieldProxy* field = aFields[i];
      Images[static_cast<size_t>(i)] = TzvKeyFieldImage{field->Index(), field->GetType(), length, image};
    }
    return true;
  }
};

// The answer to a walk of a key built from values' bytes, from the cursor's result (its errors already raised).
TzvSqlKeyVisit zvKeyValuesVisited(TzvResult aResult) noexcept {
  if (aResult == 0) return TzvSqlKeyVisit::kvWalked;
  return aResult == zvrcInvalidParameter ? TzvSqlKeyVisit::kvNotTaken : TzvSqlKeyVisit::kvNoOneEntry;
}

// The walk of aCount fields' key that aBuild(images) builds, through aWalk(aCursor, images), with the answers of
// VisitEqualKeyValues where the count, the cursor (nil: none walks entries) or the values do not serve.
template <class B, class W>
TzvSqlKeyVisit zvWalkKeyImages(TzvServerTableCursor* aCursor, int32_t aCount, const B& aBuild, const W& aWalk) {
  if (aCount <= 0 || aCount > cKeyValuesMost) return TzvSqlKeyVisit::kvNotTaken;
  if (aCursor == nullptr) return TzvSqlKeyVisit::kvNoOneEntry;
  TzvKeyValueImages key;
  if (!aBuild(key)) return TzvSqlKeyVisit::kvNotTaken;
  return aWalk(aCursor, key.Images.data());
}
} // namespace

TzvSqlKeyVisit TzvSqlTableProxy::VisitEqualKeyValues(TzvSqlFieldProxy* const* aFields, const TzvVariant* const* aValues,
                                                     int32_t aCount, TzvSqlEntryVisit aVisit, void* aTarget) {
  return zvWalkKeyImages(
      EntryWalkCursor(), aCount, [&](TzvKeyValueImages& aKey) { return aKey.Build(this, aFields, aValues, aCount); },
      [&](TzvServerTableCursor* aCursor, const TzvKeyFieldImage* aImages) {
        return VisitKeyImages(aCursor, aImages, aCount, aVisit, aTarget);
      });
}

TzvSqlKeyVisit TzvSqlTableProxy::VisitEqualKeyNumbers(TzvSqlFieldProxy* const* aFields, const TzvVarType* aKinds,
                                                      const TzvVariant* const* aValues, int32_t aCount,
                                                      TzvSqlEntryVisit aVisit, void* aTarget) {
  return zvWalkKeyImages(
      EntryWalkCursor(), aCount,
      [&](TzvKeyValueImages& aKey) { return aKey.BuildKinds(aFields, aKinds, aValues, aCount); },
      [&](TzvServerTableCursor* aCursor, const TzvKeyFieldImage* aImages) {
        return VisitKeyImages(aCursor, aImages, aCount, aVisit, aTarget);
      });
}

TzvSqlKeyVisit TzvSqlTableProxy::VisitKeyImages(TzvServerTableCursor* aCursor, const TzvKeyFieldImage* aImages,
                                                int32_t aCount, TzvSqlEntryVisit aVisit, void* aTarget) {
  // The table leaves the row a walk would have left pending, as the key written into the record buffer would.
  DropPendingRecord();
  return zvKeyValuesVisited(VisitKeyEntry(
      [&](TzvServerTableCursor::TzvKeyEntryVisit aEntry, void* aEntryTarget) {
        return aCursor->sacVisitKeyFields(aImages, aCount, aEntry, aEntryTarget);
      },
      aVisit, aTarget));
}

template <class C>
TzvResult TzvSqlTableProxy::VisitKeyRecord(C&& aCursorVisit, TzvSqlEntryVisit aVisit, void* aTarget) {
  struct TVisit {
    TzvSqlTableProxy* Table;
    TzvSqlEntryVisit Visit;
    void* Target;
  } visit{this, aVisit, aTarget};
  // As Iterate walks the records without copying them.
  const TzvResult result = WalkRecordsFrame(false, [&](PzvRecordBuffer aOwn) {
    return aCursorVisit(
        aOwn,
        [](void* aVisitTarget, TzvRefNr aRefNr, PzvRecordBuffer) {
          auto* v = static_cast<TVisit*>(aVisitTarget);
          v->Table->fIterationRefNr = aRefNr;
          return v->Visit(v->Target) ? TzvRecordIteratorResult::rirContinue : TzvRecordIteratorResult::rirStop;
        },
        &visit);
  });
  return zvKeyVisitRefusalOrWalked(result);
}

bool TzvSqlTableProxy::VisitEqualKeyRecord(int32_t aCount, TzvSqlEntryVisit aVisit, void* aTarget) {
  TzvServerTableCursor* cursor = EntryWalkCursor();
  if (cursor == nullptr) return false;
  const TzvResult result = VisitKeyRecord(
      [&](PzvRecordBuffer aKey, TzvRecordVisit aRecord, void* aRecordTarget) {
        return cursor->sacVisitKeyRecord(aKey, aCount, &FRecordBuffer, aRecord, aRecordTarget);
      },
      aVisit, aTarget);
  if (result == zvrcInvalidParameter) throw EzvSqlTableProxyException(result);
  return result == 0;
}

TzvSqlKeyVisit TzvSqlTableProxy::VisitEqualKeyValuesRecord(TzvSqlFieldProxy* const* aFields,
                                                           const TzvVariant* const* aValues, int32_t aCount,
                                                           TzvSqlEntryVisit aVisit, void* aTarget) {
  return zvWalkKeyImages(
      EntryWalkCursor(), aCount, [&](TzvKeyValueImages& aKey) { return aKey.Build(this, aFields, aValues, aCount); },
      [&](TzvServerTableCursor* aCursor, const TzvKeyFieldImage* aImages) {
        return zvKeyValuesVisited(VisitKeyRecord(
            [&](PzvRecordBuffer, TzvRecordVisit aRecord, void* aRecordTarget) {
              return aCursor->sacVisitKeyFieldsRecord(aImages, aCount, &FRecordBuffer, aRecord, aRecordTarget);
            },
            aVisit, aTarget));
      });
}

bool TzvSqlTableProxy::CountRefNrs(int64_t& aCount) {
  aCount = 0;
  TzvServerTableCursor* cursor = EntryWalkCursor();
  if (cursor == nullptr) return false;
  NoRecord = true;
  fIterationRefNr = 0;
  const TzvResult result = cursor->sacCountRefNrs(aCount);
  if (result == zvrcNoAssociatedIndex) return false;
  if (result != 0) throw EzvSqlTableProxyException(result);
  return true;
}

TzvResult TzvSqlTableProxy::IterateIndex(const TzvSqlIndexIterator& aIterator, void* aCookie) {
  return stpCursor->sbcIterate(
      nullptr,
      [&](void* aC, TzvRefNr aRefNr, PzvKeyBuffer aKey) {
        return aIterator(aC, aRefNr, aKey) ? TzvKeyIteratorResult::kirContinue : TzvKeyIteratorResult::kirStop;
      },
      TzvRecordIterator(), false, aCookie, false);
}
