#include "zvsqlTableProxy.h"

#include <cstring>

#include "zvllComponent.h"
#include "zvllConvertException.h"
#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdServerEngine.h"
#include "zvsdSession.h"
#include "zvsqlExceptions.h"
#include "zvsqlProxyExceptions.h"
#include "zvsrRequestDeadline.h"

namespace {

TzvString TableProxyUpper(TzvString aText) {
  for (char16_t& c : aText)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return aText;
}

} // namespace

TzvSqlTableProxy::TzvSqlTableProxy(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, TzvSqlAbstractCursor* aCursor,
                                   const TzvString& aName, const TzvString& aAlias, TzvSqlOpenmode aOpenMode,
                                   bool aOwnDatabase)
    : stpCursor(aCursor), FDataBase(aDataBase), FOwner(aOwner), fOwnDatabase(aOwnDatabase), stpOpenMode(aOpenMode) {
  if (aCursor == nullptr) throw EzvInternalSQLException(u"A table proxy needs a cursor");
  const TzvString root = aCursor->RootName();
  FName = TableProxyUpper(root) == TableProxyUpper(aName) ? root : aName;
  FAlias = aAlias;
  stpCursorMonitor = aCursor->GetLifetimeMonitor();
  fFields = aCursor->FieldsDescriptor();
  FRecordLen = fFields != nullptr ? fFields->RecordLength() : 0;
  const size_t one = static_cast<size_t>(FRecordLen) + 4;
  fBuffers.assign(one * 3, 0);
  FRecordBuffer = fBuffers.data();
  FRecordBufferOrg = FRecordBuffer;
  KeyBuffer1 = FRecordBuffer + one;
  KeyBuffer2 = KeyBuffer1 + one;
  if (fFields != nullptr) fFields->InitRecord(FRecordBuffer);
  if (aCursor->OpenMode() == TzvOpenMode::omReadOnly) FIsReadOnly = true;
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
  if (stpCursor != nullptr) {
    if (FDataBase != nullptr && !FDataBase->IsDestroying() && FDataBase->TempTables() != nullptr) {
      const int32_t index = FDataBase->TempTables()->IndexOfObject(stpCursor);
      if (index >= 0) FDataBase->TempTables()->Delete(index);
    }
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

void TzvSqlTableProxy::CheckCursorAlive() noexcept {
  if (stpCursor != nullptr && stpCursorMonitor && !stpCursorMonitor->IsAlive()) {
    stpCursor = nullptr;
    stpCursorMonitor = nullptr;
  }
}

void TzvSqlTableProxy::Close() {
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

void TzvSqlTableProxy::ReleaseCursor() noexcept {
  stpCursor = nullptr;
  stpCursorMonitor = nullptr;
}

void TzvSqlTableProxy::SetCloseNotification(IzvRequestCloseHandler* aHandler) {
  CheckCursorAlive();
  if (stpCursor == nullptr) return;
  stpCursor->sbcSetOnRequestClose(FDataBase != nullptr && FDataBase->DestroyPrepared() ? nullptr : aHandler);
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

// ---- navigation ----

bool TzvSqlTableProxy::First() {
  stpCursor->sbcSetToBegin();
  return Next();
}

bool TzvSqlTableProxy::Last() {
  stpCursor->sbcSetToEnd();
  return Prior();
}

bool TzvSqlTableProxy::Next() {
  const TzvResult result = stpCursor->sbcRecordGetNext(TzvLockType::zvltNoLock, FRecordBuffer);
  NoRecord = result != 0;
  return result == 0;
}

bool TzvSqlTableProxy::Prior() {
  const TzvResult result = stpCursor->sbcRecordGetPrior(TzvLockType::zvltNoLock, FRecordBuffer);
  NoRecord = result != 0;
  return result == 0;
}

bool TzvSqlTableProxy::Eof() {
  return stpCursor->Position() == TzvIndexPathPosition::ippEof;
}

bool TzvSqlTableProxy::RangeIsEmpty() {
  const TzvResult result = stpCursor->sbcRecordGetNext(TzvLockType::zvltNoLock, nullptr);
  NoRecord = true;
  return result != 0;
}

TzvResult TzvSqlTableProxy::GetRecordByIDDirect(TzvRefNr aID) {
  return stpCursor->sacGetRecordByID(aID, FRecordBuffer);
}

TzvResult TzvSqlTableProxy::GetRecordByID(TzvRefNr aID, TzvLockType aLockType) {
  if (const TzvResult result = stpCursor->sacSetRefNr(aID); result != 0) return result;
  return stpCursor->sbcRecordGet(aLockType, FRecordBuffer);
}

TzvRefNr TzvSqlTableProxy::GetCurrentRecordID() {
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

PzvRecordBuffer TzvSqlTableProxy::SwapRecordBuffer(PzvRecordBuffer aNewBuffer) noexcept {
  PzvRecordBuffer old = FRecordBuffer;
  FRecordBuffer = aNewBuffer;
  return old;
}

// ---- writes ----

void TzvSqlTableProxy::Insert() {
  if (fFields != nullptr) fFields->InitRecord(FRecordBuffer);
}

void TzvSqlTableProxy::SetDefaults() {
  stpCursor->sacSetDefaultsInsert(FRecordBuffer);
}

void TzvSqlTableProxy::RecordAutoIncChange(uint32_t aBefore, uint32_t aAfter) noexcept {
  if (aBefore == aAfter) return;
  if (FDataBase != nullptr) FDataBase->SetLastAutoInc(aAfter);
  if (auto* db = dynamic_cast<TzvSqlAbstractDatabase*>(stpCursor->Database()); db != nullptr)
    db->SetLastAutoInc(aAfter);
}

TzvResult TzvSqlTableProxy::Post(bool aResultChecked) {
  if (BatchPostMode && BatchPostStream) {
    if (BatchPostCount > zvSqlBatchPostRecords - 1) {
      SendBatch();
      zvCheckRemainingTime();
    }
    const int32_t length = FRecordLen;
    BatchPostStream->Write(&length, 4);
    BatchPostStream->Write(FRecordBuffer, FRecordLen);
    ++BatchPostCount;
    return 0;
  }
  const uint32_t before = stpCursor->sbcAutoIncGet();
  TzvInsertOptions options;
  options.Include(TzvInsertOption::ioSetDefault);
  options.Include(TzvInsertOption::ioSetAutoInc);
  options.Include(TzvInsertOption::ioValidate);
  const TzvResult result = stpCursor->sbcRecordInsert(TzvLockType::zvltNoLock, options, FRecordBuffer, nullptr);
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
    const TzvResult result = stpCursor->sbcRecordInsert(TzvLockType::zvltNoLock, options, FRecordBuffer, nullptr);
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
  return stpCursor->sbcRecordModify(FRecordBuffer, true, nullptr);
}

TzvResult TzvSqlTableProxy::Delete() {
  return stpCursor->sbcRecordDelete(FRecordBuffer, 0);
}

void TzvSqlTableProxy::BeginBatchPostMode() {
  if (BatchPostMode) throw EzvInternalSQLException(u"Batch post mode is already on");
  bool hasBlob = false;
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (zvBlobFieldTypes.Contains(fFields->FieldDescriptor(i)->FieldType())) hasBlob = true;
  if (!hasBlob) {
    BatchPostStream = std::make_unique<TzvMemoryStream>();
    BatchPostStream->SetCapacity(static_cast<int64_t>(FRecordLen) * zvSqlBatchPostRecords + 2056);
    const int32_t zero = 0;
    BatchPostStream->Write(&zero, 4);
    BatchPostStream->Write(&zero, 4);
    BatchPostCount = 0;
  } else {
    BatchPostStream.reset();
  }
  BatchPostMode = true;
}

void TzvSqlTableProxy::SendBatch() {
  const int64_t end = BatchPostStream->Position();
  BatchPostStream->SetPosition(4);
  BatchPostStream->Write(&BatchPostCount, 4);
  BatchPostStream->SetPosition(end);
  BatchPostStream->SetSize(end);
  const uint32_t before = stpCursor->sbcAutoIncGet();
  const TzvResult result = stpCursor->sbcRecordInsertBatch(BatchPostStream.get());
  RecordAutoIncChange(before, stpCursor->sbcAutoIncGet());
  BatchPostCount = 0;
  BatchPostStream->SetPosition(8);
  if (result != 0) throw EzvSqlDatabaseProxyException(result);
}

void TzvSqlTableProxy::EndBatchPostMode(bool aCancel) {
  if (!BatchPostMode) throw EzvInternalSQLException(u"Batch post mode is not on");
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
        throw;
      }
    }
    BatchPostStream.reset();
  }
}

// ---- index ----

void TzvSqlTableProxy::SetIndex(const TzvString& aIndexName) {
  if (aIndexName == CurIndex) return;
  if (const TzvResult result = stpCursor->sbcSwitchToIndex(aIndexName, -1, TzvPosnOnRec::porFalse); result != 0)
    throw EzvSqlDatabaseProxyException(result, u"Unable to set active index to \"" + aIndexName + u"\" on table \"" +
                                                   FName + u"\". Reason: " + zvcOrgMessageMarker());
  CurIndex = aIndexName;
}

int32_t TzvSqlTableProxy::GetCurrentIndexIndex() {
  int32_t id = -1;
  if (const TzvResult result = stpCursor->sbcGetIndexID(id); result != 0) throw EzvSqlTableProxyException(result);
  return id;
}

void TzvSqlTableProxy::ClearRange() {
  stpCursor->sbcRangeReset();
}
