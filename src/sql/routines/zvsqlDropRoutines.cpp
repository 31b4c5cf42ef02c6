// DROP ROUTINE, DROP PROCEDURE, DROP FUNCTION and DROP TRIGGER: removing stored code from a database's stored-module
// dictionary.
//
// DROP ROUTINE refuses a routine that a trigger, another function, another procedure or a view still calls, unless
// NORESTRICT was written. A routine calling itself does not hold itself, and neither does the procedure whose body
// runs the drop. DROP TRIGGER holds the trigger's table for exclusive use while the trigger goes, so that no open
// cursor keeps firing it; a table that is gone is not opened. The dictionary's lock is never held while a table
// opens: opening a table loads its triggers under that lock inside the engine's locks.
#include <vector>

#include "zvsqlAlterTableSupport.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"

namespace {

bool DropRoutineSameName(const TzvString& aA, const TzvString& aB) {
  return zvCompareTextOrdinal(aA, aB) == 0;
}

// The checks every drop of stored code makes before it touches anything, and the dictionary of the target database:
// no-processing mode, ATOMIC blocks, the session's right to define routines there.
TzvSqlPSMDictionary* DropRoutineDictionary(TzvSqlDDLRootNode& aNode, TzvSqlContext* aContext,
                                           const TzvString& aDatabaseName, const char16_t* aStatement,
                                           TzvSqlDatabaseProxy*& aTarget) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(aStatement) + u" not supported in no processing mode");
  aNode.CheckNotInAtomicBlock();
  TzvSqlDatabaseProxy* own = aNode.Database() != nullptr ? aNode.Database() : aContext->DatabaseProxy();
  if (own == nullptr) throw EAssertionFailed(TzvString(aStatement) + u" without a database");
  aTarget = own->GetDatabase(aDatabaseName.empty() ? own->DefaultDatabaseStr() : aDatabaseName);
  if (aTarget == nullptr) throw EAssertionFailed(TzvString(aStatement) + u" without a target database");
  zvSqlCheckRoutineDefinitionRight(aTarget);
  TzvSqlPSMDictionary* dictionary = aTarget->PsmDictionary();
  if (dictionary == nullptr) throw EzvInternalSQLException(u"No stored-module dictionary for this database");
  return dictionary;
}

// The name of the nearest CREATE PROCEDURE above aNode; empty outside a procedure body.
TzvString DropRoutineEnclosingProcedure(const TzvSqlNode* aNode) {
  for (const TzvSqlNode* node = aNode->Parent(); node != nullptr; node = node->Parent())
    if (const auto* procedure = dynamic_cast<const TzvSqlCREATEPROC*>(node)) return procedure->ProcNameStr();
  return TzvString();
}

} // namespace

TzvString TzvSqlDropStoredCode::DatabaseNameStr() const {
  const TzvString own = zvsqlNamePairGet(FDatabaseName, FDatabaseNameStr);
  if (!own.empty() || Database() == nullptr) return own;
  return Database()->DefaultDatabaseStr();
}

// ---------------------------------------------------------------------------------------------------------------
// DROP ROUTINE / PROCEDURE / FUNCTION

TzvString TzvSqlDROPROUTINE::ToString() const {
  const TzvString database = DatabaseNameStr();
  return TzvString(u"DROP") + u" ROUTINE " + (database.empty() ? TzvString() : database + u".") + RoutineNameStr() +
         (FCheckExists ? u" IF EXISTS" : u"");
}

void TzvSqlDROPROUTINE::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlDROPROUTINE*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  SetDatabaseNameStr(source->DatabaseNameStr());
  SetRoutineNameStr(source->RoutineNameStr());
  FCheckExists = source->FCheckExists;
  FRoutineType = source->FRoutineType;
  FRestrict = source->FRestrict;
}

bool TzvSqlDROPROUTINE::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlDROPROUTINE*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  return DropRoutineSameName(RoutineNameStr(), other->RoutineNameStr()) &&
         DropRoutineSameName(DatabaseNameStr(), other->DatabaseNameStr()) && FCheckExists == other->FCheckExists &&
         FRoutineType == other->FRoutineType && FRestrict == other->FRestrict;
}

void TzvSqlDROPROUTINE::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(DatabaseNameStr());
  aStream.WriteLString(RoutineNameStr());
  aStream.WriteBool(FCheckExists);
  aStream.WriteBool(FRestrict);
  aStream.WriteByte(static_cast<uint8_t>(FRoutineType));
}

void TzvSqlDROPROUTINE::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetDatabaseNameStr(aStream.ReadLString());
  SetRoutineNameStr(aStream.ReadLString());
  FCheckExists = aStream.ReadBool();
  FRestrict = aStream.ReadBool();
  // Version 1 kept no kind: such a drop acts as DROP ROUTINE.
  FRoutineType = TzvSqlRoutineType::rtAny;
  if (aStream.Version() >= 2) {
    const uint8_t kind = aStream.ReadByte();
    if (kind > static_cast<uint8_t>(TzvSqlRoutineType::rtFunction)) TzvSqlPSMReader::RaiseInvalid(u"routine kind");
    FRoutineType = static_cast<TzvSqlRoutineType>(kind);
  }
}

bool TzvSqlDROPROUTINE::IsInsideProcedure(const TzvString& aName) const {
  const TzvString enclosing = DropRoutineEnclosingProcedure(this);
  return !enclosing.empty() && DropRoutineSameName(enclosing, aName);
}

void TzvSqlDROPROUTINE::CheckRestrict(TzvSqlPSMDictionary* aDictionary, const TzvString& aName) const {
  using TKind = TzvSqlPSMDictionary::TzvKind;
  auto refuse = [&aName](const char16_t* aKind, const TzvString& aModule) {
    throw EzvInternalSQLException(zvFormat(u"The routine \"%s\" cannot be dropped. It is referred to from the %s \"%s\"",
                                           {aName, TzvString(aKind), aModule}));
  };
  TzvString module;
  if (aDictionary->AnyTriggerRefersTo(aName, module)) refuse(u"trigger", module);
  // The routine's own name: a recursive function or procedure does not hold itself.
  const std::vector<TzvString> self{aName};
  if (aDictionary->AnyRefersToExcept(TKind::kFunction, aName, self, module)) refuse(u"user-defined function", module);
  std::vector<TzvString> procedures{aName};
  if (const TzvString enclosing = DropRoutineEnclosingProcedure(this); !enclosing.empty())
    procedures.push_back(enclosing);
  if (aDictionary->AnyRefersToExcept(TKind::kProcedure, aName, procedures, module)) refuse(u"stored procedure", module);
  if (aDictionary->AnyViewRefersTo(aName, module)) refuse(u"view", module);
}

int32_t TzvSqlDROPROUTINE::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvSqlDatabaseProxy* target = nullptr;
  TzvSqlPSMDictionary* dictionary =
      DropRoutineDictionary(*this, aContext, DatabaseNameStr(), u"DROP ROUTINE/PROCEDURE/FUNCTION", target);
  const TzvString name = RoutineNameStr();
  TzvSqlAlterDictionaryLock lock(dictionary);
  const bool isFunction = FRoutineType != TzvSqlRoutineType::rtProcedure && dictionary->FunctionExists(name);
  const bool isProcedure =
      !isFunction && FRoutineType != TzvSqlRoutineType::rtFunction && dictionary->ProcedureExists(name);
  if (!isFunction && !isProcedure) {
    if (FCheckExists) return 0;
    static constexpr const char16_t* cMissing[] = {u"No routine found with the name \"%s\"",
                                                   u"No procedure found with the name \"%s\"",
                                                   u"No function found with the name \"%s\""};
    throw EzvSqlPSMException(cMissing[static_cast<int>(FRoutineType)], {name});
  }
  if (FRestrict) CheckRestrict(dictionary, name);
  if (isFunction)
    dictionary->StoredProcsResolver()->DeleteFunction(target, name);
  else
    dictionary->StoredProcsResolver()->DeleteProcedure(target, name);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// DROP TRIGGER

TzvString TzvSqlDROPTRIGGER::ToString() const { return u"DROP TRIGGER " + TriggerNameStr(); }

void TzvSqlDROPTRIGGER::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlDROPTRIGGER*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  SetTriggerNameStr(source->TriggerNameStr());
  SetDatabaseNameStr(source->DatabaseNameStr());
  FCheckExists = source->FCheckExists;
}

bool TzvSqlDROPTRIGGER::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlDROPTRIGGER*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  return DropRoutineSameName(TriggerNameStr(), other->TriggerNameStr()) &&
         DropRoutineSameName(DatabaseNameStr(), other->DatabaseNameStr()) && FCheckExists == other->FCheckExists;
}

void TzvSqlDROPTRIGGER::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(TriggerNameStr());
  aStream.WriteLString(DatabaseNameStr());
  aStream.WriteBool(FCheckExists);
}

void TzvSqlDROPTRIGGER::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetTriggerNameStr(aStream.ReadLString());
  SetDatabaseNameStr(aStream.ReadLString());
  FCheckExists = aStream.ReadBool();
}

int32_t TzvSqlDROPTRIGGER::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvSqlDatabaseProxy* target = nullptr;
  TzvSqlPSMDictionary* dictionary = DropRoutineDictionary(*this, aContext, DatabaseNameStr(), u"DROP TRIGGER", target);
  const TzvString name = TriggerNameStr();
  TzvString table;
  {
    TzvSqlAlterDictionaryLock lock(dictionary);
    TzvString description;
    TzvString source;
    if (!dictionary->TriggerQueryInfo(name, table, description, source)) {
      if (FCheckExists) return 0;
      throw EzvSqlPSMException(u"Unknown trigger:%s", {name});
    }
  }
  // The table held exclusively while the trigger goes: no other cursor on it fires the trigger any more.
  TzvSqlTableProxy* exclusive = nullptr;
  if (target->TableExists(table, TzvString())) {
    exclusive = target->TableByName(nullptr, TzvString(), table, TzvString(), TzvSqlOpenmode::somWriteExclusive, false,
                                    TzvString());
    if (exclusive == nullptr) RaiseTableNotOpened(table, TzvString());
  }
  try {
    TzvSqlAlterDictionaryLock lock(dictionary);
    // Another session may have dropped it while the table opened.
    if (dictionary->TriggerExists(name)) dictionary->TriggerResolver()->DeleteTrigger(target, name);
  } catch (...) {
    zvsqlAlterReleaseTable(exclusive);
    throw;
  }
  zvsqlAlterReleaseTable(exclusive);
  return 0;
}
