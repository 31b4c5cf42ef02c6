// The tick count of the process: milliseconds from CLOCK_MONOTONIC through a replaceable source, so tests can drive
// time. The transports' throttling, the session notifications and the exception log all read this one clock.
//
// The default source only calls clock_gettime, which is async-signal-safe, so the fault path of the exception log may
// read it too.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

// A source of milliseconds that only move forward.
using TzvTickCountSource = uint64_t (*)() noexcept;

// The installed source; nil while the clocks are read (the usual case, tested inline by the readers below).
extern constinit std::atomic<TzvTickCountSource> zvTickCountSourceSlot;

// Milliseconds of a clock reading.
inline uint64_t zvClockTickCount(clockid_t aClock) noexcept {
  timespec ts{};
  clock_gettime(aClock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC unless a source is installed). Inline: every public call of
// the engine arms its deadline from it.
inline uint64_t zvGetTickCount64() noexcept {
  const TzvTickCountSource source = zvTickCountSourceSlot.load(std::memory_order_acquire);
  return source == nullptr ? zvClockTickCount(CLOCK_MONOTONIC) : source();
}
// The low 32 bits of zvGetTickCount64.
inline uint32_t zvGetTickCount() noexcept {
  return static_cast<uint32_t>(zvGetTickCount64());
}
// A cheaper reading of the same clock (CLOCK_MONOTONIC_COARSE, a few nanoseconds instead of a few tens): never ahead
// of zvGetTickCount64, but behind it by an amount with no fixed bound (a few milliseconds usually, tens measured on a
// loaded virtual machine). For times that may be old, such as when a session last held its lock; never for a
// deadline, which would then end early. With a source installed it answers the source.
inline uint64_t zvGetCoarseTickCount64() noexcept {
  const TzvTickCountSource source = zvTickCountSourceSlot.load(std::memory_order_acquire);
  return source == nullptr ? zvClockTickCount(CLOCK_MONOTONIC_COARSE) : source();
}
// Installs a source (nil: CLOCK_MONOTONIC again) and returns the previous one (nil for CLOCK_MONOTONIC). Meant for
// start-up and tests.
TzvTickCountSource zvSetTickCountSource(TzvTickCountSource aSource) noexcept;
