// The whole-table workers of the table cursor: the table's named streams, table locks, the encryption password,
// statistics, renaming a field of a private result table, deleting every visible record, changing the structure of
// the open table (add field, add index, drop index), the physical sort and copying every record into another table.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsrServerTasks.h"
#include "zvsrBlobEngine.h"
#include "zvsrBlobHandlerBase.h"
#include "zvsrCursorBlobs.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrBufferManager.h"
#include "zvsdValidationEngine.h"
#include "zvsrServerTableCursor.h"
#include "zvseSortEngineMerge.h"

namespace {

// The table's own dictionary lives in the named stream "DICT": clients never reach it through the stream operations.
constexpr std::u16string_view zvTableCursorDictStream = u"DICT";
// Delete-all checks the request deadline after the 1st, 501st, 1001st, ... record.
constexpr uint32_t zvTableCursorDeleteCheckEvery = 500;

bool TableCursorIsDictStream(const TzvString& aName) {
  if (aName.size() != zvTableCursorDictStream.size()) return false;
  for (size_t i = 0; i < aName.size(); ++i) {
    char16_t c = aName[i];
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c != zvTableCursorDictStream[i]) return false;
  }
  return true;
}

// 0 for a stream name the caller may use: an identifier (empty allowed, reserved names for internal callers only);
// the dictionary stream is internal. 10068 "Invalid name." otherwise.
TzvResult TableCursorCheckStreamName(const TzvString& aName, bool aInternal) {
  const TzvResult r = zvCheckValidIdent(aName, zvrcInvalidName, true, aInternal);
  if (r != 0) return r;
  if (!aInternal && TableCursorIsDictStream(aName))
    return zvSetMessage(zvrcInvalidName, zvGetErrorString(zvrcInvalidName));
  return 0;
}

} // namespace

// ---- named streams -------------------------------------------------------------------------------------------------

// The shared content lock of one table-level read, ended on every path once taken.
class TzvTableCursorSharedRead {
public:
  explicit TzvTableCursorSharedRead(TzvServerTableCursor* aCursor) : fCursor(aCursor) {}
  ~TzvTableCursorSharedRead() {
    if (fHeld) fCursor->sbcEndContentLock();
  }
  TzvTableCursorSharedRead(const TzvTableCursorSharedRead&) = delete;
  TzvTableCursorSharedRead& operator=(const TzvTableCursorSharedRead&) = delete;
  TzvResult Begin() {
    const TzvResult r = fCursor->sbcBeginContentLock(false, false, false);
    fHeld = r == 0;
    return r;
  }

private:
  TzvServerTableCursor* fCursor;
  bool fHeld = false;
};

TzvResult TzvServerTableCursor::sbcTableStreamGetList(TzvStringList& aStreams, bool aInternal) {
  try {
    TzvTableCursorSharedRead read(this);
    if (const TzvResult r = read.Begin(); r != 0) return r;
    TzvStringList all(false);
    const TzvResult r = stcTable->Root()->StreamEngine()->GetNamedStreamList(ActiveTrans(), all);
    aStreams.Clear();
    if (r != 0) return r;
    for (int32_t i = 0; i < all.Count(); ++i)
      if (TableCursorCheckStreamName(all.Strings(i), aInternal) == 0) aStreams.Add(all.Strings(i));
    zvSetMessage(0, TzvString());
    return 0;
  } catch (...) {
    aStreams.Clear();
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTableCursor::sbcTableStreamRead(const TzvString& aName, TzvStream* aStream, bool aInternal) {
  if (const TzvResult r = TableCursorCheckStreamName(aName, aInternal); r != 0) return r;
  try {
    TzvTableCursorSharedRead read(this);
    if (const TzvResult r = read.Begin(); r != 0) return r;
    return stcTable->Root()->StreamEngine()->ReadNamedStream(ActiveTrans(), aName, aStream);
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTableCursor::sbcTableStreamWrite(const TzvString& aName, TzvStream* aStream, bool aInternal) {
  if (const TzvResult r = TableCursorCheckStreamName(aName, aInternal); r != 0) return r;
  if (sbcIsReadOnly && !aInternal) return sbcReadOnlyAnswer();
  return stcWriteFrame(
      [&]() { return stcTable->Root()->StreamEngine()->WriteNamedStream(ActiveTrans(), aName, aStream); }, aInternal);
}

TzvResult TzvServerTableCursor::sbcTableStreamDelete(const TzvString& aName, bool aInternal) {
  if (const TzvResult r = TableCursorCheckStreamName(aName, aInternal); r != 0) return r;
  if (sbcIsReadOnly && !aInternal) return sbcReadOnlyAnswer();
  return stcWriteFrame([&]() { return stcTable->Root()->StreamEngine()->DeleteNamedStream(ActiveTrans(), aName); },
                       aInternal);
}

// ---- table locks ---------------------------------------------------------------------------------------------------

TzvLockPresent TzvServerTableCursor::sbcTableIsLocked(TzvLockType aLockType) {
  switch (aLockType) {
  case TzvLockType::zvltReadLock:
    return stcTable->Locks().IsReadLocked(this);
  case TzvLockType::zvltWriteLock:
    return stcTable->Locks().IsWriteLocked(this);
  default:
    return TzvLockPresent::lpNotAtAll;
  }
}

TzvResult TzvServerTableCursor::sbcTableLockAcquire(TzvLockType aLockType) {
  try {
    sbcFailureReason()->Clear();
    TLockWaitBound bound(this);
    TzvLockResult r;
    if (aLockType == TzvLockType::zvltReadLock)
      r = stcTable->Locks().GetReadLock(ActiveTrans(), this, false, sbcFailureReason());
    else if (aLockType == TzvLockType::zvltWriteLock)
      r = stcTable->Locks().GetWriteLock(ActiveTrans(), this, false, sbcFailureReason());
    else
      return sbcSetLockFailureMessage(zvrcFileLocked);
    if (r == TzvLockResult::lrGrantedExisting || r == TzvLockResult::lrGrantedNew) return 0;
    return sbcSetLockFailureMessage(zvrcFileLocked);
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTableCursor::sbcTableLockRelease(TzvLockType aLockType, bool aAllLocks) {
  try {
    if (aAllLocks)
      stcTable->Locks().ClearCursorLocks(this);
    else if (aLockType == TzvLockType::zvltReadLock)
      stcTable->Locks().ReleaseReadLock(this);
    else if (aLockType == TzvLockType::zvltWriteLock)
      stcTable->Locks().ReleaseWriteLock(this);
    return 0;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

// ---- password, statistics, field names -----------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcChangePassword(const TzvString& aNewPassword) {
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  return stcWriteFrame([&]() { return stcTable->Root()->srtChangePassword(ActiveTrans(), aNewPassword); });
}

TzvString TzvServerTableCursor::sbcExtractPassword() { return stcTable->Root()->ExtractPassword(); }

TzvResult TzvServerTableCursor::sbcGetStats(TzvServerTableStats& aStats) {
  try {
    stcTable->sbtGetStats(ActiveTrans(), aStats);
    return 0;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTableCursor::sbcRenameField(int32_t aFieldNo, const TzvString& aNewName) {
  TzvServerRootTable* root = stcTable->Root();
  if (stcTable != root || root->TableScope() != TzvTableScope::tsTempUnnamed || root->CursorCount() != 1)
    return TzvServerBaseCursor::sbcRenameField(aFieldNo, aNewName);
  TzvFieldsDescriptor* fields = root->Dictionary()->FieldsDescriptor();
  if (aFieldNo < 0 || aFieldNo >= fields->FieldCount())
    return zvSetMessage(zvrcInvalidDescriptorNumber, zvGetErrorString(zvrcInvalidDescriptorNumber));
  const int32_t existing = fields->GetFieldFromName(aNewName);
  if (existing >= 0)
    return zvSetMessage(zvrcNameNotUnique, zvGetErrorString(zvrcNameNotUnique));
  try {
    root->Dictionary()->ForceOffReadOnly();
    try {
      fields->FieldDescriptor(aFieldNo)->ChangeName(aNewName);
    } catch (...) {
      root->Dictionary()->ForceOnReadOnly();
      throw;
    }
    root->Dictionary()->ForceOnReadOnly();
    return 0;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

// ---- deleting every visible record ---------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcDeleteRecords() { return stcDeleteRecords(false); }

TzvResult TzvServerTableCursor::stcDeleteRecords(bool aByRecordEngine) {
  if (sbcIsWriteOnly) return sbcWriteOnlyAnswer();
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  TzvChange change;
  result = stcBeginChange(change, false);
  if (result == 0 && (aByRecordEngine || stcEmptiesByRecordEngine())) {
    sbcSetToBegin();
    result = stcDeleteRecordsInRecordOrder();
    if (result != 0 && !change.OwnLevel) sbcTransContext->sctTransactionMarkCorrupted();
  } else if (result == 0) {
    sbcSetToBegin();
    sbcDisableFilterTimeout();
    uint32_t count = 0;
    try {
      while ((result = sbcRecordGetNext(TzvLockType::zvltNoLock, sbcRecordBuffer)) == 0) {
        if (count++ % zvTableCursorDeleteCheckEvery == 0) zvCheckRemainingTime();
        const TzvRefNr refNr = stcIndexPath->RefNr;
        bool grantedNew = false;
        result = stcLockRecord(refNr, false, zvrcRecordLocked, grantedNew);
        if (result != 0) break;
        TzvChange step;
        step.LockRef = refNr;
        result = stcDeleteSteps(step, sbcRecordBuffer, 0);
        // The lock of a deleted record stays with the transaction until it ends.
        if (grantedNew) stcReleaseLock(refNr, true);
        if (result != 0) break;
      }
    } catch (...) {
      result = asoConvertException(std::current_exception());
    }
    sbcEnableFilterTimeout();
    if (result == zvrcEndOfTable) result = 0;
    if (result != 0 && !change.OwnLevel) sbcTransContext->sctTransactionMarkCorrupted();
  }
  return stcEndChange(change, result);
}

// Where the record engine alone empties the table, its data file (temporary: never written to disk, never journaled,
// never a stored table) is private to the transaction from the emptying on: no other cursor reaches the table, and the
// caller drops it unread should the transaction roll back. The blocks the emptying and the refill after it change are
// then changed in their committed images (TzvBaseFile::fiPrivateTo, TzvReadOnlyBlock::ChangeInPlace): no copies, and
// nothing of the table for the commit.
namespace {

TzvBaseFile* zvPrivateDataFile(TzvServerBaseTable* aTable) noexcept {
  TzvBaseRecordEngine* records = aTable != nullptr ? aTable->RecordEngine() : nullptr;
  return records != nullptr && records->DataFile() != nullptr ? records->DataFile()->baFile : nullptr;
}

} // namespace

TzvResult TzvServerTableCursor::stcDeleteRecordsDroppedOnRollback(bool& aPrivate) {
  aPrivate = false;
  bool marked = false;
  stcBeginPrivateRefill(marked);
  if (!marked) return sbcDeleteRecords();
  // stcEmptiesByRecordEngine was judged just above; nothing between here and the emptying changes the answer (the
  // change bracket adds no cursor, filter or index to the table).
  const TzvResult result = stcDeleteRecords(true);
  if (result != 0)
    stcEndPrivateChanges();
  else
    aPrivate = true;
  return result;
}

TzvResult TzvServerTableCursor::stcBeginPrivateRefill(bool& aPrivate) {
  aPrivate = false;
  stcForgetSoleRecord();
  if (sbcIsWriteOnly || sbcIsReadOnly) return 0;
  TzvBaseTransaction* trans = ActiveTrans();
  TzvBaseFile* file = zvPrivateDataFile(stcTable);
  if (trans == nullptr || file == nullptr || !file->IsTemporary() || file->fiPrivateTo != nullptr ||
      !stcEmptiesByRecordEngine())
    return 0;
  file->fiPrivateTo = trans;
  aPrivate = true;
  return 0;
}

void TzvServerTableCursor::stcEndPrivateChanges(bool aCommitted) noexcept {
  if (TzvBaseFile* file = zvPrivateDataFile(stcTable)) file->fiPrivateTo = nullptr;
  // The commit ended the transaction (a commit that ended only a level of it leaves the refill to its end).
  stcSoleImageCommitted = aCommitted && stcSoleMemo.RefNr != 0 && !stcSoleImage.empty() && ActiveTrans() == nullptr;
}

// A table that only this cursor sees (unnamed and temporary, no other cursor on it), read in record order, with no
// index, full-text index, graveyard, filter or party told of deletions: nothing but its records and their BLOBs holds
// anything of a record, so the record engine takes them off and the BLOB handler frees each record's BLOBs as a
// deletion by the cursor would (the handler is told the record's number alone: no insert-LSN field, no cache table). A
// repeated query's kept result is emptied so, BLOB columns or not.
bool TzvServerTableCursor::stcEmptiesByRecordEngine() const noexcept {
  TzvServerRootTable* root = stcTable->Root();
  const bool blobsFreeable =
      stcBlobHandler == nullptr && stcBlobHandlerKind == TzvBlobHandlerKind::bhkNull
          ? stcTable->BlobEngine() == nullptr
          : sbcRecordBuffer != nullptr && !IsCache() &&
                (acSFI == nullptr || acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftInsertLSN)] < 0);
  return root == stcTable && root->TableScope() == TzvTableScope::tsTempUnnamed && root->CursorCount() == 1 &&
         stcIndexEngine == nullptr && stcTable->IndicesEngine() == nullptr &&
         stcTable->InternalIndicesEngine() == nullptr && blobsFreeable && stcFulltextEngine == nullptr &&
         stcGraveyardLSNIndex.Path == nullptr && stcGraveyardRefNrIndex.Path == nullptr &&
         (sbcFilter == nullptr || !sbcFilter->GetActive()) && !stcNotified(TzvEngineAction::eaRecordDelete);
}

// Deletes every record walking forward from the last one deleted (a freed slot is never handed out again within the
// walk: nothing is inserted meanwhile). No record is locked: a lock only stands against other cursors, no other
// cursor reaches this table (unnamed, so nobody can open it, and this cursor is its only one), a copy made of this
// cursor later works in this session, whose transaction the lock would have passed to anyway, and a rollback
// restores the records from the blocks' images alone.
TzvResult TzvServerTableCursor::stcDeleteRecordsInRecordOrder() noexcept {
  try {
    TzvBaseRecordEngine* records = stcTable->RecordEngine();
    TzvBaseTransaction* trans = ActiveTrans();
    // The record itself is read only where its BLOBs are to be freed; without BLOBs the engine may take a block's
    // records off at once.
    TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this);
    PzvRecordBuffer data = blobs != nullptr ? sbcRecordBuffer : nullptr;
    if (data == nullptr && records->DeleteAllRecords(trans)) return 0;
    TzvRefNr from = 0;
    for (uint32_t count = 0;; ++count) {
      if (count % zvTableCursorDeleteCheckEvery == 0) zvCheckRemainingTime();
      TzvRefNr refNr = 0;
      records->ReadNextRecord(trans, from, refNr, data);
      if (refNr == 0) return 0;
      records->DeleteRecord(trans, refNr);
      if (data != nullptr)
        if (const TzvResult freed = blobs->AfterDelete(trans, TzvRecID{refNr, 0}, data); freed != 0)
          return freed;
      from = refNr;
    }
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

// ---- structure changes ---------------------------------------------------------------------------------------------
//
// Each change first writes a copy of the dictionary with the change applied (files stamped with its change ID) and
// only then changes the dictionary and the engines in memory. A failing write so leaves memory exactly as it was
// (the level's rollback restores the files), and the other cursors of the table never see an index go missing that
// the files still maintain, or appear before the files hold it.

std::function<void()> gzvTableStructureWriteFault;

namespace {

// The dictionary stream's format version.
constexpr int32_t zvTableCursorDictVersion = 47500;

} // namespace

// A level of its own (no further nesting) with the content lock exclusive around aWork; committed when aWork
// answers 0, rolled back on any failure.
TzvResult TzvServerTableCursor::stcStructureLevel(const std::function<TzvResult()>& aWork) {
  TzvResult result = sbcTransContext->sctTransactionStart(false, false, true, IsResultSet || IsUnnamed);
  if (result != 0) return result;
  try {
    result = sbcBeginContentLock(true, false, false);
    if (result == 0) {
      try {
        result = aWork();
      } catch (...) {
        sbcEndContentLock();
        throw;
      }
      sbcEndContentLock();
    }
    if (result == 0) return sbcTransContext->sctTransactionCommit();
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  sbcTransContext->sctTransactionRollback();
  return result;
}

// Writes aCopy (the table's dictionary with a change applied): the files are stamped with its change ID first. The
// dictionary in memory keeps its ID (the caller replays the change on it, which arrives at the same IDs); a failure
// puts the old stamps back and raises.
void TzvServerTableCursor::stcWriteDictionaryCopy(TzvServerDataDict* aCopy) {
  TzvServerRootTable* root = stcTable->Root();
  TzvServerDataDict* dict = root->Dictionary();
  const int32_t oldID = dict->CurrentID();
  dict->SetCurrentID(aCopy->CurrentID());
  root->srtUpdateMaxID();
  dict->RestoreID(oldID);
  try {
    if (gzvTableStructureWriteFault) gzvTableStructureWriteFault();
    aCopy->WriteToFile(root->StreamEngine(), ActiveTrans(), zvTableCursorDictVersion);
  } catch (...) {
    root->srtUpdateMaxID();
    throw;
  }
}

TzvResult TzvServerTableCursor::stcAddField(TzvFieldDescriptor* aFieldDesc) {
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  TzvServerRootTable* root = stcTable->Root();
  TzvServerDataDict* dict = root->Dictionary();
  if (stcTable != root || !stcTable->RecordEngine()->CanAddField(aFieldDesc))
    return zvSetMessage(zvrcCapabilityNotSupported, zvGetErrorString(zvrcCapabilityNotSupported));
  if (dict->Version() < 3) return zvSetMessage(zvrcHigherTableLevel, zvGetErrorString(zvrcHigherTableLevel));
  if (!stcTable->TableDescriptor()->IsFieldDescValid(aFieldDesc))
    return zvSetMessage(zvrcInvalidFieldDescriptor, zvGetErrorString(zvrcInvalidFieldDescriptor));
  TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
  if (fields->GetFieldFromName(aFieldDesc->Name()) >= 0)
    return zvSetMessage(zvrcNameNotUnique, zvGetErrorString(zvrcNameNotUnique));
  if (fields->FieldCount() - fields->OriginalFieldCount() > 254)
    return zvSetMessage(zvrcTooManyFields, zvGetErrorString(zvrcTooManyFields));
  return stcStructureLevel([&]() -> TzvResult {
    TzvServerDataDict copy;
    copy.Assign(dict);
    copy.ForceOffReadOnly();
    copy.FieldsDescriptor()->AddField(aFieldDesc);
    // The field must survive a round of validation unchanged (a descriptor the dictionary would normalise is
    // refused).
    TzvServerDataDict check;
    check.Assign(&copy);
    check.CheckValid(false);
    if (!check.IsEqual(&copy))
      return zvSetMessage(zvrcCapabilityNotSupported, zvGetErrorString(zvrcCapabilityNotSupported));
    stcWriteDictionaryCopy(&copy);
    dict->ForceOffReadOnly();
    try {
      fields->AddField(aFieldDesc);
    } catch (...) {
      dict->ForceOnReadOnly();
      throw;
    }
    dict->ForceOnReadOnly();
    return 0;
  });
}

namespace {

// Set when an add's fill of its new index fails; taken by zvTakeIndexAddFillFailure.
thread_local bool tIndexAddFillFailed = false;

} // namespace

bool zvTakeIndexAddFillFailure() noexcept {
  const bool failed = tIndexAddFillFailed;
  tIndexAddFillFailed = false;
  return failed;
}

TzvResult TzvServerTableCursor::stcAddIndex(TzvIndexDescriptor* aIndexDesc, bool aIsNewDefault) {
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  TzvServerRootTable* root = stcTable->Root();
  TzvServerDataDict* dict = root->Dictionary();
  TzvBaseTableDescriptor* table = stcTable->TableDescriptor();
  if (dict->Version() < 3) return zvSetMessage(zvrcHigherTableLevel, zvGetErrorString(zvrcHigherTableLevel));
  if (!table->IsIndexDescValid(aIndexDesc))
    return zvSetMessage(zvrcInvalidIndexDescriptor, zvGetErrorString(zvrcInvalidIndexDescriptor));
  const int32_t count = table->IndicesDescriptor() != nullptr ? table->IndicesDescriptor()->IndexCount() : 0;
  if (count > 0 && table->IndicesDescriptor()->GetIndexFromName(aIndexDesc->Name()) >= 0)
    return zvSetMessage(zvrcIndexExists, zvGetErrorString(zvrcIndexExists));
  if (count >= zvcMaxIndexCount) return zvSetMessage(zvrcTooManyIndexes, zvGetErrorString(zvrcTooManyIndexes));
  return stcStructureLevel([&]() -> TzvResult {
    TzvBaseTransaction* trans = ActiveTrans();
    const int32_t oldID = dict->CurrentID();
    {
      TzvServerDataDict copy;
      copy.Assign(dict);
      copy.ForceOffReadOnly();
      TzvBaseTableDescriptor* copyTable = stcTable == root ? &copy : nullptr;
      if (copyTable == nullptr) return NotSupported(u"Adding an index to a child table");
      if (copyTable->IndicesDescriptor() == nullptr) copyTable->AddIndicesDescriptor();
      copyTable->IndicesDescriptor()->AddIndex(aIndexDesc);
      if (aIsNewDefault) copyTable->IndicesDescriptor()->SetDefaultIndex(count);
      copy.IncID();
      stcWriteDictionaryCopy(&copy);
    }
    // The files hold the new dictionary; now memory follows.
    dict->ForceOffReadOnly();
    const bool newDescriptor = table->IndicesDescriptor() == nullptr;
    TzvMainIndicesDescriptor* indices = newDescriptor ? table->AddIndicesDescriptor() : table->IndicesDescriptor();
    const int32_t oldDefault = indices->DefaultIndex();
    bool engineNew = false;
    bool engineAdded = false;
    // Memory as before (the level's rollback restores the files, the new index's blocks among them). The private
    // paths go before the engine loses the index and are made again on what remains.
    auto undo = [&]() {
      stcFreePrivatePaths();
      if (engineNew) {
        stcTable->sbtSetIndicesEngine(nullptr);
      }
      dict->ForceOffReadOnly();
      if (indices->IndexCount() > count) {
        indices->SetDefaultIndex(oldDefault);
        indices->RemoveIndex(count);
      }
      // The engine gives up its index once the descriptor lacks it.
      if (engineAdded && !engineNew) stcTable->IndicesEngine()->RemoveIndex(trans, count);
      if (newDescriptor) table->RemoveIndicesDescriptor();
      dict->ForceOnReadOnly();
      dict->RestoreID(oldID);
      root->srtUpdateMaxID();
      try {
        stcCreatePrivatePaths();
      } catch (...) {
        // A cursor without private paths finds records through its other means.
      }
    };
    TzvResult filled = 0;
    try {
      indices->AddIndex(aIndexDesc);
      if (aIsNewDefault) indices->SetDefaultIndex(count);
      dict->IncID();
      dict->ForceOnReadOnly();
      if (stcTable->IndicesEngine() == nullptr) {
        stcTable->sbtSetIndicesEngine(TzvBaseIndicesEngine::CreateEngine(table, stcTable->BlockAccess(),
                                                                          stcTable->RecordEngine(), trans, true));
        engineNew = true;
      } else {
        stcTable->IndicesEngine()->AddIndex(trans, count);
      }
      engineAdded = true;
      // The private paths follow the engines (a first engine, or a new sequential-access index).
      stcFreePrivatePaths();
      stcCreatePrivatePaths();
      // The new index starts empty: every record's key goes in through the index's bulk builder.
      try {
        filled = stcFillNewIndex(stcTable->IndicesEngine()->biseGetIndex(count));
      } catch (...) {
        tIndexAddFillFailed = true;
        throw;
      }
    } catch (...) {
      undo();
      throw;
    }
    if (filled != 0) {
      tIndexAddFillFailed = true;
      undo();
    }
    return filled;
  });
}

// Fills aIndex (new and empty) with the key of every record of the table through its bulk builder, in the active
// transaction. A refused key (a duplicate of a unique index) answers or raises the builder's key error; what the
// builder wrote goes with the caller's rollback.
TzvResult TzvServerTableCursor::stcFillNewIndex(TzvBaseIndexEngine* aIndex) {
  TzvBaseTransaction* trans = ActiveTrans();
  TzvBaseRecordEngine* records = stcTable->RecordEngine();
  std::exception_ptr slot;
  struct TFree {
    TzvBaseBulkBuilder* Builder;
    ~TFree() {
      if (Builder != nullptr) Builder->Free();
    }
  } builder{aIndex->CreateBulkBuilder(trans, &slot)};
  std::vector<uint8_t> record(size_t(stcTable->FieldsDescriptor()->RecordLength()) + 16);
  TzvResult result = 0;
  try {
    records->ReadEachRecord(trans, record.data(), [&](TzvRefNr aRefNr) {
      result = builder.Builder->InsertKey(&aRefNr, record.data(), trans);
      return result == 0;
    });
    if (result == 0) result = builder.Builder->Finalize(trans);
  } catch (...) {
    // Once a pool task stored its failure, later steps end silently: the stored failure is the one to report.
    if (zvBulkExceptionStored(&slot)) std::rethrow_exception(slot);
    throw;
  }
  if (zvBulkExceptionStored(&slot)) std::rethrow_exception(slot);
  return result;
}

TzvResult TzvServerTableCursor::stcDropIndex(const TzvString& aIndexName, int32_t aIndexID) {
  TzvResult result = sbcCheckTransactionState();
  if (result != 0) return result;
  TzvServerRootTable* root = stcTable->Root();
  TzvServerDataDict* dict = root->Dictionary();
  TzvBaseTableDescriptor* table = stcTable->TableDescriptor();
  TzvMainIndicesDescriptor* indices = table->IndicesDescriptor();
  int32_t number = aIndexID;
  if (!aIndexName.empty()) number = indices != nullptr ? indices->GetIndexFromName(aIndexName) : -1;
  if (dict->Version() < 3) return zvSetMessage(zvrcHigherTableLevel, zvGetErrorString(zvrcHigherTableLevel));
  if (indices == nullptr || stcTable->IndicesEngine() == nullptr)
    return zvSetMessage(zvrcTableNotIndexed, zvGetErrorString(zvrcTableNotIndexed));
  if (number < 0 || number >= indices->IndexCount())
    return zvSetMessage(zvrcIndexNotFound, zvGetErrorString(zvrcIndexNotFound));
  if (stcTable != root) return NotSupported(u"Dropping an index of a child table");
  result = stcStructureLevel([&]() -> TzvResult {
    TzvBaseTransaction* trans = ActiveTrans();
    if (const TzvResult switched = sbcSwitchToIndex(u"", -1, TzvPosnOnRec::porFalse); switched != 0) return switched;
    const bool last = indices->IndexCount() == 1;
    {
      TzvServerDataDict copy;
      copy.Assign(dict);
      copy.ForceOffReadOnly();
      if (last)
        copy.RemoveIndicesDescriptor();
      else
        copy.IndicesDescriptor()->RemoveIndex(number);
      copy.IncID();
      stcWriteDictionaryCopy(&copy);
    }
    // The files hold the new dictionary; now the engines and memory follow. The index engine goes before its
    // descriptor (it refers to it).
    TzvBaseIndicesEngine* engine = stcTable->IndicesEngine();
    dict->ForceOffReadOnly();
    struct TReadOnlyAgain {
      TzvServerDataDict* Dict;
      ~TReadOnlyAgain() { Dict->ForceOnReadOnly(); }
    } readOnlyAgain{dict};
    // The cursor keeps private paths on the table's index engines (the sequential-access one among them): they go
    // before an engine leaves and are made again on what remains, also when the change fails. The table is open
    // exclusively, so no other cursor holds such paths.
    stcFreePrivatePaths();
    struct TPathsAgain {
      TzvServerTableCursor* Cursor;
      ~TPathsAgain() {
        try {
          Cursor->stcCreatePrivatePaths();
        } catch (...) {
          // A cursor without private paths finds records through its other means.
        }
      }
    } pathsAgain{this};
    if (last) {
      TzvBaseIndexEngine* index = engine->biseGetIndex(0);
      index->DeleteAllKeys(trans);
      engine->ReleaseHeaderBlocks(trans);
      stcTable->sbtSetIndicesEngine(nullptr);
      table->RemoveIndicesDescriptor();
    } else {
      // The keys go while the descriptor still describes them; the emptied engine then leaves after it. The later
      // indices move down one number, which their nodes carry: they are restamped first.
      engine->biseGetIndex(number)->DeleteAllKeys(trans);
      for (int32_t later = number + 1; later < engine->IndexCount(); ++later)
        engine->biseGetIndex(later)->RenumberNodes(trans, later - 1);
      indices->RemoveIndex(number);
      engine->RemoveIndex(trans, number);
    }
    dict->IncID();
    return 0;
  });
  if (result == 0 && stcTable->IndicesEngine() != nullptr)
    sbcSwitchToIndex(u"", stcDefaultIndex(), TzvPosnOnRec::porFalse);
  return result;
}

// ---- the physical sort ---------------------------------------------------------------------------------------------

bool TzvServerTableCursor::stcKeysFollowContents(TzvBaseIndicesEngine* aIndices) {
  for (int32_t i = 0; i < aIndices->IndexCount(); ++i) {
    TzvBaseKeyEngine* key = aIndices->biseGetIndex(i)->KeyEngine();
    if (key == nullptr || key->Filter() != nullptr || &key->ClassType() != &TzvRefKeyEngine::zvClassInfo) return true;
  }
  return false;
}

TzvResult TzvServerTableCursor::stcSortRecords(TzvIndexDescriptor* aIndexDesc) {
  if (stcIndexEngine != nullptr) throw EAssertionFailed(u"The records of a table are sorted through no index");
  if (DefaultSortEngineClass == nullptr) return NotSupported(u"Sorting without a sort engine class");
  TzvServerRootTable* root = stcTable->Root();
  if (stcTable != root) return NotSupported(u"Sorting the records of a child table");
  struct TFree {
    TzvBaseSortEngine* Engine;
    ~TFree() {
      if (Engine != nullptr) Engine->Free();
    }
  } sort{DefaultSortEngineClass(dynamic_cast<TzvServerDatabase*>(acDatabase), root->Dictionary(), aIndexDesc)};
  // A table sorted in place holds up to 4 MB of its records in memory before the sort writes runs (a result of some
  // 10^5 rows is sorted without any); the buffer grows only as far as the records need.
  if (auto* merge = dynamic_cast<TzvMergeSortEngine*>(sort.Engine); merge != nullptr)
    merge->SetBufferLimit(gzvSortInPlaceBufferBytes.load(std::memory_order_relaxed));
  const bool security = IsResultSet || IsUnnamed;
  // Collecting the records changes nothing durable: a temporary table's level may skip a forced fail-safe mode.
  const bool overrideFailSafe = root->TableScope() != TzvTableScope::tsPersistent;
  // The records change places: the keys of every index (main and internal) built from record contents are taken out
  // first and put back for the new contents. An index keyed by the reference number alone keeps its keys, because
  // the rewrite puts records at the same numbers (a result table has only such an index).
  const auto keyedByContents = [this] {
    std::vector<TzvBaseIndicesEngine*> keyed;
    for (TzvBaseIndicesEngine* e : {stcTable->IndicesEngine(), stcTable->InternalIndicesEngine()})
      if (e != nullptr && stcKeysFollowContents(e)) keyed.push_back(e);
    return keyed;
  };
  const bool collectRefNrs = !keyedByContents().empty();
  // The records in the order the record engine keeps them, which is the order its rewrite visits them in (only
  // while an index needs them: at 8 bytes a record they grow with the table).
  std::vector<TzvRefNr> refNrs;
  TzvResult result = sbcTransContext->sctTransactionStartEx(false, false, overrideFailSafe, true, security);
  if (result != 0) return result;
  try {
    sbcSetToBegin();
    PzvRecordBuffer data = sbcRecordBuffer;
    result = sbcIterate(
        &data, {},
        [&](void*, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
          if (const TzvResult put = sort.Engine->Put(aRecord); put != 0) throw EzvServerEngineException(nullptr, put);
          if (collectRefNrs) refNrs.push_back(aRefNr);
          return TzvRecordIteratorResult::rirContinue;
        },
        false, nullptr, false);
    if (result == 0) result = sbcTransContext->sctTransactionCommit();
    else sbcTransContext->sctTransactionRollback();
  } catch (...) {
    result = asoConvertException(std::current_exception());
    sbcTransContext->sctTransactionRollback();
  }
  if (result != 0) return result;

  result = sbcTransContext->sctTransactionStartEx(false, false, false, true, security);
  if (result != 0) return result;
  try {
    result = sbcBeginContentLock(true, false, false);
    if (result == 0) {
      struct TEnd {
        TzvServerTableCursor* Cursor;
        ~TEnd() { Cursor->sbcEndContentLock(); }
      } end{this};
      TzvBaseTransaction* trans = ActiveTrans();
      TzvBaseRecordEngine* records = stcTable->RecordEngine();
      const std::vector<TzvBaseIndicesEngine*> indices = keyedByContents();
      // The first level found no such index; the table is the sort's alone, so none can have come since.
      if (!indices.empty() && !collectRefNrs) throw EAssertionFailed(u"An index was added while the records were sorted");
      std::vector<uint8_t> record(size_t(stcTable->FieldsDescriptor()->RecordLength()) + 16);
      auto eachRecord = [&](bool aInsert) {
        for (TzvRefNr ref : refNrs) {
          records->ReadRecord(trans, ref, record.data());
          for (TzvBaseIndicesEngine* e : indices) {
            const TzvResult r = aInsert ? e->InsertKeys(trans, ref, record.data(), nullptr)
                                        : e->DeleteKeys(trans, ref, record.data(), nullptr);
            if (r != 0) throw EzvServerEngineException(nullptr, r);
          }
        }
      };
      if (!indices.empty()) eachRecord(false);
      records->ReplaceAllRecords(trans, [&](PzvRecordBuffer aRecord) { return sort.Engine->Get(aRecord); });
      if (sort.Engine->Get(nullptr) != zvrcEndOfTable)
        result = zvSetMessage(zvrcExceptionWithoutCode, u"The sort engine did not hand out every record.");
      if (result == 0 && !indices.empty()) eachRecord(true);
    }
    if (result == 0) result = sbcTransContext->sctTransactionCommit();
    else sbcTransContext->sctTransactionRollback();
  } catch (...) {
    result = asoConvertException(std::current_exception());
    sbcTransContext->sctTransactionRollback();
  }
  if (result == 0) sbcSetToBegin();
  return result;
}

// ---- copying every record into another table -----------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcCopyRecords(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode,
                                               int32_t aMaxTransSize, bool aCheckValFields) {
  auto* dest = dynamic_cast<TzvServerTableCursor*>(aDestCursor);
  if (dest == nullptr) return zvSetMessage(zvrcInvalidHandle, zvGetErrorString(zvrcInvalidHandle));
  if (dest->atoLock.Get() != atoLock.Get() || dest->asoSession != asoSession)
    return zvSetMessage(zvrcDifferentSessions, zvGetErrorString(zvrcDifferentSessions));
  if (dest->stcTable == stcTable) return zvSetMessage(zvrcSameTable, zvGetErrorString(zvrcSameTable));
  if (dest->IsCache()) return zvSetMessage(zvrcCapabilityNotSupported, zvGetErrorString(zvrcCapabilityNotSupported));
  std::vector<int32_t> blobFields;
  if (!dest->stcTable->FieldsDescriptor()->HasSameFields(stcTable->FieldsDescriptor(), &blobFields))
    return zvSetMessage(zvrcIncompatibleCursorDictionaries, zvGetErrorString(zvrcIncompatibleCursorDictionaries));
  return stcCopyRecordsTo(dest, blobFields, aBlobCopyMode, aMaxTransSize, aCheckValFields);
}

TzvResult TzvServerTableCursor::stcCopyRecordsTo(TzvServerTableCursor* aDest, const std::vector<int32_t>& aBlobFields,
                                                 TzvBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize,
                                                 bool aCheckValFields) {
  // Both positions come back on every path.
  struct TPaths {
    TzvServerTableCursor* Cursors[2];
    TzvBaseIndexPath* Saved[2] = {nullptr, nullptr};
    TPaths(TzvServerTableCursor* aSource, TzvServerTableCursor* aDest) : Cursors{aSource, aDest} {
      for (int i = 0; i < 2; ++i) Saved[i] = Cursors[i]->stcTakeChangePath();
    }
    ~TPaths() {
      for (int i = 0; i < 2; ++i)
        if (Saved[i] != nullptr) {
          Cursors[i]->stcIndexPath->Assign(Saved[i]);
          Cursors[i]->stcKeepChangePath(Saved[i]);
        }
    }
  } paths(this, aDest);

  if (aDest->sbcIsReadOnly) return aDest->sbcReadOnlyAnswer();
  TzvResult result = aDest->sbcCheckTransactionState();
  if (result != 0) return result;
  if (aDest->stcTable->Root()->Dictionary()->Version() == 1)
    return zvSetMessage(zvrcHigherTableLevel, zvGetErrorString(zvrcHigherTableLevel));
  // The destination's table-lock probe.
  bool probeTaken = false;
  if (aDest->stcShareMode != TzvShareMode::smExclusive) {
    const TzvLockResult probe = aDest->stcTable->Locks().GetRecordLock(aDest->ActiveTrans(), aDest,
                                                                        aDest->stcSelfRefNr, false,
                                                                        aDest->sbcFailureReason());
    if (probe >= TzvLockResult::lrConflictUnknown && probe <= TzvLockResult::lrConflictTransaction)
      return aDest->sbcSetLockFailureMessage(zvrcFileLocked);
    probeTaken = probe == TzvLockResult::lrGrantedNew;
  }
  struct TReleaseProbe {
    TzvServerTableCursor* Cursor;
    bool Taken;
    ~TReleaseProbe() {
      if (Taken) Cursor->stcTable->Locks().ReleaseRecordLock(Cursor, Cursor->stcSelfRefNr, nullptr);
    }
  } releaseProbe{aDest, probeTaken};

  IzvServerCursorTransContext* context = aDest->sbcTransContext;
  const bool security = aDest->IsResultSet || aDest->IsUnnamed;
  result = context->sctTransactionStart(false, false, true, security);
  if (result != 0) return result;
  bool levelOpen = true, afterIntermediate = false, sourceLocked = false;
  TzvResult startFailure = 0;
  TzvServerBaseTable* destTable = aDest->stcTable;
  TzvFieldsDescriptor* fields = destTable->FieldsDescriptor();
  TzvBaseAutoIncEngine* autoInc = destTable->AutoIncEngine();
  const int32_t autoIncField =
      aDest->acSFI != nullptr ? aDest->acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftAutoInc)] : -1;
  try {
    result = aDest->sbcBeginContentLock(true, false, false);
    if (result == 0) {
      result = sbcBeginContentLock(false, false, false);
      sourceLocked = result == 0;
    }
    if (result == 0) {
      sbcSetToBegin();
      sbcDisableFilterTimeout();
      struct TEnable {
        TzvServerTableCursor* Cursor;
        ~TEnable() { Cursor->sbcEnableFilterTimeout(); }
      } enable{this};
      uint32_t maxAutoInc = autoInc != nullptr ? autoInc->ReadAutoIncValue(aDest->ActiveTrans()) : 0;
      PzvRecordBuffer record = sbcRecordBuffer;
      while ((result = sbcRecordGetNext(TzvLockType::zvltNoLock, record)) == 0) {
        TzvBaseTransaction* trans = aDest->ActiveTrans();
        if (aCheckValFields && aDest->sbcValidationsHandler != nullptr) {
          try {
            aDest->sbcValidationsHandler->ValidateRecord(nullptr, record);
          } catch (...) {
            result = asoConvertException(std::current_exception());
            break;
          }
        }
        for (int32_t field : aBlobFields) {
          if (fields->IsRecordFieldNull(field, record)) continue;
          if (aBlobCopyMode == TzvBlobCopyMode::zvbcmNoCopy) {
            fields->SetRecordFieldNull(field, record, true);
            continue;
          }
          const TzvBlobNr source = acBlobNrOf(record, field);
          TzvBlobNr copy = 0;
          if (aBlobCopyMode == TzvBlobCopyMode::zvbcmCopyFull) {
            result = aDest->sbcBlobCopyPrim(this, field, source, field, copy, UINT32_MAX);
            if (result != 0) break;
          } else {
            destTable->BlobEngine()->AddBlobLink(trans, stcTable->FullName(), source, copy);
          }
          fields->SetRecordField(field, record, &copy);
        }
        if (result != 0) break;
        TzvRefNr refNr = 0;
        result = aDest->NotifyExtenders(TzvEngineAction::eaRecordInsert, true,
                                        {static_cast<void*>(record), static_cast<void*>(&refNr)});
        if (result != 0) break;
        destTable->sbtInitRecRevField(record);
        destTable->sbtInitRefNrField(record);
        // The copies belong to the destination's transaction: their LSNs come from it.
        destTable->sbtInitLSNFields(aDest, record);
        destTable->RecordEngine()->AddRecord(trans, refNr, record);
        if (TzvBaseIndicesEngine* indices = destTable->IndicesEngine()) {
          result = indices->InsertKeys(trans, refNr, record, nullptr);
          if (result != 0) break;
        }
        if (TzvBaseIndicesEngine* internal = destTable->InternalIndicesEngine()) {
          result = internal->InsertKeys(trans, refNr, record, nullptr);
          if (result != 0) break;
        }
        if (aDest->stcFulltextEngine != nullptr) {
          result = aDest->stcFulltextUpdateIndex(trans, nullptr, 0, record, refNr);
          if (result != 0) break;
        }
        result = aDest->stcRecordResurrect(refNr);
        if (result == 0)
          result = aDest->NotifyExtenders(TzvEngineAction::eaRecordInsert, false,
                                          {static_cast<void*>(record), static_cast<void*>(&refNr)});
        if (result != 0) break;
        if (autoIncField >= 0 && !fields->IsRecordFieldNull(autoIncField, record)) {
          uint32_t value = 0;
          bool isNull = false;
          fields->GetRecordField(autoIncField, record, isNull, &value);
          maxAutoInc = std::max(maxAutoInc, value);
        }
        if (aMaxTransSize > 0) {
          TzvBaseTransactionLevel* level = aDest->stcNewestLevel();
          if (level != nullptr && level->tlBlockCount > aMaxTransSize) {
            if (autoInc != nullptr) autoInc->SetAutoIncValue(trans, maxAutoInc);
            aDest->sbcEndContentLock();
            result = context->sctTransactionCommit();
            levelOpen = false;
            if (result != 0) break;
            afterIntermediate = true;
            result = context->sctTransactionStart(false, false, true, security);
            if (result != 0) {
              startFailure = result;
              break;
            }
            levelOpen = true;
            result = aDest->sbcBeginContentLock(true, false, false);
            if (result != 0) break;
            if (autoInc != nullptr) maxAutoInc = autoInc->ReadAutoIncValue(aDest->ActiveTrans());
          }
        }
      }
      if (result == zvrcEndOfTable) result = 0;
      if (result == 0 && autoInc != nullptr) autoInc->SetAutoIncValue(aDest->ActiveTrans(), maxAutoInc);
    }
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  if (sourceLocked) sbcEndContentLock();
  if (levelOpen) {
    aDest->sbcEndContentLock();
    if (result == 0) {
      result = context->sctTransactionCommit();
    } else {
      context->sctTransactionRollback();
    }
  } else if (startFailure != 0 && afterIntermediate) {
    // What the committed levels copied stays; the transaction they ran in cannot be trusted to go on.
    context->sctTransactionMarkCorrupted();
  }
  return result;
}

// ---- the record callback of table recovery -------------------------------------------------------------------------

TzvResult TzvServerTableCursor::stcRecoverBlob(TzvServerTableCursor* aTarget, int32_t aField, PzvRecordBuffer aRecord) {
  TzvBlobNr copy = 0;
  const TzvResult result =
      aTarget->sbcBlobCopyPrim(this, aField, acBlobNrOf(aRecord, aField), aField, copy, UINT32_MAX);
  if (result == 0) aTarget->stcTable->FieldsDescriptor()->SetRecordField(aField, aRecord, &copy);
  return result;
}

// Copies the recovered record into aInto's buffer with its BLOBs carried over in nested levels; a BLOB that cannot
// be copied is set NULL (aFailed collects its field); with aStopAtFailure the first such BLOB ends the BLOB loop.
void TzvServerTableCursor::stcRecoverInto(TzvServerTableCursor* aInto, const TzvRecoverCookie& aCookie,
                                          PzvRecordBuffer aRecord, bool aStopAtFailure,
                                          std::vector<int32_t>& aFailed) {
  TzvFieldsDescriptor* fields = aInto->stcTable->FieldsDescriptor();
  std::memcpy(aInto->sbcRecordBuffer, aRecord, size_t(fields->RecordLength()));
  IzvServerCursorTransContext* context = aInto->sbcTransContext;
  for (int32_t field : aCookie.BlobFields) {
    if (fields->IsRecordFieldNull(field, aInto->sbcRecordBuffer)) continue;
    TzvResult r = context->sctTransactionStart(false, false, false, aInto->IsResultSet);
    if (r == 0) {
      try {
        r = stcRecoverBlob(aInto, field, aInto->sbcRecordBuffer);
      } catch (...) {
        r = asoConvertException(std::current_exception());
      }
      if (r == 0) r = context->sctTransactionCommit();
      else context->sctTransactionRollback();
    }
    if (r != 0) {
      aFailed.push_back(field);
      fields->SetRecordFieldNull(field, aInto->sbcRecordBuffer, true);
      if (aStopAtFailure) break;
    }
  }
}

TzvRecordIteratorResult TzvServerTableCursor::stcRecoverRecord(void* aCookie, TzvRefNr /*aRefNr*/,
                                                               PzvRecordBuffer aRecord) {
  auto& cookie = *static_cast<TzvRecoverCookie*>(aCookie);
  TzvServerTableCursor* target = cookie.Target;
  IzvServerCursorTransContext* context = target->sbcTransContext;
  PzvRecordBuffer record = aRecord != nullptr ? aRecord : cookie.Record;
  TzvResult result = context->sctTransactionStart(false, false, false, target->IsResultSet);
  if (result != 0) {
    cookie.Result = result;
    return TzvRecordIteratorResult::rirStop;
  }
  cookie.Nesting = 2;
  std::vector<int32_t> failedBlobs;
  try {
    stcRecoverInto(target, cookie, record, true, failedBlobs);
    if (failedBlobs.empty()) {
      TzvInsertOptions options;
      options.Include(TzvInsertOption::ioValidate);
      result = target->sbcRecordInsert(TzvLockType::zvltNoLock, options, target->sbcRecordBuffer, nullptr);
    }
    if (!failedBlobs.empty() || result != 0) {
      // The record goes to the failed-records table instead, with whatever of its BLOBs can be carried over.
      context->sctTransactionRollback();
      cookie.Nesting = 1;
      result = context->sctTransactionStart(false, false, false, target->IsResultSet);
      if (result == 0) {
        cookie.Nesting = 2;
        std::vector<int32_t> ignored;
        stcRecoverInto(cookie.Failed, cookie, record, false, ignored);
        result = cookie.Failed->sbcRecordInsert(TzvLockType::zvltNoLock, TzvInsertOptions(),
                                                cookie.Failed->sbcRecordBuffer, nullptr);
      }
    }
  } catch (...) {
    result = asoConvertException(std::current_exception());
  }
  if (cookie.Nesting == 2) {
    if (result != 0) {
      context->sctTransactionRollback();
    } else {
      result = context->sctTransactionCommit();
    }
    cookie.Nesting = 1;
  }
  cookie.Result = result;
  return result != 0 ? TzvRecordIteratorResult::rirStop : TzvRecordIteratorResult::rirContinue;
}
