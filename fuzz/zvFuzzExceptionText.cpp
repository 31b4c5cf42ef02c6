// Exception texts with bracket markers, "OSError" and "$ExceptionData$" as they arrive from peers.
#include "zvFuzzTarget.h"
#include "zvllException.h"

ZV_FUZZ_TARGET(ExceptionText) {
  TzvFuzzInput in(aData, aSize);
  const TzvResult code = in.Byte() | (in.Byte() << 8);
  const EzvBaseException e(code, TzvString(in.Utf16Rest()));
  (void)e.Message();
}
