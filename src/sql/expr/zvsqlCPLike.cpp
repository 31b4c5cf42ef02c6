#include "zvsqlCPLike.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <cstring>

#include "zvsqlBase.h"
#include "zvsqlCondExp.h"
#include "zvsqlExceptions.h"

// ---------------------------------------------------------------------------------------------------------------
// Scanning routines

int32_t PosChW(char16_t aCh, std::u16string_view aS) noexcept {
  const size_t at = aS.find(aCh);
  return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

int32_t PosW(std::u16string_view aSub, std::u16string_view aS) noexcept {
  if (aSub.empty()) return 1;
  const size_t at = aS.find(aSub);
  return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

bool MatchPat(const char16_t* aPattern, uint32_t aLen, const char16_t* aText, uint32_t aStart,
              uint32_t aTextLen) noexcept {
  if (aTextLen < aLen || aTextLen - aLen < aStart) return false;
  return aLen == 0 || std::memcmp(aPattern, aText + aStart, aLen * sizeof(char16_t)) == 0;
}

bool MatchPatMask(const char16_t* aPattern, const char16_t* aMask, uint32_t aLen, uint32_t aStart, uint32_t aTextLen,
                  const char16_t* aText) noexcept {
  if (aTextLen < aLen || aTextLen - aLen < aStart) return false;
  const char16_t* text = aText + aStart;
  for (uint32_t i = 0; i < aLen; ++i)
    if (aMask[i] != u'_' && aPattern[i] != text[i]) return false;
  return true;
}

int64_t ScanPat(const char16_t* aPattern, uint32_t aLen, const char16_t* aText, uint32_t aTextLen,
                uint32_t aFrom) noexcept {
  if (aFrom > aTextLen || aTextLen - aFrom < aLen) return -1;
  const size_t at = std::u16string_view(aText, aTextLen).find(std::u16string_view(aPattern, aLen), aFrom);
  return at == std::u16string_view::npos ? -1 : static_cast<int64_t>(at + aLen);
}

int64_t ScanPatMask(const char16_t* aPattern, const char16_t* aMask, uint32_t aLen, const char16_t* aText,
                    uint32_t aTextLen, uint32_t aFrom) noexcept {
  if (aFrom > aTextLen || aTextLen - aFrom < aLen) return -1;
  for (uint32_t p = aFrom; p <= aTextLen - aLen; ++p)
    if (MatchPatMask(aPattern, aMask, aLen, p, aTextLen, aText)) return static_cast<int64_t>(p) + aLen;
  return -1;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlLikePattern

namespace {

// The mask of a part is kept only when it holds a "_".
TzvString zvLikeKeptMask(std::u16string_view aMask) {
  return aMask.find(u'_') == std::u16string_view::npos ? TzvString() : TzvString(aMask);
}

bool zvLikePartMatches(const TzvString& aPattern, const TzvString& aMask, const char16_t* aText, uint32_t aAt,
                       uint32_t aTextLen) noexcept {
  const uint32_t len = static_cast<uint32_t>(aPattern.size());
  return aMask.empty() ? MatchPat(aPattern.data(), len, aText, aAt, aTextLen)
                       : MatchPatMask(aPattern.data(), aMask.data(), len, aAt, aTextLen, aText);
}

} // namespace

TzvSqlLikePattern::TzvSqlLikePattern(std::u16string_view aSearchPattern,
                                     const TzvLocaleDescriptor* aSearchPatternLocale, std::u16string_view aEscape,
                                     bool aIgnoreCase) {
  FMatchAll = aSearchPattern == u"%";
  TzvString source(aSearchPattern);
  TzvString escape(aEscape.substr(0, std::min<size_t>(aEscape.size(), 1)));
  if (aIgnoreCase) {
    source = WideUpper(source, aSearchPatternLocale);
    // The escape character is upper-cased with the pattern, or a letter would no longer find itself in it.
    if (!escape.empty()) escape = WideUpper(escape, aSearchPatternLocale).substr(0, 1);
    FIgnoreCase = true;
  }

  // Escapes, read from the left: an escape character makes the character after it literal (its mask position is a
  // blank, never "_" or "%"), so a doubled escape character is one literal escape character. An escape character
  // at the very end stays as it is.
  TzvString pattern;
  TzvString mask;
  pattern.reserve(source.size());
  mask.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    if (!escape.empty() && source[i] == escape[0] && i + 1 < source.size()) {
      pattern += source[i + 1];
      mask += u' ';
      ++i;
    } else {
      pattern += source[i];
      mask += source[i];
    }
  }
  FSearchPattern = pattern;

  // Leading part: everything before the first "%"; without a "%" the whole pattern, which must then match the
  // whole value.
  if (!pattern.empty() && mask.front() != u'%') {
    const size_t percent = mask.find(u'%');
    if (percent == TzvString::npos) {
      FLeadPattern = pattern;
      FLeadMask = zvLikeKeptMask(mask);
      FLeadLen = static_cast<uint32_t>(pattern.size());
      FFullMask = true;
      return;
    }
    FLeadPattern = pattern.substr(0, percent);
    FLeadMask = zvLikeKeptMask(std::u16string_view(mask).substr(0, percent));
    FLeadLen = static_cast<uint32_t>(percent);
    pattern.erase(0, percent);
    mask.erase(0, percent);
  }
  // Trailing part: everything after the last "%".
  if (!pattern.empty() && mask.back() != u'%') {
    const size_t percent = mask.rfind(u'%');
    FTrailPattern = pattern.substr(percent + 1);
    FTrailMask = zvLikeKeptMask(std::u16string_view(mask).substr(percent + 1));
    FTrailLen = static_cast<uint32_t>(FTrailPattern.size());
    pattern.erase(percent + 1);
    mask.erase(percent + 1);
  }
  // Floating parts between the "%" signs; an empty one ("%%") matches everywhere and is dropped.
  size_t from = mask.empty() || mask.front() != u'%' ? 0 : 1;
  while (from < mask.size()) {
    size_t percent = mask.find(u'%', from);
    if (percent == TzvString::npos) percent = mask.size();
    if (percent > from)
      FFloatPatterns.push_back({pattern.substr(from, percent - from),
                                zvLikeKeptMask(std::u16string_view(mask).substr(from, percent - from))});
    from = percent + 1;
  }
}

bool TzvSqlLikePattern::Match(std::u16string_view aText) const noexcept {
  if (FMatchAll) return true;
  // A pattern without a single character matches only the empty text.
  if (FSearchPattern.empty()) return aText.empty();
  const char16_t* text = aText.data();
  const uint32_t n = static_cast<uint32_t>(aText.size());
  if (n == 0) return FLeadLen == 0 && FTrailLen == 0 && FFloatPatterns.empty();

  uint32_t p = 0;
  if (FLeadLen > 0) {
    if (!zvLikePartMatches(FLeadPattern, FLeadMask, text, 0, n)) return false;
    p = FLeadLen;
  }
  if (FFullMask) return n == FLeadLen;
  uint32_t limit = n;
  if (FTrailLen > 0) {
    if (n < FTrailLen) return false;
    const uint32_t a = n - FTrailLen;
    if (a < p || !zvLikePartMatches(FTrailPattern, FTrailMask, text, a, n)) return false;
    limit = a;
  }
  for (const TzvSqlFloatPattern& part : FFloatPatterns) {
    const uint32_t len = static_cast<uint32_t>(part.Pattern.size());
    if (limit - p < len) return false;
    const int64_t end = part.Mask.empty() ? ScanPat(part.Pattern.data(), len, text, limit, p)
                                          : ScanPatMask(part.Pattern.data(), part.Mask.data(), len, text, limit, p);
    if (end < 0) return false;
    p = static_cast<uint32_t>(end);
  }
  // Here the pattern holds a "%": the fixed parts matched and the floating parts found their places.
  return true;
}

bool TzvSqlLikePattern::Find(const TzvVariant& aTextToSearch, const TzvLocaleDescriptor* aLocale) const {
  if (FMatchAll) return true;
  const TzvVarType kind = aTextToSearch.VarType();
  if ((kind & zvVarTypeMask) == zvVarByte) throw EzvInternalSQLException(u"Type mismatch");
  if (kind == zvVarOleStr && !FIgnoreCase) return Match(aTextToSearch.AsOleStr());
  // Only a case-insensitive pattern (upper-cased when it was compiled) upper-cases the value: a case-sensitive
  // pattern compares an 8-bit or converted text as it is.
  if (!FIgnoreCase) return Match(aTextToSearch.ToString());
  const TzvString upper = WideUpper(kind == zvVarOleStr ? aTextToSearch.AsOleStr() : aTextToSearch.ToString(),
                                    aLocale);
  return Match(upper);
}

bool TzvSqlLikePattern::KeyPrefix(TzvString& aPrefix, bool& aExact) const {
  aPrefix = FLeadPattern;
  const size_t any = FLeadMask.find(u'_');
  if (any != TzvString::npos) aPrefix.erase(any);
  aExact = any == TzvString::npos && FFullMask;
  return !aPrefix.empty();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRegEx

std::atomic<uint64_t> TzvSqlRegEx::FCompileCount{0};

namespace {

TzvString zvRegExErrorText(int aCode) {
  PCRE2_UCHAR16 buffer[256];
  const int len = pcre2_get_error_message(aCode, buffer, sizeof(buffer) / sizeof(buffer[0]));
  if (len < 0) return u"error " + zvIntToDecStr(aCode);
  return TzvString(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(len));
}

bool zvRegExJitAvailable() {
  static const bool available = [] {
    uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
  }();
  return available;
}

} // namespace

TzvSqlRegEx::TzvSqlRegEx(std::u16string_view aPattern, bool aIgnoreCase, bool aCompileAhead) {
  if (aPattern.size() > zvSqlRegExMaxPatternUnits) throw EzvInternalSQLException(zvSqlRegExLimitMessage);
  pcre2_compile_context* compileContext = pcre2_compile_context_create(nullptr);
  if (compileContext == nullptr) throw std::bad_alloc();
  pcre2_set_max_pattern_length(compileContext, zvSqlRegExMaxPatternUnits);
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (aIgnoreCase) options |= PCRE2_CASELESS;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  FCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(aPattern.data()), aPattern.size(), options, &errorCode,
                        &errorOffset, compileContext);
  pcre2_compile_context_free(compileContext);
  FCompileCount.fetch_add(1, std::memory_order_relaxed);
  if (FCode == nullptr) {
    if (errorCode == PCRE2_ERROR_PATTERN_TOO_LARGE) throw EzvInternalSQLException(zvSqlRegExLimitMessage);
    TzvSqlNode::RaiseStatementError(u"Invalid regular expression: " + zvRegExErrorText(errorCode) + u" at offset " +
                                    zvIntToDecStr(static_cast<unsigned long long>(errorOffset)));
  }
  FMatchData = pcre2_match_data_create(1, nullptr);
  FMatchContext = pcre2_match_context_create(nullptr);
  if (FMatchData == nullptr || FMatchContext == nullptr) {
    Release();
    throw std::bad_alloc();
  }
  pcre2_set_match_limit(FMatchContext, zvSqlRegExMatchLimit);
  pcre2_set_depth_limit(FMatchContext, zvSqlRegExDepthLimit);
  if (aCompileAhead && zvRegExJitAvailable() && pcre2_jit_compile(FCode, PCRE2_JIT_COMPLETE) == 0) {
    FJitStack = pcre2_jit_stack_create(zvSqlRegExJitStackStart, zvSqlRegExJitStackMax, nullptr);
    if (FJitStack != nullptr) {
      pcre2_jit_stack_assign(FMatchContext, nullptr, FJitStack);
      FJit = true;
    }
  }
}

TzvSqlRegEx::~TzvSqlRegEx() {
  Release();
}

void TzvSqlRegEx::Release() noexcept {
  pcre2_jit_stack_free(FJitStack);
  pcre2_match_context_free(FMatchContext);
  pcre2_match_data_free(FMatchData);
  pcre2_code_free(FCode);
  FJitStack = nullptr;
  FMatchContext = nullptr;
  FMatchData = nullptr;
  FCode = nullptr;
}

bool TzvSqlRegEx::Matches(std::u16string_view aText) {
  // JIT code runs on the object's bounded JIT stack; without it the interpreter keeps its backtracking on the heap
  // under the depth limit. Both count against the match limit.
  const int rc = pcre2_match(FCode, reinterpret_cast<PCRE2_SPTR>(aText.data()), aText.size(), 0, 0, FMatchData,
                             FMatchContext);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT)
    throw EzvInternalSQLException(zvSqlRegExLimitMessage);
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  TzvSqlNode::RaiseStatementError(u"Regular expression failed: " + zvRegExErrorText(rc));
}
