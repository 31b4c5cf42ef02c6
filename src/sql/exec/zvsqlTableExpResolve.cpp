// Column resolution of the SELECT node: which table of the query a name belongs to, ambiguity, and the hand-over of
// unknown names to the enclosing query (which makes the query correlated).
//
// A qualified name is looked up by table name first (only a table opened without alias answers to its bare name),
// then as an alias, then inside the FROM items' own table expressions, and last in the enclosing query. An
// unqualified name is looked up in every table of the query; an exact reference (a field named by its own table)
// wins over one reached through a join's merged column, and two inexact ones are ambiguous.
//
// Enclosing lookups: a "not found" answer of the enclosing query (an unknown or invalid column) counts as not found
// here; every other failure (ambiguity, the grouping rule, the request deadline, a cancel, an engine error) passes
// through. A reference can mark the query dependent, never clear the mark, within one binding.
#include "zvsqlTableExpSelect.h"

#include <string_view>

#include "zvsqlFieldProxy.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

namespace {

// The label of a table in the ambiguity message: "join result" for a join's, else its alias, else its name.
TzvString zvResolveLabel(const TzvSqlTableProxy* aTable) {
  if (aTable == nullptr) return {};
  if (aTable->IsJoinResult || dynamic_cast<TzvSqlJoinTableExp*>(aTable->Owner()) != nullptr) return u"join result";
  return aTable->Alias().empty() ? aTable->Name() : aTable->Alias();
}

// A location text to follow a message directly: " at line %d, pos %d" as it comes, a bare one after a blank.
TzvString zvResolveAt(const TzvString& aSourceLoc) {
  return aSourceLoc.empty() || aSourceLoc[0] == u' ' ? aSourceLoc : u" " + aSourceLoc;
}

// Whether an enclosing lookup's failure only says that the name is not known there.
bool zvResolveIsNotFound(const EzvInternalSQLException& aError) {
  const TzvString text = aError.Message();
  for (std::u16string_view marker : {std::u16string_view(u"Unknown column"), std::u16string_view(u"Invalid column reference"),
                                     std::u16string_view(u"Unable to resolve the identifier"),
                                     std::u16string_view(u"No node could resolve the column")})
    if (text.find(marker) != TzvString::npos) return true;
  return false;
}

// The enclosing node's answer for a name this query does not know (nil when there is none, or it does not know it
// either).
TzvSqlFieldProxy* zvResolveEnclosing(TzvSqlNode* aParent, TzvSqlContext* aContext, bool aInAggregate,
                                     const TzvString& aDatabaseName, const TzvString& aTableName,
                                     const TzvString& aColumnName, const TzvString& aSourceLoc,
                                     TzvSqlNode* aBindingNode, bool& aIsOuterReference, bool aMustSucceed) {
  if (aParent == nullptr) return nullptr;
  TzvSqlNode* bindingNode = aBindingNode;
  TzvSqlBindingStyle style = TzvSqlBindingStyle::bsCorrelation;
  try {
    return aParent->BindColumn(aContext, aInAggregate, aDatabaseName, aTableName, aColumnName, aSourceLoc, bindingNode,
                               style, aIsOuterReference, aMustSucceed);
  } catch (const EzvInternalSQLException& e) {
    if (!zvResolveIsNotFound(e)) throw;
    return nullptr;
  }
}

} // namespace

int32_t TzvSqlSELECT::TableRefIxBoundFrom(const TzvSqlNode* aBindingNode) const {
  if (aBindingNode == nullptr || FTableRefList == nullptr) return -1;
  for (int32_t i = 0; i < FTableRefList->Count(); ++i)
    if (FTableRefList->GetItem(i) == aBindingNode || FTableRefList->GetItem(i)->IsParentTo(aBindingNode)) return i;
  return -1;
}

TzvSqlFieldProxy* TzvSqlSELECT::BindColumn(TzvSqlContext* aContext, bool aInAggregate, const TzvString& aDatabaseName,
                                           const TzvString& aTableName, const TzvString& aColumnName,
                                           const TzvString& aSourceLoc, TzvSqlNode*& aBindingNode,
                                           TzvSqlBindingStyle& aBindingStyle, bool& aIsOuterReference,
                                           bool aMustSucceed) {
  aIsOuterReference = false;
  if (TablesReferencedByOrder == nullptr) throw EAssertionFailed(u"Column resolved on a query without table registry");
  TzvSqlFieldProxy* result = nullptr;

  // ---- unqualified ----
  if (aTableName.empty()) {
    const int32_t entries = TablesReferencedByOrder->Count();
    for (int32_t i = 0; i < entries; ++i) {
      TzvInternalTableRef* entry = TablesReferencedByOrder->GetItem(i);
      if (TzvSqlTableProxy* table = entry->Table()) {
        TzvSqlFieldProxy* field = table->FieldByName(aColumnName);
        // A join answers for its own columns, and says whether its answer is exact.
        if (field != nullptr && (table->IsJoinResult || dynamic_cast<TzvSqlJoinTableExp*>(table->Owner()) != nullptr))
          field = FTableRefList != nullptr
                      ? FTableRefList->FindField(aContext, aDatabaseName, TzvString(), aColumnName, aSourceLoc)
                      : nullptr;
        if (field != nullptr) {
          if (result == nullptr || field->ExactReference())
            result = field;
          else if (!result->ExactReference())
            throw EzvInternalSQLException(
                zvFormat(u"Ambiguous column reference:\"%s\" - member of %s and %s%s",
                         {aColumnName, zvResolveLabel(field->OwnerTable()), zvResolveLabel(result->OwnerTable()),
                          zvResolveAt(aSourceLoc)}));
        }
      }
      TzvSqlTableRef* item = FTableRefList != nullptr && i < FTableRefList->Count() ? FTableRefList->GetItem(i) : nullptr;
      if (item != nullptr && item->TableExp() != nullptr && item->TableExp()->JoinTableExp() != nullptr &&
          item->IsAmbiguousColumn(aColumnName))
        throw EzvInternalSQLException(zvFormat(u"Ambiguous column reference:\"%s\"%s", {aColumnName, zvResolveAt(aSourceLoc)}));
    }
    if (result != nullptr) return result;

    bool furtherOut = false;
    result = zvResolveEnclosing(ContextParent(), aContext, aInAggregate, aDatabaseName, aTableName, aColumnName,
                                aSourceLoc, this, furtherOut, aMustSucceed);
    if (result != nullptr) {
      // Marked dependent when the answer came from further out, or from an enclosing table whose name none of
      // this query's FROM items has.
      bool dependent = furtherOut;
      if (!dependent && IsNestedQuery(this)) {
        const TzvSqlTableProxy* owner = result->OwnerTable();
        const TzvString ownerName = owner != nullptr ? owner->Name() : TzvString();
        bool sameName = false;
        for (int32_t i = 0; FTableRefList != nullptr && i < FTableRefList->Count() && !sameName; ++i)
          sameName = !ownerName.empty() && FTableRefList->GetItem(i)->TablenameStr() == ownerName;
        dependent = !sameName;
      }
      if (dependent) FIsDependent = true;
      aIsOuterReference = dependent;
      return result;
    }
    if (aMustSucceed) RaiseUnknownColumn(aColumnName + aSourceLoc);
    return nullptr;
  }

  // ---- qualified ----
  TzvSqlTableProxy* table = nullptr;
  const int32_t byName = TablesReferencedByOrder->IndexOf(aDatabaseName, aTableName);
  TzvInternalTableRef* entry = byName >= 0 ? TablesReferencedByOrder->GetItem(byName) : nullptr;
  // A table opened with an alias is reached by the alias only.
  if (entry != nullptr && (entry->Table() == nullptr || entry->Table()->Alias().empty())) {
    const int32_t from = TableRefIxBoundFrom(aBindingNode);
    if (from != -1 && from != byName) {
      // Written inside another FROM item: the table is not visible there.
      if (aMustSucceed) RaiseUnknownQualifiedColumn(aTableName, aColumnName + aSourceLoc);
      return nullptr;
    }
    table = entry->Table();
    if (table == nullptr) {
      if (!aMustSucceed) return nullptr;
      TzvSqlTableRef* item = entry->TableRef2;
      FindTable(aContext, this, aTableName, aDatabaseName);
      if (item != nullptr && FTableRefList != nullptr && FTableRefList->IndexOf(item) >= 0)
        entry->SetTable(item->TableInternal());
      table = entry->Table();
      if (table == nullptr) throw EAssertionFailed(u"Table not resolved:" + entry->Name + aSourceLoc);
    }
  } else {
    const int32_t alias = TableAliases->IndexOf(aTableName);
    if (alias >= 0) {
      const auto position = static_cast<int32_t>(reinterpret_cast<intptr_t>(TableAliases->Objects(alias)));
      TzvInternalTableRef* aliased = TablesReferencedByOrder->GetItem(position);
      table = aliased->Table();
      if (table == nullptr && aliased->TableRef2 != nullptr) table = aliased->TableRef2->GetResultTable(aContext);
      if (table == nullptr) {
        if (aMustSucceed) RaiseInvalidColumnRef(aTableName + u"." + aColumnName + aSourceLoc);
        return nullptr;
      }
    } else {
      // The FROM items' own table expressions (joins, derived tables), unless that lookup is what asks.
      if (!BindingDown && aBindingStyle != TzvSqlBindingStyle::bsEmbedded && FTableRefList != nullptr) {
        BindingDown = true;
        try {
          result = FTableRefList->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc);
        } catch (...) {
          BindingDown = false;
          throw;
        }
        BindingDown = false;
      }
      if (result == nullptr && IsNestedQuery(this)) {
        bool furtherOut = false;
        result = zvResolveEnclosing(ContextParent(), aContext, aInAggregate, aDatabaseName, aTableName, aColumnName,
                                    aSourceLoc, aBindingNode, furtherOut, false);
        aIsOuterReference = true;
        FIsDependent = true;
      }
      if (result == nullptr && aMustSucceed) RaiseInvalidColumnRef(aTableName + u"." + aColumnName + aSourceLoc);
      return result;
    }
  }

  result = table->FieldByName(aColumnName);
  if (result == nullptr) {
    if (aMustSucceed) RaiseUnknownQualifiedColumn(aTableName, aColumnName + aSourceLoc);
    return nullptr;
  }
  // A nested query may reach a grouped query's columns only through its grouping columns, or inside an aggregate,
  // which is then computed over this query's groups (an outer aggregate).
  if (FGroupColumnList != nullptr && aBindingStyle == TzvSqlBindingStyle::bsCorrelation && !aInAggregate &&
      !FGroupColumnList->Contains(aContext, aColumnName))
    throw EzvInternalSQLException(zvFormat(u"Correlated column referenced must appear in the grouping list:%s.%s%s",
                                           {aTableName, aColumnName, zvResolveAt(aSourceLoc)}));
  return result;
}

TzvSqlFieldProxy* TzvSqlSELECT::FindField(TzvSqlContext* aContext, const TzvString& aFieldName,
                                          const TzvString& aSourceLoc) {
  TzvString database, table, column;
  const size_t first = aFieldName.find(u'.');
  if (first == TzvString::npos) {
    column = aFieldName;
  } else {
    const TzvString rest = aFieldName.substr(first + 1);
    const size_t second = rest.find(u'.');
    if (second == TzvString::npos) {
      table = aFieldName.substr(0, first);
      column = rest;
    } else {
      database = aFieldName.substr(0, first);
      table = rest.substr(0, second);
      column = rest.substr(second + 1);
    }
  }
  TzvSqlNode* bindingNode = nullptr;
  TzvSqlBindingStyle style = TzvSqlBindingStyle::bsNormal;
  bool outer = false;
  return BindColumn(aContext, false, database, table, column, aSourceLoc, bindingNode, style, outer, true);
}

TzvSqlTableProxy* TzvSqlSELECT::FindTable(TzvSqlContext* aContext, TzvSqlNode* aOwner, const TzvString& aTableName,
                                          const TzvString& aDatabaseName) {
  TzvSqlLockUse use(*this);
  return FTableRefList != nullptr ? FTableRefList->FindTable(aContext, aOwner, aDatabaseName, aTableName) : nullptr;
}
