/*
 * Carries out three script statements and the tree operations their nodes share: copy, compare,
 * stream, print and search. Failures travel as C++ exceptions: SIGNAL and a failed assertion
 * throw, and an enclosing TRY catches the exception, records its code and message in the context
 * and only then evaluates its CATCH conditions. TRY, CATCH and SIGNAL nodes own their children
 * through raw pointers, release them with FreeChild and copy them by cloning under the new parent.
 * Loading must read fields in exactly the order saving wrote them.
 */
#include "zvsqlTest.h"

#include <exception>
#include <memory>

#include "zvllConst.h"
#include "zvllSysUtils.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlBlock.h"
#include "zvsqlCondExp.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"

namespace {

// Gives Assign its typed source. The cast alone would also accept a subclass of T, so the class
// names have to match as well. The dereference at the end relies on RaiseNotCompatible not
// returning, because source can be null at that point.
template <class T> const T& zvTestSource(const TzvSqlNode& aTarget, const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const T*>(&aSource);
  if (source == nullptr || std::u16string_view(source->ClassName()) != aTarget.ClassName())
    aTarget.RaiseNotCompatible(aSource);
  return *source;
}

// The counterpart of zvTestSource for Equals: a null node or a node of another class gives nullptr
// instead of an error, and the callers turn that into "not equal".
template <class T> const T* zvTestSame(const TzvSqlNode& aThis, const TzvSqlNode* aNode) {
  const auto* other = dynamic_cast<const T*>(aNode);
  if (other == nullptr || std::u16string_view(other->ClassName()) != aThis.ClassName()) return nullptr;
  return other;
}

// A null child stays null, so an optional part missing in the source is missing in the copy too.
// The static_cast relies on Clone returning a node of the same class as aNode.
template <class T> T* zvTestClone(const T* aNode, TzvSqlNode* aParent) {
  return aNode != nullptr ? static_cast<T*>(aNode->Clone(aParent)) : nullptr;
}

// Runs aBlock under aScope (reset and pushed for the run, popped on every way out); 0 without a block.
int32_t zvTestRunScoped(TzvSqlStatementBlock* aBlock, TzvSqlExecScope& aScope, TzvSqlDatabaseProxy* aDatabase,
                        TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                        int32_t& aRowsAffected) {
  // TRY passes the same scope object for its protected block and then for the handler, so whatever
  // the first run left in it has to go before the second starts.
  aScope.Reset();
  TzvSqlExecScopeGuard guard(aContext);
  guard.Push(aScope);
  if (aBlock == nullptr) return 0;
  // A null aDatabase leaves the block with the database it already has.
  if (aDatabase != nullptr && aBlock->Database() != aDatabase) aBlock->SetDatabase(aDatabase);
  return aBlock->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

// What ERROR_MESSAGE and ERROR_CODE answer for the exception in flight.
void zvTestRecordError(TzvSqlContext& aContext) {
  // Rethrows the current exception just to sort it by type. This must be called from inside a
  // catch clause: with no exception in flight, a bare throw ends the program.
  try {
    throw;
  } catch (const EzvBaseException& e) {
    // The first matching clause wins, so the clause that can read an error code has to stand
    // before the more general ones.
    aContext.FExceptionErrorCode = static_cast<uint32_t>(e.ErrorCode());
    // Only a SIGNAL takes its text from ProcessedErrorString; every other code uses Message.
    aContext.FExceptionMessage = e.ErrorCode() == zvrcSignalRaised ? e.ProcessedErrorString() : e.Message();
  } catch (const Exception& e) {
    // These exceptions carry no engine code, so a handler that sees code 0 is still handling a
    // real error and has only the message to go by.
    aContext.FExceptionErrorCode = 0;
    aContext.FExceptionMessage = e.Message();
  } catch (const std::exception& e) {
    aContext.FExceptionErrorCode = 0;
    aContext.FExceptionMessage = zvUtf8ToString(e.what());
  }
}

// A table proxy of ASSERT, freed on every way out.
struct TzvTestTableFree {
  // Table proxies are released through Free, not delete, hence the custom deleter. unique_ptr does
  // not call it for a null pointer.
  void operator()(TzvSqlTableProxy* aTable) const { aTable->Free(); }
};
using TzvTestTable = std::unique_ptr<TzvSqlTableProxy, TzvTestTableFree>;

// Builds the text of a value for the mismatch message. A failed conversion is swallowed here,
// since otherwise it would replace the report of the difference that was actually found.
TzvString zvTestValueText(const TzvVariant& aValue) {
  if (aValue.IsNull() || aValue.IsEmpty()) return u"<null>";
  try {
    return zvVarToOleStr(aValue);
  } catch (const std::exception&) {
    return u"<cannot convert to string>";
  }
}

TzvString zvTestInt(int64_t aValue) {
  return zvUtf8ToString(std::to_string(aValue));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// ASSERT TABLE

TzvString TzvSqlAssertion::TableName1Str() const {
  return FTableName1 != nullptr ? TokenToStrStripQ(FTableName1) : FTableName1Str;
}

void TzvSqlAssertion::SetTableName1Str(const TzvString& aValue) {
  // The token has to be dropped along with setting the text: while one is held the getter answers
  // from it, and the new value would stay invisible.
  FTableName1Str = aValue;
  FTableName1 = nullptr;
}

TzvString TzvSqlAssertion::TableName2Str() const {
  return FTableName2 != nullptr ? TokenToStrStripQ(FTableName2) : FTableName2Str;
}

void TzvSqlAssertion::SetTableName2Str(const TzvString& aValue) {
  FTableName2Str = aValue;
  FTableName2 = nullptr;
}

// One version covers both names, so if only the second needs wide text the first is written wide
// too. The names are kept in locals because their addresses are passed on.
int32_t TzvSqlAssertion::GetVersion() const {
  const TzvString first = TableName1Str();
  const TzvString second = TableName2Str();
  return zvSqlTextVersion({&first, &second});
}

void TzvSqlAssertion::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvTestSource<TzvSqlAssertion>(*this, aSource);
  if (&source == this) return;
  TzvSqlRootNode::Assign(aSource);
  // Copies the text and not the token pointer, so the copy does not depend on the parser tokens of
  // the source.
  SetTableName1Str(source.TableName1Str());
  SetTableName2Str(source.TableName2Str());
  FIgnoreOrder = source.FIgnoreOrder;
}

// Compares through the getters, so a name still held as a token equals the same name held as text.
bool TzvSqlAssertion::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvTestSame<TzvSqlAssertion>(*this, aNode);
  return other != nullptr && zvSameTextAscii(TableName1Str(), other->TableName1Str()) &&
         zvSameTextAscii(TableName2Str(), other->TableName2Str()) && FIgnoreOrder == other->FIgnoreOrder;
}

void TzvSqlAssertion::SaveToStream(TzvSqlPSMWriter& aStream) const {
  const int32_t version = GetVersion();
  aStream.WriteText(TableName1Str(), version);
  aStream.WriteText(TableName2Str(), version);
  aStream.WriteBool(FIgnoreOrder);
}

void TzvSqlAssertion::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetTableName1Str(aStream.ReadText());
  SetTableName2Str(aStream.ReadText());
  FIgnoreOrder = aStream.ReadBool();
}

TzvString TzvSqlAssertion::ToString() const {
  return u"ASSERT TABLE " + TableName1Str() + u" = " + TableName2Str() + (FIgnoreOrder ? u" IGNORE ORDER" : u"");
}

void TzvSqlAssertion::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) {
  aCallback(this, aUserData);
}

bool TzvSqlAssertion::RefersTo(const TzvString& aTableName) {
  return zvSameTextAscii(TableName1Str(), aTableName) || zvSameTextAscii(TableName2Str(), aTableName);
}

int32_t TzvSqlAssertion::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvSqlLockUse use(*this);
  // The node's own database comes first and the context's is the fallback; a null context is
  // accepted as long as the node has a database.
  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database()
                                  : aContext != nullptr ? aContext->DatabaseProxy()
                                                        : nullptr;
  if (database == nullptr) throw EAssertionFailed(u"ASSERT TABLE without a database");
  const TzvString name1 = TableName1Str();
  const TzvString name2 = TableName2Str();
  // Returns an owning pointer, so if the second table cannot be opened the first is still freed.
  auto open = [&](const TzvString& aName) {
    TzvTestTable table(
        database->TableByName(this, TzvString(), aName, TzvString(), TzvSqlOpenmode::somReadOnly, false, TzvString()));
    if (!table) RaiseTableNotOpened(aName, TzvString());
    return table;
  };
  TzvTestTable t1 = open(name1);
  TzvTestTable t2 = open(name2);

  // The structure is checked before any row is read. The row loop depends on it, because it pairs
  // the fields of both tables by index alone.
  const int32_t columns = t1->FieldCount();
  if (columns != t2->FieldCount()) throw EzvSqlTestException(TzvString(u"Column counts differ"));
  for (int32_t i = 0; i < columns; ++i) {
    TzvSqlFieldProxy* f1 = t1->FieldNC(i);
    TzvSqlFieldProxy* f2 = t2->FieldNC(i);
    const TzvString n1 = f1->Name();
    const TzvString n2 = f2->Name();
    // Column names are compared exactly, so "Id" and "ID" differ. The reported number counts from
    // 0: a difference in the first column is reported as column #0.
    if (n1 != n2) throw EzvSqlTestException(zvFormat(u"The names of column #%d differs (%s <> %s)", {i, n1, n2}));
    if (f1->GetType() != f2->GetType())
      throw EzvSqlTestException(zvFormat(u"The type of column #%d (%s) differs", {i, n1}));
    if (f1->GetSize() != f2->GetSize())
      throw EzvSqlTestException(zvFormat(u"The size of column #%d (%s) differs", {i, n1}));
  }

  if (FIgnoreOrder) {
    // The old proxy moves into a temporary that lives until the end of the statement, so it is
    // still open while the sorted copy is made and is freed afterwards, also if copying throws.
    // Sorting lines up equal rows: 2, 1 and 1, 2 both become 1, 2. Duplicates still count: 1, 1, 2
    // against 1, 2, 2 differs in row 2.
    t1.reset(TzvTestTable(std::move(t1))->CopySortedOnAllFields(this));
    t2.reset(TzvTestTable(std::move(t2))->CopySortedOnAllFields(this));
  }

  int64_t rows1 = 0;
  int64_t rows2 = 0;
  bool has1 = t1->First();
  bool has2 = t2->First();
  // Runs until both tables are exhausted, so that the final message can give full counts. With 2
  // rows against 5, rows 1 and 2 are compared, rows 3 to 5 are only counted, and the message says
  // 2 and 5. A differing value in a shared row is reported before any difference in counts.
  while (has1 || has2) {
    zvCheckRemainingTime();
    if (has1) ++rows1;
    if (has2) ++rows2;
    if (has1 && has2)
      for (int32_t i = 0; i < columns; ++i) {
        TzvSqlFieldProxy* f1 = t1->FieldNC(i);
        TzvSqlFieldProxy* f2 = t2->FieldNC(i);
        const bool null1 = f1->IsNull();
        const bool null2 = f2->IsNull();
        // Two NULLs count as equal here, unlike in SQL, where NULL = NULL is not true. When just
        // one side is NULL, the pair still goes to SimpleCompare.
        if (null1 && null2) continue;
        const TzvVariant v1 = null1 ? TzvVariant::Null() : f1->GetValue(aContext);
        const TzvVariant v2 = null2 ? TzvVariant::Null() : f2->GetValue(aContext);
        if (SimpleCompare(TzvSqlRelOp::roEQ, v1, v2, f1->GetLocaleDesc(), f2->GetLocaleDesc(), f1->GetDecimals() != 0,
                          f2->GetDecimals() != 0, false))
          continue;
        // The field number counts from 0 but the row number from 1, as rows1 was raised before the
        // comparison: the very first value is field 0 in row 1.
        throw EzvSqlTestException(
            zvFormat(u"Value of field %d (%s) differs in row %s (%s vs %s)",
                     {i, f1->Name(), zvTestInt(rows1), zvTestValueText(v1), zvTestValueText(v2)}));
      }
    // Only a table that still had a row is advanced; Next is not called again after it has
    // reported the end.
    if (has1) has1 = t1->Next();
    if (has2) has2 = t2->Next();
  }
  if (rows1 != rows2)
    throw EzvSqlTestException(zvFormat(u"Number of rows differ. Table %s has %s rows whereas table %s has %s rows",
                                       {name1, zvTestInt(rows1), name2, zvTestInt(rows2)}));
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// CATCH phrase

TzvSqlCatchBlock::~TzvSqlCatchBlock() {
  FreeChild(FCatchPhrase);
  FreeChild(FHandler);
}

void TzvSqlCatchBlock::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvTestSource<TzvSqlCatchBlock>(*this, aSource);
  // Needed for correctness, not just speed: the children are freed before the source is cloned, so
  // assigning a node to itself would clone freed nodes.
  if (&source == this) return;
  FreeChild(FCatchPhrase);
  FreeChild(FHandler);
  FCatchPhrase = zvTestClone(source.FCatchPhrase, this);
  FHandler = zvTestClone(source.FHandler, this);
}

bool TzvSqlCatchBlock::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvTestSame<TzvSqlCatchBlock>(*this, aNode);
  return other != nullptr && NodesIdentical(FCatchPhrase, other->FCatchPhrase) &&
         NodesIdentical(FHandler, other->FHandler);
}

void TzvSqlCatchBlock::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The condition is mandatory and the handler optional, which is why only the handler goes
  // through the Opt calls on both sides of the stream.
  if (FCatchPhrase == nullptr) throw EAssertionFailed(u"CATCH without a condition");
  aStream.WriteNode(*FCatchPhrase);
  aStream.WriteNodeOpt(FHandler);
}

void TzvSqlCatchBlock::LoadFromStream(TzvSqlPSMReader& aStream) {
  FreeChild(FCatchPhrase);
  FreeChild(FHandler);
  FCatchPhrase = aStream.ReadNodeAs<TzvSqlCondExp>(this);
  FHandler = aStream.ReadNodeOptAs<TzvSqlStatementBlock>(this);
}

void TzvSqlCatchBlock::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  if (FCatchPhrase != nullptr) FCatchPhrase->Traverse(aCallback, aUserData, aIncludeNested);
  if (FHandler != nullptr) FHandler->Traverse(aCallback, aUserData, aIncludeNested);
}

// Stops at the first part that reports true, so the condition is not reached in a call where the
// handler did.
bool TzvSqlCatchBlock::Simplify(TzvSqlContext* aContext) {
  if (FHandler != nullptr && FHandler->Simplify(aContext)) return true;
  return FCatchPhrase != nullptr && FCatchPhrase->Simplify(aContext);
}

void TzvSqlCatchBlock::Unbind() {
  if (FHandler != nullptr) FHandler->Unbind();
  if (FCatchPhrase != nullptr) FCatchPhrase->Unbind();
}

bool TzvSqlCatchBlock::RefersTo(const TzvString& aTableName) {
  return (FCatchPhrase != nullptr && FCatchPhrase->RefersTo(aTableName)) ||
         (FHandler != nullptr && FHandler->RefersTo(aTableName));
}

bool TzvSqlCatchBlock::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return (FCatchPhrase != nullptr && FCatchPhrase->RefersTo(aTableName, aColumnName)) ||
         (FHandler != nullptr && FHandler->RefersTo2(aTableName, aColumnName));
}

// ---------------------------------------------------------------------------------------------------------------
// TRY

TzvSqlTRY::~TzvSqlTRY() {
  FreeContents();
}

// Position matters: Execute tries the phrases in list order. The TRY frees the block later,
// together with its other contents.
void TzvSqlTRY::AddCatchBlock(TzvSqlCatchBlock* aBlock) {
  zvSqlAppendCharged(CatchBlocks, aBlock);
}

TzvSqlCatchBlock* TzvSqlTRY::GetCatchBlock(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= CatchBlockCount()) throw EAssertionFailed(u"CATCH phrase index out of range");
  return CatchBlocks[static_cast<size_t>(aIndex)];
}

// Shared by the destructor, Assign and LoadFromStream. The list is cleared as well, so no freed
// phrase stays reachable through it.
void TzvSqlTRY::FreeContents() {
  for (TzvSqlCatchBlock*& part : CatchBlocks)
    FreeChild(part);
  CatchBlocks.clear();
  FreeChild(FProtectedBlock);
}

void TzvSqlTRY::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvTestSource<TzvSqlTRY>(*this, aSource);
  if (&source == this) return;
  TzvSqlRootNode::Assign(aSource);
  FreeContents();
  for (const TzvSqlCatchBlock* part : source.CatchBlocks)
    CatchBlocks.push_back(zvTestClone(part, this));
  FProtectedBlock = zvTestClone(source.FProtectedBlock, this);
}

bool TzvSqlTRY::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvTestSame<TzvSqlTRY>(*this, aNode);
  if (other == nullptr || !NodesIdentical(FProtectedBlock, other->FProtectedBlock) ||
      CatchBlocks.size() != other->CatchBlocks.size())
    return false;
  // The sizes were compared first, so the index is valid in both lists. Phrases are compared
  // pairwise because their order decides which handler runs. Entries are dereferenced unchecked
  // here and elsewhere, so the list must not hold null.
  for (size_t i = 0; i < CatchBlocks.size(); ++i)
    if (!CatchBlocks[i]->Equals(other->CatchBlocks[i])) return false;
  return true;
}

void TzvSqlTRY::SaveToStream(TzvSqlPSMWriter& aStream) const {
  if (FProtectedBlock == nullptr) throw EAssertionFailed(u"TRY without a block");
  aStream.WriteNode(*FProtectedBlock);
  // The count goes before the phrases, as LoadFromStream needs it to know how many nodes to read.
  aStream.WriteInt(static_cast<int32_t>(CatchBlocks.size()));
  for (const TzvSqlCatchBlock* part : CatchBlocks)
    aStream.WriteNode(*part);
}

void TzvSqlTRY::LoadFromStream(TzvSqlPSMReader& aStream) {
  FreeContents();
  FProtectedBlock = aStream.ReadNodeAs<TzvSqlStatementBlock>(this);
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    AddCatchBlock(aStream.ReadNodeAs<TzvSqlCatchBlock>(this));
}

TzvString TzvSqlTRY::ToString() const {
  TzvString text = u"TRY " + (FProtectedBlock != nullptr ? FProtectedBlock->ToString() : TzvString());
  for (const TzvSqlCatchBlock* part : CatchBlocks)
    text += part->ToString();
  return text + u"END";
}

void TzvSqlTRY::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FProtectedBlock != nullptr) FProtectedBlock->Traverse(aCallback, aUserData, aIncludeNested);
  for (TzvSqlCatchBlock* part : CatchBlocks)
    part->Traverse(aCallback, aUserData, aIncludeNested);
}

// The check runs whatever the prebinding flag says, and it rejects a phrase without a condition
// just like one that is not Boolean.
void TzvSqlTRY::Bind(bool, TzvSqlContext* aContext) {
  for (TzvSqlCatchBlock* part : CatchBlocks)
    if (part->FCatchPhrase == nullptr || part->FCatchPhrase->GetType(aContext) != TzvFieldType::zvtBoolean)
      throw EzvSqlTestException(TzvString(u"CATCH phrases must be Boolean expressions"));
}

void TzvSqlTRY::Unbind() {
  if (FProtectedBlock != nullptr) FProtectedBlock->Unbind();
  for (TzvSqlCatchBlock* part : CatchBlocks)
    part->Unbind();
}

// The protected block goes first, then the phrases in order; the first part that reports true ends
// the call, leaving the rest untouched.
bool TzvSqlTRY::Simplify(TzvSqlContext* aContext) {
  if (FProtectedBlock != nullptr && FProtectedBlock->Simplify(aContext)) return true;
  for (TzvSqlCatchBlock* part : CatchBlocks)
    if (part->Simplify(aContext)) return true;
  return false;
}

bool TzvSqlTRY::RefersTo(const TzvString& aTableName) {
  if (FProtectedBlock != nullptr && FProtectedBlock->RefersTo(aTableName)) return true;
  for (TzvSqlCatchBlock* part : CatchBlocks)
    if (part->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlTRY::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  if (FProtectedBlock != nullptr && FProtectedBlock->RefersTo2(aTableName, aColumnName)) return true;
  for (TzvSqlCatchBlock* part : CatchBlocks)
    if (part->RefersTo2(aTableName, aColumnName)) return true;
  return false;
}

int32_t TzvSqlTRY::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                           int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  std::unique_ptr<TzvSqlContext> own;
  // Recording the error and evaluating the conditions both need a context, so a temporary one is
  // made when the caller has none. It lives until Execute returns and thus covers the handler too.
  if (aContext == nullptr) {
    own = std::make_unique<TzvSqlContext>(Database(), zvNow(), nullptr);
    aContext = own.get();
  }
  TzvSqlExecScope scope(TzvSqlExecScopeType::estMainBlock);
  // Keeps the exception alive beyond its catch clause, so conditions and handlers run outside it
  // and the original can still be raised again unchanged.
  std::exception_ptr error;
  try {
    const int32_t result = zvTestRunScoped(FProtectedBlock, scope, Database(), aContext, aLiveResult, aCursor,
                                           aRecordsRead, aRowsAffected);
    // A result code is handled like an exception of that code.
    if (result != 0) throw EzvSqlTestException(result);
    return 0;
  } catch (const std::exception&) {
    // Has to happen inside this clause, because zvTestRecordError rethrows the current exception
    // to inspect it.
    zvTestRecordError(*aContext);
    error = std::current_exception();
  }
  // The phrases are looked at after the block's scope is gone; a failure in a condition or a handler propagates.
  for (TzvSqlCatchBlock* part : CatchBlocks) {
    // Only TRUE selects a phrase; a condition that comes out unknown, for example through a NULL,
    // is passed over like FALSE.
    if (part->FCatchPhrase == nullptr || part->FCatchPhrase->AsBoolean(aContext) != TzvSqlTriStateBool::tsbTrue)
      continue;
    // A matching CATCH without statements swallows the error, and the TRY counts as successful.
    if (part->FHandler == nullptr) return 0;
    // The first match ends the search. A nonzero result of the handler is returned as it is,
    // neither turned into an exception nor offered to the later phrases.
    return zvTestRunScoped(part->FHandler, scope, Database(), aContext, aLiveResult, aCursor, aRecordsRead,
                           aRowsAffected);
  }
  // Reached when no phrase matched; the original exception object continues with its type and code
  // intact.
  std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------------------------------------------
// SIGNAL

TzvSqlTHROW::~TzvSqlTHROW() {
  FreeChild(FExceptionTextExp);
}

void TzvSqlTHROW::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvTestSource<TzvSqlTHROW>(*this, aSource);
  if (&source == this) return;
  TzvSqlRootNode::Assign(aSource);
  FreeChild(FExceptionTextExp);
  FExceptionTextExp = zvTestClone(source.FExceptionTextExp, this);
}

bool TzvSqlTHROW::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvTestSame<TzvSqlTHROW>(*this, aNode);
  return other != nullptr && NodesIdentical(FExceptionTextExp, other->FExceptionTextExp);
}

void TzvSqlTHROW::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // Execute makes the same demand, so a node without an expression can be neither stored nor run.
  if (FExceptionTextExp == nullptr) throw EAssertionFailed(u"SIGNAL without an expression");
  aStream.WriteNode(*FExceptionTextExp);
}

void TzvSqlTHROW::LoadFromStream(TzvSqlPSMReader& aStream) {
  FreeChild(FExceptionTextExp);
  FExceptionTextExp = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
}

TzvString TzvSqlTHROW::ToString() const {
  return u"SIGNAL " + (FExceptionTextExp != nullptr ? FExceptionTextExp->ToString() : TzvString());
}

void TzvSqlTHROW::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FExceptionTextExp != nullptr) FExceptionTextExp->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlTHROW::Unbind() {
  if (FExceptionTextExp != nullptr) FExceptionTextExp->Unbind();
}

bool TzvSqlTHROW::Simplify(TzvSqlContext* aContext) {
  return FExceptionTextExp != nullptr && FExceptionTextExp->Simplify(aContext);
}

int32_t TzvSqlTHROW::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvSqlLockUse use(*this);
  if (FExceptionTextExp == nullptr) throw EAssertionFailed(u"SIGNAL without an expression");
  TzvVariant value;
  FExceptionTextExp->GetValue(aContext, value);
  // A NULL value does not cancel the SIGNAL: the exception is still raised, with an empty text.
  // Any other value is converted to text first, and a failure in evaluation or conversion leaves
  // here in place of the signal.
  const TzvString text = value.IsNull() || value.IsEmpty() ? TzvString() : zvVarToOleStr(value);
  throw EzvSqlSignalException(zvrcSignalRaised, text);
}
