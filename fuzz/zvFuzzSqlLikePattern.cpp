// LIKE and SIMILAR TO patterns from clients, matched against client text. The first byte holds the options (bit 0
// IGNORE CASE, bit 1 an escape character, bit 2 compile-ahead for the regular expression), the second where the rest
// splits into pattern and text (as a share of 256), then the UTF-16 rest; with an escape its first unit is the
// escape character. A case-sensitive LIKE match is checked against a plain dynamic-programming reading of the
// pattern; the regular expression runs under the layer's limits (a limit error is a correct rejection).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvsqlCPLike.h"
#include "zvsqlExceptions.h"

namespace {

// Whether aText matches aPattern: "%" any run, "_" any unit, an escape unit makes the next unit literal.
bool zvFuzzLikeReference(std::u16string_view aPattern, std::u16string_view aText, bool aHasEscape, char16_t aEscape) {
  struct TzvToken {
    int Kind; // 0 literal, 1 any unit, 2 any run
    char16_t Ch;
  };
  std::vector<TzvToken> tokens;
  for (size_t i = 0; i < aPattern.size(); ++i) {
    if (aHasEscape && aPattern[i] == aEscape && i + 1 < aPattern.size())
      tokens.push_back({0, aPattern[++i]});
    else
      tokens.push_back({aPattern[i] == u'%' ? 2 : aPattern[i] == u'_' ? 1 : 0, aPattern[i]});
  }
  // row[j]: the tokens so far match the first j units of the text.
  std::vector<char> row(aText.size() + 1, 0), next(aText.size() + 1, 0);
  row[0] = 1;
  for (const TzvToken& token : tokens) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j <= aText.size(); ++j) {
      if (token.Kind == 2)
        next[j] = row[j] || (j > 0 && next[j - 1]);
      else if (j > 0)
        next[j] = row[j - 1] && (token.Kind == 1 || aText[j - 1] == token.Ch);
    }
    row.swap(next);
  }
  return row[aText.size()] != 0;
}

} // namespace

ZV_FUZZ_TARGET(SqlLikePattern) {
  TzvFuzzInput input(aData, aSize);
  const uint8_t options = input.Byte();
  const uint8_t split = input.Byte();
  std::u16string rest = input.Utf16Rest();
  const bool ignoreCase = (options & 1) != 0;
  const bool hasEscape = (options & 2) != 0 && !rest.empty();
  const bool ahead = (options & 4) != 0;
  std::u16string escape;
  if (hasEscape) {
    escape = rest.substr(0, 1);
    rest.erase(0, 1);
  }
  const size_t at = rest.size() * split / 256;
  const std::u16string pattern = rest.substr(0, at);
  const std::u16string text = rest.substr(at);

  const TzvSqlLikePattern like(pattern, nullptr, escape, ignoreCase);
  const bool found = like.Find(TzvVariant(text), nullptr);
  if (!ignoreCase && found != zvFuzzLikeReference(pattern, text, hasEscape, hasEscape ? escape[0] : u'\0')) {
    std::fprintf(stderr, "LIKE disagrees with the reference\n");
    std::abort();
  }
  TzvString prefix;
  bool exact = false;
  if (like.KeyPrefix(prefix, exact) && !ignoreCase && found && text.compare(0, prefix.size(), prefix) != 0) {
    std::fprintf(stderr, "a match does not begin with the key prefix\n");
    std::abort();
  }

  try {
    TzvSqlRegEx regEx(pattern, ignoreCase, ahead);
    (void)regEx.Matches(text);
  } catch (const EzvInternalSQLException&) {
    // An invalid pattern or a limit: the statement's error.
  }
}
