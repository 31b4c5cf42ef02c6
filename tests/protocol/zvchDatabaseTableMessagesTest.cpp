// The database block's transaction, table, maintenance, statement, path, time-out, option and channel requests,
// served through the loopback transport. Most run against a recording database double on a real session, which shows
// the engine call each request makes with its arguments; the transactions, the SQL-less statement requests and the
// maintenance of a missing table run on the real engine's database.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "zvchChannelOpen.h"
#include "zvchProtocolFixture.h"
#include "zvllException.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsrRecordingDatabase.h"

namespace {

// Builds the text of a log entry with several lines. The list ends each line with a line break,
// the last one too, so the result compares equal only to an entry that closes the same way.
TzvString zvDtmJoin(std::initializer_list<TzvString> aLines) {
  TzvStringList list;
  for (const TzvString& s : aLines)
    list.Add(s);
  return list.Text();
}

} // namespace

// Most tests follow one pattern: create a recording database on the session, set the values it
// should return, send a request, then compare both the reply and the text of the last recorded
// call. That text lists the arguments in order, so TablePack(T,) shows a table T with an empty
// password and TableExists(T,,F) one without access to system tables. Setting Result to a nonzero
// code makes the double's calls fail, and a call count that stays the same shows that a request
// was refused before it reached the engine.
class zvchDatabaseTableMessagesTest : public TzvProtocolFixture {
protected:
  void SetUp() override {
    TzvProtocolFixture::SetUp();
    // Each test gets a new dictionary, because some of them add fields or indexes to it before
    // writing it into a request.
    Dict = TzvServerTableHarness::NewDictionary();
  }

  // Runs the builder once on a fresh body and returns the bytes. The builder decides the order of
  // the values, and that order is the message layout under test.
  template <class F> std::vector<uint8_t> Typed(F&& aBuild) {
    TzvProtocolBody b;
    aBuild(b.W());
    return b.Bytes();
  }

  // A recording database on the session aSession (the fixture's by default).
  TzvRecordingDatabase* NewRecording(TzvSessionID aSession = 0) {
    TzvAbstractSession* s = nullptr;
    // A session that does not resolve gives null, which is why callers assert the pointer before
    // using it.
    if (TzvAbstractSession::LookupByID(aSession != 0 ? aSession : SessionID, s) != 0) return nullptr;
    return zvCreateServerObject<TzvRecordingDatabase>(s, nullptr, 1000u);
  }

  // The first-generation packed layout: database ID, first name at 4, second name at 260, index ID at 516; the names
  // are 8-bit bytes as given.
  static std::vector<uint8_t> Packed(TzvBaseID aDatabaseID, const std::string& aFirst, const std::string& aSecond = {},
                                     int32_t aIndexID = 0, size_t aSize = 520) {
    // The full 520 bytes are always filled and cut to aSize at the end, so a short body has
    // correct fields up to the cut and fails because of its length alone.
    std::vector<uint8_t> b(520, 0);
    zvWriteUInt32LE(b.data(), aDatabaseID);
    // The length is a single byte and the name must end before offset 260, so a name can have at
    // most 255 bytes.
    b[4] = static_cast<uint8_t>(aFirst.size());
    std::memcpy(b.data() + 5, aFirst.data(), aFirst.size());
    b[260] = static_cast<uint8_t>(aSecond.size());
    std::memcpy(b.data() + 261, aSecond.data(), aSecond.size());
    zvWriteUInt32LE(b.data() + 516, static_cast<uint32_t>(aIndexID));
    // 519 drops just the last byte of the index ID, 300 ends inside the second name, and 4 leaves
    // the database ID alone.
    b.resize(aSize);
    return b;
  }

  // Returns the log texts added while aWork ran. It counts the entries first and skips that many
  // afterwards, so it relies on the log only growing and on one text for each entry.
  std::vector<TzvString> Capture(const std::function<void()>& aWork) {
    const size_t before = Log->Entries().size();
    aWork();
    std::vector<TzvString> texts = LogTexts();
    return std::vector<TzvString>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
  }

  // Sets the option through the protocol rather than on the object, so the value takes the same
  // way in as a client's. A failed assertion here ends this helper, not the test that called it.
  void SetOption(TzvBaseID aDatabaseID, const TzvString& aName, const TzvString& aValue) {
    const TzvProtocolReply r = Send(zvnmDatabaseOptionSet, Typed([&](TzvWriter& w) {
                                      w.WriteInteger(static_cast<int32_t>(aDatabaseID));
                                      w.WriteString(aName);
                                      w.WriteString(aValue);
                                    }));
    ASSERT_EQ(0u, r.Code);
  }

  std::unique_ptr<TzvServerDataDict> Dict;
};

// ---- first-generation packed requests
// --------------------------------------------------------------------------------

TEST_F(zvchDatabaseTableMessagesTest, PackedRequestsReadTheirFieldsAtTheirOffsetsAndGiveTheEmptyPassword) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  const TzvBaseID id = db->RemoteID();
  // Values other than zero, so that a correct reply cannot be mistaken for the zeros of a failed
  // one.
  db->Level = 3;
  db->Exists = true;
  // System tables stay out of 545's reach even when the database allows them.
  SetOption(id, u"ALLOWSYSTEMTABLEACCESS", u"1");
  // Six bytes: the database ID, the fail-safe flag at offset 4 and the snapshot flag at offset 5.
  std::vector<uint8_t> start(6, 0);
  zvWriteUInt32LE(start.data(), id);
  // Any nonzero byte counts as True, so 7 is recorded as T.
  start[5] = 7;
  // The same request with the flags the other way round. Together the two bodies show that neither
  // flag is read from the other's place.
  std::vector<uint8_t> startSafe = start;
  startSafe[4] = 1;
  startSafe[5] = 0;
  // "T\x80" widens through code page 1252 to "T€".
  const std::string t = "T\x80";
  struct TCase {
    TzvMsgID MsgID;
    std::vector<uint8_t> Body;
    // The expected call also shows what a request ignores: the pack gets an index name and -5 in
    // its body, but its call has neither. The rebuild passes both on, with the index ID kept as a
    // signed number.
    TzvString Call;
    size_t ReplySize;
  } cases[] = {
      {zvnmDatabaseTransactionStart, start, u"TransactionStart(F,T)", 0},
      {zvnmDatabaseTransactionStart, startSafe, u"TransactionStart(T,F)", 0},
      {zvnmDatabaseTransactionCommit, IDBody(id), u"TransactionCommit", 0},
      {zvnmDatabaseTransactionRollback, IDBody(id), u"TransactionRollback", 0},
      {zvnmDatabaseTransactionCorrupted, IDBody(id), u"TransactionCorrupted", 0},
      {zvnmDatabaseTransactionGetLevel, IDBody(id), u"TransactionGetLevel", 4},
      {zvnmDatabaseTablePack, Packed(id, t, "I", -5), u"TablePack(T€,)", 4},
      {zvnmDatabaseTableRebuildIndex, Packed(id, t, "I", -5), u"TableRebuildIndex(T€,,I,-5)", 4},
      {zvnmDatabaseTableDropIndex, Packed(id, t, "I", -5), u"TableDropIndex(T€,,I,-5)", 0},
      {zvnmDatabaseTableRename, Packed(id, t, "New"), u"TableRename(T€,New,)", 0},
      {zvnmDatabaseTableDelete, Packed(id, t), u"TableDelete(T€,)", 0},
      {zvnmDatabaseTableEmpty, Packed(id, t), u"TableEmpty(T€,)", 0},
      {zvnmDatabaseTableExists, Packed(id, t), u"TableExists(T€,,F)", 1},
  };
  for (const TCase& c : cases) {
    const TzvProtocolReply r = Send(c.MsgID, c.Body);
    EXPECT_EQ(0u, r.Code) << c.MsgID;
    EXPECT_EQ(c.Call, db->LastCall()) << c.MsgID;
    EXPECT_EQ(c.ReplySize, r.Data.size()) << c.MsgID;
  }
  // The level 3 as a four-byte integer, lowest byte first.
  EXPECT_EQ((std::vector<uint8_t>{3, 0, 0, 0}), Send(zvnmDatabaseTransactionGetLevel, IDBody(id)).Data);
  EXPECT_EQ((std::vector<uint8_t>{1}), Send(zvnmDatabaseTableExists, Packed(id, "T")).Data);
  const TzvProtocolReply pack = Send(zvnmDatabaseTablePack, Packed(id, "T"));
  ASSERT_EQ(4u, pack.Data.size());
  ASSERT_FALSE(db->Tasks.empty());
  EXPECT_EQ(db->Tasks.back()->RemoteID(), zvReadUInt32LE(pack.Data.data())) << "the task info's ID";

  // Requests shorter than the last field they read: 9986 and no engine call.
  const size_t calls = db->Calls.size();
  // Each body ends inside or just before a field its request needs. The start lacks its snapshot
  // byte, and the index requests lack the last byte of the index ID.
  const struct {
    TzvMsgID MsgID;
    std::vector<uint8_t> Body;
  } shorts[] = {
      {zvnmDatabaseTransactionStart, std::vector<uint8_t>(start.begin(), start.begin() + 5)},
      {zvnmDatabaseTableRebuildIndex, Packed(id, "T", "I", 1, 519)},
      {zvnmDatabaseTableDropIndex, Packed(id, "T", "I", 1, 519)},
      {zvnmDatabaseTableRename, Packed(id, "T", "I", 1, 300)},
      {zvnmDatabaseTableDelete, Packed(id, "T", "", 0, 4)},
      {zvnmDatabaseTransactionCommit, {1, 0}},
  };
  for (const auto& c : shorts)
    EXPECT_EQ(9986u, Send(c.MsgID, c.Body).Code) << c.MsgID;
  // An unchanged count proves that the length is checked before the database is called, not after.
  EXPECT_EQ(calls, db->Calls.size());
}

TEST_F(zvchDatabaseTableMessagesTest, MaintenanceAnswersTheTaskIDOrFourZeroBytes) {
  TzvRecordingDatabase* db = NewRecording();
  // The backup needs a second database of the same session as its target.
  TzvRecordingDatabase* target = NewRecording();
  ASSERT_NE(nullptr, db);
  ASSERT_NE(nullptr, target);
  const auto id = static_cast<int32_t>(db->RemoteID());
  // The requests and the expected calls below are matched by position, so an entry added to one
  // list needs its partner at the same place in the other.
  const std::vector<std::pair<TzvMsgID, std::vector<uint8_t>>> requests = {
      {zvnmDatabaseTablePack, Packed(db->RemoteID(), "T")},
      {zvnmDatabaseTableRebuildIndex, Packed(db->RemoteID(), "T", "I", 2)},
      {zvnmDatabaseTableBackup, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteString(u"T");
         w.WriteWideString_(u"pw");
         w.WriteInteger(static_cast<int32_t>(target->RemoteID()));
       })},
      {zvnmDatabaseTableVerifyChecksum, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteString(u"T");
         w.WriteWideString_(u"pw");
         // One flag is True and the other False, so that swapping them would change the recorded
         // call.
         w.WriteBoolean(true);
         w.WriteBoolean(false);
       })},
      {zvnmDatabaseTablePack2, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteString(u"T");
         w.WriteWideString_(u"pw");
       })},
      {zvnmDatabaseTableRebuildIndex2, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteString(u"T");
         w.WriteWideString_(u"pw");
         w.WriteString(u"I");
         w.WriteInteger(4);
       })},
      {zvnmDatabaseTableRecover2, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteString(u"T");
         w.WriteWideString_(u"pw");
       })},
  };
  // The backup's target is recorded by its ID in hexadecimal, so its text can only be built at run
  // time.
  const TzvString expected[] = {u"TablePack(T,)",
                                u"TableRebuildIndex(T,,I,2)",
                                zvFormat(u"TableBackup(T,pw,%x)", {target->RemoteID()}),
                                u"TableVerifyChecksum(T,pw,T,F)",
                                u"TablePack(T,pw)",
                                u"TableRebuildIndex(T,pw,I,4)",
                                u"TableRecover(T,pw)"};
  for (size_t i = 0; i < requests.size(); ++i) {
    // The previous round left the failure code set, so success has to be restored before each
    // first send.
    db->Result = 0;
    TzvProtocolReply r = Send(requests[i].first, requests[i].second);
    EXPECT_EQ(0u, r.Code) << requests[i].first;
    EXPECT_EQ(expected[i], db->LastCall());
    // This has to stop the test, because the next check reads four bytes from the data.
    ASSERT_EQ(4u, r.Data.size());
    EXPECT_EQ(db->Tasks.back()->RemoteID(), zvReadUInt32LE(r.Data.data())) << requests[i].first;
    // The same body again, now with a failing engine. The code reaches the client unchanged and
    // the task ID becomes 0, still in four bytes.
    db->Result = 10024;
    r = Send(requests[i].first, requests[i].second);
    EXPECT_EQ(10024u, r.Code) << requests[i].first;
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data) << requests[i].first;
  }
  // 540 resolves the source, then the target: either missing is 9990 with no engine call.
  db->Result = 0;
  const size_t calls = db->Calls.size();
  // In the first pair the source resolves and the target does not, in the second it is the other
  // way round, so both lookups are tested on their own.
  for (auto [source, trg] : {std::pair<int32_t, int32_t>{id, 0x7777}, {0x7777, id}}) {
    // The pair's values are copied into the lambda: clang 14 cannot capture a structured binding.
    const TzvProtocolReply r = Send(zvnmDatabaseTableBackup, Typed([source = source, trg = trg](TzvWriter& w) {
                                      w.WriteInteger(source);
                                      w.WriteString(u"T");
                                      w.WriteWideString_(u"");
                                      w.WriteInteger(trg);
                                    }));
    EXPECT_EQ(9990u, r.Code);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  }
  EXPECT_EQ(calls, db->Calls.size());
}

// ---- typed requests ------------------------------------------------------------------------------------------------

TEST_F(zvchDatabaseTableMessagesTest, TypedRequestsWithAndWithoutTheirOptionalValues) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  const auto id = static_cast<int32_t>(db->RemoteID());
  // Four different bytes make the order visible: 0x01020304 is sent as 4, 3, 2, 1.
  db->AutoIncValue = 0x01020304;
  db->Exists = true;
  // The index is added before the dictionary is first written, so it is also part of the
  // dictionaries the build requests carry.
  TzvIndexDescriptor* byName = Dict->IndicesDescriptor()->AddIndex(u"ByName", 0, true);
  static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"Name");
  TzvFieldDescriptor* field = Dict->FieldsDescriptor()->FieldDescriptor(1);
  struct TCase {
    TzvMsgID MsgID;
    std::vector<uint8_t> Body;
    TzvString Call;
    std::vector<uint8_t> Reply;
  };
  // The order matters: after the loop, cases[0] is used again as the build without a scope and
  // cases[5] as the auto-increment request without a password. A case inserted before them would
  // shift both.
  std::vector<TCase> cases;
  // The short form has no scope and no password, so the call shows the defaults: an empty password
  // and scope 0.
  cases.push_back({zvnmDatabaseTableBuild,
                   Typed([&](TzvWriter& w) {
                     w.WriteInteger(id);
                     w.WriteBoolean(true);
                     w.WriteString(u"T");
                     Dict->WriteToWriter(w, 47500);
                   }),
                   u"TableBuild(T,T,,0,F)",
                   {}});
  // The long form puts the scope and the password between the overwrite flag and the name. The
  // empty name is passed on as it is.
  cases.push_back({zvnmDatabaseTableBuild,
                   Typed([&](TzvWriter& w) {
                     w.WriteInteger(id);
                     w.WriteBoolean(false);
                     w.WriteInteger(3);
                     w.WriteWideString_(u"pw");
                     w.WriteString(u"");
                     Dict->WriteToWriter(w, 47500);
                   }),
                   u"TableBuild(F,,pw,3,F)",
                   {}});
  // 533: the database ID first, or third after the password and the new-default flag.
  cases.push_back({zvnmDatabaseTableAddIndex,
                   Typed([&](TzvWriter& w) {
                     w.WriteInteger(id);
                     w.WriteString(u"T");
                     byName->SaveStandalone(w, 47500);
                   }),
                   u"TableAddIndex(T,,ByName,F)",
                   {}});
  // The same message ID as the case before, but with the password and the flag in front, so the
  // two forms already differ in the type of their first value.
  cases.push_back({zvnmDatabaseTableAddIndex,
                   Typed([&](TzvWriter& w) {
                     w.WriteWideString_(u"pw");
                     w.WriteBoolean(true);
                     w.WriteInteger(id);
                     w.WriteString(u"T");
                     byName->SaveStandalone(w, 47500);
                   }),
                   u"TableAddIndex(T,pw,ByName,T)",
                   {}});
  // Here the password leads although it is empty: the value has to be present for the database ID
  // to be found in second place.
  cases.push_back({zvnmDatabaseTableAddField,
                   Typed([&](TzvWriter& w) {
                     w.WriteWideString_(u"");
                     w.WriteInteger(id);
                     w.WriteString(u"T");
                     field->SaveStandalone(w, 47500);
                   }),
                   u"TableAddField(T,,Name)",
                   {}});
  cases.push_back({zvnmnmDatabaseTableAutoIncGet,
                   Typed([&](TzvWriter& w) {
                     w.WriteInteger(id);
                     w.WriteString(u"T");
                   }),
                   u"TableAutoIncGet(T,)",
                   {4, 3, 2, 1}});
  // The optional password again comes before the database ID. The reply stays the same and only
  // the recorded call changes.
  cases.push_back({zvnmnmDatabaseTableAutoIncGet,
                   Typed([&](TzvWriter& w) {
                     w.WriteWideString_(u"pw");
                     w.WriteInteger(id);
                     w.WriteString(u"T");
                   }),
                   u"TableAutoIncGet(T,pw)",
                   {4, 3, 2, 1}});
  // Two different passwords, so that exchanging the old and the new one would be noticed.
  cases.push_back({zvnmDatabaseTableChangePassword,
                   Typed([&](TzvWriter& w) {
                     w.WriteInteger(id);
                     w.WriteString(u"T");
                     w.WriteWideString_(u"old");
                     w.WriteWideString_(u"new");
                   }),
                   u"TableChangePassword(T,old,new)",
                   {}});
  // The body shared by the second-generation requests that name just one table: database ID, name,
  // password.
  const auto second = [&](const TzvString& aName) {
    return Typed([&](TzvWriter& w) {
      w.WriteInteger(id);
      w.WriteString(aName);
      w.WriteWideString_(u"pw");
    });
  };
  cases.push_back({zvnmDatabaseTableDelete2, second(u"T"), u"TableDelete(T,pw)", {}});
  cases.push_back({zvnmDatabaseTableEmpty2, second(u"T"), u"TableEmpty(T,pw)", {}});
  cases.push_back({zvnmDatabaseTableExists2, second(u"T"), u"TableExists(T,pw,F)", {1}});
  // Names longer than 255 characters travel in the second generation.
  const TzvString longName(300, u'x');
  // 300 characters would not fit the packed layout, whose length byte ends at 255. The full name
  // in the recorded call shows that nothing was cut.
  cases.push_back({zvnmDatabaseTableDelete2, second(longName), u"TableDelete(" + longName + u",pw)", {}});
  // The password follows the table name and precedes the index name. The index ID is signed, so -1
  // arrives as -1.
  cases.push_back({zvnmDatabaseTableDropIndex2,
                   Typed([&](TzvWriter& w) {
                     w.WriteInteger(id);
                     w.WriteString(u"T");
                     w.WriteWideString_(u"pw");
                     w.WriteString(u"I");
                     w.WriteInteger(-1);
                   }),
                   u"TableDropIndex(T,pw,I,-1)",
                   {}});
  // Here the password comes last, after both names, unlike the other requests with two names,
  // where it follows the first.
  cases.push_back({zvnmDatabaseTableRename2,
                   Typed([&](TzvWriter& w) {
                     w.WriteInteger(id);
                     w.WriteString(u"Old");
                     w.WriteString(u"New");
                     w.WriteWideString_(u"pw");
                   }),
                   u"TableRename(Old,New,pw)",
                   {}});
  // Each case checks three things: the code, the arguments the engine received and the exact bytes
  // of the reply.
  for (const TCase& c : cases) {
    const TzvProtocolReply r = Send(c.MsgID, c.Body);
    EXPECT_EQ(0u, r.Code) << c.MsgID;
    EXPECT_EQ(c.Call, db->LastCall()) << c.MsgID;
    EXPECT_EQ(c.Reply, r.Data) << c.MsgID;
  }
  EXPECT_EQ(u"ID", db->LastDictionaryFirstField) << "the build received the dictionary";
  // 548 answers four bytes, zeros on failure.
  db->Result = 10024;
  TzvProtocolReply r = Send(zvnmnmDatabaseTableAutoIncGet, cases[5].Body);
  EXPECT_EQ(10024u, r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  r = Send(zvnmDatabaseTableExists2, second(u"T"));
  // The double still has Exists set to True, but after a failed call the reply must say False.
  EXPECT_EQ((std::vector<uint8_t>{0}), r.Data);

  // The option "ALLOWSYSTEMTABLEACCESS" reaches the handlers that pass it: any client can set it (restricting it is
  // the security monitor's decision), so 529 and 1825 then allow system tables while 545 still does not.
  db->Result = 0;
  SetOption(db->RemoteID(), u"ALLOWSYSTEMTABLEACCESS", u"1");
  // The same bytes as in the first case. Only the option has changed, and it turns the last
  // argument from F into T.
  Send(zvnmDatabaseTableBuild, cases[0].Body);
  EXPECT_EQ(u"TableBuild(T,T,,0,T)", db->LastCall());
  Send(zvnmDatabaseTableExists2, second(u"T"));
  EXPECT_EQ(u"TableExists(T,pw,T)", db->LastCall());
  // The contrast to the two requests above: with the option set, this one still passes F.
  Send(zvnmDatabaseTableExists, Packed(db->RemoteID(), "T"));
  EXPECT_EQ(u"TableExists(T,,F)", db->LastCall());
}

TEST_F(zvchDatabaseTableMessagesTest, MalformedDictionariesAndDescriptorsAreRefusedBeforeTheEngine) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  const auto id = static_cast<int32_t>(db->RemoteID());
  // These bodies may fail with any nonzero code, since each breaks at a different point of the
  // reading. The cases with a fixed code are sent separately.
  const std::vector<std::vector<uint8_t>> bodies = {
      // A stream that is no dictionary.
      Typed([&](TzvWriter& w) {
        w.WriteInteger(id);
        w.WriteBoolean(false);
        w.WriteString(u"T");
        w.WriteInteger(99);
      }),
      // A dictionary cut short.
      [&] {
        std::vector<uint8_t> b = Typed([&](TzvWriter& w) {
          w.WriteInteger(id);
          w.WriteBoolean(false);
          w.WriteString(u"T");
          Dict->WriteToWriter(w, 47500);
        });
        // The values before the dictionary take just a few bytes, so half of the body ends inside
        // the dictionary.
        b.resize(b.size() / 2);
        return b;
      }(),
      // The optional pair with a scope the build does not know.
      Typed([&](TzvWriter& w) {
        w.WriteInteger(id);
        w.WriteBoolean(false);
        // The scope stands where the long form expects it, and the rest of the body is valid, so
        // the scope alone causes the refusal.
        w.WriteInteger(9);
        w.WriteWideString_(u"");
        w.WriteString(u"T");
        Dict->WriteToWriter(w, 47500);
      }),
  };
  // A dictionary stream of a version the reader does not know: 15498.
  TzvProtocolReply r = Send(zvnmDatabaseTableBuild, Typed([&](TzvWriter& w) {
                              w.WriteInteger(id);
                              w.WriteBoolean(false);
                              w.WriteString(u"T");
                              // The mark is the right one, so the reader accepts the stream as a
                              // dictionary and fails on the number after it. That is why this case
                              // can expect 15498 exactly.
                              w.WriteIdent(TzvString(zvcDictionaryStreamMark));
                              w.WriteInteger(99);
                            }));
  EXPECT_EQ(15498u, r.Code);
  for (const auto& b : bodies) {
    r = Send(zvnmDatabaseTableBuild, b);
    EXPECT_EQ(1, r.Calls);
    EXPECT_NE(0u, r.Code);
    EXPECT_TRUE(r.Data.empty());
  }
  // A field descriptor whose leading integer is not 1, an index descriptor of an unknown class.
  r = Send(zvnmDatabaseTableAddField, Typed([&](TzvWriter& w) {
             w.WriteWideString_(u"");
             w.WriteInteger(id);
             w.WriteString(u"T");
             // The leading integer is all there is of the descriptor, so the refusal must come
             // from that value, before anything else is read.
             w.WriteInteger(7);
           }));
  EXPECT_EQ(15498u, r.Code);
  r = Send(zvnmDatabaseTableAddIndex, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteString(u"T");
             w.WriteString(u"TzvNoSuchIndexDescriptor");
           }));
  EXPECT_NE(0u, r.Code);
  // Covers the whole test: none of the requests above may have reached the database. On failure
  // the message shows the last call that did.
  EXPECT_TRUE(db->Calls.empty()) << zvStringToUtf8(db->LastCall());
}

TEST_F(zvchDatabaseTableMessagesTest, FirstGenerationRecoverIsRefusedWithoutAnEngineCall) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  // The code's text is the thread's message for it, which the reply (and the result line of the log) carries.
  Handler->SetEventLogEnabled(true);
  // Declared outside the lambda so that the reply is still there after the capture, next to the
  // log texts it produced.
  TzvProtocolReply r;
  const std::vector<TzvString> texts =
      Capture([&] { r = Send(zvnmDatabaseTableRecover, Packed(db->RemoteID(), "T")); });
  EXPECT_EQ(12289u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // One entry for the request and one for the result. The result line shows the code in
  // hexadecimal: 12289 is $3001.
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ(u"*ERROR* $3001 [zvnmDatabaseTableRecover is not supported, use zvnmDatabaseTableRecover2 instead]",
            texts[1]);
  // The log's database line asks for the alias and path; no table operation runs.
  for (const TzvString& call : db->Calls)
    EXPECT_TRUE(call == u"GetAlias" || call == u"GetPath") << zvStringToUtf8(call);
  // With an unknown database the answer is 9990, not 12289, so the database is resolved before the
  // request is refused as unsupported.
  r = Send(zvnmDatabaseTableRecover, Packed(0x7777, "T"));
  EXPECT_EQ(9990u, r.Code);
}

// ---- dictionaries, lists and streams -------------------------------------------------------------------------------

TEST_F(zvchDatabaseTableMessagesTest, DictionaryRepliesAndTheCacheCheck) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  const auto id = static_cast<int32_t>(db->RemoteID());
  // The double gets a plain pointer and Dict keeps the ownership, so Dict must not be replaced
  // while requests still use it.
  db->Dictionary = Dict.get();
  // Reads a reply back into a dictionary. The stream takes a pointer to writable bytes, hence the
  // cast, but here they are only read.
  const auto readBack = [](const std::vector<uint8_t>& aData, TzvDataDictionary& aDict) {
    TzvStaticMemoryStream s(const_cast<uint8_t*>(aData.data()), static_cast<int64_t>(aData.size()));
    TzvReader reader(s);
    aDict.ReadFromReader(reader);
  };
  // 546: the stream form for the session's version.
  TzvProtocolReply r = Send(zvnmDatabaseTableGetDictionary, Packed(db->RemoteID(), "T"));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(u"TableGetDictionary(T,)", db->LastCall());
  {
    TzvDataDictionary back;
    readBack(r.Data, back);
    // The same GUID shows that the reply describes the same dictionary, and the field name that
    // its contents came along too.
    EXPECT_TRUE(zvSameGuid(Dict->Guid(), back.Guid()));
    EXPECT_EQ(u"Name", back.FieldsDescriptor()->FieldDescriptor(1)->Name());
  }
  const auto cachedBody = [&](bool aCached, int32_t aCurrentID) {
    return Typed([&](TzvWriter& w) {
      w.WriteInteger(id);
      w.WriteString(u"T");
      w.WriteWideString_(u"pw");
      w.WriteBoolean(aCached);
      // The GUID and the current ID are present only when the flag says the client holds a copy.
      // Writing them after a False would put values in the body that the layout does not have.
      if (aCached) {
        w.WriteGuid(Dict->Guid());
        w.WriteInteger(aCurrentID);
      }
    });
  };
  // 1829 with the dictionary's pair: 2 and no data; another current ID or no cached copy: 0 and the dictionary.
  r = Send(zvnmDatabaseTableGetDictionaryCached, cachedBody(true, Dict->CurrentID()));
  // 2 is not a failure: it tells the client that its copy is still current, so no dictionary needs
  // to be sent.
  EXPECT_EQ(2u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // The engine was asked all the same. The client's pair can only be compared with the dictionary
  // the engine returns, so a match saves the transfer but not the call.
  EXPECT_EQ(u"TableGetDictionary(T,pw)", db->LastCall());
  // The first body has the right GUID and a current ID that is one too high, which shows that the
  // GUID alone is not enough for a match.
  for (const auto& body : {cachedBody(true, Dict->CurrentID() + 1), cachedBody(false, 0)}) {
    r = Send(zvnmDatabaseTableGetDictionaryCached, body);
    EXPECT_EQ(0u, r.Code);
    TzvDataDictionary back;
    readBack(r.Data, back);
    EXPECT_TRUE(zvSameGuid(Dict->Guid(), back.Guid()));
  }
  // 1826 always sends it.
  r = Send(zvnmDatabaseTableGetDictionary2, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteString(u"T");
             w.WriteWideString_(u"pw");
           }));
  EXPECT_EQ(0u, r.Code);
  EXPECT_FALSE(r.Data.empty());
  // An exception of the dictionary step becomes the result, without data.
  db->ThrowInGetDictionary = true;
  r = Send(zvnmDatabaseTableGetDictionary, Packed(db->RemoteID(), "T"));
  EXPECT_EQ(15498u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // The cached form takes its own path to the reply, so the exception is checked there as well.
  r = Send(zvnmDatabaseTableGetDictionaryCached, cachedBody(false, 0));
  EXPECT_EQ(15498u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // The exception has to be switched off first, or it would hide the result code set next.
  db->ThrowInGetDictionary = false;
  db->Result = 10024;
  r = Send(zvnmDatabaseTableGetDictionary, Packed(db->RemoteID(), "T"));
  EXPECT_EQ(10024u, r.Code);
  EXPECT_TRUE(r.Data.empty());
}

TEST_F(zvchDatabaseTableMessagesTest, NameListsAndTableStreams) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  const auto id = static_cast<int32_t>(db->RemoteID());
  db->Names = {u"A", u"B"};
  // Decodes a list reply into one text with a line break after each name, so a whole list can be
  // compared with a single literal.
  const auto names = [](const std::vector<uint8_t>& aData) {
    TzvStaticMemoryStream s(const_cast<uint8_t*>(aData.data()), static_cast<int64_t>(aData.size()));
    TzvReader reader(s);
    TzvStringList list;
    reader.ReadStrings(list);
    return list.Text();
  };
  // The same requests with a working and with a failing engine, because the two lists differ only
  // in what they send after a failure.
  for (TzvResult result : {0, 10024}) {
    db->Result = result;
    TzvProtocolReply r = Send(zvnmDatabaseTableGetList, IDBody(db->RemoteID()));
    EXPECT_EQ(static_cast<uint32_t>(result), r.Code);
    EXPECT_EQ(u"A\r\nB\r\n", names(r.Data)) << "547 writes its list after a failure too";
    r = Send(zvnmDatabaseGetChangedTables, IDBody(db->RemoteID()));
    EXPECT_EQ(static_cast<uint32_t>(result), r.Code);
    if (result == 0)
      EXPECT_EQ(u"A\r\nB\r\n", names(r.Data));
    else
      EXPECT_TRUE(r.Data.empty()) << "550 answers nothing after a failure";
  }
  db->Result = 0;

  // 625: the content as raw bytes.
  db->StreamContent = {9, 8, 7};
  // The order is database ID, table, password, stream name. The three texts differ, so the
  // recorded call shows each in its place.
  const auto readBody = Typed([&](TzvWriter& w) {
    w.WriteInteger(id);
    w.WriteString(u"T");
    w.WriteWideString_(u"pw");
    w.WriteString(u"S");
  });
  TzvProtocolReply r = Send(zvnmDatabaseTableStreamRead, readBody);
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(db->StreamContent, r.Data);
  EXPECT_EQ(u"TableStreamRead(T,pw,S)", db->LastCall());
  db->Result = 10024;
  // A failed read sends no data, although the double still holds the three bytes.
  EXPECT_TRUE(Send(zvnmDatabaseTableStreamRead, readBody).Data.empty());
  db->Result = 0;

  // 626: the raw bytes after the count, copied in chunks (a content above the chunk size).
  const auto writeBody = [&](int32_t aCount, const std::vector<uint8_t>& aData) {
    std::vector<uint8_t> b = Typed([&](TzvWriter& w) {
      w.WriteInteger(id);
      w.WriteString(u"T");
      w.WriteWideString_(u"pw");
      w.WriteString(u"S");
      w.WriteInteger(aCount);
    });
    // The content follows the count without any type tag, so it is appended to the finished body
    // instead of going through the writer.
    b.insert(b.end(), aData.begin(), aData.end());
    return b;
  };
  // 17 bytes more than two mebibytes: the odd length leaves a partial chunk at the end for any
  // even chunk size.
  std::vector<uint8_t> big(2 * 1024 * 1024 + 17);
  // With i * 7 alone the bytes would repeat every 256 positions, and chunks that were repeated or
  // swapped could go unnoticed. The term i / 1000 breaks this up: byte 0 is 0, but byte 1024 is 1.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  r = Send(zvnmDatabaseTableStreamWrite, writeBody(static_cast<int32_t>(big.size()), big));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(u"TableStreamWrite(T,pw,S)", db->LastCall());
  EXPECT_TRUE(db->WrittenStream == big);
  // A count beyond the bytes that follow, and a negative one, fail before the table is touched.
  const size_t calls = db->Calls.size();
  // The first body announces 10 bytes and holds 3, the second announces a negative number, and the
  // third announces the largest 32-bit count with a single byte behind it.
  for (const auto& b : {writeBody(10, {1, 2, 3}), writeBody(-1, {}), writeBody(0x7FFFFFFF, {1})}) {
    r = Send(zvnmDatabaseTableStreamWrite, b);
    EXPECT_EQ(1, r.Calls);
    EXPECT_NE(0u, r.Code);
  }
  EXPECT_EQ(calls, db->Calls.size());
}

// ---- statements and the rest ---------------------------------------------------------------------------------------

TEST_F(zvchDatabaseTableMessagesTest, StatementExecDirectSendsThePhaseAndTheStreamsReached) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  const auto id = static_cast<int32_t>(db->RemoteID());
  // One parameter; aFormat 0: no format number (format 1).
  const auto body = [&](int32_t aFormat, bool aType, int32_t aCount = 1) {
    return Typed([&](TzvWriter& w) {
      w.WriteInteger(id);
      w.WriteInteger(250);
      // The statement type is optional. When it is left out, the recorded call shows 0 in its
      // place.
      if (aType) w.WriteInteger(1);
      w.WriteWideString_(u"select * from t where p = 'secret'");
      w.WriteInteger(aCount);
      // Without parameters the whole block is missing, the format number included, and the last
      // integer directly follows the count.
      if (aCount > 0) {
        if (aFormat != 0) w.WriteInteger(aFormat);
        w.WriteString(u"p");
        // The parameter type exists from format 2 on. The value 2 written here is read back below
        // as an output parameter.
        if (aFormat >= 2) w.WriteInteger(2);
        w.WriteInteger(4); // a 16-bit word, as long as the value
        w.WriteInteger(2);
        // The value's bytes stand untagged between the list marks, and the length written before
        // them says how many there are.
        w.WriteListBegin();
        const uint8_t data[2] = {0xAB, 0xCD};
        w.Write(data, 2);
        w.WriteListEnd();
      }
      w.WriteInteger(2);
    });
  };
  // The first byte is the phase that was reached. Each stream then follows as a four-byte length
  // and its content, here one letter: 1 + 4 * 5 = 21 bytes, or 16 without the last stream.
  const std::vector<uint8_t> all = {5, 1, 0, 0, 0, 'P', 1, 0, 0, 0, 'S', 1, 0, 0, 0, 'E', 1, 0, 0, 0, 'G'};
  const std::vector<uint8_t> noGet = {5, 1, 0, 0, 0, 'P', 1, 0, 0, 0, 'S', 1, 0, 0, 0, 'E'};
  TzvProtocolReply r = Send(zvnmDatabaseStatementExecDirect, body(3, true));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(all, r.Data);
  EXPECT_EQ(u"StatementExecDirect(250,1,select * from t where p = 'secret',1,2)", db->LastCall());
  // Must stop the test on failure, because the checks below index the first parameter.
  ASSERT_EQ(1u, db->LastParams.size());
  EXPECT_EQ(TzvParamType::zvptOutput, db->LastParams[0].piParamType);
  EXPECT_EQ((TzvBytes{0xAB, 0xCD}), db->LastParams[0].piData);
  // Below format 3 no get-parameters stream exists; below 2 the parameter type is not read (input).
  r = Send(zvnmDatabaseStatementExecDirect, body(2, false));
  EXPECT_EQ(noGet, r.Data);
  // The stream is missing from the engine call itself, not just from the reply.
  EXPECT_FALSE(db->LastHadGetParamsStream);
  r = Send(zvnmDatabaseStatementExecDirect, body(0, false));
  EXPECT_EQ(noGet, r.Data);
  EXPECT_EQ(TzvParamType::zvptInput, db->LastParams.at(0).piParamType);
  EXPECT_EQ(u"StatementExecDirect(250,0,select * from t where p = 'secret',1,2)", db->LastCall());
  // A failing prepare: phase 1 and the prepare stream only.
  db->Phase = TzvStatementExecDirectPhase::sedPrepare;
  db->Result = 10024;
  r = Send(zvnmDatabaseStatementExecDirect, body(3, true));
  EXPECT_EQ(10024u, r.Code);
  // The reply ends with the stream of the phase that failed. The streams of later phases are left
  // out completely, not sent with length 0.
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 0, 0, 0, 'P'}), r.Data);
  // A negative count fails the read; an unknown database answers without data.
  const size_t calls = db->Calls.size();
  r = Send(zvnmDatabaseStatementExecDirect, body(3, true, -1));
  EXPECT_NE(0u, r.Code);
  // The count is read before the engine is called, so a negative one never gets that far.
  EXPECT_EQ(calls, db->Calls.size());
  std::vector<uint8_t> unknown = body(3, true);
  zvWriteUInt32LE(unknown.data() + 1, 0x7777);
  r = Send(zvnmDatabaseStatementExecDirect, Typed([&](TzvWriter& w) {
             w.WriteInteger(0x7777);
             w.WriteInteger(1);
             w.WriteWideString_(u"x");
             w.WriteInteger(0);
             w.WriteInteger(0);
           }));
  EXPECT_EQ(9990u, r.Code);
  // Unlike a failing prepare, an unknown database does not even give a phase byte, because no
  // phase was begun.
  EXPECT_TRUE(r.Data.empty());
}

TEST_F(zvchDatabaseTableMessagesTest, FreeSpacePathTimeoutOptionsAndChannel) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  const TzvBaseID id = db->RemoteID();
  db->FreeSpace = 0x0102030405060708LL;
  TzvProtocolReply r = Send(zvnmDatabaseGetFreeSpace, IDBody(id));
  // A 64-bit number, lowest byte first. Eight different bytes show that none is lost or exchanged.
  EXPECT_EQ((std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}), r.Data);
  db->Result = 10024;
  // After a failure the reply keeps its size, with 0 in all eight bytes.
  EXPECT_EQ(std::vector<uint8_t>(8, 0), Send(zvnmDatabaseGetFreeSpace, IDBody(id)).Data);
  db->Result = 0;
  // 594 in code page 1252, 595 in UTF-16; an empty path sends nothing.
  db->Path = u"/d/\u20AC";
  // The euro sign is the single byte 0x80 in code page 1252. In UTF-16 it is the unit 0x20AC, sent
  // as 0xAC 0x20.
  EXPECT_EQ((std::vector<uint8_t>{'/', 'd', '/', 0x80}), Send(zvnmDatabaseGetPath, IDBody(id)).Data);
  EXPECT_EQ((std::vector<uint8_t>{'/', 0, 'd', 0, '/', 0, 0xAC, 0x20}), Send(zvnmDatabaseGetPath3, IDBody(id)).Data);
  db->Path.clear();
  r = Send(zvnmDatabaseGetPath3, IDBody(id));
  EXPECT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // 577 on the double: the statement's ID; failures four zero bytes.
  r = Send(zvnmDatabaseStatementAlloc, Packed(id, "", "", 0, 8));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  TzvAbstractStatement* statement = nullptr;
  // The returned ID must name a live statement of this session. The typed lookup would fail for an
  // object of another kind.
  EXPECT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, zvReadUInt32LE(r.Data.data()), statement));
  // 752: the resolution's result whatever the time-out.
  for (uint32_t timeout : {0u, 5u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> b(8);
    zvWriteUInt32LE(b.data(), id);
    zvWriteUInt32LE(b.data() + 4, timeout);
    EXPECT_EQ(0u, Send(zvnmDatabaseSetTimeout, b).Code);
    // Replaces just the ID and keeps the time-out, so the different answer can only come from the
    // database lookup.
    zvWriteUInt32LE(b.data(), 0x7777);
    EXPECT_EQ(9990u, Send(zvnmDatabaseSetTimeout, b).Code);
  }
  // Options: a value of more than 255 bytes in the list travels under the long-string tag.
  const TzvString longValue(300, u'v');
  // One value below and one above 255 characters, so that the list further down has to use both
  // string forms.
  SetOption(id, u"SHORT", u"s");
  SetOption(id, u"LONG", longValue);
  r = Send(zvnmDatabaseOptionGet, Typed([&](TzvWriter& w) {
             w.WriteInteger(static_cast<int32_t>(id));
             w.WriteString(u"LONG");
           }));
  ASSERT_EQ(0u, r.Code);
  {
    TzvStaticMemoryStream s(const_cast<uint8_t*>(r.Data.data()), static_cast<int64_t>(r.Data.size()));
    TzvReader reader(s);
    EXPECT_EQ(longValue, reader.ReadString());
  }
  r = Send(zvnmDatabaseOptionList, Typed([&](TzvWriter& w) { w.WriteInteger(static_cast<int32_t>(id)); }));
  ASSERT_EQ(0u, r.Code);
  {
    TzvStaticMemoryStream s(const_cast<uint8_t*>(r.Data.data()), static_cast<int64_t>(r.Data.size()));
    TzvReader reader(s);
    reader.ReadListBegin();
    bool sawLong = false, sawShort = false;
    while (!reader.EndOfList()) {
      // The tag is looked at before the string is read, because reading the string consumes it.
      const TzvValueType tag = reader.NextValue();
      const TzvString entry = reader.ReadString();
      // The entries are told apart by length and by the name they start with. Other options may be
      // in the list and are passed over.
      if (entry.size() > 255) {
        sawLong = true;
        EXPECT_EQ(TzvValueType::vaLString, tag);
      } else if (entry.rfind(u"SHORT", 0) == 0) {
        sawShort = true;
        EXPECT_EQ(TzvValueType::vaString, tag);
      }
    }
    reader.ReadListEnd();
    EXPECT_TRUE(sawLong);
    EXPECT_TRUE(sawShort);
  }
  // 609: this loopback session has no callback connection; the outcome is the reply's first value.
  r = Send(zvnmDatabaseChannelOpen, Typed([&](TzvWriter& w) {
             w.WriteInteger(static_cast<int32_t>(id));
             w.WriteInteger(0);
           }));
  // The request itself succeeds. That no channel could be opened is told by the first value of the
  // data, so a client has to look at both.
  ASSERT_EQ(0u, r.Code);
  {
    TzvStaticMemoryStream s(const_cast<uint8_t*>(r.Data.data()), static_cast<int64_t>(r.Data.size()));
    TzvReader reader(s);
    EXPECT_EQ(zvchE_NOTIMPL, reader.ReadInteger());
  }
}

// ---- the request log -----------------------------------------------------------------------------------------------

TEST_F(zvchDatabaseTableMessagesTest, RequestLogLinesShowNoPasswordsDictionariesOrStreams) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  const auto id = static_cast<int32_t>(db->RemoteID());
  db->Dictionary = Dict.get();
  Handler->SetEventLogEnabled(true);
  const TzvString s = zvFormat(u"  SessionID         [%.8x -> 127.0.0.1]", {SessionID});
  // The database text comes from the handler itself, so the test does not repeat how that line is
  // put together.
  const TzvString d = zvFormat(u"  DBaseID           [%s]", {Handler->DatabaseIDText(SessionID, db->RemoteID())});
  std::vector<uint8_t> start(6, 0);
  zvWriteUInt32LE(start.data(), db->RemoteID());
  // Sets the fail-safe flag and leaves the snapshot flag at 0, so the two logged lines must
  // differ.
  start[4] = 1;
  struct TCase {
    TzvMsgID MsgID;
    std::vector<uint8_t> Body;
    TzvString Request;
  };
  // The bodies with a secret use one marker text, as a password, as stream content or inside a
  // statement, so a single search finds a leak of any of them. The expected texts leave such
  // values out. The first line is the message name without its leading zvnm, which is why the
  // auto-increment request is logged with an nm in front.
  const TCase cases[] = {
      {zvnmDatabaseTransactionStart, start,
       zvDtmJoin({u"DatabaseTransactionStart", s, d, u"  FailSafe          [True]", u"  Snapshot          [False]"})},
      {zvnmDatabaseTableBuild, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteBoolean(true);
         w.WriteInteger(3);
         w.WriteWideString_(u"hunter2");
         w.WriteString(u"T");
         Dict->WriteToWriter(w, 47500);
       }),
       zvDtmJoin({u"DatabaseTableBuild", s, d, u"  TableScope        [tsTempUnnamed]", u"  Overwrite         [True]",
                  u"  TableName         [T]"})},
      {zvnmDatabaseTableRebuildIndex, Packed(db->RemoteID(), "T", "I", 7),
       zvDtmJoin({u"DatabaseTableRebuildIndex", s, d, u"  TableName         [T]", u"  IndexName         [I]",
                  u"  IndexID           [7]"})},
      {zvnmDatabaseTableRename2, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteString(u"A");
         w.WriteString(u"B");
         w.WriteWideString_(u"hunter2");
       }),
       zvDtmJoin({u"DatabaseTableRename2", s, d, u"  OldName           [A]", u"  NewName           [B]"})},
      {zvnmDatabaseTableVerifyChecksum, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteString(u"T");
         w.WriteWideString_(u"hunter2");
         w.WriteBoolean(false);
         w.WriteBoolean(true);
       }),
       zvDtmJoin({u"DatabaseTableVerifyChecksum", s, d, u"  TableName         [T]", u"  Raw               [False]",
                  u"  ForceRechk        [True]"})},
      {zvnmDatabaseTableStreamWrite, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteString(u"T");
         w.WriteWideString_(u"hunter2");
         w.WriteString(u"S");
         w.WriteInteger(7);
         w.Write("hunter2", 7);
       }),
       zvDtmJoin({u"DatabaseTableStreamWrite", s, d, u"  TableName         [T]", u"  StreamName        [S]"})},
      {zvnmDatabaseTableGetDictionaryCached, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteString(u"T");
         w.WriteWideString_(u"hunter2");
         w.WriteBoolean(true);
         w.WriteGuid(TzvGuid{});
         w.WriteInteger(4);
       }),
       zvDtmJoin({u"DatabaseTableGetDictionaryCached", s, d, u"  TableName         [T]",
                  u"  Guid              [" + zvGuidToString(TzvGuid{}) + u"]", u"  CurrentID         [4]"})},
      {zvnmnmDatabaseTableAutoIncGet, Typed([&](TzvWriter& w) {
         w.WriteWideString_(u"hunter2");
         w.WriteInteger(id);
         w.WriteString(u"T");
       }),
       zvDtmJoin({u"nmDatabaseTableAutoIncGet", s, d, u"  TableName         [T]"})},
      {zvnmDatabaseStatementExecDirect, Typed([&](TzvWriter& w) {
         w.WriteInteger(id);
         w.WriteInteger(1);
         // The statement is logged, but the quoted password in it is replaced by asterisks and the
         // rest of the text stays readable.
         w.WriteWideString_(u"alter user u password 'hunter2'");
         w.WriteInteger(0);
         w.WriteInteger(0);
       }),
       zvDtmJoin({u"DatabaseStatementExecDirect", s, d, u"  QueryText         [alter user u password '***']"})},
  };
  for (const TCase& c : cases) {
    const std::vector<TzvString> texts = Capture([&] { Send(c.MsgID, c.Body); });
    ASSERT_FALSE(texts.empty()) << c.MsgID;
    // The first entry is the request and is compared as a whole, so an additional line would fail
    // the test as well.
    EXPECT_EQ(c.Request, texts[0]) << c.MsgID;
    // The search covers the entries for the result and the reply too, not just the request.
    for (const TzvString& t : texts)
      EXPECT_EQ(TzvString::npos, t.find(u"hunter2")) << c.MsgID;
  }
  // Reply values: the level, the task's ID in hexadecimal, Exists.
  db->Level = 2;
  std::vector<TzvString> texts = Capture([&] { Send(zvnmDatabaseTransactionGetLevel, IDBody(db->RemoteID())); });
  // The reply value comes as a third entry, after the request and the result.
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ(u"  TransLvl          [2]", texts[2]);
  texts = Capture([&] { Send(zvnmDatabaseTablePack, Packed(db->RemoteID(), "T")); });
  ASSERT_EQ(3u, texts.size());
  // The task is looked up after the capture, because the request is what creates it.
  EXPECT_EQ(zvFormat(u"  TaskID            [%x]", {db->Tasks.back()->RemoteID()}), texts[2]);
  db->Exists = true;
  texts = Capture([&] { Send(zvnmDatabaseTableExists, Packed(db->RemoteID(), "T")); });
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ(u"  Exists            [True]", texts[2]);
  // 514 logs only after every cursor resolved: a cursor that does not resolve leaves no entry.
  texts = Capture([&] {
    const TzvProtocolReply r = Send(zvnmDatabaseTransactionStartWith, Typed([&](TzvWriter& w) {
                                      w.WriteInteger(id);
                                      w.WriteBoolean(false);
                                      w.WriteBoolean(false);
                                      w.WriteInteger(1);
                                      // The only cursor of the request does not resolve, so the
                                      // list check fails at its first entry.
                                      w.WriteInteger(0x7777);
                                    }));
    EXPECT_EQ(9990u, r.Code);
  });
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(TzvString::npos, db->LastCall().find(u"TransactionStartWith"));
}

// ---- the real engine -----------------------------------------------------------------------------------------------

TEST_F(zvchDatabaseTableMessagesTest, TransactionsAndSqlLessRequestsOnTheRealEngine) {
  const TzvBaseID db = OpenDatabase();
  ASSERT_NE(0u, db);
  // Opened directly on the engine rather than by a request, so the test frees it itself at the
  // end.
  TzvAbstractCursor* cursor = OpenCursor(db, u"Orders");
  ASSERT_NE(nullptr, cursor);
  std::vector<uint8_t> start(6, 0);
  zvWriteUInt32LE(start.data(), db);
  ASSERT_EQ(0u, Send(zvnmDatabaseTransactionStart, start).Code);
  TzvProtocolReply r = Send(zvnmDatabaseTransactionGetLevel, IDBody(db));
  EXPECT_EQ(0u, r.Code);
  // Level 0 is the outermost transaction, so these four zero bytes are a real value. Further down
  // the same bytes come with 10257, when no transaction is active, and only the code tells the two
  // apart.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  EXPECT_EQ(0u, Send(zvnmDatabaseTransactionCorrupted, IDBody(db)).Code);
  EXPECT_NE(0u, Send(zvnmDatabaseTransactionCommit, IDBody(db)).Code) << "a corrupted transaction does not commit";
  // Marking the transaction as corrupted does not end it, and the commit was refused, so a
  // rollback is needed before a new one can be tested.
  EXPECT_EQ(0u, Send(zvnmDatabaseTransactionRollback, IDBody(db)).Code);
  r = Send(zvnmDatabaseTransactionGetLevel, IDBody(db));
  EXPECT_EQ(10257u, r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);

  // 514 with a cursor of another session: 9990 and no transaction.
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  const TzvBaseID otherDb = OpenDatabase(other);
  TzvAbstractCursor* otherCursor = OpenCursor(otherDb, u"Lines", other);
  ASSERT_NE(nullptr, otherCursor);
  // Sends two cursors, first the session's own and then aCursor. A foreign second cursor therefore
  // shows that one bad entry refuses the request even after a good one.
  const auto startWith = [&](TzvBaseID aCursor) {
    return Typed([&](TzvWriter& w) {
      w.WriteInteger(static_cast<int32_t>(db));
      w.WriteBoolean(false);
      w.WriteBoolean(false);
      w.WriteInteger(2);
      w.WriteInteger(static_cast<int32_t>(cursor->RemoteID()));
      w.WriteInteger(static_cast<int32_t>(aCursor));
    });
  };
  EXPECT_EQ(9990u, Send(zvnmDatabaseTransactionStartWith, startWith(otherCursor->RemoteID())).Code);
  // No transaction may be left behind by the refused request: 10257 is the answer for a database
  // without one.
  EXPECT_EQ(10257u, Send(zvnmDatabaseTransactionGetLevel, IDBody(db)).Code);
  // The same cursor stands in both places of the list, so a repeated cursor is accepted.
  EXPECT_EQ(0u, Send(zvnmDatabaseTransactionStartWith, startWith(cursor->RemoteID())).Code);
  EXPECT_EQ(0u, Send(zvnmDatabaseTransactionCommit, IDBody(db)).Code);

  // Without an SQL engine: 577 answers 12289 with four zero bytes, 578 the phase it reached.
  std::vector<uint8_t> alloc(8, 0);
  zvWriteUInt32LE(alloc.data(), db);
  Handler->SetEventLogEnabled(true);
  const size_t before = Log->Entries().size();
  r = Send(zvnmDatabaseStatementAlloc, alloc);
  EXPECT_EQ(12289u, r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  const std::vector<TzvString> texts = LogTexts();
  // Exactly two new entries, the request and the result. A failed allocation logs no statement ID.
  ASSERT_EQ(before + 2, texts.size());
  EXPECT_NE(TzvString::npos, texts.back().find(u"An SQL Engine is required")) << zvStringToUtf8(texts.back());
  // The remaining requests are not checked against the log, so it is switched off again.
  Handler->SetEventLogEnabled(false);
  r = Send(zvnmDatabaseStatementExecDirect, Typed([&](TzvWriter& w) {
             w.WriteInteger(static_cast<int32_t>(db));
             w.WriteInteger(100);
             w.WriteWideString_(u"select 1");
             w.WriteInteger(0);
             w.WriteInteger(0);
           }));
  EXPECT_EQ(12289u, r.Code);
  ASSERT_FALSE(r.Data.empty());
  // The first byte is the phase and 5 is the highest one. The test does not fix which phase is
  // reached without an SQL engine.
  EXPECT_LE(r.Data[0], 5);

  // Maintenance of a missing table: the engine's error and four zero bytes.
  r = Send(zvnmDatabaseTablePack, Packed(db, "Missing"));
  EXPECT_NE(0u, r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  // The path in both encodings.
  TzvString path;
  TzvAbstractDatabase* database = nullptr;
  ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, db, database));
  ASSERT_EQ(0, database->GetPath(path));
  // One byte for each character in code page 1252 and two in UTF-16, so both replies can be
  // measured against the path the engine reports.
  EXPECT_EQ(path.size(), Send(zvnmDatabaseGetPath, IDBody(db)).Data.size());
  EXPECT_EQ(path.size() * 2, Send(zvnmDatabaseGetPath3, IDBody(db)).Data.size());
  cursor->Free();
  otherCursor->Free();
}

// ---- restructure ---------------------------------------------------------------------------------------------------

TEST_F(zvchDatabaseTableMessagesTest, RestructureMappingListsAndTheWholeMapperDescription) {
  // The descriptor classes have to be registered before a mapper description can be read, because
  // the stream names them and the reader looks the names up.
  zvsdRegisterMapperDescriptors();
  struct TUnregister {
    // Done in a destructor because a failed assertion leaves the test early, and the registration
    // must not carry over into other tests.
    ~TUnregister() { zvsdUnregisterMapperDescriptors(); }
  } unregister;
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  const auto id = static_cast<int32_t>(db->RemoteID());
  // Added before the dictionary is first written, so both requests send a dictionary with the
  // target field of the mappings.
  Dict->FieldsDescriptor()->AddField(u"Price2", u"", TzvFieldType::zvtInt32, 0, 0, false);
  // 532: "Target=Source" strings; one without "=" maps its target from an empty source; the split is at the first "=".
  TzvProtocolReply r = Send(zvnmDatabaseTableRestructure, Typed([&](TzvWriter& w) {
                              w.WriteInteger(id);
                              w.WriteString(u"T");
                              Dict->WriteToWriter(w, 47500);
                              w.WriteListBegin();
                              w.WriteString(u"Price2=Price");
                              w.WriteString(u"Name");
                              w.WriteString(u"A=B=C");
                              w.WriteListEnd();
                            }));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(u"TableRestructure(T,,F)", db->LastCall());
  // Recorded as source, target and action. "A=B=C" splits at its first sign into the target A and
  // the source "B=C". These strings have no place for an action, so each mapping fails on data
  // loss. The recorded order is not the order in which they were sent.
  EXPECT_EQ((std::vector<TzvString>{u"B=C>A:dlaFail", u">Name:dlaFail", u"Price>Price2:dlaFail"}), db->LastMappings);
  EXPECT_EQ(u"ID", db->LastDictionaryFirstField);
  ASSERT_EQ(4u, r.Data.size());
  EXPECT_EQ(db->Tasks.back()->RemoteID(), zvReadUInt32LE(r.Data.data()));

  // 1812: the password after the name, then the dictionary and the whole description in its stream form.
  TzvTableMapperDescriptor mapper;
  // The action differs from the one recorded for the strings above, so finding it in the recorded
  // mapping shows that it travelled in the description.
  static_cast<TzvRecordMapperDescriptor*>(mapper.AddRecordMapper(&TzvRecordMapperDescriptor::zvClassInfo))
      ->AddMapping(u"Amount", u"Price2", TzvDataLossAction::dlaBestFit);
  mapper.AddTable(u"Lines", &TzvTableMapperDescriptor::zvClassInfo);
  SetOption(db->RemoteID(), u"ALLOWSYSTEMTABLEACCESS", u"1");
  const auto second = [&](bool aWhole) {
    std::vector<uint8_t> b = Typed([&](TzvWriter& w) {
      w.WriteInteger(id);
      w.WriteString(u"T");
      w.WriteWideString_(u"pw");
      Dict->WriteToWriter(w, 47500);
      mapper.WriteToWriter(w, 47500);
    });
    // Three bytes less are enough to end inside the mapper description, while the name, password
    // and dictionary before it stay complete.
    if (!aWhole) b.resize(b.size() - 3);
    return b;
  };
  r = Send(zvnmDatabaseTableRestructure2, second(true));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(u"TableRestructure(T,pw,T)", db->LastCall());
  // The table entry is recorded as well, so the description arrived beyond its first mapper.
  EXPECT_EQ((std::vector<TzvString>{u"Amount>Price2:dlaBestFit", u"table Lines"}), db->LastMappings);
  // A description cut short, or of a class nobody registered, is refused before the engine.
  const size_t calls = db->Calls.size();
  r = Send(zvnmDatabaseTableRestructure2, second(false));
  EXPECT_NE(0u, r.Code);
  r = Send(zvnmDatabaseTableRestructure2, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteString(u"T");
             w.WriteWideString_(u"pw");
             Dict->WriteToWriter(w, 47500);
             // Everything before this name is valid, so the code 15499 belongs to the unregistered
             // class.
             w.WriteIdent(u"TzvNoSuchTableMapperDescriptor");
             w.WriteInteger(1);
           }));
  EXPECT_EQ(15499u, r.Code);
  EXPECT_EQ(calls, db->Calls.size());
  // A failing engine: four zero bytes.
  db->Result = 10024;
  // The same complete body that succeeded above, so the four zero bytes are due to the engine's
  // result alone.
  r = Send(zvnmDatabaseTableRestructure2, second(true));
  EXPECT_EQ(10024u, r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
}

// A statement's parameter whose byte count reaches beyond the message is refused (9986) before anything is
// allocated for it, in 1027 as in 578.
TEST_F(zvchDatabaseTableMessagesTest, ParameterLengthsBeyondTheMessageAreRefusedBeforeAllocation) {
  TzvRecordingDatabase* db = NewRecording();
  ASSERT_NE(nullptr, db);
  TzvTestStatement* statement = zvCreateServerObject<TzvTestStatement>(db, 1000u);
  // Writes the same parameter block for both requests: the count 1, format 2, then one parameter
  // with its name, type, data type and length, followed by the start of its value.
  const auto params = [](TzvWriter& w) {
    w.WriteInteger(1);
    w.WriteInteger(2);
    w.WriteString(u"p");
    w.WriteInteger(2);
    w.WriteInteger(5);
    // Announces 2147483632 bytes, although just three follow. The number is positive and fits the
    // integer, so only a comparison with what is left of the message can reject it.
    w.WriteInteger(0x7FFFFFF0);
    w.WriteListBegin();
    w.Write("abc", 3);
  };
  TzvProtocolReply r = Send(zvnmStatementSetParams, Typed([&](TzvWriter& w) {
                              w.WriteInteger(static_cast<int32_t>(statement->RemoteID()));
                              params(w);
                            }));
  EXPECT_EQ(9986u, r.Code);
  // The refusal comes while the parameters are read, so the statement is not called even once.
  EXPECT_EQ(0, statement->SetParamsCalls);
  r = Send(zvnmDatabaseStatementExecDirect, Typed([&](TzvWriter& w) {
             w.WriteInteger(static_cast<int32_t>(db->RemoteID()));
             w.WriteInteger(100);
             w.WriteWideString_(u"x");
             params(w);
           }));
  EXPECT_NE(0u, r.Code);
  // The second request puts the block behind a statement text. It must fail while reading too,
  // before the double records any call.
  EXPECT_TRUE(db->Calls.empty());
}
