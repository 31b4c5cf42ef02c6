#include "zvsrServerTransaction.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvplEvent.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableContentLock.h"
#include "zvsrServerTransContext.h"
#include "zvsrBufferManagerObjects.h"

namespace {

using TLink = TzvServerTransactionLevelTableLink;
using TState = TzvServerTransactionLevelTableLinkState;
using TCursor = TzvServerTransLinkCursor;

// A waiter with this little time left (milliseconds) or less does not wait at all.
constexpr int32_t zvcMinLinkWait = 5;
// The table-file LSN: 8 bytes at this offset of block 0 (after the signature and the block number).
constexpr std::streamoff zvcTableFileLSNOffset = 8;
constexpr int64_t zvcTransConfigFileSize = 8;

TzvBaseTransactionLevel* NewServerLevel(TzvBaseTransaction* aTrans) {
  return new TzvServerTransactionLevel(aTrans);
}

TzvBufferManager* BufferManagerOf(TzvServerFolder* aFolder) {
  TzvServerEngine* engine = aFolder != nullptr ? aFolder->ServerEngine() : nullptr;
  return engine != nullptr ? engine->BufferManager() : nullptr;
}

bool SameExtension(const std::filesystem::path& aFile, const TzvString& aExtension) {
  std::string ext = aFile.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return zvSameTextAscii(zvUtf8ToString(ext), aExtension);
}

} // namespace

// ---- the transaction manager ---------------------------------------------------------------------------------------

TzvServerTransactionMgr::TzvServerTransactionMgr(TzvServerFolder* aFolder)
    : TzvBaseTransactionMgr(BufferManagerOf(aFolder)), stmFolder(aFolder), stmInMemOnly(aFolder->InMemOnly()),
      stmReadOnly(aFolder->ReadOnly()), stmReadOnlyByConfig(aFolder->ReadOnly()) {
  RestoreNextLSN();
}

TzvServerTransactionMgr::~TzvServerTransactionMgr() {
  stmJournalPool->Close();
  StoreNextLSN();
  if (stmConfigFile != nullptr) {
    try {
      if (stmConfigFile->FileIsOpen()) stmConfigFile->CloseFile();
    } catch (...) {
      // A file that does not close is dropped with its object; the stored value was written through already.
    }
    zvFreeAndNil(stmConfigFile);
  }
}

TzvString TzvServerTransactionMgr::ConfigFileName() const {
  return zvMakeFullFileName(stmFolder->Path(), zvcTransConfigFileName);
}

TzvLSN TzvServerTransactionMgr::ScanTableFiles(const TzvString& aPath, const TzvString& aTableExtension) {
  TzvLSN largest = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(zvStringToUtf8(aPath), ec);
  // Stepping with an error code: a directory that cannot be read further ends the scan instead of raising.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    try {
      if (!SameExtension(entry.path(), aTableExtension)) continue;
      std::error_code typeError;
      if (!entry.is_regular_file(typeError)) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      if (!file) continue;
      uint8_t bytes[8] = {};
      file.seekg(zvcTableFileLSNOffset);
      file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
      if (file.gcount() != static_cast<std::streamsize>(sizeof bytes)) continue;
      const auto lsn = static_cast<TzvLSN>(zvReadUInt64LE(bytes));
      if (lsn > largest) largest = lsn;
    } catch (...) {
      // A file that cannot be read tells nothing about the folder's LSNs.
    }
  }
  // A damaged file could carry the largest value; the counter then stays there rather than wrapping to 0.
  return largest == INT64_MAX ? largest : largest + 1;
}

void TzvServerTransactionMgr::RestoreNextLSN() {
  if (stmInMemOnly) {
    stmRestoredNextLSN = 1;
    if (btmBufferManager != nullptr) btmBufferManager->SetNextLSN(1);
    return;
  }
  const TzvString name = ConfigFileName();
  std::error_code existsError;
  const bool exists = std::filesystem::exists(zvStringToUtf8(name), existsError);
  TzvLSN stored = 0;
  auto readStored = [&] {
    try {
      if (stmConfigFile->FileSize() != zvcTransConfigFileSize) return;
      uint8_t bytes[8];
      stmConfigFile->ReadFileExactAt(0, sizeof bytes, bytes);
      stored = static_cast<TzvLSN>(zvReadUInt64LE(bytes));
    } catch (...) {
      stored = 0; // the scan decides alone
    }
  };
  auto WrongSize = [&] {
    try {
      return stmConfigFile->FileSize() != zvcTransConfigFileSize;
    } catch (...) {
      return true;
    }
  };
  auto tryOpen = [&](TzvOpenMode aMode, TzvShareMode aShare, bool aCreate) {
    try {
      if (stmConfigFile == nullptr) stmConfigFile = TzvBaseFile::Alloc(false, name, nullptr);
      stmConfigFile->OpenFile(aMode, aShare, true, aCreate);
      return true;
    } catch (...) {
      zvFreeAndNil(stmConfigFile);
      return false;
    }
  };
  if (!stmReadOnly) {
    bool open = false;
    if (exists) {
      open = tryOpen(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, false);
      if (open) {
        readStored();
        if (WrongSize()) {
          // A file of another size is not ours to read; it is made anew (emptied) while this folder holds it.
          stmConfigFile->CloseFile();
          open = tryOpen(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, true);
        }
      }
    } else {
      // Created only when it does not exist: a file another process holds is never truncated.
      open = tryOpen(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, true);
    }
    if (!open) stmReadOnly = true;
  } else if (exists) {
    if (tryOpen(TzvOpenMode::omReadOnly, TzvShareMode::smShareRead, false)) readStored();
  }
  // The stored value is never trusted alone: after a crash it may lag behind the table files.
  TzvLSN next = ScanTableFiles(stmFolder->Path(), stmFolder->ServerEngine()->TableExtension());
  if (stored > next) next = stored;
  stmRestoredNextLSN = next;
  if (btmBufferManager != nullptr) btmBufferManager->SetNextLSN(next);
  StoreNextLSN();
}

void TzvServerTransactionMgr::RaiseNextLSN() {
  if (btmBufferManager == nullptr || stmInMemOnly) return;
  btmBufferManager->SetNextLSN(ScanTableFiles(stmFolder->Path(), stmFolder->ServerEngine()->TableExtension()));
  StoreNextLSN();
}

void TzvServerTransactionMgr::StoreNextLSN() noexcept {
  if (stmConfigFile == nullptr || stmReadOnly || stmInMemOnly || btmBufferManager == nullptr) return;
  try {
    if (!stmConfigFile->FileIsOpen()) return;
    uint8_t bytes[8];
    zvWriteUInt64LE(bytes, btmBufferManager->NextLSN());
    stmConfigFile->WriteFileExactAt(0, sizeof bytes, bytes);
  } catch (...) {
    // Harmless: the next restore also scans the table files.
  }
}

TzvBaseJournalEngine* TzvServerTransactionMgr::CreateJournal() {
  return CreateJournal(stmNextJournalID.fetch_add(1));
}

TzvBaseJournalEngine* TzvServerTransactionMgr::CreateJournal(int32_t aID) {
  if (stmInMemOnly || stmReadOnly) return nullptr;
  const auto* cls = dynamic_cast<const TzvJournalEngineClassInfo*>(zvJournalEngineClass());
  if (cls == nullptr) return nullptr;
  return cls->CreateJournal(
      zvMakeFullFileName(stmFolder->Path(), zvMakeFileNameExt(zvIntToDecStr(aID), zvcJournalExtension)));
}

TzvBaseJournalEngine* TzvServerTransactionMgr::CreateFreeJournal() {
  // A kept journal of another class than the configured one (the setting changed) is not used again.
  while (TzvBaseJournalEngine* kept = stmJournalPool->Take()) {
    if (&kept->ClassType() == zvJournalEngineClass()) return kept;
    zvFreeAndNil(kept);
  }
  // A number whose file exists (a journal kept by a failed write-back, or another process's) is passed over; the
  // journal still creates its file exclusively.
  for (int32_t tries = 0; tries < 1000; ++tries) {
    const int32_t id = stmNextJournalID.fetch_add(1);
    const TzvString name =
        zvMakeFullFileName(stmFolder->Path(), zvMakeFileNameExt(zvIntToDecStr(id), zvcJournalExtension));
    if (std::filesystem::exists(zvStringToUtf8(name))) continue;
    return CreateJournal(id);
  }
  return CreateJournal(stmNextJournalID.fetch_add(1));
}

// ---- the retired journals of a folder ------------------------------------------------------------------------------

TzvJournalPool::~TzvJournalPool() {
  Close();
}

TzvBaseJournalEngine* TzvJournalPool::Take() noexcept {
  std::lock_guard<std::mutex> guard(jpLock);
  if (jpFree.empty()) return nullptr;
  TzvBaseJournalEngine* journal = jpFree.back();
  jpFree.pop_back();
  return journal;
}

void TzvJournalPool::Give(TzvBaseJournalEngine* aJournal) noexcept {
  if (aJournal == nullptr) return;
  if (aJournal->ReadyForReuse()) {
    std::lock_guard<std::mutex> guard(jpLock);
    if (!jpClosed && jpFree.size() < cMaxKept) {
      jpFree.push_back(aJournal);
      return;
    }
  }
  zvFreeAndNil(aJournal);
}

void TzvJournalPool::Close() noexcept {
  std::vector<TzvBaseJournalEngine*> free;
  {
    std::lock_guard<std::mutex> guard(jpLock);
    jpClosed = true;
    free.swap(jpFree);
  }
  for (TzvBaseJournalEngine*& journal : free)
    zvFreeAndNil(journal);
}

// ---- the journals of one commit ------------------------------------------------------------------------------------

TzvFolderJournals::~TzvFolderJournals() {
  for (TMember& m : fjMembers) {
    if (bjeKeepFile && m.Prepared) m.Journal->KeepFile();
    // A retired journal (or one this commit never needed) goes back to its folder for the next commit.
    if (m.Pool != nullptr && m.Journal->ReadyForReuse()) {
      m.Pool->Give(m.Journal);
      m.Journal = nullptr;
    }
    zvFreeAndNil(m.Journal);
  }
}

void TzvFolderJournals::Add(const TzvString& aFolderPath, TzvBaseJournalEngine* aJournal,
                            std::shared_ptr<TzvJournalPool> aPool) {
  fjMembers.push_back({aFolderPath, aJournal, false, std::move(aPool)});
}

TzvFolderJournals::TMember* TzvFolderJournals::MemberOf(const TzvString& aFileName) {
  const std::size_t slash = aFileName.rfind(u'/');
  if (slash == TzvString::npos) return nullptr;
  const TzvString folder = aFileName.substr(0, slash + 1);
  for (TMember& m : fjMembers)
    if (m.Folder == folder) return &m;
  // The same folder spelt another way (a link on the way, a relative part).
  const TzvString real = zvNormaliseFolder(folder);
  for (TMember& m : fjMembers)
    if (zvNormaliseFolder(m.Folder) == real) return &m;
  return nullptr;
}

void TzvFolderJournals::AddBlock(TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock) {
  TMember* m = MemberOf(aBlock->robFile->FileName());
  // A fail-safe commit never writes a file its journals do not cover.
  if (m == nullptr)
    throw EzvBaseJournalEngineException(
        zvrcWriteFailure,
        u"The file \"%s\" lies outside the folders whose journals protect this commit. No commit took "
        u"place.",
        {aBlock->robFile->FileName()});
  if (!m->Prepared) {
    m->Prepared = true;
    m->Journal->PrepareJournal();
  }
  m->Journal->AddBlock(aTrans, aBlock);
}

void TzvFolderJournals::FinalizeJournal() {
  for (TMember& m : fjMembers)
    if (m.Prepared) m.Journal->FinalizeJournal();
}

bool TzvFolderJournals::HoldsAfterImages() const {
  for (const TMember& m : fjMembers)
    if (m.Journal->HoldsAfterImages()) return true;
  return false;
}

void TzvFolderJournals::Retire() {
  for (TMember& m : fjMembers)
    if (m.Prepared) m.Journal->Retire();
}

// ---- links ---------------------------------------------------------------------------------------------------------

TzvServerTransactionLevelTableLink::TzvServerTransactionLevelTableLink(TzvServerTransactionLevel* aLevel,
                                                                       TzvServerRootTableContent* aTable,
                                                                       bool aExclusive, TLink* aConvertFrom,
                                                                       TzvLockFailureReason* aReason)
    : ttlReason(aReason), ttlTransactionLevel(aLevel), ttlTable(aTable), ttlExclusive(aExclusive) {
  TzvServerTransaction* trans = Transaction();
  if (trans->IsSnapshot() && aTable->srtContentScope() != TzvTableScope::tsTempUnnamed) {
    // Snapshot readers never wait and never block: they read the images of their start.
    ttlExclusive = false;
    ttlSnapshot = true;
    ttlState = TState::ttlsGranted;
    trans->stAddLink(this);
    aLevel->stlAddLink(this);
    TzvPadlockGuard guard(aTable->srtTransLinksPadlock);
    aTable->srtLinkAdd(this);
    return;
  }
  if (aConvertFrom != nullptr) {
    {
      TzvPadlockGuard guard(aTable->srtTransLinksPadlock);
      if (!RequestUpgrade(aConvertFrom)) return;
    }
    ttlCompleteUpgrade();
    return;
  }
  TzvPadlockGuard guard(aTable->srtTransLinksPadlock);
  ttlState = TState::ttlsPending;
  const TzvContentLockDecision decision = aTable->srtCheckConflict(this);
  if (decision == TzvContentLockDecision::cldFail) {
    ttlState = TState::ttlsFailed;
    return;
  }
  if (decision == TzvContentLockDecision::cldGrant) ttlState = TState::ttlsGranted;
  trans->stAddLink(this);
  aLevel->stlAddLink(this);
  aTable->srtLinkAdd(this);
}

bool TzvServerTransactionLevelTableLink::RequestUpgrade(TLink* aConvertFrom) {
  if (aConvertFrom->ttlTable != ttlTable || aConvertFrom->Transaction() != Transaction() ||
      aConvertFrom->ttlTransactionLevel->tlLevel > ttlTransactionLevel->tlLevel)
    throw EAssertionFailed(u"an upgrade converts a link of the same table, transaction and a level not above");
  if (aConvertFrom->ttlConvertTo != nullptr) {
    // One upgrade of a link at a time; the cursor refuses a second one before it gets here.
    ttlState = TState::ttlsFailed;
    return false;
  }
  ttlConvertFrom = aConvertFrom;
  aConvertFrom->ttlConvertTo = this;
  ttlState = TState::ttlsPendingUpgrade;
  switch (ttlTable->srtCheckConflict(this)) {
  case TzvContentLockDecision::cldGrant:
    ttlTable->srtGrantUpgrade(this);
    return true;
  case TzvContentLockDecision::cldWait:
    // The table has one pending-upgrade slot.
    if (ttlTable->srtTransLinksPendingUpgrade != nullptr)
      ttlState = TState::ttlsFailed;
    else
      ttlTable->srtLinkAdd(this);
    break;
  case TzvContentLockDecision::cldFail:
    ttlState = TState::ttlsFailed;
    break;
  }
  return false;
}

TzvServerTransactionLevelTableLink::~TzvServerTransactionLevelTableLink() {
  for (TzvServerTransLinkCursor* c = ttlCursorsHead; c != nullptr;) {
    TzvServerTransLinkCursor* next = c->stcTransLinkNext;
    c->stcTransLink = nullptr;
    c->stcTransLinkPrev = c->stcTransLinkNext = nullptr;
    c = next;
  }
  ttlCursorsHead = ttlCursorsTail = nullptr;
  TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
  if (ttlUpgradeToComplete && ttlConvertFrom != nullptr && !ttlConvertFrom->ttlTableAdded) {
    // Granted but given up before its owner took it over: the converted link keeps the table.
    ttlTable->srtLinkAdd(ttlConvertFrom);
  }
  if (ttlConvertTo != nullptr) {
    ttlConvertTo->ttlConvertFrom = nullptr;
    ttlConvertTo = nullptr;
  }
  if (ttlConvertFrom != nullptr) {
    ttlConvertFrom->ttlConvertTo = nullptr;
    ttlConvertFrom = nullptr;
  }
  if (TzvServerTransaction* trans = Transaction(); trans != nullptr) trans->stRemoveLink(this);
  if (ttlTransactionLevelAdded) ttlTransactionLevel->stlRemoveLink(this);
  if (ttlTableAdded) {
    ttlTable->srtLinkRemove(this);
    // A request that gave up (a waiter's time-out) may have held back the requests behind it.
    try {
      ttlTable->srtProcessPendingRequests();
    } catch (...) {
      // Nothing to undo: the link is out of every list; the requests behind it are decided by the next release.
    }
  }
  zvFreeAndNil(ttlEvent);
}

TzvServerTransaction* TzvServerTransactionLevelTableLink::Transaction() const noexcept {
  return ttlTransactionLevel != nullptr ? static_cast<TzvServerTransaction*>(ttlTransactionLevel->tlTransaction)
                                        : nullptr;
}

TzvServerTransactionLevelTableLink::TState TzvServerTransactionLevelTableLink::State() {
  TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
  return ttlState;
}

void TzvServerTransactionLevelTableLink::ttlPrepareWait() {
  TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
  if (ttlEvent == nullptr && (ttlState == TState::ttlsPending || ttlState == TState::ttlsPendingUpgrade))
    ttlEvent = new TzvEvent();
}

TzvResult TzvServerTransactionLevelTableLink::WaitFor() {
  TzvEvent* event;
  {
    TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
    event = ttlState == TState::ttlsGranted ? nullptr : ttlEvent;
  }
  if (event != nullptr) {
    const int32_t remaining = zvGetRemainingTime();
    if (remaining > zvcMinLinkWait) {
      bool signalled = false;
      try {
        signalled = event->WaitForQuietly(static_cast<uint32_t>(remaining)) == zvplWaitObject0;
      } catch (...) {
        signalled = false;
      }
      if (!signalled) {
        // The table signals the event under its padlock, so it is freed under it too.
        TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
        zvFreeAndNil(ttlEvent);
      }
    }
  }
  {
    TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
    if (ttlState != TState::ttlsGranted) return zvrcLockTimeout;
  }
  ttlCompleteUpgrade();
  return 0;
}

void TzvServerTransactionLevelTableLink::ttlAddCursor(TzvServerTransLinkCursor* aCursor) noexcept {
  if (aCursor->stcTransLink != nullptr) aCursor->stcTransLink->ttlRemoveCursor(aCursor);
  aCursor->stcTransLink = this;
  zvsrLinkAppend(ttlCursorsHead, ttlCursorsTail, aCursor, &TCursor::stcTransLinkNext, &TCursor::stcTransLinkPrev);
}

void TzvServerTransactionLevelTableLink::ttlRemoveCursor(TzvServerTransLinkCursor* aCursor) noexcept {
  if (aCursor->stcTransLink != this) return;
  zvsrLinkRemove(ttlCursorsHead, ttlCursorsTail, aCursor, &TCursor::stcTransLinkNext, &TCursor::stcTransLinkPrev);
  aCursor->stcTransLink = nullptr;
}

void TzvServerTransactionLevelTableLink::ttlMoveCursorsTo(TLink* aTarget) noexcept {
  if (aTarget == this) return;
  while (ttlCursorsHead != nullptr)
    aTarget->ttlAddCursor(ttlCursorsHead);
}

int32_t TzvServerTransactionLevelTableLink::ttlCursorCount() const noexcept {
  int32_t n = 0;
  for (TzvServerTransLinkCursor* c = ttlCursorsHead; c != nullptr; c = c->stcTransLinkNext)
    ++n;
  return n;
}

void TzvServerTransactionLevelTableLink::ttlCompleteUpgrade() {
  TLink* old;
  {
    TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
    if (!ttlUpgradeToComplete) return;
    ttlUpgradeToComplete = false;
    old = ttlConvertFrom;
  }
  TzvServerTransaction* trans = Transaction();
  if (old != nullptr) {
    trans->stRemoveLink(old);
    if (old->ttlTransactionLevel == ttlTransactionLevel) {
      if (old->ttlTransactionLevelAdded) ttlTransactionLevel->stlRemoveLink(old);
      old->ttlMoveCursorsTo(this);
      old->Free();
    }
  }
  trans->stAddLink(this);
  ttlTransactionLevel->stlAddLink(this);
}

// ---- levels --------------------------------------------------------------------------------------------------------

TzvServerTransactionLevel::~TzvServerTransactionLevel() {
  while (stlTableLinksHead != nullptr)
    stlTableLinksHead->Free();
}

void TzvServerTransactionLevel::stlAddLink(TLink* aLink) noexcept {
  if (aLink->ttlTransactionLevelAdded) return;
  aLink->ttlTransactionLevel = this;
  zvsrLinkAppend(stlTableLinksHead, stlTableLinksTail, aLink, &TLink::ttlTransactionLevelNext,
                 &TLink::ttlTransactionLevelPrev);
  aLink->ttlTransactionLevelAdded = true;
}

void TzvServerTransactionLevel::stlRemoveLink(TLink* aLink) noexcept {
  if (!aLink->ttlTransactionLevelAdded || aLink->ttlTransactionLevel != this) return;
  zvsrLinkRemove(stlTableLinksHead, stlTableLinksTail, aLink, &TLink::ttlTransactionLevelNext,
                 &TLink::ttlTransactionLevelPrev);
  aLink->ttlTransactionLevelAdded = false;
}

int32_t TzvServerTransactionLevel::stlLinkCount() const noexcept {
  int32_t n = 0;
  for (TLink* l = stlTableLinksHead; l != nullptr; l = l->ttlTransactionLevelNext)
    ++n;
  return n;
}

// ---- transactions --------------------------------------------------------------------------------------------------

TzvServerTransaction::TzvServerTransaction(TzvBufferManager* aBufferManager, TzvObject* aOwningSession, bool aSnapshot,
                                           bool aFailSafe, bool /*aOverrideForceFailsafe*/)
    : TzvBaseTransaction(aBufferManager, aOwningSession, aSnapshot, aFailSafe, &NewServerLevel) {
  if (aFailSafe) btState.Include(TzvTransactionState::tsFailsafe);
}

TzvServerTransaction::~TzvServerTransaction() {
  // Levels left open (a transaction freed without ending them) give their tables back as a rollback would.
  for (TzvServerTransactionLevel* l = TopLevel(); l != nullptr;
       l = static_cast<TzvServerTransactionLevel*>(l->tlPrev)) {
    try {
      stReleaseLevelLinks(l);
    } catch (...) {
      // Whatever could not be released in order is at least taken out of every list below.
    }
    // Links leave the transaction's map, so they go while it still exists.
    while (l->stlTableLinksHead != nullptr)
      l->stlTableLinksHead->Free();
  }
}

TzvServerTransactionLevelTableLink* TzvServerTransaction::stFindLink(const TzvServerRootTableContent* aTable) const {
  auto it = stTableLinks.find(aTable);
  return it != stTableLinks.end() ? it->second : nullptr;
}

bool TzvServerTransaction::stAddLink(TLink* aLink) {
  if (aLink->ttlTransactionAdded) return true;
  const bool added = stTableLinks.emplace(aLink->ttlTable, aLink).second;
  aLink->ttlTransactionAdded = added;
  return added;
}

void TzvServerTransaction::stRemoveLink(TLink* aLink) noexcept {
  if (!aLink->ttlTransactionAdded) return;
  auto it = stTableLinks.find(aLink->ttlTable);
  if (it != stTableLinks.end() && it->second == aLink) stTableLinks.erase(it);
  aLink->ttlTransactionAdded = false;
}

void TzvServerTransaction::Commit() {
  if (const TzvResult state = CheckState(); state != 0) throw EzvServerException(state);
  TzvServerTransactionLevel* level = TopLevel();
  if (Nested()) {
    if (!level->StopNested()) return;
    CommitNested(level);
  } else {
    CommitTopLevel(level);
  }
  stEndLevel(level);
}

void TzvServerTransaction::CommitNested(TzvServerTransactionLevel* aLevel) {
  btBufferManager->CommitTransaction(this, nullptr, false);
  auto* below = static_cast<TzvServerTransactionLevel*>(aLevel->tlPrev);
  while (TLink* link = aLevel->stlTableLinksHead) {
    aLevel->stlRemoveLink(link);
    below->stlAddLink(link);
    TLink* old = link->ttlConvertFrom;
    if (old != nullptr && old->ttlTransactionLevel == below) {
      // The upgrade now lives on the level of the link it converted: that link has served its purpose.
      below->stlRemoveLink(old);
      old->ttlMoveCursorsTo(link);
      old->Free();
    }
  }
  below->tlLSN = aLevel->tlLSN;
}

void TzvServerTransaction::CommitTopLevel(TzvServerTransactionLevel* aLevel) {
  struct THeld {
    TLink* Link;
    bool ContentOpen;
  };
  std::vector<THeld> held;
  auto release = [](TLink* aLink) {
    TzvServerRootTableContent* table = aLink->ttlTable;
    {
      TzvPadlockGuard guard(table->srtTransLinksPadlock);
      table->srtLinkRemove(aLink);
      table->srtProcessPendingRequests();
    }
  };
  TzvFlushList flushList;
  // A snapshot writes nothing: it needs no journal.
  if (btState.Contains(TzvTransactionState::tsFailsafe) && !IsSnapshot() && btJournal == nullptr)
    btJournal = stCreateJournals(aLevel);
  try {
    TLink* link = aLevel->stlTableLinksHead;
    while (link != nullptr) {
      TLink* next = link->ttlTransactionLevelNext;
      if (link->ttlExclusive && link->State() == TState::ttlsGranted) {
        link->ttlTable->srtBeginCommit(this);
        held.push_back({link, true});
      } else {
        release(link);
        link->Free();
      }
      link = next;
    }
    btCommitChangedBlocks = false;
    try {
      btBufferManager->CommitTransaction(this, &flushList, false);
    } catch (...) {
      // A commit that failed before it changed a block (a journal write that met a full disk, a block that did not
      // load) is rolled back here, while its exclusive links still hold the tables: released first, they would let
      // another transaction change blocks this one still holds. The transaction stays, marked, for the caller's
      // rollback, and reports the failure's own code.
      if (!btCommitChangedBlocks) {
        std::vector<TLink*> links;
        for (const THeld& h : held) links.push_back(h.Link);
        stRollbackUnchangedCommit(links);
      }
      throw;
    }
    for (THeld& h : held) {
      h.ContentOpen = false;
      h.Link->ttlTable->srtEndCommitContent(this);
      release(h.Link);
    }
    flushList.Flush(false);
    while (!held.empty()) {
      TLink* l = held.front().Link;
      held.erase(held.begin());
      l->ttlTable->srtEndCommit(this);
      l->Free();
    }
  } catch (...) {
    // Whatever failed, no table stays held: readers would wait on the portal and the next commit on the padlock.
    for (THeld& h : held) {
      try {
        if (h.ContentOpen) h.Link->ttlTable->srtEndCommitContent(this);
      } catch (...) {
      }
      h.Link->ttlTable->srtEndCommit(this);
      try {
        release(h.Link);
      } catch (...) {
      }
      h.Link->Free();
    }
    throw;
  }
}

void TzvServerTransaction::stRollbackUnchangedCommit(const std::vector<TLink*>& aLinks) noexcept {
  try {
    btBufferManager->RollbackTransaction(this);
  } catch (...) {
  }
  for (TLink* link : aLinks) {
    TzvServerRootTableContent* table = link->ttlTable;
    try {
      TzvPadlockGuard guard(table->srtTransLinksPadlock);
      table->srtContentRollbackEngines(this);
      table->srtContentEndTransaction(this);
    } catch (...) {
    }
  }
  MarkCorrupted();
}

TzvBaseJournalEngine* TzvServerTransaction::stCreateJournals(TzvServerTransactionLevel* aLevel) {
  auto journals = std::make_unique<TzvFolderJournals>();
  std::vector<TzvServerFolder*> folders;
  for (TLink* link = aLevel->stlTableLinksHead; link != nullptr; link = link->ttlTransactionLevelNext) {
    auto* table = dynamic_cast<TzvServerRootTable*>(link->ttlTable);
    TzvServerFolder* folder = table != nullptr ? table->srtFolder() : nullptr;
    if (folder == nullptr || folder->stTransManager == nullptr ||
        std::find(folders.begin(), folders.end(), folder) != folders.end())
      continue;
    folders.push_back(folder);
    if (TzvBaseJournalEngine* journal = folder->stTransManager->CreateFreeJournal())
      journals->Add(folder->Path(), journal, folder->stTransManager->JournalPool());
  }
  return journals->Empty() ? nullptr : journals.release();
}

void TzvServerTransaction::stEndLevel(TzvServerTransactionLevel* aLevel) {
  aLevel->Free();
  if (btTransLevelsTail == nullptr) {
    Free();
    return;
  }
  if (btWriteThroughCommit && !Nested()) {
    btWriteThroughCommit = false;
    btBufferManager->CommitTransaction(this, nullptr, true);
  }
}

void TzvServerTransaction::Rollback() {
  TzvServerTransactionLevel* level = TopLevel();
  if (!level->StopNested()) {
    // Half of a level cannot be rolled back: the level can only be rolled back as a whole from now on.
    level->MarkCorrupted();
    return;
  }
  btBufferManager->RollbackTransaction(this);
  stReleaseLevelLinks(level);
  stEndLevel(level);
}

void TzvServerTransaction::stReleaseLevelLinks(TzvServerTransactionLevel* aLevel) {
  std::set<TzvServerRootTableContent*> tables;
  for (TzvBaseTransactionLevel* l = aLevel; l != nullptr; l = l->tlPrev)
    for (TLink* link = static_cast<TzvServerTransactionLevel*>(l)->stlTableLinksHead; link != nullptr;
         link = link->ttlTransactionLevelNext)
      tables.insert(link->ttlTable);
  while (TLink* link = aLevel->stlTableLinksHead) {
    TzvServerRootTableContent* table = link->ttlTable;
    if (TLink* old = link->ttlConvertFrom) {
      // The upgrade falls back to the shared link it converted, which the level below still holds.
      stRemoveLink(link);
      stAddLink(old);
      {
        TzvPadlockGuard guard(table->srtTransLinksPadlock);
        // Every change this transaction made to the table was made under the upgrade (a shared link changes
        // nothing) and is rolled back with it: the content ownership its changed records took ends here. Left
        // standing, it would outlive the transaction, since a commit ends it only for exclusive links.
        table->srtContentEndTransaction(this);
        old->ttlConvertTo = nullptr;
        link->ttlConvertFrom = nullptr;
        table->srtLinkRemove(link);
        if (!old->ttlTableAdded) table->srtLinkAdd(old);
        table->srtProcessPendingRequests();
      }
      link->ttlMoveCursorsTo(old);
    } else {
      TzvPadlockGuard guard(table->srtTransLinksPadlock);
      table->srtContentRollbackEngines(this);
      table->srtContentEndTransaction(this);
      table->srtLinkRemove(link);
      table->srtProcessPendingRequests();
    }
    link->Free();
  }
  for (TzvServerRootTableContent* table : tables)
    table->srtContentRollbackEngines(this);
}

void TzvServerTransaction::stlRollbackDeadlocked(TzvServerTransactionLevel* aLevel) {
  auto* trans = static_cast<TzvServerTransaction*>(aLevel->tlTransaction);
  aLevel->MarkDeadlock();
  while (trans->TopLevel() != aLevel) {
    TzvServerTransactionLevel* top = trans->TopLevel();
    trans->btBufferManager->RollbackTransactionLevel(top);
    trans->stReleaseLevelLinks(top);
    top->tlNestingCount = 0;
    top->Free();
  }
  trans->btBufferManager->RollbackTransactionLevel(aLevel);
  trans->stReleaseLevelLinks(aLevel);
}

TzvTransactionInfo TzvServerTransaction::stGetInfo() const {
  TzvTransactionInfo info;
  const TzvServerTransactionLevel* top = TopLevel();
  if (top != nullptr) {
    info.tiLevel = top->Level();
    info.tiLevels.resize(static_cast<std::size_t>(top->tlLevel) + 1);
    for (const TzvBaseTransactionLevel* l = top; l != nullptr; l = l->tlPrev) {
      if (l->tlLevel < 0 || l->tlLevel > top->tlLevel) continue;
      TzvTransactionLevelInfo& e = info.tiLevels[static_cast<std::size_t>(l->tlLevel)];
      e.tliStartTime = l->tlStartTime;
      e.tliStartLSN = l->tlStartLSN;
      e.tliLSN = l->tlLSN;
      e.tliLevel = l->tlLevel;
      e.tliBlockCount = l->tlBlockCount;
      e.tliNestingCount = l->tlNestingCount;
      e.tliState = l->tlState;
    }
  }
  info.tiStartTime = btStartTime;
  info.tiStartLSN = btStartLSN;
  info.tiLSN = btLSN;
  info.tiBlockCount = btBlockCount;
  info.tiState = btState;
  return info;
}

// ---- the context's transaction -------------------------------------------------------------------------------------

TzvServerTransContextOwnedTransaction::TzvServerTransContextOwnedTransaction(TzvServerTransContext* aTransContext,
                                                                             bool aSnapshot, bool aFailSafe,
                                                                             bool aOverrideForceFailsafe)
    : TzvServerTransaction(aTransContext->stcBufferManager(), aTransContext->SessionObject(), aSnapshot, aFailSafe,
                           aOverrideForceFailsafe),
      stcotTransContext(aTransContext) {}

TzvServerTransContextOwnedTransaction::~TzvServerTransContextOwnedTransaction() {
  if (stcotTransContext != nullptr) {
    TzvPadlockGuard guard(stcotTransContext->stcTransactionPadlock);
    if (stcotTransContext->stcTransaction == this) stcotTransContext->stcTransaction = nullptr;
  }
}
