// The right-hand side of IN with a query: the query (a SELECT) compiled under it. The parser builds it; membership,
// typing, print, compare, copy and stream come with the execution of subqueries (until then it only holds and frees
// its query and carries the NOT of its base).
#pragma once

#include "zvsqlIn.h"

class TzvSqlInSub : public TzvSqlIn {
public:
  ZV_SQL_NODE(TzvSqlInSub)
  explicit TzvSqlInSub(TzvSqlNode* aParent) : TzvSqlIn(aParent) {}
  ~TzvSqlInSub() override { FreeChild(FSubQuery); }

  TzvSqlNode* SubQuery() const noexcept { return FSubQuery; }

  TzvString ToString() const override { RaiseNotImplemented(u"TzvSqlInSub.ToString"); }
  // Nothing is bound before the subquery runs.
  void Unbind() override {}

  TzvSqlNode* FSubQuery = nullptr; // owned
};
