// What the ALTER TABLE units share: the statement's table proxy opened and released, the stored-module dictionary's
// lock for one scope, and the questions asked before a column or a table changes.
#pragma once

#include "zvsqlDatabaseProxy.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlTableProxy.h"

// Frees aTable (its owner link cleared first) and sets it to nil; nothing for nil.
void zvsqlAlterReleaseTable(TzvSqlTableProxy*& aTable) noexcept;
// Opens aName of aDatabase for exclusive use into aTable (releasing what it held); "Unable to open table: ..." with
// aLocation (" at line %d, pos %d" or empty) when it cannot be opened.
void zvsqlAlterOpenExclusive(TzvSqlDatabaseProxy* aDatabase, const TzvString& aName, const TzvString& aLocation,
                             TzvSqlTableProxy*& aTable);

// Holds a stored-module dictionary's lock for one scope; nothing without a dictionary.
class TzvSqlAlterDictionaryLock {
public:
  explicit TzvSqlAlterDictionaryLock(TzvSqlPSMDictionary* aDictionary) : FDictionary(aDictionary) {
    if (FDictionary != nullptr) FDictionary->Lock();
  }
  TzvSqlAlterDictionaryLock(const TzvSqlAlterDictionaryLock&) = delete;
  TzvSqlAlterDictionaryLock& operator=(const TzvSqlAlterDictionaryLock&) = delete;
  ~TzvSqlAlterDictionaryLock() {
    if (FDictionary != nullptr) FDictionary->Unlock();
  }

private:
  TzvSqlPSMDictionary* FDictionary;
};

// A foreign key of another table refers to aTable (to its column aColumn when given): aDetail names that table.
bool zvsqlAlterAnyTableRefersTo(TzvSqlTableProxy* aTable, const TzvString* aColumn, TzvString& aDetail);

// A foreign key ties aTable to a table, either side, itself included: aOther names that table.
bool zvsqlAlterAnyForeignKeyTie(TzvSqlTableProxy* aTable, TzvString& aOther);

// Raises when stored code, an index of the table or another table's foreign key uses column aColumn of aTable
// (shown as aTableName): "The column ... cannot be <aVerb>. It is referred to from the ...". The dictionary's lock is
// held for its four questions only.
void zvsqlAlterCheckColumnUse(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aTable, const TzvString& aTableName,
                              const TzvString& aColumn, const char16_t* aVerb);

// A primary or unique key on aColumns (names trimmed) of aTable, named after its index when aConstraintName is
// empty; a primary key makes its columns NOT NULL afterwards and is dropped again when that fails. aTable is closed
// and opened again on the way.
void zvsqlAlterAddKey(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable, const TzvString& aTableName,
                      const TzvString& aLocation, const std::vector<TzvString>& aColumns, bool aPrimary,
                      const TzvString& aConstraintName);
// A foreign key of aTable's aLocal columns to aMaster (its aReferenced columns, or its primary key when none are
// named), both sides.
void zvsqlAlterAddForeignKey(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aTable, const TzvString& aTableName,
                             const TzvString& aLocation, const TzvString& aName, const TzvString& aMaster,
                             const std::vector<TzvString>& aLocal, const std::vector<TzvString>& aReferenced,
                             TzvSqlReferenceAction aUpdateAction, TzvSqlReferenceAction aDeleteAction);
// The names of aColumns with blanks trimmed.
std::vector<TzvString> zvsqlAlterColumnNames(const std::vector<class TzvSqlColumn*>& aColumns);

// The master side of one foreign key as it stands on the master table: enough to attach it again.
struct TzvSqlMasterReference {
  TzvString Master;
  TzvString DetailIndex;
  std::vector<TzvString> MasterFields;
  TzvSqlReferenceAction UpdateAction = TzvSqlReferenceAction::raRestrict;
  TzvSqlReferenceAction DeleteAction = TzvSqlReferenceAction::raRestrict;
};
// The reference of aMaster (open) to detail table aDetail through aDetailIndex; false when it has none.
bool zvsqlMasterReferenceOf(TzvSqlTableProxy* aMaster, const TzvString& aDetail, const TzvString& aDetailIndex,
                            TzvSqlMasterReference& aReference);
