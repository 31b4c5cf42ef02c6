// Password guessing against a stolen users table: what one wrong guess costs an attacker, for a user key wrapped
// under the password the old way (Blowfish/RC4 key derivation, no work factor) and with the password wrap
// (PBKDF2-HMAC-SHA256, 600,000 iterations). The counter "guesses/s" is per core. The password wrap is also measured
// against OpenSSL's PBKDF2 called directly with the same count (the cost of the envelope around it).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>

#include "zvBenchPeers.h"
#include "zvllBlowFishRC4.h"
#include "zvllCipherUtils.h"
#include "zvsrPasswordKeyWrap.h"
#include "zvsrSecurityMonitor.h"

namespace {

struct TzvBenchKeyWrapSetup {
  TzvBenchKeyWrapSetup() { zvllRegisterBlowFishRC4(); }
  ~TzvBenchKeyWrapSetup() { zvllUnregisterBlowFishRC4(); }
};

void Guesses(benchmark::State& state, const TzvBytes& aWrapped) {
  int64_t n = 0;
  for (auto _ : state) {
    const TzvString guess = u"guess" + zvIntToDecStr(static_cast<int32_t>(n++));
    benchmark::DoNotOptimize(zvUnwrapKeyWithPassword(guess, aWrapped).Empty());
  }
  state.counters["guesses/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_PasswordGuessOldWrap(benchmark::State& state) {
  TzvBenchKeyWrapSetup setup;
  const TzvSecurityKey key = zvNewSecurityKey(&TzvBlowFishRC4::zvClassInfo);
  const TzvBytes wrapped = zvCipherEncodeData(&TzvBlowFishRC4::zvClassInfo, TzvString(u"correct horse"),
                                              TzvBytes(key.Bytes().begin(), key.Bytes().end()));
  Guesses(state, wrapped);
}

void BM_PasswordGuessPbkdf2Wrap(benchmark::State& state) {
  TzvBenchKeyWrapSetup setup;
  zvSetPasswordWrapIterations(zvcPasswordWrapIterations);
  const TzvSecurityKey key = zvNewSecurityKey(&TzvBlowFishRC4::zvClassInfo);
  const TzvBytes wrapped = zvWrapKeyWithPassword(u"correct horse", key);
  Guesses(state, wrapped);
}

void BM_OpenSslPbkdf2(benchmark::State& state) {
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char out[48];
  int64_t n = 0;
  for (auto _ : state) {
    const std::string guess = "guess" + std::to_string(n++);
    PKCS5_PBKDF2_HMAC(guess.data(), static_cast<int>(guess.size()), salt, sizeof salt,
                      static_cast<int>(zvcPasswordWrapIterations), EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out[0]);
  }
  state.counters["guesses/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_PasswordGuessOldWrap)->MinTime(1.0);
BENCHMARK(BM_PasswordGuessPbkdf2Wrap)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslPbkdf2)->MinTime(2.0)->Unit(benchmark::kMillisecond);
// The password wrap against OpenSSL alone, and the old wrap against the password wrap (how much cheaper a guess was).
ZV_BENCH_PEER(BM_PasswordGuessPbkdf2Wrap, BM_OpenSslPbkdf2);
ZV_BENCH_PEER(BM_PasswordGuessOldWrap, BM_PasswordGuessPbkdf2Wrap);
