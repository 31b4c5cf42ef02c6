// The serving side: dispatcher checks, answers, request serving, replies and registration, over raw client ends.
#include <atomic>
#include <chrono>
#include <thread>

#include "zvllConst.h"
#include "platform/zvplThreadPriority.h"
#include "zvllConvertException.h"
#include "zvptPooledTransportFixture.h"

using TzvPooledDispatch = TzvPooledTransportFixture;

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

TEST_F(TzvPooledDispatch, VersionZeroIgnoresTheErrorTextFlagAndThePriority) {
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
  h.bhThreadPriority = -2;
  uint8_t body[8] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4};
  TzvPtfAnswer a = Exchange(fd, Encode(h, body, sizeof body));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(zvmtReply, a.h.bhMsgType);
  EXPECT_EQ(0, a.h.bhErrorCode);
  EXPECT_EQ(8, seenLen.load());
  EXPECT_EQ(0, seenPriority.load());
  // Version 1 applies it (lowering is always allowed).
  h.bhVersion = 1;
  h.bhFlags = 0;
  a = Exchange(fd, Encode(h, body, sizeof body));
  EXPECT_EQ(0, a.h.bhErrorCode);
  EXPECT_EQ(-2, seenPriority.load());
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
