// The hash join's build limit: how many bytes its in-memory table (bucket array, key and duplicate entries and the
// text their key values hold) may take before the join stops building in memory and spills instead. A spilling join
// writes the qualifying records of both sides into hash partitions (temporary tables, kept by the cache and its
// temporary storage) and joins partition by partition; a partition whose build still passes the limit is joined in
// batches of the limit, each batch against all of the second side's records of that partition.
//
// - The limit is the smaller of `cHashJoinBuildLimit` and a quarter of the statement's memory cap. Below
//   `cHashJoinSpillFloor` (a cap under 1 MB) the join does not spill: a build that passes the cap fails before the
//   probe and the next method produces the rows, as a join without spilling does.
#pragma once

#include <cstdint>

inline constexpr uint64_t cHashJoinBuildLimit = 16ull << 20;
inline constexpr uint64_t cHashJoinSpillFloor = 256ull << 10;
// At most this many partitions per side.
inline constexpr uint32_t cHashJoinMaxPartitions = 64;

// The build limit under a statement cap of aStatementCap bytes (0 = no cap); 0 when the join must not spill.
uint64_t zvSqlHashJoinBuildLimit(uint64_t aStatementCap) noexcept;

// For tests: a build limit in place of the default one (0 = the default; the cap still lowers it).
uint64_t& zvSqlHashJoinBuildLimitOverride() noexcept;
