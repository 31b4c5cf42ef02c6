// The statement, task and transaction-context blocks served through the loopback transport. Transaction contexts are
// the real engine's; statements and task infos are doubles created on a real database and a real session (the
// engine makes neither yet), reached through their IDs like any engine object. Objects of a second real session
// are never reachable.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "zvchProtocolFixture.h"
#include "zvsdDatabase.h"
#include "zvsrStatementTaskDoubles.h"

namespace {

// Makes a reply's bytes readable as typed values. The constructor copies them into Stream, rewinds
// it and only then builds R on top. R is declared after Stream, so the reader is destroyed before
// the stream it reads from.
struct TzvObReply {
  explicit TzvObReply(const std::vector<uint8_t>& aData) {
    // An empty reply writes nothing, because data() of an empty vector may be null. The stream
    // then has size 0 and AtEnd() is true from the start.
    if (!aData.empty()) Stream.WriteBuffer(aData.data(), static_cast<int32_t>(aData.size()));
    // Writing leaves the position behind the last byte, so without the rewind the first read would
    // find nothing.
    Stream.SetPosition(0);
    R = std::make_unique<TzvReader>(Stream);
  }
  // Asks the reader for its position rather than the stream, since a buffering reader may have
  // taken more from the stream than it has handed out. Tests call it last to show that a reply
  // carries nothing beyond the values read.
  bool AtEnd() { return R->Position() >= Stream.Size(); }
  TzvMemoryStream Stream;
  std::unique_ptr<TzvReader> R;
};

// Expected log texts are built by a string list's own Text(), so they get the list's line breaks,
// including whatever it puts after the last line. The tests compare whole entries for equality and
// would fail on any difference there.
TzvString zvObJoin(std::initializer_list<TzvString> aLines) {
  TzvStringList list;
  for (const TzvString& s : aLines)
    list.Add(s);
  return list.Text();
}

// Packed body of the time-out requests: the ID at offset 0 and the time-out at 4, both
// little-endian. ID 0x11 with time-out 321 (0x141) gives 11 00 00 00 41 01 00 00.
std::vector<uint8_t> zvObIDTimeout(TzvBaseID aID, uint32_t aTimeout) {
  std::vector<uint8_t> b(8);
  zvWriteUInt32LE(b.data(), aID);
  zvWriteUInt32LE(b.data() + 4, aTimeout);
  return b;
}

} // namespace

// Adds makers for the served objects to the protocol fixture. In the helpers that take aSession, 0
// stands for the fixture's own session; another value creates the object in that session, which
// the tests use to show that SessionID cannot reach it.
class zvchObjectMessagesTest : public TzvProtocolFixture {
protected:
  // Runs aBuild on the writer of a fresh body and returns the bytes, so no request carries
  // anything of an earlier one. The bytes are taken after aBuild returns, when everything has been
  // written.
  template <class F> std::vector<uint8_t> Typed(F&& aBuild) {
    TzvProtocolBody b;
    aBuild(b.W());
    return b.Bytes();
  }
  // A statement double on a database opened through 289 by aSession.
  TzvTestStatement* NewStatement(TzvSessionID aSession = 0) {
    // The 0 is passed on here as it stands, while the lookup below needs a real session ID and so
    // puts SessionID in its place.
    const TzvBaseID dbID = OpenDatabase(aSession);
    TzvAbstractDatabase* db = nullptr;
    // The database is looked up under the session that opened it. A failed lookup gives nullptr,
    // which the tests assert against before they use the statement.
    if (TzvAbstractServerObject::LookupByID(aSession != 0 ? aSession : SessionID, dbID, db) != 0) return nullptr;
    // The 1000 is the time-out the statement starts with. The test with two sessions reads it back
    // to show that a refused request changed nothing.
    return zvCreateServerObject<TzvTestStatement>(db, 1000u);
  }
  // Unlike a statement, the task hangs directly on the session, so no database is opened. An
  // unknown session gives nullptr.
  TzvTestTaskInfo* NewTask(TzvSessionID aSession = 0) {
    TzvAbstractSession* s = nullptr;
    if (TzvAbstractSession::LookupByID(aSession != 0 ? aSession : SessionID, s) != 0) return nullptr;
    return zvCreateServerObject<TzvTestTaskInfo>(s);
  }
  // Creates the context through the wire, so it is the engine's own. Success is judged by the
  // reply's size: four bytes are the little-endian ID, and any other length returns 0, which
  // stands for failure.
  TzvBaseID NewContext(TzvSessionID aSession = 0) {
    const TzvProtocolReply r = Send(zvnmSessionTransContextCreate, IDBody(1000), aSession);
    return r.Data.size() == 4 ? zvReadUInt32LE(r.Data.data()) : 0;
  }
  // Resolves the ID against the fixture's session only and ignores the lookup's result. The
  // pointer starts as null, so a context that cannot be found comes back as nullptr; the close
  // test relies on this.
  TzvAbstractTransContext* Context(TzvBaseID aID) {
    TzvAbstractTransContext* c = nullptr;
    TzvAbstractServerObject::LookupByID(SessionID, aID, c);
    return c;
  }
  // Returns the texts logged while aWork ran: with 5 entries before and 7 after, it returns the
  // last two. This needs one text per log entry and a log that only grows meanwhile. The tests
  // switch the event log on before they call it.
  std::vector<TzvString> Capture(const std::function<void()>& aWork) {
    const size_t before = Log->Entries().size();
    aWork();
    std::vector<TzvString> texts = LogTexts();
    return std::vector<TzvString>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
  }
};

// ---- statements ----------------------------------------------------------------------------------------------------

TEST_F(zvchObjectMessagesTest, PrepareReadsTheOptionalTypeAndSendsTheStatementsStream) {
  TzvTestStatement* stmt = NewStatement();
  ASSERT_NE(nullptr, stmt);
  const auto id = static_cast<int32_t>(stmt->RemoteID());
  // No type stands between the ID and the text here. The handler finds a string where an integer
  // could be and takes the statement as a query.
  TzvProtocolReply r = Send(zvnmStatementPrepare, Typed([&](TzvWriter& w) {
                              w.WriteInteger(id);
                              w.WriteWideString_(u"select 1");
                            }));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(TzvStatementType::stQuery, stmt->LastType);
  EXPECT_EQ(u"select 1", stmt->LastText);
  EXPECT_EQ(TzvTestStatement::ReplyBytes(u"prepare"), r.Data);
  // The same request with an integer in front of the text: 1 arrives at the statement as
  // stStoredProcedure.
  r = Send(zvnmStatementPrepare, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(int32_t{1});
             w.WriteWideString_(u"proc");
           }));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(TzvStatementType::stStoredProcedure, stmt->LastType);
  // A 64-bit value where the type stands fails the read: the statement is not called.
  const int32_t before = stmt->Prepares;
  r = Send(zvnmStatementPrepare, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(int64_t{1} << 40);
             w.WriteWideString_(u"x");
           }));
  EXPECT_NE(0u, r.Code);
  EXPECT_EQ(before, stmt->Prepares);
  // The stream goes back whatever the result.
  stmt->Result = 12345;
  // The double returns Result from its calls, so 12345 must arrive as the reply's code unchanged,
  // next to the same stream a successful prepare sends.
  r = Send(zvnmStatementPrepare, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteWideString_(u"bad sql");
           }));
  EXPECT_EQ(12345u, r.Code);
  EXPECT_EQ(TzvTestStatement::ReplyBytes(u"prepare"), r.Data);
  // Result stays in force until it is changed, so without this reset the execution below would
  // answer 12345 too.
  stmt->Result = 0;
  // 1026: packed, the open mode byte at 4.
  std::vector<uint8_t> exec = IDBody(stmt->RemoteID());
  exec.push_back(static_cast<uint8_t>(TzvOpenMode::omReadOnly));
  r = Send(zvnmStatementExec, exec);
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(TzvOpenMode::omReadOnly, stmt->LastOpenMode);
  EXPECT_EQ(TzvTestStatement::ReplyBytes(u"exec"), r.Data);
  // Unknown statement: 9990 with the empty stream.
  r = Send(zvnmStatementPrepare, Typed([](TzvWriter& w) {
             // The body itself is well formed, so the 9990 comes from looking up the ID and not
             // from reading the request.
             w.WriteInteger(int32_t{0x4444});
             w.WriteWideString_(u"x");
           }));
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());
}

// Replies to requests handled on the calling thread (the handler called directly, not on a worker per request).
struct TzvStmtReplyRecorder : public TzvLoopbackTransport {
  void btReply(TzvMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen) override {
    const auto* p = static_cast<const uint8_t*>(aData);
    // The bytes are copied at once, because the handler goes on using its stream for later
    // requests and a kept pointer would show their content. A length of 0 or less records an empty
    // vector.
    Replies.emplace_back(aErrorCode, std::vector<uint8_t>(p, p + (aLen > 0 ? aLen : 0)));
  }
  // Error code first, then the data, so a whole run can be compared with a list of expected pairs.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Replies;
};

// An execution's reply stream is kept for the thread's next execution: each reply carries its own execution's stream
// only (an unknown statement's execution nothing, a later execution not the earlier stream with its own behind it).
TEST_F(zvchObjectMessagesTest, ExecutionsOnOneThreadAnswerOnlyTheirOwnStream) {
  TzvTestStatement* stmt = NewStatement();
  ASSERT_NE(nullptr, stmt);
  std::vector<uint8_t> exec = IDBody(stmt->RemoteID());
  exec.push_back(static_cast<uint8_t>(TzvOpenMode::omReadOnly));
  std::vector<uint8_t> unknown = IDBody(0x4444);
  unknown.push_back(static_cast<uint8_t>(TzvOpenMode::omReadOnly));
  TzvStmtReplyRecorder transport;
  // The handler answers through the thread's current transport, so this must be set before the
  // first direct call.
  transport.btSetCurrentTransport();
  // The order matters. The unknown statement directly after a good execution would show a stream
  // left over from it, and the two good ones in a row at the end would show a stream that was
  // appended to instead of replaced.
  for (const std::vector<uint8_t>* body : {&exec, &unknown, &exec, &exec}) {
    TzvDataMessage message;
    message.dmMsg = zvnmStatementExec;
    message.dmSessionID = SessionID;
    // The message only points at the bytes; the vector owns them and outlives the call.
    message.dmData = body->data();
    message.dmDataLen = static_cast<intptr_t>(body->size());
    Handler->StatementExec(&message);
  }
  // The recorder is a local, so it is taken off the thread before it goes out of scope.
  TzvBaseTransport::ClearCurrentTransport();
  const std::vector<uint8_t> own = TzvTestStatement::ReplyBytes(u"exec");
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected = {
      {0u, own}, {9990u, {}}, {0u, own}, {0u, own}};
  EXPECT_EQ(expected, transport.Replies);
  // Four requests were sent, but the one for the unknown ID reached no statement.
  EXPECT_EQ(3, stmt->Execs);
}

// A set's parameter list is kept for the thread's next set: each set hands on exactly its own parameters (a set of one
// after a set of two carries one entry, with its own name and no value), and a set that failed half-way leaves
// nothing for the next one.
TEST_F(zvchObjectMessagesTest, SetsOnOneThreadHandOnOnlyTheirOwnParameters) {
  TzvTestStatement* stmt = NewStatement();
  ASSERT_NE(nullptr, stmt);
  const auto id = static_cast<int32_t>(stmt->RemoteID());
  // A parameter: name, type (format 2), data type 4 (a 16-bit word), then its length and bytes; aLength past the
  // bytes written makes a malformed request.
  struct TParam {
    const char16_t* Name;
    TzvParamType Type;
    // Kept apart from Bytes so that a request can claim more than it carries: a Length of 1000000
    // with a single byte is the malformed case below.
    int32_t Length;
    std::vector<uint8_t> Bytes;
  };
  // Builds a whole request: statement ID, count, the format value 2, then the parameters one after
  // another.
  const auto body = [&](const std::vector<TParam>& aParams) {
    return Typed([&](TzvWriter& w) {
      w.WriteInteger(id);
      w.WriteInteger(static_cast<int32_t>(aParams.size()));
      w.WriteInteger(int32_t{2});
      for (const TParam& p : aParams) {
        w.WriteString(p.Name);
        w.WriteInteger(static_cast<int32_t>(p.Type));
        w.WriteInteger(int32_t{4});
        w.WriteInteger(p.Length);
        // A parameter without a value ends with its length 0. No list is opened for it, and the
        // next name follows directly.
        if (p.Length == 0) continue;
        w.WriteListBegin();
        w.Write(p.Bytes.data(), static_cast<int32_t>(p.Bytes.size()));
        // The list is closed only when the length is true. With a false length the parameter ends
        // after its bytes, so the reader runs out of data while it still expects more.
        if (p.Length == static_cast<int32_t>(p.Bytes.size())) w.WriteListEnd();
      }
    });
  };
  TzvStmtReplyRecorder transport;
  transport.btSetCurrentTransport();
  // Calls the handler directly, so a failed read comes back as an exception. Through Send the same
  // kind of failure shows as a nonzero code instead.
  const auto set = [&](const std::vector<uint8_t>& aBody) {
    TzvDataMessage message;
    message.dmMsg = zvnmStatementSetParams;
    message.dmSessionID = SessionID;
    message.dmData = aBody.data();
    message.dmDataLen = static_cast<intptr_t>(aBody.size());
    Handler->StatementSetParams(&message);
  };
  const auto in = TzvParamType::zvptInput;
  set(body({{u"a", in, 2, {7, 8}}, {u"b", in, 2, {5, 6}}}));
  // The two-entry set comes first, so that the kept list has a second entry and values that the
  // next set could wrongly hand on.
  ASSERT_EQ(2u, stmt->LastParams.size());
  EXPECT_EQ((TzvBytes{5, 6}), stmt->LastParams[1].piData);
  set(body({{u"o", TzvParamType::zvptOutput, 0, {}}}));
  // One entry after two: a list that was filled again but not shortened would still have size 2
  // here.
  ASSERT_EQ(1u, stmt->LastParams.size());
  EXPECT_EQ(u"o", stmt->LastParams[0].piParamName);
  EXPECT_EQ(TzvParamType::zvptOutput, stmt->LastParams[0].piParamType);
  EXPECT_TRUE(stmt->LastParams[0].piData.empty()) << "no value of the earlier set's first parameter";
  // The first parameter is complete and the second fails on its length, so the read breaks off
  // when the kept list may already hold an entry. The set after it must still hand on "c" alone.
  EXPECT_ANY_THROW(set(body({{u"a", in, 2, {9, 9}}, {u"b", in, 1000000, {1}}})));
  set(body({{u"c", in, 2, {3, 4}}}));
  ASSERT_EQ(1u, stmt->LastParams.size());
  EXPECT_EQ(u"c", stmt->LastParams[0].piParamName);
  EXPECT_EQ((TzvBytes{3, 4}), stmt->LastParams[0].piData);
  TzvBaseTransport::ClearCurrentTransport();
  // Four sets were sent. The malformed one raised before the statement was called and before a
  // reply was sent, so both counts are 3.
  EXPECT_EQ(3, stmt->SetParamsCalls);
  EXPECT_EQ(3u, transport.Replies.size());
}

// Every set of parameters is read as the typed reader reads it: for bodies of every layout a client may write
// (integer tags of each width, with and without the format, short and wide names, values and empty ones, output
// parameters, a 64-bit format, values refused, types out of range), each of them cut short at every byte and with
// every byte changed to tags and values that mislead, the handler calls the statement with exactly the parameters
// zvchStmtReadParams reads from the same bytes, or raises the same error when that read raises.
TEST_F(zvchObjectMessagesTest, SetsInEveryLayoutAreReadAsTheTypedReaderReadsThem) {
  TzvTestStatement* stmt = NewStatement();
  ASSERT_NE(nullptr, stmt);
  const auto id = static_cast<int32_t>(stmt->RemoteID());
  const auto in = static_cast<int32_t>(TzvParamType::zvptInput);
  const auto int32Type = static_cast<int32_t>(TzvFieldType::zvtInt32);
  // Tags are written and compared as single bytes; the table of misleading bytes further down is
  // built from them as well.
  const auto tag = [](TzvValueType aTag) { return static_cast<uint8_t>(aTag); };
  // A short 8-bit string written byte for byte (the writer picks its own form for a text).
  const auto shortString = [&](std::vector<uint8_t>& aTo, std::initializer_list<uint8_t> aChars) {
    aTo.push_back(tag(TzvValueType::vaString));
    aTo.push_back(static_cast<uint8_t>(aChars.size()));
    aTo.insert(aTo.end(), aChars);
  };
  // Writes what follows a parameter's types: the length and, unless it is 0, the bytes between
  // list begin and list end. An empty value is the length alone.
  const auto value = [&](TzvWriter& w, std::initializer_list<uint8_t> aBytes) {
    w.WriteInteger(static_cast<int32_t>(aBytes.size()));
    if (aBytes.size() == 0) return;
    w.WriteListBegin();
    const std::vector<uint8_t> bytes(aBytes);
    w.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    w.WriteListEnd();
  };
  // Complete requests in different layouts. They are the seeds from which the cut and changed
  // cases are made, so a layout added here is put through all of those as well.
  std::vector<std::vector<uint8_t>> bodies;
  // The wire client's Int32 layout: format 2, names ":1" and ":2" as short strings, four-byte values.
  bodies.push_back(Typed([&](TzvWriter& w) {
    w.WriteInteger(id);
    w.WriteInteger(int32_t{2});
    w.WriteInteger(int32_t{2});
    for (const uint8_t digit : {uint8_t('1'), uint8_t('2')}) {
      w.FlushBuffer();
      std::vector<uint8_t> name;
      shortString(name, {uint8_t(':'), digit});
      w.Write(name.data(), static_cast<int32_t>(name.size()));
      w.WriteInteger(in);
      w.WriteInteger(int32Type);
      value(w, {digit, 0, 0x80, 0xFF});
    }
  }));
  // Format 1 (no format value), wide names, an empty value, a 16-bit value, a long name.
  bodies.push_back(Typed([&](TzvWriter& w) {
    w.WriteInteger(id);
    w.WriteInteger(int32_t{3});
    // A string right after the count is what marks the layout without a format value; the
    // parameter type is then absent too, and the data type follows the name.
    w.WriteWideString_(u"w\u00e9ird");
    w.WriteInteger(int32_t{4});
    value(w, {1, 2});
    w.WriteWideString_(u"");
    w.WriteInteger(int32_t{4});
    value(w, {});
    // 300 characters are more than a single length byte can count, so this name cannot go out in
    // the short form.
    w.WriteWideString_(TzvString(300, u'n'));
    w.WriteInteger(int32Type);
    value(w, {9, 9, 9, 9});
  }));
  // Format 2 with an output parameter, a name of 8-bit characters above ASCII, a result parameter.
  bodies.push_back([&] {
    // Built in two parts because the hand-written name has to stand between values made by the
    // writer. Typed values follow each other without any framing, so joining the byte vectors
    // gives one valid body.
    std::vector<uint8_t> b = Typed([&](TzvWriter& w) {
      w.WriteInteger(id);
      w.WriteInteger(int32_t{3});
      w.WriteInteger(int32_t{2});
      w.WriteWideString_(u"o");
      w.WriteInteger(static_cast<int32_t>(TzvParamType::zvptOutput));
      w.WriteInteger(int32Type);
      value(w, {});
    });
    shortString(b, {0x80, 0xE9, 'x'});
    std::vector<uint8_t> rest = Typed([&](TzvWriter& w) {
      w.WriteInteger(in);
      w.WriteInteger(int32_t{4});
      value(w, {4, 5});
      w.WriteWideString_(u"r");
      w.WriteInteger(static_cast<int32_t>(TzvParamType::zvptResult));
      w.WriteInteger(int32Type);
      value(w, {1, 2, 3, 4});
    });
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  }());
  // One parameter "a" after a format value (in the 64-bit form when it does not fit 32 bits).
  const auto one = [&](int64_t aFormat, int32_t aParamType, int32_t aDataType, std::initializer_list<uint8_t> aBytes) {
    return Typed([&](TzvWriter& w) {
      w.WriteInteger(id);
      w.WriteInteger(int32_t{1});
      w.WriteInteger(aFormat);
      w.WriteWideString_(u"a");
      w.WriteInteger(aParamType);
      w.WriteInteger(aDataType);
      value(w, aBytes);
    });
  };
  // A 64-bit format, a value its type cannot take (two bytes of an Int32), a type out of range, a data type out of
  // range, a count of none.
  bodies.push_back(one(int64_t{2} << 40, in, int32Type, {1, 2, 3, 4}));
  // The length and the list around the two bytes are in order, so the only thing to object to is
  // that they do not fill an Int32.
  bodies.push_back(one(2, in, int32Type, {1, 2}));
  // 99 and -1 lie on either side of the valid parameter types, and 256 is the first number that no
  // longer fits a byte. The values are empty, so the type is the only thing wrong.
  for (const auto& [paramType, dataType] : {std::pair{99, int32Type}, std::pair{-1, int32Type}, std::pair{in, 256}})
    bodies.push_back(one(2, paramType, dataType, {}));
  // With a count of 0 the body ends here: neither a format value nor a parameter follows.
  bodies.push_back(Typed([&](TzvWriter& w) {
    w.WriteInteger(id);
    w.WriteInteger(int32_t{0});
  }));
  // Each body, every cut of it and every byte of it changed to tags and values that mislead.
  std::vector<std::vector<uint8_t>> cases;
  for (const std::vector<uint8_t>& b : bodies) {
    // The cut runs from 0 to the full size inclusive, so the cases contain the empty body as well
    // as the unchanged one. A body of 20 bytes gives 21 cuts.
    for (size_t cut = 0; cut <= b.size(); ++cut)
      cases.emplace_back(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
    // Each position is tried with the eleven bytes listed, so 20 bytes add at most 220 cases.
    // Exactly one byte differs from the good body in each of them.
    for (size_t at = 0; at < b.size(); ++at)
      for (const uint8_t to : {uint8_t{0}, tag(TzvValueType::vaList), tag(TzvValueType::vaInt8),
                               tag(TzvValueType::vaInt16), tag(TzvValueType::vaInt32), tag(TzvValueType::vaString),
                               tag(TzvValueType::vaWString), tag(TzvValueType::vaInt64), uint8_t{0x7F}, uint8_t{0x80},
                               uint8_t{0xFF}}) {
        // A byte that already has this value would only repeat the unchanged body, which the
        // full-length cut covers.
        if (b[at] == to) continue;
        cases.push_back(b);
        cases.back()[at] = to;
      }
  }
  TzvStmtReplyRecorder transport;
  transport.btSetCurrentTransport();
  // Counts the three possible outcomes: parameters handed on, an error raised, and a readable body
  // whose ID is not the statement's.
  size_t set = 0, raised = 0, elsewhere = 0;
  for (const std::vector<uint8_t>& body : cases) {
    TzvDataMessage message;
    message.dmMsg = zvnmStatementSetParams;
    message.dmSessionID = SessionID;
    message.dmData = body.data();
    message.dmDataLen = static_cast<intptr_t>(body.size());
    // What the typed reader reads from these bytes.
    std::optional<std::string> expectedError;
    TzvSqlParamList expected;
    TzvBaseID expectedID = 0;
    // The reference result comes first, from a reader of its own over the same message. The ID is
    // read separately because zvchStmtReadParams starts behind it.
    try {
      TzvDataMessageReader reader(&message);
      expectedID = static_cast<TzvBaseID>(reader.ReadInteger());
      zvchStmtReadParams(reader, expected);
    } catch (const std::exception& e) {
      expectedError = e.what();
    }
    const int32_t callsBefore = stmt->SetParamsCalls;
    // Emptied so that whatever is found here afterwards was handed over by this call and not by an
    // earlier case.
    stmt->LastParams.clear();
    const size_t repliesBefore = transport.Replies.size();
    std::optional<std::string> error;
    // Same capture as for the reference read, so that the two outcomes can be compared by their
    // error text, not only by whether they failed.
    try {
      Handler->StatementSetParams(&message);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The cases have no names, so the body's bytes in hex go with each failure message and allow
    // the case to be rebuilt.
    std::string shown;
    for (const uint8_t b : body) {
      // Room for two hex digits, the space and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X ", b);
      shown += hex;
    }
    // Stops the test at the first disagreement, because the branches below take it that both reads
    // ended the same way.
    ASSERT_EQ(expectedError, error) << shown;
    // A refused body must fail before the statement is involved; a call with half the parameters
    // would show in the count.
    if (error) {
      ++raised;
      EXPECT_EQ(callsBefore, stmt->SetParamsCalls) << shown;
      continue;
    }
    // A body that can be read is answered exactly once, whether or not its ID leads to the
    // statement.
    ASSERT_EQ(repliesBefore + 1, transport.Replies.size()) << shown;
    // A changed byte within the ID can leave the body readable but aimed at another object. That
    // must give 9990 without touching this statement.
    if (expectedID != stmt->RemoteID()) {
      ++elsewhere;
      EXPECT_EQ(9990u, transport.Replies.back().first) << shown;
      EXPECT_EQ(callsBefore, stmt->SetParamsCalls) << shown;
      continue;
    }
    ++set;
    ASSERT_EQ(callsBefore + 1, stmt->SetParamsCalls) << shown;
    // Asserted before the loop, which indexes both lists with the same i.
    ASSERT_EQ(expected.size(), stmt->LastParams.size()) << shown;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(expected[i].piParamName, stmt->LastParams[i].piParamName) << shown;
      EXPECT_EQ(expected[i].piParamType, stmt->LastParams[i].piParamType) << shown;
      EXPECT_EQ(expected[i].piDataType, stmt->LastParams[i].piDataType) << shown;
      EXPECT_EQ(expected[i].piData, stmt->LastParams[i].piData) << shown;
    }
  }
  TzvBaseTransport::ClearCurrentTransport();
  // The table reaches all three outcomes, many times each.
  EXPECT_GT(set, 50u);
  // The loop checks only that the two reads agree, so it would also pass if nearly every case
  // failed in both. These lower bounds make sure that successes, errors and foreign IDs really
  // occur.
  EXPECT_GT(raised, 50u);
  EXPECT_GT(elsewhere, 10u);
}

// Runs both requests through Send, unlike the tests with direct handler calls, so a read that
// raises appears here as a nonzero code in the reply.
TEST_F(zvchObjectMessagesTest, SetAndGetParams) {
  TzvTestStatement* stmt = NewStatement();
  ASSERT_NE(nullptr, stmt);
  const auto id = static_cast<int32_t>(stmt->RemoteID());
  // Count 0: SetParams with an empty list.
  TzvProtocolReply r = Send(zvnmStatementSetParams, Typed([&](TzvWriter& w) {
                              w.WriteInteger(id);
                              w.WriteInteger(int32_t{0});
                            }));
  EXPECT_EQ(0u, r.Code);
  EXPECT_EQ(1, stmt->SetParamsCalls);
  EXPECT_TRUE(stmt->LastParams.empty());
  EXPECT_EQ(TzvTestStatement::ReplyBytes(u"setparams"), r.Data);
  // The first format (no format value): every parameter is an input.
  r = Send(zvnmStatementSetParams, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(int32_t{2});
             for (const char16_t* name : {u"a", u"b"}) {
               w.WriteString(name);
               w.WriteInteger(int32_t{4}); // data type: a 16-bit word, as long as the value
               w.WriteInteger(int32_t{2}); // length
               w.WriteListBegin();
               const uint8_t v[2] = {7, 8};
               w.Write(v, 2);
               w.WriteListEnd();
             }
           }));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(2u, stmt->LastParams.size());
  for (const TzvSqlParamDesc& p : stmt->LastParams) {
    EXPECT_EQ(TzvParamType::zvptInput, p.piParamType);
    EXPECT_EQ((TzvBytes{7, 8}), p.piData);
  }
  // Format 2 carries the parameter type.
  r = Send(zvnmStatementSetParams, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(int32_t{1});
             w.WriteInteger(int32_t{2});
             w.WriteString(u"o");
             w.WriteInteger(static_cast<int32_t>(TzvParamType::zvptOutput));
             w.WriteInteger(int32_t{5});
             w.WriteInteger(int32_t{0});
           }));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(TzvParamType::zvptOutput, stmt->LastParams.at(0).piParamType);
  // A length past the body fails the read.
  r = Send(zvnmStatementSetParams, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(int32_t{1});
             w.WriteString(u"a");
             w.WriteInteger(int32_t{5});
             w.WriteInteger(int32_t{1000000});
             w.WriteListBegin();
           }));
  EXPECT_NE(0u, r.Code);

  // 1028: per parameter its data type, and for output kinds the length and bytes.
  stmt->OutputValues = {TzvBytes{1, 2, 3}, TzvBytes{4, 5}};
  // A request for values has no format value and no lengths: the ID, the count, then name,
  // parameter type and data type for each entry.
  r = Send(zvnmStatementGetParams, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(int32_t{2});
             w.WriteString(u"in");
             w.WriteInteger(static_cast<int32_t>(TzvParamType::zvptInput));
             w.WriteInteger(int32_t{5});
             w.WriteString(u"out");
             w.WriteInteger(static_cast<int32_t>(TzvParamType::zvptInputOutput));
             w.WriteInteger(int32_t{6});
           }));
  ASSERT_EQ(0u, r.Code);
  TzvObReply g(r.Data);
  // The reply reads as 2, then 5 and 0 for "in", then 6, 2 and the list with bytes 4 and 5 for
  // "out".
  EXPECT_EQ(2, g.R->ReadInteger());
  EXPECT_EQ(5, g.R->ReadInteger());
  EXPECT_EQ(0, g.R->ReadInteger()) << "an input parameter answers length 0";
  EXPECT_EQ(6, g.R->ReadInteger());
  EXPECT_EQ(2, g.R->ReadInteger());
  g.R->ReadListBegin();
  uint8_t bytes[2] = {};
  g.R->Read(bytes, 2);
  g.R->ReadListEnd();
  EXPECT_EQ(4, bytes[0]);
  EXPECT_EQ(5, bytes[1]);
  EXPECT_TRUE(g.AtEnd());
  // On failure, whatever the statement wrote.
  stmt->Result = 777;
  // Even with no parameters asked for, the reply on failure is not the usual count followed by
  // entries but the statement's own stream.
  r = Send(zvnmStatementGetParams, Typed([&](TzvWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(int32_t{0});
           }));
  EXPECT_EQ(777u, r.Code);
  EXPECT_EQ(TzvTestStatement::ReplyBytes(u"getparams"), r.Data);
}

TEST_F(zvchObjectMessagesTest, StatementTimeoutOptionsCloseAndAnotherSessionsStatement) {
  TzvTestStatement* stmt = NewStatement();
  ASSERT_NE(nullptr, stmt);
  // Kept as a number because requests are still sent after the close, when the pointer must no
  // longer be used.
  const TzvBaseID id = stmt->RemoteID();
  EXPECT_EQ(0u, Send(zvnmStatementSetTimeout, zvObIDTimeout(id, 321)).Code);
  EXPECT_EQ(321u, stmt->Timeout());
  EXPECT_EQ(0u, Send(zvnmStatementOptionSet, Typed([&](TzvWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(id));
                       w.WriteString(u"SOPT");
                       w.WriteString(u"x");
                     })).Code);
  const TzvProtocolReply get = Send(zvnmStatementOptionGet, Typed([&](TzvWriter& w) {
                                      w.WriteInteger(static_cast<int32_t>(id));
                                      w.WriteString(u"SOPT");
                                    }));
  ASSERT_EQ(0u, get.Code);
  // The temporary reply lives until the end of the whole expression, so its reader is still valid
  // while the string is read.
  EXPECT_EQ(u"x", TzvObReply(get.Data).R->ReadString());

  // A statement of another real session is never reached.
  const TzvSessionID other = LogIn();
  TzvTestStatement* theirs = NewStatement(other);
  ASSERT_NE(nullptr, theirs);
  const TzvBaseID theirID = theirs->RemoteID();
  EXPECT_EQ(9990u, Send(zvnmStatementSetTimeout, zvObIDTimeout(theirID, 5)).Code);
  EXPECT_EQ(1000u, theirs->Timeout());
  EXPECT_EQ(9990u, Send(zvnmStatementPrepare, Typed([&](TzvWriter& w) {
                          w.WriteInteger(static_cast<int32_t>(theirID));
                          w.WriteWideString_(u"x");
                        })).Code);
  EXPECT_EQ(0, theirs->Prepares);
  // The refused close comes before the statement's own close, so the two answers 9990 and 0 differ
  // only in whose statement is named.
  EXPECT_EQ(9990u, Send(zvnmStatementClose, IDBody(theirID)).Code);

  EXPECT_EQ(0u, Send(zvnmStatementClose, IDBody(id)).Code);
  // Closed: time-out and everything else answer 9990.
  EXPECT_EQ(9990u, Send(zvnmStatementSetTimeout, zvObIDTimeout(id, 5)).Code);
  EXPECT_EQ(9990u, Send(zvnmStatementClose, IDBody(id)).Code);
}

TEST_F(zvchObjectMessagesTest, LoggedSqlHasItsLiteralsMaskedAndNoParameterValues) {
  // The doubled quote in 'it''s' does not end the literal, so the whole of it becomes a single
  // mask and not two.
  EXPECT_EQ(u"select * from t where a = '***' and b = '***'", zvchMaskSqlLiterals(u"select * from t where a = 'x' and b = 'it''s'"));
  // A literal that is never closed is masked up to the end of the text, and the mask is written
  // with its closing quote.
  EXPECT_EQ(u"alter user u password '***'", zvchMaskSqlLiterals(u"alter user u password 'p4ss"));
  EXPECT_EQ(u"no literals", zvchMaskSqlLiterals(u"no literals"));
  EXPECT_EQ(u"'***''***'", zvchMaskSqlLiterals(u"'a' 'b'").substr(0, 5) + u"'***'");

  TzvTestStatement* stmt = NewStatement();
  ASSERT_NE(nullptr, stmt);
  Handler->SetEventLogEnabled(true);
  // The session ID is padded to eight hex digits and the object IDs are not: 0x12 appears as
  // 00000012 here but as 12 in the StmtID line.
  const TzvString s = zvFormat(u"  SessionID         [%.8x -> 127.0.0.1]", {SessionID});
  const TzvString stmtLine = zvFormat(u"  StmtID            [%x]", {stmt->RemoteID()});
  std::vector<TzvString> texts = Capture([&] {
    Send(zvnmStatementPrepare, Typed([&](TzvWriter& w) {
      w.WriteInteger(static_cast<int32_t>(stmt->RemoteID()));
      w.WriteWideString_(u"create user bob password 'hunter2'");
    }));
  });
  // One text for the request and one for its outcome. The size is asserted first, so that indexing
  // below is valid.
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ(zvObJoin({u"StatementPrepare", s, stmtLine, u"  QueryText         [create user bob password '***']"}),
            texts[0]);
  // The text ends in hunter2 and a closing quote. Starting 8 characters from the end and taking 7
  // leaves exactly the password.
  EXPECT_EQ(u"hunter2", stmt->LastText.substr(stmt->LastText.size() - 8, 7)) << "the statement gets the real text";
  texts = Capture([&] {
    Send(zvnmStatementSetParams, Typed([&](TzvWriter& w) {
      w.WriteInteger(static_cast<int32_t>(stmt->RemoteID()));
      w.WriteInteger(int32_t{1});
      w.WriteString(u"p");
      w.WriteInteger(int32_t{5});
      w.WriteInteger(int32_t{6});
      w.WriteListBegin();
      w.Write("SECRET", 6);
      w.WriteListEnd();
    }));
  });
  ASSERT_EQ(2u, texts.size());
  // Compared as a whole entry, so a line with the parameter's name or its value would make it
  // fail.
  EXPECT_EQ(zvObJoin({u"StatementSetParams", s, stmtLine}), texts[0]);
  std::vector<uint8_t> exec = IDBody(stmt->RemoteID());
  exec.push_back(static_cast<uint8_t>(TzvOpenMode::omReadWrite));
  texts = Capture([&] { Send(zvnmStatementExec, exec); });
  // at(0) throws when nothing was logged, which fails the test in a defined way where [0] would
  // not.
  EXPECT_EQ(zvObJoin({u"StatementExec", s, stmtLine, u"  OpenMode          [omReadWrite]"}), texts.at(0));
  texts = Capture([&] { Send(zvnmStatementSetTimeout, zvObIDTimeout(stmt->RemoteID(), 77)); });
  EXPECT_EQ(zvObJoin({u"StatementSetTimeout", s, stmtLine, u"  Timeout           [77]"}), texts.at(0));
}

// ---- tasks ---------------------------------------------------------------------------------------------------------

TEST_F(zvchObjectMessagesTest, TaskStatusInBothFormsCancelOptionsAndClose) {
  TzvTestTaskInfo* task = NewTask();
  ASSERT_NE(nullptr, task);
  const TzvBaseID id = task->RemoteID();
  task->Status.tsStartTime = 0xF0000001u; // above 2^31
  task->Status.tsSnapshotTime = 2;
  // Also above 2^31 (2147483648), like the start time. A counter widened as a signed number would
  // come out negative in the typed form.
  task->Status.tsTotalRecs = 3000000000u;
  task->Status.tsRecsRead = 4;
  task->Status.tsRecsWritten = 5;
  task->Status.tsErrorCode = 6;
  task->Status.tsPercentDone = 42;
  task->Status.tsFinished = true;
  task->Status.tsErrorMessage = u"half done";

  TzvProtocolReply packed = Send(zvnmTaskGetStatus, IDBody(id));
  ASSERT_EQ(0u, packed.Code);
  // Six 32-bit counters fill offsets 0 to 23, the percentage is the byte at 24 and the finished
  // flag the byte at 25.
  ASSERT_EQ(26u, packed.Data.size());
  TzvProtocolReply typed = Send(zvnmTaskGetStatus30500, Typed([&](TzvWriter& w) { w.WriteInteger(static_cast<int32_t>(id)); }));
  ASSERT_EQ(0u, typed.Code);
  TzvObReply t(typed.Data);
  // Both forms report the same counters.
  for (int off = 0; off < 24; off += 4)
    EXPECT_EQ(static_cast<int64_t>(zvReadUInt32LE(packed.Data.data() + off)), t.R->ReadInt64()) << off;
  // The loop only compares the two forms with each other. This check ties them to the value set in
  // the task, which a fault common to both would miss.
  EXPECT_EQ(0xF0000001u, zvReadUInt32LE(packed.Data.data()));
  // Behind the six counters the typed form goes on with the percentage, the flag and the message,
  // and has to be read in that order.
  EXPECT_EQ(42, t.R->ReadInteger());
  EXPECT_EQ(42, packed.Data[24]);
  EXPECT_TRUE(t.R->ReadBoolean());
  EXPECT_EQ(1, packed.Data[25]);
  EXPECT_EQ(u"half done", t.R->ReadString()) << "only the typed form carries the message";
  EXPECT_TRUE(t.AtEnd());

  // A failing status: 26 zero bytes, and nothing in the typed form.
  task->Result = 555;
  packed = Send(zvnmTaskGetStatus, IDBody(id));
  EXPECT_EQ(555u, packed.Code);
  EXPECT_EQ(std::vector<uint8_t>(26, 0), packed.Data);
  typed = Send(zvnmTaskGetStatus30500, Typed([&](TzvWriter& w) { w.WriteInteger(static_cast<int32_t>(id)); }));
  EXPECT_EQ(555u, typed.Code);
  EXPECT_TRUE(typed.Data.empty());
  // Without this the cancel and the option requests below would report 555 as well.
  task->Result = 0;

  EXPECT_EQ(0u, Send(zvnmTaskCancel, IDBody(id)).Code);
  EXPECT_EQ(1, task->Cancels.load());
  EXPECT_EQ(0u, Send(zvnmTaskOptionSet, Typed([&](TzvWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(id));
                       w.WriteString(u"TOPT");
                       w.WriteString(u"y");
                     })).Code);
  // The one option set just before is the only name expected, so the list belongs to this task
  // alone.
  const TzvProtocolReply list = Send(zvnmTaskOptionList, Typed([&](TzvWriter& w) { w.WriteInteger(static_cast<int32_t>(id)); }));
  ASSERT_EQ(0u, list.Code);
  TzvStringList names;
  TzvObReply(list.Data).R->ReadStrings(names);
  EXPECT_EQ(1, names.Count());

  // Another session's task is never reached.
  const TzvSessionID other = LogIn();
  TzvTestTaskInfo* theirs = NewTask(other);
  ASSERT_NE(nullptr, theirs);
  // The foreign task exists, yet the reply has the same code and the same 26 zero bytes as for an
  // ID that does not exist.
  packed = Send(zvnmTaskGetStatus, IDBody(theirs->RemoteID()));
  EXPECT_EQ(9990u, packed.Code);
  EXPECT_EQ(std::vector<uint8_t>(26, 0), packed.Data);
  EXPECT_EQ(9990u, Send(zvnmTaskCancel, IDBody(theirs->RemoteID())).Code);
  EXPECT_EQ(0, theirs->Cancels.load());

  // After the close the ID answers 9990.
  EXPECT_EQ(0u, Send(zvnmTaskClose, IDBody(id)).Code);
  // Asked again in both forms after the close, since each form builds its own kind of empty
  // answer.
  packed = Send(zvnmTaskGetStatus, IDBody(id));
  EXPECT_EQ(9990u, packed.Code);
  EXPECT_EQ(std::vector<uint8_t>(26, 0), packed.Data);
  typed = Send(zvnmTaskGetStatus30500, Typed([&](TzvWriter& w) { w.WriteInteger(static_cast<int32_t>(id)); }));
  EXPECT_EQ(9990u, typed.Code);
  EXPECT_TRUE(typed.Data.empty());
  EXPECT_EQ(9990u, Send(zvnmTaskClose, IDBody(id)).Code);
}

TEST_F(zvchObjectMessagesTest, TaskLogLinesCarryNoStatusValues) {
  TzvTestTaskInfo* task = NewTask();
  ASSERT_NE(nullptr, task);
  // Gives the status a text that would be recognisable in the log. The request below returns it to
  // the client, while its log entry may hold only the session and task lines.
  task->Status.tsErrorMessage = u"private detail";
  Handler->SetEventLogEnabled(true);
  const TzvString s = zvFormat(u"  SessionID         [%.8x -> 127.0.0.1]", {SessionID});
  const TzvString line = zvFormat(u"  TaskID            [%x]", {task->RemoteID()});
  std::vector<TzvString> texts = Capture([&] {
    Send(zvnmTaskGetStatus30500, Typed([&](TzvWriter& w) { w.WriteInteger(static_cast<int32_t>(task->RemoteID())); }));
  });
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ(zvObJoin({u"TaskGetStatus30500", s, line}), texts[0]);
  EXPECT_EQ(u"-OK-", texts[1]);
  // Option values, in contrast to status values, are logged as they were sent.
  texts = Capture([&] {
    Send(zvnmTaskOptionSet, Typed([&](TzvWriter& w) {
      w.WriteInteger(static_cast<int32_t>(task->RemoteID()));
      w.WriteString(u"N");
      w.WriteString(u"V");
    }));
  });
  EXPECT_EQ(zvObJoin({u"TaskOptionSet", s, line, u"  Name              [N]", u"  Value             [V]"}), texts.at(0));
}

// ---- transaction contexts ------------------------------------------------------------------------------------------

TEST_F(zvchObjectMessagesTest, TransactionOperationsInBothForms) {
  const TzvBaseID ctx = NewContext();
  ASSERT_NE(0u, ctx);
  // The start request is six packed bytes: the ID at 0, then one byte for each of the two flags.
  std::vector<uint8_t> start = IDBody(ctx);
  start.push_back(0); // FailSafe
  start.push_back(0); // Snapshot
  // 2305: the result alone; 2321: the info read after the start.
  TzvProtocolReply r = Send(zvnmTransContextTransactionStart, start);
  ASSERT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // A second start on the same context nests inside the first, which is why the level read below
  // is 1 and why two ends are needed before no transaction is left.
  r = Send(zvnmTransContextTransactionStart2, start);
  ASSERT_EQ(zvnmTransContextTransactionStart2, r.MsgID);
  ASSERT_EQ(0u, r.Code);
  EXPECT_FALSE(r.Data.empty());
  // Levels count from 0: two starts give level 1.
  int32_t level = -1;
  ASSERT_EQ(0, Context(ctx)->TransactionGetLevel(level));
  EXPECT_EQ(1, level);
  // 2310: 4 bytes with the level; 2326: Integer level, True, the info.
  r = Send(zvnmTransContextTransactionGetLevel, IDBody(ctx));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  EXPECT_EQ(1u, zvReadUInt32LE(r.Data.data()));
  r = Send(zvnmTransContextTransactionGetLevel2, IDBody(ctx));
  ASSERT_EQ(0u, r.Code);
  {
    TzvObReply g(r.Data);
    EXPECT_EQ(1, g.R->ReadInteger());
    EXPECT_TRUE(g.R->ReadBoolean());
    // Data left behind the level and the True is the transaction's info, which the first form of
    // this request does not send.
    EXPECT_FALSE(g.AtEnd());
  }
  // Ends the inner transaction. The outer one is still open, so there is info to send, and the
  // rollback that follows ends that one.
  r = Send(zvnmTransContextTransactionCommit2, IDBody(ctx));
  EXPECT_EQ(0u, r.Code);
  EXPECT_FALSE(r.Data.empty());
  r = Send(zvnmTransContextTransactionRollback, IDBody(ctx));
  EXPECT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(zvrcNoTransactionInProgress, Context(ctx)->TransactionGetLevel(level)) << "no transaction left";
  // The packed level of a failing request is 4 zero bytes.
  r = Send(zvnmTransContextTransactionGetLevel, IDBody(ctx));
  EXPECT_EQ(static_cast<uint32_t>(zvrcNoTransactionInProgress), r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  // Without a transaction a commit fails and there is no info to send.
  const TzvProtocolReply plain = Send(zvnmTransContextTransactionCommit, IDBody(ctx));
  r = Send(zvnmTransContextTransactionCommit2, IDBody(ctx));
  ASSERT_NE(0u, r.Code);
  EXPECT_EQ(plain.Code, r.Code);
  EXPECT_TRUE(plain.Data.empty());
  TzvTransactionInfo none;
  // Asks the context directly and gets a failure too, which is the reason the reply above carries
  // no data.
  EXPECT_NE(0, Context(ctx)->TransactionGetInfo(none, true));
  EXPECT_TRUE(r.Data.empty());
  // 2309 and 2325 run the same handler: the info only with 2325.
  ASSERT_EQ(0u, Send(zvnmTransContextTransactionStart, start).Code);
  r = Send(zvnmTransContextTransactionCorrupted, IDBody(ctx));
  EXPECT_EQ(zvnmTransContextTransactionCorrupted, r.MsgID);
  EXPECT_TRUE(r.Data.empty());
  const TzvProtocolReply r2 = Send(zvnmTransContextTransactionCorrupted2, IDBody(ctx));
  EXPECT_EQ(zvnmTransContextTransactionCorrupted2, r2.MsgID);
  EXPECT_EQ(r.Code, r2.Code);
  EXPECT_FALSE(r2.Data.empty());
  // Two message numbers share one handler, so whether the info is sent has to depend on the number
  // received.
  EXPECT_EQ(Handler->HandlerOf(zvnmTransContextTransactionCorrupted), Handler->HandlerOf(zvnmTransContextTransactionCorrupted2));
  // A commit that fails inside a transaction still answers the info the failure left.
  r = Send(zvnmTransContextTransactionCommit2, IDBody(ctx));
  EXPECT_NE(0u, r.Code) << "a corrupted transaction does not commit";
  TzvTransactionInfo left;
  // The corrupted transaction is still there after the failed commit, so its info can be read.
  // This is the difference from the commit without a transaction, where the same message returned
  // nothing.
  ASSERT_EQ(0, Context(ctx)->TransactionGetInfo(left, true));
  EXPECT_FALSE(r.Data.empty()) << "a failing commit with the context resolved carries the info";
  EXPECT_EQ(Handler->HandlerOf(zvnmTransContextTransactionGetLevel), Handler->HandlerOf(zvnmTransContextTransactionGetLevel2));

  // Unknown IDs: 2310 four zero bytes, 2326 a single False, the second forms no data.
  r = Send(zvnmTransContextTransactionGetLevel, IDBody(0x5555));
  EXPECT_EQ(9990u, r.Code);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), r.Data);
  r = Send(zvnmTransContextTransactionGetLevel2, IDBody(0x5555));
  EXPECT_EQ(9990u, r.Code);
  // A False in the typed form is just its tag byte, so the client reads one value and learns that
  // neither level nor info follows.
  EXPECT_EQ((std::vector<uint8_t>{static_cast<uint8_t>(TzvValueType::vaFalse)}), r.Data);
  for (TzvMsgID id : {zvnmTransContextTransactionCommit2, zvnmTransContextTransactionRollback2,
                      zvnmTransContextTransactionCorrupted2}) {
    r = Send(id, IDBody(0x5555));
    EXPECT_EQ(9990u, r.Code) << id;
    EXPECT_TRUE(r.Data.empty()) << id;
  }
}

TEST_F(zvchObjectMessagesTest, StartWithResolvesCursorsInOrderAndRefusesAnotherSessions) {
  const TzvBaseID ctx = NewContext();
  // The cursor's database works inside the context (290 with the context's ID).
  const TzvProtocolReply opened = Send(zvnmSessionDatabaseOpen2, Typed([&](TzvWriter& w) {
                                         w.WriteString(u"Path");
                                         w.WriteString(zvUtf8ToString(DbPath()));
                                         w.WriteInteger(static_cast<int32_t>(ctx));
                                         w.WriteInteger(int32_t{2});
                                         w.WriteInteger(int32_t{1});
                                         w.WriteInteger(int32_t{1000});
                                       }));
  ASSERT_EQ(0u, opened.Code);
  TzvObReply openReply(opened.Data);
  // The reply begins with a Boolean, which must be False here, and the database ID comes after it.
  // The two have to be read in this order.
  ASSERT_FALSE(openReply.R->ReadBoolean());
  const auto db = static_cast<TzvBaseID>(openReply.R->ReadInteger());
  TzvAbstractCursor* mine = OpenCursor(db, u"Mine");
  ASSERT_NE(nullptr, mine);
  const TzvSessionID other = LogIn();
  const TzvBaseID theirDb = OpenDatabase(other);
  TzvAbstractCursor* theirs = OpenCursor(theirDb, u"Theirs", other);
  ASSERT_NE(nullptr, theirs);
  // Request layout: context ID, two flags, the number of cursors, then one integer for each cursor
  // ID.
  auto body = [&](std::vector<TzvBaseID> aCursors) {
    return Typed([&](TzvWriter& w) {
      w.WriteInteger(static_cast<int32_t>(ctx));
      w.WriteBoolean(false);
      w.WriteBoolean(false);
      w.WriteInteger(static_cast<int32_t>(aCursors.size()));
      for (TzvBaseID c : aCursors)
        w.WriteInteger(static_cast<int32_t>(c));
    });
  };
  int32_t level = -1;
  // The session's own cursor stands first and can be resolved; the foreign one behind it cannot.
  // One bad ID must refuse the whole request, so the context is still without a transaction after
  // each form.
  for (TzvMsgID id : {zvnmTransContextTransactionStartWith, zvnmTransContextTransactionStartWith2}) {
    const TzvProtocolReply r = Send(id, body({mine->RemoteID(), theirs->RemoteID()}));
    EXPECT_EQ(9990u, r.Code) << id;
    EXPECT_EQ(zvrcNoTransactionInProgress, Context(ctx)->TransactionGetLevel(level)) << id << ": no transaction started";
  }
  TzvProtocolReply r = Send(zvnmTransContextTransactionStartWith2, body({mine->RemoteID()}));
  EXPECT_EQ(0u, r.Code);
  EXPECT_FALSE(r.Data.empty());
  ASSERT_EQ(0, Context(ctx)->TransactionGetLevel(level));
  // Level 0 is the first start. A transaction left behind by the refused requests would have made
  // this one level 1.
  EXPECT_EQ(0, level);
  // A count past the body fails the read.
  r = Send(zvnmTransContextTransactionStartWith, Typed([&](TzvWriter& w) {
             w.WriteInteger(static_cast<int32_t>(ctx));
             w.WriteBoolean(false);
             w.WriteBoolean(false);
             w.WriteInteger(int32_t{1000000});
           }));
  EXPECT_NE(0u, r.Code);
  // Anything but 9990 shows that the request failed while being read and not because an object was
  // not found.
  EXPECT_NE(9990u, r.Code);
}

TEST_F(zvchObjectMessagesTest, TransContextTimeoutOptionsCloseAndLogLines) {
  const TzvBaseID ctx = NewContext();
  const TzvSessionID other = LogIn();
  const TzvBaseID theirs = NewContext(other);
  EXPECT_EQ(0u, Send(zvnmTransContextSetTimeout, zvObIDTimeout(ctx, 2222)).Code);
  EXPECT_EQ(2222u, Context(ctx)->Timeout());
  // The foreign context was created successfully in its own session, but under this session its ID
  // answers like an unknown one.
  EXPECT_EQ(9990u, Send(zvnmTransContextSetTimeout, zvObIDTimeout(theirs, 1)).Code);
  EXPECT_EQ(0u, Send(zvnmTransContextOptionSet, Typed([&](TzvWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(ctx));
                       w.WriteString(u"COPT");
                       w.WriteString(u"z");
                     })).Code);
  const TzvProtocolReply eff = Send(zvnmTransContextOptionGetEffective, Typed([&](TzvWriter& w) {
                                      w.WriteInteger(static_cast<int32_t>(ctx));
                                      w.WriteString(u"COPT");
                                    }));
  ASSERT_EQ(0u, eff.Code);
  EXPECT_EQ(u"z", TzvObReply(eff.Data).R->ReadString());

  Handler->SetEventLogEnabled(true);
  const TzvString s = zvFormat(u"  SessionID         [%.8x -> 127.0.0.1]", {SessionID});
  const TzvString line = zvFormat(u"  TransCtx          [%x]", {ctx});
  std::vector<uint8_t> start = IDBody(ctx);
  // The two flags are given different values, so that the True and False in the log show which
  // byte is which.
  start.push_back(1);
  start.push_back(0);
  std::vector<TzvString> texts = Capture([&] { Send(zvnmTransContextTransactionStart2, start); });
  // At least four, since the checks below use indexes 0 to 3: the name, the request's fields, the
  // outcome and the start of the info.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(u"TransContextTransactionStart2", texts[0]) << "a shared handler logs the name received on its own";
  EXPECT_EQ(zvObJoin({s, line, u"  FailSafe          [True]", u"  Snapshot          [False]"}), texts[1]);
  EXPECT_EQ(u"-OK-", texts[2]);
  // A result of 0 from find means that the text starts with this label; what comes after it
  // depends on the transaction and is not compared.
  EXPECT_EQ(0u, texts[3].find(u"  TransInfo")) << "the returned info is logged";
  texts = Capture([&] { Send(zvnmTransContextTransactionGetLevel, IDBody(ctx)); });
  ASSERT_EQ(4u, texts.size());
  EXPECT_EQ(u"TransContextTransactionGetLevel", texts[0]);
  // One start was made on this context, so the level logged is 0. It comes after the outcome, as a
  // returned value is known only then.
  EXPECT_EQ(u"  TransLvl          [0]", texts[3]);
  texts = Capture([&] { Send(zvnmTransContextSetTimeout, zvObIDTimeout(ctx, 9)); });
  // A request with a handler of its own puts its name and fields into one entry, where the shared
  // handlers above log the name separately.
  EXPECT_EQ(zvObJoin({u"TransContextSetTimeout", s, line, u"  Timeout           [9]"}), texts.at(0));

  EXPECT_EQ(0u, Send(zvnmTransContextClose, IDBody(ctx)).Code);
  EXPECT_EQ(nullptr, Context(ctx));
  EXPECT_EQ(9990u, Send(zvnmTransContextClose, IDBody(ctx)).Code);
  // Still open in its own session, so the refusal is due to the owner and not to an earlier close.
  EXPECT_EQ(9990u, Send(zvnmTransContextClose, IDBody(theirs)).Code);
}
