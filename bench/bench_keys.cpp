// Key comparison and record filtering, each beside the equivalent written with std primitives:
//   - two composite keys (Int32, ShortString(20) in byte order) that differ in the last character, against a
//     std::tuple<int32_t, std::string_view> comparison of the same values;
//   - a record against a key (the record's bytes compared in place);
//   - an expression filter "F1 > 5" on a record, against a lambda reading the same field;
//   - a full-text token key built from a word and two token keys compared in byte order, against copying the word
//     into a std::u16string and comparing two std::u16string_views.
// Only the operation named in the title is timed; keys and records are built before the loop, on a read-only
// dictionary with its caches active, as an open table has it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include "zvBenchPeers.h"
#include "zvsdDataDictionary.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFilterEngineExpression.h"
#include "zvsdFmtBcd.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsdTokenKeyEngine.h"

namespace {

using T = TzvFieldType;

void StartDictionary() {
  static std::once_flag once;
  std::call_once(once, [] {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
  });
}

// A table (Int32, ShortString(20)), a composite key on both fields and two records that differ at the end.
struct TzvBenchKeys {
  TzvBenchKeys() {
    StartDictionary();
    table.FieldsDescriptor()->AddField(u"F1", u"", T::zvtInt32, 0, 0, false);
    table.FieldsDescriptor()->AddField(u"F2", u"", T::zvtShortString, 20, 0, false);
    key = new TzvCompKeyDescriptor(&table);
    key->Add(0);
    key->Add(1);
    // As an open table's dictionary: read only, with the item caches active.
    table.MakeReadOnly();
    engine = TzvBaseKeyEngine::CreateFor(key);
    for (const char* text : {"customer-000017-a", "customer-000017-b"}) {
      std::vector<uint8_t> r(static_cast<size_t>(table.FieldsDescriptor()->RecordLength()) + 4);
      table.FieldsDescriptor()->InitRecord(r.data());
      const int32_t id = 17;
      table.FieldsDescriptor()->SetRecordField(0, r.data(), &id);
      uint8_t s[21] = {};
      s[0] = static_cast<uint8_t>(std::strlen(text));
      std::memcpy(s + 1, text, s[0]);
      table.FieldsDescriptor()->SetRecordField(1, r.data(), s);
      std::vector<uint8_t> k(engine->KeyLength());
      engine->BuildKey(r.data(), k.data(), 0, true);
      records.push_back(r);
      keys.push_back(k);
      texts.push_back(text);
    }
  }
  ~TzvBenchKeys() {
    zvFreeAndNil(engine);
    zvFreeAndNil(key);
  }
  TzvDataDictionary table;
  TzvCompKeyDescriptor* key = nullptr;
  TzvBaseKeyEngine* engine = nullptr;
  std::vector<std::vector<uint8_t>> records, keys;
  std::vector<std::string_view> texts;
};

void BM_CompositeKeyCompare(benchmark::State& state) {
  TzvBenchKeys b;
  for (auto _ : state) {
    int32_t c = b.engine->CompareKey(b.keys[0].data(), b.keys[1].data());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CompositeKeyCompare);

// The peer: the same two values as a tuple.
void BM_PeerTupleCompare(benchmark::State& state) {
  TzvBenchKeys b;
  const auto x = std::make_tuple(int32_t(17), b.texts[0]);
  const auto y = std::make_tuple(int32_t(17), b.texts[1]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
    int32_t c = x < y ? -1 : (y < x ? 1 : 0);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PeerTupleCompare);

void BM_CompositeKeyToRecord(benchmark::State& state) {
  TzvBenchKeys b;
  for (auto _ : state) {
    int32_t c = b.engine->CompareKeyToRecord(b.keys[0].data(), b.records[1].data(), 0);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CompositeKeyToRecord);

// "F1 > 5": a comparison node over field 1 and an Int32 constant.
TzvCANExpr GreaterThanFive() {
  TzvCANExpr e;
  auto put16 = [&e](uint32_t v) {
    e.push_back(static_cast<uint8_t>(v));
    e.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // header: version, total, nodes, node area at 10, literals at 10 + 42
  for (uint32_t v : {1u, 59u, 3u, 10u, 52u})
    put16(v);
  put32(zvnodeCompare), put32(zvcanGT), put16(0), put16(0), put16(16), put16(28);
  put32(zvnodeField), put32(0), put16(1), put16(0);
  put32(zvnodeConst), put32(0), put16(zvfldInt32), put16(4), put16(3);
  e.insert(e.end(), {'F', '1', 0, 5, 0, 0, 0});
  return e;
}

void BM_ExpressionFilterMatch(benchmark::State& state) {
  TzvBenchKeys b;
  TzvSimpleExpressionFilterDescriptor d(GreaterThanFive(), -1);
  TzvSimpleExpressionFilterEngine filter(&d, b.table.FieldsDescriptor());
  filter.SetActive(true);
  for (auto _ : state) {
    bool pass = filter.MatchesBuffer(b.records[0].data());
    benchmark::DoNotOptimize(pass);
  }
}
BENCHMARK(BM_ExpressionFilterMatch);

// The peer: the same test written directly against the record layout.
void BM_PeerPredicate(benchmark::State& state) {
  TzvBenchKeys b;
  TzvFieldsDescriptor* fields = b.table.FieldsDescriptor();
  auto predicate = [fields](const uint8_t* aRecord) {
    if (fields->IsRecordFieldNullFast(0, aRecord)) return false;
    int32_t v;
    std::memcpy(&v, aRecord + fields->FieldDescriptor(0)->Offset(), 4);
    return v > 5;
  };
  for (auto _ : state) {
    bool pass = predicate(b.records[0].data());
    benchmark::DoNotOptimize(pass);
  }
}
BENCHMARK(BM_PeerPredicate);
ZV_BENCH_PEER(BM_CompositeKeyCompare, BM_PeerTupleCompare);
ZV_BENCH_PEER(BM_CompositeKeyToRecord, BM_PeerTupleCompare);
ZV_BENCH_PEER(BM_ExpressionFilterMatch, BM_PeerPredicate);

// A bit-array token key engine (MaxTokenSize 20, no locale) and two keys whose tokens differ in the last unit.
struct TzvBenchTokenKeys {
  TzvBenchTokenKeys() {
    StartDictionary();
    descriptor = new TzvBitArrayTokenKeyDescriptor(nullptr);
    engine = static_cast<TzvBitArrayTokenKeyEngine*>(TzvBaseKeyEngine::CreateFor(descriptor));
    for (std::u16string_view w : {std::u16string_view(u"international"), std::u16string_view(u"internationam")}) {
      keys.emplace_back(engine->KeyLength());
      engine->InternalBuildKey(1, w, 0, keys.back().data());
      words.push_back(w);
    }
  }
  ~TzvBenchTokenKeys() {
    zvFreeAndNil(engine);
    descriptor->Free();
  }
  TzvBitArrayTokenKeyDescriptor* descriptor = nullptr;
  TzvBitArrayTokenKeyEngine* engine = nullptr;
  std::vector<std::vector<uint8_t>> keys;
  std::vector<std::u16string_view> words;
};

void BM_TokenKeyBuild(benchmark::State& state) {
  TzvBenchTokenKeys b;
  std::vector<uint8_t> key(b.engine->KeyLength());
  for (auto _ : state) {
    b.engine->InternalBuildKey(1, b.words[0], 0, key.data());
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_TokenKeyBuild);

void BM_PeerTokenCopy(benchmark::State& state) {
  TzvBenchTokenKeys b;
  std::u16string copy;
  copy.reserve(32);
  for (auto _ : state) {
    copy.assign(b.words[0]);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_PeerTokenCopy);

void BM_TokenKeyCompare(benchmark::State& state) {
  TzvBenchTokenKeys b;
  for (auto _ : state) {
    int32_t c = b.engine->CompareKey(b.keys[0].data(), b.keys[1].data());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_TokenKeyCompare);

void BM_PeerU16Compare(benchmark::State& state) {
  TzvBenchTokenKeys b;
  for (auto _ : state) {
    int c = b.words[0].compare(b.words[1]);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PeerU16Compare);
ZV_BENCH_PEER(BM_TokenKeyBuild, BM_PeerTokenCopy);
ZV_BENCH_PEER(BM_TokenKeyCompare, BM_PeerU16Compare);

} // namespace
