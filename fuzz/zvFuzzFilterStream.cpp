// A record filter descriptor stream from a client: the class envelope and the class's own body. An accepted
// descriptor must write itself again.
#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsdFilterEngine.h"

ZV_FUZZ_TARGET(FilterStream) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvBaseFilterDescriptor* filter = nullptr;
  if (TzvBaseFilterDescriptor::CreateFromStream(stream, filter) != 0 || filter == nullptr) return;
  TzvOwnedFilterDescriptor owner(filter);
  TzvMemoryStream copy;
  filter->WriteToStream(copy, zvcZorvaneVersion);
}
