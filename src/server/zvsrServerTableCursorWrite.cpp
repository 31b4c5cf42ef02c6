#include "zvsrServerTableCursorWrite.h"

#include <bit>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvsdFieldsDescriptor.h"

TzvBatchRecordLayout TzvBatchRecordLayout::Of(TzvFieldsDescriptor& aFields) {
  TzvBatchRecordLayout layout;
  layout.RecordLength = aFields.RecordLength();
  layout.NullBitmapOffset = aFields.LogRecLenAlign();
  std::vector<int32_t> blobs;
  if (aFields.HasBlobFields(blobs))
    for (int32_t field : blobs) layout.Blobs.push_back({field, aFields.FieldDescriptor(field)->Offset()});
  return layout;
}

namespace {

TzvResult CheckBatchInsertStream(const uint8_t* aStream, int64_t aSize, const TzvBatchRecordLayout& aLayout,
                                 std::vector<TzvBatchInsertEntry>* aEntries) {
  const int64_t recordLength = aLayout.RecordLength;
  if (aStream == nullptr || aSize < zvcBatchInsertFirstRecord || recordLength <= 0) return zvrcInvalidParameter;
  const int64_t count = static_cast<int32_t>(zvReadUInt32LE(aStream + zvcBatchInsertCountOffset));
  // Every record needs its size field and its image: a count the stream cannot hold is refused before anything is
  // sized by it.
  if (count < 0 || count > (aSize - zvcBatchInsertFirstRecord) / (4 + recordLength)) return zvrcInvalidParameter;
  if (aEntries != nullptr) aEntries->reserve(static_cast<size_t>(count));

  int64_t pos = zvcBatchInsertFirstRecord;
  for (int64_t i = 0; i < count; ++i) {
    if (aSize - pos < 4 + recordLength) return zvrcInvalidParameter;
    const int64_t entrySize = zvReadUInt32LE(aStream + pos);
    const int64_t record = pos + 4;
    const uint8_t* image = aStream + record;
    int64_t expected = recordLength;
    for (const TzvBatchRecordLayout::TBlobField& blob : aLayout.Blobs) {
      const uint8_t nulls = image[aLayout.NullBitmapOffset + (blob.Field >> 3)];
      if ((nulls >> (blob.Field & 7)) & 1) continue;
      const int64_t block = zvReadInt64LE(image + blob.Offset);
      if (block < 0 || block > aSize - 4) return zvrcInvalidParameter;
      const int64_t length = zvReadUInt32LE(aStream + block);
      if (length > aSize - 4 - block) return zvrcInvalidParameter;
      expected += 4 + length;
    }
    if (entrySize != expected || entrySize > aSize - record) return zvrcInvalidParameter;
    pos = record + entrySize;
    if (aEntries != nullptr) aEntries->push_back({record, pos});
  }
  // Bytes after the last record are left over from earlier batches of a re-used stream and are not read.
  return 0;
}

} // namespace

TzvResult zvCheckBatchInsertStream(const uint8_t* aStream, int64_t aSize, const TzvBatchRecordLayout& aLayout,
                                   std::vector<TzvBatchInsertEntry>* aEntries) {
  if (aEntries != nullptr) aEntries->clear();
  const TzvResult result = CheckBatchInsertStream(aStream, aSize, aLayout, aEntries);
  if (result != 0 && aEntries != nullptr) aEntries->clear();
  return result;
}

TzvBatchInsertBlob zvBatchInsertBlob(const uint8_t* aStream, int64_t aValueOffset) noexcept {
  const int64_t block = zvReadInt64LE(aStream + aValueOffset);
  return {aStream + block + 4, zvReadUInt32LE(aStream + block)};
}

TzvResult zvCheckRecordDiff(const TzvDiffCompressorInfo* aInfo, const void* aDiff, int64_t aSize) noexcept {
  if (aSize == 0) return 0;
  const int64_t bitmapWords = aInfo->dciBitsLengthWord32s;
  if (aDiff == nullptr || aSize < 4 * bitmapWords) return zvrcInvalidParameter;
  const auto* bitmap = static_cast<const uint8_t*>(aDiff);
  const uint32_t recordWords = aInfo->dciSourceWord32Count;
  int64_t set = 0;
  for (int64_t i = 0; i < bitmapWords; ++i) {
    uint32_t bits = zvReadUInt32LE(bitmap + 4 * i);
    // Bits past the record's last word name nothing; a diff that sets them is not one this layout produced.
    const int64_t first = 32 * i;
    if (first + 32 > recordWords) {
      const int64_t valid = recordWords > first ? recordWords - first : 0;
      const uint32_t beyond = valid >= 32 ? 0 : ~((uint32_t{1} << valid) - 1);
      if ((bits & beyond) != 0) return zvrcInvalidParameter;
    }
    set += std::popcount(bits);
  }
  return aSize == 4 * (bitmapWords + set) ? 0 : zvrcInvalidParameter;
}
