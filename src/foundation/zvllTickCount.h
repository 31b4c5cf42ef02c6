// The tick count of the process: milliseconds from CLOCK_MONOTONIC through a replaceable source, so tests can drive
// time. The transports' throttling, the session notifications and the exception log all read this one clock.
//
// The default source only calls clock_gettime, which is async-signal-safe, so the fault path of the exception log may
// read it too.
#pragma once

#include <cstdint>

// A source of milliseconds that only move forward.
using TzvTickCountSource = uint64_t (*)() noexcept;

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC unless a source is installed).
uint64_t zvGetTickCount64() noexcept;
// The low 32 bits of zvGetTickCount64.
inline uint32_t zvGetTickCount() noexcept {
  return static_cast<uint32_t>(zvGetTickCount64());
}
// A cheaper reading of the same clock (CLOCK_MONOTONIC_COARSE, a few nanoseconds instead of a few tens): never ahead
// of zvGetTickCount64, but behind it by an amount with no fixed bound (a few milliseconds usually, tens measured on a
// loaded virtual machine). For times that may be old, such as when a session last held its lock; never for a
// deadline, which would then end early. With a source installed it answers the source.
uint64_t zvGetCoarseTickCount64() noexcept;
// Installs a source (nil: CLOCK_MONOTONIC again) and returns the previous one (nil for CLOCK_MONOTONIC). Meant for
// start-up and tests.
TzvTickCountSource zvSetTickCountSource(TzvTickCountSource aSource) noexcept;
