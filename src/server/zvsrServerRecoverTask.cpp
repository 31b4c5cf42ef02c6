/*
 * Saves what can still be read of a table into two new tables, a target and a failed one, by
 * walking the source's files block by block instead of through its indexes or record order. The
 * maker builds a container holding one node of three cursors for the root table and one for each
 * nested table, and a task that owns the container. For every block the container reads the owner
 * id from the header, finds the node with that id, and the node has the source's record engine
 * pass the records found to the source cursor. One cookie travels through all these calls with the
 * cursors, the transaction nesting and the first error. Progress and cancel requests go through
 * the container's snapshots to the task.
 */
#include "zvsrServerRecoverTask.h"

#include "zvllException.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsrBufferManager.h"
#include "zvsrMaintenanceTaskParts.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerFolder.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"

ZV_DEFINE_CLASSINFO(TzvServerRecoverTaskInfo, TzvClassInfo,
                    (u"TzvServerRecoverTaskInfo", &TzvServerTaskInfo::zvClassInfo));

// Both hooks are optional. The snapshot hook sees the totals of the whole task and cannot stop it;
// the block hook stops the walk by answering true, which ends as "Recovery failed." unless it puts
// a code in the cookie.
std::function<void(uint32_t aRead, uint32_t aWritten, TzvResult aCode)> gzvRecoverSnapshotHook;
std::function<bool(TzvServerRecoverCookie& aCookie)> gzvRecoverBlockHook;

namespace {

// 86400000 ms / 1000 / 3600 = 24 hours for the block walk and commit.
constexpr uint32_t kRecoverDeadlineMs = 86400000;

bool RecoverIsBlob(TzvFieldType aType) noexcept {
  return aType == TzvFieldType::zvtBlob || aType == TzvFieldType::zvtBlobMemo ||
         aType == TzvFieldType::zvtBlobGraphic || aType == TzvFieldType::zvtBlobWideMemo;
}

// The map-to rule of the copying tasks: an empty name counts as "."; one beginning with "." follows the source's path.
TzvString RecoverChildName(const TzvString& aRootName, const TzvString& aPath, const TzvString& aParent,
                           const TzvString& aMapTo) {
  // With root "Out", path ":Lines" and an empty map-to, the name is "Out:Lines:."; with parent
  // "Out:Lines:." and map-to "Sub" it is "Out:Lines:.:Sub".
  const TzvString mapTo = aMapTo.empty() ? TzvString(u".") : aMapTo;
  return mapTo.front() == u'.' ? aRootName + aPath + u":" + mapTo : aParent + u":" + mapTo;
}

} // namespace

// ---- node ----------------------------------------------------------------------------------------------------------

TzvServerRecoverNode::TzvServerRecoverNode(TzvServerRecoverContainer* aOwner, TzvServerTableCursor* aFailedCursor,
                                           TzvServerTableCursor* aTargetCursor, TzvServerTableCursor* aSourceCursor)
    : srnOwner(aOwner), srnSourceCursor(aSourceCursor), srnTargetCursor(aTargetCursor), srnFailedCursor(aFailedCursor) {
  TzvServerBaseTable* source = srnSourceCursor->Table();
  // A source without a record engine gets -1, which keeps the node out of the container's id map,
  // so no block is ever handed to it.
  srnID = source->RecordEngine() != nullptr ? source->RecordEngine()->GetRecoverID() : -1;
  if (TzvBaseRecordDescriptor* records = source->TableDescriptor()->RecordDescriptor(); records != nullptr)
    srnFileNumber = records->FileNumber();
  TzvFieldsDescriptor* fields = source->FieldsDescriptor();
  for (int32_t i = 0; i < fields->FieldCount(); ++i)
    if (RecoverIsBlob(fields->FieldDescriptor(i)->GetFieldType())) srnBlobFields.push_back(i);
  // The copies pass no extender, as the other copying tasks' do.
  srnTargetCursor->stcSetCopyTarget(true);
  srnFailedCursor->stcSetCopyTarget(true);
  // The counter reaches both new tables before any record.
  const uint32_t autoInc = srnSourceCursor->sbcAutoIncGet();
  for (TzvServerTableCursor* c : {srnTargetCursor, srnFailedCursor}) {
    const TzvResult r = c->sbcAutoIncSet(autoInc);
    // A table that does not support the counter is accepted; another error fails the node. The
    // destructor does not run after a throw from here, so the cursors still belong to the caller,
    // who has to free them.
    if (r != 0 && r != zvrcCapabilityNotSupported) {
      Release();
      throw EzvBaseException(r);
    }
  }
}

TzvServerRecoverNode::~TzvServerRecoverNode() {
  zvsrFreeTaskCursors({&srnSourceCursor, &srnTargetCursor, &srnFailedCursor});
}

// Gives the cursors up without freeing them, for the case where whoever passed them in keeps them.
void TzvServerRecoverNode::Release() noexcept {
  srnSourceCursor = srnTargetCursor = srnFailedCursor = nullptr;
}

// Points the shared cookie at this node's tables before each block, because blocks of different
// tables can follow one another in a file. True ends the whole walk, not just this block.
bool TzvServerRecoverNode::IterateBlock(TzvServerRecoverCookie& aCookie, TzvBlockNumber aBlockNumber,
                                        PzvBlock aBlock) {
  aCookie.Target = srnTargetCursor;
  aCookie.Failed = srnFailedCursor;
  aCookie.BlobFields = srnBlobFields;
  aCookie.BlockNumber = aBlockNumber;
  aCookie.Record = nullptr;
  TzvServerTableCursor* source = srnSourceCursor;
  try {
    const TzvRecordIteratorResult r = source->Table()->RecordEngine()->RecoverIterate(
        aBlock, aBlockNumber, &aCookie.Record,
        [source](void* aC, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
          return source->stcRecoverRecord(aC, aRefNr, aRecord);
        },
        &aCookie);
    // An error left in the cookie by the record callback stops the walk even when the engine
    // itself would go on. A stop by the engine alone leaves the result 0, and Execute then
    // supplies a code.
    return aCookie.Result != 0 || r == TzvRecordIteratorResult::rirStop;
  } catch (...) {
    aCookie.Result = source->asoConvertException(std::current_exception());
    // A conversion that answers 0 would make the stop look like a success, so it gets a code here.
    if (aCookie.Result == 0) aCookie.Result = zvrcRecoveryFailed;
    return true;
  }
}

// ---- container -----------------------------------------------------------------------------------------------------

TzvServerRecoverContainer::TzvServerRecoverContainer(TzvServerTableCursor* aSourceCursor,
                                                     TzvServerTableCursor* aFailedCursor,
                                                     TzvServerTableCursor* aTargetCursor) {
  if (aSourceCursor == nullptr || aFailedCursor == nullptr || aTargetCursor == nullptr)
    throw EzvBaseException(zvrcInvalidParameter);
  // Nested tables of both outputs are opened through the one target database, and a single
  // transaction is started for the run.
  if (aFailedCursor->Database() != aTargetCursor->Database()) throw EzvBaseException(zvrcInvalidParameter);
  try {
    // The root's node must stay first: Execute takes its cursors from the front, and the cleanup
    // below releases only the front node.
    srcNodes.push_back(std::make_unique<TzvServerRecoverNode>(this, aFailedCursor, aTargetCursor, aSourceCursor));
    TzvServerRootTable* sourceRoot = aSourceCursor->Table()->Root();
    srcSourceDatabase = static_cast<TzvServerDatabase*>(aSourceCursor->Database());
    srcTargetDatabase = static_cast<TzvServerDatabase*>(aTargetCursor->Database());
    // The source's password opens the nested tables of all three roots. It is kept until the
    // container goes and is then wiped.
    srcPassword = sourceRoot->ExtractPassword();
    srcSourceName = sourceRoot->srtName();
    srcTargetName = aTargetCursor->Table()->Root()->srtName();
    srcFailedName = aFailedCursor->Table()->Root()->srtName();
    // The nested tables: a mapping by name serves only to walk them.
    TzvTableMapperDescriptor walk;
    walk.MapAllTablesAndFieldsByName(sourceRoot->TableDescriptor(), aTargetCursor->Table()->Root()->TableDescriptor(),
                                     TzvDataLossAction::dlaFail);
    AddNodes(&walk, TzvString(), srcTargetName, srcFailedName);
    // Which node owns the blocks of a file and an owner id; ids come from the engines here, never from blocks.
    for (const auto& node : srcNodes) {
      // Nodes without a usable id or file number get no slot. A node with file 1 and id 3 grows
      // the map to two files and the second list to four ids, leaving the other slots nil.
      if (node->ID() < 0 || node->FileNumber() < 0 || node->FileNumber() >= sourceRoot->FileCount()) continue;
      const auto file = static_cast<size_t>(node->FileNumber());
      if (srcIDMap.size() <= file) srcIDMap.resize(file + 1);
      if (srcIDMap[file].size() <= static_cast<size_t>(node->ID())) srcIDMap[file].resize(size_t(node->ID()) + 1);
      srcIDMap[file][static_cast<size_t>(node->ID())] = node.get();
    }
    // Runs parallel to the id map. A file in which no node owns blocks stays nil and is neither
    // counted nor walked.
    srcFiles.assign(srcIDMap.size(), nullptr);
    for (size_t i = 0; i < srcIDMap.size(); ++i)
      for (TzvServerRecoverNode* n : srcIDMap[i])
        if (n != nullptr) srcFiles[i] = sourceRoot->File(int32_t(i));
    for (TzvServerTableCursor* c : {aTargetCursor, aFailedCursor}) {
      TzvServerRootTable* root = c->Table()->Root();
      // Only outputs whose main file is neither temporary nor in memory are switched to
      // write-through, and then all their files are.
      if (TzvBaseFile* main = root->MainFile();
          main != nullptr && !main->IsTemporary() && !main->fiAttributes.Contains(TzvFileAttribute::zvfaMemTable))
        for (int32_t i = 0; i < root->FileCount(); ++i)
          root->File(i)->fiAttributes.Include(TzvFileAttribute::zvfaTransWriteThrough);
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the cleanup is done by hand. The
    // root's cursors are released first because the caller still owns them; the nested nodes own
    // theirs and free them in the clear.
    if (!srcNodes.empty()) srcNodes.front()->Release();
    srcNodes.clear();
    srcSourceDatabase = srcTargetDatabase = nullptr;
    zvsrWipeTaskSecret(srcPassword);
    throw;
  }
}

// Walks the nested tables depth first. The path is that of the source, such as ":Lines:Notes",
// while the two parent names are the full names already worked out for the outputs, which may
// differ from it.
void TzvServerRecoverContainer::AddNodes(TzvBaseTableMapperDescriptor* aParent, const TzvString& aParentPath,
                                         const TzvString& aTargetParent, const TzvString& aFailedParent) {
  for (int32_t i = 0; i < aParent->TableCount(); ++i) {
    TzvBaseTableMapperDescriptor* child = aParent->TableDescriptor(i);
    const TzvString path = aParentPath + u":" + child->Name();
    const TzvString target = RecoverChildName(srcTargetName, path, aTargetParent, child->MapTo());
    const TzvString failed = RecoverChildName(srcFailedName, path, aFailedParent, child->MapTo());
    TzvServerTableCursor* cursors[3] = {nullptr, nullptr, nullptr};
    // Each open is tried only when the one before succeeded, so the code thrown is that of the
    // first failure, after the cursors already open are freed.
    TzvResult r = srcSourceDatabase->sdOpenTableCursor(cursors[0], srcSourceName + path, srcPassword,
                                                       TzvOpenMode::omReadOnly, TzvShareMode::smExclusive,
                                                       srcSourceDatabase->Timeout(), true);
    if (r == 0)
      r = srcTargetDatabase->sdOpenTableCursor(cursors[1], target, srcPassword, TzvOpenMode::omReadWrite,
                                               TzvShareMode::smExclusive, srcTargetDatabase->Timeout(), true);
    if (r == 0)
      r = srcTargetDatabase->sdOpenTableCursor(cursors[2], failed, srcPassword, TzvOpenMode::omReadWrite,
                                               TzvShareMode::smExclusive, srcTargetDatabase->Timeout(), true);
    if (r == 0) {
      try {
        srcNodes.push_back(std::make_unique<TzvServerRecoverNode>(this, cursors[2], cursors[1], cursors[0]));
      } catch (...) {
        for (TzvServerTableCursor* c : cursors)
          if (c != nullptr) c->Free();
        throw;
      }
    } else {
      for (TzvServerTableCursor* c : cursors)
        if (c != nullptr) c->Free();
      throw EzvBaseException(r);
    }
    AddNodes(child, path, target, failed);
  }
}

TzvServerRecoverContainer::~TzvServerRecoverContainer() {
  // The folder is fetched while the database still exists. The nodes go first, since their cursors
  // keep the tables in use; only then can the folder close the new tables, and the databases are
  // freed last.
  TzvServerFolder* folder = srcTargetDatabase != nullptr ? srcTargetDatabase->Folder() : nullptr;
  srcNodes.clear();
  if (folder != nullptr) {
    try {
      (void)folder->sfCloseInactiveTables();
    } catch (...) {
    }
  }
  zvsrFreeTaskDatabases(srcSourceDatabase, srcTargetDatabase);
  zvsrWipeTaskSecret(srcPassword);
}

uint32_t TzvServerRecoverContainer::GetTotalBlockCount() const {
  uint64_t total = 0;
  // Summed in 64 bits and capped: two files of 3000000000 blocks each give 4294967295 instead of a
  // wrapped 1705032704.
  for (TzvBaseFile* f : srcFiles)
    if (f != nullptr) total += f->PhysicalBlockCount();
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

TzvAbstractSession* TzvServerRecoverContainer::GetSession() const {
  return srcSourceDatabase != nullptr ? srcSourceDatabase->Session() : nullptr;
}

TzvServerRecoverNode* TzvServerRecoverContainer::NodeFor(int32_t aFile, int32_t aID) const noexcept {
  // The id comes from a block that may be damaged, so it can have any value; one outside the map
  // gives nil and the block is passed over.
  if (aFile < 0 || aID < 0 || static_cast<size_t>(aFile) >= srcIDMap.size()) return nullptr;
  const std::vector<TzvServerRecoverNode*>& ids = srcIDMap[static_cast<size_t>(aFile)];
  return static_cast<size_t>(aID) < ids.size() ? ids[static_cast<size_t>(aID)] : nullptr;
}

// The arguments count within the current file and the base holds the files before it: with a base
// of 40, the tenth block of the next file reports 50. True means that the task wants to stop.
bool TzvServerRecoverContainer::MakeSnapshot(uint32_t aBlocksRead, uint32_t aBlocksWritten, TzvResult aErrorCode) {
  zvsrAddTaskTotals(srcBaseBlocksRead, srcBaseBlocksWritten, aBlocksRead, aBlocksWritten,
                    u"The block totals of the task exceed 32 bits", srcCurrentBlocksRead, srcCurrentBlocksWritten);
  if (gzvRecoverSnapshotHook) gzvRecoverSnapshotHook(srcCurrentBlocksRead, srcCurrentBlocksWritten, aErrorCode);
  return srcOwner != nullptr && srcOwner->MakeSnapshot(srcCurrentBlocksRead, srcCurrentBlocksWritten, aErrorCode);
}

TzvResult TzvServerRecoverContainer::ConvertException(const std::exception_ptr& aException) {
  try {
    std::rethrow_exception(aException);
  } catch (const EzvBaseException& e) {
    // An exception carrying code 0 is given a real one, so that a failure is not taken for
    // success.
    const TzvResult code = e.ErrorCode() != 0 ? e.ErrorCode() : zvrcUnexpectedException;
    SetLastConvertedException(code, e.Message());
    return code;
  } catch (const std::exception& e) {
    SetLastConvertedException(zvrcUnexpectedException, zvUtf8ToString(e.what()));
    return zvrcUnexpectedException;
  } catch (...) {
    return zvrcUnexpectedException;
  }
}

TzvBlockIteratorResult TzvServerRecoverContainer::Block(TzvServerRecoverCookie& aCookie, TzvBlockNumber aBlockNumber,
                                                        PzvBlock aBlock) {
  // Every block counts as read, but one that arrives as nil does not count as written and is not
  // searched for records.
  ++srcBlocksRead;
  bool stop = false;
  if (aBlock != nullptr) {
    ++srcBlocksWritten;
    TzvBaseFile* file = srcFiles[static_cast<size_t>(aCookie.FileIndex)];
    const int32_t id = file->fiHeaderAccessFactory != nullptr ? file->fiHeaderAccessFactory->GetID(aBlock) : -1;
    if (TzvServerRecoverNode* node = NodeFor(aCookie.FileIndex, id); node != nullptr)
      stop = node->IterateBlock(aCookie, aBlockNumber, aBlock);
  }
  if (!stop && gzvRecoverBlockHook && gzvRecoverBlockHook(aCookie)) stop = true;
  // The snapshot is taken even when the block has already stopped the walk, and a cancel then
  // replaces the block's own error.
  if (MakeSnapshot(srcBlocksRead, srcBlocksWritten, 0)) {
    aCookie.Result = zvrcUpdateAborted;
    SetLastConvertedException(zvrcUpdateAborted, zvGetErrorString(zvrcUpdateAborted));
    stop = true;
  }
  return stop ? TzvBlockIteratorResult::birStop : TzvBlockIteratorResult::birContinue;
}

TzvResult TzvServerRecoverContainer::Execute() {
  TzvServerTableCursor* rootSource = srcNodes.front()->SourceCursor();
  TzvServerTableCursor* rootTarget = srcNodes.front()->TargetCursor();
  // The root's named streams, every failure ignored.
  try {
    TzvStringList streams;
    if (rootSource->sbcTableStreamGetList(streams, true) == 0)
      for (int32_t i = 0; i < streams.Count(); ++i) {
        const TzvString name = streams.Strings(i);
        // These two would overwrite the target's own streams of the same names.
        if (zvSameTextAscii(name, u"DICT") || zvSameTextAscii(name, u"$TableName")) continue;
        // The inner handler lets the remaining streams be copied after one of them fails.
        try {
          TzvMemoryStream stream;
          if (rootSource->sbcTableStreamRead(name, &stream, true) != 0) continue;
          // Rewound so that the write starts at the first byte and not where the read ended.
          stream.SetPosition(0);
          (void)rootTarget->sbcTableStreamWrite(name, &stream, true);
        } catch (...) {
        }
      }
  } catch (...) {
  }
  zvSetTimeout(kRecoverDeadlineMs, true);
  TzvServerRecoverCookie cookie;
  cookie.Nesting = 0;
  // The transaction starts on the root target's context. The cookie takes its nesting level to the
  // record callback, so the level is checked again after the walk.
  IzvServerCursorTransContext* context = rootTarget->TransContextLink();
  TzvResult result = context->sctTransactionStartEx(false, false, false, false,
                                                    rootTarget->IsResultSet || rootTarget->IsUnnamed);
  if (result == 0) {
    cookie.Nesting = 1;
    srcBaseBlocksRead = srcBaseBlocksWritten = 0;
    try {
      for (size_t i = 0; i < srcFiles.size(); ++i) {
        if (srcFiles[i] == nullptr) continue;
        srcBlocksRead = srcBlocksWritten = 0;
        cookie.FileIndex = static_cast<int32_t>(i);
        const TzvBlockIteratorResult r =
            srcFiles[i]->IterateBlocks(&cookie, [this](void* aCookie, TzvBlockNumber aNumber, PzvBlock aBlock) {
              return Block(*static_cast<TzvServerRecoverCookie*>(aCookie), aNumber, aBlock);
            });
        // Carried over before the stop test, so that the closing snapshot, which passes zero
        // counts, still reports the blocks of the file that stopped.
        srcBaseBlocksRead = srcCurrentBlocksRead;
        srcBaseBlocksWritten = srcCurrentBlocksWritten;
        if (r == TzvBlockIteratorResult::birStop) {
          result = cookie.Result != 0 ? cookie.Result : zvSetMessage(zvrcRecoveryFailed, u"Recovery failed.");
          break;
        }
      }
    } catch (...) {
      result = ConvertException(std::current_exception());
    }
    // What was saved is committed, also after a failure or a cancel.
    if (cookie.Nesting == 1) {
      // A failed commit replaces the earlier result and leaves the nesting at 1, so the rollback
      // below follows.
      const TzvResult committed = context->sctTransactionCommit();
      if (committed != 0)
        result = committed;
      else
        cookie.Nesting = 0;
    }
    if (cookie.Nesting > 0) {
      // Levels still open without an error mean that the work is about to be undone, which must
      // not be reported as success. A nesting of 2 gives two rollbacks.
      if (result == 0) result = zvSetMessage(zvrcExceptionWithoutCode, zvGetErrorString(zvrcExceptionWithoutCode));
      while (cookie.Nesting-- > 0) context->sctTransactionRollback();
    }
  }
  // Reports the final code on every path, also when the transaction did not start. A stop request
  // is ignored here, and an exception becomes the result only when there was no error yet.
  try {
    srcBlocksRead = srcBlocksWritten = 0;
    MakeSnapshot(0, 0, result);
  } catch (...) {
    if (result == 0) result = ConvertException(std::current_exception());
  }
  return result;
}

// ---- task ----------------------------------------------------------------------------------------------------------

TzvServerRecoverTaskInfo::TzvServerRecoverTaskInfo(TzvServerRecoverContainer* aContainer)
    : TzvServerTaskInfo(aContainer->GetSession(), aContainer->GetTotalBlockCount(), 0), rtiContainer(aContainer) {
  // The back pointer lets the container's snapshots reach the task; without it they would never
  // ask for a stop.
  aContainer->srcOwner = this;
}

TzvServerRecoverTaskInfo::~TzvServerRecoverTaskInfo() {
  // Freed here, while the task is still whole, because the container points back to it.
  rtiContainer.reset();
}

TzvResult TzvServerRecoverTaskInfo::Execute() {
  // The container's result is dropped because its last snapshot has already handed it to the task;
  // the 0 returned says nothing about the recovery.
  zvsrExecuteTaskBody(*this, [this] { rtiContainer->Execute(); });
  return 0;
}

TzvServerTaskInfo* zvMakeRecoverTask(TzvServerTableCursor* aSource, TzvServerTableCursor* aFailed,
                                     TzvServerTableCursor* aRecovered) {
  auto container = std::make_unique<TzvServerRecoverContainer>(aSource, aFailed, aRecovered);
  auto* task = new TzvServerRecoverTaskInfo(container.get());
  // Let go only after the task's constructor has returned: if that throws before the task owns the
  // container, the pointer here still frees it.
  container.release();
  return task;
}
