// Packed decimals from text, with either decimal separator.
#include "zvFuzzTarget.h"
#include "zvsdFmtBcd.h"

ZV_FUZZ_TARGET(PackedDecimalText) {
  TzvFuzzInput in(aData, aSize);
  const char separator = (in.Byte() & 1) ? ',' : '.';
  TBcd bcd;
  if (_TryStrToBcd2(in.BytesRest(), bcd, separator)) {
    (void)zvBcdToText(bcd, separator);
    (void)_BcdToDouble(bcd);
  }
  _StrToBcd(in.BytesRest(), bcd);
}
