// EXTRACT and SYSTEM_ROW#.
//
// EXTRACT takes one calendar or clock part of a date-time value by the calendar rules of zvsqlCalendar.h: an Int32,
// or for SECOND the seconds with their milliseconds as a Double. SYSTEM_ROW# has no value of its own (NULL): the
// SELECT that owns it numbers its first column when that column is SYSTEM_ROW# alone.
#pragma once

#include "zvsqlDateFunc.h"

class TzvSqlsfExtract : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfExtract)
  explicit TzvSqlsfExtract(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfExtract() override { Clear(); }

  void Clear() override {
    FreeChild(FArg1);
    TypeKnown = false;
  }
  TzvString GetTitle(bool) override { return u"EXTRACT"; }
  // Accepts the numeric types.
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;

  bool IsAggregate(bool) override { return false; }
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // The part of a date-time value (not Null).
  static TzvVariant Extract(TDateTime aValue, TzvSqlExtractDef aPart);

  TzvSqlSimpleExpression* FArg1 = nullptr;
  TzvSqlExtractDef FXDef = TzvSqlExtractDef::edUnspec;
  TzvFieldType FType = TzvFieldType::zvtInt32;

protected:
  int32_t PartCount() const override { return 1; }
  TzvSqlSimpleExpression* Part(int32_t) const override { return FArg1; }
};

class TzvSqlsfSystemRow : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfSystemRow)
  explicit TzvSqlsfSystemRow(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}

  TzvString GetTitle(bool) override { return u"SYSTEM_ROW#"; }
  // Accepts only zvtWord32.
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = TzvVariant::Null(); }
  bool IsDeterministic(TzvSqlContext*, bool) override { return false; }

  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = TzvSqlHasStaticValue::hsvYes; }
  bool IsAggregate(bool) override { return false; }
  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtWord32; }
  bool Equals(const TzvSqlNode* aNode) const override { return dynamic_cast<const TzvSqlsfSystemRow*>(aNode) != nullptr; }
  void Assign(const TzvSqlNode& aSource) override { CheckAssignSource(aSource); }
  TzvString ToString() const override { return u" SYSTEM_ROW#"; }
  void SaveToStream(TzvSqlPSMWriter&) const override {}
  void LoadFromStream(TzvSqlPSMReader&) override {}
};

// Whether a select-list column's expression is SYSTEM_ROW# alone: a value expression of one term whose single
// factor is the function factor of a TzvSqlsfSystemRow (not negated), also when it stands as the only value of a
// one-term condition. The SELECT numbers such a first column.
bool zvSqlIsSystemRowColumn(const TzvSqlNode* aExpression);

// Registers the calendar and string functions (DATE, ISODATE and their parts, SUBSTRING, OVERLAY, TRIM, EXTRACT,
// SYSTEM_ROW#) for the node stream.
void zvsqlRegisterCalendarStringFunctions();
