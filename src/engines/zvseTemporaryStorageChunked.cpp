/*
 * Parks blocks of several sizes in one temporary file, cut into chunks that each serve a single
 * block size at a time. A chunk with both used and free slots is in the list of its size, an
 * emptied one in the empty list, and a full one in neither. Writing picks a chunk, takes a slot
 * and returns a block number that also gives the file position; reading or releasing checks that
 * number and frees the slot. Emptied chunks at the end of the file are cut off, others give their
 * disk space back where the file system allows it.
 */
#include "zvseTemporaryStorageChunked.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "zvllConst.h"
#include "zvllOSError.h"
#include "zvllSysUtils.h"
#include "zvplFile.h"
#include "zvplTempFile.h"

namespace {

constexpr const char16_t* kContext = u"Temporary Storage Manager";
constexpr int64_t kUnit = 4096;

// Shared by all stores of the process: together with the process id it gives each store its own
// file name.
std::atomic<uint32_t> gNextStoreNumber{0};

TzvString KByte(int64_t aBytes) {
  return zvIntToStr(aBytes / 1024) + u" kbyte";
}

} // namespace

void TzvChunkedTempStorage::RaiseOS(int aError) {
  errno = aError;
  zvRaiseLastOSError(kContext, 0);
}

TzvChunkedTempStorage::TzvChunkedTempStorage(const TzvString& aDir) {
  std::string folder = zvStringToUtf8(aDir);
  if (folder.empty() || folder.back() != '/') folder += '/';
  const std::string name = "Zorvane_TemporaryStorage_" + std::to_string(::getpid()) + "_" +
                           std::to_string(gNextStoreNumber.fetch_add(1) + 1) + ".tmp";
  int error = 0;
  tsFile = zvplTempFileCreate(folder, name, error);
  if (tsFile < 0) RaiseOS(error);
}

TzvChunkedTempStorage::~TzvChunkedTempStorage() {
  if (tsFile >= 0) ::close(tsFile);
}

// Counts chunks, not file bytes, so it can be less than FileLength after a cut that failed.
int64_t TzvChunkedTempStorage::GetSize() {
  return int64_t(tsChunkCount) * cChunkSize;
}

int64_t TzvChunkedTempStorage::FileLength() const {
  int error = 0;
  return zvplFileSize(tsFile, error);
}

// st_blocks counts units of 512 bytes, so holes punched in the file lower this value but not
// FileLength. A failed query gives -1.
int64_t TzvChunkedTempStorage::AllocatedBytes() const {
  struct stat st {};
  return ::fstat(tsFile, &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
}

// The records live in separately allocated info blocks, so a reference stays valid while chunks
// are added. It ends when DropLastChunk removes the info block.
TzvChunkedTempStorage::TzvChunkInfo& TzvChunkedTempStorage::Chunk(uint32_t aChunk) noexcept {
  return tsChunkBlocks[aChunk / cChunksPerInfoBlock]->cibChunkInfos[aChunk % cChunksPerInfoBlock];
}

uint32_t TzvChunkedTempStorage::UnitsPerBlock(TzvBlockSizeAll aBlockSize) noexcept {
  return static_cast<uint32_t>(zvBlockSizeBytes[static_cast<uint8_t>(aBlockSize)] / kUnit);
}

uint32_t TzvChunkedTempStorage::BlocksPerChunk(TzvBlockSizeAll aBlockSize) noexcept {
  return cUnitsPerChunk / UnitsPerBlock(aBlockSize);
}

// The chunk must be in the list that aHead starts: without a predecessor it is taken for the first
// entry and aHead is overwritten.
void TzvChunkedTempStorage::Unlink(int32_t& aHead, uint32_t aChunk) noexcept {
  TzvChunkInfo& c = Chunk(aChunk);
  if (c.Prev >= 0)
    Chunk(static_cast<uint32_t>(c.Prev)).Next = c.Next;
  else
    aHead = c.Next;
  if (c.Next >= 0) Chunk(static_cast<uint32_t>(c.Next)).Prev = c.Prev;
  c.Prev = c.Next = -1;
}

void TzvChunkedTempStorage::LinkHead(int32_t& aHead, uint32_t aChunk) noexcept {
  TzvChunkInfo& c = Chunk(aChunk);
  c.Prev = -1;
  c.Next = aHead;
  if (aHead >= 0) Chunk(static_cast<uint32_t>(aHead)).Prev = static_cast<int32_t>(aChunk);
  aHead = static_cast<int32_t>(aChunk);
}

// Prepares a chunk for one block size. For 16 KB blocks a block is 4 units long, so FreeSlots
// becomes 0, 4, 8 and so on. An emptied chunk can change its size here, as none of its slots is in
// use.
void TzvChunkedTempStorage::InitChunk(uint32_t aChunk, TzvBlockSizeAll aBlockSize) noexcept {
  TzvChunkInfo& c = Chunk(aChunk);
  c.Code = static_cast<uint8_t>(aBlockSize);
  c.Initialized = true;
  c.Used = 0;
  const uint32_t units = UnitsPerBlock(aBlockSize);
  const uint32_t blocks = BlocksPerChunk(aBlockSize);
  // Slots are taken from position Used upwards: the lowest unit first.
  for (uint32_t i = 0; i < blocks; ++i)
    c.FreeSlots[i] = static_cast<uint16_t>(i * units);
  std::memset(c.Bitmap, 0, sizeof c.Bitmap);
}

void TzvChunkedTempStorage::ResizeFile() {
  int error = 0;
  if (!zvplFileSetSize(tsFile, int64_t(tsChunkCount) * cChunkSize, error)) RaiseOS(error);
}

uint32_t TzvChunkedTempStorage::AddChunk() {
  const bool newBlock = tsChunkBlocks.empty() || tsChunkBlocks.back()->cibUsedCount == cChunksPerInfoBlock;
  if (newBlock) tsChunkBlocks.push_back(std::make_unique<TzvChunkInfoBlock>());
  ++tsChunkBlocks.back()->cibUsedCount;
  const uint32_t chunk = tsChunkCount++;
  // The record may still hold the state of a chunk dropped earlier, such as Punched, so it is
  // reset.
  Chunk(chunk) = TzvChunkInfo();
  try {
    ResizeFile();
  } catch (...) {
    // The chunk goes back, with the info block started for it.
    --tsChunkCount;
    if (--tsChunkBlocks.back()->cibUsedCount == 0) tsChunkBlocks.pop_back();
    throw;
  }
  return chunk;
}

// Gives up the record only: the chunk must already be out of its list, and the caller cuts the
// file.
void TzvChunkedTempStorage::DropLastChunk() noexcept {
  --tsChunkCount;
  if (--tsChunkBlocks.back()->cibUsedCount == 0) tsChunkBlocks.pop_back();
}

// Prefers a partly used chunk of this size, then an empty one, and lengthens the file only when
// there is neither. The result is at the head of its size's list and has a free slot.
uint32_t TzvChunkedTempStorage::ChunkFor(TzvBlockSizeAll aBlockSize) {
  int32_t& partial = tsPartialChunkHeads[static_cast<uint8_t>(aBlockSize)];
  if (partial >= 0) return static_cast<uint32_t>(partial);
  uint32_t chunk;
  if (tsEmptyChunkHead >= 0) {
    chunk = static_cast<uint32_t>(tsEmptyChunkHead);
    TzvChunkInfo& c = Chunk(chunk);
    if (c.Punched) {
      // Its disk space went back when it emptied: take it again so that a full disk fails here, not in a write.
      int error = 0;
      // A failure leaves the chunk in the empty list, still marked as punched, so a later write
      // can try again.
      if (!zvplFileReserveRange(tsFile, int64_t(chunk) * cChunkSize, cChunkSize, error)) RaiseOS(error);
      c.Punched = false;
    }
    Unlink(tsEmptyChunkHead, chunk);
  } else {
    chunk = AddChunk();
  }
  InitChunk(chunk, aBlockSize);
  LinkHead(partial, chunk);
  return chunk;
}

TzvBlockTmpNum TzvChunkedTempStorage::WriteBlock(PzvBlock aBlock, TzvBlockSizeAll aBlockSize) {
  if (static_cast<uint8_t>(aBlockSize) > static_cast<uint8_t>(TzvBlockSizeAll::zvbs4M))
    throw EzvChunkedTempStorageException(zvrcTempStorageInvalidBlock);
  const uint32_t chunk = ChunkFor(aBlockSize);
  TzvChunkInfo& c = Chunk(chunk);
  // Positions from Used upwards hold the free units. If units 0 and 4 are taken and 0 is freed,
  // Used drops from 2 to 1 and FreeSlots[1] becomes 0, so unit 0 is the next one taken.
  const uint16_t unit = c.FreeSlots[c.Used];
  if ((c.Bitmap[unit / 8] & (1u << (unit % 8))) != 0)
    throw EAssertionFailed(TzvString(u"Assertion failure: temporary storage slot already taken"));
  const int64_t bytes = zvBlockSizeBytes[static_cast<uint8_t>(aBlockSize)];
  // The number is the block's position in units of 4096 bytes: number 10 lies at byte 40960. This
  // requires cChunkSize to equal cUnitsPerChunk times 4096.
  const TzvBlockTmpNum number = chunk * cUnitsPerChunk + unit;
  // The slot is fully booked before the write, so that FreeSlot can undo a failed one in the same
  // way as a normal release.
  c.Bitmap[unit / 8] |= static_cast<uint8_t>(1u << (unit % 8));
  ++c.Used;
  if (c.Used == BlocksPerChunk(aBlockSize)) Unlink(tsPartialChunkHeads[static_cast<uint8_t>(aBlockSize)], chunk);
  tsInUse += bytes;
  int error = 0;
  const int64_t done = zvplFileWriteAt(tsFile, int64_t(number) * kUnit, aBlock, static_cast<uint32_t>(bytes), error);
  if (done != bytes) {
    // A short write may come without an error code; it is reported as a full disk.
    if (done >= 0 && error == 0) error = ENOSPC;
    // The slot goes back (and with it a chunk this write opened).
    FreeSlot(chunk, number, aBlockSize);
    RaiseOS(error);
  }
  tsTotalWrite += bytes;
  return number;
}

// Only the first unit of a block has its bit set, so a number pointing into the middle of a block
// is refused, as are freed blocks and a wrong size.
uint32_t TzvChunkedTempStorage::Validate(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize) {
  const uint32_t chunk = aBlockNum / cUnitsPerChunk;
  const uint32_t unit = aBlockNum % cUnitsPerChunk;
  if (chunk >= tsChunkCount) throw EzvChunkedTempStorageException(zvrcTempStorageInvalidBlock);
  const TzvChunkInfo& c = Chunk(chunk);
  if (!c.Initialized || c.Code != static_cast<uint8_t>(aBlockSize) || (c.Bitmap[unit / 8] & (1u << (unit % 8))) == 0)
    throw EzvChunkedTempStorageException(zvrcTempStorageInvalidBlock);
  return chunk;
}

void TzvChunkedTempStorage::ReadAt(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) {
  const int64_t bytes = zvBlockSizeBytes[static_cast<uint8_t>(aBlockSize)];
  int error = 0;
  const int64_t done = zvplFileReadAt(tsFile, int64_t(aBlockNum) * kUnit, aBlock, static_cast<uint32_t>(bytes), error);
  if (done != bytes) RaiseOS(done >= 0 && error == 0 ? EIO : error);
  tsTotalRead += bytes;
}

// Reading takes the block out of the store. The slot is freed only after a complete read, so a
// failed read leaves the block stored.
void TzvChunkedTempStorage::ReadBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) {
  const uint32_t chunk = Validate(aBlockNum, aBlockSize);
  ReadAt(aBlockNum, aBlockSize, aBlock);
  FreeSlot(chunk, aBlockNum, aBlockSize);
}

void TzvChunkedTempStorage::PeekBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) {
  Validate(aBlockNum, aBlockSize);
  ReadAt(aBlockNum, aBlockSize, aBlock);
}

void TzvChunkedTempStorage::ReleaseBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize) {
  FreeSlot(Validate(aBlockNum, aBlockSize), aBlockNum, aBlockSize);
}

void TzvChunkedTempStorage::FreeSlot(uint32_t aChunk, TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize) {
  TzvChunkInfo& c = Chunk(aChunk);
  const uint16_t unit = static_cast<uint16_t>(aBlockNum % cUnitsPerChunk);
  const uint32_t blocks = BlocksPerChunk(aBlockSize);
  int32_t& partial = tsPartialChunkHeads[static_cast<uint8_t>(aBlockSize)];
  tsInUse -= zvBlockSizeBytes[static_cast<uint8_t>(aBlockSize)];
  c.Bitmap[unit / 8] &= static_cast<uint8_t>(~(1u << (unit % 8)));
  const bool wasFull = c.Used == blocks;
  --c.Used;
  c.FreeSlots[c.Used] = unit;
  // A full chunk is in no list, so it has to be linked before the Unlink below. Where a chunk
  // holds a single block, both happen in the same call.
  if (wasFull) LinkHead(partial, aChunk);
  if (c.Used != 0) return;

  Unlink(partial, aChunk);
  LinkHead(tsEmptyChunkHead, aChunk);
  const uint32_t before = tsChunkCount;
  // Chunks without used slots are all in the empty list at this point, so each one at the end can
  // be unlinked from there, including the one just emptied.
  while (tsChunkCount > 0) {
    const uint32_t last = tsChunkCount - 1;
    if (Chunk(last).Used != 0) break;
    Unlink(tsEmptyChunkHead, last);
    DropLastChunk();
  }
  // Cutting the file is housekeeping: the slot is already free and the caller's read or release succeeded, so a
  // failed cut only leaves the file longer than its chunks until the next size change sets it.
  if (tsChunkCount != before) {
    int error = 0;
    (void)zvplFileSetSize(tsFile, int64_t(tsChunkCount) * cChunkSize, error);
  }
  // The comparison comes first because the loop may have dropped this chunk, and its record c with
  // it.
  if (aChunk < tsChunkCount && tsSparse && !c.Punched) {
    int error = 0;
    if (zvplFilePunchHole(tsFile, int64_t(aChunk) * cChunkSize, cChunkSize, error))
      c.Punched = true;
    else if (error == EOPNOTSUPP || error == ENOSYS)
      tsSparse = false; // probed once: the file system keeps its space
  }
}

void TzvChunkedTempStorage::GetStatsCaptions(TzvStringList& aList) {
  TzvBaseTempStorage::GetStatsCaptions(aList);
  aList.Add(u"Temporary Storage Total Written");
  aList.Add(u"Temporary Storage Total Read");
}

// Values follow the order of GetStatsCaptions, the base entries first; an entry added to one list
// belongs in the other and in the static values too.
void TzvChunkedTempStorage::GetStatsValues(TzvStringList& aList) {
  TzvBaseTempStorage::GetStatsValues(aList);
  aList.Add(KByte(tsTotalWrite));
  aList.Add(KByte(tsTotalRead));
}

void TzvChunkedTempStorage::GetStatsValuesStatic(TzvStringList& aList) {
  TzvBaseTempStorage::GetStatsValuesStatic(aList);
  aList.Add(u"0 kbyte");
  aList.Add(u"0 kbyte");
}

namespace {

TzvBaseTempStorage* CreateChunked(const TzvString& aDir) {
  return new TzvChunkedTempStorage(aDir);
}

bool IsChunked(TzvBaseTempStorage* aStore) {
  return dynamic_cast<TzvChunkedTempStorage*>(aStore) != nullptr;
}

} // namespace

// The single static object gives the class one fixed address, by which unregistering recognises
// its own registration.
const TzvTempStorageClass& TzvChunkedTempStorage::Class() {
  static const TzvTempStorageClass cls{&CreateChunked, &TzvChunkedTempStorage::GetStatsCaptions,
                                       &TzvChunkedTempStorage::GetStatsValuesStatic, &IsChunked};
  return cls;
}

void zvseRegisterTemporaryStorageChunked() {
  // Registrations run one at a time (the engines' start lock): the check and the store do not race.
  if (zvTempStorageClass() == nullptr) zvRegisterTempStorageClass(&TzvChunkedTempStorage::Class());
}

// Clears the registration only if it is this class, so another storage class that was registered
// first stays in place.
void zvseUnregisterTemporaryStorageChunked() {
  if (zvTempStorageClass() == &TzvChunkedTempStorage::Class()) zvRegisterTempStorageClass(nullptr);
}
