// Live results: a client that asks for one (read-write open mode) gets a cursor on the base table itself when the
// SELECT is a plain window onto one table of the current database (TzvSqlSELECT::TryLiveResult,
// zvsqlTableExpLive.cpp). The key range that narrows what such a cursor reads comes from the WHERE clause
// (BuildRange and BuildClosure, zvsqlTableExpLiveRange.cpp); WHERE itself stays installed as the cursor's filter.
//
// The mapping (filter text and column map) goes on the live proxy through the installer below: by default the
// proxy's own mapping cursor (zvSqlInstallLiveMapping, zvsqlLiveMapping.h). Without an installer, or when it fails,
// a live result that needs a mapping is refused as one whose filter cannot be installed: the query then runs
// materialised.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllStringList.h"
#include "zvllVariant.h"
#include "zvsqlCondExp.h"
#include "zvsqlTableProxy.h"

class TzvSqlCondExp;
class TzvSqlCondFactor;
class TzvSqlCondTerm;
class TzvSqlContext;
class TzvSqlNode;

// Installs the mapping of a live result on aProxy: aFilter is the WHERE condition printed back as SQL (empty for
// none); aColumnMap holds one entry per result column, a bare field name or a column name with its expression node
// attached (not owned). Raises when the mapping cannot be installed.
using TzvSqlLiveMappingInstaller = void (*)(TzvSqlContext* aContext, TzvSqlTableProxy* aProxy,
                                            const TzvString& aFilter, TzvStringList& aColumnMap);
// Sets the installer (nil: none); answers the previous one.
TzvSqlLiveMappingInstaller zvSqlSetLiveMappingInstaller(TzvSqlLiveMappingInstaller aInstaller) noexcept;
TzvSqlLiveMappingInstaller zvSqlLiveMappingInstaller() noexcept;

// The range of one AND-term on one index from segment aSegment on: the number of the last key segment the range
// constrains, -1 when there is none. aStart and aEnd grow to the segments set (unassigned elements stay empty);
// aPartialLength is the prefix length when a BEGINS WITH comparison ended the range, else 0. Every factor that set a
// bound is appended to aUsed. Verbose lines go to aLog when given.
int32_t BuildRange(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, int32_t aSegment, int32_t aKeyFieldCount,
                   const TzvSqlIndexSegmentInfoArray& aSegments, TzvSqlCondTerm* aTerm,
                   std::vector<TzvSqlCondFactor*>& aUsed, std::vector<TzvVariant>& aStart,
                   std::vector<TzvVariant>& aEnd, TzvSqlNode* aLog, int32_t& aPartialLength);
// Looks for a comparison of segment aSegment's field with exactly aWantedOp that may bound that segment; stores its
// argument's value in aValues[aSegment] and answers true when found.
bool BuildClosure(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, int32_t aSegment, TzvSqlNode* aLog,
                  std::vector<TzvVariant>& aValues, std::vector<TzvSqlCondFactor*>& aUsed, TzvSqlRelOp aWantedOp,
                  TzvSqlCondTerm* aTerm, const TzvSqlIndexSegmentInfoArray& aSegments);

// The low and high counts of SetRange for a range of depth aDepth: depth + 1 (depth with a partial length), each
// cut at the first unassigned element of its array.
void zvSqlLiveRangeCounts(int32_t aDepth, int32_t aPartialLength, const std::vector<TzvVariant>& aStart,
                          const std::vector<TzvVariant>& aEnd, int32_t& aLowCount, int32_t& aHighCount);

// The condition printed back as SQL when the text parses back into an equal condition; empty otherwise (a text that
// would change the condition is never handed on).
TzvString zvSqlReparsableConditionText(TzvSqlCondExp* aCondition);
