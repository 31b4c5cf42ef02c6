/*
 * Copies a table and its nested tables record by record into new tables and, when both lie in one
 * database, puts the copy in the source's place. A container holds one node per table, the root
 * first; each node with a record mapper copies in its own transaction and raises on failure, which
 * ends the run. The container turns exceptions into result codes, then swaps, deletes the copy, or
 * leaves it in the other database. Cursors must be freed before the swap and databases after it.
 * Two flags, srcTargetLeft and srcRecorded, tell the destructor whether a copy or a swap record is
 * still to be cleared away.
 */
#include "zvsrServerRestructureTask.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "zvllException.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvplFile.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdValidationEngine.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrIndicesEngine.h"
#include "zvsrMaintenanceTaskParts.h"
#include "zvsrRecordEngine.h"
#include "zvsrRecordMapperEngine.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerFolder.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerDataDict.h"

ZV_DEFINE_CLASSINFO(TzvServerRestructureTaskInfo, TzvClassInfo,
                    (u"TzvServerRestructureTaskInfo", &TzvServerTaskInfo::zvClassInfo));

// Steps of the swap: 1 after the source has moved to its backup name, 2 after the copy has taken
// the source's name, 3 before the backup is deleted. An exception raised at 1 or 2 undoes the
// swap; one raised at 3 is swallowed and the new table stays.
std::function<void(int aStep)> gzvRestructureSwapHook;
// May change the target's count just before a node compares it with the source's, so that a
// mismatch can be produced.
std::function<void(uint32_t& aTargetCount)> gzvRestructureCountHook;
// Hears the totals of the whole task, not those of the current node, before the owning task does.
std::function<void(uint32_t aRead, uint32_t aWritten, TzvResult aCode)> gzvRestructureSnapshotHook;

namespace {

// Counted in records read by one node: reports come at 10, 20, 30 and so on. A table with fewer
// than ten records is reported at the end of its node.
constexpr uint32_t kRestructureSnapshotEvery = 10;

// The file names (no folder) of a table's files that exist now; the main file first.
std::vector<TzvString> RestructureExistingFiles(const std::vector<TzvString>& aPaths) {
  // The order of aPaths is kept: the name lookup below takes the first entry as the main file, and
  // the swap pairs file lists by index.
  std::vector<TzvString> names;
  for (const TzvString& path : aPaths) {
    std::error_code ec;
    // The error code overload does not throw: a path that cannot be examined is skipped like one
    // that does not exist.
    if (!std::filesystem::is_regular_file(zvStringToUtf8(path), ec)) continue;
    const size_t slash = path.rfind(u'/');
    names.push_back(slash == TzvString::npos ? path : path.substr(slash + 1));
  }
  return names;
}

// The table name a main file's name stands for ("Road.zvt" -> "Road"), in the case the file has.
TzvString RestructureNameOfMain(const std::vector<TzvString>& aFiles, const TzvString& aFallback) {
  if (aFiles.empty()) return aFallback;
  // The last dot counts, so "Road.old.zvt" gives "Road.old"; a name without a dot gives the
  // fallback.
  const size_t dot = aFiles.front().rfind(u'.');
  return dot == TzvString::npos ? aFallback : aFiles.front().substr(0, dot);
}

} // namespace

// ---- node ----------------------------------------------------------------------------------------------------------

TzvServerRestructureNode::TzvServerRestructureNode(TzvServerRestructureContainer* aOwner,
                                                   TzvBaseRecordMapperDescriptor* aMapperDesc,
                                                   TzvServerTableCursor* aTargetCursor,
                                                   TzvServerTableCursor* aSourceCursor)
    : srnOwner(aOwner), srnSourceCursor(aSourceCursor), srnTargetCursor(aTargetCursor), srnMapperDesc(aMapperDesc) {
  // A node without a record mapper descriptor copies nothing, so its records are not counted for
  // the progress total.
  if (srnMapperDesc != nullptr) {
    const TzvResult r = srnSourceCursor->sbcGetRecordCount(TzvRecordCountOption::rcoTotalRecordCount, srnRecordCount,
                                                           false);
    if (r != 0) {
      Release();
      throw EzvBaseException(r);
    }
  }
}

// A mapper is still here only if Execute was left before its own cleanup or never reached it.
TzvServerRestructureNode::~TzvServerRestructureNode() {
  if (RecordMapper != nullptr) RecordMapper->Free();
  zvsrFreeTaskCursors({&srnSourceCursor, &srnTargetCursor});
}

// Gives the cursors up without freeing them. The container's constructor needs this for the root
// node, whose cursors stay with the caller when it fails.
void TzvServerRestructureNode::Release() noexcept {
  srnSourceCursor = nullptr;
  srnTargetCursor = nullptr;
}

// Takes one source record through mapping, validation, insert, index keys and full-text entry. The
// first non-zero result skips the remaining steps, ends the loop in Execute and so rolls back the
// whole table.
TzvResult TzvServerRestructureNode::CopyRecord(const void* aSource) {
  ++RecordsRead;
  TzvServerBaseTable* target = srnTargetCursor->Table();
  TzvFieldsDescriptor* fields = target->FieldsDescriptor();
  // Zeroed and initialised anew for each record, so that a target field the mapper leaves alone
  // does not show the previous record's value.
  srnTargetBuffer.assign(size_t(fields->RecordLength()) + 16, 0);
  PzvRecordBuffer record = srnTargetBuffer.data();
  fields->InitRecord(record);
  TzvResult result = RecordMapper->MapRecord(aSource, record);
  // The validations see the mapped record in the target's layout, before the special fields are
  // filled in. They report by raising, which becomes a result code here.
  if (result == 0 && srnTargetCursor->ValidationsHandler() != nullptr) {
    try {
      srnTargetCursor->ValidationsHandler()->ValidateRecord(nullptr, record);
    } catch (...) {
      result = srnTargetCursor->asoConvertException(std::current_exception());
    }
  }
  if (result == 0) {
    TzvBaseTransaction* trans = srnTargetCursor->ActiveTrans();
    // Special fields as an insert prepares them; a cache table's records carry theirs from the source.
    if (!target->IsCache()) {
      target->sbtInitRecRevField(record);
      target->sbtInitRefNrField(record);
      target->sbtInitLSNFields(srnTargetCursor, record);
    }
    // Below the cursor: no extender hears the insert and no auto-increment value is drawn.
    TzvRefNr ref = 0;
    // The insert comes before the index work, because the keys and the full-text entry refer to
    // the record by the number received in ref.
    target->RecordEngine()->AddRecord(trans, ref, record);
    if (srnBulkBuilder != nullptr) result = srnBulkBuilder->InsertKey(&ref, record, trans);
    if (result == 0) result = srnTargetCursor->stcFulltextIndexAdded(trans, record, ref);
  }
  // RecordsWritten is still 0 here, since it is set at the commit; progress therefore shows
  // records read, but none written, while a table is being copied. A true return means the task is
  // to stop.
  if (result == 0 && RecordsRead % kRestructureSnapshotEvery == 0 &&
      srnOwner->MakeSnapshot(RecordsRead, RecordsWritten, 0))
    result = zvrcUpdateAborted;
  // The bulk builder can leave an exception in srnBuilderException instead of returning a code, so
  // it is looked at after each record and once more after Finalize.
  if (result == 0 && zvBulkExceptionStored(&srnBuilderException))
    result = srnOwner->ConvertException(srnBuilderException);
  return result;
}

// Copies one table: mapper, transaction, content lock, records, indices, commit, then a comparison
// of the record counts. Errors are gathered in result so that cleanup and the last reports still
// happen; zvCheck raises at the very end, which keeps the container from starting the next node.
void TzvServerRestructureNode::Execute() {
  if (srnMapperDesc == nullptr) return;
  srnError = 0;
  RecordsRead = 0;
  RecordsWritten = 0;
  TzvResult result = 0;
  try {
    // A failure here skips the transaction but still reaches the final reports below.
    RecordMapper = TzvBaseRecordMapperEngine::CreateFor(srnMapperDesc, srnSourceCursor, srnTargetCursor);
  } catch (...) {
    result = srnOwner->ConvertException(std::current_exception());
  }
  IzvServerCursorTransContext* context = srnTargetCursor->TransContextLink();
  if (result == 0) {
    result = context->sctTransactionStartEx(false, false, false, true, srnTargetCursor->IsResultSet);
    TransactionStarted = result == 0;
  }
  if (TransactionStarted) {
    // Remembers whether the content lock is held, so that it is ended once: before the commit on
    // success, or further down after an error.
    bool locked = false;
    try {
      result = srnTargetCursor->sbcBeginContentLock(true, false, true);
      locked = result == 0;
      TzvBaseTransaction* trans = srnTargetCursor->ActiveTrans();
      if (result == 0) {
        // Without an indices engine there is no builder, and CopyRecord adds no keys.
        if (TzvBaseIndicesEngine* indices = srnTargetCursor->Table()->IndicesEngine(); indices != nullptr)
          srnBulkBuilder = indices->CreateBulkBuilder(trans, &srnBuilderException);
        // The record mapper copies the BLOBs of the records read here through the source cursor by their bare
        // numbers: they come from the stored records, so the cursor trusts them for the copy.
        const TzvServerBaseCursor::TzvOwnRecordBlobReadsScope ownBlobs(srnSourceCursor);
        // Must come before the first MapRecord; its counterpart BeforeCommit runs after the last
        // record, still inside the transaction.
        RecordMapper->BeforeFirstRecord();
        // Sequential order, straight from the source's record engine.
        TzvServerBaseTable* source = srnSourceCursor->Table();
        TzvBaseTransaction* sourceTrans = srnSourceCursor->ActiveTrans();
        // Sized by the source's record length; CopyRecord has its own buffer for the target, whose
        // layout can differ.
        srnBuffer.assign(size_t(source->FieldsDescriptor()->RecordLength()) + 16, 0);
        // Each read returns the record after from, and 0 means there are no more. With records 1,
        // 4 and 7, from goes 0, 1, 4, 7, and the next read gives 0 and ends the loop.
        TzvRefNr from = 0;
        while (result == 0) {
          TzvRefNr ref = 0;
          source->RecordEngine()->ReadNextRecord(sourceTrans, from, ref, srnBuffer.data());
          if (ref == 0) break;
          from = ref;
          result = CopyRecord(srnBuffer.data());
        }
      }
    } catch (...) {
      result = srnOwner->ConvertException(std::current_exception());
    }
    // Running off the end of the table is the normal end of a copy, not an error.
    if (result == zvrcEndOfTable) result = 0;
    try {
      // The keys collected so far are completed before the commit, so that records and indices
      // become visible in the same transaction.
      if (result == 0 && srnBulkBuilder != nullptr) result = srnBulkBuilder->Finalize(srnTargetCursor->ActiveTrans());
      if (result == 0 && zvBulkExceptionStored(&srnBuilderException))
        result = srnOwner->ConvertException(srnBuilderException);
      if (result == 0) {
        RecordMapper->BeforeCommit();
        if (locked) {
          srnTargetCursor->sbcEndContentLock();
          locked = false;
        }
        result = context->sctTransactionCommit();
        if (result == 0) {
          // Jumps from 0 to the full count: nothing counts as written until the commit has
          // succeeded.
          RecordsWritten = RecordsRead;
          TransactionStarted = false;
        }
      }
    } catch (...) {
      if (result == 0) result = srnOwner->ConvertException(std::current_exception());
    }
    // Freed on success and failure alike. An error while freeing is swallowed, because the lock
    // and the transaction below must still be dealt with.
    if (srnBulkBuilder != nullptr) {
      try {
        srnBulkBuilder->Free();
      } catch (...) {
      }
      srnBulkBuilder = nullptr;
    }
    srnBuilderException = nullptr;
    if (locked) srnTargetCursor->sbcEndContentLock();
    if (result != 0) {
      // A commit that returns an error leaves TransactionStarted set, so it is rolled back just
      // like a failed copy.
      if (TransactionStarted) {
        context->sctTransactionRollback();
        TransactionStarted = false;
      } else {
        context->sctTransactionMarkCorrupted();
      }
    }
  }
  // Counted after the commit, as a check that no record was lost on the way: 1000 in the source
  // and 999 in the target make the result zvrcCorruptFile, and the copy is not swapped in.
  if (result == 0) {
    uint32_t source = 0;
    uint32_t target = 0;
    result = srnSourceCursor->sbcGetRecordCount(TzvRecordCountOption::rcoTotalRecordCount, source, false);
    if (result == 0)
      result = srnTargetCursor->sbcGetRecordCount(TzvRecordCountOption::rcoTotalRecordCount, target, false);
    if (result == 0 && gzvRestructureCountHook) gzvRestructureCountHook(target);
    if (result == 0 && source != target)
      result = zvSetMessage(zvrcCorruptFile, zvGetErrorString(zvrcCorruptFile));
  }
  // Two reports follow. The first passes code 0 and can still abort, even though this table is
  // committed; the abort code then replaces the result. The second tells the final code, and its
  // answer is ignored.
  if (srnOwner->MakeSnapshot(RecordsRead, RecordsWritten, 0)) result = zvrcUpdateAborted;
  // An abort comes from a return value, not from an exception, so its message has to be stored
  // here.
  if (result == zvrcUpdateAborted) SetLastConvertedException(result, zvGetErrorString(result));
  srnOwner->MakeSnapshot(RecordsRead, RecordsWritten, result);
  srnError = result;
  // Freed before zvCheck, which may raise.
  if (RecordMapper != nullptr) {
    RecordMapper->Free();
    RecordMapper = nullptr;
  }
  zvCheck(result);
}

// ---- container -----------------------------------------------------------------------------------------------------

TzvServerRestructureContainer::TzvServerRestructureContainer(TzvServerTableCursor* aSourceCursor,
                                                             TzvBaseTableMapperDescriptor* aMapperDesc,
                                                             TzvServerTableCursor* aTargetCursor) {
  if (aSourceCursor == nullptr || aTargetCursor == nullptr || aMapperDesc == nullptr)
    throw EzvBaseException(zvrcInvalidParameter);
  try {
    // The root's node is the first entry; the other methods reach the root table through
    // srcNodes.front().
    srcNodes.push_back(std::make_unique<TzvServerRestructureNode>(this, aMapperDesc->RecordMapper(), aTargetCursor,
                                                                  aSourceCursor));
    srcSourceDatabase = static_cast<TzvServerDatabase*>(aSourceCursor->Database());
    srcTargetDatabase = static_cast<TzvServerDatabase*>(aTargetCursor->Database());
    TzvServerRootTable* sourceRoot = aSourceCursor->Table()->Root();
    TzvServerRootTable* targetRoot = aTargetCursor->Table()->Root();
    // Kept to open the nested tables and for the folder calls of the swap; wiped in the
    // destructor, or below if construction fails.
    srcPassword = sourceRoot->ExtractPassword();
    srcSourceName = sourceRoot->srtName();
    srcTargetName = targetRoot->srtName();
    // Write-through is set on each file of the target, not just the main one, but not for
    // temporary or in-memory tables.
    if (TzvBaseFile* main = targetRoot->MainFile();
        main != nullptr && !main->IsTemporary() && !main->fiAttributes.Contains(TzvFileAttribute::zvfaMemTable))
      for (int32_t i = 0; i < targetRoot->FileCount(); ++i)
        targetRoot->File(i)->fiAttributes.Include(TzvFileAttribute::zvfaTransWriteThrough);
    AddNodes(aMapperDesc, TzvString(), srcTargetName);
  } catch (...) {
    // The caller keeps the cursors it gave (and their databases); the children opened here go.
    if (!srcNodes.empty()) srcNodes.front()->Release();
    srcNodes.clear();
    srcSourceDatabase = srcTargetDatabase = nullptr;
    zvsrWipeTaskSecret(srcPassword);
    throw;
  }
  // Taken over last, when nothing more can raise: on failure the mapping still belongs to the
  // caller, otherwise the destructor frees it.
  srcMapperDesc = aMapperDesc;
}

// Goes down the mapping depth first and adds each table before its own nested tables. Nodes
// therefore run parent first, and FreeNodes can close children first by taking them from the back.
void TzvServerRestructureContainer::AddNodes(TzvBaseTableMapperDescriptor* aParent, const TzvString& aParentPath,
                                             const TzvString& aTargetParent) {
  for (int32_t i = 0; i < aParent->TableCount(); ++i) {
    TzvBaseTableMapperDescriptor* child = aParent->TableDescriptor(i);
    // The path grows from the root: for source "Road", child "Items" and grandchild "Parts", it is
    // ":Items" and then ":Items:Parts", giving the source name "Road:Items:Parts".
    const TzvString path = aParentPath + u":" + child->Name();
    const TzvString sourceName = srcSourceName + path;
    // The map-to rule: an empty name counts as "."; one beginning with "." follows the source's path.
    TzvString mapTo = child->MapTo().empty() ? TzvString(u".") : child->MapTo();
    // With target "Copy" and child "Items", a map-to of "Lines" gives "Copy:Lines", while "."
    // gives "Copy:Items:.". The recursion passes this name on as the parent of the next level.
    const TzvString targetName =
        mapTo.front() == u'.' ? srcTargetName + path + u":" + mapTo : aTargetParent + u":" + mapTo;
    TzvServerTableCursor* source = nullptr;
    TzvServerTableCursor* target = nullptr;
    TzvResult r = srcSourceDatabase->sdOpenTableCursor(source, sourceName, srcPassword, TzvOpenMode::omReadOnly,
                                                       TzvShareMode::smExclusive, srcSourceDatabase->Timeout(), true);
    if (r == 0)
      r = srcTargetDatabase->sdOpenTableCursor(target, targetName, srcPassword, TzvOpenMode::omReadWrite,
                                               TzvShareMode::smExclusive, srcTargetDatabase->Timeout(), true);
    // No node owns the source cursor yet, so it has to be freed here when the target could not be
    // opened.
    if (r != 0) {
      if (source != nullptr) source->Free();
      TzvString message;
      TzvResult code = 0;
      GetLastConvertedException(code, message);
      // The stored message is used only if its code matches r; otherwise it could belong to an
      // earlier, unrelated error.
      throw EzvBaseException(r, code == r && !message.empty() ? message : zvGetErrorString(r));
    }
    srcNodes.push_back(std::make_unique<TzvServerRestructureNode>(this, child->RecordMapper(), target, source));
    AddNodes(child, path, targetName);
  }
}

// The order matters: cursors go first so that the copy can be deleted, the deletion needs the
// target database, and the swap record goes after the files it names. A copy in another database
// is left alone.
TzvServerRestructureContainer::~TzvServerRestructureContainer() {
  FreeNodes();
  if (!srcTargetLeft && srcSourceDatabase != nullptr && srcSourceDatabase == srcTargetDatabase) DeleteTarget();
  if (srcRecorded) zvSwapRecordRemove(srcFolderPath, srcRecord.Work);
  FreeDatabases();
  if (srcMapperDesc != nullptr) srcMapperDesc->Free();
  zvsrWipeTaskSecret(srcPassword);
}

uint32_t TzvServerRestructureContainer::GetRecordCount() const {
  // Summed in 64 bits and capped: two tables of 3,000,000,000 records each are reported as
  // 4,294,967,295.
  uint64_t total = 0;
  for (const auto& node : srcNodes) total += node->RecordCount();
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

TzvAbstractSession* TzvServerRestructureContainer::GetSession() const {
  return srcSourceDatabase != nullptr ? srcSourceDatabase->Session() : nullptr;
}

// Adds the current node's counts to those of the finished nodes. After a first table of 250
// records, a second one at 40 reads reports 290 read and 250 written. Returns true when the owning
// task wants to stop; without an owner the answer is false.
bool TzvServerRestructureContainer::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten,
                                                 TzvResult aErrorCode) {
  zvsrAddTaskTotals(srcBaseRecordsRead, srcBaseRecordsWritten, aRecordsRead, aRecordsWritten,
                    u"The record totals of the task exceed 32 bits", srcCurrentRecordsRead, srcCurrentRecordsWritten);
  if (gzvRestructureSnapshotHook) gzvRestructureSnapshotHook(srcCurrentRecordsRead, srcCurrentRecordsWritten, aErrorCode);
  return srcOwner != nullptr && srcOwner->MakeSnapshot(srcCurrentRecordsRead, srcCurrentRecordsWritten, aErrorCode);
}

// Stores the message for the caller and returns a code that is not 0. aException must hold an
// exception; callers pass the one being handled or one checked with zvBulkExceptionStored.
TzvResult TzvServerRestructureContainer::ConvertException(const std::exception_ptr& aException) {
  try {
    std::rethrow_exception(aException);
  } catch (const EzvBaseException& e) {
    // An exception carrying code 0 would read as success, so it is given the general code.
    const TzvResult code = e.ErrorCode() != 0 ? e.ErrorCode() : zvrcUnexpectedException;
    SetLastConvertedException(code, e.Message());
    return code;
  } catch (const Exception& e) {
    SetLastConvertedException(zvrcUnexpectedException, TzvString(e.ClassName()) + u": " + e.Message());
    return zvrcUnexpectedException;
  } catch (const std::exception& e) {
    SetLastConvertedException(zvrcUnexpectedException, zvUtf8ToString(e.what()));
    return zvrcUnexpectedException;
  } catch (...) {
    return zvrcUnexpectedException;
  }
}

// Copies the streams of the root table as far as possible. A failure does not reach Execute,
// neither for the list nor for a single stream.
void TzvServerRestructureContainer::CopyStreams() {
  TzvServerTableCursor* source = srcNodes.front()->SourceCursor();
  TzvServerTableCursor* target = srcNodes.front()->TargetCursor();
  TzvStringList streams;
  if (source->sbcTableStreamGetList(streams, true) != 0) return;
  for (int32_t i = 0; i < streams.Count(); ++i) {
    const TzvString name = streams.Strings(i);
    // Not taken from the source, so the target keeps its own. Execute writes "$TableName" itself
    // when the copy is to replace the source.
    if (zvSameTextAscii(name, u"DICT") || zvSameTextAscii(name, u"$TableName")) continue;
    try {
      TzvMemoryStream stream;
      if (source->sbcTableStreamRead(name, &stream, true) != 0) continue;
      // Back to the start, so that the write takes the stream from its first byte.
      stream.SetPosition(0);
      (void)target->sbcTableStreamWrite(name, &stream, true);
    } catch (...) {
      // A stream that cannot be copied is left out.
    }
  }
}

void TzvServerRestructureContainer::FreeNodes() noexcept {
  while (!srcNodes.empty()) srcNodes.pop_back();
}

// Both pointers can name one database, so they are handed over together rather than freed one by
// one.
void TzvServerRestructureContainer::FreeDatabases() noexcept {
  zvsrFreeTaskDatabases(srcSourceDatabase, srcTargetDatabase);
}

// Needs the nodes freed and the target database still there. The flag is set even when the
// deletion fails, so the destructor does not try again.
void TzvServerRestructureContainer::DeleteTarget() noexcept {
  try {
    TzvServerFolder* folder = srcTargetDatabase->Folder();
    TzvUnicodeStrings passwords;
    if (!srcPassword.empty()) passwords.push_back(srcPassword);
    (void)folder->sfTableDelete(srcTargetName, passwords, false);
  } catch (...) {
  }
  srcTargetLeft = true;
}

// Runs the copy and then the swap, and returns a code instead of raising. The first error is kept;
// later ones do not replace it. The databases are released on the way, so a container serves for
// one run.
TzvResult TzvServerRestructureContainer::Execute() {
  TzvResult result = 0;
  const bool sameDatabase = srcSourceDatabase == srcTargetDatabase;
  try {
    TzvServerRootTable* targetRoot = srcNodes.front()->TargetCursor()->Table()->Root();
    TzvServerFolder* folder = srcSourceDatabase->Folder();
    // A table on disk that is swapped in later: the work table is recorded before anything is copied, so that a
    // crash during the copy deletes it at the next open.
    if (sameDatabase && !folder->InMemOnly() && targetRoot->TableScope() == TzvTableScope::tsPersistent) {
      TzvServerRootTable* sourceRoot = srcNodes.front()->SourceCursor()->Table()->Root();
      srcFolderPath = zvStringToUtf8(folder->Path());
      // File names are appended to this path without a separator: "/db" becomes "/db/".
      if (srcFolderPath.empty() || srcFolderPath.back() != '/') srcFolderPath += '/';
      srcRecord.State = TzvSwapState::ssCopying;
      srcRecord.SourceFiles = RestructureExistingFiles(folder->sfTableFiles(srcSourceName, sourceRoot->Dictionary()));
      // Holds the files present now. SwapOnDisk builds the list again, because the copy may have
      // added files by then.
      srcRecord.WorkFiles = RestructureExistingFiles(folder->sfTableFiles(srcTargetName, targetRoot->Dictionary()));
      srcRecord.Source = RestructureNameOfMain(srcRecord.SourceFiles, srcSourceName);
      srcRecord.Work = RestructureNameOfMain(srcRecord.WorkFiles, srcTargetName);
      zvSwapRecordWrite(srcFolderPath, srcRecord);
      srcRecorded = true;
    }
    CopyStreams();
    if (sameDatabase) {
      // The copy carries the name it will have; the swap renames files only.
      TzvMemoryStream stream;
      {
        TzvWriter writer(stream);
        writer.WriteString(srcSourceName);
        // The writer buffers, so its text must reach the stream before the stream is rewound and
        // stored.
        writer.FlushBuffer();
      }
      stream.SetPosition(0);
      zvCheck(srcNodes.front()->TargetCursor()->sbcTableStreamWrite(u"$TableName", &stream, true));
    }
    srcBaseRecordsRead = srcBaseRecordsWritten = 0;
    for (const auto& node : srcNodes) {
      node->Execute();
      // The finished node's totals become the base for the next one, whose own counters start at
      // 0.
      srcBaseRecordsRead = srcCurrentRecordsRead;
      srcBaseRecordsWritten = srcCurrentRecordsWritten;
    }
  } catch (...) {
    result = ConvertException(std::current_exception());
  }
  // Runs after a failed copy too: Swap receives the error and deletes the copy.
  try {
    if (sameDatabase) {
      result = Swap(result);
    } else {
      // Backup: the copy stays where it is, whole or as far as it came.
      TzvServerFolder* target = srcTargetDatabase->Folder();
      // The cursors go first, so that the copy's tables are no longer in use when the folder
      // closes its inactive ones.
      FreeNodes();
      srcTargetLeft = true;
      if (target != nullptr) (void)target->sfCloseInactiveTables();
    }
  } catch (...) {
    if (result == 0) result = ConvertException(std::current_exception());
  }
  FreeDatabases();
  try {
    // The base already holds the finished tables, so zeros report the totals, with the final code.
    // It is too late to abort, so the answer is ignored.
    MakeSnapshot(0, 0, result);
  } catch (...) {
    if (result == 0) result = ConvertException(std::current_exception());
  }
  return result;
}

// Decides what becomes of the copy, holding the folder's tables padlock from before the cursors
// are freed until the swap is over. After an error it deletes the copy and returns that error
// unchanged.
TzvResult TzvServerRestructureContainer::Swap(TzvResult aResult) {
  TzvServerFolder* folder = srcSourceDatabase->Folder();
  const TzvPadlockGuard tables(folder->sfTablesPadlock);
  // Read before FreeNodes, which takes the cursor away.
  const bool persistent =
      srcNodes.front()->TargetCursor()->Table()->Root()->TableScope() == TzvTableScope::tsPersistent;
  FreeNodes();
  if (aResult != 0) {
    DeleteTarget();
    if (srcRecorded && zvSwapRecordRemove(srcFolderPath, srcRecord.Work)) srcRecorded = false;
    return aResult;
  }
  TzvResult result = folder->InMemOnly() || !persistent || !srcRecorded ? SwapInMemory() : SwapOnDisk();
  // Raised even when the swap failed, since tables may have been renamed or closed by then.
  folder->sfStructureGeneration.fetch_add(1);
  return result;
}

// Swaps through the folder's own rename: "Road" goes to a unique name built from "$Road_Backup",
// the copy becomes "Road", and the backup is deleted. A failure before the last step renames the
// backup back and deletes the copy.
TzvResult TzvServerRestructureContainer::SwapInMemory() {
  TzvServerFolder* folder = srcSourceDatabase->Folder();
  TzvUnicodeStrings passwords;
  if (!srcPassword.empty()) passwords.push_back(srcPassword);
  TzvString backup;
  TzvResult r = folder->sfTableMakeUniqueName(u"$" + srcSourceName + u"_Backup", backup);
  if (r == 0) r = folder->sfTableRename(srcSourceName, backup, passwords, false);
  if (r != 0) {
    DeleteTarget();
    return r;
  }
  try {
    if (gzvRestructureSwapHook) gzvRestructureSwapHook(1);
    r = folder->sfTableRename(srcTargetName, srcSourceName, passwords, false);
    if (r == 0 && gzvRestructureSwapHook) gzvRestructureSwapHook(2);
  } catch (...) {
    r = ConvertException(std::current_exception());
    // If the exception came after the rename, the copy already sits under the source's name. It
    // has to give that name up before the backup can return to it.
    if (folder->sfTableExists(srcSourceName) == 0) (void)folder->sfTableRename(srcSourceName, srcTargetName, passwords, false);
  }
  if (r != 0) {
    (void)folder->sfTableRename(backup, srcSourceName, passwords, false);
    DeleteTarget();
    return r;
  }
  srcTargetLeft = true;
  try {
    if (gzvRestructureSwapHook) gzvRestructureSwapHook(3);
    (void)folder->sfTableDelete(backup, passwords, false);
  } catch (...) {
    // The copy is in; a backup left over does not change the result.
  }
  return 0;
}

// Swaps by renaming files, with a swap record on disk describing the work. The record is written
// before the first rename and removed after the last deletion, so an interrupted swap can be
// completed or undone from it.
TzvResult TzvServerRestructureContainer::SwapOnDisk() {
  TzvServerFolder* folder = srcSourceDatabase->Folder();
  // Both tables leave the folder's list of open tables: from here on only their files are moved.
  for (const TzvString& name : {srcSourceName, srcTargetName})
    if (TzvServerRootTable* open = folder->sfFindTable(name); open != nullptr && !folder->sfTryCloseTable(open, true, true)) {
      // One of the tables is still in use. No file has been moved yet, so the source stays as it
      // was.
      DeleteTarget();
      return zvSetMessage(zvrcTableOpen, zvGetErrorString(zvrcTableOpen));
    }
  TzvString backup;
  TzvResult r = folder->sfTableMakeUniqueName(u"$" + srcSourceName + u"_Backup", backup);
  if (r != 0) {
    DeleteTarget();
    zvSwapRecordRemove(srcFolderPath, srcRecord.Work);
    srcRecorded = false;
    return r;
  }
  // Changed in a copy: srcRecord takes the new state over only after the file has been written.
  TzvSwapRecord record = srcRecord;
  record.State = TzvSwapState::ssSwapping;
  record.Backup = backup;
  try {
    // The copy is durable before anything is renamed.
    record.WorkFiles = RestructureExistingFiles(folder->sfTableFiles(srcTargetName, nullptr));
    {
      TzvServerDataDict dictionary;
      TzvUnicodeStrings passwords;
      if (!srcPassword.empty()) passwords.push_back(srcPassword);
      // With both tables closed, the dictionary is fetched through the folder. If that fails, the
      // list made without a dictionary stands.
      if (folder->sfTableGetDictionary(srcTargetName, passwords, false, &dictionary) == 0)
        record.WorkFiles = RestructureExistingFiles(folder->sfTableFiles(srcTargetName, &dictionary));
    }
    zvSwapSyncFiles(srcFolderPath, record.WorkFiles);
    // Written before any rename: from here on the record names the source, work and backup files
    // the swap may have to put back.
    zvSwapRecordWrite(srcFolderPath, record);
    srcRecord = record;
  } catch (...) {
    r = ConvertException(std::current_exception());
    DeleteTarget();
    if (zvSwapRecordRemove(srcFolderPath, srcRecord.Work)) srcRecorded = false;
    return r;
  }
  // Both lists run parallel to the file lists they come from; the loops below pair them by index.
  const std::vector<TzvString> backupFiles = record.BackupFiles();
  const std::vector<TzvString> finalFiles = TzvSwapRecord::Renamed(record.WorkFiles, record.Work, record.Source);
  // Raises on failure, so that a failed rename, hook or sync ends in the one handler that undoes
  // the swap.
  auto move = [&](const TzvString& aFrom, const TzvString& aTo) {
    int error = 0;
    if (!zvplFileRename(srcFolderPath + zvStringToUtf8(aFrom), srcFolderPath + zvStringToUtf8(aTo), false, error))
      throw EzvServerException(zvrcFileRenameError, u"The swap could not rename \"%s\" to \"%s\": %s",
                               {aFrom, aTo, zvUtf8ToString(zvplErrorText(error))});
  };
  try {
    // The source's files must leave first, because the copy's files take their names.
    for (size_t i = 0; i < record.SourceFiles.size(); ++i) move(record.SourceFiles[i], backupFiles[i]);
    if (gzvRestructureSwapHook) gzvRestructureSwapHook(1);
    for (size_t j = 0; j < record.WorkFiles.size(); ++j) move(record.WorkFiles[j], finalFiles[j]);
    if (gzvRestructureSwapHook) gzvRestructureSwapHook(2);
    int error = 0;
    // The renames must be durable before the backup is deleted; otherwise a power cut could keep
    // the deletions and lose the renames.
    if (!zvplFolderSync(srcFolderPath, error))
      throw EzvServerException(zvrcWriteFailure, u"The swap could not sync the folder: %s",
                               {zvUtf8ToString(zvplErrorText(error))});
  } catch (...) {
    r = ConvertException(std::current_exception());
    // Back to the source: what the recovery at the next open would do.
    try {
      zvSwapRecordApply(srcFolderPath, record, zvSwapRecordFileName(record.Work), true);
      if (zvSwapRecordRemove(srcFolderPath, record.Work)) srcRecorded = false;
    } catch (...) {
      // The record stays: the next open of the folder finishes the undo.
    }
    // The undo has dealt with the copy's files, so the destructor must not delete the target table
    // as well.
    srcTargetLeft = true;
    return r;
  }
  // The copy is now the table. Errors from here on no longer change the result.
  srcTargetLeft = true;
  try {
    if (gzvRestructureSwapHook) gzvRestructureSwapHook(3);
    for (const TzvString& f : backupFiles) {
      int error = 0;
      // A backup file that is already gone counts as deleted.
      if (!zvplFileUnlink(srcFolderPath + zvStringToUtf8(f), false, error) && error != ENOENT)
        throw EzvServerException(zvrcFileDeleteError, u"The swap could not delete \"%s\"", {f});
    }
    // The deletions are durable before the record goes, so that a power cut never leaves a backup no record names.
    int error = 0;
    if (!zvplFolderSync(srcFolderPath, error))
      throw EzvServerException(zvrcWriteFailure, u"The swap could not sync the folder: %s",
                               {zvUtf8ToString(zvplErrorText(error))});
    if (zvSwapRecordRemove(srcFolderPath, record.Work)) srcRecorded = false;
  } catch (...) {
    // The new table is in place; the record stays and the next open of the folder deletes what is left of the
    // backup.
  }
  if (srcRecorded) srcRecorded = false; // never undone by this object from here on
  return 0;
}

// ---- task ----------------------------------------------------------------------------------------------------------

TzvServerRestructureTaskInfo::TzvServerRestructureTaskInfo(TzvServerRestructureContainer* aContainer)
    : TzvServerTaskInfo(aContainer->GetSession(), aContainer->GetRecordCount(), 0), rtiContainer(aContainer) {
  // Progress reports reach the task from here on; the base has already received the record count
  // of the nodes as its total.
  aContainer->srcOwner = this;
}

TzvServerRestructureTaskInfo::~TzvServerRestructureTaskInfo() {
  // The base waits for the thread in PrepareDestroy; the container goes before the session's objects do.
  rtiContainer.reset();
}

// The container's code travels through its last MakeSnapshot, so its return value is not used
// here.
TzvResult TzvServerRestructureTaskInfo::Execute() {
  zvsrExecuteTaskBody(*this, [this] { rtiContainer->Execute(); });
  return 0;
}

TzvServerTaskInfo* zvMakeRestructureTask(TzvServerTableCursor* aSource, TzvBaseTableMapperDescriptor* aMapping,
                                         TzvServerTableCursor* aTarget) {
  auto container = std::make_unique<TzvServerRestructureContainer>(aSource, aMapping, aTarget);
  // If the task's base constructor raises, the local pointer still owns the container and frees it
  // along with its cursors. It lets go only once the task exists.
  auto* task = new TzvServerRestructureTaskInfo(container.get());
  container.release();
  return task;
}
