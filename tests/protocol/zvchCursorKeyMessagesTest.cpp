// The record for a key (884, 2164) and the ranges (885, 886, 891, 892), served through the loopback transport by a
// real engine session on a table with a unique index on ID built through the database's folder: record-form and
// direct keys, keys too short for what the cursor reads from them, the cache confirmation, and range answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zvchProtocolFixture.h"
#include "zvsdDatabase.h"
#include "zvsrServerTableCursor.h"

namespace {

// One part of a multipart reply: ID and result from its 12-byte header, then the payload. The
// header's length is not kept, as it equals Data.size() plus 12.
struct TzvCkPart {
  uint32_t ID = 0;
  uint32_t Result = 0;
  std::vector<uint8_t> Data;
};

// Walks the parts by their own length, which counts the header: a length of 28 means 16 data bytes
// and the next header 28 bytes on. A malformed part ends the walk with the parts found so far, so
// callers check the count before indexing.
std::vector<TzvCkPart> zvCkSplit(const std::vector<uint8_t>& aData) {
  std::vector<TzvCkPart> parts;
  size_t at = 0;
  while (at + 12 <= aData.size()) {
    TzvCkPart p;
    p.ID = zvReadUInt32LE(aData.data() + at);
    const uint32_t length = zvReadUInt32LE(aData.data() + at + 4);
    p.Result = zvReadUInt32LE(aData.data() + at + 8);
    // A length below 12 would put the payload's end before its start, and one past the buffer
    // would copy bytes that are not there.
    if (length < 12 || at + length > aData.size()) break;
    p.Data.assign(aData.begin() + static_cast<ptrdiff_t>(at + 12), aData.begin() + static_cast<ptrdiff_t>(at + length));
    parts.push_back(std::move(p));
    at += length;
  }
  return parts;
}

} // namespace

class zvchCursorKeyMessagesTest : public TzvProtocolFixture {
protected:
  // The order matters: Record() needs Cursor and RecordLength, and DirectKey() also needs
  // KeyLength, so no direct key can be built before GetKeyLength has run.
  void SetUp() override {
    TzvProtocolFixture::SetUp();
    Db = OpenDatabase();
    ASSERT_NE(0u, Db);
    Cursor = OpenCursor(Db, u"Orders", 0, true, true);
    ASSERT_NE(nullptr, Cursor);
    CursorID = Cursor->RemoteID();
    RecordLength = Cursor->RecordLength();
    // Inserted out of order, so a walk that answers 10, 20, 30 shows the order of the index and
    // not that of insertion.
    for (int32_t id : {50, 10, 40, 20, 30}) {
      std::vector<uint8_t> r = Record(id);
      r.resize(RecordLength + 4);
      ASSERT_EQ(0, Cursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
    }
    ASSERT_EQ(0, Cursor->GetKeyLength(KeyLength));
    ASSERT_GT(KeyLength, 0u);
    int32_t indexID = -1;
    ASSERT_EQ(0, Cursor->GetIndexID(indexID));
    ASSERT_EQ(1, indexID);
  }

  // Builds a record with only field 0 set. The buffer has 4 spare bytes while the cursor works on
  // it, then is cut to exactly RecordLength, the size the messages carry.
  std::vector<uint8_t> Record(int32_t aID) const {
    std::vector<uint8_t> r(RecordLength + 4, 0);
    Cursor->RecordBufferClear(r.data());
    Cursor->SetFieldAsVariantSelf(r.data(), 0, TzvVariant(aID));
    r.resize(RecordLength);
    return r;
  }

  // Lets the server cursor derive the key from a full record, in a buffer with 16 spare bytes that
  // is then cut to KeyLength. If the cast fails, the expectation is recorded and a key of zeros
  // comes back.
  std::vector<uint8_t> DirectKey(int32_t aID) const {
    std::vector<uint8_t> r = Record(aID);
    r.resize(RecordLength + 4);
    std::vector<uint8_t> key(KeyLength + 16, 0);
    auto* table = dynamic_cast<TzvServerTableCursor*>(Cursor);
    EXPECT_NE(nullptr, table);
    if (table != nullptr) {
      EXPECT_EQ(0, table->BuildKey(r.data(), key.data(), true));
    }
    key.resize(KeyLength);
    return key;
  }

  // Only the pointer is passed on, so aRecord must hold a whole record.
  int64_t IdOf(const std::vector<uint8_t>& aRecord) const {
    return Cursor->GetFieldAsVariant(aRecord.data(), 0).AsInt64();
  }

  // A 19-byte head, then the key: cursor ID at 0, record size at 14, direct flag at 18. No key
  // length is written, so the key runs to the end of the body and a shorter key simply makes a
  // shorter body.
  std::vector<uint8_t> ForKey(const std::vector<uint8_t>& aKey, bool aDirect, uint16_t aRecordSize) const {
    std::vector<uint8_t> b(19, 0);
    zvWriteUInt32LE(b.data(), CursorID);
    zvWriteUInt32LE(b.data() + 4, 1);
    b[12] = 1;
    b[13] = 1;
    zvWriteUInt16LE(b.data() + 14, aRecordSize);
    b[18] = aDirect ? 1 : 0;
    b.insert(b.end(), aKey.begin(), aKey.end());
    return b;
  }

  // Takes the head from ForKey with an empty key and widens it to 40 bytes: the two 8-byte cache
  // values at 19 and 27, the key length at 38. The direct flag stays 0, so aKey must be in record
  // form.
  std::vector<uint8_t> ForKeyCached(const std::vector<uint8_t>& aKey, const TzvRecordCacheInfo& aInfo) const {
    std::vector<uint8_t> b = ForKey({}, false, static_cast<uint16_t>(RecordLength));
    b.resize(40, 0);
    zvWriteInt64LE(b.data() + 19, aInfo.rciRefNr);
    zvWriteInt64LE(b.data() + 27, aInfo.rciModifyLSN);
    zvWriteUInt16LE(b.data() + 38, static_cast<uint16_t>(aKey.size()));
    b.insert(b.end(), aKey.begin(), aKey.end());
    return b;
  }

  // 886 (aGeneration 1) or 891 (2) with record-form keys; an empty key is no key.
  std::vector<uint8_t> Range(int aGeneration, const std::vector<uint8_t>& aStart, const std::vector<uint8_t>& aEnd,
                             bool aSetToBegin = false, bool aFlip = false) const {
    // Each key is described by a 14-byte block of the same layout, the start key's at 4 and the
    // end key's at 18; its length stands 8 bytes in, at 12 and 26. The key bytes follow the head,
    // start key first, so the two lengths tell where one ends and the other begins.
    std::vector<uint8_t> b(aGeneration == 1 ? 32 : 42, 0);
    zvWriteUInt32LE(b.data(), CursorID);
    zvWriteUInt32LE(b.data() + 4, 1);
    zvWriteUInt32LE(b.data() + 12, static_cast<uint32_t>(aStart.size()));
    b[16] = 1;
    zvWriteUInt32LE(b.data() + 18, 1);
    zvWriteUInt32LE(b.data() + 26, static_cast<uint32_t>(aEnd.size()));
    b[30] = 1;
    // The second form puts ten more bytes before the keys, which moves the start key from 32 to
    // 42.
    if (aGeneration == 2) {
      b[32] = aFlip ? 1 : 0;
      b[33] = aSetToBegin ? 1 : 0;
      zvWriteUInt32LE(b.data() + 34, RecordLength);
    }
    b.insert(b.end(), aStart.begin(), aStart.end());
    b.insert(b.end(), aEnd.begin(), aEnd.end());
    return b;
  }

  std::vector<uint8_t> Next() const {
    std::vector<uint8_t> b(9, 0);
    zvWriteUInt32LE(b.data(), CursorID);
    zvWriteUInt16LE(b.data() + 5, static_cast<uint16_t>(RecordLength));
    return b;
  }

  TzvBaseID Db = 0;
  // The same cursor the messages address by CursorID, so a test can position it directly and then
  // read on through a message.
  TzvAbstractCursor* Cursor = nullptr;
  TzvBaseID CursorID = 0;
  uint32_t RecordLength = 0;
  uint32_t KeyLength = 0;
};

TEST_F(zvchCursorKeyMessagesTest, RecordForKeyByRecordFormAndDirectKey) {
  const auto len = static_cast<uint16_t>(RecordLength);
  for (bool direct : {false, true}) {
    const TzvProtocolReply r =
        Send(zvnmCursorRecordGetForKey, ForKey(direct ? DirectKey(40) : Record(40), direct, len));
    // 255 marks a multipart reply; the request's own ID is then found in the part.
    ASSERT_EQ(255u, r.MsgID) << direct << " code " << r.Code;
    const std::vector<TzvCkPart> parts = zvCkSplit(r.Data);
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(zvnmCursorRecordGetForKey, parts[0].ID);
    EXPECT_EQ(0u, parts[0].Result);
    EXPECT_EQ(40, IdOf(parts[0].Data)) << direct;
  }
  // 2164: the key at 40 after its length at 38; with the cache info of the record found, 2 and only the cache info.
  TzvProtocolReply r = Send(zvnmCursorRecordGetForKeyCached, ForKeyCached(Record(20), {}));
  std::vector<TzvCkPart> parts = zvCkSplit(r.Data);
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(zvnmCursorRecordGetForKeyCached, parts[0].ID);
  ASSERT_EQ(0u, parts[0].Result);
  ASSERT_EQ(RecordLength, parts[0].Data.size());
  EXPECT_EQ(20, IdOf(parts[0].Data));
  // Taken from the record just answered, so the second request describes exactly what the server
  // still holds.
  TzvRecordCacheInfo info{};
  ASSERT_EQ(0, Cursor->ExtractCacheInfo(parts[0].Data.data(), info));
  r = Send(zvnmCursorRecordGetForKeyCached, ForKeyCached(Record(20), info));
  parts = zvCkSplit(r.Data);
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(2u, parts[0].Result);
  // 16 bytes are the two 8-byte values that ForKeyCached sends.
  EXPECT_EQ(16u, parts[0].Data.size());
}

TEST_F(zvchCursorKeyMessagesTest, KeysShorterThanTheCursorReadsAreRefused) {
  const auto len = static_cast<uint16_t>(RecordLength);
  std::vector<uint8_t> shortDirect = DirectKey(40);
  shortDirect.pop_back();
  std::vector<uint8_t> shortRecord = Record(40);
  shortRecord.pop_back();
  std::vector<uint8_t> cachedPast = ForKeyCached(Record(20), {});
  // The key itself is complete; only the announced length reaches 10 bytes past the end of the
  // body.
  zvWriteUInt16LE(cachedPast.data() + 38, static_cast<uint16_t>(RecordLength + 10));
  // Each short key lacks a single byte, which pins the exact limit. The third case sends a whole
  // key but announces a record size one too small, and the last has a valid start key, so only the
  // end key can cause the refusal.
  const struct {
    TzvMsgID ID;
    std::vector<uint8_t> Body;
  } cases[] = {
      {zvnmCursorRecordGetForKey, ForKey(shortDirect, true, len)},
      {zvnmCursorRecordGetForKey, ForKey(shortRecord, false, len)},
      {zvnmCursorRecordGetForKey, ForKey(Record(40), false, static_cast<uint16_t>(len - 1))},
      {zvnmCursorRecordGetForKeyCached, cachedPast},
      {zvnmCursorRecordGetForKeyCached, ForKeyCached(shortRecord, {})},
      {zvnmCursorRangeSet, Range(1, shortRecord, {})},
      {zvnmCursorRangeSet2, Range(2, Record(10), shortRecord, true)},
  };
  for (const auto& c : cases) {
    const TzvProtocolReply r = Send(c.ID, c.Body);
    EXPECT_EQ(9986u, r.Code) << c.ID;
    EXPECT_TRUE(r.Data.empty());
  }
  // Another session naming our cursor: 9990.
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  // The same body succeeds in the fixture's own session, so only the session makes the difference.
  EXPECT_EQ(9990u, Send(zvnmCursorRecordGetForKey, ForKey(Record(40), false, len), other).Code);
}

// The steps share one cursor and a range stays set between messages, so their order matters.
TEST_F(zvchCursorKeyMessagesTest, RangesLimitTheWalkAndAnswerTheirFirstRecord) {
  // 886 with no start key: the range ends at 30; the end key starts right at 32.
  TzvProtocolReply r = Send(zvnmCursorRangeSet, Range(1, {}, Record(30)));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorRangeSet, r.MsgID);
  ASSERT_EQ(0, Cursor->SetToBegin());
  std::vector<int64_t> seen;
  // Any code other than 0 ends the walk, the end of the range as well as a failure; the list
  // compared afterwards catches a walk that stopped early.
  for (;;) {
    r = Send(zvnmCursorRecordGetNext, Next());
    if (r.Code != 0) break;
    seen.push_back(IdOf(r.Data));
  }
  EXPECT_EQ((std::vector<int64_t>{10, 20, 30}), seen);
  // 891 without SetToBegin: plain, whatever RecordSize says.
  r = Send(zvnmCursorRangeSet2, Range(2, Record(20), Record(40)));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorRangeSet2, r.MsgID);
  EXPECT_TRUE(r.Data.empty());
  // With SetToBegin and FlipOrder: the last record of the range.
  r = Send(zvnmCursorRangeSet2, Range(2, Record(20), Record(40), true, true));
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCkPart> parts = zvCkSplit(r.Data);
  ASSERT_GE(parts.size(), 2u);
  // The record is the last part of the reply. With the order flipped, the range 20 to 40 begins at
  // 40.
  EXPECT_EQ(40, IdOf(parts.back().Data));
  // Without FlipOrder: the first.
  r = Send(zvnmCursorRangeSet2, Range(2, Record(20), Record(40), true, false));
  parts = zvCkSplit(r.Data);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(20, IdOf(parts.back().Data));
  // 892 resets and answers the current record or a neighbour.
  TzvProtocolBody b;
  // This body is written as typed values in sequence, not at fixed offsets, so the order of the
  // writes is the layout.
  b.W().WriteInteger(static_cast<int32_t>(CursorID));
  b.W().WriteBoolean(false);
  b.W().WriteInteger(static_cast<int32_t>(RecordLength));
  b.W().WriteInteger(0);
  r = Send(zvnmCursorRangeReset2, b.Bytes());
  ASSERT_EQ(255u, r.MsgID);
  // 885 plain; the walk sees every record again.
  std::vector<uint8_t> reset(4);
  zvWriteUInt32LE(reset.data(), CursorID);
  EXPECT_EQ(0u, Send(zvnmCursorRangeReset, reset).Code);
  ASSERT_EQ(0, Cursor->SetToBegin());
  // The list still holds the three IDs of the first walk; without clearing, the count below would
  // be 8.
  seen.clear();
  for (;;) {
    r = Send(zvnmCursorRecordGetNext, Next());
    if (r.Code != 0) break;
    seen.push_back(IdOf(r.Data));
  }
  EXPECT_EQ(5u, seen.size());
}
