// The road end to end over loopback TCP: zvServer serves, a client builds a table of the storage road's shape with a
// BLOB field over the wire (529) before the first cursor opens, a client inserts, reads by key, walks a range both ways, modifies, deletes and writes a BLOB in
// chunks through the wire messages; then the server is stopped and started again on the same folder and a new
// client finds what the first one left and reads the stored BLOB back through a cached batch with the BLOB field
// marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvllEndian.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireRoadFixture.h"

#include <signal.h>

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

// ---- scans with several record batches in flight ------------------------------------------------------------------

namespace {

// How a scan asks: aCutoff bytes or aMaxRecords records per batch (-1: no limit), aWindow requests in flight.
struct TzvWrtScanShape {
  int32_t Cutoff;
  int32_t MaxRecords;
  size_t Window;
};

constexpr uint8_t cWrtSetToBegin = 0x10; // gboSetToBeginOrEnd
constexpr uint32_t cWrtAtEnd = 8706;

} // namespace

class zvtwWireRoadScanTest : public zvtwWireRoadTest {
protected:
  // What one scan saw: the IDs in the order they came, the code of the first failing reply (0: none) and what
  // SendPipelined answered.
  struct TScan {
    std::vector<int32_t> IDs;
    uint32_t Failed = 0;
    TzvResult Sent = 0;
    size_t Replies = 0;
  };

  // Loads the even IDs 2 .. 2 * aCount through insert batches (898) of 500.
  void LoadEvenIDs(TzvWireClient& aClient, TzvBaseID aCursor, int32_t aCount) {
    for (int32_t first = 1; first <= aCount; first += 500) {
      TzvWirePacked p;
      const int32_t n = std::min(500, aCount - first + 1);
      p.UInt32(aCursor).UInt32(static_cast<uint32_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        const int32_t id = 2 * (first + i);
        const std::vector<uint8_t> record = Record(id, u"N" + zvUtf8ToString(std::to_string(id)));
        p.UInt32(static_cast<uint32_t>(record.size())).Raw(record.data(), record.size());
      }
      ASSERT_EQ(0u, aClient.Send({zvnmCursorRecordInsertBatch, p.Bytes()}).Code);
    }
  }

  // A whole scan from the start by 901 with aShape; aAfterReply runs after each reply with the replies so far.
  TScan Scan(TzvWireClient& aClient, TzvBaseID aCursor, const TzvWrtScanShape& aShape,
             const std::function<void(size_t)>& aAfterReply = {}) {
    TScan scan;
    scan.Sent = zvWireScanBatches(
        aClient, aCursor, aShape.Cutoff, aShape.MaxRecords, aShape.Window, [&](const TzvWireReplyView& aReply) {
          ++scan.Replies;
          TzvWireBatchHeader header;
          bool goesOn = true;
          if (aReply.Code != 0 || !zvWireBatchRecords(aReply.Data, aReply.Size, RecordLength, header,
                                                      [&](const uint8_t* aRecord) {
                                                        int32_t id = -1;
                                                        bool isNull = true;
                                                        Dict->FieldsDescriptor()->GetRecordField(0, aRecord, isNull,
                                                                                                 &id);
                                                        scan.IDs.push_back(isNull ? -1 : id);
                                                      })) {
            if (scan.Failed == 0) scan.Failed = aReply.Code != 0 ? aReply.Code : 9986;
            goesOn = false;
          } else if (header.Count == 0 || header.InnerError == cWrtAtEnd) {
            // A batch after the end would be records seen twice or out of order: the ID checks catch it.
            goesOn = false;
          }
          if (aAfterReply) aAfterReply(scan.Replies);
          return goesOn;
        });
    return scan;
  }

  // Opens the road for a logged-in client with the database's own transaction context (290, 564).
  void OpenWithContext(TzvWireClient& aClient, TzvBaseID& aContext, TzvBaseID& aCursor) {
    TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DatabaseFolder())));
    ASSERT_EQ(0u, r.Code);
    TzvBaseID db = 0;
    {
      TzvWireTypedReader reader(r.Data);
      ASSERT_TRUE(reader.R().ReadBoolean());
      aContext = static_cast<TzvBaseID>(reader.R().ReadInteger());
      db = static_cast<TzvBaseID>(reader.R().ReadInteger());
    }
    r = aClient.Send(zvWireCursorOpen4(db, u"Road", u"ByID", -1, 0));
    ASSERT_EQ(0u, r.Code);
    TzvWireTypedReader reader(r.Data);
    aCursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
    ASSERT_NE(0u, aCursor);
  }
};

// Two clients scan with several batches in flight (batches by bytes, small and large, and by count) while a third
// inserts records one by one, each committed at once, and now and then inserts one in a transaction it rolls back.
// Every scan sees the loaded records exactly once and in key order, of the third client's records only committed
// ones, and the scan after the writer stopped sees exactly the loaded and the committed records.
TEST_F(zvtwWireRoadScanTest, ScansWithBatchesInFlightSeeEveryCommittedRecordOnceInOrderWhileAThirdClientWrites) {
  constexpr int32_t cLoaded = 2000;           // IDs 2, 4, .. 4000
  constexpr int32_t cRolledBackBase = 100000; // IDs inserted in transactions that roll back
  StartRoadServer();
  {
    TzvWireClient loader(Server.Port());
    const TzvBaseID cursor = OpenRoadCursor(loader);
    ASSERT_NE(0u, cursor);
    LoadEvenIDs(loader, cursor, cLoaded);
    EXPECT_EQ(0u, loader.Send(zvWireCursorClose(cursor)).Code);
    loader.LogOut();
  }

  std::atomic<bool> scanning{true};
  // Set once the writer committed its first record or gave up: the scans start after it, so that they overlap the
  // writes whatever the speed of either side.
  std::atomic<bool> writing{false};
  std::atomic<int32_t> lastTried{0}; // the highest odd ID the writer sent so far
  std::mutex lock;
  std::set<int32_t> committed;
  std::vector<std::string> writerErrors;
  std::thread writer([&] {
    TzvWireClient client(Server.Port());
    TzvBaseID context = 0, cursor = 0;
    if (client.LogIn() != 0) {
      writerErrors.push_back("log-in");
      writing.store(true);
      return;
    }
    OpenWithContext(client, context, cursor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int32_t k = 0; scanning.load() && std::chrono::steady_clock::now() < deadline && k < 1500; ++k) {
      const int32_t id = 2 * k + 1;
      lastTried.store(id);
      if (client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(id, u"W"))).Code != 0) {
        writerErrors.push_back("insert " + std::to_string(id));
        break;
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        committed.insert(id);
      }
      writing.store(true);
      if (k % 5 == 0) {
        const bool ok =
            client.Send(zvWireTransContextStart(zvnmTransContextTransactionStart, context, false, false)).Code == 0 &&
            client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(cRolledBackBase + id, u"R")))
                    .Code == 0 &&
            client.Send(zvWireObjectID(zvnmTransContextTransactionRollback, context)).Code == 0;
        if (!ok) {
          writerErrors.push_back("rolled-back insert " + std::to_string(id));
          break;
        }
      }
    }
    writing.store(true);
    client.Send(zvWireCursorClose(cursor));
    client.LogOut();
  });
  const auto writerDue = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!writing.load() && std::chrono::steady_clock::now() < writerDue)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!writing.load()) {
    scanning.store(false);
    writer.join();
    FAIL() << "the writer committed nothing within a minute";
  }

  const std::vector<TzvWrtScanShape> shapes = {{4096, -1, 3}, {65536, -1, 4}, {-1, 100, 2}, {1000, -1, 8}};
  std::vector<std::string> errors[2];
  std::thread scanners[2];
  for (int s = 0; s < 2; ++s) {
    scanners[s] = std::thread([&, s] {
      TzvWireClient client(Server.Port());
      if (client.LogIn() != 0) {
        errors[s].push_back("log-in");
        return;
      }
      TzvBaseID context = 0, cursor = 0;
      OpenWithContext(client, context, cursor);
      for (int round = 0; round < 3; ++round) {
        for (const TzvWrtScanShape& shape : shapes) {
          const TScan scan = Scan(client, cursor, shape);
          const std::string where = "scanner " + std::to_string(s) + " cutoff " + std::to_string(shape.Cutoff) +
                                    " window " + std::to_string(shape.Window) + ": ";
          if (scan.Sent != 0 || scan.Failed != 0) {
            errors[s].push_back(where + "failed " + std::to_string(scan.Sent) + "/" + std::to_string(scan.Failed));
            continue;
          }
          const int32_t tried = lastTried.load();
          int32_t evens = 0;
          for (size_t i = 0; i < scan.IDs.size(); ++i) {
            const int32_t id = scan.IDs[i];
            if (i > 0 && id <= scan.IDs[i - 1]) {
              errors[s].push_back(where + "ID " + std::to_string(id) + " after " + std::to_string(scan.IDs[i - 1]));
              break;
            }
            if (id >= cRolledBackBase) {
              errors[s].push_back(where + "a rolled-back record " + std::to_string(id));
            } else if (id % 2 == 0) {
              ++evens;
            } else if (id > tried) {
              errors[s].push_back(where + "a record nobody inserted: " + std::to_string(id));
            }
          }
          if (evens != cLoaded) errors[s].push_back(where + std::to_string(evens) + " loaded records seen");
        }
      }
      client.Send(zvWireCursorClose(cursor));
      client.LogOut();
    });
  }
  for (std::thread& t : scanners)
    t.join();
  scanning.store(false);
  writer.join();
  EXPECT_TRUE(writerErrors.empty()) << writerErrors.front();
  for (const auto& e : errors)
    EXPECT_TRUE(e.empty()) << e.size() << " faults, the first: " << e.front();

  // After the writer: exactly the loaded and the committed records, once each, in order.
  TzvWireClient client(Server.Port());
  const TzvBaseID cursor = OpenRoadCursor(client);
  const TScan scan = Scan(client, cursor, {8192, -1, 4});
  EXPECT_EQ(0, scan.Sent);
  EXPECT_EQ(0u, scan.Failed);
  std::vector<int32_t> expected;
  for (int32_t i = 1; i <= cLoaded; ++i)
    expected.push_back(2 * i);
  expected.insert(expected.end(), committed.begin(), committed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, scan.IDs);
  EXPECT_GT(committed.size(), 0u);
  client.Send(zvWireCursorClose(cursor));
  client.LogOut();
}

// A cursor closed while batch requests for it are still in flight: the batches before the close come whole, the ones
// after it are refused (the cursor is gone), and the session goes on with a new cursor. Then the server dies in the
// middle of a scan: the client gets the batches that came, 11276 for every request in flight, and returns without
// waiting out its deadline.
TEST_F(zvtwWireRoadScanTest, AScanEndsCleanlyWhenItsCursorClosesOrTheServerDiesWithBatchesInFlight) {
  constexpr int32_t cLoaded = 1000;
  StartRoadServer();
  TzvWireClient client(Server.Port(), 20000);
  TzvBaseID cursor = OpenRoadCursor(client);
  ASSERT_NE(0u, cursor);
  LoadEvenIDs(client, cursor, cLoaded);

  // Two batches, the close, two more batches: all five written before the first reply is read.
  const std::vector<TzvWireRequest> requests = {zvWireCursorRecordGetBatch2(cursor, 4096, -1, cWrtSetToBegin),
                                                zvWireCursorRecordGetBatch2(cursor, 4096, -1, 0),
                                                zvWireCursorClose(cursor),
                                                zvWireCursorRecordGetBatch2(cursor, 4096, -1, 0),
                                                zvWireCursorRecordGetBatch2(cursor, 4096, -1, 0)};
  size_t asked = 0;
  std::vector<uint32_t> codes;
  std::vector<int32_t> ids;
  ASSERT_EQ(0, client.SendPipelined(
                   [&]() { return asked < requests.size() ? &requests[asked++] : nullptr; },
                   [&](const TzvWireReplyView& aReply) {
                     codes.push_back(aReply.Code);
                     TzvWireBatchHeader header;
                     if (codes.size() <= 2 && aReply.Code == 0) {
                       EXPECT_TRUE(zvWireBatchRecords(aReply.Data, aReply.Size, RecordLength, header,
                                                      [&](const uint8_t* r) {
                                                        int32_t id = -1;
                                                        bool isNull = true;
                                                        Dict->FieldsDescriptor()->GetRecordField(0, r, isNull, &id);
                                                        ids.push_back(id);
                                                      }));
                     }
                   },
                   5));
  ASSERT_EQ(5u, codes.size());
  EXPECT_EQ(0u, codes[0]);
  EXPECT_EQ(0u, codes[1]);
  EXPECT_EQ(0u, codes[2]) << "the close";
  EXPECT_NE(0u, codes[3]);
  EXPECT_NE(0u, codes[4]);
  ASSERT_GT(ids.size(), 10u);
  for (size_t i = 0; i < ids.size(); ++i)
    ASSERT_EQ(int32_t(2 * (i + 1)), ids[i]) << i;

  TzvBaseID database = 0;
  OpenRoad(client, DatabaseFolder(), database, cursor);
  TScan whole = Scan(client, cursor, {4096, -1, 4});
  EXPECT_EQ(0, whole.Sent);
  EXPECT_EQ(0u, whole.Failed);
  EXPECT_EQ(size_t(cLoaded), whole.IDs.size());

  // The server killed after the second batch of a scan with four in flight.
  const pid_t pid = Server.Pid();
  const auto started = std::chrono::steady_clock::now();
  const TScan cut = Scan(client, cursor, {2048, -1, 4}, [&](size_t aReplies) {
    if (aReplies == 2) kill(pid, SIGKILL);
  });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(uint32_t(zvrcLostCommunication), uint32_t(cut.Sent));
  EXPECT_EQ(uint32_t(zvrcLostCommunication), cut.Failed);
  // Every request written got one callback; none was written after the loss (the whole scan takes about 32).
  EXPECT_GE(cut.Replies, 3u);
  EXPECT_LT(cut.Replies, 20u) << "requests asked for after the connection was lost";
  EXPECT_LT(cut.IDs.size(), size_t(cLoaded));
  EXPECT_LT(took, std::chrono::seconds(15)) << "the client waited for a dead server";
  Server.Stop(); // reaps the killed server
}
