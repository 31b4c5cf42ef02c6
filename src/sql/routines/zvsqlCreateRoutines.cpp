/*
 * Manages what a parsed or loaded routine definition owns and makes the four CREATE node classes
 * known to the node registry. Parameters collect in a list that AddParam extends and the
 * destructor frees along with the body block. Evaluating a routine as a value is refused here
 * unless a derived class overrides it.
 */
#include "zvsqlCreateRoutines.h"

#include <mutex>

#include "zvllSysUtils.h"
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlExceptions.h"
#include "zvsqlStream.h"
#include "zvsqlTableExp.h"

TzvSqlCreateRoutine::~TzvSqlCreateRoutine() {
  for (TzvSqlParmDef*& parm : FParmList) // the base leaves the definitions to the class that added them
    zvFreeAndNil(parm);
  FParmList.clear();
  FreeChild(FBlock);
}

void TzvSqlCreateRoutine::AddParam(const TzvString& aName, TzvFieldType aFieldType, int32_t aDecimals,
                                   int32_t aSize, const TzvString& aCharacterSet, int32_t aCodePage,
                                      const TzvString& aCollationName, int32_t aLocale, TzvSqlParmMode aMode,
                                      TzvSqlDefaultType aDefaultType, TzvSqlNode* aDefault) {
  // The duplicate check comes before the definition is created. AddParam takes over aDefault in
  // either case, so a refused name must free it before throwing.
  for (const TzvSqlParmDef* parm : FParmList)
    if (zvSameTextAscii(parm->Name, aName)) {
      FreeChild(aDefault);
      throw EzvInternalSQLException(zvFormat(u"Duplicate name in parameter list:\"%s\" %s",
                                             {aName, TokenToLocationStr(RoutineNameToken())}));
    }
  auto* parm = new TzvSqlParmDef(aName, aDefault, aDefaultType, aMode, nullptr, aCollationName, aCodePage,
                                 aCharacterSet, aSize, aDecimals, aFieldType);
  parm->LocaleNumber = aLocale;
  FParmList.push_back(parm);
}

void TzvSqlCreateRoutine::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant&, TzvSqlContext*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".GetValue");
}

TzvSqlCREATEVIEW::~TzvSqlCREATEVIEW() {
  FreeChild(FColumnList);
  FreeChild(FTableExp);
}

void zvsqlRegisterCreateRoutines() {
  static std::once_flag once;
  // Repeated or concurrent calls register the classes just once.
  std::call_once(once, [] {
    RegisterNodeType<TzvSqlCREATEFUNC>();
    RegisterNodeType<TzvSqlCREATEPROC>();
    RegisterNodeType<TzvSqlCREATETRIGGER>();
    RegisterNodeType<TzvSqlCREATEVIEW>();
  });
}
