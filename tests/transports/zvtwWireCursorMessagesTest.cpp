// The cursor opens, record, key and range requests reach their handlers over loopback TCP: zv_wire_server runs as a
// child process and the wire test client sends them with its builders. The server program builds no tables, so the
// open of a missing table fails plainly without data, and requests naming a cursor ID that does not resolve answer
// 9990 (the lock query with its one byte 0).
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvstMessages.h"
#include "zvtwWireServerFixture.h"

class zvtwWireCursorMessagesTest : public TzvWireServerFixture {};

TEST_F(zvtwWireCursorMessagesTest, CursorRequestsReachTheirHandlersOverTcp) {
  StartServer(false);
  TzvWireClient client(Server.Port());
  ASSERT_EQ(0, client.LogIn());
  TzvWireReply r = client.Send(zvWireDatabaseOpen("Path", DatabaseFolder()));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  const TzvBaseID db = zvReadUInt32LE(r.Data.data());

  // A failed open answers plainly (never multipart) and without data, even with the multipart option.
  r = client.Send(zvWireCursorOpen4(db, u"Missing", u"", -1, 3));
  EXPECT_EQ(1, r.Calls);
  EXPECT_EQ(zvnmDatabaseCursorOpen4, r.MsgID);
  EXPECT_NE(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());

  const TzvBaseID none = 0x7777;
  const std::vector<uint8_t> record(64, 0);
  const TzvWireRequest requests[] = {
      zvWireCursorRecordGet(zvnmCursorRecordGetNext, none, 0, 64),
      zvWireCursorRecordInsert(zvnmCursorRecordInsert2, none, record, 0, true),
      zvWireCursorRecordModify2(none, record, true, 64),
      zvWireCursorRecordDelete2(none, 64, 64),
      zvWireCursorRecordGetForKey(none, 1, record, false, 64),
      zvWireCursorRangeSet2(none, 1, record, false, {}, false, false, true, 64),
  };
  for (const TzvWireRequest& q : requests) {
    r = client.Send(q);
    EXPECT_EQ(1, r.Calls) << q.MsgID;
    EXPECT_EQ(9990u, r.Code) << q.MsgID;
  }
  r = client.Send(TzvWireRequest{zvnmCursorRecordIsLocked, TzvWirePacked().UInt32(none).Byte(2).Bytes()});
  EXPECT_EQ(9990u, r.Code);
  ASSERT_EQ(1u, r.Data.size());
  EXPECT_EQ(0u, r.Data[0]);
  // A truncated request: 9986.
  r = client.Send(zvWireRaw(zvnmCursorRecordGetNext, {1, 2, 3}));
  EXPECT_EQ(9986u, r.Code);
}
