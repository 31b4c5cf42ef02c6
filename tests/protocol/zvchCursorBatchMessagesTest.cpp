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
