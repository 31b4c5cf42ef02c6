// A settings collection stream: named blocks of component settings, in both collection forms.
#include "zvFuzzTarget.h"
#include "zvllComponent.h"
#include "zvllStreams.h"

ZV_FUZZ_TARGET(Settings) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvReader reader(stream);
  TzvIterationList list;
  list.LoadSetttingsFromStream(reader);
}
