// The special-syntax functions' base (TzvSqlSimpleFunc) and CASE with its WHEN clauses.
//
// Skeleton: the classes with the fields the parser sets; the nodes own their parts and free them. Typing,
// evaluation, printing, comparison, copying and streaming are not built yet (the base operations raise "Method not
// implemented"); the classes register for the node stream once their node data is built.
#pragma once

#include "zvsqlCondTree.h"
#include "zvsqlExprNode.h"
#include "zvsqlSimpleExpr.h"

class TzvSqlSimpleFunc : public TzvSqlExprNode {
public:
  ZV_SQL_NODE(TzvSqlSimpleFunc)
  explicit TzvSqlSimpleFunc(TzvSqlNode* aParent) : TzvSqlExprNode(aParent) {}
};

// WHEN value THEN result of a CASE with an operand.
class TzvSqlSimpleWhenClause : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlSimpleWhenClause)
  explicit TzvSqlSimpleWhenClause(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlSimpleWhenClause() override {
    FreeChild(FWhenExp);
    FreeChild(FThenExp);
  }

  TzvSqlSimpleExpression* FWhenExp = nullptr;
  TzvSqlSimpleExpression* FThenExp = nullptr; // nil for THEN NULL
};

// WHEN condition THEN result of a searched CASE.
class TzvSqlWhenClause : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlWhenClause)
  explicit TzvSqlWhenClause(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlWhenClause() override {
    FreeChild(FWhenExp);
    FreeChild(FThenExp);
  }

  TzvSqlCondExp* FWhenExp = nullptr;
  TzvSqlSimpleExpression* FThenExp = nullptr; // nil for THEN NULL
};

class TzvSqlSimpleWhenClauseList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlSimpleWhenClauseList)
  explicit TzvSqlSimpleWhenClauseList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}
  TzvSqlSimpleWhenClause* Clause(int32_t aIndex) const { return static_cast<TzvSqlSimpleWhenClause*>(GetItem(aIndex)); }
};

class TzvSqlWhenClauseList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlWhenClauseList)
  explicit TzvSqlWhenClauseList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}
  TzvSqlWhenClause* Clause(int32_t aIndex) const { return static_cast<TzvSqlWhenClause*>(GetItem(aIndex)); }
};

// CASE [operand] WHEN ... THEN ... [ELSE ...] END: the operand form fills FCaseOperand and FSimpleWhenClauseList,
// the searched form FWhenClauseList.
class TzvSqlsfCase : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfCase)
  explicit TzvSqlsfCase(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfCase() override {
    FreeChild(FCaseOperand);
    FreeChild(FSimpleWhenClauseList);
    FreeChild(FWhenClauseList);
    FreeChild(FElseExp);
  }

  TzvSqlSimpleExpression* FCaseOperand = nullptr;
  TzvSqlSimpleWhenClauseList* FSimpleWhenClauseList = nullptr;
  TzvSqlWhenClauseList* FWhenClauseList = nullptr;
  TzvSqlSimpleExpression* FElseExp = nullptr; // nil without ELSE and for ELSE NULL
};
