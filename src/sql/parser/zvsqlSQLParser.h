// The SQL parser: the top of the grammar (script, prologue, statement prefixes, statement dispatch, BEGIN ... END and
// statement lists), the shared name rules every grammar rule uses, and the entry points through which callers
// tokenize, parse and compile a script or a condition with the exact error messages.
//
// Each nonterminal is one recogniser (pass 1, over the kernel of TBaseParser) and one builder (pass 2) with the same
// rule id, so the drift guard can check that the builder reads what the recogniser recorded. The statement forms of
// the dispatch table are filled by the grammar units of the statements; a slot without its form matches nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "zvsqlBlock.h"
#include "zvsqlParserBase.h"
#include "zvsqlSQLTokenizer.h"

// Rule ids (the drift guard's tags and the memo's keys). Grammar units add theirs from zvrFirstGrammarRule on.
enum TzvSqlRule : int32_t {
  zvrScript = 1,
  zvrPrologueItem,
  zvrSwitchValue,
  zvrPrefixedStatement,
  zvrStatementPrefix,
  zvrStatement,
  zvrCompoundStatement,
  zvrStatementList,
  zvrRoutineBody,
  zvrName,
  zvrNameSuffix,
  zvrQualifiedName,
  zvrIfExists,
  zvrOptionalAs,
  zvrOptionalTo,
  zvrOptionalNot,
  zvrIdentifierList,
  zvrDescriptionClause,
  zvrConditionEntry,
  zvrFirstGrammarRule = 100,
};

// The statement forms of the dispatch table, by alternative index.
inline constexpr int32_t zvcSqlStatementForms = 32;
inline constexpr int32_t zvcSqlQueryStatementForm = 8;
inline constexpr int32_t zvcSqlCompoundStatementForm = 26;

class TzvSQLParser : public TBaseParser {
public:
  explicit TzvSQLParser(TTokenList* aTokens) noexcept : TBaseParser(aTokens) {}
  ~TzvSQLParser() override = default;

  // Pass 1 of the script; false on a syntax error (any exception of the pass included, except a passed deadline).
  bool Parse() override;
  // Pass 2 of the script into RootNode (owned by the caller: TakeRootNode).
  void Compile() override;
  // The token table's name; ERangeError above 402.
  TzvString TokenName(int32_t aCode) const override;

  // The condition entry point: a condition followed by the end of the text.
  bool ParseCondition();
  // Builds the condition under aParent; the caller owns the node.
  TzvSqlNode* CompileCondition(TzvSqlNode* aParent);

  std::unique_ptr<TzvSqlBlock> TakeRootNode() noexcept { return std::move(RootNode); }
  std::unique_ptr<TzvSqlBlock> RootNode;

protected:
  // ---- pass 1
  bool Script();
  bool PrologueItem();
  bool SwitchValue();
  bool PrefixedStatement();
  bool StatementPrefix();
  bool Statement();
  bool CompoundStatement();
  bool StatementList();
  bool RoutineBody();
  // Shared name rules.
  bool Identifier() { return IdentifierIn(zvtkIdentifier, zvcSqlFirstNonReservedCode, zvcSqlLastNonReservedCode); }
  bool Name();
  bool NameSuffix();
  bool QualifiedName();
  bool IfExists();
  bool OptionalAs();
  bool OptionalTo();
  bool OptionalNot();
  bool IdentifierList();
  bool DescriptionClause();
  // The statement form of dispatch slot aSlot; false for a slot whose form is not built.
  virtual bool StatementForm(int32_t aSlot);
  // The condition rule; false until the condition grammar is built.
  virtual bool Condition() { return false; }

  // ---- pass 2 (each builder reads exactly the codes of its recogniser)
  void BuildScript();
  void BuildPrologueItem(TzvSqlBlock& aBlock, std::vector<TzvSqlBlock::TzvFeatureSwitch>& aFeatures);
  bool BuildSwitchValue();
  TzvSqlRootNode* BuildPrefixedStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildStatement(TzvSqlNode* aParent);
  TzvSqlStatementBlock* BuildCompoundStatement(TzvSqlNode* aParent);
  TzvSqlStatementBlock* BuildStatementList(TzvSqlNode* aParent);
  TzvSqlStatementBlock* BuildRoutineBody(TzvSqlNode* aParent);
  PTokenRecord BuildName();
  PTokenRecord BuildNameSuffix(); // nil without the suffix
  // The first name and, with a suffix, the second (aQualifier then holds the first).
  PTokenRecord BuildQualifiedName(PTokenRecord& aQualifier);
  bool BuildIfExists();
  bool BuildOptionalAs();
  bool BuildOptionalTo();
  bool BuildOptionalNot();
  std::vector<PTokenRecord> BuildIdentifierList();
  PTokenRecord BuildDescriptionClause(); // the literal, nil without the clause
  // The node of dispatch slot aSlot; nil for a statement that builds none.
  virtual TzvSqlRootNode* BuildStatementForm(int32_t aSlot, TzvSqlNode* aParent);
  virtual TzvSqlNode* BuildCondition(TzvSqlNode* aParent);

private:
  // An optional single word of rule aRule: true (and the word skipped) when present.
  bool ReadOptionalWord(int32_t aRule);

  static constexpr int32_t zvcSqlFirstNonReservedCode = 245;
  static constexpr int32_t zvcSqlLastNonReservedCode = 402;
};

// ---- Callers' entry points and messages --------------------------------------------------------------------------

// "Invalid token: error at line %d pos %d" at the end of the last token formed (line 1 pos 1 without any); a
// position on line 1 is moved by aLineOneShift columns.
TzvString zvSqlInvalidTokenMessage(const TTokenList& aTokens, int32_t aLineOneShift = 0);
// "Syntax error at line %d pos %d: %s expected" at the farthest failure's token. With aExpressionPrefix (the
// statement, filter and check callers) an expected text holding "SUBSTRING" is preceded by
// "<builtin_function>, <stored_function>, ".
TzvString zvSqlSyntaxErrorMessage(const TBaseParser& aParser, bool aExpressionPrefix, int32_t aLineOneShift = 0);

// A compiled text: the text and its tokens live as long as the tree that refers into them (free the tree first).
struct TzvSqlCompiledScript {
  std::unique_ptr<TzvString> Text;
  std::unique_ptr<TTokenList> Tokens;
  // The source the statement keeps: the text up to the end-of-text token (a NUL ends the text).
  TzvString Source;
  std::unique_ptr<TzvSqlBlock> Root; // declared last: freed before the tokens and the text
};

// Callers' columns for a condition: as if it had been wrapped in "SELECT * FROM x WHERE " (22 characters).
inline constexpr int32_t zvcSqlConditionColumnShift = 22;

struct TzvSqlCompiledCondition {
  std::unique_ptr<TzvString> Text;
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TzvSqlNode> Condition; // declared last: freed before the tokens and the text
};

namespace zvsql_detail {
std::unique_ptr<TTokenList> TokenizeOrRaise(const TzvString& aText, int32_t aLineOneShift);
[[noreturn]] void RaiseSyntaxError(const TBaseParser& aParser, bool aExpressionPrefix, int32_t aLineOneShift);
TzvString SourceUpToEnd(const TzvString& aText, const TTokenList& aTokens);
} // namespace zvsql_detail

// Tokenizes, parses and compiles a script with parser class P (TzvSQLParser or a descendant); raises
// EzvInternalSQLException with the invalid-token or syntax-error text. Texts of 2^31 units or more are refused.
template <class P = TzvSQLParser>
TzvSqlCompiledScript zvSqlCompileScript(TzvString aText, bool aExpressionPrefix = true) {
  TzvSqlCompiledScript r;
  r.Text = std::make_unique<TzvString>(std::move(aText));
  r.Tokens = zvsql_detail::TokenizeOrRaise(*r.Text, 0);
  P parser(r.Tokens.get());
  if (!parser.Parse()) zvsql_detail::RaiseSyntaxError(parser, aExpressionPrefix, 0);
  r.Source = zvsql_detail::SourceUpToEnd(*r.Text, *r.Tokens);
  parser.SetSource(r.Source);
  parser.Compile();
  r.Root = parser.TakeRootNode();
  return r;
}

// The same for a condition alone (filters, CHECK constraints, column calculators, stand-alone WHERE): the text is
// parsed as a condition followed by the end of the text, never spliced into a statement. Positions on line 1 are
// reported 22 columns further, as callers have always reported them.
template <class P = TzvSQLParser>
TzvSqlCompiledCondition zvSqlCompileCondition(TzvString aText, TzvSqlNode* aParent, bool aExpressionPrefix = true) {
  TzvSqlCompiledCondition r;
  r.Text = std::make_unique<TzvString>(std::move(aText));
  r.Tokens = zvsql_detail::TokenizeOrRaise(*r.Text, zvcSqlConditionColumnShift);
  P parser(r.Tokens.get());
  if (!parser.ParseCondition())
    zvsql_detail::RaiseSyntaxError(parser, aExpressionPrefix, zvcSqlConditionColumnShift);
  parser.SetSource(zvsql_detail::SourceUpToEnd(*r.Text, *r.Tokens));
  r.Condition.reset(parser.CompileCondition(aParent));
  return r;
}
