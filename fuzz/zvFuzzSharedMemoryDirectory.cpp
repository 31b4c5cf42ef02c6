// The shared-memory server directory over an arbitrary table image: byte 0 chooses which names count as running
// servers (a fake liveness test), the rest is the image (cut or padded to 71,680 bytes). Verify, GetServerNames, the
// broadcast replies and an Add must read no name past its entry, and afterwards every entry is free or used with a
// name.
#include <algorithm>
#include <cstring>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllEndian.h"
#include "zvtmSharedMemoryTransport.h"

namespace {

class TzvFuzzSmdHandler : public TzvInterfacedObject, public IzvBroadcastReplyHandler {
public:
  void BroadcastReply(IzvBroadcastReply* aReply) override {
    if (aReply->GetServerName().size() > 255) __builtin_trap();
  }
};

} // namespace

ZV_FUZZ_TARGET(SharedMemoryDirectory) {
  if (aSize < 1) return;
  const uint8_t mask = aData[0];
  std::vector<uint8_t> image(zvSharedMemoryDictionarySize, 0);
  std::memcpy(image.data(), aData + 1, std::min<size_t>(aSize - 1, image.size()));
  auto alive = [mask](const TzvString& aName) {
    uint32_t h = uint32_t(aName.size());
    for (char16_t c : aName)
      h = h * 31 + c;
    return ((h ^ mask) & 1) != 0;
  };
  TzvSharedMemoryDictionary* d = new TzvSharedMemoryDictionary(image.data(), 16000, alive);
  struct TFree {
    TzvSharedMemoryDictionary* d;
    ~TFree() { d->Free(); }
  } free{d};
  TzvStringList names;
  d->GetServerNames(names);
  TzvRef<TzvFuzzSmdHandler> handler = zvNew<TzvFuzzSmdHandler>();
  d->CallBroadcastHandler(handler.Get());
  TzvGuid id;
  id.D1 = mask;
  try {
    d->Add(u"Fuzz", id, 1);
  } catch (const EzvSharedMemoryDictionaryException&) {
  }
  d->Remove(u"FUZZ", id);
  for (uint32_t i = 0; i < zvSharedMemoryDictionaryEntries; ++i) {
    const uint8_t* e = image.data() + i * zvSharedMemoryDictionaryEntrySize;
    const int32_t used = zvReadInt32LE(e);
    if (used != 0 && used != -1) __builtin_trap();
  }
}
