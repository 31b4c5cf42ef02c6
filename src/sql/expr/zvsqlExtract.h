// EXTRACT and SYSTEM_ROW#.
//
// Skeleton: the classes with the fields the parser sets (see zvsqlSimpleFunc.h).
#pragma once

#include "zvsqlDateFunc.h"

class TzvSqlsfExtract : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfExtract)
  explicit TzvSqlsfExtract(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfExtract() override { FreeChild(FArg1); }

  TzvSqlSimpleExpression* FArg1 = nullptr;
  TzvSqlExtractDef FXDef = TzvSqlExtractDef::edUnspec;
};

class TzvSqlsfSystemRow : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfSystemRow)
  explicit TzvSqlsfSystemRow(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
};
