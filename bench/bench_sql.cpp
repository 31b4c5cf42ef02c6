// The SQL layer's value comparison, each beside the comparison written with std or the ICU layer directly:
//   - zvVarCmp and SimpleCompare (operator <) over 10^6 pairs of Int32 values against < on the native values;
//   - the same over 10^6 pairs of Doubles;
//   - over 10^6 pairs of wide strings without a locale (LCID 0) against std::u16string::compare;
//   - over 10^6 pairs of wide strings under LCID 1033 against zvplIcuCompare with the same collator.
// The pairs are built before the loop; one iteration compares every pair once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zvBenchPeers.h"
#include "zvplIcu.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlCondExp.h"
#include "zvsqlStartup.h"
#include "zvsqlVarCmp.h"

namespace {

constexpr size_t cPairs = 1000000;

struct TzvBenchSqlPairs {
  TzvBenchSqlPairs() {
    zvsqlInitialize();
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int32_t> intValues(-1000000, 1000000);
    std::uniform_real_distribution<double> doubleValues(-1e6, 1e6);
    std::uniform_int_distribution<int> letters(0, 25), lengths(4, 16);
    for (size_t i = 0; i < 2 * cPairs; ++i) {
      nativeInts.push_back(intValues(random));
      nativeDoubles.push_back(doubleValues(random));
      std::u16string s(static_cast<size_t>(lengths(random)), u'a');
      for (size_t c = 0; c < s.size(); ++c)
        s[c] = static_cast<char16_t>((letters(random) < 3 ? u'A' : u'a') + letters(random));
      // Every other pair shares a long prefix, as keys of one table do.
      if (i % 4 == 1) s = texts.back().substr(0, texts.back().size() / 2) + s;
      texts.push_back(s);
    }
    for (size_t i = 0; i < 2 * cPairs; ++i) {
      ints.push_back(TzvVariant(nativeInts[i]));
      dbls.push_back(TzvVariant(nativeDoubles[i]));
      wides.push_back(TzvVariant(texts[i]));
    }
    us.SetLocale(1033);
    collator = zvplIcuCollator(1033, 0);
  }
  std::vector<int32_t> nativeInts;
  std::vector<double> nativeDoubles;
  std::vector<std::u16string> texts;
  std::vector<TzvVariant> ints, dbls, wides;
  TzvLocaleDescriptor us{nullptr};
  const TzvplIcuCollator* collator = nullptr;
};

TzvBenchSqlPairs& Pairs() {
  static TzvBenchSqlPairs pairs;
  return pairs;
}

template <class F> void zvBenchPairs(benchmark::State& state, F&& aCompare) {
  for (auto _ : state) {
    int64_t sum = 0;
    for (size_t i = 0; i < 2 * cPairs; i += 2)
      sum += aCompare(i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cPairs));
}

// ---- Int32 ----

void BM_VarCmpInt32(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvVarCmp(p.ints[i], p.ints[i + 1], 0, 0); });
}
void BM_SimpleCompareInt32(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) {
    return SimpleCompare(TzvSqlRelOp::roL, p.ints[i], p.ints[i + 1], nullptr, nullptr, false, false, true) ? 1 : 0;
  });
}
void BM_NativeInt32Less(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return p.nativeInts[i] < p.nativeInts[i + 1] ? 1 : 0; });
}

// ---- Double ----

void BM_VarCmpDouble(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvVarCmp(p.dbls[i], p.dbls[i + 1], 0, 0); });
}
void BM_SimpleCompareDouble(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) {
    return SimpleCompare(TzvSqlRelOp::roL, p.dbls[i], p.dbls[i + 1], nullptr, nullptr, false, false, true) ? 1 : 0;
  });
}
void BM_NativeDoubleLess(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return p.nativeDoubles[i] < p.nativeDoubles[i + 1] ? 1 : 0; });
}

// ---- wide strings, LCID 0 ----

void BM_VarCmpWide0(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvVarCmp(p.wides[i], p.wides[i + 1], 0, 0); });
}
void BM_SimpleCompareWide0(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) {
    return SimpleCompare(TzvSqlRelOp::roL, p.wides[i], p.wides[i + 1], nullptr, nullptr, false, false, true) ? 1 : 0;
  });
}
void BM_U16StringCompare(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return p.texts[i].compare(p.texts[i + 1]) < 0 ? 1 : 0; });
}

// ---- wide strings, LCID 1033 ----

void BM_VarCmpWide1033(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvVarCmp(p.wides[i], p.wides[i + 1], 1033, 0); });
}
void BM_SimpleCompareWide1033(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) {
    return SimpleCompare(TzvSqlRelOp::roL, p.wides[i], p.wides[i + 1], &p.us, &p.us, false, false, false) ? 1 : 0;
  });
}
void BM_IcuCompare1033(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvplIcuCompare(p.collator, p.texts[i], p.texts[i + 1]) < 0 ? 1 : 0; });
}

} // namespace

BENCHMARK(BM_VarCmpInt32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleCompareInt32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeInt32Less)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VarCmpDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleCompareDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeDoubleLess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VarCmpWide0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleCompareWide0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_U16StringCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VarCmpWide1033)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleCompareWide1033)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuCompare1033)->Unit(benchmark::kMillisecond);

ZV_BENCH_PEER(BM_VarCmpInt32, BM_NativeInt32Less);
ZV_BENCH_PEER(BM_SimpleCompareInt32, BM_NativeInt32Less);
ZV_BENCH_PEER(BM_VarCmpDouble, BM_NativeDoubleLess);
ZV_BENCH_PEER(BM_SimpleCompareDouble, BM_NativeDoubleLess);
ZV_BENCH_PEER(BM_VarCmpWide0, BM_U16StringCompare);
ZV_BENCH_PEER(BM_SimpleCompareWide0, BM_U16StringCompare);
ZV_BENCH_PEER(BM_VarCmpWide1033, BM_IcuCompare1033);
ZV_BENCH_PEER(BM_SimpleCompareWide1033, BM_IcuCompare1033);
