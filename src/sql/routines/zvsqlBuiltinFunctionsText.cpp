// The built-in functions of text, the execution context and the re-parse script.
#include <sys/random.h>

#include <cmath>

#include "dictionary/zvsdDatabase.h"
#include "zvllWideString.h"
#include "zvsdSession.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlBuiltinClasses.h"
#include "zvsqlCalendar.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlSimpleExpr.h"

namespace {

using FT = TzvFieldType;

// Null here is whatever zvVarIsEmpty accepts, the same test the other functions of this file use
// on their arguments.
bool zvArgIsNull(IzvTypedVariantList* aArgs, int32_t aIndex) {
  return zvVarIsEmpty(zvBuiltinArg(aArgs, aIndex));
}

// A-Z (or a-z) only: the mapping without a locale.
TzvString zvAsciiCase(TzvString aText, bool aUpper) {
  // Upper and lower ASCII letters differ in bit 0x20 alone, so one XOR maps both ways: "a" (0x61)
  // becomes "A" (0x41) and back. The range test must come first, since the XOR would turn other
  // characters into unrelated ones. Letters outside A-Z, such as accented ones, stay as they are.
  for (char16_t& c : aText)
    if (aUpper ? (c >= u'a' && c <= u'z') : (c >= u'A' && c <= u'Z')) c = static_cast<char16_t>(c ^ 0x20);
  return aText;
}

// Shared body of LOWER and UPPER. The locale of the argument decides the mapping: with a locale
// descriptor whose Locale() is not 0 the system mapping runs, otherwise just the ASCII letters
// change.
void zvCaseMap(IzvTypedVariantList* aArgs, TzvVariant& aResult, bool aUpper) {
  const TzvVariant& value = zvBuiltinArg(aArgs, 0);
  if (zvVarIsEmpty(value)) {
    aResult = TzvVariant::Null();
    return;
  }
  const TzvString text = zvVarToOleStr(value);
  const TzvLocaleDescriptor* locale = zvBuiltinArgLocale(aArgs, 0);
  // Mapping through the locale may lengthen the text (a sharp s becomes SS): the result is not cut.
  if (locale != nullptr && locale->Locale() != 0)
    aResult =
        TzvVariant(zvSystemWideLCMapString(text, locale->Locale(), aUpper ? zvLCMAP_UPPERCASE : zvLCMAP_LOWERCASE));
  else
    aResult = TzvVariant(zvAsciiCase(text, aUpper));
}

// Used while a call is sized, when the arguments are still expressions and not yet values. A
// missing list or too short a list raises an assertion instead of reading past the end.
TzvSqlSimpleExpression* zvCallArg(TzvSqlSimpleExpressionList* aArgs, int32_t aIndex) {
  if (aArgs == nullptr || aIndex >= aArgs->Count()) throw EAssertionFailed(u"Assertion failed: missing argument");
  return aArgs->GetExpr(aIndex);
}

// Two hex digits per byte, high half first, between square brackets: the bytes 0x0A 0xFF give
// "[0AFF]" and no bytes give "[]". The reserve counts exactly that, two characters per byte plus
// the brackets.
TzvString zvHexBytes(const TzvBytes& aBytes) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  TzvString text = u"[";
  text.reserve(aBytes.size() * 2 + 2);
  for (const uint8_t b : aBytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text + u"]";
}

} // namespace

// Null becomes the text "<null>", so TOSTRING and TOSTRINGLEN give a text even for a Null
// argument. TOSTRING's CalcReturnSize measures static values with this same function, so a change
// of format here changes the declared size as well.
TzvString zvSqlToStringForm(const TzvVariant& aValue, TzvFieldType aType) {
  if (zvVarIsEmpty(aValue)) return u"<null>";
  if (zvVarIsByteArrayKind(aValue.VarType())) return zvHexBytes(aValue.AsBytes());
  // A date variant holds just a number of days with a fraction, so the declared type has to tell
  // whether the date, the time or both are written. With a declared type outside these three the
  // text is empty.
  if (aValue.VarType() == zvVarDate) {
    switch (aType) {
    case FT::zvtDate:
      return zvFormatDateTime(u"yyyy-mm-dd", aValue.AsDouble());
    case FT::zvtTime:
      return zvFormatDateTime(u"hh:nn:ss.zzz", aValue.AsDouble());
    case FT::zvtDateTime:
      return zvFormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", aValue.AsDouble());
    default:
      return TzvString();
    }
  }
  return zvVarToOleStr(aValue);
}

// The year printed is the ISO year, which can differ from the calendar year around New Year:
// 2021-01-01 is a Friday in week 53 of 2020 and gives "2020-W53-5". The range of the date is not
// checked here; ISODATETOSTRING does that before it calls.
TzvString zvSqlIsoWeekDateText(double aDate) {
  const TzvCalISODate iso = zvCalISODecode(zvCalDayNumberOf(aDate));
  return zvFormat(u"%.4d-W%.2d-%d", {iso.ISOYear, iso.ISOWeek, iso.ISODayOfWeek});
}

// ---------------------------------------------------------------------------------------------------------------
// Text

void TsfEQUIVALENT::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  // Null is settled before the comparison: two Nulls count as equivalent and give true, one Null
  // against a value gives false. SimpleCompare therefore sees two real values, each with its own
  // locale.
  const bool null1 = zvArgIsNull(aArgs, 0), null2 = zvArgIsNull(aArgs, 1);
  if (null1 || null2) {
    aResult = TzvVariant(null1 && null2);
    return;
  }
  aResult = TzvVariant(SimpleCompare(TzvSqlRelOp::roEQ, zvBuiltinArg(aArgs, 0), zvBuiltinArg(aArgs, 1),
                                     zvBuiltinArgLocale(aArgs, 0), zvBuiltinArgLocale(aArgs, 1), false, false, false));
}

// The result is declared as wide as the argument.
int32_t TsfLOWER::CalcReturnSize(TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext) {
  return zvCallArg(aArgs, 0)->GetSize(aContext);
}

void TsfLOWER::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvCaseMap(aArgs, aResult, false);
}

void TsfUPPER::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvCaseMap(aArgs, aResult, true);
}

int32_t TsfTOSTRING::CalcReturnSize(TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext) {
  TzvSqlSimpleExpression* argument = zvCallArg(aArgs, 0);
  const FT type = argument->GetType(aContext);
  // A static value can be evaluated now, so the declared size is the exact length of its text: a
  // Null gives 6 for "<null>", a DATE gives 10. The type passed on must be the declared one, as in
  // GetValue, or the two could format differently.
  if (argument->HasStaticValue(aContext) == TzvSqlHasStaticValue::hsvYes) {
    TzvVariant value;
    argument->GetValue(aContext, value);
    return static_cast<int32_t>(zvSqlToStringForm(value, type).size());
  }
  // Without a static value the size is an upper estimate by type. The longest date form above,
  // "yyyy-mm-dd hh:nn:ss.zzz", has 23 characters and fits in 30.
  if (IsCharType(type)) return argument->GetSize(aContext);
  if (IsNumericType(type)) return 40;
  if (IsDateTimeType(type)) return 30;
  return 8192;
}

void TsfTOSTRING::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  aResult = TzvVariant(zvSqlToStringForm(zvBuiltinArg(aArgs, 0), zvBuiltinArgType(aArgs, 0)));
}

int32_t TsfTOSTRINGLEN::CalcReturnSize(TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext) {
  TzvVariant value;
  // The size depends on the value of the second argument, so that expression is evaluated already
  // while the call is sized.
  zvCallArg(aArgs, 1)->GetValue(aContext, value);
  if (zvVarIsEmpty(value)) return 0;
  const long double size = zvBuiltinNumber(value);
  // The value is clamped to 0 .. 2147483647 before the cast, because converting an out-of-range
  // floating value to int32_t is undefined: -5 gives 0 and 3000000000 gives 2147483647.
  return size < 0 ? 0 : size > 2147483647.0L ? 2147483647 : static_cast<int32_t>(size);
}

// Formats like TOSTRING, then cuts to the given length: 12345 with length 3 gives "123". A shorter
// text is not padded, and a Null length leaves the text whole. The cut applies to the "<null>"
// text too.
void TsfTOSTRINGLEN::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  TzvString text = zvSqlToStringForm(zvBuiltinArg(aArgs, 0), zvBuiltinArgType(aArgs, 0));
  const TzvVariant& length = zvBuiltinArg(aArgs, 1);
  if (!zvVarIsEmpty(length)) {
    const long double n = zvBuiltinNumber(length);
    // Written as a negated range test so that a NaN, which fails both comparisons, is refused as
    // well. It also makes the cast below defined.
    if (!(n >= -2147483648.0L && n <= 2147483647.0L))
      zvBuiltinRaise(u"The %s function only accepts argument values in the INTEGER range", u"TOSTRINGLEN");
    // A negative length counts as 0 and gives an empty text; a fraction is dropped, so 2.9 cuts to
    // 2 characters.
    const int64_t count = n < 0 ? 0 : static_cast<int64_t>(n);
    if (static_cast<int64_t>(text.size()) > count) text.resize(static_cast<size_t>(count));
  }
  aResult = TzvVariant(std::move(text));
}

void TsfISODATETOSTRING::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  const TzvVariant& value = zvBuiltinArg(aArgs, 0);
  if (zvVarIsEmpty(value)) {
    aResult = TzvVariant::Null();
    return;
  }
  // The upper bound is exclusive and one day past the last day, so a value on 9999-12-31 with a
  // time of day still passes. The negated test refuses a NaN.
  const long double date = zvBuiltinNumber(value);
  // 0001-01-01 to 9999-12-31.
  if (!(date >= kzvCalFirstDay && date < kzvCalLastDay + 1.0L))
    zvBuiltinRaise(u"The %s function only accepts dates from 0001-01-01 to 9999-12-31", u"ISODATETOSTRING");
  aResult = TzvVariant(zvSqlIsoWeekDateText(static_cast<double>(date)));
}

// ---------------------------------------------------------------------------------------------------------------
// The context and the connection

void TsfCURRENTDATE::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  // Date, time and timestamp all derive from the start time kept in the context, not from the
  // clock at the moment of the call, so they agree with each other within one context. The floor
  // drops the time of day.
  aResult = TzvVariant::Date(std::floor(aContext->StartDateTime()));
}

void TsfCURRENTTIME::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  const double start = aContext->StartDateTime();
  // What is left after the whole days is the time of day: a start of 45000.75 gives 0.75, which is
  // 18:00.
  aResult = TzvVariant::Date(start - std::floor(start));
}

void TsfCURRENTDATETIME::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  aResult = TzvVariant::Date(aContext->StartDateTime());
}

void TsfCURRENTUSER::GetValue(IzvTypedVariantList*, TzvSqlNode* aOwner, TzvVariant& aResult, TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* database = zvBuiltinDatabase(aOwner, aContext);
  // Without a database the result is an empty text, not Null; IDENTITY gives Null in the same
  // case.
  aResult = TzvVariant(database != nullptr ? database->User() : TzvString());
}

void TsfFETCH_STATUS::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  // Hands out the status the context holds. The re-parse script below loops while it is 0.
  aResult = TzvVariant(aContext->FetchStatus);
}

void TsfINSERTING::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  // INSERTING, UPDATING and DELETING each compare the one trigger action of the context with their
  // own value, so at most one of them is true at a time.
  aResult = TzvVariant(aContext->FTriggerAction == TzvSqlTriggerAction::taInserting);
}

void TsfUPDATING::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  aResult = TzvVariant(aContext->FTriggerAction == TzvSqlTriggerAction::taUpdating);
}

void TsfDELETING::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  aResult = TzvVariant(aContext->FTriggerAction == TzvSqlTriggerAction::taDeleting);
}

void TsfEXCEPTIONMESSAGE::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  // An empty message is the mark for being outside a CATCH phrase, so whatever fills
  // FExceptionMessage has to store a text that is not empty. The error code function below makes
  // no such check.
  if (aContext->FExceptionMessage.empty())
    throw EzvInternalSQLException(u"The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  aResult = TzvVariant(aContext->FExceptionMessage);
}

void TsfEXCEPTIONErrorCode::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  aResult = TzvVariant(static_cast<int32_t>(aContext->FExceptionErrorCode));
}

void TsfIDENTITY::GetValue(IzvTypedVariantList*, TzvSqlNode* aOwner, TzvVariant& aResult, TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* database = zvBuiltinDatabase(aOwner, aContext);
  aResult = database != nullptr ? database->LastAutoincValue() : TzvVariant::Null();
}

void TsfNEWGUID::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  uint8_t bytes[16];
  // Both a failure (-1) and a short read raise, so a GUID is not built from bytes that were left
  // unset.
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes)))
    throw EzvInternalSQLException(u"NEWGUID: the system random source failed");
  // These two bytes get their fixed bits after the random fill and before printing: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
  static const char16_t digits[] = u"0123456789ABCDEF";
  TzvString text = u"{";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 groups. The bytes are printed
    // in array order without swapping, so the version digit opens the third group. With the braces
    // the text has 38 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += u'-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  aResult = TzvVariant(text + u"}");
}

void TsfROWSAFFECTED::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  aResult = TzvVariant(static_cast<int64_t>(aContext->FRowsAffected));
}

void TsfROWSREAD::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext* aContext) {
  aResult = TzvVariant(static_cast<int64_t>(aContext->FRowsRead));
}

// A Null name, a missing database or session, and an option that cannot be read all give an empty
// text, not Null and not an error.
void TsfOPTION::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode* aOwner, TzvVariant& aResult, TzvSqlContext* aContext) {
  const TzvVariant& name = zvBuiltinArg(aArgs, 0);
  TzvString value;
  TzvSqlDatabaseProxy* database = zvBuiltinDatabase(aOwner, aContext);
  TzvSqlAbstractDatabase* server = database != nullptr ? database->ServerDatabase() : nullptr;
  // The tests run left to right, so the server and its session are known to exist before the
  // option is asked for. A result other than 0 means failure, and the clear drops whatever the
  // call may have left in the value.
  if (!zvVarIsEmpty(name) && server != nullptr && server->Session() != nullptr &&
      server->Session()->esoOptionGetEffective(zvVarToOleStr(name), value) != 0)
    value.clear();
  aResult = TzvVariant(value);
}

// ---------------------------------------------------------------------------------------------------------------
// The re-parse script

const TzvString& zvSqlReparseAllScript() {
  // Built once on first use; the language makes the initialisation of a local static safe between
  // threads, and callers share the one text by reference.
  static const TzvString script = [] {
    // The script replaces the first six characters of each stored source, the word CREATE, so
    // "CREATE PROCEDURE P" runs as "CREATE OR ALTER PROCEDURE P". This relies on sources that
    // begin with that word. Each one runs in its own TRY, so a routine that fails is recorded with
    // its message and the loop goes on. The key needs TYPE beside NAME, since a routine and a
    // trigger may share a name.
    static const char16_t* const lines[] = {
        u"CREATE OR ALTER FUNCTION SYS_REPARSEALL_IMPLEMENTATION()",
        u"RETURNS TABLE",
        u"MODIFIES SQL DATA",
        u"BEGIN",
        u"  CREATE TABLE #ROUTINES (",
        u"    TYPE      NVARCHAR(9),",
        u"    NAME      NVARCHAR(255),",
        u"    SOURCE    NCLOB,",
        u"    SUCCESS   BOOLEAN,",
        u"    ERROR_MSG NCLOB,",
        u"    PRIMARY KEY (TYPE, NAME)",
        u"  );",
        u"",
        u"  INSERT INTO #ROUTINES (TYPE, NAME, SOURCE)",
        u"  (",
        u"    SELECT",
        u"      'PROCEDURE' AS TYPE,",
        u"      PROCEDURE_NAME AS NAME,",
        u"      PROCEDURE_SOURCE AS SOURCE",
        u"    FROM #PROCEDURES",
        u"  );",
        u"",
        u"  INSERT INTO #ROUTINES (TYPE, NAME, SOURCE)",
        u"  (",
        u"    SELECT",
        u"      'FUNCTION' AS TYPE,",
        u"      FUNCTION_NAME AS NAME,",
        u"      FUNCTION_SOURCE AS SOURCE",
        u"    FROM #FUNCTIONS",
        u"  );",
        u"",
        u"  INSERT INTO #ROUTINES (TYPE, NAME, SOURCE)",
        u"  (",
        u"    SELECT",
        u"      'TRIGGER' AS TYPE,",
        u"      TRIGGER_NAME AS NAME,",
        u"      TRIGGER_SOURCE AS SOURCE",
        u"    FROM #TRIGGERS",
        u"  );",
        u"",
        u"  DECLARE lTYPE NVARCHAR(9);",
        u"  DECLARE lNAME NVARCHAR(255);",
        u"  DECLARE lSOURCE NCLOB;",
        u"  DECLARE lSOURCEAlter NCLOB;",
        u"  DECLARE lSUCCESS BOOLEAN;",
        u"  DECLARE lERROR_MSG NCLOB;",
        u"  DECLARE cRoutines CURSOR FOR SELECT TYPE, NAME, SOURCE FROM #ROUTINES ORDER BY TYPE, NAME;",
        u"",
        u"  OPEN cRoutines;",
        u"",
        u"  FETCH FIRST FROM cRoutines INTO lTYPE, lNAME, lSOURCE;",
        u"  WHILE @@FETCH_STATUS = 0 DO",
        u"",
        u"    SET lSOURCEAlter = 'CREATE OR ALTER' || SUBSTRING(lSOURCE FROM 7);",
        u"",
        u"    SET lSUCCESS=NULL;",
        u"    SET lERROR_MSG=NULL;",
        u"    TRY",
        u"      EXECUTE IMMEDIATE lSOURCEAlter;",
        u"      SET lSUCCESS=TRUE;",
        u"    CATCH TRUE",
        u"      SET lSUCCESS=FALSE;",
        u"      SET lERROR_MSG=ERROR_MESSAGE;",
        u"    END;",
        u"",
        u"    UPDATE #ROUTINES SET",
        u"      SUCCESS = lSUCCESS,",
        u"      ERROR_MSG = lERROR_MSG",
        u"    WHERE",
        u"          TYPE = lTYPE",
        u"      AND NAME = lNAME;",
        u"",
        u"    FETCH NEXT FROM cRoutines INTO lTYPE, lNAME, lSOURCE;",
        u"  END WHILE;",
        u"",
        u"  CLOSE cRoutines;",
        u"",
        u"  RETURN SELECT * FROM #ROUTINES;",
        u"END;",
        u"",
        u"SELECT * FROM TABLE(SYS_REPARSEALL_IMPLEMENTATION()) AS R;",
    };
    TzvString text;
    for (const char16_t* line : lines) {
      // Puts the line break before each line but the first, so the script has no break at its end,
      // and empty lines inside it are kept.
      if (!text.empty() || line != lines[0]) text += u"\r\n";
      text += line;
    }
    return text;
  }();
  return script;
}

void TsfSYS_REPARSEALL::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  // Returns the script as text and runs nothing; the caller has to execute it.
  aResult = TzvVariant(zvSqlReparseAllScript());
}
