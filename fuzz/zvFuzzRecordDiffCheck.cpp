// A modify's difference image from a client: checked against the record layout, and applied only when accepted, as
// the table cursor does.
#include <vector>

#include "zvFuzzTarget.h"
#include "zvsrServerTableCursorWrite.h"

ZV_FUZZ_TARGET(RecordDiffCheck) {
  TzvFuzzInput in(aData, aSize);
  const int32_t length = 1 + (in.Byte() | (in.Byte() << 8));
  PzvDiffCompressorInfo info = dciNew(length);
  struct TFree {
    PzvDiffCompressorInfo& p;
    ~TFree() { dciFree(p); }
  } guard{info};
  const size_t words = info->dciSourceWord32Count;
  std::vector<uint8_t> oldImage(words * 4, 0x5A), out(words * 4);
  // The diff lives in a buffer of exactly its size, so that any read beyond it is caught.
  std::vector<uint8_t> diff(in.Data(), in.Data() + in.Size());
  if (zvCheckRecordDiff(info, diff.data(), static_cast<int64_t>(diff.size())) != 0) return;
  dciDecompress(info, oldImage.data(), diff.data(), static_cast<int32_t>(diff.size()), out.data());
}
