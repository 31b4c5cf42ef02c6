// The 32-byte message header and the sub-message heads of a reply.
#include "zvFuzzTarget.h"
#include "zvllDataMessages.h"

ZV_FUZZ_TARGET(MessageHeader) {
  (void)zvDecodeBaseHeader(aData, static_cast<intptr_t>(aSize));
}
