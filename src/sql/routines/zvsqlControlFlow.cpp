// IF / ELSEIF / ELSE, WHILE, REPEAT, BREAK (LEAVE), CONTINUE (ITERATE) and RETURN.
//
// None of them jumps: a block or loop pushes a scope on the context while it runs, and BREAK, CONTINUE and RETURN
// only mark scopes as ended (TzvSqlContext), so every block between the statement and its target stops at its next
// statement boundary and every loop decides by the break flag whether to go round again. Scopes are locals of the
// statement that pushes them and are popped on every way out (TzvSqlExecScopeGuard).
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlExceptions.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlProcStatements.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpSelect.h"
#include "zvsrRequestDeadline.h"

namespace {

// The cast alone would accept a class derived from T, so the class names are compared as well and
// a source of another kind is refused. RaiseNotCompatible has to throw here, because the next
// statement dereferences source, which is null after a failed cast.
template <class T> const T& zvSqlFlowSource(const TzvSqlNode& aTarget, const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const T*>(&aSource);
  if (source == nullptr || std::u16string_view(source->ClassName()) != aTarget.ClassName())
    aTarget.RaiseNotCompatible(aSource);
  return *source;
}

// Absent children stay absent. The static_cast relies on Clone returning a node of the class it
// was called on; the copy gets aParent as its parent.
template <class T> T* zvSqlFlowClone(const T* aNode, TzvSqlNode* aParent) {
  return aNode != nullptr ? static_cast<T*>(aNode->Clone(aParent)) : nullptr;
}

// The counterpart of zvSqlFlowSource for Equals: a mismatch answers nullptr instead of raising. A
// null aNode also ends here, since dynamic_cast of a null pointer yields null, so comparing with
// nothing is simply unequal.
template <class T> const T* zvSqlFlowSame(const TzvSqlNode& aThis, const TzvSqlNode* aNode) {
  const auto* other = dynamic_cast<const T*>(aNode);
  if (other == nullptr || std::u16string_view(other->ClassName()) != aThis.ClassName()) return nullptr;
  return other;
}

// The condition and block pair of an ELSEIF and of a loop: copy, write (both required) and read.
void zvSqlCopyPair(TzvSqlNode* aOwner, TzvSqlCondExp*& aCond, TzvSqlStatementBlock*& aBlock,
                   const TzvSqlCondExp* aFromCond, const TzvSqlStatementBlock* aFromBlock) {
  // The fields are emptied before the old nodes are freed, so the owner never points at a freed
  // child, not even when a Clone below throws. The old pair is gone before the new one is copied;
  // callers must therefore rule out that the source is the owner itself.
  TzvSqlNode* cond = aCond;
  TzvSqlNode* block = aBlock;
  aCond = nullptr;
  aBlock = nullptr;
  if (cond != nullptr) cond->Free();
  if (block != nullptr) block->Free();
  aCond = zvSqlFlowClone(aFromCond, aOwner);
  aBlock = zvSqlFlowClone(aFromBlock, aOwner);
}

void zvSqlSavePair(TzvSqlPSMWriter& aStream, const TzvSqlCondExp* aCond, const TzvSqlStatementBlock* aBlock) {
  // Checked before the first write, so that an incomplete pair leaves nothing half written in the
  // stream. The order, condition and then block, is the one zvSqlLoadPair reads.
  if (aCond == nullptr || aBlock == nullptr) throw EAssertionFailed(u"Condition or block missing");
  aStream.WriteNode(*aCond);
  aStream.WriteNode(*aBlock);
}

void zvSqlLoadPair(TzvSqlPSMReader& aStream, TzvSqlNode* aOwner, TzvSqlCondExp*& aCond,
                   TzvSqlStatementBlock*& aBlock) {
  // Copying from two null sources just frees the old pair and leaves both fields null. If the
  // second read throws, the owner holds the condition already read and a null block.
  zvSqlCopyPair(aOwner, aCond, aBlock, nullptr, nullptr);
  aCond = aStream.ReadNodeAs<TzvSqlCondExp>(aOwner);
  aBlock = aStream.ReadNodeAs<TzvSqlStatementBlock>(aOwner);
}

void zvSqlTraversePair(TzvSqlNode* aNode, TzvSqlCondExp* aCond, TzvSqlStatementBlock* aBlock,
                       const TzvSqlCallback& aCallback, void* aUserData, bool aNested) {
  // The owner is reported before its children, and the condition before the block. This holds for
  // REPEAT too, although it runs its block first.
  aCallback(aNode, aUserData);
  if (aCond != nullptr) aCond->Traverse(aCallback, aUserData, aNested);
  if (aBlock != nullptr) aBlock->Traverse(aCallback, aUserData, aNested);
}

// Runs aBlock under aScope (reset and pushed for the run, popped on every way out); 0 without a block.
int32_t zvSqlRunScoped(TzvSqlStatementBlock* aBlock, TzvSqlExecScope& aScope, TzvSqlContext* aContext,
                       bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead, int32_t& aRowsAffected,
                       bool* aBreakCalled = nullptr) {
  // A loop passes the same scope object for every round, so the marks left by the previous round,
  // such as those of a CONTINUE, must be dropped before the scope is pushed again.
  aScope.Reset();
  TzvSqlExecScopeGuard guard(aContext);
  guard.Push(aScope);
  const int32_t result =
      aBlock != nullptr ? aBlock->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected) : 0;
  // This has to be read while aScope is still pushed: the guard pops it when the function returns,
  // and a caller asking afterwards would no longer be asking about this block.
  if (aBreakCalled != nullptr) *aBreakCalled = aContext->BreakCalled();
  return result;
}

// UNKNOWN counts as not true. With a condition such as NULL = 1, an IF moves on to its next
// branch, a WHILE ends and a REPEAT runs its body again.
bool zvSqlCondTrue(TzvSqlCondExp* aCondition, TzvSqlContext* aContext) {
  if (aCondition == nullptr) throw EAssertionFailed(u"Condition missing");
  return aCondition->AsBoolean(aContext) == TzvSqlTriStateBool::tsbTrue;
}

void zvSqlRequireContext(TzvSqlContext* aContext) {
  if (aContext == nullptr) throw EAssertionFailed(u"Statement executed without a context");
}

template <class T> void zvSqlTraverseOpt(T* aNode, const TzvSqlCallback& aCallback, void* aUserData, bool aNested) {
  if (aNode != nullptr) aNode->Traverse(aCallback, aUserData, aNested);
}

// A null aColumn asks about the table alone, otherwise about that column of the table. This lets
// RefersTo and RefersTo2 share one walk over the children. A missing block refers to nothing.
bool zvSqlBlockRefersTo(TzvSqlStatementBlock* aBlock, const TzvString& aTable, const TzvString* aColumn) {
  if (aBlock == nullptr) return false;
  return aColumn != nullptr ? aBlock->RefersTo2(aTable, *aColumn) : aBlock->RefersTo(aTable);
}

bool zvSqlCondRefersTo(TzvSqlCondExp* aCondition, const TzvString& aTable, const TzvString* aColumn) {
  if (aCondition == nullptr) return false;
  return aColumn != nullptr ? aCondition->RefersTo(aTable, *aColumn) : aCondition->RefersTo(aTable);
}

// The nearest enclosing function, procedure or trigger node of aNode (nil at the root).
TzvSqlNode* zvSqlEnclosingRoutine(const TzvSqlNode* aNode, bool aStopAtTry) {
  // The walk starts at the parent, so aNode itself is not tested. The routine test comes before
  // the TRY test and returns, so only a TRY lying between the statement and its routine is
  // refused; one further out is never reached. In a script without a TRY around the statement the
  // walk ends at the root with nullptr.
  for (TzvSqlNode* p = aNode->Parent(); p != nullptr; p = p->Parent()) {
    if (dynamic_cast<TzvSqlCREATEFUNC*>(p) != nullptr || dynamic_cast<TzvSqlCREATEPROC*>(p) != nullptr ||
        dynamic_cast<TzvSqlCREATETRIGGER*>(p) != nullptr)
      return p;
    if (aStopAtTry && dynamic_cast<TzvSqlTRY*>(p) != nullptr)
      throw EzvSqlPSMException(TzvString(u"Calling RETURN from within a TRY..CATCH..END block is not supported"));
  }
  return nullptr;
}

// Clears the context's AllowNull on every way out of a RETURN's evaluation.
class TzvSqlAllowNullGuard {
public:
  // The context is dereferenced at once, so it must not be null. The destructor sets the flag to
  // false rather than back to the value found on entry, so a guard nested in another on the same
  // context would end the outer one's effect early.
  explicit TzvSqlAllowNullGuard(TzvSqlContext* aContext) noexcept : fContext(aContext) { fContext->AllowNull = true; }
  ~TzvSqlAllowNullGuard() { fContext->AllowNull = false; }
  TzvSqlAllowNullGuard(const TzvSqlAllowNullGuard&) = delete;
  TzvSqlAllowNullGuard& operator=(const TzvSqlAllowNullGuard&) = delete;

private:
  TzvSqlContext* fContext;
};

} // namespace

// Walks up the parents once and stores the function in aCache, a field of the asking node, so
// later calls answer without a walk. Procedures and triggers are passed over: without a function
// above them the call raises, for example "BREAK may not appear in a non-function block". A failed
// search is not cached and is repeated on the next call.
TzvSqlCREATEFUNC* zvSqlOwnerFunction(const TzvSqlNode* aNode, TzvSqlCREATEFUNC*& aCache, const char16_t* aWhat) {
  if (aCache != nullptr) return aCache;
  for (TzvSqlNode* p = aNode->Parent(); p != nullptr; p = p->Parent())
    if (auto* function = dynamic_cast<TzvSqlCREATEFUNC*>(p)) return aCache = function;
  throw EzvSqlPSMException(TzvString(aWhat) + u" may not appear in a non-function block");
}

// ---------------------------------------------------------------------------------------------------------------
// ELSEIF

void TzvSqlElseIfBlock::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvSqlFlowSource<TzvSqlElseIfBlock>(*this, aSource);
  // Assigning a node to itself must do nothing, because zvSqlCopyPair would free the children
  // before cloning them.
  if (&source != this) zvSqlCopyPair(this, FCondition, FBlock, source.FCondition, source.FBlock);
}

bool TzvSqlElseIfBlock::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvSqlFlowSame<TzvSqlElseIfBlock>(*this, aNode);
  return other != nullptr && NodesIdentical(FCondition, other->FCondition) && NodesIdentical(FBlock, other->FBlock);
}

void TzvSqlElseIfBlock::SaveToStream(TzvSqlPSMWriter& aStream) const {
  zvSqlSavePair(aStream, FCondition, FBlock);
}

void TzvSqlElseIfBlock::LoadFromStream(TzvSqlPSMReader& aStream) {
  zvSqlLoadPair(aStream, this, FCondition, FBlock);
}

// The text begins with a blank because the IF appends its parts one after another without
// separators.
TzvString TzvSqlElseIfBlock::ToString() const {
  return u" ELSEIF " + (FCondition != nullptr ? FCondition->ToString() : TzvString()) + u" THEN " +
         (FBlock != nullptr ? FBlock->ToString() : TzvString());
}

void TzvSqlElseIfBlock::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  zvSqlTraversePair(this, FCondition, FBlock, aCallback, aUserData, aIncludeNested);
}

// ---------------------------------------------------------------------------------------------------------------
// IF

void TzvSqlIfStatement::Clear() {
  // The vector holds plain pointers, so each part has to be freed before the list is emptied.
  // Assign and LoadFromStream both rely on this to start from an empty node.
  FreeChild(FCondition);
  FreeChild(FBlock1);
  for (TzvSqlElseIfBlock*& part : FElseIfBlocks)
    FreeChild(part);
  FElseIfBlocks.clear();
  FreeChild(FBlock2);
}

void TzvSqlIfStatement::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvSqlFlowSource<TzvSqlIfStatement>(*this, aSource);
  // Must come before Clear, which would otherwise destroy the very children that are to be copied.
  if (&source == this) return;
  TzvSqlRootNode::Assign(aSource);
  Clear();
  FCondition = zvSqlFlowClone(source.FCondition, this);
  FBlock1 = zvSqlFlowClone(source.FBlock1, this);
  FBlock2 = zvSqlFlowClone(source.FBlock2, this);
  // The parts are copied in list order, which matters because Execute runs the first one whose
  // condition is true.
  for (const TzvSqlElseIfBlock* part : source.FElseIfBlocks)
    FElseIfBlocks.push_back(zvSqlFlowClone(part, this));
}

bool TzvSqlIfStatement::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvSqlFlowSame<TzvSqlIfStatement>(*this, aNode);
  // The sizes are compared before the loop below, which indexes both lists with one counter. Parts
  // are matched by position, so the same ELSEIF parts in a different order make two IFs unequal.
  if (other == nullptr || !NodesIdentical(FCondition, other->FCondition) || !NodesIdentical(FBlock1, other->FBlock1) ||
      !NodesIdentical(FBlock2, other->FBlock2) || FElseIfBlocks.size() != other->FElseIfBlocks.size())
    return false;
  for (size_t i = 0; i < FElseIfBlocks.size(); ++i)
    if (!NodesIdentical(FElseIfBlocks[i], other->FElseIfBlocks[i])) return false;
  return true;
}

void TzvSqlIfStatement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // Only the condition is required. The stored order is condition, THEN block, ELSE block, number
  // of ELSEIF parts, then the parts, so the ELSE comes ahead of the ELSEIFs. An IF with two
  // ELSEIFs and no ELSE writes an empty optional node for the ELSE, then 2 and both parts.
  // LoadFromStream must read in the same order.
  if (FCondition == nullptr) throw EAssertionFailed(u"IF without condition");
  aStream.WriteNode(*FCondition);
  aStream.WriteNodeOpt(FBlock1);
  aStream.WriteNodeOpt(FBlock2);
  aStream.WriteInt(static_cast<int32_t>(FElseIfBlocks.size()));
  for (const TzvSqlElseIfBlock* part : FElseIfBlocks)
    aStream.WriteNode(*part);
}

void TzvSqlIfStatement::LoadFromStream(TzvSqlPSMReader& aStream) {
  // A node that already has content is emptied first, else its children would be lost and the
  // ELSEIF parts read here would be added to the old ones. Each part joins the list as soon as it
  // is read, so after a failed read the earlier ones are still owned by the node.
  Clear();
  FCondition = aStream.ReadNodeAs<TzvSqlCondExp>(this);
  FBlock1 = aStream.ReadNodeOptAs<TzvSqlStatementBlock>(this);
  FBlock2 = aStream.ReadNodeOptAs<TzvSqlStatementBlock>(this);
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    FElseIfBlocks.push_back(aStream.ReadNodeAs<TzvSqlElseIfBlock>(this));
}

TzvString TzvSqlIfStatement::ToString() const {
  // Built from left to right with ELSE last, unlike the stored order: "IF c1 THEN b1", then "
  // ELSEIF c2 THEN b2" for each part, then " ELSE b3" and " END IF".
  TzvString text = u"IF " + (FCondition != nullptr ? FCondition->ToString() : TzvString()) + u" THEN " +
                   (FBlock1 != nullptr ? FBlock1->ToString() : TzvString());
  for (const TzvSqlElseIfBlock* part : FElseIfBlocks)
    text += part->ToString();
  if (FBlock2 != nullptr) text += u" ELSE " + FBlock2->ToString();
  return text + u" END IF";
}

void TzvSqlIfStatement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  // The ELSEIF nodes themselves are not reported to the callback, only their conditions and
  // blocks, and these come after the ELSE block. A callback must not depend on source order here.
  aCallback(this, aUserData);
  zvSqlTraverseOpt(FCondition, aCallback, aUserData, aIncludeNested);
  zvSqlTraverseOpt(FBlock1, aCallback, aUserData, aIncludeNested);
  zvSqlTraverseOpt(FBlock2, aCallback, aUserData, aIncludeNested);
  for (TzvSqlElseIfBlock* part : FElseIfBlocks) {
    zvSqlTraverseOpt(part->FCondition, aCallback, aUserData, aIncludeNested);
    zvSqlTraverseOpt(part->FBlock, aCallback, aUserData, aIncludeNested);
  }
}

void TzvSqlIfStatement::Bind(bool aPrebinding, TzvSqlContext* aContext) {
  // Only the blocks are bound here, not the conditions. Unbind nevertheless covers both.
  if (FBlock1 != nullptr) FBlock1->Bind(aPrebinding, aContext);
  if (FBlock2 != nullptr) FBlock2->Bind(aPrebinding, aContext);
  for (TzvSqlElseIfBlock* part : FElseIfBlocks)
    if (part->FBlock != nullptr) part->FBlock->Bind(aPrebinding, aContext);
}

void TzvSqlIfStatement::Unbind() {
  if (FCondition != nullptr) FCondition->Unbind();
  if (FBlock1 != nullptr) FBlock1->Unbind();
  if (FBlock2 != nullptr) FBlock2->Unbind();
  for (TzvSqlElseIfBlock* part : FElseIfBlocks) {
    if (part->FCondition != nullptr) part->FCondition->Unbind();
    if (part->FBlock != nullptr) part->FBlock->Unbind();
  }
}

bool TzvSqlIfStatement::Simplify(TzvSqlContext* aContext) {
  bool changed = FCondition != nullptr && FCondition->Simplify(aContext);
  if (FBlock1 != nullptr && FBlock1->Simplify(aContext)) changed = true;
  if (FBlock2 != nullptr && FBlock2->Simplify(aContext)) changed = true;
  return changed;
}

bool TzvSqlIfStatement::RefersTo(const TzvString& aTableName) {
  // A table named in a condition counts as much as one named in a block. The search stops at the
  // first hit.
  if (zvSqlCondRefersTo(FCondition, aTableName, nullptr) || zvSqlBlockRefersTo(FBlock1, aTableName, nullptr))
    return true;
  for (TzvSqlElseIfBlock* part : FElseIfBlocks)
    if (zvSqlCondRefersTo(part->FCondition, aTableName, nullptr) || zvSqlBlockRefersTo(part->FBlock, aTableName, nullptr))
      return true;
  return zvSqlBlockRefersTo(FBlock2, aTableName, nullptr);
}

bool TzvSqlIfStatement::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  if (zvSqlCondRefersTo(FCondition, aTableName, &aColumnName) || zvSqlBlockRefersTo(FBlock1, aTableName, &aColumnName))
    return true;
  for (TzvSqlElseIfBlock* part : FElseIfBlocks)
    if (zvSqlCondRefersTo(part->FCondition, aTableName, &aColumnName) ||
        zvSqlBlockRefersTo(part->FBlock, aTableName, &aColumnName))
      return true;
  return zvSqlBlockRefersTo(FBlock2, aTableName, &aColumnName);
}

int32_t TzvSqlIfStatement::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                   int32_t& aRecordsRead, int32_t& aRowsAffected) {
  zvSqlRequireContext(aContext);
  // The branch's scope: it lets BREAK, CONTINUE and RETURN inside find one more scope to mark on their way out.
  TzvSqlExecScope scope(TzvSqlExecScopeType::estBlock);
  // An IF read from a stream may lack its THEN block: then a true condition runs nothing.
  if (zvSqlCondTrue(FCondition, aContext))
    return zvSqlRunScoped(FBlock1, scope, aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
  // Conditions are evaluated one at a time and only until one is true, so later ones have no
  // effect. With IF FALSE, ELSEIF UNKNOWN, ELSEIF TRUE the third block runs and the ELSE is
  // skipped. As at most one branch runs, they can all use the one scope object.
  for (TzvSqlElseIfBlock* part : FElseIfBlocks)
    if (zvSqlCondTrue(part->FCondition, aContext))
      return zvSqlRunScoped(part->FBlock, scope, aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
  if (FBlock2 != nullptr)
    return zvSqlRunScoped(FBlock2, scope, aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// WHILE and REPEAT

void TzvPSMSqlStatementBlock::Assign(const TzvSqlNode& aSource) {
  // WHILE and REPEAT share this code and both would pass the cast to the common class. The class
  // name check in zvSqlFlowSource is what keeps a WHILE from being assigned to a REPEAT.
  const auto& source = zvSqlFlowSource<TzvPSMSqlStatementBlock>(*this, aSource);
  if (&source == this) return;
  TzvSqlRootNode::Assign(aSource);
  zvSqlCopyPair(this, FCond, FBlock, source.FCond, source.FBlock);
}

bool TzvPSMSqlStatementBlock::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvSqlFlowSame<TzvPSMSqlStatementBlock>(*this, aNode);
  return other != nullptr && NodesIdentical(FCond, other->FCond) && NodesIdentical(FBlock, other->FBlock);
}

void TzvPSMSqlStatementBlock::SaveToStream(TzvSqlPSMWriter& aStream) const {
  zvSqlSavePair(aStream, FCond, FBlock);
}

void TzvPSMSqlStatementBlock::LoadFromStream(TzvSqlPSMReader& aStream) {
  zvSqlLoadPair(aStream, this, FCond, FBlock);
}

void TzvPSMSqlStatementBlock::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  zvSqlTraversePair(this, FCond, FBlock, aCallback, aUserData, aIncludeNested);
}

void TzvPSMSqlStatementBlock::Bind(bool aPrebinding, TzvSqlContext* aContext) {
  if (FBlock != nullptr) FBlock->Bind(aPrebinding, aContext);
}

void TzvPSMSqlStatementBlock::Unbind() {
  if (FCond != nullptr) FCond->Unbind();
  if (FBlock != nullptr) FBlock->Unbind();
}

bool TzvPSMSqlStatementBlock::Simplify(TzvSqlContext* aContext) {
  // Each child is simplified in a statement of its own: a single expression joined by || would
  // stop at the first change and leave the block untouched.
  bool changed = FCond != nullptr && FCond->Simplify(aContext);
  if (FBlock != nullptr && FBlock->Simplify(aContext)) changed = true;
  return changed;
}

bool TzvPSMSqlStatementBlock::RefersTo(const TzvString& aTableName) {
  return zvSqlCondRefersTo(FCond, aTableName, nullptr) || zvSqlBlockRefersTo(FBlock, aTableName, nullptr);
}

bool TzvPSMSqlStatementBlock::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return zvSqlCondRefersTo(FCond, aTableName, &aColumnName) || zvSqlBlockRefersTo(FBlock, aTableName, &aColumnName);
}

TzvString TzvSqlWHILE::ToString() const {
  return u"WHILE " + (FCond != nullptr ? FCond->ToString() : TzvString()) + u" DO " +
         (FBlock != nullptr ? FBlock->ToString() : TzvString()) + u" END WHILE";
}

TzvString TzvSqlREPEAT::ToString() const {
  return u" REPEAT" + (FBlock != nullptr ? FBlock->ToString() : TzvString()) + u" UNTIL " +
         (FCond != nullptr ? FCond->ToString() : TzvString()) + u" END REPEAT";
}

int32_t TzvSqlWHILE::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                             int32_t& aRecordsRead, int32_t& aRowsAffected) {
  zvSqlRequireContext(aContext);
  // zvSqlRunScoped answers 0 for a missing block, so without this check a true condition would go
  // round with nothing to change it.
  if (FBlock == nullptr) throw EAssertionFailed(u"Loop without a body");
  TzvSqlExecScope scope(TzvSqlExecScopeType::estLoop);
  int32_t result = 0;
  for (;;) {
    // Every round: an empty body never reaches the body block's own check.
    zvCheckRemainingTime();
    // The condition is evaluated before the scope is pushed, so it runs outside the loop's scope.
    // If i starts at 0, the condition is i < 3 and the body adds 1, the condition is tested four
    // times and the body runs three times.
    if (!zvSqlCondTrue(FCond, aContext)) break;
    bool broken = false;
    result = zvSqlRunScoped(FBlock, scope, aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected, &broken);
    // A result other than 0 ends the loop and is handed to the caller. After a CONTINUE both tests
    // fail and the next round starts with a fresh condition test.
    if (result != 0 || broken) break;
  }
  return result;
}

int32_t TzvSqlREPEAT::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                              int32_t& aRecordsRead, int32_t& aRowsAffected) {
  zvSqlRequireContext(aContext);
  if (FBlock == nullptr) throw EAssertionFailed(u"Loop without a body");
  TzvSqlExecScope scope(TzvSqlExecScopeType::estLoop);
  int32_t result = 0;
  for (;;) {
    zvCheckRemainingTime();
    bool broken = false;
    // The body runs before the first test, so at least once. If i starts at 0, the body adds 1 and
    // the loop ends UNTIL i >= 3, body and condition are both run three times.
    result = zvSqlRunScoped(FBlock, scope, aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected, &broken);
    // A BREAK or a failing result leaves without evaluating UNTIL, whereas a CONTINUE still gets
    // to the UNTIL test below.
    if (result != 0 || broken) break;
    // UNTIL: only TRUE ends the loop; FALSE and UNKNOWN go round again.
    if (zvSqlCondTrue(FCond, aContext)) break;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// BREAK and CONTINUE

TzvSqlCREATEFUNC* TzvSqlBreakStatement::OwnerFunction() {
  return zvSqlOwnerFunction(this, FOwnerFunction, u"BREAK");
}

void TzvSqlScopeMarkStatement::Assign(const TzvSqlNode& aSource) {
  // Called only for its check, which raises when the classes differ, so a CONTINUE cannot be
  // assigned to a BREAK. These statements have no children to copy.
  zvSqlFlowSource<TzvSqlScopeMarkStatement>(*this, aSource);
  TzvSqlRootNode::Assign(aSource);
}

bool TzvSqlScopeMarkStatement::Equals(const TzvSqlNode* aNode) const {
  // With nothing to compare but the class, two BREAKs are equal wherever they stand.
  return zvSqlFlowSame<TzvSqlScopeMarkStatement>(*this, aNode) != nullptr;
}

void TzvSqlScopeMarkStatement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) {
  aCallback(this, aUserData);
}

int32_t TzvSqlBreakStatement::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  zvSqlRequireContext(aContext);
  // The end of the loop travels through the marks on the context and not through the result: a
  // code other than 0 would be handed on by the enclosing loop as its own result.
  aContext->Break();
  return 0;
}

int32_t TzvSqlContinueStatement::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  zvSqlRequireContext(aContext);
  // The mark lasts until the loop's next round resets its scope in zvSqlRunScoped.
  aContext->Continue();
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// RETURN

namespace {
// These numbers are written into stored routines, so an existing one must keep its meaning.
enum : int32_t { cSqlReturnValue = 0, cSqlReturnQuery = 1, cSqlReturnBare = 2 };
} // namespace

void TzvSqlRETURN::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvSqlFlowSource<TzvSqlRETURN>(*this, aSource);
  if (&source == this) return;
  TzvSqlRootNode::Assign(aSource);
  // The old children are set aside and freed only after both copies exist, so a source that lies
  // somewhere inside them can still be read while it is cloned.
  TzvSqlNode* oldCond = FCondExp;
  TzvSqlNode* oldSelect = FSelect;
  FCondExp = zvSqlFlowClone(source.FCondExp, this);
  FSelect = zvSqlFlowClone(source.FSelect, this);
  FreeChild(oldCond);
  FreeChild(oldSelect);
}

bool TzvSqlRETURN::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvSqlFlowSame<TzvSqlRETURN>(*this, aNode);
  return other != nullptr && NodesIdentical(FCondExp, other->FCondExp) && NodesIdentical(FSelect, other->FSelect);
}

void TzvSqlRETURN::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The value is looked at first and at most one child is written, with the kind in front telling
  // LoadFromStream which class to read. Execute and RefersTo give the value the same precedence.
  if (FCondExp != nullptr) {
    aStream.WriteInt(cSqlReturnValue);
    aStream.WriteNode(*FCondExp);
  } else if (FSelect != nullptr) {
    aStream.WriteInt(cSqlReturnQuery);
    aStream.WriteNode(*FSelect);
  } else {
    aStream.WriteInt(cSqlReturnBare);
  }
}

void TzvSqlRETURN::LoadFromStream(TzvSqlPSMReader& aStream) {
  // Both children are freed whatever kind follows, because the kind sets at most one of them; a
  // bare RETURN ends with both null.
  FreeChild(FCondExp);
  FreeChild(FSelect);
  // Any other kind carries nothing.
  switch (aStream.ReadInt()) {
  case cSqlReturnValue:
    FCondExp = aStream.ReadNodeAs<TzvSqlCondExp>(this);
    break;
  case cSqlReturnQuery:
    FSelect = aStream.ReadNodeAs<TzvSqlSELECT>(this);
    break;
  default:
    break;
  }
}

TzvString TzvSqlRETURN::ToString() const {
  TzvString text = u" RETURN ";
  if (FCondExp != nullptr)
    text += FCondExp->ToString();
  else if (FSelect != nullptr)
    text += FSelect->ToString();
  return text;
}

void TzvSqlRETURN::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  zvSqlTraverseOpt(FCondExp, aCallback, aUserData, aIncludeNested);
  zvSqlTraverseOpt(FSelect, aCallback, aUserData, aIncludeNested);
}

void TzvSqlRETURN::Bind(bool, TzvSqlContext*) {
  // A routine's body is never bound as a whole, so a RETURN met by a binding pass stands in a script.
  RaiseNotImplemented(u"TzvSqlRETURN.Bind");
}

void TzvSqlRETURN::Unbind() {
  if (FCondExp != nullptr) FCondExp->Unbind();
  if (FSelect != nullptr) FSelect->Unbind();
}

bool TzvSqlRETURN::Simplify(TzvSqlContext* aContext) {
  bool changed = FCondExp != nullptr && FCondExp->Simplify(aContext);
  if (FSelect != nullptr && FSelect->Simplify(aContext)) changed = true;
  return changed;
}

bool TzvSqlRETURN::RefersTo(const TzvString& aTableName) {
  if (FCondExp != nullptr) return FCondExp->RefersTo(aTableName);
  return FSelect != nullptr && FSelect->RefersTo(aTableName);
}

bool TzvSqlRETURN::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  // The condition takes table and column through an overload of RefersTo, while the query has
  // RefersTo2 for it.
  if (FCondExp != nullptr) return FCondExp->RefersTo(aTableName, aColumnName);
  return FSelect != nullptr && FSelect->RefersTo2(aTableName, aColumnName);
}

int32_t TzvSqlRETURN::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                              int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  if (aContext == nullptr)
    throw EzvSqlPSMException(TzvString(u"RETURN may not appear in a non-function block"));
  // Looked up before anything is evaluated, so a RETURN inside a TRY raises before its value or
  // query has run.
  TzvSqlNode* routine = zvSqlEnclosingRoutine(this, true);
  // In a procedure the value or query is not evaluated and RETURN just ends the body. In a
  // function, a trigger or a script, where routine is null, it is evaluated.
  if (dynamic_cast<TzvSqlCREATEPROC*>(routine) == nullptr) {
    TzvSqlAllowNullGuard allowNull(aContext);
    if (FCondExp != nullptr) {
      TzvVariant value;
      FCondExp->GetValue(aContext, value);
      // The value is not returned through the parameters but left in the local named by
      // zvSqlResultLocal.
      aContext->SetValue(zvSqlResultLocal, value, nullptr);
    } else if (FSelect != nullptr) {
      // The query hands its cursor, live-result flag and counters straight to the caller through
      // the reference parameters.
      FSelect->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    }
  }
  // The scopes are marked only after the evaluation is over and AllowNull is cleared again. If the
  // evaluation throws, nothing has been marked.
  aContext->Return();
  return 0;
}
