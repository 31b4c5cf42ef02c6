// The built-in scalar functions: 51 names served by small stateless classes derived from TzvSqlBuiltinFunc, one
// shared object per name, registered with the internal resolver of the server-wide hub when the SQL layer starts
// (LoadStandardFunctions) and freed with the hub when it stops (UnloadStandardFunctions).
//
// The families below fix argument count and declared result; each function class adds GetValue (and where needed
// the size of one call, CalcReturnSize, and the determinism). Arguments are read from the typed list: a Null
// argument gives Null before any check (unless the function says otherwise), then the numeric-type check runs on
// the declared type, then the range check on the value. The classes themselves live in zvsqlBuiltinFunctions.cpp
// (numbers and characters) and zvsqlBuiltinFunctionsText.cpp (text, context and the re-parse script).
#pragma once

#include <cstdint>
#include <vector>

#include "zvsqlAbstractFunc.h"

class TzvSqlDatabaseProxy;

// ---- families ----
class TsfOneAsFirst : public TzvSqlBuiltinFunc {
public:
  TsfOneAsFirst();
};

class TsfTwoAsSecond : public TzvSqlBuiltinFunc {
public:
  TsfTwoAsSecond();
};

class TsfNoneBoolean : public TzvSqlBuiltinFunc {
public:
  TsfNoneBoolean();
};
class TsfOneBoolean : public TsfNoneBoolean {
public:
  TsfOneBoolean() { FArgCount = 1; }
};
class TsfTwoBoolean : public TsfNoneBoolean {
public:
  TsfTwoBoolean() { FArgCount = 2; }
};

class TsfNoneGuid : public TzvSqlBuiltinFunc {
public:
  TsfNoneGuid();
};

class TsfNoneFloat : public TzvSqlBuiltinFunc {
public:
  TsfNoneFloat();
};
class TsfOneFloat : public TsfNoneFloat {
public:
  TsfOneFloat() { FArgCount = 1; }
};
class TsfTwoFloat : public TsfNoneFloat {
public:
  TsfTwoFloat() { FArgCount = 2; }
};

class TsfNoneWord32 : public TzvSqlBuiltinFunc {
public:
  TsfNoneWord32();
};

class TsfNoneInt32 : public TzvSqlBuiltinFunc {
public:
  TsfNoneInt32();
};
class TsfOneInt32 : public TsfNoneInt32 {
public:
  TsfOneInt32() { FArgCount = 1; }
};

class TsfNoneInt64 : public TzvSqlBuiltinFunc {
public:
  TsfNoneInt64();
};

class TsfNoneString : public TzvSqlBuiltinFunc {
public:
  TsfNoneString();
};
class TsfOneString : public TsfNoneString {
public:
  TsfOneString() {
    FArgCount = 1;
    FReturnSize = 8192;
  }
};
class TsfTwoString : public TsfNoneString {
public:
  TsfTwoString() {
    FArgCount = 2;
    FReturnSize = 8192;
  }
};

class TsfNoneChar : public TzvSqlBuiltinFunc {
public:
  TsfNoneChar();
};
class TsfOneChar : public TsfNoneChar {
public:
  TsfOneChar() { FArgCount = 1; }
};

class TsfNoneWChar : public TzvSqlBuiltinFunc {
public:
  TsfNoneWChar();
};
class TsfOneWChar : public TsfNoneWChar {
public:
  TsfOneWChar() { FArgCount = 1; }
};

class TsfNoneDate : public TzvSqlBuiltinFunc {
public:
  TsfNoneDate();
};

class TsfNoneTime : public TzvSqlBuiltinFunc {
public:
  TsfNoneTime();
};

class TsfNoneDateTime : public TzvSqlBuiltinFunc {
public:
  TsfNoneDateTime();
};

// ---- registration ----
// Registers one new object per name, in table order, with the internal resolver of the server-wide hub (created on
// first use). aDatabase is nil at start-up.
void LoadStandardFunctions(TzvSqlDatabaseProxy* aDatabase = nullptr);
// Frees the server-wide hub with everything registered in it.
void UnloadStandardFunctions();
// LoadStandardFunctions unless the internal resolver holds functions already (the SQL layer's start).
void zvsqlLoadBuiltinFunctions();

// The 51 names in registration order.
const std::vector<TzvString>& zvSqlStandardFunctionNames();
// The text SYS_REPARSEALL returns.
const TzvString& zvSqlReparseAllScript();
// The text form TOSTRING writes for a value of a declared type.
TzvString zvSqlToStringForm(const TzvVariant& aValue, TzvFieldType aType);
// The ISO 8601 week date of a date value ("yyyy-Www-d").
TzvString zvSqlIsoWeekDateText(double aDate);
