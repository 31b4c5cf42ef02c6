// The HTTPS server connection's message steps without the HTTP layer: a request method, a Content-Length text and a
// body delivered in pieces go through the headers and body steps; a message that completes must hold exactly the
// announced bytes, with bhLength equal to them, and never more than the limits allow.
#include <algorithm>
#include <cstring>
#include <string>

#include "zvFuzzTarget.h"
#include "zvthHttpApi.h"
#include "zvthHttpTransport.h"

namespace {

class TzvFuzzHttpsTransport : public TzvHttpTransport {
public:
  TzvFuzzHttpsTransport() { SetMaxMessageSize(1u << 20); }
  void btDispatchMessage(TzvBaseConnection*, const TzvBaseHeader& aHeader, int32_t aDataLen, const void*) override {
    if (aHeader.bhLength != uint32_t(aDataLen) + 32u) __builtin_trap();
    if (aHeader.bhLength > MaxMessageSize()) __builtin_trap();
    ++Dispatched;
  }
  int Dispatched = 0;
};

class TzvFuzzHttpsConnection : public TzvHttpServerConnection {
public:
  TzvFuzzHttpsConnection(TzvHttpTransport* aTransport, const uint8_t* aBody, size_t aSize, size_t aPiece,
                         bool aRegistered)
      : TzvHttpServerConnection(aTransport, u"https://+:443/zorvane/Fuzz/"), fBody(aBody), fSize(aSize),
        fPiece(aPiece), fRegistered(aRegistered) {}
  void Run(const std::string& aMethod, const std::string& aLength, bool aHasLength) {
    hscRequest.Method = aMethod;
    if (aHasLength) hscRequest.Headers.push_back({"Content-Length", aLength});
    hscState.store(2);
    HeadersReceived(0);
  }

protected:
  uint32_t hscReceiveBody(void* aBuffer, size_t aSize, size_t& aRead) override {
    aRead = 0;
    if (fPos >= fSize) return zvplHttpErrHandleEof;
    // The piece may exceed what was asked: the connection must refuse it.
    aRead = std::min(fPiece, fSize - fPos);
    std::memcpy(aBuffer, fBody + fPos, std::min(aRead, aSize));
    fPos += aRead;
    return 0;
  }
  bool hscRegistered() override { return fRegistered; }

private:
  const uint8_t* fBody;
  size_t fSize, fPos = 0, fPiece;
  bool fRegistered;
};

} // namespace

ZV_FUZZ_TARGET(HttpsServerMessage) {
  // Byte 0: bit 0 registered, bit 1 a PUT, bit 2 no Content-Length, bits 3-7 the piece size (in 512-byte steps, plus
  // one). Then the Content-Length text up to a line feed, then the body.
  if (aSize < 1) return;
  static const bool loaded = zvLoadHttpApiLibrary() == 3;
  if (!loaded) return;
  static TzvFuzzHttpsTransport* transport = new TzvFuzzHttpsTransport();
  const uint8_t flags = aData[0];
  const uint8_t* p = aData + 1;
  const uint8_t* end = aData + aSize;
  const uint8_t* lf = std::find(p, end, uint8_t('\n'));
  const std::string length(reinterpret_cast<const char*>(p), size_t(lf - p));
  const uint8_t* body = lf == end ? end : lf + 1;
  const size_t piece = (size_t(flags >> 3) * 512) + 1 + (flags & 0x7) * 7;
  auto* c = new TzvFuzzHttpsConnection(transport, body, size_t(end - body), piece, (flags & 1) != 0);
  c->bcAddActive();
  c->Run((flags & 2) != 0 ? "PUT" : "POST", length, (flags & 4) == 0);
  c->ForceDisconnect();
  c->bcReleaseActive();
}
