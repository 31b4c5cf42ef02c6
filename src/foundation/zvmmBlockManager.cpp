#include "zvmmBlockManager.h"

#include <atomic>

#include "zvmmChunkManager.h"
#include "zvmmUtils.h"

namespace {

constexpr TzvBlockPool MakePool(int32_t aCode) {
  int32_t shift = aCode < 5 ? 12 + aCode : 22;
  int32_t words = static_cast<int32_t>((zvmmChunkSize >> shift) / 32);
  return TzvBlockPool{aCode, std::size_t{1} << shift, shift, words, words >= 32 ? ~0u : (1u << words) - 1};
}

inline TzvBlockPool* Owner(TzvmmChunkRecord& aRecord) noexcept {
  return std::atomic_ref<TzvBlockPool*>(aRecord.Owner).load(std::memory_order_acquire);
}

inline char* ChunkAddress(TzvmmArena* aArena, int32_t aChunk) noexcept {
  return aArena->Base + (static_cast<std::size_t>(aChunk) << zvmmChunkShift);
}

// Clears the pool's mark of a chunk that looked empty. A block freed between the emptying and this call may have
// found the mark still set and left it alone: look again and put the mark back for it.
void Unmark(TzvBlockPool* aPool, TzvmmArena* aArena, int32_t aChunk) noexcept {
  zvBitmapReset(aArena->PoolChunks[aPool->SizeCode], aChunk);
  TzvmmChunkRecord& record = aArena->Records[aChunk];
  if (zvBitmapFindMSB(record.Free) >= 0 && Owner(record) == aPool)
    zvBitmapSet(aArena->PoolChunks[aPool->SizeCode], aChunk);
}

} // namespace

constinit TzvBlockPool zvCommittedBlockPools[6] = {MakePool(0), MakePool(1), MakePool(2),
                                                   MakePool(3), MakePool(4), MakePool(5)};

void* zvCommittedBlockAllocateByType(TzvBlockPool* aPool) noexcept {
  if (aPool < zvCommittedBlockPools || aPool >= zvCommittedBlockPools + 6) return nullptr;
  const int32_t code = aPool->SizeCode;
  for (;;) {
    // 1. The highest chunk of this pool with a free block.
    TzvmmArena* arena = nullptr;
    int32_t chunk = -1;
    for (int32_t a = zvmmArenaCount() - 1; a >= 0 && chunk < 0; --a) {
      arena = zvmmArena(a);
      chunk = zvBitmapFindMSB(arena->PoolChunks[code]);
    }
    if (chunk < 0) {
      // 2. A new chunk for the pool.
      char* address = static_cast<char*>(zvChunkAllocateCommitted());
      if (address == nullptr) return nullptr;
      arena = zvmmArenaOf(address);
      chunk = zvmmChunkIndex(address);
      TzvmmChunkRecord& record = arena->Records[chunk];
      if (aPool->Words == 0) {
        std::atomic_ref<TzvBlockPool*>(record.Owner).store(aPool, std::memory_order_release);
        return address;
      }
      for (int32_t w = 0; w < aPool->Words; ++w)
        zvBitmapOrWord(record.Free, w, ~0u);
      std::atomic_ref<TzvBlockPool*>(record.Owner).store(aPool, std::memory_order_release);
      zvBitmapSet(arena->PoolChunks[code], chunk);
      continue;
    }
    // 3. Its highest free block.
    TzvmmChunkRecord& record = arena->Records[chunk];
    bool empty = false;
    int32_t block = zvBitmapResetMSBCascade(record.Free, empty);
    if (block < 0) {
      // Marked but empty (another thread took the last block or marks race with frees): fix the mark, search again.
      Unmark(aPool, arena, chunk);
      continue;
    }
    if (empty) Unmark(aPool, arena, chunk);
    // 4. The chunk must still be this pool's.
    if (Owner(record) == aPool) return ChunkAddress(arena, chunk) + (static_cast<std::size_t>(block) << aPool->Shift);
    bool wasEmpty = false;
    zvBitmapSetCascade(record.Free, block, wasEmpty);
    if (wasEmpty && Owner(record) == aPool) zvBitmapSet(arena->PoolChunks[code], chunk);
  }
}

void* zvCommittedBlockAllocateBySize(int32_t aSizeCode) noexcept {
  return aSizeCode >= 0 && aSizeCode < 6 ? zvCommittedBlockAllocateByType(&zvCommittedBlockPools[aSizeCode]) : nullptr;
}

bool zvCommittedBlockDisposeByType(TzvBlockPool* aPool, void* aBlock) noexcept {
  if (aPool < zvCommittedBlockPools || aPool >= zvCommittedBlockPools + 6 || aBlock == nullptr) return false;
  TzvmmArena* arena = zvmmArenaOf(aBlock);
  if (arena == nullptr) return false;
  const int32_t chunk = zvmmChunkIndex(aBlock);
  TzvmmChunkRecord& record = arena->Records[chunk];
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(aBlock);
  if (Owner(record) != aPool || (address & (aPool->BlockSize - 1)) != 0) return false;
  if (aPool->Words == 0) {
    TzvBlockPool* expected = aPool;
    if (!std::atomic_ref<TzvBlockPool*>(record.Owner).compare_exchange_strong(expected, nullptr)) return false;
    return zvChunkDisposeCommitted(aBlock);
  }
  const int32_t block = static_cast<int32_t>((address & (zvmmChunkSize - 1)) >> aPool->Shift);
  bool wasEmpty = false;
  if (!zvBitmapSetCascade(record.Free, block, wasEmpty)) return false; // a second dispose
  zvBitmapSet(arena->Freed[chunk], block);
  if (wasEmpty) zvBitmapSet(arena->PoolChunks[aPool->SizeCode], chunk);
  return true;
}

bool zvCommittedBlockDisposeBySize(int32_t aSizeCode, void* aBlock) noexcept {
  return aSizeCode >= 0 && aSizeCode < 6 && zvCommittedBlockDisposeByType(&zvCommittedBlockPools[aSizeCode], aBlock);
}

bool zvCommittedBlockDispose(void* aBlock) noexcept {
  TzvBlockPool* pool = zvmmBlockOwner(aBlock);
  return pool != nullptr && zvCommittedBlockDisposeByType(pool, aBlock);
}

TzvBlockPool* zvmmBlockOwner(const void* aAddress) noexcept {
  TzvmmArena* arena = zvmmArenaOf(aAddress);
  return arena != nullptr ? Owner(arena->Records[zvmmChunkIndex(aAddress)]) : nullptr;
}

namespace {

constinit std::atomic<TzvmmChunkProbe> gBeforeClaim{nullptr};

// Tries to take a chunk whose blocks all look free away from its pool; answers whether it was returned.
bool ReturnChunk(TzvBlockPool& aPool, TzvmmArena* aArena, int32_t aChunk) noexcept {
  TzvmmChunkRecord& record = aArena->Records[aChunk];
  if (TzvmmChunkProbe probe = gBeforeClaim.load(std::memory_order_acquire)) probe(ChunkAddress(aArena, aChunk));
  uint32_t claimed[zvBitmapDataWords];
  for (int32_t w = 0; w < aPool.Words; ++w) {
    claimed[w] = zvBitmapTakeWord(record.Free, w);
    if (claimed[w] != ~0u) {
      // A block was taken meanwhile: give back everything claimed so far and keep the chunk.
      for (int32_t g = w; g >= 0; --g)
        if (claimed[g] != 0) zvBitmapOrWord(record.Free, g, claimed[g]);
      return false;
    }
  }
  zvBitmapReset(aArena->PoolChunks[aPool.SizeCode], aChunk);
  for (int32_t w = 0; w < aPool.Words; ++w) {
    zvBitmapTakeWord(aArena->Freed[aChunk], w);
    std::atomic_ref<uint32_t>(aArena->Idle[aChunk][w]).store(0, std::memory_order_release);
  }
  char* address = ChunkAddress(aArena, aChunk);
  zvmmRegion.Discard(address, zvmmChunkSize); // its contents need not be kept
  std::atomic_ref<TzvBlockPool*>(record.Owner).store(nullptr, std::memory_order_release);
  zvChunkDisposeCommitted(address);
  return true;
}

// Gives back the pages of the blocks of a chunk that stays with its pool which stayed free from one cleanup to the
// next, so that a burst of frees (a large transaction's objects going at its end) does not keep its pages resident
// while the rest of the chunk is in use, and blocks freed and taken again between two cleanups keep theirs (a page
// given back costs a page fault when the block is next written). A block freed since the last cleanup and free now
// becomes idle; an idle block still free and not freed again meanwhile is discarded. Its word's free blocks are
// claimed for that at once (an allocation meanwhile finds them taken and looks elsewhere), the idle ones among them
// discarded in runs, and all given back; a discarded block reads as zeros when it is handed out again.
void DiscardIdleBlocks(TzvBlockPool& aPool, TzvmmArena* aArena, int32_t aChunk) noexcept {
  TzvmmChunkRecord& record = aArena->Records[aChunk];
  char* base = ChunkAddress(aArena, aChunk);
  for (int32_t w = 0; w < aPool.Words; ++w) {
    const uint32_t freed = zvBitmapTakeWord(aArena->Freed[aChunk], w);
    std::atomic_ref<uint32_t> idleWord(aArena->Idle[aChunk][w]);
    const uint32_t idle = idleWord.exchange(0, std::memory_order_acq_rel) & ~freed;
    if (freed != 0)
      idleWord.fetch_or(freed & std::atomic_ref<uint32_t>(record.Free.Data[w]).load(std::memory_order_acquire),
                        std::memory_order_acq_rel);
    if (idle == 0) continue;
    const uint32_t claimed = zvBitmapTakeWord(record.Free, w);
    for (uint32_t bits = idle & claimed; bits != 0;) {
      const int32_t first = __builtin_ctz(bits);
      const uint32_t shifted = bits >> first; // the run starts at bit 0
      const int32_t run = shifted == ~0u ? 32 : __builtin_ctz(~shifted);
      zvmmRegion.Discard(base + ((static_cast<std::size_t>(w) * 32 + static_cast<std::size_t>(first)) << aPool.Shift),
                         static_cast<std::size_t>(run) << aPool.Shift);
      bits &= run + first >= 32 ? 0u : ~0u << (run + first);
    }
    if (claimed == 0) continue;
    zvBitmapOrWord(record.Free, w, claimed);
    // An allocation that found the chunk empty while its blocks were claimed took the pool's mark away: put it back
    // (a mark on a chunk another pool took meanwhile is harmless: allocation checks the owner after taking a bit).
    if (Owner(record) == &aPool) zvBitmapSet(aArena->PoolChunks[aPool.SizeCode], aChunk);
  }
}

} // namespace

void zvCommittedBlockCleanup() noexcept {
  for (int32_t code = 5; code >= 0; --code) {
    TzvBlockPool& pool = zvCommittedBlockPools[code];
    if (pool.Words == 0) continue; // 4 MB blocks go straight back to the chunk manager
    for (int32_t a = zvmmArenaCount() - 1; a >= 0; --a) {
      TzvmmArena* arena = zvmmArena(a);
      TzvCascadedBitmap& marked = arena->PoolChunks[code];
      for (int32_t w = zvBitmapDataWords - 1; w >= 0; --w) {
        uint32_t bits = std::atomic_ref<uint32_t>(marked.Data[w]).load(std::memory_order_acquire);
        while (bits != 0) {
          int32_t b = 31 - __builtin_clz(bits);
          bits &= ~(1u << b);
          int32_t chunk = w * 32 + b;
          TzvmmChunkRecord& record = arena->Records[chunk];
          if (Owner(record) != &pool) continue;
          uint32_t full = std::atomic_ref<uint32_t>(record.Free.Full).load(std::memory_order_acquire);
          if (full == pool.FullMask && ReturnChunk(pool, arena, chunk)) continue;
          DiscardIdleBlocks(pool, arena, chunk); // blocks in use stay; the marks start afresh
        }
      }
    }
  }
}

void zvPhysicalBlockCleanup() noexcept {}

TzvmmChunkProbe zvmmSetBeforeChunkClaimProbe(TzvmmChunkProbe aProbe) noexcept {
  return gBeforeClaim.exchange(aProbe);
}
