// The wait between attempts at a word another thread holds for a few instructions.
#pragma once

#include <cstdint>

#include "platform/zvplEvent.h"

// Between attempts (0, 1, ...): pause first, then give the processor up (the holder may have been preempted on a
// busy machine).
inline void zvplSpinWait(uint32_t aAttempt) noexcept {
  if (aAttempt < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    zvplYield();
  }
}
