// Running DROP TABLE and DROP INDEX. DROP TABLE refuses a table that stored code or another table still needs,
// removes the references its foreign keys left in their master tables, deletes the triggers defined on it and then the
// table. DROP INDEX refuses the implicit index of a foreign key and an index a foreign key depends on, and keeps the
// table with a default index.
#include "zvllStringList.h"
#include "zvsqlAlterTableSupport.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"

namespace {

inline constexpr char16_t cDropSequentialIndex[] = u"Sequential Access Index";

bool DropSameName(const TzvString& aA, const TzvString& aB) {
  return zvCompareTextOrdinal(aA, aB) == 0;
}

// A name as it was written: the token's text with its quotes, else the held string.
TzvString DropPrinted(PTokenRecord aToken, const TzvString& aText) {
  return aToken != nullptr ? TokenToStr(aToken) : aText;
}

// A table proxy opened by a statement, released (owner link cleared first) on every way out.
class TzvOpenTable {
public:
  TzvOpenTable() = default;
  TzvOpenTable(const TzvOpenTable&) = delete;
  TzvOpenTable& operator=(const TzvOpenTable&) = delete;
  ~TzvOpenTable() { Release(); }
  // Opens aName for exclusive use; false when it cannot be opened.
  bool Open(TzvSqlDatabaseProxy* aDatabase, const TzvString& aName) {
    Release();
    FTable = aDatabase->TableByName(nullptr, TzvString(), aName, TzvString(), TzvSqlOpenmode::somWriteExclusive, false,
                                    TzvString());
    return FTable != nullptr;
  }
  void OpenOrRaise(TzvSqlDatabaseProxy* aDatabase, const TzvString& aName) {
    if (!Open(aDatabase, aName)) TzvSqlNode::RaiseTableNotOpened(aName, TzvString());
  }
  void Release() {
    if (FTable == nullptr) return;
    FTable->SetOwner(nullptr);
    FTable->Free();
    FTable = nullptr;
  }
  TzvSqlTableProxy* operator->() const noexcept { return FTable; }
  TzvSqlTableProxy* Get() const noexcept { return FTable; }

private:
  TzvSqlTableProxy* FTable = nullptr;
};

// Holds a stored-module dictionary's lock for one scope; nothing without a dictionary.
class TzvDictionaryLock {
public:
  explicit TzvDictionaryLock(TzvSqlPSMDictionary* aDictionary) : FDictionary(aDictionary) {
    if (FDictionary != nullptr) FDictionary->Lock();
  }
  TzvDictionaryLock(const TzvDictionaryLock&) = delete;
  TzvDictionaryLock& operator=(const TzvDictionaryLock&) = delete;
  ~TzvDictionaryLock() {
    if (FDictionary != nullptr) FDictionary->Unlock();
  }

private:
  TzvSqlPSMDictionary* FDictionary;
};

// The statement's database and the target database named by aDatabaseName (the statement's own without one).
struct TzvDropTarget {
  TzvSqlDatabaseProxy* Own = nullptr;
  TzvSqlDatabaseProxy* Target = nullptr;
  TzvString Name;     // the named database, empty without one
  bool Other = false; // a database other than the statement's own was named
};

TzvDropTarget ResolveTarget(TzvSqlRootNode& aNode, TzvSqlContext* aContext, const TzvString& aDatabaseName,
                            const char16_t* aStatement) {
  TzvDropTarget target;
  target.Own = aNode.Database() != nullptr ? aNode.Database() : aContext->DatabaseProxy();
  if (target.Own == nullptr) throw EAssertionFailed(TzvString(aStatement) + u" without a database");
  target.Name = aDatabaseName;
  target.Other = !target.Name.empty() && !DropSameName(target.Name, target.Own->DefaultDatabaseStr()) &&
                 !DropSameName(target.Name, target.Own->AliasName());
  target.Target = target.Own->GetDatabase(target.Name.empty() ? target.Own->DefaultDatabaseStr() : target.Name);
  if (target.Target == nullptr) throw EAssertionFailed(TzvString(aStatement) + u" without a target database");
  return target;
}

void RefuseOutsideNormalProcessing(TzvSqlDDLRootNode& aNode, const char16_t* aStatement) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(aStatement) + u" not supported in no processing mode");
  aNode.CheckNotInAtomicBlock();
}

// Stored code of the database that reads aTable: the first trigger body, function, procedure or view found raises.
void CheckStoredModules(TzvSqlPSMDictionary* aDictionary, const TzvString& aTable) {
  if (aDictionary == nullptr) return;
  using TQuestion = bool (TzvSqlPSMDictionary::*)(const TzvString&, TzvString&);
  static constexpr std::pair<TQuestion, const char16_t*> cQuestions[] = {
      {&TzvSqlPSMDictionary::AnyTriggerRefersTo, u"trigger"},
      {&TzvSqlPSMDictionary::AnyFunctionRefersTo, u"user-defined function"},
      {&TzvSqlPSMDictionary::AnyProcedureRefersTo, u"stored procedure"},
      {&TzvSqlPSMDictionary::AnyViewRefersTo, u"view"}};
  TzvDictionaryLock lock(aDictionary);
  for (const auto& [question, kind] : cQuestions) {
    TzvString module;
    if ((aDictionary->*question)(aTable, module))
      throw EzvInternalSQLException(
          zvFormat(u"The table \"%s\" cannot be dropped. It is referred to from the %s \"%s\"",
                   {aTable, TzvString(kind), module}));
  }
}

} // namespace

TzvString zvsqlForeignKeyMasterName(const TzvString& aIndexName) {
  const size_t dollar = aIndexName.find(u'$', 28);
  return dollar == TzvString::npos ? TzvString() : aIndexName.substr(dollar + 1);
}

// ---------------------------------------------------------------------------------------------------------------
// DROP TABLE

TzvString TzvSqlDROPTABLE::ToString() const {
  return TzvString(u"DROP TABLE ") + (FCheckExists ? u"IF EXISTS " : u"") + DropPrinted(FTableName, FTableNameStr);
}

void TzvSqlDROPTABLE::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlDROPTABLE*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  FCheckExists = source->FCheckExists;
  SetTableNameStr(source->TableNameStr());
  SetDatabaseNameStr(source->DatabaseNameStr());
}

bool TzvSqlDROPTABLE::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlDROPTABLE*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  return DropSameName(TableNameStr(), other->TableNameStr()) &&
         DropSameName(DatabaseNameStr(), other->DatabaseNameStr()) && FCheckExists == other->FCheckExists;
}

void TzvSqlDROPTABLE::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(TableNameStr());
  aStream.WriteBool(FCheckExists);
  aStream.WriteLString(DatabaseNameStr());
}

void TzvSqlDROPTABLE::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetTableNameStr(aStream.ReadLString());
  FCheckExists = aStream.ReadBool();
  // A version-1 node acts on the database that runs it.
  SetDatabaseNameStr(aStream.Version() >= 2 ? aStream.ReadLString() : TzvString());
}

int32_t TzvSqlDROPTABLE::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  RefuseOutsideNormalProcessing(*this, u"DROP TABLE");
  const TzvDropTarget target = ResolveTarget(*this, aContext, DatabaseNameStr(), u"DROP TABLE");
  TzvSqlDatabaseProxy* database = target.Target;
  const TzvString table = TableNameStr();
  if (FCheckExists && !database->TableExists(table, TzvString())) return 0;
  const bool temporary = !table.empty() && table.front() == u'#';
  if (!temporary) CheckStoredModules(database->PsmDictionary(), table);

  TzvOpenTable own;
  if (!own.Open(database, table)) {
    const TzvString location = TokenToLocationStr(FTableName);
    const bool exists = database->TableExists(table, TzvString());
    if (target.Other)
      throw EzvInternalSQLException(
          zvFormat(exists ? u"Can't DROP table. Unable to open table for exclusive use:\"%s\".\"%s\"%s"
                          : u"Can't DROP table. No such table:\"%s\".\"%s\"%s",
                   {target.Name, table, location}));
    throw EzvInternalSQLException(zvFormat(exists ? u"Can't DROP table. Unable to open table for exclusive use:\"%s\"%s"
                                                  : u"Can't DROP table. No such table:\"%s\"%s",
                                           {table, location}));
  }

  // Another table's foreign key on one of this table's keys: the detail would be left without its master.
  const int32_t indexCount = own->IndexCount();
  if (!temporary)
    for (int32_t i = 0; i < indexCount; ++i) {
      const TzvString index = own->IndexName(i);
      if (index.find(zvcSqlForeignKeyDetailIndex) != TzvString::npos) continue;
      TzvString detail;
      if (own->IndexHasReferences(index, detail) && !DropSameName(detail, table) &&
          detail.find(u"$SQL$") == TzvString::npos)
        throw EzvInternalSQLException(
            zvFormat(u"The table \"%s\" cannot be dropped. It is referred to from the table \"%s\"", {table, detail}));
    }

  // The master side of each of this table's foreign keys; the index list is read once, the walk keeps positions.
  std::vector<TzvString> indices;
  for (int32_t i = 0; i < indexCount; ++i)
    indices.push_back(own->IndexName(i));
  // The masters' references as they were, to attach them again when the table cannot go after all.
  std::vector<TzvSqlMasterReference> removed;
  for (const TzvString& index : indices) {
    if (index.find(zvcSqlForeignKeyDetailIndex) == TzvString::npos) continue;
    const TzvString master = zvsqlForeignKeyMasterName(index);
    if (DropSameName(master, table)) {
      own->RemoveConstraint(table, TzvString(), index);
      own.OpenOrRaise(database, table);
      continue;
    }
    TzvOpenTable other;
    other.OpenOrRaise(database, master);
    TzvSqlMasterReference reference;
    const bool known = zvsqlMasterReferenceOf(other.Get(), table, index, reference);
    other->RemoveConstraint(table, index, TzvString());
    if (known) removed.push_back(reference);
    other.OpenOrRaise(database, master);
  }
  own.Release();

  try {
    if (TzvSqlPSMDictionary* dictionary = database->PsmDictionary()) {
      TzvDictionaryLock lock(dictionary);
      const auto triggers = dictionary->TriggerListByTarget(table);
      for (int32_t i = 0; triggers != nullptr && i < triggers->Count(); ++i)
        dictionary->TriggerResolver()->DeleteTrigger(database, triggers->Strings(i));
    }
    database->DeleteTable(table);
  } catch (...) {
    // The table stays: its masters guard its rows again.
    for (const TzvSqlMasterReference& reference : removed) {
      try {
        TzvStringList fields;
        for (const TzvString& field : reference.MasterFields) fields.Add(field);
        database->AttachMasterConstraint(reference.Master, table, reference.DetailIndex, fields, true,
                                         reference.UpdateAction, reference.DeleteAction, nullptr);
      } catch (...) {
        // The delete's failure is the one to report.
      }
    }
    throw;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// DROP INDEX

TzvString TzvSqlDROPINDEX::ToString() const {
  TzvString text = TzvString(u"DROP INDEX ") + (FCheckExists ? u"IF EXISTS " : u"");
  if (!DatabaseNameStr().empty()) text += DropPrinted(FDatabaseName, FDatabaseNameStr) + u".";
  return text + DropPrinted(FTableName, FTableNameStr) + u"." + DropPrinted(FIndexName, FIndexNameStr);
}

void TzvSqlDROPINDEX::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlDROPINDEX*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  FCheckExists = source->FCheckExists;
  SetIndexNameStr(source->IndexNameStr());
  SetTableNameStr(source->TableNameStr());
  SetDatabaseNameStr(source->DatabaseNameStr());
}

bool TzvSqlDROPINDEX::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlDROPINDEX*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  return DropSameName(DatabaseNameStr(), other->DatabaseNameStr()) &&
         DropSameName(TableNameStr(), other->TableNameStr()) && DropSameName(IndexNameStr(), other->IndexNameStr()) &&
         FCheckExists == other->FCheckExists;
}

void TzvSqlDROPINDEX::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(DatabaseNameStr());
  aStream.WriteLString(IndexNameStr());
  aStream.WriteLString(TableNameStr());
  aStream.WriteBool(FCheckExists);
}

void TzvSqlDROPINDEX::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetDatabaseNameStr(aStream.ReadLString());
  SetIndexNameStr(aStream.ReadLString());
  SetTableNameStr(aStream.ReadLString());
  FCheckExists = aStream.ReadBool();
}

int32_t TzvSqlDROPINDEX::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  RefuseOutsideNormalProcessing(*this, u"DROP INDEX");
  const TzvDropTarget target = ResolveTarget(*this, aContext, DatabaseNameStr(), u"DROP INDEX");
  const TzvString table = TableNameStr();
  const TzvString index = IndexNameStr();
  if (index.find(zvcSqlForeignKeyDetailIndex) != TzvString::npos)
    throw EzvInternalSQLException(TzvString(
        u"Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT instead"));
  TzvOpenTable own;
  own.OpenOrRaise(target.Target, table);
  if (FCheckExists && !own->IndexExists(index)) return 0;
  TzvString detail;
  if (own->IndexExists(index) && own->IndexHasReferences(index, detail))
    throw EzvInternalSQLException(zvFormat(
        u"Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"", {table, index, detail}));
  const bool wasDefault = DropSameName(own->DefaultIndex(), index);
  own->DeleteIndex(index);
  if (wasDefault) own->SetDefaultIndex(cDropSequentialIndex);
  return 0;
}
