// The sending side (client pool, requests, posts, reply delivery) and the compression of bodies.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllLoopbackTransport.h"
#include "zvptPooledTransportFixture.h"

using TzvPooledClient = TzvPooledTransportFixture;

namespace {

// What a reply callback received.
struct TzvClientReplyRecord {
  // Counts deliveries and is raised last, after the other fields are filled. A record used for
  // several requests keeps the values of its latest reply while the count goes on growing.
  std::atomic<int> calls{0};
  TzvMsgID msgID = 0;
  uint32_t code = 0;
  std::vector<uint8_t> data;
  TzvResult lastCode = 0;
  TzvString lastText;
};

// The cookie must be a TzvClientReplyRecord that lives until the reply is delivered. The tests
// keep it on the stack and read it as soon as Request returns, so they rely on the callback having
// run by then.
void zvClientRecordReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
  auto* r = static_cast<TzvClientReplyRecord*>(aCookie);
  r->msgID = aMsgID;
  r->code = aErrorCode;
  // The bytes are copied because the record is read after the callback has ended. A negative
  // length counts as 0, and a null pointer with length 0 gives an empty range, which clears what
  // an earlier reply left.
  r->data.assign(static_cast<const uint8_t*>(aData), static_cast<const uint8_t*>(aData) + (aLen > 0 ? aLen : 0));
  // Reads the error text of the thread the callback runs on. It has to happen here, since later
  // calls on that thread may replace the text.
  GetLastConvertedException(r->lastCode, r->lastText);
  ++r->calls;
}

// Gives runs of seven equal letters that repeat every 21 bytes: index 6 is 'a', 7 is 'b', 14 is
// 'c' and 21 is 'a' again. Such a body shrinks well at the sizes used here.
std::vector<uint8_t> zvClientCompressible(size_t aLen) {
  std::vector<uint8_t> v(aLen);
  for (size_t i = 0; i < aLen; ++i)
    v[i] = static_cast<uint8_t>('a' + (i / 7) % 3);
  return v;
}

// Fills the body from a xorshift generator, keeping the low byte of each state. The fixed start
// value makes each run produce the same bytes, and it must not be 0, because a zero state would
// stay zero and give a body that compresses very well.
std::vector<uint8_t> zvClientNoise(size_t aLen) {
  std::vector<uint8_t> v(aLen);
  uint32_t x = 0x9E3779B9u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

} // namespace

// The limit is exclusive: with 512, a body of 512 bytes stays plain and one of 513 is compressed.
// The compressors have to be registered before the first case, otherwise types 1 and 11 would fall
// under the same rule as the unregistered 200.
TEST(PooledCompression, LimitRegisteredTypesAndBodiesThatDoNotShrink) {
  zvllRegisterCompressors();
  const auto text512 = zvClientCompressible(512), text513 = zvClientCompressible(513), noise = zvClientNoise(2000);
  struct TCase {
    uint8_t type;
    uint32_t limit;
    const std::vector<uint8_t>* body;
    bool compressed;
  } cases[] = {
      {1, 512, &text512, false}, // exactly the limit stays plain
      {1, 512, &text513, true},  {11, 512, &text513, true}, {11, 512, &text512, false},
      {0, 512, &text513, false}, // no compressor named
      {200, 512, &text513, false}, // not registered: plain
      {1, 512, &noise, false},     // does not shrink
      {11, 512, &noise, false},
  };
  for (const TCase& c : cases) {
    TzvCompressedBody out;
    zvCompressBody(c.type, c.limit, c.body->data(), static_cast<int32_t>(c.body->size()), out);
    if (!c.compressed) {
      // An uncompressed size of 0 marks a body left plain. The result then points at the caller's
      // own bytes instead of a copy, so those bytes must outlive it.
      EXPECT_EQ(0u, out.cbUncompressedSize) << int(c.type) << " " << c.body->size();
      EXPECT_EQ(static_cast<const void*>(c.body->data()), out.cbData);
      continue;
    }
    ASSERT_EQ(c.body->size(), out.cbUncompressedSize) << int(c.type);
    EXPECT_LT(out.cbLength, static_cast<int32_t>(c.body->size()));
    // Received back through the receive steps: the same bytes.
    TzvBaseHeader h;
    // The receiving side learns from the header which compressor to use and how many bytes to
    // expect, so both are taken over from the compression result.
    h.bhVersion = 2;
    h.bhCompressType = c.type;
    h.bhUncompressedSize = out.cbUncompressedSize;
    TzvReceivedMessage msg;
    ASSERT_EQ(0, zvReceiveWireBody(h, out.cbData, out.cbLength, 1u << 20, msg));
    ASSERT_EQ(static_cast<int32_t>(c.body->size()), msg.rmBodyLen);
    EXPECT_EQ(0, std::memcmp(c.body->data(), msg.rmBody, c.body->size()));
  }
  zvllUnregisterCompressors();
}

// A reply's header written in place (result 0) is byte for byte the header of the message built whole, for every
// field at its extremes, and it reads back as written.
TEST(PooledWireHead, WrittenInPlaceAsTheBuiltMessageHasIt) {
  struct TCase {
    uint8_t version;
    TzvTransportID transport;
    TzvSessionID session;
    TzvThreadPriority priority;
    TzvMsgID msg;
    uint8_t type;
    uint8_t compress;
    uint32_t uncompressed;
    uint32_t body;
  } cases[] = {
      {0, 0, 0, 0, 0, zvmtReply, 0, 0, 0},
      {2, 0xFFFFFFFEu, 0x80000001u, -15, 1026, zvmtReply, 11, 70000, 300},
      {1, 7, 9, 15, 0xFFFFFFFFu, zvmtRegisterTransportReply, 1, 0xFFFFFFFFu, 4},
      {2, 0x01020304u, 0x05060708u, -1, 901, zvmtTransportError, 255, 1, 65535},
  };
  for (const TCase& c : cases) {
    const std::vector<uint8_t> body(c.body, 0x5A);
    const std::vector<uint8_t> built =
        zvBuildWireMessage(c.version, c.transport, c.session, c.priority, c.msg, c.type, 0, c.compress,
                           c.uncompressed, body.data(), static_cast<int32_t>(body.size()));
    ASSERT_EQ(size_t(zvBaseHeaderSize) + c.body, built.size()) << c.msg;
    uint8_t head[zvBaseHeaderSize];
    // The filler makes a skipped byte visible: a header byte the encoder failed to write would
    // stay 0xEE and differ from the built message, where zeroed memory could hide it.
    std::memset(head, 0xEE, sizeof head);
    zvEncodeWireHead(c.version, c.transport, c.session, c.priority, c.msg, c.type, c.compress, c.uncompressed, c.body,
                     head);
    EXPECT_EQ(0, std::memcmp(built.data(), head, sizeof head)) << c.msg;
    // Decoding guards against an error shared by both writers, which comparing their bytes with
    // each other could not show.
    const TzvBaseHeader h = zvDecodeBaseHeader(head, sizeof head);
    EXPECT_EQ(c.transport, h.bhTransportID);
    EXPECT_EQ(c.priority, h.bhThreadPriority);
    EXPECT_EQ(uint32_t(zvBaseHeaderSize) + c.body, h.bhLength);
    EXPECT_EQ(c.uncompressed, h.bhUncompressedSize);
    // The head a connection sends ahead of the caller's body: the same bytes.
    const TzvWireHead wireHead(c.version, c.transport, c.session, c.priority, c.msg, c.type, 0, c.compress,
                               c.uncompressed, c.body);
    // With result code 0 there is no text block, so the head is exactly the header, whatever text
    // the thread may hold.
    ASSERT_EQ(size_t(zvBaseHeaderSize), wireHead.size()) << c.msg;
    EXPECT_EQ(0, std::memcmp(built.data(), wireHead.data(), zvBaseHeaderSize)) << c.msg;
    // With a result code and the thread's text for it: the built message's header and text block, its length
    // counting the body sent behind.
    SetLastConvertedException(9990, u"gone");
    const std::vector<uint8_t> withText =
        zvBuildWireMessage(c.version, c.transport, c.session, c.priority, c.msg, c.type, 9990, c.compress,
                           c.uncompressed, body.data(), static_cast<int32_t>(body.size()));
    // The text is set again so that the second writer starts from the same thread state as the
    // first, whatever the first did with it.
    SetLastConvertedException(9990, u"gone");
    const TzvWireHead textHead(c.version, c.transport, c.session, c.priority, c.msg, c.type, 9990, c.compress,
                               c.uncompressed, c.body);
    // The built message includes the body and the head does not. Subtracting the body's length,
    // 300 bytes in the second case, leaves the header and text block to compare.
    ASSERT_EQ(withText.size() - c.body, textHead.size()) << c.msg;
    EXPECT_EQ(0, std::memcmp(withText.data(), textHead.data(), textHead.size())) << c.msg;
    EXPECT_EQ(c.version == 0, textHead.size() == size_t(zvBaseHeaderSize)) << c.msg; // a text only from version 1
    // Clears the slot so that the text does not reach the next case or a later test on this
    // thread.
    ClearLastConvertedException();
  }
}

// The receive steps' shortcut: a body is taken as it came exactly where the steps would leave it so (no refusal, no
// error text read, nothing decompressed), for every version, error-text flag and compression of a header.
TEST(PooledWireBody, TakenAsItCameExactlyWhereTheReceiveStepsLeaveIt) {
  zvllRegisterCompressors();
  // A body that also reads as an error-text block of two characters (either width) followed by bytes.
  const std::vector<uint8_t> body = {2, 0, 0, 0, 'a', 0, 'b', 0, 1, 2, 3};
  // Counts the combinations that take the shortcut. Without the check at the end, the test would
  // also pass if both sides of the comparison were false throughout.
  int shortcuts = 0;
  for (uint8_t version = 0; version <= 3; ++version)
    for (const bool text : {false, true})
      for (const bool unicode : {false, true})
        for (const uint8_t compress : {uint8_t(0), uint8_t(1)})
          for (const uint32_t uncompressed : {0u, 5u}) {
            // The loops give 4 * 2 * 2 * 2 * 2 = 64 headers over the same eleven bytes. Read as an
            // error-text block, the leading count of 2 takes 4 + 2 bytes in the narrow form and
            // leaves five, or 4 + 4 in the wide form and leaves three, so the block itself is well
            // formed either way.
            TzvBaseHeader h;
            h.bhVersion = version;
            h.bhFlags = static_cast<TzvMessageHeaderFlags>(
                (text ? zvMhf(TzvMessageHeaderFlag::mhfErrorMessage) : 0) |
                (unicode ? zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode) : 0));
            h.bhErrorCode = 9990;
            h.bhCompressType = compress;
            h.bhUncompressedSize = uncompressed;
            // Names a failing combination in loop order: "2/1/0/1/5" is version 2, text flag set,
            // not unicode, compress type 1, uncompressed size 5.
            const std::string name = std::to_string(version) + "/" + std::to_string(text) + "/" +
                                     std::to_string(unicode) + "/" + std::to_string(compress) + "/" +
                                     std::to_string(uncompressed);
            TzvReceivedMessage msg;
            TzvResult refused = 0;
            bool raised = false;
            // The receive steps can refuse in two ways, by a nonzero result or by an exception.
            // Both count as not taken as it came.
            try {
              refused = zvReceiveWireBody(h, body.data(), static_cast<int32_t>(body.size()), 1u << 20, msg);
            } catch (const EzvPooledTransportException&) {
              raised = true;
            }
            // The pointer is compared, not the content: a skipped text block would move it forward
            // and a decompressed body would lie elsewhere. The flag check comes on top because
            // error text may be read without the result or an exception telling of it.
            const bool asItCame = !raised && refused == 0 && !msg.rmHasErrorText &&
                                  msg.rmBody == body.data() && msg.rmBodyLen == static_cast<int32_t>(body.size());
            EXPECT_EQ(asItCame, zvWireBodyAsItCame(h)) << name;
            shortcuts += zvWireBodyAsItCame(h) ? 1 : 0;
          }
  EXPECT_GT(shortcuts, 0);
  zvllUnregisterCompressors();
}

// A body that cannot be restored to exactly its declared size raises 15498, whether the
// compressor, the declared size or the data is at fault.
TEST(PooledCompression, UnknownCompressorOversizeAndDamagedBodiesRaise15498) {
  zvllRegisterCompressors();
  const auto text = zvClientCompressible(4000);
  TzvCompressedBody out;
  zvCompressBody(1, 512, text.data(), 4000, out);
  // The cases below need a body that really was compressed; a plain one would make the wrong sizes
  // and the damaged byte meaningless.
  ASSERT_NE(0u, out.cbUncompressedSize);
  std::vector<uint8_t> damaged(static_cast<const uint8_t*>(out.cbData),
                               static_cast<const uint8_t*>(out.cbData) + out.cbLength);
  // XOR with a nonzero value is certain to change the byte, and the length stays the same, so this
  // case differs from a good body in content alone.
  damaged[damaged.size() / 2] ^= 0x5A;
  struct TCase {
    uint8_t type;
    // The size the header declares. The true one is 4000, so 3999 and 4001 miss it by one on
    // either side, and 5000000 exceeds the limit of 1u << 20, which is 1048576.
    uint32_t size;
    const void* data;
    int32_t len;
    const char16_t* text;
  } cases[] = {
      {200, 4000, out.cbData, out.cbLength, u"Unknown CompressType \"200\""},
      {1, 3999, out.cbData, out.cbLength, nullptr}, // decompresses to more than declared
      {1, 4001, out.cbData, out.cbLength, nullptr}, // to less
      {1, 4000, damaged.data(), static_cast<int32_t>(damaged.size()), nullptr},
      {1, 5000000, out.cbData, out.cbLength, nullptr}, // above the message size limit
  };
  for (const TCase& c : cases) {
    TzvBaseHeader h;
    h.bhVersion = 2;
    h.bhCompressType = c.type;
    h.bhUncompressedSize = c.size;
    TzvReceivedMessage msg;
    try {
      zvReceiveWireBody(h, c.data, c.len, 1u << 20, msg);
      ADD_FAILURE() << "accepted " << int(c.type) << " " << c.size;
    } catch (const EzvPooledTransportException& e) {
      EXPECT_EQ(15498, e.ErrorCode()) << c.size;
      // The text is compared for the unknown compressor alone; the other cases leave it null and
      // check just the code.
      if (c.text != nullptr) {
        EXPECT_NE(TzvString::npos, e.Message().find(c.text)) << zvStringToUtf8(e.Message());
      }
    }
  }
  zvllUnregisterCompressors();
}

TEST_F(TzvPooledClient, RequestsTravelCompressedAndRepliesUseTheRequestsCompressor) {
  Server->SetCompressType(1); // the server's own setting does not decide replies
  // The echo returns the request's own bytes, so a round trip that compares equal shows that the
  // handler saw the body decompressed.
  Handler->OnProcess = [](TzvDataMessage* m) {
    std::vector<uint8_t> echo(static_cast<const uint8_t*>(m->dmData),
                              static_cast<const uint8_t*>(m->dmData) + m->dmDataLen);
    TzvBaseTransport::Reply(m->dmMsg, 0, echo.data(), static_cast<int32_t>(echo.size()));
  };
  int fd = Raw();
  TzvTransportID handle = Register(fd, 2);
  TzvSessionID session = AddSession(handle, 55);
  const auto body = zvClientCompressible(600);
  for (uint8_t type : {uint8_t(0), uint8_t(1), uint8_t(11)}) {
    TzvBaseHeader h = Header(zvmtRequest, handle, session, 2, 12);
    // The body is sent plain here and the header just names a compressor. That is enough to have
    // the reply compressed with it, so a request too small to compress can still get a compressed
    // answer.
    h.bhCompressType = type;
    TzvPtfAnswer a = Exchange(fd, Encode(h, body.data(), body.size()));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0, a.h.bhErrorCode);
    if (type == 0) {
      EXPECT_EQ(0u, a.h.bhUncompressedSize) << "a request without compressor gets a plain reply";
      EXPECT_EQ(600u, a.rest.size());
    } else {
      EXPECT_EQ(600u, a.h.bhUncompressedSize);
      EXPECT_EQ(type, a.h.bhCompressType);
      EXPECT_LT(a.rest.size(), 600u);
    }
  }
  // Through the client transport: compressed both ways, delivered decompressed.
  Client->SetCompressType(11);
  // Activation registers the client with the server, and it has to come before AddSession, which
  // needs the handle that TransportID then returns.
  Client->SetActive(true);
  TzvClientReplyRecord r;
  const auto big = zvClientCompressible(5000);
  // The client's own session: the server refuses unknown sessions, so log a session in for the client's handle.
  TzvSessionID clientSession = AddSession(Client->TransportID(), 77);
  // The callback has run by the time Request returns, so the record can be checked without
  // waiting.
  EXPECT_EQ(0, Client->Request(0, clientSession, 0, 44, 1000, big.data(), 5000, zvClientRecordReply, &r));
  ASSERT_EQ(1, r.calls.load());
  EXPECT_EQ(0u, r.code);
  EXPECT_EQ(44u, r.msgID);
  EXPECT_EQ(big, r.data);
}

// Maps reply 45 onto request 44, as the protocol layer maps compatible ids.
static void zvClientFixFortyFive(TzvMsgID aRequestMsgID, TzvMsgID& aReplyMsgID) noexcept {
  // The request's id comes by value and the reply's by reference, so the hook can change the
  // latter alone. Pairs other than 44 and 45 are left as they are.
  if (aRequestMsgID == 44 && aReplyMsgID == 45) aReplyMsgID = 44;
}

TEST_F(TzvPooledClient, RepliesPassTheReplyIdFixUpHookWithTheRequestsId) {
  // Each reply carries the request's id plus one: request 44 is answered as 45, which the hook
  // maps back, and request 50 as 51, which it does not know.
  Handler->OnProcess = [](TzvDataMessage* m) { TzvBaseTransport::Reply(m->dmMsg + 1, 0, nullptr, 0); };
  Client->SetActive(true);
  TzvSessionID clientSession = AddSession(Client->TransportID(), 77);
  TzvClientReplyRecord plain;
  EXPECT_EQ(0, Client->Request(0, clientSession, 0, 44, 1000, nullptr, 0, zvClientRecordReply, &plain));
  ASSERT_EQ(1, plain.calls.load());
  EXPECT_EQ(45u, plain.msgID) << "the default hook leaves the reply id alone";
  zvSetFixCompatibleMsgIDHook(&zvClientFixFortyFive);
  TzvClientReplyRecord fixed;
  // The results are kept and checked after the hook is taken out again. An ASSERT that ended the
  // test earlier would leave the hook in place for the tests that follow.
  const TzvResult r = Client->Request(0, clientSession, 0, 44, 1000, nullptr, 0, zvClientRecordReply, &fixed);
  TzvClientReplyRecord other;
  const TzvResult r2 = Client->Request(0, clientSession, 0, 50, 1000, nullptr, 0, zvClientRecordReply, &other);
  zvSetFixCompatibleMsgIDHook(nullptr);
  EXPECT_EQ(0, r);
  EXPECT_EQ(0, r2);
  ASSERT_EQ(1, fixed.calls.load());
  EXPECT_EQ(44u, fixed.msgID);
  ASSERT_EQ(1, other.calls.load());
  EXPECT_EQ(51u, other.msgID) << "ids the hook does not map pass unchanged";
}

TEST_F(TzvPooledClient, UndecodableBodiesAreDroppedAndTheConnectionClosed) {
  std::atomic<int> calls{0};
  Handler->OnProcess = [&](TzvDataMessage*) { ++calls; };
  // Type 200 has no compressor, while type 1 has one but gets bytes it did not produce. Both end
  // the connection, so each round needs a new one with its own registration and session.
  for (uint8_t type : {uint8_t(200), uint8_t(1)}) {
    int fd = Raw();
    TzvTransportID handle = Register(fd, 2);
    TzvSessionID session = AddSession(handle, 55);
    TzvBaseHeader h = Header(zvmtRequest, handle, session, 2, 12);
    h.bhCompressType = type;
    h.bhUncompressedSize = 100;
    // Written without waiting for an answer, since none is due. The failing read below is what
    // shows that the server closed its end.
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, Encode(h, "not compressed data", 19)));
    TzvBaseHeader answer;
    std::vector<uint8_t> rest;
    EXPECT_FALSE(zvSocketPairReadMessage(fd, answer, rest)) << "closed without an answer";
  }
  EXPECT_EQ(0, calls.load());
}

TEST_F(TzvPooledClient, ErrorTextReachesTheWaitingCallersThread) {
  Handler->OnProcess = [](TzvDataMessage*) { throw EzvBaseException(zvrcInvalidParameter, TzvString(u"why it failed")); };
  Client->SetActive(true);
  TzvSessionID session = AddSession(Client->TransportID(), 77);
  TzvClientReplyRecord r;
  // Empties this thread's slot first, so that the text found in the record can have come with the
  // reply alone.
  SetLastConvertedException(0, TzvString());
  Client->Request(0, session, 0, 5, 1000, nullptr, 0, zvClientRecordReply, &r);
  ASSERT_EQ(1, r.calls.load());
  EXPECT_EQ(9986u, r.code);
  EXPECT_EQ(9986, r.lastCode);
  EXPECT_NE(TzvString::npos, r.lastText.find(u"why it failed"));
  // The next reply without a block clears it.
  Handler->OnProcess = [](TzvDataMessage* m) { TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0); };
  // The same record is used again, so an empty text here means that the second delivery replaced
  // the first one's text.
  Client->Request(0, session, 0, 6, 1000, nullptr, 0, zvClientRecordReply, &r);
  EXPECT_EQ(0, r.lastCode);
  EXPECT_TRUE(r.lastText.empty());
}

TEST_F(TzvPooledClient, ReplyWithAnOverrunningErrorCountOrOfAnotherTypeGives11276) {
  // The replies are handed straight to btDeliverReply, which allows malformed ones that the
  // server's own writer would not send.
  TzvClientReplyRecord r;
  TzvBaseHeader h = Header(zvmtReply, 0, 0, 2, 9);
  h.bhErrorCode = 9986;
  h.bhFlags = zvMhf(TzvMessageHeaderFlag::mhfErrorMessage) | zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode);
  // Four bytes of count and two of text. The count of 2 in the wide form would need 4 + 2 * 2 = 8
  // bytes, so the block overruns the six that are there.
  uint8_t block[6];
  zvWriteUInt32LE(block, 2); // two characters need four bytes, two are there
  Client->btDeliverReply(h, block, 6, zvClientRecordReply, &r);
  EXPECT_EQ(11276u, r.code);
  for (uint8_t type : {zvmtTransportError, zvmtRequest, zvmtRegisterTransportReply}) {
    TzvBaseHeader other = Header(type, 0, 0, 2, 9);
    Client->btDeliverReply(other, nullptr, 0, zvClientRecordReply, &r);
    EXPECT_EQ(11276u, r.code) << int(type);
  }
  // One delivery with the bad count and three with wrong types: a refused reply still runs the
  // callback, once per delivery, so a caller is told of the failure.
  EXPECT_EQ(4, r.calls.load());
  // End to end: a server that is not started answers 255, which the waiting caller receives as 11276.
  Client->SetActive(true);
  // The client has registered before the server is marked as not started, so the refusal meets the
  // request and not the registration. The flag is put back before the check, so that the fixture
  // is left as it was.
  Server->btServerStarted.store(false);
  Client->Request(0, 1, 0, 5, 1000, nullptr, 0, zvClientRecordReply, &r);
  Server->btServerStarted.store(true);
  EXPECT_EQ(11276u, r.code);
}

TEST_F(TzvPooledClient, ConnectionsAreReusedLastInFirstOut) {
  Client->SetActive(true);
  // Activation leaves the connection it registered with idle in the pool. The first
  // btGetConnection below can take that one, and the second has to open another.
  ASSERT_EQ(1, Client->IdleConnectionCount());
  TzvBaseClientConnection* c1 = Client->btGetConnection();
  TzvBaseClientConnection* c2 = Client->btGetConnection();
  EXPECT_NE(c1, c2);
  // Deactivate hands a connection back to the pool. c2 goes back last and must therefore come out
  // first, with c1 after it.
  c1->Deactivate();
  c2->Deactivate();
  EXPECT_EQ(c2, Client->btGetConnection());
  EXPECT_EQ(c1, Client->btGetConnection());
  c1->Deactivate();
  c2->Deactivate();
  EXPECT_EQ(2, Client->ClientConnectionCount());
  TzvBaseRemoteTransport* rt = nullptr;
  // A successful lookup returns the registration locked, so it must be matched by the Unlock
  // below.
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(Client->TransportID(), rt));
  EXPECT_EQ(2, rt->ConnectionCount()) << "the second connection attached to the one registration";
  rt->Unlock();
}

TEST_F(TzvPooledClient, TwoThreadsOnAnUnregisteredClientRegisterOnce) {
  // Not started: the first btGetConnection registers.
  for (int round = 0; round < 5; ++round) {
    // Each round starts with a new client that has no registration, and five rounds give the two
    // threads several chances to meet in the registering step.
    TzvFreeGuard<TzvSocketPairTransport> client(new TzvSocketPairTransport());
    client->Peer = Server.Get();
    TzvBaseClientConnection* got[2] = {nullptr, nullptr};
    // Each thread writes its own array element, and both are joined before the elements are read,
    // so no lock is needed.
    std::thread a([&] { got[0] = client->btGetConnection(); });
    std::thread b([&] { got[1] = client->btGetConnection(); });
    a.join();
    b.join();
    ASSERT_NE(nullptr, got[0]);
    ASSERT_NE(nullptr, got[1]);
    TzvBaseRemoteTransport* rt = nullptr;
    ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(client->TransportID(), rt));
    EXPECT_EQ(2, rt->ConnectionCount()) << "one registered, the other attached";
    rt->Unlock();
    EXPECT_EQ(1, Server->RemoteTransportCount());
    // Freed instead of handed back to the pool: an idle connection would still hold the
    // registration on the server.
    got[0]->Free();
    got[1]->Free();
    // Without sessions the registration goes with its last connection.
    for (int i = 0; i < 2000 && Server->RemoteTransportCount() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The server drops the registration some time after the connections close, so the loop above
    // polls for up to 2000 * 5 ms, about 10 seconds. The count must be 0 here, as the next round
    // expects to find exactly one registration.
    ASSERT_EQ(0, Server->RemoteTransportCount());
  }
}

TEST_F(TzvPooledClient, AFailedConnectRetriesOnceThenTheTransportIsFailedUntilStopped) {
  // The waits between attempts are noted in Waits instead of being slept, so the test runs fast
  // and can check their lengths.
  Client->SleepsAreRecordedOnly = true;
  // One failure: retried after 100 ms.
  Client->FailConnects = 1;
  Client->SetActive(true);
  // One failed attempt and the successful retry make two connects.
  EXPECT_EQ(2, Client->Connects.load());
  {
    // The list of waits is guarded by this lock, so it is held while reading.
    std::lock_guard<std::mutex> guard(Client->WaitLock);
    EXPECT_EQ(std::vector<uint32_t>{100}, Client->Waits);
  }
  // Registered, two failures: 11276, and the transport refuses until it is stopped.
  TzvBaseClientConnection* busy = Client->btGetConnection();
  // The one pooled connection is held as busy, so the next call has to connect. Two failures use
  // up the first attempt and its single retry.
  Client->FailConnects = 2;
  try {
    Client->btGetConnection();
    ADD_FAILURE() << "connected";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(11276, e.ErrorCode());
  }
  busy->Deactivate();
  EXPECT_TRUE(Client->Failed());
  EXPECT_FALSE(Client->IsConnected());
  TzvClientReplyRecord r;
  // A failed transport reports the error both as the result and through the callback, so a caller
  // may rely on either. The post below gives 0 instead and raises nothing.
  EXPECT_EQ(11276, Client->Request(0, 1, 0, 5, 1000, nullptr, 0, zvClientRecordReply, &r));
  EXPECT_EQ(11276u, r.code);
  EXPECT_EQ(0, Client->Post(0, 1, 0, 5, nullptr, 0, 1000)) << "posts do nothing";
  // Stopping clears the failed state and the registration together; the client would have to
  // register anew to be used again.
  Client->SetActive(false);
  EXPECT_FALSE(Client->Failed());
  EXPECT_EQ(0u, Client->TransportID());

  // Never registered, two failures: 11278.
  TzvFreeGuard<TzvSocketPairTransport> fresh(new TzvSocketPairTransport());
  fresh->Peer = Server.Get();
  fresh->SleepsAreRecordedOnly = true;
  // The same two failures give a different code here, because this client was never registered:
  // 11278 instead of 11276. The transport counts as failed in both cases.
  fresh->FailConnects = 2;
  try {
    fresh->btGetConnection();
    ADD_FAILURE() << "connected";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(11278, e.ErrorCode());
  }
  EXPECT_TRUE(fresh->Failed());
}

TEST_F(TzvPooledClient, SendModeRefusesAForeignTransportID) {
  Client->SetActive(true);
  TzvClientReplyRecord r;
  // The client's other requests pass 0 as the transport ID; 5 names a registration that is not its
  // own. A request reports 9990 by result and callback, while a post, which has no callback,
  // raises it.
  EXPECT_EQ(9990, Client->Request(5, 1, 0, 5, 1000, nullptr, 0, zvClientRecordReply, &r));
  EXPECT_EQ(9990u, r.code);
  try {
    Client->Post(5, 1, 0, 5, nullptr, 0, 1000);
    ADD_FAILURE() << "posted";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(9990, e.ErrorCode());
  }
}

TEST_F(TzvPooledClient, ReceivedRequestsAreLoggedWithTheHeaderLines) {
  // The log of a served request: the entry line and the twelve header lines.
  // (Logging needs an attached log; checked with the foundation's recording log.)
  TzvFreeGuard<TzvLoopbackLog> log(new TzvLoopbackLog());
  Server->SetEventLog(log.Get());
  Server->SetEventLogEnabled(true);
  Server->SetEventLogOptions(zvTlo(TzvTransportLogOption::zvtpLogRequests));
  Handler->OnProcess = [](TzvDataMessage* m) { TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0); };
  int fd = Raw();
  TzvTransportID handle = Register(fd, 2);
  TzvSessionID session = AddSession(handle, 55);
  // The message ID 0x1234 is 4660 in decimal. The log shows both forms, so the line checked below
  // reads [4660/1234].
  TzvBaseHeader h = Header(zvmtRequest, handle, session, 2, 0x1234);
  // Waiting for the answer makes sure that the request has been served before the log entries are
  // read.
  ASSERT_TRUE(Exchange(fd, Encode(h, "abc", 3)).ok);
  bool found = false;
  for (const auto& e : log->Entries()) {
    // The entry must begin with this text; other entries the server may have logged are passed
    // over.
    if (e.Text.find(u"RecieveRequest [") != 0) continue;
    found = true;
    EXPECT_NE(TzvString::npos, e.Text.find(u"  bhMsgID:            [4660/1234]")) << zvStringToUtf8(e.Text);
    EXPECT_NE(TzvString::npos, e.Text.find(u"  aBufferSize:        [3]"));
    EXPECT_NE(TzvString::npos, e.Text.find(u"  bhUncompressedSize: [0]"));
  }
  EXPECT_TRUE(found);
  // The server is stopped before the log is detached, because the log is freed at the end of this
  // test while the fixture's server lives longer.
  Server->SetActive(false);
  Server->SetEventLog(nullptr);
}

namespace {

// A client connection without a socket: records what is written on it.
class TzvClientRecordingConnection : public TzvBaseClientConnection {
public:
  using TzvBaseClientConnection::TzvBaseClientConnection;
  // Keeps the ids, type and code and drops the priority, compression and body, which the checks
  // below do not use.
  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority, TzvMsgID aMsgID,
               uint8_t aMsgType, uint32_t aErrorCode, uint8_t, uint32_t, const void*, int32_t) override {
    Written.push_back({aTransportID, aSessionID, aMsgID, aMsgType, aErrorCode});
  }
  // The tests hand messages directly to btDispatchMessage, so nothing has to be read and the reads
  // can stay empty.
  int32_t Read(TzvBaseHeader&, void*, int32_t) override { return 0; }
  void Read(TzvReplyCallback, void*) override {}
  void ForceDisconnect() override {}
  struct TWrite {
    TzvTransportID t;
    TzvSessionID s;
    TzvMsgID m;
    uint8_t type;
    uint32_t code;
  };
  std::vector<TWrite> Written;
};

} // namespace

TEST_F(TzvPooledClient, ServerOnlyTypesOnAClientConnectionAreAnsweredLikeUnknownTypes) {
  // No guard holds the connection: the client frees it when it is stopped at the end, so freeing
  // it here as well would free it twice.
  auto* conn = new TzvClientRecordingConnection(Client.Get());
  for (uint8_t type : {zvmtRegisterTransport, zvmtAttachConnection, zvmtCallbackConnection, zvmtReply, uint8_t(99)}) {
    // Emptied for each type, so that the count of one below belongs to this message alone.
    conn->Written.clear();
    TzvBaseHeader h = Header(type, 3, 4, 2, 5);
    Client->btDispatchMessage(conn, h, 0, nullptr);
    ASSERT_EQ(1u, conn->Written.size()) << int(type);
    EXPECT_EQ(zvmtTransportError, conn->Written[0].type);
    EXPECT_EQ(12289u, conn->Written[0].code);
    EXPECT_EQ(3u, conn->Written[0].t);
    EXPECT_EQ(4u, conn->Written[0].s);
    EXPECT_EQ(5u, conn->Written[0].m);
  }
  // A request from the server over a client connection: 0 takes bhSessionID as the engine session, any registration
  // other than 0 and 0xFFFFFFFF is refused with a reply of 9990.
  std::atomic<TzvSessionID> seen{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    seen = m->dmSessionID;
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  // The client now serves requests itself and needs a handler of its own; the fixture's handler is
  // shared for that.
  Client->SetCommandHandler(Handler.Get());
  TzvFreeGuard<TzvLoopbackLog> log(new TzvLoopbackLog());
  Client->SetEventLog(log.Get());
  Client->SetEventLogEnabled(true);
  Client->SetEventLogOptions(zvTlo(TzvTransportLogOption::zvtpLogReplies));
  Client->SetActive(true);
  conn->Written.clear();
  TzvBaseHeader h = Header(zvmtRequest, 0, 0x77, 2, 0x1234);
  // A nonzero priority, so that its log line below shows the header's value and not a default.
  h.bhThreadPriority = 3;
  Client->btDispatchMessage(conn, h, 3, "abc");
  EXPECT_EQ(0x77u, seen.load());
  ASSERT_EQ(1u, conn->Written.size());
  EXPECT_EQ(zvmtReply, conn->Written[0].type);
  EXPECT_EQ(0u, conn->Written[0].code);
  // Transport ID 5 is neither 0 nor 0xFFFFFFFF, so the message is refused. Although it is a post,
  // the refusal is written back as a reply.
  h = Header(zvmtPost, 5, 0x77, 2, 0x1234);
  Client->btDispatchMessage(conn, h, 0, nullptr);
  // The list was not emptied after the request, so the refusal is the second entry, at index 1.
  ASSERT_EQ(2u, conn->Written.size());
  EXPECT_EQ(zvmtReply, conn->Written[1].type);
  EXPECT_EQ(9990u, conn->Written[1].code);
  // The received request was logged with the header lines.
  const TzvString expected = TzvString(u"RecieveReply [") + Client->Name() + u": zvtmSend]";
  bool found = false;
  for (const auto& e : log->Entries()) {
    if (e.Text.find(u"RecieveReply [") != 0) continue;
    found = true;
    // The session ID 0x77 is logged in hexadecimal alone, as [77], while the message ID appears in
    // both forms. The length is 0 because the header was passed in directly; the three bytes of
    // "abc" show up as aBufferSize.
    const char16_t* lines[] = {u"  bhTransportID:      [0]",   u"  bhSessionID:        [77]",
                               u"  bhVersion:          [2]",   u"  bhThreadPriority:   [3]",
                               u"  bhMsgID:            [4660/1234]", u"  bhLength:           [0]",
                               u"  bhParts:            [0]",   u"  bhErrorCode:        [0/0]",
                               u"  bhMsgType:          [1]",   u"  bhCompressType:     [0]",
                               u"  bhUncompressedSize: [0]",   u"  aBufferSize:        [3]"};
    EXPECT_EQ(0u, e.Text.find(expected)) << zvStringToUtf8(e.Text);
    for (const char16_t* line : lines)
      EXPECT_NE(TzvString::npos, e.Text.find(line)) << zvStringToUtf8(TzvString(line));
    // The first matching entry belongs to the request. The refused post may have one of its own
    // with other values, so the search ends here.
    break;
  }
  EXPECT_TRUE(found);
  Client->SetActive(false); // stop frees every client connection, the recording one too
  Client->SetEventLog(nullptr);
}

TEST(PooledNetIdle, HandlerIsPerThread) {
  int calls = 0;
  // The handler holds a reference to the local count, so it must be removed from this thread's
  // slot before the test ends.
  TzvBasePooledTransport::SetNetIdle([&](TzvObject*, TzvplEventHandle) { ++calls; }, 50, 3);
  TzvNetIdleEvent handler;
  uint32_t interval = 0, mask = 0;
  ASSERT_TRUE(TzvBasePooledTransport::GetNetIdle(handler, interval, mask));
  EXPECT_EQ(50u, interval);
  EXPECT_EQ(3u, mask);
  handler(nullptr, nullptr);
  EXPECT_EQ(1, calls);
  // Starts as true, so the false checked below can have come from the other thread's call alone.
  bool other = true;
  std::thread t([&] { other = TzvBasePooledTransport::GetNetIdle(handler, interval, mask); });
  t.join();
  EXPECT_FALSE(other);
  // A null handler empties the slot, after which GetNetIdle answers false on this thread too.
  TzvBasePooledTransport::SetNetIdle(nullptr, 0, 0);
  EXPECT_FALSE(TzvBasePooledTransport::GetNetIdle(handler, interval, mask));
}
