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

// The body of a parameter set (1027, format 2) with Int32 inputs is written straight into its bytes: byte for byte
// what the typed value stream's writer makes of the same values, for integers of every width (the statement, the
// count and each value) and for names of one and two digits; and it reads back as those values. Written into one
// kept request after each other, in the table's order and back, every case's body is exactly its own (a longer body
// before it leaves nothing behind).
TEST(zvtwWireStatementSetInt32Params, WritesTheBytesOfTheTypedStreamsWriter) {
  const auto written = [](TzvBaseID aStatement, const std::vector<int32_t>& aValues) {
    TzvWireTyped t;
    t.Integer(static_cast<int32_t>(aStatement)).Integer(static_cast<int32_t>(aValues.size())).Integer(2);
    for (size_t i = 0; i < aValues.size(); ++i) {
      t.String(u":" + zvUtf8ToString(std::to_string(i + 1))).Integer(int32_t(TzvParamType::zvptInput));
      t.Integer(int32_t(TzvFieldType::zvtInt32)).Integer(4);
      uint8_t le[4];
      zvWriteInt32LE(le, aValues[i]);
      t.Writer().WriteListBegin();
      t.Writer().Write(le, 4);
      t.Writer().WriteListEnd();
    }
    return t.Bytes();
  };
  std::vector<int32_t> twelve;
  for (int32_t i = 0; i < 12; ++i)
    twelve.push_back(i * 40000 - 200000);
  const struct {
    TzvBaseID statement;
    std::vector<int32_t> values;
  } cases[] = {
      {1, {}},
      {7, {0}},
      {127, {-1, 127, -128}},
      {128, {128, -129, 32767, -32768}},
      {32767, {32768, -32769, INT32_MAX, INT32_MIN}},
      {40000, {1}},
      {0xFFFF8000u, {2}},
      {0xFFFF7FFFu, {3}},
      {0x80000000u, twelve},
      {0xFFFFFFFFu, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "statement " << c.statement << ", " << c.values.size() << " values");
    const TzvWireRequest r = zvWireStatementSetInt32Params(c.statement, c.values);
    EXPECT_EQ(zvnmStatementSetParams, r.MsgID);
    EXPECT_EQ(written(c.statement, c.values), r.Body);
    TzvWireTypedReader reader(r.Body);
    EXPECT_EQ(static_cast<int32_t>(c.statement), reader.R().ReadInteger());
    EXPECT_EQ(static_cast<int32_t>(c.values.size()), reader.R().ReadInteger());
    EXPECT_EQ(2, reader.R().ReadInteger());
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(u":" + zvUtf8ToString(std::to_string(i + 1)), reader.R().ReadString());
      EXPECT_EQ(int32_t(TzvParamType::zvptInput), reader.R().ReadInteger());
      EXPECT_EQ(int32_t(TzvFieldType::zvtInt32), reader.R().ReadInteger());
      EXPECT_EQ(4, reader.R().ReadInteger());
      reader.R().ReadListBegin();
      uint8_t le[4];
      reader.R().Read(le, 4);
      reader.R().ReadListEnd();
      EXPECT_EQ(c.values[i], zvReadInt32LE(le));
    }
    EXPECT_TRUE(reader.Done());
  }
  TzvWireRequest kept{zvnmCursorClose, std::vector<uint8_t>(300, 0xEE)};
  for (int pass = 0; pass < 2; ++pass)
    for (size_t k = 0; k < std::size(cases); ++k) {
      const auto& c = cases[pass == 0 ? k : std::size(cases) - 1 - k];
      SCOPED_TRACE(testing::Message() << "kept, statement " << c.statement << ", " << c.values.size() << " values");
      zvWireStatementSetInt32ParamsInto(kept, c.statement, c.values.data(), c.values.size());
      EXPECT_EQ(zvnmStatementSetParams, kept.MsgID);
      EXPECT_EQ(written(c.statement, c.values), kept.Body);
    }
}

// The execution (1026), the batch read (901) and the close (1023) the bench client builds per execution are written
// in place: byte for byte their packed fields, for values at the ends of each field's range.
TEST(zvtwWirePackedRequests, WrittenInPlaceAsTheirPackedFields) {
  const uint32_t ids[] = {0, 1, 0x7F, 0x80, 0x12345678u, 0x80000000u, 0xFFFFFFFFu};
  const int32_t counts[] = {0, -1, 1, 255, 256, INT32_MAX, INT32_MIN};
  const uint8_t bytes[] = {0, 1, 0x10, 0x80, 0xFF};
  for (const uint32_t id : ids) {
    SCOPED_TRACE(testing::Message() << "id " << id);
    const TzvWireRequest close = zvWireCursorClose(id);
    EXPECT_EQ(zvnmCursorClose, close.MsgID);
    EXPECT_EQ(TzvWirePacked().UInt32(id).Bytes(), close.Body);
    for (const uint8_t b : bytes) {
      const TzvWireRequest exec = zvWireStatementExec(id, b);
      EXPECT_EQ(zvnmStatementExec, exec.MsgID);
      EXPECT_EQ(TzvWirePacked().UInt32(id).Byte(b).Bytes(), exec.Body);
      for (const int32_t cutoff : counts)
        for (const int32_t most : {counts[0], counts[3], counts[5], counts[6]}) {
          const TzvWireRequest read = zvWireCursorRecordGetBatch2(id, cutoff, most, b);
          EXPECT_EQ(zvnmCursorRecordGetBatch2, read.MsgID);
          EXPECT_EQ(TzvWirePacked().UInt32(id).Int32(cutoff).Int32(most).Byte(b).Bytes(), read.Body);
        }
    }
  }
}
