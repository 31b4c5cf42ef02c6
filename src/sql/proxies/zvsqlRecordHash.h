// A set of row combinations for the join: an entry is the current record id of each source table, taken together.
// Add stores the current combination, Exists asks for it. Buckets are chains of nodes; the bucket list grows through
// a table of primes once it holds more than four entries per bucket, re-linking the nodes without copying keys.
// The bucket list and the nodes count against the running statement's memory cap: a set that would pass it raises
// the cap's SQL error (9473) and stays as it was.
#pragma once

#include <cstdint>
#include <vector>

#include "dictionary/zvsdTypes.h"
#include "zvllTypes.h"
#include "zvsqlMemoryBudget.h"

class TzvSqlTableProxy;

// One stored key: EntrySlots record ids, owned by the node.
class TzvNRecordHashNode : public TzvObject {
public:
  TzvNRecordHashNode(TzvRefNr* aKey, int32_t aLength, TzvNRecordHashNode* aNext) noexcept
      : hnKey(aKey), hnNext(aNext), hnValue(aLength) {}
  ~TzvNRecordHashNode() override;

  TzvRefNr* hnKey;
  TzvNRecordHashNode* hnNext;
  int32_t hnValue; // the key's length in bytes
};

class TzvNRecordHash : public TzvObject {
public:
  // Bucket counts by position; growth past the last one doubles (plus one, or plus three to avoid a multiple of 3).
  static constexpr int32_t cPrimeCount = 16;
  static constexpr uint32_t cPrimes[cPrimeCount] = {59,     127,    257,    521,    1049,    2099,    4201,    8419,
                                                    16843,  33703,  67409,  134837, 269683, 539389, 1078787, 2157587};
  static constexpr int32_t cStartSizeIndex = 8;

  TzvNRecordHash() = default;
  ~TzvNRecordHash() override;

  // Every table is added before the first Add or Exists.
  void AddTable(TzvSqlTableProxy* aSourceTable);
  // Stores the combination of the tables' current records (once).
  void Add();
  // Whether the combination of the tables' current records is stored.
  bool Exists();

  // The hash of a key of aSlots record ids (each folded to low XOR high, then rotate-XOR over the slots).
  static uint32_t HashKey(const TzvRefNr* aKey, int32_t aSlots) noexcept;
  // The bucket count after growing from aCount at position aIndex (aIndex moves on unless at the last position).
  static uint32_t GrownBucketCount(int32_t& aIndex, uint32_t aCount) noexcept;

  int32_t EntrySlots() const noexcept { return FEntrySlots; }
  int32_t Count() const noexcept { return bhtCount; }
  bool AtMin() const noexcept { return bhtAtMin; }
  int32_t HashSizeIndex() const noexcept { return bhtHashSizeIndex; }
  uint32_t BucketCount() const noexcept { return FBucketCount; }
  // The head of bucket aBucket's chain (nil when empty or not allocated yet).
  const TzvNRecordHashNode* Bucket(uint32_t aBucket) const noexcept;

protected:
  // Moves to the next bucket count and re-links every node.
  void Grow();

  std::vector<TzvSqlTableProxy*> FSourceTables;
  int32_t FEntrySlots = 0;
  bool bhtAtMin = false;
  int32_t bhtCount = 0;
  int32_t bhtHashSizeIndex = cStartSizeIndex;
  int32_t bhtMinSizeIndex = cStartSizeIndex;
  // The buckets, allocated at the first Add or Exists; FBucketCount is the list's size either way.
  TzvNRecordHashNode** bhtTable = nullptr;
  uint32_t FBucketCount = cPrimes[cStartSizeIndex];

private:
  // Keys of up to this many slots are built on the stack for lookups.
  static constexpr int32_t cInlineSlots = 16;
  // The bytes of the bucket list and of the nodes with their keys.
  TzvSqlMemoryAccount FMemory;

  void BuildKey(TzvRefNr* aKey);
  void EnsureBuckets();
  // A zeroed bucket list of aCount entries, charged to FMemory.
  TzvNRecordHashNode** NewBucketList(uint32_t aCount);
  TzvNRecordHashNode* Find(const TzvRefNr* aKey, uint32_t aBucket) const noexcept;
};
