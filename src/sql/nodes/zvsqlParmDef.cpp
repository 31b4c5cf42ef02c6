#include "zvsqlParmDef.h"

TzvSqlParmDef::TzvSqlParmDef(const TzvString& aName, TzvSqlNode* aDefaultLiteral, TzvSqlDefaultType aDefaultType,
                             TzvSqlParmMode aMode, TzvLocaleDescriptor* aLocale, const TzvString& aCollationName,
                             int32_t aCodePage, const TzvString& aCharacterSet, int32_t aSize, int32_t aDecimals,
                             TzvFieldType aFieldType)
    : Name(aName), DefaultLiteral(aDefaultLiteral), DefaultType(aDefaultType), Mode(aMode), Locale(aLocale),
      CollationName(aCollationName), CodePage(aCodePage), CharacterSet(aCharacterSet), Size(aSize), Decimals(aDecimals),
      FieldType(aFieldType) {}

TzvSqlParmDef::TzvSqlParmDef(const TzvString& aName, TzvSqlNode* aQuery) : Name(aName), Query(aQuery) {}

TzvSqlParmDef::~TzvSqlParmDef() {
  zvFreeAndNil(DefaultLiteral);
  zvFreeAndNil(Query);
}

TzvVariant TzvSqlParmDef::EvaluateDefault(TzvSqlContext*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlParmDef.EvaluateDefault");
}
