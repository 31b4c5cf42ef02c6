/*
 * Routes address-space calls through a replaceable function table that starts out as thin wrappers
 * over the platform calls.
 */
#include "zvmmUtils.h"

#include "zvplOSInfo.h"
#include "zvplVirtualMemory.h"

namespace {

void* PlatformReserve(std::size_t aSize, std::size_t aAlignment) noexcept {
  return zvplReserveAligned(aSize, aAlignment);
}
bool PlatformCommit(void* aAddress, std::size_t aSize) noexcept {
  return zvplCommit(aAddress, aSize);
}
bool PlatformDiscard(void* aAddress, std::size_t aSize) noexcept {
  return zvplReset(aAddress, aSize);
}
bool PlatformRelease(void* aAddress, std::size_t aSize) noexcept {
  return zvplRelease(aAddress, aSize);
}

constexpr TzvmmRegionLayer kPlatformLayer{PlatformReserve, PlatformCommit, PlatformDiscard, PlatformRelease, 0};

} // namespace

// Constant initialization makes the table usable even by allocations made during other files'
// dynamic initialization.
constinit TzvmmRegionLayer zvmmRegion = kPlatformLayer;
constinit TzvmmCounters zvmmCounters;

const TzvmmRegionLayer& zvmmPlatformRegionLayer() noexcept {
  return kPlatformLayer;
}

TzvmmRegionLayer zvmmSetRegionLayer(const TzvmmRegionLayer& aLayer) noexcept {
  TzvmmRegionLayer previous = zvmmRegion;
  zvmmRegion = aLayer;
  return previous;
}

uint64_t zvmmAddressSpace() noexcept {
  // A layer's non-zero figure wins; the platform layer's 0 falls through to the system query, and
  // a failed or zero answer there yields 2^47 bytes (128 TiB).
  if (zvmmRegion.AddressSpace != 0) return zvmmRegion.AddressSpace;
  TzvplMemoryStatus status;
  if (zvplQueryMemoryStatus(status) && status.TotalVirtual != 0) return status.TotalVirtual;
  return uint64_t{1} << 47;
}

void* zvAllocateUnfreeable(std::size_t aSize) noexcept {
  // Goes straight to the platform, so an installed layer cannot refuse this request.
  return zvplAllocateCommitted(aSize);
}
