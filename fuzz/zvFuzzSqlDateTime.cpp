// SQL date, time and timestamp literals.
#include "zvFuzzTarget.h"
#include "zvsdDateTimeParser.h"

ZV_FUZZ_TARGET(SqlDateTime) {
  TzvFuzzInput in(aData, aSize);
  // The remainder picks the kind of literal: a first byte of 6 gives 2, a timestamp, and 7 gives
  // 3, the ISO date check.
  const uint8_t mode = in.Byte() % 4;
  const std::u16string text = in.Utf16Rest();
  TDateTime value;
  switch (mode) {
  case 0:
    // The parse below runs whatever the check says, so text that the check refuses reaches the
    // parser too.
    if (IsValidDate(text)) (void)ParseDate(text);
    (void)ParseDate(text);
    break;
  case 1:
    if (IsValidTime(text)) (void)ParseTime(text);
    (void)ParseTime(text);
    break;
  case 2:
    if (IsValidTimestamp(text)) (void)ParseTimestamp(text);
    (void)ParseTimestamp(text);
    break;
  default:
    (void)IsValidISODate(text, value);
    break;
  }
}
