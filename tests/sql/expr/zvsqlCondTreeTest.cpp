// The condition tree over hand-built trees: three-valued evaluation in both operand orders, known values and
// short-circuits (counted by a test predicate), caching per context and level, simplification (fixed cases and a
// differential test over generated conditions and a fixture of rows), comparisons and their type checks, key
// relations over table doubles, BETWEEN, IS and IN, the subquery seam, and the node streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "zvsqlCPComp.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlContext.h"
#include "zvsqlFieldRef.h"
#include "zvsqlIn.h"
#include "zvsqlLiteral.h"
#include "zvsqlSimpleExpr.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlSQLTokenizer.h"
#include "zvsqlStream.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestFields.h"
#include "zvsqlTestNodes.h"

namespace {

using FT = TzvFieldType;
using TSB = TzvSqlTriStateBool;
using RO = TzvSqlRelOp;
using HSV = TzvSqlHasStaticValue;

// ---------------------------------------------------------------------------------------------------------------
// Test nodes

// A predicate with a fixed value and static level that counts its evaluations.
class TzvCondTestCP : public TzvSqlCP {
public:
  ZV_SQL_NODE(TzvCondTestCP)
  explicit TzvCondTestCP(TzvSqlNode* aParent) : TzvSqlCP(aParent) {}

  bool AllColumnReferencesQualified(const TzvString&, TzvStringList*) override { return true; }
  void Clear() override {}
  // Only the pointer is compared, so a test may pass made-up table addresses that are never read.
  bool DependsOn(TzvSqlContext*, TzvSqlTableProxy* aTable) override { return aTable == Depends; }
  TzvString GetTitle(bool) override { return u"P"; }
  // The count goes through a pointer, so a test can keep the counter in a local variable and read
  // it after the tree has been evaluated.
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override {
    ++*Evaluations;
    aValue = Value;
  }
  bool IsCorrelatedSubquery(TzvSqlContext*) override { return false; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return true; }
  bool IsValidFilterStatement() override { return true; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo(const TzvString&, const TzvString&) override { return false; }
  bool RefersToContextVars(TzvSqlContext*) override { return false; }
  // Answering false means that nothing changed, which lets a loop that simplifies until there is
  // no change come to an end.
  bool Simplify(TzvSqlContext*) override { return false; }
  void Validate(TzvSqlContext*) override {}
  // Publishes the level chosen by the test as the node's static level; the caching test steers the
  // surrounding condition this way.
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = Level; }
  void Assign(const TzvSqlNode& aSource) override {
    const auto& s = dynamic_cast<const TzvCondTestCP&>(aSource);
    Value = s.Value;
    Level = s.Level;
    Evaluations = s.Evaluations;
    Depends = s.Depends;
    Contains = s.Contains;
  }
  // Compares the printed value together with the Null state, so a Null never equals a value that
  // prints alike. Level, counter, Depends and Contains play no part.
  bool Equals(const TzvSqlNode* aNode) const override {
    const auto* s = dynamic_cast<const TzvCondTestCP*>(aNode);
    return s != nullptr && s->Value.ToString() == Value.ToString() && s->Value.IsNull() == Value.IsNull();
  }
  TzvString ToString() const override {
    return u" P(" + (Value.IsNull() ? TzvString(u"NULL") : Value.ToString()) + u")";
  }
  // Stands for a predicate holding a CONTAINS phrase (the pointer is only compared).
  TzvSqlCPContains* GetContainsPrimary() override {
    return Contains ? reinterpret_cast<TzvSqlCPContains*>(this) : nullptr;
  }

  TzvVariant Value;
  HSV Level = HSV::hsvNo;
  // The default target of Evaluations, so GetValue needs no null check when a test passes no
  // counter.
  int32_t OwnCount = 0;
  int32_t* Evaluations = &OwnCount;
  TzvSqlTableProxy* Depends = nullptr;
  bool Contains = false;
};

// The values of the current fixture row by column name ("t1.a").
thread_local std::map<TzvString, TzvVariant>* tCondRow = nullptr;

// A qualified column whose value is the fixture row's.
class TzvCondRowColumn : public TzvSqlTestFacColumn {
public:
  ZV_SQL_NODE(TzvCondRowColumn)
  explicit TzvCondRowColumn(TzvSqlNode* aParent) : TzvSqlTestFacColumn(aParent) {}
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override {
    ++Evaluations;
    // Without a current row the column reads as Null. The lookup is operator[] of std::map, so a
    // name missing from the row is added with a default-constructed value instead of failing.
    aValue = tCondRow != nullptr ? (*tCondRow)[Name] : TzvVariant::Null();
  }
  bool IsColumn(TzvString& aTable, TzvString& aColumn) override {
    // Splits at the first dot: "t1.a" gives table t1 and column a. A name without a dot gives an
    // empty table and the whole name as column, which is how the tests make unqualified columns.
    const size_t dot = Name.find(u'.');
    aTable = dot == TzvString::npos ? TzvString() : Name.substr(0, dot);
    aColumn = dot == TzvString::npos ? Name : Name.substr(dot + 1);
    return true;
  }
};

void zvCondRegisterTestNodes() {
  // Several tests call this, so the type is registered only when its name is not yet known. The
  // node streams name their node types, and this one must be known before a stream that holds it
  // is read back.
  if (!IsNodeTypeRegistered(u"TzvCondRowColumn")) RegisterNodeType<TzvCondRowColumn>();
}

// ---------------------------------------------------------------------------------------------------------------
// Builders: expressions, predicates and conditions made under a parent given later.

using MakeExpr = std::function<TzvSqlSimpleExpression*(TzvSqlNode*)>;
using MakePred = std::function<TzvSqlCP*(TzvSqlNode*)>;
// One factor: Not becomes the factor's own NOT and Pred is called once the factor exists to be its
// parent. In a Cond the outer list is joined by OR and the inner lists by AND: {{A}, {B}} is A OR
// B, {{A, B}} is A AND B.
struct Fac {
  bool Not;
  MakePred Pred;
};
using Cond = std::vector<std::vector<Fac>>;

// Comparisons take whole simple expressions, so a single factor is wrapped as expression, term,
// factor. The callback receives the term because the factor needs it as parent when it is
// constructed.
TzvSqlSimpleExpression* zvcExprOf(TzvSqlNode* aParent, const std::function<TzvSqlFac*(TzvSqlTerm*)>& aFac) {
  auto* e = new TzvSqlSimpleExpression(aParent);
  auto* t = new TzvSqlTerm(e);
  e->AddTerm(t);
  t->AddFactor(aFac(t));
  return e;
}

// The maker captures its arguments by value and creates new nodes on each call, so one maker can
// be used in several places and trees. The type defaults to Int32, which also makes the literal of
// LNull an Int32 one.
MakeExpr L(const TzvVariant& aValue, FT aType = FT::zvtInt32) {
  return [=](TzvSqlNode* p) { return zvcExprOf(p, [&](TzvSqlTerm* t) { return zvTestLit(t, aValue, aType); }); };
}
MakeExpr LNull() {
  return L(TzvVariant::Null());
}
// A fixture column "table.name" (padded text when aDecimals is set).
MakeExpr C(const TzvString& aName, FT aType = FT::zvtInt32, TzvLocaleDescriptor* aLocale = nullptr,
           int32_t aDecimals = 0) {
  // The locale is kept as a plain pointer, both in the maker and in the column, so the descriptor
  // must live as long as the trees built from it.
  return [=](TzvSqlNode* p) {
    return zvcExprOf(p, [&](TzvSqlTerm* t) {
      auto* c = new TzvCondRowColumn(t);
      c->Name = aName;
      c->ColType = aType;
      c->Locale = aLocale;
      c->Decimals = aDecimals;
      return c;
    });
  };
}
// A column reference bound through the table doubles.
MakeExpr R(const TzvString& aTable, const TzvString& aName) {
  return [=](TzvSqlNode* p) {
    // The helper takes the column before the table and answers the innermost factor. Two steps up,
    // past the term, lead to the simple expression that the predicates expect.
    return static_cast<TzvSqlSimpleExpression*>(zvTestColumnExpr(p, aName, aTable)->Parent()->Parent());
  };
}

MakePred Cmp(MakeExpr aA, RO aOp, MakeExpr aB) {
  return [=](TzvSqlNode* p) {
    auto* c = new TzvSqlCPSimple(p);
    c->SetSimpleExp1(aA(c));
    c->SetRelOp(aOp);
    // An empty maker leaves the right side unset. Bare uses this together with roNone, and the
    // quantified comparisons use it because their right side is an ALL or ANY clause.
    if (aB) c->SetSimpleExp2(aB(c));
    return c;
  };
}
MakePred Bare(MakeExpr aA) {
  return Cmp(aA, RO::roNone, nullptr);
}
// aNegated is the NOT inside the predicate (x NOT BETWEEN ...). It is separate from the factor's
// NOT in Fac, and a test may set both to get a double negation.
MakePred Between(MakeExpr aX, MakeExpr aLow, MakeExpr aHigh, bool aNegated = false) {
  return [=](TzvSqlNode* p) {
    auto* b = new TzvSqlCPBetween(p);
    b->SetSimpleExp(aX(b));
    b->SetSimpleLow(aLow(b));
    b->SetSimpleHigh(aHigh(b));
    b->SetNegated(aNegated);
    return b;
  };
}
MakePred Is(MakeExpr aX, TzvSqlIsOp aOp, bool aNot = false) {
  return [=](TzvSqlNode* p) {
    auto* i = new TzvSqlCPIs(p);
    i->SetSimpleExp(aX(i));
    i->SetIsOp(aOp);
    i->SetUnaryNot(aNot);
    return i;
  };
}
MakePred In(MakeExpr aX, std::vector<MakeExpr> aList, bool aNegated = false) {
  return [=](TzvSqlNode* p) {
    auto* i = new TzvSqlCPIn(p);
    i->SetSimpleExp(aX(i));
    // The parents run from predicate to IN clause to list to element, so each must exist before
    // its child is made. The negation is kept by the clause, not by the predicate.
    auto* in = new TzvSqlInSimple(i);
    auto* list = new TzvSqlSimpleExpressionList(in);
    for (const MakeExpr& m : aList)
      list->Add(m(list));
    in->SetSimpleExpList(list);
    in->SetNegated(aNegated);
    i->SetInClause(in);
    return i;
  };
}
// Without a counter the predicate counts into its own field. A counter that is passed in is used
// by address and has to outlive the tree.
MakePred Fixed(const TzvVariant& aValue, int32_t* aCounter = nullptr, HSV aLevel = HSV::hsvNo) {
  return [=](TzvSqlNode* p) {
    auto* t = new TzvCondTestCP(p);
    t->Value = aValue;
    t->Level = aLevel;
    if (aCounter != nullptr) t->Evaluations = aCounter;
    return t;
  };
}

// Declared ahead because the two builders call each other: Paren builds its inner condition with
// zvcBuild, and zvcBuild calls the makers, which may be Paren again.
TzvSqlCondExp* zvcBuild(TzvSqlNode* aParent, const Cond& aCond);

// "(" condition ")" as a bare-expression predicate.
MakePred Paren(Cond aCond) {
  // The inner condition becomes a factor, that factor becomes an expression, and the expression a
  // comparison without operator. The condition is captured by value since the maker runs later
  // than this call; the inner lambda may capture by reference because it is called at once.
  return Bare([=](TzvSqlNode* p) {
    return zvcExprOf(p, [&](TzvSqlTerm* t) {
      auto* f = new TzvSqlFacCond(t);
      f->SetCondExp(zvcBuild(f, aCond));
      return f;
    });
  });
}

// Builds from the outside in: every term and factor is added to its parent first, and the
// predicate is made last with the finished factor as its parent. An empty outer list gives a
// condition without terms, an empty inner list a term without factors.
TzvSqlCondExp* zvcBuild(TzvSqlNode* aParent, const Cond& aCond) {
  auto* c = new TzvSqlCondExp(aParent);
  for (const auto& term : aCond) {
    auto* t = c->AddCondTerm(new TzvSqlCondTerm(c));
    for (const Fac& f : term) {
      auto* factor = t->AddCondFactor(new TzvSqlCondFactor(t));
      factor->SetUnaryNot(f.Not);
      factor->SetCondPrimary(f.Pred(factor));
    }
  }
  return c;
}

// A statement owning one condition, with the table doubles bound by name.
struct TzvCondTree {
  // The condition is built under the statement and stored as its Child. Condition is a second
  // pointer to that node for the tests' convenience, so the destructor frees Root only.
  explicit TzvCondTree(const Cond& aCond) : Root(new TzvSqlTestBindingStatement(nullptr)) {
    Root->Child = Condition = zvcBuild(Root, aCond);
  }
  ~TzvCondTree() { Root->Free(); }
  // A copy would hold the same Root, and both destructors would free it.
  TzvCondTree(const TzvCondTree&) = delete;
  TzvCondTree& operator=(const TzvCondTree&) = delete;

  // Truth answers the three-valued result, while Value answers what the condition yields as an
  // expression: for the bare literal 5 these are TRUE and 5.
  TSB Truth(TzvSqlContext* aContext = nullptr) { return Condition->AsBoolean(aContext); }
  TzvVariant Value(TzvSqlContext* aContext = nullptr) {
    TzvVariant v;
    Condition->GetValue(aContext, v);
    return v;
  }
  // Simplifies until nothing changes; answers the number of steps.
  int32_t SimplifyAll(TzvSqlContext* aContext = nullptr) {
    // The limit ends the loop if rewrites keep undoing each other. An answer of 0 means that the
    // first call already found nothing to change.
    int32_t steps = 0;
    while (Condition->Simplify(aContext) && steps < 1000)
      ++steps;
    return steps;
  }
  TzvString Text() const { return zvSqlTrimmedText(Condition->ToString()); }
  // Answers null when the predicate at that place is not the counting test predicate.
  TzvCondTestCP* TestPred(int32_t aTerm, int32_t aFactor) const {
    return dynamic_cast<TzvCondTestCP*>(Condition->CondTerm(aTerm)->CondFactor(aFactor)->CondPrimary());
  }

  // As the first member it is constructed before the tree is built, and it is destroyed only after
  // the destructor's body has freed Root, so the doubles are in place for the tree's whole life.
  TzvSqlTestFieldAccessScope Doubles;
  TzvSqlTestBindingStatement* Root;
  TzvSqlCondExp* Condition = nullptr;
};

TzvVariant Truth(TSB aValue) {
  return TriStateBoolToVariant(aValue);
}
const TzvVariant vT = TzvVariant(true), vF = TzvVariant(false), vU = TzvVariant::Null();

// The expected OR, worked out without the tree: TRUE wins, then UNKNOWN, and FALSE is left only
// when both sides are FALSE. So UNKNOWN OR FALSE is UNKNOWN and UNKNOWN OR TRUE is TRUE.
TSB zvcKleeneOr(TSB a, TSB b) {
  if (a == TSB::tsbTrue || b == TSB::tsbTrue) return TSB::tsbTrue;
  return a == TSB::tsbUnknown || b == TSB::tsbUnknown ? TSB::tsbUnknown : TSB::tsbFalse;
}
// The mirror image for AND: FALSE wins, then UNKNOWN, so UNKNOWN AND FALSE is FALSE and UNKNOWN
// AND TRUE is UNKNOWN.
TSB zvcKleeneAnd(TSB a, TSB b) {
  if (a == TSB::tsbFalse || b == TSB::tsbFalse) return TSB::tsbFalse;
  return a == TSB::tsbUnknown || b == TSB::tsbUnknown ? TSB::tsbUnknown : TSB::tsbTrue;
}

// ---------------------------------------------------------------------------------------------------------------
// Truth tables, known values, short-circuits

TEST(SqlCondTree, KleeneTruthTablesInBothOperandOrders) {
  // The nested loops form all nine ordered pairs, so each mixed pair is also evaluated with its
  // operands exchanged.
  const TSB all[] = {TSB::tsbTrue, TSB::tsbFalse, TSB::tsbUnknown};
  for (TSB a : all)
    for (TSB b : all) {
      SCOPED_TRACE(testing::Message() << int(a) << " " << int(b));
      TzvCondTree orTree({{{false, Fixed(Truth(a))}}, {{false, Fixed(Truth(b))}}});
      EXPECT_EQ(orTree.Truth(), zvcKleeneOr(a, b));
      TzvCondTree andTree({{{false, Fixed(Truth(a))}, {false, Fixed(Truth(b))}}});
      EXPECT_EQ(andTree.Truth(), zvcKleeneAnd(a, b));
      // The same result as a variant, where UNKNOWN has to appear as Null.
      EXPECT_EQ(andTree.Value(), Truth(zvcKleeneAnd(a, b)));
    }
  // NOT: UNKNOWN stays UNKNOWN.
  for (TSB a : all) {
    TzvCondTree notTree({{{true, Fixed(Truth(a))}}});
    const TSB expected = a == TSB::tsbUnknown ? a : (a == TSB::tsbTrue ? TSB::tsbFalse : TSB::tsbTrue);
    EXPECT_EQ(notTree.Truth(), expected);
  }
  // The same with comparisons: NULL = 1 OR 1 = 2 and the mirror are UNKNOWN; NULL = 1 AND 1 = 2 and the mirror FALSE.
  const MakePred nullEq = Cmp(LNull(), RO::roEQ, L(1)), oneEqTwo = Cmp(L(1), RO::roEQ, L(2));
  // NULL stands on the left here. A NULL literal on the right follows a different rule, which the
  // comparison type test covers.
  EXPECT_EQ(TzvCondTree({{{false, nullEq}}, {{false, oneEqTwo}}}).Truth(), TSB::tsbUnknown);
  EXPECT_EQ(TzvCondTree({{{false, oneEqTwo}}, {{false, nullEq}}}).Truth(), TSB::tsbUnknown);
  EXPECT_EQ(TzvCondTree({{{false, nullEq}, {false, oneEqTwo}}}).Truth(), TSB::tsbFalse);
  EXPECT_EQ(TzvCondTree({{{false, oneEqTwo}, {false, nullEq}}}).Truth(), TSB::tsbFalse);
  EXPECT_EQ(TzvCondTree({{{true, nullEq}}}).Truth(), TSB::tsbUnknown);
  // An empty condition is UNKNOWN, an empty term TRUE.
  EXPECT_EQ(TzvCondTree(Cond()).Truth(), TSB::tsbUnknown);
  // Cond() holds no terms at all, whereas Cond(1) holds one term with no factors.
  EXPECT_EQ(TzvCondTree(Cond(1)).Truth(), TSB::tsbTrue);
}

TEST(SqlCondTree, ShortCircuitsAndKnownValuesSkipEvaluation) {
  int32_t first = 0, second = 0;
  // OR stops at the first TRUE term; UNKNOWN does not stop it.
  TzvCondTree orTree({{{false, Fixed(vT, &first)}}, {{false, Fixed(vF, &second)}}});
  EXPECT_EQ(orTree.Truth(), TSB::tsbTrue);
  EXPECT_EQ(second, 0);
  TzvCondTree orUnknown({{{false, Fixed(vU, &first)}}, {{false, Fixed(vT, &second)}}});
  EXPECT_EQ(orUnknown.Truth(), TSB::tsbTrue);
  // The first term is UNKNOWN, so the answer still depends on the second, which runs exactly once.
  EXPECT_EQ(second, 1);
  // AND stops at the first FALSE factor, not at UNKNOWN.
  first = second = 0;
  TzvCondTree andTree({{{false, Fixed(vF, &first)}, {false, Fixed(vT, &second)}}});
  EXPECT_EQ(andTree.Truth(), TSB::tsbFalse);
  EXPECT_EQ(second, 0);
  TzvCondTree andUnknown({{{false, Fixed(vU, &first)}, {false, Fixed(vF, &second)}}});
  EXPECT_EQ(andUnknown.Truth(), TSB::tsbFalse);
  EXPECT_EQ(second, 1);

  // Known values answer without evaluating: both factors kvFalse make the term known; kvTrue and kvFalse answer
  // FALSE from the second factor.
  first = second = 0;
  TzvCondTree known({{{false, Fixed(vT, &first)}, {false, Fixed(vT, &second)}}});
  TzvSqlCondTerm* term = known.Condition->CondTerm(0);
  // Both predicates would answer TRUE if they were evaluated, so a FALSE here can only come from
  // the known values.
  term->CondFactor(0)->SetAlwaysFalse();
  term->CondFactor(1)->SetAlwaysFalse();
  EXPECT_EQ(term->ctKnownValue, TzvSqlKnownValue::kvFalse);
  EXPECT_EQ(known.Truth(), TSB::tsbFalse);
  term->CondFactor(0)->SetAlwaysTrue();
  // With kvTrue beside kvFalse the term itself is no longer marked as known, yet its truth is
  // still found from the factors' marks and neither counter moves.
  EXPECT_EQ(term->ctKnownValue, TzvSqlKnownValue::kvUnknown);
  EXPECT_EQ(known.Truth(), TSB::tsbFalse);
  EXPECT_EQ(first + second, 0);
  // Only the second factor loses its mark. It is now evaluated and answers TRUE, while the first
  // still answers from kvTrue, so the counters end at 1 and 0.
  term->CondFactor(1)->SetUnknown();
  EXPECT_EQ(known.Truth(), TSB::tsbTrue);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, 0);
}

TEST(SqlCondTree, OneTermNumericConditionKeepsItsValue) {
  TzvCondTree five({{{false, Bare(L(5))}}});
  EXPECT_EQ(five.Value(), TzvVariant(int32_t(5)));
  EXPECT_EQ(five.Truth(), TSB::tsbTrue);
  EXPECT_EQ(five.Condition->GetType(nullptr), FT::zvtInt32);
  // A condition of one plain factor passes on the value and type of its expression, so the literal
  // 5 stays an Int32 and is not turned into TRUE.
  EXPECT_FALSE(five.Condition->IsBoolean(nullptr));
  TzvCondTree zero({{{false, Bare(L(0))}}});
  EXPECT_EQ(zero.Value(), TzvVariant(int32_t(0)));
  EXPECT_EQ(zero.Truth(), TSB::tsbFalse);
  // Negated or joined, it is a Boolean.
  TzvCondTree notFive({{{true, Bare(L(5))}}});
  EXPECT_EQ(notFive.Value(), vF);
  TzvCondTree fiveOrZero({{{false, Bare(L(5))}}, {{false, Bare(L(0))}}});
  EXPECT_EQ(fiveOrZero.Value(), vT);
  EXPECT_EQ(fiveOrZero.Condition->GetTitle(false), u"COND");
}

TEST(SqlCondTree, CachingFollowsTheStaticLevel) {
  // Two separate contexts without a database, used to tell a value kept per context from one kept
  // for good.
  TzvSqlContext a(nullptr, 0, nullptr), b(nullptr, 0, nullptr);
  // The counts are running totals. For hsvContext two evaluations in context a run the predicate
  // once, and the first one in b brings it to 2. For hsvYes b reuses the value and the total stays
  // 1; for the other two levels all three evaluations run.
  struct Row {
    HSV Level;
    int32_t AfterTwoInA, AfterOneInB;
  };
  // A context-static value is kept per context; a row-level value (a correlated subquery, a loop) and hsvNo never.
  for (const Row& row :
       {Row{HSV::hsvContext, 1, 2}, Row{HSV::hsvRow, 2, 3}, Row{HSV::hsvNo, 2, 3}, Row{HSV::hsvYes, 1, 1}}) {
    SCOPED_TRACE(int(row.Level));
    int32_t count = 0;
    // Both factors carry the row's level, but only the first one counts into the test's variable.
    TzvCondTree tree({{{false, Fixed(vT, &count, row.Level)}, {false, Fixed(vT, nullptr, row.Level)}}});
    tree.Truth(&a);
    tree.Truth(&a);
    EXPECT_EQ(count, row.AfterTwoInA);
    tree.Truth(&b);
    EXPECT_EQ(count, row.AfterOneInB);
  }
  // AsBooleanLevel counts only factors at or above the level.
  int32_t low = 0;
  TzvCondTree levels({{{false, Fixed(vF, &low)}, {false, Fixed(vT)}}});
  levels.Condition->CondTerm(0)->CondFactor(0)->EvalLevel = 0;
  levels.Condition->CondTerm(0)->CondFactor(1)->EvalLevel = 1;
  // At level 1 the FALSE factor of level 0 is left out and not evaluated, so the TRUE factor
  // decides. At level 0 both take part and the result is FALSE.
  EXPECT_EQ(levels.Condition->AsBooleanLevel(1, nullptr), TSB::tsbTrue);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(levels.Condition->AsBooleanLevel(0, nullptr), TSB::tsbFalse);
  EXPECT_EQ(low, 1);
  // SetLevelDep: the smallest position of a table the factor depends on, else the count.
  auto* t0 = reinterpret_cast<TzvSqlTableProxy*>(uintptr_t(0x10));
  // Made-up addresses are enough, since the test predicate only compares the table pointer and
  // never reads through it.
  auto* t1 = reinterpret_cast<TzvSqlTableProxy*>(uintptr_t(0x20));
  levels.TestPred(0, 0)->Depends = t1;
  levels.Condition->SetLevelDep(nullptr, {t0, t1});
  // The first factor depends on t1, which is at position 1 of the list. The second depends on
  // neither table and gets the list's length, 2.
  EXPECT_EQ(levels.Condition->CondTerm(0)->CondFactor(0)->EvalLevel, 1);
  EXPECT_EQ(levels.Condition->CondTerm(0)->CondFactor(1)->EvalLevel, 2);
}

// ---------------------------------------------------------------------------------------------------------------
// Simplification

TEST(SqlCondTree, SimplificationCases) {
  zvCondRegisterTestNodes();
  struct Row {
    const char* Name;
    Cond Input;
    const char16_t* Expected;
  };
  // The makers are used in many rows; each use creates new column nodes, so no tree shares nodes
  // with another.
  const MakeExpr a = C(u"t.a"), b = C(u"t.b");
  // The NULL rows stay because a comparison with a NULL literal on the right is TRUE for a Null
  // column. For a Null t.a, NOT t.a = NULL is therefore FALSE, while t.a <> NULL would be TRUE.
  // The implied comparisons are appended after the ones they follow from, and they need qualified
  // columns of the same type to link on.
  const std::vector<Row> rows = {
      {"absorption",
       {{{false, Cmp(a, RO::roEQ, L(1))}}, {{false, Cmp(a, RO::roEQ, L(1))}, {false, Cmp(b, RO::roEQ, L(2))}}},
       u"t.a = 1"},
      {"BETWEEN splits", {{{false, Between(a, L(1), L(5))}}}, u"t.a >= 1 AND t.a <= 5"},
      {"NOT NOT BETWEEN splits", {{{true, Between(a, L(1), L(5), true)}}}, u"t.a >= 1 AND t.a <= 5"},
      {"NOT BETWEEN stays", {{{true, Between(a, L(1), L(5))}}}, u"NOT t.a BETWEEN 1 AND 5"},
      {"BETWEEN over NULL stays", {{{false, Between(a, LNull(), L(5))}}}, u"t.a BETWEEN NULL AND 5"},
      {"NOT a < b", {{{true, Cmp(a, RO::roL, b)}}}, u"t.a >= t.b"},
      {"NOT a = NULL keeps its NOT", {{{true, Cmp(a, RO::roEQ, LNull())}}}, u"NOT t.a = NULL"},
      {"distribution",
       {{{false, Paren({{{false, Cmp(a, RO::roEQ, L(1))}}, {{false, Cmp(a, RO::roEQ, L(2))}}})},
         {false, Cmp(b, RO::roEQ, L(3))}}},
       u"t.a = 1 AND t.b = 3 OR t.a = 2 AND t.b = 3"},
      {"unwrapping",
       {{{false, Paren({{{false, Cmp(a, RO::roEQ, L(1))}, {false, Cmp(b, RO::roEQ, L(2))}}})}}},
       u"t.a = 1 AND t.b = 2"},
      {"NOT over a bare Boolean", {{{true, Bare(C(u"t.f", FT::zvtBoolean))}}}, u"t.f = FALSE"},
      {"NOT over a bare integer stays", {{{true, Bare(a)}}}, u"NOT t.a"},
      {"duplicates", {{{false, Cmp(a, RO::roEQ, L(1))}, {false, Cmp(a, RO::roEQ, L(1))}}}, u"t.a = 1"},
      {"implied comparison",
       {{{false, Cmp(C(u"t1.a"), RO::roEQ, C(u"t2.b"))}, {false, Cmp(C(u"t2.b"), RO::roEQ, L(5))}}},
       u"t1.a = t2.b AND t2.b = 5 AND t1.a = 5"},
      {"implied order",
       {{{false, Cmp(C(u"t1.a"), RO::roEQ, C(u"t2.b"))}, {false, Cmp(C(u"t2.b"), RO::roL, C(u"t3.c"))}}},
       u"t1.a = t2.b AND t2.b < t3.c AND t1.a < t3.c"},
      {"no link across types",
       {{{false, Cmp(C(u"t1.a", FT::zvtWideString), RO::roEQ, C(u"t2.b"))}, {false, Cmp(C(u"t2.b"), RO::roEQ, L(5))}}},
       u"t1.a = t2.b AND t2.b = 5"},
      {"unqualified columns take no part",
       {{{false, Cmp(C(u"a"), RO::roEQ, C(u"b"))}, {false, Cmp(C(u"b"), RO::roEQ, L(5))}}},
       u"a = b AND b = 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TzvCondTree tree(row.Input);
    // The expected texts are those reached after the last step, as one call to Simplify need not
    // finish the work.
    tree.SimplifyAll();
    EXPECT_EQ(zvStringToUtf8(tree.Text()), zvStringToUtf8(row.Expected));
    // Once done, another step changes nothing.
    EXPECT_FALSE(tree.Condition->Simplify(nullptr));
  }

  // 30 OR terms are simplified (the duplicate goes), 31 are left alone.
  for (int32_t count : {30, 31}) {
    // Builds count - 1 different terms, t.a = 0, t.a = 1 and so on, and repeats t.a = 0 at the
    // end. With 30 terms 29 remain; with 31 Simplify answers false and the duplicate stays.
    Cond many;
    for (int32_t i = 0; i < count - 1; ++i)
      many.push_back({{false, Cmp(a, RO::roEQ, L(i))}});
    many.push_back({{false, Cmp(a, RO::roEQ, L(0))}});
    TzvCondTree tree(many);
    EXPECT_EQ(tree.Condition->Simplify(nullptr), count == 30) << count;
    EXPECT_EQ(tree.Condition->CondTermCount(), count == 30 ? 29 : 31);
  }
}

TEST(SqlCondTree, QuantifiedComparisonsKeepTheirNotAndSkipTheSubqueryOnNull) {
  // Counts how often the subquery is really asked, which shows whether the NULL operand was caught
  // before it.
  int32_t runs = 0;
  // The hooks are global to the process, so they are copied here and put back before the last
  // check, which needs them without the replacements.
  TzvSqlSubqueryOps saved = zvSqlSubqueryOps();
  // Stands in for running the subquery: TRUE only for the operator > with a value above 10, so the
  // test also notices a changed operator or a wrong left value.
  zvSqlSubqueryOps().CheckAllValues = [&](TzvSqlNode*, TzvSqlContext*, RO aOp, const TzvVariant& aValue) {
    ++runs;
    return TzvVariant(aOp == RO::roG && aValue.AsInt64() > 10);
  };
  zvSqlSubqueryOps().MatchType = [](TzvSqlNode*, TzvSqlContext*, FT, bool) {};
  // Makes the comparison without a right operand and hangs the ALL clause in its place. The
  // subquery is a test node that only supplies its text.
  const auto quantified = [](MakeExpr aX) {
    return [=](TzvSqlNode* p) {
      auto* c = static_cast<TzvSqlCPSimple*>(Cmp(aX, RO::roG, nullptr)(p));
      auto* clause = new TzvSqlAllOrAnyClause(c);
      clause->SetAll(true);
      auto* sub = new TzvSqlTestExpr(clause);
      sub->Text = u"SELECT x FROM s";
      clause->SetSubQuery(sub);
      c->SetAllOrAnyClause(clause);
      return static_cast<TzvSqlCP*>(c);
    };
  };
  {
    TzvCondTree tree({{{true, quantified(L(20))}}});
    tree.SimplifyAll();
    // The NOT must not be folded into the operator: NOT 20 > ALL (...) means that at least one
    // value is not below 20, while 20 <= ALL (...) would demand it of every value.
    EXPECT_EQ(tree.Text(), u"NOT 20 > ALL (SELECT x FROM s)");
    EXPECT_EQ(tree.Truth(), TSB::tsbFalse);
    EXPECT_EQ(runs, 1);
  }
  {
    TzvCondTree tree({{{false, quantified(LNull())}}});
    EXPECT_EQ(tree.Truth(), TSB::tsbUnknown);
    // The counter still stands at 1 from the block above, so the NULL operand gave UNKNOWN without
    // asking the subquery.
    EXPECT_EQ(runs, 1);
  }
  zvSqlSubqueryOps() = saved;
  // Without the query layer a subquery predicate says so.
  TzvCondTree tree({{{false, quantified(L(1))}}});
  // Building the tree raises nothing; the message comes only when the condition is evaluated with
  // the restored hooks.
  EXPECT_EQ(zvSqlRaised([&] { tree.Truth(); }),
            u"EzvInternalSQLException: Subqueries are not available in this context");
}

// Generated conditions over a fixture of rows: every simplified condition prints, streams back equal and gives the
// same truth as the original on every row.
TEST(SqlCondTree, SimplificationPreservesResultsOnGeneratedConditions) {
  zvCondRegisterTestNodes();
  // The seed is fixed and numbers are reduced by modulus instead of a library distribution, so a
  // given build generates the same conditions on each run and a failure can be repeated.
  std::mt19937 random(20261214);
  const auto pick = [&](int32_t aCount) { return static_cast<int32_t>(random() % static_cast<uint32_t>(aCount)); };
  const TzvString columns[] = {u"t1.a", u"t1.b", u"t2.b", u"t2.c"};
  const auto operand = [&]() -> MakeExpr {
    // Six in ten operands are columns. Of the other four, one in eight is NULL and the rest are 1,
    // 2 or 3, which gives about 5 % NULL and 35 % literals.
    if (pick(10) < 6) return C(columns[pick(4)]);
    return pick(8) == 0 ? LNull() : L(pick(3) + 1);
  };
  const RO ops[] = {RO::roEQ, RO::roLE, RO::roL, RO::roG, RO::roGE, RO::roNE};
  // Declared before it is filled because predicate and condition call each other; predicate
  // reaches it by reference and is not called until it has been assigned.
  std::function<Cond(int32_t)> condition;
  const auto predicate = [&](int32_t aDepth) -> MakePred {
    // Case 6, the nested condition, can be drawn only below depth 2, so parentheses go at most two
    // levels deep and the recursion ends. Numbers 4 and 5 fall to the default, which makes plain
    // comparisons the most frequent kind.
    switch (pick(aDepth < 2 ? 7 : 6)) {
    case 0:
      return Between(operand(), operand(), operand(), pick(2) == 0);
    case 1:
      return Is(C(columns[pick(4)]), TzvSqlIsOp::ioNull, pick(2) == 0);
    case 2:
      return In(C(columns[pick(4)]), {L(1), pick(3) == 0 ? LNull() : L(3)}, pick(2) == 0);
    case 3:
      return Bare(C(u"t1.f", FT::zvtBoolean));
    case 6:
      return Paren(condition(aDepth + 1));
    default:
      return Cmp(C(columns[pick(4)]), ops[pick(6)], operand());
    }
  };
  condition = [&](int32_t aDepth) {
    // One to three terms of one to three factors each, with about three in ten factors negated.
    Cond c(static_cast<size_t>(pick(3) + 1));
    for (auto& term : c)
      for (int32_t i = pick(3) + 1; i > 0; --i)
        term.push_back({pick(10) < 3, predicate(aDepth)});
    return c;
  };
  // The fixture: every combination of Null, 1, 2, 3 in the four columns and Null, TRUE, FALSE in t1.f.
  std::vector<std::map<TzvString, TzvVariant>> rows;
  const TzvVariant values[] = {TzvVariant::Null(), TzvVariant(int32_t(1)), TzvVariant(int32_t(2)),
                               TzvVariant(int32_t(3))};
  for (int32_t n = 0; n < 256 * 3; ++n) {
    std::map<TzvString, TzvVariant> row;
    // The lowest eight bits of n are four two-bit indexes into values. For n = 27 they are 3, 2, 1
    // and 0, so t1.a is 3, t1.b is 2, t2.b is 1 and t2.c is Null.
    for (int32_t c = 0; c < 4; ++c)
      row[columns[c]] = values[(n >> (2 * c)) & 3];
    // The quotient runs from 0 to 2: Null for the first 256 rows, TRUE for the next and FALSE for
    // the last.
    row[u"t1.f"] = n / 256 == 0 ? TzvVariant::Null() : TzvVariant(n / 256 == 1);
    rows.push_back(row);
  }
  // Points the columns at one row after the other and evaluates the tree each time, so the results
  // of two trees can be compared row by row. The pointer is cleared at the end, leaving no column
  // bound to a fixture row.
  const auto truths = [&](TzvCondTree& aTree) {
    std::vector<TSB> result;
    for (auto& row : rows) {
      tCondRow = &row;
      result.push_back(aTree.Truth());
    }
    tCondRow = nullptr;
    return result;
  };
  // As a filter: the rows for which the condition is TRUE.
  const auto passing = [](std::vector<TSB> aTruths) {
    // A filter drops UNKNOWN and FALSE rows alike, and an implied comparison may turn one into the
    // other. With t1.a = 3 and t2.b Null, t1.a = t2.b AND t2.b = 5 is UNKNOWN, and adding t1.a = 5
    // makes it FALSE.
    for (TSB& t : aTruths)
      if (t != TSB::tsbTrue) t = TSB::tsbFalse;
    return aTruths;
  };
  int32_t changed = 0;
  for (int32_t i = 0; i < 150; ++i) {
    const Cond input = condition(0);
    // Three separate trees from one input: the first is never simplified and serves as the
    // reference for the other two.
    TzvCondTree original(input), simplified(input), exact(input);
    SCOPED_TRACE(zvStringToUtf8(original.Text()));
    if (simplified.SimplifyAll() > 0) ++changed;
    SCOPED_TRACE(zvStringToUtf8(simplified.Text()));
    EXPECT_FALSE(simplified.Text().empty());
    EXPECT_EQ(passing(truths(original)), passing(truths(simplified)));
    // Without implied comparisons every rewrite keeps UNKNOWN and FALSE apart as well.
    exact.Condition->UnknownIsFalse = false;
    // UnknownIsFalse has to be cleared before the first step, because it governs which rewrites
    // are allowed.
    exact.SimplifyAll();
    SCOPED_TRACE(zvStringToUtf8(exact.Text()));
    EXPECT_EQ(truths(original), truths(exact));
    // The rewritten tree streams back equal.
    TzvSqlTestStatement holder(nullptr);
    // The clone is made with holder as its parent, so the stream is written from a plain statement
    // while the simplified tree keeps its own nodes.
    holder.Child = simplified.Condition->Clone(&holder);
    TzvSqlNode* back = zvSqlReadBytes(zvSqlWriteBytes(holder));
    EXPECT_TRUE(back->Equals(&holder));
    // The tree read from the stream belongs to the test, which frees it.
    back->Free();
  }
  // Guards the test itself: if fewer than 51 of the 150 conditions were rewritten, most of the
  // comparisons above would set a tree against an unchanged copy.
  EXPECT_GT(changed, 50);
}

// ---------------------------------------------------------------------------------------------------------------
// Comparisons

TEST(SqlCondTree, ComparisonTypeChecks) {
  // A refused pair names both internal types and the predicate in brackets.
  TzvCondTree mismatch({{{false, Cmp(C(u"t.a"), RO::roEQ, L(TzvVariant(u"x"), FT::zvtWideString))}}});
  // The types are checked when the condition is evaluated, so building the tree does not raise. A
  // find position of 0 means that the message begins with this text.
  const TzvString raised = zvSqlRaised([&] { mismatch.Truth(); });
  EXPECT_EQ(raised.find(u"EzvInternalSQLException: Type mismatch (zvtInt32 <> zvtWideString) when comparing"), 0u)
      << zvStringToUtf8(raised);
  EXPECT_NE(raised.find(u"[t.a = "), TzvString::npos) << zvStringToUtf8(raised);
  // With the operator's token, its location stands before the predicate.
  const std::u16string text = u"a = 'x'";
  TzvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), false, false, tokens));
  TzvCondTree located({{{false, Cmp(C(u"a"), RO::roEQ, L(TzvVariant(u"x"), FT::zvtWideString))}}});
  static_cast<TzvSqlCPSimple*>(located.Condition->CondTerm(0)->CondFactor(0)->CondPrimary())
      ->SetRelOpTok(tokens->TokenPtr(1));
  EXPECT_EQ(zvSqlRaised([&] { located.Truth(); }),
            u"EzvInternalSQLException: Type mismatch (zvtInt32 <> zvtWideString) when comparing  at line 1, pos 3 "
            u"[a = 'x']");
  // Texts of incompatible locales.
  TzvLocaleDescriptor us(nullptr), de(nullptr);
  // The two descriptors differ only in the locale number set here. They are locals declared before
  // the tree, so they outlive the columns that point at them.
  us.SetLocale(1033);
  de.SetLocale(1031);
  TzvCondTree locales({{{false, Cmp(C(u"s", FT::zvtWideString, &us), RO::roEQ, C(u"u", FT::zvtWideString, &de))}}});
  EXPECT_EQ(zvSqlRaised([&] { locales.Truth(); }),
            u"EzvInternalSQLException: Incompatible locales in expression: s = u");
  // Left and Right are not interchangeable: Int32 against Boolean passes, Boolean against Int32
  // does not.
  struct Row {
    FT Left, Right;
    bool Passes; // without the session options
  };
  const std::vector<Row> rows = {
      {FT::zvtInt32, FT::zvtBoolean, true},     {FT::zvtBoolean, FT::zvtInt32, false},
      {FT::zvtDate, FT::zvtDateTime, false},    {FT::zvtDate, FT::zvtDate, true},
      {FT::zvtInt16, FT::zvtDouble, true},      {FT::zvtWideString, FT::zvtShortString, true},
      {FT::zvtBlob, FT::zvtByteArray, true},    {FT::zvtGuid, FT::zvtWideString, false},
      {FT::zvtInterval, FT::zvtInterval, true}, {FT::zvtBlob, FT::zvtWideString, false},
  };
  // Serves only to provide a comparison on which the check can be called. The types are passed in,
  // so its own operands 1 = 1 do not matter.
  TzvCondTree holder({{{false, Cmp(L(1), RO::roEQ, L(1))}}});
  auto* cp = holder.Condition->CondTerm(0)->CondFactor(0)->CondPrimary();
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.Left) << " " << int(row.Right));
    const TzvString r = zvSqlRaised([&] { cp->CheckComparableTypes(row.Left, row.Right, u" [x]"); });
    EXPECT_EQ(r.empty(), row.Passes) << zvStringToUtf8(r);
  }
  // The NULL literal on the right: x = NULL holds for a Null x, whatever the operator; otherwise Null.
  std::map<TzvString, TzvVariant> row = {{u"t.a", TzvVariant::Null()}};
  // The columns read this map on every evaluation, so the later change of t.a takes effect without
  // setting the pointer again.
  tCondRow = &row;
  EXPECT_EQ(TzvCondTree({{{false, Cmp(C(u"t.a"), RO::roEQ, LNull())}}}).Truth(), TSB::tsbTrue);
  EXPECT_EQ(TzvCondTree({{{false, Cmp(C(u"t.a"), RO::roG, LNull())}}}).Truth(), TSB::tsbTrue);
  // The rule for NULL on the right concerns the literal alone: a Null column against the literal 1
  // is UNKNOWN as usual.
  EXPECT_EQ(TzvCondTree({{{false, Cmp(C(u"t.a"), RO::roEQ, L(1))}}}).Truth(), TSB::tsbUnknown);
  row[u"t.a"] = TzvVariant(int32_t(1));
  EXPECT_EQ(TzvCondTree({{{false, Cmp(C(u"t.a"), RO::roEQ, LNull())}}}).Truth(), TSB::tsbUnknown);
  // The row is a local of this test, so the pointer must not outlive it.
  tCondRow = nullptr;
}

TEST(SqlCondTree, KeyRelationAnswers) {
  auto table = std::make_unique<TzvSqlTestTable>(u"t");
  table->AddField(u"a", FT::zvtInt32, TzvVariant(int32_t(7)));
  table->AddField(u"f", FT::zvtBoolean, TzvVariant(true));
  TzvSqlTableProxy* proxy = zvTestTableProxy(table.get());
  struct Row {
    const char* Name;
    Fac Factor;
    bool Relation;
    RO Op;
    const char16_t* Argument;
    bool NullTest;
  };
  // The answer is always phrased with the column on the left: 5 < t.a becomes t.a > 5, and NOT t.a
  // <= 5 becomes > 5 as well. 'ab' % t.a has no such mirrored form, and t.a = t.a has no argument
  // independent of the table, so neither is a relation.
  const std::vector<Row> rows = {
      {"5 < t.a", {false, Cmp(L(5), RO::roL, R(u"t", u"a"))}, true, RO::roG, u"5", false},
      {"t.a <= 5", {false, Cmp(R(u"t", u"a"), RO::roLE, L(5))}, true, RO::roLE, u"5", false},
      {"NOT t.a <= 5", {true, Cmp(R(u"t", u"a"), RO::roLE, L(5))}, true, RO::roG, u"5", false},
      {"'ab' % t.a",
       {false, Cmp(L(TzvVariant(u"ab"), FT::zvtWideString), RO::roBeginsWith, R(u"t", u"a"))},
       false,
       RO::roNone,
       u"",
       false},
      {"t.a = t.a", {false, Cmp(R(u"t", u"a"), RO::roEQ, R(u"t", u"a"))}, false, RO::roNone, u"", false},
      {"IS NOT NULL", {false, Is(R(u"t", u"a"), TzvSqlIsOp::ioNull, true)}, true, RO::roNE, u"NULL", true},
      {"IS NULL", {false, Is(R(u"t", u"a"), TzvSqlIsOp::ioNull)}, true, RO::roEQ, u"NULL", true},
      {"IS NOT FALSE", {false, Is(R(u"t", u"f"), TzvSqlIsOp::ioFalse, true)}, true, RO::roEQ, u"TRUE", false},
      {"IS UNKNOWN", {false, Is(R(u"t", u"f"), TzvSqlIsOp::ioUnknown)}, false, RO::roNone, u"", false},
      {"NOT IN", {false, In(R(u"t", u"a"), {L(1), L(2)}, true)}, false, RO::roNone, u"", false},
      {"NOT over a bare Boolean, simplified", {true, Bare(R(u"t", u"f"))}, true, RO::roEQ, u"FALSE", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TzvCondTree tree({{row.Factor}});
    tree.Root->Tables.push_back(table.get());
    TzvSqlContext context(nullptr, 0, nullptr);
    // Simplification comes before the question because the last row relies on it: NOT t.f becomes
    // t.f = FALSE, and only that form is a comparison with an argument.
    tree.SimplifyAll(&context);
    TzvSqlCondFactor* factor = tree.Condition->CondTerm(0)->CondFactor(0);
    TzvSqlFieldProxy* field = nullptr;
    RO op = RO::roNone;
    TzvSqlNode* argument = nullptr;
    bool sameCase = false, nullTest = false;
    EXPECT_EQ(factor->IsRelationTo(&context, proxy, field, op, argument, sameCase, nullTest, true), row.Relation);
    // The operator, argument and field are checked only where a relation is expected; for the
    // other rows the answer false is all that is tested.
    if (!row.Relation) continue;
    EXPECT_EQ(op, row.Op);
    EXPECT_EQ(nullTest, row.NullTest);
    ASSERT_NE(argument, nullptr);
    EXPECT_EQ(zvSqlTrimmedText(argument->ToString()), row.Argument);
    EXPECT_NE(field, nullptr);
  }
}

TEST(SqlCondTree, PlannerQuestions) {
  auto t = std::make_unique<TzvSqlTestTable>(u"t");
  auto u = std::make_unique<TzvSqlTestTable>(u"u");
  t->AddField(u"a", FT::zvtInt32, TzvVariant(int32_t(1)));
  u->AddField(u"b", FT::zvtInt32, TzvVariant(int32_t(2)));
  TzvSqlTableProxy* tp = zvTestTableProxy(t.get());
  TzvSqlTableProxy* up = zvTestTableProxy(u.get());
  const MakePred constant = Cmp(R(u"t", u"a"), RO::roEQ, L(5));
  const MakePred join = Cmp(R(u"t", u"a"), RO::roEQ, R(u"u", u"b"));
  // The questions below address the factors by position: 0 is t.a = 5, 1 is t.a = u.b, 2 is the IN
  // list, 3 is the negated join and 4 is t.a < u.b.
  TzvCondTree tree({{{false, constant},
                     {false, join},
                     {false, In(R(u"t", u"a"), {L(1), L(2)})},
                     {true, join},
                     {false, Cmp(R(u"t", u"a"), RO::roL, R(u"u", u"b"))}}});
  // The statement gets plain pointers; the tables stay owned by t and u.
  tree.Root->Tables = {t.get(), u.get()};
  TzvSqlContext context(nullptr, 0, nullptr);
  TzvSqlCondTerm* term = tree.Condition->CondTerm(0);
  const auto f = [&](int32_t i) { return term->CondFactor(i); };

  TzvSqlFieldProxy *c1 = nullptr, *c2 = nullptr;
  // The tables are passed in the opposite order to the written comparison, so the join must be
  // recognised from either side and deliver two different fields.
  EXPECT_TRUE(f(1)->IsSimpleRelationBetween(&context, up, tp, c1, c2, false));
  EXPECT_NE(c1, nullptr);
  EXPECT_NE(c1, c2);
  EXPECT_FALSE(f(3)->IsSimpleRelationBetween(&context, tp, up, c1, c2, false)) << "negated";
  EXPECT_FALSE(f(4)->IsSimpleRelationBetween(&context, tp, up, c1, c2, false)) << "not =";

  EXPECT_TRUE(f(0)->IsConstantFilterOn(&context, tp));
  EXPECT_FALSE(f(0)->IsConstantFilterOn(&context, up));
  EXPECT_TRUE(f(2)->IsConstantFilterOn(&context, tp)) << "a list of constants";
  // The overload by name ignores case, as T finds the table t.
  EXPECT_TRUE(f(0)->IsConstantFilterOn(u"T"));
  EXPECT_FALSE(f(1)->IsConstantFilterOn(u"t"));
  // Only a column compared by = with a literal other than NULL drops the Null rows of its table.
  EXPECT_TRUE(f(0)->IsNonNullFilterOn(u"T"));
  EXPECT_FALSE(f(0)->IsNonNullFilterOn(u"u"));
  EXPECT_FALSE(f(1)->IsNonNullFilterOn(u"u")) << "a column on the other side";
  EXPECT_FALSE(f(4)->IsNonNullFilterOn(u"u")) << "not =";

  EXPECT_TRUE(f(0)->IsRelationOnlyTo(u"t"));
  EXPECT_FALSE(f(1)->IsRelationOnlyTo(u"t"));
  EXPECT_TRUE(f(2)->IsRelationOnlyTo(u"t"));
  TzvSqlCondFactorArray* oneSided = nullptr;
  ASSERT_TRUE(tree.Condition->GetOneSidedFactors(u"t", oneSided));
  // Factors 1, 3 and 4 also name u and are left out. On success the array is a new one that the
  // caller deletes; when no factor qualifies the pointer comes back null.
  EXPECT_EQ(*oneSided, (TzvSqlCondFactorArray{f(0), f(2)}));
  delete oneSided;
  EXPECT_FALSE(tree.Condition->GetOneSidedFactors(u"v", oneSided));
  EXPECT_EQ(oneSided, nullptr);
  TzvSqlCondFactorArray filters;
  EXPECT_TRUE(term->HasFiltersOn(u"t", filters));
  // This question is narrower than the one before: the IN list, although it concerns t alone, is
  // not reported as a filter.
  EXPECT_EQ(filters, (TzvSqlCondFactorArray{f(0)}));

  // masterColumn goes in as the column looked for and comes back in the spelling of the condition,
  // so A becomes a. correlated receives the column of the other table.
  TzvString masterColumn = u"A", correlated;
  EXPECT_TRUE(f(1)->IsCorrelationTo(u"T", masterColumn, correlated));
  EXPECT_EQ(masterColumn, u"a");
  EXPECT_EQ(correlated, u"b");
  EXPECT_TRUE(f(1)->IsCorrelationTo(u"u"));
  EXPECT_FALSE(f(4)->IsCorrelationTo(u"u"));

  EXPECT_TRUE(tree.Condition->DependsOn(&context, up));
  // Renames t.a to x.y inside the factor, so it follows all questions that need factor 0 to refer
  // to t.
  EXPECT_TRUE(f(0)->AlterTableRef(u"x", u"y"));
  EXPECT_EQ(zvSqlTrimmedText(f(0)->ToString()), u"x.y = 5");

  // Key-relation segments compare operator, field name, argument text and flags.
  TzvSqlKeyRelationSegmentData s1, s2;
  s1.RelationOperator = s2.RelationOperator = RO::roGE;
  s1.ArgExpression = f(0)->CondPrimary();
  // A clone gives a different node with the same text, which shows that the arguments are compared
  // by content and not by address.
  s2.ArgExpression = s1.ArgExpression->Clone(tree.Root);
  EXPECT_TRUE(zvSqlKeyRelationSegmentsEqual(s1, s2));
  s2.IsNullTest = true;
  EXPECT_FALSE(zvSqlKeyRelationSegmentsEqual(s1, s2));
  // The clone was given Root as parent but never stored as its Child, so it is freed here.
  s2.ArgExpression->Free();
}

// ---------------------------------------------------------------------------------------------------------------
// BETWEEN, IS, IN

TEST(SqlCondTree, BetweenIsAndInValues) {
  // The names have no table part. The text value carries two trailing blanks for the padded
  // comparison further down.
  std::map<TzvString, TzvVariant> row = {{u"x", TzvVariant(int32_t(3))},
                                         {u"n", TzvVariant::Null()},
                                         {u"b", TzvVariant::Null()},
                                         {u"p", TzvVariant(u"ab  ")}};
  tCondRow = &row;
  struct Case {
    const char* Name;
    MakePred Pred;
    TzvVariant Expected;
  };
  // BETWEEN follows its two halves: for x = 3, BETWEEN 1 AND NULL is TRUE AND UNKNOWN, hence Null,
  // while BETWEEN 5 AND NULL is FALSE AND UNKNOWN, hence FALSE. A NULL in an IN list does not make
  // the result UNKNOWN here, so 3 IN (1, NULL) is FALSE and its negation TRUE; only a Null on the
  // left gives Null.
  const std::vector<Case> cases = {
      {"x BETWEEN 1 AND NULL", Between(C(u"x"), L(1), LNull()), vU},
      {"NULL BETWEEN 1 AND 2", Between(C(u"n"), L(1), L(2)), vU},
      {"3 NOT BETWEEN 1 AND 2", Between(C(u"x"), L(1), L(2), true), vT},
      {"3 BETWEEN 1 AND 5", Between(C(u"x"), L(1), L(5)), vT},
      {"3 BETWEEN 5 AND NULL, as its split form", Between(C(u"x"), L(5), LNull()), vF},
      {"b IS NOT TRUE for Null", Is(C(u"b", FT::zvtBoolean), TzvSqlIsOp::ioTrue, true), vT},
      {"b IS TRUE for Null", Is(C(u"b", FT::zvtBoolean), TzvSqlIsOp::ioTrue), vF},
      {"b IS UNKNOWN", Is(C(u"b", FT::zvtBoolean), TzvSqlIsOp::ioUnknown), vT},
      {"n IS NULL", Is(C(u"n"), TzvSqlIsOp::ioNull), vT},
      {"x IS NULL, never Null", Is(C(u"x"), TzvSqlIsOp::ioNull), vF},
      {"2 IN (1, NULL, 2)", In(L(2), {L(1), LNull(), L(2)}), vT},
      {"3 IN (1, NULL)", In(C(u"x"), {L(1), LNull()}), vF},
      {"3 NOT IN (1, NULL)", In(C(u"x"), {L(1), LNull()}, true), vT},
      {"NULL IN (1, 2)", In(C(u"n"), {L(1), L(2)}), vU},
      {"padded 'ab  ' IN ('ab', 'x')",
       In(C(u"p", FT::zvtWideString, nullptr, 1),
          {L(TzvVariant(u"ab"), FT::zvtWideString), L(TzvVariant(u"x"), FT::zvtWideString)}),
       vT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvCondTree tree({{{false, c.Pred}}});
    const TzvVariant v = tree.Value();
    EXPECT_EQ(v.IsNull(), c.Expected.IsNull());
    if (!c.Expected.IsNull()) {
      EXPECT_EQ(v, c.Expected);
    }
  }
  TzvCondTree unknownOnInt({{{false, Is(C(u"x"), TzvSqlIsOp::ioUnknown)}}});
  // IS UNKNOWN needs a Boolean operand. Column x is an Int32, and the refusal comes when the
  // condition is evaluated.
  EXPECT_EQ(zvSqlRaised([&] { unknownOnInt.Truth(); }),
            u"EzvInternalSQLException: Type mismatch. IS UNKNOWN may only be used in connection with Boolean "
            u"expression");
  tCondRow = nullptr;
}

TEST(SqlCondTree, IsNullOnAColumnIsBoundToTheField) {
  auto table = std::make_unique<TzvSqlTestTable>(u"t");
  // Keeps a reference to the field double, so its value can be changed after the condition has
  // been bound.
  TzvSqlTestField& a = table->AddField(u"a", FT::zvtInt32, TzvVariant::Null());
  TzvCondTree tree({{{false, Is(R(u"t", u"a"), TzvSqlIsOp::ioNull, true)}}});
  tree.Root->Tables.push_back(table.get());
  TzvSqlContext context(nullptr, 0, nullptr);
  // Asking for the static value binds the condition, which replaces the general IS predicate with
  // one tied to the field. The predicate is therefore fetched only after this call.
  tree.Condition->HasStaticValue(&context);
  auto* bound = dynamic_cast<TzvSqlCPIsNullFilterOnField*>(tree.Condition->CondTerm(0)->CondFactor(0)->CondPrimary());
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(tree.Text(), u"t.a IS NOT NULL");
  EXPECT_EQ(tree.Truth(&context), TSB::tsbFalse);
  a.Value = TzvVariant(int32_t(1));
  // The same context sees the new field value, so the first answer was not kept.
  EXPECT_EQ(tree.Truth(&context), TSB::tsbTrue);
}

TEST(SqlCondTree, ContainsRestrictions) {
  // Marks an ordinary fixed predicate as a holder of a CONTAINS phrase; the conditions only look
  // for that mark.
  const MakePred contains = [](TzvSqlNode* p) {
    auto* t = static_cast<TzvCondTestCP*>(Fixed(vT)(p));
    t->Contains = true;
    return static_cast<TzvSqlCP*>(t);
  };
  const Fac other{false, Fixed(vT)};
  // Alone or beside other factors it is found, and the condition is never simplified.
  TzvCondTree alone({{{false, contains}, other, other}});
  EXPECT_NE(alone.Condition->GetContainsPrimary(), nullptr);
  EXPECT_FALSE(alone.Condition->Simplify(nullptr));
  // The two other factors are equal and one of them would be dropped as a duplicate in an ordinary
  // condition, so three remaining factors confirm that nothing was rewritten.
  EXPECT_EQ(alone.Condition->CondTerm(0)->CondFactorCount(), 3);
  struct Row {
    const char* Name;
    Cond Input;
    const char16_t* Raised;
  };
  const std::vector<Row> rows = {
      {"negated", {{{true, contains}}}, u"Negating the result of a CONTAINS phrases is currently not supported"},
      {"two in one AND list",
       {{{false, contains}, {false, contains}}},
       u"Multiple CONTAINS phrases in a single table expression are currently not supported"},
      {"in an OR",
       {{{false, contains}}, {other}},
       u"Combining the result of a CONTAINS phrases using OR is currently not supported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TzvCondTree tree(row.Input);
    // The restrictions are enforced by Simplify, before any evaluation.
    EXPECT_EQ(zvSqlRaised([&] { tree.Condition->Simplify(nullptr); }),
              u"EzvInternalSQLException: " + TzvString(row.Raised));
  }
}

TEST(SqlCondTree, SubqueryPredicatesGoThroughTheSeam) {
  // The replacements below capture locals of this test by reference, so the saved hooks must be
  // back in place before it ends.
  TzvSqlSubqueryOps saved = zvSqlSubqueryOps();
  bool dependent = false, rows = true;
  int32_t binds = 0, unbinds = 0;
  TzvVariant matched;
  TzvSqlSubqueryOps& ops = zvSqlSubqueryOps();
  ops.CheckNonEmpty = [&](TzvSqlNode*, TzvSqlContext*) { return rows; };
  // The opposite of the non-empty answer, so the same flag that makes EXISTS false makes UNIQUE
  // true.
  ops.CheckNoDups = [&](TzvSqlNode*, TzvSqlContext*) { return !rows; };
  ops.IsDependent = [&](TzvSqlNode*) { return dependent; };
  ops.BindIsDependent = [&](TzvSqlNode*, TzvSqlContext*) {
    ++binds;
    return dependent;
  };
  ops.Unbind = [&](TzvSqlNode*) { ++unbinds; };
  ops.MatchType = [](TzvSqlNode*, TzvSqlContext*, FT, bool) {};
  // Records the value received and answers TRUE only if both FULL and UNIQUE arrive, so the result
  // shows that the predicate passed its settings on.
  ops.Match = [&](TzvSqlNode*, TzvSqlContext*, const TzvVariant& aValue, TzvSqlMatchOption aOption, bool aUnique) {
    matched = aValue;
    return aOption == TzvSqlMatchOption::moFull && aUnique;
  };
  const auto sub = [](TzvSqlNode* aParent) {
    auto* s = new TzvSqlTestExpr(aParent);
    s->Text = u"SELECT 1";
    return s;
  };
  TzvCondTree exists({{{false, [&](TzvSqlNode* p) {
                          auto* e = new TzvSqlCPExists(p);
                          e->SetSubQuery(sub(e));
                          return static_cast<TzvSqlCP*>(e);
                        }}}});
  auto* e = static_cast<TzvSqlCPExists*>(exists.Condition->CondTerm(0)->CondFactor(0)->CondPrimary());
  EXPECT_EQ(exists.Truth(), TSB::tsbTrue);
  rows = false;
  // Only the flag behind the hook has changed, so a kept result would still be TRUE.
  EXPECT_EQ(exists.Truth(), TSB::tsbFalse) << "never cached";
  EXPECT_TRUE(e->IsValidFilterStatement());
  EXPECT_FALSE(e->RequiresTableScan(nullptr));
  dependent = true;
  EXPECT_FALSE(e->IsValidFilterStatement()) << "a correlated subquery is no stand-alone filter";
  EXPECT_TRUE(e->RequiresTableScan(nullptr));
  EXPECT_EQ(binds, 2);
  // Binds and unbinds come out equal, so each binding made to find the dependence was released
  // again.
  EXPECT_EQ(unbinds, 2);

  TzvCondTree unique({{{false, [&](TzvSqlNode* p) {
                          auto* u = new TzvSqlCPUnique(p);
                          u->SetSubQuery(sub(u));
                          return static_cast<TzvSqlCP*>(u);
                        }}}});
  // The rows flag is still false from above, which makes the duplicate check answer TRUE.
  EXPECT_EQ(unique.Truth(), TSB::tsbTrue);
  EXPECT_TRUE(unique.Condition->RequiresTableScan(nullptr));

  std::map<TzvString, TzvVariant> row = {{u"x", TzvVariant(int32_t(4))}};
  tCondRow = &row;
  TzvCondTree match({{{false, [&](TzvSqlNode* p) {
                         auto* m = new TzvSqlCPMatch(p);
                         m->SetSimpleExp(C(u"x")(m));
                         m->SetSubQuery(sub(m));
                         m->SetOption(TzvSqlMatchOption::moFull);
                         m->SetUnique(true);
                         return static_cast<TzvSqlCP*>(m);
                       }}}});
  EXPECT_EQ(match.Truth(), TSB::tsbTrue);
  // The hook received the value of column x and not the expression.
  EXPECT_EQ(matched, TzvVariant(int32_t(4)));
  tCondRow = nullptr;
  zvSqlSubqueryOps() = saved;
}

// ---------------------------------------------------------------------------------------------------------------
// Streams

TEST(SqlCondTree, NodeStreamsRoundTrip) {
  zvCondRegisterTestNodes();
  TzvSqlSubqueryOps saved = zvSqlSubqueryOps();
  const auto sub = [](TzvSqlNode* aParent) {
    auto* s = new TzvSqlTestExpr(aParent);
    s->Text = u"SELECT 1";
    return s;
  };
  const MakePred exists = [&](TzvSqlNode* p) {
    auto* e = new TzvSqlCPExists(p);
    e->SetSubQuery(sub(e));
    return e;
  };
  const MakePred unique = [&](TzvSqlNode* p) {
    auto* u = new TzvSqlCPUnique(p);
    u->SetSubQuery(sub(u));
    return u;
  };
  const MakePred match = [&](TzvSqlNode* p) {
    auto* m = new TzvSqlCPMatch(p);
    m->SetSimpleExp(C(u"t.a")(m));
    m->SetSubQuery(sub(m));
    m->SetOption(TzvSqlMatchOption::moPartial);
    m->SetUnique(true);
    return m;
  };
  // SetAll is not called, so the clause prints as ANY in the text expected below.
  const MakePred quantified = [&](TzvSqlNode* p) {
    auto* c = static_cast<TzvSqlCPSimple*>(Cmp(C(u"t.a"), RO::roLE, nullptr)(p));
    auto* clause = new TzvSqlAllOrAnyClause(c);
    clause->SetSubQuery(sub(clause));
    c->SetAllOrAnyClause(clause);
    return static_cast<TzvSqlCP*>(c);
  };
  // Builds the field-bound IS NULL by hand; elsewhere it arises from binding. Without a NOT set it
  // prints as a plain IS NULL.
  const MakePred boundIsNull = [&](TzvSqlNode* p) {
    auto* i = new TzvSqlCPIsNullFilterOnField(p);
    i->SetSimpleExp(C(u"t.b")(i));
    return static_cast<TzvSqlCP*>(i);
  };
  // Puts the different predicate kinds into one condition, with negations both on factors and
  // inside predicates, so that a flag lost or mixed up in the stream shows in the text or in the
  // comparison.
  const Cond all = {{{true, Cmp(C(u"t.a"), RO::roL, L(3))}, {false, Between(C(u"t.a"), L(1), L(2), true)}},
                    {{false, In(C(u"t.b"), {L(1), LNull()}, true)}, {false, Is(C(u"t.f"), TzvSqlIsOp::ioFalse, true)}},
                    {{false, exists}, {true, unique}, {false, match}},
                    {{false, Paren({{{false, Bare(C(u"t.f", FT::zvtBoolean))}}})}},
                    {{false, quantified}, {false, boundIsNull}}};
  TzvCondTree built(all);
  TzvSqlTestStatement holder(nullptr);
  holder.Child = built.Condition->Clone(&holder);
  auto* condition = static_cast<TzvSqlCondExp*>(holder.Child);
  EXPECT_EQ(zvSqlTrimmedText(condition->ToString()),
            u"NOT t.a < 3 AND t.a NOT BETWEEN 1 AND 2 OR t.b NOT IN ( 1,  NULL) AND t.f IS NOT FALSE OR "
            u"EXISTS (SELECT 1) AND NOT UNIQUE (SELECT 1) AND t.a MATCH UNIQUE PARTIAL (SELECT 1) OR "
            u"(t.f) OR t.a <= ANY (SELECT 1) AND t.b IS NULL");
  const TzvBytes bytes = zvSqlWriteBytes(holder);
  TzvSqlNode* back = zvSqlReadBytes(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->Equals(&holder));
  // Writing the tree that was read must give the same bytes, which also catches details that
  // Equals does not look at.
  EXPECT_EQ(zvSqlWriteBytes(*back), bytes);
  back->Free();

  // A factor writes Int32 1 or 0 before its predicate.
  const TzvBytes factor = zvSqlWriteBytes(*condition->CondTerm(0)->CondFactor(0));
  // The type name has 16 characters, so the head is 22 bytes long and the four bytes at offsets 22
  // to 25 are the NOT flag. The first factor is negated, hence 1 with the low byte first.
  const size_t head = 1 + 4 + 1 + std::char_traits<char16_t>::length(u"TzvSqlCondFactor");
  ASSERT_GT(factor.size(), head + 4);
  EXPECT_EQ(TzvBytes(factor.begin() + head, factor.begin() + head + 4), (TzvBytes{1, 0, 0, 0}));

  // A term whose factor is a term is refused by the reader.
  TzvSqlTestStatement statement(nullptr);
  auto* outer = new TzvSqlCondTerm(&statement);
  statement.Child = outer;
  // The call needs factor 0 to exist when its argument is evaluated. C++17 evaluates the object
  // expression, and with it AddCondFactor, before the arguments.
  outer->AddCondFactor(new TzvSqlCondFactor(outer))
      ->SetCondPrimary(Cmp(C(u"t.a"), RO::roEQ, L(1))(outer->CondFactor(0)));
  TzvBytes wrong = zvSqlWriteBytes(statement);
  const TzvBytes factorName = {'T', 'z', 'v', 'S', 'q', 'l', 'C', 'o', 'n', 'd', 'F', 'a', 'c', 't', 'o', 'r'};
  auto at = std::search(wrong.begin(), wrong.end(), factorName.begin(), factorName.end());
  // The patch below steps back one byte from the place found, so the test stops here if the name
  // is not in the stream.
  ASSERT_NE(at, wrong.end());
  // "TzvSqlCondFactor" becomes "TzvSqlCondTerm" with the length byte before it.
  TzvBytes patched(wrong.begin(), at - 1);
  // 14 is the length of "TzvSqlCondTerm", two less than that of the name it replaces. The reader
  // takes the name's extent from this byte, so both have to change together.
  patched.push_back(14);
  for (char ch : std::string("TzvSqlCondTerm"))
    patched.push_back(static_cast<uint8_t>(ch));
  // These four zero bytes take the place of the factor's contents; nothing after the original name
  // is copied.
  patched.insert(patched.end(), {0, 0, 0, 0});
  const TzvString raised = zvSqlRaised([&] { zvSqlReadBytes(patched)->Free(); });
  EXPECT_EQ(raised.find(u"EzvInternalSQLException: Invalid node stream"), 0u) << zvStringToUtf8(raised);
  zvSqlSubqueryOps() = saved;

  // An operator beyond the table is refused.
  TzvSqlTestStatement comparison(nullptr);
  comparison.Child = Cmp(C(u"t.a"), RO::roEQ, L(5))(&comparison);
  TzvBytes bytes5 = zvSqlWriteBytes(comparison);
  // The first four bytes are the operator with the low byte first, and the rest only makes the
  // search pattern specific. Changing the first byte to 99 changes the whole number to 99, which
  // the message then repeats.
  const TzvBytes opAndRight = {1, 0, 0, 0, 1, 0, 0, 0, 0xFF};
  auto op = std::search(bytes5.begin(), bytes5.end(), opAndRight.begin(), opAndRight.end());
  ASSERT_NE(op, bytes5.end());
  *op = 99;
  EXPECT_EQ(zvSqlRaised([&] { zvSqlReadBytes(bytes5)->Free(); }),
            u"EzvInternalSQLException: Invalid node stream: relation operator 99");
}

} // namespace
