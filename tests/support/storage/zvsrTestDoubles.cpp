/*
 * Replaces the disk, clock, memory figures, allocator, journal and transaction with in-memory
 * versions that tests can steer into failures and waits. A written block is first queued as a
 * pointer; PrepareFlushFile orders the queue and grows the byte array, and FlushFile copies the
 * contents into that array, from which later reads are served. The header classes hand out and
 * take back blocks through fields kept in block 0. The clock, memory and allocator fakes replace
 * process-wide sources, so nested ones must end in reverse order.
 */
#include "zvsrTestDoubles.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "zvllConst.h"

// ---- the in-memory block file ---------------------------------------------------------------------------------------

TzvMemoryBlockFile::TzvMemoryBlockFile(TzvBufferManager* aBufMgr, const TzvString& aName, TzvBlockSize aBlockSize) {
  fiBufMgr = aBufMgr;
  fiName = aName;
  const std::size_t slash = aName.rfind(u'/');
  // The path keeps its slash: "db/t.dat" gives "db/", and a name without a slash gives an empty
  // path.
  fiPath = slash == TzvString::npos ? TzvString() : aName.substr(0, slash + 1);
  fiBlockSize = aBlockSize;
  fiBlockSizeBytes = PhysicalBlockSize();
}

void TzvMemoryBlockFile::OpenFile(TzvOpenMode aOpenMode, TzvShareMode aShareMode, bool aWriteThru, bool) {
  fiOpenMode = aOpenMode;
  fiShareMode = aShareMode;
  fiWriteThru = aWriteThru;
  fOpen = true;
}

void TzvMemoryBlockFile::ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  // Recorded before the checks, so a read that fails is listed too.
  HeaderReads.push_back(aToRead);
  // Only a read longer than one block uses up this single failure; shorter reads pass and leave it
  // armed.
  if (FailRangeRead && aToRead > PhysicalBlockSize()) {
    FailRangeRead = false;
    throw EzvBaseFileException(zvrcReadFailure, u"INTERNAL: reading a run of %s failed", {fiName});
  }
  // Unlike ReadBlock, a read past the end fails instead of giving zeros: with 8192 bytes held,
  // 4096 bytes at offset 6144 throw. The sign is tested first because the cast would turn a
  // negative offset into a huge one.
  if (aOffset < 0 || static_cast<uint64_t>(aOffset) + aToRead > Bytes.size())
    throw EzvBaseFileException(zvrcReadFailure, u"INTERNAL: reading %s failed", {fiName});
  std::memcpy(aBuffer, Bytes.data() + aOffset, aToRead);
}

void TzvMemoryBlockFile::WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) {
  // Writing past the end grows the file, and a gap before the offset is filled with zeros.
  if (Bytes.size() < static_cast<uint64_t>(aOffset) + aToWrite) Bytes.resize(aOffset + aToWrite);
  std::memcpy(Bytes.data() + aOffset, aBuffer, aToWrite);
}

void TzvMemoryBlockFile::ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer,
                                                std::vector<uint8_t>& aCookie) {
  aCookie.clear();
  ReadFileExactAt(aOffset, aToRead, aBuffer);
}

void TzvMemoryBlockFile::HoldReads() {
  std::lock_guard<std::mutex> lock(fHoldLock);
  fHolding = true;
}

void TzvMemoryBlockFile::Resume() {
  // The flag changes under the lock, so a reader cannot miss the wake-up between testing it and
  // going to sleep.
  std::lock_guard<std::mutex> lock(fHoldLock);
  fHolding = false;
  fHoldCond.notify_all();
}

bool TzvMemoryBlockFile::WaitUntilHeld() {
  std::unique_lock<std::mutex> lock(fHoldLock);
  // Answers false if no read has been held within 10 seconds, so a test fails instead of hanging.
  return fHoldCond.wait_for(lock, std::chrono::seconds(10), [this] { return fHeld; });
}

void TzvMemoryBlockFile::ReadBlock(TzvReadOnlyBlock* aBlock) {
  {
    // The lock covers the hold only; the counting and copying below run without it.
    std::unique_lock<std::mutex> lock(fHoldLock);
    // A negative HoldReadOf holds a read of any block, another value only the read of that block.
    if (fHolding && (HoldReadOf.load() < 0 || HoldReadOf.load() == int64_t(aBlock->robBlockNum))) {
      fHeld = true;
      // One condition variable serves both directions: this wakes WaitUntilHeld, and Resume wakes
      // the reader. Each side therefore waits with its own predicate.
      fHoldCond.notify_all();
      fHoldCond.wait(lock, [this] { return !fHolding; });
      fHeld = false;
    }
  }
  ++ReadCount;
  int64_t failOf = int64_t(aBlock->robBlockNum);
  // FailReads goes first and leaves FailReadOf armed. The exchange compares and resets to -1 in
  // one step, so of two threads reading the chosen block at once only one fails through it.
  if (FailReads.load() > 0 || FailReadOf.compare_exchange_strong(failOf, -1)) {
    if (FailReads.load() > 0) --FailReads;
    throw EzvBaseFileException(zvrcReadFailure, u"INTERNAL: reading block %d of %s failed",
                               {aBlock->robBlockNum, fiName});
  }
  const uint32_t size = PhysicalBlockSize();
  PzvBlock target = aBlock->boCacheBlock->cbBlock;
  const uint64_t offset = uint64_t(aBlock->robBlockNum) * size;
  // Whatever lies past the end reads as zeros. With 4096-byte blocks and 6000 bytes held, block 1
  // gets 1904 bytes and zeros for the rest.
  std::memset(target, 0, size);
  if (offset < Bytes.size())
    std::memcpy(target, Bytes.data() + offset, std::min<uint64_t>(size, Bytes.size() - offset));
  fiBufMgr->CountBlocksRead(1);
}

void TzvMemoryBlockFile::WriteBlock(TzvReadOnlyBlock* aBlock) {
  // Only the pointer is queued and the content is taken at the flush, so changes made in between
  // are written as well. The block must stay alive until it is flushed or rolled back, and it is
  // queued once however often it is written.
  aBlock->robUnwritten = true;
  if (std::find(Queue.begin(), Queue.end(), aBlock) == Queue.end()) Queue.push_back(aBlock);
}

void TzvMemoryBlockFile::RollbackUnwritten() {
  std::vector<TzvReadOnlyBlock*> queue;
  // The queue is emptied before the blocks are told, so a call back into this file cannot disturb
  // the loop.
  queue.swap(Queue);
  for (TzvReadOnlyBlock* b : queue)
    b->RollbackUnwritten();
}

void TzvMemoryBlockFile::PrepareFlushFile() {
  ++PrepareCount;
  // Fails once, before the queue is sorted or the file grown, so the bytes stay as they were.
  if (FailPrepare) {
    FailPrepare = false;
    throw EzvBaseFileException(zvrcWriteFailure, u"INTERNAL: growing %s failed", {fiName});
  }
  // Block 0 goes last.
  std::stable_sort(Queue.begin(), Queue.end(), [](TzvReadOnlyBlock* a, TzvReadOnlyBlock* b) {
    // Block 0 gets the highest key, so a queue of 0, 5, 2 is written as 2, 5, 0. A write that
    // fails on the way then leaves the old header in place.
    const uint64_t na = a->robBlockNum == 0 ? UINT64_MAX : a->robBlockNum;
    const uint64_t nb = b->robBlockNum == 0 ? UINT64_MAX : b->robBlockNum;
    return na < nb;
  });
  // As a disk file grows before its flush: it holds every block the header counts, also a new block freed again in
  // the same commit, which is never written.
  const uint64_t counted = uint64_t(fiUsedBlocks) * PhysicalBlockSize();
  // Growth needs a waiting write: with an empty queue the size stays as it is whatever the header
  // counts.
  if (!Queue.empty() && Bytes.size() < counted) Bytes.resize(counted);
}

void TzvMemoryBlockFile::FlushFile(bool aFailSafe, TzvBaseReplicationLog* aReplicationLog) {
  Flushes.push_back(aFailSafe);
  TzvBufferManager* bm = fiBufMgr;
  bm->Lock();
  // Releases the manager's lock on every way out, including the failures thrown on purpose below.
  struct TUnlock {
    TzvBufferManager* bm;
    ~TUnlock() { bm->Unlock(); }
  } unlock{bm};
  const bool replicate = aReplicationLog != nullptr && fiAttributes.Contains(TzvFileAttribute::zvfaReplicationLog);
  if (replicate) aReplicationLog->BeginFile(fiLogAlias, fiLogTable, fiLogFile, fiBlockSize);
  const uint32_t size = PhysicalBlockSize();
  while (!Queue.empty()) {
    // A block leaves the queue only after it is written. If 5 fails in 2, 5, 0, then 2 is on file
    // while 5 and 0 stay queued for the next flush.
    TzvReadOnlyBlock* b = Queue.front();
    if (FailWriteOf == int64_t(b->robBlockNum)) {
      FailWriteOf = -1;
      throw EzvBaseFileException(zvrcWriteFailure, u"INTERNAL: writing block %d of %s failed",
                                 {b->robBlockNum, fiName});
    }
    std::vector<uint8_t> image(size, 0);
    // As the disk files do: a spilled image is read from the temporary storage, not brought back into memory.
    if (b->boCacheBlock != nullptr) b->boCacheBlock->CopyTo(image.data());
    // The log receives the block before the file's bytes change.
    if (replicate) aReplicationLog->WriteBlock(b->robBlockNum, b->robLastLSN, image.data());
    WriteFileExactAt(int64_t(b->robBlockNum) * size, size, image.data());
    Written.push_back(b->robBlockNum);
    bm->CountBlocksWritten(1);
    b->robUnwritten = false;
    Queue.erase(Queue.begin());
  }
  // Strikes after the last block has been stored and the queue is empty, so only the final sync of
  // a fail-safe flush appears to fail.
  if (aFailSafe && FailSync) {
    FailSync = false;
    throw EzvBaseFileException(zvrcWriteFailure, u"INTERNAL: flushing %s failed", {fiName});
  }
  // Reached only when the blocks and the sync have succeeded; a flush that throws does not
  // announce the end of the file.
  if (replicate) aReplicationLog->EndFile();
}

void TzvMemoryBlockFile::PutBlock(TzvBlockNumber aNumber, const std::vector<uint8_t>& aImage) {
  // Goes straight to the stored bytes, past the queue and the write records. The image's own
  // length is used, so a short one leaves the rest of the block alone.
  WriteFileExactAt(int64_t(aNumber) * PhysicalBlockSize(), static_cast<uint32_t>(aImage.size()), aImage.data());
}

std::vector<uint8_t> TzvMemoryBlockFile::DiskBlock(TzvBlockNumber aNumber) const {
  // Shows what has been flushed, not what the buffer manager holds; bytes past the end come back
  // as zeros.
  const uint32_t size = PhysicalBlockSize();
  std::vector<uint8_t> image(size, 0);
  const uint64_t offset = uint64_t(aNumber) * size;
  if (offset < Bytes.size())
    std::memcpy(image.data(), Bytes.data() + offset, std::min<uint64_t>(size, Bytes.size() - offset));
  return image;
}

// ---- the "TST!" header format ---------------------------------------------------------------------------------------

namespace {

uint32_t Get32(const uint8_t* p, int aOffset) {
  return zvBlockField<uint32_t>(p, aOffset);
}

void Put32(uint8_t* p, int aOffset, uint32_t aValue) {
  zvSetBlockField(p, aOffset, aValue);
}

std::atomic<int> gAccessInstances{0};

TzvBaseFileHeaderAccessFactory* CreateTestFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader,
                                                  TzvBaseFile* aFile) {
  return new TzvTestHeaderFactory(aSignature, aHeader, aFile);
}

} // namespace

std::vector<uint8_t> zvTestHeaderImage(TzvBlockSize aBlockSize, uint32_t aUsedBlocks, int32_t aVersion, TzvLSN aLSN,
                                       const TzvBlockSignature& aSignature) {
  // The header classes below share this layout: byte 16 holds the block size value, 20 the used
  // block count and 24 the version. Offsets 28 and 32, left at 0 here, hold the first free block
  // and the number of free blocks.
  std::vector<uint8_t> image(zvBlockSizeToBytes(aBlockSize), 0);
  zvSetBlockSignature(image.data(), aSignature);
  zvSetBlockLSN(image.data(), aLSN);
  image[16] = static_cast<uint8_t>(aBlockSize);
  Put32(image.data(), 20, aUsedBlocks);
  Put32(image.data(), 24, static_cast<uint32_t>(aVersion));
  return image;
}

std::vector<uint8_t> zvTestBlockImage(uint32_t aSize, TzvBlockNumber aNumber, uint8_t aFill) {
  // The size is raised to the common header's at least, since the next step clears that many
  // bytes.
  std::vector<uint8_t> image(std::max<uint32_t>(aSize, zvcBlockCommonHeaderSize), aFill);
  std::fill_n(image.begin(), zvcBlockCommonHeaderSize, uint8_t(0));
  zvSetBlockSignature(image.data(), zvMakeSignature("DATA"));
  zvSetBlockThisBlock(image.data(), aNumber);
  return image;
}

TzvTestHeaderFactory::TzvTestHeaderFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader, TzvBaseFile* aFile)
    : TzvBaseFileHeaderAccessFactory(aSignature, aHeader, aFile) {
  // A default signature means that the header already exists and its fields are read into the file
  // object. Otherwise a new header is written from the file object's settings.
  if (aSignature == TzvBlockSignature{}) {
    // Checked before the cast and before a file field is set, so a corrupt header leaves the file
    // object's settings alone.
    if (aHeader[16] > static_cast<uint8_t>(TzvBlockSize::zvbs64k))
      throw EzvFileHeaderAccessException(zvrcCorruptHeader);
    aFile->fiBlockSize = static_cast<TzvBlockSize>(aHeader[16]);
    aFile->fiUsedBlocks = Get32(aHeader, 20);
    aFile->fiZorvaVersion = static_cast<int32_t>(Get32(aHeader, 24));
  } else {
    zvSetBlockSignature(aHeader, aSignature);
    zvSetBlockThisBlock(aHeader, 0);
    aHeader[16] = static_cast<uint8_t>(aFile->fiBlockSize);
    // A new file counts its header as used, so the first block handed out is number 1.
    Put32(aHeader, 20, 1);
    Put32(aHeader, 24, static_cast<uint32_t>(aFile->fiZorvaVersion));
    aFile->fiUsedBlocks = 1;
    aFile->fiTransUsedBlocks = 1;
  }
  aFile->fiBlockSizeBytes = aFile->PhysicalBlockSize();
}

TzvBaseFileHeaderAccess* TzvTestHeaderFactory::CreateFileHeaderAccess(TzvBaseTransaction* aTrans, bool aMarkDirty,
                                                                      TzvBlockAccess* aBlockAccess) {
  if (aBlockAccess->baFile != bfhafFile) throw EAssertionFailed(TzvString(u"the block access is of another file"));
  return new TzvTestHeaderAccess(aTrans, aBlockAccess, aMarkDirty);
}

uint32_t TzvTestHeaderFactory::GetUsedBlocks(PzvBlock aHeader) {
  return Get32(aHeader, 20);
}

const TzvBaseFileHeaderAccessFactory::TzvClass& TzvTestHeaderFactory::Class() {
  static const TzvClass cls(&CreateTestFactory);
  return cls;
}

void TzvTestHeaderFactory::Register() {
  TzvBaseFileHeaderAccessFactory::Register(zvcTestSignature, &Class());
}

void TzvTestHeaderFactory::Unregister() {
  TzvBaseFileHeaderAccessFactory::UnRegister(&Class());
}

TzvTestHeaderAccess::TzvTestHeaderAccess(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess, bool aMarkDirty)
    : TzvBaseFileHeaderAccess(aTrans, aBlockAccess, aMarkDirty) {
  Init(aTrans);
  ++gAccessInstances;
}

int TzvTestHeaderAccess::Instances() {
  return gAccessInstances.load();
}

TzvBaseFileHeaderAccess* TzvTestHeaderAccess::CreateSame(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess,
                                                         bool aMarkDirty) {
  return new TzvTestHeaderAccess(aTrans, aBlockAccess, aMarkDirty);
}

uint32_t TzvTestHeaderAccess::GetUsedBlocks() {
  return Get32(Header, 20);
}

uint32_t TzvTestHeaderAccess::GetAvailableBlocks() {
  return Get32(Header, 32);
}

PzvBlock TzvTestHeaderAccess::GetNewBlock(TzvBaseTransaction* aTrans, int32_t, TzvReleaseMethod& aReleaseMethod) {
  // Both ways of getting a block change counters in the header, so it must be held for writing.
  if (!bfhaIsDirty) throw EAssertionFailed(TzvString(u"a new block needs a dirty header"));
  TzvBaseFile* f = bfhaHeaderFile;
  const uint32_t head = Get32(Header, 28);
  PzvBlock block;
  TzvBlockNumber n;
  // Free blocks form a chain, each holding the next number at byte 16. With head 5, a link to 3 in
  // block 5 and 2 free blocks, the call returns block 5 and leaves head 3 and 1 free. The link is
  // read before the content is cleared.
  if (head != 0) {
    n = head;
    block = f->fiBufMgr->GetBlock(f, aTrans, n, true, aReleaseMethod);
    Put32(Header, 28, Get32(block, 16));
    Put32(Header, 32, Get32(Header, 32) - 1);
    std::memset(block + zvcBlockCommonHeaderSize, 0, f->PhysicalBlockSize() - zvcBlockCommonHeaderSize);
  } else {
    // Numbers start at 0, so the used count is also the next number: a count of 10 gives block 10
    // and becomes 11.
    n = Get32(Header, 20);
    // A maximum of 0 means no limit. The test precedes the changes, so a full table keeps its
    // count.
    if (f->fiMaxBlocks != 0 && n >= f->fiMaxBlocks) throw EzvFileHeaderAccessException(zvrcTableFull);
    Put32(Header, 20, n + 1);
    f->fiTransUsedBlocks = n + 1;
    block = f->fiBufMgr->AddBlock(f, aTrans, n, aReleaseMethod);
  }
  // DeleteBlock reads the number back from the block, so it is stamped on reused and new blocks
  // alike.
  zvSetBlockThisBlock(block, n);
  return block;
}

void TzvTestHeaderAccess::DeleteBlock(TzvBaseTransaction*, PzvBlock aBlock) {
  if (!bfhaIsDirty) throw EAssertionFailed(TzvString(u"freeing a block needs a dirty header"));
  // The old head must be saved in the block before it is replaced. Freeing 5 with head 3 links 5
  // to 3 and makes 5 the head, so the block freed last is reused first. The used count does not
  // shrink.
  Put32(aBlock, 16, Get32(Header, 28));
  Put32(Header, 28, zvBlockThisBlock(aBlock));
  Put32(Header, 32, Get32(Header, 32) + 1);
}

uint16_t TzvTestHeaderAccess::RegisterHeaderSection(const std::string&, uint8_t, bool, bool) {
  return 64;
}

// ---- fake sources -------------------------------------------------------------------------------------------------

namespace {

std::atomic<uint64_t> gFakeTick{0};

uint64_t FakeTick() noexcept {
  return gFakeTick.load();
}

} // namespace

TzvFakeTickCount::TzvFakeTickCount(uint64_t aStart) {
  // The start value is set before the source is switched, so the first reading already sees it.
  // The tick is one shared variable, and a nested fake overwrites the outer one's value.
  gFakeTick = aStart;
  fPrevious = zvSetTickCountSource(&FakeTick);
}

TzvFakeTickCount::~TzvFakeTickCount() {
  zvSetTickCountSource(fPrevious);
}

void TzvFakeTickCount::Set(uint64_t aValue) {
  gFakeTick = aValue;
}

void TzvFakeTickCount::Advance(uint64_t aDelta) {
  gFakeTick += aDelta;
}

TzvFakeMemoryStatus::TzvFakeMemoryStatus(uint64_t aTotalVirtualMB, uint64_t aAvailVirtualMB, uint64_t aTotalPhysMB,
                                         uint64_t aAvailPhysMB) {
  constexpr uint64_t mb = 1048576;
  Fail = false;
  // The sizes are copied into the function at construction and stay fixed, while Fail is read at
  // each call, so a test can switch it at any time.
  zvSetMemoryStatusSource([=](TzvMemoryStatusEx& s) {
    if (Fail) return false;
    s = TzvMemoryStatusEx();
    s.ullTotalVirtual = aTotalVirtualMB * mb;
    s.ullAvailVirtual = aAvailVirtualMB * mb;
    s.ullTotalPhys = aTotalPhysMB * mb;
    s.ullAvailPhys = aAvailPhysMB * mb;
    return true;
  });
}

TzvFakeMemoryStatus::~TzvFakeMemoryStatus() {
  zvSetMemoryStatusSource(nullptr);
  Fail = false;
}

// ---- failing memory requests --------------------------------------------------------------------------------------

namespace {

// Kept per thread, so arming affects requests of the arming thread only; the record that a request
// has failed is shared by all threads.
thread_local bool tFailNextGetMem = false;
std::atomic<bool> gGetMemFailed{false};
void* (*gRunningGetMem)(std::size_t) noexcept = nullptr;

void* FailingGetMem(std::size_t aSize) noexcept {
  if (tFailNextGetMem) {
    // Disarmed before returning, so just one request fails and the ones after it reach the
    // allocator that was running.
    tFailNextGetMem = false;
    gGetMemFailed = true;
    return nullptr;
  }
  return gRunningGetMem(aSize);
}

} // namespace

TzvFailNextGetMem::TzvFailNextGetMem() {
  gGetMemFailed = false;
  TzvMemoryManagerTable t = zvMemoryManagerTable;
  // Must be set before the new table is bound, because FailingGetMem forwards through it from the
  // first request on.
  gRunningGetMem = t.GetMem;
  t.GetMem = &FailingGetMem;
  fPrevious = zvBindMemoryManager(t);
}

TzvFailNextGetMem::~TzvFailNextGetMem() {
  tFailNextGetMem = false;
  zvBindMemoryManager(fPrevious);
}

void TzvFailNextGetMem::Arm(bool aArmed) noexcept {
  tFailNextGetMem = aArmed;
}

bool TzvFailNextGetMem::Failed() const noexcept {
  return gGetMemFailed;
}

// ---- journal ------------------------------------------------------------------------------------------------------

void TzvRecordingJournal::Record(const std::string& aCall) {
  // Logged before the failure test, so the failing call is in the log as well. fFailOn is compared
  // with the start of the entry: "Add" fails each added block, "Add t:3" also block 30 of t.
  fLog->push_back(aCall);
  if (!fFailOn.empty() && aCall.rfind(fFailOn, 0) == 0)
    throw EzvBaseJournalEngineException(zvrcWriteFailure, TzvString(u"journal write failed"));
}

void TzvRecordingJournal::AddBlock(TzvBaseTransaction*, TzvReadOnlyBlock* aBlock) {
  Record("Add " + zvStringToUtf8(aBlock->robFile->fiName) + ":" + std::to_string(aBlock->robBlockNum));
}

// ---- the test transaction -----------------------------------------------------------------------------------------

void TzvTestTransaction::Commit() {
  TzvBaseTransactionLevel* level = btTransLevelsTail;
  // When StopNested answers false the level stays open and nothing is committed yet.
  if (!level->StopNested()) return;
  if (level->tlPrev != nullptr) {
    // An inner level commits without a flush list, so this call flushes no file. Its LSN has to
    // reach the enclosing level before the level is deleted.
    btBufferManager->CommitTransaction(this, nullptr, false);
    level->tlPrev->tlLSN = level->tlLSN;
    delete level;
    return;
  }
  // The outermost level has the buffer manager fill a list, and flushing that list is a separate
  // step after the commit.
  TzvFlushList list;
  btBufferManager->CommitTransaction(this, &list, false);
  list.Flush(false);
  delete level;
}

void TzvTestTransaction::Rollback() {
  TzvBaseTransactionLevel* level = btTransLevelsTail;
  if (!level->StopNested()) {
    // Nothing is undone at this point; the level is only marked and stays open.
    level->MarkCorrupted();
    return;
  }
  btBufferManager->RollbackTransaction(this);
  delete level;
}

// ---- helpers ------------------------------------------------------------------------------------------------------

std::vector<uint8_t> zvReadBlockCopy(TzvBufferManager* aBM, TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                                     TzvBlockNumber aNumber) {
  TzvReleaseMethod release;
  PzvBlock image = aBM->GetBlock(aFile, aTrans, aNumber, false, release);
  // The image belongs to the buffer manager, so its bytes are copied out before the block is
  // released.
  std::vector<uint8_t> copy(image, image + aFile->PhysicalBlockSize());
  release(image);
  return copy;
}

void zvWriteBlockFill(TzvBufferManager* aBM, TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber,
                      uint8_t aFill) {
  TzvReleaseMethod release;
  PzvBlock image = aBM->GetBlock(aFile, aTrans, aNumber, true, release);
  // Leaves the common header alone, so the block's signature and other header fields outlast the
  // fill; only its number is stamped again below.
  std::memset(image + zvcBlockCommonHeaderSize, aFill, aFile->PhysicalBlockSize() - zvcBlockCommonHeaderSize);
  zvSetBlockThisBlock(image, aNumber);
  release(image);
}
