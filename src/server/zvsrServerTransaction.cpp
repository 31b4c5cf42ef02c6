#include "zvsrServerTransaction.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <thread>
#include <typeinfo>
#include <vector>

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllMemoryManager.h"
#include "zvplEvent.h"
#include "zvsdSimpleLock.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableContentLock.h"
#include "zvsrServerTransContext.h"
#include "zvsrBufferManagerObjects.h"
#include "zvplFile.h"
#include "zvplOSInfo.h"
#include "zvseJournalEngine.h"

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
  // The groups' journals still live are synced and retired (or kept on a failure) before the pool closes.
  try {
    stmCommitGroups.DrainWorker();
  } catch (...) {
    // A failed table sync: its journal stays in the folder for the next open's recovery.
  }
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

void TzvFolderJournals::PrepareMembers() {
  for (TMember& m : fjMembers) {
    if (m.Prepared) continue;
    m.Prepared = true;
    m.Journal->PrepareJournal();
  }
}

// ---- group commit --------------------------------------------------------------------------------------------------

std::atomic<bool (*)(int32_t)> TzvCommitGroupQueue::cqLeadHook{nullptr};

namespace {

TzvResult FailureCode(const std::exception_ptr& aError, TzvResult aDefault) {
  try {
    std::rethrow_exception(aError);
  } catch (const EzvBaseException& e) {
    return e.ErrorCode() != 0 ? e.ErrorCode() : aDefault;
  } catch (...) {
    return aDefault;
  }
}

} // namespace

// One group of fail-safe commits of a folder: its journal (one use of one pooled file), the files its members
// queued blocks on, and its outcome. Fields are read and changed under the queue's lock, except the journal (under
// cgAppendLock while members add blocks, then the leader's alone) and what the leader does once it writes.
class TzvCommitGroup {
public:
  enum class TState : uint8_t { gsCollecting, gsClosing, gsWriting, gsDone };

  explicit TzvCommitGroup(TzvServerTransactionMgr* aManager) : cgManager(aManager) {}

  // A member's blocks go to the group's journal; the first block of the group prepares it.
  void Append(class TzvGroupMemberJournal& aMember, TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock);

  TzvServerTransactionMgr* cgManager;
  TState cgState = TState::gsCollecting;
  int32_t cgJoined = 0;
  int32_t cgFinished = 0;
  int32_t cgCarried = 0; // members whose blocks the group writes
  std::set<TzvServerRootTableContent*> cgTables;
  // When the last member joined: a leader lets commits queued on its tables' padlocks join while they keep coming.
  std::chrono::steady_clock::time_point cgLastJoin = std::chrono::steady_clock::now();
  // The used-block count of every file a member bound, as it stood before the group's first commit of the file.
  std::map<TzvBaseFile*, uint32_t> cgUsedBefore;
  // The journal: made on the group's first block.
  std::mutex cgAppendLock;
  std::unique_ptr<TzvFolderJournals> cgJournal;
  Tzv1xJournalEngine* cgEngine = nullptr;
  bool cgReady = false; // prepared
  uint64_t cgAppends = 0;
  // The files every member queued blocks on; the journal passes to it when the group writes.
  std::unique_ptr<TzvFlushList> cgFiles = std::make_unique<TzvFlushList>();
  // A member failed after it changed blocks: the group writes nothing and takes every queued block back.
  bool cgBroken = false;
  TzvString cgBrokenText;
  TzvResult cgBrokenCode = 0;
  // The outcome, set by the leader.
  bool cgFailed = false;
  bool cgDurableFailure = false; // the commits stand in memory but are not durable (15445)
  TzvResult cgCode = 0;
  TzvString cgText;
};

// The journal a member of a group commits with: its blocks go to the group's journal, which the leader seals.
class TzvGroupMemberJournal : public TzvBaseJournalEngine {
public:
  explicit TzvGroupMemberJournal(std::shared_ptr<TzvCommitGroup> aGroup)
      : TzvBaseJournalEngine(TzvString()), gmGroup(std::move(aGroup)) {}
  void PrepareJournal() override {}
  void AddBlock(TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock) override {
    gmGroup->Append(*this, aTrans, aBlock);
  }
  void FinalizeJournal() override {}
  // The group's journal rolls its commits forward: each commit stamps its files' headers first.
  bool HoldsAfterImages() const override { return true; }

  std::shared_ptr<TzvCommitGroup> gmGroup;
  // Where this member's entries began, and how many blocks it added: while nobody added after it, a failed member's
  // entries are taken out again.
  bool gmAppended = false;
  uint64_t gmFirstAppend = 0;
  uint64_t gmAppends = 0;
  Tzv1xJournalEngine::TMark gmMark;
};

void TzvCommitGroup::Append(TzvGroupMemberJournal& aMember, TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock) {
  std::lock_guard<std::mutex> guard(cgAppendLock);
  if (!cgReady) {
    // A journal whose preparation failed holds no entry: the next block tries a new one (the disk may have room
    // again), and meets the failure's own cause when it fails too.
    cgJournal.reset();
    cgEngine = nullptr;
    {
      TzvBaseJournalEngine* journal = cgManager->CreateFreeJournal();
      cgEngine = dynamic_cast<Tzv1xJournalEngine*>(journal);
      if (cgEngine == nullptr) {
        zvFreeAndNil(journal);
        throw EzvBaseJournalEngineException(zvrcWriteFailure,
                                            u"The folder's journal class cannot serve a group of commits. No commit "
                                            u"took place.");
      }
      cgJournal = std::make_unique<TzvFolderJournals>();
      cgJournal->Add(cgManager->stmFolder->Path(), journal, cgManager->JournalPool());
      // The group's journal holds the images its commits leave: a replay completes the group, and its retirement
      // needs no sync of its own (see TzvBaseJournalEngine::NoteRetirementPending).
      cgEngine->RollForward(true);
      cgJournal->PrepareMembers();
      cgReady = true;
    }
  }
  if (!aMember.gmAppended) {
    aMember.gmAppended = true;
    aMember.gmFirstAppend = cgAppends;
    aMember.gmMark = cgEngine->Mark();
  }
  ++cgAppends;
  ++aMember.gmAppends;
  cgJournal->AddBlock(aTrans, aBlock);
}

std::shared_ptr<TzvCommitGroup> TzvCommitGroupQueue::Enter(std::span<TzvServerRootTableContent* const> aTables,
                                                           bool aJoin) {
  // Every commit holding tables asks every folder its level links (a read-only statement's commit asks the folder of
  // the table it read, as every other session's does): while the folder has no group at all, the answer needs no
  // lock. A group naming one of aTables is made by a commit holding that table's commit padlock and gives up nothing
  // before the group is queued; the caller holds those padlocks now, taken after that commit let them go, so the
  // group's count is seen here (or a later one), and no new group can name these tables until the caller lets them
  // go. A count of none means no group writes them.
  if (!aJoin && cqGroupCount.load(std::memory_order_acquire) == 0) return nullptr;
  std::unique_lock<std::mutex> lock(cqLock);
  for (;;) {
    bool blocked = false;
    for (const std::shared_ptr<TzvCommitGroup>& g : cqGroups) {
      const bool joinable = aJoin && g == cqGroups.back() && g->cgState == TzvCommitGroup::TState::gsCollecting;
      if (joinable) continue;
      for (TzvServerRootTableContent* table : aTables)
        if (g->cgTables.count(table) != 0) blocked = true;
    }
    if (!blocked) break;
    cqChanged.wait(lock);
  }
  if (!aJoin) return nullptr;
  if (cqGroups.empty() || cqGroups.back()->cgState != TzvCommitGroup::TState::gsCollecting) {
    cqGroups.push_back(std::make_shared<TzvCommitGroup>(cqManager));
    cqGroupCount.store(static_cast<int32_t>(cqGroups.size()), std::memory_order_release);
  }
  std::shared_ptr<TzvCommitGroup> group = cqGroups.back();
  ++group->cgJoined;
  group->cgLastJoin = std::chrono::steady_clock::now();
  group->cgTables.insert(aTables.begin(), aTables.end());
  return group;
}

bool TzvCommitGroupQueue::Pending(const TzvServerRootTableContent* aTable) {
  std::lock_guard<std::mutex> guard(cqLock);
  auto* table = const_cast<TzvServerRootTableContent*>(aTable);
  return std::any_of(cqGroups.begin(), cqGroups.end(),
                     [table](const std::shared_ptr<TzvCommitGroup>& g) { return g->cgTables.count(table) != 0; });
}

void TzvCommitGroupQueue::NoteFiles(TzvCommitGroup& aGroup, TzvBaseTransaction* aTrans) noexcept {
  std::lock_guard<std::mutex> guard(cqLock);
  try {
    for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext)
      if (!f->IsTemporary()) aGroup.cgUsedBefore.emplace(f, f->fiUsedBlocks);
  } catch (...) {
    // Out of memory: a file left out keeps its count should the group be taken back (its queue is still emptied).
  }
}

namespace {

// A member's failure makes the group write nothing: every member reports it. The first failure is the one named.
void BreakGroup(TzvCommitGroup& aGroup, const std::exception_ptr& aFailure) {
  if (!aGroup.cgBroken) {
    aGroup.cgBroken = true;
    aGroup.cgBrokenText = aFailure ? zvExceptionText(aFailure) : TzvString(u"a commit of the group failed");
    aGroup.cgBrokenCode = aFailure ? FailureCode(aFailure, zvrcWriteFailure) : zvrcWriteFailure;
  }
  if (aGroup.cgState == TzvCommitGroup::TState::gsCollecting) aGroup.cgState = TzvCommitGroup::TState::gsClosing;
}

} // namespace

void TzvCommitGroupQueue::Leave(TzvGroupMemberJournal& aMember, TzvFlushList* aFlushList, bool aChanged,
                                const std::exception_ptr& aFailure) {
  TzvCommitGroup& g = *aMember.gmGroup;
  std::lock_guard<std::mutex> guard(cqLock);
  ++g.cgFinished;
  if (aFlushList != nullptr) {
    for (int32_t i = 0; i < aFlushList->Count(); ++i) {
      TzvBaseFile* f = aFlushList->File(i);
      if (!g.cgFiles->HasFile(f)) g.cgFiles->AddFile(f);
    }
    if (aFlushList->flLSN > g.cgFiles->flLSN) g.cgFiles->flLSN = aFlushList->flLSN;
    aFlushList->ClearFiles();
    zvFreeAndNil(aFlushList->flJournal);
    ++g.cgCarried;
  } else if (aChanged) {
    // Its blocks were committed and then taken back with every block queued on its files, other members' too: the
    // group cannot be written any more.
    BreakGroup(g, aFailure);
  } else if (aMember.gmAppended) {
    std::lock_guard<std::mutex> append(g.cgAppendLock);
    // Nothing of it changed: its entries go again while they are the journal's last. Entries of another member
    // follow them, or it wrote its image over an earlier member's entry of the same block (the journal keeps one
    // entry per block): a replay would write images of a commit that did not take place, so the group is broken (no
    // commit of it is written; each member reports it).
    if (g.cgAppends - aMember.gmFirstAppend == aMember.gmAppends && g.cgEngine->RewrittenSince(aMember.gmMark) == 0) {
      g.cgEngine->Rewind(aMember.gmMark);
      g.cgAppends = aMember.gmFirstAppend;
    } else {
      BreakGroup(g, aFailure);
    }
  }
  cqChanged.notify_all();
}

bool TzvCommitGroupQueue::WritersQueued(const TzvCommitGroup& aGroup) noexcept {
  return std::any_of(aGroup.cgTables.begin(), aGroup.cgTables.end(), [](TzvServerRootTableContent* aTable) {
    if (aTable->srtCommitWaiters.load() > 0) return true;
    TzvPadlockGuard guard(aTable->srtTransLinksPadlock);
    if (aTable->srtTransLinksPendingUpgrade != nullptr) return true;
    // Readers queued behind a writer do not join a group.
    for (TLink* l = aTable->srtTransLinksPendingHead; l != nullptr; l = l->ttlTableNext)
      if (l->ttlExclusive) return true;
    return false;
  });
}

void TzvCommitGroupQueue::AwaitDurable(TzvCommitGroup& aGroup) {
  using TState = TzvCommitGroup::TState;
  std::unique_lock<std::mutex> lock(cqLock);
  while (aGroup.cgState != TState::gsDone) {
    if (cqGroups.front().get() == &aGroup && aGroup.cgState != TState::gsWriting) {
      if (aGroup.cgState == TState::gsCollecting) {
        if (auto hook = cqLeadHook.load(); hook != nullptr && hook(aGroup.cgJoined)) {
          cqChanged.wait_for(lock, std::chrono::milliseconds(2));
          continue;
        }
        // Writers queued on one of the group's tables (for its content lock or its commit padlock) are members on
        // their way: they pass the table on one after the other, so the leader lets them join while they keep
        // joining, each within cMaxJoinGap of the last (one held up for longer, e.g. behind a commit that waits for
        // this group, goes to the next group). Without queued writers it leads at once.
        if (WritersQueued(aGroup) &&
            std::chrono::steady_clock::now() - aGroup.cgLastJoin < cMaxJoinGap) {
          cqChanged.wait_for(lock, cMaxJoinGap / 4);
          continue;
        }
        // Commits arriving from now on form the next group.
        aGroup.cgState = TState::gsClosing;
      }
      if (aGroup.cgJoined == aGroup.cgFinished) {
        aGroup.cgState = TState::gsWriting;
        lock.unlock();
        Lead(aGroup);
        lock.lock();
        aGroup.cgState = TState::gsDone;
        cqGroups.pop_front();
        cqGroupCount.store(static_cast<int32_t>(cqGroups.size()), std::memory_order_release);
        cqChanged.notify_all();
        break;
      }
    }
    cqChanged.wait(lock);
  }
  if (!aGroup.cgFailed) return;
  if (aGroup.cgDurableFailure) throw EzvCommitNotDurableException(aGroup.cgCode, u"%s", {aGroup.cgText});
  throw EzvServerException(aGroup.cgCode, u"%s", {aGroup.cgText});
}

// ---- the folder's journal worker -----------------------------------------------------------------------------------

std::atomic<bool> TzvCommitGroupQueue::cqHoldWorker{false};

// A group's leader returns once its journal is sealed and synced and its table files are written; this thread then
// syncs those table files (through descriptors of their own, see TzvBaseFile::OpenSyncHandle) and writes and syncs
// the journal's retirement, in the order the groups were led, and hands the file back to the pool. Until then the
// journal is live, and the next group's journal carries its entries for the blocks it does not hold itself
// (Tzv1xJournalEngine::Carry), so the newest live journal alone rebuilds every image not yet durable, whatever order
// a recovery takes the live journals in. A failed sync keeps the journal (and every later one) for the recovery at
// the folder's next open; later writers of the folder see the failure.
class TzvJournalWorker {
public:
  struct TJob {
    uint64_t Seq = 0;
    std::unique_ptr<TzvFolderJournals> Journal;
    Tzv1xJournalEngine* Engine = nullptr;
    std::vector<std::pair<int, TzvString>> Files; // descriptors to sync, with the file's name for messages
    bool KeptLive = false; // its tables synced but its retirement failed: the file stays for the next open
  };

  TzvJournalWorker() = default;
  TzvJournalWorker(const TzvJournalWorker&) = delete;
  TzvJournalWorker& operator=(const TzvJournalWorker&) = delete;
  ~TzvJournalWorker() {
    {
      std::lock_guard<std::mutex> guard(wkLock);
      wkStop = true;
    }
    wkChanged.notify_all();
    if (wkThread.joinable()) wkThread.join();
  }

  // The number of the next group to lead; the worker completes groups in this order.
  uint64_t NextSeq() {
    std::lock_guard<std::mutex> guard(wkLock);
    return ++wkSeq;
  }

  // Before aEngine's seal: its own entries are stamped aSeq and the newest live journal's entries still live are
  // carried into it. Under the worker's lock, so that the older journal is not handed back (and reused) meanwhile.
  uint32_t Carry(Tzv1xJournalEngine& aEngine, uint64_t aSeq) {
    std::lock_guard<std::mutex> guard(wkLock);
    const Tzv1xJournalEngine* newest = wkJobs.empty() ? nullptr : wkJobs.back().Engine;
    aEngine.Carry(newest, aSeq, wkDone + 1);
    return aEngine.CarriedEntries();
  }

  void Push(TJob aJob) {
    {
      std::lock_guard<std::mutex> guard(wkLock);
      if (!wkThread.joinable()) wkThread = std::thread([this] { Run(); });
      wkJobs.push_back(std::move(aJob));
      wkBusy->Set(true);
    }
    wkChanged.notify_all();
  }

  // Waits until every job handed over is done; raises the failure when one failed.
  void Drain() {
    std::unique_lock<std::mutex> lock(wkLock);
    ++wkDraining;
    wkChanged.notify_all();
    wkChanged.wait(lock, [this] { return wkJobs.empty(); });
    --wkDraining;
    if (wkFailed)
      throw EzvServerException(zvrcTransactionCorrupt,
                               u"An earlier commit of the folder could not be made durable: %s. It is completed at "
                               u"the next open of the folder. No commit took place.",
                               {wkFailure});
  }

  bool Failed(TzvString& aText) {
    std::lock_guard<std::mutex> guard(wkLock);
    aText = wkFailure;
    return wkFailed;
  }

  // True while a job is queued or a job failed (set under wkLock): a drain then has something to wait for or raise.
  const std::shared_ptr<TzvFolderWorkerBusy> wkBusy = std::make_shared<TzvFolderWorkerBusy>();

  std::size_t Live() {
    std::lock_guard<std::mutex> guard(wkLock);
    return wkJobs.size();
  }

private:
  void Run() {
    std::unique_lock<std::mutex> lock(wkLock);
    for (;;) {
      wkChanged.wait(lock, [this] {
        return wkStop || (!wkJobs.empty() && (wkDraining > 0 || !TzvCommitGroupQueue::cqHoldWorker.load()));
      });
      if (wkJobs.empty()) return; // stopping, nothing left
      // Every job queued so far in one batch: each table file synced once for all of them.
      const std::size_t batch = wkJobs.size();
      std::vector<TJob*> jobs;
      for (TJob& job : wkJobs)
        jobs.push_back(&job); // a deque keeps its elements in place when a leader appends
      const bool skip = wkFailed;
      lock.unlock();
      // The jobs stay in the queue (a leader may copy from the newest) and only this thread takes them out.
      TzvString failure;
      std::size_t retired = 0;
      if (!skip) failure = Complete(jobs, retired);
      lock.lock();
      for (std::size_t i = 0; i < batch; ++i) {
        TJob& job = wkJobs.front();
        for (const auto& [fd, name] : job.Files) {
          int error = 0;
          zvplFileClose(fd, error);
        }
        // Not durable: the journal stays live in the folder, so the next open completes the commits.
        if (i >= retired || job.KeptLive) job.Journal->KeepFile();
        if (i < retired) wkDone = job.Seq;
        // Back to the pool (retired) or kept, under the lock: no leader copies from it any more.
        wkJobs.pop_front();
      }
      if (!failure.empty() && !wkFailed) {
        wkFailed = true;
        wkFailure = failure;
      }
      // A failed worker stays busy: every later writer's drain raises its failure.
      if (wkJobs.empty() && !wkFailed) wkBusy->Set(false);
      wkChanged.notify_all();
    }
  }

  // aJobs (the queue's first): every table file they name synced once, then their journals retired in order (the
  // retirement left to the next sync of the file, or of the folder before another writer, as a group's commit did:
  // a replay of a journal whose tables are synced writes what they hold, and a later group's journal holds the
  // header of every file it writes, so the older journal is written over or left alone by its header's LSN). The
  // failure's text, or ""; aRetired the jobs retired.
  static TzvString Complete(const std::vector<TJob*>& aJobs, std::size_t& aRetired) {
    aRetired = 0;
    // Files are told apart by device and inode alone: a full fstat asks for the times too, which makes the
    // kernel give the file's next write a fine-grained modification time and dirty its inode.
    std::set<std::pair<uint64_t, uint64_t>> synced;
    for (const TJob* job : aJobs)
      for (const auto& [fd, name] : job->Files) {
        TzvplFileIdentity id;
        if (zvplGetFileIdentity(fd, id) && !synced.insert({id.Device, id.Inode}).second) continue;
        int error = 0;
        if (!zvplFileSync(fd, error))
          return u"syncing the file \"" + name + u"\" failed: " + zvUtf8ToString(zvplErrorText(error));
      }
    for (; aRetired < aJobs.size(); ++aRetired) {
      try {
        aJobs[aRetired]->Journal->Retire();
      } catch (...) {
        // Its tables are synced, so its commits are durable: a journal that could not be retired (a full disk)
        // stays in the folder, and the next open's replay writes what the tables hold or skips files a later
        // commit stamped. Later commits go on.
        aJobs[aRetired]->KeptLive = true;
      }
    }
    return TzvString();
  }

  std::mutex wkLock;
  std::condition_variable wkChanged;
  std::deque<TJob> wkJobs; // the front one is being completed
  std::thread wkThread;
  uint64_t wkSeq = 0;
  uint64_t wkDone = 0; // the last group whose tables were synced and whose journal was retired
  int32_t wkDraining = 0;
  bool wkStop = false;
  bool wkFailed = false;
  TzvString wkFailure;
};

namespace {

// After a group's deferred write-back: its files' sync descriptors and its journal go to the worker. A file that
// gives no descriptor is synced here; should opening one fail, every file is synced here and the journal retired
// durably, as a commit without the worker does.
void HandToWorker(TzvJournalWorker& aWorker, TzvFlushList& aFiles, Tzv1xJournalEngine* aEngine, uint64_t aSeq) {
  TzvJournalWorker::TJob job;
  job.Seq = aSeq;
  job.Engine = aEngine;
  try {
    for (int32_t i = 0; i < aFiles.Count(); ++i) {
      TzvBaseFile* file = aFiles.File(i);
      const int fd = file->OpenSyncHandle();
      if (fd < 0) {
        file->FlushFile(true, nullptr);
        continue;
      }
      job.Files.emplace_back(fd, file->FileName());
    }
  } catch (...) {
    for (const auto& [fd, name] : job.Files) {
      int error = 0;
      zvplFileClose(fd, error);
    }
    try {
      for (int32_t i = 0; i < aFiles.Count(); ++i)
        aFiles.File(i)->FlushFile(true, nullptr);
    } catch (...) {
      for (int32_t i = 0; i < aFiles.Count(); ++i)
        aFiles.File(i)->fiFlushFailed = true;
      aFiles.HandOverJournal({});
      throw;
    }
    aEngine->RollForward(false);
    aFiles.RetireJournal();
    return;
  }
  job.Journal.reset(static_cast<TzvFolderJournals*>(aFiles.flJournal));
  aFiles.flJournal = nullptr;
  aWorker.Push(std::move(job));
}

} // namespace

TzvCommitGroupQueue::~TzvCommitGroupQueue() {
  try {
    DrainWorker();
  } catch (...) {
  }
  std::shared_ptr<TzvJournalWorker> worker;
  {
    std::lock_guard<std::mutex> guard(cqWorkerLock);
    worker.swap(cqWorker);
  }
  TzvBaseJournalEngine::ForgetFolderWorker(this);
}

TzvJournalWorker& TzvCommitGroupQueue::Worker() {
  std::lock_guard<std::mutex> guard(cqWorkerLock);
  if (cqWorker == nullptr) {
    cqWorker = std::make_shared<TzvJournalWorker>();
    std::weak_ptr<TzvJournalWorker> weak = cqWorker;
    TzvBaseJournalEngine::NoteFolderWorker(
        this, zvStringToUtf8(cqManager->stmFolder->Path()), std::make_shared<std::function<void()>>([weak] {
          if (const std::shared_ptr<TzvJournalWorker> w = weak.lock()) w->Drain();
        }),
        cqWorker->wkBusy);
  }
  return *cqWorker;
}

void TzvCommitGroupQueue::DrainWorker() {
  std::shared_ptr<TzvJournalWorker> worker;
  {
    std::lock_guard<std::mutex> guard(cqWorkerLock);
    worker = cqWorker;
  }
  if (worker != nullptr) worker->Drain();
}

std::size_t TzvCommitGroupQueue::LiveJournals() {
  std::shared_ptr<TzvJournalWorker> worker;
  {
    std::lock_guard<std::mutex> guard(cqWorkerLock);
    worker = cqWorker;
  }
  return worker != nullptr ? worker->Live() : 0;
}

void TzvCommitGroupQueue::Lead(TzvCommitGroup& aGroup) {
  TzvFlushList& files = *aGroup.cgFiles;
  // No journal was prepared (no member journaled a block, or its preparation failed and holds nothing): an empty one
  // still makes the write-back sync its files.
  if (!aGroup.cgReady) aGroup.cgJournal = std::make_unique<TzvFolderJournals>();
  if (aGroup.cgCarried == 0 && !aGroup.cgBroken) {
    // Every member failed before it changed a block (each reports its own failure): nothing to write, and the
    // journal, prepared but never sealed, is retired for the next use.
    files.flJournal = aGroup.cgJournal.release();
    try {
      files.RetireJournal();
    } catch (...) {
    }
    return;
  }
  std::exception_ptr sealError;
  uint64_t seq = 0;
  if (aGroup.cgBroken) {
    aGroup.cgCode = aGroup.cgBrokenCode;
    aGroup.cgText = u"A commit of the same group failed, and every commit of the group was taken back. No commit "
                    u"took place: " +
                    aGroup.cgBrokenText;
  } else {
    try {
      if (aGroup.cgReady) {
        TzvJournalWorker& worker = Worker();
        TzvString failure;
        if (worker.Failed(failure))
          throw EzvServerException(zvrcTransactionCorrupt,
                                   u"An earlier commit of the folder could not be made durable: %s. It is completed "
                                   u"at the next open of the folder.",
                                   {failure});
        // The images of the journals still live that this one does not hold follow its own entries.
        seq = worker.NextSeq();
        cqCarried.fetch_add(worker.Carry(*aGroup.cgEngine, seq));
      }
      // One seal and one sync of the journal for every member.
      if (aGroup.cgReady) aGroup.cgJournal->FinalizeJournal();
    } catch (...) {
      sealError = std::current_exception();
      aGroup.cgCode = FailureCode(sealError, zvrcWriteFailure);
      aGroup.cgText = u"The journal of the commit's group could not be completed. No commit took place: " +
                      zvExceptionText(sealError);
    }
  }
  if (aGroup.cgBroken || sealError) {
    // No table byte was written: every block the group queued is taken back (the cache shows the files as they are
    // on disk again), and the journal is retired so that it never replays over later commits.
    aGroup.cgFailed = true;
    TzvBufferManager* bm = cqManager->btmBufferManager;
    bm->Lock();
    for (int32_t i = 0; i < files.Count(); ++i) {
      try {
        files.File(i)->RollbackUnwritten();
      } catch (...) {
      }
    }
    for (const auto& [file, used] : aGroup.cgUsedBefore) {
      try {
        file->RollbackUnwritten();
      } catch (...) {
      }
      file->fiUsedBlocks = used;
    }
    bm->Unlock();
    files.flJournal = aGroup.cgJournal.release();
    try {
      if (files.flJournal != nullptr) files.flJournal->Retire();
      zvFreeAndNil(files.flJournal);
    } catch (...) {
      // Not retired: its files stay held until a later retirement succeeds (nothing is left to write to them).
      for (int32_t i = 0; i < files.Count(); ++i)
        files.File(i)->fiFlushFailed = true;
      files.HandOverJournal({});
    }
    files.ClearFiles();
    return;
  }
  files.flJournal = aGroup.cgJournal.release();
  cqGroupsLed.fetch_add(1);
  cqCommitsGrouped.fetch_add(aGroup.cgCarried);
  // With a sealed journal the files are written without a sync; the folder's worker syncs them and retires the
  // journal after the members returned (their commits are durable by the journal's seal). Without one (no member
  // journaled a block) each file is written and synced here.
  files.flSyncLater = aGroup.cgReady;
  try {
    // Each file once, then (deferred or not) one sync of each and the one retirement.
    files.Flush(false);
    if (files.flSyncLater) HandToWorker(Worker(), files, aGroup.cgEngine, seq);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    aGroup.cgFailed = true;
    aGroup.cgDurableFailure = true;
    aGroup.cgCode = FailureCode(error, zvrcCommitNotDurable);
    aGroup.cgText = zvExceptionText(error);
  }
  files.ClearFiles();
}

// ---- links ---------------------------------------------------------------------------------------------------------

TzvServerTransactionLevelTableLink::TzvServerTransactionLevelTableLink(TzvServerTransactionLevel* aLevel,
                                                                       TzvServerRootTableContent* aTable,
                                                                       bool aExclusive, TLink* aConvertFrom,
                                                                       TzvLockFailureReason* aReason)
    : ttlReason(aReason), ttlTransactionLevel(aLevel),
      ttlTransaction(aLevel != nullptr ? static_cast<TzvServerTransaction*>(aLevel->tlTransaction) : nullptr),
      ttlTable(aTable), ttlExclusive(aExclusive) {
  TzvServerTransaction* trans = Transaction();
  if (trans->IsSnapshot() && aTable->srtContentScope() != TzvTableScope::tsTempUnnamed) {
    // Snapshot readers never wait and never block: they read the images of their start.
    ttlExclusive = false;
    ttlSnapshot = true;
    ttlState = TState::ttlsGranted;
    ttlGrantSettled = true;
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
  if (decision == TzvContentLockDecision::cldGrant) {
    ttlState = TState::ttlsGranted;
    ttlGrantSettled = true;
  }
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
  if (ttlGrantSettled && !ttlTableAdded && ttlConvertTo == nullptr && ttlConvertFrom == nullptr) {
    // Out of the table's lists (its owner took it out under the padlock): no other thread reaches it any more.
    if (TzvServerTransaction* trans = Transaction(); trans != nullptr) trans->stRemoveLink(this);
    if (ttlTransactionLevelAdded) ttlTransactionLevel->stlRemoveLink(this);
    zvFreeAndNil(ttlEvent);
    return;
  }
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

TzvServerTransactionLevelTableLink::TState TzvServerTransactionLevelTableLink::State() {
  if (ttlGrantSettled) return TState::ttlsGranted;
  TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
  return ttlState;
}

void TzvServerTransactionLevelTableLink::ttlDropReason() {
  if (ttlGrantSettled) {
    ttlReason = nullptr;
    return;
  }
  TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
  ttlReason = nullptr;
}

void TzvServerTransactionLevelTableLink::ttlPrepareWait() {
  // A request granted at once needs no event.
  if (ttlGrantSettled) return;
  TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
  if (ttlEvent == nullptr && (ttlState == TState::ttlsPending || ttlState == TState::ttlsPendingUpgrade))
    ttlEvent = new TzvEvent();
}

TzvResult TzvServerTransactionLevelTableLink::WaitFor() {
  // Granted at once (the usual request): the constructor saw the grant, no visit to the padlock.
  if (ttlGrantSettled) return 0;
  TzvEvent* event;
  {
    TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
    if (ttlState == TState::ttlsGranted && !ttlUpgradeToComplete) {
      ttlGrantSettled = true;
      return 0;
    }
    event = ttlState == TState::ttlsGranted ? nullptr : ttlEvent;
  }
  if (event != nullptr) {
    bool signalled = false;
    bool waited = false;
    {
      // A failure of the session ends the wait at once: the failing thread signals the event. The remaining time
      // is read after the scope is in place and is 1 (no wait) for a request already failed.
      const TzvFailureWakeScope wake(event);
      const int32_t remaining = zvGetRemainingTime();
      if (remaining > zvcMinLinkWait) {
        waited = true;
        try {
          signalled = event->WaitForQuietly(static_cast<uint32_t>(remaining)) == zvplWaitObject0;
        } catch (...) {
          signalled = false;
        }
      }
    }
    if (waited && !signalled) {
      // The table signals the event under its padlock, so it is freed under it too.
      TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
      zvFreeAndNil(ttlEvent);
    }
  }
  {
    TzvPadlockGuard guard(ttlTable->srtTransLinksPadlock);
    if (ttlState != TState::ttlsGranted) return zvrcLockTimeout;
  }
  ttlCompleteUpgrade();
  ttlGrantSettled = true;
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
                                           bool aFailSafe, bool /*aOverrideForceFailsafe*/, TDateTime aStartTime)
    : TzvBaseTransaction(aBufferManager, aOwningSession, aSnapshot, aFailSafe, &NewServerLevel, aStartTime) {
  if (aFailSafe) btState.Include(TzvTransactionState::tsFailsafe);
}

TzvServerTransaction::~TzvServerTransaction() {
  // A kept level 0 ended with its transaction: it goes without a rollback.
  if (TzvServerTransactionLevel* kept = stKeptLevel; kept != nullptr) {
    stKeptLevel = nullptr;
    btTransLevelsTail = kept;
    kept->Free();
  }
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

void TzvServerTransaction::stRestart(bool aFailSafe, TDateTime aStartTime) {
  TzvServerTransactionLevel* level = stKeptLevel;
  stKeptLevel = nullptr;
  Restart(level, aStartTime);
  if (aFailSafe) btState.Include(TzvTransactionState::tsFailsafe);
}

TzvServerTransactionLevelTableLink* TzvServerTransaction::stFindLink(const TzvServerRootTableContent* aTable) const {
  return stTableLinks.Find(aTable);
}

bool TzvServerTransaction::stAddLink(TLink* aLink) {
  if (aLink->ttlTransactionAdded) return true;
  const bool added = stTableLinks.Add(aLink->ttlTable, aLink);
  aLink->ttlTransactionAdded = added;
  return added;
}

void TzvServerTransaction::stRemoveLink(TLink* aLink) noexcept {
  if (!aLink->ttlTransactionAdded) return;
  stTableLinks.Remove(aLink->ttlTable, aLink);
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

namespace {

// The root table behind a content link; the exact class is compared first (the full cast walks the hierarchy, and a
// commit asks for every link).
TzvServerRootTable* LinkedRootTable(TzvServerRootTableContent* aContent) {
  if (aContent != nullptr && typeid(*aContent) == typeid(TzvServerRootTable))
    return static_cast<TzvServerRootTable*>(aContent);
  return dynamic_cast<TzvServerRootTable*>(aContent);
}

// A list whose first N items stay in place: a commit's links, tables and folders are few (a statement's commit holds
// one or two links of one folder), and the commit then allocates and frees nothing for them. More go to memory of
// the zvGetMem family.
template <class T, std::size_t N> class TzvFewItems {
public:
  void Add(const T& aItem) {
    if (fMore.empty()) {
      if (fCount < N) {
        fInPlace[fCount++] = aItem;
        return;
      }
      fMore.assign(fInPlace.begin(), fInPlace.end());
    }
    fMore.push_back(aItem);
    ++fCount;
  }
  // Takes the last item off again.
  void RemoveLast() noexcept {
    if (!fMore.empty()) fMore.pop_back();
    --fCount;
  }
  std::size_t Size() const noexcept { return fCount; }
  bool Empty() const noexcept { return fCount == 0; }
  T* begin() noexcept { return fMore.empty() ? fInPlace.data() : fMore.data(); }
  T* end() noexcept { return begin() + fCount; }
  const T* begin() const noexcept { return fMore.empty() ? fInPlace.data() : fMore.data(); }
  const T* end() const noexcept { return begin() + fCount; }
  T& operator[](std::size_t aIndex) noexcept { return begin()[aIndex]; }
  std::span<const T> Items() const noexcept { return {begin(), fCount}; }

private:
  std::array<T, N> fInPlace;
  std::size_t fCount = 0;
  std::vector<T, TzvMemAllocator<T>> fMore;
};

using TzvCommitManagers = TzvFewItems<TzvServerTransactionMgr*, 2>;

// Adds the transaction manager of aTable's folder to aManagers, once.
void AddLinkedManager(TzvServerRootTableContent* aTable, TzvCommitManagers& aManagers) {
  TzvServerRootTable* table = LinkedRootTable(aTable);
  TzvServerFolder* folder = table != nullptr ? table->srtFolder() : nullptr;
  if (folder == nullptr || folder->stTransManager == nullptr) return;
  if (std::find(aManagers.begin(), aManagers.end(), folder->stTransManager) == aManagers.end())
    aManagers.Add(folder->stTransManager);
}

// The transaction managers of the folders of the tables aLevel links, each once.
void LinkedManagers(TzvServerTransactionLevel* aLevel, TzvCommitManagers& aManagers) {
  for (TLink* link = aLevel->stlTableLinksHead; link != nullptr; link = link->ttlTransactionLevelNext)
    AddLinkedManager(link->ttlTable, aManagers);
}

// Takes aLink out of its table's lists and lets the requests it held back go on.
void GiveBackLink(TzvServerTransactionLevelTableLink* aLink) {
  TzvServerRootTableContent* table = aLink->ttlTable;
  TzvPadlockGuard guard(table->srtTransLinksPadlock);
  table->srtLinkRemove(aLink);
  table->srtProcessPendingRequests();
}

} // namespace

bool TzvServerTransaction::stHoldsNoTable(TzvServerTransactionLevel* aLevel) const {
  // A fail-safe commit keeps journals of the folders it links, whatever it changed.
  if (btState.Contains(TzvTransactionState::tsFailsafe) && !IsSnapshot() && btJournal == nullptr) return false;
  for (TLink* link = aLevel->stlTableLinksHead; link != nullptr; link = link->ttlTransactionLevelNext)
    if (link->ttlExclusive && link->State() == TState::ttlsGranted) return false;
  return true;
}

// Kept out of the commit's own code: a failure path, and the commit's unit stays within the inliner's budget.
template <class F>
[[gnu::cold, gnu::noinline]] void TzvServerTransaction::stRollbackUnchangedCommit(const F& aForEachLink) noexcept {
  try {
    btBufferManager->RollbackTransaction(this);
  } catch (...) {
  }
  aForEachLink([this](TLink* aLink) noexcept {
    TzvServerRootTableContent* table = aLink->ttlTable;
    try {
      TzvPadlockGuard guard(table->srtTransLinksPadlock);
      table->srtContentRollbackEngines(this);
      table->srtContentEndTransaction(this);
    } catch (...) {
    }
  });
  MarkCorrupted();
}

void TzvServerTransaction::stCommitHoldingNoTable(TzvServerTransactionLevel* aLevel) {
  // What CommitTopLevel does where it holds no link through the block commit: every link is given back first (a
  // read's shared link, a request not granted), then the cache commits; nothing is bracketed, grouped or journaled.
  for (TLink* link = aLevel->stlTableLinksHead; link != nullptr;) {
    TLink* next = link->ttlTransactionLevelNext;
    GiveBackLink(link);
    link->Free();
    link = next;
  }
  btCommitChangedBlocks = false;
  // A level that changed no block (a read, or private tables changed in place) needs no flush list.
  if (btBufferManager->CommitTransactionUnchanged(this)) return;
  TzvFlushList flushList;
  try {
    btBufferManager->CommitTransaction(this, &flushList, false);
  } catch (...) {
    if (!btCommitChangedBlocks) stRollbackUnchangedCommit([](const auto&) {});
    throw;
  }
  flushList.Flush(false);
}

void TzvServerTransaction::CommitTopLevel(TzvServerTransactionLevel* aLevel) {
  if (stHoldsNoTable(aLevel)) {
    stCommitHoldingNoTable(aLevel);
    return;
  }
  struct THeld {
    TLink* Link;
    bool ContentOpen;
    // The table's commit padlock and portal are held (every written table but one private to this transaction).
    bool Bracketed;
  };
  // The links held through the commit; those from ended on are still to be freed.
  TzvFewItems<THeld, 4> held;
  std::size_t ended = 0;
  auto endContent = [this](const THeld& aHeld) {
    if (aHeld.Bracketed)
      aHeld.Link->ttlTable->srtEndCommitContent(this);
    else
      aHeld.Link->ttlTable->srtContentEndTransaction(this);
  };
  TzvFlushList flushList;
  TzvCommitManagers managers;
  // A fail-safe commit of one folder with the rollback journal commits in a group with the folder's other commits
  // of the moment (see TzvCommitGroupQueue); any other fail-safe commit keeps a journal of its own. Only a fail-safe
  // commit asks the folders of every link; any other asks those of the tables it holds, below.
  TzvServerTransactionMgr* groupManager = nullptr;
  const bool failSafe = btState.Contains(TzvTransactionState::tsFailsafe) && !IsSnapshot() && btJournal == nullptr;
  if (failSafe) {
    LinkedManagers(aLevel, managers);
    bool exclusive = false;
    for (TLink* link = aLevel->stlTableLinksHead; link != nullptr && !exclusive;
         link = link->ttlTransactionLevelNext)
      exclusive = link->ttlExclusive && link->State() == TState::ttlsGranted;
    if (exclusive && managers.Size() == 1 && !managers[0]->InMemOnly() && !managers[0]->ReadOnly() &&
        zvJournalEngineClass() == &Tzv1xRollbackJournalEngine::zvClassInfo &&
        btBufferManager->bmReplicationLog == nullptr)
      groupManager = managers[0];
    // A snapshot writes nothing: it needs no journal. The journals are made while the links still name the folders.
    else
      btJournal = stCreateJournals(aLevel);
  }
  std::shared_ptr<TzvCommitGroup> group;
  TzvGroupMemberJournal* member = nullptr;
  bool blockCommitStarted = false;
  const auto heldLinks = [&held](const auto& aVisit) {
    for (const THeld& h : held) aVisit(h.Link);
  };
  try {
    TLink* link = aLevel->stlTableLinksHead;
    bool bracketed = false;
    while (link != nullptr) {
      TLink* next = link->ttlTransactionLevelNext;
      if (link->ttlExclusive && link->State() == TState::ttlsGranted) {
        // A table nobody else reaches has no reader to keep out of the commit and no other commit to wait for (a
        // group's commit keeps every table's padlock, as the group's rule needs).
        const bool bracket = groupManager != nullptr || !link->ttlTable->srtContentPrivateTo(this);
        // Listed before its table is taken: a list that cannot grow fails with nothing of this table held.
        held.Add({link, !bracket, false});
        if (bracket) {
          try {
            link->ttlTable->srtBeginCommit(this);
          } catch (...) {
            // Nothing taken: the link stays with the level for the caller's rollback.
            held.RemoveLast();
            throw;
          }
          THeld& entry = held[held.Size() - 1];
          entry.ContentOpen = true;
          entry.Bracketed = true;
        }
        bracketed = bracketed || bracket;
      } else {
        GiveBackLink(link);
        link->Free();
      }
      link = next;
    }
    // No block of these tables changes while a group that can take no more commits still writes one of them (no
    // folder with a transaction manager, no group to wait for). A private table is in no group: a group names only
    // tables whose commit padlock its member held, and that member waited for the group before its commit ended.
    if (bracketed) {
      if (!failSafe)
        for (const THeld& h : held)
          if (h.Bracketed) AddLinkedManager(h.Link->ttlTable, managers);
    }
    if (bracketed && !managers.Empty()) {
      TzvFewItems<TzvServerRootTableContent*, 4> tables;
      for (const THeld& h : held)
        if (h.Bracketed) tables.Add(h.Link->ttlTable);
      for (TzvServerTransactionMgr* m : managers)
        if (m != groupManager) m->CommitGroups().Enter(tables.Items(), false);
      if (groupManager != nullptr) {
        auto joining = std::make_unique<TzvGroupMemberJournal>(nullptr);
        group = groupManager->CommitGroups().Enter(tables.Items(), true);
        joining->gmGroup = group;
        member = joining.release();
        btJournal = member;
        groupManager->CommitGroups().NoteFiles(*group, this);
      }
    }
    btCommitChangedBlocks = false;
    blockCommitStarted = true;
    try {
      btBufferManager->CommitTransaction(this, &flushList, false);
    } catch (...) {
      if (member != nullptr) {
        groupManager->CommitGroups().Leave(*member, nullptr, btCommitChangedBlocks, std::current_exception());
        member = nullptr;
      }
      // A commit that failed before it changed a block (a journal write that met a full disk, a block that did not
      // load) is rolled back here, while its exclusive links still hold the tables: released first, they would let
      // another transaction change blocks this one still holds. The transaction stays, marked, for the caller's
      // rollback, and reports the failure's own code.
      if (!btCommitChangedBlocks) stRollbackUnchangedCommit(heldLinks);
      throw;
    }
    if (group != nullptr) {
      // The blocks are queued on their files: the group writes them. The member lets its tables go before it waits,
      // so that the next commit of a table can join the same group.
      groupManager->CommitGroups().Leave(*member, &flushList, true, nullptr);
      member = nullptr;
    }
    for (THeld& h : held) {
      h.ContentOpen = false;
      endContent(h);
      GiveBackLink(h.Link);
    }
    if (group == nullptr) flushList.Flush(false);
    while (ended < held.Size()) {
      const THeld h = held[ended++];
      if (h.Bracketed) h.Link->ttlTable->srtEndCommit(this);
      h.Link->Free();
    }
    if (group != nullptr) {
      std::shared_ptr<TzvCommitGroup> waited = std::move(group);
      groupManager->CommitGroups().AwaitDurable(*waited);
    }
  } catch (...) {
    // A failure before the block commit (a list or a group that could not take one more entry) changed no block:
    // the commit is rolled back as one whose block commit changed nothing, while the links still hold the tables.
    if (!blockCommitStarted) stRollbackUnchangedCommit(heldLinks);
    // Whatever failed, no table stays held: readers would wait on the portal and the next commit on the padlock.
    for (std::size_t i = ended; i < held.Size(); ++i) {
      THeld& h = held[i];
      try {
        if (h.ContentOpen) endContent(h);
      } catch (...) {
      }
      if (h.Bracketed) h.Link->ttlTable->srtEndCommit(this);
      try {
        GiveBackLink(h.Link);
      } catch (...) {
      }
      h.Link->Free();
    }
    // A member that left its group still lets the group be led (a group is only written by its members).
    if (member != nullptr) groupManager->CommitGroups().Leave(*member, nullptr, btCommitChangedBlocks, nullptr);
    if (group != nullptr) {
      try {
        groupManager->CommitGroups().AwaitDurable(*group);
      } catch (...) {
      }
    }
    throw;
  }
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
  // The owner may keep the ended transaction and its level 0 for its next transaction.
  if (aLevel->tlPrev == nullptr && stKeep(aLevel)) return;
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
  stTellChangesRolledBack(level);
  stReleaseLevelLinks(level);
  stEndLevel(level);
}

void TzvServerTransaction::stTellChangesRolledBack(TzvServerTransactionLevel* aLevel) noexcept {
  for (TLink* link = aLevel->stlTableLinksHead; link != nullptr; link = link->ttlTransactionLevelNext)
    if (link->ttlExclusive) link->ttlTable->srtContentChangesRolledBack();
}

void TzvServerTransaction::stReleaseLevelLinks(TzvServerTransactionLevel* aLevel) {
  // A table's engines keep state shared by every transaction (the BLOB heap's free-space lists), which only the
  // holder of a link may touch: another transaction may be writing the table as soon as a link is gone. So the
  // engines of a table linked at this level are rolled back while its link is still held, and afterwards only those
  // of tables a level below still links (this level may have changed them under that level's link).
  std::set<TzvServerRootTableContent*> tables;
  for (TzvBaseTransactionLevel* l = aLevel->tlPrev; l != nullptr; l = l->tlPrev)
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
    stTellChangesRolledBack(top);
    trans->stReleaseLevelLinks(top);
    top->tlNestingCount = 0;
    top->Free();
  }
  trans->btBufferManager->RollbackTransactionLevel(aLevel);
  stTellChangesRolledBack(aLevel);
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
                                                                             bool aOverrideForceFailsafe,
                                                                             TDateTime aStartTime)
    : TzvServerTransContextOwnedTransaction(aTransContext, aTransContext->stcBufferManager(), aSnapshot, aFailSafe,
                                            aOverrideForceFailsafe, aStartTime) {}

TzvServerTransContextOwnedTransaction::TzvServerTransContextOwnedTransaction(TzvServerTransContext* aTransContext,
                                                                             TzvBufferManager* aBufferManager,
                                                                             bool aSnapshot, bool aFailSafe,
                                                                             bool aOverrideForceFailsafe,
                                                                             TDateTime aStartTime)
    : TzvServerTransaction(aBufferManager, aTransContext->SessionObject(), aSnapshot, aFailSafe,
                           aOverrideForceFailsafe, aStartTime),
      stcotTransContext(aTransContext) {}

bool TzvServerTransContextOwnedTransaction::stKeep(TzvServerTransactionLevel* aLevel) noexcept {
  return stcotTransContext != nullptr && stKeepable(aLevel) && stcotTransContext->stcKeep(this, aLevel);
}

TzvServerTransContextOwnedTransaction::~TzvServerTransContextOwnedTransaction() {
  if (stcotTransContext != nullptr) {
    TzvPadlockGuard guard(stcotTransContext->stcTransactionPadlock);
    if (stcotTransContext->stcTransaction == this) stcotTransContext->stcTransaction = nullptr;
  }
}
