// The frame of the server command handler: the handler table and dispatch, the plug-in fallback, the engine link,
// log-in, log-out and failed sessions, and the request log's texts.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "zvchProtocolFixture.h"
#include "zvllConvertException.h"
#include "zvllException.h"

namespace {

// Builds the expected text of a log entry of several lines through TzvStringList's own Text(), so
// that the line breaks and the end of the last line follow the list's rules and are not spelled
// out in each test.
TzvString zvchTestJoin(std::initializer_list<TzvString> aLines) {
  TzvStringList list;
  for (const TzvString& s : aLines)
    list.Add(s);
  return list.Text();
}

} // namespace

// ---- a subclass with handlers of its own ---------------------------------------------------------------------------

// Declares 289 (the parent's id: its own wins), the sources of every shared id (each replies with the id it was
// called with and logs that id's name), ids above the table and ids outside 0..4095 read as signed 16-bit.
class TzvTestCommandHandler : public TzvServerCommandHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  TzvTestCommandHandler() : TzvServerCommandHandler(nullptr, zvchTestHandlerClass) {}

  // Each handler here replies with a code of its own (7001 to 7004, and the plug-in below with
  // 7100), so a test can tell from the reply's code alone which path a message took.
  void Own(TzvDataMessage* aMessage) { TzvBaseTransport::Reply(aMessage->dmMsg, 7001, nullptr, 0); }
  // One method serves many ids: the name it logs and the id it replies with both come from dmMsg,
  // the id as received. A message that got here through another id's table slot therefore still
  // shows its own id.
  void Shared(TzvDataMessage* aMessage) {
    // The check comes first so that no name text is built while the request log is off.
    if (RequestLogOn()) LogLine(TzvString(zvstMessageName(aMessage->dmMsg)));
    TzvBaseTransport::Reply(aMessage->dmMsg, 7002, nullptr, 0);
  }
  void High(TzvDataMessage* aMessage) { TzvBaseTransport::Reply(aMessage->dmMsg, 7003, nullptr, 0); }
  void Negative(TzvDataMessage* aMessage) { TzvBaseTransport::Reply(aMessage->dmMsg, 7004, nullptr, 0); }

  // Static, because the table belongs to the class and not to an instance: zvchTestHandlerClass is
  // built from it and is handed to the base constructor before any member of the object exists.
  static const TzvMessageHandlerEntry zvchTestEntries[];
  static const TzvMessageHandlerClass zvchTestHandlerClass;
};

// Of the shared ids only the sources are listed. The dispatch test below expects the base class to
// give each target the handler of its source, so a target such as 2321 must work without an entry
// here.
const TzvMessageHandlerEntry TzvTestCommandHandler::zvchTestEntries[] = {
    {289, zvMessageHandler(&TzvTestCommandHandler::Own)},
    {5000, zvMessageHandler(&TzvTestCommandHandler::High)},
    {0xC123, zvMessageHandler(&TzvTestCommandHandler::Negative)}, // -16093 as a signed 16-bit id
    {0x8123, zvMessageHandler(&TzvTestCommandHandler::Negative)}, // -32477: not in the table, but declared
    {4095, zvMessageHandler(&TzvTestCommandHandler::Own)},
    {2305, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {2306, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {2307, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {2308, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {2325, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {2326, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {773, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {775, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {774, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {788, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {889, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {790, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {893, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {886, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {901, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {2081, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {817, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {819, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {834, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {890, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {884, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {892, zvMessageHandler(&TzvTestCommandHandler::Shared)},
    {1826, zvMessageHandler(&TzvTestCommandHandler::Shared)},
};
// The second value links to the parent's handler class. An id missing from the entries above is
// searched for there, which is why 290 still reaches SessionDatabaseOpen2 while 289 is taken over
// by Own.
const TzvMessageHandlerClass TzvTestCommandHandler::zvchTestHandlerClass{zvchTestEntries,
                                                                         &TzvServerCommandHandler::schHandlerClass};
ZV_DEFINE_CLASSINFO(TzvTestCommandHandler, TzvComponentClassInfo,
                    (u"TzvTestCommandHandler", &TzvServerCommandHandler::zvClassInfo, nullptr, nullptr));

// A plug-in that answers the ids it is given.
class TzvProtocolTestPlugin : public TzvBasePluginCommandHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  void bpchProcess(TzvDataMessage* aMessage, bool& aHandled) override {
    // Counted before Takes is looked at, so Seen is the number of messages offered, not the number
    // answered.
    ++Seen;
    // Leaves aHandled as it came and sends no reply, so the message still counts as unanswered for
    // the caller.
    if (!Takes) return;
    aHandled = true;
    TzvBaseTransport::Reply(aMessage->dmMsg, 7100, nullptr, 0);
  }
  void bpchAddSession(TzvBaseTransport*, const TzvString& aUserName, TzvObject*) override { AddedUser = aUserName; }
  // Throws a standard exception and not one of the library's own, so the tests show that the
  // command handler also stops foreign exceptions at its border.
  void bpchRemoveSession(TzvBaseTransport*, TzvSessionID) override {
    if (FailRemove) throw std::runtime_error("plug-in fault");
  }
  void bpchSessionFailed(TzvBaseTransport*, TzvSessionID) override {
    if (FailRemove) throw std::runtime_error("plug-in fault");
  }
  bool Takes = true;
  bool FailRemove = false;
  // Atomic, so that a count made on another thread than the test's can still be read.
  std::atomic<int> Seen{0};
  TzvString AddedUser;
};
ZV_DEFINE_CLASSINFO(TzvProtocolTestPlugin, TzvComponentClassInfo,
                    (u"TzvProtocolTestPlugin", &TzvBasePluginCommandHandler::zvClassInfo, nullptr, nullptr));

// ---- dispatch ------------------------------------------------------------------------------------------------------

// A loopback pair around a command handler without an engine (dispatch needs none).
class TzvDispatchPair {
public:
  // Takes over aHandler: the owning member frees it with the pair. The listening side gets its
  // command handler before it becomes active, and it becomes active before the client, whose Peer
  // points at it.
  explicit TzvDispatchPair(TzvServerCommandHandler* aHandler) : Handler(aHandler) {
    Server.Reset(new TzvLoopbackTransport());
    Server->SetMode(TzvTransportMode::zvtmListen);
    Server->SetServerName(u"srv");
    Server->SetCommandHandler(Handler.Get());
    Client.Reset(new TzvLoopbackTransport());
    Client->SetServerName(u"srv");
    Client->Peer = Server.Get();
    Server->SetActive(true);
    Client->SetActive(true);
  }
  // The order matters, because the server transport and the plug-in both hold the handler. The
  // transports go first, so no request can arrive any more, then the plug-in, and the handler
  // last. Left to the members' own destructors the plug-in would go first, with both transports
  // still active.
  ~TzvDispatchPair() {
    Client.Free();
    Server.Free();
    Plugin.Free();
    Handler.Free();
  }
  // Can be called on a running pair, which lets one test compare the answers to the same ids with
  // and without a plug-in.
  void AddPlugin() {
    Plugin.Reset(new TzvProtocolTestPlugin());
    Plugin->SetCommandHandler(Handler.Get());
    Plugin->SetActive(true);
  }
  // Sends a request with an empty body. The reply callback writes into r, which lives on this
  // stack frame, so this works only because the loopback delivers the reply before Request
  // returns.
  TzvProtocolReply Send(TzvMsgID aMsgID) {
    TzvProtocolReply r;
    Client->Request(0, 1, 0, aMsgID, 1000, nullptr, 0, &zvProtocolRecordReply, &r);
    return r;
  }
  TzvTestOwned<TzvServerCommandHandler> Handler;
  TzvTestOwned<TzvLoopbackTransport> Server;
  TzvTestOwned<TzvLoopbackTransport> Client;
  TzvTestOwned<TzvProtocolTestPlugin> Plugin;
};

TEST(zvchDispatch, IdsWithoutHandlerGoToThePluginsAndWithoutOneTheTransportAnswers15522) {
  TzvDispatchPair pair(new TzvTestCommandHandler());
  // Without a plug-in: 0, 4095 (declared, yet never served from the table), empty entries and unknown low words.
  for (TzvMsgID id : {0u, 4095u, 416u, 2560u, 8448u, 0x10000u, 0x1C000u, 0x2C123u, 6000u}) {
    // 0x2C123 has the low word 0xC123, which the test class does declare, but low words from
    // 0xC000 up are not looked up, so it ends like an unknown id.
    const TzvProtocolReply r = pair.Send(id);
    // One call means one answer: the transport's 15522 must not follow a reply already given.
    EXPECT_EQ(1, r.Calls) << id;
    EXPECT_EQ(15522u, r.Code) << id;
    // The reply carries the whole 32-bit id, not its low word: 0x10000 comes back as 0x10000 and
    // not as 0.
    EXPECT_EQ(id, r.MsgID);
  }
  pair.AddPlugin();
  for (TzvMsgID id : {0u, 4095u, 416u, 0x10000u, 0x1C000u}) {
    const TzvProtocolReply r = pair.Send(id);
    EXPECT_EQ(7100u, r.Code) << id;
  }
  // Five ids were sent since the plug-in was added, so each was offered exactly once.
  EXPECT_EQ(5, pair.Plugin->Seen.load());
  // A handler of the table is never offered to the plug-ins.
  EXPECT_EQ(7001u, pair.Send(289).Code);
  EXPECT_EQ(5, pair.Plugin->Seen.load());
}

TEST(zvchDispatch, SubclassHandlersWinAndSignedNegativeIdsAreNotStored) {
  TzvTestOwned<TzvTestCommandHandler> h(new TzvTestCommandHandler());
  // A plain base handler beside the subclass shows that the subclass's entry for 289 changes only
  // its own table and not one shared with the parent.
  TzvTestOwned<TzvServerCommandHandler> base(new TzvServerCommandHandler());
  EXPECT_EQ(zvMessageHandler(&TzvTestCommandHandler::Own), h->HandlerOf(289));
  EXPECT_EQ(&TzvServerCommandHandler::SessionDatabaseOpen, base->HandlerOf(289));
  EXPECT_EQ(&TzvServerCommandHandler::SessionDatabaseOpen2, h->HandlerOf(290)) << "the parent's others stay";
  // Goes over the whole table to catch a negative id that lands in a wrong slot. Cut to 12 bits,
  // for example, both 0x8123 and 0xC123 would give 0x123, the slot of 291.
  for (uint16_t i = 0; i < 4096; ++i) {
    const TzvMessageHandler e = h->HandlerOf(i);
    EXPECT_NE(zvMessageHandler(&TzvTestCommandHandler::Negative), e) << i;
  }
  // Ids above the table: the class lookup by the low word.
  EXPECT_EQ(zvMessageHandler(&TzvTestCommandHandler::High), h->LookupDeclared(5000));
  // 0x10000 + 5000 is 70536; its low word is 5000 again, so the high word plays no part in the
  // lookup.
  EXPECT_EQ(zvMessageHandler(&TzvTestCommandHandler::High), h->LookupDeclared(0x10000u + 5000));
  EXPECT_EQ(zvMessageHandler(&TzvTestCommandHandler::Negative), h->LookupDeclared(0x8123));
  EXPECT_EQ(nullptr, h->LookupDeclared(0xC123)) << "low words of 49152 and above are not looked up";
  // The id is 8703, above the 4096 slots of the table, and the test class does not declare it: the
  // lookup has to go on to the parent's handler class to find it.
  EXPECT_EQ(&TzvServerCommandHandler::DatabaseClose, h->LookupDeclared(zvnmDatabaseCloseV1));

  // Release hands the handler to the pair. Without it both h and the pair would free the same
  // object. Further down h must not be used any more.
  TzvDispatchPair pair(h.Release());
  // The same three ids as in the lookups above, now sent through the transport: what the lookup
  // finds is called, and what it does not find gets 15522.
  EXPECT_EQ(7003u, pair.Send(5000).Code);
  EXPECT_EQ(7004u, pair.Send(0x8123).Code);
  EXPECT_EQ(15522u, pair.Send(0xC123).Code);
  // 8703 reaches the database close through the lookup: without a session its lookup fails.
  const TzvProtocolReply close = pair.Send(zvnmDatabaseCloseV1);
  EXPECT_EQ(zvnmDatabaseCloseV1, close.MsgID);
  // Send passes a null body of length 0. The answer 9986 differs from 9990, the invalid handle,
  // and so shows that the body was checked first.
  EXPECT_EQ(9986u, close.Code) << "an empty body is refused before any lookup";
}

TEST(zvchDispatch, SharedIdsReachTheirSourcesHandlerLogTheirOwnNameAndReplyWithTheirId) {
  // Needs its matching stop at the end: the start puts a process-wide hook in place, and the test
  // of the compatible ids begins by asserting that the hook is still the stub.
  zvstMessagesStart();
  // A plain pointer, because the pair below takes the handler over and frees it. It is valid only
  // until the end of the inner block.
  auto* handler = new TzvTestCommandHandler();
  TzvTestOwned<TzvLoopbackLog> log(new TzvLoopbackLog());
  handler->SetEventLog(log.Get());
  handler->SetEventLogEnabled(true);
  {
    // The inner block ends the pair, and the handler with it, while the log declared outside still
    // exists.
    TzvDispatchPair pair(handler);
    for (const TzvSharedMsgID& s : zvstSharedMsgIDs) {
      // Both ids must lead to the same handler, although the test class declares only the source.
      EXPECT_EQ(handler->HandlerOf(static_cast<uint16_t>(s.smiSource)),
                handler->HandlerOf(static_cast<uint16_t>(s.smiTarget)));
      const TzvProtocolReply r = pair.Send(s.smiTarget);
      EXPECT_EQ(s.smiTarget, r.MsgID);
      EXPECT_EQ(7002u, r.Code) << s.smiTarget;
      // Fatal on purpose: back() on an empty list in the next line would be undefined.
      ASSERT_FALSE(log->Entries().empty());
      EXPECT_EQ(TzvString(zvstMessageName(s.smiTarget)), log->Entries().back().Text);
    }
    // 2321..2324 and 2309..2310 name their own messages, not those of their sources.
    EXPECT_NE(zvstMessageName(2321), zvstMessageName(2305));
    // Cuts the link while both objects live, so that ending the handler no longer involves the
    // log.
    pair.Handler->SetEventLog(nullptr);
  }
  zvstMessagesStop();
}

// ---- the catalogue and compatible ids ------------------------------------------------------------------------------

TEST(zvchCompatibleIds, PairsBothWaysNeverTheIdItselfAndTheFixUpHook) {
  // A precondition: an earlier test that started the messages without stopping them would fail
  // here and not in some later check.
  ASSERT_EQ(&zvStubFixCompatibleMsgID, zvGetFixCompatibleMsgIDHook());
  zvstMessagesStart();
  EXPECT_EQ(&zvFixCompatibleMsgID, zvGetFixCompatibleMsgIDHook());
  EXPECT_FALSE(zvstIsCompatibleMsgID(801, 801));
  EXPECT_TRUE(zvstIsCompatibleMsgID(801, 2081));
  EXPECT_TRUE(zvstIsCompatibleMsgID(2081, 801));
  EXPECT_FALSE(zvstIsCompatibleMsgID(801, 2082));
  EXPECT_FALSE(zvstIsCompatibleMsgID(5, 801)) << "an id without a list";
  EXPECT_FALSE(zvstIsCompatibleMsgID(100000, 801));
  for (const auto& pair : zvstCompatibleMsgIDPairs) {
    for (TzvMsgID id : pair) {
      const std::vector<TzvMsgID> list = zvstCompatibleMsgIDs(id);
      // A size of one also means that no id appears in two different pairs; such an id would list
      // two partners.
      EXPECT_EQ(1u, list.size()) << id << ": no duplicates and never the id itself";
    }
    EXPECT_TRUE(zvstIsCompatibleMsgID(pair[0], pair[1]));
    EXPECT_TRUE(zvstIsCompatibleMsgID(pair[1], pair[0]));
  }
  TzvMsgID reply = 2081;
  // The first argument is the id that was asked for, the second the id that came back. A
  // compatible reply is rewritten to the request's id, here 2081 to 801, so that the caller sees
  // the answer it waits for.
  zvFixCompatibleMsgID(801, reply);
  EXPECT_EQ(801u, reply);
  reply = 2082;
  zvFixCompatibleMsgID(801, reply);
  EXPECT_EQ(2082u, reply) << "an incompatible reply id stays";
  // Through the transport's synchronous reply callback.
  TzvDirectReplyCookie cookie{801, 10756, nullptr, nullptr, 0};
  TzvBaseTransport::TransportRequestDirectCallback(2081, 0, nullptr, 0, &cookie);
  EXPECT_EQ(0u, cookie.drcErrorCode);
  // The stop has to undo both effects of the start: the hook goes back to the stub, and the pairs
  // are no longer known, so even 801 and 2081 stop being compatible.
  zvstMessagesStop();
  EXPECT_EQ(&zvStubFixCompatibleMsgID, zvGetFixCompatibleMsgIDHook());
  EXPECT_FALSE(zvstIsCompatibleMsgID(801, 2081)) << "the table is freed";
}

TEST(zvchCatalogue, SortedNamedAndTheSharedIdsAreCatalogued) {
  // Strictly less, so the loop rules out duplicate ids as well as a wrong order.
  const auto& catalogue = zvstMessageCatalogue();
  for (size_t i = 1; i < catalogue.size(); ++i)
    EXPECT_LT(catalogue[i - 1].miID, catalogue[i].miID);
  for (const TzvSharedMsgID& s : zvstSharedMsgIDs) {
    EXPECT_FALSE(zvstMessageName(s.smiTarget).empty()) << s.smiTarget;
    EXPECT_FALSE(zvstMessageName(s.smiSource).empty()) << s.smiSource;
  }
  EXPECT_EQ(u"SessionDatabaseOpen2", zvstMessageName(zvnmSessionDatabaseOpen2));
  EXPECT_EQ(u"CursorRecordGetCached", zvstMessageName(zvnmCursorRecordGetCached));
  EXPECT_EQ(zvmbCursor2, zvstMessageBlock(zvnmCursorRecordGetCached));
  EXPECT_EQ(zvmbDatabaseCloseV1, zvstMessageBlock(zvnmDatabaseCloseV1));
}

// ---- the engine link -----------------------------------------------------------------------------------------------

TEST(zvchEngineLink, ChangesOnlyWhileInactiveAndTheEngineGoingAwayDeactivates) {
  TzvTestTempFolder temp;
  // A plain pointer, because the test frees the engine itself while the command handler is still
  // linked to it.
  auto* engine = new TzvServerEngine(nullptr);
  engine->SetMaxRAM(64);
  engine->SetTempStoreSize(0);
  engine->SetTempStorePath(zvUtf8ToString(temp.Path()));
  TzvTestOwned<TzvServerCommandHandler> handler(new TzvServerCommandHandler());
  handler->SetServerEngine(engine);
  EXPECT_TRUE(handler->IsDependentOn(engine));
  // Only the command handler is activated here; the engine it depends on has to be started by
  // that.
  handler->SetActive(true);
  EXPECT_EQ(TzvState::zvsStarted, engine->State()) << "the engine starts first";
  // The handler is active at this point, so even taking the engine away must be refused. If no
  // exception comes, ADD_FAILURE records it and the test goes on.
  try {
    handler->SetServerEngine(nullptr);
    ADD_FAILURE() << "changed while active";
  } catch (const Exception& e) {
    EXPECT_NE(TzvString::npos,
              TzvString(e.Message()).find(u"This component must be inactive when performing this operation."));
  }
  // Works although the handler is still active: setting the engine it already has must not run
  // into the refusal seen above.
  handler->SetServerEngine(engine); // the same engine again does nothing
  EXPECT_EQ(engine, handler->ServerEngine());
  engine->SetActive(false);
  EXPECT_NE(TzvState::zvsStarted, handler->State()) << "the command handler stops first";
  // Freed while still linked: the handler has to drop its pointer by itself. If it kept it, the
  // calls below would go to a freed engine.
  engine->Free();
  EXPECT_EQ(nullptr, handler->ServerEngine());
  EXPECT_FALSE(handler->Active());
  // With no engine to ask, the identity falls back to an empty GUID and an empty name.
  EXPECT_EQ(TzvGuid{}, handler->bchServerGUID());
  EXPECT_EQ(u"", handler->bchServerName());
}

// ---- sessions ------------------------------------------------------------------------------------------------------

TEST(zvchSessions, WithoutEngineTheLogInAnswers11114WithSessionZeroAndVersion47500) {
  TzvTestOwned<TzvServerCommandHandler> handler(new TzvServerCommandHandler());
  // Both outputs begin with values that differ from the expected ones, so the checks show that
  // they are written on the failure path too.
  TzvSessionID id = 99;
  int32_t version = 1;
  EXPECT_EQ(zvrcNoServerEngine, handler->bchAddSession(nullptr, u"u", u"p", u"", 1000, 30000, id, version));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(47500, version);
  EXPECT_EQ(zvrcNoServerEngine, handler->bchRemoveSession(nullptr, 5));
  handler->bchSessionFailed(nullptr, 5); // logged only
}

class zvchSessionsTest : public TzvProtocolFixture {};

TEST_F(zvchSessionsTest, LogInTellsThePluginsAndLogOutAndFailureEndTheSession) {
  TzvTestOwned<TzvProtocolTestPlugin> plugin(new TzvProtocolTestPlugin());
  plugin->SetCommandHandler(Handler.Get());
  plugin->SetActive(true);
  TzvSessionID id = 0;
  int32_t version = 0;
  ASSERT_EQ(0, Handler->bchAddSession(Server.Get(), u"anna", u"pw", u"here", 1000, 30000, id, version));
  EXPECT_NE(0u, id);
  EXPECT_EQ(47500, version);
  EXPECT_EQ(u"anna", plugin->AddedUser);
  TzvAbstractSession* s = nullptr;
  ASSERT_EQ(0, TzvAbstractSession::LookupByID(id, s));
  // The client's version, 30000, is kept with the session, while the 47500 handed back is the
  // server's side of the exchange.
  EXPECT_EQ(30000, s->ClientVersion());
  // A negative time-out is a range error: no session.
  TzvSessionID bad = 7;
  // Taken before the refused log-in and compared after it, to show that the attempt leaves no
  // half-made session behind. bad begins at 7, so its zero below must have been written by the
  // call.
  const int32_t before = Engine->SessionCount();
  EXPECT_NE(
      0, Handler->bchAddSession(Server.Get(), u"anna", u"pw", u"here", static_cast<uint32_t>(-5), 30000, bad, version));
  EXPECT_EQ(0u, bad);
  EXPECT_EQ(before, Engine->SessionCount());

  EXPECT_EQ(0, Handler->bchRemoveSession(Server.Get(), id));
  // The session behind s has ended. The pointer may only be followed again after a later look-up
  // has set it anew.
  EXPECT_EQ(zvrcInvalidHandle, TzvAbstractSession::LookupByID(id, s));
  // Logging out twice is an ordinary error answer, not a fault.
  EXPECT_EQ(zvrcInvalidHandle, Handler->bchRemoveSession(Server.Get(), id));

  // A failed session is failed for good.
  ASSERT_EQ(0, Handler->bchAddSession(Server.Get(), u"anna", u"pw", u"here", 1000, 30000, id, version));
  ASSERT_EQ(0, TzvAbstractSession::LookupByID(id, s));
  EXPECT_FALSE(s->Lock()->IsFailedPermanent());
  // Failing marks the session but does not end it: the look-up result stays usable in the next
  // line, and the log-out after it still answers 0.
  Handler->bchSessionFailed(Server.Get(), id);
  EXPECT_TRUE(s->Lock()->IsFailedPermanent());
  EXPECT_EQ(0, Handler->bchRemoveSession(Server.Get(), id));

  // An exception while telling the plug-ins becomes 9990.
  TzvSessionID third = 0;
  ASSERT_EQ(0, Handler->bchAddSession(Server.Get(), u"anna", u"pw", u"here", 1000, 30000, third, version));
  plugin->FailRemove = true;
  // The plug-in's exception does not come out of the call; it is turned into the result code 9990.
  EXPECT_EQ(zvrcInvalidHandle, Handler->bchRemoveSession(Server.Get(), third));
  // This call has no result to carry an error, so the fault can only be swallowed; an exception
  // that got out would fail the test here.
  Handler->bchSessionFailed(Server.Get(), third); // no exception reaches the transport
  // Switched off again so that sessions ended from here on do not meet the fault.
  plugin->FailRemove = false;
  plugin.Free();
}

// Replaces the fixture's set-up without calling it: it builds a secure engine and a command
// handler, but no transports and no log-in, so the test calls the handler directly with a null
// transport.
class zvchSecureSessionsTest : public TzvProtocolFixture {
protected:
  void SetUp() override {
    Secure = true;
    zvstMessagesStart();
    Root = std::filesystem::path(Temp.Path()) / "data";
    std::filesystem::create_directories(Root / "db");
    Engine.Reset(new TzvServerEngine(nullptr));
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(zvUtf8ToString(Temp.Path()));
    Engine->SetDataFolders(Str(Root));
    // Set before the handler becomes active, because that activation also starts the engine, which
    // then starts as a secure one.
    Engine->SetOptions(TzvServerEngineOptions{TzvServerEngineOption::seoIsSecure});
    Log.Reset(new TzvLoopbackLog());
    Handler.Reset(new TzvServerCommandHandler());
    Handler->SetServerEngine(Engine.Get());
    Handler->SetActive(true);
  }
  bool Secure = false;
};

TEST_F(zvchSecureSessionsTest, ASecureEngineWithoutSecurityMonitorRefusesTheLogInWith10036) {
  TzvSessionID id = 5;
  int32_t version = 0;
  EXPECT_EQ(zvrcUnknownUserOrPassword,
            Handler->bchAddSession(nullptr, u"anna", u"pw", u"here", 1000, 47500, id, version));
  EXPECT_EQ(0u, id);
  // The version is reported even when the log-in is refused.
  EXPECT_EQ(47500, version);
  EXPECT_EQ(0, Engine->SessionCount());
}

// ---- the request log -----------------------------------------------------------------------------------------------

TEST(zvchRequestLog, IndentResultAndValueLinesInTheirExactForm) {
  // The prefix goes in front, the padding before the bracket shrinks by as much.
  EXPECT_EQ(u"    BlobNr          [5]", TzvServerCommandHandler::IndentLogLine(u"  ", u"  BlobNr            [5]"));
  // A line without a bracket has no padding to give up: the prefix is only put in front. With the
  // bracket, as above, "BlobNr" moves right by two and the gap shrinks from 12 to 10 blanks, so
  // the bracket stays at column 20.
  EXPECT_EQ(u"  RecID", TzvServerCommandHandler::IndentLogLine(u"", u"  RecID"));
  EXPECT_EQ(u"      Entry", TzvServerCommandHandler::IndentLogLine(u"    ", u"  Entry"));
  // The format is filled in and the line indented in one call: the gap after "FieldNo" goes from
  // 11 to 9 blanks, which again keeps the bracket at column 20.
  EXPECT_EQ(u"    FieldNo         [3]",
            TzvServerCommandHandler::FormatLogLine(u"  ", u"  FieldNo           [%d]", {3}));

  // 2, 3 and 4 are not errors, although they are not zero: they read as an OK with a remark about
  // the cache. Errors show their code in hex, so 9990 becomes $2706 and 11114 becomes $2B6A.
  struct TCase {
    TzvResult code;
    const char16_t* text;
  } cases[] = {
      {0, u"-OK-"},
      {2, u"-OK[CacheValid]-"},
      {3, u"-OK[CacheInvalid]-"},
      {4, u"-OK[CacheDeleteInvalid]-"},
      {9990, u"*ERROR* $2706 [Invalid handle to the function.]"},
      {11114, u"*ERROR* $2B6A [No ServerEngine is connected to the CommandHandler.]"},
  };
  // Clears what earlier work on this thread may have left, since a stored message with a matching
  // code would replace the standard text.
  SetLastConvertedException(0, u"");
  for (const TCase& c : cases)
    EXPECT_EQ(c.text, TzvServerCommandHandler::ResultText(c.code)) << c.code;
  // The thread's last converted message stands in when its code is the result's.
  SetLastConvertedException(8706, u"custom text");
  EXPECT_EQ(u"*ERROR* $2202 [custom text]", TzvServerCommandHandler::ResultText(8706));
  // The stored message belongs to 8706, so another code keeps its standard text.
  EXPECT_EQ(TzvServerCommandHandler::ResultText(9990), u"*ERROR* $2706 [Invalid handle to the function.]");
  SetLastConvertedException(0, u"");
}

class zvchRequestLogTest : public TzvProtocolFixture {
protected:
  // Returns only the entries written by aWork: it remembers the log's length first and cuts off
  // that many afterwards. The log must only grow meanwhile; if aWork emptied it, the cut would lie
  // past the end.
  std::vector<TzvString> Capture(const std::function<void()>& aWork) {
    const size_t before = Log->Entries().size();
    aWork();
    std::vector<TzvString> texts = LogTexts();
    return std::vector<TzvString>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
  }
  // The form in which the log writes a session: its id as eight hex digits, then the client's
  // address, which is the loopback one here.
  TzvString SessionText() { return zvFormat(u"%.8x -> 127.0.0.1", {SessionID}); }
};

TEST_F(zvchRequestLogTest, OffCostsNothingAndOnWritesNameArgumentsAndResult) {
  // The request is carried out and refused as usual; only the log stays empty.
  EXPECT_TRUE(Capture([&] { Send(zvnmDatabaseClose, IDBody(0xABCD)); }).empty());
  Handler->SetEventLogEnabled(true);
  const std::vector<TzvString> texts = Capture([&] { Send(zvnmDatabaseClose, IDBody(0xABCD)); });
  // The three entries are the message name, the arguments joined into one entry, and the result.
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ(u"DatabaseClose", texts[0]) << "a handler of two ids logs the name received as an entry of its own";
  EXPECT_EQ(zvchTestJoin({u"  SessionID         [" + SessionText() + u"]",
                          u"  DBaseID           [0000ABCD -> *ERROR* $2706 [Invalid handle to the function.]]"}),
            texts[1]);
  EXPECT_EQ(u"*ERROR* $2706 [Invalid handle to the function.]", texts[2]);
  // The same handler serves this id, so the name must come from the message received and not from
  // the handler.
  EXPECT_EQ(u"DatabaseCloseV1", Capture([&] { Send(zvnmDatabaseCloseV1, IDBody(0xABCD)); })[0]);
  for (const auto& e : Log->Entries())
    EXPECT_EQ(u"commandhandler", e.Category);
  // The engine's identity, read under the dependents lock.
  EXPECT_EQ(Engine->bseGetServerGuid(), Handler->bchServerGUID());
  EXPECT_EQ(Engine->bseGetServerName(), Handler->bchServerName());
  // An unresolved cursor ID.
  EXPECT_EQ(u"00001234 -> *ERROR* $2706 [Invalid handle to the function.]", Handler->CursorIDText(SessionID, 0x1234));
}

TEST_F(zvchRequestLogTest, OpenLogsItsArgumentsAndTheDatabaseAndNeverAPassword) {
  Handler->SetEventLogEnabled(true);
  std::vector<TzvString> texts;
  TzvBaseID db = 0;
  texts = Capture([&] { db = OpenDatabase(); });
  // The database id exists only after the open has succeeded, so it follows the result as an entry
  // of its own and is not among the arguments.
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ(zvchTestJoin({u"SessionDatabaseOpen", u"  SessionID         [" + SessionText() + u"]",
                          u"  AliasType         [Path]", u"  Alias             [" + zvUtf8ToString(DbPath()) + u"]",
                          u"  OpenMode          [omReadWrite]", u"  ShareMode         [smShared]",
                          u"  Timeout           [1000]"}),
            texts[0]);
  EXPECT_EQ(u"-OK-", texts[1]);
  EXPECT_EQ(zvFormat(u"%.8x -> *ERROR* $2706 [Invalid handle to the function.]", {db}),
            Handler->CursorIDText(SessionID, db))
      << "a database ID is no cursor ID";
  TzvString alias, path;
  TzvAbstractDatabase* database = nullptr;
  // The expected line is put together from the database object itself, so the test does not depend
  // on the alias the engine gives a path.
  ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, db, database));
  ASSERT_EQ(0, database->GetAlias(alias));
  ASSERT_EQ(0, database->GetPath(path));
  EXPECT_EQ(zvFormat(u"  DBaseID           [%.8x -> %s: %s]", {db, alias, path}), texts[2]);
  // Log-in and log-out name the user but never the password.
  texts = Capture([&] { LogIn(); });
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(zvchTestJoin({u"AddSession", u"  UserID            [user]", u"  Timeout           [10000]",
                          u"  ClientVers        [47500]"}),
            texts[0]);
  // Takes the last entry and not a fixed position, so entries between the arguments and the result
  // do not matter.
  EXPECT_EQ(u"-OK-", texts.back());
  // Looks through the whole log and not only the last capture, so the open request is covered too.
  for (const auto& e : Log->Entries())
    EXPECT_EQ(TzvString::npos, e.Text.find(u"secret")) << zvStringToUtf8(e.Text);
}

TEST_F(zvchRequestLogTest, ValueHelpersWriteTheirLinesNested) {
  Handler->SetEventLogEnabled(true);
  const std::vector<TzvString> texts = Capture([&] {
    // Numbers are written in decimal and in hex: 26 is $1A.
    Handler->LogBlobNr(u"", 26);
    // The third argument numbers the label: "BlobNr #3".
    Handler->LogBlobNr(u"  ", 26, 3);
    // A RefNr is shown whole and as its two 32-bit halves: 2 * 4294967296 + 5 is 8589934597,
    // written as 2:5.
    Handler->LogRefNr(u"", (int64_t(2) << 32) | 5);
    Handler->LogCacheInfo(u"  ", TzvRecordCacheInfo{7, 9}, u"Invalid");
    const TzvBlobNr nrs[] = {1, 2};
    // The list writes its count first, then each number one level deeper, counted from #0.
    Handler->LogBlobNrs(u"", 2, nrs);
  });
  const std::vector<TzvString> expected = {
      u"  BlobNr            [26 / $1A]",
      u"    BlobNr #3       [26 / $1A]",
      u"  RefNr             [8589934597 / $200000005 -> 2:5]",
      u"    Invalid",
      u"    RefNr           [7 / $7 -> 0:7]",
      u"    LSN             [9]",
      u"  BlobNrs (Count: 2)",
      u"    BlobNr #0       [1 / $1]",
      u"    BlobNr #1       [2 / $2]",
  };
  EXPECT_EQ(expected, texts);
}

TEST(zvchRegistration, TheClassIsRegisteredByItsStartCallAndCreatedByName) {
  TzvServerCommandHandler::RegisterClasses();
  TzvClassRef cls = TzvRegisterableComponent::FindRegisteredClass(u"TzvServerCommandHandler");
  ASSERT_NE(nullptr, cls);
  // The instance comes from the class found by name, without the test naming its constructor;
  // created owns it and frees it at the end.
  TzvTestOwned<TzvComponent> created(dynamic_cast<TzvComponent*>(cls->CreateInstance(nullptr)));
  auto* handler = dynamic_cast<TzvServerCommandHandler*>(created.Get());
  ASSERT_NE(nullptr, handler);
  // Shows that an instance made by name has its handler table set up like one made directly.
  EXPECT_EQ(&TzvServerCommandHandler::DatabaseClose, handler->LookupDeclared(zvnmDatabaseCloseV1));
  TzvServerCommandHandler::UnregisterClasses();
  EXPECT_EQ(nullptr, TzvRegisterableComponent::FindRegisteredClass(u"TzvServerCommandHandler"));
}

TEST_F(zvchRequestLogTest, BookmarkFieldsAndOnlyTheKeyBytesTheBookmarkHolds) {
  Handler->SetEventLogEnabled(true);
  // 24 bytes of header and 2 bytes of key. By the lines expected below, the hash is at 0, the
  // index id at 4, the position at 8, the key-valid flag at 9, the RefNr at 12, the key length at
  // 20 and the key from 24 on.
  std::vector<uint8_t> bm(26, 0);
  zvWriteUInt32LE(bm.data(), 1);
  zvWriteUInt32LE(bm.data() + 4, 2);
  bm[8] = 4; // on a key
  bm[9] = 1;
  // The RefNr is stored with its low half first: 4 here and 3 in the next line give 3 * 4294967296
  // + 4 = 12884901892, shown as 3:4.
  zvWriteUInt32LE(bm.data() + 12, 4);
  zvWriteUInt32LE(bm.data() + 16, 3);
  zvWriteUInt32LE(bm.data() + 20, 2);
  bm[24] = 'A';
  bm[25] = 'B';
  std::vector<TzvString> texts = Capture([&] { Handler->LogBookmarkData(u"", nullptr, bm.data(), 26); });
  const std::vector<TzvString> expected = {
      u"  Bookmark",
      u"    bmHash          [1]",
      u"    bmIndexID       [2]",
      u"    bmPos           [ippOnKey]",
      u"    bmKeyValid      [True]",
      u"    bmDeleted       [False]",
      u"    bmRefNr         [12884901892 -> 3:4]",
      u"    bmKeyLen        [2]",
      u"    bmKey",
  };
  // Only the texts are compared, so the "bmKey" line stands for the key being logged; its bytes
  // are not checked here.
  EXPECT_EQ(expected, texts);
  // A key length past the bookmark: the fields, no key.
  zvWriteUInt32LE(bm.data() + 20, 3);
  // 24 + 3 is 27, one more than the 26 bytes given. The length is still shown as it stands, but
  // the "bmKey" line is left out, which leaves eight of the nine entries, so nothing is read past
  // the end.
  texts = Capture([&] { Handler->LogBookmarkData(u"", nullptr, bm.data(), 26); });
  ASSERT_EQ(8u, texts.size());
  EXPECT_EQ(u"    bmKeyLen        [3]", texts.back());
  // Shorter than the header: the bytes only.
  EXPECT_EQ(1u, Capture([&] { Handler->LogBookmarkData(u"", nullptr, bm.data(), 23); }).size());
}

TEST_F(zvchRequestLogTest, CursorIDsReadAsTheirFullTableNameOnlyForTheirOwnSession) {
  const TzvBaseID db = OpenDatabase();
  TzvAbstractCursor* cursor = OpenCursor(db);
  ASSERT_NE(nullptr, cursor);
  const TzvBaseID id = cursor->RemoteID();
  EXPECT_EQ(zvFormat(u"%.8x -> %s", {id, cursor->FullName()}), Handler->CursorIDText(SessionID, id));
  EXPECT_NE(TzvString::npos, Handler->CursorIDText(SessionID, id).find(u"Orders"));
  // A second log-in: the cursor exists, yet its id must not resolve for a session that does not
  // own it.
  const TzvSessionID other = LogIn();
  EXPECT_EQ(zvFormat(u"%.8x -> *ERROR* $2706 [Invalid handle to the function.]", {id}),
            Handler->CursorIDText(other, id));
  // A cursor ID sent as a database ID: another kind of object, no engine call.
  EXPECT_EQ(9990u, Send(zvnmDatabaseClose, IDBody(id)).Code);
  TzvAbstractCursor* still = nullptr;
  // The refused close must not have touched the cursor, so its id still resolves for its own
  // session.
  EXPECT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, id, still));
  cursor->Close();
}
