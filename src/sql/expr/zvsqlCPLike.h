// Pattern predicates: x [NOT] LIKE pattern [ESCAPE e] [IGNORE CASE] and x [NOT] SIMILAR TO pattern [IGNORE CASE].
//
// LIKE compiles its pattern once into a TzvSqlLikePattern: a fixed leading part, a fixed trailing part and the
// floating parts between the "%" signs, each with a mask whose "_" positions match any one character. Matching is one
// left-to-right pass: the leading part at 0, the trailing part at the end, each floating part at its leftmost place
// after the previous one (which is always the best place, so there is no backtracking). The pattern also answers the
// planner: the fixed prefix for BEGINS WITH, or the whole text for equality.
//
// SIMILAR TO matches a regular expression (the PCRE2 syntax as written, anywhere in the text) through TzvSqlRegEx,
// the layer's one wrapper of the 16-bit PCRE2 library. Client text is compiled, so every compile and match runs under
// fixed limits (see the constants below); going past one raises "Regular expression limit exceeded".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zvllTypes.h"
#include "zvllVariant.h"
#include "zvsqlCondTree.h"

class TzvLocaleDescriptor;
class TzvSqlFieldRef;
class TzvSqlSimpleExpression;

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlLikePattern

// One floating part: the text between two "%" signs, and its mask (empty when the part holds no "_").
struct TzvSqlFloatPattern {
  TzvString Pattern;
  TzvString Mask;
};

class TzvSqlLikePattern : public TzvObject {
public:
  // Compiles aSearchPattern. With aIgnoreCase the pattern (and the escape character) are upper-cased under the
  // locale of aSearchPatternLocale (the system default, LCID 2048, without one). aEscape: its first character escapes
  // the character after it (which then matches only itself); empty for no escape character.
  TzvSqlLikePattern(std::u16string_view aSearchPattern, const TzvLocaleDescriptor* aSearchPatternLocale,
                    std::u16string_view aEscape, bool aIgnoreCase);

  // Matches a value: a byte or byte-array value raises "Type mismatch". A wide-string value is matched as it is
  // when the pattern is case-sensitive; any other value is matched as its text, and with IGNORE CASE every value is
  // upper-cased with aLocale (the system default without one) first.
  bool Find(const TzvVariant& aTextToSearch, const TzvLocaleDescriptor* aLocale) const;
  // Matches a text as it is (upper-cased already when the pattern ignores case).
  bool Match(std::u16string_view aText) const noexcept;
  // Matches an 8-bit Windows-1252 text as it is, without converting it first.
  bool MatchAnsi(std::string_view aText) const noexcept;

  // The planner's answer: the fixed prefix every match begins with (the leading part up to its first "_"), and
  // whether the pattern is that prefix exactly (no wildcard at all). False when there is no prefix.
  bool KeyPrefix(TzvString& aPrefix, bool& aExact) const;
  // How many leading characters decide every match: the fixed part's length for a fixed part followed by "%" and
  // nothing else (what comes after those characters never changes the answer); 0 for every other pattern.
  uint32_t DecidingLength() const noexcept {
    return !FMatchAll && !FFullMask && FTrailLen == 0 && FFloatPatterns.empty() ? FLeadLen : 0;
  }
  // The fixed part as bytes where DecidingLength() holds, the pattern is case-sensitive and the fixed part is ASCII
  // (no zero) without "_"; empty otherwise. A text in a code page that keeps ASCII as it is matches exactly when its
  // first bytes are these: a byte above 0x7F is never part of an ASCII character there and a zero byte ends the text.
  const std::string& AsciiLead() const noexcept { return FAsciiLead; }

  const TzvString& SearchPattern() const noexcept { return FSearchPattern; }
  const TzvString& LeadPattern() const noexcept { return FLeadPattern; }
  const TzvString& TrailPattern() const noexcept { return FTrailPattern; }
  const TzvString& LeadMask() const noexcept { return FLeadMask; }
  const TzvString& TrailMask() const noexcept { return FTrailMask; }
  const std::vector<TzvSqlFloatPattern>& FloatPatterns() const noexcept { return FFloatPatterns; }
  bool FullMask() const noexcept { return FFullMask; }
  bool MatchAll() const noexcept { return FMatchAll; }
  bool IgnoreCase() const noexcept { return FIgnoreCase; }

private:
  template <class TText> bool MatchText(const TText& aText) const noexcept;

  TzvString FSearchPattern;
  TzvString FLeadPattern;
  TzvString FTrailPattern;
  TzvString FLeadMask;
  TzvString FTrailMask;
  std::vector<TzvSqlFloatPattern> FFloatPatterns;
  bool FFullMask = false;
  bool FMatchAll = false;
  bool FIgnoreCase = false;
  uint32_t FLeadLen = 0;
  uint32_t FTrailLen = 0;
  std::string FAsciiLead;
};

// ---- scanning routines (positions 1-based, text indices 0-based) ----
// Position of the first aCh in aS, 0 when none.
int32_t PosChW(char16_t aCh, std::u16string_view aS) noexcept;
// Position of the first occurrence of aSub in aS; 1 for an empty aSub, 0 when none.
int32_t PosW(std::u16string_view aSub, std::u16string_view aS) noexcept;
// aPattern[0..aLen) equals aText[aStart..aStart + aLen); false when aTextLen is less than aLen.
bool MatchPat(const char16_t* aPattern, uint32_t aLen, const char16_t* aText, uint32_t aStart,
              uint32_t aTextLen) noexcept;
// As MatchPat, skipping every position where aMask holds "_".
bool MatchPatMask(const char16_t* aPattern, const char16_t* aMask, uint32_t aLen, uint32_t aStart, uint32_t aTextLen,
                  const char16_t* aText) noexcept;
// The first place p >= aFrom where the pattern matches, answered as p + aLen; -1 when none. Only aText[0..aTextLen)
// is searched.
int64_t ScanPat(const char16_t* aPattern, uint32_t aLen, const char16_t* aText, uint32_t aTextLen,
                uint32_t aFrom) noexcept;
int64_t ScanPatMask(const char16_t* aPattern, const char16_t* aMask, uint32_t aLen, const char16_t* aText,
                    uint32_t aTextLen, uint32_t aFrom) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRegEx

// The limits every compiled regular expression runs under.
inline constexpr uint32_t zvSqlRegExMatchLimit = 10'000'000;
inline constexpr uint32_t zvSqlRegExDepthLimit = 10'000;
// The longest pattern compiled: 64 KB of UTF-16, 32,768 code units.
inline constexpr size_t zvSqlRegExMaxPatternUnits = 32 * 1024;
// The stack of JIT-compiled matching: starts small, never grows past the maximum.
inline constexpr size_t zvSqlRegExJitStackStart = 32 * 1024;
inline constexpr size_t zvSqlRegExJitStackMax = 1024 * 1024;
// The message of every limit above.
inline constexpr const char16_t* zvSqlRegExLimitMessage = u"Regular expression limit exceeded";

struct pcre2_real_code_16;
struct pcre2_real_match_data_16;
struct pcre2_real_match_context_16;
struct pcre2_real_jit_stack_16;

class TzvSqlRegEx : public TzvObject {
public:
  // Compiles aPattern (UTF-16, PCRE2 syntax) with caseless matching when aIgnoreCase; aCompileAhead adds JIT
  // compilation where the library has it (for a pattern matched against many rows). A pattern past the length cap
  // raises the limit error; an invalid pattern "Error in statement: Invalid regular expression: <message> at
  // offset <n>".
  TzvSqlRegEx(std::u16string_view aPattern, bool aIgnoreCase, bool aCompileAhead);
  ~TzvSqlRegEx() override;

  // Whether the expression matches anywhere in aText. Running past the match or depth limit or the JIT stack
  // raises the limit error. One thread at a time (the match data is the object's).
  bool Matches(std::u16string_view aText);
  // The first match in aText, under the same limits: false without one; else true with the UTF-16 offset and length
  // of the whole match (aGroup 0) or of capture group aGroup, aStart npos when that group took no part.
  bool Find(std::u16string_view aText, uint32_t aGroup, size_t& aStart, size_t& aLength);
  // The number of capture groups, and the number of the group of that name (-1 when there is none).
  uint32_t GroupCount() const noexcept;
  int32_t GroupNumber(std::u16string_view aName) const noexcept;
  // "Error in statement: Invalid regular expression group <group>: " and the library's text for a missing group.
  [[noreturn]] static void RaiseNoGroup(const TzvString& aGroup);

  bool IsJitCompiled() const noexcept { return FJit; }
  // Compilations in this process so far (tests count them).
  static uint64_t CompileCount() noexcept { return FCompileCount.load(std::memory_order_relaxed); }

private:
  void Release() noexcept;
  // pcre2_match's answer; a limit or failure raises.
  bool Run(std::u16string_view aText);

  pcre2_real_code_16* FCode = nullptr;
  pcre2_real_match_data_16* FMatchData = nullptr;
  pcre2_real_match_context_16* FMatchContext = nullptr;
  pcre2_real_jit_stack_16* FJitStack = nullptr;
  bool FJit = false;
  static std::atomic<uint64_t> FCompileCount;
};

// ---------------------------------------------------------------------------------------------------------------
// The common part of LIKE and SIMILAR TO: the tested expression, the pattern, the NOT and IGNORE CASE flags, and the
// answers that only walk the operands. Operands() lists them (LIKE adds its escape).

class TzvSqlCPPattern : public TzvSqlCP {
public:
  using TzvSqlCP::TzvSqlCP;

  TzvSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp; }
  TzvSqlSimpleExpression* PatternExp() const noexcept { return FPatternExp; }
  // Each takes ownership; the previous operand is freed.
  void SetSimpleExp(TzvSqlSimpleExpression* aExp);
  void SetPatternExp(TzvSqlSimpleExpression* aExp);
  bool IgnoreCase() const noexcept { return FIgnoreCase; }
  void SetIgnoreCase(bool aValue) noexcept { FIgnoreCase = aValue; }
  bool Negated() const noexcept { return FNegated; }
  void SetNegated(bool aValue) noexcept { FNegated = aValue; }

  // ---- TzvSqlCP ----
  // Character types match the pattern as they are, BLOBs as 8-bit text; any other type is refused.
  void CheckType(TzvSqlContext* aContext) override;
  // The tested expression is a column qualified with aTableName, and no other operand is a column.
  bool IsRelationOnlyTo(const TzvString& aTableName) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  // Frees the operands and the compiled pattern.
  void Clear() override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  bool IsCorrelatedSubquery(TzvSqlContext*) override { return false; }
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  bool IsValidFilterStatement() override { return true; }
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  // The operands' steps, then UPPER(x) as the tested expression becomes x with IGNORE CASE.
  bool Simplify(TzvSqlContext* aContext) override;
  // Unbinds the operands and drops the compiled pattern.
  void Unbind() override;
  void Validate(TzvSqlContext* aContext) override;

  void CheckIfStatic(TzvSqlContext* aContext) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // The tested expression, " NOT" when negated, the operator with its operands, " IGNORE CASE" when set.
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  TzvSqlSimpleExpression* FArgExpression = nullptr;
  bool FIgnoreCase = false;
  bool FNegated = false;
  TzvSqlSimpleExpression* FSimpleExp = nullptr;
  TzvSqlSimpleExpression* FPatternExp = nullptr;
  bool Padded = false;
  bool HasParam = false;

protected:
  struct TzvOperands {
    TzvSqlSimpleExpression* Items[3];
    size_t Count;
    TzvSqlSimpleExpression* const* begin() const noexcept { return Items; }
    TzvSqlSimpleExpression* const* end() const noexcept { return Items + Count; }
  };
  // The tested expression, the pattern, then the operator's further operands.
  virtual TzvOperands Operands() const { return {{FSimpleExp, FPatternExp, nullptr}, 2}; }
  // The operator's name in messages ("LIKE") and its printed form with the operands after the tested expression.
  virtual const char16_t* OperatorName() const = 0;
  virtual TzvString OperatorText() const = 0;
  // Drops the kept compiled pattern.
  virtual void DropCompiled() = 0;
  // Copies the operator's further operands (the common ones are copied already).
  virtual void AssignOperands(const TzvSqlCPPattern&) {}
  // The value to match: Null, or the tested value (trimmed when padded).
  bool TestedValue(TzvSqlContext* aContext, TzvVariant& aValue);
  // Stores aFound exclusive-or NOT (or Null) as the cached value.
  void SetResult(TzvSqlContext* aContext, TzvVariant& aValue, const TzvVariant& aResult);
};

// ---------------------------------------------------------------------------------------------------------------
// x [NOT] LIKE pattern [ESCAPE e] [IGNORE CASE]

class TzvSqlCPLike : public TzvSqlCPPattern {
public:
  ZV_SQL_NODE(TzvSqlCPLike)
  explicit TzvSqlCPLike(TzvSqlNode* aParent) : TzvSqlCPPattern(aParent) {}
  ~TzvSqlCPLike() override;

  TzvSqlSimpleExpression* EscapeExp() const noexcept { return FEscapeExp; }
  void SetEscapeExp(TzvSqlSimpleExpression* aExp);
  // The compiled pattern while one is kept (a fully static pattern and escape), else nil.
  const TzvSqlLikePattern* KeptPattern() const noexcept { return LikePattern; }

  // A column of aTable tested against a fixed prefix: BEGINS WITH the prefix, or = the whole pattern when it has no
  // wildcard (the NOT forms when negated). aArgExpression is the predicate's own.
  bool IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aFieldReferenced,
                    TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                    bool aRaiseExceptions) override;
  void Clear() override;
  TzvString GetTitle(bool) override { return u"LIKE"; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  // The truth read from the tested column's record bytes, where they can answer it (see StoredTextTruth).
  bool GetTruth(TzvSqlContext* aContext, TzvSqlTriStateBool& aTruth) override;
  // Also decides whether the tested expression is a VARCHAR column whose record bytes can be matched in place.
  void CheckType(TzvSqlContext* aContext) override;
  bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1) override;
  bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvString& aColumnName) override;
  // False only for a deterministic pattern without parameters or escape whose text is a prefix followed by "%".
  bool RequiresTableScan(TzvSqlContext* aContext) override;
  // Whether this predicate holds for exactly the texts of aField whose stored bytes begin with aPrefix, so that a
  // key range over those bytes needs no test per row: a kept case-sensitive pattern without parameters, escape or
  // NOT that is an ASCII fixed part (no "_", not ending in a blank) equal to aPrefix followed by "%" alone, over a
  // VARCHAR column stored in a code page that keeps ASCII as it is.
  bool HoldsExactlyForPrefix(TzvSqlContext* aContext, TzvSqlFieldProxy* aField, const TzvString& aPrefix);
  // The escape as an optional node, Bool IgnoreCase, Bool Negated, the pattern node, the tested expression node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpression* FEscapeExp = nullptr;
  TzvSqlLikePattern* LikePattern = nullptr;

protected:
  TzvOperands Operands() const override { return {{FSimpleExp, FPatternExp, FEscapeExp}, 3}; }
  const char16_t* OperatorName() const override { return u"LIKE"; }
  TzvString OperatorText() const override;
  void DropCompiled() override;
  void AssignOperands(const TzvSqlCPPattern& aSource) override;

private:
  // The pattern compiled from the current pattern and escape values; nil when either is Null.
  TzvSqlLikePattern* CompilePattern(TzvSqlContext* aContext);
  bool PatternIsStatic(TzvSqlContext* aContext);
  // A case-sensitive kept pattern against a VARCHAR column whose stored bytes are all ASCII (for a pattern decided
  // by its first n characters: its first n bytes; for an ASCII fixed part and "%": compared with the part) in a code
  // page that keeps ASCII as it is: the bytes are the value's characters, matched without converting them. False
  // where that does not hold (the value is then read and converted as usual).
  bool StoredTextTruth(TzvSqlContext* aContext, TzvSqlTriStateBool& aTruth);

  // Whether the pattern is fully static, as HoldsExactlyForPrefix asks it (-1: not asked since the last check).
  int8_t fPatternStatic = -1;
  // The tested column's reference and the field it was checked on (nil: the value is always read).
  TzvSqlFieldRef* fTextRef = nullptr;
  TzvSqlFieldProxy* fTextField = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// x [NOT] SIMILAR TO pattern [IGNORE CASE]

class TzvSqlCPSimilar : public TzvSqlCPPattern {
public:
  ZV_SQL_NODE(TzvSqlCPSimilar)
  explicit TzvSqlCPSimilar(TzvSqlNode* aParent) : TzvSqlCPPattern(aParent) {}
  ~TzvSqlCPSimilar() override;

  // The regular expression kept for a fully static pattern, else nil.
  const TzvSqlRegEx* KeptRegEx() const noexcept { return RegEx; }

  // Never: a regular expression bounds no key range.
  bool IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aFieldReferenced,
                    TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                    bool aRaiseExceptions) override;
  TzvString GetTitle(bool) override { return u"SIMILAR"; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  // Always true.
  bool RequiresTableScan(TzvSqlContext* aContext) override;
  // Also drops the kept regular expression.
  void CheckIfStatic(TzvSqlContext* aContext) override;
  // Bool IgnoreCase, Bool Negated, the pattern node, the tested expression node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlRegEx* RegEx = nullptr;

protected:
  const char16_t* OperatorName() const override { return u"SIMILAR"; }
  TzvString OperatorText() const override;
  void DropCompiled() override;
};

// Registers the two pattern predicates for the node stream.
void zvsqlRegisterPatternPredicates();
