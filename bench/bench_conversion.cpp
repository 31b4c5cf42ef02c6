// Field conversion: selecting a routine for a field pair (once per mapped field) and running routines per value
// (once per record), each against the std equivalent of the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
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

// ---- text ----

// A ShortString holding "-1234567" into Int32 (decoded from the ANSI code page, then the fixed integer syntax),
// against std::from_chars on the same bytes.
void BM_MapShortStringToInt32(benchmark::State& state) {
  TzvBenchPair pair(T::zvtShortString, T::zvtInt32, 20);
  const TzvMappingMethod m = pair.Method;
  uint8_t source[21] = {8, '-', '1', '2', '3', '4', '5', '6', '7'};
  int32_t target = 0;
  RunValues(state, [&] { return m(source, &target) + static_cast<uint32_t>(target); });
}
BENCHMARK(BM_MapShortStringToInt32);

void BM_StdFromCharsInt32(benchmark::State& state) {
  const uint8_t source[21] = {8, '-', '1', '2', '3', '4', '5', '6', '7'};
  int32_t target = 0;
  RunValues(state, [&] {
    const char* text = reinterpret_cast<const char*>(source + 1);
    const auto r = std::from_chars(text, text + source[0], target);
    return static_cast<uint32_t>(target) + (r.ptr != text + source[0]);
  });
}
BENCHMARK(BM_StdFromCharsInt32);
ZV_BENCH_PEER(BM_MapShortStringToInt32, BM_StdFromCharsInt32);

// A NullString holding "12345.678" into Double, against std::strtod on the same bytes.
void BM_MapNullStringToDouble(benchmark::State& state) {
  TzvBenchPair pair(T::zvtNullString, T::zvtDouble, 20);
  const TzvMappingMethod m = pair.Method;
  const char source[21] = "12345.678";
  double target = 0;
  RunValues(state, [&] { return m(source, &target) + target; });
}
BENCHMARK(BM_MapNullStringToDouble);

void BM_StdStrtodDouble(benchmark::State& state) {
  const char source[21] = "12345.678";
  RunValues(state, [&] {
    char* end = nullptr;
    return std::strtod(source, &end) + (*end != 0);
  });
}
BENCHMARK(BM_StdStrtodDouble);
ZV_BENCH_PEER(BM_MapNullStringToDouble, BM_StdStrtodDouble);

// A ShortString(20) value cut into a ShortString(10) under best fit (a direct copy), against memcpy.
void BM_MapShortStringCut(benchmark::State& state) {
  TzvBenchPair pair(T::zvtShortString, T::zvtShortString, 20, 0, 10, true);
  const TzvMappingMethod m = pair.Method;
  uint8_t source[21] = {15, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'};
  uint8_t target[11];
  RunValues(state, [&] { return m(source, target) + target[0]; });
}
BENCHMARK(BM_MapShortStringCut);

void BM_StdMemcpyCut(benchmark::State& state) {
  uint8_t source[21] = {15, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'};
  uint8_t target[11];
  RunValues(state, [&] {
    benchmark::DoNotOptimize(source);
    const uint8_t n = std::min<uint8_t>(source[0], 10);
    std::memcpy(target + 1, source + 1, n);
    target[0] = n;
    return target[0];
  });
}
BENCHMARK(BM_StdMemcpyCut);
ZV_BENCH_PEER(BM_MapShortStringCut, BM_StdMemcpyCut);

// A 40-character NullString from code page 1252 into 850 (through UTF-16), against a 256-byte translation table.
void BM_MapNullStringAcrossCodePages(benchmark::State& state) {
  TzvBenchFields f;
  TzvFieldDescriptor* source = f.Add(T::zvtNullString, 40);
  TzvFieldDescriptor* target = f.Add(T::zvtNullString, 40);
  source->AddLocaleDescriptor()->SetOverrideStorageCodepage(1252);
  target->AddLocaleDescriptor()->SetOverrideStorageCodepage(850);
  TzvMappingMethod m;
  std::unique_ptr<TzvBaseFieldMapper> instance(
      TzvBaseFieldMapper::CreateMapper(source, nullptr, target, nullptr, nullptr, m));
  char value[41];
  std::memset(value, '\xE9', 40);
  value[40] = 0;
  uint8_t out[41];
  RunValues(state, [&] { return m(value, out) + out[0]; });
}
BENCHMARK(BM_MapNullStringAcrossCodePages);

void BM_StdTableAcrossCodePages(benchmark::State& state) {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = static_cast<uint8_t>(i ^ 0x6B);
  char value[41];
  std::memset(value, '\xE9', 40);
  value[40] = 0;
  uint8_t out[41];
  RunValues(state, [&] {
    const size_t n = std::strlen(value);
    std::transform(value, value + n, out, [&](char c) { return table[static_cast<uint8_t>(c)]; });
    out[n] = 0;
    return out[0];
  });
}
BENCHMARK(BM_StdTableAcrossCodePages);
ZV_BENCH_PEER(BM_MapNullStringAcrossCodePages, BM_StdTableAcrossCodePages);

} // namespace
