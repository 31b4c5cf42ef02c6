// The database block's transaction, table and maintenance requests and the rest of the block over loopback TCP:
// zv_wire_server runs as a child process and the wire test client sends them with the database builders. A client
// registers an alias with the enforce flag, opens the database by it, builds a table (Int32 ID with the unique index
// ByID, WideString(20) Name with ByName, FmtBCD(18,4) Amount) and runs transactions on it while a second session
// watches; every other handler of the block is reached through the real dispatch with a database ID that does not
// resolve.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvchChannelOpen.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvsdDataDictionary.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireServerFixture.h"

class zvtwWireDatabaseMessagesTest : public TzvWireServerFixture {
protected:
  void SetUp() override {
    Dict = TzvStorageRoad::NewDictionary();
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
  }

  // Logs in, registers the alias "Shop" (enforced) on the database folder (the first client) and opens the database by
  // the alias; answers its ID.
  TzvBaseID OpenShop(TzvWireClient& aClient, bool aFirst) {
    EXPECT_EQ(0, aClient.LogIn());
    TzvWireReply r = aClient.Send(zvWireSessionAliasAdd3(u"Shop", zvUtf8ToString(DatabaseFolder()), true));
    EXPECT_EQ(1, r.Calls);
    if (aFirst) {
      EXPECT_EQ(0u, r.Code);
    }
    r = aClient.Send(zvWireDatabaseOpen("Name", "Shop"));
    EXPECT_EQ(0u, r.Code);
    return r.Data.size() == 4 ? zvReadUInt32LE(r.Data.data()) : 0;
  }

  TzvBaseID OpenCursor(TzvWireClient& aClient, TzvBaseID aDatabase) {
    const TzvWireReply r = aClient.Send(zvWireCursorOpen4(aDatabase, u"Items", u"ByID", -1, 0));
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

  // 884 on ByID: the code of the read of aID.
  uint32_t ReadCode(TzvWireClient& aClient, TzvBaseID aCursor, int32_t aID) {
    return aClient.Send(zvWireCursorRecordGetForKey(aCursor, 1, Record(aID), false, RecordLength)).Code;
  }

  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
};

TEST_F(zvtwWireDatabaseMessagesTest, ATableBuiltOverTheWireTakesTransactionsASecondSessionSees) {
  StartServer(false);
  TzvWireClient writer(Server.Port());
  const TzvBaseID db = OpenShop(writer, true);
  ASSERT_NE(0u, db);

  // The build: persistent, without password; a second build of the name fails unless it overwrites.
  TzvWireReply r = writer.Send(zvWireDatabaseTableBuild(db, u"Items", *Dict));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmDatabaseTableBuild, r.MsgID);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_NE(0u, writer.Send(zvWireDatabaseTableBuild(db, u"Items", *Dict)).Code);
  r = writer.Send(zvWireDatabaseTablePacked(zvnmDatabaseTableExists, db, "Items"));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>{1}, r.Data);
  r = writer.Send(zvWireDatabaseID(zvnmDatabaseTableGetList, db));
  ASSERT_EQ(0u, r.Code);
  {
    TzvWireTypedReader reader(r.Data);
    TzvStringList names;
    reader.R().ReadStrings(names);
    ASSERT_EQ(1, names.Count());
    EXPECT_EQ(u"Items", names.Get(0));
    EXPECT_TRUE(reader.Done());
  }

  TzvWireClient watcher(Server.Port());
  const TzvBaseID otherDb = OpenShop(watcher, false);
  ASSERT_NE(0u, otherDb);
  const TzvBaseID cursor = OpenCursor(writer, db);
  const TzvBaseID otherCursor = OpenCursor(watcher, otherDb);
  ASSERT_NE(0u, cursor);
  ASSERT_NE(0u, otherCursor);

  // Committed: the second session finds the record. The outermost level is 0; without a transaction the level
  // request fails and still answers four zero bytes.
  ASSERT_EQ(0u, writer.Send(zvWireDatabaseTransactionStart(db, true, false)).Code);
  ASSERT_EQ(0u, writer.Send(zvWireDatabaseTransactionStart(db)).Code);
  r = writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionGetLevel, db));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  EXPECT_EQ(1u, zvReadUInt32LE(r.Data.data()));
  ASSERT_EQ(0u, writer.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(1))).Code);
  ASSERT_EQ(0u, writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionCommit, db)).Code);
  ASSERT_EQ(0u, writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionCommit, db)).Code);
  r = writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionGetLevel, db));
  EXPECT_EQ(uint32_t(zvrcNoTransactionInProgress), r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  EXPECT_EQ(0u, ReadCode(watcher, otherCursor, 1));

  // Rolled back: neither session finds it.
  ASSERT_EQ(0u, writer.Send(zvWireDatabaseTransactionStart(db)).Code);
  ASSERT_EQ(0u, writer.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(2))).Code);
  ASSERT_EQ(0u, writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionRollback, db)).Code);
  EXPECT_NE(0u, ReadCode(watcher, otherCursor, 2));
  EXPECT_NE(0u, ReadCode(writer, cursor, 2));

  // 514 with the writer's cursor starts a transaction; with the watcher's cursor it is refused and starts none.
  r = writer.Send(zvWireDatabaseTransactionStartWith(db, false, false, {otherCursor}));
  EXPECT_EQ(uint32_t(zvrcInvalidHandle), r.Code);
  r = writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionGetLevel, db));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  ASSERT_EQ(0u, writer.Send(zvWireDatabaseTransactionStartWith(db, false, false, {cursor})).Code);
  ASSERT_EQ(0u, writer.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(3))).Code);
  ASSERT_EQ(0u, writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionCommit, db)).Code);
  EXPECT_EQ(0u, ReadCode(watcher, otherCursor, 3));
}

// Every handler of the block answers through the real dispatch; a database that does not resolve gives 9990 with the
// fixed-size replies at full size and zero-filled.
TEST_F(zvtwWireDatabaseMessagesTest, EveryHandlerAnswersAnUnknownDatabaseWith9990) {
  StartServer(false);
  TzvWireClient client(Server.Port());
  ASSERT_EQ(0, client.LogIn());
  const TzvBaseID none = 0x7777;
  TzvFieldDescriptor* field = Dict->FieldsDescriptor()->FieldDescriptor(0);
  struct TCase {
    TzvWireRequest Request;
    size_t DataSize;
  };
  std::vector<TCase> cases;
  for (TzvMsgID id : {zvnmDatabaseTransactionCommit, zvnmDatabaseTransactionRollback, zvnmDatabaseTransactionCorrupted,
                      zvnmDatabaseGetChangedTables, zvnmDatabaseGetPath, zvnmDatabaseGetPath3})
    cases.push_back({zvWireDatabaseID(id, none), 0});
  cases.push_back({zvWireDatabaseID(zvnmDatabaseTransactionGetLevel, none), 4});
  cases.push_back({zvWireDatabaseID(zvnmDatabaseGetFreeSpace, none), 8});
  cases.push_back({zvWireDatabaseTransactionStart(none), 0});
  cases.push_back({zvWireDatabaseTransactionStartWith(none, false, false, {}), 0});
  cases.push_back({zvWireDatabaseTableBuild(none, u"T", *Dict), 0});
  cases.push_back({zvWireDatabaseTableRestructure(none, u"T", *Dict, {u"A=B", u"C"}), 4});
  {
    TzvTableMapperDescriptor mapper;
    mapper.AddRecordMapper(&TzvRecordMapperDescriptor::zvClassInfo);
    cases.push_back({zvWireDatabaseTableRestructure2(none, u"T", u"pw", *Dict, mapper), 4});
  }
  for (TzvMsgID id : {zvnmDatabaseTablePack, zvnmDatabaseTableRebuildIndex})
    cases.push_back({zvWireDatabaseTablePacked(id, none, "T", "I", 1, true), 4});
  for (TzvMsgID id : {zvnmDatabaseTableDropIndex, zvnmDatabaseTableRename, zvnmDatabaseTableDelete,
                      zvnmDatabaseTableEmpty, zvnmDatabaseTableRecover, zvnmDatabaseTableGetDictionary})
    cases.push_back({zvWireDatabaseTablePacked(id, none, "T", "I", 1, true), 0});
  cases.push_back({zvWireDatabaseTablePacked(zvnmDatabaseTableExists, none, "T"), 1});
  cases.push_back({zvWireDatabaseTableChangePassword(none, u"T", u"a", u"b"), 0});
  cases.push_back({zvWireDatabaseTableBackup(none, u"T", u"", none), 4});
  cases.push_back({zvWireDatabaseTableVerifyChecksum(none, u"T", u"", false, true), 4});
  cases.push_back({zvWireDatabaseTableAddField(none, u"T", *field), 0});
  cases.push_back({zvWireDatabaseTableAutoIncGet(none, u"T", true, u"pw"), 4});
  cases.push_back({zvWireDatabaseTableStreamRead(none, u"T", u"", u"S"), 0});
  cases.push_back({zvWireDatabaseTableStreamWrite(none, u"T", u"", u"S", {1, 2, 3}), 0});
  for (TzvMsgID id : {zvnmDatabaseTablePack2, zvnmDatabaseTableRecover2})
    cases.push_back({zvWireDatabaseTable2(id, none, u"T"), 4});
  for (TzvMsgID id : {zvnmDatabaseTableDelete2, zvnmDatabaseTableEmpty2, zvnmDatabaseTableGetDictionary2})
    cases.push_back({zvWireDatabaseTable2(id, none, u"T"), 0});
  cases.push_back({zvWireDatabaseTable2(zvnmDatabaseTableExists2, none, u"T"), 1});
  cases.push_back({zvWireDatabaseTableIndex2(zvnmDatabaseTableRebuildIndex2, none, u"T", u"", u"I", 1), 4});
  cases.push_back({zvWireDatabaseTableIndex2(zvnmDatabaseTableDropIndex2, none, u"T", u"", u"I", 1), 0});
  cases.push_back({zvWireDatabaseTableRename2(none, u"T", u"U"), 0});
  cases.push_back({zvWireDatabaseTableGetDictionaryCached(none, u"T", u"", true, TzvGuid{}, 3), 0});
  cases.push_back({zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, none, 100), 4});
  cases.push_back({zvWireDatabaseTimeout(zvnmDatabaseSetTimeout, none, 100), 0});
  cases.push_back({zvWireDatabaseStatementExecDirect(none, u"select 1"), 0});
  for (TzvMsgID id : {zvnmDatabaseOptionClear, zvnmDatabaseOptionSet, zvnmDatabaseOptionGet,
                      zvnmDatabaseOptionGetEffective, zvnmDatabaseOptionList, zvnmDatabaseOptionListEffective})
    cases.push_back({zvWireDatabaseOption(id, none, u"N", u"V"), 0});
  for (const TCase& c : cases) {
    const TzvWireReply r = client.Send(c.Request);
    EXPECT_EQ(1, r.Calls) << c.Request.MsgID;
    EXPECT_EQ(c.Request.MsgID, r.MsgID);
    EXPECT_EQ(uint32_t(zvrcInvalidHandle), r.Code) << c.Request.MsgID;
    EXPECT_EQ(std::vector<uint8_t>(c.DataSize, 0), r.Data) << c.Request.MsgID;
  }
  // 547 writes its list markers after a failure too.
  TzvWireReply r = client.Send(zvWireDatabaseID(zvnmDatabaseTableGetList, none));
  EXPECT_EQ(uint32_t(zvrcInvalidHandle), r.Code);
  {
    TzvWireTypedReader reader(r.Data);
    TzvStringList names;
    reader.R().ReadStrings(names);
    EXPECT_EQ(0, names.Count());
    EXPECT_TRUE(reader.Done());
  }
  // 533 with and without its leading pair, 548 without its leading password.
  {
    TzvWireTyped t;
    t.Integer(static_cast<int32_t>(none)).String(u"T");
    Dict->IndicesDescriptor()->IndexDescriptor(0)->SaveStandalone(t.Writer(), 47500);
    EXPECT_EQ(uint32_t(zvrcInvalidHandle), client.Send({zvnmDatabaseTableAddIndex, t.Bytes()}).Code);
  }
  EXPECT_EQ(uint32_t(zvrcInvalidHandle),
            client
                .Send(zvWireDatabaseTableAddIndex(none, u"T", *Dict->IndicesDescriptor()->IndexDescriptor(0), true,
                                                  u"pw", true))
                .Code);
  r = client.Send(zvWireDatabaseTableAutoIncGet(none, u"T"));
  EXPECT_EQ(uint32_t(zvrcInvalidHandle), r.Code);
  EXPECT_EQ(4u, r.Data.size());
  // 609: the outcome travels as the first value; the database does not resolve.
  {
    TzvWireTyped t;
    t.Integer(static_cast<int32_t>(none)).Integer(0);
    r = client.Send({zvnmDatabaseChannelOpen, t.Bytes()});
    EXPECT_EQ(0u, r.Code);
    TzvWireTypedReader reader(r.Data);
    EXPECT_EQ(zvchE_HANDLE, reader.R().ReadInteger());
  }
  // A packed request shorter than its last field.
  EXPECT_EQ(uint32_t(zvrcInvalidParameter),
            client.Send(zvWireRaw(zvnmDatabaseTableRebuildIndex, {1, 0, 0, 0, 0})).Code);
}

// A restructure over the wire runs as a task on the real engine: the reply carries the task's ID at once, the task
// messages follow it to its end. Mappings that leave the required "ID" unmapped end the task with the target's
// validation code (9732) and leave the table as it was; mappings of every field give the table the new field.
TEST_F(zvtwWireDatabaseMessagesTest, ARestructureRunsAsATaskTheClientFollows) {
  // The client reads dictionaries back: their classes must be known here too, while the test runs.
  zvsdRegisterDictionaryClasses();
  struct TUnregister {
    ~TUnregister() { zvsdUnregisterDictionaryClasses(); }
  } unregister;
  StartServer(false);
  TzvWireClient client(Server.Port());
  const TzvBaseID db = OpenShop(client, true);
  ASSERT_NE(0u, db);
  ASSERT_EQ(0u, client.Send(zvWireDatabaseTableBuild(db, u"Items", *Dict)).Code);
  const TzvBaseID cursor = OpenCursor(client, db);
  ASSERT_NE(0u, cursor);
  for (int32_t id = 1; id <= 3; ++id)
    ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(id))).Code);
  ASSERT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);

  auto changed = TzvStorageRoad::NewDictionary();
  changed->FieldsDescriptor()->AddField(u"Note", u"", TzvFieldType::zvtWideString, 20, 0, false);
  // Runs the restructure with aMappings; the task's result code.
  auto restructure = [&](const std::vector<TzvString>& aMappings) -> uint32_t {
    TzvWireReply r = client.Send(zvWireDatabaseTableRestructure(db, u"Items", *changed, aMappings));
    EXPECT_EQ(4u, r.Data.size());
    EXPECT_EQ(0u, r.Code);
    if (r.Code != 0 || r.Data.size() != 4) return r.Code;
    const TzvBaseID task = zvReadUInt32LE(r.Data.data());
    EXPECT_NE(0u, task);
    // The packed status: the error code at 20, the finished flag at 25.
    bool finished = false;
    for (int i = 0; i < 600 && !finished; ++i) {
      r = client.Send(zvWireDatabaseID(zvnmTaskGetStatus, task));
      EXPECT_EQ(0u, r.Code);
      if (r.Code != 0 || r.Data.size() != 26) return 0xFFFFFFFFu;
      finished = r.Data[25] != 0;
      if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(finished) << "the task did not end within 30 seconds";
    EXPECT_EQ(0u, client.Send(zvWireDatabaseID(zvnmTaskClose, task)).Code);
    return zvReadUInt32LE(r.Data.data() + 20);
  };
  auto fieldCount = [&]() -> int32_t {
    const TzvWireReply r = client.Send(zvWireDatabaseTable2(zvnmDatabaseTableGetDictionary2, db, u"Items"));
    EXPECT_EQ(0u, r.Code);
    if (r.Code != 0) return -1;
    TzvDataDictionary back;
    TzvWireTypedReader reader(r.Data);
    back.ReadFromReader(reader.R());
    return back.FieldsDescriptor()->FieldCount();
  };
  EXPECT_EQ(uint32_t(zvrcFieldRequired), restructure({u"Note=Name"}));
  EXPECT_EQ(3, fieldCount());
  EXPECT_EQ(0u, restructure({u"ID=ID", u"Name=Name", u"Amount=Amount", u"Note=Name"}));
  EXPECT_EQ(4, fieldCount());
}
