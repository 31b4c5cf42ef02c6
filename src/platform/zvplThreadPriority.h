// The calling thread's scheduling priority in the server's priority levels, on Linux nice values (per thread when
// addressed by the kernel thread id). Lowering always works; raising it back needs CAP_SYS_NICE or an RLIMIT_NICE
// that allows the nice value.
#pragma once

#include <cstdint>

// The priority level of a nice value, the reverse of zvplPriorityToNice: the named step whose nice value is the
// nearest one at least as close to normal (19 -> -15, 10..18 -> -2, 5..9 -> -1, -4..4 -> 0, -9..-5 -> 1,
// -19..-10 -> 2, -20 -> 15).
int32_t zvplNiceToPriority(int32_t aNice) noexcept;
// Reads the calling thread's priority; false when the system refuses. The thread's exact nice value is remembered
// (per thread) with it, so setting that level again later restores the nice value itself, not its level's nice
// value (a thread at nice 12 comes back at 12, not 10).
bool zvplGetCurrentThreadPriority(int32_t& aPriority) noexcept;
// Sets the calling thread's priority; false when the system refuses (errno is kept).
bool zvplSetCurrentThreadPriority(int32_t aPriority) noexcept;
// Whether the calling thread, once lowered, may go back to the nice value its last read of its priority found: the
// process holds CAP_SYS_NICE or its RLIMIT_NICE allows that value. False before any read. A caller that lowers a
// thread only for a while asks first, so a thread it cannot bring back is not lowered at all.
bool zvplMayReturnToReadPriority() noexcept;
