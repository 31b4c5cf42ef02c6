// Column resolution through a joined table: names used under the join (its ON condition) resolve against the two
// inputs; a query outside a parenthesised join reaches a qualified column as the field of the join's result table.
// Every lookup through a reference raises the per-thread join lookup depth, so that the SELECT being resolved does
// not rebind itself meanwhile.
#include "zvsqlTableExpQuery.h"

#include "zvsqlFieldProxy.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

namespace {

// The name of an input in the ambiguity message: "[JoinResult]" for a join's result or a table without a name.
// (Every input is owned by the join while bound, so a join's result is told by the reference.)
TzvString zvJoinInputLabel(const TzvSqlTableProxy* aTable, const TzvSqlTableRef* aRef) {
  const bool joinResult = aRef->TableExp() != nullptr && aRef->TableExp()->JoinTableExp() != nullptr;
  if (aTable == nullptr || joinResult || aTable->IsJoinResult || aTable->Name().empty()) return u"[JoinResult]";
  return aTable->Name();
}

// A table under an alias is reached by the alias only: t1 x JOIN t1 ON x.a = t1.a names two inputs.
TzvSqlTableProxy* zvJoinSideTable(TzvSqlTableRef* aRef, TzvSqlJoinTableExp* aJoin, TzvSqlContext* aContext,
                                  const TzvString& aDatabaseName, const TzvString& aTableName) {
  if (!aRef->AliasStr().empty() && !zvSameTextAscii(aRef->AliasStr(), aTableName)) return nullptr;
  return aRef->FindTable(aContext, aJoin, aDatabaseName, aTableName);
}

bool zvJoinIsUsingColumn(const TzvSqlUsingList* aList, const TzvString& aColumn) {
  return aList != nullptr && aList->ReferencesFieldName(aColumn);
}

// The position of the first column whose object is aField or a field whose USING partner is aField; with aFull the
// merged columns that carry aField count too. -1 when none does.
int32_t zvJoinColumnOf(const TzvSQLJoinColumns* aColumns, const TzvSqlFieldProxy* aField, bool aFull) {
  for (int32_t i = 0; i < aColumns->Count(); ++i) {
    TzvObject* object = aColumns->Objects(i);
    if (object == aField) return i;
    if (auto* field = dynamic_cast<TzvSqlFieldProxy*>(object); field != nullptr && field->SlaveField() == aField)
      return i;
  }
  if (aFull)
    for (int32_t i = 0; i < aColumns->Count(); ++i)
      if (auto* merged = dynamic_cast<TzvSqlSimpleExpression*>(aColumns->Objects(i));
          merged != nullptr && (merged->LeftFullSlaveField == aField || merged->RightFullSlaveField == aField))
        return i;
  return -1;
}

} // namespace

TzvSqlFieldProxy* TzvSqlJoinTableExp::BindColumn(TzvSqlContext* aContext, bool aInAggregate,
                                                 const TzvString& aDatabaseName, const TzvString& aTableName,
                                                 const TzvString& aColumnName, const TzvString& aSourceLoc,
                                                 TzvSqlNode*& aBindingNode, TzvSqlBindingStyle& aBindingStyle,
                                                 bool& aIsOuterReference, bool aMustSucceed) {
  // Names under an unbound join (a simplification pass looking for constants) are not known yet; only a lookup that
  // must succeed binds the join first. A join node without inputs (a row builder's owner join made on its own)
  // leaves names to the enclosing nodes.
  if (!Bound && !Binding) {
    if (FTableRef1 == nullptr || FTableRef2 == nullptr)
      return TzvSqlLockNode::BindColumn(aContext, aInAggregate, aDatabaseName, aTableName, aColumnName, aSourceLoc,
                                        aBindingNode, aBindingStyle, aIsOuterReference, aMustSucceed);
    if (!aMustSucceed) return nullptr;
    BindJoin(aContext);
  }
  TzvSqlNode* parent = ContextParent();
  // The enclosing query's answer (embedded, never required to succeed for qualified names).
  auto askParent = [&](bool aMust) -> TzvSqlFieldProxy* {
    TzvSqlBindingStyle style = TzvSqlBindingStyle::bsEmbedded;
    return parent->BindColumn(aContext, aInAggregate, aDatabaseName, aTableName, aColumnName, aSourceLoc, aBindingNode,
                              style, aIsOuterReference, aMust);
  };
  if (!aTableName.empty()) {
    const bool merged = FNatural || zvJoinIsUsingColumn(FUsingList, aColumnName);
    if (merged) {
      if (aMustSucceed) RaiseUnknownQualifiedColumn(aTableName, aColumnName + aSourceLoc);
      return nullptr;
    }
    if (aBindingStyle == TzvSqlBindingStyle::bsCorrelation &&
        ((!FTableRef1->AliasStr().empty() && zvSameTextAscii(aTableName, FTableRef1->AliasStr())) ||
         (!FTableRef2->AliasStr().empty() && zvSameTextAscii(aTableName, FTableRef2->AliasStr())))) {
      if (aMustSucceed)
        throw EzvInternalSQLException(u"Invalid reference to table alias: " + aTableName + u"." + aColumnName);
      return nullptr;
    }
    TzvSqlTableProxy* table = nullptr;
    {
      TzvSqlSELECT::TJoinLookupGuard guard;
      table = zvJoinSideTable(FTableRef1, this, aContext, aDatabaseName, aTableName);
      if (table != nullptr && table != TL2) {
        TzvSqlFieldProxy* field = table->FieldByName(aColumnName);
        return field != nullptr ? FTableRef1->MapResultField(aContext, field) : nullptr;
      }
      if (table == nullptr) {
        table = zvJoinSideTable(FTableRef2, this, aContext, aDatabaseName, aTableName);
        if (table != nullptr && table != TR2) {
          TzvSqlFieldProxy* field = table->FieldByName(aColumnName);
          return field != nullptr ? FTableRef2->MapResultField(aContext, field) : nullptr;
        }
      }
    }
    if (table == nullptr) {
      if (parent == nullptr) RaiseUnknownQualifiedColumn(aTableName, aColumnName + aSourceLoc);
      TzvSqlFieldProxy* field = askParent(false);
      FIsDependent = field != nullptr;
      return field;
    }
    if (TzvSqlFieldProxy* field = table->FieldByName(aColumnName)) return field;
    if (parent == nullptr) RaiseUnknownQualifiedColumn(aTableName, aColumnName);
    return askParent(false);
  }

  TzvSqlFieldProxy* field = TL2 != nullptr ? TL2->FieldByName(aColumnName) : nullptr;
  if (TzvSqlFieldProxy* right = TR2 != nullptr ? TR2->FieldByName(aColumnName) : nullptr) {
    if (!FNatural && FUsingList == nullptr && field != nullptr)
      throw EzvInternalSQLException(zvFormat(
          u"Ambiguous column reference: Field \"%s\" - member of (%s)",
          {aColumnName, zvJoinInputLabel(TL2, FTableRef1) + u"(" + FTableRef1->AliasStr() + u") / " + zvJoinInputLabel(TR2, FTableRef2) + u"(" +
                            FTableRef2->AliasStr() + u")"}));
    field = right;
  }
  if (field != nullptr) return field;
  if (parent == nullptr) {
    if (aMustSucceed) RaiseUnknownColumn(aColumnName + aSourceLoc);
    return nullptr;
  }
  return askParent(aMustSucceed);
}

TzvSqlTableProxy* TzvSqlJoinTableExp::FindTable(TzvSqlContext* aContext, TzvSqlNode* aOwner,
                                                const TzvString& aDatabaseName, const TzvString& aTableName) {
  if (FTableRef1 != nullptr)
    if (TzvSqlTableProxy* table = FTableRef1->FindTable(aContext, aOwner, aDatabaseName, aTableName)) return table;
  return FTableRef2 != nullptr ? FTableRef2->FindTable(aContext, aOwner, aDatabaseName, aTableName) : nullptr;
}

TzvSqlFieldProxy* TzvSqlJoinTableExp::FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName,
                                                const TzvString& aTableName, const TzvString& aColumnName,
                                                const TzvString& aSourceLoc) {
  TzvSqlLockUse use(*this);
  if (!Bound) BindJoin(aContext);
  if (aTableName.empty()) {
    if (TzvSqlFieldProxy* field = TL2->FieldByName(aColumnName)) return field;
    if (TzvSqlFieldProxy* field = TR2->FieldByName(aColumnName)) return field;
    RaiseUnknownColumn(aColumnName + aSourceLoc);
  }
  if (zvJoinIsUsingColumn(FUsingList, aColumnName)) return nullptr;
  TzvSqlFieldProxy* found = nullptr;
  {
    TzvSqlSELECT::TJoinLookupGuard guard;
    TzvString text;
    found = FTableRef1->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc, text);
    if (found != nullptr) {
      // A common column of a NATURAL join cannot be qualified.
      if (FNatural && TR2->FieldByName(aColumnName) != nullptr) return nullptr;
    } else {
      found = FTableRef2->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc, text);
      if (found != nullptr && FNatural && TL2->FieldByName(aColumnName) != nullptr) return nullptr;
    }
  }
  if (found == nullptr) return nullptr;
  EnsureResultTable(false, aContext);
  const int32_t position = zvJoinColumnOf(Columns, found, FJoinType == TzvSqlJoinType::jtFullOuter);
  return position >= 0 && FResultTable != nullptr ? FResultTable->FieldNC(position) : nullptr;
}

TzvSqlFieldProxy* TzvSqlJoinTableExp::MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField) {
  if (aField == nullptr) return nullptr;
  TzvSqlTableProxy* result = GetResultTable(aContext);
  if (result == nullptr) return nullptr;
  int32_t position = Columns->IndexOfObject(aField);
  if (position < 0 && FTableRef1 != nullptr)
    if (TzvSqlFieldProxy* mapped = FTableRef1->MapResultField(aContext, aField))
      position = Columns->IndexOfObject(mapped);
  if (position < 0 && FTableRef2 != nullptr)
    if (TzvSqlFieldProxy* mapped = FTableRef2->MapResultField(aContext, aField))
      position = Columns->IndexOfObject(mapped);
  return position >= 0 ? result->FieldNC(position) : nullptr;
}

TzvSqlTableProxy* TzvSqlJoinTableExp::GetFieldsFromTable(const TzvString& aName, std::vector<TzvSqlFieldProxy*>& aList,
                                                         TzvSqlContext* aContext) {
  for (TzvSqlTableRef* side : {FTableRef1, FTableRef2}) {
    if (side == nullptr ||
        (!zvSameTextAscii(aName, side->AliasStr()) && !zvSameTextAscii(aName, side->TablenameStr())))
      continue;
    TzvSqlTableProxy* result = GetResultTable(aContext);
    for (int32_t i = 0; i < Columns->Count(); ++i) {
      auto* field = dynamic_cast<TzvSqlFieldProxy*>(Columns->Objects(i));
      if (field == nullptr) continue;
      const TzvSqlTableProxy* input = side == FTableRef1 ? TL2 : TR2;
      if (field->OwnerTable() == input || side->IsResultTable(field->OwnerTable()) ||
          (field->SlaveField() != nullptr && field->SlaveField()->OwnerTable() == input))
        aList.push_back(field);
    }
    return result;
  }
  for (TzvSqlTableRef* side : {FTableRef1, FTableRef2}) {
    TzvSqlTableExp* exp = side != nullptr ? side->TableExp() : nullptr;
    if (exp != nullptr && exp->JoinTableExp() != nullptr)
      if (TzvSqlTableProxy* table = exp->JoinTableExp()->GetFieldsFromTable(aName, aList, aContext)) return table;
  }
  return nullptr;
}

bool TzvSqlJoinTableExp::IsAmbiguousColumn(const TzvString& aColumnName) {
  // A USING column is merged, as every common column of a NATURAL join is.
  if (FNatural || zvJoinIsUsingColumn(FUsingList, aColumnName)) return false;
  return TL2 != nullptr && TR2 != nullptr && TL2->FieldByName(aColumnName) != nullptr &&
         TR2->FieldByName(aColumnName) != nullptr;
}
