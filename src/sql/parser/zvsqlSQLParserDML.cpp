// The data-manipulation and transaction grammar of TzvSQLParser: INSERT (DEFAULT VALUES, VALUES rows or a query),
// UPDATE, DELETE, START TRANSACTION, COMMIT and ROLLBACK, and the merge of a run of INSERT ... VALUES statements of
// one script into one statement.
//
// The merge: an INSERT with VALUES that follows an INSERT with VALUES into the same table (names identical to the
// character, database qualifiers alike), with equal column lists (or none), no parameters and deterministic values
// in both, hands its rows to the earlier statement and builds no statement of its own. The merged statement runs
// once, under one implicit transaction, so a failing row undoes the rows of the lines before it.
#include <optional>

#include "zvsqlCondTree.h"
#include "zvsqlDML.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldRef.h"
#include "zvsqlLiteral.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExp.h"

// ---- Pass 1 -------------------------------------------------------------------------------------------------------

// insert_statement: "INSERT" "INTO" qualified_name
//                   ( "DEFAULT" "VALUES" | optional_column_list ( values_clause | query_expression ) )
bool TzvSQLParser::InsertStatement() {
  TRuleScope scope(*this, zvrInsertStatement);
  return SeqIn(Tok(zvtk_INSERT), Tok(zvtk_INTO), Rule(&TzvSQLParser::QualifiedName), [this] {
    return Alt([this] { return SeqIn(Tok(zvtk_DEFAULT), Tok(zvtk_VALUES)); },
               [this] {
                 return SeqIn(Rule(&TzvSQLParser::OptionalColumnList), [this] {
                   return Alt(Rule(&TzvSQLParser::ValuesClause), Rule(&TzvSQLParser::QueryExpressionRule));
                 });
               });
  });
}

// values_clause: "VALUES" value_row { "," value_row }
bool TzvSQLParser::ValuesClause() {
  TRuleScope scope(*this, zvrValuesClause);
  return SeqIn(Tok(zvtk_VALUES), [this] { return List(Rule(&TzvSQLParser::ValueRow), zvtkComma); });
}

// value_row: "(" value_item { "," value_item } ")"
// Kept by shape as its items are: the rows of a long list mostly repeat the kinds of their tokens (a row of lone
// literals, parameters or names looks at its own tokens only), and one replay then stands for the whole row.
bool TzvSQLParser::ValueRow() {
  TRuleScope scope(*this, zvrValueRow);
  return Shaped(zvrValueRow, [this] {
    return SeqIn(Tok(zvtkLParen), [this] { return List(Rule(&TzvSQLParser::ValueItem), zvtkComma); },
                 Tok(zvtkRParen));
  });
}

// value_item: "DEFAULT" | "NULL" | simple_expression
// The expression is the last alternative and nothing retries a VALUES list at the same token, so its result is not
// memoised: a long VALUES list would otherwise store the codes of every item once more. Items are kept by shape
// instead: a lone literal, parameter or name before "," or ")" looks at two or three tokens, and the items of a long
// list repeat a handful of such shapes.
bool TzvSQLParser::ValueItem() {
  TRuleScope scope(*this, zvrValueItem);
  return Shaped(zvrValueItem, [this] {
    return Alt(Tok(zvtk_DEFAULT), Tok(zvtk_NULL), Rule(&TzvSQLParser::SimpleExpressionOnce));
  });
}

// update_statement: "UPDATE" table_primary "SET" set_clause { "," set_clause } [ where_clause ]
bool TzvSQLParser::UpdateStatement() {
  TRuleScope scope(*this, zvrUpdateStatement);
  return SeqIn(Tok(zvtk_UPDATE), Rule(&TzvSQLParser::TablePrimary), Tok(zvtk_SET),
               [this] { return List(Rule(&TzvSQLParser::SetClause), zvtkComma); },
               [this] { return Opt(Rule(&TzvSQLParser::WhereClause)); });
}

// set_clause: qualified_name "=" ( "NULL" | simple_expression | "DEFAULT" )
bool TzvSQLParser::SetClause() {
  TRuleScope scope(*this, zvrSetClause);
  return SeqIn(Rule(&TzvSQLParser::QualifiedName), Tok(zvtkEqual),
               [this] { return Alt(Tok(zvtk_NULL), Rule(&TzvSQLParser::SimpleExpression), Tok(zvtk_DEFAULT)); });
}

// delete_statement: "DELETE" "FROM" table_primary [ where_clause ]
bool TzvSQLParser::DeleteStatement() {
  TRuleScope scope(*this, zvrDeleteStatement);
  return SeqIn(Tok(zvtk_DELETE), Tok(zvtk_FROM), Rule(&TzvSQLParser::TablePrimary),
               [this] { return Opt(Rule(&TzvSQLParser::WhereClause)); });
}

// where_clause: "WHERE" condition
bool TzvSQLParser::WhereClause() {
  TRuleScope scope(*this, zvrWhereClause);
  return SeqIn(Tok(zvtk_WHERE), Rule(&TzvSQLParser::Condition));
}

// start_transaction_statement: "START" "TRANSACTION" [ "SERIALIZABLE" | "SNAPSHOT" ]
bool TzvSQLParser::StartTransactionStatement() {
  TRuleScope scope(*this, zvrStartTransaction);
  return SeqIn(Tok(zvtk_START), Tok(zvtk_TRANSACTION),
               [this] { return Opt([this] { return AltTok({zvtk_SERIALIZABLE, zvtk_SNAPSHOT}); }); });
}

// commit_statement: "COMMIT" [ "WORK" ]
bool TzvSQLParser::CommitStatement() {
  TRuleScope scope(*this, zvrCommitStatement);
  return SeqIn(Tok(zvtk_COMMIT), [this] { return Opt(Tok(zvtk_WORK)); });
}

// rollback_statement: "ROLLBACK" [ "WORK" ]
bool TzvSQLParser::RollbackStatement() {
  TRuleScope scope(*this, zvrRollbackStatement);
  return SeqIn(Tok(zvtk_ROLLBACK), [this] { return Opt(Tok(zvtk_WORK)); });
}

// ---- Pass 2 -------------------------------------------------------------------------------------------------------

namespace {

// The earlier INSERT of the script that aNew's VALUES rows may join, or nil (the merge rule in the unit's head).
TzvSqlINSERT* zvsqlInsertMergeTarget(TzvSqlNode* aParent, TzvSqlINSERT& aNew) {
  // Only statements of the script itself merge, never those of a compound statement.
  auto* block = dynamic_cast<TzvSqlBlock*>(aParent);
  if (block == nullptr || aNew.FValueListList == nullptr) return nullptr;
  auto* last = dynamic_cast<TzvSqlINSERT*>(block->LastStatement());
  if (last == nullptr || last->FDefaultValues || last->FValueListList == nullptr) return nullptr;
  if (!TokensIdentical(last->FTableName.Token, aNew.FTableName.Token)) return nullptr;
  const PTokenRecord db1 = last->FDatabaseName.Token, db2 = aNew.FDatabaseName.Token;
  if ((db1 != nullptr || db2 != nullptr) && !TokensIdentical(db1, db2)) return nullptr;
  if (last->Parameters() != 0 || aNew.Parameters() != 0) return nullptr;
  if (!last->FValueListList->IsDeterministic() || !aNew.FValueListList->IsDeterministic()) return nullptr;
  if (!TzvSqlNodeList::Identical(last->FInsertColumnList, aNew.FInsertColumnList)) return nullptr;
  return last;
}

// What a VALUES row and one small value (item, expression, term, factor, literal) hold, as charged to the memory
// budget; a longer value holds more, so the charge is a lower bound.
constexpr uint64_t cValueRowBytes = sizeof(TzvSqlValueList) + 64;
constexpr uint64_t cValueItemBytes = sizeof(TzvSqlValueItem) + sizeof(TzvSqlSimpleExpression) + sizeof(TzvSqlTerm) +
                                     sizeof(TzvSqlFacLit) + 128;
// The row from which a VALUES list's nodes come from an arena.
constexpr int32_t cValueRowsBeforeArena = 9;

} // namespace

TzvSqlINSERT* TzvSQLParser::BuildInsertStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrInsertStatement);
  TzvSqlNodeHolder<TzvSqlINSERT> insert(new TzvSqlINSERT(aParent));
  Skip(2); // "INSERT" "INTO"
  PTokenRecord database = nullptr;
  insert->FTableName.SetToken(BuildQualifiedName(database));
  if (database != nullptr) insert->FDatabaseName.SetToken(database);
  if (ReadAlt() == 0) {
    Skip(2); // "DEFAULT" "VALUES"
    insert->FDefaultValues = true;
    return insert.release();
  }
  insert->FInsertColumnList = BuildOptionalColumnList(insert.get());
  if (ReadAlt() != 0) {
    insert->FTableExp = BuildQueryExpressionRule(insert.get());
    return insert.release();
  }
  const int32_t valuesToken = TokenPtr, valuesCode = CodePtr;
  insert->FValueListList = new TzvSqlValueListList(insert.get());
  const uint64_t charged = BuildValuesClause(insert->FValueListList);
  TzvSqlINSERT* earlier = zvsqlInsertMergeTarget(aParent, *insert);
  if (earlier == nullptr) return insert.release();
  // Merged: the rows are built once more, straight into the earlier statement's VALUES list (their parent and
  // owner are then that list and that statement), and this statement is dropped. Pass 2 reads the same codes
  // again; the rows hold no parameter, so nothing is counted twice.
  const int32_t endToken = TokenPtr, endCode = CodePtr;
  TokenPtr = valuesToken;
  CodePtr = valuesCode;
  BuildValuesClause(earlier->FValueListList);
  if (TokenPtr != endToken || CodePtr != endCode) throw EAssertionFailed(u"VALUES rows built twice differ");
  insert.reset();
  FTreeAccount.Release(charged);
  return nullptr;
}

uint64_t TzvSQLParser::BuildValuesClause(TzvSqlValueListList* aRows) {
  TRuleScope scope(*this, zvrValuesClause);
  uint64_t charged = 0;
  const auto charge = [&](uint64_t aBytes) {
    FTreeAccount.Charge(aBytes);
    charged += aBytes;
  };
  Skip(1); // "VALUES"
  ReadListStart();
  int32_t rowItems = 0;
  // The rows of a long list take their nodes from one arena: a node costs a few instructions to take and to free
  // instead of a block of the memory manager's each way. A short list (most statements) keeps plain blocks.
  std::optional<TzvSqlNodeArenaScope> arena;
  int32_t rows = 0;
  do {
    if (++rows == cValueRowsBeforeArena) arena.emplace();
    TRuleScope rowScope(*this, zvrValueRow);
    charge(cValueRowBytes);
    TzvSqlNodeHolder<TzvSqlValueList> row(new TzvSqlValueList(aRows));
    // Rows of one VALUES clause mostly hold as many items as the row before.
    row->Reserve(rowItems);
    Skip(1); // "("
    ReadListStart();
    do {
      TRuleScope itemScope(*this, zvrValueItem);
      charge(cValueItemBytes);
      // Items are created under the VALUES list, as the statement expects them.
      TzvSqlNodeHolder<TzvSqlValueItem> item(new TzvSqlValueItem(aRows));
      switch (ReadAlt()) {
      case 0:
        Skip(1);
        item->SetDefault(true);
        break;
      case 1:
        Skip(1); // NULL: neither DEFAULT nor a value
        break;
      default:
        BuildValueItemExpression(item.get());
        break;
      }
      row->AddItem(item.get());
      item.release();
    } while (ReadListNext());
    Skip(1); // ")"
    rowItems = row->Count();
    aRows->AddRow(row.get());
    row.release();
  } while (ReadListNext());
  return charged;
}

void TzvSQLParser::BuildValueItemExpression(TzvSqlValueItem* aItem) {
  // The codes of a lone literal, read as BuildSimpleExpression, BuildTerm and BuildFactor read them: the factor's
  // sign and alternative, the literal, then no further factor and no further term. Anything else is read again from
  // the start as an expression. Interval literals (one may hold a parameter, numbered when built) and the NULL
  // literal always take the expression.
  // An integer literal, and a float literal that is a short plain decimal, are kept in the item as their values
  // (read as BuildLiteralForm reads them), without a node.
  const int32_t startToken = TokenPtr, startCode = CodePtr;
  const PTokenRecord location = PrevToken();
  TzvSqlNodeHolder<TzvSqlLiteral> literal;
  bool integer = false;
  int64_t integerValue = 0;
  PTokenRecord floatToken = nullptr;
  double floatValue = 0;
  bool minus = false;
  {
    TRuleScope expressionScope(*this, zvrSimpleExpression);
    {
      TRuleScope termScope(*this, zvrTerm);
      {
        TRuleScope factorScope(*this, zvrFactor);
        minus = ReadOpt();
        if (minus) Skip(1);
        if (ReadAlt() == 0) {
          TRuleScope literalScope(*this, zvrLiteral);
          const auto form = static_cast<TLiteralForm>(ReadAlt());
          if (form == TLiteralForm::Integer) {
            Skip(1);
            integerValue = PrevTokenAsInt64();
            integer = true;
          } else if (form == TLiteralForm::Float) {
            const PTokenRecord token = Take();
            if (TzvSqlFloatLiteral::ShortDecimalValue(token, floatValue)) {
              floatToken = token;
            } else {
              TzvSqlNodeHolder<TzvSqlFloatLiteral> floatLiteral(new TzvSqlFloatLiteral(aItem));
              floatLiteral->SetToken(token);
              literal.reset(floatLiteral.release());
            }
          } else if (form != TLiteralForm::Interval && form != TLiteralForm::Null) {
            literal.reset(BuildLiteralForm(form, aItem));
          }
        }
      }
      // A further factor of the term.
      if ((literal || integer || floatToken != nullptr) && ReadMore()) {
        literal.reset();
        integer = false;
        floatToken = nullptr;
      }
    }
    // A further term of the expression.
    if ((literal || integer || floatToken != nullptr) && ReadMore()) {
      literal.reset();
      integer = false;
      floatToken = nullptr;
    }
  }
  if (integer) {
    aItem->SetBareInteger(integerValue, minus, location);
    return;
  }
  if (floatToken != nullptr) {
    aItem->SetBareFloat(floatToken, floatValue, minus, location);
    return;
  }
  if (literal) {
    aItem->SetBareLiteral(literal.release(), minus, location);
    return;
  }
  TokenPtr = startToken;
  CodePtr = startCode;
  aItem->SetSimplex(BuildSimpleExpression(aItem));
}

TzvSqlUPDATE* TzvSQLParser::BuildUpdateStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrUpdateStatement);
  TzvSqlNodeHolder<TzvSqlUPDATE> update(new TzvSqlUPDATE(aParent));
  Skip(1); // "UPDATE"
  update->SetTableRef(BuildTablePrimary(update.get()));
  Skip(1); // "SET"
  update->FUpdateList = new TzvSqlUpdateList(update.get());
  ReadListStart();
  do {
    TzvSqlNodeHolder<TzvSqlUpdateItem> item(BuildSetClause(update.get()));
    update->FUpdateList->Add(item.get());
    item.release();
  } while (ReadListNext());
  if (ReadOpt()) update->FCondExpWhere = static_cast<TzvSqlCondExp*>(BuildWhereClause(update.get()));
  return update.release();
}

TzvSqlUpdateItem* TzvSQLParser::BuildSetClause(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrSetClause);
  TzvSqlNodeHolder<TzvSqlUpdateItem> item(new TzvSqlUpdateItem(aParent));
  // With a qualifier (x.a) only the column is kept; the qualifier is not compared with the table or its alias.
  PTokenRecord qualifier = nullptr;
  item->FColumnName.SetToken(BuildQualifiedName(qualifier));
  Skip(1); // "="
  switch (ReadAlt()) {
  case 0:
    Skip(1); // NULL: neither a value nor DEFAULT
    break;
  case 1:
    item->FSimplex = BuildSimpleExpression(item.get());
    break;
  default:
    Skip(1);
    item->FDefault = true;
    break;
  }
  return item.release();
}

TzvSqlDELETE* TzvSQLParser::BuildDeleteStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrDeleteStatement);
  TzvSqlNodeHolder<TzvSqlDELETE> del(new TzvSqlDELETE(aParent));
  Skip(2); // "DELETE" "FROM"
  del->SetTableRef(BuildTablePrimary(del.get()));
  if (ReadOpt()) del->FCondExpWhere = static_cast<TzvSqlCondExp*>(BuildWhereClause(del.get()));
  return del.release();
}

TzvSqlNode* TzvSQLParser::BuildWhereClause(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrWhereClause);
  Skip(1); // "WHERE"
  return BuildCondition(aParent);
}

TzvSqlRootNode* TzvSQLParser::BuildStartTransaction(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrStartTransaction);
  auto* node = new TzvSqlBeginTransaction(aParent);
  Skip(2); // "START" "TRANSACTION"
  if (ReadOpt()) {
    node->fSnapshot = ReadAlt() == 1; // SNAPSHOT; SERIALIZABLE is the default
    Skip(1);
  }
  return node;
}

TzvSqlRootNode* TzvSQLParser::BuildCommitStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCommitStatement);
  Skip(1);
  if (ReadOpt()) Skip(1); // "WORK" changes nothing
  return new TzvSqlCommitTransaction(aParent);
}

TzvSqlRootNode* TzvSQLParser::BuildRollbackStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrRollbackStatement);
  Skip(1);
  if (ReadOpt()) Skip(1);
  return new TzvSqlRollbackTransaction(aParent);
}
