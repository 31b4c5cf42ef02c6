// Running CREATE TABLE: the query form copies an AS query's result into a new table; the definition form turns the
// column definitions, LIKE sources and constraints into the field-definition list, the flat key list, the check list
// and the foreign-key list, and has the database proxy build the table. Foreign keys of the new table to itself run
// afterwards as ALTER TABLE ... ADD CONSTRAINT.
#include <memory>

#include "zvllLocale.h"
#include "zvllStringList.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdDatabase.h"
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlTableDefinition.h"
#include "zvsqlTableExp.h"
#include "zvsqlTableProxy.h"

namespace {

// Frees what one execution of the definition form built, on every way out.
struct TzvCreateTableWork {
  std::vector<TzvSqlForeignKeyConstraint*> ForeignKeys;
  // The LIKE sources stay open until the whole execution is over, because the field list is filled
  // from their fields and locale descriptors.
  std::vector<TzvSqlTableProxy*> LikeSources;
  ~TzvCreateTableWork() {
    for (TzvSqlForeignKeyConstraint* key : ForeignKeys) key->Free();
    for (TzvSqlTableProxy* table : LikeSources) {
      table->SetOwner(nullptr);
      table->Free();
    }
  }
};

struct TzvLocaleDescriptorFree {
  void operator()(TzvLocaleDescriptor* aDesc) const { aDesc->Free(); }
};
using TzvLocaleDescriptorPtr = std::unique_ptr<TzvLocaleDescriptor, TzvLocaleDescriptorFree>;

// Takes kilobytes and knows just these five sizes; 12 or 0, for example, ends in the exception.
TzvBlockSize BlockSizeCode(int32_t aKilobytes) {
  switch (aKilobytes) {
  case 4:
    return TzvBlockSize::zvbs4k;
  case 8:
    return TzvBlockSize::zvbs8k;
  case 16:
    return TzvBlockSize::zvbs16k;
  case 32:
    return TzvBlockSize::zvbs32k;
  case 64:
    return TzvBlockSize::zvbs64k;
  default:
    throw EzvInternalSQLException(TzvString(u"Invalid block size specified for CREATE TABLE"));
  }
}

// The position of the field-definition entry named aName (case-insensitive), -1 without one.
int32_t FieldPosition(const TzvSqlFieldDefList& aFields, const TzvString& aName) {
  // The first match wins. The position counts in the list as it stands at the time of the call, so
  // it is fit for the key lists only once all LIKE fields have been put in.
  for (int32_t i = 0; i < aFields.Count(); ++i)
    if (zvCompareTextOrdinal(aFields.Field(i)->fdName, aName) == 0) return i;
  return -1;
}

TzvString Trimmed(const TzvString& aText) {
  // Only blanks are cut, no other white space. For "  ab " first is 2 and the last non-blank is at
  // 3, so the length is 2. A text of blanks alone has to leave early, since substr would throw on
  // npos.
  const size_t first = aText.find_first_not_of(u' ');
  if (first == TzvString::npos) return TzvString();
  return aText.substr(first, aText.find_last_not_of(u' ') - first + 1);
}

// The default kind of a LIKE source field's default descriptor.
TzvSqlDefaultType LikeDefault(const TzvFieldDescriptor* aField, TzvFieldType aType, TzvVariant& aValue) {
  // A constant default is the only kind that hands a value back; for all others the value stays
  // null and the returned kind says everything.
  aValue = TzvVariant::Null();
  TzvDictionaryItem* item = aField != nullptr ? aField->DefaultValue() : nullptr;
  if (item == nullptr) return TzvSqlDefaultType::dtNull;
  if (auto* constant = dynamic_cast<TzvConstDefaultValueDescriptor*>(item)) {
    aValue = constant->AsVariant();
    return TzvSqlDefaultType::dtLiteral;
  }
  if (dynamic_cast<TzvNextLSNDefaultValueDescriptor*>(item) != nullptr) return TzvSqlDefaultType::dtNextLSN;
  if (dynamic_cast<TzvEmptyDefaultValueDescriptor*>(item) != nullptr) return TzvSqlDefaultType::dtEmpty;
  if (dynamic_cast<TzvAutoGuidDefaultValueDescriptor*>(item) != nullptr) return TzvSqlDefaultType::dtNewGuid;
  if (dynamic_cast<TzvCurrentUserDefaultValueDescriptor*>(item) != nullptr) return TzvSqlDefaultType::dtCurrentUser;
  if (dynamic_cast<TzvCurrentDateTimeDefaultValueDescriptor*>(item) != nullptr) {
    // One descriptor class stands for the current date, the current time or both, so the field's
    // type picks the kind: zvtTime gives dtTime. A field of another type gets dtNull.
    switch (aType) {
    case TzvFieldType::zvtDate:
      return TzvSqlDefaultType::dtDate;
    case TzvFieldType::zvtTime:
      return TzvSqlDefaultType::dtTime;
    case TzvFieldType::zvtDateTime:
      return TzvSqlDefaultType::dtDateTime;
    default:
      return TzvSqlDefaultType::dtNull;
    }
  }
  return TzvSqlDefaultType::dtNull;
}

// The unique-key register: refuses a key whose columns (in order) an earlier key already has.
class TzvKeyRegister {
public:
  // Order matters: after {0, 1} a second {0, 1} is refused, while {1, 0} is accepted. Primary and
  // unique keys go through the same register, so a unique key that repeats the primary key's
  // columns is refused too. aText only fills the message.
  void Record(const std::vector<int32_t>& aColumns, const TzvString& aText) {
    for (const std::vector<int32_t>& key : FKeys)
      if (key == aColumns)
        throw EzvInternalSQLException(zvFormat(u"Multiple unique constraints defined for columns %s", {aText}));
    FKeys.push_back(aColumns);
  }

private:
  std::vector<std::vector<int32_t>> FKeys;
};

// The raiser's own text of an exception, without the code's decorations.
TzvString RaisedText(const Exception& aError) {
  if (const auto* base = dynamic_cast<const EzvBaseException*>(&aError); base != nullptr && !base->ErrorString().empty())
    return base->ErrorString();
  return aError.Message();
}

void FillList(TzvStringList& aList, const std::vector<TzvString>& aItems) {
  for (const TzvString& item : aItems) aList.Add(item);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Binding

void TzvSqlCREATETABLE::Bind(bool aPrebinding, TzvSqlContext* aContext) {
  if (Bound || FSubQuery == nullptr) return;
  try {
    FSubQuery->Bind(aPrebinding, aContext);
    Bound = true;
  } catch (const Exception& e) {
    // Undoes a bind that got only part of the way. Bound stays false, so ExecuteQueryForm binds
    // again, and there the failure gets out. The test below looks for a word in the message, so it
    // depends on that wording.
    FSubQuery->Unbind();
    // Only an ambiguous column is final; every other failure is tried again when the statement runs.
    if (e.Message().find(u"Ambiguous") != TzvString::npos) throw;
  }
}

void TzvSqlCREATETABLE::Unbind() {
  if (FSubQuery != nullptr) FSubQuery->Unbind();
}

// ---------------------------------------------------------------------------------------------------------------
// Self references

void TzvSqlCREATETABLE::AddSelfRIAlteration(const TzvString& aName, const std::vector<TzvString>& aLocalColumns,
                                            const std::vector<TzvString>& aForeignColumns,
                                            TzvSqlReferenceAction aDeleteAction,
                                            TzvSqlReferenceAction aUpdateAction) {
  // Entered in FDeferred at once, so that ClearDeferred can reach it. The constraint is created
  // with the alteration as its owner, and the columns with the constraint as theirs.
  auto* alter = new TzvSqlALTERTABLE(nullptr);
  FDeferred.push_back(alter);
  alter->SetTableNameStr(TableNameStr());
  alter->SetDatabaseNameStr(DatabaseNameStr());
  alter->FAlteration = TzvSqlAlteration::saAddConstraint;
  auto* constraint = new TzvSqlTableConstraint(alter);
  alter->FConstraintToAdd = constraint;
  constraint->SetNameStr(aName);
  constraint->FDeleteAction = aDeleteAction;
  constraint->FUpdateAction = aUpdateAction;
  constraint->SetForeignKeyTableStr(TableNameStr());
  for (const TzvString& name : aLocalColumns) {
    auto* column = new TzvSqlColumn(constraint);
    constraint->AddColumn(column);
    column->SetColumnNameStr(name);
  }
  for (const TzvString& name : aForeignColumns) {
    auto* column = new TzvSqlColumn(constraint);
    constraint->AddForeignColumn(column);
    column->SetColumnNameStr(name);
  }
}

void TzvSqlCREATETABLE::ClearDeferred() {
  // Runs after the alterations have been executed and also when the build or one of them fails.
  // Alterations left in the list would be executed again by the next run of the statement.
  for (TzvSqlALTERTABLE*& alter : FDeferred) FreeChild(alter);
  FDeferred.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Execute

int32_t TzvSqlCREATETABLE::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(u"CREATE TABLE not supported in no processing mode"));
  Bind(false, aContext);
  CheckNotInAtomicBlock();
  TzvSqlDatabaseProxy* own = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (own == nullptr) throw EAssertionFailed(u"CREATE TABLE without a database");
  TzvSqlDatabaseProxy* target = own->GetDatabase(DatabaseNameStr());
  if (target == nullptr) throw EAssertionFailed(u"CREATE TABLE without a target database");
  if (TzvSqlPSMDictionary* dictionary = target->PsmDictionary()) {
    // Only around the view check: the build below takes engine locks.
    dictionary->Lock();
    // The local guard releases the dictionary at the end of this block, also when ViewExists or
    // the error below throws, and so before either form starts building.
    struct TUnlock {
      TzvSqlPSMDictionary* Dictionary;
      ~TUnlock() { Dictionary->Unlock(); }
    } unlock{dictionary};
    if (dictionary->ViewExists(TableNameStr()))
      throw EzvInternalSQLException(
          zvFormat(u"Error %s: A table (view) named \"%s\" already exists in the target database",
                   {TableNameLocation(), TableNameStr()}));
  }
  return FSubQuery != nullptr ? ExecuteQueryForm(aContext, target) : ExecuteDefinitionForm(aContext, target);
}

int32_t TzvSqlCREATETABLE::ExecuteQueryForm(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase) {
  if (aDatabase->TableExists(TableNameStr(), TzvString()))
    throw EzvInternalSQLException(zvFormat(u"Error %s: A table named \"%s\" already exists in the target database",
                                           {TableNameLocation(), TableNameStr()}));
  // The query runs against the statement's own database; the target is given to CloneTable by
  // name.
  FSubQuery->SetDatabase(Database() != nullptr ? Database() : aContext->DatabaseProxy());
  TzvSqlLockUse use(*FSubQuery);
  // The Bind call in Execute swallows any failure but an ambiguous column, so this second try is
  // where such a failure reaches the caller.
  if (!Bound) {
    FSubQuery->Bind(false, aContext);
    Bound = true;
  }
  TzvSqlTableProxy* result = FSubQuery->GetResultTable(aContext, !FEmptySubQuery);
  std::vector<TzvString> names;
  if (FSubQueryColumnList != nullptr)
    for (int32_t i = 0; i < FSubQueryColumnList->Count(); ++i)
      if (const auto* item = dynamic_cast<const TzvSqlInsertItem*>(FSubQueryColumnList->GetItem(i)))
        names.push_back(item->ColumnNameStr());
  result->CloneTable(DatabaseNameStr(), TableNameStr(), !FEmptySubQuery, names, true);
  return 0;
}

int32_t TzvSqlCREATETABLE::ExecuteDefinitionForm(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase) {
  const TzvBlockSize blockSize = BlockSizeCode(FBlockSize);
  // Both places count together: one column marked as primary key plus one primary key constraint
  // make 2 and are refused. A constraint with a check is not counted, as the later loops treat it
  // as a check whatever its other flags say.
  int32_t primaryKeys = 0;
  for (const TzvSqlTableElement* element : ElementList)
    if (element->FPrimaryKey) ++primaryKeys;
  for (const TzvSqlTableConstraint* constraint : Constraints)
    if (constraint->FCheck == nullptr && constraint->FPrimaryKey) ++primaryKeys;
  if (primaryKeys > 1)
    throw EzvInternalSQLException(TzvString(u"Only one primary key definition may exist per table"));

  TzvCreateTableWork work;
  TzvSqlFieldDefList fields;
  for (TzvSqlTableElement* element : ElementList) {
    try {
      TzvLocaleDescriptorPtr locale;
      // Without a locale, a codepage and compare flags AddField gets a null descriptor. Otherwise
      // the descriptor lives only for this pass of the loop, so the pointer given to AddField is
      // valid no longer than that.
      if (element->Locale() != 0 || element->Codepage() != 0 || element->FCompareFlags != nullptr) {
        if (element->Codepage() > 65535) throw ERangeError(u"Range check error");
        locale.reset(new TzvLocaleDescriptor(nullptr));
        const TzvSqlCompareFlags* flags = element->FCompareFlags;
        zvSqlSetLocale(locale.get(), static_cast<uint32_t>(element->Locale()),
                       static_cast<uint32_t>(element->Codepage()), flags != nullptr && flags->FIgnoreSymbols,
                       flags != nullptr && flags->FIgnoreNonSpace, flags != nullptr && flags->FIgnoreWidth,
                       flags != nullptr && flags->FIgnoreKanaType, flags != nullptr && flags->FUseStringSort);
      }
      fields.AddField(element->ColumnName(), element->DescriptionStr(), element->FDataType, element->Units(),
                      element->FDecimalPlaces, element->FIncStart, element->FIncStep, element->FRequired,
                      element->FDefaultType, element->GetActualDefaultValue(aContext), false, locale.get(), nullptr,
                      nullptr);
    } catch (const Exception& e) {
      throw EzvInternalSQLException(RaisedText(e) +
                                    (element->FCol != nullptr ? element->FCol->ColumnNameLoc() : TzvString()));
    }
  }

  // LIKE sources, the last clause first and each source's last field first, so that all end up in their order.
  bool autoIncTaken = false;
  bool recRevTaken = false;
  // Inserting at a higher place leaves the lower positions unmoved, so the FIndex of the clauses
  // still to come stays right. With clauses at 1 and 2, the one at 2 goes first; the other way
  // round its place would have moved by the number of fields inserted at 1.
  for (auto clause = CloneNames.rbegin(); clause != CloneNames.rend(); ++clause) {
    TzvSqlTableProxy* source =
        aDatabase->TableByName(nullptr, (*clause)->SchemaNameStr(), (*clause)->TableNameStr(), TzvString(),
                               TzvSqlOpenmode::somReadOnly, false, TzvString());
    if (source == nullptr) RaiseTableNotOpened((*clause)->TableNameStr(), TzvString());
    work.LikeSources.push_back(source);
    for (int32_t i = source->FieldCount() - 1; i >= 0; --i) {
      TzvSqlFieldProxy* field = source->FieldC(i);
      TzvFieldType type = field->GetRealType();
      bool& taken = type == TzvFieldType::zvtAutoInc ? autoIncTaken : recRevTaken;
      if (type == TzvFieldType::zvtAutoInc || type == TzvFieldType::zvtRecRev) {
        // One field of each of the two types keeps it; the others become zvtWord32. The walk goes
        // backwards, so with LIKE A before LIKE B, both having a zvtAutoInc field, B's keeps the
        // type and A's becomes zvtWord32.
        if (taken) type = TzvFieldType::zvtWord32;
        taken = true;
      }
      TzvVariant value;
      const TzvSqlDefaultType kind = LikeDefault(field->Descriptor(), field->GetRealType(), value);
      const bool required = field->Descriptor() != nullptr && field->Descriptor()->Required();
      // Each field of a source goes to the same place and pushes the earlier ones back: with x, y
      // in the list and FIndex 1, source fields a, b are inserted as b, then a, giving x, a, b, y.
      // The increment starts at 1 with step 1, whatever the source has.
      fields.InsertField((*clause)->FIndex, field->Name(), TzvString(), type, field->GetSize(), field->GetDecimals(),
                         1, 1, required, kind, value, false, field->GetLocaleDesc(), nullptr, nullptr);
    }
  }

  TzvStringList constraintNames;
  TzvStringList checks;
  // One flat list holds all keys. Each is 2, then 1 for a primary or 0 for a unique key, the index
  // of its name in constraintNames, a pair of position and 0 per column, and -1 as the end. With A
  // at 0 and B at 1, a primary key on (B, A) that has the first name is 2, 1, 0, 1, 0, 0, 0, -1.
  std::vector<int32_t> keys;
  TzvKeyRegister keyRegister;
  const auto addCheck = [&checks](TzvSqlCondExp* aCheck, const TzvString& aName) {
    if (!aCheck->IsValidFilterStatement())
      throw EzvInternalSQLException(zvFormat(u"The check condition \"%s\" is invalid", {aCheck->ToString()}));
    // Name and condition travel as one text, joined by "@"; an empty name leaves "@" as the first
    // character.
    checks.Add(aName + u"@" + aCheck->ToString());
  };
  // Keys and checks of the column definitions.
  for (TzvSqlTableElement* element : ElementList) {
    if (element->FPrimaryKey || element->FUniqueKey) {
      // Looked up only now, since the LIKE fields have moved the columns: one defined second,
      // behind a LIKE at place 1 that brought 3 fields, stands at position 4 instead of 1.
      const int32_t position = FieldPosition(fields, element->ColumnName());
      constraintNames.Add(element->FPrimaryKey ? element->ConstraintNamePrimaryStr()
                                               : element->ConstraintNameUniqueStr());
      keys.insert(keys.end(), {2, element->FPrimaryKey ? 1 : 0, constraintNames.Count() - 1, position, 0, -1});
      if (element->FPrimaryKey) {
        // The field entry was made from the earlier value of FRequired, so setting the element
        // alone would not reach it; both are changed.
        element->FRequired = true;
        fields.SetRequired(element->ColumnName());
      }
      keyRegister.Record({position}, element->ColumnName());
    }
    if (element->FCheck != nullptr) addCheck(element->FCheck, element->ConstraintNameCheckStr());
  }
  // Keys of the table constraints.
  for (TzvSqlTableConstraint* constraint : Constraints) {
    if (constraint->FCheck != nullptr || !(constraint->FPrimaryKey || constraint->FUnique)) continue;
    constraintNames.Add(constraint->NameStr());
    keys.insert(keys.end(), {2, constraint->FPrimaryKey ? 1 : 0, constraintNames.Count() - 1});
    for (int32_t i = 0; i < constraint->ColCount(); ++i)
      for (int32_t j = i + 1; j < constraint->ColCount(); ++j)
        if (zvCompareTextOrdinal(constraint->Col(i)->ColumnNameStr(), constraint->Col(j)->ColumnNameStr()) == 0)
          throw EzvInternalSQLException(TzvString(u"Compound constraints may refer to the same column only once"));
    std::vector<int32_t> positions;
    TzvString text;
    for (int32_t i = 0; i < constraint->ColCount(); ++i) {
      const TzvString name = Trimmed(constraint->Col(i)->ColumnNameStr());
      // Searched in the field list, so a column that came from a LIKE source can be part of a key.
      const int32_t position = FieldPosition(fields, name);
      if (position < 0) throw EzvInternalSQLException(zvFormat(u"Unknown constraint column:\"%s\"", {name}));
      keys.insert(keys.end(), {position, 0});
      positions.push_back(position);
      text += (i > 0 ? u", " : u"") + name;
      if (constraint->FPrimaryKey) {
        // A column from a LIKE source has no element in the statement, so only its field entry is
        // made required.
        if (const int32_t element = ColumnIndex(name); element >= 0) GetElement(element)->FRequired = true;
        fields.SetRequired(name);
      }
    }
    keys.push_back(-1);
    // Positions are recorded, not names, so a unique column and a one-column unique constraint on
    // it count as the same key.
    keyRegister.Record(positions, text);
  }

  // Foreign keys of the column definitions, then the table constraints' checks and foreign keys.
  const auto resolveForeignKey = [&](TzvSqlForeignKeyConstraint& aKey, const std::vector<TzvString>& aLocal,
                                     const std::vector<TzvString>& aReferenced) {
    TzvStringList local, referenced;
    FillList(local, aLocal);
    FillList(referenced, aReferenced);
    // The count stands in for referenced names that were left out: two local columns without
    // referenced ones give 2, and with named ones it is 0.
    const int32_t count = aReferenced.empty() ? local.Count() : 0;
    aKey.FIndexName = aDatabase->IndexNameFromColumnList(aKey.FTableName, TableNameStr(), referenced, count, nullptr,
                                                         aKey, local, TableNameLocation());
    for (const TzvString& name : aReferenced) aKey.AddForeignColumnName(name);
  };
  // A description owned by the work list, so that a later failure frees it.
  const auto newKey = [&work](const TzvString& aName, const TzvString& aTable, TzvSqlReferenceAction aUpdate,
                              TzvSqlReferenceAction aDelete) {
    auto* key = new TzvSqlForeignKeyConstraint();
    work.ForeignKeys.push_back(key);
    key->FName = aName;
    key->FTableName = aTable;
    key->FUpdateAction = aUpdate;
    key->FDeleteAction = aDelete;
    return key;
  };
  const auto isSelf = [this](const TzvString& aTable) { return zvCompareTextOrdinal(aTable, TableNameStr()) == 0; };
  for (const TzvSqlTableElement* element : ElementList) {
    if (!element->FForeignKey) continue;
    const TzvString column = element->ColumnName();
    const TzvString referenced =
        element->FForeignKeyColumn != nullptr ? element->FForeignKeyColumn->ColumnNameStr() : TzvString();
    if (isSelf(element->ForeignKeyTableStr())) {
      // Without a referenced column the key points to the column of the same name. Mind the order
      // of the actions: AddSelfRIAlteration takes delete before update, newKey takes update before
      // delete, and as both have the same type the compiler would not notice a swap.
      AddSelfRIAlteration(element->ForeignConstraintNameStr(), {column}, {referenced.empty() ? column : referenced},
                          element->FDeleteAction, element->FUpdateAction);
      continue;
    }
    TzvSqlForeignKeyConstraint* key = newKey(element->ForeignConstraintNameStr(), element->ForeignKeyTableStr(),
                                             element->FUpdateAction, element->FDeleteAction);
    key->AddColumn(FieldPosition(fields, column), element->FDataType);
    // An empty list, not a list with one empty name, is what makes resolveForeignKey pass the
    // count.
    resolveForeignKey(*key, {column},
                      referenced.empty() ? std::vector<TzvString>{} : std::vector<TzvString>{referenced});
  }
  for (const TzvSqlTableConstraint* constraint : Constraints) {
    if (constraint->FCheck != nullptr) {
      addCheck(constraint->FCheck, constraint->NameStr());
      continue;
    }
    if (constraint->FPrimaryKey || constraint->FUnique) continue;
    std::vector<TzvString> local, referenced;
    for (int32_t i = 0; i < constraint->ColCount(); ++i) local.push_back(Trimmed(constraint->Col(i)->ColumnNameStr()));
    for (int32_t i = 0; i < constraint->ForeignColCount(); ++i)
      referenced.push_back(constraint->ForeignCol(i)->ColumnNameStr());
    if (isSelf(constraint->ForeignKeyTableStr())) {
      AddSelfRIAlteration(constraint->NameStr(), local, referenced.empty() ? local : referenced,
                          constraint->FDeleteAction, constraint->FUpdateAction);
      continue;
    }
    TzvSqlForeignKeyConstraint* key = newKey(constraint->NameStr(), constraint->ForeignKeyTableStr(),
                                             constraint->FUpdateAction, constraint->FDeleteAction);
    for (const TzvString& name : local) {
      if (ColumnIndex(name) < 0) throw EzvInternalSQLException(zvFormat(u"Unknown constraint column:\"%s\"", {name}));
      // Position and type both come from the field list, which has the final order after the LIKE
      // fields were put in.
      const int32_t position = FieldPosition(fields, name);
      key->AddColumn(position, fields.Field(position)->fdType);
    }
    resolveForeignKey(*key, local, referenced);
  }

  if (FInitialSize < 1 || FGrowSize < 1) throw ERangeError(u"Range check error");
  const TzvSqlCompareFlags* flags = FDefaultCompareFlags;
  const TzvString password = EncryptionKeyStr();
  try {
    // The foreign keys are passed by address and stay owned by work, which frees them after the
    // call whatever its outcome. Keys and checks go as null when there are none.
    aDatabase->CreateTable(aDatabase, TableNameStr(), fields, keys.empty() ? nullptr : &keys, blockSize,
                           FInitialSize, FGrowSize, TableDescriptionStr(), StorageEngineStr(), EncryptionEngineStr(),
                           password, &work.ForeignKeys, static_cast<uint32_t>(DefaultLocale()),
                           static_cast<uint32_t>(DefaultCodepage()), password, checks.Count() > 0 ? &checks : nullptr,
                           &constraintNames, TzvTableScope::tsPersistent, flags != nullptr && flags->FIgnoreSymbols,
                           flags != nullptr && flags->FIgnoreNonSpace, flags != nullptr && flags->FIgnoreWidth,
                           flags != nullptr && flags->FIgnoreKanaType, flags != nullptr && flags->FUseStringSort);
  } catch (...) {
    // The table is not deleted here: the build may have failed because a table of this name was
    // there already. The alterations are dropped so that a later run does not execute them.
    ClearDeferred();
    throw;
  }

  // The foreign keys to the new table itself, now that it exists. A failure takes the new table back when nobody
  // holds it yet; otherwise the table stays and the failure is reported as it came.
  TzvSqlDatabaseProxy* own = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  try {
    // The alterations run in the order they were collected: those of the column definitions first,
    // then those of the table constraints.
    for (TzvSqlALTERTABLE* alter : FDeferred) {
      alter->SetDatabase(own);
      bool live = false;
      TzvSqlTableProxy* cursor = nullptr;
      int32_t read = 0, affected = 0;
      alter->Execute(aContext, live, cursor, read, affected);
    }
  } catch (...) {
    ClearDeferred();
    try {
      // Takes back the whole table, also when earlier alterations had succeeded.
      aDatabase->DeleteTableEx(TableNameStr());
    } catch (...) {
      // The deferred step's failure is the one to report.
    }
    // The inner handler is finished by now, so this rethrows the alteration's exception and not
    // one from the deletion.
    throw;
  }
  ClearDeferred();
  return 0;
}
