/*
 * Turns the quoted text of SQL literals into values: character strings lose their doubled
 * apostrophes, Unicode strings also have their escapes resolved, and times, timestamps and ISO
 * week dates are parsed. Conversion is lazy and guarded by the Converted flag, so whatever changes
 * the source text or the escape must clear it. Streaming and copying work from the source text,
 * not from the result. A conversion that raises leaves the flag false, so the next use tries again
 * and raises again.
 */
#include "zvsqlTextLiterals.h"

#include "zvsdDateTimeParser.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlSimpleFunc.h"
#include "zvsqlStream.h"

namespace {

// The parts' texts joined in order (each without its enclosing quotes).
TzvString zvTextLitJoined(const TzvSqlLiteralParts& aParts) {
  TzvString text;
  for (int32_t i = 0; i < aParts.PartCount(); ++i)
    text += TokenToStrStripQW(aParts.Part(i));
  return text;
}

int zvTextLitHex(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

[[noreturn]] void zvTextLitEscapeSyntax() {
  throw EzvSqlException(u"Syntax error in Unicode escape sequence");
}

// The value of aCount hexadecimal digits from aPos; a missing or bad digit is a syntax error.
uint32_t zvTextLitHexRun(const TzvString& aText, size_t aPos, size_t aCount) {
  // Checking the whole run first keeps every index in the loop inside the text. The callers ask
  // for 4 or 6 digits, at most 24 bits, so the 32-bit value cannot overflow.
  if (aPos + aCount > aText.size()) zvTextLitEscapeSyntax();
  uint32_t value = 0;
  for (size_t i = 0; i < aCount; ++i) {
    const int digit = zvTextLitHex(aText[aPos + i]);
    if (digit < 0) zvTextLitEscapeSyntax();
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

} // namespace

TzvString zvSqlUndoubleQuotes(const TzvString& aText) {
  TzvString result;
  result.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    result += aText[i];
    // Skips the second apostrophe of a pair. Pairs are taken from the left and an odd one stays:
    // three apostrophes give two, and four also give two.
    if (aText[i] == u'\'' && i + 1 < aText.size() && aText[i + 1] == u'\'') ++i;
  }
  return result;
}

TzvString zvSqlUnescapeUnicode(const TzvString& aText, const TzvString& aEscape) {
  if (aEscape.size() != 1) throw EzvSqlException(u"A Unicode escape sequence must be a single character");
  const char16_t e = aEscape[0];
  // These characters would make a sequence ambiguous: + opens the six-digit form, hexadecimal
  // digits are the payload, and an apostrophe is subject to the later undoubling. Characters above
  // 255 are accepted without this test.
  if (e <= 255) {
    const bool refused = e < 32 || e == u' ' || e == u'"' || e == u'\'' || e == u'+' || (e >= u'0' && e <= u'9') ||
                         (e >= u'A' && e <= u'F') || (e >= u'a' && e <= u'f');
    if (refused) throw EzvSqlException(u"Invalid Unicode escape character specified");
  }
  // One pass into a new text: linear whatever the number of escapes.
  TzvString result;
  result.reserve(aText.size());
  size_t i = 0;
  while (i < aText.size()) {
    const char16_t c = aText[i];
    if (c != e) {
      result += c;
      ++i;
      continue;
    }
    if (i + 1 >= aText.size()) zvTextLitEscapeSyntax();
    const char16_t next = aText[i + 1];
    if (next == e) {
      result += e;
      i += 2;
    } else if (next == u'+') {
      // Six digits from i + 2, past the escape and the plus sign. Zero is refused, and so are
      // values above 0x10FFFF, which a surrogate pair cannot express.
      const uint32_t value = zvTextLitHexRun(aText, i + 2, 6);
      if (value < 1 || value > 0x10FFFF) zvTextLitEscapeSyntax();
      if (value <= 0xFFFF) {
        result += static_cast<char16_t>(value);
      } else {
        // Splits a code point into a surrogate pair. 0xD7C0 is 0xD800 less 0x40, which takes off
        // the 0x10000 offset in the same addition: 0x1F600 >> 10 is 0x7D, giving 0xD83D, and its
        // low ten bits 0x200 give 0xDE00.
        result += static_cast<char16_t>(0xD7C0 + (value >> 10));
        result += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
      }
      i += 8;
    } else {
      // Four digits give one UTF-16 unit, appended as it is, so a pair may also be written as two
      // sequences: \D83D\DE00 gives the same two units as \+01F600.
      const uint32_t value = zvTextLitHexRun(aText, i + 1, 4);
      if (value < 1) zvTextLitEscapeSyntax();
      result += static_cast<char16_t>(value);
      i += 5;
    }
  }
  return zvSqlUndoubleQuotes(result);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlLiteralParts

TzvString TzvSqlLiteralParts::ValueStr() const {
  if (!FValueStr.empty()) return FValueStr;
  return zvTextLitJoined(*this);
}

void TzvSqlLiteralParts::SetValueStr(const TzvString& aText) {
  if (aText == ValueStr()) return;
  FValueStr = aText;
  // With the parts gone, ValueStr cannot fall back on them when the new text is empty.
  MultiValueList.clear();
  OneValue = nullptr;
  Converted = false;
}

TzvString TzvSqlLiteralParts::LocationStr() const {
  return PartCount() > 0 ? TokenToLocationStrW(Part(0)) : TzvString();
}

TzvLocaleDescriptor* TzvSqlLiteralParts::GetLocaleDesc(TzvSqlContext* aContext) {
  return aContext != nullptr ? aContext->DefaultStringLiteralLocale() : nullptr;
}

void TzvSqlLiteralParts::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  if (aExpectedType == GetType(aContext) || zvSqlIsCharOrBlobTarget(aExpectedType)) return;
  RaiseTypeMismatch(LocationStr());
}

void TzvSqlLiteralParts::JoinParts() {
  // A non-empty text was joined or set before. OneValue is kept for a single part, so its location
  // stays available; a list of several parts is released, and ValueStr then answers from
  // FValueStr.
  if (!FValueStr.empty() || PartCount() == 0) return;
  FValueStr = zvTextLitJoined(*this);
  MultiValueList.clear();
  MultiValueList.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSQLStringLiteral

const TzvString& TzvSQLStringLiteral::Value() {
  return ConvertedValue(zvSqlUndoubleQuotes);
}

TzvString TzvSQLStringLiteral::ToString() const {
  // The source text keeps its apostrophes doubled: the quoted form prints it as written. The national form keeps
  // its N, so the printed text reads back as the same wide-string literal.
  return (FIsUnicode ? u" N'" : u" '") + ValueStr() + u"'";
}

bool TzvSQLStringLiteral::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSQLStringLiteral*>(aNode);
  // The dynamic_cast also accepts descendants and gives null for a null node; comparing class
  // names then limits equality to the same class.
  if (other == nullptr || std::u16string_view(other->ClassName()) != ClassName()) return false;
  return other->FIsUnicode == FIsUnicode && zvSqlUndoubleQuotes(other->ValueStr()) == zvSqlUndoubleQuotes(ValueStr());
}

void TzvSQLStringLiteral::Assign(const TzvSqlNode& aSource) {
  TzvSqlLiteral::Assign(aSource);
  const auto& source = static_cast<const TzvSQLStringLiteral&>(aSource);
  SetValueStr(source.ValueStr());
  FIsUnicode = source.FIsUnicode;
}

void TzvSQLStringLiteral::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteWString(ValueStr());
  aStream.WriteBool(FIsUnicode);
}

void TzvSQLStringLiteral::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetValueStr(aStream.ReadWString());
  Converted = false;
  FIsUnicode = aStream.ReadBool();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlUnicodeLiteral

TzvString TzvSqlUnicodeLiteral::EscapeStr() const {
  if (FEscape != nullptr) return TokenToStrStripQW(FEscape);
  return FEscapeStr.empty() ? TzvString(u"\\") : FEscapeStr;
}

void TzvSqlUnicodeLiteral::SetEscapeStr(const TzvString& aText) {
  FEscape = nullptr;
  FEscapeStr = aText;
  Converted = false;
}

const TzvString& TzvSqlUnicodeLiteral::Value() {
  const TzvString escape = EscapeStr();
  return ConvertedValue([&](const TzvString& aText) { return zvSqlUnescapeUnicode(aText, escape); });
}

TzvString TzvSqlUnicodeLiteral::ToString() const {
  // Printed as a plain character literal of the value; a value that does not convert prints its source form.
  try {
    return u" " + zvQuotedWideStr(const_cast<TzvSqlUnicodeLiteral*>(this)->Value());
  } catch (const EzvSqlException&) {
    TzvString text = u" U&'" + ValueStr() + u"'";
    // The default backslash is left unprinted unless it was set explicitly, as it is on a node
    // that was copied or loaded.
    if (FEscape != nullptr || !FEscapeStr.empty()) text += u" UESCAPE " + zvQuotedWideStr(EscapeStr());
    return text;
  }
}

bool TzvSqlUnicodeLiteral::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlUnicodeLiteral*>(aNode);
  return other != nullptr && zvSameTextAscii(other->ValueStr(), ValueStr()) &&
         zvSameTextAscii(other->EscapeStr(), EscapeStr());
}

void TzvSqlUnicodeLiteral::Assign(const TzvSqlNode& aSource) {
  TzvSqlLiteral::Assign(aSource);
  const auto& source = static_cast<const TzvSqlUnicodeLiteral&>(aSource);
  SetValueStr(source.ValueStr());
  // EscapeStr resolves the token to its text, so the copy holds the escape as text and no token.
  SetEscapeStr(source.EscapeStr());
}

void TzvSqlUnicodeLiteral::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteWString(ValueStr());
  aStream.WriteWString(EscapeStr());
}

void TzvSqlUnicodeLiteral::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetValueStr(aStream.ReadWString());
  SetEscapeStr(aStream.ReadWString());
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTimeLiteral, TzvSqlTimestampLiteral, TzvSqlISODateLiteral

void TzvSqlTimeLiteral::ConvertValue() {
  const TzvString text = ValueStr();
  if (!IsValidTime(text)) RaiseStatementError(u"Syntax error in time literal");
  TimeValue = ParseTime(text);
  Converted = true;
}

void TzvSqlTimeLiteral::GetValue(TzvSqlContext*, TzvVariant& aValue) {
  if (!Converted) ConvertValue();
  aValue = TzvVariant::Date(TimeValue);
}

void TzvSqlTimeLiteral::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  // The type is tested first, so a literal in the wrong place reports the mismatch even if its
  // text is malformed too.
  if (aExpectedType != TzvFieldType::zvtTime && aExpectedType != TzvFieldType::zvtDateTime) RaiseTypeMismatch(u"");
  if (!Converted) ConvertValue();
}

void TzvSqlTimestampLiteral::ConvertValue() {
  const TzvString text = ValueStr();
  if (!IsValidTimestamp(text)) RaiseStatementError(u"Syntax error in time stamp literal");
  DateTimeValue = ParseTimestamp(text);
  Converted = true;
}

void TzvSqlTimestampLiteral::GetValue(TzvSqlContext*, TzvVariant& aValue) {
  if (!Converted) ConvertValue();
  aValue = TzvVariant::Date(DateTimeValue);
}

void TzvSqlTimestampLiteral::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  if (aExpectedType != TzvFieldType::zvtTime && aExpectedType != TzvFieldType::zvtDateTime) RaiseTypeMismatch(u"");
  if (!Converted) ConvertValue();
}

void TzvSqlISODateLiteral::ConvertValue() {
  TDateTime value = 0;
  // IsValidISODate checks and converts in one call; the local value keeps DateValue untouched when
  // the text is refused.
  if (!IsValidISODate(ValueStr(), value)) RaiseStatementError(u"Syntax error in iso date literal" + LocationStr());
  DateValue = value;
  Converted = true;
}

void zvsqlRegisterTextLiterals() {
  RegisterNodeType<TzvSQLStringLiteral>();
  RegisterNodeType<TzvSqlTimeLiteral>();
  RegisterNodeType<TzvSqlTimestampLiteral>();
  RegisterNodeType<TzvSqlUnicodeLiteral>();
  RegisterNodeType<TzvSqlISODateLiteral>();
}
