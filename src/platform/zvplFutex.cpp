#include "zvplFutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel reads the atomic word as a plain 32-bit word");

namespace {

uint32_t* WordAddress(std::atomic<uint32_t>& aWord) noexcept {
  return reinterpret_cast<uint32_t*>(&aWord);
}

} // namespace

void zvplFutexWait(std::atomic<uint32_t>& aWord, uint32_t aExpected) noexcept {
  // EAGAIN (the word changed), EINTR and spurious returns all send the caller back to its loop.
  ::syscall(SYS_futex, WordAddress(aWord), FUTEX_WAIT_PRIVATE, aExpected, nullptr, nullptr, 0);
}

void zvplFutexWakeOne(std::atomic<uint32_t>& aWord) noexcept {
  ::syscall(SYS_futex, WordAddress(aWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
