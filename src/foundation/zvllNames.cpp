/*
 * Tests names against two fixed character sets and rewrites text that breaks the identifier rules.
 * File names are checked against forbidden characters, identifiers against permitted ones, both
 * through inSet. A character above U+00FF is in neither set, so it passes in a file name but fails
 * in an identifier.
 */
#include "zvllNames.h"

#include "zvllException.h"

namespace {

TzvCharSet makeIdentChars() {
  TzvCharSet set = zvMakeCharSet(" !#$%&()+-.@[]^_{}~");
  for (int c = '0'; c <= '9'; ++c)
    set.set(static_cast<size_t>(c));
  for (int c = 'A'; c <= 'Z'; ++c)
    set.set(static_cast<size_t>(c));
  for (int c = 'a'; c <= 'z'; ++c)
    set.set(static_cast<size_t>(c));
  return set;
}

const TzvCharSet kInvalidFileNameChars = zvMakeCharSet("\"*./:<>?\\|");

inline bool inSet(const TzvCharSet& set, char16_t c) {
  // The range test comes first, so the set is asked only about codes up to 0xFF.
  return c <= 0xFF && set.test(c);
}

TzvResult fail(TzvResult errorCode, std::u16string_view reason) {
  return zvSetMessage(errorCode, zvcOrgMessageMarker() + TzvString(reason));
}

} // namespace

const TzvCharSet& zvValidIdentChars() {
  static const TzvCharSet set = makeIdentChars();
  return set;
}

bool zvVerifyFileName(const TzvString& name) {
  if (name.empty()) return false;
  for (char16_t c : name)
    if (inSet(kInvalidFileNameChars, c)) return false;
  return true;
}

bool zvIsSystemTable(const TzvString& name) {
  return zvStartsWith(name, u"$SQL$");
}

TzvResult zvCheckValidIdent(const TzvString& name, TzvResult errorCode, bool emptyAllowed, bool reservedAllowed) {
  if (name.empty()) return emptyAllowed ? 0 : fail(errorCode, u" Empty string is not allowed.");
  if (name.front() == u' ' || name.back() == u' ') return fail(errorCode, u" Leading/trailing spaces are not allowed.");
  if (name.size() > zvMaxIdentLength) return fail(errorCode, u" Maximum length of 128 characters has been exceeded.");
  const TzvCharSet& valid = zvValidIdentChars();
  for (char16_t c : name)
    if (!inSet(valid, c)) return fail(errorCode, u" \"" + TzvString(1, c) + u"\" is not a valid character.");
  if (!reservedAllowed && name.front() == u'$') return fail(errorCode, u" Reserved Identifier not allowed.");
  return 0;
}

TzvString zvMakeValidIdent(const TzvString& text) {
  return zvMakeValidIdent(text, zvValidIdentChars());
}

TzvString zvMakeValidIdent(const TzvString& text, const TzvCharSet& allowed) {
  // Cut before replacing blanks: 127 letters, a blank and one more letter shrink to 128
  // characters, which leaves the blank last for the trailing loop to replace.
  TzvString result = text.substr(0, zvMaxIdentLength);
  size_t i = 0;
  for (; i < result.size() && result[i] == u' '; ++i)
    result[i] = u'_';
  // Stopping at i keeps j - 1 in range for empty or all-blank text.
  for (size_t j = result.size(); j > i && result[j - 1] == u' '; --j)
    result[j - 1] = u'_';
  for (auto& c : result)
    if (!inSet(allowed, c)) c = u'_';
  return result;
}
