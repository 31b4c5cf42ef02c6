// Heap and block-heap kind bases: the block heap a heap creates, its change notifications and the descriptor check.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "zvllConst.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrHeapEngine.h"
#include "zvsrTestDoubles.h"
#include "zvTestFreeGuard.h"

namespace {

class TzvFakeBlockHeap : public TzvBaseBlockHeapEngine {
public:
  ZV_CLASSINFO(TzvBaseBlockHeapEngine::TClassInfo)
  using TzvBaseBlockHeapEngine::TzvBaseBlockHeapEngine;
  // Has the signature the class info expects as its creation function, so a block heap can be
  // built from the registered class without the caller naming this type.
  static TzvBaseBlockHeapEngine* Make(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                                      uint16_t aHeaderSize, int32_t aTableVersion) {
    return new TzvFakeBlockHeap(aDescriptor, aBlockSize, aHeaderSize, aTableVersion);
  }
  void InitBlock(PzvBlock) override {}
  uint8_t* AllocSegment(PzvBlock, uint16_t, TzvSegmentRef&) override { return nullptr; }
  uint8_t* ReAllocSegment(PzvBlock, uint16_t, TzvSegmentRef) override { return nullptr; }
  // Sends count 3, free 100 and recoverable 20 whatever segment is passed. The three values differ
  // so that swapped arguments on the way to the heap would show up.
  void FreeSegment(PzvBlock aBlock, TzvSegmentRef) override { DoChanged(aBlock, 3, 100, 20); }
  uint8_t* GetSegment(PzvBlock, TzvSegmentRef, uint16_t&) override { return nullptr; }
  uint8_t* GetNextSegment(PzvBlock, TzvSegmentRef&, uint16_t&) override { return nullptr; }
  uint8_t* GetPrevSegment(PzvBlock, TzvSegmentRef&, uint16_t&) override { return nullptr; }
  uint16_t GetFreespace(PzvBlock) override { return 0; }
};
ZV_DEFINE_CLASSINFO(TzvFakeBlockHeap, TzvBaseBlockHeapEngine::TClassInfo,
                    (u"TzvFakeBlockHeap", &TzvBaseBlockHeapEngine::zvClassInfo, &TzvFakeBlockHeap::Make));

class TzvFakeHeap : public TzvBaseHeapEngine {
public:
  ZV_CLASSINFO(TzvBaseHeapEngine::TClassInfo)
  using TzvBaseHeapEngine::TzvBaseHeapEngine;
  static TzvBaseHeapEngine* Make(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                 TzvHeapHeaderHandler* aHeaderHandler) {
    return new TzvFakeHeap(aDescriptor, aDataFile, aHeaderHandler);
  }
  void DoBlockHeapChanged(PzvBlock aBlock, uint16_t aCount, uint16_t aFree, uint16_t aRecoverable) override {
    Changes.emplace_back(aBlock, aCount, aFree, aRecoverable);
  }
  TzvHeapRef AllocSegment(TzvBaseTransaction*, const std::vector<const void*>&, const std::vector<uint16_t>&) override {
    return 0;
  }
  TzvHeapRef AllocSegmentEx(TzvBaseTransaction*, const std::vector<const void*>&, const std::vector<uint32_t>&,
                            uint32_t, uint32_t&, uint16_t, uint16_t, bool) override {
    return 0;
  }
  TzvHeapRef ReAllocSegmentEx(TzvBaseTransaction*, PzvBlock, TzvSegmentRef, const std::vector<const void*>&,
                              const std::vector<uint32_t>&, uint32_t, uint32_t&, uint16_t, uint16_t, bool) override {
    return 0;
  }
  uint8_t* GetSegment(TzvBaseTransaction*, TzvHeapRef, bool, uint16_t&, PzvBlock&, TzvReleaseMethod&) override {
    return nullptr;
  }
  PzvBlock ReadBlockHeap(TzvBaseTransaction*, TzvBlockNumber, bool, TzvReleaseMethod&) override { return nullptr; }
  void Rollback(TzvBaseTransaction*) override {}
  TzvBlockSignature SigDataBlock() override { return zvcTestSignature; }

  // One entry per notification, in the order block, count, free, recoverable. Only the block's
  // address is kept, so an entry may be compared but not dereferenced once the block is gone.
  std::vector<std::tuple<PzvBlock, uint16_t, uint16_t, uint16_t>> Changes;
};
ZV_DEFINE_CLASSINFO(TzvFakeHeap, TzvBaseHeapEngine::TClassInfo,
                    (u"TzvFakeHeap", &TzvBaseHeapEngine::zvClassInfo, &TzvFakeHeap::Make));

// The base handler's size, or a record heap's with two chain links; counts its destruction.
class TzvFakeHeaderHandler : public TzvHeapHeaderHandler {
public:
  // The counter is held by reference because it is read after the handler has been destroyed; it
  // must outlive the handler.
  TzvFakeHeaderHandler(uint16_t aSize, int& aFreed) : fSize(aSize), fFreed(aFreed) {}
  ~TzvFakeHeaderHandler() override { ++fFreed; }
  void LinkHeapBlock(TzvBaseTransaction*, TzvBaseFileHeaderAccess*, PzvBlock) override { ++Links; }
  void UnlinkHeapBlock(TzvBaseTransaction*, TzvBaseFileHeaderAccess*, PzvBlock) override {}
  // A size of 0 selects the base handler's own value, so 0 leads to a 16 byte header in the test
  // below, while 24 is returned as it is.
  uint16_t GetBlockHeaderSize() override { return fSize != 0 ? fSize : TzvHeapHeaderHandler::GetBlockHeaderSize(); }
  TzvBlockNumber GetFirstManagementBlock(TzvBaseFileHeaderAccess*) override { return First; }
  void SetFirstManagementBlock(TzvBaseFileHeaderAccess*, TzvBlockNumber aBlockNumber) override { First = aBlockNumber; }
  int Links = 0;
  TzvBlockNumber First = 0;

private:
  uint16_t fSize;
  int& fFreed;
};

class HeapTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Registration is undone in TearDown, so the fakes do not stay registered for tests outside
    // this fixture.
    TzvBaseSubEngine::RegisterEngineClass(&TzvFakeBlockHeap::zvClassInfo, u"sw5zCbqklxo");
    TzvBaseSubEngine::RegisterEngineClass(&TzvFakeHeap::zvClassInfo, u"sw5zCbqklxo");
    // The block heap must later report this version as its TableVersion and the size below as its
    // BlockSize.
    file.fiZorvaVersion = 47010;
    file.fiBlockSizeBytes = 4096;
  }
  void TearDown() override {
    TzvBaseSubEngine::UnregisterEngineClass(&TzvFakeBlockHeap::zvClassInfo);
    TzvBaseSubEngine::UnregisterEngineClass(&TzvFakeHeap::zvClassInfo);
  }
  // Must be declared before access, which takes its address: members are built in this order and
  // destroyed in reverse.
  TzvMemoryBlockFile file{nullptr, u"/data/t.dat"};
  TzvBlockAccess access{&file, nullptr, u"t", 1};
  TzvBaseHeapDescriptor descriptor{nullptr};
  // Starts at 0 for each test, since the framework builds a new fixture object every time.
  int freed = 0;
};

TEST_F(HeapTest, TheBlockHeapGetsTheHandlersHeaderSizeAndReportsChanges) {
  descriptor.AddBlockHeapDescriptor();
  for (uint16_t size : {uint16_t{0}, uint16_t{24}}) {
    // The heap takes ownership, so this raw pointer stays usable only until the guard ends at the
    // close of the pass.
    auto* handler = new TzvFakeHeaderHandler(size, freed);
    TzvFreeGuard<TzvBaseHeapEngine> heap(TzvBaseHeapEngine::CreateEngine(&descriptor, &access, handler));
    EXPECT_EQ(handler->hhhEngine, heap.Get());
    TzvBaseBlockHeapEngine* blockHeap = heap->BlockHeapEngine();
    ASSERT_NE(blockHeap, nullptr);
    EXPECT_EQ(blockHeap->HeaderSize(), size == 0 ? 16 : 24);
    EXPECT_EQ(blockHeap->BlockSize(), 4096u);
    EXPECT_EQ(blockHeap->TableVersion(), 47010);
    // Both masks have every bit set, -1 being the signed form, so applying them leaves a reference
    // unchanged.
    EXPECT_EQ(heap->HeapRefMask(), -1);
    EXPECT_EQ(blockHeap->SegmentRefMask(), 0xFFFFFFFFu);

    // Serves only as an address to recognise in the recorded entry; the fake block heap never
    // reads its bytes.
    uint8_t block[16] = {};
    blockHeap->FreeSegment(block, 1);
    auto* fake = static_cast<TzvFakeHeap*>(heap.Get());
    ASSERT_EQ(fake->Changes.size(), 1u);
    EXPECT_EQ(fake->Changes[0], std::make_tuple(PzvBlock(block), uint16_t{3}, uint16_t{100}, uint16_t{20}));
    // The chain operations go to the owner's handler.
    heap->LinkHeapBlock(nullptr, nullptr, block);
    // The 9 lands in the handler's First field, and the getter below reads it back through the
    // heap.
    heap->SetFirstManagementBlock(nullptr, 9);
    EXPECT_EQ(handler->Links, 1);
    EXPECT_EQ(heap->GetFirstManagementBlock(nullptr), 9u);
  }
  // Two passes with one handler each, both guards already out of scope.
  EXPECT_EQ(freed, 2); // the heap frees its handler
}

// The steps share one descriptor and each builds on the state the previous one left, so their
// order matters.
TEST_F(HeapTest, DescriptorChecksAndUnknownNames) {
  try {
    TzvBaseHeapEngine::CheckValidBaseFromDescriptor(&descriptor);
    FAIL() << "a heap without a block heap descriptor passed";
  } catch (const EzvBaseHeapEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInvalidDescriptor);
    EXPECT_EQ(e.ErrorString(), u"A block heap descriptor is required");
  }
  // No class is registered here under this name, so the descriptor is now present but its lookup
  // fails.
  descriptor.AddBlockHeapDescriptor()->SetBlockHeapEngine(u"Packed");
  try {
    TzvBaseHeapEngine::CheckValidBaseFromDescriptor(&descriptor);
    FAIL() << "an unknown block heap passed";
  } catch (const EzvBaseBlockHeapEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcSubEngineNotSupported);
    EXPECT_EQ(e.ErrorString(), u"Unknown BlockHeap engine: \"Packed\"");
  }
  // Creating the heap fails the same way and frees the handler it was given.
  EXPECT_THROW(TzvBaseHeapEngine::CreateEngine(&descriptor, &access, new TzvFakeHeaderHandler(0, freed)),
               EzvBaseBlockHeapEngineException);
  EXPECT_EQ(freed, 1);
  // The block heap name is still the unknown one, yet the heap error is expected, so the heap name
  // has to be checked first.
  descriptor.SetHeapEngine(u"Nowhere");
  try {
    TzvBaseHeapEngine::CheckValidBaseFromDescriptor(&descriptor);
    FAIL() << "an unknown heap passed";
  } catch (const EzvBaseHeapEngineException& e) {
    EXPECT_EQ(e.ErrorString(), u"Unknown Heap engine: \"Nowhere\"");
  }
  // A null descriptor yields null instead of an exception, for both kinds of engine.
  EXPECT_EQ(TzvBaseHeapEngine::CreateEngine(nullptr, &access, nullptr), nullptr);
  EXPECT_EQ(TzvBaseBlockHeapEngine::CreateEngine(nullptr, 4096, 16, 47010), nullptr);
}

// The block heap descriptor is added first so that its absence cannot be the cause of the failure;
// the null file and handler are what remain.
TEST_F(HeapTest, AHeapNeedsItsFileAndHandler) {
  descriptor.AddBlockHeapDescriptor();
  EXPECT_THROW(TzvBaseHeapEngine::CreateEngine(&descriptor, nullptr, nullptr), EAssertionFailed);
}

} // namespace
