#include "zvllLz4Compressor.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include "zvllLz4MM.h"
#include "zvllMemoryManager.h"

ZV_DEFINE_CLASSINFO(TzvLz4Compressor, TzvLz4CompressorClassInfo,
                    (u"TzvLz4Compressor", &TzvBaseCompressor::zvClassInfo, 1));
#define ZV_LZ4_LEVEL_RECORD(N)                                                                                         \
  ZV_DEFINE_CLASSINFO(TzvLz4Compressor##N, TzvLz4CompressorClassInfo,                                                  \
                      (u"TzvLz4Compressor" #N, &TzvLz4Compressor::zvClassInfo, N));
ZV_LZ4_LEVEL_RECORD(1)
ZV_LZ4_LEVEL_RECORD(2)
ZV_LZ4_LEVEL_RECORD(3)
ZV_LZ4_LEVEL_RECORD(4)
ZV_LZ4_LEVEL_RECORD(5)
ZV_LZ4_LEVEL_RECORD(6)
ZV_LZ4_LEVEL_RECORD(7)
ZV_LZ4_LEVEL_RECORD(8)
ZV_LZ4_LEVEL_RECORD(9)
#undef ZV_LZ4_LEVEL_RECORD

const TzvLz4CompressorClassInfo* const zvLz4CompressorLevels[9] = {
    &TzvLz4Compressor1::zvClassInfo, &TzvLz4Compressor2::zvClassInfo, &TzvLz4Compressor3::zvClassInfo,
    &TzvLz4Compressor4::zvClassInfo, &TzvLz4Compressor5::zvClassInfo, &TzvLz4Compressor6::zvClassInfo,
    &TzvLz4Compressor7::zvClassInfo, &TzvLz4Compressor8::zvClassInfo, &TzvLz4Compressor9::zvClassInfo};

namespace {

// The stack window for the compressor's working memory and the stack output buffer for frames up to 64 KB.
constexpr std::size_t kCompressWindow = 131072;
constexpr std::size_t kStackOutput = 65536;

// The library's allocator over a family of memory functions. The library must not see an exception: a failed
// allocation answers nil, which it reports as an error.
template <void* (*GetMem)(std::size_t), void* (*GetZeroMem)(std::size_t), void (*FreeMem)(void*)>
struct TzvLz4Allocator {
  static void* Alloc(void*, size_t aSize) noexcept {
    try {
      return GetMem(aSize);
    } catch (...) {
      return nullptr;
    }
  }
  static void* Calloc(void*, size_t aSize) noexcept {
    try {
      return GetZeroMem(aSize);
    } catch (...) {
      return nullptr;
    }
  }
  static void Free(void*, void* aPtr) noexcept {
    try {
      FreeMem(aPtr);
    } catch (...) {
    }
  }
  static constexpr LZ4F_CustomMem Mem = {&Alloc, &Calloc, &Free, nullptr};
};
void Lz4WindowFree(void* aPtr) { zvLz4FreeMem(aPtr); }
// Carves from the calling thread's stack window where one is set (the compressor's per-call state).
const LZ4F_CustomMem kLz4Mem = TzvLz4Allocator<&zvLz4GetMem, &zvLz4GetZeroMem, &Lz4WindowFree>::Mem;

// The frame preferences of a level: 64 KB linked blocks, no checksums, no content size, auto-flush.
LZ4F_preferences_t Lz4Preferences(int32_t aLevel) {
  LZ4F_preferences_t p;
  std::memset(&p, 0, sizeof p);
  p.frameInfo.blockSizeID = LZ4F_max64KB;
  p.frameInfo.blockMode = LZ4F_blockLinked;
  p.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  p.frameInfo.frameType = LZ4F_frame;
  p.frameInfo.contentSize = 0;
  p.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  p.compressionLevel = aLevel;
  p.autoFlush = 1;
  return p;
}

struct TzvCctxFree {
  void operator()(LZ4F_cctx* c) const noexcept { LZ4F_freeCompressionContext(c); }
};
// Decompression contexts are reused: a context allocates its block buffers (about 270 KB for 64 KB linked blocks)
// on its first frame and keeps them, and making them anew for every record cost more than the decoding itself. A
// pooled context takes its memory from the heap, never from a caller's stack window, and is reset before it goes back.
// At most kKeptContexts wait in the pool; a burst of more concurrent readers frees the surplus.
void* Lz4HeapGet(std::size_t aSize) { return zvGetMem(aSize); }
void* Lz4HeapGetZero(std::size_t aSize) { return zvGetZeroMem(aSize); }
const LZ4F_CustomMem kLz4HeapMem = TzvLz4Allocator<&Lz4HeapGet, &Lz4HeapGetZero, &zvFreeMemDirect>::Mem;

class TzvLz4DctxPool {
public:
  ~TzvLz4DctxPool() {
    for (LZ4F_dctx* c : fFree)
      LZ4F_freeDecompressionContext(c);
  }
  LZ4F_dctx* Take() {
    {
      std::lock_guard<std::mutex> guard(fLock);
      if (!fFree.empty()) {
        LZ4F_dctx* c = fFree.back();
        fFree.pop_back();
        return c;
      }
    }
    return LZ4F_createDecompressionContext_advanced(kLz4HeapMem, LZ4F_VERSION);
  }
  void Give(LZ4F_dctx* aContext) noexcept {
    LZ4F_resetDecompressionContext(aContext);
    {
      std::lock_guard<std::mutex> guard(fLock);
      if (fFree.size() < kKeptContexts) {
        fFree.push_back(aContext);
        return;
      }
    }
    LZ4F_freeDecompressionContext(aContext);
  }

private:
  static constexpr std::size_t kKeptContexts = 16;
  std::mutex fLock;
  std::vector<LZ4F_dctx*> fFree;
};

TzvLz4DctxPool& Lz4DctxPool() {
  static TzvLz4DctxPool* pool = new TzvLz4DctxPool; // outlives every thread that may still decode at exit
  return *pool;
}

struct TzvDctxGive {
  void operator()(LZ4F_dctx* c) const noexcept { Lz4DctxPool().Give(c); }
};

struct TzvMemFree {
  void operator()(uint8_t* p) const noexcept {
    try {
      zvFreeMemDirect(p);
    } catch (...) {
    }
  }
};

} // namespace

uint32_t TzvLz4CompressorClassInfo::Compress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                                             uint32_t aTargetSize) const {
  alignas(16) uint8_t window[kCompressWindow];
  TzvLz4AllocWindow windowGuard(window, sizeof window);
  // Freed before the window is cleared (reverse order of declaration).
  std::unique_ptr<LZ4F_cctx, TzvCctxFree> ctx(LZ4F_createCompressionContext_advanced(kLz4Mem, LZ4F_VERSION));
  if (!ctx) return 0;

  const LZ4F_preferences_t prefs = Lz4Preferences(CompressionLevel());
  const std::size_t need = (LZ4F_compressFrameBound(aSourceSize, &prefs) & ~static_cast<std::size_t>(0xFF)) + 512;

  alignas(16) uint8_t stackOut[kStackOutput];
  std::unique_ptr<uint8_t, TzvMemFree> heapOut;
  uint8_t* out;
  std::size_t capacity;
  if (need <= aTargetSize) {
    out = static_cast<uint8_t*>(aTarget);
    capacity = aTargetSize;
  } else if (need <= kStackOutput) {
    out = stackOut;
    capacity = kStackOutput;
  } else {
    heapOut.reset(static_cast<uint8_t*>(zvGetMem(need)));
    out = heapOut.get();
    capacity = need;
  }

  const std::size_t header = LZ4F_compressBegin(ctx.get(), out, capacity, &prefs);
  if (LZ4F_isError(header)) return 0;
  const std::size_t blocks =
      LZ4F_compressUpdate(ctx.get(), out + header, capacity - header, aSource, aSourceSize, nullptr);
  if (LZ4F_isError(blocks)) return 0;
  const std::size_t count = header + blocks;
  // The end mark is written but not counted: the stored form ends after the last block.
  if (LZ4F_isError(LZ4F_compressEnd(ctx.get(), out + count, capacity - count, nullptr))) return 0;
  if (out != aTarget) {
    if (count > aTargetSize) return 0;
    std::memcpy(aTarget, out, count);
  }
  return static_cast<uint32_t>(count);
}

namespace {

// Expands a stored frame into exactly aTargetSize bytes: into aTarget, or (aGrowing given) into that buffer grown in
// steps as the output comes. The decoder keeps the linked blocks' history in its own buffer between calls (no stable
// output promised), so the growing buffer may move.
void Lz4Expand(const void* aSource, uint32_t aSourceSize, void* aTarget, uint32_t aTargetSize,
               std::vector<uint8_t>* aGrowing) {
  if (aSourceSize == 0) {
    if (aTargetSize != 0) zvRaiseDamagedCompressedData(u"LZ4 frame is shorter than its stated size");
    if (aGrowing != nullptr) aGrowing->clear();
    return;
  }
  std::unique_ptr<LZ4F_dctx, TzvDctxGive> ctx(Lz4DctxPool().Take());
  if (!ctx) throw EOutOfMemory(u"Out of memory");

  const uint8_t* in = static_cast<const uint8_t*>(aSource);
  std::size_t inLeft = aSourceSize;
  std::size_t done = 0;
  std::size_t room = aTargetSize;
  if (aGrowing != nullptr) {
    aGrowing->resize(zvFirstExpansionStep(aSourceSize, aTargetSize));
    room = aGrowing->size();
  }
  auto out = [&]() { return (aGrowing != nullptr ? aGrowing->data() : static_cast<uint8_t*>(aTarget)) + done; };
  // What the decoder expects next: 0 at a frame boundary; the size of a block header when a block has just ended.
  std::size_t hint = 1;
  while (inLeft > 0) {
    if (aGrowing != nullptr && done == room && room < aTargetSize) {
      aGrowing->resize(zvNextExpansionStep(room, aTargetSize));
      room = aGrowing->size();
    }
    std::size_t produced = room - done;
    std::size_t consumed = inLeft;
    hint = LZ4F_decompress(ctx.get(), out(), &produced, in, &consumed, nullptr);
    if (LZ4F_isError(hint))
      zvRaiseDamagedCompressedData(u"LZ4 frame refused: " + zvUtf8ToString(LZ4F_getErrorName(hint)));
    in += consumed;
    inLeft -= consumed;
    done += produced;
    if (consumed == 0 && produced == 0) zvRaiseDamagedCompressedData(u"LZ4 frame expands beyond its stated size");
  }
  // A stored frame ends after its last block (the decoder then waits for the next block header) or with its end
  // mark; anything else was cut short.
  constexpr std::size_t kBlockHeaderSize = 4;
  if (hint != 0 && hint != kBlockHeaderSize) zvRaiseDamagedCompressedData(u"LZ4 frame is truncated");
  // Decoded bytes the target could not take stay inside the decoder.
  uint8_t probe;
  std::size_t produced = 1;
  std::size_t consumed = 0;
  const std::size_t more = LZ4F_decompress(ctx.get(), &probe, &produced, nullptr, &consumed, nullptr);
  if (!LZ4F_isError(more) && produced != 0) zvRaiseDamagedCompressedData(u"LZ4 frame expands beyond its stated size");
  if (done != aTargetSize) zvRaiseDamagedCompressedData(u"LZ4 frame is shorter than its stated size");
}

} // namespace

void TzvLz4CompressorClassInfo::Uncompress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                                           uint32_t aTargetSize) const {
  Lz4Expand(aSource, aSourceSize, aTarget, aTargetSize, nullptr);
}

void TzvLz4CompressorClassInfo::UncompressGrowing(const void* aSource, uint32_t aSourceSize, uint32_t aTargetSize,
                                                  std::vector<uint8_t>& aTarget) const {
  Lz4Expand(aSource, aSourceSize, nullptr, aTargetSize, &aTarget);
}
