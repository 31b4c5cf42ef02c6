/*
 * Splits a UTF-16 SQL text into a list of coded tokens, and translates between token codes, their
 * names and keywords. A table built once per process holds the names and two keyword indexes, a
 * tree for outside callers and a hash table for the scanner. Tokenize resets the cursor and the
 * remembered comment ends, then Scan picks a branch by the first character of each token and lets
 * a helper move the cursor over the rest. Helpers that may fail part way set a mark first, because
 * their callers go on to try another reading from the same start. The text is accepted only when
 * Scan reaches a zero character or the end; any other return means failure.
 */
#include "zvsqlSQLTokenizer.h"

#include <algorithm>
#include <mutex>

namespace {

// The position in this array is the token code: zvsqTable copies entry i to Names[i] and files
// keywords under the same number. With eight entries to a row, COUNT stands at 34. Inserting or
// moving an entry shifts every code after it, so the token constants and the reserved and
// non-reserved ranges have to move with it.
const char16_t* const cSqlTokenNames[zvcSqlTokenCount] = {
    u"<eof>", u"<identifier>", u"<float_literal>", u"<unsigned_integer_literal>", u"<character_string_literal>", u"<quoted_temp_name>", u"<quoted_name>", u"<bracketed_binary_string_literal>",
    u"<comment1>", u"<comment2>", u"<comment3>", u"<white_space>", u"%%", u"::", u"<=", u">=",
    u"<>", u"||", u"%", u"&", u"/", u";", u"?", u":",
    u".", u"=", u")", u"(", u"*", u"<", u">", u",",
    u"+", u"-", u"COUNT", u"ALL", u"DISTINCT", u"MIN", u"MAX", u"SUM",
    u"AVG", u"MED", u"WINSORIZED_MEAN", u"WINSORIZED_MEAN_TOP", u"WINSORIZED_MEAN_BOTTOM", u"STD", u"LIST", u"ANY",
    u"SOME", u"ALTER", u"SYSTEMPASSWORD", u"TO", u"IF", u"EXISTS", u"WITH", u"BESTFIT",
    u"IGNORE", u"TABLE", u"COLUMN", u"SET", u"DEFAULT", u"DROP", u"CONSTRAINT", u"NOT",
    u"NULL", u"CAST", u"AS", u"AUTOINC", u"ASSERT", u"ORDER", u"EMPTY", u"PRIMARY",
    u"UNIQUE", u"CHECK", u"REFERENCES", u"ON", u"UPDATE", u"DELETE", u"BETWEEN", u"AND",
    u"TRUE", u"FALSE", u"UNKNOWN", u"LEAVE", u"START", u"COMMIT", u"ROLLBACK", u"ELSE",
    u"END", u"OR", u"ITERATE", u"CREATE", u"MEMORY", u"ALIAS", u"FROM", u"PATH",
    u"SCRIPT", u"NET", u"ASSEMBLY", u"AUTHORIZATION", u"FUNCTION", u"RETURNS", u"RETURN", u"EXTERNAL",
    u"IN", u"OUT", u"INOUT", u"LANGUAGE", u"SQL", u"DETERMINISTIC", u"NO", u"CONTAINS",
    u"READS", u"MODIFIES", u"CALLED", u"PROCEDURE", u"INDEX", u"GLOBAL", u"LOCAL", u"CHARACTER",
    u"LOCALE", u"LIKE", u"TRIGGER", u"INSERT", u"OF", u"REFERENCING", u"ROW", u"FOR",
    u"EACH", u"WHEN", u"NONE", u"PASSWORDS", u"ENABLE", u"DISABLE", u"TEXT", u"LARGE",
    u"CHAR", u"CLOB", u"SHORTSTRING", u"VARYING", u"VARCHAR", u"SINGLECHAR", u"NULLSTRING", u"NCHAR",
    u"NVARCHAR", u"NATIONAL", u"NTEXT", u"NCLOB", u"NSINGLECHAR", u"COLLATE", u"BLOB", u"BINARY",
    u"IMAGE", u"BYTEARRAY", u"TINYINT", u"BYTE", u"WORD", u"DWORD", u"INT", u"INTEGER",
    u"SMALLINT", u"SHORTINT", u"LARGEINT", u"BIGINT", u"FLOAT", u"REAL", u"DOUBLE", u"PRECISION",
    u"EXTENDED", u"MONEY", u"NUMERIC", u"DECIMAL", u"DEC", u"DATETIME", u"TIMESTAMP", u"DATE",
    u"TIME", u"BOOL", u"BOOLEAN", u"RECREV", u"GUID", u"DECLARE", u"CURSOR", u"FETCH",
    u"INTO", u"WHERE", u"CALL", u"EXECUTE", u"IMMEDIATE", u"STARTS", u"THEN", u"ELSEIF",
    u"CASE", u"VALUES", u"INTERVAL", u"IS", u"CROSS", u"JOIN", u"NATURAL", u"INNER",
    u"LEFT", u"RIGHT", u"FULL", u"USING", u"ESCAPE", u"SIMILAR", u"MATCH", u"INTERSECT",
    u"REPEAT", u"UNTIL", u"GROUP", u"SIGNAL", u"EXTRACT", u"YEAR", u"MONTH", u"DAY",
    u"CHARACTER_LENGTH", u"CHAR_LENGTH", u"OCTET_LENGTH", u"COALESCE", u"NULLIF", u"POSITION", u"SUBSTRING", u"OVERLAY",
    u"SYSTEM_ROW#", u"TRIM", u"LEADING", u"TRAILING", u"BOTH", u"SELECT", u"BY", u"HAVING",
    u"DEFAULT_ALIAS", u"BEGIN", u"ATOMIC", u"FOREIGN", u"UNION", u"EXCEPT", u"TRY", u"CATCH",
    u"WHILE", u"DO", u"HOUR", u"MINUTE", u"SECOND", u"#B", u"#F", u"#I",
    u"#L", u"#OPT", u"#S", u"#T", u"#V", u"ABSOLUTE", u"ACCESS", u"ADD",
    u"ADMIN", u"AFTER", u"APR", u"APRIL", u"ASC", u"AUG", u"AUGUST", u"BCD",
    u"BEFORE", u"BLOCK", u"BLOCKSIZE", u"CASCADE", u"CHARACTERS", u"CLOSE", u"CLR", u"CODEPAGE",
    u"COLLATION", u"CURRENT", u"CURRENT_DATE", u"CURRENT_DATETIME", u"CURRENT_TIME", u"CURRENT_TIMESTAMP", u"CURRENT_USER", u"DATA",
    u"DAYOFYEAR", u"DECEMBER", u"DESC", u"DESCRIPTION", u"ENCRYPT", u"ENCRYPTION", u"ENFORCE", u"ENGINE",
    u"FEB", u"FEBRUARY", u"FIRST", u"FMTBCD", u"FOLDERS", u"FR", u"FRI", u"FRIDAY",
    u"GROW", u"GROWSIZE", u"INACTIVE", u"INITIAL", u"INITIALSIZE", u"INPUT", u"ISODATE", u"ISODAYOFMONTH",
    u"ISODAYOFWEEK", u"ISODAYOFYEAR", u"ISOMONTH", u"ISOWEEK", u"ISOWEEKOFMONTH", u"ISOYEAR", u"JAN", u"JANUARY",
    u"JUL", u"JULY", u"JUN", u"JUNE", u"KANA", u"KEY", u"LAST", u"LOCALTIME",
    u"LOCALTIMESTAMP", u"LOGMESSAGE", u"MAR", u"MARCH", u"MAY", u"MO", u"MON", u"MONDAY",
    u"N", u"NAME", u"NEW", u"NEWGUID", u"NEXT", u"NEXTLSN", u"NONSPACE", u"NORESTRICT",
    u"NOV", u"NOVEMBER", u"NULLS", u"OBJECT", u"OCT", u"OCTETS", u"OCTOBER", u"OLD",
    u"ONLY", u"OPEN", u"OUTER", u"OVERFLOW", u"PARTIAL", u"PASSWORD", u"PERCENT", u"PLACING",
    u"PREV", u"PRIOR", u"QUARTER", u"READ", u"RELATIVE", u"REMOVE", u"RENAME", u"RESTRICT",
    u"ROUTINE", u"SA", u"SAT", u"SATURDAY", u"SEP", u"SEPTEMBER", u"SERIALIZABLE", u"SESSION_USER",
    u"SIMPLE", u"SIZE", u"SNAPSHOT", u"SORT", u"STORAGE", u"STRING", u"SU", u"SUN",
    u"SUNDAY", u"SYMBOLS", u"TABLES", u"TEMPORARY", u"TH", u"THU", u"THUR", u"THURSDAY",
    u"TOP", u"TRANSACTION", u"TU", u"TUE", u"TUES", u"TUESDAY", u"TYPE", u"U",
    u"UESCAPE", u"USE", u"USER", u"VIEW", u"WE", u"WED", u"WEDNESDAY", u"WIDTH",
    u"WORK", u"WRITE", u"X",
};

// The scanner's keyword lookup: an open-addressing table over the upper-case words, which answers exactly what
// the keyword tree's SearchUC answers (a test holds them equal) with one pass over the word and one comparison.
struct TzvsqKeywordSlot {
  // Null marks a free slot, which is where probing stops. Otherwise it points into the Names of
  // the same table, so a name must not change once its slot is filled.
  const char16_t* Name = nullptr;
  uint32_t Len = 0;
  int32_t Code = 0;
};
// The mask cKeywordSlots - 1 stands in for a modulo, which works only for a power of two. Free
// slots must remain, since AddSlot and an unsuccessful Lookup stop probing only at one.
constexpr uint32_t cKeywordSlots = 1024; // a power of two, well above the 369 words

// Folds each letter before mixing it in, so every spelling of a word starts probing at the same
// slot. Overflow wraps, as the arithmetic is unsigned. For "by": 66 * 31 + 89 = 2135, and 2135 &
// 1023 gives slot 87.
inline uint32_t zvsqKeywordHash(const char16_t* aWord, std::size_t aLength) noexcept {
  uint32_t h = 0;
  for (std::size_t i = 0; i < aLength; ++i)
    h = h * 31 + zvUpCaseAscii(aWord[i]);
  return h;
}

// Both indexes cover the same words and must give the same codes. The slots borrow their text from
// Names, so a copied or moved table would point into the old one.
struct TzvsqTokenTable {
  TzvString Names[zvcSqlTokenCount];
  TTernaryTree Keywords;
  TzvsqKeywordSlot Slots[cKeywordSlots];
  // Length of the longest word filed by AddSlot. Lookup turns away anything longer without hashing
  // it, which keeps long identifiers cheap.
  std::size_t MaxKeywordLength = 0;

  // Linear probing: a taken slot sends the word to the next one, and the mask wraps slot 1023
  // round to 0. Duplicates are not checked; of two equal words Lookup would find the one filed
  // first.
  void AddSlot(int32_t aCode) {
    const TzvString& name = Names[aCode];
    MaxKeywordLength = std::max(MaxKeywordLength, name.size());
    uint32_t i = zvsqKeywordHash(name.data(), name.size()) & (cKeywordSlots - 1);
    while (Slots[i].Name != nullptr)
      i = (i + 1) & (cKeywordSlots - 1);
    Slots[i] = {name.c_str(), static_cast<uint32_t>(name.size()), aCode};
  }
  // Returns 0 for a word that is no keyword, which is unambiguous because code 0 belongs to <eof>.
  // Slots are not emptied again, so the first free one proves the word absent. The word needs no
  // terminating zero, as only aLength characters are read.
  int32_t Lookup(const char16_t* aWord, std::size_t aLength) const noexcept {
    if (aLength > MaxKeywordLength) return 0;
    for (uint32_t i = zvsqKeywordHash(aWord, aLength) & (cKeywordSlots - 1);; i = (i + 1) & (cKeywordSlots - 1)) {
      const TzvsqKeywordSlot& slot = Slots[i];
      if (slot.Name == nullptr) return 0;
      // Equal lengths are required before any character is compared; this keeps slot.Name[k]
      // inside the stored name.
      if (slot.Len != aLength) continue;
      std::size_t k = 0;
      while (k < aLength && zvUpCaseAscii(aWord[k]) == slot.Name[k])
        ++k;
      if (k == aLength) return slot.Code;
    }
  }
};

// Written once inside call_once, which also makes the finished table visible to every thread that
// passes through zvsqTable. Reading it anywhere else would lose that guarantee.
TzvsqTokenTable* gSqlTokenTable = nullptr;
std::once_flag gSqlTokenTableOnce;

// The first caller builds the table while others wait. If building throws, the flag stays unset
// and the next call tries again.
const TzvsqTokenTable& zvsqTable() {
  std::call_once(gSqlTokenTableOnce, [] {
    auto* table = new TzvsqTokenTable; // lives until the process ends; only read after this
    // All names are in place before the loops below index them, because the slots keep pointers to
    // their characters.
    for (int32_t i = 0; i < zvcSqlTokenCount; ++i)
      table->Names[i] = cSqlTokenNames[i];
    for (int32_t i = zvcSqlFirstReserved; i <= zvcSqlLastReserved; ++i)
      table->Keywords.InsertStr(table->Names[i].c_str(), i);
    for (int32_t i = zvcSqlFirstNonReserved; i <= zvcSqlLastNonReserved; ++i)
      table->Keywords.InsertStr(table->Names[i].c_str(), i);
    // Covers both keyword ranges in one run, where the tree was filled range by range. The two
    // indexes agree only while the non-reserved codes directly follow the reserved ones.
    for (int32_t i = zvcSqlFirstReserved; i <= zvcSqlLastNonReserved; ++i)
      table->AddSlot(i);
    gSqlTokenTable = table;
  });
  return *gSqlTokenTable;
}

// Characters that start and continue identifiers: ! # $ A-Z \ ^ _ ` a-z { } ~ and everything from 127 up.
constexpr bool zvsqIsIdentChar(char16_t c) noexcept {
  // Taking everything from 127 up keeps letters of other scripts, and both halves of a surrogate
  // pair, inside one word.
  if (c >= 127) return true;
  return c == u'!' || c == u'#' || c == u'$' || (c >= u'A' && c <= u'Z') || c == u'\\' || c == u'^' || c == u'_' ||
         c == u'`' || (c >= u'a' && c <= u'z') || c == u'{' || c == u'}' || c == u'~';
}

constexpr bool zvsqIsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

constexpr bool zvsqIsHexDigit(char16_t c) noexcept {
  return zvsqIsDigit(c) || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Characters allowed between the double quotes of a quoted name.
constexpr bool zvsqIsNameChar(char16_t c) noexcept {
  // Stricter than identifiers: a quoted name holding a character from 127 up is refused, and with
  // it the whole text. The angle brackets are missing from the list below too, so "<x>" can only
  // be read as a temporary name.
  if (c >= 127) return false;
  if (zvsqIsDigit(c) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return true;
  switch (c) {
  case u' ': case u'!': case u'#': case u'$': case u'%': case u'&': case u'(': case u')': case u'+': case u'-':
  case u'.': case u':': case u'@': case u'[': case u']': case u'\\': case u'^': case u'_': case u'{': case u'}':
  case u'~':
    return true;
  default:
    return false;
  }
}

} // namespace

const TzvString& zvSqlTokenName(int32_t aCode) {
  // Guards the array index; the valid codes run from 0 to zvcSqlTokenCount - 1. The reference
  // returned stays valid, as the table is not freed.
  if (aCode < 0 || aCode >= zvcSqlTokenCount) throw ERangeError(u"Token code out of range");
  return zvsqTable().Names[aCode];
}

// Builds the table ahead of the first statement. Calling it is optional and may be repeated, since
// the lookups build the table on demand.
void InitKeywordTree() { (void)zvsqTable(); }

int32_t zvSqlKeywordCode(std::u16string_view aWord) { return zvsqTable().Keywords.SearchUC(aWord.data(), aWord.size()); }

int32_t zvSqlScannerKeywordCode(std::u16string_view aWord) { return zvsqTable().Lookup(aWord.data(), aWord.size()); }

// True for reserved words only: a non-reserved keyword has a code as well, but lies outside the
// range tested here.
bool IsKeyword(std::u16string_view aWord) {
  const int32_t code = zvSqlKeywordCode(aWord);
  return code >= zvcSqlFirstReserved && code <= zvcSqlLastReserved;
}

// ---- TzvSQLTokenizer ----------------------------------------------------------------------------------------------

bool TzvSQLTokenizer::Tokenize(const char16_t* aBuffer, std::size_t aSize, bool aIncludeComments,
                               bool aIncludeWhitespace, std::unique_ptr<TTokenList>& aTokens) {
  // The list is created before any check, so the caller receives one on failure too, holding the
  // tokens read up to that point. The caller owns it; FTokens only borrows it for the scan.
  aTokens = std::make_unique<TTokenList>(aBuffer);
  FTokens = aTokens.get();
  // Columns and skip lengths are kept in int32_t, so a text of 2147483648 characters or more is
  // refused rather than miscounted.
  if (aSize > static_cast<std::size_t>(INT32_MAX)) return false;
  CurPtr = aBuffer;
  EndPtr = aBuffer + aSize;
  CurLine = 1;
  CurPos = 1;
  STP = 0;
  // These two remember positions inside the text being scanned. Left over from an earlier run they
  // would point into another buffer.
  FNextLineEnd = nullptr;
  FNextCommentEnd = nullptr;
  bool ok = false;
  // Exceptions do not leave Tokenize; they are reported as false, like text that cannot be read.
  try {
    Scan(aIncludeComments, aIncludeWhitespace, ok);
  } catch (...) {
    ok = false;
  }
  FTokens = nullptr;
  return ok;
}

void TzvSQLTokenizer::Scan(bool aIncludeComments, bool aIncludeWhitespace, bool& aOk) {
  const TzvsqTokenTable& table = zvsqTable();
  while (CurPtr < EndPtr) {
    // The start is recorded before anything moves, since the helpers advance CurPtr, CurLine and
    // CurPos and the keyword lookup measures the word from StartPtr.
    StartPtr = CurPtr;
    StartLine = CurLine;
    StartPos = CurPos;
    const char16_t c = *CurPtr;
    switch (c) {
    // A zero character ends the text successfully even before EndPtr, and whatever follows it is
    // ignored.
    case 0:
      AddToken(zvtkEof);
      aOk = true;
      return;
    case 9: case 10: case 13: case 32: {
      const char16_t* p = CurPtr;
      for (; p < EndPtr; ++p) {
        if (*p == 10) {
          ++CurLine;
          CurPos = 1;
        } else if (*p == 32 || *p == 9 || *p == 13) {
          ++CurPos;
        } else {
          break;
        }
      }
      CurPtr = p;
      if (aIncludeWhitespace) AddToken(zvtkWhiteSpace);
      break;
    }
    case u'"':
      // The form with angle brackets is tried first, then the plain one from the same quote.
      // ScanQuotedName adds its own token, so none is added here; if both refuse, the text is
      // rejected.
      if (!ScanQuotedName(true) && !ScanQuotedName(false)) return;
      break;
    case u'\'':
      if (!ScanString()) return;
      AddToken(zvtkStringLiteral);
      break;
    case u'0': case u'1': case u'2': case u'3': case u'4': case u'5': case u'6': case u'7': case u'8': case u'9': {
      // Digits followed by neither a point nor an exponent's letter are an integer, which is what ScanFloat would
      // find after reading them twice; digits hold no line end, so the column moves by their count.
      const char16_t* p = CurPtr + 1;
      while (p < EndPtr && zvsqIsDigit(*p))
        ++p;
      if (p == EndPtr || (*p != u'.' && *p != u'E' && *p != u'e')) {
        CurPos += static_cast<int32_t>(p - CurPtr);
        CurPtr = p;
        AddToken(zvtkUnsignedIntegerLiteral);
        break;
      }
      // Digits, a point and digits (maybe none) without an exponent after them are the float ScanFloat would find.
      if (*p == u'.') {
        const char16_t* q = p + 1;
        while (q < EndPtr && zvsqIsDigit(*q))
          ++q;
        if (q == EndPtr || (*q != u'E' && *q != u'e')) {
          CurPos += static_cast<int32_t>(q - CurPtr);
          CurPtr = q;
          AddToken(zvtkFloatLiteral);
          break;
        }
      }
      // Reached only when an E follows the digits or the fraction. "1E5" is a float; for "1Ex"
      // ScanFloat fails and goes back, ScanDigits takes the 1, and "Ex" is read as a word in the
      // next pass.
      if (ScanFloat()) {
        AddToken(zvtkFloatLiteral);
      } else {
        ScanDigits();
        AddToken(zvtkUnsignedIntegerLiteral);
      }
      break;
    }
    case u'.':
      // A point followed by a digit starts a float such as ".5"; otherwise it stands alone, as in
      // "a.b".
      if (ScanFloat()) {
        AddToken(zvtkFloatLiteral);
      } else {
        NextChar();
        AddToken(zvtkDot);
      }
      break;
    case u'-':
      if (PeekChar(1) == u'-' && ScanLineComment()) {
        if (aIncludeComments) AddToken(zvtkComment2);
      } else {
        NextChar();
        AddToken(zvtkMinus);
      }
      break;
    case u'/':
      if (PeekChar(1) == u'/' && ScanLineComment()) {
        if (aIncludeComments) AddToken(zvtkComment1);
      } else if (PeekChar(1) == u'*' && ScanBlockComment()) {
        if (aIncludeComments) AddToken(zvtkComment3);
      } else {
        NextChar();
        AddToken(zvtkSlash);
      }
      break;
    case u'%':
      NextChar();
      // The first character is consumed before the second is tested, so the longer operator wins:
      // "%%" is one token, not two.
      AddToken(AcceptChar(u'%') ? zvtkPercentPercent : zvtkPercent);
      break;
    case u':':
      NextChar();
      AddToken(AcceptChar(u':') ? zvtkColonColon : zvtkColon);
      break;
    case u'<':
      NextChar();
      // "<=>" is read as "<=" followed by ">", since the equals sign is tried first and only one
      // more character is taken.
      AddToken(AcceptChar(u'=') ? zvtkLessEqual : AcceptChar(u'>') ? zvtkNotEqual : zvtkLess);
      break;
    case u'>':
      NextChar();
      AddToken(AcceptChar(u'=') ? zvtkGreaterEqual : zvtkGreater);
      break;
    case u'|':
      // A single bar is no operator, so it ends the scan as a failure.
      if (PeekChar(1) != u'|') return;
      SkipChars(2);
      AddToken(zvtkConcat);
      break;
    case u'[':
      if (!ScanBinary()) return;
      AddToken(zvtkBinaryLiteral);
      break;
    case u'&': NextChar(); AddToken(zvtkAmpersand); break;
    case u'(': NextChar(); AddToken(zvtkLParen); break;
    case u')': NextChar(); AddToken(zvtkRParen); break;
    case u'*': NextChar(); AddToken(zvtkStar); break;
    case u'+': NextChar(); AddToken(zvtkPlus); break;
    case u',': NextChar(); AddToken(zvtkComma); break;
    case u';': NextChar(); AddToken(zvtkSemicolon); break;
    case u'=': NextChar(); AddToken(zvtkEqual); break;
    case u'?': NextChar(); AddToken(zvtkQuestion); break;
    default:
      // The lookup is skipped for first characters that begin no entry of cSqlTokenNames'
      // keywords. Z is left out for that reason; a new keyword starting with Z, or with a
      // character such as "_", would need this condition widened, or it would come out as an
      // identifier.
      if (c == u'#' || (c >= u'A' && c <= u'Y') || (c >= u'a' && c <= u'y')) {
        ScanIdentifier();
        const int32_t code = table.Lookup(StartPtr, static_cast<std::size_t>(CurPtr - StartPtr));
        AddToken(code != 0 ? code : zvtkIdentifier);
      } else if (c == u'@' || zvsqIsIdentChar(c)) {
        ScanIdentifier();
        AddToken(zvtkIdentifier);
      } else {
        return; // a control character or a lone right square bracket
      }
      break;
    }
  }
  // The last token's start is still in these fields, so they are moved to the end to give the end
  // token an empty span there.
  StartPtr = CurPtr;
  StartLine = CurLine;
  StartPos = CurPos;
  AddToken(zvtkEof);
  aOk = true;
}

void TzvSQLTokenizer::ScanIdentifier() noexcept {
  // Identifier characters, digits and at signs never include a line feed, so the column moves by the length.
  const char16_t* p = CurPtr + 1;
  while (p < EndPtr && (zvsqIsIdentChar(*p) || zvsqIsDigit(*p) || *p == u'@'))
    ++p;
  CurPos += static_cast<int32_t>(p - CurPtr);
  CurPtr = p;
}

bool TzvSQLTokenizer::ScanQuotedName(bool aTemp) {
  // On failure the mark brings the cursor back to the opening quote, which the second attempt in
  // Scan depends on.
  PushMark();
  NextChar(); // the double quote
  bool ok = !aTemp || AcceptChar(u'<');
  if (ok) {
    // There is no escape for a double quote inside a name; the first one ends it. An empty name,
    // "" or "<>" in quotes, passes.
    while (CurPtr < EndPtr && zvsqIsNameChar(*CurPtr))
      NextChar();
    ok = (!aTemp || AcceptChar(u'>')) && AcceptChar(u'"');
  }
  PopMark(ok);
  if (ok) AddToken(aTemp ? zvtkQuotedTempName : zvtkQuotedName);
  return ok;
}

// For 'it''s' the second quote is followed by another, so reading goes on to the quote after the
// s. The four characters '''' make a text of one quote, and '' an empty one. Reaching the end of
// the text first is a failure.
bool TzvSQLTokenizer::ScanString() {
  PushMark();
  NextChar();
  for (;;) {
    if (CurPtr >= EndPtr) {
      PopMark(false);
      return false;
    }
    if (*CurPtr == u'\'') {
      NextChar();
      if (!AcceptChar(u'\'')) break; // a doubled quote is part of the text
    } else {
      // Steps one character at a time instead of jumping like ScanIdentifier, because a literal
      // may contain line ends.
      NextChar();
    }
  }
  PopMark(true);
  return true;
}

void TzvSQLTokenizer::ScanDigits() noexcept {
  while (CurPtr < EndPtr && zvsqIsDigit(*CurPtr))
    NextChar();
}

// Accepts "1.", "1.5", "1.5E-3", "1E5" and ".5". Digits without a point need an exponent to count
// as a float, and a leading point needs a digit after it.
bool TzvSQLTokenizer::ScanFloat() {
  PushMark();
  bool ok;
  // The exponent has a mark of its own, inside the outer one, so a bad exponent gives back only
  // the E and its sign and keeps the digits before it.
  auto exponent = [this] {
    PushMark();
    bool e = AcceptChar(u'E') || AcceptChar(u'e');
    if (e) {
      // At most one sign is taken: in "1E+-5" the minus is left standing where a digit is
      // required, so this is no exponent.
      if (!AcceptChar(u'+')) AcceptChar(u'-');
      e = zvsqIsDigit(CurChar());
      ScanDigits();
    }
    PopMark(e);
    return e;
  };
  if (zvsqIsDigit(CurChar())) {
    ScanDigits();
    if (AcceptChar(u'.')) {
      ScanDigits();
      // The result is ignored because the exponent is optional here: "1.5Ex" still yields the
      // float 1.5, with "Ex" left for the next token.
      exponent();
      ok = true;
    } else {
      ok = exponent();
    }
  } else {
    NextChar(); // the point
    ok = zvsqIsDigit(CurChar());
    if (ok) {
      ScanDigits();
      exponent();
    }
  }
  PopMark(ok);
  return ok;
}

bool TzvSQLTokenizer::ScanBinary() {
  PushMark();
  NextChar();
  // Only whole pairs count. "[0AFF]" has two; "[0AF]" stops before the F, so the closing bracket
  // is not met and the literal fails, as does "[]" with no pair at all.
  int32_t pairs = 0;
  while (zvsqIsHexDigit(CurChar()) && zvsqIsHexDigit(PeekChar(1))) {
    SkipChars(2);
    ++pairs;
  }
  const bool ok = pairs > 0 && AcceptChar(u']');
  PopMark(ok);
  return ok;
}

bool TzvSQLTokenizer::ScanLineComment() {
  // The comment runs through the end of its line: the next carriage return or line feed, or the end of the text.
  // Many clients end their lines with a line feed alone, so a comment must end at one too (were the two characters
  // operators instead, "5 --1" would read as 5 - -1). The next line end found is kept, so a text of many comment
  // starts is still scanned once.
  const char16_t* from = CurPtr + 2;
  if (FNextLineEnd == nullptr || (FNextLineEnd < from && FNextLineEnd != EndPtr))
    FNextLineEnd = std::find_if(from, EndPtr, [](char16_t c) { return c == u'\r' || c == u'\n'; });
  // The line end belongs to the comment. With CR LF the comment stops after the carriage return,
  // and the line feed is read as white space in the next pass.
  SkipChars(static_cast<int32_t>((FNextLineEnd == EndPtr ? EndPtr : FNextLineEnd + 1) - CurPtr));
  return true;
}

bool TzvSQLTokenizer::ScanBlockComment() {
  // Ends at the first star followed by a slash after the opening pair; comments do not nest. The end found is kept
  // for later openings (none found means none for the rest of the text).
  const char16_t* from = CurPtr + 2;
  if (FNextCommentEnd == nullptr || (FNextCommentEnd < from && FNextCommentEnd != EndPtr)) {
    const char16_t* p = from;
    while (p + 1 < EndPtr && !(p[0] == u'*' && p[1] == u'/'))
      ++p;
    FNextCommentEnd = p + 1 < EndPtr ? p : EndPtr;
  }
  if (FNextCommentEnd == EndPtr) return false;
  SkipChars(static_cast<int32_t>(FNextCommentEnd + 2 - CurPtr));
  return true;
}
