// CONTAINS and its search terms: printing with the joiners, copies and byte-exact streams (the prefix flag is
// neither copied nor streamed), equality with the index name's case ignored, and evaluation only while the predicate
// is the thread's current CONTAINS predicate.
#include <gtest/gtest.h>

#include <thread>

#include "zvsqlCPContains.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestNodes.h"

namespace {

TzvSqlFullTextSearchFactor* zvContainsFactor(TzvSqlNode* aParent, const TzvString& aWord, bool aNegated) {
  auto* factor = new TzvSqlFullTextSearchFactor(aParent);
  auto* expr = new TzvSqlSimpleExpression(factor);
  auto* term = new TzvSqlTerm(expr);
  expr->AddTerm(term);
  term->AddFactor(zvTestLit(term, TzvVariant(aWord), TzvFieldType::zvtWideString));
  factor->SetExpr(expr);
  factor->SetNegated(aNegated);
  return factor;
}

// CONTAINS(ix, 'a' AND 'b' OR 'c' AND NOT 'd') under aParent.
TzvSqlCPContains* zvContainsSample(TzvSqlNode* aParent) {
  auto* contains = new TzvSqlCPContains(aParent);
  contains->SetIndexNameStr(u"ix");
  auto* first = contains->AddTerm(new TzvSqlFullTextSearchTerm(contains));
  first->AddFactor(zvContainsFactor(first, u"a", false));
  first->AddFactor(zvContainsFactor(first, u"b", false));
  auto* second = contains->AddTerm(new TzvSqlFullTextSearchTerm(contains));
  second->AddFactor(zvContainsFactor(second, u"c", false));
  second->AddFactor(zvContainsFactor(second, u"d", true));
  return contains;
}

TEST(SqlCPContains, PrintsCopiesAndStreams) {
  auto* root = new TzvSqlTestStatement(nullptr);
  TzvSqlCPContains* contains = zvContainsSample(root);
  contains->Term(0)->Factor(1)->SetStartsWith(true);
  EXPECT_EQ(contains->ToString(), u" CONTAINS(ix, 'a' AND 'b' OR 'c' AND NOT 'd')");
  EXPECT_EQ(contains->GetContainsPrimary(), contains);
  EXPECT_EQ(contains->GetTitle(false), u"CONTAINS");
  EXPECT_FALSE(contains->IsValidFilterStatement());

  auto* holder = new TzvSqlTestStatement(nullptr);
  holder->Child = contains->Clone(holder);
  auto* copy = static_cast<TzvSqlCPContains*>(holder->Child);
  EXPECT_TRUE(copy->Equals(contains));
  EXPECT_FALSE(copy->Term(0)->Factor(1)->StartsWith());
  const TzvBytes bytes = zvSqlWriteBytes(*holder);
  TzvSqlNode* back = zvSqlReadBytes(bytes);
  EXPECT_TRUE(back->Equals(holder));
  EXPECT_EQ(zvSqlWriteBytes(*back), bytes);
  auto* backContains = static_cast<TzvSqlCPContains*>(static_cast<TzvSqlTestStatement*>(back)->Child);
  EXPECT_EQ(backContains->ToString(), contains->ToString());
  EXPECT_FALSE(backContains->Term(0)->Factor(1)->StartsWith());
  back->Free();

  // The stream: the envelope, then the index name as an LString and the term count.
  const TzvBytes own = zvSqlWriteBytes(*contains);
  const size_t nameAt = 1 + 4 + 1 + std::char_traits<char16_t>::length(TzvSqlCPContains::NodeClassName);
  ASSERT_GT(own.size(), nameAt + 10);
  EXPECT_EQ(TzvBytes(own.begin() + nameAt, own.begin() + nameAt + 10), (TzvBytes{2, 0, 0, 0, 'i', 'x', 2, 0, 0, 0}));

  // Equality: the index name without regard to case; the NOT of a factor and the order of terms count.
  copy->SetIndexNameStr(u"IX");
  EXPECT_TRUE(copy->Equals(contains));
  copy->Term(1)->Factor(1)->SetNegated(false);
  EXPECT_FALSE(copy->Equals(contains));
  TzvSqlCPContains* other = zvContainsSample(root);
  other->SetIndexNameStr(u"other");
  EXPECT_FALSE(other->Equals(contains));
  other->Free();

  // A term where a factor belongs is refused by the reader.
  TzvBytes wrong = zvSqlWriteBytes(*holder);
  const std::u16string from16 = u"TzvSqlFullTextSearchFactor";
  const std::string from(from16.begin(), from16.end());
  auto at = std::search(wrong.begin(), wrong.end(), from.begin(), from.end());
  ASSERT_NE(at, wrong.end());
  // The first factor's class name (a PString) becomes that of a term.
  const std::string same = "TzvSqlFullTextSearchTerm";
  *(at - 1) = static_cast<uint8_t>(same.size());
  std::copy(same.begin(), same.end(), at);
  wrong.erase(at + static_cast<ptrdiff_t>(same.size()), at + static_cast<ptrdiff_t>(from.size()));
  EXPECT_THROW(zvSqlReadBytes(wrong), EzvInternalSQLException);

  holder->Free();
  contains->Free();
  root->Free();
}

TEST(SqlCPContains, TrueOnlyWhileTheCurrentPredicate) {
  auto* root = new TzvSqlTestStatement(nullptr);
  TzvSqlCPContains* contains = zvContainsSample(root);
  TzvSqlCPContains* other = zvContainsSample(root);
  TzvVariant v;
  try {
    contains->GetValue(nullptr, v);
    FAIL() << "no exception";
  } catch (const EzvInternalSQLException& e) {
    EXPECT_EQ(e.ErrorString(), u"CONTAINS cannot be called in this context");
  }
  {
    const TzvSqlCurrentContainsScope scope(contains);
    contains->GetValue(nullptr, v);
    EXPECT_EQ(v, TzvVariant(true));
    EXPECT_THROW(other->GetValue(nullptr, v), EzvInternalSQLException);
    {
      const TzvSqlCurrentContainsScope inner(other);
      other->GetValue(nullptr, v);
      EXPECT_EQ(v, TzvVariant(true));
    }
    contains->GetValue(nullptr, v);
    // The marker belongs to this thread only.
    bool refusedElsewhere = false;
    std::thread([&] {
      try {
        TzvVariant w;
        contains->GetValue(nullptr, w);
      } catch (const EzvInternalSQLException&) {
        refusedElsewhere = true;
      }
    }).join();
    EXPECT_TRUE(refusedElsewhere);
  }
  EXPECT_EQ(TzvSqlCurrentContainsScope::Current(), nullptr);
  EXPECT_THROW(contains->GetValue(nullptr, v), EzvInternalSQLException);
  other->Free();
  contains->Free();
  root->Free();
}

// One factor holding the predicate aMake makes under it, negated when asked, appended to aTerm.
template <class F> void zvContainsAddFactor(TzvSqlCondTerm* aTerm, F&& aMake, bool aNot) {
  auto* factor = aTerm->AddCondFactor(new TzvSqlCondFactor(aTerm));
  factor->SetCondPrimary(aMake(factor));
  factor->SetUnaryNot(aNot);
}

std::string zvContainsError(TzvSqlCondExp* aCondition) {
  try {
    aCondition->GetContainsPrimary();
  } catch (const EzvInternalSQLException& e) {
    return zvStringToUtf8(e.ErrorString());
  }
  return "no error";
}

TEST(SqlCPContains, RestrictionsOfTheConditionLevels) {
  auto* root = new TzvSqlTestStatement(nullptr);
  const auto condition = [&] { return new TzvSqlCondExp(root); };
  const auto term = [](TzvSqlCondExp* aCondition) { return aCondition->AddCondTerm(new TzvSqlCondTerm(aCondition)); };

  // CONTAINS alone is found, evaluates TRUE under the marker and is never simplified.
  TzvSqlCondExp* alone = condition();
  TzvSqlCondTerm* t = term(alone);
  zvContainsAddFactor(t, zvContainsSample, false);
  auto* found = alone->GetContainsPrimary();
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(alone->Simplify(nullptr));
  {
    const TzvSqlCurrentContainsScope scope(found);
    EXPECT_EQ(alone->AsBoolean(nullptr), TzvSqlTriStateBool::tsbTrue);
  }

  // NOT CONTAINS, two in one AND list, and CONTAINS in an OR are refused.
  TzvSqlCondExp* negated = condition();
  t = term(negated);
  zvContainsAddFactor(t, zvContainsSample, true);
  EXPECT_NE(zvContainsError(negated).find("Negating the result of a CONTAINS phrases is currently not supported"),
            std::string::npos)
      << zvContainsError(negated);
  TzvSqlCondExp* twice = condition();
  t = term(twice);
  zvContainsAddFactor(t, zvContainsSample, false);
  zvContainsAddFactor(t, zvContainsSample, false);
  EXPECT_NE(zvContainsError(twice).find("Multiple CONTAINS phrases in a single table expression are currently not "
                                        "supported"),
            std::string::npos)
      << zvContainsError(twice);
  TzvSqlCondExp* either = condition();
  t = term(either);
  zvContainsAddFactor(t, zvContainsSample, false);
  TzvSqlCondTerm* second = term(either);
  zvContainsAddFactor(second, zvContainsSample, false);
  EXPECT_NE(zvContainsError(either).find("Combining the result of a CONTAINS phrases using OR is currently not "
                                         "supported"),
            std::string::npos)
      << zvContainsError(either);

  // (CONTAINS ...) IS TRUE and IS NOT FALSE are accepted; IS FALSE is a negation.
  for (const auto& [op, unaryNot, accepted] : {std::tuple{TzvSqlIsOp::ioTrue, false, true},
                                               std::tuple{TzvSqlIsOp::ioFalse, true, true},
                                               std::tuple{TzvSqlIsOp::ioFalse, false, false}}) {
    TzvSqlCondExp* isCondition = condition();
    TzvSqlCondTerm* isTerm = term(isCondition);
    zvContainsAddFactor(
        isTerm,
        [&](TzvSqlNode* aParent) {
          auto* is = new TzvSqlCPIs(aParent);
          is->SetIsOp(op);
          is->SetUnaryNot(unaryNot);
          auto* expr = new TzvSqlSimpleExpression(is);
          auto* exprTerm = new TzvSqlTerm(expr);
          expr->AddTerm(exprTerm);
          auto* facCond = new TzvSqlFacCond(exprTerm);
          exprTerm->AddFactor(facCond);
          auto* inner = new TzvSqlCondExp(facCond);
          TzvSqlCondTerm* innerTerm = inner->AddCondTerm(new TzvSqlCondTerm(inner));
          zvContainsAddFactor(innerTerm, zvContainsSample, false);
          facCond->SetCondExp(inner);
          is->SetSimpleExp(expr);
          return is;
        },
        false);
    if (accepted)
      EXPECT_NE(isCondition->GetContainsPrimary(), nullptr);
    else
      EXPECT_NE(zvContainsError(isCondition).find("Negating"), std::string::npos);
    isCondition->Free();
  }
  for (TzvSqlCondExp* c : {alone, negated, twice, either}) c->Free();
  root->Free();
}

} // namespace
