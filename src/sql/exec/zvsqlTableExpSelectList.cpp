/*
 * Implements the syntax-tree nodes for select items, ORDER BY entries, USING columns and VALUES
 * rows. Nodes own their child nodes and copy them by cloning; lists mostly answer a question by
 * asking item after item until one settles it. Select items also name the result columns, through
 * a per-thread cache of the names already taken. A VALUES item can hold a lone literal in a
 * compact form and builds a full expression when a caller needs one. The stream methods work in
 * pairs: each load must read fields in exactly the order the save wrote them.
 */
#include "zvsqlTableExpSelectList.h"

#include <cstdint>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zvllLocale.h"
#include "zvllNames.h"
#include "zvsqlFactors.h"
#include "zvsqlLiteral.h"
#include "zvsqlTableExp.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"

namespace {

// Delphi's Trim: every character up to U+0020 goes at both ends.
TzvString zvSelTrim(const TzvString& aText) {
  size_t b = 0, e = aText.size();
  // A text of blanks only drives b up to e, so the second loop ends at once and the result is
  // empty; IsStarSelection counts on that.
  while (b < e && aText[b] <= u' ')
    ++b;
  while (e > b && aText[e - 1] <= u' ')
    --e;
  return aText.substr(b, e - b);
}

// Works on its own copy of the text. Letters outside ASCII keep their case, so two names that
// differ only in the case of such a letter count as different wherever this folding is used.
TzvString zvSelUpperAscii(TzvString aText) {
  for (char16_t& c : aText)
    c = zvUpCaseAscii(c);
  return aText;
}

// The printed item, trimmed and upper-cased (ASCII), begins with aPrefix.
bool zvSelPrintedStartsWith(const TzvSqlNode* aItem, const TzvString& aPrefix) {
  const TzvString text = zvSelUpperAscii(zvSelTrim(aItem->ToString()));
  // The prefix must arrive upper-cased, since only the text is folded here. A text shorter than
  // the prefix is simply compared as a whole and found unequal; compare with position 0 does not
  // throw on an empty text.
  return text.compare(0, aPrefix.size(), aPrefix) == 0;
}

// The names a column list holds while a select list fills it (see TzvSqlSelection::AddColumnDef).
struct TzvSelNameCache {
  // Serves as an identity mark only: it is compared with the list at hand and never dereferenced,
  // so it may outlast the list.
  const TzvColumnList* List = nullptr;
  // Starts at -1, a count no list has.
  int32_t Count = -1;
  TzvString LastName;
  // Upper-cased names, so that names differing only in ASCII case collide.
  std::unordered_set<TzvString> Taken;
  // Keyed by the upper-cased base name; the value is the first suffix not yet tried for it.
  std::unordered_map<TzvString, int64_t> NextSuffix;
};
// One cache per thread, so filling a list needs no lock; it remembers one list at a time, and
// switching between two lists rebuilds it at every switch.
thread_local TzvSelNameCache tlsSelNameCache;

// A column reference written as a call of an unqualified, unquoted name: a routine, not a column.
bool zvSelIsUnqualifiedFunction(TzvSqlFieldRef& aRef) {
  return aRef.TableNameStr().empty() && !aRef.Quoted() && aRef.HasArgList();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlSelection

TzvSqlSelection::TzvSqlSelection(TzvSqlNode* aParent) : TzvSqlColumnDefiner(aParent) {
  // Every item gets an expression from the start. Together with the null check in
  // SetSimpleExpression this lets the other methods use FSimpleExpression without testing it.
  FSimpleExpression = new TzvSqlSimpleExpression(this);
}

TzvSqlSelection::~TzvSqlSelection() {
  FreeChild(FSimpleExpression);
  FreeChild(FColumn);
}

// Takes ownership of the new alias and frees the old one. Setting the alias already held must
// return first, or the node would be freed and then kept; null removes the alias.
void TzvSqlSelection::SetColumn(TzvSqlColumn* aColumn) {
  if (aColumn == FColumn) return;
  FreeChild(FColumn);
  FColumn = aColumn;
}

// Takes ownership like SetColumn, but refuses null, and does so before the old expression is
// freed, so a refused call leaves the item usable.
void TzvSqlSelection::SetSimpleExpression(TzvSqlSimpleExpression* aExpression) {
  if (aExpression == FSimpleExpression) return;
  if (aExpression == nullptr) throw EAssertionFailed(u"Select item without an expression");
  FreeChild(FSimpleExpression);
  FSimpleExpression = aExpression;
}

// Searches the parent list for this item, so the cost grows with the length of the list and the
// result changes when earlier items are removed. An item whose parent is not a select list raises
// instead of returning -1.
int32_t TzvSqlSelection::Index() const {
  const auto* list = dynamic_cast<const TzvSqlSelectionList*>(Parent());
  if (list == nullptr) throw EAssertionFailed(u"Select item outside a select list");
  const int32_t index = list->IndexOf(this);
  if (index < 0) throw EAssertionFailed(u"Select item not held by its select list");
  return index;
}

// Adds one result column to the target, named by the alias or, without one, by an identifier made
// from the expression's title. Equal names get a numbered suffix: three items called Total become
// Total, Total_2 and Total_3. The target must already have its column list.
void TzvSqlSelection::AddColumnDef(TzvSqlColumnListOwner* aTarget) {
  if (aTarget == nullptr || aTarget->Columns() == nullptr) throw EAssertionFailed(u"Select item without column list");
  TzvColumnList* columns = aTarget->Columns();
  TzvString base = FColumn != nullptr ? FColumn->ColumnNameStr() : TzvString();
  if (base.empty()) base = zvMakeValidIdent(FSimpleExpression->GetTitle(false));
  // A list of many equal names would cost a pass over the list per candidate suffix (cubic in the list's length).
  // The names taken, upper-cased (ASCII), and the next suffix to try per name are kept for the list being filled,
  // valid while the list is the one this routine filled last with the count and last name it left, so each item
  // costs about one lookup; the search checks the request deadline as it goes.
  TzvSelNameCache& cache = tlsSelNameCache;
  const int32_t count = columns->Count();
  // Comparing the count and the last name as well as the address catches a list changed elsewhere,
  // or a new list at the address of an old one. On a mismatch the names are read again from the
  // list and the suffix counters start over.
  if (cache.List != columns || cache.Count != count ||
      (count > 0 && columns->GetColumn(count - 1)->Name() != cache.LastName)) {
    cache.List = columns;
    cache.Taken.clear();
    cache.NextSuffix.clear();
    for (int32_t i = 0; i < count; ++i)
      cache.Taken.insert(zvSelUpperAscii(columns->GetColumn(i)->Name()));
  }
  // Count and last name are recorded after the column went in, because these are what the next
  // call compares with the list.
  const auto add = [&](const TzvString& aName) {
    columns->AddColumn(aName, FSimpleExpression);
    cache.Count = columns->Count();
    cache.LastName = aName;
  };
  const TzvString upperBase = zvSelUpperAscii(base);
  // The insert is test and reservation in one: it succeeds only if the name was free. The column
  // itself gets the name in its original case.
  if (cache.Taken.insert(upperBase).second) {
    add(base);
    return;
  }
  constexpr size_t cMaxName = 128;
  // A base name seen for the first time starts at 0, which the loop raises to 2. The reference
  // stays valid during the search, as nothing else is put into the map meanwhile.
  int64_t& next = cache.NextSuffix[upperBase];
  // Has no upper bound on n: the loop ends when a free name is found or the deadline check raises.
  // If the list already holds an explicit Total_2, the second Total skips 2 and becomes Total_3.
  for (int64_t n = std::max<int64_t>(next, 2);; ++n) {
    // Binding outside a request (no deadline set on the thread) is not cut short.
    if ((n & 1023) == 0 && zvGetTimeout() != 0) zvCheckRemainingTime();
    const TzvString suffix = u"_" + zvIntToDecStr(static_cast<long long>(n));
    // Shortens the base, not the suffix, so the result stays within 128 characters: a base of 128
    // with suffix _2 keeps its first 126, and with _10 its first 125. Cut names can collide again,
    // which is why the candidate is tested as a whole.
    const TzvString candidate = base.substr(0, cMaxName - suffix.size()) + suffix;
    if (cache.Taken.insert(zvSelUpperAscii(candidate)).second) {
      next = n + 1;
      add(candidate);
      return;
    }
  }
}

bool TzvSqlSelection::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FSimpleExpression->AllColumnReferencesQualified(aAliasName, aQualRefList);
}
bool TzvSqlSelection::IsAggregateExpression(bool aStrict) {
  return FSimpleExpression->IsAggregateExpression(aStrict);
}
bool TzvSqlSelection::IsColumnRefExpr() {
  return FSimpleExpression->IsColumnRefExpr();
}
TzvFieldType TzvSqlSelection::GetType(TzvSqlContext* aContext) {
  return FSimpleExpression->GetType(aContext);
}
bool TzvSqlSelection::RefersTo(const TzvString& aTableName) {
  return FSimpleExpression->RefersTo(aTableName);
}
bool TzvSqlSelection::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSimpleExpression->RefersTo2(aTableName, aColumnName);
}
bool TzvSqlSelection::RefersToContextVars(TzvSqlContext* aContext) {
  return FSimpleExpression->RefersToContextVars(aContext);
}
bool TzvSqlSelection::Simplify(TzvSqlContext* aContext) {
  return FSimpleExpression->Simplify(aContext);
}

// Makes this item a deep copy of the source. The self-check has to come before anything is freed,
// because source and target would be the same nodes.
void TzvSqlSelection::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlSelection*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  if (source == this) return;
  // The clone is complete before SetSimpleExpression frees the old expression, so a clone that
  // throws leaves the old one in place.
  SetSimpleExpression(static_cast<TzvSqlSimpleExpression*>(source->FSimpleExpression->Clone(this)));
  FreeChild(FColumn);
  if (source->FColumn != nullptr) FColumn = static_cast<TzvSqlColumn*>(source->FColumn->Clone(this));
}

bool TzvSqlSelection::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlSelection*>(aNode);
  return other != nullptr && NodesIdentical(FSimpleExpression, other->FSimpleExpression) &&
         NodesIdentical(FColumn, other->FColumn);
}

TzvString TzvSqlSelection::ToString() const {
  // The parser wraps every select expression in a parenthesised condition of its own (one term, one factor); the
  // item prints the condition alone, so that the text reads back into the same tree and names keep their own text.
  const TzvSqlFacCond* wrapper = nullptr;
  // The wrapper may be dropped only if it is the whole expression. With a second term or factor
  // the parentheses carry meaning: (a + b) * c must not print as a + b * c.
  if (FSimpleExpression->TermCount() == 1 && FSimpleExpression->Term(0)->FactorCount() == 1 &&
      FSimpleExpression->Term(0)->FAddOp == TzvSqlAddOp::aoPlus) {
    wrapper = dynamic_cast<const TzvSqlFacCond*>(FSimpleExpression->Term(0)->Factor(0));
    // A minus in front of the parentheses belongs to the wrapper, so printing the condition alone
    // would lose the sign; such an item prints in full.
    if (wrapper != nullptr && (wrapper->FUnaryMinus || wrapper->CondExp() == nullptr)) wrapper = nullptr;
  }
  TzvString text = wrapper != nullptr ? u" " + zvSqlTrimmedText(wrapper->CondExp()->ToString())
                                      : FSimpleExpression->ToString();
  if (FColumn != nullptr) text += u" AS" + FColumn->ToString();
  return text;
}

// Visits the item first, then its expression, then the alias, so a callback sees a parent before
// its children.
void TzvSqlSelection::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  FSimpleExpression->Traverse(aCallback, aUserData, aIncludeNested);
  if (FColumn != nullptr) FColumn->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlSelection::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FSimpleExpression);
  aStream.WriteNodeOpt(FColumn);
}

void TzvSqlSelection::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetSimpleExpression(aStream.ReadNodeAs<TzvSqlSimpleExpression>(this));
  // An item stored without an alias yields null here, which also clears an alias the item had
  // before loading.
  SetColumn(aStream.ReadNodeOptAs<TzvSqlColumn>(this));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlSelectionList

TzvSqlSelectionList::TzvSqlSelectionList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {
  // The base list must not free the items, since FreeItems does so itself and Remove hands an item
  // out alive.
  SetOwnsItems(false);
}

TzvSqlSelectionList::~TzvSqlSelectionList() {
  // Needed because the base list does not own the items and would leave them allocated.
  FreeItems();
}

// Frees each distinct item once, even if the list holds the same pointer twice, and leaves the
// list empty and ready for refilling, as Assign and LoadFromStream need.
void TzvSqlSelectionList::FreeItems() {
  std::vector<TzvSqlNode*> items;
  items.reserve(static_cast<size_t>(Count()));
  for (int32_t i = 0; i < Count(); ++i)
    items.push_back(TzvSqlNodeList::GetItem(i));
  // Emptied before the first item is freed, so the list never holds a pointer to a freed item.
  TzvSqlNodeList::Clear();
  std::unordered_set<TzvSqlNode*> freed;
  for (TzvSqlNode* item : items)
    if (item != nullptr && freed.insert(item).second) item->Free();
}

// The cast is unchecked: the list must hold nothing but TzvSqlSelection nodes.
TzvSqlSelection* TzvSqlSelectionList::GetItem(int32_t aIndex) const {
  return static_cast<TzvSqlSelection*>(TzvSqlNodeList::GetItem(aIndex));
}

TzvSqlSelectionList* TzvSqlSelectionList::Clone(TzvSqlNode* aParent) const {
  return static_cast<TzvSqlSelectionList*>(TzvSqlNode::Clone(aParent));
}

// Takes the item out without freeing it: from then on it belongs to the caller. The list is
// rebuilt from the remaining items, so with A, B, C a Remove(1) leaves A, C in that order and B
// alive.
void TzvSqlSelectionList::Remove(int32_t anIndex) {
  std::vector<TzvSqlNode*> items;
  for (int32_t i = 0; i < Count(); ++i)
    if (i != anIndex) items.push_back(TzvSqlNodeList::GetItem(i));
  // Runs before Clear, so a bad index raises while the list still holds all its items.
  if (anIndex < 0 || anIndex >= Count()) TzvSqlNodeList::GetItem(anIndex); // the list's own index error
  TzvSqlNodeList::Clear();
  for (TzvSqlNode* item : items)
    TzvSqlNodeList::Add(item);
}

void TzvSqlSelectionList::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlSelectionList*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  // Without this, FreeItems would destroy the very items about to be cloned.
  if (source == this) return;
  FreeItems();
  for (int32_t i = 0; i < source->Count(); ++i)
    Add(source->GetItem(i)->Clone(this));
}

void TzvSqlSelectionList::LoadFromStream(TzvSqlPSMReader& aStream) {
  FreeItems();
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    Add(aStream.ReadNodeAs<TzvSqlSelection>(this));
}

// Stops at the first item that reports true, so the items after it are not visited in that call. A
// caller that wants the whole list handled repeats the call until it returns false.
bool TzvSqlSelectionList::Simplify(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->Simplify(aContext)) return true;
  return false;
}

bool TzvSqlSelectionList::RefersTo(const TzvString& aTableName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlSelectionList::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersTo(aTableName, aColumnName)) return true;
  return false;
}

bool TzvSqlSelectionList::RefersToContextVars(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersToContextVars(aContext)) return true;
  return false;
}

// An empty list counts as qualified. On a false result aQualRefList may already hold names from
// the items before the failing one.
bool TzvSqlSelectionList::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  for (int32_t i = 0; i < Count(); ++i)
    if (!GetItem(i)->AllColumnReferencesQualified(aAliasName, aQualRefList)) return false;
  return true;
}

// Judges by printed text: with alias emp every item must begin with EMP. once trimmed and
// upper-cased. Only the beginning is looked at, not references further on. An empty alias gives
// false, an empty list true.
bool TzvSqlSelectionList::IsQualifiedColumnList(const TzvString& aAliasName) {
  if (aAliasName.empty()) return false;
  const TzvString prefix = zvSelUpperAscii(aAliasName) + u".";
  for (int32_t i = 0; i < Count(); ++i)
    if (!zvSelPrintedStartsWith(GetItem(i), prefix)) return false;
  return true;
}

// The star has no text of its own: it is recognised as a single item that prints as nothing but
// blanks. An alias on the item would add text and end the match.
bool TzvSqlSelectionList::IsStarSelection() {
  return Count() == 1 && zvSelTrim(GetItem(0)->ToString()).empty();
}

// Callback for QualifyColumns, called for every node of the walk; nodes that are not column
// references, and references that already name a table, pass through unchanged.
void TzvSqlSelectionList::QualifyFieldRef(TzvSqlNode* aNode, void* aUserData) {
  auto* ref = dynamic_cast<TzvSqlFieldRef*>(aNode);
  if (ref == nullptr || !ref->TableNameStr().empty()) return;
  const auto* data = static_cast<const TQualifyData*>(aUserData);
  // A table name of a single dot changes nothing. Calls are left out because f(x) turned into
  // emp.f(x) would no longer name the routine.
  if (data->TableName != u"." && !zvSelIsUnqualifiedFunction(*ref)) ref->SetTableNameStr(data->TableName);
}

// Gives the unqualified references in the select expressions the table name; an empty name leaves
// the list as it is. Aliases are not walked, as they name results and not source columns.
void TzvSqlSelectionList::QualifyColumns(const TzvString& aTableName) {
  if (aTableName.empty()) return;
  const TzvString prefix = zvSelUpperAscii(aTableName) + u".";
  // Lives on the stack and is passed by address, which is enough because Traverse has finished
  // with it when it returns.
  TQualifyData data{aTableName};
  for (int32_t i = 0; i < Count(); ++i) {
    TzvSqlSelection* item = GetItem(i);
    // Compares the item's own printed text, so an item that already begins with the table name is
    // not walked at all. The walk passes false for nested nodes, leaving those with their own
    // names.
    if (!zvSelPrintedStartsWith(item, prefix))
      item->SimpleExpression()->Traverse(&TzvSqlSelectionList::QualifyFieldRef, &data, false);
  }
}

// Appends the item that stands for the star: one term with one column factor whose field reference
// has neither table nor name set. The expression has the usual shape, so the other methods need no
// special case for it.
void TzvSqlSelectionList::AddSelectAll() {
  auto* item = new TzvSqlSelection(ListOwner());
  try {
    auto* term = new TzvSqlTerm(item->SimpleExpression());
    item->SimpleExpression()->AddTerm(term);
    auto* factor = new TzvSqlFacColumn(term);
    term->AddFactor(factor);
    factor->SetFieldRef(new TzvSqlFieldRef(factor));
    Add(item);
  } catch (...) {
    // Reached when building or adding failed; freeing the item takes along the parts already
    // attached to it.
    item->Free();
    throw;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlOrderColumn

namespace {

// A name in double quotes when it holds a blank or is a reserved word.
TzvString zvSelQuotedName(const TzvString& aName) {
  // One blank is enough to need quotes: order date becomes "order date", while a plain name that
  // is not reserved stays bare.
  if (aName.find(u' ') != TzvString::npos || IsReservedName(aName)) return u"\"" + aName + u"\"";
  return aName;
}

} // namespace

TzvString TzvSqlOrderColumn::QuotedFieldName() const {
  return zvSelQuotedName(FieldNameStr());
}

// Quotes the field part only: field order date in table emp gives emp."order date".
TzvString TzvSqlOrderColumn::QualifiedName() const {
  const TzvString table = TableNameStr();
  return table.empty() ? QuotedFieldName() : table + u"." + QuotedFieldName();
}

// A column without a table fails. A column of another table passes too, but only names that belong
// to aAliasName are collected; the list may be null if the caller wants just the answer.
bool TzvSqlOrderColumn::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  const TzvString table = TableNameStr();
  if (table.empty()) return false;
  if (aQualRefList != nullptr && zvSameTextAscii(table, aAliasName)) aQualRefList->Add(FieldNameStr());
  return true;
}

void TzvSqlOrderColumn::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlOrderColumn*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  SetTableNameStr(source->TableNameStr());
  SetFieldNameStr(source->FieldNameStr());
}

// Names compare without regard to ASCII case, so EMP.Name equals emp.NAME.
bool TzvSqlOrderColumn::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlOrderColumn*>(aNode);
  return other != nullptr && zvSameTextAscii(TableNameStr(), other->TableNameStr()) &&
         zvSameTextAscii(FieldNameStr(), other->FieldNameStr());
}

TzvString TzvSqlOrderColumn::ToString() const {
  const TzvString table = TableNameStr();
  return table.empty() ? u" " + FieldNameStr() : u" " + table + u"." + FieldNameStr();
}

void TzvSqlOrderColumn::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) {
  aCallback(this, aUserData);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlOrderItem

TzvSqlOrderItem::~TzvSqlOrderItem() {
  FreeChild(FColumn);
  FreeChild(FCompareFlags);
}

// Owns the column; null turns the item into one that sorts by FIndex, the position of a result
// column.
void TzvSqlOrderItem::SetColumn(TzvSqlOrderColumn* aColumn) {
  if (aColumn == FColumn) return;
  FreeChild(FColumn);
  FColumn = aColumn;
}

void TzvSqlOrderItem::SetCompareFlags(TzvSqlCompareFlags* aFlags) {
  if (aFlags == FCompareFlags) return;
  FreeChild(FCompareFlags);
  FCompareFlags = aFlags;
}

// The collation name has two sources, a parser token or a plain string. Setting the token clears
// the string, so a stale string cannot show up if the token is later removed.
void TzvSqlOrderItem::SetCollationName(PTokenRecord aToken) noexcept {
  FCollationName = aToken;
  FCollationNameStr.clear();
}

// The token wins when both are present, and its text is read afresh at every call, so the token
// has to live as long as the item refers to it.
TzvString TzvSqlOrderItem::CollationNameStr() const {
  if (FCollationName != nullptr) return TokenToStrStripQW(FCollationName);
  return FCollationNameStr;
}

// Setting the name the item already has changes nothing and keeps the token. Otherwise the token
// must be dropped, or CollationNameStr would go on returning its text.
void TzvSqlOrderItem::SetCollationNameStr(const TzvString& aText) {
  if (aText == CollationNameStr()) return;
  FCollationNameStr = aText;
  FCollationName = nullptr;
}

// Resolves the collation name on first use and keeps the number, with 0 meaning not resolved yet.
// An item without a collation returns 0. Once resolved, the item prints LOCALE with the number
// where it printed COLLATE with the name before.
uint32_t TzvSqlOrderItem::Locale() {
  if (FLocaleInt == 0) {
    const TzvString collation = CollationNameStr();
    if (!collation.empty()) {
      const int32_t locale = zvLocaleFromCollation(collation);
      // The failure is not kept: every later read raises again, and no -1 ever stands for a locale.
      if (locale == -1) throw EzvInternalSQLException(zvFormat(u"Unknown collation:%s", {collation}));
      FLocaleInt = locale;
    }
  }
  return static_cast<uint32_t>(FLocaleInt);
}

bool TzvSqlOrderItem::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  // A positional item names a result column, which needs no qualifier.
  return FColumn == nullptr || FColumn->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

void TzvSqlOrderItem::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlOrderItem*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  if (source == this) return;
  if (source->FColumn != nullptr) SetColumn(static_cast<TzvSqlOrderColumn*>(source->FColumn->Clone(this)));
  FIndex = source->FIndex;
  FDescending = source->FDescending;
  FIgnoreCase = source->FIgnoreCase;
  FreeChild(FCompareFlags);
  if (source->FCompareFlags != nullptr)
    FCompareFlags = static_cast<TzvSqlCompareFlags*>(source->FCompareFlags->Clone(this));
  FLocaleInt = source->FLocaleInt;
  FNullBehaviour = source->FNullBehaviour;
}

bool TzvSqlOrderItem::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlOrderItem*>(aNode);
  return other != nullptr && FDescending == other->FDescending && FIndex == other->FIndex &&
         NodesIdentical(FColumn, other->FColumn) && FIgnoreCase == other->FIgnoreCase &&
         NodesIdentical(FCompareFlags, other->FCompareFlags) && FLocaleInt == other->FLocaleInt &&
         FNullBehaviour == other->FNullBehaviour;
}

TzvString TzvSqlOrderItem::ToString() const {
  // The column as a name the grammar reads back: a blank or reserved table or field name is quoted (QualifiedName
  // leaves the table name as it is, for the column lookups that match it).
  TzvString text = u" " + zvIntToDecStr(FIndex);
  if (FColumn != nullptr) {
    const TzvString table = FColumn->TableNameStr();
    // The column form replaces the position text rather than following it: an item prints either
    // the number or the name. Both parts are quoted separately, as one pair of quotes around the
    // whole would make it a single name.
    text = table.empty() ? FColumn->QuotedFieldName() : zvSelQuotedName(table) + u"." + FColumn->QuotedFieldName();
  }
  // In the order the sort options are read back: collation, its compare options, IGNORE CASE, DESC, nulls. A
  // resolved locale prints as its number, an unresolved collation by name; compare options need a collation in
  // front of them, so flags kept without either (a copy drops the name) print after LOCALE 0.
  const TzvString collation = CollationNameStr();
  if (FLocaleInt != 0 || (collation.empty() && FCompareFlags != nullptr))
    text += u" LOCALE " + zvIntToDecStr(FLocaleInt);
  else if (!collation.empty())
    text += u" COLLATE " + zvQuotedWideStr(collation);
  if (FCompareFlags != nullptr) text += FCompareFlags->ToString();
  if (FIgnoreCase) text += u" IGNORE CASE";
  if (FDescending) text += u" DESC";
  // Values without a case of their own print nothing, so the text then leaves the placement of
  // nulls unstated.
  switch (FNullBehaviour) {
  case TzvNullBehaviour::nbBottom:
    text += u" NULLS LAST";
    break;
  case TzvNullBehaviour::nbAsAscend:
    text += u" NULLS AS ASCEND";
    break;
  case TzvNullBehaviour::nbFilterNull:
    text += u" NO NULLS";
    break;
  case TzvNullBehaviour::nbFilterNonNull:
    text += u" NULLS ONLY";
    break;
  default:
    break;
  }
  return text;
}

void TzvSqlOrderItem::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FColumn != nullptr) FColumn->Traverse(aCallback, aUserData, aIncludeNested);
}

int32_t TzvSqlOrderItem::GetVersion() const {
  const TzvString collation = CollationNameStr();
  return zvSqlTextVersion({&collation});
}

void TzvSqlOrderItem::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The column is a required node: a positional item writes an empty column in its place.
  if (FColumn != nullptr)
    aStream.WriteNode(*FColumn);
  else {
    // A temporary without a parent, on the stack, is enough: it is written at once and no node
    // keeps it.
    TzvSqlOrderColumn empty(nullptr);
    aStream.WriteNode(empty);
  }
  aStream.WriteBool(FDescending);
  aStream.WriteInt(FIndex);
  aStream.WriteBool(FIgnoreCase);
  aStream.WriteNodeOpt(FCompareFlags);
  aStream.WriteInt(FLocaleInt);
  aStream.WriteInt(static_cast<int32_t>(FNullBehaviour));
  // Written as text even if the name came from a token, because tokens are not stored; after
  // loading the name is a plain string.
  aStream.WriteText(CollationNameStr(), GetVersion());
}

void TzvSqlOrderItem::LoadFromStream(TzvSqlPSMReader& aStream) {
  // Must be read even for a positional item, since the stream holds a column node in either case;
  // whether to keep it is known only after FIndex has been read.
  SetColumn(aStream.ReadNodeAs<TzvSqlOrderColumn>(this));
  FDescending = aStream.ReadBool();
  FIndex = aStream.ReadInt();
  // A positional item carries an empty column: it has none.
  if (FIndex > 0) SetColumn(nullptr);
  FIgnoreCase = aStream.ReadBool();
  SetCompareFlags(aStream.ReadNodeOptAs<TzvSqlCompareFlags>(this));
  FLocaleInt = aStream.ReadInt();
  const int32_t nulls = aStream.ReadInt();
  // The number comes from the stream, so it is checked against the range of the enumeration before
  // the cast; a value outside raises instead of producing a placement that no case handles.
  if (nulls < 0 || nulls > static_cast<int32_t>(TzvNullBehaviour::nbFilterNonNull))
    TzvSqlPSMReader::RaiseInvalid(u"NULL placement of an ORDER BY item");
  FNullBehaviour = static_cast<TzvNullBehaviour>(nulls);
  FCollationNameStr = aStream.ReadText();
  // Cleared because a token left from before the load would hide the name just read.
  FCollationName = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// USING

bool TzvSqlUsingItem::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlUsingItem*>(aNode);
  return other != nullptr && zvSameTextAscii(ColumnNameStr(), other->ColumnNameStr());
}

bool TzvSqlUsingList::ReferencesFieldName(const TzvString& aName) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (zvSameTextAscii(GetItem(i)->ColumnNameStr(), aName)) return true;
  return false;
}

// The table name is ignored on purpose: a USING column is shared by both joined tables, so a
// reference through either one means the same column.
bool TzvSqlUsingList::RefersToColumn(const TzvString&, const TzvString& aColumnName) const {
  return ReferencesFieldName(aColumnName);
}

namespace {

// Reads the items of a typed list: each must be a T.
template <class T> void zvSelLoadTypedList(TzvSqlNodeList& aList, TzvSqlPSMReader& aStream) {
  // Replaces the former contents. The clear comes before the count is read, so a failed load
  // leaves the list empty or partly filled, not with its old items.
  aList.Clear();
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i) {
    // Reads the node as a T with the list as its parent, so the unchecked casts of the typed lists
    // hold afterwards.
    T* item = aStream.ReadNodeAs<T>(&aList);
    try {
      aList.Add(item);
    } catch (...) {
      // Until Add has succeeded nobody owns the item, so it has to be freed here before the error
      // goes on.
      item->Free();
      throw;
    }
  }
}

} // namespace

void TzvSqlUsingList::LoadFromStream(TzvSqlPSMReader& aStream) {
  zvSelLoadTypedList<TzvSqlUsingItem>(*this, aStream);
}

// ---------------------------------------------------------------------------------------------------------------
// VALUES

TzvSqlValueItem::~TzvSqlValueItem() {
  FreeChild(FSimplex);
  FreeBareLiteral();
}

// Ends both compact forms, the kept value and the literal node. The field is set to null before
// the node is freed, so the item does not point at a dying node.
void TzvSqlValueItem::FreeBareLiteral() {
  FKept = TKept::None;
  if (FLiteral == nullptr) return;
  TzvSqlLiteral* literal = FLiteral;
  FLiteral = nullptr;
  literal->Free();
}

// Makes a separate literal node under aParent and leaves the item as it is. The item must hold a
// bare literal: with neither a node nor a kept float it falls through to the integer. The sign is
// not part of the result; it stays in FLiteralMinus.
TzvSqlLiteral* TzvSqlValueItem::NewBareLiteral(TzvSqlNode* aParent) const {
  if (FLiteral != nullptr) return static_cast<TzvSqlLiteral*>(FLiteral->Clone(aParent));
  if (FKept == TKept::Float) {
    // What a clone of the parser's literal holds: the text, without the token.
    auto* literal = new TzvSqlFloatLiteral(aParent);
    try {
      literal->SetText(TokenToStrW(FFloatToken));
    } catch (...) {
      literal->Free();
      throw;
    }
    return literal;
  }
  auto* literal = new TzvSqlIntegerLiteral(aParent);
  literal->FValue = FInteger;
  return literal;
}

void TzvSqlValueItem::MakeKeptLiteral() {
  // The new node is made while FKept is still set, because NewBareLiteral picks the kind by it.
  // FKept is reset afterwards so that one form is in force, not two.
  if (FKept == TKept::Integer) {
    // The node the parser would have made: an integer literal under this item.
    FLiteral = NewBareLiteral(this);
    FKept = TKept::None;
  } else if (FKept == TKept::Float) {
    // A float literal of the token under this item.
    auto* literal = new TzvSqlFloatLiteral(this);
    // Unlike the copy made by NewBareLiteral, this literal refers to the token itself.
    literal->SetToken(FFloatToken);
    FLiteral = literal;
    FKept = TKept::None;
  }
}

TzvSqlSimpleExpression* TzvSqlValueItem::NewLiteralExpression() const {
  // The expression the parser makes of a lone literal: one term of one factor.
  auto* expression = new TzvSqlSimpleExpression(const_cast<TzvSqlValueItem*>(this));
  try {
    expression->FLocation = FLiteralLocation;
    auto* term = new TzvSqlTerm(expression);
    try {
      expression->AddTerm(term);
    } catch (...) {
      // A term that could not be added is not yet part of the expression, so it is freed by
      // itself; the outer handler then frees the expression. The factor below follows the same
      // pattern.
      term->Free();
      throw;
    }
    auto* factor = new TzvSqlFacLit(term);
    try {
      term->AddFactor(factor);
    } catch (...) {
      factor->Free();
      throw;
    }
    // The sign goes on the factor and not into the value: 5 kept with FLiteralMinus set becomes a
    // factor with a unary minus over the literal 5.
    factor->FUnaryMinus = FLiteralMinus;
    factor->SetLiteral(NewBareLiteral(factor));
  } catch (...) {
    expression->Free();
    throw;
  }
  return expression;
}

// Runs aUse on the item's expression without changing the item, which is what the const methods
// need. For an item with no value aUse receives null. With a bare literal the expression is gone
// on return, so the result must not point into it.
template <class F> auto TzvSqlValueItem::WithExpression(F&& aUse) const {
  if (!HoldsBareLiteral()) return aUse(FSimplex);
  // A bare literal lends a passing expression: the item stays bare.
  TzvSqlSimpleExpression* expression = NewLiteralExpression();
  try {
    auto result = aUse(expression);
    // The result is stored first because it is computed from the expression; the handler below
    // frees it if aUse throws.
    expression->Free();
    return result;
  } catch (...) {
    expression->Free();
    throw;
  }
}

// Unlike WithExpression this converts the item for good: a bare literal is turned into an
// expression that the item owns and returns on later calls. The result is null if the item has no
// value.
TzvSqlSimpleExpression* TzvSqlValueItem::Simplex() {
  if (!HoldsBareLiteral()) return FSimplex;
  TzvSqlSimpleExpression* expression = NewLiteralExpression();
  // Comes after the expression is built, as that reads the literal. If the building throws, the
  // item still has its literal.
  FreeBareLiteral();
  FSimplex = expression;
  return FSimplex;
}

// Drops the bare literal even if the expression is the one already held, since an item has either
// a literal or an expression. Takes ownership of aExpression; null leaves the item without a
// value.
void TzvSqlValueItem::SetSimplex(TzvSqlSimpleExpression* aExpression) {
  FreeBareLiteral();
  if (aExpression == FSimplex) return;
  FreeChild(FSimplex);
  FSimplex = aExpression;
}

void TzvSqlValueItem::SetBareLiteral(TzvSqlLiteral* aLiteral, bool aMinus, PTokenRecord aLocation) {
  FreeChild(FSimplex);
  // Passing the literal already held must not free it. FreeBareLiteral may therefore be skipped,
  // which is why FKept is reset separately on the next line.
  if (aLiteral != FLiteral) FreeBareLiteral();
  FKept = TKept::None;
  FLiteral = aLiteral;
  FLiteralMinus = aMinus;
  FLiteralLocation = aLocation;
}

// Empties the item before the compact form is noted, so no expression or literal node remains
// beside it. The callers store the value itself afterwards.
void TzvSqlValueItem::SetKept(TKept aKept, bool aMinus, PTokenRecord aLocation) {
  FreeChild(FSimplex);
  FreeBareLiteral();
  FKept = aKept;
  FLiteralMinus = aMinus;
  FLiteralLocation = aLocation;
}

void TzvSqlValueItem::SetBareInteger(int64_t aValue, bool aMinus, PTokenRecord aLocation) {
  SetKept(TKept::Integer, aMinus, aLocation);
  FInteger = aValue;
}

void TzvSqlValueItem::SetBareFloat(PTokenRecord aToken, double aValue, bool aMinus, PTokenRecord aLocation) {
  // The literal's text is taken from the token when a node is built, so the token has to stay
  // alive while the item keeps this form.
  SetKept(TKept::Float, aMinus, aLocation);
  FDouble = aValue;
  FFloatToken = aToken;
}

// Asks through Simplex, so even this query converts a bare literal into an expression. An item
// with no value raises here, while GetSize answers 1 and GetDecimals 0.
TzvFieldType TzvSqlValueItem::GetType(TzvSqlContext* aContext) {
  TzvSqlSimpleExpression* expression = Simplex();
  if (expression == nullptr) throw EzvInternalSQLException(u"undefined");
  return expression->GetType(aContext);
}

int32_t TzvSqlValueItem::GetSize(TzvSqlContext* aContext) {
  TzvSqlSimpleExpression* expression = Simplex();
  return expression != nullptr ? expression->GetSize(aContext) : 1;
}

int32_t TzvSqlValueItem::GetDecimals(TzvSqlContext* aContext) {
  TzvSqlSimpleExpression* expression = Simplex();
  return expression != nullptr ? expression->GetDecimals(aContext) : 0;
}

bool TzvSqlValueItem::IsDeterministic(bool aWithinRow) {
  // A literal is (as its factor would be).
  return FDefault || HoldsBareLiteral() || FSimplex == nullptr || FSimplex->IsDeterministic(nullptr, aWithinRow);
}

// A bare literal refers to no table, so looking at FSimplex is enough and nothing has to be built.
bool TzvSqlValueItem::RefersTo(const TzvString& aTableName) {
  return FSimplex != nullptr && FSimplex->RefersTo(aTableName);
}

bool TzvSqlValueItem::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSimplex != nullptr && FSimplex->RefersTo2(aTableName, aColumnName);
}

void TzvSqlValueItem::Unbind() {
  if (FSimplex != nullptr) FSimplex->Unbind();
}

void TzvSqlValueItem::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlValueItem*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  if (source == this) return;
  FreeChild(FSimplex);
  FreeBareLiteral();
  FDefault = source->FDefault;
  FLiteralMinus = source->FLiteralMinus;
  FLiteralLocation = source->FLiteralLocation;
  if (source->FKept == TKept::Integer) {
    FKept = TKept::Integer;
    // A kept integer is copied as a plain value, without making a node.
    FInteger = source->FInteger;
  } else if (source->FKept == TKept::Float) {
    FLiteral = source->NewBareLiteral(this); // as a clone of the literal: its text
  } else if (source->FLiteral != nullptr) {
    FLiteral = static_cast<TzvSqlLiteral*>(source->FLiteral->Clone(this));
  } else if (source->FSimplex != nullptr) {
    FSimplex = static_cast<TzvSqlSimpleExpression*>(source->FSimplex->Clone(this));
  }
}

bool TzvSqlValueItem::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlValueItem*>(aNode);
  // DEFAULT never equals a given value, so the flags are compared before any expression is built.
  if (other == nullptr || FDefault != other->FDefault) return false;
  if (FLiteral != nullptr && other->FLiteral != nullptr)
    return FLiteralMinus == other->FLiteralMinus && NodesIdentical(FLiteral, other->FLiteral);
  // Kept integers: equal as their literals would be (by value).
  if (FKept == TKept::Integer && other->FKept == TKept::Integer)
    return FLiteralMinus == other->FLiteralMinus && FInteger == other->FInteger;
  // Handles mixed forms, such as a kept integer against an item that Simplex has already
  // converted: both sides are brought to expressions for the comparison, then the temporary ones
  // are freed.
  return WithExpression([&](TzvSqlSimpleExpression* aMine) {
    return other->WithExpression([&](TzvSqlSimpleExpression* aTheirs) { return NodesIdentical(aMine, aTheirs); });
  });
}

TzvString TzvSqlValueItem::ToString() const {
  // DEFAULT is tested before the value, because such an item may have no expression and would
  // otherwise print as NULL.
  if (FDefault) return u"DEFAULT ";
  return WithExpression([](TzvSqlSimpleExpression* aExpression) {
    return aExpression != nullptr ? aExpression->ToString() : TzvString(u"NULL ");
  });
}

void TzvSqlValueItem::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  // A visitor sees the literal node the item stands for.
  if (BareLiteral() != nullptr) FLiteral->Traverse(aCallback, aUserData, aIncludeNested);
  if (FSimplex != nullptr) FSimplex->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlValueItem::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(FDefault);
  WithExpression([&](TzvSqlSimpleExpression* aExpression) {
    aStream.WriteNodeOpt(aExpression);
    // The value has no meaning: WithExpression stores what the callback returns, so the callback
    // cannot be void. A bare literal is written as an expression and comes back from loading as
    // one.
    return true;
  });
}

void TzvSqlValueItem::LoadFromStream(TzvSqlPSMReader& aStream) {
  FDefault = aStream.ReadBool();
  SetSimplex(aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this));
}

TzvSqlNode* TzvSqlValueList::Add(TzvSqlNode* aNode) {
  auto* item = dynamic_cast<TzvSqlValueItem*>(aNode);
  if (item == nullptr) throw EAssertionFailed(u"A VALUES row holds value items only");
  AddItem(item);
  return aNode;
}

void TzvSqlValueList::AddItem(TzvSqlValueItem* aItem) {
  // Once false, the flag stays false and later items are not asked. It reflects each item as it
  // was when added: a row (1, f()) turns false at the second item if f is not deterministic.
  if (FIsDeterministic) FIsDeterministic = aItem->IsDeterministic(false);
  TzvSqlNodeList::Add(aItem);
}

bool TzvSqlValueList::RefersTo(const TzvString& aTableName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlValueList::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersTo(aTableName, aColumnName)) return true;
  return false;
}

void TzvSqlValueList::Unbind() {
  for (int32_t i = 0; i < Count(); ++i)
    GetItem(i)->Unbind();
}

void TzvSqlValueList::Assign(const TzvSqlNode& aSource) {
  if (dynamic_cast<const TzvSqlValueList*>(&aSource) == nullptr) RaiseNotCompatible(aSource);
  TzvSqlNodeList::Assign(aSource);
}

TzvString TzvSqlValueList::ToString() const {
  return u"(" + TzvSqlNodeList::ToString() + u")";
}

void TzvSqlValueList::LoadFromStream(TzvSqlPSMReader& aStream) {
  zvSelLoadTypedList<TzvSqlValueItem>(*this, aStream);
}

TzvSqlValueListList::~TzvSqlValueListList() {
  if (FResultTable != nullptr) {
    // The table is detached first, so it no longer names this clause as its owner while it is
    // being destroyed.
    FResultTable->SetOwner(nullptr);
    zvFreeAndNil(FResultTable);
  }
}

TzvSqlNode* TzvSqlValueListList::Add(TzvSqlNode* aNode) {
  auto* row = dynamic_cast<TzvSqlValueList*>(aNode);
  if (row == nullptr) throw EAssertionFailed(u"A VALUES clause holds rows only");
  AddRow(row);
  return aNode;
}

void TzvSqlValueListList::AddRow(TzvSqlValueList* aRow) {
  // Carries the answer up from the rows: one row that is not deterministic makes the whole clause
  // so. A row should have its items before it is added, as items added later are not seen here.
  if (FIsDeterministic) FIsDeterministic = aRow->IsDeterministic();
  TzvSqlNodeList::Add(aRow);
}

// Moves the rows of aList to the end of this clause and leaves aList empty. Merging a list with
// itself must return at once: the loop would append to the list it is counting and never end.
void TzvSqlValueListList::Merge(TzvSqlValueListList* aList) {
  if (aList == nullptr || aList == this) return;
  for (int32_t i = 0; i < aList->Count(); ++i)
    TzvSqlNodeList::Add(aList->GetItem(i));
  const bool owns = aList->OwnsItems();
  // Ownership is switched off around Clear because the rows now belong to this clause and must
  // survive; the old setting is then restored so that aList can be used again.
  aList->SetOwnsItems(false);
  aList->Clear();
  aList->SetOwnsItems(owns);
}

bool TzvSqlValueListList::RefersTo(const TzvString& aTableName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlValueListList::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersTo(aTableName, aColumnName)) return true;
  return false;
}

void TzvSqlValueListList::Unbind() {
  for (int32_t i = 0; i < Count(); ++i)
    GetItem(i)->Unbind();
  // Frees the result table only while this clause is its owner; a table with another owner stays,
  // and so does the pointer to it.
  if (FResultTable != nullptr && FResultTable->Owner() == this) zvFreeAndNil(FResultTable);
}

TzvString TzvSqlValueListList::ToString() const {
  TzvString text = u"VALUES ";
  for (int32_t i = 0; i < Count(); ++i) {
    if (i > 0) text += u",\r\n";
    text += GetItem(i)->ToString();
  }
  return text;
}

void TzvSqlValueListList::LoadFromStream(TzvSqlPSMReader& aStream) {
  zvSelLoadTypedList<TzvSqlValueList>(*this, aStream);
}

// ---------------------------------------------------------------------------------------------------------------
// ORDER BY list and aggregates

bool TzvSqlOrderList::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  for (int32_t i = 0; i < Count(); ++i) {
    const TzvSqlOrderColumn* column = GetItem(i)->Column();
    // An item sorted by position names no column, so it cannot match.
    if (column == nullptr) continue;
    const TzvString table = column->TableNameStr();
    // A column without a table may belong to any table, so it matches on its name alone; the
    // answer leans towards yes.
    if ((table.empty() || zvSameTextAscii(table, aTableName)) && zvSameTextAscii(column->FieldNameStr(), aColumnName))
      return true;
  }
  return false;
}

bool TzvSqlOrderList::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  for (int32_t i = 0; i < Count(); ++i)
    if (!GetItem(i)->AllColumnReferencesQualified(aAliasName, aQualRefList)) return false;
  return true;
}

void TzvSqlOrderList::LoadFromStream(TzvSqlPSMReader& aStream) {
  zvSelLoadTypedList<TzvSqlOrderItem>(*this, aStream);
}

TzvSqlAggregateList::TzvSqlAggregateList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {
  // The aggregates belong to the expressions that hold them.
  SetOwnsItems(false);
}

// Tells whether the aggregates can be computed without reading the records. False needs every
// aggregate to be COUNT(*) or a COUNT of the first GROUP BY column; an empty list gives false too.
bool TzvSqlAggregateList::NeedToReadRecords(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i) {
    TzvSqlAggregate* aggregate = GetItem(i);
    if (aggregate->AgFunction() != TzvSQLAggFunction::agCount) return true;
    TzvSqlSimpleExpression* argument = aggregate->Argument();
    if (argument == nullptr) continue; // COUNT(*)
    TzvSqlFieldProxy* field = nullptr;
    // A count over a computed argument depends on the value in each record, so the records must be
    // read.
    if (!argument->IsField(aContext, field) || field == nullptr) return true;
    auto* select = dynamic_cast<TzvSqlSELECT*>(OwnerSelect());
    // The comparison below needs a first GROUP BY column, so a caller must not ask about COUNT of
    // a column in a select without one.
    if (select == nullptr || select->GroupColumnList() == nullptr || select->GroupColumnList()->Count() == 0)
      throw EAssertionFailed(u"COUNT of a column counted without GROUP BY");
    // With GROUP BY city, COUNT(city) passes on to the next aggregate, while COUNT(name) returns
    // true. The names are compared exactly, case included.
    if (field->Name() != select->GroupColumnList()->Item(0)->FieldNameStr()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlOrderByScope

TzvSqlOrderByScope::TzvSqlOrderByScope() : FUnqualColumnList(new TzvFastStringListIC(TzvDuplicates::dupIgnore)) {}

TzvSqlOrderByScope::~TzvSqlOrderByScope() {
  delete FUnqualColumnList;
}

void TzvSqlOrderByScope::Clear() {
  FUnqualColumnList->Clear();
}

// Each name carries its position in place of an object.
void TzvSqlOrderByScope::AddColumn(const TzvString& aColumnName) {
  int32_t index = -1;
  if (FUnqualColumnList->Find(aColumnName, index)) return;
  // Taken before the add, so positions start at 0. A repeated name has already returned above: the
  // first one keeps its position and the repeat uses none.
  const intptr_t position = FUnqualColumnList->Count();
  FUnqualColumnList->AddObject(aColumnName, reinterpret_cast<TzvObject*>(position));
}

// Find yields the place of the name within the list, which need not be the order of adding, so the
// stored position is returned instead. An unknown name gives -1, or raises if aMustExist is set.
int32_t TzvSqlOrderByScope::FindColumn(const TzvString& aColumnName, bool aMustExist) const {
  int32_t index = -1;
  if (FUnqualColumnList->Find(aColumnName, index))
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(FUnqualColumnList->Objects(index)));
  if (aMustExist) throw EzvInternalSQLException(zvFormat(u"Unknown column in ORDER BY clause:%s", {aColumnName}));
  return -1;
}
