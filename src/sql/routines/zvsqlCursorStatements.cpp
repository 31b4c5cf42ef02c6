// Cursors in procedural code: OPEN, FETCH and CLOSE, and CLOSE INACTIVE TABLES / FOLDERS.
//
// A cursor is a local whose definition (TzvSqlParmDef) names its query. OPEN takes the query's use lock, runs the
// query anew and keeps its result table in the definition; FETCH moves over that table and copies columns of the
// current row into variables; CLOSE forgets the table (it stays the query's) and gives the lock back. The run's
// context keeps the list of the cursors it opened and closes those still open when it ends, on the running thread,
// so no use lock outlives the run. One status per context (FetchStatus, read by @@FETCH_STATUS).
#include <algorithm>

#include "zvsdDatabase.h"
#include "zvsdSession.h"
#include "zvsqlBlock.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlProcStatements.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"

namespace {

// A FETCH walk checks the request deadline once per this many moves.
constexpr uint64_t cSqlCursorWalkCheck = 4096;

template <class T> const T& zvSqlCursorSource(const TzvSqlNode& aTarget, const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const T*>(&aSource);
  if (source == nullptr || std::u16string_view(source->ClassName()) != aTarget.ClassName())
    aTarget.RaiseNotCompatible(aSource);
  return *source;
}

// The request deadline stays as it is while CLOSE runs: nothing inside it may set a new one.
class TzvSqlCursorDeadlineLock {
public:
  TzvSqlCursorDeadlineLock() noexcept { zvLockTimeout(); }
  ~TzvSqlCursorDeadlineLock() { zvUnlockTimeout(); }
  TzvSqlCursorDeadlineLock(const TzvSqlCursorDeadlineLock&) = delete;
  TzvSqlCursorDeadlineLock& operator=(const TzvSqlCursorDeadlineLock&) = delete;
};

// The session that owns the statement's database.
TzvAbstractSession* zvSqlCursorSession(const TzvSqlRootNode& aNode, TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* proxy = aNode.Database();
  if (proxy == nullptr && aContext != nullptr) proxy = aContext->DatabaseProxy();
  TzvSqlAbstractDatabase* database = proxy != nullptr ? proxy->ServerDatabase() : nullptr;
  TzvAbstractSession* session = database != nullptr ? database->Session() : nullptr;
  if (session == nullptr) throw EAssertionFailed(u"CLOSE INACTIVE without a session");
  return session;
}

// A text of the statement's own (a cursor or target name) that must be written wide.
bool zvSqlCursorNeedsWide(const TzvString& aName, const std::vector<TzvString>* aTargets = nullptr) {
  if (!zvSqlFitsAnsi(aName)) return true;
  if (aTargets != nullptr)
    for (const TzvString& target : *aTargets)
      if (!zvSqlFitsAnsi(target)) return true;
  return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The cursor name and the common first steps

TzvString TzvSqlCursorStatement::CursorNameStr() const {
  return FCursorName != nullptr ? TokenToStrStripQW(FCursorName) : FCursorNameStr;
}

void TzvSqlCursorStatement::SetCursorNameStr(const TzvString& aValue) {
  if (aValue == CursorNameStr()) return;
  FCursorNameStr = aValue;
  FCursorName = nullptr;
}

void TzvSqlCursorStatement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) {
  aCallback(this, aUserData);
}

TzvSqlParmDef* TzvSqlCursorStatement::CursorDef(TzvSqlContext* aContext) const {
  if (aContext == nullptr) throw EzvSqlPSMException(TzvString(u"Cursor statement executed without a context"));
  const TzvString name = CursorNameStr();
  TzvSqlParmDef* def = nullptr;
  if (aContext->LookUpLocal(name, def) == nullptr || def == nullptr)
    throw EzvSqlPSMException(zvFormat(u"Cursor %s is not defined", {name}));
  if (dynamic_cast<TzvSqlSELECT*>(def->Query) == nullptr)
    throw EzvSqlPSMException(zvFormat(u"Cursor variable expected in line %d: %s", {SourceLine(), def->ToString()}));
  return def;
}

bool TzvSqlCursorStatement::SameCursor(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCursorStatement*>(aNode);
  return other != nullptr && std::u16string_view(other->ClassName()) == ClassName() &&
         zvSameTextAscii(CursorNameStr(), other->CursorNameStr());
}

// ---------------------------------------------------------------------------------------------------------------
// OPEN

int32_t TzvSqlOpenStatement::GetVersion() const {
  return zvSqlCursorNeedsWide(CursorNameStr()) ? 2 : 1;
}

int32_t TzvSqlOpenStatement::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvSqlParmDef* def = CursorDef(aContext);
  if (def->CursorTable != nullptr) throw EzvSqlPSMException(TzvString(u"Cursor is already open"));
  auto* query = static_cast<TzvSqlSELECT*>(def->Query);
  // The run closes what it opened on every way out; a failed OPEN gives the lock back at once (a later OPEN takes
  // it again), so no thread waits on the query of a closed cursor.
  def->CloseCursor();
  aContext->RememberCursor(def);
  try {
    query->snBeginUse();
    def->FCursorSelectLocked = true;
    // Binds anew in this context and releases the previous result, so a second OPEN sees the data as it is now.
    query->Unbind();
    TzvSqlTableProxy* table = query->GetResultTable(aContext, true);
    if (table == nullptr) throw EAssertionFailed(u"OPEN: the query made no result table");
    def->CursorTableAlive = table->GetLifetimeMonitor();
    table->Fetched = false;
    def->CursorTable = table;
  } catch (...) {
    def->CloseCursor();
    throw;
  }
  aContext->FetchStatus = 0;
  return 0;
}

void TzvSqlOpenStatement::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvSqlCursorSource<TzvSqlOpenStatement>(*this, aSource);
  SetSourceLine(source.SourceLine());
  SetCursorNameStr(source.CursorNameStr());
}

bool TzvSqlOpenStatement::Equals(const TzvSqlNode* aNode) const {
  return SameCursor(aNode);
}

TzvString TzvSqlOpenStatement::ToString() const {
  return u"OPEN " + CursorNameStr();
}

void TzvSqlOpenStatement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteText(CursorNameStr(), GetVersion());
  aStream.WriteInt(SourceLine());
}

void TzvSqlOpenStatement::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetCursorNameStr(aStream.ReadText());
  SetSourceLine(aStream.ReadInt());
}

// ---------------------------------------------------------------------------------------------------------------
// CLOSE

int32_t TzvSqlCloseStatement::GetVersion() const {
  if (zvSqlCursorNeedsWide(CursorNameStr())) return 3;
  return FCloseInactive == TzvSqlCloseInactiveType::ciaNone ? 1 : 2;
}

int32_t TzvSqlCloseStatement::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvSqlCursorDeadlineLock deadline;
  int32_t result = 0;
  switch (FCloseInactive) {
  case TzvSqlCloseInactiveType::ciaTables:
    result = zvSqlCursorSession(*this, aContext)->CloseInactiveTables();
    break;
  case TzvSqlCloseInactiveType::ciaFolders:
    result = zvSqlCursorSession(*this, aContext)->CloseInactiveFolders();
    break;
  case TzvSqlCloseInactiveType::ciaNone: {
    TzvSqlParmDef* def = CursorDef(aContext);
    if (def->CursorTable == nullptr) throw EzvSqlPSMException(TzvString(u"Cursor is already closed"));
    def->CloseCursor();
    break;
  }
  }
  if (aContext != nullptr) aContext->FetchStatus = -1;
  return result;
}

void TzvSqlCloseStatement::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvSqlCursorSource<TzvSqlCloseStatement>(*this, aSource);
  SetCursorNameStr(source.CursorNameStr());
  FCloseInactive = source.FCloseInactive;
}

bool TzvSqlCloseStatement::Equals(const TzvSqlNode* aNode) const {
  return SameCursor(aNode) && static_cast<const TzvSqlCloseStatement*>(aNode)->FCloseInactive == FCloseInactive;
}

TzvString TzvSqlCloseStatement::ToString() const {
  switch (FCloseInactive) {
  case TzvSqlCloseInactiveType::ciaTables:
    return u"CLOSE INACTIVE TABLES";
  case TzvSqlCloseInactiveType::ciaFolders:
    return u"CLOSE INACTIVE FOLDERS";
  case TzvSqlCloseInactiveType::ciaNone:
    break;
  }
  return u"CLOSE " + CursorNameStr();
}

void TzvSqlCloseStatement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  const int32_t version = GetVersion();
  if (version >= 3)
    aStream.WriteWString(CursorNameStr());
  else
    aStream.WriteLString(CursorNameStr());
  if (version >= 2) aStream.WriteInt(static_cast<int32_t>(FCloseInactive));
}

void TzvSqlCloseStatement::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetCursorNameStr(aStream.Version() >= 3 ? aStream.ReadWString() : aStream.ReadLString());
  FCloseInactive = TzvSqlCloseInactiveType::ciaNone;
  if (aStream.Version() < 2) return;
  const int32_t kind = aStream.ReadInt();
  if (kind < 0 || kind > static_cast<int32_t>(TzvSqlCloseInactiveType::ciaFolders))
    TzvSqlPSMReader::RaiseInvalid(zvFormat(u"CLOSE kind %d", {kind}));
  FCloseInactive = static_cast<TzvSqlCloseInactiveType>(kind);
}

// ---------------------------------------------------------------------------------------------------------------
// FETCH

int32_t TzvSqlFetchStatement::GetVersion() const {
  return zvSqlCursorNeedsWide(CursorNameStr(), &FTargets) ? 2 : 1;
}

int64_t TzvSqlFetchStatement::RowNumber(TzvSqlContext* aContext) {
  if (FPosExpr == nullptr || !IsIntType(FPosExpr->GetType(aContext)))
    throw EzvSqlPSMException(TzvString(FPosition == TzvSqlFetchPosition::fpAbsolute
                                           ? u"Integer expression as argument to FETCH ABSOLUTE"
                                           : u"Integer expression as argument to FETCH RELATIVE"));
  TzvVariant value;
  FPosExpr->GetValue(aContext, value);
  // A Null row number reaches no row.
  return value.IsNull() ? 0 : value.AsInt64();
}

int32_t TzvSqlFetchStatement::Move(TzvSqlContext* aContext, TzvSqlTableProxy& aTable) {
  // aSteps moves with aMove while they reach rows; whether the last one did.
  auto walk = [](uint64_t aSteps, bool aReached, auto&& aMove) {
    for (uint64_t i = 1; aReached && aSteps > 0; --aSteps, ++i) {
      if (i % cSqlCursorWalkCheck == 0) zvCheckRemainingTime();
      aReached = aMove();
    }
    return aReached;
  };
  auto next = [&aTable] { return aTable.Next(); };
  auto prior = [&aTable] { return aTable.Prior(); };
  bool reached = false;
  switch (FPosition) {
  case TzvSqlFetchPosition::fpCurrent:
    // Only a position on a row: after a movement that reached none (FIRST on an empty result, NEXT past the end)
    // there is no current row to copy.
    return aTable.Fetched && !aTable.NoRecord ? 0 : 1;
  case TzvSqlFetchPosition::fpNext:
    reached = aTable.Fetched ? aTable.Next() : aTable.First();
    aTable.Fetched = true;
    return reached ? 0 : 1;
  case TzvSqlFetchPosition::fpPrior:
    if (!aTable.Fetched) return 1;
    return aTable.Prior() ? 0 : 1;
  case TzvSqlFetchPosition::fpFirst:
    reached = aTable.First();
    aTable.Fetched = true;
    return reached ? 0 : 1;
  case TzvSqlFetchPosition::fpLast:
    reached = aTable.Last();
    aTable.Fetched = true;
    return reached ? 0 : 1;
  case TzvSqlFetchPosition::fpAbsolute: {
    const int64_t n = RowNumber(aContext);
    if (n == 0) return 1;
    // |n| - 1 further moves, counted unsigned (n may be the most negative 64-bit value).
    const uint64_t further = n > 0 ? static_cast<uint64_t>(n) - 1 : ~static_cast<uint64_t>(n);
    reached = n > 0 ? walk(further, aTable.First(), next) : walk(further, aTable.Last(), prior);
    if (reached) aTable.Fetched = true;
    return reached ? 0 : 1;
  }
  case TzvSqlFetchPosition::fpRelative: {
    const int64_t n = RowNumber(aContext);
    if (n > 0) {
      uint64_t steps = static_cast<uint64_t>(n);
      reached = true;
      if (!aTable.Fetched) { // First counts as the first step
        reached = aTable.First();
        --steps;
      }
      reached = walk(steps, reached, next);
      if (reached) aTable.Fetched = true;
      return reached ? 0 : 1;
    }
    if (!aTable.Fetched) return 1;
    if (n == 0) return aTable.NoRecord ? 1 : 0; // the current row again, when there is one
    return walk(~static_cast<uint64_t>(n) + 1, true, prior) ? 0 : 1;
  }
  }
  return -1; // a position outside the enumeration
}

int32_t TzvSqlFetchStatement::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvSqlParmDef* def = CursorDef(aContext);
  TzvSqlTableProxy* table = def->CursorTable;
  if (table != nullptr && !(def->CursorTableAlive && def->CursorTableAlive->IsAlive())) {
    // The query let its result go (it was unbound under the open cursor): the cursor cannot go on.
    def->CloseCursor();
    table = nullptr;
  }
  if (table == nullptr) throw EzvSqlPSMException(TzvString(u"Cursor is not open"));
  const int32_t status = Move(aContext, *table);
  if (status == 0 || status == 1) aContext->FetchStatus = status;
  if (status == 1) return 0; // no row: the variables keep their values
  if (status != 0)
    throw EzvSqlPSMException(TzvString(u"Error in FETCH: Cursor has no current position established"));
  if (table->FieldCount() < static_cast<int32_t>(FTargets.size()))
    throw EzvSqlPSMException(TzvString(u"Too many fields specified in FETCH (more than source cursor has)"));
  // Stored as they come, without conversion to the variables' declared types.
  for (size_t i = 0; i < FTargets.size(); ++i)
    aContext->SetValue(FTargets[i],
                       table->FieldNC(static_cast<int32_t>(i))->GetValue(aContext, false, TzvFieldType::zvtBoolean, true),
                       nullptr);
  return 0;
}

void TzvSqlFetchStatement::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvSqlCursorSource<TzvSqlFetchStatement>(*this, aSource);
  FTargets.clear();
  FreeChild(FPosExpr);
  FPosition = TzvSqlFetchPosition::fpCurrent;
  SetCursorNameStr(source.CursorNameStr());
  FPosition = source.FPosition;
  if (source.FPosExpr != nullptr) FPosExpr = static_cast<TzvSqlSimpleExpression*>(source.FPosExpr->Clone(this));
  FTargets = source.FTargets;
}

bool TzvSqlFetchStatement::Equals(const TzvSqlNode* aNode) const {
  if (!SameCursor(aNode)) return false;
  const auto* other = static_cast<const TzvSqlFetchStatement*>(aNode);
  return FPosition == other->FPosition && NodesIdentical(FPosExpr, other->FPosExpr) && FTargets == other->FTargets;
}

TzvString TzvSqlFetchStatement::ToString() const {
  TzvString text = u"FETCH ";
  auto withNumber = [this](const char16_t* aWord) {
    TzvString number = FPosExpr != nullptr ? FPosExpr->ToString() : TzvString();
    number.erase(0, std::min(number.find_first_not_of(u' '), number.size()));
    return aWord + number + u" ";
  };
  switch (FPosition) {
  case TzvSqlFetchPosition::fpCurrent:
    text += u"CURRENT ";
    break;
  case TzvSqlFetchPosition::fpNext:
    text += u"NEXT ";
    break;
  case TzvSqlFetchPosition::fpPrior:
    text += u"PRIOR ";
    break;
  case TzvSqlFetchPosition::fpFirst:
    text += u"FIRST ";
    break;
  case TzvSqlFetchPosition::fpLast:
    text += u"LAST ";
    break;
  case TzvSqlFetchPosition::fpAbsolute:
    text += withNumber(u"ABSOLUTE ");
    break;
  case TzvSqlFetchPosition::fpRelative:
    text += withNumber(u"RELATIVE ");
    break;
  }
  text += u"FROM " + CursorNameStr() + u" INTO ";
  for (size_t i = 0; i < FTargets.size(); ++i)
    text += (i > 0 ? u", " : u"") + FTargets[i];
  return text;
}

void TzvSqlFetchStatement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  const int32_t version = GetVersion();
  aStream.WriteText(CursorNameStr(), version);
  aStream.WriteByte(static_cast<uint8_t>(FPosition));
  aStream.WriteNodeOpt(FPosExpr);
  aStream.WriteInt(static_cast<int32_t>(FTargets.size()));
  for (const TzvString& target : FTargets)
    aStream.WriteText(target, version);
}

void TzvSqlFetchStatement::LoadFromStream(TzvSqlPSMReader& aStream) {
  FTargets.clear();
  FreeChild(FPosExpr);
  SetCursorNameStr(aStream.ReadText());
  const uint8_t position = aStream.ReadByte();
  if (position > static_cast<uint8_t>(TzvSqlFetchPosition::fpRelative))
    TzvSqlPSMReader::RaiseInvalid(zvFormat(u"FETCH position %d", {static_cast<int32_t>(position)}));
  FPosition = static_cast<TzvSqlFetchPosition>(position);
  FPosExpr = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  const int32_t count = aStream.ReadCount(4);
  for (int32_t i = 0; i < count; ++i)
    FTargets.push_back(aStream.ReadText());
}

void TzvSqlFetchStatement::Unbind() {
  if (FPosExpr != nullptr) FPosExpr->Unbind();
}

bool TzvSqlFetchStatement::Simplify(TzvSqlContext* aContext) {
  return FPosExpr != nullptr && FPosExpr->Simplify(aContext);
}

void TzvSqlFetchStatement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FPosExpr != nullptr) FPosExpr->Traverse(aCallback, aUserData, aIncludeNested);
}
