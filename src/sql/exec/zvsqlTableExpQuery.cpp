/*
 * Implements the node tree of a SQL query expression: copying, comparing, printing, streaming and
 * walking it, and routing questions and execution down to the part that is present. A table
 * expression holds one first part (a join, a non-join expression or a parenthesised query) plus a
 * list of UNION and EXCEPT terms. A non-join expression wraps one term, a term holds a primary
 * plus its INTERSECT operands, and a primary is a SELECT, a parenthesised expression or a routine
 * call. A node with set operands computes a combined result, while one without them passes the
 * request to its child. Parsed children belong to their node and go in Clear; a combined result
 * sits apart in FResultTable and is dropped on Unbind or destruction if the node still owns it.
 */
#include "zvsqlTableExpQuery.h"

#include <type_traits>

#include "zvsqlCondTree.h"
#include "zvsqlProcStatements.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

namespace {

// The query expression's missing part, term or primary: the parser never builds such a node.
[[noreturn]] void RaiseMissingPart(const char16_t* aWhat) {
  // The argument completes the sentence, so u"a query term" gives "Query expression without a
  // query term". Because the function never returns, value-returning callers may end with it and
  // need no return statement after it.
  throw EAssertionFailed(TzvString(u"Query expression without ") + aWhat);
}

// Frees a result table the node owns (owner cleared first) and forgets it; a table handed over stays alone.
void DropOwnedResult(TzvSqlTableProxy*& aTable, const TzvObject* aOwner) {
  TzvSqlTableProxy* table = aTable;
  // The owner test decides who frees: a table whose owner was cleared or changed is left alone,
  // and the caller's pointer then keeps its value.
  if (table == nullptr || table->Owner() != aOwner) return;
  // The member is null before Free runs, so code reached while the table goes away cannot find a
  // half-destroyed table through the node.
  aTable = nullptr;
  table->SetOwner(nullptr);
  table->Free();
}

// A node list read from a stream: the count must fit the bytes left (each node takes at least its envelope).
constexpr int32_t zvMinNodeBytes = 6;

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNonJoinTablePrimary

TzvSqlNonJoinTablePrimary::~TzvSqlNonJoinTablePrimary() {
  Clear();
}

// Releases whichever part is set; destructor, Assign and LoadFromStream all rely on it to start
// from or end in an empty node. FAll is left as it is, since Assign and LoadFromStream overwrite
// it afterwards.
void TzvSqlNonJoinTablePrimary::Clear() {
  TzvSqlLockUse use(*this);
  FreeChild(FSelectSt);
  FreeChild(FNonJoinTableExp);
  FreeChild(FExecStatement);
}

// Deep copy: the parts are cloned with this node as parent, so the two trees share no children.
// The source has to be another node, because Clear runs before the clones are taken.
void TzvSqlNonJoinTablePrimary::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlNonJoinTablePrimary*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  TzvSqlLockNode::Assign(aSource);
  Clear();
  if (source->FExecStatement != nullptr)
    FExecStatement = static_cast<TzvSqlRootNode*>(source->FExecStatement->Clone(this));
  if (source->FSelectSt != nullptr) FSelectSt = static_cast<TzvSqlSELECT*>(source->FSelectSt->Clone(this));
  if (source->FNonJoinTableExp != nullptr)
    FNonJoinTableExp = static_cast<TzvSqlNonJoinTableExp*>(source->FNonJoinTableExp->Clone(this));
  FAll = source->FAll;
}

// Structural comparison: an absent part is handed to NodesIdentical as null, and a node of another
// class fails the cast and gives false. FAll counts too, so the operands of INTERSECT and
// INTERSECT ALL differ even when their queries match.
bool TzvSqlNonJoinTablePrimary::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlNonJoinTablePrimary*>(aNode);
  return other != nullptr && NodesIdentical(FSelectSt, other->FSelectSt) &&
         NodesIdentical(FNonJoinTableExp, other->FNonJoinTableExp) &&
         NodesIdentical(FExecStatement, other->FExecStatement) && FAll == other->FAll;
}

TzvString TzvSqlNonJoinTablePrimary::ToString() const {
  if (FExecStatement != nullptr) return FExecStatement->ToString();
  if (FSelectSt != nullptr) return FSelectSt->ToString();
  // The parentheses are written here because the nested expression does not print its own. Without
  // them "A INTERSECT (B INTERSECT ALL C)" would lose its grouping when the text is parsed again.
  if (FNonJoinTableExp != nullptr) return u" (" + FNonJoinTableExp->ToString() + u")";
  return TzvString();
}

// Pre-order walk: the callback sees this node before its children. The flag for nested queries is
// passed down unchanged and not interpreted at this level.
void TzvSqlNonJoinTablePrimary::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSelectSt != nullptr) FSelectSt->Traverse(aCallback, aUserData, aIncludeNested);
  if (FNonJoinTableExp != nullptr) FNonJoinTableExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FExecStatement != nullptr) FExecStatement->Traverse(aCallback, aUserData, aIncludeNested);
}

// The order of the writes is the stream format: LoadFromStream reads the same four items in the
// same order, so a change here needs the same change there. Absent parts are written through
// WriteNodeOpt, which lets the reader tell which one follows.
void TzvSqlNonJoinTablePrimary::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNodeOpt(FNonJoinTableExp);
  aStream.WriteNodeOpt(FSelectSt);
  aStream.WriteNodeOpt(FExecStatement);
  aStream.WriteBool(FAll);
}

void TzvSqlNonJoinTablePrimary::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  // A part is stored in its field as soon as it has been read, so when a later read fails the
  // earlier parts are still reachable for Clear.
  FNonJoinTableExp = aStream.ReadNodeOptAs<TzvSqlNonJoinTableExp>(this);
  FSelectSt = aStream.ReadNodeOptAs<TzvSqlSELECT>(this);
  FExecStatement = aStream.ReadNodeOptAs<TzvSqlRootNode>(this);
  // Exactly one of the three: anything else is no primary the parser builds.
  const int present = (FNonJoinTableExp != nullptr) + (FSelectSt != nullptr) + (FExecStatement != nullptr);
  // The sum counts the non-null pointers: a lone SELECT gives 0 + 1 + 0 = 1 and passes, an empty
  // primary gives 0 and a SELECT beside a routine call gives 2, and both of these are rejected.
  // The if-chains in the other methods depend on this, as they stop at the first part they find.
  if (present != 1) TzvSqlPSMReader::RaiseInvalid(u"query primary without exactly one part");
  FAll = aStream.ReadBool();
}

// Only a direct SELECT can supply a refresher. For a parenthesised expression or a routine call
// the answer is null, so callers have to test the result before using it.
TzvSqlTableRefresher TzvSqlNonJoinTablePrimary::Refresh() {
  if (FSelectSt != nullptr) return FSelectSt->Refresh();
  return nullptr;
}

bool TzvSqlNonJoinTablePrimary::IsResultTable(TzvSqlTableProxy* aTable) {
  if (FSelectSt != nullptr) return FSelectSt->IsResultTable(aTable);
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->IsResultTable(aTable);
  return false;
}

// SELECT INTO is recognised by a non-empty target table name on a direct SELECT; a parenthesised
// query is not searched for one.
bool TzvSqlNonJoinTablePrimary::IsSelectInto() const {
  return FSelectSt != nullptr && !FSelectSt->TargetTablestr().empty();
}

bool TzvSqlNonJoinTablePrimary::IsOrdered() const {
  if (FSelectSt != nullptr) return FSelectSt->OrderList() != nullptr;
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->IsOrdered();
  return false;
}

// The order of the tests has no effect on a valid primary, since just one part is set. An empty
// primary refers to nothing and answers false instead of raising.
bool TzvSqlNonJoinTablePrimary::RefersTo(const TzvString& aTableName) {
  if (FExecStatement != nullptr) return FExecStatement->RefersTo(aTableName);
  if (FSelectSt != nullptr) return FSelectSt->RefersTo(aTableName);
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->RefersTo(aTableName);
  return false;
}

bool TzvSqlNonJoinTablePrimary::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  if (FExecStatement != nullptr) return FExecStatement->RefersTo2(aTableName, aColumnName);
  if (FSelectSt != nullptr) return FSelectSt->RefersTo2(aTableName, aColumnName);
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->RefersTo2(aTableName, aColumnName);
  return false;
}

bool TzvSqlNonJoinTablePrimary::RefersToContextVars(TzvSqlContext* aContext) {
  if (FExecStatement != nullptr) return FExecStatement->RefersToContextVars(aContext);
  if (FSelectSt != nullptr) return FSelectSt->RefersToContextVars(aContext);
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->RefersToContextVars(aContext);
  return false;
}

bool TzvSqlNonJoinTablePrimary::RefersToTemp() {
  // A procedure call may return a temporary table.
  if (FExecStatement != nullptr) return true;
  if (FSelectSt != nullptr) return FSelectSt->RefersToTemp();
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->RefersToTemp();
  return false;
}

bool TzvSqlNonJoinTablePrimary::Simplify(TzvSqlContext* aContext) {
  if (FSelectSt != nullptr) return FSelectSt->Simplify(aContext);
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->Simplify(aContext);
  return false;
}

bool TzvSqlNonJoinTablePrimary::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  if (FSelectSt != nullptr) return FSelectSt->DependsOn(aContext, aTable);
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->DependsOn(aContext, aTable);
  return false;
}

void TzvSqlNonJoinTablePrimary::Unbind() {
  if (FSelectSt != nullptr) FSelectSt->Unbind();
  if (FNonJoinTableExp != nullptr) FNonJoinTableExp->Unbind();
}

// Lets a caller ask without an exception whether the filter calls can be used: where this is false
// for want of a SELECT, EvaluateWhere and EvaluateFirst throw.
bool TzvSqlNonJoinTablePrimary::WhereIsValidFilterStatement() {
  return FSelectSt != nullptr && FSelectSt->WhereIsValidFilterStatement();
}

void TzvSqlNonJoinTablePrimary::BindWhere(TzvSqlContext* aContext) {
  if (FSelectSt != nullptr) FSelectSt->BindWhere(aContext);
}

TzvSqlTriStateBool TzvSqlNonJoinTablePrimary::EvaluateWhere(TzvSqlContext* aContext) {
  // A filter is evaluated against the WHERE clause of one SELECT, which a routine call or a
  // parenthesised expression does not offer at this level, so both are refused here.
  if (FSelectSt == nullptr) throw EzvInternalSQLException(u"Only SELECT is allowed in SQL filter expressions");
  return FSelectSt->EvaluateWhere(aContext);
}

TzvVariant TzvSqlNonJoinTablePrimary::EvaluateFirst(TzvSqlContext* aContext) {
  if (FSelectSt == nullptr) throw EzvInternalSQLException(u"Only SELECT is allowed in SQL filter expressions");
  return FSelectSt->EvaluateFirst(aContext);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNonJoinTableTerm

TzvSqlNonJoinTableTerm::~TzvSqlNonJoinTableTerm() {
  // Clear frees just the parsed operands and never touches FResultTable, so the destructor has to
  // drop the result as a separate step.
  DropResultTable();
  Clear();
}

void TzvSqlNonJoinTableTerm::DropResultTable() {
  DropOwnedResult(FResultTable, this);
}

// Checked access to the first primary: it raises on an unfinished term, so callers can dereference
// the result directly. Clear, Assign, Equals, ToString and Traverse use the field itself instead,
// because they also have to work on a term that has no primary yet.
TzvSqlNonJoinTablePrimary* TzvSqlNonJoinTableTerm::First() const {
  if (FNonJoinTablePrimary == nullptr) RaiseMissingPart(u"a query primary");
  return FNonJoinTablePrimary;
}

void TzvSqlNonJoinTableTerm::Clear() {
  TzvSqlLockUse use(*this);
  FreeChild(FNonJoinTablePrimary);
  std::vector<TzvSqlNonJoinTablePrimary*> primaries;
  // The list is swapped into a local before the children are freed, so the member is already empty
  // during the frees and nothing can reach a freed operand through it.
  primaries.swap(FSetPrimaries);
  for (TzvSqlNonJoinTablePrimary*& primary : primaries) FreeChild(primary);
}

// The flag belongs to the operand on the right of the operator: in "A INTERSECT ALL B" it is B
// that carries FAll. It is set before the operand joins the list.
void TzvSqlNonJoinTableTerm::AddSetPrimary(TzvSqlNonJoinTablePrimary* aSetPrimary, bool aAll) {
  aSetPrimary->FAll = aAll;
  AddSetPrimary(aSetPrimary);
}

// Takes the operand over; Clear frees it later. It must not be null, since the loops over the list
// dereference the entries without a test. LoadFromStream uses this form because the primary has
// already read its own FAll from the stream.
void TzvSqlNonJoinTableTerm::AddSetPrimary(TzvSqlNonJoinTablePrimary* aSetPrimary) {
  FSetPrimaries.push_back(aSetPrimary);
}

// Index 0 is the first operand after INTERSECT, not the first primary. "A INTERSECT B INTERSECT C"
// has a count of 2, with B at 0 and C at 1; -1 and 2 raise a range error.
TzvSqlNonJoinTablePrimary* TzvSqlNonJoinTableTerm::GetSetPrimary(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= SetPrimariesCount()) throw ERangeError(u"Query term primary index out of range");
  return FSetPrimaries[static_cast<size_t>(aIndex)];
}

void TzvSqlNonJoinTableTerm::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlNonJoinTableTerm*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  TzvSqlLockNode::Assign(aSource);
  Clear();
  if (source->FNonJoinTablePrimary != nullptr)
    FNonJoinTablePrimary = static_cast<TzvSqlNonJoinTablePrimary*>(source->FNonJoinTablePrimary->Clone(this));
  // FAll and FSetOp describe how this term is attached to what stands before it in the enclosing
  // table expression, so they are copied along with the operands. The result table is not cloned.
  FAll = source->FAll;
  FSetOp = source->FSetOp;
  for (const TzvSqlNonJoinTablePrimary* primary : source->FSetPrimaries)
    AddSetPrimary(static_cast<TzvSqlNonJoinTablePrimary*>(primary->Clone(this)));
}

bool TzvSqlNonJoinTableTerm::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlNonJoinTableTerm*>(aNode);
  // The sizes are compared here, before the loop, because the loop indexes both lists with the
  // same counter. Operand order matters: "A INTERSECT B" and "B INTERSECT A" are not equal.
  if (other == nullptr || !NodesIdentical(FNonJoinTablePrimary, other->FNonJoinTablePrimary) ||
      FAll != other->FAll || FSetOp != other->FSetOp || FSetPrimaries.size() != other->FSetPrimaries.size())
    return false;
  for (size_t i = 0; i < FSetPrimaries.size(); ++i)
    if (!FSetPrimaries[i]->Equals(other->FSetPrimaries[i])) return false;
  return true;
}

// Prints the operands from left to right and leaves out the term's own FAll and FSetOp; the
// enclosing table expression writes those in front of the term. The operator strings bring their
// own blanks, so INTERSECT and ALL end up two blanks apart.
TzvString TzvSqlNonJoinTableTerm::ToString() const {
  TzvString text = FNonJoinTablePrimary != nullptr ? FNonJoinTablePrimary->ToString() : TzvString();
  for (const TzvSqlNonJoinTablePrimary* primary : FSetPrimaries) {
    text += u" INTERSECT ";
    if (primary->FAll) text += u" ALL ";
    text += primary->ToString();
  }
  return text;
}

void TzvSqlNonJoinTableTerm::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FNonJoinTablePrimary != nullptr) FNonJoinTablePrimary->Traverse(aCallback, aUserData, aIncludeNested);
  for (TzvSqlNonJoinTablePrimary* primary : FSetPrimaries) primary->Traverse(aCallback, aUserData, aIncludeNested);
}

// First raises on a term without a primary before this method writes anything. FAll and FSetOp are
// stored with the term, so the enclosing expression does not need to write them beside it.
void TzvSqlNonJoinTableTerm::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*First());
  aStream.WriteBool(FAll);
  aStream.WriteInt(static_cast<int32_t>(FSetOp));
  aStream.WriteInt(SetPrimariesCount());
  for (const TzvSqlNonJoinTablePrimary* primary : FSetPrimaries) aStream.WriteNode(*primary);
}

void TzvSqlNonJoinTableTerm::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FNonJoinTablePrimary = aStream.ReadNodeAs<TzvSqlNonJoinTablePrimary>(this);
  FAll = aStream.ReadBool();
  const int32_t op = aStream.ReadInt();
  // The number is compared with the two known operators before the cast, so a damaged stream
  // cannot put a value into FSetOp that ToString would silently print as EXCEPT. A new operator
  // has to be added to this test as well.
  if (op != static_cast<int32_t>(TzvSqlSetOp::soUnion) && op != static_cast<int32_t>(TzvSqlSetOp::soExcept))
    TzvSqlPSMReader::RaiseInvalid(u"set operator");
  FSetOp = static_cast<TzvSqlSetOp>(op);
  // The count is checked against the bytes that remain, at no less than zvMinNodeBytes a node:
  // with 60 bytes left, more than 10 nodes cannot be genuine. This stops a damaged count before
  // the loop starts building nodes.
  const int32_t count = aStream.ReadCount(zvMinNodeBytes);
  for (int32_t i = 0; i < count; ++i) AddSetPrimary(aStream.ReadNodeAs<TzvSqlNonJoinTablePrimary>(this));
}

TzvSqlTableRefresher TzvSqlNonJoinTableTerm::Refresh() {
  // An intersection is a computed table with no single SELECT behind it, so no refresher is
  // offered once there are INTERSECT operands.
  if (!FSetPrimaries.empty()) return nullptr;
  return First()->Refresh();
}

// Runs the test on the first primary and then on the INTERSECT operands, and stops at the first
// true. Later operands may therefore never be visited, so a test with side effects must not count
// on reaching them. An unfinished term raises through First.
template <class F> bool TzvSqlNonJoinTableTerm::AnyPrimary(F aTest) {
  if (aTest(First())) return true;
  for (TzvSqlNonJoinTablePrimary* primary : FSetPrimaries)
    if (aTest(primary)) return true;
  return false;
}

bool TzvSqlNonJoinTableTerm::IsResultTable(TzvSqlTableProxy* aTable) {
  // The null test keeps a null argument from matching a term that simply has no result table yet.
  if (aTable != nullptr && aTable == FResultTable) return true;
  return AnyPrimary([&](TzvSqlNonJoinTablePrimary* aPrimary) { return aPrimary->IsResultTable(aTable); });
}

bool TzvSqlNonJoinTableTerm::IsSelectInto() const {
  return FSetPrimaries.empty() && First()->IsSelectInto();
}

// An ORDER BY inside one operand says nothing about the order of the intersection, so a term with
// INTERSECT operands reports itself as unordered.
bool TzvSqlNonJoinTableTerm::IsOrdered() const {
  return FSetPrimaries.empty() && First()->IsOrdered();
}

bool TzvSqlNonJoinTableTerm::RefersTo(const TzvString& aTableName) {
  return AnyPrimary([&](TzvSqlNonJoinTablePrimary* aPrimary) { return aPrimary->RefersTo(aTableName); });
}

bool TzvSqlNonJoinTableTerm::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return AnyPrimary(
      [&](TzvSqlNonJoinTablePrimary* aPrimary) { return aPrimary->RefersTo2(aTableName, aColumnName); });
}

bool TzvSqlNonJoinTableTerm::RefersToContextVars(TzvSqlContext* aContext) {
  return AnyPrimary([&](TzvSqlNonJoinTablePrimary* aPrimary) { return aPrimary->RefersToContextVars(aContext); });
}

bool TzvSqlNonJoinTableTerm::RefersToTemp() {
  return AnyPrimary([](TzvSqlNonJoinTablePrimary* aPrimary) { return aPrimary->RefersToTemp(); });
}

bool TzvSqlNonJoinTableTerm::Simplify(TzvSqlContext* aContext) {
  return First()->Simplify(aContext);
}

bool TzvSqlNonJoinTableTerm::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return First()->DependsOn(aContext, aTable);
}

// Undoes binding for the operands and drops the cached intersection, which was computed from the
// bound operands; the next GetResultTable computes it again.
void TzvSqlNonJoinTableTerm::Unbind() {
  First()->Unbind();
  DropResultTable();
  for (TzvSqlNonJoinTablePrimary* primary : FSetPrimaries) primary->Unbind();
}

// A term with INTERSECT operands is no simple SELECT: filter use refuses it like a UNION.
bool TzvSqlNonJoinTableTerm::WhereIsValidFilterStatement() {
  // This mirrors the exceptions in EvaluateWhere and EvaluateFirst: one INTERSECT operand is
  // enough to make the answer false.
  return FSetPrimaries.empty() && First()->WhereIsValidFilterStatement();
}

void TzvSqlNonJoinTableTerm::BindWhere(TzvSqlContext* aContext) {
  First()->BindWhere(aContext);
}

TzvSqlTriStateBool TzvSqlNonJoinTableTerm::EvaluateWhere(TzvSqlContext* aContext) {
  // Without this test only the first operand's WHERE would be evaluated, and the filter would
  // quietly ignore the INTERSECT operands.
  if (!FSetPrimaries.empty()) throw EzvInternalSQLException(u"Set operations are not supported in this context");
  return First()->EvaluateWhere(aContext);
}

TzvVariant TzvSqlNonJoinTableTerm::EvaluateFirst(TzvSqlContext* aContext) {
  if (!FSetPrimaries.empty()) throw EzvInternalSQLException(u"Set operations are not supported in this context");
  return First()->EvaluateFirst(aContext);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNonJoinTableExp

TzvSqlNonJoinTableExp::~TzvSqlNonJoinTableExp() {
  Clear();
}

// Checked access to the wrapped term. The forwarding methods of this class go through it and so
// raise on an expression without a term, while copying, comparing, printing and walking read the
// field and accept null.
TzvSqlNonJoinTableTerm* TzvSqlNonJoinTableExp::Term() const {
  if (FNonJoinTableTerm == nullptr) RaiseMissingPart(u"a query term");
  return FNonJoinTableTerm;
}

void TzvSqlNonJoinTableExp::Clear() {
  TzvSqlLockUse use(*this);
  FreeChild(FNonJoinTableTerm);
}

// Reports only a table kept by the term itself, which GetResultTable stores there for an
// INTERSECT. With a single primary the request is passed on and nothing is stored in the term, so
// a null here does not mean that the query has no result.
TzvSqlTableProxy* TzvSqlNonJoinTableExp::ResultTable() const {
  return FNonJoinTableTerm != nullptr ? FNonJoinTableTerm->FResultTable : nullptr;
}

void TzvSqlNonJoinTableExp::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlNonJoinTableExp*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  TzvSqlLockNode::Assign(aSource);
  Clear();
  if (source->FNonJoinTableTerm != nullptr)
    FNonJoinTableTerm = static_cast<TzvSqlNonJoinTableTerm*>(source->FNonJoinTableTerm->Clone(this));
}

bool TzvSqlNonJoinTableExp::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlNonJoinTableExp*>(aNode);
  return other != nullptr && NodesIdentical(FNonJoinTableTerm, other->FNonJoinTableTerm);
}

TzvString TzvSqlNonJoinTableExp::ToString() const {
  return FNonJoinTableTerm != nullptr ? FNonJoinTableTerm->ToString() : TzvString();
}

void TzvSqlNonJoinTableExp::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FNonJoinTableTerm != nullptr) FNonJoinTableTerm->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlNonJoinTableExp::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*Term());
}

// The term is mandatory, hence ReadNodeAs and not the optional form; it is the counterpart of
// SaveToStream, which raises when the term is missing.
void TzvSqlNonJoinTableExp::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FNonJoinTableTerm = aStream.ReadNodeAs<TzvSqlNonJoinTableTerm>(this);
}

// From here on the class only forwards: it has no set operators and no state of its own to
// consider, so the answer is that of the term. A new query method on the term needs a matching
// forwarder here to be reachable from a table expression.
TzvSqlTableRefresher TzvSqlNonJoinTableExp::Refresh() {
  return Term()->Refresh();
}
bool TzvSqlNonJoinTableExp::IsResultTable(TzvSqlTableProxy* aTable) {
  return Term()->IsResultTable(aTable);
}
bool TzvSqlNonJoinTableExp::IsSelectInto() const {
  return Term()->IsSelectInto();
}
bool TzvSqlNonJoinTableExp::IsOrdered() const {
  return Term()->IsOrdered();
}
bool TzvSqlNonJoinTableExp::RefersTo(const TzvString& aTableName) {
  return Term()->RefersTo(aTableName);
}
bool TzvSqlNonJoinTableExp::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return Term()->RefersTo2(aTableName, aColumnName);
}
bool TzvSqlNonJoinTableExp::RefersToContextVars(TzvSqlContext* aContext) {
  return Term()->RefersToContextVars(aContext);
}
bool TzvSqlNonJoinTableExp::RefersToTemp() {
  return Term()->RefersToTemp();
}
bool TzvSqlNonJoinTableExp::Simplify(TzvSqlContext* aContext) {
  return Term()->Simplify(aContext);
}
bool TzvSqlNonJoinTableExp::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return Term()->DependsOn(aContext, aTable);
}
void TzvSqlNonJoinTableExp::Unbind() {
  Term()->Unbind();
}
bool TzvSqlNonJoinTableExp::WhereIsValidFilterStatement() {
  return Term()->WhereIsValidFilterStatement();
}
void TzvSqlNonJoinTableExp::BindWhere(TzvSqlContext* aContext) {
  Term()->BindWhere(aContext);
}
TzvSqlTriStateBool TzvSqlNonJoinTableExp::EvaluateWhere(TzvSqlContext* aContext) {
  return Term()->EvaluateWhere(aContext);
}
TzvVariant TzvSqlNonJoinTableExp::EvaluateFirst(TzvSqlContext* aContext) {
  return Term()->EvaluateFirst(aContext);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableExp

TzvSqlTableExp::TzvSqlTableExp(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {
  ReChooseLockContainer();
}

TzvSqlTableExp::~TzvSqlTableExp() {
  // This use spans both steps below. Clear opens another one on the same node inside it, so lock
  // uses have to be able to nest.
  TzvSqlLockUse use(*this);
  Clear();
  DropResultTable();
}

void TzvSqlTableExp::DropResultTable() {
  DropOwnedResult(FResultTable, this);
}

// Frees the parsed parts but keeps FResultTable; the destructor and Unbind drop that separately.
// The set terms are moved to a local list first, so FSetTerms is already empty while they are
// being freed.
void TzvSqlTableExp::Clear() {
  TzvSqlLockUse use(*this);
  std::vector<TzvSqlNonJoinTableTerm*> terms;
  terms.swap(FSetTerms);
  for (TzvSqlNonJoinTableTerm*& term : terms) FreeChild(term);
  FreeChild(FJoinTableExp);
  FreeChild(FNonJoinTableExp);
  FreeChild(FNestedTableExp);
}

// Operator and flag are stored on the right-hand term: for "A UNION ALL B" the term B gets soUnion
// and FAll true, while A stays in the first part and carries neither for this purpose.
void TzvSqlTableExp::AddSetTerm(TzvSqlNonJoinTableTerm* aSetTerm, TzvSqlSetOp aSetOp, bool aAll) {
  aSetTerm->FAll = aAll;
  aSetTerm->FSetOp = aSetOp;
  AddSetTerm(aSetTerm);
}

// Appends a term that already carries its operator and flag, as after reading it from a stream.
// The expression takes it over, and it must not be null because the loops over FSetTerms do not
// test for that.
void TzvSqlTableExp::AddSetTerm(TzvSqlNonJoinTableTerm* aSetTerm) {
  FSetTerms.push_back(aSetTerm);
}

// Counts only the terms after the first part. In "A UNION B EXCEPT C" index 0 is B and index 1 is
// C; A is not reachable through this method.
TzvSqlNonJoinTableTerm* TzvSqlTableExp::GetSetTerm(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= SetTermCount()) throw ERangeError(u"Query expression term index out of range");
  return FSetTerms[static_cast<size_t>(aIndex)];
}

// Deep copy of the parts and set terms, with this node as their parent. The source must be a
// different node, since Clear empties this one before cloning begins, and the source's result
// table is not cloned.
void TzvSqlTableExp::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlTableExp*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  TzvSqlLockNode::Assign(aSource);
  Clear();
  if (source->FJoinTableExp != nullptr)
    FJoinTableExp = static_cast<TzvSqlJoinTableExp*>(source->FJoinTableExp->Clone(this));
  if (source->FNonJoinTableExp != nullptr)
    FNonJoinTableExp = static_cast<TzvSqlNonJoinTableExp*>(source->FNonJoinTableExp->Clone(this));
  if (source->FNestedTableExp != nullptr)
    FNestedTableExp = static_cast<TzvSqlTableExp*>(source->FNestedTableExp->Clone(this));
  for (const TzvSqlNonJoinTableTerm* term : source->FSetTerms)
    AddSetTerm(static_cast<TzvSqlNonJoinTableTerm*>(term->Clone(this)));
}

// Compares the tree, not the meaning: "A UNION B" and "B UNION A" are different here. The terms
// compare their own FSetOp and FAll, so a change of operator is noticed too.
bool TzvSqlTableExp::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlTableExp*>(aNode);
  if (other == nullptr || !NodesIdentical(FJoinTableExp, other->FJoinTableExp) ||
      !NodesIdentical(FNonJoinTableExp, other->FNonJoinTableExp) ||
      !NodesIdentical(FNestedTableExp, other->FNestedTableExp) || FSetTerms.size() != other->FSetTerms.size())
    return false;
  for (size_t i = 0; i < FSetTerms.size(); ++i)
    if (!FSetTerms[i]->Equals(other->FSetTerms[i])) return false;
  return true;
}

TzvString TzvSqlTableExp::ToString() const {
  TzvString text;
  // A parenthesised query keeps its parentheses: without them a set operation or join inside would read back
  // differently.
  if (FNestedTableExp != nullptr)
    text = u" (" + FNestedTableExp->ToString() + u")";
  else if (FJoinTableExp != nullptr)
    text = FJoinTableExp->ToString();
  else if (FNonJoinTableExp != nullptr)
    text = FNonJoinTableExp->ToString();
  for (const TzvSqlNonJoinTableTerm* term : FSetTerms) {
    // There are two operators at this level, so whatever is not a union prints as EXCEPT;
    // LoadFromStream admits no other value. INTERSECT is printed one level down, by the term.
    text += term->FSetOp == TzvSqlSetOp::soUnion ? u" UNION " : u" EXCEPT ";
    if (term->FAll) text += u" ALL ";
    text += term->ToString();
  }
  return text;
}

void TzvSqlTableExp::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FNestedTableExp != nullptr) FNestedTableExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FJoinTableExp != nullptr) FJoinTableExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FNonJoinTableExp != nullptr) FNonJoinTableExp->Traverse(aCallback, aUserData, aIncludeNested);
  for (TzvSqlNonJoinTableTerm* term : FSetTerms) term->Traverse(aCallback, aUserData, aIncludeNested);
}

// Stores the three possible first parts as optional nodes, followed by the counted set terms.
// LoadFromStream depends on this sequence, which puts the nested query last although the other
// methods mostly look at it first.
void TzvSqlTableExp::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNodeOpt(FJoinTableExp);
  aStream.WriteNodeOpt(FNonJoinTableExp);
  aStream.WriteNodeOpt(FNestedTableExp);
  aStream.WriteInt(SetTermCount());
  for (const TzvSqlNonJoinTableTerm* term : FSetTerms) aStream.WriteNode(*term);
}

void TzvSqlTableExp::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FJoinTableExp = aStream.ReadNodeOptAs<TzvSqlJoinTableExp>(this);
  FNonJoinTableExp = aStream.ReadNodeOptAs<TzvSqlNonJoinTableExp>(this);
  FNestedTableExp = aStream.ReadNodeOptAs<TzvSqlTableExp>(this);
  // Exactly one first part: every operation routes through it.
  const int present = (FJoinTableExp != nullptr) + (FNonJoinTableExp != nullptr) + (FNestedTableExp != nullptr);
  // Zero means nothing to route to. Two or more would make methods disagree: Execute would run
  // only the first one it finds, whereas AnyPart would ask them all.
  if (present != 1) TzvSqlPSMReader::RaiseInvalid(u"query expression without exactly one part");
  const int32_t count = aStream.ReadCount(zvMinNodeBytes);
  for (int32_t i = 0; i < count; ++i) AddSetTerm(aStream.ReadNodeAs<TzvSqlNonJoinTableTerm>(this));
}

TzvSqlTableRefresher TzvSqlTableExp::Refresh() {
  // A UNION or EXCEPT result is computed from several queries, so refreshing one of them would not
  // bring it up to date; null tells the caller that there is no refresher.
  if (!FSetTerms.empty()) return nullptr;
  if (FNestedTableExp != nullptr) return FNestedTableExp->Refresh();
  if (FJoinTableExp != nullptr) return FJoinTableExp->Refresh();
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->Refresh();
  return nullptr;
}

// Unbinds the first part and the set terms and drops the combined table between the two, so that
// no result computed from the earlier binding survives.
void TzvSqlTableExp::Unbind() {
  TzvSqlLockUse use(*this);
  if (FNestedTableExp != nullptr) FNestedTableExp->Unbind();
  if (FJoinTableExp != nullptr) FJoinTableExp->Unbind();
  if (FNonJoinTableExp != nullptr) FNonJoinTableExp->Unbind();
  DropResultTable();
  for (TzvSqlNonJoinTableTerm* term : FSetTerms) term->Unbind();
}

// Gives the one part that can serve as a filter, or throws with the reason. BindWhere,
// EvaluateWhere and EvaluateFirst all go through it, so set operations, joins and parenthesised
// queries are refused in the same way for the three.
TzvSqlNonJoinTableExp* TzvSqlTableExp::FilterPart() const {
  if (!FSetTerms.empty()) throw EzvInternalSQLException(u"Set operations are not supported in this context");
  if (FNestedTableExp != nullptr || FJoinTableExp != nullptr)
    throw EzvInternalSQLException(u"Only simple SELECTs are supported in SQL filters");
  if (FNonJoinTableExp == nullptr) RaiseMissingPart(u"a part");
  return FNonJoinTableExp;
}

// The same conditions as in FilterPart, but answered with false instead of an exception. The
// remaining checks, for INTERSECT operands and for the presence of a SELECT, are made further down
// by the term and the primary.
bool TzvSqlTableExp::WhereIsValidFilterStatement() {
  if (!FSetTerms.empty() || FNestedTableExp != nullptr || FJoinTableExp != nullptr || FNonJoinTableExp == nullptr)
    return false;
  return FNonJoinTableExp->WhereIsValidFilterStatement();
}

void TzvSqlTableExp::BindWhere(TzvSqlContext* aContext) {
  FilterPart()->BindWhere(aContext);
}

TzvSqlTriStateBool TzvSqlTableExp::EvaluateWhere(TzvSqlContext* aContext) {
  return FilterPart()->EvaluateWhere(aContext);
}

TzvVariant TzvSqlTableExp::EvaluateFirst(TzvSqlContext* aContext) {
  return FilterPart()->EvaluateFirst(aContext);
}

// Runs the test on the first part and then on the set terms until one gives true. The test is
// called with four unrelated pointer types, so callers pass a lambda with an auto* parameter, and
// the method it calls must exist under the same name in all four classes.
template <class F> bool TzvSqlTableExp::AnyPart(F aTest) {
  if (FNestedTableExp != nullptr && aTest(FNestedTableExp)) return true;
  if (FJoinTableExp != nullptr && aTest(FJoinTableExp)) return true;
  if (FNonJoinTableExp != nullptr && aTest(FNonJoinTableExp)) return true;
  for (TzvSqlNonJoinTableTerm* term : FSetTerms)
    if (aTest(term)) return true;
  return false;
}

bool TzvSqlTableExp::RefersTo(const TzvString& aTableName) {
  return AnyPart([&](auto* aPart) { return aPart->RefersTo(aTableName); });
}

bool TzvSqlTableExp::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return AnyPart([&](auto* aPart) {
    // The join class offers the table-and-column question as an overload of RefersTo, not as
    // RefersTo2. The choice has to be made at compile time: with an ordinary if, both calls would
    // be compiled for every part type and the one that does not exist would fail.
    if constexpr (std::is_same_v<decltype(aPart), TzvSqlJoinTableExp*>)
      return aPart->RefersTo(aTableName, aColumnName);
    else
      return aPart->RefersTo2(aTableName, aColumnName);
  });
}

bool TzvSqlTableExp::RefersToContextVars(TzvSqlContext* aContext) {
  return AnyPart([&](auto* aPart) { return aPart->RefersToContextVars(aContext); });
}

bool TzvSqlTableExp::RefersToTemp() {
  return AnyPart([](auto* aPart) { return aPart->RefersToTemp(); });
}

bool TzvSqlTableExp::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return AnyPart([&](auto* aPart) { return aPart->DependsOn(aContext, aTable); });
}

// One step: the first part that changes something ends it.
bool TzvSqlTableExp::Simplify(TzvSqlContext* aContext) {
  // The true that stops AnyPart means "changed", so later parts are not touched in this call. To
  // simplify completely, a caller repeats the call until it returns false.
  return AnyPart([&](auto* aPart) { return aPart->Simplify(aContext); });
}

bool TzvSqlTableExp::IsResultTable(TzvSqlTableProxy* aTable) {
  // Only a set operation's combined table is kept in this node. Tables of a single part are held
  // further down, which is why the parts are asked as well; a null argument never matches the
  // unset field.
  if (aTable != nullptr && aTable == FResultTable) return true;
  return AnyPart([&](auto* aPart) { return aPart->IsResultTable(aTable); });
}

bool TzvSqlTableExp::IsSelectInto() const {
  return FNonJoinTableExp != nullptr && FNonJoinTableExp->IsSelectInto();
}

// Climbs the parent chain, starting above this node, and looks for the CREATE VIEW statement by
// its class name. The comparison is by text, so renaming that class would make the answer false
// without any compile error. A node without parents gives false.
bool TzvSqlTableExp::IsView() const {
  for (const TzvSqlNode* p = Parent(); p != nullptr; p = p->Parent())
    if (std::u16string_view(p->ClassName()) == u"TzvSqlCREATEVIEW") return true;
  return false;
}

// The output argument is written only when the answer is true, so the caller's pointer keeps its
// old value otherwise. "A FULL OUTER JOIN B UNION C" gives false, because there the join is just
// one operand of the union.
bool TzvSqlTableExp::IsFullJoin(TzvSqlJoinTableExp*& aJoinTableExp) const {
  if (FJoinTableExp == nullptr || !FSetTerms.empty() || FJoinTableExp->FJoinType != TzvSqlJoinType::jtFullOuter)
    return false;
  aJoinTableExp = FJoinTableExp;
  return true;
}

// Counterpart of IsFullJoin for the two one-sided joins, with the same rule for the output
// argument. It does not say which side is meant; the caller reads FJoinType from the returned
// node.
bool TzvSqlTableExp::IsLeftOrRightJoin(TzvSqlJoinTableExp*& aJoinTableExp) const {
  if (FJoinTableExp == nullptr || !FSetTerms.empty() ||
      (FJoinTableExp->FJoinType != TzvSqlJoinType::jtLeftOuter &&
       FJoinTableExp->FJoinType != TzvSqlJoinType::jtRightOuter))
    return false;
  aJoinTableExp = FJoinTableExp;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlJoinTableExp (data and node operations; binding and results belong to the join execution)

TzvSqlJoinTableExp::TzvSqlJoinTableExp(TzvSqlNode* aParent) : TzvSqlLockNode(aParent) {
  // Both helper lists are created here and belong to the node until the destructor deletes them.
  // Clear empties Columns but does not delete it, so the node can be filled again.
  SelectionFieldRefs = new TzvList;
  Columns = new TzvSQLJoinColumns;
}

TzvSqlJoinTableExp::~TzvSqlJoinTableExp() {
  // The join's execution state goes first, while the column list and the table references still
  // exist. Clear follows, and since it works on Columns, that list can be deleted only afterwards.
  ReleaseJoin();
  Clear();
  delete Columns;
  Columns = nullptr;
  delete SelectionFieldRefs;
  SelectionFieldRefs = nullptr;
}

void TzvSqlJoinTableExp::SetTableRef1(TzvSqlTableRef* aValue) {
  // Setting the same reference again must do nothing: going on would free the very node that is
  // about to be stored.
  if (aValue == FTableRef1) return;
  FreeChild(FTableRef1);
  FTableRef1 = aValue;
}

// Takes ownership of the new right input and frees the former one, under the same rule for an
// unchanged pointer as the left input.
void TzvSqlJoinTableExp::SetTableRef2(TzvSqlTableRef* aValue) {
  if (aValue == FTableRef2) return;
  FreeChild(FTableRef2);
  FTableRef2 = aValue;
}

void TzvSqlJoinTableExp::ClearColumns() {
  if (Columns == nullptr) return;
  // The expressions are freed while the list still has its entries; once Clear has emptied it,
  // they could no longer be found through the list.
  Columns->FreeExpressions();
  Columns->Clear();
}

// Besides the parsed parts this frees UsingCondExp, which belongs to binding: Assign does not copy
// it and the stream does not carry it.
void TzvSqlJoinTableExp::Clear() {
  TzvSqlLockUse use(*this);
  ClearColumns();
  FreeChild(UsingCondExp);
  FreeChild(FTableRef1);
  FreeChild(FTableRef2);
  FreeChild(FCondExp);
  FreeChild(FUsingList);
}

void TzvSqlJoinTableExp::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlJoinTableExp*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  // Self-assignment has to stop here, because Clear would free the children that are about to be
  // cloned.
  if (source == this) return;
  TzvSqlLockNode::Assign(aSource);
  // After this, only what the parser supplies is copied: join type, NATURAL flag, inputs,
  // condition and USING list. Columns and UsingCondExp are left empty.
  Clear();
  FJoinType = source->FJoinType;
  FNatural = source->FNatural;
  if (source->FTableRef1 != nullptr) FTableRef1 = static_cast<TzvSqlTableRef*>(source->FTableRef1->Clone(this));
  if (source->FTableRef2 != nullptr) FTableRef2 = static_cast<TzvSqlTableRef*>(source->FTableRef2->Clone(this));
  if (source->FCondExp != nullptr) FCondExp = static_cast<TzvSqlCondExp*>(source->FCondExp->Clone(this));
  if (source->FUsingList != nullptr) FUsingList = static_cast<TzvSqlUsingList*>(source->FUsingList->Clone(this));
}

// Compares the parsed data only, so a bound join and an unbound one with the same text are equal.
// Inputs are compared by position: "A JOIN B" is not equal to "B JOIN A".
bool TzvSqlJoinTableExp::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlJoinTableExp*>(aNode);
  return other != nullptr && FJoinType == other->FJoinType && FNatural == other->FNatural &&
         NodesIdentical(FTableRef1, other->FTableRef1) && NodesIdentical(FTableRef2, other->FTableRef2) &&
         NodesIdentical(FCondExp, other->FCondExp) && TzvSqlNodeList::Identical(FUsingList, other->FUsingList);
}

TzvString TzvSqlJoinTableExp::ToString() const {
  TzvString text = u" ";
  if (FTableRef1 != nullptr) text += FTableRef1->ToString();
  // A cross join has its own keyword form, so neither NATURAL nor an outer or inner word is
  // printed for it.
  if (FJoinType == TzvSqlJoinType::jtCross) {
    text += u" CROSS JOIN ";
  } else {
    if (FNatural) text += u" NATURAL";
    switch (FJoinType) {
    case TzvSqlJoinType::jtLeftOuter: text += u" LEFT OUTER"; break;
    case TzvSqlJoinType::jtRightOuter: text += u" RIGHT OUTER"; break;
    case TzvSqlJoinType::jtFullOuter: text += u" FULL OUTER"; break;
    // INNER is the default spelling, so a join type added later would also print as INNER until it
    // gets a case here. A natural left join reads " NATURAL LEFT OUTER JOIN".
    default: text += u" INNER"; break;
    }
    text += u" JOIN";
  }
  // No blank follows JOIN or ON, so the text of the input or condition has to begin with one, as
  // this method's own text does.
  if (FTableRef2 != nullptr) text += FTableRef2->ToString();
  if (FCondExp != nullptr) text += u" ON" + FCondExp->ToString();
  if (FUsingList != nullptr) text += u" USING (" + FUsingList->ToString() + u")";
  return text;
}

void TzvSqlJoinTableExp::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FTableRef1 != nullptr) FTableRef1->Traverse(aCallback, aUserData, aIncludeNested);
  if (FTableRef2 != nullptr) FTableRef2->Traverse(aCallback, aUserData, aIncludeNested);
  if (FCondExp != nullptr) FCondExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FUsingList != nullptr) FUsingList->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlJoinTableExp::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // Checked before the first write, so an unfinished join raises without leaving part of its data
  // in the stream.
  if (FTableRef1 == nullptr || FTableRef2 == nullptr) RaiseMissingPart(u"both join inputs");
  aStream.WriteInt(static_cast<int32_t>(FJoinType));
  aStream.WriteBool(FNatural);
  aStream.WriteNode(*FTableRef1);
  aStream.WriteNode(*FTableRef2);
  aStream.WriteNodeOpt(FCondExp);
  aStream.WriteNodeOpt(FUsingList);
}

void TzvSqlJoinTableExp::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const int32_t type = aStream.ReadInt();
  // The range test relies on jtCross being the lowest and jtFullOuter the highest join type, with
  // no gaps between them. A type added outside that range would be written correctly and then
  // refused on reading.
  if (type < static_cast<int32_t>(TzvSqlJoinType::jtCross) || type > static_cast<int32_t>(TzvSqlJoinType::jtFullOuter))
    TzvSqlPSMReader::RaiseInvalid(u"join type");
  FJoinType = static_cast<TzvSqlJoinType>(type);
  FNatural = aStream.ReadBool();
  // Both inputs are mandatory, matching the check in SaveToStream, while condition and USING list
  // may be absent. A natural or cross join, for example, needs neither.
  SetTableRef1(aStream.ReadNodeAs<TzvSqlTableRef>(this));
  SetTableRef2(aStream.ReadNodeAs<TzvSqlTableRef>(this));
  FCondExp = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
  FUsingList = aStream.ReadNodeOptAs<TzvSqlUsingList>(this);
}

// One step at a time: the || chain stops at the first change, trying the condition before the left
// and the right input. Callers repeat the call until it returns false.
bool TzvSqlJoinTableExp::Simplify(TzvSqlContext* aContext) {
  return (FCondExp != nullptr && FCondExp->Simplify(aContext)) ||
         (FTableRef1 != nullptr && FTableRef1->Simplify(aContext)) ||
         (FTableRef2 != nullptr && FTableRef2->Simplify(aContext));
}

bool TzvSqlJoinTableExp::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  // UsingCondExp is not part of the parsed data, so the join must be bound before it is examined.
  // This makes the question more than a lookup: it can bind the join and so change the node's
  // state.
  if (!Bound) BindJoin(aContext);
  return (UsingCondExp != nullptr && UsingCondExp->DependsOn(aContext, aTable)) ||
         (FCondExp != nullptr && FCondExp->DependsOn(aContext, aTable));
}

bool TzvSqlJoinTableExp::RefersTo(const TzvString& aTableName) {
  return (FTableRef1 != nullptr && FTableRef1->RefersTo(aTableName)) ||
         (FTableRef2 != nullptr && FTableRef2->RefersTo(aTableName)) ||
         (FCondExp != nullptr && FCondExp->RefersTo(aTableName));
}

// Unlike the overload for a table name alone, this one also asks the USING list, since that list
// names columns and can therefore refer to one.
bool TzvSqlJoinTableExp::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return (FTableRef1 != nullptr && FTableRef1->RefersTo(aTableName, aColumnName)) ||
         (FTableRef2 != nullptr && FTableRef2->RefersTo(aTableName, aColumnName)) ||
         (FCondExp != nullptr && FCondExp->RefersTo(aTableName, aColumnName)) ||
         (FUsingList != nullptr && FUsingList->RefersToColumn(aTableName, aColumnName));
}

bool TzvSqlJoinTableExp::RefersToContextVars(TzvSqlContext* aContext) {
  return (FTableRef1 != nullptr && FTableRef1->RefersToContextVars(aContext)) ||
         (FTableRef2 != nullptr && FTableRef2->RefersToContextVars(aContext)) ||
         (FCondExp != nullptr && FCondExp->RefersToContextVars(aContext));
}

bool TzvSqlJoinTableExp::RefersToTemp() {
  return (FTableRef1 != nullptr && FTableRef1->RefersToTemp()) ||
         (FTableRef2 != nullptr && FTableRef2->RefersToTemp());
}

// True for the join's own table or for one kept by either input. The null test applies to the
// comparison made here; the inputs receive the argument as it is.
bool TzvSqlJoinTableExp::IsResultTable(TzvSqlTableProxy* aTable) {
  return (aTable != nullptr && aTable == FResultTable) || (FTableRef1 != nullptr && FTableRef1->IsResultTable(aTable)) ||
         (FTableRef2 != nullptr && FTableRef2->IsResultTable(aTable));
}

// ---------------------------------------------------------------------------------------------------------------
// Execution routing: every node passes result-table requests to its present part. A node that hands a cursor on
// frees the proxy it was given first; the combined results of set operations and join results come from the set
// and join executors.

namespace {

// Clears the caller's variable before freeing, so it never points at a freed proxy. Null is
// accepted, which matters because a table expression empties the cursor and a term below it then
// calls this again.
void FreeCursorPassedIn(TzvSqlTableProxy*& aCursor) {
  TzvSqlTableProxy* cursor = aCursor;
  aCursor = nullptr;
  if (cursor != nullptr) cursor->Free();
}

// A combined (set operation) result goes to the caller as a read-only cursor the caller owns.
int32_t HandOverCombined(TzvSqlTableProxy* aResult, bool& aLiveResult, TzvSqlTableProxy*& aCursor) {
  // With the owner cleared, DropOwnedResult no longer regards the table as the node's property, so
  // freeing it is left to the caller.
  aResult->SetOwner(nullptr);
  // The rows were computed from the operands into a separate table, so the cursor is not reported
  // as live.
  aLiveResult = false;
  aCursor = aResult;
  return 0;
}

} // namespace

// Returns the table of the one part that is present. The data flag reaches the SELECT and the
// nested expression but not the routine call, which takes no such argument. With no part at all it
// raises, so it never returns null for that reason.
TzvSqlTableProxy* TzvSqlNonJoinTablePrimary::GetResultTable(TzvSqlContext* aContext, bool aNeedData) {
  TzvSqlLockUse use(*this);
  if (FExecStatement != nullptr) {
    // TABLE(routine(...)): the rows the routine's body delivers, kept by the call node.
    auto* call = dynamic_cast<TzvSqlExecStatement*>(FExecStatement);
    // The field is typed as a general root node, so the cast can fail; only a routine call can
    // deliver a table here, and another statement is refused.
    if (call == nullptr) RaiseNotImplemented(u"TzvSqlExecStatement.GetResultTable");
    return call->GetResultTable(aContext);
  }
  if (FSelectSt != nullptr) return FSelectSt->GetResultTable(aContext, aNeedData);
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->GetResultTable(aContext, aNeedData);
  RaiseMissingPart(u"a primary");
}

int32_t TzvSqlNonJoinTablePrimary::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                           int32_t& aRecordsRead, int32_t&) {
  TzvSqlLockUse use(*this);
  // The part's affected-row count ends in this local. The caller's own argument is unnamed and
  // stays unchanged, so it must not be read as a count after this call.
  int32_t rowsAffected = 0;
  if (FExecStatement != nullptr)
    return FExecStatement->Execute(aContext, aLiveResult, aCursor, aRecordsRead, rowsAffected);
  if (FSelectSt != nullptr) return FSelectSt->Execute(aContext, aLiveResult, aCursor, aRecordsRead, rowsAffected);
  if (FNonJoinTableExp != nullptr)
    return FNonJoinTableExp->Execute(aContext, aLiveResult, aCursor, aRecordsRead, rowsAffected);
  RaiseMissingPart(u"a primary");
}

// Prepares a result without returning it. A routine call is passed over: its rows are obtained
// when GetResultTable asks the call node for them.
void TzvSqlNonJoinTablePrimary::EnsureResultTable(TzvSqlContext* aContext, bool aNeedData) {
  TzvSqlLockUse use(*this);
  if (FSelectSt != nullptr) FSelectSt->EnsureResult(aContext, aNeedData, false);
  else if (FNonJoinTableExp != nullptr) FNonJoinTableExp->EnsureResultTable(aContext, aNeedData);
}

TzvSqlFieldProxy* TzvSqlNonJoinTablePrimary::FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName,
                                                       const TzvString& aTableName, const TzvString& aColumnName,
                                                       const TzvString& aSourceLoc, TzvString& aText) {
  if (FSelectSt != nullptr) {
    // BindColumn demands these three outputs, but only the field it returns is wanted here, so
    // they are dropped. On this path aText is not written.
    TzvSqlNode* bindingNode = nullptr;
    TzvSqlBindingStyle style = TzvSqlBindingStyle::bsNormal;
    bool outer = false;
    return FSelectSt->BindColumn(aContext, false, aDatabaseName, aTableName, aColumnName, aSourceLoc, bindingNode,
                                 style, outer, true);
  }
  if (FNonJoinTableExp != nullptr)
    return FNonJoinTableExp->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc, aText);
  return nullptr;
}

// Translates a field into the matching field of the part's result. A routine call has no such
// mapping and gives null.
TzvSqlFieldProxy* TzvSqlNonJoinTablePrimary::MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField) {
  if (FSelectSt != nullptr) return FSelectSt->ResultFieldFor(aContext, aField);
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->MapResultField(aContext, aField);
  return nullptr;
}

TzvSqlTableProxy* TzvSqlNonJoinTableTerm::GetResultTable(TzvSqlContext* aContext, bool aNeedData) {
  TzvSqlLockUse use(*this);
  if (!FSetPrimaries.empty()) {
    // The new intersection is computed before the old table is dropped, so an exception during the
    // computation leaves the former result in place. The computation is repeated on each call, and
    // a pointer returned earlier may be invalid afterwards.
    TzvSqlTableProxy* fresh = ComputeIntersection(aContext);
    DropResultTable();
    return FResultTable = fresh;
  }
  return First()->GetResultTable(aContext, aNeedData);
}

int32_t TzvSqlNonJoinTableTerm::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                        int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  // Freed on both paths, before a new cursor is stored in the same variable; otherwise the proxy
  // passed in would be overwritten and lost.
  FreeCursorPassedIn(aCursor);
  // The combined table goes straight to the caller and is not stored in FResultTable, so a cached
  // result from GetResultTable is not affected.
  if (!FSetPrimaries.empty()) return HandOverCombined(ComputeIntersection(aContext), aLiveResult, aCursor);
  return First()->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

void TzvSqlNonJoinTableTerm::EnsureResultTable(TzvSqlContext* aContext, bool aNeedData) {
  TzvSqlLockUse use(*this);
  First()->EnsureResultTable(aContext, aNeedData);
}

TzvSqlFieldProxy* TzvSqlNonJoinTableTerm::FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName,
                                                    const TzvString& aTableName, const TzvString& aColumnName,
                                                    const TzvString& aSourceLoc, TzvString& aText) {
  // Column names are resolved against the first primary, also when INTERSECT operands follow;
  // those are not searched.
  return First()->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc, aText);
}

TzvSqlFieldProxy* TzvSqlNonJoinTableTerm::MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField) {
  return First()->MapResultField(aContext, aField);
}

// Passes the request on while holding a lock use of its own, so this node is in use for as long as
// the work below it lasts.
TzvSqlTableProxy* TzvSqlNonJoinTableExp::GetResultTable(TzvSqlContext* aContext, bool aNeedData) {
  TzvSqlLockUse use(*this);
  return Term()->GetResultTable(aContext, aNeedData);
}

int32_t TzvSqlNonJoinTableExp::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                       int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  return Term()->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

void TzvSqlNonJoinTableExp::EnsureResultTable(TzvSqlContext* aContext, bool aNeedData) {
  TzvSqlLockUse use(*this);
  Term()->EnsureResultTable(aContext, aNeedData);
}

TzvSqlFieldProxy* TzvSqlNonJoinTableExp::FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName,
                                                   const TzvString& aTableName, const TzvString& aColumnName,
                                                   const TzvString& aSourceLoc, TzvString& aText) {
  return Term()->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc, aText);
}

TzvSqlFieldProxy* TzvSqlNonJoinTableExp::MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField) {
  return Term()->MapResultField(aContext, aField);
}

TzvSqlTableProxy* TzvSqlTableExp::GetResultTable(TzvSqlContext* aContext, bool aNeedData) {
  TzvSqlLockUse use(*this);
  if (!FSetTerms.empty()) {
    TzvSqlTableProxy* fresh = ComputeSetOperations(aContext);
    // The first result is simply kept. Later ones take the other path, because the proxy stored
    // here may already have been handed out.
    if (FResultTable == nullptr) return FResultTable = fresh;
    // The existing proxy takes over the new cursor instead of being replaced, so pointers returned
    // by earlier calls stay usable and see the new rows. This differs from the term, which swaps
    // in a new table each time.
    FResultTable->TransplantCursorFrom(fresh);
    return FResultTable;
  }
  if (FNestedTableExp != nullptr) return FNestedTableExp->GetResultTable(aContext, aNeedData);
  if (FJoinTableExp != nullptr) {
    if (aNeedData) return FJoinTableExp->GetResultTable(aContext);
    // The join takes its arguments in the opposite order, flag first and context second. Without a
    // need for data the table is only prepared, and it is then read from the join node, where it
    // stays.
    FJoinTableExp->EnsureResultTable(false, aContext);
    return FJoinTableExp->FResultTable;
  }
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->GetResultTable(aContext, aNeedData);
  RaiseMissingPart(u"a part");
}

int32_t TzvSqlTableExp::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  FreeCursorPassedIn(aCursor);
  // The set operation is computed anew for each execution and handed over; neither FResultTable
  // nor the path to a single part is used.
  if (!FSetTerms.empty()) return HandOverCombined(ComputeSetOperations(aContext), aLiveResult, aCursor);
  if (FNestedTableExp != nullptr)
    FNestedTableExp->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
  else if (FJoinTableExp != nullptr)
    FJoinTableExp->Execute(aContext, aLiveResult, aCursor, aRecordsRead);
  else if (FNonJoinTableExp != nullptr)
    FNonJoinTableExp->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
  else
    RaiseMissingPart(u"a part");
  // The return values of the parts are not passed on; what they deliver arrives through the
  // reference arguments. A join is not given aRowsAffected, so that argument keeps its value
  // there.
  return 0;
}

// Prepares the first part and also each set term, but does not compute the combined table; that is
// left to GetResultTable or Execute. A missing first part is tolerated here, whereas those two
// raise.
void TzvSqlTableExp::EnsureResultTable(TzvSqlContext* aContext, bool aNeedData) {
  TzvSqlLockUse use(*this);
  if (FNestedTableExp != nullptr) FNestedTableExp->EnsureResultTable(aContext, aNeedData);
  else if (FJoinTableExp != nullptr) FJoinTableExp->EnsureResultTable(aNeedData, aContext);
  else if (FNonJoinTableExp != nullptr) FNonJoinTableExp->EnsureResultTable(aContext, aNeedData);
  for (TzvSqlNonJoinTableTerm* term : FSetTerms) term->EnsureResultTable(aContext, aNeedData);
}

// Only the first part is searched, even when set terms follow, so a column name that occurs just
// in a later UNION operand is not found. The join variant has no text argument, and aText stays
// unchanged on that path.
TzvSqlFieldProxy* TzvSqlTableExp::FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName,
                                            const TzvString& aTableName, const TzvString& aColumnName,
                                            const TzvString& aSourceLoc, TzvString& aText) {
  if (FNestedTableExp != nullptr)
    return FNestedTableExp->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc, aText);
  if (FJoinTableExp != nullptr)
    return FJoinTableExp->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc);
  if (FNonJoinTableExp != nullptr)
    return FNonJoinTableExp->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc, aText);
  return nullptr;
}

// Follows the same route as FindField, so a field found through the first part is mapped by that
// same part. Null means that there is no part to ask or that the part itself gave null.
TzvSqlFieldProxy* TzvSqlTableExp::MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField) {
  if (FNestedTableExp != nullptr) return FNestedTableExp->MapResultField(aContext, aField);
  if (FJoinTableExp != nullptr) return FJoinTableExp->MapResultField(aContext, aField);
  if (FNonJoinTableExp != nullptr) return FNonJoinTableExp->MapResultField(aContext, aField);
  return nullptr;
}
