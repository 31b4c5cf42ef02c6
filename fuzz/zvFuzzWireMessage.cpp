// One whole message of a pooled transport as a connection hands it to the dispatcher: header, error-text block,
// decompression of the body and the type check. The first input byte chooses the side (bit 0: a server connection);
// the rest is the message.
#include <mutex>

#include "zvFuzzTarget.h"
#include "zvllBaseCompressor.h"
#include "zvptBasePooledTransport.h"

ZV_FUZZ_TARGET(WireMessage) {
  static std::once_flag once;
  std::call_once(once, [] { zvllRegisterCompressors(); });
  TzvFuzzInput in(aData, aSize);
  const bool server = (in.Byte() & 1) != 0;
  TzvReceivedMessage msg;
  // The server's own cap (256 MB): a body is set aside only as it expands, and never beyond what its bytes can
  // expand to, so a false size costs no memory.
  (void)zvCheckWireMessage(in.Data(), in.Size(), server, 256u << 20, msg);
}
