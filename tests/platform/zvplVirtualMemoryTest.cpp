/*
 * Checks the page-level memory functions: address space is reserved without access, committed to
 * make it usable, and decommitted or released again. The tests compare each result with what the
 * kernel reports, using Protection for access rights and PageMapped for whether a page exists at
 * all. Sizes and offsets are built from the system's page size, and each test releases the ranges
 * it reserved. Further tests cover growth in place, blocks aligned to their own size and the
 * shared zero region.
 */
#include "zvplVirtualMemory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Permissions ("rw-", "---", ...) of the mapping that holds aAddress, from /proc/self/maps.
std::string Protection(const void* aAddress) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto addr = reinterpret_cast<std::uintptr_t>(aAddress);
  while (std::getline(maps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::string perms;
    std::istringstream in(line);
    in >> std::hex >> lo >> dash >> hi >> perms;
    // The upper bound is exclusive, so an address equal to hi belongs to the next mapping. The
    // fourth permission character, private or shared, is cut off: "rw-p" gives "rw-".
    if (addr >= lo && addr < hi) return perms.substr(0, 3);
  }
  return "unmapped";
}

// Whether the page at aAddress is mapped, asked without allocating: reading /proc/self/maps allocates, and the
// allocator may place that memory at an address the test has just released.
bool PageMapped(const void* aAddress) {
  unsigned char resident = 0;
  // mincore fails for an unmapped page, which is the answer wanted here; the resident byte is
  // ignored. It also fails for an address that is not page-aligned, so callers must pass a page
  // start.
  return mincore(const_cast<void*>(aAddress), 1, &resident) == 0;
}

TEST(VirtualMemory, ReserveCommitDecommitRelease) {
  const std::size_t page = zvplPageSize();
  const std::size_t size = 16 * page;
  auto* base = static_cast<unsigned char*>(zvplReserve(size));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % page, 0u);
  EXPECT_EQ(Protection(base), "---");

  ASSERT_TRUE(zvplCommit(base + page, 2 * page));
  EXPECT_EQ(Protection(base + page), "rw-");
  // The page before the committed range must stay closed: a commit opens only the pages it was
  // given.
  EXPECT_EQ(Protection(base), "---");
  EXPECT_EQ(base[page], 0);
  // Fills both pages with a nonzero value, so that the zeros read after the recommit prove the old
  // contents are gone.
  std::memset(base + page, 0x42, 2 * page);

  ASSERT_TRUE(zvplDecommit(base + page, 2 * page));
  EXPECT_EQ(Protection(base + page), "---");
  ASSERT_TRUE(zvplCommit(base + page, 2 * page)); // recommitted pages read as zero
  EXPECT_EQ(base[page], 0);
  EXPECT_EQ(base[3 * page - 1], 0);

  std::memset(base + page, 0x42, page);
  ASSERT_TRUE(zvplReset(base + page, page));
  // Unlike a decommit, a reset drops the contents but leaves the page readable and writable.
  EXPECT_EQ(base[page], 0);
  EXPECT_EQ(Protection(base + page), "rw-");

  ASSERT_TRUE(zvplProtect(base + page, page, TzvplProtection::ReadOnly));
  EXPECT_EQ(Protection(base + page), "r--");

  // One call releases the whole reservation, although its pages now have different access rights.
  EXPECT_TRUE(zvplRelease(base, size));
  EXPECT_FALSE(PageMapped(base));
}

TEST(VirtualMemory, RejectsUnalignedAddressesAndBadSizes) {
  const std::size_t page = zvplPageSize();
  auto* base = static_cast<unsigned char*>(zvplReserve(page));
  ASSERT_NE(base, nullptr);
  EXPECT_FALSE(zvplCommit(base + 1, 16));
  EXPECT_FALSE(zvplCommit(nullptr, page));
  EXPECT_FALSE(zvplRelease(base + 8, page));
  EXPECT_EQ(zvplReserve(0), nullptr);
  EXPECT_EQ(zvplReserveAligned(page, 3 * page), nullptr); // not a power of two
  EXPECT_EQ(zvplAllocateAlignedBlock(100), nullptr);
  EXPECT_EQ(zvplRoundToPages(1), page);
  EXPECT_EQ(zvplRoundToPages(page), page);
  EXPECT_EQ(zvplRoundToPages(SIZE_MAX), 0u); // would overflow
  EXPECT_TRUE(zvplRelease(base, page));
}

TEST(VirtualMemory, ReserveAtNeverReplacesAMapping) {
  const std::size_t page = zvplPageSize();
  auto* base = static_cast<unsigned char*>(zvplReserve(4 * page));
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(zvplCommit(base, page));
  base[0] = 7;
  // The page is in use, so the request is refused; the 7 written before shows that the old mapping
  // was not replaced.
  EXPECT_EQ(zvplReserveAt(base, page), nullptr);
  EXPECT_EQ(base[0], 7);
  EXPECT_TRUE(zvplRelease(base + 2 * page, 2 * page));
  // The same call succeeds at an address that was just released, and returns exactly that address.
  EXPECT_EQ(zvplReserveAt(base + 2 * page, page), base + 2 * page);
  // Covers the two pages kept from the first reservation and the one reserved again behind them.
  EXPECT_TRUE(zvplRelease(base, 3 * page));
}

TEST(VirtualMemory, ExtendInPlace) {
  const std::size_t page = zvplPageSize();
  // Make room for the extension by reserving it first and giving the tail back.
  auto* base = static_cast<unsigned char*>(zvplReserve(8 * page));
  ASSERT_NE(base, nullptr);
  // Keeps pages 0 and 1 and frees 2 to 7, so there is free address space right behind the block.
  ASSERT_TRUE(zvplRelease(base + 2 * page, 6 * page));
  ASSERT_TRUE(zvplCommit(base, 2 * page));
  base[0] = 1;

  ASSERT_TRUE(zvplExtendInPlace(base, 2 * page, 4 * page, true));
  EXPECT_EQ(base[0], 1);
  base[4 * page - 1] = 9; // the committed extension is usable
  // Without the last argument the growth is only reserved, so pages 4 and 5 have no access yet.
  ASSERT_TRUE(zvplExtendInPlace(base, 4 * page, 6 * page));
  EXPECT_EQ(Protection(base + 5 * page), "---");
  EXPECT_TRUE(zvplExtendInPlace(base, 6 * page, 6 * page)); // nothing to grow

  // Blocked by a mapping right behind: refused, the blocker untouched.
  auto* blocker = static_cast<unsigned char*>(zvplReserveAt(base + 6 * page, page));
  ASSERT_EQ(blocker, base + 6 * page);
  ASSERT_TRUE(zvplCommit(blocker, page));
  blocker[0] = 5;
  EXPECT_FALSE(zvplExtendInPlace(base, 6 * page, 8 * page, true));
  EXPECT_EQ(blocker[0], 5);
  // Page 6 is blocked but page 7 is free; a refused extension must not leave page 7 mapped.
  EXPECT_FALSE(PageMapped(base + 7 * page));

  // Six pages of the block and the blocker behind them go in one call.
  EXPECT_TRUE(zvplRelease(base, 7 * page));
}

TEST(VirtualMemory, AlignedBlocksForEveryBlockSize) {
  for (std::size_t size : {std::size_t{4096}, std::size_t{8192}, std::size_t{16384}, std::size_t{32768},
                           std::size_t{65536}, std::size_t{4194304}}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(zvplAllocateAlignedBlock(size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % size, 0u);
    block[0] = 1;
    block[size - 1] = 1;
    EXPECT_EQ(Protection(block + size - 1), "rw-");
    if (size > 4096) {
      // For a size of 8192 the middle is at 4096, which can be a page start but is no multiple of
      // 8192, so page alignment alone is not enough. The block stays valid and is freed below.
      EXPECT_FALSE(zvplFreeAlignedBlock(block + size / 2, size)); // not on a block boundary
    }
    EXPECT_TRUE(zvplFreeAlignedBlock(block, size));
  }
}

TEST(VirtualMemory, ZeroRegionIsSharedReadOnlyZeros) {
  const void* zero = zvplZeroRegion();
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zvplZeroRegion(), zero);
  const auto* bytes = static_cast<const unsigned char*>(zero);
  for (std::size_t i = 0; i < zvplZeroRegionSize; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(Protection(zero), "r--");
  EXPECT_EQ(Protection(bytes + zvplZeroRegionSize - 1), "r--");
}

TEST(VirtualMemory, AllocateCommitted) {
  // 10000 is no multiple of a usual page size; the last byte asked for must still be usable, and
  // the release takes the same unrounded size.
  auto* p = static_cast<unsigned char*>(zvplAllocateCommitted(10000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[9999], 0);
  p[9999] = 1;
  EXPECT_TRUE(zvplRelease(p, 10000));
}

} // namespace
