// SUBSTRING, OVERLAY and TRIM.
//
// Skeleton: the classes with the fields the parser sets (see zvsqlSimpleFunc.h).
#pragma once

#include "zvsqlCast.h"
#include "zvsqlLiteral.h"

enum class TzvSqlDirection : uint8_t { dirLeft = 0, dirRight = 1 };
enum class TzvSqlLTB : uint8_t { ltbBoth = 0, ltbLeading, ltbTrailing };

class TzvSqlsfSubString : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfSubString)
  explicit TzvSqlsfSubString(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfSubString() override {
    FreeChild(FArg1);
    FreeChild(FArg2);
    FreeChild(FArg3);
    FreeChild(FArgPlacing);
  }

  TzvSqlSimpleExpression* FArg1 = nullptr;
  TzvSqlSimpleExpression* FArg2 = nullptr; // the start, or the SIMILAR pattern
  TzvSqlSimpleExpression* FArg3 = nullptr; // FOR length, TO end or GROUP selector
  TzvSqlSimpleExpression* FArgPlacing = nullptr;
  TzvSqlCharLenResultUnit FPositionUnits = TzvSqlCharLenResultUnit::clruCharCount;
  TzvSqlDirection FFromDirection = TzvSqlDirection::dirLeft;
  bool FArg2IsSimilar = false;
  bool FArg3IsTo = false;
  TzvSqlDirection FArg3Direction = TzvSqlDirection::dirLeft;
  bool FSimilarIgnoreCase = false;
  TzvSqlIntervalDef FDateTimeComponent = TzvSqlIntervalDef::iUnspec;
};

class TzvSqlsfOverlay : public TzvSqlsfSubString {
public:
  ZV_SQL_NODE(TzvSqlsfOverlay)
  explicit TzvSqlsfOverlay(TzvSqlNode* aParent) : TzvSqlsfSubString(aParent) {}
};

class TzvSqlsfTrim : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfTrim)
  explicit TzvSqlsfTrim(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfTrim() override {
    FreeChild(FArg1);
    FreeChild(FArg2);
  }

  TzvSqlSimpleExpression* FArg1 = nullptr; // written before FROM
  TzvSqlSimpleExpression* FArg2 = nullptr; // written after FROM
  TzvSqlLTB FLTB = TzvSqlLTB::ltbBoth;
};
