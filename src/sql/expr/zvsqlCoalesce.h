// COALESCE, NULLIF and POSITION.
//
// COALESCE is never static and never cached: it evaluates its arguments in order up to the first that is not Null.
// Its type follows the arguments in order (a later argument whose propagation changes the type gives its own type);
// strict typing (set only by the join binding that creates the node) is neither copied nor streamed. NULLIF
// compares by plain value equality (zvSqlPlainEqual). POSITION counts UTF-16 code units, 1-based, 0 when not found
// or when either side is Null; USING OCTETS doubles the position in a wide-string subject.
#pragma once

#include "zvsqlCast.h"

class TzvSqlsfCoalesce : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfCoalesce)
  // The argument list is created with the node.
  explicit TzvSqlsfCoalesce(TzvSqlNode* aParent)
      : TzvSqlSimpleFunc(aParent), ArgList(new TzvSqlSimpleExpressionList(this)) {}
  ~TzvSqlsfCoalesce() override { FreeChild(ArgList); }

  // Appends an owned argument and returns it.
  TzvSqlSimpleExpression* AddArg(TzvSqlSimpleExpression* aArgument) {
    ArgList->Add(aArgument);
    return aArgument;
  }
  int32_t ArgCount() const noexcept { return ArgList->Count(); }
  TzvSqlSimpleExpression* Arg(int32_t aIndex) const { return ArgList->GetExpr(aIndex); }
  TzvSqlSimpleExpression* GetArg(int32_t aIndex) const { return Arg(aIndex); }

  // Frees every argument and empties the list.
  void Clear() override;
  TzvString GetTitle(bool) override { return u"COALESCE"; }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;

  // Always hsvNo.
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = TzvSqlHasStaticValue::hsvNo; }
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpressionList* ArgList;
  TzvFieldType FType = TzvFieldType::zvtBoolean;
  int32_t FDecimals = 0;
  int32_t FSize = 0;
  bool fStrictTypes = false;

protected:
  int32_t PartCount() const override { return ArgCount(); }
  TzvSqlSimpleExpression* Part(int32_t aIndex) const override { return Arg(aIndex); }

private:
  void CheckType(TzvSqlContext* aContext);
};

class TzvSqlsfNullIf : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfNullIf)
  explicit TzvSqlsfNullIf(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfNullIf() override { Clear(); }

  void Clear() override {
    FreeChild(FArg1);
    FreeChild(FArg2);
  }
  TzvString GetTitle(bool) override { return u"NULLIF"; }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override { return FArg1->GetLocaleDesc(aContext); }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;

  // The least static of b and a.
  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool IsAggregate(bool) override { return false; }
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override { return FArg1->GetSize(aContext); }
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpression* FArg1 = nullptr;
  TzvSqlSimpleExpression* FArg2 = nullptr;
  TzvFieldType FType = TzvFieldType::zvtBoolean;

protected:
  int32_t PartCount() const override { return 2; }
  TzvSqlSimpleExpression* Part(int32_t aIndex) const override { return aIndex == 0 ? FArg1 : FArg2; }
};

// POSITION(sought IN searched [USING ...]).
class TzvSqlsfPosition : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfPosition)
  explicit TzvSqlsfPosition(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfPosition() override { Clear(); }

  void Clear() override {
    FreeChild(FArg1);
    FreeChild(FArg2);
  }
  TzvString GetTitle(bool) override { return u"POSITION"; }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;

  // The least static of t and s.
  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool IsAggregate(bool) override { return false; }
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpression* FArg1 = nullptr;
  TzvSqlSimpleExpression* FArg2 = nullptr;
  TzvSqlCharLenResultUnit FResultUnit = TzvSqlCharLenResultUnit::clruCharCount;
  TzvFieldType FType = TzvFieldType::zvtInt32;

protected:
  int32_t PartCount() const override { return 2; }
  TzvSqlSimpleExpression* Part(int32_t aIndex) const override { return aIndex == 0 ? FArg1 : FArg2; }
};

// The 1-based position of aSought in aSubject by UTF-16 code units; 1 for an empty aSought, 0 when absent.
int32_t zvSqlPosition(std::u16string_view aSought, std::u16string_view aSubject) noexcept;
