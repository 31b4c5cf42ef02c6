// The binary readers of the shared server types: BLOB number lists, marked BLOB indices, record cache infos, BLOB
// batch requests and the walk over a packed list of record cache BLOB infos.
#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsdTypes.h"

ZV_FUZZ_TARGET(BinaryReaders) {
  TzvFuzzInput in(aData, aSize);
  const uint8_t mode = in.Byte() % 6;
  if (mode == 5) {
    // A packed list handed over by a client: every step must stay inside the buffer.
    std::vector<uint8_t> copy(in.Data(), in.Data() + in.Size());
    PzvRecordCacheInfoBlobInfo p = copy.data();
    const PzvRecordCacheInfoBlobInfo end = copy.data() + copy.size();
    while (p != nullptr && p < end)
      rcibiNext(p, end);
    return;
  }
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(in.Data()), static_cast<int32_t>(in.Size()));
  TzvReader reader(stream);
  for (int i = 0; i < 16 && reader.Position() < stream.Size(); ++i) {
    switch (mode) {
    case 0: {
      TzvBlobNrs list;
      bnsRead(list, reader);
      break;
    }
    case 1: {
      TzvMarkedBlobsByBlobIdx list;
      mbbbiRead(list, reader);
      break;
    }
    case 2: {
      TzvRecordCacheInfo info;
      rciRead(info, reader);
      break;
    }
    case 3: {
      TzvBlobBatchRequest request;
      bbrqRead(request, reader);
      break;
    }
    default: {
      TzvBlobBatchRequestEntry entry;
      bbrqeRead(entry, reader);
      break;
    }
    }
  }
}
