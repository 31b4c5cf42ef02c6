// Result tables made from a table proxy: slices, sorted and distinct copies, renamed copies, duplicates, clones of the
// structure, the sort of a temporary table in place, the duplicate test and the exchange of cursors. New tables are
// the engine's result sets: their blocks spill to the temporary storage under the cache budget.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <typeinfo>

#include "zvllConvertException.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlTableProxy.h"
#include "zvsqlTemporaryLevel.h"
#include "zvsqlVarCmp.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableCursor.h"

namespace {

// Rows skipped between two looks at the statement's deadline.
constexpr int64_t cSqlSkipDeadlineRows = 4096;
// NORM_IGNORECASE of the comparison flags.
constexpr uint32_t cSqlCompareIgnoreCase = 1;

// Deleter for a table still being built. It detaches the table from its owner before freeing it.
// The methods below call release() as their last step, so a raise at any earlier point drops the
// new table here.
struct TzvSqlProxyFree {
  void operator()(TzvSqlTableProxy* aTable) const {
    if (aTable != nullptr) {
      aTable->SetOwner(nullptr);
      aTable->Free();
    }
  }
};
using TzvSqlNewTable = std::unique_ptr<TzvSqlTableProxy, TzvSqlProxyFree>;

struct TzvSqlDictionaryFree {
  void operator()(TzvDataDictionary* aDictionary) const {
    if (aDictionary != nullptr) aDictionary->Free();
  }
};

// The values a scan keeps of the previous row, counted against the statement's memory cap: Charge the row just
// read, then Kept once it became the previous row (the row before it is given back).
class TzvSqlKeptRow {
public:
  void Charge(const std::vector<TzvVariant>& aRow) {
    // Capacity rather than size, since the unused slots of the vector take memory too. The loop
    // adds what each value holds outside its TzvVariant.
    uint64_t bytes = sizeof(TzvVariant) * aRow.capacity();
    for (const TzvVariant& value : aRow) bytes += zvSqlVariantPayloadSize(value);
    FAccount.Charge(bytes);
    FCurrent = bytes;
  }
  // Called after the row has become the previous one. With a previous row of 100 bytes and a new
  // one of 140, Charge brings the account to 240, as both are then in memory, and Kept gives back
  // 100 and leaves 140.
  void Kept() noexcept {
    FAccount.Release(FPrevious);
    FPrevious = FCurrent;
    FCurrent = 0;
  }

private:
  TzvSqlMemoryAccount FAccount;
  uint64_t FPrevious = 0;
  uint64_t FCurrent = 0;
};

// Runs aCopy in a transaction level of its own on aDatabase: committed when it returns, rolled back when it raises
// (a level of the session that takes no further level stays whole: see TzvSqlTemporaryLevel).
template <class F> void InTransaction(TzvSqlDatabaseProxy* aDatabase, F&& aCopy) {
  TzvSqlTemporaryLevel level(aDatabase);
  aCopy();
  level.Commit();
}

// A copier from every field of aSource to the same position of aTarget.
std::unique_ptr<TzvSqlRecordCopier> CopierFor(TzvSqlTableProxy* aSource, TzvSqlTableProxy* aTarget, bool aCopyBlobs,
                                              bool aIsView) {
  auto copier = std::make_unique<TzvSqlRecordCopier>(aCopyBlobs, aIsView);
  // Fields are paired by position, never by name, which is what lets a copy with renamed columns
  // use the same copier. The target needs at least as many fields as the source.
  for (int32_t i = 0; i < aSource->FieldCount(); ++i) copier->Add(aSource->FieldNC(i), aTarget->FieldNC(i));
  return copier;
}

// Copies the source's current record into a new record of aTarget and posts it.
void CopyRow(TzvSqlTableProxy* aTarget, TzvSqlRecordCopier* aCopier) {
  // The copier writes through the field proxies bound in CopierFor, so the target must already
  // stand on its new record and the source on the row to copy.
  aTarget->Insert();
  aCopier->Execute();
  aTarget->Post(false);
}

// New names for the first columns of a table of aCount columns (the others keep aNameOf): more names than columns
// raise an SQL error naming both counts, a name given twice the definition list's error.
void CheckColumnNames(const std::vector<TzvString>& aNames, int32_t aCount,
                      const std::function<TzvString(int32_t)>& aNameOf) {
  if (static_cast<int32_t>(aNames.size()) > aCount)
    throw EzvSqlException(zvFormat(u"%d column names given for a table of %d columns",
                                   {static_cast<int32_t>(aNames.size()), aCount}));
  // A scratch list, used only because adding a field checks its name; the type and the other
  // arguments do not matter here. Kept names are added as well, so a new name that meets an
  // untouched column is caught: columns A, B, C with the single new name C give C, B, C and raise.
  TzvSqlFieldDefList check;
  for (int32_t i = 0; i < aCount; ++i)
    check.AddField(static_cast<size_t>(i) < aNames.size() ? aNames[static_cast<size_t>(i)] : aNameOf(i), TzvString(),
                   TzvFieldType::zvtInt32, 0, 0, 0, 0, false, TzvSqlDefaultType::dtNull, TzvVariant(), false, nullptr,
                   nullptr, nullptr);
}

void RenameDefinitions(TzvSqlFieldDefList* aDefinitions, const std::vector<TzvString>& aNames) {
  // Checked before the first assignment, so a refused list of names leaves the definitions as they
  // were.
  CheckColumnNames(aNames, aDefinitions->Count(), [&](int32_t i) { return aDefinitions->Field(i)->fdName; });
  for (int32_t i = 0; i < static_cast<int32_t>(aNames.size()); ++i)
    aDefinitions->Field(i)->fdName = aNames[static_cast<size_t>(i)];
}

void RenameDictionaryFields(TzvDataDictionary* aDict, const std::vector<TzvString>& aNames) {
  TzvFieldsDescriptor* fields = aDict->FieldsDescriptor();
  CheckColumnNames(aNames, fields->FieldCount(), [&](int32_t i) { return fields->FieldDescriptor(i)->Name(); });
  // Through names of no list, so that exchanged names never meet.
  for (int32_t i = 0; i < static_cast<int32_t>(aNames.size()); ++i)
    fields->FieldDescriptor(i)->ChangeName(u"ZvRenaming" + zvIntToDecStr(i));
  // Second pass, from the interim names to the wanted ones. Columns A, B with the names B, A go
  // through ZvRenaming0, ZvRenaming1 and end as B, A. Columns beyond the list are touched by
  // neither pass.
  for (int32_t i = 0; i < static_cast<int32_t>(aNames.size()); ++i)
    fields->FieldDescriptor(i)->ChangeName(aNames[static_cast<size_t>(i)]);
}

// The values of the proxy's current record, one per field.
void ReadRow(TzvSqlTableProxy* aTable, std::vector<TzvVariant>& aRow) {
  // The scans swap two vectors back and forth, so after the first two rows this resize finds the
  // right size already and allocates nothing.
  aRow.resize(static_cast<size_t>(aTable->FieldCount()));
  for (int32_t i = 0; i < aTable->FieldCount(); ++i)
    aRow[static_cast<size_t>(i)] = aTable->FieldNC(i)->GetValue();
}

// Two values compare equal; text ignoring case when aIgnoreCase.
int32_t CompareValues(const TzvVariant& aLeft, const TzvVariant& aRight, bool aIgnoreCase, uint32_t aLCID) {
  // The result is the code of zvVarCmp, not a yes or no: callers compare it with zvVarCmpEqual,
  // and CopyUnique also looks for zvVarCmpNull. The locale is passed on only for text compared
  // without case; any other pair is compared with locale 0 and no flags.
  if (aIgnoreCase && aLeft.IsText() && aRight.IsText())
    return zvVarCmp(aLeft, aRight, aLCID, cSqlCompareIgnoreCase);
  return zvVarCmp(aLeft, aRight, 0, 0);
}

} // namespace

// BLOB columns of the four kinds cannot be part of a sort key. CopySortedOnAllFields leaves them
// out of its index but still copies them.
bool TzvSqlTableProxy::SortableType(TzvFieldType aType) noexcept {
  return aType != TzvFieldType::zvtBlob && aType != TzvFieldType::zvtBlobMemo && aType != TzvFieldType::zvtBlobGraphic &&
         aType != TzvFieldType::zvtBlobWideMemo;
}

// Describes this table's columns for the creation of a new one. Name, description, type, size,
// hidden flag and locale are carried over, while a default value is not: each column gets dtNull.
// The caller owns the returned list.
TzvSqlFieldDefList* TzvSqlTableProxy::ExtractFieldDef() {
  auto definitions = std::make_unique<TzvSqlFieldDefList>();
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TzvSqlFieldProxy* field = FieldNC(i);
    TzvFieldDescriptor* descriptor = field->Descriptor();
    definitions->AddField(descriptor->Name(), descriptor->Desc(), descriptor->FieldType(), descriptor->Units(),
                          descriptor->DecPl(), 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(), field->IsHidden(),
                          field->GetLocaleDesc(), nullptr, nullptr);
  }
  return definitions.release();
}

// Copies at most aRecordCount rows from row aLimitBegin on, in the order of the current index.
// With aLimitBegin 3 and aRecordCount 2 over five rows, two calls of Next reach row 3, and rows 3
// and 4 are copied. An aLimitBegin of 1 or less skips nothing.
TzvSqlTableProxy* TzvSqlTableProxy::CopyLimited(TzvObject* aOwner, int64_t aRecordCount, int64_t aLimitBegin,
                                                bool aCopyBlobs, bool aIsView) {
  std::unique_ptr<TzvSqlFieldDefList> definitions(ExtractFieldDef());
  TzvSqlNewTable table(FDataBase->CreateTemporaryTableWithoutIndex(aOwner, *definitions));
  std::unique_ptr<TzvSqlRecordCopier> copier = CopierFor(this, table.get(), aCopyBlobs, aIsView);
  InTransaction(FDataBase, [&] {
    // A count of zero or less, an empty source or a start beyond the last row is no error: the
    // lambda returns, the level is committed and the caller gets an empty table with the full
    // structure.
    if (aRecordCount <= 0 || !First()) return;
    // Row aLimitBegin, counted from 1, is the first one copied.
    for (int64_t skipped = 1; skipped < aLimitBegin; ++skipped) {
      // Skipping a long way posts nothing, so the deadline is looked at here, on every 4096th
      // skipped row.
      if (skipped % cSqlSkipDeadlineRows == 0) zvCheckRemainingTime();
      if (!Next()) return;
    }
    int64_t copied = 0;
    // The source already stands on a valid row, hence the test at the end. The count is tested
    // before Next, so the source is not moved beyond the last row copied.
    do {
      CopyRow(table.get(), copier.get());
    } while (++copied < aRecordCount && Next());
  });
  return table.release();
}

TzvSqlTableProxy* TzvSqlTableProxy::CopySortedOnAllFields(TzvObject* aOwner) {
  std::unique_ptr<TzvSqlFieldDefList> definitions(ExtractFieldDef());
  std::vector<int32_t> columns;
  for (int32_t i = 0; i < definitions->Count(); ++i)
    if (SortableType(definitions->Field(i)->fdType)) columns.push_back(i);
  // Tested before the table is created, since all the sortable columns have to fit into one index.
  if (static_cast<int32_t>(columns.size()) > zvSqlMaxIndexColumns)
    throw ERangeError(zvFormat(u"%d sortable columns, at most %d can be sorted on",
                               {static_cast<int32_t>(columns.size()), zvSqlMaxIndexColumns}));
  TzvSqlNewTable table(FDataBase->CreateTemporaryTableWithIndex(aOwner, *definitions,
                                                                static_cast<int32_t>(columns.size()), columns,
                                                                u"#SORTINDEX"));
  // The copy runs from cursor to cursor, without field proxies, and BLOBs are linked instead of
  // copied in full. The index exists before the rows arrive; SetIndex then makes it the order in
  // which the new table is read.
  if (const TzvResult copied = stpCursor->sbcCopyRecords(table->Cursor(), TzvBlobCopyMode::zvbcmCreateLink, 0, true);
      copied != 0)
    throw EzvInternalSQLException(copied, zvGetErrorString(copied));
  table->SetIndex(u"#SORTINDEX");
  return table.release();
}

// Orders this table itself and makes no copy. It first tries to add the built index and select it;
// if that does not succeed, the records are sorted by the cursor. A table that is not temporary
// raises. Errors of the second way come back as a result code, while those of the builder and of
// the index attempt leave as exceptions, so callers must expect both.
TzvResult TzvSqlTableProxy::Sort(TzvSqlContext* aContext, const TzvSqlIndexDescBuilder& aBuilder,
                                 const TzvSqlColumnResolver& aResolveColumn, bool aCaseSensitive,
                                 bool aIgnoreComposites) {
  if (!aBuilder) throw EAssertionFailed(u"Sort needs an index builder");
  // Frees the descriptor on every way out, including the early return after AddAndSetIndex, so it
  // stays owned here throughout.
  struct TzvFreeDescriptor {
    TzvIndexDescriptor* Index;
    ~TzvFreeDescriptor() {
      if (Index != nullptr) Index->Free();
    }
  } held{aBuilder(aContext, stpCursor->Dictionary(), aResolveColumn, aCaseSensitive, aIgnoreComposites, true)};
  if (FIsTemp) {
    // Equal rows have to stay in the table: HasDuplicates and CopyUnique sort precisely to find
    // them next to each other.
    held.Index->SetDups(TzvIndexDups::idAll);
    if (AddAndSetIndex(held.Index)) return 0;
  }
  if (!FIsTemp) throw EzvInternalSQLException(u"Error setting sorting index");
  try {
    auto* cursor = dynamic_cast<TzvServerTableCursor*>(stpCursor);
    if (cursor == nullptr) return zvrcCapabilityNotSupported;
    // The sort changes the order of the records themselves, so the table has to be read without an
    // index for that order to show.
    SetIndex(TzvString());
    return cursor->stcSortRecords(held.Index);
  } catch (...) {
    return ConvertException(std::current_exception());
  }
}

// Sorts on the fields first, so that equal rows become neighbours and one pass comparing each row
// with the one before is enough. The table stays sorted afterwards, and it must be temporary, as
// Sort demands.
bool TzvSqlTableProxy::HasDuplicates(TzvSqlContext* aContext, bool aCaseSensitive) {
  if (const TzvResult sorted = Sort(aContext, &TzvSqlTableProxy::BuildIndexOnAllFields, nullptr, aCaseSensitive, false);
      sorted != 0)
    throw EzvSqlTableProxyException(sorted);
  std::vector<TzvVariant> previous;
  std::vector<TzvVariant> row;
  TzvSqlKeptRow kept;
  for (bool ok = First(); ok; ok = Next()) {
    ReadRow(this, row);
    kept.Charge(row);
    // An empty vector means that no row has been read yet, so the first row has nothing to be
    // compared with.
    if (!previous.empty()) {
      bool same = true;
      // A null never equals anything here, not even another null: two rows (1, NULL) are no
      // duplicates, whereas CopyUnique keeps just one of them. The loop ends at the first
      // differing field.
      for (size_t i = 0; i < row.size() && same; ++i)
        same = !row[i].IsNull() && !previous[i].IsNull() &&
               CompareValues(row[i], previous[i], !aCaseSensitive, FDataBase->LCID()) == zvVarCmpEqual;
      if (same) return true;
    }
    previous.swap(row);
    kept.Kept();
  }
  return false;
}

// Copies the first row of each run of equal neighbours. When case is ignored, the rows a, A, b
// give a, b. With aIsPresorted the sort is left out, and the caller must have equal rows adjacent
// already, or repeats that are apart will both be copied.
TzvSqlTableProxy* TzvSqlTableProxy::CopyUnique(TzvSqlContext* aContext, TzvObject* aOwner, bool aCaseSensitive,
                                               bool aCopyBlobs, bool aIgnoreComposites, bool aIsView,
                                               bool aIsPresorted) {
  if (!aIsPresorted)
    if (const TzvResult sorted =
            Sort(aContext, &TzvSqlTableProxy::BuildIndexOnAllFields, nullptr, aCaseSensitive, aIgnoreComposites);
        sorted != 0)
      throw EzvSqlTableProxyException(sorted);
  std::unique_ptr<TzvSqlFieldDefList> definitions(ExtractFieldDef());
  TzvSqlNewTable table(FDataBase->CreateTemporaryTableWithoutIndex(aOwner, *definitions));
  std::unique_ptr<TzvSqlRecordCopier> copier = CopierFor(this, table.get(), aCopyBlobs, aIsView);
  InTransaction(FDataBase, [&] {
    // Declared inside the transaction level and finished before it commits, so the batched rows
    // belong to that level.
    TzvSqlBatchPostScope batch(table.get());
    // The previous row's values, not a pointer into a buffer that the next read overwrites.
    std::vector<TzvVariant> previous;
    std::vector<TzvVariant> row;
    TzvSqlKeptRow kept;
    Iterate(
        [&](void*) {
          ReadRow(this, row);
          kept.Charge(row);
          // False for the first row, which is therefore copied whatever it holds.
          bool same = !previous.empty();
          for (size_t i = 0; i < row.size() && same; ++i) {
            const int32_t c = CompareValues(row[i], previous[i], !aCaseSensitive, FDataBase->LCID());
            // Two nulls count as equal and a null differs from a value: the null result alone does
            // not tell these cases apart, so the IsNull flags of both sides are compared.
            same = c == zvVarCmpEqual || (c == zvVarCmpNull && row[i].IsNull() == previous[i].IsNull());
          }
          if (!same) CopyRow(table.get(), copier.get());
          // Done for skipped rows too, so each row is compared with its direct neighbour and not
          // with the last row copied.
          previous.swap(row);
          kept.Kept();
          return true;
        },
        nullptr, false, false);
    batch.Finish();
  });
  return table.release();
}

// Returns a filled copy with new column names and leaves this table's own names alone. The names
// are checked before the new table is created; a shorter list renames only the leading columns.
// The copy gets the same owner as this table.
TzvSqlTableProxy* TzvSqlTableProxy::RenameColumns(const std::vector<TzvString>& aNewNameList, bool aIsView) {
  std::unique_ptr<TzvSqlFieldDefList> definitions(ExtractFieldDef());
  RenameDefinitions(definitions.get(), aNewNameList);
  TzvSqlNewTable table(FDataBase->CreateTemporaryTableWithoutIndex(FOwner, *definitions));
  std::unique_ptr<TzvSqlRecordCopier> copier = CopierFor(this, table.get(), false, aIsView);
  InTransaction(FDataBase, [&] {
    for (bool ok = First(); ok; ok = Next()) CopyRow(table.get(), copier.get());
  });
  return table.release();
}

TzvSqlTableProxy* TzvSqlTableProxy::Duplicate(TzvObject* aOwner) {
  TzvAbstractCursor* copy = nullptr;
  if (const TzvResult result = stpCursor->sbcDuplicate(stpCursor->OpenMode(), copy, true); result != 0)
    throw EzvSqlTableProxyException(result);
  // The engine hands back a general cursor, but a proxy needs one of the SQL kind. Until a proxy
  // has been made over it, the cursor belongs to this method, which frees it on both failing
  // paths.
  auto* cursor = dynamic_cast<TzvSqlAbstractCursor*>(copy);
  if (cursor == nullptr) {
    if (copy != nullptr) copy->Free();
    throw EzvSqlTableProxyException(zvrcCapabilityNotSupported);
  }
  TzvSqlTableProxy* table = nullptr;
  try {
    table = NewOfSameClass(aOwner, FDataBase, cursor, FName, FAlias, stpOpenMode);
  } catch (...) {
    cursor->Free();
    throw;
  }
  // Sort raises for a table without this mark, so it is also what allows the duplicate to be
  // sorted.
  table->SetIsTemp(true);
  return table;
}

TzvSqlTableProxy* TzvSqlTableProxy::NewOfSameClass(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase,
                                                   TzvSqlAbstractCursor* aCursor, const TzvString& aName,
                                                   const TzvString& aAlias, TzvSqlOpenmode aOpenMode) {
  return new TzvSqlTableProxy(aOwner, aDataBase, aCursor, aName, aAlias, aOpenMode, false);
}

// Creates a table in aTargetDatabase from this table's dictionary and, with aCopyData, its rows.
// The name decides the way: a statement temporary name gives a result set registered with the
// target, any other a persistent table that may replace one of the same name. A thin copy leaves
// out the indices and the RefIntegrity descriptors.
void TzvSqlTableProxy::CloneTable(const TzvString& aTargetDatabase, const TzvString& aNewTableName, bool aCopyData,
                                  const std::vector<TzvString>& aNewColumnNames, bool aThinCopy) {
  TzvSqlDatabaseProxy* target = FDataBase->GetDatabase(aTargetDatabase);
  if (target == nullptr || target->ServerDatabase() == nullptr) throw EzvSqlTableProxyException(zvrcInvalidParameter);
  if (aNewTableName.empty()) throw EzvInternalSQLException(u"The new table has no name");
  const bool statementTemporary = zvTableNameIsTempStatement(aNewTableName);
  if (statementTemporary) {
    int32_t index = -1;
    if (target->TempTables()->Find(aNewTableName, index))
      throw EzvSqlProxyException(zvFormat(u"Temporary table \"%s\" already exists", {aNewTableName}));
    if (IsReservedTableName(aNewTableName))
      throw EzvSqlProxyException(u"\"" + aNewTableName + u"\" is a reserved table name");
  }

  std::unique_ptr<TzvDataDictionary, TzvSqlDictionaryFree> dictionary(new TzvDataDictionary());
  // All changes below are made to this copy, so the source table's dictionary stays as it is.
  dictionary->Assign(stpCursor->Dictionary());
  if (aThinCopy) {
    dictionary->RemoveIndicesDescriptor();
    // Runs from the last to the first, because removing an entry moves the later ones down and a
    // forward loop would step over the next one.
    if (TzvCustomDescsDescriptor* customs = dictionary->CustomDescsDescriptor(); customs != nullptr)
      for (int32_t i = customs->CustomCount() - 1; i >= 0; --i)
        if (zvSameTextAscii(customs->CustomDescriptor(i)->Name(), u"RefIntegrity")) customs->RemoveCustom(i);
    // Removing the indices descriptor took the sequential access index with it; a persistent table
    // gets that one back, a statement temporary table does not.
    if (!statementTemporary) {
      dictionary->EnsureIndicesDescriptor()->AddIndex(TzvString(zvcSequentialAccessIndexName), 0, TzvIndexDups::idNone,
                                                      TzvString(zvcSequentialAccessIndexName),
                                                      &TzvRefKeyDescriptor::zvClassInfo);
    }
  }
  RenameDictionaryFields(dictionary.get(), aNewColumnNames);
  for (int32_t i = 0; i < dictionary->FieldsDescriptor()->FieldCount(); ++i)
    dictionary->FieldsDescriptor()->FieldDescriptor(i)->SetDesc(TzvString());

  // Copies the records into aCursor's table (BLOBs in full).
  auto copyInto = [&](TzvAbstractCursor* aCursor) {
    if (const TzvResult copied = stpCursor->CopyRecords(aCursor, TzvBlobCopyMode::zvbcmCopyFull, 0); copied != 0)
      throw EzvSqlDatabaseProxyException(copied);
  };

  if (statementTemporary) {
    // The remaining time is clamped at 0 before the cast, since a negative value would turn into a
    // huge unsigned timeout: -5 would become 4294967291.
    TzvSqlAbstractCursor* cursor = target->ServerDatabase()->sadCreateResultSet(
        dictionary.get(), static_cast<uint32_t>(std::max(zvGetRemainingTime(), 0)));
    if (cursor == nullptr) throw EzvSqlDatabaseProxyException(zvrcInvalidParameter);
    try {
      if (aCopyData) copyInto(cursor);
    } catch (...) {
      cursor->Free();
      throw;
    }
    // The cursor gets its name only after the rows are in, so a failed copy leaves no table under
    // aNewTableName.
    target->MakeTempFromCursor(aNewTableName, cursor);
    return;
  }

  // A persistent table: built and filled under a name of its own, then it takes the place of a table of the new
  // name, so that a failure leaves that table whole.
  TzvSqlAbstractDatabase* database = target->ServerDatabase();
  TzvString building;
  // Takes the first free name: for a table T, with T$0 already present, this gives T$1.
  for (int32_t n = 0;; ++n) {
    building = aNewTableName + u"$" + zvIntToDecStr(n);
    if (!target->TableExists(building, TzvString())) break;
  }
  auto build = [&](const TzvString& aName) {
    // The message names the table that was asked for, even when the one being built bears the
    // interim name.
    if (const TzvResult built =
            database->TableBuild(false, aName, TzvString(), dictionary.get(), TzvTableScope::tsPersistent, false);
        built != 0)
      throw EzvSqlDatabaseProxyException(built, zvGetErrorString(built) + u" (Tablename: " + aNewTableName + u")");
  };
  const bool replaces = target->TableExists(aNewTableName, TzvString());
  // The interim name is needed only when there is a table to replace; otherwise the table is built
  // under its final name at once.
  const TzvString name = replaces ? building : aNewTableName;
  build(name);
  try {
    if (aCopyData) {
      // Opened for exclusive writing and held only within this block, so the proxy is freed before
      // the rename below.
      TzvSqlNewTable table(target->TableByName(nullptr, TzvString(), name, TzvString(),
                                               TzvSqlOpenmode::somWriteExclusive, false, TzvString()));
      if (table == nullptr)
        throw EzvInternalSQLException(
            zvFormat(u"Internal error: Unable to open newly created table \"%s\"", {aNewTableName}));
      copyInto(table->Cursor());
    }
    if (replaces) {
      if (const TzvResult deleted = target->DeleteTableEx(aNewTableName); deleted != 0)
        throw EzvSqlDatabaseProxyException(deleted);
      if (const TzvResult renamed = database->TableRename(name, aNewTableName, TzvString()); renamed != 0)
        throw EzvSqlDatabaseProxyException(renamed);
    }
  } catch (...) {
    // The result is not looked at, so that the error being handled is the one the caller receives.
    target->DeleteTableEx(name);
    throw;
  }
}

void TzvSqlTableProxy::Empty() {
  if (const TzvResult result = stpCursor->sbcDeleteRecords(); result != 0) throw EzvSqlTableProxyException(result);
}

// Empties the table through the server cursor's own call where it can. The exact class is asked
// for, not a dynamic_cast, so a cursor of a derived class takes the plain path through Empty and
// gives false.
bool TzvSqlTableProxy::EmptyDroppedOnRollback() {
  auto* cursor = stpCursor != nullptr && typeid(*stpCursor) == typeid(TzvServerTableCursor)
                     ? static_cast<TzvServerTableCursor*>(stpCursor)
                     : nullptr;
  if (cursor == nullptr) {
    Empty();
    return false;
  }
  bool stays = false;
  if (const TzvResult result = cursor->stcDeleteRecordsDroppedOnRollback(stays); result != 0)
    throw EzvSqlTableProxyException(result);
  return stays;
}

// Begins a refill whose emptying is put off. A true result means the old rows are still to be
// removed: SettleRefill does that, while EndDroppedOnRollback only forgets it. False without any
// change is the answer for another class of cursor or while batch posting is on.
bool TzvSqlTableProxy::BeginPrivateRefill() {
  if (stpCursor == nullptr || typeid(*stpCursor) != typeid(TzvServerTableCursor) || BatchPostMode) return false;
  // With a BLOB column the rows go one by one (BeginBatchPostMode): the emptying waits for the first of them (Post).
  bool stays = false;
  if (const TzvResult result = static_cast<TzvServerTableCursor*>(stpCursor)->stcBeginPrivateRefill(stays);
      result != 0)
    throw EzvSqlTableProxyException(result);
  fRefillPending = stays;
  return stays;
}

void TzvSqlTableProxy::SettleRefill() {
  if (!fRefillPending) return;
  // Cleared before the call, so the emptying is tried once even if it raises, and later calls
  // return at once. The cast below relies on the flag being set only by BeginPrivateRefill, after
  // its check of the cursor's class.
  fRefillPending = false;
  if (const TzvResult result = static_cast<TzvServerTableCursor*>(stpCursor)->stcEmptyRefill(); result != 0)
    throw EzvSqlTableProxyException(result);
}

// An emptying still pending is dropped, not carried out. The class is tested again because this
// may be called for a table that never began a refill.
void TzvSqlTableProxy::EndDroppedOnRollback(bool aCommitted) noexcept {
  fRefillPending = false;
  if (stpCursor != nullptr && typeid(*stpCursor) == typeid(TzvServerTableCursor))
    static_cast<TzvServerTableCursor*>(stpCursor)->stcEndPrivateChanges(aCommitted);
}

// Takes over the cursor of aSourceTable and frees that proxy, so the caller must not use it
// afterwards. Field proxies already handed out by this table stay valid, as they are rebound
// rather than made anew.
void TzvSqlTableProxy::TransplantCursorFrom(TzvSqlTableProxy* aSourceTable) {
  SetCloseNotification(nullptr);
  aSourceTable->SetCloseNotification(nullptr);
  // A swap and not an assignment: the old cursor moves into the source proxy and goes with it when
  // that is freed. The monitor has to move together with its cursor.
  std::swap(stpCursor, aSourceTable->stpCursor);
  std::swap(stpCursorMonitor, aSourceTable->stpCursorMonitor);
  fFields = stpCursor->FieldsDescriptor();
  aSourceTable->fFields = aSourceTable->stpCursor != nullptr ? aSourceTable->stpCursor->FieldsDescriptor() : nullptr;
  // Copied by value, because the source proxy is gone by the time the index is selected.
  const TzvString sourceIndex = aSourceTable->CurIndex;
  aSourceTable->SetOwner(nullptr);
  aSourceTable->Free();
  // Field proxies not made yet are made over the new cursor when first asked.
  if (!fFieldListPending)
    for (int32_t i = 0; i < FieldCount(); ++i) FieldNC(i)->RebindCursor(stpCursor, fFields);
  // CurIndex still holds a name that belonged to the old cursor. The placeholder keeps it from
  // matching the name given to SetIndex below, which has to act on the new cursor.
  CurIndex = u"MustMatchNoIndex";
  fExternalIndexTable = nullptr;
  // The marker for an unknown index is no name that can be selected, so it becomes the empty name,
  // meaning no index.
  SetIndex(sourceIndex == zvSqlUnknownIndexName ? TzvString() : sourceIndex);
}
