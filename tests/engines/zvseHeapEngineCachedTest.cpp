// The cached heap over a real table file: data and management block bytes, the 40-byte listing threshold, oversize
// segments, freeing data and management blocks, grid-sized segments, reallocation, rollback reloading the lists
// while another transaction reads, and damaged management and data blocks refused with 15409 / 15416.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "zvllConst.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseBlockHeapEngineNonfragmenting.h"
#include "zvseHeapEngineCached.h"
#include "zvseTableFileHarness.h"
#include "zvseTestHelpers.h"
#include "zvsrRequestDeadline.h"

namespace {

constexpr int32_t kChID = 7;
// The owner's header section: first management block (0), first and last data block (4, 8), data blocks (12).
constexpr uint8_t kChSectionSize = 16;
const std::string kChSection = "HeapTest";

// An owner that keeps the heap's data blocks in a doubly linked chain (previous at 16, next at 20 of each block).
class TzvCachedHeapTestHandler : public TzvHeapHeaderHandler {
public:
  uint16_t GetBlockHeaderSize() override { return 24; }
  TzvBlockNumber GetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader) override {
    return zvseGet32(Section(aHeader), 0);
  }
  void SetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader, TzvBlockNumber aBlockNumber) override {
    zvsePut32(Section(aHeader), 0, aBlockNumber);
  }
  void LinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock) override {
    uint8_t* s = Section(aHeader);
    const TzvBlockNumber n = zvBlockThisBlock(aBlock), last = zvseGet32(s, 8);
    zvsePut32(aBlock, 16, last);
    zvsePut32(aBlock, 20, 0);
    if (last != 0)
      SetLink(aTrans, last, 20, n);
    else
      zvsePut32(s, 4, n);
    zvsePut32(s, 8, n);
    zvsePut32(s, 12, zvseGet32(s, 12) + 1);
  }
  void UnlinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock) override {
    uint8_t* s = Section(aHeader);
    const TzvBlockNumber prev = zvseGet32(aBlock, 16), next = zvseGet32(aBlock, 20);
    if (prev != 0)
      SetLink(aTrans, prev, 20, next);
    else
      zvsePut32(s, 4, next);
    if (next != 0)
      SetLink(aTrans, next, 16, prev);
    else
      zvsePut32(s, 8, prev);
    zvsePut32(s, 12, zvseGet32(s, 12) - 1);
  }

private:
  static uint8_t* Section(TzvBaseFileHeaderAccess* aHeader) {
    return aHeader->Header + aHeader->RegisterHeaderSection(kChSection, kChSectionSize, false, false);
  }
  void SetLink(TzvBaseTransaction* aTrans, TzvBlockNumber aBlock, uint32_t aOffset, TzvBlockNumber aValue) {
    TzvBlockGuard held;
    held.Block = hhhEngine->ReadBlockHeap(aTrans, aBlock, true, held.Method);
    zvsePut32(held.Block, aOffset, aValue);
  }
};

class CachedHeapTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDescriptor.SetID(kChID);
    fDescriptor.AddBlockHeapDescriptor();
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    TzvTestTransaction t(fH.BM.get());
    {
      std::unique_ptr<TzvBaseFileHeaderAccess> header(fAccess->HeaderAccess(&t, true));
      const uint16_t at = header->RegisterHeaderSection(kChSection, kChSectionSize, true, false);
      std::memset(header->Header + at, 0, kChSectionSize);
      fSectionAt = at;
    }
    t.Commit();
    fHeap.reset(NewHeap());
  }
  void TearDown() override {
    fHeap.reset();
    *zvGetFailedFlag() = false;
  }

  TzvCachedHeapEngine* NewHeap() {
    return static_cast<TzvCachedHeapEngine*>(
        TzvBaseHeapEngine::CreateEngine(&fDescriptor, fAccess.get(), new TzvCachedHeapTestHandler));
  }
  std::vector<uint8_t> Bytes(size_t aSize, uint8_t aFill) const { return std::vector<uint8_t>(aSize, aFill); }
  TzvHeapRef Alloc(TzvBaseTransaction* aTrans, const std::vector<uint8_t>& aData) {
    return fHeap->AllocSegment(aTrans, {aData.data()}, {static_cast<uint16_t>(aData.size())});
  }
  std::vector<uint8_t> Read(TzvBaseTransaction* aTrans, TzvHeapRef aRef, TzvCachedHeapEngine* aHeap = nullptr) {
    TzvBlockGuard held;
    uint16_t size = 0;
    const uint8_t* p =
        (aHeap != nullptr ? aHeap : fHeap.get())->GetSegment(aTrans, aRef, false, size, held.Block, held.Method);
    return std::vector<uint8_t>(p, p + size);
  }
  void Free(TzvBaseTransaction* aTrans, TzvHeapRef aRef) {
    TzvBlockGuard held;
    uint16_t size = 0;
    fHeap->GetSegment(aTrans, aRef, true, size, held.Block, held.Method);
    fHeap->BlockHeapEngine()->FreeSegment(held.Block, TzvCachedHeapEngine::SegmentOf(aRef));
  }
  std::vector<uint8_t> Section(TzvBaseTransaction* aTrans) {
    const std::vector<uint8_t> zero = fH.Block(fFile, aTrans, 0);
    return std::vector<uint8_t>(zero.begin() + fSectionAt, zero.begin() + fSectionAt + kChSectionSize);
  }
  uint16_t FreeOf(TzvBaseTransaction* aTrans, TzvBlockNumber aBlock) {
    TzvBlockGuard held;
    held.Block = fHeap->ReadBlockHeap(aTrans, aBlock, false, held.Method);
    return fHeap->BlockHeapEngine()->GetFreespace(held.Block);
  }
  // Writes aValue at aOffset of a block and commits.
  void Patch32(TzvBlockNumber aBlock, uint32_t aOffset, uint32_t aValue, bool a16 = false) {
    TzvTestTransaction t(fH.BM.get());
    {
      TzvBlockGuard held;
      held.Block = fAccess->GetBlock(&t, aBlock, kChID, true, held.Method);
      if (a16)
        zvsePut16(held.Block, aOffset, static_cast<uint16_t>(aValue));
      else
        zvsePut32(held.Block, aOffset, aValue);
    }
    t.Commit();
  }

  TzvTableFileHarness fH;
  TzvBaseHeapDescriptor fDescriptor{nullptr};
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvCachedHeapEngine, FreeObject> fHeap;
  uint16_t fSectionAt = 0;
};

TEST_F(CachedHeapTest, FirstAllocationMakesADataAndAManagementBlock) {
  EXPECT_EQ(fHeap->MaxEntries(), (4092 - 22) / 6);
  EXPECT_EQ(fHeap->MaxEntries(), 678);
  EXPECT_EQ(fHeap->BlockHeapEngine()->MaxSegmentSize(), 4092 - (28 + 12));
  EXPECT_EQ(fHeap->SigDataBlock(), zvMakeSignature("ZVHD"));
  TzvTestTransaction t(fH.BM.get());
  const std::vector<uint8_t> data = Bytes(100, 0x42);
  const TzvHeapRef ref = fHeap->AllocSegment(&t, {data.data(), nullptr, data.data()}, {60, 10, 30});
  t.Commit();
  const TzvBlockNumber dataBlock = TzvCachedHeapEngine::BlockOf(ref);
  EXPECT_EQ(TzvCachedHeapEngine::SegmentOf(ref), 1u);
  const std::vector<uint8_t> d = fH.Block(fFile, nullptr, dataBlock);
  EXPECT_EQ(zvBlockSignature(d.data()), zvMakeSignature("ZVHD"));
  EXPECT_EQ(U16(d, 28), 100); // the segment at H = 28
  EXPECT_EQ(U32(d, 16), 0u);  // the owner's chain: alone
  EXPECT_EQ(U32(d, 20), 0u);
  const std::vector<uint8_t> s = Section(nullptr);
  const TzvBlockNumber mb = U32(s, 0);
  EXPECT_EQ(U32(s, 4), dataBlock);
  EXPECT_EQ(U32(s, 12), 1u);
  ASSERT_NE(mb, 0u);
  const std::vector<uint8_t> m = fH.Block(fFile, nullptr, mb);
  EXPECT_EQ(zvBlockSignature(m.data()), zvMakeSignature("ZVHM"));
  EXPECT_EQ(zvBlockThisBlock(m.data()), mb);
  EXPECT_EQ(U32(m, 16), 0u); // last of the chain
  EXPECT_EQ(U16(m, 20), 1);
  EXPECT_EQ(U32(m, 22), dataBlock);
  EXPECT_EQ(U16(m, 26), 4052 - 104 - 2);
  EXPECT_EQ(U32(m, 28), 0u);
  // The pieces one after the other; a nil piece leaves its bytes unwritten (zero in a fresh block).
  std::vector<uint8_t> expect = Bytes(100, 0x42);
  std::memset(expect.data() + 60, 0, 10);
  TzvTestTransaction r(fH.BM.get());
  EXPECT_EQ(Read(&r, ref), expect);
  EXPECT_EQ(FreeOf(&r, dataBlock), 4052 - 104 - 2);
  // Nothing to store: nothing allocated.
  EXPECT_EQ(fHeap->AllocSegment(&r, {nullptr}, {0}), 0);
  r.Commit();
}

TEST_F(CachedHeapTest, SegmentsAboveTheMaximumGetBlockZero) {
  const uint16_t max = fHeap->BlockHeapEngine()->MaxSegmentSize();
  TzvTestTransaction t(fH.BM.get());
  EXPECT_EQ(fHeap->AllocSegment(&t, {nullptr, nullptr}, {max, 1}), 0);
  EXPECT_EQ(fHeap->AllocSegment(&t, {nullptr}, {65535}), 0);
  EXPECT_EQ(U32(Section(&t), 12), 0u); // no block made
  // Exactly the maximum fills a block of its own, which is never listed.
  const TzvHeapRef ref = fHeap->AllocSegment(&t, {nullptr}, {max});
  EXPECT_NE(TzvCachedHeapEngine::BlockOf(ref), 0u);
  EXPECT_TRUE(fHeap->ListedBlocks().empty());
  EXPECT_EQ(U32(Section(&t), 0), 0u);
  t.Commit();
}

// Blocks are listed while they have 40 free bytes or more; the entry follows the block's free space, and the last
// entry of the last management block takes the block with it.
TEST_F(CachedHeapTest, ListedFromFortyFreeBytes) {
  struct Case {
    uint16_t second;
    uint16_t free; // afterwards
    bool listed;
  };
  for (const Case c : {Case{3900, 40, true}, Case{3904, 36, false}}) {
    TzvTestTransaction t(fH.BM.get());
    const TzvHeapRef first = Alloc(&t, Bytes(100, 1));
    const TzvBlockNumber block = TzvCachedHeapEngine::BlockOf(first);
    ASSERT_EQ(fHeap->ListedBlocks().size(), 1u);
    const TzvHeapRef second = Alloc(&t, Bytes(c.second, 2));
    EXPECT_EQ(TzvCachedHeapEngine::BlockOf(second), block);
    EXPECT_EQ(FreeOf(&t, block), c.free);
    EXPECT_EQ(fHeap->ListedBlocks().size(), c.listed ? 1u : 0u) << c.second;
    const TzvBlockNumber mb = U32(Section(&t), 0);
    if (c.listed) {
      EXPECT_EQ(fHeap->ListedBlocks()[0].hdbiFreeSpace, 40);
      EXPECT_EQ(U16(fH.Block(fFile, &t, mb), 26), 40);
    } else {
      EXPECT_EQ(mb, 0u);
      EXPECT_TRUE(fHeap->ManagmentBlocks().empty());
    }
    t.Rollback();
    fHeap->Rollback(&t);
  }
}

TEST_F(CachedHeapTest, FreeingTheLastSegmentFreesTheBlockAndItsManagementBlock) {
  TzvTestTransaction t(fH.BM.get());
  const TzvHeapRef a = Alloc(&t, Bytes(3000, 1));
  const TzvHeapRef b = Alloc(&t, Bytes(3000, 2)); // a block of its own
  const TzvBlockNumber blockA = TzvCachedHeapEngine::BlockOf(a), blockB = TzvCachedHeapEngine::BlockOf(b);
  ASSERT_NE(blockA, blockB);
  ASSERT_EQ(fHeap->ListedBlocks().size(), 2u);
  ASSERT_EQ(fHeap->ManagmentBlocks().size(), 1u);
  t.Commit();
  TzvTestTransaction u(fH.BM.get());
  Free(&u, a);
  EXPECT_EQ(fHeap->ListedBlocks().size(), 1u);
  EXPECT_EQ(fHeap->ListedBlocks()[0].hdbiBlockNumber, blockB);
  std::vector<uint8_t> s = Section(&u);
  EXPECT_EQ(U32(s, 4), blockB); // unlinked from the owner's chain
  EXPECT_EQ(U32(s, 12), 1u);
  const TzvBlockNumber mb = U32(s, 0);
  const std::vector<uint8_t> m = fH.Block(fFile, &u, mb);
  EXPECT_EQ(U16(m, 20), 1);
  EXPECT_EQ(U32(m, 22), blockB); // the last entry moved into the gap
  EXPECT_EQ(U32(m, 28), 0u);     // and its old place zeroed
  EXPECT_EQ(U16(m, 32), 0);
  EXPECT_NE(zvseCodeOf([&] { Read(&u, a); }), 0); // the freed block is no heap block any more
  Free(&u, b);
  s = Section(&u);
  EXPECT_EQ(U32(s, 0), 0u); // the management block went with its last entry
  EXPECT_EQ(U32(s, 12), 0u);
  EXPECT_TRUE(fHeap->ManagmentBlocks().empty());
  // The freed blocks are taken again.
  const TzvHeapRef c = Alloc(&u, Bytes(10, 3));
  EXPECT_TRUE(TzvCachedHeapEngine::BlockOf(c) == blockA || TzvCachedHeapEngine::BlockOf(c) == blockB ||
              TzvCachedHeapEngine::BlockOf(c) == mb);
  u.Commit();
}

// A block's last segment of 4 bytes' capacity, freed without other recoverable bytes, leaves the reported free
// space as it was: the block is freed all the same, not kept listed and empty.
TEST_F(CachedHeapTest, AnEmptiedBlockIsFreedEvenWhenItsFreeSpaceIsUnchanged) {
  TzvTestTransaction t(fH.BM.get());
  const TzvHeapRef tiny = Alloc(&t, Bytes(2, 1));
  const TzvBlockNumber block = TzvCachedHeapEngine::BlockOf(tiny);
  const uint16_t before = FreeOf(&t, block);
  ASSERT_EQ(fHeap->ListedBlocks().size(), 1u);
  ASSERT_EQ(fHeap->ListedBlocks()[0].hdbiFreeSpace, before);
  Free(&t, tiny);
  EXPECT_TRUE(fHeap->ListedBlocks().empty());
  EXPECT_EQ(U32(Section(&t), 12), 0u); // unlinked
  EXPECT_EQ(U32(Section(&t), 0), 0u);  // and the management block gone with its entry
  t.Commit();
}

// More listed blocks than one management block holds: a second one is chained; emptied, the first stays in the chain
// and is filled again, the last one leaves it.
TEST_F(CachedHeapTest, ManagementBlockChain) {
  const uint32_t max = fHeap->MaxEntries();
  std::vector<TzvHeapRef> refs;
  TzvTestTransaction t(fH.BM.get());
  for (uint32_t i = 0; i < max + 2; ++i)
    refs.push_back(Alloc(&t, Bytes(3000, static_cast<uint8_t>(i))));
  ASSERT_EQ(fHeap->ManagmentBlocks().size(), 2u);
  EXPECT_EQ(fHeap->ManagmentBlocks()[0].hmpiBlockInfos.size(), max);
  EXPECT_EQ(fHeap->ManagmentBlocks()[1].hmpiBlockInfos.size(), 2u);
  EXPECT_EQ(fHeap->FirstNonFullIndex(), 1u);
  const TzvBlockNumber mb0 = fHeap->ManagmentBlocks()[0].hmpiBlockNumber;
  const TzvBlockNumber mb1 = fHeap->ManagmentBlocks()[1].hmpiBlockNumber;
  EXPECT_EQ(U32(fH.Block(fFile, &t, mb0), 16), mb1);
  t.Commit();

  TzvTestTransaction u(fH.BM.get());
  for (uint32_t i = 0; i < max; ++i)
    Free(&u, refs[i]);
  ASSERT_EQ(fHeap->ManagmentBlocks().size(), 2u); // the emptied first block stays
  EXPECT_TRUE(fHeap->ManagmentBlocks()[0].hmpiBlockInfos.empty());
  EXPECT_EQ(U16(fH.Block(fFile, &u, mb0), 20), 0);
  EXPECT_EQ(U32(fH.Block(fFile, &u, mb0), 16), mb1);
  const TzvHeapRef again = Alloc(&u, Bytes(3000, 9));
  EXPECT_EQ(fHeap->ManagmentBlocks()[0].hmpiBlockInfos.size(), 1u); // filled again first
  Free(&u, refs[max]);
  Free(&u, refs[max + 1]);
  ASSERT_EQ(fHeap->ManagmentBlocks().size(), 1u); // the emptied last block left the chain
  EXPECT_EQ(U32(fH.Block(fFile, &u, mb0), 16), 0u);
  Free(&u, again);
  EXPECT_TRUE(fHeap->ManagmentBlocks().empty());
  EXPECT_EQ(U32(Section(&u), 0), 0u);
  EXPECT_EQ(U32(Section(&u), 12), 0u);
  u.Commit();
  // A fresh engine loads the empty heap.
  fHeap.reset(NewHeap());
  TzvTestTransaction v(fH.BM.get());
  Alloc(&v, Bytes(10, 1));
  EXPECT_EQ(fHeap->ManagmentBlocks().size(), 1u);
  v.Rollback();
}

TEST_F(CachedHeapTest, AllocSegmentExSizesOnTheGrid) {
  const uint16_t max = fHeap->BlockHeapEngine()->MaxSegmentSize();
  TzvTestTransaction t(fH.BM.get());
  const TzvHeapRef first = Alloc(&t, Bytes(3000, 1));
  const TzvBlockNumber block = TzvCachedHeapEngine::BlockOf(first);
  const uint16_t room = FreeOf(&t, block);
  ASSERT_EQ(room, 4052 - 3004 - 2);
  t.Commit();
  std::vector<uint8_t> payload(5000);
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    uint32_t total;
    bool noSplit;
    bool sameBlock;
    uint32_t size;
  };
  const Case cases[] = {
      // Split: the largest free space, rounded down to the grid.
      {3000, false, true, 8 + 12 * ((room - 8u) / 12)},
      // Not split: a new block holds it all.
      {3000, true, false, 8 + 12 * ((3000 - 8u) / 12)},
      // Beyond a block: capped at the largest segment.
      {5000, true, false, 8 + 12 * ((max - 8u) / 12)},
  };
  for (const Case& c : cases) {
    TzvTestTransaction x(fH.BM.get());
    uint32_t size = 0;
    const TzvHeapRef ref = fHeap->AllocSegmentEx(&x, {payload.data(), payload.data() + 1000}, {1000, c.total - 1000},
                                                 20, size, 8, 12, c.noSplit);
    EXPECT_EQ(size, c.size) << c.total << c.noSplit;
    EXPECT_EQ((size - 8) % 12, 0u);
    EXPECT_EQ(TzvCachedHeapEngine::BlockOf(ref) == block, c.sameBlock) << c.total << c.noSplit;
    const std::vector<uint8_t> got = Read(&x, ref);
    ASSERT_EQ(got.size(), size);
    EXPECT_EQ(got, std::vector<uint8_t>(payload.begin(), payload.begin() + size));
    x.Rollback();
    fHeap->Rollback(&x);
  }
  // Nothing fits anywhere: a minimum above the largest segment.
  TzvTestTransaction y(fH.BM.get());
  uint32_t size = 7;
  EXPECT_EQ(fHeap->AllocSegmentEx(&y, {nullptr}, {10}, max + 1u, size, 8, 12, false), 0);
  EXPECT_EQ(size, 0u);
  y.Commit();
}

TEST_F(CachedHeapTest, ReAllocSegmentExInPlaceAndMoved) {
  TzvTestTransaction t(fH.BM.get());
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i);
  uint32_t size = 0;
  TzvHeapRef ref = fHeap->AllocSegmentEx(&t, {data.data()}, {200}, 20, size, 8, 12, true);
  ASSERT_EQ(size, 8u + 12 * 16);
  const TzvBlockNumber home = TzvCachedHeapEngine::BlockOf(ref);
  const TzvHeapRef big = Alloc(&t, Bytes(3500, 0xEE)); // the same block, almost full
  ASSERT_EQ(TzvCachedHeapEngine::BlockOf(big), home);
  // Grows in place where the block has room; pieces without a pointer keep the old bytes.
  const std::vector<uint8_t> tail = Bytes(36, 0x77);
  {
    TzvBlockGuard held;
    uint16_t n = 0;
    fHeap->GetSegment(&t, ref, true, n, held.Block, held.Method);
    ref = fHeap->ReAllocSegmentEx(&t, held.Block, TzvCachedHeapEngine::SegmentOf(ref), {nullptr, tail.data()},
                                  {200, 36}, 20, size, 8, 12, true);
  }
  EXPECT_EQ(size, 236u);
  EXPECT_EQ(TzvCachedHeapEngine::BlockOf(ref), home);
  std::vector<uint8_t> expect(data.begin(), data.end());
  expect.resize(200);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(Read(&t, ref), expect);
  // Grows beyond the block: moved to another, old bytes copied, the old segment freed.
  {
    TzvBlockGuard held;
    uint16_t n = 0;
    fHeap->GetSegment(&t, ref, true, n, held.Block, held.Method);
    ref = fHeap->ReAllocSegmentEx(&t, held.Block, TzvCachedHeapEngine::SegmentOf(ref), {nullptr, nullptr}, {236, 1200},
                                  20, size, 8, 12, true);
  }
  EXPECT_EQ(size, 1436u);
  EXPECT_NE(TzvCachedHeapEngine::BlockOf(ref), home);
  const std::vector<uint8_t> moved = Read(&t, ref);
  EXPECT_EQ(std::vector<uint8_t>(moved.begin(), moved.begin() + 236), expect);
  uint16_t n = 0;
  TzvBlockGuard held;
  held.Block = fHeap->ReadBlockHeap(&t, home, false, held.Method);
  TzvSegmentRef seg = 0;
  ASSERT_NE(fHeap->BlockHeapEngine()->GetNextSegment(held.Block, seg, n), nullptr);
  EXPECT_EQ(n, 3500); // only the big one is left at home
  EXPECT_EQ(fHeap->BlockHeapEngine()->GetNextSegment(held.Block, seg, n), nullptr);
  held.Release();
  t.Commit();
}

// The lists follow the transaction that changed them last: its rollback drops them, and the next allocation reads
// the management blocks again, while a second transaction keeps reading committed segments.
TEST_F(CachedHeapTest, RollbackReloadsTheListsWhileAnotherTransactionReads) {
  TzvTestTransaction t(fH.BM.get());
  const TzvHeapRef kept = Alloc(&t, Bytes(500, 0x11));
  t.Commit();
  const std::vector<TzvHeapDataBlockInfo> committed = fHeap->ListedBlocks();
  ASSERT_EQ(committed.size(), 1u);

  TzvTestTransaction reader(fH.BM.get());
  TzvTestTransaction writer(fH.BM.get());
  EXPECT_EQ(Read(&reader, kept), Bytes(500, 0x11));
  const TzvHeapRef added = Alloc(&writer, Bytes(3900, 0x22)); // a new block, and the first one's entry changes
  Alloc(&writer, Bytes(300, 0x33));
  EXPECT_NE(fHeap->ListedBlocks()[0].hdbiFreeSpace, committed[0].hdbiFreeSpace);
  EXPECT_EQ(Read(&reader, kept), Bytes(500, 0x11));
  EXPECT_EQ(zvseCodeOf([&] { Read(&reader, added); }), zvrcInvalidBlockNumber); // not in the file the reader sees
  // The reader's end does not touch the writer's lists.
  fHeap->Rollback(&reader);
  EXPECT_TRUE(fHeap->ListsLoaded());
  writer.Rollback();
  fHeap->Rollback(&writer);
  EXPECT_FALSE(fHeap->ListsLoaded());
  EXPECT_EQ(Read(&reader, kept), Bytes(500, 0x11));
  reader.Commit();

  TzvTestTransaction next(fH.BM.get());
  const TzvHeapRef small = Alloc(&next, Bytes(20, 0x44));
  EXPECT_TRUE(fHeap->ListsLoaded());
  EXPECT_EQ(TzvCachedHeapEngine::BlockOf(small), committed[0].hdbiBlockNumber);
  ASSERT_EQ(fHeap->ListedBlocks().size(), 1u);
  EXPECT_EQ(fHeap->ListedBlocks()[0].hdbiFreeSpace, committed[0].hdbiFreeSpace - 24 - 2);
  next.Commit();
}

// Random allocations, growths, shrinks and frees over many blocks, with commits and rollbacks: after every step
// the segments read back as the model holds them, and the lists, the management blocks on disk and the owner's
// chain agree: a block is listed exactly when it has segments and 40 free bytes, with its GetFreespace; no empty
// block stays in the chain. After each commit a new engine loads the same lists.
TEST_F(CachedHeapTest, SeededModelKeepsTheListsExact) {
  std::mt19937 rng(47005);
  std::map<TzvHeapRef, std::vector<uint8_t>> model, committed;
  const uint16_t max = fHeap->BlockHeapEngine()->MaxSegmentSize();
  auto bytes = [&](uint32_t aSize) {
    std::vector<uint8_t> b(aSize);
    for (auto& x : b)
      x = static_cast<uint8_t>(rng());
    return b;
  };
  auto size = [&]() -> uint32_t { return rng() % 4 == 0 ? 1 + rng() % max : 1 + rng() % 300; };
  auto check = [&](TzvBaseTransaction* aTrans, int aStep) {
    for (const auto& [ref, data] : model)
      ASSERT_EQ(Read(aTrans, ref), data) << "step " << aStep;
    std::map<TzvBlockNumber, uint16_t> expected;
    const std::vector<uint8_t> s = Section(aTrans);
    uint32_t blocks = 0;
    for (TzvBlockNumber n = U32(s, 4); n != 0; ++blocks) {
      TzvBlockGuard held;
      held.Block = fHeap->ReadBlockHeap(aTrans, n, false, held.Method);
      TzvSegmentRef seg = 0;
      uint16_t length = 0;
      ASSERT_NE(fHeap->BlockHeapEngine()->GetNextSegment(held.Block, seg, length), nullptr) << "empty block " << n;
      const uint16_t free = fHeap->BlockHeapEngine()->GetFreespace(held.Block);
      if (free >= 40) expected[n] = free;
      n = zvseGet32(held.Block, 20);
      ASSERT_LT(blocks, 10000u);
    }
    EXPECT_EQ(blocks, U32(s, 12));
    std::map<TzvBlockNumber, uint16_t> listed, onDisk;
    for (const TzvHeapDataBlockInfo& info : fHeap->ListedBlocks())
      listed[info.hdbiBlockNumber] = info.hdbiFreeSpace;
    for (TzvBlockNumber mb = U32(s, 0); mb != 0;) {
      const std::vector<uint8_t> m = fH.Block(fFile, aTrans, mb);
      for (uint32_t i = 0; i < U16(m, 20); ++i)
        onDisk[U32(m, 22 + 6 * i)] = U16(m, 26 + 6 * i);
      mb = U32(m, 16);
    }
    if (fHeap->ListsLoaded()) {
      ASSERT_EQ(listed, expected) << "step " << aStep;
    }
    ASSERT_EQ(onDisk, expected) << "step " << aStep;
  };
  auto trans = std::make_unique<TzvTestTransaction>(fH.BM.get());
  for (int step = 0; step < 1500; ++step) {
    TzvTestTransaction* t = trans.get();
    const uint32_t op = rng() % 10;
    if (op < 4 || model.empty()) {
      const std::vector<uint8_t> data = bytes(size());
      const TzvHeapRef ref = Alloc(t, data);
      ASSERT_NE(TzvCachedHeapEngine::BlockOf(ref), 0u);
      model[ref] = data;
    } else if (op < 7) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      const uint32_t n = size();
      const std::vector<uint8_t> extra =
          n > it->second.size() ? bytes(n - uint32_t(it->second.size())) : std::vector<uint8_t>();
      std::vector<uint8_t> data(it->second.begin(), it->second.begin() + std::min<size_t>(n, it->second.size()));
      data.insert(data.end(), extra.begin(), extra.end());
      TzvHeapRef moved = 0;
      uint32_t got = 0;
      {
        TzvBlockGuard held;
        uint16_t length = 0;
        fHeap->GetSegment(t, it->first, true, length, held.Block, held.Method);
        moved =
            fHeap->ReAllocSegmentEx(t, held.Block, TzvCachedHeapEngine::SegmentOf(it->first), {nullptr, extra.data()},
                                    {uint32_t(data.size() - extra.size()), uint32_t(extra.size())}, 1, got, 0, 1, true);
      }
      ASSERT_EQ(got, n);
      model.erase(it);
      model[moved] = data;
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      Free(t, it->first);
      model.erase(it);
    }
    check(t, step);
    if (rng() % 40 == 0) {
      if (rng() % 3 == 0) {
        trans->Rollback();
        fHeap->Rollback(t);
        model = committed;
      } else {
        trans->Commit();
        committed = model;
        // A new engine: the next operation loads the lists from the management blocks.
        fHeap.reset(NewHeap());
      }
      trans = std::make_unique<TzvTestTransaction>(fH.BM.get());
      check(trans.get(), step);
    }
  }
  trans->Commit();
}

TEST_F(CachedHeapTest, HeapReferencesCarryACounter) {
  TzvTestTransaction t(fH.BM.get());
  TzvHeapRef ref = Alloc(&t, Bytes(10, 5));
  EXPECT_EQ(fHeap->HeapRefMask(), static_cast<TzvHeapRef>(0xFFFFFFFF0000FFFFull));
  fHeap->IncHeapRef(ref);
  EXPECT_EQ(TzvCachedHeapEngine::SegmentOf(ref), 0x00010001u);
  EXPECT_EQ(Read(&t, ref), Bytes(10, 5)); // the counter is masked off
  t.Commit();
}

// Damaged management and data blocks: refused when read, never followed round a loop or past an entry count.
TEST_F(CachedHeapTest, DamagedBlocksAreRefused) {
  TzvTestTransaction t(fH.BM.get());
  const TzvHeapRef ref = Alloc(&t, Bytes(100, 1));
  t.Commit();
  const TzvBlockNumber data = TzvCachedHeapEngine::BlockOf(ref);
  const TzvBlockNumber mb = U32(Section(nullptr), 0);
  const uint32_t used = fFile->fiUsedBlocks;
  struct Case {
    const char* what;
    TzvBlockNumber block;
    uint32_t offset, value;
    bool is16;
    TzvResult code;
  };
  const Case cases[] = {
      {"entry count above heMaxEntries", mb, 20, 679, true, zvrcNotHeapBlock},
      {"entry outside the file", mb, 22, used + 5, false, zvrcInvalidBlockNumber},
      {"entry listed twice", mb, 20, 2, true, zvrcNotHeapBlock}, // the second entry patched below
      {"chain looping back", mb, 16, mb, false, zvrcNotHeapBlock},
      {"chain leaving the file", mb, 16, used + 1, false, zvrcInvalidBlockNumber},
      {"chain to a data block", mb, 16, data, false, zvrcNotHeapBlock},
      {"entry promising room", mb, 26, 4000, true, zvrcNotHeapBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = fH.Block(fFile, nullptr, c.block);
    Patch32(c.block, c.offset, c.value, c.is16);
    if (std::string(c.what) == "entry listed twice") Patch32(mb, 28, data);
    std::unique_ptr<TzvCachedHeapEngine, FreeObject> heap(NewHeap());
    TzvTestTransaction u(fH.BM.get());
    EXPECT_EQ(zvseCodeOf([&] { heap->AllocSegment(&u, {nullptr}, {4000}); }), c.code);
    u.Rollback();
    // Put the block back.
    TzvTestTransaction w(fH.BM.get());
    {
      TzvBlockGuard held;
      held.Block = fAccess->GetBlock(&w, c.block, kChID, true, held.Method);
      std::memcpy(held.Block, before.data(), before.size());
    }
    w.Commit();
  }
  // Data blocks: a wrong signature, a block outside the file, a damaged block heap.
  TzvTestTransaction r(fH.BM.get());
  EXPECT_EQ(zvseCodeOf([&] { Read(&r, TzvCachedHeapEngine::MakeHeapRef(1, used + 3)); }), zvrcInvalidBlockNumber);
  EXPECT_EQ(zvseCodeOf([&] { Read(&r, TzvCachedHeapEngine::MakeHeapRef(1, mb)); }), zvrcNotHeapBlock);
  EXPECT_EQ(zvseCodeOf([&] { Read(&r, TzvCachedHeapEngine::MakeHeapRef(2, data)); }), zvrcInvalidSegmentNumber);
  r.Commit();
  Patch32(data, 4092 - 2, 3000, true); // the block heap's Count
  TzvTestTransaction v(fH.BM.get());
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { Read(&v, ref); }, &message), zvrcNotHeapBlock);
  EXPECT_NE(message.find(u"t.dat"), TzvString::npos);
  v.Commit();
}

} // namespace
