// Integers in decimal and hexadecimal text ("$", "0x") and braced GUID text.
#include "zvFuzzTarget.h"
#include "zvllSysUtils.h"

ZV_FUZZ_TARGET(HexText) {
  const std::u16string text = TzvFuzzInput(aData, aSize).Utf16Rest();
  int32_t i32;
  int64_t i64;
  TzvGuid guid;
  (void)zvTryStrToInt(text, i32);
  (void)zvTryStrToInt64(text, i64);
  if (zvTryStringToGuid(text, guid)) (void)zvGuidToString(guid);
  (void)zvStrToInt64(text);
}
