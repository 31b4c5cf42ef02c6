// Global operator new and delete through the pooled manager, built only with the ZV_REPLACE_MM option (never with
// the sanitizers, which must see every block).
//
// They call the pooled manager itself, not the bound table: a table bound by a test or wrapped by the diagnostic
// hooks must not see the run-time library's allocations.
//
// The replacement is made at link time, so it is in place before the first allocation of the process and no block of
// another allocator can reach the pooled FreeMem. Blocks are 16-byte aligned (requests below 8 bytes come from the 4-
// and 8-byte pools and are aligned to their size); over-aligned requests take room for the alignment and keep the
// block's start just before the address handed out.
#if defined(ZV_REPLACE_MM) && !defined(ZV_SANITIZE)

#include <cstdio>
#include <cstdlib>
#include <new>

#include "zvmmItemManager.h"

namespace {

void* Allocate(std::size_t aSize) noexcept {
  return zvmmGetMem(aSize != 0 ? aSize : 1);
}

void* AllocateOrThrow(std::size_t aSize) {
  for (;;) {
    if (void* p = Allocate(aSize)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Free(void* aP) noexcept {
  if (aP != nullptr && zvmmFreeMem(aP) != 0) {
    std::fputs("operator delete: not a live block of the memory manager\n", stderr);
    std::abort();
  }
}

void* AllocateAligned(std::size_t aSize, std::size_t aAlignment) noexcept {
  if (aAlignment <= 16) return Allocate(aSize);
  if (aSize > SIZE_MAX - aAlignment) return nullptr;
  auto* raw = static_cast<char*>(Allocate(aSize + aAlignment));
  if (raw == nullptr) return nullptr;
  // At least 16 bytes lie between the block's start and the aligned address: room for the start.
  auto* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + aAlignment) & ~(aAlignment - 1));
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return aligned;
}

void FreeAligned(void* aP, std::size_t aAlignment) noexcept {
  if (aP == nullptr) return;
  Free(aAlignment <= 16 ? aP : reinterpret_cast<void**>(aP)[-1]);
}

} // namespace

// Referenced from the manager instance, so the linker always takes this unit with the library.
extern const int zvReplacementMemoryManagerLinked = 1;

void* operator new(std::size_t aSize) {
  return AllocateOrThrow(aSize);
}
void* operator new[](std::size_t aSize) {
  return AllocateOrThrow(aSize);
}
void* operator new(std::size_t aSize, const std::nothrow_t&) noexcept {
  return Allocate(aSize);
}
void* operator new[](std::size_t aSize, const std::nothrow_t&) noexcept {
  return Allocate(aSize);
}
void* operator new(std::size_t aSize, std::align_val_t aAlignment) {
  void* p = AllocateAligned(aSize, static_cast<std::size_t>(aAlignment));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t aSize, std::align_val_t aAlignment) {
  return operator new(aSize, aAlignment);
}
void* operator new(std::size_t aSize, std::align_val_t aAlignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(aSize, static_cast<std::size_t>(aAlignment));
}
void* operator new[](std::size_t aSize, std::align_val_t aAlignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(aSize, static_cast<std::size_t>(aAlignment));
}

void operator delete(void* aP) noexcept {
  Free(aP);
}
void operator delete[](void* aP) noexcept {
  Free(aP);
}
void operator delete(void* aP, std::size_t) noexcept {
  Free(aP);
}
void operator delete[](void* aP, std::size_t) noexcept {
  Free(aP);
}
void operator delete(void* aP, const std::nothrow_t&) noexcept {
  Free(aP);
}
void operator delete[](void* aP, const std::nothrow_t&) noexcept {
  Free(aP);
}
void operator delete(void* aP, std::align_val_t aAlignment) noexcept {
  FreeAligned(aP, static_cast<std::size_t>(aAlignment));
}
void operator delete[](void* aP, std::align_val_t aAlignment) noexcept {
  FreeAligned(aP, static_cast<std::size_t>(aAlignment));
}
void operator delete(void* aP, std::size_t, std::align_val_t aAlignment) noexcept {
  FreeAligned(aP, static_cast<std::size_t>(aAlignment));
}
void operator delete[](void* aP, std::size_t, std::align_val_t aAlignment) noexcept {
  FreeAligned(aP, static_cast<std::size_t>(aAlignment));
}
void operator delete(void* aP, std::align_val_t aAlignment, const std::nothrow_t&) noexcept {
  FreeAligned(aP, static_cast<std::size_t>(aAlignment));
}
void operator delete[](void* aP, std::align_val_t aAlignment, const std::nothrow_t&) noexcept {
  FreeAligned(aP, static_cast<std::size_t>(aAlignment));
}

#endif
