// The server command handler: it stands between the message transports and the abstract engine interface. A
// transport hands it every request (bchProcess) and asks it to open, close and fail client sessions
// (bchAddSession, bchRemoveSession, bchSessionFailed).
//
// Dispatch. Handlers are member functions declared in a constant table per class, (id, member pointer) pairs. The
// constructor collects the tables subclass first (the first declaration of an id wins) into a 4096-entry table (ids
// 0..4095 read as signed 16-bit numbers) and a small sorted map of every declaration (ids 1..49151) for the ids above
// the table, then applies the shared-handler copies of the catalogue. Both are read without locks afterwards.
// bchProcess: an id above 4095 is looked up by its low word in the map; ids 1..4094 run their table entry; id 0,
// 4095, empty entries and unknown low words go to DefaultHandler, which offers the message to the plug-ins.
//
// A subclass adds handlers by passing its own handler class (its table and its parent's handler class) to the
// protected constructor.
//
// The file is split: zvchCommandHandler.cpp (frame, dispatch, sessions), zvchCommandHandlerLog.cpp (request log),
// zvchCommandHandlerRecordReply.cpp (record replies), and one file per family of handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zvllCommandHandler.h"
#include "zvllComponent.h"
#include "zvllDataMessages.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvsdCursor.h"
#include "zvsdServerEngine.h"
#include "zvsdSession.h"
#include "zvsdTypes.h"
#include "zvstMessages.h"

class TzvServerCommandHandler;
class TzvBatchStreamAccess;

// The SQL text of a request as the request log shows it: every quoted string literal becomes '***' (literals can
// carry passwords).
TzvString zvchMaskSqlLiterals(const TzvString& aText);
// Whether a parameter read from a request carries a value the statement would convert (an input value) that cannot be
// taken as its data type says (an unknown type, or fewer bytes than the type's size): such a request is refused as
// malformed before it reaches the statement.
bool zvchParamValueRefused(const TzvSqlParamDesc& aParam);
// The count and parameters of 1027 after the statement ID, read by a typed reader into aParams (entries it holds are
// written over; it ends with exactly the parameters read). A malformed request, or an input value its data type cannot
// take, raises; aParams is undefined then. The handler reads the usual layout in place and takes this for the rest.
void zvchStmtReadParams(TzvDataMessageReader& aReader, TzvSqlParamList& aParams);

ZV_DECLARE_COMPONENT_EXCEPTION(EzvServerCommandHandlerException, EzvCommandHandlerException);
extern const TzvComponentExceptionClass zvServerCommandHandlerExceptionClass;

// ---- handler declarations ------------------------------------------------------------------------------------------

using TzvMessageHandler = void (TzvServerCommandHandler::*)(TzvDataMessage* aMessage);

struct TzvMessageHandlerEntry {
  uint16_t mheID;
  TzvMessageHandler mheHandler;
};

// One class's declared handlers and the handler class of its parent (nil for the root).
struct TzvMessageHandlerClass {
  std::span<const TzvMessageHandlerEntry> mhcEntries;
  const TzvMessageHandlerClass* mhcParent;
};

// A subclass's handler as a table entry.
template <class C> constexpr TzvMessageHandler zvMessageHandler(void (C::*aHandler)(TzvDataMessage*)) noexcept {
  return static_cast<TzvMessageHandler>(aHandler);
}

inline constexpr int32_t zvchHandlerTableSize = 4096;

// ---- record reply --------------------------------------------------------------------------------------------------

// The client's cached version of a record: reference number and modify LSN, 16 bytes on the wire.
inline constexpr int32_t zvRecordCacheInfoSize = 16;
// Marks an interior position of the record reply that is not set.
inline constexpr intptr_t zvrrNone = -1;

// The reply builder the cursor handlers share: the operation's own sub-message, the follow-up reads of its mode,
// the record cache protocol, record BLOB data and the BLOB batch reply. Lives on the handler's stack for one
// request. The buffer is growable and addressed by offsets (rrWritePos, rrMainData, rrBlobBatchReply, rrData), so
// growing it invalidates no position a caller holds; the pointers are derived on use (MainData(), DataPtr()).
// The destructor runs DoneRecordReply, so the buffer is freed on every path, exceptions included.
//
// Sub-message: id (bit 31 for a read-ahead record that succeeded), total length including the 12 bytes, result,
// data. A multipart reply goes out as id 255, result 0.
struct TzvRecordReply {
  TzvRecordReply() = default;
  TzvRecordReply(const TzvRecordReply&) = delete;
  TzvRecordReply& operator=(const TzvRecordReply&) = delete;
  ~TzvRecordReply();

  TzvServerCommandHandler* rrHandler = nullptr;
  uint8_t rrMode = 0;                                    // 0..8, the follow-up work after the operation
  const TzvBlobBatchRequest* rrBlobBatchRequest = nullptr; // nil when absent or not valid
  uint32_t rrBlobBatchReplySize = 0;                     // reserved for, then used by, the BLOB batch reply
  uint32_t rrDataSize = 0;                               // data bytes of the sub-message being built
  uint32_t rrBlobDataSize = 0;                           // record BLOB data appended to the current record
  uint32_t rrRecordSize = 0;                             // follow-up record reads; 0: none
  uint32_t rrBookmarkSize = 0;                           // follow-up bookmark; 0: none
  bool rrFlipOrder = false;
  TzvLockType rrLockType = TzvLockType::zvltNoLock;
  TzvRecordCacheInfo rrCacheInfo;                        // the client's version of the follow-up record
  TzvRecordCacheInfo rrMainCacheInfo;                    // the client's version of the operation's record
  const TzvMarkedBlobsByBlobIdx* rrMarkedBlobs = nullptr; // one bit per BLOB field; nil: none
  int32_t rrKnownBlobCount = 0;
  const TzvBlobNr* rrKnownBlobNrs = nullptr;
  TzvResult rrResult = 0;
  TzvAbstractCursor* rrCursor = nullptr;
  uint8_t* rrBuffer = nullptr;                           // from the pooled memory manager
  uint32_t rrBufferSize = 0;
  intptr_t rrWritePos = 0;                               // where the next sub-message starts
  intptr_t rrMainData = zvrrNone;                        // the operation's own data
  intptr_t rrBlobBatchReply = zvrrNone;                  // the BLOB batch reply area at the start of the main data
  intptr_t rrData = zvrrNone;                            // where the current operation or read writes its data
  TzvBlobBatchReply rrBlobBatchReplyEntries;             // the cursor's answer to the BLOB batch

  uint8_t* At(intptr_t aOffset) const noexcept { return aOffset == zvrrNone ? nullptr : rrBuffer + aOffset; }
  uint8_t* MainData() const noexcept { return At(rrMainData); }
  uint8_t* BlobBatchReplyPtr() const noexcept { return At(rrBlobBatchReply); }
  uint8_t* DataPtr() const noexcept { return At(rrData); }
};

// Zero-fills the reply (freeing a buffer it still holds) and stores the handler.
void InitRecordReply(TzvRecordReply& aReply, TzvServerCommandHandler* aHandler);
// Stores the arguments, sizes and allocates the buffer and sets the positions.
void SetupRecordReply(TzvRecordReply& aReply, uint8_t aMode, uint32_t aDataSize, uint32_t aRecordSize,
                      uint32_t aBookmarkSize, bool aFlipOrder);
// Resolves the cursor; stores cursor and result and answers the result.
TzvResult RecordReplyLookupCursor(TzvRecordReply& aReply, TzvSessionID aSessionID, TzvBaseID aCursorID);
// Runs the BLOB batch request into the reply area.
void ProcessBlobBatch(TzvRecordReply& aReply);
// Applies the batch's BLOB data to the record about to be written.
void ApplyBlobBatch(TzvRecordReply& aReply, PzvRecordBuffer aRecord);
// A failed read of a record the client has cached and which no longer exists becomes a cache-invalid answer.
bool CheckCacheInvalid(TzvRecordReply& aReply, const TzvRecordCacheInfo& aCacheInfo);
// The record cache comparison and the record BLOB data; aRecord nil means the data position; aFlag 1 for record
// delete, 0 for reads.
bool CheckRecordCache(TzvRecordReply& aReply, const TzvRecordCacheInfo& aCacheInfo, PzvRecordBuffer aRecord,
                      int32_t aFlag);
// Sends the plain or the multipart reply.
void SendRecordReply(TzvRecordReply& aReply, TzvMsgID aMsgID);
// Frees the buffer (safe to call more than once).
void DoneRecordReply(TzvRecordReply& aReply) noexcept;
// Enlarges the buffer by aExtra bytes; positions stay valid.
void GrowRecordReply(TzvRecordReply& aReply, uint32_t aExtra);
// Builds the record BLOB data block ("BLBS") of the marked BLOB fields into aStream (created on first use).
void BuildRecordBlobData(TzvRecordReply& aReply, const void* aRecord, bool aSameRecord,
                         std::unique_ptr<TzvMemoryStream>& aStream);
// The request log of a record part.
void LogRecordReply(TzvRecordReply& aReply);

// ---- TzvServerCommandHandler ---------------------------------------------------------------------------------------

class TzvServerCommandHandler : public TzvBaseCommandHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvServerCommandHandler(TzvComponent* aOwner = nullptr);
  ~TzvServerCommandHandler() override;

  // --- overrides, in slot order ---
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  bool IsDependentOn(TzvComponent* aOther) override;
  TzvResult bchAddSession(TzvBaseTransport* aTransport, const TzvString& aUserName, const TzvString& aPassword,
                          const TzvString& aConnectedFrom, uint32_t aTimeOut, int32_t aClientVersion,
                          TzvSessionID& aSessionID, int32_t& aServerVersion) override;
  TzvResult bchRemoveSession(TzvBaseTransport* aTransport, TzvSessionID aSessionID) override;
  void bchSessionFailed(TzvBaseTransport* aTransport, TzvSessionID aSessionID) override;
  void bchProcess(TzvDataMessage* aMessage) override;
  TzvGuid bchServerGUID() override;
  TzvString bchServerName() override;
  // The writer of ServerEngine: the component must be inactive; unlinks the old engine, links the new one.
  virtual void schSetServerEngine(TzvBaseServerEngine* aValue);

  // Ids without a handler: offered to the started plug-in command handlers in list order.
  void DefaultHandler(TzvDataMessage* aMessage);

  TzvBaseServerEngine* ServerEngine() const noexcept { return schServerEngine; }
  void SetServerEngine(TzvBaseServerEngine* aValue) { schSetServerEngine(aValue); }

  // The table entry of an id 0..4095 (nil when empty), for tests and diagnostics.
  TzvMessageHandler HandlerOf(uint16_t aMsgID) const noexcept {
    return aMsgID < zvchHandlerTableSize ? schMessageHandlers[aMsgID] : nullptr;
  }
  // The declared handler the class lookup finds for the low word of aMsgID (nil: DefaultHandler).
  TzvMessageHandler LookupDeclared(TzvMsgID aMsgID) const noexcept;

  // Whether the request log is on (one flag test).
  bool RequestLogOn() { return EventLogEnabled(); }

  static void RegisterClasses();
  static void UnregisterClasses();

  // ---- request-log helpers ----
  // aPrefix indents the lines (two spaces per level); every entry goes to the category "commandhandler".
  void LogLine(const TzvString& aLine);
  void LogLines(const TzvStringList& aLines);
  void LogFormat(std::u16string_view aFormat, std::initializer_list<TzvFormatArg> aArgs);
  void LogData(const TzvString& aCaption, const void* aData, int32_t aDataLen);
  void LogBytes(const TzvString& aCaption, const TzvBytes& aBytes);
  // aPrefix + aLine, except that the prefix is taken out again in front of the value's opening bracket.
  static TzvString IndentLogLine(const TzvString& aPrefix, const TzvString& aLine);
  static TzvString FormatLogLine(const TzvString& aPrefix, std::u16string_view aFormat,
                                 std::initializer_list<TzvFormatArg> aArgs);
  // Writes the result line; True for a success form (0, 2, 3, 4).
  bool LogResult(TzvResult aResult);
  // The result line's text.
  static TzvString ResultText(TzvResult aResult);
  TzvString SessionIDText(TzvSessionID aSessionID);
  TzvString CursorIDText(TzvSessionID aSessionID, TzvBaseID aCursorID);
  TzvString DatabaseIDText(TzvSessionID aSessionID, TzvBaseID aDatabaseID);
  // aNumber < 0: the plain form.
  void LogBlobNr(const TzvString& aPrefix, TzvBlobNr aBlobNr, int32_t aNumber = -1);
  void LogRefNr(const TzvString& aPrefix, TzvRefNr aRefNr);
  void LogRecID(const TzvString& aPrefix, const TzvRecID& aRecID);
  void LogCacheInfo(const TzvString& aPrefix, const TzvRecordCacheInfo& aCacheInfo,
                    const TzvString& aCaption = u"CacheInfo");
  void LogIndexedCacheInfo(const TzvString& aPrefix, const TzvIndexedRecordCacheInfo& aCacheInfo);
  void LogCacheInfos(const TzvString& aPrefix, const TzvRecordCacheInfos& aCacheInfos);
  // aBlobInfos may be nil; else one entry per cache info (each may be nil).
  void LogCacheInfoArray(const TzvString& aPrefix, int32_t aCount, const TzvRecordCacheInfo* aCacheInfos,
                         const PzvRecordCacheInfoBlobInfo* aBlobInfos);
  void LogBlobNrs(const TzvString& aPrefix, int32_t aCount, const TzvBlobNr* aBlobNrs);
  void LogBookmarkData(const TzvString& aPrefix, TzvAbstractCursor* aCursor, const void* aBookmark, uint32_t aSize);
  void LogCursorIDs(const TzvString& aPrefix, TzvSessionID aSessionID, const std::vector<TzvBaseID>& aCursorIDs);
  void LogTransInfo(const TzvString& aPrefix, const TzvTransactionInfo& aInfo);
  void LogTransLevelInfos(const TzvString& aPrefix, const TzvTransactionLevelInfos& aInfos);
  void LogTransLevelInfo(const TzvString& aPrefix, int32_t aNumber, const TzvTransactionLevelInfo& aInfo);
  // -- record parts (zvchCommandHandlerRecordReply.cpp) --
  void LogRecord(const TzvString& aPrefix, TzvAbstractCursor* aCursor, const void* aRecord, uint32_t aSize);
  void LogMarkedBlobs(const TzvString& aPrefix, TzvAbstractCursor* aCursor, const TzvMarkedBlobsByBlobIdx& aMarked);
  void LogRecordBlobData(const TzvString& aPrefix, const void* aData, uint32_t aSize);
  void LogBlobsHeader(const TzvString& aPrefix, const void* aData, uint32_t aSize);
  void LogBlobHeaders(const TzvString& aPrefix, const void* aData, uint32_t aSize);
  // Answers the bytes the header and its data took (0 when it does not fit).
  uint32_t LogBlobHeader(const TzvString& aPrefix, int32_t aNumber, const void* aData, uint32_t aSize);
  void LogBlobBatchRequest(const TzvString& aPrefix, const TzvBlobBatchRequest& aRequest);
  void LogCachedBlobEntries(const TzvString& aPrefix, const std::vector<TzvBlobBatchRequestEntry>& aEntries);
  void LogCachedBlobEntry(const TzvString& aPrefix, int32_t aNumber, const TzvBlobBatchRequestEntry& aEntry);
  // The reply area on the wire: a 16-bit count, then that many 8-byte BLOB numbers.
  void LogBlobBatchReply(const TzvString& aPrefix, const void* aData, uint32_t aSize);
  void LogBlobBatchEntries(const TzvString& aPrefix, const TzvBlobBatchReply& aEntries);
  void LogBlobBatchEntry(const TzvString& aPrefix, int32_t aNumber, const TzvBlobBatchReplyEntry& aEntry);
  void LogBatchStream(const TzvString& aPrefix, TzvAbstractCursor* aCursor, const void* aData, uint32_t aSize);
  void LogBatchBlobs(const TzvString& aPrefix, TzvBatchStreamAccess& aAccess);
  void LogBatchBlobAccess(const TzvString& aPrefix, TzvAbstractCursor* aCursor, TzvBatchStreamAccess& aAccess);

  // The event-log category of the request log.
  static constexpr const char16_t* zvchLogCategory = u"commandhandler";

  // ---- the handlers of this class ----
  void SessionDatabaseOpen(TzvDataMessage* aMessage);  // 289
  void SessionDatabaseOpen2(TzvDataMessage* aMessage); // 290
  void DatabaseClose(TzvDataMessage* aMessage);        // 767 and 8703
  // Transactions and tables (zvchCommandHandlerDatabaseTables.cpp).
  void DatabaseTransactionStart(TzvDataMessage* aMessage);     // 513
  void DatabaseTransactionStartWith(TzvDataMessage* aMessage); // 514
  void DatabaseTransactionOperation(TzvDataMessage* aMessage); // 515, 516, 517, 518
  void DatabaseTableBuild(TzvDataMessage* aMessage);           // 529
  void DatabaseTablePack(TzvDataMessage* aMessage);            // 530, 1810
  void DatabaseTableRebuildIndex(TzvDataMessage* aMessage);    // 531, 1811
  void DatabaseTableRestructure(TzvDataMessage* aMessage);     // 532, 1812
  void DatabaseTableAddIndex(TzvDataMessage* aMessage);        // 533
  void DatabaseTableDropIndex(TzvDataMessage* aMessage);       // 534, 1814
  void DatabaseTableRename(TzvDataMessage* aMessage);          // 535, 1815
  void DatabaseTableDelete(TzvDataMessage* aMessage);          // 536, 537, 1816, 1817
  void DatabaseTableRecover(TzvDataMessage* aMessage);         // 538
  void DatabaseTableChangePassword(TzvDataMessage* aMessage);  // 539
  void DatabaseTableBackup(TzvDataMessage* aMessage);          // 540
  void DatabaseTableVerifyChecksum(TzvDataMessage* aMessage);  // 541
  void DatabaseTableAddField(TzvDataMessage* aMessage);        // 542
  void DatabaseTableExists(TzvDataMessage* aMessage);          // 545, 1825
  void DatabaseTableGetDictionary(TzvDataMessage* aMessage);   // 546
  void DatabaseTableGetList(TzvDataMessage* aMessage);         // 547, 550
  void DatabaseTableAutoIncGet(TzvDataMessage* aMessage);      // 548
  void DatabaseTableStreamRead(TzvDataMessage* aMessage);      // 625
  void DatabaseTableStreamWrite(TzvDataMessage* aMessage);     // 626
  void DatabaseTableRecover2(TzvDataMessage* aMessage);        // 1818
  void DatabaseTableGetDictionary2(TzvDataMessage* aMessage);  // 1826, 1829
  // The rest of the database block (zvchCommandHandlerDatabaseMisc.cpp).
  void DatabaseStatementAlloc(TzvDataMessage* aMessage);      // 577
  void DatabaseStatementExecDirect(TzvDataMessage* aMessage); // 578
  void DatabaseGetFreeSpace(TzvDataMessage* aMessage);        // 593
  void DatabaseGetPath(TzvDataMessage* aMessage);             // 594, 595
  void DatabaseChannelOpen(TzvDataMessage* aMessage);         // 609
  void DatabaseSetTimeout(TzvDataMessage* aMessage);          // 752
  void DatabaseOption(TzvDataMessage* aMessage);              // 755-760
  // Cursor opens (zvchCommandHandlerCursorOpen.cpp).
  void DatabaseCursorOpen(TzvDataMessage* aMessage);       // 561
  void DatabaseCursorOpen2(TzvDataMessage* aMessage);      // 562
  void DatabaseCursorOpen3(TzvDataMessage* aMessage);      // 563
  void DatabaseCursorOpen4(TzvDataMessage* aMessage);      // 564
  void DatabaseCursorOpenCached(TzvDataMessage* aMessage); // 565
  // Record reads (zvchCommandHandlerCursorRecord.cpp).
  void CursorRecordGetPacked(TzvDataMessage* aMessage); // 801, 802, 803
  void CursorRecordGetCached(TzvDataMessage* aMessage); // 2081, 2082, 2083
  void CursorRecordInsert(TzvDataMessage* aMessage);      // 817, 822, 823
  void CursorRecordModify(TzvDataMessage* aMessage);      // 818
  void CursorRecordModify2(TzvDataMessage* aMessage);     // 821, 824
  void CursorRecordDelete(TzvDataMessage* aMessage);      // 819, 820, 825, 2099, 2100
  void CursorRecordIsLocked(TzvDataMessage* aMessage);    // 833
  void CursorRecordLockRelease(TzvDataMessage* aMessage); // 834, 835, 836, 2116
  // Record for a key and ranges (zvchCommandHandlerCursorKey.cpp).
  void CursorRecordGetForKey(TzvDataMessage* aMessage); // 884, 2164
  void CursorRangeReset(TzvDataMessage* aMessage);      // 885
  void CursorRangeResetTyped(TzvDataMessage* aMessage); // 892, 2172
  void CursorRangeSet(TzvDataMessage* aMessage);        // 886, 891, 2171
  // Batches and bulk operations (zvchCommandHandlerCursorBatch.cpp).
  void CursorRecordGetBatch(TzvDataMessage* aMessage);    // 897, 901, 2181
  void CursorRecordInsertBatch(TzvDataMessage* aMessage); // 898
  void CursorCopyRecords(TzvDataMessage* aMessage);       // 899, 902
  void CursorDeleteRecords(TzvDataMessage* aMessage);     // 900
  // Index, keys and filters (zvchCommandHandlerCursorIndex.cpp).
  void CursorSwitchToIndex(TzvDataMessage* aMessage);        // 881
  void CursorSwitchToIndexTyped(TzvDataMessage* aMessage);   // 888, 889, 894
  void CursorGetIndexID(TzvDataMessage* aMessage);           // 882
  void CursorSetToKey(TzvDataMessage* aMessage);             // 883, 890, 2170
  void CursorCompareKeys(TzvDataMessage* aMessage);          // 887
  void CursorRecordGetForKeyBatch(TzvDataMessage* aMessage); // 893, 2173
  void CursorSetToFilter(TzvDataMessage* aMessage);          // 772
  void CursorFilterAddRaw(TzvDataMessage* aMessage);         // 865, 874
  void CursorFilterPacked(TzvDataMessage* aMessage);         // 866-869, 875-877
  void CursorFilterAction(TzvDataMessage* aMessage);         // 871
  void CursorFilterCustomTyped(TzvDataMessage* aMessage);    // 872, 873
  // Positioning and bookmarks (zvchCommandHandlerCursorPosition.cpp).
  void CursorSetToBeginEnd(TzvDataMessage* aMessage);    // 769, 771
  void CursorSetToBeginEnd2(TzvDataMessage* aMessage);   // 773, 774, 2053, 2054
  void CursorSetToCursor(TzvDataMessage* aMessage);      // 770
  void CursorSetToCursor2(TzvDataMessage* aMessage);     // 775, 2055
  void CursorGetBookmark(TzvDataMessage* aMessage);      // 785
  void CursorCompareBookmarks(TzvDataMessage* aMessage); // 786
  void CursorSetToBookmark(TzvDataMessage* aMessage);    // 787, 788, 2068
  void CursorRecNoGet(TzvDataMessage* aMessage);         // 790, 793
  void CursorRecNoSet(TzvDataMessage* aMessage);         // 791
  void CursorRecNoSet2(TzvDataMessage* aMessage);        // 792, 2072
  // The table and the cursor object (zvchCommandHandlerCursorTable.cpp).
  void CursorTableLock(TzvDataMessage* aMessage);          // 945, 946, 947
  void CursorTableStreamGetList(TzvDataMessage* aMessage); // 929, 935
  void CursorTableStreamRead(TzvDataMessage* aMessage);    // 931, 934
  void CursorTableStreamWrite(TzvDataMessage* aMessage);   // 930
  void CursorTableStreamDelete(TzvDataMessage* aMessage);  // 932, 933
  void CursorDuplicate(TzvDataMessage* aMessage);          // 961
  void CursorGetRecordCount(TzvDataMessage* aMessage);     // 977-980
  void CursorContainsLSNRefNr(TzvDataMessage* aMessage);   // 1002
  void CursorGetDeletedRecord(TzvDataMessage* aMessage);   // 1003
  void CursorSetTimeout(TzvDataMessage* aMessage);         // 1008
  void CursorOption(TzvDataMessage* aMessage);             // 1011-1016
  void CursorChannelOpen(TzvDataMessage* aMessage);        // 993
  // Session block (zvchCommandHandlerSession.cpp).
  void SessionAliasPacked(TzvDataMessage* aMessage);          // 257, 258, 259
  void SessionAliasGetList(TzvDataMessage* aMessage);         // 260
  void SessionAliasGetPath(TzvDataMessage* aMessage);         // 261
  void SessionAliasTyped(TzvDataMessage* aMessage);           // 262, 263, 264, 265
  void SessionSimple(TzvDataMessage* aMessage);               // 273, 274, 323, 497, 498
  void SessionGetRegisteredEngines(TzvDataMessage* aMessage); // 305
  void SessionPassword(TzvDataMessage* aMessage);             // 321, 322
  void SessionTransContextCreate(TzvDataMessage* aMessage);   // 337
  void SessionChannelOpen(TzvDataMessage* aMessage);          // 353
  void SessionTableStream(TzvDataMessage* aMessage);          // 369, 370
  void SessionTableExists(TzvDataMessage* aMessage);          // 384
  void SessionSetTimeout(TzvDataMessage* aMessage);           // 496
  void SessionOption(TzvDataMessage* aMessage);               // 499-504
  void SessionSetTimeoutBatch(TzvDataMessage* aMessage);      // 505
  // Statement block (zvchCommandHandlerStatement.cpp).
  void StatementPrepare(TzvDataMessage* aMessage);     // 1025
  void StatementExec(TzvDataMessage* aMessage);        // 1026
  void StatementSetParams(TzvDataMessage* aMessage);   // 1027
  void StatementGetParams(TzvDataMessage* aMessage);   // 1028
  void StatementChannelOpen(TzvDataMessage* aMessage); // 1249
  void StatementSetTimeout(TzvDataMessage* aMessage);  // 1264
  void StatementOption(TzvDataMessage* aMessage);      // 1267-1272
  void StatementClose(TzvDataMessage* aMessage);       // 1279
  // Task block (zvchCommandHandlerTask.cpp).
  void TaskGetStatus(TzvDataMessage* aMessage);      // 1281
  void TaskPacked(TzvDataMessage* aMessage);         // 1282, 1535
  void TaskGetStatus30500(TzvDataMessage* aMessage); // 1283
  void TaskChannelOpen(TzvDataMessage* aMessage);    // 1505
  void TaskOption(TzvDataMessage* aMessage);         // 1523-1528
  // Transaction-context block (zvchCommandHandlerTransContext.cpp).
  void TransContextStart(TzvDataMessage* aMessage);       // 2305, 2321
  void TransContextStartWith(TzvDataMessage* aMessage);   // 2306, 2322
  void TransContextOperation(TzvDataMessage* aMessage);   // 2307, 2323, 2308, 2324, 2325, 2309
  void TransContextGetLevel(TzvDataMessage* aMessage);    // 2326, 2310
  void TransContextChannelOpen(TzvDataMessage* aMessage); // 2401
  void TransContextSetTimeout(TzvDataMessage* aMessage);  // 2544
  void TransContextOption(TzvDataMessage* aMessage);      // 2547-2552
  void TransContextClose(TzvDataMessage* aMessage);       // 2559
  // Cursor BLOB block (zvchCommandHandlerCursorBlob.cpp); each handler serves its operation in every generation.
  void CursorBlobCreate(TzvDataMessage* aMessage);         // 913, 914, 2193, 2194, 2705, 2706
  void CursorBlobDelete(TzvDataMessage* aMessage);         // 915, 916, 2195, 2196, 2707, 2708
  void CursorBlobRead(TzvDataMessage* aMessage);           // 917, 2197, 2709
  void CursorBlobWrite(TzvDataMessage* aMessage);          // 918, 2198, 2710
  void CursorBlobTruncate(TzvDataMessage* aMessage);       // 919, 2199, 2711
  void CursorBlobGetLength(TzvDataMessage* aMessage);      // 920, 922, 2202, 2714
  void CursorBlobReadSnapshoted(TzvDataMessage* aMessage); // 2203, 2715
  void CursorBlobReplace(TzvDataMessage* aMessage);        // 923
  void CursorBlobsCancel(TzvDataMessage* aMessage);        // 924
  void CursorBlobBatchProcess(TzvDataMessage* aMessage);   // 925
  void CursorAutoIncGet(TzvDataMessage* aMessage);         // 849
  void CursorAutoIncSet(TzvDataMessage* aMessage);         // 850
  void CursorChangePassword(TzvDataMessage* aMessage);     // 962
  void CursorClose(TzvDataMessage* aMessage);              // 1023

  // ---- shared by the object blocks ----
  using TzvOptionTargetResolver = std::function<TzvResult(TzvExtendableServerObject*& aObject)>;
  using TzvTimeoutTargetResolver = std::function<TzvResult(TzvAbstractTimeoutObject*& aObject)>;
  // The log entry of a request: its name, the session line (unless aSessionLine is False) and aLines.
  void LogRequest(TzvDataMessage* aMessage, std::initializer_list<TzvString> aLines, bool aSessionLine = true);
  // The name as an entry of its own, then the session line and aLines (handlers that serve several ids).
  void LogSharedRequest(TzvDataMessage* aMessage, std::initializer_list<TzvString> aLines);
  // The six option requests; the block offset of the id (0xF3-0xF8) names the operation. aIDLine is the object's
  // log line (empty for the session).
  void OptionRequest(TzvDataMessage* aMessage, TzvRequestReader& aReader, const TzvString& aIDLine,
                     const TzvOptionTargetResolver& aResolve);
  // A time-out request: the reply carries the lookup's result.
  void SetTimeoutRequest(TzvDataMessage* aMessage, const TzvString& aIDLine, uint32_t aTimeout,
                         const TzvTimeoutTargetResolver& aResolve);
  // The reply of a transaction operation: the second forms add the context's info when it resolved.
  void TransContextReply(TzvDataMessage* aMessage, TzvAbstractTransContext* aContext, TzvResult aResult);
  // The database of a request, resolved in the calling session.
  static TzvResult DatabaseLookup(TzvDataMessage* aMessage, TzvBaseID aDatabaseID, TzvAbstractDatabase*& aDatabase);
  TzvString DatabaseLine(TzvSessionID aSessionID, TzvBaseID aDatabaseID);
  // The log entry of a database request: its name, the session and database lines, then aLines.
  void LogDatabaseRequest(TzvDataMessage* aMessage, TzvBaseID aDatabaseID, std::initializer_list<TzvString> aLines);
  // The reply of a maintenance request: four bytes, the task's ID on success, zeros otherwise.
  void DatabaseTaskReply(TzvDataMessage* aMessage, TzvResult aResult, TzvAbstractTaskInfo* aTask);
  static TzvString StatementLine(TzvBaseID aStatementID);
  static TzvString TaskLine(TzvBaseID aTaskID);
  static TzvString TransContextLine(TzvBaseID aTransContextID);

protected:
  // For subclasses: aClass is the subclass's handler class, whose parent chain ends in this class's.
  TzvServerCommandHandler(TzvComponent* aOwner, const TzvMessageHandlerClass& aClass);

  // Runs the handler for a message (the engine's exceptions pass to the transport).
  void RunHandler(TzvMessageHandler aHandler, TzvDataMessage* aMessage) { (this->*aHandler)(aMessage); }
  // The session-log line ("  SessionID         [%s]") followed by nothing; handlers add their own lines.
  TzvString SessionLine(TzvSessionID aSessionID);

  TzvBaseServerEngine* schServerEngine = nullptr;
  TzvMessageHandler schMessageHandlers[zvchHandlerTableSize] = {};

public:
  // This class's handler class (the root of the chain).
  static const TzvMessageHandlerClass schHandlerClass;

private:
  void BuildHandlerTable(const TzvMessageHandlerClass& aClass);
  // Every declaration with an id 1..49151, sorted by id, subclass first.
  std::vector<std::pair<uint16_t, TzvMessageHandler>> schDeclared;
};
