/*
 * Gives message ids their log names, tells which ids may stand for one another in a reply, and
 * reads request bodies. The name table is fixed data searched by id. The compatibility table is
 * built by the first start call and removed by the last stop; in between, a registered hook can
 * turn a compatible reply id back into the id that was requested. Bodies are read in two ways:
 * typed readers take the leading object id on construction and go on field by field, while views
 * address packed bytes by offset without copying them.
 */
#include "zvstMessages.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllTransport.h"
#include "zvllWideString.h"

namespace {

// clang-format off
const std::vector<TzvMessageInfo> zvstCatalogueTable = {
    {zvnmSessionAliasAdd, u"SessionAliasAdd"},
    {zvnmSessionAliasDelete, u"SessionAliasDelete"},
    {zvnmSessionAliasModify, u"SessionAliasModify"},
    {zvnmSessionAliasGetList, u"SessionAliasGetList"},
    {zvnmSessionAliasGetPath, u"SessionAliasGetPath"},
    {zvnmSessionAliasAdd3, u"SessionAliasAdd3"},
    {zvnmSessionAliasDelete3, u"SessionAliasDelete3"},
    {zvnmSessionAliasModify3, u"SessionAliasModify3"},
    {zvnmSessionAliasGetPath3, u"SessionAliasGetPath3"},
    {zvnmSessionCloseInactiveFolders, u"SessionCloseInactiveFolders"},
    {zvnmSessionCloseInactiveTables, u"SessionCloseInactiveTables"},
    {zvnmSessionDatabaseOpen, u"SessionDatabaseOpen"},
    {zvnmSessionDatabaseOpen2, u"SessionDatabaseOpen2"},
    {zvnmSessionGetRegisteredEngines, u"SessionGetRegisteredEngines"},
    {zvnmSessionPasswordAdd, u"SessionPasswordAdd"},
    {zvnmSessionPasswordRemove, u"SessionPasswordRemove"},
    {zvnmSessionPasswordRemoveAll, u"SessionPasswordRemoveAll"},
    {zvnmSessionTransContextCreate, u"SessionTransContextCreate"},
    {zvnmSessionTableStreamRead, u"SessionTableStreamRead"},
    {zvnmSessionTableStreamWrite, u"SessionTableStreamWrite"},
    {zvnmSessionTableExists, u"SessionTableExists"},
    {zvnmSessionSetTimeout, u"SessionSetTimeout"},
    {zvnmSessionFailed, u"SessionFailed"},
    {zvnmSessionFailedPermanent, u"SessionFailedPermanent"},
    {zvnmSessionOptionClear, u"SessionOptionClear"},
    {zvnmSessionOptionSet, u"SessionOptionSet"},
    {zvnmSessionOptionGet, u"SessionOptionGet"},
    {zvnmSessionOptionGetEffective, u"SessionOptionGetEffective"},
    {zvnmSessionOptionList, u"SessionOptionList"},
    {zvnmSessionOptionListEffective, u"SessionOptionListEffective"},
    {zvnmSessionSetTimeoutBatch, u"SessionSetTimeoutBatch"},
    {zvnmDatabaseTransactionStart, u"DatabaseTransactionStart"},
    {zvnmDatabaseTransactionStartWith, u"DatabaseTransactionStartWith"},
    {zvnmDatabaseTransactionCommit, u"DatabaseTransactionCommit"},
    {zvnmDatabaseTransactionRollback, u"DatabaseTransactionRollback"},
    {zvnmDatabaseTransactionCorrupted, u"DatabaseTransactionCorrupted"},
    {zvnmDatabaseTransactionGetLevel, u"DatabaseTransactionGetLevel"},
    {zvnmDatabaseTableBuild, u"DatabaseTableBuild"},
    {zvnmDatabaseTablePack, u"DatabaseTablePack"},
    {zvnmDatabaseTableRebuildIndex, u"DatabaseTableRebuildIndex"},
    {zvnmDatabaseTableRestructure, u"DatabaseTableRestructure"},
    {zvnmDatabaseTableAddIndex, u"DatabaseTableAddIndex"},
    {zvnmDatabaseTableDropIndex, u"DatabaseTableDropIndex"},
    {zvnmDatabaseTableRename, u"DatabaseTableRename"},
    {zvnmDatabaseTableDelete, u"DatabaseTableDelete"},
    {zvnmDatabaseTableEmpty, u"DatabaseTableEmpty"},
    {zvnmDatabaseTableRecover, u"DatabaseTableRecover"},
    {zvnmDatabaseTableChangePassword, u"DatabaseTableChangePassword"},
    {zvnmDatabaseTableBackup, u"DatabaseTableBackup"},
    {zvnmDatabaseTableVerifyChecksum, u"DatabaseTableVerifyChecksum"},
    {zvnmDatabaseTableAddField, u"DatabaseTableAddField"},
    {zvnmDatabaseTableExists, u"DatabaseTableExists"},
    {zvnmDatabaseTableGetDictionary, u"DatabaseTableGetDictionary"},
    {zvnmDatabaseTableGetList, u"DatabaseTableGetList"},
    {zvnmnmDatabaseTableAutoIncGet, u"nmDatabaseTableAutoIncGet"},
    {zvnmDatabaseGetChangedTables, u"DatabaseGetChangedTables"},
    {zvnmDatabaseCursorOpen, u"DatabaseCursorOpen"},
    {zvnmDatabaseCursorOpen2, u"DatabaseCursorOpen2"},
    {zvnmDatabaseCursorOpen3, u"DatabaseCursorOpen3"},
    {zvnmDatabaseCursorOpen4, u"DatabaseCursorOpen4"},
    {zvnmDatabaseCursorOpenCached, u"DatabaseCursorOpenCached"},
    {zvnmDatabaseStatementAlloc, u"DatabaseStatementAlloc"},
    {zvnmDatabaseStatementExecDirect, u"DatabaseStatementExecDirect"},
    {zvnmDatabaseGetFreeSpace, u"DatabaseGetFreeSpace"},
    {zvnmDatabaseGetPath, u"DatabaseGetPath"},
    {zvnmDatabaseGetPath3, u"DatabaseGetPath3"},
    {zvnmDatabaseTableStreamRead, u"DatabaseTableStreamRead"},
    {zvnmDatabaseTableStreamWrite, u"DatabaseTableStreamWrite"},
    {zvnmDatabaseSetTimeout, u"DatabaseSetTimeout"},
    {zvnmDatabaseOptionClear, u"DatabaseOptionClear"},
    {zvnmDatabaseOptionSet, u"DatabaseOptionSet"},
    {zvnmDatabaseOptionGet, u"DatabaseOptionGet"},
    {zvnmDatabaseOptionGetEffective, u"DatabaseOptionGetEffective"},
    {zvnmDatabaseOptionList, u"DatabaseOptionList"},
    {zvnmDatabaseOptionListEffective, u"DatabaseOptionListEffective"},
    {zvnmDatabaseClose, u"DatabaseClose"},
    {zvnmCursorSetToBegin, u"CursorSetToBegin"},
    {zvnmCursorSetToCursor, u"CursorSetToCursor"},
    {zvnmCursorSetToEnd, u"CursorSetToEnd"},
    {zvnmCursorSetToFilter, u"CursorSetToFilter"},
    {zvnmCursorSetToBegin2, u"CursorSetToBegin2"},
    {zvnmCursorSetToEnd2, u"CursorSetToEnd2"},
    {zvnmCursorSetToCursor2, u"CursorSetToCursor2"},
    {zvnmCursorGetBookmark, u"CursorGetBookmark"},
    {zvnmCursorCompareBookmarks, u"CursorCompareBookmarks"},
    {zvnmCursorSetToBookmark, u"CursorSetToBookmark"},
    {zvnmCursorSetToBookmark2, u"CursorSetToBookmark2"},
    {zvnmCursorRecNoGet, u"CursorRecNoGet"},
    {zvnmCursorRecNoSet, u"CursorRecNoSet"},
    {zvnmCursorRecNoSet2, u"CursorRecNoSet2"},
    {zvnmCursorRecNoGet2, u"CursorRecNoGet2"},
    {zvnmCursorRecordGet, u"CursorRecordGet"},
    {zvnmCursorRecordGetNext, u"CursorRecordGetNext"},
    {zvnmCursorRecordGetPrior, u"CursorRecordGetPrior"},
    {zvnmCursorRecordInsert, u"CursorRecordInsert"},
    {zvnmCursorRecordModify, u"CursorRecordModify"},
    {zvnmCursorRecordDelete, u"CursorRecordDelete"},
    {zvnmCursorRecordDelete2, u"CursorRecordDelete2"},
    {zvnmCursorRecordModify2, u"CursorRecordModify2"},
    {zvnmCursorRecordInsert2, u"CursorRecordInsert2"},
    {zvnmCursorRecordInsert3, u"CursorRecordInsert3"},
    {zvnmCursorRecordModify3, u"CursorRecordModify3"},
    {zvnmCursorRecordDelete3, u"CursorRecordDelete3"},
    {zvnmCursorRecordIsLocked, u"CursorRecordIsLocked"},
    {zvnmCursorRecordLockRelease, u"CursorRecordLockRelease"},
    {zvnmCursorRecordLockRelease2, u"CursorRecordLockRelease2"},
    {zvnmCursorRecordLockRelease3, u"CursorRecordLockRelease3"},
    {zvnmCursorAutoIncGet, u"CursorAutoIncGet"},
    {zvnmCursorAutoIncSet, u"CursorAutoIncSet"},
    {zvnmCursorFilterAddCustom, u"CursorFilterAddCustom"},
    {zvnmCursorFilterSetTimeout, u"CursorFilterSetTimeout"},
    {zvnmCursorFilterActivate, u"CursorFilterActivate"},
    {zvnmCursorFilterDeactivate, u"CursorFilterDeactivate"},
    {zvnmCursorFilterRemove, u"CursorFilterRemove"},
    {zvnmCursorFilterAction, u"CursorFilterAction"},
    {zvnmCursorFilterAddCustom2, u"CursorFilterAddCustom2"},
    {zvnmCursorFilterReplaceCustom, u"CursorFilterReplaceCustom"},
    {zvnmCursorKeyFilterAddCustom, u"CursorKeyFilterAddCustom"},
    {zvnmCursorKeyFilterActivate, u"CursorKeyFilterActivate"},
    {zvnmCursorKeyFilterDeactivate, u"CursorKeyFilterDeactivate"},
    {zvnmCursorKeyFilterRemove, u"CursorKeyFilterRemove"},
    {zvnmCursorSwitchToIndex, u"CursorSwitchToIndex"},
    {zvnmCursorGetIndexID, u"CursorGetIndexID"},
    {zvnmCursorSetToKey, u"CursorSetToKey"},
    {zvnmCursorRecordGetForKey, u"CursorRecordGetForKey"},
    {zvnmCursorRangeReset, u"CursorRangeReset"},
    {zvnmCursorRangeSet, u"CursorRangeSet"},
    {zvnmCursorCompareKeys, u"CursorCompareKeys"},
    {zvnmCursorSwitchToIndex3, u"CursorSwitchToIndex3"},
    {zvnmCursorSwitchToIndex4, u"CursorSwitchToIndex4"},
    {zvnmCursorSetToKey2, u"CursorSetToKey2"},
    {zvnmCursorRangeSet2, u"CursorRangeSet2"},
    {zvnmCursorRangeReset2, u"CursorRangeReset2"},
    {zvnmCursorRecordGetForKeyBatch, u"CursorRecordGetForKeyBatch"},
    {zvnmCursorSwitchToIndex5, u"CursorSwitchToIndex5"},
    {zvnmCursorRecordGetBatch, u"CursorRecordGetBatch"},
    {zvnmCursorRecordInsertBatch, u"CursorRecordInsertBatch"},
    {zvnmCursorCopyRecords, u"CursorCopyRecords"},
    {zvnmCursorDeleteRecords, u"CursorDeleteRecords"},
    {zvnmCursorRecordGetBatch2, u"CursorRecordGetBatch2"},
    {zvnmCursorCopyRecordsEx, u"CursorCopyRecords"},
    {zvnmCursorBlobCreate, u"CursorBlobCreate"},
    {zvnmCursorBlobCreateFile, u"CursorBlobCreateFile"},
    {zvnmCursorBlobDelete, u"CursorBlobDelete"},
    {zvnmCursorBlobFree, u"CursorBlobFree"},
    {zvnmCursorBlobRead, u"CursorBlobRead"},
    {zvnmCursorBlobWrite, u"CursorBlobWrite"},
    {zvnmCursorBlobTruncate, u"CursorBlobTruncate"},
    {zvnmCursorBlobGetLength, u"CursorBlobGetLength"},
    {zvnmCursorBlobGetLengthEx, u"CursorBlobGetLengthEx"},
    {zvnmCursorBlobReplace, u"CursorBlobReplace"},
    {zvnmCursorBlobsCancel, u"CursorBlobsCancel"},
    {zvnmCursorBlobBatchProcess, u"CursorBlobBatchProcess"},
    {zvnmCursorTableStreamGetList, u"CursorTableStreamGetList"},
    {zvnmCursorTableStreamWrite, u"CursorTableStreamWrite"},
    {zvnmCursorTableStreamRead, u"CursorTableStreamRead"},
    {zvnmCursorTableStreamDelete, u"CursorTableStreamDelete"},
    {zvnmCursorTableStreamDelete3, u"CursorTableStreamDelete3"},
    {zvnmCursorTableStreamRead3, u"CursorTableStreamRead3"},
    {zvnmCursorTableStreamGetList3, u"CursorTableStreamGetList3"},
    {zvnmCursorTableIsLocked, u"CursorTableIsLocked"},
    {zvnmCursorTableLockAcquire, u"CursorTableLockAcquire"},
    {zvnmCursorTableLockRelease, u"CursorTableLockRelease"},
    {zvnmCursorDuplicate, u"CursorDuplicate"},
    {zvnmCursorChangePassword, u"CursorChangePassword"},
    {zvnmCursorGetRecordCount, u"CursorGetRecordCount"},
    {zvnmCursorGetRecordCountAsync, u"CursorGetRecordCountAsync"},
    {zvnmCursorGetRecordCountEx, u"CursorGetRecordCountEx"},
    {zvnmCursorGetRecordCountExAsync, u"CursorGetRecordCountExAsync"},
    {zvnmCursorContainsLSNRefNr, u"CursorContainsLSNRefNr"},
    {zvnmCursorGetDeletedRecord, u"CursorGetDeletedRecord"},
    {zvnmCursorSetTimeout, u"CursorSetTimeout"},
    {zvnmCursorOptionClear, u"CursorOptionClear"},
    {zvnmCursorOptionSet, u"CursorOptionSet"},
    {zvnmCursorOptionGet, u"CursorOptionGet"},
    {zvnmCursorOptionGetEffective, u"CursorOptionGetEffective"},
    {zvnmCursorOptionList, u"CursorOptionList"},
    {zvnmCursorOptionListEffective, u"CursorOptionListEffective"},
    {zvnmCursorClose, u"CursorClose"},
    {zvnmStatementPrepare, u"StatementPrepare"},
    {zvnmStatementExec, u"StatementExec"},
    {zvnmStatementSetParams, u"StatementSetParams"},
    {zvnmStatementGetParams, u"StatementGetParams"},
    {zvnmStatementSetTimeout, u"StatementSetTimeout"},
    {zvnmStatementOptionClear, u"StatementOptionClear"},
    {zvnmStatementOptionSet, u"StatementOptionSet"},
    {zvnmStatementOptionGet, u"StatementOptionGet"},
    {zvnmStatementOptionGetEffective, u"StatementOptionGetEffective"},
    {zvnmStatementOptionList, u"StatementOptionList"},
    {zvnmStatementOptionListEffective, u"StatementOptionListEffective"},
    {zvnmStatementClose, u"StatementClose"},
    {zvnmTaskGetStatus, u"TaskGetStatus"},
    {zvnmTaskCancel, u"TaskCancel"},
    {zvnmTaskGetStatus30500, u"TaskGetStatus30500"},
    {zvnmTaskOptionClear, u"TaskOptionClear"},
    {zvnmTaskOptionSet, u"TaskOptionSet"},
    {zvnmTaskOptionGet, u"TaskOptionGet"},
    {zvnmTaskOptionGetEffective, u"TaskOptionGetEffective"},
    {zvnmTaskOptionList, u"TaskOptionList"},
    {zvnmTaskOptionListEffective, u"TaskOptionListEffective"},
    {zvnmTaskClose, u"TaskClose"},
    {zvnmDatabaseTablePack2, u"DatabaseTablePack2"},
    {zvnmDatabaseTableRebuildIndex2, u"DatabaseTableRebuildIndex2"},
    {zvnmDatabaseTableRestructure2, u"DatabaseTableRestructure2"},
    {zvnmDatabaseTableDropIndex2, u"DatabaseTableDropIndex2"},
    {zvnmDatabaseTableRename2, u"DatabaseTableRename2"},
    {zvnmDatabaseTableDelete2, u"DatabaseTableDelete2"},
    {zvnmDatabaseTableEmpty2, u"DatabaseTableEmpty2"},
    {zvnmDatabaseTableRecover2, u"DatabaseTableRecover2"},
    {zvnmDatabaseTableExists2, u"DatabaseTableExists2"},
    {zvnmDatabaseTableGetDictionary2, u"DatabaseTableGetDictionary2"},
    {zvnmDatabaseTableGetDictionaryCached, u"DatabaseTableGetDictionaryCached"},
    {zvnmCursorSetToBeginCached, u"CursorSetToBeginCached"},
    {zvnmCursorSetToEndCached, u"CursorSetToEndCached"},
    {zvnmCursorSetToCursorCached, u"CursorSetToCursorCached"},
    {zvnmCursorSetToBookmarkCached, u"CursorSetToBookmarkCached"},
    {zvnmCursorRecNoSetCached, u"CursorRecNoSetCached"},
    {zvnmCursorRecordGetCached, u"CursorRecordGetCached"},
    {zvnmCursorRecordGetNextCached, u"CursorRecordGetNextCached"},
    {zvnmCursorRecordGetPriorCached, u"CursorRecordGetPriorCached"},
    {zvnmCursorRecordDeleteCached, u"CursorRecordDeleteCached"},
    {zvnmCursorRecordDeleteCached2, u"CursorRecordDeleteCached2"},
    {zvnmCursorRecordLockReleaseCached, u"CursorRecordLockReleaseCached"},
    {zvnmCursorRecordGetForKeyCached, u"CursorRecordGetForKeyCached"},
    {zvnmCursorSetToKeyCached, u"CursorSetToKeyCached"},
    {zvnmCursorRangeSetCached, u"CursorRangeSetCached"},
    {zvnmCursorRangeResetCached, u"CursorRangeResetCached"},
    {zvnmCursorRecordGetForKeyBatchCached, u"CursorRecordGetForKeyBatchCached"},
    {zvnmCursorRecordGetBatchCached, u"CursorRecordGetBatchCached"},
    {zvnmCursorBlobCreate2, u"CursorBlobCreate2"},
    {zvnmCursorBlobCreateFile2, u"CursorBlobCreateFile2"},
    {zvnmCursorBlobDelete2, u"CursorBlobDelete2"},
    {zvnmCursorBlobFree2, u"CursorBlobFree2"},
    {zvnmCursorBlobRead2, u"CursorBlobRead2"},
    {zvnmCursorBlobWrite2, u"CursorBlobWrite2"},
    {zvnmCursorBlobTruncate2, u"CursorBlobTruncate2"},
    {zvnmCursorBlobGetLength2, u"CursorBlobGetLength2"},
    {zvnmCursorBlobReadSnapshoted, u"CursorBlobReadSnapshoted"},
    {zvnmTransContextTransactionStart, u"TransContextTransactionStart"},
    {zvnmTransContextTransactionStartWith, u"TransContextTransactionStartWith"},
    {zvnmTransContextTransactionCommit, u"TransContextTransactionCommit"},
    {zvnmTransContextTransactionRollback, u"TransContextTransactionRollback"},
    {zvnmTransContextTransactionCorrupted, u"TransContextTransactionCorrupted"},
    {zvnmTransContextTransactionGetLevel, u"TransContextTransactionGetLevel"},
    {zvnmTransContextTransactionStart2, u"TransContextTransactionStart2"},
    {zvnmTransContextTransactionStartWith2, u"TransContextTransactionStartWith2"},
    {zvnmTransContextTransactionCommit2, u"TransContextTransactionCommit2"},
    {zvnmTransContextTransactionRollback2, u"TransContextTransactionRollback2"},
    {zvnmTransContextTransactionCorrupted2, u"TransContextTransactionCorrupted2"},
    {zvnmTransContextTransactionGetLevel2, u"TransContextTransactionGetLevel2"},
    {zvnmTransContextSetTimeout, u"TransContextSetTimeout"},
    {zvnmTransContextOptionClear, u"TransContextOptionClear"},
    {zvnmTransContextOptionSet, u"TransContextOptionSet"},
    {zvnmTransContextOptionGet, u"TransContextOptionGet"},
    {zvnmTransContextOptionGetEffective, u"TransContextOptionGetEffective"},
    {zvnmTransContextOptionList, u"TransContextOptionList"},
    {zvnmTransContextOptionListEffective, u"TransContextOptionListEffective"},
    {zvnmTransContextClose, u"TransContextClose"},
    {zvnmCursorBlobCreate3, u"CursorBlobCreate3"},
    {zvnmCursorBlobCreateFile3, u"CursorBlobCreateFile3"},
    {zvnmCursorBlobDelete3, u"CursorBlobDelete3"},
    {zvnmCursorBlobFree3, u"CursorBlobFree3"},
    {zvnmCursorBlobRead3, u"CursorBlobRead3"},
    {zvnmCursorBlobWrite3, u"CursorBlobWrite3"},
    {zvnmCursorBlobTruncate3, u"CursorBlobTruncate3"},
    {zvnmCursorBlobGetLength3, u"CursorBlobGetLength3"},
    {zvnmCursorBlobReadSnapshoted2, u"CursorBlobReadSnapshoted2"},
    {zvnmDatabaseCloseV1, u"DatabaseCloseV1"},
};
// clang-format on

// The compatible-id table: index = message id, each entry the ids compatible with it. Written only by
// zvstMessagesStart / zvstMessagesStop.
std::vector<std::vector<TzvMsgID>>* zvstCompatibleTable = nullptr;
// Serialises start and stop, covering the count, the table pointer and the hook registration. The
// lookups do not take it, so the last stop belongs after the last lookup.
std::mutex zvstStartLock;
// Number of starts not yet matched by a stop. The table exists while this is above zero.
int32_t zvstStartCount = 0;

// Records one direction only: aOther becomes acceptable for aMsgID, not the reverse. An id is not
// listed as compatible with itself, and a repeated pair adds nothing.
void zvstAddCompatible(std::vector<std::vector<TzvMsgID>>& aTable, TzvMsgID aMsgID, TzvMsgID aOther) {
  if (aMsgID == aOther) return;
  // The id is the index, so the table needs one slot more than the highest id: 2305 needs a size
  // of 2306. Ids without partners in between get empty lists.
  if (aTable.size() <= aMsgID) aTable.resize(static_cast<size_t>(aMsgID) + 1);
  // The reference is taken after the resize, because growing the outer vector may move the inner
  // lists.
  std::vector<TzvMsgID>& list = aTable[aMsgID];
  if (std::find(list.begin(), list.end(), aOther) == list.end()) list.push_back(aOther);
}

} // namespace

// The order inside an entry follows no numeric rule: 2321 stands before 2305, but 2309 stands
// before 2325. Several entries may also name the same second id, as the four for 819 do (820, 825,
// 2099 and 2100). The compatibility table is not built from this list. The count is fixed in the
// array type, so a larger count without a matching entry would compile and leave a zero-filled one
// at the end.
const std::array<TzvSharedMsgID, zvstSharedMsgIDCount> zvstSharedMsgIDs = {{
    {2321, 2305}, {2322, 2306}, {2323, 2307}, {2324, 2308}, {2309, 2325}, {2310, 2326}, {2053, 773}, {2055, 775},
    {2054, 774},  {2068, 788},  {894, 889},   {793, 790},   {2173, 893},  {891, 886},   {2181, 901}, {2082, 2081},
    {2083, 2081}, {822, 817},   {823, 817},   {820, 819},   {825, 819},   {2099, 819},  {2100, 819}, {835, 834},
    {2116, 834},  {2170, 890},  {2164, 884},  {2172, 892},  {2171, 886},  {1829, 1826},
}};

// Each pair is applied in both directions by zvstMessagesStart, so the order within a pair does
// not matter. No constant appears in two pairs, which gives each listed id exactly one partner. If
// the count were raised without a new row, the extra pair would be two zeros; equal ids are
// skipped, so it would have no effect.
const std::array<std::array<TzvMsgID, 2>, zvstCompatibleMsgIDPairCount> zvstCompatibleMsgIDPairs = {{
    {zvnmCursorSetToBegin, zvnmCursorSetToBegin2},
    {zvnmCursorSetToEnd, zvnmCursorSetToEnd2},
    {zvnmCursorSetToBookmark, zvnmCursorSetToBookmark2},
    {zvnmCursorRecordModify, zvnmCursorRecordModify2},
    {zvnmCursorRecordDelete, zvnmCursorRecordDelete2},
    {zvnmCursorRecordLockRelease, zvnmCursorRecordLockRelease2},
    {zvnmCursorSwitchToIndex3, zvnmCursorSwitchToIndex4},
    {zvnmCursorSetToKey, zvnmCursorSetToKey2},
    {zvnmCursorRangeSet, zvnmCursorRangeSet2},
    {zvnmCursorRangeReset, zvnmCursorRangeReset2},
    {zvnmCursorSetToCursor, zvnmCursorSetToCursor2},
    {zvnmCursorRecNoSet, zvnmCursorRecNoSet2},
    {zvnmCursorRecordGet, zvnmCursorRecordGetCached},
    {zvnmCursorRecordGetNext, zvnmCursorRecordGetNextCached},
    {zvnmCursorRecordGetPrior, zvnmCursorRecordGetPriorCached},
}};

// Hands out the static table itself, not a copy. Its entries are in the order the name search
// depends on.
const std::vector<TzvMessageInfo>& zvstMessageCatalogue() {
  return zvstCatalogueTable;
}

// Returns an empty view for an id that has no entry. A name does not always match its constant and
// is not unique: zvnmCursorCopyRecordsEx and zvnmCursorCopyRecords both give "CursorCopyRecords".
// It is therefore fit for display, not for finding an id.
std::u16string_view zvstMessageName(TzvMsgID aMsgID) noexcept {
  // The binary search needs the table in ascending id order. A new entry goes where its number
  // belongs, not beside related names: zvnmDatabaseTablePack2 stands after the task entries, far
  // from zvnmDatabaseTablePack. An entry out of order could make its own id, or others, impossible
  // to find.
  auto it = std::lower_bound(zvstCatalogueTable.begin(), zvstCatalogueTable.end(), aMsgID,
                             [](const TzvMessageInfo& aInfo, TzvMsgID aID) { return aInfo.miID < aID; });
  // lower_bound stops at the first entry whose id is not below the one asked for. For an unlisted
  // id that is the next higher entry, or the end of the table. Asking for 2311, between the two
  // groups of transaction operations, stops at 2321, and only the comparison keeps that name from
  // being returned.
  if (it == zvstCatalogueTable.end() || it->miID != aMsgID) return {};
  return it->miName;
}

bool zvstIsCompatibleMsgID(TzvMsgID aMsgID, TzvMsgID aOtherMsgID) noexcept {
  // Equal ids answer false: the question is whether a different id is acceptable, so a caller who
  // also accepts the same id must test for that separately.
  if (aMsgID == aOtherMsgID) return false;
  const auto* table = zvstCompatibleTable;
  // Before the first start and after the last stop nothing is compatible. An id beyond the table
  // had no partner when it was built. With the table in place, zvnmCursorSetToBegin and
  // zvnmCursorSetToBegin2 give true in either order.
  if (table == nullptr || aMsgID >= table->size()) return false;
  const std::vector<TzvMsgID>& list = (*table)[aMsgID];
  return std::find(list.begin(), list.end(), aOtherMsgID) != list.end();
}

// Returns a copy, which stays valid after zvstMessagesStop has deleted the table. Empty means no
// partners, or no table.
std::vector<TzvMsgID> zvstCompatibleMsgIDs(TzvMsgID aMsgID) {
  const auto* table = zvstCompatibleTable;
  if (table == nullptr || aMsgID >= table->size()) return {};
  return (*table)[aMsgID];
}

// Rewrites the reply id only if it is a listed partner of the request id: a request
// zvnmCursorSetToKey2 answered as zvnmCursorSetToKey ends up with zvnmCursorSetToKey2. Any other
// mismatch is left as it is, so the caller can still detect it.
void zvFixCompatibleMsgID(TzvMsgID aRequestMsgID, TzvMsgID& aReplyMsgID) noexcept {
  if (aReplyMsgID != aRequestMsgID && zvstIsCompatibleMsgID(aRequestMsgID, aReplyMsgID)) aReplyMsgID = aRequestMsgID;
}

void zvstMessagesStart() {
  std::lock_guard<std::mutex> guard(zvstStartLock);
  // Only the first start does the work; later ones just raise the count, and each needs its own
  // stop.
  if (zvstStartCount++ > 0) return;
  auto table = std::make_unique<std::vector<std::vector<TzvMsgID>>>();
  // Goes through every ordered combination of a pair. For ids a and b, (a,a) and (b,b) are dropped
  // by zvstAddCompatible, while (a,b) and (b,a) each add one entry. This is what makes
  // compatibility symmetric.
  for (const auto& group : zvstCompatibleMsgIDPairs)
    for (TzvMsgID a : group)
      for (TzvMsgID b : group)
        zvstAddCompatible(*table, a, b);
  // The table is complete before the pointer is published, and the hook is registered last. A hook
  // call therefore finds a filled table.
  zvstCompatibleTable = table.release();
  zvSetFixCompatibleMsgIDHook(&zvFixCompatibleMsgID);
}

void zvstMessagesStop() {
  std::lock_guard<std::mutex> guard(zvstStartLock);
  // A stop without a start is ignored: the left test ends the evaluation before the count could go
  // below zero. With two starts, the first stop lowers the count to 1 and returns, and the second
  // reaches 0 and goes on to the teardown.
  if (zvstStartCount == 0 || --zvstStartCount > 0) return;
  // The reverse of the start order: the hook is unregistered before the table it reads is deleted.
  // Clearing the pointer afterwards makes later lookups answer as if nothing were compatible and
  // lets a new start build the table again.
  zvSetFixCompatibleMsgIDHook(nullptr);
  delete zvstCompatibleTable;
  zvstCompatibleTable = nullptr;
}

// ---- request readers -----------------------------------------------------------------------------------------------

TzvDatabaseReader::TzvDatabaseReader(const TzvDataMessage* aDataMessage) : TzvDataMessageReader(aDataMessage) {
  // Reads the id during construction, so a handler finds DatabaseID filled and its first own read
  // yields the field behind it. Reading the id again in a handler would shift all later fields.
  // The cursor and transaction-context readers work the same way.
  ReadMessageHeader();
}
void TzvDatabaseReader::ReadMessageHeader() {
  DatabaseID = ReadInteger();
}

TzvCursorReader::TzvCursorReader(const TzvDataMessage* aDataMessage) : TzvDataMessageReader(aDataMessage) {
  ReadMessageHeader();
}
void TzvCursorReader::ReadMessageHeader() {
  CursorID = ReadInteger();
}

TzvTransContextReader::TzvTransContextReader(const TzvDataMessage* aDataMessage) : TzvDataMessageReader(aDataMessage) {
  ReadMessageHeader();
}
void TzvTransContextReader::ReadMessageHeader() {
  // TransContextStartWith takes the context id from this field and then reads the flags directly.
  TransContextID = ReadInteger();
}

// ---- request view --------------------------------------------------------------------------------------------------

void TzvRequestView::RaiseInvalid() {
  // Does not return. The checks below rely on this: whatever follows a call to it runs only for
  // values that passed. A handler that gets here has not sent its reply yet.
  throw EzvBaseException(zvrcInvalidParameter);
}

const uint8_t* TzvRequestView::Bytes(intptr_t aOffset, intptr_t aSize) const {
  Require(aOffset, aSize);
  // An empty block at the very end yields null, which also covers a message without data. In a
  // view of 10 bytes, Bytes(10, 0) is null, but Bytes(4, 0) points at byte 4. A caller should go
  // by the size and not take a non-null pointer as a sign of content.
  return aSize == 0 && aOffset == rvSize ? nullptr : rvData + aOffset;
}

// The part points into the same bytes and owns nothing, so it must not outlive the message. Its
// offsets count from its own start: offset 0 of Part(8, 4) is byte 8 of this view. A null data
// pointer stays null, with no offset added to it.
TzvRequestView TzvRequestView::Part(intptr_t aOffset, intptr_t aSize) const {
  Require(aOffset, aSize);
  TzvRequestView r;
  r.rvData = rvData == nullptr ? nullptr : rvData + aOffset;
  r.rvSize = aSize;
  return r;
}

TzvRequestView TzvRequestView::From(intptr_t aOffset) const {
  // Checks the offset before the subtraction, so that Part receives a proper remaining size. An
  // offset equal to the view's size is the limit and gives an empty part.
  Require(aOffset, 0);
  return Part(aOffset, rvSize - aOffset);
}

// For requests that begin with typed fields and end in packed bytes. It must be called after the
// last typed read, because the reader's current position becomes offset 0 of the result: with 12
// bytes consumed, the view starts at byte 12. The local view may go out of scope, since the result
// holds its own pointer.
TzvRequestView TzvRequestView::After(const TzvDataMessage* aMessage, TzvDataMessageReader& aReader) {
  TzvRequestView whole(aMessage);
  return whole.From(static_cast<intptr_t>(aReader.StreamForReading().Position()));
}

uint64_t TzvRequestView::UInt64(intptr_t aOffset) const {
  // Checks all 8 bytes at once, ahead of the two 4-byte reads.
  Require(aOffset, 8);
  // The low half comes first: halves of 1 and 2 give 2 * 4294967296 + 1 = 8589934593. The upper
  // half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return uint64_t(Cardinal(aOffset)) | (uint64_t(Cardinal(aOffset + 4)) << 32);
}

TzvRecordCacheInfo TzvRequestView::CacheInfo(intptr_t aOffset) const {
  // Covers both 8-byte values together: the reference number at the offset and the modify LSN 8
  // bytes after it.
  Require(aOffset, 16);
  TzvRecordCacheInfo info;
  info.rciRefNr = Int64(aOffset);
  info.rciModifyLSN = Int64(aOffset + 8);
  return info;
}

TzvString TzvRequestView::ShortString(intptr_t aOffset, int32_t aCapacity) const {
  // The whole field has to be present, however short the text is: a capacity of 10 takes 11 bytes,
  // one for the length and ten for the text. Starting the sum with intptr_t(1) keeps it from being
  // computed in 32 bits where pointers are wider.
  Require(aOffset, intptr_t(1) + aCapacity);
  const uint8_t len = rvData[aOffset];
  // The length byte can say up to 255 whatever the capacity is. For a capacity of 10, a length of
  // 11 would take in bytes of the next field, so it is refused and not cut off. A length of 3 uses
  // the three bytes after the length and ignores the other seven.
  if (len > aCapacity) RaiseInvalid();
  return zvBytesToWideString(rvData + aOffset + 1, len, 0);
}

void TzvRequestView::CheckRecordSize(uint32_t aSize, uint32_t aRecordLength) {
  // Zero passes as a request without a record. Otherwise the size must cover the table's record
  // and stay within the limit: for a record length of 100, 99 is refused while 100 and more pass
  // up to zvstMaxRequestRecordSize. A size above the record length is allowed.
  if (aSize != 0 && (aSize < aRecordLength || aSize > zvstMaxRequestRecordSize)) RaiseInvalid();
}

void TzvRequestView::CheckBookmarkSize(uint32_t aSize) {
  // Only an upper limit, so a size of 0 passes and the caller has to cope with an empty bookmark.
  if (aSize > zvstMaxRequestBookmarkSize) RaiseInvalid();
}
