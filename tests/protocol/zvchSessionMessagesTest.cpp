// The session block served through the loopback transport by real engine sessions: aliases, registered engines,
// passwords, transaction-context creation, table streams and existence, time-outs, failure, options and the time-out
// batch across two sessions.
#include <gtest/gtest.h>

#include <filesystem>

#include "zvchProtocolFixture.h"
#include "zvsdDatabase.h"

namespace {

// A typed reply, read back value by value.
struct TzvSmReply {
  // The write leaves the position behind the last byte, so the stream is rewound before the reader
  // is made. An empty reply skips the write and leaves a reader over an empty stream.
  explicit TzvSmReply(const std::vector<uint8_t>& aData) {
    if (!aData.empty()) Stream.WriteBuffer(aData.data(), static_cast<int32_t>(aData.size()));
    Stream.SetPosition(0);
    R = std::make_unique<TzvReader>(Stream);
  }
  // Declared before R, which reads from it: members are destroyed in reverse order, so the reader
  // goes while its stream still exists.
  TzvMemoryStream Stream;
  std::unique_ptr<TzvReader> R;
};

// Builds a packed body: each string takes a fixed field of 256 bytes, a length byte followed by
// the characters and zero fill. "Main" gives 4, its four characters and 251 zeros, and two strings
// give 512 bytes. A string must not exceed 255 bytes, since the length has to fit one byte and the
// copy has to stay inside the field.
std::vector<uint8_t> zvSmPacked(std::initializer_list<std::string> aStrings) {
  std::vector<uint8_t> b;
  for (const std::string& s : aStrings) {
    std::vector<uint8_t> field(256, 0);
    field[0] = static_cast<uint8_t>(s.size());
    std::memcpy(field.data() + 1, s.data(), s.size());
    b.insert(b.end(), field.begin(), field.end());
  }
  return b;
}

// Joins the lines through a TzvStringList, so that an expected log entry gets the line ends Text()
// writes, the last one included, instead of hard-coded ones.
TzvString zvSmJoin(std::initializer_list<TzvString> aLines) {
  TzvStringList list;
  for (const TzvString& s : aLines)
    list.Add(s);
  return list.Text();
}

} // namespace

class zvchSessionMessagesTest : public TzvProtocolFixture {
protected:
  // Runs aBuild on the writer of a fresh body and returns the bytes. The order of the writes in
  // aBuild is the order on the wire, so it must match the order in which the server reads the
  // request.
  template <class F> std::vector<uint8_t> Typed(F&& aBuild) {
    TzvProtocolBody b;
    aBuild(b.W());
    return b.Bytes();
  }
  // ID 0 stands for the fixture's own session. The lookup's result is dropped and the callers
  // dereference the pointer at once, so it is meant for a session known to be alive.
  TzvAbstractSession* Session(TzvSessionID aID = 0) {
    TzvAbstractSession* s = nullptr;
    TzvAbstractSession::LookupByID(aID != 0 ? aID : SessionID, s);
    return s;
  }
  // Returns only the log texts added while aWork runs, by skipping as many as there were entries
  // before. This needs LogTexts to give one text per entry in log order, and a log that is not
  // emptied meanwhile.
  std::vector<TzvString> Capture(const std::function<void()>& aWork) {
    const size_t before = Log->Entries().size();
    aWork();
    std::vector<TzvString> texts = LogTexts();
    return std::vector<TzvString>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
  }
  // The second line of most logged requests: the session ID padded to eight hex digits, then the
  // address of the loopback client.
  TzvString SessionLineText() { return zvFormat(u"  SessionID         [%.8x -> 127.0.0.1]", {SessionID}); }
  std::string Outside() const { return (std::filesystem::path(Temp.Path()) / "outside").string(); }
};

// One alias is carried through each form's requests, so the order matters: Main becomes Main2 and
// is deleted, then T3 becomes T4 and is deleted. Each step needs the name the step before it left.
TEST_F(zvchSessionMessagesTest, AliasesInPackedAndTypedForms) {
  // Packed add, path, modify, delete.
  TzvProtocolReply r = Send(zvnmSessionAliasAdd, zvSmPacked({"Main", DbPath()}));
  ASSERT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  r = Send(zvnmSessionAliasGetPath, zvSmPacked({"Main"}));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(256u, r.Data.size());
  // The first byte of the field is the length, so the path is the r.Data[0] bytes after it and the
  // zero fill is left out.
  EXPECT_EQ(DbPath(), std::string(r.Data.begin() + 1, r.Data.begin() + 1 + r.Data[0]));
  // 260: the typed list of names and paths.
  r = Send(zvnmSessionAliasGetList, {});
  ASSERT_EQ(0u, r.Code);
  {
    TzvSmReply list(r.Data);
    list.R->ReadListBegin();
    bool found = false;
    while (!list.R->EndOfList()) {
      // Names and paths alternate without a mark between pairs, so both are read for every entry,
      // wanted or not, to keep the reader at the start of a pair.
      const TzvString name = list.R->ReadString();
      const TzvString path = list.R->ReadString();
      // An entry of the right name counts only with the right path, so a list that pairs Main with
      // another folder fails the test too.
      if (name == u"Main") found = path == zvUtf8ToString(DbPath());
    }
    list.R->ReadListEnd();
    EXPECT_TRUE(found);
  }
  // Three fields: the present name, the new name and the new path. The path stays the same here,
  // so only the name changes.
  EXPECT_EQ(0u, Send(zvnmSessionAliasModify, zvSmPacked({"Main", "Main2", DbPath()})).Code);
  EXPECT_EQ(0u, Send(zvnmSessionAliasDelete, zvSmPacked({"Main2"})).Code);
  r = Send(zvnmSessionAliasGetPath, zvSmPacked({"Main2"}));
  EXPECT_NE(0u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>(256, 0), r.Data) << "a failed packed path is still 256 zero bytes";

  // Typed forms, with Enforce.
  const TzvString db = zvUtf8ToString(DbPath());
  EXPECT_EQ(0u, Send(zvnmSessionAliasAdd3, Typed([&](TzvWriter& w) {
                       w.WriteString(u"T3");
                       w.WriteString(db);
                       w.WriteBoolean(true);
                     })).Code);
  r = Send(zvnmSessionAliasGetPath3, Typed([](TzvWriter& w) { w.WriteString(u"T3"); }));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(db, TzvSmReply(r.Data).R->ReadString());
  EXPECT_EQ(0u, Send(zvnmSessionAliasModify3, Typed([&](TzvWriter& w) {
                       w.WriteString(u"T3");
                       w.WriteString(u"T4");
                       w.WriteString(db);
                       w.WriteBoolean(false);
                     })).Code);
  EXPECT_EQ(0u, Send(zvnmSessionAliasDelete3, Typed([](TzvWriter& w) { w.WriteString(u"T4"); })).Code);
  r = Send(zvnmSessionAliasGetPath3, Typed([](TzvWriter& w) { w.WriteString(u"T4"); }));
  EXPECT_NE(0u, r.Code);
  EXPECT_TRUE(r.Data.empty()) << "a failed typed path carries no value";

  // A path outside the data folders is refused in every form, with or without Enforce.
  EXPECT_EQ(9219u, Send(zvnmSessionAliasAdd, zvSmPacked({"Out", Outside()})).Code);
  for (bool enforce : {false, true})
    EXPECT_EQ(9219u, Send(zvnmSessionAliasAdd3, Typed([&](TzvWriter& w) {
                            w.WriteString(u"Out");
                            w.WriteString(zvUtf8ToString(Outside()));
                            w.WriteBoolean(enforce);
                          })).Code)
        << enforce;
}

TEST_F(zvchSessionMessagesTest, PackedAliasPathIsCutTo255Characters) {
  // The three folder names alone make 280 characters, so the path passes 255 whatever the length
  // of Root, while each single name stays within the usual file name limit of 255.
  const std::filesystem::path deep = Root / std::string(120, 'a') / std::string(120, 'b') / std::string(40, 'c');
  std::filesystem::create_directories(deep);
  ASSERT_GT(deep.string().size(), 255u);
  // The alias is added in the typed form because a packed field could not carry a path this long.
  ASSERT_EQ(0u, Send(zvnmSessionAliasAdd3, Typed([&](TzvWriter& w) {
                       w.WriteString(u"Deep");
                       w.WriteString(zvUtf8ToString(deep.string()));
                       w.WriteBoolean(false);
                     })).Code);
  const TzvProtocolReply r = Send(zvnmSessionAliasGetPath, zvSmPacked({"Deep"}));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(256u, r.Data.size());
  EXPECT_EQ(255, r.Data[0]);
  // With 255 characters behind the length byte the field is full, so the text runs to the end of
  // the data and no zero fill has to be cut off.
  EXPECT_EQ(deep.string().substr(0, 255), std::string(r.Data.begin() + 1, r.Data.end()));
  // The typed form answers the whole path.
  const TzvProtocolReply t = Send(zvnmSessionAliasGetPath3, Typed([](TzvWriter& w) { w.WriteString(u"Deep"); }));
  EXPECT_EQ(zvUtf8ToString(deep.string()), TzvSmReply(t.Data).R->ReadString());
}

TEST_F(zvchSessionMessagesTest, RegisteredEnginesTransContextsAndSimpleRequests) {
  // The body is a single raw byte, the ordinal of the list type. The log test below sends the same
  // request as a plain 2 and expects the name setIndexEngines.
  TzvProtocolReply r = Send(zvnmSessionGetRegisteredEngines, {static_cast<uint8_t>(TzvClassListType::setIndexEngines)});
  ASSERT_EQ(0u, r.Code);
  {
    TzvSmReply list(r.Data);
    list.R->ReadListBegin();
    int32_t n = 0;
    while (!list.R->EndOfList()) {
      // The names depend on what is registered, so they are read only to move on and be counted.
      list.R->ReadString();
      ++n;
    }
    EXPECT_GT(n, 0);
  }
  EXPECT_NE(0u, Send(zvnmSessionGetRegisteredEngines, {200}).Code) << "a list type out of range is malformed";

  // 337: four bytes, the ID of a live context; zeros on failure.
  r = Send(zvnmSessionTransContextCreate, IDBody(500));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  const TzvBaseID ctx = zvReadUInt32LE(r.Data.data());
  TzvAbstractTransContext* context = nullptr;
  // The lookup is made under this session's ID, which shows that the four bytes name a context
  // belonging to the session that asked, not merely some live object.
  EXPECT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, ctx, context));
  EXPECT_EQ(500u, context->Timeout());
  // 0x7777 is used throughout as the ID of a session that does not exist, and 9990 is the code
  // expected for it.
  r = Send(zvnmSessionTransContextCreate, IDBody(500), 0x7777);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);

  for (TzvMsgID id : {zvnmSessionCloseInactiveFolders, zvnmSessionCloseInactiveTables, zvnmSessionPasswordRemoveAll}) {
    EXPECT_EQ(0u, Send(id, {}).Code) << id;
    EXPECT_EQ(9990u, Send(id, {}, 0x7777).Code) << id;
  }
  for (TzvMsgID id : {zvnmSessionPasswordAdd, zvnmSessionPasswordRemove})
    EXPECT_EQ(0u, Send(id, Typed([](TzvWriter& w) { w.WriteWideString_(u"pw-secret"); })).Code) << id;

  // 496: the session's time-out; the reply carries the lookup's result.
  EXPECT_EQ(0u, Send(zvnmSessionSetTimeout, IDBody(4321)).Code);
  EXPECT_EQ(4321u, Session()->Timeout());
  EXPECT_EQ(9990u, Send(zvnmSessionSetTimeout, IDBody(1), 0x7777).Code);

  // 497 and 498 fail the session; the permanent form leaves it unusable.
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  EXPECT_EQ(0u, Send(zvnmSessionFailed, {}, other).Code);
  // Answers 0 although the session has already failed once: a plain failure still leaves the
  // session to be found by its ID.
  EXPECT_EQ(0u, Send(zvnmSessionFailedPermanent, {}, other).Code);
  EXPECT_EQ(9990u, Send(zvnmSessionFailed, {}, 0x7777).Code);
}

TEST_F(zvchSessionMessagesTest, TableExistsAndTableStreams) {
  const TzvString db = zvUtf8ToString(DbPath());
  ASSERT_EQ(0u, Send(zvnmSessionAliasAdd3, Typed([&](TzvWriter& w) {
                       w.WriteString(u"Data");
                       w.WriteString(db);
                       w.WriteBoolean(false);
                     })).Code);
  // 384: always one byte; a missing table is no error.
  const TzvProtocolReply exists = Send(zvnmSessionTableExists, Typed([](TzvWriter& w) {
                                         w.WriteString(u"Data");
                                         w.WriteString(u"NoSuchTable");
                                         w.WriteWideString_(u"");
                                         w.WriteBoolean(false);
                                       }));
  EXPECT_EQ(1u, exists.Data.size());
  // The byte is compared only on success, so the test accepts an error code here as long as the
  // reply still has its one byte.
  if (exists.Code == 0) {
    EXPECT_EQ(0, exists.Data[0]);
  }
  const TzvProtocolReply gone = Send(zvnmSessionTableExists, Typed([](TzvWriter& w) {
                                       w.WriteString(u"Data");
                                       w.WriteString(u"T");
                                       w.WriteWideString_(u"");
                                       w.WriteBoolean(false);
                                     }),
                                     0x7777);
  EXPECT_EQ(9990u, gone.Code);
  EXPECT_EQ((std::vector<uint8_t>{0}), gone.Data);

  // 369 after a failure carries no bytes.
  const TzvProtocolReply read = Send(zvnmSessionTableStreamRead, Typed([](TzvWriter& w) {
                                       w.WriteString(u"Data");
                                       w.WriteString(u"NoSuchTable");
                                       w.WriteWideString_(u"");
                                       w.WriteString(u"S");
                                     }));
  EXPECT_NE(0u, read.Code);
  EXPECT_TRUE(read.Data.empty());

  // 370: exactly Size raw bytes after the typed values; a shorter body fails the read before the engine (an unknown
  // session would answer 9990 if the engine were reached).
  auto writeBody = [&](int32_t aSize, size_t aGiven) {
    std::vector<uint8_t> b = Typed([&](TzvWriter& w) {
      w.WriteString(u"Data");
      w.WriteString(u"NoSuchTable");
      w.WriteWideString_(u"");
      w.WriteString(u"S");
      w.WriteInteger(aSize);
    });
    b.insert(b.end(), aGiven, 0x5A);
    return b;
  };
  const TzvProtocolReply shortBody = Send(zvnmSessionTableStreamWrite, writeBody(10, 9), 0x7777);
  EXPECT_NE(0u, shortBody.Code);
  EXPECT_NE(9990u, shortBody.Code) << "the body is checked before the session";
  EXPECT_TRUE(shortBody.Data.empty());
  EXPECT_EQ(9990u, Send(zvnmSessionTableStreamWrite, writeBody(10, 10), 0x7777).Code) << "a full body reaches the lookup";
  // Sent to the unknown session as well: any code but 9990 shows that the size was refused before
  // the session was looked up.
  EXPECT_NE(9990u, Send(zvnmSessionTableStreamWrite, writeBody(-1, 0), 0x7777).Code) << "a negative size is malformed";
}

TEST_F(zvchSessionMessagesTest, OptionsAnswerValuesAndAnsiLists) {
  auto named = [&](const TzvString& aName) { return Typed([&](TzvWriter& w) { w.WriteString(aName); }); };
  ASSERT_EQ(0u, Send(zvnmSessionOptionSet, Typed([](TzvWriter& w) {
                       w.WriteString(u"MYOPTION");
                       w.WriteString(u"42");
                     })).Code);
  TzvProtocolReply r = Send(zvnmSessionOptionGet, named(u"MYOPTION"));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(u"42", TzvSmReply(r.Data).R->ReadString());
  r = Send(zvnmSessionOptionGetEffective, named(u"MYOPTION"));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(u"42", TzvSmReply(r.Data).R->ReadString());
  // Both lists are searched for the option's name anywhere in a line, so neither the order of the
  // lines nor the text around the name is fixed by this test.
  for (TzvMsgID id : {zvnmSessionOptionList, zvnmSessionOptionListEffective}) {
    r = Send(id, {});
    ASSERT_EQ(0u, r.Code) << id;
    TzvStringList list;
    TzvSmReply(r.Data).R->ReadStrings(list);
    bool found = false;
    for (int32_t i = 0; i < list.Count(); ++i)
      found = found || list.Strings(i).find(u"MYOPTION") != TzvString::npos;
    EXPECT_TRUE(found) << id;
  }
  EXPECT_EQ(0u, Send(zvnmSessionOptionClear, named(u"MYOPTION")).Code);
  // Goes to the unknown session: a failed lookup must answer with no data at all, not with an
  // empty string value.
  r = Send(zvnmSessionOptionGet, named(u"MYOPTION"), 0x7777);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());
}

TEST_F(zvchSessionMessagesTest, TimeoutBatchResolvesEveryIdBeforeChangingAny) {
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  const TzvBaseID mine = zvReadUInt32LE(Send(zvnmSessionTransContextCreate, IDBody(100)).Data.data());
  const TzvBaseID theirs = zvReadUInt32LE(Send(zvnmSessionTransContextCreate, IDBody(100), other).Data.data());
  // The pointer is kept across the requests below, so each check reads the live context itself and
  // not a reply about it.
  TzvAbstractTransContext* myContext = nullptr;
  ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, mine, myContext));
  // Writes the number of pairs, then a list of ID and time-out. The time-outs are 64-bit so that
  // values outside the 32-bit range, such as 4294967296 and -1, can be put on the wire.
  auto batch = [&](std::vector<std::pair<int32_t, int64_t>> aPairs) {
    return Typed([&](TzvWriter& w) {
      w.WriteInteger(static_cast<int32_t>(aPairs.size()));
      w.WriteListBegin();
      for (const auto& p : aPairs) {
        w.WriteInteger(p.first);
        w.WriteInteger(p.second);
      }
      w.WriteListEnd();
    });
  };
  // ID 0 names the session; 0 and 4294967295 are accepted.
  EXPECT_EQ(0u, Send(zvnmSessionSetTimeoutBatch, batch({{0, 0}, {static_cast<int32_t>(mine), 4294967295LL}})).Code);
  EXPECT_EQ(0u, Session()->Timeout());
  EXPECT_EQ(4294967295u, myContext->Timeout());
  // Another session's object: 9990 and nothing changes, not even the entries before it.
  EXPECT_EQ(9990u, Send(zvnmSessionSetTimeoutBatch,
                        batch({{0, 777}, {static_cast<int32_t>(mine), 777}, {static_cast<int32_t>(theirs), 777}}))
                       .Code);
  EXPECT_EQ(0u, Session()->Timeout());
  EXPECT_EQ(4294967295u, myContext->Timeout());
  TzvAbstractTransContext* theirContext = nullptr;
  ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(other, theirs, theirContext));
  // Still the 100 given at its creation, so the refused batch did not reach the other session's
  // context either.
  EXPECT_EQ(100u, theirContext->Timeout());
  // A time-out of 2^32 (or a negative one) fails the read; nothing changes.
  for (int64_t bad : {int64_t(4294967296LL), int64_t(-1)}) {
    // The valid entry comes first again. If it were applied while the body is still being read,
    // the session's time-out would be 5 instead of 0.
    const TzvProtocolReply r = Send(zvnmSessionSetTimeoutBatch, batch({{0, 5}, {static_cast<int32_t>(mine), bad}}));
    EXPECT_NE(0u, r.Code) << bad;
    // A code other than 9990 tells a failure in reading the body from a failed lookup of an ID.
    EXPECT_NE(9990u, r.Code) << bad;
    EXPECT_EQ(0u, Session()->Timeout()) << bad;
  }
}

TEST_F(zvchSessionMessagesTest, RequestLogLinesOfTheSessionBlock) {
  Handler->SetEventLogEnabled(true);
  const TzvString db = zvUtf8ToString(DbPath());
  // The expected texts are the first entries a request logs, not necessarily all of them: more may
  // follow.
  struct TCase {
    TzvMsgID id;
    std::vector<uint8_t> body;
    std::vector<TzvString> expected;
  };
  const TzvString s = SessionLineText();
  // The cases run in this order and build on each other: L1 is added, then renamed to L2, which
  // the path query and the table check go on to use. A case moved or removed can change the
  // outcome logged by later ones.
  std::vector<TCase> cases = {
      {zvnmSessionAliasAdd, zvSmPacked({"L1", DbPath()}),
       {zvSmJoin({u"SessionAliasAdd", s, u"  Alias             [L1]", u"  Path              [" + db + u"]"}), u"-OK-"}},
      {zvnmSessionAliasModify3, Typed([&](TzvWriter& w) {
         w.WriteString(u"L1");
         w.WriteString(u"L2");
         w.WriteString(db);
         w.WriteBoolean(true);
       }),
       {zvSmJoin({u"SessionAliasModify3", s, u"  Alias             [L1]", u"  NewName           [L2]",
                  u"  NewPath           [" + db + u"]", u"  Enforce           [True]"}),
        u"-OK-"}},
      {zvnmSessionAliasGetPath3, Typed([](TzvWriter& w) { w.WriteString(u"L2"); }),
       {zvSmJoin({u"SessionAliasGetPath3", s, u"  Alias             [L2]"}), u"-OK-", u"  Path              [" + db + u"]"}},
      {zvnmSessionPasswordAdd, Typed([](TzvWriter& w) { w.WriteWideString_(u"pw-secret"); }),
       {zvSmJoin({u"SessionPasswordAdd", s}), u"-OK-"}},
      {zvnmSessionPasswordRemove, Typed([](TzvWriter& w) { w.WriteWideString_(u"pw-secret"); }),
       {zvSmJoin({u"SessionPasswordRemove", s}), u"-OK-"}},
      {zvnmSessionSetTimeout, IDBody(900), {zvSmJoin({u"SessionSetTimeout", s, u"  Timeout           [900]"}), u"-OK-"}},
      {zvnmSessionGetRegisteredEngines, {2},
       {zvSmJoin({u"SessionGetRegisteredEngines", s, u"  SubEngine         [setIndexEngines]"}), u"-OK-"}},
      {zvnmSessionTableExists, Typed([](TzvWriter& w) {
         // Only the request's own entry is expected for this case, so its result entry is left
         // open. The password sent is missing from the expected lines.
         w.WriteString(u"L2");
         w.WriteString(u"Orders");
         w.WriteWideString_(u"pw-secret");
         w.WriteBoolean(true);
       }),
       {zvSmJoin({u"SessionTableExists", s, u"  AliasName         [L2]", u"  TableName         [Orders]",
                  u"  AllowSystm        [True]"})}},
      {zvnmSessionOptionSet, Typed([](TzvWriter& w) {
         w.WriteString(u"LOGOPT");
         w.WriteString(u"v");
       }),
       {zvSmJoin({u"SessionOptionSet", s, u"  Name              [LOGOPT]", u"  Value             [v]"}), u"-OK-"}},
      {zvnmSessionSetTimeoutBatch, Typed([](TzvWriter& w) {
         // A count of 0 with an empty list is a valid batch. Its entry is the bare request name,
         // without the session line the other cases have.
         w.WriteInteger(int32_t{0});
         w.WriteListBegin();
         w.WriteListEnd();
       }),
       {u"SessionSetTimeoutBatch", u"-OK-"}},
  };
  for (const TCase& c : cases) {
    const std::vector<TzvString> texts = Capture([&] { Send(c.id, c.body); });
    // Must stop the test when entries are missing, because the loop below indexes texts by the
    // expected count.
    ASSERT_GE(texts.size(), c.expected.size()) << c.id;
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(c.expected[i], texts[i]) << c.id << " entry " << i;
    // Searches all captured entries, including those beyond the expected ones, so a password in a
    // result or error entry is caught as well.
    for (const TzvString& t : texts)
      EXPECT_EQ(TzvString::npos, t.find(u"pw-secret")) << c.id << ": a password reached the log";
  }
  // 337 is logged without the session line, and its context after success.
  const std::vector<TzvString> texts = Capture([&] { Send(zvnmSessionTransContextCreate, IDBody(50)); });
  // Exactly three entries: the request, its result and the new context. The ID in the last one is
  // only known at run time, so just the start of that line is compared.
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ(zvSmJoin({u"SessionTransContextCreate", u"  Timeout           [50]"}), texts[0]);
  EXPECT_EQ(u"-OK-", texts[1]);
  EXPECT_EQ(0u, texts[2].find(u"  TransCtx          ["));
}
