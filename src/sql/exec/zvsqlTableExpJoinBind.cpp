// Binding of a joined table: the clause checks, the two inputs opened with the join as owner, the equality
// condition of NATURAL and USING joins, and the join column list that defines the result's columns.
//
// Column naming: NATURAL and USING put the merged columns first (one per common or listed name), then the other
// left columns, then the other right columns; a right column whose name a left one has gets "_2" (the smallest
// free number) under USING, "table.name" under ON and CROSS. A merged column is the field whose type wins the
// propagation (INNER), the left field (LEFT), the right field (RIGHT) or a COALESCE of both (FULL, and every USING
// column, strict except for FULL).
#include "zvsqlTableExpQuery.h"

#include <optional>
#include <unordered_map>

#include "zvsqlCPComp.h"
#include "zvsqlCoalesce.h"
#include "zvsqlCondExp.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlFactors.h"
#include "zvsqlFactorsNested.h"
#include "zvsdFieldDescriptor.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

namespace {

// The field whose type wins the propagation of the two; the left one on equal types or when no rule applies.
TzvSqlFieldProxy* zvJoinPropagatedField(TzvSqlFieldProxy* aLeft, TzvSqlFieldProxy* aRight) {
  const TzvFieldType left = aLeft->GetType(), right = aRight->GetType();
  if (left == right) return aLeft;
  if (IsNumericType(left) && IsNumericType(right)) return PropagateNumericType(left, right) != left ? aRight : aLeft;
  if (IsCharType(left) && IsCharType(right)) return PropagateCharType(left, right) != left ? aRight : aLeft;
  return aLeft;
}

// The name a join input answers to: its alias, else its table name (empty for an unnamed derived table).
TzvString zvJoinSideName(const TzvSqlTableRef* aRef) {
  return aRef->AliasStr().empty() ? aRef->TablenameStr() : aRef->AliasStr();
}

// The join column list being built, with its names hashed: a long chain of joins, each adding "name_k" columns,
// stays linear instead of searching the list per candidate.
class TzvJoinColumnNames {
public:
  explicit TzvJoinColumnNames(TzvSQLJoinColumns* aColumns) : fColumns(aColumns) {}
  int32_t IndexOf(const TzvString& aName) const {
    const auto found = fIndex.find(Folded(aName));
    return found == fIndex.end() ? -1 : found->second;
  }
  void Add(const TzvString& aName, TzvObject* aObject) {
    const int32_t position = fColumns->AddObject(aName, aObject);
    fIndex.emplace(Folded(aName), position);
  }
  // aBase + "_" + k for the smallest k from 2 that is free (names are only added, so a k found taken stays taken).
  TzvString FreeName(const TzvString& aBase) {
    int64_t& k = fNext[Folded(aBase)];
    if (k < 2) k = 2;
    for (;; ++k) {
      TzvString name = aBase + u"_" + zvIntToDecStr(static_cast<long long>(k));
      if (IndexOf(name) < 0) return name;
    }
  }

private:
  // The names become field names of the result table: folded as field names are.
  static TzvString Folded(const TzvString& aName) { return zvFieldNameLowerCase(aName); }
  TzvSQLJoinColumns* fColumns;
  std::unordered_map<TzvString, int32_t> fIndex;
  std::unordered_map<TzvString, int64_t> fNext;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Column expressions

TzvSqlSimpleExpression* TzvSqlJoinTableExp::CreateColumnExpression(TzvSqlNode* aParent, TzvSqlTableRef* aRef,
                                                                   TzvSqlFieldProxy* aField) {
  auto* expression = new TzvSqlSimpleExpression(aParent);
  try {
    auto* term = new TzvSqlTerm(expression);
    expression->AddTerm(term);
    auto* factor = new TzvSqlFacColumn(term);
    term->AddFactor(factor);
    auto* ref = new TzvSqlFieldRef(factor);
    factor->SetFieldRef(ref);
    ref->SetTableNameStr(aRef->SQLName());
    ref->SetFieldNameStr(aField->FieldName());
    ref->SetField(aField);
  } catch (...) {
    expression->Free();
    throw;
  }
  return expression;
}

TzvSqlSimpleExpression* TzvSqlJoinTableExp::CreateMergedColumn(TzvSqlFieldProxy* aLeft, TzvSqlFieldProxy* aRight,
                                                               bool aStrict) {
  auto* expression = new TzvSqlSimpleExpression(this);
  try {
    auto* term = new TzvSqlTerm(expression);
    expression->AddTerm(term);
    auto* factor = new TzvSqlFacFunc(term);
    term->AddFactor(factor);
    auto* coalesce = new TzvSqlsfCoalesce(factor);
    factor->FScalarFunc = coalesce;
    coalesce->fStrictTypes = aStrict;
    const bool leftFirst = zvJoinPropagatedField(aLeft, aRight) == aLeft;
    coalesce->AddArg(CreateColumnExpression(coalesce, leftFirst ? FTableRef1 : FTableRef2, leftFirst ? aLeft : aRight));
    coalesce->AddArg(CreateColumnExpression(coalesce, leftFirst ? FTableRef2 : FTableRef1, leftFirst ? aRight : aLeft));
    expression->LeftFullSlaveField = aLeft;
    expression->RightFullSlaveField = aRight;
  } catch (...) {
    expression->Free();
    throw;
  }
  return expression;
}

// ---------------------------------------------------------------------------------------------------------------
// Binding

namespace {

// Adds "aLeft = aRight" as a factor of aTerm.
void zvJoinAddEquality(TzvSqlJoinTableExp* aJoin, TzvSqlCondTerm* aTerm, TzvSqlFieldProxy* aLeft,
                       TzvSqlFieldProxy* aRight) {
  auto* factor = new TzvSqlCondFactor(aTerm);
  aTerm->AddCondFactor(factor);
  auto* predicate = new TzvSqlCPSimple(factor);
  factor->SetCondPrimary(predicate);
  predicate->SetRelOp(TzvSqlRelOp::roEQ);
  predicate->SetSimpleExp1(aJoin->CreateColumnExpression(predicate, aJoin->TableRef1(), aLeft));
  predicate->SetSimpleExp2(aJoin->CreateColumnExpression(predicate, aJoin->TableRef2(), aRight));
}

// A qualified selection or grouping reference of a USING column is refused.
void zvJoinCheckUsingReferences(TzvSqlJoinTableExp* aJoin, const TzvString& aColumn) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(aJoin->OwnerSelect());
  if (select == nullptr) return;
  const TzvSqlTableRef* sides[] = {aJoin->TableRef1(), aJoin->TableRef2()};
  if (TzvSqlSelectionList* list = select->SelectionList())
    for (int32_t i = 0; i < list->Count(); ++i) {
      TzvSqlSimpleExpression* expression = list->GetItem(i)->SimpleExpression();
      if (expression == nullptr) continue;
      for (const TzvSqlTableRef* side : sides) {
        const TzvString name = zvJoinSideName(side);
        if (!name.empty() && expression->RefersTo(name) && expression->RefersTo2(name, aColumn))
          throw EzvInternalSQLException(u"Qualified selection reference of field used in using clause is not allowed (" +
                                        name + u"." + aColumn + u")!");
      }
    }
  if (TzvSqlGroupColumnList* groups = select->GroupColumnList())
    for (int32_t i = 0; i < groups->Count(); ++i) {
      const TzvString item = zvSqlTrimmedText(groups->Item(i)->ToString());
      for (const TzvSqlTableRef* side : sides) {
        const TzvString qualified = side->TablenameStr() + u"." + aColumn;
        if (zvSameTextAscii(item, qualified))
          throw EzvInternalSQLException(u"Qualified grouping reference of field used in using clause is not allowed (" +
                                        qualified + u")!");
      }
    }
}

// A join's bind counts as several expression levels against the SQL layer's depth cap: binding a nested input binds
// and fills the join inside it first, a much deeper stack than one expression level. A long chain of joins so ends
// with the cap's statement error instead of overflowing the stack.
class TzvJoinDepthGuard {
public:
  TzvJoinDepthGuard() {
    for (std::optional<TzvSqlExprDepthGuard>& level : fLevels) level.emplace();
  }

private:
  std::optional<TzvSqlExprDepthGuard> fLevels[8];
};

// Opens one input with the join as owner.
TzvSqlTableProxy* zvJoinOpenInput(TzvSqlJoinTableExp* aJoin, TzvSqlTableRef* aRef, TzvSqlContext* aContext) {
  TzvSqlTableProxy* table = aRef->GetTable(aContext, aJoin, TzvSqlOpenmode::somReadOnly);
  if (table == nullptr) TzvSqlNode::RaiseTableNotOpenedAt(aRef->TablenameStr(), zvSqlTrimmedText(aRef->LocationStr()));
  return table;
}

} // namespace

void TzvSqlJoinTableExp::BindJoin(TzvSqlContext* aContext) {
  TzvSqlLockUse use(*this);
  if (Binding || Bound) return;
  const TzvJoinDepthGuard depth;
  Binding = true;
  FIsDependent = false;
  try {
    // 1. Clause checks.
    if (FNatural && FCondExp != nullptr) RaiseStatementError(u"ON clause on natural joins not allowed");
    if (FNatural && FUsingList != nullptr) RaiseStatementError(u"USING clause on natural joins not allowed");
    if (!FNatural && FJoinType != TzvSqlJoinType::jtCross && FCondExp == nullptr && FUsingList == nullptr)
      RaiseStatementError(u"ON or USING clause expected");
    // 2. The ON condition resolves again against the inputs opened now.
    if (FCondExp != nullptr)
      FCondExp->Traverse(
          [](TzvSqlNode* aNode, void*) {
            if (auto* ref = dynamic_cast<TzvSqlFieldRef*>(aNode)) ref->Unbind();
          },
          nullptr, false);
    if (FTableRef1 == nullptr || FTableRef2 == nullptr) throw EAssertionFailed(u"Join without both inputs");
    // 3. The two sides must be told apart.
    if (zvSameTextAscii(zvJoinSideName(FTableRef1), zvJoinSideName(FTableRef2)))
      RaiseStatementError(u"Ambiguous table reference:" + zvJoinSideName(FTableRef2) + FTableRef2->LocationStr());
    // 4. Inputs, monitors, refreshers, close requests.
    TL2 = zvJoinOpenInput(this, FTableRef1, aContext);
    TL2Monitor = TL2->GetLifetimeMonitor();
    TR2 = zvJoinOpenInput(this, FTableRef2, aContext);
    TR2Monitor = TR2->GetLifetimeMonitor();
    RL = FTableRef1->TableExp() != nullptr ? FTableRef1->TableExp()->Refresh() : TzvSqlTableRefresher();
    RR = FTableRef2->TableExp() != nullptr ? FTableRef2->TableExp()->Refresh() : TzvSqlTableRefresher();
    if (!sjteRequestClose)
      sjteRequestClose = zvNew<TzvRequestCloseHandlerEvent>([this](TzvObject*) { HandleRequestClose(); });
    TL2->SetCloseNotification(sjteRequestClose.Get());
    TR2->SetCloseNotification(sjteRequestClose.Get());
    // 5. The condition and the column list.
    ClearColumns();
    FreeChild(UsingCondExp);
    TzvJoinColumnNames names(Columns);
    const int32_t leftCount = TL2->VisibleFieldCount(), rightCount = TR2->VisibleFieldCount();
    if (FNatural || FUsingList != nullptr) {
      UsingCondExp = new TzvSqlCondExp(this);
      auto* term = new TzvSqlCondTerm(UsingCondExp);
      UsingCondExp->AddCondTerm(term);
      int32_t merged = 0;
      if (FNatural) {
        for (int32_t i = 0; i < leftCount; ++i) {
          TzvSqlFieldProxy* left = TL2->FieldNC(i);
          TzvSqlFieldProxy* right = TR2->FieldByName(left->FieldName());
          if (right == nullptr) continue;
          left->SetExactReference(true);
          right->SetExactReference(true);
          zvJoinAddEquality(this, term, left, right);
          switch (FJoinType) {
          case TzvSqlJoinType::jtRightOuter: names.Add(left->FieldName(), right); break;
          case TzvSqlJoinType::jtFullOuter: names.Add(left->FieldName(), CreateMergedColumn(left, right, false)); break;
          case TzvSqlJoinType::jtLeftOuter: names.Add(left->FieldName(), left); break;
          default: {
            TzvSqlFieldProxy* winner = zvJoinPropagatedField(left, right);
            names.Add(winner->FieldName(), winner);
          }
          }
          ++merged;
        }
      } else {
        for (int32_t u = 0; u < FUsingList->Count(); ++u) {
          const TzvString column = FUsingList->GetItem(u)->ColumnNameStr();
          TzvSqlFieldProxy* left = TL2->FieldByName(column);
          if (left == nullptr) RaiseUnknownQualifiedColumn(FTableRef1->SQLName(), column);
          TzvSqlFieldProxy* right = TR2->FieldByName(column);
          if (right == nullptr) RaiseUnknownQualifiedColumn(FTableRef2->SQLName(), column);
          left->SetExactReference(true);
          right->SetExactReference(true);
          left->SetSlaveField(right);
          right->SetSlaveField(left);
          zvJoinCheckUsingReferences(this, column);
          zvJoinAddEquality(this, term, left, right);
          names.Add(left->FieldName(),
                             CreateMergedColumn(left, right, FJoinType != TzvSqlJoinType::jtFullOuter));
          ++merged;
        }
      }
      if (term->CondFactorCount() > 0)
        UsingCondExp->MatchType(aContext, TzvFieldType::zvtBoolean);
      else
        FreeChild(UsingCondExp);
      for (int32_t i = 0; i < leftCount; ++i)
        if (names.IndexOf(TL2->FieldNC(i)->FieldName()) < 0) names.Add(TL2->FieldNC(i)->FieldName(), TL2->FieldNC(i));
      for (int32_t i = 0; i < rightCount; ++i) {
        TzvSqlFieldProxy* right = TR2->FieldNC(i);
        const TzvString name = right->FieldName();
        const int32_t found = names.IndexOf(name);
        if (found < 0)
          names.Add(name, right);
        else if (found >= merged && FUsingList != nullptr)
          names.Add(names.FreeName(name), right);
      }
    } else {
      for (int32_t i = 0; i < leftCount; ++i) names.Add(TL2->FieldNC(i)->FieldName(), TL2->FieldNC(i));
      const TzvString rightName = FTableRef2->TablenameStr();
      for (int32_t i = 0; i < rightCount; ++i) {
        TzvSqlFieldProxy* right = TR2->FieldNC(i);
        TzvString name = right->FieldName();
        if (names.IndexOf(name) >= 0) {
          name = rightName.empty() ? name : rightName + u"." + name;
          if (names.IndexOf(name) >= 0) name = names.FreeName(name);
        }
        names.Add(name, right);
      }
      if (FCondExp != nullptr && FCondExp->GetType(aContext) != TzvFieldType::zvtBoolean)
        throw EzvInternalSQLException(zvFormat(u"An ON condition of a JOIN must be an expression of Boolean type: \"%s\"",
                                               {zvSqlTrimmedText(FCondExp->ToString())}));
    }
    // 6. The plan log.
    if (TzvSqlNode* select = OwnerSelect(); select != nullptr && select->VerboseLogging()) {
      select->LogVerbose(u"Total columncount: " + zvIntToDecStr(static_cast<long long>(TL2->FieldCount() + TR2->FieldCount())));
      select->LogVerbose(u"Referenced columncount: " + zvIntToDecStr(static_cast<long long>(Columns->Count())));
    }
  } catch (...) {
    ClearColumns();
    FreeChild(UsingCondExp);
    Binding = false;
    throw;
  }
  Bound = true;
  Binding = false;
}

bool TzvSqlJoinTableExp::HasMetaTableBase() {
  if (fHaveCheckedMetaTables) return fHasMetatable;
  bool found = false;
  if (TzvSqlNode* owner = Owner())
    owner->Traverse(
        [&found](TzvSqlNode* aNode, void*) {
          auto* ref = dynamic_cast<TzvSqlTableRef*>(aNode);
          if (ref != nullptr && ref->TableInternal() != nullptr && ref->TableInternal()->IsMetaTable()) found = true;
        },
        nullptr, true);
  fHasMetatable = found;
  fHaveCheckedMetaTables = true;
  return found;
}

bool TzvSqlJoinTableExp::IsInRoutineOrLoop() const {
  for (const TzvSqlNode* node = Parent(); node != nullptr; node = node->Parent()) {
    const std::u16string_view name = node->ClassName();
    if (name == u"TzvSqlCREATEPROC" || name == u"TzvSqlCREATEFUNC" || name == u"TzvSqlCREATETRIGGER" ||
        name == u"TzvSqlWHILE" || name == u"TzvSqlREPEAT")
      return true;
  }
  return false;
}
