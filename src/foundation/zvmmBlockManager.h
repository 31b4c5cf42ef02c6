// The committed block manager: blocks of 4 KB, 8 KB, 16 KB, 32 KB, 64 KB and 4 MB (size codes 0..5) cut from the
// chunk manager's 4 MB chunks, size-aligned, the highest free block of the highest chunk first.
//
// A chunk belongs to one block pool at a time (its record's owner). Each pool marks, per arena, the chunks that have
// free blocks; each chunk record holds the free-block bitmap. Allocation takes a bit and then checks that the chunk
// still belongs to the pool (it may have been returned and handed to another pool meanwhile); if not, the bit goes
// back and the search starts again. Block cleanup returns a chunk only after it has claimed every free bit; a block
// taken meanwhile makes it give all claimed bits back. The 4 MB pool hands out whole chunks.
//
// The physical-page twin is not built: physical memory is off in this configuration, so its pools do not exist and
// its cleanup does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// One block pool. The interim manager uses the same record with only the size fields.
struct TzvBlockPool {
  int32_t SizeCode;        // 0..5
  std::size_t BlockSize;   // 4 KB .. 4 MB
  int32_t Shift = 0;       // log2 of the block size
  int32_t Words = 0;       // free-bitmap data words a chunk needs (blocks per chunk / 32; 0 for 4 MB)
  uint32_t FullMask = 0;   // full-summary value of a chunk whose blocks are all free
};

// The six committed pools, size codes 0..5.
extern TzvBlockPool zvCommittedBlockPools[6];

void* zvCommittedBlockAllocateByType(TzvBlockPool* aPool) noexcept;
void* zvCommittedBlockAllocateBySize(int32_t aSizeCode) noexcept;
// True when accepted; false for a nil, foreign, misaligned or already free block.
bool zvCommittedBlockDisposeByType(TzvBlockPool* aPool, void* aBlock) noexcept;
bool zvCommittedBlockDisposeBySize(int32_t aSizeCode, void* aBlock) noexcept;
// The pool is found from the chunk's record.
bool zvCommittedBlockDispose(void* aBlock) noexcept;

// Returns every chunk whose blocks are all free, pools 5 down to 0, and clears the freed-since-cleanup marks.
void zvCommittedBlockCleanup() noexcept;
void zvPhysicalBlockCleanup() noexcept;

// A probe the block cleanup calls with a chunk's address after it found every block free and before it claims them
// (tests use it to allocate in between). Answers the previous probe; nil: none.
using TzvmmChunkProbe = void (*)(void* aChunk) noexcept;
TzvmmChunkProbe zvmmSetBeforeChunkClaimProbe(TzvmmChunkProbe aProbe) noexcept;

// The pool owning the chunk of aAddress, or nil (not in an arena or owned by nobody).
TzvBlockPool* zvmmBlockOwner(const void* aAddress) noexcept;
