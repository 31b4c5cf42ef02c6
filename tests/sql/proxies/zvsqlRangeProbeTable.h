// A table proxy for tests that records every SetRange it is given, then sets the range.
#pragma once

#include <vector>

#include "zvsqlTableProxy.h"

// Keeps a copy of the arguments of each range request in Calls, oldest first, then passes them
// unchanged to the base class, so the table still behaves as a normal proxy. The list is not
// cleared here, so a test that looks at one step must clear it or count from a known size.
class TzvSqlRangeProbeTable : public TzvSqlTableProxy {
public:
  using TzvSqlTableProxy::TzvSqlTableProxy;
  struct TCall {
    std::vector<TzvVariant> Start, End;
    int32_t LowCount, HighCount;
    bool IncludeLow, IncludeHigh;
    int32_t PartialLength;
  };
  void SetRange(const std::vector<TzvVariant>& aStartValues, const std::vector<TzvVariant>& aEndValues,
                int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                int32_t aPartialLength) override {
    // Recorded before the base call, so a request stays in the list even if setting the range
    // throws.
    Calls.push_back({aStartValues, aEndValues, aLowCount, aHighCount, aIncludeLowLimit, aIncludeHighLimit,
                     aPartialLength});
    TzvSqlTableProxy::SetRange(aStartValues, aEndValues, aLowCount, aHighCount, aIncludeLowLimit, aIncludeHighLimit,
                               aPartialLength);
  }
  std::vector<TCall> Calls;
};

// Deleter for a smart pointer: the table is released through Free, not delete.
struct TzvSqlRangeProbeFree {
  void operator()(TzvSqlRangeProbeTable* aTable) const { aTable->Free(); }
};
