// CAST, CHARACTER_LENGTH / CHAR_LENGTH and OCTET_LENGTH.
//
// CAST converts by source kind and target type (zvsqlCast.cpp holds the table); numbers written as text use the
// text forms of zvsqlTextForm.h. Decided: a floating value outside the 64-bit range (and infinities, NaN) cast to an
// integer target and a currency amount beyond 64 bits raise the target's overflow error ("Integer overflow" for
// Int64 and RefNr, the target's range error for the narrower integers, "Currency overflow" for Currency and BCD),
// never a wrapped value; a pure time cast to TIMESTAMP takes the date of the context's start time; a character target
// without a declared length (Size 0) is unbounded.
#pragma once

#include "zvsqlNativeComparer.h"
#include "zvsqlSimpleFunc.h"

class TzvLocaleDescriptor;

enum class TzvSqlCharLenResultUnit : uint8_t { clruCharCount = 0, clruBytes = 1 };

// CAST(value AS data type): the target type as the data type descriptor gave it (its auto-increment start and step
// are not kept).
class TzvSqlsfCast : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfCast)
  explicit TzvSqlsfCast(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfCast() override;

  // The names: the token's text (quotes removed) while a token is held, else the stored text; a different text is
  // stored and the token dropped.
  TzvString CharacterSetStr() const;
  void SetCharacterSetStr(const TzvString& aText);
  TzvString CollationNameStr() const;
  void SetCollationNameStr(const TzvString& aText);
  // Computed from the names on first read while 0.
  int32_t CodePage();
  int32_t Locale();

  void Clear() override;
  TzvString GetTitle(bool) override { return u"CAST"; }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  // Without an argument (CAST(NULL AS ...)) false, as every analysis question of that form.
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override {
    return FExp != nullptr && TzvSqlSimpleFunc::IsDeterministic(aContext, aWithinRow);
  }

  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext*) override { return FSize; }
  int32_t GetDecimals(TzvSqlContext*) override { return FDecimalPlaces; }
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // The conversion of one value (not Null) of the argument's type aSourceType to the target; aContext gives the date
  // a pure time takes.
  TzvVariant Convert(TzvSqlContext* aContext, const TzvVariant& aValue, TzvFieldType aSourceType) const;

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
  TzvSqlCompareFlags* FCompareFlags = nullptr;
  PTokenRecord FLocation = nullptr; // the "(" token
  TzvLocaleDescriptor* FLocaleDesc = nullptr; // built on first use, owned

protected:
  int32_t PartCount() const override { return 1; }
  TzvSqlSimpleExpression* Part(int32_t) const override { return FExp; }

private:
  [[noreturn]] void RaiseInvalidCast(const TzvString& aSuffix = TzvString()) const;
  TzvFieldType FSourceType = TzvFieldType::zvtBoolean;
};

// The base of CHAR_LENGTH and OCTET_LENGTH: one owned argument matched against a character type, an Int32 result
// that counts the argument's characters (a byte array's bytes), doubled where DoublesCount says so.
class TzvSqlsfLength : public TzvSqlSimpleFunc {
public:
  explicit TzvSqlsfLength(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfLength() override { Clear(); }

  void Clear() override { FreeChild(FArg1); }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;

  TzvSqlSimpleExpression* FArg1 = nullptr;
  TzvFieldType FType = TzvFieldType::zvtInt32;

protected:
  // Whether the count of an argument of this type is doubled.
  virtual bool DoublesCount(TzvFieldType aArgType) const = 0;
  int32_t PartCount() const override { return 1; }
  TzvSqlSimpleExpression* Part(int32_t) const override { return FArg1; }
};

class TzvSqlsfCharLen : public TzvSqlsfLength {
public:
  ZV_SQL_NODE(TzvSqlsfCharLen)
  explicit TzvSqlsfCharLen(TzvSqlNode* aParent) : TzvSqlsfLength(aParent) {}

  TzvString GetTitle(bool) override { return u"CHARACTER_LENGTH"; }
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlCharLenResultUnit FResultUnit = TzvSqlCharLenResultUnit::clruCharCount;

protected:
  // USING OCTETS of a wide argument.
  bool DoublesCount(TzvFieldType aArgType) const override;
};

class TzvSqlsfOctetLen : public TzvSqlsfLength {
public:
  ZV_SQL_NODE(TzvSqlsfOctetLen)
  explicit TzvSqlsfOctetLen(TzvSqlNode* aParent) : TzvSqlsfLength(aParent) {}

  TzvString GetTitle(bool) override { return u"OCTET_LENGTH"; }
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

protected:
  // Every wide argument.
  bool DoublesCount(TzvFieldType aArgType) const override;
};

// The length CHAR_LENGTH and OCTET_LENGTH count: a byte array's bytes, else the characters of the value's text;
// doubled when aDouble. Null stays Null.
void zvSqlCharCount(const TzvVariant& aValue, bool aDouble, TzvVariant& aResult);
// A length unit read from a node stream (0 or 1; anything else is an invalid stream).
TzvSqlCharLenResultUnit zvSqlReadLengthUnit(TzvSqlPSMReader& aStream);
