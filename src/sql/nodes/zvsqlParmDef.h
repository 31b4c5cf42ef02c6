// The declaration of a routine parameter or a local variable (name, type, size, decimals, mode, default and locale).
// DECLARE and the routine nodes create them; the execution context reads them when it defines its locals.
//
// What stands here: the fields and the constructors. The default literal is a node of the expression layer; until it
// lands, EvaluateDefault raises RaiseNotImplemented.
#pragma once

#include <cstdint>

#include "zvsqlBase.h"

enum class TzvSqlParmMode : uint8_t { pmIn, pmOut, pmInOut };
enum class TzvSqlDefaultType : uint8_t {
  dtNull,
  dtLiteral,
  dtEmpty,
  dtDate,
  dtTime,
  dtDateTime,
  dtNewGuid,
  dtCurrentUser,
  dtNextLSN
};

class TzvSqlParmDef : public TzvObject {
public:
  TzvSqlParmDef(const TzvString& aName, TzvSqlNode* aDefaultLiteral, TzvSqlDefaultType aDefaultType,
                TzvSqlParmMode aMode, TzvLocaleDescriptor* aLocale, const TzvString& aCollationName, int32_t aCodePage,
                const TzvString& aCharacterSet, int32_t aSize, int32_t aDecimals, TzvFieldType aFieldType);
  // A cursor definition holding its query (owned).
  TzvSqlParmDef(const TzvString& aName, TzvSqlNode* aQuery);
  ~TzvSqlParmDef() override;

  // The value of the default literal in aContext.
  virtual TzvVariant EvaluateDefault(TzvSqlContext* aContext);

  TzvString Name;
  TzvSqlNode* DefaultLiteral = nullptr; // owned
  TzvSqlDefaultType DefaultType = TzvSqlDefaultType::dtNull;
  TzvSqlParmMode Mode = TzvSqlParmMode::pmIn;
  TzvLocaleDescriptor* Locale = nullptr; // not owned
  int32_t LocaleNumber = 0;              // the LOCALE number written with the type
  TzvString CollationName;
  int32_t CodePage = 0;
  TzvString CharacterSet;
  int32_t Size = 0;
  int32_t Decimals = 0;
  TzvFieldType FieldType = TzvFieldType::zvtInt32;
  TzvSqlNode* Query = nullptr; // owned
};

// A definition the engine creates itself (the context's implicit locals).
class TzvSqlParmDefInternal : public TzvSqlParmDef {
public:
  using TzvSqlParmDef::TzvSqlParmDef;
};
