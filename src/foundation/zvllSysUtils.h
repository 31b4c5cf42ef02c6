// Text kernel of the foundation: string aliases, UTF-8 at the Linux edges, the root exception class and the
// platform exceptions the server raises by class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// UTF-16 text: what the server calls a string. Lengths and positions count UTF-16 code units.
using TzvString = std::u16string;
// 8-bit text: bytes with no implied encoding (the code page travels beside it).
using TzvAnsiString = std::string;
// Byte arrays.
using TzvBytes = std::vector<uint8_t>;

// ASCII case, ordinal and without locale: only a..z and A..Z are folded onto each other; every other code unit
// compares by its number. Names, identifiers, keywords and switches of the server compare this way.
constexpr char16_t zvUpCaseAscii(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}
// Equal apart from the case of ASCII letters.
bool zvSameTextAscii(std::u16string_view a, std::u16string_view b) noexcept;
// a starts with aPrefix apart from the case of ASCII letters.
bool zvStartsTextAscii(std::u16string_view a, std::u16string_view aPrefix) noexcept;
// Orders with a..z folded to A..Z: -1, 0 or 1 (a shorter text that is a prefix comes first).
int32_t zvCompareTextAscii(std::u16string_view a, std::u16string_view b) noexcept;

// UTF-8 <-> UTF-16, used only where text crosses to Linux (paths, OS calls, terminal, syslog).
// Invalid sequences become U+FFFD.
TzvString zvUtf8ToString(const std::string& s);
std::string zvStringToUtf8(const TzvString& s);

// The root of every exception the server raises. `Message` is UTF-16; `ClassName` gives the exact class name
// that logs and the boundary conversion show.
class Exception : public std::exception {
public:
  Exception() = default;
  explicit Exception(TzvString msg) : fMessage(std::move(msg)) {}
  ~Exception() override = default;

  const TzvString& Message() const noexcept { return fMessage; }
  void SetMessage(TzvString msg) {
    fMessage = std::move(msg);
    fWhat.clear();
  }
  virtual const char16_t* ClassName() const noexcept { return u"Exception"; }
  // UTF-8 form of Message, computed on demand.
  const char* what() const noexcept override;

private:
  TzvString fMessage;
  mutable std::string fWhat;
};

// Declares an exception class `Name` derived from `Parent`, with the parent's constructors and its exact class name.
#define ZV_DECLARE_EXCEPTION(Name, Parent)                                                                             \
  class Name : public Parent {                                                                                         \
  public:                                                                                                              \
    using Parent::Parent;                                                                                              \
    const char16_t* ClassName() const noexcept override { return u## #Name; }                                          \
  }

// Platform exceptions raised by class; they derive from the root, not from EzvBaseException, because the boundary
// conversion treats them differently.
ZV_DECLARE_EXCEPTION(EAbort, Exception);
ZV_DECLARE_EXCEPTION(EOutOfMemory, Exception);
ZV_DECLARE_EXCEPTION(EInvalidPointer, Exception);
ZV_DECLARE_EXCEPTION(EAssertionFailed, Exception);
ZV_DECLARE_EXCEPTION(EListError, Exception);
ZV_DECLARE_EXCEPTION(EReadError, Exception);
ZV_DECLARE_EXCEPTION(EWriteError, Exception);
ZV_DECLARE_EXCEPTION(EConvertError, Exception);
ZV_DECLARE_EXCEPTION(ERangeError, Exception);
ZV_DECLARE_EXCEPTION(EInvalidCast, Exception);
// Integer arithmetic overflow, "Integer overflow": a size, count or value beyond the signed 32-bit range.
ZV_DECLARE_EXCEPTION(EIntOverflow, Exception);
// The operating-system error exception: a message and the system's error number (an errno value; 0 when unknown).
class EOSError : public Exception {
public:
  using Exception::Exception;
  EOSError(TzvString msg, int32_t aErrorCode) : Exception(std::move(msg)), fErrorCode(aErrorCode) {}
  const char16_t* ClassName() const noexcept override { return u"EOSError"; }
  int32_t ErrorCode() const noexcept { return fErrorCode; }
  void SetErrorCode(int32_t aErrorCode) noexcept { fErrorCode = aErrorCode; }

private:
  int32_t fErrorCode = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Numeric and date-time value types.

// Days since 1899-12-30 00:00; the fraction is the time of day. For negative values the fraction still counts
// forward from midnight of the day given by the integral part (-1.25 is 1899-12-29 06:00).
using TDateTime = double;
using TzvDateTime = TDateTime;
// Fixed point: a signed 64-bit count of 1/10000.
using Currency = int64_t;
using TzvCurrency = Currency;

// ---------------------------------------------------------------------------------------------------------------
// Format settings: separators, date and time formats, currency. The invariant settings are fixed; the process
// default starts as a copy of them and is replaced from the system locale once at start.

struct TzvFormatSettings {
  uint8_t CurrencyFormat = 0; // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 0;  // 0..15, the usual negative currency layouts ("($1)", "-$1", ...)
  char16_t ThousandSeparator = u',';
  char16_t DecimalSeparator = u'.';
  uint8_t CurrencyDecimals = 2;
  char16_t DateSeparator = u'/';
  char16_t TimeSeparator = u':';
  char16_t ListSeparator = u',';
  TzvString CurrencyString = u"\u00A4";
  TzvString ShortDateFormat = u"MM/dd/yyyy";
  TzvString LongDateFormat = u"dddd, dd MMMM yyyy";
  TzvString TimeAMString = u"AM";
  TzvString TimePMString = u"PM";
  TzvString ShortTimeFormat = u"hh:nn";
  TzvString LongTimeFormat = u"hh:nn:ss";
  TzvString ShortMonthNames[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                   u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  TzvString LongMonthNames[12] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                  u"July",    u"August",   u"September", u"October", u"November", u"December"};
  TzvString ShortDayNames[7] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"}; // Sunday first
  TzvString LongDayNames[7] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
  uint16_t TwoDigitYearCenturyWindow = 50;
};

// Settings of the invariant locale (LCID 127): values written and read independently of the user's locale.
const TzvFormatSettings& zvInvariantFormatSettings() noexcept;
// Process default settings, used by every formatting call that names no settings of its own.
const TzvFormatSettings& zvDefaultFormatSettings() noexcept;
// Replaces the process default. Call once at start, before other threads format anything.
void zvSetDefaultFormatSettings(const TzvFormatSettings& fs);

// ---------------------------------------------------------------------------------------------------------------
// zvFormat: the platform's format strings over UTF-16.
//
//   "%" [index ":"] ["-"] [width] ["." precision] type
//
// index, width and precision are decimal numbers or "*" (taken from the next argument, which must be an integer).
// "%%" is a percent sign. Types (either case):
//   d  signed decimal; precision = minimum digits            u  unsigned decimal (a negative value as its bits)
//   x  hexadecimal, upper case; precision = minimum digits   p  pointer, 16 hex digits
//   e  scientific "-d.ddd...E+ddd"; precision = significant digits (default 15)
//   f  fixed; precision = decimals (default 2)               n  fixed with thousand separators (default 2)
//   g  shortest of fixed and scientific (default 15 significant digits)
//   m  currency with the settings' currency string and layout (default CurrencyDecimals)
//   s  string; precision = maximum characters
// "-" left-justifies within width. An index selects the argument; following specifiers continue after it.
// Integers (and Currency) are accepted by e f g n m and formatted from their exact decimal digits, so e and g take up
// to 20 significant digits of them; a floating value carries at most 18 significant digits (a larger e or g
// precision gives 18). The decimals of f, n and m are honoured as requested: digits beyond the value's precision
// are zeros. Floating values are refused by d u x.
// A missing argument or one of the wrong kind raises EConvertError; so does a width or precision above
// zvMaxFormatWidth.
//
// Arguments are passed as a braced list: zvFormat(u"%s [$%x/%d]", {text, code, code}). A TzvFormatArg only views
// strings, which is safe for the duration of the call. 8-bit strings are taken as UTF-8 (the Linux edge encoding;
// plain ASCII is the same); text in another code page is converted before formatting. Currency values are passed
// through zvCurrArg, because Currency is a plain int64_t.

constexpr int zvMaxFormatWidth = 1 << 20;

class TzvFormatArg {
public:
  enum class TKind : uint8_t { Int32, UInt32, Int64, UInt64, Extended, Currency, String, AnsiString, Pointer };

  TzvFormatArg(int v) noexcept : fKind(TKind::Int32) { fU.i64 = v; }
  TzvFormatArg(unsigned v) noexcept : fKind(TKind::UInt32) { fU.u64 = v; }
  TzvFormatArg(long v) noexcept : fKind(TKind::Int64) { fU.i64 = v; }
  TzvFormatArg(unsigned long v) noexcept : fKind(TKind::UInt64) { fU.u64 = v; }
  TzvFormatArg(long long v) noexcept : fKind(TKind::Int64) { fU.i64 = v; }
  TzvFormatArg(unsigned long long v) noexcept : fKind(TKind::UInt64) { fU.u64 = v; }
  TzvFormatArg(double v) noexcept : fKind(TKind::Extended) { fU.ext = v; }
  TzvFormatArg(long double v) noexcept : fKind(TKind::Extended) { fU.ext = v; }
  TzvFormatArg(const TzvString& v) noexcept : fKind(TKind::String) { SetStr(v.data(), v.size()); }
  TzvFormatArg(std::u16string_view v) noexcept : fKind(TKind::String) { SetStr(v.data(), v.size()); }
  TzvFormatArg(const char16_t* v) noexcept : fKind(TKind::String) {
    std::u16string_view sv = v ? std::u16string_view(v) : std::u16string_view();
    SetStr(sv.data(), sv.size());
  }
  TzvFormatArg(char16_t v) noexcept : fKind(TKind::String) {
    fChar = v;
    SetStr(&fChar, 1);
  }
  TzvFormatArg(const std::string& v) noexcept : fKind(TKind::AnsiString) { SetAnsi(v.data(), v.size()); }
  TzvFormatArg(std::string_view v) noexcept : fKind(TKind::AnsiString) { SetAnsi(v.data(), v.size()); }
  TzvFormatArg(const char* v) noexcept : fKind(TKind::AnsiString) {
    std::string_view sv = v ? std::string_view(v) : std::string_view();
    SetAnsi(sv.data(), sv.size());
  }
  TzvFormatArg(const void* v) noexcept : fKind(TKind::Pointer) { fU.ptr = v; }
  TzvFormatArg(std::nullptr_t) noexcept : fKind(TKind::Pointer) { fU.ptr = nullptr; }
  // A copy of a single character must view its own copy of the character.
  TzvFormatArg(const TzvFormatArg& o) noexcept : fKind(o.fKind), fU(o.fU), fChar(o.fChar) {
    if (o.fKind == TKind::String && o.fU.str.p == &o.fChar) fU.str.p = &fChar;
  }
  TzvFormatArg& operator=(const TzvFormatArg&) = delete;

  static TzvFormatArg FromCurrency(Currency v) noexcept {
    TzvFormatArg a(0);
    a.fKind = TKind::Currency;
    a.fU.i64 = v;
    return a;
  }

  TKind Kind() const noexcept { return fKind; }
  int64_t AsInt64() const noexcept { return fU.i64; }
  uint64_t AsUInt64() const noexcept { return fU.u64; }
  long double AsExtended() const noexcept { return fU.ext; }
  const void* AsPointer() const noexcept { return fU.ptr; }
  std::u16string_view AsString() const noexcept { return {fU.str.p, fU.str.n}; }
  std::string_view AsAnsiString() const noexcept { return {fU.ansi.p, fU.ansi.n}; }

private:
  void SetStr(const char16_t* p, size_t n) noexcept { fU.str = {p, n}; }
  void SetAnsi(const char* p, size_t n) noexcept { fU.ansi = {p, n}; }

  TKind fKind;
  union U {
    int64_t i64;
    uint64_t u64;
    long double ext;
    const void* ptr;
    struct {
      const char16_t* p;
      size_t n;
    } str;
    struct {
      const char* p;
      size_t n;
    } ansi;
  } fU{};
  char16_t fChar = 0;
};

// A Currency argument for zvFormat (value in 1/10000, printed exactly).
inline TzvFormatArg zvCurrArg(Currency v) noexcept {
  return TzvFormatArg::FromCurrency(v);
}

TzvString zvFormat(std::u16string_view fmt, std::initializer_list<TzvFormatArg> args);
TzvString zvFormat(std::u16string_view fmt, std::initializer_list<TzvFormatArg> args, const TzvFormatSettings& fs);

// ---------------------------------------------------------------------------------------------------------------
// Integers. zvIntToDecStr is the plain decimal text; the thousands-separated zvIntToStr that statistics use is in
// the component unit.

TzvString zvIntToDecStr(int v);
TzvString zvIntToDecStr(long v);
TzvString zvIntToDecStr(long long v);
TzvString zvIntToDecStr(unsigned v);
TzvString zvIntToDecStr(unsigned long v);
TzvString zvIntToDecStr(unsigned long long v);
// Upper-case hexadecimal, at least `digits` digits.
TzvString zvIntToHex(uint64_t v, int digits);
// Decimal with optional blanks before, a sign, or "$"/"0x" for hexadecimal; nothing may follow the number.
// The Try forms return false for bad text or overflow; the others raise EConvertError
// "'<text>' is not a valid integer value".
bool zvTryStrToInt(std::u16string_view s, int32_t& out) noexcept;
bool zvTryStrToInt64(std::u16string_view s, int64_t& out) noexcept;
int32_t zvStrToInt(std::u16string_view s);
int64_t zvStrToInt64(std::u16string_view s);

// ---------------------------------------------------------------------------------------------------------------
// Floating point. Values are taken to at most 18 significant digits and rounded half away from zero.

enum class TzvFloatFormat : uint8_t { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// General format with 15 significant digits: "0.1", "1E-10", "123456789012345", "1.23456789012346E15".
// NaN and infinities print as "NAN", "INF", "-INF".
TzvString zvFloatToStr(long double v);
TzvString zvFloatToStr(long double v, const TzvFormatSettings& fs);
// ffGeneral: `precision` significant digits, exponent with at least `digits` digits;
// ffExponent: `precision` significant digits, exponent with at least `digits` digits;
// ffFixed / ffNumber / ffCurrency: `digits` decimals, at most 18 (ffNumber and ffCurrency with thousand separators).
TzvString zvFloatToStrF(long double v, TzvFloatFormat format, int precision, int digits);
TzvString zvFloatToStrF(long double v, TzvFloatFormat format, int precision, int digits, const TzvFormatSettings& fs);
// Currency in general format, exact: 12.5 for 125000.
TzvString zvCurrToStr(Currency v);
TzvString zvCurrToStr(Currency v, const TzvFormatSettings& fs);

// ---------------------------------------------------------------------------------------------------------------
// Dates and times.

bool zvIsLeapYear(int year) noexcept;
// Years 1..9999. The Try forms return false for invalid parts; the others raise EConvertError.
bool zvTryEncodeDate(int year, int month, int day, TDateTime& out) noexcept;
TDateTime zvEncodeDate(int year, int month, int day);
bool zvTryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) noexcept;
TDateTime zvEncodeTime(int hour, int min, int sec, int msec);
// The time part is rounded to the millisecond; 23:59:59.9995 and later belong to the next day.
void zvDecodeDate(TDateTime dt, int& year, int& month, int& day) noexcept;
void zvDecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) noexcept;
void zvDecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) noexcept;
// 1 = Sunday .. 7 = Saturday.
int zvDayOfWeek(TDateTime dt) noexcept;
// The current local date and time.
TDateTime zvNow();

// The platform's date-time tokens (letters in either case):
//   c        short date, then " " and the long time unless the time is exactly midnight
//   d dd ddd dddd ddddd dddddd   day, zero-padded day, short/long day name, short/long date format
//   m mm mmm mmmm                month, zero-padded month, short/long month name (minutes right after h/hh)
//   yy yyyy  two- or four-digit year        h hh n nn s ss   hour, minute, second (hh, nn, ss zero-padded)
//   z zzz    millisecond (zzz three digits) t tt             short / long time format
//   am/pm a/p   12-hour clock, the text copied in the case written    ampm   TimeAMString / TimePMString
//   /  date separator   :  time separator   '...' "..."  literal text
// An empty format means "c".
TzvString zvFormatDateTime(std::u16string_view fmt, TDateTime dt);
TzvString zvFormatDateTime(std::u16string_view fmt, TDateTime dt, const TzvFormatSettings& fs);
// "c": the date, and the time only when it is not midnight.
TzvString zvDateTimeToStr(TDateTime dt);
TzvString zvDateTimeToStr(TDateTime dt, const TzvFormatSettings& fs);
TzvString zvDateToStr(TDateTime dt);
TzvString zvDateToStr(TDateTime dt, const TzvFormatSettings& fs);
TzvString zvTimeToStr(TDateTime dt);
TzvString zvTimeToStr(TDateTime dt, const TzvFormatSettings& fs);

// ---------------------------------------------------------------------------------------------------------------
// GUIDs.

struct TzvGuid {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  bool IsEmpty() const noexcept;
  friend bool operator==(const TzvGuid& a, const TzvGuid& b) noexcept;
  friend bool operator!=(const TzvGuid& a, const TzvGuid& b) noexcept { return !(a == b); }
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
TzvString zvGuidToString(const TzvGuid& g);
// Accepts exactly the braced form (hex digits in either case). zvStringToGuid raises EConvertError
// "'<text>' is not a valid GUID value".
bool zvTryStringToGuid(std::u16string_view s, TzvGuid& out) noexcept;
TzvGuid zvStringToGuid(std::u16string_view s);
// A random (version 4) GUID from the operating system's random source.
TzvGuid zvCreateGuid();
// Fills aBuffer from the system's random source (getrandom; OpenSSL's generator when that fails); EOSError when
// neither delivers.
void zvGetRandomBytes(void* aBuffer, std::size_t aCount);
