// Pairs of benchmarks: ours and the peer it is measured against (a std primitive, glibc malloc, ...), run in the
// same program. After all runs the program prints, per instance (same arguments and thread count), our time divided
// by the peer's (a ratio above 1 means ours is slower) and its inverse, the peer's time over ours (above 1: ours is
// faster).
//
//   ZV_BENCH_PEER(BM_PadlockUncontended, BM_StdMutexUncontended);
//
// A run may set the counter "zv_compare" (a size: bytes of files, peak memory); when both runs of a pair have it, the
// ratio compares the counters in place of the times.
//
// A peer without arguments is compared with every instance of ours that has the same thread count.
#pragma once

#include <string>

// Registers a pair by the benchmark function names; answers true so that it can initialise a static.
bool zvBenchRegisterPeer(const std::string& aOurs, const std::string& aPeer);

#define ZV_BENCH_PEER_CAT2(a, b) a##b
#define ZV_BENCH_PEER_CAT(a, b) ZV_BENCH_PEER_CAT2(a, b)
#define ZV_BENCH_PEER(ours, peer)                                                                                      \
  [[maybe_unused]] static const bool ZV_BENCH_PEER_CAT(zvBenchPeer_, __LINE__) = zvBenchRegisterPeer(#ours, #peer)
