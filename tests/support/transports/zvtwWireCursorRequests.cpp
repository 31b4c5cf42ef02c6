/*
 * Builds the request bodies a wire test client sends for cursor messages, plus the bytes of
 * expression filters. Each builder fills either a packed body of plain fields or a typed body made
 * through TzvWriter, and returns it with its message ID. Where one builder serves several
 * messages, the ID decides which fields follow, and it is not checked against the expected ones.
 * Field order is the whole contract, because hardly anything in a body names the field it holds.
 * The builders share no state, so they can be called in any order; only a filter needs steps, from
 * expression block to envelope to request.
 */
#include "zvtwWireCursorRequests.h"

#include <algorithm>
#include <cstring>

#include "zvllEndian.h"
#include "zvstMessages.h"

namespace {

// Appends the low 16 bits of aValue, low byte first, so 0x0102 becomes 02 01. Higher bits are
// dropped without notice, so callers must keep sizes and offsets below 65536.
void zvWcrPut16(std::vector<uint8_t>& aBytes, uint32_t aValue) {
  aBytes.push_back(static_cast<uint8_t>(aValue));
  aBytes.push_back(static_cast<uint8_t>(aValue >> 8));
}

// Shifting instead of copying memory gives the low byte first on any host: 1 becomes 01 00 00 00.
void zvWcrPut32(std::vector<uint8_t>& aBytes, uint32_t aValue) {
  for (int i = 0; i < 4; ++i)
    aBytes.push_back(static_cast<uint8_t>(aValue >> (8 * i)));
}

// The typed cache info: reference number and modify LSN, or nil for none.
void zvWcrCacheInfo(TzvWriter& aWriter, const TzvRecordCacheInfo& aInfo) {
  // Nil takes the place of both integers, so a reader has to look at the value type before it
  // reads on. Both fields must be zero for that; reference number 0 with LSN 7 still goes out as
  // two integers.
  if (aInfo.rciRefNr == 0 && aInfo.rciModifyLSN == 0) {
    aWriter.WriteValue(TzvValueType::vaNil);
    return;
  }
  aWriter.WriteInteger(static_cast<int64_t>(aInfo.rciRefNr));
  aWriter.WriteInteger(static_cast<int64_t>(aInfo.rciModifyLSN));
}

// A bookmark between list markers, raw.
void zvWcrListBookmark(TzvWriter& aWriter, const std::vector<uint8_t>& aBookmark) {
  // The bytes carry no length of their own here, so the callers write the bookmark's size before
  // calling this. An empty bookmark leaves the two markers with nothing between them.
  aWriter.WriteListBegin();
  if (!aBookmark.empty()) aWriter.Write(aBookmark.data(), static_cast<int32_t>(aBookmark.size()));
  aWriter.WriteListEnd();
}

} // namespace

// ---- filter descriptors --------------------------------------------------------------------------------------------

std::vector<uint8_t> zvWireCompareExpression(uint32_t aOp, uint16_t aFieldNo, const std::string& aFieldName,
                                             int32_t aValue) {
  // Nodes: the comparison (12 bytes) at 0, the field (12) at 12, the constant (14) at 24; literals: the field's
  // name, zero-terminated, then the value.
  std::vector<uint8_t> nodes;
  // The binary node takes 4 + 4 + 2 + 2 = 12 bytes, which is why the field node starts at 12.
  // Adding or widening a field here moves both operand offsets below.
  zvWcrPut32(nodes, 2); // binary node
  zvWcrPut32(nodes, aOp);
  // The operand offsets count from the start of the nodes, not of the block, so the 10-byte header
  // put in front later does not change them.
  zvWcrPut16(nodes, 12);
  zvWcrPut16(nodes, 24);
  zvWcrPut32(nodes, 4); // field node
  zvWcrPut32(nodes, 0);
  zvWcrPut16(nodes, aFieldNo);
  zvWcrPut16(nodes, 0);
  zvWcrPut32(nodes, 5); // constant node
  zvWcrPut32(nodes, 0);
  zvWcrPut16(nodes, 6); // 32-bit integer
  zvWcrPut16(nodes, 4);
  // The value follows the name and its terminator. For the name "ID" the literals are 49 44 00 and
  // then four value bytes, so the value lies at offset 3 of the literals.
  const auto valueAt = static_cast<uint16_t>(aFieldName.size() + 1);
  zvWcrPut16(nodes, valueAt);
  std::vector<uint8_t> literals(aFieldName.begin(), aFieldName.end());
  literals.push_back(0);
  // The cast keeps the bit pattern of a negative value: -1 is stored as FF FF FF FF.
  zvWcrPut32(literals, static_cast<uint32_t>(aValue));
  std::vector<uint8_t> block;
  // Nodes and literals must be complete by now, since the header is worked out from their sizes.
  // With the field name "ID" the nodes are 38 bytes and the literals 7, so the total is 10 + 38 +
  // 7 = 55.
  const size_t total = 10 + nodes.size() + literals.size();
  // Five 16-bit words make up the 10-byte header. The last two are the offsets of the nodes and of
  // the literals within the block: 10 and 48 in the "ID" example.
  for (size_t v : {size_t(1), total, size_t(3), size_t(10), 10 + nodes.size()})
    zvWcrPut16(block, static_cast<uint32_t>(v));
  block.insert(block.end(), nodes.begin(), nodes.end());
  block.insert(block.end(), literals.begin(), literals.end());
  return block;
}

// Puts one length byte, the class name and the body in a row, with no length for the body. The
// class name need not exist.
std::vector<uint8_t> zvWireFilterEnvelope(const std::string& aClassName, const std::vector<uint8_t>& aBody) {
  std::vector<uint8_t> b;
  // One byte cannot count past 255, so a longer name is cut there. The insert below takes its end
  // from this byte, which keeps the length and the copied characters in step.
  b.push_back(static_cast<uint8_t>(std::min<size_t>(aClassName.size(), 255)));
  b.insert(b.end(), aClassName.begin(), aClassName.begin() + b[0]);
  b.insert(b.end(), aBody.begin(), aBody.end());
  return b;
}

std::vector<uint8_t> zvWireExpressionFilter(const std::vector<uint8_t>& aExpression) {
  // Body version 1: the block's length and the block.
  std::vector<uint8_t> body;
  body.push_back(1);
  // The length is a 16-bit word, so the expression must stay below 65536 bytes. A 55-byte block
  // gives a body of 1 + 2 + 55 = 58 bytes.
  zvWcrPut16(body, static_cast<uint32_t>(aExpression.size()));
  body.insert(body.end(), aExpression.begin(), aExpression.end());
  return zvWireFilterEnvelope("TzvSimpleExpressionFilterDescriptor", body);
}

// ---- packed requests of a cursor ID and small fields ---------------------------------------------------------------

TzvWireRequest zvWireCursorOnly(TzvMsgID aMsgID, TzvBaseID aCursorID) {
  return {aMsgID, TzvWirePacked().UInt32(aCursorID).Bytes()};
}

TzvWireRequest zvWireCursorCardinal(TzvMsgID aMsgID, TzvBaseID aCursorID, uint32_t aValue) {
  return {aMsgID, TzvWirePacked().UInt32(aCursorID).UInt32(aValue).Bytes()};
}

// The second byte is sent whenever the optional holds a value, so a given 0 still lengthens the
// body, while nullopt leaves it out.
TzvWireRequest zvWireCursorByte(TzvMsgID aMsgID, TzvBaseID aCursorID, uint8_t aValue, std::optional<uint8_t> aSecond) {
  TzvWirePacked p;
  p.UInt32(aCursorID).Byte(aValue);
  if (aSecond) p.Byte(*aSecond);
  return {aMsgID, p.Bytes()};
}

// ---- index and keys ------------------------------------------------------------------------------------------------

TzvWireRequest zvWireCursorSwitchToIndex(TzvBaseID aCursorID, const std::string& aIndexName, int32_t aIndexID,
                                         bool aPosnOnRec) {
  return {zvnmCursorSwitchToIndex,
          TzvWirePacked().UInt32(aCursorID).ShortString(aIndexName).Int32(aIndexID).Byte(aPosnOnRec ? 1 : 0).Bytes()};
}

TzvWireRequest zvWireCursorSwitchToIndexTyped(TzvMsgID aMsgID, TzvBaseID aCursorID, const TzvString& aIndexName,
                                              int32_t aIndexID, int32_t aPosnOnRec,
                                              const std::vector<uint8_t>& aBookmark) {
  TzvWireTyped t;
  // These fields are common to all the typed switch messages; only the form of the position flag
  // and the bookmark differ by message.
  t.Integer(static_cast<int32_t>(aCursorID)).String(aIndexName).Integer(aIndexID);
  // As a Boolean, every nonzero aPosnOnRec turns into true. As an Integer the number goes out
  // unchanged, so 2 stays 2.
  if (aMsgID == zvnmCursorSwitchToIndex3)
    t.Boolean(aPosnOnRec != 0);
  else
    t.Integer(aPosnOnRec);
  if (aMsgID == zvnmCursorSwitchToIndex5) {
    // The size is written even when it is 0, and the binary value only when there are bytes, so a
    // reader must use the size to know whether a value follows.
    t.Integer(static_cast<int32_t>(aBookmark.size()));
    if (!aBookmark.empty()) t.Writer().WriteBinary(aBookmark.data(), static_cast<int32_t>(aBookmark.size()));
  }
  return {aMsgID, t.Bytes()};
}

// Writes one of three layouts that share their beginning and end: the search fields come first and
// the key bytes last. Any message ID other than zvnmCursorSetToKey gets the follow-up fields.
TzvWireRequest zvWireCursorSetToKey(TzvMsgID aMsgID, const TzvWireKeySearch& aSearch) {
  TzvWirePacked p;
  p.UInt32(aSearch.CursorID).Int32(aSearch.FieldCount).Int32(aSearch.PartialLen).Byte(aSearch.Action);
  p.Byte(aSearch.DirectKey ? 1 : 0);
  if (aMsgID != zvnmCursorSetToKey) p.Word(aSearch.RecordSize).Word(aSearch.BookmkSize).Byte(aSearch.FlipOrder ? 1 : 0);
  if (aMsgID == zvnmCursorSetToKeyCached) {
    // Each 64-bit number is split into two 32-bit halves, low half first: 0x100000002 is sent as 2
    // and then 1. The cast to unsigned before the shift keeps the sign bit from being spread over
    // the high half.
    p.UInt32(static_cast<uint32_t>(aSearch.CacheInfo.rciRefNr))
        .UInt32(static_cast<uint32_t>(static_cast<uint64_t>(aSearch.CacheInfo.rciRefNr) >> 32))
        .UInt32(static_cast<uint32_t>(aSearch.CacheInfo.rciModifyLSN))
        .UInt32(static_cast<uint32_t>(static_cast<uint64_t>(aSearch.CacheInfo.rciModifyLSN) >> 32));
    // Only this form states the key's length. In the other two the key simply runs to the end of
    // the body.
    p.Word(static_cast<uint16_t>(aSearch.Key.size())).Byte(0).Word(0);
  }
  p.Raw(aSearch.Key.data(), aSearch.Key.size());
  return {aMsgID, p.Bytes()};
}

// Both lengths come before both keys, and the keys follow each other without a separator. With
// keys of 3 and 5 bytes, a reader can find the second one only by skipping the 3 bytes of the
// first.
TzvWireRequest zvWireCursorCompareKeys(TzvBaseID aCursorID, int32_t aFieldCount, const std::vector<uint8_t>& aKey1,
                                       bool aDirect1, const std::vector<uint8_t>& aKey2, bool aDirect2) {
  return {zvnmCursorCompareKeys, TzvWirePacked()
                                     .UInt32(aCursorID)
                                     .Int32(aFieldCount)
                                     .Int32(0)
                                     .Int32(static_cast<int32_t>(aKey1.size()))
                                     .Byte(aDirect1 ? 1 : 0)
                                     .Int32(static_cast<int32_t>(aKey2.size()))
                                     .Byte(aDirect2 ? 1 : 0)
                                     .Raw(aKey1.data(), aKey1.size())
                                     .Raw(aKey2.data(), aKey2.size())
                                     .Bytes()};
}

TzvWireRequest zvWireCursorRecordGetForKeyBatch(TzvMsgID aMsgID, const TzvWireKeyBatch& aBatch) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aBatch.CursorID)).Integer(aBatch.CutoffSize).Integer(aBatch.Options);
  // The number of keys is taken from the list, but KeySize is sent as given and is not compared
  // with the size of any key's Data.
  t.Integer(aBatch.RecordSize).Integer(aBatch.KeySize).Integer(static_cast<int32_t>(aBatch.Keys.size()));
  // The reference writes into the same body as t, so fields added through either one land in call
  // order.
  TzvWriter& w = t.Writer();
  w.WriteListBegin();
  for (const TzvWireBatchKey& k : aBatch.Keys) {
    // Each key is a list of its own inside the outer list, with its fields in a fixed order.
    w.WriteListBegin();
    w.WriteBoolean(k.DirectKey);
    w.WriteInteger(k.FieldCount);
    w.WriteInteger(k.PartialLen);
    w.WriteBoolean(false);
    w.WriteBinary(k.Data.data(), static_cast<int32_t>(k.Data.size()));
    w.WriteListEnd();
  }
  w.WriteListEnd();
  w.WriteBoolean(aBatch.MatchFirst);
  w.WriteBoolean(aBatch.FirstCall);
  // The uncached message ends after the two flags; CacheInfos, BlobInfos and Marked are ignored
  // for it.
  if (aMsgID == zvnmCursorRecordGetForKeyBatchCached) {
    w.WriteInteger(static_cast<int32_t>(aBatch.CacheInfos.size()));
    if (!aBatch.CacheInfos.empty()) {
      // Each cache info takes 16 bytes, the reference number first and the LSN 8 bytes later. The
      // second entry therefore has its number at 16 and its LSN at 24.
      std::vector<uint8_t> raw(aBatch.CacheInfos.size() * 16);
      for (size_t i = 0; i < aBatch.CacheInfos.size(); ++i) {
        zvWriteInt64LE(raw.data() + 16 * i, aBatch.CacheInfos[i].rciRefNr);
        zvWriteInt64LE(raw.data() + 16 * i + 8, aBatch.CacheInfos[i].rciModifyLSN);
      }
      w.WriteBinary(raw.data(), static_cast<int32_t>(raw.size()));
    }
    // This count is in bytes, because BlobInfos is already in raw form, whereas the count of the
    // cache infos above is in entries.
    w.WriteInteger(static_cast<int32_t>(aBatch.BlobInfos.size()));
    if (!aBatch.BlobInfos.empty()) w.WriteBinary(aBatch.BlobInfos.data(), static_cast<int32_t>(aBatch.BlobInfos.size()));
    // Without this option bit not even a zero count is written, so a filled Marked has no effect
    // unless Options contains 0x40.
    if ((aBatch.Options & 0x40) != 0) {
      w.WriteInteger(static_cast<int32_t>(aBatch.Marked.size()));
      if (!aBatch.Marked.empty()) {
        // The count sent above is in words, while the binary value is four times as long: three
        // marked words give a count of 3 and 12 bytes.
        std::vector<uint8_t> raw(aBatch.Marked.size() * 4);
        for (size_t i = 0; i < aBatch.Marked.size(); ++i)
          zvWriteUInt32LE(raw.data() + 4 * i, aBatch.Marked[i]);
        w.WriteBinary(raw.data(), static_cast<int32_t>(raw.size()));
      }
    }
  }
  return {aMsgID, t.Bytes()};
}

// ---- filters -------------------------------------------------------------------------------------------------------

TzvWireRequest zvWireCursorSetToFilter(TzvBaseID aCursorID, const std::vector<uint8_t>& aDescriptor,
                                       std::optional<uint8_t> aDirection) {
  TzvWirePacked p;
  // No length is sent for the descriptor. A direction byte comes directly after it, so a reader
  // reaches that byte only by parsing the descriptor to its end.
  p.UInt32(aCursorID).Raw(aDescriptor.data(), aDescriptor.size());
  if (aDirection) p.Byte(*aDirection);
  return {zvnmCursorSetToFilter, p.Bytes()};
}

TzvWireRequest zvWireCursorFilterAddRaw(TzvMsgID aMsgID, TzvBaseID aCursorID, const std::vector<uint8_t>& aDescriptor) {
  return {aMsgID, TzvWirePacked().UInt32(aCursorID).Raw(aDescriptor.data(), aDescriptor.size()).Bytes()};
}

TzvWireRequest zvWireCursorFilterAction(TzvBaseID aCursorID, int32_t aAction, uint32_t aFilterID, bool aFlipOrder,
                                        bool aSetToBegin, int32_t aRecordSize, int32_t aBookmkSize) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID)).Integer(aAction).Integer(static_cast<int32_t>(aFilterID));
  t.Boolean(aFlipOrder).Boolean(aSetToBegin).Integer(aRecordSize).Integer(aBookmkSize);
  return {zvnmCursorFilterAction, t.Bytes()};
}

TzvWireRequest zvWireCursorFilterCustom(TzvMsgID aMsgID, TzvBaseID aCursorID, uint32_t aFilterID, bool aIgnDropErr,
                                        bool aActive, bool aFlipOrder, bool aSetToBegin, int32_t aRecordSize,
                                        int32_t aBookmkSize, const std::vector<uint8_t>& aDescriptor) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID));
  // These two fields sit between the cursor ID and the flags, so sending them with the add message
  // would shift everything after them.
  if (aMsgID == zvnmCursorFilterReplaceCustom) t.Integer(static_cast<int32_t>(aFilterID)).Boolean(aIgnDropErr);
  t.Boolean(aActive).Boolean(aFlipOrder).Boolean(aSetToBegin).Integer(aRecordSize).Integer(aBookmkSize);
  std::vector<uint8_t> body = t.Bytes();
  // The descriptor is appended as plain bytes after the typed fields, without type or length, so
  // it has to be the last part of the body.
  body.insert(body.end(), aDescriptor.begin(), aDescriptor.end());
  return {aMsgID, body};
}

// ---- positioning and bookmarks -------------------------------------------------------------------------------------

TzvWireRequest zvWireCursorSetToBeginEnd2(TzvMsgID aMsgID, TzvBaseID aCursorID, uint16_t aRecordSize,
                                          uint16_t aBookmkSize, const TzvRecordCacheInfo& aCacheInfo) {
  TzvWirePacked p;
  p.UInt32(aCursorID).Word(aRecordSize).Word(aBookmkSize);
  if (aMsgID == zvnmCursorSetToBeginCached || aMsgID == zvnmCursorSetToEndCached) {
    // The packed form has no nil: an empty cache info is still sent as 16 zero bytes, unlike in
    // the typed requests.
    uint8_t info[16];
    zvWriteInt64LE(info, aCacheInfo.rciRefNr);
    zvWriteInt64LE(info + 8, aCacheInfo.rciModifyLSN);
    p.Raw(info, sizeof info).Byte(0).Word(0);
  }
  return {aMsgID, p.Bytes()};
}

TzvWireRequest zvWireCursorSetToCursor2(TzvMsgID aMsgID, TzvBaseID aCursorID, TzvBaseID aSourceID, bool aFlipOrder,
                                        int32_t aRecordSize, int32_t aBookmkSize,
                                        const std::vector<uint8_t>& aBookmark) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID)).Integer(static_cast<int32_t>(aSourceID)).Boolean(aFlipOrder);
  t.Integer(aRecordSize).Integer(aBookmkSize);
  if (aMsgID == zvnmCursorSetToCursorCached) {
    // The empty info is all zeros, so a single nil is written here rather than two integers.
    zvWcrCacheInfo(t.Writer(), {});
    t.Integer(static_cast<int32_t>(aBookmark.size()));
    if (!aBookmark.empty()) t.Writer().WriteBinary(aBookmark.data(), static_cast<int32_t>(aBookmark.size()));
    t.Integer(0).Integer(0);
  }
  return {aMsgID, t.Bytes()};
}

TzvWireRequest zvWireCursorGetBookmark(TzvBaseID aCursorID, int32_t aBMSize) {
  return {zvnmCursorGetBookmark, TzvWirePacked().UInt32(aCursorID).Int32(aBMSize).Bytes()};
}

TzvWireRequest zvWireCursorCompareBookmarks(TzvBaseID aCursorID, const std::vector<uint8_t>& aBookmark1,
                                            const std::vector<uint8_t>& aBookmark2) {
  std::vector<uint8_t> second = aBookmark2;
  // Only one size is sent for both bookmarks, so the second must match the first. With a first of
  // 3 bytes, a second of 09 becomes 09 00 00; an empty first one empties both.
  second.resize(aBookmark1.size(), 0);
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID)).Integer(static_cast<int32_t>(aBookmark1.size()));
  zvWcrListBookmark(t.Writer(), aBookmark1);
  zvWcrListBookmark(t.Writer(), second);
  return {zvnmCursorCompareBookmarks, t.Bytes()};
}

TzvWireRequest zvWireCursorSetToBookmark(TzvMsgID aMsgID, TzvBaseID aCursorID, const std::vector<uint8_t>& aBookmark,
                                         int32_t aRecordMsg, int32_t aRecordSize, int32_t aLockType,
                                         int32_t aBookmkSize, bool aFlipOrder) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID)).Integer(static_cast<int32_t>(aBookmark.size()));
  zvWcrListBookmark(t.Writer(), aBookmark);
  // The messages build on each other: the plain one stops after the bookmark, the next adds the
  // follow-up fields, and the cached one adds its own part after those.
  if (aMsgID != zvnmCursorSetToBookmark) {
    t.Integer(aRecordMsg).Integer(aRecordSize).Integer(aLockType).Integer(aBookmkSize).Boolean(aFlipOrder);
    if (aMsgID == zvnmCursorSetToBookmarkCached) {
      zvWcrCacheInfo(t.Writer(), {});
      t.Integer(0).Integer(0);
    }
  }
  return {aMsgID, t.Bytes()};
}

TzvWireRequest zvWireCursorRecNoGet(TzvMsgID aMsgID, TzvBaseID aCursorID, bool aFlipOrder,
                                    const std::vector<uint8_t>& aBookmark) {
  TzvWirePacked p;
  p.UInt32(aCursorID).Byte(aFlipOrder ? 1 : 0);
  if (aMsgID == zvnmCursorRecNoGet2)
    p.Word(static_cast<uint16_t>(aBookmark.size())).Raw(aBookmark.data(), aBookmark.size());
  return {aMsgID, p.Bytes()};
}

TzvWireRequest zvWireCursorRecNoSet(TzvBaseID aCursorID, uint32_t aRecNo, bool aFlipOrder) {
  return {zvnmCursorRecNoSet, TzvWirePacked().UInt32(aCursorID).UInt32(aRecNo).Byte(aFlipOrder ? 1 : 0).Bytes()};
}

TzvWireRequest zvWireCursorRecNoSet2(TzvMsgID aMsgID, TzvBaseID aCursorID, int64_t aRecNo, bool aFlipOrder,
                                     int32_t aRecordSize, int32_t aBookmkSize) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID));
  // The record number goes straight to the writer as a 64-bit value, so numbers above 2147483647
  // are kept.
  t.Writer().WriteInteger(aRecNo);
  t.Boolean(aFlipOrder).Integer(aRecordSize).Integer(aBookmkSize);
  if (aMsgID == zvnmCursorRecNoSetCached) {
    zvWcrCacheInfo(t.Writer(), {});
    t.Integer(0).Integer(0);
  }
  return {aMsgID, t.Bytes()};
}

// ---- the table and the cursor object -------------------------------------------------------------------------------

TzvWireRequest zvWireCursorTableStreamName(TzvMsgID aMsgID, TzvBaseID aCursorID, const TzvString& aName) {
  // The two typed messages send the name as a TzvString. Any other ID falls through to the packed
  // form, whose name is first converted to Windows-1252.
  if (aMsgID == zvnmCursorTableStreamRead3 || aMsgID == zvnmCursorTableStreamDelete3) {
    TzvWireTyped t;
    t.Integer(static_cast<int32_t>(aCursorID)).String(aName);
    return {aMsgID, t.Bytes()};
  }
  return {aMsgID, TzvWirePacked().UInt32(aCursorID).ShortString(zvStringToWin1252(aName)).Bytes()};
}

TzvWireRequest zvWireCursorTableStreamWrite(TzvBaseID aCursorID, const TzvString& aName,
                                            const std::vector<uint8_t>& aContent, int32_t aLength) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID)).String(aName);
  // A length of zero or more is sent as given, even if it differs from the content: aLength 10
  // with 3 bytes of content announces 10 and sends 3.
  t.Integer(aLength < 0 ? static_cast<int32_t>(aContent.size()) : aLength);
  std::vector<uint8_t> body = t.Bytes();
  body.insert(body.end(), aContent.begin(), aContent.end());
  return {zvnmCursorTableStreamWrite, body};
}

TzvWireRequest zvWireCursorContainsLSNRefNr(TzvBaseID aCursorID, int64_t aLSN, int64_t aRefNr) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID));
  // The LSN comes before the reference number here, the reverse of the order used for cache infos.
  t.Writer().WriteInteger(aLSN);
  t.Writer().WriteInteger(aRefNr);
  return {zvnmCursorContainsLSNRefNr, t.Bytes()};
}

TzvWireRequest zvWireCursorGetDeletedRecord(TzvBaseID aCursorID, int64_t aFromLSN, int32_t aMaxCount,
                                            bool aHasCurLSN) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aCursorID));
  // Written through the writer to keep all 64 bits of the LSN; the count after it is a 32-bit
  // field.
  t.Writer().WriteInteger(aFromLSN);
  t.Integer(aMaxCount).Boolean(aHasCurLSN);
  return {zvnmCursorGetDeletedRecord, t.Bytes()};
}
