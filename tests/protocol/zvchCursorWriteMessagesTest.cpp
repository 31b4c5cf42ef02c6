// The cursor record writes (817, 822, 818, 821), deletes (819, 820, 825, 2100) and lock queries and releases (833-836,
// 2116), served through the loopback transport by a real engine session on a table built through the database's
// folder; the record lock is seen from a second real session.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zvchProtocolFixture.h"
#include "zvsdDatabase.h"

namespace {

// One part of a composite reply. Such a reply arrives under message ID 255, zvCwSplit cuts it up,
// and the tests check the parts by position: the operation's own part first, then the follow-up
// read, then the bookmark where one was asked for.
struct TzvCwPart {
  uint32_t ID = 0;
  uint32_t Result = 0;
  // Holds the payload without the 12 header bytes, so its size compares directly with a record
  // length or with the 8 or 16 bytes some messages answer.
  std::vector<uint8_t> Data;
};

// Walks a composite reply from front to back. The header is three little-endian 32-bit values: ID,
// length, result. The length counts the header itself: a part with 16 bytes of data has length 28,
// and the next one starts 28 bytes on. Malformed or leftover bytes raise no error, the walk just
// ends with the parts found so far, so tests must assert the number of parts before indexing.
std::vector<TzvCwPart> zvCwSplit(const std::vector<uint8_t>& aData) {
  std::vector<TzvCwPart> parts;
  size_t at = 0;
  while (at + 12 <= aData.size()) {
    TzvCwPart p;
    p.ID = zvReadUInt32LE(aData.data() + at);
    const uint32_t length = zvReadUInt32LE(aData.data() + at + 4);
    p.Result = zvReadUInt32LE(aData.data() + at + 8);
    // Has to come before the copy: a length under 12 would give a reversed range, and 0 would keep
    // the loop on the same spot; a length past the end would read outside the data.
    if (length < 12 || at + length > aData.size()) break;
    p.Data.assign(aData.begin() + static_cast<ptrdiff_t>(at + 12), aData.begin() + static_cast<ptrdiff_t>(at + length));
    parts.push_back(std::move(p));
    at += length;
  }
  return parts;
}

} // namespace

// Works on one cursor from two sides. Requests name it by CursorID and go through Send, while
// direct calls on Cursor position it and check what was stored. Both reach the same engine object,
// so a SetToBegin made directly decides which record the next message reads. The helpers build
// request bodies by hand, which lets a test send sizes the server must refuse.
class zvchCursorWriteMessagesTest : public TzvProtocolFixture {
protected:
  // The order matters: the cursor needs the open database, and the ID and sizes come from the
  // cursor. A fatal assertion here makes GoogleTest skip the test body, so the tests use Cursor
  // without checking it again.
  void SetUp() override {
    TzvProtocolFixture::SetUp();
    Db = OpenDatabase();
    ASSERT_NE(0u, Db);
    Cursor = OpenCursor(Db, u"Orders", 0, true);
    ASSERT_NE(nullptr, Cursor);
    CursorID = Cursor->RemoteID();
    RecordLength = Cursor->RecordLength();
    uint32_t bm = 0;
    ASSERT_EQ(0, Cursor->sbcGetBookmarkSize(bm));
    BookmarkSize = bm;
  }

  // Builds a new record with the given ID in field 0. The buffer is cleared before the field is
  // set, since clearing afterwards would lose the ID. The engine works on a buffer 4 bytes longer
  // than the record; the final cut makes size() the record length that the requests send.
  std::vector<uint8_t> Record(int32_t aID) const {
    std::vector<uint8_t> r(RecordLength + 4, 0);
    Cursor->RecordBufferClear(r.data());
    Cursor->SetFieldAsVariantSelf(r.data(), 0, TzvVariant(aID));
    r.resize(RecordLength);
    return r;
  }

  // Starts from a record that was read and replaces just field 0, so the identity the server
  // stored in it travels back with the change. A record from Record() has no such identity.
  std::vector<uint8_t> Changed(const std::vector<uint8_t>& aRead, int32_t aID) const {
    std::vector<uint8_t> r = aRead;
    r.resize(RecordLength + 4);
    Cursor->SetFieldAsVariantSelf(r.data(), 0, TzvVariant(aID));
    r.resize(RecordLength);
    return r;
  }

  // Reads field 0 back, the one Record and Changed set. The engine receives a bare pointer without
  // a size, so aRecord must hold a whole record, not cache info or an empty part.
  int64_t IdOf(const std::vector<uint8_t>& aRecord) const {
    return Cursor->GetFieldAsVariant(aRecord.data(), 0).AsInt64();
  }

  // Body of 817 and 822. The fields have no offsets of their own, so the order of the writes is
  // the format. A non-zero aBMSize asks for a bookmark part after the follow-up read.
  std::vector<uint8_t> Insert(TzvMsgID aID, const std::vector<uint8_t>& aRecord, int32_t aBMSize = 0,
                              bool aHasAutoInc = false, int32_t aLockType = 0) const {
    TzvProtocolBody b;
    b.W().WriteInteger(static_cast<int32_t>(CursorID));
    b.W().WriteInteger(aLockType);
    // The size comes from the vector itself, so a shortened record still makes a consistent body.
    b.W().WriteInteger(static_cast<int32_t>(aRecord.size()));
    b.W().WriteListBegin();
    b.W().Write(aRecord.data(), static_cast<int32_t>(aRecord.size()));
    b.W().WriteListEnd();
    b.W().WriteInteger(aBMSize);
    // The body of 817 ends with the bookmark size; for that message aHasAutoInc has no effect.
    if (aID == zvnmCursorRecordInsert2) b.W().WriteBoolean(aHasAutoInc);
    return b.Bytes();
  }

  // Body of 821. aRelease picks the follow-up: true gives up the lock, false keeps it and answers
  // the current record. aRecordSize2 is the size wanted for that follow-up, and aBookmkSize 0 asks
  // for no bookmark part.
  std::vector<uint8_t> Modify2(const std::vector<uint8_t>& aRecord, bool aRelease, int32_t aRecordSize2,
                               int32_t aBookmkSize) const {
    TzvProtocolBody b;
    b.W().WriteInteger(static_cast<int32_t>(CursorID));
    b.W().WriteBoolean(aRelease);
    b.W().WriteInteger(static_cast<int32_t>(aRecord.size()));
    b.W().WriteListBegin();
    b.W().Write(aRecord.data(), static_cast<int32_t>(aRecord.size()));
    b.W().WriteListEnd();
    // Separate from the size of the record sent: a request can carry a full record and still ask
    // for no follow-up by giving 0 here.
    b.W().WriteInteger(aRecordSize2);
    b.W().WriteInteger(aBookmkSize);
    b.W().WriteBoolean(false);
    return b.Bytes();
  }

  // Fixed 9-byte body: cursor ID at 0, lock type at 4, record size as 16 bits at 5, the rest zero.
  // The message ID is unused because the get and the get-next share this layout. Lock 0 reads
  // without a lock, 2 takes a write lock.
  std::vector<uint8_t> Read(TzvMsgID, uint8_t aLock) const {
    std::vector<uint8_t> b(9, 0);
    zvWriteUInt32LE(b.data(), CursorID);
    b[4] = aLock;
    zvWriteUInt16LE(b.data() + 5, static_cast<uint16_t>(RecordLength));
    return b;
  }

  // 820/825/2100 bodies.
  std::vector<uint8_t> Delete(TzvMsgID aID, uint16_t aRecordSize, uint16_t aRecordSize2,
                              const TzvRecordCacheInfo& aDeleteInfo = {}, const std::vector<uint8_t>& aBookmark = {}) {
    // The fixed part differs by message: 6 bytes for 819, 11 for 820 (the default), 13 for 825 and
    // 48 for 2100. The size then decides below which fields exist, so a new message needs its size
    // set here first.
    size_t size = 11;
    if (aID == zvnmCursorRecordDelete3) size = 13;
    if (aID == zvnmCursorRecordDeleteCached2) size = 48;
    if (aID == zvnmCursorRecordDelete) size = 6;
    std::vector<uint8_t> b(size, 0);
    zvWriteUInt32LE(b.data(), CursorID);
    zvWriteUInt16LE(b.data() + 4, aRecordSize);
    if (size > 6) zvWriteUInt16LE(b.data() + 6, aRecordSize2);
    // The two bytes at 11 and 12 do not fit the 11-byte body of 820, where this write would run
    // past the end.
    if (size >= 13) zvWriteUInt16LE(b.data() + 11, static_cast<uint16_t>(aBookmark.size()));
    // The two 8-byte values at 32 and 40 end exactly at 48. Bytes 13 to 31 stay zero.
    if (size == 48) {
      zvWriteInt64LE(b.data() + 32, aDeleteInfo.rciRefNr);
      zvWriteInt64LE(b.data() + 40, aDeleteInfo.rciModifyLSN);
    }
    // Appended whatever the message. The bodies of 819 and 820 have no length field for a
    // bookmark, so callers leave it empty there.
    b.insert(b.end(), aBookmark.begin(), aBookmark.end());
    return b;
  }

  TzvBaseID Db = 0;
  // Taken from OpenCursor and not deleted by this class.
  TzvAbstractCursor* Cursor = nullptr;
  TzvBaseID CursorID = 0;
  // Read once in SetUp. Several bodies carry it as 16 bits, so the table's record must stay below
  // 65536 bytes for those requests to be right.
  uint32_t RecordLength = 0;
  // Used both as the size asked for in requests and as the buffer size for GetBookmark.
  uint32_t BookmarkSize = 0;
};

TEST_F(zvchCursorWriteMessagesTest, InsertsAnswerTheirFollowUpAndAutoIncrement) {
  // 817: the follow-up read of the record just inserted (mode 2), with its bookmark.
  TzvProtocolReply r = Send(zvnmCursorRecordInsert, Insert(zvnmCursorRecordInsert, Record(7), BookmarkSize));
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCwPart> parts = zvCwSplit(r.Data);
  // Fatal on purpose: the checks below index up to parts[2]. The third part is there because
  // BookmarkSize was passed; with 0 no bookmark is asked for.
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ(zvnmCursorRecordInsert, parts[0].ID);
  EXPECT_EQ(0u, parts[0].Result);
  EXPECT_EQ(7, IdOf(parts[1].Data));
  EXPECT_EQ(zvnmCursorGetBookmark, parts[2].ID);
  // 822 with HasAutoInc: 8 bytes of data in the insert's own part.
  r = Send(zvnmCursorRecordInsert2, Insert(zvnmCursorRecordInsert2, Record(8), 0, true));
  parts = zvCwSplit(r.Data);
  ASSERT_GE(parts.size(), 1u);
  EXPECT_EQ(zvnmCursorRecordInsert2, parts[0].ID);
  EXPECT_EQ(0u, parts[0].Result);
  // The auto-increment value sits in the insert's own part, not in a part of its own.
  EXPECT_EQ(8u, parts[0].Data.size());
  // The records are there.
  ASSERT_EQ(0, Cursor->SetToBegin());
  std::vector<uint8_t> rec(RecordLength + 4);
  int count = 0;
  while (Cursor->RecordGetNext(TzvLockType::zvltNoLock, rec.data()) == 0)
    ++count;
  // Counted through the engine, not through messages: the records 7 and 8 were really stored, so
  // the replies were not merely well formed.
  EXPECT_EQ(2, count);
}

TEST_F(zvchCursorWriteMessagesTest, ModifiesAnswerTheReReadRecord) {
  ASSERT_EQ(0u, Send(zvnmCursorRecordInsert, Insert(zvnmCursorRecordInsert, Record(1))).Code);
  // 818: three parts after success, the second the re-read (801) with its own result. The client changes the
  // record it read (with its identity).
  ASSERT_EQ(0, Cursor->SetToBegin());
  // Lock type 2 takes the write lock along with the read, and the 818 below releases it with its
  // flag set to true.
  TzvProtocolReply read = Send(zvnmCursorRecordGetNext, Read(zvnmCursorRecordGetNext, 2));
  ASSERT_EQ(0u, read.Code);
  const std::vector<uint8_t> changed = Changed(read.Data, 11);
  // Written out by hand because 818 has no follow-up size: the bookmark size comes right after the
  // record, where 821 has two sizes and a flag.
  TzvProtocolBody b;
  b.W().WriteInteger(static_cast<int32_t>(CursorID));
  b.W().WriteBoolean(true);
  b.W().WriteInteger(static_cast<int32_t>(changed.size()));
  b.W().WriteListBegin();
  b.W().Write(changed.data(), static_cast<int32_t>(changed.size()));
  b.W().WriteListEnd();
  b.W().WriteInteger(static_cast<int32_t>(BookmarkSize));
  TzvProtocolReply r = Send(zvnmCursorRecordModify, b.Bytes());
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCwPart> parts = zvCwSplit(r.Data);
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ(zvnmCursorRecordModify, parts[0].ID);
  EXPECT_EQ(zvnmCursorRecordGet, parts[1].ID);
  EXPECT_EQ(0u, parts[1].Result);
  EXPECT_EQ(11, IdOf(parts[1].Data));
  EXPECT_EQ(zvnmCursorGetBookmark, parts[2].ID);
  // 821 without releasing the lock: mode 2, the current record.
  read = Send(zvnmCursorRecordGet, Read(zvnmCursorRecordGet, 2));
  ASSERT_EQ(0u, read.Code);
  // Starts from the record just read again, since the first modify changed the stored one. The
  // bookmark size 0 leaves two parts, the modify and the re-read.
  r = Send(zvnmCursorRecordModify2, Modify2(Changed(read.Data, 12), false, static_cast<int32_t>(RecordLength), 0));
  parts = zvCwSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(12, IdOf(parts[1].Data));
  // A record size below the record length is refused before the modify.
  std::vector<uint8_t> shortRecord = Changed(read.Data, 13);
  // One byte short, with the size field agreeing, so the refusal is about the record length and
  // not about a body that ends early.
  shortRecord.resize(RecordLength - 1);
  EXPECT_EQ(9986u, Send(zvnmCursorRecordModify2, Modify2(shortRecord, true, 0, 0)).Code);
  read = Send(zvnmCursorRecordGet, Read(zvnmCursorRecordGet, 0));
  // Still 12 and not 13: the refused request left the stored record alone.
  EXPECT_EQ(12, IdOf(read.Data));
}

// Uses up three records in order: 819 deletes 1, 2100 deletes 2 and its follow-up answers 3, and
// the refused requests must leave 3 in place.
TEST_F(zvchCursorWriteMessagesTest, DeletesAnswerTheDeletedImageOrItsCacheInfo) {
  for (int32_t id : {1, 2, 3})
    ASSERT_EQ(0u, Send(zvnmCursorRecordInsert, Insert(zvnmCursorRecordInsert, Record(id))).Code);
  const auto len = static_cast<uint16_t>(RecordLength);
  // 819: the deleted image.
  ASSERT_EQ(0, Cursor->SetToBegin());
  ASSERT_EQ(0u, Send(zvnmCursorRecordGetNext, Read(zvnmCursorRecordGetNext, 0)).Code);
  TzvProtocolReply r = Send(zvnmCursorRecordDelete, Delete(zvnmCursorRecordDelete, len, 0));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorRecordDelete, r.MsgID);
  ASSERT_EQ(RecordLength, r.Data.size());
  // The ID comes from the reply, not from the table: the image is of the record as it was before
  // the delete.
  EXPECT_EQ(1, IdOf(r.Data));
  // 2100 whose cache info equals the deleted record's: 2 and the 16 bytes in the delete's own part.
  r = Send(zvnmCursorRecordGetNext, Read(zvnmCursorRecordGetNext, 0));
  ASSERT_EQ(0u, r.Code);
  TzvRecordCacheInfo info{};
  ASSERT_EQ(0, Cursor->ExtractCacheInfo(r.Data.data(), info));
  // Sends back the cache info of record 2, just read, as what the client already holds. That is
  // why the reply can be the result 2 with 16 bytes in place of the whole image.
  r = Send(zvnmCursorRecordDeleteCached2, Delete(zvnmCursorRecordDeleteCached2, len, len, info));
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCwPart> parts = zvCwSplit(r.Data);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(zvnmCursorRecordDeleteCached2, parts[0].ID);
  EXPECT_EQ(2u, parts[0].Result);
  EXPECT_EQ(16u, parts[0].Data.size());
  // The follow-up read is the last part. With record 2 gone it answers the next one, 3.
  EXPECT_EQ(3, IdOf(parts.back().Data));
  // A bookmark past the body, a short record size: refused; the last record stays.
  std::vector<uint8_t> overlong = Delete(zvnmCursorRecordDelete3, len, 0, {}, std::vector<uint8_t>(4, 0));
  // Claims 40 bytes of bookmark where 4 follow: 13 + 40 = 53 against a body of 17 bytes.
  zvWriteUInt16LE(overlong.data() + 11, 40);
  EXPECT_EQ(9986u, Send(zvnmCursorRecordDelete3, overlong).Code);
  EXPECT_EQ(9986u, Send(zvnmCursorRecordDelete2, Delete(zvnmCursorRecordDelete2, len - 1, 0)).Code);
  ASSERT_EQ(0, Cursor->SetToBegin());
  std::vector<uint8_t> rec(RecordLength + 4);
  int count = 0;
  while (Cursor->RecordGetNext(TzvLockType::zvltNoLock, rec.data()) == 0)
    ++count;
  // Three inserted, two deleted, two requests refused: one record is left.
  EXPECT_EQ(1, count);
}

TEST_F(zvchCursorWriteMessagesTest, LockQueryAndReleaseAcrossTwoSessions) {
  ASSERT_EQ(0u, Send(zvnmCursorRecordInsert, Insert(zvnmCursorRecordInsert, Record(1))).Code);
  // A second session with its own database and cursor on the same table.
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  // The database ID is opened by and for the second session, because IDs are looked up per
  // session; the end of this test shows the first session's cursor ID failing there.
  TzvProtocolReply r = Send(zvnmSessionDatabaseOpen, OpenBody("Path", DbPath()), other);
  ASSERT_EQ(0u, r.Code);
  const TzvBaseID otherDb = zvReadUInt32LE(r.Data.data());
  TzvAbstractDatabase* db = nullptr;
  ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(other, otherDb, db));
  TzvAbstractCursor* otherCursor = nullptr;
  ASSERT_EQ(0, db->CursorOpen(otherCursor, u"Orders", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000,
                              u"", -1, false, TzvCursorOpenOptions(), 0, nullptr));
  std::vector<uint8_t> rec(RecordLength + 4);
  ASSERT_EQ(0, otherCursor->SetToBegin());
  // Puts the second cursor on the record. The lock query carries a cursor ID and a lock type but
  // no record, so the record asked about is the one the cursor stands on.
  ASSERT_EQ(0, otherCursor->RecordGetNext(TzvLockType::zvltNoLock, rec.data()));

  // Five bytes: the cursor ID, then lock type 2, the same type the read below takes.
  std::vector<uint8_t> isLocked(5, 0);
  zvWriteUInt32LE(isLocked.data(), CursorID);
  isLocked[4] = 2;
  // Our cursor locks the record with a write lock.
  ASSERT_EQ(0, Cursor->SetToBegin());
  ASSERT_EQ(0u, Send(zvnmCursorRecordGetNext, Read(zvnmCursorRecordGetNext, 2)).Code);
  r = Send(zvnmCursorRecordIsLocked, isLocked);
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(1u, r.Data.size());
  EXPECT_EQ(static_cast<uint8_t>(TzvLockPresent::lpYesByUs), r.Data[0]);
  // The other session sees it as another's, through its own cursor.
  std::vector<uint8_t> otherIsLocked = isLocked;
  // Just the cursor ID differs from our query, so the different answers come from who is asking,
  // not from what is asked.
  zvWriteUInt32LE(otherIsLocked.data(), otherCursor->RemoteID());
  r = Send(zvnmCursorRecordIsLocked, otherIsLocked, other);
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(static_cast<uint8_t>(TzvLockPresent::lpYesByAnother), r.Data[0]);
  // Our cursor named from the other session: 9990 and the byte 0.
  r = Send(zvnmCursorRecordIsLocked, isLocked, other);
  EXPECT_EQ(9990u, r.Code);
  ASSERT_EQ(1u, r.Data.size());
  // A failed query still answers its one byte, so a client has to look at the code before it
  // trusts the 0.
  EXPECT_EQ(0u, r.Data[0]);
  // 835 releases and answers the current record (mode 2).
  std::vector<uint8_t> release(9, 0);
  zvWriteUInt32LE(release.data(), CursorID);
  // Byte 4 asks for all locks; bytes 7 and 8 stay zero, and the reply has no bookmark part.
  release[4] = 1;
  zvWriteUInt16LE(release.data() + 5, static_cast<uint16_t>(RecordLength));
  r = Send(zvnmCursorRecordLockRelease2, release);
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCwPart> parts = zvCwSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(1, IdOf(parts[1].Data));
  r = Send(zvnmCursorRecordIsLocked, otherIsLocked, other);
  // The same query answered lpYesByAnother before the release, which shows that the lock is gone
  // for other sessions and not just for the cursor that held it.
  EXPECT_EQ(static_cast<uint8_t>(TzvLockPresent::lpNotAtAll), r.Data[0]);
  // 834: plain, no data.
  release.resize(5);
  r = Send(zvnmCursorRecordLockRelease, release);
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorRecordLockRelease, r.MsgID);
  EXPECT_TRUE(r.Data.empty());
}

namespace {

// 823: the 822 fields, then the follow-up size, the order, the changes flag and an empty BLOB batch.
std::vector<uint8_t> zvCwInsert3(TzvBaseID aCursorID, const std::vector<uint8_t>& aRecord, int32_t aRecordSize2,
                                 bool aReturnChanges, bool aHasAutoInc = false) {
  // The server reads the fields in sequence, so one written out of order shifts those after it.
  // The fixed values are lock type 0, bookmark size 0, order off and a BLOB count of 0.
  TzvProtocolBody b;
  b.W().WriteInteger(static_cast<int32_t>(aCursorID));
  b.W().WriteInteger(0);
  b.W().WriteInteger(static_cast<int32_t>(aRecord.size()));
  b.W().WriteListBegin();
  b.W().Write(aRecord.data(), static_cast<int32_t>(aRecord.size()));
  b.W().WriteListEnd();
  b.W().WriteInteger(0);
  b.W().WriteBoolean(aHasAutoInc);
  b.W().WriteInteger(aRecordSize2);
  b.W().WriteBoolean(false);
  b.W().WriteBoolean(aReturnChanges);
  b.W().WriteInteger(0);
  return b.Bytes();
}

// 824: the record or its difference, the follow-up, the changes flag, an empty BLOB batch and the bookmark.
std::vector<uint8_t> zvCwModify3(TzvBaseID aCursorID, const std::vector<uint8_t>& aData, bool aRelease, bool aIsDiff,
                                 int32_t aRecordSize2, bool aReturnChanges,
                                 const std::vector<uint8_t>& aBookmark = {}) {
  // aIsDiff changes the meaning of aData: a whole record, or the output of dciCompress against the
  // stored record. The size before the data is that of aData, so for a difference it is normally
  // not the record length.
  TzvProtocolBody b;
  b.W().WriteInteger(static_cast<int32_t>(aCursorID));
  b.W().WriteBoolean(aRelease);
  b.W().WriteInteger(static_cast<int32_t>(aData.size()));
  b.W().WriteListBegin();
  b.W().Write(aData.data(), static_cast<int32_t>(aData.size()));
  b.W().WriteListEnd();
  b.W().WriteBoolean(aIsDiff);
  b.W().WriteInteger(aRecordSize2);
  b.W().WriteInteger(0);
  b.W().WriteBoolean(false);
  b.W().WriteBoolean(aReturnChanges);
  b.W().WriteInteger(0);
  b.W().WriteInteger(static_cast<int32_t>(aBookmark.size()));
  // The length above is written even when it is 0, the value only when there is one. It comes
  // last, so cutting the end of the body shortens the bookmark and leaves the other fields intact.
  if (!aBookmark.empty()) b.W().WriteBinary(aBookmark.data(), static_cast<int32_t>(aBookmark.size()));
  return b.Bytes();
}

} // namespace

// Plays the client's part: it keeps the record it sent, applies the returned changes to it and
// must end up with the stored record byte for byte.
TEST_F(zvchCursorWriteMessagesTest, InsertReturningChangesLetsTheClientRebuildTheStoredRecord) {
  PzvDiffCompressorInfo dci = Cursor->DCI();
  ASSERT_NE(nullptr, dci);
  const std::vector<uint8_t> sent = Record(41);
  TzvProtocolReply r =
      Send(zvnmCursorRecordInsert3, zvCwInsert3(CursorID, sent, static_cast<int32_t>(RecordLength), true, true));
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCwPart> parts = zvCwSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(zvnmCursorRecordInsert3, parts[0].ID);
  ASSERT_EQ(0u, parts[0].Result);
  // The changes, not the 8 auto-increment bytes: the server filled the record's identity, so they are not empty.
  ASSERT_FALSE(parts[0].Data.empty());
  ASSERT_LE(parts[0].Data.size(), RecordLength);
  std::vector<uint8_t> rebuilt(RecordLength + 4, 0);
  std::vector<uint8_t> base = sent;
  base.resize(RecordLength + 4, 0);
  // Two forms share this part and its size tells them apart: exactly RecordLength bytes are the
  // whole record and are copied, fewer are a difference to apply to the record sent.
  if (parts[0].Data.size() == RecordLength)
    std::copy(parts[0].Data.begin(), parts[0].Data.end(), rebuilt.begin());
  else
    dciDecompress(dci, base.data(), parts[0].Data.data(), static_cast<int32_t>(parts[0].Data.size()), rebuilt.data());
  rebuilt.resize(RecordLength);
  // The follow-up read of the record just inserted answers from the client's cache: 2 and the cache info.
  EXPECT_EQ(zvnmCursorRecordGetCached, parts[1].ID);
  EXPECT_EQ(2u, parts[1].Result);
  ASSERT_EQ(16u, parts[1].Data.size());
  std::vector<uint8_t> stored(RecordLength + 4, 0);
  // Read directly from the engine, without moving the cursor, which stands on the inserted record.
  // This gives a copy that does not depend on the reply under test.
  ASSERT_EQ(0, Cursor->RecordGet(TzvLockType::zvltNoLock, stored.data()));
  stored.resize(RecordLength);
  EXPECT_EQ(stored, rebuilt);
  TzvRecordCacheInfo info{};
  ASSERT_EQ(0, Cursor->ExtractCacheInfo(stored.data(), info));
  // The 16 bytes are two 64-bit values, the reference number at 0 and the modify LSN at 8.
  EXPECT_EQ(info.rciRefNr, zvReadInt64LE(parts[1].Data.data()));
  EXPECT_EQ(info.rciModifyLSN, zvReadInt64LE(parts[1].Data.data() + 8));

  // Without a follow-up size the reply is plain (mode 0), under the request's id.
  r = Send(zvnmCursorRecordInsert3, zvCwInsert3(CursorID, Record(42), 0, false));
  EXPECT_EQ(zvnmCursorRecordInsert3, r.MsgID);
  EXPECT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // A record shorter than the cursor's record: refused before the insert; a truncated request likewise.
  std::vector<uint8_t> shortRecord = Record(43);
  shortRecord.resize(RecordLength - 1);
  EXPECT_EQ(9986u, Send(zvnmCursorRecordInsert3, zvCwInsert3(CursorID, shortRecord, 0, true)).Code);
  std::vector<uint8_t> truncated = zvCwInsert3(CursorID, Record(44), 0, true);
  // Takes away the end of the last fields, so reading the request runs out of data before an
  // insert can happen.
  truncated.resize(truncated.size() - 3);
  EXPECT_NE(0u, Send(zvnmCursorRecordInsert3, truncated).Code);
  ASSERT_EQ(0, Cursor->SetToBegin());
  int count = 0;
  while (Cursor->RecordGetNext(TzvLockType::zvltNoLock, stored.data()) == 0)
    ++count;
  // The records 41 and 42. Neither the short 43 nor the truncated 44 was stored.
  EXPECT_EQ(2, count);
}

TEST_F(zvchCursorWriteMessagesTest, ModifyByDifferenceIsCheckedAndAnswersTheServersChanges) {
  PzvDiffCompressorInfo dci = Cursor->DCI();
  ASSERT_NE(nullptr, dci);
  for (int32_t id : {1, 2})
    ASSERT_EQ(0u, Send(zvnmCursorRecordInsert, Insert(zvnmCursorRecordInsert, Record(id))).Code);
  ASSERT_EQ(0, Cursor->SetToBegin());
  TzvProtocolReply read = Send(zvnmCursorRecordGetNext, Read(zvnmCursorRecordGetNext, 0));
  ASSERT_EQ(0u, read.Code);
  ASSERT_EQ(1, IdOf(read.Data));
  // The client's difference: its record with ID 21 against the record it read.
  std::vector<uint8_t> oldImage = read.Data;
  oldImage.resize(RecordLength + 4, 0);
  std::vector<uint8_t> newImage = Changed(read.Data, 21);
  newImage.resize(RecordLength + 4, 0);
  // dciCompress is given no buffer size, so the room has to be there beforehand: the bitmap plus
  // all target words, at 4 bytes each, and 4 more. With 2 bitmap words and 50 target words that is
  // 4 * 52 + 4 = 212 bytes. The return value then cuts the buffer to the bytes used.
  std::vector<uint8_t> diff(4u * (dci->dciBitsLengthWord32s + dci->dciTargetWord32Count) + 4);
  const int32_t diffSize = dciCompress(dci, oldImage.data(), newImage.data(), diff.data());
  ASSERT_GT(diffSize, 0);
  diff.resize(static_cast<size_t>(diffSize));

  // A difference whose size does not fit its bitmap: the engine's check refuses it, nothing changes.
  std::vector<uint8_t> garbled = diff;
  // One byte more is enough, as the size no longer matches what the bitmap announces.
  garbled.push_back(0);
  EXPECT_EQ(9986u, Send(zvnmCursorRecordModify3, zvCwModify3(CursorID, garbled, false, true, 0, false)).Code);
  read = Send(zvnmCursorRecordGet, Read(zvnmCursorRecordGet, 0));
  EXPECT_EQ(1, IdOf(read.Data));

  // Mode 2 (the lock kept): the modify's own part carries the server's changes, the follow-up read answers 2.
  TzvProtocolReply r = Send(zvnmCursorRecordModify3,
                            zvCwModify3(CursorID, diff, false, true, static_cast<int32_t>(RecordLength), true));
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCwPart> parts = zvCwSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(zvnmCursorRecordModify3, parts[0].ID);
  ASSERT_EQ(0u, parts[0].Result);
  ASSERT_LE(parts[0].Data.size(), RecordLength);
  std::vector<uint8_t> rebuilt(RecordLength + 4, 0);
  // The base here is newImage, the record the client meant to store, not oldImage: the server
  // answers what it changed on top of the client's change.
  if (parts[0].Data.size() == RecordLength)
    std::copy(parts[0].Data.begin(), parts[0].Data.end(), rebuilt.begin());
  else
    dciDecompress(dci, newImage.data(), parts[0].Data.data(), static_cast<int32_t>(parts[0].Data.size()),
                  rebuilt.data());
  rebuilt.resize(RecordLength);
  EXPECT_EQ(zvnmCursorRecordGetCached, parts[1].ID);
  EXPECT_EQ(2u, parts[1].Result);
  std::vector<uint8_t> stored(RecordLength + 4, 0);
  ASSERT_EQ(0, Cursor->RecordGet(TzvLockType::zvltNoLock, stored.data()));
  stored.resize(RecordLength);
  EXPECT_EQ(21, IdOf(stored));
  EXPECT_EQ(stored, rebuilt);

  // A whole record with the bookmark of the first record, sent while the cursor stands on the second: the bookmark
  // positions first. ReleaseLck: mode 1.
  std::vector<uint8_t> bookmark(BookmarkSize);
  // Has to be taken before the next read moves the cursor on to record 2.
  ASSERT_EQ(0, Cursor->GetBookmark(bookmark.data(), BookmarkSize));
  read = Send(zvnmCursorRecordGetNext, Read(zvnmCursorRecordGetNext, 0));
  ASSERT_EQ(2, IdOf(read.Data));
  // Built from the stored copy, which holds the first record's current identity. Had the bookmark
  // been ignored, the change would have met record 2, where the cursor stands.
  r = Send(zvnmCursorRecordModify3, zvCwModify3(CursorID, Changed(stored, 31), true, false,
                                                static_cast<int32_t>(RecordLength), false, bookmark));
  parts = zvCwSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(0u, parts[0].Result);
  // Empty because the changes flag was false; the new state comes from the follow-up read alone.
  EXPECT_TRUE(parts[0].Data.empty());
  EXPECT_EQ(31, IdOf(parts[1].Data));
  // A bookmark value longer than the body: refused while reading.
  std::vector<uint8_t> overlong = zvCwModify3(CursorID, Changed(stored, 32), true, false, 0, false, bookmark);
  // The length field still states the full BookmarkSize while the value is 4 bytes shorter.
  overlong.resize(overlong.size() - 4);
  EXPECT_NE(0u, Send(zvnmCursorRecordModify3, overlong).Code);
  ASSERT_EQ(0, Cursor->SetToBegin());
  std::vector<int64_t> ids;
  while (Cursor->RecordGetNext(TzvLockType::zvltNoLock, stored.data()) == 0)
    ids.push_back(IdOf(stored));
  // The first record went from 1 to 21 to 31, and 32 was refused; the second was never touched.
  // The extra parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ((std::vector<int64_t>{31, 2}), ids);
}

TEST_F(zvchCursorWriteMessagesTest, LaterLockReleasesPositionOnTheirBookmarkAndAnswerInModeOne) {
  for (int32_t id : {1, 2})
    ASSERT_EQ(0u, Send(zvnmCursorRecordInsert, Insert(zvnmCursorRecordInsert, Record(id))).Code);
  ASSERT_EQ(0, Cursor->SetToBegin());
  ASSERT_EQ(0u, Send(zvnmCursorRecordGetNext, Read(zvnmCursorRecordGetNext, 0)).Code);
  TzvProtocolReply read = Send(zvnmCursorRecordGetNext, Read(zvnmCursorRecordGetNext, 2));
  ASSERT_EQ(2, IdOf(read.Data));
  std::vector<uint8_t> bookmark(BookmarkSize);
  ASSERT_EQ(0, Cursor->GetBookmark(bookmark.data(), BookmarkSize));
  TzvRecordCacheInfo info{};
  ASSERT_EQ(0, Cursor->ExtractCacheInfo(read.Data.data(), info));
  // Moves the cursor away from record 2, so that only the bookmark in the request can bring it
  // back there.
  ASSERT_EQ(0, Cursor->SetToBegin());
  // 836: all locks, the follow-up size, flip order off, cancel BLOBs, the bookmark from 13.
  std::vector<uint8_t> release(13, 0);
  zvWriteUInt32LE(release.data(), CursorID);
  release[4] = 1;
  zvWriteUInt16LE(release.data() + 5, static_cast<uint16_t>(RecordLength));
  release[10] = 1;
  // The length is set here and the value appended to copies, since 836 expects the bookmark at 13
  // and 2116 at 32.
  zvWriteUInt16LE(release.data() + 11, static_cast<uint16_t>(bookmark.size()));
  std::vector<uint8_t> third = release;
  third.insert(third.end(), bookmark.begin(), bookmark.end());
  TzvProtocolReply r = Send(zvnmCursorRecordLockRelease3, third);
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCwPart> parts = zvCwSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(zvnmCursorRecordLockRelease3, parts[0].ID);
  EXPECT_EQ(0u, parts[0].Result);
  EXPECT_EQ(zvnmCursorRecordGet, parts[1].ID);
  EXPECT_EQ(2, IdOf(parts[1].Data));
  // 2116: the follow-up cache info at 13, the bookmark from 32; the client holds the record: 2 and the 16 bytes.
  ASSERT_EQ(0, Cursor->SetToBegin());
  std::vector<uint8_t> cached = release;
  // Grows the 13 shared bytes to the longer fixed part. The cache info fills 13 to 28, and 29 to
  // 31 stay zero.
  cached.resize(32, 0);
  zvWriteInt64LE(cached.data() + 13, info.rciRefNr);
  zvWriteInt64LE(cached.data() + 21, info.rciModifyLSN);
  cached.insert(cached.end(), bookmark.begin(), bookmark.end());
  r = Send(zvnmCursorRecordLockReleaseCached, cached);
  parts = zvCwSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(zvnmCursorRecordLockReleaseCached, parts[0].ID);
  EXPECT_EQ(zvnmCursorRecordGetCached, parts[1].ID);
  EXPECT_EQ(2u, parts[1].Result);
  EXPECT_EQ(16u, parts[1].Data.size());
  // A bookmark length past the body: refused before the release.
  zvWriteUInt16LE(cached.data() + 11, static_cast<uint16_t>(bookmark.size() + 1));
  EXPECT_EQ(9986u, Send(zvnmCursorRecordLockReleaseCached, cached).Code);
}

TEST_F(zvchCursorWriteMessagesTest, AFailedFirstGenerationModifyAnswersItsResultWithoutData) {
  ASSERT_EQ(0u, Send(zvnmCursorRecordInsert, Insert(zvnmCursorRecordInsert, Record(1))).Code);
  // Builds a complete, well-formed 818 body, so the two failures below come from the cursor's
  // position and from the session, not from the request.
  auto modify = [&](TzvBaseID aCursorID) {
    const std::vector<uint8_t> record = Record(5);
    TzvProtocolBody b;
    b.W().WriteInteger(static_cast<int32_t>(aCursorID));
    b.W().WriteBoolean(true);
    b.W().WriteInteger(static_cast<int32_t>(record.size()));
    b.W().WriteListBegin();
    b.W().Write(record.data(), static_cast<int32_t>(record.size()));
    b.W().WriteListEnd();
    b.W().WriteInteger(static_cast<int32_t>(BookmarkSize));
    return b.Bytes();
  };
  // No current record (the cursor stands past the end), and a cursor of another session: the plain reply, no parts.
  ASSERT_EQ(0, Cursor->SetToEnd());
  TzvProtocolReply r = Send(zvnmCursorRecordModify, modify(CursorID));
  EXPECT_EQ(zvnmCursorRecordModify, r.MsgID);
  EXPECT_NE(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  // The same cursor ID as before, sent in a session that does not own it: the code is 9990 here,
  // while the missing record above is held only to a non-zero code.
  r = Send(zvnmCursorRecordModify, modify(CursorID), other);
  EXPECT_EQ(zvnmCursorRecordModify, r.MsgID);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  std::vector<uint8_t> rec(RecordLength + 4);
  ASSERT_EQ(0, Cursor->SetToBegin());
  ASSERT_EQ(0, Cursor->RecordGetNext(TzvLockType::zvltNoLock, rec.data()));
  rec.resize(RecordLength);
  // The stored record still has ID 1 and not 5, so neither failed modify wrote anything.
  EXPECT_EQ(1, IdOf(rec));
}
