// Shared memory on Linux: sealed buffers and their checks, eventfds, descriptor passing with cut and wrong messages,
// shared files made whole before they appear, and the robust mutex a killed holder leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/zvplCompletionQueue.h"
#include "platform/zvplSharedMemory.h"
#include "platform/zvplSharedMemoryPeerProcess.h"

namespace {

struct TzvplShmTemp {
  TzvplShmTemp() {
    const char* tmp = std::getenv("TMPDIR");
    Path = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zvplshmXXXXXX";
    if (mkdtemp(Path.data()) == nullptr) Path.clear();
  }
  ~TzvplShmTemp() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string Path;
};

} // namespace

TEST(SharedMemoryPlatform, BuffersAreSealedAndOnlyTrueBuffersPassTheCheck) {
  const int fd = zvplCreateSharedBuffer();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, zvplCheckSharedBuffer(fd));
  // Neither shrinking nor growing is possible any more.
  EXPECT_NE(0, ftruncate(fd, 4096));
  EXPECT_NE(0, ftruncate(fd, 1 << 20));
  uint8_t* view = zvplMapSharedBuffer(fd);
  ASSERT_NE(nullptr, view);
  view[65535] = 7;
  zvplUnmapSharedBuffer(view);

  // Not sealed, the wrong size, a plain file, an eventfd.
  const int loose = memfd_create("loose", MFD_CLOEXEC);
  ASSERT_EQ(0, ftruncate(loose, 65536));
  EXPECT_EQ(EINVAL, zvplCheckSharedBuffer(loose));
  const int small = memfd_create("small", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(0, ftruncate(small, 4096));
  ASSERT_EQ(0, fcntl(small, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW));
  EXPECT_EQ(EINVAL, zvplCheckSharedBuffer(small));
  TzvplShmTemp temp;
  const std::string file = temp.Path + "/plain";
  const int plain = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(0, ftruncate(plain, 65536));
  EXPECT_EQ(EINVAL, zvplCheckSharedBuffer(plain));
  const int event = zvplCreateEventFd();
  EXPECT_EQ(EINVAL, zvplCheckSharedBuffer(event));
  EXPECT_EQ(0, zvplCheckEventFd(event));
  EXPECT_EQ(EINVAL, zvplCheckEventFd(fd));
  EXPECT_EQ(EINVAL, zvplCheckEventFd(plain));

  EXPECT_FALSE(zvplConsumeEventFd(event));
  zvplSignalEventFd(event);
  zvplSignalEventFd(event);
  EXPECT_TRUE(zvplConsumeEventFd(event));
  EXPECT_FALSE(zvplConsumeEventFd(event)) << "one read takes every signal";
  for (int f : {fd, loose, small, plain, event})
    close(f);
}

TEST(SharedMemoryPlatform, DescriptorsTravelAndCutMessagesCloseWhatCame) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv));
  const int buffer = zvplCreateSharedBuffer();
  const int event = zvplCreateEventFd();
  const int fds[2] = {buffer, event};
  ASSERT_EQ(0, zvplSendDescriptors(sv[0], "abcd", 4, fds, 2));
  char data[16] = {};
  size_t len = 0;
  std::vector<int> got;
  ASSERT_EQ(0, zvplReceiveDescriptors(sv[1], data, sizeof data, len, got, 1000));
  EXPECT_EQ(4u, len);
  EXPECT_EQ(0, std::memcmp(data, "abcd", 4));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(0, zvplCheckSharedBuffer(got[0]));
  EXPECT_EQ(0, zvplCheckEventFd(got[1]));
  EXPECT_NE(0, fcntl(got[0], F_GETFD) & FD_CLOEXEC);
  zvplCloseDescriptors(got);

  // Data longer than the room: the message is refused and its descriptors closed.
  ASSERT_EQ(0, zvplSendDescriptors(sv[0], "0123456789abcdefXYZ", 19, fds, 2));
  EXPECT_EQ(EBADMSG, zvplReceiveDescriptors(sv[1], data, sizeof data, len, got, 1000));
  EXPECT_TRUE(got.empty());
  // Nothing comes: the limit; the peer closed: ECONNRESET.
  EXPECT_EQ(ETIMEDOUT, zvplReceiveDescriptors(sv[1], data, sizeof data, len, got, 20));
  close(sv[0]);
  EXPECT_EQ(ECONNRESET, zvplReceiveDescriptors(sv[1], data, sizeof data, len, got, 1000));
  close(sv[1]);
  close(buffer);
  close(event);
}

TEST(SharedMemoryPlatform, SharedFilesAppearWholeAndKeepTheirSize) {
  TzvplShmTemp temp;
  const std::string path = temp.Path + "/table";
  std::atomic<int> inits{0};
  auto init = [&](void* aData) {
    ++inits;
    std::memset(aData, 0xAB, 4096);
  };
  void* a = zvplOpenSharedFile(path, 4096, init);
  ASSERT_NE(nullptr, a);
  void* b = zvplOpenSharedFile(path, 4096, init);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1, inits.load()) << "the second open maps the file that is there";
  EXPECT_EQ(0xAB, static_cast<uint8_t*>(b)[4095]);
  static_cast<uint8_t*>(a)[10] = 1;
  EXPECT_EQ(1, static_cast<uint8_t*>(b)[10]) << "both map the same file";
  EXPECT_EQ(std::filesystem::perms(0660), std::filesystem::status(path).permissions() & std::filesystem::perms::all);
  // No temporary file is left, and a file of another size is refused rather than mapped.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(temp.Path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(1u, entries);
  EXPECT_EQ(nullptr, zvplOpenSharedFile(path, 8192, init));
  EXPECT_EQ(EINVAL, errno);
  zvplCloseSharedFile(a, 4096);
  zvplCloseSharedFile(b, 4096);
}

TEST(SharedMemoryPlatform, RobustMutexIsReentrantTimesOutAndIsTakenFromAKilledHolder) {
  TzvplShmTemp temp;
  const std::string path = temp.Path + "/mutex";
  auto* m = static_cast<pthread_mutex_t*>(zvplOpenSharedFile(path, zvplRobustMutexFileSize, [](void* aData) {
    zvplInitRobustMutex(static_cast<pthread_mutex_t*>(aData));
  }));
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(0, zvplLockRobustMutex(m, 1000));
  ASSERT_EQ(0, zvplLockRobustMutex(m, 1000)) << "re-entrant for its thread";
  std::atomic<int> other{-1};
  std::thread([&] { other = zvplLockRobustMutex(m, 50); }).join();
  EXPECT_EQ(ETIMEDOUT, other.load());
  EXPECT_EQ(0, zvplUnlockRobustMutex(m));
  EXPECT_EQ(0, zvplUnlockRobustMutex(m));

  // Another process takes it and is killed while holding it: the next lock takes it over.
  TzvSharedMemoryPeerProcess peer;
  ASSERT_TRUE(peer.Start({"lock", path}));
  ASSERT_EQ("locked", peer.Line());
  std::thread([&] { other = zvplLockRobustMutex(m, 50); }).join();
  EXPECT_EQ(ETIMEDOUT, other.load()) << "held by the live peer";
  peer.Kill();
  ASSERT_EQ(0, zvplLockRobustMutex(m, 10000));
  EXPECT_EQ(0, zvplUnlockRobustMutex(m));
  std::thread([&] {
    other = zvplLockRobustMutex(m, 1000);
    if (other == 0) zvplUnlockRobustMutex(m);
  }).join();
  EXPECT_EQ(0, other.load()) << "consistent again for everybody";
  zvplCloseSharedFile(m, zvplRobustMutexFileSize);
}

// The completion queue's readiness watch: an eventfd armed without a buffer completes once it is readable, and the
// queue reads nothing from it.
TEST(SharedMemoryPlatform, CompletionQueueWatchesReadinessWithoutReading) {
  TzvplCompletionQueue q;
  const int event = zvplCreateEventFd();
  ASSERT_EQ(0, q.Register(event, 77));
  ASSERT_EQ(0, q.Receive(event, nullptr, 0));
  TzvplCompletion c;
  EXPECT_FALSE(q.Take(c, 0)) << "nothing ready yet";
  zvplSignalEventFd(event);
  ASSERT_TRUE(q.Take(c, 10000));
  EXPECT_EQ(77u, c.cKey);
  EXPECT_EQ(0u, c.cBytes);
  EXPECT_EQ(0, c.cError);
  EXPECT_EQ(nullptr, c.cPayload);
  EXPECT_TRUE(zvplConsumeEventFd(event)) << "the signal is still there for the owner";
  // Ready when armed: completes at once; a pending watch is cancelled by Unregister.
  zvplSignalEventFd(event);
  ASSERT_EQ(0, q.Receive(event, nullptr, 0));
  ASSERT_TRUE(q.Take(c, 10000));
  EXPECT_EQ(0, c.cError);
  EXPECT_TRUE(zvplConsumeEventFd(event));
  ASSERT_EQ(0, q.Receive(event, nullptr, 0));
  EXPECT_TRUE(q.Unregister(event));
  ASSERT_TRUE(q.Take(c, 10000));
  EXPECT_EQ(ECANCELED, c.cError);
  close(event);
}
