// A record batch stream from a client (header, entries with size words and results, cache infos, the invalid list)
// walked entry by entry. The walk needs no table: without one the record length is 0, so the structure alone is read.
#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsdBatchStream.h"

ZV_FUZZ_TARGET(BatchStream) {
  using O = TzvRecordGetBatchExOption;
  TzvFuzzInput input(aData, aSize);
  const TzvRecordGetBatchExOptions options =
      (input.Byte() & 1) != 0 ? TzvRecordGetBatchExOptions{O::gboBookmarks} : TzvRecordGetBatchExOptions{};
  auto* stream = new TzvMemoryStream();
  stream->WriteBuffer(input.Data(), static_cast<int32_t>(input.Size()));
  TzvBatchStreamAccess access(nullptr, options, stream);
  TzvBatchStreamEntry entry;
  if (access.Reset())
    while (access.Next(entry)) {
    }
  static_cast<void>(access.InnerError());
  static_cast<void>(access.Count());
}
