// The serving side: dispatcher checks, answers, request serving, replies and registration, over raw client ends.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "zvllConst.h"
#include "platform/zvplEvent.h"
#include "platform/zvplThread.h"
#include "platform/zvplThreadPriority.h"
#include "zvllConvertException.h"
#include "zvptPooledTransportFixture.h"

using TzvPooledDispatch = TzvPooledTransportFixture;

namespace {

// The levels the priority tests ask for: the process's own (what a serving thread inherits), the first named level
// below it (0 when the process already runs at the lowest), and whether a thread may go back up after lowering.
struct TzvPtdPriorityLevels {
  int32_t Inherited = 0;
  int32_t Lower = 0;
  bool CanRaise = false;
};

TzvPtdPriorityLevels zvPtdPriorityLevels() {
  TzvPtdPriorityLevels levels;
  const int processNice = getpriority(PRIO_PROCESS, 0);
  levels.Inherited = zvplNiceToPriority(processNice);
  for (int32_t level : {int32_t(-2), int32_t(-15)})
    if (levels.Lower == 0 && zvplPriorityToNice(level) > processNice) levels.Lower = level;
  // Going back up needs the right to raise a nice value; a throwaway thread shows whether the process has it.
  std::thread([&] {
    int32_t p = 0;
    levels.CanRaise = zvplGetCurrentThreadPriority(p) && zvplMayReturnToReadPriority();
  }).join();
  return levels;
}

} // namespace

TEST_F(TzvPooledDispatch, AnswersCopyIdsPriorityAndMessageIdAndRefusalsHaveNoBody) {
  int fd = Raw();
  // Version 3 is refused with 12039; the answer copies the ids and has no body.
  TzvBaseHeader h = Header(zvmtRequest, 0x11223344, 0x55667788, 3, 4242);
  h.bhThreadPriority = -3;
  const char body[] = "payload";
  TzvPtfAnswer a = Exchange(fd, Encode(h, body, sizeof body));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(zvmtTransportError, a.h.bhMsgType);
  EXPECT_EQ(12039, a.h.bhErrorCode);
  EXPECT_EQ(0x11223344u, a.h.bhTransportID);
  EXPECT_EQ(0x55667788u, a.h.bhSessionID);
  EXPECT_EQ(-3, a.h.bhThreadPriority);
  EXPECT_EQ(4242u, a.h.bhMsgID);
  EXPECT_EQ(32u, a.h.bhLength);
  EXPECT_TRUE(a.rest.empty());
  EXPECT_EQ(0, a.h.bhVersion) << "an unregistered connection is written version 0";

  // Unknown types, type 2 outside a reply read: 12289 with the ids copied.
  for (uint8_t type : {uint8_t(0), uint8_t(2), uint8_t(4), uint8_t(11), uint8_t(21), uint8_t(31), uint8_t(200)}) {
    a = Exchange(fd, Encode(Header(type, 9, 8, 2, 77)));
    ASSERT_TRUE(a.ok) << int(type);
    EXPECT_EQ(zvmtTransportError, a.h.bhMsgType) << int(type);
    EXPECT_EQ(12289, a.h.bhErrorCode) << int(type);
    EXPECT_EQ(9u, a.h.bhTransportID);
    EXPECT_EQ(8u, a.h.bhSessionID);
    EXPECT_EQ(77u, a.h.bhMsgID);
  }
}

TEST_F(TzvPooledDispatch, ServerWritesTheVersionOfTheClientsRegistration) {
  for (uint8_t version : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
    int fd = Raw();
    TzvTransportID handle = Register(fd, version);
    ASSERT_NE(0u, handle);
    TzvPtfAnswer a = Exchange(fd, Encode(Header(200, handle, 0, version)));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(version, a.h.bhVersion);
  }
}

// The serving threads start at the process's nice value (the suite may run under nice): what they read before any
// message asked for a priority is the level of that value, and a priority that shows being applied is one below it.
TEST_F(TzvPooledDispatch, VersionZeroIgnoresTheErrorTextFlagAndThePriority) {
  const TzvPtdPriorityLevels levels = zvPtdPriorityLevels();
  const int32_t inherited = levels.Inherited;
  // The first named level that runs lower than the process (none when it already runs at the lowest).
  const int32_t lower = levels.Lower;
  int fd = Raw();
  TzvTransportID handle = Register(fd, 0);
  TzvSessionID session = AddSession(handle, 55);
  std::atomic<int> seenLen{-1};
  std::atomic<int32_t> seenPriority{99};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    seenLen = static_cast<int>(m->dmDataLen);
    int32_t p = 99;
    zvplGetCurrentThreadPriority(p);
    seenPriority = p;
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  // Flags say "error text" and the body starts with a count far beyond the message: version 0 reads no block, and
  // the asked priority is not applied.
  TzvBaseHeader h = Header(zvmtRequest, handle, session, 0, 9);
  h.bhFlags = zvMhf(TzvMessageHeaderFlag::mhfErrorMessage);
  h.bhThreadPriority = lower != 0 ? lower : -2;
  uint8_t body[8] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4};
  TzvPtfAnswer a = Exchange(fd, Encode(h, body, sizeof body));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(zvmtReply, a.h.bhMsgType);
  EXPECT_EQ(0, a.h.bhErrorCode);
  EXPECT_EQ(8, seenLen.load());
  EXPECT_EQ(inherited, seenPriority.load());
  if (lower == 0) GTEST_SKIP() << "the process runs at the lowest priority: no lower one can be asked for";
  const bool canRaise = levels.CanRaise;
  // Version 1 applies it for the message only, where the serving thread can come back: the next version 0 message,
  // on whichever serving thread, runs at the inherited level again. A thread that could not come back is not
  // lowered (it would serve every later request low).
  h.bhVersion = 1;
  h.bhFlags = 0;
  a = Exchange(fd, Encode(h, body, sizeof body));
  EXPECT_EQ(0, a.h.bhErrorCode);
  EXPECT_EQ(canRaise ? lower : inherited, seenPriority.load());
  if (!canRaise) GTEST_SKIP() << "the process may not raise a thread's priority back";
  h.bhVersion = 0;
  a = Exchange(fd, Encode(h, body, sizeof body));
  EXPECT_EQ(0, a.h.bhErrorCode);
  EXPECT_EQ(inherited, seenPriority.load());
}

TEST_F(TzvPooledDispatch, UnreadableErrorTextIsRefusedWith11276AndNotDispatched) {
  int fd = Raw();
  TzvTransportID handle = Register(fd, 2);
  TzvSessionID session = AddSession(handle, 55);
  std::atomic<int> calls{0};
  Handler->OnProcess = [&](TzvDataMessage*) { ++calls; };
  struct TCase {
    uint32_t count;
    bool unicode;
    size_t extra;
  } cases[] = {{5, false, 4}, {3, true, 5}, {0xFFFFFFFFu, true, 0}, {0x80000001u, true, 16}};
  for (const TCase& c : cases) {
    TzvBaseHeader h = Header(zvmtRequest, handle, session, 2, 3);
    h.bhFlags = zvMhf(TzvMessageHeaderFlag::mhfErrorMessage) |
                (c.unicode ? zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode) : 0);
    std::vector<uint8_t> body(4 + c.extra, 'a');
    zvWriteUInt32LE(body.data(), c.count);
    TzvPtfAnswer a = Exchange(fd, Encode(h, body.data(), body.size()));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(zvmtTransportError, a.h.bhMsgType);
    EXPECT_EQ(11276, a.h.bhErrorCode);
  }
  // Fewer than 4 bytes for the count.
  TzvBaseHeader h = Header(zvmtPost, handle, session, 1, 3);
  h.bhFlags = zvMhf(TzvMessageHeaderFlag::mhfErrorMessage);
  TzvPtfAnswer a = Exchange(fd, Encode(h, "ab", 2));
  EXPECT_EQ(11276, a.h.bhErrorCode);
  EXPECT_EQ(0, calls.load());
}

TEST_F(TzvPooledDispatch, NotStartedAnswers11276AndTheHandlerNeverSeesIt) {
  int fd = Raw();
  TzvTransportID handle = Register(fd, 2);
  TzvSessionID session = AddSession(handle, 55);
  std::atomic<int> calls{0};
  Handler->OnProcess = [&](TzvDataMessage*) { ++calls; };
  Server->btServerStarted.store(false);
  TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtRequest, handle, session, 2, 5)));
  Server->btServerStarted.store(true);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(zvmtTransportError, a.h.bhMsgType);
  EXPECT_EQ(11276, a.h.bhErrorCode);
  EXPECT_EQ(0, calls.load());
}

TEST_F(TzvPooledDispatch, ServingOutcomes) {
  int fd = Raw();
  TzvTransportID handle = Register(fd, 2);
  TzvSessionID session = AddSession(handle, 55, 7400, 7500);
  std::atomic<int> mode{0};
  std::atomic<int> secondReplyCode{-1};
  std::atomic<int> versionSeen{-1};
  std::atomic<TzvSessionID> engineSeen{0};
  std::atomic<bool> transportSeen{false};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    versionSeen = zvGetCurrentThreadZvVersion();
    engineSeen = m->dmSessionID;
    transportSeen = TzvBaseTransport::CurrentTransport() == Server.Get();
    switch (mode.load()) {
    case 0: // no reply
      return;
    case 1: // raises
      throw EzvBaseException(zvrcInvalidParameter);
    case 2: // replies twice
      TzvBaseTransport::Reply(m->dmMsg, 0, "ok", 2);
      try {
        TzvBaseTransport::Reply(m->dmMsg, 0, "again", 5);
      } catch (const EzvBaseException& e) {
        secondReplyCode = e.ErrorCode();
      }
      return;
    case 3: // a post that replies and then raises
      TzvBaseTransport::Reply(m->dmMsg, 0, "dropped", 7);
      throw EzvBaseException(zvrcInvalidParameter);
    }
  };
  // No reply: 15522.
  TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtRequest, handle, session, 2, 31)));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(zvmtReply, a.h.bhMsgType);
  EXPECT_EQ(15522, a.h.bhErrorCode);
  EXPECT_EQ(31u, a.h.bhMsgID);
  EXPECT_EQ(7400, versionSeen.load()) << "the record's MinVersion during the call";
  EXPECT_EQ(55u, engineSeen.load());
  EXPECT_TRUE(transportSeen.load());
  // Raising: its converted code, no data.
  mode = 1;
  a = Exchange(fd, Encode(Header(zvmtRequest, handle, session, 2, 32)));
  EXPECT_EQ(zvmtReply, a.h.bhMsgType);
  EXPECT_EQ(9986, a.h.bhErrorCode);
  EXPECT_EQ(32u, a.h.bhMsgID);
  // Replying twice: the first reply goes, the second raises 9990.
  mode = 2;
  a = Exchange(fd, Encode(Header(zvmtRequest, handle, session, 2, 33)));
  EXPECT_EQ(0, a.h.bhErrorCode);
  ASSERT_EQ(2u, a.rest.size());
  // The answer leaves with the first reply; the handler goes on to the second one after that.
  for (int i = 0; i < 2000 && secondReplyCode.load() == -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(9990, secondReplyCode.load());
  // A post: its reply and its exception are dropped; the next request is answered next.
  mode = 3;
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, Encode(Header(zvmtPost, handle, session, 2, 34))));
  mode = 0;
  a = Exchange(fd, Encode(Header(zvmtRequest, handle, session, 2, 35)));
  EXPECT_EQ(35u, a.h.bhMsgID) << "nothing was written for the post";
}

TEST_F(TzvPooledDispatch, ThreadVersionAndTransportAreClearedAfterTheCall) {
  // Seen by every worker each time it goes back to wait, that is after each served message.
  std::atomic<int> dirty{0}, seen{0};
  Server->OnBeforeWorkerWait = [&] {
    ++seen;
    // 0 was stored back: the thread answers the build's own version again.
    if (zvGetCurrentThreadZvVersion() != zvcZorvaneVersion || TzvBaseTransport::CurrentTransport() != nullptr) ++dirty;
  };
  int fd = Raw();
  TzvTransportID handle = Register(fd, 2);
  TzvSessionID session = AddSession(handle, 55, 7600, 7500);
  std::atomic<int> during{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    during = zvGetCurrentThreadZvVersion();
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  for (int i = 0; i < 5; ++i) {
    TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtRequest, handle, session, 2, 2)));
    ASSERT_EQ(0, a.h.bhErrorCode);
  }
  EXPECT_EQ(7500, during.load());
  for (int i = 0; i < 1000 && seen.load() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(seen.load(), 6);
  EXPECT_EQ(0, dirty.load());
  Server->SetActive(false); // the hook refers to this test's variables
}

TEST_F(TzvPooledDispatch, FailedHandleLookupsAnswerType2With9990AlsoForPosts) {
  int fd = Raw();
  TzvTransportID handle = Register(fd, 2);
  TzvSessionID session = AddSession(handle, 55);
  int other = Raw();
  TzvTransportID otherHandle = Register(other, 2);
  TzvSessionID otherSession = AddSession(otherHandle, 56);
  std::atomic<int> calls{0};
  Handler->OnProcess = [&](TzvDataMessage*) { ++calls; };
  struct TCase {
    TzvTransportID t;
    TzvSessionID s;
  } cases[] = {{handle, 0},           {handle, 0xFFFFFFFFu},  {handle, otherSession}, {handle, session ^ 0x00100000u},
               {otherHandle, otherSession} /* another connection's registration */,
               {0, session},          {0xFFFFFFFFu, session}, {handle, handle}};
  for (uint8_t type : {zvmtRequest, zvmtPost})
    for (const TCase& c : cases) {
      TzvPtfAnswer a = Exchange(fd, Encode(Header(type, c.t, c.s, 2, 60)));
      ASSERT_TRUE(a.ok);
      EXPECT_EQ(zvmtReply, a.h.bhMsgType);
      EXPECT_EQ(9990, a.h.bhErrorCode) << std::hex << c.t << " " << c.s;
      EXPECT_EQ(c.t, a.h.bhTransportID);
      EXPECT_EQ(c.s, a.h.bhSessionID);
    }
  EXPECT_EQ(0, calls.load());
}

namespace {

// Ends a session record of the registration aHandle the way a log-out does (its handle withdrawn, the record freed).
void zvDispatchEndSession(TzvTransportID aHandle, TzvSessionID aSession) {
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(aHandle, rt));
  TzvBaseRemoteSession* s = nullptr;
  const TzvResult code = TzvBaseRemoteSession::LookupByID(rt, aSession, s);
  rt->Unlock();
  ASSERT_EQ(0, code);
  s->Unlock();
  s->Free();
}

} // namespace

// Two connections of one registration (the first registers it, the second joins with its marker), answered by a
// handler that replies with the engine session each request reached.
class TzvPooledSessionTurns : public TzvPooledTransportFixture {
protected:
  // Answers the registration's handle, 0 when a step failed.
  TzvTransportID TwoConnections(int& aFirst, int& aSecond) {
    aFirst = Raw();
    uint32_t marker = 0;
    const TzvTransportID handle = Register(aFirst, 2, &marker);
    aSecond = Raw();
    uint8_t body[4];
    zvWriteUInt32LE(body, marker);
    if (Exchange(aSecond, Encode(Header(zvmtAttachConnection, handle, 0, 2, 0), body, 4)).h.bhErrorCode != 0) return 0;
    Handler->OnProcess = [](TzvDataMessage* m) {
      uint8_t engine[4];
      zvWriteUInt32LE(engine, m->dmSessionID);
      TzvBaseTransport::Reply(m->dmMsg, 0, engine, 4);
    };
    return handle;
  }
};

// A connection finds again the session it served last; that must never outlive the session. Two connections of one
// registration name its sessions in turns, sessions end between the requests (one a connection served last, while the
// other connection served another), and a new session may take an ended one's slot: every request reaches the
// engine session its handle names, and one naming an ended session is refused with 9990 and never served.
TEST_F(TzvPooledSessionTurns, SessionsNamedInTurnsOverTwoConnectionsOfOneRegistration) {
  int a = -1, b = -1;
  const TzvTransportID handle = TwoConnections(a, b);
  ASSERT_NE(0u, handle);
  // The engine session a request reached, or the refusal's code as a negative value.
  const auto served = [&](int aSocket, TzvSessionID aSession) -> int64_t {
    TzvPtfAnswer r = Exchange(aSocket, Encode(Header(zvmtRequest, handle, aSession, 2, 7)));
    EXPECT_TRUE(r.ok);
    if (r.h.bhErrorCode != 0) return -int64_t(r.h.bhErrorCode);
    return r.rest.size() == 4 ? int64_t(zvReadUInt32LE(r.rest.data())) : -1;
  };
  const TzvSessionID s55 = AddSession(handle, 55);
  const TzvSessionID s56 = AddSession(handle, 56);
  struct TStep {
    int* socket;
    TzvSessionID session;
    int64_t expected;
  };
  const TStep turns[] = {{&a, s55, 55}, {&a, s55, 55}, {&b, s55, 55}, {&a, s56, 56},
                         {&b, s56, 56}, {&a, s55, 55}, {&b, s56, 56}};
  for (const TStep& t : turns)
    EXPECT_EQ(t.expected, served(*t.socket, t.session));
  // a served 55 last, b 56: 55 ends; a's next request naming it is refused, b's session goes on.
  zvDispatchEndSession(handle, s55);
  EXPECT_EQ(-9990, served(a, s55));
  EXPECT_EQ(-9990, served(b, s55));
  EXPECT_EQ(56, served(b, s56));
  EXPECT_EQ(56, served(a, s56));
  // A new session (it may take 55's slot) is its own; the ended handle stays refused on both connections.
  const TzvSessionID s57 = AddSession(handle, 57);
  EXPECT_EQ(57, served(a, s57));
  EXPECT_EQ(-9990, served(a, s55));
  EXPECT_EQ(57, served(b, s57));
  // The session both connections served last ends: neither serves it again.
  zvDispatchEndSession(handle, s57);
  EXPECT_EQ(-9990, served(a, s57));
  EXPECT_EQ(-9990, served(b, s57));
  EXPECT_EQ(56, served(a, s56));
}

// The same under load: two threads, each on a connection of its own, name two lasting sessions of one registration
// in turns while a third thread opens and ends sessions of that registration; every request reaches its own engine
// session, and requests naming the ended ones are refused.
TEST_F(TzvPooledSessionTurns, SessionsEndingWhileOtherSessionsOfTheRegistrationAreServed) {
  int a = -1, b = -1;
  const TzvTransportID handle = TwoConnections(a, b);
  ASSERT_NE(0u, handle);
  const TzvSessionID lasting[2] = {AddSession(handle, 55), AddSession(handle, 56)};
  std::vector<TzvSessionID> ended;
  for (TzvSessionID engine = 100; engine < 104; ++engine) {
    const TzvSessionID s = AddSession(handle, engine);
    zvDispatchEndSession(handle, s);
    ended.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  const auto client = [&](int aSocket, int aFirst) {
    for (int i = 0; i < 400; ++i) {
      const int which = (i + aFirst) % 2;
      TzvPtfAnswer r = Exchange(aSocket, Encode(Header(zvmtRequest, handle, lasting[which], 2, 7)));
      if (!r.ok || r.h.bhErrorCode != 0 || r.rest.size() != 4 ||
          zvReadUInt32LE(r.rest.data()) != TzvSessionID(55 + which))
        ++wrong;
      r = Exchange(aSocket, Encode(Header(zvmtRequest, handle, ended[i % ended.size()], 2, 8)));
      if (!r.ok || r.h.bhErrorCode != 9990) ++wrong;
    }
  };
  // Bounded, so that a slot's generations never come round to an ended handle while the clients run.
  std::thread churn([&] {
    for (TzvSessionID engine = 200; engine < 2200 && !stop.load(); ++engine)
      zvDispatchEndSession(handle, AddSession(handle, engine));
  });
  std::thread first(client, a, 0);
  std::thread second(client, b, 1);
  first.join();
  second.join();
  stop = true;
  churn.join();
  EXPECT_EQ(0, wrong.load());
}

// A session ends while both connections of its registration keep naming it, each finding it again as the session it
// served last: on each connection the requests reach that session until it ended, and from the first refusal on every
// request is refused 9990 (an ended session is never found again, and its record never read after it went).
TEST_F(TzvPooledSessionTurns, ASessionEndingWhileBothConnectionsKeepNamingIt) {
  int a = -1, b = -1;
  const TzvTransportID handle = TwoConnections(a, b);
  ASSERT_NE(0u, handle);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (TzvSessionID engine = 300; engine < 330; ++engine) {
    const TzvSessionID session = AddSession(handle, engine);
    std::atomic<int> served[2] = {0, 0};
    std::atomic<int> wrong{0};
    const auto client = [&](int aSocket, std::atomic<int>& aServed) {
      int refusedInARow = 0;
      // Named until three refusals in a row came (the end is seen), bounded by the deadline.
      while (refusedInARow < 3 && std::chrono::steady_clock::now() < deadline) {
        TzvPtfAnswer r = Exchange(aSocket, Encode(Header(zvmtRequest, handle, session, 2, 9)));
        if (r.ok && r.h.bhErrorCode == 9990) {
          ++refusedInARow;
          continue;
        }
        // Served after a refusal, served as another session, or no answer.
        if (!r.ok || refusedInARow != 0 || r.h.bhErrorCode != 0 || r.rest.size() != 4 ||
            zvReadUInt32LE(r.rest.data()) != engine) {
          ++wrong;
          return;
        }
        ++aServed;
      }
      if (refusedInARow < 3) ++wrong;
    };
    std::thread first(client, a, std::ref(served[0]));
    std::thread second(client, b, std::ref(served[1]));
    // Both connections have found the session (and keep it as the one they served last) before it ends.
    while ((served[0].load() < 3 || served[1].load() < 3) && wrong.load() == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    zvDispatchEndSession(handle, session);
    first.join();
    second.join();
    ASSERT_EQ(0, wrong.load()) << "engine session " << engine;
    ASSERT_GE(served[0].load(), 3);
    ASSERT_GE(served[1].load(), 3);
  }
}

TEST_F(TzvPooledDispatch, ErrorTextBlockFollowsThePeersVersion) {
  Handler->OnProcess = [&](TzvDataMessage*) {
    throw EzvBaseException(zvrcInvalidParameter, TzvString(u"bad \u00e9 value"));
  };
  for (uint8_t version : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
    int fd = Raw();
    TzvTransportID handle = Register(fd, version);
    TzvSessionID session = AddSession(handle, 55);
    TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtRequest, handle, session, version, 70)));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(9986, a.h.bhErrorCode);
    if (version == 0) {
      EXPECT_EQ(0, a.h.bhFlags);
      EXPECT_TRUE(a.rest.empty());
      continue;
    }
    ASSERT_NE(0, a.h.bhFlags & zvMhf(TzvMessageHeaderFlag::mhfErrorMessage));
    ASSERT_GE(a.rest.size(), 4u);
    const uint32_t n = zvReadUInt32LE(a.rest.data());
    EXPECT_EQ(a.h.bhLength, 32u + a.rest.size());
    TzvString text;
    if (version == 2) {
      EXPECT_NE(0, a.h.bhFlags & zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode));
      ASSERT_EQ(4u + n * 2, a.rest.size());
      for (uint32_t i = 0; i < n; ++i)
        text += static_cast<char16_t>(zvReadUInt16LE(a.rest.data() + 4 + i * 2));
    } else {
      EXPECT_EQ(0, a.h.bhFlags & zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode));
      ASSERT_EQ(4u + n, a.rest.size());
      for (uint32_t i = 0; i < n; ++i)
        text += static_cast<char16_t>(a.rest[4 + i]); // 1252 equals Latin-1 for these characters
    }
    EXPECT_NE(TzvString::npos, text.find(u"bad \u00e9 value")) << int(version);
  }
  // The text does not leak into the next answer: a request that gets 15522 carries no block.
  Handler->OnProcess = [&](TzvDataMessage*) {};
  int fd = Raw();
  TzvTransportID handle = Register(fd, 2);
  TzvSessionID session = AddSession(handle, 55);
  TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtRequest, handle, session, 2, 71)));
  EXPECT_EQ(15522, a.h.bhErrorCode);
  EXPECT_TRUE(a.rest.empty());
}

TEST_F(TzvPooledDispatch, ResultAboveSixteenBitsGoesOutAs15521WithTheValueInTheText) {
  int fd = Raw();
  TzvTransportID handle = Register(fd, 2);
  TzvSessionID session = AddSession(handle, 55);
  Handler->OnProcess = [&](TzvDataMessage* m) { TzvBaseTransport::Reply(m->dmMsg, 70000, nullptr, 0); };
  TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtRequest, handle, session, 2, 72)));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(zvmtReply, a.h.bhMsgType);
  EXPECT_EQ(15521, a.h.bhErrorCode);
  ASSERT_GE(a.rest.size(), 4u);
  TzvString text;
  for (size_t i = 4; i + 1 < a.rest.size(); i += 2)
    text += static_cast<char16_t>(zvReadUInt16LE(a.rest.data() + i));
  EXPECT_NE(TzvString::npos, text.find(u"70000"));
}

// A result code's text set by one request and never sent (its handler answered 0) does not go out with a later
// request's answer of the same code: every served message starts with an empty slot, whichever way its body came. Two
// sessions on two connections, one worker, so that the later request runs on the thread that left the text.
TEST_F(TzvPooledDispatch, ATextLeftByOneRequestNeverReachesTheNextRequestsAnswer) {
  Server->SetMaxServerThreads(1);
  int first = Raw();
  int second = Raw();
  const TzvTransportID firstHandle = Register(first, 2);
  const TzvTransportID secondHandle = Register(second, 2);
  const TzvSessionID firstSession = AddSession(firstHandle, 55);
  const TzvSessionID secondSession = AddSession(secondHandle, 56);
  std::atomic<int> threadsReused{0};
  std::atomic<uint32_t> leavingThread{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    if (m->dmSessionID == 55) {
      // Leaves its text in the slot and answers 0 (a post answers nothing).
      SetLastConvertedException(zvrcInvalidParameter, u"the first session's text");
      leavingThread = zvplCurrentThreadId();
      TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
      return;
    }
    if (leavingThread.load() == zvplCurrentThreadId()) ++threadsReused;
    TzvBaseTransport::Reply(m->dmMsg, zvrcInvalidParameter, nullptr, 0);
  };
  std::vector<uint8_t> body(2000, 'z');
  TzvCompressedBody packed;
  zvCompressBody(1, 512, body.data(), static_cast<int32_t>(body.size()), packed);
  ASSERT_NE(0u, packed.cbUncompressedSize) << "the body must go compressed";
  struct TCase {
    const char* name;
    uint8_t firstType;
    bool secondCompressed;
  } cases[] = {
      {"request, then a plain request", zvmtRequest, false},
      {"post, then a plain request", zvmtPost, false},
      {"request, then a compressed request", zvmtRequest, true},
      {"post, then a compressed request", zvmtPost, true},
  };
  TzvMsgID id = 100;
  for (const TCase& c : cases) {
    const std::vector<uint8_t> leave = Encode(Header(c.firstType, firstHandle, firstSession, 2, ++id));
    if (c.firstType == zvmtPost) {
      ASSERT_TRUE(zvSocketPairWriteRaw(first, leave)) << c.name;
      ASSERT_TRUE(zvPtfWaitUntil([&] { return leavingThread.load() != 0; })) << c.name;
    } else {
      TzvPtfAnswer a = Exchange(first, leave);
      ASSERT_TRUE(a.ok) << c.name;
      ASSERT_EQ(0, a.h.bhErrorCode) << c.name;
    }
    TzvBaseHeader h = Header(zvmtRequest, secondHandle, secondSession, 2, ++id);
    std::vector<uint8_t> wire;
    if (c.secondCompressed) {
      h.bhCompressType = 1;
      h.bhUncompressedSize = packed.cbUncompressedSize;
      wire = Encode(h, packed.cbData, static_cast<size_t>(packed.cbLength));
    } else {
      wire = Encode(h, body.data(), body.size());
    }
    TzvPtfAnswer a = Exchange(second, wire);
    ASSERT_TRUE(a.ok) << c.name;
    EXPECT_EQ(id, a.h.bhMsgID) << c.name;
    EXPECT_EQ(zvrcInvalidParameter, a.h.bhErrorCode) << c.name;
    EXPECT_EQ(0, a.h.bhFlags & zvMhf(TzvMessageHeaderFlag::mhfErrorMessage)) << c.name;
    EXPECT_TRUE(a.rest.empty()) << c.name << ": the answer carries another request's text";
    leavingThread = 0;
  }
  EXPECT_EQ(4, threadsReused.load()) << "every later request ran on the thread that left the text";
}

// The asked priority is clamped to the transport's range before it is applied: a request that asks for nothing (0)
// runs at the level the range's upper end gives when that end is below 0; inside the range 0 changes nothing.
TEST_F(TzvPooledDispatch, AskedPrioritiesAreClampedToTheTransportsRangeBeforeTheyApply) {
  const TzvPtdPriorityLevels levels = zvPtdPriorityLevels();
  const int32_t inherited = levels.Inherited;
  const int32_t lower = levels.Lower;
  if (lower == 0) GTEST_SKIP() << "the process runs at the lowest priority: no lower one can be asked for";
  if (!levels.CanRaise) GTEST_SKIP() << "the process may not raise a thread's priority back";
  int fd = Raw();
  TzvTransportID handle = Register(fd, 1);
  TzvSessionID session = AddSession(handle, 55);
  std::atomic<int32_t> seenPriority{99};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    int32_t p = 99;
    zvplGetCurrentThreadPriority(p);
    seenPriority = p;
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  struct TCase {
    const char* what;
    TzvThreadPriority max;
    TzvThreadPriority asked;
    int32_t expected;
  } cases[] = {
      {"0 inside the range", 15, 0, inherited},
      {"0 above a range that ends below it", TzvThreadPriority(lower), 0, lower},
      {"a lower level inside the range", 15, TzvThreadPriority(lower), lower},
      {"0 again inside the range", 15, 0, inherited},
  };
  TzvMsgID id = 40;
  for (const TCase& c : cases) {
    Server->SetThreadPriorityMax(c.max);
    TzvBaseHeader h = Header(zvmtRequest, handle, session, 1, ++id);
    h.bhThreadPriority = c.asked;
    TzvPtfAnswer a = Exchange(fd, Encode(h));
    ASSERT_TRUE(a.ok) << c.what;
    EXPECT_EQ(0, a.h.bhErrorCode) << c.what;
    EXPECT_EQ(c.expected, seenPriority.load()) << c.what;
  }
  Server->SetThreadPriorityMax(15);
}
