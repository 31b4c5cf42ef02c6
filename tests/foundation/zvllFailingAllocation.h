// Fault injection for the global allocation functions of the foundation tests: a test arms a failure for the next
// allocation of one exact size on its own thread, so that a chosen container growth inside the code under test
// raises std::bad_alloc. Every other allocation goes to malloc (and so stays under the sanitizers' watch).
#pragma once

#include <cstddef>

class TzvFailAllocationOfSize {
public:
  // Arms the calling thread: its next global allocation of exactly aSize bytes fails (once).
  explicit TzvFailAllocationOfSize(std::size_t aSize) noexcept;
  // Disarms the thread, whether or not the failure happened.
  ~TzvFailAllocationOfSize();
  TzvFailAllocationOfSize(const TzvFailAllocationOfSize&) = delete;
  TzvFailAllocationOfSize& operator=(const TzvFailAllocationOfSize&) = delete;

  // Whether the armed allocation has failed.
  bool Failed() const noexcept;
};
