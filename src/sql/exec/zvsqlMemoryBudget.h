// The statement's memory budget: how many bytes the structures of one prepare or execution may hold (hash sets,
// accumulators, later sort and group buffers and parse trees), so that one statement cannot take the server's RAM.
//
// - One budget per prepare and per execution, held by its execution context (`TzvSqlContext::MemoryBudget`). The
//   statement object installs it as the thread's current budget for the length of the call
//   (`TzvSqlMemoryBudgetScope`); code far from the context (the parser, node internals) finds it through
//   `TzvSqlMemoryBudget::Current()`. A statement run inside another one's call on the same thread keeps the outer
//   budget, so the cap holds for the whole request.
// - Structures charge through a `TzvSqlMemoryAccount` of their own: the account counts the bytes its owner holds
//   and takes them from the budget in chunks of `cChunk`, so the hot path is an addition and a comparison; only a
//   chunk boundary touches the budget. No lock: a budget belongs to the thread running its statement.
// - Beyond the limit the charge raises the out-of-memory SQL error (9473, `zvSqlRaiseMemoryLimit`) and nothing of
//   that charge stays counted. The statement fails cleanly; the structures release what they hold when they are
//   cleared or freed.
// - An account remembers only the serial of the budget it charged, never its address: a release after that budget
//   is gone (the next execution, another thread, no budget) just forgets the chunks, and the next charge counts all
//   the bytes the owner still holds against the budget current then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TzvSqlMemoryBudget {
public:
  // aLimit in bytes; 0 = no cap.
  explicit TzvSqlMemoryBudget(uint64_t aLimit = 0) noexcept;
  ~TzvSqlMemoryBudget();
  TzvSqlMemoryBudget(const TzvSqlMemoryBudget&) = delete;
  TzvSqlMemoryBudget& operator=(const TzvSqlMemoryBudget&) = delete;

  uint64_t Limit() const noexcept { return FLimit; }
  void SetLimit(uint64_t aLimit) noexcept { FLimit = aLimit; }
  // The limit from the engine setting, in MB (0 = no cap; negative values count as 0).
  void SetLimitMB(int64_t aMegabytes) noexcept;
  // Bytes charged now and the most ever charged at once.
  uint64_t Used() const noexcept { return FUsed; }
  uint64_t Peak() const noexcept { return FPeak; }
  // Process-unique, never 0.
  uint64_t Serial() const noexcept { return FSerial; }

  // Counts aBytes more; beyond the limit raises the out-of-memory SQL error and counts nothing.
  void Charge(uint64_t aBytes);
  // Counts aBytes less (never below 0).
  void Release(uint64_t aBytes) noexcept;

  // The budget of the statement running on this thread; nil outside statements.
  static TzvSqlMemoryBudget* Current() noexcept;

private:
  friend class TzvSqlMemoryBudgetScope;
  uint64_t FLimit;
  uint64_t FUsed = 0;
  uint64_t FPeak = 0;
  uint64_t FSerial;
};

// Makes a budget the thread's current one for its lifetime, unless the thread already has one (a statement inside
// another statement's call: the outer budget stays).
class TzvSqlMemoryBudgetScope {
public:
  explicit TzvSqlMemoryBudgetScope(TzvSqlMemoryBudget& aBudget) noexcept;
  ~TzvSqlMemoryBudgetScope();
  TzvSqlMemoryBudgetScope(const TzvSqlMemoryBudgetScope&) = delete;
  TzvSqlMemoryBudgetScope& operator=(const TzvSqlMemoryBudgetScope&) = delete;
  // Whether this scope installed its budget.
  bool Installed() const noexcept { return FInstalled; }

private:
  bool FInstalled;
};

// The bytes one structure holds, charged to the thread's current budget in chunks. Without a current budget the
// bytes are only counted.
class TzvSqlMemoryAccount {
public:
  static constexpr uint64_t cChunk = 64 * 1024;

  TzvSqlMemoryAccount() noexcept = default;
  ~TzvSqlMemoryAccount() { ReleaseAll(); }
  TzvSqlMemoryAccount(const TzvSqlMemoryAccount&) = delete;
  TzvSqlMemoryAccount& operator=(const TzvSqlMemoryAccount&) = delete;

  // Before the owner takes aBytes more: raises the out-of-memory SQL error (nothing counted) when the budget has no
  // room for them.
  void Charge(uint64_t aBytes) {
    const uint64_t held = FHeld + aBytes;
    if (held > FCovered) Cover(held);
    FHeld = held;
  }
  // After the owner gave aBytes back.
  void Release(uint64_t aBytes) noexcept {
    FHeld = aBytes < FHeld ? FHeld - aBytes : 0;
    if (FCovered > FHeld + 2 * cChunk) GiveBack();
  }
  // The owner holds nothing any more.
  void ReleaseAll() noexcept {
    FHeld = 0;
    if (FCovered != 0) GiveBack();
  }
  uint64_t Held() const noexcept { return FHeld; }

private:
  // Takes chunks from the current budget until aHeld is covered (all of them when the budget changed).
  void Cover(uint64_t aHeld);
  // Gives the chunks beyond the held bytes back to the budget they came from, if it is still current.
  void GiveBack() noexcept;

  uint64_t FHeld = 0;
  uint64_t FCovered = 0;
  uint64_t FSerial = 0;
};

// The out-of-memory SQL error of a budget over its limit (result 9473, naming the limit and the setting).
[[noreturn]] void zvSqlRaiseMemoryLimit(uint64_t aLimit);

// Bytes a value keeps beyond the variant itself (text and byte payloads), and a text beyond its string object, for
// accounts of value collections.
class TzvVariant;
uint64_t zvSqlVariantPayloadSize(const TzvVariant& aValue) noexcept;
uint64_t zvSqlTextPayloadSize(const std::u16string& aText) noexcept;
