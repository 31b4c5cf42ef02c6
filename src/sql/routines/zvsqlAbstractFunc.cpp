/*
 * Keeps what SQL functions have in common, namely the return type, parameters, name and
 * description, and settles how a function object is let go. Name and description can each come
 * from a parser token or from plain text; setting one form drops the other, and the getters look
 * at the token first. The built-in variant refuses the node operations defined here by raising.
 */
#include "zvsqlAbstractFunc.h"

#include "zvsqlParmDef.h"

TzvSqlAbstractFunc::TzvSqlAbstractFunc(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}

TzvSqlAbstractFunc::~TzvSqlAbstractFunc() = default;

// Ignores the arguments and context, so the size is the same for every call.
int32_t TzvSqlAbstractFunc::CalcReturnSize(TzvSqlSimpleExpressionList*, TzvSqlContext*) {
  return GetReturnSize();
}

void TzvSqlAbstractFunc::InternalRelease() {
  Free();
}

// A function with a registry entry gives up one reference there instead of being freed directly,
// since others may still hold it. Null is ignored.
void TzvSqlAbstractFunc::Release(TzvSqlAbstractFunc* aFunc) {
  if (aFunc == nullptr) return;
  if (IzvInterface* entry = aFunc->RegistryEntry(); entry != nullptr)
    entry->_Release();
  else
    aFunc->InternalRelease();
}

TzvSqlParmDef* TzvSqlAbstractFunc::GetParm(int32_t aIndex) const {
  // The cast turns -1 into a huge index, so at() rejects it like one past the end.
  return FParmList.at(static_cast<size_t>(aIndex));
}

void TzvSqlAbstractFunc::SetReturnType(TzvFieldType aDataType, int32_t aDecimalPlaces, int32_t aSize,
                                       const TzvString& aCharacterSet, int32_t aCodePage,
                                       const TzvString& aCollationName, int32_t aLocale) {
  FReturnType = aDataType;
  FReturnDecimals = aDecimalPlaces;
  FReturnSize = aSize;
  FReturnCharacterSet = aCharacterSet;
  FReturnCodePage = aCodePage;
  FReturnCollationName = aCollationName;
  FReturnLocale = aLocale;
}

TzvLocaleDescriptor* TzvSqlAbstractFunc::GetLocaleDesc(TzvSqlContext*) {
  return fLocale;
}

TzvString TzvSqlAbstractFunc::FuncNameStr() const {
  return FFuncName != nullptr ? TokenToStrStripQ(FFuncName) : FFuncNameStr;
}

void TzvSqlAbstractFunc::SetFuncNameStr(const TzvString& aText) {
  FFuncNameStr = aText;
  // A token left set would hide the new text from FuncNameStr.
  FFuncName = nullptr;
}

// Passing null after the text "abs" leaves an empty name, not "abs".
void TzvSqlAbstractFunc::SetFuncNameToken(PTokenRecord aToken) {
  FFuncName = aToken;
  FFuncNameStr.clear();
}

TzvString TzvSqlAbstractFunc::DescriptionStr() const {
  return FDescription != nullptr ? TokenToStrStripQ(FDescription) : FDescriptionStr;
}

void TzvSqlAbstractFunc::SetDescriptionStr(const TzvString& aText) {
  FDescriptionStr = aText;
  // Cleared because DescriptionStr prefers the token.
  FDescription = nullptr;
}

void TzvSqlAbstractFunc::SetDescriptionToken(PTokenRecord aToken) {
  FDescription = aToken;
  FDescriptionStr.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlBuiltinFunc

void TzvSqlBuiltinFunc::Assign(const TzvSqlNode&) {
  RaiseNotImplemented(u"");
}

void TzvSqlBuiltinFunc::Bind(bool, TzvSqlContext*) {
  RaiseNotImplemented(u"");
}

bool TzvSqlBuiltinFunc::Equals(const TzvSqlNode*) const {
  // No return follows, so this call must never come back.
  RaiseNotImplemented(u"");
}

int32_t TzvSqlBuiltinFunc::Execute(TzvSqlContext*, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  RaiseNotImplemented(u"");
}

void TzvSqlBuiltinFunc::LoadFromStream(TzvSqlPSMReader&) {
  RaiseNotImplemented(u"");
}

void TzvSqlBuiltinFunc::SaveToStream(TzvSqlPSMWriter&) const {
  RaiseNotImplemented(u"");
}

bool TzvSqlBuiltinFunc::Simplify(TzvSqlContext*) {
  RaiseNotImplemented(u"");
}

TzvString TzvSqlBuiltinFunc::ToString() const {
  RaiseNotImplemented(u"");
}

void TzvSqlBuiltinFunc::Traverse(const TzvSqlCallback&, void*, bool) {
  RaiseNotImplemented(u"");
}

TzvSqlNode* TzvSqlBuiltinFunc::NewInstance(TzvSqlNode*) const {
  RaiseNotImplemented(u"");
}
