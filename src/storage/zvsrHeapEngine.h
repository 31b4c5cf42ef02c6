// The heap and block-heap engine kinds: variable-size segments spread over the blocks of one file.
//
// TzvBaseBlockHeapEngine packs segments inside one block; TzvBaseHeapEngine manages the blocks of a heap and keeps
// their chain through a TzvHeapHeaderHandler that the owning engine supplies (the chain's anchor lives in the owner's
// header section). A heap owns its block heap and its header handler.
//
// Constructor orders: block heap (aDescriptor, aBlockSize, aHeaderSize, aTableVersion); heap (aDescriptor,
// aDataFile, aHeaderHandler).
#pragma once

#include <functional>
#include <vector>

#include "zvsrSubEngine.h"

class TzvBaseBlockHeapDescriptor;
class TzvBaseHeapDescriptor;
class TzvBaseHeapEngine;

ZV_DECLARE_EXCEPTION(EzvBaseBlockHeapEngineException, EzvBaseSubEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseHeapEngineException, EzvBaseSubEngineException);

using TzvHeapRef = int64_t;
using TzvSegmentRef = uint32_t;
// After the segments of a block changed: the block, its segment count, free bytes and recoverable bytes.
using TzvBlockHeapChangedEvent =
    std::function<void(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace)>;

// ---- block heaps ---------------------------------------------------------------------------------------------------

class TzvBaseBlockHeapEngine : public TzvBaseSubEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  using TFactory = TzvBaseBlockHeapEngine* (*)(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                                               uint16_t aHeaderSize, int32_t aTableVersion);
  using TClassInfo = TzvSubEngineClassInfoT<TFactory>;

  TzvBaseBlockHeapEngine(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize, uint16_t aHeaderSize,
                         int32_t aTableVersion);

  // nil for a nil descriptor; 15503 (BlockHeap) for an unregistered name.
  static TzvBaseBlockHeapEngine* CreateEngine(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                                              uint16_t aHeaderSize, int32_t aTableVersion);
  static void CheckValidBaseFromDescriptor(TzvBaseBlockHeapDescriptor* aDescriptor);

  // Tells OnChanged (when assigned).
  virtual void DoChanged(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace);
  virtual void InitBlock(PzvBlock aBlock) = 0;
  // The new segment's bytes, nil when it does not fit.
  virtual uint8_t* AllocSegment(PzvBlock aBlock, uint16_t aSegmentSize, TzvSegmentRef& aSegment) = 0;
  virtual uint8_t* ReAllocSegment(PzvBlock aBlock, uint16_t aNewSegmentSize, TzvSegmentRef aSegment) = 0;
  virtual void FreeSegment(PzvBlock aBlock, TzvSegmentRef aSegment) = 0;
  virtual uint8_t* GetSegment(PzvBlock aBlock, TzvSegmentRef aSegment, uint16_t& aSegmentSize) = 0;
  virtual uint8_t* GetNextSegment(PzvBlock aBlock, TzvSegmentRef& aSegment, uint16_t& aSegmentSize) = 0;
  virtual uint8_t* GetPrevSegment(PzvBlock aBlock, TzvSegmentRef& aSegment, uint16_t& aSegmentSize) = 0;
  virtual uint16_t GetFreespace(PzvBlock aBlock) = 0;
  virtual void IncSegmentRef(TzvSegmentRef& aSegmentRef);

  uint32_t BlockSize() const noexcept { return bbheBlockSize; }
  uint16_t HeaderSize() const noexcept { return bbheHeaderSize; }
  uint16_t MaxSegmentSize() const noexcept { return bbheMaxSegmentSize; }
  TzvSegmentRef SegmentRefMask() const noexcept { return bbheSegmentRefMask; }
  TzvBlockHeapChangedEvent OnChanged;

protected:
  uint32_t bbheBlockSize;
  uint16_t bbheHeaderSize;
  uint16_t bbheMaxSegmentSize = 0;
  TzvSegmentRef bbheSegmentRefMask;
};

// ---- the heap's block chain, kept by its owner
// ------------------------------------------------------------------------

class TzvHeapHeaderHandler : public TzvObject {
public:
  virtual void LinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock) = 0;
  virtual void UnlinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock) = 0;
  // The size of a heap block's header: the common block header alone (16) here.
  virtual uint16_t GetBlockHeaderSize();
  virtual TzvBlockNumber GetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader) = 0;
  virtual void SetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader, TzvBlockNumber aBlockNumber) = 0;

  // The heap this handler serves (set by the heap's constructor).
  TzvBaseHeapEngine* hhhEngine = nullptr;
};

// ---- heaps ---------------------------------------------------------------------------------------------------------

class TzvBaseHeapEngine : public TzvBaseSubEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  using TFactory = TzvBaseHeapEngine* (*)(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                          TzvHeapHeaderHandler* aHeaderHandler);
  using TClassInfo = TzvSubEngineClassInfoT<TFactory>;

  // Takes aHeaderHandler over and creates the block heap its descriptor names for the file's block size and the
  // handler's block header size (EAssertionFailed without data file or handler).
  TzvBaseHeapEngine(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                    TzvHeapHeaderHandler* aHeaderHandler);
  // Frees the block heap, then the header handler.
  ~TzvBaseHeapEngine() override;

  // nil for a nil descriptor; 15503 (Heap) for an unregistered name.
  static TzvBaseHeapEngine* CreateEngine(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                         TzvHeapHeaderHandler* aHeaderHandler);
  static void CheckValidBaseFromDescriptor(TzvBaseHeapDescriptor* aDescriptor);
  // The heap kind's own descriptor check: a block heap descriptor is required (10004) and checked.
  static void CheckValidDescriptor(TzvObject* aDescriptor);

  virtual void DoBlockHeapChanged(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                  uint16_t aRecoverableSpace) = 0;
  virtual void LinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock);
  virtual void UnlinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock);
  virtual TzvBlockNumber GetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader);
  virtual void SetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader, TzvBlockNumber aBlockNumber);
  virtual TzvHeapRef AllocSegment(TzvBaseTransaction* aTrans, const std::vector<const void*>& aPointers,
                                  const std::vector<uint16_t>& aSizes) = 0;
  virtual TzvHeapRef AllocSegmentEx(TzvBaseTransaction* aTrans, const std::vector<const void*>& aPointers,
                                    const std::vector<uint32_t>& aSizes, uint32_t aMinSize, uint32_t& aSize,
                                    uint16_t aHeaderSize, uint16_t aItemSize, bool aNoSplit) = 0;
  virtual TzvHeapRef ReAllocSegmentEx(TzvBaseTransaction* aTrans, PzvBlock aBlock, TzvSegmentRef aSegment,
                                      const std::vector<const void*>& aPointers, const std::vector<uint32_t>& aSizes,
                                      uint32_t aMinSize, uint32_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                                      bool aNoSplit) = 0;
  virtual uint8_t* GetSegment(TzvBaseTransaction* aTrans, TzvHeapRef aHeapRef, bool aMarkDirty, uint16_t& aSegmentSize,
                              PzvBlock& aBlock, TzvReleaseMethod& aReleaseMethod) = 0;
  virtual PzvBlock ReadBlockHeap(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, bool aMarkDirty,
                                 TzvReleaseMethod& aReleaseMethod) = 0;
  virtual void Rollback(TzvBaseTransaction* aTrans) = 0;
  virtual void IncHeapRef(TzvHeapRef& aHeapRef);
  virtual TzvBlockSignature SigDataBlock() = 0;

  uint16_t GetBlockHeaderSize() { return bheHeaderHandler->GetBlockHeaderSize(); }
  TzvBaseBlockHeapEngine* BlockHeapEngine() const noexcept { return bheBlockHeapEngine; }
  TzvBlockAccess* DataFile() const noexcept { return bheDataFile; }
  TzvHeapHeaderHandler* HeaderHandler() const noexcept { return bheHeaderHandler; }
  TzvHeapRef HeapRefMask() const noexcept { return bheHeapRefMask; }

protected:
  TzvBaseBlockHeapEngine* bheBlockHeapEngine = nullptr;
  TzvBlockAccess* bheDataFile = nullptr;
  TzvHeapHeaderHandler* bheHeaderHandler = nullptr;
  TzvHeapRef bheHeapRefMask;
};

extern TzvClassRegistry* gBlockHeapEngineRegistry;
extern TzvClassRegistry* gHeapEngineRegistry;
