// Table creation for data-definition statements and the stored-module dictionary: the column list, key entries,
// CHECK entries and file options become one data dictionary, which the server database builds (so that its rights
// and extender checks decide) or which becomes a result set held by the proxy for a statement temporary table.
#include <memory>

#include "zvllLocale.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdValidationDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlFieldTypeMaps.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"

namespace {

constexpr TzvFieldTypes cTableCreateLargeObjects{TzvFieldType::zvtBlob, TzvFieldType::zvtBlobMemo,
                                                 TzvFieldType::zvtBlobGraphic, TzvFieldType::zvtByteArray,
                                                 TzvFieldType::zvtBlobWideMemo};

// The text before the first ':' of aName, or nothing when it has none.
bool TableCreateParentPart(const TzvString& aName, TzvString& aParent) {
  // The first colon decides: "a:b:c" gives "a", and ":x" gives an empty parent but still true.
  // Without a colon aParent is left untouched.
  const size_t colon = aName.find(u':');
  if (colon == TzvString::npos) return false;
  aParent = aName.substr(0, colon);
  return true;
}

// A literal default of aValue's variant type may stand in a field of aType.
bool LiteralDefaultFits(TzvFieldType aType, const TzvVariant& aValue) {
  // The mask leaves the base type, so flag bits in the variant type do not affect the comparisons
  // below.
  const TzvVarType vt = aValue.VarType() & zvVarTypeMask;
  switch (aType) {
    case TzvFieldType::zvtBoolean:
      return vt == zvVarBoolean;
    case TzvFieldType::zvtChar:
    case TzvFieldType::zvtWideChar:
    case TzvFieldType::zvtBlobMemo:
    case TzvFieldType::zvtShortString:
    case TzvFieldType::zvtNullString:
    case TzvFieldType::zvtWideString:
      return vt == zvVarOleStr || vt == zvVarString;
    case TzvFieldType::zvtDate:
    case TzvFieldType::zvtTime:
    case TzvFieldType::zvtDateTime:
      return vt == zvVarDate;
    // These types are not checked here: a literal of whatever variant type is let through.
    case TzvFieldType::zvtInterval:
    case TzvFieldType::zvtBlob:
    case TzvFieldType::zvtBlobGraphic:
    case TzvFieldType::zvtByteArray:
    case TzvFieldType::zvtRecRev:
    case TzvFieldType::zvtGuid:
    case TzvFieldType::zvtBlobWideMemo:
      return true;
    // Numeric fields take numeric variants alone, so the string '5' or a Boolean is refused as the
    // default of an integer field.
    default: // zvtByte .. zvtCurrency, zvtBCD, zvtFmtBCD, zvtRefNr
      switch (vt) {
        case zvVarSmallint:
        case zvVarInteger:
        case zvVarSingle:
        case zvVarDouble:
        case zvVarCurrency:
        case zvVarShortInt:
        case zvVarByte:
        case zvVarWord:
        case zvVarLongWord:
        case zvVarInt64:
          return true;
        default:
          return false;
      }
  }
}

// A key field of a generated index; large objects cannot be ordered.
void AddGeneratedKeyField(TzvCompKeyDescriptor* aKey, TzvFieldsDescriptor* aFields, int32_t aFieldNo, bool aDescending) {
  // The number comes from the encoded key list, so its range is checked before it is used to fetch
  // the descriptor.
  if (aFieldNo < 0 || aFieldNo >= aFields->FieldCount())
    throw EzvInternalSQLException(zvFormat(u"Invalid column number in key definition: %d", {aFieldNo}));
  TzvFieldDescriptor* field = aFields->FieldDescriptor(aFieldNo);
  if (cTableCreateLargeObjects.Contains(field->FieldType()))
    throw EzvSqlTableProxyException(
        zvFormat(u"Columns of large object type are not allowed in contexts where ordering is required: %s.",
                 {field->Name()}));
  TzvKeyFieldDescriptor* keyField = aKey->Add(aFieldNo);
  keyField->SetAscend(!aDescending);
  keyField->SetNullBehaviour(TzvNullBehaviour::nbTop);
}

// Reads the key entries of aIndexes into the dictionary (generated names, constraint names, the default index).
void AddGeneratedKeys(TzvDataDictionary* aDict, const std::vector<int32_t>& aIndexes,
                      const TzvStringList* aConstraintNames) {
  // aIndexes is a flat run of entries: kind, primary flag, constraint name position, then pairs of
  // field number and descending flag, closed by -1. For example 2, 1, -1, 0, 0, 2, 1, -1 is a
  // primary key named $SQL$PRIMARYKEY$INDEX#0 with idNull, on field 0 ascending and field 2
  // descending.
  TzvFieldsDescriptor* fields = aDict->FieldsDescriptor();
  int32_t primaryCount = 0;
  int32_t uniqueCount = 0;
  int32_t plainCount = 0;
  size_t pos = 0;
  // Every read goes through this check, so a list cut short, or one without its closing -1, raises
  // an error instead of reading past the end.
  const auto next = [&]() -> int32_t {
    if (pos >= aIndexes.size()) throw EzvInternalSQLException(u"Incomplete key definition");
    return aIndexes[pos++];
  };
  while (pos < aIndexes.size()) {
    const int32_t kind = next();
    const bool primary = next() != 0;
    const int32_t nameIndex = next();
    TzvIndexDups dups;
    switch (kind) {
      case 0:
        dups = TzvIndexDups::idNone;
        break;
      case 1:
        dups = TzvIndexDups::idAll;
        break;
      case 2:
        dups = TzvIndexDups::idNull;
        break;
      default:
        throw EzvInternalSQLException(zvFormat(u"Invalid key kind in key definition: %d", {kind}));
    }
    TzvString constraint;
    // A position outside the list, such as -1, means that the statement gave no constraint name.
    if (aConstraintNames != nullptr && nameIndex >= 0 && nameIndex < aConstraintNames->Count())
      constraint = aConstraintNames->Get(nameIndex);
    TzvString name;
    // The three name series count separately, so the first plain index is #0 even after several
    // unique ones. The primary flag takes precedence over the kind.
    if (primary) {
      name = zvFormat(u"$SQL$PRIMARYKEY$INDEX#%d", {primaryCount++});
    } else if (kind == 1) {
      name = zvFormat(u"$SQL$INDEX#%d", {plainCount++});
    } else {
      name = zvFormat(u"$SQL$UNIQUE$INDEX#%d", {uniqueCount++});
    }
    // Primary and unique keys are constraints and need a name to be addressed by, so the index
    // name serves when none was given. A plain index stays without one.
    if ((primary || kind != 1) && constraint.empty()) constraint = name;
    TzvMainIndicesDescriptor* indices = aDict->EnsureIndicesDescriptor();
    TzvIndexDescriptor* index = indices->AddIndex(name, 0, dups, u"SQL generated key");
    if (!constraint.empty()) index->SetConstraintName(constraint);
    // IndexNameFromColumnList later recognises the primary key by its being the default index,
    // together with the idNull rule.
    if (primary) indices->SetDefaultIndex(index->Number());
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    // The loop reads a field number first and its direction only when that number is not the
    // closing -1, which has no direction after it.
    for (int32_t field = next(); field != -1; field = next()) AddGeneratedKeyField(key, fields, field, next() != 0);
  }
}

void AddCheckEntries(TzvDataDictionary* aDict, const TzvStringList& aChecks) {
  auto* validations = static_cast<TzvFieldValidationsDescriptor*>(aDict->FieldsDescriptor()->EnsureValidations());
  for (int32_t r = 0; r < aChecks.Count(); ++r) {
    const TzvString& entry = aChecks.Get(r);
    // An entry is "name@expression", split at the first '@': "CK1@a > 0" gives the name CK1 and
    // the expression a > 0. An unnamed expression that itself contains '@' therefore needs a
    // leading '@'.
    const size_t at = entry.find(u'@');
    TzvString name = at == TzvString::npos ? TzvString() : entry.substr(0, at);
    const TzvString expression = at == TzvString::npos ? entry : entry.substr(at + 1);
    // The number is the entry's position in the list, not a count of unnamed checks: an unnamed
    // third entry becomes $SQL$DEFAULTCHECK2 whatever the first two are called.
    if (name.empty()) name = zvFormat(u"$SQL$DEFAULTCHECK%d", {r});
    auto* check = static_cast<TzvSqlCheckValidationDescriptor*>(
        validations->AddValidation(name, &TzvSqlCheckValidationDescriptor::zvClassInfo));
    check->SetConstraint(expression);
    check->SetErrorMessage(u"CHECK CONSTRAINT \"" + expression + u"\" failed");
  }
}

} // namespace

// Turns a default kind into the descriptor class that supplies the value. Only a literal uses
// aValue; dtNull and an empty literal add no descriptor at all, so the field is left without a
// default.
void zvSqlAddFieldDefault(TzvFieldDescriptor* aField, TzvSqlDefaultType aType, const TzvVariant& aValue) {
  TzvClassRef cls = nullptr;
  switch (aType) {
    case TzvSqlDefaultType::dtNull:
      return;
    case TzvSqlDefaultType::dtLiteral:
      if (aValue.VarType() == zvVarEmpty) return;
      static_cast<TzvConstDefaultValueDescriptor*>(aField->AddDefaultValue(&TzvConstDefaultValueDescriptor::zvClassInfo))
          ->SetAsVariant(aValue);
      return;
    case TzvSqlDefaultType::dtEmpty:
      cls = &TzvEmptyDefaultValueDescriptor::zvClassInfo;
      break;
    // The three kinds share one descriptor class, and the difference between them is not passed on
    // to it.
    case TzvSqlDefaultType::dtDate:
    case TzvSqlDefaultType::dtTime:
    case TzvSqlDefaultType::dtDateTime:
      cls = &TzvCurrentDateTimeDefaultValueDescriptor::zvClassInfo;
      break;
    case TzvSqlDefaultType::dtNewGuid:
      cls = &TzvAutoGuidDefaultValueDescriptor::zvClassInfo;
      break;
    case TzvSqlDefaultType::dtCurrentUser:
      cls = &TzvCurrentUserDefaultValueDescriptor::zvClassInfo;
      break;
    case TzvSqlDefaultType::dtNextLSN:
      cls = &TzvNextLSNDefaultValueDescriptor::zvClassInfo;
      break;
  }
  aField->AddDefaultValue(cls);
}

void zvSqlSetLocale(TzvLocaleDescriptor* aLocale, uint32_t aLCID, uint32_t aCodepage, bool aIgnoreSymbols,
                    bool aIgnoreNonSpace, bool aIgnoreWidth, bool aIgnoreKanaType, bool aUseStringSort) {
  aLocale->SetLocale(aLCID);
  // The cast keeps the low 16 bits, so callers must check the range first; 70000 would silently
  // become 4464. CreateTable does so before it calls.
  aLocale->SetOverrideStorageCodepage(static_cast<uint16_t>(aCodepage));
  aLocale->SetIgnoreKanaType(aIgnoreKanaType);
  aLocale->SetIgnoreNonSpace(aIgnoreNonSpace);
  aLocale->SetIgnoreSymbols(aIgnoreSymbols);
  aLocale->SetIgnoreWidth(aIgnoreWidth);
  aLocale->SetUseStringSort(aUseStringSort);
}

// True when one name is the part of the other before its first colon, in either order:
// "orders:lines" and "orders" match both ways. Two children of one parent do not match, nor do
// "a:b" and "a:b:c", as the parent part of both is "a".
bool ChildAndParent(const TzvString& aA, const TzvString& aB) {
  TzvString parent;
  if (TableCreateParentPart(aA, parent)) return zvCompareTextOrdinal(parent, aB) == 0;
  return TableCreateParentPart(aB, parent) && zvCompareTextOrdinal(parent, aA) == 0;
}

// Builds the whole dictionary in memory first, in dependent order: file and locale settings,
// fields, keys, foreign keys, checks. Keys and foreign keys refer to fields by number, so the
// fields must be in place before them. Only then is something created, either a result set for a
// statement's temporary table or a real table, whose foreign keys are afterwards attached to their
// master tables.
void TzvSqlDatabaseProxy::CreateTable(
    TzvObject*, const TzvString& aTableName, const TzvSqlFieldDefList& aFieldDef, const std::vector<int32_t>* aIndexes,
    TzvBlockSize aBlockSize, int32_t aInitialSize, int32_t aGrowSize, const TzvString& aDescription,
    const TzvString& aStorageEngine, const TzvString& aEncryptionEngine, const TzvString&,
    const std::vector<TzvSqlForeignKeyConstraint*>* aForeignKeyConstraints, uint32_t aDefaultLocale,
    uint32_t aDefaultCodepage, const TzvString& aTableKey, const TzvStringList* aCheckConstraints,
    const TzvStringList* aConstraintNames, TzvTableScope aTableScope, bool aIgnoreSymbols, bool aIgnoreNonSpace,
    bool aIgnoreWidth, bool aIgnoreKanaType, bool aUseStringSort) {
  if (aTableName.empty()) throw EzvInternalSQLException(10039, TzvString(u"Invalid table name."));
  const bool local = zvTableNameIsTempStatement(aTableName) || aTableScope == TzvTableScope::tsTempUnnamed;
  const std::vector<TzvSqlForeignKeyConstraint*> noKeys;
  const std::vector<TzvSqlForeignKeyConstraint*>& foreignKeys =
      aForeignKeyConstraints != nullptr ? *aForeignKeyConstraints : noKeys;
  // A permanent master would keep a reference to a table that goes with the statement.
  if (local)
    for (const TzvSqlForeignKeyConstraint* key : foreignKeys)
      if (zvCompareTextOrdinal(key->FTableName, aTableName) != 0)
        throw EzvInternalSQLException(
            zvFormat(u"A temporary table cannot have a foreign key to table %s", {key->FTableName}));
  // The dictionary stays owned here and is released through Free on every way out, including the
  // exceptions below; the calls that take dict.get() only borrow it.
  std::unique_ptr<TzvDataDictionary, void (*)(TzvDataDictionary*)> dict(new TzvDataDictionary(),
                                                                        [](TzvDataDictionary* d) { d->Free(); });
  TzvFileDescriptor* file = dict->FilesDescriptor()->FileDescriptor(0);
  file->SetBlockSize(aBlockSize);
  file->SetInitialSize(aInitialSize);
  file->SetGrowSize(aGrowSize);
  file->SetDesc(aDescription);
  // Any other engine name adds no record descriptor and raises no error here.
  if (zvCompareTextOrdinal(aStorageEngine, u"Variable") == 0) {
    auto* record = static_cast<TzvHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
    record->SetRecordEngine(u"Variable");
    record->AddRecordCompressionDescriptor();
  }
  dict->SetEncryptionEngine(aEncryptionEngine);
  // A locale descriptor is added only when some setting asks for it. The locale values 0 and 2048
  // both count as not given, so they neither trigger this block nor get validated.
  if ((aDefaultLocale != 0 && aDefaultLocale != 2048) || aDefaultCodepage != 0 || aIgnoreSymbols || aIgnoreNonSpace ||
      aIgnoreWidth || aIgnoreKanaType || aUseStringSort) {
    if (aDefaultLocale != 0 && aDefaultLocale != 2048 && !zvIsValidLocale(aDefaultLocale))
      throw EzvInternalSQLException(zvFormat(u"Invalid locale id:%d", {static_cast<int64_t>(aDefaultLocale)}));
    if (aDefaultCodepage != 0 &&
        (aDefaultCodepage > 65535 || !zvIsValidCodepage(static_cast<int32_t>(aDefaultCodepage))))
      throw EzvInternalSQLException(zvFormat(u"Invalid code page id:%d", {static_cast<int64_t>(aDefaultCodepage)}));
    zvSqlSetLocale(dict->AddLocaleDescriptor(), aDefaultLocale, aDefaultCodepage, aIgnoreSymbols, aIgnoreNonSpace,
                   aIgnoreWidth, aIgnoreKanaType, aUseStringSort);
  }
  TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
  // Fields are added in the order of the definitions, and the numbers in aIndexes and FColumns are
  // resolved against the result. Skipping or reordering a definition here would shift those keys
  // to other columns.
  for (int32_t i = 0; i < aFieldDef.Count(); ++i) {
    const TzvSqlFieldDefProxyRec& def = *aFieldDef.Field(i);
    TzvFieldDescriptor* field =
        fields->AddField(def.fdName, def.fdDescription, def.fdType, def.fdUnits, def.fdDecimals, def.fdRequired);
    if (def.fdLocaleDesc != nullptr) field->AddLocaleDescriptor()->Assign(def.fdLocaleDesc);
    field->SetNoClientAccess(def.fdInternalField);
    // An empty variant is exempt because zvSqlAddFieldDefault adds nothing for it. Other literals
    // are checked before the default is attached, so the message can name the field.
    if (def.fdDefaultType == TzvSqlDefaultType::dtLiteral && def.fdDefaultValue.VarType() != zvVarEmpty &&
        !LiteralDefaultFits(def.fdType, def.fdDefaultValue))
      throw EzvInternalSQLException(zvFormat(u"Type mismatch in DEFAULT expression for field \"%s\"", {def.fdName}));
    zvSqlAddFieldDefault(field, def.fdDefaultType, def.fdDefaultValue);
    // A start and step of 1 need no extra descriptor. Start 100 with step 10 adds one, while a
    // start or step of 0 or below is refused before the casts.
    if (def.fdType == TzvFieldType::zvtAutoInc && (def.fdIncStart != 1 || def.fdIncStep != 1)) {
      if (def.fdIncStart <= 0 || def.fdIncStep <= 0)
        throw EzvInternalSQLException(zvFormat(u"Invalid AUTOINC start or step for field \"%s\"", {def.fdName}));
      auto* autoInc =
          static_cast<TzvAdvAutoIncDescriptor*>(dict->AddAutoIncDescriptor(&TzvAdvAutoIncDescriptor::zvClassInfo));
      autoInc->SetInitialValue(static_cast<TzvAutoIncStepRange>(def.fdIncStart));
      autoInc->SetStep(static_cast<TzvAutoIncStepRange>(def.fdIncStep));
    }
  }
  // Clears the default index so that only a primary key among aIndexes can become it; a table
  // without one then has no default index.
  if (dict->IndicesDescriptor() != nullptr) dict->IndicesDescriptor()->SetDefaultIndex(-1);
  if (aIndexes != nullptr) AddGeneratedKeys(dict.get(), *aIndexes, aConstraintNames);
  // Foreign keys: the detail sides now; the master sides of other tables once the table exists.
  struct TzvMasterSide {
    // Borrowed from the caller's constraint list, which has to stay alive until the master sides
    // are attached at the end of CreateTable.
    const TzvSqlForeignKeyConstraint* Key;
    TzvString DetailIndex;
    TzvStringList Fields;
    bool HasMasterFields;
  };
  std::vector<std::unique_ptr<TzvMasterSide>> masters;
  for (size_t i = 0; i < foreignKeys.size(); ++i) {
    const TzvSqlForeignKeyConstraint& key = *foreignKeys[i];
    auto side = std::make_unique<TzvMasterSide>();
    side->Key = &key;
    side->DetailIndex = zvSqlAddForeignKeyDetail(dict.get(), aTableName, key, static_cast<int32_t>(i));
    // Remembers whether the statement named the master's columns. If it did not, the referring
    // columns' own names fill the list, and this flag tells the master side that they are not real
    // master names.
    side->HasMasterFields = key.FForeignColumns.Count() > 0;
    if (side->HasMasterFields)
      side->Fields.AddStrings(key.FForeignColumns);
    else
      for (int32_t column : key.FColumns) side->Fields.Add(fields->FieldDescriptor(column)->Name());
    // A table that refers to itself gets its master side in the same dictionary, as there is no
    // table to open yet. Such a key needs no attaching later and no undoing.
    if (zvCompareTextOrdinal(key.FTableName, aTableName) == 0)
      zvSqlAddForeignKeyMaster(dict.get(), aTableName, aTableName, side->DetailIndex, side->Fields,
                               side->HasMasterFields, key.FUpdateAction, key.FDeleteAction);
    else
      masters.push_back(std::move(side));
  }
  if (aCheckConstraints != nullptr && aCheckConstraints->Count() > 0) AddCheckEntries(dict.get(), *aCheckConstraints);

  // Returning from this branch skips no master side: the check at the top allowed a temporary
  // table only foreign keys to itself, so masters is empty here.
  if (local) {
    int32_t index = -1;
    // The name checks come before the result set is created, so a refused name leaves no cursor
    // behind.
    if (sdpTempTables->Find(aTableName, index))
      throw EzvSqlProxyException(zvFormat(u"Temporary table \"%s\" already exists", {aTableName}));
    if (IsReservedTableName(aTableName))
      throw EzvSqlProxyException(zvFormat(u"\"%s\" is a reserved table name", {aTableName}));
    if (ServerDatabase() == nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
    TzvSqlAbstractCursor* cursor =
        sdpDatabase->sadCreateResultSet(dict.get(), static_cast<uint32_t>(zvGetRemainingTime()));
    if (cursor == nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
    sdpTempTables->AddObject(aTableName, cursor);
    return;
  }
  if (ServerDatabase() == nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
  const TzvResult result = sdpDatabase->TableBuild(false, aTableName, aTableKey, dict.get(), aTableScope, true);
  if (result != 0)
    throw EzvSqlDatabaseProxyException(result, zvGetErrorString(result) + u" (Tablename: " + aTableName + u")");
  // The master sides, now that the detail table exists; a failure takes back what was attached and the table.
  size_t attached = 0;
  try {
    for (; attached < masters.size(); ++attached) {
      const TzvMasterSide& side = *masters[attached];
      AttachMasterConstraint(side.Key->FTableName, aTableName, side.DetailIndex, side.Fields, side.HasMasterFields,
                             side.Key->FUpdateAction, side.Key->FDeleteAction, nullptr);
    }
  } catch (...) {
    // Kept so that the caller gets the original failure after the cleanup, which opens tables and
    // can raise errors of its own.
    const std::exception_ptr failure = std::current_exception();
    for (size_t i = 0; i < attached; ++i) {
      // Each removal has its own handler, so one master that cannot be opened or changed does not
      // stop the others from being detached or the new table from being deleted.
      try {
        TzvSqlTableProxy* master = TableByName(nullptr, TzvString(), masters[i]->Key->FTableName, TzvString(),
                                               TzvSqlOpenmode::somWriteExclusive, false, TzvString());
        if (master != nullptr) {
          struct TFree {
            TzvSqlTableProxy* Table;
            ~TFree() { Table->Free(); }
          } free{master};
          master->RemoveConstraint(aTableName, masters[i]->DetailIndex, TzvString());
        }
      } catch (...) {
        // The attach failure is the one to report.
      }
    }
    DeleteTableEx(aTableName);
    std::rethrow_exception(failure);
  }
}

// Adds the master side of a foreign key to aMasterTable. A proxy passed in aMaster is used only
// when the table refers to itself; in the other cases the master is opened exclusively here and
// closed again on return, which lets a second key to the same master open it in turn.
void TzvSqlDatabaseProxy::AttachMasterConstraint(const TzvString& aMasterTable, const TzvString& aDetailTable,
                                                 const TzvString& aDetailIndexName, const TzvStringList& aFieldList,
                                                 bool aListHasMasterFields, TzvSqlReferenceAction aUpdateAction,
                                                 TzvSqlReferenceAction aDeleteAction, TzvSqlTableProxy* aMaster) {
  TzvSqlTableProxy* master = aMaster;
  TzvSqlTableProxy* opened = nullptr;
  if (zvCompareTextOrdinal(aMasterTable, aDetailTable) != 0 || master == nullptr) {
    opened = TableByName(nullptr, TzvString(), aMasterTable, TzvString(), TzvSqlOpenmode::somWriteExclusive, false,
                         TzvString());
    if (opened == nullptr)
      throw EzvInternalSQLException(zvFormat(u"Table \"%s\" could not be opened", {aMasterTable}));
    master = opened;
  }
  // Holds only a proxy opened here. When the caller's aMaster is used, opened is null and the
  // caller keeps its table.
  struct TFree {
    TzvSqlTableProxy* Table;
    ~TFree() {
      if (Table != nullptr) {
        Table->SetOwner(nullptr);
        Table->Free();
      }
    }
  } free{opened};
  master->AddMasterConstraint(aDetailTable, aDetailIndexName, aFieldList, aListHasMasterFields, aUpdateAction,
                              aDeleteAction);
}

// Finds the index of aTableName, the referenced table, that a foreign key of aRefTableName can
// point to. With columns in aColumnList it looks for a unique index on just those columns; with an
// empty list it takes the primary key and fills aColumnList with that key's column names, so the
// list is then an output too.
TzvString TzvSqlDatabaseProxy::IndexNameFromColumnList(const TzvString& aTableName, const TzvString& aRefTableName,
                                                       TzvStringList& aColumnList, int32_t aColumnCount,
                                                       TzvSqlTableProxy* aRefTable,
                                                       const TzvSqlForeignKeyConstraint& aFC,
                                                       const TzvStringList& aSrcCols, const TzvString& aPosition) {
  TzvSqlTableProxy* table = aRefTable;
  TzvSqlTableProxy* opened = nullptr;
  // For a self-reference the caller's open proxy aRefTable is used and not freed. Otherwise the
  // referenced table is opened here, and the guard below frees it on return or on an exception.
  if (zvCompareTextOrdinal(aTableName, aRefTableName) != 0) {
    opened = TableByName(nullptr, TzvString(), aTableName, TzvString(), TzvSqlOpenmode::somWriteExclusive, false,
                         TzvString());
    table = opened;
  }
  if (table == nullptr)
    throw EzvInternalSQLException(zvFormat(u"Table \"%s\" could not be opened", {aTableName}) + aPosition);
  struct TFree {
    TzvSqlTableProxy* Table;
    ~TFree() {
      if (Table != nullptr) Table->Free();
    }
  } free{opened};
  const auto fieldType = [&](int32_t aFieldNo) { return table->FieldC(aFieldNo)->GetRealType(); };
  const auto localType = [&](size_t aPosition) {
    // Fewer types than index segments do not cause a read past the end; the missing ones are
    // compared as Boolean.
    return aPosition < aFC.FColumnTypes.size() ? aFC.FColumnTypes[aPosition] : TzvFieldType::zvtBoolean;
  };
  // Index i's duplicates rule, filter, segments and name.
  struct TzvIndexShape {
    TzvString Name;
    TzvIndexDups Dups{};
    bool Filtered = false;
    int32_t Count = 0;
    TzvSqlIndexSegmentInfoArray Segments;
  };
  const auto shape = [&](int32_t aIndex) {
    TzvIndexShape index;
    index.Name = table->IndexName(aIndex);
    TzvString constraint;
    table->GetIndexProperties(index.Name, index.Dups, index.Filtered, index.Count, index.Segments, constraint);
    return index;
  };
  if (aColumnList.Count() > 0) {
    // All names are checked before the indexes are searched, so a misspelled column gets its own
    // message and not the one about a missing unique key.
    for (int32_t i = 0; i < aColumnList.Count(); ++i)
      if (table->FieldByName(aColumnList.Get(i)) == nullptr)
        throw EzvInternalSQLException(zvFormat(u"Error: Table \"%s\" does not contain a column named \"%s\"",
                                               {aTableName, aColumnList.Get(i)}));
    for (int32_t i = 0; i < table->IndexCount(); ++i) {
      const TzvIndexShape index = shape(i);
      const TzvString& name = index.Name;
      const int32_t count = index.Count;
      const TzvSqlIndexSegmentInfoArray& segments = index.Segments;
      // Only a unique index can identify one master row. A filtered one is passed over, since it
      // need not cover all rows, and the column count must agree, so a key on (a, b) does not
      // serve a reference to (a).
      if ((index.Dups != TzvIndexDups::idNone && index.Dups != TzvIndexDups::idNull) || index.Filtered ||
          count != aColumnList.Count())
        continue;
      bool matches = true;
      // Columns are compared position by position, by name and by type: the list (a, b) does not
      // match an index on (b, a). The first index that fits is returned.
      for (int32_t s = 0; matches && s < count; ++s) {
        const int32_t fieldNo = segments[static_cast<size_t>(s)].FieldNo;
        matches = zvCompareTextOrdinal(table->FieldC(fieldNo)->Name(), aColumnList.Get(s)) == 0 &&
                  zvSqlFieldTypesCompatible(fieldType(fieldNo), localType(static_cast<size_t>(s)));
      }
      if (matches) return name;
    }
    TzvString columns;
    // The message lists the referring table's columns, not the ones looked for in the referenced
    // table.
    for (int32_t i = 0; i < aSrcCols.Count(); ++i) columns += (i > 0 ? u", " : u"") + aSrcCols.Get(i);
    throw EzvInternalSQLException(
        zvFormat(u"Table \"%s\" does not have a unique key, which matches the constraint column list. Referring "
                 u"table:%s. Column(s):%s. Constraint name:%s",
                 {aTableName, aRefTableName, columns, aFC.FName}));
  }
  const TzvString defaultIndex = table->DefaultIndex();
  for (int32_t i = 0; i < table->IndexCount(); ++i) {
    const TzvIndexShape index = shape(i);
    const TzvString& name = index.Name;
    const int32_t count = index.Count;
    const TzvSqlIndexSegmentInfoArray& segments = index.Segments;
    // The primary key is the default index with the idNull rule, as AddGeneratedKeys makes it. Its
    // width must equal aColumnCount, so a one-column reference to a two-column primary key ends in
    // the error below.
    if (index.Dups != TzvIndexDups::idNull || index.Filtered || zvCompareTextOrdinal(name, defaultIndex) != 0 ||
        count != aColumnCount)
      continue;
    aColumnList.Clear();
    for (int32_t s = 0; s < count; ++s) {
      const int32_t fieldNo = segments[static_cast<size_t>(s)].FieldNo;
      // A type mismatch raises at once instead of trying further indexes, because only the default
      // index can qualify. aColumnList then holds the names added before the mismatch, so it is
      // not usable after a failure.
      if (!zvSqlFieldTypesCompatible(fieldType(fieldNo), localType(static_cast<size_t>(s))))
        throw EzvInternalSQLException(
            zvFormat(u"Type mismatch on foreign reference key. Column:\"%s\" (Column type: %s - referring type: %s)",
                     {table->FieldC(fieldNo)->Name(), GetFieldTypeName(fieldType(fieldNo)),
                      GetFieldTypeName(localType(static_cast<size_t>(s)))}));
      aColumnList.Add(table->FieldC(fieldNo)->Name());
    }
    return name;
  }
  throw EzvInternalSQLException(
      zvFormat(u"Error: Table %s does not have a primary key, which matches the requested implicit foreign key "
               u"reference. Referring table:%s. Constraint name:%s",
               {aTableName, aRefTableName, aFC.FName}));
}
