/*
 * Keeps the definition of a parameter, local variable or cursor together with the state of a
 * cursor opened on it. One constructor fills the type fields and a default literal, the other only
 * a name and a query. The definition owns the node it was given, and CloseCursor undoes what an
 * open cursor holds on the query and the context.
 */
#include "zvsqlParmDef.h"

#include "zvsqlContext.h"
#include "zvsqlLiteral.h"

TzvSqlParmDef::TzvSqlParmDef(const TzvString& aName, TzvSqlNode* aDefaultLiteral, TzvSqlDefaultType aDefaultType,
                             TzvSqlParmMode aMode, TzvLocaleDescriptor* aLocale, const TzvString& aCollationName,
                             int32_t aCodePage, const TzvString& aCharacterSet, int32_t aSize, int32_t aDecimals,
                             TzvFieldType aFieldType)
    : Name(aName), DefaultLiteral(aDefaultLiteral), DefaultType(aDefaultType), Mode(aMode), Locale(aLocale),
      CollationName(aCollationName), CodePage(aCodePage), CharacterSet(aCharacterSet), Size(aSize), Decimals(aDecimals),
      FieldType(aFieldType) {}

TzvSqlParmDef::TzvSqlParmDef(const TzvString& aName, TzvSqlNode* aQuery) : Name(aName), Query(aQuery) {}

TzvSqlParmDef::~TzvSqlParmDef() {
  // Must come before the frees: CloseCursor may still call snEndUse on Query.
  CloseCursor();
  zvFreeAndNil(DefaultLiteral);
  zvFreeAndNil(Query);
}

TzvVariant TzvSqlParmDef::EvaluateDefault(TzvSqlContext* aContext) {
  // Stays Null when DefaultLiteral is nil or not a TzvSqlLiteral. DefaultType is not looked at, so
  // a dtDate definition without a literal gives Null here.
  TzvVariant value = TzvVariant::Null();
  if (auto* literal = dynamic_cast<TzvSqlLiteral*>(DefaultLiteral)) literal->GetValue(aContext, value);
  return value;
}

TzvSqlParmDef* TzvSqlParmDef::Clone(TzvSqlNode* aLiteralParent) const {
  TzvSqlNode* literal = DefaultLiteral != nullptr ? DefaultLiteral->Clone(aLiteralParent) : nullptr;
  auto* copy = new TzvSqlParmDef(Name, literal, DefaultType, Mode, Locale, CollationName, CodePage, CharacterSet, Size,
                                 Decimals, FieldType);
  // The constructor takes no LocaleNumber, so it is copied separately.
  copy->LocaleNumber = LocaleNumber;
  return copy;
}

bool TzvSqlParmDef::Equals(const TzvSqlParmDef* aOther) const {
  if (aOther == nullptr) return false;
  if (zvSameTextAscii(Name, aOther->Name) && aOther->Query != nullptr && TzvSqlNode::NodesIdentical(Query, aOther->Query))
    return true;
  return TzvSqlNode::NodesIdentical(Query, aOther->Query) && FieldType == aOther->FieldType &&
         Decimals == aOther->Decimals && Size == aOther->Size && DefaultType == aOther->DefaultType &&
         TzvSqlNode::NodesIdentical(DefaultLiteral, aOther->DefaultLiteral) && Mode == aOther->Mode;
}

bool TzvSqlParmDef::Simplify(TzvSqlContext* aContext) {
  auto* query = dynamic_cast<TzvSqlRootNode*>(Query);
  return query != nullptr && query->Simplify(aContext);
}

void TzvSqlParmDef::CloseCursor() noexcept {
  CursorTable = nullptr;
  CursorTableAlive.Reset();
  // The flag is cleared before the lock is given back, so a second CloseCursor cannot release it
  // twice.
  if (FCursorSelectLocked) {
    FCursorSelectLocked = false;
    if (auto* query = dynamic_cast<TzvSqlLockNode*>(Query)) {
      try {
        query->snEndUse();
      } catch (...) {
        // Another thread's lock: nothing of ours to give back.
      }
    }
  }
  if (CursorContext != nullptr) {
    // CursorContext is cleared before the call, so a CloseCursor reached again from the context
    // finds nothing left to leave.
    TzvSqlContext* context = CursorContext;
    CursorContext = nullptr;
    context->ForgetCursor(this);
  }
}
