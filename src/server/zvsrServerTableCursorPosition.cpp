#include "zvsrServerTableCursor.h"

int32_t zvCompareKeyToRange(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd,
                            const void* aKey) {
  if (aKeyEngine == nullptr) return 0;
  if (aStart.riValid) {
    const int32_t c = aKeyEngine->CompareKey(aStart.riKey, aKey, aStart.riFieldCount, aStart.riPartitial);
    if (c > 0 || (c == 0 && aStart.riExclusive)) return -1;
  }
  if (aEnd.riValid) {
    const int32_t c = aKeyEngine->CompareKey(aEnd.riKey, aKey, aEnd.riFieldCount, aEnd.riPartitial);
    if (c < 0 || (c == 0 && aEnd.riExclusive)) return 1;
  }
  return 0;
}
