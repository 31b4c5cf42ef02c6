// Field conversion: selecting a routine for a field pair (once per mapped field) and running routines per value
// (once per record), each against the std equivalent of the same work; and a whole restructure of a table of 10^5
// records (the record mapper engine's MapRecord into a new layout, with the inserts and the commit) against SQLite
// copying the same rows with INSERT INTO ... SELECT CAST(...) in the same process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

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
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvStorageRoad.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrFieldMapper.h"
#include "zvsrRecordMapperEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTableCursor.h"
#include "zvllSysUtils.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapper.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFmtBcd.h"
#include "zvsdLocaleDescriptor.h"

namespace {

using T = TzvFieldType;

// Registration is process-wide while many benchmarks need it, so call_once lets the first one do
// the work and makes the others wait or pass. It has to run before any field or mapper is created;
// TzvBenchFields calls it in its constructor, and the restructure benchmark calls it directly.
void StartConversion() {
  static std::once_flag once;
  std::call_once(once, [] {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
    zvsdRegisterFieldMappers();
    zvsrRegisterFieldMappers();
    zvRoadProcessStart();
  });
}

// The fields live below a root that answers the dictionary version, as a table does.
class TzvBenchRoot : public TzvDictionaryItem, public IzvDictionaryVersionSource {
public:
  TzvBenchRoot() : TzvDictionaryItem(nullptr) {}
  // A constant answer is enough here, since the fields are never stored in a real table.
  int32_t ddGetVersion() const override { return 5; }
};

// Owns a root and the field list below it. Descriptors returned by Add belong to the list, so they
// may be used only while this object lives.
class TzvBenchFields {
public:
  TzvBenchFields() {
    StartConversion();
    Root = new TzvBenchRoot();
    Fields = new TzvFieldsDescriptor(Root);
  }
  ~TzvBenchFields() {
    // The list was built with Root as its parent, so it goes first.
    zvFreeAndNil(Fields);
    zvFreeAndNil(Root);
  }
  TzvFieldDescriptor* Add(T aType, int32_t aUnits = 0, int32_t aDecPl = 0) {
    // Names come from the current count, F0, F1 and so on, so the source and target of a pair
    // never share one.
    return Fields->AddField(u"F" + zvIntToDecStr(Fields->FieldCount()), u"", aType, aUnits, aDecPl, false);
  }
  TzvBenchRoot* Root = nullptr;
  TzvFieldsDescriptor* Fields = nullptr;
};

// The fields of one pair and its routine (checking unless best fit is asked for).
class TzvBenchPair {
public:
  // Decimal places can be given for the source only; the target keeps 0.
  TzvBenchPair(T aSource, T aTarget, int32_t aSourceUnits = 0, int32_t aSourceDecPl = 0, int32_t aTargetUnits = 0,
               bool aBestFit = false)
      : fDesc(u"", u"", aBestFit ? TzvDataLossAction::dlaBestFit : TzvDataLossAction::dlaFail) {
    TzvFieldDescriptor* source = fFields.Add(aSource, aSourceUnits, aSourceDecPl);
    TzvFieldDescriptor* target = fFields.Add(aTarget, aTargetUnits);
    // CreateMapper hands back two things: an instance, owned here, and the routine, written into
    // Method. It runs in the constructor body, when the fields and the descriptor it is given
    // already exist.
    fInstance.reset(TzvBaseFieldMapper::CreateMapper(source, nullptr, target, nullptr, &fDesc, Method));
  }
  // Benchmarks copy this into a local before the loop, so the timed call doesn't go through the
  // pair. The pair itself stays alive until the loop is over.
  TzvMappingMethod Method;

private:
  // Members are destroyed in reverse order: the mapper instance, then its descriptor, then the
  // fields. Moving fInstance up would leave it outliving the objects it was created from.
  TzvBenchFields fFields;
  TzvFieldMapperDescriptor fDesc;
  std::unique_ptr<TzvBaseFieldMapper> fInstance;
};

// ---- selection ----

void BM_CreateMapper(benchmark::State& state) {
  // The fields are made once outside the loop. What is timed is the selection together with the
  // destruction of the returned instance at the end of each pass.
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
  // Keys are the multiples of 3 below 1024, which makes 342 entries. Each lambda captures its own
  // i, so the entries differ in state and not just in key.
  for (int i = 0; i < 1024; i += 3) table[i] = [i](const void*, void* t) { return static_cast<uint32_t>(i) + (t != nullptr); };
  // 30 * 32 + 8 - 2 is 966, or 322 * 3, so the key is in the table. A key that is not a multiple
  // of 3 would make at() throw.
  const int key = 30 * 32 + 8 - 2;
  for (auto _ : state) {
    // Copying the std::function out, instead of binding a reference, matches the other side, where
    // each selection yields a routine of its own.
    std::function<uint32_t(const void*, void*)> f = table.at(key);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdFunctionTableLookup);
ZV_BENCH_PEER(BM_CreateMapper, BM_StdFunctionTableLookup);

// ---- values ----

template <class P> void RunValues(benchmark::State& state, P&& aRun) {
  // The callables return the routine's result code combined with the converted value. That makes
  // both count as used, so the compiler can't drop the conversion.
  for (auto _ : state) benchmark::DoNotOptimize(aRun());
  state.SetItemsProcessed(state.iterations());
}

void BM_MapBooleanToCurrency(benchmark::State& state) {
  TzvBenchPair pair(T::zvtBoolean, T::zvtCurrency);
  const TzvMappingMethod m = pair.Method;
  uint8_t source = 0xFF;
  int64_t target = 0;
  RunValues(state, [&] {
    // Flipping all bits alternates the source between 0 and 0xFF, starting with 0, so false and
    // true are converted equally often and the input is never a constant.
    source ^= 0xFF;
    return m(&source, &target) + target;
  });
}
BENCHMARK(BM_MapBooleanToCurrency);

// Peer: the same work through a std::function.
void BM_StdFunctionBooleanToCurrency(benchmark::State& state) {
  std::function<uint32_t(const void*, void*)> f = [](const void* s, void* t) {
    // Any nonzero byte counts as true, so 0xFF gives 10000 and 0 gives 0.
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
  // The text is parsed once before the loop, so only the step from BCD to integer is timed. The
  // value has no fraction, although the field allows two decimal places.
  _StrToBcd2("-1234567", '.', value);
  int32_t target = 0;
  // Casting the negative target to unsigned makes the sum wrap in a defined way.
  RunValues(state, [&] { return m(&value, &target) + static_cast<uint32_t>(target); });
}
BENCHMARK(BM_MapFmtBcdToInt32);

// Peer: the decimal text of the same number parsed by strtoll.
void BM_StrtollDecimalText(benchmark::State& state) {
  const char* text = "-1234567";
  RunValues(state, [&] {
    char* end = nullptr;
    // The second term is 0 when the whole text was consumed; it is there to make the end pointer
    // count as used.
    return std::strtoll(text, &end, 10) + (*end != 0);
  });
}
BENCHMARK(BM_StrtollDecimalText);
ZV_BENCH_PEER(BM_MapFmtBcdToInt32, BM_StrtollDecimalText);

void BM_MapDateToShortString(benchmark::State& state) {
  TzvBenchPair pair(T::zvtDate, T::zvtShortString, 0, 0, 20);
  const TzvMappingMethod m = pair.Method;
  // Taking 1 January of year 1 as day 1, the 2022 years before 2023 hold 2022 * 365 + 490 leap
  // days = 738520 days, so 738522 is 2 January 2023, the date the peer formats.
  const int32_t day = 738522;
  // One length byte plus the 20 characters of the target field; target[0] is that length.
  uint8_t target[21];
  RunValues(state, [&] { return m(&day, target) + target[0]; });
}
BENCHMARK(BM_MapDateToShortString);

// Peer: strftime of the same date.
void BM_StrftimeDate(benchmark::State& state) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, while tm_mday counts from 1: 123, 0, 2 is 2
  // January 2023, printed as 01/02/2023.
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
  // The code pages have to be on the fields before CreateMapper runs, because the routine is
  // chosen from the descriptors. With two different pages the byte can't just be copied.
  source->AddLocaleDescriptor()->SetOverrideStorageCodepage(1252);
  target->AddLocaleDescriptor()->SetOverrideStorageCodepage(850);
  TzvMappingMethod m;
  std::unique_ptr<TzvBaseFieldMapper> instance(
      TzvBaseFieldMapper::CreateMapper(source, nullptr, target, nullptr, nullptr, m));
  // 0xE9 is an e with acute accent in code page 1252; code page 850 has that letter at 0x82.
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
    // The cast wraps at the end of the range: after 885 steps the source is 32745, and the next
    // step gives -32754. As 37 is odd, all 65536 values come up before one repeats, so values
    // below 0, within a byte and above 255 are all converted.
    source = static_cast<int16_t>(source + 37);
    return m(&source, &target) + target;
  });
}
BENCHMARK(BM_MapInt16ToByteBestFit);

void BM_StdClampInt16ToByte(benchmark::State& state) {
  // Clamping pulls a value to the nearer end of the byte range: -5 becomes 0 and 300 becomes 255,
  // while 200 stays as it is.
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
    // Steps of 1.0 keep the source a whole number, so the checking action finds no fraction to
    // refuse, while the input still changes on each call.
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
    // lrint follows the current rounding mode, which by default is to nearest with ties to even.
    target = static_cast<int32_t>(std::lrint(source));
    return target;
  });
}
BENCHMARK(BM_StdLrintDoubleToInt32);
ZV_BENCH_PEER(BM_MapDoubleToInt32, BM_StdLrintDoubleToInt32);

// Int32 into ShortString(11), against std::to_chars into the same buffer.
void BM_MapInt32ToShortString(benchmark::State& state) {
  // Eleven units hold the longest Int32 text: a sign and ten digits, as in -2000000000. With the
  // length byte in front, the buffer needs 12 bytes.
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
    // The digits go in behind the length byte. to_chars returns one past the last character, so
    // eleven characters end at target + 12 and the length is 12 - 1 = 11.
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
  // The leading 8 is the length byte, counting the sign and seven digits; the rest of the array is
  // zero.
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
    // from_chars takes an end pointer and needs no terminator, so it can read the ShortString
    // bytes in place, bounded by the length byte.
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
  // Twenty characters plus the terminator; the unused tail is zero-filled by the initialiser.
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
  // The source holds 15 characters and the target takes 10, so best fit is asked for; the default
  // action of the pair is dlaFail.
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
    // Makes the compiler assume that the source may have changed. Otherwise it could work out the
    // length and the copied bytes ahead of time and leave nothing to measure.
    benchmark::DoNotOptimize(source);
    // A length of 15 is cut to 10, so 'a' to 'j' are copied and the new length byte says 10.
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
  // All 40 characters lie outside ASCII and have different codes in the two pages, so none can
  // pass through unchanged.
  std::memset(value, '\xE9', 40);
  value[40] = 0;
  uint8_t out[41];
  RunValues(state, [&] { return m(value, out) + out[0]; });
}
BENCHMARK(BM_MapNullStringAcrossCodePages);

void BM_StdTableAcrossCodePages(benchmark::State& state) {
  std::array<uint8_t, 256> table{};
  // The XOR gives the right result for the one byte used here: 0xE9 ^ 0x6B is 0x82, its place in
  // code page 850. Other entries are only filler and not a real mapping between the pages.
  for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = static_cast<uint8_t>(i ^ 0x6B);
  char value[41];
  std::memset(value, '\xE9', 40);
  value[40] = 0;
  uint8_t out[41];
  RunValues(state, [&] {
    // The length is searched on each call, as a null-terminated value carries none.
    const size_t n = std::strlen(value);
    // Where char is signed, 0xE9 is negative, so it has to become unsigned before it can serve as
    // an index.
    std::transform(value, value + n, out, [&](char c) { return table[static_cast<uint8_t>(c)]; });
    // Only the n characters were translated, so the terminator is added separately.
    out[n] = 0;
    return out[0];
  });
}
BENCHMARK(BM_StdTableAcrossCodePages);
ZV_BENCH_PEER(BM_MapNullStringAcrossCodePages, BM_StdTableAcrossCodePages);

// ---- a whole restructure -------------------------------------------------------------------------------------------

constexpr int32_t cRestructureBenchRecords = 100000;

// Zero means success; any other result ends the benchmark with an exception naming the step, so a
// failed call can't pass as a fast one.
void RestructureBenchCheck(TzvResult aResult, const char* aWhat) {
  if (aResult != 0) throw std::runtime_error(std::string(aWhat) + " failed: " + std::to_string(aResult));
}

struct TzvRestructureBenchField {
  const char16_t* Name;
  T Type;
  int32_t Units;
  int32_t DecPl;
  // 0 leaves the field without a locale descriptor of its own.
  uint16_t CodePage;
};

// Builds a table (unique index on the first field) and opens an internal cursor on it, as the restructure task does.
TzvServerTableCursor* RestructureBenchTable(TzvServerDatabase* aDatabase, const TzvString& aName,
                                            std::initializer_list<TzvRestructureBenchField> aFields,
                                            int32_t aDefaultField = -1) {
  // The dictionary stays owned here: TableBuild gets a plain pointer, and the object is freed on
  // return. The cursor returned at the end is the caller's to release with Free.
  auto dict = std::make_unique<TzvServerDataDict>();
  bool blobs = false;
  for (const auto& f : aFields) {
    TzvFieldDescriptor* d = dict->FieldsDescriptor()->AddField(f.Name, u"", f.Type, f.Units, f.DecPl, false);
    if (f.CodePage != 0) d->AddLocaleDescriptor()->SetOverrideStorageCodepage(f.CodePage);
    // The field just added has the index FieldCount() - 1. The default argument -1 never matches,
    // so only the target table, which passes 7, gets the constant 3, on its Status field.
    if (dict->FieldsDescriptor()->FieldCount() - 1 == aDefaultField)
      static_cast<TzvConstDefaultValueDescriptor*>(d->AddDefaultValue())->SetAsVariant(TzvVariant(int32_t(3)));
    blobs = blobs || f.Type == T::zvtBlob || f.Type == T::zvtBlobMemo || f.Type == T::zvtBlobWideMemo;
  }
  dict->RecordDescriptor()->SetRecordEngine(u"Static");
  TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false);
  static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(aFields.begin()->Name);
  // A heap is described only if some field stores BLOBs; the loop above has collected that in
  // blobs.
  if (blobs) {
    auto* heap = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
    heap->SetBlobEngine(u"sw5zCbqklxo");
    heap->AddHeapDescriptor()->AddBlockHeapDescriptor();
  }
  RestructureBenchCheck(aDatabase->TableBuild(false, aName, TzvString(), dict.get(), TzvTableScope::tsPersistent, false),
                        "table build");
  TzvServerBaseTable* table = nullptr;
  bool readOnly = false;
  RestructureBenchCheck(aDatabase->sdGetTable(table, aName, TzvString(), false, readOnly, false, false), "table open");
  return zvCreateServerObject<TzvServerTableCursor>(aDatabase, table, 60000u, TzvOpenMode::omReadWrite,
                                                    TzvShareMode::smShared, TzvString(), -1, false, true);
}

// The rows of both sides: ID, Code, a 1252 name, an amount, a memo and a small BLOB.
void RestructureBenchRow(int32_t aId, std::string& aName, double& aAmount, std::string& aMemo, std::string& aPic) {
  // The literal ends right after \xE9 so that the digits of the ID can't be read as part of the
  // hex escape. The longest name, for ID 100000, has 8 bytes and fits the 20 of the field.
  aName = "N\xE9" + std::to_string(aId);
  // 0.125 is exact in binary and has three decimals, so the amount fits the target's four decimal
  // places without loss, as dlaFail requires.
  aAmount = aId + 0.125;
  aMemo = "memo \xE9 " + std::to_string(aId);
  // The fill byte is the low byte of the ID, so the content repeats every 256 rows: ID 300 gives
  // 64 bytes of 44.
  aPic = std::string(64, char(aId));
}

void BM_ZvRestructureMapRecord(benchmark::State& aState) {
  StartConversion();
  // Declared before the road so that it is destroyed after it: the storage shuts down while its
  // folder still exists.
  TzvBenchFolder folder("zv_bench_restructure_");
  TzvStorageRoad road(folder.Path(), 64);
  TzvServerDatabase* database = road.Database();
  TzvServerTableCursor* source =
      RestructureBenchTable(database, u"Old", {{u"ID", T::zvtInt32, 0, 0, 0}, {u"Code", T::zvtInt32, 0, 0, 0},
                                               {u"Name", T::zvtShortString, 20, 0, 1252}, {u"Amount", T::zvtDouble, 0, 0, 0},
                                               {u"Notes", T::zvtBlobMemo, 0, 0, 1252}, {u"Pic", T::zvtBlob, 0, 0, 0}});
  TzvFieldsDescriptor* in = source->Table()->FieldsDescriptor();
  // Filled while loading the old table and used again as the read buffer in the timed loop.
  std::vector<uint8_t> record(size_t(in->RecordLength()) + 8);
  RestructureBenchCheck(database->TransactionStart(false, false), "start");
  for (int32_t id = 1; id <= cRestructureBenchRecords; ++id) {
    std::string name, memo, pic;
    double amount = 0;
    RestructureBenchRow(id, name, amount, memo, pic);
    in->InitRecord(record.data());
    in->SetRecordField(0, record.data(), &id);
    const int32_t code = id * 1000 + 7;
    in->SetRecordField(1, record.data(), &code);
    // The first byte is the length and the characters follow it.
    uint8_t shortName[21] = {uint8_t(name.size())};
    std::memcpy(shortName + 1, name.data(), name.size());
    in->SetRecordField(2, record.data(), shortName);
    in->SetRecordField(3, record.data(), &amount);
    // Fields 4 and 5 are Notes and Pic. A BLOB is created and written before its record exists;
    // the record then carries only the number returned in nr, so this must come before the insert.
    for (int32_t field : {4, 5}) {
      const std::string& bytes = field == 4 ? memo : pic;
      TzvBlobNr nr = 0;
      RestructureBenchCheck(source->sbcBlobCreate(zvEmptyRecID, field, nr), "BLOB create");
      RestructureBenchCheck(source->sbcBlobWrite(zvEmptyRecID, field, nr, 0, uint32_t(bytes.size()), bytes.data()),
                            "BLOB write");
      in->SetRecordField(field, record.data(), &nr);
    }
    RestructureBenchCheck(source->sbcRecordInsert(TzvLockType::zvltNoLock, TzvInsertOptions(), record.data(), nullptr),
                          "insert");
  }
  RestructureBenchCheck(database->TransactionCommit(), "commit");
  int run = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    // Each run fills a new table, New1, New2 and so on, because a second run into the same one
    // would meet the IDs already in its unique index. Building it is kept out of the time.
    TzvServerTableCursor* target = RestructureBenchTable(
        database, u"New" + zvIntToDecStr(++run),
        {{u"ID", T::zvtInt32, 0, 0, 0}, {u"Code", T::zvtShortString, 20, 0, 0}, {u"Name", T::zvtShortString, 20, 0, 1250},
         {u"Amount", T::zvtFmtBCD, 18, 4, 0}, {u"Notes", T::zvtBlobWideMemo, 0, 0, 0}, {u"Pic", T::zvtBlob, 0, 0, 0},
         {u"Seq", T::zvtAutoInc, 0, 0, 0}, {u"Status", T::zvtInt32, 0, 0, 0}},
        7);
    aState.ResumeTiming();
    // Fields are paired by name, so Seq and Status have no source field. The others cover the
    // conversions: integer to text, code page 1252 to 1250, double to BCD, ANSI memo to wide memo,
    // and a BLOB of unchanged type.
    TzvTableMapperDescriptor description;
    description.MapAllTablesAndFieldsByName(source->acGetTableDescriptor(), target->acGetTableDescriptor(),
                                            TzvDataLossAction::dlaFail);
    TzvFieldsDescriptor* out = target->Table()->FieldsDescriptor();
    std::vector<uint8_t> mapped(size_t(out->RecordLength()) + 8);
    RestructureBenchCheck(database->TransactionStart(false, false), "start");
    {
      // The inner block ends the engine's life before the commit. Within it the order is
      // BeforeFirstRecord, one MapRecord per row, then BeforeCommit while the transaction is still
      // open.
      TzvDescriptorPtr<TzvBaseRecordMapperEngine> engine(
          TzvBaseRecordMapperEngine::CreateFor(description.RecordMapper(), source, target));
      engine->BeforeFirstRecord();
      RestructureBenchCheck(source->SetToBegin(), "position");
      int32_t n = 0;
      // Any nonzero result ends the loop, an error as well as the end of the table; the count
      // check below tells the two apart.
      while (source->RecordGetNext(TzvLockType::zvltNoLock, record.data()) == 0) {
        // The buffer still holds the previous row, so it is initialised anew before each mapping;
        // otherwise fields without a source could carry old content over.
        out->InitRecord(mapped.data());
        RestructureBenchCheck(engine->MapRecord(record.data(), mapped.data()), "map");
        RestructureBenchCheck(target->sbcRecordInsert(TzvLockType::zvltNoLock, TzvInsertOptions(), mapped.data(), nullptr),
                              "insert");
        ++n;
      }
      engine->BeforeCommit();
      if (n != cRestructureBenchRecords) throw std::runtime_error("records lost");
    }
    RestructureBenchCheck(database->TransactionCommit(), "commit");
    aState.PauseTiming();
    // The cursor is released with the clock stopped, like the table build before it.
    target->Free();
    aState.ResumeTiming();
  }
  source->Free();
}

void RestructureBenchExec(sqlite3* aDb, const std::string& aSql) {
  if (sqlite3_exec(aDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(aDb));
}

void BM_SqliteInsertSelectCast(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_restructure_sqlite_");
  sqlite3* db = nullptr;
  if (sqlite3_open((folder.Path() + "restructure.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  // The page size has to be set before the first table is written and before WAL mode, in which it
  // can no longer change.
  RestructureBenchExec(db, "PRAGMA page_size=4096");
  // A negative cache size is in KiB, so this is 64 MiB.
  RestructureBenchExec(db, "PRAGMA cache_size=-65536");
  RestructureBenchExec(db, "PRAGMA journal_mode=WAL");
  // SQLite then leaves flushing to the operating system, so the commits don't wait for the disk.
  RestructureBenchExec(db, "PRAGMA synchronous=OFF");
  RestructureBenchExec(db, "CREATE TABLE old(id INTEGER PRIMARY KEY, code INTEGER, name TEXT, amount REAL, notes TEXT, "
                           "pic BLOB)");
  // One transaction around all the inserts; without it each row would be committed on its own.
  RestructureBenchExec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO old VALUES(?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
  for (int32_t id = 1; id <= cRestructureBenchRecords; ++id) {
    std::string name, memo, pic;
    double amount = 0;
    // The same generator as for the other side, so both databases hold the same values.
    RestructureBenchRow(id, name, amount, memo, pic);
    sqlite3_bind_int(insert, 1, id);
    sqlite3_bind_int(insert, 2, id * 1000 + 7);
    // SQLITE_TRANSIENT makes SQLite copy the bytes. The strings die at the end of each pass, while
    // bindings survive a reset.
    sqlite3_bind_text(insert, 3, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 4, amount);
    sqlite3_bind_text(insert, 5, memo.data(), int(memo.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 6, pic.data(), int(pic.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    // A statement that has been stepped must be reset before new values can be bound.
    sqlite3_reset(insert);
  }
  // An open statement would make sqlite3_close refuse to close the database.
  sqlite3_finalize(insert);
  RestructureBenchExec(db, "COMMIT");
  int run = 0;
  for (auto _ : aState) {
    const std::string table = "new" + std::to_string(++run);
    aState.PauseTiming();
    RestructureBenchExec(db, "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, code TEXT, name TEXT, amount NUMERIC, "
                             "notes TEXT, pic BLOB, seq INTEGER, status INTEGER DEFAULT 3)");
    aState.ResumeTiming();
    RestructureBenchExec(db, "BEGIN");
    // The status column is left out, so it takes its default of 3, and row_number() supplies 1 to
    // 100000 where the other side has an AutoInc field. The casts stand for the field conversions.
    RestructureBenchExec(db, "INSERT INTO " + table + "(id, code, name, amount, notes, pic, seq) SELECT id, "
                             "CAST(code AS TEXT), CAST(name AS TEXT), CAST(amount AS NUMERIC), CAST(notes AS TEXT), "
                             "pic, row_number() OVER (ORDER BY id) FROM old");
    RestructureBenchExec(db, "COMMIT");
  }
  sqlite3_close(db);
}

// The count is fixed at three because each iteration copies all 100000 rows into a further table.
// Real time is used so that waiting for files counts too.
BENCHMARK(BM_SqliteInsertSelectCast)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvRestructureMapRecord)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvRestructureMapRecord, BM_SqliteInsertSelectCast);

} // namespace
