// A copy of the process-wide list of session statistics, taken under the list's padlock: entries go when their
// sessions do, so a reader that walks the list itself could reach a freed entry.
#pragma once

#include <vector>

#include "zvsdSimpleLock.h"

struct TzvSessionStatsRow {
  int32_t SessionNumber = 0;
  TDateTime Started = 0;
  TDateTime Closed = 0; // 0 while the session is open
  TzvString UserName;
  TzvString ConnectedFrom;
  TzvSessionStatsCounters Counters; // as TzvSessionStats::Update gives them
};

// Every entry, newest first; aOnly (when given) limits the copy to that entry.
std::vector<TzvSessionStatsRow> zvSessionStatsSnapshot(const TzvSessionStats* aOnly = nullptr);
