/*
 * Counts the bytes a statement's structures hold against one limit. A TzvSqlMemoryBudgetScope puts
 * a budget into a thread-local pointer, and accounts look it up there when Cover or GiveBack moves
 * whole chunks. Chunks are tied to a budget by its serial: on a mismatch Cover charges everything
 * anew and GiveBack releases nothing. The payload helpers at the end tell owners how many bytes a
 * value adds.
 */
#include "zvsqlMemoryBudget.h"

#include <atomic>

#include "zvllConst.h"
#include "zvllSerials.h"
#include "zvllSysUtils.h"
#include "zvllVariant.h"
#include "zvsqlExceptions.h"

namespace {

constexpr uint64_t cMegabyte = 1024 * 1024;

struct TzvSqlMemoryBudgetSerials;
thread_local TzvSqlMemoryBudget* tlsSqlMemoryBudget = nullptr;

// Rounds up to whole chunks of 65536 bytes: 0 stays 0, 1 gives 65536 and 65537 gives 131072.
uint64_t zvSqlRoundToChunk(uint64_t aBytes) noexcept {
  return (aBytes + TzvSqlMemoryAccount::cChunk - 1) / TzvSqlMemoryAccount::cChunk * TzvSqlMemoryAccount::cChunk;
}

} // namespace

// ---- budget ----

TzvSqlMemoryBudget::TzvSqlMemoryBudget(uint64_t aLimit) noexcept
    : FLimit(aLimit), FSerial(zvNextSerial<TzvSqlMemoryBudgetSerials, uint64_t>()) {}

TzvSqlMemoryBudget::~TzvSqlMemoryBudget() {
  if (tlsSqlMemoryBudget == this) tlsSqlMemoryBudget = nullptr;
}

void TzvSqlMemoryBudget::SetLimitMB(int64_t aMegabytes) noexcept {
  FLimit = aMegabytes > 0 ? static_cast<uint64_t>(aMegabytes) * cMegabyte : 0;
}

void TzvSqlMemoryBudget::Charge(uint64_t aBytes) {
  const uint64_t used = FUsed + aBytes;
  // A sum smaller than FUsed means the addition wrapped around, which counts as over the limit.
  // Raising before FUsed changes leaves the budget as it was.
  if (FLimit != 0 && (used > FLimit || used < FUsed)) zvSqlRaiseMemoryLimit(FLimit);
  FUsed = used;
  if (used > FPeak) FPeak = used;
}

void TzvSqlMemoryBudget::Release(uint64_t aBytes) noexcept {
  FUsed = aBytes < FUsed ? FUsed - aBytes : 0;
}

TzvSqlMemoryBudget* TzvSqlMemoryBudget::Current() noexcept {
  return tlsSqlMemoryBudget;
}

// ---- scope ----

TzvSqlMemoryBudgetScope::TzvSqlMemoryBudgetScope(TzvSqlMemoryBudget& aBudget) noexcept
    : FInstalled(tlsSqlMemoryBudget == nullptr) {
  if (FInstalled) tlsSqlMemoryBudget = &aBudget;
}

TzvSqlMemoryBudgetScope::~TzvSqlMemoryBudgetScope() {
  if (FInstalled) tlsSqlMemoryBudget = nullptr;
}

// ---- account ----

void TzvSqlMemoryAccount::Cover(uint64_t aHeld) {
  const uint64_t covered = zvSqlRoundToChunk(aHeld);
  TzvSqlMemoryBudget* budget = tlsSqlMemoryBudget;
  if (budget == nullptr) {
    // Counted only; the next budget is charged with everything held once a chunk boundary is passed.
    FSerial = 0;
    FCovered = covered;
    return;
  }
  if (budget->Serial() != FSerial) {
    // The chunks came from a budget that is gone: the current one is charged with all the owner holds.
    budget->Charge(covered);
    FSerial = budget->Serial();
  } else {
    // Just the new chunks are charged: going from 60000 to 70000 held bytes raises the cover from
    // 65536 to 131072 and charges 65536. FCovered follows after Charge has returned, so a refusal
    // leaves the account unchanged.
    budget->Charge(covered - FCovered);
  }
  FCovered = covered;
}

void TzvSqlMemoryAccount::GiveBack() noexcept {
  const uint64_t covered = zvSqlRoundToChunk(FHeld);
  if (covered >= FCovered) return;
  TzvSqlMemoryBudget* budget = tlsSqlMemoryBudget;
  // With the budget gone or replaced nothing is released; a serial of 0 matches no budget, so the
  // next Cover charges all held bytes again.
  if (FSerial != 0 && budget != nullptr && budget->Serial() == FSerial)
    budget->Release(FCovered - covered);
  else
    FSerial = 0;
  FCovered = covered;
}

// ---- helpers ----

void zvSqlRaiseMemoryLimit(uint64_t aLimit) {
  const TzvString limit = aLimit % cMegabyte == 0
                              ? zvFormat(u"%d MB", {static_cast<int64_t>(aLimit / cMegabyte)})
                              : zvFormat(u"%d bytes", {static_cast<int64_t>(aLimit)});
  throw EzvSqlException(zvrcInsufficientMemory,
                        zvFormat(u"The statement needs more memory than its limit of %s (setting "
                                 u"StatementMemoryLimit)",
                                 {limit}));
}

uint64_t zvSqlVariantPayloadSize(const TzvVariant& aValue) noexcept {
  switch (aValue.VarType()) {
  case zvVarOleStr:
    return zvSqlTextPayloadSize(aValue.AsOleStr());
  case zvVarString: {
    const TzvAnsiString& text = aValue.AsAnsiString();
    // A capacity no larger than an empty string's means the text sits inside the string object;
    // otherwise the terminator's byte is added.
    return text.capacity() > TzvAnsiString().capacity() ? text.capacity() + 1 : 0;
  }
  case zvVarFmtBcd:
    return aValue.AsBytes().capacity();
  default:
    return zvVarIsByteArrayKind(aValue.VarType()) ? aValue.AsBytes().capacity() : 0;
  }
}

uint64_t zvSqlTextPayloadSize(const std::u16string& aText) noexcept {
  // Short texts live inside the string object.
  return aText.capacity() > std::u16string().capacity() ? (aText.capacity() + 1) * sizeof(char16_t) : 0;
}
