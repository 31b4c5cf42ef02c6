// The SQL layer's handle on one table or result set: a server cursor (owned unless LeaveCursorOpen), a record
// buffer of the table's record length, two key buffers for ranges, navigation, writes with 512-record batch posting
// and the active index. It calls the cursor's sbc/sac workers, which take neither session lock nor deadline: every
// caller is inside a statement that holds both.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "dictionary/zvsdTypes.h"
#include "zvllStreams.h"
#include "zvllTypes.h"
#include "zvllVariant.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlFieldProxy.h"

class TzvAbstractSession;
class TzvCompKeyDescriptor;
class TzvFieldDescriptor;
class TzvFieldsDescriptor;
class TzvIndexFieldDef;
class TzvIndexDescriptor;
class TzvDataDictionary;
class TzvSqlContext;
class TzvLocaleDescriptor;
enum class TzvNullBehaviour : uint8_t;
enum class TzvIndexDups : uint8_t;
enum class TzvSqlDefaultType : uint8_t;
class IzvRequestCloseHandler;
class TzvMemoryStream;
class TzvSqlSELECT;
class TzvSqlFieldDefList;
class TzvSqlLiveCursorMappingHandler;
class TzvServerMappingCursor;
class TzvServerTableCursor;
struct TzvKeyFieldImage;
class TzvStringList;

// The records one batch collects before it is sent.
inline constexpr int32_t zvSqlBatchPostRecords = 512;
// CurIndex until the first SetIndex.
inline constexpr char16_t zvSqlUnknownIndexName[] = u"$$$UnKnOwN$$$";

// What a walk of one key's entry answers (TzvSqlTableProxy::VisitEqualKeyValues).
enum class TzvSqlKeyVisit : uint8_t { kvWalked, kvNotTaken, kvNoOneEntry };

// A destroy handler: its code and its data; RemoveDestroyNotifification compares the code only.
struct TzvSqlDestroyNotification {
  void (*Code)(void* aData, TzvSqlTableProxy* aSender) = nullptr;
  void* Data = nullptr;
};

// One segment of an index key, in key order.
struct TzvSqlIndexSegmentInfo {
  int32_t FieldNo = 0; // field number in the proxy's table
  bool IgnoreCase = false; // text keys only
  bool Ascending = true;
  bool IsTextKey = false;
  TzvNullBehaviour NullBehaviour{};
  TzvLocaleDescriptor* siLocale = nullptr; // the key field's effective locale descriptor
};
using TzvSqlIndexSegmentInfoArray = std::vector<TzvSqlIndexSegmentInfo>;
using TzvSqlStringArray = std::vector<TzvString>;

// A column's field number in a table descriptor by its (qualified) name; -1 when it has none.
using TzvSqlColumnResolver =
    std::function<int32_t(TzvSqlContext* aContext, TzvDataDictionary* aDict, const TzvString& aName)>;
// A new index descriptor for a table descriptor; the caller frees it.
using TzvSqlIndexDescBuilder =
    std::function<TzvIndexDescriptor*(TzvSqlContext* aContext, TzvDataDictionary* aDict,
                                      const TzvSqlColumnResolver& aResolveColumn, bool aCaseSensitive,
                                      bool aIgnoreComposites, bool aBuildStandalone)>;

// The smallest block that holds a B*-tree node of keys of aKeyLength bytes (above 32 counted up to a multiple of 4),
// with a record reference beside each key when duplicates are possible; a record-reference key has no leaf reference.
uint32_t zvSqlMinBlockSize(uint32_t aKeyLength, bool aDupsPossible, bool aRefKey) noexcept;

// An owner that answers for the tables it owns whether its statement reads a system metadata table (a join does:
// its inputs and its result table answer with the join's answer).
class IzvSqlMetaTableBaseOwner {
public:
  virtual bool OwnerHasMetaTableBase() = 0;

protected:
  ~IzvSqlMetaTableBaseOwner() = default;
};

// Called per record of an iteration; false stops it.
using TzvSqlTableIterator = std::function<bool(void* aCookie)>;
// Called per key of an index iteration; false stops it.
using TzvSqlIndexIterator = std::function<bool(void* aCookie, TzvRefNr aRefId, PzvKeyBuffer aKey)>;

// The next table-proxy serial (process-wide, from 1).
uint64_t zvSqlNextTableProxySerial() noexcept;

class TzvSqlTableProxy : public TzvLifetimeTrackedObject {
public:
  // aCursor must not be nil. FName takes the cursor's root name when aName equals it ignoring case.
  TzvSqlTableProxy(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, TzvSqlAbstractCursor* aCursor,
                   const TzvString& aName, const TzvString& aAlias, TzvSqlOpenmode aOpenMode, bool aOwnDatabase);
  ~TzvSqlTableProxy() override;

  // ---- life ----
  void Close();
  // Forgets the cursor without closing it.
  void ReleaseCursor() noexcept;
  void SetAlias(const TzvString& aAlias) { FAlias = aAlias; }
  virtual void SetCloseNotification(IzvRequestCloseHandler* aHandler);
  virtual void AddDestroyNotifification(const TzvSqlDestroyNotification& aOnRequestDestroy);
  virtual void RemoveDestroyNotifification(const TzvSqlDestroyNotification& aOnRequestDestroy);
  bool IsForceNested();
  // The session's effective option "NONSTRICTASSIGNMENT" is exactly "1"; an empty value is read again each time.
  bool UseNonStrictAssignment();
  bool IsWrapper();

  // ---- fields ----
  int32_t FieldCount() const noexcept;
  // Raises ERangeError "Field Index out of range (n)" outside 0 .. FieldCount - 1; answers the field number.
  int32_t CheckFieldIndex(int32_t aIndex) const;
  // Fields whose descriptor allows client access.
  int32_t VisibleFieldCount() const;
  // The field proxy of field aIndex, unchecked.
  TzvSqlFieldProxy* FieldNC(int32_t aIndex) const { return FieldList()->GetItem(aIndex); }
  // The field proxy of field aIndex; ERangeError "Field Index out of range (n)" outside 0 .. FieldCount - 1.
  TzvSqlFieldProxy* FieldC(int32_t aIndex) const { return FieldList()->GetItem(CheckFieldIndex(aIndex)); }
  // The first field proxy named aName ignoring case; nil when none.
  TzvSqlFieldProxy* FieldByName(const TzvString& aName) const { return FieldList()->FieldByName(aName); }
  // The first field that is not hidden; EzvInternalSQLException "No visible fields in table" when all are.
  TzvSqlFieldProxy* FirstVisibleField() const;
  // The field proxies of a table opened over a cursor are made on the first ask (a result proxy that only carries
  // its cursor to the reply never builds them).
  TzvSQLFieldList* FieldList() const {
    if (fFieldListPending) BuildFieldList();
    return fFieldList.get();
  }

  // ---- navigation (true when a record was read into the record buffer) ----
  // False only at the end of the rows (8706 forward, 8705 backward; either code ends either move, as the engine's
  // own counting walk takes 8705 from a forward step as the end). Any other failure of the move (a lock or request
  // time-out, a read error, a damaged block, a cancelled request) raises EzvSqlTableProxyException with the engine's
  // code and the text it left with it: a scan that took it for the end would hand on part of the rows as all of them.
  virtual bool First();
  virtual bool Last();
  virtual bool Next();
  bool Prior();
  bool Eof();
  // Whether a step forward from the cursor's position finds no record (nothing is read); raises as the moves do.
  bool RangeIsEmpty();
  TzvResult GetRecordByIDDirect(TzvRefNr aID);
  virtual TzvResult GetRecordByID(TzvRefNr aID, TzvLockType aLockType);
  virtual TzvRefNr GetCurrentRecordID();
  // The record a walk (Iterate, or the rows of an external index) stands on; 0 outside a walk.
  TzvRefNr WalkedRecordID() const {
    if (fPendingIndexRefNr != 0) [[unlikely]]
      ReadPendingIndexRow();
    return fExternalIndexIterationID != 0 ? fExternalIndexIterationID : fIterationRefNr;
  }
  virtual uint32_t GetRecordCount();
  void ClearNoRecordFlag() noexcept { NoRecord = false; }
  // Every field NULL (the NULL row of an outer join); NoRecord becomes true.
  virtual void NullRecord();
  // Installs another record buffer and answers the previous one.
  PzvRecordBuffer SwapRecordBuffer(PzvRecordBuffer aNewBuffer) noexcept;

  // ---- writes ----
  void Insert();
  void SetDefaults();
  // Raises EzvSqlDatabaseProxyException on a failed insert unless aResultChecked; batch posts answer 0.
  TzvResult Post(bool aResultChecked);
  TzvResult PostNoDefaults() noexcept;
  TzvResult Update();
  TzvResult Delete();
  void BeginBatchPostMode();
  void EndBatchPostMode(bool aCancel);

  // ---- index ----
  virtual void SetIndex(const TzvString& aIndexName);
  int32_t GetCurrentIndexIndex();
  // Key fields of the active index when its key is composite, else 0.
  virtual int32_t GetSegments();
  // One value per key segment. Counts above the segment count are capped; trailing NULL or unassigned values are
  // dropped (a NULL first value stays, an unassigned one leaves that side open); the built counts go to the cursor.
  // With aPartialLength > 0 the arrays hold one further, partial value.
  virtual void SetRange(const std::vector<TzvVariant>& aStartValues, const std::vector<TzvVariant>& aEndValues,
                        int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                        int32_t aPartialLength);
  // The key of an equal range on the active index's first aCount segments whose values are the current values of
  // aSources (one per segment, in key order, none NULL), written into the record buffer as SetRange writes it for
  // those values read as variants, with the stored numbers copied (TzvSqlFieldProxy::TakesNumberOf) instead: the
  // record buffer holds the key values, its other fields NULL (SetEqualRangeFromRecord or IterateEqualKey take them
  // from there). False, and nothing changed, where a source is no such number of its key column's kind, belongs to
  // this table, or the table ranges through an external index.
  bool WriteEqualKeyFromFields(TzvSqlFieldProxy* const* aSources, int32_t aCount);
  // The same for values (one per segment, in key order): written as SetRange writes them, without its variant
  // copies, where each is a number its key column stores as it is (TzvSqlFieldProxy::StoresValueAsIs, not NULL).
  // False, and nothing changed, for any other value or an external index.
  bool WriteEqualKeyFromValues(const TzvVariant* const* aValues, int32_t aCount);
  // Sets the cursor's range to the first aCount key values the record buffer holds, as both bounds, inclusive.
  void SetEqualRangeFromRecord(int32_t aCount);
  // The key written and its range set (WriteEqualKeyFrom... and SetEqualRangeFromRecord); false as the writes.
  bool SetEqualRangeFromFields(TzvSqlFieldProxy* const* aSources, int32_t aCount) {
    if (!WriteEqualKeyFromFields(aSources, aCount)) return false;
    SetEqualRangeFromRecord(aCount);
    return true;
  }
  bool SetEqualRangeFromValues(const TzvVariant* const* aValues, int32_t aCount) {
    if (!WriteEqualKeyFromValues(aValues, aCount)) return false;
    SetEqualRangeFromRecord(aCount);
    return true;
  }
  // The walk of SetEqualRangeFromRecord's range forward as IterateRefNrs (aEntriesOnly) or Iterate (records not
  // copied) walks it, where the range holds at most one entry and the table cursor looks it up without a range
  // (TzvServerTableCursor::sacIterateKey); the cursor has no range afterwards. False, with nothing walked (and the
  // cursor without a range), where the range must be set and walked.
  bool IterateEqualKey(int32_t aCount, const TzvSqlTableIterator& aIterator, void* aCookie, bool aEntriesOnly);
  // IterateEqualKey for entries only, the entry handed to a plain function: aVisit(aTarget) while the table stands
  // on it as IterateRefNrs leaves it (no record read, the walked identity set), true to go on. A keyed search that
  // only collects identities (every keyed UPDATE and DELETE) makes and calls no iterator objects on the way.
  using TzvSqlEntryVisit = bool (*)(void* aTarget);
  bool VisitEqualKeyEntry(int32_t aCount, TzvSqlEntryVisit aVisit, void* aTarget);
  // VisitEqualKeyEntry for the key whose first aCount fields (aFields, this table's fields of the active index's
  // first key fields, in key order) hold aValues, built from the values' bytes without writing them into the record
  // buffer first; the record buffer is left as it is. Only numbers each field stores as they are
  // (TzvSqlFieldProxy::NumberImage, never NULL). Nothing is walked where the answer is not kvWalked: kvNotTaken for
  // any other value or a field that is not that key field of the index the cursor stands on (the record buffer's
  // key may still be walked), kvNoOneEntry where VisitEqualKeyEntry would answer false for any key.
  TzvSqlKeyVisit VisitEqualKeyValues(TzvSqlFieldProxy* const* aFields, const TzvVariant* const* aValues, int32_t aCount,
                                     TzvSqlEntryVisit aVisit, void* aTarget);
  // VisitEqualKeyValues where each field's NumberKind was asked before (aKinds[i], not zvVarEmpty) and each field is
  // this table's: a value of another kind (NULL among them) answers kvNotTaken, as there.
  TzvSqlKeyVisit VisitEqualKeyNumbers(TzvSqlFieldProxy* const* aFields, const TzvVarType* aKinds,
                                      const TzvVariant* const* aValues, int32_t aCount, TzvSqlEntryVisit aVisit,
                                      void* aTarget);
  // IterateEqualKey for records (not copied), the record handed to a plain function: aVisit(aTarget) while the table
  // stands on it as Iterate leaves it (the record buffer the walked record's, the walked identity set), true to go
  // on. A point select by the whole key makes and calls no iterator objects on the way.
  bool VisitEqualKeyRecord(int32_t aCount, TzvSqlEntryVisit aVisit, void* aTarget);
  // VisitEqualKeyRecord for the key VisitEqualKeyValues builds from aValues' bytes, with its answers; the record
  // buffer holds no key afterwards (the own buffer is as before the call).
  TzvSqlKeyVisit VisitEqualKeyValuesRecord(TzvSqlFieldProxy* const* aFields, const TzvVariant* const* aValues,
                                           int32_t aCount, TzvSqlEntryVisit aVisit, void* aTarget);
  // An equal range on the first segment.
  void SetRange1(const TzvVariant& aValue);
  void ClearRange();
  bool InSetRange() const noexcept { return FInSetRange; }

  // ---- index catalogue (stored indices) ----
  virtual int32_t IndexCount();
  // The name of index n; "$$$UnKnOwN$$$" past the stored indices.
  virtual TzvString IndexName(int32_t aIndex);
  // The number of the stored index of that name (ignoring case); -1 when the table has none of that name.
  virtual int32_t GetIndexIndex(const TzvString& aIndexName);
  bool IndexExists(const TzvString& aIndexName);
  // The first of aPrefix + "0", aPrefix + "1", ... that names no index.
  TzvString UniqueKeyName(const TzvString& aPrefix);
  // Index aIndex is one the SQL layer generated ("$SQL$..." names).
  bool IsSqlKey(int32_t aIndex);
  // The table's default index; empty when it has none.
  TzvString DefaultIndex();
  // A default index other than the record-reference index "Sequential Access Index": the table has a primary key.
  bool HasDefaultIndex();
  // Some unfiltered index has at least as many segments as aFieldList and, at every position below aStopAt, the
  // segment's field name at that position of the list (ignoring case).
  bool HasKeyOn(const std::vector<TzvString>& aFieldList, int32_t aStopAt);
  // Some unfiltered unique index (idNull too with aAcceptNulls) has every segment's field name in aFieldList.
  bool HasUniqueKeyOn(const std::vector<TzvString>& aFieldList, bool aAcceptNulls);
  // The stored index whose constraint name is aPropertyString (ignoring case); empty when none and aAcceptFailure,
  // else EzvSqlProxyException "No such constraint found:"name"".
  TzvString IndexNameByProperty(const TzvString& aPropertyString, bool aAcceptFailure);
  // Duplicates rule, filter, key field count and segments (composite keys only; else the count is 0 and the
  // segments stay as they were), constraint name and the index number. An unknown name raises
  // EzvSqlTableProxyException 9997.
  virtual void GetIndexProperties(const TzvString& aIndexName, TzvIndexDups& aDups, bool& aFiltered,
                                  int32_t& aIndexFieldCount, TzvSqlIndexSegmentInfoArray& aSegmentInfo,
                                  TzvString& aConstraintName, int32_t& aIndex);
  void GetIndexProperties(const TzvString& aIndexName, TzvIndexDups& aDups, bool& aFiltered,
                          int32_t& aIndexFieldCount, TzvSqlIndexSegmentInfoArray& aSegmentInfo,
                          TzvString& aConstraintName);
  // The first stored, unfiltered composite index whose leading segments are aFieldList under the flags; empty when
  // none (an empty list never matches). *aIndexRefs is set to 0 when given.
  TzvString IndexOnFields(const std::vector<TzvSqlFieldProxy*>& aFieldList, bool aMustBeCaseInsensitive,
                          bool aMustHaveNulls, bool aMustSupportRangeIntervals, int32_t* aIndexRefs = nullptr,
                          bool aMustBeCaseSensitive = false);
  // The indices led by aField under the flags, their names in aIndexRefs; answers their count. Without
  // aMustHaveNulls the search ends at the first qualifying index with a segment that filters NULLs.
  virtual int32_t IndexesOnField(TzvSqlFieldProxy* aField, bool aMustBeCaseInsensitive, bool aMustHaveNulls,
                                 bool aMustSupportRangeIntervals, TzvSqlStringArray& aIndexRefs);
  // Some stored index has column aColumnName in its key: aRefKey "Index: I - Constraint: C". An unknown column raises
  // "Unknown column:name".
  bool AnyKeyRefersTo(const TzvString& aColumnName, TzvString& aRefKey);
  // Raises "Table %s already has a unique constraint with this set of columns" when a named, unfiltered idNull
  // index has exactly these fields in this order.
  void CheckThatUniqueKeyDoesNotExist(const std::vector<TzvIndexFieldDef*>& aColumnList);
  // zvSqlMinBlockSize of an index descriptor whose key can compute its length (it has a parent): duplicates are
  // possible unless the rule is idNone or the key is a record-reference key, and with idNull only when the key can
  // hold NULLs.
  static uint32_t MinBlockSize(TzvIndexDescriptor* aIndexDescriptor);
  // "IndexOnAllFields", number 0: every field of aDict ascending with NULLs on top, text ignoring case unless
  // aCaseSensitive; a large object (BLOB or ByteArray) raises EzvSqlTableProxyException "Columns of large object
  // type are not allowed in contexts where ordering is required: name." unless aIgnoreComposites, which leaves it out.
  // aResolveColumn and aBuildStandalone are not used. A TzvSqlIndexDescBuilder.
  static TzvIndexDescriptor* BuildIndexOnAllFields(TzvSqlContext* aContext, TzvDataDictionary* aDict,
                                                   const TzvSqlColumnResolver& aResolveColumn, bool aCaseSensitive,
                                                   bool aIgnoreComposites, bool aBuildStandalone);
  // Some table of the database holds an item (a foreign key) that refers to stored index aIndexName; aRefTableName
  // names the last such table found. An unknown index raises "Index descriptor for index "name" not found".
  bool IndexHasReferences(const TzvString& aIndexName, TzvString& aRefTableName);

  // ---- index creation ----
  // MinBlockSize of the descriptor (a parentless one is lent the cursor's dictionary meanwhile) is below the usable
  // block size of the table's first file.
  bool IndexFitsBlockSize(TzvIndexDescriptor* anIndexDescriptor);
  // A stored index from index field definitions, built before the call returns: 10763 on a read-only table; a used
  // constraint name, a second primary key and a key too wide for the table's blocks raise before any work; a failed
  // build drops the index again and raises EzvSqlTableProxyException with the code.
  void AddIndex(const TzvString& aName, const TzvString& aEngine, TzvIndexDups aDups, bool aDefault,
                const std::vector<TzvIndexFieldDef*>& aColumnList, const TzvString& aIndexProperty);
  // A stored (not default) index from column names, replacing a stored index of that name; large objects are left
  // out of the key, text keys ignore case with aCaseInsensitive. A key that does not fit, or an add the engine
  // refuses, ends the call without an index and without an error; a failed build raises.
  virtual void AddIndex(const TzvString& aName, const TzvString& aEngine, const std::vector<TzvString>& aColumnList,
                        TzvIndexDups aDups, bool aDefault, bool aCaseInsensitive);
  // Makes the descriptor's index active, adding and building it as the default index first when the table has none
  // of that name; false (nothing done) when it does not fit.
  bool AddAndSetIndex(TzvIndexDescriptor* aIndexDescriptor);
  // Drops stored index aIndexName through the database's index operation (the user's rights and the extenders
  // decide); a refusal raises EzvSqlTableProxyException with the engine's code.
  void DeleteIndex(const TzvString& aIndexName);
  // An index kept beside the table in a temporary table of copies of the columns and the base row's id ("$$REC#"),
  // for one to three columns that no stored index leads; false when none was needed. A name in use raises.
  // aDeferFill: the index is defined on the empty table at once and filled when first made active (SetIndex) or
  // asked for (FillExternalIndex); an index never used then costs no copy and no build.
  bool AddExternalIndex(const TzvString& aName, const std::vector<TzvString>& aColumnList, bool aDeferFill = false);
  // Fills external index aName if it is still empty: copies the columns and row ids of this table's rows as they are
  // now and builds the index over them. Nothing (false) for any other name.
  bool FillExternalIndex(const TzvString& aName);
  void RemoveExternalIndices();
  bool HasExternalIndices() const noexcept { return !fExternalIndices.empty(); }
  // The external index table in use (nil while a stored index or none is active).
  TzvSqlTableProxy* ExternalIndexTable() const noexcept { return fExternalIndexTable; }

  // ---- result tables ----
  // Every type but the four BLOB types (a byte array counts as sortable here).
  static bool SortableType(TzvFieldType aType) noexcept;
  // One definition per field: name, description, type, size, decimals, hidden flag and locale; auto-increment 1/1,
  // not required, no default. The caller frees it.
  TzvSqlFieldDefList* ExtractFieldDef();
  // A new result of at most aRecordCount rows starting at row aLimitBegin (counted from 1; 0 or less: the first).
  TzvSqlTableProxy* CopyLimited(TzvObject* aOwner, int64_t aRecordCount, int64_t aLimitBegin, bool aCopyBlobs,
                                bool aIsView);
  // A new result indexed "#SORTINDEX" on every sortable column and set to it; the engine's bulk copy (BLOBs linked).
  // A failed copy raises EzvInternalSQLException with the engine's code.
  TzvSqlTableProxy* CopySortedOnAllFields(TzvObject* aOwner);
  // A new result without duplicate rows (two NULLs count as equal); unless aIsPresorted the table is sorted first.
  TzvSqlTableProxy* CopyUnique(TzvSqlContext* aContext, TzvObject* aOwner, bool aCaseSensitive, bool aCopyBlobs,
                               bool aIgnoreComposites, bool aIsView, bool aIsPresorted);
  // Two rows without NULLs are equal (after sorting on all fields).
  bool HasDuplicates(TzvSqlContext* aContext, bool aCaseSensitive);
  // Orders the table by the builder's index: a temporary table gets the index (or, when its key fits no block, its
  // records rewritten in that order); a permanent one raises "Error setting sorting index". The result code.
  TzvResult Sort(TzvSqlContext* aContext, const TzvSqlIndexDescBuilder& aBuilder,
                 const TzvSqlColumnResolver& aResolveColumn, bool aCaseSensitive, bool aIgnoreComposites);
  // A new result (owned by this proxy's owner) whose first columns carry aNewNameList; more names than columns raise
  // an SQL error naming both counts, a name given twice the definition list's error.
  TzvSqlTableProxy* RenameColumns(const std::vector<TzvString>& aNewNameList, bool aIsView);
  // A second proxy of the same class over a duplicate of the cursor.
  TzvSqlTableProxy* Duplicate(TzvObject* aOwner);
  // A new table of this structure in database aTargetDatabase (empty: this one), filled when aCopyData. A thin copy
  // has no indices but "Sequential Access Index" and no referential integrity; descriptions are emptied. A table of
  // the new name is replaced only once the new one is built and filled; a statement-temporary name in use raises.
  void CloneTable(const TzvString& aTargetDatabase, const TzvString& aNewTableName, bool aCopyData,
                  const std::vector<TzvString>& aNewColumnNames, bool aThinCopy);
  // Deletes every record.
  void Empty();
  // Empty for a caller that runs its own transaction and drops this table should that transaction roll back: the
  // emptied blocks and those the rows written after it change are changed in their committed images, without copies
  // (TzvServerTableCursor::stcDeleteRecordsDroppedOnRollback). True when the table stays private to the transaction
  // so: the caller then calls EndDroppedOnRollback once the transaction committed, or before it rolls back.
  bool EmptyDroppedOnRollback();
  // The same for a refill written in batch post mode: where the table stays private (true), its emptying goes with
  // the first batch sent (TzvServerTableCursor::stcRecordInsertBatchRefill), or with a table with BLOB columns, whose
  // rows are posted one by one, with the first row (TzvServerTableCursor::stcRefillWithFirstRecord), so that one row
  // refilling a one-row table overwrites it. Until then the table still holds its old rows: the caller writes only
  // through the batch (and the BLOBs of its rows) and calls SettleRefill before anything else reads or changes the
  // table (it empties the table where no row was sent). False: nothing was done, EmptyDroppedOnRollback serves.
  bool BeginPrivateRefill();
  void SettleRefill();
  // aCommitted: right after the commit of the transaction the refill ran in (see
  // TzvServerTableCursor::stcEndPrivateChanges).
  void EndDroppedOnRollback(bool aCommitted = false) noexcept;
  // Takes over aSourceTable's cursor and index (its field layout must be this one's) and frees aSourceTable with
  // this proxy's old cursor; the record buffer stays.
  void TransplantCursorFrom(TzvSqlTableProxy* aSourceTable);
  // A table that can apply a SELECT's row limit itself does so here.
  virtual void TryToLimit(TzvSqlSELECT* aSQLSelect) { (void)aSQLSelect; }

  // ---- structure changes ----
  // Each change edits a copy of the table's dictionary, closes the proxy (the restructure needs the table to itself)
  // and restructures the table through the server database, mapping fields by name; the caller opens the table
  // again. Calls that find nothing to change return 0 and leave the proxy open. The column operations answer the
  // restructure's code; an unknown column raises EzvInternalSQLException "Column %s not found in table" first.
  TzvResult AddField(const TzvString& aName, TzvFieldType aType, int32_t aUnit, int32_t aDec, int32_t aIncStart,
                     int32_t aIncStep, const TzvString& aDesc, uint32_t aLocale, uint32_t aCodepage,
                     TzvSqlDefaultType aDefaultType, const TzvVariant& aDefaultValue, bool aRequired,
                     bool aIgnoreSymbols, bool aIgnoreNonSpace, bool aIgnoreWidth, bool aIgnoreKanaType,
                     bool aUseStringSort);
  TzvResult DeleteField(const TzvString& aName);
  // The data moves to the new name.
  TzvResult RenameField(const TzvString& aOldName, const TzvString& aNewName);
  // aIgnore: values that do not fit are converted as well as they can be; otherwise the first fails the change.
  TzvResult CastField(const TzvString& aColumnName, TzvFieldType aNewType, int32_t aNewDecimalPlaces,
                      int32_t aNewSize, const TzvLocaleDescriptor* aNewLocaleDesc, bool aIgnore);
  TzvResult ClearDefaultValue(const TzvString& aFieldName);
  TzvResult SetDefaultValue(const TzvString& aFieldName, const TzvVariant& aValue);
  // The first kind set wins: empty, next LSN, new GUID, current user, then date, time or date-time.
  TzvResult SetDefaultSpecial(const TzvString& aFieldName, bool aEmpty, bool aDate, bool aTime, bool aDatetime,
                              bool aNewGuid, bool aCurrentUser, bool aNextLSN);
  TzvResult AlterRequiredConstraint(const TzvString& aFieldName, bool aNewRequired);
  TzvResult SetColumnDescription(const TzvString& aFieldName, const TzvString& aNewDescription);
  // The description of the table's main file.
  TzvResult SetDescription(const TzvString& aNewDescription);
  // No restructure: the cursor's auto-increment value (9985 outside 0 .. 4294967295).
  TzvResult SetCurrentAutoInc(int64_t aCurrentAutoInc);
  // The next insert receives aNextAutoInc (9985 unless aNextAutoInc - 1 lies in 0 .. 4294967295).
  TzvResult SetNextAutoInc(int64_t aNextAutoInc);
  // "$SQL$DEFAULTCHECK" when aName is empty; a failed restructure raises EzvSqlTableProxyException.
  void AddCheckConstraint(const TzvString& aName, const TzvString& aExpression);
  // The last CHECK constraint of that name (ignoring case) goes; false, without a change, when there is none.
  bool DropCheckConstraintByName(const TzvString& aName);
  // An unknown name clears the default index; a failed restructure raises EzvSqlDatabaseProxyException.
  void SetDefaultIndex(const TzvString& aIndexName);
  // Makes the named fields required (unknown names are passed over); no change, no restructure.
  void EnsureRequired(const std::vector<TzvString>& aFieldList);
  // ---- foreign keys ----
  // The detail side on this table (reference, detail index "$SQL$FOREIGNKEY$DETAIL$INDEX#<n>$<master>" with the
  // smallest free n) and the master side on aConstraint's table (on aMasterTable, this proxy, for a self reference).
  // A failed detail restructure removes the master side again before it raises.
  void AddForeignKeyConstraint(TzvSqlForeignKeyConstraint* aConstraint, TzvSqlTableProxy* aMasterTable);
  // The master side of a foreign key of aDetailTableName: a reference to the detail table with the referential
  // actions; restructures this table. AddMasterConstraint2 adds it into aDictionary and leaves the restructure.
  void AddMasterConstraint(const TzvString& aDetailTableName, const TzvString& aDetailIndexName,
                           const TzvStringList& aFieldList, bool aListHasMasterFields,
                           TzvSqlReferenceAction aUpdateAction, TzvSqlReferenceAction aDeleteAction);
  void AddMasterConstraint2(const TzvString& aDetailTableName, const TzvString& aDetailIndexName,
                            const TzvStringList& aFieldList, bool aListHasMasterFields,
                            TzvSqlReferenceAction aUpdateAction, TzvSqlReferenceAction aDeleteAction,
                            TzvDataDictionary* aDictionary);
  // Removes the first reference to aRefTableName (through aRefIndex when given; on the key of local index
  // aLocalIndex when given) and restructures, also when none matched.
  void RemoveConstraint(const TzvString& aRefTableName, const TzvString& aRefIndex, const TzvString& aLocalIndex);
  // Some CHECK constraint of the table refers to table aTableName (and column aColumnName when not nil).
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString* aColumnName);

  // ---- live results (zvsqlLiveMapping.cpp) ----
  // Puts a mapping cursor over this proxy's cursor: aFieldList names the result columns, an entry's object the
  // expression node of a calculated column (nil for a base column); aFilterExpr, when not empty, filters the cursor.
  void SetMappingCursor(TzvSqlContext* aContext, const TzvString& aFilterExpr, TzvStringList& aFieldList);
  // The cursor a client is handed: the mapping cursor when there is one, else the proxy's own.
  TzvSqlAbstractCursor* ResultCursor() const noexcept;
  // Frees the mapping cursor, which frees this proxy's cursor with it.
  void CloseMappingCursor();
  TzvSqlLiveCursorMappingHandler* LiveCursorMappingHandler = nullptr;
  TzvServerMappingCursor* FMappingCursor = nullptr;

  // ---- iteration ----
  // Every record of the current range in index order (reverse with aBackward) until aIterator answers false.
  // aCopyData false: the record buffer points at each record where it lies (read only), and the proxy's own
  // buffer comes back afterwards, also on an exception.
  virtual TzvResult Iterate(const TzvSqlTableIterator& aIterator, void* aCookie, bool aBackward, bool aCopyData);
  // Every key of the active index in the current range, forwards.
  TzvResult IterateIndex(const TzvSqlIndexIterator& aIterator, void* aCookie);
  // The current range's entries in index order as Iterate gives its records, but without reading them: during
  // aIterator only GetCurrentRecordID answers (the record buffer is not filled). False, with nothing walked, where
  // the records must be read: an external index, a proxy of another class, a cursor other than a table cursor of
  // this server, no index or a record filter on the cursor.
  bool IterateRefNrs(const TzvSqlTableIterator& aIterator, void* aCookie, bool aBackward);
  // How many entries IterateRefNrs would hand on, counted without a call per entry (aCount); false, with nothing
  // counted, where IterateRefNrs walks nothing.
  bool CountRefNrs(int64_t& aCount);

  // ---- carrying a result cursor ----
  // A carrier only passes a query's result cursor on to a statement's reply, which takes the cursor (left open) and
  // keeps the proxy for the statement's next execution instead of freeing it. Carry aims a carrier (or a fresh one,
  // NewCarrier) at aCursor with the state a new proxy over it has; the proxy does not own aCursor's table.
  static TzvSqlTableProxy* NewCarrier(TzvSqlDatabaseProxy* aDataBase, TzvSqlAbstractCursor* aCursor,
                                      TzvSqlOpenmode aOpenMode);
  void Carry(TzvSqlDatabaseProxy* aDataBase, TzvSqlAbstractCursor* aCursor, TzvSqlOpenmode aOpenMode);
  // Lets go of the cursor without closing it. True when the proxy is a carrier of this class that nothing gave a name,
  // handler, index, range, batch or mapping cursor on its way: only then may it Carry again (otherwise it is freed).
  bool ReleaseCarried() noexcept;
  bool IsCarrier() const noexcept { return fCarrier; }

  // ---- properties ----
  TzvSqlAbstractCursor* Cursor() const noexcept { return stpCursor; }
  // The engine freed the cursor (its lifetime monitor tells so): nothing of it may be used any more.
  bool CursorFreed() const noexcept { return stpCursor != nullptr && stpCursorMonitor && !stpCursorMonitor->IsAlive(); }
  // The cursor, let go of first where the engine freed it (nil then).
  TzvSqlAbstractCursor* LiveCursor() noexcept {
    if (CursorFreed()) [[unlikely]]
      CheckCursorAlive();
    return stpCursor;
  }
  TzvSqlDatabaseProxy* Database() const noexcept { return FDataBase; }
  const TzvString& Name() const noexcept { return FName; }
  const TzvString& Alias() const noexcept { return FAlias; }
  const TzvString& IndexName() const noexcept { return CurIndex; }
  bool IsTemp() const noexcept { return FIsTemp; }
  void SetIsTemp(bool aValue) noexcept { FIsTemp = aValue; }
  bool IsMetaTable() const noexcept { return FIsMetaTable; }
  void SetIsMetaTable(bool aValue) noexcept { FIsMetaTable = aValue; }
  // The statement reading this table also reads a system metadata table: set here, or answered by an owner that
  // knows (a join, for the tables it owns).
  bool HasMetaTableBase() const;
  void SetHasMetaTableBase(bool aValue) noexcept { fHasMetaTableBase = aValue; }
  bool IsReadOnly() const noexcept { return FIsReadOnly; }
  void SetIsReadOnly(bool aValue) noexcept { FIsReadOnly = aValue; }
  bool IsOld() const noexcept { return FIsOld; }
  void SetIsOld(bool aValue) noexcept { FIsOld = aValue; }
  bool LeaveCursorOpen() const noexcept { return FLeaveOpen; }
  void SetLeaveCursorOpen(bool aValue) noexcept { FLeaveOpen = aValue; }
  TzvObject* Owner() const noexcept { return FOwner; }
  void SetOwner(TzvObject* aOwner) noexcept {
    FOwner = aOwner;
    fMetaOwnerKnown = false;
  }
  int32_t RecordLen() const noexcept { return FRecordLen; }
  // The current record: a base row that a walk over an external index named but nobody has asked for yet is read
  // here (see Iterate), so every reader of the buffer sees the row the walk stands on. A failed read leaves the
  // buffer's fields NULL and raises from the walk when the row's iterator returns.
  PzvRecordBuffer RecordBuffer() const noexcept {
    if (fRowPending) [[unlikely]]
      return PendingRecordBuffer();
    return FRecordBuffer;
  }
  PzvRecordBuffer RecBuffer() const noexcept { return RecordBuffer(); }
  // A row is pending (RecordBuffer reads it): hot readers test this first and read the row out of line.
  bool RowPending() const noexcept { return fRowPending; }
  PzvRecordBuffer RecordBufferOrg() const noexcept { return FRecordBufferOrg; }
  bool InBatchPostMode() const noexcept { return BatchPostMode; }
  // The record buffer was prepared by Insert for a new record (no read since).
  bool HoldsNewRecord() const noexcept { return fNewRecord; }
  TzvSqlOpenmode OpenMode() const noexcept { return stpOpenMode; }
  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return fFields; }
  // A per-process number taken when the proxy is made (names internal tables in plan logs; never an address).
  uint64_t ProxySerial() const noexcept { return fProxySerial; }

  bool NoRecord = false;
  TzvString DebugComment;
  bool IsJoinResult = false;
  bool Fetched = false;

protected:
  // A proxy without a cursor whose subclass supplies the fields descriptor and field proxies (system tables).
  TzvSqlTableProxy(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName);
  // The record buffer and the two key buffers for the record length of fFields (none: 0).
  void AllocateRecordBuffers();
  // Takes the cursor off the database's list of temporary tables, where it stands there.
  void ForgetTempTableEntry();
  // Forgets the cursor when the engine freed it.
  void CheckCursorAlive() noexcept;
  void SendBatch();
  // The batch's stream with its head, charged to the statement's cap (BatchPostCount 0).
  void OpenBatchStream();
  // A deferred batch's second row: its stream, the held row written first.
  void OpenDeferredBatch();
  // A deferred batch's one row to the cursor as the batch's first and only call.
  void SendSoleRow();
  void RecordAutoIncChange(uint32_t aBefore, uint32_t aAfter) noexcept;
  TzvCompKeyDescriptor* ActiveKey();
  // Writes one range value into the record buffer; false (field NULL) for a NULL or unassigned value.
  bool SetRangeValue(int32_t aFieldNumber, const TzvVariant& aValue);
  // Builds one side's key into aKey; answers the built count (0: no key).
  int32_t BuildRangeKey(TzvCompKeyDescriptor* aKey, const std::vector<TzvVariant>& aValues, int32_t aCount,
                        PzvRecordBuffer aKeyBuffer);

  TzvSqlAbstractCursor* stpCursor;
  TzvRef<IzvLifetimeMonitorRef> stpCursorMonitor;
  TzvString FName;
  TzvString FAlias;
  std::vector<uint8_t> fBuffers; // record buffer, then the two key buffers
  PzvRecordBuffer KeyBuffer1 = nullptr;
  PzvRecordBuffer KeyBuffer2 = nullptr;
  PzvRecordBuffer FRecordBuffer = nullptr;
  PzvRecordBuffer FRecordBufferOrg = nullptr;
  TzvSqlDatabaseProxy* FDataBase;
  TzvString CurIndex = zvSqlUnknownIndexName;
  bool FIsTemp = false;
  bool FLeaveOpen = false;
  int32_t FRecordLen = 0;
  TzvObject* FOwner;
  bool FIsOld = false;
  bool FIsMetaTable = false;
  bool FIsReadOnly = false;
  bool FInSetRange = false;
  bool BatchPostMode = false;
  int32_t BatchPostCount = 0;
  std::unique_ptr<TzvMemoryStream> BatchPostStream;
  // The stream of the last batch, kept for the next one while it stayed at its first size (a refilled result takes
  // one batch per execution); never holds records outside batch post mode.
  std::unique_ptr<TzvMemoryStream> fSpareBatchStream;
  // A private refill whose emptying waits for the first batch, or the first row (BeginPrivateRefill).
  bool fRefillPending = false;
  // Batch post mode of a private refill before its second row: the batch's stream waits for that row, and a refill
  // of one row goes to the cursor as that row's image (fSoleRow, BatchPostCount 1) without a stream.
  bool fBatchDeferred = false;
  std::vector<uint8_t> fSoleRow;
  // The batch buffer's bytes, charged to the running statement's memory cap while batch post mode is on.
  TzvSqlMemoryAccount FBatchMemory;
  std::vector<TzvSqlDestroyNotification> fDestroyNotification;
  bool fOwnDatabase;
  TzvSqlOpenmode stpOpenMode;
  TzvFieldsDescriptor* fFields = nullptr;
  TzvString fUseNonstrict;
  // The session and options count of the last read that found no value (see UseNonStrictAssignment).
  TzvAbstractSession* fUseNonstrictSession = nullptr;
  uint64_t fUseNonstrictGeneration = 0;
  // Built by BuildFieldList while fFieldListPending (the proxy's fields at that time, one proxy each).
  mutable std::unique_ptr<TzvSQLFieldList> fFieldList;
  mutable bool fFieldListPending = false;
  void BuildFieldList() const;
  bool fHasMetaTableBase = false;
  // The owner as an IzvSqlMetaTableBaseOwner (nil if it is none), cast once per owner set: the cross-cast of an owner
  // that is none walks its class tree (about 0.7k instructions, asked on every probe of a LIKE prefix range).
  mutable IzvSqlMetaTableBaseOwner* fMetaOwner = nullptr;
  mutable bool fMetaOwnerKnown = false;
  bool fNewRecord = false;
  // External indices by name (compared ignoring case), in the order they were added; the tables are owned.
  std::vector<std::pair<TzvString, TzvSqlTableProxy*>> fExternalIndices;
  // The tables of those not yet filled (defined, empty).
  std::vector<TzvSqlTableProxy*> fUnfilledExternalIndices;
  TzvSqlTableProxy* fExternalIndexTable = nullptr;
  mutable TzvRefNr fExternalIndexIterationID = 0;
  // The base row an external index's walk stands on while it is not yet in the record buffer (0: none pending), and
  // before that the index table's row naming it while that row is not yet read (its table in fPendingIndexTable).
  mutable TzvRefNr fPendingRecordID = 0;
  mutable TzvRefNr fPendingIndexRefNr = 0;
  mutable bool fRowPending = false; // either of the two above is pending
  mutable std::exception_ptr fPendingReadFailure; // a failed read of RecordBuffer, raised by the walk
  TzvSqlTableProxy* fPendingIndexTable = nullptr;
  TzvRefNr fIterationRefNr = 0; // the record an Iterate stands on
  uint64_t fProxySerial = zvSqlNextTableProxySerial();
  bool fCarrier = false; // made by NewCarrier (see Carry)

  // A proxy of this class over aCursor (Duplicate).
  virtual TzvSqlTableProxy* NewOfSameClass(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase,
                                           TzvSqlAbstractCursor* aCursor, const TzvString& aName,
                                           const TzvString& aAlias, TzvSqlOpenmode aOpenMode);

private:
  // Reads the pending base row into the record buffer (raises on a failed read); none pending afterwards.
  void ReadPendingRecord() const;
  // ReadPendingRecord, then the record buffer (kept out of line: the buffer's readers stay small).
  [[gnu::noinline, gnu::cold]] PzvRecordBuffer PendingRecordBuffer() const noexcept;
  // Reads the pending index table row: the base row's number becomes the walked record and the pending base row.
  void ReadPendingIndexRow() const;
  // The record buffer is about to be written as a whole or read into: a pending row is no longer wanted.
  void DropPendingRecord() const noexcept {
    fPendingRecordID = fPendingIndexRefNr = 0;
    fRowPending = false;
  }
  TzvSqlTableProxy* FindExternalIndex(const TzvString& aName) const;
  class TKeyFields;
  // Iterate's walk of records through aWalk(own record buffer, record iterator) -> result: the record buffer is the
  // walked record's (a pointer where it lies unless aCopyData) during aIterator and the proxy's own again after.
  template <class W> TzvResult WalkRecords(const TzvSqlTableIterator& aIterator, bool aCopyData, W&& aWalk);
  // WalkRecords' frame around aWalk(own record buffer) -> result, which hands each record on itself (setting
  // fIterationRefNr before its handler runs).
  template <class W> TzvResult WalkRecordsFrame(bool aCopyData, W&& aWalk);
  // IterateRefNrs' walk of entries through aWalk(key iterator) -> result: GetCurrentRecordID answers during
  // aIterator.
  template <class W> TzvResult WalkEntries(const TzvSqlTableIterator& aIterator, W&& aWalk);
  // The visit of VisitEqualKeyEntry and VisitEqualKeyValues through aCursorVisit(entry visit, its target): the
  // cursor's result, an error other than the refusals (zvrcNoAssociatedIndex, zvrcInvalidParameter) raised.
  template <class C> TzvResult VisitKeyEntry(C&& aCursorVisit, TzvSqlEntryVisit aVisit, void* aTarget);
  // The walk of VisitEqualKeyValues and VisitEqualKeyNumbers for the key aCursor builds from aImages.
  TzvSqlKeyVisit VisitKeyImages(TzvServerTableCursor* aCursor, const TzvKeyFieldImage* aImages, int32_t aCount,
                                TzvSqlEntryVisit aVisit, void* aTarget);
  // The same for records (VisitEqualKeyRecord, VisitEqualKeyValuesRecord) through aCursorVisit(own record buffer,
  // record visit, its target) in WalkRecordsFrame's frame (records not copied).
  template <class C> TzvResult VisitKeyRecord(C&& aCursorVisit, TzvSqlEntryVisit aVisit, void* aTarget);
  // The table cursor of this server that IterateRefNrs and CountRefNrs walk; nil where the records must be read (an
  // external index, a proxy of another class, another cursor).
  TzvServerTableCursor* EntryWalkCursor() const;
  TzvString FindExternalIndexName(const TzvSqlTableProxy* aTable) const;
  // Copies aColumnList and each row's id ("$$REC#", the last field) of every row into index table aTable.
  void FillIndexTable(TzvSqlTableProxy* aTable, const std::vector<TzvString>& aColumnList);
  // Adds the descriptor's index through the database and builds it; answers the engine's code of a refused add
  // (0 when added) and raises on a failed build after dropping the index again.
  TzvResult AddAndBuildIndex(TzvIndexDescriptor* aIndexDescriptor, bool aDefault, bool aRaiseOnAdd);
};

// Batch posting on a table for a scope: Finish sends the last batch; leaving the scope without Finish (an exception
// on its way) ends batch posting with cancel.
class TzvSqlBatchPostScope {
public:
  explicit TzvSqlBatchPostScope(TzvSqlTableProxy* aTable) : fTable(aTable) { fTable->BeginBatchPostMode(); }
  ~TzvSqlBatchPostScope() {
    try {
      if (fTable->InBatchPostMode()) fTable->EndBatchPostMode(true);
    } catch (...) {
      // Only reached with an exception on its way out: that one is reported.
    }
  }
  void Finish() { fTable->EndBatchPostMode(false); }
  TzvSqlBatchPostScope(const TzvSqlBatchPostScope&) = delete;
  TzvSqlBatchPostScope& operator=(const TzvSqlBatchPostScope&) = delete;

private:
  TzvSqlTableProxy* fTable;
};

// The OLD and NEW rows of a trigger: never installs a close handler on the triggering statement's cursor.
class TzvSqlTableProxyForTriggers : public TzvSqlTableProxy {
public:
  using TzvSqlTableProxy::TzvSqlTableProxy;
  void SetCloseNotification(IzvRequestCloseHandler*) override {}

protected:
  TzvSqlTableProxy* NewOfSameClass(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, TzvSqlAbstractCursor* aCursor,
                                   const TzvString& aName, const TzvString& aAlias, TzvSqlOpenmode aOpenMode) override {
    return new TzvSqlTableProxyForTriggers(aOwner, aDataBase, aCursor, aName, aAlias, aOpenMode, false);
  }
};

// ---- structure changes ----

// Whether a CHECK condition text refers to a table (and column): the condition-only parse of the SQL parser answers
// it once it is installed; until then every condition answers false.
using TzvSqlConditionRefersTo =
    std::function<bool(const TzvString& aCondition, const TzvString& aTableName, const TzvString* aColumnName)>;
void zvSqlSetConditionRefersTo(TzvSqlConditionRefersTo aFunction);

// Gives aField the default of kind aType (a literal holds aValue; an empty literal and dtNull add none).
void zvSqlAddFieldDefault(TzvFieldDescriptor* aField, TzvSqlDefaultType aType, const TzvVariant& aValue);
// The detail side of a foreign key in aDict (of table aTableName): a reference with a target-required action, and
// the detail index numbered aNumber (-1: the smallest number free). Answers the detail index's name.
TzvString zvSqlAddForeignKeyDetail(TzvDataDictionary* aDict, const TzvString& aTableName,
                                   const TzvSqlForeignKeyConstraint& aConstraint, int32_t aNumber);
// The master side in aDict (of table aMasterName) of a foreign key of aDetailTableName.
void zvSqlAddForeignKeyMaster(TzvDataDictionary* aDict, const TzvString& aMasterName,
                              const TzvString& aDetailTableName, const TzvString& aDetailIndexName,
                              const TzvStringList& aFieldList, bool aListHasMasterFields,
                              TzvSqlReferenceAction aUpdateAction, TzvSqlReferenceAction aDeleteAction);
// Fills a table's or field's locale descriptor: LCID, storage code page override and the five compare flags.
void zvSqlSetLocale(TzvLocaleDescriptor* aLocale, uint32_t aLCID, uint32_t aCodepage, bool aIgnoreSymbols,
                    bool aIgnoreNonSpace, bool aIgnoreWidth, bool aIgnoreKanaType, bool aUseStringSort);

enum class TzvSqlReferenceAction : uint8_t { raCascade, raRestrict, raSetNull, raSetDefault };

// One FOREIGN KEY clause: the local columns (field numbers and types) and the master table, its index and columns.
class TzvSqlForeignKeyConstraint : public TzvObject {
public:
  TzvSqlForeignKeyConstraint() = default;
  void AddColumn(int32_t aFieldNumber, TzvFieldType aType) {
    FColumns.push_back(aFieldNumber);
    FColumnTypes.push_back(aType);
  }
  void AddForeignColumnName(const TzvString& aName) { FForeignColumns.Add(aName); }
  int32_t GetColumn(int32_t aIndex) const { return FColumns.at(static_cast<size_t>(aIndex)); }
  TzvFieldType GetColumnType(int32_t aIndex) const { return FColumnTypes.at(static_cast<size_t>(aIndex)); }
  int32_t ColumnCount() const noexcept { return static_cast<int32_t>(FColumns.size()); }

  TzvString FName;
  TzvString FTableName;
  TzvString FIndexName;
  std::vector<int32_t> FColumns;
  std::vector<TzvFieldType> FColumnTypes;
  TzvStringList FForeignColumns;
  TzvSqlReferenceAction FUpdateAction = TzvSqlReferenceAction::raRestrict;
  TzvSqlReferenceAction FDeleteAction = TzvSqlReferenceAction::raRestrict;
};
