// SUBSTRING, OVERLAY and TRIM.
//
// SUBSTRING cuts a piece out of a string by positions (FROM, FOR or TO, each counted from the left or the right, in
// UTF-16 units or, USING OCTETS on wide values, in octets halved) or by the first match of a regular expression
// (SIMILAR, optionally one GROUP of it, matched through TzvSqlRegEx under its limits). OVERLAY replaces that piece by
// another string, or one component of a date or time value (OVERLAY ... IN). Position arithmetic is exact whatever
// 64-bit values the client passes: the clamping to the string gives what unbounded arithmetic would. A pattern is
// compiled again only when its text changes (once for a static pattern); a static GROUP is read once.
//
// TRIM removes one repeated character from the start, the end or both ends. A TRIM without a trim character
// (TRIM(LEADING FROM s)) streams as version 2, where the trim character is an optional node; every other TRIM keeps
// version 1. An empty trim character at evaluation is a type mismatch.
#pragma once

#include <memory>

#include "zvsqlCPLike.h"
#include "zvsqlCast.h"
#include "zvsqlLiteral.h"

enum class TzvSqlDirection : uint8_t { dirLeft = 0, dirRight = 1 };
enum class TzvSqlLTB : uint8_t { ltbBoth = 0, ltbLeading, ltbTrailing };

// A value as text for the string functions: byte arrays through code page 1252, everything else as UTF-16 text.
TzvString zvSqlStringValueText(const TzvVariant& aValue);

class TzvSqlsfSubString : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfSubString)
  explicit TzvSqlsfSubString(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfSubString() override { Clear(); }

  // Frees the arguments and the kept pattern, resets the flags.
  void Clear() override;
  TzvString GetTitle(bool) override { return u"SUBSTRING"; }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override { return FArg1->GetLocaleDesc(aContext); }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;

  // The least static of the arguments; at hsvRow or above the kept pattern and group are dropped.
  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool IsAggregate(bool) override { return false; }
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override { return FArg1->GetSize(aContext); }
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  // 3 for the SIMILAR form, 2 with a right direction or TO, else 1.
  int32_t GetVersion() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // Whether the kept pattern and group are present (tests).
  bool HasKeptRegEx() const noexcept { return RegEx != nullptr; }
  bool HasCachedGroup() const noexcept { return !CachedGroup.IsEmpty(); }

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
  TzvFieldType FType = TzvFieldType::zvtBoolean;

protected:
  int32_t PartCount() const override { return 4; }
  TzvSqlSimpleExpression* Part(int32_t aIndex) const override {
    return aIndex == 0 ? FArg1 : aIndex == 1 ? FArg2 : aIndex == 2 ? FArg3 : FArgPlacing;
  }
  bool IsOverlay() const noexcept;

private:
  void CheckType(TzvSqlContext* aContext);
  // The date-time value with one component replaced.
  TzvVariant ReplaceComponent(const TzvVariant& aValue, const TzvVariant& aReplacement) const;
  // The 1-based start and end of the SIMILAR match in aText; false when the result is aText unchanged, and
  // aNull when the pattern or group is Null.
  bool SimilarRange(TzvSqlContext* aContext, std::u16string_view aText, int64_t& aStart, int64_t& aEnd, bool& aNull);

  std::unique_ptr<TzvSqlRegEx> RegEx;
  TzvString FRegExText; // the pattern RegEx was compiled from
  TzvVariant CachedGroup;
};

class TzvSqlsfOverlay : public TzvSqlsfSubString {
public:
  ZV_SQL_NODE(TzvSqlsfOverlay)
  explicit TzvSqlsfOverlay(TzvSqlNode* aParent) : TzvSqlsfSubString(aParent) {}
  TzvString GetTitle(bool) override { return u"OVERLAY"; }
};

class TzvSqlsfTrim : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfTrim)
  explicit TzvSqlsfTrim(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfTrim() override { Clear(); }

  void Clear() override {
    FreeChild(FArg1);
    FreeChild(FArg2);
    TypeKnown = false;
  }
  TzvString GetTitle(bool) override { return u"TRIM"; }
  // A character or BLOB type.
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override { return Subject()->GetLocaleDesc(aContext); }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;

  bool IsAggregate(bool aStrict) override;
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override { return Subject()->GetSize(aContext); }
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  // 2 without a trim character before FROM (FArg1 nil), else 1.
  int32_t GetVersion() const override { return FArg1 == nullptr ? 2 : 1; }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpression* FArg1 = nullptr; // written before FROM
  TzvSqlSimpleExpression* FArg2 = nullptr; // written after FROM
  TzvSqlLTB FLTB = TzvSqlLTB::ltbBoth;
  TzvFieldType FType = TzvFieldType::zvtBoolean;

protected:
  int32_t PartCount() const override { return 2; }
  TzvSqlSimpleExpression* Part(int32_t aIndex) const override { return aIndex == 0 ? FArg1 : FArg2; }

private:
  // The string argument: FArg2 when present, else FArg1.
  TzvSqlSimpleExpression* Subject() const noexcept { return FArg2 != nullptr ? FArg2 : FArg1; }
};
