// Native field values from stored bytes (a record read from a file): every field a checked dictionary can describe,
// with the stored length its type and size give, holding any bytes.
#include <vector>

#include "zvFuzzTarget.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdNativeVariantConverter.h"

ZV_FUZZ_TARGET(NativeFromBytes) {
  TzvFuzzInput in(aData, aSize);
  const auto type = static_cast<TzvFieldType>(in.Byte() % 32);
  // A dictionary refuses interval fields; the other types reach the converter with their stored length.
  if (type == TzvFieldType::zvtInterval) return;
  int32_t units = in.Byte() | (in.Byte() << 8);
  int32_t decPl = static_cast<int8_t>(in.Byte());
  bool required = false;
  int32_t length = 0;
  TzvFieldDescriptor::SetupField(type, units, decPl, required, length);
  static constexpr uint32_t cCodePages[] = {0, 1252, 65001, 1200, 932, 437};
  const uint32_t codePage = cCodePages[in.Byte() % 6];
  // The value lies in a buffer of exactly its stored length, filled from the input.
  std::vector<uint8_t> buffer(static_cast<size_t>(length) + (length == 0 ? 1 : 0), 0);
  for (size_t i = 0; i < static_cast<size_t>(length) && i < in.Size(); ++i)
    buffer[i] = in.Data()[i];
  TzvVariant result;
  VariantFromNative(type, codePage, units, decPl, buffer.data(), length, result);
}
