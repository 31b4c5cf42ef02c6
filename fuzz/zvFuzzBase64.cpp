// Base64 text to bytes.
#include "zvFuzzTarget.h"
#include "zvllBase64.h"

ZV_FUZZ_TARGET(Base64) {
  const TzvAnsiString text(reinterpret_cast<const char*>(aData), aSize);
  const TzvAnsiString decoded = Base64ToStr(text);
  // What decodes must encode again without fault.
  (void)StrTobase64(decoded);
}
