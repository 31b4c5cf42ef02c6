// CONTAINS (index, search terms): restricts a table expression to the rows a full-text index returns. The predicate
// does not test rows itself: the query executor finds the one CONTAINS of a WHERE condition (GetContainsPrimary),
// runs the search through the index and, while it does, marks the predicate as the thread's current CONTAINS
// predicate (TzvSqlCurrentContainsScope); evaluated then the predicate is TRUE, and anywhere else it refuses.
//
// The search is an OR list of terms (TzvSqlFullTextSearchTerm), each an AND list of factors
// (TzvSqlFullTextSearchFactor: a word or phrase expression, optionally negated). It prints back as
// "CONTAINS(ix, 'a' AND 'b' OR 'c' AND NOT 'd')".
#pragma once

#include <cstdint>
#include <vector>

#include "zvsqlCondTree.h"

class TzvSqlSimpleExpression;

// ---------------------------------------------------------------------------------------------------------------
// One word or phrase of a search, optionally negated.

class TzvSqlFullTextSearchFactor : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlFullTextSearchFactor)
  explicit TzvSqlFullTextSearchFactor(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlFullTextSearchFactor() override;

  TzvSqlSimpleExpression* Expr() const noexcept { return FExpr; }
  // Takes ownership; the previous expression is freed.
  void SetExpr(TzvSqlSimpleExpression* aExpr);
  bool Negated() const noexcept { return FNegated; }
  void SetNegated(bool aValue) noexcept { FNegated = aValue; }
  // A prefix search, set by the parser; neither copied nor streamed.
  bool StartsWith() const noexcept { return FStartsWith; }
  void SetStartsWith(bool aValue) noexcept { FStartsWith = aValue; }

  bool Simplify(TzvSqlContext* aContext);
  void Unbind();

  // Copies the expression and the NOT.
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // " NOT " or " ", then the expression's text.
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // The expression as a node, then Bool FNegated.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  TzvSqlSimpleExpression* FExpr = nullptr;
  bool FNegated = false;
  bool FStartsWith = false;
};

// ---------------------------------------------------------------------------------------------------------------
// An AND list of search factors.

class TzvSqlFullTextSearchTerm : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlFullTextSearchTerm)
  explicit TzvSqlFullTextSearchTerm(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlFullTextSearchTerm() override;

  // Appends an owned factor and returns it.
  TzvSqlFullTextSearchFactor* AddFactor(TzvSqlFullTextSearchFactor* aFactor);
  int32_t FactorCount() const noexcept { return static_cast<int32_t>(Factors.size()); }
  TzvSqlFullTextSearchFactor* Factor(int32_t aIndex) const { return Factors.at(static_cast<size_t>(aIndex)); }

  bool Simplify(TzvSqlContext* aContext);
  void Unbind();

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // The factors' texts joined with " AND".
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Int32 count of factors, then each factor as a node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  void ClearFactors();
  std::vector<TzvSqlFullTextSearchFactor*> Factors;
};

// ---------------------------------------------------------------------------------------------------------------
// CONTAINS (index, terms)

class TzvSqlCPContains : public TzvSqlCP {
public:
  ZV_SQL_NODE(TzvSqlCPContains)
  explicit TzvSqlCPContains(TzvSqlNode* aParent) : TzvSqlCP(aParent) {}
  ~TzvSqlCPContains() override;

  // The index name: the token's text without quotes while a token is held, else the stored text. Setting another
  // name drops the token.
  TzvString IndexNameStr() const;
  void SetIndexNameStr(const TzvString& aName);
  void SetIndexName(PTokenRecord aToken) noexcept { FIndexName = aToken; }

  // Appends an owned term and returns it.
  TzvSqlFullTextSearchTerm* AddTerm(TzvSqlFullTextSearchTerm* aTerm);
  int32_t TermCount() const noexcept { return static_cast<int32_t>(Terms.size()); }
  TzvSqlFullTextSearchTerm* Term(int32_t aIndex) const { return Terms.at(static_cast<size_t>(aIndex)); }

  // ---- TzvSqlCP ----
  bool AllColumnReferencesQualified(const TzvString&, TzvStringList*) override { return true; }
  // Frees the terms.
  void Clear() override;
  bool DependsOn(TzvSqlContext*, TzvSqlTableProxy*) override { return false; }
  TzvString GetTitle(bool) override { return u"CONTAINS"; }
  // TRUE while this predicate is the thread's current CONTAINS predicate; otherwise "CONTAINS cannot be called in
  // this context".
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  bool IsCorrelatedSubquery(TzvSqlContext*) override { return false; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return true; }
  // Never a stand-alone cursor filter.
  bool IsValidFilterStatement() override { return false; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo(const TzvString&, const TzvString&) override { return false; }
  bool RefersToContextVars(TzvSqlContext*) override { return false; }
  // The first term whose factor expression changes ends the step.
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  void Validate(TzvSqlContext*) override {}

  TzvSqlCPContains* GetContainsPrimary() override { return this; }
  int32_t GetVersion() const override;
  void Assign(const TzvSqlNode& aSource) override;
  // Index names equal ignoring case, and equal terms in the same order.
  bool Equals(const TzvSqlNode* aNode) const override;
  // "CONTAINS(" index "," terms joined with " OR" ")".
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // The index name (an LString; a WString in version 2), Int32 count of terms, each term as a node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  PTokenRecord FIndexName = nullptr;
  TzvString FIndexNameStr;

private:
  void ClearTerms();
  std::vector<TzvSqlFullTextSearchTerm*> Terms;
};

// The thread's current CONTAINS predicate while the query executor serves its full-text search: set for the life
// of the scope, the previous one restored after it.
class TzvSqlCurrentContainsScope {
public:
  explicit TzvSqlCurrentContainsScope(const TzvSqlCPContains* aPredicate) noexcept;
  ~TzvSqlCurrentContainsScope();
  TzvSqlCurrentContainsScope(const TzvSqlCurrentContainsScope&) = delete;
  TzvSqlCurrentContainsScope& operator=(const TzvSqlCurrentContainsScope&) = delete;

  // The current predicate of the calling thread, nil outside a search.
  static const TzvSqlCPContains* Current() noexcept;

private:
  const TzvSqlCPContains* FPrevious;
};

// Registers the CONTAINS classes for the node stream.
void zvsqlRegisterContains();
