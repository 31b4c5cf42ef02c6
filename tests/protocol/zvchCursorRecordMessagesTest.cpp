// The cursor record reads (801-803 and their cached forms 2081-2083), served through the loopback transport by a
// real engine session on a table built through the database's folder: plain and multipart answers, the end of the
// table, the cache confirmation, another session's cursor, and sizes or parts the request cannot back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zvchProtocolFixture.h"
#include "zvsdDatabase.h"

namespace {

struct TzvCrPart {
  uint32_t ID = 0;
  uint32_t Result = 0;
  std::vector<uint8_t> Data;
};

std::vector<TzvCrPart> zvCrSplit(const std::vector<uint8_t>& aData) {
  std::vector<TzvCrPart> parts;
  size_t at = 0;
  while (at + 12 <= aData.size()) {
    TzvCrPart p;
    p.ID = zvReadUInt32LE(aData.data() + at);
    const uint32_t length = zvReadUInt32LE(aData.data() + at + 4);
    p.Result = zvReadUInt32LE(aData.data() + at + 8);
    if (length < 12 || at + length > aData.size()) break;
    p.Data.assign(aData.begin() + static_cast<ptrdiff_t>(at + 12), aData.begin() + static_cast<ptrdiff_t>(at + length));
    parts.push_back(std::move(p));
    at += length;
  }
  return parts;
}

} // namespace

class zvchCursorRecordMessagesTest : public TzvProtocolFixture {
protected:
  void SetUp() override {
    TzvProtocolFixture::SetUp();
    Db = OpenDatabase();
    ASSERT_NE(0u, Db);
    Cursor = OpenCursor(Db, u"Orders", 0, true);
    ASSERT_NE(nullptr, Cursor);
    CursorID = Cursor->RemoteID();
    RecordLength = Cursor->RecordLength();
    for (int32_t id : {1, 2, 3}) {
      std::vector<uint8_t> r(RecordLength + 4, 0);
      Cursor->RecordBufferClear(r.data());
      Cursor->SetFieldAsVariantSelf(r.data(), 0, TzvVariant(id));
      ASSERT_EQ(0, Cursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
    }
    ASSERT_EQ(0, Cursor->SetToBegin());
  }

  std::vector<uint8_t> Read(uint8_t aLockType, uint16_t aRecordSize, uint16_t aBookmkSize) const {
    std::vector<uint8_t> b(9, 0);
    zvWriteUInt32LE(b.data(), CursorID);
    b[4] = aLockType;
    zvWriteUInt16LE(b.data() + 5, aRecordSize);
    zvWriteUInt16LE(b.data() + 7, aBookmkSize);
    return b;
  }

  std::vector<uint8_t> Cached(uint16_t aRecordSize, uint16_t aBookmkSize, const TzvRecordCacheInfo& aInfo,
                              const std::vector<uint8_t>& aBookmark = {}) const {
    std::vector<uint8_t> b = Read(0, aRecordSize, aBookmkSize);
    b.resize(30 + aBookmark.size(), 0);
    zvWriteUInt16LE(b.data() + 9, static_cast<uint16_t>(aBookmark.size()));
    zvWriteInt64LE(b.data() + 14, aInfo.rciRefNr);
    zvWriteInt64LE(b.data() + 22, aInfo.rciModifyLSN);
    if (!aBookmark.empty()) std::memcpy(b.data() + 30, aBookmark.data(), aBookmark.size());
    return b;
  }

  int64_t IdOf(const std::vector<uint8_t>& aRecord) const {
    return Cursor->GetFieldAsVariant(aRecord.data(), 0).AsInt64();
  }

  uint16_t BookmarkSize() const {
    uint32_t size = 0;
    EXPECT_EQ(0, Cursor->sbcGetBookmarkSize(size));
    return static_cast<uint16_t>(size);
  }

  TzvBaseID Db = 0;
  TzvAbstractCursor* Cursor = nullptr;
  TzvBaseID CursorID = 0;
  uint32_t RecordLength = 0;
};

TEST_F(zvchCursorRecordMessagesTest, FirstGenerationReadsPlainAndWithBookmark) {
  const auto len = static_cast<uint16_t>(RecordLength);
  // 802 plain: the record alone.
  TzvProtocolReply r = Send(zvnmCursorRecordGetNext, Read(0, len, 0));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorRecordGetNext, r.MsgID);
  ASSERT_EQ(RecordLength, r.Data.size());
  EXPECT_EQ(1, IdOf(r.Data));
  // 801 with record size 0 and no bookmark: moves nothing, answers no data.
  r = Send(zvnmCursorRecordGet, Read(0, 0, 0));
  EXPECT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // 801 with record size 0 and a bookmark: an empty 801 part and the bookmark.
  const uint16_t bm = BookmarkSize();
  r = Send(zvnmCursorRecordGet, Read(0, 0, bm));
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCrPart> parts = zvCrSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(zvnmCursorRecordGet, parts[0].ID);
  EXPECT_TRUE(parts[0].Data.empty());
  EXPECT_EQ(zvnmCursorGetBookmark, parts[1].ID);
  EXPECT_EQ(0u, parts[1].Result);
  EXPECT_EQ(bm, parts[1].Data.size());
  // 802 with a bookmark, then 803 back.
  r = Send(zvnmCursorRecordGetNext, Read(0, len, bm));
  parts = zvCrSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(2, IdOf(parts[0].Data));
  r = Send(zvnmCursorRecordGetPrior, Read(0, len, 0));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(1, IdOf(r.Data));
  // At the end: 8706 and no data, with or without a bookmark asked for.
  ASSERT_EQ(0, Cursor->SetToEnd());
  for (uint16_t b : {uint16_t(0), bm}) {
    r = Send(zvnmCursorRecordGetNext, Read(0, len, b));
    EXPECT_EQ(zvnmCursorRecordGetNext, r.MsgID);
    EXPECT_EQ(8706u, r.Code);
    EXPECT_TRUE(r.Data.empty());
  }
}

TEST_F(zvchCursorRecordMessagesTest, CachedReadConfirmsTheRecordTheClientHolds) {
  const auto len = static_cast<uint16_t>(RecordLength);
  const uint16_t bm = BookmarkSize();
  // A read with a bookmark gives the client a position to come back to.
  TzvProtocolReply r = Send(zvnmCursorRecordGetNext, Read(0, len, bm));
  std::vector<TzvCrPart> parts = zvCrSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  const std::vector<uint8_t> bookmark = parts[1].Data;
  ASSERT_EQ(0, Cursor->SetToEnd());
  // 2081 positions on the bookmark first and reads the record: its own part of the multipart answer.
  r = Send(zvnmCursorRecordGetCached, Cached(len, 0, {}, bookmark));
  ASSERT_EQ(255u, r.MsgID);
  parts = zvCrSplit(r.Data);
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(zvnmCursorRecordGetCached, parts[0].ID);
  EXPECT_EQ(0u, parts[0].Result);
  ASSERT_EQ(RecordLength, parts[0].Data.size());
  EXPECT_EQ(1, IdOf(parts[0].Data));
  // With the bookmark asked for, the bookmark part follows.
  r = Send(zvnmCursorRecordGetCached, Cached(len, bm, {}, bookmark));
  parts = zvCrSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(zvnmCursorGetBookmark, parts[1].ID);
  EXPECT_EQ(bookmark, parts[1].Data);
  // Equal cache info: result 2 and the 16 bytes in place of the record.
  TzvRecordCacheInfo info{};
  ASSERT_EQ(0, Cursor->ExtractCacheInfo(parts[0].Data.data(), info));
  ASSERT_NE(0, info.rciModifyLSN);
  r = Send(zvnmCursorRecordGetCached, Cached(len, 0, info, bookmark));
  parts = zvCrSplit(r.Data);
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(2u, parts[0].Result);
  EXPECT_EQ(16u, parts[0].Data.size());
  // Another version: the record again.
  info.rciModifyLSN += 1;
  r = Send(zvnmCursorRecordGetCached, Cached(len, 0, info, bookmark));
  parts = zvCrSplit(r.Data);
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(0u, parts[0].Result);
  EXPECT_EQ(RecordLength, parts[0].Data.size());
}

TEST_F(zvchCursorRecordMessagesTest, AnotherSessionsCursorIsNotFound) {
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  const auto len = static_cast<uint16_t>(RecordLength);
  TzvProtocolReply r = Send(zvnmCursorRecordGetNext, Read(0, len, 0), other);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  r = Send(zvnmCursorRecordGetNextCached, Cached(len, 0, {}), other);
  EXPECT_EQ(9990u, r.Code);
  // The owner's cursor did not move.
  r = Send(zvnmCursorRecordGetNext, Read(0, len, 0));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(1, IdOf(r.Data));
}

TEST_F(zvchCursorRecordMessagesTest, SizesAndPartsTheRequestCannotBackFailBeforeTheRead) {
  const auto shortSize = static_cast<uint16_t>(RecordLength - 1);
  std::vector<uint8_t> overlong = Cached(static_cast<uint16_t>(RecordLength), 0, {});
  zvWriteUInt16LE(overlong.data() + 9, 40); // a bookmark past the body
  std::vector<uint8_t> manyWords = Cached(static_cast<uint16_t>(RecordLength), 0, {});
  manyWords[11] = 200;
  std::vector<uint8_t> truncated = Read(0, static_cast<uint16_t>(RecordLength), 0);
  truncated.resize(8);
  const struct {
    TzvMsgID ID;
    std::vector<uint8_t> Body;
  } cases[] = {
      {zvnmCursorRecordGetNext, Read(0, shortSize, 0)},
      {zvnmCursorRecordGetNext, Read(0, 1, 0)},
      {zvnmCursorRecordGetNextCached, Cached(shortSize, 0, {})},
      {zvnmCursorRecordGetNextCached, overlong},
      {zvnmCursorRecordGetNextCached, manyWords},
      {zvnmCursorRecordGetNext, truncated},
      {zvnmCursorRecordGetNext, Read(3, static_cast<uint16_t>(RecordLength), 0)}, // no such lock type
  };
  for (const auto& c : cases) {
    const TzvProtocolReply r = Send(c.ID, c.Body);
    EXPECT_EQ(9986u, r.Code) << c.ID;
    EXPECT_TRUE(r.Data.empty());
  }
  // None of them moved the cursor.
  const TzvProtocolReply r = Send(zvnmCursorRecordGetNext, Read(0, static_cast<uint16_t>(RecordLength), 0));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(1, IdOf(r.Data));
}
