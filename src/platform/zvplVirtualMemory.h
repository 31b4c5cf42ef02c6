// Virtual memory on Linux: address-space reservation, commit, decommit, release and protection of page ranges,
// size-aligned blocks for the memory manager's block pools and the read-only region of zeros.
//
// Reserved memory is mapped PROT_NONE and MAP_NORESERVE: it occupies address space only. Committing makes a range
// readable and writable (pages are materialised on first touch); decommitting drops the pages and makes the range
// inaccessible again while the reservation stays. All addresses passed in must be page aligned; sizes are rounded
// up to whole pages. Functions report failure by nullptr or false and never throw: the callers above decide which
// failure to raise.
#pragma once

#include <cstddef>
#include <cstdint>

// Access allowed on a committed range.
enum class TzvplProtection { NoAccess, ReadOnly, ReadWrite };

// The system page size (4096 on x86-64).
std::size_t zvplPageSize() noexcept;

// Rounds aSize up to a whole number of pages.
std::size_t zvplRoundToPages(std::size_t aSize) noexcept;

// Reserves aSize bytes of address space anywhere (inaccessible, nothing committed). nullptr on failure.
void* zvplReserve(std::size_t aSize) noexcept;

// Reserves aSize bytes of address space starting exactly at aAddress; nullptr when any part of the range is taken.
void* zvplReserveAt(void* aAddress, std::size_t aSize) noexcept;

// Reserves aSize bytes whose start is a multiple of aAlignment (a power of two, at least one page). nullptr on
// failure. The range is released with zvplRelease(result, aSize).
void* zvplReserveAligned(std::size_t aSize, std::size_t aAlignment) noexcept;

// Makes [aAddress, aAddress + aSize) of a reservation readable and writable. New pages read as zero.
bool zvplCommit(void* aAddress, std::size_t aSize) noexcept;

// Gives the pages of the range back to the system and makes it inaccessible; the address range stays reserved.
// A later commit of the range reads as zero.
bool zvplDecommit(void* aAddress, std::size_t aSize) noexcept;

// Discards the contents of a committed range without changing its access; the pages read as zero afterwards and
// are materialised again on the next touch.
bool zvplReset(void* aAddress, std::size_t aSize) noexcept;

// Returns a reserved (or committed) range to the system. aSize must cover the whole range to release.
bool zvplRelease(void* aAddress, std::size_t aSize) noexcept;

// Changes the access of a committed range.
bool zvplProtect(void* aAddress, std::size_t aSize, TzvplProtection aProtection) noexcept;

// Reserves and commits aSize bytes in one step (read/write, zero filled). nullptr on failure.
void* zvplAllocateCommitted(std::size_t aSize) noexcept;

// Grows the reservation [aBase, aBase + aOldSize) in place to aNewSize bytes by reserving the adjacent range
// [aBase + aOldSize, aBase + aNewSize); it never moves or replaces an existing mapping. With aCommit the new part
// is also committed. false (and nothing changed) when the adjacent address space is taken. The grown range is
// released as one with zvplRelease(aBase, aNewSize).
bool zvplExtendInPlace(void* aBase, std::size_t aOldSize, std::size_t aNewSize, bool aCommit = false) noexcept;

// Allocates one committed block of aSize bytes (a power of two, at least one page) whose address is a multiple of
// aSize, as the block pools need it. nullptr on failure. Freed with zvplFreeAlignedBlock(block, aSize).
void* zvplAllocateAlignedBlock(std::size_t aSize) noexcept;
bool zvplFreeAlignedBlock(void* aBlock, std::size_t aSize) noexcept;

// Size of the region of zeros.
inline constexpr std::size_t zvplZeroRegionSize = 65536;

// The process-wide region of zvplZeroRegionSize committed, read-only bytes that read as zero. Created on first use
// and kept for the life of the process; writing to it faults. nullptr only when the system refused the mapping.
const void* zvplZeroRegion() noexcept;
