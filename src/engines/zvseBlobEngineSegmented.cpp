/*
 * Keeps each BLOB in a heap segment, its root, whose reference is the BLOB number and whose first
 * byte tells the form of the rest. Short content sits in the root; longer content goes to data
 * segments under a tree of index segments, each item giving a child and the offset where its data
 * ends. Reads and overwrites walk down by offset, while appends and truncations work on the last
 * path and then rewrite the root's items. The root must keep its reference, so it is resized only
 * within its block; child segments may move. Tree methods copy a node's items and release its
 * block before they descend, then fetch it again to change it.
 */
#include "zvseBlobEngineSegmented.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseFileHeader.h"

namespace {

using TSegKind = TzvBlobSegmentKind;

constexpr uint8_t zvcSegSectionSize = 4;
// One kind byte plus 12 more: room for one index item, or for 11 inline bytes with their count in
// byte 12. Since no root may be smaller, it can take a one-item index without growing.
constexpr uint16_t zvcSegRootSize = 13;
// Eight bytes of segment reference, then four bytes of end offset, both little-endian.
constexpr uint32_t zvcSegItemSize = 12;
constexpr uint32_t zvcSegInlineMax = 11;
// The largest end offset 32 bits can hold. ItemsOf takes this value plus one as the sign that the
// caller knows no expected end.
constexpr uint64_t zvcSegMaxLength = 0xFFFFFFFFu;

// Counts the guards alive on this thread, so nested link reads in one thread share a count and
// other threads are not affected.
thread_local int32_t gSegLinkDepth = 0;

uint8_t SegKindByte(TSegKind aKind) {
  return static_cast<uint8_t>(aKind);
}
uint64_t SegGet64(const uint8_t* aData) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | aData[i];
  // The loop starts at the highest byte, so the result is the same on any byte order of the host.
  return v;
}
void SegPut64(uint8_t* aData, uint64_t aValue) {
  for (int i = 0; i < 8; ++i)
    aData[i] = static_cast<uint8_t>(aValue >> (8 * i));
}
std::vector<uint8_t> SegItemBytes(const TzvDynBlobSegmentLinkItems& aItems, size_t aFrom = 0) {
  // aFrom must not exceed the item count, or the unsigned subtraction wraps. Three items from
  // index 1 give 24 bytes.
  std::vector<uint8_t> bytes((aItems.size() - aFrom) * zvcSegItemSize);
  for (size_t i = aFrom; i < aItems.size(); ++i) {
    uint8_t* p = bytes.data() + (i - aFrom) * zvcSegItemSize;
    SegPut64(p, static_cast<uint64_t>(aItems[i].bsliSegmentRef));
    zvsePut32(p, 8, aItems[i].bsliSegmentEnd);
  }
  return bytes;
}
// UTF-16LE bytes of a text, and back up to the first zero character.
std::vector<uint8_t> SegWideBytes(const TzvString& aText) {
  std::vector<uint8_t> bytes(aText.size() * 2);
  for (size_t i = 0; i < aText.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(aText[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(aText[i] >> 8);
  }
  return bytes;
}
TzvString SegWideText(const uint8_t* aData, size_t aSize) {
  TzvString text;
  for (size_t i = 0; i + 1 < aSize; i += 2) {
    const char16_t c = static_cast<char16_t>(aData[i] | (aData[i + 1] << 8));
    // Short names are stored with zero characters after them, which must not come back as part of
    // the name.
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}
TzvString SegAnsiText(const uint8_t* aData, size_t aSize) {
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(aData, 0, aSize));
  // Without a zero byte the whole range is the name, so a name that fills its segment needs no
  // terminator.
  return zvWin1252ToString(TzvAnsiString(reinterpret_cast<const char*>(aData), end ? size_t(end - aData) : aSize));
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvSegmentedBlobEngine, TzvBaseBlobEngine::TClassInfo,
                    (u"TzvSegmentedBlobEngine", &TzvBaseBlobEngine::zvClassInfo, &TzvSegmentedBlobEngine::Make,
                     &TzvSegmentedBlobEngine::CheckValidDescriptor));

// ---- link depth ------------------------------------------------------------------------------------------------------

TzvBlobLinkDepthGuard::TzvBlobLinkDepthGuard() noexcept {
  ++gSegLinkDepth;
}
TzvBlobLinkDepthGuard::~TzvBlobLinkDepthGuard() {
  --gSegLinkDepth;
}
bool TzvBlobLinkDepthGuard::Exceeded() const noexcept {
  // The guard's own level is already counted, so a chain of exactly zvcBlobMaxLinkDepth links
  // still passes.
  return gSegLinkDepth > zvcBlobMaxLinkDepth;
}

// ---- header handler --------------------------------------------------------------------------------------------------

TzvBlockNumber TzvSegmentedBlobHeapHeaderHandler::GetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader) {
  // The heap keeps its starting point in the engine's 4-byte header section; a new table has 0
  // there.
  return zvseGet32(aHeader->Header + bhhhHeaderSection, 0);
}

void TzvSegmentedBlobHeapHeaderHandler::SetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader,
                                                                TzvBlockNumber aBlockNumber) {
  zvsePut32(aHeader->Header + bhhhHeaderSection, 0, aBlockNumber);
}

// ---- construction ----------------------------------------------------------------------------------------------------

struct TzvSegmentedBlobEngine::TSegment {
  // Holds the block and access method that GetSegment hands out together with P. P belongs to that
  // block, so the three fields are filled and cleared together.
  TzvBlockGuard G;
  uint8_t* P = nullptr;
  uint16_t Size = 0;
  // P must be set, so this may not be called after Release.
  TSegKind Kind() const { return static_cast<TSegKind>(P[0]); }
  void Release() {
    G.Release();
    P = nullptr;
    Size = 0;
  }
};

TzvSegmentedBlobEngine::TzvSegmentedBlobEngine(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                               TzvBaseTransaction* aTrans)
    : TzvBaseBlobEngine(aDescriptor, aFiles, aTrans) {
  // Both descriptor checks come before the header is touched, so a wrong descriptor leaves no
  // section behind.
  auto* descriptor = dynamic_cast<TzvHeapBlobDescriptor*>(aDescriptor);
  if (descriptor == nullptr)
    throw EzvSegmentedBlobEngineException(zvrcInvalidDescriptor, u"TzvHeapBlobDescriptor is required");
  if (descriptor->HeapDescriptor() == nullptr)
    throw EzvSegmentedBlobEngineException(zvrcInvalidDescriptor, u"A HeapDescriptor is required");
  const std::string name(aDescriptor->HeaderSection().data(), aDescriptor->HeaderSection().size());
  {
    // The inner scope ends the header access before the heap engine is created on the same file.
    std::unique_ptr<TzvBaseFileHeaderAccess> header(bbeBlobFile->HeaderAccess(aTrans, aTrans != nullptr));
    beHeaderSection = header->RegisterHeaderSection(name, zvcSegSectionSize, aTrans != nullptr, false);
    // The section must read as 0, which is what GetFirstManagementBlock returns until the heap
    // sets a block.
    if (aTrans != nullptr) std::memset(header->Header + beHeaderSection, 0, zvcSegSectionSize);
  }
  TzvBaseHeapEngine::CheckValidBaseFromDescriptor(descriptor->HeapDescriptor());
  beHeapEngine = TzvBaseHeapEngine::CreateEngine(descriptor->HeapDescriptor(), bbeBlobFile,
                                                 new TzvSegmentedBlobHeapHeaderHandler(beHeaderSection));
  // Newer tables take the mask from the heap; tables up to 47004 keep the mask the base class has
  // set.
  if (bseTableVersion > 47004) bbeBlobNrMask = static_cast<TzvBlobNr>(beHeapEngine->HeapRefMask());
}

TzvSegmentedBlobEngine::~TzvSegmentedBlobEngine() {
  if (beHeapEngine != nullptr) beHeapEngine->Free();
}

TzvBaseBlobEngine* TzvSegmentedBlobEngine::Make(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                                TzvBaseTransaction* aTrans) {
  return new TzvSegmentedBlobEngine(aDescriptor, aFiles, aTrans);
}

// Applies the constructor's descriptor conditions without opening a file, so that a bad descriptor
// can be refused earlier.
void TzvSegmentedBlobEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  auto* descriptor = dynamic_cast<TzvHeapBlobDescriptor*>(aDescriptor);
  if (descriptor == nullptr)
    throw EzvSegmentedBlobEngineException(zvrcInvalidDescriptor,
                                          u"Blob descriptor must be a TzvHeapBlobDescriptor is required");
  if (descriptor->HeapDescriptor() == nullptr)
    throw EzvSegmentedBlobEngineException(zvrcInvalidDescriptor, u"A HeapDescriptor is required");
  TzvBaseHeapEngine::CheckValidBaseFromDescriptor(descriptor->HeapDescriptor());
}

void TzvSegmentedBlobEngine::Rollback(TzvBaseTransaction* aTrans) {
  // The heap engine belongs to this object and is not reached by the base class call, so it is
  // rolled back here.
  beHeapEngine->Rollback(aTrans);
  TzvBaseBlobEngine::Rollback(aTrans);
}

void TzvSegmentedBlobEngine::IncBlobNr(TzvBlobNr& aBlobNr) {
  if (bseTableVersion <= 47004) return;
  // The heap knows which bits of a reference may be counted up, so the number goes through its
  // reference type and back.
  TzvHeapRef ref = static_cast<TzvHeapRef>(aBlobNr);
  beHeapEngine->IncHeapRef(ref);
  aBlobNr = static_cast<TzvBlobNr>(ref);
}

// ---- helpers -----------------------------------------------------------------------------------------------------------

TzvHeapRef TzvSegmentedBlobEngine::RefOf(TzvBlobNr aBlobNr) const noexcept {
  // Bits outside the mask are dropped here, so each public method that takes a stored BLOB number
  // must pass it through this first.
  return static_cast<TzvHeapRef>(uint64_t(aBlobNr) & uint64_t(bbeBlobNrMask));
}

TzvSegmentRef TzvSegmentedBlobEngine::SegmentNumber(TzvHeapRef aRef) const noexcept {
  // The low 32 bits name the segment inside its block; Truncate compares the high 32 bits to see
  // whether two segments share a block. The mask then removes low bits that are not part of the
  // segment number.
  return static_cast<TzvSegmentRef>(uint64_t(aRef) & 0xFFFFFFFFu) &
         beHeapEngine->BlockHeapEngine()->SegmentRefMask();
}

void TzvSegmentedBlobEngine::Damaged() const {
  throw EzvSegmentedBlobEngineException(zvrcBlobError);
}

void TzvSegmentedBlobEngine::RaiseReadOnly() const {
  throw EzvSegmentedBlobEngineException(zvrcFieldReadOnly);
}

void TzvSegmentedBlobEngine::GetRoot(TzvBaseTransaction* aTrans, TzvHeapRef aRef, bool aDirty, TSegment& aSegment) {
  // Releasing first lets one TSegment be used for several fetches in a row.
  aSegment.Release();
  aSegment.P = beHeapEngine->GetSegment(aTrans, aRef, aDirty, aSegment.Size, aSegment.G.Block, aSegment.G.Method);
  // This check is what allows later code to read or write root byte 12 without testing the size
  // again.
  if (aSegment.Size < zvcSegRootSize) Damaged();
}

// Differs from GetRoot in its errors: a root that cannot be found is reported as the heap reports
// it, but a missing child means that the BLOB itself is broken.
void TzvSegmentedBlobEngine::GetChild(TzvBaseTransaction* aTrans, TzvHeapRef aRef, bool aDirty, TSegment& aSegment) {
  aSegment.Release();
  try {
    aSegment.P = beHeapEngine->GetSegment(aTrans, aRef, aDirty, aSegment.Size, aSegment.G.Block, aSegment.G.Method);
  } catch (const EzvBaseException& e) {
    // A child the heap does not know is a damaged tree; numbers outside the file keep their own code.
    if (e.ErrorCode() == zvrcInvalidBlockNumber) throw;
    Damaged();
  }
  // A child needs its kind byte and at least one byte of content, since empty children are not
  // kept in a tree.
  if (aSegment.Size < 2) Damaged();
}

// Frees this one segment and nothing below it, so the caller must have saved the items of an index
// node first.
void TzvSegmentedBlobEngine::FreeSegmentOf(TzvBaseTransaction* aTrans, TzvHeapRef aRef) {
  TSegment s;
  s.P = beHeapEngine->GetSegment(aTrans, aRef, true, s.Size, s.G.Block, s.G.Method);
  beHeapEngine->BlockHeapEngine()->FreeSegment(s.G.Block, SegmentNumber(aRef));
}

// Decodes an index node and checks it against the range its parent gives it. The result is a copy,
// so the block can be released before the children are visited. A size of 25 means two items; with
// aStart 0 and ends 100 and 250 they cover bytes 0 to 99 and 100 to 249.
TzvDynBlobSegmentLinkItems TzvSegmentedBlobEngine::ItemsOf(const uint8_t* aSegment, uint16_t aSize, uint32_t aStart,
                                                          uint64_t aEnd) const {
  // The size must be one kind byte plus a whole number of items, and at least one item; callers
  // rely on this when they use back().
  if (aSize < 1 + zvcSegItemSize || (aSize - 1u) % zvcSegItemSize != 0) Damaged();
  const size_t count = (aSize - 1u) / zvcSegItemSize;
  TzvDynBlobSegmentLinkItems items(count);
  uint64_t previous = aStart;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = aSegment + 1 + i * zvcSegItemSize;
    items[i].bsliSegmentRef = static_cast<TzvHeapRef>(SegGet64(p));
    items[i].bsliSegmentEnd = zvseGet32(p, 8);
    // Ends must rise strictly, so each child covers at least one byte and a subtraction of
    // neighbouring ends cannot wrap.
    if (items[i].bsliSegmentRef == 0 || items[i].bsliSegmentEnd <= previous) Damaged();
    previous = items[i].bsliSegmentEnd;
  }
  // The last end must agree with the parent. A root has no parent, so its callers pass a value
  // above the maximum to skip this test.
  if (aEnd <= zvcSegMaxLength && previous != aEnd) Damaged();
  return items;
}

void TzvSegmentedBlobEngine::PutItems(uint8_t* aSegment, const TzvDynBlobSegmentLinkItems& aItems) {
  // The segment must already have its new size of 1 + 12 bytes per item. Setting the kind here
  // also turns an inline or data root into an index.
  aSegment[0] = SegKindByte(TSegKind::bskIndex);
  const std::vector<uint8_t> bytes = SegItemBytes(aItems);
  if (!bytes.empty()) std::memcpy(aSegment + 1, bytes.data(), bytes.size());
}

// Finds the BLOB's length from the root alone, without visiting the tree. File and link roots must
// be sorted out before the call, as they end in Damaged.
uint32_t TzvSegmentedBlobEngine::DataRootLength(const uint8_t* aSegment, uint16_t aSize) const {
  switch (static_cast<TSegKind>(aSegment[0])) {
  case TSegKind::bskEmpty:
    if (aSize != zvcSegRootSize) Damaged();
    return 0;
  case TSegKind::bskInline:
    // The inline length comes from the stored byte, so it is checked before it is used to copy
    // from the root.
    if (aSize != zvcSegRootSize || aSegment[12] < 1 || aSegment[12] > zvcSegInlineMax) Damaged();
    return aSegment[12];
  case TSegKind::bskData:
    // A data segment stores no length; its size less the kind byte is the length, so it must be
    // resized to exactly the data it holds.
    return aSize - 1u;
  case TSegKind::bskIndex:
    return ItemsOf(aSegment, aSize, 0, zvcSegMaxLength + 1).back().bsliSegmentEnd;
  default:
    Damaged();
  }
}

// Turns plain sizes into running end offsets. With aStart 100, sizes 50 and 30 become ends 150 and
// 180. It must run once per list, since a second pass would add the ends up again.
void TzvSegmentedBlobEngine::FinalizeSegmentLinks(TzvDynBlobSegmentLinkItems& aItems, uint32_t aStart) {
  uint32_t end = aStart;
  for (TzvBlobSegmentLinkItem& item : aItems) {
    end += item.bsliSegmentEnd;
    item.bsliSegmentEnd = end;
  }
}

// Binary search for the first item whose end lies above the offset. With ends 100 and 250, offset
// 99 gives item 0, offset 100 gives item 1, and offset 250 gives 2, the count, which ends the
// callers' loops at once.
size_t TzvSegmentedBlobEngine::FindLinkItem(const TzvBlobSegmentLinkItem* aItems, size_t aCount, uint32_t aOffset) {
  size_t lo = 0, hi = aCount;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (aItems[mid].bsliSegmentEnd > aOffset)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

TzvString TzvSegmentedBlobEngine::FileNameOf(const uint8_t* aSegment, uint16_t aSize) const {
  if (static_cast<TSegKind>(aSegment[0]) == TSegKind::bskFileWide) {
    // Two bytes make one character, so an odd number of name bytes means damage.
    if ((aSize - 1u) % 2 != 0) Damaged();
    return SegWideText(aSegment + 1, aSize - 1u);
  }
  return SegAnsiText(aSegment + 1, aSize - 1u);
}

void TzvSegmentedBlobEngine::LinkOf(const uint8_t* aSegment, uint16_t aSize, TzvString& aTableName,
                                    TzvBlobNr& aBlobNr) const {
  // The kind byte and the 8-byte source number come before the name, so the name starts at byte 9.
  if (aSize < 9) Damaged();
  aBlobNr = static_cast<TzvBlobNr>(SegGet64(aSegment + 1));
  if (static_cast<TSegKind>(aSegment[0]) == TSegKind::bskLinkWide) {
    if ((aSize - 9u) % 2 != 0) Damaged();
    aTableName = SegWideText(aSegment + 9, aSize - 9u);
  } else {
    aTableName = SegAnsiText(aSegment + 9, aSize - 9u);
  }
}

// ---- creation ------------------------------------------------------------------------------------------------------------

void TzvSegmentedBlobEngine::AddBlob(TzvBaseTransaction* aTrans, TzvBlobNr& aBlobNr) {
  // The whole root is zeroed, so the inline length in byte 12 also starts at 0. The full 13 bytes
  // are taken at once, which lets up to 11 bytes be written later without a resize.
  uint8_t root[zvcSegRootSize] = {};
  root[0] = SegKindByte(TSegKind::bskEmpty);
  const TzvHeapRef ref = beHeapEngine->AllocSegment(aTrans, {root}, {zvcSegRootSize});
  if (ref == 0) Damaged();
  aBlobNr = static_cast<TzvBlobNr>(ref);
}

void TzvSegmentedBlobEngine::AddFileBlob(TzvBaseTransaction* aTrans, const TzvString& aFileName, TzvBlobNr& aBlobNr) {
  // The name is checked before anything is allocated, so a refused name leaves the heap unchanged.
  if (const TzvResult code = zvsrCheckFileBlobName(aFileName)) throw EzvSegmentedBlobEngineException(code);
  std::vector<uint8_t> name;
  uint8_t kind;
  // The table version decides the stored form, and the kind byte records it, so reading needs no
  // look at the version.
  if (bseTableVersion > 29999) {
    kind = SegKindByte(TSegKind::bskFileWide);
    TzvString padded = aFileName;
    if (padded.size() * 2 < 12) padded.append(12 - padded.size() / 2, u'\0');
    name = SegWideBytes(padded);
  } else {
    kind = SegKindByte(TSegKind::bskFileAnsi);
    const TzvAnsiString text = zvStringToWin1252(aFileName);
    name.assign(text.begin(), text.end());
    // Zeros fill the root up to 13 bytes, the least GetRoot accepts. A name of 5 bytes gets 7
    // zeros, which SegAnsiText drops again.
    if (name.size() < 12) name.resize(12, 0);
  }
  // A name cannot be split over segments, so it must fit in one together with its kind byte.
  if (name.size() + 1 > beHeapEngine->BlockHeapEngine()->MaxSegmentSize())
    throw EzvSegmentedBlobEngineException(zvrcInvalidParameter);
  const TzvHeapRef ref = beHeapEngine->AllocSegment(aTrans, {&kind, name.data()}, {1, uint16_t(name.size())});
  if (ref == 0) throw EzvSegmentedBlobEngineException(zvrcInvalidParameter);
  aBlobNr = static_cast<TzvBlobNr>(ref);
}

void TzvSegmentedBlobEngine::AddBlobLink(TzvBaseTransaction* aTrans, const TzvString& aTableName,
                                         TzvBlobNr aTableBlobNr, TzvBlobNr& aBlobNr) {
  std::vector<uint8_t> name;
  uint8_t kind;
  if (bseTableVersion > 29999) {
    kind = SegKindByte(TSegKind::bskLinkWide);
    name = SegWideBytes(aTableName);
  } else {
    kind = SegKindByte(TSegKind::bskLinkAnsi);
    const TzvAnsiString text = zvStringToWin1252(aTableName);
    name.assign(text.begin(), text.end());
  }
  // The root must hold 13 bytes; a name of 4 bytes or more gives that.
  if (name.size() < 4) name.resize(4, 0);
  // The name must fit one segment after the 9 bytes before it, and its size must fit the 16-bit
  // length passed to the heap.
  if (name.size() > 65535 || name.size() + 9 > beHeapEngine->BlockHeapEngine()->MaxSegmentSize())
    throw EzvSegmentedBlobEngineException(zvrcInvalidParameter);
  uint8_t number[8];
  // The source number is stored as given, without this engine's mask, because it is handed on
  // unchanged with the table name when the link is read.
  SegPut64(number, static_cast<uint64_t>(aTableBlobNr));
  const TzvHeapRef ref =
      beHeapEngine->AllocSegment(aTrans, {&kind, number, name.data()}, {1, 8, uint16_t(name.size())});
  if (ref == 0) throw EzvSegmentedBlobEngineException(zvrcInvalidParameter);
  aBlobNr = static_cast<TzvBlobNr>(ref);
}

// ---- reading -------------------------------------------------------------------------------------------------------------

void TzvSegmentedBlobEngine::ReadItems(TzvBaseTransaction* aTrans, const TzvDynBlobSegmentLinkItems& aItems,
                                       uint32_t aStart, uint32_t& aOffset, uint32_t& aRemaining, uint8_t*& aTarget,
                                       TzvStream* aStream, uint32_t aDepth) {
  // Starts at the child that holds aOffset and goes on until the request is met. With ends 100,
  // 250 and 400, offset 120 and 200 bytes wanted, the second child gives 130 bytes and the third
  // 70. Each call moves aOffset to the start of the next child, so no new search is needed.
  for (size_t i = FindLinkItem(aItems.data(), aItems.size(), aOffset); i < aItems.size() && aRemaining > 0; ++i)
    ReadSegmentTree(aTrans, aItems[i].bsliSegmentRef, i == 0 ? aStart : aItems[i - 1].bsliSegmentEnd,
                    aItems[i].bsliSegmentEnd, aOffset, aRemaining, aTarget, aStream, aDepth);
}

void TzvSegmentedBlobEngine::ReadSegmentTree(TzvBaseTransaction* aTrans, TzvHeapRef aRef, uint32_t aStart,
                                             uint32_t aEnd, uint32_t& aOffset, uint32_t& aRemaining,
                                             uint8_t*& aTarget, TzvStream* aStream, uint32_t aDepth) {
  // The limit also ends the walk when damaged references lead back to a node above.
  if (aDepth > zvcBlobMaxTreeDepth) Damaged();
  TSegment s;
  GetChild(aTrans, aRef, false, s);
  switch (s.Kind()) {
  case TSegKind::bskData: {
    // The segment's size and the range in its parent must agree before the offsets below are used
    // for copying.
    if (s.Size - 1u != aEnd - aStart) Damaged();
    const uint32_t n = std::min(aRemaining, aEnd - aOffset);
    const uint8_t* from = s.P + 1 + (aOffset - aStart);
    // A target pointer selects memory and is moved along; a null pointer selects the stream, which
    // must then be given.
    if (aTarget != nullptr) {
      std::memcpy(aTarget, from, n);
      aTarget += n;
    } else {
      aStream->WriteBuffer(from, static_cast<int32_t>(n));
    }
    aOffset += n;
    aRemaining -= n;
    break;
  }
  case TSegKind::bskIndex: {
    const TzvDynBlobSegmentLinkItems items = ItemsOf(s.P, s.Size, aStart, aEnd);
    // The items are a copy, so the block can go now; otherwise a deep tree would hold one block
    // for each level during the read.
    s.Release();
    ReadItems(aTrans, items, aStart, aOffset, aRemaining, aTarget, aStream, aDepth + 1);
    break;
  }
  default:
    Damaged();
  }
}

TzvResult TzvSegmentedBlobEngine::Read(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                       const TzvBlobLinkRead& aReadMethod, TzvStream* aStream) {
  // Returns before the root is fetched, so a wrong BLOB number is not noticed when no bytes are
  // asked for.
  if (aLen == 0) return 0;
  TSegment root;
  GetRoot(aTrans, RefOf(aBlobNr), false, root);
  switch (root.Kind()) {
  case TSegKind::bskFileAnsi:
  case TSegKind::bskFileWide: {
    const TzvString name = FileNameOf(root.P, root.Size);
    // The name has been copied out, so the table's block is not held while the outside file is
    // read.
    root.Release();
    return ReadFileBlob(name, aOffset, aLen, aStream);
  }
  case TSegKind::bskLinkAnsi:
  case TSegKind::bskLinkWide: {
    TzvString table;
    TzvBlobNr source = 0;
    LinkOf(root.P, root.Size, table, source);
    root.Release();
    // The guard lives until the callback returns. If the source BLOB is a link too and the
    // callback reads it through this method on the same thread, the count rises again, so a circle
    // of links ends with an error code.
    TzvBlobLinkDepthGuard depth;
    if (depth.Exceeded() || !aReadMethod) return zvrcBlobError;
    return aReadMethod(table, source, aOffset, aLen, aStream);
  }
  case TSegKind::bskEmpty:
  case TSegKind::bskInline:
  case TSegKind::bskData: {
    const uint32_t length = DataRootLength(root.P, root.Size);
    // Reading past the end is no error: the request is cut to what is there. With length 11,
    // offset 8 and 10 bytes wanted, 3 bytes are written; from offset 11 on, none.
    if (aOffset < length)
      aStream->WriteBuffer(root.P + 1 + aOffset, static_cast<int32_t>(std::min(length - aOffset, aLen)));
    return 0;
  }
  case TSegKind::bskIndex: {
    const TzvDynBlobSegmentLinkItems items = ItemsOf(root.P, root.Size, 0, zvcSegMaxLength + 1);
    root.Release();
    uint32_t offset = aOffset, remaining = aLen;
    uint8_t* toStream = nullptr;
    // The children of the root are level 1. An offset at or behind the end is left out here and
    // gives an empty, successful read.
    if (offset < items.back().bsliSegmentEnd)
      ReadItems(aTrans, items, 0, offset, remaining, toStream, aStream, 1);
    return 0;
  }
  default:
    return zvrcBlobError;
  }
}

TzvResult TzvSegmentedBlobEngine::GetBlobLength(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr,
                                                const TzvBlobLinkGetLength& aLengthMethod, uint32_t& aLength) {
  // Set first, so the caller does not see an old value when a code is returned or an exception is
  // raised.
  aLength = 0;
  TSegment root;
  GetRoot(aTrans, RefOf(aBlobNr), false, root);
  switch (root.Kind()) {
  case TSegKind::bskFileAnsi:
  case TSegKind::bskFileWide: {
    const TzvString name = FileNameOf(root.P, root.Size);
    root.Release();
    return GetFileBlobLength(name, aLength);
  }
  case TSegKind::bskLinkAnsi:
  case TSegKind::bskLinkWide: {
    TzvString table;
    TzvBlobNr source = 0;
    LinkOf(root.P, root.Size, table, source);
    root.Release();
    // Same depth count as in Read, since asking for the length can follow a chain of links as
    // well.
    TzvBlobLinkDepthGuard depth;
    if (depth.Exceeded() || !aLengthMethod) return zvrcBlobError;
    return aLengthMethod(table, source, aLength);
  }
  case TSegKind::bskEmpty:
  case TSegKind::bskInline:
  case TSegKind::bskData:
  case TSegKind::bskIndex:
    aLength = DataRootLength(root.P, root.Size);
    return 0;
  default:
    return zvrcBlobError;
  }
}

bool TzvSegmentedBlobEngine::IsFileBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aFileName) {
  // Cleared first, so a false answer comes with an empty name.
  aFileName.clear();
  TSegment root;
  GetRoot(aTrans, RefOf(aBlobNr), false, root);
  if (root.Kind() != TSegKind::bskFileAnsi && root.Kind() != TSegKind::bskFileWide) return false;
  aFileName = FileNameOf(root.P, root.Size);
  return true;
}

bool TzvSegmentedBlobEngine::IsBlobLink(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aSrcTableName,
                                        TzvBlobNr& aSrcTableBlobNr) {
  aSrcTableName.clear();
  aSrcTableBlobNr = 0;
  TSegment root;
  GetRoot(aTrans, RefOf(aBlobNr), false, root);
  // The number in aSrcTableBlobNr belongs to the source table and must not be used with this
  // engine's own heap.
  if (root.Kind() != TSegKind::bskLinkAnsi && root.Kind() != TSegKind::bskLinkWide) return false;
  LinkOf(root.P, root.Size, aSrcTableName, aSrcTableBlobNr);
  return true;
}

// ---- writing -------------------------------------------------------------------------------------------------------------

void TzvSegmentedBlobEngine::OverwriteItems(TzvBaseTransaction* aTrans, const TzvDynBlobSegmentLinkItems& aItems,
                                            uint32_t aStart, uint32_t& aOffset, uint32_t& aRemaining,
                                            const uint8_t*& aSource, uint32_t aDepth) {
  // Same walk as ReadItems, but it changes bytes in place. Segment sizes, references and ends stay
  // as they are, so no index node has to be rewritten afterwards.
  for (size_t i = FindLinkItem(aItems.data(), aItems.size(), aOffset); i < aItems.size() && aRemaining > 0; ++i)
    OverwriteSegmentTree(aTrans, aItems[i].bsliSegmentRef, i == 0 ? aStart : aItems[i - 1].bsliSegmentEnd,
                         aItems[i].bsliSegmentEnd, aOffset, aRemaining, aSource, aDepth);
}

void TzvSegmentedBlobEngine::OverwriteSegmentTree(TzvBaseTransaction* aTrans, TzvHeapRef aRef, uint32_t aStart,
                                                  uint32_t aEnd, uint32_t& aOffset, uint32_t& aRemaining,
                                                  const uint8_t*& aSource, uint32_t aDepth) {
  if (aDepth > zvcBlobMaxTreeDepth) Damaged();
  TSegment s;
  // Fetched for writing at each level, because the kind is not known until the segment is there.
  GetChild(aTrans, aRef, true, s);
  switch (s.Kind()) {
  case TSegKind::bskData: {
    if (s.Size - 1u != aEnd - aStart) Damaged();
    const uint32_t n = std::min(aRemaining, aEnd - aOffset);
    std::memcpy(s.P + 1 + (aOffset - aStart), aSource, n);
    // The source pointer is a reference shared by the whole walk, so each segment continues where
    // the one before it stopped.
    aSource += n;
    aOffset += n;
    aRemaining -= n;
    break;
  }
  case TSegKind::bskIndex: {
    const TzvDynBlobSegmentLinkItems items = ItemsOf(s.P, s.Size, aStart, aEnd);
    s.Release();
    OverwriteItems(aTrans, items, aStart, aOffset, aRemaining, aSource, aDepth + 1);
    break;
  }
  default:
    Damaged();
  }
}

// Stores the old bytes followed by the new ones as a row of data segments and returns their items,
// with ends counted from aStart. The heap decides how large each segment gets. If there is nothing
// to store, the list is empty.
TzvDynBlobSegmentLinkItems TzvSegmentedBlobEngine::AddDataSegments(TzvBaseTransaction* aTrans, const uint8_t* aOld,
                                                                   uint32_t aOldSize, const uint8_t* aNew,
                                                                   uint32_t aNewSize, uint32_t aStart) {
  TzvDynBlobSegmentLinkItems items;
  const uint8_t kind = SegKindByte(TSegKind::bskData);
  while (aOldSize + aNewSize > 0) {
    uint32_t size = 0;
    const TzvHeapRef ref = beHeapEngine->AllocSegmentEx(aTrans, {&kind, aOld, aNew}, {1, aOldSize, aNewSize}, 2, size,
                                                        0, 1, false);
    // A segment without a data byte would make an item that covers nothing, and this loop would
    // not move on.
    if (ref == 0 || size < 2) Damaged();
    uint32_t data = size - 1;
    items.push_back({ref, data});
    // A segment can span the seam between both sources. With 10 old and 100 new bytes and a
    // segment of 61, 10 come from the old and 50 from the new, leaving 50 new bytes for the next
    // round.
    const uint32_t fromOld = std::min(data, aOldSize);
    aOld += fromOld;
    aOldSize -= fromOld;
    data -= fromOld;
    aNew += data;
    aNewSize -= data;
  }
  // Up to here the items hold plain data sizes.
  FinalizeSegmentLinks(items, aStart);
  return items;
}

// Builds one index level above the given items and returns one item for each node made, ending
// where the node's last item ends. Five items placed in nodes of 37 and 25 bytes are split 3 and
// 2, and the result has the ends of the third and the fifth.
TzvDynBlobSegmentLinkItems TzvSegmentedBlobEngine::PackSegmentLinks(TzvBaseTransaction* aTrans,
                                                                    const TzvDynBlobSegmentLinkItems& aItems) {
  TzvDynBlobSegmentLinkItems packed;
  const std::vector<uint8_t> bytes = SegItemBytes(aItems);
  const uint8_t kind = SegKindByte(TSegKind::bskIndex);
  size_t placed = 0;
  while (placed < aItems.size()) {
    uint32_t size = 0;
    const TzvHeapRef ref =
        beHeapEngine->AllocSegmentEx(aTrans, {&kind, bytes.data() + placed * zvcSegItemSize},
                                     {1, uint32_t((aItems.size() - placed) * zvcSegItemSize)}, 1 + zvcSegItemSize,
                                     size, 1, zvcSegItemSize, true);
    // Items must not be cut in two, so the size given has to be the kind byte plus whole items.
    if (ref == 0 || size < 1 + zvcSegItemSize || (size - 1) % zvcSegItemSize != 0) Damaged();
    placed += (size - 1) / zvcSegItemSize;
    packed.push_back({ref, aItems[placed - 1].bsliSegmentEnd});
  }
  return packed;
}

// Puts the items into the root, adding index levels below it until the list fits. The root is
// resized inside its own block and not moved, because its reference is the BLOB number kept
// elsewhere.
void TzvSegmentedBlobEngine::WriteRootItems(TzvBaseTransaction* aTrans, TzvHeapRef aRoot,
                                            TzvDynBlobSegmentLinkItems aItems) {
  for (uint32_t level = 0;; ++level) {
    {
      TSegment root;
      GetRoot(aTrans, aRoot, true, root);
      const uint32_t size = uint32_t(aItems.size()) * zvcSegItemSize + 1;
      // An equal size needs no resize, and a list over 65535 bytes cannot be passed as a 16-bit
      // size. 40 items need 481 bytes.
      uint8_t* p = size == root.Size ? root.P
                   : size <= 0xFFFFu
                       ? beHeapEngine->BlockHeapEngine()->ReAllocSegment(root.G.Block, uint16_t(size),
                                                                         SegmentNumber(aRoot))
                       : nullptr;
      if (p != nullptr) {
        PutItems(p, aItems);
        return;
      }
    }
    // One item always fits the 13 bytes a root keeps; a list that does not shrink is a broken heap.
    if (aItems.size() <= 1 || level > zvcBlobMaxTreeDepth) Damaged();
    // The scope above has let go of the root by now. The packed list is shorter, and the loop
    // tries the root again with it.
    aItems = PackSegmentLinks(aTrans, aItems);
  }
}

// Appends the remaining source bytes at the end of the subtree. aItem is updated in place, since
// its segment may move and its end may grow. What found no room is returned as items that the
// caller must put right after aItem; an empty list means the subtree took it all.
TzvDynBlobSegmentLinkItems TzvSegmentedBlobEngine::WriteSegmentTree(TzvBaseTransaction* aTrans,
                                                                    TzvBlobSegmentLinkItem& aItem, uint32_t aStart,
                                                                    const uint8_t*& aSource, uint32_t& aRemaining,
                                                                    uint32_t aDepth) {
  if (aDepth > zvcBlobMaxTreeDepth) Damaged();
  TSegment s;
  GetChild(aTrans, aItem.bsliSegmentRef, true, s);
  if (s.Kind() == TSegKind::bskData) {
    if (s.Size - 1u != aItem.bsliSegmentEnd - aStart) Damaged();
    // Grow the last data segment first; the heap may move it.
    uint32_t size = 0;
    // The first piece has no source pointer and stands for the bytes already in the segment. They
    // are also the least size asked for, so the result cannot lose old data.
    const TzvHeapRef ref = beHeapEngine->ReAllocSegmentEx(
        aTrans, s.G.Block, SegmentNumber(aItem.bsliSegmentRef), {nullptr, aSource}, {uint32_t(s.Size), aRemaining},
        s.Size, size, 0, 1, false);
    s.Release();
    if (ref != 0) {
      if (size < 2) Damaged();
      // New bytes taken are the new data size less the old one. A segment that held 100 data bytes
      // and comes back with size 161 took 60.
      const uint32_t added = std::min(aRemaining, size - 1u - (aItem.bsliSegmentEnd - aStart));
      aItem.bsliSegmentRef = ref;
      aItem.bsliSegmentEnd += added;
      aSource += added;
      aRemaining -= added;
    }
    // The rest starts at the end just updated. If growing took everything, this returns an empty
    // list.
    TzvDynBlobSegmentLinkItems items = AddDataSegments(aTrans, nullptr, 0, aSource, aRemaining, aItem.bsliSegmentEnd);
    aSource += aRemaining;
    aRemaining = 0;
    return items;
  }
  if (s.Kind() != TSegKind::bskIndex) Damaged();
  TzvDynBlobSegmentLinkItems items = ItemsOf(s.P, s.Size, aStart, aItem.bsliSegmentEnd);
  s.Release();
  // The last child's range starts where the one before it ends, or where this node starts if it is
  // the only child.
  const uint32_t lastStart = items.size() > 1 ? items[items.size() - 2].bsliSegmentEnd : aStart;
  TzvDynBlobSegmentLinkItems overflow =
      WriteSegmentTree(aTrans, items.back(), lastStart, aSource, aRemaining, aDepth + 1);
  // Counted before the new items are added, so that the node can fall back to what it held before.
  const size_t own = items.size();
  items.insert(items.end(), overflow.begin(), overflow.end());
  // The block was released for the descent, so the node is fetched again before it is changed.
  GetChild(aTrans, aItem.bsliSegmentRef, true, s);
  if (overflow.empty()) {
    // The item count has not changed, only the last reference or end, so the node keeps its size.
    PutItems(s.P, items);
    aItem.bsliSegmentEnd = items.back().bsliSegmentEnd;
    return {};
  }
  const std::vector<uint8_t> bytes = SegItemBytes(items);
  const uint8_t kind = SegKindByte(TSegKind::bskIndex);
  // The wanted size including the kind byte; a list too long for 16 bits counts as not fitting.
  const uint32_t full = uint32_t(bytes.size()) + 1;
  uint32_t size = 0;
  const TzvHeapRef ref =
      full <= 0xFFFFu ? beHeapEngine->ReAllocSegmentEx(aTrans, s.G.Block, SegmentNumber(aItem.bsliSegmentRef),
                                                       {&kind, bytes.data()}, {1, uint32_t(bytes.size())}, full, size, 1,
                                                       zvcSegItemSize, true)
                      : 0;
  size_t placed;
  if (ref != 0) {
    if (size < 1 + zvcSegItemSize || (size - 1) % zvcSegItemSize != 0) Damaged();
    // The heap may give room for only part of the list, so the item count follows from the size it
    // returned.
    placed = std::min<size_t>((size - 1) / zvcSegItemSize, items.size());
    aItem.bsliSegmentRef = ref;
  } else {
    // The node keeps its own items (the last one updated); the new ones go up.
    PutItems(s.P, TzvDynBlobSegmentLinkItems(items.begin(), items.begin() + own));
    placed = own;
  }
  s.Release();
  // The parent must see the end of what this node really holds, as ItemsOf compares the two on the
  // next visit.
  aItem.bsliSegmentEnd = items[placed - 1].bsliSegmentEnd;
  if (placed == items.size()) return {};
  // Items left over become index nodes beside this one, so they stay on its level. With 4 own
  // items, 3 new ones and room for 5, the last 2 are packed into a new node.
  return PackSegmentLinks(aTrans, TzvDynBlobSegmentLinkItems(items.begin() + placed, items.end()));
}

void TzvSegmentedBlobEngine::Write(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                   const void* aBlob) {
  // Added in 64 bits, since a 32-bit sum would wrap. From here on aOffset + aLen fits 32 bits.
  if (uint64_t(aOffset) + aLen > zvcSegMaxLength) throw EzvSegmentedBlobEngineException(zvrcInvalidParameter);
  const TzvHeapRef ref = RefOf(aBlobNr);
  const uint8_t* source = static_cast<const uint8_t*>(aBlob);
  TSegment root;
  GetRoot(aTrans, ref, true, root);
  const TSegKind kind = root.Kind();
  if (kind == TSegKind::bskFileAnsi || kind == TSegKind::bskFileWide || kind == TSegKind::bskLinkAnsi ||
      kind == TSegKind::bskLinkWide)
    RaiseReadOnly();
  const uint32_t length = DataRootLength(root.P, root.Size);
  // A write may start at the end at the latest, so a BLOB has no gaps of undefined bytes.
  if (aOffset > length)
    throw EzvSegmentedBlobEngineException(
        zvrcInvalidBlobOffset, u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile->fiName(), int64_t(aBlobNr), int64_t(aOffset), int64_t(length)});
  // Placed after the checks, so an empty write still raises for a file or link BLOB and for a bad
  // offset.
  if (aLen == 0) return;
  const uint32_t newLength = std::max(aOffset + aLen, length);
  if (kind != TSegKind::bskIndex) {
    if (newLength <= zvcSegInlineMax && kind != TSegKind::bskData) {
      // Empty and inline roots hold their bytes at the same place, so old content stays where it
      // is. With 4 bytes present, writing 5 at offset 4 makes byte 12 hold 9.
      std::memcpy(root.P + 1 + aOffset, source, aLen);
      root.P[12] = static_cast<uint8_t>(newLength);
      root.P[0] = SegKindByte(TSegKind::bskInline);
      return;
    }
    uint8_t* p = root.P;
    // The bytes before the write, kept aside in case the root must become an index.
    std::vector<uint8_t> old;
    if (newLength > length || newLength + 1u > root.Size) {
      // A write that makes the BLOB longer runs to the new end, so nothing after aOffset survives
      // and only the bytes before it need saving.
      old.assign(root.P + 1, root.P + 1 + aOffset);
      p = newLength + 1u <= beHeapEngine->BlockHeapEngine()->MaxSegmentSize()
              ? beHeapEngine->BlockHeapEngine()->ReAllocSegment(root.G.Block, uint16_t(newLength + 1),
                                                                SegmentNumber(ref))
              : nullptr;
    }
    if (p != nullptr) {
      std::memcpy(p + 1 + aOffset, source, aLen);
      // An inline root becomes data here. Its length byte is gone by then: the new length is at
      // least 12 and the write starts at offset 11 or lower, so byte 12 has been overwritten with
      // data.
      p[0] = SegKindByte(TSegKind::bskData);
      return;
    }
    // The root's block has no room: the data goes to data segments under an index root.
    root.Release();
    // The data segments are allocated before the root is fetched again and turned into an index.
    WriteRootItems(aTrans, ref, AddDataSegments(aTrans, old.data(), aOffset, source, aLen, 0));
    return;
  }
  TzvDynBlobSegmentLinkItems items = ItemsOf(root.P, root.Size, 0, zvcSegMaxLength + 1);
  root.Release();
  uint32_t offset = aOffset;
  // Splits the write at the old end. With length 100, offset 90 and 30 bytes, 10 are overwritten
  // and 20 appended. OverwriteItems moves the source pointer, so the append starts at the right
  // byte.
  uint32_t inPlace = aOffset < length ? std::min(aLen, length - aOffset) : 0;
  if (inPlace > 0) OverwriteItems(aTrans, items, 0, offset, inPlace, source, 1);
  uint32_t remaining = newLength - length;
  // Nothing was appended, so the items in the root are still right.
  if (remaining == 0) return;
  const uint32_t lastStart = items.size() > 1 ? items[items.size() - 2].bsliSegmentEnd : 0;
  TzvDynBlobSegmentLinkItems overflow = WriteSegmentTree(aTrans, items.back(), lastStart, source, remaining, 1);
  // The last item, old or new, must end at the new length; otherwise the tree does not hold what
  // was written.
  if (items.back().bsliSegmentEnd != newLength && (overflow.empty() || overflow.back().bsliSegmentEnd != newLength))
    Damaged();
  // The last item was updated in place and the overflow continues from its end, so appending keeps
  // the ends rising.
  items.insert(items.end(), overflow.begin(), overflow.end());
  WriteRootItems(aTrans, ref, std::move(items));
}

// ---- truncating and deleting -------------------------------------------------------------------------------------------

void TzvSegmentedBlobEngine::TruncateSegmentTree(TzvBaseTransaction* aTrans, TzvBlobSegmentLinkItem& aItem,
                                                 uint32_t aStart, uint32_t aLength, uint32_t aDepth) {
  // Cuts the subtree to aLength, an offset in the whole BLOB. On return aItem has a smaller end,
  // or reference 0 if nothing of it is left, and the caller must then drop the item.
  if (aDepth > zvcBlobMaxTreeDepth) Damaged();
  TSegment s;
  GetChild(aTrans, aItem.bsliSegmentRef, true, s);
  if (s.Kind() == TSegKind::bskData) {
    if (s.Size - 1u != aItem.bsliSegmentEnd - aStart) Damaged();
    const TzvSegmentRef segment = SegmentNumber(aItem.bsliSegmentRef);
    if (aLength > aStart) {
      // With aStart 100 and aLength 150 the segment keeps 50 data bytes and gets size 51. The
      // reference stays valid, as the resize is within the block.
      if (beHeapEngine->BlockHeapEngine()->ReAllocSegment(s.G.Block, uint16_t(aLength - aStart + 1), segment) ==
          nullptr)
        Damaged();
      aItem.bsliSegmentEnd = aLength;
    } else {
      beHeapEngine->BlockHeapEngine()->FreeSegment(s.G.Block, segment);
      aItem.bsliSegmentRef = 0;
    }
    return;
  }
  if (s.Kind() != TSegKind::bskIndex) Damaged();
  TzvDynBlobSegmentLinkItems items = ItemsOf(s.P, s.Size, aStart, aItem.bsliSegmentEnd);
  s.Release();
  // Works from the back, so children wholly behind the new end are freed one by one. The first
  // child that survives holds the new end, and those before it are not touched.
  while (!items.empty() && aLength < items.back().bsliSegmentEnd) {
    const uint32_t start = items.size() > 1 ? items[items.size() - 2].bsliSegmentEnd : aStart;
    TruncateSegmentTree(aTrans, items.back(), start, aLength, aDepth + 1);
    if (items.back().bsliSegmentRef != 0) break;
    items.pop_back();
  }
  // The node has kept its old items until now; its block was released while the children were cut.
  GetChild(aTrans, aItem.bsliSegmentRef, true, s);
  const TzvSegmentRef segment = SegmentNumber(aItem.bsliSegmentRef);
  if (items.empty()) {
    // An index node without items is not a valid node, so it is freed as well.
    beHeapEngine->BlockHeapEngine()->FreeSegment(s.G.Block, segment);
    aItem.bsliSegmentRef = 0;
    return;
  }
  uint8_t* p = beHeapEngine->BlockHeapEngine()->ReAllocSegment(
      s.G.Block, uint16_t(items.size() * zvcSegItemSize + 1), segment);
  if (p == nullptr) Damaged();
  PutItems(p, items);
  aItem.bsliSegmentEnd = items.back().bsliSegmentEnd;
}

// Frees the children first and the node last, because the node holds the only references to them.
void TzvSegmentedBlobEngine::FreeSegmentTree(TzvBaseTransaction* aTrans, TzvHeapRef aRef, uint32_t aStart,
                                             uint32_t aEnd, uint32_t aDepth) {
  if (aDepth > zvcBlobMaxTreeDepth) Damaged();
  TSegment s;
  GetChild(aTrans, aRef, true, s);
  if (s.Kind() == TSegKind::bskIndex) {
    const TzvDynBlobSegmentLinkItems items = ItemsOf(s.P, s.Size, aStart, aEnd);
    s.Release();
    for (size_t i = 0; i < items.size(); ++i)
      FreeSegmentTree(aTrans, items[i].bsliSegmentRef, i == 0 ? aStart : items[i - 1].bsliSegmentEnd,
                      items[i].bsliSegmentEnd, aDepth + 1);
    GetChild(aTrans, aRef, true, s);
  } else if (s.Kind() != TSegKind::bskData || s.Size - 1u != aEnd - aStart) {
    Damaged();
  }
  // Reached for a checked data segment or for an index node whose children are gone.
  beHeapEngine->BlockHeapEngine()->FreeSegment(s.G.Block, SegmentNumber(aRef));
}

void TzvSegmentedBlobEngine::Truncate(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aLen) {
  const TzvHeapRef ref = RefOf(aBlobNr);
  TSegment root;
  GetRoot(aTrans, ref, true, root);
  const TSegKind kind = root.Kind();
  TzvBaseBlockHeapEngine* blocks = beHeapEngine->BlockHeapEngine();
  const TzvSegmentRef segment = SegmentNumber(ref);
  const auto makeSmall = [&](TSegment& aRoot, uint32_t aLength) {
    uint8_t* p = blocks->ReAllocSegment(aRoot.G.Block, zvcSegRootSize, segment);
    // Bytes 1 to 11 are left as they are: a data root already has its first bytes there, so an
    // inline root needs only a new kind and length.
    if (p == nullptr) Damaged();
    p[0] = SegKindByte(aLength == 0 ? TSegKind::bskEmpty : TSegKind::bskInline);
    p[12] = static_cast<uint8_t>(aLength);
  };
  if (kind == TSegKind::bskFileAnsi || kind == TSegKind::bskFileWide || kind == TSegKind::bskLinkAnsi ||
      kind == TSegKind::bskLinkWide) {
    // A file name or a link cannot be shortened, but length 0 turns the root into an empty BLOB.
    // The named file or the source BLOB is not touched.
    if (aLen != 0) RaiseReadOnly();
    makeSmall(root, 0);
    return;
  }
  const uint32_t length = DataRootLength(root.P, root.Size);
  if (aLen > length)
    throw EzvSegmentedBlobEngineException(
        zvrcInvalidBlobLength, u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile->fiName(), int64_t(aBlobNr), int64_t(aLen), int64_t(length)});
  if (aLen == length) return;
  if (kind != TSegKind::bskIndex) {
    if (aLen > zvcSegInlineMax) {
      // From 12 bytes on the root stays a data segment; 12 bytes give size 13, the smallest root
      // allowed.
      if (blocks->ReAllocSegment(root.G.Block, uint16_t(aLen + 1), segment) == nullptr) Damaged();
    } else {
      makeSmall(root, aLen);
    }
    return;
  }
  TzvDynBlobSegmentLinkItems items = ItemsOf(root.P, root.Size, 0, zvcSegMaxLength + 1);
  root.Release();
  // The root's own items are cut in the same way as those of an inner node.
  while (!items.empty() && aLen < items.back().bsliSegmentEnd) {
    const uint32_t start = items.size() > 1 ? items[items.size() - 2].bsliSegmentEnd : 0;
    TruncateSegmentTree(aTrans, items.back(), start, aLen, 1);
    if (items.back().bsliSegmentRef != 0) break;
    items.pop_back();
  }
  if (items.empty()) {
    // Everything was freed, so the root becomes an empty one under the same BLOB number.
    GetRoot(aTrans, ref, true, root);
    makeSmall(root, 0);
    return;
  }
  // More than one item means that the data did not fit one child, and joining it is not tried.
  if (items.size() == 1 && aLen <= blocks->MaxSegmentSize() - 1u) {
    // The whole BLOB back into the root when its block has the room: read it, free the tree, resize the root.
    std::vector<uint8_t> data(aLen);
    uint32_t offset = 0, remaining = aLen;
    uint8_t* into = data.data();
    ReadItems(aTrans, items, 0, offset, remaining, into, nullptr, 1);
    // The tree is freed below, so a short read must stop the work while the data is still there.
    if (remaining != 0) Damaged();
    // A child in the root's own block gives its own room back when it is freed: all the data for a data child, only
    // its items for an index child (what lies below it is not counted).
    uint32_t childRoom = 0;
    // Equal high halves of the references mean the same block.
    if (uint64_t(items[0].bsliSegmentRef) >> 32 == uint64_t(ref) >> 32) {
      TSegment child;
      GetChild(aTrans, items[0].bsliSegmentRef, false, child);
      childRoom = child.Size;
    }
    GetRoot(aTrans, ref, false, root);
    // Up to 11 bytes go inline into the fixed 13; longer data needs its length plus the kind byte.
    const uint32_t target = aLen > zvcSegInlineMax ? aLen + 1 : zvcSegRootSize;
    // The room is estimated before anything is freed. For target 501, a root of 25, 200 bytes free
    // and a child of 301 in the same block give 526, so it fits.
    const bool fits =
        target <= root.Size || uint32_t(root.Size) + blocks->GetFreespace(root.G.Block) + childRoom >= target;
    root.Release();
    if (fits) {
      // From here until the root is written or new segments are made, the data exists only in the
      // local buffer.
      FreeSegmentTree(aTrans, items[0].bsliSegmentRef, 0, aLen, 1);
      GetRoot(aTrans, ref, true, root);
      if (uint8_t* p = blocks->ReAllocSegment(root.G.Block, uint16_t(target), segment)) {
        std::memcpy(p + 1, data.data(), aLen);
        if (aLen > zvcSegInlineMax) {
          p[0] = SegKindByte(TSegKind::bskData);
        } else {
          p[0] = SegKindByte(TSegKind::bskInline);
          p[12] = static_cast<uint8_t>(aLen);
        }
        return;
      }
      // The room was not there after all: the data goes back to data segments.
      root.Release();
      // The old references point to freed segments and must be replaced before the root is written
      // again.
      items = AddDataSegments(aTrans, nullptr, 0, data.data(), aLen, 0);
    }
  }
  // A single index child gives its items to the root while they fit in place.
  for (uint32_t level = 0; items.size() == 1 && level <= zvcBlobMaxTreeDepth; ++level) {
    // Each round takes one index level out of the tree; the loop stops at a data child, at several
    // items or when the root cannot grow.
    TSegment child;
    GetChild(aTrans, items[0].bsliSegmentRef, false, child);
    if (child.Kind() != TSegKind::bskIndex) break;
    // With a single item the child covers the BLOB from 0, so its ends can be used in the root
    // unchanged.
    const TzvDynBlobSegmentLinkItems below = ItemsOf(child.P, child.Size, 0, items[0].bsliSegmentEnd);
    child.Release();
    GetRoot(aTrans, ref, true, root);
    uint8_t* p = blocks->ReAllocSegment(root.G.Block, uint16_t(below.size() * zvcSegItemSize + 1), segment);
    if (p == nullptr) break;
    PutItems(p, below);
    root.Release();
    // The children now hang under the root, so only the emptied node is freed and not the tree
    // below it.
    FreeSegmentOf(aTrans, items[0].bsliSegmentRef);
    items = below;
  }
  // The root still holds its items from before the cut unless the loop above replaced them, so
  // they are written in every case.
  WriteRootItems(aTrans, ref, std::move(items));
}

void TzvSegmentedBlobEngine::DeleteBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) {
  const TzvHeapRef ref = RefOf(aBlobNr);
  TSegment root;
  GetRoot(aTrans, ref, true, root);
  const uint8_t kind = root.P[0];
  // A root of an unknown kind is left in place, since what it refers to cannot be told.
  if (kind > SegKindByte(TSegKind::bskLinkWide)) return;
  if (kind == SegKindByte(TSegKind::bskIndex)) {
    root.Release();
    // Truncating to 0 frees the tree and leaves an empty root, which is then fetched again and
    // freed like the other kinds.
    Truncate(aTrans, aBlobNr, 0);
    GetRoot(aTrans, ref, true, root);
  }
  beHeapEngine->BlockHeapEngine()->FreeSegment(root.G.Block, SegmentNumber(ref));
}

bool TzvSegmentedBlobEngine::FreeBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) {
  if (aTrans == nullptr) return false;
  const TzvHeapRef ref = RefOf(aBlobNr);
  TSegment root;
  GetRoot(aTrans, ref, true, root);
  // Only an empty BLOB is freed; one with content, a file name or a link stays and gives false.
  if (root.Kind() != TSegKind::bskEmpty) return false;
  beHeapEngine->BlockHeapEngine()->FreeSegment(root.G.Block, SegmentNumber(ref));
  return true;
}

// ---- checking ------------------------------------------------------------------------------------------------------------

uint32_t TzvSegmentedBlobEngine::CheckSegmentTree(TzvBaseTransaction* aTrans, TzvHeapRef aRef, uint32_t aStart,
                                                  uint32_t aEnd, uint32_t aDepth,
                                                  std::vector<TzvHeapRef>* aSegments) {
  if (aDepth > zvcBlobMaxTreeDepth) Damaged();
  // Added before the segment is fetched, so the list contains the reference at which a damaged
  // tree raises.
  if (aSegments != nullptr) aSegments->push_back(aRef);
  TSegment s;
  GetChild(aTrans, aRef, false, s);
  if (s.Kind() == TSegKind::bskData) {
    if (s.Size - 1u != aEnd - aStart) Damaged();
    // Data segments end the walk, so the result is the level of the deepest one.
    return aDepth;
  }
  if (s.Kind() != TSegKind::bskIndex) Damaged();
  const TzvDynBlobSegmentLinkItems items = ItemsOf(s.P, s.Size, aStart, aEnd);
  s.Release();
  uint32_t deepest = 0;
  for (size_t i = 0; i < items.size(); ++i)
    deepest = std::max(deepest, CheckSegmentTree(aTrans, items[i].bsliSegmentRef,
                                                 i == 0 ? aStart : items[i - 1].bsliSegmentEnd,
                                                 items[i].bsliSegmentEnd, aDepth + 1, aSegments));
  return deepest;
}

// Walks the tree without changing it and raises on the first fault. The result is 0 for a BLOB
// held in its root and 1 for an index root directly above data segments. aSegments, if given,
// receives the root first and then each node before its children.
uint32_t TzvSegmentedBlobEngine::CheckTree(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr,
                                           std::vector<TzvHeapRef>* aSegments) {
  const TzvHeapRef ref = RefOf(aBlobNr);
  if (aSegments != nullptr) aSegments->push_back(ref);
  TSegment root;
  GetRoot(aTrans, ref, false, root);
  if (root.Kind() != TSegKind::bskIndex) {
    // Called for its checks on size and inline length; the result is not needed. The comparison
    // depends on the order of the kinds, with bskIndex behind the three simple ones.
    if (root.Kind() <= TSegKind::bskIndex) DataRootLength(root.P, root.Size);
    return 0;
  }
  const TzvDynBlobSegmentLinkItems items = ItemsOf(root.P, root.Size, 0, zvcSegMaxLength + 1);
  root.Release();
  uint32_t deepest = 0;
  for (size_t i = 0; i < items.size(); ++i)
    deepest = std::max(deepest, CheckSegmentTree(aTrans, items[i].bsliSegmentRef,
                                                 i == 0 ? 0 : items[i - 1].bsliSegmentEnd, items[i].bsliSegmentEnd, 1,
                                                 aSegments));
  return deepest;
}

// ---- registration --------------------------------------------------------------------------------------------------------

void zvseRegisterBlobEngineSegmented() {
  // Uses the same name constant as the auto-increment engine, taken from that unit's header; the
  // class info tells the two apart.
  TzvBaseSubEngine::RegisterEngineClass(&TzvSegmentedBlobEngine::zvClassInfo, zvcSimpleEngineName);
}

void zvseUnregisterBlobEngineSegmented() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvSegmentedBlobEngine::zvClassInfo);
}
