// The key range of a live result: one AND-term of WHERE walked against the key segments of one index. Equalities
// (and a BEGINS WITH prefix) on the leading segments extend the range segment by segment; one inequality on the next
// segment ends it, closed on the other side when the term has the matching opposite comparison. The range only has
// to hold every row WHERE lets through: WHERE stays installed as the cursor's filter and enforces the rest.
#include "zvsqlTableExpLive.h"

#include "zvllSysUtils.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlBase.h"
#include "zvsqlCondTree.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlSimpleExpr.h"

using LiveOp = TzvSqlRelOp;

namespace {

struct TzvLiveLog {
  TzvSqlNode* Node;
  bool On() const { return Node != nullptr && Node->GetVerboseLogging(); }
  void operator()(const TzvString& aText) const {
    if (On()) Node->LogVerbose(aText);
  }
};

// One factor recognised as a comparison of a field of the table with an argument.
struct TzvLiveRelation {
  TzvSqlFieldProxy* Field = nullptr;
  LiveOp Op = LiveOp::roNone;
  TzvSqlNode* Arg = nullptr;
  bool SameCase = false;
};

bool zvLiveRelation(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlCondFactor* aFactor,
                    TzvLiveRelation& aRelation) {
  // The static check may replace a predicate, and with it the argument a relation points at.
  aFactor->ForceCheckIfStatic(aContext);
  bool isNullTest = false;
  // A predicate that leaves the flag alone (LIKE without IGNORE CASE) compares case-exactly.
  aRelation.SameCase = true;
  return aFactor->IsRelationTo(aContext, aTable, aRelation.Field, aRelation.Op, aRelation.Arg, aRelation.SameCase,
                               isNullTest, true) &&
         aRelation.Field != nullptr;
}

TzvString zvLiveSegmentFieldName(TzvSqlTableProxy* aTable, const TzvSqlIndexSegmentInfo& aSegment) {
  return aTable->FieldNC(aSegment.FieldNo)->Name();
}

bool zvLiveRangeSameName(const TzvString& aA, const TzvString& aB) {
  return zvFieldNameLowerCase(aA) == zvFieldNameLowerCase(aB);
}

// A text segment ordered by an explicit locale while the comparison is case-exact: its order need not be the
// comparison's.
bool zvLiveLocaleBlocks(const TzvSqlIndexSegmentInfo& aSegment) {
  return aSegment.siLocale != nullptr && aSegment.siLocale->Locale() != 0 && aSegment.IsTextKey &&
         !aSegment.IgnoreCase;
}

// Whether the relation may bound the segment: in the equality phase or (aInequality) as a range end.
bool zvLiveUsable(TzvSqlTableProxy* aTable, const TzvSqlIndexSegmentInfo& aSegment, const TzvLiveRelation& aRelation,
                  bool aInequality) {
  if (dynamic_cast<TzvSqlSimpleExpression*>(aRelation.Arg) == nullptr) return false;
  if (!zvLiveRangeSameName(aRelation.Field->Name(), zvLiveSegmentFieldName(aTable, aSegment))) return false;
  if (!aRelation.SameCase && (aInequality || !aSegment.IgnoreCase)) return false;
  if (aInequality && !aSegment.Ascending) return false;
  // A case-insensitive key orders 'Q' after 'm' while the case-exact comparison puts it before: such a segment
  // takes only equalities (whose range holds every casing of the value).
  if (aInequality && aSegment.IgnoreCase) return false;
  return !zvLiveLocaleBlocks(aSegment);
}

void zvLiveLogMismatch(const TzvLiveLog& aLog, TzvSqlTableProxy* aTable, const TzvSqlIndexSegmentInfo& aSegment,
                       const TzvLiveRelation& aRelation) {
  if (!aLog.On()) return;
  aLog(u"  key does not match conditions:");
  if (!aRelation.SameCase && !aSegment.IgnoreCase) aLog(u"    case mismatch");
  if (dynamic_cast<TzvSqlSimpleExpression*>(aRelation.Arg) == nullptr) aLog(u"    argument is not a simple expression");
  const TzvString segmentName = zvLiveSegmentFieldName(aTable, aSegment);
  if (!zvLiveRangeSameName(aRelation.Field->Name(), segmentName))
    aLog(u"    not the right column name (\"" + aRelation.Field->Name() + u"\" vs \"" + segmentName + u"\")");
}

void zvLiveLogFound(const TzvLiveLog& aLog, TzvSqlCondFactor* aFactor) {
  if (aLog.On()) aLog(u"  Found relation:\"" + zvSqlTrimmedText(aFactor->ToString()) + u"\"");
}

TzvVariant zvLiveArgValue(TzvSqlContext* aContext, TzvSqlNode* aArg) {
  TzvVariant value;
  static_cast<TzvSqlSimpleExpression*>(aArg)->GetValue(aContext, value);
  return value;
}

void zvLiveGrow(std::vector<TzvVariant>& aStart, std::vector<TzvVariant>& aEnd, int32_t aSegment) {
  const size_t size = static_cast<size_t>(aSegment) + 1;
  if (aStart.size() < size) aStart.resize(size);
  if (aEnd.size() < size) aEnd.resize(size);
}

} // namespace

int32_t BuildRange(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, int32_t aSegment, int32_t aKeyFieldCount,
                   const TzvSqlIndexSegmentInfoArray& aSegments, TzvSqlCondTerm* aTerm,
                   std::vector<TzvSqlCondFactor*>& aUsed, std::vector<TzvVariant>& aStart,
                   std::vector<TzvVariant>& aEnd, TzvSqlNode* aLog, int32_t& aPartialLength) {
  const TzvLiveLog log{aLog};
  aPartialLength = 0;
  if (aSegment >= aKeyFieldCount || static_cast<size_t>(aSegment) >= aSegments.size()) {
    log(u"Not enough columns in index key");
    return aSegment - 1;
  }
  const TzvSqlIndexSegmentInfo& segment = aSegments[static_cast<size_t>(aSegment)];

  // Equality phase.
  for (TzvSqlCondFactor* factor : aTerm->CondFactorList()) {
    log(u"Considering equality expressions (if any)");
    TzvLiveRelation relation;
    if (!zvLiveRelation(aContext, aTable, factor, relation)) continue;
    zvLiveLogFound(log, factor);
    if (!zvLiveUsable(aTable, segment, relation, false)) {
      zvLiveLogMismatch(log, aTable, segment, relation);
      continue;
    }
    if (relation.Op != LiveOp::roEQ && relation.Op != LiveOp::roBeginsWith) continue;
    aUsed.push_back(factor);
    zvLiveGrow(aStart, aEnd, aSegment);
    TzvVariant& start = aStart[static_cast<size_t>(aSegment)];
    start = zvLiveArgValue(aContext, relation.Arg);
    if (start.IsNull()) {
      log(u"  NULL value argument");
      return -1;
    }
    aEnd[static_cast<size_t>(aSegment)] = start;
    if (relation.Op == LiveOp::roBeginsWith) {
      aPartialLength = static_cast<int32_t>(start.ToString().size());
      log(u"  partial key equal range found");
      return aSegment;
    }
    const int32_t depth =
        BuildRange(aContext, aTable, aSegment + 1, aKeyFieldCount, aSegments, aTerm, aUsed, aStart, aEnd, aLog,
                   aPartialLength);
    log(u"  equal range found");
    return depth;
  }

  // Inequality phase: the first usable comparison decides.
  for (TzvSqlCondFactor* factor : aTerm->CondFactorList()) {
    log(u"Considering non-equality expressions (if any)");
    TzvLiveRelation relation;
    if (!zvLiveRelation(aContext, aTable, factor, relation)) continue;
    zvLiveLogFound(log, factor);
    if (!zvLiveUsable(aTable, segment, relation, true)) {
      zvLiveLogMismatch(log, aTable, segment, relation);
      continue;
    }
    bool upper = false;
    LiveOp closure = LiveOp::roNone;
    const char16_t* line = nullptr;
    switch (relation.Op) {
    case LiveOp::roLE:
      upper = true, closure = LiveOp::roGE, line = u"  <= sub-range found";
      break;
    case LiveOp::roL:
      upper = true, closure = LiveOp::roG, line = u"  < sub-range found";
      break;
    case LiveOp::roG:
      closure = LiveOp::roL, line = u"  > sub-range found";
      break;
    case LiveOp::roGE:
      closure = LiveOp::roLE, line = u"  >= sub-range found";
      break;
    case LiveOp::roEQ:
      continue;
    default:
      log(u"  unsupported operator");
      continue;
    }
    aUsed.push_back(factor);
    zvLiveGrow(aStart, aEnd, aSegment);
    (upper ? aEnd : aStart)[static_cast<size_t>(aSegment)] = zvLiveArgValue(aContext, relation.Arg);
    log(line);
    BuildClosure(aContext, aTable, aSegment, aLog, upper ? aStart : aEnd, aUsed, closure, aTerm, aSegments);
    return aSegment;
  }
  return aSegment - 1;
}

bool BuildClosure(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, int32_t aSegment, TzvSqlNode* aLog,
                  std::vector<TzvVariant>& aValues, std::vector<TzvSqlCondFactor*>& aUsed, TzvSqlRelOp aWantedOp,
                  TzvSqlCondTerm* aTerm, const TzvSqlIndexSegmentInfoArray& aSegments) {
  const TzvLiveLog log{aLog};
  log(u"  Looking for closure expression");
  const TzvSqlIndexSegmentInfo& segment = aSegments[static_cast<size_t>(aSegment)];
  for (TzvSqlCondFactor* factor : aTerm->CondFactorList()) {
    TzvLiveRelation relation;
    if (!zvLiveRelation(aContext, aTable, factor, relation)) continue;
    zvLiveLogFound(log, factor);
    if (dynamic_cast<TzvSqlSimpleExpression*>(relation.Arg) == nullptr ||
        !zvLiveRangeSameName(relation.Field->Name(), zvLiveSegmentFieldName(aTable, segment))) {
      log(u"  key does not match conditions");
      continue;
    }
    // The closing comparison must bound the segment as the opening one does: UPPER(b) < 'Q' does not close a
    // case-sensitive range on b (it would drop 'p').
    if (relation.Op != aWantedOp || !zvLiveUsable(aTable, segment, relation, true)) {
      log(u"  not the right operator");
      continue;
    }
    if (aValues.size() <= static_cast<size_t>(aSegment)) aValues.resize(static_cast<size_t>(aSegment) + 1);
    aValues[static_cast<size_t>(aSegment)] = zvLiveArgValue(aContext, relation.Arg);
    aUsed.push_back(factor);
    log(u"  Range closed!");
    return true;
  }
  log(u"  none found");
  return false;
}

void zvSqlLiveRangeCounts(int32_t aDepth, int32_t aPartialLength, const std::vector<TzvVariant>& aStart,
                          const std::vector<TzvVariant>& aEnd, int32_t& aLowCount, int32_t& aHighCount) {
  const int32_t count = aPartialLength != 0 ? aDepth : aDepth + 1;
  auto cut = [count](const std::vector<TzvVariant>& aValues) {
    int32_t n = 0;
    while (n < count && static_cast<size_t>(n) < aValues.size() && !aValues[static_cast<size_t>(n)].IsEmpty()) ++n;
    return n;
  };
  aLowCount = cut(aStart);
  aHighCount = cut(aEnd);
}
