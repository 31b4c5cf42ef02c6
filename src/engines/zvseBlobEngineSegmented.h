// The segmented BLOB engine ("sw5zCbqklxo"): the BLOBs of a table as trees of segments of a heap over the table's
// BLOB file. The BLOB number is the heap reference of the root segment, which never moves: the root is rewritten in
// place into whatever form the BLOB needs.
//
// Segments start with a kind byte (stored):
//   0 empty (13 bytes), 1 file name in 8-bit characters (zero-padded to 12), 2 link: source BLOB number (8 bytes) and
//   8-bit table name, 3 inline: 11 data bytes and the length (13 bytes), 4 data bytes (a root of at least 13 bytes or
//   a leaf of at least 2), 5 index: n link items of 12 bytes, 6 file name in UTF-16LE, 7 link with a UTF-16LE name.
// A link item is the child's heap reference (8 bytes) and its end offset (u32): the BLOB offset just past the child's
// last byte, absolute from the start of the BLOB. Ends increase strictly along an index segment; a child covers
// [previous end, its end); the root index's last end is the BLOB length. Lengths and offsets are 32-bit: a write whose
// end would pass 4 GB - 1 is refused (9986) before anything changes.
//
// Stored structures are checked before use: a kind byte, root or inline size, an item area that is not whole items,
// ends that do not increase or do not close their parent's range, data whose size disagrees with its range, a child
// the heap does not know or a name of an odd byte count are 11896 ("General BLOB error."; 15409 stays for block
// numbers outside the file). Descents are bounded by zvcBlobMaxTreeDepth levels.
//
// Links are followed through the caller's callbacks; the callbacks of one thread nest at most zvcBlobMaxLinkDepth
// deep (a link to a link to ...), beyond that the read or measure answers 11896.
#pragma once

#include <vector>

#include "zvsrBlobEngine.h"
#include "zvsrHeapEngine.h"

ZV_DECLARE_EXCEPTION(EzvSegmentedBlobEngineException, EzvBaseBlobEngineException);

inline constexpr uint32_t zvcBlobMaxTreeDepth = 64;
inline constexpr int32_t zvcBlobMaxLinkDepth = 16;

// Counts the BLOB links this thread is following; Exceeded once more than zvcBlobMaxLinkDepth are open.
class TzvBlobLinkDepthGuard {
public:
  TzvBlobLinkDepthGuard() noexcept;
  ~TzvBlobLinkDepthGuard();
  TzvBlobLinkDepthGuard(const TzvBlobLinkDepthGuard&) = delete;
  TzvBlobLinkDepthGuard& operator=(const TzvBlobLinkDepthGuard&) = delete;
  bool Exceeded() const noexcept;
};

// The BLOB heap's first management block, kept in the engine's 4-byte header section; heap blocks are not chained.
class TzvSegmentedBlobHeapHeaderHandler : public TzvHeapHeaderHandler {
public:
  explicit TzvSegmentedBlobHeapHeaderHandler(uint16_t aHeaderSection) : bhhhHeaderSection(aHeaderSection) {}
  void LinkHeapBlock(TzvBaseTransaction*, TzvBaseFileHeaderAccess*, PzvBlock) override {}
  void UnlinkHeapBlock(TzvBaseTransaction*, TzvBaseFileHeaderAccess*, PzvBlock) override {}
  TzvBlockNumber GetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader) override;
  void SetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader, TzvBlockNumber aBlockNumber) override;

  uint16_t bhhhHeaderSection;
};

// One child of an index segment: its heap reference and its end offset (while new children are collected: its data
// size, until FinalizeSegmentLinks).
struct TzvBlobSegmentLinkItem {
  TzvHeapRef bsliSegmentRef = 0;
  uint32_t bsliSegmentEnd = 0;
};
using TzvDynBlobSegmentLinkItems = std::vector<TzvBlobSegmentLinkItem>;

// The segment kinds.
enum class TzvBlobSegmentKind : uint8_t {
  bskEmpty = 0,
  bskFileAnsi = 1,
  bskLinkAnsi = 2,
  bskInline = 3,
  bskData = 4,
  bskIndex = 5,
  bskFileWide = 6,
  bskLinkWide = 7
};

class TzvSegmentedBlobEngine : public TzvBaseBlobEngine {
public:
  ZV_CLASSINFO(TzvBaseBlobEngine::TClassInfo)
  // 10004 "TzvHeapBlobDescriptor is required" for another descriptor. With aTrans creates (zero-filled) the header
  // section, else looks it up. Above table version 47004 BLOB numbers are masked with the heap's reference mask.
  TzvSegmentedBlobEngine(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                         TzvBaseTransaction* aTrans);
  ~TzvSegmentedBlobEngine() override;
  static TzvBaseBlobEngine* Make(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                 TzvBaseTransaction* aTrans);
  // A heap BLOB descriptor with a heap descriptor (10004), the heap checked.
  static void CheckValidDescriptor(TzvObject* aDescriptor);

  void AddBlob(TzvBaseTransaction* aTrans, TzvBlobNr& aBlobNr) override;
  void AddBlobLink(TzvBaseTransaction* aTrans, const TzvString& aTableName, TzvBlobNr aTableBlobNr,
                   TzvBlobNr& aBlobNr) override;
  void AddFileBlob(TzvBaseTransaction* aTrans, const TzvString& aFileName, TzvBlobNr& aBlobNr) override;
  void DeleteBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) override;
  bool FreeBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) override;
  TzvResult GetBlobLength(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, const TzvBlobLinkGetLength& aLengthMethod,
                          uint32_t& aLength) override;
  bool IsFileBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aFileName) override;
  bool IsBlobLink(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aSrcTableName,
                  TzvBlobNr& aSrcTableBlobNr) override;
  TzvResult Read(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                 const TzvBlobLinkRead& aReadMethod, TzvStream* aStream) override;
  void Truncate(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aLen) override;
  void Write(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
             const void* aBlob) override;
  void Rollback(TzvBaseTransaction* aTrans) override;
  void IncBlobNr(TzvBlobNr& aBlobNr) override;

  // Sizes to end offsets from aStart.
  static void FinalizeSegmentLinks(TzvDynBlobSegmentLinkItems& aItems, uint32_t aStart);
  // The first item whose end is above aOffset (an item ending at aOffset is passed over); aCount when none.
  static size_t FindLinkItem(const TzvBlobSegmentLinkItem* aItems, size_t aCount, uint32_t aOffset);

  // What tests inspect: the tree below a BLOB, checked as every descent checks it; the references of every segment
  // (root first) through aSegments, the depth of the deepest data segment (0: root only) as the result.
  uint32_t CheckTree(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, std::vector<TzvHeapRef>* aSegments = nullptr);
  uint16_t HeaderSection() const noexcept { return beHeaderSection; }
  TzvBaseHeapEngine* HeapEngine() const noexcept { return beHeapEngine; }

private:
  struct TSegment;

  TzvHeapRef RefOf(TzvBlobNr aBlobNr) const noexcept;
  TzvSegmentRef SegmentNumber(TzvHeapRef aRef) const noexcept;
  [[noreturn]] void Damaged() const;
  void GetRoot(TzvBaseTransaction* aTrans, TzvHeapRef aRef, bool aDirty, TSegment& aSegment);
  void GetChild(TzvBaseTransaction* aTrans, TzvHeapRef aRef, bool aDirty, TSegment& aSegment);
  void FreeSegmentOf(TzvBaseTransaction* aTrans, TzvHeapRef aRef);
  // The items of an index segment, checked to close [aStart, aEnd) (aEnd 0xFFFFFFFF: any end).
  TzvDynBlobSegmentLinkItems ItemsOf(const uint8_t* aSegment, uint16_t aSize, uint32_t aStart, uint64_t aEnd) const;
  static void PutItems(uint8_t* aSegment, const TzvDynBlobSegmentLinkItems& aItems);
  // The length of a root of data kinds (0, 3, 4, 5); 11896 for others and damaged ones.
  uint32_t DataRootLength(const uint8_t* aSegment, uint16_t aSize) const;

  // Reads into aTarget, which moves past the bytes it gets, or (aTarget nil) into aStream.
  void ReadItems(TzvBaseTransaction* aTrans, const TzvDynBlobSegmentLinkItems& aItems, uint32_t aStart,
                 uint32_t& aOffset, uint32_t& aRemaining, uint8_t*& aTarget, TzvStream* aStream, uint32_t aDepth);
  void ReadSegmentTree(TzvBaseTransaction* aTrans, TzvHeapRef aRef, uint32_t aStart, uint32_t aEnd,
                       uint32_t& aOffset, uint32_t& aRemaining, uint8_t*& aTarget, TzvStream* aStream,
                       uint32_t aDepth);
  void OverwriteItems(TzvBaseTransaction* aTrans, const TzvDynBlobSegmentLinkItems& aItems, uint32_t aStart,
                      uint32_t& aOffset, uint32_t& aRemaining, const uint8_t*& aSource, uint32_t aDepth);
  void OverwriteSegmentTree(TzvBaseTransaction* aTrans, TzvHeapRef aRef, uint32_t aStart, uint32_t aEnd,
                            uint32_t& aOffset, uint32_t& aRemaining, const uint8_t*& aSource, uint32_t aDepth);
  // Appends to the subtree of aItem (the BLOB's last); new items that do not fit it are returned, to go up.
  TzvDynBlobSegmentLinkItems WriteSegmentTree(TzvBaseTransaction* aTrans, TzvBlobSegmentLinkItem& aItem,
                                              uint32_t aStart, const uint8_t*& aSource, uint32_t& aRemaining,
                                              uint32_t aDepth);
  // Data segments for the bytes of two sources, ends from aStart.
  TzvDynBlobSegmentLinkItems AddDataSegments(TzvBaseTransaction* aTrans, const uint8_t* aOld, uint32_t aOldSize,
                                             const uint8_t* aNew, uint32_t aNewSize, uint32_t aStart);
  // One more index level over aItems.
  TzvDynBlobSegmentLinkItems PackSegmentLinks(TzvBaseTransaction* aTrans, const TzvDynBlobSegmentLinkItems& aItems);
  // Rewrites the root as an index over aItems, packing levels until it fits its block.
  void WriteRootItems(TzvBaseTransaction* aTrans, TzvHeapRef aRoot, TzvDynBlobSegmentLinkItems aItems);
  // Truncates the subtree of aItem to aLength; its reference becomes 0 when nothing remains.
  void TruncateSegmentTree(TzvBaseTransaction* aTrans, TzvBlobSegmentLinkItem& aItem, uint32_t aStart,
                           uint32_t aLength, uint32_t aDepth);
  void FreeSegmentTree(TzvBaseTransaction* aTrans, TzvHeapRef aRef, uint32_t aStart, uint32_t aEnd, uint32_t aDepth);
  uint32_t CheckSegmentTree(TzvBaseTransaction* aTrans, TzvHeapRef aRef, uint32_t aStart, uint32_t aEnd,
                            uint32_t aDepth, std::vector<TzvHeapRef>* aSegments);
  // The stored name of a file root, the source of a link root.
  TzvString FileNameOf(const uint8_t* aSegment, uint16_t aSize) const;
  void LinkOf(const uint8_t* aSegment, uint16_t aSize, TzvString& aTableName, TzvBlobNr& aBlobNr) const;
  [[noreturn]] void RaiseReadOnly() const;

  uint16_t beHeaderSection = 0;
  TzvBaseHeapEngine* beHeapEngine = nullptr;
};

void zvseRegisterBlobEngineSegmented();
void zvseUnregisterBlobEngineSegmented();
