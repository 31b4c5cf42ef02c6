// Record access on a fields descriptor: initialising a record, setting and getting fields by number, reading a
// field as a variant, and finding a field by name with and without the name hash of the activated cache.
// The descriptor sits below a minimal dictionary root that answers the dictionary version, as a table does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "zvllUtils.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFmtBcd.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"

namespace {

using T = TzvFieldType;

// The start calls of the server for the value library and the dictionary classes, once per process.
void StartDictionary() {
  static std::once_flag once;
  std::call_once(once, [] {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
  });
}

// The root above the fields: hands out IDs, is writable, answers version 5 and keeps the storage descriptors a
// field check may ask for.
class TzvBenchDictionary : public TzvLocalizedDictionaryItem,
                           public IzvDataDictionaryRoot,
                           public IzvDictionaryVersionSource,
                           public IzvStorageDescriptorsOwner {
public:
  TzvBenchDictionary() : TzvLocalizedDictionaryItem(nullptr) {}
  ~TzvBenchDictionary() override {
    zvFreeAndNil(fAutoInc);
    zvFreeAndNil(fBlob);
  }

  int32_t ddNextID() override { return fNextID++; }
  void ddCheckReadOnly() override {}
  int32_t ddUsableBlockSize(TzvBlockSize aBlockSize) override { return zvBlockSizeToBytes(aBlockSize) - 64; }
  int32_t ddGetVersion() const override { return 5; }
  void EnsureAutoIncDescriptor() override {
    if (fAutoInc == nullptr) fAutoInc = new TzvBaseAutoIncDescriptor(this);
  }
  void EnsureBlobDescriptor() override {
    if (fBlob == nullptr) fBlob = new TzvBaseBlobDescriptor(this);
  }

private:
  int32_t fNextID = 100;
  TzvBaseAutoIncDescriptor* fAutoInc = nullptr;
  TzvBaseBlobDescriptor* fBlob = nullptr;
};

constexpr int32_t zvExtraColumns = 20;

// A table of 6 named fields of common types followed by 20 integer columns "Col00" .. "Col19" (26 fields).
class TzvBenchTable {
public:
  explicit TzvBenchTable(bool aCached) {
    StartDictionary();
    Dict = new TzvBenchDictionary();
    Fields = new TzvFieldsDescriptor(Dict);
    Fields->AddField(u"Id", u"", T::zvtInt32, 0, 0, true);
    Fields->AddField(u"Name", u"", T::zvtShortString, 30, 0, false);
    Fields->AddField(u"Active", u"", T::zvtBoolean, 0, 0, false);
    Fields->AddField(u"Amount", u"", T::zvtDouble, 0, 0, false);
    Fields->AddField(u"Counter", u"", T::zvtInt64, 0, 0, false);
    Fields->AddField(u"Price", u"", T::zvtCurrency, 0, 0, false);
    for (int32_t i = 0; i < zvExtraColumns; ++i) {
      char16_t name[] = u"Col00";
      name[3] = static_cast<char16_t>(u'0' + i / 10);
      name[4] = static_cast<char16_t>(u'0' + i % 10);
      Fields->AddField(name, u"", T::zvtInt32, 0, 0, false);
    }
    if (aCached) Fields->ActivateCache();
    fCached = aCached;
    Record.assign(static_cast<size_t>(Fields->RecordLength()) + 4, 0);
    Fields->InitRecord(Record.data());
  }
  ~TzvBenchTable() {
    if (fCached) Fields->DeactivateCache();
    zvFreeAndNil(Fields);
    zvFreeAndNil(Dict);
  }
  TzvBenchTable(const TzvBenchTable&) = delete;
  TzvBenchTable& operator=(const TzvBenchTable&) = delete;

  TzvBenchDictionary* Dict = nullptr;
  TzvFieldsDescriptor* Fields = nullptr;
  std::vector<uint8_t> Record;

private:
  bool fCached = false;
};

void BM_InitRecord(benchmark::State& state) {
  TzvBenchTable table(true);
  for (auto _ : state) {
    table.Fields->InitRecord(table.Record.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * table.Fields->RecordLength());
}
BENCHMARK(BM_InitRecord);

void BM_SetRecordFieldInt32(benchmark::State& state) {
  TzvBenchTable table(true);
  int32_t value = 0;
  for (auto _ : state) {
    ++value;
    table.Fields->SetRecordField(0, table.Record.data(), &value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SetRecordFieldInt32);

void BM_GetRecordFieldInt32(benchmark::State& state) {
  TzvBenchTable table(true);
  const int32_t stored = 4711;
  table.Fields->SetRecordField(0, table.Record.data(), &stored);
  for (auto _ : state) {
    bool isNull;
    int32_t value;
    table.Fields->GetRecordField(0, table.Record.data(), isNull, &value);
    benchmark::DoNotOptimize(isNull);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetRecordFieldInt32);

// A 30-character short string (31 stored bytes: the length, then the characters).
void BM_SetGetRecordFieldShortString(benchmark::State& state) {
  TzvBenchTable table(true);
  uint8_t in[31] = {};
  in[0] = 30;
  std::memset(in + 1, 'x', 30);
  uint8_t out[31];
  for (auto _ : state) {
    bool isNull;
    table.Fields->SetRecordField(1, table.Record.data(), in);
    table.Fields->GetRecordField(1, table.Record.data(), isNull, out);
    benchmark::DoNotOptimize(isNull);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SetGetRecordFieldShortString);

// Every field of the record set to a value, then read back: one full record round.
void BM_SetGetAllFields(benchmark::State& state) {
  TzvBenchTable table(true);
  const int32_t count = table.Fields->FieldCount();
  uint8_t value[64] = {};
  uint8_t out[64];
  for (auto _ : state) {
    table.Fields->InitRecord(table.Record.data());
    for (int32_t f = 0; f < count; ++f)
      table.Fields->SetRecordField(f, table.Record.data(), value);
    for (int32_t f = 0; f < count; ++f) {
      bool isNull;
      table.Fields->GetRecordField(f, table.Record.data(), isNull, out);
      benchmark::DoNotOptimize(isNull);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_SetGetAllFields);

// The field read as a variant through the value library.
void BM_GetFieldAsVariantInt32(benchmark::State& state) {
  TzvBenchTable table(true);
  const int32_t stored = 4711;
  table.Fields->SetRecordField(0, table.Record.data(), &stored);
  for (auto _ : state) {
    TzvVariant v = table.Fields->fsdGetFieldByIndexAsVariant(table.Record.data(), 0);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetFieldAsVariantInt32);

// A name in another case than the stored one near the end of the list (field 24 of 26), with the cache (name hash)
// and without it (linear search); the name is lower-cased by the call.
void BM_GetFieldFromName(benchmark::State& state) {
  TzvBenchTable table(state.range(0) != 0);
  const TzvString name = u"COL18";
  for (auto _ : state) {
    int32_t f = table.Fields->GetFieldFromName(name);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_GetFieldFromName)->ArgName("cached")->Arg(0)->Arg(1);

// The same lookup with a name already lower-cased: only the search.
void BM_GetFieldFromNameFast(benchmark::State& state) {
  TzvBenchTable table(state.range(0) != 0);
  const TzvString name = zvFieldNameLowerCase(u"COL18");
  for (auto _ : state) {
    int32_t f = table.Fields->GetFieldFromNameFast(name);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_GetFieldFromNameFast)->ArgName("cached")->Arg(0)->Arg(1);

} // namespace
