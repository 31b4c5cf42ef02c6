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
#include <string_view>
#include <vector>

#include "zvllTypes.h"
#include "zvllVariant.h"

class TzvLocaleDescriptor;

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

  // The planner's answer: the fixed prefix every match begins with (the leading part up to its first "_"), and
  // whether the pattern is that prefix exactly (no wildcard at all). False when there is no prefix.
  bool KeyPrefix(TzvString& aPrefix, bool& aExact) const;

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

  bool IsJitCompiled() const noexcept { return FJit; }
  // Compilations in this process so far (tests count them).
  static uint64_t CompileCount() noexcept { return FCompileCount.load(std::memory_order_relaxed); }

private:
  void Release() noexcept;

  pcre2_real_code_16* FCode = nullptr;
  pcre2_real_match_data_16* FMatchData = nullptr;
  pcre2_real_match_context_16* FMatchContext = nullptr;
  pcre2_real_jit_stack_16* FJitStack = nullptr;
  bool FJit = false;
  static std::atomic<uint64_t> FCompileCount;
};
