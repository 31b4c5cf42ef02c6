// Literals: the constants of SQL text. Each answers its field type, size and decimals, its value, whether it can
// stand where a given field type is expected (MatchType), prints itself back as SQL, compares, copies and streams
// itself. Interval literals also add themselves to or subtract themselves from date-time values.
//
// Literals that keep their text hold the parser's token and read the text from it on demand; a text set from a
// stream or a copy is held as text and the token is dropped (so the source location is lost). Conversions from text
// run once, on first need.
//
// Boolean literal stream: TRUE and FALSE are version 1 with one Boolean; UNKNOWN is version 2 with one byte
// (0 FALSE, 1 TRUE, 2 UNKNOWN).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zvsdFmtBcd.h"
#include "zvsqlExprNode.h"

class TzvSqlFac;

class TzvSqlLiteral : public TzvSqlNode {
public:
  using TzvSqlNode::TzvSqlNode;

  // ---- virtual operations added, in slot order ----
  virtual void Clear() {}
  // The base raises the statement error "Type mismatch".
  virtual double AddIntervalTo(TzvSqlContext* aContext, double aDateTime);
  virtual void GetValue(TzvSqlContext* aContext, TzvVariant& aValue);
  virtual TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext*) { return nullptr; }
  virtual void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  virtual double SubtractIntervalFrom(TzvSqlContext* aContext, double aDateTime);

  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }
  // Refuses a source of another class ("not compatible").
  void Assign(const TzvSqlNode& aSource) override;
};

// A literal that keeps its text: the token while one is attached, else the text.
class TzvSqlTextLiteral : public TzvSqlLiteral {
public:
  using TzvSqlLiteral::TzvSqlLiteral;

  TzvString ValueStr() const;
  // Equal text changes nothing; otherwise the text is stored, the token dropped and the conversion repeated.
  void SetValueStr(const TzvString& aText);
  void SetToken(PTokenRecord aToken);
  PTokenRecord Token() const noexcept { return FValue; }
  // " at line %d, pos %d" of the token, empty without one.
  TzvString LocationStr() const;

  void Assign(const TzvSqlNode& aSource) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  int32_t GetVersion() const override;

  bool Converted = false;

protected:
  bool SameText(const TzvSqlNode* aNode) const;

  PTokenRecord FValue = nullptr;
  TzvString FValueStr;
};

// ---------------------------------------------------------------------------------------------------------------

class TzvSqlBlobLiteral : public TzvSqlLiteral {
public:
  ZV_SQL_NODE(TzvSqlBlobLiteral)
  explicit TzvSqlBlobLiteral(TzvSqlNode* aParent) : TzvSqlLiteral(aParent) {}

  // One token of the quoted form (the parser may give several).
  void AddValueNewFormat(PTokenRecord aToken);
  // The texts of the quoted-form tokens joined (cached; the token list is dropped).
  TzvString ValueNewFormatStr();
  void SetValueNewFormatStr(const TzvString& aText);
  // The bracket form "[...]".
  TzvString ValueOldFormatStr() const;
  void SetValueOldFormat(PTokenRecord aToken);
  void SetValueOldFormatStr(const TzvString& aText);

  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtBlob; }
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext*) override { return 0; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  void MatchType(TzvSqlContext*, TzvFieldType) override {}
  TzvString ToString() const override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool Converted = false;
  TzvBytes RawValue;
  int32_t FSize = 0;

private:
  void Convert();
  TzvString NewFormatText() const;

  TzvString FValueNewFormatStr;
  PTokenRecord FValueOldFormat = nullptr;
  TzvString FValueOldFormatStr;
  std::vector<PTokenRecord> ValueNewFormatList;
};

class TzvSqlBooleanLiteral : public TzvSqlLiteral {
public:
  ZV_SQL_NODE(TzvSqlBooleanLiteral)
  explicit TzvSqlBooleanLiteral(TzvSqlNode* aParent) : TzvSqlLiteral(aParent) {}

  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtBoolean; }
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = FValue; }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvString ToString() const override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  int32_t GetVersion() const override { return FValue.IsNull() ? 2 : 1; }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // TRUE, FALSE, or Null for UNKNOWN.
  TzvVariant FValue = TzvVariant(false);
};

class TzvSqlDateLiteral : public TzvSqlTextLiteral {
public:
  ZV_SQL_NODE(TzvSqlDateLiteral)
  explicit TzvSqlDateLiteral(TzvSqlNode* aParent) : TzvSqlTextLiteral(aParent) {}

  // Parses the text into DateValue ("Syntax error in date literal" + location when it is no date).
  virtual void ConvertValue();

  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtDate; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvString ToString() const override { return u" DATE " + ValueStr(); }
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;

  double DateValue = 0;
};

class TzvSqlGuidLiteral : public TzvSqlTextLiteral {
public:
  ZV_SQL_NODE(TzvSqlGuidLiteral)
  explicit TzvSqlGuidLiteral(TzvSqlNode* aParent) : TzvSqlTextLiteral(aParent) {}

  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtGuid; }
  // The upper-cased text as an OLE wide string.
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvString ToString() const override;
  bool Equals(const TzvSqlNode* aNode) const override { return SameText(aNode); }

  TzvGuid FNativeValue{};

private:
  // The text without its enclosing quotes, upper-cased.
  TzvString UpperText() const;
  void Convert();
};

class TzvSqlFloatLiteral : public TzvSqlTextLiteral {
public:
  ZV_SQL_NODE(TzvSqlFloatLiteral)
  explicit TzvSqlFloatLiteral(TzvSqlNode* aParent) : TzvSqlTextLiteral(aParent) {}

  // The token's text, prefixed with "-" when Negated; writing the text clears Negated.
  TzvString FloatText() const;
  void SetText(const TzvString& aText);

  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvString ToString() const override { return FloatText(); }
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  int32_t GetVersion() const override;

  // The literal's digits as a decimal value, taken as written (a text without an exponent and longer than two
  // characters); nil for any other text. A text of 19 characters or more is read so at its conversion (its type
  // depends on the digit count), a shorter one on the first call: an INSERT into a DOUBLE column never needs it.
  const TBcd* ExactDigits();
  // Whether aToken is a short plain decimal (at most 15 digits and one point), whose literal is a DOUBLE; aValue is
  // then the literal's value (unsigned).
  static bool ShortDecimalValue(PTokenRecord aToken, double& aValue);

  TzvFieldType FType = TzvFieldType::zvtDouble;
  bool Negated = false;
  double DoubleValue = 0;

private:
  void Convert();
  void ReadDigits(std::string_view aAscii, bool aExponent);

  TBcd FmtBcdValue{};
  bool FmtBcdValueValid = false;
  bool FmtBcdRead = false;
};

class TzvSqlIntegerLiteral : public TzvSqlLiteral {
public:
  ZV_SQL_NODE(TzvSqlIntegerLiteral)
  explicit TzvSqlIntegerLiteral(TzvSqlNode* aParent) : TzvSqlLiteral(aParent) {}

  // Int64 above 2,147,483,647 or below -2,147,483,647, else Int32.
  TzvFieldType GetType(TzvSqlContext*) override { return TypeOf(FValue); }
  // The type of an integer literal of value aValue.
  static TzvFieldType TypeOf(int64_t aValue) noexcept {
    return aValue > 2147483647 || aValue < -2147483647 ? TzvFieldType::zvtInt64 : TzvFieldType::zvtInt32;
  }
  int32_t GetDecimals(TzvSqlContext*) override { return 0; }
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = TzvVariant(FValue); }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvString ToString() const override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  int64_t FValue = 0;
};

enum class TzvSqlIntervalDef : uint8_t { iUnspec = 0, iYear, iMonth, iDay, iHour, iMinute, iSecond };
const char16_t* zvSqlIntervalDefName(TzvSqlIntervalDef aDef) noexcept;

class TzvSqlIntervalLiteral : public TzvSqlTextLiteral {
public:
  ZV_SQL_NODE(TzvSqlIntervalLiteral)
  explicit TzvSqlIntervalLiteral(TzvSqlNode* aParent) : TzvSqlTextLiteral(aParent) {}
  ~TzvSqlIntervalLiteral() override;

  // The parameter factor that gives the text (owned), or nil.
  TzvSqlFac* Factor() const noexcept { return FFactor; }
  void SetFactor(TzvSqlFac* aFactor);

  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtInterval; }
  int32_t GetDecimals(TzvSqlContext*) override { return 0; }
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = TzvVariant(TzvString()); }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  double AddIntervalTo(TzvSqlContext* aContext, double aDateTime) override;
  double SubtractIntervalFrom(TzvSqlContext* aContext, double aDateTime) override;
  TzvString ToString() const override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlIntervalDef FStartDef = TzvSqlIntervalDef::iUnspec;
  TzvSqlIntervalDef FEndDef = TzvSqlIntervalDef::iUnspec;
  int32_t Y1 = 0, M1 = 0, D1 = 0, H1 = 0, S1 = 0, MS1 = 0;
  bool FNegated = false;

private:
  void Convert(TzvSqlContext* aContext);
  // aSign +1 adds, -1 subtracts.
  double Apply(TzvSqlContext* aContext, double aDateTime, int32_t aSign);

  TzvSqlFac* FFactor = nullptr;
};

class TzvSqlNullLiteral : public TzvSqlLiteral {
public:
  ZV_SQL_NODE(TzvSqlNullLiteral)
  explicit TzvSqlNullLiteral(TzvSqlNode* aParent) : TzvSqlLiteral(aParent) {}

  // Boolean while the context allows NULL, else "Literal NULL cannot be used in this context".
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = TzvVariant::Null(); }
  void MatchType(TzvSqlContext*, TzvFieldType) override {}
  TzvString ToString() const override { return u"NULL"; }
  bool Equals(const TzvSqlNode* aNode) const override { return dynamic_cast<const TzvSqlNullLiteral*>(aNode); }
  void SaveToStream(TzvSqlPSMWriter&) const override {}
  void LoadFromStream(TzvSqlPSMReader&) override {}
};

// The text quoted with single quotes, each inner single quote doubled.
TzvString zvQuotedWideStr(const TzvString& aText);
// True when the session of the node's statement database has NONSTRICTASSIGNMENT "1".
bool zvSqlNonStrictAssignment(const TzvSqlNode* aNode);
// Registers the literal classes for the node stream.
void zvsqlRegisterLiterals();
