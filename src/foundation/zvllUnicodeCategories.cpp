#include "zvllUnicodeCategories.h"

#include <atomic>
#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllMemoryManager.h"
#include "zvllSync.h"

namespace {

constexpr uint32_t cMaxCodePoint = 0x10FFFF;
constexpr size_t cRecordHeader = 5; // category byte + 32-bit count
constexpr size_t cRangeSize = 8;

[[noreturn]] void RaiseMalformed() {
  throw EzvBaseException(zvrcIncompatibleStream);
}

} // namespace

TzvCharacterCategoryTable::TzvCharacterCategoryTable() noexcept {
  std::memset(cctPages, 0, sizeof(cctPages));
}

TzvCharacterCategoryTable::~TzvCharacterCategoryTable() {
  Clear();
}

void TzvCharacterCategoryTable::Clear() noexcept {
  for (auto& page : cctPages)
    zvFreeMem(page);
  for (auto& ranges : cctRanges)
    ranges.clear();
}

void TzvCharacterCategoryTable::Load(const uint8_t* aData, size_t aSize) {
  Clear();
  try {
    size_t pos = 0;
    while (pos < aSize) {
      if (aSize - pos < cRecordHeader) RaiseMalformed();
      const uint8_t category = aData[pos];
      const uint32_t count = zvReadUInt32LE(aData + pos + 1);
      pos += cRecordHeader;
      if (category >= zvCharacterCategoryCount) RaiseMalformed();
      // Checked by division so that a huge count cannot overflow the byte length.
      if (count > (aSize - pos) / cRangeSize) RaiseMalformed();
      const TzvCharacterCategories bit{static_cast<TzvCharacterCategory>(category)};
      TzvRangeArray& ranges = cctRanges[category];
      ranges.reserve(ranges.size() + count);
      for (uint32_t i = 0; i < count; ++i, pos += cRangeSize) {
        const uint32_t first = zvReadUInt32LE(aData + pos);
        const uint32_t last = zvReadUInt32LE(aData + pos + 4);
        if (first > last || last > cMaxCodePoint) RaiseMalformed();
        ranges.push_back({first, last});
        // Only the basic plane takes part in lookups; the ranges above stay in the range array.
        const uint32_t bmpLast = last < 0xFFFF ? last : 0xFFFF;
        for (uint32_t cp = first; cp <= bmpLast; ++cp) {
          TzvCharacterCategories*& page = cctPages[cp >> 8];
          if (page == nullptr) page = static_cast<TzvCharacterCategories*>(zvGetZeroMem(sizeof(TzvCategoriesArray)));
          page[cp & 0xFF] = page[cp & 0xFF] + bit;
        }
      }
    }
  } catch (...) {
    Clear();
    throw;
  }
}

namespace {

// The unit's padlock and table live as long as the process; the loaded flag is published with release order so
// that a thread seeing it set also sees the whole table.
TzvPadlock gCategoriesPadlock;
TzvCharacterCategoryTable gCategoriesTable;
std::atomic<bool> gCategoriesLoaded{false};
std::atomic<int> gCategoriesLoadCount{0};

} // namespace

void _LoadCharacterCategories() {
  if (gCategoriesLoaded.load(std::memory_order_acquire)) return;
  TzvPadlockGuard guard(gCategoriesPadlock);
  if (gCategoriesLoaded.load(std::memory_order_relaxed)) return;
  gCategoriesTable.Load(zvUnicodeCategoriesData, zvUnicodeCategoriesDataSize);
  gCategoriesLoadCount.fetch_add(1, std::memory_order_relaxed);
  gCategoriesLoaded.store(true, std::memory_order_release);
}

bool zvCategoryLookup(char16_t aChar, TzvCharacterCategories aCategories) {
  _LoadCharacterCategories();
  return gCategoriesTable.Lookup(aChar, aCategories);
}

const TzvCharacterCategoryTable& zvCharacterCategoryTable() {
  _LoadCharacterCategories();
  return gCategoriesTable;
}

int zvCharacterCategoriesLoadCount() noexcept {
  return gCategoriesLoadCount.load(std::memory_order_relaxed);
}
