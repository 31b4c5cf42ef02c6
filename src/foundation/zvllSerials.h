// Numbers of process-wide sequences taken without writing a shared line at every call.
#pragma once

#include <atomic>
#include <type_traits>

// Numbers of a process-wide sequence whose users only compare them for equality (identities, generations, serials):
// a thread takes a run of cRun numbers from the sequence at once and hands them out itself, so that taking a number
// writes the sequence's line once per run instead of at every call (one sequence written by every session at every
// statement moved its line between the cores on each of them). Every number is handed out once until the sequence
// wraps, and none is 0 before then; a thread's numbers rise, but numbers of different threads interleave, so they
// are not ordered across threads, and the numbers left in a run when its thread ends are skipped. One sequence per
// TTag (a type of the caller's own).
template <class TTag, class T, T cRun = 64> [[gnu::always_inline]] inline T zvNextSerial() noexcept {
  using U = std::make_unsigned_t<T>;
  static_assert(cRun > 0);
  static constinit std::atomic<U> sequence{0};
  static constinit thread_local U next = 0;
  static constinit thread_local U left = 0;
  if (left == 0) [[unlikely]] {
    next = sequence.fetch_add(static_cast<U>(cRun), std::memory_order_relaxed) + 1u;
    left = static_cast<U>(cRun);
  }
  --left;
  return static_cast<T>(next++);
}
