// The query-expression nodes: UNION, EXCEPT and INTERSECT texts, streams of set terms, what a term with INTERSECT
// operands answers, procedure-call primaries, filter refusals, hostile streams; the join node's data operations.
#include <gtest/gtest.h>

#include "zvsqlTableExpTestTrees.h"
#include "zvsqlTestNodes.h"

namespace {


// A primary holding SELECT <column> INTO? under aParent.
TzvSqlNonJoinTablePrimary* SelectPrimary(TzvSqlNode* aParent, TzvSqlSimpleExpression* (*aColumn)(TzvSqlNode*)) {
  // The parent given to a constructor only links upwards. Ownership passes when the setter is
  // called, so each new node here must be attached before the function returns.
  auto* primary = new TzvSqlNonJoinTablePrimary(aParent);
  auto* select = new TzvSqlSELECT(primary);
  zvqSelect(select, aColumn);
  primary->SetSelectSt(select);
  return primary;
}

// The term comes back unattached, with only its parent link set. The caller hands it on through
// SetNonJoinTableTerm as the first term, or through AddSetTerm as the right side of a set
// operator.
TzvSqlNonJoinTableTerm* SelectTerm(TzvSqlNode* aParent, TzvSqlSimpleExpression* (*aColumn)(TzvSqlNode*)) {
  auto* term = new TzvSqlNonJoinTableTerm(aParent);
  term->SetNonJoinTablePrimary(SelectPrimary(term, aColumn));
  return term;
}

// A query expression of one SELECT.
TzvNodePtr<TzvSqlTableExp> SingleQuery(TzvSqlSimpleExpression* (*aColumn)(TzvSqlNode*) = &zvqColA) {
  // The root has no parent and is held by the smart pointer. The nodes below hang from it through
  // the setters and go when it goes.
  TzvNodePtr<TzvSqlTableExp> query(new TzvSqlTableExp(nullptr));
  auto* part = new TzvSqlNonJoinTableExp(query.get());
  part->SetNonJoinTableTerm(SelectTerm(part, aColumn));
  query->SetNonJoinTableExp(part);
  return query;
}

// Follows the non-join path without null checks, so it suits only queries whose first primary
// holds something built like SingleQuery. The pointer is borrowed and ends with the query, or
// earlier if the primary is cleared.
TzvSqlSELECT* FirstSelect(const TzvSqlTableExp& aQuery) {
  return aQuery.NonJoinTableExp()->NonJoinTableTerm()->NonJoinTablePrimary()->SelectSt();
}

} // namespace

TEST(SqlQueryExpression, PrintsSetOperatorsWithTheirSpacing) {
  TzvNodePtr<TzvSqlTableExp> query = SingleQuery();
  const TzvString first = query->ToString();
  EXPECT_EQ(first, FirstSelect(*query)->ToString());
  // Printed before it is attached, the term gives only its own SELECT. The operator and ALL come
  // from the query expression that prints the term, which is why this text can be reused as the
  // right side.
  auto* union1 = SelectTerm(query.get(), &zvqColB);
  const TzvString second = union1->ToString();
  query->AddSetTerm(union1, TzvSqlSetOp::soUnion, false);
  EXPECT_EQ(query->ToString(), first + u" UNION " + second);
  // The term is already inside the query, so changing it through the kept pointer changes the
  // query's text. The two pieces each bring their own blanks, giving two spaces between UNION and
  // ALL.
  union1->SetAll(true);
  EXPECT_EQ(query->ToString(), first + u" UNION " + u" ALL " + second);
  query->AddSetTerm(SelectTerm(query.get(), &zvqColA), TzvSqlSetOp::soExcept, false);
  EXPECT_EQ(query->ToString(), first + u" UNION " + u" ALL " + second + u" EXCEPT " + first);

  // INTERSECT operands belong to a term, not to the query's list of set terms. They are therefore
  // added to the first term here and checked through its own text.
  auto* term = query->NonJoinTableExp()->NonJoinTableTerm();
  term->AddSetPrimary(SelectPrimary(term, &zvqColB), true);
  EXPECT_EQ(term->ToString(), first + u" INTERSECT " + u" ALL " + second);
  term->AddSetPrimary(SelectPrimary(term, &zvqColB), false);
  EXPECT_EQ(term->ToString(), first + u" INTERSECT " + u" ALL " + second + u" INTERSECT " + second);

  // A parenthesised non-join expression as a primary.
  TzvNodePtr<TzvSqlNonJoinTablePrimary> nested(new TzvSqlNonJoinTablePrimary(query.get()));
  // The outer primary names the query as its parent but is never attached to it, so its own smart
  // pointer frees it. Being declared after the query, it goes first, while its parent still
  // exists.
  auto* inner = new TzvSqlNonJoinTableExp(nested.get());
  inner->SetNonJoinTableTerm(SelectTerm(inner, &zvqColA));
  nested->SetNonJoinTableExp(inner);
  EXPECT_EQ(nested->ToString(), u" (" + first + u")");
}

TEST(SqlQueryExpression, TwoSetTermsRoundTripWithTheirOperatorsAndAllFlags) {
  TzvNodePtr<TzvSqlTableExp> query = SingleQuery();
  // The two terms differ in both operator and ALL flag, and the second also carries an INTERSECT
  // ALL operand. A reader that swapped terms or mixed up flags could not pass the checks below.
  query->AddSetTerm(SelectTerm(query.get(), &zvqColB), TzvSqlSetOp::soExcept, true);
  query->AddSetTerm(SelectTerm(query.get(), &zvqColA), TzvSqlSetOp::soUnion, false);
  auto* term = query->GetSetTerm(1);
  term->AddSetPrimary(SelectPrimary(term, &zvqColB), true);
  TzvNodePtr<TzvSqlTableExp> copy = zvqRoundTrip(*query);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->Equals(query.get()));
  EXPECT_EQ(copy->ToString(), query->ToString());
  ASSERT_EQ(copy->SetTermCount(), 2);
  EXPECT_EQ(copy->GetSetTerm(0)->SetOp(), TzvSqlSetOp::soExcept);
  EXPECT_TRUE(copy->GetSetTerm(0)->All());
  EXPECT_EQ(copy->GetSetTerm(1)->SetOp(), TzvSqlSetOp::soUnion);
  EXPECT_FALSE(copy->GetSetTerm(1)->All());
  ASSERT_EQ(copy->GetSetTerm(1)->SetPrimariesCount(), 1);
  EXPECT_TRUE(copy->GetSetTerm(1)->GetSetPrimary(0)->All());
  // Writing the copy again must give the same bytes. This also catches a field that is lost in
  // reading but ignored by both Equals and ToString.
  EXPECT_EQ(zvqStreamBytes(*copy), zvqStreamBytes(*query));

  // Copies are deep and equality sees every flag.
  TzvNodePtr<TzvSqlTableExp> clone(static_cast<TzvSqlTableExp*>(query->Clone(nullptr)));
  EXPECT_TRUE(clone->Equals(query.get()));
  EXPECT_NE(clone->GetSetTerm(0), query->GetSetTerm(0));
  // One flag is changed, compared and put back before the operator is touched, so each failed
  // comparison has a single cause.
  clone->GetSetTerm(1)->GetSetPrimary(0)->SetAll(false);
  EXPECT_FALSE(clone->Equals(query.get()));
  clone->GetSetTerm(1)->GetSetPrimary(0)->SetAll(true);
  clone->GetSetTerm(0)->SetSetOp(TzvSqlSetOp::soUnion);
  EXPECT_FALSE(clone->Equals(query.get()));
  // With the original gone, the clone must still count and print its terms. A pointer shared
  // between the two trees would show up here as a use after free.
  query.reset();
  EXPECT_EQ(clone->SetTermCount(), 2);
  EXPECT_FALSE(clone->ToString().empty());
}

TEST(SqlQueryExpression, ATermWithIntersectIsNeverOrderedIntoOrRefreshed) {
  TzvNodePtr<TzvSqlTableExp> query = SingleQuery();
  TzvSqlSELECT* select = FirstSelect(*query);
  // The SELECT gets a target table, an order list and the dependent flag so that every question
  // below is first answered with true. The later false answers can then come only from the added
  // INTERSECT operand.
  select->SetTargetTablestr(u"res");
  auto* order = new TzvSqlOrderList(select);
  auto* item = new TzvSqlOrderItem(order);
  item->SetIndex(1);
  order->Add(item);
  select->SetOrderList(order);
  select->FIsDependent = true;
  auto* term = query->NonJoinTableExp()->NonJoinTableTerm();
  // One SELECT: its own answers.
  EXPECT_TRUE(query->IsSelectInto());
  EXPECT_TRUE(term->IsOrdered());
  EXPECT_TRUE(query->Refresh());
  EXPECT_TRUE(term->Refresh());
  // The SELECT itself stays as it was; only the number of the term's set primaries goes from 0 to
  // 1. The term and the query must look at that count before passing a question down.
  term->AddSetPrimary(SelectPrimary(term, &zvqColB), false);
  EXPECT_FALSE(query->IsSelectInto());
  EXPECT_FALSE(term->IsOrdered());
  EXPECT_FALSE(term->Refresh());
  EXPECT_FALSE(query->Refresh());
}

TEST(SqlQueryExpression, AProcedureCallPrimaryMayReferToATemporaryTable) {
  TzvNodePtr<TzvSqlTableExp> query(new TzvSqlTableExp(nullptr));
  auto* part = new TzvSqlNonJoinTableExp(query.get());
  auto* term = new TzvSqlNonJoinTableTerm(part);
  auto* primary = new TzvSqlNonJoinTablePrimary(term);
  auto* call = new TzvSqlTestStatement(primary);
  call->Text = u"CALL p()";
  primary->SetExecStatement(call);
  term->SetNonJoinTablePrimary(primary);
  part->SetNonJoinTableTerm(term);
  query->SetNonJoinTableExp(part);
  // The call's text names no table at all, yet the answer is true: a procedure call is taken as
  // possibly using a temporary table. The other questions, which need a SELECT, get false.
  EXPECT_TRUE(query->RefersToTemp());
  EXPECT_EQ(query->ToString(), call->ToString());
  EXPECT_FALSE(query->IsSelectInto());
  EXPECT_FALSE(query->Refresh());
  // A SELECT without FROM refers to no temporary table.
  EXPECT_FALSE(SingleQuery()->RefersToTemp());
}

TEST(SqlQueryExpression, FilterUseRefusesSetOperationsNestedPartsAndNonSelects) {
  // Declared outside the blocks, so it is destroyed after every query that holds a condition made
  // by it.
  TzvqConditions conditions;
  {
    TzvNodePtr<TzvSqlTableExp> query = SingleQuery();
    TzvSqlSELECT* select = FirstSelect(*query);
    // A constant condition needs no row, so it can be evaluated with a null argument.
    select->SetCondExpWhere(conditions.Make(u"2 > 1", select));
    EXPECT_TRUE(query->WhereIsValidFilterStatement());
    EXPECT_EQ(query->EvaluateWhere(nullptr), TzvSqlTriStateBool::tsbTrue);
    // The same query was accepted a moment ago, so the added term alone causes the refusal. The
    // validity question answers false quietly, while both evaluating methods raise an error with
    // the text compared here.
    query->AddSetTerm(SelectTerm(query.get(), &zvqColB), TzvSqlSetOp::soUnion, false);
    EXPECT_FALSE(query->WhereIsValidFilterStatement());
    EXPECT_EQ(zvqRaised([&] { query->EvaluateWhere(nullptr); }), "Set operations are not supported in this context");
    EXPECT_EQ(zvqRaised([&] { query->EvaluateFirst(nullptr); }), "Set operations are not supported in this context");
  }
  {
    // INTERSECT binds inside the term: refused alike.
    TzvNodePtr<TzvSqlTableExp> query = SingleQuery();
    TzvSqlSELECT* select = FirstSelect(*query);
    select->SetCondExpWhere(conditions.Make(u"2 > 1", select));
    auto* term = query->NonJoinTableExp()->NonJoinTableTerm();
    // The query's own list of set terms stays empty in this case, so a check of that list alone
    // would let the query through. The evaluating methods have to look inside the term as well.
    term->AddSetPrimary(SelectPrimary(term, &zvqColB), false);
    EXPECT_EQ(zvqRaised([&] { query->EvaluateWhere(nullptr); }), "Set operations are not supported in this context");
    EXPECT_EQ(zvqRaised([&] { query->EvaluateFirst(nullptr); }), "Set operations are not supported in this context");
  }
  {
    TzvNodePtr<TzvSqlTableExp> query(new TzvSqlTableExp(nullptr));
    // release() gives up the smart pointer's hold because the outer query takes the nested one
    // over. Keeping both would free it twice.
    query->SetNestedTableExp(SingleQuery().release());
    EXPECT_FALSE(query->WhereIsValidFilterStatement());
    EXPECT_EQ(zvqRaised([&] { query->EvaluateWhere(nullptr); }), "Only simple SELECTs are supported in SQL filters");
  }
  {
    TzvNodePtr<TzvSqlTableExp> query = SingleQuery();
    auto* term = query->NonJoinTableExp()->NonJoinTableTerm();
    auto* primary = term->NonJoinTablePrimary();
    // The SELECT is dropped before the call is set, leaving the primary with one part. A pointer
    // from FirstSelect would be dead from here on.
    primary->Clear();
    auto* call = new TzvSqlTestStatement(primary);
    primary->SetExecStatement(call);
    EXPECT_FALSE(query->WhereIsValidFilterStatement());
    EXPECT_EQ(zvqRaised([&] { query->EvaluateFirst(nullptr); }), "Only SELECT is allowed in SQL filter expressions");
  }
}

TEST(SqlQueryExpression, HostileStreamsAreRefused) {
  TzvNodePtr<TzvSqlTableExp> query = SingleQuery();
  query->AddSetTerm(SelectTerm(query.get(), &zvqColB), TzvSqlSetOp::soUnion, false);
  const TzvBytes good = zvqStreamBytes(*query);
  // The set-term count follows the envelope and three presence flags (the non-join node in between).
  const TzvBytes part = zvqStreamBytes(*query->NonJoinTableExp());
  // The class name has 14 characters, so the envelope is 1 + 4 + 1 + 14 = 20 bytes. The count then
  // starts at 20 + 1 + 1 + part.size() + 1, which is 23 plus the size of the non-join node.
  const size_t envelope = 1 + 4 + 1 + std::string("TzvSqlTableExp").size();
  const size_t count = envelope + 1 + 1 + part.size() + 1;
  // Confirms the computed offset before any byte is overwritten. If the layout changes, the test
  // stops here instead of damaging some other field and passing for the wrong reason.
  ASSERT_EQ(good[count], 1);
  // Covers a negative count, one more than the single term present, a huge count and the lowest
  // possible value.
  for (const int32_t bad : {-1, 2, 1000000, INT32_MIN}) {
    TzvBytes bytes = good;
    // The count is stored lowest byte first: 1000000 becomes 40 42 0F 00 in hexadecimal. Going
    // through uint32_t gives -1 the bytes FF FF FF FF.
    for (int i = 0; i < 4; ++i) bytes[count + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(bad) >> (8 * i));
    // Any error text will do here, since the bad counts need not fail at the same point. The smart
    // pointer frees the node should one be read after all.
    EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(bytes)); }), "") << bad;
  }
  // A query expression without a part, and one with two.
  TzvBytes none(good.begin(), good.begin() + static_cast<ptrdiff_t>(envelope));
  // Three presence flags set to absent and a four-byte count of zero make the seven bytes. The
  // stream is complete, so the refusal comes from the missing part and not from a short read.
  none.insert(none.end(), {0, 0, 0, 0, 0, 0, 0});
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(none)); }).find("Invalid node stream"),
            std::string::npos);
  TzvBytes two(good.begin(), good.begin() + static_cast<ptrdiff_t>(envelope));
  // Spells out a stream with two parts: first flag off, second on with the non-join node, third on
  // with a whole nested query, then a count of zero. Each part is well formed; only having both is
  // wrong.
  two.push_back(0);
  two.push_back(1);
  zvqPutBytes(two, part);
  two.push_back(1);
  TzvNodePtr<TzvSqlTableExp> nested = SingleQuery();
  zvqPutBytes(two, zvqStreamBytes(*nested));
  zvqPutInt(two, 0);
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(two)); }).find("Invalid node stream"),
            std::string::npos);
  // A term with an unknown set operator, and a primary with no part.
  auto* term = query->GetSetTerm(0);
  TzvBytes termBytes = zvqStreamBytes(*term);
  // The operator is found by counting eight bytes back from the end, which holds for the term as
  // built here, without INTERSECT operands. Only its lowest byte is replaced.
  const size_t op = termBytes.size() - 4 - 4;
  termBytes[op] = 7;
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(termBytes, query.get())); }).find("Invalid node stream"),
            std::string::npos);
  TzvNodePtr<TzvSqlNonJoinTablePrimary> empty(new TzvSqlNonJoinTablePrimary(query.get()));
  // Writing a primary without a part raises nothing; the rule that it must have one is enforced on
  // reading.
  TzvBytes emptyBytes = zvqStreamBytes(*empty);
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(emptyBytes, query.get())); }).find("Invalid node stream"),
            std::string::npos);
  // A SELECT where a primary's SELECT belongs is refused by class.
  TzvNodePtr<TzvSqlNonJoinTablePrimary> wrong(new TzvSqlNonJoinTablePrimary(query.get()));
  // Second flag on, followed by a complete query expression, then the two remaining flags off. The
  // embedded node is readable in itself, so it is its class that does not fit.
  TzvBytes wrongBytes = {0, 1};
  zvqPutBytes(wrongBytes, zvqStreamBytes(*nested));
  wrongBytes.insert(wrongBytes.end(), {0, 0});
  // The empty primary ends in four flag bytes, all off. They are cut away and replaced by the
  // bytes built above, which keeps the primary's genuine envelope.
  TzvBytes wrongNode(emptyBytes.begin(), emptyBytes.end() - 4);
  zvqPutBytes(wrongNode, wrongBytes);
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(wrongNode, query.get())); }).find("Invalid node stream"),
            std::string::npos);
}

TEST(SqlQueryExpression, JoinQuestionsWithoutSetTerms) {
  TzvNodePtr<TzvSqlTableExp> query(new TzvSqlTableExp(nullptr));
  auto* join = new TzvSqlJoinTableExp(query.get());
  query->SetJoinTableExp(join);
  TzvSqlJoinTableExp* found = nullptr;
  const struct {
    TzvSqlJoinType type;
    bool full, leftOrRight;
  } cases[] = {{TzvSqlJoinType::jtCross, false, false},
               {TzvSqlJoinType::jtInner, false, false},
               {TzvSqlJoinType::jtLeftOuter, false, true},
               {TzvSqlJoinType::jtRightOuter, false, true},
               {TzvSqlJoinType::jtFullOuter, true, false}};
  for (const auto& c : cases) {
    join->SetJoinType(c.type);
    // Reset before each question so that a pointer left by an earlier one cannot satisfy the
    // check. It also shows that a false answer leaves the output null.
    found = nullptr;
    EXPECT_EQ(query->IsFullJoin(found), c.full);
    EXPECT_EQ(found, c.full ? join : nullptr);
    found = nullptr;
    EXPECT_EQ(query->IsLeftOrRightJoin(found), c.leftOrRight);
    EXPECT_EQ(found, c.leftOrRight ? join : nullptr);
  }
  // The loop ended with jtFullOuter, so the query was a full join until this term was added. With
  // a set term the answer turns false, and evaluating reports the set operation rather than the
  // lack of a simple SELECT.
  query->AddSetTerm(SelectTerm(query.get(), &zvqColA), TzvSqlSetOp::soUnion, false);
  EXPECT_FALSE(query->IsFullJoin(found));
  EXPECT_EQ(zvqRaised([&] { query->EvaluateWhere(nullptr); }), "Set operations are not supported in this context");
}

namespace {

// t JOIN u under a query expression of its own.
struct TzvqJoin {
  // Owns the whole tree. Join is only a borrowed pointer into it and must not be used after Query
  // is reset.
  TzvNodePtr<TzvSqlTableExp> Query{new TzvSqlTableExp(nullptr)};
  TzvSqlJoinTableExp* Join = nullptr;

  TzvqJoin(TzvSqlJoinType aType, const TzvString& aLeft = u"t", const TzvString& aRight = u"u") {
    Join = new TzvSqlJoinTableExp(Query.get());
    Query->SetJoinTableExp(Join);
    Join->SetJoinType(aType);
    auto* left = new TzvSqlTableRef(Join);
    left->SetTablenameStr(aLeft);
    Join->SetTableRef1(left);
    auto* right = new TzvSqlTableRef(Join);
    right->SetTablenameStr(aRight);
    // The alias is x whatever table name is passed, which lets the conditions in the tests below
    // write x.k for the right side.
    right->SetAliasStr(u"x");
    Join->SetTableRef2(right);
  }
  // Builds a new list and hands it to the join. Where the join already has one, the caller frees
  // the old list first, as the comparison test does.
  void Using(std::initializer_list<const char16_t*> aNames) {
    auto* list = new TzvSqlUsingList(Join);
    for (const char16_t* name : aNames) {
      auto* item = new TzvSqlUsingItem(list);
      item->SetColumnNameStr(name);
      list->Add(item);
    }
    Join->SetUsingList(list);
  }
};

} // namespace

TEST(SqlJoinNode, PrintsTheFourForms) {
  TzvqConditions conditions;
  TzvqJoin cross(TzvSqlJoinType::jtCross);
  const TzvString left = cross.Join->TableRef1()->ToString(), right = cross.Join->TableRef2()->ToString();
  EXPECT_EQ(left, u" t");
  EXPECT_EQ(right, u" u AS x");
  // Each reference prints with its own leading blank, so the result starts with two spaces and has
  // two after CROSS JOIN. The other join types add no blank after JOIN, hence the different
  // expected texts.
  EXPECT_EQ(cross.Join->ToString(), u" " + left + u" CROSS JOIN " + right);
  EXPECT_EQ(cross.Query->ToString(), cross.Join->ToString());

  TzvqJoin inner(TzvSqlJoinType::jtInner);
  inner.Join->SetCondExp(conditions.Make(u"t.k = x.k", inner.Join));
  EXPECT_EQ(inner.Join->ToString(), u" " + left + u" INNER JOIN" + right + u" ON" + inner.Join->CondExp()->ToString());

  TzvqJoin natural(TzvSqlJoinType::jtLeftOuter);
  natural.Join->SetNatural(true);
  EXPECT_EQ(natural.Join->ToString(), u" " + left + u" NATURAL LEFT OUTER JOIN" + right);

  TzvqJoin right2(TzvSqlJoinType::jtRightOuter);
  right2.Using({u"a", u"b"});
  EXPECT_EQ(right2.Join->ToString(), u" " + left + u" RIGHT OUTER JOIN" + right + u" USING ( a,  b)");
  TzvqJoin full(TzvSqlJoinType::jtFullOuter);
  EXPECT_EQ(full.Join->ToString(), u" " + left + u" FULL OUTER JOIN" + right);
}

TEST(SqlJoinNode, CopiesComparesAndStreams) {
  TzvqConditions conditions;
  const auto build = [&](TzvqJoin& aJoin) {
    // ON and USING are set together so that both optional parts are present in every comparison,
    // copy and stream of this test.
    aJoin.Join->SetCondExp(conditions.Make(u"t.k = x.k", aJoin.Join));
    aJoin.Using({u"k"});
  };
  TzvqJoin a(TzvSqlJoinType::jtLeftOuter), b(TzvSqlJoinType::jtLeftOuter);
  build(a);
  build(b);
  EXPECT_TRUE(a.Join->Equals(b.Join));
  EXPECT_TRUE(a.Query->Equals(b.Query.get()));

  // Every field takes part.
  const std::function<void(TzvqJoin&)> changes[] = {
      [](TzvqJoin& j) { j.Join->SetJoinType(TzvSqlJoinType::jtInner); },
      [](TzvqJoin& j) { j.Join->SetNatural(true); },
      [](TzvqJoin& j) { j.Join->TableRef1()->SetTablenameStr(u"v"); },
      [](TzvqJoin& j) { j.Join->TableRef2()->SetAliasStr(u"y"); },
      [](TzvqJoin& j) {
        // The condition is freed and the join's pointer then cleared, so that comparing and
        // destroying the join meet null and not a dead node.
        j.Join->CondExp()->Free();
        j.Join->SetCondExp(nullptr);
      },
      [](TzvqJoin& j) { j.Using({u"k", u"m"}); },
  };
  // Every change is applied to a freshly built join, so each differs from a in one respect only.
  for (size_t i = 0; i < std::size(changes); ++i) {
    TzvqJoin c(TzvSqlJoinType::jtLeftOuter);
    build(c);
    // Index 5 is the position of the USING change in the array. An entry inserted before it would
    // require this number to move too.
    if (i == 5) c.Join->UsingList()->Free(); // replaced below
    changes[i](c);
    EXPECT_FALSE(a.Join->Equals(c.Join)) << i;
  }

  TzvNodePtr<TzvSqlTableExp> clone(static_cast<TzvSqlTableExp*>(a.Query->Clone(nullptr)));
  EXPECT_TRUE(clone->Equals(a.Query.get()));
  EXPECT_NE(clone->JoinTableExp()->TableRef1(), a.Join->TableRef1());
  // A cloned child must point up to the cloned join. A parent link copied as it stood would lead
  // back into the original tree.
  EXPECT_EQ(clone->JoinTableExp()->TableRef1()->Parent(), clone->JoinTableExp());
  EXPECT_EQ(clone->ToString(), a.Query->ToString());

  TzvNodePtr<TzvSqlTableExp> read = zvqRoundTrip(*a.Query);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Equals(a.Query.get()));
  EXPECT_EQ(read->ToString(), a.Query->ToString());
  EXPECT_EQ(zvqStreamBytes(*read), zvqStreamBytes(*a.Query));

  // The join part's own bytes: type, NATURAL, both references, ON and USING behind presence flags.
  const TzvBytes bytes = zvqStreamBytes(*a.Join, false);
  TzvBytes expected;
  // 2 is the stream value of jtLeftOuter, the type a was built with. The two references further
  // down have no presence flag before them, unlike the condition and the USING list.
  zvqPutInt(expected, 2);
  expected.push_back(0);
  zvqPutBytes(expected, zvqStreamBytes(*a.Join->TableRef1()));
  zvqPutBytes(expected, zvqStreamBytes(*a.Join->TableRef2()));
  expected.push_back(1);
  zvqPutBytes(expected, zvqStreamBytes(*a.Join->CondExp()));
  expected.push_back(1);
  zvqPutBytes(expected, zvqStreamBytes(*a.Join->UsingList()));
  EXPECT_EQ(bytes, expected);

  // An unknown join type is refused.
  TzvBytes bad = zvqStreamBytes(*a.Join);
  // The class name has 18 characters, so the type begins at byte 6 + 18 = 24. Its lowest byte is
  // changed from 2 to 5.
  const size_t type = 1 + 4 + 1 + std::string("TzvSqlJoinTableExp").size();
  bad[type] = 5;
  EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(bad, a.Query.get())); }).find("Invalid node stream"),
            std::string::npos);
}

TEST(SqlJoinNode, QuestionsReachBothReferencesAndTheCondition) {
  TzvqConditions conditions;
  TzvqJoin join(TzvSqlJoinType::jtInner);
  // Table w is not one of the joined tables, so a true answer about it can come only from the
  // condition.
  join.Join->SetCondExp(conditions.Make(u"w.c = 1", join.Join));
  join.Using({u"k"});
  EXPECT_TRUE(join.Query->RefersTo(u"t"));
  // The reference is named u in lower case: table names are matched without regard to case, and so
  // is the column K below.
  EXPECT_TRUE(join.Query->RefersTo(u"U"));
  EXPECT_TRUE(join.Query->RefersTo(u"w"));
  EXPECT_FALSE(join.Query->RefersTo(u"v"));
  EXPECT_TRUE(join.Query->RefersTo2(u"w", u"c"));
  // A USING column carries no table name, so it counts as a match whichever table is asked about.
  EXPECT_TRUE(join.Query->RefersTo2(u"any", u"K")); // the USING column
  EXPECT_FALSE(join.Query->RefersTo2(u"w", u"d"));
  EXPECT_FALSE(join.Query->RefersToTemp());
  std::vector<TzvSqlNode*> seen;
  join.Join->Traverse([&](TzvSqlNode* aNode, void*) { seen.push_back(aNode); }, nullptr, false);
  // A lower bound, since nodes below the condition and the USING list may follow. It must be
  // asserted before the first four entries are read.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], join.Join);
  EXPECT_EQ(seen[1], join.Join->TableRef1());
  EXPECT_EQ(seen[2], join.Join->TableRef2());
  EXPECT_EQ(seen[3], join.Join->CondExp());
  // Replacing a reference frees the one held before (the sanitizer sees a leak otherwise).
  auto* other = new TzvSqlTableRef(join.Join);
  other->SetTablenameStr(u"v");
  // The pointer stored in seen[1] is dead after this call.
  join.Join->SetTableRef1(other);
  EXPECT_TRUE(join.Query->RefersTo(u"v"));
  EXPECT_FALSE(join.Query->RefersTo(u"t"));
}

TEST(SqlQueryExpression, DependsOnAndContextVariablesAskTheBoundSelect) {
  TzvqConditions conditions;
  TzvNodePtr<TzvSqlTableExp> query = SingleQuery();
  TzvSqlSELECT* select = FirstSelect(*query);
  select->SetCondExpWhere(conditions.Make(u"1 = 1", select));
  // Bound already: the answers come from the clauses, without binding again.
  select->Bound = 1;
  EXPECT_FALSE(query->DependsOn(nullptr, nullptr));
  EXPECT_FALSE(select->RefersToContextVars(nullptr));
  // The first question looked through the clauses, found no context variable and recorded that the
  // check was done.
  EXPECT_TRUE(select->FContextVarsChecked);
  select->FIsDependent = true;
  EXPECT_TRUE(select->IsCorrelatedSubquery(nullptr));
  // The cached answer stands until the node is copied.
  select->FRefersToContextVars = true;
  // The clauses still hold no context variable, so true can only come from the stored answer; a
  // new search would give false.
  EXPECT_TRUE(select->RefersToContextVars(nullptr));
}
