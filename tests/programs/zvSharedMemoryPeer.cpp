// The other process of the shared-memory tests, which the tests kill with SIGKILL. It prints one line when it is in
// place and then waits until it is killed.
//   zvSharedMemoryPeer channel <fd>       takes a channel's four descriptors from the socket <fd> and holds them
//   zvSharedMemoryPeer lock <mutex file>  takes the directory's robust mutex and holds it
//   zvSharedMemoryPeer client <socket>    connects to a server's rendezvous socket, exchanges the channels, registers
//                                         (type 10) and prints "registered <handle>"
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/zvplSharedMemory.h"

namespace {

[[noreturn]] void zvSmPeerHold(const char* aLine) {
  std::printf("%s\n", aLine);
  std::fflush(stdout);
  for (;;)
    pause();
}

int zvSmPeerFail(const char* aWhat) {
  std::fprintf(stderr, "zvSharedMemoryPeer: %s\n", aWhat);
  return 2;
}

uint32_t zvSmPeerRead32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void zvSmPeerWrite32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

// Waits (up to 10 s) for an eventfd to become set and consumes it.
bool zvSmPeerWait(int aFd) {
  for (int i = 0; i < 10000; ++i) {
    if (zvplConsumeEventFd(aFd)) return true;
    usleep(1000);
  }
  return false;
}

int zvSmPeerClient(const char* aPath) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, aPath, sizeof a.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return zvSmPeerFail("connect");
  // Its receiving channel: buffer, writer ready, reader ready, disconnected.
  int mine[4] = {zvplCreateSharedBuffer(), zvplCreateEventFd(), zvplCreateEventFd(), zvplCreateEventFd()};
  uint8_t* in = zvplMapSharedBuffer(mine[0]);
  if (in == nullptr) return zvSmPeerFail("channel");
  zvplSignalEventFd(mine[2]); // the reader hands the empty buffer to the writer
  uint8_t record[8] = {'Z', 'V', 'S', 'M', 1, 0, 0, 0};
  if (zvplSendDescriptors(fd, record, sizeof record, mine, 4) != 0) return zvSmPeerFail("announce");
  size_t len = 0;
  std::vector<int> theirs;
  if (zvplReceiveDescriptors(fd, record, sizeof record, len, theirs, 10000) != 0 || theirs.size() != 4)
    return zvSmPeerFail("handshake");
  uint8_t* out = zvplMapSharedBuffer(theirs[0]);
  if (out == nullptr || !zvSmPeerWait(theirs[2])) return zvSmPeerFail("server channel");
  // A registration: header (32 bytes) and the heartbeat interval 0.
  std::memset(out, 0, 36);
  out[8] = 2;                    // bhVersion
  zvSmPeerWrite32(out + 16, 36); // bhLength
  zvSmPeerWrite32(out + 20, 1);  // bhParts
  out[26] = 10;                  // bhMsgType
  zvplSignalEventFd(theirs[1]);
  if (!zvSmPeerWait(mine[1])) return zvSmPeerFail("reply");
  char line[64];
  std::snprintf(line, sizeof line, "registered %u", zvSmPeerRead32(in));
  zvSmPeerHold(line);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) return zvSmPeerFail("usage: channel <fd> | lock <mutex file> | client <socket>");
  const std::string mode = argv[1];
  if (mode == "channel") {
    uint8_t record[16];
    size_t len = 0;
    std::vector<int> fds;
    if (zvplReceiveDescriptors(std::atoi(argv[2]), record, sizeof record, len, fds, 10000) != 0 || fds.size() != 4)
      return zvSmPeerFail("no channel");
    zvSmPeerHold("ready");
  }
  if (mode == "lock") {
    void* m = zvplOpenSharedFile(argv[2], zvplRobustMutexFileSize, nullptr);
    if (m == nullptr || zvplLockRobustMutex(static_cast<pthread_mutex_t*>(m), 10000) != 0) return zvSmPeerFail("lock");
    zvSmPeerHold("locked");
  }
  if (mode == "client") return zvSmPeerClient(argv[2]);
  return zvSmPeerFail("unknown mode");
}
