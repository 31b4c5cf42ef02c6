// The cache's temporary block store: one anonymous temporary file grown and shrunk in chunks of 4 MB, each chunk
// holding blocks of one size code only, counted inside in 4 KB units. A temporary block number is chunk x 1024 + the
// block's first unit; its file position is the number x 4096. The bookkeeping lives in memory only.
//
// Writing takes the head of the size's partial list (else an empty chunk, else a new one at the end of the file);
// freeing puts the slot back, and a chunk that empties goes to the empty list: the highest empty chunks are cut off
// the file, and an emptied chunk that stays has its range punched out (where the file system can) and reserved
// again before it is used next. A failed growth takes the new chunk back; a failed write frees its slot.
//
// The store takes no lock of its own: the block cache calls it under the cache lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvsrBufferManager.h"

ZV_DECLARE_EXCEPTION(EzvChunkedTempStorageException, EzvBaseTempStorageException);

class TzvChunkedTempStorage : public TzvBaseTempStorage {
public:
  static constexpr int64_t cChunkSize = 4194304;
  static constexpr uint32_t cUnitsPerChunk = 1024;
  static constexpr uint32_t cChunksPerInfoBlock = 29;

  // Creates the temporary file in aDir; a failure raises the operating-system error with the context
  // "Temporary Storage Manager".
  explicit TzvChunkedTempStorage(const TzvString& aDir);
  // Closes the file, which deletes it.
  ~TzvChunkedTempStorage() override;

  int64_t GetSize() override;
  int64_t GetInUse() override { return tsInUse; }
  bool HasSpaceFor(TzvBlockSizeAll) override { return true; }
  // 15496 "Temporary Storage: Invalid block number" for a number that does not hold a block of aBlockSize.
  void ReadBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) override;
  void PeekBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) override;
  void ReleaseBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize) override;
  TzvBlockTmpNum WriteBlock(PzvBlock aBlock, TzvBlockSizeAll aBlockSize) override;
  // The base's lines, then "Temporary Storage Total Written" and "Temporary Storage Total Read" in kbyte.
  void GetStatsValues(TzvStringList& aList) override;
  static void GetStatsCaptions(TzvStringList& aList);
  static void GetStatsValuesStatic(TzvStringList& aList);

  // The class record the buffer manager creates the store through.
  static const TzvTempStorageClass& Class();

  // For tests: the number of chunks, the file's length on disk, whether emptied chunks are punched out.
  uint32_t ChunkCount() const noexcept { return tsChunkCount; }
  int64_t FileLength() const;
  int64_t AllocatedBytes() const;
  bool Sparse() const noexcept { return tsSparse; }

private:
  struct TzvChunkInfo {
    uint8_t Code = 0;
    bool Initialized = false;
    // Its range was punched out: reserve it again before the next write.
    bool Punched = false;
    uint16_t Used = 0;
    uint16_t FreeSlots[cUnitsPerChunk];
    uint8_t Bitmap[cUnitsPerChunk / 8];
    int32_t Prev = -1;
    int32_t Next = -1;
  };
  struct TzvChunkInfoBlock {
    uint32_t cibUsedCount = 0;
    TzvChunkInfo cibChunkInfos[cChunksPerInfoBlock];
  };

  TzvChunkInfo& Chunk(uint32_t aChunk) noexcept;
  static uint32_t UnitsPerBlock(TzvBlockSizeAll aBlockSize) noexcept;
  static uint32_t BlocksPerChunk(TzvBlockSizeAll aBlockSize) noexcept;
  void Unlink(int32_t& aHead, uint32_t aChunk) noexcept;
  void LinkHead(int32_t& aHead, uint32_t aChunk) noexcept;
  void InitChunk(uint32_t aChunk, TzvBlockSizeAll aBlockSize) noexcept;
  // A chunk for a block of aBlockSize with a free slot, at the head of the size's partial list.
  uint32_t ChunkFor(TzvBlockSizeAll aBlockSize);
  uint32_t AddChunk();
  void DropLastChunk() noexcept;
  // The chunk of aBlockNum holding a block of aBlockSize; 15496 otherwise.
  uint32_t Validate(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize);
  void ReadAt(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock);
  void FreeSlot(uint32_t aChunk, TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize);
  // Sets the file to the chunk count; raises with the context on failure.
  void ResizeFile();
  [[noreturn]] static void RaiseOS(int aError);

  int tsFile = -1;
  bool tsSparse = true;
  std::vector<std::unique_ptr<TzvChunkInfoBlock>> tsChunkBlocks;
  uint32_t tsChunkCount = 0;
  int32_t tsEmptyChunkHead = -1;
  int32_t tsPartialChunkHeads[6] = {-1, -1, -1, -1, -1, -1};
  int64_t tsInUse = 0;
  int64_t tsTotalWrite = 0;
  int64_t tsTotalRead = 0;
};

// The unit's row of the engine registrations: the default temporary storage class, set while no class is registered
// and cleared at the end only while it is still this one.
void zvseRegisterTemporaryStorageChunked();
void zvseUnregisterTemporaryStorageChunked();
