/*
 * Turns values into text with invariant format settings. zvSqlValueTextForm picks the form by
 * variant type and passes floats and date-times to the two helpers above it.
 */
#include "zvsqlTextForm.h"

#include <cmath>

#include "zvsdFmtBcd.h"
#include "zvsdVariantCoercion.h"

TzvString zvSqlFloatTextForm(long double aValue, bool aSingle) {
  return zvFloatToStrF(aValue, TzvFloatFormat::ffGeneral, aSingle ? 7 : 15, 0, zvInvariantFormatSettings());
}

TzvString zvSqlDateTimeTextForm(double aDateTime) {
  const double whole = std::trunc(aDateTime);
  const TzvFormatSettings& fs = zvInvariantFormatSettings();
  // Tested first, so 0 is a time too. 0.5 gives TIME'12:00:00', 2 gives DATE'1900-01-01' and 2.5
  // gives TIMESTAMP'1900-01-01 12:00:00'.
  if (whole == 0) return u"TIME'" + zvFormatDateTime(u"hh:nn:ss", aDateTime, fs) + u"'";
  if (aDateTime == whole) return u"DATE'" + zvFormatDateTime(u"yyyy-mm-dd", aDateTime, fs) + u"'";
  return u"TIMESTAMP'" + zvFormatDateTime(u"yyyy-mm-dd hh:nn:ss", aDateTime, fs) + u"'";
}

TzvString zvSqlValueTextForm(const TzvVariant& aValue, bool aSingle) {
  switch (aValue.VarType()) {
  case zvVarEmpty:
  case zvVarNull:
    return TzvString();
  case zvVarSmallint:
  case zvVarInteger:
  case zvVarShortInt:
  case zvVarByte:
  case zvVarWord:
  case zvVarLongWord:
  case zvVarInt64:
    return TzvVariant(aValue.AsInt64()).ToString();
  case zvVarSingle:
    // A single gets 7 digits whatever aSingle says, since widened to double 0.1 reads
    // 0.100000001490116 at 15 digits.
    return zvSqlFloatTextForm(aValue.AsDouble(), true);
  case zvVarDouble:
    return zvSqlFloatTextForm(aValue.AsDouble(), aSingle);
  case zvVarCurrency:
    return zvCurrToStr(aValue.AsCurrencyRaw(), zvInvariantFormatSettings());
  case zvVarDate:
    return zvSqlDateTimeTextForm(aValue.AsDouble());
  case zvVarBoolean:
    return aValue.AsBoolean() ? u"TRUE" : u"FALSE";
  case zvVarOleStr:
    return aValue.AsOleStr();
  case zvVarFmtBcd: {
    const TzvAnsiString text = zvBcdToText(zvVariantFmtBcdRecord(aValue), '.');
    return TzvString(text.begin(), text.end());
  }
  default:
    return zvVarToOleStr(aValue);
  }
}
