// Field conversion: selecting a routine for a field pair (once per mapped field) and running routines per value
// (once per record), each against the std equivalent of the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zvBenchPeers.h"
#include "zvllSysUtils.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapper.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFmtBcd.h"
#include "zvsdLocaleDescriptor.h"

namespace {

using T = TzvFieldType;

void StartConversion() {
  static std::once_flag once;
  std::call_once(once, [] {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
    zvsdRegisterFieldMappers();
  });
}

// The fields live below a root that answers the dictionary version, as a table does.
class TzvBenchRoot : public TzvDictionaryItem, public IzvDictionaryVersionSource {
public:
  TzvBenchRoot() : TzvDictionaryItem(nullptr) {}
  int32_t ddGetVersion() const override { return 5; }
};

class TzvBenchFields {
public:
  TzvBenchFields() {
    StartConversion();
    Root = new TzvBenchRoot();
    Fields = new TzvFieldsDescriptor(Root);
  }
  ~TzvBenchFields() {
    zvFreeAndNil(Fields);
    zvFreeAndNil(Root);
  }
  TzvFieldDescriptor* Add(T aType, int32_t aUnits = 0, int32_t aDecPl = 0) {
    return Fields->AddField(u"F" + zvIntToDecStr(Fields->FieldCount()), u"", aType, aUnits, aDecPl, false);
  }
  TzvBenchRoot* Root = nullptr;
  TzvFieldsDescriptor* Fields = nullptr;
};

// The fields of one pair and its routine (checking unless best fit is asked for).
class TzvBenchPair {
public:
  TzvBenchPair(T aSource, T aTarget, int32_t aSourceUnits = 0, int32_t aSourceDecPl = 0, int32_t aTargetUnits = 0,
               bool aBestFit = false)
      : fDesc(u"", u"", aBestFit ? TzvDataLossAction::dlaBestFit : TzvDataLossAction::dlaFail) {
    TzvFieldDescriptor* source = fFields.Add(aSource, aSourceUnits, aSourceDecPl);
    TzvFieldDescriptor* target = fFields.Add(aTarget, aTargetUnits);
    fInstance.reset(TzvBaseFieldMapper::CreateMapper(source, nullptr, target, nullptr, &fDesc, Method));
  }
  TzvMappingMethod Method;

private:
  TzvBenchFields fFields;
  TzvFieldMapperDescriptor fDesc;
  std::unique_ptr<TzvBaseFieldMapper> fInstance;
};

// ---- selection ----

void BM_CreateMapper(benchmark::State& state) {
  TzvBenchFields f;
  TzvFieldDescriptor* source = f.Add(T::zvtFmtBCD, 10, 2);
  TzvFieldDescriptor* target = f.Add(T::zvtInt32);
  for (auto _ : state) {
    TzvMappingMethod m;
    std::unique_ptr<TzvBaseFieldMapper> instance(
        TzvBaseFieldMapper::CreateMapper(source, nullptr, target, nullptr, nullptr, m));
    benchmark::DoNotOptimize(m.Code);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateMapper);

// Peer: a hash map from the type pair to a std::function, copied out per selection.
void BM_StdFunctionTableLookup(benchmark::State& state) {
  std::unordered_map<int, std::function<uint32_t(const void*, void*)>> table;
  for (int i = 0; i < 1024; i += 3) table[i] = [i](const void*, void* t) { return static_cast<uint32_t>(i) + (t != nullptr); };
  const int key = 30 * 32 + 8 - 2;
  for (auto _ : state) {
    std::function<uint32_t(const void*, void*)> f = table.at(key);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdFunctionTableLookup);
ZV_BENCH_PEER(BM_CreateMapper, BM_StdFunctionTableLookup);

// ---- values ----

template <class P> void RunValues(benchmark::State& state, P&& aRun) {
  for (auto _ : state) benchmark::DoNotOptimize(aRun());
  state.SetItemsProcessed(state.iterations());
}

void BM_MapBooleanToCurrency(benchmark::State& state) {
  TzvBenchPair pair(T::zvtBoolean, T::zvtCurrency);
  const TzvMappingMethod m = pair.Method;
  uint8_t source = 0xFF;
  int64_t target = 0;
  RunValues(state, [&] {
    source ^= 0xFF;
    return m(&source, &target) + target;
  });
}
BENCHMARK(BM_MapBooleanToCurrency);

// Peer: the same work through a std::function.
void BM_StdFunctionBooleanToCurrency(benchmark::State& state) {
  std::function<uint32_t(const void*, void*)> f = [](const void* s, void* t) {
    const int64_t v = *static_cast<const uint8_t*>(s) != 0 ? 10000 : 0;
    std::memcpy(t, &v, 8);
    return 0u;
  };
  uint8_t source = 0xFF;
  int64_t target = 0;
  RunValues(state, [&] {
    source ^= 0xFF;
    return f(&source, &target) + target;
  });
}
BENCHMARK(BM_StdFunctionBooleanToCurrency);
ZV_BENCH_PEER(BM_MapBooleanToCurrency, BM_StdFunctionBooleanToCurrency);

void BM_MapFmtBcdToInt32(benchmark::State& state) {
  TzvBenchPair pair(T::zvtFmtBCD, T::zvtInt32, 10, 2);
  const TzvMappingMethod m = pair.Method;
  TBcd value;
  _StrToBcd2("-1234567", '.', value);
  int32_t target = 0;
  RunValues(state, [&] { return m(&value, &target) + static_cast<uint32_t>(target); });
}
BENCHMARK(BM_MapFmtBcdToInt32);

// Peer: the decimal text of the same number parsed by strtoll.
void BM_StrtollDecimalText(benchmark::State& state) {
  const char* text = "-1234567";
  RunValues(state, [&] {
    char* end = nullptr;
    return std::strtoll(text, &end, 10) + (*end != 0);
  });
}
BENCHMARK(BM_StrtollDecimalText);
ZV_BENCH_PEER(BM_MapFmtBcdToInt32, BM_StrtollDecimalText);

void BM_MapDateToShortString(benchmark::State& state) {
  TzvBenchPair pair(T::zvtDate, T::zvtShortString, 0, 0, 20);
  const TzvMappingMethod m = pair.Method;
  const int32_t day = 738522;
  uint8_t target[21];
  RunValues(state, [&] { return m(&day, target) + target[0]; });
}
BENCHMARK(BM_MapDateToShortString);

// Peer: strftime of the same date.
void BM_StrftimeDate(benchmark::State& state) {
  std::tm tm{};
  tm.tm_year = 123, tm.tm_mon = 0, tm.tm_mday = 2;
  char target[21];
  RunValues(state, [&] { return std::strftime(target, sizeof(target), "%m/%d/%Y", &tm); });
}
BENCHMARK(BM_StrftimeDate);
ZV_BENCH_PEER(BM_MapDateToShortString, BM_StrftimeDate);

void BM_MapCharAcrossCodePages(benchmark::State& state) {
  TzvBenchFields f;
  TzvFieldDescriptor* source = f.Add(T::zvtChar);
  TzvFieldDescriptor* target = f.Add(T::zvtChar);
  source->AddLocaleDescriptor()->SetOverrideStorageCodepage(1252);
  target->AddLocaleDescriptor()->SetOverrideStorageCodepage(850);
  TzvMappingMethod m;
  std::unique_ptr<TzvBaseFieldMapper> instance(
      TzvBaseFieldMapper::CreateMapper(source, nullptr, target, nullptr, nullptr, m));
  const uint8_t value = 0xE9;
  uint8_t out = 0;
  RunValues(state, [&] { return m(&value, &out) + out; });
}
BENCHMARK(BM_MapCharAcrossCodePages);

// Int16 into Byte under best fit (clamping), against the same clamp written inline.
void BM_MapInt16ToByteBestFit(benchmark::State& state) {
  TzvBenchPair pair(T::zvtInt16, T::zvtByte, 0, 0, 0, true);
  const TzvMappingMethod m = pair.Method;
  int16_t source = 0;
  uint8_t target = 0;
  RunValues(state, [&] {
    source = static_cast<int16_t>(source + 37);
    return m(&source, &target) + target;
  });
}
BENCHMARK(BM_MapInt16ToByteBestFit);

void BM_StdClampInt16ToByte(benchmark::State& state) {
  std::function<uint32_t(const void*, void*)> f = [](const void* s, void* t) {
    int16_t v;
    std::memcpy(&v, s, 2);
    *static_cast<uint8_t*>(t) = static_cast<uint8_t>(std::clamp<int>(v, 0, 255));
    return 0u;
  };
  int16_t source = 0;
  uint8_t target = 0;
  RunValues(state, [&] {
    source = static_cast<int16_t>(source + 37);
    return f(&source, &target) + target;
  });
}
BENCHMARK(BM_StdClampInt16ToByte);
ZV_BENCH_PEER(BM_MapInt16ToByteBestFit, BM_StdClampInt16ToByte);

// Double into Int32 under the checking action (whole-number test and ties-to-even rounding), against lrint.
void BM_MapDoubleToInt32(benchmark::State& state) {
  TzvBenchPair pair(T::zvtDouble, T::zvtInt32);
  const TzvMappingMethod m = pair.Method;
  double source = 0;
  int32_t target = 0;
  RunValues(state, [&] {
    source += 1.0;
    return m(&source, &target) + static_cast<uint32_t>(target);
  });
}
BENCHMARK(BM_MapDoubleToInt32);

void BM_StdLrintDoubleToInt32(benchmark::State& state) {
  double source = 0;
  int32_t target = 0;
  RunValues(state, [&] {
    source += 1.0;
    target = static_cast<int32_t>(std::lrint(source));
    return target;
  });
}
BENCHMARK(BM_StdLrintDoubleToInt32);
ZV_BENCH_PEER(BM_MapDoubleToInt32, BM_StdLrintDoubleToInt32);

// Int32 into ShortString(11), against std::to_chars into the same buffer.
void BM_MapInt32ToShortString(benchmark::State& state) {
  TzvBenchPair pair(T::zvtInt32, T::zvtShortString, 0, 0, 11);
  const TzvMappingMethod m = pair.Method;
  int32_t source = -2000000000;
  uint8_t target[12];
  RunValues(state, [&] {
    source += 12345;
    return m(&source, target) + target[0];
  });
}
BENCHMARK(BM_MapInt32ToShortString);

void BM_StdToCharsInt32(benchmark::State& state) {
  int32_t source = -2000000000;
  char target[12];
  RunValues(state, [&] {
    source += 12345;
    const auto r = std::to_chars(target + 1, target + 12, source);
    target[0] = static_cast<char>(r.ptr - target - 1);
    return target[0];
  });
}
BENCHMARK(BM_StdToCharsInt32);
ZV_BENCH_PEER(BM_MapInt32ToShortString, BM_StdToCharsInt32);

} // namespace
