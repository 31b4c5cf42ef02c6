// The per-thread allocation window through which the LZ4 library takes its working memory: a compress or expand
// call sets a window on its own stack, the library's allocations are carved from it while they fit, and larger
// requests go to the memory manager.
#pragma once

#include <cstddef>
#include <cstdint>

// Sets the calling thread's window to [aBase, aBase + aSize); aBase must be nil exactly when aSize is 0 or less
// (EAssertionFailed otherwise). The same start again changes nothing; (nil, 0) clears the window.
void zvLz4SetAllocBase(void* aBase, int64_t aSize);
// nil for 0. Memory from the window while it fits, else from the memory manager; not cleared.
void* zvLz4GetMem(std::size_t aSize);
// As zvLz4GetMem, zero-filled (the library's calloc).
void* zvLz4GetZeroMem(std::size_t aSize);
// nil does nothing; a pointer inside the window is only forgotten, any other is freed. aPtr becomes nil.
void zvLz4FreeMem(void*& aPtr);

// Holds a window for the lifetime of the guard and clears it on every exit.
class TzvLz4AllocWindow {
public:
  TzvLz4AllocWindow(void* aBase, int64_t aSize) { zvLz4SetAllocBase(aBase, aSize); }
  ~TzvLz4AllocWindow() { zvLz4SetAllocBase(nullptr, 0); }
  TzvLz4AllocWindow(const TzvLz4AllocWindow&) = delete;
  TzvLz4AllocWindow& operator=(const TzvLz4AllocWindow&) = delete;
};
