// The factors that hold a nested node: a special-syntax function (TzvSqlFacFunc) and a scalar subquery
// (TzvSqlFacSub). The parenthesised-condition factor is in zvsqlCondTree.h.
//
// Skeleton: the classes with the child the parser sets; each owns and frees it. Typing, evaluation, printing,
// comparison, copying and streaming are not built yet (the factor base raises "Method not implemented").
#pragma once

#include "zvsqlExprNode.h"
#include "zvsqlSimpleFunc.h"

class TzvSqlFacFunc : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacFunc)
  explicit TzvSqlFacFunc(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvSqlFacFunc() override { Clear(); }
  void Clear() override { FreeChild(FScalarFunc); }

  TzvSqlSimpleFunc* ScalarFunc() const noexcept { return FScalarFunc; }
  TzvString ToString() const override { RaiseNotImplemented(u"TzvSqlFacFunc.ToString"); }
  TzvSqlSimpleFunc* FScalarFunc = nullptr;
};

class TzvSqlFacSub : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacSub)
  explicit TzvSqlFacSub(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvSqlFacSub() override { Clear(); }
  void Clear() override { FreeChild(FSubQuery); }

  TzvString ToString() const override { RaiseNotImplemented(u"TzvSqlFacSub.ToString"); }

  TzvSqlNode* FSubQuery = nullptr; // the query (a SELECT)
};
