/*
 * Builds request bodies byte by byte, sends them through a transport and keeps the replies, so
 * that a test controls exactly what reaches the server. Bodies come in two layouts: TzvWirePacked
 * lays fixed little-endian fields end to end, TzvWireTyped writes tagged values through a writer;
 * the builder functions pair such a body with its message ID. TzvWireClient sends a request at
 * once, or keeps it and writes it in front of the next one. UseSecuredTransport has to come before
 * Connect or LogIn because it replaces the transport, and from then on the same calls run through
 * the tunnel one at a time. TzvWireResultRounds uses the client to join an execute with the first
 * read of its result.
 */
#include "zvtwWireClient.h"

#include <mutex>
#include <stdexcept>

#include "zvtsBlowfishRC4SecuredTransport.h"

#include <algorithm>
#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvstMessages.h"
#include "zvtwWinsockTransport.h"

// ---- bodies ----------------------------------------------------------------------------------------------------------

TzvWirePacked& TzvWirePacked::Byte(uint8_t aValue) {
  fBytes.push_back(aValue);
  return *this;
}

TzvWirePacked& TzvWirePacked::Word(uint16_t aValue) {
  uint8_t b[2];
  zvWriteUInt16LE(b, aValue);
  return Raw(b, sizeof b);
}

TzvWirePacked& TzvWirePacked::UInt32(uint32_t aValue) {
  uint8_t b[4];
  zvWriteUInt32LE(b, aValue);
  return Raw(b, sizeof b);
}

TzvWirePacked& TzvWirePacked::Int32(int32_t aValue) {
  uint8_t b[4];
  zvWriteInt32LE(b, aValue);
  return Raw(b, sizeof b);
}

// Writes a slot of fixed size: a length byte, the text, then zeros to the end. In a slot of 32,
// "abc" gives the byte 3, the three letters and 28 zeros; a text of 40 characters is cut to 31
// there. No slot can carry more than 255 characters, as the length has one byte.
TzvWirePacked& TzvWirePacked::ShortString(const std::string& aText, size_t aSlotSize) {
  // With a size of 0 there is no room even for the length byte, and aSlotSize - 1 would wrap
  // around.
  if (aSlotSize == 0) return *this;
  const size_t len = std::min({aText.size(), aSlotSize - 1, size_t(255)});
  const size_t at = fBytes.size();
  fBytes.resize(at + aSlotSize, 0);
  fBytes[at] = static_cast<uint8_t>(len);
  std::memcpy(fBytes.data() + at + 1, aText.data(), len);
  return *this;
}

TzvWirePacked& TzvWirePacked::Raw(const void* aData, size_t aLen) {
  const auto* p = static_cast<const uint8_t*>(aData);
  fBytes.insert(fBytes.end(), p, p + aLen);
  return *this;
}

// A request body is small: the writer hands its bytes on in blocks of 512.
TzvWireTyped::TzvWireTyped() : fWriter(fStream, 512) {}

TzvWireTyped::~TzvWireTyped() = default;

TzvWireTyped& TzvWireTyped::String(const TzvString& aValue) {
  fWriter.WriteString(aValue);
  return *this;
}

TzvWireTyped& TzvWireTyped::Integer(int32_t aValue) {
  fWriter.WriteInteger(aValue);
  return *this;
}

TzvWireTyped& TzvWireTyped::Boolean(bool aValue) {
  fWriter.WriteBoolean(aValue);
  return *this;
}

std::vector<uint8_t> TzvWireTyped::Bytes() {
  // The writer holds back its unfinished block; without the flush the end of the body would be
  // missing.
  fWriter.FlushBuffer();
  return fStream.Bytes();
}

std::vector<uint8_t> TzvWireTyped::Take() {
  fWriter.FlushBuffer();
  return fStream.TakeBytes();
}

TzvWireTypedReader::TzvWireTypedReader(const std::vector<uint8_t>& aData) : fData(aData) {
  // The stream is given the address of the bytes in fData, not of those in aData, and the reader
  // works on the stream. So fData must not change its size while the two exist.
  fStream = std::make_unique<TzvStaticMemoryStream>(fData.data(), static_cast<int32_t>(fData.size()));
  fReader = std::make_unique<TzvReader>(*fStream);
}

TzvWireTypedReader::~TzvWireTypedReader() {
  // The reader refers to the stream and therefore goes first, whatever the order of the fields.
  fReader.reset();
  fStream.reset();
}

bool TzvWireTypedReader::Done() {
  // The reader reads ahead into its buffer: the stream's position counts what it fetched, Position what it used.
  return fReader->Position() == static_cast<int64_t>(fData.size());
}

// Splits a combined reply into its parts. Each has a head of 12 bytes, with the ID at 0, the
// length at 4 and the result at 8, followed by its data. The length includes the head: 20 means 8
// bytes of data and the next part 20 bytes further on. Empty input is no parts and true. On false
// the parts read before the damage stay in aParts.
bool zvWireReplyParts(const std::vector<uint8_t>& aData, std::vector<TzvWireReplyPart>& aParts) {
  aParts.clear();
  size_t at = 0;
  while (at < aData.size()) {
    // Both checks compare with what is left instead of adding to at, so a huge length cannot
    // overflow the sum.
    if (aData.size() - at < 12) return false;
    const uint32_t length = zvReadUInt32LE(aData.data() + at + 4);
    // A length below 12 is refused also because a length of 0 would never move at forward.
    if (length < 12 || length > aData.size() - at) return false;
    TzvWireReplyPart part;
    part.ID = zvReadUInt32LE(aData.data() + at);
    part.Result = zvReadUInt32LE(aData.data() + at + 8);
    part.Data.assign(aData.begin() + static_cast<ptrdiff_t>(at + 12),
                     aData.begin() + static_cast<ptrdiff_t>(at + length));
    aParts.push_back(std::move(part));
    at += length;
  }
  return true;
}

// ---- request builders --------------------------------------------------------------------------------------------------

TzvWireRequest zvWireDatabaseOpen(const std::string& aAliasType, const std::string& aAlias, uint8_t aOpenMode,
                                  uint8_t aShareMode, uint32_t aTimeout) {
  return {zvnmSessionDatabaseOpen, TzvWirePacked()
                                       .ShortString(aAliasType)
                                       .ShortString(aAlias)
                                       .Byte(aOpenMode)
                                       .Byte(aShareMode)
                                       .UInt32(aTimeout)
                                       .Bytes()};
}

TzvWireRequest zvWireDatabaseOpen2(const TzvString& aAliasType, const TzvString& aAlias, int32_t aTransContextID,
                                   int32_t aOpenMode, int32_t aShareMode, int32_t aTimeout) {
  // Apart from the tags this differs from zvWireDatabaseOpen by the transaction context ID, which
  // stands between the alias and the open mode.
  return {zvnmSessionDatabaseOpen2, TzvWireTyped()
                                        .String(aAliasType)
                                        .String(aAlias)
                                        .Integer(aTransContextID)
                                        .Integer(aOpenMode)
                                        .Integer(aShareMode)
                                        .Integer(aTimeout)
                                        .Bytes()};
}

TzvWireRequest zvWireDatabaseClose(TzvBaseID aDatabaseID) {
  return {zvnmDatabaseClose, TzvWirePacked().UInt32(aDatabaseID).Bytes()};
}

TzvWireRequest zvWireCursorOpen4(TzvBaseID aDatabaseID, const TzvString& aTable, const TzvString& aIndexName,
                                 int32_t aIndexID, int32_t aOptions, const TzvGuid& aGuid, int32_t aCurrentID,
                                 int64_t aFltTimeout) {
  TzvWireTyped t;
  // The values have tags but no names, so their order is the format. The empty string and the 2, 1
  // and 10000 are the same for each request built here.
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable).String(u"").Integer(2).Integer(1).Integer(10000);
  t.Writer().WriteGuid(aGuid);
  t.Integer(aCurrentID).String(aIndexName).Integer(aIndexID).Integer(aOptions);
  // Goes through the writer directly: Integer takes an int32_t and would cut the 64-bit timeout.
  t.Writer().WriteInteger(aFltTimeout);
  return {zvnmDatabaseCursorOpen4, t.Bytes()};
}

TzvWireRequest zvWireCursorRecordGet(TzvMsgID aMsgID, TzvBaseID aCursorID, uint8_t aLockType, uint16_t aRecordSize,
                                     uint16_t aBookmkSize) {
  // The body is the same whichever ID the caller passes, so one builder serves all the messages
  // that use this layout.
  return {aMsgID, TzvWirePacked().UInt32(aCursorID).Byte(aLockType).Word(aRecordSize).Word(aBookmkSize).Bytes()};
}

TzvWireRequest zvWireCursorRecordInsert(TzvMsgID aMsgID, TzvBaseID aCursorID, const std::vector<uint8_t>& aRecord,
                                        int32_t aBMSize, bool aHasAutoInc, int32_t aLockType) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID)).Integer(aLockType).Integer(static_cast<int32_t>(aRecord.size()));
  // The record lies between the list marks as bare bytes without tags, so the receiver can find
  // its end only by the size written before it.
  t.Writer().WriteListBegin();
  t.Writer().Write(aRecord.data(), static_cast<int32_t>(aRecord.size()));
  t.Writer().WriteListEnd();
  t.Integer(aBMSize);
  // This flag belongs to the body for other IDs than zvnmCursorRecordInsert; sent with that one it
  // would be a value too many.
  if (aMsgID != zvnmCursorRecordInsert) t.Boolean(aHasAutoInc);
  return {aMsgID, t.Bytes()};
}

TzvWireRequest zvWireCursorRecordModify2(TzvBaseID aCursorID, const std::vector<uint8_t>& aRecord, bool aReleaseLock,
                                         int32_t aRecordSize2, int32_t aBookmkSize, bool aFlipOrder) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID)).Boolean(aReleaseLock).Integer(static_cast<int32_t>(aRecord.size()));
  t.Writer().WriteListBegin();
  t.Writer().Write(aRecord.data(), static_cast<int32_t>(aRecord.size()));
  t.Writer().WriteListEnd();
  // aRecordSize2 is sent as given and not taken from aRecord, so a test can ask for a size other
  // than the one it sends.
  t.Integer(aRecordSize2).Integer(aBookmkSize).Boolean(aFlipOrder);
  return {zvnmCursorRecordModify2, t.Bytes()};
}

TzvWireRequest zvWireCursorRecordDelete2(TzvBaseID aCursorID, uint16_t aRecordSize, uint16_t aRecordSize2,
                                         uint16_t aBookmkSize, bool aFlipOrder) {
  return {zvnmCursorRecordDelete2, TzvWirePacked()
                                       .UInt32(aCursorID)
                                       .Word(aRecordSize)
                                       .Word(aRecordSize2)
                                       .Word(aBookmkSize)
                                       .Byte(aFlipOrder ? 1 : 0)
                                       .Bytes()};
}

TzvWireRequest zvWireCursorRecordGetForKey(TzvBaseID aCursorID, int32_t aFieldCount, const std::vector<uint8_t>& aKey,
                                           bool aDirectKey, uint16_t aRecordSize, uint16_t aBookmkSize) {
  // The key stands last and has no length field: it is whatever remains of the body. The Int32 of
  // 0 and the two bytes of 1 are fixed here.
  return {zvnmCursorRecordGetForKey, TzvWirePacked()
                                         .UInt32(aCursorID)
                                         .Int32(aFieldCount)
                                         .Int32(0)
                                         .Byte(1)
                                         .Byte(1)
                                         .Word(aRecordSize)
                                         .Word(aBookmkSize)
                                         .Byte(aDirectKey ? 1 : 0)
                                         .Raw(aKey.data(), aKey.size())
                                         .Bytes()};
}

// Describes both keys first, each with its length, then the flags and sizes, and puts the bytes of
// both keys at the end. With a start key of 4 bytes and an end key of 6 the tail is 10 bytes,
// which only the two lengths can divide. The same field count is sent for both keys.
TzvWireRequest zvWireCursorRangeSet2(TzvBaseID aCursorID, int32_t aFieldCount, const std::vector<uint8_t>& aStart,
                                     bool aDirectStart, const std::vector<uint8_t>& aEnd, bool aDirectEnd,
                                     bool aFlipOrder, bool aSetToBegin, int32_t aRecordSize, int32_t aBookmkSize) {
  TzvWirePacked p;
  p.UInt32(aCursorID);
  p.Int32(aFieldCount).Int32(0).Int32(static_cast<int32_t>(aStart.size())).Byte(1).Byte(aDirectStart ? 1 : 0);
  p.Int32(aFieldCount).Int32(0).Int32(static_cast<int32_t>(aEnd.size())).Byte(1).Byte(aDirectEnd ? 1 : 0);
  p.Byte(aFlipOrder ? 1 : 0).Byte(aSetToBegin ? 1 : 0).Int32(aRecordSize).Int32(aBookmkSize);
  p.Raw(aStart.data(), aStart.size()).Raw(aEnd.data(), aEnd.size());
  return {zvnmCursorRangeSet2, p.Bytes()};
}

TzvWireRequest zvWireCursorRecordInsert3(TzvBaseID aCursorID, const std::vector<uint8_t>& aRecord,
                                         int32_t aRecordSize2, bool aReturnChanges, int32_t aBMSize, bool aFlipOrder) {
  TzvWireTyped t;
  // Begins like the body of zvWireCursorRecordInsert: the 0 stands where that one has the lock
  // type, and the false after aBMSize where it has the auto-increment flag.
  t.Integer(static_cast<int32_t>(aCursorID)).Integer(0).Integer(static_cast<int32_t>(aRecord.size()));
  t.Writer().WriteListBegin();
  t.Writer().Write(aRecord.data(), static_cast<int32_t>(aRecord.size()));
  t.Writer().WriteListEnd();
  t.Integer(aBMSize).Boolean(false).Integer(aRecordSize2).Boolean(aFlipOrder).Boolean(aReturnChanges).Integer(0);
  return {zvnmCursorRecordInsert3, t.Bytes()};
}

TzvWireRequest zvWireCursorRecordModify3(TzvBaseID aCursorID, const std::vector<uint8_t>& aData, bool aReleaseLock,
                                         bool aRecordIsDiff, int32_t aRecordSize2, bool aReturnChanges,
                                         const std::vector<uint8_t>& aBookmark) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID)).Boolean(aReleaseLock).Integer(static_cast<int32_t>(aData.size()));
  t.Writer().WriteListBegin();
  t.Writer().Write(aData.data(), static_cast<int32_t>(aData.size()));
  t.Writer().WriteListEnd();
  // aRecordIsDiff only marks the bytes sent above; whether they are a whole record or a difference
  // is up to the caller. The two zeros and the false are fixed.
  t.Boolean(aRecordIsDiff).Integer(aRecordSize2).Integer(0).Boolean(false).Boolean(aReturnChanges).Integer(0);
  // The size is always sent, even as 0, but the binary value only when there are bytes, so the
  // receiver has to go by the size.
  t.Integer(static_cast<int32_t>(aBookmark.size()));
  if (!aBookmark.empty()) t.Writer().WriteBinary(aBookmark.data(), static_cast<int32_t>(aBookmark.size()));
  return {zvnmCursorRecordModify3, t.Bytes()};
}

TzvWireRequest zvWireCursorRecordGetCached(TzvMsgID aMsgID, TzvBaseID aCursorID, uint16_t aRecordSize,
                                           const TzvRecordCacheInfo& aCacheInfo,
                                           const std::vector<uint32_t>& aMarked) {
  TzvWirePacked p;
  // The number of marked words has a single byte, so aMarked may hold at most 255; 256 would go
  // out as 0 with the words still behind it.
  p.UInt32(aCursorID).Byte(0).Word(aRecordSize).Word(0).Word(0).Byte(static_cast<uint8_t>(aMarked.size())).Word(0);
  // A 64-bit number goes out as two UInt32 with the low half first, which gives the bytes of one
  // little-endian value: 0x0000000100000002 is written as 2 and then 1.
  p.UInt32(static_cast<uint32_t>(aCacheInfo.rciRefNr)).UInt32(static_cast<uint32_t>(aCacheInfo.rciRefNr >> 32));
  p.UInt32(static_cast<uint32_t>(aCacheInfo.rciModifyLSN)).UInt32(static_cast<uint32_t>(aCacheInfo.rciModifyLSN >> 32));
  for (uint32_t w : aMarked) p.UInt32(w);
  return {aMsgID, p.Bytes()};
}

TzvWireRequest zvWireCursorRecordGetBatch2(TzvBaseID aCursorID, int32_t aCutoffSize, int32_t aMaxRecords,
                                           uint8_t aOptions) {
  // Written in place (the packed fields UInt32, Int32, Int32, Byte): the bench client builds one per execution.
  TzvWireRequest request{zvnmCursorRecordGetBatch2, std::vector<uint8_t>(13)};
  // Three fields of four bytes at 0, 4 and 8 and one byte at 12 make up the 13.
  uint8_t* to = request.Body.data();
  zvWriteUInt32LE(to, aCursorID);
  zvWriteInt32LE(to + 4, aCutoffSize);
  zvWriteInt32LE(to + 8, aMaxRecords);
  to[12] = aOptions;
  return request;
}

TzvWireRequest zvWireCursorRecordGetBatchCached(TzvBaseID aCursorID, int32_t aCutoffSize, int32_t aMaxRecords,
                                                uint8_t aOptions, uint8_t aExtractResult,
                                                const std::vector<TzvRecordCacheInfo>& aCacheInfos,
                                                const std::vector<uint8_t>& aBookmark,
                                                const std::vector<uint32_t>& aMarked) {
  TzvWirePacked p;
  p.UInt32(aCursorID).Int32(aCutoffSize).Int32(aMaxRecords).Byte(aOptions);
  // The widths set the limits: a bookmark of at most 65535 bytes and at most 255 marked words.
  p.Word(static_cast<uint16_t>(aBookmark.size())).Byte(static_cast<uint8_t>(aMarked.size())).Byte(aExtractResult);
  p.UInt32(static_cast<uint32_t>(aCacheInfos.size()));
  // The variable parts follow the head in a fixed order: cache entries of 16 bytes each, the
  // bookmark, the marked words. Two entries, a bookmark of 10 bytes and three words make a tail of
  // 32 + 10 + 12 = 54 bytes behind a head of 21.
  for (const TzvRecordCacheInfo& c : aCacheInfos) {
    p.UInt32(static_cast<uint32_t>(c.rciRefNr)).UInt32(static_cast<uint32_t>(c.rciRefNr >> 32));
    p.UInt32(static_cast<uint32_t>(c.rciModifyLSN)).UInt32(static_cast<uint32_t>(c.rciModifyLSN >> 32));
  }
  p.Raw(aBookmark.data(), aBookmark.size());
  for (uint32_t w : aMarked) p.UInt32(w);
  return {zvnmCursorRecordGetBatchCached, p.Bytes()};
}

TzvWireRequest zvWireRaw(TzvMsgID aMsgID, std::vector<uint8_t> aBody) {
  // The body is neither checked nor completed, so this is the way to send one that no other
  // builder here would make.
  return {aMsgID, std::move(aBody)};
}

// ---- session, statement, task and transaction-context requests --------------------------------------------------------

TzvWireRequest zvWireSessionAliasAdd(const std::string& aAlias, const std::string& aPath) {
  return {zvnmSessionAliasAdd, TzvWirePacked().ShortString(aAlias).ShortString(aPath).Bytes()};
}

TzvWireRequest zvWireSessionAliasDelete(const std::string& aAlias) {
  return {zvnmSessionAliasDelete, TzvWirePacked().ShortString(aAlias).Bytes()};
}

TzvWireRequest zvWireSessionAliasModify(const std::string& aAlias, const std::string& aNewName,
                                        const std::string& aNewPath) {
  return {zvnmSessionAliasModify,
          TzvWirePacked().ShortString(aAlias).ShortString(aNewName).ShortString(aNewPath).Bytes()};
}

TzvWireRequest zvWireSessionAliasGetPath(const std::string& aAlias) {
  return {zvnmSessionAliasGetPath, TzvWirePacked().ShortString(aAlias).Bytes()};
}

TzvWireRequest zvWireSessionAliasAdd3(const TzvString& aAlias, const TzvString& aPath, bool aEnforce) {
  TzvWireTyped t;
  t.String(aAlias).String(aPath).Boolean(aEnforce);
  return {zvnmSessionAliasAdd3, t.Bytes()};
}

TzvWireRequest zvWireSessionAliasDelete3(const TzvString& aAlias) {
  TzvWireTyped t;
  t.String(aAlias);
  return {zvnmSessionAliasDelete3, t.Bytes()};
}

TzvWireRequest zvWireSessionAliasModify3(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                                         bool aEnforce) {
  TzvWireTyped t;
  t.String(aAlias).String(aNewName).String(aNewPath).Boolean(aEnforce);
  return {zvnmSessionAliasModify3, t.Bytes()};
}

TzvWireRequest zvWireSessionAliasGetPath3(const TzvString& aAlias) {
  TzvWireTyped t;
  t.String(aAlias);
  return {zvnmSessionAliasGetPath3, t.Bytes()};
}

TzvWireRequest zvWireSessionGetRegisteredEngines(uint8_t aClassListType) {
  return {zvnmSessionGetRegisteredEngines, TzvWirePacked().Byte(aClassListType).Bytes()};
}

TzvWireRequest zvWireSessionPassword(TzvMsgID aMsgID, const TzvString& aPassword) {
  TzvWireTyped t;
  t.Writer().WriteWideString_(aPassword);
  return {aMsgID, t.Bytes()};
}

TzvWireRequest zvWireSessionTransContextCreate(uint32_t aTimeout) {
  return {zvnmSessionTransContextCreate, TzvWirePacked().UInt32(aTimeout).Bytes()};
}

TzvWireRequest zvWireSessionTableStream(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword,
                                        const TzvString& aStream, const std::vector<uint8_t>* aWriteData,
                                        int32_t aSize) {
  TzvWireTyped t;
  t.String(aAlias).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  t.String(aStream);
  // A null aWriteData makes it a read, which ends after the stream's name; an empty vector is
  // still a write, of 0 bytes.
  if (aWriteData == nullptr) return {zvnmSessionTableStreamRead, t.Bytes()};
  // A negative aSize stands for the true size. Any other value is sent as it is, so a test can
  // announce a length that does not match the data.
  t.Integer(aSize >= 0 ? aSize : static_cast<int32_t>(aWriteData->size()));
  std::vector<uint8_t> body = t.Bytes();
  // The data follows the typed values without a tag or list marks. It is appended to the finished
  // bytes, after the writer has been flushed.
  body.insert(body.end(), aWriteData->begin(), aWriteData->end());
  return {zvnmSessionTableStreamWrite, std::move(body)};
}

TzvWireRequest zvWireSessionTableExists(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword,
                                        bool aAllowSystem) {
  TzvWireTyped t;
  t.String(aAlias).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  t.Boolean(aAllowSystem);
  return {zvnmSessionTableExists, t.Bytes()};
}

TzvWireRequest zvWireSessionSetTimeoutBatch(const std::vector<std::pair<int32_t, int64_t>>& aPairs) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aPairs.size()));
  t.Writer().WriteListBegin();
  for (const auto& p : aPairs) {
    t.Integer(p.first);
    // The second number of a pair is 64 bits wide and would be cut by Integer.
    t.Writer().WriteInteger(p.second);
  }
  t.Writer().WriteListEnd();
  return {zvnmSessionSetTimeoutBatch, t.Bytes()};
}

TzvWireRequest zvWireOption(TzvMsgID aMsgID, bool aSessionBlock, int32_t aObjectID, const TzvString& aName,
                            const TzvString& aValue) {
  TzvWireTyped t;
  if (!aSessionBlock) t.Integer(aObjectID);
  // The low byte of the ID alone decides the layout: 0xF3 to 0xF6 carry a name, and 0xF4 a value
  // behind it. An ID ending in 0xF7 gets neither, so its body is just the object ID, or nothing at
  // all for the session block.
  const uint32_t op = aMsgID & 0xFFu;
  if (op >= 0xF3 && op <= 0xF6) t.String(aName);
  if (op == 0xF4) t.String(aValue);
  return {aMsgID, t.Bytes()};
}

TzvWireRequest zvWireObjectID(TzvMsgID aMsgID, TzvBaseID aObjectID) {
  return {aMsgID, TzvWirePacked().UInt32(aObjectID).Bytes()};
}

TzvWireRequest zvWireObjectTimeout(TzvMsgID aMsgID, TzvBaseID aObjectID, uint32_t aTimeout) {
  return {aMsgID, TzvWirePacked().UInt32(aObjectID).UInt32(aTimeout).Bytes()};
}

TzvWireRequest zvWireTransContextStart(TzvMsgID aMsgID, TzvBaseID aContextID, bool aFailSafe, bool aSnapshot) {
  return {aMsgID, TzvWirePacked().UInt32(aContextID).Byte(aFailSafe ? 1 : 0).Byte(aSnapshot ? 1 : 0).Bytes()};
}

TzvWireRequest zvWireTransContextStartWith(TzvMsgID aMsgID, TzvBaseID aContextID, bool aFailSafe, bool aSnapshot,
                                           const std::vector<TzvBaseID>& aCursors) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aContextID)).Boolean(aFailSafe).Boolean(aSnapshot);
  // The count tells the receiver how many IDs follow; there are no list marks around them, and
  // without cursors the body ends with the 0.
  t.Integer(static_cast<int32_t>(aCursors.size()));
  for (TzvBaseID c : aCursors)
    t.Integer(static_cast<int32_t>(c));
  return {aMsgID, t.Bytes()};
}

TzvWireRequest zvWireStatementPrepare(TzvBaseID aStatementID, int32_t aType, const TzvString& aText) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aStatementID));
  // A negative type leaves the field out altogether instead of sending it, which makes a body with
  // one value fewer.
  if (aType >= 0) t.Integer(aType);
  t.Writer().WriteWideString_(aText);
  return {zvnmStatementPrepare, t.Bytes()};
}

TzvWireRequest zvWireStatementExec(TzvBaseID aStatementID, uint8_t aOpenMode) {
  // Written in place (the packed fields UInt32, Byte): the bench client builds one per execution.
  TzvWireRequest request{zvnmStatementExec, std::vector<uint8_t>(5)};
  zvWriteUInt32LE(request.Body.data(), aStatementID);
  request.Body[4] = aOpenMode;
  return request;
}

namespace {

// The head of a 1027 in format 2 with aCount input values.
void zvWireSetParamsHead(TzvWireTyped& aTyped, TzvBaseID aStatementID, size_t aCount) {
  aTyped.Integer(static_cast<int32_t>(aStatementID)).Integer(static_cast<int32_t>(aCount)).Integer(2);
}

// The input value :aIndex+1 of a 1027 in format 2 as an Int32 of aSize bytes.
void zvWireInt32Param(TzvWireTyped& aTyped, size_t aIndex, const void* aBytes, int32_t aSize) {
  TzvString name = u":";
  // Index 0 gives ":1" and index 11 gives ":12". The digits are ASCII, so widening each one to
  // char16_t is all the conversion needed.
  for (const char digit : std::to_string(aIndex + 1)) name.push_back(static_cast<char16_t>(digit));
  aTyped.String(name).Integer(static_cast<int32_t>(TzvParamType::zvptInput));
  // The size is sent as given, although the type is fixed as Int32.
  aTyped.Integer(static_cast<int32_t>(TzvFieldType::zvtInt32)).Integer(aSize);
  aTyped.Writer().WriteListBegin();
  aTyped.Writer().Write(aBytes, aSize);
  aTyped.Writer().WriteListEnd();
}

} // namespace

// Takes the bytes of each value as they are, so a test can send an Int32 with a size other than
// four. For values of the proper size zvWireStatementSetInt32Params writes the same body with less
// work.
TzvWireRequest zvWireStatementSetInt32Bytes(TzvBaseID aStatementID, const std::vector<std::vector<uint8_t>>& aValues) {
  TzvWireTyped t;
  zvWireSetParamsHead(t, aStatementID, aValues.size());
  for (size_t i = 0; i < aValues.size(); ++i)
    zvWireInt32Param(t, i, aValues[i].data(), static_cast<int32_t>(aValues[i].size()));
  return {zvnmStatementSetParams, t.Take()};
}

namespace {

// An integer of a typed value stream in its smallest form (tag and little-endian value), as TzvWriter::WriteInteger
// writes it; answers the position after it.
uint8_t* zvWireTypedInteger(uint8_t* aTo, int32_t aValue) {
  // Picks the smallest form that holds the value: 100 takes two bytes, 300 takes three (the tag,
  // 0x2C, 0x01) and 70000 takes five. The caller must have five bytes of room, as nothing is
  // checked here.
  if (aValue >= INT8_MIN && aValue <= INT8_MAX) {
    aTo[0] = uint8_t(TzvValueType::vaInt8);
    aTo[1] = static_cast<uint8_t>(aValue);
    return aTo + 2;
  }
  if (aValue >= INT16_MIN && aValue <= INT16_MAX) {
    aTo[0] = uint8_t(TzvValueType::vaInt16);
    zvWriteInt16LE(aTo + 1, static_cast<int16_t>(aValue));
    return aTo + 3;
  }
  aTo[0] = uint8_t(TzvValueType::vaInt32);
  zvWriteInt32LE(aTo + 1, aValue);
  return aTo + 5;
}

} // namespace

// The bytes TzvWriter would write for zvWireSetParamsHead and zvWireInt32Param, written straight into the body: the
// bench client builds one per execution, and the writer's block, stream and name strings cost more than the
// execution's own request.
TzvWireRequest zvWireStatementSetInt32Params(TzvBaseID aStatementID, const std::vector<int32_t>& aValues) {
  TzvWireRequest request;
  // Makes a new body each time; a caller that sends the statement again and again can keep one
  // request and call the other function itself.
  zvWireStatementSetInt32ParamsInto(request, aStatementID, aValues.data(), aValues.size());
  return request;
}

// Fills aRequest in place: the body is made as long as it could possibly become, written through a
// bare pointer and then cut to the length really used. A request used again keeps its memory, so
// later calls with no more values than before need none.
void zvWireStatementSetInt32ParamsInto(TzvWireRequest& aRequest, TzvBaseID aStatementID, const int32_t* aValues,
                                       size_t aCount) {
  // Per value at most: the name (tag, length, ':' and ten digits), three small integers, the list of four bytes.
  constexpr size_t headMax = 3 * 5;
  // Comes to 34 bytes per value, so two values reserve 15 + 2 * 34 = 83. The writing below does
  // not check for the end, so a field added to the loop has to be added here as well.
  constexpr size_t valueMax = 13 + 3 * 5 + 1 + 4 + 1;
  aRequest.MsgID = zvnmStatementSetParams;
  aRequest.Body.resize(headMax + valueMax * aCount);
  uint8_t* to = aRequest.Body.data();
  to = zvWireTypedInteger(to, static_cast<int32_t>(aStatementID));
  to = zvWireTypedInteger(to, static_cast<int32_t>(aCount));
  to = zvWireTypedInteger(to, 2);
  for (size_t i = 0; i < aCount; ++i) {
    // ":<i + 1>" as a short string of ASCII (vaString, its length byte, the characters).
    char digits[16];
    size_t count = 0;
    // Yields the digits from the last to the first: for 12 it stores '2' and '1', and the loop
    // further down writes them backwards as "12". The length byte is then 3, as it counts the
    // colon too.
    for (size_t n = i + 1; n != 0; n /= 10)
      digits[count++] = static_cast<char>('0' + n % 10);
    *to++ = uint8_t(TzvValueType::vaString);
    *to++ = static_cast<uint8_t>(count + 1);
    *to++ = ':';
    while (count != 0)
      *to++ = static_cast<uint8_t>(digits[--count]);
    to = zvWireTypedInteger(to, static_cast<int32_t>(TzvParamType::zvptInput));
    to = zvWireTypedInteger(to, static_cast<int32_t>(TzvFieldType::zvtInt32));
    to = zvWireTypedInteger(to, 4);
    *to++ = uint8_t(TzvValueType::vaList);
    // The value's four bytes stand bare between the list's tag and the vaNull that ends the list,
    // just as the writer's list calls leave them.
    zvWriteInt32LE(to, aValues[i]);
    to += 4;
    *to++ = uint8_t(TzvValueType::vaNull);
  }
  // Cuts off the unused room, so that the body's size is again the size of the request.
  aRequest.Body.resize(static_cast<size_t>(to - aRequest.Body.data()));
}

TzvWireRequest zvWireStatementSetParams(TzvBaseID aStatementID,
                                        const std::vector<std::pair<TzvString, std::vector<uint8_t>>>& aInputs) {
  TzvWireTyped t;
  // Unlike zvWireSetParamsHead this writes no format number: the first value after the count is
  // already the name of an input.
  t.Integer(static_cast<int32_t>(aStatementID)).Integer(static_cast<int32_t>(aInputs.size()));
  for (const auto& in : aInputs) {
    t.String(in.first).Integer(1).Integer(static_cast<int32_t>(in.second.size()));
    // An empty value is sent as the size 0 with no list at all, not as an empty list.
    if (!in.second.empty()) {
      t.Writer().WriteListBegin();
      t.Writer().Write(in.second.data(), static_cast<int32_t>(in.second.size()));
      t.Writer().WriteListEnd();
    }
  }
  return {zvnmStatementSetParams, t.Bytes()};
}

TzvWireRequest zvWireStatementGetParams(TzvBaseID aStatementID,
                                        const std::vector<std::tuple<TzvString, int32_t, int32_t>>& aParams) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aStatementID)).Integer(static_cast<int32_t>(aParams.size()));
  for (const auto& p : aParams)
    t.String(std::get<0>(p)).Integer(std::get<1>(p)).Integer(std::get<2>(p));
  return {zvnmStatementGetParams, t.Bytes()};
}

TzvWireRequest zvWireTaskGetStatus30500(TzvBaseID aTaskID) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aTaskID));
  return {zvnmTaskGetStatus30500, t.Bytes()};
}

TzvWireRequest zvWireChannelOpen(TzvMsgID aMsgID, const int32_t* aObjectID, const std::vector<TzvGuid>& aStubs,
                                 const TzvString& aClassName, const TzvGuid& aClassID, const TzvGuid& aInterfaceID,
                                 const TzvGuid& aServerID) {
  TzvWireTyped t;
  // With a null pointer the body begins with the number of stubs; no placeholder is sent for the
  // object ID.
  if (aObjectID != nullptr) t.Integer(*aObjectID);
  t.Integer(static_cast<int32_t>(aStubs.size()));
  const uint8_t none = 0;
  // The data pointer of an empty vector may be null, so the address of a spare byte is passed
  // instead, with a length of 0.
  t.Writer().WriteBinary(aStubs.empty() ? static_cast<const void*>(&none) : aStubs.data(),
                         static_cast<int32_t>(aStubs.size() * sizeof(TzvGuid)));
  t.String(aClassName);
  t.Writer().WriteGuid(aClassID);
  t.Writer().WriteGuid(aInterfaceID);
  t.Writer().WriteGuid(aServerID);
  return {aMsgID, t.Bytes()};
}

// ---- cursor BLOB requests ----------------------------------------------------------------------------------------------

namespace {

void zvWireBlobPutUInt64(TzvWirePacked& aPacked, uint64_t aValue) {
  aPacked.UInt32(static_cast<uint32_t>(aValue & 0xFFFFFFFFu)).UInt32(static_cast<uint32_t>(aValue >> 32));
}

// A record ID travels as two 64-bit integers, the reference number before the insert LSN.
void zvWireBlobPutRecID(TzvWireTyped& aTyped, const TzvRecID& aRecID) {
  aTyped.Writer().WriteInteger(static_cast<int64_t>(aRecID.ridRefNr));
  aTyped.Writer().WriteInteger(static_cast<int64_t>(aRecID.ridInsertLSN));
}

} // namespace

// One builder for three generations of BLOB messages. The first, recognised by its range of IDs,
// has packed fields; the second and third share typed values, and the third adds the record's ID.
// The switches choose the fields, and sizes are sent as the arguments give them, so a.Len need not
// match a.Data.
TzvWireRequest zvWireCursorBlob(TzvMsgID aMsgID, const TzvWireBlobArgs& aArgs) {
  const TzvWireBlobArgs& a = aArgs;
  // Relies on the first generation's IDs lying together between these two; an ID of another
  // generation in that range would get the wrong layout.
  if (aMsgID >= zvnmCursorBlobCreate && aMsgID <= zvnmCursorBlobGetLengthEx) {
    TzvWirePacked p;
    p.UInt32(a.CursorID);
    switch (aMsgID) {
    case zvnmCursorBlobCreate:
      break;
    case zvnmCursorBlobCreateFile:
      p.ShortString(a.FileName);
      break;
    case zvnmCursorBlobRead:
    case zvnmCursorBlobWrite:
      zvWireBlobPutUInt64(p, static_cast<uint64_t>(a.BlobNr));
      p.UInt32(a.Offset).Int32(a.Len);
      // The data has no length of its own and fills the rest of the body.
      if (aMsgID == zvnmCursorBlobWrite && !a.Data.empty()) p.Raw(a.Data.data(), a.Data.size());
      break;
    case zvnmCursorBlobTruncate:
      zvWireBlobPutUInt64(p, static_cast<uint64_t>(a.BlobNr));
      p.UInt32(a.BlobLength);
      break;
    case zvnmCursorBlobGetLengthEx:
      zvWireBlobPutUInt64(p, static_cast<uint64_t>(a.BlobNr));
      p.Byte(a.ReadOrg ? 1 : 0);
      break;
    default: // 915, 916, 920
      zvWireBlobPutUInt64(p, static_cast<uint64_t>(a.BlobNr));
      break;
    }
    return {aMsgID, p.Bytes()};
  }
  // True also for zvnmCursorBlobReplace, which is named here on its own because the layout does
  // not follow from its number.
  const bool third = aMsgID >= zvnmCursorBlobCreate3 || aMsgID == zvnmCursorBlobReplace;
  // The operation by the id's place in its generation.
  const TzvMsgID op = aMsgID == zvnmCursorBlobReplace ? aMsgID
                      : third ? static_cast<TzvMsgID>(aMsgID - zvnmCursorBlobCreate3 + zvnmCursorBlobCreate2)
                              : aMsgID;
  // An ID of the third generation is moved back by the distance between the two create messages:
  // zvnmCursorBlobCreate3 + 2 becomes zvnmCursorBlobCreate2 + 2. This needs both generations to
  // number their operations in the same order.
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(a.CursorID)).Integer(a.FieldNo);
  TzvWriter& w = t.Writer();
  switch (op) {
  case zvnmCursorBlobCreate2:
    break;
  case zvnmCursorBlobCreateFile2:
    // The typed form carries the name as a TzvString, so it is converted from UTF-8; the packed
    // form above sends the bytes of the text as they are.
    t.String(zvUtf8ToString(a.FileName));
    break;
  case zvnmCursorBlobRead2:
  case zvnmCursorBlobReadSnapshoted:
    w.WriteInteger(static_cast<int64_t>(a.BlobNr));
    t.Integer(static_cast<int32_t>(a.Offset)).Integer(a.Len).Boolean(a.ReadOrg);
    // The snapshot read has the fields of the plain read with two more behind them, and shares its
    // case for that reason.
    if (op == zvnmCursorBlobReadSnapshoted) t.Integer(a.Snapshot).Boolean(a.HasBlobLen);
    break;
  case zvnmCursorBlobWrite2:
    w.WriteInteger(static_cast<int64_t>(a.BlobNr));
    t.Integer(static_cast<int32_t>(a.Offset)).Integer(a.Len);
    break;
  case zvnmCursorBlobReplace:
    w.WriteInteger(static_cast<int64_t>(a.BlobNr));
    t.Integer(a.Len);
    break;
  case zvnmCursorBlobTruncate2:
    w.WriteInteger(static_cast<int64_t>(a.BlobNr));
    t.Integer(static_cast<int32_t>(a.BlobLength));
    break;
  case zvnmCursorBlobGetLength2:
    w.WriteInteger(static_cast<int64_t>(a.BlobNr));
    t.Boolean(a.ReadOrg);
    break;
  default: // delete, free
    w.WriteInteger(static_cast<int64_t>(a.BlobNr));
    break;
  }
  // What the third generation adds comes after the operation's own values: the record's ID, and
  // behind it one more flag for reads and for the length.
  if (third) {
    zvWireBlobPutRecID(t, a.RecID);
    if (op == zvnmCursorBlobRead2 || op == zvnmCursorBlobReadSnapshoted || op == zvnmCursorBlobGetLength2)
      t.Boolean(a.HasNewBlobNr);
  }
  std::vector<uint8_t> body = t.Bytes();
  // The BLOB's bytes stand behind the typed values without a tag, so they are appended after Bytes
  // has flushed the writer.
  if (op == zvnmCursorBlobWrite2 || op == zvnmCursorBlobReplace) body.insert(body.end(), a.Data.begin(), a.Data.end());
  // The request goes out under the caller's ID; op served only to choose the layout.
  return {aMsgID, std::move(body)};
}

TzvWireRequest zvWireCursorBlobsCancel(TzvBaseID aCursorID, TzvRefNr aRefNr) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID));
  t.Writer().WriteInteger(static_cast<int64_t>(aRefNr));
  return {zvnmCursorBlobsCancel, t.Bytes()};
}

TzvWireRequest zvWireCursorBlobBatch(TzvBaseID aCursorID, const TzvRecID& aRecID,
                                     const std::vector<TzvWireBlobBatchEntry>& aEntries) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID)).Integer(static_cast<int32_t>(aEntries.size()));
  // Without entries the body ends after the count of 0, with neither the record's ID nor an empty
  // list.
  if (!aEntries.empty()) {
    zvWireBlobPutRecID(t, aRecID);
    t.Writer().WriteListBegin();
    for (const TzvWireBlobBatchEntry& e : aEntries) {
      t.Integer(e.State);
      t.Writer().WriteInteger(static_cast<int64_t>(e.BlobNr));
      t.Integer(e.FieldNo);
      // The binary value brings its own length, so unlike the record lists above no size is
      // written before it.
      t.Writer().WriteBinary(e.Data.data(), static_cast<int32_t>(e.Data.size()));
    }
    t.Writer().WriteListEnd();
  }
  return {zvnmCursorBlobBatchProcess, t.Bytes()};
}

TzvWireRequest zvWireCursorAutoIncGet(TzvBaseID aCursorID) {
  return {zvnmCursorAutoIncGet, TzvWirePacked().UInt32(aCursorID).Bytes()};
}

TzvWireRequest zvWireCursorAutoIncSet(TzvBaseID aCursorID, uint32_t aValue) {
  return {zvnmCursorAutoIncSet, TzvWirePacked().UInt32(aCursorID).UInt32(aValue).Bytes()};
}

TzvWireRequest zvWireCursorChangePassword(TzvBaseID aCursorID, const TzvString& aPassword) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID));
  t.Writer().WriteWideString(aPassword);
  return {zvnmCursorChangePassword, t.Bytes()};
}

TzvWireRequest zvWireCursorClose(TzvBaseID aCursorID) {
  // Written in place (the packed field UInt32): the bench client builds one per execution.
  TzvWireRequest request{zvnmCursorClose, std::vector<uint8_t>(4)};
  zvWriteUInt32LE(request.Body.data(), aCursorID);
  return request;
}

// ---- the client --------------------------------------------------------------------------------------------------------

void zvWireRecordReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
  auto* r = static_cast<TzvWireReply*>(aCookie);
  // A count and not a flag, so a test can tell no reply from one or from several; zvWireExecCursor
  // accepts exactly one.
  ++r->Calls;
  r->MsgID = aMsgID;
  r->Code = aErrorCode;
  const auto* p = static_cast<const uint8_t*>(aData);
  // Replaces what an earlier use of the reply left behind. A null pointer or a length that is not
  // positive gives an empty range.
  r->Data.assign(p, p + (p != nullptr && aLen > 0 ? aLen : 0));
}

namespace {

// The TCP transport of a secured wire client: records the bytes of every request and reply it carries.
class TzvWireCapturingTransport : public TzvIPv4Transport {
public:
  using TzvIPv4Transport::TzvIPv4Transport;
  TzvResult Request(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                    TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
                    TzvReplyCallback aReplyCallback, void* aReplyCookie) override {
    // The request is recorded before it is sent, so it counts as traffic even when the sending
    // fails.
    Record(aRequestData, aRequestDataLen);
    // Puts Wrapped in the place of the caller's callback. The wrap lies on this stack frame, so it
    // holds good only while Request has not returned, and the reply has to be delivered within the
    // call.
    TWrap wrap{this, aReplyCallback, aReplyCookie};
    return TzvIPv4Transport::Request(aTransportID, aSessionID, aThreadPriority, aMsgID, aTimeOut, aRequestData,
                                     aRequestDataLen, &Wrapped, &wrap);
  }
  TzvResult Post(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                 TzvMsgID aMsgID, const void* aRequestData, int32_t aRequestDataLen, uint32_t aTimeOut) override {
    // A post has no callback, so only its outgoing bytes are recorded.
    Record(aRequestData, aRequestDataLen);
    return TzvIPv4Transport::Post(aTransportID, aSessionID, aThreadPriority, aMsgID, aRequestData, aRequestDataLen,
                                  aTimeOut);
  }
  std::vector<uint8_t> Traffic() const {
    // The copy is made under the lock, so the caller gets a state that does not change under its
    // hands.
    std::lock_guard<std::mutex> guard(fLock);
    return fTraffic;
  }

private:
  struct TWrap {
    TzvWireCapturingTransport* Self;
    TzvReplyCallback Callback;
    void* Cookie;
  };
  static void Wrapped(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* w = static_cast<TWrap*>(aCookie);
    w->Self->Record(aData, aLen);
    // The reply is recorded even when the caller gave no callback.
    if (w->Callback != nullptr) w->Callback(aMsgID, aErrorCode, aData, aLen, w->Cookie);
  }
  void Record(const void* aData, int32_t aLen) {
    if (aData == nullptr || aLen <= 0) return;
    std::lock_guard<std::mutex> guard(fLock);
    const auto* b = static_cast<const uint8_t*>(aData);
    fTraffic.insert(fTraffic.end(), b, b + aLen);
  }
  // Mutable so that Traffic can take it although it is const.
  mutable std::mutex fLock;
  // Requests and replies one after the other in the order they were recorded, with no marks
  // between them: good for searching for bytes, not for taking messages apart.
  std::vector<uint8_t> fTraffic;
};

} // namespace

// Only sets the transport up; the connection is made by Connect or by the first LogIn.
TzvWireClient::TzvWireClient(uint16_t aPort, uint32_t aTimeout) : fTimeout(aTimeout) {
  auto* tcp = new TzvIPv4Transport();
  fTransport = tcp;
  tcp->SetServerName(u"wire@127.0.0.1");
  tcp->SetPort(aPort);
  tcp->SetTimeout(aTimeout);
  tcp->ClientReceiveDeadline = aTimeout;
}

TzvWireClient::TzvWireClient(TzvBasePooledTransport* aTransport, uint32_t aTimeout)
    : fTransport(aTransport), fTimeout(aTimeout) {
  // The client owns aTransport from here on and frees it in its destructor, so the caller must not
  // free it as well.
  fTransport->SetTimeout(aTimeout);
}

TzvWireClient::~TzvWireClient() {
  // The secured transport was given fTransport to run on, so it is freed first.
  if (fSecured != nullptr) fSecured->Free();
  fTransport->Free();
}

// Puts a capturing TCP transport in the place of the plain one and the secured transport on top of
// it. Any connection the client had goes with the old transport, so this belongs before Connect.
// With a transport that is not TCP it throws and leaves the client as it was.
void TzvWireClient::UseSecuredTransport(const std::string& aKey) {
  // A second call changes nothing, not even when it brings another key.
  if (fSecured != nullptr) return;
  auto* tcp = dynamic_cast<TzvIPv4Transport*>(fTransport);
  if (tcp == nullptr) throw std::logic_error("the secured transport tunnels through TCP");
  // Read before the old transport is freed, as the new one has to go to the same port.
  const uint16_t port = tcp->Port();
  fTransport->Free();
  auto* capturing = new TzvWireCapturingTransport();
  fTransport = capturing;
  capturing->SetServerName(u"wire@127.0.0.1");
  capturing->SetPort(port);
  capturing->SetTimeout(fTimeout);
  capturing->ClientReceiveDeadline = fTimeout;
  auto* secured = new TzvBlowfishRC4SecuredTransport();
  secured->SetTransport(fTransport);
  secured->SetKey(aKey);
  secured->SetAllowWeakKey(true); // the test servers keep the built-in service log-in
  secured->SetTimeout(fTimeout);
  // From this point Front answers the secured transport, so requests enter by the tunnel.
  fSecured = secured;
}

std::vector<uint8_t> TzvWireClient::InnerTraffic() const {
  auto* capturing = dynamic_cast<TzvWireCapturingTransport*>(fTransport);
  // Without the secured transport nothing is captured and the result is empty. With it these are
  // the bytes the tunnel handed to TCP and got back, not the bodies the test passed in.
  return capturing != nullptr ? capturing->Traffic() : std::vector<uint8_t>();
}

TzvBaseTransport& TzvWireClient::Front() const noexcept {
  // Everything that sends or asks for the state goes through here where either transport will do;
  // the calls that write several requests together ask for fTransport by name.
  return fSecured != nullptr ? *fSecured : *static_cast<TzvBaseTransport*>(fTransport);
}

TzvResult TzvWireClient::Connect() {
  // Makes a repeated call harmless and lets LogIn call Connect every time.
  if (Front().State() == TzvState::zvsStarted) return 0;
  try {
    // TCP comes up first because the tunnel runs on it; Disconnect goes the other way round.
    fTransport->SetActive(true);
    if (fSecured != nullptr) fSecured->SetActive(true);
  } catch (const EzvBaseException& e) {
    // An exception may carry the code 0, which would read as success, so it is replaced.
    return e.ErrorCode() != 0 ? e.ErrorCode() : zvrcCannotConnect;
  } catch (const std::exception&) {
    return zvrcCannotConnect;
  }
  // A started state alone is not enough: without a transport ID the client counts as not
  // connected.
  return Front().State() == TzvState::zvsStarted && fTransport->TransportID() != 0 ? 0 : zvrcCannotConnect;
}

TzvResult TzvWireClient::LogIn(const TzvString& aUserName, const TzvString& aPassword, int32_t aClientVersion) {
  const TzvResult connected = Connect();
  if (connected != 0) return connected;
  TzvSessionID session = 0;
  int32_t serverVersion = 0;
  const TzvResult r =
      Front().EstablishConnection(0, aUserName, aPassword, fTimeout, aClientVersion, serverVersion, session);
  // Both fields are written only on success, so a failed log-in leaves the session of an earlier
  // one in place.
  if (r == 0) {
    fSession = session;
    fServerVersion = serverVersion;
  }
  return r;
}

void TzvWireClient::LogOut() {
  if (fSession == 0) return;
  // The kept requests may belong to this session and have to reach the server before it ends.
  // Their replies are dropped.
  Flush();
  Front().TerminateConnection(0, fSession, fTimeout);
  // Cleared whatever the server answered, so a second LogOut does nothing.
  fSession = 0;
}

TzvWireReply TzvWireClient::Send(const TzvWireRequest& aRequest, TzvSessionID aSessionID) {
  TzvWireReply reply;
  SendInto(aRequest, reply, aSessionID);
  return reply;
}

void TzvWireClient::SendInto(const TzvWireRequest& aRequest, TzvWireReply& aReply, TzvSessionID aSessionID) {
  // Done before the first way out, so a reply object used again never shows an old answer when
  // nothing was sent.
  aReply.Reset();
  if (Front().State() != TzvState::zvsStarted) {
    DropLater(); // not connected: no reply, and nothing waits any more
    return;
  }
  if (fLaterCount == 0) {
    // A session ID of 0 stands for the client's own session, which is itself 0 before the log-in.
    Front().Request(0, aSessionID != 0 ? aSessionID : fSession, 0, aRequest.MsgID, fTimeout, aRequest.Body.data(),
                    static_cast<int32_t>(aRequest.Body.size()), &zvWireRecordReply, &aReply);
    return;
  }
  // Kept requests are written in front of this one, and their replies land in aReply.Ahead in the
  // order they were kept.
  SendWaiting(aReply.Ahead, &aRequest, aSessionID != 0 ? aSessionID : fSession, &aReply);
}

TzvWireReply TzvWireClient::SendFollowed(const TzvWireRequest& aRequest, const TzvWireRequest& aBehind,
                                          TzvWireReply& aBehindReply, TzvSessionID aSessionID) {
  TzvWireReply reply;
  SendFollowedInto(aRequest, aBehind, reply, aBehindReply, aSessionID);
  return reply;
}

void TzvWireClient::SendFollowedInto(const TzvWireRequest& aRequest, const TzvWireRequest& aBehind,
                                     TzvWireReply& aReply, TzvWireReply& aBehindReply, TzvSessionID aSessionID) {
  aReply.Reset();
  aBehindReply.Reset();
  if (Front().State() != TzvState::zvsStarted) {
    DropLater();
    return;
  }
  // Takes this way even when nothing is kept, because the two requests are meant to go out
  // together. Both use the same session.
  SendWaiting(aReply.Ahead, &aRequest, aSessionID != 0 ? aSessionID : fSession, &aReply, &aBehind, &aBehindReply);
}

namespace {
// A kept request's body above this many bytes is given back once sent.
constexpr size_t zvWireLaterKeptRoom = 0x10000;
} // namespace

void TzvWireClient::SendLater(const TzvWireRequest& aRequest, TzvSessionID aSessionID) {
  // Copied into the next entry's room.
  if (fLaterCount == fLater.size()) fLater.emplace_back();
  // Only the first fLaterCount entries are waiting. Those behind them are spent ones, and
  // assigning into them uses the memory of their bodies again.
  auto& [request, session] = fLater[fLaterCount++];
  request.MsgID = aRequest.MsgID;
  request.Body.assign(aRequest.Body.begin(), aRequest.Body.end());
  // The session is settled now and not when the request is sent, so a later log-in does not change
  // it.
  session = aSessionID != 0 ? aSessionID : fSession;
}

void TzvWireClient::SendLater(TzvWireRequest&& aRequest, TzvSessionID aSessionID) {
  if (fLaterCount == fLater.size()) fLater.emplace_back();
  auto& [request, session] = fLater[fLaterCount++];
  // Saves the copy by taking over the caller's body; the room this entry had kept is given up for
  // it.
  request = std::move(aRequest);
  session = aSessionID != 0 ? aSessionID : fSession;
}

void TzvWireClient::DropLater() noexcept {
  // Spent entries stay in the list for their memory, and only the count goes back to 0. A body
  // with room for 65536 bytes is kept, one with more is released, so a single large request does
  // not hold its memory for good.
  for (size_t i = 0; i < fLaterCount; ++i)
    if (fLater[i].first.Body.capacity() > zvWireLaterKeptRoom) std::vector<uint8_t>().swap(fLater[i].first.Body);
  fLaterCount = 0;
}

std::vector<TzvWireReply> TzvWireClient::Flush() {
  if (fLaterCount == 0) return {};
  if (Front().State() != TzvState::zvsStarted) {
    // One untouched reply for each kept request, so the caller can still match them by position.
    std::vector<TzvWireReply> none(fLaterCount);
    DropLater();
    return none;
  }
  std::vector<TzvWireReply> replies;
  SendWaiting(replies);
  return replies;
}

void TzvWireClient::SendWaiting(std::vector<TzvWireReply>& aAhead, const TzvWireRequest* aOwn, TzvSessionID aSession,
                                TzvWireReply* aOwnReply, const TzvWireRequest* aBehind,
                                TzvWireReply* aBehindReply) {
  // The kept requests are gone whatever the write's outcome.
  struct TClear {
    TzvWireClient& client;
    ~TClear() { client.DropLater(); }
  } clear{*this};
  aAhead.clear();
  // Brought to its full size before any address is taken: the callbacks write through pointers to
  // these elements, and growing the vector later would move them.
  aAhead.resize(fLaterCount);
  // A member and not a local, so that its memory serves the next call as well.
  fTogether.clear();
  const auto add = [this](TzvSessionID aRequestSession, const TzvWireRequest& aRequest, TzvWireReply* aReply) {
    // Only the address of the body is stored. The kept requests, aOwn and aBehind must therefore
    // stay unchanged until the transport call has returned; the clearing above waits for the end
    // of the function for the same reason.
    fTogether.push_back({aRequestSession, aRequest.MsgID, aRequest.Body.data(),
                         static_cast<int32_t>(aRequest.Body.size()), &zvWireRecordReply, aReply});
  };
  // The order is the order on the wire: the kept requests, then the caller's own, then the one
  // behind it. Two kept requests with both others make four, and the first two fill aAhead[0] and
  // aAhead[1].
  for (size_t i = 0; i < fLaterCount; ++i) add(fLater[i].second, fLater[i].first, &aAhead[i]);
  if (aOwn != nullptr) add(aSession, *aOwn, aOwnReply);
  if (aBehind != nullptr) add(aSession, *aBehind, aBehindReply);
  if (fSecured == nullptr) {
    // The result is not passed on; a caller judges by the replies.
    fTransport->RequestTogether(fTogether.data(), fTogether.size(), 0, fTimeout);
  } else {
    // The tunnel writes one message at a time: the same requests, one after the other.
    for (const TzvTogetherRequest& r : fTogether)
      fSecured->Request(0, r.trSessionID, 0, r.trMsgID, fTimeout, r.trData, r.trDataLen, r.trCallback, r.trCookie);
  }
}

namespace {

void zvWireViewReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
  const auto& onReply = *static_cast<const std::function<void(const TzvWireReplyView&)>*>(aCookie);
  // The view hands aData on without a copy, so a handler has to copy whatever it wants to keep
  // beyond the call.
  onReply({aMsgID, aErrorCode, static_cast<const uint8_t*>(aData),
           aData != nullptr && aLen > 0 ? static_cast<size_t>(aLen) : 0});
}

} // namespace

// Sends requests for as long as aNext has one, and passes each reply to aOnReply as a view. A null
// from aNext ends the supply. On a plain transport aWindow is handed to the pipelining; through
// the tunnel it has no effect, as each request waits for its answer.
TzvResult TzvWireClient::SendPipelined(const std::function<const TzvWireRequest*()>& aNext,
                                       const std::function<void(const TzvWireReplyView&)>& aOnReply, size_t aWindow) {
  // Requests kept earlier go out before the pipelined ones, so their order holds; their replies
  // are dropped.
  Flush();
  // The const is taken off only because a cookie is a plain void pointer; zvWireViewReply puts it
  // back before the call.
  void* cookie = const_cast<std::function<void(const TzvWireReplyView&)>*>(&aOnReply);
  const auto next = [&](TzvTogetherRequest& aRequest) {
    const TzvWireRequest* r = aNext();
    if (r == nullptr) return false;
    // Points into the request aNext answered, so that object has to stay as it is until it has
    // been written.
    aRequest = {fSession, r->MsgID, r->Body.data(), static_cast<int32_t>(r->Body.size()), &zvWireViewReply, cookie};
    return true;
  };
  if (fSecured == nullptr) return fTransport->RequestPipelined(next, aWindow, 0, fTimeout);
  TzvResult result = 0;
  TzvTogetherRequest r;
  // A failed request does not stop the loop: the remaining ones are still tried, and one failure
  // among them is enough to make the result zvrcLostCommunication.
  while (next(r))
    if (fSecured->Request(0, r.trSessionID, 0, r.trMsgID, fTimeout, r.trData, r.trDataLen, r.trCallback, r.trCookie) !=
        0)
      result = zvrcLostCommunication;
  return result;
}

TzvResult zvWireScanBatches(TzvWireClient& aClient, TzvBaseID aCursor, int32_t aCutoff, int32_t aMaxRecords,
                            size_t aWindow, const std::function<bool(const TzvWireReplyView&)>& aOnReply) {
  constexpr uint8_t cSetToBegin = 0x10; // gboSetToBeginOrEnd
  // Both requests are built once and handed out by address again and again. They have to outlive
  // SendPipelined, which they do as locals of this function.
  const TzvWireRequest first = zvWireCursorRecordGetBatch2(aCursor, aCutoff, aMaxRecords, cSetToBegin);
  const TzvWireRequest next = zvWireCursorRecordGetBatch2(aCursor, aCutoff, aMaxRecords, 0);
  bool started = false, goesOn = true;
  return aClient.SendPipelined(
      [&]() -> const TzvWireRequest* {
        // A false from aOnReply ends the supply but takes nothing back: requests already sent are
        // still answered, and aOnReply is called for them too. With a window of 4 up to three more
        // replies can follow the one that said stop.
        if (!goesOn) return nullptr;
        // Only the first request moves to the beginning. Setting it again would read the same
        // batch over and over.
        const TzvWireRequest* r = started ? &next : &first;
        started = true;
        return r;
      },
      [&](const TzvWireReplyView& aReply) {
        if (!aOnReply(aReply)) goesOn = false;
      },
      aWindow);
}

namespace {

// The result cursor an execute reply (1026) names first in its stream; 0 for none or a failed execution.
TzvBaseID zvWireExecCursor(const TzvWireReply& aReply) {
  // All three must hold before the bytes mean anything: exactly one reply, no error, and at least
  // the four bytes of the ID. An ID of 0 in the stream comes back as 0 too and reads as no cursor.
  if (aReply.Calls != 1 || aReply.Code != 0 || aReply.Data.size() < 4) return 0;
  return zvReadUInt32LE(aReply.Data.data());
}

} // namespace

TzvWireReply TzvWireResultRounds::Execute(uint8_t aOpenMode,
                                          const std::function<TzvWireRequest(TzvBaseID)>& aFirstRead,
                                          TzvWireReply& aFirstReply) {
  TzvWireReply reply;
  Execute(aOpenMode, aFirstRead, reply, aFirstReply);
  return reply;
}

void TzvWireResultRounds::Execute(uint8_t aOpenMode, const std::function<TzvWireRequest(TzvBaseID)>& aFirstRead,
                                  TzvWireReply& aReply, TzvWireReply& aFirstReply) {
  // Cleared first, so that after a failed execution Close finds nothing to close.
  fCursor = 0;
  // The request depends only on the statement and the open mode, so it is built again only when
  // the mode changes.
  if (fExecMode != aOpenMode) {
    fExec = zvWireStatementExec(fStatement, aOpenMode);
    fExecMode = aOpenMode;
  }
  // The guessed read's reply goes to aFirstReply: kept when the guess was right, else written over below.
  const TzvBaseID guess = std::exchange(fClosed, 0);
  // The bet is that the new result gets the ID of the cursor closed last. After closing 17 the
  // execute goes out with a read of 17 behind it: if the reply names 17, both are done in one
  // round; if it names 18, the read is sent again for 18. The exchange above emptied fClosed, so a
  // closed ID is tried once.
  if (guess != 0)
    fClient.SendFollowedInto(fExec, aFirstRead(guess), aReply, aFirstReply);
  else
    fClient.SendInto(fExec, aReply);
  fCursor = zvWireExecCursor(aReply);
  if (fCursor == 0) {
    // A guessed read may have left an answer here, which belongs to no result of this execution.
    aFirstReply.Reset();
    return;
  }
  if (guess == fCursor) {
    ++fJoined;
    return;
  }
  // Counts only wrong guesses; a round that had no closed cursor to guess from is neither joined
  // nor missed.
  if (guess != 0) ++fMissed;
  fClient.SendInto(aFirstRead(fCursor), aFirstReply);
}

TzvWireReply TzvWireResultRounds::Close(bool aLater) {
  // Nothing is open, so nothing is sent and the reply is empty. The same holds for a second Close
  // in a row.
  if (fCursor == 0) return {};
  TzvWireReply reply;
  if (aLater) {
    // Written over in place and copied into the client's kept room: no memory made per close.
    if (fClose.Body.size() != 4) fClose = zvWireCursorClose(fCursor);
    // The ID is the whole body, so writing over these four bytes turns the kept request into one
    // for the current cursor.
    zvWriteUInt32LE(fClose.Body.data(), fCursor);
    // The reply returned here stays empty; the answer to the close comes among the Ahead replies
    // of the next send, or from Flush.
    fClient.SendLater(fClose);
  } else
    reply = fClient.Send(zvWireCursorClose(fCursor));
  // Remembers the ID as the guess for the next Execute and marks the cursor as closed in one step,
  // whatever the server answered.
  fClosed = std::exchange(fCursor, 0);
  return reply;
}

void TzvWireClient::Disconnect() {
  // There is no log-out here: the session is only forgotten on this side, and kept requests are
  // dropped unsent. Call LogOut first when the server should be told.
  fSession = 0;
  DropLater();
  // The tunnel goes down before the TCP transport it runs on. Each is left alone when it is
  // already inactive, so a repeated call has nothing more to do.
  if (fSecured != nullptr && fSecured->State() != TzvState::zvsInactive) fSecured->SetActive(false);
  if (fTransport->State() != TzvState::zvsInactive) fTransport->SetActive(false);
}

TzvTransportID TzvWireClient::RegistrationID() const {
  // The ID of the transport that holds the connection, also when a secured one runs on top of it;
  // Connect tests the same value.
  return fTransport->TransportID();
}
