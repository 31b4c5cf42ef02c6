// The server reader of the TCP transport fed an arbitrary byte stream in arbitrary chunks: the first input byte
// chooses whether the connection belongs to a registration, the second the chunk size (1 .. 256 bytes, 0: as much as
// the pending receive asks for); the rest is the stream. Every receive the reader arms is completed with the next
// chunk (or 0 bytes, the peer closing, at the end); a dispatched message must be whole: its body length is bhLength
// - 32 and every byte of it is readable.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "zvFuzzTarget.h"
#include "zvtwWinsockTransport.h"

namespace {

class TzvFuzzReaderTransport : public TzvIPv4Transport {
public:
  using TzvIPv4Transport::TzvIPv4Transport;
  void btDispatchMessage(TzvBaseConnection*, const TzvBaseHeader& aHeader, int32_t aDataLen,
                         const void* aData) override {
    if (aDataLen < 0 || uint32_t(aDataLen) + 32u != aHeader.bhLength) throw std::logic_error("a message cut short");
    uint32_t sum = 0;
    for (int32_t i = 0; i < aDataLen; ++i)
      sum += static_cast<const uint8_t*>(aData)[i];
    Checksum += sum;
    ++Dispatched;
  }
  uint32_t Checksum = 0;
  int Dispatched = 0;
};

class TzvFuzzReaderConnection : public TzvWinsockServerConnection {
public:
  TzvFuzzReaderConnection(TzvWinsockTransport* aTransport, int aSocket, bool aRegistered)
      : TzvWinsockServerConnection(aTransport, aSocket, sockaddr_in{}, sockaddr_in{}), fRegistered(aRegistered) {}
  uint8_t* PendingBuffer = nullptr;
  uint32_t PendingSize = 0;

protected:
  int32_t wsscArmReceive(int, uint8_t* aBuffer, uint32_t aSize) override {
    if (PendingBuffer != nullptr) throw std::logic_error("a second receive while one is pending");
    PendingBuffer = aBuffer;
    PendingSize = aSize;
    return 0;
  }
  bool wsscRegistered() override { return fRegistered; }

private:
  bool fRegistered;
};

} // namespace

ZV_FUZZ_TARGET(WireReader) {
  TzvFuzzInput in(aData, aSize);
  const bool registered = (in.Byte() & 1) != 0;
  const uint32_t chunk = in.Byte();
  const uint8_t* stream = in.Data();
  size_t left = in.Size();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  auto* transport = new TzvFuzzReaderTransport();
  transport->SetMaxMessageSize(1u << 20);
  auto* c = new TzvFuzzReaderConnection(transport, fds[1], registered);
  // As the workers do: a reference for each completion while it is handled.
  c->bcAddActive();
  c->IoCompleted(0, 0); // the first completion starts the header read
  while (c->PendingBuffer != nullptr) {
    uint8_t* buffer = std::exchange(c->PendingBuffer, nullptr);
    const uint32_t n = uint32_t(std::min<size_t>(left, chunk == 0 ? c->PendingSize : std::min(chunk, c->PendingSize)));
    if (n != 0) std::memcpy(buffer, stream, n);
    stream += n;
    left -= n;
    c->IoCompleted(n, 0); // 0 bytes: the peer closed
    c->bcReleaseActive(); // the reference the receive took
  }
  c->ForceDisconnect(); // without a completion queue the connection lets go at once
  c->bcReleaseActive();
  close(fds[0]);
  transport->Free();
}
