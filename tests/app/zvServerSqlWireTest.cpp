// SQL text over TCP against zvServer as a child: a statement is allocated, prepared and executed through the wire
// messages, the replies carry the execute stream and the error texts, and statements stay private to their session;
// a table built over the wire is read back as variants through the wire helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "zvllEndian.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerProcessSupport.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

std::string zvsqwFirstLine(const std::string& aPath) {
  std::ifstream in(aPath);
  std::string line;
  std::getline(in, line);
  return line;
}

TzvBaseID zvsqwOpenedDatabase(const TzvWireReply& aReply) {
  TzvWireTypedReader reader(aReply.Data);
  reader.R().ReadBoolean();
  reader.R().ReadInteger();
  return static_cast<TzvBaseID>(reader.R().ReadInteger());
}

bool zvsqwContains(const std::vector<uint8_t>& aData, const std::string& aText) {
  return std::search(aData.begin(), aData.end(), aText.begin(), aText.end()) != aData.end();
}

} // namespace

class TzvServerSqlWireTest : public ::testing::Test {
protected:
  TzvsptFolder Folder;
};

TEST_F(TzvServerSqlWireTest, StatementsOverTcp) {
  const uint16_t port = zvsptFreePort();
  ASSERT_NE(port, 0);
  const std::string home = Folder.Home("sql", port);
  const std::string data = home + "/Data/sql";
  std::filesystem::create_directories(data);
  TzvsptChild server(Folder);
  ASSERT_TRUE(server.Start({"/INTERACTIVE", "/CONFIG:" + home}));
  ASSERT_TRUE(server.WaitForOutput("Stop the server with")) << server.Out() << server.Err();
  const std::string password = zvsqwFirstLine(home + "/$SYSTEM/initial-admin-password");
  ASSERT_FALSE(password.empty());

  TzvWireClient client(port);
  ASSERT_EQ(0, client.LogIn(u"Administrator", zvUtf8ToString(password)));
  const TzvWireReply opened = client.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(data)));
  ASSERT_EQ(0u, opened.Code);
  const TzvBaseID database = zvsqwOpenedDatabase(opened);

  // 577, 1025 "#L +;", 1026: the no-cursor reply with the one log line of the script.
  const TzvWireSqlResult logged = zvWireExecSql(client, database, u"#L +;");
  ASSERT_EQ(0u, logged.Code) << logged.Error;
  EXPECT_NE(0u, logged.Statement);
  EXPECT_EQ(0u, logged.Cursor);
  EXPECT_EQ(0, logged.RecordsRead);
  EXPECT_EQ(0, logged.RowsAffected);
  ASSERT_EQ(1u, logged.LogLines.size());
  EXPECT_EQ(0u, logged.LogLines[0].rfind("[000000] Engine version: 4.7500 ", 0)) << logged.LogLines[0];

  // A prepare error travels as its text.
  const TzvWireSqlResult bad = zvWireExecSql(client, database, u"#L ?");
  EXPECT_NE(0u, bad.Code);
  EXPECT_NE(std::string::npos, bad.Error.find("Syntax error at line 1 pos 4: ")) << bad.Error;

  // 578 with "]": the prepare phase and the invalid-token text.
  const TzvWireReply direct = client.Send(zvWireDatabaseStatementExecDirect(database, u"]"));
  EXPECT_NE(0u, direct.Code);
  ASSERT_FALSE(direct.Data.empty());
  EXPECT_EQ(1, direct.Data[0]) << "ended in the prepare phase";
  EXPECT_TRUE(zvsqwContains(direct.Data, "Invalid token: error at line 1 pos 1"));

  // 1026 on a statement never prepared: 10756.
  TzvWireReply allocated = client.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, database, 10000));
  ASSERT_EQ(0u, allocated.Code);
  const TzvBaseID fresh = zvReadUInt32LE(allocated.Data.data());
  EXPECT_EQ(10756u, client.Send(zvWireStatementExec(fresh, 0)).Code);

  // Another session cannot reach this session's statement.
  TzvWireClient other(port);
  ASSERT_EQ(0, other.LogIn(u"Administrator", zvUtf8ToString(password)));
  EXPECT_EQ(9990u, other.Send(zvWireStatementExec(logged.Statement, 0)).Code);
  EXPECT_EQ(9990u, other.Send(zvWireStatementPrepare(logged.Statement, -1, u"#L +;")).Code);
  other.LogOut();

  // A table built and filled over the wire, read back as variants through its cursor.
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict.FieldsDescriptor()->AddField(u"Amount", u"", TzvFieldType::zvtDouble, 0, 0, false);
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  ASSERT_EQ(0u, client.Send(zvWireDatabaseTableBuild(database, u"Items", dict)).Code);
  const TzvWireReply cursorReply = client.Send(zvWireCursorOpen4(database, u"Items", u"", -1, 0));
  ASSERT_EQ(0u, cursorReply.Code);
  TzvWireTypedReader cursorReader(cursorReply.Data);
  const auto cursor = static_cast<TzvBaseID>(cursorReader.R().ReadInteger());
  TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
  for (int32_t id = 1; id <= 3; ++id) {
    std::vector<uint8_t> record(fields->RecordLength() + 8u, 0);
    fields->InitRecord(record.data());
    const double amount = id * 1.5;
    fields->SetRecordField(0, record.data(), &id);
    fields->SetRecordField(1, record.data(), &amount);
    record.resize(fields->RecordLength());
    ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, record)).Code) << id;
  }
  const auto rows = zvWireReadRows(client, cursor, dict);
  ASSERT_EQ(3u, rows.size());
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(i + 1, rows[i][0].AsInt64());
    EXPECT_DOUBLE_EQ((i + 1) * 1.5, rows[i][1].AsDouble());
  }
  client.LogOut();
}
