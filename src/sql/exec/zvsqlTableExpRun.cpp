// The SELECT node's execution: the resolvers of names against intermediate tables, the small result services, and
// the run routine with its materialised flow (Execute, EnsureResult, RunQuery, ExecuteMaterialized).
#include "zvsqlTableExpSelect.h"

#include <string_view>
#include <typeinfo>

#include "zvllConst.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlAggregate.h"
#include "zvsqlBlock.h"
#include "zvsqlCPComp.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExtract.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlIn.h"
#include "zvsqlInSub.h"
#include "zvsqlKeyRelation.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpRunShared.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpSubquery.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"

namespace {

using FTy = TzvFieldType;

// ASCII letters folded to upper case; every other character unchanged (the SQL layer's name rule).
TzvString UpperAscii(std::u16string_view aText) {
  TzvString result(aText);
  for (char16_t& ch : result)
    if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - (u'a' - u'A'));
  return result;
}

// The part after the first period, or the whole name.
TzvString Unqualified(const TzvString& aName) {
  const size_t dot = aName.find(u'.');
  return dot == TzvString::npos ? aName : aName.substr(dot + 1);
}

// Whether aColumnName ends in "." + aName (ASCII case folded): the name part after a period equals the whole
// unqualified name, so ORDER BY a never picks a column named T.AB.
bool QualifiedEndsWith(const TzvString& aColumnName, const TzvString& aName) {
  if (aColumnName.size() <= aName.size()) return false;
  const size_t start = aColumnName.size() - aName.size();
  return aColumnName[start - 1] == u'.' && zvSameTextAscii(std::u16string_view(aColumnName).substr(start), aName);
}

} // namespace

// The expression a select item stands for: the parser wraps every item in a parenthesised condition of one bare
// value, "(a)"; until simplification flattens it, the wrapping is looked through here, so that a plain column is
// copied as a field and a bare NULL or SYSTEM_ROW# is recognised.
TzvSqlSimpleExpression* BareExpression(TzvSqlSimpleExpression* aExpression) {
  while (aExpression != nullptr && aExpression->TermCount() == 1 && aExpression->Term(0)->FactorCount() == 1) {
    auto* factor = dynamic_cast<TzvSqlFacCond*>(aExpression->Term(0)->Factor(0));
    if (factor == nullptr || factor->FUnaryMinus || factor->CondExp() == nullptr) break;
    TzvSqlCondExp* condition = factor->CondExp();
    if (condition->CondTermCount() != 1 || condition->CondTerm(0)->CondFactorCount() != 1) break;
    TzvSqlCondFactor* conditionFactor = condition->CondTerm(0)->CondFactor(0);
    auto* simple = dynamic_cast<TzvSqlCPSimple*>(conditionFactor->CondPrimary());
    if (conditionFactor->UnaryNot() || simple == nullptr || simple->RelOp() != TzvSqlRelOp::roNone ||
        simple->AllOrAnyClause() != nullptr || simple->SimpleExp1() == nullptr)
      break;
    aExpression = simple->SimpleExp1();
  }
  return aExpression;
}

// A condition whose every predicate compares values that never change within the statement (literals and their
// arithmetic, no column, parameter or subquery). Comparisons are never static by the expression layer's own rule
// (they are not cached as constants), so WHERE 1 = 0 is recognised here.
bool IsConstantCondition(TzvSqlCondExp* aCondition, TzvSqlContext* aContext) {
  constexpr auto cYes = TzvSqlHasStaticValue::hsvYes;
  if (aCondition->HasStaticValue(aContext) == cYes) return true;
  for (int32_t t = 0; t < aCondition->CondTermCount(); ++t)
    for (int32_t f = 0; f < aCondition->CondTerm(t)->CondFactorCount(); ++f) {
      TzvSqlCP* primary = aCondition->CondTerm(t)->CondFactor(f)->CondPrimary();
      if (primary == nullptr) return false;
      if (primary->HasStaticValue(aContext) == cYes) continue;
      // Every execution asks: the exact class, which comparisons have, is compared before the general cast.
      auto* simple = typeid(*primary) == typeid(TzvSqlCPSimple) ? static_cast<TzvSqlCPSimple*>(primary)
                                                                 : dynamic_cast<TzvSqlCPSimple*>(primary);
      if (simple == nullptr || simple->AllOrAnyClause() != nullptr || simple->SimpleExp1() == nullptr ||
          simple->SimpleExp1()->HasStaticValue(aContext) != cYes ||
          (simple->SimpleExp2() != nullptr && simple->SimpleExp2()->HasStaticValue(aContext) != cYes))
        return false;
    }
  return aCondition->CondTermCount() > 0;
}

namespace {

// The value expression of a result column; anything else is an internal fault.
TzvSqlSimpleExpression* ColumnExpression(const TzvColumn* aColumn) {
  auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(aColumn->FInfo);
  if (expression == nullptr) throw EAssertionFailed(u"Result column without a value expression");
  return expression;
}

// The column reference when the first factor of the column's first term is a column factor, else nil.
TzvSqlFieldRef* ColumnFactorRef(const TzvColumn* aColumn) {
  TzvSqlSimpleExpression* expression = BareExpression(ColumnExpression(aColumn));
  if (expression->TermCount() == 0 || expression->Term(0)->FactorCount() == 0) return nullptr;
  auto* factor = dynamic_cast<TzvSqlFacColumn*>(expression->Term(0)->Factor(0));
  return factor != nullptr ? factor->FieldRef() : nullptr;
}

// The printed column reference of a column factor, trimmed; empty for any other column.
TzvString ColumnFactorText(const TzvColumn* aColumn) {
  TzvSqlFieldRef* ref = ColumnFactorRef(aColumn);
  return ref != nullptr ? zvSqlTrimmedText(ref->ToString()) : TzvString();
}

// A SYSTEM_ROW# function factor.
bool IsSystemRowFactor(const TzvSqlFac* aFactor) {
  const auto* function = dynamic_cast<const TzvSqlFacFunc*>(aFactor);
  return function != nullptr && dynamic_cast<const TzvSqlsfSystemRow*>(function->ScalarFunc()) != nullptr;
}

// One term of one factor.
const TzvSqlFac* SingleTermFactor(const TzvSqlSimpleExpression* aExpression) {
  if (aExpression == nullptr || aExpression->TermCount() != 1 || aExpression->Term(0)->FactorCount() != 1)
    return nullptr;
  return aExpression->Term(0)->Factor(0);
}

} // namespace

// Frees a result table aOwner owns (owner cleared first) and forgets it.
void DropOwnedTable(TzvSqlTableProxy*& aTable, const TzvObject* aOwner) noexcept {
  TzvSqlTableProxy* table = aTable;
  aTable = nullptr;
  if (table == nullptr || table->Owner() != aOwner) return;
  table->SetOwner(nullptr);
  table->Free();
}

// ---------------------------------------------------------------------------------------------------------------
// Resolvers of names against intermediate tables

int32_t TzvSqlSELECT::GroupColumnFieldNo(TzvSqlContext*, TzvDataDictionary* aDict, const TzvString& aName) {
  if (FColumnList == nullptr) return -1;
  const auto firstColumn = [&](auto&& aTest) {
    for (int32_t i = 0; i < FColumnList->Count(); ++i)
      if (aTest(FColumnList->GetColumn(i))) return i;
    return -1;
  };
  int32_t found = FColumnList->IndexOf(StripQuotes(aName));
  if (found < 0) {
    const size_t dot = aName.find(u'.');
    if (dot != TzvString::npos) {
      found = firstColumn([&](const TzvColumn* aColumn) { return zvSameTextAscii(ColumnFactorText(aColumn), aName); });
      if (found < 0) {
        const TzvString tablePart = UpperAscii(std::u16string_view(aName).substr(0, dot));
        const TzvString columnPart = UpperAscii(std::u16string_view(aName).substr(dot + 1));
        const int32_t alias = TableAliases != nullptr ? TableAliases->IndexOf(tablePart) : -1;
        if (alias >= 0) {
          const auto position = static_cast<int32_t>(reinterpret_cast<intptr_t>(TableAliases->Objects(alias)));
          const TzvString built = TablesReferencedByOrder->GetItem(position)->Name + u"." + columnPart;
          found =
              firstColumn([&](const TzvColumn* aColumn) { return zvSameTextAscii(ColumnFactorText(aColumn), built); });
        }
      }
    } else {
      found = firstColumn([&](const TzvColumn* aColumn) { return QualifiedEndsWith(aColumn->Name(), aName); });
      if (found < 0)
        found = firstColumn([&](const TzvColumn* aColumn) {
          const TzvString text = ColumnFactorText(aColumn);
          const size_t period = text.find(u'.');
          return period != TzvString::npos && zvSameTextAscii(zvSqlTrimmedText(text.substr(period + 1)), aName);
        });
    }
    if (found < 0) return -1;
  }
  return aDict->FieldsDescriptor()->GetFieldFromName(FColumnList->GetColumn(found)->Name());
}

int32_t TzvSqlSELECT::OrderColumnFieldNo(TzvSqlContext* aContext, TzvDataDictionary* aDict, const TzvString& aName) {
  TzvFieldsDescriptor* fields = aDict->FieldsDescriptor();
  const TzvString stripped = StripQuotes(aName);
  const TzvString bare = Unqualified(stripped);
  const int32_t columns = FColumnList != nullptr ? FColumnList->Count() : 0;
  int32_t found = FColumnList != nullptr ? FColumnList->IndexOf(stripped) : -1;
  const size_t dot = aName.find(u'.');
  if (found < 0 && dot != TzvString::npos) {
    // A qualified name: the grouping lookups first (they answer a field number, -1 when none).
    const int32_t field = GroupColumnFieldNo(aContext, aDict, aName);
    if (field >= 0) return field;
    const TzvString tablePart = aName.substr(0, dot);
    const TzvString columnPart = aName.substr(dot + 1);
    std::vector<TzvSqlFieldProxy*> tableFields;
    bool known = false;
    if (FTableRefList != nullptr && FTableRefList->FieldListFromTable(aContext, tablePart, tableFields) != nullptr)
      for (TzvSqlFieldProxy* f : tableFields)
        if (zvSameTextAscii(f->Name(), columnPart)) known = true;
    if (!known) RaiseUnknownColumn(aName);
    for (int32_t i = 0; i < columns && found < 0; ++i)
      if (QualifiedEndsWith(FColumnList->GetColumn(i)->Name(), columnPart) ||
          zvSameTextAscii(FColumnList->GetColumn(i)->Name(), columnPart))
        found = i;
    if (found < 0) {
      const int32_t direct = fields->GetFieldFromName(UpperAscii(columnPart));
      if (direct < 0) RaiseUnknownColumn(aName);
      return direct;
    }
  } else if (found < 0) {
    for (int32_t i = 0; i < columns && found < 0; ++i)
      if (QualifiedEndsWith(FColumnList->GetColumn(i)->Name(), stripped)) found = i;
    if (found < 0) RaiseUnknownColumn(bare);
  }
  // The field of the result column; else the field named as the bare name; else the one field whose unqualified
  // name is the bare name.
  const int32_t byColumn = fields->GetFieldFromName(FColumnList->GetColumn(found)->Name());
  if (byColumn >= 0) return byColumn;
  const int32_t byBare = fields->GetFieldFromName(bare);
  if (byBare >= 0) return byBare;
  int32_t match = -1;
  for (int32_t i = 0; i < fields->FieldCount(); ++i) {
    if (!zvSameTextAscii(Unqualified(fields->FieldDescriptor(i)->Name()), bare)) continue;
    if (match >= 0) throw EzvInternalSQLException(u"Ambiguous unqualified column reference: \"" + bare + u"\"");
    match = i;
  }
  if (match < 0) RaiseUnknownColumn(bare);
  return match;
}

TzvIndexDescriptor* TzvSqlSELECT::BuildGroupByIndex(TzvSqlContext* aContext, TzvDataDictionary* aDict,
                                                    bool aCaseSensitive) {
  FOrderByScope->Clear();
  TzvIndexDescriptor* index = TzvIndexDescriptor::CreateStandalone(0, u"GroupByIndex", 0);
  try {
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    TzvFieldsDescriptor* fields = aDict->FieldsDescriptor();
    const int32_t count = FGroupColumnList != nullptr ? FGroupColumnList->Count() : 0;
    for (int32_t i = 0; i < count; ++i) {
      const TzvString name = FGroupColumnList->Item(i)->QualifiedName(aContext);
      FOrderByScope->AddColumn(name);
      int32_t field = GroupColumnFieldNo(aContext, aDict, name);
      if (field < 0) field = i;
      if (field >= fields->FieldCount()) throw EzvInternalSQLException(u"Unknown column: " + name);
      switch (fields->FieldDescriptor(field)->FieldType()) {
      case FTy::zvtChar:
      case FTy::zvtWideChar:
      case FTy::zvtShortString:
      case FTy::zvtNullString:
      case FTy::zvtWideString:
        static_cast<TzvTextKeyFieldDescriptor*>(key->Add(field, &TzvTextKeyFieldDescriptor::zvClassInfo))
            ->SetIgnoreCase(!aCaseSensitive);
        break;
      default:
        key->Add(field);
      }
    }
    index->SetDups(TzvIndexDups::idAll);
  } catch (...) {
    delete index;
    throw;
  }
  return index;
}

TzvSqlTableProxy* TzvSqlSELECT::SortByOrderList(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSort) {
  if (!aSort || FOrderList == nullptr) return aTable;
  const TzvResult result = aTable->Sort(
      aContext,
      [this](TzvSqlContext* aCtx, TzvDataDictionary* aDict, const TzvSqlColumnResolver& aResolve, bool aCase,
             bool aIgnore, bool aStandalone) {
        return BuildOrderByIndex(aCtx, aDict, aResolve, aCase, aIgnore, aStandalone);
      },
      [this](TzvSqlContext* aCtx, TzvDataDictionary* aDict, const TzvString& aName) {
        return OrderColumnFieldNo(aCtx, aDict, aName);
      },
      false, false);
  if (result != 0) throw EzvSqlException(result);
  return aTable;
}

// ---------------------------------------------------------------------------------------------------------------
// Aggregates and the COUNT(*) result

bool TzvSqlSELECT::UpdateAggregatesRow(TCalcAggIteratorData& aData) {
  for (int32_t i = 0; i <= aData.AggListCount_1; ++i)
    aData.AggArray[static_cast<size_t>(i)]->Update(aData.Context);
  ++aData.Counter;
  if (aData.Counter % 1024 == 0) zvCheckRemainingTime();
  return true;
}

void TzvSqlSELECT::CollectAggregates(TzvSqlContext* aContext, TzvSqlAggregateList* aList) {
  aList->Clear();
  if (BindingContext == nullptr) BindingContext = aContext;
  if (Bound >= 1 && fAggregatesBindCount == fBindCount) {
    for (TzvSqlNode* aggregate : fKeptAggregates) aList->Add(aggregate);
    return;
  }
  bool nested = false;
  // Aggregates of a subquery over this query's columns are computed with this query's groups.
  const TzvSqlCallback collectOuter = [this, aList](TzvSqlNode* aNode, void*) {
    auto* aggregate = dynamic_cast<TzvSqlAggregate*>(aNode);
    if (aggregate != nullptr && aggregate->IsOuterAggregate(BindingContext)) aggregate->AddAggregate(aList);
  };
  const TzvSqlCallback collect = [&](TzvSqlNode* aNode, void*) {
    if (auto* aggregate = dynamic_cast<TzvSqlAggregate*>(aNode)) {
      aggregate->AddAggregate(aList);
    } else if (auto* in = dynamic_cast<TzvSqlInSub*>(aNode)) {
      nested = true;
      if (in->SubQuery() != nullptr) in->SubQuery()->Traverse(collectOuter, nullptr, true);
    } else {
      // A scalar subquery, and the other predicates over a subquery (EXISTS, UNIQUE, MATCH, ALL and ANY) alike.
      TzvSqlNode* held = nullptr;
      if (auto* sub = dynamic_cast<TzvSqlFacSub*>(aNode)) held = sub->FSubQuery;
      else if (auto* exists = dynamic_cast<TzvSqlCPExists*>(aNode)) held = exists->SubQuery();
      else if (auto* unique = dynamic_cast<TzvSqlCPUnique*>(aNode)) held = unique->SubQuery();
      else if (auto* match = dynamic_cast<TzvSqlCPMatch*>(aNode)) held = match->SubQuery();
      else if (auto* quantified = dynamic_cast<TzvSqlAllOrAnyClause*>(aNode)) held = quantified->SubQuery();
      if (held != nullptr) nested = true;
      auto* query = dynamic_cast<TzvSqlSELECT*>(held);
      if (query != nullptr) {
        if (query->Bound < 1) query->Bind(true, BindingContext);
        query->Traverse(collectOuter, nullptr, true);
      }
    }
  };
  if (FSelectionList != nullptr) FSelectionList->Traverse(collect, nullptr, false);
  if (FCondExpHaving != nullptr) FCondExpHaving->Traverse(collect, nullptr, false);
  fAggregatesBindCount = -1;
  fKeptAggregates.clear();
  if (nested || Bound < 1) return;
  for (int32_t i = 0; i < aList->Count(); ++i) fKeptAggregates.push_back(aList->TzvSqlNodeList::GetItem(i));
  fAggregatesBindCount = fBindCount;
}

TzvSqlTableProxy* TzvSqlSELECT::BuildCountResult(const TzvString& aColumnName, bool aNegate,
                                                 TzvSqlTableProxy* aPrevious, TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  TzvSqlTableProxy* table = nullptr;
  if (aPrevious != nullptr) {
    if (aPrevious->IsTemp() && aPrevious->IndexCount() == 0 && aPrevious->FieldCount() == 1 &&
        aPrevious->FieldNC(0)->GetType() == FTy::zvtInt64) {
      table = aPrevious; // emptied inside the transaction below
    } else {
      DropOwnedTable(aPrevious, aPrevious->Owner());
    }
  }
  if (table == nullptr) {
    TzvSqlFieldDefList defs;
    defs.AddField(aColumnName, TzvString(), FTy::zvtInt64, 8, 0, 1, 1, false, TzvSqlDefaultType::dtNull,
                  TzvVariant::Null(), false, nullptr, nullptr, nullptr);
    table = database->CreateTemporaryTableWithoutIndex(this, defs);
  }
  try {
    TzvSqlRunTransaction transaction(database);
    // A rollback drops the table below: in the run's own transaction the emptying needs no images from before.
    TzvSqlPrivateResult privateResult;
    if (table == aPrevious) privateResult.Empty(table, transaction, this);
    if (TablesReferencedByOrder->Count() == 0 || TablesReferencedByOrder->GetItem(0)->Table() == nullptr)
      throw EAssertionFailed(u"COUNT(*) result without a source table");
    const int64_t count = TablesReferencedByOrder->GetItem(0)->Table()->GetRecordCount();
    table->Insert();
    table->FieldNC(0)->SetValue(TzvVariant(aNegate ? -count : count));
    zvCheck(table->Post(false));
    transaction.Commit();
    privateResult.End();
  } catch (...) {
    DropOwnedTable(table, this);
    throw;
  }
  return table;
}

// ---------------------------------------------------------------------------------------------------------------
// Small lookups

TzvSqlFieldProxy* TzvSqlSELECT::ResultFieldFor(TzvSqlContext* aContext, TzvObject* aObject) {
  if (FColumnList == nullptr || aObject == nullptr) return nullptr;
  int32_t position = -1;
  for (int32_t i = 0; i < FColumnList->Count() && position < 0; ++i)
    if (FColumnList->GetColumn(i)->FInfo == aObject) position = i;
  // A source field maps to the result column that copies it unchanged.
  if (auto* field = dynamic_cast<TzvSqlFieldProxy*>(aObject); field != nullptr && position < 0)
    for (int32_t i = 0; i < FColumnList->Count() && position < 0; ++i) {
      auto* expression = BareExpression(dynamic_cast<TzvSqlSimpleExpression*>(FColumnList->GetColumn(i)->FInfo));
      TzvSqlFieldProxy* source = nullptr;
      if (expression != nullptr && expression->IsField(aContext, source) && source == field) position = i;
    }
  if (position < 0) return nullptr;
  TzvSqlTableProxy* table = GetResultTable(aContext, false);
  return table != nullptr && position < table->FieldCount() ? table->FieldNC(position) : nullptr;
}

bool TzvSqlSELECT::IsLastQueryOfBlock() const {
  const TzvSqlNode* primary = Parent();
  if (dynamic_cast<const TzvSqlNonJoinTablePrimary*>(primary) == nullptr) return true;
  const TzvSqlNode* term = primary->Parent();
  if (dynamic_cast<const TzvSqlNonJoinTableTerm*>(term) == nullptr) return true;
  const TzvSqlNode* nonJoin = term->Parent();
  if (dynamic_cast<const TzvSqlNonJoinTableExp*>(nonJoin) == nullptr) return true;
  const auto* query = dynamic_cast<const TzvSqlTableExp*>(nonJoin->Parent());
  if (query == nullptr) return true;
  const auto* block = dynamic_cast<const TzvSqlBlock*>(query->Parent());
  if (block == nullptr) return true;
  bool after = false;
  for (int32_t i = 0; i < block->Count(); ++i) {
    const TzvSqlRootNode* statement = block->Statement(i);
    if (after && dynamic_cast<const TzvSqlTableExp*>(statement) != nullptr) return false;
    if (statement == query) after = true;
  }
  return true;
}

bool TzvSqlSELECT::LastQueryOfBlockInBinding() const {
  if (fLastOfBlockBindCount != fBindCount) {
    fLastOfBlock = IsLastQueryOfBlock();
    fLastOfBlockBindCount = fBindCount;
  }
  return fLastOfBlock;
}

const std::vector<TzvSqlExprNode*>& TzvSqlSELECT::ResultColumnNodes() {
  const auto count = static_cast<size_t>(FColumnList->Count());
  if (fResultColumnNodesBindCount != fBindCount || fResultColumnNodes.size() != count) {
    fResultColumnNodes.clear();
    for (size_t i = 0; i < count; ++i)
      fResultColumnNodes.push_back(
          dynamic_cast<TzvSqlExprNode*>(FColumnList->GetColumn(static_cast<int32_t>(i))->FInfo));
    fResultColumnNodesBindCount = fBindCount;
  }
  return fResultColumnNodes;
}

// ---------------------------------------------------------------------------------------------------------------
// Entry points

bool TzvSqlSELECT::Volatile(TzvSqlContext* aContext) {
  return zvsqlSelectVolatile(*this, aContext);
}

void TzvSqlSELECT::RefreshSources(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < TablesReferencedByOrder->Count(); ++i) {
    TzvInternalTableRef* entry = TablesReferencedByOrder->GetItem(i);
    entry->Refresh(aContext);
    // A derived table has a refresher only when it is correlated; otherwise its query decides by its own context
    // stamp whether its result is still current. A result table of its own in place of the old one leaves the row
    // builder's ranges behind: the builder is made again.
    if (entry->TableExp == nullptr || entry->Table() == nullptr) continue;
    TzvSqlTableProxy* current = entry->TableExp->GetResultTable(aContext, true);
    if (current == entry->Table()) continue;
    entry->SetTable(current);
    delete FRowBuilder;
    FRowBuilder = nullptr;
  }
}

int32_t TzvSqlSELECT::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                              int32_t& aRecordsRead, int32_t&) {
  TzvSqlLockUse use(*this);
  RequestLive = aLiveResult;
  CheckRebind(aContext);
  TzvSqlTableProxy* recycle = nullptr;
  if (Volatile(aContext)) {
    recycle = FResultTable;
    HaveData = false;
    FResultTable = nullptr;
    try {
      RefreshSources(aContext);
    } catch (...) {
      DropOwnedTable(recycle, this);
      throw;
    }
  }
  if (recycle == nullptr)
    recycle = TakeKeptResult(aContext);
  else
    DropKeptResult();
  TzvSqlTableProxy* result = RunQuery(aContext, true, aRecordsRead, recycle, false);
  // The proxy goes to the caller, which passes its cursor on (or frees it with its cursor when a later statement
  // of the block delivers the result).
  if (aCursor != nullptr && aCursor != result) {
    TzvSqlTableProxy* previous = aCursor;
    aCursor = nullptr;
    previous->Free();
  }
  aLiveResult = RequestLive;
  try {
    if (HasTargetTable()) {
      const TzvString target = TargetTablestr();
      // A statement temporary table of that name is replaced as a stored one is (the copy refuses an existing one).
      TzvSqlDatabaseProxy* database = result->Database()->GetDatabase(TargetDatabasestr());
      if (database != nullptr && zvTableNameIsTempStatement(target) && database->TableExists(target, TzvString()))
        database->DeleteTable(target);
      result->CloneTable(TargetDatabasestr(), target, true, {}, true);
    }
  } catch (...) {
    DropOwnedTable(result, this);
    throw;
  }
  result = KeepResult(result, aContext);
  if (result != nullptr && result->Owner() == this) result->SetOwner(nullptr);
  aCursor = result;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The result table kept between executions

namespace {

// aCursor as the cursor class D when it is one; the exact class, which result tables always have, is compared
// before the general cast.
template <class D, class B> D* zvCursorAs(B* aCursor) {
  if (aCursor == nullptr) return nullptr;
  if (typeid(*aCursor) == typeid(TzvServerTableCursor)) return static_cast<D*>(static_cast<TzvServerTableCursor*>(aCursor));
  return dynamic_cast<D*>(aCursor);
}

// The one unnamed temporary table aTable's cursor is on, when that cursor is a table cursor of this server.
TzvServerRootTable* UnnamedResultTable(TzvSqlTableProxy* aTable) {
  auto* cursor = aTable != nullptr ? zvCursorAs<TzvServerTableCursor>(aTable->Cursor()) : nullptr;
  if (cursor == nullptr || aTable->ResultCursor() != aTable->Cursor() || cursor->Table() == nullptr) return nullptr;
  TzvServerRootTable* root = cursor->Table()->Root();
  if (root == nullptr || root != cursor->Table() || root->TableScope() != TzvTableScope::tsTempUnnamed) return nullptr;
  return root;
}

} // namespace

bool TzvSqlSELECT::CanKeepResult(TzvSqlDatabaseProxy* aDatabase) const {
  // Only the plain materialised result and the one aggregate row without GROUP BY or HAVING (refilled by the
  // aggregate row's own recycling): ORDER BY, DISTINCT and TOP may leave an index, a range or a copy behind, grouped
  // results have their own recycling, a live result is the base table's cursor.
  // The query's shape and place, which a binding does not change, are judged once per binding.
  if (fKeepableShapeBindCount != fBindCount) {
    fKeepableShape = !IsNestedQuery(this) && !HasTargetTable() && FGroupColumnList == nullptr &&
                     FCondExpHaving == nullptr && FOrderList == nullptr && !FDistinct && !FSpecialInSubquery &&
                     LastQueryOfBlockInBinding();
    fKeepableShapeBindCount = fBindCount;
  }
  if (!fKeepableShape || RequestLive || LimitInt() >= 0 || FLimitPercent) return false;
  // Inside a transaction the table's rows would follow its end: a fresh table per execution, as always.
  return aDatabase != nullptr && aDatabase->ServerWithoutTransaction();
}

TzvSqlTableProxy* TzvSqlSELECT::TakeKeptResult(TzvSqlContext* aContext) {
  TzvSqlTableProxy* kept = fKeptResult;
  fKeptResult = nullptr;
  if (kept == nullptr) return nullptr;
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  // A cursor the client still holds (or a copy it made of one) keeps the old rows: the table is left to it.
  TzvServerRootTable* table = UnnamedResultTable(kept);
  if (Bound < 1 || fKeptBindCount != fBindCount || table == nullptr || table->CursorCount() != 1 ||
      !CanKeepResult(database)) {
    DropOwnedTable(kept, this);
    return nullptr;
  }
  return kept;
}

TzvSqlTableProxy* TzvSqlSELECT::KeepResult(TzvSqlTableProxy* aResult, TzvSqlContext* aContext) {
  if (aResult == nullptr || aResult->Owner() != this || !aResult->IsTemp() || UnnamedResultTable(aResult) == nullptr ||
      !CanKeepResult(aResult->Database()))
    return aResult;
  TzvSqlAbstractCursor* cursor = aResult->Cursor();
  TzvAbstractCursor* copy = nullptr;
  // A table cursor hands out the copy the client closed last time, begun anew, where it can (see
  // TzvServerTableCursor::stcDuplicateDocked).
  auto* tableCursor = zvCursorAs<TzvServerTableCursor>(cursor);
  const TzvResult copied = tableCursor != nullptr ? tableCursor->stcDuplicateDocked(copy)
                                                  : cursor->sbcDuplicate(cursor->OpenMode(), copy, true);
  if (copied != 0 || copy == nullptr) return aResult;
  auto* sqlCopy = zvCursorAs<TzvSqlAbstractCursor>(copy);
  if (sqlCopy == nullptr) {
    copy->Free();
    return aResult;
  }
  // The copy travels in the carrier the statement lends (see TzvSqlContext::LendCarrier), or a new one.
  TzvSqlTableProxy* handed = aContext != nullptr ? aContext->TakeSpareCarrier() : nullptr;
  try {
    if (handed != nullptr)
      handed->Carry(aResult->Database(), sqlCopy, TzvSqlOpenmode::somWriteShared);
    else
      handed = TzvSqlTableProxy::NewCarrier(aResult->Database(), sqlCopy, TzvSqlOpenmode::somWriteShared);
  } catch (...) {
    if (handed != nullptr) handed->Free();
    sqlCopy->Free();
    return aResult;
  }
  handed->SetIsTemp(true);
  DropKeptResult();
  fKeptResult = aResult;
  fKeptBindCount = fBindCount;
  return handed;
}

void TzvSqlSELECT::DropKeptResult() noexcept {
  DropOwnedTable(fKeptResult, this);
}

void TzvSqlSELECT::EnsureResult(TzvSqlContext* aContext, bool aNeedData, bool aProbe) {
  TzvSqlLockUse use(*this);
  CheckRebind(aContext);
  TzvSqlTableProxy* recycle = nullptr;
  if (aNeedData && FResultTable != nullptr) {
    const bool isVolatile = Volatile(aContext);
    if (isVolatile || !HaveData) {
      recycle = FResultTable;
      HaveData = false;
      FResultTable = nullptr;
      try {
        RefreshSources(aContext);
      } catch (...) {
        DropOwnedTable(recycle, this);
        throw;
      }
      if (isVolatile && !BindingHoldsForNextRow(aContext) && IsNestedQuery(this)) Unbind();
    }
  }
  try {
    if (Bound < 1) Bind(aNeedData, aContext);
  } catch (...) {
    DropOwnedTable(recycle, this);
    throw;
  }
  if (FResultTable != nullptr) {
    DropOwnedTable(recycle, this);
    return;
  }
  // The rows read here belong to the enclosing statement's row, not to its count.
  int32_t recordsRead = 0;
  FResultTable = RunQuery(aContext, aNeedData, recordsRead, recycle, aProbe);
  HaveData = aNeedData;
  if (!HaveData) return;
  FLastContext = aContext;
  FLastContextID = aContext != nullptr ? aContext->ContextID() : -1;
  FLastGeneration = aContext != nullptr ? aContext->Generation() : -1;
  FLastRecordsRead = aContext != nullptr ? aContext->RecordsRead : -1;
}

bool TzvSqlSELECT::BindingHoldsForNextRow(TzvSqlContext* aContext) const {
  // Bound during this very run, over stored tables only: the binding names the same tables and fields for every
  // row of the enclosing query (the outer values are read when the plan runs), so the row builder, its sources and
  // the result table are reused as they are. A derived table or a new run binds afresh; a new generation (values
  // computed again) leaves the binding as the rebinding check does.
  if (aContext == nullptr || Bound != aContext->ContextID() || FRowBuilder == nullptr ||
      TablesReferencedByOrder == nullptr)
    return false;
  for (int32_t i = 0; i < TablesReferencedByOrder->Count(); ++i) {
    TzvInternalTableRef* entry = TablesReferencedByOrder->GetItem(i);
    if (entry->TableExp != nullptr || entry->Table() == nullptr) return false;
  }
  return true;
}

TzvSqlTableProxy* TzvSqlSELECT::GetResultTable(TzvSqlContext* aContext, bool aNeedData) {
  TzvSqlLockUse use(*this);
  if (!TargetTablestr().empty()) throw EzvInternalSQLException(u"\"INTO\" cannot be used in this context");
  EnsureResult(aContext, aNeedData, false);
  return FResultTable;
}

TzvSqlTableProxy* TzvSqlSELECT::RunQuery(TzvSqlContext* aContext, bool aNeedData, int32_t& aRecordsRead,
                                         TzvSqlTableProxy* aOldResult, bool aProbe) {
  TzvSqlLockUse use(*this);
  if (aNeedData) ++RunCount;
  TzvSqlTableProxy* result = nullptr;
  try {
    if (Bound < 1) Bind(false, aContext);
  } catch (...) {
    DropOwnedTable(aOldResult, this);
    throw;
  }
  if (FGroupColumnList != nullptr)
    result = ExecuteGrouped(aContext, aNeedData, aRecordsRead, aOldResult);
  else if (FCondExpHaving != nullptr || FHaveAggregates)
    result = ExecuteAggregated(aContext, aNeedData, aOldResult, aRecordsRead);
  else
    result = ExecuteMaterialized(aContext, aNeedData, aRecordsRead, aOldResult, aProbe, nullptr);
  // A later query of the block must find the source tables released. The whole binding goes (not only the FROM
  // items' tables): the row builder's sources point at those tables, and the next run binds afresh.
  if (!LastQueryOfBlockInBinding()) Unbind();
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// The materialised flow

void TzvSqlSELECT::BuildResultFieldDefs(TzvSqlFieldDefList& aFieldDefs, TzvSqlContext* aContext) {
  bool wide = false;
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (TzvSqlAbstractDatabase* server = database != nullptr ? database->ServerDatabase() : nullptr) {
    TzvString value;
    if (server->esoOptionGetEffective(u"$SQL$RESULTSET_ALWAYS_WIDE", value) == 0) wide = zvSameTextAscii(value, u"true");
  }
  FOrderByScope->Clear();
  for (int32_t i = 0; i < FColumnList->Count(); ++i) {
    TzvColumn* column = FColumnList->GetColumn(i);
    auto* node = dynamic_cast<TzvSqlExprNode*>(column->FInfo);
    if (node == nullptr) throw EAssertionFailed(u"Result column without an expression");
    bool aggregate = false;
    TzvLocaleDescriptor* locale = nullptr;
    if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(node)) {
      aggregate = expression->IsAggregate(true);
      if (BareExpression(expression)->IsNullLiteral())
        throw EzvInternalSQLException(u"NULL must be cast to a specific type in this context");
      locale = expression->GetLocaleDesc(aContext);
    }
    TzvFieldType type = node->GetType(aContext);
    if (wide) {
      if (type == FTy::zvtChar) type = FTy::zvtWideChar;
      else if (type == FTy::zvtBlobMemo) type = FTy::zvtBlobWideMemo;
      else if (type == FTy::zvtShortString || type == FTy::zvtNullString) type = FTy::zvtWideString;
    }
    const TzvString name = column->Name();
    aFieldDefs.AddField(name, TzvString(), type, node->GetSize(aContext), node->GetDecimals(aContext), 1, 1, false,
                        TzvSqlDefaultType::dtNull, TzvVariant::Null(), column->FHidden, locale,
                        aggregate ? column->FInfo : nullptr, column->FInfo);
    FOrderByScope->AddColumn(name);
  }
}

TzvSqlCPContains* TzvSqlSELECT::WhereContainsSearch() {
  if (FCondExpWhere == nullptr) return nullptr;
  if (fContainsBindCount == fBindCount && fContainsWhere == FCondExpWhere && Bound >= 1) return fContainsSearch;
  TzvSqlCPContains* found = FCondExpWhere->GetContainsPrimary();
  if (Bound >= 1) {
    fContainsSearch = found;
    fContainsWhere = FCondExpWhere;
    fContainsBindCount = fBindCount;
  }
  return found;
}

bool TzvSqlSELECT::FirstColumnIsSystemRow() {
  // The selection list does not change while a binding holds: judged once per binding (every execution asks).
  if (fSystemRowBindCount == fBindCount && Bound >= 1) return fSystemRowFirst;
  const TzvSqlFac* factor =
      SingleTermFactor(BareExpression(dynamic_cast<TzvSqlSimpleExpression*>(FColumnList->GetColumn(0)->FInfo)));
  bool qualifies = IsSystemRowFactor(factor);
  if (!qualifies) {
    // (SYSTEM_ROW#): a parenthesised condition of one term and one factor over a bare SYSTEM_ROW# expression.
    const auto* condition = dynamic_cast<const TzvSqlFacCond*>(factor);
    const TzvSqlCondExp* exp = condition != nullptr ? condition->CondExp() : nullptr;
    if (exp != nullptr && exp->CondTermCount() == 1 && exp->CondTerm(0)->CondFactorCount() == 1) {
      const auto* simple = dynamic_cast<const TzvSqlCPSimple*>(exp->CondTerm(0)->CondFactor(0)->CondPrimary());
      qualifies = simple != nullptr && IsSystemRowFactor(SingleTermFactor(simple->SimpleExp1()));
    }
  }
  if (Bound >= 1) {
    fSystemRowFirst = qualifies;
    fSystemRowBindCount = fBindCount;
  }
  return qualifies;
}

TzvSqlSELECT::TParentKind TzvSqlSELECT::ParentKind() {
  // Every execution asks; the parent is the same node while the binding holds.
  const TzvSqlNode* parent = Parent();
  if (fParentKindBindCount == fBindCount && fParentKindOf == parent && Bound >= 1) return fParentKind;
  TParentKind kind = TParentKind::pkOther;
  if (parent == nullptr) kind = TParentKind::pkNone;
  else if (dynamic_cast<const TzvSqlCPExists*>(parent) != nullptr) kind = TParentKind::pkExists;
  else if (dynamic_cast<const TzvSqlIn*>(parent) != nullptr) kind = TParentKind::pkIn;
  else if (dynamic_cast<const TzvSqlCPMatch*>(parent) != nullptr) kind = TParentKind::pkMatch;
  if (Bound >= 1) {
    fParentKind = kind;
    fParentKindOf = parent;
    fParentKindBindCount = fBindCount;
  }
  return kind;
}

void TzvSqlSELECT::NumberRows(TzvSqlTableProxy* aTable) {
  if (aTable == nullptr || FColumnList == nullptr || FColumnList->Count() == 0 || aTable->FieldCount() == 0) return;
  if (!FirstColumnIsSystemRow()) return;
  TzvSqlFieldProxy* field = aTable->FieldNC(0);
  int32_t row = 0;
  for (bool ok = aTable->First(); ok; ok = aTable->Next()) {
    field->SetValue(TzvVariant(++row));
    zvCheck(aTable->Update());
  }
}

TzvSqlTableProxy* TzvSqlSELECT::ExecuteMaterialized(TzvSqlContext* aContext, bool aNeedData, int32_t& aRecordsRead,
                                                    TzvSqlTableProxy* aOldResult, bool aProbe, TzvSqlAggregateList*) {
  TzvSqlLockUse use(*this);
  TzvSqlTableProxy* result = nullptr;
  try {
    // 1. EXISTS only asks whether there is a row.
    const TParentKind parent = ParentKind();
    if (parent == TParentKind::pkExists) aProbe = true;
    if (FColumnList == nullptr) throw EzvInternalSQLException(u"Query has no result columns.");

    // 2. Hidden columns carry the ORDER BY values no result column supplies.
    const std::vector<TzvString> missing = MissingOrderColumns();
    if (FDistinct && !missing.empty())
      throw EzvInternalSQLException(u"For DISTINCT queries, ORDER BY can list only items present in the selection list");
    for (const TzvString& name : missing) AddHiddenOrderColumn(name);

    // 3. A previous result whose structure still fits is emptied and reused. The emptying waits for the run's
    // transaction where there is a run, so that the deletes need no transaction of their own.
    bool recycled = false;
    bool emptyPending = false;
    const auto emptyNow = [&] {
      if (emptyPending) result->Empty();
      emptyPending = false;
    };
    if (aOldResult != nullptr) {
      bool fits = aOldResult->IsTemp() && aOldResult->FieldCount() == FColumnList->Count();
      const std::vector<TzvSqlExprNode*>& nodes = ResultColumnNodes();
      for (int32_t i = 0; fits && i < FColumnList->Count(); ++i) {
        TzvSqlExprNode* node = nodes[static_cast<size_t>(i)];
        fits = node != nullptr && aOldResult->FieldNC(i)->GetType() == node->GetType(aContext);
      }
      if (fits) {
        result = aOldResult;
        recycled = true;
        emptyPending = true;
      } else {
        HaveData = false;
        DropOwnedTable(aOldResult, aOldResult->Owner());
      }
      aOldResult = nullptr;
    }

    // 4. A live cursor over the base table when the client asked for one.
    if (RequestLive && !IsNestedQuery(this)) {
      if (TzvSqlTableProxy* live = nullptr; TryLiveResult(aContext, live)) {
        LogNormal(u"Result is live");
        if (result != live) DropOwnedTable(result, this);
        return live;
      }
    }

    // 5.
    RequestLive = false;
    if (FColumnList->Count() == 0) throw EzvInternalSQLException(u"Query has no result columns.");

    // 6.
    TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
    if (!recycled) {
      TzvSqlFieldDefList defs;
      BuildResultFieldDefs(defs, aContext);
      result = database->CreateTemporaryTableWithoutIndex(this, defs);
    }

    // 7. A WHERE that is false for every row: the empty result stands.
    if (FCondExpWhere != nullptr && IsConstantCondition(FCondExpWhere, aContext) &&
        FCondExpWhere->AsBoolean(aContext) != TzvSqlTriStateBool::tsbTrue) {
      emptyNow();
      NumberRows(result);
      return result;
    }

    // 8. The row builder and its sources, once.
    const bool newBuilder = EnsureRowBuilder(aContext, database);

    // 9. Column mapping: plain fields are copied, everything else is evaluated.
    if (!recycled || newBuilder) {
      FRowBuilder->ClearColumnList();
      for (int32_t i = 0; i < FColumnList->Count(); ++i) {
        auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(FColumnList->GetColumn(i)->FInfo);
        TzvSqlFieldProxy* source = nullptr;
        if (expression != nullptr && BareExpression(expression)->IsField(aContext, source) && source != nullptr)
          FRowBuilder->AddColumnField(source, result->FieldNC(i));
        else
          FRowBuilder->AddColumnExpression(expression, result->FieldNC(i));
      }
    }

    // 10. DISTINCT: either the rows come out distinct, or duplicates go after the run.
    bool removeDuplicates = false;
    bool keyIterated = false;
    if (!aNeedData || FDistinct || FSpecialInSubquery) emptyNow();
    if ((FDistinct || FSpecialInSubquery) && aNeedData) {
      LogVerbose(u"*** Distinct query");
      keyIterated = FDistinct && TryKeyIteration(aContext, result, aProbe);
      removeDuplicates = !keyIterated && !DistinctAsProduced(aContext);
    }

    // 11. The run.
    if (aNeedData && !keyIterated) {
      const bool emptyFirst = emptyPending;
      emptyPending = false;
      RunBuilder(aContext, database, result, aProbe, aRecordsRead, emptyFirst);
    }

    if (aNeedData) {
      // 12.
      if (removeDuplicates) RemoveDuplicates(aContext, result);
      // 13, 14. Order and TOP; IN and MATCH subqueries need their rows in full-key order.
      const bool inParent = parent == TParentKind::pkIn;
      const bool matchParent = parent == TParentKind::pkMatch;
      if ((!inParent || FSpecialInSubquery) && !matchParent) {
        OrderAndLimit(aContext, result);
      } else {
        if (LimitInt() != FRowBuilder->Limit) OrderAndLimit(aContext, result);
        SortOnAllFields(result);
      }
    }
    // 15.
    NumberRows(result);
  } catch (...) {
    DropOwnedTable(aOldResult, this);
    DropOwnedTable(result, this);
    throw;
  }
  return result;
}

void TzvSqlSELECT::AddHiddenOrderColumn(const TzvString& aName) {
  TzvString field, table;
  SplitAlias(aName, field, table);
  auto* expression = new TzvSqlSimpleExpression(this);
  try {
    auto* term = new TzvSqlTerm(expression);
    expression->AddTerm(term);
    auto* factor = new TzvSqlFacColumn(term);
    term->AddFactor(factor);
    auto* ref = new TzvSqlFieldRef(factor);
    factor->SetFieldRef(ref);
    ref->SetTableNameStr(table);
    ref->SetFieldNameStr(field);
    FColumnList->AddColumn(table.empty() ? field : table + u"." + field, expression, true);
  } catch (...) {
    expression->Free();
    throw;
  }
}

void TzvSqlSELECT::RunBuilder(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aResult,
                              bool aProbe, int32_t& aRecordsRead, bool aEmptyFirst) {
  FRowBuilder->FTargetTable = aResult;
  TzvSqlRunTransaction transaction(aDatabase, aContext->TakeRunStart());
  // Ends the result's private changes after the commit, or before the transaction's rollback (declared after it).
  // In a transaction of the run's own, a rollback ends in ExecuteMaterialized dropping the result (owned here):
  // neither the emptying nor the rows of the run need images from before.
  TzvSqlPrivateResult privateResult;
  // Privately the emptying goes with the first batch of rows (one row over the kept one overwrites it): until the
  // settle below nothing but the batch touches the result. An ORDER BY result gets its order index from the result
  // table during the run: emptied first.
  if (aEmptyFirst && FOrderList == nullptr)
    privateResult.EmptyForRefill(aResult, transaction, this);
  else if (aEmptyFirst)
    privateResult.Empty(aResult, transaction, this);
  FRowBuilder->LimitDependsOnMatchingSort = FOrderList != nullptr;
  FRowBuilder->LimitStart = 0;
  if (aProbe) {
    FRowBuilder->Limit = 2;
  } else if (LimitInt() < 0 || FLimitPercent) {
    FRowBuilder->Limit = -1;
  } else {
    FRowBuilder->Limit = LimitInt();
    FRowBuilder->LimitStart = FLimitStart >= 1 ? FLimitStart - 1 : 0;
  }
  if (FOrderList == nullptr || FDistinct) {
    FRowBuilder->SetOrderByDescriptor(nullptr);
  } else {
    FRowBuilder->OrderByScope = FOrderByScope;
    FRowBuilder->SetOrderByDescriptor(BuildOrderByIndex(
        aContext, aResult->Cursor()->Dictionary(),
        [this](TzvSqlContext* aCtx, TzvDataDictionary* aDict, const TzvString& aName) {
          return OrderColumnFieldNo(aCtx, aDict, aName);
        },
        false, false, true));
  }
  FRowBuilder->ContainsSearch = WhereContainsSearch();
  if (FRowBuilder->ContainsSearch != nullptr && FRowBuilder->FSources->Count() > 1)
    throw EzvInternalSQLException(u"CONTAINS search on multi-table queries is not currently supported");
  {
    TzvSqlBatchPostScope batch(aResult);
    FRowBuilder->Execute(aContext, UseIndexes(), TzvSqlRowBuilderCallback(), TzvSqlOuterJoinMode::jmNone, nullptr,
                         aRecordsRead);
    batch.Finish();
  }
  privateResult.Settle();
  // The run's own transaction (a private refill is made only in one): its commit is the table's.
  transaction.Commit();
  privateResult.End(true);
}

void TzvSqlSELECT::OrderAndLimit(TzvSqlContext* aContext, TzvSqlTableProxy* aResult) {
  const int32_t active = aResult->GetCurrentIndexIndex();
  if (active >= 0 && active != FRowBuilder->fCheckedIndex) FRowBuilder->SortedState = TzvSqlSortedState::ssUnordered;
  SortResultIfNeeded(aContext, aResult);
  ApplyTopLimit(aResult);
}
