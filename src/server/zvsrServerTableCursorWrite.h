// Checks of client data that the table cursor's writing workers run before they change anything: the batch insert
// stream and the difference image of a modify. Both come from a client and are used in place, so every count, length
// and offset in them is proved to lie inside the bytes received before the first record is touched. A malformed
// input answers 9986 "Invalid parameter." and leaves the table as it was.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllConst.h"
#include "zvsdTypes.h"

class TzvFieldsDescriptor;

// What the batch stream check needs of a table's record layout: the record length, where the NULL bitmap starts and
// the BLOB fields with their byte offsets.
struct TzvBatchRecordLayout {
  struct TBlobField {
    int32_t Field = 0;  // field number (its bit in the NULL bitmap)
    int32_t Offset = 0; // byte offset of its 8-byte value in the record
  };
  int32_t RecordLength = 0;
  int32_t NullBitmapOffset = 0;
  std::vector<TBlobField> Blobs;

  // The layout of aFields (its BLOB fields in field order).
  static TzvBatchRecordLayout Of(TzvFieldsDescriptor& aFields);
};

// Offsets into a batch insert stream: the cursor ID at 0, the record count at 4, the first record's size at 8.
inline constexpr int64_t zvcBatchInsertCountOffset = 4;
inline constexpr int64_t zvcBatchInsertFirstRecord = 8;

// One record of a checked batch insert stream.
struct TzvBatchInsertEntry {
  int64_t RecordOffset = 0; // where the record image starts
  int64_t NextOffset = 0;   // where the next record's size field starts
};

// Checks the whole batch insert stream of aSize bytes at aStream against aLayout. The stream is a 4-byte cursor ID, a
// 32-bit record count and, per record, a 32-bit entry size followed by the record image; a non-NULL BLOB field of an
// image holds in its first four bytes the stream offset (unsigned 32 bits; the field's other bytes are not read) of a
// block made of a 32-bit length and that many bytes. The entry size is the record length plus 4 and the length of
// every BLOB block of the record (so exactly the record length for a record without BLOB data); every block lies
// inside the stream. Answers 0 and the records in aEntries (when given), else 9986 with aEntries cleared. A stream
// shorter than its header is malformed; a count of 0 is a valid empty batch.
TzvResult zvCheckBatchInsertStream(const uint8_t* aStream, int64_t aSize, const TzvBatchRecordLayout& aLayout,
                                   std::vector<TzvBatchInsertEntry>* aEntries);

// The BLOB block a checked stream's BLOB field points to: its data and length.
struct TzvBatchInsertBlob {
  const uint8_t* Data = nullptr;
  uint32_t Length = 0;
};
// The block of the BLOB value aValueOffset (read from a record of a stream that zvCheckBatchInsertStream accepted).
TzvBatchInsertBlob zvBatchInsertBlob(const uint8_t* aStream, int64_t aValueOffset) noexcept;

// Checks a difference image of aSize bytes against the record layout of aInfo before dciDecompress applies it: size 0
// (nothing changed) is valid; otherwise the image holds the whole bitmap, no bit is set beyond the record's last
// 32-bit word, and one 32-bit word follows for every bit set. Answers 0 or 9986.
TzvResult zvCheckRecordDiff(const TzvDiffCompressorInfo* aInfo, const void* aDiff, int64_t aSize) noexcept;
