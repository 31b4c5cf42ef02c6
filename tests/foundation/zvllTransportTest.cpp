/*
 * Tests the transport base class through a loopback transport that reaches its peer inside the
 * same process, records the waits it is asked for and can run on a test clock. A request passes
 * from the client's Request through the server's btProcessMessage and command handler to a
 * plug-in, and the reply comes back to a callback that fills a cookie; statistics, throttling and
 * logging hang on that path. The current transport is kept for each thread, while the hooks and
 * the test clock are shared by the process. Tests therefore have to put these back, or later ones
 * see them.
 */
#include <gtest/gtest.h>
#include <any>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zvllLoopbackTransport.h"
#include "zvllMemoryManager.h"
#include "zvllPlatformInterface.h"
#include "zvllSessionNotifications.h"
#include "zvllTransport.h"

namespace {

// The server engine as the transport finds it: by its exact class name and its published "ServerName".
class TzvServerEngine : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  void GetPublishedProperties(TzvPropertyTable& aTable) const override {
    // The inherited properties come first and the own one is appended, so the order of the base
    // class is kept.
    TzvStateComponent::GetPublishedProperties(aTable);
    aTable.push_back({u"ServerName", TzvPropertyType::ptString,
                      [](const TzvComponent& c) { return TzvVariant(static_cast<const TzvServerEngine&>(c).Text); },
                      nullptr});
  }
  TzvString Text;
};
ZV_DEFINE_CLASSINFO(TzvServerEngine, TzvComponentClassInfo,
                    (u"TzvServerEngine", &TzvStateComponent::zvClassInfo, nullptr, nullptr));

// A plug-in that serves message 1000 (doubles an integer) and 1002 (fails), and records the thread's transport.
class TzvDoublingPlugin : public TzvBasePluginCommandHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  void bpchProcess(TzvDataMessage* aMessage, bool& aHandled) override {
    // The transport is noted before the message is looked at, so it is also known for messages
    // that this plug-in leaves alone.
    SeenTransport = TzvBaseTransport::CurrentTransport();
    // Counts each message that arrives, handled or not; the dispatch test uses this to tell what
    // was routed here.
    ++Seen;
    if (aMessage->dmMsg == 1000) {
      // Marks the message as taken, then reads one integer from the request and sends its double
      // back through the same reader: 21 gives 42.
      aHandled = true;
      TzvRequestReader reader(aMessage);
      const int32_t value = reader.ReadInteger();
      reader.Reply().WriteInteger(value * 2);
      reader.Reply().Send();
    } else if (aMessage->dmMsg == 1002) {
      // Marked as handled before it raises, so the message counts as taken and the requester gets
      // the code of this exception instead of the one for an unanswered request.
      aHandled = true;
      throw EzvBaseException(zvrcTableNotFound);
    }
  }
  // Atomic because messages are processed on worker threads while the test reads the fields from
  // its own.
  std::atomic<TzvBaseTransport*> SeenTransport{nullptr};
  std::atomic<int> Seen{0};
};
ZV_DEFINE_CLASSINFO(TzvDoublingPlugin, TzvComponentClassInfo,
                    (u"TzvDoublingPlugin", &TzvBasePluginCommandHandler::zvClassInfo, nullptr, nullptr));

// Gives the error code of a failed start, or 0 if the transport started. Exceptions of other
// classes are not caught and fail the calling test.
TzvResult StartFailure(TzvBaseTransport& aTransport) {
  try {
    aTransport.SetActive(true);
  } catch (const EzvTransportException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// ---- start -------------------------------------------------------------------------------------------------------

TEST(TransportStart, ListeningNameComesFromTheServerEngineOrFails) {
  TzvTestOwned<TzvLoopbackTransport> transport(new TzvLoopbackTransport());
  transport->SetMode(TzvTransportMode::zvtmListen);
  // A listening transport needs a name, and here neither a text, a command handler nor a server
  // engine can supply one. The failed start leaves it inactive, so the same object can be started
  // below once an engine is linked.
  EXPECT_EQ(zvrcServerNameNotSet, StartFailure(*transport));
  EXPECT_EQ(TzvState::zvsInactive, transport->State());

  TzvTestOwned<TzvServerEngine> engine(new TzvServerEngine());
  engine->Text = u"Production";
  transport->LinkComponent(engine.Get());
  transport->SetActive(true);
  EXPECT_EQ(TzvState::zvsStarted, transport->State());
  EXPECT_EQ(u"Production", transport->ServerName());
}

TEST(TransportStart, ListeningWithoutNameReadsTheCommandHandlersName) {
  TzvTestOwned<TzvLoopbackTransport> transport(new TzvLoopbackTransport());
  TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
  transport->SetMode(TzvTransportMode::zvtmListen);
  EXPECT_EQ(TzvGuid{}, transport->ServerGUID());
  transport->SetCommandHandler(handler.Get());
  // The text is set after the handler was attached and is still found, so the name is read when it
  // is asked for and not when the handler is assigned.
  handler->ServerNameText = u"FromHandler";
  EXPECT_EQ(u"FromHandler", transport->ServerName());
  EXPECT_EQ(handler->ServerID, transport->ServerGUID());
  transport->SetActive(true);
  EXPECT_EQ(TzvState::zvsStarted, handler->State()) << "a transport starts its command handler first";
  // The send mode never asks the handler.
  TzvTestOwned<TzvLoopbackTransport> sender(new TzvLoopbackTransport());
  // No mode is set here, so this transport keeps its default, which is sending, and its name stays
  // empty although a handler is attached.
  sender->SetCommandHandler(handler.Get());
  EXPECT_TRUE(sender->ServerName().empty());
}

// The published properties in their order, with the command handler and the five events reachable by name.
TEST(TransportProperties, CommandHandlerAndEventsByName) {
  TzvTestOwned<TzvLoopbackTransport> transport(new TzvLoopbackTransport());
  std::vector<TzvString> names;
  for (const TzvPropertyInfo& p : transport->PublishedProperties())
    names.push_back(p.Name);
  const std::vector<TzvString> transportNames = {u"OnChooseServer",
                                                 u"OnFindServers",
                                                 u"CommandHandler",
                                                 u"EventLogOptions",
                                                 u"Mode",
                                                 u"Timeout",
                                                 u"OnAddSession",
                                                 u"OnConnectionLost",
                                                 u"OnRemoveSession",
                                                 u"RespondToBroadcasts",
                                                 u"ServerNameRuntime",
                                                 u"ServerNameDesigntime",
                                                 u"MaxBytesPerSecond",
                                                 u"PingTime",
                                                 u"ThreadPriorityMin",
                                                 u"ThreadPriorityMax",
                                                 u"KeepStats"};
  // The inherited properties stand first and their number is not fixed here, so only the tail of
  // the list is compared. This check must come before it: with fewer names than expected, the
  // start of the tail would lie before the beginning of the vector.
  ASSERT_GE(names.size(), transportNames.size());
  EXPECT_EQ(std::vector<TzvString>(names.end() - static_cast<ptrdiff_t>(transportNames.size()), names.end()),
            transportNames);

  // The command handler goes by its component id.
  TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
  // An id of 0 means that no handler is attached.
  EXPECT_EQ(transport->GetPropertyValue(u"CommandHandler").AsInt64(), 0);
  // The name is found without regard to letter case. The id must belong to a living component,
  // which is looked up and then attached.
  transport->SetPropertyValue(u"commandhandler", TzvVariant(int64_t(handler->GetComponentID())));
  EXPECT_EQ(transport->CommandHandler(), handler.Get());
  EXPECT_EQ(transport->GetPropertyValue(u"CommandHandler").AsInt64(), int64_t(handler->GetComponentID()));
  EXPECT_THROW(transport->SetPropertyValue(u"CommandHandler", TzvVariant(int64_t(transport->GetComponentID()))),
               EConvertError); // a component, but no command handler
  EXPECT_THROW(transport->SetPropertyValue(u"CommandHandler", TzvVariant(int64_t(0x7FFFFFFF))), Exception);
  // Both refused assignments have left the earlier handler in place.
  EXPECT_EQ(transport->CommandHandler(), handler.Get());
  // An empty variant detaches the handler, as assigning null would.
  transport->SetPropertyValue(u"CommandHandler", TzvVariant());
  EXPECT_EQ(transport->CommandHandler(), nullptr);

  // Events: the handler as its exact function type; as a value, whether one is assigned.
  int lost = 0;
  transport->SetEventProperty(u"OnConnectionLost",
                              std::any(TzvConnectionLostEvent([&lost](TzvObject*, TzvSessionID) { ++lost; })));
  ASSERT_TRUE(transport->OnConnectionLost);
  transport->OnConnectionLost(nullptr, 1);
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(transport->GetPropertyValue(u"OnConnectionLost").AsBoolean());
  // The event comes back inside a std::any and must be taken out as the same function type.
  // Calling it raises the same counter, because the lambda holds a reference to it.
  std::any read = transport->GetEventProperty(u"OnConnectionLost");
  ASSERT_NE(std::any_cast<TzvConnectionLostEvent>(&read), nullptr);
  std::any_cast<TzvConnectionLostEvent&>(read)(nullptr, 2);
  EXPECT_EQ(lost, 2);
  // A std::any matches only the exact type it was filled with, so even an empty function of
  // another event's type is refused.
  EXPECT_THROW(transport->SetEventProperty(u"OnAddSession", std::any(TzvConnectionLostEvent())), EConvertError);
  // An event that is not assigned gives an empty std::any, not one that holds an empty function.
  EXPECT_FALSE(transport->GetEventProperty(u"OnAddSession").has_value());
  for (const char16_t* name : {u"OnChooseServer", u"OnFindServers", u"OnAddSession", u"OnRemoveSession"})
    EXPECT_FALSE(transport->GetPropertyValue(name).AsBoolean()) << zvStringToUtf8(name);
  transport->SetPropertyValue(u"OnConnectionLost", TzvVariant::Null());
  EXPECT_FALSE(transport->OnConnectionLost);
  // Reading an event as a value gives a boolean, but writing one is refused: a boolean cannot say
  // which function to call. Null is the one value used here for writing, and it clears the event.
  EXPECT_THROW(transport->SetPropertyValue(u"OnFindServers", TzvVariant(true)), EConvertError);
  // Mode exists, but it is no event, so asking for it in this way is an error.
  EXPECT_THROW(transport->GetEventProperty(u"Mode"), EzvTransportException);
}

TEST(TransportStart, SendingWithoutAnyServerFailsWith11278) {
  TzvTestOwned<TzvLoopbackTransport> transport(new TzvLoopbackTransport());
  EXPECT_EQ(zvrcCannotConnect, StartFailure(*transport));
  // The search for servers is stopped once even though it found nothing.
  EXPECT_EQ(1, transport->BroadcastStops.load());
}

TEST(TransportStart, ModeAndRespondToBroadcastsNeedAnInactiveTransport) {
  TzvTestOwned<TzvLoopbackTransport> transport(new TzvLoopbackTransport());
  // With a name given, the start has no need to search for a server.
  transport->SetServerName(u"S");
  transport->SetActive(true);
  EXPECT_THROW(transport->SetMode(TzvTransportMode::zvtmListen), EzvTransportException);
  EXPECT_THROW(transport->SetRespondToBroadcasts(true), EzvTransportException);
  EXPECT_THROW(transport->SetServerName(u"Other"), EzvTransportException);
  transport->SetServerName(u"S"); // unchanged: allowed
}

// ---- sessions and dispatch ---------------------------------------------------------------------------------------

TEST(TransportSessions, HandlerPreferenceAndMissingHandlerTexts) {
  TzvTestOwned<TzvLoopbackTransport> transport(new TzvLoopbackTransport());
  TzvSessionID session = 0;
  int32_t version = 0;
  // The missing handler is reported as a result code, not raised, so a caller has to look at the
  // return value.
  EXPECT_EQ(zvrcCapabilityNotSupported, transport->btAddSession(u"u", u"p", u"h", 0, 0, session, version));
  // An exception built from the bare code picks up the text of the call that failed last. The same
  // code gives another text after btRemoveSession below, so the text has to be read before the
  // next failure replaces it.
  EXPECT_NE(TzvString::npos, EzvBaseException(zvrcCapabilityNotSupported)
                                 .Message()
                                 .find(u"btAddSession requires an OnAddSession handler or an attached CommandHandler"));
  EXPECT_EQ(zvrcCapabilityNotSupported, transport->btRemoveSession(1));
  EXPECT_NE(TzvString::npos,
            EzvBaseException(zvrcCapabilityNotSupported)
                .Message()
                .find(u"btRemoveSession requires an OnRemoveSession handler or an attached CommandHandler"));

  // The command handler answers when there is no event; the event wins over it.
  TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
  transport->SetCommandHandler(handler.Get());
  // The loopback handler itself declines to add a session but accepts a removal. The code is the
  // same as without a handler, so the 0 on the next line is what shows that the handler was asked.
  EXPECT_EQ(zvrcCapabilityNotSupported, transport->btAddSession(u"u", u"p", u"h", 0, 0, session, version));
  EXPECT_EQ(0, transport->btRemoveSession(1));
  // With the event assigned the handler is no longer decisive: the same call now succeeds and
  // returns the event's session and version.
  transport->OnAddSession = [](TzvObject*, const TzvString&, const TzvString&, uint32_t, int32_t,
                               TzvSessionID& aSessionID, int32_t& aServerVersion) {
    aSessionID = 42;
    aServerVersion = 47005;
    return TzvResult(0);
  };
  // Answers 7 for session 42 and 8 for others, so a 7 shows that the id arrived and that the
  // result was passed on unchanged.
  transport->OnRemoveSession = [](TzvObject*, TzvSessionID aSessionID) { return TzvResult(aSessionID == 42 ? 7 : 8); };
  EXPECT_EQ(0, transport->btAddSession(u"u", u"p", u"h", 0, 0, session, version));
  EXPECT_EQ(42u, session);
  EXPECT_EQ(47005, version);
  EXPECT_EQ(7, transport->btRemoveSession(42));
}

TEST(TransportDispatch, ProcessMessageSetsTransportCountsAndRoutesTheChannelMessage) {
  TzvTestOwned<TzvLoopbackTransport> transport(new TzvLoopbackTransport());
  TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
  TzvTestOwned<TzvDoublingPlugin> plugin(new TzvDoublingPlugin());
  // Both the transport and the plug-in are attached to the same handler, which is the link between
  // them; the plug-in is also made active before messages are sent.
  transport->SetCommandHandler(handler.Get());
  plugin->SetCommandHandler(handler.Get());
  plugin->SetActive(true);

  std::atomic<int> hookCalls{0};
  TzvDataMessage channel;
  channel.dmMsg = zvChannelMessageID;
  TzvDataMessage other;
  other.dmMsg = 1001;

  // Without the hook the channel message goes to the command handler like any other.
  transport->btProcessMessage(&channel);
  EXPECT_EQ(1, plugin->Seen.load());
  // From here the hook takes the channel message and the plug-in no longer sees it. The plug-in's
  // count goes from 1 to 2 through the other message alone.
  zvSetChannelMessageHook([&](TzvDataMessage* aMessage) {
    EXPECT_EQ(&channel, aMessage);
    ++hookCalls;
  });
  transport->btProcessMessage(&channel);
  transport->btProcessMessage(&other);
  // The hook captures locals of this test by reference, so it must be removed before they go out
  // of scope.
  zvSetChannelMessageHook(nullptr);
  EXPECT_EQ(1, hookCalls.load());
  EXPECT_EQ(2, plugin->Seen.load());
  EXPECT_EQ(transport.Get(), plugin->SeenTransport.load());

  // Many workers at once: the count is exact.
  transport->ResetMsgCount();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        TzvDataMessage m;
        m.dmMsg = 1001;
        transport->btProcessMessage(&m);
        EXPECT_EQ(transport.Get(), TzvBaseTransport::CurrentTransport());
      }
      // btProcessMessage leaves the transport set for the thread that called it, so each worker
      // clears its own entry before it ends.
      TzvBaseTransport::ClearCurrentTransport();
    });
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(1000u, transport->MsgCount());
  // The test's own thread also called btProcessMessage. Without this, later tests on the thread
  // that expect no current transport would still find this one.
  TzvBaseTransport::ClearCurrentTransport();
}

TEST(TransportReply, WithoutCurrentTransportRaisesAndHasNoCallback) {
  EXPECT_EQ(nullptr, TzvBaseTransport::CurrentTransport());
  // Reply is static and finds its transport through the calling thread. With none set there is
  // nowhere to send the answer, and it raises.
  EXPECT_THROW(TzvBaseTransport::Reply(1, 0, nullptr, 0), EzvTransportException);
  EXPECT_FALSE(TzvBaseTransport::GetSessionCallback());
}

// ---- statistics ----------------------------------------------------------------------------------------------------

TEST(TransportStats, CountersFollowTheRulesAndKeepStatsOffFreezesThem) {
  TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
  // A received message adds 32 bytes to both counters besides its data: the actual count is 40 +
  // 32 = 72, the uncompressed one 100 + 32 = 132.
  t->btDoCallBack(nullptr, 1, 0, nullptr, 100, nullptr, 40);
  EXPECT_EQ(1u, t->MessagesReceived());
  EXPECT_EQ(72u, t->ActualBytesReceived());
  EXPECT_EQ(132u, t->UncompressedBytesReceived());
  // A compressed size of 0 means that the data came uncompressed, so both counters grow by the
  // same 10 + 32 = 42.
  t->btDoCallBack(nullptr, 1, 0, nullptr, 10, nullptr, 0);
  EXPECT_EQ(72u + 42u, t->ActualBytesReceived());
  EXPECT_EQ(132u + 42u, t->UncompressedBytesReceived());

  t->Write(nullptr, 0, 0, 0, 1, 1, 0, 0, 0, nullptr, 300);
  // Compressed data counts twice over: its 200 bytes go to the actual total and the stated 900 to
  // the uncompressed one. Sent messages get no extra 32 bytes, so the totals are 300 + 200 = 500
  // and 300 + 900 = 1200.
  t->Write(nullptr, 0, 0, 0, 1, 1, 0, 1, 900, nullptr, 200);
  EXPECT_EQ(2u, t->MessagesSent());
  EXPECT_EQ(500u, t->ActualBytesSent());
  EXPECT_EQ(1200u, t->UncompressedBytesSent());

  t->AddStats(1, 0, 50, 1, 0, 60, 3, 4);
  EXPECT_EQ(1250u, t->UncompressedBytesSent()) << "an uncompressed 0 counts as the actual value";
  EXPECT_EQ(174u + 60u, t->UncompressedBytesReceived());
  EXPECT_EQ(3u, t->CompressTime());
  EXPECT_EQ(4u, t->UncompressTime());

  // Clearing comes before switching off, so the zeros checked below can only stay if sending,
  // receiving and AddStats all leave the counters alone.
  t->ClearStats();
  t->SetKeepStats(false);
  t->Write(nullptr, 0, 0, 0, 1, 1, 0, 0, 0, nullptr, 300);
  t->btDoCallBack(nullptr, 1, 0, nullptr, 100, nullptr, 40);
  t->AddStats(1, 1, 1, 1, 1, 1, 1, 1);
  const uint64_t counters[] = {t->ActualBytesSent(),  t->ActualBytesReceived(),   t->MessagesSent(),
                               t->MessagesReceived(), t->UncompressedBytesSent(), t->UncompressedBytesReceived(),
                               t->CompressTime(),     t->UncompressTime()};
  for (uint64_t c : counters)
    EXPECT_EQ(0u, c);
}

// ---- throttling --------------------------------------------------------------------------------------------------

class TransportThrottle : public ::testing::Test {
protected:
  // The clock starts at 1000000 ms, exactly on a full second, so the last three digits of a test
  // time are the milliseconds within its second. It is shared by all loopback transports, so
  // TearDown has to remove it again.
  void SetUp() override { TzvLoopbackTransport::InstallTestClock(1000000); }
  void TearDown() override { TzvLoopbackTransport::RemoveTestClock(); }
};

// A message sent is counted once whichever steps Write takes: the statistics alone (no byte limit, no log of the
// direction) or all of them (a limit, a log of the direction, or both).
TEST_F(TransportThrottle, WriteCountsEachMessageOnceWithAndWithoutTheLaterSteps) {
  // The limits used here are far above the 500 bytes sent, so they bring in the throttling steps
  // without reaching a wait. A listening transport sends replies; the option for requests is
  // therefore the one for the other direction.
  const struct {
    const char* what;
    uint32_t limit;
    TzvTransportLogOptions log;
  } cases[] = {
      {"statistics alone", 0, 0},
      {"the other direction's log", 0, zvTlo(TzvTransportLogOption::zvtpLogRequests)},
      {"this direction's log", 0, zvTlo(TzvTransportLogOption::zvtpLogReplies)},
      {"a byte limit", 100000000, 0},
      {"a limit and the log", 100000000, zvTlo(TzvTransportLogOption::zvtpLogReplies)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the transport, so the log is destroyed after it and the transport never
    // holds a log that is already gone.
    TzvTestOwned<TzvLoopbackLog> log(new TzvLoopbackLog());
    TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
    t->SetMode(TzvTransportMode::zvtmListen);
    t->SetEventLog(log.Get());
    t->SetEventLogEnabled(true);
    t->SetMaxBytesPerSecond(c.limit);
    t->SetEventLogOptions(c.log);
    t->Write(nullptr, 0, 0, 0, 1, 2, 0, 0, 0, nullptr, 300);
    t->Write(nullptr, 0, 0, 0, 1, 2, 0, 1, 900, nullptr, 200);
    // A negative size still counts as a message but adds no bytes, so the totals stay at 500 and
    // 1200.
    t->Write(nullptr, 0, 0, 0, 1, 2, 0, 0, 0, nullptr, -5);
    EXPECT_EQ(3u, t->MessagesSent());
    EXPECT_EQ(500u, t->ActualBytesSent());
    EXPECT_EQ(1200u, t->UncompressedBytesSent());
    const bool logged = (c.log & zvTlo(TzvTransportLogOption::zvtpLogReplies)) != 0;
    // Three writes give three entries when replies are logged; a row with a limit alone logs
    // nothing.
    EXPECT_EQ(logged ? 3u : 0u, log->Entries().size());
  }
}

TEST_F(TransportThrottle, ZeroLimitDisablesThrottlingAndPing) {
  TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
  // A ping time alone has no effect: without a byte limit neither the delay nor the throttling
  // takes place, even after 50 large messages each way.
  t->SetPingTime(100);
  for (int i = 0; i < 50; ++i) {
    t->Write(nullptr, 0, 0, 0, 1, 1, 0, 0, 0, nullptr, 100000);
    t->btDoCallBack(nullptr, 1, 0, nullptr, 100000, nullptr, 0);
  }
  EXPECT_TRUE(t->Waits.empty());
}

TEST_F(TransportThrottle, PingDelaysEachDirectionByHalf) {
  TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
  // The limit is needed to switch the ping delay on and is far above the 20 bytes used here. Each
  // direction then waits at least 100 / 2 = 50 ms.
  t->SetMaxBytesPerSecond(1000000);
  t->SetPingTime(100);
  t->Write(nullptr, 0, 0, 0, 1, 1, 0, 0, 0, nullptr, 10);
  t->btDoCallBack(nullptr, 1, 0, nullptr, 10, nullptr, 0);
  ASSERT_EQ(2u, t->Waits.size());
  EXPECT_GE(t->Waits[0], 50u);
  EXPECT_GE(t->Waits[1], 50u);
}

TEST_F(TransportThrottle, OverTheLimitWaitsToTheEndOfTheSecondPlusASecondPerFurtherMultiple) {
  // Limit 1000 bytes per second; the clock is not moved by the waits, so each row sees the time it names.
  struct {
    uint64_t Clock; // ms
    int32_t Bytes;
    uint32_t PingTime;
    uint32_t Expected; // the wait; 0: none
  } rows[] = {
      {1000300, 600, 0, 0},     // opens a second, within the limit
      {1000300, 600, 0, 700},   // 1200 bytes: to the end of this second, not "now mod 1000" (300)
      {1000300, 1500, 0, 1700}, // 2700 bytes: a further whole second
      {1000900, 10, 0, 1100},   // 2710 bytes: the rest of the second and one more
      {1001000, 10, 0, 0},      // a new second starts from this message's bytes
      {1001000, 10, 100, 50},   // within the limit: half the ping time
      {1002999, 2500, 0, 1001}, // a message over twice the limit counts in the second it opens
  };
  // All rows use the same transport, so the bytes of a second add up from row to row and the order
  // of the rows matters. The wait is the rest of the second plus one second for each further full
  // limit. At 1000300 with 2700 bytes that is 700 + 1000; at 1000900 with 2710 bytes it is 100 +
  // 1000. In the last row 1 ms is left and 2500 bytes hold the limit twice, giving 1 + 1000 =
  // 1001.
  TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
  t->SetMaxBytesPerSecond(1000);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Clock);
    TzvLoopbackTransport::TestClock = r.Clock;
    t->SetPingTime(r.PingTime);
    // Forgets the wait of the previous row but not its bytes, which the transport goes on
    // counting.
    t->Waits.clear();
    t->Write(nullptr, 0, 0, 0, 1, 1, 0, 0, 0, nullptr, r.Bytes);
    if (r.Expected == 0) {
      EXPECT_TRUE(t->Waits.empty());
    } else {
      ASSERT_EQ(1u, t->Waits.size());
      EXPECT_EQ(r.Expected, t->Waits[0]);
    }
  }
}

TEST_F(TransportThrottle, BytesPerSecondNeverExceedTheLimitByMoreThanOneMessage) {
  for (const uint32_t limit : {1000u, 4096u, 50000u}) {
    SCOPED_TRACE(limit);
    TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
    // A wait now moves the clock, so a delayed message really falls into a later second, as it
    // would for a live sender.
    t->SleepAdvancesClock = true;
    t->SetMaxBytesPerSecond(limit);
    // Seeded with the limit, so each run sends the same sequence and a failure can be repeated.
    std::mt19937 random(limit);
    std::map<uint64_t, uint64_t> perSecond;
    uint64_t total = 0;
    const uint64_t start = TzvLoopbackTransport::TestClock.load();
    uint32_t largest = 0;
    for (int i = 0; i < 3000; ++i) {
      // A busy sender: a few milliseconds between messages, sizes up to half the limit (and now and then 3 limits).
      TzvLoopbackTransport::TestClock += random() % 7;
      uint32_t size = 1 + random() % (limit / 2);
      // Rounds 499, 999 and so on up to 2999 send three times the limit in one message, which is
      // six messages out of 3000.
      if (i % 500 == 499) size = 3 * limit;
      largest = std::max(largest, size);
      t->Write(nullptr, 0, 0, 0, 1, 1, 0, 0, 0, nullptr, static_cast<int32_t>(size));
      // The second is read after Write because the wait takes place inside it; a reading taken
      // before would put delayed bytes into the wrong second.
      perSecond[TzvLoopbackTransport::TestClock.load() / 1000] += size; // sent when Write returns
      total += size;
    }
    for (const auto& [second, bytes] : perSecond) {
      (void)second;
      // A message is not split, so the one that crosses the limit is counted whole. With a limit
      // of 1000 the largest message has 3000 bytes, and a second may hold up to 4000.
      EXPECT_LE(bytes, limit + uint64_t(largest));
    }
    const uint64_t elapsedSeconds = (TzvLoopbackTransport::TestClock.load() - start) / 1000;
    // Each second carries at most limit + one message, so the run must have lasted at least this long.
    EXPECT_GE(elapsedSeconds + 1, total / (limit + uint64_t(largest))) << "the sender was held to the limit";
  }
}

// ---- logging -----------------------------------------------------------------------------------------------------

TEST(TransportLog, MessageLinesAreWrittenAsOneEntryPerMessage) {
  struct {
    // Mode and direction together decide which option applies: a client sends requests and
    // receives replies, a listening transport does the reverse. The last two rows switch on the
    // option of the opposite direction and expect no entry.
    TzvTransportMode Mode;
    TzvTransportLogOptions Options;
    bool Send;
    const char16_t* Expected; // nil: nothing is logged
  } cases[] = {
      {TzvTransportMode::zvtmSend, zvTlo(TzvTransportLogOption::zvtpLogRequests), true,
       u"SendRequest [T1: zvtmSend]\r\n"
       u"  aTransportID:       [1A]\r\n"
       u"  aSessionID:         [2B]\r\n"
       u"  aThreadPriority:    [-3]\r\n"
       u"  aMsgID:             [300/12C]\r\n"
       u"  aMsgType:           [1]\r\n"
       u"  aErrorCode:         [5/5]\r\n"
       u"  aCompressType:      [2]\r\n"
       u"  aUncompressedSize:  [1000]\r\n"
       u"  aBufferSize:        [400]\r\n"},
      {TzvTransportMode::zvtmListen, zvTlo(TzvTransportLogOption::zvtpLogReplies), true,
       u"SendReply [T1: zvtmListen]\r\n"
       u"  aTransportID:       [1A]\r\n"
       u"  aSessionID:         [2B]\r\n"
       u"  aThreadPriority:    [-3]\r\n"
       u"  aMsgID:             [300/12C]\r\n"
       u"  aMsgType:           [1]\r\n"
       u"  aErrorCode:         [5/5]\r\n"
       u"  aCompressType:      [2]\r\n"
       u"  aUncompressedSize:  [1000]\r\n"
       u"  aBufferSize:        [400]\r\n"},
      {TzvTransportMode::zvtmSend, zvTlo(TzvTransportLogOption::zvtpLogReplies), false,
       u"RecieveReply [T1: zvtmSend]\r\n"
       u"  aMsgID:               [300/12C]\r\n"
       u"  aErrorCode:           [10024/2728]\r\n"
       u"  aReplyDataLen:        [100]\r\n"
       u"  aReplyCompressedSize: [40]\r\n"},
      {TzvTransportMode::zvtmListen, zvTlo(TzvTransportLogOption::zvtpLogRequests), false,
       u"RecieveRequest [T1: zvtmListen]\r\n"
       u"  aMsgID:               [300/12C]\r\n"
       u"  aErrorCode:           [10024/2728]\r\n"
       u"  aReplyDataLen:        [100]\r\n"
       u"  aReplyCompressedSize: [40]\r\n"},
      {TzvTransportMode::zvtmSend, zvTlo(TzvTransportLogOption::zvtpLogReplies), true, nullptr},
      {TzvTransportMode::zvtmListen, zvTlo(TzvTransportLogOption::zvtpLogReplies), false, nullptr},
  };
  for (const auto& c : cases) {
    TzvTestOwned<TzvLoopbackLog> log(new TzvLoopbackLog());
    TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
    // The name appears in the heading of the entry, next to the mode. Message ids and received
    // error codes are written in decimal and hex, 300/12C for example, while the transport and
    // session ids appear in hex alone: 0x2B is 2B.
    t->SetName(u"T1");
    t->SetMode(c.Mode);
    t->SetEventLog(log.Get());
    t->SetEventLogEnabled(true);
    t->SetEventLogOptions(c.Options);
    if (c.Send)
      t->Write(nullptr, 0x1A, 0x2B, -3, 300, 1, 5, 2, 1000, nullptr, 400);
    else
      t->btDoCallBack(nullptr, 300, 10024, nullptr, 100, nullptr, 40);
    const auto entries = log->Entries();
    if (c.Expected == nullptr) {
      EXPECT_TRUE(entries.empty());
      // With no entry there is nothing further to compare, and the checks below would read past
      // the end of an empty list.
      continue;
    }
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(TzvString(c.Expected), entries[0].Text);
    EXPECT_TRUE(entries[0].MultiLine);
    EXPECT_EQ(0, entries[0].MsgNumber);
    EXPECT_EQ(TzvLogPriority::lpDebug, entries[0].Priority);
    EXPECT_EQ(u"transport", entries[0].Category);
  }
}

// ---- direct replies ----------------------------------------------------------------------------------------------

TEST(TransportDirectCallback, ModesAndForeignIds) {
  const uint8_t data[4] = {1, 2, 3, 4};
  // Another id: 15522 and nothing else.
  {
    void* block = nullptr;
    // The odd start value shows whether the callback touches the length; for a reply to another
    // request it must not.
    int32_t len = -7;
    // The cookie holds the addresses of the block pointer and of the length, and the callback
    // writes through them. Both variables must therefore outlive the call.
    TzvDirectReplyCookie cookie{5, 10756, &block, &len, 0};
    TzvBaseTransport::TransportRequestDirectCallback(6, 0, data, 4, &cookie);
    EXPECT_EQ(15522u, cookie.drcErrorCode);
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(-7, len);
  }
  // Mode 0: a new block of the memory manager that the caller frees.
  {
    void* block = nullptr;
    int32_t len = 0;
    TzvDirectReplyCookie cookie{5, 10756, &block, &len, 0};
    TzvBaseTransport::TransportRequestDirectCallback(5, 9, data, 4, &cookie);
    // An error code does not suppress the data: the 9 and the four bytes are both delivered.
    EXPECT_EQ(9u, cookie.drcErrorCode);
    EXPECT_EQ(4, len);
    // Stops here if no block was delivered, because the comparison below reads through the
    // pointer.
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0, std::memcmp(block, data, 4));
    // The block came from the library's memory manager, so it has to go back through zvFreeMem and
    // not through free or delete.
    zvFreeMem(block);
  }
  // Modes 1 and 2: appended to a stream; 1 rewinds it.
  for (uint8_t mode : {uint8_t(1), uint8_t(2)}) {
    TzvMemoryStream stream;
    // Two bytes are already there and the position is set back to 0. Appending gives 2 + 4 = 6
    // bytes, while writing at the current position would overwrite xy and leave 4.
    stream.WriteBuffer("xy", 2);
    stream.SetPosition(0);
    // In the stream modes the target is the stream itself, not the address of a pointer, and the
    // length may be left out by passing null.
    TzvDirectReplyCookie cookie{5, 10756, &stream, nullptr, mode};
    TzvBaseTransport::TransportRequestDirectCallback(5, 0, data, 4, &cookie);
    EXPECT_EQ(0u, cookie.drcErrorCode);
    ASSERT_EQ(6, stream.Size());
    EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(stream.Memory()) + 2, data, 4));
    // Mode 1 leaves the stream ready to be read from its start; mode 2 leaves it at the end, ready
    // for more.
    EXPECT_EQ(mode == 1 ? 0 : 6, stream.Position());
  }
}

// A fix-up that maps reply 6 onto request 5, as the protocol layer maps compatible ids.
static void zvTransportTestFixSixToFive(TzvMsgID aRequestMsgID, TzvMsgID& aReplyMsgID) noexcept {
  // Changes this one pair of ids and leaves others as they are; the reply id is passed by
  // reference so that the caller compares the changed value.
  if (aRequestMsgID == 5 && aReplyMsgID == 6) aReplyMsgID = 5;
}

TEST(TransportDirectCallback, TheReplyIdFixUpHookRunsBeforeTheIdsAreCompared) {
  const uint8_t data[4] = {1, 2, 3, 4};
  // Makes sure that no earlier test has left its own function in this process-wide hook.
  ASSERT_EQ(&zvStubFixCompatibleMsgID, zvGetFixCompatibleMsgIDHook());
  zvSetFixCompatibleMsgIDHook(&zvTransportTestFixSixToFive);
  int32_t len = 0;
  TzvMemoryStream stream;
  TzvDirectReplyCookie cookie{5, 10756, &stream, &len, 2};
  // The reply carries id 6 and the cookie expects 5. The hook turns 6 into 5 first, so the reply
  // is accepted and its code 3 and its four bytes arrive.
  TzvBaseTransport::TransportRequestDirectCallback(6, 3, data, 4, &cookie);
  zvSetFixCompatibleMsgIDHook(nullptr); // nil restores the default
  EXPECT_EQ(3u, cookie.drcErrorCode);
  EXPECT_EQ(4, len);
  EXPECT_EQ(4, stream.Size());
  EXPECT_EQ(&zvStubFixCompatibleMsgID, zvGetFixCompatibleMsgIDHook());
  // With the default back, the same reply is foreign again.
  TzvDirectReplyCookie again{5, 10756, nullptr, nullptr, 0};
  // The targets in this cookie are null, which is fine here because a foreign reply writes the
  // error code and nothing else.
  TzvBaseTransport::TransportRequestDirectCallback(6, 3, data, 4, &again);
  EXPECT_EQ(15522u, again.drcErrorCode);
}

// ---- server search -----------------------------------------------------------------------------------------------

TEST(TransportServerSearch, NamesAreSortedWithoutDuplicatesAndTheSearchIsStopped) {
  TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
  // The names are out of order and b appears twice, as when a server answers a broadcast more than
  // once.
  t->AdvertisedNames = {u"b", u"a", u"b", u"c"};
  TzvStringList names;
  t->GetServerNames(names, 400);
  ASSERT_EQ(3, names.Count());
  EXPECT_EQ(u"a", names.Get(0));
  EXPECT_EQ(u"b", names.Get(1));
  EXPECT_EQ(u"c", names.Get(2));
  EXPECT_EQ(1, t->BroadcastStops.load());
  // The whole search time is spent in a single wait of the length passed in.
  EXPECT_EQ((std::vector<uint32_t>{400}), t->Waits);
}

TEST(TransportServerSearch, FindServersEventsBracketTheSearchEvenWhenItFails) {
  TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
  std::vector<bool> events;
  t->OnFindServers = [&](TzvObject*, bool aStarting) { events.push_back(aStarting); };
  t->BroadcastFails = true;
  // The failure reaches the caller, yet the event still gets its closing false, so whoever shows a
  // busy sign at true can rely on taking it down again.
  EXPECT_THROW(t->SetActive(true), Exception);
  EXPECT_EQ((std::vector<bool>{true, false}), events);
  EXPECT_EQ(TzvState::zvsInactive, t->State());
}

TEST(TransportServerSearch, ChoiceAmongSeveralServers) {
  // Installs a hook for choosing a server and puts the former one back when the scope ends, so
  // each block below starts from the same state.
  struct TzvPickHookScope {
    explicit TzvPickHookScope(TzvPlatformPickServerProc aProc) : fOld(zvPlatformPickServer) {
      zvPlatformPickServer = aProc;
    }
    ~TzvPickHookScope() { zvPlatformPickServer = fOld; }
    TzvPlatformPickServerProc fOld;
  };
  // Static so that pickB can use it without a capture; a lambda that captures could not be
  // converted to the plain function pointer that the hook needs.
  static std::atomic<bool> pickedOnMainThread{false};
  auto pickB = [](const TzvStringList&, TzvString& aChosen) {
    pickedOnMainThread = zvGetIsUIThread();
    aChosen = u"b";
    return true;
  };
  auto declines = [](const TzvStringList&, TzvString&) { return false; };

  // The event decides when it is assigned.
  {
    TzvPickHookScope hook(pickB);
    TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
    t->AdvertisedNames = {u"c", u"a", u"b"};
    t->OnChooseServer = [](TzvObject*, TzvStringList& aNames, TzvString& aName, bool& aResult) {
      // The names arrive sorted as a, b, c, so index 2 is c; in the advertised order it would be
      // b. The hook would also have chosen b, so a c proves both the order and that the event goes
      // first.
      aName = aNames.Get(2);
      aResult = true;
    };
    t->SetActive(true);
    EXPECT_EQ(u"c", t->ServerName());
  }
  // Otherwise the user-interface hook, on the main thread, also when the start runs on a worker.
  {
    TzvPickHookScope hook(pickB);
    TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
    t->AdvertisedNames = {u"c", u"a", u"b"};
    std::atomic<bool> done{false};
    std::thread starter([&] {
      t->SetActive(true);
      done = true;
    });
    // The main thread has to keep serving synchronized calls, because the worker's start waits for
    // the hook to run here. Joining at once would leave both threads waiting for each other.
    while (!done)
      zvCheckSynchronize(10);
    starter.join();
    EXPECT_EQ(u"b", t->ServerName());
    EXPECT_TRUE(pickedOnMainThread.load());
  }
  // A hook that declines, or none: the first name.
  for (TzvPlatformPickServerProc proc :
       {static_cast<TzvPlatformPickServerProc>(declines), static_cast<TzvPlatformPickServerProc>(nullptr)}) {
    // The choice falls on a although c was advertised first, so the first name is the first of the
    // sorted list. The casts in the loop give the lambda and the null one common type.
    TzvPickHookScope hook(proc);
    TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
    t->AdvertisedNames = {u"c", u"a", u"b"};
    t->SetActive(true);
    EXPECT_EQ(u"a", t->ServerName());
  }
  // One name: that one, without asking.
  {
    TzvPickHookScope hook(declines);
    TzvTestOwned<TzvLoopbackTransport> t(new TzvLoopbackTransport());
    t->AdvertisedNames = {u"only"};
    t->SetActive(true);
    EXPECT_EQ(u"only", t->ServerName());
  }
}

TEST(TransportBroadcastReply, FromTexts) {
  const TzvGuid id{0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The id and the version arrive as texts and are treated differently when they make no sense: a
  // version that is no integer, such as 4.7, becomes 0, while a malformed id raises, as the last
  // check shows. An empty text is accepted for both.
  struct {
    const char16_t* IdText;
    const char16_t* VersionText;
    TzvGuid Id;
    int32_t Version;
  } cases[] = {
      {u"", u"", TzvGuid{}, 0},
      {u"{A1B2C3D4-1111-2222-0102-030405060708}", u"47500", id, 47500},
      {u"", u"4.7", TzvGuid{}, 0},
      {u"", u"-12", TzvGuid{}, -12},
  };
  for (const auto& c : cases) {
    TzvRef<TzvBroadcastReply> r =
        zvNew<TzvBroadcastReply>(nullptr, u"S", 17, TzvString(c.IdText), TzvString(c.VersionText));
    EXPECT_EQ(c.Id, r->GetServerID());
    EXPECT_EQ(c.Version, r->GetServerVersion());
    EXPECT_EQ(u"S", r->GetServerName());
    EXPECT_EQ(17, r->GetServerPort());
  }
  EXPECT_THROW(zvNew<TzvBroadcastReply>(nullptr, u"S", 0, TzvString(u"not a guid"), TzvString()), EConvertError);
}

// ---- settings ----------------------------------------------------------------------------------------------------

class TzvMapConfiguration : public TzvBaseComponentConfiguration {
public:
  TzvMapConfiguration() : TzvBaseComponentConfiguration(nullptr) {}
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override { Values[aName] = aValue; }
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override {
    auto it = Values.find(aName);
    // A name that was never saved gives the caller's default, and the default is not stored.
    return it == Values.end() ? aDefault : it->second;
  }
  std::map<TzvString, TzvVariant> Values;
};

// A list that owns its settings: those added are freed on removal or with the list. Indexes are
// not checked, so callers must stay between 0 and Count() - 1.
class TzvSettingsList : public TzvBaseSettings {
public:
  ~TzvSettingsList() override {
    for (auto* s : fItems)
      s->Free();
  }
  TzvBaseSetting* AddSetting(TzvBaseSetting* aSetting) override {
    // Takes over the setting and returns the same pointer, so the caller can go on filling it in
    // but must not free it.
    fItems.push_back(aSetting);
    return aSetting;
  }
  void RemoveSetting(int32_t aIndex) override {
    // Freed before its entry is erased, because the pointer is gone from the list afterwards.
    fItems[size_t(aIndex)]->Free();
    fItems.erase(fItems.begin() + aIndex);
  }
  TzvBaseSetting* Setting(int32_t aIndex) const override { return fItems[size_t(aIndex)]; }
  void SetSetting(int32_t aIndex, TzvBaseSetting* aSetting) override { fItems[size_t(aIndex)] = aSetting; }
  int32_t Count() const override { return int32_t(fItems.size()); }

private:
  std::vector<TzvBaseSetting*> fItems;
};

TEST(TransportSettings, RespondToBroadcastsSettingAndStreamBlockRoundTrip) {
  TzvTestOwned<TzvLoopbackTransport> a(new TzvLoopbackTransport()), b(new TzvLoopbackTransport());
  a->SetName(u"T");
  b->SetName(u"T");
  TzvSettingsList settings;
  a->GetConfigSettings(settings);
  // The transport adds its own setting after the inherited ones, so it is the last. The pointer
  // still belongs to the list.
  const TzvBaseSetting* last = settings.Setting(settings.Count() - 1);
  EXPECT_EQ(u"RespondToBroadcasts", last->Name());
  EXPECT_EQ(u"RespondToBroadcasts", last->PropertyName());
  EXPECT_EQ(TzvSettingType::zvstBoolean, last->SettingType());
  EXPECT_EQ(u"false", last->DefaultValue().ToString());

  TzvMapConfiguration config;
  a->SetRespondToBroadcasts(true);
  a->SaveConfig(config);
  b->LoadConfig(config);
  EXPECT_TRUE(b->RespondToBroadcasts());
  // The value is stored as text this time, and loading must turn it into a boolean.
  config.Values[u"RespondToBroadcasts"] = TzvVariant(TzvString(u"false"));
  b->LoadConfig(config);
  // This also prepares the next part: b is off again, so only the stream can switch it on.
  EXPECT_FALSE(b->RespondToBroadcasts());

  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    a->SaveSettingsToStream(writer);
    // The writer collects its output in a buffer, which has to reach the stream before the stream
    // is read.
    writer.FlushBuffer();
  }
  // Writing has left the position at the end, so reading needs it back at the start.
  stream.SetPosition(0);
  {
    TzvReader reader(stream);
    b->LoadSettingsFromStream(reader);
  }
  EXPECT_TRUE(b->RespondToBroadcasts());

  // The block's version is the byte before the last value: any other version is refused.
  static_cast<uint8_t*>(stream.Memory())[stream.Size() - 2] = 2;
  stream.SetPosition(0);
  // A new reader starts with an empty buffer; one that had already read the block could still hold
  // the old version byte.
  TzvReader reader(stream);
  try {
    b->LoadSettingsFromStream(reader);
    FAIL() << "version 2 accepted";
  } catch (const EzvTransportException& e) {
    EXPECT_EQ(zvrcIncompatibleStream, e.ErrorCode());
  }
}

// ---- end to end through the loopback -----------------------------------------------------------------------------

struct TzvLoopbackPair {
  TzvLoopbackPair()
      : Client(new TzvLoopbackTransport()), Server(new TzvLoopbackTransport()),
        Handler(new TzvLoopbackCommandHandler()), Plugin(new TzvDoublingPlugin()) {
    // Mode and name come before activation, since an active transport refuses to change them.
    Server->SetMode(TzvTransportMode::zvtmListen);
    Server->SetServerName(u"srv");
    Server->SetCommandHandler(Handler.Get());
    Plugin->SetCommandHandler(Handler.Get());
    Client->SetServerName(u"srv");
    // The client must know its peer before it is made active. It comes last in the order of
    // starts, after the server and the plug-in, so whatever it sends finds them ready.
    Client->Peer = Server.Get();
    Server->SetActive(true);
    Plugin->SetActive(true);
    Client->SetActive(true);
  }
  // Members are destroyed in reverse order: the plug-in goes first, then its handler, then the
  // server and last the client.
  TzvTestOwned<TzvLoopbackTransport> Client, Server;
  TzvTestOwned<TzvLoopbackCommandHandler> Handler;
  TzvTestOwned<TzvDoublingPlugin> Plugin;
};

TEST(LoopbackEndToEnd, RequestIsServedByThePluginAndTheReplyReachesTheCallback) {
  TzvLoopbackPair pair;
  // An unusual version that the server's worker has to see again, which shows that the client's
  // version travels with the request.
  pair.Client->ClientVersion = 47005;
  TzvMemoryStream request;
  {
    // The inner scope ends the writer before the request takes the memory and size of the stream,
    // so nothing is left in the writer's buffer.
    TzvWriter w(request);
    w.WriteInteger(int32_t(21));
  }
  TzvMemoryStream reply;
  int32_t replyLen = -1;
  // Mode 1 appends the reply and rewinds the stream, so the reader below can start straight away.
  TzvDirectReplyCookie cookie{1000, 10756, &reply, &replyLen, 1};
  // The return value tells only whether the request was carried out; the server's own result
  // arrives in the cookie and is checked separately.
  EXPECT_EQ(0, pair.Client->Request(0, 5, 3, 1000, 0, request.Memory(), int32_t(request.Size()),
                                    &TzvBaseTransport::TransportRequestDirectCallback, &cookie));
  EXPECT_EQ(0u, cookie.drcErrorCode);
  EXPECT_EQ(replyLen, reply.Size());
  TzvReader r(reply);
  EXPECT_EQ(42, r.ReadInteger());

  EXPECT_EQ(pair.Server.Get(), pair.Plugin->SeenTransport.load());
  EXPECT_EQ(47005, pair.Server->WorkerVersionSeen);
  // The worker must not keep the transport or the client version after the request, or its next
  // one could be served with the wrong state.
  EXPECT_TRUE(pair.Server->WorkerStateClearedAfter);
  EXPECT_EQ(1u, pair.Server->MsgCount());
  EXPECT_EQ(1u, pair.Client->MessagesSent());
  EXPECT_EQ(1u, pair.Client->MessagesReceived());
  EXPECT_EQ(1u, pair.Server->MessagesSent());
  // The plug-in did see the server as current transport, but on the worker; the thread that sent
  // the request is left without one.
  EXPECT_EQ(nullptr, TzvBaseTransport::CurrentTransport());
}

TEST(LoopbackEndToEnd, UnansweredAndFailingRequestsGetTheirCodes) {
  TzvLoopbackPair pair;
  struct {
    TzvMsgID Msg;
    uint32_t Code;
  } cases[] = {{1001, 15522}, {1002, uint32_t(zvrcTableNotFound)}};
  // The plug-in does not handle 1001, so the client gets 15522, the code that also marks a reply
  // to another request. For 1002 the plug-in raises, and the code of its exception travels back as
  // the error of the reply.
  for (const auto& c : cases) {
    TzvDirectReplyCookie cookie{c.Msg, 10756, nullptr, nullptr, 0};
    pair.Client->Request(0, 5, 0, c.Msg, 0, nullptr, 0, &TzvBaseTransport::TransportRequestDirectCallback, &cookie);
    EXPECT_EQ(c.Code, cookie.drcErrorCode) << c.Msg;
  }
}

TEST(LoopbackEndToEnd, SessionsGoThroughTheServersHandler) {
  TzvLoopbackPair pair;
  TzvSessionID session = 0;
  int32_t version = 0;
  // No event is assigned on the server yet, so its command handler declines, and the client
  // receives that code as its own result.
  EXPECT_EQ(zvrcCapabilityNotSupported, pair.Client->EstablishConnection(0, u"u", u"p", 0, 47500, version, session));
  pair.Server->OnAddSession = [](TzvObject*, const TzvString&, const TzvString&, uint32_t, int32_t,
                                 TzvSessionID& aSessionID, int32_t& aServerVersion) {
    aSessionID = 9;
    aServerVersion = 47500;
    return TzvResult(0);
  };
  EXPECT_EQ(0, pair.Client->EstablishConnection(0, u"u", u"p", 0, 47500, version, session));
  EXPECT_EQ(9u, session);
  // No event for removal is assigned, so the server's command handler answers, and it accepts.
  EXPECT_EQ(0, pair.Client->TerminateConnection(0, session, 0));
}

} // namespace
