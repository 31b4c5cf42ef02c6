// Native field values from text (client parameters, SQL literals) into a field of a checked dictionary: its buffer
// form of the stored length, and the byte-array form of statement parameters.
#include <vector>

#include "zvFuzzTarget.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdNativeVariantConverter.h"

ZV_FUZZ_TARGET(NativeFromText) {
  TzvFuzzInput in(aData, aSize);
  const auto type = static_cast<TzvFieldType>(in.Byte() % 32);
  // Interval fields do not pass a dictionary's check, and BLOB fields are written through the BLOB calls.
  if (type == TzvFieldType::zvtInterval || type == TzvFieldType::zvtBlob || type == TzvFieldType::zvtBlobGraphic)
    return;
  int32_t units = in.Byte();
  int32_t decPl = in.Byte() % 70;
  bool required = false;
  int32_t length = 0;
  TzvFieldDescriptor::SetupField(type, units, decPl, required, length);
  const bool truncate = in.Byte() & 1;
  const TzvVariant value{TzvString(in.Utf16Rest())};
  std::vector<uint8_t> buffer(static_cast<size_t>(length) + 1);
  if (length > 0)
    VariantToNative(zvDefaultFormatSettings(), type, 0, units, decPl, value, buffer.data(), length, truncate);
  TzvBytes bytes;
  VariantToNative(type, 0, units, decPl, value, bytes);
}
