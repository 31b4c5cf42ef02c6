// The copying tasks over loopback TCP with the real server executable: a pack (1810), a restructure with a mapper
// description the client sends (1812), a backup into a second database (540) and a recovery (1818) each answer a
// task handle that the typed status request (1283) follows to its end; the client then reads the results.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireServerFixture.h"

namespace {

// The typed status of a task (1283).
struct TzvWcStatus {
  // The -1 defaults mean that no status was read. RunTask hands them back when a start or a status
  // request fails, so the caller's check for code 0 then fails too instead of passing on zeros.
  int64_t Total = -1, Read = -1, Written = -1, Code = -1;
  bool Finished = false;
  TzvString Message;
};

} // namespace

// Keeps one dictionary and turns each wire reply into plain values for the test. The helpers
// report a failure with EXPECT and return a neutral value (0, an empty list, a default status), so
// a failed step is recorded while the test goes on to its own check.
class zvtwWireCopyTaskMessagesTest : public TzvWireServerFixture {
protected:
  void SetUp() override {
    Dict = TzvStorageRoad::NewDictionary();
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
  }

  // Answers the database ID, or 0 when the open fails. The folder is created first, so the path in
  // the request exists.
  TzvBaseID OpenDatabase(TzvWireClient& aClient, const std::string& aFolder) {
    std::filesystem::create_directories(aFolder);
    const TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(aFolder)));
    EXPECT_EQ(0u, r.Code);
    if (r.Code != 0) return 0;
    TzvWireTypedReader reader(r.Data);
    // The typed values are read in sequence, so the two ahead of the ID must be consumed although
    // they are not used.
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  }

  TzvBaseID OpenCursor(TzvWireClient& aClient, TzvBaseID aDatabase, const TzvString& aTable, const TzvString& aIndex) {
    const TzvWireReply r = aClient.Send(zvWireCursorOpen4(aDatabase, aTable, aIndex, -1, 0));
    EXPECT_EQ(0u, r.Code) << zvStringToUtf8(aTable);
    if (r.Code != 0 || r.Data.empty()) return 0;
    TzvWireTypedReader reader(r.Data);
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  }

  // The buffer is 8 bytes longer than the record while the fields are set, then cut back, so
  // exactly RecordLength bytes are sent.
  std::vector<uint8_t> Record(int32_t aID) const {
    std::vector<uint8_t> r(RecordLength + 8u, 0);
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aID);
    // The name uses the last digit of the ID: 7 and 17 both give "N7". Names therefore repeat
    // across the 200 records and only the ID tells them apart. The zeros in the rest of the array
    // end the string.
    char16_t name[32] = {u'N', static_cast<char16_t>(u'0' + aID % 10)};
    f->SetRecordField(1, r.data(), name);
    r.resize(RecordLength);
    return r;
  }

  // The IDs of aTable in the order of aIndex ("" for none), read over the wire; aLength: its record length.
  std::vector<int32_t> IDs(TzvWireClient& aClient, TzvBaseID aDatabase, const TzvString& aTable,
                           const TzvString& aIndex, uint16_t aLength) {
    std::vector<int32_t> ids;
    const TzvBaseID cursor = OpenCursor(aClient, aDatabase, aTable, aIndex);
    if (cursor == 0) return ids;
    // Reads forward until a code other than 0 comes back. Only zvrcEndOfTable is the expected end;
    // any other code is reported and ends the loop as well.
    for (;;) {
      const TzvWireReply r = aClient.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, cursor, 0, aLength));
      if (r.Code != 0) {
        EXPECT_EQ(uint32_t(zvrcEndOfTable), r.Code);
        break;
      }
      int32_t id = 0;
      // Takes the ID from the first four bytes of the record, little-endian, which relies on field
      // 0 lying at offset 0. A shorter reply yields 0, an ID that the test does not insert.
      if (r.Data.size() >= 4) id = static_cast<int32_t>(zvReadUInt32LE(r.Data.data()));
      ids.push_back(id);
      // Stops a cursor that would not reach the end of the table from looping without limit.
      if (ids.size() > 100000) break;
    }
    EXPECT_EQ(0u, aClient.Send(zvWireCursorClose(cursor)).Code);
    return ids;
  }

  // The task handle of a reply, then 1283 polled (at most 60 s) to the task's end; the task is closed after.
  TzvWcStatus RunTask(TzvWireClient& aClient, const TzvWireReply& aStart) {
    TzvWcStatus status;
    EXPECT_EQ(0u, aStart.Code);
    // The handle is read only from a reply of exactly four bytes; otherwise the default status
    // goes back with Finished false and Code -1.
    if (aStart.Code != 0 || aStart.Data.size() != 4) return status;
    const TzvBaseID task = zvReadUInt32LE(aStart.Data.data());
    EXPECT_NE(0u, task);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const TzvWireReply r = aClient.Send(zvWireTaskGetStatus30500(task));
      EXPECT_EQ(0u, r.Code);
      if (r.Code != 0) return status;
      TzvWireTypedReader reader(r.Data);
      // The reads follow the order of the reply. The two Int64 values here and the Integer after
      // Code are skipped but must still be consumed, or the later fields would be misread.
      reader.R().ReadInt64();
      reader.R().ReadInt64();
      status.Total = reader.R().ReadInt64();
      status.Read = reader.R().ReadInt64();
      status.Written = reader.R().ReadInt64();
      status.Code = reader.R().ReadInt64();
      reader.R().ReadInteger();
      status.Finished = reader.R().ReadBoolean();
      status.Message = reader.R().ReadString();
      // The deadline is checked after the status has been read, so a task that is too slow returns
      // its last counts and fails the Finished check below.
      if (status.Finished || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(status.Finished);
    EXPECT_EQ(0u, aClient.Send(zvWireDatabaseID(zvnmTaskClose, task)).Code);
    return status;
  }

  // Describes the table as it is built and lays out the inserted records, so it must stay
  // unchanged during the test; the restructure works on a second dictionary.
  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
};

TEST_F(zvtwWireCopyTaskMessagesTest, PackRestructureBackupAndRecoverRunAsTasks) {
  StartServer(false);
  TzvWireClient client(Server.Port());
  ASSERT_EQ(0, client.LogIn());
  const TzvBaseID db = OpenDatabase(client, DatabaseFolder());
  ASSERT_NE(0u, db);
  ASSERT_EQ(0u, client.Send(zvWireDatabaseTableBuild(db, u"Items", *Dict)).Code);
  {
    const TzvBaseID cursor = OpenCursor(client, db, u"Items", u"ByID");
    ASSERT_NE(0u, cursor);
    // Inserts in descending order, so a later read in ascending order shows that the index is
    // followed and not the order of insertion.
    for (int32_t id = 200; id >= 1; --id)
      ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(id))).Code);
    ASSERT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);
  }
  std::vector<int32_t> all;
  for (int32_t id = 1; id <= 200; ++id) all.push_back(id);

  // 1810: pack.
  TzvWcStatus s = RunTask(client, client.Send(zvWireDatabaseTable2(zvnmDatabaseTablePack2, db, u"Items")));
  // This is the task's own result. RunTask has already checked the code of the reply that started
  // it, which says nothing about how the work ended.
  EXPECT_EQ(0, s.Code) << zvStringToUtf8(s.Message);
  EXPECT_EQ(200, s.Read);
  EXPECT_EQ(200, s.Written);
  EXPECT_EQ(all, IDs(client, db, u"Items", u"ByID", RecordLength));

  // 1812: restructure into the same fields plus "Status" with a default, the description made here.
  auto wider = TzvStorageRoad::NewDictionary();
  wider->FieldsDescriptor()->AddField(u"Status", u"", TzvFieldType::zvtInt32, 0, 0, false);
  TzvTableMapperDescriptor mapping;
  // Dict is the source, the table as it stands, and wider is the target. "Status" is new, so it
  // has no field of the same name in Dict.
  mapping.MapAllTablesAndFieldsByName(Dict.get(), wider.get(), TzvDataLossAction::dlaFail);
  s = RunTask(client, client.Send(zvWireDatabaseTableRestructure2(db, u"Items", u"", *wider, mapping)));
  EXPECT_EQ(0, s.Code) << zvStringToUtf8(s.Message);
  EXPECT_EQ(200, s.Written);
  // The table has longer records from here on, so every later read passes this length instead of
  // RecordLength.
  const auto widerLength = static_cast<uint16_t>(wider->FieldsDescriptor()->RecordLength());
  EXPECT_EQ(all, IDs(client, db, u"Items", u"ByID", widerLength));

  // 540: backup into a second database in another folder.
  const TzvBaseID second = OpenDatabase(client, DataFolder() + "/db2");
  ASSERT_NE(0u, second);
  s = RunTask(client, client.Send(zvWireDatabaseTableBackup(db, u"Items", u"", second)));
  EXPECT_EQ(0, s.Code) << zvStringToUtf8(s.Message);
  EXPECT_EQ(200, s.Written);
  // Read without an index, so no order is assumed; the IDs are sorted before they are compared.
  std::vector<int32_t> copied = IDs(client, second, u"Items", u"", widerLength);
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(all, copied);

  // 1818: recovery into "Items_Recovered" and "Items_Failed".
  s = RunTask(client, client.Send(zvWireDatabaseTable2(zvnmDatabaseTableRecover2, db, u"Items")));
  EXPECT_EQ(0, s.Code) << zvStringToUtf8(s.Message);
  // Without this check the next one could pass on two zeros or on the two -1 defaults.
  EXPECT_GT(s.Total, 0);
  EXPECT_EQ(s.Total, s.Read);
  EXPECT_EQ(all, IDs(client, db, u"Items_Recovered", u"ByID", widerLength));
  // An empty list would also come from a failed open, but OpenCursor reports that by itself.
  EXPECT_TRUE(IDs(client, db, u"Items_Failed", u"", widerLength).empty());

  EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(second)).Code);
  EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(db)).Code);
  client.LogOut();
}
