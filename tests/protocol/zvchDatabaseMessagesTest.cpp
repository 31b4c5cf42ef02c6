// The session's database opens (289, 290), the database close (767, 8703) and the request view, served through the
// loopback transport by a real engine session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "zvchProtocolFixture.h"
#include "zvllException.h"
#include "zvsdDatabase.h"

// Each test builds a request body byte by byte, sends it through the fixture and compares the
// reply's code, message ID and data with what is expected. It then checks the server side
// separately by resolving the database ID in a session, so a reply that claims success without an
// open database, or a refusal that still changed something, shows up. The request view tests
// further down need no session: they read fixed byte arrays and hand-made messages directly.
class zvchDatabaseMessagesTest : public TzvProtocolFixture {
protected:
  // Writes the typed fields in the order the request carries them: the context ID comes third,
  // ahead of the modes. A context ID of 0 asks for a database with its own transaction context.
  // The body is built in full even for values the server refuses, such as an open mode of 77.
  std::vector<uint8_t> Open2Body(const TzvString& aAliasType, const TzvString& aAlias, int32_t aTransContextID,
                                 int32_t aOpenMode = 2, int32_t aShareMode = 1, int32_t aTimeout = 1000) {
    TzvProtocolBody b;
    b.W().WriteString(aAliasType);
    b.W().WriteString(aAlias);
    b.W().WriteInteger(aTransContextID);
    b.W().WriteInteger(aOpenMode);
    b.W().WriteInteger(aShareMode);
    b.W().WriteInteger(aTimeout);
    return b.Bytes();
  }

  // Resolves the ID as a database of the given session, 0 standing for the fixture's own. The
  // lookup's result is dropped on purpose: db starts as null, so a null return is how the tests
  // see that the ID names no database there.
  TzvAbstractDatabase* Database(TzvBaseID aID, TzvSessionID aSessionID = 0) {
    TzvAbstractDatabase* db = nullptr;
    TzvAbstractServerObject::LookupByID(aSessionID != 0 ? aSessionID : SessionID, aID, db);
    return db;
  }
};

TEST_F(zvchDatabaseMessagesTest, PackedOpenAnswersTheIdAndARequestOnItWorks) {
  const TzvBaseID db = OpenDatabase();
  ASSERT_NE(0u, db);
  ASSERT_NE(nullptr, Database(db));
  TzvString path;
  EXPECT_EQ(0, Database(db)->GetPath(path));
  // The close under both of its ids: each replies under its own id, without data.
  TzvProtocolReply r = Send(zvnmDatabaseClose, IDBody(db));
  EXPECT_EQ(zvnmDatabaseClose, r.MsgID);
  EXPECT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(nullptr, Database(db));
  // The first close removed the object, so the same ID no longer resolves: 9990, not a second
  // success.
  r = Send(zvnmDatabaseClose, IDBody(db));
  EXPECT_EQ(9990u, r.Code);
  // The first database is gone, so the other close ID needs a newly opened one.
  const TzvBaseID db2 = OpenDatabase();
  r = Send(zvnmDatabaseCloseV1, IDBody(db2));
  EXPECT_EQ(zvnmDatabaseCloseV1, r.MsgID);
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(nullptr, Database(db2));
}

TEST_F(zvchDatabaseMessagesTest, AFailedOpenStillAnswersFourZeroBytes) {
  struct TCase {
    const char* what;
    std::string aliasType, alias;
    // 0 does not mean success here. It marks a case where any nonzero code will do, and the loop
    // below branches on it.
    uint32_t code;
  } cases[] = {
      {"outside the data folders", "Path", (std::filesystem::path(Temp.Path()) / "outside").string(), 9219},
      {"unknown alias", "Alias", "NoSuchAlias", 0},
  };
  for (const TCase& c : cases) {
    const TzvProtocolReply r = Send(zvnmSessionDatabaseOpen, OpenBody(c.aliasType, c.alias));
    EXPECT_EQ(1, r.Calls) << c.what;
    if (c.code != 0)
      EXPECT_EQ(c.code, r.Code) << c.what;
    else
      EXPECT_NE(0u, r.Code) << c.what;
    // The packed reply has a fixed size, so a failure sends the database ID as 0 in four bytes
    // instead of leaving it out.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data) << c.what;
  }
  // An unknown session: 9990, still the full packed reply.
  const TzvProtocolReply r = Send(zvnmSessionDatabaseOpen, OpenBody("Path", DbPath()), 0x7777);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
}

TEST_F(zvchDatabaseMessagesTest, TypedOpenWithAndWithoutATransactionContext) {
  const TzvString path = zvUtf8ToString(DbPath());
  // No context: True, the database's own context, the database.
  TzvProtocolReply r = Send(zvnmSessionDatabaseOpen2, Open2Body(u"Path", path, 0));
  ASSERT_EQ(0u, r.Code);
  {
    TzvStaticMemoryStream s(r.Data.data(), static_cast<int32_t>(r.Data.size()));
    TzvReader reader(s);
    // The flag tells the client what follows: True means a context ID comes before the database
    // ID, False means the database ID comes alone. Reading the two integers in the other order
    // would swap the IDs.
    EXPECT_TRUE(reader.ReadBoolean());
    const auto ctx = static_cast<TzvBaseID>(reader.ReadInteger());
    const auto db = static_cast<TzvBaseID>(reader.ReadInteger());
    TzvAbstractDatabase* database = Database(db);
    ASSERT_NE(nullptr, database);
    ASSERT_NE(nullptr, database->TransContext());
    EXPECT_EQ(database->TransContext()->RemoteID(), ctx);
  }
  // A context of the session: False and the database only.
  TzvAbstractSession* session = nullptr;
  ASSERT_EQ(0, TzvAbstractSession::LookupByID(SessionID, session));
  TzvAbstractTransContext* context = nullptr;
  ASSERT_EQ(0, session->TransContextCreate(context, 1000));
  r = Send(zvnmSessionDatabaseOpen2, Open2Body(u"Path", path, static_cast<int32_t>(context->RemoteID())));
  ASSERT_EQ(0u, r.Code);
  {
    TzvStaticMemoryStream s(r.Data.data(), static_cast<int32_t>(r.Data.size()));
    TzvReader reader(s);
    EXPECT_FALSE(reader.ReadBoolean());
    const auto db = static_cast<TzvBaseID>(reader.ReadInteger());
    ASSERT_NE(nullptr, Database(db));
    // Pointer equality shows that the database joined the very context that was passed, not a new
    // one with the same settings.
    EXPECT_EQ(context, Database(db)->TransContext());
    EXPECT_EQ(s.Size(), s.Position()) << "nothing more";
  }
  // An unresolved context (and another session's context) fail before the open: no database, no data.
  const int32_t before = session->DatabaseCount();
  // The first session already holds the databases opened above, so its count is compared with the
  // earlier value, while the new session must stay at 0.
  TzvSessionID other = LogIn();
  TzvAbstractSession* otherSession = nullptr;
  ASSERT_EQ(0, TzvAbstractSession::LookupByID(other, otherSession));
  for (int32_t ctx : {0x5555, static_cast<int32_t>(context->RemoteID())}) {
    // 0x5555 is sent by the session itself and names nothing. The second pass sends a live context
    // ID, but from the session that does not own it. Both must look the same to the client.
    r = Send(zvnmSessionDatabaseOpen2, Open2Body(u"Path", path, ctx), ctx == 0x5555 ? SessionID : other);
    EXPECT_EQ(9990u, r.Code);
    EXPECT_TRUE(r.Data.empty());
  }
  EXPECT_EQ(before, session->DatabaseCount());
  EXPECT_EQ(0, otherSession->DatabaseCount());
  // A path outside the data folders.
  r = Send(zvnmSessionDatabaseOpen2,
           Open2Body(u"Path", zvUtf8ToString((std::filesystem::path(Temp.Path()) / "outside").string()), 0));
  EXPECT_EQ(9219u, r.Code);
  EXPECT_TRUE(r.Data.empty());
}

TEST_F(zvchDatabaseMessagesTest, AnotherSessionsDatabaseIdIsRefusedWithoutAnEngineCall) {
  const TzvBaseID db = OpenDatabase();
  const TzvSessionID other = LogIn();
  // The ID is live, but it is sent from a session that does not own it, and the answer is the same
  // 9990 as for an ID that does not exist.
  TzvProtocolReply r = Send(zvnmDatabaseClose, IDBody(db), other);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_NE(nullptr, Database(db)) << "still open";
  // The session ID as a database ID: another kind of object.
  r = Send(zvnmDatabaseClose, IDBody(SessionID));
  EXPECT_EQ(9990u, r.Code);
  TzvAbstractSession* s = nullptr;
  // The refused close must not have ended the session whose ID it carried.
  EXPECT_EQ(0, TzvAbstractSession::LookupByID(SessionID, s));
}

// Unlike a failed open, which answers four zero bytes, a body that cannot be read answers no data
// at all, because the refusal comes before the reply is built.
TEST_F(zvchDatabaseMessagesTest, BodiesShorterThanTheirFieldsAreRefusedWith9986AndNoData) {
  const TzvBaseID db = OpenDatabase();
  std::vector<uint8_t> open = OpenBody("Path", DbPath());
  std::vector<uint8_t> longLength = open;
  longLength[0] = 255; // fits the capacity: accepted as a (wrong) alias type
  std::vector<uint8_t> badMode = open;
  // Offset 512 is the open mode: the two names before it take 256 bytes each, a length byte and
  // room for 255 characters.
  badMode[512] = 9;
  struct TCase {
    const char* what;
    TzvMsgID id;
    std::vector<uint8_t> body;
  } cases[] = {
      {"289 without its time-out", zvnmSessionDatabaseOpen, std::vector<uint8_t>(open.begin(), open.begin() + 517)},
      {"289 empty", zvnmSessionDatabaseOpen, {}},
      {"289 with an open mode it does not have", zvnmSessionDatabaseOpen, badMode},
      {"767 with two bytes", zvnmDatabaseClose, {1, 2}},
      {"8703 empty", zvnmDatabaseCloseV1, {}},
      {"290 with a mode out of range", zvnmSessionDatabaseOpen2, Open2Body(u"Path", u"x", 0, 77)},
  };
  for (const TCase& c : cases) {
    const TzvProtocolReply r = Send(c.id, c.body);
    EXPECT_EQ(1, r.Calls) << c.what;
    EXPECT_EQ(9986u, r.Code) << c.what;
    EXPECT_TRUE(r.Data.empty()) << c.what;
  }
  EXPECT_NE(nullptr, Database(db)) << "nothing reached the engine";
  // 255 is the largest length the field can hold, so this body is well formed. Whatever then
  // fails, it must not be the size check.
  EXPECT_NE(9986u, Send(zvnmSessionDatabaseOpen, longLength).Code);
}

// ---- the request view ----------------------------------------------------------------------------------------------

TEST(zvchRequestView, EveryReadIsCheckedAgainstTheBody) {
  // The byte at offset n holds n + 1, so a value read from the wrong offset or in the wrong byte
  // order gives a visibly different number.
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  const TzvRequestView v(bytes, sizeof(bytes));
  EXPECT_EQ(0x04030201u, v.Cardinal(0));
  EXPECT_EQ(0x0201u, v.Word(0));
  EXPECT_EQ(int64_t(0x0908070605040302), v.Int64(1));
  // The last offset where four bytes still fit: 14 + 4 = 18. The bytes 0x0F, 0x10, 0x11 and 0x12
  // give 0x1211100F, lowest byte first.
  EXPECT_EQ(0x1211100Fu, v.Cardinal(14));
  // The cache info takes 16 bytes, so offset 2 is the last that fits in 18 and offset 3 is refused
  // below.
  const TzvRecordCacheInfo info = v.CacheInfo(2);
  EXPECT_EQ(int64_t(0x0A09080706050403), info.rciRefNr);
  // Turns a read into a comparable result: the code of the exception it throws, or 0 when it
  // returns normally.
  auto code = [](const std::function<void()>& aRead) -> TzvResult {
    try {
      aRead();
    } catch (const EzvBaseException& e) {
      return e.ErrorCode();
    }
    return 0;
  };
  struct TCase {
    const char* what;
    // The read is stored and run later inside the lambda above, so that a view whose constructor
    // throws is caught like a failing read.
    std::function<void()> read;
    TzvResult expected;
  } cases[] = {
      {"last byte", [&] { v.Byte(17); }, 0},
      {"past the end", [&] { v.Byte(18); }, 9986},
      {"negative offset", [&] { v.Byte(-1); }, 9986},
      {"integer across the end", [&] { v.Cardinal(15); }, 9986},
      {"last integer", [&] { v.Cardinal(14); }, 0},
      {"integer at a negative offset", [&] { v.Cardinal(-2); }, 9986},
      {"integer at the largest offset", [&] { v.Cardinal(INTPTR_MAX); }, 9986},
      {"word across the end", [&] { v.Word(17); }, 9986},
      {"byte of a message without data", [] { TzvRequestView(static_cast<const TzvDataMessage*>(nullptr)).Byte(0); },
       9986},
      {"negative size", [&] { TzvRequestView(bytes, -1); }, 9986},
      {"64-bit across the end", [&] { v.Int64(11); }, 9986},
      {"cache info across the end", [&] { v.CacheInfo(3); }, 9986},
      {"empty range at the end", [&] { v.Bytes(18, 0); }, 0},
      {"length past the end", [&] { v.Bytes(10, 9); }, 9986},
      {"huge length", [&] { v.Bytes(1, INTPTR_MAX); }, 9986},
      {"negative length", [&] { v.Bytes(1, -1); }, 9986},
      {"part past the end", [&] { v.Part(10, 9); }, 9986},
      {"read past a part", [&] { v.Part(4, 4).Byte(4); }, 9986},
      {"rest from past the end", [&] { v.From(19); }, 9986},
      {"short string past the end", [&] { v.ShortString(0, 255); }, 9986},
      {"short string longer than its capacity", [&] { v.ShortString(0, 0); }, 9986},
      {"short string inside", [&] { v.ShortString(0, 3); }, 0},
      {"record size 0", [] { TzvRequestView::CheckRecordSize(0, 100); }, 0},
      {"record size below the record", [] { TzvRequestView::CheckRecordSize(99, 100); }, 9986},
      {"record size of the record", [] { TzvRequestView::CheckRecordSize(100, 100); }, 0},
      {"record size 65536", [] { TzvRequestView::CheckRecordSize(65536, 100); }, 0},
      {"record size above 65536", [] { TzvRequestView::CheckRecordSize(65537, 100); }, 9986},
      {"bookmark 24 + 65536", [] { TzvRequestView::CheckBookmarkSize(24 + 65536); }, 0},
      {"bookmark above", [] { TzvRequestView::CheckBookmarkSize(24 + 65537); }, 9986},
      {"data without length", [] { TzvRequestView(nullptr, 4); }, 9986},
  };
  // The INTPTR_MAX cases are there for checks that add offset and size: that sum would overflow
  // and could seem to lie inside the body.
  for (const TCase& c : cases)
    EXPECT_EQ(c.expected, code(c.read)) << c.what;
  // Offset 1 holds the length 2, so the bytes 3 and 4 are the text. The capacity of 3 limits the
  // length but does not pad the result.
  EXPECT_EQ(u"\x03\x04", v.ShortString(1, 3)) << "length byte 2, then the characters";
  EXPECT_EQ(14, v.From(4).Size());
}

TEST(zvchRequestView, RawBytesAfterTypedValues) {
  TzvProtocolBody b;
  b.W().WriteInteger(int32_t(42));
  std::vector<uint8_t> body = b.Bytes();
  body.push_back(0xAB);
  body.push_back(0xCD);
  TzvDataMessage m;
  m.dmMsg = 801;
  // The message only points at the vector's bytes, so body must not grow or go away while the
  // readers below use it.
  m.dmData = body.data();
  m.dmDataLen = static_cast<intptr_t>(body.size());
  TzvCursorReader reader(&m);
  EXPECT_EQ(42, reader.CursorID);
  // The view begins where the reader stopped, after the typed integer, leaving the two raw bytes.
  // Read as a word, 0xAB 0xCD gives 0xCDAB.
  const TzvRequestView rest = TzvRequestView::After(&m, reader);
  ASSERT_EQ(2, rest.Size());
  EXPECT_EQ(0xCDABu, rest.Word(0));
  // A new reader starts again at the front of the same message, so each of the three reads the
  // leading 42 as its own ID.
  TzvDatabaseReader dbReader(&m);
  EXPECT_EQ(42, dbReader.DatabaseID);
  TzvTransContextReader tcReader(&m);
  EXPECT_EQ(42, tcReader.TransContextID);
}

TEST_F(zvchDatabaseMessagesTest, TwoSessionsServedAtOnceKeepTheirOwnDatabases) {
  const TzvSessionID sessions[2] = {SessionID, LogIn()};
  ASSERT_NE(0u, sessions[1]);
  // Both threads add to this count. The workers only count, and the test thread checks the sum
  // once both are done.
  std::atomic<int> failures{0};
  auto work = [&](TzvSessionID aSession, TzvSessionID aOther) {
    for (int i = 0; i < 40; ++i) {
      TzvProtocolReply open = Send(zvnmSessionDatabaseOpen, OpenBody("Path", DbPath()), aSession);
      // Without a four-byte ID there is nothing to close, so the round counts as one failure and
      // the closes are skipped.
      if (open.Code != 0 || open.Data.size() != 4) {
        ++failures;
        continue;
      }
      // The other session cannot close it; its own can.
      if (Send(zvnmDatabaseClose, open.Data, aOther).Code != 9990) ++failures;
      if (Send(zvnmDatabaseClose, open.Data, aSession).Code != 0) ++failures;
    }
  };
  // The async policy forces a thread for each worker. With the default policy the work could be
  // deferred, and the timed waits below would never report it ready.
  auto a = std::async(std::launch::async, work, sessions[0], sessions[1]);
  auto b = std::async(std::launch::async, work, sessions[1], sessions[0]);
  ASSERT_EQ(std::future_status::ready, a.wait_for(std::chrono::seconds(60)));
  ASSERT_EQ(std::future_status::ready, b.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(0, failures.load());
}
