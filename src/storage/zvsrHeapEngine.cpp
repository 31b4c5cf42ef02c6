/*
 * Builds heap and block-heap engines from their descriptors, using one class registry for each of
 * the two kinds, and connects the parts. Constructing a heap links the header handler back to it,
 * creates the block heap from the nested descriptor and routes that block heap's change events
 * into DoBlockHeapChanged. Later calls about the block chain and the first management block go
 * straight to the handler. Descriptor checks follow the same nesting, from the heap down to its
 * block heap.
 */
#include "zvsrHeapEngine.h"

#include "zvsdStorageEngineDescriptors.h"

// Both registries start as null and reach the class infos by address, so a registry assigned later
// is still seen through them.
TzvClassRegistry* gBlockHeapEngineRegistry = nullptr;
TzvClassRegistry* gHeapEngineRegistry = nullptr;

ZV_DEFINE_CLASSINFO(TzvBaseBlockHeapEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseBlockHeapEngine", &TzvBaseSubEngine::zvClassInfo, &gBlockHeapEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseHeapEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseHeapEngine", &TzvBaseSubEngine::zvClassInfo, &gHeapEngineRegistry,
                     &TzvBaseHeapEngine::CheckValidDescriptor));

// ---- block heaps ---------------------------------------------------------------------------------------------------

TzvBaseBlockHeapEngine::TzvBaseBlockHeapEngine(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                                               uint16_t aHeaderSize, int32_t aTableVersion)
    : TzvBaseSubEngine(aDescriptor != nullptr ? aDescriptor->ID() : 0, aTableVersion), bbheBlockSize(aBlockSize),
      bbheHeaderSize(aHeaderSize), bbheSegmentRefMask(~TzvSegmentRef{0}) {}

TzvBaseBlockHeapEngine* TzvBaseBlockHeapEngine::CreateEngine(TzvBaseBlockHeapDescriptor* aDescriptor,
                                                             uint32_t aBlockSize, uint16_t aHeaderSize,
                                                             int32_t aTableVersion) {
  // The heap constructor relies on this: a heap descriptor without a block heap descriptor gives a
  // heap without a block heap, not an exception.
  if (aDescriptor == nullptr) return nullptr;
  return zvsrCreateSubEngine<EzvBaseBlockHeapEngineException, TFactory>(
      &zvClassInfo, aDescriptor->BlockHeapEngine(), u"BlockHeap", aDescriptor, aBlockSize, aHeaderSize, aTableVersion);
}

void TzvBaseBlockHeapEngine::CheckValidBaseFromDescriptor(TzvBaseBlockHeapDescriptor* aDescriptor) {
  // Null passes this check silently, so a caller that requires a descriptor has to test for it
  // first, as CheckValidDescriptor does.
  if (aDescriptor == nullptr) return;
  zvsrCheckSubEngineDescriptor<EzvBaseBlockHeapEngineException>(&zvClassInfo, aDescriptor->BlockHeapEngine(),
                                                                u"BlockHeap", aDescriptor);
}

void TzvBaseBlockHeapEngine::DoChanged(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                       uint16_t aRecoverableSpace) {
  // Calling an empty std::function throws std::bad_function_call, so an unassigned event has to be
  // skipped.
  if (OnChanged) OnChanged(aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace);
}

void TzvBaseBlockHeapEngine::IncSegmentRef(TzvSegmentRef& /*aSegmentRef*/) {}

// ---- header handler ------------------------------------------------------------------------------------------------

uint16_t TzvHeapHeaderHandler::GetBlockHeaderSize() {
  return 16;
}

// ---- heaps ---------------------------------------------------------------------------------------------------------

TzvBaseHeapEngine::TzvBaseHeapEngine(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                     TzvHeapHeaderHandler* aHeaderHandler)
    : TzvBaseSubEngine(aDescriptor != nullptr ? aDescriptor->ID() : 0,
                       aDataFile != nullptr && aDataFile->baFile != nullptr ? aDataFile->baFile->fiZorvaVersion : 0),
      bheHeapRefMask(static_cast<TzvHeapRef>(~uint64_t{0})) {
  // Nothing has been taken over yet: when this throws, the handler has not been freed. The base
  // initialiser has already run by now, which is why it tests aDataFile for null itself.
  if (aDataFile == nullptr || aHeaderHandler == nullptr)
    throw EAssertionFailed(u"A heap needs its data file and its header handler");
  bheHeaderHandler = aHeaderHandler;
  bheHeaderHandler->hhhEngine = this;
  // The destructor does not run for an object whose constructor throws, so the catch block has to
  // free the handler itself.
  try {
    bheBlockHeapEngine = TzvBaseBlockHeapEngine::CreateEngine(
        aDescriptor != nullptr ? aDescriptor->BlockHeapDescriptor() : nullptr, aDataFile->fiBlockSizeBytes(),
        bheHeaderHandler->GetBlockHeaderSize(), bseTableVersion);
  } catch (...) {
    // The handler was handed over: it goes with the half-built heap.
    bheHeaderHandler->Free();
    throw;
  }
  // Capturing this is sound because the heap owns the block heap and frees it in its destructor.
  // DoBlockHeapChanged is pure virtual here, so the event must not fire before the derived
  // constructor has taken over.
  if (bheBlockHeapEngine != nullptr)
    bheBlockHeapEngine->OnChanged = [this](PzvBlock aBlock, uint16_t aCount, uint16_t aFree, uint16_t aRecoverable) {
      DoBlockHeapChanged(aBlock, aCount, aFree, aRecoverable);
    };
  // The data file is only borrowed; the destructor leaves it alone.
  bheDataFile = aDataFile;
}

TzvBaseHeapEngine::~TzvBaseHeapEngine() {
  // The derived part is already destroyed here, so freeing the block heap must not raise
  // OnChanged, which would end in the pure virtual DoBlockHeapChanged.
  if (bheBlockHeapEngine != nullptr) bheBlockHeapEngine->Free();
  if (bheHeaderHandler != nullptr) bheHeaderHandler->Free();
}

TzvBaseHeapEngine* TzvBaseHeapEngine::CreateEngine(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                                   TzvHeapHeaderHandler* aHeaderHandler) {
  // Returns before the handler is touched, so with a null descriptor the handler still belongs to
  // the caller.
  if (aDescriptor == nullptr) return nullptr;
  return zvsrCreateSubEngine<EzvBaseHeapEngineException, TFactory>(&zvClassInfo, aDescriptor->HeapEngine(), u"Heap",
                                                                   aDescriptor, aDataFile, aHeaderHandler);
}

void TzvBaseHeapEngine::CheckValidBaseFromDescriptor(TzvBaseHeapDescriptor* aDescriptor) {
  if (aDescriptor == nullptr) return;
  zvsrCheckSubEngineDescriptor<EzvBaseHeapEngineException>(&zvClassInfo, aDescriptor->HeapEngine(), u"Heap",
                                                           aDescriptor);
}

void TzvBaseHeapEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  auto* descriptor = dynamic_cast<TzvBaseHeapDescriptor*>(aDescriptor);
  // A dynamic_cast of null gives null, so a missing descriptor, one of another type and one
  // without a block heap descriptor all raise the same exception.
  if (descriptor == nullptr || descriptor->BlockHeapDescriptor() == nullptr)
    throw EzvBaseHeapEngineException(zvrcInvalidDescriptor, u"A block heap descriptor is required");
  TzvBaseBlockHeapEngine::CheckValidBaseFromDescriptor(descriptor->BlockHeapDescriptor());
}

void TzvBaseHeapEngine::LinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock) {
  bheHeaderHandler->LinkHeapBlock(aTrans, aHeader, aBlock);
}

void TzvBaseHeapEngine::UnlinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock) {
  bheHeaderHandler->UnlinkHeapBlock(aTrans, aHeader, aBlock);
}

// The heap keeps no copy of this number; each call asks the handler, so there is no second value
// to keep in step.
TzvBlockNumber TzvBaseHeapEngine::GetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader) {
  return bheHeaderHandler->GetFirstManagementBlock(aHeader);
}

void TzvBaseHeapEngine::SetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader, TzvBlockNumber aBlockNumber) {
  bheHeaderHandler->SetFirstManagementBlock(aHeader, aBlockNumber);
}

void TzvBaseHeapEngine::IncHeapRef(TzvHeapRef& /*aHeapRef*/) {}
