// Typed exception data: the "EDV" stream, read directly and through its Base64 text.
#include "zvFuzzTarget.h"
#include "zvllBase64.h"
#include "zvllExceptionData.h"
#include "zvllStreams.h"

ZV_FUZZ_TARGET(ExceptionData) {
  TzvFuzzInput in(aData, aSize);
  const uint8_t mode = in.Byte();
  if (mode & 1) {
    const TzvAnsiString encoded = StrTobase64(TzvAnsiString(in.BytesRest()));
    (void)zvDecodeExceptionDataValue(TzvString(encoded.begin(), encoded.end()));
    return;
  }
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(in.Data()), static_cast<int32_t>(in.Size()));
  TzvReader reader(stream);
  auto value = TzvExceptionDataBaseValue::CreateFromReader(reader, mode >> 1, nullptr);
  if (value) (void)value->ToString();
}
