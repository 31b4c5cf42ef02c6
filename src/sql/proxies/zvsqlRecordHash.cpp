/*
 * Both Add and Exists read the current record id of each source table into a key, hash it and
 * search one bucket's chain with a byte comparison. Add keeps its key in a new node unless an
 * equal one is found, while Exists throws its key away. Memory is charged to FMemory before it is
 * allocated, and the charge is given back when the allocation fails. The tables must all be added
 * first, because the slot count fixes the length of the stored keys.
 */
#include "zvsqlRecordHash.h"

#include <bit>
#include <cstring>

#include "zvllMemoryManager.h"
#include "zvllSysUtils.h"
#include "zvsqlTableProxy.h"

TzvNRecordHashNode::~TzvNRecordHashNode() {
  zvFreeMem(hnKey);
}

TzvNRecordHash::~TzvNRecordHash() {
  if (bhtTable == nullptr) return;
  for (uint32_t i = 0; i < FBucketCount; ++i) {
    TzvNRecordHashNode* node = bhtTable[i];
    while (node != nullptr) {
      TzvNRecordHashNode* next = node->hnNext;
      node->Free();
      node = next;
    }
  }
  zvFreeMem(bhtTable);
}

void TzvNRecordHash::AddTable(TzvSqlTableProxy* aSourceTable) {
  FSourceTables.push_back(aSourceTable);
  ++FEntrySlots;
}

uint32_t TzvNRecordHash::HashKey(const TzvRefNr* aKey, int32_t aSlots) noexcept {
  const auto fold = [](TzvRefNr aId) noexcept {
    const auto u = static_cast<uint64_t>(aId);
    return static_cast<uint32_t>(u) ^ static_cast<uint32_t>(u >> 32);
  };
  // The rotation makes the slot order count. For ids 5 and 3, h starts as 5, rotates to 10 and
  // becomes 3 XOR 10 = 9; for 3 and 5 it is 5 XOR 6 = 3.
  uint32_t h = fold(aKey[0]);
  for (int32_t i = 1; i < aSlots; ++i) h = fold(aKey[i]) ^ std::rotl(h, 1);
  return h;
}

uint32_t TzvNRecordHash::GrownBucketCount(int32_t& aIndex, uint32_t aCount) noexcept {
  // From the start position 8 (16843 buckets) this gives 33703. At the last position 2157587
  // becomes 4315175, which is not a multiple of 3 and stands.
  if (aIndex < cPrimeCount - 1) return cPrimes[++aIndex];
  const uint32_t doubled = 2 * aCount + 1;
  return doubled % 3 == 0 ? doubled + 2 : doubled;
}

const TzvNRecordHashNode* TzvNRecordHash::Bucket(uint32_t aBucket) const noexcept {
  return bhtTable != nullptr && aBucket < FBucketCount ? bhtTable[aBucket] : nullptr;
}

void TzvNRecordHash::BuildKey(TzvRefNr* aKey) {
  for (int32_t i = 0; i < FEntrySlots; ++i) aKey[i] = FSourceTables[static_cast<size_t>(i)]->GetCurrentRecordID();
}

void TzvNRecordHash::EnsureBuckets() {
  if (FEntrySlots == 0) throw EAssertionFailed(u"A record hash needs at least one source table");
  if (bhtTable == nullptr) bhtTable = NewBucketList(FBucketCount);
}

TzvNRecordHashNode** TzvNRecordHash::NewBucketList(uint32_t aCount) {
  const uint64_t bytes = sizeof(TzvNRecordHashNode*) * static_cast<uint64_t>(aCount);
  FMemory.Charge(bytes);
  TzvNRecordHashNode** list = nullptr;
  try {
    zvGetZeroMem(list, static_cast<size_t>(bytes));
  } catch (...) {
    FMemory.Release(bytes);
    throw;
  }
  return list;
}

TzvNRecordHashNode* TzvNRecordHash::Find(const TzvRefNr* aKey, uint32_t aBucket) const noexcept {
  const size_t length = sizeof(TzvRefNr) * static_cast<size_t>(FEntrySlots);
  for (TzvNRecordHashNode* node = bhtTable[aBucket]; node != nullptr; node = node->hnNext)
    if (std::memcmp(node->hnKey, aKey, length) == 0) return node;
  return nullptr;
}

bool TzvNRecordHash::Exists() {
  EnsureBuckets();
  TzvRefNr inlineKey[cInlineSlots];
  TzvRefNr* key = inlineKey;
  // Up to 16 slots the key stays on the stack; a longer one goes to the heap and is freed on both
  // the normal and the failing path.
  if (FEntrySlots > cInlineSlots) zvGetMem(key, sizeof(TzvRefNr) * static_cast<size_t>(FEntrySlots));
  bool found = false;
  try {
    BuildKey(key);
    found = Find(key, HashKey(key, FEntrySlots) % FBucketCount) != nullptr;
  } catch (...) {
    if (key != inlineKey) zvFreeMem(key);
    throw;
  }
  if (key != inlineKey) zvFreeMem(key);
  return found;
}

void TzvNRecordHash::Add() {
  EnsureBuckets();
  const int32_t length = static_cast<int32_t>(sizeof(TzvRefNr)) * FEntrySlots;
  TzvRefNr* key = nullptr;
  zvGetMem(key, static_cast<size_t>(length));
  TzvNRecordHashNode* node = nullptr;
  uint32_t hash = 0;
  // Stays 0 until the charge has succeeded, so the handler releases just what was charged.
  uint64_t charged = 0;
  try {
    BuildKey(key);
    hash = HashKey(key, FEntrySlots);
    if (Find(key, hash % FBucketCount) != nullptr) {
      zvFreeMem(key);
      return;
    }
    const uint64_t bytes = sizeof(TzvNRecordHashNode) + static_cast<uint64_t>(length);
    FMemory.Charge(bytes);
    charged = bytes;
    node = new TzvNRecordHashNode(key, length, nullptr);
    // Grow before linking, so that a failed growth leaves the set as it was.
    if (static_cast<uint64_t>(bhtCount) + 1 > 4 * static_cast<uint64_t>(FBucketCount)) Grow();
  } catch (...) {
    if (node != nullptr) node->Free(); // frees the key with it
    else zvFreeMem(key);
    FMemory.Release(charged);
    throw;
  }
  // Taken again from the full hash, since Grow may have changed FBucketCount after the lookup.
  const uint32_t bucket = hash % FBucketCount;
  node->hnNext = bhtTable[bucket];
  bhtTable[bucket] = node;
  ++bhtCount;
}

void TzvNRecordHash::Grow() {
  int32_t index = bhtHashSizeIndex;
  const uint32_t count = GrownBucketCount(index, FBucketCount);
  // This can throw, so it comes before any member changes. Both lists are charged until the old
  // one is freed.
  TzvNRecordHashNode** table = NewBucketList(count);
  bhtAtMin = false;
  bhtHashSizeIndex = index;
  if (bhtTable != nullptr) {
    for (uint32_t i = 0; i < FBucketCount; ++i) {
      while (TzvNRecordHashNode* node = bhtTable[i]) {
        bhtTable[i] = node->hnNext;
        const uint32_t bucket = HashKey(node->hnKey, FEntrySlots) % count;
        node->hnNext = table[bucket];
        table[bucket] = node;
      }
    }
    zvFreeMem(bhtTable);
    FMemory.Release(sizeof(TzvNRecordHashNode*) * static_cast<uint64_t>(FBucketCount));
  }
  bhtTable = table;
  FBucketCount = count;
}
