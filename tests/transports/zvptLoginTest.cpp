// The log-in exchange: the 536-byte record, the client's EstablishConnection and TerminateConnection against a real
// listening transport, and the server's answers to types 20 and 22 from raw connections.
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "zvllBlowFishRC4.h"
#include "zvllConst.h"
#include "zvllLoopbackTransport.h"
#include "zvptPooledTransportFixture.h"

namespace {

template <class F> bool zvLoginWaitFor(F aCondition) {
  for (int i = 0; i < 2000; ++i) {
    if (aCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return aCondition();
}

// What OnAddSession saw.
struct TzvLoginSeen {
  std::mutex lock;
  int calls = 0;
  TzvString name, password;
  uint32_t timeOut = 0;
  int32_t clientVersion = 0;
  int32_t threadVersion = -1;
};

// A connection without a socket that records what is written on it (a client serving a log-in from its server).
class TzvLoginRecordingConnection : public TzvBaseConnection {
public:
  using TzvBaseConnection::TzvBaseConnection;
  void Deactivate() override {}
  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority, TzvMsgID aMsgID,
               uint8_t aMsgType, uint32_t aErrorCode, uint8_t, uint32_t, const void* aBuffer,
               int32_t aBufferSize) override {
    Written.bhTransportID = aTransportID;
    Written.bhSessionID = aSessionID;
    Written.bhMsgID = aMsgID;
    Written.bhMsgType = aMsgType;
    Written.bhErrorCode = static_cast<uint16_t>(aErrorCode);
    Body.assign(static_cast<const uint8_t*>(aBuffer),
                static_cast<const uint8_t*>(aBuffer) + (aBufferSize > 0 ? aBufferSize : 0));
    ++Writes;
  }
  int32_t Read(TzvBaseHeader&, void*, int32_t) override { throw std::logic_error("not read"); }
  void Read(TzvReplyCallback, void*) override { throw std::logic_error("not read"); }
  void ForceDisconnect() override {}

  TzvBaseHeader Written;
  std::vector<uint8_t> Body;
  int Writes = 0;
};

std::string zvLoginHex(const uint8_t* aData, size_t aLen) {
  std::string out;
  char buf[8];
  for (size_t i = 0; i < aLen; ++i) {
    std::snprintf(buf, sizeof buf, "0x%02X, ", aData[i]);
    out += buf;
  }
  return out;
}

TzvLoginRecord zvLoginBuild(const TzvString& aName, const TzvString& aPassword, int32_t aVersion,
                            const TzvAnsiString& aKey = zvDefaultLoginKey()) {
  TzvLoginRecord r;
  zvFillLoginRecord(aName, aPassword, 5000, aVersion, r.data());
  TzvBlowFishRC4* cipher = new TzvBlowFishRC4(aKey);
  zvEncipherLoginRecord(*cipher, r.data());
  cipher->Free();
  return r;
}

} // namespace

// ---- the record -----------------------------------------------------------------------------------------------------

TEST(PooledLoginRecord, PlainLayoutOfTheFields) {
  TzvLoginRecord r;
  r.fill(0xAA);
  zvFillLoginRecord(u"ab", u"pw\u00E9", -7, 30900, r.data());
  TzvLoginRecord expected{};
  expected[0] = 2;
  expected[1] = 'a';
  expected[2] = 'b';
  expected[256] = 4;
  expected[257] = 'p';
  expected[258] = 'w';
  expected[259] = 0xC3;
  expected[260] = 0xA9;
  const uint8_t tail[] = {0xF9, 0xFF, 0xFF, 0xFF, 0xB4, 0x78, 0x00, 0x00}; // -7, 30900
  std::memcpy(expected.data() + 512, tail, sizeof tail);
  EXPECT_EQ(expected, r); // IV and check value stay 0 until enciphered
}

TEST(PooledLoginRecord, LongTextsAreCutTo255BytesAtACharacterBoundary) {
  const TzvString e2(127, u'\u00E9');          // 254 bytes
  const TzvString four = u"\U0001F600";        // 4 bytes
  struct TCase {
    TzvString text;
    size_t bytes;
  } cases[] = {
      {TzvString(255, u'x'), 255},
      {TzvString(300, u'x'), 255},
      {e2 + u"x", 255},
      {e2 + u"\u20AC", 254},      // the 3-byte euro sign would end at 257: left out whole
      {TzvString(), 255}, // 59 ASCII and 49 four-byte characters: exactly 255 (built below)
      {TzvString(253, u'x') + four, 253},
      {TzvString(252, u'x') + u"\u00E9\u00E9", 254},
  };
  cases[4].text = TzvString(59, u'x');
  for (int i = 0; i < 49; ++i)
    cases[4].text += four; // 59 + 196 = 255 exactly
  for (const TCase& c : cases) {
    const TzvAnsiString bytes = zvLoginTextBytes(c.text);
    EXPECT_EQ(c.bytes, bytes.size());
    // What was kept decodes without a replacement character.
    EXPECT_EQ(TzvString::npos, zvUtf8ToString(bytes).find(u'\uFFFD'));
    TzvLoginRecord r;
    zvFillLoginRecord(c.text, c.text, 0, 30900, r.data());
    EXPECT_EQ(c.bytes, r[0]);
    EXPECT_EQ(c.bytes, r[256]);
    EXPECT_EQ(0, std::memcmp(r.data() + 1, bytes.data(), bytes.size()));
  }
  // A 255-byte name fills its whole field; the password still starts at 256 and the record stays 536 bytes.
  TzvLoginRecord r;
  zvFillLoginRecord(TzvString(255, u'n'), u"p", 0, 30900, r.data());
  EXPECT_EQ(255, r[0]);
  EXPECT_EQ('n', r[255]);
  EXPECT_EQ(1, r[256]);
  EXPECT_EQ('p', r[257]);
  static_assert(sizeof(TzvLoginRecord) == 536);
}

TEST(PooledLoginRecord, GoldenBytesUnderTheBuiltInKey) {
  ASSERT_EQ(64u, zvDefaultLoginKey().size());
  TzvLoginRecord r;
  zvFillLoginRecord(u"admin", u"secret", 30000, 30900, r.data());
  const TzvLoginRecord plain = r;
  TzvBlowFishRC4* cipher = new TzvBlowFishRC4(zvDefaultLoginKey());
  zvEncipherLoginRecord(*cipher, r.data(), 0x01234567u, 0x89ABCDEFu);
  // The IV halves travel in clear at 520 and 524.
  EXPECT_EQ(0x01234567u, zvReadUInt32LE(r.data() + 520));
  EXPECT_EQ(0x89ABCDEFu, zvReadUInt32LE(r.data() + 524));
  // Every peer must speak the same key and cipher use: these bytes change only when the protocol changes.
  const uint8_t head[16] = {0xE2, 0xE1, 0x87, 0x37, 0x24, 0x36, 0x10, 0x12,
                             0xEF, 0x69, 0x47, 0x44, 0xC1, 0x42, 0x6C, 0x27};
  const uint8_t check[8] = {0x89, 0xE2, 0xEE, 0xB8, 0xBF, 0x71, 0xB8, 0xD8};
  EXPECT_EQ(0, std::memcmp(head, r.data(), sizeof head)) << zvLoginHex(r.data(), 16);
  EXPECT_EQ(0, std::memcmp(check, r.data() + 528, sizeof check)) << zvLoginHex(r.data() + 528, 8);
  EXPECT_NE(0, std::memcmp(plain.data() + 256, r.data() + 256, 8)) << "the password is enciphered";
  // Deciphered with the stored IV: the plain record, and the check value matches.
  TzvLoginRecord back = r;
  ASSERT_TRUE(zvDecipherLoginRecord(*cipher, back.data()));
  EXPECT_EQ(0, std::memcmp(plain.data(), back.data(), 520));
  // Any altered byte (enciphered part, IV or check value) is found.
  for (size_t at : {size_t(0), size_t(300), size_t(519), size_t(520), size_t(527), size_t(528), size_t(535)}) {
    TzvLoginRecord altered = r;
    altered[at] ^= 0x01;
    EXPECT_FALSE(zvDecipherLoginRecord(*cipher, altered.data())) << at;
  }
  cipher->Free();
}

TEST(PooledLoginRecord, EachRecordDrawsAFreshIVAndAnotherKeyDoesNotOpenIt) {
  const TzvLoginRecord a = zvLoginBuild(u"ann", u"pw", 30900), b = zvLoginBuild(u"ann", u"pw", 30900);
  EXPECT_NE(0, std::memcmp(a.data() + 520, b.data() + 520, 8));
  EXPECT_NE(0, std::memcmp(a.data(), b.data(), 16));
  TzvBlowFishRC4* cipher = new TzvBlowFishRC4(zvDefaultLoginKey());
  TzvBlowFishRC4* other = new TzvBlowFishRC4(TzvAnsiString(64, 'k'));
  TzvLoginRecord a2 = a, b2 = b, a3 = a;
  EXPECT_TRUE(zvDecipherLoginRecord(*cipher, a2.data()));
  EXPECT_TRUE(zvDecipherLoginRecord(*cipher, b2.data()));
  EXPECT_FALSE(zvDecipherLoginRecord(*other, a3.data()));
  cipher->Free();
  other->Free();
}

TEST(PooledLoginRecord, NamesAreAnsiBefore30900AndUtf8From30900) {
  struct TCase {
    int32_t version;
    std::vector<uint8_t> bytes;
    TzvString expected;
  } cases[] = {
      {30800, {0xE9, 0x80}, u"\u00E9\u20AC"}, // code page 1252
      {30800, {0xC3, 0xA9}, u"\u00C3\u00A9"},
      {30900, {0xC3, 0xA9}, u"\u00E9"},
      {31000, {0xE2, 0x82, 0xAC}, u"\u20AC"},
      {30900, {0xE9}, u"\uFFFD"}, // not UTF-8
  };
  for (const TCase& c : cases) {
    TzvLoginRecord r{};
    r[0] = static_cast<uint8_t>(c.bytes.size());
    std::memcpy(r.data() + 1, c.bytes.data(), c.bytes.size());
    r[256] = static_cast<uint8_t>(c.bytes.size());
    std::memcpy(r.data() + 257, c.bytes.data(), c.bytes.size());
    zvWriteInt32LE(r.data() + 512, 1234);
    zvWriteInt32LE(r.data() + 516, c.version);
    TzvLoginFields f;
    zvReadLoginRecord(r.data(), f);
    EXPECT_EQ(c.expected, f.lfUserName) << c.version;
    EXPECT_EQ(c.expected, f.lfPassword) << c.version;
    EXPECT_EQ(1234, f.lfTimeOut);
    EXPECT_EQ(c.version, f.lfClientVersion);
    f.Wipe();
    EXPECT_TRUE(f.lfPassword.empty());
  }
}

// ---- the exchange ---------------------------------------------------------------------------------------------------

class TzvPooledLogin : public TzvPooledTransportFixture {
protected:
  void SetUp() override {
    TzvPooledTransportFixture::SetUp();
    // Authentication: answers session 700 + calls and server version 31000 unless Refuse is set.
    Server->OnAddSession = [this](TzvObject*, const TzvString& aName, const TzvString& aPassword, uint32_t aTimeOut,
                                  int32_t aClientVersion, TzvSessionID& aSessionID, int32_t& aServerVersion) {
      std::lock_guard<std::mutex> guard(Seen.lock);
      ++Seen.calls;
      Seen.name = aName;
      Seen.password = aPassword;
      Seen.timeOut = aTimeOut;
      Seen.clientVersion = aClientVersion;
      Seen.threadVersion = zvGetCurrentThreadZvVersion();
      if (Refuse != 0) return Refuse;
      aSessionID = 700 + Seen.calls;
      aServerVersion = 31000;
      return TzvResult(0);
    };
  }

  int SessionRecords() {
    TzvInternalReadWritePortal& portal = Server->btRemoteSessionsPortal;
    portal.BeginRead();
    const int n = static_cast<int>(Server->btRemoteSessions.size());
    portal.EndRead();
    return n;
  }

  std::vector<TzvSessionID> Removed() {
    std::lock_guard<std::mutex> guard(Handler->Lock);
    return Handler->Removed;
  }

  TzvLoginSeen Seen;
  TzvResult Refuse = 0;
};

TEST_F(TzvPooledLogin, ClientLogsInAndOutThroughTheServer) {
  Client->SetActive(true);
  int32_t serverVersion = -1;
  TzvSessionID session = 99;
  const TzvString name = u"J\u00FCrgen", password(300, u'\u00E9'); // 600 bytes: cut to 254
  ASSERT_EQ(0, Client->EstablishConnection(0, name, password, 4321, 30900, serverVersion, session));
  EXPECT_EQ(31000, serverVersion);
  {
    std::lock_guard<std::mutex> guard(Seen.lock);
    EXPECT_EQ(1, Seen.calls);
    EXPECT_EQ(name, Seen.name);
    EXPECT_EQ(TzvString(127, u'\u00E9'), Seen.password);
    EXPECT_EQ(4321u, Seen.timeOut);
    EXPECT_EQ(30900, Seen.clientVersion);
    EXPECT_EQ(30900, Seen.threadVersion) << "the thread speaks the client's version during btAddSession";
  }
  // The answer's handle names the new record, which knows the engine session and both versions.
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(Client->TransportID(), rt));
  TzvBaseRemoteSession* record = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteSession::LookupByID(rt, session, record));
  EXPECT_EQ(701u, record->brsSessionID);
  EXPECT_EQ(30900u, record->MinVersion());
  record->Unlock();
  rt->Unlock();
  // A request in that session reaches the command handler with the engine session.
  std::atomic<TzvSessionID> served{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    served = m->dmSessionID;
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  TzvDirectReplyCookie slot;
  slot.drcMsgID = 3;
  slot.drcErrorCode = zvrcNotApplicable;
  Client->Request(0, session, 0, 3, 1000, nullptr, 0, &TzvBaseTransport::TransportRequestDirectCallback, &slot);
  EXPECT_EQ(0u, slot.drcErrorCode);
  EXPECT_EQ(701u, served.load());
  // Type 22 frees the record, which reports the end of the session.
  EXPECT_EQ(0, Client->TerminateConnection(0, session, 1000));
  ASSERT_TRUE(zvLoginWaitFor([&] { return Removed().size() == 1; }));
  EXPECT_EQ(701u, Removed()[0]);
  EXPECT_EQ(0, SessionRecords());
}

TEST_F(TzvPooledLogin, RefusalsCarryTheCodeWithoutBodyAndTheClientsPresets) {
  Refuse = zvrcUnknownUserOrPassword;
  Client->SetActive(true);
  int32_t serverVersion = -1;
  TzvSessionID session = 99;
  EXPECT_EQ(zvrcUnknownUserOrPassword, Client->EstablishConnection(0, u"u", u"p", 0, 30900, serverVersion, session));
  EXPECT_EQ(30900, serverVersion) << "preset to the client's version";
  EXPECT_EQ(0u, session);
  EXPECT_EQ(0, SessionRecords());
  // A client with another key is refused 10036 before authentication.
  Refuse = 0;
  TzvFreeGuard<TzvSocketPairTransport> other(new TzvSocketPairTransport());
  other->SetServerName(u"pair");
  other->Peer = Server.Get();
  other->SetLoginKey(TzvAnsiString(64, 'z'));
  other->SetActive(true);
  EXPECT_EQ(zvrcUnknownUserOrPassword, other->EstablishConnection(0, u"u", u"p", 0, 30900, serverVersion, session));
  EXPECT_EQ(1, Seen.calls);
  // The key is refused while the transport runs.
  EXPECT_THROW(other->SetLoginKey(TzvAnsiString(64, 'y')), EzvBaseException);
  EXPECT_EQ(TzvAnsiString(64, 'z'), other->LoginKey());
  other->SetActive(false);
  EXPECT_THROW(other->SetLoginKey(TzvAnsiString()), EzvBaseException);
  // Both ends with the same other key speak again.
  Server->SetActive(false);
  Server->SetLoginKey(TzvAnsiString(64, 'z'));
  Server->SetActive(true);
  other->SetActive(true);
  EXPECT_EQ(0, other->EstablishConnection(0, u"u", u"p", 0, 30900, serverVersion, session));
}

TEST_F(TzvPooledLogin, RawLogInsAreCheckedBeforeDeciphering) {
  int fd = Raw();
  uint32_t marker = 0;
  const TzvTransportID handle = Register(fd, 2, &marker);
  int other = Raw();
  const TzvTransportID otherHandle = Register(other, 2);
  const TzvLoginRecord good = zvLoginBuild(u"u", u"p", 30900);
  std::vector<uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  TzvLoginRecord altered = good;
  altered[100] ^= 0x40;
  struct TCase {
    TzvTransportID transport;
    TzvMsgID msgID;
    std::vector<uint8_t> body;
    uint16_t code;
  } cases[] = {
      {handle, 1, std::vector<uint8_t>(good.begin(), good.end() - 1), 9986}, // 535 bytes
      {handle, 1, longer, 9986},                                          // 537 bytes
      {handle, 2, std::vector<uint8_t>(good.begin(), good.end()), 9986},  // message id 2
      {0, 1, std::vector<uint8_t>(good.begin(), good.end()), 9986},       // no registration
      {otherHandle, 1, std::vector<uint8_t>(good.begin(), good.end()), 9986}, // not this connection's
      {handle, 1, std::vector<uint8_t>(altered.begin(), altered.end()), 10036},
  };
  for (const TCase& c : cases) {
    TzvBaseHeader h = Header(zvmtEstablishConnection, c.transport, 0x5151, 2, c.msgID);
    h.bhThreadPriority = 3;
    TzvPtfAnswer a = Exchange(fd, Encode(h, c.body.data(), c.body.size()));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(zvmtEstablishConnectionReply, a.h.bhMsgType);
    EXPECT_EQ(c.code, a.h.bhErrorCode) << c.body.size() << " " << c.msgID;
    EXPECT_EQ(0x5151u, a.h.bhSessionID) << "a refusal carries the request's session";
    EXPECT_EQ(c.msgID, a.h.bhMsgID);
    EXPECT_EQ(3, a.h.bhThreadPriority);
  }
  EXPECT_EQ(0, Seen.calls) << "nothing refused reached authentication";
  // The good record on its own registration: handle and server version.
  TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtEstablishConnection, handle, 0, 2, 1), good.data(), good.size()));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(0, a.h.bhErrorCode);
  ASSERT_EQ(8u, a.rest.size());
  EXPECT_EQ(a.h.bhSessionID, zvReadUInt32LE(a.rest.data()));
  EXPECT_EQ(31000, zvReadInt32LE(a.rest.data() + 4));
  EXPECT_EQ(handle, a.h.bhTransportID);
  EXPECT_EQ(1, SessionRecords());
}

TEST_F(TzvPooledLogin, ThreadVersionIsTheClientsOnlyDuringAuthentication) {
  int fd = Raw();
  const TzvTransportID handle = Register(fd, 2);
  // One worker serves both: the version it had during the log-in is gone for the next message.
  std::atomic<int32_t> during{-1}, after{-1};
  Server->OnAddSession = [&](TzvObject*, const TzvString&, const TzvString&, uint32_t, int32_t, TzvSessionID& aSession,
                             int32_t& aServer) {
    during = zvGetCurrentThreadZvVersion();
    aSession = 5;
    aServer = 30900;
    return TzvResult(0);
  };
  Handler->OnProcess = [&](TzvDataMessage* m) {
    after = zvGetCurrentThreadZvVersion();
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  const TzvLoginRecord old = zvLoginBuild(u"u", u"p", 30800);
  TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtEstablishConnection, handle, 0, 2, 1), old.data(), old.size()));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(30800, during.load());
  const TzvLoginRecord newer = zvLoginBuild(u"u", u"p", 31100);
  a = Exchange(fd, Encode(Header(zvmtEstablishConnection, handle, 0, 2, 1), newer.data(), newer.size()));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(31100, during.load());
  // In the session a request runs at the lower of the two versions, not at what the log-in set.
  a = Exchange(fd, Encode(Header(zvmtRequest, handle, a.h.bhSessionID, 2, 4)));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(30900, after.load());
}

TEST_F(TzvPooledLogin, EndOfSessionIsNeverAnsweredAndOnlyTheOwnRegistrationMayEndOne) {
  int fd = Raw();
  const TzvTransportID handle = Register(fd, 2);
  int other = Raw();
  const TzvTransportID otherHandle = Register(other, 2);
  const TzvLoginRecord good = zvLoginBuild(u"u", u"p", 30900);
  TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtEstablishConnection, handle, 0, 2, 1), good.data(), good.size()));
  ASSERT_EQ(0, a.h.bhErrorCode);
  const TzvSessionID session = a.h.bhSessionID;
  // Refused or unknown: no answer, the session stays. The probe after each is a malformed log-in, whose answer must
  // be the first thing the socket reads.
  struct TCase {
    int socket;
    TzvTransportID transport;
    TzvSessionID session;
  } cases[] = {
      {other, otherHandle, session}, // a session of another registration
      {other, handle, session},      // another registration's handle on this connection
      {fd, handle, session + 1},     // unknown session
      {fd, 0xFFFFFFFFu, session},    // the client-side form is not taken by a server
  };
  for (const TCase& c : cases) {
    ASSERT_TRUE(zvSocketPairWriteRaw(c.socket, Encode(Header(zvmtTerminateConnection, c.transport, c.session, 2, 0))));
    TzvPtfAnswer probe = Exchange(c.socket, Encode(Header(zvmtEstablishConnection, 0, 0, 2, 7)));
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(zvmtEstablishConnectionReply, probe.h.bhMsgType);
    EXPECT_EQ(7u, probe.h.bhMsgID);
  }
  EXPECT_EQ(1, SessionRecords());
  EXPECT_TRUE(Removed().empty());
  // The own registration ends it, also without answer.
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, Encode(Header(zvmtTerminateConnection, handle, session, 2, 0))));
  TzvPtfAnswer probe = Exchange(fd, Encode(Header(zvmtEstablishConnection, 0, 0, 2, 8)));
  EXPECT_EQ(8u, probe.h.bhMsgID);
  ASSERT_TRUE(zvLoginWaitFor([&] { return Removed().size() == 1; }));
  EXPECT_EQ(0, SessionRecords());
}

TEST_F(TzvPooledLogin, AClientTakesALogInOnlyWithoutRegistrationAndKeepsARecordWithoutOne) {
  // The client's end of a server's log-in (it arrives over a callback connection): served here directly.
  TzvLoginSeen seen;
  Client->OnAddSession = [&](TzvObject*, const TzvString& aName, const TzvString&, uint32_t, int32_t aVersion,
                             TzvSessionID& aSession, int32_t& aServer) {
    seen.name = aName;
    seen.threadVersion = zvGetCurrentThreadZvVersion();
    aSession = 42;
    aServer = aVersion;
    return TzvResult(0);
  };
  std::vector<TzvSessionID> clientRemoved;
  Client->OnRemoveSession = [&](TzvObject*, TzvSessionID aSession) {
    clientRemoved.push_back(aSession);
    return TzvResult(0);
  };
  Client->SetActive(true);
  auto* c = new TzvLoginRecordingConnection(Client.Get());
  const TzvLoginRecord good = zvLoginBuild(u"server", u"p", 30900);
  // A registration of another transport in this process does not count as one of the client's; a malformed log-in
  // is refused as on a server.
  TzvBaseHeader h = Header(zvmtEstablishConnection, Client->TransportID(), 0, 2, 2);
  Client->btEstablishConnection(c, h, zvLoginRecordSize, good.data());
  EXPECT_EQ(9986, c->Written.bhErrorCode);
  EXPECT_EQ(Client->TransportID(), c->Written.bhTransportID);
  h.bhTransportID = 0xFFFFFFFFu;
  h.bhMsgID = 1;
  Client->btEstablishConnection(c, h, zvLoginRecordSize, good.data());
  ASSERT_EQ(0, c->Written.bhErrorCode);
  EXPECT_EQ(u"server", seen.name);
  EXPECT_EQ(30900, seen.threadVersion);
  EXPECT_EQ(zvcZorvaneVersion, zvGetCurrentThreadZvVersion()) << "reset (to the default) once authentication returned";
  ASSERT_EQ(8u, c->Body.size());
  const TzvSessionID handle = c->Written.bhSessionID;
  EXPECT_EQ(handle, zvReadUInt32LE(c->Body.data()));
  // The record has no registration: found with a nil registration, as the server's later requests find it.
  TzvBaseRemoteSession* record = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteSession::LookupByID(nullptr, handle, record));
  EXPECT_EQ(42u, record->brsSessionID);
  record->Unlock();
  // The server ends it with 0xFFFFFFFF; another transport's record is not taken.
  TzvFreeGuard<TzvSocketPairTransport> second(new TzvSocketPairTransport());
  second->btTerminateConnection(c, Header(zvmtTerminateConnection, 0xFFFFFFFFu, handle, 2, 0), 0, nullptr);
  EXPECT_TRUE(clientRemoved.empty());
  Client->btTerminateConnection(c, Header(zvmtTerminateConnection, 0xFFFFFFFFu, handle, 2, 0), 0, nullptr);
  ASSERT_EQ(1u, clientRemoved.size());
  EXPECT_EQ(42u, clientRemoved[0]);
  EXPECT_NE(0, TzvBaseRemoteSession::LookupByID(nullptr, handle, record));
  c->Free();
}

namespace {
// A connection that records the log-in written on it and answers with a scripted header and body.
class TzvLoginScriptedConnection : public TzvLoginRecordingConnection {
public:
  using TzvLoginRecordingConnection::TzvLoginRecordingConnection;
  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override {
    aHeader = Answer;
    const int32_t n = std::min<int32_t>(aBufferSize, static_cast<int32_t>(AnswerBody.size()));
    if (n > 0) std::memcpy(aBuffer, AnswerBody.data(), static_cast<size_t>(n));
    return static_cast<int32_t>(AnswerBody.size());
  }
  TzvBaseHeader Answer;
  std::vector<uint8_t> AnswerBody;
};
} // namespace

TEST_F(TzvPooledLogin, TheClientTakesOnlyAType21WithMessageId1) {
  auto* c = new TzvLoginScriptedConnection(Client.Get());
  std::vector<uint8_t> good(8);
  zvWriteUInt32LE(good.data(), 0x77);
  zvWriteInt32LE(good.data() + 4, 31500);
  struct TCase {
    uint8_t type;
    TzvMsgID msgID;
    uint16_t code;
    size_t bodyLen;
    TzvResult result;
  } cases[] = {
      {zvmtEstablishConnectionReply, 1, 0, 8, 0},
      {zvmtReply, 1, 0, 8, 11276},
      {zvmtTransportError, 1, 12289, 0, 11276},
      {zvmtEstablishConnectionReply, 2, 0, 8, 11276},
      {zvmtEstablishConnectionReply, 1, 10036, 0, 10036},
      {zvmtEstablishConnectionReply, 1, 0, 4, 11276}, // a success without handle and version
  };
  for (const TCase& k : cases) {
    c->Answer = Header(k.type, 0, 0, 2, k.msgID);
    c->Answer.bhErrorCode = k.code;
    c->AnswerBody.assign(good.begin(), good.begin() + static_cast<long>(k.bodyLen));
    int32_t serverVersion = 30900;
    TzvSessionID session = 0;
    EXPECT_EQ(k.result, Client->btLogInOnConnection(c, 0x1234, u"u", u"p", 0, 30900, serverVersion, session))
        << int(k.type) << " " << k.msgID;
    EXPECT_EQ(k.result == 0 ? 0x77u : 0u, session);
    EXPECT_EQ(k.result == 0 ? 31500 : 30900, serverVersion);
    // What went out: type 20, the given registration, session 0, message id 1, a record the server opens.
    EXPECT_EQ(zvmtEstablishConnection, c->Written.bhMsgType);
    EXPECT_EQ(0x1234u, c->Written.bhTransportID);
    EXPECT_EQ(0u, c->Written.bhSessionID);
    EXPECT_EQ(1u, c->Written.bhMsgID);
    ASSERT_EQ(536u, c->Body.size());
    EXPECT_TRUE(Server->btOpenLoginRecord(c->Body.data()));
    EXPECT_EQ(1, c->Body[0]);
    EXPECT_EQ('u', c->Body[1]);
  }
  c->Free();
}

// One registration holds at most MaxSessionsPerRegistration sessions: the next log-in is refused with 9486 before the
// password is checked; a session that ends makes room again.
TEST_F(TzvPooledLogin, ARegistrationHoldsABoundedNumberOfSessions) {
  Server->SetMaxSessionsPerRegistration(2);
  Client->SetActive(true);
  int32_t version = 0;
  TzvSessionID first = 0, second = 0, third = 0;
  ASSERT_EQ(0, Client->EstablishConnection(0, u"u", u"p", 0, 30900, version, first));
  ASSERT_EQ(0, Client->EstablishConnection(0, u"u", u"p", 0, 30900, version, second));
  EXPECT_EQ(zvrcTooManyClients, Client->EstablishConnection(0, u"u", u"p", 0, 30900, version, third));
  EXPECT_EQ(2, Seen.calls);
  EXPECT_EQ(0, Client->TerminateConnection(0, first, 1000));
  ASSERT_TRUE(zvLoginWaitFor([&] { return SessionRecords() == 1; }));
  EXPECT_EQ(0, Client->EstablishConnection(0, u"u", u"p", 0, 30900, version, third));
}

// On a transport whose connections cannot wait without a worker, a log-in past the failure limit is refused at once,
// without its password being checked, until the delay after the last refusal has run; each refusal is one event-log
// line with the user and the address.
TEST_F(TzvPooledLogin, PastTheFailureLimitALogInIsRefusedAtOnceWhileItsDelayRuns) {
  TzvFreeGuard<TzvLoopbackLog> log(new TzvLoopbackLog());
  Server->SetEventLog(log.Get());
  Server->SetEventLogEnabled(true);
  Server->LoginThrottle().SetSettings({3, 60000, 60000, 60000});
  Refuse = zvrcUnknownUserOrPassword;
  Client->SetActive(true);
  int32_t version = 0;
  TzvSessionID session = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(zvrcUnknownUserOrPassword, Client->EstablishConnection(0, u"Eve\nforged", u"p", 0, 30900, version,
                                                                     session));
  Refuse = 0;
  EXPECT_EQ(zvrcUnknownUserOrPassword, Client->EstablishConnection(0, u"eve\nFORGED", u"right", 0, 30900, version,
                                                                   session))
      << "the same user, other case";
  EXPECT_EQ(3, Seen.calls) << "not checked while the delay runs";
  std::vector<TzvString> lines;
  for (const auto& e : log->Entries())
    if (e.Text.rfind(u"Log-in refused", 0) == 0) lines.push_back(e.Text);
  ASSERT_EQ(4u, lines.size());
  // (A socket pair has no remote address.)
  EXPECT_EQ(u"Log-in refused: user \"Eve?forged\" from , result 10036", lines[0]);
  // Once the delay has run (shortened here) the right password is checked and clears the entries.
  Server->LoginThrottle().SetSettings({3, 60000, 0, 0});
  EXPECT_EQ(0, Client->EstablishConnection(0, u"eve\nforged", u"right", 0, 30900, version, session));
  EXPECT_EQ(0u, Server->LoginThrottle().EntryCount());
  Server->SetEventLog(nullptr);
}
