#include "zvllTickCount.h"

// Constant-initialised: readable from static constructors and from a signal handler.
constinit std::atomic<TzvTickCountSource> zvTickCountSourceSlot{nullptr};

TzvTickCountSource zvSetTickCountSource(TzvTickCountSource aSource) noexcept {
  return zvTickCountSourceSlot.exchange(aSource, std::memory_order_acq_rel);
}
