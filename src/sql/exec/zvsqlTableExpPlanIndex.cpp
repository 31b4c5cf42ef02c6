// The row builder's index decisions beside the join order: automatic join indices, the join and filter ranges of
// the hash join, the search for an index over join fields, the split of an AND-term into simple relations and
// filters, and whether an index delivers the requested output order.
#include "zvsqlTableExpRowBuilder.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllTickCount.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

using IxOp = TzvSqlRelOp;
using IxFT = TzvFieldType;

namespace {

TzvString zvPlanIxInt(int64_t aValue) {
  return zvIntToDecStr(static_cast<long long>(aValue));
}

// A snapshot of one index's properties, fetched again for each index a search looks at. Nothing
// here follows later changes to the table's indices.
struct TzvPlanIxIndex {
  TzvString Name;
  TzvIndexDups Dups{};
  bool Filtered = false;
  int32_t FieldCount = 0;
  int32_t Number = 0;
  TzvSqlIndexSegmentInfoArray Segments;
  // A filtered index need not hold every record, so a join or range read through it could miss
  // rows. The other two tests let callers read Segments.front() and take a missing prefix for
  // granted as a mismatch, not as an empty key.
  bool Usable() const { return !Filtered && FieldCount > 0 && !Segments.empty(); }
};

TzvPlanIxIndex zvPlanIxIndex(TzvSqlTableProxy* aTable, int32_t aIndex) {
  TzvPlanIxIndex index;
  index.Name = aTable->IndexName(aIndex);
  TzvString constraint;
  // Everything but the name comes back through the reference arguments. The constraint text is a
  // required output that no search here needs, so it is dropped.
  aTable->GetIndexProperties(index.Name, index.Dups, index.Filtered, index.FieldCount, index.Segments, constraint,
                             index.Number);
  return index;
}

// The segment's locale id when it has an explicit one, else 0.
uint32_t zvPlanIxLocale(const TzvSqlIndexSegmentInfo& aSegment) {
  // 0 stands both for a segment that is no text key and for a text key without a locale
  // descriptor. Callers that must tell these apart test IsTextKey themselves, as
  // FindJoinRangeIndex does.
  return aSegment.IsTextKey && aSegment.siLocale != nullptr ? aSegment.siLocale->Locale() : 0;
}

// Both join-index searches turn down a segment with any null behaviour other than these three.
bool zvPlanIxNullsServeJoin(TzvNullBehaviour aNulls) {
  return aNulls == TzvNullBehaviour::nbTop || aNulls == TzvNullBehaviour::nbBottom ||
         aNulls == TzvNullBehaviour::nbAsAscend;
}

// Equality and IN are left out on purpose: equalities extend the key prefix, while these four
// operators can only bound the one segment that follows it.
bool zvPlanIxRangeOp(IxOp aOp) {
  return aOp == IxOp::roLE || aOp == IxOp::roL || aOp == IxOp::roG || aOp == IxOp::roGE;
}

// Field types an automatic join index may hold.
bool zvPlanIxAutoIndexType(IxFT aType) {
  switch (aType) {
  case IxFT::zvtChar:
  case IxFT::zvtWideChar:
  case IxFT::zvtByte:
  case IxFT::zvtWord16:
  case IxFT::zvtWord32:
  case IxFT::zvtInt8:
  case IxFT::zvtInt16:
  case IxFT::zvtInt32:
  case IxFT::zvtInt64:
  case IxFT::zvtAutoInc:
  case IxFT::zvtDate:
  case IxFT::zvtTime:
  case IxFT::zvtDateTime:
  case IxFT::zvtShortString:
  case IxFT::zvtNullString:
  case IxFT::zvtWideString:
  case IxFT::zvtRecRev:
  case IxFT::zvtGuid:
  case IxFT::zvtRefNr:
    return true;
  default:
    return false;
  }
}

// Tables with at least this many records get automatic join indices that are filled only when the plan reads them
// (where two or more such indices are added).
constexpr uint32_t zvcJoinIndexDeferRows = 2048;

// The number of automatic join indices AddJoinIndexCombinations adds for a key of aColumns columns.
int32_t zvPlanIxCombinationCount(int32_t aColumns) {
  // Gives 0 for 0 columns, 1 for 1, 2 for 2, 6 for 3 (the ordered pairs), 4 for 4, 5 for 5 and 6
  // from there on. It must stay in step with AddJoinIndexCombinations, because the decision to
  // defer filling rests on this count before any index exists.
  if (aColumns <= 1) return aColumns;
  if (aColumns < 4) return aColumns * (aColumns - 1);
  return std::min(aColumns, 6);
}

// The candidate line of the join-index searches.
TzvString zvPlanIxCandidateLine(TzvSqlTableProxy* aTable, const TzvPlanIxIndex& aIndex, bool aShowDirection) {
  TzvString line = u"  possible candidate key:" + aIndex.Name + u" ( ";
  for (const TzvSqlIndexSegmentInfo& segment : aIndex.Segments) {
    line += aTable->FieldNC(segment.FieldNo)->Name() + u" [";
    if (aShowDirection && !segment.Ascending) line += u", descending ";
    line += zvSqlPlanNullsWord(segment.NullBehaviour);
    const uint32_t locale = zvPlanIxLocale(segment);
    line += locale != 0 ? u", locale:" + zvPlanIxInt(locale) : TzvString(u", no expl. locale");
    if (segment.IgnoreCase) line += u", ignore case";
    line += u"]";
  }
  return line + u")";
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Automatic join indices

bool TzvSqlRowBuilder::AddAutoJoinIndices() {
  // With a single source there is no join to speed up, and without a join condition there are no
  // related columns to take keys from.
  if (FSources->Count() <= 1 || FJoinCondition == nullptr) return false;
  const bool verbose = VerboseLogging();
  if (verbose) {
    LogVerbose(u"");
    LogVerbose(u"Looking for possible index additions");
  }
  // The tables to index and their keys, gathered first: whether an index is filled at once depends on them all.
  struct TWanted {
    TzvSqlTableProxy* Table;
    uint32_t Records;
    std::unique_ptr<TzvFastStringListIC> Key;
  };
  // Works in two passes: the first collects a key per table, the second adds the indices. Adding
  // them while collecting would fix the fill mode of early tables before the later ones were
  // counted.
  std::vector<TWanted> wanted;
  for (int32_t s = 0; s < FSources->Count(); ++s) {
    TzvSqlRowRange* source = FSources->GetItem(s);
    // A source whose FKeyRelationRef is already set is passed over, so only sources still without
    // one are considered for new indices.
    if (source->FKeyRelationRef != nullptr) continue;
    TzvSqlTableProxy* table = source->FTable;
    PlanIndent();
    // The guard takes the indent back on each continue below and also when the term analysis
    // raises, so the log's nesting stays balanced.
    struct TOut {
      TzvSqlRowBuilder* B;
      ~TOut() { B->PlanOutdent(); }
    } out{this};
    if (verbose) LogVerbose(u"Table:" + TableNameStr(table));
    // A system table is never given an index of ours: its rows are the engine's, not the user's.
    if (table->IsMetaTable()) {
      if (verbose) LogVerbose(u"System table");
      continue;
    }
    const uint32_t records = table->GetRecordCount();
    // With no record or just one, an index cannot save any reading.
    if (records <= 1) {
      if (verbose) LogVerbose(u"Table too small");
      continue;
    }
    auto keyList = std::make_unique<TzvFastStringListIC>();
    TzvFastStringListIC& key = *keyList;
    for (int32_t t = 0; t < FJoinCondition->CondTermCount(); ++t) {
      TzvSqlCondTerm* term = FJoinCondition->CondTerm(t);
      const bool termVerbose = term->VerboseLogging();
      if (termVerbose) term->LogVerbose(u"Term " + zvPlanIxInt(t) + u" : " + term->ToString());
      term->Indent();
      struct TTermOut {
        TzvSqlCondTerm* T;
        ~TTermOut() { T->Outdent(); }
      } termOut{term};
      // The factors of all terms feed one key list per table, so columns related in different
      // AND-terms can end up paired in the same index.
      for (int32_t f = 0; f < term->CondFactorCount(); ++f) {
        TzvSqlCondFactor* factor = term->CondFactor(f);
        if (termVerbose) term->LogVerbose(u"Factor:" + zvPlanIxInt(f) + u" : " + factor->ToString());
        TzvSqlFieldProxy* field = nullptr;
        IxOp op = IxOp::roNone;
        TzvSqlNode* arg = nullptr;
        bool sameCase = false, isNullTest = false;
        // Here the analysis may raise, and nothing in this method catches it: the exception goes
        // to the caller before any index has been added, since adding starts only after all tables
        // are gathered.
        if (!factor->IsRelationTo(FContext, table, field, op, arg, sameCase, isNullTest, true) || field == nullptr ||
            !zvPlanIxAutoIndexType(field->GetType()))
          continue;
        if (termVerbose) {
          term->LogVerbose(u"Relation:");
          term->LogVerbose(u"Column name, operator, arg expression, same case");
          term->LogVerbose(field->Name() + u", " + zvSqlPlanRelOpWord(op) + u", " +
                           (arg != nullptr ? arg->ToString() : TzvString()) + u", " + zvPlanIxInt(sameCase ? 1 : 0));
        }
        // A column enters the key once, and its first usable relation decides its place. A null
        // test names no value to look up, so it contributes no column.
        if (isNullTest || key.IndexOf(field->Name()) >= 0) continue;
        // Equality columns go to the front and IN columns to the back. For A IN (...), B = x, C =
        // y the list grows A, then B A, then C B A. Other operators add nothing. The order matters
        // when the list is cut to six columns.
        if (op == IxOp::roEQ)
          key.Insert(0, field->Name());
        else if (op == IxOp::roInList)
          key.Add(field->Name());
      }
    }
    if (key.Count() > 0 && table->Cursor() != nullptr) wanted.push_back({table, records, std::move(keyList)});
  }
  // The outermost level of a plan is never probed, nor more than one of a table's indices over the same columns, so
  // of two or more indices at least one is never read. Over large tables those are defined empty and only the ones
  // the plan reads are filled (FillPlannedJoinIndices); defining an index apart from its build costs about as much
  // as building it over a few hundred rows, so small tables keep the build at once.
  int32_t large = 0;
  // Two tables of 5000 records with one key column each give large = 2, so both indices are
  // deferred. If one of them had only 100 records, large would be 1 and both would be filled at
  // once.
  for (const TWanted& item : wanted)
    if (item.Records >= zvcJoinIndexDeferRows) large += zvPlanIxCombinationCount(item.Key->Count());
  for (const TWanted& item : wanted)
    AddJoinIndexCombinations(item.Table, *item.Key, large >= 2 && item.Records >= zvcJoinIndexDeferRows);
  if (verbose) LogVerbose(u"");
  // True means that at least one table had a usable key. It does not promise a new index, as
  // AddJoinIndex also returns normally when the table rejects the suggestion as redundant.
  return !wanted.empty();
}

// Turns one table's key columns into several small indices, because the join order, and so the
// column that will be probed first, is not settled by the key list alone.
void TzvSqlRowBuilder::AddJoinIndexCombinations(TzvSqlTableProxy* aTable, const TzvFastStringListIC& aKey,
                                                bool aDeferFill) {
  const int32_t n = aKey.Count();
  // A single related column gets an index of its own: the pairs below need two, and without one an equality join
  // of two unindexed tables would read the inner table once per outer record. (zvPlanIxCombinationCount counts what
  // this adds.)
  if (n == 1) {
    AddJoinIndex(aTable, {aKey.Strings(0)}, aDeferFill);
    return;
  }
  // Both orders of each pair are added, as only the leading column can be looked up by itself.
  // Columns A and B give (A, B) and (B, A); three columns give six pairs.
  if (n < 4) {
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j)
        if (i != j) AddJoinIndex(aTable, {aKey.Strings(i), aKey.Strings(j)}, aDeferFill);
    return;
  }
  // From four columns on, ordered pairs would be 12 or more, so single-column indices are used
  // instead. Columns past the sixth get none; as IN columns are added at the back of the list,
  // they are the first to be left out.
  for (int32_t i = 0; i < std::min(n, 6); ++i) AddJoinIndex(aTable, {aKey.Strings(i)}, aDeferFill);
}

// Returns the lowest free number counted from 1, so a gap left by a dropped index is used again.
// The name is not reserved: it is free only until another index takes it, and AddJoinIndex
// therefore asks for a new one on each attempt.
TzvString TzvSqlRowBuilder::CreateJoinIndexName(TzvSqlTableProxy* aTable) {
  for (int64_t n = 1;; ++n)
    if (TzvString name = u"$AUTO_JOIN_INDEX#" + zvPlanIxInt(n); !aTable->IndexExists(name)) return name;
}

// Takes the columns by value because a failed attempt may shorten the list. Temporary tables get a
// plain index and ignore aDeferFill; other tables get an external index, which they may decline
// without this counting as an error.
void TzvSqlRowBuilder::AddJoinIndex(TzvSqlTableProxy* aTable, std::vector<TzvString> aColumns, bool aDeferFill) {
  if (VerboseLogging()) {
    LogVerbose(u"Suggested key:");
    PlanIndent();
    for (size_t i = 0; i < aColumns.size(); ++i) LogVerbose(zvPlanIxInt(static_cast<int64_t>(i)) + u":" + aColumns[i]);
    PlanOutdent();
  }
  const bool logging = Logging();
  if (logging) {
    TzvString columns;
    for (size_t i = 0; i < aColumns.size(); ++i) columns += (i > 0 ? u", " : u"") + aColumns[i];
    LogNormal(u" Adding index to table " + TableNameStr(aTable) + u" (" + columns + u")" +
              (aDeferFill && !aTable->IsTemp() ? u", filled when the plan reads it" : u""));
  }
  const uint64_t start = zvGetTickCount64();
  // Each pass makes one attempt. The loop ends with a break after an accepted or rejected index,
  // or with the exception passed on. It cannot run forever, as each retry removes a column and a
  // retry needs at least two.
  for (;;) {
    const TzvString name = CreateJoinIndexName(aTable);
    try {
      if (aTable->IsTemp()) {
        aTable->AddIndex(name, u"", aColumns, TzvIndexDups::idAll, false, false);
      } else if (!aTable->AddExternalIndex(name, aColumns, aDeferFill)) {
        if (VerboseLogging()) LogVerbose(u" rejected as redundant or sub-optimal");
      }
      break;
    } catch (const std::exception& e) {
      // A read-only dictionary cannot take a key this wide: try a shorter one.
      const auto* base = dynamic_cast<const EzvBaseException*>(&e);
      // For columns (A, B) the second attempt is (A) alone. If that fails with the same code, no
      // shorter key is left and the error is raised to the caller. Errors of other kinds are
      // passed on at the first attempt.
      if (base != nullptr && base->ErrorCode() == zvrcDictionaryReadOnly && aColumns.size() >= 2) {
        aColumns.pop_back();
        continue;
      }
      if (logging) LogNormal(u"add index failed");
      throw;
    }
  }
  if (logging) LogNormal(u" elapsed:" + zvPlanIxInt(static_cast<int64_t>(zvGetTickCount64() - start)));
}

// ---------------------------------------------------------------------------------------------------------------
// Join and filter ranges

void TzvSqlRowBuilder::ApplyJoinRange(TzvSqlTableProxy* aTable, const TzvString& aIndexName,
                                      const TzvVariant& aLowValue, const TzvVariant& aHighValue) {
  // Tries the range first and judges it by its effect on the estimate: the count is taken before
  // the index changes and again with the range in place. Both bounds are inclusive and cover one
  // key column.
  const uint64_t before = PlanEstimatedKeys(aTable);
  aTable->SetIndex(aIndexName);
  aTable->SetRange({aLowValue}, {aHighValue}, 1, 1, true, true, 0);
  const uint64_t after = PlanEstimatedKeys(aTable);
  // The range stays only if it at least halves the estimate: from 1000 keys, 500 is kept and 501
  // is undone. An estimate of 0 before and after also keeps it.
  if (2 * after <= before) return;
  if (VerboseLogging()) {
    LogVerbose(u"Not applying join range (suboptimal)");
    LogVerboseInt(u"- Estimated range count without range:", static_cast<int64_t>(before));
    LogVerboseInt(u"- Estimated range count with range:", static_cast<int64_t>(after));
  }
  // Undoing clears the range and the index choice made above. The index that was current on entry
  // is not remembered, so it is not put back.
  aTable->ClearRange();
  aTable->SetIndex(u"");
}

// Chooses the index whose leading segments the filters cover furthest, as a run of equalities
// followed by at most one range segment, then evaluates the filter arguments and sets the range.
// Returns false with index and range untouched when no filter fits a leading segment. The filter
// list can come back shorter.
bool TzvSqlRowBuilder::ApplyJoinFilterRange(TzvSqlTableProxy* aTable, TzvSqlFactorList& aFilters) {
  const bool verbose = VerboseLogging();
  if (verbose) {
    LogVerbose(u"");
    LogVerbose(u"Applying join filter range for " + TableNameStr(aTable));
  }
  struct TRel {
    TzvSqlFieldProxy* Field = nullptr;
    IxOp Op = IxOp::roNone;
    TzvSqlNode* Arg = nullptr;
  };
  // The relation filter k states on the table; aRaise lets the analysis raise. A relation whose predicate refuses its
  // operands' types narrows no range (zvKeyPredicateTakesTypes).
  const auto relationOf = [&](size_t aK, bool aRaise) {
    TRel r;
    bool sameCase = false, isNullTest = false;
    auto* factor = dynamic_cast<TzvSqlCondFactor*>(aFilters[aK]);
    // IsRelationTo may have filled some outputs before it reports failure, so the result is reset.
    // An empty relation has no field and the operator roNone, and thus matches none of the tests
    // below.
    if (factor == nullptr ||
        !factor->IsRelationTo(FContext, aTable, r.Field, r.Op, r.Arg, sameCase, isNullTest, aRaise) ||
        (r.Arg != nullptr && !zvKeyPredicateTakesTypes(FContext, r.Arg)))
      r = TRel();
    return r;
  };
  const auto onField = [](const TRel& aRel, int32_t aFieldNo) {
    return aRel.Field != nullptr && aRel.Field->Index() == aFieldNo;
  };
  TzvPlanIxIndex best;
  int32_t bestDepth = 0;
  bool bestRangeCounted = false;
  for (int32_t ix = 0; ix < aTable->IndexCount(); ++ix) {
    TzvPlanIxIndex index = zvPlanIxIndex(aTable, ix);
    if (!index.Usable()) continue;
    if (verbose) {
      TzvString segments = u" ( ";
      for (const TzvSqlIndexSegmentInfo& s : index.Segments)
        segments += aTable->FieldNC(s.FieldNo)->Name() + u" [" + zvSqlPlanNullsWord(s.NullBehaviour) + u"]";
      LogVerbose(u"  possible candidate key:" + index.Name);
      LogVerbose(segments + u")");
    }
    int32_t depth = 0;
    // Depth counts the leading segments that have an equality filter. With index (A, B, C) and
    // filters A = 1 and C = 3 it stops at 1: without a value for B, the matching C entries do not
    // lie together in the key.
    for (; depth < static_cast<int32_t>(index.Segments.size()); ++depth) {
      const int32_t fieldNo = index.Segments[static_cast<size_t>(depth)].FieldNo;
      bool found = false;
      // Runs from the back so that erasing entry k moves only entries already visited.
      for (size_t k = aFilters.size(); k-- > 0 && !found;) {
        TRel r;
        try {
          r = relationOf(k, true);
        } catch (const std::exception&) {
          // A filter whose analysis raises is released and removed from the caller's list, not
          // just skipped for this index. The list must therefore own its entries, as clones do; a
          // term's own factor must not be passed in.
          aFilters[k]->Free();
          aFilters.erase(aFilters.begin() + static_cast<std::ptrdiff_t>(k));
          continue;
        }
        if (r.Op == IxOp::roEQ && onField(r, fieldNo)) {
          found = true;
          if (verbose)
            LogVerbose(u"  Found equal expression for field " + r.Field->Name() + u" : " +
                       (r.Arg != nullptr ? r.Arg->ToString() : TzvString()));
        }
      }
      if (!found) break;
    }
    bool rangeCounted = false;
    // Only the segment right after the equalities can take a range, and only an ascending one: on
    // a descending segment the low and high ends would change places. The equality segments need
    // no such test, since their start and end values are the same.
    if (depth < static_cast<int32_t>(index.Segments.size()) && index.Segments[static_cast<size_t>(depth)].Ascending) {
      const int32_t fieldNo = index.Segments[static_cast<size_t>(depth)].FieldNo;
      for (size_t k = 0; k < aFilters.size() && !rangeCounted; ++k) {
        TRel r;
        try {
          r = relationOf(k, false);
        } catch (const std::exception&) {
          continue;
        }
        if (zvPlanIxRangeOp(r.Op) && onField(r, fieldNo)) {
          rangeCounted = true;
          if (verbose)
            LogVerbose(u"  Found non-equal expression for field " + r.Field->Name() + u" : " +
                       (r.Arg != nullptr ? r.Arg->ToString() : TzvString()));
        }
      }
      if (rangeCounted) ++depth;
    }
    // The strict comparison keeps the first index among equally deep ones. An equality and a range
    // segment count the same here, so A = 1 with B > 5 on (A, B) reaches depth 2, just as two
    // equalities do.
    if (depth > bestDepth) {
      bestDepth = depth;
      best = std::move(index);
      bestRangeCounted = rangeCounted;
    }
  }
  if (bestDepth == 0) {
    if (verbose) LogVerbose(u"No suitable index found");
    return false;
  }
  if (verbose) {
    LogVerbose(u"Best key:" + best.Name);
    LogVerbose(u" depth:" + zvPlanIxInt(bestDepth));
  }
  aTable->SetIndex(best.Name);
  const size_t m = static_cast<size_t>(bestDepth);
  std::vector<TzvVariant> startValues(m), endValues(m);
  // The relations are analysed afresh because the search may have erased filters. One that raises
  // now becomes an empty relation and takes no further part.
  std::vector<TRel> relations;
  for (size_t k = 0; k < aFilters.size(); ++k) {
    try {
      relations.push_back(relationOf(k, false));
    } catch (const std::exception&) {
      relations.push_back(TRel());
    }
  }
  // Evaluates the argument through FContext at once, so the range holds the values of this call
  // and does not follow later changes. The argument must be a simple expression; anything else, a
  // null argument included, raises an assertion.
  const auto valueOf = [&](const TRel& aRel) {
    auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(aRel.Arg);
    if (expression == nullptr)
      throw EAssertionFailed(u"Filter argument is not a value expression (zvsqlTableExpPlanIndex)");
    TzvVariant value;
    expression->GetValue(FContext, value);
    return value;
  };
  // When a range segment was counted it is the last one, m - 1, and is filled separately below.
  const size_t equalities = bestRangeCounted ? m - 1 : m;
  for (size_t i = 0; i < equalities; ++i) {
    const auto it = std::find_if(relations.begin(), relations.end(), [&](const TRel& r) {
      return r.Op == IxOp::roEQ && onField(r, best.Segments[i].FieldNo);
    });
    if (it == relations.end()) continue;
    startValues[i] = valueOf(*it);
    endValues[i] = startValues[i];
  }
  // Without a range segment both ends are fully given by the equalities, so both flags start as
  // true. With one, each end counts as open until a bound for it is found.
  bool includeLow = true, includeHigh = true, lowSet = !bestRangeCounted, highSet = !bestRangeCounted;
  if (bestRangeCounted) {
    const int32_t fieldNo = best.Segments[m - 1].FieldNo;
    const auto bound = [&](const TRel& aRel) {
      const bool lower = aRel.Op == IxOp::roG || aRel.Op == IxOp::roGE;
      const TzvVariant value = valueOf(aRel);
      if (lower) {
        startValues[m - 1] = value;
        includeLow = aRel.Op == IxOp::roGE;
        lowSet = true;
      } else {
        endValues[m - 1] = value;
        includeHigh = aRel.Op == IxOp::roLE;
        highSet = true;
      }
      return lower;
    };
    // Takes the first bound in list order and then the first one on the opposite side. A second
    // bound on the same side, such as B > 8 after B > 5, does not change the range. Non-simple
    // arguments are passed over here, as valueOf would raise on them.
    const auto first = std::find_if(relations.begin(), relations.end(), [&](const TRel& r) {
      return zvPlanIxRangeOp(r.Op) && onField(r, fieldNo) && dynamic_cast<TzvSqlSimpleExpression*>(r.Arg) != nullptr;
    });
    if (first != relations.end()) {
      const bool lower = bound(*first);
      const auto opposite = std::find_if(relations.begin(), relations.end(), [&](const TRel& r) {
        const bool rLower = r.Op == IxOp::roG || r.Op == IxOp::roGE;
        return zvPlanIxRangeOp(r.Op) && rLower != lower && onField(r, fieldNo) &&
               dynamic_cast<TzvSqlSimpleExpression*>(r.Arg) != nullptr;
      });
      if (opposite != relations.end()) bound(*opposite);
    }
  }
  // An open end uses one key column less. For A = 1 and B > 5 on (A, B): start values are 1 and 5,
  // includeLow is false, lowCount is 2, and highCount is 1, so the range ends with the last entry
  // of A = 1. Adding B <= 9 makes highCount 2 with includeHigh true.
  const int32_t lowCount = lowSet ? bestDepth : bestDepth - 1;
  const int32_t highCount = highSet ? bestDepth : bestDepth - 1;
  if (verbose) {
    LogVerbose(u"Applying filter index range using index" + best.Name);
    LogVerbose(u" range - low depth:" + zvPlanIxInt(lowCount) + u" high depth:" + zvPlanIxInt(highCount) +
               u" ilo:" + zvSqlPlanFlagWord(includeLow) + u" ihi:" + zvSqlPlanFlagWord(includeHigh));
  }
  aTable->SetRange(startValues, endValues, lowCount, highCount, includeLow, includeHigh, 0);
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Join indices

bool TzvSqlRowBuilder::FindJoinIndex(TzvSqlTableProxy* aTable, const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                                     bool& aIsUnique, bool aCheckOrder, bool aMakeCurrent) {
  // The join fields must match the leading segments position by position, so their order counts:
  // fields (A, B) fit an index on (A, B, C) but not one on (B, A). aIsUnique is written only when
  // an index matches; on a false result the caller's value stays.
  const bool verbose = VerboseLogging();
  if (verbose) LogVerbose(u"Looking for existing join index");
  bool result = false;
  for (int32_t ix = 0; ix < aTable->IndexCount(); ++ix) {
    const TzvPlanIxIndex index = zvPlanIxIndex(aTable, ix);
    if (!index.Usable()) continue;
    if (verbose) LogVerbose(zvPlanIxCandidateLine(aTable, index, false));
    if (index.Segments.size() < aJoinFields.size() || aJoinFields.empty()) continue;
    bool match = true;
    for (size_t k = 0; k < aJoinFields.size() && match; ++k) {
      const TzvSqlIndexSegmentInfo& segment = index.Segments[k];
      TzvSqlFieldProxy* field = aJoinFields[k];
      match = segment.FieldNo == field->Index() && zvPlanIxNullsServeJoin(segment.NullBehaviour) &&
              (field->GetType() != IxFT::zvtGuid || segment.IsTextKey);
      // Asked for when the caller depends on the key sequence and not just on finding equal keys:
      // each matched segment must then ascend and have either no explicit locale or the field's
      // own.
      if (match && aCheckOrder) {
        const uint32_t locale = zvPlanIxLocale(segment);
        match = segment.Ascending && (locale == 0 || locale == field->GetLocale());
      }
    }
    if (!match) continue;
    if (verbose) LogVerbose(u"Found suitable join index: " + index.Name);
    // The search goes on after a match that is not unique, so a later match replaces this one. The
    // index left current is the first unique match or, failing that, the last match.
    if (aMakeCurrent) aTable->SetIndex(index.Name);
    result = true;
    // The index may not have more columns than the join. A unique index on (A, B) still allows
    // many records for one A, so for a join on A alone it is not unique.
    aIsUnique = index.Dups != TzvIndexDups::idAll && index.FieldCount == static_cast<int32_t>(aJoinFields.size());
    if (aIsUnique) {
      if (verbose) LogVerbose(u"Join index is unique");
      return true;
    }
  }
  if (!result && verbose) LogVerbose(u"No suitable index found");
  return result;
}

// Looks only at the first segment of each index and accepts any one of the join fields there;
// aFieldPosition tells which. As in FindJoinIndex a later match replaces an earlier one until a
// unique index ends the search, and the outputs stay unwritten when nothing matches.
bool TzvSqlRowBuilder::FindJoinRangeIndex(const std::vector<TzvSqlFieldProxy*>& aLocaleFields, TzvString& aIndexName,
                                          int32_t& aFieldPosition, const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                                          TzvSqlTableProxy* aTable) {
  if (aJoinFields.empty()) return false;
  const bool verbose = VerboseLogging();
  if (verbose) LogVerbose(u"Looking for join range index on " + TableNameStr(aTable));
  bool result = false;
  for (int32_t ix = 0; ix < aTable->IndexCount(); ++ix) {
    const TzvPlanIxIndex index = zvPlanIxIndex(aTable, ix);
    if (!index.Usable()) continue;
    if (verbose) LogVerbose(zvPlanIxCandidateLine(aTable, index, true));
    const TzvSqlIndexSegmentInfo& segment = index.Segments.front();
    for (size_t j = 0; j < aJoinFields.size(); ++j) {
      TzvSqlFieldProxy* field = aJoinFields[j];
      // Only text keys carry a locale of their own.
      const uint32_t wanted = j < aLocaleFields.size() && aLocaleFields[j] != nullptr ? aLocaleFields[j]->GetLocale() : 0;
      // Stricter than the equality search, since a range depends on the sort sequence: the segment
      // must ascend, respect case and, for a text key, have exactly the wanted locale. With no
      // locale field for this position the wanted value is 0, which only a text key without
      // explicit locale meets.
      if (segment.FieldNo != field->Index() || !zvPlanIxNullsServeJoin(segment.NullBehaviour) || segment.IgnoreCase ||
          !segment.Ascending || (field->GetType() == IxFT::zvtGuid && !segment.IsTextKey) ||
          (segment.IsTextKey && zvPlanIxLocale(segment) != wanted))
        continue;
      if (verbose) {
        LogVerbose(u"Found suitable join range index: " + index.Name);
        LogVerbose(u"Join field:" + field->Name());
      }
      aIndexName = index.Name;
      aFieldPosition = static_cast<int32_t>(j);
      result = true;
      if (index.Dups != TzvIndexDups::idAll && index.FieldCount == 1) {
        if (verbose) LogVerbose(u"Join index is unique");
        return true;
      }
    }
  }
  if (!result && verbose) LogVerbose(u"No suitable join range index found");
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Simple relations

bool TzvSqlRowBuilder::IsSimpleRelationBetween(TzvSqlContext* aContext, TzvSqlCondTerm* aTerm,
                                               TzvSqlTableProxy* aTable1, TzvSqlTableProxy* aTable2,
                                               TzvSqlOuterJoinMode aOuterJoinMode, bool aUpperLowerAccepted,
                                               int32_t& aFactorIndex, TzvSqlFactorList& aRelations,
                                               TzvSqlFactorList& aFilters1, TzvSqlFactorList& aFilters2) {
  using Mode = TzvSqlOuterJoinMode;
  // Sorts each factor of the AND-term into relation, filter on table 1 or filter on table 2, and
  // gives up at the first that is none of these. The lists are appended to and not cleared, so
  // after false they may hold part of the term. aFactorIndex then names the factor that stopped
  // the split.
  try {
    for (aFactorIndex = 0; aFactorIndex < aTerm->CondFactorCount(); ++aFactorIndex) {
      TzvSqlCondFactor* factor = aTerm->CondFactor(aFactorIndex);
      TzvSqlFieldProxy* col1 = nullptr;
      TzvSqlFieldProxy* col2 = nullptr;
      if (factor->IsSimpleRelationBetween(aContext, aTable1, aTable2, col1, col2, aUpperLowerAccepted)) {
        aRelations.push_back(factor);
      } else if (aOuterJoinMode != Mode::jmLeft && aOuterJoinMode != Mode::jmFull &&
                 factor->IsConstantFilterOn(aContext, aTable1)) {
        // Filters are handed out as clones while relations remain the term's own factors, so the
        // two kinds of list differ in ownership. The mode tests close the side whose unmatched
        // rows an outer join has to return: filtering that table beforehand would lose them. A
        // full join allows neither filter.
        aFilters1.push_back(factor->Clone(factor->Parent()));
      } else if (aOuterJoinMode != Mode::jmRight && aOuterJoinMode != Mode::jmFull &&
                 factor->IsConstantFilterOn(aContext, aTable2)) {
        aFilters2.push_back(factor->Clone(factor->Parent()));
      } else {
        return false;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  // A term made of filters alone ties the tables together nowhere, so it does not count as a
  // relation.
  return !aRelations.empty();
}

// ---------------------------------------------------------------------------------------------------------------
// Output order

namespace {

// The requested order's key, nil when it is not composite.
TzvCompKeyDescriptor* zvPlanIxOrderKey(TzvIndexDescriptor* aDescriptor) {
  return aDescriptor != nullptr ? dynamic_cast<TzvCompKeyDescriptor*>(aDescriptor->KeyDescriptor()) : nullptr;
}

// The result column number of index segment aSegment's column: the owner SELECT's output name looked up in aScope
// (-1 when there is none).
int32_t zvPlanIxResultColumn(TzvSqlNode* aOwnerSelect, TzvSqlOrderByScope* aScope, TzvSqlTableProxy* aTable,
                             const TzvSqlIndexSegmentInfo& aSegment) {
  // Names are compared through the select list because the requested order is numbered by output
  // column, not by table field. Without a SELECT as owner the field's own name is looked up.
  if (aScope == nullptr) return -1;
  const TzvString field = aTable->FieldNC(aSegment.FieldNo)->Name();
  auto* select = dynamic_cast<TzvSqlSELECT*>(aOwnerSelect);
  return aScope->FindColumn(select != nullptr ? select->OutputColumnName(aTable, field) : field, false);
}

// Whether segment aSegment serves requested key field aKeyField apart from direction: same null behaviour, a
// case-insensitive segment only for a case-insensitive text key field, compatible locales for a text key field.
// aWhy tells the mismatch.
bool zvPlanIxSegmentServes(const TzvSqlIndexSegmentInfo& aSegment, TzvKeyFieldDescriptor* aKeyField,
                           const char16_t*& aWhy) {
  if (aSegment.NullBehaviour != aKeyField->NullBehaviour()) {
    aWhy = u"Null-behavior mismatch";
    return false;
  }
  auto* text = dynamic_cast<TzvTextKeyFieldDescriptor*>(aKeyField);
  // A segment that ignores case leaves 'a' and 'A' in no set order, which would break a
  // case-sensitive request. The opposite case, a case-sensitive segment for a request that ignores
  // case, is not turned down here.
  if (aSegment.IgnoreCase && (text == nullptr || !text->IgnoreCase())) {
    aWhy = u"Casing mismatch";
    return false;
  }
  if (text != nullptr && !LocalesCompatible(aSegment.siLocale, text->UsedLocaleDescriptor())) {
    aWhy = u"Locale mismatch";
    return false;
  }
  return true;
}

// The direction relation of one more position: the state so far, then whether it still holds.
TzvSqlSortedState zvPlanIxDirection(TzvSqlSortedState aState, bool aFirst, bool aSegmentAscending,
                                    bool aKeyAscending) {
  const TzvSqlSortedState here =
      aSegmentAscending == aKeyAscending ? TzvSqlSortedState::ssOrdered : TzvSqlSortedState::ssReversed;
  // The first position sets the direction and the rest must repeat it. Index (A ascending, B
  // descending) serves A descending, B ascending as reversed at both positions. For A ascending, B
  // ascending the second position differs and the result is unordered.
  if (aFirst) return here;
  return here == aState ? aState : TzvSqlSortedState::ssUnordered;
}

} // namespace

// Compares the requested key with the leading segments of each index and makes the best one
// current. It handles only one source without a contains search. The result tells the caller
// whether rows arrive in order, in reverse, or still need sorting.
TzvSqlSortedState TzvSqlRowBuilder::SelectOutputOrderIndex(TzvSqlOrderByScope* aScope) {
  using SS = TzvSqlSortedState;
  TzvCompKeyDescriptor* key = zvPlanIxOrderKey(fOrderByDescriptor);
  if (ContainsSearch != nullptr || FSources->Count() != 1 || fOrderByDescriptor == nullptr || aScope == nullptr)
    return SS::ssUnordered;
  const int32_t wanted = key != nullptr ? key->KeyFieldCount() : 0;
  if (Logging()) LogNormal(u"Looking for index that matches requested output order");
  TzvSqlTableProxy* table = FSources->GetItem(0)->FTable;
  const bool verbose = VerboseLogging();
  SS bestState = SS::ssUnordered;
  TzvString bestName, candidate;
  int32_t bestNumber = -1;
  PlanIndent();
  struct TOut {
    TzvSqlRowBuilder* B;
    ~TOut() { B->PlanOutdent(); }
  } out{this};
  for (int32_t ix = 0; ix < table->IndexCount(); ++ix) {
    const TzvPlanIxIndex index = zvPlanIxIndex(table, ix);
    if (verbose) {
      LogVerbose(u"Index " + zvPlanIxInt(ix) + u" name:" + index.Name + u" Dups?:" +
                 zvPlanIxInt(static_cast<int>(index.Dups)) + u" Segments:" + zvPlanIxInt(index.FieldCount));
      TzvString line = u"(";
      for (size_t j = 0; j < index.Segments.size(); ++j) {
        const TzvSqlIndexSegmentInfo& seg = index.Segments[j];
        line += u"seg#:" + zvPlanIxInt(static_cast<int64_t>(j)) + u" column#:" + zvPlanIxInt(seg.FieldNo) + u": " +
                table->FieldNC(seg.FieldNo)->Name() + u"  " + zvSqlPlanNullsWord(seg.NullBehaviour);
        if (seg.IgnoreCase) line += u" I/C ";
        if (zvPlanIxLocale(seg) != 0) line += u" locale:" + zvPlanIxInt(zvPlanIxLocale(seg));
      }
      LogVerbose(line + u")");
    }
    // A requested order without a composite key gives wanted = 0, so each index is skipped here,
    // no candidate is noted and the current index stays as it was.
    if (!index.Usable() || index.FieldCount < wanted || wanted == 0) continue;
    if (candidate.empty() && wanted >= 2) candidate = index.Name;
    SS state = SS::ssUnordered;
    const char16_t* why = nullptr;
    for (int32_t k = 0; k < wanted; ++k) {
      TzvKeyFieldDescriptor* keyField = key->ckdGetKeyField(k);
      const TzvSqlIndexSegmentInfo& seg = index.Segments[static_cast<size_t>(k)];
      if (zvPlanIxResultColumn(FOwnerSelect, aScope, table, seg) != keyField->FieldNumber()) {
        why = u"Column name mismatch";
      } else if (zvPlanIxSegmentServes(seg, keyField, why)) {
        state = zvPlanIxDirection(state, k == 0, seg.Ascending, keyField->Ascend());
        // Going on to the next key field happens only here. A wrong column, an unsuitable segment
        // or a change of direction falls through to the reset below, so a partly matching index
        // never keeps the state of its first segments.
        if (state != SS::ssUnordered) continue;
      }
      state = SS::ssUnordered;
      break;
    }
    if (why != nullptr && verbose) LogVerbose(why);
    // Relies on the order of the enumerators: ssOrdered has to rank above ssReversed, and both
    // above ssUnordered, for an exact match to replace a reversed one. Among equals the first
    // index is kept.
    if (state > bestState) {
      bestState = state;
      bestName = index.Name;
      bestNumber = ix;
    }
  }
  if (bestState == SS::ssOrdered) {
    if (Logging()) LogNormal(u"Match! :" + zvPlanIxInt(bestNumber) + u": " + bestName);
    table->SetIndex(bestName);
  } else if (bestState == SS::ssReversed) {
    if (Logging()) LogNormal(u"Reverse match! :" + bestName);
    table->SetIndex(bestName);
  } else if (!candidate.empty()) {
    // The rows are sorted afterwards: any index will do.
    if (Logging()) LogNormal(u"No match. Best candidate:" + candidate);
    table->SetIndex(candidate);
  }
  return bestState;
}

// Tells whether the index already chosen by the single source's key relation yields the requested
// order. It changes no index itself. More than one AND-term is refused, since each term would
// deliver its own run of rows.
TzvSqlSortedState TzvSqlRowBuilder::KeyRelationOutputOrder(int32_t* aIndex) {
  using SS = TzvSqlSortedState;
  if (aIndex != nullptr) *aIndex = -1;
  if (FSources->Count() != 1 || fOrderByDescriptor == nullptr || FJoinCondition == nullptr ||
      FJoinCondition->CondTermCount() != 1)
    return SS::ssUnordered;
  TzvSqlCondTerm* term = FJoinCondition->CondTerm(0);
  auto* ordered = static_cast<TzvSqlRowRangeList*>(term->OrderedSources);
  if (ordered == nullptr || ordered->Count() != 1 || ordered->GetItem(0)->FKeyRelation == nullptr)
    return SS::ssUnordered;
  TzvSqlKeyRelation* relation = ordered->GetItem(0)->FKeyRelation;
  TzvSqlTableProxy* table = ordered->GetItem(0)->FTable;
  TzvIndexDups dups{};
  bool filtered = false;
  int32_t fieldCount = 0, number = -1;
  TzvSqlIndexSegmentInfoArray segments;
  TzvString constraint;
  table->GetIndexProperties(relation->FIndexName, dups, filtered, fieldCount, segments, constraint, number);
  // Reported before the order is judged, so the caller learns the relation's index even when the
  // answer is unordered. On the earlier returns it stays -1.
  if (aIndex != nullptr) *aIndex = number;
  TzvCompKeyDescriptor* key = zvPlanIxOrderKey(fOrderByDescriptor);
  // Without a composite key no index qualifies.
  const int32_t wanted = key != nullptr ? key->KeyFieldCount() : INT32_MAX;
  if (filtered || fieldCount < wanted || key == nullptr) return SS::ssUnordered;
  // An IN list is scanned value by value in list order, not in key order: the owner must sort.
  for (const TzvSqlKeyRelationSegmentData& segment : relation->SegmentData)
    if (segment.RelationOperator == TzvSqlRelOp::roInList) return SS::ssUnordered;
  struct TKeyItem {
    int32_t Column;
    TzvKeyFieldDescriptor* Field;
  };
  std::vector<TKeyItem> keyItems;
  for (int32_t k = 0; k < wanted; ++k)
    keyItems.push_back({key->ckdGetKeyField(k)->FieldNumber(), key->ckdGetKeyField(k)});
  struct TSegItem {
    int32_t Column;
    const TzvSqlIndexSegmentInfo* Info;
  };
  std::vector<TSegItem> segItems;
  for (size_t p = 0; p < segments.size(); ++p) {
    const int32_t column = zvPlanIxResultColumn(FOwnerSelect, OrderByScope, table, segments[p]);
    // A column fixed by an equality of the relation orders nothing and needs no ordering.
    if (static_cast<int32_t>(p) < relation->RelationFieldCount() &&
        relation->SegmentData[p].RelationOperator == TzvSqlRelOp::roEQ) {
      // With index (A, B) and the relation A = 5, all rows share one A. ORDER BY A, B then shrinks
      // to B and is compared with segment B alone, which matches. ORDER BY B works for the same
      // reason.
      std::erase_if(keyItems, [&](const TKeyItem& aItem) { return aItem.Column == column; });
      continue;
    }
    // Keeps a pointer into segments, so that array must not be changed while segItems is in use.
    segItems.push_back({column, &segments[p]});
  }
  if (segItems.size() < keyItems.size()) return SS::ssUnordered;
  // If equalities fixed all requested columns, the loop below does not run and this start value is
  // the answer: rows that agree in every ordered column need no sorting.
  SS state = SS::ssOrdered;
  const char16_t* why = nullptr;
  for (size_t k = 0; k < keyItems.size(); ++k) {
    const TzvSqlIndexSegmentInfo& seg = *segItems[k].Info;
    TzvKeyFieldDescriptor* keyField = keyItems[k].Field;
    if (segItems[k].Column != keyItems[k].Column || !zvPlanIxSegmentServes(seg, keyField, why)) return SS::ssUnordered;
    // A segment under its own locale needs a text key field of that very locale.
    auto* text = dynamic_cast<TzvTextKeyFieldDescriptor*>(keyField);
    const uint32_t locale = zvPlanIxLocale(seg);
    if (locale != 0 && (text == nullptr || text->UsedLocaleDescriptor() == nullptr ||
                        text->UsedLocaleDescriptor()->Locale() != locale))
      return SS::ssUnordered;
    state = zvPlanIxDirection(state, k == 0, seg.Ascending, keyField->Ascend());
    if (state == SS::ssUnordered) return state;
  }
  if (term->VerboseLogging()) {
    if (state == SS::ssReversed) term->LogVerbose(u"Output will already be sorted correctly, but reversed");
    if (state == SS::ssOrdered) term->LogVerbose(u"Output will already be sorted correctly");
  }
  return state;
}

// Sets fCheckedIndex and SortedState together. Both are reset first, so each early return reports
// that no index was checked and the rows are unordered.
void TzvSqlRowBuilder::CheckCurrentIndexOrder() {
  fCheckedIndex = -1;
  SortedState = TzvSqlSortedState::ssUnordered;
  // Without an order to match there is nothing to check: told before the cast (every correlated run asks).
  if (fOrderByDescriptor == nullptr || FSources->Count() < 1) return;
  auto* select = dynamic_cast<TzvSqlSELECT*>(FOwnerSelect);
  if (select == nullptr) return;
  TzvInternalTableRefList* referenced = select->TablesReferencedByOrder;
  // An order that draws on several tables cannot be delivered by one table's index.
  if (referenced != nullptr && referenced->Count() > 1) return;
  // Every ORDER BY column qualified by a table name must name the one table.
  if (TzvSqlOrderList* order = select->OrderList(); order != nullptr) {
    const TzvString tableName =
        referenced != nullptr && referenced->Count() == 1 ? referenced->GetItem(0)->Name : FSources->GetItem(0)->FTable->Name();
    for (int32_t i = 0; i < order->Count(); ++i) {
      auto* item = dynamic_cast<TzvSqlOrderItem*>(order->GetItem(i));
      if (item == nullptr || item->Column() == nullptr) continue;
      const TzvString qualifier = item->Column()->TableNameStr();
      if (!qualifier.empty() && !zvSameTextAscii(qualifier, tableName)) return;
    }
  }
  TzvSqlTableProxy* table = FSources->GetItem(0)->FTable;
  fCheckedIndex = table->IsMetaTable() ? -1 : table->GetCurrentIndexIndex();
  if (fCheckedIndex < 0) return;
  int32_t relationIndex = -1;
  SortedState = KeyRelationOutputOrder(&relationIndex);
  // The order was judged for the key relation's index, so it says something about the rows only if
  // that is also the table's current index. The early returns of KeyRelationOutputOrder leave -1,
  // which differs from any valid fCheckedIndex and ends here too.
  if (relationIndex != fCheckedIndex) {
    fCheckedIndex = -1;
    SortedState = TzvSqlSortedState::ssUnordered;
  }
  if (SortedState != TzvSqlSortedState::ssUnordered && select->SpecialInSubquery())
    SortedState = TzvSqlSortedState::ssUnordered;
  if (SortedState != TzvSqlSortedState::ssUnordered) table->SetIndex(table->IndexName(fCheckedIndex));
}
