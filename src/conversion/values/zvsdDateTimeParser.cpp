// SQL date and time literals. See the header for the layouts.
#include "zvsdDateTimeParser.h"

#include "zvllStreams.h" // EIntOverflow

#include <cstddef>

namespace {

constexpr int32_t kMaxInt32 = 2147483647;

// The text without its enclosing quotes, and its layout length: the length before removal minus 2 when quotes were
// removed (so a lone "'" has length -1 and never matches a layout).
struct TzvLiteral {
  std::u16string_view Text;
  int Length;
};

TzvLiteral Unquote(std::u16string_view aText) noexcept {
  const int n = static_cast<int>(aText.size());
  if (n >= 1 && aText.front() == u'\'' && aText.back() == u'\'') {
    return {n >= 2 ? aText.substr(1, aText.size() - 2) : std::u16string_view(), n - 2};
  }
  return {aText, n};
}

// Character at the 1-based position; the caller has checked the length.
inline char16_t At(std::u16string_view aText, int aPos) noexcept {
  return aText[static_cast<size_t>(aPos - 1)];
}

// ExtractInt for fields whose positions the layout check has already proven present. Fields are at most four
// characters, so no overflow is possible.
int Field(std::u16string_view aText, int aPos, int aCount) noexcept {
  int v = 0;
  for (int i = 0; i < aCount; ++i) {
    const char16_t c = At(aText, aPos + i);
    if (c >= u'0' && c <= u'9') v = v * 10 + (c - u'0');
  }
  return v;
}

int Milliseconds(const TzvLiteral& aLit, int aLength, int aDotPos) noexcept {
  return (aLit.Length == aLength && At(aLit.Text, aDotPos) == u'.') ? Field(aLit.Text, aDotPos + 1, 3) : 0;
}

bool TryDateFields(const TzvLiteral& aLit, TDateTime& aDate) noexcept {
  return zvTryEncodeDate(Field(aLit.Text, 1, 4), Field(aLit.Text, 6, 2), Field(aLit.Text, 9, 2), aDate);
}

// Time fields starting at aFirst (1 for a time, 12 for a timestamp); milliseconds when the text has aFullLength
// and a "." before them.
bool TryTimeFields(const TzvLiteral& aLit, int aFirst, int aFullLength, TDateTime& aTime) noexcept {
  const int ms = Milliseconds(aLit, aFullLength, aFirst + 8);
  return zvTryEncodeTime(Field(aLit.Text, aFirst, 2), Field(aLit.Text, aFirst + 3, 2), Field(aLit.Text, aFirst + 6, 2),
                         ms, aTime);
}

bool HasDateLayout(const TzvLiteral& aLit) noexcept {
  return At(aLit.Text, 5) == u'-' && At(aLit.Text, 8) == u'-';
}

bool HasTimeLayout(const TzvLiteral& aLit, int aFirst) noexcept {
  return At(aLit.Text, aFirst + 2) == u':' && At(aLit.Text, aFirst + 5) == u':';
}

TDateTime CombineDateTime(TDateTime aDate, TDateTime aTime) noexcept {
  // Before 1899-12-30 the fraction counts forward from the day's midnight, away from zero.
  return aDate >= 0 ? aDate + aTime : aDate - aTime;
}

// ISO day of the week: 1 = Monday .. 7 = Sunday.
int IsoDayOfWeek(TDateTime aDate) noexcept {
  return (zvDayOfWeek(aDate) + 5) % 7 + 1;
}

} // namespace

int32_t ExtractInt(std::u16string_view aText, int aPos, int aCount) {
  int64_t v = 0;
  for (int i = 0; i < aCount; ++i) {
    const int64_t pos = static_cast<int64_t>(aPos) + i;
    if (pos < 1 || pos > static_cast<int64_t>(aText.size())) throw ERangeError(u"Range check error");
    const char16_t c = aText[static_cast<size_t>(pos - 1)];
    if (c < u'0' || c > u'9') continue;
    v = v * 10 + (c - u'0');
    if (v > kMaxInt32) throw EIntOverflow(u"Integer overflow");
  }
  return static_cast<int32_t>(v);
}

bool IsValidDate(std::u16string_view aText) noexcept {
  const TzvLiteral lit = Unquote(aText);
  if (lit.Length != 10 || !HasDateLayout(lit)) return false;
  TDateTime d;
  return TryDateFields(lit, d);
}

bool IsValidTime(std::u16string_view aText) noexcept {
  const TzvLiteral lit = Unquote(aText);
  if ((lit.Length != 8 && lit.Length != 12) || !HasTimeLayout(lit, 1)) return false;
  TDateTime t;
  return TryTimeFields(lit, 1, 12, t);
}

bool IsValidTimestamp(std::u16string_view aText) noexcept {
  const TzvLiteral lit = Unquote(aText);
  if (lit.Length != 19 && lit.Length != 23) return false;
  if (!HasDateLayout(lit) || At(lit.Text, 11) != u' ' || !HasTimeLayout(lit, 12)) return false;
  TDateTime d, t;
  return TryDateFields(lit, d) && TryTimeFields(lit, 12, 23, t);
}

bool IsValidISODate(std::u16string_view aText, TDateTime& aValue) noexcept {
  const TzvLiteral lit = Unquote(aText);
  if (lit.Length != 10) return false;
  const char16_t w = At(lit.Text, 6);
  if (At(lit.Text, 5) != u'-' || (w != u'W' && w != u'w') || At(lit.Text, 9) != u'-') return false;
  const int year = Field(lit.Text, 1, 4);
  const int week = Field(lit.Text, 7, 2);
  const int dow = Field(lit.Text, 10, 1);
  TDateTime jan1;
  if (!zvTryEncodeDate(year, 1, 1, jan1)) return false;
  const int d = IsoDayOfWeek(jan1);
  const int weeks = (d == 4 || (d == 3 && zvIsLeapYear(year))) ? 53 : 52;
  if (week < 1 || week > weeks || dow < 1 || dow > 7) return false;
  // Week 1 is the week that holds the year's first Thursday.
  int offset = (week - 1) * 7 + dow - 1;
  if (d >= 5) {
    offset += 8 - d;
  } else {
    offset -= d - 1;
  }
  const TDateTime result = jan1 + offset;
  // The last ISO week of 9999 reaches into the year 10000, which no date value can hold.
  TDateTime first, last;
  zvTryEncodeDate(1, 1, 1, first);
  zvTryEncodeDate(9999, 12, 31, last);
  if (result < first || result > last) return false;
  aValue = result;
  return true;
}

TDateTime ParseDate(std::u16string_view aText) {
  const TzvLiteral lit = Unquote(aText);
  const int year = ExtractInt(lit.Text, 1, 4);
  const int month = ExtractInt(lit.Text, 6, 2);
  const int day = ExtractInt(lit.Text, 9, 2);
  return zvEncodeDate(year, month, day);
}

TDateTime ParseTime(std::u16string_view aText) {
  const TzvLiteral lit = Unquote(aText);
  const int hour = ExtractInt(lit.Text, 1, 2);
  const int min = ExtractInt(lit.Text, 4, 2);
  const int sec = ExtractInt(lit.Text, 7, 2);
  const int ms = lit.Length == 12 && At(lit.Text, 9) == u'.' ? ExtractInt(lit.Text, 10, 3) : 0;
  return zvEncodeTime(hour, min, sec, ms);
}

TDateTime ParseTimestamp(std::u16string_view aText) {
  const TzvLiteral lit = Unquote(aText);
  const int year = ExtractInt(lit.Text, 1, 4);
  const int month = ExtractInt(lit.Text, 6, 2);
  const int day = ExtractInt(lit.Text, 9, 2);
  const int hour = ExtractInt(lit.Text, 12, 2);
  const int min = ExtractInt(lit.Text, 15, 2);
  const int sec = ExtractInt(lit.Text, 18, 2);
  const int ms = lit.Length == 23 && At(lit.Text, 20) == u'.' ? ExtractInt(lit.Text, 21, 3) : 0;
  const TDateTime date = zvEncodeDate(year, month, day);
  return CombineDateTime(date, zvEncodeTime(hour, min, sec, ms));
}

TDateTime ConvertDate(const TzvVariant& aValue) {
  const TzvString text = aValue.ToString();
  if (!IsValidDate(text)) throw Exception(zvFormat(u"Invalid date format %s", {text}));
  return ParseDate(text);
}

TDateTime ConvertTime(const TzvVariant& aValue) {
  const TzvString text = aValue.ToString();
  if (!IsValidTime(text)) throw Exception(zvFormat(u"Invalid time format %s", {text}));
  return ParseTime(text);
}

TDateTime ConvertTimestamp(const TzvVariant& aValue) {
  const TzvString text = aValue.ToString();
  if (!IsValidTimestamp(text)) throw Exception(zvFormat(u"Invalid date/time format %s", {text}));
  return ParseTimestamp(text);
}
