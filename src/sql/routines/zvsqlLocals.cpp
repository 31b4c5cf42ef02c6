// Local variables: DECLARE and SET, and the collection of a run's locals.
//
// The values live in the execution context, one slot per declared name for the whole run (TzvSqlContext
// DefineLocals): one flat name space, filled before the first statement runs, so a DECLARE does nothing at run time
// except attach a cursor's query, and a variable declared late already holds its default. SET enforces the declared
// type: TIME into TIMESTAMP is refused, the source must match the type, and a text must fit the declared size.
#include <algorithm>

#include "zvsdNativeVariantConverter.h"
#include "zvsqlBlock.h"
#include "zvsqlCondExp.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlProcStatements.h"
#include "zvsqlSQLParser.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpSelect.h"

namespace {

// The stream mark of the DECLARE form whose entries carry their cursor query.
constexpr int32_t cSqlDeclareCursorPerEntry = -3;

// zvSqlWalkBlock and zvSqlWalkLocals call each other, block to statement and statement to nested
// block, so one of them has to be declared ahead.
void zvSqlWalkLocals(TzvSqlNode* aNode, std::vector<std::pair<TzvString, TzvSqlParmDef*>>& aList);

// The definition is only pointed at, never copied, so the list must not outlive the tree that owns
// it.
void zvSqlAddLocalOnce(TzvSqlParmDef* aDef, std::vector<std::pair<TzvString, TzvSqlParmDef*>>& aList) {
  // A linear search keeps the list in the order of discovery. With X declared in an outer block
  // and x in a later loop body, the second is dropped and both names share the first one's type
  // and default.
  for (const auto& entry : aList)
    if (zvSameTextAscii(entry.first, aDef->Name)) return;
  aList.emplace_back(aDef->Name, aDef);
}

// A missing block is an ordinary case, such as an IF without ELSE, so callers pass their block
// pointers unchecked.
void zvSqlWalkBlock(TzvSqlStatementBlock* aBlock, std::vector<std::pair<TzvString, TzvSqlParmDef*>>& aList) {
  if (aBlock == nullptr) return;
  for (TzvSqlRootNode* statement : aBlock->StatementList())
    zvSqlWalkLocals(statement, aList);
}

// Only the statements that hold statement lists are entered: a DECLARE stands in a list, never in an expression.
void zvSqlWalkLocals(TzvSqlNode* aNode, std::vector<std::pair<TzvString, TzvSqlParmDef*>>& aList) {
  if (aNode == nullptr) return;
  if (auto* declare = dynamic_cast<TzvSqlDECLAREStatement*>(aNode)) {
    for (TzvSqlParmDef* def : declare->FLocalList)
      zvSqlAddLocalOnce(def, aList);
  } else if (auto* block = dynamic_cast<TzvSqlStatementBlock*>(aNode)) {
    zvSqlWalkBlock(block, aList);
  } else if (auto* branch = dynamic_cast<TzvSqlIfStatement*>(aNode)) {
    // The branches are walked in source order: THEN, each ELSEIF, ELSE. The order matters because
    // an earlier definition of a name shuts out a later one.
    zvSqlWalkBlock(branch->FBlock1, aList);
    for (TzvSqlElseIfBlock* part : branch->FElseIfBlocks)
      zvSqlWalkBlock(part->FBlock, aList);
    zvSqlWalkBlock(branch->FBlock2, aList);
  } else if (auto* loop = dynamic_cast<TzvPSMSqlStatementBlock*>(aNode)) {
    // The cast is to the common base of the loops, so WHILE and REPEAT are both covered here.
    zvSqlWalkBlock(loop->FBlock, aList);
  } else if (auto* guarded = dynamic_cast<TzvSqlTRY*>(aNode)) {
    zvSqlWalkBlock(guarded->FProtectedBlock, aList);
    // A handler's DECLAREs are locals of the run as well.
    for (TzvSqlCatchBlock* part : guarded->CatchBlocks)
      zvSqlWalkBlock(part->FHandler, aList);
  }
  // A CREATE FUNCTION or PROCEDURE inside a script is not entered: its body runs in a context of its own.
}

// Casts the source of an Assign to the target's class. RaiseNotCompatible has to leave by an
// exception, since the pointer is dereferenced right after it.
template <class T> const T& zvSqlLocalsSource(const TzvSqlNode& aTarget, const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const T*>(&aSource);
  if (source == nullptr) aTarget.RaiseNotCompatible(aSource);
  return *source;
}

// The declared types whose values SET checks against the declared size (the memos have none).
bool zvSqlIsTextLocal(TzvFieldType aType) noexcept {
  return IsCharType(aType) && aType != TzvFieldType::zvtBlobMemo && aType != TzvFieldType::zvtBlobWideMemo;
}

// The text a text variable stores; raises the conversion's "Source string data is too wide" when it does not fit the
// declared size.
TzvVariant zvSqlFitText(const TzvVariant& aValue, const TzvSqlParmDef& aDef) {
  // NULL has no length to check and must stay NULL, so it leaves before the conversion to text.
  if (aValue.IsNull()) return aValue;
  const bool wide = aDef.FieldType == TzvFieldType::zvtWideChar || aDef.FieldType == TzvFieldType::zvtWideString;
  const TzvVariant text(zvVarToOleStr(aValue));
  // A negative size counts as 0, which keeps the buffer length below positive.
  const int32_t size = std::max<int32_t>(aDef.Size, 0);
  // One character more than the declared size, at two bytes each for the wide types. Size 10 gives
  // 11 bytes for a narrow type and 22 for a wide one.
  std::vector<uint8_t> scratch(static_cast<size_t>(size + 1) * (wide ? 2 : 1));
  // The conversion runs only for its check: the bytes in scratch are thrown away, and the variable
  // receives the text as it was before the conversion.
  VariantToNative(aDef.FieldType, static_cast<uint32_t>(aDef.CodePage), size, aDef.Decimals, text, scratch.data(),
                  static_cast<int32_t>(scratch.size()));
  return text;
}

} // namespace

std::vector<std::pair<TzvString, TzvSqlParmDef*>> zvSqlCollectLocals(TzvSqlNode* aRoot,
                                                                     const std::vector<TzvSqlParmDef*>& aParms) {
  // The parameters go in first, so a DECLARE in the body that repeats a parameter's name adds
  // nothing and the parameter's definition stays in force.
  std::vector<std::pair<TzvString, TzvSqlParmDef*>> list;
  for (TzvSqlParmDef* parm : aParms)
    zvSqlAddLocalOnce(parm, list);
  // A routine given as the root is opened here, at its body. zvSqlWalkLocals has no branch for
  // routine nodes, so without this case only the parameters would be returned.
  if (auto* routine = dynamic_cast<TzvSqlCreateRoutine*>(aRoot))
    zvSqlWalkBlock(routine->FBlock, list);
  else
    zvSqlWalkLocals(aRoot, list);
  return list;
}

// ---------------------------------------------------------------------------------------------------------------
// DECLARE

void TzvSqlDECLAREStatement::AddLocal(const TzvString& aName, TzvSqlNode* aDefault, TzvSqlDefaultType aDefaultType,
                                      int32_t aLocale, const TzvString& aCollationName, int32_t aCodePage,
                                      const TzvString& aCharacterSet, int32_t aSize, int32_t aDecimals,
                                      TzvFieldType aFieldType) {
  // From here on the definition holds aDefault, but the caller gives it up only when this method
  // returns normally.
  auto* local = new TzvSqlParmDef(aName, aDefault, aDefaultType, TzvSqlParmMode::pmInOut, nullptr, aCollationName,
                                  aCodePage, aCharacterSet, aSize, aDecimals, aFieldType);
  local->LocaleNumber = aLocale;
  try {
    FLocalList.push_back(local);
  } catch (...) {
    // Detached before the free, so that the definition does not take the literal with it.
    // LoadFromStream relies on this: its holder still owns the literal when the append fails.
    local->DefaultLiteral = nullptr; // still the caller's
    local->Free();
    throw;
  }
}

TzvSqlParmDef* TzvSqlDECLAREStatement::Local(int32_t aIndex) const {
  // The sign is tested before the cast, because -1 as a size_t would be a huge index.
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(FLocalList.size())) throw ERangeError(u"List index out of bounds");
  return FLocalList[static_cast<size_t>(aIndex)];
}

// The definitions go before the query they point at, and each pointer is cleared first so that the
// query is released once, through FCursorSelect. The statement can be filled again afterwards, as
// Assign and LoadFromStream do.
void TzvSqlDECLAREStatement::Clear() {
  for (TzvSqlParmDef*& local : FLocalList) {
    local->Query = nullptr; // the cursor query is FCursorSelect's
    zvFreeAndNil(local);
  }
  FLocalList.clear();
  FreeChild(FCursorSelect);
}

TzvSqlCREATEFUNC* TzvSqlDECLAREStatement::OwnerFunction() {
  return zvSqlOwnerFunction(this, FOwnerFunction, u"DECLARE");
}

void TzvSqlDECLAREStatement::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvSqlLocalsSource<TzvSqlDECLAREStatement>(*this, aSource);
  // Assigning a statement to itself has to stop here, since Clear would free the very definitions
  // about to be copied.
  if (&source == this) return;
  TzvSqlRootNode::Assign(aSource);
  Clear();
  // The query is cloned before the definitions because the loop below points the copied cursor
  // definition at it.
  if (source.FCursorSelect != nullptr) FCursorSelect = static_cast<TzvSqlSELECT*>(source.FCursorSelect->Clone(this));
  for (const TzvSqlParmDef* def : source.FLocalList) {
    FLocalList.push_back(def->Clone(this));
    // The copy's cursor definition names the copy's query, so that a clone compares equal and opens alike.
    if (def->Query != nullptr) FLocalList.back()->Query = FCursorSelect;
  }
}

bool TzvSqlDECLAREStatement::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlDECLAREStatement*>(aNode);
  // Equal lengths are required first, which keeps the index into the other list within range. The
  // definitions are then compared position by position, so their order counts.
  if (other == nullptr || other->FLocalList.size() != FLocalList.size()) return false;
  for (size_t i = 0; i < FLocalList.size(); ++i)
    if (!FLocalList[i]->Equals(other->FLocalList[i])) return false;
  return NodesIdentical(FCursorSelect, other->FCursorSelect);
}

// One text that needs the wide form is enough for 2, since SaveToStream passes the same version to
// each text it writes. Default literals and the cursor query are not looked at.
int32_t TzvSqlDECLAREStatement::GetVersion() const {
  for (const TzvSqlParmDef* def : FLocalList)
    if (zvSqlTextVersion({&def->Name, &def->CharacterSet, &def->CollationName}) > 1) return 2;
  return 1;
}

// Writes the mark, the count and then the entries. LoadFromStream reads the fields in exactly this
// order, so a change here needs the same change there and a mark of its own to tell the two forms
// apart.
void TzvSqlDECLAREStatement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  const int32_t version = GetVersion();
  // The mark is negative so that the reader can tell it from the form that begins directly with
  // the count.
  aStream.WriteInt(cSqlDeclareCursorPerEntry);
  aStream.WriteInt(static_cast<int32_t>(FLocalList.size()));
  for (const TzvSqlParmDef* def : FLocalList) {
    aStream.WriteText(def->Name, version);
    aStream.WriteInt(static_cast<int32_t>(def->FieldType));
    aStream.WriteInt(def->Decimals);
    aStream.WriteInt(def->Size);
    aStream.WriteText(def->CharacterSet, version);
    aStream.WriteText(def->CollationName, version);
    aStream.WriteInt(def->LocaleNumber);
    aStream.WriteInt(def->CodePage);
    aStream.WriteInt(static_cast<int32_t>(def->DefaultType));
    aStream.WriteNodeOpt(def->DefaultLiteral);
    // The query is written inside the entry of its own definition, so the reader knows which name
    // is the cursor.
    aStream.WriteNodeOpt(def->Query);
  }
}

namespace {

// The ordinal of an enumeration read from a stream, checked against its last value.
template <class E> E zvSqlReadOrdinal(TzvSqlPSMReader& aStream, E aLast, const char16_t* aWhat) {
  // The range is checked on the full integer, before the cast. For an enumeration stored in one
  // byte, 256 would otherwise turn into 0 and pass as the first value. aLast must be the highest
  // enumerator: one added behind it is refused until the call names it.
  const int32_t value = aStream.ReadInt();
  if (value < 0 || value > static_cast<int32_t>(aLast))
    throw EzvInternalSQLException(zvFormat(u"Invalid node stream: %s", {TzvString(aWhat)}));
  return static_cast<E>(value);
}

} // namespace

// Reads three layouts, told apart by the first integer. Zero or more is the count itself, with no
// query; -3 is followed by the count and has an optional query in each entry; -2 is followed by
// the count and has one optional query after the last entry. So 2 and the pair -3, 2 both announce
// two entries.
void TzvSqlDECLAREStatement::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  int32_t mark = aStream.ReadInt();
  int32_t count = mark;
  if (mark < 0) count = aStream.ReadInt();
  // The limit is 1048576 entries, that number included. A damaged count is refused before the loop
  // starts reading entries for it.
  if (count < 0 || count > 1 << 20) throw EzvInternalSQLException(TzvString(u"Invalid node stream: DECLARE count"));
  // Kept for the -2 layout, where the query comes after the loop and takes the name read last.
  TzvString lastName;
  for (int32_t i = 0; i < count; ++i) {
    const TzvString name = aStream.ReadText();
    const TzvFieldType type = zvSqlReadOrdinal(aStream, TzvFieldType::zvtRefNr, u"DECLARE data type");
    const int32_t decimals = aStream.ReadInt();
    const int32_t size = aStream.ReadInt();
    const TzvString characterSet = aStream.ReadText();
    const TzvString collation = aStream.ReadText();
    const int32_t locale = aStream.ReadInt();
    const int32_t codePage = aStream.ReadInt();
    const TzvSqlDefaultType kind = zvSqlReadOrdinal(aStream, TzvSqlDefaultType::dtNextLSN, u"DECLARE default kind");
    // The holder frees the literal on each way out that does not hand it over: an exception in a
    // later read, or the cursor path, whose definition takes only the name and the query.
    TzvSqlNodeHolder<TzvSqlNode> literal(aStream.ReadNodeOpt(this));
    lastName = name;
    if (mark == cSqlDeclareCursorPerEntry) {
      TzvSqlSELECT* query = aStream.ReadNodeOptAs<TzvSqlSELECT>(this);
      if (query != nullptr && FCursorSelect != nullptr) {
        // One DECLARE names one cursor; a second query would leave the first definition without an owner.
        query->Free();
        throw EzvInternalSQLException(TzvString(u"Invalid node stream: DECLARE with more than one cursor"));
      }
      if (query != nullptr) {
        // The query gets its owner before the definition is made, so it is not lost if AddLocal
        // throws.
        FCursorSelect = query;
        AddLocal(name, query);
        continue;
      }
    }
    AddLocal(name, literal.get(), kind, locale, collation, codePage, characterSet, size, decimals, type);
    // Released only after AddLocal has returned. Releasing earlier would leave the literal without
    // an owner if the append failed.
    literal.release();
  }
  if (mark == -2) {
    FCursorSelect = aStream.ReadNodeOptAs<TzvSqlSELECT>(this);
    if (FCursorSelect != nullptr) AddLocal(lastName, FCursorSelect);
  }
}

// Lists the names only; types, defaults and the cursor query are left out.
TzvString TzvSqlDECLAREStatement::ToString() const {
  TzvString text = u"DECLARE ";
  for (size_t i = 0; i < FLocalList.size(); ++i) {
    if (i > 0) text += u", ";
    text += FLocalList[i]->Name;
  }
  return text;
}

// The callback sees this statement and the nodes of the cursor query. Default literals are not
// visited, so a search through Traverse does not find them.
void TzvSqlDECLAREStatement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FCursorSelect != nullptr) FCursorSelect->Traverse(aCallback, aUserData, aIncludeNested);
}

// Prebinding leaves the cursor query alone. A binding made here does not last until OPEN, because
// Execute unbinds the query again.
void TzvSqlDECLAREStatement::Bind(bool aPrebinding, TzvSqlContext* aContext) {
  if (!aPrebinding && FCursorSelect != nullptr) FCursorSelect->Bind(false, aContext);
}

void TzvSqlDECLAREStatement::Unbind() {
  if (FCursorSelect != nullptr) FCursorSelect->Unbind();
}

bool TzvSqlDECLAREStatement::Simplify(TzvSqlContext* aContext) {
  return FCursorSelect != nullptr && FCursorSelect->Simplify(aContext);
}

bool TzvSqlDECLAREStatement::RefersTo(const TzvString& aTableName) {
  return FCursorSelect != nullptr && FCursorSelect->RefersTo(aTableName);
}

bool TzvSqlDECLAREStatement::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return FCursorSelect != nullptr && FCursorSelect->RefersTo2(aTableName, aColumnName);
}

int32_t TzvSqlDECLAREStatement::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  // A DECLARE of plain variables ends here, before the context is needed.
  if (FCursorSelect == nullptr || FLocalList.empty()) return 0;
  if (aContext == nullptr) throw EAssertionFailed(u"Statement executed without a context");
  TzvSqlParmDef* def = nullptr;
  // The definition changed below is the one the context holds for this name, which need not be the
  // object in FLocalList. The first name is enough, since AddLocals refuses a cursor query with
  // several names.
  if (aContext->LookUpLocal(FLocalList.front()->Name, def) == nullptr || def == nullptr)
    throw EAssertionFailed(u"Cursor local not defined");
  // Run again (in a loop): a cursor still open loses its result table below, so it ends first.
  def->CloseCursor();
  FCursorSelect->Unbind();
  // OPEN finds the query through the context's definition (the cursor query stays this statement's).
  def->Query = FCursorSelect;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// SET

TzvString TzvSqlSETStatement::TargetStr() {
  // The token is kept after its text has been stored, because TargetLoc still takes the position
  // from it.
  if (FTargetStr.empty() && FTarget != nullptr) FTargetStr = TokenToStrStripQW(FTarget);
  return FTargetStr;
}

void TzvSqlSETStatement::SetTargetStr(const TzvString& aValue) {
  // The comparison is exact, unlike the one in Equals. Setting abc over ABC therefore replaces the
  // text and gives up the token, and with it the position in messages.
  if (aValue == TargetStr()) return;
  FTargetStr = aValue;
  FTarget = nullptr;
}

TzvString TzvSqlSETStatement::TargetAliasStr() {
  if (FTargetAliasStr.empty() && FTargetAlias != nullptr) FTargetAliasStr = TokenToStrStripQW(FTargetAlias);
  return FTargetAliasStr;
}

void TzvSqlSETStatement::SetTargetAliasStr(const TzvString& aValue) {
  if (aValue == TargetAliasStr()) return;
  FTargetAliasStr = aValue;
  FTargetAlias = nullptr;
}

TzvString TzvSqlSETStatement::TargetLoc() const {
  return FTarget != nullptr ? TokenToLocationStrW(FTarget) : TzvString();
}

// Copies the names as text and leaves both tokens nil, so the copy does not depend on the source's
// tokens and its TargetLoc is empty.
void TzvSqlSETStatement::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvSqlLocalsSource<TzvSqlSETStatement>(*this, aSource);
  // Checked before anything is freed: on a self-assignment FreeChild would destroy the expression
  // that is to be cloned.
  if (&source == this) return;
  // TargetStr and TargetAliasStr may store the token's text on first use and so are not const. The
  // cast permits that; the names themselves do not change.
  auto& from = const_cast<TzvSqlSETStatement&>(source);
  TzvSqlRootNode::Assign(aSource);
  FreeChild(FSource);
  FTarget = nullptr;
  FTargetStr = from.TargetStr();
  FTargetAlias = nullptr;
  FTargetAliasStr = from.TargetAliasStr();
  FValueSourceType = source.FValueSourceType;
  FIsNew = source.FIsNew;
  if (source.FSource != nullptr) FSource = static_cast<TzvSqlCondExp*>(source.FSource->Clone(this));
}

bool TzvSqlSETStatement::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlSETStatement*>(aNode);
  if (other == nullptr) return false;
  auto& self = const_cast<TzvSqlSETStatement&>(*this);
  auto& that = const_cast<TzvSqlSETStatement&>(*other);
  return zvSameTextAscii(self.TargetStr(), that.TargetStr()) && FIsNew == other->FIsNew &&
         FValueSourceType == other->FValueSourceType && NodesIdentical(FSource, other->FSource);
}

int32_t TzvSqlSETStatement::GetVersion() const {
  auto& self = const_cast<TzvSqlSETStatement&>(*this);
  const TzvString target = self.TargetStr();
  const TzvString alias = self.TargetAliasStr();
  return zvSqlTextVersion({&target, &alias});
}

// The field order is name, source kind, expression, FIsNew, alias, and LoadFromStream repeats it.
// Both names share one version, so an alias that needs the wide form makes the target wide too.
void TzvSqlSETStatement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  auto& self = const_cast<TzvSqlSETStatement&>(*this);
  const int32_t version = GetVersion();
  aStream.WriteText(self.TargetStr(), version);
  aStream.WriteInt(static_cast<int32_t>(FValueSourceType));
  aStream.WriteNodeOpt(FSource);
  aStream.WriteBool(FIsNew);
  aStream.WriteText(self.TargetAliasStr(), version);
}

void TzvSqlSETStatement::LoadFromStream(TzvSqlPSMReader& aStream) {
  FreeChild(FSource);
  FTarget = nullptr;
  FTargetAlias = nullptr;
  FTargetStr = aStream.ReadText();
  // The kinds run from 0 to 2, so a 3 in the stream raises here instead of reaching the switch in
  // Execute.
  FValueSourceType = zvSqlReadOrdinal(aStream, TzvSqlValueSourceType::vstExpression, u"SET source kind");
  FSource = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
  FIsNew = aStream.ReadBool();
  FTargetAliasStr = aStream.ReadText();
}

TzvString TzvSqlSETStatement::ToString() const {
  auto& self = const_cast<TzvSqlSETStatement&>(*this);
  TzvString text = u"SET ";
  const TzvString alias = self.TargetAliasStr();
  if (!alias.empty()) text += alias + u".";
  text += self.TargetStr() + u" = ";
  text += FSource != nullptr ? FSource->ToString() : TzvString(u" NULL");
  return text;
}

void TzvSqlSETStatement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSource != nullptr) FSource->Traverse(aCallback, aUserData, aIncludeNested);
}

namespace {

// Called from Bind, to report the error before the run, and again from Execute. A nil definition
// means there is no declared type to compare with, and the check passes.
void zvSqlRefuseTimeIntoTimestamp(TzvSqlCondExp* aSource, TzvSqlContext* aContext, const TzvSqlParmDef* aDef) {
  if (aDef != nullptr && aDef->FieldType == TzvFieldType::zvtDateTime &&
      aSource->GetType(aContext) == TzvFieldType::zvtTime)
    throw EzvSqlPSMException(
        TzvString(u"You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP"));
}

} // namespace

// Only an expression assigned to a local is checked. NULL and DEFAULT have no source type, and
// with FIsNew the target is a column.
void TzvSqlSETStatement::Bind(bool aPrebinding, TzvSqlContext* aContext) {
  if (aPrebinding || FValueSourceType != TzvSqlValueSourceType::vstExpression || FSource == nullptr ||
      aContext == nullptr || FIsNew)
    return;
  TzvSqlParmDef* def = nullptr;
  // An unknown name is passed over here; Execute raises the error for it.
  if (aContext->LookUpLocal(TargetStr(), def) != nullptr) zvSqlRefuseTimeIntoTimestamp(FSource, aContext, def);
}

void TzvSqlSETStatement::Unbind() {
  if (FSource != nullptr) FSource->Unbind();
}

bool TzvSqlSETStatement::Simplify(TzvSqlContext* aContext) {
  return FSource != nullptr && FSource->Simplify(aContext);
}

bool TzvSqlSETStatement::RefersTo(const TzvString& aTableName) {
  return FSource != nullptr && FSource->RefersTo(aTableName);
}

bool TzvSqlSETStatement::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSource != nullptr && FSource->RefersTo(aTableName, aColumnName);
}

int32_t TzvSqlSETStatement::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  if (aContext == nullptr) throw EzvSqlPSMException(TzvString(u"SET may not appear in a non-function block"));
  const TzvString target = TargetStr();
  // Resolves the target as a column, through the node that encloses this statement. It returns nil
  // when there is no such node, and both callers turn nil into an error that quotes the whole
  // statement.
  auto bindColumn = [&]() -> TzvSqlFieldProxy* {
    TzvSqlNode* parent = ContextParent();
    if (parent == nullptr) return nullptr;
    TzvSqlNode* bindingNode = nullptr;
    TzvSqlBindingStyle style = TzvSqlBindingStyle::bsNormal;
    bool outer = false;
    return parent->BindColumn(aContext, false, TzvString(), TargetAliasStr(), target, TargetLoc(), bindingNode, style,
                              outer, true);
  };
  switch (FValueSourceType) {
  case TzvSqlValueSourceType::vstNull:
    if (FIsNew) {
      TzvSqlFieldProxy* field = bindColumn();
      if (field == nullptr) throw EzvSqlPSMException(zvFormat(u"Cannot bind field in %s", {ToString()}));
      field->SetValue(TzvVariant::Null(), false, true);
    } else {
      // NULL goes straight to the context: no type match and no size check apply to it.
      aContext->SetValue(target, TzvVariant::Null(), nullptr);
    }
    return 0;
  case TzvSqlValueSourceType::vstDefault:
    if (FIsNew) throw EzvSqlPSMException(TzvString(u"DEFAULT cannot be used in this context"));
    aContext->SetToDefault(target);
    return 0;
  case TzvSqlValueSourceType::vstExpression:
    break;
  }
  if (FSource == nullptr) throw EAssertionFailed(u"SET without a source expression");
  TzvVariant value;
  if (FIsNew) {
    // The column is resolved before the source is evaluated, so an unknown column raises without
    // the expression having run.
    TzvSqlFieldProxy* field = bindColumn();
    if (field == nullptr) throw EzvSqlPSMException(zvFormat(u"Cannot bind field in %s", {ToString()}));
    FSource->GetValue(aContext, value);
    field->SetValue(value, false, true);
    return 0;
  }
  TzvSqlParmDef* def = nullptr;
  if (aContext->LookUpLocal(target, def) == nullptr)
    throw EzvSqlPSMException(zvFormat(u"Could not resolve \"%s\"", {target}));
  // Repeated because Bind may have returned without checking, for instance when it had no context
  // or did not find the name.
  zvSqlRefuseTimeIntoTimestamp(FSource, aContext, def);
  // The type is matched before the evaluation, so a mismatch raises before the expression has any
  // effect.
  if (def != nullptr) FSource->MatchType(aContext, def->FieldType);
  FSource->GetValue(aContext, value);
  // Numbers of other types are stored as evaluated (the dialect's rule); texts must fit the declared size.
  if (def != nullptr && zvSqlIsTextLocal(def->FieldType)) value = zvSqlFitText(value, *def);
  aContext->SetValue(target, value, nullptr);
  return 0;
}
