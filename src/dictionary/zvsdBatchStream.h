// Record batch streams: several records of a cursor in one memory stream, sent to the client unchanged, and the
// access that walks and patches them (mainly for client-side record caches: records and BLOBs the client already
// holds are replaced by short "cache is valid" entries, and the client's cached records that are gone are listed).
//
// Stream layout (little-endian):
//   header       8 bytes: inner error (u32), entry count (i32); a shorter stream is an empty batch, inner error 0
//   entries      from offset 8, back to back: size word (bit 31: a result code follows; bits 0..30: bytes after the
//                size word), [result code], data. Result 0: record (record length), [bookmark]. Result 2: indexed
//                cache info (20 bytes: ref nr, modify LSN, index), [BLOB offsets: 6 bytes each (u32 offset, u16
//                field), ending at offset 0 or after one per BLOB field]
//   BLOB images  anywhere; a record's BLOB field holds the image's offset (high 32 bits 0): size word (bit 31: a
//                result code instead of data), the bytes or the code, [8-byte BLOB number]
//   invalid list optional, after the last entry: u32 count, then count x 16 bytes (ref nr, modify LSN)
//
// Everything read from the stream is checked against it: an entry, image or list that would reach past the end is
// refused with 9986 "Invalid parameter." (EzvBatchStreamException), never read.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllException.h"
#include "zvllStreams.h"
#include "zvllTypes.h"
#include "zvsdTypes.h"

class TzvAbstractCursor;
class TzvFieldsDescriptor;

ZV_DECLARE_EXCEPTION(EzvBatchStreamException, EzvBaseException);

inline constexpr uint32_t zvcBatchSizeMask = 0x7FFFFFFF;
inline constexpr uint32_t zvcBatchResultFlag = 0x80000000;
// Result code of an entry or image the client takes from its cache.
inline constexpr uint32_t zvcBatchCacheIsValid = 2;
inline constexpr uint32_t zvcBatchHeaderSize = 8;
// The initial reservation of a batch's own stream (the memory stream keeps one released reservation of this size per
// thread).
inline constexpr int32_t zvBatchStreamReservation = 512 * 1024;
inline constexpr uint32_t zvcIndexedCacheInfoSize = 20;
inline constexpr uint32_t zvcBatchBlobOffsetSize = 6;
inline constexpr uint32_t zvcRecordCacheInfoSize = 16;

class TzvBatchStreamAccess;

// One decoded entry; its pointers stay valid until the stream changes size.
struct TzvBatchStreamEntry {
  TzvBatchStreamAccess* bseBatchAccess = nullptr;
  uint8_t* bseStreamBase = nullptr;
  uint8_t* bseEntryBase = nullptr;
  PzvRecordBuffer bseRecord = nullptr;
  PzvBookmarkBuffer bseBookmark = nullptr;
  uint8_t* bseCacheInfo = nullptr;
  uint8_t* bseBlobOffsets = nullptr;
  uint32_t bseSize = 0;
  uint32_t bseResult = 0;
};

// One BLOB of an entry: an embedded image or a plain BLOB number.
struct TzvBatchBlobAccess {
  uint8_t* bbaBase = nullptr;
  uint8_t* bbaBlobData = nullptr;
  TzvBlobNr bbaBlobNr = 0;
  uint32_t bbaOffset = 0;
  uint32_t bbaSize = 0;
  uint32_t bbaResult = 0;
  uint16_t bbaFieldNo = 0;
  bool bbaInCache = false;
};
using TzvBatchBlobAccesses = std::vector<TzvBatchBlobAccess>;

class TzvBatchStreamAccess : public TzvObject {
public:
  // Keeps aStream (a new empty stream when nil) and normalises the options: gboBlobs needs a BLOB field,
  // gboBlobNrs needs gboBlobs, gboBlobsOnlyMarked copies the cursor's marked BLOBs. When construction fails a
  // stream passed in is not freed.
  TzvBatchStreamAccess(TzvAbstractCursor* aCursor, TzvRecordGetBatchExOptions aOptions, TzvMemoryStream* aStream);
  // Frees the stream, also one that was passed in.
  ~TzvBatchStreamAccess() override;
  // The access as the constructor leaves it for aCursor and aOptions over its own stream, emptied (a new one when it
  // has none): the room of the stream and of the access's lists stays, for a caller that keeps one access for batch
  // after batch. When the cursor refuses (its bookmark size), the access raises as the constructor would and is
  // left bound to nothing that the next Rebind does not set again.
  void Rebind(TzvAbstractCursor* aCursor, TzvRecordGetBatchExOptions aOptions);
  // Forgets the cursor (an access kept between requests names none).
  void Unbind() noexcept {
    bsaCursor = nullptr;
    bsaFields = nullptr;
  }
  TzvBatchStreamAccess(const TzvBatchStreamAccess&) = delete;
  TzvBatchStreamAccess& operator=(const TzvBatchStreamAccess&) = delete;

  // With aKeepError, at least 4 bytes and a non-zero inner error: cut to the header with count 0; else empty.
  void Clear(bool aKeepError);
  // Back to the first entry; answers whether there are entries.
  bool Reset();
  // Decodes the current entry into aEntry and moves on; False at the end.
  bool Next(TzvBatchStreamEntry& aEntry);

  bool GetBlobAccess(const TzvBatchStreamEntry& aEntry, int32_t aFieldNo, TzvBatchBlobAccess& aBlobAccess);
  // An access whose bbaOffset (and bbaFieldNo) is set: decodes the image there.
  bool GetBlobAccess(TzvBatchBlobAccess& aBlobAccess);
  // The BLOBs of a full entry (field order) or of a cache-valid entry (its offset list); with aEmbeddedOnly only
  // those with image bytes. True when any was kept.
  bool GetBlobAccesses(const TzvBatchStreamEntry& aEntry, TzvBatchBlobAccesses& aBlobAccesses, bool aEmbeddedOnly);

  // Rewrites the entries the client holds as cache-valid and lists the client's records that are gone. The client
  // infos may come in any order; aBlobInfos (aBlobInfosSize bytes, ignored without gboBlobs) holds one BLOB part
  // per info. True when every entry is valid in the client's cache.
  bool CheckCacheValid(int32_t aCacheInfosCount, const TzvRecordCacheInfo* aCacheInfos, const uint8_t* aBlobInfos,
                       size_t aBlobInfosSize);
  // The same where the client's infos correspond to the entries one by one.
  bool CheckCacheValidSeq(const TzvRecordCacheInfos& aCacheInfos, const uint8_t* aBlobInfos, size_t aBlobInfosSize);
  // Fills the result-flagged images of a full entry from the client's cache cursor where the lengths agree.
  void CheckEntryForCachedBlobs(TzvBatchStreamEntry& aEntry, TzvAbstractCursor* aCache,
                                TzvBatchBlobAccesses& aBlobs);
  // Copies a full entry (aSource, of any batch with the same layout) over aTarget, an entry of this stream, without
  // moving anything else: the target keeps its length. aTarget must lie in this stream and hold the copy (9986
  // otherwise). With BLOBs: aRemoveBlobData writes the source images' BLOB numbers into the record; a target that
  // listed its images gets the source's bytes into those that carried a result code; otherwise image offsets of the
  // record are shifted by the distance of the two entries. aBlobs receives the target's BLOBs (none after
  // aRemoveBlobData). Answers False.
  bool OverwriteEntry(TzvBatchStreamEntry& aTarget, const TzvBatchStreamEntry& aSource, TzvBatchBlobAccesses& aBlobs,
                      bool aRemoveBlobData);
  // Gives the BLOB fields their numbers back when the caller did not ask for embedded BLOBs, then drops the BLOB
  // options.
  void FixupBlobs(TzvRecordGetBatchExOptions aOrgOptions);

  TzvMemoryStream* Stream() const noexcept { return bsaStream; }
  // Hands the stream to the caller (who frees it); the access is left without one and answers an empty batch.
  TzvMemoryStream* ReleaseStream() noexcept {
    TzvMemoryStream* stream = bsaStream;
    bsaStream = nullptr;
    bsaCurrentEntry = 0;
    bsaCurrentIndex = -1;
    bsaInvalidCount = nullptr;
    bsaInvalidInfos = nullptr;
    return stream;
  }
  uint8_t* Memory() const noexcept;
  int64_t Size() const noexcept;
  int32_t Count() const noexcept;
  uint32_t InnerError() const noexcept;
  // Stored only when the stream holds the whole header.
  void SetInnerError(uint32_t aValue) noexcept;
  TzvRecordGetBatchExOptions Options() const noexcept { return bsaOptions; }
  uint32_t RecordLength() const noexcept { return bsaRecordLength; }
  uint32_t BookmarkSize() const noexcept { return bsaBookmarkSize; }
  // The invalid list found by the walk (count and first item), nil when there is none.
  const uint8_t* InvalidCount() const noexcept { return bsaInvalidCount; }
  const uint8_t* InvalidInfos() const noexcept { return bsaInvalidInfos; }

private:
  struct TzvClientInfo;
  // The cursor's part of the construction (fields, BLOB fields, marks, bookmark size, the options normalised).
  void Bind();
  bool HasOption(TzvRecordGetBatchExOption aOption) const noexcept { return bsaOptions.Contains(aOption); }
  void LocateInvalidList(uint64_t aAt) noexcept;
  void WriteInvalidList(const std::vector<TzvRecordCacheInfo>& aGone);
  bool Qualifies(const TzvBatchStreamEntry& aEntry, uint32_t aMinSize, TzvRecordCacheInfo& aInfo);
  bool BlobsMatch(const TzvBatchStreamEntry& aEntry, const uint8_t* aBlobInfo);
  bool RewriteAsCacheValid(TzvBatchStreamEntry& aEntry, const TzvRecordCacheInfo& aInfo, int32_t aIndex,
                           bool aWithIndex, const uint8_t* aBlobInfo);
  void ReplaceHeldBlobs(const TzvBatchStreamEntry& aEntry, const uint8_t* aBlobInfo);
  bool IsMarked(int32_t aBlobIndex) const noexcept;

  TzvMemoryStream* bsaStream = nullptr;
  uint64_t bsaCurrentEntry = 0; // offset of the next entry, 0 when none
  int32_t bsaCurrentIndex = -1;
  uint64_t bsaEntriesEnd = zvcBatchHeaderSize;
  TzvAbstractCursor* bsaCursor;
  TzvFieldsDescriptor* bsaFields = nullptr;
  std::vector<int32_t> bsaBlobFields;
  TzvMarkedBlobsByBlobIdx bsaMarkedBlobs;
  uint32_t bsaRecordLength = 0;
  uint32_t bsaBookmarkSize = 0;
  uint8_t* bsaInvalidCount = nullptr;
  uint8_t* bsaInvalidInfos = nullptr;
  TzvRecordGetBatchExOptions bsaOptions;
};
