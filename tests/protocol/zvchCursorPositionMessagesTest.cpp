// The positioning messages (769-775, 2053-2055), bookmarks handed out, compared and set (785-788, 2068) and record
// numbers (790-793, 2072), served through the loopback transport by a real engine session on a table with a unique
// index on ID holding 10, 20, 30, 40, 50.
#include <gtest/gtest.h>

#include <vector>

#include "zvchCursorMessagesFixture.h"

class zvchCursorPositionMessagesTest : public TzvCursorMessagesFixture {
protected:
  uint16_t Len() const { return static_cast<uint16_t>(RecordLength); }
};

TEST_F(zvchCursorPositionMessagesTest, BeginAndEndAnswerTheFirstAndLastRecord) {
  // 773 on an empty table: the positioning result, then a next-record part with 8706.
  TzvAbstractCursor* empty = OpenCursor(Db, u"Empty", 0, true, true);
  ASSERT_NE(nullptr, empty);
  TzvProtocolReply r = Send(zvWireCursorSetToBeginEnd2(zvnmCursorSetToBegin2, empty->RemoteID(), Len()));
  std::vector<TzvWireReplyPart> parts = Parts(r);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(zvnmCursorSetToBegin2, parts[0].ID);
  EXPECT_EQ(0u, parts[0].Result);
  EXPECT_EQ(zvnmCursorRecordGetNext, parts[1].ID & 0x7FFFFFFFu);
  EXPECT_EQ(8706u, parts[1].Result);
  EXPECT_TRUE(parts[1].Data.empty());
  // 773 and 2053 on the table: the first record; 774 with a bookmark size: the last record and its bookmark.
  for (TzvMsgID id : {zvnmCursorSetToBegin2, zvnmCursorSetToBeginCached}) {
    parts = Parts(Send(zvWireCursorSetToBeginEnd2(id, CursorID, Len())));
    EXPECT_EQ(10, RecordPartID(parts)) << id;
  }
  r = Send(zvWireCursorSetToBeginEnd2(zvnmCursorSetToEnd2, CursorID, Len(), static_cast<uint16_t>(BookmarkSize)));
  parts = Parts(r);
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ(zvnmCursorSetToEnd2, parts[0].ID);
  EXPECT_EQ(zvnmCursorRecordGetPrior, parts[1].ID & 0x7FFFFFFFu);
  EXPECT_EQ(50, IdOf(parts[1].Data));
  EXPECT_EQ(zvnmCursorGetBookmark, parts[2].ID);
  EXPECT_EQ(BookmarkOf(50), parts[2].Data);
  // 2054 with the cache info of the last record: confirmed, not sent.
  TzvRecordCacheInfo info{};
  ASSERT_EQ(0, Cursor->ExtractCacheInfo(parts[1].Data.data(), info));
  parts = Parts(Send(zvWireCursorSetToBeginEnd2(zvnmCursorSetToEndCached, CursorID, Len(), 0, info)));
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(2u, parts[1].Result);
  // 769 and 771 answer the result alone.
  r = Send(zvWireCursorOnly(zvnmCursorSetToEnd, CursorID));
  EXPECT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(-1, NextID());
  ASSERT_EQ(0u, Send(zvWireCursorOnly(zvnmCursorSetToBegin, CursorID)).Code);
  EXPECT_EQ(10, NextID());
  // A record size below the record: refused before the engine.
  EXPECT_EQ(9986u, Send(zvWireCursorSetToBeginEnd2(zvnmCursorSetToBegin2, CursorID, Len() - 1)).Code);
}

TEST_F(zvchCursorPositionMessagesTest, SetToCursorMovesOntoTheSourceAndTheCachedFormMovesTheSourceFirst) {
  TzvAbstractCursor* source = nullptr;
  TzvAbstractDatabase* db = nullptr;
  ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, Db, db));
  ASSERT_EQ(0, db->CursorOpen(source, u"Orders", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000,
                              u"ById", -1, false, TzvCursorOpenOptions(), 0, nullptr));
  const TzvBaseID sourceID = source->RemoteID();
  // 770: onto the source's record.
  ASSERT_EQ(0, source->SetToBegin());
  ASSERT_EQ(0, source->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
  ASSERT_EQ(0, source->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
  EXPECT_EQ(0u, Send(zvWireCursorCardinal(zvnmCursorSetToCursor, CursorID, sourceID)).Code);
  EXPECT_EQ(20, CurrentID());
  // 775: mode 2 answers the record the cursor now stands on.
  ASSERT_EQ(0, source->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
  std::vector<TzvWireReplyPart> parts =
      Parts(Send(zvWireCursorSetToCursor2(zvnmCursorSetToCursor2, CursorID, sourceID, false, RecordLength)));
  EXPECT_EQ(30, RecordPartID(parts));
  // 2055 with a bookmark of the source: the source moves to it, not the target, then the target to the source.
  const std::vector<uint8_t> bookmark = BookmarkOf(40);
  ASSERT_EQ(0, Cursor->SetToBegin());
  parts = Parts(Send(zvWireCursorSetToCursor2(zvnmCursorSetToCursorCached, CursorID, sourceID, false, RecordLength,
                                              0, bookmark)));
  EXPECT_EQ(40, RecordPartID(parts));
  EXPECT_EQ(40, CurrentID(source));
  EXPECT_EQ(40, CurrentID());
  // A source of another session does not resolve.
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  const TzvBaseID otherDb = OpenDatabase(other);
  ASSERT_NE(0u, otherDb);
  TzvAbstractDatabase* theirDb = nullptr;
  ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(other, otherDb, theirDb));
  TzvAbstractCursor* theirs = nullptr;
  ASSERT_EQ(0, theirDb->CursorOpen(theirs, u"Orders", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000,
                                   u"ById", -1, false, TzvCursorOpenOptions(), 0, nullptr));
  EXPECT_EQ(9990u, Send(zvWireCursorCardinal(zvnmCursorSetToCursor, CursorID, theirs->RemoteID())).Code);
  TzvProtocolReply r =
      Send(zvWireCursorSetToCursor2(zvnmCursorSetToCursor2, CursorID, theirs->RemoteID(), false, RecordLength));
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());
}

TEST_F(zvchCursorPositionMessagesTest, BookmarksAreHandedOutComparedAndSet) {
  ASSERT_EQ(0, Cursor->SetToBegin());
  ASSERT_EQ(0, Cursor->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
  ASSERT_EQ(0, Cursor->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
  // 785: BMSize bytes.
  TzvProtocolReply r = Send(zvWireCursorGetBookmark(CursorID, static_cast<int32_t>(BookmarkSize)));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(BookmarkSize, r.Data.size());
  const std::vector<uint8_t> at20 = r.Data;
  EXPECT_EQ(BookmarkOf(20), at20);
  // A size above the largest bookmark: 9986, nothing allocated; a negative one: a range error; neither has data.
  r = Send(zvWireCursorGetBookmark(CursorID, 24 + 65536 + 1));
  EXPECT_EQ(9986u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  r = Send(zvWireCursorGetBookmark(CursorID, -1));
  EXPECT_NE(0u, r.Code);
  EXPECT_NE(9986u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // A failing read still answers BMSize bytes, zeros; an unresolved cursor answers none.
  r = Send(zvWireCursorGetBookmark(CursorID, 4));
  EXPECT_NE(0u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>(4, 0), r.Data);
  r = Send(zvWireCursorGetBookmark(0x7777, static_cast<int32_t>(BookmarkSize)));
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());

  // 786: one signed byte.
  const std::vector<uint8_t> at40 = BookmarkOf(40);
  const struct {
    std::vector<uint8_t> First, Second;
    int8_t Expected;
  } cases[] = {{at20, at20, 0}, {at20, at40, -1}, {at40, at20, 1}};
  for (const auto& c : cases) {
    r = Send(zvWireCursorCompareBookmarks(CursorID, c.First, c.Second));
    ASSERT_EQ(0u, r.Code);
    ASSERT_EQ(1u, r.Data.size());
    EXPECT_EQ(c.Expected, static_cast<int8_t>(r.Data[0]));
  }
  // The request log shows both bookmarks, also when the cursor does not resolve; the byte is then 0.
  Handler->SetEventLogEnabled(true);
  const size_t before = Log->Entries().size();
  r = Send(zvWireCursorCompareBookmarks(0x7777, at20, at40));
  Handler->SetEventLogEnabled(false);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>{0}, r.Data);
  int bookmarkLines = 0;
  const std::vector<TzvString> texts = LogTexts();
  for (const TzvString& t : std::vector<TzvString>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()))
    for (size_t at = t.find(u"  Bookmark"); at != TzvString::npos; at = t.find(u"  Bookmark", at + 1))
      ++bookmarkLines;
  EXPECT_EQ(2, bookmarkLines);
  // A bookmark size past the body: 9986.
  TzvWireRequest past = zvWireCursorCompareBookmarks(CursorID, at20, at40);
  past.Body.resize(past.Body.size() - 8);
  EXPECT_EQ(9986u, Send(past).Code);

  // 787 positions.
  r = Send(zvWireCursorSetToBookmark(zvnmCursorSetToBookmark, CursorID, at40));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(40, CurrentID());
  // A bookmark of another index: 10021.
  ASSERT_EQ(0, Cursor->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse));
  EXPECT_EQ(10021u, Send(zvWireCursorSetToBookmark(zvnmCursorSetToBookmark, CursorID, at40)).Code);
}

TEST_F(zvchCursorPositionMessagesTest, BookmarkWithAFollowUpReadsTheRecordAskedFor) {
  const std::vector<uint8_t> at30 = BookmarkOf(30);
  // RecordMsg 0: as 787, no data, under the id received.
  ASSERT_EQ(0, Cursor->SetToBegin());
  TzvProtocolReply r = Send(zvWireCursorSetToBookmark(zvnmCursorSetToBookmark2, CursorID, at30, 0, RecordLength));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorSetToBookmark2, r.MsgID);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(30, CurrentID());
  // 801, 802, 803, 804: the current, next, prior, current record.
  const struct {
    int32_t RecordMsg;
    bool Flip;
    int64_t Expected;
  } cases[] = {{801, false, 30}, {802, false, 40}, {803, false, 20}, {804, false, 30}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, Cursor->SetToBegin());
    for (TzvMsgID id : {zvnmCursorSetToBookmark2, zvnmCursorSetToBookmarkCached}) {
      r = Send(zvWireCursorSetToBookmark(id, CursorID, at30, c.RecordMsg, RecordLength, 0, 0, c.Flip));
      EXPECT_EQ(c.Expected, RecordPartID(Parts(r))) << c.RecordMsg << " " << id;
    }
  }
  // The follow-up takes the request's lock type.
  r = Send(zvWireCursorSetToBookmark(zvnmCursorSetToBookmark2, CursorID, at30, 801, RecordLength, 2));
  ASSERT_EQ(30, RecordPartID(Parts(r)));
  TzvLockPresent present = TzvLockPresent::lpNotAtAll;
  ASSERT_EQ(0, Cursor->RecordIsLocked(TzvLockType::zvltWriteLock, present));
  EXPECT_EQ(TzvLockPresent::lpYesByUs, present);
  ASSERT_EQ(0, Cursor->RecordLockRelease(true, false));
  // 804 when the bookmarked record is gone: the next record, the prior one with FlipOrder.
  ASSERT_EQ(0, Cursor->SetToBookmark(const_cast<uint8_t*>(at30.data()), BookmarkSize));
  ASSERT_EQ(0, Cursor->RecordDelete(nullptr, 0));
  for (bool flip : {false, true}) {
    r = Send(zvWireCursorSetToBookmark(zvnmCursorSetToBookmark2, CursorID, at30, 804, RecordLength, 0, 0, flip));
    EXPECT_EQ(flip ? 20 : 40, RecordPartID(Parts(r))) << flip;
  }
  // 805: 15522 without positioning; a negative RecordMsg fails the read.
  const std::vector<uint8_t> at50 = BookmarkOf(50);
  ASSERT_EQ(0, Cursor->SetToBegin());
  r = Send(zvWireCursorSetToBookmark(zvnmCursorSetToBookmark2, CursorID, at50, 805, RecordLength));
  EXPECT_EQ(15522u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(10, NextID());
  r = Send(zvWireCursorSetToBookmark(zvnmCursorSetToBookmark2, CursorID, at50, -1, RecordLength));
  EXPECT_NE(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
}

TEST_F(zvchCursorPositionMessagesTest, RecordNumbersAreSetAndRead) {
  // 791 then 790: the third record.
  ASSERT_EQ(0u, Send(zvWireCursorRecNoSet(CursorID, 3, false)).Code);
  EXPECT_EQ(30, CurrentID());
  TzvProtocolReply r = Send(zvWireCursorRecNoGet(zvnmCursorRecNoGet, CursorID, false));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  EXPECT_EQ(3u, zvReadUInt32LE(r.Data.data()));
  // 793 positions on its bookmark first; counted from the end with FlipOrder.
  r = Send(zvWireCursorRecNoGet(zvnmCursorRecNoGet2, CursorID, true, BookmarkOf(40)));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(2u, zvReadUInt32LE(r.Data.data()));
  // 792 and 2072: mode 1 answers the record reached.
  for (TzvMsgID id : {zvnmCursorRecNoSet2, zvnmCursorRecNoSetCached}) {
    r = Send(zvWireCursorRecNoSet2(id, CursorID, 2, false, RecordLength));
    EXPECT_EQ(20, RecordPartID(Parts(r))) << id;
  }
  // 2^32 does not fit a record number: the read fails, nothing moves.
  r = Send(zvWireCursorRecNoSet2(zvnmCursorRecNoSet2, CursorID, int64_t(1) << 32, false, RecordLength));
  EXPECT_NE(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(20, CurrentID());
  // Unresolved: 4 zero bytes.
  r = Send(zvWireCursorRecNoGet(zvnmCursorRecNoGet2, 0x7777, false, BookmarkOf(40)));
  EXPECT_EQ(9990u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>(4, 0), r.Data);
  // A bookmark length past the body: 9986.
  TzvWireRequest past = zvWireCursorRecNoGet(zvnmCursorRecNoGet2, CursorID, false, BookmarkOf(40));
  past.Body.pop_back();
  EXPECT_EQ(9986u, Send(past).Code);
}
