// Character, Unicode, time, timestamp and ISO-date literals.
//
// Skeleton: the classes with the fields the parser sets. Typing, conversion, printing, comparison, copying and
// streaming are not built yet; the base operations raise "Method not implemented". The classes register for the
// node stream once their node data is built.
#pragma once

#include <utility>
#include <vector>

#include "zvsqlLiteral.h"

// The quoted parts of a character or Unicode literal: one part in OneValue, several in MultiValueList.
struct TzvSqlLiteralParts {
  // Appends one quoted part: the first is OneValue; a second moves both into MultiValueList.
  void AddValue(PTokenRecord aToken) {
    if (OneValue == nullptr && MultiValueList.empty()) {
      OneValue = aToken;
      return;
    }
    if (OneValue != nullptr) MultiValueList.push_back(std::exchange(OneValue, nullptr));
    MultiValueList.push_back(aToken);
  }
  int32_t PartCount() const noexcept {
    return OneValue != nullptr ? 1 : static_cast<int32_t>(MultiValueList.size());
  }
  PTokenRecord Part(int32_t aIndex) const {
    return OneValue != nullptr && aIndex == 0 ? OneValue : MultiValueList.at(static_cast<size_t>(aIndex));
  }

  std::vector<PTokenRecord> MultiValueList;
  PTokenRecord OneValue = nullptr;
};

// A character string literal, written as one quoted part or several adjacent ones; N'...' parts make it national.
class TzvSQLStringLiteral : public TzvSqlLiteral, public TzvSqlLiteralParts {
public:
  ZV_SQL_NODE(TzvSQLStringLiteral)
  explicit TzvSQLStringLiteral(TzvSqlNode* aParent) : TzvSqlLiteral(aParent) {}

  bool IsUnicode() const noexcept { return FIsUnicode; }

  TzvString FValueStr;
  bool Converted = false;
  bool FIsUnicode = false;
};

// U&'...' with an optional UESCAPE character (the backslash by default).
class TzvSqlUnicodeLiteral : public TzvSqlLiteral, public TzvSqlLiteralParts {
public:
  ZV_SQL_NODE(TzvSqlUnicodeLiteral)
  explicit TzvSqlUnicodeLiteral(TzvSqlNode* aParent) : TzvSqlLiteral(aParent) {}

  PTokenRecord Escape() const noexcept { return FEscape; }
  void SetEscape(PTokenRecord aToken) noexcept { FEscape = aToken; }

  TzvString FValueStr;
  PTokenRecord FEscape = nullptr;
  TzvString FEscapeStr;
  bool Converted = false;
};

// TIME '...': the token's whole text, apostrophes included.
class TzvSqlTimeLiteral : public TzvSqlTextLiteral {
public:
  ZV_SQL_NODE(TzvSqlTimeLiteral)
  explicit TzvSqlTimeLiteral(TzvSqlNode* aParent) : TzvSqlTextLiteral(aParent) {}

  double TimeValue = 0;
};

// TIMESTAMP '...' and DATETIME '...'.
class TzvSqlTimestampLiteral : public TzvSqlTextLiteral {
public:
  ZV_SQL_NODE(TzvSqlTimestampLiteral)
  explicit TzvSqlTimestampLiteral(TzvSqlNode* aParent) : TzvSqlTextLiteral(aParent) {}

  double DateTimeValue = 0;
};

// ISODATE '...': a date literal with a conversion and printing of its own (not built yet).
class TzvSqlISODateLiteral : public TzvSqlDateLiteral {
public:
  ZV_SQL_NODE(TzvSqlISODateLiteral)
  explicit TzvSqlISODateLiteral(TzvSqlNode* aParent) : TzvSqlDateLiteral(aParent) {}

  void ConvertValue() override { RaiseNotImplemented(u"TzvSqlISODateLiteral.ConvertValue"); }
  TzvString ToString() const override { RaiseNotImplemented(u"TzvSqlISODateLiteral.ToString"); }
};
