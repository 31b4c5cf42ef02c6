#include "zvllLz4MM.h"

#include <cstring>

#include "zvllMemoryManager.h"
#include "zvllSysUtils.h"

namespace {

struct TzvLz4Window {
  uint8_t* Start = nullptr;
  uint8_t* Next = nullptr;
  uint8_t* End = nullptr;
};

thread_local TzvLz4Window tWindow;

// Window blocks keep the alignment the memory manager gives.
constexpr std::size_t kAlign = 16;

} // namespace

void zvLz4SetAllocBase(void* aBase, int64_t aSize) {
  if ((aBase == nullptr) != (aSize <= 0)) throw EAssertionFailed(u"LZ4 allocation window: base and size disagree");
  uint8_t* base = static_cast<uint8_t*>(aBase);
  if (base == tWindow.Start) return;
  if (base == nullptr) {
    tWindow = TzvLz4Window{};
    return;
  }
  // Align the start; a window too small for one aligned block holds nothing.
  const uintptr_t raw = reinterpret_cast<uintptr_t>(base);
  const uintptr_t aligned = (raw + kAlign - 1) & ~(uintptr_t)(kAlign - 1);
  tWindow.Start = base;
  tWindow.End = base + aSize;
  tWindow.Next = aligned - raw <= static_cast<uint64_t>(aSize) ? base + (aligned - raw) : tWindow.End;
}

namespace {

// A block carved from the calling thread's window, or nil when none is set or the request does not fit.
void* FromWindow(std::size_t aSize) noexcept {
  TzvLz4Window& w = tWindow;
  if (w.Start == nullptr) return nullptr;
  const std::size_t rounded = (aSize + kAlign - 1) & ~(kAlign - 1);
  if (rounded < aSize || rounded > static_cast<std::size_t>(w.End - w.Next)) return nullptr;
  void* p = w.Next;
  w.Next += rounded;
  return p;
}

} // namespace

void* zvLz4GetMem(std::size_t aSize) {
  if (aSize == 0) return nullptr;
  void* p = FromWindow(aSize);
  return p != nullptr ? p : zvGetMem(aSize);
}

void* zvLz4GetZeroMem(std::size_t aSize) {
  if (aSize == 0) return nullptr;
  void* p = FromWindow(aSize);
  if (p == nullptr) return zvGetZeroMem(aSize);
  std::memset(p, 0, aSize);
  return p;
}

void zvLz4FreeMem(void*& aPtr) {
  uint8_t* p = static_cast<uint8_t*>(aPtr);
  aPtr = nullptr;
  if (p == nullptr) return;
  if (tWindow.Start != nullptr && p >= tWindow.Start && p < tWindow.End) return;
  zvFreeMemDirect(p);
}
