// CAST, CHARACTER_LENGTH / CHAR_LENGTH and OCTET_LENGTH.
//
// Skeleton: the classes with the fields the parser sets (see zvsqlSimpleFunc.h).
#pragma once

#include "zvsqlNativeComparer.h"
#include "zvsqlSimpleFunc.h"

enum class TzvSqlCharLenResultUnit : uint8_t { clruCharCount = 0, clruBytes = 1 };

// CAST(value AS data type): the target type as the data type descriptor gave it (its auto-increment start and step
// are not kept).
class TzvSqlsfCast : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfCast)
  explicit TzvSqlsfCast(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfCast() override {
    FreeChild(FExp);
    FreeChild(FCompareFlags);
  }

  int32_t FCodepage = 0;
  PTokenRecord FCollationName = nullptr;
  TzvString FCollationNameStr;
  PTokenRecord FCharacterSet = nullptr;
  TzvString FCharacterSetStr;
  int32_t FLocale = 0;
  TzvFieldType FType = TzvFieldType::zvtBoolean;
  TzvFieldType FDataType = TzvFieldType::zvtBoolean;
  int32_t FDecimalPlaces = 0;
  TzvSqlSimpleExpression* FExp = nullptr; // nil for CAST(NULL AS ...)
  int32_t FSize = 0;
  bool TypeKnown = false;
  TzvSqlCompareFlags* FCompareFlags = nullptr;
  PTokenRecord FLocation = nullptr; // the "(" token
};

class TzvSqlsfCharLen : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfCharLen)
  explicit TzvSqlsfCharLen(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfCharLen() override { FreeChild(FArg1); }

  TzvSqlSimpleExpression* FArg1 = nullptr;
  TzvSqlCharLenResultUnit FResultUnit = TzvSqlCharLenResultUnit::clruCharCount;
};

class TzvSqlsfOctetLen : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfOctetLen)
  explicit TzvSqlsfOctetLen(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfOctetLen() override { FreeChild(FArg1); }

  TzvSqlSimpleExpression* FArg1 = nullptr;
};
