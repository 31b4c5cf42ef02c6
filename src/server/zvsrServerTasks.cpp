/*
 * Does three kinds of long session work as tasks: rebuilding an index in a transaction, counting
 * records under the session lock, and checking a table's files against their checksums. Each
 * Execute answers 0; the outcome travels through the task status, which a TzvTaskRunEnd object
 * fills in on every way out. Progress reports double as the cancellation check, since a
 * MakeSnapshot that answers true stops the work. The rebuild and verify tasks free their cursor
 * and database, while the count only borrows its cursor. The last part puts the rebuild and verify
 * makers and the thread starter into the process-wide registry and takes them out again.
 */
#include "zvsrServerTasks.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdSession.h"
#include "zvsdSimpleLock.h"
#include "zvsrBufferManager.h"
#include "zvsrEncryptionEngineBase.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"

ZV_DEFINE_CLASSINFO(TzvBaseServerRebuildIndexTaskInfo, TzvClassInfo,
                    (u"TzvBaseServerRebuildIndexTaskInfo", &TzvServerTaskInfo::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvServerRebuildIndexTaskInfo, TzvClassInfo,
                    (u"TzvServerRebuildIndexTaskInfo", &TzvBaseServerRebuildIndexTaskInfo::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvServerGetRecCountTaskInfo, TzvClassInfo,
                    (u"TzvServerGetRecCountTaskInfo", &TzvServerTaskInfo::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvServerVerifyChecksumTaskInfo, TzvClassInfo,
                    (u"TzvServerVerifyChecksumTaskInfo", &TzvServerTaskInfo::zvClassInfo));

namespace {

// Runs while the base class is still being constructed, so it may use the cursor only and no
// member of the task. The count is the total against which progress is measured; it stays 0 when
// the engine writes none.
uint32_t RebuildTaskTotal(TzvServerTableCursor* aCursor) {
  uint32_t count = 0;
  aCursor->Table()->RecordEngine()->GetRecordCount(aCursor->ActiveTrans(), count);
  return count;
}

// Adds up the used blocks of the root table's files, skipping empty slots. Execute adds the same
// figure per file to its own count, so two files of 100 and 50 used blocks give a total of 150 and
// a full run ends at 150.
uint32_t VerifyTaskTotal(TzvServerTableCursor* aCursor) {
  TzvServerRootTable* root = aCursor->Table()->Root();
  uint32_t total = 0;
  for (int32_t i = 0; i < root->FileCount(); ++i)
    if (TzvBaseFile* file = root->File(i); file != nullptr) total += file->fiUsedBlocks;
  return total;
}

// Runs at the end of an Execute on every path: the final report, finished, no longer executing.
struct TzvTaskRunEnd {
  TzvServerTaskInfo* Task;
  // References, not copies: the values are read when the destructor runs, so the run may go on
  // changing them. What they refer to must be declared before this object and outlive it.
  const uint32_t& Read;
  const uint32_t& Written;
  const TzvResult& Result;
  ~TzvTaskRunEnd() {
    try {
      // The answer is not needed here: for a cancelled task the call leaves the status as Cancel
      // set it.
      Task->MakeSnapshot(Read, Written, Result);
      Task->MarkFinished();
    } catch (...) {
    }
    // Last, and outside the try, so that it happens even when the report raises. Once the flag is
    // down and no hold remains, a waiting Free goes on and the task may be destroyed.
    Task->SetExecuting(false);
  }
};

} // namespace

// ---- index rebuild -------------------------------------------------------------------------------------------------

TzvBaseServerRebuildIndexTaskInfo::TzvBaseServerRebuildIndexTaskInfo(TzvServerTableCursor* aCursor, int32_t aIndexID)
    : TzvServerTaskInfo(aCursor->Session(), RebuildTaskTotal(aCursor), zvtpNormal),
      riiDatabase(static_cast<TzvServerDatabase*>(aCursor->Database())), riiCursor(aCursor), riiIndexID(aIndexID) {}

TzvResult TzvBaseServerRebuildIndexTaskInfo::Execute() {
  SetExecuting(true);
  SignalStarted();
  riiError = 0;
  riiRecordsRead = 0;
  riiRecordsWritten = 0;
  riiIndexEngine = nullptr;
  // Built after the fields are reset, so an early end cannot report figures of an earlier run.
  const TzvTaskRunEnd end{this, riiRecordsRead, riiRecordsWritten, riiError};
  try {
    riiError = Rebuild();
  } catch (...) {
    riiError = asoConvertException(std::current_exception());
  }
  if (MakeSnapshot(riiRecordsRead, riiRecordsWritten, riiError)) riiError = zvrcUpdateAborted;
  // Still under the executing flag, which drops only when the end object goes out of scope; the
  // task therefore cannot be freed while AfterRun works on its members. An exception here does not
  // change the settled result.
  try {
    AfterRun();
  } catch (...) {
  }
  return 0;
}

// Deletes the index's keys, reads the records in sequential order into a bulk builder and commits.
// Every exit without a successful commit rolls back through the guard, which brings the deleted
// keys back.
TzvResult TzvBaseServerRebuildIndexTaskInfo::Rebuild() {
  IzvServerCursorTransContext* link = riiCursor->TransContextLink();
  // Fail-safe: the commit goes through the journal, so the index and the file's free-block maps change whole or not
  // at all. Result sets and unnamed tables are the engine's own: no security check.
  const bool internal = riiCursor->IsResultSet || riiCursor->IsUnnamed;
  TzvResult result = link->sctTransactionStartEx(true, false, false, false, internal);
  if (result != 0) return result;
  // Arms the rollback guard below. It is set only after a successful start and cleared only after
  // a successful commit, so a failed commit is rolled back too.
  riiTransactionStarted = true;
  struct TRollback {
    TzvBaseServerRebuildIndexTaskInfo* Self;
    IzvServerCursorTransContext* Link;
    ~TRollback() {
      if (!Self->riiTransactionStarted) return;
      Self->riiTransactionStarted = false;
      try {
        Link->sctTransactionRollback();
      } catch (...) {
      }
    }
  } rollback{this, link};
  // The content lock and the builder live inside this block. Both are gone when it is left, on
  // every path, so the commit or rollback runs after they were released.
  try {
    result = riiCursor->sbcBeginContentLock(true, false, true);
    if (result != 0) return result;
    struct TEndContent {
      TzvServerTableCursor* Cursor;
      ~TEndContent() { Cursor->sbcEndContentLock(); }
    } endContent{riiCursor};
    TzvBaseTransaction* trans = riiCursor->ActiveTrans();
    TzvServerBaseTable* table = riiCursor->Table();
    if (table->IndicesEngine() == nullptr) return zvSetMessage(zvrcIndexNotFound, zvGetErrorString(zvrcIndexNotFound));
    riiIndexEngine = table->IndicesEngine()->biseGetIndex(riiIndexID);
    if (riiIndexEngine == nullptr) return zvSetMessage(zvrcIndexNotFound, zvGetErrorString(zvrcIndexNotFound));
    riiIndexEngine->DeleteAllKeys(trans);
    // The sequential order: the cursor's own index path does not walk the index being rebuilt.
    if (const TzvResult r = riiCursor->sbcSwitchToIndex(u"", -1, TzvPosnOnRec::porFalse); r != 0) return r;
    riiCursor->sbcSetToBegin();
    // Declared before the builder, which gets its address, so that it is destroyed after the
    // builder was freed.
    std::exception_ptr holder;
    struct TFreeBuilder {
      TzvBaseBulkBuilder* Builder;
      ~TFreeBuilder() {
        if (Builder != nullptr) Builder->Free();
      }
    } builder{riiIndexEngine->CreateBulkBuilder(trans, &holder)};
    TzvBaseRecordEngine* records = table->RecordEngine();
    std::vector<uint8_t> record(size_t(table->FieldsDescriptor()->RecordLength()) + 16);
    try {
      // Each read continues after the record in from, and a ref of 0 ends the walk. With records 5
      // and 9, the reads from 0, 5 and 9 answer 5, 9 and 0.
      TzvRefNr from = 0;
      for (;;) {
        TzvRefNr ref = 0;
        records->ReadNextRecord(trans, from, ref, record.data());
        if (ref == 0) break;
        ++riiRecordsRead;
        result = builder.Builder->InsertKey(&ref, record.data(), trans);
        // A failure of a background sort arrives through the holder.
        if (result == 0 && zvBulkExceptionStored(&holder)) std::rethrow_exception(holder);
        if (result != 0) break;
        // Reports every tenth record: 25 records give reports at 10 and 20, and the final report
        // brings the 25. Written stays 0 because nothing counts as written before the commit.
        if (riiRecordsRead % 10 == 0 && MakeSnapshot(riiRecordsRead, 0, 0)) {
          result = zvrcUpdateAborted;
          break;
        }
        from = ref;
      }
      if (result == 0) result = builder.Builder->Finalize(trans);
    } catch (...) {
      // A stored failure of the background sort goes before the exception caught here, which may
      // be no more than its consequence.
      if (zvBulkExceptionStored(&holder)) std::rethrow_exception(holder);
      throw;
    }
    // Asked once more because a background failure may be stored after the last InsertKey, up to
    // the end of Finalize.
    if (result == 0 && zvBulkExceptionStored(&holder)) std::rethrow_exception(holder);
    if (result == zvrcEndOfTable) result = 0;
  } catch (...) {
    result = asoConvertException(std::current_exception());
    // An exception that converts to 0 must not pass for success, or the commit below would make a
    // half-built index permanent.
    if (result == 0) result = zvrcUpdateAborted;
  }
  // A cancel that came before the first report still rolls back.
  if (result == 0 && Cancelled()) result = zvrcUpdateAborted;
  if (result == 0) {
    result = link->sctTransactionCommit();
    if (result == 0) {
      riiTransactionStarted = false;
      // Only now do the records count as written; a rebuild that was rolled back reports 0.
      riiRecordsWritten = riiRecordsRead;
    }
  }
  return result;
}

TzvServerRebuildIndexTaskInfo::TzvServerRebuildIndexTaskInfo(TzvServerTableCursor* aCursor, int32_t aIndexID)
    : TzvBaseServerRebuildIndexTaskInfo(aCursor, aIndexID) {}

// Covers a task that never ran. After a run the pointers are nil already and this does nothing.
TzvServerRebuildIndexTaskInfo::~TzvServerRebuildIndexTaskInfo() {
  FreeOwned();
}

// Gives the cursor and database back as soon as the run ends, not only when the client frees the
// task.
void TzvServerRebuildIndexTaskInfo::AfterRun() {
  FreeOwned();
}

// The cursor goes before the database it was opened on. Each is freed in its own try, so a failure
// with the first does not keep the second, and the pointers are set to nil so that a second call
// is harmless.
void TzvServerRebuildIndexTaskInfo::FreeOwned() noexcept {
  try {
    if (riiCursor != nullptr) riiCursor->Free();
  } catch (...) {
  }
  riiCursor = nullptr;
  try {
    if (riiDatabase != nullptr) riiDatabase->Free();
  } catch (...) {
  }
  riiDatabase = nullptr;
}

// ---- record count --------------------------------------------------------------------------------------------------

TzvServerGetRecCountTaskInfo::TzvServerGetRecCountTaskInfo(TzvRecordCountOption aOption, TzvServerTableCursor* aCursor,
                                                           uint32_t aRecordCount)
    : TzvServerTaskInfo(aCursor->Session(), aRecordCount, zvtpNormal), rciOption(aOption), rciCursor(aCursor) {
  // Lets the cursor know its task; the destructor takes the link back, but only if it still points
  // to this task.
  rciCursor->sbcSetTaskInfo(this);
}

TzvServerGetRecCountTaskInfo::~TzvServerGetRecCountTaskInfo() {
  // Free waited for the thread already (PrepareDestroy), so the count no longer uses the cursor.
  if (rciCursor != nullptr && rciCursor->TaskInfo() == this) rciCursor->sbcSetTaskInfo(nullptr);
}

TzvResult TzvServerGetRecCountTaskInfo::Execute() {
  SetExecuting(true);
  uint32_t count = 0;
  TzvResult result = 0;
  // Held for the whole count: other requests of the session meet it.
  TzvRef<IzvSimpleLock> lock = rciCursor->atoLockRef();
  // Becomes true only after Lock returned, so a failed or missing lock is never released.
  bool locked = false;
  {
    // Released after the final report, on every path.
    struct TUnlock {
      TzvServerGetRecCountTaskInfo* Self;
      TzvRef<IzvSimpleLock>& Lock;
      bool& Locked;
      ~TUnlock() {
        if (!Locked) return;
        if (const TzvTaskTestHook hook = zvTaskTestHook(); hook != nullptr)
          hook(Self, TzvTaskTestPoint::ttpCountBeforeUnlock, 0, 0);
        // A session failed for good (now or any time before) cleans up at the last release of its lock, freeing its
        // task infos, this one among them, which waits for this thread: the release claims that cleanup instead
        // (in one step with the release, so no failure slips in between) and the thread runs it after it let the
        // task go. The session's destruction waits for the cleanup, so the lock and the session stay meanwhile.
        TzvResult ignored = 0;
        bool deferred = false;
        try {
          // Only a TzvSimpleLock can defer its cleanup; any other lock is released the plain way.
          if (auto* simple = dynamic_cast<TzvSimpleLock*>(Lock.Get()); simple != nullptr)
            deferred = simple->UnlockDeferringCleanup(ignored);
          else
            Lock->Unlock(ignored);
        } catch (...) {
        }
        if (deferred) {
          // The stored work holds its own reference, which keeps the lock alive until the thread
          // has run the cleanup, when this task may be gone already.
          TzvRef<IzvSimpleLock> keep = Lock;
          Self->SetAfterRelease([keep] { static_cast<TzvSimpleLock*>(keep.Get())->RunFailedCleanup(); });
        }
      }
    } unlock{this, lock, locked};
    // Declared after the unlock object and so destroyed before it: the final report is made while
    // the session lock is still held. The one count serves as both read and written.
    const TzvTaskRunEnd end{this, count, count, result};
    try {
      if (lock) {
        lock->Lock();
        locked = true;
      }
    } catch (...) {
      result = asoConvertException(std::current_exception());
    }
    // Only after the attempt to lock, so a starter that sees the signal knows the count has the
    // session lock or has failed. It comes on failure too, or the starter would wait out its whole
    // time.
    SignalStarted();
    if (result != 0) return 0;
    try {
      zvSetTimeout(0, false);
      bool completed = false;
      TzvTaskStatus status;
      // Fetches the total given to the constructor, which the base class keeps in its private
      // status.
      GetStatus(completed, status);
      result = rciCursor->stcCountInTask(rciOption, Step(status.tsTotalRecs),
                                         [this](uint32_t aCount) { return MakeSnapshot(aCount, aCount, 0); }, count);
    } catch (...) {
      result = asoConvertException(std::current_exception());
    }
    // Running out of records or out of filter time is no failure of the task: it ends with code 0.
    if (result == zvrcEndOfTable || result == zvrcFilterTimeout) result = 0;
    // Stopped from outside (a cancel, or the session failed for good as at an engine stop): the count was aborted,
    // whatever refusal its last step met.
    if (result != 0 && (Cancelled() || (lock && lock->IsFailedPermanent()))) result = zvrcUpdateAborted;
  }
  return 0;
}

// ---- checksum verification -----------------------------------------------------------------------------------------

TzvServerVerifyChecksumTaskInfo::TzvServerVerifyChecksumTaskInfo(TzvServerTableCursor* aCursor, bool aForceRecheck,
                                                                 bool aRaw)
    : TzvServerTaskInfo(aCursor->Session(), VerifyTaskTotal(aCursor), zvtpNormal), vctiRaw(aRaw),
      vctiForceRecheck(aForceRecheck), vctiCursor(aCursor), vctiTable(aCursor->Table()->Root()) {
  // Empty slots are copied too; Execute skips them.
  for (int32_t i = 0; i < vctiTable->FileCount(); ++i) vctiFiles.push_back(vctiTable->File(i));
}

TzvServerVerifyChecksumTaskInfo::~TzvServerVerifyChecksumTaskInfo() {
  // Fetched before the cursor is freed, as it can be reached only through the cursor.
  auto* database = vctiCursor != nullptr ? vctiCursor->Database() : nullptr;
  try {
    if (vctiCursor != nullptr) vctiCursor->Free();
  } catch (...) {
  }
  vctiCursor = nullptr;
  try {
    if (database != nullptr) database->Free();
  } catch (...) {
  }
}

TzvResult TzvServerVerifyChecksumTaskInfo::Execute() {
  SetExecuting(true);
  SignalStarted();
  vctiCount = 0;
  vctiError = 0;
  const TzvTaskRunEnd end{this, vctiCount, vctiCount, vctiError};
  // A day at most, whatever the thread's own deadline says; the thread's deadline comes back at the end.
  const int64_t previousDeadline = zvGetTimeout();
  zvSetTimeout(86400000, true);
  zvLockTimeout();
  // Destroyed before the end object, so the thread has its own deadline back when the final report
  // is made. The old value is restored even when the unlocking raises.
  struct TUnlock {
    int64_t Previous;
    ~TUnlock() {
      try {
        zvUnlockTimeout();
      } catch (...) {
      }
      zvRequestDeadline().Deadline = Previous;
    }
  } unlock{previousDeadline};
  try {
    for (TzvBaseFile* file : vctiFiles) {
      if (file == nullptr) continue;
      vctiError = VerifyFile(file);
      // The whole file counts, even one that VerifyFile skipped as already verified, because the
      // total includes it. After a file of 100 blocks, the next file's reports start from 100.
      vctiCount += file->fiUsedBlocks;
      // The first file that fails ends the run; later files are not looked at.
      if (Cancelled() || vctiError != 0) break;
      if (MakeSnapshot(vctiCount, vctiCount, vctiError)) break;
    }
  } catch (...) {
    vctiError = asoConvertException(std::current_exception());
  }
  if (Cancelled()) vctiError = zvrcUpdateAborted;
  return 0;
}

// Recomputes the file's checksum block by block and compares it with the stored one. A file
// without a checksum, or one already verified when no recheck is forced, passes at once with 0.
TzvResult TzvServerVerifyChecksumTaskInfo::VerifyFile(TzvBaseFile* aFile) {
  // Every file starts from zeroes; the engine adds each block to this buffer.
  vctiChecksum.assign(aFile->fiCheckSumSize, 0);
  if (aFile->fiCheckSumSize == 0 || (aFile->fiCheckSumVerified && !vctiForceRecheck)) return 0;
  TzvBaseEncryptionEngine* engine = aFile->fiEncryptionEngine;
  if (engine == nullptr) return zvSetMessage(zvrcCorruptHeader, zvGetErrorString(zvrcCorruptHeader));
  const uint32_t used = aFile->fiUsedBlocks;
  const uint32_t blockSize = aFile->PhysicalBlockSize();
  const uint32_t doneBefore = vctiCount;
  TzvResult result = 0;
  uint32_t seen = 0;
  // Every used block but block 0 goes into the checksum; the walk ends after the last used block. An unreadable
  // block arrives as none: the file cannot be verified.
  auto step = [&](TzvBlockNumber aBlockNr, PzvBlock aBlock, const std::vector<uint8_t>* aCookie) {
    if (aBlockNr >= used) return TzvBlockIteratorResult::birStop;
    // Block 0 stays out of the checksum but is counted as seen, which keeps the progress in line
    // with the used-block total.
    if (aBlockNr != 0) {
      if (aBlock == nullptr && aCookie == nullptr) {
        result = zvSetMessage(zvrcCorruptHeader, zvGetErrorString(zvrcCorruptHeader));
        return TzvBlockIteratorResult::birStop;
      }
      if (aCookie != nullptr)
        engine->beeAddChecksumForCookie(*aCookie, static_cast<uint32_t>(aBlockNr), vctiChecksum);
      else
        engine->beeAddChecksumForBlock(aBlock, blockSize, static_cast<uint32_t>(aBlockNr), vctiChecksum);
    }
    ++seen;
    if (seen % cBlocksPerReport == 0 && MakeSnapshot(doneBefore + seen, doneBefore + seen, 0)) {
      result = zvrcUpdateAborted;
      return TzvBlockIteratorResult::birStop;
    }
    // Stops at the last used block without asking for another: with 5 used blocks, blocks 1 to 4
    // are added and 4 + 1 >= 5 ends the walk.
    return aBlockNr + 1 >= used ? TzvBlockIteratorResult::birStop : TzvBlockIteratorResult::birContinue;
  };
  if (used == 0) return 0;
  // Raw mode computes from the block contents, the other mode from the cookie that arrives with
  // each block.
  if (vctiRaw)
    aFile->IterateBlocksRaw(nullptr, [&](void*, TzvBlockNumber aNr, PzvBlock aBlock) {
      if (aBlock == nullptr && aNr != 0 && aNr < used) {
        result = zvSetMessage(zvrcCorruptHeader, zvGetErrorString(zvrcCorruptHeader));
        return TzvBlockIteratorResult::birStop;
      }
      return step(aNr, aBlock, nullptr);
    });
  else
    aFile->IterateBlockCookies(nullptr, [&](void*, TzvBlockNumber aNr, PzvBlock aBlock,
                                            const std::vector<uint8_t>& aCookie) {
      // Needed here because step always gets a cookie on this path, so its own test for a missing
      // block cannot apply.
      if (aBlock == nullptr && aNr != 0 && aNr < used) {
        result = zvSetMessage(zvrcCorruptHeader, zvGetErrorString(zvrcCorruptHeader));
        return TzvBlockIteratorResult::birStop;
      }
      return step(aNr, aBlock, &aCookie);
    });
  if (result != 0) {
    // A cancelled walk proves nothing about the file, so the flag keeps its value; any other
    // failure clears it.
    if (result != zvrcUpdateAborted) aFile->fiCheckSumVerified = false;
    return result;
  }
  // A match is remembered, and later verifications skip the file unless a recheck is forced.
  aFile->fiCheckSumVerified = vctiChecksum == aFile->fiChecksum;
  if (!aFile->fiCheckSumVerified) return zvSetMessage(zvrcCorruptHeader, zvGetErrorString(zvrcCorruptHeader));
  return 0;
}

// ---- registration --------------------------------------------------------------------------------------------------

namespace {

// Makes reading, changing and writing back the makers one step between registering and
// unregistering, so neither overwrites the other's change.
std::mutex gServerTasksLock;
bool gServerTasksRebuildOurs = false;
bool gServerTasksVerifyOurs = false;

TzvServerTaskInfo* MakeRebuildTask(TzvServerTableCursor* aCursor, int32_t aIndexID) {
  return new TzvServerRebuildIndexTaskInfo(aCursor, aIndexID);
}

// The maker gets raw first, the constructor takes the recheck flag first. Both are bool, so the
// compiler would not notice a mix-up.
TzvServerTaskInfo* MakeVerifyTask(TzvServerTableCursor* aCursor, bool aRaw, bool aForceRecheck) {
  return new TzvServerVerifyChecksumTaskInfo(aCursor, aForceRecheck, aRaw);
}

} // namespace

// Fills only empty places, so makers or a starter registered earlier stay in force and a second
// call changes nothing.
void zvRegisterServerTasks() {
  const std::lock_guard<std::mutex> guard(gServerTasksLock);
  TzvServerTaskMakers makers = zvServerTaskMakers();
  if (!makers.RebuildIndex) {
    makers.RebuildIndex = &MakeRebuildTask;
    gServerTasksRebuildOurs = true;
  }
  if (!makers.VerifyChecksum) {
    makers.VerifyChecksum = &MakeVerifyTask;
    gServerTasksVerifyOurs = true;
  }
  zvSetServerTaskMakers(makers);
  if (!zvServerTaskStarter()) zvSetServerTaskStarter(&TzvServerTaskThread::Start);
}

// Removes only what zvRegisterServerTasks put in; the other makers are written back as they were.
void zvUnregisterServerTasks() {
  const std::lock_guard<std::mutex> guard(gServerTasksLock);
  TzvServerTaskMakers makers = zvServerTaskMakers();
  using TRebuild = TzvServerTaskInfo* (*)(TzvServerTableCursor*, int32_t);
  using TVerify = TzvServerTaskInfo* (*)(TzvServerTableCursor*, bool, bool);
  // The flag alone is not enough, since another maker may have replaced ours meanwhile. The target
  // lookup answers nil when the function holds some other kind of callable, so it is tested before
  // the addresses are compared.
  if (gServerTasksRebuildOurs && makers.RebuildIndex && makers.RebuildIndex.target<TRebuild>() != nullptr &&
      *makers.RebuildIndex.target<TRebuild>() == &MakeRebuildTask)
    makers.RebuildIndex = nullptr;
  if (gServerTasksVerifyOurs && makers.VerifyChecksum && makers.VerifyChecksum.target<TVerify>() != nullptr &&
      *makers.VerifyChecksum.target<TVerify>() == &MakeVerifyTask)
    makers.VerifyChecksum = nullptr;
  gServerTasksRebuildOurs = false;
  gServerTasksVerifyOurs = false;
  zvSetServerTaskMakers(makers);
  const TzvServerTaskStarter starter = zvServerTaskStarter();
  using TStart = void (*)(TzvServerTaskInfo*);
  // The starter has no flag of its own and is recognised by its address alone.
  if (starter && starter.target<TStart>() != nullptr && *starter.target<TStart>() == &TzvServerTaskThread::Start)
    zvSetServerTaskStarter(nullptr);
}
