// The system metadata tables ("#TABLES", "#FIELDS", "#USERS" ...): read-only table proxies without a cursor whose
// rows are computed on demand from the data dictionaries, the stored-module dictionary, the server engine and the
// security monitor. A statement names them like any table; the registry below maps a name to its class.
//
// A system table keeps where it stands (table, item, entry) and its columns compute their value from there on every
// read; nothing is buffered per row. Where the executor needs indices, ranges or a second pass it asks for the cache
// (ForceCache/FillCache): a temporary table without indices holding a copy of the rows, to which every read, count,
// index and range operation goes from then on. A query that fixes one table name (TABLE_NAME = 'x') walks only that
// table (TryToLimit); the WHERE clause still decides every row.
//
// What a user sees follows the rights of the navigational interface: with a security monitor, per-table tables list
// only tables the user may read or administer, and paths, settings, other sessions and routine sources are kept from
// users who are not administrators.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zvsqlTableProxy.h"

class IzvLoggedInUser46000;
class TzvDataDictionary;
class TzvSqlContext;
class TzvSqlDicTable;
class TzvSqlNode;

// One column of a system table: name, type and declared size (0: none).
struct TzvSqlDicColumn {
  const char16_t* Name;
  TzvFieldType Type;
  int32_t Size;
};

// One entry of the registry: the upper-case name, its description and the maker of its table.
struct TzvSqlDicRegistryEntry {
  const char16_t* Name;
  const char16_t* Description;
  TzvSqlTableProxy* (*Create)(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
};

// The 30 system tables in registry order ("#META" lists them in this order).
const std::vector<TzvSqlDicRegistryEntry>& zvSqlDicRegistry();
// Registers every entry with the database proxy's table lookup (idempotent).
void zvsqlRegisterSystemTables();

// The executor's hook: when aTable is a system table and aOwner the SELECT that reads it, the table narrows its walk
// to the table name the SELECT's WHERE clause fixes (values computed in aContext).
void zvSqlDicTryToLimit(TzvSqlTableProxy* aTable, TzvSqlNode* aOwner, TzvSqlContext* aContext);

// Whether the session behind aDatabase runs under a security monitor, and its logged-in user (nil without one).
bool zvSqlSessionHasSecurity(TzvSqlDatabaseProxy* aDatabase);
TzvRef<IzvLoggedInUser46000> zvSqlSessionUser(TzvSqlDatabaseProxy* aDatabase);

// Tables reached by per-table walks in this process (the table-name filter's effect shows here; tests and plans).
int64_t zvSqlDicTablesWalked() noexcept;
// The deadline check of a per-table walk, called before each table (tests count through it); the request deadline by
// default.
using TzvSqlDicWalkCheck = void (*)();
TzvSqlDicWalkCheck& zvSqlDicWalkCheck() noexcept;

// A column of a system table: no place in a record buffer of its own; its value is computed for the owner's current
// row (or read from the owner's cache once it is cached).
class TzvSqlDicField : public TzvSqlFieldProxy {
public:
  // aPosition: place in the owner's field list; aColumn: the column number the owner's value switch uses.
  TzvSqlDicField(TzvSqlDicTable* aOwnerTable, int32_t aPosition, int32_t aColumn, TzvFieldType aType, int32_t aSize,
                 const TzvString& aName);

  TzvString Name() override { return fName; }
  TzvString Description() override { return TzvString(); }
  bool IsNull() override;
  int32_t GetSize() override { return fSize; }
  int32_t GetDecimals() override { return 0; }
  TzvVariant GetValue(TzvSqlContext* aContext = nullptr, bool aCast = false,
                      TzvFieldType aAsType = TzvFieldType::zvtBoolean, bool aPad = false) override;
  // The value for the owner's current row (the owner's ColumnValue); Null while the owner is Nulled.
  virtual void InnerGetValue(TzvVariant& aValue);

  int32_t Column() const noexcept { return fColumn; }

protected:
  TzvSqlDicTable* fDicTable;
  int32_t fColumn;
  int32_t fSize;
};

class TzvSqlDicTable : public TzvSqlTableProxy {
public:
  // aOwner must not be nil. Takes a reference on the database proxy's dictionary cache.
  TzvSqlDicTable(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName);
  ~TzvSqlDicTable() override;

  // ---- navigation: the cache's once cached, else the subclass's row walk ----
  bool First() override;
  bool Next() override;
  // Only through the cache: an uncached system table walks forwards only.
  bool Last() override;
  TzvResult GetRecordByID(TzvRefNr aID, TzvLockType aLockType) override;
  TzvRefNr GetCurrentRecordID() override;
  // Counted by walking the rows unless cached (the walk ends after the last row).
  uint32_t GetRecordCount() override;
  void NullRecord() override;
  TzvResult Iterate(const TzvSqlTableIterator& aIterator, void* aCookie, bool aBackward, bool aCopyData) override;

  // ---- indices: the cache's; the ones that need an index require ForceCache first ----
  void SetCloseNotification(IzvRequestCloseHandler* aHandler) override;
  void SetIndex(const TzvString& aIndexName) override;
  int32_t GetSegments() override;
  void SetRange(const std::vector<TzvVariant>& aStartValues, const std::vector<TzvVariant>& aEndValues,
                int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                int32_t aPartialLength) override;
  int32_t IndexCount() override;
  TzvString IndexName(int32_t aIndex) override;
  int32_t GetIndexIndex(const TzvString& aIndexName) override;
  void GetIndexProperties(const TzvString& aIndexName, TzvIndexDups& aDups, bool& aFiltered, int32_t& aIndexFieldCount,
                          TzvSqlIndexSegmentInfoArray& aSegmentInfo, TzvString& aConstraintName,
                          int32_t& aIndex) override;
  int32_t IndexesOnField(TzvSqlFieldProxy* aField, bool aMustBeCaseInsensitive, bool aMustHaveNulls,
                         bool aMustSupportRangeIntervals, TzvSqlStringArray& aIndexRefs) override;
  void AddIndex(const TzvString& aName, const TzvString& aEngine, const std::vector<TzvString>& aColumnList,
                TzvIndexDups aDups, bool aDefault, bool aCaseInsensitive) override;
  // Counts the distinct table names the WHERE clause fixes by TABLE_NAME = <static value> (also under UPPER or
  // LOWER) in its only OR-term; static values are computed in the context given by SetLimitContext.
  void TryToLimit(TzvSqlSELECT* aSQLSelect) override;
  void SetLimitContext(TzvSqlContext* aContext) noexcept { fLimitContext = aContext; }

  // ---- the cache ----
  // Creates the (empty) cache unless there is one or the table cannot be cached; the table counts as temporary
  // from then on.
  void ForceCache();
  // Copies every row into the cache in one transaction; a failure rolls it back and leaves the table uncached.
  void FillCache();
  TzvSqlTableProxy* Cache() const noexcept { return fCache; }
  bool Cached() const noexcept { return fCached; }
  // The cache's cursor once there is a cache, else the table's own (none).
  TzvSqlAbstractCursor* EffectiveCursor() const noexcept;

  // ---- the walk over tables ----
  // The data dictionary of the table at dtTableIndex; nil when it cannot be had.
  TzvDataDictionary* Dictionary();
  // The current table's position among all tables of the database (also under the table-name filter).
  int32_t GetTableIndex() const;
  // Narrows dtTableList to the filter's table when exactly one name without "%" was fixed, else all tables.
  void SetTableList();
  // The name of the table at dtTableIndex.
  const TzvString& CurrentTableName() const;
  // The SQL alias of the statement's database.
  TzvString DatabaseAlias();

  bool Nulled() const noexcept { return fNulled; }
  int64_t RecID() const noexcept { return fRecID; }
  int32_t TableFilterCount() const noexcept { return dtTableFilterCount; }
  const TzvString& TableFilter() const noexcept { return dtTableFilter; }
  // Tables walked since creation (counts positions reached by the per-table walk; for tests and plans).
  int64_t TablesVisited() const noexcept { return fTablesVisited; }

  // The value of column aColumn for the current row (columns call it while the table is uncached).
  virtual TzvVariant ColumnValue(int32_t aColumn) = 0;

protected:
  // Fills the table lists: every table of the database but those whose name holds "$SQL$" and, under a security
  // monitor, those the user may neither read nor administer.
  virtual void LoadTableList();
  // The row walk of the subclass: position on the first row / move on; false when there is none.
  virtual bool DoFirst() = 0;
  virtual bool DoNext() = 0;
  // Builds the columns (in order) and their field proxies.
  void DefineColumns(const std::vector<TzvSqlDicColumn>& aColumns);
  // The per-table walk: move to table aIndex of dtTableList (or past the end); true when one is there.
  bool SeekTable(int32_t aIndex);
  // The session's user is an administrator, or there is no security monitor.
  bool UserIsAdmin();
  // A security monitor guards the session.
  bool HasSecurityMonitor();
  // The longest name in dtTableList (at least 1).
  int32_t LongestTableName() const;

  std::vector<TzvString> dtFullTableList;
  // Names walked, each with its position in dtFullTableList.
  std::vector<std::pair<TzvString, int32_t>> dtTableList;
  int32_t dtTableIndex = 0;
  int32_t dtLastTableIndex = -1;
  int32_t dtTableFilterCount = 0;
  TzvString dtTableFilter;
  TzvDataDictionary* dtDictionary = nullptr;
  bool fCanCache = true;

private:
  bool fNulled = false;
  int64_t fRecID = 0;
  int64_t fTablesVisited = 0;
  TzvSqlTableProxy* fCache = nullptr;
  bool fCached = false;
  bool fDictCacheRef = false;
  int32_t fAdmin = -1; // -1 unknown
  TzvSqlContext* fLimitContext = nullptr;
  // The columns' descriptors (the table has no cursor); owned.
  std::unique_ptr<TzvDataDictionary, void (*)(TzvDataDictionary*)> fColumns;
  TzvSqlTableProxy* RequireCache(const char16_t* aWhat);
  void EmptyCacheAfterFailure() noexcept;
};
