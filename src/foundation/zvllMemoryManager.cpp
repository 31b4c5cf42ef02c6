/*
 * Turns the answers of the bound operation table into exceptions for callers: nil or 0 from an
 * allocation or lock becomes EOutOfMemory, a refused dispose or unlock becomes EInvalidPointer.
 * Each call reads zvMemoryManagerTable afresh, so binding another table redirects the next call,
 * and a block or handle must go back while a table that knows it is bound. The manager-wide
 * queries at the end do not raise; several treat a nil entry as an absent feature.
 */
#include "zvllMemoryManager.h"

#include "zvplVirtualMemory.h"

// The old entries are copied out before the assignment, so binding the returned table again undoes
// the change.
TzvMemoryManagerTable zvBindMemoryManager(const TzvMemoryManagerTable& aTable) noexcept {
  TzvMemoryManagerTable previous = zvMemoryManagerTable;
  zvMemoryManagerTable = aTable;
  return previous;
}

TzvString zvMemoryManagerMappingName(uint32_t aProcessId) {
  static constexpr char16_t digits[] = u"0123456789ABCDEF";
  TzvString name = u"__ZorvaMM6__";
  // The four bytes of the id in memory order (least significant first), two digits each.
  for (int i = 0; i < 4; ++i) {
    uint32_t b = (aProcessId >> (8 * i)) & 0xFFu;
    name += digits[b >> 4];
    name += digits[b & 0xFu];
  }
  return name;
}

void zvRaiseOutOfMemory() {
  throw EOutOfMemory(u"Out of memory");
}

void zvRaiseInvalidPointer() {
  throw EInvalidPointer(u"Invalid pointer operation");
}

void zvRelocatePointers(const void* aOld, const void* aNew, std::initializer_list<TzvPointerVar> aVariables) noexcept {
  const bool move = aOld != nullptr && aNew != nullptr;
  // Unsigned arithmetic wraps, so a move to a lower address works too: from 0x5000 to 0x3000, a
  // pointer 0x5010 plus the wrapped delta gives 0x3010.
  const std::uintptr_t delta = reinterpret_cast<std::uintptr_t>(aNew) - reinterpret_cast<std::uintptr_t>(aOld);
  for (const TzvPointerVar& var : aVariables) {
    // Pointer variables of any type share one representation; copy it bytewise to stay type-neutral.
    std::uintptr_t value;
    std::memcpy(&value, var.Address(), sizeof value);
    // A nil variable must stay nil; adding the delta would make it look like a valid pointer.
    if (value == 0) continue;
    value = move ? value + delta : 0;
    std::memcpy(var.Address(), &value, sizeof value);
  }
}

// --- block pools ----------------------------------------------------------------------------------------------------

TzvBlockPool* zvCommittedBlockPool(int32_t aSizeCode) noexcept {
  if (aSizeCode < 0 || aSizeCode >= zvBlockPoolCount) return nullptr;
  return zvMemoryManagerTable.CommittedBlockPools[aSizeCode];
}

void* zvBlockPoolAlloc(TzvBlockPool* aPool) {
  // A nil pool, such as zvCommittedBlockPool answers for a bad size code, ends in EOutOfMemory
  // without reaching the table.
  void* p = aPool != nullptr ? zvMemoryManagerTable.BlockPoolCommittedAlloc(aPool) : nullptr;
  if (p == nullptr) zvRaiseOutOfMemory();
  return p;
}

void zvBlockPoolDispose(TzvBlockPool* aPool, void* aBlock) {
  if (aBlock == nullptr) return;
  // The nil block has already returned, so a nil pool raises only when there is a block to
  // dispose.
  if (aPool == nullptr || !zvMemoryManagerTable.BlockPoolCommittedDispose(aPool, aBlock)) zvRaiseInvalidPointer();
}

// --- mapable blocks -------------------------------------------------------------------------------------------------

TzvMapableBlockHandle zvMapableBlockAllocate(int32_t aSizeCode) {
  TzvMapableBlockHandle h = zvMemoryManagerTable.MapableBlockAllocate(aSizeCode);
  if (h == 0) zvRaiseOutOfMemory();
  return h;
}

void zvMapableBlocksAllocate(int32_t aSizeCode, TzvMapableBlockHandles& aHandles) {
  for (std::size_t i = 0; i < aHandles.size(); ++i) {
    TzvMapableBlockHandle h = zvMemoryManagerTable.MapableBlockAllocate(aSizeCode);
    if (h == 0) {
      // Only the slots filled here are ours to dispose; the failing slot may hold whatever the caller left there.
      aHandles[i] = 0;
      // Counts down from the slot before the failure: i = 3 disposes 2, 1, 0, and i = 0 disposes
      // nothing. The table is called directly because zvMapableBlockDispose would raise on a
      // refusal and leave the remaining blocks undisposed. Slots above i keep their old contents.
      for (std::size_t j = i; j-- > 0;) {
        zvMemoryManagerTable.MapableBlockDispose(aHandles[j]); // a refusal here is ignored
        aHandles[j] = 0;
      }
      zvRaiseOutOfMemory();
    }
    aHandles[i] = h;
  }
}

// Handle 0 is not filtered out here, unlike a nil block in zvBlockPoolDispose; the table decides
// whether to refuse it.
void zvMapableBlockDispose(TzvMapableBlockHandle aHandle) {
  if (!zvMemoryManagerTable.MapableBlockDispose(aHandle)) zvRaiseInvalidPointer();
}

void* zvMapableBlockLock(TzvMapableBlockHandle aHandle) {
  void* p = zvMemoryManagerTable.MapableBlockLock(aHandle);
  if (p == nullptr) zvRaiseOutOfMemory();
  return p;
}

void zvMapableBlockUnlock(TzvMapableBlockHandle aHandle, void* aAddress) {
  if (!zvMemoryManagerTable.MapableBlockUnlock(aHandle, aAddress)) zvRaiseInvalidPointer();
}

void zvMapableBlocksLock(const TzvMapableBlockHandle* aHandles, void** aAddresses, int32_t aCount) {
  // The entry may be nil, so it is tested before the call.
  auto lock = zvMemoryManagerTable.MapableBlocksLock;
  if (lock == nullptr || !lock(aHandles, aAddresses, aCount)) zvRaiseOutOfMemory();
}

void zvMapableBlocksUnlock(const TzvMapableBlockHandle* aHandles, void* const* aAddresses, int32_t aCount) {
  auto unlock = zvMemoryManagerTable.MapableBlocksUnlock;
  if (unlock == nullptr || !unlock(aHandles, aAddresses, aCount)) zvRaiseInvalidPointer();
}

// --- manager-wide ---------------------------------------------------------------------------------------------------

bool zvIsAWEAvailable() noexcept {
  return zvMemoryManagerTable.AWEAvailable != 0;
}

bool zvIsAWESupported() noexcept {
  return zvMemoryManagerTable.AWESupported != 0;
}

void zvForceCleanup() noexcept {
  if (auto cleanup = zvMemoryManagerTable.ForceCleanup) cleanup();
}

bool zvPhysicalEmergency() noexcept {
  // A missing entry counts as no emergency.
  auto emergency = zvMemoryManagerTable.PhysicalEmergency;
  return emergency != nullptr && emergency();
}

void zvHeapAddRef() noexcept {
  if (auto addRef = zvMemoryManagerTable.AddRef) addRef();
}

void zvHeapRelease() noexcept {
  if (auto release = zvMemoryManagerTable.Release) release();
}

TzvHeapStatus zvGetHeapStatus() noexcept {
  TzvHeapStatus status{};
  // Called without a nil test, so a bound table must supply this entry.
  zvMemoryManagerTable.GetHeapStatus(status);
  return status;
}

const void* zvZeroRegion() noexcept {
  // The entry is nil until a table carrying a region is bound; until then the platform is asked on
  // each call and its answer is not stored in the table.
  const void* region = std::atomic_ref<const void*>(zvMemoryManagerTable.ZeroRegion).load(std::memory_order_acquire);
  return region != nullptr ? region : zvplZeroRegion();
}
