/*
 * Serves mapable blocks through functions that the constructor puts into the memory manager's
 * table. A handle is a slot's index plus one, and the slot records where its block sits in the
 * backing file. Descriptor, file end and slots are globals guarded by one mutex, so only one
 * provider may be alive at a time.
 */
#include "zvsrTestMapableProvider.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "zvsrBufferManager.h"

namespace {

struct TzvSlot {
  off_t Offset;
  std::size_t Size;
  bool Live;
};

std::mutex gLock;
int gFd = -1;
off_t gEnd = 0;
std::vector<TzvSlot> gSlots;

// Returns null for handle 0, an unknown handle or a disposed block. Callers hold gLock and drop
// the pointer before releasing it, since a later push_back can move the slots.
TzvSlot* SlotOf(TzvMapableBlockHandle aHandle) {
  if (aHandle == 0 || aHandle > gSlots.size() || !gSlots[aHandle - 1].Live) return nullptr;
  return &gSlots[aHandle - 1];
}

TzvMapableBlockHandle Allocate(int32_t aSizeCode) noexcept {
  const std::lock_guard<std::mutex> lock(gLock);
  const auto size = static_cast<std::size_t>(zvBlockSizeAllBytes(static_cast<TzvBlockSizeAll>(aSizeCode)));
  // The file grows before the slot is recorded, so a failure returns 0 with gEnd and gSlots
  // unchanged. Blocks of 4096 and 8192 bytes get offsets 0 and 4096 and handles 1 and 2.
  if (::ftruncate(gFd, gEnd + off_t(size)) != 0) return 0;
  gSlots.push_back({gEnd, size, true});
  gEnd += off_t(size);
  return gSlots.size();
}

bool Dispose(TzvMapableBlockHandle aHandle) noexcept {
  const std::lock_guard<std::mutex> lock(gLock);
  TzvSlot* slot = SlotOf(aHandle);
  if (slot == nullptr) return false;
  // The slot stays in the vector, so later handles keep their index and this one is refused from
  // now on.
  slot->Live = false;
  // The pages go back at once; the range is never handed out again.
  (void)::fallocate(gFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, slot->Offset, off_t(slot->Size));
  return true;
}

void* Lock(TzvMapableBlockHandle aHandle) noexcept {
  const std::lock_guard<std::mutex> lock(gLock);
  TzvSlot* slot = SlotOf(aHandle);
  if (slot == nullptr) return nullptr;
  void* p = ::mmap(nullptr, slot->Size, PROT_READ | PROT_WRITE, MAP_SHARED, gFd, slot->Offset);
  if (p == MAP_FAILED) return nullptr;
  ++TzvMapableProvider::Maps;
  return p;
}

bool Unlock(TzvMapableBlockHandle aHandle, void* aAddress) noexcept {
  const std::lock_guard<std::mutex> lock(gLock);
  TzvSlot* slot = SlotOf(aHandle);
  // Needs a live slot, so a block is unmapped before it is disposed.
  return slot != nullptr && ::munmap(aAddress, slot->Size) == 0;
}

bool LockMany(const TzvMapableBlockHandle* aHandles, void** aAddresses, int32_t aCount) noexcept {
  const std::lock_guard<std::mutex> lock(gLock);
  std::size_t total = 0;
  for (int32_t i = 0; i < aCount; ++i) {
    const TzvSlot* slot = SlotOf(aHandles[i]);
    if (slot == nullptr) return false;
    total += slot->Size;
  }
  // Reserves the whole range first, so the MAP_FIXED calls below replace only pages owned here.
  // Sizes 4096 and 8192 reserve 12288 bytes, with the second block at area + 4096. A count of 0
  // fails here, as mmap rejects length 0.
  auto* area = static_cast<uint8_t*>(::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (area == MAP_FAILED) return false;
  std::size_t at = 0;
  for (int32_t i = 0; i < aCount; ++i) {
    const TzvSlot* slot = SlotOf(aHandles[i]);
    void* p = ::mmap(area + at, slot->Size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, gFd, slot->Offset);
    if (p == MAP_FAILED) {
      ::munmap(area, total);
      // Unmapping the full range also drops the blocks already placed in it.
      return false;
    }
    aAddresses[i] = p;
    at += slot->Size;
  }
  ++TzvMapableProvider::MultiMaps;
  return true;
}

bool UnlockMany(const TzvMapableBlockHandle* aHandles, void* const* aAddresses, int32_t aCount) noexcept {
  bool ok = true;
  const std::lock_guard<std::mutex> lock(gLock);
  for (int32_t i = 0; i < aCount; ++i) {
    const TzvSlot* slot = aHandles[i] != 0 && aHandles[i] <= gSlots.size() ? &gSlots[aHandles[i] - 1] : nullptr;
    // ok is tested last so that munmap still runs for the remaining blocks after a failure.
    // Disposed slots are accepted too, as their size is kept.
    ok = slot != nullptr && ::munmap(aAddresses[i], slot->Size) == 0 && ok;
  }
  return ok;
}

} // namespace

TzvMapableProvider::TzvMapableProvider() {
  gFd = ::memfd_create("zvMapableBlocks", MFD_CLOEXEC);
  gEnd = 0;
  gSlots.clear();
  Maps = 0;
  MultiMaps = 0;
  TzvMemoryManagerTable t = zvMemoryManagerTable;
  t.AWEAvailable = 1;
  t.AWESupported = 1;
  t.MapableBlockAllocate = &Allocate;
  t.MapableBlockDispose = &Dispose;
  t.MapableBlockLock = &Lock;
  t.MapableBlockUnlock = &Unlock;
  t.MapableBlocksLock = &LockMany;
  t.MapableBlocksUnlock = &UnlockMany;
  fPrevious = zvBindMemoryManager(t);
}

TzvMapableProvider::~TzvMapableProvider() {
  // Restoring the table first keeps new requests from reaching a closed descriptor.
  zvBindMemoryManager(fPrevious);
  ::close(gFd);
  gFd = -1;
  gSlots.clear();
}
