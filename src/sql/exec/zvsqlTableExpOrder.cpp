// ORDER BY, DISTINCT and TOP on a SELECT's materialised result: the hidden ORDER BY columns, the ORDER BY key
// descriptor, the sort, the DISTINCT decision and the duplicate removal, the TOP slice.
#include "zvsqlTableExpSelect.h"

#include <algorithm>

#include "zvllSysUtils.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlExprNode.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"
#include "zvsrServerTableCursor.h"

// Brings a SELECT's materialised result into its final order and size, working on the table proxy
// the caller passes in. MissingOrderColumns finds the ORDER BY names that no result column covers;
// SortResultIfNeeded turns the order list into a key through BuildOrderByIndex, then either
// rewrites the records in place or has the proxy sort with the same builder. Duplicate removal,
// the all-fields sort and the TOP slice each build a copy and transplant its cursor into the
// proxy. The state recorded in FRowBuilder lets the sort and the slice be skipped when row
// building has already done them.
std::atomic<bool> gzvSqlSortResultsInPlace{true};

namespace {

// The column factor of a result column whose expression is exactly one column factor; nil otherwise.
TzvSqlFacColumn* zvsqoSingleColumnFactor(const TzvColumn* aColumn) {
  // Both counts must be one: a sum has two terms and a product has one term with two factors, so
  // each gives nil. A lone factor of another kind fails the last cast.
  const auto* expr = dynamic_cast<const TzvSqlSimpleExpression*>(aColumn->FInfo);
  if (expr == nullptr || expr->TermCount() != 1 || expr->Term(0)->FactorCount() != 1) return nullptr;
  return dynamic_cast<TzvSqlFacColumn*>(expr->Term(0)->Factor(0));
}

// Some result column is one column factor whose printed text is one of aTexts (ASCII case folded).
bool zvsqoFactorTextIn(TzvColumnList* aColumns, std::initializer_list<TzvString> aTexts) {
  for (int32_t i = 0; i < aColumns->Count(); ++i) {
    TzvSqlFacColumn* factor = zvsqoSingleColumnFactor(aColumns->GetColumn(i));
    if (factor == nullptr) continue;
    const TzvString text = zvSqlTrimmedText(factor->ToString());
    for (const TzvString& t : aTexts)
      if (zvSameTextAscii(text, t)) return true;
  }
  return false;
}

// The field types an ORDER BY key compares as text.
constexpr TzvFieldTypes zvsqoTextTypes{TzvFieldType::zvtChar, TzvFieldType::zvtWideChar, TzvFieldType::zvtShortString,
                                       TzvFieldType::zvtNullString, TzvFieldType::zvtWideString};

// A temporary result without indices of its own is put in order in place: its records are rewritten in key order
// through the merge sort (which holds a bounded buffer and spills runs into temporary tables beyond it), so the
// client reads and navigates it in record order, with no B*-tree built on it and read through. False, with nothing
// changed, when the result cannot be sorted that way (another kind of cursor, a record engine that cannot rewrite
// its records): the caller sorts through an index then.
// Records holding BLOBs and keys that leave records out (NULLS ONLY, NOT NULL ONLY, a key filter) keep the index.
bool zvsqoSortInPlace(TzvSqlTableProxy* aResult, TzvIndexDescriptor* aIndex) {
  if (!aResult->IsTemp() || aResult->IndexCount() != 0) return false;
  auto* cursor = dynamic_cast<TzvServerTableCursor*>(aResult->Cursor());
  if (cursor == nullptr || cursor->FieldsDescriptor()->HasBlobFields(nullptr)) return false;
  // A key that is not a compound descriptor gives false here, before the result has been touched.
  auto* key = dynamic_cast<TzvCompKeyDescriptor*>(aIndex->KeyDescriptor());
  if (key == nullptr || key->Filter() != nullptr) return false;
  for (int32_t i = 0; i < key->KeyFieldCount(); ++i) {
    const TzvNullBehaviour nulls = key->KeyFields(i)->NullBehaviour();
    if (nulls == TzvNullBehaviour::nbFilterNull || nulls == TzvNullBehaviour::nbFilterNonNull) return false;
  }
  aResult->SetIndex(TzvString());
  const TzvResult code = cursor->stcSortRecords(aIndex);
  // Only this code means that the caller should try an index instead; other nonzero codes are real
  // failures and are thrown.
  if (code == zvrcCapabilityNotSupported) return false;
  if (code != 0) throw EzvSqlException(code);
  return true;
}

} // namespace

// Each name is tried in turn against the result column names, the printed text of plain column
// factors, the table alias and the alias's source table. What matches nowhere is returned with
// quotes stripped, once per name. Without an order list the answer is empty; without result
// columns an empty list stands in, so each named column is missing.
std::vector<TzvString> TzvSqlSELECT::MissingOrderColumns() {
  std::vector<TzvString> missing;
  if (FOrderList == nullptr) return missing;
  TzvColumnList none;
  TzvColumnList* columns = Columns() != nullptr ? Columns() : &none;
  for (int32_t i = 0; i < FOrderList->Count(); ++i) {
    TzvSqlOrderColumn* column = FOrderList->GetItem(i)->Column();
    // An item without a column is given by its position; BuildOrderByIndex checks its range.
    if (column == nullptr) continue;
    const TzvString qualified = column->QualifiedName();
    const TzvString name = StripQuotes(qualified);
    bool present = columns->Exists(name);
    if (!present && qualified.find(u'.') != TzvString::npos) {
      // Covers a renamed column: in SELECT t.a AS x ORDER BY t.a the result name is x, but the
      // factor still prints as t.a.
      if (zvsqoFactorTextIn(columns, {qualified})) {
        present = true;
      } else {
        TzvString field, alias;
        SplitAlias(qualified, field, alias);
        const int32_t at = TableAliases != nullptr ? TableAliases->IndexOf(alias) : -1;
        if (at >= 0) {
          present = columns->Exists(StripQuotes(field));
          if (!present && TablesReferencedByOrder != nullptr) {
            // The object slot of the alias list carries an integer position, not a pointer, hence
            // the cast. It is checked against the table list before being used as a subscript.
            const auto position = static_cast<int32_t>(reinterpret_cast<intptr_t>(TableAliases->Objects(at)));
            if (position >= 0 && position < TablesReferencedByOrder->Count()) {
              const TzvString source = TablesReferencedByOrder->GetItem(position)->Name;
              // With alias c for table customers, ORDER BY c.id also matches a column printed as
              // customers.id or plain id.
              present = zvsqoFactorTextIn(columns, {source + u"." + field, field});
            }
          }
        }
      }
    } else if (!present) {
      // An unqualified name matches a qualified result column whose part after the period is that name.
      for (int32_t c = 0; c < columns->Count() && !present; ++c) {
        const TzvString resultName = columns->GetColumn(c)->Name();
        const size_t period = resultName.rfind(u'.');
        present = period != TzvString::npos &&
                  zvSameTextAscii(std::u16string_view(resultName).substr(period + 1), qualified);
      }
    }
    if (present) continue;
    // The list stays sorted by the folded comparison, so an equal name can only sit at the
    // insertion point. ORDER BY b, A, a yields A, b: the result is in name order, not in ORDER BY
    // order.
    const auto place = std::lower_bound(missing.begin(), missing.end(), name, [](const TzvString& a, const TzvString& b) {
      return zvCompareTextAscii(a, b) < 0;
    });
    if (place == missing.end() || !zvSameTextAscii(*place, name)) missing.insert(place, name);
  }
  return missing;
}

// Adds one key field per ORDER BY item, in item order, so the first item is the major key. The
// caller owns the returned descriptor. The three unnamed flags have no effect.
TzvIndexDescriptor* TzvSqlSELECT::BuildOrderByIndex(
    TzvSqlContext* aContext, TzvDataDictionary* aDict,
    const std::function<int32_t(TzvSqlContext*, TzvDataDictionary*, const TzvString&)>& aResolveColumn, bool, bool,
    bool) {
  TzvIndexDescriptor* index = TzvIndexDescriptor::CreateStandalone(0, u"OrderByIndex", 0);
  try {
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    TzvFieldsDescriptor* fields = aDict->FieldsDescriptor();
    const int32_t fieldCount = fields->FieldCount();
    for (int32_t i = 0; FOrderList != nullptr && i < FOrderList->Count(); ++i) {
      TzvSqlOrderItem* item = FOrderList->GetItem(i);
      int32_t fieldNo;
      if (TzvSqlOrderColumn* column = item->Column(); column != nullptr) {
        const TzvString qualified = column->QualifiedName();
        fieldNo = aResolveColumn(aContext, aDict, qualified);
        if (fieldNo < 0 || fieldNo >= fieldCount)
          throw EzvInternalSQLException(u"Can't resolve order column '" + qualified + u"' at " + column->FieldNameLoc());
      } else {
        // Positions in ORDER BY count from one, field numbers from zero. With three fields, ORDER
        // BY 3 gives field 2, while 0 gives -1 and 4 gives 3, and both of these throw.
        fieldNo = item->Index() - 1;
        if (fieldNo < 0 || fieldNo >= fieldCount)
          throw EzvInternalSQLException(u"Column index in ORDER BY out of range: " +
                                        zvUtf8ToString(std::to_string(item->Index())));
      }
      TzvFieldDescriptor* field = fields->FieldDescriptor(fieldNo);
      TzvKeyFieldDescriptor* keyField;
      if (zvsqoTextTypes.Contains(field->FieldType())) {
        auto* text = static_cast<TzvExtTextKeyFieldDescriptor*>(
            key->Add(fieldNo, &TzvExtTextKeyFieldDescriptor::zvClassInfo));
        const bool itemLocale = item->LocaleInt() != 0 || item->CollationName() != nullptr ||
                                !item->CollationNameStr().empty();
        TzvLocaleDescriptor* fieldLocale = field->LocaleDescriptor();
        // A locale or collation on the ORDER BY item takes precedence over the field's own locale
        // and flags. When neither side has one, no locale descriptor is added.
        if (fieldLocale != nullptr || itemLocale) {
          TzvLocaleDescriptor* locale = text->AddLocaleDescriptor();
          if (itemLocale) {
            locale->SetLocale(item->Locale());
          } else {
            locale->SetLocale(fieldLocale->Locale());
            locale->SetFlags(fieldLocale->Flags());
          }
          // Applied after the field's flags have been copied, so the item's compare flags have the
          // last word.
          if (const TzvSqlCompareFlags* flags = item->CompareFlags(); flags != nullptr) {
            locale->SetIgnoreKanaType(flags->FIgnoreKanaType);
            locale->SetIgnoreNonSpace(flags->FIgnoreNonSpace);
            locale->SetIgnoreSymbols(flags->FIgnoreSymbols);
            locale->SetIgnoreWidth(flags->FIgnoreWidth);
            locale->SetUseStringSort(flags->FUseStringSort);
          }
        }
        // Case folding is set on the key field itself, so it also holds for text without a locale
        // descriptor.
        text->SetIgnoreCase(item->IgnoreCase());
        keyField = text;
      } else {
        keyField = key->Add(fieldNo);
      }
      keyField->SetAscend(!item->Descending());
      keyField->SetNullBehaviour(item->NullBehaviour());
    }
  } catch (...) {
    // Unresolved names and bad positions throw from the loop, when the caller has not yet received
    // the pointer and could not free it.
    index->Free();
    throw;
  }
  return index;
}

void TzvSqlSELECT::SortResultIfNeeded(TzvSqlContext* aContext, TzvSqlTableProxy* aResult) {
  if (FOrderList == nullptr || FOrderList->Count() == 0) return;
  if (FRowBuilder != nullptr) {
    if (FRowBuilder->SortedState == TzvSqlSortedState::ssOrdered) return;
    // Rows produced in reverse count as ordered only if the builder is also set to read them
    // backwards; otherwise they are sorted below.
    if (FRowBuilder->SortedState == TzvSqlSortedState::ssReversed && FRowBuilder->ReadReversed) return;
  }
  LogNormal(u"No existing index that matched the ORDER BY clause was found - sorting results");
  const auto resolve = [this](TzvSqlContext* aResolveContext, TzvDataDictionary* aDict, const TzvString& aName) {
    return OrderColumnFieldNo(aResolveContext, aDict, aName);
  };
  if (gzvSqlSortResultsInPlace.load(std::memory_order_relaxed) && aResult->IsTemp() && aResult->IndexCount() == 0) {
    // Frees the descriptor on success, on fallback and when the in-place sort throws. The fallback
    // does not reuse it: Sort gets a callback that builds a new one.
    struct TzvFreeIndex {
      TzvIndexDescriptor* Index;
      ~TzvFreeIndex() { Index->Free(); }
    } held{BuildOrderByIndex(aContext, aResult->Cursor()->Dictionary(), resolve, false, false, true)};
    // Rows may tie on the ORDER BY key, and all of them have to stay in the result.
    held.Index->SetDups(TzvIndexDups::idAll);
    if (zvsqoSortInPlace(aResult, held.Index)) return;
  }
  const TzvResult code = aResult->Sort(
      aContext,
      [this](TzvSqlContext* aSortContext, TzvDataDictionary* aDict, const TzvSqlColumnResolver& aResolve,
             bool aCaseSensitive, bool aIgnoreComposites, bool aBuildStandalone) {
        return BuildOrderByIndex(aSortContext, aDict, aResolve, aCaseSensitive, aIgnoreComposites, aBuildStandalone);
      },
      resolve, false, false);
  if (code != 0) throw EzvSqlException(code);
}

void TzvSqlSELECT::SortOnAllFields(TzvSqlTableProxy* aResult) {
  aResult->TransplantCursorFrom(aResult->CopySortedOnAllFields(this));
}

// Slices the rows in their present order, so sorting and duplicate removal must come first for TOP
// to pick the right ones. A negative limit leaves the result as it is.
void TzvSqlSELECT::ApplyTopLimit(TzvSqlTableProxy* aResult) {
  const int32_t limit = LimitInt();
  if (FRowBuilder != nullptr && FRowBuilder->Limit == limit) return;
  if (limit < 0) return;
  // The row count is needed to turn a percentage into a number of rows, rounded down: 10 percent
  // of 25 rows is 250 / 100, so 2.
  const int64_t rows = aResult->GetRecordCount();
  // A 32-bit count times a 32-bit row count always fits in 64 bits.
  const int64_t count = FLimitPercent ? static_cast<int64_t>(limit) * rows / 100 : limit;
  const int64_t start = FLimitStart;
  // A start beyond the last row leaves nothing: start 11 of 10 rows empties the result. Start 0 on
  // an empty result passes this test and returns at the next one.
  if (start > rows) {
    aResult->Empty();
    return;
  }
  // The copy is saved only when the slice would be the whole result, such as TOP 30 of 25 rows
  // with no start.
  if (start < 1 && count >= rows) return;
  TzvSqlTableProxy* slice = aResult->CopyLimited(aResult->Owner(), count, start, CopyBlobs(), IsView());
  // The pointer is cleared along with the deletion because the sort and limit steps test it for
  // null before reading the builder's state.
  if (FRowBuilder != nullptr && FRowBuilder->Copier() != nullptr && FRowBuilder->Copier()->ContainsBLOBFields()) {
    delete FRowBuilder;
    FRowBuilder = nullptr;
  }
  aResult->TransplantCursorFrom(slice);
}

// Tells whether the rows already come out distinct, which is considered only for a single
// non-temporary table. It can change that table's current index as a side effect.
bool TzvSqlSELECT::DistinctAsProduced(TzvSqlContext* aContext) {
  if (TablesReferencedByOrder == nullptr || TablesReferencedByOrder->Count() != 1) return false;
  TzvSqlTableProxy* table = TablesReferencedByOrder->GetItem(0)->Table();
  if (table == nullptr || table->IsTemp()) return false;
  std::vector<TzvString> names;
  std::vector<TzvSqlFieldProxy*> fields;
  TzvColumnList* columns = Columns();
  for (int32_t i = 0; columns != nullptr && i < columns->Count(); ++i) {
    TzvSqlFacColumn* factor = zvsqoSingleColumnFactor(columns->GetColumn(i));
    TzvSqlFieldProxy* field =
        factor != nullptr && factor->FieldRef() != nullptr ? factor->FieldRef()->GetField(aContext, false) : nullptr;
    // Stopping early leaves fewer names than result columns, which fails the size test below: for
    // a, b + 1 there is one name against two columns. A null column list leaves names empty, so
    // the test ends before columns is dereferenced.
    if (field == nullptr || field->OwnerTable() != table) break;
    names.push_back(field->Name());
    fields.push_back(field);
  }
  if (!names.empty() && names.size() == static_cast<size_t>(columns->Count()) &&
      table->HasUniqueKeyOn(names, FSpecialDistinct))
    return true;
  if (FSpecialInSubquery) {
    const TzvString index = table->IndexOnFields(fields, false, true, true, nullptr, true);
    if (!index.empty()) {
      // The answer rests on this index, so it is made the table's current one before returning
      // true.
      table->SetIndex(index);
      return true;
    }
  }
  return false;
}

void TzvSqlSELECT::RemoveDuplicates(TzvSqlContext* aContext, TzvSqlTableProxy* aResult) {
  aResult->TransplantCursorFrom(aResult->CopyUnique(aContext, this, true, CopyBlobs(), false, IsView(), false));
}

// Cuts at the first period: a.b.c gives alias a and name b.c, and text without a period is all
// name with an empty alias. aAlias is cleared before aText is read, so the two must not be the
// same string.
void TzvSqlSELECT::SplitAlias(const TzvString& aText, TzvString& aName, TzvString& aAlias) {
  aAlias.clear();
  const size_t period = aText.find(u'.');
  if (period == TzvString::npos) {
    aName = aText;
    return;
  }
  aAlias = aText.substr(0, period);
  aName = aText.substr(period + 1);
}
