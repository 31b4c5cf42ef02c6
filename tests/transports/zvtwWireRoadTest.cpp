// The road end to end over loopback TCP: zvServer serves, a client builds a table of the storage road's shape with a
// BLOB field over the wire (529) before the first cursor opens, a client inserts, reads by key, walks a range both ways, modifies, deletes and writes a BLOB in
// chunks through the wire messages; then the server is stopped and started again on the same folder and a new
// client finds what the first one left and reads the stored BLOB back through a cached batch with the BLOB field
// marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvllEndian.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireRoadFixture.h"

namespace {

constexpr int32_t cWrtRecords = 1000;
constexpr int32_t cWrtModified = 500;
constexpr int32_t cWrtDeleted = 600;
constexpr int32_t cWrtBlobOwner = 700;

} // namespace

class zvtwWireRoadTest : public TzvWireRoadFixture {
protected:
  // Starts the server; the first start builds the table.
  void StartRoadServer() {
    StartServer(false);
    if (!RoadBuilt) {
      BuildRoadTable(DatabaseFolder());
      RoadBuilt = true;
    }
  }

  // Logs in, opens the data folder as a database (290) and a cursor on ByID (564); answers the cursor ID.
  TzvBaseID OpenRoadCursor(TzvWireClient& aClient) {
    EXPECT_EQ(0, aClient.LogIn());
    TzvBaseID db = 0, cursor = 0;
    OpenRoad(aClient, DatabaseFolder(), db, cursor);
    return cursor;
  }

  // 884 on ByID: the record of aID (the data of the reply's first part) or the code of the failure.
  TzvWireReply ReadByKey(TzvWireClient& aClient, TzvBaseID aCursor, int32_t aID) {
    TzvWireReply r = aClient.Send(zvWireCursorRecordGetForKey(aCursor, 1, Record(aID, u""), false, RecordLength));
    std::vector<TzvWireReplyPart> parts;
    if (r.Code == 0) {
      EXPECT_TRUE(zvWireReplyParts(r.Data, parts));
      EXPECT_FALSE(parts.empty());
      if (!parts.empty()) {
        EXPECT_EQ(0u, parts[0].Result);
        r.Data = parts[0].Data;
      }
    }
    return r;
  }

  // The IDs of the records from the current position on, through aMsgID (802 or 803) until the end.
  std::vector<int32_t> Walk(TzvWireClient& aClient, TzvBaseID aCursor, TzvMsgID aMsgID) {
    std::vector<int32_t> ids;
    for (int i = 0; i <= cWrtRecords + 1; ++i) {
      const TzvWireReply r = aClient.Send(zvWireCursorRecordGet(aMsgID, aCursor, 0, RecordLength));
      if (r.Code != 0) {
        EXPECT_EQ(aMsgID == zvnmCursorRecordGetNext ? 8706u : 8705u, r.Code) << aMsgID;
        break;
      }
      ids.push_back(ID(r.Data));
    }
    return ids;
  }

  std::vector<uint8_t> ReadBlob(TzvWireClient& aClient, TzvBaseID aCursor, TzvBlobNr aNr, uint32_t aLen) {
    TzvWireBlobArgs a = BlobArgs(aCursor, aNr);
    a.Len = static_cast<int32_t>(aLen);
    const TzvWireReply r = aClient.Send(zvWireCursorBlob(zvnmCursorBlobRead3, a));
    EXPECT_EQ(0u, r.Code);
    if (r.Data.size() < 13) return {};
    return std::vector<uint8_t>(r.Data.begin() + 13, r.Data.end());
  }

  TzvBlobNr Blob = 0;
  bool RoadBuilt = false;
};

TEST_F(zvtwWireRoadTest, AClientReadsAndWritesRecordsAndTheyOutliveARestart) {
  std::vector<uint8_t> blob(100000);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>((i * 131 + 7) % 251);

  StartRoadServer();
  {
    TzvWireClient client(Server.Port());
    const TzvBaseID cursor = OpenRoadCursor(client);
    ASSERT_NE(0u, cursor);
    // Inserted in a shuffled order: the index orders them.
    for (int32_t i = 0; i < cWrtRecords; ++i) {
      const int32_t id = (i * 397) % cWrtRecords + 1;
      const TzvWireReply r = client.Send(
          zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(id, u"N" + zvUtf8ToString(std::to_string(id)))));
      ASSERT_EQ(0u, r.Code) << "insert " << id;
    }
    TzvWireReply r = ReadByKey(client, cursor, 123);
    ASSERT_EQ(0u, r.Code);
    EXPECT_EQ(123, ID(r.Data));
    EXPECT_EQ(u"N123", Name(r.Data));

    // The range 100..199 forward from its start, then backward from its end.
    r = client.Send(zvWireCursorRangeSet2(cursor, 1, Record(100, u""), false, Record(199, u""), false, false, false,
                                          RecordLength));
    ASSERT_EQ(0u, r.Code);
    std::vector<int32_t> forward = Walk(client, cursor, zvnmCursorRecordGetNext);
    ASSERT_EQ(100u, forward.size());
    for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(100 + i, forward[static_cast<size_t>(i)]);
    std::vector<int32_t> backward = Walk(client, cursor, zvnmCursorRecordGetPrior);
    ASSERT_EQ(100u, backward.size()) << "the walk forward ended past 199";
    for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(199 - i, backward[static_cast<size_t>(i)]);
    // The whole table again.
    r = client.Send(zvWireCursorRangeSet2(cursor, 0, {}, false, {}, false, false, false, RecordLength));
    EXPECT_EQ(0u, r.Code);

    // Modify and delete the record a key read positions on.
    ASSERT_EQ(0u, ReadByKey(client, cursor, cWrtModified).Code);
    r = client.Send(zvWireCursorRecordModify2(cursor, Record(cWrtModified, u"Changed"), true, 0));
    ASSERT_EQ(0u, r.Code);
    ASSERT_EQ(0u, ReadByKey(client, cursor, cWrtDeleted).Code);
    r = client.Send(zvWireCursorRecordDelete2(cursor, 0, 0));
    ASSERT_EQ(0u, r.Code);
    EXPECT_NE(0u, ReadByKey(client, cursor, cWrtDeleted).Code);

    // A BLOB written in chunks, read back whole and through a snapshot, then stored in a record's Body field.
    r = client.Send(zvWireCursorBlob(zvnmCursorBlobCreate3, BlobArgs(cursor, 0)));
    ASSERT_EQ(0u, r.Code);
    ASSERT_EQ(8u, r.Data.size());
    const TzvBlobNr nr = zvReadInt64LE(r.Data.data());
    for (size_t at = 0; at < blob.size(); at += 30000) {
      TzvWireBlobArgs w = BlobArgs(cursor, nr);
      w.Offset = static_cast<uint32_t>(at);
      w.Data.assign(blob.begin() + static_cast<ptrdiff_t>(at),
                    blob.begin() + static_cast<ptrdiff_t>(std::min(blob.size(), at + 30000)));
      w.Len = static_cast<int32_t>(w.Data.size());
      ASSERT_EQ(0u, client.Send(zvWireCursorBlob(zvnmCursorBlobWrite3, w)).Code) << at;
    }
    EXPECT_EQ(blob, ReadBlob(client, cursor, nr, static_cast<uint32_t>(blob.size())));
    TzvWireBlobArgs snap = BlobArgs(cursor, nr);
    snap.Len = static_cast<int32_t>(blob.size());
    snap.HasBlobLen = true;
    snap.Snapshot = 1;
    r = client.Send(zvWireCursorBlob(zvnmCursorBlobReadSnapshoted2, snap));
    EXPECT_EQ(0u, r.Code);
    ASSERT_EQ(18u + blob.size(), r.Data.size());
    EXPECT_EQ(2, r.Data[0]);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), r.Data.begin() + 18));
    r = client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor,
                                             Record(cWrtRecords + cWrtBlobOwner, u"Owner", nr)));
    ASSERT_EQ(0u, r.Code);
    Blob = nr;

    EXPECT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);
    client.LogOut();
  }
  StopServer();

  StartRoadServer();
  TzvWireClient client(Server.Port());
  const TzvBaseID cursor = OpenRoadCursor(client);
  ASSERT_NE(0u, cursor);
  std::vector<int32_t> all = Walk(client, cursor, zvnmCursorRecordGetNext);
  EXPECT_EQ(static_cast<size_t>(cWrtRecords), all.size()) << "1,000 inserted, one deleted, one more with the BLOB";
  for (int32_t id : {1, 123, 999, 1000}) {
    const TzvWireReply r = ReadByKey(client, cursor, id);
    ASSERT_EQ(0u, r.Code) << id;
    EXPECT_EQ(u"N" + zvUtf8ToString(std::to_string(id)), Name(r.Data));
  }
  TzvWireReply r = ReadByKey(client, cursor, cWrtModified);
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(u"Changed", Name(r.Data));
  EXPECT_NE(0u, ReadByKey(client, cursor, cWrtDeleted).Code);
  r = ReadByKey(client, cursor, cWrtRecords + cWrtBlobOwner);
  ASSERT_EQ(0u, r.Code);
  // The owner keeps its BLOB's number.
  EXPECT_EQ(Blob, Body(r.Data));
  // A cached batch from the record before the owner on, with the BLOB field marked: the stored BLOB travels in the
  // batch, its image (after the owner's record, which holds the image's offset) ending in the BLOB's number.
  ASSERT_EQ(0u, ReadByKey(client, cursor, cWrtRecords).Code);
  constexpr uint8_t cBlobsMarkedWithNumbers = 0x01 | 0x20 | 0x40;
  r = client.Send(zvWireCursorRecordGetBatchCached(cursor, -1, 0, cBlobsMarkedWithNumbers, 0, {}, {}, {1u}));
  ASSERT_EQ(0u, r.Code);
  ASSERT_GE(r.Data.size(), 8u);
  const uint32_t entries = zvReadUInt32LE(r.Data.data() + 4);
  ASSERT_GE(entries, 1u);
  std::vector<uint8_t> owner;
  size_t at = 8;
  for (uint32_t i = 0; i < entries && at + 4 <= r.Data.size(); ++i) {
    const uint32_t word = zvReadUInt32LE(r.Data.data() + at);
    const uint32_t size = word & 0x7FFFFFFFu;
    ASSERT_EQ(0u, word & 0x80000000u) << "entry " << i;
    ASSERT_LE(at + 4 + size, r.Data.size());
    std::vector<uint8_t> record(r.Data.begin() + static_cast<ptrdiff_t>(at + 4),
                                r.Data.begin() + static_cast<ptrdiff_t>(at + 4 + RecordLength));
    if (ID(record) == cWrtRecords + cWrtBlobOwner) owner = record;
    at += 4 + size;
  }
  ASSERT_EQ(RecordLength, owner.size()) << "the owner is in the batch";
  const TzvBlobNr imageAt = Body(owner);
  ASSERT_GT(imageAt, 0);
  ASSERT_LE(static_cast<size_t>(imageAt) + 4 + blob.size() + 8, r.Data.size());
  const uint8_t* image = r.Data.data() + imageAt;
  ASSERT_EQ(blob.size(), zvReadUInt32LE(image));
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), image + 4));
  EXPECT_EQ(Blob, zvReadInt64LE(image + 4 + blob.size()));
  EXPECT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);
  client.LogOut();
}
