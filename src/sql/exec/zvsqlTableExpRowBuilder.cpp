/*
 * Holds the row builder's own state handling, from construction through output columns to the
 * limit, with the small classes and text helpers shared around it. An output column goes one of
 * two ways: computed columns are kept as pairs of expression and target field, plain ones are
 * handed to the record copier. WriteResultRow brings both together between the target table's
 * Insert and Post, so the columns and FTargetTable must be set before rows arrive. The GROUP BY
 * classes hold names, collation and compare flags, and answer whether a column is grouped. The
 * registration at the end makes the group classes loadable from a node stream and gives the row
 * ranges callbacks into joins and subqueries.
 */
#include "zvsqlTableExpRowBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvllLocale.h"
#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvllUtils.h"
#include "zvplIcu.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlInSub.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableProxy.h"

// ---------------------------------------------------------------------------------------------------------------
// Plan-log words

const char16_t* zvSqlPlanRelOpWord(TzvSqlRelOp aOp) noexcept {
  return zvSqlRelOpText(aOp);
}

const char16_t* zvSqlPlanDupsWord(TzvIndexDups aDups) noexcept {
  switch (aDups) {
  case TzvIndexDups::idNone:
    return u"Unique";
  case TzvIndexDups::idNull:
    return u"Unique (ignore nulls)";
  // Covers idAll and also a value outside the enum.
  default:
    return u"Allow Dups";
  }
}

const char16_t* zvSqlPlanFilterWord(bool aFiltered) noexcept {
  return aFiltered ? u"Filtered" : u"Unfiltered";
}

const char16_t* zvSqlPlanDirectionWord(bool aAscending) noexcept {
  return aAscending ? u"ascending" : u"descending";
}

const char16_t* zvSqlPlanCaseWord(bool aIgnoreCase) noexcept {
  return aIgnoreCase ? u"case-insensitive" : u"case-sensitive";
}

const char16_t* zvSqlPlanNullsWord(TzvNullBehaviour aNulls) noexcept {
  static constexpr const char16_t* cWords[] = {u"nulls at top", u"nulls at bottom", u"nulls as ascend", u"no nulls",
                                                u"nulls only"};
  // The words stand in the numeric order of TzvNullBehaviour, so a change to that enum must be
  // made in the table too. A value of 5 or more gives an empty text instead of a read past the
  // end.
  const auto i = static_cast<size_t>(aNulls);
  return i < std::size(cWords) ? cWords[i] : u"";
}

const char16_t* zvSqlPlanFlagWord(bool aFlag) noexcept {
  return aFlag ? u"Yes" : u"No";
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRowBuilder

namespace {

[[noreturn]] void zvRowBuilderAssert(const char16_t* aWhat) {
  throw EAssertionFailed(TzvString(aWhat) + u" (zvsqlTableExp)");
}

// Whether the owning SELECT is a view's query (its result references the view's BLOBs).
bool zvRowBuilderOwnerIsView(TzvSqlNode* aOwnerSelect) {
  // The cast is unchecked and relies on the constructor having refused an owner that is not a
  // SELECT.
  return static_cast<TzvSqlSELECT*>(aOwnerSelect)->IsView();
}

} // namespace

TzvSqlRowBuilder::TzvSqlRowBuilder(TzvSqlContext* aContext, TzvSqlNode* aOwnerSelect, TzvSqlJoinTableExp* aOwnerJoin,
                                   TzvSqlDatabaseProxy* aDatabase, TzvSqlBlock* aOwnerStatement,
                                   TzvSqlCondExp* aCondExp, bool aCopyBlobs, bool aLogFirstPassOnly) {
  if (aContext == nullptr) zvRowBuilderAssert(u"Row builder created without a context");
  if (aOwnerSelect != nullptr && !aOwnerSelect->IsSelectNode())
    throw EInvalidCast(u"Invalid class typecast: the owner of a row builder is not a SELECT");
  FDatabase = aDatabase;
  FOwnerStatement = aOwnerStatement;
  FJoinCondition = aCondExp;
  FSources = new TzvSqlRowRangeList(this);
  FCopyBlobs = aCopyBlobs;
  FOwnerSelect = aOwnerSelect;
  // NewCopier reads FCopyBlobs and FOwnerSelect, so both must be assigned before this call.
  FieldCopier = NewCopier();
  FContext = aContext;
  FLogFirstPassOnly = aLogFirstPassOnly;
  FOwnerJoin = aOwnerJoin;
  Limit = -1;
}

// Frees what the builder owns. The column expressions, the target fields and FTargetTable are only
// borrowed and stay with their owners.
TzvSqlRowBuilder::~TzvSqlRowBuilder() {
  FreeKeptWhereFilters();
  zvFreeAndNil(FieldCopier);
  zvFreeAndNil(FSources);
  zvFreeAndNil(fOrderByDescriptor);
}

TzvSqlRecordCopier* TzvSqlRowBuilder::NewCopier() const {
  // A view's BLOB references point into the view's base tables.
  bool isView = false;
  if (FOwnerSelect != nullptr) isView = zvRowBuilderOwnerIsView(FOwnerSelect);
  return new TzvSqlRecordCopier(FCopyBlobs, isView);
}

// The two vectors run in parallel: entry i of one belongs to entry i of the other. The copier runs
// after the expressions in WriteResultRow, so moving a whole record image there would overwrite
// the computed values.
void TzvSqlRowBuilder::AddColumnExpression(TzvSqlSimpleExpression* aSourceExpression,
                                           TzvSqlFieldProxy* aTargetField) {
  SourceFieldExpressions.push_back(aSourceExpression);
  TargetFields.push_back(aTargetField);
  FieldCopier->SetCantBlit();
}

void TzvSqlRowBuilder::AddColumnField(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField) {
  if (aSourceField == nullptr || aTargetField == nullptr) zvRowBuilderAssert(u"Output column without a field");
  FieldCopier->Add(aSourceField, aTargetField);
}

void TzvSqlRowBuilder::ClearColumnList() {
  SourceFieldExpressions.clear();
  TargetFields.clear();
  // An unused copier is kept: the aggregate row, which copies no column, clears the list on every run.
  if (FieldCopier != nullptr && FieldCopier->Unused()) return;
  // Built before the old copier is freed, so that an exception here still leaves FieldCopier
  // pointing at a live object.
  TzvSqlRecordCopier* copier = NewCopier();
  zvFreeAndNil(FieldCopier);
  FieldCopier = copier;
}

void TzvSqlRowBuilder::SetOrderByDescriptor(TzvIndexDescriptor* aValue) {
  // Setting the same descriptor again must do nothing; otherwise it would be freed and then kept
  // as a dangling pointer.
  if (aValue == fOrderByDescriptor) return;
  zvFreeAndNil(fOrderByDescriptor);
  fOrderByDescriptor = aValue;
}

void TzvSqlRowBuilder::LogNormal(const TzvString& aText) {
  if (FLogFirstPassOnly && NotFirstPass) return;
  if (FOwnerStatement != nullptr) FOwnerStatement->LogNormal(aText);
}

void TzvSqlRowBuilder::LogVerbose(const TzvString& aText) {
  if (FLogFirstPassOnly && NotFirstPass) return;
  if (FOwnerStatement != nullptr) FOwnerStatement->LogVerbose(aText);
}

void TzvSqlRowBuilder::LogVerboseBool(const TzvString& aText, bool aValue) {
  LogVerbose(aText + u" " + (aValue ? u"TRUE" : u"FALSE"));
}

void TzvSqlRowBuilder::LogVerboseInt(const TzvString& aText, int64_t aValue) {
  LogVerbose(aText + u" " + zvUtf8ToString(std::to_string(aValue)));
}

// Tells the statement's setting only. A first-pass-only builder past its first pass can still
// answer true here while LogNormal drops the line.
bool TzvSqlRowBuilder::Logging() const {
  return FOwnerStatement != nullptr && FOwnerStatement->GetLogging();
}

bool TzvSqlRowBuilder::VerboseLogging() const {
  return FOwnerStatement != nullptr && FOwnerStatement->GetVerboseLogging();
}

// Meaningful only for a Limit of 0 or more; the -1 that stands for no limit would give LimitStart
// - 1, so WriteResultRow tests the sign first.
int64_t TzvSqlRowBuilder::LimitEnd() const {
  int64_t end = 0;
  if (__builtin_add_overflow(Limit, LimitStart, &end)) throw EIntOverflow(u"Integer overflow");
  return end;
}

// RecordsWritten counts the skipped rows as well as the written ones. With Limit 2 and LimitStart
// 1, the first row is skipped (count 1), the next two are written (counts 2 and 3), and the fourth
// finds 3 >= 3, sets LimitReached and answers false. The end is thus noticed one row after the
// last one written.
bool TzvSqlRowBuilder::WriteResultRow(void*) {
  if (LimitReached) return false;
  // Limit 0 writes nothing but counts each row and lets the iteration go on. With a negative Limit
  // no row is skipped, so LimitStart has no effect.
  if (Limit == 0 || (Limit > 0 && RecordsWritten < LimitStart)) {
    ++RecordsWritten;
    return true;
  }
  if (Limit >= 0 && RecordsWritten >= LimitEnd()) {
    LimitReached = true;
    return false;
  }
  FTargetTable->Insert();
  TzvVariant value;
  for (size_t i = 0; i < SourceFieldExpressions.size(); ++i) {
    TzvSqlSimpleExpression* expression = SourceFieldExpressions[i];
    // A column added with a nil expression gets the integer 1.
    if (expression != nullptr)
      expression->GetValue(FContext, value);
    else
      value = TzvVariant(int32_t(1));
    TargetFields[i]->SetValue(value, false, true);
  }
  FieldCopier->Execute();
  FTargetTable->Post(false);
  // Counted only after Post, so a row whose Post throws is not included.
  ++RecordsWritten;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSQLJoinColumns

TzvSQLJoinColumns::TzvSQLJoinColumns() = default;

// The lines go first, because they still point at the expressions freed next.
TzvSQLJoinColumns::~TzvSQLJoinColumns() {
  Clear();
  FreeExpressions();
}

// An expression is recorded for freeing on each call, so the same one must not be added twice. A
// field proxy or nil fails the cast and stays unowned.
int32_t TzvSQLJoinColumns::AddObject(const TzvString& aS, TzvObject* aObject) {
  const int32_t index = TzvFastStringListIC::AddObject(aS, aObject);
  if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(aObject)) expressions.push_back(expression);
  return index;
}

void TzvSQLJoinColumns::FreeExpressions() {
  std::vector<TzvSqlSimpleExpression*> list;
  // The member is emptied before the first Free, so nothing can reach a freed expression through
  // it meanwhile.
  list.swap(expressions);
  for (TzvSqlSimpleExpression* expression : list) expression->Free();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRecPosList

TzvSqlRecPosList::~TzvSqlRecPosList() {
  std::free(FBuffer);
}

// Capacity goes 0, 512, 1024 and so on, each full step charging 4096 bytes. The last step is cut
// to the cap: from 99999744 entries only 256 are added. Once the cap is reached the next call
// raises.
void TzvSqlRecPosList::Grow() {
  if (FBufferCount >= cMaxCount) throw ERangeError(u"Range check error");
  const int32_t count = std::min(FBufferCount + cGrowBy, cMaxCount);
  const auto added = static_cast<uint64_t>(count - FBufferCount) * sizeof(int64_t);
  // Charged before allocating, so that a refusal by the memory account leaves buffer and capacity
  // as they were.
  FAccount.Charge(added);
  auto* buffer = static_cast<int64_t*>(std::realloc(FBuffer, static_cast<size_t>(count) * sizeof(int64_t)));
  // A failed realloc leaves the old block valid and still held by FBuffer, so only the charge is
  // taken back.
  if (buffer == nullptr) {
    FAccount.Release(added);
    throw EOutOfMemory(u"Out of memory");
  }
  FBuffer = buffer;
  FBufferCount = count;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlGroupColumn

namespace {

// Locale-aware comparison ignoring case (the system collation).
bool zvGroupSameText(const TzvString& aA, const TzvString& aB) {
  return zvCmpStrUC(aA, aB) == 0;
}

} // namespace

TzvSqlGroupColumn::~TzvSqlGroupColumn() {
  FreeChild(FCompareFlags);
}

void TzvSqlGroupColumn::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlGroupColumn*>(&aSource);
  // Must not return, since source is dereferenced right below.
  if (source == nullptr) RaiseNotCompatible(aSource);
  SetTableNameStr(source->TableNameStr());
  SetFieldNameStr(source->FieldNameStr());
}

// Collation, locale number and compare flags are not compared: two items that differ only in
// COLLATE are equal.
bool TzvSqlGroupColumn::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlGroupColumn*>(aNode);
  return other != nullptr && zvGroupSameText(TableNameStr(), other->TableNameStr()) &&
         zvGroupSameText(FieldNameStr(), other->FieldNameStr());
}

TzvString TzvSqlGroupColumn::ToString() const {
  TzvString text = u" ";
  const TzvString table = TableNameStr();
  if (!table.empty()) text += table + u".";
  return text + FieldNameStr();
}

TzvString TzvSqlGroupColumn::QualifiedName(TzvSqlContext*) const {
  const TzvString table = TableNameStr();
  return table.empty() ? FieldNameStr() : table + u"." + FieldNameStr();
}

// Visits this node alone; the compare flags are not handed to the callback.
void TzvSqlGroupColumn::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) {
  aCallback(this, aUserData);
}

TzvString TzvSqlGroupColumn::CollationNameStr() const {
  return FCollationName.Get();
}

void TzvSqlGroupColumn::SetCollationNameStr(const TzvString& aValue) {
  FCollationName.Set(aValue);
}

int32_t TzvSqlGroupColumn::Locale() {
  // 0 means not resolved yet. A number set through SetLocaleInt, or one found earlier, wins over
  // the collation name, so changing the name afterwards does not lead to a new lookup.
  if (FLocaleInt == 0) {
    const TzvString name = CollationNameStr();
    if (!name.empty()) {
      FLocaleInt = zvLocaleFromCollation(name);
      if (FLocaleInt == -1) {
        // Reset so that the next call looks the name up and raises again, instead of returning -1
        // as if it were a locale.
        FLocaleInt = 0;
        throw EzvInternalSQLException(u"Unknown collation:" + name);
      }
    }
  }
  return FLocaleInt;
}

void TzvSqlGroupColumn::SetCompareFlags(TzvSqlCompareFlags* aFlags) {
  if (aFlags == FCompareFlags) return;
  FreeChild(FCompareFlags);
  FCompareFlags = aFlags;
}

int32_t TzvSqlGroupColumn::GetVersion() const {
  const TzvString collation = CollationNameStr();
  const int32_t base = TzvSqlBaseColumn::GetVersion();
  // The higher of what the base column and the collation text need; SaveToStream writes the
  // collation under this version.
  return std::max(base, zvSqlTextVersion({&collation}));
}

// LoadFromStream reads in exactly this order, so both must change together. A locale already
// resolved by Locale is saved as its number, and the loaded column then needs no lookup.
void TzvSqlGroupColumn::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlBaseColumn::SaveToStream(aStream);
  aStream.WriteNodeOpt(FCompareFlags);
  aStream.WriteInt(FLocaleInt);
  aStream.WriteText(CollationNameStr(), GetVersion());
}

void TzvSqlGroupColumn::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlBaseColumn::LoadFromStream(aStream);
  SetCompareFlags(aStream.ReadNodeOptAs<TzvSqlCompareFlags>(this));
  FLocaleInt = aStream.ReadInt();
  SetCollationNameStr(aStream.ReadText());
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlGroupColumnList

bool TzvSqlGroupColumnList::Contains(TzvSqlContext*, const TzvString& aColName) const {
  // Only field names are compared, so an item T2.ID also covers ID of another table. BindColumn
  // asks this way for correlated columns, passing the column name alone.
  if (aColName == u"*") return true;
  for (int32_t i = 0; i < Count(); ++i)
    if (zvGroupSameText(Item(i)->FieldNameStr(), aColName)) return true;
  return false;
}

// An item without a table name fits every table: GROUP BY ID matches A.ID and B.ID, while GROUP BY
// A.ID matches A.ID only. Unlike Contains, letters outside ASCII must match in case.
bool TzvSqlGroupColumnList::RefersToColumn(const TzvString& aTableName, const TzvString& aColumnName) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const TzvSqlGroupColumn* item = Item(i);
    const TzvString table = item->TableNameStr();
    if ((table.empty() || zvSameTextAscii(table, aTableName)) && zvSameTextAscii(item->FieldNameStr(), aColumnName))
      return true;
  }
  return false;
}

void TzvSqlGroupColumnList::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlNodeList::LoadFromStream(aStream);
  // Item casts without a check, so a foreign node has to be refused here.
  for (int32_t i = 0; i < Count(); ++i)
    if (dynamic_cast<TzvSqlGroupColumn*>(GetItem(i)) == nullptr) TzvSqlPSMReader::RaiseInvalid(u"group column item");
}

// ---------------------------------------------------------------------------------------------------------------
// Helpers

bool LocalesCompatible(const TzvLocaleDescriptor* aA, const TzvLocaleDescriptor* aB) {
  // A missing locale goes with any other, so the relation is not transitive: two different locales
  // can each be compatible with a field that has none, yet not with each other.
  const bool aHas = aA != nullptr && aA->Locale() != 0;
  const bool bHas = aB != nullptr && aB->Locale() != 0;
  if (aHas && bHas) return aA->IsEqual(aB);
  return true;
}

// Mind the order of the results, name before prefix: "a.b" split at a dot gives aName "B" and
// aPrefix "A".
void SplitStringU(char16_t aSeparator, const TzvString& aS, TzvString& aName, TzvString& aPrefix) {
  SplitString(aSeparator, aS, aName, aPrefix);
  const uint32_t locale = zvSystemDefaultLocale();
  TzvString upper;
  // When the conversion fails, the part keeps its original case and no error is raised.
  if (zvplIcuToUpper(locale, aName, upper) == TzvplIcuStatus::Ok) aName = upper;
  if (zvplIcuToUpper(locale, aPrefix, upper) == TzvplIcuStatus::Ok) aPrefix = upper;
}

TzvString ParenIfNonBlank(const TzvString& aS) {
  return aS.empty() ? TzvString() : u" (" + aS + u")";
}

TzvString TableNameStr(const TzvSqlTableProxy* aTable) {
  TzvString text = aTable->Name() + ParenIfNonBlank(aTable->Alias());
  // True for an empty text too. The parentheses make any non-empty alias count as visible, so the
  // serial is used only when there is no alias and the name is blank; serial 26 gives
  // "#INTERNAL_1A".
  if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c <= u' '; })) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(aTable->ProxySerial()));
    text = u"#INTERNAL_" + zvUtf8ToString(hex);
  }
  return text;
}

void zvsqlRegisterRowBuilder() {
  RegisterNodeType<TzvSqlGroupColumn>();
  RegisterNodeType<TzvSqlGroupColumnList>();
  // What row ranges ask about the joined tables and SELECTs that own their tables.
  TzvSqlRowRangeQueryOps& ops = zvSqlRowRangeQueryOps();
  ops.JoinMatchesByName = [](TzvObject* aTableOwner) {
    // A nil owner, or one that is not a join, fails the cast and answers false.
    const auto* join = dynamic_cast<const TzvSqlJoinTableExp*>(aTableOwner);
    return join != nullptr && (join->Natural() || join->UsingList() != nullptr);
  };
  ops.OwnerSelectWhere = [](TzvObject* aTableOwner, TzvSqlNode*& aSelect) -> TzvSqlCondExp* {
    auto* join = dynamic_cast<TzvSqlJoinTableExp*>(aTableOwner);
    TzvSqlNode* select = join != nullptr ? join->OwnerSelect() : nullptr;
    // aSelect is written only after this test, so on this early return the caller's value is
    // untouched.
    if (select == nullptr || !select->IsSelectNode()) return nullptr;
    aSelect = select;
    return static_cast<TzvSqlSELECT*>(select)->CondExpWhere();
  };
  // An IN subquery that bounds a key range of the outer table: the values of its result are the keys; its IN node
  // passes every record the range yields.
  ops.GetResultTable = [](TzvSqlNode* aSubQuery, TzvSqlContext* aContext) {
    auto* select = dynamic_cast<TzvSqlSELECT*>(aSubQuery);
    if (select == nullptr) zvSqlRaiseNoSubqueries();
    // Must be set before GetResultTable below, which is the call that delivers the keys.
    select->SetSpecialInSubquery(true);
    return select->GetResultTable(aContext, true);
  };
  ops.SetInAlwaysTrue = [](TzvSqlNode* aSubQuery, bool aValue) {
    // Does nothing when the subquery's parent is not an IN node; passing false takes the mark
    // back.
    if (auto* in = dynamic_cast<TzvSqlInSub*>(aSubQuery->Parent())) in->FAlwaysTrue = aValue;
  };
}
