#include "zvsqlTableExpTableRef.h"

#include <mutex>
#include <utility>

#include "zvllComponent.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlCondTree.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableExp.h"
#include "zvsqlVariantList.h"

namespace {

std::mutex gTableRefHooksLock;
TzvSqlFunctionLookup gFunctionLookup;
TzvSqlViewOpener gViewOpener;

[[maybe_unused]] TzvSqlFunctionLookup zvTableRefFunctionLookup() {
  std::lock_guard<std::mutex> guard(gTableRefHooksLock);
  return gFunctionLookup;
}

[[maybe_unused]] TzvSqlViewOpener zvTableRefViewOpener() {
  std::lock_guard<std::mutex> guard(gTableRefHooksLock);
  return gViewOpener;
}

} // namespace

void zvSqlSetFunctionLookup(TzvSqlFunctionLookup aLookup) {
  std::lock_guard<std::mutex> guard(gTableRefHooksLock);
  gFunctionLookup = std::move(aLookup);
}

void zvSqlSetViewOpener(TzvSqlViewOpener aOpener) {
  std::lock_guard<std::mutex> guard(gTableRefHooksLock);
  gViewOpener = std::move(aOpener);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlExecParm

TzvSqlExecParm::~TzvSqlExecParm() {
  if (FValueExp != nullptr) FValueExp->Free();
}

bool TzvSqlExecParm::RefersTo(const TzvString& aTableName) {
  return FValueExp != nullptr && FValueExp->RefersTo(aTableName);
}

bool TzvSqlExecParm::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FValueExp != nullptr && FValueExp->RefersTo2(aTableName, aColumnName);
}

TzvString TzvSqlExecParm::ToString() const {
  return FValueExp != nullptr ? FValueExp->ToString() : TzvString();
}

void TzvSqlExecParm::Unbind() {
  if (FValueExp != nullptr) FValueExp->Unbind();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableRef: life, names, parts

TzvSqlTableRef::TzvSqlTableRef(TzvSqlNode* aParent) : TzvSqlLockNode(aParent) {}

TzvSqlTableRef::~TzvSqlTableRef() {
  Clear();
}

TzvString TzvSqlTableRef::DatabaseNameStr() const {
  TzvString name = FDatabaseName.Get();
  if (name.empty() && Owner() != nullptr && Owner()->Database() != nullptr)
    name = Owner()->Database()->DefaultDatabaseStr();
  return name;
}

void TzvSqlTableRef::SetDatabaseNameStr(const TzvString& aText) {
  if (aText == DatabaseNameStr()) return;
  FDatabaseName.Token = nullptr;
  FDatabaseName.Text = aText;
}

TzvString TzvSqlTableRef::SQLName() const {
  TzvString name = AliasStr();
  if (name.empty()) name = TablenameStr();
  if (name.empty()) name = u"UNNAMED";
  return name;
}

// Until the query-expression classes join this unit no derived table can exist: freeing one is refused.
static void zvTableRefFreeTableExp(TzvSqlTableExp*& aTableExp) {
  if (aTableExp != nullptr) throw EAssertionFailed(u"Derived tables are not built yet");
}

void TzvSqlTableRef::SetTableExp(TzvSqlTableExp* aTableExp) {
  if (aTableExp == FTableExp) return;
  zvTableRefFreeTableExp(FTableExp);
  FTableExp = aTableExp;
}

void TzvSqlTableRef::SetColumnList(TzvSqlNodeList* aList) {
  if (aList == FColumnList) return;
  FreeChild(FColumnList);
  FColumnList = aList;
}

void TzvSqlTableRef::AddParm(TzvSqlSimpleExpression* aValueExp) {
  auto* parm = new TzvSqlExecParm(aValueExp);
  try {
    FParmList.push_back(parm);
  } catch (...) {
    parm->Free();
    throw;
  }
}

void TzvSqlTableRef::ClearParms() {
  std::vector<TzvSqlExecParm*> parms;
  parms.swap(FParmList);
  for (TzvSqlExecParm* parm : parms)
    parm->Free();
}

void TzvSqlTableRef::Clear() {
  FreeChild(FTargetFunc);
  ClearParms();
  zvTableRefFreeTableExp(FTableExp);
  FreeChild(FColumnList);
  SetTableInternal(nullptr);
  FTablename = TzvSqlNamePart();
  FFuncName = TzvSqlNamePart();
  FDatabaseName = TzvSqlNamePart();
}

void TzvSqlTableRef::TableDestroyed(void* aData, TzvSqlTableProxy* aSender) {
  auto* self = static_cast<TzvSqlTableRef*>(aData);
  if (self->FTableInternal == aSender) self->FTableInternal = nullptr;
}

void TzvSqlTableRef::SetTableInternal(TzvSqlTableProxy* aTable) {
  if (aTable == FTableInternal) return;
  const TzvSqlDestroyNotification notification{&TzvSqlTableRef::TableDestroyed, this};
  TzvSqlTableProxy* old = FTableInternal;
  FTableInternal = nullptr;
  if (old != nullptr) {
    old->RemoveDestroyNotifification(notification);
    if (old->Owner() == this) old->Free();
  }
  FTableInternal = aTable;
  if (aTable != nullptr) aTable->AddDestroyNotifification(notification);
}

void TzvSqlTableRef::ClearStaleTableInstance(TzvSqlTableProxy* aTable) {
  if (aTable != nullptr && aTable == FTableInternal) SetTableInternal(nullptr);
}

TzvSqlBlock* TzvSqlTableRef::GetEnclosingBlock() const {
  for (TzvSqlNode* node = Parent(); node != nullptr; node = node->Parent())
    if (auto* block = dynamic_cast<TzvSqlBlock*>(node)) return block;
  return nullptr;
}

bool TzvSqlTableRef::HasColumn(const TzvString& aColumnName) const {
  return FTableInternal != nullptr && FTableInternal->FieldByName(aColumnName) != nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Still to come: the behaviour that reaches tables, functions, the registry and the derived table.

TzvSqlNode* TzvSqlTableRef::TargetFunc() {
  RaiseNotImplemented(u"TzvSqlTableRef.TargetFunc");
}
TzvSqlTableRefresher TzvSqlTableRef::Refresh() {
  RaiseNotImplemented(u"TzvSqlTableRef.Refresh");
}
void TzvSqlTableRef::Unbind() {
  RaiseNotImplemented(u"TzvSqlTableRef.Unbind");
}
TzvSqlTableProxy* TzvSqlTableRef::GetTable(TzvSqlContext*, TzvSqlNode*, TzvSqlOpenmode) {
  RaiseNotImplemented(u"TzvSqlTableRef.GetTable");
}
TzvSqlTableProxy* TzvSqlTableRef::GetResultTable(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlTableRef.GetResultTable");
}
void TzvSqlTableRef::AddTableReference(TzvSqlContext*, TzvSqlNode*) {
  RaiseNotImplemented(u"TzvSqlTableRef.AddTableReference");
}
void TzvSqlTableRef::RefreshFunctionTable(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlTableRef.RefreshFunctionTable");
}
void TzvSqlTableRef::RefreshView(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlTableRef.RefreshView");
}
TzvSqlFieldProxy* TzvSqlTableRef::FindField(TzvSqlContext*, const TzvString&, const TzvString&, const TzvString&,
                                            const TzvString&, TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRef.FindField");
}
TzvSqlTableProxy* TzvSqlTableRef::FindTable(TzvSqlContext*, TzvSqlNode*, const TzvString&, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRef.FindTable");
}
TzvSqlFieldProxy* TzvSqlTableRef::MapResultField(TzvSqlContext*, TzvSqlFieldProxy*) {
  RaiseNotImplemented(u"TzvSqlTableRef.MapResultField");
}
bool TzvSqlTableRef::IsAmbiguousColumn(const TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRef.IsAmbiguousColumn");
}
bool TzvSqlTableRef::IsResultTable(TzvSqlTableProxy*) {
  RaiseNotImplemented(u"TzvSqlTableRef.IsResultTable");
}
bool TzvSqlTableRef::IsFullJoin() {
  RaiseNotImplemented(u"TzvSqlTableRef.IsFullJoin");
}
bool TzvSqlTableRef::IsLeftOrRightJoin(TzvSqlJoinTableExp*&) {
  RaiseNotImplemented(u"TzvSqlTableRef.IsLeftOrRightJoin");
}
bool TzvSqlTableRef::RefersTo(const TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRef.RefersTo");
}
bool TzvSqlTableRef::RefersTo(const TzvString&, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRef.RefersTo");
}
bool TzvSqlTableRef::RefersToContextVars(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlTableRef.RefersToContextVars");
}
bool TzvSqlTableRef::RefersToTemp() {
  RaiseNotImplemented(u"TzvSqlTableRef.RefersToTemp");
}
bool TzvSqlTableRef::Simplify(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlTableRef.Simplify");
}
void TzvSqlTableRef::Assign(const TzvSqlNode&) {
  RaiseNotImplemented(u"TzvSqlTableRef.Assign");
}
bool TzvSqlTableRef::Equals(const TzvSqlNode*) const {
  RaiseNotImplemented(u"TzvSqlTableRef.Equals");
}
TzvString TzvSqlTableRef::ToString() const {
  RaiseNotImplemented(u"TzvSqlTableRef.ToString");
}
void TzvSqlTableRef::Traverse(const TzvSqlCallback&, void*, bool) {
  RaiseNotImplemented(u"TzvSqlTableRef.Traverse");
}
int32_t TzvSqlTableRef::GetVersion() const {
  return 1;
}
void TzvSqlTableRef::SaveToStream(TzvSqlPSMWriter&) const {
  RaiseNotImplemented(u"TzvSqlTableRef.SaveToStream");
}
void TzvSqlTableRef::LoadFromStream(TzvSqlPSMReader&) {
  RaiseNotImplemented(u"TzvSqlTableRef.LoadFromStream");
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableRefList

TzvSqlTableRefList* TzvSqlTableRefList::Clone(TzvSqlNode* aParent) const {
  return static_cast<TzvSqlTableRefList*>(TzvSqlNode::Clone(aParent));
}

void TzvSqlTableRefList::Delete(int32_t aIndex) {
  TzvSqlNode* victim = TzvSqlNodeList::GetItem(aIndex);
  std::vector<TzvSqlNode*> items;
  for (int32_t i = 0; i < Count(); ++i)
    if (i != aIndex) items.push_back(TzvSqlNodeList::GetItem(i));
  const bool owns = OwnsItems();
  SetOwnsItems(false);
  TzvSqlNodeList::Clear();
  SetOwnsItems(owns);
  for (TzvSqlNode* item : items)
    TzvSqlNodeList::Add(item);
  if (owns) victim->Free();
}

void TzvSqlTableRefList::Unbind() {
  RaiseNotImplemented(u"TzvSqlTableRefList.Unbind");
}
bool TzvSqlTableRefList::RefersTo(const TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRefList.RefersTo");
}
bool TzvSqlTableRefList::RefersTo(const TzvString&, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRefList.RefersTo");
}
bool TzvSqlTableRefList::RefersToContextVars(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlTableRefList.RefersToContextVars");
}
bool TzvSqlTableRefList::RefersToTemp() {
  RaiseNotImplemented(u"TzvSqlTableRefList.RefersToTemp");
}
bool TzvSqlTableRefList::IsResultTable(TzvSqlTableProxy*) {
  RaiseNotImplemented(u"TzvSqlTableRefList.IsResultTable");
}
bool TzvSqlTableRefList::HasSuchAlias(const TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRefList.HasSuchAlias");
}
TzvSqlTableProxy* TzvSqlTableRefList::FieldListFromTable(TzvSqlContext*, const TzvString&,
                                                         std::vector<TzvSqlFieldProxy*>&) {
  RaiseNotImplemented(u"TzvSqlTableRefList.FieldListFromTable");
}
TzvSqlFieldProxy* TzvSqlTableRefList::FindField(TzvSqlContext*, const TzvString&, const TzvString&,
                                                const TzvString&, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRefList.FindField");
}
TzvSqlTableProxy* TzvSqlTableRefList::FindTable(TzvSqlContext*, TzvSqlNode*, const TzvString&, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlTableRefList.FindTable");
}
bool TzvSqlTableRefList::Simplify(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlTableRefList.Simplify");
}
void TzvSqlTableRefList::LoadFromStream(TzvSqlPSMReader&) {
  RaiseNotImplemented(u"TzvSqlTableRefList.LoadFromStream");
}

bool zvSqlFlattenJoin(TzvSqlTableRefList*, TzvSqlNode*, TzvSqlCondExp*&) {
  TzvSqlNode::RaiseNotImplemented(u"zvSqlFlattenJoin");
}

// ---------------------------------------------------------------------------------------------------------------
// TzvInternalTableRef

TzvInternalTableRef::TzvInternalTableRef(const TzvString& aDatabaseName, const TzvString& aName,
                                         TzvSqlTableRef* aTableRef, TzvSqlTableProxy* aTable, bool aUnnamed,
                                         bool aTakeOwnership, TzvSqlTableRefresher aRefresh, TzvSqlTableExp* aTableExp)
    : DatabaseName(aDatabaseName), Name(aName), TableRef2(aTableRef), TableExp(aTableExp), UnNamed(aUnnamed),
      FRefresh(std::move(aRefresh)) {
  if (aTable != nullptr) {
    SetTable(aTable);
    if (aTakeOwnership) aTable->SetOwner(this);
  }
}

TzvInternalTableRef::~TzvInternalTableRef() {
  SetTable(nullptr);
}

void TzvInternalTableRef::SetIsJoinResult(bool aValue) {
  fIsJoinResult = aValue;
  if (fTableInternal != nullptr) fTableInternal->IsJoinResult = aValue;
}

void TzvInternalTableRef::TableDestroyed(void* aData, TzvSqlTableProxy* aSender) {
  auto* self = static_cast<TzvInternalTableRef*>(aData);
  if (self->fTableInternal == aSender) self->fTableInternal = nullptr;
}

void TzvInternalTableRef::SetTable(TzvSqlTableProxy* aTable, bool) {
  if (aTable == fTableInternal) return;
  const TzvSqlDestroyNotification notification{&TzvInternalTableRef::TableDestroyed, this};
  TzvSqlTableProxy* old = fTableInternal;
  fTableInternal = nullptr;
  if (old != nullptr) {
    old->RemoveDestroyNotifification(notification);
    if (old->Owner() == this) old->Free();
  }
  fTableInternal = aTable;
  if (aTable != nullptr) aTable->AddDestroyNotifification(notification);
}

void TzvInternalTableRef::Refresh(TzvSqlContext*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvInternalTableRef.Refresh");
}

// ---------------------------------------------------------------------------------------------------------------
// TzvInternalTableRefList

TzvInternalTableRefList::~TzvInternalTableRefList() {
  Clear();
}

int32_t TzvInternalTableRefList::Add(TzvInternalTableRef* aEntry) {
  if (FList == nullptr) FList = new std::vector<TzvInternalTableRef*>();
  FList->push_back(aEntry);
  return static_cast<int32_t>(FList->size()) - 1;
}

void TzvInternalTableRefList::Clear() {
  std::vector<TzvInternalTableRef*>* list = FList;
  FList = nullptr;
  if (list == nullptr) return;
  for (TzvInternalTableRef* entry : *list)
    entry->Free();
  delete list;
}

int32_t TzvInternalTableRefList::Count() const noexcept {
  return FList == nullptr ? 0 : static_cast<int32_t>(FList->size());
}

TzvInternalTableRef* TzvInternalTableRefList::GetItem(int32_t aIndex) const {
  if (FList == nullptr) throw EzvInternalSQLException(u"Index out of range");
  if (aIndex < 0 || aIndex >= Count()) throw ERangeError(u"List index out of bounds");
  return (*FList)[static_cast<size_t>(aIndex)];
}

int32_t TzvInternalTableRefList::IndexOf(const TzvString& aDatabaseName, const TzvString& aTableName) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const TzvInternalTableRef* entry = (*FList)[static_cast<size_t>(i)];
    if (zvSameTextAscii(entry->Name, aTableName) &&
        (aDatabaseName.empty() || zvSameTextAscii(entry->DatabaseName, aDatabaseName)))
      return i;
  }
  return -1;
}

TzvString TzvInternalTableRefList::GenerateName() const {
  const TzvString base = u"$$UNNAMED";
  if (IndexOf(TzvString(), base) < 0) return base;
  for (int64_t n = 2;; ++n) {
    TzvString name = base + u"_" + zvIntToDecStr(static_cast<long long>(n));
    if (IndexOf(TzvString(), name) < 0) return name;
  }
}

TzvSqlTableRef* TzvInternalTableRefList::FindTableRef(const TzvString&, const TzvString&, TzvSqlContext*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvInternalTableRefList.FindTableRef");
}
