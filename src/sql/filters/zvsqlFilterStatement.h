// SQL conditions evaluated outside a statement: a navigational cursor's SQL filter and a table's CHECK constraint.
//
// The condition text is parsed alone, as a condition followed by the end of the text, and then set as the WHERE of
// a one-SELECT script "SELECT * FROM x" built from fixed text: a client's text can never end the WHERE and add
// clauses or statements (a ';', ORDER BY, an unbalanced ')' or a trailing comment is a syntax error). Positions in
// the error texts read as in "SELECT * FROM x WHERE <text>;" (22 columns more on line 1).
//
// An evaluator keeps one context for all its evaluations (a new generation per record) whose external column hooks
// read the record under test, and owns a database proxy of its cursor's database, so a subquery in the condition
// runs with the rights of the cursor's session. An evaluator belongs to its cursor: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "zvsqlFilter.h"
#include "zvsqlSQLParser.h"

class TzvAbstractCursor;
class TzvSqlBlock;
class TzvSqlContext;
class TzvSqlDatabaseProxy;
class TzvSqlSELECT;

// A compiled stand-alone WHERE condition: the script (one SELECT over a table named x) owns the condition's tree;
// the condition's text and tokens live as long as the script.
struct TzvSqlStandaloneWhere {
  TzvSqlCompiledCondition Condition; // its tree has moved into the SELECT's WHERE
  TzvSqlCompiledScript Frame;        // declared last: the tree goes before the condition's tokens
  TzvSqlSELECT* Select = nullptr;
  TzvSqlBlock* Root() const noexcept { return Frame.Root.get(); }
  // Frees the tree, then the texts and tokens.
  void Clear() noexcept;
};

// Compiles aText as the one condition of "SELECT * FROM x WHERE aText;" and leaves that wrapped text in aText.
// Raises EzvInternalSQLException: "Invalid token: error at line 1 pos 1" for a text without a token, the tokenizer's
// "Invalid token: error at line %d pos %d", and "Syntax error at line %d pos %d: %s expected" (positions of the
// wrapped text) for anything else that is not exactly one condition; with aExpressionPrefix an expected list holding
// SUBSTRING starts with "<builtin_function>, <stored_function>, " (the filter's and the CHECK's form).
TzvSqlStandaloneWhere ParseStandaloneWhere(TzvString& aText, bool aExpressionPrefix = false);

// The compiled condition, its proxy and the kept context of one evaluator.
class TzvSqlKeptCondition {
public:
  // Compiles aCondition (with the SUBSTRING prefix in syntax errors) and, when aCursor belongs to an SQL-capable
  // database, binds the script to a new proxy of it made with the SQL engine's LCID and dictionary mode (0 and 0
  // without an engine); then creates the context with the session's client default locale and the current time.
  // A failure leaves nothing behind.
  TzvSqlKeptCondition(const TzvString& aCondition, TzvAbstractCursor* aCursor);
  ~TzvSqlKeptCondition();
  TzvSqlKeptCondition(const TzvSqlKeptCondition&) = delete;
  TzvSqlKeptCondition& operator=(const TzvSqlKeptCondition&) = delete;

  // The condition's value for the record the hooks currently read (a new generation each time).
  TzvSqlTriStateBool Evaluate();

  TzvSqlBlock* RootNode() const noexcept { return sfsScript.Root(); }
  TTokenList* Tokens() const noexcept { return sfsScript.Condition.Tokens.get(); }
  TzvSqlContext* LocalContext() const noexcept { return sfsLocalContext.get(); }
  const TzvString& WideQuery() const noexcept { return sfsWideQuery; }
  TzvSqlDatabaseProxy* Database() const noexcept { return fDatabase; }

private:
  void Release() noexcept;

  TzvSqlStandaloneWhere sfsScript;
  std::unique_ptr<TzvSqlContext> sfsLocalContext;
  TzvString sfsWideQuery;
  TzvSqlDatabaseProxy* fDatabase = nullptr;
};

// A cursor filter whose condition is SQL text: true only for a condition that is true (Null filters the record out).
class TzvSqlFilterStatement : public TzvBaseSqlFilterStatement {
public:
  // The cursor comes from the fields source. Compile errors raise; a condition that is no stand-alone filter (a
  // correlated subquery) raises "The statement "<text>" cannot be used as a stand-alone SQL filter statement".
  TzvSqlFilterStatement(IzvFieldsSource* aFieldsSource, const TzvString& aSqlText);

  bool Evaluate();
  TzvSqlKeptCondition& Kept() noexcept { return *sfsCondition; }
  TzvAbstractCursor* AbstractCursor() const noexcept { return sfsAbstractCursor; }

protected:
  bool DoMatchesBuffer() override { return Evaluate(); }

private:
  TzvAbstractCursor* sfsAbstractCursor = nullptr;
  std::unique_ptr<TzvSqlKeptCondition> sfsCondition;
};

// Puts the filter and CHECK statement classes into their slots, each only while it is empty, and takes out again
// only what is ours. Called by the SQL layer's start and stop.
void zvsqlInstallConditionStatements();
void zvsqlUninstallConditionStatements();
