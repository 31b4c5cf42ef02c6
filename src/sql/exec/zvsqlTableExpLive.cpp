// The live-result decision of the SELECT node: the refusals in their fixed order (each writes its one log line and
// lets the query run materialised), the column test that builds the column map, the index that serves ORDER BY, and
// the live proxy itself: a duplicate of the base table's cursor on that index, narrowed to the key range WHERE gives,
// with WHERE and the column map installed as its mapping.
#include "zvsqlTableExpSelect.h"

#include <memory>

#include "zvllSysUtils.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsqlBlock.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFactors.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlInSub.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlSystemTables.h"
#include "zvsqlTableExpLive.h"
#include "zvsqlLiveMapping.h"
#include "zvsqlTableExpRunShared.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

namespace {

TzvSqlLiveMappingInstaller gLiveMappingInstaller = &zvSqlInstallLiveMapping;

constexpr char16_t zvLiveCannot[] = u", live request cannot be satisfied";

bool zvLiveSameName(const TzvString& aA, const TzvString& aB) {
  return zvFieldNameLowerCase(aA) == zvFieldNameLowerCase(aB);
}

TzvString zvLiveInt(int64_t aValue) {
  return zvIntToDecStr(static_cast<long long>(aValue));
}

// The first factor of the first term is a scalar subquery.
bool zvLiveStartsWithSubquery(TzvSqlSimpleExpression* aExpression) {
  if (aExpression == nullptr || aExpression->TermCount() == 0) return false;
  TzvSqlTerm* term = aExpression->Term(0);
  return term->FactorCount() > 0 && dynamic_cast<TzvSqlFacSub*>(term->Factor(0)) != nullptr;
}

// One function call: a built-in of its own syntax, or a name written with an argument list.
bool zvLiveIsFunction(TzvSqlSimpleExpression* aExpression) {
  TzvSqlFac* factor = aExpression->SingleFactor();
  if (dynamic_cast<TzvSqlFacFunc*>(factor) != nullptr) return true;
  auto* column = dynamic_cast<TzvSqlFacColumn*>(factor);
  TzvSqlFieldRef* ref = column != nullptr ? column->FieldRef() : nullptr;
  return ref != nullptr && ref->HasArgList();
}

// Some scalar subquery of the expression (not looking into subqueries) is correlated.
bool zvLiveHasCorrelatedSubquery(TzvSqlContext* aContext, TzvSqlSimpleExpression* aExpression) {
  bool found = false;
  aExpression->Traverse(
      [&](TzvSqlNode* aNode, void*) {
        if (auto* sub = dynamic_cast<TzvSqlFacSub*>(aNode); sub != nullptr && !found)
          found = sub->IsCorrelatedSubquery(aContext);
      },
      nullptr, false);
  return found;
}

} // namespace

TzvSqlLiveMappingInstaller zvSqlSetLiveMappingInstaller(TzvSqlLiveMappingInstaller aInstaller) noexcept {
  const TzvSqlLiveMappingInstaller previous = gLiveMappingInstaller;
  gLiveMappingInstaller = aInstaller;
  return previous;
}

TzvSqlLiveMappingInstaller zvSqlLiveMappingInstaller() noexcept {
  return gLiveMappingInstaller;
}

TzvString zvSqlReparsableConditionText(TzvSqlCondExp* aCondition) {
  if (aCondition == nullptr) return {};
  // A filter is compiled on its own, without the statement's parameter values: a parameter in it (printed as a
  // placeholder, or with its text masked) would not mean what it means here.
  bool parameter = false;
  aCondition->Traverse(
      [&](TzvSqlNode* aNode, void*) { parameter = parameter || dynamic_cast<TzvSqlFacParm*>(aNode) != nullptr; },
      nullptr, true);
  if (parameter) return {};
  const TzvString text = zvSqlTrimmedText(aCondition->ToString());
  try {
    // A scratch block and statement carry the parsed tree, as for a stand-alone WHERE condition.
    TzvSqlBlock block(nullptr);
    auto* statement = new TzvSqlStatementBlock(&block);
    block.AddStatement(statement);
    const TzvSqlCompiledCondition compiled = zvSqlCompileCondition(text, statement);
    if (compiled.Condition == nullptr || !aCondition->Equals(compiled.Condition.get())) return {};
  } catch (const Exception&) {
    return {};
  }
  return text;
}

bool TzvSqlSELECT::SelectListHasSubquery() {
  if (FSelectionList == nullptr) return false;
  for (int32_t i = 0; i < FSelectionList->Count(); ++i) {
    TzvSqlSimpleExpression* expression = FSelectionList->GetItem(i)->SimpleExpression();
    if (zvLiveStartsWithSubquery(expression) || zvLiveStartsWithSubquery(BareExpression(expression))) return true;
  }
  return false;
}

bool TzvSqlSELECT::WhereHasInSubquery() {
  if (FCondExpWhere == nullptr) return false;
  for (int32_t t = 0; t < FCondExpWhere->CondTermCount(); ++t)
    for (TzvSqlCondFactor* factor : FCondExpWhere->CondTerm(t)->CondFactorList()) {
      auto* in = dynamic_cast<TzvSqlCPIn*>(factor->CondPrimary());
      if (in != nullptr && dynamic_cast<TzvSqlInSub*>(in->InClause()) != nullptr) return true;
    }
  return false;
}

bool TzvSqlSELECT::TryLiveResult(TzvSqlContext* aContext, TzvSqlTableProxy*& aResult) {
  aResult = nullptr;
  const bool verbose = GetVerboseLogging();
  auto refuse = [this](const TzvString& aWhat) {
    LogNormal(aWhat + zvLiveCannot);
    return false;
  };
  LogNormal(u"Live result requested");

  // 1 .. 10: the shape of the query.
  if (WhereHasInSubquery() || SelectListHasSubquery()) return refuse(u"Query has sub query");
  if (!TargetTablestr().empty()) return refuse(u"Query has INTO clause");
  TzvInternalTableRef* source =
      TablesReferencedByOrder != nullptr && TablesReferencedByOrder->Count() > 0 ? TablesReferencedByOrder->GetItem(0)
                                                                                 : nullptr;
  TzvSqlTableProxy* table = source != nullptr ? source->Table() : nullptr;
  if (dynamic_cast<TzvSqlDicTable*>(table) != nullptr || (table != nullptr && table->IsMetaTable()))
    return refuse(u"Request is for a system table");
  // No source table at all is refused as not being one table.
  if (table == nullptr || TablesReferencedByOrder->Count() != 1) return refuse(u"Request is for multi-table query");
  if (table->IsTemp() || table->Name().empty() || source->UnNamed || source->TableExp != nullptr ||
      table->IsJoinResult || zvTableNameIsTempStatement(table->Name()))
    return refuse(u"Outermost table is an intermediate result");
  if ((FGroupColumnList != nullptr && FGroupColumnList->Count() > 0) || FCondExpHaving != nullptr)
    return refuse(u"Query is grouped");
  if (LimitInt() >= 0) return refuse(u"Request is limited");
  if (FDistinct) return refuse(u"Request is for distinct values");
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (table->Database() != database) return refuse(u"Table is not part of the current default database");
  if (table->IsWrapper()) return refuse(u"Table is a cursor wrapper");

  // 11: the column test; the map names a plain field by itself and a computed or renamed column with its expression.
  TzvStringList columnMap(false);
  columnMap.SetCaseSensitive(false);
  for (int32_t i = 0; i < FColumnList->Count(); ++i) {
    TzvColumn* column = FColumnList->GetColumn(i);
    if (column->FHidden) continue;
    auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(column->FInfo);
    if (expression == nullptr) {
      const auto* node = dynamic_cast<const TzvSqlNode*>(column->FInfo);
      return refuse(u"A Column requested (" + (node != nullptr ? zvSqlTrimmedText(node->ToString()) : TzvString()) +
                    u") is not all simple source columns");
    }
    TzvSqlSimpleExpression* bare = BareExpression(expression);
    const TzvString quoted = u"Column expression \"" + zvSqlTrimmedText(bare->ToString()) + u"\"";
    TzvSqlFieldProxy* field = nullptr;
    if (zvLiveIsFunction(bare)) return refuse(quoted + u" is a function expression");
    if (bare->IsField(aContext, field) && field != nullptr && zvLiveSameName(field->Name(), column->Name())) {
      columnMap.Add(field->Name());
      continue;
    }
    if (bare->IsBLOBExpression(aContext)) return refuse(quoted + u" is a BLOB expression");
    if (zvLiveHasCorrelatedSubquery(aContext, bare)) return refuse(quoted + u" contains a correlated subquery");
    columnMap.AddObject(column->Name().empty() ? bare->GetTitle(false) : column->Name(), bare);
  }

  // 12: an index whose leading segments give the ORDER BY exactly.
  TzvString wonIndex;
  bool won = false;
  if (FOrderList != nullptr && FOrderList->Count() > 0) {
    if (verbose) {
      LogVerbose(u"Query is ordered - look for matching index");
      LogVerbose(u"  Columns:");
    }
    FOrderByScope->Clear();
    for (int32_t i = 0; i < FColumnList->Count(); ++i) {
      const TzvString name = FColumnList->GetColumn(i)->Name();
      FOrderByScope->AddColumn(name);
      if (verbose) LogVerbose(u"  " + name);
    }
    const int32_t items = FOrderList->Count();
    for (int32_t ix = 0; ix < table->IndexCount() && !won; ++ix) {
      const TzvString name = table->IndexName(ix);
      if (verbose) LogVerbose(u"Considering index: " + name);
      TzvIndexDups dups{};
      bool filtered = false;
      int32_t keyFields = 0;
      TzvSqlIndexSegmentInfoArray segments;
      TzvString constraint;
      table->GetIndexProperties(name, dups, filtered, keyFields, segments, constraint);
      // An index with a key filter holds only some of the rows.
      if (filtered) continue;
      if (keyFields < items) {
        if (verbose) LogVerbose(u"  not all requested columns present in key");
        continue;
      }
      bool match = true;
      for (int32_t j = 0; j < items && match; ++j) {
        TzvSqlOrderItem* item = FOrderList->GetItem(j);
        const TzvSqlIndexSegmentInfo& segment = segments[static_cast<size_t>(j)];
        const TzvString position = u"  Column #" + zvLiveInt(j);
        match = false;
        if (item->Column() == nullptr) break;
        const TzvString itemName = item->Column()->FieldNameStr();
        const uint32_t locale = item->Locale();
        if (!zvLiveSameName(itemName, table->FieldNC(segment.FieldNo)->Name())) {
          if (verbose) LogVerbose(u"  Column \"" + itemName + u"\" not present in key");
        } else if (item->Descending() != !segment.Ascending) {
          if (verbose) LogVerbose(position + u" is sorted in the wrong direction");
        } else if (item->IgnoreCase() != segment.IgnoreCase) {
          if (verbose) LogVerbose(position + u" has different casing semantics");
        } else if (segment.siLocale != nullptr ? locale != 0 && locale != segment.siLocale->Locale() : locale != 0) {
          if (verbose) LogVerbose(position + u" has different locale semantics");
        } else if (item->NullBehaviour() != segment.NullBehaviour) {
          if (verbose) LogVerbose(position + u" has different null behaviour");
        } else {
          match = true;
        }
      }
      if (match) {
        won = true;
        wonIndex = name;
      }
    }
    if (!won) return refuse(u"Query is ordered in a way that does not match an existing index");
    LogNormal(u"Found matching index:" + wonIndex);
  }

  // The live proxy. It stays owned by this query until the caller hands it on.
  TzvSqlTableProxy* proxy = nullptr;
  auto drop = [&]() { DropOwnedTable(proxy, this); };
  auto fresh = [&](const TzvString& aIndex) {
    drop();
    proxy = table->Duplicate(this);
    if (!aIndex.empty()) proxy->SetIndex(aIndex);
  };
  // Installs the mapping: refusal 13 when it cannot be (no mapping available, or a filter text that would not parse
  // back into the same condition).
  auto install = [&](const TzvString& aFilter, bool aFiltered) {
    const TzvSqlLiveMappingInstaller installer = gLiveMappingInstaller;
    bool done = installer != nullptr && (!aFiltered || !aFilter.empty());
    if (done) {
      try {
        installer(aContext, proxy, aFilter, columnMap);
      } catch (const Exception&) {
        done = false;
      }
    }
    if (done) {
      aResult = proxy;
      return true;
    }
    drop();
    return refuse(u"Not able to build valid SQL filter");
  };

  bool staticTrue = false;
  if (FCondExpWhere != nullptr && IsConstantCondition(FCondExpWhere, aContext))
    staticTrue = FCondExpWhere->AsBoolean(aContext) == TzvSqlTriStateBool::tsbTrue;
  try {
    if (FCondExpWhere == nullptr || staticTrue) {
      fresh(won ? wonIndex : table->IndexCount() > 0 ? table->IndexName(0) : TzvString());
      if (FSelectStarFromSingleTable) {
        aResult = proxy;
        return true;
      }
      return install(TzvString(), false);
    }

    if (verbose) LogVerbose(u"Query has a WHERE clause");
    const bool oneTerm = FCondExpWhere->CondTermCount() == 1;
    TzvSqlCondTerm* term = oneTerm ? FCondExpWhere->CondTerm(0) : nullptr;
    // The range of one index; -1 without one. The proxy is made afresh on that index when aKeep says so.
    auto tryIndex = [&](const TzvString& aName, int32_t& aDepth, std::vector<TzvVariant>& aStart,
                        std::vector<TzvVariant>& aEnd, int32_t& aPartial) {
      if (verbose) LogVerbose(u"Trying to build range using index " + aName);
      TzvIndexDups dups{};
      bool filtered = false;
      int32_t keyFields = 0;
      TzvSqlIndexSegmentInfoArray segments;
      TzvString constraint;
      table->GetIndexProperties(aName, dups, filtered, keyFields, segments, constraint);
      std::vector<TzvSqlCondFactor*> used;
      aDepth = filtered ? -1
                        : BuildRange(aContext, table, 0, keyFields, segments, term, used, aStart, aEnd, this, aPartial);
    };
    auto setRange = [&](int32_t aDepth, const std::vector<TzvVariant>& aStart, const std::vector<TzvVariant>& aEnd,
                        int32_t aPartial) {
      int32_t low = 0, high = 0;
      zvSqlLiveRangeCounts(aDepth, aPartial, aStart, aEnd, low, high);
      proxy->SetRange(aStart, aEnd, low, high, true, true, aPartial);
    };

    if (won) {
      if (verbose) LogVerbose(u"Index previously selected. Looking for possible ranges on that index");
      if (oneTerm) {
        int32_t depth = -1, partial = 0;
        std::vector<TzvVariant> start, end;
        tryIndex(wonIndex, depth, start, end, partial);
        fresh(wonIndex);
        if (depth < 0) {
          if (verbose) LogVerbose(u"Did not find range");
        } else {
          if (verbose) LogVerbose(u"Found range. Depth:" + zvLiveInt(depth + 1));
          setRange(depth, start, end, partial);
        }
      } else {
        fresh(wonIndex);
      }
    } else {
      if (verbose) LogVerbose(u"No index previously selected. Looking for possible ranges on any index");
      int32_t best = -1;
      for (int32_t ix = 0; oneTerm && ix < table->IndexCount(); ++ix) {
        const TzvString name = table->IndexName(ix);
        int32_t depth = -1, partial = 0;
        std::vector<TzvVariant> start, end;
        tryIndex(name, depth, start, end, partial);
        if (depth < 0) continue;
        if (verbose) LogVerbose(u"Found range. Depth:" + zvLiveInt(depth + 1));
        if (depth < best) continue;
        if (verbose) LogVerbose(u"Best so far");
        best = depth;
        fresh(name);
        setRange(depth, start, end, partial);
      }
      if (best < 0) fresh(TzvString());
    }
    return install(zvSqlReparsableConditionText(FCondExpWhere), true);
  } catch (...) {
    drop();
    throw;
  }
}
