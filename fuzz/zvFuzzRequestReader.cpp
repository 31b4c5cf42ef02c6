// A request as a command handler reads it: the data message's payload through the request reader, which reads the
// message's bytes in place. The reads take turns as handlers mix them: a variant, an integer and a string asked for
// whatever tag stands there (the in-place shortcuts and their refusals), and raw bytes between typed values (the
// stream moved back to the reader's position and on again).
#include "zvFuzzTarget.h"
#include "zvllDataMessages.h"

ZV_FUZZ_TARGET(RequestReader) {
  TzvDataMessage message;
  message.dmMsg = 1;
  message.dmData = aData;
  message.dmDataLen = static_cast<intptr_t>(aSize);
  TzvRequestReader reader(&message);
  reader.ReadMessageHeader();
  for (int i = 0; i < 64 && reader.Position() < static_cast<int64_t>(aSize); ++i) {
    switch (i % 4) {
    case 0:
      (void)reader.ReadVariant();
      break;
    case 1:
      (void)reader.ReadInteger();
      break;
    case 2:
      (void)reader.ReadString();
      break;
    default: {
      uint8_t raw[3];
      (void)reader.StreamForReading().Read(raw, sizeof raw);
      break;
    }
    }
  }
}
