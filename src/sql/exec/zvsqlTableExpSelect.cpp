/*
 * Holds one SELECT as a tree node that owns its clauses, and covers its life, copying, comparison,
 * traversal, text, stream form and the questions other nodes ask of it. Assign and LoadFromStream
 * replace the whole content and empty the node first; SaveToStream writes the slots in the exact
 * order the reader takes them. Bound and FResultTable are shared state: at zero or below, Bound
 * makes the questions that need resolved names call Bind first, while Unbind and a change of
 * parameters drop a result table this node owns. Unbinding has to come before clearing, since it
 * walks the clauses that clearing frees.
 */
#include "zvsqlTableExpSelect.h"

#include <initializer_list>
#include <string_view>

#include "zvllSysUtils.h"
#include "zvsqlCondTree.h"
#include "zvsqlFactors.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

// Null until something installs it. Refresh reads it when the refresher is called, not when it is
// handed out, so a hook installed in between still takes effect.
void (*TzvSqlSELECT::RefreshResultHook)(TzvSqlSELECT* aSelect, TzvSqlContext* aContext) = nullptr;

namespace {

// Whether a proper ancestor of aNode (walking Parent, or ContextParent when aContextOnly) has one of the class names.
bool HasAncestorOfClass(const TzvSqlNode* aNode, std::initializer_list<std::u16string_view> aNames,
                        bool aContextOnly = false) {
  // The walk starts one step above aNode, so a SELECT asking about enclosing SELECTs does not find
  // itself. A null node has no ancestors and gives false.
  const TzvSqlNode* p = aNode == nullptr ? nullptr : (aContextOnly ? aNode->ContextParent() : aNode->Parent());
  while (p != nullptr) {
    // Names are compared whole: a class derived from a listed one but reporting its own ClassName
    // does not match and has to be listed itself.
    for (std::u16string_view name : aNames)
      if (name == p->ClassName()) return true;
    p = aContextOnly ? p->ContextParent() : p->Parent();
  }
  return false;
}

// Blank means nothing above the space character, so an empty text, spaces, tabs and line breaks
// all count. ToString uses it to decide whether a select list has to be printed as a star.
bool IsBlank(const TzvString& aText) {
  for (char16_t ch : aText)
    if (ch > u' ') return false;
  return true;
}

// Absent clauses stay absent in the copy. The cast relies on Clone giving back a node of the same
// class as the one cloned.
template <class T> T* CloneOf(const T* aNode, TzvSqlNode* aParent) {
  return aNode == nullptr ? nullptr : static_cast<T*>(aNode->Clone(aParent));
}

// A node read where only an expression is taken: the expression, or nil when the node was something else (freed).
TzvSqlSimpleExpression* TakeExpression(TzvSqlNode* aNode) {
  // The caller gives aNode up: it comes back as an expression, or it is freed here and must not be
  // touched again.
  if (aNode == nullptr) return nullptr;
  if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(aNode)) return expression;
  aNode->Free();
  return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Life

TzvSqlSELECT::TzvSqlSELECT(TzvSqlNode* aParent) : TzvSqlColumnListOwner(aParent) {
  TablesAdded = new TzvList;
  TablesReferencedByOrder = new TzvInternalTableRefList;
  TableAliases = new TzvFastStringListIC(TzvDuplicates::dupError);
  FOrderByScope = new TzvSqlOrderByScope;
  ReChooseLockContainer();
}

void TzvSqlSELECT::BeforeDestruction() {
  // A close request running on another thread unbinds this statement: it ends before the statement is freed.
  if (ssRequestClose) ssRequestClose->DisconnectAndWait();
  TzvSqlColumnListOwner::BeforeDestruction();
}

// The order matters. Unbind and Clear both go through ReleaseTableRefs, which still uses the
// reference and alias lists, so those are deleted only afterwards. DropResultTable follows for a
// table that Unbind left in place because this node was not its owner.
TzvSqlSELECT::~TzvSqlSELECT() {
  TzvSqlLockUse use(*this);
  if (ssRequestClose) ssRequestClose->Disconnect();
  ssRequestClose = nullptr;
  delete FOrderByScope;
  FOrderByScope = nullptr;
  Unbind();
  Clear();
  delete TablesReferencedByOrder;
  TablesReferencedByOrder = nullptr;
  delete TableAliases;
  TableAliases = nullptr;
  delete TablesAdded;
  TablesAdded = nullptr;
  DropResultTable();
  DropKeptResult();
  // Clear does not touch this list or the TOP nodes, so they need their own release here.
  FreeChild(fOrigSelectionList);
  FreeTopNodes();
}

// Kept apart from Clear, which leaves TOP alone: Assign and LoadFromStream have to call both, or
// the nodes of the old TOP would stay beside the new clauses.
void TzvSqlSELECT::FreeTopNodes() {
  FreeChild(fLimitIntFactor);
  FreeChild(fLimitStartFactor);
  FreeChild(fLimitIntExp);
  FreeChild(fLimitStartExp);
}

// The fields are reset before the table is freed, so nothing that runs during the release can
// reach the dying table through this node. A table without an owner is freed just like one of this
// node's own.
void TzvSqlSELECT::DropResultTable() {
  TzvSqlTableProxy* table = FResultTable;
  FResultTable = nullptr;
  HaveData = false;
  // A table another node owns is only forgotten: freeing it would pull it from under its owner.
  if (table == nullptr || (table->Owner() != this && table->Owner() != nullptr)) return;
  // The owner is cleared first, so that the table no longer points to this node while it is being
  // freed.
  table->SetOwner(nullptr);
  table->Free();
}

// Takes the binding's table entries and aliases away and marks the query unbound. The null checks
// allow for lists that do not exist.
void TzvSqlSELECT::ReleaseTableRefs() {
  if (TablesReferencedByOrder != nullptr) {
    for (int32_t i = 0; i < TablesReferencedByOrder->Count(); ++i) {
      TzvInternalTableRef* entry = TablesReferencedByOrder->GetItem(i);
      TzvSqlTableProxy* table = entry->Table();
      // A table this query owns passes to its entry before the entry lets go of it, so that this
      // node does not stay the owner of a table it no longer refers to.
      if (table != nullptr && table->Owner() == this) table->SetOwner(entry);
      entry->SetTable(nullptr);
    }
    TablesReferencedByOrder->Clear();
  }
  if (TableAliases != nullptr) TableAliases->Clear();
  // Any value of zero or below makes RefersToContextVars, DependsOn and IsCorrelatedSubquery bind
  // again before they answer.
  Bound = -1;
  BoundGen = -1;
}

// Undoes a binding but keeps the clauses, so that the query can be bound again. It needs the
// clause nodes alive and therefore runs before Clear.
void TzvSqlSELECT::Unbind() {
  TzvSqlLockUse use(*this);
  if (FTableRefList != nullptr) FTableRefList->Unbind();
  delete FRowBuilder;
  FRowBuilder = nullptr;
  if (FCondExpWhere != nullptr) FCondExpWhere->Unbind();
  if (FCondExpHaving != nullptr) FCondExpHaving->Unbind();
  // A result column's FInfo may be something other than an expression; only expressions are
  // unbound here.
  if (FColumnList != nullptr)
    for (int32_t i = 0; i < FColumnList->Count(); ++i)
      if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(FColumnList->GetColumn(i)->FInfo))
        expression->Unbind();
  ReleaseTableRefs();
  // Stricter than DropResultTable, which also forgets a table of another owner and frees one
  // without an owner: here both stay in FResultTable.
  if (FResultTable != nullptr && FResultTable->Owner() == this) DropResultTable();
  Bound = -1;
  BoundGen = -1;
}

// Frees the clauses only. DISTINCT, the TOP values and nodes, the INTO names and the result table
// keep their state, so a caller refilling the node has to reset or overwrite them itself.
void TzvSqlSELECT::Clear() {
  TzvSqlLockUse use(*this);
  ReleaseTableRefs();
  FreeChild(FSelectionList);
  FreeChild(FTableRefList);
  FreeChild(FCondExpWhere);
  FreeChild(FGroupColumnList);
  FreeChild(FCondExpHaving);
  FreeChild(FOrderList);
}

// ---------------------------------------------------------------------------------------------------------------
// Copy and comparison

void TzvSqlSELECT::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlSELECT*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  // Must come before Clear, which would otherwise free the very clauses about to be copied.
  if (source == this) return;
  TzvSqlLockNode::Assign(aSource);
  // Clear also resets Bound, so the copy has to be bound by itself. The source's result table and
  // table entries are not taken over.
  Clear();
  FDistinct = source->FDistinct;
  SetLimitInt(source->LimitInt());
  SetLimitStart(source->FLimitStart);
  SetLimitPercent(source->FLimitPercent);
  FFixedLimitInt = source->FFixedLimitInt;
  FFixedLimitStart = source->FFixedLimitStart;
  FreeTopNodes();
  fLimitIntFactor = CloneOf(source->fLimitIntFactor, this);
  fLimitStartFactor = CloneOf(source->fLimitStartFactor, this);
  fLimitIntExp = CloneOf(source->fLimitIntExp, this);
  fLimitStartExp = CloneOf(source->fLimitStartExp, this);
  if (source->FSelectionList != nullptr) FSelectionList = source->FSelectionList->Clone(this);
  if (source->FTableRefList != nullptr) {
    // The list goes into its field before Assign fills it, so that it is still released with this
    // node if copying raises halfway.
    FTableRefList = new TzvSqlTableRefList(this);
    FTableRefList->Assign(*source->FTableRefList);
  }
  FCondExpWhere = CloneOf(source->FCondExpWhere, this);
  FGroupColumnList = CloneOf(source->FGroupColumnList, this);
  FCondExpHaving = CloneOf(source->FCondExpHaving, this);
  FOrderList = CloneOf(source->FOrderList, this);
  SetTargetTablestr(source->TargetTablestr());
  SetTargetDatabasestr(source->TargetDatabasestr());
}

// Compares what was written, not the run state: binding, result table and table entries take no
// part, so a bound query can equal an unbound one. Plain values are tested before the trees, which
// are walked only while everything earlier agrees.
bool TzvSqlSELECT::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlSELECT*>(aNode);
  if (other == nullptr) return false;
  // TOP takes part: x IN (SELECT TOP 1 ...) and x IN (SELECT TOP 2 ...) are different queries.
  return FDistinct == other->FDistinct && LimitInt() == other->LimitInt() && FLimitStart == other->FLimitStart &&
         FLimitPercent == other->FLimitPercent && FFixedLimitInt == other->FFixedLimitInt &&
         FFixedLimitStart == other->FFixedLimitStart && NodesIdentical(fLimitIntFactor, other->fLimitIntFactor) &&
         NodesIdentical(fLimitStartFactor, other->fLimitStartFactor) &&
         NodesIdentical(fLimitIntExp, other->fLimitIntExp) && NodesIdentical(fLimitStartExp, other->fLimitStartExp) &&
         zvSameTextAscii(TargetTablestr(), other->TargetTablestr()) &&
         zvSameTextAscii(TargetDatabasestr(), other->TargetDatabasestr()) &&
         TzvSqlNodeList::Identical(FSelectionList, other->FSelectionList) &&
         TzvSqlNodeList::Identical(FTableRefList, other->FTableRefList) &&
         NodesIdentical(FCondExpWhere, other->FCondExpWhere) &&
         TzvSqlNodeList::Identical(FGroupColumnList, other->FGroupColumnList) &&
         NodesIdentical(FCondExpHaving, other->FCondExpHaving) &&
         TzvSqlNodeList::Identical(FOrderList, other->FOrderList);
}

void TzvSqlSELECT::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  // A traversal that stays within one statement never enters a query, not even to visit the query itself.
  if (!aIncludeNested) return;
  // The query itself is visited before its clauses, which follow in the order they have in the
  // text.
  aCallback(this, aUserData);
  if (FSelectionList != nullptr) FSelectionList->Traverse(aCallback, aUserData, aIncludeNested);
  if (FTableRefList != nullptr) FTableRefList->Traverse(aCallback, aUserData, aIncludeNested);
  if (FCondExpWhere != nullptr) FCondExpWhere->Traverse(aCallback, aUserData, aIncludeNested);
  if (FGroupColumnList != nullptr) FGroupColumnList->Traverse(aCallback, aUserData, aIncludeNested);
  if (FCondExpHaving != nullptr) FCondExpHaving->Traverse(aCallback, aUserData, aIncludeNested);
  if (FOrderList != nullptr) FOrderList->Traverse(aCallback, aUserData, aIncludeNested);
}

// ---------------------------------------------------------------------------------------------------------------
// Text and stream

TzvString TzvSqlSELECT::ToString() const {
  // Apart from ORDER BY, the clause keywords are added without a blank behind them: the texts of
  // the lists and conditions bring their own leading blank, as the " *" below does.
  TzvString text = u"SELECT";
  if (FDistinct) text += u" DISTINCT";
  // The parser keeps TOP values as parameter or expression nodes; a literal count or start is printed only when no
  // node holds it. PERCENT and the start can only be read back after a count.
  const auto topText = [](const TzvSqlFacParm* aParm, const TzvSqlSimpleExpression* aExp, int32_t aLiteral) {
    // A parameter wins over an expression and an expression over the literal; a negative literal
    // means none and gives an empty text.
    if (aParm != nullptr) return zvSqlTrimmedText(aParm->ToString());
    if (aExp != nullptr) return zvSqlTrimmedText(aExp->ToString());
    return aLiteral >= 0 ? zvIntToDecStr(aLiteral) : TzvString();
  };
  // A count of 10 with FLimitPercent set and a start of 5 comes out as " TOP 10 PERCENT, 5". With
  // a count of -1 and no count node, neither PERCENT nor the start is printed.
  const TzvString count = topText(fLimitIntFactor, fLimitIntExp, LimitInt());
  if (!count.empty()) {
    text += u" TOP " + count;
    if (FLimitPercent) text += u" PERCENT";
    const TzvString start = topText(fLimitStartFactor, fLimitStartExp, FLimitStart != -1 ? FLimitStart : FFixedLimitStart);
    if (!start.empty()) text += u", " + start;
  }
  const TzvString list = FSelectionList != nullptr ? FSelectionList->ToString() : TzvString();
  text += IsBlank(list) ? TzvString(u" *") : list;
  const TzvString target = TargetTablestr();
  // The database only qualifies a target table; without a table name it is not printed.
  if (!target.empty()) {
    text += u" INTO ";
    const TzvString database = TargetDatabasestr();
    if (!database.empty()) text += database + u".";
    text += target;
  }
  if (FTableRefList != nullptr) text += u" FROM" + FTableRefList->ToString();
  if (FCondExpWhere != nullptr) text += u" WHERE" + FCondExpWhere->ToString();
  if (FGroupColumnList != nullptr) text += u" GROUP BY" + FGroupColumnList->ToString();
  if (FCondExpHaving != nullptr) text += u" HAVING" + FCondExpHaving->ToString();
  if (FOrderList != nullptr) text += u" ORDER BY " + FOrderList->ToString();
  return text;
}

void TzvSqlSELECT::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The TOP start travels only in the -103 form, so that a query without one keeps the older form.
  // An INTO name that Windows-1252 cannot hold travels as a WString in the -104 form, never as question marks.
  const TzvString table = TargetTablestr(), database = TargetDatabasestr();
  const bool wideNames = !zvSqlFitsAnsi(table) || !zvSqlFitsAnsi(database);
  // Wide names force the start slots as well, even with no start set: the reader expects them for
  // any marker at or below zvSqlSelectMarkerTopStart, and -104 lies below -103.
  const bool withStart =
      wideNames || FFixedLimitStart != -1 || fLimitStartExp != nullptr || fLimitStartFactor != nullptr;
  aStream.WriteBool(FDistinct);
  // The marker stands in the slot where older streams hold the literal count, so the real count
  // follows later as FFixedLimitInt.
  aStream.WriteInt(wideNames   ? zvSqlSelectMarkerWideNames
                   : withStart ? zvSqlSelectMarkerTopStart
                               : zvSqlSelectMarkerTopExp);
  aStream.WriteInt(FLimitStart);
  aStream.WriteBool(FLimitPercent);
  aStream.WriteNodeOpt(FSelectionList);
  if (wideNames) {
    aStream.WriteWString(table);
    aStream.WriteWString(database);
  } else {
    aStream.WriteLString(table);
    aStream.WriteLString(database);
  }
  if (FTableRefList != nullptr) {
    aStream.WriteNode(*FTableRefList);
  } else {
    // A query without FROM (before simplification supplies one) writes an empty list, which reads back as none.
    TzvSqlTableRefList* empty = new TzvSqlTableRefList(const_cast<TzvSqlSELECT*>(this));
    // The temporary list is freed on both paths, as writing may raise.
    try {
      aStream.WriteNode(*empty);
    } catch (...) {
      empty->Free();
      throw;
    }
    empty->Free();
  }
  aStream.WriteNodeOpt(FCondExpWhere);
  aStream.WriteNodeOpt(FGroupColumnList);
  aStream.WriteNodeOpt(FCondExpHaving);
  aStream.WriteNodeOpt(FOrderList);
  aStream.WriteNodeOpt(fLimitIntFactor); // a parameter refuses to be written
  aStream.WriteInt(FFixedLimitInt);
  aStream.WriteNodeOpt(fLimitIntExp);
  if (withStart) {
    // One slot serves both kinds of start node, the expression first. The casts give the two
    // pointer types a common base for the conditional.
    aStream.WriteInt(FFixedLimitStart);
    // A start parameter refuses to be written, as the count parameter does.
    aStream.WriteNodeOpt(fLimitStartExp != nullptr ? static_cast<const TzvSqlNode*>(fLimitStartExp)
                                                   : static_cast<const TzvSqlNode*>(fLimitStartFactor));
  }
}

// Reads the slots in the order SaveToStream writes them; a slot added or moved on one side has to
// change on the other, under a new marker. The old content goes first, the TOP nodes included.
void TzvSqlSELECT::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FreeTopNodes();
  FFixedLimitStart = -1; // forms before -103 carry no start
  FDistinct = aStream.ReadBool();
  const int32_t marker = aStream.ReadInt();
  // Provisional: in an older stream this number is the count itself, so 10 stays as TOP 10 and
  // reading stops after the ORDER BY slot. In the newer forms it is a marker and is overwritten
  // below.
  FFixedLimitInt = marker;
  SetLimitStart(aStream.ReadInt());
  SetLimitPercent(aStream.ReadBool());
  FSelectionList = aStream.ReadNodeOptAs<TzvSqlSelectionList>(this);
  // The marker decides how both names were encoded, so it has to be tested before either is read;
  // the wrong reader would lose its place in the stream.
  const bool wideNames = marker <= zvSqlSelectMarkerWideNames;
  SetTargetTablestr(wideNames ? aStream.ReadWString() : aStream.ReadLString());
  SetTargetDatabasestr(wideNames ? aStream.ReadWString() : aStream.ReadLString());
  FTableRefList = aStream.ReadNodeAs<TzvSqlTableRefList>(this);
  // An empty list stands for a query without FROM, and the other methods recognise that by a null
  // FTableRefList.
  if (FTableRefList->Count() == 0) FreeChild(FTableRefList);
  FCondExpWhere = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
  FGroupColumnList = aStream.ReadNodeOptAs<TzvSqlGroupColumnList>(this);
  FCondExpHaving = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
  FOrderList = aStream.ReadNodeOptAs<TzvSqlOrderList>(this);
  // An older stream: the literal TOP count stood in slot 2 and the stream ends here.
  if (marker > zvSqlSelectMarkerTopCount) return;
  {
    // Slot 13 is never written with a node. One found there is read under a statement of its own, so that it
    // registers no parameter with this one, and dropped.
    TzvSqlRootNode* scratch = new TzvSqlRootNode(nullptr);
    try {
      if (TzvSqlNode* ignored = aStream.ReadNodeOpt(scratch)) ignored->Free();
    } catch (...) {
      scratch->Free();
      throw;
    }
    scratch->Free();
  }
  FFixedLimitInt = aStream.ReadInt();
  // Lower markers mean newer forms that keep the earlier slots and add to them, hence the
  // comparisons with <=. A -104 stream thus reads the count expression and both start slots.
  if (marker <= zvSqlSelectMarkerTopExp) fLimitIntExp = TakeExpression(aStream.ReadNodeOpt(this));
  if (marker <= zvSqlSelectMarkerTopStart) {
    FFixedLimitStart = aStream.ReadInt();
    // A node that is not an expression is freed by TakeExpression and leaves the query without a
    // start expression.
    fLimitStartExp = TakeExpression(aStream.ReadNodeOpt(this));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Statement operations and small queries

void TzvSqlSELECT::ParametersChanged() {
  // Rows computed with the old parameter values no longer answer the query, so the result goes;
  // the clauses and the Bound state are not reset here.
  TzvSqlColumnListOwner::ParametersChanged();
  DropResultTable();
}

bool TzvSqlSELECT::WhereIsValidFilterStatement() {
  return FCondExpWhere != nullptr && FCondExpWhere->IsValidFilterStatement();
}

void TzvSqlSELECT::BindWhere(TzvSqlContext* aContext) {
  if (FCondExpWhere != nullptr) FCondExpWhere->Validate(aContext);
}

TzvSqlTriStateBool TzvSqlSELECT::EvaluateWhere(TzvSqlContext* aContext) {
  // Unlike BindWhere, which does nothing without a condition, evaluation needs one and raises.
  if (FCondExpWhere == nullptr) throw EzvInternalSQLException(u"No WHERE clause in SQL expression");
  const TzvSqlTriStateBool result = FCondExpWhere->AsBoolean(aContext);
  if (FResultTable != nullptr) {
    if (FResultTable->Owner() != this) throw EAssertionFailed(u"Filter result table not owned by its query");
    FResultTable = nullptr;
  }
  return result;
}

TzvVariant TzvSqlSELECT::EvaluateFirst(TzvSqlContext* aContext) {
  if (FCondExpWhere == nullptr) throw EzvInternalSQLException(u"No WHERE clause in SQL expression");
  TzvVariant value;
  FCondExpWhere->GetValue(aContext, value);
  return value;
}

bool TzvSqlSELECT::RefersTo(const TzvString& aTableName) {
  // The FROM list first: in FROM u AS t, t the name t is a table as well as an alias.
  if (FTableRefList != nullptr) {
    if (FTableRefList->RefersTo(aTableName)) return true;
    // In FROM u AS t the name t now means the alias, so the search ends with false: the clauses
    // below could mention t and would wrongly be taken to mean a table t.
    if (FTableRefList->HasSuchAlias(aTableName)) return false;
  }
  if (zvSameTextAscii(TargetTablestr(), aTableName)) return true;
  if (FSelectionList != nullptr && FSelectionList->RefersTo(aTableName)) return true;
  if (FCondExpWhere != nullptr && FCondExpWhere->RefersTo(aTableName)) return true;
  return FCondExpHaving != nullptr && FCondExpHaving->RefersTo(aTableName);
}

// Asks about one column, so ORDER BY and GROUP BY are searched too, and an alias does not end the
// search early as it does in RefersTo.
bool TzvSqlSELECT::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return (FSelectionList != nullptr && FSelectionList->RefersTo(aTableName, aColumnName)) ||
         (FOrderList != nullptr && FOrderList->RefersTo(aTableName, aColumnName)) ||
         (FGroupColumnList != nullptr && FGroupColumnList->RefersToColumn(aTableName, aColumnName)) ||
         (FTableRefList != nullptr && FTableRefList->RefersTo(aTableName, aColumnName)) ||
         (FCondExpWhere != nullptr && FCondExpWhere->RefersTo(aTableName, aColumnName)) ||
         (FCondExpHaving != nullptr && FCondExpHaving->RefersTo(aTableName, aColumnName));
}

bool TzvSqlSELECT::RefersToContextVars(TzvSqlContext* aContext) {
  // The clauses are searched once and the answer is kept; later calls neither search nor bind for
  // it.
  if (!FContextVarsChecked) {
    if (Bound <= 0) Bind(true, aContext);
    FRefersToContextVars = (FSelectionList != nullptr && FSelectionList->RefersToContextVars(aContext)) ||
                           (FCondExpWhere != nullptr && FCondExpWhere->RefersToContextVars(aContext)) ||
                           (FTableRefList != nullptr && FTableRefList->RefersToContextVars(aContext));
    FContextVarsChecked = true;
  }
  return FRefersToContextVars;
}

bool TzvSqlSELECT::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  TzvSqlLockUse use(*this);
  // The conditions are asked about actual table objects, so the names in them have to be resolved
  // first.
  if (Bound <= 0) Bind(false, aContext);
  return (FCondExpWhere != nullptr && FCondExpWhere->DependsOn(aContext, aTable)) ||
         (FCondExpHaving != nullptr && FCondExpHaving->DependsOn(aContext, aTable));
}

bool TzvSqlSELECT::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  // FIsDependent is read only after binding, so an unbound query is bound here first.
  if (Bound <= 0) Bind(true, aContext);
  return FIsDependent;
}

bool TzvSqlSELECT::RefersToTemp() {
  return FTableRefList != nullptr && FTableRefList->RefersToTemp();
}

// Also true for a table that a source in the FROM list reports as its result. A null aTable never
// matches this query's own empty FResultTable.
bool TzvSqlSELECT::IsResultTable(TzvSqlTableProxy* aTable) {
  if (aTable != nullptr && aTable == FResultTable) return true;
  return FTableRefList != nullptr && FTableRefList->IsResultTable(aTable);
}

bool TzvSqlSELECT::IsView() const {
  return HasAncestorOfClass(this, {u"TzvSqlCREATEVIEW"});
}

// Looks at the direct parent only, unlike the ancestor checks around it: a SELECT deeper inside
// one of these nodes does not count.
bool TzvSqlSELECT::IsSelection() const {
  const TzvSqlNode* parent = Parent();
  if (parent == nullptr) return false;
  const std::u16string_view name = parent->ClassName();
  return name == u"TzvSqlFacSub" || name == u"TzvSqlAllOrAnyClause" || name == u"TzvSqlCPExists" ||
         name == u"TzvSqlCPMatch" || name == u"TzvSqlInSub";
}

bool TzvSqlSELECT::IsInsideLoop() const {
  return HasAncestorOfClass(this, {u"TzvSqlWHILE", u"TzvSqlREPEAT"});
}

bool TzvSqlSELECT::IsInsideRoutineOrLoop(const TzvSqlNode* aNode) {
  return HasAncestorOfClass(
      aNode, {u"TzvSqlCREATEPROC", u"TzvSqlCREATEFUNC", u"TzvSqlCREATETRIGGER", u"TzvSqlWHILE", u"TzvSqlREPEAT"});
}

// Walks ContextParent instead of Parent, so the answer follows the chain of contexts, which need
// not be the chain of syntax nodes.
bool TzvSqlSELECT::IsNestedQuery(const TzvSqlNode* aNode) {
  return HasAncestorOfClass(
      aNode, {u"TzvSqlSELECT", u"TzvSqlUPDATE", u"TzvSqlDELETE", u"TzvSqlINSERT", u"TzvSqlCREATETRIGGER"}, true);
}

// Holds only if every clause asked agrees, and a missing select list gives false. The first
// refusal ends the search, so after false aQualRefList has not been offered to the remaining
// clauses.
bool TzvSqlSELECT::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  bool result = FSelectionList != nullptr && FSelectionList->AllColumnReferencesQualified(aAliasName, aQualRefList);
  if (result && FCondExpWhere != nullptr)
    result = FCondExpWhere->AllColumnReferencesQualified(aAliasName, aQualRefList);
  if (result && FCondExpHaving != nullptr)
    result = FCondExpHaving->AllColumnReferencesQualified(aAliasName, aQualRefList);
  if (result && FOrderList != nullptr) result = FOrderList->AllColumnReferencesQualified(aAliasName, aQualRefList);
  return result;
}

TzvSqlTableRefresher TzvSqlSELECT::Refresh() {
  // A null refresher tells the caller that the result needs no renewal. FIsDependent is read as it
  // stands, without binding first.
  if (!FIsDependent && !IsInsideRoutineOrLoop(this)) return nullptr;
  // The refresher captures this node by plain pointer, so it must not be called once the node is
  // freed.
  return [this](TzvSqlContext* aContext) {
    if (RefreshResultHook != nullptr) RefreshResultHook(this, aContext);
  };
}

TzvString TzvSqlSELECT::OutputColumnName(TzvSqlTableProxy* aTable, const TzvString& aFieldName) {
  // 1. A plain column item of that field (and of that table, or unqualified) with an alias: the alias.
  if (FSelectionList != nullptr) {
    // With no table the name is empty, so only unqualified items can match in this step.
    const TzvString tableName = aTable != nullptr ? aTable->Name() : TzvString();
    for (int32_t i = 0; i < FSelectionList->Count(); ++i) {
      TzvSqlSelection* item = FSelectionList->GetItem(i);
      TzvString itemTable, itemField;
      if (item->Column() == nullptr || item->SimpleExpression() == nullptr ||
          !item->SimpleExpression()->IsColumn(itemTable, itemField))
        continue;
      // The first match in list order wins: for SELECT a AS x, a AS y the field a gives x. The
      // field name has to match exactly here, case included.
      if (itemField == aFieldName && (itemTable.empty() || itemTable == tableName)) return item->Column()->ColumnNameStr();
    }
  }
  if (FColumnList != nullptr) {
    // 2. A result column of that name (ASCII case folded): its own spelling.
    const int32_t index = FColumnList->IndexOf(aFieldName);
    if (index >= 0) return FColumnList->GetColumn(index)->Name();
    // 3. One aliased source: a result column named alias.field.
    if (FRowBuilder != nullptr && FRowBuilder->FSources != nullptr && FRowBuilder->FSources->Count() == 1) {
      TzvSqlTableProxy* source = FRowBuilder->FSources->GetItem(0)->FTable;
      if (source != nullptr && !source->Alias().empty()) {
        // For a source aliased t and the field a, this looks for a result column named t.a. With
        // two or more sources the step is skipped.
        const int32_t qualified = FColumnList->IndexOf(source->Alias() + u"." + aFieldName);
        if (qualified >= 0) return FColumnList->GetColumn(qualified)->Name();
      }
    }
  }
  // 4. The field name itself.
  return aFieldName;
}
