// Native field values from stored bytes, for every field type, size and code page a dictionary can describe.
#include <vector>

#include "zvFuzzTarget.h"
#include "zvsdNativeVariantConverter.h"

ZV_FUZZ_TARGET(NativeFromBytes) {
  TzvFuzzInput in(aData, aSize);
  const auto type = static_cast<TzvFieldType>(in.Byte() % 32);
  const int32_t units = static_cast<int8_t>(in.Byte());
  const int32_t decPl = static_cast<int8_t>(in.Byte());
  static constexpr uint32_t cCodePages[] = {0, 1252, 65001, 1200, 932, 437};
  const uint32_t codePage = cCodePages[in.Byte() % 6];
  // The value lies in a buffer of exactly its stored length.
  std::vector<uint8_t> buffer(in.Data(), in.Data() + in.Size());
  TzvVariant result;
  VariantFromNative(type, codePage, units, decPl, buffer.empty() ? nullptr : buffer.data(),
                    static_cast<int32_t>(buffer.size()), result);
}
