/*
 * Evaluates LIKE and SIMILAR TO: LIKE patterns are cut into fixed parts and compared directly,
 * while SIMILAR TO runs a PCRE2 regular expression. A shared base owns the tested and pattern
 * expressions, fetches the tested value, applies NOT and caches the result. A compiled pattern is
 * kept while its operands are static and dropped by DropCompiled when they change. LIKE has two
 * further paths: GetTruth decides on a column's stored bytes once a pattern is kept, and
 * IsRelationTo offers the planner a key prefix. Types must be checked before a value is read, so
 * evaluation does it on demand.
 */
#include "zvsqlCPLike.h"

// Must stand before the include: the PCRE2 header uses it to map its plain names to the 16-bit
// functions, which take the same code units as the char16_t texts here.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <cstring>

#include "zvsdConst.h"
#include "zvsdNativeVariantConverter.h"
#include "zvllStreams.h"
#include "zvsqlBase.h"
#include "zvsqlCondExp.h"
#include "zvsqlExceptions.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"

// ---------------------------------------------------------------------------------------------------------------
// Scanning routines

int32_t PosChW(char16_t aCh, std::u16string_view aS) noexcept {
  // Positions count from 1, so that 0 can mean "not found": '%' in "ab%" gives 3.
  const size_t at = aS.find(aCh);
  return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

int32_t PosW(std::u16string_view aSub, std::u16string_view aS) noexcept {
  // An empty text is found at the first position, even in an empty string.
  if (aSub.empty()) return 1;
  const size_t at = aS.find(aSub);
  return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

bool MatchPat(const char16_t* aPattern, uint32_t aLen, const char16_t* aText, uint32_t aStart,
              uint32_t aTextLen) noexcept {
  // Written as a subtraction after the length test so that unsigned values cannot wrap. With a
  // text of 5 and a part of 3, start 2 passes (5 - 3 = 2) and start 3 fails.
  if (aTextLen < aLen || aTextLen - aLen < aStart) return false;
  // An empty part matches without calling memcmp, whose pointers must be valid even for zero
  // bytes.
  return aLen == 0 || std::memcmp(aPattern, aText + aStart, aLen * sizeof(char16_t)) == 0;
}

// The mask decides what is a wildcard, not the pattern: an escaped "_" has a blank in the mask and
// is compared as a character. Each "_" stands for one UTF-16 unit.
bool MatchPatMask(const char16_t* aPattern, const char16_t* aMask, uint32_t aLen, uint32_t aStart, uint32_t aTextLen,
                  const char16_t* aText) noexcept {
  if (aTextLen < aLen || aTextLen - aLen < aStart) return false;
  const char16_t* text = aText + aStart;
  for (uint32_t i = 0; i < aLen; ++i)
    if (aMask[i] != u'_' && aPattern[i] != text[i]) return false;
  return true;
}

// Answers the offset just behind the match, not its start, so a caller can go on from there: "bc"
// in "abcd" from 0 gives 3. Nothing found is -1, which is why the result is signed.
int64_t ScanPat(const char16_t* aPattern, uint32_t aLen, const char16_t* aText, uint32_t aTextLen,
                uint32_t aFrom) noexcept {
  if (aFrom > aTextLen || aTextLen - aFrom < aLen) return -1;
  const size_t at = std::u16string_view(aText, aTextLen).find(std::u16string_view(aPattern, aLen), aFrom);
  return at == std::u16string_view::npos ? -1 : static_cast<int64_t>(at + aLen);
}

int64_t ScanPatMask(const char16_t* aPattern, const char16_t* aMask, uint32_t aLen, const char16_t* aText,
                    uint32_t aTextLen, uint32_t aFrom) noexcept {
  // Besides rejecting hopeless searches, this keeps the loop bound aTextLen - aLen from wrapping
  // below zero.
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

// An empty mask means the part holds no wildcard, which allows one block comparison instead of a
// test per character.
bool zvLikePartMatches(const TzvString& aPattern, const TzvString& aMask, const char16_t* aText, uint32_t aAt,
                       uint32_t aTextLen) noexcept {
  const uint32_t len = static_cast<uint32_t>(aPattern.size());
  return aMask.empty() ? MatchPat(aPattern.data(), len, aText, aAt, aTextLen)
                       : MatchPatMask(aPattern.data(), aMask.data(), len, aAt, aTextLen, aText);
}

} // namespace

// Compiles the pattern in two passes: first the escapes are resolved into a pattern and a parallel
// mask, then both are cut at the "%" signs. 'ab%cd%ef' becomes the leading part "ab", the floating
// part "cd" and the trailing part "ef". An empty pattern leaves all parts empty and is recognised
// later by FSearchPattern.
TzvSqlLikePattern::TzvSqlLikePattern(std::u16string_view aSearchPattern,
                                     const TzvLocaleDescriptor* aSearchPatternLocale, std::u16string_view aEscape,
                                     bool aIgnoreCase) {
  // Tested on the raw text. A pattern such as '%%' does not set the flag but still matches
  // everything by way of the parts, of which it has none.
  FMatchAll = aSearchPattern == u"%";
  TzvString source(aSearchPattern);
  // Only the first code unit of the escape text counts; an empty one turns escaping off.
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
  // Stays as long as the pattern, so an offset found in the mask cuts both. With '!' as the
  // escape, 'a!%b%c' gives the pattern "a%b%c" and the mask "a b%c": the first "%" is a character,
  // the second a wildcard.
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
    // Searched in the mask, so an escaped "%" stays inside the leading part. In the example above
    // the wildcard is at 3 and the leading part is "a%b".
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
    // The "%" itself stays, so what remains begins with it. The trailing and floating steps below
    // rely on that.
    pattern.erase(0, percent);
    mask.erase(0, percent);
  }
  // Trailing part: everything after the last "%".
  if (!pattern.empty() && mask.back() != u'%') {
    // Always found: either the mask began with "%" or the step before left one at its front.
    const size_t percent = mask.rfind(u'%');
    FTrailPattern = pattern.substr(percent + 1);
    FTrailMask = zvLikeKeptMask(std::u16string_view(mask).substr(percent + 1));
    FTrailLen = static_cast<uint32_t>(FTrailPattern.size());
    // Keeps the last "%" and drops what follows, so the rest now both begins and ends with a
    // wildcard.
    pattern.erase(percent + 1);
    mask.erase(percent + 1);
  }
  // Floating parts between the "%" signs; an empty one ("%%") matches everywhere and is dropped.
  size_t from = mask.empty() || mask.front() != u'%' ? 0 : 1;
  // For the remainder "%cd%%ef%" the search starts at 1 and finds "cd" up to 3, then an empty part
  // at 4, then "ef" from 5 to 7, and ends at 8. The parts keep their order, which matching needs.
  while (from < mask.size()) {
    size_t percent = mask.find(u'%', from);
    if (percent == TzvString::npos) percent = mask.size();
    if (percent > from)
      FFloatPatterns.push_back({pattern.substr(from, percent - from),
                                zvLikeKeptMask(std::u16string_view(mask).substr(from, percent - from))});
    from = percent + 1;
  }
  // A byte copy of the leading part for comparing stored text directly. Ignored case and "_" rule
  // it out, since a plain byte comparison could not honour them, and a zero character does too,
  // because a stored text ends at its first zero byte.
  if (!FIgnoreCase && FLeadMask.empty() && DecidingLength() != 0 &&
      std::all_of(FLeadPattern.begin(), FLeadPattern.end(), [](char16_t c) { return c != 0 && c < 0x80; }))
    FAsciiLead.assign(FLeadPattern.begin(), FLeadPattern.end());
}

namespace {

// A UTF-16 text as the matcher reads it.
struct TzvLikeWideText {
  // A view: the characters must outlive the match.
  const char16_t* Text;
  uint32_t Size;
  bool PartAt(const TzvString& aPattern, const TzvString& aMask, uint32_t aAt) const noexcept {
    return zvLikePartMatches(aPattern, aMask, Text, aAt, Size);
  }
  // The limit is passed as the length of the text, so a floating part can never reach into the
  // characters the trailing part has taken.
  int64_t Scan(const TzvSqlFloatPattern& aPart, uint32_t aFrom, uint32_t aLimit) const noexcept {
    const uint32_t len = static_cast<uint32_t>(aPart.Pattern.size());
    return aPart.Mask.empty() ? ScanPat(aPart.Pattern.data(), len, Text, aLimit, aFrom)
                              : ScanPatMask(aPart.Pattern.data(), aPart.Mask.data(), len, Text, aLimit, aFrom);
  }
};

// Windows-1252 to UTF-16, one byte at a time (a single-byte code page), made once.
struct TzvLikeAnsiTable {
  TzvLikeAnsiTable() {
    for (int b = 0; b < 256; ++b) {
      const TzvString unit = zvWin1252ToString(TzvAnsiString(1, static_cast<char>(b)));
      // Keeps the table at one unit per byte, so offsets in bytes and in pattern characters stay
      // the same. A byte that does not convert to exactly one unit reads as U+FFFD.
      Units[b] = unit.size() == 1 ? unit[0] : u'\uFFFD';
    }
  }
  char16_t Units[256];
};

// An 8-bit Windows-1252 text read through the table, without converting it first.
struct TzvLikeAnsiText {
  // Unsigned, because a byte is used as an index: as a signed char, values from 0x80 up would
  // index before the table.
  const unsigned char* Text;
  uint32_t Size;
  const char16_t* Units;
  bool PartAt(const TzvString& aPattern, const TzvString& aMask, uint32_t aAt) const noexcept {
    const uint32_t len = static_cast<uint32_t>(aPattern.size());
    // The same wrap-free bounds test as in MatchPat; it also covers a text shorter than the part.
    if (Size < len || Size - len < aAt) return false;
    for (uint32_t i = 0; i < len; ++i)
      if ((aMask.empty() || aMask[i] != u'_') && aPattern[i] != Units[Text[aAt + i]]) return false;
    return true;
  }
  int64_t Scan(const TzvSqlFloatPattern& aPart, uint32_t aFrom, uint32_t aLimit) const noexcept {
    const uint32_t len = static_cast<uint32_t>(aPart.Pattern.size());
    if (aFrom > aLimit || aLimit - aFrom < len) return -1;
    // A view that ends at the limit, so that PartAt's own bounds test stops the part there.
    const TzvLikeAnsiText limited{Text, aLimit, Units};
    for (uint32_t p = aFrom; p <= aLimit - len; ++p)
      if (limited.PartAt(aPart.Pattern, aPart.Mask, p)) return static_cast<int64_t>(p) + len;
    return -1;
  }
};

} // namespace

// One algorithm for both kinds of text: the ends are fixed first, then the floating parts are
// sought in the gap. For 'ab%cd%ef' and "abxcdyef", the leading part moves p to 2, the trailing
// part sets the limit to 6, and "cd" is found at 3, moving p to 5. Nothing is backtracked.
template <class TText> bool TzvSqlLikePattern::MatchText(const TText& aText) const noexcept {
  if (FMatchAll) return true;
  const uint32_t n = aText.Size;
  // A pattern without a single character matches only the empty text.
  if (FSearchPattern.empty()) return n == 0;
  // The empty text matches a non-empty pattern only if that consists of "%" signs alone; even a
  // single "_" needs a character.
  if (n == 0) return FLeadLen == 0 && FTrailLen == 0 && FFloatPatterns.empty();

  uint32_t p = 0;
  if (FLeadLen > 0) {
    if (!aText.PartAt(FLeadPattern, FLeadMask, 0)) return false;
    p = FLeadLen;
  }
  // Without a "%" the leading part is the whole pattern. PartAt has refused shorter texts, so only
  // longer ones are left to refuse.
  if (FFullMask) return n == FLeadLen;
  uint32_t limit = n;
  if (FTrailLen > 0) {
    if (n < FTrailLen) return false;
    const uint32_t a = n - FTrailLen;
    // The two ends may not share characters: 'ab%ba' must not match "aba", where the trailing part
    // would start at 1 while the leading part ends at 2.
    if (a < p || !aText.PartAt(FTrailPattern, FTrailMask, a)) return false;
    limit = a;
  }
  for (const TzvSqlFloatPattern& part : FFloatPatterns) {
    // Cannot wrap: p starts at or before the limit, and Scan answers no end beyond it.
    if (limit - p < part.Pattern.size()) return false;
    // The leftmost place is taken each time. It leaves the longest rest for the following parts,
    // so trying later places could not turn a failure into a match.
    const int64_t end = aText.Scan(part, p, limit);
    if (end < 0) return false;
    p = static_cast<uint32_t>(end);
  }
  // Here the pattern holds a "%": the fixed parts matched and the floating parts found their places.
  return true;
}

bool TzvSqlLikePattern::Match(std::u16string_view aText) const noexcept {
  return MatchText(TzvLikeWideText{aText.data(), static_cast<uint32_t>(aText.size())});
}

bool TzvSqlLikePattern::MatchAnsi(std::string_view aText) const noexcept {
  // Built on the first call and then shared; C++ makes concurrent first calls wait for the one
  // that builds it.
  static const TzvLikeAnsiTable table;
  return MatchText(TzvLikeAnsiText{reinterpret_cast<const unsigned char*>(aText.data()),
                                   static_cast<uint32_t>(aText.size()), table.Units});
}

// Prepares the value for the compiled pattern, choosing the cheapest route: wide text in place,
// 8-bit text through the table, anything else converted. The test for '%' comes first, so such a
// pattern accepts even a byte value that would otherwise raise "Type mismatch".
bool TzvSqlLikePattern::Find(const TzvVariant& aTextToSearch, const TzvLocaleDescriptor* aLocale) const {
  if (FMatchAll) return true;
  const TzvVarType kind = aTextToSearch.VarType();
  if ((kind & zvVarTypeMask) == zvVarByte) throw EzvInternalSQLException(u"Type mismatch");
  if (kind == zvVarOleStr && !FIgnoreCase) return Match(aTextToSearch.AsOleStr());
  // Only a case-insensitive pattern (upper-cased when it was compiled) upper-cases the value: a case-sensitive
  // pattern compares an 8-bit or converted text as it is.
  if (!FIgnoreCase)
    return kind == zvVarString ? MatchAnsi(aTextToSearch.AsAnsiString()) : Match(aTextToSearch.ToString());
  const TzvString upper = WideUpper(kind == zvVarOleStr ? aTextToSearch.AsOleStr() : aTextToSearch.ToString(),
                                    aLocale);
  return Match(upper);
}

// Derives the fixed text that every match begins with. 'abc' gives "abc" and exact, 'abc%' gives
// "abc" and not exact, 'ab_c%' is cut at the wildcard to "ab". '%abc' has no leading part, so the
// answer is false.
bool TzvSqlLikePattern::KeyPrefix(TzvString& aPrefix, bool& aExact) const {
  aPrefix = FLeadPattern;
  // The mask is searched so that an escaped "_" stays in the prefix. A part without wildcards has
  // an empty mask, which finds nothing and leaves the prefix whole.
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
  // The buffer size counts code units, not bytes. A negative result means that no complete message
  // was delivered, and the number is shown instead.
  const int len = pcre2_get_error_message(aCode, buffer, sizeof(buffer) / sizeof(buffer[0]));
  if (len < 0) return u"error " + zvIntToDecStr(aCode);
  return TzvString(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(len));
}

// Asks the PCRE2 library once per process whether it was built with JIT support; the answer cannot
// change while the program runs.
bool zvRegExJitAvailable() {
  static const bool available = [] {
    uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
  }();
  return available;
}

} // namespace

// Leaves either a usable object or an exception. The bounds on pattern length, match steps and
// depth turn an expression that costs too much into an SQL error instead of a stalled statement.
TzvSqlRegEx::TzvSqlRegEx(std::u16string_view aPattern, bool aIgnoreCase, bool aCompileAhead) {
  if (aPattern.size() > zvSqlRegExMaxPatternUnits) throw EzvInternalSQLException(zvSqlRegExLimitMessage);
  pcre2_compile_context* compileContext = pcre2_compile_context_create(nullptr);
  if (compileContext == nullptr) throw std::bad_alloc();
  pcre2_set_max_pattern_length(compileContext, zvSqlRegExMaxPatternUnits);
  // UTF mode makes a surrogate pair one character for the pattern. The second option lets texts
  // with unpaired surrogates be searched instead of failing, and the third forbids \C, which could
  // split a pair.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (aIgnoreCase) options |= PCRE2_CASELESS;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  FCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(aPattern.data()), aPattern.size(), options, &errorCode,
                        &errorOffset, compileContext);
  // Needed just for compiling, and freed before the error tests so that no throw below leaks it.
  pcre2_compile_context_free(compileContext);
  // Counts failed compilations as well. Relaxed order is enough because no other data is published
  // through the counter.
  FCompileCount.fetch_add(1, std::memory_order_relaxed);
  if (FCode == nullptr) {
    if (errorCode == PCRE2_ERROR_PATTERN_TOO_LARGE) throw EzvInternalSQLException(zvSqlRegExLimitMessage);
    // The offset counts UTF-16 units from the start of the pattern, as PCRE2 reports it.
    TzvSqlNode::RaiseStatementError(u"Invalid regular expression: " + zvRegExErrorText(errorCode) + u" at offset " +
                                    zvIntToDecStr(static_cast<unsigned long long>(errorOffset)));
  }
  // Sized from the pattern, so there is room for the whole match and each of its groups.
  FMatchData = pcre2_match_data_create_from_pattern(FCode, nullptr);
  FMatchContext = pcre2_match_context_create(nullptr);
  if (FMatchData == nullptr || FMatchContext == nullptr) {
    // A throwing constructor gets no destructor call, so what was made up to here must be freed by
    // hand.
    Release();
    throw std::bad_alloc();
  }
  pcre2_set_match_limit(FMatchContext, zvSqlRegExMatchLimit);
  pcre2_set_depth_limit(FMatchContext, zvSqlRegExDepthLimit);
  // Translating to machine code costs time that pays off over many values, so it is left to
  // callers that keep the object. A refusal by PCRE2 is no error, as the pattern can still be
  // interpreted.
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

// Works on a half-built object too, since the PCRE2 free functions ignore null. Clearing the
// pointers makes a second call harmless.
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

// The expression may match anywhere in the text; to cover the whole value the pattern itself needs
// anchors.
bool TzvSqlRegEx::Matches(std::u16string_view aText) {
  return Run(aText);
}

// True means that the expression matched, not that the group took part. For '(a)|(b)' on "b",
// group 2 gives start 0 and length 1, while group 1 gives true with start npos and length 0. Group
// 0 is the whole match.
bool TzvSqlRegEx::Find(std::u16string_view aText, uint32_t aGroup, size_t& aStart, size_t& aLength) {
  if (!Run(aText)) return false;
  aStart = TzvString::npos;
  aLength = 0;
  // A group number beyond the pattern's groups is reported like a group that took no part; callers
  // wanting an error have RaiseNoGroup.
  if (aGroup >= pcre2_get_ovector_count(FMatchData)) return true;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(FMatchData);
  if (ovector[2 * aGroup] == PCRE2_UNSET) return true;
  aStart = ovector[2 * aGroup];
  aLength = ovector[2 * aGroup + 1] - ovector[2 * aGroup];
  return true;
}

// Counts capturing groups without group 0, so the valid numbers run from 0 to this value.
uint32_t TzvSqlRegEx::GroupCount() const noexcept {
  uint32_t count = 0;
  pcre2_pattern_info(FCode, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

int32_t TzvSqlRegEx::GroupNumber(std::u16string_view aName) const noexcept {
  // A view need not end in a zero, but the PCRE2 lookup by name reads up to one.
  const TzvString name(aName); // zero-terminated
  const int rc = pcre2_substring_number_from_name(FCode, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
  // Each negative PCRE2 code becomes -1, be the name unknown or not unique.
  return rc >= 0 ? rc : -1;
}

void TzvSqlRegEx::RaiseNoGroup(const TzvString& aGroup) {
  TzvSqlNode::RaiseStatementError(u"Invalid regular expression group " + aGroup + u": " +
                                  zvRegExErrorText(PCRE2_ERROR_NOSUBSTRING));
}

// Leaves the group offsets in FMatchData, which belongs to the object: Find must read them before
// the next run, and two threads must not run the same object at once.
bool TzvSqlRegEx::Run(std::u16string_view aText) {
  // JIT code runs on the object's bounded JIT stack; without it the interpreter keeps its backtracking on the heap
  // under the depth limit. Both count against the match limit.
  const int rc = pcre2_match(FCode, reinterpret_cast<PCRE2_SPTR>(aText.data()), aText.size(), 0, 0, FMatchData,
                             FMatchContext);
  if (rc >= 0) return true;
  // Only this code is a plain "no". Reaching a limit is raised below instead, because the question
  // was then left undecided and a false answer would silently drop rows.
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT)
    throw EzvInternalSQLException(zvSqlRegExLimitMessage);
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  TzvSqlNode::RaiseStatementError(u"Regular expression failed: " + zvRegExErrorText(rc));
}

// ---------------------------------------------------------------------------------------------------------------
// Shared by the two pattern predicates

namespace {

// The key-relation argument of LIKE: a constant text factor (the prefix every match begins with). It is built by
// the predicate for the planner and never streamed.
class TzvSqlFacLikePrefix : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacLikePrefix)
  explicit TzvSqlFacLikePrefix(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}

  // The type is fixed, so nothing has to be asked of the context.
  void CheckType(TzvSqlContext*) override {
    FType = TzvFieldType::zvtWideString;
    TypeKnown = true;
  }
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = TzvSqlHasStaticValue::hsvYes; }
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = TzvVariant(Text); }
  int32_t GetSize(TzvSqlContext*) override { return static_cast<int32_t>(Text.size()); }
  int32_t GetDecimals(TzvSqlContext*) override { return 0; }
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext*) override { return nullptr; }
  TzvString GetTitle(bool) override { return u"LIT"; }
  bool IsLiteral() override { return true; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return true; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo(const TzvString&, const TzvString&) override { return false; }
  bool RefersToContextVars(TzvSqlContext*) override { return false; }
  void Assign(const TzvSqlNode& aSource) override {
    const auto* s = dynamic_cast<const TzvSqlFacLikePrefix*>(&aSource);
    if (s == nullptr) RaiseNotCompatible(aSource);
    TzvSqlFac::Assign(aSource);
    Text = s->Text;
  }
  bool Equals(const TzvSqlNode* aNode) const override {
    const auto* s = dynamic_cast<const TzvSqlFacLikePrefix*>(aNode);
    return s != nullptr && s->Text == Text;
  }
  // Quotes inside the text are doubled, so that it prints as an SQL literal: O'Neil becomes
  // 'O''Neil'.
  TzvString ToString() const override {
    TzvString quoted = u" '";
    for (char16_t c : Text) {
      if (c == u'\'') quoted += u'\'';
      quoted += c;
    }
    return TzvSqlFac::ToString() + quoted + u"'";
  }
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }

  TzvString Text;
};

// Wraps the factor in a term and an expression, each the parent of the next, because the planner's
// argument has the shape of a full expression. The caller owns the expression and frees the rest
// through it.
TzvSqlSimpleExpression* zvPatternPrefixExpr(TzvSqlNode* aParent, const TzvString& aText) {
  auto* expr = new TzvSqlSimpleExpression(aParent);
  auto* term = new TzvSqlTerm(expr);
  expr->AddTerm(term);
  auto* factor = new TzvSqlFacLikePrefix(term);
  factor->Text = aText;
  term->AddFactor(factor);
  return expr;
}

void zvPatternSetOperand(TzvSqlSimpleExpression*& aField, TzvSqlSimpleExpression* aExp) {
  // The same pointer must not be freed and kept.
  if (aField == aExp) return;
  if (aField != nullptr) aField->Free();
  aField = aExp;
}

// Takes the field by reference and leaves it null, so freeing twice does nothing the second time.
void zvPatternFree(TzvSqlSimpleExpression*& aField) {
  if (aField != nullptr) aField->Free();
  aField = nullptr;
}

TzvSqlSimpleExpression* zvPatternClone(const TzvSqlSimpleExpression* aSource, TzvSqlNode* aParent) {
  return aSource == nullptr ? nullptr : static_cast<TzvSqlSimpleExpression*>(aSource->Clone(aParent));
}

// Turns a missing operand into an error naming the class, where a null dereference would follow
// otherwise.
TzvSqlSimpleExpression& zvPatternOperand(TzvSqlSimpleExpression* aExp, const TzvSqlNode& aOwner) {
  if (aExp == nullptr)
    throw EzvInternalSQLException(TzvString(aOwner.ClassName()) + u": an operand is missing");
  return *aExp;
}

// Checks the tested expression's type; answers the type the pattern is matched against and whether the value is
// trimmed (a tested expression with decimals).
void zvPatternCheckType(TzvSqlContext* aContext, TzvSqlSimpleExpression& aSimpleExp,
                        TzvSqlSimpleExpression& aPatternExp, const char16_t* aOperator, bool& aPadded) {
  const TzvFieldType type = aSimpleExp.GetType(aContext);
  TzvFieldType patternType = type;
  switch (type) {
    case TzvFieldType::zvtChar:
    case TzvFieldType::zvtWideChar:
    case TzvFieldType::zvtShortString:
    case TzvFieldType::zvtNullString:
    case TzvFieldType::zvtWideString:
      break;
    case TzvFieldType::zvtBlob:
    case TzvFieldType::zvtBlobMemo:
    case TzvFieldType::zvtBlobGraphic:
    case TzvFieldType::zvtBlobWideMemo:
      // The pattern of a BLOB column is typed as plain text rather than as a BLOB itself.
      patternType = TzvFieldType::zvtNullString;
      break;
    default:
      TzvSqlNode::RaiseStatementError(TzvString(u"The ") + aOperator + u" operator cannot be applied to columns of type " +
                                      zvFieldTypeDisplayName(type));
  }
  // Runs after the switch, so a type that cannot be matched has already raised its error before
  // the pattern is touched.
  aPatternExp.MatchType(aContext, patternType);
  aPadded = aSimpleExp.GetDecimals(aContext) != 0;
}

// A parameter marker anywhere in the expression.
bool zvPatternHasParam(TzvSqlSimpleExpression* aExp) {
  // The traversal has no early end, so the flag keeps its value once set. Nested nodes are
  // included, and a missing expression holds no parameter.
  bool found = false;
  if (aExp != nullptr)
    aExp->Traverse([&](TzvSqlNode* aNode, void*) { found = found || dynamic_cast<TzvSqlFacParm*>(aNode) != nullptr; },
                   nullptr, true);
  return found;
}

// The text of a value; byte values have none ("Type mismatch").
TzvString zvPatternText(const TzvVariant& aValue) {
  if ((aValue.VarType() & zvVarTypeMask) == zvVarByte) throw EzvInternalSQLException(u"Type mismatch");
  return aValue.VarType() == zvVarOleStr ? aValue.AsOleStr() : aValue.ToString();
}

// The value without leading and trailing characters up to U+0020, unless nothing would be left.
void zvPatternTrim(TzvVariant& aValue) {
  const TzvString text = zvPatternText(aValue);
  size_t first = 0, last = text.size();
  while (first < last && text[first] <= u' ') ++first;
  while (last > first && text[last - 1] <= u' ') --last;
  // "  ab " becomes "ab", and blanks between characters stay. For three blanks, first reaches 3
  // and equals last, so the value is left as it was.
  if (last > first) aValue = TzvVariant(text.substr(first, last - first));
}

// UPPER(x) as the tested expression becomes x with IGNORE CASE.
bool zvPatternUnwrapUpper(TzvSqlNode* aOwner, TzvSqlSimpleExpression*& aSimpleExp, bool& aIgnoreCase) {
  TzvSqlSimpleExpression* argument = nullptr;
  if (aSimpleExp == nullptr || !aSimpleExp->IsUpperExpr(argument) || argument == nullptr) return false;
  // Cloned before the Free, because the argument lives inside the expression that is about to go.
  TzvSqlSimpleExpression* copy = zvPatternClone(argument, aOwner);
  aSimpleExp->Free();
  aSimpleExp = copy;
  aIgnoreCase = true;
  return true;
}

// The column must be qualified: a name without a table is not attributed to any table here.
bool zvPatternIsColumnOf(TzvSqlSimpleExpression* aExp, const TzvString& aTableName) {
  TzvString table, column;
  return aExp != nullptr && aExp->IsColumn(table, column) && !table.empty() && zvSameTextAscii(table, aTableName);
}

// Frees an object made for one evaluation (never the kept one) when the evaluation ends.
template <class T> struct TzvPatternTemp {
  T* Object;
  const T* Kept;
  // Also runs when matching throws. Object equals Kept when the pattern was stored in the
  // predicate, which then frees it itself.
  ~TzvPatternTemp() {
    if (Object != nullptr && Object != Kept) Object->Free();
  }
};

bool zvPatternIsColumn(TzvSqlSimpleExpression* aExp) {
  TzvString table, column;
  return aExp != nullptr && aExp->IsColumn(table, column);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPPattern

void TzvSqlCPPattern::SetSimpleExp(TzvSqlSimpleExpression* aExp) {
  zvPatternSetOperand(FSimpleExp, aExp);
  // The stored type findings belong to the old expression; clearing the flag makes the next
  // evaluation check again.
  TypeChecked = false;
}

void TzvSqlCPPattern::SetPatternExp(TzvSqlSimpleExpression* aExp) {
  zvPatternSetOperand(FPatternExp, aExp);
  // The compiled pattern was made from the old expression's text and would go on matching by it.
  DropCompiled();
}

// Takes the predicate back to having no operands. The derived destructors call it themselves,
// since a virtual DropCompiled would no longer reach the derived class from the base destructor.
void TzvSqlCPPattern::Clear() {
  DropCompiled();
  zvPatternFree(FArgExpression);
  zvPatternFree(FSimpleExp);
  zvPatternFree(FPatternExp);
  TypeChecked = false;
}

void TzvSqlCPPattern::CheckType(TzvSqlContext* aContext) {
  // The operator name ends up in the error text, and Padded tells TestedValue whether to trim.
  zvPatternCheckType(aContext, zvPatternOperand(FSimpleExp, *this), zvPatternOperand(FPatternExp, *this),
                     OperatorName(), Padded);
  TypeChecked = true;
}

void TzvSqlCPPattern::CheckIfStatic(TzvSqlContext* aContext) {
  const TzvOperands operands = Operands();
  zvSqlCompositeStatic(senHasStaticValue, operands.Count, [&](size_t i) {
    // An absent optional operand, such as ESCAPE, counts as static and so does not keep the
    // predicate from being static.
    return operands.Items[i] != nullptr ? operands.Items[i]->HasStaticValue(aContext) : TzvSqlHasStaticValue::hsvYes;
  });
}

// False means NULL, and then the predicate's result is unknown whatever the pattern is. True
// leaves the value ready for matching, trimmed where the type check asked for it.
bool TzvSqlCPPattern::TestedValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (!TypeChecked) CheckType(aContext);
  FSimpleExp->GetValue(aContext, aValue);
  if (aValue.IsNull()) return false;
  if (Padded) zvPatternTrim(aValue);
  return true;
}

void TzvSqlCPPattern::SetResult(TzvSqlContext* aContext, TzvVariant& aValue, const TzvVariant& aResult) {
  // SQL logic: NOT leaves unknown as unknown, so NULL passes unchanged. Otherwise NOT flips the
  // result: a match under NOT gives true != true, which is FALSE.
  aValue = aResult.IsNull() ? aResult : TzvVariant(aResult.AsBoolean() != FNegated);
  SetCachedValue(aContext, aValue);
}

// The tested expression must be a column of the given table, and no other operand may itself be a
// column, not even one of the same table.
bool TzvSqlCPPattern::IsRelationOnlyTo(const TzvString& aTableName) {
  if (!zvPatternIsColumnOf(FSimpleExp, aTableName)) return false;
  for (TzvSqlSimpleExpression* e : Operands())
    if (e != FSimpleExp && zvPatternIsColumn(e)) return false;
  return true;
}

bool TzvSqlCPPattern::Simplify(TzvSqlContext* aContext) {
  bool changed = false;
  // All operands are simplified in one call; there is no early end as in a search for the first
  // change.
  for (TzvSqlSimpleExpression* e : Operands())
    if (e != nullptr && e->Simplify(aContext)) changed = true;
  if (zvPatternUnwrapUpper(this, FSimpleExp, FIgnoreCase)) {
    // The kept pattern was compiled with case respected, but the predicate now ignores it, and the
    // tested expression has been replaced as well.
    DropCompiled();
    TypeChecked = false;
    changed = true;
  }
  return changed;
}

bool TzvSqlCPPattern::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return (FSimpleExp != nullptr && FSimpleExp->DependsOn(aContext, aTable)) ||
         (FPatternExp != nullptr && FPatternExp->DependsOn(aContext, aTable));
}

// One referring operand is enough; absent operands are passed over. The other tests over all
// operands below follow the same scheme.
bool TzvSqlCPPattern::RefersTo(const TzvString& aTableName) {
  for (TzvSqlSimpleExpression* e : Operands())
    if (e != nullptr && e->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlCPPattern::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  for (TzvSqlSimpleExpression* e : Operands())
    if (e != nullptr && e->RefersTo2(aTableName, aColumnName)) return true;
  return false;
}

bool TzvSqlCPPattern::RefersToContextVars(TzvSqlContext* aContext) {
  for (TzvSqlSimpleExpression* e : Operands())
    if (e != nullptr && e->RefersToContextVars(aContext)) return true;
  return false;
}

bool TzvSqlCPPattern::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  for (TzvSqlSimpleExpression* e : Operands())
    if (e != nullptr && !e->IsDeterministic(aContext, aWithinRow)) return false;
  return true;
}

bool TzvSqlCPPattern::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FSimpleExp == nullptr || FSimpleExp->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

void TzvSqlCPPattern::Unbind() {
  for (TzvSqlSimpleExpression* e : Operands())
    if (e != nullptr) e->Unbind();
  // Compiled patterns and type findings came from the bound operands, so they go with the binding
  // and are made afresh on the next use.
  DropCompiled();
  TypeChecked = false;
}

void TzvSqlCPPattern::Validate(TzvSqlContext* aContext) {
  for (TzvSqlSimpleExpression* e : Operands())
    if (e != nullptr) e->Validate(aContext);
  // Comes after the operands' own validation, so their errors are raised before one about the
  // operator's types.
  CheckType(aContext);
}

void TzvSqlCPPattern::Assign(const TzvSqlNode& aSource) {
  const auto* s = dynamic_cast<const TzvSqlCPPattern*>(&aSource);
  // LIKE and SIMILAR TO share this base, so the cast alone would let one be assigned to the other.
  // AssignOperands also relies on the class names being equal.
  if (s == nullptr || s->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  Clear();
  FIgnoreCase = s->FIgnoreCase;
  FNegated = s->FNegated;
  FSimpleExp = zvPatternClone(s->FSimpleExp, this);
  FPatternExp = zvPatternClone(s->FPatternExp, this);
  // Lets the derived class copy the operands the base does not know. The compiled pattern is not
  // copied; it is built again on demand.
  AssignOperands(*s);
}

bool TzvSqlCPPattern::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlCPPattern*>(aNode);
  if (s == nullptr || s->ClassName() != ClassName() || s->FIgnoreCase != FIgnoreCase || s->FNegated != FNegated)
    return false;
  // The classes are the same by now, so both lists have the same layout and one count serves for
  // both. Compiled state plays no part in equality.
  const TzvOperands mine = Operands(), theirs = s->Operands();
  for (size_t i = 0; i < mine.Count; ++i)
    if (!NodesIdentical(mine.Items[i], theirs.Items[i])) return false;
  return true;
}

TzvString TzvSqlCPPattern::ToString() const {
  TzvString text = zvPatternOperand(FSimpleExp, *this).ToString();
  // NOT stands between the tested expression and the operator, and IGNORE CASE comes last: x NOT
  // LIKE 'a%' IGNORE CASE.
  if (FNegated) text += u" NOT";
  text += OperatorText();
  if (FIgnoreCase) text += u" IGNORE CASE";
  return text;
}

void TzvSqlCPPattern::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlSimpleExpression* e : Operands())
    if (e != nullptr) e->Traverse(aCallback, aUserData, aIncludeNested);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPLike

TzvSqlCPLike::~TzvSqlCPLike() {
  Clear();
}

void TzvSqlCPLike::SetEscapeExp(TzvSqlSimpleExpression* aExp) {
  zvPatternSetOperand(FEscapeExp, aExp);
  DropCompiled();
}

void TzvSqlCPLike::DropCompiled() {
  if (LikePattern != nullptr) LikePattern->Free();
  LikePattern = nullptr;
  // -1 means "not asked yet". The cached answer holds just as long as the pattern it was asked
  // for.
  fPatternStatic = -1;
}

void TzvSqlCPLike::Clear() {
  zvPatternFree(FEscapeExp);
  TzvSqlCPPattern::Clear();
}

void TzvSqlCPLike::AssignOperands(const TzvSqlCPPattern& aSource) {
  // The cast needs no test because Assign, which calls this, has compared the class names.
  FEscapeExp = zvPatternClone(static_cast<const TzvSqlCPLike&>(aSource).FEscapeExp, this);
}

TzvString TzvSqlCPLike::OperatorText() const {
  TzvString text = u" LIKE" + zvPatternOperand(FPatternExp, *this).ToString();
  if (FEscapeExp != nullptr) text += u" ESCAPE" + FEscapeExp->ToString();
  return text;
}

// Decides whether a compiled pattern may be kept between rows. A changing ESCAPE spoils it as much
// as a changing pattern.
bool TzvSqlCPLike::PatternIsStatic(TzvSqlContext* aContext) {
  return FPatternExp != nullptr && FPatternExp->HasStaticValue(aContext) == TzvSqlHasStaticValue::hsvYes &&
         (FEscapeExp == nullptr || FEscapeExp->HasStaticValue(aContext) == TzvSqlHasStaticValue::hsvYes);
}

// Null stands for a NULL pattern or escape, which makes the predicate unknown. Otherwise the
// caller owns the new object and must keep it or free it.
TzvSqlLikePattern* TzvSqlCPLike::CompilePattern(TzvSqlContext* aContext) {
  TzvVariant pattern = TzvVariant::Null();
  if (FPatternExp != nullptr) FPatternExp->GetValue(aContext, pattern);
  if (pattern.IsNull()) return nullptr;
  TzvString escape;
  if (FEscapeExp != nullptr) {
    TzvVariant e;
    FEscapeExp->GetValue(aContext, e);
    if (e.IsNull()) return nullptr;
    escape = zvPatternText(e);
  }
  return new TzvSqlLikePattern(zvPatternText(pattern), FPatternExp->GetLocaleDesc(aContext), escape, FIgnoreCase);
}

// The steps run from cheap to dear: cached result, tested value, kept pattern, and only then
// compiling. A NULL value ends the evaluation before the pattern is looked at.
void TzvSqlCPLike::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  TzvVariant x;
  if (!TestedValue(aContext, x)) return SetResult(aContext, aValue, TzvVariant::Null());
  TzvSqlLikePattern* pattern = LikePattern;
  if (pattern == nullptr) {
    pattern = CompilePattern(aContext);
    if (pattern == nullptr) return SetResult(aContext, aValue, TzvVariant::Null());
    // Stored before the guard below is made, so that the guard sees both pointers equal and leaves
    // the pattern alive.
    if (PatternIsStatic(aContext)) LikePattern = pattern;
  }
  const TzvPatternTemp<TzvSqlLikePattern> temp{pattern, LikePattern};
  // The value's locale matters only where the value is upper-cased; it is asked for then, so a descriptor that
  // went away with its table is never held.
  const bool needsLocale = pattern->IgnoreCase() && !pattern->MatchAll();
  SetResult(aContext, aValue, TzvVariant(pattern->Find(x, needsLocale ? FSimpleExp->GetLocaleDesc(aContext) : nullptr)));
}

namespace {

// A VARCHAR column read as its record bytes (no padding: a CHAR column's value is padded and trimmed first).
bool zvLikeStoredTextField(TzvSqlFieldProxy* aField) {
  return zvSqlRecordField(aField) && aField->GetRealType() == TzvFieldType::zvtNullString && aField->GetDecimals() == 0;
}

} // namespace

// Adds to the base check the decision whether stored bytes can be read directly: the tested
// expression must be a bare VARCHAR column of a record.
void TzvSqlCPLike::CheckType(TzvSqlContext* aContext) {
  TzvSqlCPPattern::CheckType(aContext);
  fPatternStatic = -1;
  // Reset before the tests, so that each early return leaves the direct way switched off.
  fTextRef = nullptr;
  fTextField = nullptr;
  // Ignoring case and trimming both need the converted value, which the direct way avoids making.
  if (FIgnoreCase || Padded || !zvSqlFieldAccess().NativeBuffers) return;
  auto* column = dynamic_cast<TzvSqlFacColumn*>(FSimpleExp->SingleFactor());
  TzvSqlFieldProxy* field = nullptr;
  if (column == nullptr || column->FUnaryMinus || !column->IsField(aContext, field) || !zvLikeStoredTextField(field))
    return;
  fTextRef = column->FieldRef();
  fTextField = field;
}

// True means that aTruth is set. False means not decided here, not "no match", and the caller has
// to take the general way through GetValue.
bool TzvSqlCPLike::StoredTextTruth(TzvSqlContext* aContext, TzvSqlTriStateBool& aTruth) {
  // Grouped keys are read from the key: the general way. Only a kept pattern is matched here.
  if (fTextRef == nullptr || LikePattern == nullptr || aContext == nullptr || aContext->fIteratorData != nullptr)
    return false;
  // The reference may be bound to another field since (a new run's table): that field must suit as well.
  if (TzvSqlFieldProxy* field = fTextRef->GetField(aContext, false); field != fTextField) {
    if (!zvLikeStoredTextField(field)) return false;
    fTextField = field;
  }
  if (fTextField->IsNull()) {
    // Set without regard to NOT, since the negation of unknown is unknown.
    aTruth = TzvSqlTriStateBool::tsbUnknown;
    return true;
  }
  // Without a code page of its own the column's text is in the thread's code page, as the value would be converted.
  const uint32_t codePage = fTextField->StorageCodePage() != 0 ? fTextField->StorageCodePage() : zvDefaultUserCodePageNow();
  // In a code page where ASCII bytes may mean something else, comparing bytes would prove nothing.
  if (!zvIsAsciiCompatible(zvResolveCodePage(codePage))) return false;
  const auto* bytes = reinterpret_cast<const char*>(fTextField->GetFieldBuffer());
  size_t length = static_cast<size_t>(std::max(fTextField->FieldBufferLength(), 0));
  // A fixed ASCII part followed by "%": the text's first bytes are compared with it as they stand.
  if (const std::string& lead = LikePattern->AsciiLead(); !lead.empty()) {
    // For 'abc%' and the stored text "abcdef" three bytes are compared and the rest is not read.
    // No search for a zero byte is needed, as the fixed part holds none and would differ there.
    const bool match = length >= lead.size() && std::memcmp(bytes, lead.data(), lead.size()) == 0;
    aTruth = match != FNegated ? TzvSqlTriStateBool::tsbTrue : TzvSqlTriStateBool::tsbFalse;
    return true;
  }
  // The stored text ends at its first zero byte or at the end of the field, as reading the value ends it. A pattern
  // decided by its first n characters reads only the first n bytes: where they are ASCII they are the text's first n
  // characters in these code pages (an ASCII byte is never part of another character), whatever follows them.
  if (const uint32_t deciding = LikePattern->DecidingLength(); deciding != 0 && deciding < length) length = deciding;
  // Searched after the shortening above, so no more bytes are read than the pattern needs. A field
  // of length 0 gives an empty text.
  const void* zero = length != 0 ? std::memchr(bytes, 0, length) : nullptr;
  const std::string_view text(bytes, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : length);
  // A byte from 0x80 up depends on the code page, so such a text is left to the general way.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
  // ASCII bytes are the same characters in Windows-1252, which MatchAnsi reads.
  aTruth = LikePattern->MatchAnsi(text) != FNegated ? TzvSqlTriStateBool::tsbTrue : TzvSqlTriStateBool::tsbFalse;
  return true;
}

// Answers whether the predicate is TRUE for exactly the texts that begin with aPrefix. Anything
// that could make the two sets differ, such as NOT, ignored case or an escape, gives false.
bool TzvSqlCPLike::HoldsExactlyForPrefix(TzvSqlContext* aContext, TzvSqlFieldProxy* aField, const TzvString& aPrefix) {
  if (FNegated || FIgnoreCase || FEscapeExp != nullptr || LikePattern == nullptr || FPatternExp == nullptr ||
      LikePattern->IgnoreCase() || aField == nullptr)
    return false;
  // The fixed part is set only where nothing but "%" follows it and it holds no "_" (AsciiLead).
  const std::string& lead = LikePattern->AsciiLead();
  // The prefix asked about must be the pattern's whole fixed part, character for character. Bytes
  // are widened as unsigned, so that they compare with UTF-16 units by value.
  if (lead.empty() || lead.back() == ' ' || lead.size() != aPrefix.size() ||
      !std::equal(lead.begin(), lead.end(), aPrefix.begin(),
                  [](char aByte, char16_t aUnit) { return static_cast<unsigned char>(aByte) == aUnit; }))
    return false;
  // The pattern's static-ness stays while the pattern does: asked once (the range asks on every probe).
  if (fPatternStatic < 0)
    fPatternStatic = FPatternExp->HasStaticValue(aContext) == TzvSqlHasStaticValue::hsvYes ? 1 : 0;
  if (fPatternStatic == 0 || !zvLikeStoredTextField(aField)) return false;
  const uint32_t codePage = aField->StorageCodePage() != 0 ? aField->StorageCodePage() : zvDefaultUserCodePageNow();
  return zvIsAsciiCompatible(zvResolveCodePage(codePage));
}

bool TzvSqlCPLike::GetTruth(TzvSqlContext* aContext, TzvSqlTriStateBool& aTruth) {
  // Must come first: the check fills the field references that the direct way starts from.
  if (!TypeChecked) CheckType(aContext);
  return StoredTextTruth(aContext, aTruth);
}

// Offers the planner the comparison "column, operator, prefix" when the tested expression is a
// field of the table and the pattern is static with fixed leading text. False means no such
// relation exists. The argument stays owned by the predicate and is freed in Clear.
bool TzvSqlCPLike::IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable,
                                TzvSqlFieldProxy*& aFieldReferenced, TzvSqlRelOp& aRelOp,
                                TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                                bool aRaiseExceptions) {
  aIsNullTest = false;
  aArgExpression = nullptr;
  // The tested column compares as the pattern does: exactly, unless the pattern ignores case (UPPER(col) has become
  // the column with IGNORE CASE). An exact prefix may use a case-sensitive key; case-blind keys serve either.
  aSameCase = !FIgnoreCase;
  if (FSimpleExp == nullptr ||
      !FSimpleExp->IsFieldFrom(aContext, aTable, aFieldReferenced, aSameCase, true, aRaiseExceptions))
    return false;
  // The prefix is handed out as a constant, so a pattern that can change from row to row is
  // refused.
  if (!PatternIsStatic(aContext)) return false;
  if (LikePattern == nullptr) LikePattern = CompilePattern(aContext);
  TzvString prefix;
  bool exact = false;
  // The pattern is null when it or its escape is NULL; then, as with a pattern that starts with a
  // wildcard, there is no prefix to search by.
  if (LikePattern == nullptr || !LikePattern->KeyPrefix(prefix, exact)) return false;
  if (FIgnoreCase) {
    // The pattern and the tested value are upper-cased by the full Unicode rules ('é' matches 'É'), while a case-blind
    // key without a locale folds only the letters a-z ('é' and 'É' stay apart in its order): the key range leads
    // with the prefix's ASCII part alone, and the pattern tests every record of it.
    const auto other = std::find_if(prefix.begin(), prefix.end(), [](char16_t aUnit) { return aUnit >= 0x80; });
    if (other != prefix.end()) {
      prefix.erase(other, prefix.end());
      // The shortened prefix no longer tells the whole pattern: "CAFÉ" leaves "CAF", which can
      // select a range but not prove equality. If the first character is already beyond ASCII,
      // nothing is left to lead with.
      exact = false;
      if (prefix.empty()) return false;
    }
  }
  if (FArgExpression == nullptr) FArgExpression = zvPatternPrefixExpr(this, prefix);
  aArgExpression = FArgExpression;
  // The operator follows from what the prefix proves: 'abc' is equality with "abc", while 'abc%'
  // and 'a_c' are "begins with", on "abc" and on "a".
  if (exact)
    aRelOp = FNegated ? TzvSqlRelOp::roNE : TzvSqlRelOp::roEQ;
  else
    aRelOp = FNegated ? TzvSqlRelOp::roDoesNotBeginWith : TzvSqlRelOp::roBeginsWith;
  return true;
}

// True is the cautious answer, given whenever the pattern is not a known text with a usable
// beginning. It also refreshes HasParam, so the call has a side effect beyond its result.
bool TzvSqlCPLike::RequiresTableScan(TzvSqlContext* aContext) {
  HasParam = zvPatternHasParam(FPatternExp);
  if (FPatternExp == nullptr || HasParam || FEscapeExp != nullptr) return true;
  try {
    if (!FPatternExp->IsDeterministic(aContext, false)) return true;
    TzvVariant value;
    FPatternExp->GetValue(aContext, value);
    if (value.IsNull()) return true;
    const TzvString text = zvPatternText(value);
    // The "%" must stand at position 2 or later: 'ab%' gives 3 and needs no scan, '%ab' gives 1
    // and does. A pattern without "%" gives 0 and counts as needing a scan too.
    return text.find(u'_') != TzvString::npos || text.size() <= 1 || PosChW(u'%', text) < 2;
  } catch (const std::exception&) {
    // A pattern that cannot be evaluated while planning is no error yet; it merely rules out the
    // shortcut.
    return true;
  }
}

bool TzvSqlCPLike::IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1) {
  TzvSqlFieldProxy* field = nullptr;
  return !RequiresTableScan(aContext) && FSimpleExp->IsFieldFrom(aContext, aTable1, field, true, false, false);
}

bool TzvSqlCPLike::IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvString& aColumnName) {
  if (RequiresTableScan(aContext) || aTable1 == nullptr) return false;
  TzvString table, column;
  if (!FSimpleExp->IsColumn(table, column)) return false;
  // A column without a table name is accepted, provided the field lookup below finds it in this
  // table.
  if (!table.empty() && !zvSameTextAscii(table, aTable1->Alias())) return false;
  if (aTable1->FieldByName(StripQuotes(column)) == nullptr) return false;
  // Handed back as the expression spells it; the quotes were removed for the lookup alone.
  aColumnName = column;
  return true;
}

// The order is the stream format and LoadFromStream reads the same one. The optional escape comes
// first, while the pattern and the tested expression are mandatory and raise an error when
// missing.
void TzvSqlCPLike::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNodeOpt(FEscapeExp);
  aStream.WriteBool(FIgnoreCase);
  aStream.WriteBool(FNegated);
  aStream.WriteNode(zvPatternOperand(FPatternExp, *this));
  aStream.WriteNode(zvPatternOperand(FSimpleExp, *this));
}

void TzvSqlCPLike::LoadFromStream(TzvSqlPSMReader& aStream) {
  // Also drops the compiled pattern and the type findings, so the loaded operands are checked and
  // compiled on first use.
  Clear();
  FEscapeExp = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  FIgnoreCase = aStream.ReadBool();
  FNegated = aStream.ReadBool();
  FPatternExp = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FSimpleExp = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPSimilar

TzvSqlCPSimilar::~TzvSqlCPSimilar() {
  Clear();
}

void TzvSqlCPSimilar::DropCompiled() {
  if (RegEx != nullptr) RegEx->Free();
  RegEx = nullptr;
}

TzvString TzvSqlCPSimilar::OperatorText() const {
  return u" SIMILAR TO" + zvPatternOperand(FPatternExp, *this).ToString();
}

void TzvSqlCPSimilar::CheckIfStatic(TzvSqlContext* aContext) {
  // The regular expression was kept on the finding that the pattern is static. As that is now
  // determined again, the next evaluation has to compile and decide anew.
  DropCompiled();
  TzvSqlCPPattern::CheckIfStatic(aContext);
}

// Follows the same steps as LIKE, with a regular expression in place of the cut pattern: NULL on
// either side gives unknown, and NOT is applied in SetResult.
void TzvSqlCPSimilar::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  TzvVariant x;
  if (!TestedValue(aContext, x)) return SetResult(aContext, aValue, TzvVariant::Null());
  TzvSqlRegEx* regEx = RegEx;
  if (regEx == nullptr) {
    TzvVariant pattern;
    FPatternExp->GetValue(aContext, pattern);
    if (pattern.IsNull()) return SetResult(aContext, aValue, TzvVariant::Null());
    // A fully static pattern is compiled once, ahead, and kept; any other is compiled for this value only.
    const bool keep = FPatternExp->HasStaticValue(aContext) == TzvSqlHasStaticValue::hsvYes;
    // The same flag asks for JIT compilation, so that effort is spent only on an expression that
    // will serve further values.
    regEx = new TzvSqlRegEx(zvPatternText(pattern), FIgnoreCase, keep);
    if (keep) RegEx = regEx;
  }
  // Made after the expression may have been stored, so just an expression meant for this one value
  // is freed, also when matching throws.
  const TzvPatternTemp<TzvSqlRegEx> temp{regEx, RegEx};
  // A wide-string value is matched in place; any other as its text.
  const bool found = x.VarType() == zvVarOleStr ? regEx->Matches(x.AsOleStr()) : regEx->Matches(zvPatternText(x));
  SetResult(aContext, aValue, TzvVariant(found));
}

bool TzvSqlCPSimilar::IsRelationTo(TzvSqlContext*, TzvSqlTableProxy*, TzvSqlFieldProxy*&, TzvSqlRelOp&,
                                   TzvSqlNode*& aArgExpression, bool&, bool& aIsNullTest, bool) {
  // No key range is derived from a regular expression. The argument and the null-test flag are
  // still cleared, so the caller reads no stale values from them.
  aArgExpression = nullptr;
  aIsNullTest = false;
  return false;
}

bool TzvSqlCPSimilar::RequiresTableScan(TzvSqlContext*) {
  // Refreshed although the answer below is fixed, as the same call does for LIKE.
  HasParam = zvPatternHasParam(FPatternExp);
  return true;
}

// Differs from the LIKE format by having no escape node in front, so the two cannot be read by
// each other's loader.
void TzvSqlCPSimilar::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(FIgnoreCase);
  aStream.WriteBool(FNegated);
  aStream.WriteNode(zvPatternOperand(FPatternExp, *this));
  aStream.WriteNode(zvPatternOperand(FSimpleExp, *this));
}

void TzvSqlCPSimilar::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FIgnoreCase = aStream.ReadBool();
  FNegated = aStream.ReadBool();
  FPatternExp = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FSimpleExp = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
}

// Makes both predicates known to the node stream. The prefix factor is left out, as it is rebuilt
// from the pattern when a relation is asked for.
void zvsqlRegisterPatternPredicates() {
  RegisterNodeType<TzvSqlCPLike>();
  RegisterNodeType<TzvSqlCPSimilar>();
}
