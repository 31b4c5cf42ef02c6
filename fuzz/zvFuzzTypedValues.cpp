// The typed value reader: skipping and reading values of any kind, nested lists and collections included.
#include "zvFuzzTarget.h"
#include "zvllStreams.h"

ZV_FUZZ_TARGET(TypedValues) {
  TzvFuzzInput in(aData, aSize);
  const uint8_t mode = in.Byte();
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(in.Data()), static_cast<int32_t>(in.Size()));
  TzvReader reader(stream);
  for (int i = 0; i < 64 && reader.Position() < stream.Size(); ++i) {
    if (mode & 1)
      reader.SkipValue();
    else
      (void)reader.ReadVariant();
  }
}
