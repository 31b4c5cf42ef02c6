/*
 * Turns the constants of SQL text into typed values and back into text or stream form. The classes
 * that keep text hold either a token or a string, and a Converted flag tells whether the value
 * derived from it is current. Code that changes the text clears that flag, and the next method
 * that needs the value converts again. Copying and loading go through the same setters, so a
 * copied or loaded literal has text but no token. Tokens are held by pointer and are not freed
 * here. Interval literals differ in that their text may come from a parameter factor, and their
 * result is a shifted date-time.
 */
#include "zvsqlLiteral.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>
#include <mutex>

#include "dictionary/zvsdDatabase.h"
#include "zvsdDateTimeParser.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlStream.h"
#include "zvsqlVarCmp.h"

// ---------------------------------------------------------------------------------------------------------------
// Shared helpers.

TzvString zvQuotedWideStr(const TzvString& aText) {
  // A text such as x'y becomes 'x''y', and an empty text becomes a pair of quotes.
  TzvString result = u"'";
  for (char16_t c : aText) {
    result += c;
    if (c == u'\'') result += c;
  }
  return result + u"'";
}

// Each link from the node to its session may be absent. The answer is then false, so a node
// outside a running statement gets the strict rules.
bool zvSqlNonStrictAssignment(const TzvSqlNode* aNode) {
  if (aNode == nullptr || aNode->Owner() == nullptr || aNode->Owner()->Database() == nullptr) return false;
  TzvSqlAbstractDatabase* database = aNode->Owner()->Database()->ServerDatabase();
  if (database == nullptr || database->Session() == nullptr) return false;
  TzvString value;
  database->Session()->esoOptionGetEffective(u"NONSTRICTASSIGNMENT", value);
  return value == u"1";
}

namespace {

TzvString zvLitUpperAscii(TzvString aText) {
  for (char16_t& c : aText)
    c = zvUpCaseAscii(c);
  return aText;
}

// The text without one pair of enclosing single quotes.
TzvString zvLitUnquoted(const TzvString& aText) {
  // Both quotes must be present and be two different characters, so a lone quote comes back
  // unchanged. Doubled quotes inside the text stay doubled.
  if (aText.size() >= 2 && aText.front() == u'\'' && aText.back() == u'\'') return aText.substr(1, aText.size() - 2);
  return aText;
}

// Returns -1 for a character that is no hex digit; callers test for a negative result before they
// combine two digits.
int zvLitHexDigit(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Month arithmetic: the time of day is kept and the day clamped to the last day of the target month.
double zvLitAddMonths(double aDateTime, int64_t aMonths) {
  int year, month, day;
  zvDecodeDate(aDateTime, year, month, day);
  // Months are counted from year 0 with January as 0, so division and remainder give the target
  // directly. For 2024-01-31 plus 1 month the total is 2024 * 12 + 0 + 1 = 24289, which gives year
  // 2024 and remainder 1, so February; the day 31 is then cut to 29 because 2024 is a leap year.
  const int64_t total = int64_t(year) * 12 + (month - 1) + aMonths;
  // Keeps the result within January of year 1 (total 12) and December of year 9999 (total 119999).
  // Because a total below 12 is refused, the division and remainder below work on positive numbers
  // only.
  if (total < 12 || total > int64_t(9999) * 12 + 11) throw EIntOverflow(u"Integer overflow");
  const int newYear = static_cast<int>(total / 12), newMonth = static_cast<int>(total % 12) + 1;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = days[newMonth - 1];
  if (newMonth == 2 && zvIsLeapYear(newYear)) last = 29;
  if (day > last) day = last;
  // The cast truncates toward zero, so -1.25 splits into -1 and -0.25. The size of the fraction is
  // the time of day on either side of day 0, and it is put back with the sign of the new date. A
  // result that crosses day 0 therefore keeps its time.
  const double whole = static_cast<double>(static_cast<int64_t>(aDateTime));
  const double timePart = aDateTime - whole; // the fraction keeps the sign convention of the stored value
  const double date = zvEncodeDate(newYear, newMonth, day);
  return date >= 0 ? date + std::abs(timePart) : date - std::abs(timePart);
}

int32_t zvLitNegate(int32_t aValue) {
  // INT32_MIN has no positive counterpart in 32 bits, and negating it would be undefined
  // behaviour, so it is reported as an overflow.
  if (aValue == INT32_MIN) throw EIntOverflow(u"Integer overflow");
  return -aValue;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlLiteral

double TzvSqlLiteral::AddIntervalTo(TzvSqlContext*, double) {
  RaiseStatementError(u"Type mismatch");
}

double TzvSqlLiteral::SubtractIntervalFrom(TzvSqlContext*, double) {
  RaiseStatementError(u"Type mismatch");
}

void TzvSqlLiteral::GetValue(TzvSqlContext*, TzvVariant&) {
  // Reached only by a literal class that does not override GetValue; the message carries the class
  // name to show which one.
  RaiseNotImplemented(TzvString(ClassName()) + u".GetValue");
}

void TzvSqlLiteral::MatchType(TzvSqlContext*, TzvFieldType) {
  RaiseNotImplemented(TzvString(ClassName()) + u".MatchType");
}

void TzvSqlLiteral::Assign(const TzvSqlNode& aSource) {
  // The exact class is compared, so a derived or sibling class is refused too. The overrides call
  // this first and rely on it: their static_cast of the source is valid only because a mismatch
  // has already raised.
  if (std::u16string_view(aSource.ClassName()) != ClassName()) RaiseNotCompatible(aSource);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTextLiteral

TzvString TzvSqlTextLiteral::ValueStr() const {
  // An attached token wins over the stored string, which is why the setters reset whichever of the
  // two they do not set.
  return FValue != nullptr ? TokenToStrW(FValue) : FValueStr;
}

void TzvSqlTextLiteral::SetValueStr(const TzvString& aText) {
  // Setting the same text keeps the token, and with it the source location and any finished
  // conversion. A subclass whose value depends on more than the text must clear Converted itself
  // after calling this.
  if (aText == ValueStr()) return;
  FValueStr = aText;
  FValue = nullptr;
  Converted = false;
}

void TzvSqlTextLiteral::SetToken(PTokenRecord aToken) {
  FValue = aToken;
  // The old string is dropped so that it cannot reappear as the value if the token is later set to
  // null.
  FValueStr.clear();
  Converted = false;
}

TzvString TzvSqlTextLiteral::LocationStr() const {
  return FValue != nullptr ? TokenToLocationStrW(FValue) : TzvString();
}

void TzvSqlTextLiteral::Assign(const TzvSqlNode& aSource) {
  TzvSqlLiteral::Assign(aSource);
  SetValueStr(static_cast<const TzvSqlTextLiteral&>(aSource).ValueStr());
}

bool TzvSqlTextLiteral::SameText(const TzvSqlNode* aNode) const {
  // The class check comes first because the cast below needs a text literal. The texts are
  // compared without regard to ASCII case and without converting them, so two spellings of one
  // value count as different.
  if (aNode == nullptr || std::u16string_view(aNode->ClassName()) != ClassName()) return false;
  return zvSameTextAscii(ValueStr(), static_cast<const TzvSqlTextLiteral*>(aNode)->ValueStr());
}

int32_t TzvSqlTextLiteral::GetVersion() const {
  const TzvString text = ValueStr();
  return zvSqlTextVersion({&text});
}

void TzvSqlTextLiteral::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The version given to the writer is computed from the very text being written, so the two
  // agree.
  aStream.WriteText(ValueStr(), GetVersion());
}

void TzvSqlTextLiteral::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetValueStr(aStream.ReadText());
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlBlobLiteral

void TzvSqlBlobLiteral::AddValueNewFormat(PTokenRecord aToken) {
  // Add all the parts of a literal before ValueNewFormatStr or a conversion runs. Those collapse
  // the list into the cached string, and a part added afterwards starts a new list that replaces
  // that string instead of extending it.
  ValueNewFormatList.push_back(aToken);
  Converted = false;
}

TzvString TzvSqlBlobLiteral::NewFormatText() const {
  // Reads the text without touching the token list, so the const methods (Equals, SaveToStream)
  // can use it. A non-empty list takes precedence over the cached string.
  if (ValueNewFormatList.empty()) return FValueNewFormatStr;
  if (ValueNewFormatList.size() == 1) return TokenToStrW(ValueNewFormatList[0]);
  // Adjacent parts (X'0A' 'FF') join inside one pair of quotes, so the text converts and prints as X'0AFF'.
  TzvString text = u"'";
  for (PTokenRecord token : ValueNewFormatList)
    text += TokenToStrStripQW(token);
  return text + u"'";
}

TzvString TzvSqlBlobLiteral::ValueNewFormatStr() {
  if (!ValueNewFormatList.empty()) {
    // The string must be built before the list is cleared, since NewFormatText reads the tokens
    // from that list.
    FValueNewFormatStr = NewFormatText();
    ValueNewFormatList.clear();
  }
  return FValueNewFormatStr;
}

void TzvSqlBlobLiteral::SetValueNewFormatStr(const TzvString& aText) {
  ValueNewFormatList.clear();
  FValueNewFormatStr = aText;
  Converted = false;
}

TzvString TzvSqlBlobLiteral::ValueOldFormatStr() const {
  return FValueOldFormat != nullptr ? TokenToStrW(FValueOldFormat) : FValueOldFormatStr;
}

void TzvSqlBlobLiteral::SetValueOldFormat(PTokenRecord aToken) {
  FValueOldFormat = aToken;
  FValueOldFormatStr.clear();
  Converted = false;
}

void TzvSqlBlobLiteral::SetValueOldFormatStr(const TzvString& aText) {
  FValueOldFormat = nullptr;
  FValueOldFormatStr = aText;
  Converted = false;
}

// Decodes the hex digits between the first and last character of the text. '0AFF' has 6
// characters, so FSize is (6 - 2) / 2 = 2 and the bytes are 10 and 255. RawValue and Converted are
// set only at the end, so after an exception the next call decodes again and raises again.
void TzvSqlBlobLiteral::Convert() {
  if (Converted) return;
  const TzvString oldText = ValueOldFormatStr();
  TzvString text;
  // The bracket form wins when both forms hold text. It may be empty: [] gives zero bytes, whereas
  // an empty quoted form is refused below.
  if (!oldText.empty()) {
    text = oldText;
    FSize = static_cast<int32_t>((text.size() >= 2 ? text.size() - 2 : 0) / 2);
  } else {
    text = ValueNewFormatStr();
    if (text.size() <= 2) throw EzvInternalSQLException(u"BLOB literal can't be empty");
    if (text.size() % 2 != 0) throw EzvInternalSQLException(u"BLOB literal does not have an even number of characters");
    FSize = static_cast<int32_t>((text.size() - 2) / 2);
  }
  TzvBytes bytes(static_cast<size_t>(FSize));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Index 0 holds the opening delimiter, so byte i takes the characters at 1 + 2i and 2 + 2i.
    // The size computed above keeps both inside the closing delimiter.
    const char16_t hi = text[1 + 2 * i], lo = text[2 + 2 * i];
    const int h = zvLitHexDigit(hi), l = zvLitHexDigit(lo);
    if (h < 0 || l < 0)
      throw EzvInternalSQLException(u"Invalid character in BLOB literal: " + TzvString(1, h < 0 ? hi : lo));
    bytes[i] = static_cast<uint8_t>(h * 16 + l);
  }
  RawValue = std::move(bytes);
  Converted = true;
}

int32_t TzvSqlBlobLiteral::GetSize(TzvSqlContext*) {
  Convert();
  return FSize;
}

void TzvSqlBlobLiteral::GetValue(TzvSqlContext*, TzvVariant& aValue) {
  Convert();
  aValue = TzvVariant(RawValue);
}

TzvString TzvSqlBlobLiteral::ToString() const {
  static const char16_t digits[] = u"0123456789ABCDEF";
  TzvString text = u"[";
  for (uint8_t b : RawValue) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text + u"]";
}

bool TzvSqlBlobLiteral::Equals(const TzvSqlNode* aNode) const {
  // Texts are compared, not bytes, so [0AFF] and '0AFF' are unequal although both decode to the
  // same two bytes. Case does not matter, and a literal given in several parts equals the same
  // literal given in one.
  const auto* other = dynamic_cast<const TzvSqlBlobLiteral*>(aNode);
  return other != nullptr && zvSameTextAscii(NewFormatText(), other->NewFormatText()) &&
         zvSameTextAscii(ValueOldFormatStr(), other->ValueOldFormatStr());
}

void TzvSqlBlobLiteral::Assign(const TzvSqlNode& aSource) {
  TzvSqlLiteral::Assign(aSource);
  const auto& source = static_cast<const TzvSqlBlobLiteral&>(aSource);
  // Both forms are copied even when one is empty, because a text left over in this node could
  // otherwise decide the value. Each setter also clears Converted.
  SetValueNewFormatStr(source.NewFormatText());
  SetValueOldFormatStr(source.ValueOldFormatStr());
}

void TzvSqlBlobLiteral::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The quoted form goes first and the bracket form second; LoadFromStream reads two strings in
  // that order.
  aStream.WriteLString(NewFormatText());
  aStream.WriteLString(ValueOldFormatStr());
}

void TzvSqlBlobLiteral::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetValueNewFormatStr(aStream.ReadLString());
  SetValueOldFormatStr(aStream.ReadLString());
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlBooleanLiteral

void TzvSqlBooleanLiteral::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  if (aExpectedType != TzvFieldType::zvtBoolean) RaiseTypeMismatch(u"");
}

TzvString TzvSqlBooleanLiteral::ToString() const {
  if (FValue.IsNull()) return u" NULL";
  return FValue.AsBoolean() ? u" TRUE" : u" FALSE";
}

bool TzvSqlBooleanLiteral::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlBooleanLiteral*>(aNode);
  return other != nullptr && other->FValue == FValue;
}

void TzvSqlBooleanLiteral::Assign(const TzvSqlNode& aSource) {
  TzvSqlLiteral::Assign(aSource);
  FValue = static_cast<const TzvSqlBooleanLiteral&>(aSource).FValue;
}

void TzvSqlBooleanLiteral::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The byte 2 must go together with version 2 from GetVersion, which tests the same null
  // condition. Changing one without the other makes the stream unreadable.
  if (FValue.IsNull())
    aStream.WriteByte(2);
  else
    aStream.WriteBool(FValue.AsBoolean());
}

void TzvSqlBooleanLiteral::LoadFromStream(TzvSqlPSMReader& aStream) {
  if (aStream.Version() == 1) {
    FValue = TzvVariant(aStream.ReadBool());
    return;
  }
  // Version 2 holds a state byte. Any other version past the first is mapped to 3, so it fails the
  // range test together with bad bytes, and nothing is read for it.
  const uint8_t state = aStream.Version() == 2 ? aStream.ReadByte() : 3;
  if (state > 2) TzvSqlPSMReader::RaiseInvalid(u"Boolean literal");
  FValue = state == 2 ? TzvVariant::Null() : TzvVariant(state == 1);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlDateLiteral

void TzvSqlDateLiteral::ConvertValue() {
  const TzvString text = ValueStr();
  // The text is checked before it is parsed, and the error does not return. DateValue and
  // Converted therefore change only for a valid date.
  if (!IsValidDate(text)) RaiseStatementError(u"Syntax error in date literal" + LocationStr());
  DateValue = ParseDate(text);
  Converted = true;
}

void TzvSqlDateLiteral::GetValue(TzvSqlContext*, TzvVariant& aValue) {
  if (!Converted) ConvertValue();
  aValue = TzvVariant::Date(DateValue);
}

void TzvSqlDateLiteral::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  if (aExpectedType != TzvFieldType::zvtDate && aExpectedType != TzvFieldType::zvtDateTime) RaiseTypeMismatch(u"");
  // Converting here makes a malformed date fail at type matching, before its value is asked for.
  // GetValue then reuses the result.
  if (!Converted) ConvertValue();
}

bool TzvSqlDateLiteral::Equals(const TzvSqlNode* aNode) const {
  return SameText(aNode);
}

void TzvSqlDateLiteral::Assign(const TzvSqlNode& aSource) {
  TzvSqlTextLiteral::Assign(aSource);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlGuidLiteral

TzvString TzvSqlGuidLiteral::UpperText() const {
  return zvLitUpperAscii(zvLitUnquoted(ValueStr()));
}

void TzvSqlGuidLiteral::Convert() {
  // Runs only from MatchType, so FNativeValue is filled once the literal has been matched against
  // a GUID type. GetValue works from the text and does not need it.
  if (Converted) return;
  FNativeValue = zvStringToGuid(UpperText());
  Converted = true;
}

void TzvSqlGuidLiteral::GetValue(TzvSqlContext*, TzvVariant& aValue) {
  aValue = TzvVariant(UpperText());
}

void TzvSqlGuidLiteral::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  if (aExpectedType != TzvFieldType::zvtGuid) RaiseTypeMismatch(u"");
  Convert();
}

TzvString TzvSqlGuidLiteral::ToString() const {
  return u" GUID " + zvQuotedWideStr(UpperText());
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFloatLiteral

TzvString TzvSqlFloatLiteral::FloatText() const {
  // The sign is kept apart from the text. Setting Negated does not clear Converted, so it has to
  // be set before the first conversion.
  return Negated ? u"-" + ValueStr() : ValueStr();
}

void TzvSqlFloatLiteral::SetText(const TzvString& aText) {
  Negated = false;
  SetValueStr(aText);
  // SetValueStr returns early on equal text and would leave the old value in place. With text 1.5
  // and Negated set the value is -1.5; setting 1.5 again clears only the sign, so the conversion
  // must be repeated.
  Converted = false;
}

// The nearest double to a float literal's text (digits, at most one ".", an optional exponent, an optional leading
// "-"), read in one rounding step. False for any other text and for values beyond the double range, which take the
// general conversion.
static bool zvLitFloatTextToDouble(std::string_view aAscii, double& aValue) noexcept {
  if (aAscii.empty()) return false;
  const char* const end = aAscii.data() + aAscii.size();
  const auto r = std::from_chars(aAscii.data(), end, aValue, std::chars_format::general);
  // The whole text must be consumed: 1.5x would otherwise pass as 1.5, because from_chars stops at
  // the first character it cannot use.
  return r.ec == std::errc() && r.ptr == end;
}

// The text as ASCII (a character outside ASCII becomes "?", which neither reading accepts); whether it holds an
// exponent.
static bool zvLitFloatAscii(const TzvString& aText, char* aAscii) noexcept {
  bool exponent = false;
  // Writes exactly one char per character and no terminator, so the buffer must hold at least
  // aText.size() chars and callers must pass the length along.
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char16_t c = aText[i];
    aAscii[i] = c < 128 ? static_cast<char>(c) : '?';
    exponent = exponent || c == u'E' || c == u'e';
  }
  return exponent;
}

void TzvSqlFloatLiteral::ReadDigits(std::string_view aAscii, bool aExponent) {
  // Marked as read before anything can fail, so a text without a decimal form is not tried again
  // on each ExactDigits call. FmtBcdValueValid alone tells whether there is a result.
  FmtBcdRead = true;
  FmtBcdValueValid = false;
  if (aExponent || aAscii.size() <= 2) return;
  TBcd bcd;
  if (_TryStrToBcd2(aAscii, bcd, '.')) {
    FmtBcdValue = bcd;
    FmtBcdValueValid = true;
    // From 19 digits on the literal becomes a decimal, so that digits a double cannot hold
    // survive: 1234567890123456789.5 has 20. The type is set only after FmtBcdValue is filled, and
    // the size, decimals and value methods depend on that.
    if (bcd.Precision >= 19) FType = TzvFieldType::zvtFmtBCD;
  }
}

// A short plain decimal (at most 15 digits and one ".", nothing else) read straight from its characters: its digits
// as an integer below 2^53 and a power of ten up to 10^15 are both exact doubles, so their quotient is the nearest
// double to the text, the value the general reading gives. False for any other text.
static bool zvLitShortDecimal(const char16_t* aText, std::size_t aLength, double& aValue) noexcept {
  static constexpr double cPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  // 16 characters are 15 digits and a point. Sixteen digits without a point also pass here and are
  // refused by the count below; their sum still fits in 64 bits.
  if (aLength == 0 || aLength > 16) return false;
  uint64_t digits = 0;
  int32_t count = 0;
  int32_t places = -1; // digits after the point; -1 before it
  for (std::size_t i = 0; i < aLength; ++i) {
    const char16_t c = aText[i];
    if (c >= u'0' && c <= u'9') {
      digits = digits * 10 + static_cast<uint64_t>(c - u'0');
      ++count;
      if (places >= 0) ++places;
    } else if (c == u'.' && places < 0) {
      places = 0;
    } else {
      return false;
    }
  }
  if (count == 0 || count > 15) return false;
  // For 1234.25 digits is 123425 and places is 2, so the result is 123425 / 100. A text without a
  // point leaves places at -1 and is divided by 1.
  aValue = static_cast<double>(digits) / cPowersOfTen[places > 0 ? places : 0];
  return true;
}

bool TzvSqlFloatLiteral::ShortDecimalValue(PTokenRecord aToken, double& aValue) {
  return aToken != nullptr && zvLitShortDecimal(TokenBuffer(aToken), aToken->Len, aValue);
}

void TzvSqlFloatLiteral::Convert() {
  if (Converted) return;
  // The common short literal of a token ("1234.25") is read without a copy of its text; its type is DOUBLE (fewer
  // than 19 characters) and its exact digits are read only when asked for, as below.
  if (FValue != nullptr && zvLitShortDecimal(TokenBuffer(FValue), FValue->Len, DoubleValue)) {
    // The short reading accepts no sign, so it is applied to the value here. The general path
    // below gets it as part of the text from FloatText.
    if (Negated) DoubleValue = -DoubleValue;
    FmtBcdRead = false;
    FmtBcdValueValid = false;
    FType = TzvFieldType::zvtDouble;
    Converted = true;
    return;
  }
  const TzvString text = FloatText();
  // Forgets the exact digits and the type of a previous text; ExactDigits would otherwise return
  // the old number.
  FmtBcdRead = false;
  FmtBcdValueValid = false;
  FType = TzvFieldType::zvtDouble;
  // One ASCII copy serves both readings.
  char small[64];
  std::string large;
  char* ascii = small;
  // Texts of up to 64 characters use the stack buffer and need no allocation. The string must
  // outlive the view built on it, so it is declared at this level.
  if (text.size() > sizeof(small)) {
    large.resize(text.size());
    ascii = large.data();
  }
  const bool exponent = zvLitFloatAscii(text, ascii);
  const std::string_view view(ascii, text.size());
  // A decimal value's precision never exceeds the text's length: below 19 characters the type is DOUBLE whatever
  // the digits, and they are read only when asked for (ExactDigits).
  if (text.size() >= 19) ReadDigits(view, exponent);
  double direct;
  if (zvLitFloatTextToDouble(view, direct)) {
    // The value is parsed into a local first, so DoubleValue changes only when the reading
    // succeeds.
    DoubleValue = direct;
    Converted = true;
    return;
  }
  long double value;
  if (zvTryTextToFloat(text, zvInvariantFormatSettings(), value)) {
    DoubleValue = static_cast<double>(value);
    Converted = true;
  }
}

const TBcd* TzvSqlFloatLiteral::ExactDigits() {
  // Converting first settles FType and resets FmtBcdRead if the text has changed. The pointer
  // returned refers to a field of this literal, so a later conversion of a new text overwrites
  // what it points to.
  Convert();
  if (!FmtBcdRead) {
    const TzvString text = FloatText();
    std::string ascii(text.size(), '\0');
    const bool exponent = zvLitFloatAscii(text, ascii.data());
    const TzvFieldType type = FType;
    ReadDigits(ascii, exponent);
    FType = type; // fewer than 19 characters: the type stays
  }
  return FmtBcdValueValid ? &FmtBcdValue : nullptr;
}

TzvFieldType TzvSqlFloatLiteral::GetType(TzvSqlContext*) {
  Convert();
  return FType;
}

int32_t TzvSqlFloatLiteral::GetSize(TzvSqlContext*) {
  Convert();
  // For a decimal the size is its digit count; a double reports a fixed 4 here and in GetDecimals.
  if (FType == TzvFieldType::zvtBCD || FType == TzvFieldType::zvtFmtBCD) return FmtBcdValue.Precision;
  return 4;
}

int32_t TzvSqlFloatLiteral::GetDecimals(TzvSqlContext*) {
  Convert();
  if (FType == TzvFieldType::zvtBCD || FType == TzvFieldType::zvtFmtBCD) return zvBcdPlaces(FmtBcdValue);
  return 4;
}

void TzvSqlFloatLiteral::GetValue(TzvSqlContext*, TzvVariant& aValue) {
  Convert();
  if (FType == TzvFieldType::zvtFmtBCD)
    zvFmtBcdToVariant(FmtBcdValue, aValue);
  else
    aValue = TzvVariant(DoubleValue);
}

void TzvSqlFloatLiteral::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  const int32_t t = static_cast<int32_t>(aExpectedType);
  // Tests a range of enum values, so it depends on the declaration order of TzvFieldType: a type
  // inserted between zvtByte and zvtCurrency is accepted as numeric without any change here.
  const bool numeric =
      (t >= static_cast<int32_t>(TzvFieldType::zvtByte) && t <= static_cast<int32_t>(TzvFieldType::zvtCurrency)) ||
      aExpectedType == TzvFieldType::zvtRecRev || aExpectedType == TzvFieldType::zvtBCD ||
      aExpectedType == TzvFieldType::zvtFmtBCD;
  if (!numeric) RaiseTypeMismatch(u"");
}

bool TzvSqlFloatLiteral::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlFloatLiteral*>(aNode);
  // Compares the signed texts, so 1.5 and 1.50 are unequal while 1E5 and 1e5 are equal.
  return other != nullptr && zvSameTextAscii(FloatText(), other->FloatText());
}

void TzvSqlFloatLiteral::Assign(const TzvSqlNode& aSource) {
  TzvSqlLiteral::Assign(aSource);
  // The sign moves into the text: a source 1.5 with Negated set arrives as the text -1.5 with
  // Negated clear. The value is the same, and FloatText gives the same result for both nodes.
  SetText(static_cast<const TzvSqlFloatLiteral&>(aSource).FloatText());
}

int32_t TzvSqlFloatLiteral::GetVersion() const {
  const TzvString text = FloatText();
  return zvSqlTextVersion({&text});
}

void TzvSqlFloatLiteral::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // Negated is not streamed on its own; it travels as the leading minus of the text, and SetText
  // leaves the flag clear on loading.
  aStream.WriteText(FloatText(), GetVersion());
}

void TzvSqlFloatLiteral::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetText(aStream.ReadText());
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlIntegerLiteral

void TzvSqlIntegerLiteral::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  const int32_t t = static_cast<int32_t>(aExpectedType);
  // The same enum range as for float literals, with the same dependence on declaration order. The
  // switch adds the string and decimal types outside it.
  if (t >= static_cast<int32_t>(TzvFieldType::zvtByte) && t <= static_cast<int32_t>(TzvFieldType::zvtCurrency)) return;
  switch (aExpectedType) {
  case TzvFieldType::zvtShortString:
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtWideString:
  case TzvFieldType::zvtBCD:
  case TzvFieldType::zvtFmtBCD:
    return;
  case TzvFieldType::zvtBoolean:
    // A boolean target accepts an integer only when the session allows non-strict assignment; the
    // error names that option to the user.
    if (zvSqlNonStrictAssignment(this)) return;
    RaiseTypeMismatch(
        u" (Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query if needed.)");
  default:
    RaiseTypeMismatch(u"");
  }
}

TzvString TzvSqlIntegerLiteral::ToString() const {
  TzvString text = u" ";
  text += TzvVariant(FValue).ToString();
  return text;
}

bool TzvSqlIntegerLiteral::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlIntegerLiteral*>(aNode);
  return other != nullptr && other->FValue == FValue;
}

void TzvSqlIntegerLiteral::Assign(const TzvSqlNode& aSource) {
  TzvSqlLiteral::Assign(aSource);
  FValue = static_cast<const TzvSqlIntegerLiteral&>(aSource).FValue;
}

void TzvSqlIntegerLiteral::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt64(FValue);
}

void TzvSqlIntegerLiteral::LoadFromStream(TzvSqlPSMReader& aStream) {
  FValue = aStream.ReadInt64();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlIntervalLiteral

const char16_t* zvSqlIntervalDefName(TzvSqlIntervalDef aDef) noexcept {
  // Indexed by the enum value, so the names must keep the order of TzvSqlIntervalDef. A new field
  // needs an entry here, a higher bound below and a higher limit in LoadFromStream.
  static const char16_t* const names[] = {u"Unspec", u"YEAR", u"MONTH", u"DAY", u"HOUR", u"MINUTE", u"SECOND"};
  const auto i = static_cast<size_t>(aDef);
  return i < 7 ? names[i] : u"Unspec";
}

TzvSqlIntervalLiteral::~TzvSqlIntervalLiteral() {
  if (FFactor != nullptr) FFactor->Free();
}

void TzvSqlIntervalLiteral::SetFactor(TzvSqlFac* aFactor) {
  // The literal owns its factor, so the old one is freed before the new one is stored. aFactor
  // must therefore be null or a different object from the current factor.
  if (FFactor != nullptr) FFactor->Free();
  FFactor = aFactor;
  Converted = false;
}

namespace {

// The reader of one interval text: numbers are the digits of a run (ExtractInt), separators must be where the
// qualifier puts them.
struct TzvIntervalText {
  TzvString Body; // the text between the quotes
  size_t Pos = 0;

  [[noreturn]] static void Fail(const TzvString& aDetail) {
    TzvSqlNode::RaiseStatementError(u"Syntax error in interval literal" + aDetail);
  }
  // The number up to aSeparator (the rest when aSeparator is 0); a missing separator fails with aDetail.
  int32_t Next(char16_t aSeparator, const char16_t* aDetail) {
    // For DAY TO MINUTE the text 1 02:30 is read in three calls: up to the blank gives 1, up to
    // the colon gives 2, and the rest gives 30. Each call leaves Pos just behind the separator it
    // consumed.
    size_t end = Body.size();
    if (aSeparator != 0) {
      end = Body.find(aSeparator, Pos);
      if (end == TzvString::npos) Fail(aDetail);
    }
    const std::u16string_view run(Body.data() + Pos, end - Pos);
    Pos = aSeparator != 0 ? end + 1 : Body.size();
    // Nothing between two separators, or after the last one, counts as 0 and is not an error.
    if (run.empty()) return 0;
    return ExtractInt(run, 1, static_cast<int>(run.size()));
  }
  // Seconds, then milliseconds after an optional ".".
  void Seconds(int32_t& aSeconds, int32_t& aMSecs) {
    // The part after the point is a whole number of milliseconds, not a decimal fraction: 12.500
    // gives 12 seconds and 500 milliseconds, 12.5 gives 12 seconds and 5 milliseconds.
    if (Body.find(u'.', Pos) != TzvString::npos) {
      aSeconds = Next(u'.', u"");
      aMSecs = Next(0, u"");
    } else
      aSeconds = Next(0, u"");
  }
};

} // namespace

void TzvSqlIntervalLiteral::Convert(TzvSqlContext* aContext) {
  if (Converted) return;
  TzvString text;
  // A factor takes precedence over the literal's own text. A null value becomes an empty text,
  // which reads as 0 for a single field such as DAY but fails for DAY TO HOUR, where the blank is
  // missing.
  if (FFactor != nullptr) {
    TzvVariant value;
    FFactor->GetValue(aContext, value);
    text = value.IsNull() || value.IsEmpty() ? TzvString() : zvVarToOleStr(value);
  } else
    text = ValueStr();
  // A parameter value normally comes without quotes. Adding them gives both sources the same
  // shape, so the check and the substr below can skip the first and last character in either case.
  if (text.empty() || text.front() != u'\'') text = u"'" + text + u"'";
  // Only the character set is checked here; whether a separator stands in the right place is
  // decided by the qualifier further down. Writing the bound as i + 1 avoids an unsigned wrap on
  // short texts.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char16_t c = text[i];
    if (!(c == u' ' || c == u'-' || c == u'.' || c == u':' || (c >= u'0' && c <= u'9')))
      throw EzvInternalSQLException(u"Invalid character in interval literal" + LocationStr() + u":" + TzvString(1, c));
  }
  TzvIntervalText t;
  t.Body = text.size() >= 2 ? text.substr(1, text.size() - 2) : TzvString();
  using D = TzvSqlIntervalDef;
  // Each qualifier fills only some fields, and a failed conversion may have left others set, so
  // all of them start from 0.
  Y1 = M1 = D1 = H1 = S1 = MS1 = 0;
  const D s = FStartDef, e = FEndDef;
  static const char16_t* const dash = u": \"-\" expected";
  static const char16_t* const blank = u": \" \" expected.";
  static const char16_t* const colon = u": \":\" expected.";
  // The pair of start and end field selects the layout, and a pair not listed, such as MONTH TO
  // DAY, fails in the last branch. M1 serves two purposes: months after YEAR or for MONTH alone,
  // minutes in the time layouts.
  if (s == D::iYear && e == D::iUnspec)
    Y1 = t.Next(0, u"");
  else if (s == D::iYear && e == D::iMonth) {
    Y1 = t.Next(u'-', dash);
    M1 = t.Next(0, u"");
  } else if (s == D::iMonth && e == D::iUnspec)
    M1 = t.Next(0, u"");
  else if (s == D::iDay && e == D::iUnspec)
    D1 = t.Next(0, u"");
  else if (s == D::iDay && e == D::iHour) {
    D1 = t.Next(u' ', blank);
    H1 = t.Next(0, u"");
  } else if (s == D::iDay && e == D::iMinute) {
    D1 = t.Next(u' ', blank);
    H1 = t.Next(u':', colon);
    M1 = t.Next(0, u"");
  } else if (s == D::iDay && e == D::iSecond) {
    D1 = t.Next(u' ', blank);
    H1 = t.Next(u':', colon);
    M1 = t.Next(u':', colon);
    t.Seconds(S1, MS1);
  } else if (s == D::iHour && e == D::iUnspec)
    H1 = t.Next(0, u"");
  else if (s == D::iHour && e == D::iMinute) {
    H1 = t.Next(u':', colon);
    M1 = t.Next(0, u"");
  } else if (s == D::iHour && e == D::iSecond) {
    H1 = t.Next(u':', colon);
    M1 = t.Next(u':', colon);
    t.Seconds(S1, MS1);
  } else if (s == D::iMinute && e == D::iUnspec)
    M1 = t.Next(0, u"");
  else if (s == D::iMinute && e == D::iSecond) {
    M1 = t.Next(u':', colon);
    t.Seconds(S1, MS1);
  } else if (s == D::iSecond && e == D::iUnspec) {
    // A colon passes the character check above, so it is refused here with a hint on how to write
    // the milliseconds.
    if (t.Body.find(u':') != TzvString::npos) TzvIntervalText::Fail(u"Use \".\" to specify milliseconds.");
    t.Seconds(S1, MS1);
  } else
    TzvIntervalText::Fail(u"");
  // Set last, so a text that failed is parsed again, and reported again, on the next use.
  Converted = true;
}

double TzvSqlIntervalLiteral::Apply(TzvSqlContext* aContext, double aDateTime, int32_t aSign) {
  Convert(aContext);
  using D = TzvSqlIntervalDef;
  // Each time field is negated separately, because OffsetTime takes them as separate signed
  // arguments.
  const auto sgn = [aSign](int32_t v) { return aSign > 0 ? v : zvLitNegate(v); };
  const auto months = [&](int64_t aMonths) {
    // The sum is built in 64 bits, so a large year count cannot wrap before it is tested. For
    // '1-6' YEAR TO MONTH it is 1 * 12 + 6 = 18.
    if (aMonths > INT32_MAX || aMonths < INT32_MIN) throw EIntOverflow(u"Integer overflow");
    return zvLitAddMonths(aDateTime, aSign > 0 ? aMonths : -aMonths);
  };
  const D s = FStartDef, e = FEndDef;
  switch (s) {
  case D::iYear:
    return months(int64_t(Y1) * 12 + (e == D::iMonth ? M1 : 0));
  case D::iMonth:
    return months(M1);
  case D::iDay: {
    // The time fields are applied first and the whole days are added afterwards as a plain number,
    // since one day is 1.0 in a date-time value. For '1 12' DAY TO HOUR that is a shift of 12
    // hours and then plus 1. D1 is negated as a double, so it needs no overflow check.
    double result = aDateTime;
    if (e == D::iHour)
      result = OffsetTime(aDateTime, sgn(H1), 0, 0, 0);
    else if (e == D::iMinute)
      result = OffsetTime(aDateTime, sgn(H1), sgn(M1), 0, 0);
    else if (e == D::iSecond)
      result = OffsetTime(aDateTime, sgn(H1), sgn(M1), sgn(S1), sgn(MS1));
    return result + (aSign > 0 ? double(D1) : -double(D1));
  }
  case D::iHour:
    if (e == D::iMinute) return OffsetTime(aDateTime, sgn(H1), sgn(M1), 0, 0);
    if (e == D::iSecond) return OffsetTime(aDateTime, sgn(H1), sgn(M1), sgn(S1), sgn(MS1));
    return OffsetTime(aDateTime, sgn(H1), 0, 0, 0);
  case D::iMinute:
    if (e == D::iSecond) return OffsetTime(aDateTime, 0, sgn(M1), sgn(S1), sgn(MS1));
    return OffsetTime(aDateTime, 0, sgn(M1), 0, 0);
  case D::iSecond:
    return OffsetTime(aDateTime, 0, 0, sgn(S1), sgn(MS1));
  default:
    // Convert has already refused a qualifier without a start field, so this branch only closes
    // the switch for values outside the cases above.
    TzvIntervalText::Fail(u"");
  }
}

double TzvSqlIntervalLiteral::AddIntervalTo(TzvSqlContext* aContext, double aDateTime) {
  // A negated interval swaps the two directions: adding INTERVAL - '1' DAY moves the date back one
  // day, and subtracting it moves the date forward.
  return Apply(aContext, aDateTime, FNegated ? -1 : 1);
}

double TzvSqlIntervalLiteral::SubtractIntervalFrom(TzvSqlContext* aContext, double aDateTime) {
  return Apply(aContext, aDateTime, FNegated ? 1 : -1);
}

void TzvSqlIntervalLiteral::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  // The literal matches date types rather than zvtInterval, as it is applied to a date-time value.
  // Converting here reports a malformed interval text at type matching.
  if (aExpectedType != TzvFieldType::zvtDate && aExpectedType != TzvFieldType::zvtDateTime) RaiseTypeMismatch(u"");
  Convert(aContext);
}

TzvString TzvSqlIntervalLiteral::ToString() const {
  TzvString text = u" INTERVAL ";
  if (FNegated) text += u"- ";
  // A parameter gives the value: printed as its marker, so the text parses again.
  text += (FFactor != nullptr ? TzvString(u"?") : ValueStr()) + u" " + zvSqlIntervalDefName(FStartDef);
  if (FEndDef != TzvSqlIntervalDef::iUnspec) text += TzvString(u" TO ") + zvSqlIntervalDefName(FEndDef);
  return text;
}

bool TzvSqlIntervalLiteral::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlIntervalLiteral*>(aNode);
  return other != nullptr && SameText(aNode) && other->FStartDef == FStartDef && other->FEndDef == FEndDef &&
         other->FNegated == FNegated;
}

void TzvSqlIntervalLiteral::Assign(const TzvSqlNode& aSource) {
  TzvSqlTextLiteral::Assign(aSource);
  const auto& source = static_cast<const TzvSqlIntervalLiteral&>(aSource);
  FStartDef = source.FStartDef;
  FEndDef = source.FEndDef;
  FNegated = source.FNegated;
  // Needed although the text setter also clears the flag, because that setter does nothing for
  // equal text. Copying '5' HOUR over '5' DAY would otherwise keep the fields parsed for DAY.
  Converted = false;
}

void TzvSqlIntervalLiteral::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The end field is written before the start field, and LoadFromStream reads them in that order.
  aStream.WriteInt(static_cast<int32_t>(FEndDef));
  aStream.WriteInt(static_cast<int32_t>(FStartDef));
  TzvSqlTextLiteral::SaveToStream(aStream);
  aStream.WriteBool(FNegated);
}

void TzvSqlIntervalLiteral::LoadFromStream(TzvSqlPSMReader& aStream) {
  const int32_t endDef = aStream.ReadInt(), startDef = aStream.ReadInt();
  // Both numbers are checked before the casts, so the enums hold only declared values. A pair that
  // is in range but has no layout, such as MINUTE TO YEAR, loads and fails later in Convert.
  if (endDef < 0 || endDef > 6 || startDef < 0 || startDef > 6) TzvSqlPSMReader::RaiseInvalid(u"interval qualifier");
  FEndDef = static_cast<TzvSqlIntervalDef>(endDef);
  FStartDef = static_cast<TzvSqlIntervalDef>(startDef);
  TzvSqlTextLiteral::LoadFromStream(aStream);
  FNegated = aStream.ReadBool();
  Converted = false;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNullLiteral

TzvFieldType TzvSqlNullLiteral::GetType(TzvSqlContext* aContext) {
  // A missing context is treated like one that does not allow NULL, so both raise the error.
  if (aContext != nullptr && aContext->AllowNull) return TzvFieldType::zvtBoolean;
  throw EzvInternalSQLException(u"Literal NULL cannot be used in this context");
}

void zvsqlRegisterLiterals() {
  // Each concrete literal class of this module is registered here; a new one needs its own line to
  // take part in streaming.
  RegisterNodeType<TzvSqlBlobLiteral>();
  RegisterNodeType<TzvSqlBooleanLiteral>();
  RegisterNodeType<TzvSqlDateLiteral>();
  RegisterNodeType<TzvSqlGuidLiteral>();
  RegisterNodeType<TzvSqlFloatLiteral>();
  RegisterNodeType<TzvSqlIntegerLiteral>();
  RegisterNodeType<TzvSqlIntervalLiteral>();
  RegisterNodeType<TzvSqlNullLiteral>();
}
