// Shared-memory channels: the hand-over between a receiving and a sending end, the writer's limit, disconnects on
// either side and by a killed peer process, fill framing of whole messages, hostile fills and hostile descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvtmSharedMemoryTransport.h"
#include "platform/zvplSharedMemory.h"
#include "platform/zvplSharedMemoryPeerProcess.h"

namespace {

// A sending end on the channel of aServer, over duplicates of its descriptors (as a peer would receive them).
TzvSharedMemoryClient* zvtmctSender(TzvSharedMemoryServer& aServer, bool aDisconnectOnDestroy = true) {
  const TzvSharedMemoryHandles h = aServer.Handles();
  return new TzvSharedMemoryClient(TzvSharedMemoryHandles{fcntl(h.Buffer, F_DUPFD_CLOEXEC, 0),
                                                          fcntl(h.WriterReady, F_DUPFD_CLOEXEC, 0),
                                                          fcntl(h.ReaderReady, F_DUPFD_CLOEXEC, 0),
                                                          fcntl(h.Disconnected, F_DUPFD_CLOEXEC, 0)},
                                   aDisconnectOnDestroy);
}

struct TzvtmctFree {
  void operator()(TzvObject* aObject) const { aObject->Free(); }
};
using TzvtmctServerPtr = std::unique_ptr<TzvSharedMemoryServer, TzvtmctFree>;
using TzvtmctClientPtr = std::unique_ptr<TzvSharedMemoryClient, TzvtmctFree>;

// A message header of the given length and part count in the first 32 bytes of aFill.
void zvtmctHeader(uint8_t* aFill, uint32_t aLength, uint32_t aParts) {
  TzvBaseHeader h;
  h.bhMsgType = zvmtRequest;
  h.bhVersion = 2;
  h.bhLength = aLength;
  h.bhParts = aParts;
  zvEncodeBaseHeader(h, aFill);
}

template <class F> TzvString zvtmctMessageOf(F aCall) {
  try {
    aCall();
  } catch (const Exception& e) {
    return TzvString(e.ClassName()) + u": " + e.Message();
  }
  return u"no exception";
}

} // namespace

TEST(TzvSharedMemoryChannelTest, FillsAreHandedOverAndBack) {
  TzvtmctServerPtr reader(new TzvSharedMemoryServer());
  TzvtmctClientPtr writer(zvtmctSender(*reader));
  // The reader starts by handing the buffer to the writer.
  uint8_t* view = writer->Write();
  std::memcpy(view, "first", 5);
  // Writing again before Unlock: the end holds the buffer already.
  const TzvString locked = zvtmctMessageOf([&] { writer->Write(); });
  EXPECT_EQ(0u, locked.find(u"EzvSharedMemoryLocked: ")) << zvStringToUtf8(locked);
  EXPECT_NE(TzvString::npos, locked.find(u"SharedMemory is locked")) << zvStringToUtf8(locked);
  writer->Unlock();
  writer->Unlock(); // an unlocked end: nothing
  const uint8_t* got = reader->Read(false, 10000);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(0, std::memcmp(got, "first", 5));
  EXPECT_FALSE(reader->Unlocked()) << "the reader holds the fill until its next Read";
  // The writer waits until the reader's next Read hands the buffer back.
  writer->HandOverTimeout = 10000;
  std::thread second([&] { writer->WriteBuffer("second", 6); });
  got = reader->Read(false, 10000);
  second.join();
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(0, std::memcmp(got, "second", 6));

  // A message of three fills arrives whole and in order, each fill handed back before the next is awaited.
  std::vector<uint8_t> body(2 * 65536 + 100);
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = uint8_t(i * 7 + i / 65536);
  std::thread sender([&] {
    std::vector<uint8_t> head(zvBaseHeaderSize);
    TzvBaseHeader h;
    h.bhMsgType = zvmtRequest;
    zvEncodeBaseHeader(h, head.data());
    zvSharedMemoryWriteMessage(*writer, head, body.data(), uint32_t(body.size()));
  });
  TzvSharedMemoryAssembler in;
  ASSERT_TRUE(zvSharedMemoryReadMessage(*reader, in, false, 10000, true, 1u << 20));
  sender.join();
  EXPECT_EQ(3u, in.Header().bhParts);
  ASSERT_EQ(body.size() + zvBaseHeaderSize, in.Length());
  EXPECT_EQ(0, std::memcmp(in.Data() + zvBaseHeaderSize, body.data(), body.size()));
  EXPECT_TRUE(reader->Unlocked()) << "the last fill was handed back";
}

TEST(TzvSharedMemoryChannelTest, AWriterNotHandedBackInTimeDisconnectsBothEnds) {
  TzvtmctServerPtr reader(new TzvSharedMemoryServer());
  TzvtmctClientPtr writer(zvtmctSender(*reader));
  writer->HandOverTimeout = 30; // the 5,000 ms limit, shortened
  writer->WriteBuffer("x", 1);
  const TzvString disconnected = u"EzvSharedMemoryDisconnected: SharedMemory has been disconnected";
  EXPECT_EQ(disconnected, zvtmctMessageOf([&] { writer->Write(); })) << "the reader never read";
  EXPECT_TRUE(writer->Disconnected());
  EXPECT_EQ(1, writer->DisconnectCount());
  // Every operation of a disconnected end is refused; Disconnect runs once.
  EXPECT_EQ(disconnected, zvtmctMessageOf([&] { writer->Write(); }));
  EXPECT_EQ(disconnected, zvtmctMessageOf([&] { writer->Unlock(); }));
  EXPECT_EQ(disconnected, zvtmctMessageOf([&] { writer->WriteBuffer("y", 1); }));
  writer->Disconnect();
  EXPECT_EQ(1, writer->DisconnectCount());
  // The other end learns it in its next wait, even with the writer's fill pending: the disconnect wins.
  EXPECT_EQ(disconnected, zvtmctMessageOf([&] { reader->Read(false, 10000); }));
  EXPECT_TRUE(reader->Disconnected());
}

TEST(TzvSharedMemoryChannelTest, ADisconnectEndsTheOtherSidesWaitAndDestroyFollowsTheFlag) {
  TzvtmctServerPtr reader(new TzvSharedMemoryServer());
  TzvtmctClientPtr writer(zvtmctSender(*reader));
  std::atomic<int> outcome{0}; // 1 disconnected, 2 other, 3 time-out
  std::thread waiting([&] {
    try {
      outcome = reader->Read(false, 10000, false) == nullptr ? 3 : 2;
    } catch (const EzvSharedMemoryDisconnected&) {
      outcome = 1;
    } catch (...) {
      outcome = 2;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writer->Disconnect();
  waiting.join();
  EXPECT_EQ(1, outcome.load());

  // Destroying an end that does not disconnect on destroy leaves the channel connected; one that does, does not.
  TzvtmctServerPtr reader2(new TzvSharedMemoryServer());
  TzvtmctClientPtr quiet(zvtmctSender(*reader2, false));
  quiet.reset();
  EXPECT_FALSE(reader2->Disconnected());
  TzvtmctClientPtr loud(zvtmctSender(*reader2, true));
  loud.reset();
  EXPECT_TRUE(reader2->Disconnected());
}

// The writer is another process, killed while the reader waits: the wait ends at once through the hang-up of the
// linked socket, with no limit involved.
TEST(TzvSharedMemoryChannelTest, AReaderWhosePeerIsKilledIsDisconnected) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv));
  TzvtmctServerPtr reader(new TzvSharedMemoryServer());
  reader->LinkWith(sv[0]);
  TzvSharedMemoryPeerProcess peer;
  ASSERT_TRUE(peer.Start({"channel", "3"}, sv[1]));
  close(sv[1]);
  ASSERT_EQ(0, zvSharedMemorySendHandles(sv[0], zvSharedMemoryAnnounceKind, reader->Handles()));
  ASSERT_EQ("ready", peer.Line());
  std::atomic<int> outcome{0};
  std::thread waiting([&] {
    try {
      // No limit in the product; the test's limit only keeps a broken build from hanging.
      outcome = reader->Read(false, 30000, false) == nullptr ? 3 : 2;
    } catch (const EzvSharedMemoryDisconnected&) {
      outcome = 1;
    }
  });
  peer.Kill();
  waiting.join();
  EXPECT_EQ(1, outcome.load()) << "3 would be the time-out";
  close(sv[0]);
}

TEST(TzvSharedMemoryChannelTest, FillCountsAndFraming) {
  EXPECT_EQ(1u, zvSharedMemoryParts(32));
  EXPECT_EQ(1u, zvSharedMemoryParts(65536));
  EXPECT_EQ(2u, zvSharedMemoryParts(65537));
  EXPECT_EQ(3u, zvSharedMemoryParts(2 * 65536 + 1));
  // Exactly 65,536 bytes travel as one fill, 65,537 as two.
  for (uint32_t total : {65536u, 65537u}) {
    SCOPED_TRACE(total);
    TzvtmctServerPtr reader(new TzvSharedMemoryServer());
    TzvtmctClientPtr writer(zvtmctSender(*reader));
    writer->HandOverTimeout = 10000;
    std::vector<uint8_t> body(total - zvBaseHeaderSize, 0x42);
    std::thread sender([&] {
      std::vector<uint8_t> head(zvBaseHeaderSize);
      zvEncodeBaseHeader(TzvBaseHeader{}, head.data());
      zvSharedMemoryWriteMessage(*writer, head, body.data(), uint32_t(body.size()));
    });
    std::vector<TzvBaseHeader> fills;
    const uint8_t* fill = reader->Read(false, 10000);
    ASSERT_NE(nullptr, fill);
    const TzvBaseHeader h = zvDecodeBaseHeader(fill, zvBaseHeaderSize);
    EXPECT_EQ(total, h.bhLength);
    EXPECT_EQ(total == 65536 ? 1u : 2u, h.bhParts);
    if (h.bhParts == 2) {
      fill = reader->Read(false, 10000);
      ASSERT_NE(nullptr, fill);
      EXPECT_EQ(0x42, fill[0]);
    }
    reader->Unlock();
    sender.join();
    EXPECT_TRUE(writer->Unlocked());
  }
}

// Hostile first fills and part counts: each is refused before anything past the fill or the message is touched.
TEST(TzvSharedMemoryChannelTest, AssemblerRefusesFillsThatDoNotMakeTheMessage) {
  struct {
    const char* what;
    uint32_t length, parts;
    bool multi;
    uint32_t max;
    int fills;
    TzvSharedMemoryAssembler::TResult result;
  } cases[] = {
      {"one fill", 100, 1, false, 1u << 20, 1, TzvSharedMemoryAssembler::arDone},
      {"parts 0 is one fill", 32, 0, false, 1u << 20, 1, TzvSharedMemoryAssembler::arDone},
      {"one full fill", 65536, 1, false, 1u << 20, 1, TzvSharedMemoryAssembler::arDone},
      {"two fills", 65537, 2, true, 1u << 20, 2, TzvSharedMemoryAssembler::arDone},
      {"three fills", 2 * 65536 + 1, 3, true, 1u << 20, 3, TzvSharedMemoryAssembler::arDone},
      {"one fill under 32", 31, 1, false, 1u << 20, 1, TzvSharedMemoryAssembler::arFail},
      {"one fill above 65,536", 65537, 1, false, 1u << 20, 1, TzvSharedMemoryAssembler::arFail},
      {"parts 0 and a huge length", 0xFFFFFFFF, 0, true, 0xFFFFFFFF, 1, TzvSharedMemoryAssembler::arFail},
      {"parts beyond the length", 65537, 3, true, 1u << 20, 1, TzvSharedMemoryAssembler::arFail},
      {"parts short of the length", 3 * 65536, 2, true, 1u << 20, 1, TzvSharedMemoryAssembler::arFail},
      {"two parts of one fill's length", 65536, 2, true, 1u << 20, 1, TzvSharedMemoryAssembler::arFail},
      {"above MaxMessageSize", 70000, 2, true, 69999, 1, TzvSharedMemoryAssembler::arFail},
      {"several fills before registration", 70000, 2, false, 1u << 20, 1, TzvSharedMemoryAssembler::arFail},
  };
  std::vector<uint8_t> fill(65536, 0x11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TzvSharedMemoryAssembler a;
    a.Reset();
    zvtmctHeader(fill.data(), c.length, c.parts);
    auto r = a.AddFill(fill.data(), c.multi, c.max);
    for (int i = 1; i < c.fills && r == TzvSharedMemoryAssembler::arMore; ++i)
      r = a.AddFill(fill.data(), c.multi, c.max);
    EXPECT_EQ(c.result, r);
    if (r == TzvSharedMemoryAssembler::arDone) {
      EXPECT_EQ(c.length, a.Length());
    }
  }
  // A refused message leaves the reading end disconnected.
  TzvtmctServerPtr reader(new TzvSharedMemoryServer());
  TzvtmctClientPtr writer(zvtmctSender(*reader));
  zvtmctHeader(fill.data(), 20, 1);
  writer->WriteBuffer(fill.data(), 65536);
  TzvSharedMemoryAssembler in;
  EXPECT_THROW(zvSharedMemoryReadMessage(*reader, in, false, 10000, true, 1u << 20), EzvSharedMemoryDisconnected);
  EXPECT_TRUE(reader->Disconnected());
}

// Descriptors offered by a peer: only a record of the right kind with a sealed 64 KB buffer and three eventfds is
// taken; everything else is closed without a mapping.
TEST(TzvSharedMemoryChannelTest, HostileDescriptorsAreRefusedBeforeAnythingIsMapped) {
  auto loose = [] {
    const int fd = memfd_create("loose", MFD_CLOEXEC);
    if (ftruncate(fd, 65536) != 0) return -1;
    return fd;
  };
  auto small = [] {
    const int fd = memfd_create("small", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (ftruncate(fd, 65535) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) return -1;
    return fd;
  };
  auto good = [] { return zvplCreateSharedBuffer(); };
  auto event = [] { return zvplCreateEventFd(); };
  auto pipeEnd = [] {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    close(p[1]);
    return p[0];
  };
  struct TCase {
    const char* what;
    std::vector<std::function<int()>> fds;
    uint32_t kind;
    int expected;
  };
  const TCase cases[] = {
      {"a good record", {good, event, event, event}, zvSharedMemoryAnnounceKind, 0},
      {"not sealed", {loose, event, event, event}, zvSharedMemoryAnnounceKind, EPROTO},
      {"not 65,536 bytes", {small, event, event, event}, zvSharedMemoryAnnounceKind, EPROTO},
      {"an eventfd for the buffer", {event, event, event, event}, zvSharedMemoryAnnounceKind, EPROTO},
      {"a pipe for an event", {good, event, pipeEnd, event}, zvSharedMemoryAnnounceKind, EPROTO},
      {"three descriptors", {good, event, event}, zvSharedMemoryAnnounceKind, EPROTO},
      {"five descriptors", {good, event, event, event, event}, zvSharedMemoryAnnounceKind, EPROTO},
      {"no descriptors", {}, zvSharedMemoryAnnounceKind, EPROTO},
      {"the wrong kind", {good, event, event, event}, zvSharedMemoryHandshakeKind, EPROTO},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv));
    std::vector<int> fds;
    for (const auto& make : c.fds)
      fds.push_back(make());
    uint8_t record[8] = {'Z', 'V', 'S', 'M', 0, 0, 0, 0};
    record[4] = uint8_t(c.kind);
    ASSERT_EQ(0, zvplSendDescriptors(sv[0], record, sizeof record, fds.data(), fds.size()));
    zvplCloseDescriptors(fds);
    TzvSharedMemoryHandles h;
    EXPECT_EQ(c.expected, zvSharedMemoryReceiveHandles(sv[1], zvSharedMemoryAnnounceKind, 1000, h));
    if (c.expected == 0) {
      TzvtmctClientPtr end(new TzvSharedMemoryClient(h, false));
      EXPECT_NE(nullptr, end->View());
    } else {
      EXPECT_EQ(-1, h.Buffer);
    }
    close(sv[0]);
    close(sv[1]);
  }
  // A sending end over descriptors of the wrong kinds refuses them itself too.
  const TzvSharedMemoryHandles wrong{zvplCreateEventFd(), zvplCreateEventFd(), zvplCreateEventFd(), zvplCreateEventFd()};
  try {
    TzvtmctClientPtr end(new TzvSharedMemoryClient(wrong, false));
    ADD_FAILURE() << "taken";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(zvrcLostCommunication, e.ErrorCode());
  }
}
