// Character, Unicode, time, timestamp and ISO-date literals.
//
// The character and Unicode literals keep their source text (the quoted parts joined, doubled apostrophes and
// escape sequences still written) apart from the value it converts to: the conversion runs once per node, and
// printing, streaming and copying work from the source text, so a node read back or cloned converts to the same
// value (never unescaping twice). The time and timestamp literals convert when matched against a type, so a bad
// literal fails when the statement is bound.
#pragma once

#include <utility>
#include <vector>

#include "zvsqlLiteral.h"

// The base of the character and Unicode literals: the quoted parts (one part in OneValue, several in
// MultiValueList), the source text and the converted value, which answers size, decimals and value.
class TzvSqlLiteralParts : public TzvSqlLiteral {
public:
  using TzvSqlLiteral::TzvSqlLiteral;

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

  // The source text: the parts' texts joined (apostrophes still doubled, escapes still written), or the text set
  // directly.
  TzvString ValueStr() const;
  // A different text replaces the parts and is converted again on next use.
  void SetValueStr(const TzvString& aText);
  // " at line %d, pos %d" of the first part, empty without one.
  TzvString LocationStr() const;
  // The converted text, converted on first use.
  virtual const TzvString& Value() = 0;

  int32_t GetSize(TzvSqlContext*) override { return static_cast<int32_t>(Value().size()); }
  // As GetSize: a non-zero decimals count makes comparisons pad the literal.
  int32_t GetDecimals(TzvSqlContext*) override { return static_cast<int32_t>(Value().size()); }
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = TzvVariant(Value()); }
  // The context's string-literal locale; nil without a context.
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  // The literal's own type and the character and BLOB types; others raise the type mismatch at the literal.
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;

  std::vector<PTokenRecord> MultiValueList;
  PTokenRecord OneValue = nullptr;
  TzvString FValueStr;
  bool Converted = false;

protected:
  // The converted value, made by aConvert from the source text on first use (the parts are joined once and freed).
  template <class F> const TzvString& ConvertedValue(F&& aConvert) {
    if (!Converted) {
      JoinParts();
      FConvertedValue = aConvert(FValueStr);
      Converted = true;
    }
    return FConvertedValue;
  }

private:
  void JoinParts();
  TzvString FConvertedValue;
};

// A character string literal, written as one quoted part or several adjacent ones; N'...' parts make it national.
class TzvSQLStringLiteral : public TzvSqlLiteralParts {
public:
  ZV_SQL_NODE(TzvSQLStringLiteral)
  explicit TzvSQLStringLiteral(TzvSqlNode* aParent) : TzvSqlLiteralParts(aParent) {}

  bool IsUnicode() const noexcept { return FIsUnicode; }
  // Doubled apostrophes made single.
  const TzvString& Value() override;

  TzvFieldType GetType(TzvSqlContext*) override {
    return FIsUnicode ? TzvFieldType::zvtWideString : TzvFieldType::zvtNullString;
  }
  TzvString ToString() const override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool FIsUnicode = false;
};

// U&'...' with an optional UESCAPE character (the backslash by default).
class TzvSqlUnicodeLiteral : public TzvSqlLiteralParts {
public:
  ZV_SQL_NODE(TzvSqlUnicodeLiteral)
  explicit TzvSqlUnicodeLiteral(TzvSqlNode* aParent) : TzvSqlLiteralParts(aParent) {}

  PTokenRecord Escape() const noexcept { return FEscape; }
  void SetEscape(PTokenRecord aToken) noexcept {
    FEscape = aToken;
    Converted = false;
  }
  // The escape character's text: the UESCAPE token's text, the text set directly, or the backslash.
  TzvString EscapeStr() const;
  void SetEscapeStr(const TzvString& aText);
  // Escapes resolved, then doubled apostrophes made single.
  const TzvString& Value() override;

  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtWideString; }
  TzvString ToString() const override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  PTokenRecord FEscape = nullptr;
  TzvString FEscapeStr;
};

// The unescaped text of a Unicode literal's source text under the escape character aEscape (see
// TzvSqlUnicodeLiteral); raises EzvSqlException for a bad escape character or sequence. Linear in the text.
TzvString zvSqlUnescapeUnicode(const TzvString& aText, const TzvString& aEscape);
// Doubled apostrophes made single, left to right.
TzvString zvSqlUndoubleQuotes(const TzvString& aText);

// TIME '...': the token's whole text, apostrophes included.
class TzvSqlTimeLiteral : public TzvSqlTextLiteral {
public:
  ZV_SQL_NODE(TzvSqlTimeLiteral)
  explicit TzvSqlTimeLiteral(TzvSqlNode* aParent) : TzvSqlTextLiteral(aParent) {}

  // Parses the text into TimeValue ("Syntax error in time literal" when it is no time).
  void ConvertValue();

  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtTime; }
  int32_t GetDecimals(TzvSqlContext*) override { return 0; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvString ToString() const override { return u" TIME " + ValueStr(); }
  bool Equals(const TzvSqlNode* aNode) const override { return SameText(aNode); }

  double TimeValue = 0;
};

// TIMESTAMP '...' and DATETIME '...'.
class TzvSqlTimestampLiteral : public TzvSqlTextLiteral {
public:
  ZV_SQL_NODE(TzvSqlTimestampLiteral)
  explicit TzvSqlTimestampLiteral(TzvSqlNode* aParent) : TzvSqlTextLiteral(aParent) {}

  // Parses the text into DateTimeValue ("Syntax error in time stamp literal" when it is no timestamp).
  void ConvertValue();

  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtDateTime; }
  int32_t GetDecimals(TzvSqlContext*) override { return 0; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvString ToString() const override { return u" TIMESTAMP " + ValueStr(); }
  bool Equals(const TzvSqlNode* aNode) const override { return SameText(aNode); }

  double DateTimeValue = 0;
};

// ISODATE '...': an ISO 8601 week date ("yyyy-Www-d").
class TzvSqlISODateLiteral : public TzvSqlDateLiteral {
public:
  ZV_SQL_NODE(TzvSqlISODateLiteral)
  explicit TzvSqlISODateLiteral(TzvSqlNode* aParent) : TzvSqlDateLiteral(aParent) {}

  // "Syntax error in iso date literal" + location when the text is no ISO week date.
  void ConvertValue() override;
  TzvString ToString() const override { return u" ISODATE " + ValueStr(); }
};

// Registers the text literal classes for the node stream.
void zvsqlRegisterTextLiterals();
