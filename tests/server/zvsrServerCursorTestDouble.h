// A scripted server cursor for the tests of the cursor frame: every worker journals its name and answers the result
// scripted for it (0 by default; a scripted exception is raised instead), a small table of rows is read by
// sbcRecordGetNext / sbcRecordGetPrior, BLOBs live in a map, and the content lock counts its calls. The transaction
// context double keeps a real storage transaction on an in-memory buffer manager.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeSession.h"
#include "zvsrBufferManager.h"
#include "zvsrServerBaseCursor.h"
#include "zvsrServerTableCursor.h"
#include "zvsrTestDoubles.h"

// ---- the transaction context -----------------------------------------------------------------------------------------

class TzvCursorTestTransContext : public TzvFakeTransContext, public IzvServerCursorTransContext {
public:
  TzvCursorTestTransContext(TzvAbstractSession* aSession, uint32_t aTimeout, TzvBufferManager* aBM)
      : TzvFakeTransContext(aSession, aTimeout), fBM(aBM) {}
  ~TzvCursorTestTransContext() override { DropAll(); }

  TzvBaseTransaction* sctCurrentTransaction() noexcept override { return Current; }
  // A start while a transaction is open only nests it; the snapshot request is then journaled but
  // not passed on. A scripted StartResult is answered after journaling and before anything is
  // created, so a refused start shows in Journal while Current keeps its value.
  TzvResult sctTransactionStart(bool, bool aSnapShot, bool = false, bool = false) override {
    Journal.push_back(aSnapShot ? "start snapshot" : "start");
    if (StartResult != 0) return StartResult;
    if (Current == nullptr)
      Current = new TzvTestTransaction(fBM, aSnapShot);
    else
      Current->StartNested(false);
    return 0;
  }
  // The order of the checks decides the answer: without an open transaction the caller gets
  // zvrcNoTransactionInProgress even if CommitResult is set. With a scripted CommitResult the
  // transaction is left open at its level, so the caller can still roll it back.
  TzvResult sctTransactionCommit() override {
    Journal.push_back("commit");
    if (Current == nullptr) return zvrcNoTransactionInProgress;
    if (CommitResult != 0) return CommitResult;
    Current->Commit();
    // A level below zero means the outermost transaction has ended. After start, start, commit the
    // object stays for the outer level; the second commit takes it below zero and deletes it, and
    // sctCurrentTransaction then answers null.
    if (Current->Level() < 0) DropAll();
    return 0;
  }
  TzvResult sctTransactionRollback() override {
    Journal.push_back("rollback");
    if (Current == nullptr) return zvrcNoTransactionInProgress;
    Current->Rollback();
    if (Current->Level() < 0) DropAll();
    return 0;
  }
  void sctTransactionMarkCorrupted() noexcept override {
    Journal.push_back("corrupted");
    Corrupted = true;
  }
  bool sctForceNested() noexcept override { return ForceNested; }
  // Current has to become null here: a stale pointer would be handed out as the current
  // transaction, and the next start would nest into a deleted object.
  void DropAll() {
    delete Current;
    Current = nullptr;
  }

  // Owned by the context; null means that no transaction is open.
  TzvTestTransaction* Current = nullptr;
  TzvResult StartResult = 0;
  TzvResult CommitResult = 0;
  bool Corrupted = false;
  bool ForceNested = false;
  std::vector<std::string> Journal;

private:
  TzvBufferManager* fBM;
};

// ---- the cursor ------------------------------------------------------------------------------------------------------

#define ZV_SCRIPTED(name, params)                                                                                        \
  TzvResult name params override { return Step(#name); }
// The worker's name as a string is the entry in Calls and the key for Results and Throws. A void
// worker drops the answer of Step, so only a scripted exception has an effect on it.
#define ZV_SCRIPTED_VOID(name, params)                                                                                   \
  void name params override { Step(#name); }

// Not every worker goes through Step. Content locks are only counted, record reads go through
// Read, and BLOB lengths and reads have failure maps of their own; Results, Throws and OnStep have
// no effect on these.
class TzvScriptedServerCursor : public TzvServerBaseCursor {
public:
  TzvScriptedServerCursor(TzvAbstractDatabase* aDatabase, TzvDataDictionary* aTable, TzvOpenMode aOpenMode,
                          bool aIsCache = false, uint32_t aTimeout = 5000)
      : TzvServerBaseCursor(aDatabase, aTimeout, aOpenMode, aIsCache), fTable(aTable) {}

  // Scripted answers by worker name; a name in Throws raises EzvServerException with that code instead.
  std::map<std::string, TzvResult> Results;
  std::map<std::string, TzvResult> Throws;
  std::vector<std::string> Calls;
  // Runs at every worker call (after journaling).
  std::function<void(const std::string&)> OnStep;

  // Journals first, then runs the hook, and only then looks up the script, so OnStep can still
  // change the entry that decides the call in progress. Entries are not used up: a scripted result
  // is repeated until the test changes or erases it.
  TzvResult Step(const std::string& aName) {
    Calls.push_back(aName);
    if (OnStep) OnStep(aName);
    if (auto t = Throws.find(aName); t != Throws.end()) throw EzvServerException(t->second);
    auto r = Results.find(aName);
    return r != Results.end() ? r->second : 0;
  }
  int32_t CountOf(const std::string& aName) const {
    int32_t n = 0;
    for (const std::string& c : Calls)
      n += c == aName ? 1 : 0;
    return n;
  }

  // Rows read in order by the batch; ReadScript answers the next reads first (0: read a row as usual).
  std::vector<std::vector<uint8_t>> Rows;
  // Stands between rows: it is the index of the row the next forward read returns, 0 before the
  // first row and Rows.size() behind the last.
  size_t Pos = 0;
  std::deque<TzvResult> ReadScript;
  // Bookmarks: BookmarkSize bytes of the row index + 1.
  uint32_t BookmarkSize = 4;
  // BLOBs by number; failures of their length or read by number.
  std::map<TzvBlobNr, std::string> Blobs;
  std::map<TzvBlobNr, TzvResult> FailLength;
  std::map<TzvBlobNr, TzvResult> FailRead;
  // The content lock.
  int32_t ContentLocks = 0;
  int32_t ContentUnlocks = 0;
  // A lock refused through this value is still counted in ContentLocks, so the two counters differ
  // after a refusal unless an unlock is called for it.
  TzvResult ContentLockResult = 0;
  // Called from PrepareDestroy, while the cursor is being destroyed.
  std::function<void(TzvScriptedServerCursor*)> OnPrepareDestroy;

  int32_t* DestroyFlag() const noexcept { return asoDestroyFlag; }
  TzvResult* FilterResult() const noexcept { return sbcKeyFilter != nullptr ? sbcKeyFilter->kfResult : nullptr; }
  void DisableFilterTimeout() { sbcDisableFilterTimeout(); }
  void EnableFilterTimeout() { sbcEnableFilterTimeout(); }

  void PrepareDestroy() override {
    if (OnPrepareDestroy) OnPrepareDestroy(this);
    TzvServerBaseCursor::PrepareDestroy();
  }

  TzvDataDictionary* acGet_Dictionary() override { return fTable; }
  TzvBaseTableDescriptor* acGetTableDescriptor() override { return fTable; }
  TzvString acGetFullName() override { return FullNameValue; }
  TzvString FullNameValue = u"Fake";

  // The size is filled in before Step, so it is set even when the scripted answer is an error or
  // an exception.
  TzvResult sbcGetBookmarkSize(uint32_t& aSize) override {
    aSize = BookmarkSize;
    return Step("sbcGetBookmarkSize");
  }
  TzvResult sbcBeginContentLock(bool, bool, bool) override {
    ++ContentLocks;
    return ContentLockResult;
  }
  void sbcEndContentLock() override { ++ContentUnlocks; }
  TzvResult sbcRecordGetNext(TzvLockType, PzvRecordBuffer aData) override { return Read(aData, true); }
  TzvResult sbcRecordGetPrior(TzvLockType, PzvRecordBuffer aData) override { return Read(aData, false); }
  // The mark is Pos after Step has run: after a forward read of Rows[0] it is 1. At most four
  // bytes are written; a smaller aSize cuts the mark short, and with a larger one the remaining
  // bytes keep what the caller had there.
  TzvResult sbcGetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) override {
    const TzvResult r = Step("sbcGetBookmark");
    const uint32_t mark = static_cast<uint32_t>(Pos);
    std::memcpy(aBookmark, &mark, std::min<uint32_t>(aSize, 4));
    return r;
  }
  // A length scripted to fail leaves aLength untouched. A number that is not in Blobs is no error:
  // it gives length 0.
  TzvResult sbcBlobGetLength(const TzvRecID&, int32_t, TzvBlobNr aBlobNr, uint32_t& aLength, bool,
                             TzvNewBlobNr*) override {
    if (auto f = FailLength.find(aBlobNr); f != FailLength.end()) return f->second;
    auto b = Blobs.find(aBlobNr);
    aLength = b != Blobs.end() ? static_cast<uint32_t>(b->second.size()) : 0;
    return 0;
  }
  // The number goes into the journal entry, so a test can check which BLOBs were read and in what
  // order.
  TzvResult sbcBlobRead(const TzvRecID&, int32_t, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                        TzvStream* aStream, bool, TzvNewBlobNr*) override {
    Calls.push_back("sbcBlobRead " + std::to_string(aBlobNr));
    auto b = Blobs.find(aBlobNr);
    if (b != Blobs.end()) {
      // A failing read may have written part of the data already.
      const uint32_t n = std::min<uint32_t>(aLen, static_cast<uint32_t>(b->second.size()) - aOffset);
      // With a BLOB of 10 bytes, aOffset 4 and aLen 100, n is 6; if the number is in FailRead, 3
      // bytes reach the stream before the error is returned, so the caller has to cope with a
      // half-written stream.
      aStream->WriteBuffer(b->second.data() + aOffset, static_cast<int32_t>(FailRead.count(aBlobNr) ? n / 2 : n));
    }
    if (auto f = FailRead.find(aBlobNr); f != FailRead.end()) return f->second;
    return 0;
  }
  // Keeps only whether the filters were active at the time of this call; a null filter counts as
  // inactive.
  TzvResult sbcSetToFilter(TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter, bool) override {
    SeenFilterActive = aFilter != nullptr && aFilter->Active();
    SeenKeyFilterActive = aKeyFilter != nullptr && aKeyFilter->Active();
    return Step("sbcSetToFilter");
  }
  bool SeenFilterActive = false;
  bool SeenKeyFilterActive = false;
  IzvFieldsSource* sbcGetKeyFieldsSource() override { return this; }
  TzvResult sbcRecordInsert(TzvLockType, TzvInsertOptions aInsertOptions, PzvRecordBuffer, int64_t*) override {
    SeenInsertOptions = aInsertOptions;
    return Step("sbcRecordInsert");
  }
  TzvInsertOptions SeenInsertOptions;
  // The value is fixed; a result scripted for this name is dropped, and only the journal, the hook
  // and a scripted exception take effect. sbcTableIsLocked behaves the same way.
  uint32_t sbcAutoIncGet() override {
    Step("sbcAutoIncGet");
    return 41;
  }
  TzvLockPresent sbcTableIsLocked(TzvLockType) override {
    Step("sbcTableIsLocked");
    return TzvLockPresent::lpYesByUs;
  }
  void sbcSetToBegin() override {
    Pos = 0;
    Step("sbcSetToBegin");
  }
  void sbcSetToEnd() override {
    Pos = Rows.size();
    Step("sbcSetToEnd");
  }

  // The workers made by the macro ignore their parameters: a record buffer or output argument
  // keeps what the caller put there, even when the answer is 0.
  ZV_SCRIPTED(GetRecordCountExAsync, (TzvRecordCountOption, TzvAbstractTaskInfo*&))
  ZV_SCRIPTED(ascGetBlobCacheInfos, (const TzvRecID&, TzvBlobCacheInfos&))
  ZV_SCRIPTED(ascSetBlobCacheFlushed, (const TzvRecID&, int32_t, TzvBlobNr, TzvBlobNr*))
  TzvString sbcGetRootName() override { return u"Fake"; }
  TzvIndexPathPosition sbcGetPosition() override { return TzvIndexPathPosition{}; }
  ZV_SCRIPTED(sbcSwitchToIndex, (const TzvString&, int32_t, TzvPosnOnRec))
  ZV_SCRIPTED(sbcGetIndexID, (int32_t&))
  ZV_SCRIPTED_VOID(sbcRangeReset, ())
  ZV_SCRIPTED(sbcRangeSet, (int32_t, int32_t, bool, PzvKeyOrRecordBuffer, bool, int32_t, int32_t, bool,
                            PzvKeyOrRecordBuffer, bool))
  ZV_SCRIPTED(sbcRecordInsertBatch, (TzvMemoryStream*))
  ZV_SCRIPTED(sbcCopyRecords, (TzvAbstractCursor*, TzvBlobCopyMode, int32_t, bool))
  ZV_SCRIPTED(sbcDeleteRecords, ())
  ZV_SCRIPTED(sbcBlobCreateLink, (const TzvRecID&, int32_t, const TzvString&, TzvBlobNr, TzvBlobNr&))
  ZV_SCRIPTED(sbcBlobDelete, (const TzvRecID&, int32_t, TzvBlobNr))
  ZV_SCRIPTED(sbcBlobTruncate, (const TzvRecID&, int32_t, TzvBlobNr, uint32_t))
  ZV_SCRIPTED(sbcBlobWrite, (const TzvRecID&, int32_t, TzvBlobNr, uint32_t, uint32_t, const void*))
  ZV_SCRIPTED(sbcBlobReplace, (const TzvRecID&, int32_t, TzvBlobNr&, uint32_t, const void*))
  bool sbcBlobIsLink(const TzvRecID&, int32_t, TzvBlobNr, TzvString&, TzvBlobNr&) override { return false; }
  ZV_SCRIPTED(sbcRecordGet, (TzvLockType, PzvRecordBuffer))
  ZV_SCRIPTED(sbcRecordModify, (PzvRecordBuffer, bool, const TzvRecordDiff*))
  ZV_SCRIPTED(sbcRecordDelete, (PzvRecordBuffer, TzvLSN))
  ZV_SCRIPTED(sbcGetRecordCount, (TzvRecordCountOption, uint32_t&, bool))
  ZV_SCRIPTED(sbcChangePassword, (const TzvString&))
  ZV_SCRIPTED(sbcDuplicate, (TzvOpenMode, TzvAbstractCursor*&, bool))
  ZV_SCRIPTED(sbcIterate, (PzvRecordBuffer*, const TzvKeyIterator&, const TzvRecordIterator&, bool, void*, bool))
  bool sacHasKey(int32_t, TzvVariant&) override { return false; }
  TzvRefNr sacGetRefNr() override { return 0; }
  ZV_SCRIPTED(sacSetRefNr, (TzvRefNr))
  ZV_SCRIPTED(sacGetRecordByID, (TzvRefNr, PzvRecordBuffer))
  ZV_SCRIPTED(sbcSetToCursor, (TzvAbstractCursor*))
  ZV_SCRIPTED(sbcCompareBookmarks, (PzvBookmarkBuffer, PzvBookmarkBuffer, uint32_t, TzvValueRelationship&))
  ZV_SCRIPTED(sbcSetToBookmark, (PzvBookmarkBuffer, uint32_t, bool))
  ZV_SCRIPTED(sbcBookmarkAsVariant, (PzvBookmarkBuffer, uint32_t, TzvVariant&))
  ZV_SCRIPTED(sbcRecNoGet, (uint32_t&, bool))
  ZV_SCRIPTED(sbcRecNoSet, (uint32_t, bool))
  ZV_SCRIPTED(sbcRecordIsLocked, (TzvLockType, TzvLockPresent&))
  ZV_SCRIPTED(sbcRecordLockRelease, (bool, bool))
  ZV_SCRIPTED(sbcAutoIncSet, (uint32_t))
  ZV_SCRIPTED_VOID(sbcAutoIncSetDirect, (uint32_t))
  ZV_SCRIPTED(sbcSetToKey, (TzvSearchKeyAction, int32_t, int32_t, bool, PzvKeyOrRecordBuffer))
  ZV_SCRIPTED(sbcRecordGetForKey, (int32_t, int32_t, bool, PzvKeyOrRecordBuffer, PzvRecordBuffer, bool, bool))
  ZV_SCRIPTED(sbcRecordGetForKeyBatch, (int32_t, TzvRecordGetBatchExOptions, TzvBatchStreamAccess*&,
                                        const TzvDataSetKeyBufferArray&, bool, bool))
  ZV_SCRIPTED(sbcCompareKeys, (int32_t, int32_t, bool, PzvKeyOrRecordBuffer, bool, PzvKeyOrRecordBuffer,
                               TzvValueRelationship&))
  ZV_SCRIPTED(sbcBlobsCancel, (TzvRefNr))
  ZV_SCRIPTED(sbcBlobCreate, (const TzvRecID&, int32_t, TzvBlobNr&))
  ZV_SCRIPTED(sbcBlobCreateFile, (const TzvRecID&, int32_t, const TzvString&, TzvBlobNr&))
  ZV_SCRIPTED(sbcBlobFree, (const TzvRecID&, int32_t, TzvBlobNr))
  ZV_SCRIPTED(sbcBlobModified, (const TzvRecID&, int32_t, TzvBlobNr, bool&))
  ZV_SCRIPTED(sbcTableStreamGetList, (TzvStringList&, bool))
  ZV_SCRIPTED(sbcTableStreamWrite, (const TzvString&, TzvStream*, bool))
  ZV_SCRIPTED(sbcTableStreamRead, (const TzvString&, TzvStream*, bool))
  ZV_SCRIPTED(sbcTableStreamDelete, (const TzvString&, bool))
  ZV_SCRIPTED(sbcTableLockAcquire, (TzvLockType))
  ZV_SCRIPTED(sbcTableLockRelease, (TzvLockType, bool))

private:
  // Copies RecordLength() bytes, so a row has to hold at least that many. A forward read copies
  // and then advances, a backward read steps back and then copies: after two forward reads Pos is
  // 2, and a backward read returns Rows[1], the row just read, again.
  TzvResult Read(PzvRecordBuffer aData, bool aForward) {
    Calls.push_back(aForward ? "read next" : "read prior");
    // A scripted error is returned without moving Pos, so no row is lost. With two rows and the
    // script {0, error}, three forward reads give Rows[0], the error and then Rows[1].
    if (!ReadScript.empty()) {
      const TzvResult r = ReadScript.front();
      ReadScript.pop_front();
      if (r != 0) return r;
    }
    if (aForward) {
      if (Pos >= Rows.size()) return zvrcEndOfTable;
      std::memcpy(aData, Rows[Pos++].data(), RecordLength());
    } else {
      if (Pos == 0) return zvrcBeginningOfTable;
      std::memcpy(aData, Rows[--Pos].data(), RecordLength());
    }
    return 0;
  }

  TzvDataDictionary* fTable;
};

#undef ZV_SCRIPTED
#undef ZV_SCRIPTED_VOID

// ---- a table cursor ---------------------------------------------------------------------------------------------------

// A table cursor whose content lock inside a transaction is granted at once (the transaction-level links are not
// part of the tests that use it), so that writes can be driven through a scripted transaction context. Journals
// its content-lock calls.
class TzvGrantingTableCursor : public TzvServerTableCursor {
public:
  using TzvServerTableCursor::TzvServerTableCursor;
  // With an active transaction the base class is not asked; without one the call goes through with
  // its flags unchanged. The journal entry is made before that decision, so a refused lock is
  // listed as well.
  TzvResult sbcBeginContentLock(bool aExclusive, bool aConditional, bool aInternal) override {
    Locks.push_back(aExclusive ? "exclusive" : "shared");
    if (ActiveTrans() != nullptr) return 0;
    return TzvServerTableCursor::sbcBeginContentLock(aExclusive, aConditional, aInternal);
  }
  void sbcEndContentLock() override {
    Locks.push_back("end");
    TzvServerTableCursor::sbcEndContentLock();
  }
  std::vector<std::string> Locks;
};
