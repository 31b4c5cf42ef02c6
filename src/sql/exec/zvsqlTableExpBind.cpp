// Binding of the SELECT node: TOP, the FROM items and their tables, wildcard expansion, the result column list, and
// the reverse operations (rebinding check, close requests).
//
// Binding opens the tables of the named FROM items and registers every item in the statement's table registry
// (TablesReferencedByOrder, one entry per item, in FROM order) and its alias in TableAliases. Column references are
// not resolved here: they ask BindColumn when first used. The select list as written is kept in fOrigSelectionList;
// every binding expands a fresh copy of it, so that binding twice yields the same list.
#include "zvsqlTableExpSelect.h"

#include <climits>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsqlAggregate.h"
#include "zvsqlCPComp.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldTypeMaps.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpSubquery.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

namespace {

thread_local int32_t tJoinLookupDepth = 0;

// A TOP value as an integer: integer kinds as they are, floating kinds and currency rounded; Null is no value >= 0.
// Counts beyond the 32-bit range mean "all rows" and are held at its maximum.
int32_t zvBindTopValue(const TzvVariant& aValue) {
  int64_t value = 0;
  switch (aValue.VarType()) {
  case zvVarNull:
  case zvVarEmpty: throw EzvInternalSQLException(u"TOP must specify a value >= 0");
  case zvVarSingle:
  case zvVarDouble: value = static_cast<int64_t>(std::llround(aValue.AsDouble())); break;
  case zvVarCurrency: value = aValue.AsCurrencyRaw() / 10000; break;
  default: value = aValue.AsInt64(); break;
  }
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The value of a TOP parameter or expression; aHas false when the clause was written without one.
int32_t zvBindTopPart(TzvSqlContext* aContext, TzvSqlFacParm* aParm, TzvSqlSimpleExpression* aExp, int32_t aLiteral) {
  TzvVariant value;
  if (aParm != nullptr)
    aParm->GetValue(aContext, value);
  else if (aExp != nullptr)
    aExp->GetValue(aContext, value);
  else
    return aLiteral;
  return zvBindTopValue(value);
}

// The types a DISTINCT cannot compare: intervals, BLOBs and byte arrays (one run of codes), record revisions, wide
// memos, and reference numbers with every code after them.
bool zvBindDistinctRefuses(TzvFieldType aType) {
  using FT = TzvFieldType;
  const auto code = static_cast<int32_t>(aType);
  return (code >= static_cast<int32_t>(FT::zvtInterval) && code <= static_cast<int32_t>(FT::zvtByteArray)) ||
         aType == FT::zvtRecRev || aType == FT::zvtBlobWideMemo || code >= static_cast<int32_t>(FT::zvtRefNr);
}

// The label of a table in select items and messages: its alias, else its name.
TzvString zvBindTableLabel(const TzvSqlTableProxy* aTable) {
  return aTable->Alias().empty() ? aTable->Name() : aTable->Alias();
}

// The join whose result the table is, or nil.
TzvSqlJoinTableExp* zvBindJoinOf(const TzvSqlTableProxy* aTable) {
  return aTable != nullptr ? dynamic_cast<TzvSqlJoinTableExp*>(aTable->Owner()) : nullptr;
}

bool zvBindHasField(const TzvSqlTableProxy* aTable, const TzvString& aName) {
  return aTable != nullptr && aTable->FieldByName(aName) != nullptr;
}

bool zvBindUsingNames(const TzvSqlUsingList* aList, const TzvString& aName) {
  return aList != nullptr && aList->ReferencesFieldName(aName);
}

// The columns a wildcard stands for, collected per select item: each keyed by its name (label.field, or the bare
// name of a merged column; ASCII letters folded), in insertion order. The collection owns the selections until they
// are inserted. Keys are hashed: a wildcard over thousands of columns stays linear.
class TzvWildcardCollection {
public:
  TzvWildcardCollection() = default;
  TzvWildcardCollection(const TzvWildcardCollection&) = delete;
  TzvWildcardCollection& operator=(const TzvWildcardCollection&) = delete;
  ~TzvWildcardCollection() { Clear(); }

  void Clear() {
    for (TzvSqlSelection* selection : fItems)
      if (selection != nullptr) selection->Free();
    fItems.clear();
    fIndex.clear();
  }
  bool Has(const TzvString& aKey) const { return fIndex.count(Folded(aKey)) != 0; }
  // Takes aSelection over; frees it when the key is taken already.
  void Add(const TzvString& aKey, TzvSqlSelection* aSelection) {
    if (!fIndex.emplace(Folded(aKey), fItems.size()).second) {
      aSelection->Free();
      return;
    }
    fItems.push_back(aSelection);
  }
  void Remove(const TzvString& aKey) {
    const auto found = fIndex.find(Folded(aKey));
    if (found == fIndex.end()) return;
    TzvSqlSelection*& selection = fItems[found->second];
    if (selection != nullptr) selection->Free();
    selection = nullptr;
    fIndex.erase(found);
  }
  // Moves the selections the test accepts into aList from aPosition on, in collection order; the others stay.
  template <class F> void InsertInto(TzvSqlSelectionList* aList, int32_t aPosition, F aAccept) {
    for (TzvSqlSelection*& selection : fItems) {
      if (selection == nullptr || !aAccept(selection)) continue;
      aList->Insert(aPosition++, selection);
      selection = nullptr;
    }
  }

private:
  static TzvString Folded(const TzvString& aKey) {
    TzvString folded = aKey;
    for (char16_t& ch : folded)
      if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
    return folded;
  }
  std::vector<TzvSqlSelection*> fItems;
  std::unordered_map<TzvString, size_t> fIndex;
};

// The names a FROM item answers to: its alias, else its table name; the inputs' names for an unaliased join.
void zvBindItemNames(TzvSqlTableRef* aItem, std::vector<TzvString>& aNames) {
  if (aItem == nullptr) return;
  if (!aItem->AliasStr().empty()) {
    aNames.push_back(aItem->AliasStr());
    return;
  }
  if (!aItem->TablenameStr().empty()) {
    aNames.push_back(aItem->TablenameStr());
    return;
  }
  if (TzvSqlTableExp* exp = aItem->TableExp(); exp != nullptr && exp->JoinTableExp() != nullptr) {
    zvBindItemNames(exp->JoinTableExp()->TableRef1(), aNames);
    zvBindItemNames(exp->JoinTableExp()->TableRef2(), aNames);
  }
}

bool zvBindNamed(const std::vector<TzvString>& aNames, const TzvString& aName) {
  for (const TzvString& name : aNames)
    if (zvSameTextAscii(name, aName)) return true;
  return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Join lookups

int32_t TzvSqlSELECT::JoinLookupDepth() noexcept {
  return tJoinLookupDepth;
}

TzvSqlSELECT::TJoinLookupGuard::TJoinLookupGuard() noexcept {
  ++tJoinLookupDepth;
}

TzvSqlSELECT::TJoinLookupGuard::~TJoinLookupGuard() {
  --tJoinLookupDepth;
}

// ---------------------------------------------------------------------------------------------------------------
// Bind

void TzvSqlSELECT::TExpansionMemoryFree::operator()(TzvSqlMemoryAccount* aAccount) const noexcept {
  delete aAccount;
}

void TzvSqlSELECT::CheckJoinConditionScopes() {
  if (FTableRefList == nullptr || FTableRefList->Count() < 2) return;
  for (int32_t i = 0; i < FTableRefList->Count(); ++i) {
    TzvSqlTableRef* item = FTableRefList->GetItem(i);
    TzvSqlJoinTableExp* join = item->TableExp() != nullptr ? item->TableExp()->JoinTableExp() : nullptr;
    if (join == nullptr || join->CondExp() == nullptr) continue;
    std::vector<TzvString> own, others;
    zvBindItemNames(join->TableRef1(), own);
    zvBindItemNames(join->TableRef2(), own);
    for (int32_t j = 0; j < FTableRefList->Count(); ++j)
      if (j != i) zvBindItemNames(FTableRefList->GetItem(j), others);
    join->CondExp()->Traverse(
        [&](TzvSqlNode* aNode, void*) {
          auto* ref = dynamic_cast<TzvSqlFieldRef*>(aNode);
          if (ref == nullptr) return;
          const TzvString qualifier = ref->TableNameStr();
          if (!qualifier.empty() && zvBindNamed(others, qualifier) && !zvBindNamed(own, qualifier))
            RaiseUnknownQualifiedColumn(qualifier, StripQuotes(ref->FieldNameStr()) + ref->LocationStr());
        },
        nullptr, false);
  }
}

void TzvSqlSELECT::Bind(bool, TzvSqlContext* aContext) {
  ++fBindCount;
  if (Database() == nullptr && Owner() != nullptr && Owner()->Database() != nullptr) SetDatabase(Owner()->Database());
  if (fFirstSimplify) {
    fFirstSimplify = false;
    while (Simplify(aContext)) {
    }
  }
  // TOP. A negative count is refused here whatever its source: stored, it would read back as "no TOP".
  const bool countGiven = fLimitIntFactor != nullptr || fLimitIntExp != nullptr;
  const int32_t count = zvBindTopPart(aContext, fLimitIntFactor, fLimitIntExp, FFixedLimitInt);
  SetLimitInt(count);
  SetLimitStart(zvBindTopPart(aContext, fLimitStartFactor, fLimitStartExp, FFixedLimitStart));
  if ((countGiven && count < 0) || (LimitInt() != -1 && LimitInt() < 0))
    throw EzvInternalSQLException(u"TOP must specify a value >= 0");
  if (LimitInt() != -1) {
    if (FLimitStart != -1 && FLimitStart < 1)
      throw EzvInternalSQLException(u"The optional start value on TOP must be 1 or greater");
  }

  TzvSqlLockUse use(*this);
  if (Binding) return;
  struct TBindingFlag {
    bool& Flag;
    ~TBindingFlag() { Flag = false; }
  } bindingFlag{Binding};
  Binding = true;

  // A stand-alone query's WHERE and HAVING resolve again against this binding; nested queries keep theirs.
  const TzvSqlCallback unbindRefs = [this](TzvSqlNode* aNode, void*) { UnbindFieldRef(aNode); };
  if (!IsNestedQuery(this)) {
    if (FCondExpWhere != nullptr) FCondExpWhere->Traverse(unbindRefs, nullptr, false);
    if (FCondExpHaving != nullptr) FCondExpHaving->Traverse(unbindRefs, nullptr, false);
  }
  ReleaseTableRefs();
  if (FTableRefList != nullptr)
    FTableRefList->Traverse([this, aContext](TzvSqlNode* aNode, void*) { RegisterTableRef(aNode, aContext); },
                            nullptr, false);

  // Two unaliased items of the same table cannot be told apart.
  const int32_t entries = TablesReferencedByOrder->Count();
  for (int32_t i = 0; i < entries; ++i) {
    const TzvInternalTableRef* first = TablesReferencedByOrder->GetItem(i);
    if (first->UnNamed || (first->TableRef2 != nullptr && !first->TableRef2->AliasStr().empty())) continue;
    for (int32_t j = i + 1; j < entries; ++j) {
      const TzvInternalTableRef* second = TablesReferencedByOrder->GetItem(j);
      if (second->UnNamed || (second->TableRef2 != nullptr && !second->TableRef2->AliasStr().empty())) continue;
      if (zvSameTextAscii(first->Name, second->Name))
        throw EzvInternalSQLException(zvFormat(u"Ambiguous table reference: %s", {second->Name}));
    }
  }

  for (int32_t i = 0; i < entries; ++i) {
    TzvInternalTableRef* entry = TablesReferencedByOrder->GetItem(i);
    if (entry->UnNamed) {
      TzvSqlTableProxy* table = entry->Table();
      if (table == nullptr) throw EAssertionFailed(u"Derived table without result: " + entry->Name);
      // A derived table of a nested query needs its correlation name (routines and loops are spared).
      auto* producer = dynamic_cast<TzvSqlSELECT*>(table->Owner());
      if (producer != nullptr && IsNestedQuery(this) && !IsInsideRoutineOrLoop(producer) && table->Alias().empty())
        throw EzvSqlException(u"Correlation name for subquery expected:\r" + zvSqlTrimmedText(producer->ToString()));
      continue;
    }
    TzvSqlTableRef* item = entry->TableRef2;
    if (item == nullptr) throw EAssertionFailed(u"Named FROM entry without its item: " + entry->Name);
    TzvSqlTableProxy* table = nullptr;
    try {
      table = item->GetTable(aContext, this, RequestLive ? TzvSqlOpenmode::somWriteShared : TzvSqlOpenmode::somReadOnly);
    } catch (const EzvBaseException& e) {
      // A user who may only read gets the live window too; the engine refuses his writes through it.
      if (!RequestLive || e.ErrorCode() != zvrcInsufficientTableRights) throw;
      table = item->GetTable(aContext, this, TzvSqlOpenmode::somReadOnly);
    }
    if (table == nullptr) {
      if (!item->LocationStr().empty())
        RaiseTableNotOpenedAt(item->TablenameStr(), zvSqlTrimmedText(item->LocationStr()));
      RaiseTableNotOpened(item->TablenameStr(), item->AssignedLocation);
    }
    entry->SetTable(table);
    if (!ssRequestClose)
      ssRequestClose = zvNew<TzvRequestCloseHandlerEvent>([this](TzvObject*) { RequestCloseHandler(); });
    table->SetCloseNotification(ssRequestClose.Get());
  }

  ExpandWildcards(aContext);
  if (FCondExpWhere != nullptr) FCondExpWhere->MatchType(aContext, TzvFieldType::zvtBoolean);
  if (FCondExpHaving != nullptr) FCondExpHaving->MatchType(aContext, TzvFieldType::zvtBoolean);

  if (FColumnList == nullptr) {
    fBoundColumns = std::make_unique<TzvColumnList>();
    FColumnList = fBoundColumns.get();
  }
  FColumnList->Clear();
  if (FSelectionList != nullptr)
    FSelectionList->Traverse([this](TzvSqlNode* aNode, void*) { CollectColumnDef(aNode); }, nullptr, false);
  FHaveAggregates = false;
  if (FSelectionList != nullptr)
    FSelectionList->Traverse([this](TzvSqlNode* aNode, void*) { FlagAggregates(aNode); }, nullptr, false);

  if (FDistinct)
    for (int32_t i = 0; i < FColumnList->Count(); ++i) {
      TzvColumn* column = FColumnList->GetColumn(i);
      auto* expression = dynamic_cast<TzvSqlNode*>(column->FInfo);
      if (expression == nullptr) continue;
      const TzvFieldType type = expression->GetType(aContext);
      if (!zvBindDistinctRefuses(type)) continue;
      TzvString location = column->HasLocation() ? column->Location() : TzvString();
      if (location.empty())
        expression->Traverse(
            [&](TzvSqlNode* aNode, void*) {
              if (auto* ref = dynamic_cast<TzvSqlFieldRef*>(aNode); ref != nullptr && location.empty())
                location = ref->LocationStr();
            },
            nullptr, false);
      RaiseStatementError(zvFormat(u"The column %s%s has a data type (%s), which is not supported in DISTINCT operations",
                                   {column->Name(), location, GetFieldTypeName(type)}));
    }

  Bound = aContext != nullptr ? aContext->ContextID() : 0;
  BoundGen = aContext != nullptr ? aContext->Generation() : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Rebinding and close requests

void TzvSqlSELECT::CheckRebind(TzvSqlContext* aContext) {
  if (JoinLookupDepth() > 0 || Bound < 1 || aContext == nullptr) return;
  if (Bound == aContext->ContextID() && BoundGen == aContext->Generation()) return;
  if (FTableRefList == nullptr) return;
  for (int32_t i = 0; i < FTableRefList->Count(); ++i) {
    TzvSqlTableRef* item = FTableRefList->GetItem(i);
    TzvSqlTableProxy* table = item->TableInternal();
    if (table == nullptr && i < TablesReferencedByOrder->Count()) table = TablesReferencedByOrder->GetItem(i)->Table();
    TzvSqlJoinTableExp* join = item->TableExp() != nullptr ? item->TableExp()->JoinTableExp() : nullptr;
    const bool outerJoin = join != nullptr && (join->JoinType() == TzvSqlJoinType::jtLeftOuter ||
                                               join->JoinType() == TzvSqlJoinType::jtRightOuter ||
                                               join->JoinType() == TzvSqlJoinType::jtFullOuter);
    if ((table != nullptr && table->HasExternalIndices()) || outerJoin) {
      Unbind();
      return;
    }
  }
}

void TzvSqlSELECT::RequestCloseHandler() {
  IzvSqlLockContainer* container = LockContainer();
  container->Lock();
  try {
    // A statement in use keeps its tables; the container's lock keeps other threads from starting a run meanwhile.
    if (container->UseCount() == 0) Unbind();
  } catch (...) {
    container->UnLock();
    throw;
  }
  container->UnLock();
}

// ---------------------------------------------------------------------------------------------------------------
// Traversal callbacks

void TzvSqlSELECT::UnbindFieldRef(TzvSqlNode* aNode) {
  if (auto* ref = dynamic_cast<TzvSqlFieldRef*>(aNode)) ref->Unbind();
}

void TzvSqlSELECT::RegisterTableRef(TzvSqlNode* aNode, TzvSqlContext* aContext) {
  if (auto* ref = dynamic_cast<TzvSqlTableRef*>(aNode)) ref->AddTableReference(aContext, this);
}

void TzvSqlSELECT::CollectColumnDef(TzvSqlNode* aNode) {
  if (auto* selection = dynamic_cast<TzvSqlSelection*>(aNode)) selection->AddColumnDef(this);
}

void TzvSqlSELECT::FlagAggregates(TzvSqlNode* aNode) {
  if (dynamic_cast<TzvSqlAggregate*>(aNode) != nullptr) FHaveAggregates = true;
}

// ---------------------------------------------------------------------------------------------------------------
// Wildcard expansion

TzvSqlSelection* TzvSqlSELECT::CreateColumnSelection(const TzvString& aTableName, const TzvString& aFieldName,
                                                      bool aNotQualifiable) {
  auto* selection = new TzvSqlSelection(this);
  try {
    TzvSqlSimpleExpression* expression = selection->SimpleExpression();
    auto* term = new TzvSqlTerm(expression);
    expression->AddTerm(term);
    auto* factor = new TzvSqlFacColumn(term);
    term->AddFactor(factor);
    auto* ref = new TzvSqlFieldRef(factor);
    factor->SetFieldRef(ref);
    ref->SetTableNameStr(aTableName);
    ref->SetFieldNameStr(aFieldName);
    ref->FAddedByWildcard = true;
    selection->SetNotQualifiable(aNotQualifiable);
  } catch (...) {
    selection->Free();
    throw;
  }
  return selection;
}

void TzvSqlSELECT::ExpandTableFields(TzvSqlContext*, TzvSqlTableProxy* aTable, TzvSqlFieldRef* aColumnRef,
                                     int32_t aPosition) {
  if (aTable == nullptr) throw EAssertionFailed(u"Wildcard over a table that is not open");
  // Hidden fields (ORDER BY values a derived result carries) are not columns of the table.
  const int32_t fields = aTable->VisibleFieldCount();
  if (fields == 0) return;
  const TzvString label = zvBindTableLabel(aTable);
  int32_t count = fields;
  if (aColumnRef != nullptr) {
    aColumnRef->FWasWildcard = true;
    aColumnRef->FAddedByWildcard = true;
    aColumnRef->SetFieldNameStr(aTable->FieldNC(fields - 1)->FieldName());
    aColumnRef->SetTableNameStr(label);
    count = fields - 1;
  }
  for (int32_t k = 0; k < count; ++k)
    FSelectionList->Insert(aPosition + k, CreateColumnSelection(label, aTable->FieldNC(k)->FieldName(), false));
}

namespace {

// The walk of the FROM items for one wildcard (the local procedures AddTable and AddFieldsOfTable).
class TzvWildcardWalk {
public:
  TzvWildcardWalk(TzvSqlSELECT& aSelect, TzvSqlContext* aContext, TzvWildcardCollection& aCollected,
                  std::vector<TzvString>& aUsingTables)
      : fSelect(aSelect), fContext(aContext), fCollected(aCollected), fUsingTables(aUsingTables) {}

  // One FROM item: a join (both inputs), a derived table (aResult, its computed table), or a table reference.
  void AddTable(const TzvString& aFilter, TzvSqlTableExp* aExp, bool, TzvSqlUsingList* aUsing, TzvSqlTableRef* aRef,
                TzvSqlTableProxy* aResult) {
    if (aExp != nullptr && aExp->JoinTableExp() != nullptr) {
      TzvSqlJoinTableExp* join = aExp->JoinTableExp();
      for (TzvSqlTableRef* input : {join->TableRef1(), join->TableRef2()})
        if (input != nullptr)
          AddTable(aFilter, input->TableExp(), join->Natural(), join->UsingList(), input, nullptr);
      return;
    }
    if (aExp != nullptr) {
      TzvSqlTableProxy* table = aResult;
      if (table == nullptr && aRef != nullptr) table = aRef->GetResultTable(fContext);
      if (table == nullptr) throw EAssertionFailed(u"Derived table without result in a wildcard");
      if (aRef != nullptr && !aRef->AliasStr().empty()) table->SetAlias(aRef->AliasStr());
      if (!aFilter.empty() && !zvSameTextAscii(aFilter, zvBindTableLabel(table))) return;
      AddFieldsOfTable(aFilter, table, aExp->NestedTableExp() != nullptr ? nullptr : aUsing);
      return;
    }
    if (aRef == nullptr) throw EAssertionFailed(u"Wildcard over a FROM entry without its item");
    const TzvString name = aRef->AliasStr().empty() ? aRef->TablenameStr() : aRef->AliasStr();
    if (!aFilter.empty() && !zvSameTextAscii(aFilter, name)) return;
    TzvSqlTableProxy* table = aResult != nullptr ? aResult : aRef->TableInternal();
    if (table == nullptr) table = aRef->GetTable(fContext, aRef, TzvSqlOpenmode::somReadOnly);
    if (table == nullptr)
      TzvSqlNode::RaiseTableNotOpenedAt(aRef->TablenameStr(), zvSqlTrimmedText(aRef->LocationStr()));
    AddFieldsOfTable(aFilter, table, aUsing);
  }

private:
  void AddFieldsOfTable(const TzvString& aFilter, TzvSqlTableProxy* aTable, TzvSqlUsingList* aUsing) {
    const TzvString label = zvBindTableLabel(aTable);
    if (aUsing != nullptr) {
      // The copy of a merged column that an earlier table contributed goes.
      for (int32_t u = 0; u < aUsing->Count(); ++u)
        for (const TzvString& earlier : fUsingTables)
          fCollected.Remove(earlier + u"." + aUsing->GetItem(u)->ColumnNameStr());
      fUsingTables.push_back(label);
    }
    TzvSqlJoinTableExp* ownJoin = zvBindJoinOf(aTable);
    if (aFilter.empty() && ownJoin != nullptr && ownJoin->Natural() && ownJoin->TL2 != nullptr)
      for (int32_t f = 0; f < ownJoin->TL2->VisibleFieldCount(); ++f) {
        const TzvString field = ownJoin->TL2->FieldNC(f)->FieldName();
        if (zvBindHasField(ownJoin->TR2, field) && !fCollected.Has(field))
          fCollected.Add(field, fSelect.CreateColumnSelection(TzvString(), field, false));
      }
    if (aFilter.empty() && ownJoin != nullptr && ownJoin->UsingList() != nullptr)
      for (int32_t u = 0; u < ownJoin->UsingList()->Count(); ++u) {
        const TzvString field = ownJoin->UsingList()->GetItem(u)->ColumnNameStr();
        if (!fCollected.Has(field)) fCollected.Add(field, fSelect.CreateColumnSelection(TzvString(), field, true));
      }
    for (int32_t f = 0; f < aTable->VisibleFieldCount(); ++f) {
      const TzvString field = aTable->FieldNC(f)->FieldName();
      if (!IsMerged(aTable, ownJoin, aUsing, field)) {
        if (!label.empty())
          fCollected.Add(label + u"." + field, fSelect.CreateColumnSelection(label, field, false));
        else if (!fCollected.Has(field))
          fCollected.Add(field, fSelect.CreateColumnSelection(TzvString(), field, false));
      } else if (aFilter.empty() && !fCollected.Has(field)) {
        fCollected.Add(field, fSelect.CreateColumnSelection(TzvString(), field, false));
      }
    }
  }

  bool IsMerged(TzvSqlTableProxy* aTable, TzvSqlJoinTableExp* aOwnJoin, TzvSqlUsingList* aUsing,
                const TzvString& aField) const {
    if (zvBindUsingNames(aUsing, aField)) return true;
    if (aOwnJoin != nullptr) {
      if (zvBindUsingNames(aOwnJoin->UsingList(), aField)) return true;
      if (aOwnJoin->Natural() && zvBindHasField(aOwnJoin->TL2, aField) && zvBindHasField(aOwnJoin->TR2, aField))
        return true;
    }
    for (int32_t i = 0; i < fSelect.TablesReferencedByOrder->Count(); ++i) {
      TzvSqlTableProxy* other = fSelect.TablesReferencedByOrder->GetItem(i)->Table();
      if (other == nullptr || other == aTable) continue;
      TzvSqlJoinTableExp* join = zvBindJoinOf(other);
      if (join != nullptr && zvBindUsingNames(join->UsingList(), aField)) return true;
    }
    return false;
  }

  TzvSqlSELECT& fSelect;
  TzvSqlContext* fContext;
  TzvWildcardCollection& fCollected;
  std::vector<TzvString>& fUsingTables;
};

// The column reference of a select item that is exactly one column factor, or nil.
TzvSqlFieldRef* zvBindDirectColumnRef(TzvSqlSelection* aItem) {
  TzvSqlSimpleExpression* expression = aItem->SimpleExpression();
  if (expression == nullptr || expression->TermCount() != 1 || expression->Term(0)->FactorCount() != 1) return nullptr;
  auto* column = dynamic_cast<TzvSqlFacColumn*>(expression->Term(0)->Factor(0));
  return column != nullptr ? column->FieldRef() : nullptr;
}

// The column reference a select item stands for when it is one column factor, also when the parser wrapped it in
// a parenthesised condition of one plain predicate; nil otherwise.
TzvSqlFieldRef* zvBindItemColumnRef(TzvSqlSelection* aItem) {
  TzvSqlSimpleExpression* expression = aItem->SimpleExpression();
  for (int32_t depth = 0; expression != nullptr && depth < 16; ++depth) {
    if (expression->TermCount() != 1 || expression->Term(0)->FactorCount() != 1) return nullptr;
    TzvSqlFac* factor = expression->Term(0)->Factor(0);
    if (auto* column = dynamic_cast<TzvSqlFacColumn*>(factor)) return column->FieldRef();
    auto* wrapped = dynamic_cast<TzvSqlFacCond*>(factor);
    if (wrapped == nullptr || wrapped->CondExp() == nullptr || wrapped->CondExp()->CondTermCount() != 1) return nullptr;
    TzvSqlCondTerm* term = wrapped->CondExp()->GetCondTerm(0);
    if (term->CondFactorCount() != 1 || term->GetCondFactor(0)->UnaryNot()) return nullptr;
    auto* predicate = dynamic_cast<TzvSqlCPSimple*>(term->GetCondFactor(0)->CondPrimary());
    if (predicate == nullptr || predicate->SimpleExp2() != nullptr) return nullptr;
    expression = predicate->SimpleExp1();
  }
  return nullptr;
}

} // namespace

void TzvSqlSELECT::ExpandWildcards(TzvSqlContext* aContext) {
  // The expanded list is charged to the statement's budget: a wildcard over thousands of columns fails with the
  // memory cap's error rather than taking the server's memory. The previous expansion goes with the list it built.
  if (!fExpansionMemory) fExpansionMemory.reset(new TzvSqlMemoryAccount);
  fExpansionMemory->ReleaseAll();
  TzvSqlNodeCharge charge(*fExpansionMemory);
  FSelectStarFromSingleTable = true;
  if (fOrigSelectionList != nullptr) {
    // The result columns point into the list that goes.
    if (FColumnList != nullptr) FColumnList->Clear();
    FreeChild(FSelectionList);
    FSelectionList = fOrigSelectionList->Clone(this);
  } else if (FSelectionList != nullptr) {
    fOrigSelectionList = FSelectionList->Clone(this);
  }
  if (FSelectionList == nullptr) return;
  if (FSelectionList->Count() != 1) FSelectStarFromSingleTable = false;
  if (VerboseLogging()) LogVerbose(u"* ExpandWildcards");

  TzvWildcardCollection collected;
  std::vector<TzvString> usingTables;
  TzvWildcardWalk walk(*this, aContext, collected, usingTables);
  // Every entry, through the walk or, for an entry holding only an open table, in place.
  const auto addEntries = [&](const TzvString& aFilter, const TzvString& aDatabase, int32_t aPosition) {
    for (int32_t e = 0; e < TablesReferencedByOrder->Count(); ++e) {
      TzvInternalTableRef* entry = TablesReferencedByOrder->GetItem(e);
      if (entry->TableRef2 != nullptr || entry->TableExp != nullptr || entry->Table() == nullptr) {
        walk.AddTable(aFilter, entry->TableExp, false, nullptr, entry->TableRef2, entry->Table());
        continue;
      }
      TzvSqlTableProxy* table = entry->Table();
      if (!aFilter.empty() && !zvSameTextAscii(table->Name(), aFilter)) continue;
      if (!aDatabase.empty() && !zvSameTextAscii(entry->DatabaseName, aDatabase)) continue;
      ExpandTableFields(aContext, table, nullptr, aPosition);
    }
  };

  // Last to first: positions before the item stay valid while it is replaced.
  for (int32_t i = FSelectionList->Count() - 1; i >= 0; --i) {
    collected.Clear();
    TzvSqlSelection* item = FSelectionList->GetItem(i);
    TzvSqlFieldRef* ref = zvBindItemColumnRef(item);
    if (ref == nullptr || !ref->FieldNameStr().empty()) {
      FSelectStarFromSingleTable = false;
      continue;
    }
    const TzvString table = ref->TableNameStr();
    if (!table.empty()) {
      const TzvString database = ref->DatabaseNameStr();
      int32_t index = TablesReferencedByOrder->IndexOf(database, table);
      if (index < 0) {
        // A derived table is registered under a generated name and answers to its alias only.
        const int32_t alias = TableAliases->IndexOf(table);
        const int32_t position =
            alias >= 0 ? static_cast<int32_t>(reinterpret_cast<intptr_t>(TableAliases->Objects(alias))) : -1;
        if (position >= 0 && TablesReferencedByOrder->GetItem(position)->UnNamed &&
            TablesReferencedByOrder->GetItem(position)->Table() != nullptr)
          index = position;
      }
      if (index >= 0) {
        if (zvBindItemColumnRef(item) != zvBindDirectColumnRef(item)) {
          // The parser wrapped the wildcard in a parenthesised condition: it becomes one plain column.
          TzvSqlSelection* plain = CreateColumnSelection(table, TzvString(), false);
          FSelectionList->Remove(i);
          item->Free();
          FSelectionList->Insert(i, plain);
          ref = zvBindDirectColumnRef(plain);
        }
        ExpandTableFields(aContext, TablesReferencedByOrder->GetItem(index)->Table(), ref, i);
      } else {
        FSelectionList->Remove(i);
        item->Free();
        TzvSqlTableRef* found = TablesReferencedByOrder->FindTableRef(database, table, aContext);
        if (found == nullptr) throw EzvInternalSQLException(u"Unable to resolve table or alias " + table + u".");
        if (found->IsStandalone) found->Free();
        addEntries(table, database, i);
        collected.InsertInto(FSelectionList, i,
                             [&](TzvSqlSelection* aSelection) { return aSelection->RefersTo(table); });
      }
      if (TablesReferencedByOrder->Count() != 1) FSelectStarFromSingleTable = false;
    } else {
      FSelectionList->Remove(i);
      item->Free();
      addEntries(TzvString(), TzvString(), i);
      collected.InsertInto(FSelectionList, i, [](TzvSqlSelection*) { return true; });
    }
  }
  if (VerboseLogging()) LogVerbose(u"Expanded to :\r" + ToString());
}
