// The HTTPS client's reply reads: a response status and body go through the reply read, the control-answer read and
// the callback thread's read; every failure is 11276 or 11278 (never a crash), and the receive buffer is back to its
// standard size afterwards.
#include <cstring>
#include <string>

#include "zvFuzzTarget.h"
#include "zvllConst.h"
#include "zvthHttpTransport.h"

namespace {

void zvFuzzHttpsClientCallback(TzvMsgID, uint32_t, const void* aData, int32_t aLen, void*) {
  if (aLen < 0 || (aLen > 0 && aData == nullptr)) __builtin_trap();
}

} // namespace

ZV_FUZZ_TARGET(HttpsClientReply) {
  // Byte 0: the read (0 reply, 1 control answer, 2 callback thread), byte 1: status 200 unless 0xFF. Then the body.
  if (aSize < 2) return;
  static TzvHttpTransport* transport = [] {
    auto* t = new TzvHttpTransport();
    t->SetMaxMessageSize(1u << 20);
    return t;
  }();
  auto* c = new TzvHttpClientConnection(transport);
  c->bcAddActive();
  c->SetResponseForTests(aData[1] == 0xFF ? 500 : 200,
                         std::string(reinterpret_cast<const char*>(aData + 2), aSize - 2));
  try {
    switch (aData[0] % 3) {
    case 0: c->Read(&zvFuzzHttpsClientCallback, nullptr); break;
    case 1: {
      TzvBaseHeader h;
      uint8_t buffer[64];
      const int32_t n = c->Read(h, buffer, sizeof buffer);
      if (n < 0 || uint32_t(n) + 32u != h.bhLength) __builtin_trap();
      break;
    }
    default:
      c->ReadMessage([](const TzvBaseHeader& aHeader, int32_t aLen, const void*) {
        if (aLen < 0 || uint32_t(aLen) + 32u != aHeader.bhLength) __builtin_trap();
      });
      break;
    }
  } catch (const EzvBaseException& e) {
    if (e.ErrorCode() != zvrcLostCommunication && e.ErrorCode() != zvrcCannotConnect) __builtin_trap();
  }
  if (c->InBufferSize() > 65536) __builtin_trap();
  c->ForceDisconnect();
  c->bcReleaseActive();
  c->Free();
}
