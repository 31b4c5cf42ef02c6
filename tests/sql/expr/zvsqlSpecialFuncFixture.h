// The fixture of the special-syntax function tests (CASE, CAST, COALESCE ..., the calendar and string functions):
// expressions compiled from SQL text under a statement, evaluated in a context whose start time the test sets, with
// test columns and a node-stream round trip.
#pragma once

#include <gtest/gtest.h>

#include "../parser/zvsqlGrammarTestSupport.h"
#include "zvllStreams.h"
#include "zvsqlContext.h"
#include "zvsqlStream.h"
#include "zvsqlTestFactors.h"
#include "zvsrRequestDeadline.h"

class SqlSpecialFuncFixture : public ::testing::Test {
protected:
  void SetUp() override {
    zvSetTimeout(0, true);
    zvsqlRegisterTestFactors();
    Context.AllowNull = true;
  }

  TzvSqlSimpleExpression* Expr(const TzvString& aText) {
    Compiled.push_back(zvSqlCompileCondition<TzvsqlGrammarParser>(aText, Owner.Statement));
    TzvSqlSimpleExpression* e = zvsqlOnlyValue(Compiled.back().Condition.get());
    EXPECT_NE(e, nullptr) << zvStringToUtf8(aText);
    return e;
  }
  template <class T> T* Function(const TzvString& aText) {
    auto* f = dynamic_cast<TzvSqlFacFunc*>(Expr(aText)->SingleFactor());
    EXPECT_NE(f, nullptr) << zvStringToUtf8(aText);
    return f != nullptr ? dynamic_cast<T*>(f->ScalarFunc()) : nullptr;
  }
  TzvVariant Eval(TzvSqlSimpleExpression* aExpr) {
    aExpr->GetType(&Context);
    TzvVariant v;
    aExpr->GetValue(&Context, v);
    return v;
  }
  TzvVariant Eval(const TzvString& aText) { return Eval(Expr(aText)); }
  std::string Raised(const TzvString& aText) {
    return zvsqlRaised([&] { Eval(aText); });
  }
  // An expression of one test column of that type and value under aParent.
  static TzvSqlSimpleExpression* Column(TzvSqlNode* aParent, TzvFieldType aType, const TzvVariant& aValue,
                                        TzvSqlTestFacColumn** aColumn = nullptr) {
    auto* e = new TzvSqlSimpleExpression(aParent);
    auto* t = new TzvSqlTerm(e);
    e->AddTerm(t);
    TzvSqlTestFacColumn* c = zvTestCol(t, u"C", aType, aValue);
    c->Size = 10;
    t->AddFactor(c);
    if (aColumn != nullptr) *aColumn = c;
    return e;
  }
  // Frees the node in aSlot and puts aNode there.
  template <class T> static void Replace(T*& aSlot, T* aNode) {
    T* old = aSlot;
    aSlot = aNode;
    if (old != nullptr) old->Free();
  }
  // The node written to a stream and read back under the owner statement (aBytes: what was written).
  TzvSqlNode* RoundTrip(const TzvSqlNode& aNode, TzvBytes* aBytes = nullptr) {
    TzvMemoryStream stream;
    TzvSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    if (aBytes != nullptr)
      aBytes->assign(static_cast<const uint8_t*>(stream.Memory()),
                     static_cast<const uint8_t*>(stream.Memory()) + stream.Size());
    stream.SetPosition(0);
    TzvSqlPSMReader reader(stream);
    return reader.ReadNode(Owner.Statement);
  }
  static TzvBytes Bytes(const TzvSqlNode& aNode) {
    TzvMemoryStream stream;
    TzvSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    return TzvBytes(static_cast<const uint8_t*>(stream.Memory()),
                    static_cast<const uint8_t*>(stream.Memory()) + stream.Size());
  }
  static TzvVariant Day(int aYear, int aMonth, int aDay) { return TzvVariant::Date(zvEncodeDate(aYear, aMonth, aDay)); }
  static std::string Stmt(const std::string& aText) { return "EzvBaseException: Error in statement: " + aText; }

  TzvsqlGrammarOwner Owner;
  std::vector<TzvSqlCompiledCondition> Compiled;
  // 2024-05-06 18:00 unless a test moves it.
  TzvSqlContext Context{nullptr, 45418.75, nullptr};
};
