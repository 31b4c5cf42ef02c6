/*
 * Keeps an ordered list of owned statements and runs most tree operations by passing them to each
 * statement in list order. Clear is the one place statements are freed; copying and loading empty
 * the list through it before refilling it through AddStatement. New statements are made with the
 * block as their parent, which ties them to it for ownership and logging. The script root adds the
 * prologue's switches and its own teardown order.
 */
#include "zvsqlBlock.h"

#include "zvsqlStream.h"

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlStatementBlock

TzvSqlStatementBlock::TzvSqlStatementBlock(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}

// Runs while the base parts still exist, among them the Roots list that the statements registered
// in.
TzvSqlStatementBlock::~TzvSqlStatementBlock() {
  Clear();
}

void TzvSqlStatementBlock::AddStatement(TzvSqlRootNode* aStatement) {
  if (aStatement != nullptr) FStatementList.push_back(aStatement);
}

// The list is swapped out first, so whatever a statement's destructor reaches sees an empty block
// and not pointers already freed.
void TzvSqlStatementBlock::Clear() {
  std::vector<TzvSqlRootNode*> statements;
  statements.swap(FStatementList);
  for (TzvSqlRootNode*& statement : statements)
    zvFreeAndNil(statement);
}

TzvSqlRootNode* TzvSqlStatementBlock::Statement(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw ERangeError(u"List index out of bounds");
  return FStatementList[static_cast<size_t>(aIndex)];
}

void TzvSqlStatementBlock::SetDatabase(TzvSqlDatabaseProxy* aDatabase) {
  TzvSqlRootNode::SetDatabase(aDatabase);
  for (TzvSqlRootNode* statement : FStatementList)
    statement->SetDatabase(aDatabase);
}

void TzvSqlStatementBlock::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlStatementBlock*>(&aSource);
  // The cast also accepts derived classes, so the names are compared too: a TzvSqlBlock cannot be
  // assigned to a plain TzvSqlStatementBlock.
  if (source == nullptr || source->ClassName() != std::u16string_view(ClassName())) RaiseNotCompatible(aSource);
  // Without this, Clear would free the very statements about to be cloned.
  if (source == this) return;
  TzvSqlRootNode::Assign(aSource);
  Clear();
  for (const TzvSqlRootNode* statement : source->FStatementList)
    AddStatement(static_cast<TzvSqlRootNode*>(statement->Clone(this)));
  FAtomic = source->FAtomic;
}

bool TzvSqlStatementBlock::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlStatementBlock*>(aNode);
  // A nil node fails the cast and so compares unequal; equal counts make the shared index below
  // valid in both lists.
  if (other == nullptr || other->ClassName() != std::u16string_view(ClassName()) || other->Count() != Count())
    return false;
  for (size_t i = 0; i < FStatementList.size(); ++i)
    if (!NodesIdentical(FStatementList[i], other->FStatementList[i])) return false;
  return true;
}

void TzvSqlStatementBlock::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(Count());
  for (const TzvSqlRootNode* statement : FStatementList)
    aStream.WriteNode(*statement);
  aStream.WriteBool(FAtomic);
}

void TzvSqlStatementBlock::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  // Reads in the order SaveToStream writes: count, statements, atomic flag. Each statement joins
  // the list at once, so the block owns those already read if a later read raises.
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    AddStatement(aStream.ReadNodeAs<TzvSqlRootNode>(this));
  FAtomic = aStream.ReadBool();
}

TzvString TzvSqlStatementBlock::ToString() const {
  TzvString text;
  for (const TzvSqlRootNode* statement : FStatementList)
    text += statement->ToString() + u"; ";
  return text;
}

void TzvSqlStatementBlock::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlRootNode* statement : FStatementList)
    statement->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlStatementBlock::Bind(bool aPrebinding, TzvSqlContext* aContext) {
  for (TzvSqlRootNode* statement : FStatementList)
    statement->Bind(aPrebinding, aContext);
}

void TzvSqlStatementBlock::Unbind() {
  for (TzvSqlRootNode* statement : FStatementList)
    statement->Unbind();
}

// Stops at the first statement that changed: if the second of three does, the third is not tried
// in this call. Callers repeat until the answer is false.
bool TzvSqlStatementBlock::Simplify(TzvSqlContext* aContext) {
  for (TzvSqlRootNode* statement : FStatementList)
    if (statement->Simplify(aContext)) return true;
  return false;
}

bool TzvSqlStatementBlock::RefersTo(const TzvString& aTableName) {
  for (TzvSqlRootNode* statement : FStatementList)
    if (statement->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlStatementBlock::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  for (TzvSqlRootNode* statement : FStatementList)
    if (statement->RefersTo2(aTableName, aColumnName)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlBlock

TzvSqlBlock::TzvSqlBlock(TzvSqlNode*) : TzvSqlStatementBlock(nullptr) {}

// Statements log through their parent, so they are freed before SetLogging(false) drops the log
// list. The inherited destructor then finds the list empty.
TzvSqlBlock::~TzvSqlBlock() {
  for (TzvSqlCustomSwitch*& s : FSwitches)
    zvFreeAndNil(s);
  FParmList.Reset();
  Clear();
  SetLogging(false);
}

// The block owns the switch object but not the three tokens, which must outlive their use through
// it.
void TzvSqlBlock::AddSwitch(const void* aGroup, const void* aItem, const void* aValue) {
  FSwitches.push_back(new TzvSqlCustomSwitch(aGroup, aItem, aValue));
}

void TzvSqlBlock::SetFeatureSwitches(const std::vector<TzvFeatureSwitch>* aSwitches) {
  if (aSwitches != nullptr) FFeatureSwitches = *aSwitches;
}


void TzvSqlBlock::Assign(const TzvSqlNode& aSource) {
  TzvSqlStatementBlock::Assign(aSource);
}

// No blank follows the semicolon, as each statement's text begins with one: " A" and " B" give "
// A; B;".
TzvString TzvSqlBlock::ToString() const {
  TzvString text;
  for (const TzvSqlRootNode* statement : FStatementList)
    text += statement->ToString() + u";";
  return text;
}
