// Tasks over loopback TCP with the real server executable: a background record count (980) answers a task handle
// that the status requests (1281 packed, 1283 typed) follow to the finished count; a cancel (1282) ends a task with
// 13062; after its close (1535) the handle answers 9990; an index rebuild (1811) of a table the client filled in
// reverse order runs as a task, after which the client reads the table in index order; a checksum verification (541)
// of a table without checksums is refused with 12289 and its text.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireServerFixture.h"

class zvtwWireTaskMessagesTest : public TzvWireServerFixture {
protected:
  void SetUp() override {
    Dict = TzvStorageRoad::NewDictionary();
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
  }

  TzvBaseID OpenDatabase(TzvWireClient& aClient) {
    EXPECT_EQ(0, aClient.LogIn());
    const TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DatabaseFolder())));
    EXPECT_EQ(0u, r.Code);
    if (r.Code != 0) return 0;
    TzvWireTypedReader reader(r.Data);
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  }

  TzvBaseID OpenCursor(TzvWireClient& aClient, TzvBaseID aDatabase, const TzvString& aIndex) {
    const TzvWireReply r = aClient.Send(zvWireCursorOpen4(aDatabase, u"Items", aIndex, -1, 0));
    EXPECT_EQ(0u, r.Code);
    if (r.Code != 0 || r.Data.empty()) return 0;
    TzvWireTypedReader reader(r.Data);
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  }

  std::vector<uint8_t> Record(int32_t aID) const {
    std::vector<uint8_t> r(RecordLength + 8u, 0);
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aID);
    char16_t name[32] = {u'N', static_cast<char16_t>(u'0' + aID % 10)};
    f->SetRecordField(1, r.data(), name);
    r.resize(RecordLength);
    return r;
  }

  int32_t ID(const std::vector<uint8_t>& aRecord) const {
    if (aRecord.size() < RecordLength) return -1;
    int32_t id = 0;
    bool isNull = false;
    Dict->FieldsDescriptor()->GetRecordField(0, aRecord.data(), isNull, &id);
    return id;
  }

  // Polls 1281 (at most 30 s) until the task is finished; the packed status (26 bytes).
  std::vector<uint8_t> AwaitFinished(TzvWireClient& aClient, TzvBaseID aTask) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const TzvWireReply r = aClient.Send(zvWireDatabaseID(zvnmTaskGetStatus, aTask));
      EXPECT_EQ(0u, r.Code);
      if (r.Code != 0 || r.Data.size() != 26) return {};
      if (r.Data[25] != 0 || std::chrono::steady_clock::now() > until) return r.Data;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
};

TEST_F(zvtwWireTaskMessagesTest, CountRebuildAndVerifyRunAsTasks) {
  StartServer(false);
  TzvWireClient client(Server.Port());
  const TzvBaseID db = OpenDatabase(client);
  ASSERT_NE(0u, db);
  ASSERT_EQ(0u, client.Send(zvWireDatabaseTableBuild(db, u"Items", *Dict)).Code);
  TzvBaseID cursor = OpenCursor(client, db, u"ByID");
  ASSERT_NE(0u, cursor);
  const int32_t n = 300;
  for (int32_t id = n; id >= 1; --id)
    ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(id))).Code);

  // 980 with the total key count: a finished task holding the count.
  TzvWireReply r = client.Send(zvWireCursorByte(zvnmCursorGetRecordCountExAsync, cursor,
                                                static_cast<uint8_t>(TzvRecordCountOption::rcoTotalKeyCount)));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  const TzvBaseID count = zvReadUInt32LE(r.Data.data());
  ASSERT_NE(0u, count);
  std::vector<uint8_t> status = AwaitFinished(client, count);
  ASSERT_EQ(26u, status.size());
  EXPECT_NE(0, status[25]);
  EXPECT_EQ(uint32_t(n), zvReadUInt32LE(status.data() + 8));  // total
  EXPECT_EQ(uint32_t(n), zvReadUInt32LE(status.data() + 12)); // read
  EXPECT_EQ(0u, zvReadUInt32LE(status.data() + 20));          // result
  r = client.Send(zvWireTaskGetStatus30500(count));
  ASSERT_EQ(0u, r.Code);
  {
    TzvWireTypedReader reader(r.Data);
    reader.R().ReadInt64(); // start
    reader.R().ReadInt64(); // snapshot
    EXPECT_EQ(n, reader.R().ReadInt64());
    EXPECT_EQ(n, reader.R().ReadInt64());
  }
  // 1282 cancels; 1535 closes, after which the handle is unknown.
  EXPECT_EQ(0u, client.Send(zvWireDatabaseID(zvnmTaskCancel, count)).Code);
  status = AwaitFinished(client, count);
  ASSERT_EQ(26u, status.size());
  EXPECT_EQ(uint32_t(zvrcUpdateAborted), zvReadUInt32LE(status.data() + 20));
  EXPECT_EQ(0u, client.Send(zvWireDatabaseID(zvnmTaskClose, count)).Code);
  EXPECT_EQ(uint32_t(zvrcInvalidHandle), client.Send(zvWireDatabaseID(zvnmTaskGetStatus, count)).Code);

  // 1811 rebuilds ByID (the table opens exclusively for it).
  ASSERT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);
  r = client.Send(zvWireDatabaseTableIndex2(zvnmDatabaseTableRebuildIndex2, db, u"Items", u"", u"ByID", -1));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  const TzvBaseID rebuild = zvReadUInt32LE(r.Data.data());
  status = AwaitFinished(client, rebuild);
  ASSERT_EQ(26u, status.size());
  EXPECT_NE(0, status[25]);
  EXPECT_EQ(0u, zvReadUInt32LE(status.data() + 20));
  EXPECT_EQ(uint32_t(n), zvReadUInt32LE(status.data() + 16)); // written
  EXPECT_EQ(0u, client.Send(zvWireDatabaseID(zvnmTaskClose, rebuild)).Code);
  cursor = OpenCursor(client, db, u"ByID");
  ASSERT_NE(0u, cursor);
  std::vector<int32_t> ids;
  for (int i = 0; i <= n; ++i) {
    r = client.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, cursor, 0, RecordLength));
    if (r.Code != 0) {
      EXPECT_EQ(uint32_t(zvrcEndOfTable), r.Code);
      break;
    }
    ids.push_back(ID(r.Data));
  }
  ASSERT_EQ(size_t(n), ids.size());
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(i + 1, ids[size_t(i)]);
  ASSERT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);

  // 541 on a table without checksums: 12289 with its text, no task.
  r = client.Send(zvWireDatabaseTableVerifyChecksum(db, u"Items", u"", true, false));
  EXPECT_EQ(uint32_t(zvrcCapabilityNotSupported), r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  EXPECT_EQ(zvrcCapabilityNotSupported, code);
  EXPECT_NE(TzvString::npos, text.find(u"Table Items is not using an encryption engine that supports file checksums."))
      << zvStringToUtf8(text);
  EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(db)).Code);
  client.LogOut();
}
