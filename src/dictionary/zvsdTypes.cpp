/*
 * Moves the shared server types in and out of streams, turns field types and state sets into text,
 * manages reference counted infos and packs record changes as diffs. The readers take values from
 * a TzvReader in a fixed order, and list counts are checked before entries are built. Counted
 * infos start with one reference, gain more through the Assign functions and are released through
 * TakeLast, which lets one caller dispose of the block. A cacheable info holds a reference to a
 * special-fields info and gives it back when cleared or freed. For diffs, dciNew computes the word
 * and bitmap sizes by which dciSetRequiredBits, dciCompress and dciDecompress work, so packing and
 * unpacking need infos made for the same record length.
 */
#include "zvsdTypes.h"

#include <atomic>
#include <cstring>
#include <new>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllLockedFuncs.h"
#include "zvllMemoryManager.h"

// ---- Field type names ----------------------------------------------------------------------------------------------

namespace {

// The position in the table is the ordinal of the field type: zvtBlob has ordinal 19 and stands at
// index 19. Both lookups depend on this, so a new type must be added here and in the enumeration
// at the same place.
const std::array<TzvString, zvFieldTypeCount>& FieldTypeNames() {
  static const std::array<TzvString, zvFieldTypeCount> names = {
      u"zvtBoolean",    u"zvtChar",       u"zvtWideChar", u"zvtByte",        u"zvtWord16",    u"zvtWord32",
      u"zvtInt8",       u"zvtInt16",      u"zvtInt32",    u"zvtInt64",       u"zvtAutoInc",   u"zvtSingle",
      u"zvtDouble",     u"zvtExtended",   u"zvtCurrency", u"zvtDate",        u"zvtTime",      u"zvtDateTime",
      u"zvtInterval",   u"zvtBlob",       u"zvtBlobMemo", u"zvtBlobGraphic", u"zvtByteArray", u"zvtShortString",
      u"zvtNullString", u"zvtWideString", u"zvtRecRev",   u"zvtGuid",        u"zvtBCD",       u"zvtBlobWideMemo",
      u"zvtFmtBCD",     u"zvtRefNr"};
  return names;
}

} // namespace

const TzvString& zvFieldTypeName(TzvFieldType aType) {
  // The mask keeps the index inside the table for a value outside the enumeration: 35 gives 3,
  // zvtByte. It works because zvFieldTypeCount is exactly 32, a power of two.
  return FieldTypeNames()[static_cast<uint8_t>(aType) & 31];
}

// Searches the table from ordinal 0 and compares whole strings, case included. On a miss aType
// keeps its former value, so the caller must look at the result first.
bool zvFieldTypeFromName(const TzvString& aName, TzvFieldType& aType) {
  const auto& names = FieldTypeNames();
  for (int32_t i = 0; i < zvFieldTypeCount; ++i)
    if (names[i] == aName) {
      aType = static_cast<TzvFieldType>(i);
      return true;
    }
  return false;
}

// ---- Stream readers and writers ------------------------------------------------------------------------------------

namespace {

// Reads "count, vaBinary of count x aEntrySize bytes" into aList. The binary is taken with ReadBytes, which checks
// its stored length against the stream before allocating, and only then compared with the count, so a forged count
// never sizes anything.
template <class T> void ReadCountedBinary(std::vector<T>& aList, TzvReader& aReader) {
  const int32_t count = aReader.ReadInteger();
  aList.clear();
  // With a zero or negative count no binary is read; the list just stays empty.
  if (count <= 0) return;
  TzvBytes bytes = aReader.ReadBytes();
  // The product is formed in 64 bits so that a large count cannot wrap around to a matching size.
  // Three 8-byte entries need exactly 24 bytes.
  if (static_cast<uint64_t>(bytes.size()) != static_cast<uint64_t>(count) * sizeof(T))
    throw EReadError(zvSInvalidPropertyValue);
  aList.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    // Entries are stored little-endian and converted one by one, so the result does not depend on
    // the byte order of the host. An entry type that is not 8 bytes wide is read as 4 bytes.
    if constexpr (sizeof(T) == 8)
      aList[i] = static_cast<T>(zvReadInt64LE(bytes.data() + i * 8));
    else
      aList[i] = static_cast<T>(zvReadUInt32LE(bytes.data() + i * 4));
  }
}

} // namespace

void bnsRead(TzvBlobNrs& aList, TzvReader& aReader) {
  ReadCountedBinary(aList, aReader);
}

void mbbbiRead(TzvMarkedBlobsByBlobIdx& aList, TzvReader& aReader) {
  ReadCountedBinary(aList, aReader);
}

void rciRead(TzvRecordCacheInfo& aInfo, TzvReader& aReader) {
  if (aReader.NextValue() == TzvValueType::vaNil) {
    // The nil marker has to be taken out of the stream, or the next read would meet it again.
    aReader.ReadValue();
    rciClear(aInfo);
    return;
  }
  aInfo.rciRefNr = aReader.ReadInt64();
  aInfo.rciModifyLSN = aReader.ReadInt64();
}

TzvBlobNr rcibiBlobNr(PzvRecordCacheInfoBlobInfo aInfo, int32_t aIndex) noexcept {
  // The numbers start behind the 2-byte count, so index 2 is read at offset 18. There is no range
  // check here: aIndex must be at least 0 and below rcibiCount.
  return zvReadInt64LE(aInfo + 2 + static_cast<size_t>(aIndex) * 8);
}

void rcibiNext(PzvRecordCacheInfoBlobInfo& aInfo, PzvRecordCacheInfoBlobInfo aEnd) {
  if (aInfo == nullptr) return;
  // The two count bytes must lie inside the buffer before rcibiCount reads them. This also rules
  // out a negative distance, which the unsigned comparison below relies on.
  if (aEnd - aInfo < 2) throw EzvBaseException(zvrcInvalidParameter);
  // A part with 3 BLOB numbers takes 2 + 3 x 8 = 26 bytes. The size is compared with the remaining
  // distance before the pointer moves, so no pointer beyond aEnd is ever formed.
  const size_t size = 2 + static_cast<size_t>(rcibiCount(aInfo)) * 8;
  if (static_cast<size_t>(aEnd - aInfo) < size) throw EzvBaseException(zvrcInvalidParameter);
  aInfo += size;
}

// The order of the writes is the stream layout, so a reader must take the values in the same
// order. The state set travels as its raw bits: tlsDeadlocked with tlsNoMoreNested is 2 + 4 = 6.
void tliWrite(const TzvTransactionLevelInfo& aLevel, TzvWriter& aWriter) {
  aWriter.WriteDate(aLevel.tliStartTime);
  aWriter.WriteInteger(static_cast<int64_t>(aLevel.tliStartLSN));
  aWriter.WriteInteger(static_cast<int64_t>(aLevel.tliLSN));
  aWriter.WriteInteger(aLevel.tliLevel);
  aWriter.WriteInteger(aLevel.tliBlockCount);
  aWriter.WriteInteger(aLevel.tliNestingCount);
  aWriter.WriteInteger(static_cast<int32_t>(aLevel.tliState.GetBits()));
}

// The number of levels comes first, then one list per level, then the values of the transaction
// itself. With no levels the count 0 is followed directly by the start time.
void tiWrite(const TzvTransactionInfo& aInfo, TzvWriter& aWriter) {
  aWriter.WriteInteger(static_cast<int32_t>(aInfo.tiLevels.size()));
  for (const TzvTransactionLevelInfo& level : aInfo.tiLevels) {
    aWriter.WriteListBegin();
    tliWrite(level, aWriter);
    aWriter.WriteListEnd();
  }
  aWriter.WriteDate(aInfo.tiStartTime);
  aWriter.WriteInteger(static_cast<int64_t>(aInfo.tiStartLSN));
  aWriter.WriteInteger(static_cast<int64_t>(aInfo.tiLSN));
  aWriter.WriteInteger(aInfo.tiLevel);
  // tiBlockCount is unsigned; widening it to 64 bits keeps counts above 2147483647 positive.
  aWriter.WriteInteger(static_cast<int64_t>(aInfo.tiBlockCount));
  aWriter.WriteInteger(static_cast<int32_t>(aInfo.tiState.GetBits()));
}

namespace {

// Bit i selects aNames[i], so the name arrays must follow the ordinals. Bits at or beyond N are
// ignored. For the level states, bits 5 give "tlsCorrupted, tlsNoMoreNested".
template <class S, size_t N> TzvString SetToStr(S aSet, const char16_t* const (&aNames)[N]) {
  TzvString result;
  for (size_t i = 0; i < N; ++i) {
    if ((aSet.GetBits() >> i) & 1) {
      if (!result.empty()) result += u", ";
      result += aNames[i];
    }
  }
  return result;
}

} // namespace

TzvString zvTransactionLevelStatesToStr(TzvTransactionLevelStates aSet) {
  static const char16_t* const names[] = {u"tlsCorrupted", u"tlsDeadlocked", u"tlsNoMoreNested"};
  return SetToStr(aSet, names);
}

TzvString zvTransactionStatesToStr(TzvTransactionStates aSet) {
  static const char16_t* const names[] = {u"tsFailsafe", u"tsSnapshot", u"tsForBlobRead", u"tsFailed"};
  return SetToStr(aSet, names);
}

// ---- Special-fields and cacheable infos ----------------------------------------------------------------------------
//
// The infos come zero-filled from the memory manager; the C++ object is constructed in that block and destroyed
// before the block goes back.

namespace {

template <class T> T* NewCounted() {
  void* block = zvGetZeroMem(sizeof(T));
  T* p = new (block) T();
  return p;
}

template <class T> void DisposeCounted(T* p) noexcept {
  // The block was not made by a plain new, so the destructor is called by hand; it releases what
  // the vectors in a special-fields info own.
  p->~T();
  void* block = p;
  zvFreeMem(block);
}

// Takes the pointer out of the holder, drops its reference and answers the object when that was the last one.
template <class T> T* TakeLast(T*& aHolder, int32_t T::*aCount) noexcept {
  // The exchange empties the holder in one step. If two threads free the same holder, one gets the
  // pointer and the other gets null, so the reference is dropped once.
  T* p = std::atomic_ref<T*>(aHolder).exchange(nullptr);
  if (p == nullptr) return nullptr;
  return LockedDec(p->*aCount) == 0 ? p : nullptr;
}

} // namespace

PzvSpecialFieldsInfo sfiNew() {
  PzvSpecialFieldsInfo p = NewCounted<TzvSpecialFieldsInfo>();
  sfiClear(p);
  p->sfiRefCount = 1;
  return p;
}

// Leaves sfiRefCount alone, which is why sfiNew sets it separately.
void sfiClear(PzvSpecialFieldsInfo aInfo) {
  aInfo->sfiFields.fill(-1);
  aInfo->sfiOffsets.fill(-1);
  aInfo->sfiBlobFields.clear();
  aInfo->sfiFieldsToBlobFields.clear();
}

PzvSpecialFieldsInfo sfiAssign(PzvSpecialFieldsInfo aInfo) noexcept {
  if (aInfo != nullptr) LockedInc(aInfo->sfiRefCount);
  return aInfo;
}

void sfiFree(PzvSpecialFieldsInfo& aInfo) noexcept {
  if (PzvSpecialFieldsInfo p = TakeLast(aInfo, &TzvSpecialFieldsInfo::sfiRefCount)) DisposeCounted(p);
}

PzvCacheableInfo ciNew() {
  PzvCacheableInfo p = NewCounted<TzvCacheableInfo>();
  // The constructor has already set ciSFI to null, so the sfiFree inside ciClear finds nothing to
  // release.
  ciClear(p);
  p->ciRefCount = 1;
  return p;
}

void ciClear(PzvCacheableInfo aInfo) noexcept {
  sfiFree(aInfo->ciSFI);
  aInfo->ciModifyLSNIndex = -1;
  aInfo->ciGraveyardLSNIndex = -1;
  aInfo->ciGraveyardRefNrIndex = -1;
  aInfo->ciCachedBlobsIndex = -1;
  aInfo->ciBlobNrCounterIndex = -1;
}

PzvCacheableInfo ciAssign(PzvCacheableInfo aInfo) noexcept {
  if (aInfo != nullptr) LockedInc(aInfo->ciRefCount);
  return aInfo;
}

void ciFree(PzvCacheableInfo& aInfo) noexcept {
  if (PzvCacheableInfo p = TakeLast(aInfo, &TzvCacheableInfo::ciRefCount)) {
    // ciSFI is a plain pointer that the destructor does not release; without this call its
    // reference would never be dropped.
    sfiFree(p->ciSFI);
    DisposeCounted(p);
  }
}

// ---- Record diff compressor ----------------------------------------------------------------------------------------

PzvDiffCompressorInfo dciNew(int32_t aRecordLength) {
  // Negative lengths are refused as well as zero.
  if (aRecordLength <= 0) throw EAssertionFailed(u"Assertion failure");
  // The length is rounded up to whole 32-bit words, and images are read and written in such words:
  // for a 10-byte record the buffers must hold 12 bytes.
  const uint32_t w = (static_cast<uint32_t>(aRecordLength) + 3) / 4;
  // One bit per word, rounded up to bytes and then to 32-bit words. A 1000-byte record has 250
  // words, which need 32 bitmap bytes, so b is 8.
  const uint32_t b = ((w + 7) / 8 + 3) / 4;
  // The bitmap lies behind the header in the same block. It starts zeroed, so no word is required
  // until dciSetRequiredBits is called.
  void* block = zvGetZeroMem(sizeof(TzvDiffCompressorInfo) + 4 * static_cast<size_t>(b));
  auto* p = static_cast<PzvDiffCompressorInfo>(block);
  p->dciRefCount = 1;
  p->dciSourceWord32Count = static_cast<uint16_t>(w);
  p->dciBitsLengthByte8s = static_cast<uint16_t>(4 * b);
  p->dciBitsLengthWord32s = static_cast<uint16_t>(b);
  // With w - b appended words the diff would be as long as the record itself, so dciCompress gives
  // up at this number.
  p->dciTargetWord32Count = static_cast<uint16_t>(w - b);
  return p;
}

PzvDiffCompressorInfo dciAssign(PzvDiffCompressorInfo aInfo) noexcept {
  if (aInfo != nullptr) LockedInc(aInfo->dciRefCount);
  return aInfo;
}

void dciFree(PzvDiffCompressorInfo& aInfo) noexcept {
  if (PzvDiffCompressorInfo p = TakeLast(aInfo, &TzvDiffCompressorInfo::dciRefCount)) {
    void* block = p;
    // The info has no members that need a destructor, so the block goes back directly and takes
    // the bitmap with it.
    zvFreeMem(block);
  }
}

namespace {

inline uint32_t Word(const uint8_t* aImage, uint32_t aIndex) noexcept {
  uint32_t v;
  // Copying the bytes allows images that are not aligned to 4 bytes.
  std::memcpy(&v, aImage + 4 * static_cast<size_t>(aIndex), 4);
  return v;
}

} // namespace

void dciSetRequiredBits(PzvDiffCompressorInfo aInfo, const void* a, const void* b) noexcept {
  uint32_t* bits = aInfo->RequiredBits();
  // Earlier marks are dropped; repeated calls do not add up. Word 37, for instance, is then marked
  // by bit 5 of bits[1].
  std::memset(bits, 0, aInfo->dciBitsLengthByte8s);
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  for (uint32_t i = 0; i < aInfo->dciSourceWord32Count; ++i)
    if (Word(pa, i) != Word(pb, i)) bits[i >> 5] |= 1u << (i & 31);
}

int32_t dciCompress(const TzvDiffCompressorInfo* aInfo, const void* aOld, const void* aNew, void* aOut) noexcept {
  const uint32_t w = aInfo->dciSourceWord32Count;
  const uint32_t b = aInfo->dciBitsLengthWord32s;
  const uint32_t target = aInfo->dciTargetWord32Count;
  const uint32_t* required = aInfo->RequiredBits();
  const auto* oldImage = static_cast<const uint8_t*>(aOld);
  const auto* newImage = static_cast<const uint8_t*>(aNew);
  auto* out = static_cast<uint8_t*>(aOut);
  // The bitmap is built by OR-ing bits into it, so it must start at zero.
  std::memset(out, 0, 4 * static_cast<size_t>(b));
  uint8_t* next = out + 4 * static_cast<size_t>(b);
  uint32_t appended = 0;
  for (uint32_t i = 0; i < w; ++i) {
    const uint32_t mask = 1u << (i & 31);
    const uint32_t v = Word(newImage, i);
    // A required word is sent even when it is unchanged, so equal images can still give a diff
    // that is not empty.
    if (v != Word(oldImage, i) || (required[i >> 5] & mask) != 0) {
      uint32_t bitmapWord = Word(out, i >> 5) | mask;
      std::memcpy(out + 4 * static_cast<size_t>(i >> 5), &bitmapWord, 4);
      std::memcpy(next, &v, 4);
      next += 4;
      // Checked after each appended word: a record of one word has target 0 and gives up on its first change,
      // while identical images append nothing and still answer 0.
      if (++appended >= target) return -1;
    }
  }
  // For a 100-byte record (25 words, b = 1) three sent words give (3 + 1) x 4 = 16 bytes, and the
  // largest diff is 23 words, 96 bytes. After a result of -1 aOut holds only a partly built diff.
  return appended == 0 ? 0 : static_cast<int32_t>((appended + b) * 4);
}

void dciDecompress(const TzvDiffCompressorInfo* aInfo, const void* aOld, const void* aDiff, int32_t aDiffSize,
                   void* aOut) {
  const uint32_t w = aInfo->dciSourceWord32Count;
  const auto* oldImage = static_cast<const uint8_t*>(aOld);
  auto* out = static_cast<uint8_t*>(aOut);
  // aDiff is not touched in this case and may be null.
  if (aDiffSize == 0) {
    std::memcpy(out, oldImage, 4 * static_cast<size_t>(w));
    return;
  }
  const auto* diff = static_cast<const uint8_t*>(aDiff);
  const size_t bitmapBytes = 4 * static_cast<size_t>(aInfo->dciBitsLengthWord32s);
  // The sign is tested before the cast, which would turn a negative size into a huge one. The
  // whole bitmap must be present because the count below reads it.
  if (aDiffSize < 0 || static_cast<size_t>(aDiffSize) < bitmapBytes || diff == nullptr)
    throw EzvBaseException(zvrcIncompatibleStream);
  // Count the appended words first: the bitmap decides how many follow it.
  size_t appended = 0;
  // Only the first w bits count; with 25 words, bits 25 to 31 of the bitmap are ignored.
  for (uint32_t i = 0; i < w; ++i)
    appended += (Word(diff, i >> 5) >> (i & 31)) & 1;
  // Three set bits in a 100-byte record demand exactly 4 + 12 = 16 bytes. Up to this point nothing
  // has been written to aOut.
  if (static_cast<size_t>(aDiffSize) != bitmapBytes + 4 * appended) throw EzvBaseException(zvrcIncompatibleStream);
  const uint8_t* next = diff + bitmapBytes;
  for (uint32_t i = 0; i < w; ++i) {
    const uint8_t* src;
    if ((Word(diff, i >> 5) >> (i & 31)) & 1) {
      src = next;
      // The source advances only on a set bit, since dciCompress appended the words in ascending
      // order without gaps.
      next += 4;
    } else {
      src = oldImage + 4 * static_cast<size_t>(i);
    }
    std::memcpy(out + 4 * static_cast<size_t>(i), src, 4);
  }
}

// ---- BLOB batches --------------------------------------------------------------------------------------------------

void bbrqeRead(TzvBlobBatchRequestEntry& aEntry, TzvReader& aReader) {
  aEntry.bbrqeStateInfo = static_cast<TzvCachedBlobStateInfo>(aReader.ReadInteger());
  aEntry.bbrqeBlobNr = aReader.ReadInt64();
  aEntry.bbrqeFieldNo = static_cast<uint16_t>(aReader.ReadInteger());
  // The type of the next value decides the form: a binary carries the BLOB data itself, otherwise
  // a file name is read. The other member is cleared so that a reused entry never holds both.
  if (aReader.NextValue() == TzvValueType::vaBinary) {
    aEntry.bbrqeData = aReader.ReadBytes();
    aEntry.bbrqeFileName.clear();
  } else {
    aEntry.bbrqeFileName = aReader.ReadString();
    aEntry.bbrqeData.clear();
  }
}

void bbrqClear(TzvBlobBatchRequest& aRequest) noexcept {
  aRequest.bbrqRecID = zvEmptyRecID;
  aRequest.bbrqEntries.clear();
}

bool bbrqIsValid(const TzvBlobBatchRequest& aRequest) noexcept {
  // Both halves of the record identity must be non-zero. zvInsertRecID, with -1 in both, passes
  // this test too.
  return ridIsValid(aRequest.bbrqRecID) && !aRequest.bbrqEntries.empty();
}

void bbrqRead(TzvBlobBatchRequest& aRequest, TzvReader& aReader) {
  const int32_t count = aReader.ReadInteger();
  // The check comes before any change, so a negative count leaves aRequest as it was.
  if (count < 0) throw ERangeError(u"Range check error");
  aRequest.bbrqEntries.clear();
  if (count == 0) {
    // A count of 0 ends the request in the stream. The emptied identity keeps one from an earlier
    // read from staying behind.
    aRequest.bbrqRecID = zvEmptyRecID;
    return;
  }
  aRequest.bbrqRecID.ridRefNr = aReader.ReadInt64();
  aRequest.bbrqRecID.ridInsertLSN = aReader.ReadInt64();
  aReader.ReadListBegin();
  for (int32_t i = 0; i < count; ++i) {
    // bbrqeRead does not set bbrqeBlobNrLocal, so a fresh entry per pass makes it start at 0. If a
    // read throws, aRequest keeps the identity and the entries added so far.
    TzvBlobBatchRequestEntry entry;
    bbrqeRead(entry, aReader);
    aRequest.bbrqEntries.push_back(std::move(entry));
  }
  aReader.ReadListEnd();
}
