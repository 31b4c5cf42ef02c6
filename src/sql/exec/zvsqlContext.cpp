/*
 * Holds the state of a running script: a linked stack of execution scopes, the values of the local
 * variables and the cursors still open. Stepping, pushing, popping and jumping each draw a new
 * generation number, and jumps walk the stack from its tail outward. Local definitions sit in a
 * list sorted by name that several contexts can share, while the values lie in a separate list
 * under the same indexes. UseLocals must therefore run before a local is read or written, and
 * TakeLocalsForReuse can hand the value list on to a later UseLocals.
 */
#include "zvsqlContext.h"

#include <algorithm>
#include <cmath>

#include "zvllSerials.h"
#include "zvsqlExceptions.h"
#include "zvsqlParmDef.h"
#include "zvsqlTableProxy.h"

namespace {

// The process-wide sequences of context ids and generations (see zvNextSerial: unique, not ordered across threads).
struct TzvSqlContextIds;
struct TzvSqlGenerations;

// The one order for local names: the definitions are sorted by it and LookUpLocalIndex searches by
// it, so the two must keep using the same function.
bool zvSqlNameLess(const TzvString& a, const TzvString& b) noexcept {
  return zvCompareTextAscii(a, b) < 0;
}

} // namespace

// Skips the rest of the pass by moving the counter to the end position, which SetEndPC must have
// set for this scope.
void TzvSqlExecScope::Continue() {
  if (FScopeType != TzvSqlExecScopeType::estLoop)
    throw EzvInternalSQLException(TzvString(u"Continue is not allowed here"));
  FPC = FEndPC;
}

TzvSqlContext::TzvSqlContext(TzvSqlDatabaseProxy* aDatabase, TzvDateTime aStartDateTime,
                             TzvLocaleDescriptor* aDefaultStringLiteralLocale)
    : FDataBase(aDatabase), FStartDateTime(aStartDateTime), FDefaultStringLiteralLocale(aDefaultStringLiteralLocale),
      FContextID(zvNextSerial<TzvSqlContextIds, int32_t>()) {}

TzvSqlContext::~TzvSqlContext() {
  // A run that ends with cursors open closes them, on its own thread, so no use lock outlives the run.
  while (!FOpenCursors.empty()) {
    TzvSqlParmDef* def = FOpenCursors.back();
    FOpenCursors.pop_back();
    // The cursor is off the list and its link to the context is cut before it closes, so closing
    // finds no way back into a context being destroyed.
    def->CursorContext = nullptr;
    def->CloseCursor();
  }
  FLocalValues.Reset();
  if (FSpareCarrier != nullptr) FSpareCarrier->Free();
}

// The context owns at most one spare carrier: a second one frees the first, and the destructor
// frees one that was not taken.
void TzvSqlContext::LendCarrier(TzvSqlTableProxy* aCarrier) noexcept {
  if (FSpareCarrier != nullptr) FSpareCarrier->Free();
  FSpareCarrier = aCarrier;
}

// Ownership passes to the caller; the result is null when nothing was lent.
TzvSqlTableProxy* TzvSqlContext::TakeSpareCarrier() noexcept {
  TzvSqlTableProxy* carrier = FSpareCarrier;
  FSpareCarrier = nullptr;
  return carrier;
}

void TzvSqlContext::UpdateTime() {
  // Millisecond resolution.
  FStartDateTime = std::round(zvNow() * 86400000.0) / 86400000.0;
}

// Draws from the process-wide sequence instead of adding one, so two contexts do not arrive at the
// same generation.
void TzvSqlContext::IncGeneration() {
  FGeneration = zvNextSerial<TzvSqlGenerations, int32_t>();
}

// ---- scopes ----

TzvSqlExecScope& TzvSqlContext::Tail() const {
  if (FExecScopesTail == nullptr) throw EAssertionFailed(u"No execution scope on the context");
  return *FExecScopesTail;
}

// The link lives in the scope itself and nothing is copied, so the caller must keep the scope
// alive until it is popped.
void TzvSqlContext::PushExecScope(TzvSqlExecScope& aScope) {
  IncGeneration();
  aScope.esPrev = FExecScopesTail;
  FExecScopesTail = &aScope;
}

// Unlinks the innermost scope and returns it without destroying it. An empty stack raises through
// Tail.
TzvSqlExecScope* TzvSqlContext::PopExecScope(bool) {
  IncGeneration();
  TzvSqlExecScope& scope = Tail();
  FExecScopesTail = scope.esPrev;
  scope.esPrev = nullptr;
  return &scope;
}

bool TzvSqlContext::Next() {
  IncGeneration();
  return Tail().Next();
}

bool TzvSqlContext::Done() {
  IncGeneration();
  return Tail().Done();
}

int32_t TzvSqlContext::PC() const {
  return Tail().FPC;
}

void TzvSqlContext::SetEndPC(int32_t aEndPC) {
  Tail().FEndPC = aEndPC;
}

bool TzvSqlContext::BreakCalled() const {
  return Tail().FBreakCalled;
}

// Looks for the nearest scope of the type before touching any, so a failed search breaks nothing
// and returns false.
bool TzvSqlContext::BreakThrough(TzvSqlExecScopeType aType) {
  IncGeneration();
  for (TzvSqlExecScope* s = FExecScopesTail; s != nullptr; s = s->esPrev)
    if (s->FScopeType == aType) {
      // The walk ends at s->esPrev, so s is broken too: with a main block, a loop and an inner
      // block on the stack, a search for the loop breaks the inner block and the loop but not the
      // main block.
      for (TzvSqlExecScope* e = FExecScopesTail; e != s->esPrev; e = e->esPrev)
        e->Break();
      return true;
    }
  return false;
}

void TzvSqlContext::Break() {
  if (!BreakThrough(TzvSqlExecScopeType::estLoop))
    throw EzvInternalSQLException(TzvString(u"BREAK may not appear outside loops"));
}

void TzvSqlContext::Continue() {
  IncGeneration();
  for (TzvSqlExecScope* s = FExecScopesTail; s != nullptr; s = s->esPrev)
    if (s->FScopeType == TzvSqlExecScopeType::estLoop) {
      // Stops before s, unlike BreakThrough: the inner scopes end, while the loop itself only
      // jumps to its end position.
      for (TzvSqlExecScope* e = FExecScopesTail; e != s; e = e->esPrev)
        e->Break();
      s->Continue();
      return;
    }
  throw EzvInternalSQLException(TzvString(u"CONTINUE may not appear outside loops"));
}

// Ends every scope up to and including the nearest main block; scopes outside that one go on.
void TzvSqlContext::Return() {
  if (!BreakThrough(TzvSqlExecScopeType::estMainBlock))
    throw EzvInternalSQLException(TzvString(u"RETURN may not appear outside loops"));
}

// ---- locals ----

TzvSqlLocalDefs::TzvSqlLocalDefs(const TEntries& aDeclared) : FEntries(aDeclared) {
  // The join switches exist in every list, declared or not, with a default of Null. Their
  // definitions are owned here, while the declared ones are only pointed to.
  for (const char16_t* name : {zvSqlNoHashJoinLocal, zvSqlNoMergeJoinLocal}) {
    auto* def = new TzvSqlParmDefInternal(name, nullptr, TzvSqlDefaultType::dtNull, TzvSqlParmMode::pmInOut, nullptr,
                                          {}, 0, {}, 0, 0, TzvFieldType::zvtInt32);
    FImplicit.push_back(def);
    FEntries.emplace_back(name, def);
  }
  // Stable, so of equal names the earlier entry stays first and the lookup finds it. A script's
  // own declaration of a join switch thus wins over the implicit one appended after it.
  std::stable_sort(FEntries.begin(), FEntries.end(),
                   [](const auto& a, const auto& b) { return zvSqlNameLess(a.first, b.first); });
  for (const auto& entry : FEntries)
    if (!TzvSqlContext::DefaultIsNull(entry.second)) FAllDefaultsNull = false;
}

TzvSqlLocalDefs::~TzvSqlLocalDefs() {
  for (TzvSqlParmDef*& def : FImplicit)
    zvFreeAndNil(def);
}

void TzvSqlContext::DefineLocals(const std::vector<std::pair<TzvString, TzvSqlParmDef*>>& aList) {
  UseLocals(std::make_shared<const TzvSqlLocalDefs>(aList));
}

// A spare list is taken only if its slot count matches: for 5 locals a list of 5 is used, and one
// of 4 is dropped for a new list.
void TzvSqlContext::UseLocals(std::shared_ptr<const TzvSqlLocalDefs> aDefs, TzvRef<TzvVariantList> aSpare) {
  FLocalValues.Reset();
  FLocalDefs = std::move(aDefs);
  const int32_t count = static_cast<int32_t>(Locals().size());
  const bool spare = aSpare && aSpare->TzvVariantList::GetCount() == count;
  if (spare) {
    // Its slots were set back to fresh Nulls when it was given back.
    FLocalValues = std::move(aSpare);
    if (FLocalDefs == nullptr || FLocalDefs->AllDefaultsNull()) return;
  } else {
    FLocalValues = zvNew<TzvVariantList>(count);
    // Every slot gets an entry before any default is computed, because a literal default is
    // evaluated with this context and TakeLocalsForReuse gives up on a missing entry.
    for (int32_t i = 0; i < count; ++i)
      FLocalValues->SetValue(i, TzvVariant::Null());
  }
  for (int32_t i = 0; i < count; ++i)
    // A fresh Null slot already holds a default of Null (the implicit join switches among them).
    if (!spare || !DefaultIsNull(Locals()[static_cast<size_t>(i)].second)) SetSlotToDefault(i);
}

// A literal counts as not Null without being evaluated; if it does turn out Null, that costs only
// one extra write.
bool TzvSqlContext::DefaultIsNull(const TzvSqlParmDef* aDef) noexcept {
  if (aDef == nullptr) return true;
  switch (aDef->DefaultType) {
  case TzvSqlDefaultType::dtLiteral:
  case TzvSqlDefaultType::dtDate:
  case TzvSqlDefaultType::dtTime:
  case TzvSqlDefaultType::dtDateTime:
  case TzvSqlDefaultType::dtNewGuid:
    return false;
  default:
    return true;
  }
}

// Returns null when the list cannot be reused, and the caller then starts with a new one. Open
// cursors also rule it out.
TzvRef<TzvVariantList> TzvSqlContext::TakeLocalsForReuse() noexcept {
  // Nobody but the context may hold the list: only then are its slots free to be set back.
  if (!FLocalValues || !FOpenCursors.empty() || FLocalValues->RefCount() != 1) return nullptr;
  int32_t count = 0;
  TVariantListEntry* const* entries = FLocalValues->TzvVariantList::Entries(count);
  for (int32_t i = 0; i < count; ++i) {
    TVariantListEntry* entry = entries[i];
    // Every slot was set when the list was made; a value kept between executions would hold memory outside any
    // statement's cap.
    if (entry == nullptr) return nullptr;
    // A slot no execution wrote (most statements use few of the script's locals) is fresh already.
    if (entry->V.IsNull() && entry->LocaleDesc == nullptr && entry->ValueType == TzvFieldType::zvtBoolean &&
        entry->ValueSize == 0)
      continue;
    entry->V.SetNull();
    entry->LocaleDesc = nullptr;
    entry->ValueType = TzvFieldType::zvtBoolean; // a new entry's
    entry->ValueSize = 0;
  }
  return std::move(FLocalValues);
}

// The search yields the first name not less than the wanted one, so it must still be compared:
// with locals a and c, looking for b lands on c at index 1 and returns -1.
int32_t TzvSqlContext::LookUpLocalIndex(const TzvString& aVarName) const {
  if (!FLocalValues) return -1;
  const auto it = std::lower_bound(Locals().begin(), Locals().end(), aVarName,
                                   [](const auto& a, const TzvString& name) { return zvSqlNameLess(a.first, name); });
  if (it == Locals().end() || !zvSameTextAscii(it->first, aVarName)) return -1;
  return static_cast<int32_t>(it - Locals().begin());
}

// The entry belongs to the current value list and must not be kept across a UseLocals, which
// replaces that list.
TVariantListEntry* TzvSqlContext::LookUpLocal(const TzvString& aVarName, TzvSqlParmDef*& aLocalDef) {
  aLocalDef = nullptr;
  const int32_t i = LookUpLocalIndex(aVarName);
  if (i < 0) return nullptr;
  aLocalDef = Locals()[static_cast<size_t>(i)].second;
  return FLocalValues->GetValuePtr(i);
}

TzvLocaleDescriptor* TzvSqlContext::LookUpLocalLocaleDesc(const TzvString& aVarName) {
  TzvSqlParmDef* def;
  TVariantListEntry* entry = LookUpLocal(aVarName, def);
  return entry != nullptr ? entry->LocaleDesc : nullptr;
}

void TzvSqlContext::RaiseLocalNotFound(const char16_t* aOperation, const TzvString& aVarName) {
  throw EzvInternalSQLException(
      zvFormat(u"Error in TzvSqlContext.%s - local variable %s not found", {aOperation, aVarName}));
}

TzvVariant TzvSqlContext::GetValue(const TzvString& aVarName) {
  TzvSqlParmDef* def;
  TVariantListEntry* entry = LookUpLocal(aVarName, def);
  if (entry == nullptr) RaiseLocalNotFound(u"GetValue", aVarName);
  return entry->V;
}

// An unknown name and a local holding Null look the same to the caller; GetValue raises for the
// unknown name instead.
TzvVariant TzvSqlContext::TryGetValue(const TzvString& aVarName) {
  TzvSqlParmDef* def;
  TVariantListEntry* entry = LookUpLocal(aVarName, def);
  return entry != nullptr ? entry->V : TzvVariant::Null();
}

void TzvSqlContext::SetValue(const TzvString& aVarName, const TzvVariant& aValue, TzvLocaleDescriptor* aLocale) {
  const int32_t i = LookUpLocalIndex(aVarName);
  if (i < 0) RaiseLocalNotFound(u"SetValue", aVarName);
  FLocalValues->SetValue(i, aValue, aLocale);
}

void TzvSqlContext::SetToDefault(const TzvString& aVarName) {
  const int32_t i = LookUpLocalIndex(aVarName);
  if (i < 0) RaiseLocalNotFound(u"SetValue", aVarName);
  SetSlotToDefault(i);
}

// The cases that give a value other than Null are those DefaultIsNull lists.
void TzvSqlContext::SetSlotToDefault(int32_t i) {
  TzvSqlParmDef* def = Locals()[static_cast<size_t>(i)].second;
  // A slot without a definition keeps its present value.
  if (def == nullptr) return;
  TzvVariant value = TzvVariant::Null();
  switch (def->DefaultType) {
  case TzvSqlDefaultType::dtLiteral:
    value = def->EvaluateDefault(this);
    break;
  case TzvSqlDefaultType::dtDate:
    // Date and time are the two parts of one start time: 45000.75 gives the date 45000 and the
    // time 0.75. Locals set in the same run agree unless UpdateTime comes between.
    value = TzvVariant::Date(std::trunc(FStartDateTime));
    break;
  case TzvSqlDefaultType::dtTime:
    value = TzvVariant::Date(FStartDateTime - std::trunc(FStartDateTime));
    break;
  case TzvSqlDefaultType::dtDateTime:
    value = TzvVariant::Date(FStartDateTime);
    break;
  case TzvSqlDefaultType::dtNewGuid:
    value = TzvVariant(zvGuidToString(zvCreateGuid()));
    break;
  default:
    break;
  }
  FLocalValues->SetValue(i, value);
}

// Links both ways, so the destructor can close the cursor. A repeated call would list it twice,
// and ForgetCursor removes one entry at a time.
void TzvSqlContext::RememberCursor(TzvSqlParmDef* aDef) {
  FOpenCursors.push_back(aDef);
  aDef->CursorContext = this;
}

// Does nothing for a cursor that is not listed, and leaves its CursorContext as it is.
void TzvSqlContext::ForgetCursor(TzvSqlParmDef* aDef) noexcept {
  const auto it = std::find(FOpenCursors.begin(), FOpenCursors.end(), aDef);
  if (it != FOpenCursors.end()) FOpenCursors.erase(it);
}

// The names come in sorted order, not in order of declaration, and include the implicit join
// switches.
std::vector<TzvString> TzvSqlContext::LocalNames() const {
  std::vector<TzvString> names;
  for (const auto& local : Locals())
    names.push_back(local.first);
  return names;
}
