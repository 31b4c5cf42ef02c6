// The record batches (897, 901), the insert batch (898) and the bulk copy (899), served through the loopback
// transport by a real engine session on a table built through the database's folder; the copy names a cursor of a
// second real session.
#include <gtest/gtest.h>

#include <vector>

#include "zvchProtocolFixture.h"
#include "zvsdDatabase.h"

class zvchCursorBatchMessagesTest : public TzvProtocolFixture {
protected:
  void SetUp() override {
    TzvProtocolFixture::SetUp();
    Db = OpenDatabase();
    ASSERT_NE(0u, Db);
    Cursor = OpenCursor(Db);
    ASSERT_NE(nullptr, Cursor);
    CursorID = Cursor->RemoteID();
    for (int32_t id : {1, 2, 3}) {
      std::vector<uint8_t> r(Cursor->RecordLength() + 4, 0);
      Cursor->RecordBufferClear(r.data());
      Cursor->SetFieldAsVariantSelf(r.data(), 0, TzvVariant(id));
      ASSERT_EQ(0, Cursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
    }
    ASSERT_EQ(0, Cursor->SetToBegin());
  }

  std::vector<uint8_t> Batch(TzvMsgID aID, int32_t aCutoff, int32_t aMaxRecords) const {
    std::vector<uint8_t> b(aID == zvnmCursorRecordGetBatch ? 9 : 13, 0);
    zvWriteUInt32LE(b.data(), CursorID);
    zvWriteUInt32LE(b.data() + 4, static_cast<uint32_t>(aCutoff));
    if (aID == zvnmCursorRecordGetBatch2) zvWriteUInt32LE(b.data() + 8, static_cast<uint32_t>(aMaxRecords));
    return b;
  }

  TzvBaseID Db = 0;
  TzvAbstractCursor* Cursor = nullptr;
  TzvBaseID CursorID = 0;
};

TEST_F(zvchCursorBatchMessagesTest, BatchesHonourTheirLimits) {
  // 897 with no byte limit reads to the end.
  TzvProtocolReply r = Send(zvnmCursorRecordGetBatch, Batch(zvnmCursorRecordGetBatch, -1, 0));
  ASSERT_EQ(0u, r.Code);
  ASSERT_GE(r.Data.size(), 8u);
  EXPECT_EQ(3u, zvReadUInt32LE(r.Data.data() + 4));
  EXPECT_EQ(8706u, zvReadUInt32LE(r.Data.data()));
  // 901 stops at MaxRecords.
  ASSERT_EQ(0, Cursor->SetToBegin());
  r = Send(zvnmCursorRecordGetBatch2, Batch(zvnmCursorRecordGetBatch2, -1, 2));
  ASSERT_EQ(0u, r.Code);
  ASSERT_GE(r.Data.size(), 8u);
  EXPECT_EQ(2u, zvReadUInt32LE(r.Data.data() + 4));
  // Truncated: 9986.
  std::vector<uint8_t> truncated = Batch(zvnmCursorRecordGetBatch2, -1, 2);
  truncated.resize(12);
  EXPECT_EQ(9986u, Send(zvnmCursorRecordGetBatch2, truncated).Code);
}

TEST_F(zvchCursorBatchMessagesTest, EmptyInsertBatchAndCopyToAnotherSessionsCursor) {
  std::vector<uint8_t> empty(8, 0);
  zvWriteUInt32LE(empty.data(), CursorID);
  TzvProtocolReply r = Send(zvnmCursorRecordInsertBatch, empty);
  EXPECT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());

  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  const TzvBaseID otherDb = OpenDatabase(other);
  ASSERT_NE(0u, otherDb);
  TzvAbstractDatabase* db = nullptr;
  ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(other, otherDb, db));
  TzvAbstractCursor* otherCursor = nullptr;
  ASSERT_EQ(0, db->CursorOpen(otherCursor, u"Orders", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000,
                              u"", -1, false, TzvCursorOpenOptions(), 0, nullptr));
  std::vector<uint8_t> copy(13, 0);
  zvWriteUInt32LE(copy.data(), CursorID);
  zvWriteUInt32LE(copy.data() + 4, otherCursor->RemoteID());
  r = Send(zvnmCursorCopyRecords, copy);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());
}

namespace {

// 2181: the 901 fields, then the bookmark size, the marked-word count, the extract result, the cache infos; the
// bookmark and the marked-BLOB words end the request.
std::vector<uint8_t> zvCbCachedBatch(TzvBaseID aCursorID, uint8_t aExtract, const std::vector<TzvRecordCacheInfo>& aInfos,
                                     const std::vector<uint8_t>& aBookmark = {},
                                     const std::vector<uint32_t>& aMarked = {}) {
  std::vector<uint8_t> b(21, 0);
  zvWriteUInt32LE(b.data(), aCursorID);
  zvWriteUInt32LE(b.data() + 4, 0xFFFFFFFFu);
  zvWriteUInt32LE(b.data() + 8, 0);
  zvWriteUInt16LE(b.data() + 13, static_cast<uint16_t>(aBookmark.size()));
  b[15] = static_cast<uint8_t>(aMarked.size());
  b[16] = aExtract;
  zvWriteUInt32LE(b.data() + 17, static_cast<uint32_t>(aInfos.size()));
  for (const TzvRecordCacheInfo& info : aInfos) {
    uint8_t raw[16];
    zvWriteInt64LE(raw, info.rciRefNr);
    zvWriteInt64LE(raw + 8, info.rciModifyLSN);
    b.insert(b.end(), raw, raw + 16);
  }
  b.insert(b.end(), aBookmark.begin(), aBookmark.end());
  for (uint32_t w : aMarked) {
    uint8_t raw[4];
    zvWriteUInt32LE(raw, w);
    b.insert(b.end(), raw, raw + 4);
  }
  return b;
}

} // namespace

TEST_F(zvchCursorBatchMessagesTest, CachedBatchAnswersTwoForABatchTheClientHolds) {
  TzvAbstractCursor* cached = OpenCursor(Db, u"Cached", 0, true);
  ASSERT_NE(nullptr, cached);
  const TzvBaseID cachedID = cached->RemoteID();
  const uint32_t length = cached->RecordLength();
  for (int32_t id : {1, 2, 3}) {
    std::vector<uint8_t> r(length + 4, 0);
    cached->RecordBufferClear(r.data());
    cached->SetFieldAsVariantSelf(r.data(), 0, TzvVariant(id));
    ASSERT_EQ(0, cached->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
  }
  // The first read: whole entries, from which the client keeps the cache infos.
  ASSERT_EQ(0, cached->SetToBegin());
  TzvProtocolReply r = Send(zvnmCursorRecordGetBatchCached, zvCbCachedBatch(cachedID, 2, {}));
  ASSERT_EQ(0u, r.Code);
  ASSERT_GE(r.Data.size(), 8u);
  ASSERT_EQ(3u, zvReadUInt32LE(r.Data.data() + 4));
  const size_t fullSize = r.Data.size();
  std::vector<TzvRecordCacheInfo> infos;
  for (size_t at = 8; at + 4 <= r.Data.size();) {
    const uint32_t size = zvReadUInt32LE(r.Data.data() + at) & 0x7FFFFFFFu;
    ASSERT_GE(size, length);
    TzvRecordCacheInfo info{};
    ASSERT_EQ(0, cached->ExtractCacheInfo(r.Data.data() + at + 4, info));
    infos.push_back(info);
    at += 4 + size;
  }
  ASSERT_EQ(3u, infos.size());

  // Unchanged and all expected: 2, the header alone with the read's inner error.
  ASSERT_EQ(0, cached->SetToBegin());
  r = Send(zvnmCursorRecordGetBatchCached, zvCbCachedBatch(cachedID, 2, infos));
  EXPECT_EQ(2u, r.Code);
  ASSERT_EQ(8u, r.Data.size());
  EXPECT_EQ(8706u, zvReadUInt32LE(r.Data.data()));
  EXPECT_EQ(0u, zvReadUInt32LE(r.Data.data() + 4));
  // Only some expected: the entries become "cache is valid" entries (result 2 and the cache info), the result stays 0.
  ASSERT_EQ(0, cached->SetToBegin());
  r = Send(zvnmCursorRecordGetBatchCached, zvCbCachedBatch(cachedID, 1, infos));
  EXPECT_EQ(0u, r.Code);
  ASSERT_EQ(fullSize, r.Data.size());
  EXPECT_EQ(3u, zvReadUInt32LE(r.Data.data() + 4));
  EXPECT_NE(0u, zvReadUInt32LE(r.Data.data() + 8) & 0x80000000u);
  EXPECT_EQ(2u, zvReadUInt32LE(r.Data.data() + 12));
  EXPECT_EQ(infos[0].rciRefNr, zvReadInt64LE(r.Data.data() + 16));
  // A record changed meanwhile: the batch goes out.
  ASSERT_EQ(0, cached->SetToBegin());
  std::vector<uint8_t> rec(length + 4, 0);
  ASSERT_EQ(0, cached->RecordGetNext(TzvLockType::zvltWriteLock, rec.data()));
  cached->SetFieldAsVariantSelf(rec.data(), 0, TzvVariant(11));
  ASSERT_EQ(0, cached->RecordModify(rec.data(), true, nullptr));
  ASSERT_EQ(0, cached->SetToBegin());
  r = Send(zvnmCursorRecordGetBatchCached, zvCbCachedBatch(cachedID, 2, infos));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(3u, zvReadUInt32LE(r.Data.data() + 4));

  // The bookmark is taken from just before the marked-BLOB words at the end: from the end of the table it positions
  // the read back on the first record.
  ASSERT_EQ(0, cached->SetToBegin());
  ASSERT_EQ(0, cached->RecordGetNext(TzvLockType::zvltNoLock, rec.data()));
  uint32_t bookmarkSize = 0;
  ASSERT_EQ(0, cached->sbcGetBookmarkSize(bookmarkSize));
  std::vector<uint8_t> bookmark(bookmarkSize);
  ASSERT_EQ(0, cached->GetBookmark(bookmark.data(), bookmarkSize));
  ASSERT_EQ(0, cached->SetToEnd());
  r = Send(zvnmCursorRecordGetBatchCached, zvCbCachedBatch(cachedID, 0, {}, bookmark, {0xFFFFFFFFu}));
  EXPECT_EQ(0u, r.Code);
  ASSERT_GE(r.Data.size(), 8u);
  EXPECT_GE(zvReadUInt32LE(r.Data.data() + 4), 2u);

  // Parts that do not fit the body: 9986 before the read.
  std::vector<uint8_t> hostile = zvCbCachedBatch(cachedID, 2, infos);
  zvWriteUInt32LE(hostile.data() + 17, 0x10000000u);
  EXPECT_EQ(9986u, Send(zvnmCursorRecordGetBatchCached, hostile).Code);
  hostile = zvCbCachedBatch(cachedID, 2, {}, bookmark);
  zvWriteUInt16LE(hostile.data() + 13, static_cast<uint16_t>(bookmark.size() + 1));
  EXPECT_EQ(9986u, Send(zvnmCursorRecordGetBatchCached, hostile).Code);
  hostile = zvCbCachedBatch(cachedID, 2, {});
  hostile[16] = 3;
  EXPECT_EQ(9986u, Send(zvnmCursorRecordGetBatchCached, hostile).Code);
  hostile.resize(20);
  EXPECT_EQ(9986u, Send(zvnmCursorRecordGetBatchCached, hostile).Code);
}
