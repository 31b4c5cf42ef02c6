// End to end over loopback TCP: the server executable zvServer runs as a child process (engine, command handler, TCP
// transport) and the wire test client registers, logs in, opens and closes a database and logs out, as a client
// program would. A zv_wire_server on the port zvServer holds shows that a server that cannot listen ends.
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvstMessages.h"
#include "zvtwWireServerFixture.h"

class zvtwWireEndToEndTest : public TzvWireServerFixture {};

// Without the secure option a log-in opens an engine session; 290 opens the database by path (typed reply: True,
// the database's own context, the database), 767 closes it, 289 opens it packed. A second client's session cannot be
// named by the first. After the log-out (type 22) a request naming the old session answers 9990, while the second
// client's session goes on.
TEST_F(zvtwWireEndToEndTest, ASessionOpensAndClosesADatabaseAndEndsWithTheLogOut) {
  StartServer(false);
  TzvWireClient client(Server.Port());
  ASSERT_EQ(0, client.Connect());
  EXPECT_NE(0u, client.RegistrationID());
  ASSERT_EQ(0, client.LogIn());
  const TzvSessionID session = client.Session();
  ASSERT_NE(0u, session);
  EXPECT_EQ(47500, client.ServerVersion());

  TzvWireReply r = client.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DatabaseFolder())));
  ASSERT_EQ(1, r.Calls);
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmSessionDatabaseOpen2, r.MsgID);
  TzvBaseID database = 0;
  {
    TzvWireTypedReader reader(r.Data);
    EXPECT_TRUE(reader.R().ReadBoolean()) << "the database's own transaction context";
    EXPECT_NE(0, reader.R().ReadInteger());
    database = static_cast<TzvBaseID>(reader.R().ReadInteger());
    EXPECT_TRUE(reader.Done());
  }
  ASSERT_NE(0u, database);

  r = client.Send(zvWireDatabaseClose(database));
  EXPECT_EQ(1, r.Calls);
  EXPECT_EQ(zvnmDatabaseClose, r.MsgID);
  EXPECT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(uint32_t(zvrcInvalidHandle), client.Send(zvWireDatabaseClose(database)).Code) << "closed already";

  // The packed open and an id nobody handles, answered by the dispatcher.
  r = client.Send(zvWireDatabaseOpen("Path", DatabaseFolder()));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  const TzvBaseID packed = zvReadUInt32LE(r.Data.data());
  EXPECT_NE(0u, packed);
  r = client.Send(zvWireRaw(15000));
  EXPECT_EQ(1, r.Calls);
  EXPECT_EQ(uint32_t(zvrcMessageUnrecognized), r.Code);

  // A second client with a session of its own.
  TzvWireClient other(Server.Port());
  ASSERT_EQ(0, other.LogIn());
  ASSERT_NE(0u, other.Session());
  EXPECT_NE(client.RegistrationID(), other.RegistrationID());
  // A session belongs to its registration: named by the first client it is unknown.
  r = client.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DatabaseFolder())), other.Session());
  EXPECT_EQ(uint32_t(zvrcInvalidHandle), r.Code) << "another registration's session";

  client.LogOut();
  EXPECT_EQ(0u, client.Session());
  for (const TzvWireRequest& request :
       {zvWireDatabaseClose(packed), zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DatabaseFolder()))}) {
    r = client.Send(request, session);
    EXPECT_EQ(1, r.Calls) << request.MsgID;
    EXPECT_EQ(uint32_t(zvrcInvalidHandle), r.Code) << request.MsgID;
  }
  // The registration stays: the client logs in again.
  ASSERT_EQ(0, client.LogIn());
  EXPECT_NE(0u, client.Session());

  r = other.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DatabaseFolder())));
  EXPECT_EQ(0u, r.Code) << "the other session goes on";
  other.LogOut();
  client.LogOut();
  client.Disconnect();
  other.Disconnect();
  StopServer();
}

// With the secure option (the shipped setting) a user the server does not know (it has only its first administrator)
// is refused with 10036 and no session opens; the registration itself is not refused, and a request naming no session answers 9990.
TEST_F(zvtwWireEndToEndTest, TheSecureServerRefusesTheLogIn) {
  StartServer(true);
  TzvWireClient client(Server.Port());
  ASSERT_EQ(0, client.Connect());
  EXPECT_NE(0u, client.RegistrationID());
  EXPECT_EQ(zvrcUnknownUserOrPassword, client.LogIn(u"wire", u"secret"));
  EXPECT_EQ(0u, client.Session());
  const TzvWireReply r = client.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DatabaseFolder())));
  EXPECT_EQ(1, r.Calls);
  EXPECT_EQ(uint32_t(zvrcInvalidHandle), r.Code);
  client.Disconnect();
  StopServer();
}

// A server that cannot start listening (a port taken by another listener) says so and exits non-zero; the fixture's
// process handle reports the missing port.
TEST_F(zvtwWireEndToEndTest, AServerWhosePortIsTakenEndsWithAnError) {
  StartServer(false);
  TzvWireServerProcess second;
  EXPECT_FALSE(second.Start(ZV_WIRE_SERVER, {"--data", DataFolder(), "--insecure", "--port",
                                             std::to_string(Server.Port())}));
  EXPECT_FALSE(second.Error().empty());
  StopServer();
}

// The sub-messages of a multipart reply: each length must be at least 12 and fit, and the parts fill the reply.
TEST(zvtwWireReplyParts, SplitsWellFormedRepliesAndRefusesBrokenLengths) {
  auto part = [](uint32_t aID, uint32_t aLength, uint32_t aResult, std::vector<uint8_t> aData) {
    std::vector<uint8_t> b(12);
    zvWriteUInt32LE(b.data(), aID);
    zvWriteUInt32LE(b.data() + 4, aLength);
    zvWriteUInt32LE(b.data() + 8, aResult);
    b.insert(b.end(), aData.begin(), aData.end());
    return b;
  };
  auto join = [](std::vector<std::vector<uint8_t>> aParts) {
    std::vector<uint8_t> all;
    for (auto& p : aParts)
      all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  std::vector<TzvWireReplyPart> parts;
  ASSERT_TRUE(zvWireReplyParts(join({part(801, 15, 0, {1, 2, 3}), part(0x80000000u | 802, 12, 9, {})}), parts));
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(801u, parts[0].ID);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), parts[0].Data);
  EXPECT_EQ(0x80000000u | 802, parts[1].ID);
  EXPECT_EQ(9u, parts[1].Result);
  EXPECT_TRUE(parts[1].Data.empty());
  EXPECT_TRUE(zvWireReplyParts({}, parts));
  EXPECT_TRUE(parts.empty());

  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } broken[] = {
      {"length below 12", part(1, 11, 0, {})},
      {"length past the end", part(1, 20, 0, {1, 2})},
      {"bytes left over", join({part(1, 12, 0, {}), {7, 7, 7}})},
      {"a length that wraps", part(1, 0xFFFFFFFFu, 0, {})},
  };
  for (const auto& c : broken)
    EXPECT_FALSE(zvWireReplyParts(c.bytes, parts)) << c.what;
}
