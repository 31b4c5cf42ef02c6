// The query grammar: SELECT and its clauses, table references, joins, set operations, sort options, correlation
// names, the subquery slots of the condition grammar, the RETURN wrapper, printing back, memoisation and hostile
// sizes.
#include <optional>

#include "zvsdKeyDescriptor.h"
#include "zvsqlCPComp.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlIn.h"
#include "zvsqlInSub.h"
#include "zvsqlQueryGrammarSupport.h"
#include "zvsqlSQLTokenizer.h"
#include "zvsrRequestDeadline.h"

namespace {

// The helpers build on each other: Select calls Query, which calls Script, and Script keeps each
// compiled script in the fixture. Node pointers taken from them therefore stay valid until the
// test ends, also after further texts were compiled.
class SqlQueryGrammar : public ::testing::Test {
protected:
  // Runs before each test, so each starts from the same timeout setting whatever ran before it.
  void SetUp() override { zvSetTimeout(0, true); }

  TzvSqlBlock& Script(const TzvString& aText) {
    Scripts.push_back(zvSqlCompileScript(aText));
    // The reference leads to the block behind Root and not into the vector, so it survives a later
    // call that makes the vector grow.
    return *Scripts.back().Root;
  }
  // The one statement of the text, as a query expression.
  TzvSqlTableExp* Query(const TzvString& aText) {
    TzvSqlBlock& block = Script(aText);
    // EXPECT and not ASSERT, because the fatal GoogleTest assertions need a function that returns
    // void. The caller gets nullptr and has to stop by itself.
    EXPECT_EQ(block.Count(), 1) << zvStringToUtf8(aText);
    // The count is tested again, so that an empty text gives nullptr instead of an index out of
    // range.
    auto* exp = block.Count() == 1 ? dynamic_cast<TzvSqlTableExp*>(block.Statement(0)) : nullptr;
    EXPECT_NE(exp, nullptr) << zvStringToUtf8(aText);
    return exp;
  }
  TzvSqlSELECT* Select(const TzvString& aText) {
    // A null from Query passes through zvsqlSelectOf unharmed, so the failure is reported again
    // here with the text and the caller still gets nullptr.
    TzvSqlSELECT* select = zvsqlSelectOf(Query(aText));
    EXPECT_NE(select, nullptr) << zvStringToUtf8(aText);
    return select;
  }
  // The first FROM item of a SELECT.
  static TzvSqlTableRef* FromItem(TzvSqlSELECT* aSelect, int32_t aIndex = 0) {
    // The cast is unchecked, and the index counts from 0 and has to stay below the Count() of the
    // list.
    return static_cast<TzvSqlTableRef*>(aSelect->FTableRefList->GetItem(aIndex));
  }
  static TzvSqlSelection* Item(TzvSqlSELECT* aSelect, int32_t aIndex) {
    return static_cast<TzvSqlSelection*>(aSelect->FSelectionList->GetItem(aIndex));
  }
  // The condition of a select item (every item is a condition factor in a single term).
  static TzvSqlCondExp* ItemCondition(TzvSqlSELECT* aSelect, int32_t aIndex) {
    // A bare * is the exception: its factor is a TzvSqlFacColumn, so the cast fails and the result
    // is null. A qualified star such as t.* does have a condition.
    auto* factor = dynamic_cast<TzvSqlFacCond*>(Item(aSelect, aIndex)->SimpleExpression()->SingleFactor());
    return factor != nullptr ? factor->CondExp() : nullptr;
  }
  static TzvSqlOrderItem* OrderItem(TzvSqlSELECT* aSelect, int32_t aIndex) {
    return static_cast<TzvSqlOrderItem*>(aSelect->FOrderList->GetItem(aIndex));
  }

  // Owns the trees that the helpers hand out pointers into, so it must not be cleared in the
  // middle of a test.
  std::vector<TzvSqlCompiledScript> Scripts;
};

// A parser whose condition builder notes, for every condition built under a SELECT, whether the SELECT showed it was
// building its WHERE condition.
class TzvsqlWhereProbeParser : public TzvSQLParser {
public:
  using TzvSQLParser::TzvSQLParser;
  // Static, because zvSqlCompileScript creates the parser itself and leaves the test no instance
  // to ask. It grows over successive compiles, so a test empties it before each one.
  inline static std::vector<bool> Seen;

protected:
  // Climbs from the parent to the nearest SELECT, notes its flag and stops there, so the SELECT
  // around a subquery does not count. The note is taken before the condition is built, so a
  // condition whose build fails is in the list too. One without a SELECT above it adds nothing.
  TzvSqlNode* BuildCondition(TzvSqlNode* aParent) override {
    for (TzvSqlNode* n = aParent; n != nullptr; n = n->Parent())
      if (auto* select = dynamic_cast<TzvSqlSELECT*>(n)) {
        Seen.push_back(select->FInWhere);
        break;
      }
    return TzvSQLParser::BuildCondition(aParent);
  }
};

// A stand-in RETURN statement until the procedural grammar exists: "RETURN" query_expression in slot 9.
class TzvsqlReturnStandIn : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvsqlReturnStandIn)
  explicit TzvsqlReturnStandIn(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  // The node owns the SELECT that BuildReturnQuery made for it and has to free it here.
  ~TzvsqlReturnStandIn() override { FreeChild(FSelect); }
  TzvSqlSELECT* FSelect = nullptr;
};

class TzvsqlReturnParser : public TzvSQLParser {
public:
  // Both passes open their rule scope with this number, so the recognising side and the building
  // side name the same rule.
  enum : int32_t { rReturn = zvrFirstGrammarRule + 250 };
  using TzvSQLParser::TzvSQLParser;

protected:
  // Pass 1: slot 9 is taken over and the other slots go to the base class. What is accepted here
  // has to match token for token what BuildStatementForm reads.
  bool StatementForm(int32_t aSlot) override {
    if (aSlot != 9) return TzvSQLParser::StatementForm(aSlot);
    TRuleScope scope(*this, rReturn);
    // The query rule is passed as a lambda, so it runs when Seq gets to it and not while the
    // arguments are evaluated.
    return Seq(Tok(zvtk_RETURN), [this] { return QueryExpressionRule(); });
  }
  // Pass 2 for the same slot: it builds the node from tokens that pass 1 has already accepted.
  TzvSqlRootNode* BuildStatementForm(int32_t aSlot, TzvSqlNode* aParent) override {
    if (aSlot != 9) return TzvSQLParser::BuildStatementForm(aSlot, aParent);
    TRuleScope scope(*this, rReturn);
    // The holder keeps the node until release(). BuildReturnQuery can raise, as it does for RETURN
    // (a CROSS JOIN b) x, and the half-built node is then freed.
    TzvSqlNodeHolder<TzvsqlReturnStandIn> node(new TzvsqlReturnStandIn(aParent));
    // Steps over RETURN, which pass 1 has checked already.
    Skip(1);
    node->FSelect = BuildReturnQuery(node.get());
    return node.release();
  }
};

// Pass 1 alone over a text: the token tests it made, or -1 when the text is refused.
int64_t zvsqlParseSteps(const TzvString& aText, bool aMemo) {
  // Declared before the parser and so destroyed after it; the parser gets just a raw pointer to
  // the list.
  std::unique_ptr<TTokenList> tokens;
  TzvSQLTokenizer tokenizer;
  // A text that the tokenizer refuses and one that the grammar refuses give the same -1, which
  // callers tell from a real count by its sign.
  if (!tokenizer.Tokenize(aText.data(), aText.size(), false, false, tokens)) return -1;
  TzvSQLParser parser(tokens.get());
  // Has to come before Parse(), whose steps are being counted.
  parser.SetMemoEnabled(aMemo);
  return parser.Parse() ? parser.Steps() : -1;
}

// SELECT * FROM (SELECT * FROM ( ... SELECT a FROM t ... ) x1) x0: derived tables nested aDepth deep.
TzvString zvsqlDerivedNest(int32_t aDepth) {
  // Depth 2 gives SELECT * FROM (SELECT * FROM (SELECT a FROM t) x2) x1: the innermost alias has
  // the highest number and the outermost is x1. Depth 0 gives the plain SELECT.
  TzvString text;
  for (int32_t i = 0; i < aDepth; ++i)
    text += u"SELECT * FROM (";
  text += u"SELECT a FROM t";
  for (int32_t i = aDepth; i > 0; --i)
    text += u") x" + zvIntToDecStr(i);
  return text;
}

} // namespace

TEST_F(SqlQueryGrammar, SelectStarIsOneItemWithAnEmptyColumnReference) {
  TzvSqlSELECT* s = Select(u"SELECT * FROM t");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->FDistinct);
  ASSERT_EQ(s->FSelectionList->Count(), 1);
  TzvSqlSelection* item = Item(s, 0);
  EXPECT_EQ(item->Parent(), s->FSelectionList);
  EXPECT_EQ(item->Column(), nullptr);
  ASSERT_EQ(item->SimpleExpression()->TermCount(), 1);
  // The star is not wrapped in a condition factor as the other select items are: the factor is the
  // column itself, and a reference with an empty field name and an empty table name stands for all
  // columns.
  auto* column = dynamic_cast<TzvSqlFacColumn*>(item->SimpleExpression()->SingleFactor());
  ASSERT_NE(column, nullptr);
  ASSERT_NE(column->FieldRef(), nullptr);
  EXPECT_EQ(column->FieldRef()->FieldNameStr(), u"");
  EXPECT_EQ(column->FieldRef()->TableNameStr(), u"");
  ASSERT_EQ(s->FTableRefList->Count(), 1);
  TzvSqlTableRef* t = FromItem(s);
  // A table reference has the SELECT as its parent, while a select item has its list.
  EXPECT_EQ(t->Parent(), s);
  EXPECT_EQ(t->TablenameStr(), u"t");
  EXPECT_EQ(t->AliasStr(), u"");
  // A plain table name sits in the reference itself. TableExp is for joins and derived tables.
  EXPECT_EQ(t->TableExp(), nullptr);
  // Clauses that are not written are null pointers and not empty lists.
  EXPECT_EQ(s->FCondExpWhere, nullptr);
  EXPECT_EQ(s->FGroupColumnList, nullptr);
  EXPECT_EQ(s->FOrderList, nullptr);
}

TEST_F(SqlQueryGrammar, TopCountStartPercentAndParameters) {
  TzvSqlSELECT* s = Select(u"SELECT TOP 10 PERCENT, 5 a FROM t");
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->LimitIntExp(), nullptr);
  ASSERT_NE(s->LimitStartExp(), nullptr);
  // The first value is the row count and the one after the comma is the start: TOP 10 PERCENT, 5
  // gives 10 here and 5 in LimitStartExp. The blank in front comes from the way expressions print.
  EXPECT_EQ(s->LimitIntExp()->ToString(), u" 10");
  EXPECT_EQ(s->LimitStartExp()->ToString(), u" 5");
  EXPECT_EQ(s->LimitIntExp()->Parent(), s);
  EXPECT_TRUE(s->LimitPercent());
  // A value written as an expression goes to LimitIntExp and a parameter to LimitIntFactor, and
  // the other one of the pair stays null.
  EXPECT_EQ(s->LimitIntFactor(), nullptr);
  // The start value takes "5"; what follows is the select list: one item, the column a.
  ASSERT_EQ(s->FSelectionList->Count(), 1);
  EXPECT_EQ(ItemCondition(s, 0)->ToString(), u" a");
  EXPECT_EQ(Item(s, 0)->Column(), nullptr);
  // An alias after an expression item.
  TzvSqlSELECT* aliased = Select(u"SELECT TOP 10, 5 5 a FROM t");
  ASSERT_NE(aliased, nullptr);
  // In TOP 10, 5 5 a the first 5 is the start value, the second is the select item and a is its
  // alias. With one 5, as above, a was the item.
  ASSERT_NE(Item(aliased, 0)->Column(), nullptr);
  EXPECT_EQ(Item(aliased, 0)->Column()->ColumnNameStr(), u"a");
  EXPECT_FALSE(aliased->LimitPercent());

  // A parameter is created under the SELECT's parent and numbered in the statement; ":name" drops its name.
  TzvSqlBlock& block = Script(u"SELECT TOP ? a FROM t; SELECT TOP :n, ? b FROM u");
  ASSERT_EQ(block.Count(), 2);
  TzvSqlSELECT* first = zvsqlSelectOf(block.Statement(0));
  TzvSqlSELECT* second = zvsqlSelectOf(block.Statement(1));
  ASSERT_TRUE(first != nullptr && second != nullptr);
  ASSERT_NE(first->LimitIntFactor(), nullptr);
  EXPECT_EQ(first->LimitIntExp(), nullptr);
  EXPECT_EQ(first->LimitIntFactor()->Parent(), first->Parent());
  EXPECT_FALSE(first->LimitPercent());
  ASSERT_TRUE(second->LimitIntFactor() != nullptr && second->LimitStartFactor() != nullptr);
  // The numbers run on through the whole script: the ? of the first statement is 0, then :n is 1
  // and the last ? is 2, so the block counts 3 parameters.
  EXPECT_EQ(first->LimitIntFactor()->ParmIndex(), 0);
  EXPECT_EQ(second->LimitIntFactor()->ParmIndex(), 1);
  EXPECT_EQ(second->LimitStartFactor()->ParmIndex(), 2);
  EXPECT_EQ(block.ParmCount(), 3);
}

TEST_F(SqlQueryGrammar, SelectItemsAreWrappedConditionsWithOptionalAliases) {
  TzvSqlSELECT* s = Select(u"SELECT a x, b AS y, c, t.* FROM t");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->FSelectionList->Count(), 4);
  // A null entry marks an item without an alias: c and t.*.
  const char16_t* aliases[] = {u"x", u"y", nullptr, nullptr};
  for (int32_t i = 0; i < 4; ++i) {
    TzvSqlSelection* item = Item(s, i);
    // Expression, term, condition factor, also for a bare column and a qualified star.
    ASSERT_EQ(item->SimpleExpression()->TermCount(), 1);
    ASSERT_EQ(item->SimpleExpression()->Term(0)->FactorCount(), 1);
    TzvSqlCondExp* c = ItemCondition(s, i);
    ASSERT_NE(c, nullptr) << i;
    // Inside its wrapper each of these conditions is a single value, also for the qualified star.
    EXPECT_NE(zvsqlOnlyValue(c), nullptr) << i;
    if (aliases[i] == nullptr) {
      EXPECT_EQ(item->Column(), nullptr) << i;
    } else {
      ASSERT_NE(item->Column(), nullptr) << i;
      EXPECT_EQ(item->Column()->ColumnNameStr(), aliases[i]);
      EXPECT_EQ(item->Column()->Parent(), item);
    }
  }
  // A comparison is one item holding the comparison.
  TzvSqlSELECT* cmp = Select(u"SELECT a = b FROM t");
  ASSERT_NE(cmp, nullptr);
  ASSERT_EQ(cmp->FSelectionList->Count(), 1);
  auto* p = dynamic_cast<TzvSqlCPSimple*>(zvsqlOnlyPredicate(ItemCondition(cmp, 0)));
  // The = does not give the column an alias: a = b stays a predicate inside the item, and Column()
  // is null.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->FRelOp, TzvSqlRelOp::roEQ);
  EXPECT_EQ(Item(cmp, 0)->Column(), nullptr);
  // The wrapper does not print: the items read as written, so the qualified-list test sees the qualifiers.
  TzvSqlSELECT* q = Select(u"SELECT t.a, T.b AS c FROM t");
  ASSERT_NE(q, nullptr);
  // Each item prints with a blank of its own and the list puts a comma and a blank between them,
  // hence the two blanks before T.b.
  EXPECT_EQ(zvStringToUtf8(q->FSelectionList->ToString()), " t.a,  T.b AS c");
  // T.b counts as qualified by t, so the comparison of qualifiers ignores case.
  EXPECT_TRUE(q->FSelectionList->IsQualifiedColumnList(u"t"));
  // The one pair of parentheses printed is the pair in the text.
  EXPECT_EQ(zvStringToUtf8(Select(u"SELECT -(t.d) FROM t")->FSelectionList->ToString()), " -  (t.d)");
  // One column without a qualifier is enough to make the answer false.
  EXPECT_FALSE(Select(u"SELECT t.a, b FROM t")->FSelectionList->IsQualifiedColumnList(u"t"));
}

TEST_F(SqlQueryGrammar, IntoKeepsDatabaseAndTableNames) {
  TzvSqlSELECT* s = Select(u"SELECT a INTO d.n FROM t");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->TargetDatabasestr(), u"d");
  EXPECT_EQ(s->TargetTablestr(), u"n");
  TzvSqlSELECT* plain = Select(u"SELECT a INTO n FROM t");
  ASSERT_NE(plain, nullptr);
  // An unqualified target leaves the database node null, while the name still goes to the table.
  EXPECT_EQ(plain->TargetDatabase(), nullptr);
  EXPECT_EQ(plain->TargetTablestr(), u"n");
}

// Uses the probe parser to see the flag from inside the build. On the finished tree it is off
// again, so a look at the result alone could not show that it had been set.
TEST_F(SqlQueryGrammar, InWhereIsSetExactlyWhileTheWhereConditionIsBuilt) {
  TzvsqlWhereProbeParser::Seen.clear();
  const TzvSqlCompiledScript c = zvSqlCompileScript<TzvsqlWhereProbeParser>(
      u"SELECT a = 1 FROM t WHERE b = 1 GROUP BY a HAVING c = 1 ORDER BY a");
  // Select item, WHERE, HAVING.
  EXPECT_EQ(TzvsqlWhereProbeParser::Seen, (std::vector<bool>{false, true, false}));
  // The flag belongs to the build and must not stay behind on the finished SELECT.
  EXPECT_FALSE(zvsqlSelectOf(c.Root->Statement(0))->FInWhere);
  // A failing WHERE condition: the statement is not built.
  TzvsqlWhereProbeParser::Seen.clear();
  EXPECT_NE(zvsqlScriptRaised<TzvsqlWhereProbeParser>(u"SELECT a FROM t WHERE b = NULL"), "(none)");
  // Two entries show that b = NULL failed while its condition was being built. Had pass 1 refused
  // the text, no condition would have been built and the list would be empty.
  EXPECT_EQ(TzvsqlWhereProbeParser::Seen, (std::vector<bool>{false, true}));
}

// The text reads as (a JOIN b ON p) JOIN c USING (k, l). The last join is therefore the outermost
// node, and the earlier one hangs below its left operand.
TEST_F(SqlQueryGrammar, JoinsNestToTheLeftThroughAliaslessReferences) {
  TzvSqlSELECT* s = Select(u"SELECT * FROM a JOIN b ON p JOIN c USING (k, l)");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->FTableRefList->Count(), 1);
  TzvSqlTableRef* from = FromItem(s);
  EXPECT_EQ(from->Parent(), s);
  EXPECT_EQ(from->AliasStr(), u"");
  TzvSqlTableExp* e = from->TableExp();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Parent(), from);
  TzvSqlJoinTableExp* outer = e->FJoinTableExp;
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->Parent(), e);
  EXPECT_EQ(outer->JoinType(), TzvSqlJoinType::jtInner);
  EXPECT_FALSE(outer->Natural());
  // ON fills CondExp and USING fills UsingList; the join leaves the other one null.
  EXPECT_EQ(outer->CondExp(), nullptr);
  ASSERT_NE(outer->UsingList(), nullptr);
  ASSERT_EQ(outer->UsingList()->Count(), 2);
  EXPECT_EQ(static_cast<TzvSqlUsingItem*>(outer->UsingList()->GetItem(1))->ColumnNameStr(), u"l");
  ASSERT_NE(outer->TableRef2(), nullptr);
  EXPECT_EQ(outer->TableRef2()->TablenameStr(), u"c");
  EXPECT_EQ(outer->TableRef2()->Parent(), outer);
  // The left operand: a reference without alias holding a query expression that holds the inner join.
  TzvSqlTableRef* left = outer->TableRef1();
  // A join takes table references as operands, so the inner join needs this reference around it.
  // Both its names are empty, which tells it from a real table.
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->Parent(), outer);
  EXPECT_EQ(left->TablenameStr(), u"");
  EXPECT_EQ(left->AliasStr(), u"");
  TzvSqlTableExp* wrapper = left->TableExp();
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->Parent(), left);
  TzvSqlJoinTableExp* inner = wrapper->FJoinTableExp;
  ASSERT_NE(inner, nullptr);
  // The inner join lives under the wrapper, which is its statement.
  EXPECT_EQ(inner->Parent(), wrapper);
  EXPECT_EQ(inner->Owner(), wrapper);
  EXPECT_EQ(inner->JoinType(), TzvSqlJoinType::jtInner);
  ASSERT_NE(inner->CondExp(), nullptr);
  EXPECT_EQ(inner->CondExp()->Parent(), inner);
  // Parent and Owner differ here: the parent is the join, while the owner skips the join and is
  // the query expression that holds it. The operands of the join behave alike.
  EXPECT_EQ(inner->CondExp()->Owner(), wrapper);
  EXPECT_EQ(inner->TableRef1()->TablenameStr(), u"a");
  EXPECT_EQ(inner->TableRef2()->TablenameStr(), u"b");
  EXPECT_EQ(inner->TableRef1()->Owner(), wrapper);
}

TEST_F(SqlQueryGrammar, JoinKindsNaturalAndCross) {
  const struct {
    TzvString Text;
    TzvSqlJoinType Type;
    bool Natural;
  } cases[] = {
      {u"SELECT * FROM a NATURAL LEFT OUTER JOIN b", TzvSqlJoinType::jtLeftOuter, true},
      {u"SELECT * FROM a LEFT JOIN b ON 1 = 1", TzvSqlJoinType::jtLeftOuter, false},
      {u"SELECT * FROM a RIGHT OUTER JOIN b ON 1 = 1", TzvSqlJoinType::jtRightOuter, false},
      {u"SELECT * FROM a FULL JOIN b USING (k)", TzvSqlJoinType::jtFullOuter, false},
      {u"SELECT * FROM a NATURAL INNER JOIN b", TzvSqlJoinType::jtInner, true},
      {u"SELECT * FROM a CROSS JOIN b", TzvSqlJoinType::jtCross, false},
  };
  // OUTER may be left out: LEFT JOIN and LEFT OUTER JOIN both give jtLeftOuter. NATURAL is not a
  // join type but a flag beside it, so it combines with jtInner as well as with jtLeftOuter.
  for (const auto& k : cases) {
    SCOPED_TRACE(zvStringToUtf8(k.Text));
    TzvSqlSELECT* s = Select(k.Text);
    ASSERT_NE(s, nullptr);
    TzvSqlJoinTableExp* j = FromItem(s)->TableExp()->FJoinTableExp;
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->JoinType(), k.Type);
    EXPECT_EQ(j->Natural(), k.Natural);
    EXPECT_EQ(j->TableRef1()->TablenameStr(), u"a");
    EXPECT_EQ(j->TableRef2()->TablenameStr(), u"b");
  }
  TzvSqlSELECT* natural = Select(u"SELECT * FROM a NATURAL LEFT OUTER JOIN b");
  ASSERT_NE(natural, nullptr);
  // A natural join stores neither a condition nor a column list. The Natural flag alone tells that
  // it joins on common columns.
  EXPECT_EQ(FromItem(natural)->TableExp()->FJoinTableExp->CondExp(), nullptr);
  EXPECT_EQ(FromItem(natural)->TableExp()->FJoinTableExp->UsingList(), nullptr);
}

TEST_F(SqlQueryGrammar, TableFunctionsNeedACorrelationName) {
  TzvSqlSELECT* s = Select(u"SELECT * FROM TABLE(f(1, 'x')) r");
  ASSERT_NE(s, nullptr);
  TzvSqlTableRef* ref = FromItem(s);
  EXPECT_EQ(ref->FuncNameStr(), u"f");
  // The function name has a field of its own and the table name stays empty, which tells this
  // reference from one to a table.
  EXPECT_EQ(ref->TablenameStr(), u"");
  EXPECT_EQ(ref->AliasStr(), u"r");
  ASSERT_EQ(ref->ParmCount(), 2);
  EXPECT_EQ(ref->GetParm(0)->ValueExp()->ToString(), u" 1");
  EXPECT_NE(dynamic_cast<TzvSqlFacLit*>(ref->GetParm(1)->ValueExp()->SingleFactor()), nullptr);
  // The arguments hang under the table reference, since there is no call node between them.
  EXPECT_EQ(ref->GetParm(1)->ValueExp()->Parent(), ref);
  TzvSqlTableRef* qualified = FromItem(Select(u"SELECT * FROM TABLE(d.g()) AS q"));
  EXPECT_EQ(qualified->FuncNameStr(), u"g");
  EXPECT_EQ(qualified->DatabaseNameStr(), u"d");
  EXPECT_EQ(qualified->ParmCount(), 0);
  // rfind with position 0 tests for a prefix, so the place and the expected tokens that follow in
  // the message are left open.
  EXPECT_EQ(zvsqlScriptRaised(u"SELECT * FROM TABLE(f(1, 'x'))").rfind("EzvBaseException: Syntax error", 0), 0u);
}

// Parentheses in FROM put a query expression between the reference and the inner query: the
// reference holds the wrapper, and the wrapper holds the query in FNestedTableExp.
TEST_F(SqlQueryGrammar, DerivedTablesWrapTheirQueryAndTakeAliasAndColumnNames) {
  TzvSqlSELECT* s = Select(u"SELECT * FROM (SELECT a FROM t) AS s (c)");
  ASSERT_NE(s, nullptr);
  TzvSqlTableRef* ref = FromItem(s);
  EXPECT_EQ(ref->AliasStr(), u"s");
  ASSERT_NE(ref->ColumnList(), nullptr);
  ASSERT_EQ(ref->ColumnList()->Count(), 1);
  auto* c = dynamic_cast<TzvSqlInsertItem*>(ref->ColumnList()->GetItem(0));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ColumnNameStr(), u"c");
  TzvSqlTableExp* wrapper = ref->TableExp();
  ASSERT_NE(wrapper, nullptr);
  // Of its three forms a wrapper uses just the nested one; the SELECT is found one level further
  // down.
  EXPECT_EQ(wrapper->FJoinTableExp, nullptr);
  EXPECT_EQ(wrapper->FNonJoinTableExp, nullptr);
  ASSERT_NE(wrapper->FNestedTableExp, nullptr);
  EXPECT_EQ(wrapper->FNestedTableExp->Parent(), wrapper);
  TzvSqlSELECT* inner = zvsqlSelectOf(wrapper->FNestedTableExp);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(FromItem(inner)->TablenameStr(), u"t");
  // Several FROM items in order, a joined derived table with alias and column names.
  TzvSqlSELECT* many = Select(u"SELECT * FROM (SELECT a FROM t) s, u, (v CROSS JOIN w) x (p, q)");
  ASSERT_NE(many, nullptr);
  ASSERT_EQ(many->FTableRefList->Count(), 3);
  EXPECT_EQ(FromItem(many, 0)->AliasStr(), u"s");
  EXPECT_EQ(FromItem(many, 1)->TablenameStr(), u"u");
  TzvSqlTableRef* joined = FromItem(many, 2);
  EXPECT_EQ(joined->AliasStr(), u"x");
  EXPECT_EQ(joined->ColumnList()->Count(), 2);
  ASSERT_NE(joined->TableExp()->FNestedTableExp, nullptr);
  // The parentheses of (v CROSS JOIN w) cost the same extra level: the join is in the nested
  // expression and not in the wrapper.
  EXPECT_NE(joined->TableExp()->FNestedTableExp->FJoinTableExp, nullptr);
}

// Checks how operators and operands are spread over the tree: UNION and EXCEPT are kept at the
// level of the query expression, INTERSECT inside a term.
TEST_F(SqlQueryGrammar, SetOperationsFormOneFlatListAndIntersectBindsTighter) {
  TzvSqlTableExp* e = Query(u"SELECT a FROM t UNION ALL SELECT a FROM u EXCEPT SELECT a FROM v");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->FNonJoinTableExp, nullptr);
  // Three SELECTs make two set terms: the first operand sits in FNonJoinTableExp, and each further
  // term carries the operator written in front of it. Here u goes with UNION ALL and v with
  // EXCEPT.
  ASSERT_EQ(e->SetTermCount(), 2);
  EXPECT_EQ(e->FSetTerms[0]->FSetOp, TzvSqlSetOp::soUnion);
  EXPECT_TRUE(e->FSetTerms[0]->FAll);
  EXPECT_EQ(e->FSetTerms[1]->FSetOp, TzvSqlSetOp::soExcept);
  EXPECT_FALSE(e->FSetTerms[1]->FAll);
  EXPECT_EQ(e->FSetTerms[1]->Parent(), e);

  TzvSqlTableExp* i = Query(u"SELECT a FROM t UNION DISTINCT SELECT a FROM u INTERSECT ALL SELECT a FROM v "
                            u"INTERSECT SELECT a FROM w");
  ASSERT_NE(i, nullptr);
  // The text reads as t UNION (u INTERSECT ALL v INTERSECT w). That leaves one set term, which
  // starts with u and has v and w as its set primaries 0 and 1.
  ASSERT_EQ(i->SetTermCount(), 1);
  TzvSqlNonJoinTableTerm* term = i->FSetTerms[0];
  // UNION DISTINCT is stored like a plain UNION, as the absence of ALL.
  EXPECT_FALSE(term->FAll);
  ASSERT_EQ(term->SetPrimariesCount(), 2);
  // FAll sits on the right-hand operand of each INTERSECT, so v has it set and w has not.
  EXPECT_TRUE(term->GetSetPrimary(0)->FAll);
  EXPECT_FALSE(term->GetSetPrimary(1)->FAll);
  EXPECT_EQ(term->GetSetPrimary(1)->Parent(), term);
  EXPECT_EQ(FromItem(term->GetSetPrimary(1)->FSelectSt)->TablenameStr(), u"w");
  // A joined table follows UNION only in parentheses.
  EXPECT_NE(zvsqlScriptRaised(u"SELECT a FROM t UNION a CROSS JOIN b"), "(none)");
  EXPECT_EQ(zvsqlScriptRaised(u"SELECT a FROM t UNION (SELECT b FROM u)"), "(none)");
}

TEST_F(SqlQueryGrammar, ParenthesesChooseTheFirstMatchingAlternative) {
  // A parenthesised SELECT is a non-join query expression: a primary holding the inner one.
  TzvSqlTableExp* e = Query(u"(SELECT a FROM t)");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->FNonJoinTableExp, nullptr);
  // The non-join form matches first, so FNestedTableExp stays null for a parenthesised SELECT that
  // is a statement. In FROM the query of a derived table does go to FNestedTableExp.
  EXPECT_EQ(e->FNestedTableExp, nullptr);
  TzvSqlNonJoinTablePrimary* p = e->FNonJoinTableExp->FNonJoinTableTerm->FNonJoinTablePrimary;
  EXPECT_EQ(p->FSelectSt, nullptr);
  // The parentheses survive as one more level: the primary has no SELECT itself but a non-join
  // expression whose own primary has it.
  ASSERT_NE(p->FNonJoinTableExp, nullptr);
  EXPECT_NE(p->FNonJoinTableExp->FNonJoinTableTerm->FNonJoinTablePrimary->FSelectSt, nullptr);
  // A parenthesised join reaches the parenthesised query.
  TzvSqlTableExp* j = Query(u"(a JOIN b ON a.x = b.x)");
  ASSERT_NE(j, nullptr);
  // The non-join form cannot match a join, so this text falls through to the next alternative.
  EXPECT_EQ(j->FNonJoinTableExp, nullptr);
  ASSERT_NE(j->FNestedTableExp, nullptr);
  EXPECT_NE(j->FNestedTableExp->FJoinTableExp, nullptr);
  // A joined table without SELECT is a complete statement; a plain table name is none.
  TzvSqlTableExp* cross = Query(u"a CROSS JOIN b");
  ASSERT_NE(cross, nullptr);
  EXPECT_EQ(cross->FJoinTableExp->JoinType(), TzvSqlJoinType::jtCross);
  EXPECT_NE(zvsqlScriptRaised(u"a"), "(none)");
}

// The six items go through the forms of the sort key and the NULLS variants. The second query then
// looks at the collation clauses.
TEST_F(SqlQueryGrammar, OrderByItemsAndSortOptions) {
  TzvSqlSELECT* s = Select(u"SELECT a FROM t ORDER BY 2 DESC NULLS LAST, a NO NULLS, b NULLS ONLY, "
                           u"t.c ASC NULLS FIRST, d IGNORE CASE IGNORE CASE, e");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->FOrderList->Count(), 6);
  const struct {
    // The position written in the text, counted from 1, or 0 when the item names a column: ORDER
    // BY 2 gives 2 and no column node.
    int32_t Index;
    const char16_t* Table;
    const char16_t* Field;
    bool Descending;
    bool IgnoreCase;
    // An item without a NULLS clause gets nbTop, the same as NULLS FIRST. NO NULLS filters the
    // nulls out and NULLS ONLY filters out the rest.
    TzvNullBehaviour Nulls;
  } expected[] = {
      {2, nullptr, nullptr, true, false, TzvNullBehaviour::nbBottom},
      {0, u"", u"a", false, false, TzvNullBehaviour::nbFilterNull},
      {0, u"", u"b", false, false, TzvNullBehaviour::nbFilterNonNull},
      {0, u"t", u"c", false, false, TzvNullBehaviour::nbTop},
      {0, u"", u"d", false, true, TzvNullBehaviour::nbTop},
      {0, u"", u"e", false, false, TzvNullBehaviour::nbTop},
  };
  // The item d repeats IGNORE CASE; this is accepted and gives the same flag as writing it once.
  for (int32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    TzvSqlOrderItem* item = OrderItem(s, i);
    EXPECT_EQ(item->Parent(), s);
    EXPECT_EQ(item->Index(), expected[i].Index);
    if (expected[i].Field == nullptr) {
      EXPECT_EQ(item->Column(), nullptr);
    } else {
      ASSERT_NE(item->Column(), nullptr);
      EXPECT_EQ(item->Column()->TableNameStr(), expected[i].Table);
      EXPECT_EQ(item->Column()->FieldNameStr(), expected[i].Field);
    }
    EXPECT_EQ(item->Descending(), expected[i].Descending);
    EXPECT_EQ(item->IgnoreCase(), expected[i].IgnoreCase);
    EXPECT_EQ(item->NullBehaviour(), expected[i].Nulls);
    // Without a collation clause: no locale, no name, no compare flags.
    EXPECT_EQ(item->LocaleInt(), 0);
    EXPECT_EQ(item->CompareFlags(), nullptr);
  }
  TzvSqlSELECT* collated =
      Select(u"SELECT a FROM t ORDER BY a COLLATE 'x' IGNORE KANA TYPE USE STRING SORT IGNORE CASE DESC, b LOCALE 7");
  ASSERT_NE(collated, nullptr);
  TzvSqlOrderItem* first = OrderItem(collated, 0);
  EXPECT_EQ(first->CollationNameStr(), u"x");
  // The flags object exists because there is a collation clause. IGNORE CASE is not among its
  // flags but has its own field on the item, checked below.
  ASSERT_NE(first->CompareFlags(), nullptr);
  EXPECT_TRUE(first->CompareFlags()->FIgnoreKanaType);
  EXPECT_TRUE(first->CompareFlags()->FUseStringSort);
  EXPECT_FALSE(first->CompareFlags()->FIgnoreWidth);
  EXPECT_TRUE(first->IgnoreCase());
  EXPECT_TRUE(first->Descending());
  TzvSqlOrderItem* second = OrderItem(collated, 1);
  // LOCALE gives the number directly, while COLLATE leaves a name.
  EXPECT_EQ(second->LocaleInt(), 7);
  ASSERT_NE(second->CompareFlags(), nullptr);
  // LOCALE without options still makes a flags object, with all five flags off. An item without a
  // collation clause has none.
  EXPECT_FALSE(second->CompareFlags()->FIgnoreKanaType || second->CompareFlags()->FIgnoreNonSpace ||
               second->CompareFlags()->FIgnoreSymbols || second->CompareFlags()->FIgnoreWidth ||
               second->CompareFlags()->FUseStringSort);
}

// Group columns take the same collation clause as sort items. The three columns have a named
// collation with an option, a numbered locale without options, and no clause.
TEST_F(SqlQueryGrammar, GroupByColumnsWithCollations) {
  TzvSqlSELECT* s = Select(u"SELECT a FROM t GROUP BY t.a COLLATE 'x' IGNORE WIDTH, a LOCALE 1033, b");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->FGroupColumnList->Count(), 3);
  auto* first = static_cast<TzvSqlGroupColumn*>(s->FGroupColumnList->GetItem(0));
  EXPECT_EQ(first->Parent(), s);
  EXPECT_EQ(first->TableNameStr(), u"t");
  EXPECT_EQ(first->FieldNameStr(), u"a");
  EXPECT_EQ(first->CollationNameStr(), u"x");
  ASSERT_NE(first->CompareFlags(), nullptr);
  EXPECT_TRUE(first->CompareFlags()->FIgnoreWidth);
  EXPECT_FALSE(first->CompareFlags()->FIgnoreKanaType || first->CompareFlags()->FIgnoreNonSpace ||
               first->CompareFlags()->FIgnoreSymbols || first->CompareFlags()->FUseStringSort);
  EXPECT_EQ(first->LocaleInt(), 0) << "a COLLATE name resolves later, through Locale";
  auto* second = static_cast<TzvSqlGroupColumn*>(s->FGroupColumnList->GetItem(1));
  EXPECT_EQ(second->TableNameStr(), u"");
  EXPECT_EQ(second->LocaleInt(), 1033);
  EXPECT_EQ(second->Locale(), 1033) << "a written locale is kept, not looked up";
  ASSERT_NE(second->CompareFlags(), nullptr);
  EXPECT_FALSE(second->CompareFlags()->FIgnoreKanaType || second->CompareFlags()->FIgnoreNonSpace ||
               second->CompareFlags()->FIgnoreSymbols || second->CompareFlags()->FIgnoreWidth ||
               second->CompareFlags()->FUseStringSort);
  // Without a clause the flags are null, so the pointer has to be tested before a flag is read.
  EXPECT_EQ(static_cast<TzvSqlGroupColumn*>(s->FGroupColumnList->GetItem(2))->CompareFlags(), nullptr);
  EXPECT_EQ(static_cast<TzvSqlGroupColumn*>(s->FGroupColumnList->GetItem(2))->LocaleInt(), 0);
}

TEST_F(SqlQueryGrammar, ACorrelationNameAfterADerivedQueryNamesTheEnclosingReference) {
  // Statement: x names b, y has no table reference to name.
  EXPECT_EQ(zvsqlScriptRaised(u"a CROSS JOIN b x y"), "Invalid class typecast");
  // The message is not a syntax error: the grammar lets the trailing name through, and the build
  // fails because there is no enclosing table reference to put it on.
  EXPECT_EQ(zvsqlScriptRaised(u"(a CROSS JOIN b) y"), "Invalid class typecast");
  EXPECT_EQ(zvsqlScriptRaised(u"INSERT INTO t a CROSS JOIN b x y"), "Invalid class typecast");
  // In FROM the same text is accepted: y names the derived table.
  TzvSqlSELECT* s = Select(u"SELECT * FROM a CROSS JOIN b x y");
  ASSERT_NE(s, nullptr);
  TzvSqlTableRef* ref = FromItem(s);
  // The derived table has an enclosing reference here, the FROM item, so y has a place to go. The
  // x stays with b inside the join.
  EXPECT_EQ(ref->AliasStr(), u"y");
  EXPECT_EQ(ref->TableExp()->FJoinTableExp->TableRef2()->AliasStr(), u"x");
  // Inside a parenthesised join operand the name goes to the operand's reference.
  TzvSqlSELECT* p = Select(u"SELECT * FROM (a CROSS JOIN b) z JOIN c ON 1 = 1");
  ASSERT_NE(p, nullptr);
  // The operand in parentheses is the left side of the outer join, so z is found on TableRef1 and
  // not on the FROM item.
  EXPECT_EQ(FromItem(p)->TableExp()->FJoinTableExp->TableRef1()->AliasStr(), u"z");
}

TEST_F(SqlQueryGrammar, NonReservedWordsAreNamesAndReservedOnesNeverAliases) {
  TzvSqlSELECT* s = Select(u"SELECT top FROM t");
  ASSERT_NE(s, nullptr);
  // With no value after it, top is read as a column name and there is no row limit.
  EXPECT_EQ(s->LimitIntExp(), nullptr);
  ASSERT_EQ(s->FSelectionList->Count(), 1);
  EXPECT_EQ(ItemCondition(s, 0)->ToString(), u" top");
  TzvSqlSELECT* words = Select(u"SELECT top, percent, nulls FROM top ORDER BY nulls NULLS LAST");
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(words->FSelectionList->Count(), 3);
  EXPECT_EQ(FromItem(words)->TablenameStr(), u"top");
  // The first nulls is the column and the second starts the NULLS LAST clause.
  EXPECT_EQ(OrderItem(words, 0)->Column()->FieldNameStr(), u"nulls");
  TzvSqlSELECT* w = Select(u"SELECT a FROM t WHERE b = 1");
  ASSERT_NE(w, nullptr);
  // WHERE is reserved, so it cannot be taken as an alias of t and begins the clause instead.
  EXPECT_EQ(FromItem(w)->AliasStr(), u"");
  EXPECT_NE(w->FCondExpWhere, nullptr);
  // Positions count from 1: "SELECT * FROM " has 14 characters, so ORDER starts at 15. The list
  // names the tokens that could begin a table reference.
  EXPECT_EQ(zvsqlScriptRaised(u"SELECT * FROM ORDER"),
            "EzvBaseException: Syntax error at line 1 pos 15: '(', <identifier>, <quoted_name>, <quoted_temp_name> or "
            "TABLE expected");
}

TEST_F(SqlQueryGrammar, SubquerySlotsBuildTheirPredicates) {
  // Returns the only predicate of the WHERE condition, or null when the SELECT could not be had.
  // The script stays in the fixture, so the predicate is valid after the lambda returns.
  const auto where = [this](const TzvString& aCondition) {
    TzvSqlSELECT* s = Select(u"SELECT a FROM t WHERE " + aCondition);
    return s != nullptr ? zvsqlOnlyPredicate(s->FCondExpWhere) : nullptr;
  };
  {
    auto* p = dynamic_cast<TzvSqlCPExists*>(where(u"EXISTS (SELECT b FROM u)"));
    ASSERT_NE(p, nullptr);
    // A subquery that is one SELECT is stored as that SELECT, without a query expression around
    // it, and its parent is the predicate.
    auto* q = dynamic_cast<TzvSqlSELECT*>(p->SubQuery());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Parent(), p);
  }
  {
    auto* p = dynamic_cast<TzvSqlCPUnique*>(where(u"UNIQUE (SELECT b FROM u UNION SELECT c FROM v)"));
    ASSERT_NE(p, nullptr);
    // With a UNION the slot holds the whole query expression instead. Code that reads SubQuery()
    // has to deal with both classes.
    auto* q = dynamic_cast<TzvSqlTableExp*>(p->SubQuery());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->SetTermCount(), 1);
  }
  {
    auto* p = dynamic_cast<TzvSqlCPMatch*>(where(u"a MATCH UNIQUE FULL (SELECT b FROM u)"));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->FUnique);
    EXPECT_EQ(p->FOption, TzvSqlMatchOption::moFull);
    EXPECT_NE(dynamic_cast<TzvSqlSELECT*>(p->SubQuery()), nullptr);
  }
  // The first pair is written with its type, so that the list can be deduced and the other entries
  // can stay bare braces. SOME is the same as ANY and leaves FAll false.
  for (const auto& [text, all] : {std::pair<TzvString, bool>{u"a = ANY (SELECT b FROM u)", false},
                                  {u"a >= ALL (SELECT b FROM u)", true}, {u"a < SOME (SELECT b FROM u)", false}}) {
    auto* p = dynamic_cast<TzvSqlCPSimple*>(where(text));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->FAllOrAnyClause, nullptr);
    EXPECT_EQ(p->FAllOrAnyClause->FAll, all);
    EXPECT_NE(dynamic_cast<TzvSqlSELECT*>(p->FAllOrAnyClause->SubQuery()), nullptr);
  }
  for (const auto& [text, negated] : {std::pair<TzvString, bool>{u"a IN (SELECT b FROM u)", false},
                                      {u"a NOT IN (SELECT b FROM u)", true}}) {
    auto* p = dynamic_cast<TzvSqlCPIn*>(where(text));
    ASSERT_NE(p, nullptr);
    auto* in = dynamic_cast<TzvSqlInSub*>(p->FInClause);
    ASSERT_NE(in, nullptr);
    // NOT belongs to the IN clause and is not a negated predicate around it.
    EXPECT_EQ(in->Negated(), negated);
    auto* q = dynamic_cast<TzvSqlSELECT*>(in->SubQuery());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Parent(), in);
  }
  // A list is still a list.
  EXPECT_NE(dynamic_cast<TzvSqlInSimple*>(dynamic_cast<TzvSqlCPIn*>(where(u"a IN (1, 2)"))->FInClause), nullptr);
  // A scalar subquery factor.
  TzvSqlSELECT* s = Select(u"SELECT a FROM t WHERE a = (SELECT MAX(b) FROM u WHERE u.c = t.c)");
  ASSERT_NE(s, nullptr);
  auto* cmp = dynamic_cast<TzvSqlCPSimple*>(zvsqlOnlyPredicate(s->FCondExpWhere));
  ASSERT_NE(cmp, nullptr);
  // The right side of the comparison is an expression whose single factor is the subquery.
  auto* sub = dynamic_cast<TzvSqlFacSub*>(cmp->FSimpleExp2->SingleFactor());
  ASSERT_NE(sub, nullptr);
  auto* inner = dynamic_cast<TzvSqlSELECT*>(sub->FSubQuery);
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner->FCondExpWhere, nullptr);
  EXPECT_EQ(inner->Parent(), sub);
}

// RETURN q is built as a SELECT * over q, so the statement holds a TzvSqlSELECT even when the
// query is a UNION, which is not a SELECT itself.
TEST_F(SqlQueryGrammar, ReturnWrapsItsQueryInASelectOfAllColumns) {
  const TzvSqlCompiledScript c = zvSqlCompileScript<TzvsqlReturnParser>(u"RETURN SELECT a FROM t UNION SELECT b FROM u");
  auto* ret = dynamic_cast<TzvsqlReturnStandIn*>(c.Root->Statement(0));
  ASSERT_NE(ret, nullptr);
  TzvSqlSELECT* wrap = ret->FSelect;
  ASSERT_NE(wrap, nullptr);
  EXPECT_EQ(wrap->Parent(), ret);
  ASSERT_EQ(wrap->FSelectionList->Count(), 1);
  auto* star = dynamic_cast<TzvSqlFacColumn*>(Item(wrap, 0)->SimpleExpression()->SingleFactor());
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->FieldRef()->FieldNameStr(), u"");
  ASSERT_EQ(wrap->FTableRefList->Count(), 1);
  TzvSqlTableRef* ref = FromItem(wrap);
  // The derived table has no alias, although TABLE(...) in FROM would need one: the wrapper is
  // built directly and does not pass through the grammar.
  EXPECT_EQ(ref->AliasStr(), u"");
  ASSERT_NE(ref->TableExp(), nullptr);
  EXPECT_EQ(ref->TableExp()->Parent(), ref);
  // The UNION sits unchanged in the query expression below the reference, with the second SELECT
  // as its one set term.
  EXPECT_EQ(ref->TableExp()->SetTermCount(), 1);
  // Parentheses are the query's own; a correlation name after them names nothing and is refused.
  const TzvSqlCompiledScript p = zvSqlCompileScript<TzvsqlReturnParser>(u"RETURN ((SELECT a FROM t))");
  EXPECT_NE(dynamic_cast<TzvsqlReturnStandIn*>(p.Root->Statement(0))->FSelect, nullptr);
  EXPECT_EQ(zvsqlScriptRaised<TzvsqlReturnParser>(u"RETURN (a CROSS JOIN b) x"), "Invalid class typecast");
}

// Printed statements parse back to statements of the same classes. Equal trees are not expected for queries: a
// select item prints its condition factor in parentheses, which reads back as one parenthesised level more.
TEST_F(SqlQueryGrammar, PrintedStatementsParseBack) {
  // Counts the texts that went all the way. Many texts leave the loop early, and without the check
  // at the end the test could pass with nothing compared.
  int32_t roundTrips = 0;
  // Beyond the shared case texts: quoted names in every place of a table reference and an ORDER BY item, a local
  // temporary table, a locale with compare options, and TOP values given as expressions.
  std::vector<TzvString> texts = zvsqlQueryCaseTexts();
  texts.insert(texts.end(), {u"SELECT * FROM \"SELECT\".\"ORDER\" AS \"FROM\"", u"SELECT * FROM #tmp x",
                             u"SELECT a FROM t ORDER BY \"ORDER\" LOCALE 1033 IGNORE WIDTH DESC NULLS LAST, \"FROM\".\"a b\"",
                             u"SELECT TOP 2 + 3, 1 * 2 a FROM t", u"SELECT * FROM TABLE(\"WHERE\"(1)) AS \"AS\""});
  for (const TzvString& text : texts) {
    SCOPED_TRACE(zvStringToUtf8(text));
    // START TRANSACTION prints as BEGIN TRANSACTION (the text of the log), which the grammar does not read.
    if (text.find(u"START") != TzvString::npos) continue;
    // A compound block prints its statements without BEGIN and END, so its INSERTs would merge when read back.
    if (text.find(u"BEGIN") != TzvString::npos) continue;
    // optional lets the script be created inside the try block and still be there after it.
    std::optional<TzvSqlCompiledScript> first;
    try {
      first.emplace(zvSqlCompileScript(text));
    } catch (const std::exception&) {
      continue; // refused on purpose
    }
    TzvString printed;
    try {
      printed = first->Root->ToString();
    } catch (const EzvBaseException&) {
      continue; // a class of the tree does not print yet
    }
    std::optional<TzvSqlCompiledScript> second;
    // ASSERT, because the lines below read the second script, which stays empty if the printed
    // text does not compile.
    ASSERT_EQ(zvsqlRaised([&] { second.emplace(zvSqlCompileScript(printed)); }), "(none)") << zvStringToUtf8(printed);
    // The counts have to agree before the loop, which uses one index for both scripts.
    ASSERT_EQ(first->Root->Count(), second->Root->Count()) << zvStringToUtf8(printed);
    for (int32_t i = 0; i < first->Root->Count(); ++i) {
      EXPECT_EQ(TzvString(first->Root->Statement(i)->ClassName()), TzvString(second->Root->Statement(i)->ClassName()));
      EXPECT_TRUE(first->Root->Statement(i)->Equals(second->Root->Statement(i))) << zvStringToUtf8(printed);
    }
    // Printing the parsed-back tree gives the same text again.
    EXPECT_EQ(zvStringToUtf8(second->Root->ToString()), zvStringToUtf8(printed));
    ++roundTrips;
  }
  EXPECT_GT(roundTrips, 20);
  RecordProperty("round trips", roundTrips);
}

TEST_F(SqlQueryGrammar, MemoKeepsDerivedTableNestsLinearAndChangesNothing) {
  // Steps (token tests of pass 1) grow linearly with the depth of nested derived tables, also at 40 levels.
  std::vector<int64_t> steps;
  // The places in this list are used below: steps[0] is depth 5, steps[3] depth 20 and steps[4]
  // depth 40.
  for (const int32_t depth : {5, 10, 15, 20, 40}) {
    const int64_t s = zvsqlParseSteps(zvsqlDerivedNest(depth), true);
    ASSERT_GT(s, 0) << depth;
    steps.push_back(s);
    RecordProperty("steps at depth " + std::to_string(depth), std::to_string(s));
  }
  // The average cost of one level over the 15 levels from depth 5 to depth 20. Taking the
  // difference removes the fixed cost of the text.
  const int64_t perLevel = (steps[3] - steps[0]) / 15;
  EXPECT_GT(perLevel, 0);
  // The 20 levels from 20 to 40 may cost half as much again and not less than two thirds. With 100
  // steps a level that is at most 3000 and at least 1333 steps; the multiplication comes before
  // the division to keep the precision.
  EXPECT_LE(steps[4] - steps[3], 20 * perLevel * 3 / 2) << "depth 20 to 40 costs no more per level than 5 to 20";
  EXPECT_GE(steps[4] - steps[3], 20 * perLevel * 2 / 3);
  // Without the memo the same text costs far more: each level reads its inner query more than once.
  const int64_t unmemoised = zvsqlParseSteps(zvsqlDerivedNest(12), false);
  const int64_t memoised = zvsqlParseSteps(zvsqlDerivedNest(12), true);
  RecordProperty("steps at depth 12 without memo", std::to_string(unmemoised));
  RecordProperty("steps at depth 12 with memo", std::to_string(memoised));
  // The casts are there because int64_t need not be long long, which %lld expects.
  std::printf("derived tables nested 12 deep: %lld steps without memo, %lld with\n",
              static_cast<long long>(unmemoised), static_cast<long long>(memoised));
  EXPECT_GT(unmemoised, 50 * memoised);
  // Texts of both statement grammars parse and build alike with the memo on and off.
  for (const TzvString& text : zvsqlQueryCaseTexts()) {
    SCOPED_TRACE(zvStringToUtf8(text));
    std::unique_ptr<TTokenList> tokens;
    TzvSQLTokenizer tokenizer;
    ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), false, false, tokens));
    // Holds what one run produced, with index 0 for the memo off and 1 for the memo on. Fields
    // that a run does not reach keep their defaults, so they compare equal when both runs stop at
    // the same place.
    struct TRun {
      bool Parsed = false;
      TzvString Expected;
      int32_t Failed = -1;
      std::vector<int32_t> Codes;
      std::string Built;
      TzvString Printed;
    } runs[2];
    for (int32_t memo = 0; memo < 2; ++memo) {
      // Each run gets a new parser over the same token list, so nothing memoised in one run
      // reaches the other.
      TzvSQLParser parser(tokens.get());
      parser.SetMemoEnabled(memo == 1);
      parser.SetDriftGuard(true);
      TRun& r = runs[memo];
      r.Parsed = parser.Parse();
      // Read before the refusal check, so refused texts are compared too: the memo must not change
      // the expected tokens or the place of the failure.
      r.Expected = parser.ExpectedTokensString();
      r.Failed = parser.FailedTokenIndex();
      if (!r.Parsed) continue;
      // The codes recorded by the parse are compared one by one, which shows a different choice of
      // alternative even where the built trees would print alike.
      for (int32_t i = 0; i < parser.RecordedCodeCount(); ++i)
        r.Codes.push_back(parser.RecordedCode(i));
      // A text can pass Parse() and still fail to build, as a CROSS JOIN b x y does. The message
      // is kept in Built, and both runs have to give the same one.
      r.Built = zvsqlRaised([&] {
        parser.SetSource(text);
        parser.Compile();
        std::unique_ptr<TzvSqlBlock> root = parser.TakeRootNode();
        // A tree that cannot be printed leaves Printed empty and is not counted as a failed build.
        try {
          r.Printed = root->ToString();
        } catch (const EzvBaseException&) {
        }
      });
    }
    EXPECT_EQ(runs[0].Parsed, runs[1].Parsed);
    EXPECT_EQ(runs[0].Expected, runs[1].Expected);
    EXPECT_EQ(runs[0].Failed, runs[1].Failed);
    EXPECT_EQ(runs[0].Codes, runs[1].Codes);
    EXPECT_EQ(runs[0].Built, runs[1].Built);
    EXPECT_EQ(runs[0].Printed, runs[1].Printed);
  }
}

// Deliberately long (a few seconds under the sanitizers): the sizes are those hostile text reaches.
TEST_F(SqlQueryGrammar, LongUnionChainsAndJoinsParseWithABoundedStack) {
  // The first SELECT stands before the loop, which appends 9999 more. The remainder keeps the
  // table names between t0 and t99.
  TzvString unions = u"SELECT a FROM t0";
  for (int32_t i = 1; i < 10000; ++i)
    unions += u" UNION SELECT a FROM t" + zvIntToDecStr(i % 100);
  TzvSqlTableExp* e = Query(unions);
  ASSERT_NE(e, nullptr);
  // The first SELECT is not a set term, so 10000 SELECTs give 9999. The terms lie side by side in
  // one list, so the length of the chain adds no depth to the tree.
  EXPECT_EQ(e->SetTermCount(), 9999);
  // Unlike the unions, each join adds a level to the tree: 999 joins over the tables t0 to t999.
  TzvString joins = u"SELECT * FROM t0";
  for (int32_t i = 1; i < 1000; ++i)
    joins += u" JOIN t" + zvIntToDecStr(i) + u" ON 1 = 1";
  TzvSqlSELECT* s = Select(joins);
  ASSERT_NE(s, nullptr);
  // The outermost join holds the last table; the first table sits 999 joins deep.
  TzvSqlJoinTableExp* j = FromItem(s)->TableExp()->FJoinTableExp;
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->TableRef2()->TablenameStr(), u"t999");
  int32_t depth = 1;
  // Goes down the left operands until a reference holds a plain table, whose TableExp is null. The
  // count starts at 1 for the outermost join: t0 JOIN t1 JOIN t2 would take one step and end at 2.
  // The walk is a loop, so the test needs no deep stack itself.
  while (j->TableRef1()->TableExp() != nullptr) {
    j = j->TableRef1()->TableExp()->FJoinTableExp;
    ++depth;
  }
  EXPECT_EQ(depth, 999);
  EXPECT_EQ(j->TableRef1()->TablenameStr(), u"t0");
}
