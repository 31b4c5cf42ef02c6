// Request builders of the wire test client for the cursor's index, key, filter, positioning, bookmark, record-number,
// table, count, change-tracking and option requests, and the wire form of a filter descriptor. Each answers the
// request as the client sends it (TzvWireRequest); the fields are laid out as the handlers read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zvtwWireClient.h"

// ---- filter descriptors --------------------------------------------------------------------------------------------

// The expression block "field aFieldNo (1-based, named aFieldName) <aOp> the 32-bit integer aValue", aOp one of the
// expression block's comparison operators (3 equal, 5 greater, 7 greater or equal ...).
std::vector<uint8_t> zvWireCompareExpression(uint32_t aOp, uint16_t aFieldNo, const std::string& aFieldName,
                                             int32_t aValue);
// The wire form of an expression filter descriptor over aExpression: class envelope and body.
std::vector<uint8_t> zvWireExpressionFilter(const std::vector<uint8_t>& aExpression);
// The wire form of a descriptor of the class aClassName with aBody after the envelope (an unknown class, a hostile
// body).
std::vector<uint8_t> zvWireFilterEnvelope(const std::string& aClassName, const std::vector<uint8_t>& aBody = {});

// ---- packed requests of a cursor ID and one or two small fields ----------------------------------------------------

// The cursor ID alone (769, 771, 882, 885, 929, 935, 977, 978).
TzvWireRequest zvWireCursorOnly(TzvMsgID aMsgID, TzvBaseID aCursorID);
// The cursor ID and a 32-bit value (770 source ID, 866 time-out, 867-869 and 875-877 IDs, 1008 time-out).
TzvWireRequest zvWireCursorCardinal(TzvMsgID aMsgID, TzvBaseID aCursorID, uint32_t aValue);
// The cursor ID and one byte, optionally a second (790 flip order, 945/946 lock type, 947 with all locks, 961 open
// mode, 979/980 option).
TzvWireRequest zvWireCursorByte(TzvMsgID aMsgID, TzvBaseID aCursorID, uint8_t aValue,
                                std::optional<uint8_t> aSecond = std::nullopt);

// ---- index and keys ------------------------------------------------------------------------------------------------

// 881: index name in a short-string slot of 256, index ID, keep position.
TzvWireRequest zvWireCursorSwitchToIndex(TzvBaseID aCursorID, const std::string& aIndexName, int32_t aIndexID,
                                         bool aPosnOnRec);
// 888 (aPosnOnRec sent as a Boolean), 889 (an Integer), 894 (an Integer, then the bookmark length and bookmark).
TzvWireRequest zvWireCursorSwitchToIndexTyped(TzvMsgID aMsgID, TzvBaseID aCursorID, const TzvString& aIndexName,
                                              int32_t aIndexID, int32_t aPosnOnRec,
                                              const std::vector<uint8_t>& aBookmark = {});
// 883, 890, 2170: the search; the follow-up fields for 890 and 2170, the cache info for 2170.
struct TzvWireKeySearch {
  TzvBaseID CursorID = 0;
  int32_t FieldCount = 0;
  int32_t PartialLen = 0;
  uint8_t Action = 0;
  bool DirectKey = false;
  std::vector<uint8_t> Key;
  uint16_t RecordSize = 0;
  uint16_t BookmkSize = 0;
  bool FlipOrder = false;
  TzvRecordCacheInfo CacheInfo{};
};
TzvWireRequest zvWireCursorSetToKey(TzvMsgID aMsgID, const TzvWireKeySearch& aSearch);
// 887: both keys with their lengths and forms.
TzvWireRequest zvWireCursorCompareKeys(TzvBaseID aCursorID, int32_t aFieldCount, const std::vector<uint8_t>& aKey1,
                                       bool aDirect1, const std::vector<uint8_t>& aKey2, bool aDirect2);
// 893 and 2173: the keys of a batch; the cached form adds the client's cache infos, BLOB cache infos and, with the
// marked-BLOB option (bit 6), the marked words.
struct TzvWireBatchKey {
  bool DirectKey = false;
  int32_t FieldCount = 0;
  int32_t PartialLen = 0;
  std::vector<uint8_t> Data;
};
struct TzvWireKeyBatch {
  TzvBaseID CursorID = 0;
  int32_t CutoffSize = 0;
  int32_t Options = 0;
  int32_t RecordSize = 0;
  int32_t KeySize = 0;
  std::vector<TzvWireBatchKey> Keys;
  bool MatchFirst = true;
  bool FirstCall = true;
  std::vector<TzvRecordCacheInfo> CacheInfos;
  std::vector<uint8_t> BlobInfos;
  std::vector<uint32_t> Marked;
};
TzvWireRequest zvWireCursorRecordGetForKeyBatch(TzvMsgID aMsgID, const TzvWireKeyBatch& aBatch);

// ---- filters -------------------------------------------------------------------------------------------------------

// 772: the descriptor, then the direction byte when given.
TzvWireRequest zvWireCursorSetToFilter(TzvBaseID aCursorID, const std::vector<uint8_t>& aDescriptor,
                                       std::optional<uint8_t> aDirection = std::nullopt);
// 865 and 874: the descriptor after the cursor ID.
TzvWireRequest zvWireCursorFilterAddRaw(TzvMsgID aMsgID, TzvBaseID aCursorID, const std::vector<uint8_t>& aDescriptor);
// 871.
TzvWireRequest zvWireCursorFilterAction(TzvBaseID aCursorID, int32_t aAction, uint32_t aFilterID, bool aFlipOrder,
                                        bool aSetToBegin, int32_t aRecordSize, int32_t aBookmkSize = 0);
// 872 (aFilterID and aIgnDropErr not sent) and 873.
TzvWireRequest zvWireCursorFilterCustom(TzvMsgID aMsgID, TzvBaseID aCursorID, uint32_t aFilterID, bool aIgnDropErr,
                                        bool aActive, bool aFlipOrder, bool aSetToBegin, int32_t aRecordSize,
                                        int32_t aBookmkSize, const std::vector<uint8_t>& aDescriptor);

// ---- positioning and bookmarks -------------------------------------------------------------------------------------

// 773, 774 and the cached 2053, 2054 (with the cache info, no marked or known BLOBs).
TzvWireRequest zvWireCursorSetToBeginEnd2(TzvMsgID aMsgID, TzvBaseID aCursorID, uint16_t aRecordSize,
                                          uint16_t aBookmkSize = 0, const TzvRecordCacheInfo& aCacheInfo = {});
// 775 and 2055 (cache info, the source cursor's bookmark, no marked or known BLOBs).
TzvWireRequest zvWireCursorSetToCursor2(TzvMsgID aMsgID, TzvBaseID aCursorID, TzvBaseID aSourceID, bool aFlipOrder,
                                        int32_t aRecordSize, int32_t aBookmkSize = 0,
                                        const std::vector<uint8_t>& aBookmark = {});
// 785.
TzvWireRequest zvWireCursorGetBookmark(TzvBaseID aCursorID, int32_t aBMSize);
// 786: both bookmarks of the first one's size (the second is cut or padded with zeros to it).
TzvWireRequest zvWireCursorCompareBookmarks(TzvBaseID aCursorID, const std::vector<uint8_t>& aBookmark1,
                                            const std::vector<uint8_t>& aBookmark2);
// 787 (the bookmark alone), 788 and 2068 (the follow-up fields; 2068 adds an empty cache info and no BLOB parts).
TzvWireRequest zvWireCursorSetToBookmark(TzvMsgID aMsgID, TzvBaseID aCursorID, const std::vector<uint8_t>& aBookmark,
                                         int32_t aRecordMsg = 0, int32_t aRecordSize = 0, int32_t aLockType = 0,
                                         int32_t aBookmkSize = 0, bool aFlipOrder = false);
// 790 (aBookmark ignored) and 793.
TzvWireRequest zvWireCursorRecNoGet(TzvMsgID aMsgID, TzvBaseID aCursorID, bool aFlipOrder,
                                    const std::vector<uint8_t>& aBookmark = {});
// 791.
TzvWireRequest zvWireCursorRecNoSet(TzvBaseID aCursorID, uint32_t aRecNo, bool aFlipOrder);
// 792 and 2072 (an empty cache info, no BLOB parts).
TzvWireRequest zvWireCursorRecNoSet2(TzvMsgID aMsgID, TzvBaseID aCursorID, int64_t aRecNo, bool aFlipOrder,
                                     int32_t aRecordSize, int32_t aBookmkSize = 0);

// ---- the table and the cursor object -------------------------------------------------------------------------------

// 931 and 932: the name in a short-string slot of 256; 933 and 934: typed.
TzvWireRequest zvWireCursorTableStreamName(TzvMsgID aMsgID, TzvBaseID aCursorID, const TzvString& aName);
// 930: the name, the length (aLength, or the content's size when negative), then the content's bytes.
TzvWireRequest zvWireCursorTableStreamWrite(TzvBaseID aCursorID, const TzvString& aName,
                                            const std::vector<uint8_t>& aContent, int32_t aLength = -1);
// 1002.
TzvWireRequest zvWireCursorContainsLSNRefNr(TzvBaseID aCursorID, int64_t aLSN, int64_t aRefNr);
// 1003.
TzvWireRequest zvWireCursorGetDeletedRecord(TzvBaseID aCursorID, int64_t aFromLSN, int32_t aMaxCount,
                                            bool aHasCurLSN);
