// Triggers: CREATE [OR ALTER] TRIGGER (the checks of the target table and storing the node tree), the stored form,
// and firing one trigger for one changed row.
//
// While a trigger fires, the body sees the row through two pseudo-tables on the engine's own cursor. The NEW row of
// a BEFORE trigger is the engine's new-record buffer swapped into the pseudo-table, so an assignment is what the
// engine then stores. Every other pseudo-row (OLD, and NEW after the write) is a copy in the pseudo-table's own
// buffer, read-only: the engine's buffers of the stored record and of the written record are never changed by a
// body. A row the action does not have (OLD of an insert, NEW of a delete) reads NULL in every column.
#include <cstring>
#include <memory>

#include "zvllSysUtils.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlProcStatements.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

namespace {

constexpr const char16_t* cTrgOldName = u"OLD";
constexpr const char16_t* cTrgNewName = u"NEW";

// A table proxy opened by CREATE TRIGGER, freed on every way out.
class TzvTrgOpenTable {
public:
  TzvTrgOpenTable(TzvSqlDatabaseProxy* aDatabase, const TzvString& aName, TzvSqlOpenmode aMode)
      : fTable(aDatabase->TableByName(nullptr, TzvString(), aName, TzvString(), aMode, false, TzvString())) {}
  ~TzvTrgOpenTable() {
    if (fTable == nullptr) return;
    fTable->SetOwner(nullptr);
    fTable->Free();
  }
  TzvTrgOpenTable(const TzvTrgOpenTable&) = delete;
  TzvTrgOpenTable& operator=(const TzvTrgOpenTable&) = delete;
  TzvSqlTableProxy* Get() const noexcept { return fTable; }

private:
  TzvSqlTableProxy* fTable;
};

// One pseudo-table of a firing: its proxy on the engine's cursor and, for the swapped NEW row of a BEFORE trigger,
// the proxy's own buffer, put back before the proxy goes (also when the body raised).
class TzvTrgPseudoRow {
public:
  TzvTrgPseudoRow(TzvSqlTableProxy*& aSlot, TzvSqlDatabaseProxy* aDatabase, TzvSqlAbstractCursor* aCursor,
                  const TzvString& aName, TzvSqlOpenmode aMode)
      : fSlot(aSlot) {
    auto* proxy = new TzvSqlTableProxyForTriggers(nullptr, aDatabase, aCursor, aName, TzvString(), aMode, false);
    // The engine's cursor belongs to the engine operation: the pseudo-table never closes it.
    proxy->SetLeaveCursorOpen(true);
    fSlot = proxy;
  }
  ~TzvTrgPseudoRow() {
    TzvSqlTableProxy* proxy = fSlot;
    fSlot = nullptr;
    if (fSwapped) proxy->SwapRecordBuffer(fOwnBuffer);
    proxy->Free();
  }
  TzvTrgPseudoRow(const TzvTrgPseudoRow&) = delete;
  TzvTrgPseudoRow& operator=(const TzvTrgPseudoRow&) = delete;

  // The engine's record itself (writes reach the engine).
  void Swap(PzvRecordBuffer aRecord) {
    fOwnBuffer = fSlot->SwapRecordBuffer(aRecord);
    fSwapped = true;
  }
  // A copy of aRecord in the proxy's own buffer; nil: every column NULL. The row is read-only either way.
  void Copy(PzvRecordBuffer aRecord) {
    fSlot->SetIsReadOnly(true);
    if (aRecord == nullptr)
      fSlot->NullRecord();
    else
      std::memcpy(fSlot->RecordBuffer(), aRecord, static_cast<size_t>(fSlot->RecordLen()));
  }

private:
  TzvSqlTableProxy*& fSlot;
  PzvRecordBuffer fOwnBuffer = nullptr;
  bool fSwapped = false;
};

// Unbinds the body and the condition when the firing ends, so that no node keeps a field of a freed pseudo-table.
class TzvTrgUnbinder {
public:
  explicit TzvTrgUnbinder(TzvSqlCREATETRIGGER& aTrigger) noexcept : fTrigger(aTrigger) {}
  ~TzvTrgUnbinder() {
    try {
      fTrigger.Unbind();
    } catch (...) {
      // Unbinding only forgets fields; nothing of the firing depends on it afterwards.
    }
  }
  TzvTrgUnbinder(const TzvTrgUnbinder&) = delete;
  TzvTrgUnbinder& operator=(const TzvTrgUnbinder&) = delete;

private:
  TzvSqlCREATETRIGGER& fTrigger;
};

TzvSqlTriggerAction TrgActionOf(TzvEngineAction aAction) noexcept {
  switch (aAction) {
  case TzvEngineAction::eaRecordInsert:
    return TzvSqlTriggerAction::taInserting;
  case TzvEngineAction::eaRecordModify:
    return TzvSqlTriggerAction::taUpdating;
  case TzvEngineAction::eaRecordDelete:
    return TzvSqlTriggerAction::taDeleting;
  default:
    return TzvSqlTriggerAction::taNone;
  }
}

bool TrgSameName(const TzvString& aA, const TzvString& aB) { return zvSameTextAscii(aA, aB); }

// The pseudo-table name a qualifier stands for: the REFERENCING name when one is set, and always the fixed name.
bool TrgNames(const TzvString& aQualifier, const TzvString& aAlias, const char16_t* aFixed) {
  return (!aAlias.empty() && TrgSameName(aQualifier, aAlias)) || TrgSameName(aQualifier, aFixed);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Names and properties

TzvSqlCREATETRIGGER::~TzvSqlCREATETRIGGER() {
  FreeChild(FUpdateColumnList);
  FreeChild(FTriggerCond);
  FreeChild(FBlock);
}

TzvString TzvSqlCREATETRIGGER::DatabaseNameStr() const {
  const TzvString own = zvsqlNamePairGet(FDatabaseName, FDatabaseNameStr);
  if (!own.empty() || Database() == nullptr) return own;
  return Database()->DefaultDatabaseStr();
}

TzvString TzvSqlCREATETRIGGER::TableNameLocationStr() const {
  return FTargetTable != nullptr ? TokenToLocationStr(FTargetTable) : TzvString();
}

void TzvSqlCREATETRIGGER::SetDefaultStringLocaleId(uint32_t aLocale) {
  if (aLocale == 0) {
    FDefaultStringLocale.reset();
    return;
  }
  auto locale = std::make_unique<TzvLocaleDescriptor>(nullptr);
  locale->SetLocale(aLocale);
  FDefaultStringLocale = std::move(locale);
}

void TzvSqlCREATETRIGGER::SetDatabase(TzvSqlDatabaseProxy* aDatabase) {
  TzvSqlCREATE::SetDatabase(aDatabase);
  if (FBlock != nullptr) FBlock->SetDatabase(aDatabase);
}

// ---------------------------------------------------------------------------------------------------------------
// CREATE TRIGGER

int32_t TzvSqlCREATETRIGGER::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(u"CREATE TRIGGER not supported in no processing mode"));
  TzvSqlDatabaseProxy* own = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (own == nullptr) throw EAssertionFailed(u"CREATE TRIGGER without a database");
  TzvSqlDatabaseProxy* target = own->GetDatabase(DatabaseNameStr());
  if (target == nullptr) throw EAssertionFailed(u"CREATE TRIGGER without a target database");
  zvSqlCheckRoutineDefinitionRight(target);
  const TzvString table = TargetTableStr();
  // The stored-module tables never load triggers: one there would be stored and never fire.
  if (table.find(u"$SQL$") != TzvString::npos)
    throw EzvInternalSQLException(TzvString(u"Triggers on stored-module tables are not supported"));
  // Nor do the server's own "$" tables.
  if (!table.empty() && table.front() == u'$')
    throw EzvInternalSQLException(TzvString(u"Triggers on system tables are not supported"));
  // A "#" table is made per statement: there is nothing to open exclusively and nothing would fire.
  if (!table.empty() && table.front() == u'#')
    throw EzvInternalSQLException(TzvString(u"Triggers on temporary tables are not supported"));
  {
    TzvTrgOpenTable shared(target, table, TzvSqlOpenmode::somWriteShared);
    if (shared.Get() == nullptr) RaiseTableNotOpened(table, TzvString());
  }
  {
    // While no other cursor is open on the table, none keeps firing the triggers it was opened with.
    TzvTrgOpenTable exclusive(target, table, TzvSqlOpenmode::somWriteExclusive);
    if (exclusive.Get() == nullptr)
      RaiseStatementError(u"Unable to obtain exclusive access to table: \"" + table + u"\"" + TableNameLocationStr());
    if (exclusive.Get()->IsTemp())
      throw EzvInternalSQLException(TzvString(u"Triggers on temporary tables are not supported"));
  }
  TzvLocaleDescriptor* locale = aContext != nullptr ? aContext->DefaultStringLiteralLocale() : nullptr;
  SetDefaultStringLocaleId(locale != nullptr ? locale->Locale() : 0);
  TzvSqlPSMDictionary* dictionary = target->PsmDictionary();
  if (dictionary == nullptr) throw EzvSqlPSMException(zvSqlRcPSMDisabled, TzvString(u"No stored-module dictionary"));
  dictionary->StoredProcsResolver()->StoreTrigger(target, TriggerNameStr(), IsAlter, this, FSource, DescriptionStr(),
                                                  table);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Firing

const std::vector<std::pair<TzvString, TzvSqlParmDef*>>& TzvSqlCREATETRIGGER::BuildLocals() {
  if (FLocalsBuilt) return FLocals;
  std::vector<std::pair<TzvString, TzvSqlParmDef*>> list;
  if (FBlock != nullptr)
    FBlock->Traverse(
        [&list](TzvSqlNode* aNode, void*) {
          auto* declare = dynamic_cast<TzvSqlDECLAREStatement*>(aNode);
          if (declare == nullptr) return;
          for (TzvSqlParmDef* local : declare->FLocalList) {
            bool known = false;
            for (const auto& entry : list)
              known = known || zvSameTextAscii(entry.first, local->Name);
            if (!known) list.emplace_back(local->Name, local); // the first definition of a name wins
          }
        },
        nullptr, false);
  FLocals = std::move(list);
  FLocalsBuilt = true;
  return FLocals;
}

bool TzvSqlCREATETRIGGER::UpdateOfChanged() const {
  for (int32_t i = 0; i < FUpdateColumnList->Count(); ++i) {
    const TzvString name = FUpdateColumnList->GetItem(i)->ToString();
    TzvSqlFieldProxy* before = FOldProxy->FieldByName(name);
    TzvSqlFieldProxy* after = FNewProxy->FieldByName(name);
    if (before == nullptr || after == nullptr) continue; // a column dropped since the trigger was made
    const bool beforeNull = before->IsNull();
    const bool afterNull = after->IsNull();
    if (beforeNull != afterNull) return true;
    if (!beforeNull && !(before->GetValue() == after->GetValue())) return true;
  }
  return false;
}

int32_t TzvSqlCREATETRIGGER::ExecuteBody(TzvSqlAbstractCursor* aCursor, PzvRecordBuffer aNewRecord,
                                         PzvRecordBuffer aOldRecord, TzvEngineAction aAction) {
  if (aCursor == nullptr || Database() == nullptr) throw EAssertionFailed(u"Trigger fired without a cursor");
  if (Firing()) throw EzvSqlPSMException(zvFormat(u"Trigger %s is already firing", {TriggerNameStr()}));
  // A trigger whose body changes rows that fire triggers again counts as a routine call.
  TzvSqlRoutineNesting nesting;
  TzvSqlContext context(Database(), zvNow(), FDefaultStringLocale.get());
  context.FTriggerAction = TrgActionOf(aAction);

  const bool after = FTriggerType == TzvSqlTriggerType::ttAfter;
  const TzvString oldName = OldAliasStr().empty() ? TzvString(cTrgOldName) : OldAliasStr();
  const TzvString newName = NewAliasStr().empty() ? TzvString(cTrgNewName) : NewAliasStr();
  TzvTrgPseudoRow oldRow(FOldProxy, Database(), aCursor, oldName, TzvSqlOpenmode::somReadOnly);
  FOldProxy->SetIsOld(true);
  oldRow.Copy(aOldRecord);
  TzvTrgPseudoRow newRow(FNewProxy, Database(), aCursor, newName, TzvSqlOpenmode::somWriteShared);
  if (!after && aNewRecord != nullptr)
    newRow.Swap(aNewRecord);
  else
    newRow.Copy(aNewRecord);

  TzvSqlExecScope scope(TzvSqlExecScopeType::estMainBlock);
  TzvSqlExecScopeGuard guard(&context);
  guard.Push(scope);
  TzvTrgUnbinder unbinder(*this);
  Unbind();

  bool fire = true;
  if (context.FTriggerAction == TzvSqlTriggerAction::taUpdating && FUpdateColumnList != nullptr &&
      FUpdateColumnList->Count() > 0)
    fire = UpdateOfChanged();
  if (fire && FTriggerCond != nullptr)
    fire = FTriggerCond->AsBoolean(&context) == TzvSqlTriStateBool::tsbTrue;
  if (!fire || FBlock == nullptr) return 0;

  context.DefineLocals(BuildLocals());
  bool live = false;
  TzvSqlTableProxy* cursor = nullptr;
  int32_t read = 0;
  int32_t affected = 0;
  struct TCursorGuard {
    TzvSqlTableProxy*& Cursor;
    ~TCursorGuard() {
      if (Cursor == nullptr) return;
      Cursor->SetOwner(nullptr);
      Cursor->Free();
    }
  } resultGuard{cursor};
  return FBlock->Execute(&context, live, cursor, read, affected);
}

TzvSqlFieldProxy* TzvSqlCREATETRIGGER::BindColumn(TzvSqlContext*, bool, const TzvString&, const TzvString& aTableName,
                                                  const TzvString& aColumnName, const TzvString& aSourceLoc,
                                                  TzvSqlNode*&, TzvSqlBindingStyle&, bool& aIsOuterReference,
                                                  bool aMustSucceed) {
  aIsOuterReference = false;
  if (!aTableName.empty()) {
    TzvSqlTableProxy* row = nullptr;
    if (TrgNames(aTableName, OldAliasStr(), cTrgOldName)) {
      if (FOldProxy == nullptr) throw EzvSqlPSMException(TzvString(u"Invalid use of OLD. pseudo-table prefix."));
      row = FOldProxy;
    } else if (TrgNames(aTableName, NewAliasStr(), cTrgNewName)) {
      if (FNewProxy == nullptr)
        throw EzvSqlPSMException(TzvString(u"Invalid use of trigger pseudo-table prefix."));
      row = FNewProxy;
    }
    if (row != nullptr) {
      if (TzvSqlFieldProxy* field = row->FieldByName(aColumnName)) return field;
      RaiseUnknownQualifiedColumn(aTableName, aColumnName + aSourceLoc);
    }
  }
  if (!aMustSucceed) return nullptr;
  if (aTableName.empty()) throw EzvSqlPSMException(zvFormat(u"Unknown column %s", {aColumnName + aSourceLoc}));
  throw EzvInternalSQLException(
      zvFormat(u"No node could resolve the column name %s.%s %s", {aTableName, aColumnName, aSourceLoc}));
}

// ---------------------------------------------------------------------------------------------------------------
// Tree operations

bool TzvSqlCREATETRIGGER::Simplify(TzvSqlContext* aContext) { return FBlock != nullptr && FBlock->Simplify(aContext); }

void TzvSqlCREATETRIGGER::Unbind() {
  if (FBlock != nullptr) FBlock->Unbind();
  if (FTriggerCond != nullptr) FTriggerCond->Unbind();
}

void TzvSqlCREATETRIGGER::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FBlock != nullptr) FBlock->Traverse(aCallback, aUserData, aIncludeNested);
}

bool TzvSqlCREATETRIGGER::RefersTo(const TzvString& aTableName) {
  if (FBlock == nullptr) return false;
  // The tables the statements of the body change, and every table reference in it, subqueries included.
  if (FBlock->RefersTo(aTableName)) return true;
  struct TTableReferenceData {
    TzvString TableName;
    bool Referenced = false;
  } data{aTableName};
  FBlock->Traverse(
      [](TzvSqlNode* aNode, void* aUserData) {
        auto* found = static_cast<TTableReferenceData*>(aUserData);
        if (auto* ref = dynamic_cast<TzvSqlTableRef*>(aNode); ref != nullptr && !found->Referenced)
          found->Referenced = TrgSameName(ref->TablenameStr(), found->TableName);
      },
      &data, true);
  return data.Referenced;
}

bool TzvSqlCREATETRIGGER::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  if (FBlock != nullptr && FBlock->RefersTo2(aTableName, aColumnName)) return true;
  if (FUpdateColumnList == nullptr || !TrgSameName(aTableName, TargetTableStr())) return false;
  for (int32_t i = 0; i < FUpdateColumnList->Count(); ++i)
    if (TrgSameName(FUpdateColumnList->GetItem(i)->ToString(), aColumnName)) return true;
  return false;
}

TzvString TzvSqlCREATETRIGGER::ToString() const {
  TzvString text = u"CREATE TRIGGER ";
  const TzvString database = DatabaseNameStr();
  if (!database.empty()) text += database + u".";
  text += TriggerNameStr();
  text += FTriggerType == TzvSqlTriggerType::ttAfter ? u" AFTER" : u" BEFORE";
  if (FTriggerIntercept.Contains(TzvSqlTriggerIntercept::tiInsert)) text += u" INSERT ";
  if (FTriggerIntercept.Contains(TzvSqlTriggerIntercept::tiUpdate)) text += u" UPDATE ";
  if (FTriggerIntercept.Contains(TzvSqlTriggerIntercept::tiDelete)) text += u" DELETE ";
  text += u" ON " + TargetTableStr() + u" ";
  if (FTriggerCond != nullptr) text += u" WHEN (" + FTriggerCond->ToString() + u") ";
  if (FBlock != nullptr) text += FBlock->ToString();
  return text;
}

void TzvSqlCREATETRIGGER::Assign(const TzvSqlNode&) { RaiseNotImplemented(TzvString()); }

bool TzvSqlCREATETRIGGER::Equals(const TzvSqlNode*) const { RaiseNotImplemented(TzvString()); }

// ---------------------------------------------------------------------------------------------------------------
// Stored form

void TzvSqlCREATETRIGGER::SaveToStream(TzvSqlPSMWriter& aStream) const {
  if (FBlock == nullptr) throw EAssertionFailed(u"CREATE TRIGGER without a body");
  aStream.WriteInt(zvSqlRoutineStreamMark);
  aStream.WriteInt(FDefaultStringLocale != nullptr ? static_cast<int32_t>(FDefaultStringLocale->Locale()) : 0);
  aStream.WriteLString(TriggerNameStr());
  aStream.WriteLString(DatabaseNameStr());
  aStream.WriteLString(TargetTableStr());
  aStream.WriteWString(DescriptionStr());
  aStream.WriteInt(static_cast<int32_t>(FTriggerIntercept.GetBits()));
  aStream.WriteInt(FTriggerType == TzvSqlTriggerType::ttAfter ? 1 : 0);
  aStream.WriteNode(*FBlock);
  aStream.WriteWString(FSource);
  aStream.WriteNodeOpt(FUpdateColumnList);
  aStream.WriteLString(OldAliasStr());
  aStream.WriteLString(NewAliasStr());
  aStream.WriteNodeOpt(FTriggerCond);
}

void TzvSqlCREATETRIGGER::LoadFromStream(TzvSqlPSMReader& aStream) {
  StreamVersion = aStream.ReadInt();
  SetDefaultStringLocaleId(static_cast<uint32_t>(aStream.Version() > 1 ? aStream.ReadInt() : 0));
  SetTriggerNameStr(aStream.ReadLString());
  SetDatabaseNameStr(aStream.ReadLString());
  SetTargetTableStr(aStream.ReadLString());
  SetDescriptionStr(aStream.ReadWString());
  const int32_t events = aStream.ReadInt();
  if (events < 0 || events > 7) TzvSqlPSMReader::RaiseInvalid(zvFormat(u"trigger events %d out of range", {events}));
  FTriggerIntercept = TzvSqlTriggerIntercepts::FromBits(static_cast<uint8_t>(events));
  const int32_t timing = aStream.ReadInt();
  if (timing < 0 || timing > 1) TzvSqlPSMReader::RaiseInvalid(zvFormat(u"trigger timing %d out of range", {timing}));
  FTriggerType = timing == 1 ? TzvSqlTriggerType::ttAfter : TzvSqlTriggerType::ttBefore;
  FreeChild(FBlock);
  FBlock = aStream.ReadNodeAs<TzvSqlStatementBlock>(this);
  FSource = aStream.ReadWString();
  FreeChild(FUpdateColumnList);
  FUpdateColumnList = aStream.ReadNodeOptAs<TzvSqlNodeList>(this);
  SetOldAliasStr(aStream.ReadLString());
  SetNewAliasStr(aStream.ReadLString());
  FreeChild(FTriggerCond);
  FTriggerCond = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
  FLocals.clear();
  FLocalsBuilt = false;
}
