// What some work costs in memory, for tests that show a hostile input costs none: reset, do the work, read.
//
// Ordinary builds read the peak resident size (VmHWM, reset through clear_refs). The address-sanitizer build keeps
// freed memory in its quarantine for a while, so there the resident size also grows with whatever the work allocated
// and freed (handshakes, exception texts); it counts the largest single allocation instead, which is what a false
// size would make.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define ZV_TEST_LARGEST_ALLOCATION 1
// The sanitizer runtime's hook registration (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*aMalloc)(const volatile void*, size_t),
                                                         void (*aFree)(const volatile void*));
#endif

#ifdef ZV_TEST_LARGEST_ALLOCATION
inline std::atomic<size_t> gzvTestLargestAllocation{0};
inline void zvTestOnMalloc(const volatile void*, size_t aSize) {
  size_t seen = gzvTestLargestAllocation.load(std::memory_order_relaxed);
  while (aSize > seen && !gzvTestLargestAllocation.compare_exchange_weak(seen, aSize, std::memory_order_relaxed)) {
  }
}
inline void zvTestOnFree(const volatile void*) {}
#endif

// VmHWM of /proc/self/status in bytes (0 when it cannot be read).
inline size_t zvTestPeakResident() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %zu kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// Starts a measurement of what the process sets aside.
class TzvTestMemoryProbe {
public:
  TzvTestMemoryProbe() {
#ifdef ZV_TEST_LARGEST_ALLOCATION
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&zvTestOnMalloc, &zvTestOnFree) != 0;
    (void)installed;
    gzvTestLargestAllocation.store(0);
#else
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    fBefore = zvTestPeakResident();
#endif
  }
  // Bytes set aside since the start: the largest single allocation (sanitizer build) or the peak's growth.
  size_t Grown() const {
#ifdef ZV_TEST_LARGEST_ALLOCATION
    return gzvTestLargestAllocation.load();
#else
    const size_t now = zvTestPeakResident();
    return now > fBefore ? now - fBefore : 0;
#endif
  }

private:
  size_t fBefore = 0;
};
