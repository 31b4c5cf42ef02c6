/*
 * Checks how a command handler passes messages and session notifications on to its plug-in
 * handlers, and how plug-ins, engines and sessions start, stop and let go of each other. Recording
 * plug-ins append "tag.event" strings to a journal that belongs to the test, so one comparison
 * shows who was called and in what order. Each test links its plug-ins to a handler before it
 * starts them, since the handler of an active plug-in cannot be changed. The journal is declared
 * first and so outlives the components that write to it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zvllCommandHandler.h"
#include "zvllLoopbackTransport.h"
#include "zvllTransport.h"

namespace {

// A plug-in command handler that records what it is offered and told, and can be made to handle or to fail.
class TzvRecordingPlugin : public TzvBasePluginCommandHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  TzvRecordingPlugin(std::vector<std::string>* aJournal, std::string aTag)
      : fJournal(aJournal), fTag(std::move(aTag)) {}

  // Journals first, then runs the optional action, then sets the answer. The action therefore runs
  // inside the handler's dispatch, which lets a test call back into the handler from there.
  void bpchProcess(TzvDataMessage* aMessage, bool& aHandled) override {
    fJournal->push_back(fTag + ".process." + std::to_string(aMessage->dmMsg));
    if (OnProcess) OnProcess();
    aHandled = Handles;
  }
  void bpchAddSession(TzvBaseTransport*, const TzvString&, TzvObject*) override { Hook("AddSession"); }
  void bpchRemoveSession(TzvBaseTransport*, TzvSessionID) override { Hook("RemoveSession"); }
  void bpchSessionFailed(TzvBaseTransport*, TzvSessionID) override { Hook("SessionFailed"); }

  // True by default, so the first started plug-in ends the dispatch unless a test clears this.
  bool Handles = true;
  bool FailsWithOurs = false;    // raises a server exception from a hook
  bool FailsWithForeign = false; // raises a std::exception from a hook
  std::function<void()> OnProcess;

private:
  // The entry is written before the throw, so a failing plug-in still shows in the journal and a
  // test can tell "called and failed" from "not called".
  void Hook(const char* aWhat) {
    fJournal->push_back(fTag + "." + aWhat);
    if (FailsWithOurs) throw EzvBaseException(zvrcTableNotFound, TzvString(u"plug-in broke"));
    if (FailsWithForeign) throw std::runtime_error("foreign");
  }
  std::vector<std::string>* fJournal;
  std::string fTag;
};
ZV_DEFINE_CLASSINFO(TzvRecordingPlugin, TzvComponentClassInfo,
                    (u"TzvRecordingPlugin", &TzvBasePluginCommandHandler::zvClassInfo, nullptr, nullptr));

// A command handler that records the version of failed-session notifications.
class TzvVersionCommandHandler : public TzvLoopbackCommandHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  void bchNotifySessionFailed(TzvBaseTransport* aTransport, TzvSessionID aSessionID, int32_t aVersion) override {
    // The base call below is still needed: it is what tells the started plug-ins about the failed
    // session.
    Version = aVersion;
    TzvLoopbackCommandHandler::bchNotifySessionFailed(aTransport, aSessionID, aVersion);
  }
  int32_t Version = 0;
};
ZV_DEFINE_CLASSINFO(TzvVersionCommandHandler, TzvComponentClassInfo,
                    (u"TzvVersionCommandHandler", &TzvLoopbackCommandHandler::zvClassInfo, nullptr, nullptr));

class TzvTestPluginEngine : public TzvBasePluginEngine {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  bool NeedsSession() override { return Needs; }
  // Read each time NeedsSession is asked, so a test can set it after construction but must do so
  // before starting the engine.
  bool Needs = false;
};
ZV_DEFINE_CLASSINFO(TzvTestPluginEngine, TzvComponentClassInfo,
                    (u"TzvTestPluginEngine", &TzvBasePluginEngine::zvClassInfo, nullptr, nullptr));

// Session components with and without the request interface.
class TzvPlainSession : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
};
ZV_DEFINE_CLASSINFO(TzvPlainSession, TzvComponentClassInfo,
                    (u"TzvPlainSession", &TzvStateComponent::zvClassInfo, nullptr, nullptr));

// Offers IzvSessionRequests with replies that do nothing. The engine test needs the interface to
// be present, not to work.
class TzvRequestSession : public TzvStateComponent, public IzvSessionRequests {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  int32_t _AddRef() override { return 1; }
  // Nothing is counted, so taking or dropping an interface reference does not end the session; its
  // owner does that with Free.
  int32_t _Release() override { return 1; }
  TzvResult ProcessRequestDirect(TzvThreadPriority, TzvMsgID, uint32_t, const void*, uint32_t, void*, uint32_t*,
                                 uint8_t, uint32_t& aExtra) override {
    aExtra = 0;
    return 0;
  }
  TzvResult ProcessRequestDirect(TzvThreadPriority, TzvMsgID, uint32_t, const void*, uint32_t, void*, uint32_t*,
                                 uint8_t) override {
    return 0;
  }
  void ProcessPost(TzvObject*, TzvThreadPriority, TzvMsgID, uint32_t, const void*, uint32_t) override {}
};
ZV_DEFINE_CLASSINFO(TzvRequestSession, TzvComponentClassInfo,
                    (u"TzvRequestSession", &TzvStateComponent::zvClassInfo, nullptr, nullptr));

// Two plug-ins ordered as the command handler's list orders them (by address).
struct TzvPluginPair {
  // Links both plug-ins but starts neither; a test that expects calls has to activate them itself.
  TzvPluginPair(std::vector<std::string>* aJournal, TzvBaseCommandHandler* aHandler)
      : A(new TzvRecordingPlugin(aJournal, "a")), B(new TzvRecordingPlugin(aJournal, "b")) {
    A->SetCommandHandler(aHandler);
    B->SetCommandHandler(aHandler);
    // The heap decides which plug-in has the lower address, so a test must not take A for the
    // first. If B lies lower, First is B and the expected journal begins with "b".
    First = A.Get() < B.Get() ? A.Get() : B.Get();
    Second = First == A.Get() ? B.Get() : A.Get();
  }
  TzvTestOwned<TzvRecordingPlugin> A, B;
  // First and Second borrow from A and B and must not be freed through these pointers.
  TzvRecordingPlugin* First;
  TzvRecordingPlugin* Second;
};

// Tags belong to A and B, not to the list order, so expected journals look up the tag of First and
// Second at run time.
std::string TagOf(TzvRecordingPlugin* aPlugin, const TzvPluginPair& aPair) {
  return aPlugin == aPair.A.Get() ? "a" : "b";
}

TEST(CommandHandlerDispatch, OnlyTheFirstStartedPluginInListOrderSeesAHandledMessage) {
  std::vector<std::string> journal;
  TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
  TzvPluginPair pair(&journal, handler.Get());
  // Both are counted although neither is started yet: linking alone puts a plug-in on the list.
  EXPECT_EQ(2, handler->PluginCount());
  pair.A->SetActive(true);
  pair.B->SetActive(true);
  TzvDataMessage message;
  message.dmMsg = 900;
  handler->bchProcess(&message);
  // First handles the message, so the journal holds a single entry, for example "a.process.900".
  EXPECT_EQ((std::vector<std::string>{TagOf(pair.First, pair) + ".process.900"}), journal);

  // When the first does not handle it, the second is offered the message.
  journal.clear();
  pair.First->Handles = false;
  handler->bchProcess(&message);
  EXPECT_EQ(
      (std::vector<std::string>{TagOf(pair.First, pair) + ".process.900", TagOf(pair.Second, pair) + ".process.900"}),
      journal);
}

TEST(CommandHandlerDispatch, StoppedAndInactivePluginsGetNoMessagesOrNotifications) {
  std::vector<std::string> journal;
  TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
  TzvPluginPair pair(&journal, handler.Get());
  // A started plug-in is what the handler looks for; Stopped, one step short of Started, must not
  // be enough.
  pair.B->ChangeState(TzvState::zvsStopped); // A stays inactive
  TzvDataMessage message;
  message.dmMsg = 1;
  handler->bchProcess(&message);
  handler->bchNotifyAddSession(nullptr, u"user", nullptr, zvcZorvaneVersion);
  handler->bchNotifyRemoveSession(nullptr, 7, zvcZorvaneVersion);
  handler->bchNotifySessionFailed(nullptr, 7, zvcZorvaneVersion);
  EXPECT_TRUE(journal.empty());
}

TEST(CommandHandlerDispatch, PluginMayReenterItsCommandHandlerWhileProcessing) {
  std::vector<std::string> journal;
  TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
  TzvTestOwned<TzvRecordingPlugin> plugin(new TzvRecordingPlugin(&journal, "p"));
  TzvTestOwned<TzvRecordingPlugin> late(new TzvRecordingPlugin(&journal, "late"));
  plugin->SetCommandHandler(handler.Get());
  plugin->SetActive(true);
  // Linking takes the list for writing while this thread reads it.
  plugin->OnProcess = [&] { late->SetCommandHandler(handler.Get()); };
  TzvDataMessage message;
  message.dmMsg = 2;
  handler->bchProcess(&message);
  // The plug-in linked during the dispatch is on the list afterwards. The dispatch has to return
  // for this line to be reached, so a lock that blocked its own thread would show as a hang.
  EXPECT_EQ(2, handler->PluginCount());
  // A freed plug-in leaves the list.
  late.Free();
  EXPECT_EQ(1, handler->PluginCount());
}

// Runs the same check for the three notifications, each with a fresh handler, journal and logs so
// that no entry carries over.
TEST(CommandHandlerNotifications, RaisingPluginIsLoggedInItsOwnLogAndTheNextIsStillTold) {
  struct {
    const char* Hook;
    std::function<void(TzvBaseCommandHandler&)> Notify;
  } cases[] = {
      {"AddSession", [](TzvBaseCommandHandler& h) { h.bchNotifyAddSession(nullptr, u"u", nullptr, 47005); }},
      {"RemoveSession", [](TzvBaseCommandHandler& h) { h.bchNotifyRemoveSession(nullptr, 3, 47005); }},
      {"SessionFailed", [](TzvBaseCommandHandler& h) { h.bchNotifySessionFailed(nullptr, 3, 47005); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hook);
    std::vector<std::string> journal;
    TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
    TzvTestOwned<TzvLoopbackLog> firstLog(new TzvLoopbackLog()), secondLog(new TzvLoopbackLog());
    TzvPluginPair pair(&journal, handler.Get());
    // Each plug-in gets its own log, so the test can see whose log took the error.
    pair.First->SetEventLog(firstLog.Get());
    pair.First->SetEventLogEnabled(true);
    pair.Second->SetEventLog(secondLog.Get());
    pair.Second->SetEventLogEnabled(true);
    pair.A->SetActive(true);
    pair.B->SetActive(true);
    // The failure is put on the plug-in that is called first. If it were on the second, the test
    // could not show that the walk goes on after an exception.
    pair.First->FailsWithOurs = true;
    c.Notify(*handler);
    EXPECT_EQ(
        (std::vector<std::string>{TagOf(pair.First, pair) + "." + c.Hook, TagOf(pair.Second, pair) + "." + c.Hook}),
        journal);
    const auto entries = firstLog->Entries();
    ASSERT_EQ(1u, entries.size());
    // For RemoveSession this gives "Exception while sending RemoveSession notifications to
    // plugins: EzvBaseException: ". The exception's own text follows it, so the prefix and the
    // "plug-in broke" part are checked separately.
    const TzvString prefix =
        u"Exception while sending " + zvUtf8ToString(c.Hook) + u" notifications to plugins: EzvBaseException: ";
    EXPECT_EQ(prefix, entries[0].Text.substr(0, prefix.size()));
    EXPECT_NE(TzvString::npos, entries[0].Text.find(u"plug-in broke"));
    // The log entry carries the error code of the exception as its message number.
    EXPECT_EQ(zvrcTableNotFound, entries[0].MsgNumber);
    EXPECT_EQ(TzvLogPriority::lpError, entries[0].Priority);
    EXPECT_EQ(u"default", entries[0].Category);
    EXPECT_TRUE(secondLog->Entries().empty());
  }
}

// std::runtime_error does not derive from EzvBaseException, so the handler does not catch and log
// it; the caller of the notification gets it.
TEST(CommandHandlerNotifications, ExceptionsOutsideTheFamilyPassOn) {
  std::vector<std::string> journal;
  TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
  TzvTestOwned<TzvRecordingPlugin> plugin(new TzvRecordingPlugin(&journal, "p"));
  plugin->SetCommandHandler(handler.Get());
  plugin->SetActive(true);
  plugin->FailsWithForeign = true;
  EXPECT_THROW(handler->bchNotifyAddSession(nullptr, u"u", nullptr, 0), std::runtime_error);
}

TEST(CommandHandlerBase, AddSessionIsNotSupportedAndSessionFailedTellsWithOwnVersion) {
  std::vector<std::string> journal;
  TzvTestOwned<TzvVersionCommandHandler> handler(new TzvVersionCommandHandler());
  TzvSessionID session = 0;
  int32_t serverVersion = 0;
  // The refusal comes back as a result code, not as an exception.
  EXPECT_EQ(zvrcCapabilityNotSupported,
            handler->bchAddSession(nullptr, u"u", u"p", u"10.0.0.1", 0, 47500, session, serverVersion));
  // Built from the code alone, yet it carries the text that the refused call left behind. It has
  // to be built before another failing call replaces that text.
  const EzvBaseException raised(zvrcCapabilityNotSupported);
  EXPECT_NE(TzvString::npos, raised.Message().find(u"bchAddSession not supported by TzvBaseCommandHandler"));
  EXPECT_EQ(0, handler->bchRemoveSession(nullptr, 1));

  TzvTestOwned<TzvRecordingPlugin> plugin(new TzvRecordingPlugin(&journal, "p"));
  plugin->SetCommandHandler(handler.Get());
  plugin->SetActive(true);
  // This call takes no version; the handler adds its own, 47500, when it passes the failure on to
  // bchNotifySessionFailed, where the test class records it.
  handler->bchSessionFailed(nullptr, 9);
  EXPECT_EQ(47500, handler->Version);
  EXPECT_EQ((std::vector<std::string>{"p.SessionFailed"}), journal);
}

TEST(PluginProperties, ChangingCommandHandlerOfAnActivePluginIsRefused) {
  std::vector<std::string> journal;
  TzvTestOwned<TzvLoopbackCommandHandler> first(new TzvLoopbackCommandHandler()),
      second(new TzvLoopbackCommandHandler());
  TzvTestOwned<TzvRecordingPlugin> plugin(new TzvRecordingPlugin(&journal, "p"));
  plugin->SetCommandHandler(first.Get());
  plugin->SetActive(true);
  try {
    plugin->SetCommandHandler(second.Get());
    FAIL() << "no exception";
  } catch (const EzvPluginCommandHandlerException& e) {
    EXPECT_NE(TzvString::npos, e.Message().find(u"This component must be inactive when performing this operation."));
  }
  // The refused change has no partial effect: the old reference stays and the second handler has
  // not gained a plug-in.
  EXPECT_EQ(first.Get(), plugin->CommandHandler());
  EXPECT_EQ(0, second->PluginCount());
  // Setting the same handler again is no change and is allowed.
  plugin->SetCommandHandler(first.Get());
}

TEST(PluginEngine, EngineThatNeedsASessionStartsOnlyWithARequestCapableSession) {
  TzvTestOwned<TzvPlainSession> plain(new TzvPlainSession());
  TzvTestOwned<TzvRequestSession> capable(new TzvRequestSession());
  // Each row names a session and the text expected when the engine starts with it; a null text
  // means that the start succeeds.
  struct {
    TzvStateComponent* Session;
    const char16_t* Error; // nil: starts
  } cases[] = {
      {nullptr, u"No Session assigend"},
      {plain.Get(), u"The Session must support IzvSessionRequests"},
      {capable.Get(), nullptr},
  };
  for (const auto& c : cases) {
    TzvTestOwned<TzvTestPluginEngine> engine(new TzvTestPluginEngine());
    engine->Needs = true;
    // Setting an unfit or missing session is accepted. The check comes when the engine starts.
    engine->SetSession(c.Session);
    if (c.Error == nullptr) {
      engine->SetActive(true);
      EXPECT_EQ(TzvState::zvsStarted, engine->State());
      continue;
    }
    try {
      engine->SetActive(true);
      ADD_FAILURE() << "started without a usable session";
    } catch (const EzvPluginEngineException& e) {
      EXPECT_NE(TzvString::npos, e.Message().find(c.Error));
      // These exceptions carry text but no error code.
      EXPECT_EQ(0, e.ErrorCode());
    }
    // A refused start must leave the engine where it was, not halfway up.
    EXPECT_EQ(TzvState::zvsInactive, engine->State());
  }
  // Without NeedsSession no session is asked for.
  TzvTestOwned<TzvTestPluginEngine> free(new TzvTestPluginEngine());
  // Needs is false by default, so the missing session is not looked at.
  free->SetActive(true);
  EXPECT_EQ(TzvState::zvsStarted, free->State());
}

TEST(PluginEngine, StartingTheEngineStartsItsHandlersAndItsEndDeactivatesThem) {
  std::vector<std::string> journal;
  TzvTestOwned<TzvLoopbackCommandHandler> handler(new TzvLoopbackCommandHandler());
  TzvTestOwned<TzvTestPluginEngine> engine(new TzvTestPluginEngine());
  TzvTestOwned<TzvRecordingPlugin> plugin(new TzvRecordingPlugin(&journal, "p"));
  plugin->SetCommandHandler(handler.Get());
  plugin->SetPluginEngine(engine.Get());
  // The plug-in is not activated by the test; it starts because its engine does.
  engine->SetActive(true);
  EXPECT_EQ(TzvState::zvsStarted, plugin->State());
  EXPECT_EQ(TzvState::zvsInactive, handler->State()) << "plug-ins do not start their command handler";
  engine->ChangeState(TzvState::zvsStopped);
  EXPECT_EQ(TzvState::zvsStopped, plugin->State());
  // Starts both again so that the engine is freed while running, which is the harder case.
  engine->SetActive(true);
  engine.Free();
  // The engine's end takes the plug-in down to Inactive and clears its reference, so no pointer to
  // the freed engine stays behind.
  EXPECT_EQ(TzvState::zvsInactive, plugin->State());
  EXPECT_EQ(nullptr, plugin->PluginEngine());
  // The end of the command handler only clears the reference.
  plugin->SetActive(true);
  // Unlike the engine's end, this leaves the plug-in started; just the reference goes.
  handler.Free();
  EXPECT_EQ(nullptr, plugin->CommandHandler());
  EXPECT_EQ(TzvState::zvsStarted, plugin->State());
}

TEST(PluginEngine, SessionEndDeactivatesTheEngine) {
  TzvTestOwned<TzvRequestSession> session(new TzvRequestSession());
  TzvTestOwned<TzvTestPluginEngine> engine(new TzvTestPluginEngine());
  engine->Needs = true;
  engine->SetSession(session.Get());
  engine->SetActive(true);
  // The session is freed before the engine that uses it. The engine has to stop and forget the
  // session, or it would keep a dangling pointer.
  session.Free();
  EXPECT_EQ(TzvState::zvsInactive, engine->State());
  EXPECT_EQ(nullptr, engine->Session());
}

} // namespace
