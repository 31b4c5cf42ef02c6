// Hashing of SQL values that agrees with their equality (zvVarCmp = 1 implies equal hashes within one type class),
// the hash set of DISTINCT aggregates and IN-list key ranges, and the base of the aggregate accumulators.
//
// Hash contract: numbers hash by value, whatever their kind: an integral value in the signed 32-bit range hashes as
// that 32-bit value, else in the unsigned 32-bit range as that value, else as the low XOR the high half of its
// 64-bit form; a non-integral Single, Double, Currency, Date or packed decimal as the low XOR the high half of its
// Double pattern. Boolean: the 16-bit stored value sign-extended. Texts: WideCharHash (8-bit text decoded from 1252
// first). Byte arrays: ShiftXorMap's step over every byte. Null, Empty and other kinds: 0.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "zvllTypes.h"
#include "zvllVariant.h"
#include "zvsqlMemoryBudget.h"

class TzvLocaleDescriptor;

// The byte-sequence hash: for each byte up to the first zero, hash := byte XOR (hash rotated left by one).
uint32_t ShiftXorMap(const uint8_t* aBytes) noexcept;
// The same step over exactly aLength bytes (zero bytes included).
uint32_t ShiftXorMapN(const uint8_t* aBytes, size_t aLength, uint32_t aHash = 0) noexcept;
// The hash of a text under the descriptor's locale and compare flags: ShiftXorMap of the collator's sort key. Without
// a descriptor, or with locale 0, the text is compared unit by unit, so its units are hashed. aBuffer (aBufferSize
// bytes) takes the key when given; else keys up to 1024 bytes live on the stack.
uint32_t WideCharHash(std::u16string_view aText, const TzvLocaleDescriptor* aLocaleDesc, uint8_t* aBuffer = nullptr,
                      int32_t aBufferSize = 0);
uint32_t VariantHash(const TzvVariant& aValue, const TzvLocaleDescriptor* aLocaleDesc, uint8_t* aBuffer = nullptr,
                     int32_t aBufferSize = 0);

// The hash set of distinct values. Starts with 967 buckets and doubles them (to the next prime) once the entries
// exceed twice the buckets. Equality is zvVarCmp2 under the descriptor's locale (Null equals Null, numbers by value);
// Empty equals only Empty. Entries and added buckets count against the statement's memory budget: a value beyond it
// raises the out-of-memory SQL error and is not added; Clear gives everything back.
class TzvSqlUniqueVariantList : public TzvObject {
public:
  explicit TzvSqlUniqueVariantList(const TzvLocaleDescriptor* aLocaleDesc);
  ~TzvSqlUniqueVariantList() override = default;

  // True when the value was new and is now in the set, false when an equal value was there.
  bool AddValue(const TzvVariant& aValue);
  void Clear();
  int32_t Count() const noexcept { return static_cast<int32_t>(FEntries.size()); }
  int32_t BucketCount() const noexcept { return static_cast<int32_t>(FBuckets.size()); }

private:
  struct TSqlHashEntry {
    int32_t Next;
    uint32_t Hash;
    TzvVariant Value;
  };
  bool SameValue(const TzvVariant& aA, const TzvVariant& aB) const;
  void Grow();

  std::vector<int32_t> FBuckets; // first entry of each chain, -1 when empty
  std::deque<TSqlHashEntry> FEntries; // never moved once added
  const TzvLocaleDescriptor* FLocaleDesc;
  uint32_t FLCID = 0, FFlags = 0;
  TzvSqlMemoryAccount FMemory;
};

// The accumulator of one aggregate within one group. Every operation but Add raises "Not implemented" in the base
// (EzvInternalSQLException); a concrete counter overrides the getters of its function, Add, Increment, Reset.
// Counters that store values charge them to fMemory and give them back in Reset.
class TAggCounter : public TzvObject {
public:
  TAggCounter() = default;
  ~TAggCounter() override = default;

  virtual TzvVariant GetMax();
  virtual TzvVariant GetMin();
  virtual TzvVariant GetSum();
  virtual TzvVariant GetAvg();
  virtual TzvVariant GetMed();
  virtual TzvVariant GetWinsorizedMean();
  virtual TzvVariant GetSTD();
  virtual TzvString GetList();
  // Abstract: feeds one value.
  virtual void Add(const TzvVariant& aValue);
  // Feeds a plain number (an integer kind or a Double, given as a Double) as Add would feed its value; false when
  // this counter needs the value itself (nothing is fed then).
  virtual bool AddDouble(double) { return false; }
  virtual void Increment();
  virtual void Reset();

  int64_t Count() const noexcept { return FCount; }
  bool Distinct() const noexcept { return fDistinct; }
  void SetDistinct(bool aValue) noexcept { fDistinct = aValue; }

protected:
  int64_t FCount = 0;
  bool fDistinct = false;
  TzvSqlMemoryAccount fMemory;
};
