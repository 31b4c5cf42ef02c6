// One block per thread kept for the next object of a class that a statement makes and frees on every run (its own
// transaction, that transaction's level, a table link): the memory manager's thread cache validates every item it
// parks and hands out, which costs more than the object's own work here. The block comes from and goes back to the
// memory manager (zvGetMem, FreeMem) as the object's would; only the exact class's size is kept, a second free of the
// kept block ends the process, and the thread's block goes back when the thread ends.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "zvllMemoryManager.h"

#if defined(ZV_SANITIZE) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
// Under the sanitizers the kept block is poisoned: a use of a freed object whose block waits here is reported as
// any use of freed memory is.
#define ZV_SPARE_BLOCK_PARK(aBlock, aSize) ASAN_POISON_MEMORY_REGION(aBlock, aSize)
#define ZV_SPARE_BLOCK_UNPARK(aBlock, aSize) ASAN_UNPOISON_MEMORY_REGION(aBlock, aSize)
#else
#define ZV_SPARE_BLOCK_PARK(aBlock, aSize) ((void)0)
#define ZV_SPARE_BLOCK_UNPARK(aBlock, aSize) ((void)0)
#endif

template <class T> class TzvSpareBlock {
public:
  static void* Take(std::size_t aSize) {
    if (aSize == sizeof(T)) {
      TSlot& slot = tSlot;
      if (void* block = slot.Block) {
        slot.Block = nullptr;
        ZV_SPARE_BLOCK_UNPARK(block, sizeof(T));
        return block;
      }
    }
    return zvGetMem(aSize == 0 ? 1 : aSize);
  }

  static void Give(void* aBlock, std::size_t aSize) noexcept {
    if (aBlock == nullptr) return;
    if (aSize == sizeof(T)) {
      TSlot& slot = tSlot;
      if (slot.Block == aBlock) Freed2x();
      if (slot.Block == nullptr && !slot.Closed) {
        ZV_SPARE_BLOCK_PARK(aBlock, sizeof(T));
        slot.Block = aBlock;
        return;
      }
    }
    zvMemoryManagerTable.FreeMem(aBlock);
  }

private:
  struct TSlot {
    void* Block = nullptr;
    bool Closed = false;
    ~TSlot() {
      Closed = true;
      if (Block != nullptr) {
        ZV_SPARE_BLOCK_UNPARK(Block, sizeof(T));
        zvMemoryManagerTable.FreeMem(Block);
      }
      Block = nullptr;
    }
  };
  // A block freed twice: whoever holds it would share it with the next object.
  [[noreturn]] static void Freed2x() noexcept { std::abort(); }
  static inline thread_local TSlot tSlot;
};

// The operators of a class whose blocks go through TzvSpareBlock (inside the class's public part).
#define ZV_SPARE_BLOCK_OPERATORS(aClass)                                                                               \
  static void* operator new(std::size_t aSize) {                                                                       \
    return TzvSpareBlock<aClass>::Take(aSize);                                                                         \
  }                                                                                                                    \
  static void operator delete(void* aBlock, std::size_t aSize) noexcept {                                              \
    TzvSpareBlock<aClass>::Give(aBlock, aSize);                                                                        \
  }
