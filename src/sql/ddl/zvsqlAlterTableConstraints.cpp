// ALTER TABLE's constraint operations and the new table name. Keys are indices with the fixed "$SQL$..." name
// prefixes (or found by constraint name), CHECK constraints validations of the table, foreign keys a detail index and
// reference on the table and a reference on the master table. RENAME gives the table its new name through the
// database, whose result code is the statement's result.
#include <memory>

#include "zvllStringList.h"
#include "zvsdDatabase.h"
#include "zvsdServerObjects.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlAlterTableSupport.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFieldRef.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableDefinition.h"

namespace {

// A primary key's index is named by its prefix alone, while a unique key's name is obtained from
// the table with the prefix as its base. DropConstraint tells the kinds of key apart by these
// texts, so changing one would make it treat existing indices differently.
inline constexpr char16_t cAlterPrimaryKeyPrefix[] = u"$SQL$PRIMARYKEY$INDEX#";
inline constexpr char16_t cAlterUniqueKeyPrefix[] = u"$SQL$UNIQUE$INDEX#";
inline constexpr char16_t cAlterForeignKeyPrefix[] = u"$SQL$FOREIGNKEY$DETAIL$INDEX#";

bool AlterSameName(const TzvString& aA, const TzvString& aB) { return zvCompareTextOrdinal(aA, aB) == 0; }

// Strips spaces only, not tabs or line breaks. For "  ID " the first non-blank is at 2 and the
// last at 3, so 3 - 2 + 1 = 2 characters remain. Text of blanks alone returns early, as substr
// must not start at npos.
TzvString AlterTrimmed(const TzvString& aText) {
  const size_t first = aText.find_first_not_of(u' ');
  if (first == TzvString::npos) return TzvString();
  return aText.substr(first, aText.find_last_not_of(u' ') - first + 1);
}

bool AlterContains(const TzvString& aText, const char16_t* aPart) { return aText.find(aPart) != TzvString::npos; }

// The segment definitions of one key, freed on every way out.
struct TzvAlterSegments {
  // Owned here as raw pointers, which is why copying is deleted: two copies would free the same
  // items twice.
  std::vector<TzvIndexFieldDef*> Items;
  TzvAlterSegments() = default;
  TzvAlterSegments(const TzvAlterSegments&) = delete;
  TzvAlterSegments& operator=(const TzvAlterSegments&) = delete;
  ~TzvAlterSegments() {
    for (TzvIndexFieldDef* item : Items) item->Free();
  }
};

void AlterFillList(TzvStringList& aList, const std::vector<TzvString>& aNames) {
  for (const TzvString& name : aNames) aList.Add(name);
}

} // namespace

// Keeps the order of the columns, which becomes the segment order of a key. An empty list gives an
// empty result, which zvsqlAlterAddForeignKey reads as no master columns named.
std::vector<TzvString> zvsqlAlterColumnNames(const std::vector<TzvSqlColumn*>& aColumns) {
  std::vector<TzvString> names;
  for (const TzvSqlColumn* column : aColumns) names.push_back(AlterTrimmed(column->ColumnNameStr()));
  return names;
}

// Needs aTable open on entry. On return it is nil after a unique key but open again after a
// primary key, so a caller that goes on working with the table has to open it itself, as AddColumn
// does.
void zvsqlAlterAddKey(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable, const TzvString& aTableName,
                      const TzvString& aLocation, const std::vector<TzvString>& aColumns, bool aPrimary,
                      const TzvString& aConstraintName) {
  TzvAlterSegments segments;
  for (const TzvString& column : aColumns) {
    TzvSqlFieldProxy* field = aTable->FieldByName(column);
    if (field == nullptr)
      throw EzvInternalSQLException(zvFormat(u"Column %s referenced in table constraint not found in table %s",
                                             {column, aTableName}));
    // The segment takes over the column's own locale and flags; a column without a locale
    // descriptor gets 0 for both.
    const TzvLocaleDescriptor* locale = field->GetLocaleDesc();
    segments.Items.push_back(new TzvIndexFieldDef(field->Index(), false, false, locale != nullptr ? locale->Flags() : 0,
                                                  locale != nullptr ? locale->Locale() : 0, TzvNullBehaviour::nbTop));
  }
  const TzvString index = aPrimary ? TzvString(cAlterPrimaryKeyPrefix) : aTable->UniqueKeyName(cAlterUniqueKeyPrefix);
  // Asked before AddIndex, so a duplicate key is refused while the table is still unchanged.
  aTable->CheckThatUniqueKeyDoesNotExist(segments.Items);
  const TzvString constraint = aConstraintName.empty() ? index : aConstraintName;
  aTable->AddIndex(index, TzvString(), TzvIndexDups::idNull, aPrimary, segments.Items, constraint);
  zvsqlAlterReleaseTable(aTable);
  if (!aPrimary) return;
  zvsqlAlterOpenExclusive(aDatabase, aTableName, aLocation, aTable);
  try {
    // Comes after the index exists, on the newly opened table. If it fails, the handler opens the
    // table once more, removes the index and passes the original exception on, so the statement
    // still fails.
    aTable->EnsureRequired(aColumns);
  } catch (...) {
    // The key cannot stay without its columns NOT NULL.
    zvsqlAlterOpenExclusive(aDatabase, aTableName, aLocation, aTable);
    // Deleted by index name, which differs from the constraint name when the statement gave one.
    aTable->DeleteIndex(index);
    throw;
  }
}

// Collects both sides of the key in one descriptor, has the database find the index name for it,
// and then hands it to the table. The order matters: FIndexName is worked out from the columns
// gathered before it and must be set when AddForeignKeyConstraint runs.
void zvsqlAlterAddForeignKey(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aTable, const TzvString& aTableName,
                             const TzvString& aLocation, const TzvString& aName, const TzvString& aMaster,
                             const std::vector<TzvString>& aLocal, const std::vector<TzvString>& aReferenced,
                             TzvSqlReferenceAction aUpdateAction, TzvSqlReferenceAction aDeleteAction) {
  // Stays owned by this function: the table gets a plain pointer, and the descriptor is freed on
  // return or when a column is missing.
  std::unique_ptr<TzvSqlForeignKeyConstraint, void (*)(TzvSqlForeignKeyConstraint*)> key(
      new TzvSqlForeignKeyConstraint(), [](TzvSqlForeignKeyConstraint* aKey) { aKey->Free(); });
  key->FTableName = aMaster;
  key->FName = aName;
  key->FUpdateAction = aUpdateAction;
  key->FDeleteAction = aDeleteAction;
  TzvStringList local;
  for (const TzvString& column : aLocal) {
    local.Add(column);
    TzvSqlFieldProxy* field = aTable->FieldByName(column);
    if (field == nullptr)
      throw EzvInternalSQLException(zvFormat(u"Column %s referenced in table constraint not found in table %s",
                                             {column, aTableName}));
    key->AddColumn(field->Index(), field->GetRealType());
  }
  for (const TzvString& column : aReferenced) key->AddForeignColumnName(column);
  TzvStringList referenced;
  AlterFillList(referenced, aReferenced);
  // Tells the lookup how many columns to expect when the master's are not named: two local columns
  // with no referenced list give 2, a named list gives 0.
  const int32_t count = aReferenced.empty() ? static_cast<int32_t>(aLocal.size()) : 0;
  // For a table that refers to itself the proxy already in hand is passed along as the master;
  // otherwise null is passed.
  const bool self = AlterSameName(aMaster, aTableName);
  key->FIndexName = aDatabase->IndexNameFromColumnList(aMaster, aTableName, referenced, count, self ? aTable : nullptr,
                                                       *key, local, aLocation);
  aTable->AddForeignKeyConstraint(key.get(), self ? aTable : nullptr);
}

// Tries CHECK first, then primary or unique key; whatever remains is taken as a foreign key. The
// condition is stored as the text the parsed tree produces, not as the user typed it.
void TzvSqlALTERTABLE::AddConstraint(TzvSqlContext*, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable) {
  TzvSqlTableConstraint* constraint = FConstraintToAdd;
  if (constraint == nullptr) throw EAssertionFailed(u"ALTER TABLE ADD CONSTRAINT without a constraint");
  const TzvString tableName = TableNameStr();
  if (constraint->FCheck != nullptr) {
    if (!constraint->FCheck->IsValidFilterStatement())
      throw EzvInternalSQLException(
          zvFormat(u"The check condition \"%s\" is invalid", {constraint->FCheck->ToString()}));
    aTable->AddCheckConstraint(constraint->NameStr(), constraint->FCheck->ToString());
    return;
  }
  const std::vector<TzvString> columns = zvsqlAlterColumnNames(constraint->ColumnList);
  if (constraint->FPrimaryKey || constraint->FUnique) {
    zvsqlAlterAddKey(aDatabase, aTable, tableName, TableNameLocation(), columns, constraint->FPrimaryKey,
                     constraint->NameStr());
    return;
  }
  zvsqlAlterAddForeignKey(aDatabase, aTable, tableName, TableNameLocation(), constraint->NameStr(),
                          constraint->ForeignKeyTableStr(), columns,
                          zvsqlAlterColumnNames(constraint->ForeignColumnList), constraint->FUpdateAction,
                          constraint->FDeleteAction);
}

// Resolves the name in steps: a CHECK constraint, then an index of that name, then an index found
// by its constraint name. The index name found then decides how the constraint is removed.
void TzvSqlALTERTABLE::DropConstraint(TzvSqlContext*, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable) {
  const TzvString name = ConstraintToDropStr();
  if (name.empty()) throw EzvInternalSQLException(TzvString(u"Name of constraint to drop cannot be blank"));
  // A CHECK takes precedence: if an index has the same name, the index stays untouched.
  if (aTable->DropCheckConstraintByName(name)) return;
  const TzvString tableName = TableNameStr();
  const TzvString index = aTable->IndexExists(name) ? name : aTable->IndexNameByProperty(name, FCheckExists);
  if (index.empty()) return;
  // Shared by the branches for keys and plain indices. The foreign key branch does without it,
  // since it drops the referring side itself.
  const auto refuseReferenced = [&] {
    TzvString detail;
    if (aTable->IndexHasReferences(index, detail))
      throw EzvInternalSQLException(
          zvFormat(u"Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
                   {tableName, index, detail}));
  };

  // With IF EXISTS a missing index is passed over; without it DeleteIndex is called even then.
  if (AlterContains(index, cAlterUniqueKeyPrefix) || AlterContains(index, cAlterPrimaryKeyPrefix)) {
    const bool exists = aTable->IndexExists(index);
    if (exists) refuseReferenced();
    if (exists || !FCheckExists) aTable->DeleteIndex(index);
    return;
  }

  if (AlterContains(index, cAlterForeignKeyPrefix)) {
    // The master table's name is taken from the index name, so no lookup in the table's references
    // is needed.
    const TzvString master = zvsqlForeignKeyMasterName(index);
    // Compared with the statement's name and the proxy's own, as either may be the one that
    // matches.
    const bool self = AlterSameName(master, tableName) || AlterSameName(master, aTable->Name());
    // Both tables are held for exclusive use before either changes.
    TzvSqlTableProxy* other = nullptr;
    // Holds a reference to the pointer, not a copy, so it releases whichever proxy is current at
    // the end, including the one opened last. For a self-reference the pointer is still nil and
    // nothing happens.
    struct TzvReleaseOther {
      TzvSqlTableProxy*& Table;
      ~TzvReleaseOther() { zvsqlAlterReleaseTable(Table); }
    } releaseOther{other};
    if (!self) zvsqlAlterOpenExclusive(aDatabase, master, TzvString(), other);
    // The detail side names the index in the third argument, the master side below in the second.
    // The detail's reference goes before its index is deleted, and the master's reference goes
    // last.
    aTable->RemoveConstraint(master, TzvString(), index);
    zvsqlAlterOpenExclusive(aDatabase, tableName, TzvString(), aTable);
    const bool exists = aTable->IndexExists(index);
    if (exists || !FCheckExists) aTable->DeleteIndex(index);
    if (self) {
      aTable->RemoveConstraint(tableName, index, TzvString());
      return;
    }
    // Relies on aTable having been opened again above, as its name identifies the detail table to
    // the master.
    other->RemoveConstraint(aTable->Name(), index, TzvString());
    zvsqlAlterOpenExclusive(aDatabase, master, TzvString(), other);
    return;
  }

  // An index without one of the key prefixes, found by its own or its constraint name, may still
  // be the target of a foreign key.
  if (aTable->IndexExists(index)) {
    refuseReferenced();
    aTable->DeleteIndex(index);
    return;
  }
  if (!FCheckExists) throw EzvInternalSQLException(TzvString(u"Invalid DROP CONSTRAINT statement"));
}

// Checks everything that could refer to the old name, closes the table, then renames. Refusals are
// raised as exceptions, but the outcome of the database's rename comes back as a result code the
// caller has to look at; a temporary table returns 0.
int32_t TzvSqlALTERTABLE::RenameTable(TzvSqlContext*, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable) {
  const TzvString tableName = TableNameStr();
  // A system table's name would hide the renamed table from every statement.
  if (IsReservedTableName(NewNameStr()))
    throw EzvSqlProxyException(zvFormat(u"\"%s\" is a reserved table name", {NewNameStr()}));
  // Read before the table closes.
  TzvString detail;
  const bool referenced = zvsqlAlterAnyTableRefersTo(aTable, nullptr, detail);
  // The other side of a foreign key names the table: under a new name the key would look for a table that is gone.
  TzvString tied;
  // Covers both directions, so it also catches a key from this table to another or to itself,
  // which the question above does not ask about.
  const bool hasForeignKey = zvsqlAlterAnyForeignKeyTie(aTable, tied);
  // From here on aTable is nil; the remaining code works with names and the answers already
  // collected.
  zvsqlAlterReleaseTable(aTable);
  const auto refuse = [&tableName](const TzvString& aKind, const TzvString& aObject) {
    throw EzvInternalSQLException(zvFormat(u"The table \"%s\" cannot be renamed. It is referred to from the %s \"%s\"",
                                           {tableName, aKind, aObject}));
  };
  // A database without a dictionary has no stored modules to ask about, so the whole block is
  // skipped.
  if (TzvSqlPSMDictionary* dictionary = aDatabase->PsmDictionary()) {
    using TQuestion = bool (TzvSqlPSMDictionary::*)(const TzvString&, TzvString&);
    // Pairs each question with the word used in the message. The order decides which object is
    // named when several refer to the table: a trigger comes before a view.
    static constexpr std::pair<TQuestion, const char16_t*> cQuestions[] = {
        {&TzvSqlPSMDictionary::AnyTriggerRefersTo, u"trigger"},
        {&TzvSqlPSMDictionary::AnyFunctionRefersTo, u"user-defined function"},
        {&TzvSqlPSMDictionary::AnyProcedureRefersTo, u"stored procedure"},
        {&TzvSqlPSMDictionary::AnyViewRefersTo, u"view"}};
    // Ends with this block, so the lock is released before the rename itself, and also when a
    // refusal throws.
    TzvSqlAlterDictionaryLock lock(dictionary);
    // Triggers on the table would silently stop firing under its new name: they block it whatever the qualifier.
    if (const auto triggers = dictionary->TriggerListByTarget(tableName); triggers != nullptr && triggers->Count() > 0)
      refuse(u"trigger", triggers->Strings(0));
    if (AccessQualifier == TzvSqlAccessQualifier::aqRestrict)
      for (const auto& [question, kind] : cQuestions) {
        TzvString module;
        if ((dictionary->*question)(tableName, module)) refuse(kind, module);
      }
  }
  // With RESTRICT a referring table is reported first. The foreign key test after it applies to
  // every qualifier, so CASCADE does not get past a key.
  if (AccessQualifier == TzvSqlAccessQualifier::aqRestrict && referenced) refuse(u"table", detail);
  if (hasForeignKey) refuse(u"table", tied);
  // A statement-temporary table is the session's: it takes another "#" name there.
  if (int32_t index = -1; zvTableNameIsTempStatement(tableName) && aDatabase->TempTables()->Find(tableName, index)) {
    const TzvString newName = NewNameStr();
    // Find needs somewhere to put a position; only its yes or no counts here.
    int32_t taken = -1;
    if (!zvTableNameIsTempStatement(newName) || IsReservedTableName(newName))
      throw EzvInternalSQLException(zvFormat(u"A temporary table cannot be renamed to \"%s\"", {newName}));
    if (aDatabase->TempTables()->Find(newName, taken))
      throw EzvSqlProxyException(zvFormat(u"Temporary table \"%s\" already exists", {newName}));
    // Fetched before the entry is deleted, since the index no longer points to it afterwards. The
    // same cursor object is listed again under the new name, so its rows are not copied.
    TzvObject* cursor = aDatabase->TempTables()->Objects(index);
    aDatabase->TempTables()->Delete(index);
    aDatabase->TempTables()->AddObject(newName, cursor);
    return 0;
  }
  TzvSqlAbstractDatabase* database = aDatabase->ServerDatabase();
  if (database == nullptr) throw EAssertionFailed(u"ALTER TABLE RENAME without a server database");
  return database->TableRename(tableName, NewNameStr(), TzvString());
}
