// Block encryption: a 4 KB table block encoded and decoded again by the Blowfish/RC4 block encryption engine (one
// engine shared by all threads, as one table file is, its ciphers taken from and returned to the engine's stack),
// against OpenSSL's AES-128-CTR doing the same with a fresh IV per block, at 1 and 4 threads. The program prints the
// ratio of each pair.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "zvBenchPeers.h"
#include "zvseEncryptionEngineBlowfishRC4.h"
#include "zvsrBufferManager.h"

namespace {

constexpr uint32_t kBlock = 4096;

std::vector<uint8_t> BlockLikeData() {
  std::vector<uint8_t> b(kBlock);
  const char* words = "customer order 20261212 amount 0001250.00 status OPEN region NORTH ";
  const size_t n = std::strlen(words);
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(words[(i * 3 + i / 97) % n]);
  return b;
}

// One engine for every thread, as one table file has, keyed with a password.
TzvBaseEncryptionEngine& Engine() {
  static TzvBaseEncryptionEngine* engine = [] {
    zvStorageStart();
    static uint8_t record[48];
    return new TzvUserBlowfishRC4EncryptionEngine(TzvUserBlowfishRC4EncryptionEngine::GetDefaultKey(),
                                                  {u"benchmark password"}, record, true);
  }();
  return *engine;
}

void BM_BlockEncryptionEncodeDecode(benchmark::State& state) {
  TzvBaseEncryptionEngine& engine = Engine();
  const std::vector<uint8_t> plain = BlockLikeData();
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    engine.CodeBlock(plain.data(), block.data(), kBlock, 0);
    engine.DecodeBlock(block.data(), kBlock, 0);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
}
BENCHMARK(BM_BlockEncryptionEncodeDecode)->Threads(1)->Threads(4)->UseRealTime();

// The same work with AES-128-CTR: the first 4,080 bytes enciphered under a random 16-byte IV kept beside them (no
// integrity check: CTR has none, so the peer does less than ours).
void BM_Aes128CtrEncodeDecode(benchmark::State& state) {
  static const std::vector<uint8_t> key = [] {
    std::vector<uint8_t> k(16);
    RAND_bytes(k.data(), 16);
    return k;
  }();
  const std::vector<uint8_t> plain = BlockLikeData();
  std::vector<uint8_t> block(kBlock);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  constexpr int kData = kBlock - 16;
  for (auto _ : state) {
    int len = 0;
    uint8_t* iv = block.data() + kData;
    RAND_bytes(iv, 16);
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, block.data(), &len, plain.data(), kData);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv);
    EVP_DecryptUpdate(ctx, block.data(), &len, block.data(), kData);
    benchmark::DoNotOptimize(block.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
}
BENCHMARK(BM_Aes128CtrEncodeDecode)->Threads(1)->Threads(4)->UseRealTime();

ZV_BENCH_PEER(BM_BlockEncryptionEncodeDecode, BM_Aes128CtrEncodeDecode);

} // namespace
