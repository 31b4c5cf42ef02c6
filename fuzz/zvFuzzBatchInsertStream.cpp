// A batch insert stream from a client, checked against a record layout before any record is inserted; every record
// and BLOB block of an accepted stream is then read as the insert reads it.
#include <vector>

#include "zvFuzzTarget.h"
#include "zvsrServerTableCursorWrite.h"

ZV_FUZZ_TARGET(BatchInsertStream) {
  TzvFuzzInput in(aData, aSize);
  // A layout the dictionary could give: up to three 8-byte BLOB values and a NULL bitmap, all inside the record.
  TzvBatchRecordLayout layout;
  const int32_t blobs = in.Byte() % 4;
  layout.RecordLength = 8 * blobs + 1 + in.Byte() % 64;
  layout.NullBitmapOffset = 8 * blobs;
  for (int32_t i = 0; i < blobs; ++i) layout.Blobs.push_back({i, 8 * i});
  // The stream lives in a buffer of exactly its size, so that any read beyond it is caught.
  const std::vector<uint8_t> stream(in.Data(), in.Data() + in.Size());
  std::vector<TzvBatchInsertEntry> entries;
  if (zvCheckBatchInsertStream(stream.data(), static_cast<int64_t>(stream.size()), layout, &entries) != 0) return;
  volatile uint32_t sum = 0;
  for (const TzvBatchInsertEntry& entry : entries) {
    const uint8_t* record = stream.data() + entry.RecordOffset;
    for (int32_t i = 0; i < layout.RecordLength; ++i) sum = sum + record[i];
    for (const TzvBatchRecordLayout::TBlobField& blob : layout.Blobs) {
      if ((record[layout.NullBitmapOffset + (blob.Field >> 3)] >> (blob.Field & 7)) & 1) continue;
      const TzvBatchInsertBlob data = zvBatchInsertBlob(stream.data(), entry.RecordOffset + blob.Offset);
      for (uint32_t i = 0; i < data.Length; ++i) sum = sum + data.Data[i];
    }
  }
}
