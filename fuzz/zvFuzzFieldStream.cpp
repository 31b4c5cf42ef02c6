// A field travelling by itself (a request to add a field).
#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsdFieldDescriptor.h"

ZV_FUZZ_TARGET(FieldStream) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvReader reader(stream);
  TzvFieldDescriptor* field = TzvFieldDescriptor::CreateStandaloneFromReader(reader);
  struct TFree {
    TzvFieldDescriptor* f;
    ~TFree() { f->Free(); }
  } guard{field};
  TzvMemoryStream out;
  TzvWriter writer(out);
  field->SaveStandalone(writer, zvcZorvaneVersion);
}
