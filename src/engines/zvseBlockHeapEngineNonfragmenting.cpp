/*
 * Keeps variable-length segments inside one heap block and addresses them through a slot directory
 * at the block's end, so data can move while references stay the same. Segment data grows up from
 * the header, the directory grows down, and at most one free area lies between them. Each
 * operation first decodes and checks the block with ReadState; completed changes end in Changed,
 * which checks the result again and reports the free space. Freed room is only counted as
 * recoverable until Compact rebuilds the block in bheTempBlock, a buffer shared by all calls on
 * the engine. Compaction moves data, so segment pointers obtained earlier become stale.
 */
#include "zvseBlockHeapEngineNonfragmenting.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zvllConst.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvseFileHeader.h"

namespace {

// The capacity of a segment of aSize bytes: its length prefix and data, rounded up to 4.
uint32_t zvbhCapacity(uint32_t aSize) noexcept {
  // A size of 10 gives 12, 11 gives 16 and 0 gives 4. Rounding keeps segment offsets at multiples
  // of 4, which leaves the two low bits of a slot free for its kind.
  return (aSize + 2 + 3) & ~3u;
}

// The kind in a slot's low two bits. A live slot is the plain segment offset (40), a deleted one
// the offset plus 1 (41), a reusable one the next reusable slot times 4 plus 2 (22 links to slot
// 5, 2 ends the chain). Kind 3 is treated as damage.
constexpr uint32_t zvbhLive = 0, zvbhDeleted = 1, zvbhReusable = 2;

} // namespace

ZV_DEFINE_CLASSINFO(TzvNonfragmentingBlockHeapEngine, TzvBaseBlockHeapEngine::TClassInfo,
                    (u"TzvNonfragmentingBlockHeapEngine", &TzvBaseBlockHeapEngine::zvClassInfo,
                     &TzvNonfragmentingBlockHeapEngine::Make));

// The heap adds 4 bytes of its own to the caller's header and rounds up to 4: a header of 24 gives
// (24 + 7) & ~3 = 28. The live segment count sits at bheHeaderSize - 4.
TzvNonfragmentingBlockHeapEngine::TzvNonfragmentingBlockHeapEngine(TzvBaseBlockHeapDescriptor* aDescriptor,
                                                                   uint32_t aBlockSize, uint16_t aHeaderSize,
                                                                   int32_t aTableVersion)
    : TzvBaseBlockHeapEngine(aDescriptor, aBlockSize, aHeaderSize, aTableVersion),
      bheHeaderSize(static_cast<uint16_t>((uint32_t(aHeaderSize) + 7) & ~3u)) {
  // Offsets and lengths are stored in 16 bits, hence the upper limit of 65536. The lower limit
  // leaves a maximum segment of at least 4 bytes.
  if (aBlockSize > 65536 || aBlockSize < uint32_t(bheHeaderSize) + 16)
    throw EAssertionFailed(zvFormat(u"A block of %d bytes cannot hold a block heap with a header of %d bytes",
                                    {int64_t(aBlockSize), int64_t(aHeaderSize)}));
  // The 12 bytes are the length prefix (2), the segment's slot (2), the FreeSpaceOffset entry (2)
  // and three directory words (6). A block of 4096 with a 28-byte header takes segments up to 4056
  // bytes.
  bbheMaxSegmentSize = static_cast<uint16_t>(aBlockSize - (uint32_t(bheHeaderSize) + 12));
  // In these versions only the low 16 bits of a reference select a slot; the high 16 bits are the
  // counter that IncSegmentRef advances.
  if (bseTableVersion > 47004) bbheSegmentRefMask = 0x0000FFFFu;
}

TzvBaseBlockHeapEngine* TzvNonfragmentingBlockHeapEngine::Make(TzvBaseBlockHeapDescriptor* aDescriptor,
                                                               uint32_t aBlockSize, uint16_t aHeaderSize,
                                                               int32_t aTableVersion) {
  // The caller receives ownership of the new engine.
  return new TzvNonfragmentingBlockHeapEngine(aDescriptor, aBlockSize, aHeaderSize, aTableVersion);
}

// ---- reading the block, checked -------------------------------------------------------------------------------------

void TzvNonfragmentingBlockHeapEngine::Damaged(const uint8_t* aBlock, const TzvString& aDetail) const {
  // Leaves only by throwing; the checks below rely on that and carry on as if their condition had
  // been met.
  TzvString text = u"Block just read from file is not a valid heap block [%s, block %d]";
  if (!aDetail.empty()) text += u": " + aDetail;
  throw EzvNonfragmentingBlockHeapEngineException(zvrcNotHeapBlock, text,
                                                  {bheFileName, int64_t(zvBlockThisBlock(aBlock))});
}

uint16_t TzvNonfragmentingBlockHeapEngine::Slot(const uint8_t* aBlock, uint32_t aSlot) const noexcept {
  return zvseGet16(aBlock, SlotPos(aSlot));
}

void TzvNonfragmentingBlockHeapEngine::SetSlot(uint8_t* aBlock, uint32_t aSlot, uint32_t aValue) const noexcept {
  zvsePut16(aBlock, SlotPos(aSlot), static_cast<uint16_t>(aValue));
}

// Decodes the directory from the block's end: slot count at L - 2, first reusable slot at L - 4,
// recoverable bytes at L - 6, then the slots downwards, then the FreeSpaceOffset entry. The result
// is a snapshot, so it must be read again after Compact.
TzvNonfragmentingBlockHeapEngine::TState TzvNonfragmentingBlockHeapEngine::ReadState(const uint8_t* aBlock) const {
  const uint32_t L = bbheBlockSize, H = bheHeaderSize;
  TState s;
  s.Count = zvseGet16(aBlock, L - 2);
  // Checked first because the count determines where the entry lies; an excessive count would put
  // it inside or before the header.
  if (uint32_t(H) + 8 + 2 * s.Count > L) Damaged(aBlock, zvFormat(u"%d slots", {int64_t(s.Count)}));
  s.FsoPos = L - 8 - 2 * s.Count;
  s.Fso = zvseGet16(aBlock, s.FsoPos);
  // Zero means there is no free area. Otherwise the area holds a length word, its free bytes and
  // two spare bytes, and ends exactly at the entry: offset 28 with length 4056 requires the entry
  // at 4088. The spare bytes let the directory grow by one slot.
  if (s.Fso != 0) {
    if (s.Fso % 4 != 0 || s.Fso < H || s.Fso + 4 > s.FsoPos)
      Damaged(aBlock, zvFormat(u"free space at %d, FreeSpaceOffset entry at %d", {int64_t(s.Fso), int64_t(s.FsoPos)}));
    s.FreeLen = zvseGet16(aBlock, s.Fso);
    if (s.Fso + 4 + s.FreeLen != s.FsoPos)
      Damaged(aBlock, zvFormat(u"free space at %d of %d bytes, FreeSpaceOffset entry at %d",
                               {int64_t(s.Fso), int64_t(s.FreeLen), int64_t(s.FsoPos)}));
  }
  s.Recoverable = zvseGet16(aBlock, L - 6);
  if (s.Recoverable + s.FreeLen > s.FsoPos - H)
    Damaged(aBlock, zvFormat(u"%d recoverable bytes", {int64_t(s.Recoverable)}));
  s.FirstFree = zvseGet16(aBlock, L - 4);
  if (s.FirstFree > s.Count) Damaged(aBlock, zvFormat(u"first reusable slot %d", {int64_t(s.FirstFree)}));
  // Only the head of the reusable chain is checked here, which keeps the cost constant;
  // VerifyBlock walks the rest. Links must ascend, so a link back to the same or a lower slot is
  // damage.
  if (s.FirstFree != 0) {
    const uint32_t v = Slot(aBlock, s.FirstFree);
    const uint32_t link = v >> 2;
    if ((v & 3) != zvbhReusable || (link != 0 && (link <= s.FirstFree || link > s.Count)))
      Damaged(aBlock, zvFormat(u"reusable slot %d links to %d", {int64_t(s.FirstFree), int64_t(link)}));
  }
  s.Live = zvseGet16(aBlock, H - 4);
  if (s.Live > s.Count) Damaged(aBlock, zvFormat(u"%d live segments in %d slots", {int64_t(s.Live), int64_t(s.Count)}));
  return s;
}

TzvNonfragmentingBlockHeapEngine::TSegment
TzvNonfragmentingBlockHeapEngine::LiveSegment(const uint8_t* aBlock, const TState& aState, uint32_t aValue) const {
  // The kind bits of a live slot are 0, so its value is the offset itself. The end is checked with
  // the exact length, not the rounded capacity, since the last segment's padding may reach past
  // the entry.
  TSegment seg;
  seg.Offset = aValue;
  if (seg.Offset < bheHeaderSize || seg.Offset + 2 > aState.FsoPos)
    Damaged(aBlock,
            zvFormat(u"segment at %d, FreeSpaceOffset entry at %d", {int64_t(seg.Offset), int64_t(aState.FsoPos)}));
  seg.Length = zvseGet16(aBlock, seg.Offset);
  if (seg.Offset + 2 + seg.Length > aState.FsoPos)
    Damaged(aBlock, zvFormat(u"segment at %d of %d bytes, FreeSpaceOffset entry at %d",
                             {int64_t(seg.Offset), int64_t(seg.Length), int64_t(aState.FsoPos)}));
  return seg;
}

uint32_t TzvNonfragmentingBlockHeapEngine::CheckSegment(const uint8_t* aBlock, const TState& aState,
                                                        TzvSegmentRef aSegment, const char16_t* aDeletedText) const {
  // Drops the version half of the reference without comparing it. Slot 0 and slots beyond the
  // count are classed as reusable before the directory is read, so they get the same
  // invalid-number error as a slot awaiting reuse.
  const uint32_t seg = aSegment & bbheSegmentRefMask;
  const uint32_t kind = seg == 0 || seg > aState.Count ? zvbhReusable : Slot(aBlock, seg) & 3u;
  if (kind == zvbhReusable)
    throw EzvNonfragmentingBlockHeapEngineException(zvrcInvalidSegmentNumber, u"invalid segment number (%d)",
                                                    {int64_t(seg)});
  if (kind == zvbhDeleted)
    throw EzvNonfragmentingBlockHeapEngineException(zvrcSegmentDeleted, aDeletedText, {int64_t(seg)});
  if (kind != zvbhLive) Damaged(aBlock, zvFormat(u"slot %d holds %d", {int64_t(seg), int64_t(Slot(aBlock, seg))}));
  return seg;
}

void TzvNonfragmentingBlockHeapEngine::WriteFreeSpace(uint8_t* aBlock, const TState& aState, uint32_t aOffset,
                                                      uint32_t aLength) const noexcept {
  zvsePut16(aBlock, aState.FsoPos, static_cast<uint16_t>(aOffset));
  // With offset 0 there is no area to describe, and writing a length would overwrite the start of
  // the block header.
  if (aOffset != 0) zvsePut16(aBlock, aOffset, static_cast<uint16_t>(aLength));
}

// ---- changes --------------------------------------------------------------------------------------------------------

void TzvNonfragmentingBlockHeapEngine::DoChanged(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                                 uint16_t aRecoverableSpace) {
  // Reports up to 8 recoverable bytes fewer than stored, so 20 becomes 12 and 5 becomes 0.
  // GetFreespace and the check in Compact use the same allowance; the three must agree.
  const uint16_t kept = std::min<uint16_t>(8, aRecoverableSpace);
  TzvBaseBlockHeapEngine::DoChanged(aBlock, aSegmentCount, aFreeSpaceSize,
                                    static_cast<uint16_t>(aRecoverableSpace - kept));
}

void TzvNonfragmentingBlockHeapEngine::Changed(PzvBlock aBlock) {
  // Reads the state back from the block instead of taking it from the caller, so an inconsistent
  // update is detected at once.
  const TState s = ReadState(aBlock);
  DoChanged(aBlock, static_cast<uint16_t>(s.Live), static_cast<uint16_t>(s.FreeLen),
            static_cast<uint16_t>(s.Recoverable));
}

void TzvNonfragmentingBlockHeapEngine::InitBlock(PzvBlock aBlock) {
  // Writes an empty directory and one free area over the whole data space, leaving the header
  // below H - 4 alone. With L = 4096 and H = 28 the entry at 4088 holds 28 and the word at 28
  // holds 4056. It does not call Changed; that is left to the caller.
  const uint32_t L = bbheBlockSize, H = bheHeaderSize;
  zvsePut16(aBlock, H - 4, 0);
  zvsePut16(aBlock, H - 2, 0);
  zvsePut16(aBlock, L - 2, 0);
  zvsePut16(aBlock, L - 4, 0);
  zvsePut16(aBlock, L - 6, 0);
  zvsePut16(aBlock, L - 8, static_cast<uint16_t>(H));
  zvsePut16(aBlock, H, static_cast<uint16_t>(L - H - 12));
}

uint8_t* TzvNonfragmentingBlockHeapEngine::AllocSegment(PzvBlock aBlock, uint16_t aSegmentSize,
                                                        TzvSegmentRef& aSegment) {
  // Returns null with reference 0 when the segment does not fit. Compaction may already have
  // happened by then, in which case Changed is still called because the block's free space
  // differs.
  aSegment = 0;
  TState s = ReadState(aBlock);
  const uint32_t a = aSegmentSize, c = zvbhCapacity(a);
  if (a > bbheMaxSegmentSize) return nullptr;
  if (s.Fso == 0) {
    if (s.Recoverable < c) return nullptr;
    Compact(aBlock, 0, 0, true);
    s = ReadState(aBlock);
    if (s.Fso == 0) {
      Changed(aBlock);
      return nullptr;
    }
  }
  // The length alone is compared, not the capacity: the area's length word becomes the segment's
  // prefix, and its spare bytes pay for a new slot. Padding may therefore run into the directory
  // position, which FreeSegment allows for.
  if (s.FreeLen < a) {
    if (s.FreeLen + s.Recoverable < a) return nullptr;
    Compact(aBlock, 0, 0, true);
    s = ReadState(aBlock);
    if (s.Fso == 0 || s.FreeLen < a) {
      Changed(aBlock);
      return nullptr;
    }
  }
  const uint32_t o = s.Fso, d = s.FreeLen;
  uint32_t restOffset = 0, restLength = 0;
  // If the rounded segment uses up the area, both values stay 0 and the block has no free area
  // afterwards.
  if (c < d) {
    restOffset = o + c;
    restLength = d - c;
  }
  zvsePut16(aBlock, o, static_cast<uint16_t>(a));
  uint32_t slot;
  if (s.FirstFree != 0) {
    slot = s.FirstFree;
    // The next link must be taken from the slot before SetSlot replaces it with the offset;
    // otherwise the rest of the chain is lost.
    zvsePut16(aBlock, bbheBlockSize - 4, static_cast<uint16_t>(Slot(aBlock, slot) >> 2));
    SetSlot(aBlock, slot, o);
    WriteFreeSpace(aBlock, s, restOffset, restLength);
  } else {
    // The FreeSpaceOffset entry becomes the new slot; the entry moves two bytes down.
    slot = s.Count + 1;
    zvsePut16(aBlock, bbheBlockSize - 2, static_cast<uint16_t>(slot));
    SetSlot(aBlock, slot, o);
    TState moved = s;
    moved.FsoPos = s.FsoPos - 2;
    // The new slot costs the remainder two bytes, and at least 3 must be left: a remainder of 8
    // becomes an area of 6, while one of 4 is dropped without being counted as recoverable.
    if (restOffset != 0 && restLength >= 2 + 3)
      WriteFreeSpace(aBlock, moved, restOffset, restLength - 2);
    else
      WriteFreeSpace(aBlock, moved, 0, 0);
  }
  zvsePut16(aBlock, bheHeaderSize - 4, static_cast<uint16_t>(s.Live + 1));
  Changed(aBlock);
  aSegment = slot;
  return aBlock + o + 2;
}

// Tries the cheapest way first: in place, into the following free area, moved to the free area,
// then compaction. The reference stays valid throughout, but the data may move, so callers must
// use the returned pointer. Null means no room, with the block unchanged.
uint8_t* TzvNonfragmentingBlockHeapEngine::ReAllocSegment(PzvBlock aBlock, uint16_t aNewSegmentSize,
                                                          TzvSegmentRef aSegment) {
  TState s = ReadState(aBlock);
  const uint32_t seg = CheckSegment(aBlock, s, aSegment, u"segment deleted (%d)");
  const TSegment old = LiveSegment(aBlock, s, Slot(aBlock, seg));
  const uint32_t o = old.Offset, a = aNewSegmentSize;
  // The segment's room: its capacity, cut at the FreeSpaceOffset entry.
  const uint32_t g = std::min(zvbhCapacity(old.Length), s.FsoPos - o);
  const uint32_t h = zvbhCapacity(a);
  if (a == old.Length) return aBlock + o + 2;
  if (a < old.Length) {
    // Only whole multiples of 4 are given up. Shrinking from 20 to 5 bytes lowers the capacity
    // from 24 to 8 and adds 16 recoverable bytes.
    const uint32_t room = g & ~3u;
    if (h < room) zvsePut16(aBlock, bbheBlockSize - 6, static_cast<uint16_t>(s.Recoverable + room - h));
    zvsePut16(aBlock, o, static_cast<uint16_t>(a));
    Changed(aBlock);
    return aBlock + o + 2;
  }
  if (a > bbheMaxSegmentSize) return nullptr;
  // Growing within the capacity, or the last data before the directory growing up to the FreeSpaceOffset entry.
  if (h == g || (o + g == s.FsoPos && o + a + 2 <= s.FsoPos)) {
    zvsePut16(aBlock, o, static_cast<uint16_t>(a));
    Changed(aBlock);
    return aBlock + o + 2;
  }
  // An upper estimate that avoids a useless compaction; Compact can still find that the new size
  // does not fit.
  const uint32_t available = s.Recoverable + g + (s.Fso != 0 ? s.FreeLen + 2 : 0);
  if (available < h) return nullptr;
  if (s.Fso != 0 && s.Fso == o + g && s.FreeLen + g + 2 >= h) {
    // Into the free space that follows.
    const uint32_t grow = h - g;
    if (grow >= s.FreeLen)
      WriteFreeSpace(aBlock, s, 0, 0);
    else
      WriteFreeSpace(aBlock, s, s.Fso + grow, s.FreeLen - grow);
    zvsePut16(aBlock, o, static_cast<uint16_t>(a));
    Changed(aBlock);
    return aBlock + o + 2;
  }
  if (s.Fso != 0 && s.FreeLen >= h) {
    // Moved to the start of the free space; its old room becomes recoverable.
    const uint32_t target = s.Fso, rest = s.FreeLen - h;
    // Checked before the first write, so a wrong recoverable count leaves the block untouched.
    if (s.Recoverable + g + rest > s.FsoPos - bheHeaderSize) Damaged(aBlock);
    std::memmove(aBlock + target, aBlock + o, old.Length + 2);
    zvsePut16(aBlock, bbheBlockSize - 6, static_cast<uint16_t>(s.Recoverable + g));
    WriteFreeSpace(aBlock, s, target + h, rest);
    SetSlot(aBlock, seg, target);
    zvsePut16(aBlock, target, static_cast<uint16_t>(a));
    Changed(aBlock);
    return aBlock + target + 2;
  }
  // A refusal comes before Compact copies anything back, so Changed is not needed on that path.
  if (!Compact(aBlock, seg, a, false)) return nullptr;
  s = ReadState(aBlock);
  const TSegment moved = LiveSegment(aBlock, s, Slot(aBlock, seg));
  Changed(aBlock);
  return aBlock + moved.Offset + 2;
}

void TzvNonfragmentingBlockHeapEngine::FreeSegment(PzvBlock aBlock, TzvSegmentRef aSegment) {
  const TState s = ReadState(aBlock);
  const uint32_t seg = CheckSegment(aBlock, s, aSegment, u"segment already deleted (%d)");
  const uint32_t value = Slot(aBlock, seg);
  const TSegment old = LiveSegment(aBlock, s, value);
  const uint32_t capacity = zvbhCapacity(old.Length);
  // The last segment's capacity may reach into the directory: only its bytes below the entry are recovered.
  const uint32_t recovered = old.Offset + capacity > s.FsoPos ? capacity - 4 : capacity;
  if (s.Live == 0 || s.Recoverable + s.FreeLen + recovered > s.FsoPos - bheHeaderSize)
    Damaged(aBlock, zvFormat(u"%d live segments, %d recoverable bytes", {int64_t(s.Live), int64_t(s.Recoverable)}));
  zvsePut16(aBlock, bbheBlockSize - 6, static_cast<uint16_t>(s.Recoverable + recovered));
  // Keeps the offset and marks the slot deleted. The slot does not join the reusable chain until
  // Compact runs, so until then its number is reported as deleted and not given to another
  // segment.
  SetSlot(aBlock, seg, value + 1);
  zvsePut16(aBlock, bheHeaderSize - 4, static_cast<uint16_t>(s.Live - 1));
  Changed(aBlock);
}

// ---- reading segments -----------------------------------------------------------------------------------------------

uint8_t* TzvNonfragmentingBlockHeapEngine::GetSegment(PzvBlock aBlock, TzvSegmentRef aSegment, uint16_t& aSegmentSize) {
  const TState s = ReadState(aBlock);
  const uint32_t seg = CheckSegment(aBlock, s, aSegment, u"segment deleted (%d)");
  const TSegment found = LiveSegment(aBlock, s, Slot(aBlock, seg));
  aSegmentSize = static_cast<uint16_t>(found.Length);
  return aBlock + found.Offset + 2;
}

uint8_t* TzvNonfragmentingBlockHeapEngine::GetNextSegment(PzvBlock aBlock, TzvSegmentRef& aSegment,
                                                          uint16_t& aSegmentSize) {
  const TState s = ReadState(aBlock);
  const uint32_t from = aSegment & bbheSegmentRefMask;
  // Reference 0 starts at the first slot. The test on from stops a reference of 0xFFFFFFFF from
  // wrapping to slot 0. At the end aSegment keeps its value and only the size is cleared.
  for (uint32_t i = from + 1; from < s.Count && i <= s.Count; ++i) {
    const uint32_t v = Slot(aBlock, i);
    if ((v & 3) == 3) Damaged(aBlock, zvFormat(u"slot %d holds %d", {int64_t(i), int64_t(v)}));
    if ((v & 3) != zvbhLive) continue;
    const TSegment found = LiveSegment(aBlock, s, v);
    aSegment = i;
    aSegmentSize = static_cast<uint16_t>(found.Length);
    return aBlock + found.Offset + 2;
  }
  aSegmentSize = 0;
  return nullptr;
}

uint8_t* TzvNonfragmentingBlockHeapEngine::GetPrevSegment(PzvBlock aBlock, TzvSegmentRef& aSegment,
                                                          uint16_t& aSegmentSize) {
  const TState s = ReadState(aBlock);
  // Any reference past the directory is cut to Count + 1, so the search starts at the last slot.
  // References 0 and 1 have no predecessor and skip the loop.
  const uint32_t from = std::min<uint32_t>(aSegment & bbheSegmentRefMask, s.Count + 1);
  for (uint32_t i = from; i-- > 1;) {
    const uint32_t v = Slot(aBlock, i);
    if ((v & 3) == 3) Damaged(aBlock, zvFormat(u"slot %d holds %d", {int64_t(i), int64_t(v)}));
    if ((v & 3) != zvbhLive) continue;
    const TSegment found = LiveSegment(aBlock, s, v);
    aSegment = i;
    aSegmentSize = static_cast<uint16_t>(found.Length);
    return aBlock + found.Offset + 2;
  }
  aSegmentSize = 0;
  return nullptr;
}

uint16_t TzvNonfragmentingBlockHeapEngine::GetFreespace(PzvBlock aBlock) {
  const TState s = ReadState(aBlock);
  return static_cast<uint16_t>(s.FreeLen + s.Recoverable - std::min<uint32_t>(8, s.Recoverable));
}

void TzvNonfragmentingBlockHeapEngine::IncSegmentRef(TzvSegmentRef& aSegmentRef) {
  if (bseTableVersion <= 47004) return;
  // The slot half is kept while the counter wraps by itself: 0x00010005 becomes 0x00020005, and
  // 0xFFFF0005 becomes 0x00000005.
  aSegmentRef = (aSegmentRef & 0x0000FFFFu) | ((aSegmentRef + 0x00010000u) & 0xFFFF0000u);
}

// ---- compaction and verification ------------------------------------------------------------------------------------

bool TzvNonfragmentingBlockHeapEngine::Compact(uint8_t* aBlock, uint32_t aResizeSegment, uint32_t aNewSize,
                                               bool aRaiseWhenFull) {
  // Packs the live segments in slot order and gives one of them a new size if aResizeSegment is
  // not 0. Everything is built in bheTempBlock and copied back last, so a false return or an
  // exception from a check leaves the block as it was.
  const uint32_t L = bbheBlockSize, H = bheHeaderSize;
  const TState s = ReadState(aBlock);
  uint32_t n = s.Count;
  // Dead slots after the last live one are cut off, which returns two bytes each to the data area.
  // Dead slots in between must stay, because later segments are referenced by number.
  while (n > 0 && (Slot(aBlock, n) & 3) != zvbhLive) {
    if ((Slot(aBlock, n) & 3) == 3) Damaged(aBlock, zvFormat(u"slot %d", {int64_t(n)}));
    --n;
  }
  if (n == 0) {
    if (s.Live != 0) Damaged(aBlock, zvFormat(u"%d live segments in no slot", {int64_t(s.Live)}));
    InitBlock(aBlock);
    return true;
  }
  const uint32_t P = L - 8 - 2 * n;
  if (bheTempBlock.size() != L) bheTempBlock.assign(L, 0);
  uint8_t* t = bheTempBlock.data();
  std::memset(t, 0, L);
  std::memcpy(t, aBlock, H);
  uint32_t pos = H, live = 0;
  std::vector<uint32_t> reusable;
  for (uint32_t i = 1; i <= n; ++i) {
    const uint32_t v = Slot(aBlock, i);
    if ((v & 3) == 3) Damaged(aBlock, zvFormat(u"slot %d holds %d", {int64_t(i), int64_t(v)}));
    if ((v & 3) != zvbhLive) {
      reusable.push_back(i);
      continue;
    }
    const TSegment seg = LiveSegment(aBlock, s, v);
    const uint32_t length = i == aResizeSegment ? aNewSize : seg.Length;
    // Without a resize the segments came from this same block, so not fitting means damage. During
    // a resize it can simply mean that the new size is too large.
    if (pos + 2 + length > P) {
      if (aRaiseWhenFull) Damaged(aBlock, zvFormat(u"live segments exceed the data area at slot %d", {int64_t(i)}));
      return false;
    }
    zvsePut16(t, pos, static_cast<uint16_t>(length));
    // Copies no more than the old data; bytes added by a larger size are zero from the memset
    // above.
    std::memcpy(t + pos + 2, aBlock + seg.Offset + 2, std::min(length, seg.Length));
    SetSlot(t, i, pos);
    pos += zvbhCapacity(length);
    ++live;
  }
  if (live != s.Live) Damaged(aBlock, zvFormat(u"%d live segments counted as %d", {int64_t(live), int64_t(s.Live)}));
  zvsePut16(t, L - 2, static_cast<uint16_t>(n));
  zvsePut16(t, L - 6, 0);
  uint32_t freeLength = 0;
  // Four bytes go to the area's length word and spare bytes, and at least 3 must remain. With P =
  // 156, pos = 148 gives 4 free bytes, while pos = 152 leaves the entry at 0.
  if (pos + 7 <= P) {
    freeLength = P - pos - 4;
    zvsePut16(t, P, static_cast<uint16_t>(pos));
    zvsePut16(t, pos, static_cast<uint16_t>(freeLength));
  }
  // Skipped for a resize, since the growing segment may use up the recovered bytes.
  if (aResizeSegment == 0 && freeLength < s.Recoverable - std::min<uint32_t>(8, s.Recoverable))
    Damaged(aBlock,
            zvFormat(u"%d recoverable bytes, %d free after compaction", {int64_t(s.Recoverable), int64_t(freeLength)}));
  // Reusable slots in ascending order, the lowest first.
  zvsePut16(t, L - 4, static_cast<uint16_t>(reusable.empty() ? 0 : reusable.front()));
  // Reusable slots 2 and 5 give slot 2 the value 5 * 4 + 2 = 22 and slot 5 the value 2.
  for (size_t k = 0; k < reusable.size(); ++k)
    SetSlot(t, reusable[k], (k + 1 < reusable.size() ? reusable[k + 1] : 0) * 4 + zvbhReusable);
  // The header is not copied back, so the live count at H - 4 stays in place; the check above has
  // confirmed it.
  std::memcpy(aBlock + H, t + H, L - H);
  return true;
}

void TzvNonfragmentingBlockHeapEngine::CompactBlock(PzvBlock aBlock, TzvSegmentRef aResizeSegment,
                                                    uint16_t aNewSegmentSize) {
  uint32_t seg = 0;
  if (aResizeSegment != 0) seg = CheckSegment(aBlock, ReadState(aBlock), aResizeSegment, u"segment deleted (%d)");
  // Here a new size that does not fit raises an error, unlike in ReAllocSegment, which returns
  // null.
  if (!Compact(aBlock, seg, aNewSegmentSize, true)) Damaged(aBlock);
  Changed(aBlock);
}

// Goes beyond ReadState by visiting every slot and the whole reusable chain. It changes nothing
// and throws at the first inconsistency.
void TzvNonfragmentingBlockHeapEngine::VerifyBlock(PzvBlock aBlock, bool /*aBefore*/) {
  const uint32_t H = bheHeaderSize;
  const TState s = ReadState(aBlock);
  const uint32_t P = s.FsoPos;
  std::vector<std::pair<uint32_t, uint32_t>> areas; // start, end (nominal)
  uint32_t live = 0, reusable = 0;
  for (uint32_t i = 1; i <= s.Count; ++i) {
    const uint32_t v = Slot(aBlock, i);
    switch (v & 3) {
    case zvbhLive: {
      const uint32_t length = v + 2 <= P ? zvseGet16(aBlock, v) : 0;
      if (v < H || v + 2 > P || v + 2 + length > P)
        Damaged(aBlock, zvFormat(u"Count = %d, SegmentOffset = %d, SegmentLength = %d, FreeSpaceOffset entry at %d",
                                 {int64_t(s.Count), int64_t(v), int64_t(length), int64_t(P)}));
      areas.emplace_back(v, v + zvbhCapacity(length));
      ++live;
      break;
    }
    case zvbhReusable:
      ++reusable;
      break;
    case zvbhDeleted:
      break;
    default:
      Damaged(aBlock, zvFormat(u"slot %d holds %d", {int64_t(i), int64_t(v)}));
    }
  }
  // The free area joins the list with its 4 extra bytes, so after sorting, one pass finds overlaps
  // and adds up the gaps.
  if (s.Fso != 0) areas.emplace_back(s.Fso, s.Fso + s.FreeLen + 4);
  std::sort(areas.begin(), areas.end());
  uint32_t end = H, gaps = 0;
  for (const auto& area : areas) {
    if (area.first < end)
      Damaged(aBlock, zvFormat(u"the area at %d overlaps the one ending at %d", {int64_t(area.first), int64_t(end)}));
    gaps += area.first - end;
    end = area.second;
  }
  // The tail counts only in multiples of 4, and an end past P because of padding adds nothing. The
  // actual space may exceed the stored count, since AllocSegment drops small remainders uncounted,
  // but it must not be less.
  const uint32_t actual = gaps + (P > end ? (P - end) & ~3u : 0);
  if (actual < s.Recoverable)
    Damaged(aBlock, zvFormat(u"\nActualRecoverableSpace = %d\nRecoverableSpace^ = %d",
                             {int64_t(actual), int64_t(s.Recoverable)}));
  if (live != s.Live) Damaged(aBlock, zvFormat(u"%d live segments counted as %d", {int64_t(live), int64_t(s.Live)}));
  // The reusable chain ascends (ReadState checked its head) and holds every reusable slot.
  uint32_t chained = 0;
  // Requiring each slot to be higher than the previous one also ends the walk on a circular chain.
  // The final comparison finds reusable slots that no link reaches.
  for (uint32_t i = s.FirstFree, prev = 0; i != 0; ++chained) {
    const uint32_t v = Slot(aBlock, i);
    if (i <= prev || i > s.Count || (v & 3) != zvbhReusable)
      Damaged(aBlock, zvFormat(u"reusable chain at slot %d", {int64_t(i)}));
    prev = i;
    i = v >> 2;
  }
  if (chained != reusable)
    Damaged(aBlock, zvFormat(u"%d reusable slots, %d chained", {int64_t(reusable), int64_t(chained)}));
}

// ---- registration ---------------------------------------------------------------------------------------------------

void zvseRegisterBlockHeapEngineNonfragmenting() {
  // The engine is registered under the shared simple engine name, not its own class name;
  // unregistering needs only the class info.
  TzvBaseSubEngine::RegisterEngineClass(&TzvNonfragmentingBlockHeapEngine::zvClassInfo, zvcSimpleEngineName);
}

void zvseUnregisterBlockHeapEngineNonfragmenting() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvNonfragmentingBlockHeapEngine::zvClassInfo);
}
