// The SQL parser: the top of the grammar (script, prologue, statement prefixes, statement dispatch, BEGIN ... END and
// statement lists), the shared name rules every grammar rule uses, and the entry points through which callers
// tokenize, parse and compile a script or a condition with the exact error messages.
//
// Each nonterminal is one recogniser (pass 1, over the kernel of TBaseParser) and one builder (pass 2) with the same
// rule id, so the drift guard can check that the builder reads what the recogniser recorded. The statement forms of
// the dispatch table are filled by the grammar units of the statements; a slot without its form matches nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "zvsqlBlock.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlParserBase.h"
#include "zvsqlSQLTokenizer.h"
#include "zvsqlTableExpFwd.h"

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
  // Value expressions (zvsqlSQLParserExpr.cpp).
  zvrSimpleExpression,
  zvrSimpleExpressionList,
  zvrArgumentList,
  zvrTerm,
  zvrFactor,
  zvrNamedParameter,
  zvrParameter,
  zvrColumnRef,
  zvrLiteral,
  zvrIntervalField,
  zvrAggregate,
  zvrSetQuantifier,
  zvrSpecialFunction,
  zvrCaseBody,
  zvrSimpleWhenClause,
  zvrSearchedWhenClause,
  zvrValueOrNull,
  zvrLengthUnits,
  zvrExtractField,
  zvrSubstringPart,
  zvrIgnoreCase,
  zvrDateFunction,
  zvrIsoDateFunction,
  zvrDateDayClause,
  zvrIsoDateDayClause,
  zvrIsoWeekdayClause,
  zvrDateDefaultClause,
  zvrDatePartValue,
  zvrDatePartBound,
  zvrWeekdayName,
  zvrMonthName,
  zvrOverflowAction,
  // Data types, column-default literals, collations (zvsqlSQLParserTypes.cpp).
  zvrDataType,
  zvrCharacterSetClause,
  zvrCollationClause,
  zvrLocaleClause,
  zvrCompareOptions,
  zvrDefaultLiteral,
  // Conditions and predicates (zvsqlSQLParserCond.cpp).
  zvrCondition,
  zvrConditionTerm,
  zvrConditionFactor,
  zvrConditionPrimary,
  zvrPredicatePart,
  zvrComparisonPart,
  zvrAllOrAnyClause,
  zvrContainsPredicate,
  zvrFullTextTerm,
  zvrFullTextFactor,
  zvrFirstGrammarRule = 100,
};

// Holds a node under construction; Free ends it when the build fails before the node is handed on.
struct TzvSqlNodeFree {
  void operator()(TzvSqlNode* aNode) const { aNode->Free(); }
};
template <class T> using TzvSqlNodeHolder = std::unique_ptr<T, TzvSqlNodeFree>;

static_assert(zvrFullTextFactor < zvrFirstGrammarRule, "the parser's own rules stay below the grammar units' ids");

// Rule ids of the query, data-manipulation and transaction grammar (zvsqlSQLParserQuery.cpp, zvsqlSQLParserDML.cpp):
// a block of their own from zvrFirstGrammarRule + 300, so they never share a memo key with another grammar unit's.
enum TzvSqlQueryRule : int32_t {
  zvrQueryExpression = zvrFirstGrammarRule + 300,
  zvrNonJoinQueryExpression,
  zvrQueryTerm,
  zvrQueryPrimary,
  zvrSelectQuery,
  zvrTopClause,
  zvrTopValue,
  zvrSelectList,
  zvrSelectItem,
  zvrColumnAlias,
  zvrTableReferenceList,
  zvrTableReference,
  zvrDerivedTableExpression,
  zvrTablePrimary,
  zvrCorrelationName,
  zvrJoinOperand,
  zvrJoinedTable,
  zvrJoinClause,
  zvrUsingColumnList,
  zvrParenthesizedQuery,
  zvrOptionalColumnList,
  zvrColumnNameList,
  zvrGroupByList,
  zvrGroupByItem,
  zvrOrderByList,
  zvrOrderByItem,
  zvrSortOptions,
  zvrInsertStatement,
  zvrValuesClause,
  zvrValueRow,
  zvrValueItem,
  zvrUpdateStatement,
  zvrSetClause,
  zvrDeleteStatement,
  zvrWhereClause,
  zvrStartTransaction,
  zvrCommitStatement,
  zvrRollbackStatement,
  zvrLastQueryRule
};

// ---- Procedural, table-definition and other data-definition grammar (zvsqlSQLParserProc.cpp,
// zvsqlSQLParserTable.cpp, zvsqlSQLParserDDL.cpp): rule ids from zvrFirstGrammarRule + 400.
enum TzvSqlDefinitionRule : int32_t {
  zvrLogMessageStatement = zvrFirstGrammarRule + 400,
  zvrAssertStatement,
  zvrReturnStatement,
  zvrReturnQuery,
  zvrDeclareStatement,
  zvrSetStatement,
  zvrLeaveStatement,
  zvrIterateStatement,
  zvrIfStatement,
  zvrWhileStatement,
  zvrRepeatStatement,
  zvrCallStatement,
  zvrRoutineInvocation,
  zvrTryStatement,
  zvrCatchClause,
  zvrSignalStatement,
  zvrSetPasswordsStatement,
  zvrUseStatement,
  zvrExecuteImmediateStatement,
  zvrOpenStatement,
  zvrFetchStatement,
  zvrCloseStatement,
  zvrEnableDisableStatement,
  zvrCreateTable,
  zvrTableOptionSize,
  zvrTableElement,
  zvrColumnDefinition,
  zvrConstraintNameClause,
  zvrReferentialActions,
  zvrReferentialAction,
  zvrDefaultValue,
  zvrTableConstraint,
  zvrColumnList,
  zvrAlterTable,
  zvrAccessQualifier,
  zvrCreateStatement,
  zvrAlterStatement,
  zvrDropStatement,
  zvrDropRoutine,
  zvrCreateIndex,
  zvrIndexElement,
  zvrCreateView,
  zvrCreateAlias,
  zvrAlterAlias,
  zvrAliasPath,
  zvrCreateAssembly,
  zvrCreateFunction,
  zvrFunctionParameter,
  zvrFunctionQuery,
  zvrExternalName,
  zvrCreateProcedure,
  zvrProcedureParameter,
  zvrRoutineCharacteristics,
  zvrCreateTrigger,
  zvrTriggerEvent,
  zvrTransitionAlias,
  zvrUserDefinition,
  zvrUserOperation,
  zvrAccessRights,
  zvrPasswordScope,
  zvrAlterCurrentUser,
  zvrAlterSystemPassword,
  zvrLastDefinitionRule
};

// The data type descriptor of data_type: the values a column definition, CAST, DECLARE and routine parameters copy.
struct TzvSqlDataTypeDesc {
  TzvFieldType FieldType = TzvFieldType::zvtBoolean;
  int32_t Size = 0;
  int32_t Decimals = 0;
  PTokenRecord CharacterSet = nullptr; // the CHARACTER SET literal
  int32_t Codepage = 0;
  PTokenRecord CollationName = nullptr; // the COLLATE literal
  int32_t Locale = 0;
  TzvSqlCompareFlags* CompareFlags = nullptr; // created under the node that receives the descriptor
  int32_t AutoIncStart = 1;
  int32_t AutoIncStep = 1;
};

// The statement forms of the dispatch table, by alternative index.
inline constexpr int32_t zvcSqlStatementForms = 32;
inline constexpr int32_t zvcSqlQueryStatementForm = 8;
inline constexpr int32_t zvcSqlCompoundStatementForm = 26;

class TzvSqlSimpleExpression;
class TzvSqlSimpleExpressionList;
class TzvSqlExecStatement;
class TzvSqlCREATETABLE;
class TzvSqlALTERTABLE;
class TzvSqlTableElement;
class TzvSqlTableConstraint;
class TzvSqlCREATEUSER;
class TzvSqlCreateRoutine;
struct TzvSqlRoutineCharacteristics;
enum class TzvSqlParmMode : uint8_t;
enum class TzvSqlDefaultType : uint8_t;
enum class TzvSqlReferenceAction : uint8_t;
class TzvSqlINSERT;
class TzvSqlUPDATE;
class TzvSqlDELETE;
class TzvSqlUpdateItem;
class TzvSqlColumn;
class TzvSqlTerm;
class TzvSqlFac;
class TzvSqlFieldRef;
class TzvSqlLiteral;
class TzvSqlAggregate;
class TzvSqlSimpleFunc;
class TzvSqlsfDate;
class TzvSqlDateFieldValue;
enum class TzvSqlAddOp : uint8_t;
enum class TzvSqlMulOp : uint8_t;
enum class TzvSqlIntervalDef : uint8_t;
enum class TzvSqlCharLenResultUnit : uint8_t;
enum class TzvSqlOverflow : uint8_t;

// How many scripts the parser has read in this process (its pass 1 started); stored routines run without one.
int64_t zvSqlScriptParseCount() noexcept;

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
  // Columns on line 1 in the compile step's own messages are reported this much further (the condition callers'
  // shift).
  void SetLineOneShift(int32_t aShift) noexcept { FLineOneShift = aShift; }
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
  // condition: condition_term { "OR" condition_term } (memoised).
  virtual bool Condition();

  // ---- pass 1 of the value-expression grammar (the productions are written above each definition)
  bool SimpleExpression(); // memoised
  // The same without the memo, where no alternative can come back to the same token (a VALUES item).
  bool SimpleExpressionOnce();
  bool SimpleExpressionBody();
  bool SimpleExpressionList();
  bool ArgumentList();
  bool Term();
  bool Factor();
  bool NamedParameter();
  bool Parameter();
  bool ColumnOrFunctionReference();
  bool Literal();
  bool IntervalField();
  bool AggregateFunction();
  bool SetQuantifier();
  bool SpecialFunction();
  bool CaseBody();
  bool SimpleWhenClause();
  bool SearchedWhenClause();
  bool ValueOrNull();
  bool LengthUnits();
  bool ExtractField();
  bool SubstringPart();
  bool IgnoreCase();
  bool DateFunction();
  bool IsoDateFunction();
  bool DateDayClause();
  bool IsoDateDayClause();
  bool IsoWeekdayClause();
  bool DateDefaultClause();
  bool DatePartValue();
  bool DatePartBound();
  bool WeekdayName();
  bool MonthName();
  bool OverflowAction();
  // The query slots of the value and condition grammars: select_query and query_expression (virtual, so
  // grammar tests can stand in for them).
  virtual bool QuerySelect();
  virtual bool QueryExpression();

  // ---- pass 1 of data types, column-default literals and collations
  bool DataType();
  bool CharacterSetClause();
  bool CollationClause();
  bool LocaleClause();
  bool CompareOptions();
  bool DefaultLiteral();

  // ---- pass 1 of the condition grammar
  bool ConditionTerm();
  bool ConditionFactor();
  bool ConditionPrimary();
  bool PredicatePart();
  bool ComparisonPart();
  bool AllOrAnyClause();
  bool ContainsPredicate();
  bool FullTextTerm();
  bool FullTextFactor();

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

  // ---- pass 2 of the value-expression grammar: each creates its node under aParent and returns it
  TzvSqlSimpleExpression* BuildSimpleExpression(TzvSqlNode* aParent);
  // An IN list: a list owned by aOwner, each element compiled with aOwner as parent.
  TzvSqlSimpleExpressionList* BuildSimpleExpressionList(TzvSqlNode* aOwner);
  // The elements of a simple_expression_list, each compiled under aParent and handed to aAdd in order.
  template <class F> void BuildSimpleExpressionItems(TzvSqlNode* aParent, F&& aAdd);
  // The expressions of an argument_list, each compiled under aParent and handed to aAdd in order.
  template <class F> void BuildArgumentList(TzvSqlNode* aParent, F&& aAdd);
  TzvSqlTerm* BuildTerm(TzvSqlNode* aParent, TzvSqlAddOp aAddOp, PTokenRecord aAddOpTok);
  TzvSqlFac* BuildFactor(TzvSqlNode* aParent, TzvSqlMulOp aMulOp, PTokenRecord aMulOpTok);
  void BuildNamedParameter();
  TzvSqlFieldRef* BuildColumnOrFunctionReference(TzvSqlNode* aParent);
  TzvSqlLiteral* BuildLiteral(TzvSqlNode* aParent);
  TzvSqlIntervalDef BuildIntervalField();
  TzvSqlAggregate* BuildAggregateFunction(TzvSqlNode* aParent);
  bool BuildSetQuantifier(); // true for DISTINCT
  TzvSqlSimpleFunc* BuildSpecialFunction(TzvSqlNode* aParent);
  // nil for the keyword NULL.
  TzvSqlSimpleExpression* BuildValueOrNull(TzvSqlNode* aParent);
  TzvSqlCharLenResultUnit BuildLengthUnits();
  bool BuildIgnoreCase();
  // The query slots' builders: a SELECT and a query expression under aParent.
  virtual TzvSqlNode* BuildQuerySelect(TzvSqlNode* aParent);
  virtual TzvSqlNode* BuildQueryExpression(TzvSqlNode* aParent);

  // ---- pass 2 of data types, column-default literals and collations
  // Fills aDesc; compare options are created under aParent.
  void BuildDataType(TzvSqlNode* aParent, TzvSqlDataTypeDesc& aDesc);
  // Sets the collation name or locale and the compare flags (under aParent) of aDesc; nothing without a clause.
  void BuildCollationClause(TzvSqlNode* aParent, TzvSqlDataTypeDesc& aDesc);
  int32_t BuildLocaleClause();
  TzvSqlCompareFlags* BuildCompareOptions(TzvSqlNode* aParent);
  TzvSqlLiteral* BuildDefaultLiteral(TzvSqlNode* aParent);

  // ---- pass 2 of the condition grammar
  TzvSqlNode* BuildConditionTerm(TzvSqlNode* aParent);
  TzvSqlNode* BuildConditionFactor(TzvSqlNode* aParent);
  TzvSqlNode* BuildConditionPrimary(TzvSqlNode* aParent);

  // ---- the query grammar (zvsqlSQLParserQuery.cpp); the productions are written above each definition
  bool QueryExpressionRule(); // memoised
  bool NonJoinQueryExpression(); // memoised
  bool QueryTerm();
  bool QueryPrimary();
  bool SelectQuery(); // memoised
  bool TopClause();
  bool TopValue();
  bool SelectList();
  bool SelectItem();
  bool ColumnAlias();
  bool TableReferenceList();
  bool TableReference();
  bool DerivedTableExpression();
  bool TablePrimary();
  bool CorrelationName();
  bool JoinOperand();
  bool JoinedTable();
  bool JoinClause();
  bool UsingColumnList();
  bool ParenthesizedQuery();
  bool OptionalColumnList();
  bool ColumnNameList();
  bool GroupByList();
  bool GroupByItem();
  bool OrderByList();
  bool OrderByItem();
  bool SortOptions();
  // The routine_invocation of "TABLE" "(" routine_invocation ")" as a query primary (the procedural grammar's).
  virtual bool TableRoutineInvocation();
  // ---- the data-manipulation and transaction grammar (zvsqlSQLParserDML.cpp)
  bool InsertStatement();
  bool ValuesClause();
  bool ValueRow();
  bool ValueItem();
  bool UpdateStatement();
  bool SetClause();
  bool DeleteStatement();
  bool WhereClause();
  bool StartTransactionStatement();
  bool CommitStatement();
  bool RollbackStatement();

  // ---- pass 2 of the query grammar: each creates its node under aParent and returns it
  // A correlation name after a joined table or a parenthesised query names aParent, which must be a table
  // reference (else "Invalid class typecast"); aMayBeNamed false refuses it in any case.
  TzvSqlTableExp* BuildQueryExpressionRule(TzvSqlNode* aParent, bool aMayBeNamed = true);
  TzvSqlNonJoinTableExp* BuildNonJoinQueryExpression(TzvSqlNode* aParent);
  TzvSqlNonJoinTableTerm* BuildQueryTerm(TzvSqlNode* aParent);
  TzvSqlNonJoinTablePrimary* BuildQueryPrimary(TzvSqlNode* aParent);
  TzvSqlSELECT* BuildSelectQuery(TzvSqlNode* aParent);
  // TOP count [ PERCENT ] [ , start ]: parameters under aSelectParent, expressions under aSelect.
  void BuildTopClause(TzvSqlSELECT* aSelect, TzvSqlNode* aSelectParent);
  void BuildTopValue(TzvSqlSELECT* aSelect, TzvSqlNode* aSelectParent, bool aStart);
  TzvSqlSelectionList* BuildSelectList(TzvSqlNode* aParent);
  TzvSqlSelection* BuildSelectItem(TzvSqlSelectionList* aList);
  TzvSqlColumn* BuildColumnAlias(TzvSqlNode* aParent);
  TzvSqlTableRefList* BuildTableReferenceList(TzvSqlNode* aParent);
  TzvSqlTableRef* BuildTableReference(TzvSqlNode* aParent);
  TzvSqlTableRef* BuildTablePrimary(TzvSqlNode* aParent);
  PTokenRecord BuildCorrelationName();
  TzvSqlTableRef* BuildJoinOperand(TzvSqlNode* aParent);
  // Fills aExp (a query expression) with the joined table; the correlation name written after it, or nil.
  PTokenRecord BuildJoinedTable(TzvSqlTableExp* aExp);
  void BuildJoinClause(TzvSqlJoinTableExp* aJoin);
  TzvSqlUsingList* BuildUsingColumnList(TzvSqlNode* aParent);
  // Fills aExp with "(" query_expression ")"; the correlation name written after it, or nil.
  PTokenRecord BuildParenthesizedQuery(TzvSqlTableExp* aExp);
  // The column names of an optional column list as insert items under aParent; nil without the list.
  TzvSqlNodeList* BuildOptionalColumnList(TzvSqlNode* aParent);
  TzvSqlNodeList* BuildColumnNameList(TzvSqlNode* aParent);
  TzvSqlGroupColumnList* BuildGroupByList(TzvSqlSELECT* aSelect);
  TzvSqlOrderList* BuildOrderByList(TzvSqlSELECT* aSelect);
  // Sets the collation, ignore-case, direction and null ordering of aItem.
  void BuildSortOptions(TzvSqlOrderItem* aItem);
  // The node of "TABLE" "(" routine_invocation ")" under aPrimary (the procedural grammar builds it).
  virtual TzvSqlRootNode* BuildTableRoutineInvocation(TzvSqlNode* aPrimary);
  // RETURN with a query: builds the query expression under aReturnNode and wraps it in a SELECT under the same
  // node that reads all its columns, as SELECT * FROM (query) would; the caller stores the SELECT.
  TzvSqlSELECT* BuildReturnQuery(TzvSqlNode* aReturnNode);

  // ---- pass 2 of the data-manipulation and transaction grammar
  // nil when the INSERT was merged into the statement before it.
  TzvSqlINSERT* BuildInsertStatement(TzvSqlNode* aParent);
  // The rows of a VALUES clause into aRows (rows and items under aRows); the bytes charged for them to the tree's
  // memory account.
  uint64_t BuildValuesClause(TzvSqlValueListList* aRows);
  // The expression of a value item; a lone literal with its sign stays a bare literal on the item.
  void BuildValueItemExpression(TzvSqlValueItem* aItem);
  TzvSqlUpdateItem* BuildSetClause(TzvSqlNode* aParent);
  TzvSqlUPDATE* BuildUpdateStatement(TzvSqlNode* aParent);
  TzvSqlDELETE* BuildDeleteStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildStartTransaction(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildCommitStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildRollbackStatement(TzvSqlNode* aParent);
  TzvSqlNode* BuildWhereClause(TzvSqlNode* aParent);
  // The tree built by this parser, charged to the statement's memory budget where it can grow with the text
  // (VALUES rows); beyond the cap the build ends with the statement's out-of-memory error.
  TzvSqlMemoryAccount FTreeAccount;

  // The token consumed last (the one before the construct that starts now); nil at the start of the text.
  PTokenRecord PrevToken() const { return TokenPtr > 0 ? CurTokenPtr() : nullptr; }
  // Pass 1 helpers: a recogniser of one token, and the alternatives of single tokens (their index is recorded).
  auto Tok(int32_t aToken) {
    return [this, aToken] { return Expect(aToken); };
  }
  bool AltTok(std::initializer_list<int32_t> aTokens) {
    const int32_t* tokens = aTokens.begin();
    return AltIndexed(static_cast<int32_t>(aTokens.size()), [this, tokens](int32_t k) { return Expect(tokens[k]); });
  }
  // A sequence that is the whole body of an alternative, an option, a repetition or list element, or of a rule only
  // used there: the enclosing combinator rewinds on failure, so it takes no mark of its own (nesting depth is bounded
  // by the parser's 350 marks).
  template <class... F> bool SeqIn(F&&... aParts) { return (... && aParts()); }
  template <class F> auto Rule(F aRule) {
    return [this, aRule] { return (this->*aRule)(); };
  }

  // ---- procedural, table-definition and other data-definition grammar (begin) --------------------------------
  // Pass 1 (zvsqlSQLParserProc.cpp; the productions are written above each definition).
  bool LogMessageStatement();
  bool AssertStatement();
  bool ReturnStatement();
  bool ReturnQuery();
  bool DeclareStatement();
  bool SetStatement();
  bool LeaveStatement();
  bool IterateStatement();
  bool IfStatement();
  bool WhileStatement();
  bool RepeatStatement();
  bool CallStatement();
  bool RoutineInvocation();
  bool TryStatement();
  bool CatchClause();
  bool SignalStatement();
  bool SetPasswordsStatement();
  bool UseStatement();
  bool ExecuteImmediateStatement();
  bool OpenStatement();
  bool FetchStatement();
  bool CloseStatement();
  bool EnableDisableStatement();
  // Pass 1 (zvsqlSQLParserTable.cpp).
  bool CreateTable();
  bool TableOptionSize(int32_t aWord, int32_t aShortWord);
  bool TableElement();
  bool ColumnDefinition();
  bool ConstraintNameClause();
  bool ReferentialActions();
  bool ReferentialAction();
  bool DefaultValue();
  bool TableConstraint();
  bool ColumnList();
  bool AlterTable();
  bool AccessQualifier();
  // Pass 1 (zvsqlSQLParserDDL.cpp).
  bool CreateStatement();
  bool AlterStatement();
  bool DropStatement();
  bool DropRoutine();
  bool CreateIndex();
  bool IndexElement();
  bool CreateView();
  bool CreateAlias();
  bool AlterAlias();
  bool AliasPath();
  bool CreateAssembly();
  bool CreateFunction();
  bool FunctionParameter();
  bool FunctionQuery();
  bool ExternalName();
  bool CreateProcedure();
  bool ProcedureParameter();
  bool RoutineCharacteristics();
  bool CreateTrigger();
  bool TriggerEvent();
  bool TransitionAlias();
  bool UserDefinition();
  bool UserOperation();
  bool AccessRights();
  bool PasswordScope();
  bool AlterCurrentUser();
  bool AlterSystemPassword();

  // Pass 2: each statement builder creates its node under aParent and returns it (nil for ENABLE / DISABLE).
  TzvSqlRootNode* BuildLogMessageStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildAssertStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildReturnStatement(TzvSqlNode* aParent);
  TzvSqlSELECT* BuildReturnQueryRule(TzvSqlNode* aReturnNode);
  TzvSqlRootNode* BuildDeclareStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildSetStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildLeaveStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildIterateStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildIfStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildWhileStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildRepeatStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildCallStatement(TzvSqlNode* aParent);
  // The qualified name and arguments of a call into aCall.
  void BuildRoutineInvocationInto(TzvSqlExecStatement* aCall);
  TzvSqlRootNode* BuildRoutineInvocation(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildTryStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildSignalStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildSetPasswordsStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildUseStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildExecuteImmediateStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildOpenStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildFetchStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildCloseStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildEnableDisableStatement(TzvSqlNode* aParent);
  TzvSqlCREATETABLE* BuildCreateTable(TzvSqlNode* aParent);
  // The value of a written table size option, else aDefault.
  int32_t BuildTableOptionSize(int32_t aDefault);
  TzvSqlTableElement* BuildColumnDefinition(TzvSqlNode* aParent);
  PTokenRecord BuildConstraintNameClause(); // nil without a name
  // Sets the update and delete actions of the clauses written.
  void BuildReferentialActions(TzvSqlReferenceAction& aUpdate, TzvSqlReferenceAction& aDelete);
  TzvSqlReferenceAction BuildReferentialAction();
  // The kind of default_value; the literal (under aParent) for dtLiteral, else nil.
  TzvSqlDefaultType BuildDefaultValue(TzvSqlNode* aParent, TzvSqlLiteral*& aLiteral);
  TzvSqlTableConstraint* BuildTableConstraint(TzvSqlNode* aParent);
  // Each name of column_list as a TzvSqlColumn under aParent, handed to aAdd in order.
  void BuildColumnList(TzvSqlNode* aParent, const std::function<void(TzvSqlColumn*)>& aAdd);
  TzvSqlALTERTABLE* BuildAlterTable(TzvSqlNode* aParent);
  bool BuildAccessQualifier(); // true for RESTRICT
  TzvSqlRootNode* BuildCreateStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildAlterStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildDropStatement(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildDropRoutine(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildCreateIndex(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildCreateView(TzvSqlNode* aParent, int32_t aCreateToken);
  TzvSqlRootNode* BuildCreateAlias(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildAlterAlias(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildCreateAssembly(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildCreateFunction(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildCreateProcedure(TzvSqlNode* aParent);
  void BuildExternalName();
  void BuildRoutineCharacteristics(TzvSqlRoutineCharacteristics& aCharacteristics);
  // One parameter's data type after its name, added to aRoutine.
  void BuildRoutineParameter(TzvSqlCreateRoutine& aRoutine, PTokenRecord aName, TzvSqlParmMode aMode);
  TzvSqlRootNode* BuildCreateTrigger(TzvSqlNode* aParent);
  TzvSqlCREATEUSER* BuildUserDefinition(TzvSqlNode* aParent);
  void BuildUserOperation(TzvSqlCREATEUSER* aUser);
  TzvSecurityTokens BuildAccessRights();
  void BuildPasswordScope(PTokenRecord& aAlias, PTokenRecord& aTable);
  TzvSqlRootNode* BuildAlterCurrentUser(TzvSqlNode* aParent);
  TzvSqlRootNode* BuildAlterSystemPassword(TzvSqlNode* aParent);
  // ---- procedural, table-definition and other data-definition grammar (end) ----------------------------------

private:
  // The literal forms shared by literal and default_literal (recognised and built inside the caller's rule).
  enum class TLiteralForm : uint8_t {
    Character, Integer, Float, Boolean, Date, IsoDate, Time, Timestamp, Interval, Binary, Guid, Unicode, Null
  };
  bool LiteralForm(TLiteralForm aForm);
  TzvSqlLiteral* BuildLiteralForm(TLiteralForm aForm, TzvSqlNode* aParent);
  // One form of the data type table (recognised and built inside data_type).
  bool DataTypeForm(int32_t aForm);
  // The date part builders of DATE( ) and ISODATE( ) (inside their callers' rules or their own).
  void BuildDatePartValue(TzvSqlsfDate& aFunction, TzvSqlDateFieldValue& aSlot);
  void BuildDatePartBound(TzvSqlsfDate& aFunction, TzvSqlDateFieldValue& aSlot);
  void BuildWeekdayName(TzvSqlsfDate& aFunction, TzvSqlDateFieldValue& aSlot);
  int32_t BuildMonthName();
  TzvSqlOverflow BuildOverflowAction();
  void BuildDateDayClause(TzvSqlsfDate& aFunction);
  void BuildIsoDateDayClause(TzvSqlsfDate& aFunction);
  void BuildIsoWeekdayClause(TzvSqlsfDate& aFunction, int32_t aSlot);
  TzvSqlSimpleFunc* BuildDateFunction(TzvSqlNode* aParent, bool aIso);
  // The text predicates; aOperand is the left operand, compiled under aParent (the condition factor).
  TzvSqlNode* BuildContainsPredicate(TzvSqlNode* aParent);
  TzvSqlNode* BuildLikePart(TzvSqlNode* aParent, TzvSqlNodeHolder<TzvSqlSimpleExpression>& aOperand);
  TzvSqlNode* BuildSimilarPart(TzvSqlNode* aParent, TzvSqlNodeHolder<TzvSqlSimpleExpression>& aOperand);
  // " at line %d, pos %d" of the token, its column on line 1 moved by the caller's shift (SetLineOneShift).
  TzvString LocationText(PTokenRecord aToken) const;

  int32_t FLineOneShift = 0;
  bool FMemoryCapPlaced = false;

  // Called while an SQL error of a value or argument list's build is handled: the statement memory cap's error gets
  // the position of the innermost list that passed it (once); every other error passes unchanged.
  [[noreturn]] void RaiseListOverMemoryCap(const EzvSqlException& aError, int32_t aListStart);
  // The elements of a value or argument list, after its start was read.
  template <class F> void BuildListElements(TzvSqlNode* aParent, F& aAdd);

  // An optional single word of rule aRule: true (and the word skipped) when present.
  bool ReadOptionalWord(int32_t aRule);

  static constexpr int32_t zvcSqlFirstNonReservedCode = 245;
  static constexpr int32_t zvcSqlLastNonReservedCode = 402;
};

template <class F> void TzvSQLParser::BuildSimpleExpressionItems(TzvSqlNode* aParent, F&& aAdd) {
  TRuleScope scope(*this, zvrSimpleExpressionList);
  ReadListStart();
  BuildListElements(aParent, aAdd);
}

template <class F> void TzvSQLParser::BuildArgumentList(TzvSqlNode* aParent, F&& aAdd) {
  TRuleScope scope(*this, zvrArgumentList);
  if (!ReadListStart()) return;
  BuildListElements(aParent, aAdd);
}

template <class F> void TzvSQLParser::BuildListElements(TzvSqlNode* aParent, F& aAdd) {
  const int32_t start = CurrentTokenPtr();
  try {
    do
      aAdd(BuildSimpleExpression(aParent));
    while (ReadListNext());
  } catch (const EzvSqlException& e) {
    RaiseListOverMemoryCap(e, start);
  }
}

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
  // The tree's nodes, counted against the statement memory cap current while it was built.
  std::unique_ptr<TzvSqlMemoryAccount> Memory;
  std::unique_ptr<TzvString> Text;
  std::unique_ptr<TTokenList> Tokens;
  // The source the statement keeps: the text up to the end-of-text token (a NUL ends the text).
  TzvString Source;
  std::unique_ptr<TzvSqlBlock> Root; // declared last: freed before the tokens and the text
};

// Callers' columns for a condition: as if it had been wrapped in "SELECT * FROM x WHERE " (22 characters).
inline constexpr int32_t zvcSqlConditionColumnShift = 22;

struct TzvSqlCompiledCondition {
  // The tree's nodes, counted against the statement memory cap current while it was built.
  std::unique_ptr<TzvSqlMemoryAccount> Memory;
  std::unique_ptr<TzvString> Text;
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TzvSqlNode> Condition; // declared last: freed before the tokens and the text
};

namespace zvsql_detail {
std::unique_ptr<TTokenList> TokenizeOrRaise(const TzvString& aText, int32_t aLineOneShift);
[[noreturn]] void RaiseSyntaxError(const TBaseParser& aParser, bool aExpressionPrefix, int32_t aLineOneShift);
TzvString SourceUpToEnd(const TzvString& aText, const TTokenList& aTokens);
// Charges the text, the source copy the script keeps and the token pages to aAccount (the statement's memory cap
// holds for them as for the tree).
void ChargeSource(TzvSqlMemoryAccount& aAccount, const TzvString& aText, const TTokenList& aTokens);
} // namespace zvsql_detail

// Tokenizes, parses and compiles a script with parser class P (TzvSQLParser or a descendant); raises
// EzvInternalSQLException with the invalid-token or syntax-error text. Texts of 2^31 units or more are refused.
template <class P = TzvSQLParser>
TzvSqlCompiledScript zvSqlCompileScript(TzvString aText, bool aExpressionPrefix = true) {
  TzvSqlCompiledScript r;
  r.Text = std::make_unique<TzvString>(std::move(aText));
  r.Tokens = zvsql_detail::TokenizeOrRaise(*r.Text, 0);
  r.Memory = std::make_unique<TzvSqlMemoryAccount>();
  zvsql_detail::ChargeSource(*r.Memory, *r.Text, *r.Tokens);
  P parser(r.Tokens.get());
  if (!parser.Parse()) zvsql_detail::RaiseSyntaxError(parser, aExpressionPrefix, 0);
  r.Source = zvsql_detail::SourceUpToEnd(*r.Text, *r.Tokens);
  parser.SetSource(r.Source);
  // The parse work counts while the tree is built beside it.
  TzvSqlMemoryAccount work;
  work.Charge(parser.WorkBytes());
  {
    TzvSqlNodeCharge charge(*r.Memory);
    parser.Compile();
  }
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
  r.Memory = std::make_unique<TzvSqlMemoryAccount>();
  zvsql_detail::ChargeSource(*r.Memory, *r.Text, *r.Tokens);
  P parser(r.Tokens.get());
  parser.SetLineOneShift(zvcSqlConditionColumnShift);
  if (!parser.ParseCondition())
    zvsql_detail::RaiseSyntaxError(parser, aExpressionPrefix, zvcSqlConditionColumnShift);
  parser.SetSource(zvsql_detail::SourceUpToEnd(*r.Text, *r.Tokens));
  TzvSqlMemoryAccount work;
  work.Charge(parser.WorkBytes());
  TzvSqlNodeCharge charge(*r.Memory);
  r.Condition.reset(parser.CompileCondition(aParent));
  return r;
}
