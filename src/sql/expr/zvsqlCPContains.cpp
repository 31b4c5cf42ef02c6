/*
 * Keeps a full-text search condition as a tree of predicate, terms and factors, and lets it
 * evaluate to TRUE just while the running thread has marked that very predicate. Each level owns
 * the nodes below it and passes simplifying, unbinding, printing, traversing and streaming down to
 * them; copying clones the children under the new parent. The mark is a thread-local pointer which
 * a scope object sets and later puts back, and GetValue compares its own address with it. Loading
 * mirrors saving field by field, so the two must change together.
 */
#include "zvsqlCPContains.h"

#include "zvsqlExceptions.h"
#include "zvsqlParserBase.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"

namespace {

// The smallest node in a stream: the envelope byte, the Int version and an empty class name.
constexpr int32_t zvContainsMinNodeBytes = 6;

// Not owned: the scope that sets it must end before the predicate is freed. Being thread-local, a
// search on one thread does not make the same predicate TRUE on another.
thread_local const TzvSqlCPContains* zvCurrentContains = nullptr;

template <class T> void zvContainsFreeAll(std::vector<T*>& aItems) {
  // The list is emptied before the first Free, so whatever a Free reaches finds no pointer to a
  // node that is already gone.
  std::vector<T*> items;
  items.swap(aItems);
  for (T* item : items) item->Free();
}

// Compares pairwise by position, so 'a' AND 'b' is not equal to 'b' AND 'a', although both ask for
// the same rows.
template <class T> bool zvContainsListsEqual(const std::vector<T*>& aA, const std::vector<T*>& aB) {
  if (aA.size() != aB.size()) return false;
  for (size_t i = 0; i < aA.size(); ++i)
    if (!TzvSqlNode::NodesIdentical(aA[i], aB[i])) return false;
  return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFullTextSearchFactor

TzvSqlFullTextSearchFactor::~TzvSqlFullTextSearchFactor() {
  if (FExpr != nullptr) FExpr->Free();
}

void TzvSqlFullTextSearchFactor::SetExpr(TzvSqlSimpleExpression* aExpr) {
  // Setting the expression already held must do nothing: the next step would free it and then keep
  // the dead pointer.
  if (FExpr == aExpr) return;
  if (FExpr != nullptr) FExpr->Free();
  FExpr = aExpr;
}

// A factor without an expression has nothing to simplify and reports no change.
bool TzvSqlFullTextSearchFactor::Simplify(TzvSqlContext* aContext) {
  return FExpr != nullptr && FExpr->Simplify(aContext);
}

void TzvSqlFullTextSearchFactor::Unbind() {
  if (FExpr != nullptr) FExpr->Unbind();
}

// The clone gets this factor as its parent, so the two factors share no expression.
// RaiseNotCompatible must not return, since the source is dereferenced right after it.
void TzvSqlFullTextSearchFactor::Assign(const TzvSqlNode& aSource) {
  const auto* s = dynamic_cast<const TzvSqlFullTextSearchFactor*>(&aSource);
  if (s == nullptr) RaiseNotCompatible(aSource);
  SetExpr(s->FExpr != nullptr ? static_cast<TzvSqlSimpleExpression*>(s->FExpr->Clone(this)) : nullptr);
  FNegated = s->FNegated;
}

bool TzvSqlFullTextSearchFactor::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlFullTextSearchFactor*>(aNode);
  return s != nullptr && s->FNegated == FNegated && NodesIdentical(FExpr, s->FExpr);
}

TzvString TzvSqlFullTextSearchFactor::ToString() const {
  return (FNegated ? u" NOT " : u" ") + (FExpr != nullptr ? zvSqlTrimmedText(FExpr->ToString()) : TzvString());
}

void TzvSqlFullTextSearchFactor::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FExpr != nullptr) FExpr->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlFullTextSearchFactor::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The expression is written as a mandatory node and read back the same way, so a missing one is
  // refused here, before anything of the factor is written.
  if (FExpr == nullptr) throw EzvInternalSQLException(u"TzvSqlFullTextSearchFactor: the expression is missing");
  aStream.WriteNode(*FExpr);
  aStream.WriteBool(FNegated);
}

void TzvSqlFullTextSearchFactor::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetExpr(aStream.ReadNodeAs<TzvSqlSimpleExpression>(this));
  FNegated = aStream.ReadBool();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFullTextSearchTerm

TzvSqlFullTextSearchTerm::~TzvSqlFullTextSearchTerm() {
  ClearFactors();
}

void TzvSqlFullTextSearchTerm::ClearFactors() {
  zvContainsFreeAll(Factors);
}

TzvSqlFullTextSearchFactor* TzvSqlFullTextSearchTerm::AddFactor(TzvSqlFullTextSearchFactor* aFactor) {
  Factors.push_back(aFactor);
  return aFactor;
}

// Stops at the first factor that changes and returns true; the factors after it are left for a
// later call. False means a full pass found nothing to do.
bool TzvSqlFullTextSearchTerm::Simplify(TzvSqlContext* aContext) {
  for (TzvSqlFullTextSearchFactor* f : Factors)
    if (f->Simplify(aContext)) return true;
  return false;
}

void TzvSqlFullTextSearchTerm::Unbind() {
  for (TzvSqlFullTextSearchFactor* f : Factors) f->Unbind();
}

void TzvSqlFullTextSearchTerm::Assign(const TzvSqlNode& aSource) {
  const auto* s = dynamic_cast<const TzvSqlFullTextSearchTerm*>(&aSource);
  if (s == nullptr) RaiseNotCompatible(aSource);
  ClearFactors();
  for (TzvSqlFullTextSearchFactor* f : s->Factors)
    Factors.push_back(static_cast<TzvSqlFullTextSearchFactor*>(f->Clone(this)));
}

bool TzvSqlFullTextSearchTerm::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlFullTextSearchTerm*>(aNode);
  return s != nullptr && zvContainsListsEqual(Factors, s->Factors);
}

// Each factor's text brings its own leading blank, so the joining word needs none behind it:
// factors 'a' and NOT 'b' give " 'a' AND NOT 'b'".
TzvString TzvSqlFullTextSearchTerm::ToString() const {
  TzvString text;
  for (size_t i = 0; i < Factors.size(); ++i) {
    if (i > 0) text += u" AND";
    text += Factors[i]->ToString();
  }
  return text;
}

void TzvSqlFullTextSearchTerm::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlFullTextSearchFactor* f : Factors) f->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlFullTextSearchTerm::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(Factors.size()));
  for (TzvSqlFullTextSearchFactor* f : Factors) aStream.WriteNode(*f);
}

void TzvSqlFullTextSearchTerm::LoadFromStream(TzvSqlPSMReader& aStream) {
  // Loading replaces the list, it does not add to it. The factors come back in the order they were
  // written, which Equals and ToString depend on.
  ClearFactors();
  const int32_t n = aStream.ReadCount(zvContainsMinNodeBytes);
  for (int32_t i = 0; i < n; ++i) Factors.push_back(aStream.ReadNodeAs<TzvSqlFullTextSearchFactor>(this));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPContains

TzvSqlCPContains::~TzvSqlCPContains() {
  ClearTerms();
}

void TzvSqlCPContains::ClearTerms() {
  zvContainsFreeAll(Terms);
}

void TzvSqlCPContains::Clear() {
  ClearTerms();
}

// A held token wins over the stored text. Code that wants the stored text to count must therefore
// set the token to null, as SetIndexNameStr and LoadFromStream do.
TzvString TzvSqlCPContains::IndexNameStr() const {
  return FIndexName != nullptr ? TokenToStrStripQW(FIndexName) : FIndexNameStr;
}

void TzvSqlCPContains::SetIndexNameStr(const TzvString& aName) {
  // Compared with the effective name, so setting the name the token already spells keeps the
  // token.
  if (aName == IndexNameStr()) return;
  FIndexName = nullptr;
  FIndexNameStr = aName;
}

TzvSqlFullTextSearchTerm* TzvSqlCPContains::AddTerm(TzvSqlFullTextSearchTerm* aTerm) {
  Terms.push_back(aTerm);
  return aTerm;
}

void TzvSqlCPContains::GetValue(TzvSqlContext*, TzvVariant& aValue) {
  // Identity is tested, not equality: a clone with the same index and terms is still refused while
  // the original is the current predicate.
  if (TzvSqlCurrentContainsScope::Current() != this)
    throw EzvInternalSQLException(u"CONTAINS cannot be called in this context");
  aValue = TzvVariant(true);
}

bool TzvSqlCPContains::Simplify(TzvSqlContext* aContext) {
  for (TzvSqlFullTextSearchTerm* t : Terms)
    if (t->Simplify(aContext)) return true;
  return false;
}

void TzvSqlCPContains::Unbind() {
  for (TzvSqlFullTextSearchTerm* t : Terms) t->Unbind();
}

// The version follows from the index name alone. SaveToStream hands the same number to WriteText,
// so the version and the way the name is written agree.
int32_t TzvSqlCPContains::GetVersion() const {
  const TzvString name = IndexNameStr();
  return zvSqlTextVersion({&name});
}

void TzvSqlCPContains::Assign(const TzvSqlNode& aSource) {
  const auto* s = dynamic_cast<const TzvSqlCPContains*>(&aSource);
  if (s == nullptr) RaiseNotCompatible(aSource);
  ClearTerms();
  // The token pointer is copied as it is, so both predicates refer to one token record, while the
  // terms below are cloned.
  FIndexName = s->FIndexName;
  FIndexNameStr = s->FIndexNameStr;
  for (TzvSqlFullTextSearchTerm* t : s->Terms) Terms.push_back(static_cast<TzvSqlFullTextSearchTerm*>(t->Clone(this)));
}

bool TzvSqlCPContains::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlCPContains*>(aNode);
  // The effective names are compared, so a predicate that still holds its token can equal one
  // loaded from a stream, which has just the text.
  return s != nullptr && zvSameTextAscii(IndexNameStr(), s->IndexNameStr()) && zvContainsListsEqual(Terms, s->Terms);
}

TzvString TzvSqlCPContains::ToString() const {
  TzvString text = u" CONTAINS(" + IndexNameStr() + u",";
  for (size_t i = 0; i < Terms.size(); ++i) {
    if (i > 0) text += u" OR";
    text += Terms[i]->ToString();
  }
  return text + u")";
}

void TzvSqlCPContains::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlFullTextSearchTerm* t : Terms) t->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlCPContains::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The name is written as text even while a token is held, so the stream does not depend on the
  // token.
  aStream.WriteText(IndexNameStr(), GetVersion());
  aStream.WriteInt(static_cast<int32_t>(Terms.size()));
  for (TzvSqlFullTextSearchTerm* t : Terms) aStream.WriteNode(*t);
}

void TzvSqlCPContains::LoadFromStream(TzvSqlPSMReader& aStream) {
  ClearTerms();
  // A token left from before would hide the name read next, because IndexNameStr prefers it.
  FIndexName = nullptr;
  FIndexNameStr = aStream.ReadText();
  const int32_t n = aStream.ReadCount(zvContainsMinNodeBytes);
  for (int32_t i = 0; i < n; ++i) Terms.push_back(aStream.ReadNodeAs<TzvSqlFullTextSearchTerm>(this));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCurrentContainsScope

TzvSqlCurrentContainsScope::TzvSqlCurrentContainsScope(const TzvSqlCPContains* aPredicate) noexcept
    : FPrevious(zvCurrentContains) {
  // The constructor has already saved the earlier pointer, so scopes nest: a search started within
  // another hides the outer predicate until the inner scope ends.
  zvCurrentContains = aPredicate;
}

TzvSqlCurrentContainsScope::~TzvSqlCurrentContainsScope() {
  // Right only if scopes end in the reverse order of their start and on the thread that made them,
  // which local variables guarantee.
  zvCurrentContains = FPrevious;
}

const TzvSqlCPContains* TzvSqlCurrentContainsScope::Current() noexcept {
  return zvCurrentContains;
}

void zvsqlRegisterContains() {
  RegisterNodeType<TzvSqlCPContains>();
  RegisterNodeType<TzvSqlFullTextSearchTerm>();
  RegisterNodeType<TzvSqlFullTextSearchFactor>();
}
