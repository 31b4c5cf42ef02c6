// A table's data dictionary stream, every version in both the old flat layout and the tree layout; a stream that is
// accepted must also check, compare, copy and write itself.
#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"

ZV_FUZZ_TARGET(DictionaryStream) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvDataDictionary dictionary;
  dictionary.ReadFromStream(stream, u"fuzz");
  TzvMemoryStream copy;
  dictionary.WriteToStream(copy, zvcZorvaneVersion);
  copy.SetPosition(0);
  TzvDataDictionary other;
  other.ReadFromStream(copy, u"fuzz");
  if (!dictionary.IsEqual(&other)) __builtin_trap();
}
