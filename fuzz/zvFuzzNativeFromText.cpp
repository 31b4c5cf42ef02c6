// Native field values from text variants (client parameters, SQL literals), into a buffer of the field's length.
#include <vector>

#include "zvFuzzTarget.h"
#include "zvsdNativeVariantConverter.h"

ZV_FUZZ_TARGET(NativeFromText) {
  TzvFuzzInput in(aData, aSize);
  const auto type = static_cast<TzvFieldType>(in.Byte() % 32);
  const int32_t units = in.Byte();
  const int32_t decPl = in.Byte() % 70;
  const int32_t length = in.Byte();
  const TzvVariant value{TzvString(in.Utf16Rest())};
  std::vector<uint8_t> buffer(static_cast<size_t>(length));
  if (!buffer.empty()) VariantToNative(type, 0, units, decPl, value, buffer.data(), length);
  TzvBytes bytes;
  VariantToNative(type, 0, units, decPl, value, bytes);
}
