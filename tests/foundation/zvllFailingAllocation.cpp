#include "zvllFailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t tFailSize = 0; // 0: not armed
thread_local bool tFailed = false;

void* Allocate(std::size_t aSize) {
  if (tFailSize != 0 && aSize == tFailSize) {
    tFailSize = 0;
    tFailed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(aSize == 0 ? 1 : aSize)) return p;
  throw std::bad_alloc();
}

} // namespace

TzvFailAllocationOfSize::TzvFailAllocationOfSize(std::size_t aSize) noexcept {
  tFailSize = aSize;
  tFailed = false;
}

TzvFailAllocationOfSize::~TzvFailAllocationOfSize() {
  tFailSize = 0;
}

bool TzvFailAllocationOfSize::Failed() const noexcept {
  return tFailed;
}

// The replaceable allocation functions of the test executable (the aligned forms keep the runtime's own pair).
// Allocate takes its memory from malloc, so free is the matching release; with optimisation GCC pairs the free with
// the operator new it sees inlined at the call site and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t aSize) {
  return Allocate(aSize);
}
void* operator new[](std::size_t aSize) {
  return Allocate(aSize);
}
void operator delete(void* aP) noexcept {
  std::free(aP);
}
void operator delete[](void* aP) noexcept {
  std::free(aP);
}
void operator delete(void* aP, std::size_t) noexcept {
  std::free(aP);
}
void operator delete[](void* aP, std::size_t) noexcept {
  std::free(aP);
}
