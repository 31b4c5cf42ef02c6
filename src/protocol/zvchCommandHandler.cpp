// The frame of the server command handler: the handler table, dispatch, the engine link and the transport-level
// session operations.
#include "zvchCommandHandler.h"

#include <algorithm>

#include "zvchChannelOpen.h"

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllException.h"
#include "zvllTransport.h"
#include "zvsdSimpleLock.h"

// Maps incoming message ids to handler methods for server requests and opens, closes and fails
// sessions on behalf of a transport. Construction flattens a chain of handler classes into a
// directly indexed array and a sorted list of declared ids. bchProcess picks a handler from one or
// the other, and whatever neither serves goes to the base class. The session methods need a linked
// server engine and return zvrcNoServerEngine or empty values without one. The engine can be
// changed only through a setter that first calls EnsureInactive, and the link is dropped when the
// engine announces that it is going away.
const TzvComponentExceptionClass zvServerCommandHandlerExceptionClass{
    u"EzvServerCommandHandlerException", &zvRaiseComponentExceptionAs<EzvServerCommandHandlerException>};

namespace {

// Factory stored in the class info below, so the object can be created without naming its type.
// The dynamic_cast gives null when aOwner is null or is not a component, and the handler is then
// created with a null owner instead of failing.
TzvObject* zvchCreateServerCommandHandler(TzvObject* aOwner) {
  return new TzvServerCommandHandler(dynamic_cast<TzvComponent*>(aOwner));
}

// The handlers this class declares. 8703 lies above the table and is found by the class lookup.
constexpr TzvMessageHandlerEntry zvchServerHandlerEntries[] = {
    {zvnmSessionDatabaseOpen, &TzvServerCommandHandler::SessionDatabaseOpen},
    {zvnmSessionDatabaseOpen2, &TzvServerCommandHandler::SessionDatabaseOpen2},
    {zvnmDatabaseClose, &TzvServerCommandHandler::DatabaseClose},
    {zvnmDatabaseCloseV1, &TzvServerCommandHandler::DatabaseClose},
    {zvnmDatabaseTransactionStart, &TzvServerCommandHandler::DatabaseTransactionStart},
    {zvnmDatabaseTransactionStartWith, &TzvServerCommandHandler::DatabaseTransactionStartWith},
    {zvnmDatabaseTransactionCommit, &TzvServerCommandHandler::DatabaseTransactionOperation},
    {zvnmDatabaseTransactionRollback, &TzvServerCommandHandler::DatabaseTransactionOperation},
    {zvnmDatabaseTransactionCorrupted, &TzvServerCommandHandler::DatabaseTransactionOperation},
    {zvnmDatabaseTransactionGetLevel, &TzvServerCommandHandler::DatabaseTransactionOperation},
    {zvnmDatabaseTableBuild, &TzvServerCommandHandler::DatabaseTableBuild},
    {zvnmDatabaseTablePack, &TzvServerCommandHandler::DatabaseTablePack},
    {zvnmDatabaseTableRebuildIndex, &TzvServerCommandHandler::DatabaseTableRebuildIndex},
    {zvnmDatabaseTableRestructure, &TzvServerCommandHandler::DatabaseTableRestructure},
    {zvnmDatabaseTableRestructure2, &TzvServerCommandHandler::DatabaseTableRestructure},
    {zvnmDatabaseTableAddIndex, &TzvServerCommandHandler::DatabaseTableAddIndex},
    {zvnmDatabaseTableDropIndex, &TzvServerCommandHandler::DatabaseTableDropIndex},
    {zvnmDatabaseTableRename, &TzvServerCommandHandler::DatabaseTableRename},
    {zvnmDatabaseTableDelete, &TzvServerCommandHandler::DatabaseTableDelete},
    {zvnmDatabaseTableEmpty, &TzvServerCommandHandler::DatabaseTableDelete},
    {zvnmDatabaseTableRecover, &TzvServerCommandHandler::DatabaseTableRecover},
    {zvnmDatabaseTableChangePassword, &TzvServerCommandHandler::DatabaseTableChangePassword},
    {zvnmDatabaseTableBackup, &TzvServerCommandHandler::DatabaseTableBackup},
    {zvnmDatabaseTableVerifyChecksum, &TzvServerCommandHandler::DatabaseTableVerifyChecksum},
    {zvnmDatabaseTableAddField, &TzvServerCommandHandler::DatabaseTableAddField},
    {zvnmDatabaseTableExists, &TzvServerCommandHandler::DatabaseTableExists},
    {zvnmDatabaseTableGetDictionary, &TzvServerCommandHandler::DatabaseTableGetDictionary},
    {zvnmDatabaseTableGetList, &TzvServerCommandHandler::DatabaseTableGetList},
    {zvnmnmDatabaseTableAutoIncGet, &TzvServerCommandHandler::DatabaseTableAutoIncGet},
    {zvnmDatabaseGetChangedTables, &TzvServerCommandHandler::DatabaseTableGetList},
    {zvnmDatabaseStatementAlloc, &TzvServerCommandHandler::DatabaseStatementAlloc},
    {zvnmDatabaseStatementExecDirect, &TzvServerCommandHandler::DatabaseStatementExecDirect},
    {zvnmDatabaseGetFreeSpace, &TzvServerCommandHandler::DatabaseGetFreeSpace},
    {zvnmDatabaseGetPath, &TzvServerCommandHandler::DatabaseGetPath},
    {zvnmDatabaseGetPath3, &TzvServerCommandHandler::DatabaseGetPath},
    {zvnmDatabaseChannelOpen, &TzvServerCommandHandler::DatabaseChannelOpen},
    {zvnmDatabaseTableStreamRead, &TzvServerCommandHandler::DatabaseTableStreamRead},
    {zvnmDatabaseTableStreamWrite, &TzvServerCommandHandler::DatabaseTableStreamWrite},
    {zvnmDatabaseSetTimeout, &TzvServerCommandHandler::DatabaseSetTimeout},
    {zvnmDatabaseOptionClear, &TzvServerCommandHandler::DatabaseOption},
    {zvnmDatabaseOptionSet, &TzvServerCommandHandler::DatabaseOption},
    {zvnmDatabaseOptionGet, &TzvServerCommandHandler::DatabaseOption},
    {zvnmDatabaseOptionGetEffective, &TzvServerCommandHandler::DatabaseOption},
    {zvnmDatabaseOptionList, &TzvServerCommandHandler::DatabaseOption},
    {zvnmDatabaseOptionListEffective, &TzvServerCommandHandler::DatabaseOption},
    {zvnmDatabaseTablePack2, &TzvServerCommandHandler::DatabaseTablePack},
    {zvnmDatabaseTableRebuildIndex2, &TzvServerCommandHandler::DatabaseTableRebuildIndex},
    {zvnmDatabaseTableDropIndex2, &TzvServerCommandHandler::DatabaseTableDropIndex},
    {zvnmDatabaseTableRename2, &TzvServerCommandHandler::DatabaseTableRename},
    {zvnmDatabaseTableDelete2, &TzvServerCommandHandler::DatabaseTableDelete},
    {zvnmDatabaseTableEmpty2, &TzvServerCommandHandler::DatabaseTableDelete},
    {zvnmDatabaseTableRecover2, &TzvServerCommandHandler::DatabaseTableRecover2},
    {zvnmDatabaseTableExists2, &TzvServerCommandHandler::DatabaseTableExists},
    {zvnmDatabaseTableGetDictionary2, &TzvServerCommandHandler::DatabaseTableGetDictionary2},
    {zvnmDatabaseTableGetDictionaryCached, &TzvServerCommandHandler::DatabaseTableGetDictionary2},
    {zvnmDatabaseCursorOpen, &TzvServerCommandHandler::DatabaseCursorOpen},
    {zvnmDatabaseCursorOpen2, &TzvServerCommandHandler::DatabaseCursorOpen2},
    {zvnmDatabaseCursorOpen3, &TzvServerCommandHandler::DatabaseCursorOpen3},
    {zvnmDatabaseCursorOpen4, &TzvServerCommandHandler::DatabaseCursorOpen4},
    {zvnmDatabaseCursorOpenCached, &TzvServerCommandHandler::DatabaseCursorOpenCached},
    {zvnmCursorRecordGet, &TzvServerCommandHandler::CursorRecordGetPacked},
    {zvnmCursorRecordGetNext, &TzvServerCommandHandler::CursorRecordGetPacked},
    {zvnmCursorRecordGetPrior, &TzvServerCommandHandler::CursorRecordGetPacked},
    {zvnmCursorRecordGetCached, &TzvServerCommandHandler::CursorRecordGetCached},
    {zvnmCursorRecordGetNextCached, &TzvServerCommandHandler::CursorRecordGetCached},
    {zvnmCursorRecordGetPriorCached, &TzvServerCommandHandler::CursorRecordGetCached},
    {zvnmCursorRecordInsert, &TzvServerCommandHandler::CursorRecordInsert},
    {zvnmCursorRecordInsert2, &TzvServerCommandHandler::CursorRecordInsert},
    {zvnmCursorRecordModify, &TzvServerCommandHandler::CursorRecordModify},
    {zvnmCursorRecordModify2, &TzvServerCommandHandler::CursorRecordModify2},
    {zvnmCursorRecordModify3, &TzvServerCommandHandler::CursorRecordModify2},
    {zvnmCursorRecordDelete, &TzvServerCommandHandler::CursorRecordDelete},
    {zvnmCursorRecordDelete2, &TzvServerCommandHandler::CursorRecordDelete},
    {zvnmCursorRecordDelete3, &TzvServerCommandHandler::CursorRecordDelete},
    {zvnmCursorRecordDeleteCached, &TzvServerCommandHandler::CursorRecordDelete},
    {zvnmCursorRecordDeleteCached2, &TzvServerCommandHandler::CursorRecordDelete},
    {zvnmCursorRecordIsLocked, &TzvServerCommandHandler::CursorRecordIsLocked},
    {zvnmCursorRecordLockRelease, &TzvServerCommandHandler::CursorRecordLockRelease},
    {zvnmCursorRecordLockRelease2, &TzvServerCommandHandler::CursorRecordLockRelease},
    {zvnmCursorRecordLockRelease3, &TzvServerCommandHandler::CursorRecordLockRelease},
    {zvnmCursorRecordLockReleaseCached, &TzvServerCommandHandler::CursorRecordLockRelease},
    {zvnmCursorRecordGetForKey, &TzvServerCommandHandler::CursorRecordGetForKey},
    {zvnmCursorRecordGetForKeyCached, &TzvServerCommandHandler::CursorRecordGetForKey},
    {zvnmCursorRangeReset, &TzvServerCommandHandler::CursorRangeReset},
    {zvnmCursorRangeReset2, &TzvServerCommandHandler::CursorRangeResetTyped},
    {zvnmCursorRangeResetCached, &TzvServerCommandHandler::CursorRangeResetTyped},
    {zvnmCursorRangeSet, &TzvServerCommandHandler::CursorRangeSet},
    {zvnmCursorRangeSet2, &TzvServerCommandHandler::CursorRangeSet},
    {zvnmCursorRangeSetCached, &TzvServerCommandHandler::CursorRangeSet},
    {zvnmCursorRecordGetBatch, &TzvServerCommandHandler::CursorRecordGetBatch},
    {zvnmCursorRecordGetBatch2, &TzvServerCommandHandler::CursorRecordGetBatch},
    {zvnmCursorRecordInsertBatch, &TzvServerCommandHandler::CursorRecordInsertBatch},
    {zvnmCursorCopyRecords, &TzvServerCommandHandler::CursorCopyRecords},
    {zvnmCursorCopyRecordsEx, &TzvServerCommandHandler::CursorCopyRecords},
    {zvnmCursorDeleteRecords, &TzvServerCommandHandler::CursorDeleteRecords},
    {zvnmCursorSwitchToIndex, &TzvServerCommandHandler::CursorSwitchToIndex},
    {zvnmCursorSwitchToIndex3, &TzvServerCommandHandler::CursorSwitchToIndexTyped},
    {zvnmCursorSwitchToIndex4, &TzvServerCommandHandler::CursorSwitchToIndexTyped},
    {zvnmCursorSwitchToIndex5, &TzvServerCommandHandler::CursorSwitchToIndexTyped},
    {zvnmCursorGetIndexID, &TzvServerCommandHandler::CursorGetIndexID},
    {zvnmCursorSetToKey, &TzvServerCommandHandler::CursorSetToKey},
    {zvnmCursorSetToKey2, &TzvServerCommandHandler::CursorSetToKey},
    {zvnmCursorSetToKeyCached, &TzvServerCommandHandler::CursorSetToKey},
    {zvnmCursorCompareKeys, &TzvServerCommandHandler::CursorCompareKeys},
    {zvnmCursorRecordGetForKeyBatch, &TzvServerCommandHandler::CursorRecordGetForKeyBatch},
    {zvnmCursorRecordGetForKeyBatchCached, &TzvServerCommandHandler::CursorRecordGetForKeyBatch},
    {zvnmCursorSetToFilter, &TzvServerCommandHandler::CursorSetToFilter},
    {zvnmCursorFilterAddCustom, &TzvServerCommandHandler::CursorFilterAddRaw},
    {zvnmCursorKeyFilterAddCustom, &TzvServerCommandHandler::CursorFilterAddRaw},
    {zvnmCursorFilterSetTimeout, &TzvServerCommandHandler::CursorFilterPacked},
    {zvnmCursorFilterActivate, &TzvServerCommandHandler::CursorFilterPacked},
    {zvnmCursorFilterDeactivate, &TzvServerCommandHandler::CursorFilterPacked},
    {zvnmCursorFilterRemove, &TzvServerCommandHandler::CursorFilterPacked},
    {zvnmCursorKeyFilterActivate, &TzvServerCommandHandler::CursorFilterPacked},
    {zvnmCursorKeyFilterDeactivate, &TzvServerCommandHandler::CursorFilterPacked},
    {zvnmCursorKeyFilterRemove, &TzvServerCommandHandler::CursorFilterPacked},
    {zvnmCursorFilterAction, &TzvServerCommandHandler::CursorFilterAction},
    {zvnmCursorFilterAddCustom2, &TzvServerCommandHandler::CursorFilterCustomTyped},
    {zvnmCursorFilterReplaceCustom, &TzvServerCommandHandler::CursorFilterCustomTyped},
    {zvnmCursorSetToBegin, &TzvServerCommandHandler::CursorSetToBeginEnd},
    {zvnmCursorSetToEnd, &TzvServerCommandHandler::CursorSetToBeginEnd},
    {zvnmCursorSetToBegin2, &TzvServerCommandHandler::CursorSetToBeginEnd2},
    {zvnmCursorSetToEnd2, &TzvServerCommandHandler::CursorSetToBeginEnd2},
    {zvnmCursorSetToBeginCached, &TzvServerCommandHandler::CursorSetToBeginEnd2},
    {zvnmCursorSetToEndCached, &TzvServerCommandHandler::CursorSetToBeginEnd2},
    {zvnmCursorSetToCursor, &TzvServerCommandHandler::CursorSetToCursor},
    {zvnmCursorSetToCursor2, &TzvServerCommandHandler::CursorSetToCursor2},
    {zvnmCursorSetToCursorCached, &TzvServerCommandHandler::CursorSetToCursor2},
    {zvnmCursorGetBookmark, &TzvServerCommandHandler::CursorGetBookmark},
    {zvnmCursorCompareBookmarks, &TzvServerCommandHandler::CursorCompareBookmarks},
    {zvnmCursorSetToBookmark, &TzvServerCommandHandler::CursorSetToBookmark},
    {zvnmCursorSetToBookmark2, &TzvServerCommandHandler::CursorSetToBookmark},
    {zvnmCursorSetToBookmarkCached, &TzvServerCommandHandler::CursorSetToBookmark},
    {zvnmCursorRecNoGet, &TzvServerCommandHandler::CursorRecNoGet},
    {zvnmCursorRecNoGet2, &TzvServerCommandHandler::CursorRecNoGet},
    {zvnmCursorRecNoSet, &TzvServerCommandHandler::CursorRecNoSet},
    {zvnmCursorRecNoSet2, &TzvServerCommandHandler::CursorRecNoSet2},
    {zvnmCursorRecNoSetCached, &TzvServerCommandHandler::CursorRecNoSet2},
    {zvnmCursorTableIsLocked, &TzvServerCommandHandler::CursorTableLock},
    {zvnmCursorTableLockAcquire, &TzvServerCommandHandler::CursorTableLock},
    {zvnmCursorTableLockRelease, &TzvServerCommandHandler::CursorTableLock},
    {zvnmCursorTableStreamGetList, &TzvServerCommandHandler::CursorTableStreamGetList},
    {zvnmCursorTableStreamGetList3, &TzvServerCommandHandler::CursorTableStreamGetList},
    {zvnmCursorTableStreamRead, &TzvServerCommandHandler::CursorTableStreamRead},
    {zvnmCursorTableStreamRead3, &TzvServerCommandHandler::CursorTableStreamRead},
    {zvnmCursorTableStreamWrite, &TzvServerCommandHandler::CursorTableStreamWrite},
    {zvnmCursorTableStreamDelete, &TzvServerCommandHandler::CursorTableStreamDelete},
    {zvnmCursorTableStreamDelete3, &TzvServerCommandHandler::CursorTableStreamDelete},
    {zvnmCursorDuplicate, &TzvServerCommandHandler::CursorDuplicate},
    {zvnmCursorGetRecordCount, &TzvServerCommandHandler::CursorGetRecordCount},
    {zvnmCursorGetRecordCountAsync, &TzvServerCommandHandler::CursorGetRecordCount},
    {zvnmCursorGetRecordCountEx, &TzvServerCommandHandler::CursorGetRecordCount},
    {zvnmCursorGetRecordCountExAsync, &TzvServerCommandHandler::CursorGetRecordCount},
    {zvnmCursorContainsLSNRefNr, &TzvServerCommandHandler::CursorContainsLSNRefNr},
    {zvnmCursorGetDeletedRecord, &TzvServerCommandHandler::CursorGetDeletedRecord},
    {zvnmCursorSetTimeout, &TzvServerCommandHandler::CursorSetTimeout},
    {zvnmCursorOptionClear, &TzvServerCommandHandler::CursorOption},
    {zvnmCursorOptionSet, &TzvServerCommandHandler::CursorOption},
    {zvnmCursorOptionGet, &TzvServerCommandHandler::CursorOption},
    {zvnmCursorOptionGetEffective, &TzvServerCommandHandler::CursorOption},
    {zvnmCursorOptionList, &TzvServerCommandHandler::CursorOption},
    {zvnmCursorOptionListEffective, &TzvServerCommandHandler::CursorOption},
    {zvnmCursorChannelOpen, &TzvServerCommandHandler::CursorChannelOpen},
    // The second transaction-context forms 2321-2324 and the first forms 2309 and 2310 get their handlers from the
    // shared-handler copies.
    {zvnmSessionAliasAdd, &TzvServerCommandHandler::SessionAliasPacked},
    {zvnmSessionAliasDelete, &TzvServerCommandHandler::SessionAliasPacked},
    {zvnmSessionAliasModify, &TzvServerCommandHandler::SessionAliasPacked},
    {zvnmSessionAliasGetList, &TzvServerCommandHandler::SessionAliasGetList},
    {zvnmSessionAliasGetPath, &TzvServerCommandHandler::SessionAliasGetPath},
    {zvnmSessionAliasAdd3, &TzvServerCommandHandler::SessionAliasTyped},
    {zvnmSessionAliasDelete3, &TzvServerCommandHandler::SessionAliasTyped},
    {zvnmSessionAliasModify3, &TzvServerCommandHandler::SessionAliasTyped},
    {zvnmSessionAliasGetPath3, &TzvServerCommandHandler::SessionAliasTyped},
    {zvnmSessionCloseInactiveFolders, &TzvServerCommandHandler::SessionSimple},
    {zvnmSessionCloseInactiveTables, &TzvServerCommandHandler::SessionSimple},
    {zvnmSessionGetRegisteredEngines, &TzvServerCommandHandler::SessionGetRegisteredEngines},
    {zvnmSessionPasswordAdd, &TzvServerCommandHandler::SessionPassword},
    {zvnmSessionPasswordRemove, &TzvServerCommandHandler::SessionPassword},
    {zvnmSessionPasswordRemoveAll, &TzvServerCommandHandler::SessionSimple},
    {zvnmSessionTransContextCreate, &TzvServerCommandHandler::SessionTransContextCreate},
    {zvnmSessionChannelOpen, &TzvServerCommandHandler::SessionChannelOpen},
    {zvnmSessionTableStreamRead, &TzvServerCommandHandler::SessionTableStream},
    {zvnmSessionTableStreamWrite, &TzvServerCommandHandler::SessionTableStream},
    {zvnmSessionTableExists, &TzvServerCommandHandler::SessionTableExists},
    {zvnmSessionSetTimeout, &TzvServerCommandHandler::SessionSetTimeout},
    {zvnmSessionFailed, &TzvServerCommandHandler::SessionSimple},
    {zvnmSessionFailedPermanent, &TzvServerCommandHandler::SessionSimple},
    {zvnmSessionOptionClear, &TzvServerCommandHandler::SessionOption},
    {zvnmSessionOptionSet, &TzvServerCommandHandler::SessionOption},
    {zvnmSessionOptionGet, &TzvServerCommandHandler::SessionOption},
    {zvnmSessionOptionGetEffective, &TzvServerCommandHandler::SessionOption},
    {zvnmSessionOptionList, &TzvServerCommandHandler::SessionOption},
    {zvnmSessionOptionListEffective, &TzvServerCommandHandler::SessionOption},
    {zvnmSessionSetTimeoutBatch, &TzvServerCommandHandler::SessionSetTimeoutBatch},
    {zvnmStatementPrepare, &TzvServerCommandHandler::StatementPrepare},
    {zvnmStatementExec, &TzvServerCommandHandler::StatementExec},
    {zvnmStatementSetParams, &TzvServerCommandHandler::StatementSetParams},
    {zvnmStatementGetParams, &TzvServerCommandHandler::StatementGetParams},
    {zvnmStatementChannelOpen, &TzvServerCommandHandler::StatementChannelOpen},
    {zvnmStatementSetTimeout, &TzvServerCommandHandler::StatementSetTimeout},
    {zvnmStatementOptionClear, &TzvServerCommandHandler::StatementOption},
    {zvnmStatementOptionSet, &TzvServerCommandHandler::StatementOption},
    {zvnmStatementOptionGet, &TzvServerCommandHandler::StatementOption},
    {zvnmStatementOptionGetEffective, &TzvServerCommandHandler::StatementOption},
    {zvnmStatementOptionList, &TzvServerCommandHandler::StatementOption},
    {zvnmStatementOptionListEffective, &TzvServerCommandHandler::StatementOption},
    {zvnmStatementClose, &TzvServerCommandHandler::StatementClose},
    {zvnmTaskGetStatus, &TzvServerCommandHandler::TaskGetStatus},
    {zvnmTaskCancel, &TzvServerCommandHandler::TaskPacked},
    {zvnmTaskGetStatus30500, &TzvServerCommandHandler::TaskGetStatus30500},
    {zvnmTaskChannelOpen, &TzvServerCommandHandler::TaskChannelOpen},
    {zvnmTaskOptionClear, &TzvServerCommandHandler::TaskOption},
    {zvnmTaskOptionSet, &TzvServerCommandHandler::TaskOption},
    {zvnmTaskOptionGet, &TzvServerCommandHandler::TaskOption},
    {zvnmTaskOptionGetEffective, &TzvServerCommandHandler::TaskOption},
    {zvnmTaskOptionList, &TzvServerCommandHandler::TaskOption},
    {zvnmTaskOptionListEffective, &TzvServerCommandHandler::TaskOption},
    {zvnmTaskClose, &TzvServerCommandHandler::TaskPacked},
    {zvnmTransContextTransactionStart, &TzvServerCommandHandler::TransContextStart},
    {zvnmTransContextTransactionStartWith, &TzvServerCommandHandler::TransContextStartWith},
    {zvnmTransContextTransactionCommit, &TzvServerCommandHandler::TransContextOperation},
    {zvnmTransContextTransactionRollback, &TzvServerCommandHandler::TransContextOperation},
    {zvnmTransContextTransactionCorrupted2, &TzvServerCommandHandler::TransContextOperation},
    {zvnmTransContextTransactionGetLevel2, &TzvServerCommandHandler::TransContextGetLevel},
    {zvnmTransContextChannelOpen, &TzvServerCommandHandler::TransContextChannelOpen},
    {zvnmTransContextSetTimeout, &TzvServerCommandHandler::TransContextSetTimeout},
    {zvnmTransContextOptionClear, &TzvServerCommandHandler::TransContextOption},
    {zvnmTransContextOptionSet, &TzvServerCommandHandler::TransContextOption},
    {zvnmTransContextOptionGet, &TzvServerCommandHandler::TransContextOption},
    {zvnmTransContextOptionGetEffective, &TzvServerCommandHandler::TransContextOption},
    {zvnmTransContextOptionList, &TzvServerCommandHandler::TransContextOption},
    {zvnmTransContextOptionListEffective, &TzvServerCommandHandler::TransContextOption},
    {zvnmTransContextClose, &TzvServerCommandHandler::TransContextClose},
    {zvnmCursorBlobCreate, &TzvServerCommandHandler::CursorBlobCreate},
    {zvnmCursorBlobCreateFile, &TzvServerCommandHandler::CursorBlobCreate},
    {zvnmCursorBlobCreate2, &TzvServerCommandHandler::CursorBlobCreate},
    {zvnmCursorBlobCreateFile2, &TzvServerCommandHandler::CursorBlobCreate},
    {zvnmCursorBlobCreate3, &TzvServerCommandHandler::CursorBlobCreate},
    {zvnmCursorBlobCreateFile3, &TzvServerCommandHandler::CursorBlobCreate},
    {zvnmCursorBlobDelete, &TzvServerCommandHandler::CursorBlobDelete},
    {zvnmCursorBlobFree, &TzvServerCommandHandler::CursorBlobDelete},
    {zvnmCursorBlobDelete2, &TzvServerCommandHandler::CursorBlobDelete},
    {zvnmCursorBlobFree2, &TzvServerCommandHandler::CursorBlobDelete},
    {zvnmCursorBlobDelete3, &TzvServerCommandHandler::CursorBlobDelete},
    {zvnmCursorBlobFree3, &TzvServerCommandHandler::CursorBlobDelete},
    {zvnmCursorBlobRead, &TzvServerCommandHandler::CursorBlobRead},
    {zvnmCursorBlobRead2, &TzvServerCommandHandler::CursorBlobRead},
    {zvnmCursorBlobRead3, &TzvServerCommandHandler::CursorBlobRead},
    {zvnmCursorBlobWrite, &TzvServerCommandHandler::CursorBlobWrite},
    {zvnmCursorBlobWrite2, &TzvServerCommandHandler::CursorBlobWrite},
    {zvnmCursorBlobWrite3, &TzvServerCommandHandler::CursorBlobWrite},
    {zvnmCursorBlobTruncate, &TzvServerCommandHandler::CursorBlobTruncate},
    {zvnmCursorBlobTruncate2, &TzvServerCommandHandler::CursorBlobTruncate},
    {zvnmCursorBlobTruncate3, &TzvServerCommandHandler::CursorBlobTruncate},
    {zvnmCursorBlobGetLength, &TzvServerCommandHandler::CursorBlobGetLength},
    {zvnmCursorBlobGetLengthEx, &TzvServerCommandHandler::CursorBlobGetLength},
    {zvnmCursorBlobGetLength2, &TzvServerCommandHandler::CursorBlobGetLength},
    {zvnmCursorBlobGetLength3, &TzvServerCommandHandler::CursorBlobGetLength},
    {zvnmCursorBlobReadSnapshoted, &TzvServerCommandHandler::CursorBlobReadSnapshoted},
    {zvnmCursorBlobReadSnapshoted2, &TzvServerCommandHandler::CursorBlobReadSnapshoted},
    {zvnmCursorBlobReplace, &TzvServerCommandHandler::CursorBlobReplace},
    {zvnmCursorBlobsCancel, &TzvServerCommandHandler::CursorBlobsCancel},
    {zvnmCursorBlobBatchProcess, &TzvServerCommandHandler::CursorBlobBatchProcess},
    {zvnmCursorAutoIncGet, &TzvServerCommandHandler::CursorAutoIncGet},
    {zvnmCursorAutoIncSet, &TzvServerCommandHandler::CursorAutoIncSet},
    {zvnmCursorChangePassword, &TzvServerCommandHandler::CursorChangePassword},
    {zvnmCursorClose, &TzvServerCommandHandler::CursorClose},
};

// Low words the class lookup never serves.
constexpr uint32_t zvchFirstUndeclaredLowWord = 49152;

} // namespace

// Ties together the class name, the parent's class info, the factory and the exception class. The
// parent pointer has to name the direct base class, because it is the link from this class to its
// ancestors' info.
ZV_DEFINE_CLASSINFO(TzvServerCommandHandler, TzvComponentClassInfo,
                    (u"TzvServerCommandHandler", &TzvBaseCommandHandler::zvClassInfo, &zvchCreateServerCommandHandler,
                     &zvServerCommandHandlerExceptionClass));

// Root of the handler class chain: the null parent ends the walk in BuildHandlerTable. A subclass
// that adds or replaces handlers declares its own TzvMessageHandlerClass with this one as parent;
// without that link it would lose every handler listed above.
const TzvMessageHandlerClass TzvServerCommandHandler::schHandlerClass{zvchServerHandlerEntries, nullptr};

// Used for a plain instance of this class. It delegates with this class's own table, so both
// constructors build the dispatch data in the same way.
TzvServerCommandHandler::TzvServerCommandHandler(TzvComponent* aOwner)
    : TzvServerCommandHandler(aOwner, schHandlerClass) {}

// Entry point for subclasses, which pass their own handler class. It has to arrive as an argument:
// while this base constructor runs, a virtual call would still reach this class's version and not
// the subclass's.
TzvServerCommandHandler::TzvServerCommandHandler(TzvComponent* aOwner, const TzvMessageHandlerClass& aClass)
    : TzvBaseCommandHandler(aOwner) {
  // Ids and handlers are copied out of aClass here, so dispatch later does not go back to the
  // class chain.
  BuildHandlerTable(aClass);
}

// Deletes no engine: the handler is linked to it through schSetServerEngine and does not own it.
TzvServerCommandHandler::~TzvServerCommandHandler() = default;

// Fills two lookups from one walk over the class chain: schMessageHandlers, indexed directly by
// id, and schDeclared, a list of id and handler pairs for ids the array cannot hold. bchProcess
// reads both without taking a lock, so they must be complete before the first request and must not
// change while requests run.
void TzvServerCommandHandler::BuildHandlerTable(const TzvMessageHandlerClass& aClass) {
  // The null fill has to come first, because the loop below treats a null slot as not yet claimed
  // and would otherwise keep whatever the slot held.
  std::fill(std::begin(schMessageHandlers), std::end(schMessageHandlers), nullptr);
  // Subclass first: the first declaration of an id wins, in the table and in the class lookup.
  for (const TzvMessageHandlerClass* c = &aClass; c != nullptr; c = c->mhcParent) {
    // Within one class the order of entries matters too: if an id is listed twice, the earlier
    // entry is kept, just as a subclass entry is kept over its parent's.
    for (const TzvMessageHandlerEntry& e : c->mhcEntries) {
      // An entry without a handler claims nothing, so a subclass cannot switch off an inherited id
      // by listing it with null; the parent's handler is still picked up later in the walk.
      if (e.mheHandler == nullptr) continue;
      // Read as a signed 16-bit value, an id from 32768 up turns negative and stays out of the
      // array. For example 40000 becomes -25536, fails the test for zero or more, and is reachable
      // only through schDeclared.
      const int16_t signedID = static_cast<int16_t>(e.mheID);
      // The upper bound keeps ids past the end of the array from being written. The null test is
      // what makes the first declaration win: a parent's entry finds the slot already taken by the
      // subclass and leaves it alone.
      if (signedID >= 0 && signedID < zvchHandlerTableSize && schMessageHandlers[signedID] == nullptr)
        schMessageHandlers[signedID] = e.mheHandler;
      // These are the same limits that LookupDeclared applies, so an id outside them could never
      // be found in the list. Change both tests together, or ids would be stored and not served,
      // or searched for and never stored.
      if (e.mheID == 0 || e.mheID >= zvchFirstUndeclaredLowWord) continue;
      // A linear search, since the list is still unsorted while it grows. The cost is paid while
      // the tables are built and not per request.
      const bool known = std::any_of(schDeclared.begin(), schDeclared.end(),
                                     [&](const auto& aPair) { return aPair.first == e.mheID; });
      // Skipping a known id keeps each id unique in the list, so the binary search in
      // LookupDeclared has exactly one candidate and it is the one from the most derived class.
      if (!known) schDeclared.emplace_back(e.mheID, e.mheHandler);
    }
  }
  // LookupDeclared uses a binary search and needs this order. The shared copies that follow must
  // wait until the whole chain is merged, so that a subclass's replacement of a source id also
  // reaches its target. They overwrite the target slot even if a class declared it, go only into
  // the array and not into schDeclared, and have no range check, so both ids of a pair must lie
  // inside the table. When a target is also the source of a later pair, that later pair copies the
  // value just written.
  std::sort(schDeclared.begin(), schDeclared.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The ids that share another id's handler, in catalogue order.
  for (const TzvSharedMsgID& s : zvstSharedMsgIDs)
    schMessageHandlers[s.smiTarget] = schMessageHandlers[s.smiSource];
}

// Finds the handler for an id through the sorted list and returns null when no class declares it.
// bchProcess uses it for ids at or above the table size, where indexing the array would run past
// its end.
TzvMessageHandler TzvServerCommandHandler::LookupDeclared(TzvMsgID aMsgID) const noexcept {
  // Only the low 16 bits take part in the search. An id of 74239 is 65536 + 8703, so it gives 8703
  // and finds the same handler as 8703 itself.
  const uint32_t low = aMsgID & 0xFFFFu;
  // The test is on the masked value, so a large id whose low word is zero, such as 65536, is
  // turned away here as well.
  if (low == 0 || low >= zvchFirstUndeclaredLowWord) return nullptr;
  // The comparison must use the same ordering as the sort in BuildHandlerTable, which is ascending
  // by id; otherwise the search could miss ids that are present.
  auto it = std::lower_bound(schDeclared.begin(), schDeclared.end(), low,
                             [](const auto& aPair, uint32_t aID) { return aPair.first < aID; });
  // lower_bound gives the first id that is not below the one wanted, which need not be a match. If
  // 8703 is the next declared id after 5000, a search for 6000 stops at 8703, and the equality
  // test turns that into null. The end test must come first, because the end iterator must not be
  // dereferenced.
  return it != schDeclared.end() && it->first == low ? it->second : nullptr;
}

// Takes one request message from id to handler. An id the tables serve goes to RunHandler, the
// rest to DefaultHandler, so each message takes exactly one of the two routes. The cleanup scope
// is the first local and is therefore destroyed last, after the handler has returned or thrown.
void TzvServerCommandHandler::bchProcess(TzvDataMessage* aMessage) {
  // A failed session's cleanup waits for the end of the request (its reply sent), which may still use the cursor it
  // looked up after its last engine call.
  const TzvRequestCleanupScope cleanupScope;
  // The id is read once, so the range test and the array index below work on the same value.
  const TzvMsgID id = aMessage->dmMsg;
  TzvMessageHandler handler = nullptr;
  // Large ids go to the sorted list; smaller ones index the array directly. Id 0 and the last
  // slot, table size minus one, are excluded and leave the handler null, even if the array holds
  // an entry there. A small id with an empty slot is not looked up again in the list: any declared
  // id that fits the array was already stored in it.
  if (id >= static_cast<TzvMsgID>(zvchHandlerTableSize))
    handler = LookupDeclared(id);
  else if (id != 0 && id != static_cast<TzvMsgID>(zvchHandlerTableSize - 1))
    handler = schMessageHandlers[id];
  // Null covers several cases alike: an excluded id, an empty slot, and a large id that no class
  // declares.
  if (handler != nullptr)
    RunHandler(handler, aMessage);
  else
    DefaultHandler(aMessage);
}

// Fallback for messages without a handler in either lookup. It gets the message untouched, since
// bchProcess has only read its id by then.
void TzvServerCommandHandler::DefaultHandler(TzvDataMessage* aMessage) {
  // The base class has to be named here. A plain bchProcess call would enter this class's dispatch
  // again, find no handler again and recurse without end.
  TzvBaseCommandHandler::bchProcess(aMessage);
}

// Names this class explicitly, so a subclass is not registered along with it and needs a call of
// its own. UnregisterClasses is the counterpart and must name the same class.
void TzvServerCommandHandler::RegisterClasses() {
  TzvRegisterableComponent::RegisterClass<TzvServerCommandHandler>();
}

// Undoes RegisterClasses for this class only; a subclass that registered itself has to unregister
// itself.
void TzvServerCommandHandler::UnregisterClasses() {
  TzvRegisterableComponent::UnregisterClass<TzvServerCommandHandler>();
}

// ---- engine link ---------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::schSetServerEngine(TzvBaseServerEngine* aValue) {
  // Setting the engine that is already linked does nothing and returns before EnsureInactive, so
  // such a call is accepted in any state. It also avoids unlinking and relinking the same engine.
  if (aValue == schServerEngine) return;
  // Runs before the link is touched: if it throws, the old engine is still linked and
  // schServerEngine is unchanged.
  EnsureInactive();
  // The old engine is unlinked while schServerEngine still points to it; after the assignment
  // below its pointer would be lost and the link would stay behind.
  if (schServerEngine != nullptr) UnlinkComponent(schServerEngine);
  schServerEngine = aValue;
  // Null is a valid value and leaves the handler without an engine, in which case the session
  // operations answer zvrcNoServerEngine.
  if (schServerEngine != nullptr) LinkComponent(schServerEngine);
}

// Adds the engine link to the dependencies the base class knows about. The null test is needed
// because schServerEngine is null when no engine is linked, and a null argument would then compare
// equal and be reported as a dependency.
bool TzvServerCommandHandler::IsDependentOn(TzvComponent* aOther) {
  if (aOther != nullptr && aOther == schServerEngine) return true;
  return TzvBaseCommandHandler::IsDependentOn(aOther);
}

// Reacts to the linked engine going away. The base class sees every notification first, including
// those this class does not act on.
void TzvServerCommandHandler::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  TzvBaseCommandHandler::HandleNotification(aSender, aNotifyOp, aData);
  // Other senders and other operations are ignored. Without the null test, a notification with no
  // sender would match a handler that has no engine.
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == schServerEngine) {
    // Deactivation comes before the pointer is cleared, so code that runs during shutdown can
    // still reach the engine through schServerEngine.
    SetActive(false);
    // The field is cleared directly and not through schSetServerEngine, which would call
    // UnlinkComponent on an engine that is already unlinking itself.
    schServerEngine = nullptr;
  }
}

// Passes on the engine's GUID, or a value-initialised one when no engine is linked, so a caller
// cannot take a returned value as proof that an engine exists.
TzvGuid TzvServerCommandHandler::bchServerGUID() {
  // Held until the method returns, so it spans both the null test and the call into the engine.
  // The engine's getter therefore runs under this read lock.
  TzvListReadLock lock(*zvcDependentListLock());
  return schServerEngine != nullptr ? schServerEngine->bseGetServerGuid() : TzvGuid{};
}

// Works like bchServerGUID, with the same lock around test and call; without an engine the name is
// an empty string.
TzvString TzvServerCommandHandler::bchServerName() {
  TzvListReadLock lock(*zvcDependentListLock());
  return schServerEngine != nullptr ? schServerEngine->bseGetServerName() : TzvString();
}

// ---- sessions ------------------------------------------------------------------------------------------------------

TzvResult TzvServerCommandHandler::bchAddSession(TzvBaseTransport* aTransport, const TzvString& aUserName,
                                                 const TzvString& aPassword, const TzvString& aConnectedFrom,
                                                 uint32_t aTimeOut, int32_t aClientVersion, TzvSessionID& aSessionID,
                                                 int32_t& aServerVersion) {
  // Both outputs are set before anything can fail, so a caller that gets an error code reads
  // session id 0 and the default version and not leftovers from its own variables.
  aSessionID = 0;
  aServerVersion = zvcSessionDefaultVersion;
  // Asked once and kept, so the request lines and the result line are either both written or both
  // left out, even if logging is switched during the call.
  const bool logOn = RequestLogOn();
  if (logOn) {
    TzvStringList lines;
    lines.Add(u"AddSession");
    lines.Add(zvFormat(u"  UserID            [%s]", {aUserName}));
    // The time-out is a signed value on the wire: a negative one shows as such.
    lines.Add(zvFormat(u"  Timeout           [%d]", {static_cast<int32_t>(aTimeOut)}));
    lines.Add(zvFormat(u"  ClientVers        [%d]", {aClientVersion}));
    // The password and the connected-from text are not among the logged lines. Keep it that way
    // for the password when adding lines, since it arrives here as a plain argument.
    LogLines(lines);
  }
  // This is the answer when no engine is linked; with an engine it is replaced by the engine's
  // result or by a converted exception.
  TzvResult result = zvrcNoServerEngine;
  // The local copy makes the null test and the call use the same pointer.
  TzvBaseServerEngine* engine = schServerEngine;
  if (engine != nullptr) {
    TzvAbstractSession* session = nullptr;
    try {
      // The unsigned parameter is read as signed, so 4294967295 counts as -1 and raises before the
      // engine is asked, and no session is opened. Values from 0 to 2147483647 pass.
      if (static_cast<int32_t>(aTimeOut) < 0) throw ERangeError(u"The session time-out must not be negative");
      result = engine->SessionOpenEx(session, aUserName, aPassword, aConnectedFrom, aTimeOut, aClientVersion);
    } catch (const Exception&) {
      // current_exception hands over the exception with its full type, which the base class
      // reference in the catch does not show. The client version goes along for the conversion.
      // Exceptions not derived from Exception are not caught here and leave the method.
      result = ConvertException(std::current_exception(), EventLog(), this, aClientVersion);
    }
    // Both conditions are needed: an error code leaves the outputs at their defaults, and the null
    // test guards the calls on the session below.
    if (result == 0 && session != nullptr) {
      // Must precede the notification, which takes the smaller of the two versions from this
      // output. A client at 3000 and a server at 2000 are announced as 2000; with the default
      // still in place the result could be wrong.
      aServerVersion = session->ServerVersion();
      aSessionID = session->RemoteID();
      bchNotifyAddSession(aTransport, aUserName, session, std::min(aClientVersion, aServerVersion));
    }
  }
  if (logOn) LogResult(result);
  return result;
}

// Closes a session by id and returns the lookup's error code unchanged if the id is not found. The
// transport is used only for the notification.
TzvResult TzvServerCommandHandler::bchRemoveSession(TzvBaseTransport* aTransport, TzvSessionID aSessionID) {
  const bool logOn = RequestLogOn();
  if (logOn) {
    TzvStringList lines;
    lines.Add(u"RemoveSession");
    lines.Add(zvFormat(u"  SessionID         [%s]", {SessionIDText(aSessionID)}));
    LogLines(lines);
  }
  TzvResult result = zvrcNoServerEngine;
  if (schServerEngine != nullptr) {
    try {
      TzvAbstractSession* session = nullptr;
      // The session pointer is used only when this returns 0; otherwise it may still be null.
      result = TzvAbstractSession::LookupByID(aSessionID, session);
      if (result == 0) {
        // Read while the session is still open. It follows the same rule as bchAddSession, the
        // lower of client and server version, so opening and closing are announced with the same
        // kind of value.
        const int32_t version = std::min(session->ClientVersion(), session->ServerVersion());
        // Sent before Close, so listeners hear of the removal while the session still exists.
        bchNotifyRemoveSession(aTransport, aSessionID, version);
        // Replaces the lookup's 0, so the caller learns whether closing itself succeeded.
        result = session->Close();
      }
    } catch (...) {
      // Any exception from the lookup, the notification or the close ends up as this one code.
      // Unlike bchAddSession, nothing goes through ConvertException, so the original cause does
      // not reach the caller.
      result = zvrcInvalidHandle;
    }
  }
  if (logOn) LogResult(result);
  return result;
}

// Marks a session as failed instead of closing it. There is no return value, so the result code
// built up below serves only the log.
void TzvServerCommandHandler::bchSessionFailed(TzvBaseTransport* aTransport, TzvSessionID aSessionID) {
  const bool logOn = RequestLogOn();
  if (logOn) {
    TzvStringList lines;
    lines.Add(u"SessionFailed");
    lines.Add(zvFormat(u"  SessionID         [%s]", {SessionIDText(aSessionID)}));
    LogLines(lines);
  }
  TzvResult result = zvrcNoServerEngine;
  if (schServerEngine != nullptr) {
    try {
      TzvAbstractSession* session = nullptr;
      result = TzvAbstractSession::LookupByID(aSessionID, session);
      if (result == 0) {
        // Announced with the fixed default version and not the negotiated one used in
        // bchRemoveSession. As there, the notification comes before the session's state is
        // changed.
        bchNotifySessionFailed(aTransport, aSessionID, zvcSessionDefaultVersion);
        session->Failed(true);
      }
    } catch (...) {
      // Stops every exception here. The caller gets no sign of it, and the code is visible only
      // when request logging is on.
      result = zvrcInvalidHandle;
    }
  }
  if (logOn) LogResult(result);
}
