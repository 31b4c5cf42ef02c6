#include "zvllTickCount.h"

#include <time.h>

#include <atomic>

namespace {

uint64_t MonotonicTickCount() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t CoarseTickCount() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Constant-initialised: readable from static constructors and from a signal handler.
constinit std::atomic<TzvTickCountSource> gTickCountSource{&MonotonicTickCount};

} // namespace

uint64_t zvGetTickCount64() noexcept {
  return gTickCountSource.load(std::memory_order_acquire)();
}

uint64_t zvGetCoarseTickCount64() noexcept {
  const TzvTickCountSource source = gTickCountSource.load(std::memory_order_acquire);
  return source == &MonotonicTickCount ? CoarseTickCount() : source();
}

TzvTickCountSource zvSetTickCountSource(TzvTickCountSource aSource) noexcept {
  TzvTickCountSource old =
      gTickCountSource.exchange(aSource != nullptr ? aSource : &MonotonicTickCount, std::memory_order_acq_rel);
  return old == &MonotonicTickCount ? nullptr : old;
}
