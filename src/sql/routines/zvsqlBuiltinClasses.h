// The classes of the built-in functions and the helpers they share (used by the two function units only).
#pragma once

#include "zvsqlBuiltinFunctions.h"
#include "zvsqlVariantList.h"

class TzvSqlContext;
class TzvSqlSimpleExpressionList;

// ---- helpers ----
// The value of argument aIndex (Null when unset).
const TzvVariant& zvBuiltinArg(IzvTypedVariantList* aArgs, int32_t aIndex);
TzvFieldType zvBuiltinArgType(IzvTypedVariantList* aArgs, int32_t aIndex);
TzvLocaleDescriptor* zvBuiltinArgLocale(IzvTypedVariantList* aArgs, int32_t aIndex);
// EzvInternalSQLException with aFormat's %s replaced by aName.
[[noreturn]] void zvBuiltinRaise(const char16_t* aFormat, const char16_t* aName);
// "The %s function only accepts numeric argument values" unless the declared type is numeric.
void zvBuiltinCheckNumeric(IzvTypedVariantList* aArgs, int32_t aIndex, const char16_t* aName);
// The value as a number; text that is no number raises the conversion error.
long double zvBuiltinNumber(const TzvVariant& aValue);
// "Floating point error in function %s" for an infinite or NaN result; else the result as a double.
double zvBuiltinFinite(long double aValue, const char16_t* aName);
// The database connection of the calling statement (else the context's).
TzvSqlDatabaseProxy* zvBuiltinDatabase(TzvSqlNode* aOwner, TzvSqlContext* aContext);

#define ZV_BUILTIN_VALUE                                                                                               \
  void GetValue(IzvTypedVariantList* aArgs, TzvSqlNode* aOwner, TzvVariant& aResult, TzvSqlContext* aContext) override;

// ---- numbers and characters (zvsqlBuiltinFunctions.cpp) ----
class TsfABS : public TsfOneAsFirst {
public:
  ZV_BUILTIN_VALUE
};
class TsfARCTAN : public TsfOneFloat {
public:
  ZV_BUILTIN_VALUE
};
class TsfARCTAN2 : public TsfTwoFloat {
public:
  ZV_BUILTIN_VALUE
};
class TsfCEILING : public TsfOneAsFirst {
public:
  ZV_BUILTIN_VALUE
};
class TsfFLOOR : public TsfOneAsFirst {
public:
  ZV_BUILTIN_VALUE
};
class TsfROUND : public TsfOneAsFirst {
public:
  ZV_BUILTIN_VALUE
};
class TsfBROUND : public TsfOneAsFirst {
public:
  ZV_BUILTIN_VALUE
};
class TsfCOS : public TsfOneFloat {
public:
  ZV_BUILTIN_VALUE
};
class TsfSIN : public TsfOneFloat {
public:
  ZV_BUILTIN_VALUE
};
class TsfEXP : public TsfOneFloat {
public:
  ZV_BUILTIN_VALUE
};
class TsfLN : public TsfOneFloat {
public:
  ZV_BUILTIN_VALUE
};
class TsfLOG : public TsfTwoFloat {
public:
  ZV_BUILTIN_VALUE
};
class TsfPOWER : public TsfTwoFloat {
public:
  ZV_BUILTIN_VALUE
};
class TsfSQRT : public TsfOneFloat {
public:
  ZV_BUILTIN_VALUE
};
class TsfMOD : public TsfTwoAsSecond {
public:
  ZV_BUILTIN_VALUE
};
class TsfPI : public TsfNoneFloat {
public:
  ZV_BUILTIN_VALUE
};
// Not deterministic: a cached or hoisted call would give every row one value.
class TsfRAND : public TsfNoneFloat {
public:
  bool IsDeterministic() override { return false; }
  ZV_BUILTIN_VALUE
};
class TsfCHR : public TsfOneChar {
public:
  ZV_BUILTIN_VALUE
};
class TsfNCHR : public TsfOneWChar {
public:
  ZV_BUILTIN_VALUE
};
class TsfORD : public TsfOneInt32 {
public:
  ZV_BUILTIN_VALUE
};
class TsfODD : public TsfOneBoolean {
public:
  ZV_BUILTIN_VALUE
};

// ---- text, context and the script (zvsqlBuiltinFunctionsText.cpp) ----
class TsfEQUIVALENT : public TsfTwoBoolean {
public:
  ZV_BUILTIN_VALUE
};
class TsfLOWER : public TsfOneAsFirst {
public:
  bool CanOptimizeOn() override { return true; }
  int32_t CalcReturnSize(TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext) override;
  ZV_BUILTIN_VALUE
};
class TsfUPPER : public TsfLOWER {
public:
  ZV_BUILTIN_VALUE
};
class TsfCURRENTDATE : public TsfNoneDate {
public:
  ZV_BUILTIN_VALUE
};
class TsfCURRENTTIME : public TsfNoneTime {
public:
  ZV_BUILTIN_VALUE
};
class TsfCURRENTDATETIME : public TsfNoneDateTime {
public:
  ZV_BUILTIN_VALUE
};
class TsfCURRENTUSER : public TsfNoneString {
public:
  ZV_BUILTIN_VALUE
};
class TsfFETCH_STATUS : public TsfNoneInt32 {
public:
  ZV_BUILTIN_VALUE
};
class TsfINSERTING : public TsfNoneBoolean {
public:
  ZV_BUILTIN_VALUE
};
class TsfUPDATING : public TsfNoneBoolean {
public:
  ZV_BUILTIN_VALUE
};
class TsfDELETING : public TsfNoneBoolean {
public:
  ZV_BUILTIN_VALUE
};
class TsfEXCEPTIONMESSAGE : public TsfNoneString {
public:
  ZV_BUILTIN_VALUE
};
class TsfEXCEPTIONErrorCode : public TsfNoneInt32 {
public:
  ZV_BUILTIN_VALUE
};
class TsfIDENTITY : public TsfNoneWord32 {
public:
  ZV_BUILTIN_VALUE
};
// Not deterministic: every call gives a new value.
class TsfNEWGUID : public TsfNoneGuid {
public:
  bool IsDeterministic() override { return false; }
  ZV_BUILTIN_VALUE
};
class TsfROWSAFFECTED : public TsfNoneInt64 {
public:
  bool IsDeterministic() override { return false; }
  ZV_BUILTIN_VALUE
};
class TsfROWSREAD : public TsfNoneInt64 {
public:
  bool IsDeterministic() override { return false; }
  ZV_BUILTIN_VALUE
};
class TsfOPTION : public TsfOneString {
public:
  bool CanOptimizeOn() override { return true; }
  ZV_BUILTIN_VALUE
};
class TsfTOSTRING : public TsfOneString {
public:
  int32_t CalcReturnSize(TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext) override;
  ZV_BUILTIN_VALUE
};
class TsfTOSTRINGLEN : public TsfTwoString {
public:
  int32_t CalcReturnSize(TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext) override;
  ZV_BUILTIN_VALUE
};
class TsfISODATETOSTRING : public TsfOneString {
public:
  int32_t CalcReturnSize(TzvSqlSimpleExpressionList*, TzvSqlContext*) override { return 10; }
  ZV_BUILTIN_VALUE
};
class TsfSYS_REPARSEALL : public TzvSqlBuiltinFunc {
public:
  TsfSYS_REPARSEALL();
  ZV_BUILTIN_VALUE
};
