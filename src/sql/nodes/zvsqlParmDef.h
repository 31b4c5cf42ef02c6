// The declaration of a routine parameter or a local variable (name, type, size, decimals, mode, default and locale).
// DECLARE and the routine nodes create them; the execution context reads them when it defines its locals.
//
// A cursor variable's definition names its query (DECLARE ... CURSOR FOR); its type fields are not used.
#pragma once

#include <cstdint>

#include "zvsqlBase.h"

class TzvSqlTableProxy;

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

  // The value of the default literal in aContext (Null without one).
  virtual TzvVariant EvaluateDefault(TzvSqlContext* aContext);
  // A scalar definition with every field copied and the default literal cloned under aLiteralParent; a cursor's
  // query is not carried over.
  TzvSqlParmDef* Clone(TzvSqlNode* aLiteralParent) const;
  // Same name (ignoring case) and identical cursor queries when aOther has one; otherwise identical cursor queries,
  // type, decimals, size, default kind, default literal and mode (names are not compared).
  bool Equals(const TzvSqlParmDef* aOther) const;
  // Simplifies the cursor query, if any; whether it changed.
  bool Simplify(TzvSqlContext* aContext);
  // The name.
  TzvString ToString() const { return Name; }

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

  // ---- an open cursor (OPEN, FETCH and CLOSE) ----
  // Ends the cursor: forgets its result table (which stays the query's), gives back the query's use lock and leaves
  // the context's list of open cursors. Never raises.
  void CloseCursor() noexcept;
  // The open result, nil while the cursor is closed; CursorTableAlive tells whether the query still holds it.
  TzvSqlTableProxy* CursorTable = nullptr;
  TzvRef<IzvLifetimeMonitorRef> CursorTableAlive;
  // The definition holds the use lock of the query's lock container (from OPEN to CLOSE).
  bool FCursorSelectLocked = false;
  // The run that opened the cursor; it closes the cursors still open when it ends.
  TzvSqlContext* CursorContext = nullptr;
};

// A definition the engine creates itself (the context's implicit locals).
class TzvSqlParmDefInternal : public TzvSqlParmDef {
public:
  using TzvSqlParmDef::TzvSqlParmDef;
};
