// The request catalogue of the command handler: one constant per message id (zvnm + the message's log name), the
// log names by id, the message blocks, the ids that share another id's handler, the compatible message ids and the
// request readers and the bounds-checked request view every handler reads its request through.
//
// Start-up: zvstMessagesStart fills the compatible-id table and installs zvFixCompatibleMsgID as the transports'
// reply-id fix-up hook; zvstMessagesStop restores the default hook and frees the table. Both run before serving
// starts and after it ended: the table is read without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zvllDataMessages.h"
#include "zvllTypes.h"
#include "zvsdTypes.h"

// ---- message ids ---------------------------------------------------------------------------------------------------

inline constexpr TzvMsgID zvnmSessionAliasAdd = 257;
inline constexpr TzvMsgID zvnmSessionAliasDelete = 258;
inline constexpr TzvMsgID zvnmSessionAliasModify = 259;
inline constexpr TzvMsgID zvnmSessionAliasGetList = 260;
inline constexpr TzvMsgID zvnmSessionAliasGetPath = 261;
inline constexpr TzvMsgID zvnmSessionAliasAdd3 = 262;
inline constexpr TzvMsgID zvnmSessionAliasDelete3 = 263;
inline constexpr TzvMsgID zvnmSessionAliasModify3 = 264;
inline constexpr TzvMsgID zvnmSessionAliasGetPath3 = 265;
inline constexpr TzvMsgID zvnmSessionCloseInactiveFolders = 273;
inline constexpr TzvMsgID zvnmSessionCloseInactiveTables = 274;
inline constexpr TzvMsgID zvnmSessionDatabaseOpen = 289;
inline constexpr TzvMsgID zvnmSessionDatabaseOpen2 = 290;
inline constexpr TzvMsgID zvnmSessionGetRegisteredEngines = 305;
inline constexpr TzvMsgID zvnmSessionPasswordAdd = 321;
inline constexpr TzvMsgID zvnmSessionPasswordRemove = 322;
inline constexpr TzvMsgID zvnmSessionPasswordRemoveAll = 323;
inline constexpr TzvMsgID zvnmSessionTransContextCreate = 337;
inline constexpr TzvMsgID zvnmSessionTableStreamRead = 369;
inline constexpr TzvMsgID zvnmSessionTableStreamWrite = 370;
inline constexpr TzvMsgID zvnmSessionTableExists = 384;
inline constexpr TzvMsgID zvnmSessionSetTimeout = 496;
inline constexpr TzvMsgID zvnmSessionFailed = 497;
inline constexpr TzvMsgID zvnmSessionFailedPermanent = 498;
inline constexpr TzvMsgID zvnmSessionOptionClear = 499;
inline constexpr TzvMsgID zvnmSessionOptionSet = 500;
inline constexpr TzvMsgID zvnmSessionOptionGet = 501;
inline constexpr TzvMsgID zvnmSessionOptionGetEffective = 502;
inline constexpr TzvMsgID zvnmSessionOptionList = 503;
inline constexpr TzvMsgID zvnmSessionOptionListEffective = 504;
inline constexpr TzvMsgID zvnmSessionSetTimeoutBatch = 505;
inline constexpr TzvMsgID zvnmDatabaseTransactionStart = 513;
inline constexpr TzvMsgID zvnmDatabaseTransactionStartWith = 514;
inline constexpr TzvMsgID zvnmDatabaseTransactionCommit = 515;
inline constexpr TzvMsgID zvnmDatabaseTransactionRollback = 516;
inline constexpr TzvMsgID zvnmDatabaseTransactionCorrupted = 517;
inline constexpr TzvMsgID zvnmDatabaseTransactionGetLevel = 518;
inline constexpr TzvMsgID zvnmDatabaseTableBuild = 529;
inline constexpr TzvMsgID zvnmDatabaseTablePack = 530;
inline constexpr TzvMsgID zvnmDatabaseTableRebuildIndex = 531;
inline constexpr TzvMsgID zvnmDatabaseTableRestructure = 532;
inline constexpr TzvMsgID zvnmDatabaseTableAddIndex = 533;
inline constexpr TzvMsgID zvnmDatabaseTableDropIndex = 534;
inline constexpr TzvMsgID zvnmDatabaseTableRename = 535;
inline constexpr TzvMsgID zvnmDatabaseTableDelete = 536;
inline constexpr TzvMsgID zvnmDatabaseTableEmpty = 537;
inline constexpr TzvMsgID zvnmDatabaseTableRecover = 538;
inline constexpr TzvMsgID zvnmDatabaseTableChangePassword = 539;
inline constexpr TzvMsgID zvnmDatabaseTableBackup = 540;
inline constexpr TzvMsgID zvnmDatabaseTableVerifyChecksum = 541;
inline constexpr TzvMsgID zvnmDatabaseTableAddField = 542;
inline constexpr TzvMsgID zvnmDatabaseTableExists = 545;
inline constexpr TzvMsgID zvnmDatabaseTableGetDictionary = 546;
inline constexpr TzvMsgID zvnmDatabaseTableGetList = 547;
inline constexpr TzvMsgID zvnmnmDatabaseTableAutoIncGet = 548;
inline constexpr TzvMsgID zvnmDatabaseGetChangedTables = 550;
inline constexpr TzvMsgID zvnmDatabaseCursorOpen = 561;
inline constexpr TzvMsgID zvnmDatabaseCursorOpen2 = 562;
inline constexpr TzvMsgID zvnmDatabaseCursorOpen3 = 563;
inline constexpr TzvMsgID zvnmDatabaseCursorOpen4 = 564;
inline constexpr TzvMsgID zvnmDatabaseCursorOpenCached = 565;
inline constexpr TzvMsgID zvnmDatabaseStatementAlloc = 577;
inline constexpr TzvMsgID zvnmDatabaseStatementExecDirect = 578;
inline constexpr TzvMsgID zvnmDatabaseGetFreeSpace = 593;
inline constexpr TzvMsgID zvnmDatabaseGetPath = 594;
inline constexpr TzvMsgID zvnmDatabaseGetPath3 = 595;
inline constexpr TzvMsgID zvnmDatabaseTableStreamRead = 625;
inline constexpr TzvMsgID zvnmDatabaseTableStreamWrite = 626;
inline constexpr TzvMsgID zvnmDatabaseSetTimeout = 752;
inline constexpr TzvMsgID zvnmDatabaseOptionClear = 755;
inline constexpr TzvMsgID zvnmDatabaseOptionSet = 756;
inline constexpr TzvMsgID zvnmDatabaseOptionGet = 757;
inline constexpr TzvMsgID zvnmDatabaseOptionGetEffective = 758;
inline constexpr TzvMsgID zvnmDatabaseOptionList = 759;
inline constexpr TzvMsgID zvnmDatabaseOptionListEffective = 760;
inline constexpr TzvMsgID zvnmDatabaseClose = 767;
inline constexpr TzvMsgID zvnmCursorSetToBegin = 769;
inline constexpr TzvMsgID zvnmCursorSetToCursor = 770;
inline constexpr TzvMsgID zvnmCursorSetToEnd = 771;
inline constexpr TzvMsgID zvnmCursorSetToFilter = 772;
inline constexpr TzvMsgID zvnmCursorSetToBegin2 = 773;
inline constexpr TzvMsgID zvnmCursorSetToEnd2 = 774;
inline constexpr TzvMsgID zvnmCursorSetToCursor2 = 775;
inline constexpr TzvMsgID zvnmCursorGetBookmark = 785;
inline constexpr TzvMsgID zvnmCursorCompareBookmarks = 786;
inline constexpr TzvMsgID zvnmCursorSetToBookmark = 787;
inline constexpr TzvMsgID zvnmCursorSetToBookmark2 = 788;
inline constexpr TzvMsgID zvnmCursorRecNoGet = 790;
inline constexpr TzvMsgID zvnmCursorRecNoSet = 791;
inline constexpr TzvMsgID zvnmCursorRecNoSet2 = 792;
inline constexpr TzvMsgID zvnmCursorRecNoGet2 = 793;
inline constexpr TzvMsgID zvnmCursorRecordGet = 801;
inline constexpr TzvMsgID zvnmCursorRecordGetNext = 802;
inline constexpr TzvMsgID zvnmCursorRecordGetPrior = 803;
inline constexpr TzvMsgID zvnmCursorRecordInsert = 817;
inline constexpr TzvMsgID zvnmCursorRecordModify = 818;
inline constexpr TzvMsgID zvnmCursorRecordDelete = 819;
inline constexpr TzvMsgID zvnmCursorRecordDelete2 = 820;
inline constexpr TzvMsgID zvnmCursorRecordModify2 = 821;
inline constexpr TzvMsgID zvnmCursorRecordInsert2 = 822;
inline constexpr TzvMsgID zvnmCursorRecordInsert3 = 823;
inline constexpr TzvMsgID zvnmCursorRecordModify3 = 824;
inline constexpr TzvMsgID zvnmCursorRecordDelete3 = 825;
inline constexpr TzvMsgID zvnmCursorRecordIsLocked = 833;
inline constexpr TzvMsgID zvnmCursorRecordLockRelease = 834;
inline constexpr TzvMsgID zvnmCursorRecordLockRelease2 = 835;
inline constexpr TzvMsgID zvnmCursorRecordLockRelease3 = 836;
inline constexpr TzvMsgID zvnmCursorAutoIncGet = 849;
inline constexpr TzvMsgID zvnmCursorAutoIncSet = 850;
inline constexpr TzvMsgID zvnmCursorFilterAddCustom = 865;
inline constexpr TzvMsgID zvnmCursorFilterSetTimeout = 866;
inline constexpr TzvMsgID zvnmCursorFilterActivate = 867;
inline constexpr TzvMsgID zvnmCursorFilterDeactivate = 868;
inline constexpr TzvMsgID zvnmCursorFilterRemove = 869;
inline constexpr TzvMsgID zvnmCursorFilterAction = 871;
inline constexpr TzvMsgID zvnmCursorFilterAddCustom2 = 872;
inline constexpr TzvMsgID zvnmCursorFilterReplaceCustom = 873;
inline constexpr TzvMsgID zvnmCursorKeyFilterAddCustom = 874;
inline constexpr TzvMsgID zvnmCursorKeyFilterActivate = 875;
inline constexpr TzvMsgID zvnmCursorKeyFilterDeactivate = 876;
inline constexpr TzvMsgID zvnmCursorKeyFilterRemove = 877;
inline constexpr TzvMsgID zvnmCursorSwitchToIndex = 881;
inline constexpr TzvMsgID zvnmCursorGetIndexID = 882;
inline constexpr TzvMsgID zvnmCursorSetToKey = 883;
inline constexpr TzvMsgID zvnmCursorRecordGetForKey = 884;
inline constexpr TzvMsgID zvnmCursorRangeReset = 885;
inline constexpr TzvMsgID zvnmCursorRangeSet = 886;
inline constexpr TzvMsgID zvnmCursorCompareKeys = 887;
inline constexpr TzvMsgID zvnmCursorSwitchToIndex3 = 888;
inline constexpr TzvMsgID zvnmCursorSwitchToIndex4 = 889;
inline constexpr TzvMsgID zvnmCursorSetToKey2 = 890;
inline constexpr TzvMsgID zvnmCursorRangeSet2 = 891;
inline constexpr TzvMsgID zvnmCursorRangeReset2 = 892;
inline constexpr TzvMsgID zvnmCursorRecordGetForKeyBatch = 893;
inline constexpr TzvMsgID zvnmCursorSwitchToIndex5 = 894;
inline constexpr TzvMsgID zvnmCursorRecordGetBatch = 897;
inline constexpr TzvMsgID zvnmCursorRecordInsertBatch = 898;
inline constexpr TzvMsgID zvnmCursorCopyRecords = 899;
inline constexpr TzvMsgID zvnmCursorDeleteRecords = 900;
inline constexpr TzvMsgID zvnmCursorRecordGetBatch2 = 901;
inline constexpr TzvMsgID zvnmCursorCopyRecordsEx = 902;
inline constexpr TzvMsgID zvnmCursorBlobCreate = 913;
inline constexpr TzvMsgID zvnmCursorBlobCreateFile = 914;
inline constexpr TzvMsgID zvnmCursorBlobDelete = 915;
inline constexpr TzvMsgID zvnmCursorBlobFree = 916;
inline constexpr TzvMsgID zvnmCursorBlobRead = 917;
inline constexpr TzvMsgID zvnmCursorBlobWrite = 918;
inline constexpr TzvMsgID zvnmCursorBlobTruncate = 919;
inline constexpr TzvMsgID zvnmCursorBlobGetLength = 920;
inline constexpr TzvMsgID zvnmCursorBlobGetLengthEx = 922;
inline constexpr TzvMsgID zvnmCursorBlobReplace = 923;
inline constexpr TzvMsgID zvnmCursorBlobsCancel = 924;
inline constexpr TzvMsgID zvnmCursorBlobBatchProcess = 925;
inline constexpr TzvMsgID zvnmCursorTableStreamGetList = 929;
inline constexpr TzvMsgID zvnmCursorTableStreamWrite = 930;
inline constexpr TzvMsgID zvnmCursorTableStreamRead = 931;
inline constexpr TzvMsgID zvnmCursorTableStreamDelete = 932;
inline constexpr TzvMsgID zvnmCursorTableStreamDelete3 = 933;
inline constexpr TzvMsgID zvnmCursorTableStreamRead3 = 934;
inline constexpr TzvMsgID zvnmCursorTableStreamGetList3 = 935;
inline constexpr TzvMsgID zvnmCursorTableIsLocked = 945;
inline constexpr TzvMsgID zvnmCursorTableLockAcquire = 946;
inline constexpr TzvMsgID zvnmCursorTableLockRelease = 947;
inline constexpr TzvMsgID zvnmCursorDuplicate = 961;
inline constexpr TzvMsgID zvnmCursorChangePassword = 962;
inline constexpr TzvMsgID zvnmCursorGetRecordCount = 977;
inline constexpr TzvMsgID zvnmCursorGetRecordCountAsync = 978;
inline constexpr TzvMsgID zvnmCursorGetRecordCountEx = 979;
inline constexpr TzvMsgID zvnmCursorGetRecordCountExAsync = 980;
inline constexpr TzvMsgID zvnmCursorContainsLSNRefNr = 1002;
inline constexpr TzvMsgID zvnmCursorGetDeletedRecord = 1003;
inline constexpr TzvMsgID zvnmCursorSetTimeout = 1008;
inline constexpr TzvMsgID zvnmCursorOptionClear = 1011;
inline constexpr TzvMsgID zvnmCursorOptionSet = 1012;
inline constexpr TzvMsgID zvnmCursorOptionGet = 1013;
inline constexpr TzvMsgID zvnmCursorOptionGetEffective = 1014;
inline constexpr TzvMsgID zvnmCursorOptionList = 1015;
inline constexpr TzvMsgID zvnmCursorOptionListEffective = 1016;
inline constexpr TzvMsgID zvnmCursorClose = 1023;
inline constexpr TzvMsgID zvnmStatementPrepare = 1025;
inline constexpr TzvMsgID zvnmStatementExec = 1026;
inline constexpr TzvMsgID zvnmStatementSetParams = 1027;
inline constexpr TzvMsgID zvnmStatementGetParams = 1028;
inline constexpr TzvMsgID zvnmStatementSetTimeout = 1264;
inline constexpr TzvMsgID zvnmStatementOptionClear = 1267;
inline constexpr TzvMsgID zvnmStatementOptionSet = 1268;
inline constexpr TzvMsgID zvnmStatementOptionGet = 1269;
inline constexpr TzvMsgID zvnmStatementOptionGetEffective = 1270;
inline constexpr TzvMsgID zvnmStatementOptionList = 1271;
inline constexpr TzvMsgID zvnmStatementOptionListEffective = 1272;
inline constexpr TzvMsgID zvnmStatementClose = 1279;
inline constexpr TzvMsgID zvnmTaskGetStatus = 1281;
inline constexpr TzvMsgID zvnmTaskCancel = 1282;
inline constexpr TzvMsgID zvnmTaskGetStatus30500 = 1283;
inline constexpr TzvMsgID zvnmTaskOptionClear = 1523;
inline constexpr TzvMsgID zvnmTaskOptionSet = 1524;
inline constexpr TzvMsgID zvnmTaskOptionGet = 1525;
inline constexpr TzvMsgID zvnmTaskOptionGetEffective = 1526;
inline constexpr TzvMsgID zvnmTaskOptionList = 1527;
inline constexpr TzvMsgID zvnmTaskOptionListEffective = 1528;
inline constexpr TzvMsgID zvnmTaskClose = 1535;
inline constexpr TzvMsgID zvnmDatabaseTablePack2 = 1810;
inline constexpr TzvMsgID zvnmDatabaseTableRebuildIndex2 = 1811;
inline constexpr TzvMsgID zvnmDatabaseTableRestructure2 = 1812;
inline constexpr TzvMsgID zvnmDatabaseTableDropIndex2 = 1814;
inline constexpr TzvMsgID zvnmDatabaseTableRename2 = 1815;
inline constexpr TzvMsgID zvnmDatabaseTableDelete2 = 1816;
inline constexpr TzvMsgID zvnmDatabaseTableEmpty2 = 1817;
inline constexpr TzvMsgID zvnmDatabaseTableRecover2 = 1818;
inline constexpr TzvMsgID zvnmDatabaseTableExists2 = 1825;
inline constexpr TzvMsgID zvnmDatabaseTableGetDictionary2 = 1826;
inline constexpr TzvMsgID zvnmDatabaseTableGetDictionaryCached = 1829;
inline constexpr TzvMsgID zvnmCursorSetToBeginCached = 2053;
inline constexpr TzvMsgID zvnmCursorSetToEndCached = 2054;
inline constexpr TzvMsgID zvnmCursorSetToCursorCached = 2055;
inline constexpr TzvMsgID zvnmCursorSetToBookmarkCached = 2068;
inline constexpr TzvMsgID zvnmCursorRecNoSetCached = 2072;
inline constexpr TzvMsgID zvnmCursorRecordGetCached = 2081;
inline constexpr TzvMsgID zvnmCursorRecordGetNextCached = 2082;
inline constexpr TzvMsgID zvnmCursorRecordGetPriorCached = 2083;
inline constexpr TzvMsgID zvnmCursorRecordDeleteCached = 2099;
inline constexpr TzvMsgID zvnmCursorRecordDeleteCached2 = 2100;
inline constexpr TzvMsgID zvnmCursorRecordLockReleaseCached = 2116;
inline constexpr TzvMsgID zvnmCursorRecordGetForKeyCached = 2164;
inline constexpr TzvMsgID zvnmCursorSetToKeyCached = 2170;
inline constexpr TzvMsgID zvnmCursorRangeSetCached = 2171;
inline constexpr TzvMsgID zvnmCursorRangeResetCached = 2172;
inline constexpr TzvMsgID zvnmCursorRecordGetForKeyBatchCached = 2173;
inline constexpr TzvMsgID zvnmCursorRecordGetBatchCached = 2181;
inline constexpr TzvMsgID zvnmCursorBlobCreate2 = 2193;
inline constexpr TzvMsgID zvnmCursorBlobCreateFile2 = 2194;
inline constexpr TzvMsgID zvnmCursorBlobDelete2 = 2195;
inline constexpr TzvMsgID zvnmCursorBlobFree2 = 2196;
inline constexpr TzvMsgID zvnmCursorBlobRead2 = 2197;
inline constexpr TzvMsgID zvnmCursorBlobWrite2 = 2198;
inline constexpr TzvMsgID zvnmCursorBlobTruncate2 = 2199;
inline constexpr TzvMsgID zvnmCursorBlobGetLength2 = 2202;
inline constexpr TzvMsgID zvnmCursorBlobReadSnapshoted = 2203;
inline constexpr TzvMsgID zvnmTransContextTransactionStart = 2305;
inline constexpr TzvMsgID zvnmTransContextTransactionStartWith = 2306;
inline constexpr TzvMsgID zvnmTransContextTransactionCommit = 2307;
inline constexpr TzvMsgID zvnmTransContextTransactionRollback = 2308;
inline constexpr TzvMsgID zvnmTransContextTransactionCorrupted = 2309;
inline constexpr TzvMsgID zvnmTransContextTransactionGetLevel = 2310;
inline constexpr TzvMsgID zvnmTransContextTransactionStart2 = 2321;
inline constexpr TzvMsgID zvnmTransContextTransactionStartWith2 = 2322;
inline constexpr TzvMsgID zvnmTransContextTransactionCommit2 = 2323;
inline constexpr TzvMsgID zvnmTransContextTransactionRollback2 = 2324;
inline constexpr TzvMsgID zvnmTransContextTransactionCorrupted2 = 2325;
inline constexpr TzvMsgID zvnmTransContextTransactionGetLevel2 = 2326;
inline constexpr TzvMsgID zvnmTransContextSetTimeout = 2544;
inline constexpr TzvMsgID zvnmTransContextOptionClear = 2547;
inline constexpr TzvMsgID zvnmTransContextOptionSet = 2548;
inline constexpr TzvMsgID zvnmTransContextOptionGet = 2549;
inline constexpr TzvMsgID zvnmTransContextOptionGetEffective = 2550;
inline constexpr TzvMsgID zvnmTransContextOptionList = 2551;
inline constexpr TzvMsgID zvnmTransContextOptionListEffective = 2552;
inline constexpr TzvMsgID zvnmTransContextClose = 2559;
inline constexpr TzvMsgID zvnmCursorBlobCreate3 = 2705;
inline constexpr TzvMsgID zvnmCursorBlobCreateFile3 = 2706;
inline constexpr TzvMsgID zvnmCursorBlobDelete3 = 2707;
inline constexpr TzvMsgID zvnmCursorBlobFree3 = 2708;
inline constexpr TzvMsgID zvnmCursorBlobRead3 = 2709;
inline constexpr TzvMsgID zvnmCursorBlobWrite3 = 2710;
inline constexpr TzvMsgID zvnmCursorBlobTruncate3 = 2711;
inline constexpr TzvMsgID zvnmCursorBlobGetLength3 = 2714;
inline constexpr TzvMsgID zvnmCursorBlobReadSnapshoted2 = 2715;
inline constexpr TzvMsgID zvnmDatabaseCloseV1 = 8703;

// The id of a multipart reply (its sub-messages carry the real ids and results).
inline constexpr TzvMsgID zvnmMultipartReply = 255;

// ---- blocks --------------------------------------------------------------------------------------------------------

// The block of an id (id div 256) names the kind of engine object the message works on.
inline constexpr int32_t zvmbSession = 1;
inline constexpr int32_t zvmbDatabase = 2;
inline constexpr int32_t zvmbCursor = 3;
inline constexpr int32_t zvmbStatement = 4;
inline constexpr int32_t zvmbTask = 5;
inline constexpr int32_t zvmbDatabase2 = 7;
inline constexpr int32_t zvmbCursor2 = 8;
inline constexpr int32_t zvmbTransContext = 9;
inline constexpr int32_t zvmbCursorBlob3 = 10;
inline constexpr int32_t zvmbDatabaseCloseV1 = 33;

constexpr int32_t zvstMessageBlock(TzvMsgID aMsgID) noexcept {
  return static_cast<int32_t>(aMsgID / 256);
}

// ---- catalogue -----------------------------------------------------------------------------------------------------

struct TzvMessageInfo {
  TzvMsgID miID;
  const char16_t* miName; // the log name
};

// Every catalogued message, sorted by id.
const std::vector<TzvMessageInfo>& zvstMessageCatalogue();
// The log name of an id; empty for an id the catalogue does not hold.
std::u16string_view zvstMessageName(TzvMsgID aMsgID) noexcept;

// ---- shared handlers -----------------------------------------------------------------------------------------------

// After the handler table is built, each target id receives the current entry of its source id, in this order.
struct TzvSharedMsgID {
  TzvMsgID smiTarget;
  TzvMsgID smiSource;
};
inline constexpr int32_t zvstSharedMsgIDCount = 30;
extern const std::array<TzvSharedMsgID, zvstSharedMsgIDCount> zvstSharedMsgIDs;

// ---- compatible message ids ----------------------------------------------------------------------------------------

inline constexpr int32_t zvstCompatibleMsgIDPairCount = 15;
extern const std::array<std::array<TzvMsgID, 2>, zvstCompatibleMsgIDPairCount> zvstCompatibleMsgIDPairs;

// False when the ids are equal or the first has no list; else whether the second is in the list of the first.
bool zvstIsCompatibleMsgID(TzvMsgID aMsgID, TzvMsgID aOtherMsgID) noexcept;
// The list of ids compatible with aMsgID (empty when it has none).
std::vector<TzvMsgID> zvstCompatibleMsgIDs(TzvMsgID aMsgID);
// When the reply's id differs from the request's and is compatible with it, the reply takes the request's id.
void zvFixCompatibleMsgID(TzvMsgID aRequestMsgID, TzvMsgID& aReplyMsgID) noexcept;

// Fills the compatible-id table and installs the fix-up hook; Stop restores the default hook and frees the table.
// Calls nest: only the outermost pair acts.
void zvstMessagesStart();
void zvstMessagesStop();

// ---- request readers -----------------------------------------------------------------------------------------------

// Each reads the object ID (one Integer) at the start of the request when constructed.
class TzvDatabaseReader : public TzvDataMessageReader {
public:
  explicit TzvDatabaseReader(const TzvDataMessage* aDataMessage);
  void ReadMessageHeader() override;
  int32_t DatabaseID = 0;
};

class TzvCursorReader : public TzvDataMessageReader {
public:
  explicit TzvCursorReader(const TzvDataMessage* aDataMessage);
  void ReadMessageHeader() override;
  int32_t CursorID = 0;
};

class TzvTransContextReader : public TzvDataMessageReader {
public:
  explicit TzvTransContextReader(const TzvDataMessage* aDataMessage);
  void ReadMessageHeader() override;
  int32_t TransContextID = 0;
};

// ---- request view --------------------------------------------------------------------------------------------------

// The largest record a request may name (record and follow-up record sizes) and the largest bookmark.
inline constexpr uint32_t zvstMaxRequestRecordSize = 65536;
inline constexpr uint32_t zvstMaxRequestBookmarkSize = 24 + 65536;

// A bounds-checked view of a request body (or of a part of it). Every packed field, in-place part and raw byte
// range a handler reads goes through it: a field, count or length that reaches past the body raises
// EzvBaseException 9986 ("invalid parameter") before any engine call; the transport answers it with no data.
// Integers are little-endian. The view never owns the bytes.
class TzvRequestView {
public:
  TzvRequestView() noexcept = default;
  // The bounds checks and the packed reads are inline: every handler reads its fields through them.
  TzvRequestView(const void* aData, intptr_t aSize) : rvData(static_cast<const uint8_t*>(aData)), rvSize(aSize) {
    if (aSize < 0 || (aData == nullptr && aSize != 0)) RaiseInvalid();
  }
  explicit TzvRequestView(const TzvDataMessage* aMessage)
      : TzvRequestView(aMessage != nullptr ? aMessage->dmData : nullptr,
                       aMessage != nullptr ? aMessage->dmDataLen : 0) {}

  const uint8_t* Data() const noexcept { return rvData; }
  intptr_t Size() const noexcept { return rvSize; }

  // Raises 9986 unless aSize bytes at aOffset lie inside the view (negative values included).
  void Require(intptr_t aOffset, intptr_t aSize) const {
    if (aOffset < 0 || aSize < 0 || aOffset > rvSize || aSize > rvSize - aOffset) RaiseInvalid();
  }
  // A pointer to aSize checked bytes at aOffset (nil for an empty range at the end).
  const uint8_t* Bytes(intptr_t aOffset, intptr_t aSize) const;
  // The part of aSize bytes at aOffset; the rest from aOffset.
  TzvRequestView Part(intptr_t aOffset, intptr_t aSize) const;
  TzvRequestView From(intptr_t aOffset) const;
  // The raw bytes after the typed values a reader has read so far.
  static TzvRequestView After(const TzvDataMessage* aMessage, TzvDataMessageReader& aReader);

  uint8_t Byte(intptr_t aOffset) const {
    Require(aOffset, 1);
    return rvData[aOffset];
  }
  bool Boolean(intptr_t aOffset) const { return Byte(aOffset) != 0; }
  uint16_t Word(intptr_t aOffset) const {
    Require(aOffset, 2);
    const uint8_t* p = rvData + aOffset;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  int16_t SmallInt(intptr_t aOffset) const { return static_cast<int16_t>(Word(aOffset)); }
  uint32_t Cardinal(intptr_t aOffset) const {
    Require(aOffset, 4);
    const uint8_t* p = rvData + aOffset;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  int32_t Integer(intptr_t aOffset) const { return static_cast<int32_t>(Cardinal(aOffset)); }
  uint64_t UInt64(intptr_t aOffset) const;
  int64_t Int64(intptr_t aOffset) const { return static_cast<int64_t>(UInt64(aOffset)); }
  TzvBaseID BaseID(intptr_t aOffset) const { return Cardinal(aOffset); }
  TzvRecordCacheInfo CacheInfo(intptr_t aOffset) const;
  // A fixed-capacity 8-bit string: one length byte, then aCapacity bytes (a length above the capacity raises 9986);
  // the characters are in the system code page.
  TzvString ShortString(intptr_t aOffset, int32_t aCapacity = 255) const;

  // The sizes a request gives for records and bookmarks: a record size that is not 0 must be at least the cursor's
  // record length and at most 65,536; a bookmark size at most 24 + 65,536. Otherwise 9986.
  static void CheckRecordSize(uint32_t aSize, uint32_t aRecordLength);
  static void CheckBookmarkSize(uint32_t aSize);
  // Raises the request view's error.
  [[noreturn]] static void RaiseInvalid();

private:
  const uint8_t* rvData = nullptr;
  intptr_t rvSize = 0;
};
