// Packed decimals from stored bytes: the 34-byte record (or a shorter stored form) as it lies in a record.
#include "zvFuzzTarget.h"
#include "zvsdFmtBcd.h"

ZV_FUZZ_TARGET(PackedDecimalBytes) {
  TzvFuzzInput in(aData, aSize);
  const int precision = in.Byte() % 66;
  const int places = in.Byte() % 66;
  const TBcd bcd = zvBcdFromBytes(in.Data(), in.Size());
  (void)zvBcdToText(bcd, '.');
  (void)_BcdToDouble(bcd);
  (void)zvBcdToInt64(bcd, true);
  TBcd target;
  (void)zvNormalizeBcd(bcd, target, precision, places);
}
