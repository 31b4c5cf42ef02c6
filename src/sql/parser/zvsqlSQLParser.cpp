/*
 * Recognises a script or a lone condition in a token list, then builds its statement tree in a
 * second pass over the same tokens. The recognisers leave a record of each alternative, option and
 * repetition taken; the builder of the same rule replays that record in the same order, skipping
 * or taking exactly the tokens matched. Pass 2 therefore has to follow a successful pass 1 of the
 * same kind on the same parser: Parse before Compile, ParseCondition before CompileCondition.
 * Changing the shape of a recogniser means changing its builder too. The free functions at the end
 * tokenize the text, word the two error messages and charge the source to the memory account.
 */
#include "zvsqlSQLParser.h"

#include <atomic>

#include "zvsqlDML.h"
#include "zvsqlExceptions.h"
#include "zvsqlTableExp.h"

// ---- Pass 1 -------------------------------------------------------------------------------------------------------

namespace {
// Shared by all parsers of the process. Relaxed order is enough because the number stands alone
// and publishes no other data between threads.
std::atomic<int64_t> gScriptParses{0};
} // namespace

int64_t zvSqlScriptParseCount() noexcept { return gScriptParses.load(std::memory_order_relaxed); }

bool TzvSQLParser::Parse() {
  // Counted before the pass runs, so a script that fails with a syntax error counts as well.
  // ParseCondition does not touch the counter.
  gScriptParses.fetch_add(1, std::memory_order_relaxed);
  return RunPass1([this] { return Script(); });
}

bool TzvSQLParser::ParseCondition() {
  return RunPass1([this] {
    TRuleScope scope(*this, zvrConditionEntry);
    // Without the end-of-text check a text that merely starts with a valid condition would pass,
    // and the rest would be ignored silently.
    return Seq([this] { return Condition(); }, [this] { return Expect(zvtkEof); });
  });
}

TzvString TzvSQLParser::TokenName(int32_t aCode) const { return zvSqlTokenName(aCode); }

// Must run inside a catch handler, because the bare throw passes on the exception being handled.
// When lists are nested, the innermost one sees the memory error first, adds its own start
// position and sets the flag; the outer lists then catch the new exception, find the flag set and
// let it through, so the text carries one position only.
void TzvSQLParser::RaiseListOverMemoryCap(const EzvSqlException& aError, int32_t aListStart) {
  if (aError.ErrorCode() != zvrcInsufficientMemory || FMemoryCapPlaced) throw;
  FMemoryCapPlaced = true;
  // The error string is preferred; the plain message stands in when it is empty, so the position
  // is never appended to nothing.
  const TzvString text = aError.ErrorString().empty() ? aError.Message() : aError.ErrorString();
  throw EzvSqlException(zvrcInsufficientMemory, text + LocationText(TokenList()->TokenPtr(aListStart)));
}

TzvString TzvSQLParser::LocationText(PTokenRecord aToken) const {
  if (aToken == nullptr) return TzvString();
  const int32_t line = StartLineFromToken(aToken);
  const int32_t pos = StartPosFromToken(aToken) + (line == 1 ? FLineOneShift : 0);
  return zvFormat(u" at line %d, pos %d", {line, pos});
}

// script: { prologue_item } [ prefixed_statement ] { ";" [ prefixed_statement ] } [ ";" ] <eof>
bool TzvSQLParser::Script() {
  TRuleScope scope(*this, zvrScript);
  // Prologue items are accepted only here, before the first statement. Each part before the end of
  // the text may be missing, so an empty text is a valid script and gives a block without
  // statements.
  return Seq([this] { return Rep([this] { return PrologueItem(); }); },
             [this] { return Opt([this] { return PrefixedStatement(); }); },
             [this] {
               return Rep([this] {
                 return Seq([this] { return Expect(zvtkSemicolon); },
                            [this] { return Opt([this] { return PrefixedStatement(); }); });
               });
             },
             [this] { return Opt([this] { return Expect(zvtkSemicolon); }); }, [this] { return Expect(zvtkEof); });
}

// prologue_item: "#L" switch_value | "#T" integer | "#OPT" "::" identifier "::" identifier [ "=" string ]
//              | "#V" switch_value | "#F" name switch_value
bool TzvSQLParser::PrologueItem() {
  TRuleScope scope(*this, zvrPrologueItem);
  // The position of an alternative is its number in pass 2: BuildPrologueItem switches on 0 for
  // "#L" up to 3 for "#V" and treats the rest as "#F". Inserting or reordering alternatives needs
  // the same change there.
  return Alt([this] { return Seq([this] { return Expect(zvtk_DIR_L); }, [this] { return SwitchValue(); }); },
             [this] {
               return Seq([this] { return Expect(zvtk_DIR_T); }, [this] { return Expect(zvtkUnsignedIntegerLiteral); });
             },
             [this] {
               // Group and item have to be identifiers, so quoted names are refused here, whereas
               // "#F" takes any form of name.
               return Seq([this] { return Expect(zvtk_DIR_OPT); }, [this] { return Expect(zvtkColonColon); },
                          [this] { return Identifier(); }, [this] { return Expect(zvtkColonColon); },
                          [this] { return Identifier(); },
                          [this] {
                            return Opt([this] {
                              return Seq([this] { return Expect(zvtkEqual); },
                                         [this] { return Expect(zvtkStringLiteral); });
                            });
                          });
             },
             [this] { return Seq([this] { return Expect(zvtk_DIR_V); }, [this] { return SwitchValue(); }); },
             [this] {
               return Seq([this] { return Expect(zvtk_DIR_F); }, [this] { return Name(); },
                          [this] { return SwitchValue(); });
             });
}

bool TzvSQLParser::SwitchValue() {
  TRuleScope scope(*this, zvrSwitchValue);
  // Plus is alternative 0, which BuildSwitchValue reads as on.
  return Alt([this] { return Expect(zvtkPlus); }, [this] { return Expect(zvtkMinus); });
}

bool TzvSQLParser::PrefixedStatement() {
  TRuleScope scope(*this, zvrPrefixedStatement);
  // Prefixes are accepted only in front of the statements of the script itself. Statement lists
  // and routine bodies call Statement directly, so a prefix inside BEGIN ... END is a syntax
  // error.
  return Seq([this] { return Rep([this] { return StatementPrefix(); }); }, [this] { return Statement(); });
}

// statement_prefix: "#B" switch_value | "#I" switch_value | "#S" switch_value
bool TzvSQLParser::StatementPrefix() {
  TRuleScope scope(*this, zvrStatementPrefix);
  return Alt([this] { return Seq([this] { return Expect(zvtk_DIR_B); }, [this] { return SwitchValue(); }); },
             [this] { return Seq([this] { return Expect(zvtk_DIR_I); }, [this] { return SwitchValue(); }); },
             [this] { return Seq([this] { return Expect(zvtk_DIR_S); }, [this] { return SwitchValue(); }); });
}

bool TzvSQLParser::Statement() {
  TRuleScope scope(*this, zvrStatement);
  // Records the number of the matching slot, from 0 to 31, which BuildStatement reads back to
  // choose the builder.
  return AltIndexed(zvcSqlStatementForms, [this](int32_t aSlot) { return StatementForm(aSlot); });
}

// The slot numbers are a contract with BuildStatementForm: a text matched in slot 5 as a DROP is
// built by case 5 there. A new form needs a case in both switches and a larger
// zvcSqlStatementForms, or it is not tried.
bool TzvSQLParser::StatementForm(int32_t aSlot) {
  switch (aSlot) {
  case 0:
    return InsertStatement();
  case 1:
    return UpdateStatement();
  case 2:
    return DeleteStatement();
  case 3:
    return LogMessageStatement();
  case 4:
    return CreateStatement();
  case 5:
    return DropStatement();
  case 6:
    return AlterStatement();
  case 7:
    return AssertStatement();
  case zvcSqlQueryStatementForm:
    return QueryExpressionRule();
  case 9:
    return ReturnStatement();
  case 10:
    return DeclareStatement();
  case 11:
    return SetStatement();
  case 12:
    return LeaveStatement();
  case 13:
    return IterateStatement();
  case 14:
    return IfStatement();
  case 15:
    return WhileStatement();
  case 16:
    return RepeatStatement();
  case 17:
    return CallStatement();
  case 18:
    return RoutineInvocation();
  case 19:
    return StartTransactionStatement();
  case 20:
    return CommitStatement();
  case 21:
    return RollbackStatement();
  case 22:
    return TryStatement();
  case 23:
    return SignalStatement();
  case 24:
    return SetPasswordsStatement();
  case 25:
    return UseStatement();
  case zvcSqlCompoundStatementForm:
    return CompoundStatement();
  case 27:
    return ExecuteImmediateStatement();
  case 28:
    return OpenStatement();
  case 29:
    return FetchStatement();
  case 30:
    return CloseStatement();
  case 31:
    return EnableDisableStatement();
  default:
    return false;
  }
}

// compound_statement: "BEGIN" [ optional_not "ATOMIC" ] statement_list "END"
bool TzvSQLParser::CompoundStatement() {
  TRuleScope scope(*this, zvrCompoundStatement);
  return Seq([this] { return Expect(zvtk_BEGIN); },
             [this] {
               return Opt([this] {
                 // The inner option records its own answer for NOT, so the builder reads two
                 // answers here, the outer one first. NOT without ATOMIC fails the sequence, and
                 // with it the whole option.
                 return Seq([this] { return OptionalNot(); }, [this] { return Expect(zvtk_ATOMIC); });
               });
             },
             [this] { return StatementList(); }, [this] { return Expect(zvtk_END); });
}

// statement_list: statement { ";" statement } ";"
bool TzvSQLParser::StatementList() {
  TRuleScope scope(*this, zvrStatementList);
  // The semicolon is both separator and required terminator. In "BEGIN a; b; END" the list ends
  // after b and must leave the last semicolon unread for the Expect that follows. At least one
  // statement is needed, so an empty BEGIN ... END is refused.
  return Seq([this] { return List([this] { return Statement(); }, zvtkSemicolon); },
             [this] { return Expect(zvtkSemicolon); });
}

bool TzvSQLParser::RoutineBody() {
  TRuleScope scope(*this, zvrRoutineBody);
  // Statement would match BEGIN ... END as well, through its own slot. Testing the compound form
  // first lets BuildRoutineBody return that block directly and wrap only a single statement in a
  // new one.
  return Alt([this] { return CompoundStatement(); }, [this] { return Statement(); });
}

// name: identifier | quoted name | quoted temp name
bool TzvSQLParser::Name() {
  TRuleScope scope(*this, zvrName);
  return Alt([this] { return Identifier(); }, [this] { return Expect(zvtkQuotedName); },
             [this] { return Expect(zvtkQuotedTempName); });
}

bool TzvSQLParser::NameSuffix() {
  TRuleScope scope(*this, zvrNameSuffix);
  // Takes one suffix at most: of a.b.c, QualifiedName matches a.b and leaves ".c" to the rule that
  // called it.
  return Opt([this] { return Seq([this] { return Expect(zvtkDot); }, [this] { return Name(); }); });
}

bool TzvSQLParser::QualifiedName() {
  TRuleScope scope(*this, zvrQualifiedName);
  return Seq([this] { return Name(); }, [this] { return NameSuffix(); });
}

bool TzvSQLParser::IfExists() {
  TRuleScope scope(*this, zvrIfExists);
  return Opt([this] { return Seq([this] { return Expect(zvtk_IF); }, [this] { return Expect(zvtk_EXISTS); }); });
}

bool TzvSQLParser::OptionalAs() {
  TRuleScope scope(*this, zvrOptionalAs);
  return Opt([this] { return Expect(zvtk_AS); });
}

bool TzvSQLParser::OptionalTo() {
  TRuleScope scope(*this, zvrOptionalTo);
  return Opt([this] { return Expect(zvtk_TO); });
}

bool TzvSQLParser::OptionalNot() {
  TRuleScope scope(*this, zvrOptionalNot);
  return Opt([this] { return Expect(zvtk_NOT); });
}

bool TzvSQLParser::IdentifierList() {
  TRuleScope scope(*this, zvrIdentifierList);
  // Only plain identifiers and non-reserved words are accepted as elements; quoted names need the
  // Name rule.
  return List([this] { return Identifier(); }, zvtkComma);
}

bool TzvSQLParser::DescriptionClause() {
  TRuleScope scope(*this, zvrDescriptionClause);
  return Opt([this] {
    return Seq([this] { return Expect(zvtk_DESCRIPTION); }, [this] { return Expect(zvtkStringLiteral); });
  });
}

// ---- Pass 2 -------------------------------------------------------------------------------------------------------

void TzvSQLParser::Compile() {
  BeginPass2();
  BuildScript();
  EndPass2();
}

TzvSqlNode* TzvSQLParser::CompileCondition(TzvSqlNode* aParent) {
  BeginPass2();
  // Owns the condition until the end, so an exception from Skip or EndPass2 frees it. The caller
  // takes over with release.
  std::unique_ptr<TzvSqlNode> node;
  {
    // The inner block closes this scope before EndPass2 runs, just as BuildScript's scope has
    // closed when Compile reaches it.
    TRuleScope scope(*this, zvrConditionEntry);
    node.reset(BuildCondition(aParent));
    Skip(1); // the end of the text
  }
  EndPass2();
  return node.release();
}

void TzvSQLParser::BuildScript() {
  TRuleScope scope(*this, zvrScript);
  // The root is created before anything is read because the prologue writes to it and each
  // top-level statement takes it as parent. If the build throws, the partial tree stays owned by
  // the parser.
  RootNode = std::make_unique<TzvSqlBlock>(nullptr);
  TzvSqlBlock& block = *RootNode;
  std::vector<TzvSqlBlock::TzvFeatureSwitch> features;
  while (ReadMore())
    BuildPrologueItem(block, features);
  // Called once after the last prologue item, also with an empty list, and before the first
  // statement is built.
  block.SetFeatureSwitches(&features);
  // The builder may return nil, for ENABLE and DISABLE or for an INSERT merged into the one before
  // it. The result is passed on unchecked, so AddStatement has to accept nil.
  if (ReadOpt()) block.AddStatement(BuildPrefixedStatement(&block));
  // For "a; b;" the option above builds a, the first round skips ";" and builds b, and the second
  // skips ";" and finds no statement. Doubled semicolons run through the same path and add
  // nothing.
  while (ReadMore()) {
    Skip(1); // ";"
    if (ReadOpt()) block.AddStatement(BuildPrefixedStatement(&block));
  }
  if (ReadOpt()) Skip(1); // the final ";" (the repetition above takes every semicolon)
  Skip(1);                // the end of the text
}

void TzvSQLParser::BuildPrologueItem(TzvSqlBlock& aBlock, std::vector<TzvSqlBlock::TzvFeatureSwitch>& aFeatures) {
  TRuleScope scope(*this, zvrPrologueItem);
  switch (ReadAlt()) {
  case 0: // "#L"
    Skip(1);
    aBlock.SetLogging(BuildSwitchValue());
    break;
  case 1: // "#T": the digits are converted when the block runs
    Skip(1);
    aBlock.FTimeoutStr = Take();
    break;
  case 2: { // "#OPT" "::" group "::" item [ "=" value ]
    // Passes "#OPT" and the first "::" together; the single skip after the group passes the second
    // one.
    Skip(2);
    PTokenRecord group = Take();
    Skip(1);
    PTokenRecord item = Take();
    PTokenRecord value = nullptr;
    if (ReadOpt()) {
      Skip(1);
      value = Take();
    }
    aBlock.AddSwitch(group, item, value);
    break;
  }
  case 3: // "#V"
    Skip(1);
    aBlock.SetVerboseLogging(BuildSwitchValue());
    break;
  default: { // "#F" name switch: the name as written, quotes included; the first entry for a name counts
    Skip(1);
    // The name has to be read before the switch value, because both come from the same record in
    // text order.
    TzvString name = TokenToStr(BuildName());
    aFeatures.push_back({std::move(name), BuildSwitchValue()});
    break;
  }
  }
}

bool TzvSQLParser::BuildSwitchValue() {
  TRuleScope scope(*this, zvrSwitchValue);
  const bool on = ReadAlt() == 0;
  Skip(1);
  return on;
}

TzvSqlRootNode* TzvSQLParser::BuildPrefixedStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrPrefixedStatement);
  // These values apply when a prefix is not written. A repeated prefix overrides the earlier one:
  // "#I+ #I-" leaves useIndexes false.
  bool copyBlobs = false, useIndexes = true, allowSimplification = true;
  while (ReadMore()) {
    // Opened anew in each round, because the recogniser enters this rule once per prefix.
    TRuleScope prefix(*this, zvrStatementPrefix);
    const int32_t which = ReadAlt();
    Skip(1);
    const bool on = BuildSwitchValue();
    // Follows the order of alternatives in StatementPrefix: 0 is "#B", 1 is "#I" and 2 is "#S".
    if (which == 0)
      copyBlobs = on;
    else if (which == 1)
      useIndexes = on;
    else
      allowSimplification = on;
  }
  TzvSqlRootNode* node = BuildStatement(aParent);
  // Without a node there is nothing to hold the settings, so the prefixes of such a statement have
  // no effect.
  if (node != nullptr) {
    node->SetUseIndexes(useIndexes);
    node->SetAllowSimplification(allowSimplification);
    node->SetCopyBlobs(copyBlobs);
  }
  return node;
}

TzvSqlRootNode* TzvSQLParser::BuildStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrStatement);
  return BuildStatementForm(ReadAlt(), aParent);
}

// A descendant that adds or replaces a form in StatementForm has to override this method to match,
// since the slot recorded by the one is all that the other gets.
TzvSqlRootNode* TzvSQLParser::BuildStatementForm(int32_t aSlot, TzvSqlNode* aParent) {
  switch (aSlot) {
  case 0:
    return BuildInsertStatement(aParent);
  case 1:
    return BuildUpdateStatement(aParent);
  case 2:
    return BuildDeleteStatement(aParent);
  case 3:
    return BuildLogMessageStatement(aParent);
  case 4:
    return BuildCreateStatement(aParent);
  case 5:
    return BuildDropStatement(aParent);
  case 6:
    return BuildAlterStatement(aParent);
  case 7:
    return BuildAssertStatement(aParent);
  case zvcSqlQueryStatementForm:
    return BuildQueryExpressionRule(aParent);
  case 9:
    return BuildReturnStatement(aParent);
  case 10:
    return BuildDeclareStatement(aParent);
  case 11:
    return BuildSetStatement(aParent);
  case 12:
    return BuildLeaveStatement(aParent);
  case 13:
    return BuildIterateStatement(aParent);
  case 14:
    return BuildIfStatement(aParent);
  case 15:
    return BuildWhileStatement(aParent);
  case 16:
    return BuildRepeatStatement(aParent);
  case 17:
    return BuildCallStatement(aParent);
  case 18:
    return BuildRoutineInvocation(aParent);
  case 19:
    return BuildStartTransaction(aParent);
  case 20:
    return BuildCommitStatement(aParent);
  case 21:
    return BuildRollbackStatement(aParent);
  case 22:
    return BuildTryStatement(aParent);
  case 23:
    return BuildSignalStatement(aParent);
  case 24:
    return BuildSetPasswordsStatement(aParent);
  case 25:
    return BuildUseStatement(aParent);
  case zvcSqlCompoundStatementForm:
    return BuildCompoundStatement(aParent);
  case 27:
    return BuildExecuteImmediateStatement(aParent);
  case 28:
    return BuildOpenStatement(aParent);
  case 29:
    return BuildFetchStatement(aParent);
  case 30:
    return BuildCloseStatement(aParent);
  case 31:
    return BuildEnableDisableStatement(aParent);
  default:
    break;
  }
  // Reached only when a slot was recorded for which no case exists here. Failing loudly keeps an
  // accepted statement from vanishing from the tree.
  throw EAssertionFailed(zvFormat(u"Statement form %d is not part of this parser", {aSlot}));
}

TzvSqlStatementBlock* TzvSQLParser::BuildCompoundStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCompoundStatement);
  Skip(1); // "BEGIN"
  bool atomic = false;
  if (ReadOpt()) {
    const bool negated = BuildOptionalNot();
    Skip(1); // "ATOMIC"
    // "BEGIN ATOMIC" gives true, "BEGIN NOT ATOMIC" gives false, and a plain "BEGIN" also stays
    // false.
    atomic = !negated;
  }
  TzvSqlStatementBlock* block = BuildStatementList(aParent);
  block->FAtomic = atomic;
  Skip(1); // "END"
  return block;
}

TzvSqlStatementBlock* TzvSQLParser::BuildStatementList(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrStatementList);
  // Held by the smart pointer while the statements are built under it, so the block is freed if
  // one of them throws.
  auto block = std::make_unique<TzvSqlStatementBlock>(aParent);
  ReadListStart();
  // The test comes last because the recogniser accepts no empty list.
  do
    block->AddStatement(BuildStatement(block.get()));
  while (ReadListNext());
  Skip(1); // the closing ";"
  return block.release();
}

TzvSqlStatementBlock* TzvSQLParser::BuildRoutineBody(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrRoutineBody);
  // Alternative 0 is the compound form, which already yields a block. A single statement gets a
  // block of its own, so callers receive the same node type either way; its FAtomic is left as
  // constructed.
  if (ReadAlt() == 0) return BuildCompoundStatement(aParent);
  auto block = std::make_unique<TzvSqlStatementBlock>(aParent);
  block->AddStatement(BuildStatement(block.get()));
  return block.release();
}

PTokenRecord TzvSQLParser::BuildName() {
  TRuleScope scope(*this, zvrName);
  // The result is not needed, as all three alternatives are one token, but the entry has to be
  // consumed or the next read would get it instead of its own. The token is returned as written,
  // quotes included.
  ReadAlt();
  return Take();
}

PTokenRecord TzvSQLParser::BuildNameSuffix() {
  TRuleScope scope(*this, zvrNameSuffix);
  if (!ReadOpt()) return nullptr;
  Skip(1);
  return BuildName();
}

// For a.b the result is b and aQualifier is a; for a lone b the result is b and aQualifier is nil.
// The result is thus the object's own name in both cases.
PTokenRecord TzvSQLParser::BuildQualifiedName(PTokenRecord& aQualifier) {
  TRuleScope scope(*this, zvrQualifiedName);
  PTokenRecord first = BuildName();
  PTokenRecord second = BuildNameSuffix();
  if (second == nullptr) {
    aQualifier = nullptr;
    return first;
  }
  aQualifier = first;
  return second;
}

bool TzvSQLParser::BuildIfExists() {
  TRuleScope scope(*this, zvrIfExists);
  if (!ReadOpt()) return false;
  // IF and EXISTS are matched together or not at all, so one answer covers both tokens.
  Skip(2);
  return true;
}

bool TzvSQLParser::ReadOptionalWord(int32_t aRule) {
  // aRule has to be the id under which the word was recognised, since both passes open a scope for
  // it.
  TRuleScope scope(*this, aRule);
  if (!ReadOpt()) return false;
  Skip(1);
  return true;
}

bool TzvSQLParser::BuildOptionalAs() { return ReadOptionalWord(zvrOptionalAs); }
bool TzvSQLParser::BuildOptionalTo() { return ReadOptionalWord(zvrOptionalTo); }
bool TzvSQLParser::BuildOptionalNot() { return ReadOptionalWord(zvrOptionalNot); }

std::vector<PTokenRecord> TzvSQLParser::BuildIdentifierList() {
  TRuleScope scope(*this, zvrIdentifierList);
  std::vector<PTokenRecord> names;
  ReadListStart();
  do
    names.push_back(Take());
  while (ReadListNext());
  return names;
}

PTokenRecord TzvSQLParser::BuildDescriptionClause() {
  TRuleScope scope(*this, zvrDescriptionClause);
  // Nil means that the clause is absent. A clause with an empty literal still returns its token,
  // so callers can tell the two apart.
  if (!ReadOpt()) return nullptr;
  Skip(1);
  return Take();
}

// ---- Callers' entry points and messages --------------------------------------------------------------------------

namespace {

int32_t zvsqlShifted(int32_t aLine, int32_t aPos, int32_t aLineOneShift) {
  return aLine == 1 ? aPos + aLineOneShift : aPos;
}

} // namespace

TzvString zvSqlInvalidTokenMessage(const TTokenList& aTokens, int32_t aLineOneShift) {
  int32_t line = 1, pos = 1;
  if (aTokens.Count() > 0) {
    const int32_t last = aTokens.Count() - 1;
    line = aTokens.GetTokenEndLine(last);
    pos = aTokens.GetTokenEndPos(last);
  }
  return zvFormat(u"Invalid token: error at line %d pos %d", {line, zvsqlShifted(line, pos, aLineOneShift)});
}

TzvString zvSqlSyntaxErrorMessage(const TBaseParser& aParser, bool aExpressionPrefix, int32_t aLineOneShift) {
  const TTokenList& tokens = *aParser.TokenList();
  // A pass ended by the mark stack before any failure was noted reports the first token.
  const int32_t at = std::max(aParser.FailedTokenIndex(), 0);
  TzvString expected = aParser.ExpectedTokensString();
  if (expected.empty()) expected = aParser.TokenName(zvtkEof);
  // This is a plain text search in the finished list of expected tokens. An expected text of
  // "SUBSTRING" becomes "<builtin_function>, <stored_function>, SUBSTRING".
  if (aExpressionPrefix && expected.find(u"SUBSTRING") != TzvString::npos)
    expected = u"<builtin_function>, <stored_function>, " + expected;
  const int32_t line = tokens.GetTokenStartLine(at);
  const int32_t pos = zvsqlShifted(line, tokens.GetTokenStartPos(at), aLineOneShift);
  return zvFormat(u"Syntax error at line %d pos %d: %s expected", {line, pos, expected});
}

namespace zvsql_detail {

std::unique_ptr<TTokenList> TokenizeOrRaise(const TzvString& aText, int32_t aLineOneShift) {
  std::unique_ptr<TTokenList> tokens;
  TzvSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(aText.data(), aText.size(), false, false, tokens)) {
    // The position comes from the tokens formed before the bad one, so the tokenizer has to hand
    // over its list on failure too. The message is complete before the list is freed by the throw.
    const TzvString message = zvSqlInvalidTokenMessage(*tokens, aLineOneShift);
    throw EzvInternalSQLException(message);
  }
  return tokens;
}

// Call it right after the failed first pass, while the parser still holds the failed token and the
// expected ones.
void RaiseSyntaxError(const TBaseParser& aParser, bool aExpressionPrefix, int32_t aLineOneShift) {
  throw EzvInternalSQLException(zvSqlSyntaxErrorMessage(aParser, aExpressionPrefix, aLineOneShift));
}

void ChargeSource(TzvSqlMemoryAccount& aAccount, const TzvString& aText, const TTokenList& aTokens) {
  // The factor 2 stands for the text and its source copy: 1000 units of two bytes each come to
  // 4000 bytes, plus the token pages.
  aAccount.Charge(2 * aText.size() * sizeof(char16_t) + static_cast<uint64_t>(aTokens.PageCount()) * zvcTokenPageSize);
}

// Needs the very string that was tokenized, because the tokens point into its buffer and the
// length is the distance between two addresses. A copy or a moved short string would give a
// meaningless distance. The list must hold at least the end-of-text token, which is the last one
// and marks the cut.
TzvString SourceUpToEnd(const TzvString& aText, const TTokenList& aTokens) {
  const int32_t last = aTokens.Count() - 1;
  const auto end = static_cast<std::size_t>(aTokens.GetTokenBufferStart(last) - aText.data());
  return aText.substr(0, end);
}

} // namespace zvsql_detail
