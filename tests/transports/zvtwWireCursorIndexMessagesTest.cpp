// The cursor's index, key, filter, positioning, bookmark, record-number, table, count, change-tracking, option and
// channel-open requests reach their handlers through the real dispatch over loopback TCP: zvServer runs as a child
// process, a table of the storage road's shape (ID, Name, Amount, a BLOB field Body; indices ByID and ByName) is built
// over the wire before the client opens it, and the wire test client sends each request with its builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvchChannelOpen.h"
#include "zvllEndian.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireServerFixture.h"

// Drives one table with three records through the cursor requests and checks the reply codes and,
// where a record comes back, its ID. The dictionary gives the layout by which records are written
// and read. Some replies are plain and others multipart; RecordPartID and OpenCursor take the
// needed part out of the latter. The steps of the test share one cursor and build on each other:
// the index, position, bookmarks and filter IDs left by one request are the starting point of the
// next, so requests cannot be reordered freely.
class zvtwWireCursorIndexMessagesTest : public TzvWireServerFixture {
protected:
  void SetUp() override {
    Dict = TzvStorageRoad::NewDictionary();
    // Added before the length is taken, so that RecordLength covers the field. The layout has to
    // match the table on the server, because record parts are recognised by this length.
    Dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
  }

  // Sets the ID alone; the other fields stay as InitRecord leaves them. The 8 extra bytes are cut
  // off again, so the result has exactly RecordLength bytes.
  std::vector<uint8_t> Record(int32_t aID) const {
    std::vector<uint8_t> r(RecordLength + 8u, 0);
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aID);
    r.resize(RecordLength);
    return r;
  }

  // Gives -1 for a null ID and for a buffer that is too short. The size is checked first because
  // GetRecordField receives a bare pointer without a length.
  int32_t ID(const std::vector<uint8_t>& aRecord) const {
    int32_t id = -1;
    bool isNull = true;
    if (aRecord.size() < RecordLength) return -1;
    Dict->FieldsDescriptor()->GetRecordField(0, aRecord.data(), isNull, &id);
    return isNull ? -1 : id;
  }

  // The ID in the first record part of a multipart reply (-1: none).
  int32_t RecordPartID(const TzvWireReply& aReply) const {
    std::vector<TzvWireReplyPart> parts;
    if (aReply.MsgID != zvnmMultipartReply || !zvWireReplyParts(aReply.Data, parts)) return -1;
    // A record part is told by its result 0 and its exact size, not by its message ID, so this
    // helper serves the replies of different requests.
    for (const TzvWireReplyPart& p : parts)
      if (p.Result == 0 && p.Data.size() == RecordLength) return ID(p.Data);
    return -1;
  }

  // A cursor on Road (564 with aOptions): its ID, and from a multipart open with a bookmark the bookmark's size.
  TzvBaseID OpenCursor(TzvWireClient& aClient, TzvBaseID aDb, int32_t aOptions, uint32_t* aBookmarkSize = nullptr) {
    TzvWireReply r = aClient.Send(zvWireCursorOpen4(aDb, u"Road", u"ByID", -1, aOptions));
    EXPECT_EQ(0u, r.Code);
    // A plain reply is the open's data itself; in a multipart reply that data is the first part.
    // Both begin with the cursor ID.
    std::vector<uint8_t> open = r.Data;
    if (r.MsgID == zvnmMultipartReply) {
      std::vector<TzvWireReplyPart> parts;
      EXPECT_TRUE(zvWireReplyParts(r.Data, parts));
      if (parts.empty()) return 0;
      open = parts[0].Data;
      // The bookmark is looked for in the last part. If it is not there, the caller's value stays
      // as it was, and the test catches this because it starts from 0.
      if (aBookmarkSize != nullptr && parts.back().ID == zvnmCursorGetBookmark)
        *aBookmarkSize = static_cast<uint32_t>(parts.back().Data.size());
    }
    TzvWireTypedReader reader(open);
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  }

  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
};

TEST_F(zvtwWireCursorIndexMessagesTest, EveryHandlerIsReachedOverTcp) {
  StartServer(false);
  BuildRoadTable(DatabaseFolder());
  TzvWireClient client(Server.Port());
  ASSERT_EQ(0, client.LogIn());
  TzvWireReply r = client.Send(zvWireDatabaseOpen("Path", DatabaseFolder()));
  ASSERT_EQ(0u, r.Code);
  const TzvBaseID db = zvReadUInt32LE(r.Data.data());
  const TzvBaseID cursor = OpenCursor(client, db, 0);
  ASSERT_NE(0u, cursor);
  // With ByID the order is 10, 20, 30. The positions expected below all rest on these three
  // records.
  for (int32_t id : {10, 20, 30})
    ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(id))).Code) << id;
  uint32_t bookmarkSize = 0;
  // Opened after the inserts. It supplies the bookmark size, so that size need not be fixed in the
  // test, and serves later as the cursor whose position is copied.
  const TzvBaseID source = OpenCursor(client, db, 3, &bookmarkSize);
  ASSERT_NE(0u, source);
  ASSERT_GT(bookmarkSize, 0u);
  const auto len = static_cast<int32_t>(RecordLength);

  // Index: 881, 882, 888, 889.
  r = client.Send(zvWireCursorSwitchToIndex(cursor, "ByName", -1, false));
  ASSERT_EQ(0u, r.Code);
  // The reply to the switch begins with the index ID, which the separate request for the index ID
  // must then confirm.
  const uint32_t byName = zvReadUInt32LE(r.Data.data());
  r = client.Send(zvWireCursorOnly(zvnmCursorGetIndexID, cursor));
  EXPECT_EQ(byName, zvReadUInt32LE(r.Data.data()));
  // Goes back to ByID, since the checks below expect 10 as the first and 30 as the last record.
  EXPECT_EQ(0u, client.Send(zvWireCursorSwitchToIndexTyped(zvnmCursorSwitchToIndex3, cursor, u"ByID", -1, 0)).Code);
  r = client.Send(zvWireCursorSwitchToIndexTyped(zvnmCursorSwitchToIndex4, cursor, u"ByID", -1, 2));
  EXPECT_EQ(0u, r.Code);
  // The reply bears the request's own message ID, so it is a plain one and not multipart.
  EXPECT_EQ(zvnmCursorSwitchToIndex4, r.MsgID);

  // Positioning: 769, 771, 773, 774, 770, 775; bookmarks: 785, 786, 787, 788, 894; record numbers: 790-792.
  EXPECT_EQ(0u, client.Send(zvWireCursorOnly(zvnmCursorSetToBegin, cursor)).Code);
  EXPECT_EQ(0u, client.Send(zvWireCursorOnly(zvnmCursorSetToEnd, cursor)).Code);
  EXPECT_EQ(10, RecordPartID(client.Send(zvWireCursorSetToBeginEnd2(zvnmCursorSetToBegin2, cursor, RecordLength))));
  // Leaves the cursor on 30, which is where the bookmark taken next points.
  EXPECT_EQ(30, RecordPartID(client.Send(zvWireCursorSetToBeginEnd2(zvnmCursorSetToEnd2, cursor, RecordLength))));
  r = client.Send(zvWireCursorGetBookmark(cursor, static_cast<int32_t>(bookmarkSize)));
  ASSERT_EQ(0u, r.Code);
  const std::vector<uint8_t> at30 = r.Data;
  // The position makes a round trip: source is moved to where cursor stands, on 30, then cursor is
  // set from source and must return 30 again.
  EXPECT_EQ(0u, client.Send(zvWireCursorCardinal(zvnmCursorSetToCursor, source, cursor)).Code);
  EXPECT_EQ(30, RecordPartID(client.Send(zvWireCursorSetToCursor2(zvnmCursorSetToCursor2, cursor, source, false, len))));
  EXPECT_EQ(10, RecordPartID(client.Send(zvWireCursorSetToBeginEnd2(zvnmCursorSetToBegin2, cursor, RecordLength))));
  r = client.Send(zvWireCursorGetBookmark(cursor, static_cast<int32_t>(bookmarkSize)));
  const std::vector<uint8_t> at10 = r.Data;
  r = client.Send(zvWireCursorCompareBookmarks(cursor, at10, at30));
  ASSERT_EQ(1u, r.Data.size());
  // The result is one signed byte. The bookmark of 10 lies before that of 30, so -1 arrives as
  // 0xFF and needs the cast to compare equal.
  EXPECT_EQ(-1, static_cast<int8_t>(r.Data[0]));
  EXPECT_EQ(0u, client.Send(zvWireCursorSetToBookmark(zvnmCursorSetToBookmark, cursor, at30)).Code);
  // The record returned is 20, the neighbour before the bookmarked 30, and not the bookmarked
  // record itself.
  EXPECT_EQ(20, RecordPartID(client.Send(
                    zvWireCursorSetToBookmark(zvnmCursorSetToBookmark2, cursor, at30, 803, len, 0, 0, false))));
  r = client.Send(zvWireCursorSwitchToIndexTyped(zvnmCursorSwitchToIndex5, cursor, u"ByID", -1, 1, at10));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorSwitchToIndex5, r.MsgID);
  // Record numbers count from 1 in the order of the index: number 2 is read back here, and setting
  // number 3 below returns ID 30.
  EXPECT_EQ(0u, client.Send(zvWireCursorRecNoSet(cursor, 2, false)).Code);
  r = client.Send(zvWireCursorRecNoGet(zvnmCursorRecNoGet, cursor, false));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(2u, zvReadUInt32LE(r.Data.data()));
  EXPECT_EQ(30, RecordPartID(client.Send(zvWireCursorRecNoSet2(zvnmCursorRecNoSet2, cursor, 3, false, len))));

  // Keys: 883, 890, 887, 893 (with the marked-BLOB option: the BLOB fields are marked, none for this form).
  TzvWireKeySearch s;
  s.CursorID = cursor;
  // The key is passed as a whole record, but with one field the search goes by ID alone, so the
  // unset fields do not matter.
  s.FieldCount = 1;
  s.Key = Record(20);
  EXPECT_EQ(0u, client.Send(zvWireCursorSetToKey(zvnmCursorSetToKey, s)).Code);
  // Set for the second form, whose reply carries the record; the first form is checked by its code
  // alone.
  s.RecordSize = RecordLength;
  EXPECT_EQ(20, RecordPartID(client.Send(zvWireCursorSetToKey(zvnmCursorSetToKey2, s))));
  r = client.Send(zvWireCursorCompareKeys(cursor, 1, Record(30), false, Record(20), false));
  ASSERT_EQ(0u, r.Code);
  // 30 compared with 20 gives 1, again as a signed byte. The at() call throws on an empty reply
  // instead of reading past its end.
  EXPECT_EQ(1, static_cast<int8_t>(r.Data.at(0)));
  TzvWireKeyBatch batch;
  batch.CursorID = cursor;
  batch.CutoffSize = -1;
  batch.Options = 0x40;
  batch.RecordSize = len;
  batch.Keys = {{false, 1, 0, Record(10)}, {false, 1, 0, Record(30)}};
  r = client.Send(zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatch, batch));
  ASSERT_EQ(0u, r.Code);
  // The count is read from offset 4 and takes four bytes, so at least 8 must be there. It is 2 for
  // the two keys sent, 10 and 30.
  ASSERT_GE(r.Data.size(), 8u);
  EXPECT_EQ(2u, zvReadUInt32LE(r.Data.data() + 4));

  // Filters: 865, 867, 866, 871, 868, 869, 872, 873, 772, 874, 875-877.
  const std::vector<uint8_t> from20 = zvWireExpressionFilter(zvWireCompareExpression(7, 1, "ID", 20));
  r = client.Send(zvWireCursorFilterAddRaw(zvnmCursorFilterAddCustom, cursor, from20));
  ASSERT_EQ(0u, r.Code);
  const uint32_t filterID = zvReadUInt32LE(r.Data.data());
  EXPECT_EQ(0u, client.Send(zvWireCursorCardinal(zvnmCursorFilterActivate, cursor, filterID)).Code);
  EXPECT_EQ(0u, client.Send(zvWireCursorCardinal(zvnmCursorFilterSetTimeout, cursor, 2000)).Code);
  // Expects 20 although 10 comes first in the index, which shows that the activated filter is
  // applied.
  EXPECT_EQ(20, RecordPartID(client.Send(zvWireCursorFilterAction(cursor, 0, filterID, false, true, len))));
  // The filter is taken off again by its ID, so that the one added next is tested by itself.
  EXPECT_EQ(0u, client.Send(zvWireCursorCardinal(zvnmCursorFilterDeactivate, cursor, filterID)).Code);
  EXPECT_EQ(0u, client.Send(zvWireCursorCardinal(zvnmCursorFilterRemove, cursor, filterID)).Code);
  // Adds a filter and fetches a record in one request; the answer is 30, since 10 and 20 do not
  // match.
  r = client.Send(zvWireCursorFilterCustom(zvnmCursorFilterAddCustom2, cursor, 0, false, true, false, true, len, 0,
                                           zvWireExpressionFilter(zvWireCompareExpression(7, 1, "ID", 30))));
  EXPECT_EQ(30, RecordPartID(r));
  std::vector<TzvWireReplyPart> parts;
  ASSERT_TRUE(zvWireReplyParts(r.Data, parts));
  uint32_t addedID = 0;
  {
    // The first part holds the ID of the new filter, which the replacement below has to name.
    TzvWireTypedReader reader(parts.at(0).Data);
    addedID = static_cast<uint32_t>(reader.R().ReadInteger());
  }
  r = client.Send(zvWireCursorFilterCustom(zvnmCursorFilterReplaceCustom, cursor, addedID, false, false, false, false,
                                           0, 0, from20));
  EXPECT_EQ(0u, r.Code);
  // No record is asked for this time, with the size given as 0, and the reply is plain under the
  // request's own message ID.
  EXPECT_EQ(zvnmCursorFilterReplaceCustom, r.MsgID);
  EXPECT_EQ(0u, client.Send(zvWireCursorOnly(zvnmCursorSetToBegin, cursor)).Code);
  EXPECT_EQ(0u, client.Send(zvWireCursorSetToFilter(cursor, from20)).Code);
  r = client.Send(zvWireCursorFilterAddRaw(zvnmCursorKeyFilterAddCustom, cursor, from20));
  ASSERT_EQ(0u, r.Code);
  const uint32_t keyFilterID = zvReadUInt32LE(r.Data.data());
  // The order matters: the removal comes last because the two requests before it still need the
  // filter's ID.
  for (TzvMsgID id : {zvnmCursorKeyFilterDeactivate, zvnmCursorKeyFilterActivate, zvnmCursorKeyFilterRemove})
    EXPECT_EQ(0u, client.Send(zvWireCursorCardinal(id, cursor, keyFilterID)).Code) << id;

  // The table: locks, named streams, duplicate, counts.
  EXPECT_EQ(0u, client.Send(zvWireCursorByte(zvnmCursorTableLockAcquire, cursor, 1)).Code);
  // Asks about the same lock value, 1, that was just acquired; the single byte 1 in the reply
  // confirms it. The lock is then released for the steps that follow.
  r = client.Send(zvWireCursorByte(zvnmCursorTableIsLocked, cursor, 1));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>{1}, r.Data);
  EXPECT_EQ(0u, client.Send(zvWireCursorByte(zvnmCursorTableLockRelease, cursor, 1, 0)).Code);
  EXPECT_EQ(0u, client.Send(zvWireCursorTableStreamWrite(cursor, u"Notes", {1, 2, 3})).Code);
  r = client.Send(zvWireCursorOnly(zvnmCursorTableStreamGetList, cursor));
  // Searches for the name with its line end rather than comparing the whole list, so other names
  // in the list would not disturb the check.
  EXPECT_NE(std::string::npos, std::string(r.Data.begin(), r.Data.end()).find("Notes\r\n"));
  EXPECT_EQ(0u, client.Send(zvWireCursorOnly(zvnmCursorTableStreamGetList3, cursor)).Code);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}),
            client.Send(zvWireCursorTableStreamName(zvnmCursorTableStreamRead, cursor, u"Notes")).Data);
  EXPECT_EQ(0u, client.Send(zvWireCursorTableStreamName(zvnmCursorTableStreamDelete, cursor, u"Notes")).Code);
  r = client.Send(zvWireCursorByte(zvnmCursorDuplicate, cursor, 2));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(8u, r.Data.size());
  // The first four bytes are the ID of the duplicate. Using it in a request shows that it resolves
  // to a cursor.
  EXPECT_EQ(0u, client.Send(zvWireCursorOnly(zvnmCursorGetIndexID, zvReadUInt32LE(r.Data.data()))).Code);
  r = client.Send(zvWireCursorOnly(zvnmCursorGetRecordCount, cursor));
  ASSERT_EQ(0u, r.Code);
  // All three records are expected, although the filter under addedID has been replaced but not
  // removed by the test.
  EXPECT_EQ(3u, zvReadUInt32LE(r.Data.data()));
  r = client.Send(zvWireCursorByte(zvnmCursorGetRecordCountEx, cursor, 0x81));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(3u, zvReadUInt32LE(r.Data.data()));
  r = client.Send(zvWireCursorOnly(zvnmCursorGetRecordCountAsync, cursor));
  // The size and message ID of this reply are checked, not a count.
  EXPECT_EQ(4u, r.Data.size());
  EXPECT_EQ(zvnmCursorGetRecordCountAsync, r.MsgID);

  // Change tracking, time-out, options, channel open.
  r = client.Send(zvWireCursorContainsLSNRefNr(cursor, 0, 0));
  // A code other than 0 is the expected outcome here, and it shows that the request was answered.
  EXPECT_EQ(8709u, r.Code);
  r = client.Send(zvWireCursorGetDeletedRecord(cursor, 0, 10, false));
  // The code is left unchecked; the test asks just for a reply of this type that carries data.
  EXPECT_EQ(zvnmCursorGetDeletedRecord, r.MsgID);
  EXPECT_FALSE(r.Data.empty());
  EXPECT_EQ(0u, client.Send(zvWireCursorCardinal(zvnmCursorSetTimeout, cursor, 3000)).Code);
  EXPECT_EQ(0u, client.Send(zvWireOption(zvnmCursorOptionSet, false, static_cast<int32_t>(cursor), u"A", u"b")).Code);
  // Reads back by name the value stored just before on the same cursor.
  r = client.Send(zvWireOption(zvnmCursorOptionGet, false, static_cast<int32_t>(cursor), u"A"));
  ASSERT_EQ(0u, r.Code);
  {
    TzvWireTypedReader reader(r.Data);
    EXPECT_EQ(u"b", reader.R().ReadString());
  }
  // 993: the server has no class stub factory, so a resolved cursor gets as far as the choice (E_NOINTERFACE); an
  // unknown cursor stops at its resolution (E_HANDLE). Outcomes travel in the first Integer.
  for (const int32_t id : {static_cast<int32_t>(cursor), 0x7777}) {
    r = client.Send(zvWireChannelOpen(zvnmCursorChannelOpen, &id, {TzvGuid{}}, u"X", TzvGuid{}, TzvGuid{}, TzvGuid{}));
    // The code is 0 for both IDs, so it cannot tell them apart; the Integer read below does.
    EXPECT_EQ(0u, r.Code);
    EXPECT_EQ(zvnmCursorChannelOpen, r.MsgID);
    TzvWireTypedReader reader(r.Data);
    EXPECT_EQ(id == 0x7777 ? zvchE_HANDLE : zvchE_NOINTERFACE, reader.R().ReadInteger());
  }
  EXPECT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);
  client.LogOut();
}
