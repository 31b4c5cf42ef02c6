// A request as a command handler reads it: the data message's payload through the request reader.
#include "zvFuzzTarget.h"
#include "zvllDataMessages.h"

ZV_FUZZ_TARGET(RequestReader) {
  TzvDataMessage message;
  message.dmMsg = 1;
  message.dmData = aData;
  message.dmDataLen = static_cast<intptr_t>(aSize);
  TzvRequestReader reader(&message);
  reader.ReadMessageHeader();
  for (int i = 0; i < 64 && reader.Position() < static_cast<int64_t>(aSize); ++i)
    (void)reader.ReadVariant();
}
