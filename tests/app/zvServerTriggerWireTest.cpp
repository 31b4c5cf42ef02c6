// Triggers over TCP against zvServer as a child: a trigger made by SQL fires for an SQL insert and for a
// navigational insert through a cursor, a failing trigger refuses the navigational insert with its error, and after
// a restart of the server the trigger fires from its stored tree.
#include <gtest/gtest.h>

#include <string>

#include "zvTestTempFolder.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsqlLogicWire.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"

namespace {

// The audit rows (ID of each) in order.
std::vector<int64_t> zvtrAudit(TzvSqlLogicWireTarget& aTarget) {
  const TzvSqlLogicOutcome read = aTarget.Run("SELECT n FROM audit ORDER BY n", true);
  EXPECT_EQ(read.Code, 0) << read.Error;
  std::vector<int64_t> ids;
  for (const auto& row : read.Rows) ids.push_back(row.at(0).AsInt64());
  return ids;
}

} // namespace

TEST(ServerTriggerWire, SqlAndNavigationalInsertsFireTheTriggerAlsoAfterARestart) {
  TzvTestTempFolder temp{"zvTriggerWire"};
  TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 10000};
  target.Open("trigger");
  ASSERT_NE(target.Database(), 0u) << target.OpenError();
  // A table built navigationally, so that the client knows its record layout.
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  ASSERT_EQ(0u, target.Client()->Send(zvWireDatabaseTableBuild(target.Database(), u"Items", dict)).Code);
  for (const char* sql :
       {"CREATE TABLE audit (n INTEGER)",
        "CREATE TRIGGER items_ins BEFORE INSERT ON Items BEGIN IF NEW.ID = 13 THEN INSERT INTO nosuch VALUES (1); "
        "END IF; INSERT INTO audit VALUES (NEW.ID); END",
        "INSERT INTO Items VALUES (1)"}) {
    const TzvSqlLogicOutcome made = target.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }
  TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
  const auto insert = [&](int32_t aId) {
    const TzvWireReply opened = target.Client()->Send(zvWireCursorOpen4(target.Database(), u"Items", u"", -1, 0));
    EXPECT_EQ(0u, opened.Code);
    TzvWireTypedReader reader(opened.Data);
    const auto cursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
    std::vector<uint8_t> record(fields->RecordLength() + 8u, 0);
    fields->InitRecord(record.data());
    fields->SetRecordField(0, record.data(), &aId);
    record.resize(fields->RecordLength());
    const TzvWireReply inserted = target.Client()->Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, record));
    target.Client()->Send(zvWireCursorClose(cursor));
    return inserted;
  };
  EXPECT_EQ(0u, insert(2).Code);
  EXPECT_EQ(zvtrAudit(target), (std::vector<int64_t>{1, 2}));
  // The failing trigger refuses the row with its converted error.
  const TzvWireReply refused = insert(13);
  EXPECT_NE(0u, refused.Code);
  // The code of the trigger's converted SQL error (the test client does not read reply texts).
  EXPECT_EQ(15520u, refused.Code);
  EXPECT_EQ(target.Run("SELECT COUNT(*) FROM Items WHERE ID = 13", true).Rows.at(0).at(0).AsInt64(), 0);

  ASSERT_TRUE(target.Restart([](const std::string&) {})) << target.OpenError();
  EXPECT_EQ(0u, insert(3).Code);
  const TzvSqlLogicOutcome again = target.Run("INSERT INTO Items VALUES (4)", false);
  EXPECT_EQ(again.Code, 0) << again.Error;
  EXPECT_EQ(zvtrAudit(target), (std::vector<int64_t>{1, 2, 3, 4}));
  target.Close();
}
