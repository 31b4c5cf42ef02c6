// Waiting on a 32-bit word of this process: the kernel's private futex, for locks that keep their state in one word
// and sleep only when they must.
#pragma once

#include <atomic>
#include <cstdint>

// Sleeps while aWord holds aExpected; answers at once when it holds another value. A return says nothing about the
// word (a wake-up, a signal or a spurious return): the caller looks again.
void zvplFutexWait(std::atomic<uint32_t>& aWord, uint32_t aExpected) noexcept;
// Wakes at most one thread sleeping on aWord.
void zvplFutexWakeOne(std::atomic<uint32_t>& aWord) noexcept;
