/*
 * Walks a batch of records held in one memory stream and rewrites it in place. The stream starts
 * with a header of error word and entry count, then come the entries, each led by a size word, and
 * after them possibly a list of invalid cache infos. The cache checks turn records the client
 * already holds into short markers; CheckEntryForCachedBlobs and OverwriteEntry put data back.
 * Rewritten entries and BLOB images keep their size, because stored offsets point at them. Entries
 * point into the stream and one walk position is shared, so resizing the stream or calling Reset
 * ends their use.
 */
#include "zvsdBatchStream.h"

#include <algorithm>
#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvsdCursor.h"

namespace {

using O = TzvRecordGetBatchExOption;

inline uint32_t Rd32(const uint8_t* p) noexcept {
  // Copied byte by byte because words in the stream need not be aligned, and reading through a
  // cast pointer would then be undefined. The other three helpers do the same.
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline int64_t Rd64(const uint8_t* p) noexcept {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Wr32(uint8_t* p, uint32_t v) noexcept {
  std::memcpy(p, &v, 4);
}
inline void Wr64(uint8_t* p, int64_t v) noexcept {
  std::memcpy(p, &v, 8);
}

[[noreturn]] void RaiseMalformed() {
  throw EzvBatchStreamException(zvrcInvalidParameter);
}

// The client's BLOB numbers of one record (a 16-bit count, then 8-byte numbers), sorted for look-ups.
std::vector<TzvBlobNr> HeldBlobNrs(const uint8_t* aBlobInfo) {
  std::vector<TzvBlobNr> nrs;
  if (aBlobInfo == nullptr) return nrs;
  const uint16_t n = rcibiCount(aBlobInfo);
  nrs.reserve(n);
  for (int32_t i = 0; i < n; ++i)
    nrs.push_back(rcibiBlobNr(aBlobInfo, i));
  std::sort(nrs.begin(), nrs.end());
  return nrs;
}

// The BLOB part of each of aCount client infos, checked against the aSize bytes received before any is read; all
// nil when aBlobInfos is nil.
std::vector<const uint8_t*> SplitBlobInfos(size_t aCount, const uint8_t* aBlobInfos, size_t aSize) {
  std::vector<const uint8_t*> parts(aCount, nullptr);
  if (aBlobInfos == nullptr) return parts;
  const uint8_t* end = aBlobInfos + aSize;
  const uint8_t* p = aBlobInfos;
  for (size_t i = 0; i < aCount; ++i) {
    // The count itself has to be inside the received bytes before rcibiNext moves on by it. A part
    // with 3 numbers takes 2 + 3 * 8 = 26 bytes.
    if (end - p < 2) RaiseMalformed();
    parts[i] = p;
    rcibiNext(p, end);
  }
  return parts;
}

} // namespace

// A client info of the slow path, ordered by reference number.
struct TzvBatchStreamAccess::TzvClientInfo {
  TzvRecordCacheInfo info;
  // The position in the client's own list, which sorting would lose. It is written into the marker
  // to name the info that matched.
  int32_t index;
  const uint8_t* blobInfo;
  // Set when an entry has matched this info. Infos left unset are afterwards looked up through the
  // cursor.
  bool found;
};

TzvBatchStreamAccess::TzvBatchStreamAccess(TzvAbstractCursor* aCursor, TzvRecordGetBatchExOptions aOptions,
                                           TzvMemoryStream* aStream)
    : bsaCursor(aCursor), bsaOptions(aOptions) {
  // Bind can throw, and the destructor does not run for a half-built object. Binding first means
  // no new stream is lost then. Once taken, a stream passed in belongs to this object, which
  // deletes it.
  Bind();
  // A batch past the 64 KB heap block moves into a 512 KB reservation: the size a thread keeps one of for its next
  // stream, so that a large batch neither maps nor unmaps memory per request.
  bsaStream = aStream != nullptr ? aStream : new TzvMemoryStream(zvBatchStreamReservation);
}

// Derives all values that depend on the cursor and the options, and leaves the stream alone. It
// starts from empty values, so nothing of an earlier cursor survives.
void TzvBatchStreamAccess::Bind() {
  bsaFields = nullptr;
  bsaBlobFields.clear();
  bsaMarkedBlobs.clear();
  bsaRecordLength = 0;
  bsaBookmarkSize = 0;
  if (bsaCursor != nullptr) {
    if (bsaCursor->SFI() == nullptr) bsaCursor->acInitRecordInfo();
    bsaFields = bsaCursor->FieldsDescriptor();
    if (bsaCursor->SFI() != nullptr) bsaBlobFields = bsaCursor->SFI()->sfiBlobFields;
    bsaRecordLength = bsaFields != nullptr ? static_cast<uint32_t>(bsaFields->RecordLength()) : 0;
  }
  // The options are cut down to what the cursor can deliver. The order matters: a table without
  // BLOB fields loses gboBlobs here, and that in turn removes gboBlobNrs below, since the numbers
  // are stored behind the images.
  if (bsaBlobFields.empty()) bsaOptions.Exclude(O::gboBlobs);
  if (!HasOption(O::gboBlobs)) bsaOptions.Exclude(O::gboBlobNrs);
  if (HasOption(O::gboBlobs) && HasOption(O::gboBlobsOnlyMarked) && bsaCursor != nullptr)
    bsaMarkedBlobs = bsaCursor->MarkedBlobs();
  if (HasOption(O::gboBookmarks) && bsaCursor != nullptr) {
    const TzvResult r = bsaCursor->sbcGetBookmarkSize(bsaBookmarkSize);
    if (r != 0) throw EzvBatchStreamException(r);
  }
}

// Reuses the stream for another batch. The walk state goes back to its start as well, because the
// old positions and pointers refer to contents that are gone.
void TzvBatchStreamAccess::Rebind(TzvAbstractCursor* aCursor, TzvRecordGetBatchExOptions aOptions) {
  if (bsaStream == nullptr) bsaStream = new TzvMemoryStream(zvBatchStreamReservation);
  bsaStream->SetSize(0);
  bsaStream->SetPosition(0);
  bsaCurrentEntry = 0;
  bsaCurrentIndex = -1;
  bsaEntriesEnd = zvcBatchHeaderSize;
  bsaInvalidCount = nullptr;
  bsaInvalidInfos = nullptr;
  bsaCursor = aCursor;
  bsaOptions = aOptions;
  Bind();
}

TzvBatchStreamAccess::~TzvBatchStreamAccess() {
  delete bsaStream;
}

uint8_t* TzvBatchStreamAccess::Memory() const noexcept {
  return bsaStream != nullptr ? static_cast<uint8_t*>(bsaStream->Memory()) : nullptr;
}

int64_t TzvBatchStreamAccess::Size() const noexcept {
  return bsaStream != nullptr ? bsaStream->Size() : 0;
}

int32_t TzvBatchStreamAccess::Count() const noexcept {
  // The count is the second word of the header, behind the error word. A stream shorter than the
  // header counts as an empty batch.
  return Size() < zvcBatchHeaderSize ? 0 : static_cast<int32_t>(Rd32(Memory() + 4));
}

uint32_t TzvBatchStreamAccess::InnerError() const noexcept {
  return Size() < zvcBatchHeaderSize ? 0 : Rd32(Memory());
}

void TzvBatchStreamAccess::SetInnerError(uint32_t aValue) noexcept {
  if (Size() >= zvcBatchHeaderSize) Wr32(Memory(), aValue);
}

void TzvBatchStreamAccess::Clear(bool aKeepError) {
  // Only an error that is really set keeps the header, with the count put to 0. In all other cases
  // the stream ends up empty, without a header.
  if (aKeepError && Size() >= zvcBatchHeaderSize && InnerError() != 0) {
    bsaStream->SetSize(zvcBatchHeaderSize);
    Wr32(Memory() + 4, 0);
  } else {
    bsaStream->SetSize(0);
  }
  bsaStream->SetPosition(bsaStream->Size());
  // Drops the pointers into the part that was just cut off.
  Reset();
}

void TzvBatchStreamAccess::LocateInvalidList(uint64_t aAt) noexcept {
  bsaInvalidCount = nullptr;
  bsaInvalidInfos = nullptr;
  const uint64_t size = static_cast<uint64_t>(Size());
  // The sums are made in 64 bits, so a huge count cannot wrap around and pass the test below. A
  // list that does not fit leaves both pointers null.
  if (aAt + 4 > size) return;
  const uint64_t count = Rd32(Memory() + aAt);
  if (aAt + 4 + count * zvcRecordCacheInfoSize > size) return;
  bsaInvalidCount = Memory() + aAt;
  // An empty list has a count but no infos, so only the first pointer is set.
  bsaInvalidInfos = count > 0 ? bsaInvalidCount + 4 : nullptr;
}

bool TzvBatchStreamAccess::Reset() {
  bsaCurrentIndex = -1;
  bsaInvalidCount = nullptr;
  bsaInvalidInfos = nullptr;
  bsaEntriesEnd = zvcBatchHeaderSize;
  const int32_t count = Count();
  if (count < 1) {
    bsaCurrentEntry = 0;
    // Without entries Next finds nothing to read, so a list that follows the header directly is
    // located here.
    if (Size() > 12) LocateInvalidList(zvcBatchHeaderSize);
    return false;
  }
  bsaCurrentEntry = zvcBatchHeaderSize;
  return true;
}

// Reads the entry at the current position, checks its bounds before setting pointers into it, and
// moves on. A size that reaches past the stream raises an exception and does not end the walk
// quietly.
bool TzvBatchStreamAccess::Next(TzvBatchStreamEntry& aEntry) {
  aEntry = TzvBatchStreamEntry{};
  // No entry can start at 0, where the header lies, so 0 serves as the mark for the end of the
  // walk.
  if (bsaCurrentEntry == 0) return false;
  const uint64_t size = static_cast<uint64_t>(Size());
  const uint64_t at = bsaCurrentEntry;
  if (at + 4 > size) RaiseMalformed();
  uint8_t* base = Memory();
  // The word holds the size of the data and a flag. With the flag set, the first 4 data bytes are
  // a result code and bseSize counts only the rest: a stored size of 24 gives 20.
  const uint32_t word = Rd32(base + at);
  const uint64_t length = word & zvcBatchSizeMask;
  if (at + 4 + length > size) RaiseMalformed();
  aEntry.bseBatchAccess = this;
  aEntry.bseStreamBase = base;
  aEntry.bseEntryBase = base + at;
  aEntry.bseSize = static_cast<uint32_t>(length);
  uint8_t* data = base + at + 4;
  if ((word & zvcBatchResultFlag) != 0) {
    if (length < 4) RaiseMalformed();
    aEntry.bseResult = Rd32(data);
    data += 4;
    aEntry.bseSize -= 4;
  }
  if (aEntry.bseResult == zvcBatchCacheIsValid) {
    if (aEntry.bseSize >= zvcIndexedCacheInfoSize) {
      aEntry.bseCacheInfo = data;
      const uint32_t room = aEntry.bseSize - zvcIndexedCacheInfoSize;
      // The image list follows the cache info. A first offset of 0 means that there is none.
      if (HasOption(O::gboBlobs) && room >= zvcBatchBlobOffsetSize && Rd32(data + zvcIndexedCacheInfoSize) != 0)
        aEntry.bseBlobOffsets = data + zvcIndexedCacheInfoSize;
    }
  } else if (aEntry.bseResult == 0) {
    // The record and its bookmark are later read at fixed offsets without further checks, so a
    // shorter entry is refused here.
    if (aEntry.bseSize < bsaRecordLength + (HasOption(O::gboBookmarks) ? bsaBookmarkSize : 0)) RaiseMalformed();
    aEntry.bseRecord = data;
    aEntry.bseBookmark = HasOption(O::gboBookmarks) ? data + bsaRecordLength : nullptr;
  }
  ++bsaCurrentIndex;
  const uint64_t next = at + 4 + length;
  // Follows the walk, because WriteInvalidList puts its list at this position.
  bsaEntriesEnd = next;
  if (bsaCurrentIndex + 1 >= Count()) {
    // The last entry by count ends the walk, and what follows it can only be the invalid list.
    bsaCurrentEntry = 0;
    LocateInvalidList(next);
  } else {
    bsaCurrentEntry = next < size ? next : 0;
  }
  return true;
}

bool TzvBatchStreamAccess::IsMarked(int32_t aBlobIndex) const noexcept {
  if (aBlobIndex < 0) return false;
  const size_t word = static_cast<size_t>(aBlobIndex) / 32;
  // One bit per BLOB index in 32-bit words: index 37 is bit 5 of word 1. An index past the last
  // word counts as not marked.
  return word < bsaMarkedBlobs.size() && ((bsaMarkedBlobs[word] >> (aBlobIndex % 32)) & 1u) != 0;
}

// Resolves an image from its offset, which the caller has set. False means offset 0, that is, no
// image.
bool TzvBatchStreamAccess::GetBlobAccess(TzvBatchBlobAccess& aBlobAccess) {
  const uint64_t size = static_cast<uint64_t>(Size());
  const uint64_t at = aBlobAccess.bbaOffset;
  if (at == 0) return false;
  if (at + 4 > size) RaiseMalformed();
  uint8_t* base = Memory();
  const uint32_t word = Rd32(base + at);
  const uint64_t length = word & zvcBatchSizeMask;
  // The BLOB number stands behind the data and is not part of the size word. An image of 100 bytes
  // at offset 400 has its data at 404 and its number at 504, and ends at 512.
  const uint64_t tail = HasOption(O::gboBlobNrs) ? 8 : 0;
  if (at + 4 + length + tail > size) RaiseMalformed();
  aBlobAccess.bbaBase = base + at;
  aBlobAccess.bbaSize = static_cast<uint32_t>(length);
  if ((word & zvcBatchResultFlag) != 0) {
    aBlobAccess.bbaBlobData = nullptr;
    // A flagged image holds a result code in place of data. If it is too short for a code, a
    // general one is reported.
    aBlobAccess.bbaResult = length < 4 ? zvrcExceptionWithoutCode : Rd32(base + at + 4);
  } else {
    aBlobAccess.bbaBlobData = base + at + 4;
    aBlobAccess.bbaResult = 0;
  }
  if (tail != 0) aBlobAccess.bbaBlobNr = Rd64(base + at + 4 + length);
  return true;
}

// Answers false for a missing value as well as for an error. The two differ in bbaResult, which is
// set only for an error.
bool TzvBatchStreamAccess::GetBlobAccess(const TzvBatchStreamEntry& aEntry, int32_t aFieldNo,
                                         TzvBatchBlobAccess& aBlobAccess) {
  aBlobAccess = TzvBatchBlobAccess{};
  aBlobAccess.bbaFieldNo = static_cast<uint16_t>(aFieldNo);
  if (aEntry.bseRecord == nullptr) {
    aBlobAccess.bbaResult = aEntry.bseResult != 0 ? aEntry.bseResult : zvrcNoCurrentRecord;
    return false;
  }
  if (bsaFields == nullptr || aFieldNo < 0 || aFieldNo >= bsaFields->FieldCount() ||
      !zvBlobFieldTypes.Contains(bsaFields->FieldDescriptor(aFieldNo)->FieldType())) {
    aBlobAccess.bbaResult = zvrcNotBlobField;
    return false;
  }
  const void* value = bsaFields->GetRecordFieldForFilter(aFieldNo, aEntry.bseRecord);
  if (value == nullptr) return false;
  const int64_t stored = Rd64(static_cast<const uint8_t*>(value));
  if (stored == 0) return false;
  const int32_t blobIndex = bsaFields->FieldDescriptor(aFieldNo)->BlobIndex();
  // The 8 bytes of a BLOB field hold either an offset into the stream or a BLOB number, and
  // nothing in the value tells which. The options and the marks decide, so they must be the ones
  // the batch was made with.
  if (HasOption(O::gboBlobs) && (!HasOption(O::gboBlobsOnlyMarked) || IsMarked(blobIndex))) {
    // An image offset: the high 32 bits must be 0.
    if ((static_cast<uint64_t>(stored) >> 32) != 0) RaiseMalformed();
    aBlobAccess.bbaOffset = static_cast<uint32_t>(stored);
    return GetBlobAccess(aBlobAccess);
  }
  // A field without an image gives its number only, with offset and data left unset.
  aBlobAccess.bbaBlobNr = stored;
  return true;
}

bool TzvBatchStreamAccess::GetBlobAccesses(const TzvBatchStreamEntry& aEntry, TzvBatchBlobAccesses& aBlobAccesses,
                                           bool aEmbeddedOnly) {
  aBlobAccesses.clear();
  if (aEntry.bseRecord != nullptr) {
    for (int32_t field : bsaBlobFields) {
      TzvBatchBlobAccess access;
      if (!GetBlobAccess(aEntry, field, access)) continue;
      if (aEmbeddedOnly && access.bbaBlobData == nullptr) continue;
      aBlobAccesses.push_back(access);
    }
  } else if (aEntry.bseBlobOffsets != nullptr) {
    // bseSize counts from the cache info, so this is the end of the entry and the list cannot be
    // read past it.
    const uint8_t* end = aEntry.bseCacheInfo + aEntry.bseSize;
    const uint8_t* p = aEntry.bseBlobOffsets;
    // The list has no count. It ends at an offset of 0, at the end of the entry, or after as many
    // items as there are BLOB fields.
    for (size_t i = 0; i < bsaBlobFields.size() && p + zvcBatchBlobOffsetSize <= end; ++i) {
      TzvBatchBlobAccess access;
      access.bbaOffset = Rd32(p);
      // Stored low byte first: the bytes 44 and 1 give 44 + 256 = 300.
      access.bbaFieldNo = static_cast<uint16_t>(p[4] | (p[5] << 8));
      p += zvcBatchBlobOffsetSize;
      if (access.bbaOffset == 0) break;
      if (!GetBlobAccess(access)) continue;
      if (aEmbeddedOnly && access.bbaBlobData == nullptr) continue;
      aBlobAccesses.push_back(access);
    }
  }
  return !aBlobAccesses.empty();
}

// ---- client caches -------------------------------------------------------------------------------------------------

bool TzvBatchStreamAccess::Qualifies(const TzvBatchStreamEntry& aEntry, uint32_t aMinSize, TzvRecordCacheInfo& aInfo) {
  // The size asked for has to cover what RewriteAsCacheValid writes: a 4-byte code and two 8-byte
  // numbers make 20, and the index makes 24. A smaller entry stays a full record.
  return aEntry.bseResult == 0 && aEntry.bseRecord != nullptr && aEntry.bseSize >= aMinSize &&
         bsaCursor != nullptr && bsaCursor->ExtractCacheInfo(aEntry.bseRecord, aInfo) == 0;
}

bool TzvBatchStreamAccess::BlobsMatch(const TzvBatchStreamEntry& aEntry, const uint8_t* aBlobInfo) {
  if (!HasOption(O::gboBlobs)) return true;
  TzvBatchBlobAccesses images;
  GetBlobAccesses(aEntry, images, true);
  const uint16_t held = aBlobInfo != nullptr ? rcibiCount(aBlobInfo) : 0;
  // Only images with data are counted. They are compared by position with the client's numbers, so
  // these must come in the order of the BLOB fields.
  if (images.size() != held) return false;
  for (size_t i = 0; i < images.size(); ++i)
    if (images[i].bbaBlobNr != rcibiBlobNr(aBlobInfo, static_cast<int32_t>(i))) return false;
  return true;
}

// Blanks the images whose BLOBs the client already holds, found by their number. Without numbers
// in the batch there is nothing to compare, so it does nothing.
void TzvBatchStreamAccess::ReplaceHeldBlobs(const TzvBatchStreamEntry& aEntry, const uint8_t* aBlobInfo) {
  if (!HasOption(O::gboBlobs) || !HasOption(O::gboBlobNrs)) return;
  const std::vector<TzvBlobNr> held = HeldBlobNrs(aBlobInfo);
  TzvBatchBlobAccesses images;
  GetBlobAccesses(aEntry, images, true);
  for (const TzvBatchBlobAccess& image : images) {
    // The code that replaces the data takes 4 bytes itself, so an image of that size or smaller
    // gains nothing.
    if (image.bbaSize <= 4 || !std::binary_search(held.begin(), held.end(), image.bbaBlobNr)) continue;
    // The size stays as it is, so the number behind the image and everything after it keep their
    // places. CheckEntryForCachedBlobs later uses this room for the data from the cache.
    std::memset(image.bbaBase + 4, 0, image.bbaSize);
    Wr32(image.bbaBase + 4, zvcBatchCacheIsValid);
    Wr32(image.bbaBase, Rd32(image.bbaBase) | zvcBatchResultFlag);
  }
}

// Turns a record entry into a marker of the same size: the code at byte 0, the reference number at
// 4, the LSN at 12 and, if asked for, the index at 20. Answers true only when the client's BLOBs
// match as well.
bool TzvBatchStreamAccess::RewriteAsCacheValid(TzvBatchStreamEntry& aEntry, const TzvRecordCacheInfo& aInfo,
                                               int32_t aIndex, bool aWithIndex, const uint8_t* aBlobInfo) {
  // Has to come first, because the images are found through the record that is overwritten below.
  const bool match = BlobsMatch(aEntry, aBlobInfo);
  uint8_t* data = aEntry.bseEntryBase + 4;
  const uint32_t room = aEntry.bseSize;
  if (!match) {
    // The list of the entry's images goes after the cache info; it must fit in the entry.
    TzvBatchBlobAccesses images;
    GetBlobAccesses(aEntry, images, false);
    std::vector<TzvBatchBlobAccess> embedded;
    for (const TzvBatchBlobAccess& a : images)
      if (a.bbaOffset != 0) embedded.push_back(a);
    const uint64_t need = 4 + zvcIndexedCacheInfoSize + uint64_t(zvcBatchBlobOffsetSize) * embedded.size();
    // Nothing has been changed up to here, so the entry stays a complete record when the list does
    // not fit.
    if (need > room) return false;
    // Needs the offsets in the record, so it has to run before the record is cleared.
    ReplaceHeldBlobs(aEntry, aBlobInfo);
    // Clears only the record and its bookmark. Images that follow in the same entry are still
    // needed, since the list points at them.
    std::memset(data, 0, std::min<uint32_t>(room, bsaRecordLength + bsaBookmarkSize));
    uint8_t* list = data + 4 + zvcIndexedCacheInfoSize;
    for (const TzvBatchBlobAccess& a : embedded) {
      Wr32(list, a.bbaOffset);
      list[4] = static_cast<uint8_t>(a.bbaFieldNo);
      list[5] = static_cast<uint8_t>(a.bbaFieldNo >> 8);
      list += zvcBatchBlobOffsetSize;
    }
  } else {
    // The client holds all the images, so the whole entry can be cleared, with any images inside
    // it.
    std::memset(data, 0, room);
  }
  Wr32(data, zvcBatchCacheIsValid);
  Wr64(data + 4, aInfo.rciRefNr);
  Wr64(data + 12, aInfo.rciModifyLSN);
  if (aWithIndex) Wr32(data + 20, static_cast<uint32_t>(aIndex));
  // Only the flag is added. The size stays, so the walk still finds the next entry.
  Wr32(aEntry.bseEntryBase, Rd32(aEntry.bseEntryBase) | zvcBatchResultFlag);
  return match;
}

void TzvBatchStreamAccess::WriteInvalidList(const std::vector<TzvRecordCacheInfo>& aGone) {
  // Right after the last entry (after the header without entries); the walk has found that end.
  const uint64_t at = Count() > 0 ? bsaEntriesEnd : zvcBatchHeaderSize;
  if (Size() < static_cast<int64_t>(zvcBatchHeaderSize)) RaiseMalformed();
  // Cuts off an older list or makes room for a new one. This may move the memory, so its address
  // is read again afterwards and entries read earlier must not be used any more.
  bsaStream->SetSize(static_cast<int64_t>(at + 4 + aGone.size() * zvcRecordCacheInfoSize));
  uint8_t* p = Memory() + at;
  Wr32(p, static_cast<uint32_t>(aGone.size()));
  p += 4;
  for (const TzvRecordCacheInfo& g : aGone) {
    Wr64(p, g.rciRefNr);
    Wr64(p + 8, g.rciModifyLSN);
    p += zvcRecordCacheInfoSize;
  }
  LocateInvalidList(at);
}

// Compares the batch with the cache infos of the client and rewrites matching entries as markers.
// As long as both run in the same order it needs no sorting; from the first difference on, the
// remaining infos are searched by reference number. True means that the whole batch is what the
// client already has, in the same order and with the same BLOBs.
bool TzvBatchStreamAccess::CheckCacheValid(int32_t aCacheInfosCount, const TzvRecordCacheInfo* aCacheInfos,
                                           const uint8_t* aBlobInfos, size_t aBlobInfosSize) {
  if (aCacheInfosCount < 0 || (aCacheInfosCount > 0 && aCacheInfos == nullptr)) RaiseMalformed();
  const std::vector<const uint8_t*> blobInfo = SplitBlobInfos(
      static_cast<size_t>(aCacheInfosCount), HasOption(O::gboBlobs) ? aBlobInfos : nullptr, aBlobInfosSize);
  bool allValid = Count() == aCacheInfosCount;
  Reset();
  TzvBatchStreamEntry entry;
  TzvRecordCacheInfo info;
  int32_t next = 0;
  bool pending = false;
  // Fast path: entries and infos in the same order.
  while (next < aCacheInfosCount && Next(entry)) {
    // The reference number names the record and the LSN its version. Only when both agree is the
    // client's copy current.
    if (Qualifies(entry, 24, info) && info.rciRefNr == aCacheInfos[next].rciRefNr &&
        info.rciModifyLSN == aCacheInfos[next].rciModifyLSN) {
      if (!RewriteAsCacheValid(entry, info, next, true, blobInfo[next])) allValid = false;
      ++next;
      continue;
    }
    allValid = false;
    // Next has already moved past this entry. Without the flag the search below would never see
    // it.
    pending = true;
    break;
  }
  // Reached after a mismatch, and also when the batch ends before the client's infos do.
  if (next < aCacheInfosCount) {
    allValid = false;
    std::vector<TzvClientInfo> rest;
    rest.reserve(static_cast<size_t>(aCacheInfosCount - next));
    for (int32_t i = next; i < aCacheInfosCount; ++i)
      rest.push_back(TzvClientInfo{aCacheInfos[i], i, blobInfo[i], false});
    // Gives lower_bound the order it needs. Being stable, the sort keeps infos with the same
    // reference number in the client's order.
    std::stable_sort(rest.begin(), rest.end(), [](const TzvClientInfo& a, const TzvClientInfo& b) {
      return a.info.rciRefNr < b.info.rciRefNr;
    });
    auto lookUp = [&](TzvBatchStreamEntry& aEntry) {
      TzvRecordCacheInfo own;
      if (!Qualifies(aEntry, 24, own)) return;
      auto it = std::lower_bound(rest.begin(), rest.end(), own.rciRefNr,
                                 [](const TzvClientInfo& a, TzvRefNr r) { return a.info.rciRefNr < r; });
      for (; it != rest.end() && it->info.rciRefNr == own.rciRefNr; ++it) {
        // When the client lists a record twice, each info serves one entry, and a second entry for
        // the record goes on to the next info.
        if (it->found) continue;
        if (it->info.rciModifyLSN == own.rciModifyLSN) {
          RewriteAsCacheValid(aEntry, own, it->index, true, it->blobInfo);
          it->found = true;
        } else {
          // The client has another version of the record. The entry stays complete, but images of
          // BLOBs the client already holds need not carry their data.
          ReplaceHeldBlobs(aEntry, it->blobInfo);
        }
        return;
      }
    };
    if (pending) lookUp(entry);
    while (Next(entry))
      lookUp(entry);
    // The infos of records that are gone go to the invalid list after the last entry.
    std::vector<TzvRecordCacheInfo> gone;
    for (const TzvClientInfo& c : rest) {
      if (c.found) continue;
      TzvLSN lsn = c.info.rciModifyLSN;
      TzvRefNr refNr = c.info.rciRefNr;
      // A record missing from the batch may still exist outside it, so the cursor is asked. Only
      // the two codes below prove it gone; after any other result the info is left out of the
      // list.
      const TzvResult r = bsaCursor != nullptr ? bsaCursor->ContainsLSNRefNr(lsn, refNr) : 0;
      if (r == zvrcRecordDeleted || r == zvrcRecordNotFound) gone.push_back(c.info);
    }
    // Written after the last use of an entry, since resizing the stream may move it.
    if (!gone.empty()) WriteInvalidList(gone);
  }
  return allValid;
}

// Compares strictly by position, entry i with info i, and never searches. The marker therefore
// needs no index, and 20 bytes are enough for it.
bool TzvBatchStreamAccess::CheckCacheValidSeq(const TzvRecordCacheInfos& aCacheInfos, const uint8_t* aBlobInfos,
                                              size_t aBlobInfosSize) {
  const std::vector<const uint8_t*> blobInfo =
      SplitBlobInfos(aCacheInfos.size(), HasOption(O::gboBlobs) ? aBlobInfos : nullptr, aBlobInfosSize);
  const int64_t oldSize = Size();
  bool allValid = true;
  std::vector<TzvRecordCacheInfo> gone;
  auto addInvalid = [&](const TzvRecordCacheInfo& aInfo) {
    // An empty info names no record, so there is nothing to look up.
    if (rciIsEmpty(aInfo) || bsaCursor == nullptr) return;
    const TzvResult r = bsaCursor->ContainsCacheInfo(aInfo);
    if (r == zvrcRecordDeleted || r == zvrcRecordNotFound) gone.push_back(aInfo);
  };
  Reset();
  TzvBatchStreamEntry entry;
  TzvRecordCacheInfo info;
  size_t i = 0;
  for (; i < aCacheInfos.size() && Next(entry); ++i) {
    const uint8_t* held = blobInfo[i];
    const TzvRecordCacheInfo& client = aCacheInfos[i];
    if (Qualifies(entry, 20, info) && info.rciRefNr == client.rciRefNr) {
      // The same record in the same version. It still counts as a difference when the BLOBs do not
      // match, although the entry may have become a marker.
      if (info.rciModifyLSN == client.rciModifyLSN) {
        if (!RewriteAsCacheValid(entry, info, static_cast<int32_t>(i), false, held)) allValid = false;
      } else {
        ReplaceHeldBlobs(entry, held);
        allValid = false;
      }
      continue;
    }
    // Another record stands at this position. The entry is left complete, and the client's record
    // is checked for deletion.
    allValid = false;
    addInvalid(client);
  }
  // The infos for which the batch had no entry left.
  for (; i < aCacheInfos.size(); ++i)
    addInvalid(aCacheInfos[i]);
  if (!gone.empty()) {
    WriteInvalidList(gone);
  } else if (Size() != oldSize) {
    bsaStream->SetSize(oldSize);
  }
  return allValid;
}

// Fills images that arrived with a code in place of data from aCache, and lists all images of the
// entry in aBlobs. An image that cannot be filled stays in the list without data.
void TzvBatchStreamAccess::CheckEntryForCachedBlobs(TzvBatchStreamEntry& aEntry, TzvAbstractCursor* aCache,
                                                    TzvBatchBlobAccesses& aBlobs) {
  aBlobs.clear();
  if (aEntry.bseRecord == nullptr || !HasOption(O::gboBlobs) || aCache == nullptr) return;
  GetBlobAccesses(aEntry, aBlobs, false);
  const TzvRecID id = bsaCursor != nullptr ? bsaCursor->acGetRecID(aEntry.bseRecord) : zvEmptyRecID;
  for (TzvBatchBlobAccess& blob : aBlobs) {
    // Skips fields without an image and images that already have their data.
    if (blob.bbaOffset == 0 || blob.bbaBlobData != nullptr) continue;
    // The image's room: its size word counts the result code's 4 bytes, which the data replaces.
    uint32_t length = 0;
    // The cached BLOB has to fill the room exactly: a longer one would run over the number behind
    // it, and a shorter one would leave the size word wrong.
    if (aCache->BlobGetLength(id, blob.bbaFieldNo, blob.bbaBlobNr, length, false, nullptr) != 0 ||
        length != blob.bbaSize)
      continue;
    const uint32_t result = blob.bbaResult;
    TzvStaticMemoryStream target(blob.bbaBase + 4, static_cast<int32_t>(blob.bbaSize));
    const TzvResult read = aCache->BlobRead(id, blob.bbaFieldNo, blob.bbaBlobNr, 0, length, &target, false, nullptr);
    if (read != 0 || target.Position() != static_cast<int64_t>(length)) {
      // The code goes back into the image.
      std::memset(blob.bbaBase + 4, 0, blob.bbaSize);
      if (blob.bbaSize >= 4) Wr32(blob.bbaBase + 4, read != 0 ? static_cast<uint32_t>(read) : zvrcBlobError);
      blob.bbaResult = read != 0 ? static_cast<uint32_t>(read) : zvrcBlobError;
      (void)result;
      continue;
    }
    // Writing the bare size removes the result flag, and from then on GetBlobAccess reports the
    // image as data.
    Wr32(blob.bbaBase, blob.bbaSize);
    blob.bbaBlobData = blob.bbaBase + 4;
    blob.bbaResult = 0;
    blob.bbaInCache = true;
  }
}

// Puts the contents of aSource, which may belong to another stream, into the room of aTarget. The
// BLOB fields of the copy are then adjusted in one of three ways: to numbers when the data is left
// out, to the target's own images when it listed some, or by shifting the offsets when the images
// came along.
bool TzvBatchStreamAccess::OverwriteEntry(TzvBatchStreamEntry& aTarget, const TzvBatchStreamEntry& aSource,
                                          TzvBatchBlobAccesses& aBlobs, bool aRemoveBlobData) {
  aBlobs.clear();
  uint8_t* base = Memory();
  const uint64_t size = static_cast<uint64_t>(Size());
  if (aTarget.bseEntryBase == nullptr || aSource.bseEntryBase == nullptr || base == nullptr ||
      aTarget.bseEntryBase < base || static_cast<uint64_t>(aTarget.bseEntryBase - base) + 4 > size)
    RaiseMalformed();
  const uint64_t targetAt = static_cast<uint64_t>(aTarget.bseEntryBase - base);
  const uint32_t targetWord = Rd32(aTarget.bseEntryBase);
  const uint64_t room = targetWord & zvcBatchSizeMask;
  if (targetAt + 4 + room > size) RaiseMalformed();
  const bool sourceFlagged = (Rd32(aSource.bseEntryBase) & zvcBatchResultFlag) != 0;
  const bool targetListedBlobs = aTarget.bseBlobOffsets != nullptr;
  // Only the record and its bookmark are copied when the images are left out or the target has its
  // own. Otherwise the whole source entry is taken, with any images it contains.
  const uint64_t length =
      targetListedBlobs || aRemoveBlobData ? uint64_t(bsaRecordLength) + bsaBookmarkSize : aSource.bseSize;
  // A flagged source needs 4 bytes more for its code: with a room of 200, a length of 198 is
  // refused because 198 + 4 = 202.
  if (length > aSource.bseSize || length + (sourceFlagged ? 4 : 0) > room) RaiseMalformed();
  // The target's own image list goes away with the copy.
  std::vector<std::pair<uint32_t, uint16_t>> listed;
  // Read now, because the copy below overwrites the list.
  if (targetListedBlobs) {
    const uint8_t* end = aTarget.bseCacheInfo + aTarget.bseSize;
    for (const uint8_t* p = aTarget.bseBlobOffsets; p + zvcBatchBlobOffsetSize <= end; p += zvcBatchBlobOffsetSize) {
      const uint32_t offset = Rd32(p);
      if (offset == 0 || listed.size() >= bsaBlobFields.size()) break;
      listed.emplace_back(offset, static_cast<uint16_t>(p[4] | (p[5] << 8)));
    }
  }
  const uint8_t* sourceData = aSource.bseRecord != nullptr ? aSource.bseRecord : aSource.bseEntryBase + 4 + (sourceFlagged ? 4 : 0);
  uint8_t* data = aTarget.bseEntryBase + 4;
  // Keeps the size of the target even when less is copied, so that the entries behind it can still
  // be found.
  Wr32(aTarget.bseEntryBase, static_cast<uint32_t>(room) | (sourceFlagged ? zvcBatchResultFlag : 0));
  if (sourceFlagged) {
    Wr32(data, aSource.bseResult);
    data += 4;
  }
  // Source and target may overlap when both lie in the same stream, which memcpy does not allow.
  std::memmove(data, sourceData, length);
  const uint32_t targetSize = static_cast<uint32_t>(room) - (sourceFlagged ? 4 : 0);
  aTarget = TzvBatchStreamEntry{this, base, aTarget.bseEntryBase, nullptr, nullptr, nullptr, nullptr, targetSize,
                                sourceFlagged ? aSource.bseResult : 0};
  if (aTarget.bseResult == 0) {
    aTarget.bseRecord = data;
    aTarget.bseBookmark = HasOption(O::gboBookmarks) ? data + bsaRecordLength : nullptr;
  } else if (aTarget.bseResult == zvcBatchCacheIsValid && targetSize >= zvcIndexedCacheInfoSize) {
    aTarget.bseCacheInfo = data;
  }
  if (HasOption(O::gboBlobs) && aTarget.bseRecord != nullptr && bsaFields != nullptr) {
    // The offsets in aSource count from the start of its own stream, so its images have to be
    // resolved there.
    TzvBatchStreamAccess* source = aSource.bseBatchAccess != nullptr ? aSource.bseBatchAccess : this;
    if (aRemoveBlobData) {
      for (int32_t field : bsaBlobFields) {
        TzvBatchBlobAccess image;
        if (source->GetBlobAccess(aSource, field, image) && image.bbaOffset != 0)
          Wr64(aTarget.bseRecord + bsaFields->FieldDescriptor(field)->Offset(), image.bbaBlobNr);
      }
    } else if (targetListedBlobs) {
      for (const auto& [offset, fieldNo] : listed) {
        TzvBatchBlobAccess target;
        target.bbaOffset = offset;
        target.bbaFieldNo = fieldNo;
        if (!GetBlobAccess(target) || fieldNo >= bsaFields->FieldCount()) continue;
        TzvBatchBlobAccess image;
        // Only an image without data is filled, and only from one of exactly the same size, so
        // that nothing behind it is overwritten.
        if (target.bbaBlobData == nullptr && source->GetBlobAccess(aSource, fieldNo, image) &&
            image.bbaBlobData != nullptr && image.bbaSize == target.bbaSize) {
          std::memcpy(target.bbaBase + 4, image.bbaBlobData, image.bbaSize);
          // Removes the result flag, now that the data is in place.
          Wr32(target.bbaBase, target.bbaSize);
        }
        // The copied record still holds the source's value, so the field is pointed at the
        // target's image and marked as not NULL.
        Wr64(aTarget.bseRecord + bsaFields->FieldDescriptor(fieldNo)->Offset(), offset);
        bsaFields->SetRecordFieldNull(fieldNo, aTarget.bseRecord, false);
      }
    } else {
      // The images moved together with their entry, so each offset changes by the same distance.
      // With the source entry at 1000 and the target at 400 the shift is -600, and an image at
      // 1100 is now at 500.
      const int64_t shift = static_cast<int64_t>(targetAt) - (aSource.bseEntryBase - aSource.bseStreamBase);
      if (shift != 0)
        for (int32_t field : bsaBlobFields) {
          const int32_t blobIndex = bsaFields->FieldDescriptor(field)->BlobIndex();
          // An unmarked field holds a BLOB number, which a shift would turn into the number of
          // another BLOB.
          if (HasOption(O::gboBlobsOnlyMarked) && !IsMarked(blobIndex)) continue;
          if (bsaFields->IsRecordFieldNullFast(field, aTarget.bseRecord)) continue;
          uint8_t* at = aTarget.bseRecord + bsaFields->FieldDescriptor(field)->Offset();
          const int64_t stored = Rd64(at);
          if (stored != 0) Wr64(at, stored + shift);
        }
    }
    // Without their data the record's BLOB fields hold numbers, not image offsets.
    if (!aRemoveBlobData) GetBlobAccesses(aTarget, aBlobs, false);
  }
  return false;
}

// Used when the batch was made with BLOB images although aOrgOptions did not ask for them. Each
// field with an image then gets its BLOB number in place of the offset.
void TzvBatchStreamAccess::FixupBlobs(TzvRecordGetBatchExOptions aOrgOptions) {
  if (HasOption(O::gboBlobs) && !aOrgOptions.Contains(O::gboBlobs) && bsaFields != nullptr) {
    Reset();
    TzvBatchStreamEntry entry;
    while (Next(entry)) {
      if (entry.bseRecord == nullptr) continue;
      for (int32_t field : bsaBlobFields) {
        TzvBatchBlobAccess blob;
        // Skips NULL fields and fields that already hold a number.
        if (!GetBlobAccess(entry, field, blob) || blob.bbaOffset == 0) continue;
        const TzvFieldDescriptor* fd = bsaFields->FieldDescriptor(field);
        Wr64(entry.bseRecord + fd->Offset(), blob.bbaBlobNr);
      }
    }
  }
  // Has to come last: the loop needs these options to read the fields as offsets. From here on the
  // same fields are read as numbers, and a second call changes nothing.
  bsaOptions.Exclude(O::gboBlobs).Exclude(O::gboBlobNrs).Exclude(O::gboBlobsOnlyMarked);
}
