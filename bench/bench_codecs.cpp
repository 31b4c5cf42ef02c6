// Codecs: the compressors (zlib, LZ4 frames) against the libraries called directly, and the Blowfish/RC4 cipher
// against OpenSSL's AES-128-CBC. Each iteration runs ours and the peer on the same data; the reported time is ours
// (manual time) and the counter "ours/peer" the ratio of the two totals.
#include <benchmark/benchmark.h>

#include <lz4frame.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "zvllBlowFishRC4.h"
#include "zvllLz4Compressor.h"
#include "zvllZipCompressor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Index i*3 repeats every 67 bytes (n is 67), and i/97 shifts it by one more place every 97 bytes.
// At i = 97 the index is (291 + 1) % 67 = 24, the 'a' of "amount", where without the shift it
// would be 23. The bytes depend on aSize alone, so every run compresses the same input.
std::vector<uint8_t> RecordLikeData(size_t aSize) {
  std::vector<uint8_t> b(aSize);
  const char* words = "customer order 20261212 amount 0001250.00 status OPEN region NORTH ";
  const size_t n = std::strlen(words);
  for (size_t i = 0; i < aSize; ++i)
    b[i] = static_cast<uint8_t>(words[(i * 3 + i / 97) % n]);
  return b;
}

// Ours and the peer alternate within each iteration, so a slow phase of the machine falls on both
// sums. Only our share goes to SetIterationTime, which is why callers must register with
// UseManualTime.
template <class Ours, class Peer> void RunPair(benchmark::State& state, size_t aBytes, Ours aOurs, Peer aPeer) {
  double ours = 0;
  double peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    aOurs();
    const auto t1 = Clock::now();
    aPeer();
    const auto t2 = Clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    ours += o;
    peer += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(o);
  }
  // Throughput counts the uncompressed size, for decompression too.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * aBytes));
  // A value below 1 means ours was faster: 2 s against 4 s gives 0.5. A peer total of zero reports
  // 0 instead of dividing.
  state.counters["ours/peer"] = peer > 0 ? ours / peer : 0;
}

void BM_Lz4Compress(benchmark::State& state) {
  const auto src = RecordLikeData(static_cast<size_t>(state.range(0)));
  // LZ4F_compressFrame fails if the capacity is below the frame bound, so the peer's buffer starts
  // from that bound.
  std::vector<uint8_t> dst(src.size() + 1024), peerDst(LZ4F_compressFrameBound(src.size(), nullptr) + 1024);
  LZ4F_preferences_t prefs;
  // Zeroed fields select the LZ4 defaults, so only the settings below differ from them.
  std::memset(&prefs, 0, sizeof prefs);
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.compressionLevel = 1;
  RunPair(
      state, src.size(),
      [&] {
        benchmark::DoNotOptimize(TzvLz4Compressor1::zvClassInfo.Compress(
            src.data(), dst.data(), static_cast<uint32_t>(src.size()), static_cast<uint32_t>(dst.size())));
      },
      [&] {
        benchmark::DoNotOptimize(LZ4F_compressFrame(peerDst.data(), peerDst.size(), src.data(), src.size(), &prefs));
      });
}
BENCHMARK(BM_Lz4Compress)->Arg(4096)->Arg(65536)->UseManualTime();

void BM_Lz4Uncompress(benchmark::State& state) {
  const auto src = RecordLikeData(static_cast<size_t>(state.range(0)));
  // One frame, packed before timing starts, feeds both decoders; the peer can read it only because
  // Compress writes a standard LZ4 frame.
  std::vector<uint8_t> packed(src.size() + 1024), out(src.size());
  const uint32_t n = TzvLz4Compressor1::zvClassInfo.Compress(
      src.data(), packed.data(), static_cast<uint32_t>(src.size()), static_cast<uint32_t>(packed.size()));
  LZ4F_dctx* dctx = nullptr;
  LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
  RunPair(
      state, src.size(),
      [&] {
        TzvLz4Compressor1::zvClassInfo.Uncompress(packed.data(), out.data(), n, static_cast<uint32_t>(out.size()));
      },
      [&] {
        LZ4F_resetDecompressionContext(dctx);
        // Both sizes are in/out: capacity and available input going in, bytes written and read
        // coming out. They must be reloaded on each pass.
        size_t produced = out.size();
        size_t consumed = n;
        benchmark::DoNotOptimize(LZ4F_decompress(dctx, out.data(), &produced, packed.data(), &consumed, nullptr));
      });
  LZ4F_freeDecompressionContext(dctx);
}
BENCHMARK(BM_Lz4Uncompress)->Arg(4096)->Arg(65536)->UseManualTime();

void BM_ZipCompress(benchmark::State& state) {
  const auto src = RecordLikeData(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> dst(src.size()), peerDst(compressBound(src.size()));
  RunPair(
      state, src.size(),
      [&] {
        benchmark::DoNotOptimize(TzvZipCompressor1::zvClassInfo.Compress(
            src.data(), dst.data(), static_cast<uint32_t>(src.size()), static_cast<uint32_t>(dst.size())));
      },
      [&] {
        // compress2 overwrites len with the compressed size; declared outside the lambda, it would
        // offer the next pass too small a buffer.
        uLongf len = peerDst.size();
        benchmark::DoNotOptimize(compress2(peerDst.data(), &len, src.data(), src.size(), 1));
      });
}
BENCHMARK(BM_ZipCompress)->Arg(4096)->Arg(65536)->UseManualTime();

void BM_BlowFishRC4Encode(benchmark::State& state) {
  // EVP_EncryptUpdate may write up to almost one block more than its input, hence the 16 spare
  // bytes.
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A), peerOut(data.size() + 16);
  TzvBlowFishRC4 cipher("benchmark key");
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t runIV[8] = {};
  uint8_t mac[8];
  RunPair(
      state, data.size(),
      [&] {
        // Each pass is a whole message: the IV is set first, then the data goes through, then
        // Final fills the 8-byte mac.
        cipher.ResetIVBlock(runIV);
        cipher.Encode(data.data(), static_cast<uint32_t>(data.size()));
        cipher.Final(mac);
      },
      [&] {
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
        // Without padding the input must be a multiple of 16 bytes. Both registered sizes are (512
        // = 32 * 16), so EncryptUpdate delivers all the output and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, peerOut.data(), &len, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(len);
      });
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_BlowFishRC4Encode)->Arg(512)->Arg(16384)->UseManualTime();

} // namespace
