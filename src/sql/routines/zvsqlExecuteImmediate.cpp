// EXECUTE IMMEDIATE: computed SQL text run as a script of its own.
//
// Every run parses the text anew (no cache of parsed texts) and frees context, tree, tokens and text on every way
// out; a result cursor of the text belongs to the caller once the text's SELECT has handed it over, so it outlives
// the tree. The locals of a run live in the run's context and are gone with it.
#include <memory>

#include "zvllSysUtils.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlBlock.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlExceptions.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlProcStatements.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"

namespace {

// Blank after trimming at both ends (every character up to the space counts as blank).
bool zvExecImmBlank(const TzvString& aText) noexcept {
  for (const char16_t c : aText)
    if (c > u' ') return false;
  return true;
}

} // namespace

TzvSqlExecuteStatement::~TzvSqlExecuteStatement() {
  FreeChild(FSimplex);
}

void TzvSqlExecuteStatement::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlExecuteStatement*>(&aSource);
  if (source == nullptr || std::u16string_view(source->ClassName()) != ClassName()) RaiseNotCompatible(aSource);
  if (source == this) return;
  TzvSqlRootNode::Assign(aSource);
  FreeChild(FSimplex);
  if (source->FSimplex != nullptr) FSimplex = static_cast<TzvSqlSimpleExpression*>(source->FSimplex->Clone(this));
}

bool TzvSqlExecuteStatement::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlExecuteStatement*>(aNode);
  return other != nullptr && std::u16string_view(other->ClassName()) == ClassName() &&
         NodesIdentical(FSimplex, other->FSimplex);
}

void TzvSqlExecuteStatement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  if (FSimplex == nullptr) throw EAssertionFailed(u"EXECUTE IMMEDIATE without an expression");
  aStream.WriteNode(*FSimplex);
}

void TzvSqlExecuteStatement::LoadFromStream(TzvSqlPSMReader& aStream) {
  FreeChild(FSimplex);
  FSimplex = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
}

TzvString TzvSqlExecuteStatement::ToString() const {
  return u"EXECUTE IMMEDIATE " + (FSimplex != nullptr ? FSimplex->ToString() : TzvString());
}

void TzvSqlExecuteStatement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSimplex != nullptr) FSimplex->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlExecuteStatement::Unbind() {
  if (FSimplex != nullptr) FSimplex->Unbind();
}

bool TzvSqlExecuteStatement::Simplify(TzvSqlContext* aContext) {
  return FSimplex != nullptr && FSimplex->Simplify(aContext);
}

bool TzvSqlExecuteStatement::RefersTo(const TzvString& aTableName) {
  return FSimplex != nullptr && FSimplex->RefersTo(aTableName);
}

bool TzvSqlExecuteStatement::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSimplex != nullptr && FSimplex->RefersTo2(aTableName, aColumnName);
}

int32_t TzvSqlExecuteStatement::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                        int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  if (aContext == nullptr) throw EAssertionFailed(u"EXECUTE IMMEDIATE executed without a context");
  if (FSimplex == nullptr) throw EAssertionFailed(u"EXECUTE IMMEDIATE without an expression");
  if (!IsCharType(FSimplex->GetType(aContext)))
    throw EzvSqlPSMException(
        TzvString(u"Expression passed to EXECUTE IMMEDIATE must be of one of the character types"));
  TzvVariant value;
  FSimplex->GetValue(aContext, value);
  TzvString text = value.IsNull() || value.IsEmpty() ? TzvString() : zvVarToOleStr(value);
  if (zvExecImmBlank(text))
    throw EzvInternalSQLException(u"EXECUTE IMMEDIATE: Query argument is empty " +
                                  TokenToLocationStr(FSimplex->FLocation));

  // A text that runs itself again (directly or through a routine) ends at the nesting cap.
  TzvSqlRoutineNesting nesting;
  // The untrimmed text is parsed, so positions count its leading lines; syntax errors carry no token text and no
  // expression prefix. The compiled script frees its tree before its tokens and text.
  TzvSqlCompiledScript compiled = zvSqlCompileScript<TzvSQLParser>(std::move(text), false);
  TzvSqlBlock* root = compiled.Root.get();
  if (root == nullptr) throw EAssertionFailed(u"The parser built no script");
  if (TzvSqlBlock* caller = ParentBlock()) root->FOwnerStatement = caller->FOwnerStatement;

  TzvSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  // Declared after the script: freed before the tree whose definitions its locals point to.
  TzvSqlContext context(aContext->DatabaseProxy(), zvNow(), aContext->DefaultStringLiteralLocale());
  context.ExecDirect = aContext->ExecDirect;
  context.DefineLocals(zvSqlCollectLocals(root));
  while (root->Simplify(&context)) {
  }
  root->BindDatabase(database, context.DefaultStringLiteralLocale());
  return root->Execute(&context, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}
