// COALESCE, NULLIF and POSITION.
//
// Skeleton: the classes with the fields the parser sets (see zvsqlSimpleFunc.h).
#pragma once

#include "zvsqlCast.h"

class TzvSqlsfCoalesce : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfCoalesce)
  // The argument list is created with the node.
  explicit TzvSqlsfCoalesce(TzvSqlNode* aParent)
      : TzvSqlSimpleFunc(aParent), ArgList(new TzvSqlSimpleExpressionList(this)) {}
  ~TzvSqlsfCoalesce() override { FreeChild(ArgList); }

  // Appends an owned argument.
  void AddArg(TzvSqlSimpleExpression* aArgument) { ArgList->Add(aArgument); }
  int32_t ArgCount() const noexcept { return ArgList->Count(); }
  TzvSqlSimpleExpression* Arg(int32_t aIndex) const { return ArgList->GetExpr(aIndex); }

  TzvSqlSimpleExpressionList* ArgList;
  bool fStrictTypes = false;
};

class TzvSqlsfNullIf : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfNullIf)
  explicit TzvSqlsfNullIf(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfNullIf() override {
    FreeChild(FArg1);
    FreeChild(FArg2);
  }

  TzvSqlSimpleExpression* FArg1 = nullptr;
  TzvSqlSimpleExpression* FArg2 = nullptr;
};

// POSITION(sought IN searched [USING ...]).
class TzvSqlsfPosition : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfPosition)
  explicit TzvSqlsfPosition(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfPosition() override {
    FreeChild(FArg1);
    FreeChild(FArg2);
  }

  TzvSqlSimpleExpression* FArg1 = nullptr;
  TzvSqlSimpleExpression* FArg2 = nullptr;
  TzvSqlCharLenResultUnit FResultUnit = TzvSqlCharLenResultUnit::clruCharCount;
};
