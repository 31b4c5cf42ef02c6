// The block heap's operations on arbitrary blocks. A damaged block costs no more than a refusal (15416, or 15492 /
// 15493 for a segment number the block does not hold); reading or writing outside the block, an assertion or any
// other code is a failure. A block that verifies must keep verifying after every operation, must never be refused
// as damaged, must report through its change event the free space GetFreespace answers, and must not refuse an
// allocation that GetFreespace promised room for.
//
// Input: one shape byte (bits 0-1 the usable block size, 2-3 the owner's header size, bit 4 a table version without
// the reference counter, bit 7 start from a freshly formatted block instead of taking the block's bytes from the
// input), then operations: one byte selecting the operation and two or four argument bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllConst.h"
#include "zvseBlockHeapEngineNonfragmenting.h"

namespace {

[[noreturn]] void zvFuzzBlockHeapFail(const char* aWhat) {
  std::fprintf(stderr, "block heap fuzz failure: %s\n", aWhat);
  std::abort();
}

uint16_t zvFuzzBlockHeapWord(TzvFuzzInput& aInput) {
  const uint16_t low = aInput.Byte();
  return static_cast<uint16_t>(low | (aInput.Byte() << 8));
}

bool zvFuzzBlockHeapVerifies(TzvNonfragmentingBlockHeapEngine& aHeap, PzvBlock aBlock) {
  try {
    aHeap.VerifyBlock(aBlock, false);
    return true;
  } catch (const EzvBaseException& e) {
    if (e.ErrorCode() != zvrcNotHeapBlock) zvFuzzBlockHeapFail("VerifyBlock raised another code than 15416");
    return false;
  }
}

// The segment's data must lie inside the block; writing all of it lets the address sanitizer see an overrun.
void zvFuzzBlockHeapTouch(const std::vector<uint8_t>& aBlock, uint32_t aHeader, uint8_t* aData, uint32_t aSize) {
  if (aData == nullptr) return;
  if (aData < aBlock.data() + aHeader + 2 || aData + aSize > aBlock.data() + aBlock.size())
    zvFuzzBlockHeapFail("a segment outside the block's data area");
  std::memset(aData, 0xA5, aSize);
}

} // namespace

ZV_FUZZ_TARGET(BlockHeap) {
  TzvFuzzInput input(aData, aSize);
  const uint8_t shape = input.Byte();
  static constexpr uint32_t kSizes[] = {4092, 1022, 4096, 8188};
  static constexpr uint16_t kOwners[] = {16, 24, 0, 21};
  const uint32_t usable = kSizes[shape & 3];
  TzvNonfragmentingBlockHeapEngine heap(nullptr, usable, kOwners[(shape >> 2) & 3],
                                        (shape & 0x10) != 0 ? 47004 : 47500);
  // Exactly the block's bytes, so that the address sanitizer sees every access past them.
  std::vector<uint8_t> block(usable, 0);
  if ((shape & 0x80) != 0) {
    heap.InitBlock(block.data());
  } else {
    for (uint8_t& byte : block)
      byte = input.Byte();
  }
  const uint32_t header = heap.HeapHeaderSize();
  bool changed = false;
  uint32_t reportedFree = 0;
  heap.OnChanged = [&](PzvBlock, uint16_t, uint16_t aFree, uint16_t aRecoverable) {
    changed = true;
    reportedFree = uint32_t(aFree) + aRecoverable;
  };
  bool valid = zvFuzzBlockHeapVerifies(heap, block.data());
  for (int steps = 0; !input.Empty() && steps < 1024; ++steps) {
    const uint8_t op = input.Byte();
    const uint16_t a = zvFuzzBlockHeapWord(input);
    changed = false;
    uint16_t before = 0;
    try {
      before = heap.GetFreespace(block.data());
    } catch (const EzvBaseException&) {
    }
    try {
      TzvSegmentRef segment = a;
      uint16_t size = 0;
      switch (op % 9) {
      case 0: {
        uint8_t* p = heap.AllocSegment(block.data(), a, segment);
        if (p == nullptr && valid && a != 0 && a <= before)
          zvFuzzBlockHeapFail("an allocation GetFreespace promised was refused");
        zvFuzzBlockHeapTouch(block, header, p, a);
        break;
      }
      case 1: {
        const uint16_t n = zvFuzzBlockHeapWord(input);
        zvFuzzBlockHeapTouch(block, header, heap.ReAllocSegment(block.data(), n, segment), n);
        break;
      }
      case 2:
        heap.FreeSegment(block.data(), segment);
        break;
      case 3: {
        uint8_t* p = heap.GetSegment(block.data(), segment, size);
        zvFuzzBlockHeapTouch(block, header, p, size);
        break;
      }
      case 4:
        segment = 0;
        for (uint8_t* p; (p = heap.GetNextSegment(block.data(), segment, size)) != nullptr;)
          zvFuzzBlockHeapTouch(block, header, p, size);
        break;
      case 5:
        segment = 0xFFFF;
        for (uint8_t* p; (p = heap.GetPrevSegment(block.data(), segment, size)) != nullptr;)
          zvFuzzBlockHeapTouch(block, header, p, size);
        break;
      case 6:
        heap.GetFreespace(block.data());
        break;
      case 7:
        heap.CompactBlock(block.data(), (a & 1) != 0 ? a >> 1 : 0, zvFuzzBlockHeapWord(input));
        break;
      default:
        heap.IncSegmentRef(segment);
        heap.GetSegment(block.data(), segment, size);
        break;
      }
    } catch (const EzvBaseException& e) {
      const TzvResult code = e.ErrorCode();
      if (code != zvrcNotHeapBlock && code != zvrcInvalidSegmentNumber && code != zvrcSegmentDeleted)
        zvFuzzBlockHeapFail("an operation raised an unexpected code");
      if (valid && code == zvrcNotHeapBlock && op % 9 != 7)
        zvFuzzBlockHeapFail("a block that verifies was refused as damaged");
    }
    if (changed && reportedFree != heap.GetFreespace(block.data()))
      zvFuzzBlockHeapFail("the change event and GetFreespace disagree");
    const bool now = zvFuzzBlockHeapVerifies(heap, block.data());
    if (valid && !now) zvFuzzBlockHeapFail("an operation broke a block that verified");
    valid = now;
  }
}
