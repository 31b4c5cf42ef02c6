// An index travelling by itself (a request to add an index).
#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsdIndexDescriptor.h"

ZV_FUZZ_TARGET(IndexStream) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvReader reader(stream);
  TzvIndexDescriptor* index = TzvIndexDescriptor::CreateStandaloneFromReader(reader);
  struct TFree {
    TzvIndexDescriptor* i;
    ~TFree() { i->Free(); }
  } guard{index};
  TzvMemoryStream out;
  TzvWriter writer(out);
  index->SaveStandalone(writer, zvcZorvaneVersion);
}
