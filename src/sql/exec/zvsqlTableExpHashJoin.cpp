// The hash join of two tables: the qualifying records of the driving table go into an in-memory hash table keyed
// by their join values, then the second table is read once and each qualifying record looks its partners up.
//
// Memory: the bucket heads and two arenas of exact-size entries (distinct keys with their hash and the driving
// record's image, duplicate records), taken in 16 KB chunks as the build needs them. Links between entries are
// 32-bit item numbers (0 = none). The chunks, the bucket array and the text held by the stored key values count
// against the statement's memory cap and against the build limit (zvsqlHashJoinSpill.h). A build that passes the
// limit spills: both sides are written to hash partitions and joined partition by partition, a partition that still
// passes the limit in batches. Without a limit (a cap too small to spill under) a build that passes the cap fails
// before the probe, so the next strategy produces every row exactly once.
#include "zvsqlTableExpRowBuilder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "dictionary/zvsdCursor.h"
#include "dictionary/zvsdDatabase.h"
#include "dictionary/zvsdSession.h"
#include "zvllSysUtils.h"
#include "zvllTickCount.h"
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlHash.h"
#include "zvsqlHashJoinSpill.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpPools.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableProxy.h"
#include "zvsqlTemporaryLevel.h"
#include "zvsqlVarCmp.h"
#include "zvsrBufferManager.h"
#include "zvsrServerEngine.h"

namespace {

using Mode = TzvSqlOuterJoinMode;

constexpr uint32_t cHashPrimes[] = {1021, 4093, 16381, 65479};
constexpr uint64_t cHashMinRAM = 67108864;
constexpr int32_t cHashMaxKeyValues = 256;

// Entry layouts. Links are 1-based item numbers of their arena; 0 is none. A bucket holds the first key entry of its
// chain.
// A key entry: the header, then the key values, then the driving record's image.
struct THashKeyHeader {
  uint32_t NextKey;
  uint32_t FirstDup;
  uint32_t Matched;
  uint32_t Hash;
};
// A duplicate entry: the header, then the record image.
struct THashDupHeader {
  uint32_t Next;
  uint32_t Spare;
};

constexpr uint32_t zvHashAlign(uint64_t aSize) {
  return static_cast<uint32_t>((aSize + alignof(TzvVariant) - 1) / alignof(TzvVariant) * alignof(TzvVariant));
}

// The arenas' item sizes: a key entry (header, key values, record image) and a duplicate entry (header, image).
uint32_t zvHashKeyEntrySize(int32_t aJoinAttrCount, uint32_t aRecordLen) {
  return zvHashAlign(zvHashAlign(sizeof(THashKeyHeader)) +
                     sizeof(TzvVariant) * static_cast<uint64_t>(aJoinAttrCount) + aRecordLen);
}
uint32_t zvHashDupEntrySize(uint32_t aRecordLen) { return zvHashAlign(sizeof(THashDupHeader) + aRecordLen); }

uint32_t zvHashDefaultKeyHash(const TzvVariant* aValues, int32_t aCount, TzvLocaleDescriptor* const* aLocales,
                              uint8_t* aBuffer, int32_t aBufferSize) {
  uint32_t hash = VariantHash(aValues[0], aLocales[0], aBuffer, aBufferSize);
  for (int32_t i = 1; i < aCount; ++i) hash ^= VariantHash(aValues[i], aLocales[i], aBuffer, aBufferSize);
  return hash;
}

int64_t zvHashServerAvailableRAM(TzvSqlTableProxy* aTable) {
  TzvSqlAbstractCursor* cursor = aTable != nullptr ? aTable->Cursor() : nullptr;
  TzvAbstractDatabase* db = cursor != nullptr ? cursor->Database() : nullptr;
  TzvAbstractSession* session = db != nullptr ? db->Session() : nullptr;
  auto* engine = dynamic_cast<TzvServerEngine*>(session != nullptr ? session->ServerEngine() : nullptr);
  TzvBufferManager* manager = engine != nullptr ? engine->BufferManager() : nullptr;
  return manager != nullptr ? manager->AvailableRAM() : 0;
}

// Every filter of aFilters is true for the table's current record.
bool zvHashFiltersPass(const std::vector<TzvObject*>& aFilters, TzvSqlContext* aContext) {
  for (TzvObject* filter : aFilters)
    if (static_cast<TzvSqlCondFactor*>(filter)->AsBoolean(aContext) != TzvSqlTriStateBool::tsbTrue) return false;
  return true;
}

// One side of the join.
struct THashSide {
  TzvSqlTableProxy* Table = nullptr;
  TzvSqlRowRange* Range = nullptr;
  std::vector<TzvSqlFieldProxy*> Fields;
  std::vector<TzvObject*>* Filters = nullptr;
  bool Preserved = false;
};

// Items of one size in chunks taken as they are needed, each chunk holding a power of two of items (a number finds
// its item with a shift and a mask). Numbers are 1-based; 0 is none. Every chunk is charged to the run's account.
class THashArena {
public:
  static constexpr uint64_t cChunkBytes = 16384;

  explicit THashArena(uint32_t aItemSize) : ItemSize(zvHashAlign(aItemSize)) {
    while ((uint64_t{2} << Shift) * ItemSize <= cChunkBytes) ++Shift;
    Mask = (uint32_t{1} << Shift) - 1;
  }
  // A new item and its number; nil when its chunk cannot be charged or allocated.
  uint8_t* Alloc(uint32_t& aLink, TzvSqlMemoryAccount& aAccount) {
    if (Count == UINT32_MAX) return nullptr;
    if ((Count >> Shift) == Chunks.size()) {
      const uint64_t bytes = static_cast<uint64_t>(ItemSize) << Shift;
      try {
        aAccount.Charge(bytes);
      } catch (const EzvBaseException&) {
        return nullptr;
      }
      std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[bytes]);
      if (chunk == nullptr) {
        aAccount.Release(bytes);
        return nullptr;
      }
      Chunks.push_back(std::move(chunk));
    }
    aLink = ++Count;
    return At(aLink);
  }
  uint8_t* At(uint32_t aLink) const {
    const uint32_t i = aLink - 1;
    return Chunks[i >> Shift].get() + static_cast<size_t>(i & Mask) * ItemSize;
  }
  void Clear() noexcept {
    Chunks.clear();
    Count = 0;
  }

  const uint32_t ItemSize;
  uint32_t Count = 0;

private:
  uint32_t Shift = 0;
  uint32_t Mask = 0;
  std::vector<std::unique_ptr<uint8_t[]>> Chunks;
};

void zvHashFreeTable(TzvSqlTableProxy* aTable) noexcept {
  if (aTable == nullptr) return;
  aTable->SetOwner(nullptr);
  aTable->Free();
}

// A table's record buffer switched to another one until the scope ends.
struct THashBufferBack {
  THashBufferBack(TzvSqlTableProxy* aTable, PzvRecordBuffer aBuffer) noexcept
      : Table(aTable), Own(aTable->SwapRecordBuffer(aBuffer)) {}
  ~THashBufferBack() { Table->SwapRecordBuffer(Own); }
  THashBufferBack(const THashBufferBack&) = delete;
  THashBufferBack& operator=(const THashBufferBack&) = delete;
  TzvSqlTableProxy* Table;
  PzvRecordBuffer Own;
};

// One run: the bucket array, the key and duplicate entries and the stored values, and when the build passes its limit
// the partitions of both sides. The destructor releases every stored value, the bucket array, the entries and the
// partitions, and clears the second table's range, also when the run fails or raises.
class THashRun {
public:
  using TPart = std::unique_ptr<TzvSqlTableProxy, void (*)(TzvSqlTableProxy*) noexcept>;

  THashRun(TzvSqlRowBuilder& aBuilder, THashSide& aDriving, THashSide& aSecond)
      : B(aBuilder), Driving(aDriving), Second(aSecond),
        Count(static_cast<int32_t>(aDriving.Fields.size())),
        RecordLen(static_cast<uint32_t>(aDriving.Table->RecordLen())),
        ValuesOffset(zvHashAlign(sizeof(THashKeyHeader))),
        ImageOffset(ValuesOffset + static_cast<uint32_t>(sizeof(TzvVariant)) * static_cast<uint32_t>(Count)),
        Keys(zvHashKeyEntrySize(Count, RecordLen)), Dups(zvHashDupEntrySize(RecordLen)) {
    for (TzvSqlFieldProxy* f : Driving.Fields) {
      DrivingLocales.push_back(f->GetLocaleDesc());
      HashBufferSize = std::max(HashBufferSize, f->GetHashBufferSize());
    }
    for (TzvSqlFieldProxy* f : Second.Fields) {
      SecondLocales.push_back(f->GetLocaleDesc());
      HashBufferSize = std::max(HashBufferSize, f->GetHashBufferSize());
    }
    HashBuffer.assign(static_cast<size_t>(std::max(HashBufferSize, 1)) + 16, 0);
    Probe.resize(static_cast<size_t>(Count));
    Compare.resize(static_cast<size_t>(Count));
    for (int32_t i = 0; i < Count; ++i)
      Compare[static_cast<size_t>(i)] = {Driving.Fields[static_cast<size_t>(i)]->GetLocale(),
                                         Driving.Fields[static_cast<size_t>(i)]->GetLocaleFlags()};
  }
  ~THashRun() {
    try {
      Second.Table->ClearRange();
    } catch (...) {
    }
    Dispose();
    DrivingParts.clear();
    SecondParts.clear();
  }
  THashRun(const THashRun&) = delete;
  THashRun& operator=(const THashRun&) = delete;

  // ---- memory ----
  bool ChargeMemory(uint64_t aBytes) {
    try {
      Account.Charge(aBytes);
    } catch (const EzvBaseException&) {
      return false;
    }
    return true;
  }
  // The in-memory table emptied, with a bucket array for about aRecords records; false when the array cannot be
  // charged.
  bool ResetTable(uint64_t aRecords) {
    Dispose();
    Full = false;
    HashSize = TzvSqlRowBuilder::HashJoinBucketCount(aRecords);
    if (!ChargeMemory(sizeof(uint32_t) * static_cast<uint64_t>(HashSize))) return false;
    Buckets.assign(HashSize, 0);
    return true;
  }
  static THashKeyHeader* KeyHeader(uint8_t* aKey) { return reinterpret_cast<THashKeyHeader*>(aKey); }
  TzvVariant* KeyValues(uint8_t* aKey) const { return reinterpret_cast<TzvVariant*>(aKey + ValuesOffset); }
  PzvRecordBuffer KeyImage(uint8_t* aKey) const { return reinterpret_cast<PzvRecordBuffer>(aKey + ImageOffset); }
  static PzvRecordBuffer DupImage(uint8_t* aDup) {
    return reinterpret_cast<PzvRecordBuffer>(aDup + sizeof(THashDupHeader));
  }

  // ---- keys ----
  // Reads the join values of aFields' current record into aValues; false when one is NULL (no partner).
  bool ReadKey(const std::vector<TzvSqlFieldProxy*>& aFields, TzvVariant* aValues) {
    bool hasNull = false;
    for (int32_t i = 0; i < Count; ++i) {
      aValues[i] = aFields[static_cast<size_t>(i)]->GetValue();
      if (aValues[i].IsNull()) hasNull = true;
    }
    return !hasNull;
  }
  uint32_t Hash(const TzvVariant* aValues, const std::vector<TzvLocaleDescriptor*>& aLocales) {
    return TzvSqlRowBuilder::HashJoinKeyHash()(aValues, Count, aLocales.data(), HashBuffer.data(),
                                               static_cast<int32_t>(HashBuffer.size()));
  }
  bool SameKey(const TzvVariant* aA, const TzvVariant* aB) const {
    for (int32_t i = 0; i < Count; ++i)
      if (zvVarCmp(aA[i], aB[i], Compare[static_cast<size_t>(i)].first, Compare[static_cast<size_t>(i)].second) !=
          zvVarCmpEqual)
        return false;
    return true;
  }
  // The stored key entry of aValues; nil when there is none.
  uint8_t* FindKey(uint32_t aHash, const TzvVariant* aValues) const {
    if (Buckets.empty()) return nullptr;
    for (uint32_t link = Buckets[aHash % HashSize]; link != 0;) {
      uint8_t* key = Keys.At(link);
      if (KeyHeader(key)->Hash == aHash && SameKey(KeyValues(key), aValues)) return key;
      link = KeyHeader(key)->NextKey;
    }
    return nullptr;
  }
  void TrackRange(const TzvVariant* aValues) {
    if (RangeColumn < 0 || aValues[RangeColumn].IsNull()) return;
    const TzvVariant& v = aValues[RangeColumn];
    const auto& cmp = Compare[static_cast<size_t>(RangeColumn)];
    if (!RangeSeen) {
      LowValue = HighValue = v;
      RangeSeen = true;
    } else if (zvVarCmp(v, HighValue, cmp.first, cmp.second) == zvVarCmpGreater) {
      HighValue = v;
    } else if (zvVarCmp(v, LowValue, cmp.first, cmp.second) == zvVarCmpLess) {
      LowValue = v;
    }
  }

  // ---- build ----
  // Reads the driving table's qualifying records (through its filter range), handing each to aStore with its join
  // values in Probe (aStore answers whether to go on).
  template <class F> void ScanDriving(F&& aStore) {
    TzvSqlContext* context = B.Context();
    if (!Driving.Filters->empty()) B.ApplyJoinFilterRange(Driving.Table, *Driving.Filters);
    struct TzvRangeClear {
      TzvSqlTableProxy* Table;
      ~TzvRangeClear() {
        try {
          Table->ClearRange();
        } catch (...) {
        }
      }
    } clear{Driving.Table};
    const TzvResult r = Driving.Table->Iterate(
        [&](void*) {
          ++BuildRead;
          ++context->RecordsRead;
          if ((BuildRead & 4095) == 0) zvSqlJoinDeadlineCheck()();
          if (!zvHashFiltersPass(*Driving.Filters, context)) return true;
          const bool hasKey = ReadKey(Driving.Fields, Probe.data());
          TrackRange(Probe.data());
          return aStore(hasKey);
        },
        nullptr, false, false);
    if (r != 0) throw EzvSqlTableProxyException(r);
  }

  // The in-memory build; false when it passed the build limit or the memory cap (nothing was handed on).
  bool Build() {
    if (!ResetTable(Driving.Table->GetRecordCount())) return false;
    ScanDriving([&](bool) { return AddToHash() && !Full; });
    return !Full;
  }

  // Stores the driving table's current record under the join values in Probe: a new key entry, or a duplicate of the
  // stored one. False when the memory for it cannot be charged (nothing is stored); Full once the entries pass the
  // build limit (the record is stored).
  bool AddToHash() {
    const uint32_t hash = Hash(Probe.data(), DrivingLocales);
    if (uint8_t* same = FindKey(hash, Probe.data())) {
      uint32_t dupLink = 0;
      uint8_t* dup = Dups.Alloc(dupLink, Account);
      if (dup == nullptr) return Refuse();
      auto* dupHeader = reinterpret_cast<THashDupHeader*>(dup);
      dupHeader->Next = KeyHeader(same)->FirstDup;
      dupHeader->Spare = 0;
      std::memcpy(DupImage(dup), Driving.Table->RecordBuffer(), RecordLen);
      KeyHeader(same)->FirstDup = dupLink;
    } else {
      // The text the stored values hold counts against the memory cap too.
      uint64_t payload = 0;
      for (int32_t i = 0; i < Count; ++i) payload += zvSqlVariantPayloadSize(Probe[static_cast<size_t>(i)]);
      if (payload != 0 && !ChargeMemory(payload)) return Refuse();
      uint32_t keyLink = 0;
      uint8_t* key = Keys.Alloc(keyLink, Account);
      if (key == nullptr) {
        Account.Release(payload);
        return Refuse();
      }
      TzvVariant* values = KeyValues(key);
      for (int32_t i = 0; i < Count; ++i) new (&values[i]) TzvVariant(std::move(Probe[static_cast<size_t>(i)]));
      uint32_t& bucket = Buckets[hash % HashSize];
      THashKeyHeader* header = KeyHeader(key);
      header->NextKey = bucket;
      header->FirstDup = 0;
      header->Matched = 0;
      header->Hash = hash;
      std::memcpy(KeyImage(key), Driving.Table->RecordBuffer(), RecordLen);
      bucket = keyLink;
    }
    ++Stored;
    if (BuildLimit != 0 && Account.Held() > BuildLimit) Full = true;
    return true;
  }
  bool Refuse() {
    Full = true;
    return false;
  }

  // ---- probe ----
  // Reads the second table's qualifying records (through its range), handing each to aVisit (which answers whether
  // to go on); stops once the limit is reached.
  template <class F> void ScanSecond(F&& aVisit) {
    TzvSqlContext* context = B.Context();
    const TzvResult r = Second.Table->Iterate(
        [&](void*) {
          ++ProbeRead;
          ++context->RecordsRead;
          if ((ProbeRead & 4095) == 0) zvSqlJoinDeadlineCheck()();
          if (!zvHashFiltersPass(*Second.Filters, context)) return !B.LimitReached;
          ++ProbePassed;
          aVisit();
          return !B.LimitReached;
        },
        nullptr, false, false);
    if (r != 0) throw EzvSqlTableProxyException(r);
  }
  void Probe2() {
    ScanSecond([&] {
      if (!WriteMatches() && Second.Preserved) WriteSecondOnly();
    });
  }

  uint8_t* FindMatch() {
    if (!ReadKey(Second.Fields, Probe.data()) || Keys.Count == 0) return nullptr;
    return FindKey(Hash(Probe.data(), SecondLocales), Probe.data());
  }

  // Hands the key's stored record, then each duplicate (latest first), on with the driving table's buffer switched
  // to the image; the table's own buffer comes back however the writing ends.
  void WriteKeyRows(uint8_t* aKey) {
    THashBufferBack back{Driving.Table, KeyImage(aKey)};
    Driving.Table->ClearNoRecordFlag();
    Emit();
    for (uint32_t link = KeyHeader(aKey)->FirstDup; link != 0;) {
      uint8_t* dup = Dups.At(link);
      Driving.Table->SwapRecordBuffer(DupImage(dup));
      Emit();
      link = reinterpret_cast<THashDupHeader*>(dup)->Next;
    }
  }
  bool WriteMatches() {
    uint8_t* key = FindMatch();
    if (key == nullptr) return false;
    WriteKeyRows(key);
    KeyHeader(key)->Matched = 1;
    return true;
  }
  void WriteSecondOnly() {
    Driving.Table->NullRecord();
    Emit();
  }
  void WriteMismatchedFirsts() {
    if (Keys.Count == 0) return;
    Second.Table->NullRecord();
    for (uint32_t b = 0; b < HashSize; ++b)
      for (uint32_t k = Buckets[b]; k != 0; k = KeyHeader(Keys.At(k))->NextKey)
        if (KeyHeader(Keys.At(k))->Matched == 0) WriteKeyRows(Keys.At(k));
  }
  void Emit() {
    B.HashJoinEmit();
    ++Written;
  }

  // ---- spill ----
  // Partitions for about aEstimate bytes of entries: each should take half the build limit.
  void CreateParts(TzvSqlDatabaseProxy* aDatabase, uint64_t aEstimate) {
    const uint64_t target = std::max<uint64_t>(BuildLimit / 2, 1);
    Parts = static_cast<uint32_t>(std::clamp<uint64_t>((aEstimate + target - 1) / target, 2, cHashJoinMaxPartitions));
    const auto make = [&](uint32_t aRecordLen) {
      TzvSqlFieldDefList defs;
      defs.AddField(u"image", TzvString(), TzvFieldType::zvtByteArray, static_cast<int32_t>(aRecordLen), 0, 1, 1,
                    false, TzvSqlDefaultType::dtNull, TzvVariant(), false, nullptr, nullptr, nullptr);
      return TPart(aDatabase->CreateTemporaryTableWithoutIndex(nullptr, defs), &zvHashFreeTable);
    };
    const uint32_t secondLen = static_cast<uint32_t>(Second.Table->RecordLen());
    for (uint32_t p = 0; p < Parts; ++p) {
      DrivingParts.push_back(make(RecordLen));
      SecondParts.push_back(make(secondLen));
    }
    DrivingCounts.assign(Parts, 0);
    SecondCounts.assign(Parts, 0);
    DrivingImage.assign(static_cast<size_t>(RecordLen) + 16, 0);
    SecondImage.assign(static_cast<size_t>(secondLen) + 16, 0);
  }
  // The partition of a hash: its multiplied bits, not the remainder the buckets take.
  uint32_t PartOf(uint32_t aHash) const {
    return static_cast<uint32_t>((static_cast<uint64_t>(aHash * 0x9E3779B1u) * Parts) >> 32);
  }
  void WritePart(std::vector<TPart>& aParts, std::vector<int64_t>& aCounts, uint32_t aPart, PzvRecordBuffer aImage) {
    TzvSqlTableProxy* part = aParts[aPart].get();
    part->Insert();
    part->FieldsDescriptor()->SetRecordField(0, part->RecordBuffer(), aImage);
    if (const TzvResult posted = part->Post(false); posted != 0) throw EzvSqlTableProxyException(posted);
    ++aCounts[aPart];

  }
  // The driving table's qualifying records into their partitions (one without a partner anywhere only when the
  // driving side is preserved).
  void SpillDriving() {
    Stored = 0;
    RangeSeen = false;
    ScanDriving([&](bool aHasKey) {
      if (!aHasKey && !Driving.Preserved) return true;
      WritePart(DrivingParts, DrivingCounts, PartOf(Hash(Probe.data(), DrivingLocales)), Driving.Table->RecordBuffer());
      ++Stored;
      return true;
    });
  }
  // The second table's qualifying records into their partitions; one with a NULL join value goes to the first
  // partition when the second side is preserved (it is handed on there without a partner), else nowhere.
  void SpillSecond() {
    ScanSecond([&] {
      if (!ReadKey(Second.Fields, Probe.data())) {
        if (Second.Preserved) WritePart(SecondParts, SecondCounts, 0, Second.Table->RecordBuffer());
        return;
      }
      WritePart(SecondParts, SecondCounts, PartOf(Hash(Probe.data(), SecondLocales)), Second.Table->RecordBuffer());
    });
  }
  // Reads a partition's records in order, each copied into aImage first; aVisit answers whether to go on.
  template <class F> void ReadPart(TzvSqlTableProxy* aPart, std::vector<uint8_t>& aImage, F&& aVisit) {
    int64_t seen = 0;
    const TzvResult r = aPart->Iterate(
        [&](void*) {
          if ((++seen & 4095) == 0) zvSqlJoinDeadlineCheck()();
          bool isNull = false;
          aPart->FieldsDescriptor()->GetRecordField(0, aPart->RecordBuffer(), isNull, aImage.data());
          return aVisit(seen - 1);
        },
        nullptr, false, false);
    if (r != 0) throw EzvSqlTableProxyException(r);
  }
  // Joins every partition: its driving records in batches that fit the build limit, each batch probed by all of the
  // partition's second records. Rows come partition by partition.
  void JoinParts() {
    for (uint32_t p = 0; p < Parts && !B.LimitReached; ++p) JoinPart(p);
    Dispose();
  }
  void JoinPart(uint32_t aPart) {
    TzvSqlTableProxy* drivingPart = DrivingParts[aPart].get();
    TzvSqlTableProxy* secondPart = SecondParts[aPart].get();
    const int64_t drivingCount = DrivingCounts[aPart];
    const int64_t secondCount = SecondCounts[aPart];
    if (secondCount == 0 && !Driving.Preserved) return;
    if (drivingCount != 0) ++FilledParts;
    // A second record matched by any batch: kept only when the second side is preserved.
    std::vector<uint64_t> matched;
    TzvSqlMemoryAccount matchedAccount;
    if (Second.Preserved) {
      const size_t words = static_cast<size_t>((secondCount + 63) / 64);
      matchedAccount.Charge(words * sizeof(uint64_t));
      matched.assign(words, 0);
    }
    for (int64_t done = 0; done < drivingCount && !B.LimitReached;) {
      done += LoadPiece(drivingPart, done, drivingCount - done);
      ++Batches;
      if (secondCount != 0) ProbePart(secondPart, matched);
      if (Driving.Preserved && !B.LimitReached) WriteMismatchedFirsts();
    }
    Dispose();
    if (!Second.Preserved || B.LimitReached) return;
    THashBufferBack back{Second.Table, SecondImage.data()};
    ReadPart(secondPart, SecondImage, [&](int64_t aIndex) {
      if ((matched[static_cast<size_t>(aIndex / 64)] >> (aIndex % 64)) & 1u) return true;
      Second.Table->ClearNoRecordFlag();
      WriteSecondOnly();
      return !B.LimitReached;
    });
  }
  // The in-memory table filled with the partition's records from aSkip on until it passes the build limit (at least
  // one record); the count loaded.
  int64_t LoadPiece(TzvSqlTableProxy* aPart, int64_t aSkip, int64_t aLeft) {
    if (!ResetTable(static_cast<uint64_t>(aLeft))) zvHashRaiseMemoryLimit();
    int64_t loaded = 0;
    THashBufferBack back{Driving.Table, DrivingImage.data()};
    Driving.Table->ClearNoRecordFlag();
    ReadPart(aPart, DrivingImage, [&](int64_t aIndex) {
      if (aIndex < aSkip) return true;
      ReadKey(Driving.Fields, Probe.data());
      if (!AddToHash()) {
        // The cap leaves no room for this record: it starts the next batch, unless the batch is empty.
        if (loaded == 0) zvHashRaiseMemoryLimit();
        return false;
      }
      ++loaded;
      return !Full;
    });
    return loaded;
  }
  void ProbePart(TzvSqlTableProxy* aPart, std::vector<uint64_t>& aMatched) {
    THashBufferBack back{Second.Table, SecondImage.data()};
    ReadPart(aPart, SecondImage, [&](int64_t aIndex) {
      Second.Table->ClearNoRecordFlag();
      if (WriteMatches() && !aMatched.empty())
        aMatched[static_cast<size_t>(aIndex / 64)] |= uint64_t{1} << (aIndex % 64);
      return !B.LimitReached;
    });
  }
  [[noreturn]] static void zvHashRaiseMemoryLimit() {
    TzvSqlMemoryBudget* budget = TzvSqlMemoryBudget::Current();
    zvSqlRaiseMemoryLimit(budget != nullptr ? budget->Limit() : 0);
  }

  void Dispose() noexcept {
    // Every key entry taken holds constructed values.
    for (uint32_t link = 1; link <= Keys.Count; ++link) {
      TzvVariant* values = KeyValues(Keys.At(link));
      for (int32_t c = 0; c < Count; ++c) values[c].~TzvVariant();
    }
    Keys.Clear();
    Dups.Clear();
    Buckets.clear();
    Buckets.shrink_to_fit();
    Account.ReleaseAll();
  }

  TzvSqlRowBuilder& B;
  THashSide& Driving;
  THashSide& Second;
  const int32_t Count;
  const uint32_t RecordLen, ValuesOffset, ImageOffset;
  uint32_t HashSize = 0;
  std::vector<TzvLocaleDescriptor*> DrivingLocales, SecondLocales;
  std::vector<std::pair<uint32_t, uint32_t>> Compare;
  int32_t HashBufferSize = 0;
  std::vector<uint8_t> HashBuffer;
  std::vector<TzvVariant> Probe;
  std::vector<uint32_t> Buckets;
  THashArena Keys, Dups;
  TzvSqlMemoryAccount Account;
  // The bytes the entries may hold before the run spills (0: no limit but the cap) and whether they passed it.
  uint64_t BuildLimit = 0;
  bool Full = false;
  int32_t RangeColumn = -1;
  bool RangeSeen = false;
  TzvVariant LowValue, HighValue;
  int64_t BuildRead = 0, Stored = 0, ProbeRead = 0, ProbePassed = 0, Written = 0;
  // The partitions when the run spills.
  uint32_t Parts = 0;
  int64_t Batches = 0, FilledParts = 0;
  std::vector<TPart> DrivingParts, SecondParts;
  std::vector<int64_t> DrivingCounts, SecondCounts;
  std::vector<uint8_t> DrivingImage, SecondImage;
};

TzvString zvHashQuoted(const TzvString& aText) { return u"\"" + aText + u"\""; }

TzvString zvHashInt(int64_t aValue) { return zvIntToDecStr(static_cast<long long>(aValue)); }

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Seams and plan limits

TzvSqlRowBuilder::TzvSqlHashJoinKeyHash& TzvSqlRowBuilder::HashJoinKeyHash() noexcept {
  static TzvSqlHashJoinKeyHash hash = &zvHashDefaultKeyHash;
  return hash;
}

TzvSqlRowBuilder::TzvSqlHashJoinAvailableRAM& TzvSqlRowBuilder::HashJoinAvailableRAM() noexcept {
  static TzvSqlHashJoinAvailableRAM ram = nullptr;
  return ram;
}

uint64_t& zvSqlHashJoinBuildLimitOverride() noexcept {
  static uint64_t limit = 0;
  return limit;
}

uint64_t zvSqlHashJoinBuildLimit(uint64_t aStatementCap) noexcept {
  const uint64_t chosen = zvSqlHashJoinBuildLimitOverride();
  if (aStatementCap == 0) return chosen != 0 ? chosen : cHashJoinBuildLimit;
  if (chosen != 0) return std::max<uint64_t>(std::min(chosen, aStatementCap / 4), 1);
  const uint64_t limit = std::min(cHashJoinBuildLimit, aStatementCap / 4);
  return limit >= cHashJoinSpillFloor ? limit : 0;
}

uint32_t TzvSqlRowBuilder::HashJoinBucketCount(uint64_t aRecords) noexcept {
  size_t i = std::size(cHashPrimes) - 1;
  while (cHashPrimes[i] > aRecords && i > 0) --i;
  return cHashPrimes[i];
}

const char16_t* TzvSqlRowBuilder::HashJoinSizeRefusal(uint64_t aDrivingEstimate, uint64_t aSecondEstimate) noexcept {
  if (aDrivingEstimate > 1000001) return u"Driver table too small or too large for hash join";
  if (aSecondEstimate > 2000001) return u"Secondary table too small or too large for hash join";
  if (aDrivingEstimate == 0 || aSecondEstimate / aDrivingEstimate > 1000)
    return u"Driver/secondary table ratio too high for hash join";
  return nullptr;
}

namespace {

// The build limit of a hash join run under the statement running on this thread.
uint64_t zvHashCurrentBuildLimit() noexcept {
  const TzvSqlMemoryBudget* budget = TzvSqlMemoryBudget::Current();
  return zvSqlHashJoinBuildLimit(budget != nullptr ? budget->Limit() : 0);
}

} // namespace

// The entries are counted at the sizes the arenas give them: no entry per hash (the hash sits in the key entry), a key entry
// and a duplicate entry per record each (a record takes one of the two, so the sum is an upper bound). Under a build
// limit the table in memory takes at most the limit, since a build that passes it spills.
bool TzvSqlRowBuilder::HashJoinMemoryFits(uint64_t aRecords, int32_t aJoinAttrCount, int32_t aRecordLen,
                                          int64_t aAvailable) {
  const uint64_t buildLimit = zvHashCurrentBuildLimit();
  const uint64_t n = aRecords;
  const uint64_t buckets = sizeof(uint32_t) * static_cast<uint64_t>(HashJoinBucketCount(n));
  const uint64_t hashPool = 0;
  const uint64_t keyPool = zvHashKeyEntrySize(aJoinAttrCount, static_cast<uint32_t>(aRecordLen)) * n;
  const uint64_t dupPool = zvHashDupEntrySize(static_cast<uint32_t>(aRecordLen)) * n;
  uint64_t total = buckets + hashPool + keyPool + dupPool;
  const auto line = [this](const char16_t* aText, uint64_t aValue) {
    LogVerbose(zvFormat(aText, {static_cast<double>(aValue)}));
  };
  LogVerbose(u"Calculating if enough memory is available for hash join");
  line(u"  Hash table memory requirement:%0.n", buckets);
  line(u"  Hash table pool memory requirement:%0.n", hashPool);
  line(u"  Key entry pool memory requirement:%0.n", keyPool);
  line(u"  Duplicate entry pool memory requirement:%0.n", dupPool);
  LogVerbose(u"  ----------------------");
  line(u"  Total memory requirement:%0.n", total);
  if (buildLimit != 0 && total > buildLimit) {
    total = buildLimit;
    line(u"  Build limit (the join spills beyond it):%0.n", total);
  }
  uint64_t available = aAvailable > 0 ? static_cast<uint64_t>(aAvailable) : 0;
  line(u"  Available scratch memory:%0.n", available);
  if (available < cHashMinRAM) {
    available = cHashMinRAM;
    LogVerbose(u"Always allow Hash joins with less than 64 megs ram use");
  }
  if (total <= available) {
    LogVerbose(u"Enough memory is available to perform hash join");
    LogVerbose(u"");
    return true;
  }
  LogVerbose(u"Not enough memory is available to perform hash join");
  return false;
}

void TzvSqlRowBuilder::HashJoinEmit() { HandOn(FRowCookie); }

// ---------------------------------------------------------------------------------------------------------------
// What the hash and the merge join share

TzvSqlRowBuilder::TzvSqlFactorListFree::~TzvSqlFactorListFree() {
  for (TzvObject* factor : FList)
    if (factor != nullptr) factor->Free();
  FList.clear();
}

TzvSqlRowBuilder::TzvSqlRangesClear::~TzvSqlRangesClear() {
  try {
    T0->ClearRange();
    T1->ClearRange();
  } catch (...) {
  }
}

bool TzvSqlRowBuilder::RefuseSetJoin(const TzvString& aLine) {
  if (VerboseLogging()) LogVerbose(aLine);
  return false;
}

void TzvSqlRowBuilder::StartSetJoinRun() {
  ReadReversed = false;
  LimitReached = false;
  RecordsWritten = 0;
  SortedState = TzvSqlSortedState::ssUnordered;
  FSetJoinRead = 0;
  FSetJoinWritten = 0;
}

bool TzvSqlRowBuilder::SetJoinDisabled(const char16_t* aLocal, const char16_t* aLine) {
  const TzvVariant disabled = FContext->TryGetValue(aLocal);
  bool off = false;
  if (disabled.IsNull() || !zvTryVariantToBoolean(disabled, off) || !off) return false;
  LogNormal(aLine);
  return true;
}

bool TzvSqlRowBuilder::SetJoinRelations(TzvSqlTableProxy* aT0, TzvSqlTableProxy* aT1,
                                        TzvSqlOuterJoinMode aOuterJoinMode, TzvSqlFactorList& aRelations,
                                        TzvSqlFactorList& aFilters0, TzvSqlFactorList& aFilters1) {
  int32_t factorIndex = 0;
  TzvSqlCondTerm* term = FJoinCondition->CondTerm(0);
  if (IsSimpleRelationBetween(FContext, term, aT0, aT1, aOuterJoinMode, false, factorIndex, aRelations, aFilters0,
                              aFilters1))
    return true;
  if (VerboseLogging()) {
    const TzvString text = factorIndex >= 0 && factorIndex < term->CondFactorCount()
                               ? term->CondFactor(factorIndex)->ToString()
                               : term->ToString();
    LogVerbose(text + u" is not a simple relation between " + TableNameStr(aT0) + u" and " + TableNameStr(aT1));
  }
  return false;
}

bool TzvSqlRowBuilder::SetJoinColumns(TzvSqlFactorList& aRelations, TzvSqlTableProxy* aT0, TzvSqlTableProxy* aT1,
                                      std::vector<TzvSqlFieldProxy*>& aCols0, std::vector<TzvSqlFieldProxy*>& aCols1,
                                      bool aSameSize, const char16_t* aMismatchLine, bool aQuoted) {
  const bool verbose = VerboseLogging();
  for (TzvObject* object : aRelations) {
    auto* relation = static_cast<TzvSqlCondFactor*>(object);
    TzvSqlFieldProxy* c0 = nullptr;
    TzvSqlFieldProxy* c1 = nullptr;
    TzvSqlRelOp op{};
    TzvSqlNode* arg = nullptr;
    bool sameCase = false, isNullTest = false;
    if (!relation->IsRelationTo(FContext, aT0, c0, op, arg, sameCase, isNullTest, true) || c0 == nullptr) return false;
    if (!relation->IsRelationTo(FContext, aT1, c1, op, arg, sameCase, isNullTest, true) || c1 == nullptr) return false;
    if (c0->GetType() != c1->GetType() || (aSameSize && c0->GetPhysicalSize() != c1->GetPhysicalSize())) {
      if (verbose) LogVerbose(aMismatchLine);
      return false;
    }
    // Values hash, sort and compare under the columns' collation, as the join predicate does: the two must agree.
    if (!LocalesCompatible(c0->GetLocaleDesc(), c1->GetLocaleDesc())) {
      if (verbose) LogVerbose(u"Join column locales don't match");
      return false;
    }
    aCols0.push_back(c0);
    aCols1.push_back(c1);
  }
  if (aCols0.empty()) return false;
  if (verbose) {
    const auto name = [aQuoted](TzvSqlFieldProxy* aField) {
      return aQuoted ? zvHashQuoted(aField->Name()) : aField->Name();
    };
    LogVerbose(u"Join attributes:");
    for (size_t i = 0; i < aCols0.size(); ++i) LogVerbose(u" " + name(aCols0[i]) + u" and " + name(aCols1[i]));
    LogVerbose(u"");
  }
  return true;
}

void TzvSqlRowBuilder::TransferWhereFilters(TzvSqlCondExp* aWhere, TzvSqlTableProxy* aT0, TzvSqlTableProxy* aT1,
                                            TzvSqlFactorList& aRelations, TzvSqlFactorList& aFilters0,
                                            TzvSqlFactorList& aFilters1, TzvSqlOuterJoinMode aOuterJoinMode,
                                            bool aLog) {
  if (FOwnerJoin == nullptr || aWhere == nullptr || aWhere->CondTermCount() != 1) return;
  // A filter on the null-supplying side would drop partners and turn matched rows into NULL rows that a
  // null-accepting factor lets through.
  const bool preserved0 = aOuterJoinMode == Mode::jmLeft || aOuterJoinMode == Mode::jmFull;
  const bool preserved1 = aOuterJoinMode == Mode::jmRight || aOuterJoinMode == Mode::jmFull;
  const bool outer = aOuterJoinMode != Mode::jmNone;
  const auto mayTransfer = [&](bool aOwnPreserved, bool aOtherPreserved) {
    return !outer || (aOwnPreserved && !aOtherPreserved);
  };
  for (TzvSqlCondFactor* factor : aWhere->CondTerm(0)->CondFactorList()) {
    auto* clone = static_cast<TzvSqlCondFactor*>(factor->Clone(FOwnerJoin));
    if (aLog) LogVerbose(u"Looking at conditional factor " + zvHashQuoted(clone->ToString()));
    TzvString column;
    TzvSqlTableProxy* own = nullptr;
    TzvSqlTableProxy* other = nullptr;
    TzvSqlFactorList* ownList = nullptr;
    TzvSqlFactorList* otherList = nullptr;
    bool otherPreserved = false, allowed = false;
    if (clone->IsConstantFilterOn(FContext, aT0, column)) {
      own = aT0, other = aT1, ownList = &aFilters0, otherList = &aFilters1, otherPreserved = preserved1;
      allowed = mayTransfer(preserved0, preserved1);
    } else if (clone->IsConstantFilterOn(FContext, aT1, column)) {
      own = aT1, other = aT0, ownList = &aFilters1, otherList = &aFilters0, otherPreserved = preserved0;
      allowed = mayTransfer(preserved1, preserved0);
    }
    if (own == nullptr || !allowed) {
      if (aLog) LogVerbose(u"- not applicable in this context.");
      clone->Free();
      continue;
    }
    if (aLog) LogVerbose(u"- is a constant filter on " + own->Name() + u" ( " + own->Alias() + u")");
    ownList->push_back(clone);
    if (otherPreserved) continue;
    for (TzvObject* object : aRelations) {
      auto* relation = static_cast<TzvSqlCondFactor*>(object);
      TzvSqlFieldProxy* ownCol = nullptr;
      TzvSqlFieldProxy* otherCol = nullptr;
      if (!relation->IsSimpleRelationBetween(FContext, own, other, ownCol, otherCol, true) || ownCol == nullptr ||
          otherCol == nullptr || !zvSameTextAscii(ownCol->Name(), column))
        continue;
      auto* across = static_cast<TzvSqlCondFactor*>(factor->Clone(FOwnerJoin));
      const TzvString tableName = !other->Alias().empty() ? other->Alias() : other->Name();
      if (aLog) LogVerbose(u"- equal transition to " + tableName);
      if (!tableName.empty() && across->AlterTableRef(tableName, otherCol->Name())) {
        if (aLog) LogVerbose(u"- cloned as " + across->ToString());
        otherList->push_back(across);
      } else {
        across->Free();
      }
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TryHashJoin

bool TzvSqlRowBuilder::TryHashJoin(bool aUseIndex, TzvSqlOuterJoinMode aOuterJoinMode,
                                   const TzvSqlRowBuilderCallback& aLoopProc, void* aUserData,
                                   int32_t& aRecordsRead) {
  (void)aLoopProc;
  const bool verbose = VerboseLogging();
  if (verbose) {
    LogVerbose(u"");
    LogVerbose(u"");
    LogVerbose(u"Considering hash join");
  }
  if (SetJoinDisabled(zvSqlNoHashJoinLocal, u"Hashjoin disabled: $SQL$NO_HASH_JOIN = true")) return false;
  if (!aUseIndex) return RefuseSetJoin(u"optimization disabled");
  if (FJoinCondition == nullptr) return RefuseSetJoin(u"No join condition");
  auto* join = FOwnerJoin != nullptr ? FOwnerJoin : dynamic_cast<TzvSqlJoinTableExp*>(FJoinCondition->Parent());
  if (join != nullptr && join->Natural())
    return RefuseSetJoin(u"Natural join selected, can't use hash join");
  if (FSources->Count() != 2) return RefuseSetJoin(u"Not a binary join");
  TzvSqlTableProxy* t0 = FSources->GetItem(0)->FTable;
  TzvSqlTableProxy* t1 = FSources->GetItem(1)->FTable;
  if (t0->IsMetaTable() || t1->IsMetaTable()) return RefuseSetJoin(u"One more table is a meta-table, cannot hash-join those");
  if (FOwnerJoin != nullptr && FOwnerJoin->JoinType() == TzvSqlJoinType::jtInner &&
      (t0->GetRecordCount() == 0 || t1->GetRecordCount() == 0)) {
    LogNormal(u"INNER JOIN with at least one source table empty - shortcircuiting");
    RecordsWritten = 0;
    return true;
  }
  if (FJoinCondition->CondTermCount() > 1) return RefuseSetJoin(u"More than one logical term in join condition");
  TzvSqlFactorList relations, filters0, filters1;
  TzvSqlFactorListFree free0(filters0), free1(filters1);
  if (!SetJoinRelations(t0, t1, aOuterJoinMode, relations, filters0, filters1)) return false;
  if (HashJoin(aOuterJoinMode, relations, filters0, filters1, aRecordsRead, aUserData)) return true;
  return RefuseSetJoin(u"Binary hash join execution failed or was deemed sub-optimal");
}

// ---------------------------------------------------------------------------------------------------------------
// HashJoin

bool TzvSqlRowBuilder::HashJoin(TzvSqlOuterJoinMode aOuterJoinMode, TzvSqlFactorList& aJoinRelations,
                                TzvSqlFactorList& aFilters0, TzvSqlFactorList& aFilters1, int32_t& aRecordsRead,
                                void* aUserData) {
  (void)aUserData;
  const bool verbose = VerboseLogging();
  if (FOwnerJoin != nullptr && FOwnerJoin->UsingList() != nullptr && FOwnerJoin->UsingList()->Count() > 0) {
    if (verbose) LogVerbose(u"UsingList is not empty -> hash join not possible!");
    return false;
  }
  auto* select = dynamic_cast<TzvSqlSELECT*>(FOwnerSelect);
  if (select == nullptr) throw EzvInternalSQLException(TzvString(u"Illegal join syntax. (Bracketed SELECT?)"));
  TzvSqlCondExp* where = select->CondExpWhere();
  if (verbose && where != nullptr) LogVerbose(u"Outer filter expression: " + where->ToString());

  TzvSqlRowRange* r0 = FSources->GetItem(0);
  TzvSqlRowRange* r1 = FSources->GetItem(1);
  TzvSqlTableProxy* t0 = r0->FTable;
  TzvSqlTableProxy* t1 = r1->FTable;
  t0->ClearRange();
  t1->ClearRange();
  if (verbose) {
    LogVerbose(u"Simple join between tables " + zvHashQuoted(TableNameStr(t0)) + u" and " +
               zvHashQuoted(TableNameStr(t1)));
    for (TzvSqlTableProxy* t : {t0, t1})
      LogVerbose(u"Table " + zvHashQuoted(t->Name()) + u" - Rows in table:" +
                 zvFormat(u"%.0n", {static_cast<double>(t->GetRecordCount())}));
  }

  // Join columns.
  std::vector<TzvSqlFieldProxy*> cols0, cols1;
  if (!SetJoinColumns(aJoinRelations, t0, t1, cols0, cols1, false,
                      u"Join attribute types don't match - can't use hash join", true) ||
      static_cast<int32_t>(cols0.size()) > cHashMaxKeyValues)
    return false;
  const uint64_t startTick = zvGetTickCount64();

  // Preserved sides.
  const bool preserved0 = aOuterJoinMode == Mode::jmLeft || aOuterJoinMode == Mode::jmFull;
  const bool preserved1 = aOuterJoinMode == Mode::jmRight || aOuterJoinMode == Mode::jmFull;

  // Filter transfer from the WHERE clause.
  if (verbose) LogVerbose(u"Attempting to clone conditions from outer WHERE");
  TransferWhereFilters(where, t0, t1, aJoinRelations, aFilters0, aFilters1, aOuterJoinMode, verbose);

  // Driving table. The choice may leave filter ranges on the tables: whatever follows, both end without a range.
  TzvSqlRangesClear clearRanges{t0, t1};
  const uint8_t driver = ChooseDriverTable(r0, r1, &aFilters0, &aFilters1, FContext);
  THashSide side0{t0, r0, cols0, &aFilters0, preserved0};
  THashSide side1{t1, r1, cols1, &aFilters1, preserved1};
  THashSide& driving = driver == 1 ? side1 : side0;
  THashSide& second = driver == 1 ? side0 : side1;

  const auto hasRecords = [](const THashSide& aSide) {
    return aSide.Range->fEstimatedRangeCount != 0 || aSide.Table->GetRecordCount() != 0;
  };
  if (!((second.Preserved || hasRecords(driving)) && (driving.Preserved || hasRecords(second)))) {
    LogNormal(u"non-OUTER table is empty - JOIN can't ever produce output - shortcircuting");
    RecordsWritten = 0;
    return true;
  }

  const uint32_t drivingCount = driving.Table->GetRecordCount();
  const uint32_t secondCount = second.Table->GetRecordCount();
  bool unique = false;
  if (!driving.Preserved && second.Filters->empty() &&
      FindJoinIndex(driving.Table, driving.Fields, unique, false, false) && unique &&
      static_cast<uint64_t>(drivingCount) > 2ull * secondCount)
    return RefuseSetJoin(u"Inner table has a unique join index and is more than twice the size of outer table");
  if (!second.Preserved && driving.Filters->empty() &&
      FindJoinIndex(second.Table, second.Fields, unique, false, false) &&
      static_cast<uint64_t>(secondCount) > 4ull * drivingCount)
    return RefuseSetJoin(u"Inner table has a unique join index and is more than twice the size of outer table");

  if (const char16_t* tooLarge =
          HashJoinSizeRefusal(driving.Range->fEstimatedRangeCount, second.Range->fEstimatedRangeCount)) {
    LogNormal(tooLarge);
    return false;
  }

  LogNormal(u"");
  LogNormal(u"Hash join. Driving (outer) table: " + zvHashQuoted(TableNameStr(driving.Table)));
  if (LimitDependsOnMatchingSort) {
    if (Limit >= 0)
      LogNormal(u"About to perform a hash join, limit depending on sort order active - disable limit optimization "
                u"(limit must be applied after sorting result)");
    Limit = -1;
  }

  // The run.
  StartSetJoinRun();
  if (!DoHashJoin(driving.Table, second.Table, driving.Fields, second.Fields, aFilters0, aFilters1, driver,
                  driving.Preserved, second.Preserved)) {
    LogNormal(u"!!! Hash join failed - most likely due to a low-memory condition");
    return false;
  }
  const int64_t sum = static_cast<int64_t>(aRecordsRead) + FSetJoinRead;
  aRecordsRead = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
  LogNormal(u"Elapsed:" + zvHashInt(static_cast<int64_t>(zvGetTickCount64() - startTick)));
  LogNormal(u"Records written:" + zvHashInt(FSetJoinWritten));
  LogNormal(u"");
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// DoHashJoin

bool TzvSqlRowBuilder::DoHashJoin(TzvSqlTableProxy* aDriving, TzvSqlTableProxy* aSecond,
                                  const std::vector<TzvSqlFieldProxy*>& aDrivingFields,
                                  const std::vector<TzvSqlFieldProxy*>& aSecondFields, TzvSqlFactorList& aFilters0,
                                  TzvSqlFactorList& aFilters1, uint8_t aDriver, bool aDrivingPreserved,
                                  bool aSecondPreserved) {
  THashSide driving{aDriving, FSources->GetItem(aDriver), aDrivingFields, aDriver == 1 ? &aFilters1 : &aFilters0,
                    aDrivingPreserved};
  THashSide second{aSecond, FSources->GetItem(aDriver == 1 ? 0 : 1), aSecondFields,
                   aDriver == 1 ? &aFilters0 : &aFilters1, aSecondPreserved};
  const uint32_t n = aDriving->GetRecordCount();
  const TzvSqlHashJoinAvailableRAM ram = HashJoinAvailableRAM();
  const int64_t available = ram != nullptr ? ram() : zvHashServerAvailableRAM(aDriving);
  // The memory lines are written whatever the log level.
  if (!HashJoinMemoryFits(n, static_cast<int32_t>(aDrivingFields.size()), aDriving->RecordLen(), available))
    return false;

  THashRun run(*this, driving, second);
  run.BuildLimit = zvHashCurrentBuildLimit();

  bool filterRange = false;
  if (!second.Filters->empty()) filterRange = ApplyJoinFilterRange(aSecond, *second.Filters);
  TzvString rangeIndex;
  if (!second.Preserved && !filterRange) {
    int32_t position = -1;
    if (FindJoinRangeIndex(aSecondFields, rangeIndex, position, aSecondFields, aSecond)) {
      LogVerbose(u"Building range for second table");
      run.RangeColumn = position;
      LogNormal(u"Slave (inner) table index: " + rangeIndex);
    } else {
      LogNormal(u"No slave (inner) table index available");
    }
  }

  if (!run.Build()) {
    FSetJoinRead += run.BuildRead;
    if (run.BuildLimit == 0) return false;
    // Spill: nothing was handed on yet, so the driving table is read again into the partitions.
    const uint64_t held = run.Account.Held();
    const uint64_t perRecord = held / static_cast<uint64_t>(std::max<int64_t>(run.Stored, 1));
    run.Dispose();
    run.CreateParts(FDatabase, perRecord * std::max<uint64_t>(n, 1) + held / 2);
    LogNormal(u"Hash join build passed its limit of " + zvHashInt(static_cast<int64_t>(run.BuildLimit)) +
              u" bytes after " + zvHashInt(run.Stored) + u" rows - joining in " +
              zvHashInt(static_cast<int64_t>(run.Parts)) + u" partitions");
    run.BuildRead = 0;
    {
      TzvSqlTemporaryLevel writing(FDatabase);
      run.SpillDriving();
      FSetJoinRead += run.BuildRead;
      if (run.RangeColumn >= 0 && run.RangeSeen) ApplyJoinRange(aSecond, rangeIndex, run.LowValue, run.HighValue);
      run.SpillSecond();
      writing.Commit();
    }
    LogNormal(u"Rows that are matching applied filter expression on (first) table " + zvHashQuoted(aDriving->Name()) +
              u": " + zvHashInt(run.Stored));
    LogNormal(u"Rows that are matching applied filter expression on (second) table " + zvHashQuoted(aSecond->Name()) +
              u": " + zvHashInt(run.ProbePassed));
    FSetJoinRead += run.ProbeRead;
    run.JoinParts();
    LogNormal(u"Partition batches joined: " + zvHashInt(run.Batches) + u" for " + zvHashInt(run.FilledParts) +
              u" partitions");
    FSetJoinWritten += run.Written;
    FRecordRead = FSetJoinRead;
    return true;
  }
  LogNormal(u"Rows that are matching applied filter expression on (first) table " + zvHashQuoted(aDriving->Name()) +
            u": " + zvHashInt(run.Stored));
  FSetJoinRead += run.BuildRead;
  if (run.RangeColumn >= 0 && run.RangeSeen) ApplyJoinRange(aSecond, rangeIndex, run.LowValue, run.HighValue);

  if (n != 0 || second.Preserved) {
    if (VerboseLogging() && !second.Filters->empty()) {
      LogVerbose(u"Second join filter(s):");
      for (TzvObject* filter : *second.Filters) LogVerbose(static_cast<TzvSqlCondFactor*>(filter)->ToString());
      LogVerbose(u"======================");
    }
    run.Probe2();
    LogNormal(u"Rows that are matching applied filter expression on (second) table " + zvHashQuoted(aSecond->Name()) +
              u": " + zvHashInt(run.ProbePassed));
    FSetJoinRead += run.ProbeRead;
    if (driving.Preserved) run.WriteMismatchedFirsts();
  } else if (driving.Preserved) {
    run.WriteMismatchedFirsts();
  }
  FSetJoinWritten += run.Written;
  FRecordRead = FSetJoinRead;
  return true;
}
