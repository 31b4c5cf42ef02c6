/*
 * Wraps mmap, mprotect, madvise and munmap into operations on whole pages. Each size goes through
 * zvplRoundToPages, whose 0 means either an empty request or an overflow, and callers tell the two
 * apart by the original size. New ranges come from MapAnonymous, which never replaces an existing
 * mapping; zvplDecommit alone maps over a range on purpose. The aligned blocks are built from
 * zvplReserveAligned and zvplCommit.
 */
#include "zvplVirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#ifndef MAP_FIXED_NOREPLACE
// Supplies the flag where the system headers lack it; MapAnonymous deals with a kernel that
// ignores it.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

std::size_t QueryPageSize() noexcept {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<std::size_t>(n) : 4096;
}

// Asked on first use: the memory manager reserves and commits from static constructors of other units, which may
// run before this unit's own.
std::size_t PageSize() noexcept {
  static const std::size_t size = QueryPageSize();
  return size;
}

bool IsPageAligned(const void* aAddress) noexcept {
  // The mask works because page sizes are powers of two: with 4096, the low 12 bits must be zero.
  return (reinterpret_cast<std::uintptr_t>(aAddress) & (PageSize() - 1)) == 0;
}

bool IsPowerOfTwo(std::size_t n) noexcept {
  return n != 0 && (n & (n - 1)) == 0;
}

int ToProt(TzvplProtection aProtection) noexcept {
  switch (aProtection) {
  case TzvplProtection::NoAccess:
    return PROT_NONE;
  case TzvplProtection::ReadOnly:
    return PROT_READ;
  case TzvplProtection::ReadWrite:
    return PROT_READ | PROT_WRITE;
  }
  return PROT_NONE;
}

// Maps fresh anonymous memory; with aAddress set, exactly there and only when nothing is mapped in the range.
void* MapAnonymous(void* aAddress, std::size_t aSize, int aProt, int aExtraFlags) noexcept {
  // Also catches a size that overflowed in zvplRoundToPages, so the callers need no check of their
  // own.
  if (aSize == 0) return nullptr;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | aExtraFlags;
  if (aProt == PROT_NONE) flags |= MAP_NORESERVE;
  if (aAddress != nullptr) flags |= MAP_FIXED_NOREPLACE;
  void* p = mmap(aAddress, aSize, aProt, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint; never accept another place.
  if (aAddress != nullptr && p != aAddress) {
    munmap(p, aSize);
    return nullptr;
  }
  return p;
}

} // namespace

std::size_t zvplPageSize() noexcept {
  return PageSize();
}

std::size_t zvplRoundToPages(std::size_t aSize) noexcept {
  // Sizes too close to SIZE_MAX would wrap to a small number, so they give 0. With 4096-byte
  // pages, 5000 becomes 8192.
  if (aSize > SIZE_MAX - (PageSize() - 1)) return 0;
  return (aSize + PageSize() - 1) & ~(PageSize() - 1);
}

void* zvplReserve(std::size_t aSize) noexcept {
  return MapAnonymous(nullptr, zvplRoundToPages(aSize), PROT_NONE, 0);
}

void* zvplReserveAt(void* aAddress, std::size_t aSize) noexcept {
  if (aAddress == nullptr || !IsPageAligned(aAddress)) return nullptr;
  return MapAnonymous(aAddress, zvplRoundToPages(aSize), PROT_NONE, 0);
}

void* zvplReserveAligned(std::size_t aSize, std::size_t aAlignment) noexcept {
  std::size_t size = zvplRoundToPages(aSize);
  if (size == 0 || !IsPowerOfTwo(aAlignment)) return nullptr;
  if (aAlignment <= PageSize()) return zvplReserve(size);
  if (size > SIZE_MAX - aAlignment) return nullptr;
  // Reserve more than needed, then give back the unaligned head and the tail.
  std::size_t span = size + aAlignment - PageSize();
  auto* raw = static_cast<char*>(MapAnonymous(nullptr, span, PROT_NONE, 0));
  if (raw == nullptr) return nullptr;
  // With 4 KB pages, size and alignment 0x10000 give a span of 0x1F000. If raw ends in 0x3000, the
  // head is 0xD000 and the tail 0x2000. The head is at most alignment minus one page, because raw
  // is itself page aligned, so the block fits in the span.
  std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(raw) + aAlignment - 1) & ~(aAlignment - 1);
  auto* aligned = reinterpret_cast<char*>(start);
  std::size_t head = static_cast<std::size_t>(aligned - raw);
  std::size_t tail = span - head - size;
  if (head != 0) munmap(raw, head);
  if (tail != 0) munmap(aligned + size, tail);
  return aligned;
}

bool zvplCommit(void* aAddress, std::size_t aSize) noexcept {
  if (aAddress == nullptr || !IsPageAligned(aAddress)) return false;
  std::size_t size = zvplRoundToPages(aSize);
  // An empty range succeeds without doing anything; a size that overflowed in rounding fails.
  if (size == 0) return aSize == 0;
  return mprotect(aAddress, size, PROT_READ | PROT_WRITE) == 0;
}

// MAP_FIXED replaces whatever is mapped in the range, so the caller must own all of it, including
// the rest of the last page after rounding.
bool zvplDecommit(void* aAddress, std::size_t aSize) noexcept {
  if (aAddress == nullptr || !IsPageAligned(aAddress)) return false;
  std::size_t size = zvplRoundToPages(aSize);
  if (size == 0) return aSize == 0;
  // Replacing the pages by a fresh inaccessible mapping both frees them and keeps the address range ours.
  void* p = mmap(aAddress, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  return p == aAddress;
}

bool zvplReset(void* aAddress, std::size_t aSize) noexcept {
  if (aAddress == nullptr || !IsPageAligned(aAddress)) return false;
  std::size_t size = zvplRoundToPages(aSize);
  if (size == 0) return aSize == 0;
  return madvise(aAddress, size, MADV_DONTNEED) == 0;
}

bool zvplRelease(void* aAddress, std::size_t aSize) noexcept {
  if (aAddress == nullptr || !IsPageAligned(aAddress)) return false;
  std::size_t size = zvplRoundToPages(aSize);
  // Unlike commit and decommit, an empty range is a failure here.
  if (size == 0) return false;
  return munmap(aAddress, size) == 0;
}

bool zvplProtect(void* aAddress, std::size_t aSize, TzvplProtection aProtection) noexcept {
  if (aAddress == nullptr || !IsPageAligned(aAddress)) return false;
  std::size_t size = zvplRoundToPages(aSize);
  if (size == 0) return aSize == 0;
  return mprotect(aAddress, size, ToProt(aProtection)) == 0;
}

void* zvplAllocateCommitted(std::size_t aSize) noexcept {
  return MapAnonymous(nullptr, zvplRoundToPages(aSize), PROT_READ | PROT_WRITE, 0);
}

bool zvplExtendInPlace(void* aBase, std::size_t aOldSize, std::size_t aNewSize, bool aCommit) noexcept {
  if (aBase == nullptr || !IsPageAligned(aBase)) return false;
  std::size_t oldSize = zvplRoundToPages(aOldSize);
  std::size_t newSize = zvplRoundToPages(aNewSize);
  if (oldSize == 0 || newSize == 0) return false;
  // Never shrinks. Growing 5000 to 7000 bytes maps nothing, since both round to 8192; growing to
  // 12000 maps one 4096-byte page at aBase + 8192.
  if (newSize <= oldSize) return true;
  if (reinterpret_cast<std::uintptr_t>(aBase) > UINTPTR_MAX - newSize) return false;
  void* next = static_cast<char*>(aBase) + oldSize;
  int prot = aCommit ? PROT_READ | PROT_WRITE : PROT_NONE;
  return MapAnonymous(next, newSize - oldSize, prot, 0) != nullptr;
}

void* zvplAllocateAlignedBlock(std::size_t aSize) noexcept {
  // A power of two of at least one page is a whole number of pages, so rounding leaves aSize
  // unchanged and the munmap below covers exactly the block.
  if (!IsPowerOfTwo(aSize) || aSize < PageSize()) return nullptr;
  void* p = zvplReserveAligned(aSize, aSize);
  if (p == nullptr) return nullptr;
  if (!zvplCommit(p, aSize)) {
    munmap(p, aSize);
    return nullptr;
  }
  return p;
}

bool zvplFreeAlignedBlock(void* aBlock, std::size_t aSize) noexcept {
  if (!IsPowerOfTwo(aSize) || aSize < PageSize()) return false;
  // Rejects a pointer into the middle of a block. nullptr passes this test but is refused by
  // zvplRelease.
  if ((reinterpret_cast<std::uintptr_t>(aBlock) & (aSize - 1)) != 0) return false;
  return zvplRelease(aBlock, aSize);
}

// The static is initialised once even with concurrent first callers. A refused mapping is kept as
// well, so later calls then also return nullptr.
const void* zvplZeroRegion() noexcept {
  // Anonymous pages read as zero; the mapping is read-only from the start and never released.
  static const void* const region = MapAnonymous(nullptr, zvplZeroRegionSize, PROT_READ, 0);
  return region;
}
