// The procedural and utility statements in the grammar of TzvSQLParser: LOGMESSAGE, ASSERT TABLE, RETURN, DECLARE,
// SET, LEAVE, ITERATE, IF, WHILE, REPEAT, CALL and routine invocations, TRY/CATCH, SIGNAL, SET PASSWORDS, USE,
// EXECUTE IMMEDIATE, OPEN, FETCH, CLOSE and ENABLE/DISABLE.
//
// Placement rules (LEAVE outside a loop, RETURN inside TRY, DECLARE outside a routine) are not grammar: every
// statement is accepted wherever a statement may stand, and the nodes refuse misplaced ones when bound or run.
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlExceptions.h"
#include "zvsqlLiteral.h"
#include "zvsqlProcStatements.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSetPasswords.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExp.h"

// ---- Pass 1 -------------------------------------------------------------------------------------------------------

// logmessage_statement: "LOGMESSAGE" "(" argument_list ")"
bool TzvSQLParser::LogMessageStatement() {
  // Opening the scope under the rule's id pairs this recogniser with its builder in pass 2, which
  // opens the same id and then walks the same shape. An Opt here is answered by ReadOpt there, an
  // Alt or AltTok by ReadAlt, a Rep or Rep1 by ReadMore, and a fixed token by Skip or Take.
  // Adding, dropping or reordering a token or a choice on one side alone puts the builder out of
  // step with the rest of the statement.
  TRuleScope scope(*this, zvrLogMessageStatement);
  return SeqIn(Tok(zvtk_LOGMESSAGE), Tok(zvtkLParen), Rule(&TzvSQLParser::ArgumentList), Tok(zvtkRParen));
}

// assert_statement: "ASSERT" "TABLE" name "=" "TABLE" name [ "IGNORE" "ORDER" ]
bool TzvSQLParser::AssertStatement() {
  TRuleScope scope(*this, zvrAssertStatement);
  // IGNORE and ORDER sit together in one Opt, so they are accepted as a pair or not at all, and
  // the builder can step over both after a single ReadOpt.
  return SeqIn(Tok(zvtk_ASSERT), Tok(zvtk_TABLE), Rule(&TzvSQLParser::Name), Tok(zvtkEqual), Tok(zvtk_TABLE),
               Rule(&TzvSQLParser::Name),
               [this] { return Opt([this] { return SeqIn(Tok(zvtk_IGNORE), Tok(zvtk_ORDER)); }); });
}

// return_statement: "RETURN" [ condition | return_query ]. The condition comes first, so a single parenthesised
// SELECT is a scalar subquery.
bool TzvSQLParser::ReturnStatement() {
  TRuleScope scope(*this, zvrReturnStatement);
  return SeqIn(Tok(zvtk_RETURN), [this] {
    // The Alt lies inside the Opt, so a bare RETURN records no alternative. The builder must
    // therefore ask ReadOpt first and call ReadAlt only when it answers true.
    return Opt([this] { return Alt([this] { return Condition(); }, Rule(&TzvSQLParser::ReturnQuery)); });
  });
}

// return_query: "(" return_query ")" | query_expression
bool TzvSQLParser::ReturnQuery() {
  TRuleScope scope(*this, zvrReturnQuery);
  // Each pair of parentheses is one more recursion with its own scope. For "((query))" the choices
  // run 0, 0, 1, the last being the bare query.
  return Alt([this] { return SeqIn(Tok(zvtkLParen), Rule(&TzvSQLParser::ReturnQuery), Tok(zvtkRParen)); },
             Rule(&TzvSQLParser::QueryExpressionRule));
}

// declare_statement: "DECLARE" identifier_list
//                    ( data_type [ "DEFAULT" default_value ] | "CURSOR" "FOR" select_query )
bool TzvSQLParser::DeclareStatement() {
  TRuleScope scope(*this, zvrDeclareStatement);
  return SeqIn(Tok(zvtk_DECLARE), Rule(&TzvSQLParser::IdentifierList), [this] {
    // Alternative 0 is the typed local and alternative 1 the cursor. IdentifierList comes before
    // the choice, so "a, b" followed by CURSOR passes the grammar and is refused only by the
    // builder.
    return Alt(
        [this] {
          return SeqIn(Rule(&TzvSQLParser::DataType), [this] {
            return Opt([this] { return SeqIn(Tok(zvtk_DEFAULT), Rule(&TzvSQLParser::DefaultValue)); });
          });
        },
        [this] { return SeqIn(Tok(zvtk_CURSOR), Tok(zvtk_FOR), Rule(&TzvSQLParser::SelectQuery)); });
  });
}

// set_statement: "SET" qualified_name "=" ( "NULL" | "DEFAULT" | condition )
bool TzvSQLParser::SetStatement() {
  TRuleScope scope(*this, zvrSetStatement);
  // The position of each alternative is what the builder switches on: 0 for NULL, 1 for DEFAULT, 2
  // for a condition. NULL and DEFAULT stand first, so either word alone is taken as a keyword and
  // not as an expression.
  return SeqIn(Tok(zvtk_SET), Rule(&TzvSQLParser::QualifiedName), Tok(zvtkEqual),
               [this] { return Alt(Tok(zvtk_NULL), Tok(zvtk_DEFAULT), [this] { return Condition(); }); });
}

bool TzvSQLParser::LeaveStatement() {
  TRuleScope scope(*this, zvrLeaveStatement);
  return Expect(zvtk_LEAVE);
}

bool TzvSQLParser::IterateStatement() {
  TRuleScope scope(*this, zvrIterateStatement);
  return Expect(zvtk_ITERATE);
}

// if_statement: "IF" condition "THEN" statement_list { "ELSEIF" condition "THEN" statement_list }
//               [ "ELSE" statement_list ] "END" "IF"
bool TzvSQLParser::IfStatement() {
  TRuleScope scope(*this, zvrIfStatement);
  return SeqIn(Tok(zvtk_IF), [this] { return Condition(); }, Tok(zvtk_THEN), Rule(&TzvSQLParser::StatementList),
               [this] {
                 // Rep allows no ELSEIF at all. Each round covers the keyword, condition, THEN and
                 // block, which is the unit that one pass of the builder's ReadMore loop consumes.
                 return Rep([this] {
                   return SeqIn(Tok(zvtk_ELSEIF), [this] { return Condition(); }, Tok(zvtk_THEN),
                                Rule(&TzvSQLParser::StatementList));
                 });
               },
               [this] { return Opt([this] { return SeqIn(Tok(zvtk_ELSE), Rule(&TzvSQLParser::StatementList)); }); },
               Tok(zvtk_END), Tok(zvtk_IF));
}

// while_statement: "WHILE" condition "DO" statement_list "END" "WHILE"
bool TzvSQLParser::WhileStatement() {
  TRuleScope scope(*this, zvrWhileStatement);
  return SeqIn(Tok(zvtk_WHILE), [this] { return Condition(); }, Tok(zvtk_DO), Rule(&TzvSQLParser::StatementList),
               Tok(zvtk_END), Tok(zvtk_WHILE));
}

// repeat_statement: "REPEAT" statement_list "UNTIL" condition "END" "REPEAT"
bool TzvSQLParser::RepeatStatement() {
  TRuleScope scope(*this, zvrRepeatStatement);
  return SeqIn(Tok(zvtk_REPEAT), Rule(&TzvSQLParser::StatementList), Tok(zvtk_UNTIL), [this] { return Condition(); },
               Tok(zvtk_END), Tok(zvtk_REPEAT));
}

// call_statement: "CALL" routine_invocation
bool TzvSQLParser::CallStatement() {
  TRuleScope scope(*this, zvrCallStatement);
  return SeqIn(Tok(zvtk_CALL), Rule(&TzvSQLParser::RoutineInvocation));
}

// routine_invocation: qualified_name "(" argument_list ")"
bool TzvSQLParser::RoutineInvocation() {
  TRuleScope scope(*this, zvrRoutineInvocation);
  return SeqIn(Rule(&TzvSQLParser::QualifiedName), Tok(zvtkLParen), Rule(&TzvSQLParser::ArgumentList),
               Tok(zvtkRParen));
}

// Opens no scope of its own, since RoutineInvocation opens one. BuildTableRoutineInvocation
// delegates in the same way, which keeps the scopes of the two passes matched.
bool TzvSQLParser::TableRoutineInvocation() { return RoutineInvocation(); }

// try_statement: "TRY" statement_list catch_clause { catch_clause } "END"
bool TzvSQLParser::TryStatement() {
  TRuleScope scope(*this, zvrTryStatement);
  // Rep1 demands at least one CATCH, so TRY with a statement list and then END is not accepted.
  // Unlike IF and WHILE, the statement closes with END alone.
  return SeqIn(Tok(zvtk_TRY), Rule(&TzvSQLParser::StatementList),
               [this] { return Rep1(Rule(&TzvSQLParser::CatchClause)); }, Tok(zvtk_END));
}

// catch_clause: "CATCH" condition [ statement_list ]
bool TzvSQLParser::CatchClause() {
  TRuleScope scope(*this, zvrCatchClause);
  return SeqIn(Tok(zvtk_CATCH), [this] { return Condition(); },
               [this] { return Opt(Rule(&TzvSQLParser::StatementList)); });
}

// signal_statement: "SIGNAL" simple_expression
bool TzvSQLParser::SignalStatement() {
  TRuleScope scope(*this, zvrSignalStatement);
  return SeqIn(Tok(zvtk_SIGNAL), Rule(&TzvSQLParser::SimpleExpression));
}

// set_passwords_statement: "SET" "PASSWORDS" [ [ "ADD" | "REMOVE" ] string { "," string } ]
bool TzvSQLParser::SetPasswordsStatement() {
  TRuleScope scope(*this, zvrSetPasswordsStatement);
  return SeqIn(Tok(zvtk_SET), Tok(zvtk_PASSWORDS), [this] {
    // The outer Opt covers the whole tail and the inner one only ADD or REMOVE, so the word can
    // appear only in front of a string list. The builder has to make its two ReadOpt calls in this
    // same order.
    return Opt([this] {
      return SeqIn([this] { return Opt([this] { return AltTok({zvtk_ADD, zvtk_REMOVE}); }); },
                   [this] { return List(Tok(zvtkStringLiteral), zvtkComma); });
    });
  });
}

// use_statement: "USE" ( name | "DEFAULT_ALIAS" )
bool TzvSQLParser::UseStatement() {
  TRuleScope scope(*this, zvrUseStatement);
  return SeqIn(Tok(zvtk_USE), [this] { return Alt(Rule(&TzvSQLParser::Name), Tok(zvtk_DEFAULT_ALIAS)); });
}

// execute_immediate_statement: "EXECUTE" "IMMEDIATE" simple_expression
bool TzvSQLParser::ExecuteImmediateStatement() {
  TRuleScope scope(*this, zvrExecuteImmediateStatement);
  return SeqIn(Tok(zvtk_EXECUTE), Tok(zvtk_IMMEDIATE), Rule(&TzvSQLParser::SimpleExpression));
}

// open_statement: "OPEN" identifier
bool TzvSQLParser::OpenStatement() {
  TRuleScope scope(*this, zvrOpenStatement);
  return SeqIn(Tok(zvtk_OPEN), [this] { return Identifier(); });
}

// fetch_statement: "FETCH" [ "CURRENT" | "NEXT" | "PRIOR" | "FIRST" | "LAST" | "ABSOLUTE" simple_expression
//                  | "RELATIVE" simple_expression ] "FROM" identifier "INTO" identifier_list
bool TzvSQLParser::FetchStatement() {
  TRuleScope scope(*this, zvrFetchStatement);
  return SeqIn(Tok(zvtk_FETCH),
               [this] {
                 return Opt([this] {
                   // The order of these alternatives is a contract: the builder casts the index
                   // straight to TzvSqlFetchPosition. CURRENT is 0, LAST is 4, ABSOLUTE is 5 and
                   // RELATIVE is 6, so a new orientation needs the same place here and in the
                   // enum.
                   return Alt(Tok(zvtk_CURRENT), Tok(zvtk_NEXT), Tok(zvtk_PRIOR), Tok(zvtk_FIRST), Tok(zvtk_LAST),
                              [this] { return SeqIn(Tok(zvtk_ABSOLUTE), Rule(&TzvSQLParser::SimpleExpression)); },
                              [this] { return SeqIn(Tok(zvtk_RELATIVE), Rule(&TzvSQLParser::SimpleExpression)); });
                 });
               },
               Tok(zvtk_FROM), [this] { return Identifier(); }, Tok(zvtk_INTO), Rule(&TzvSQLParser::IdentifierList));
}

// close_statement: "CLOSE" ( "INACTIVE" ( "TABLES" | "FOLDERS" ) | identifier )
bool TzvSQLParser::CloseStatement() {
  TRuleScope scope(*this, zvrCloseStatement);
  return SeqIn(Tok(zvtk_CLOSE), [this] {
    // AltTok counts as a choice of its own, so "CLOSE INACTIVE FOLDERS" yields 0 for the outer Alt
    // and then 1 for the keyword, while a cursor name yields just 1.
    return Alt([this] { return SeqIn(Tok(zvtk_INACTIVE), [this] { return AltTok({zvtk_TABLES, zvtk_FOLDERS}); }); },
               [this] { return Identifier(); });
  });
}

// enable_disable_statement: ( "ENABLE" | "DISABLE" ) ( "TRIGGER" | "PROCEDURE" | "FUNCTION" ) ( "ALL" | name )
bool TzvSQLParser::EnableDisableStatement() {
  TRuleScope scope(*this, zvrEnableDisableStatement);
  return SeqIn([this] { return AltTok({zvtk_ENABLE, zvtk_DISABLE}); },
               [this] { return AltTok({zvtk_TRIGGER, zvtk_PROCEDURE, zvtk_FUNCTION}); },
               [this] { return Alt(Tok(zvtk_ALL), Rule(&TzvSQLParser::Name)); });
}

// ---- Pass 2 -------------------------------------------------------------------------------------------------------

namespace {

// The cast has no runtime check, so it may be applied only to what BuildCondition returns. A null
// pointer stays null.
TzvSqlCondExp* zvsqlAsCondExp(TzvSqlNode* aNode) { return static_cast<TzvSqlCondExp*>(aNode); }

} // namespace

TzvSqlRootNode* TzvSQLParser::BuildLogMessageStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrLogMessageStatement);
  // The holder owns the statement until release(), so an exception thrown while the arguments are
  // built does not leak it. The other builders that construct children follow the same pattern.
  TzvSqlNodeHolder<TzvSqlLogStatement> node(new TzvSqlLogStatement(aParent));
  Skip(2); // "LOGMESSAGE" "("
  BuildArgumentList(node.get(), [&](TzvSqlSimpleExpression* aArg) { node->AddParm(aArg); });
  Skip(1);
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildAssertStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrAssertStatement);
  TzvSqlNodeHolder<TzvSqlAssertion> node(new TzvSqlAssertion(aParent));
  Skip(2); // "ASSERT" "TABLE"
  node->FTableName1 = BuildName();
  Skip(2); // "=" "TABLE"
  node->FTableName2 = BuildName();
  // ReadOpt tells whether the tail was matched in pass 1 and does not step over its tokens, hence
  // the Skip for IGNORE and ORDER.
  if (ReadOpt()) {
    Skip(2);
    node->FIgnoreOrder = true;
  }
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildReturnStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrReturnStatement);
  TzvSqlNodeHolder<TzvSqlRETURN> node(new TzvSqlRETURN(aParent));
  Skip(1); // "RETURN"
  // For a bare RETURN neither FCondExp nor FSelect is assigned; otherwise exactly one of them is.
  if (ReadOpt()) {
    if (ReadAlt() == 0)
      node->FCondExp = zvsqlAsCondExp(BuildCondition(node.get()));
    else
      node->FSelect = BuildReturnQueryRule(node.get());
  }
  return node.release();
}

// Unwraps the parentheses by recursion and hands back the inner SELECT itself, so "((query))"
// leaves no trace of its nesting in the tree. Each level gets the same RETURN node as parent and
// must step over its own closing parenthesis after the inner call returns.
TzvSqlSELECT* TzvSQLParser::BuildReturnQueryRule(TzvSqlNode* aReturnNode) {
  TRuleScope scope(*this, zvrReturnQuery);
  if (ReadAlt() == 1) return BuildReturnQuery(aReturnNode);
  Skip(1); // "("
  TzvSqlSELECT* select = BuildReturnQueryRule(aReturnNode);
  Skip(1); // ")"
  return select;
}

TzvSqlRootNode* TzvSQLParser::BuildDeclareStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrDeclareStatement);
  TzvSqlNodeHolder<TzvSqlDECLAREStatement> node(new TzvSqlDECLAREStatement(aParent));
  Skip(1); // "DECLARE"
  const std::vector<PTokenRecord> names = BuildIdentifierList();
  // This is the highest index, not the count: "DECLARE a, b" gives 1 and a single name gives 0.
  // AddLocals is passed this value, and the cursor branch tests it for more than one name.
  const int32_t last = static_cast<int32_t>(names.size()) - 1;
  if (ReadAlt() == 1) { // "CURSOR" "FOR" query: one name only
    Skip(2);
    node->FCursorSelect = BuildSelectQuery(node.get());
    // The check follows BuildSelectQuery, so the node already refers to the query when this
    // throws, and the holder disposes of the node. "DECLARE a, b CURSOR FOR ..." gets here with
    // last equal to 1.
    if (last > 0) throw EzvInternalSQLException(TzvString(u"DECLARE CURSOR must have only one local name"));
    node->AddLocal(TokenToStrStripQ(names[0]), node->FCursorSelect);
    return node.release();
  }
  TzvSqlDataTypeDesc type;
  BuildDataType(node.get(), type);
  // The holder takes over the flags allocated for the data type and frees them on every way out,
  // including an exception from BuildDefaultValue. They must not be handed to the node as well.
  TzvSqlNodeHolder<TzvSqlCompareFlags> flags(type.CompareFlags); // a local keeps no compare options
  // Without a DEFAULT clause these initial values go to AddLocals as they are: the kind is dtNull
  // and there is no literal.
  TzvSqlDefaultType kind = TzvSqlDefaultType::dtNull;
  TzvSqlLiteral* literal = nullptr;
  if (ReadOpt()) {
    Skip(1); // "DEFAULT"
    kind = BuildDefaultValue(node.get(), literal);
  }
  // One call declares all the names, so in "DECLARE a, b" both locals get the same type and the
  // same default.
  node->AddLocals(names, last, literal, kind, type.Locale, TokenToStrStripQ(type.CollationName), type.Codepage,
                  TokenToStrStripQ(type.CharacterSet), type.Size, type.Decimals, type.FieldType);
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildSetStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrSetStatement);
  TzvSqlNodeHolder<TzvSqlSETStatement> node(new TzvSqlSETStatement(aParent));
  Skip(1); // "SET"
  PTokenRecord alias = nullptr;
  node->FTarget = BuildQualifiedName(alias);
  node->FTargetAlias = alias;
  // Whether a qualifier was written decides this flag: "SET a.b = 1" makes it true, "SET b = 1"
  // leaves it false. The qualifier's text is not looked at here, but its token is kept in
  // FTargetAlias.
  node->FIsNew = alias != nullptr;
  Skip(1); // "="
  switch (ReadAlt()) {
  case 0:
    Skip(1);
    node->FValueSourceType = TzvSqlValueSourceType::vstNull;
    break;
  case 1:
    Skip(1);
    node->FValueSourceType = TzvSqlValueSourceType::vstDefault;
    break;
  // Alternative 2, the condition. No Skip is needed, as BuildCondition consumes its own tokens,
  // and this is the one case in which FSource is assigned.
  default:
    node->FValueSourceType = TzvSqlValueSourceType::vstExpression;
    node->FSource = zvsqlAsCondExp(BuildCondition(node.get()));
    break;
  }
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildLeaveStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrLeaveStatement);
  Skip(1);
  // No holder is needed, because nothing can throw between the allocation and the return.
  return new TzvSqlBreakStatement(aParent);
}

TzvSqlRootNode* TzvSQLParser::BuildIterateStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrIterateStatement);
  Skip(1);
  return new TzvSqlContinueStatement(aParent);
}

TzvSqlRootNode* TzvSQLParser::BuildIfStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrIfStatement);
  TzvSqlNodeHolder<TzvSqlIfStatement> node(new TzvSqlIfStatement(aParent));
  Skip(1); // "IF"
  node->FCondition = zvsqlAsCondExp(BuildCondition(node.get()));
  Skip(1); // "THEN"
  node->FBlock1 = BuildStatementList(node.get());
  while (ReadMore()) {
    Skip(1); // "ELSEIF"
    // The condition does not belong to the IF node until AddElseIfBlock is called, so a holder
    // keeps it while the block is built; an exception there would otherwise leak it.
    TzvSqlNodeHolder<TzvSqlCondExp> condition(zvsqlAsCondExp(BuildCondition(node.get())));
    Skip(1); // "THEN"
    TzvSqlStatementBlock* block = BuildStatementList(node.get());
    // Condition and block are added as a pair in source order, so the first ELSEIF written is the
    // first one added.
    node->AddElseIfBlock(condition.release(), block);
  }
  if (ReadOpt()) {
    Skip(1); // "ELSE"
    node->FBlock2 = BuildStatementList(node.get());
  }
  Skip(2); // "END" "IF"
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildWhileStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrWhileStatement);
  TzvSqlNodeHolder<TzvSqlWHILE> node(new TzvSqlWHILE(aParent));
  Skip(1); // "WHILE"
  node->FCond = zvsqlAsCondExp(BuildCondition(node.get()));
  Skip(1); // "DO"
  node->FBlock = BuildStatementList(node.get());
  Skip(2); // "END" "WHILE"
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildRepeatStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrRepeatStatement);
  TzvSqlNodeHolder<TzvSqlREPEAT> node(new TzvSqlREPEAT(aParent));
  Skip(1); // "REPEAT"
  // The block is built before the condition because tokens are consumed in source order, and UNTIL
  // comes after the body. WHILE does the reverse.
  node->FBlock = BuildStatementList(node.get());
  Skip(1); // "UNTIL"
  node->FCond = zvsqlAsCondExp(BuildCondition(node.get()));
  Skip(2); // "END" "REPEAT"
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildCallStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCallStatement);
  TzvSqlNodeHolder<TzvSqlExecStatement> node(new TzvSqlExecStatement(aParent));
  Skip(1); // "CALL"
  BuildRoutineInvocationInto(node.get());
  return node.release();
}

// Fills a call node that the caller has created and still owns, so that CALL and a bare routine
// invocation share one path. It opens the routine_invocation scope itself, which is why
// BuildRoutineInvocation opens none. FDatabaseName stays null when the name has no qualifier.
void TzvSQLParser::BuildRoutineInvocationInto(TzvSqlExecStatement* aCall) {
  TRuleScope scope(*this, zvrRoutineInvocation);
  PTokenRecord database = nullptr;
  aCall->FProcName = BuildQualifiedName(database);
  aCall->FDatabaseName = database;
  Skip(1); // "("
  BuildArgumentList(aCall, [aCall](TzvSqlSimpleExpression* aArg) { aCall->AddParm(aArg); });
  Skip(1); // ")"
}

TzvSqlRootNode* TzvSQLParser::BuildRoutineInvocation(TzvSqlNode* aParent) {
  TzvSqlNodeHolder<TzvSqlExecStatement> node(new TzvSqlExecStatement(aParent));
  // This flag is the difference between the two ways in: BuildCallStatement leaves it as
  // constructed, so the node can tell a bare invocation from a CALL.
  node->FFunctionCall = true;
  BuildRoutineInvocationInto(node.get());
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildTableRoutineInvocation(TzvSqlNode* aPrimary) {
  return BuildRoutineInvocation(aPrimary);
}

TzvSqlRootNode* TzvSQLParser::BuildTryStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrTryStatement);
  TzvSqlNodeHolder<TzvSqlTRY> node(new TzvSqlTRY(aParent));
  Skip(1); // "TRY"
  node->FProtectedBlock = BuildStatementList(node.get());
  // ReadMore is asked outside the clause scope and the scope is opened anew in each round, as in
  // pass 1, where Rep1 runs in the TRY rule and calls CatchClause for each clause.
  while (ReadMore()) {
    TRuleScope clause(*this, zvrCatchClause);
    TzvSqlNodeHolder<TzvSqlCatchBlock> catchBlock(new TzvSqlCatchBlock(node.get()));
    Skip(1); // "CATCH"
    catchBlock->FCatchPhrase = zvsqlAsCondExp(BuildCondition(node.get()));
    // The statement list is optional, so a CATCH with only a condition leaves FHandler as the
    // constructor set it.
    if (ReadOpt()) catchBlock->FHandler = BuildStatementList(node.get());
    node->AddCatchBlock(catchBlock.release());
  }
  Skip(1); // "END"
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildSignalStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrSignalStatement);
  TzvSqlNodeHolder<TzvSqlTHROW> node(new TzvSqlTHROW(aParent));
  Skip(1); // "SIGNAL"
  node->FExceptionTextExp = BuildSimpleExpression(node.get());
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildSetPasswordsStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrSetPasswordsStatement);
  TzvSqlNodeHolder<TzvSqlSetPasswords> node(new TzvSqlSetPasswords(aParent));
  Skip(2); // "SET" "PASSWORDS"
  // The mode follows from how much was written. Nothing after PASSWORDS means spRemoveAll, a plain
  // list means spReplaceWithList, and a leading ADD or REMOVE means spAddList or spRemoveList.
  TzvSqlSetPasswordsMode mode = TzvSqlSetPasswordsMode::spRemoveAll;
  if (ReadOpt()) {
    mode = TzvSqlSetPasswordsMode::spReplaceWithList;
    if (ReadOpt()) {
      mode = ReadAlt() == 0 ? TzvSqlSetPasswordsMode::spAddList : TzvSqlSetPasswordsMode::spRemoveList;
      Skip(1);
    }
    // The grammar guarantees at least one string, so the loop may take a token before it asks for
    // more. ReadListNext also deals with the commas; a Skip for them here would swallow a
    // password.
    ReadListStart();
    do
      node->AddPasswordToken(Take());
    while (ReadListNext());
  }
  node->SetMode(mode);
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildUseStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrUseStatement);
  TzvSqlNodeHolder<TzvSqlUseAlias> node(new TzvSqlUseAlias(aParent));
  Skip(1); // "USE"
  if (ReadAlt() == 0)
    node->FAlias = BuildName();
  else
    Skip(1); // "DEFAULT_ALIAS": no alias
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildExecuteImmediateStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrExecuteImmediateStatement);
  TzvSqlNodeHolder<TzvSqlExecuteStatement> node(new TzvSqlExecuteStatement(aParent));
  Skip(2); // "EXECUTE" "IMMEDIATE"
  node->FSimplex = BuildSimpleExpression(node.get());
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildOpenStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrOpenStatement);
  TzvSqlNodeHolder<TzvSqlOpenStatement> node(new TzvSqlOpenStatement(aParent));
  // Take both consumes the keyword and returns its token, so it stands where other builders use
  // Skip(1), and the statement gets the line on which OPEN begins.
  node->SetSourceLine(StartLineFromToken(Take())); // "OPEN"
  node->FCursorName = Take();
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildFetchStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrFetchStatement);
  TzvSqlNodeHolder<TzvSqlFetchStatement> node(new TzvSqlFetchStatement(aParent));
  node->SetSourceLine(StartLineFromToken(Take())); // "FETCH"
  if (ReadOpt()) {
    const int32_t orientation = ReadAlt(); // in the order of TzvSqlFetchPosition
    // Every orientation begins with exactly one keyword, so this single Skip suits all seven
    // alternatives. For ABSOLUTE and RELATIVE it stops just before the expression.
    Skip(1);
    node->FPosition = static_cast<TzvSqlFetchPosition>(orientation);
    // The comparison relies on fpAbsolute and the relative position being the last enum values.
    // "FETCH RELATIVE 2 FROM c" gives 6 and builds the expression, while "FETCH LAST" gives 4 and
    // has none.
    if (node->FPosition >= TzvSqlFetchPosition::fpAbsolute) node->FPosExpr = BuildSimpleExpression(node.get());
  }
  Skip(1); // "FROM"
  node->FCursorName = Take();
  Skip(1); // "INTO"
  const std::vector<PTokenRecord> targets = BuildIdentifierList();
  // As with AddLocals, the second argument is the highest index and not the count, so two targets
  // pass 1. Their order is that of the INTO list.
  node->AddTargets(targets, static_cast<int32_t>(targets.size()) - 1);
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildCloseStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCloseStatement);
  TzvSqlNodeHolder<TzvSqlCloseStatement> node(new TzvSqlCloseStatement(aParent));
  node->SetSourceLine(StartLineFromToken(Take())); // "CLOSE"
  // Either FCloseInactive or FCursorName is assigned, never both, so the node can tell the two
  // forms apart.
  if (ReadAlt() == 0) {
    Skip(1); // "INACTIVE"
    node->FCloseInactive = ReadAlt() == 0 ? TzvSqlCloseInactiveType::ciaTables : TzvSqlCloseInactiveType::ciaFolders;
    Skip(1);
  } else {
    node->FCursorName = Take();
  }
  return node.release();
}

TzvSqlRootNode* TzvSQLParser::BuildEnableDisableStatement(TzvSqlNode*) {
  TRuleScope scope(*this, zvrEnableDisableStatement);
  // The results are dropped, but each choice and token must still be read in order, so that the
  // statement after this one starts at the right place.
  ReadAlt();
  Skip(1);
  ReadAlt();
  Skip(1);
  if (ReadAlt() == 0)
    Skip(1); // "ALL"
  else
    BuildName();
  // Callers have to accept a null result here and must not take it for a failed parse. The unnamed
  // parent parameter is there to match the signature of the other builders.
  return nullptr; // recognised only: no statement
}
